#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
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

#include "pbuf.h"
#include "rfc822.h"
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
    void send(std::string data, bool close_after)
    {
        writer = std::thread([this, d = std::move(data), close_after] {
            size_t off = 0;
            while (off < d.size()) {
                ssize_t w = ::send(peer, d.data() + off, d.size() - off, MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                off += static_cast<size_t>(w);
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

Result read_block(const std::string &bytes, bool close_after = true)
{
    Loopback lb;
    lb.send(bytes, close_after);
    pbuf_t *list = rfc822_readheaders_from(Loopback::readline, &lb);
    Result r{list != nullptr, {}};
    for (int i = 0; list && i < pbuf_size(list); i++) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
        r.fields.emplace_back(f->key, f->value);
    }
    pbuf_free(list);
    return r;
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
    for (const auto &c : cases) {
        Result r = read_block(c.bytes);
        EXPECT_TRUE(r.ok) << c.what;
        EXPECT_EQ(r.fields, c.want) << c.what;
    }
}

TEST(Rfc822, FailuresGiveNull)
{
    EXPECT_FALSE(read_block("\r\n").ok);                            // empty block
    EXPECT_FALSE(read_block("A: 1\r\nB: 2\r\n").ok);                // closed before the empty line
    EXPECT_FALSE(read_block("A: 1\r\nB: 2", true).ok);              // closed inside a line
    EXPECT_FALSE(read_block("A: 1\r\n", /*close_after=*/false).ok); // time-out
}

TEST(Rfc822, BlocksBeyondTheBoundsAreRefused)
{
    std::string longline = "X: " + std::string(RFC822_MAX_LINE, 'a') + "\r\n\r\n";
    EXPECT_FALSE(read_block(longline).ok);

    std::string folded = "X: a\r\n";
    for (int i = 0; i < 40; i++)
        folded += " " + std::string(2000, 'b') + "\r\n";
    folded += "\r\n";
    EXPECT_FALSE(read_block(folded).ok);

    auto many = [](int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += "F" + std::to_string(i) + ": v\r\n";
        return s + "\r\n";
    };
    Result at_limit = read_block(many(RFC822_MAX_FIELDS));
    EXPECT_TRUE(at_limit.ok);
    EXPECT_EQ(at_limit.fields.size(), static_cast<size_t>(RFC822_MAX_FIELDS));
    EXPECT_FALSE(read_block(many(RFC822_MAX_FIELDS + 1)).ok);

    std::string big;
    for (int i = 0; i < 900; i++)
        big += "F: " + std::string(1200, 'c') + "\r\n";
    EXPECT_FALSE(read_block(big + "\r\n").ok);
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
    time_t after = time(nullptr);
    std::string now(v.ptr, v.len);
    vbuf_freeptr(&v);
    EXPECT_TRUE(now == date_at(before, 0) || now == date_at(after, 0)) << now;
    EXPECT_TRUE(std::regex_match(now, std::regex("[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                 "\\d\\d:\\d\\d:\\d\\d GMT")));
}

} // namespace
