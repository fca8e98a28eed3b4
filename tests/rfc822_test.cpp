// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "io.h"
#include "log.h"
#include "logcapture.h"
#include "pbuf.h"
#include "rfc822.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

// A loopback TCP connection: the test writes the peer's bytes on one end
// and the header reader reads lines from the other.
class Loopback {
public:
    Loopback()
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof a;
        if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
            abort();
        peer = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(peer, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            abort();
        fd = accept(l, nullptr, nullptr);
        close(l);
    }
    ~Loopback()
    {
        if (writer.joinable()) {
            if (fd >= 0)
                shutdown(fd, SHUT_RDWR);
            writer.join();
        }
        if (peer >= 0)
            close(peer);
        if (fd >= 0)
            close(fd);
    }

    // The peer sends data (from a thread, the data may exceed the socket
    // buffers) and closes its side when close_after is set.
    void send(std::string data, bool close_after) { send_pieces(std::move(data), close_after, 0, 0); }
    // The same in pieces of piece bytes (0: all at once) with a pause after
    // each.
    void send_pieces(std::string data, bool close_after, size_t piece, int pause_ms)
    {
        writer = std::thread([this, d = std::move(data), close_after, piece, pause_ms] {
            size_t off = 0;
            while (off < d.size()) {
                size_t n = piece > 0 ? std::min(piece, d.size() - off) : d.size() - off;
                size_t end = off + n;
                while (off < end) {
                    ssize_t w = ::send(peer, d.data() + off, end - off, MSG_NOSIGNAL);
                    if (w <= 0)
                        return;
                    off += static_cast<size_t>(w);
                }
                if (pause_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            }
            if (close_after)
                shutdown(peer, SHUT_WR);
        });
    }

    // Line source over the socket: one byte at a time, CR dropped, LF ends
    // the line; 1 s without data is a time-out.
    static int readline(void *src, vbuf_t *line, int maxlen)
    {
        Loopback *lb = static_cast<Loopback *>(src);
        vbuf_init(line);
        for (;;) {
            pollfd p{lb->fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                return -1;
            char c;
            ssize_t r = recv(lb->fd, &c, 1, 0);
            if (r == 0)
                return -2;
            if (r < 0)
                return errno == EINTR ? 0 : -1;
            if (c == '\n')
                return static_cast<int>(line->len);
            if (c == '\r')
                continue;
            if (static_cast<int>(line->len) >= maxlen)
                return RFC822_LINE_TOO_LONG;
            vbuf_appendbyte(line, c);
        }
    }

    int fd = -1;
    int peer = -1;
    std::thread writer;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// nullopt-like: ok=false when the reader returned NULL
struct Result {
    bool ok;
    Fields fields;
};

// The block is read through a line source of the test's own, or from a
// connection handle through the connection layer's line read.
enum class Via { LineSource, Connection };
const Via both[] = {Via::LineSource, Via::Connection};

const char *name(Via via)
{
    return via == Via::LineSource ? "line source" : "connection";
}

Result collect(pbuf_t *list)
{
    Result r{list != nullptr, {}};
    for (int i = 0; list && i < pbuf_size(list); i++) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
        r.fields.emplace_back(f->key, f->value);
    }
    pbuf_free(list);
    return r;
}

// From the connection handle, the whole block within deadline_tenths.
Result read_from(Loopback &lb, int deadline_tenths)
{
    BUFF *fb = fb_create(lb.fd);
    deadline_t d;
    deadline_init(deadline_tenths, &d);
    pbuf_t *list = rfc822_readheaders(fb, &d);
    fb_destroy(fb); // the descriptor stays with the loopback
    return collect(list);
}

Result read_block(const std::string &bytes, bool close_after = true, Via via = Via::LineSource)
{
    Loopback lb;
    lb.send(bytes, close_after);
    if (via == Via::Connection)
        return read_from(lb, 10);
    return collect(rfc822_readheaders_from(Loopback::readline, &lb));
}

TEST(Rfc822, ReadsHeaderBlocks)
{
    struct Case {
        const char *what;
        std::string bytes;
        Fields want;
    } cases[] = {
        {"folding keeps the space", "Subject: a\r\n b\r\n\r\n", {{"Subject", "a b"}}},
        {"tab folding", "Subject: a\r\n\tb\r\nX: y\r\n\r\n", {{"Subject", "a\tb"}, {"X", "y"}}},
        {"white space after the colon", "Content-Length:   12\r\n\r\n", {{"Content-Length", "12"}}},
        {"repeated names in order", "Received: one\r\nReceived: two\r\n\r\n",
         {{"Received", "one"}, {"Received", "two"}}},
        {"bare LF lines", "A: 1\nB: 2\n\n", {{"A", "1"}, {"B", "2"}}},
        {"no colon", "GARBAGE LINE\r\nA: 1\r\n\r\n", {{"GARBAGE LINE", ""}, {"A", "1"}}},
        {"empty value", "A:\r\n\r\n", {{"A", ""}}},
        {"a one-character line ends the block", "A: 1\r\n \r\nB: 2\r\n\r\n", {{"A", "1"}}},
        {"colon in the value", "Host: a:80\r\n\r\n", {{"Host", "a:80"}}},
    };
    for (Via via : both) {
        for (const auto &c : cases) {
            Result r = read_block(c.bytes, true, via);
            EXPECT_TRUE(r.ok) << c.what << ", " << name(via);
            EXPECT_EQ(r.fields, c.want) << c.what << ", " << name(via);
        }
    }
}

TEST(Rfc822, FailuresGiveNull)
{
    for (Via via : both) {
        SCOPED_TRACE(name(via));
        EXPECT_FALSE(read_block("\r\n", true, via).ok);             // empty block
        EXPECT_FALSE(read_block("A: 1\r\nB: 2\r\n", true, via).ok); // closed before the empty line
        EXPECT_FALSE(read_block("A: 1\r\nB: 2", true, via).ok);     // closed inside a line
        EXPECT_FALSE(read_block("A: 1\r\n", false, via).ok);        // time-out
    }
}

TEST(Rfc822, BlocksBeyondTheBoundsAreRefused)
{
    for (Via via : both) {
        SCOPED_TRACE(name(via));
        std::string longline = "X: " + std::string(RFC822_MAX_LINE, 'a') + "\r\n\r\n";
        EXPECT_FALSE(read_block(longline, true, via).ok);

        std::string folded = "X: a\r\n";
        for (int i = 0; i < 40; i++)
            folded += " " + std::string(2000, 'b') + "\r\n";
        folded += "\r\n";
        EXPECT_FALSE(read_block(folded, true, via).ok);

        auto many = [](int n) {
            std::string s;
            for (int i = 0; i < n; i++)
                s += "F" + std::to_string(i) + ": v\r\n";
            return s + "\r\n";
        };
        Result at_limit = read_block(many(RFC822_MAX_FIELDS), true, via);
        EXPECT_TRUE(at_limit.ok);
        EXPECT_EQ(at_limit.fields.size(), static_cast<size_t>(RFC822_MAX_FIELDS));
        EXPECT_FALSE(read_block(many(RFC822_MAX_FIELDS + 1), true, via).ok);

        std::string big;
        for (int i = 0; i < 900; i++)
            big += "F: " + std::string(1200, 'c') + "\r\n";
        EXPECT_FALSE(read_block(big + "\r\n", true, via).ok);
    }
}

// A NUL inside a header line refuses the block. Read as the end of the
// line (as the connection layer's line read takes it), it would turn the
// text after it into a field of its own that the peer never sent as one.
TEST(Rfc822, NulInALineRefusesTheBlock)
{
    using namespace std::string_literals;
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"inside a value", "X-Note: hello\0Content-Length: 999\r\n\r\n"s},
        {"at the start of a line", "A: 1\r\n\0Content-Length: 999\r\n\r\n"s},
        {"alone on a line", "A: 1\r\n\0\r\nContent-Length: 999\r\n\r\n"s},
        {"in a folded line", "Subject: a\r\n b\0Content-Length: 999\r\n\r\n"s},
        {"at the end of a value", "A: 1\0\r\n\r\n"s},
        {"in a bare LF block", "X-Note: hello\0Content-Length: 999\n\n"s},
    };
    zorvtest::LogCapture logs(XLOG_WARNING);
    for (Via via : both) {
        for (const auto &c : cases) {
            logs.begin();
            Result r = read_block(c.bytes, false, via);
            std::string log = logs.end();
            EXPECT_FALSE(r.ok) << c.what << ", " << name(via);
            EXPECT_EQ(log, "rfc822_readheaders: header block refused: NUL byte in a line\n")
                << c.what << ", " << name(via);
            // the same block without the NUL is read
            std::string clean = c.bytes;
            clean.erase(clean.find('\0'), 1);
            EXPECT_TRUE(read_block(clean, false, via).ok) << c.what << ", " << name(via);
        }
    }
}

// Why no block came: the result codes, the same through a line source and
// from a connection handle.
TEST(Rfc822, ResultsTellWhyNoBlockWasRead)
{
    using namespace std::string_literals;
    std::string many;
    for (int i = 0; i <= RFC822_MAX_FIELDS; i++)
        many += "F: v\r\n";
    const struct {
        const char *what;
        std::string bytes;
        bool close_after;
        int rc;
        int fields; // -1: no list
    } cases[] = {
        {"a block", "A: 1\r\nB: 2\r\n\r\n", true, 0, 2},
        {"an empty block", "\r\n", true, 0, -1},
        {"a NUL", "A: 1\0\r\n\r\n"s, true, RFC822_BLOCK_NUL, -1},
        {"a line too long", "A: " + std::string(RFC822_MAX_LINE, 'a') + "\r\n\r\n", true,
         RFC822_BLOCK_TOOLARGE, -1},
        {"too many fields", many + "\r\n", true, RFC822_BLOCK_TOOLARGE, -1},
        {"closed inside the block", "A: 1\r\n", true, -2, -1},
        {"nothing more within the time", "A: 1\r\n", false, -1, -1},
    };
    for (Via via : both) {
        for (const auto &c : cases) {
            Loopback lb;
            lb.send(c.bytes, c.close_after);
            pbuf_t *list = reinterpret_cast<pbuf_t *>(1);
            int rc;
            if (via == Via::LineSource) {
                rc = rfc822_readheaders_result(Loopback::readline, &lb, &list);
            } else {
                BUFF *fb = fb_create(lb.fd);
                deadline_t d;
                deadline_init(5, &d);
                rc = rfc822_readheaders_fb(fb, &d, &list);
                fb_destroy(fb); // the descriptor stays with the loopback
            }
            EXPECT_EQ(rc, c.rc) << c.what << ", " << name(via);
            EXPECT_EQ(list ? pbuf_size(list) : -1, c.fields) << c.what << ", " << name(via);
            pbuf_free(list);
        }
    }
}

// The line bound over a connection: a line of exactly the bound is read
// whole, CR and LF not counted; one byte more refuses the block.
TEST(Rfc822, LineBoundOverAConnection)
{
    const std::string name_part = "X: ";
    const std::string at_bound(RFC822_MAX_LINE - name_part.size(), 'a');
    struct Case {
        const char *what;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"at the bound", name_part + at_bound + "\r\nY: 1\r\n\r\n", true},
        {"at the bound, bare LF", name_part + at_bound + "\nY: 1\n\n", true},
        {"one byte beyond", name_part + at_bound + "b\r\nY: 1\r\n\r\n", false},
        {"beyond, peer keeps the line open", name_part + at_bound + std::string(5000, 'b'),
         false},
    };
    for (const auto &c : cases) {
        Loopback lb;
        lb.send(c.bytes, false);
        auto t0 = std::chrono::steady_clock::now();
        Result r = read_from(lb, 50);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.ok, c.ok) << c.what;
        EXPECT_LT(s, 2.0) << c.what; // refused at the bound, not at the deadline
        if (c.ok) {
            Fields want = {{"X", at_bound}, {"Y", "1"}};
            EXPECT_EQ(r.fields, want) << c.what;
        }
    }
}

// A block that arrives in small pieces is read as one.
TEST(Rfc822, BlockInPiecesOverAConnection)
{
    const std::string block = "Received: one\r\nSubject: a\r\n b\r\n\tc\r\n"
                              "Content-Length:   12\r\nReceived: two\r\n\r\nbody";
    for (size_t piece : {1, 3, 7}) {
        Loopback lb;
        lb.send_pieces(block, false, piece, 2);
        Result r = read_from(lb, 50);
        EXPECT_TRUE(r.ok) << piece;
        Fields want = {{"Received", "one"}, {"Subject", "a b\tc"}, {"Content-Length", "12"},
                       {"Received", "two"}};
        EXPECT_EQ(r.fields, want) << piece;
    }
}

// The deadline holds for the whole block: a silent peer, and a peer that
// sends a line now and then but never ends the block.
TEST(Rfc822, DeadlineOverAConnection)
{
    std::string trickle;
    for (char c = 'A'; c < 'A' + 12; c++)
        trickle += std::string(1, c) + ": 1\r\n";
    struct Case {
        const char *what;
        std::string bytes;
        size_t piece;
        int pause_ms;
    } cases[] = {
        {"silent", "", 0, 0},
        {"silent after a line", "A: 1\r\n", 0, 0},
        {"silent inside a line", "A: 1\r\nB: ", 0, 0},
        // twelve lines over 1.8 s: a deadline per line would never pass
        {"a line now and then", trickle, 6, 150},
    };
    for (const auto &c : cases) {
        Loopback lb;
        if (!c.bytes.empty())
            lb.send_pieces(c.bytes, false, c.piece, c.pause_ms);
        auto t0 = std::chrono::steady_clock::now();
        Result r = read_from(lb, 4);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_GE(s, 0.35) << c.what;
        EXPECT_LT(s, 1.5) << c.what;
    }
    EXPECT_EQ(rfc822_readheaders(nullptr, nullptr), nullptr);
}

TEST(Rfc822, FindByName)
{
    pbuf_t *list = nullptr;
    rfc822_addfield(&list, "Received", "one");
    rfc822_addfield(&list, "Content-Type", "text/plain");
    rfc822_addfield(&list, "received", "two");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(rfc822_findheader(list, "RECEIVED")->value, "one");
    EXPECT_STREQ(rfc822_findheader(list, "content-type")->value, "text/plain");
    EXPECT_EQ(rfc822_findheader(list, "Subject"), nullptr);
    EXPECT_EQ(rfc822_findheader(list, nullptr), nullptr);
    EXPECT_EQ(rfc822_findheader(nullptr, "Received"), nullptr);
    EXPECT_STREQ(rfc822_findheaderornull(list, "")->value, "one");
    EXPECT_STREQ(rfc822_findheaderornull(list, nullptr)->value, "one");
    EXPECT_STREQ(rfc822_findheaderornull(list, "Content-Type")->value, "text/plain");
    pbuf_free(list);
}

// Credentials of HTTP requests pass through the field list: the trace of
// added fields must not show them, while the list keeps them whole.
TEST(Rfc822, TraceMasksCredentials)
{
    zorvtest::LogCapture logs(XLOG_DEBUG);
    logs.begin();
    pbuf_t *list = nullptr;
    rfc822_addfield(&list, "Authorization", "Basic YWxpY2U6czNjcmV0");
    rfc822_addfield(&list, "proxy-authorization", "Bearer t0ken-4711");
    rfc822_addfield(&list, "Host", "example.com");
    std::string log = logs.end();
    EXPECT_NE(log.find("Adding key `Authorization' -> `***'"), std::string::npos) << log;
    EXPECT_NE(log.find("Adding key `proxy-authorization' -> `***'"), std::string::npos) << log;
    EXPECT_NE(log.find("Adding key `Host' -> `example.com'"), std::string::npos) << log;
    EXPECT_EQ(log.find("YWxpY2U6czNjcmV0"), std::string::npos) << log;
    EXPECT_EQ(log.find("t0ken-4711"), std::string::npos) << log;
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(rfc822_findheader(list, "authorization")->value, "Basic YWxpY2U6czNjcmV0");
    EXPECT_STREQ(rfc822_findheader(list, "Proxy-Authorization")->value, "Bearer t0ken-4711");
    pbuf_free(list);
}

std::string date_at(time_t t, int local)
{
    vbuf_t v;
    vbuf_init0(&v);
    smtp_append_date_at(&v, t, local);
    std::string s(v.ptr, v.len);
    vbuf_freeptr(&v);
    return s;
}

TEST(Rfc822, DateTexts)
{
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    struct Case {
        const char *tz;
        time_t t;
        int local;
        const char *want;
    } cases[] = {
        {"UTC0", 784111777, 0, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"CET-1", 784111777, 0, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"CET-1", 784111777, 1, "Sun, 06 Nov 1994 09:49:37 +0100"},
        {"EST5", 784111777, 1, "Sun, 06 Nov 1994 03:49:37 -0500"},
        {"IST-5:30", 784111777, 1, "Sun, 06 Nov 1994 14:19:37 +0530"},
        {"UTC0", 1735689599, 0, "Tue, 31 Dec 2024 23:59:59 GMT"},
        {"UTC0", 0, 1, "Thu, 01 Jan 1970 00:00:00 +0000"},
    };
    for (const auto &c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(date_at(c.t, c.local), c.want) << c.tz;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    vbuf_t v;
    vbuf_init0(&v);
    time_t before = time(nullptr);
    smtp_append_date(&v, 0);
    time_t after = zorvtest::wall_secs();
    std::string now(v.ptr, v.len);
    vbuf_freeptr(&v);
    EXPECT_TRUE(now == date_at(before, 0) || now == date_at(after, 0)) << now;
    EXPECT_TRUE(std::regex_match(now, std::regex("[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                 "\\d\\d:\\d\\d:\\d\\d GMT")));
}

} // namespace
