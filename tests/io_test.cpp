// ctest-labels: tsan
// Connection I/O over real loopback TCP sockets with scripted peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "io.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long ms_since(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A connected loopback TCP pair: ours is handed to the code under test,
// peer is driven by the test.
struct TcpPair {
    int ours = -1;
    int peer = -1;
    TcpPair()
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(l, (sockaddr *)&a, len), 0);
        EXPECT_EQ(listen(l, 1), 0);
        EXPECT_EQ(getsockname(l, (sockaddr *)&a, &len), 0);
        ours = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(ours, (sockaddr *)&a, len), 0);
        peer = accept(l, nullptr, nullptr);
        close(l);
    }
    ~TcpPair()
    {
        if (ours >= 0)
            close(ours);
        if (peer >= 0)
            close(peer);
    }
    // the code under test owns our end from now on
    int give()
    {
        int fd = ours;
        ours = -1;
        return fd;
    }
    void close_peer()
    {
        close(peer);
        peer = -1;
    }
};

struct Step {
    std::string bytes;
    int pause_ms = 0;
};

void send_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (r <= 0)
            return;
        off += (size_t)r;
    }
}

// Sends each step and pauses after it; closes the socket at the end when
// asked (the peer's close is then part of the script).
std::thread script(int fd, std::vector<Step> steps, bool close_after)
{
    return std::thread([fd, steps = std::move(steps), close_after] {
        for (const auto &s : steps) {
            send_all(fd, s.bytes);
            if (s.pause_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(s.pause_ms));
        }
        if (close_after)
            close(fd);
    });
}

// Bytes the kernel holds for fd that nobody has read yet.
int kernel_pending(int fd)
{
    char buf[65536];
    ssize_t r = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    return r < 0 ? 0 : (int)r;
}

deadline_t in_ms(int ms)
{
    deadline_t d;
    deadline_init_usecs(ms / 1000, (ms % 1000) * 1000L, &d);
    return d;
}

// ---------------------------------------------------------------- xbreadt

struct ReadCase {
    const char *name;
    std::vector<Step> peer;
    bool peer_closes;
    int request;
    int deadline_ms; // < 0: no deadline
    int expect;
    std::string bytes;
};

TEST(Xbreadt, DeadlinesOverPartialAndFragmentedInput)
{
    const ReadCase cases[] = {
        {"fragments gathered", {{"hel", 40}, {"lo wo", 40}, {"rld", 0}}, false, 11, 3000, 11,
         "hello world"},
        {"fragments without deadline", {{"ab", 30}, {"cd", 0}}, false, 4, -1, 4, "abcd"},
        {"peer sends 4 and closes", {{"abcd", 0}}, true, 10, 3000, 4, "abcd"},
        {"peer closes without sending", {}, true, 10, 3000, -2, ""},
        {"peer silent", {}, false, 1, 200, -1, ""},
        // what came before the deadline is handed over, the count tells
        // the caller the read is incomplete
        {"partial at deadline", {{"abcd", 0}}, false, 10, 300, 4, "abcd"},
        {"more than asked stays buffered", {{"0123456789ABCDE", 0}}, false, 10, 3000, 10,
         "0123456789"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair;
        int peerfd = pair.peer;
        if (c.peer_closes)
            pair.peer = -1; // the script closes it
        std::thread t = script(peerfd, c.peer, c.peer_closes);
        BUFF *fb = fb_create(pair.ours);
        char buf[64] = {};
        deadline_t d = in_ms(c.deadline_ms);
        auto t0 = Clock::now();
        int r = xbreadt(fb, buf, c.request, c.deadline_ms < 0 ? nullptr : &d);
        long took = ms_since(t0);
        t.join();
        EXPECT_EQ(r, c.expect);
        if (r > 0) {
            EXPECT_EQ(std::string(buf, (size_t)r), c.bytes);
        }
        if (c.deadline_ms >= 0) {
            EXPECT_LT(took, c.deadline_ms + 1000);
        }
        if (c.expect == -1 || std::string(c.name) == "partial at deadline") {
            EXPECT_GE(took, c.deadline_ms - 20);
        }
        fb_destroy(fb);
    }
}

TEST(Xbreadt, BufferedBytesServeTheReadWithoutSystemRead)
{
    TcpPair pair;
    send_all(pair.peer, "XYZ");
    std::this_thread::sleep_for(50ms);
    BUFF *fb = fb_create(pair.ours);
    memcpy(fb->rbuf, "0123456789ABCDE", 15);
    fb->n = 15;
    char buf[16] = {};
    EXPECT_EQ(xbreadt(fb, buf, 10, nullptr), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(fb->n - fb->rinx, 5);
    EXPECT_EQ(kernel_pending(pair.ours), 3);
    // the rest of the buffer, then one system read for the remainder
    deadline_t d = in_ms(2000);
    EXPECT_EQ(xbreadt(fb, buf, 8, &d), 8);
    EXPECT_EQ(std::string(buf, 8), "ABCDEXYZ");
    EXPECT_EQ(fb->n, 0);
    fb_destroy(fb);
}

TEST(Xbreadt, NegativeSizeAsksTheSystemForAtMostThatMany)
{
    TcpPair pair;
    send_all(pair.peer, "abcdefghij");
    std::this_thread::sleep_for(50ms);
    BUFF *fb = fb_create(pair.ours);
    char buf[16] = {};
    deadline_t d = in_ms(2000);
    EXPECT_EQ(xbreadt(fb, buf, -4, &d), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(fb->n - fb->rinx, 0);
    EXPECT_EQ(kernel_pending(pair.ours), 6);
    fb_destroy(fb);
}

// Requests larger than the buffer: buffered bytes first, then the rest,
// in order, also when the peer stops half-way.
TEST(Xbreadt, LargeRequestsAcrossTheBuffer)
{
    std::string payload;
    for (int i = 0; i < 30000; i++)
        payload += (char)(i % 253);
    for (bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "peer closes after 20000" : "all sent in pieces");
        TcpPair pair;
        int peerfd = pair.peer;
        if (closes)
            pair.peer = -1;
        std::vector<Step> steps = {{payload.substr(0, 100), 30}, {payload.substr(100, 9900), 30},
                                   {payload.substr(10000, 10000), 30}};
        if (!closes)
            steps.push_back({payload.substr(20000), 0});
        std::thread t = script(peerfd, steps, closes);
        BUFF *fb = fb_create(pair.ours);
        std::string got(payload.size(), '\0');
        deadline_t d = in_ms(5000);
        ASSERT_EQ(xbreadt(fb, got.data(), 50, &d), 50); // leaves 50 buffered
        int r = xbreadt(fb, got.data() + 50, (int)payload.size() - 50, &d);
        t.join();
        int want = closes ? 20000 : (int)payload.size();
        EXPECT_EQ(r + 50, want);
        EXPECT_TRUE(got.compare(0, (size_t)want, payload, 0, (size_t)want) == 0);
        fb_destroy(fb);
    }
}

TEST(Xbreadt, PassedDeadlineWithEmptyBufferReadsNothing)
{
    TcpPair pair;
    send_all(pair.peer, "x");
    std::this_thread::sleep_for(50ms);
    BUFF *fb = fb_create(pair.ours);
    deadline_t passed = in_ms(0);
    char c;
    EXPECT_EQ(xbreadt(fb, &c, 1, &passed), -1);
    EXPECT_EQ(kernel_pending(pair.ours), 1);
    fb_destroy(fb);
}

// Serial lines and pipes are no sockets: reads and writes still keep to
// their deadlines.
TEST(Xbreadt, DescriptorsThatAreNotSockets)
{
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    BUFF *reader = fb_create(in[0]);
    BUFF *writer = fb_create(out[1]);
    ASSERT_EQ(write(in[1], "OK\r\nmore", 8), 8);
    char line[16];
    deadline_t d = in_ms(1000);
    EXPECT_EQ(nread_linet(reader, line, 15, &d), 2);
    EXPECT_STREQ(line, "OK");
    char buf[16];
    deadline_t shortd = in_ms(200);
    auto t0 = Clock::now();
    EXPECT_EQ(xbreadt(reader, buf, 10, &shortd), 4); // "more", then the deadline
    EXPECT_GE(ms_since(t0), 150);
    EXPECT_EQ(xbwrite(writer, "AT\r", 3), 3);
    EXPECT_EQ(read(out[0], buf, sizeof buf), 3);
    close(in[1]);
    EXPECT_EQ(xbreadt(reader, buf, 1, &d), -2);
    fb_destroy(reader);
    fb_destroy(writer);
    close(in[0]);
    close(out[0]);
    close(out[1]);
}

TEST(Xbreadt, NoHandleOrNoDescriptorIsGone)
{
    char c;
    EXPECT_EQ(xbreadt(nullptr, &c, 1, nullptr), -2);
    BUFF *fb = fb_create(-1);
    EXPECT_EQ(fb_isvalid(fb), 0);
    EXPECT_EQ(xbreadt(fb, &c, 1, nullptr), -2);
    fb_destroy(fb);
}

// ---------------------------------------------------------- fd_read_until

struct UntilCase {
    const char *name;
    std::string input;
    bool peer_closes;
    int stopchar;
    int maxlen;
    int expect;
    std::string content;
    std::string left; // bytes still to be read afterwards
};

TEST(FdReadUntil, CharacterAndBlockModes)
{
    const UntilCase cases[] = {
        {"stop LF keeps CR", "abc\r\n", false, '\n', 100, 4, "abc\r", ""},
        {"stop within limit", "abc\nz", false, '\n', 4, 3, "abc", "z"},
        {"limit reached before stop", "abcd\n", false, '\n', 4, -1, "abcd", "\n"},
        {"no limit", "key=value;rest", false, ';', -1, 9, "key=value", "rest"},
        {"block leaves the rest buffered", "abcdefgh", false, -1, 6, 6, "abcdef", "gh"},
        {"stop char 0xFF is no stop char", "abcdefgh", false, 0xFF, 3, 3, "abc", "defgh"},
        {"peer closes before stop", "ab", true, '\n', 100, -2, "", ""},
        {"peer closes before block complete", "ab", true, -1, 5, -2, "", ""},
        {"empty line", "\nx", false, '\n', 10, 0, "", "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair;
        send_all(pair.peer, c.input);
        if (c.peer_closes)
            pair.close_peer();
        FaxData *FD = fd_create();
        fd_fb_create(FD, pair.give());
        vbuf_t v;
        vbuf_init0(&v);
        deadline_t d = in_ms(2000);
        int r = fd_read_until(FD, &v, c.stopchar, c.maxlen, &d);
        EXPECT_EQ(r, c.expect);
        if (r >= 0) {
            EXPECT_EQ(std::string(vbuf_notnull(&v), (size_t)vbuf_length(&v)), c.content);
            EXPECT_EQ(vbuf_length(&v), r);
        }
        if (!c.left.empty()) {
            vbuf_t rest;
            vbuf_init0(&rest);
            deadline_t d2 = in_ms(1000);
            EXPECT_EQ(fd_read_until(FD, &rest, -1, (int)c.left.size(), &d2), (int)c.left.size());
            EXPECT_EQ(std::string(vbuf_notnull(&rest)), c.left);
            vbuf_freeptr(&rest);
        }
        vbuf_freeptr(&v);
        fd_fb_release(FD, FD->fb);
        fd_free(FD);
    }
}

TEST(FdReadUntil, WithoutDeadlineOnlyTheBufferIsRead)
{
    TcpPair pair;
    send_all(pair.peer, "xyab");
    std::this_thread::sleep_for(50ms);
    FaxData *FD = fd_create();
    fd_fb_create(FD, pair.give());
    vbuf_t v;
    vbuf_init0(&v);
    deadline_t d = in_ms(1000);
    ASSERT_EQ(fd_read_until(FD, &v, -1, 2, &d), 2); // "ab" now buffered
    EXPECT_EQ(fd_read_until(FD, &v, '\n', 100, nullptr), -1);
    // block mode without deadline: served from the buffer, or -1
    send_all(pair.peer, "cdef");
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(fd_read_until(FD, &v, -1, 1, &d), 1); // "def" now buffered
    EXPECT_EQ(fd_read_until(FD, &v, -1, 2, nullptr), 2);
    EXPECT_STREQ(vbuf_notnull(&v), "de");
    EXPECT_EQ(fd_read_until(FD, &v, -1, 4, nullptr), -1);
    vbuf_freeptr(&v);
    fd_fb_release(FD, FD->fb);
    fd_free(FD);
}

TEST(FdReadUntil, FragmentedBlockLargerThanTheBuffer)
{
    TcpPair pair;
    std::string payload;
    for (int i = 0; i < 10000; i++)
        payload += (char)('a' + i % 26);
    std::vector<Step> steps;
    for (size_t off = 0; off < payload.size(); off += 1500)
        steps.push_back({payload.substr(off, 1500), 5});
    std::thread t = script(pair.peer, steps, false);
    FaxData *FD = fd_create();
    fd_fb_create(FD, pair.give());
    vbuf_t v;
    vbuf_init0(&v);
    deadline_t d = in_ms(5000);
    EXPECT_EQ(fd_read_until(FD, &v, -1, (int)payload.size(), &d), (int)payload.size());
    EXPECT_TRUE(std::string(vbuf_notnull(&v), (size_t)vbuf_length(&v)) == payload);
    t.join();
    vbuf_freeptr(&v);
    fd_fb_release(FD, FD->fb);
    fd_free(FD);
}

TEST(FdSkipUntil, DiscardsUpToAndIncludingTheStopCharacter)
{
    TcpPair pair;
    std::thread t = script(pair.peer, {{"noise", 30}, {"more\x02" "01/00019/O/31/", 0}}, false);
    FaxData *FD = fd_create();
    fd_fb_create(FD, pair.give());
    deadline_t d = in_ms(2000);
    EXPECT_EQ(fd_skip_until(FD, 0x02, &d), 0);
    vbuf_t v;
    vbuf_init0(&v);
    EXPECT_EQ(fd_read_until(FD, &v, '/', 10, &d), 2);
    EXPECT_STREQ(vbuf_notnull(&v), "01");
    deadline_t shortd = in_ms(200);
    EXPECT_EQ(fd_skip_until(FD, 0x03, &shortd), -1);
    t.join();
    pair.close_peer();
    deadline_t d2 = in_ms(2000);
    EXPECT_EQ(fd_skip_until(FD, 0x03, &d2), -2);
    vbuf_freeptr(&v);
    fd_fb_release(FD, FD->fb);
    fd_free(FD);
}

// ------------------------------------------------------------- line reads

TEST(LineReads, NreadLinet)
{
    TcpPair pair;
    send_all(pair.peer, std::string("hello\r\nworld\nab\0cd\nabcdefg\n", 27));
    BUFF *fb = fb_create(pair.ours);
    deadline_t d = in_ms(2000);
    char buf[16];
    EXPECT_EQ(nread_linet(fb, buf, 15, &d), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(nread_linet(fb, buf, 15, &d), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(nread_linet(fb, buf, 15, &d), 2); // NUL ends the line
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(nread_linet(fb, buf, 15, &d), 2);
    EXPECT_STREQ(buf, "cd");
    // a full buffer: no terminator, the rest of the line stays unread
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(nread_linet(fb, buf, 5, &d), 5);
    EXPECT_EQ(std::string(buf, 6), "abcde#");
    EXPECT_EQ(nread_linet(fb, buf, 15, &d), 2);
    EXPECT_STREQ(buf, "fg");
    deadline_t shortd = in_ms(150);
    EXPECT_EQ(nread_linet(fb, buf, 15, &shortd), -1);
    pair.close_peer();
    EXPECT_EQ(nread_linet(fb, buf, 15, &d), -2);
    EXPECT_EQ(nread_linet(nullptr, buf, 15, &d), -2);
    fb_destroy(fb);
}

TEST(LineReads, VbufReadlineOfAnyLength)
{
    const std::string long_line(3000, 'L');
    const std::string exact(1024, 'E');
    TcpPair pair;
    std::thread t = script(pair.peer,
                           {{long_line.substr(0, 1000), 20}, {long_line.substr(1000) + "\r\n", 0},
                            {exact + "\n", 0}, {"\n", 0}, {"tail", 0}},
                           false);
    FaxData *FD = fd_create();
    fd_fb_create(FD, pair.give());
    vbuf_t v;
    vbuf_init0(&v);
    deadline_t d = in_ms(3000);
    EXPECT_EQ(fd_read_vbuf(FD, &v, &d), 3000);
    EXPECT_TRUE(std::string(vbuf_notnull(&v)) == long_line);
    EXPECT_EQ(fd_read_vbuf(FD, &v, &d), 1024);
    EXPECT_TRUE(std::string(vbuf_notnull(&v)) == exact);
    EXPECT_EQ(fd_read_vbuf(FD, &v, &d), 0);
    t.join();
    pair.close_peer();
    EXPECT_EQ(fd_read_vbuf(FD, &v, &d), -2); // "tail" never ended
    EXPECT_EQ(vbuf_readline(nullptr, FD->fb, &d), 0);
    char buf[8];
    fd_abort(FD);
    EXPECT_EQ(fd_read_line(FD, buf, 7, &d), -2);
    vbuf_freeptr(&v);
    fd_fb_release(FD, FD->fb);
    fd_free(FD);
}

// A line from a peer is read up to IO_MAX_LINE bytes; one that goes on
// beyond is refused before it takes more memory.
TEST(LineReads, LongLinesAreBounded)
{
    const struct {
        const char *name;
        int length; // characters before the line feed
        bool ends;  // a line feed follows
        int expect;
        bool until; // fd_read_until with no length limit instead
    } cases[] = {
        {"at the bound", IO_MAX_LINE, true, IO_MAX_LINE, false},
        {"one beyond", IO_MAX_LINE + 1, true, -2, false},
        {"never ending", IO_MAX_LINE + 65536, false, -2, false},
        {"until, at the bound", IO_MAX_LINE, true, IO_MAX_LINE, true},
        {"until, one beyond", IO_MAX_LINE + 1, true, -2, true},
        {"until, never ending", IO_MAX_LINE + 65536, false, -2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair;
        std::string line((size_t)c.length, 'x');
        if (c.ends)
            line += "\n";
        std::thread t = script(pair.peer, {{line, 0}}, false);
        FaxData *FD = fd_create();
        fd_fb_create(FD, pair.give());
        vbuf_t v;
        vbuf_init0(&v);
        // far beyond what the read needs: the bound, not the clock, must
        // end it, also in a sanitized run on a busy machine
        deadline_t d = in_ms(120000);
        errno = 0;
        EXPECT_EQ(c.until ? fd_read_until(FD, &v, '\n', -1, &d) : fd_read_vbuf(FD, &v, &d),
                  c.expect);
        if (c.expect < 0) {
            EXPECT_EQ(errno, EMSGSIZE);
            EXPECT_EQ(vbuf_length(&v), 0);
        }
        fd_fb_release(FD, FD->fb); // the peer's send ends
        t.join();
        vbuf_freeptr(&v);
        fd_free(FD);
    }
}

// ------------------------------------------------------ connection object

bool fd_is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// The sequence of closing a connection that a reader thread still uses:
// the descriptor stays open until the reader has given its reference back.
TEST(FaxDataClose, DescriptorClosedByTheLastReference)
{
    TcpPair pair;
    int fd = pair.give();
    FaxData *FD = fd_create();
    fd_fb_create(FD, fd);

    std::atomic<bool> reading{false};
    int read_result = 0;
    std::string got;
    std::thread reader([&] {
        vbuf_t v;
        vbuf_init0(&v);
        deadline_t d = in_ms(10000);
        BUFF *fb = fd_fb_get(FD);
        ASSERT_NE(fb, nullptr);
        reading = true;
        char buf[8] = {};
        read_result = xbreadt(fb, buf, 4, &d);
        got.assign(buf, 4);
        fd_fb_release(FD, fb);
        vbuf_freeptr(&v);
    });
    while (!reading)
        std::this_thread::sleep_for(1ms);

    fd_abort(FD);
    EXPECT_EQ(fd_write(FD, "x", 1), -2);
    EXPECT_EQ(fd_fb_get(FD), nullptr);
    BUFF *fb = fd_fb_get_for_close(FD);
    ASSERT_NE(fb, nullptr);
    fd_fb_release_owner(FD, fb); // the owner's reference
    fd_fb_release(FD, fb);       // the closer's reference
    EXPECT_TRUE(fd_is_open(fd));
    EXPECT_EQ(kernel_pending(pair.peer), 0);
    char c;
    EXPECT_EQ(recv(pair.peer, &c, 1, MSG_DONTWAIT), -1); // no end of file yet
    EXPECT_EQ(errno, EAGAIN);

    send_all(pair.peer, "done");
    reader.join();
    EXPECT_EQ(read_result, 4);
    EXPECT_EQ(got, "done");
    // the reader's release closed it: the peer sees the end
    EXPECT_EQ(FD->fb, nullptr);
    pollfd p = {pair.peer, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(recv(pair.peer, &c, 1, 0), 0);

    // a new handle clears the abort
    TcpPair pair2;
    fd_fb_create(FD, pair2.give());
    EXPECT_EQ(fd_write(FD, "ok", -1), 0);
    EXPECT_EQ(fd_write(FD, nullptr, 5), 0);
    EXPECT_EQ(fd_write(FD, "", -1), 0);
    fd_fb_release(FD, FD->fb);
    fd_free(FD);
}

// Two closes of one connection (a session ending on its own thread while a
// refresh closes every session): the owner's reference goes back once, so
// the handle stays valid for an operation that still holds it, and its
// release closes the descriptor.
TEST(FaxDataClose, SecondCloseLeavesAnOperationsReference)
{
    TcpPair pair;
    int fd = pair.give();
    FaxData *FD = fd_create();
    fd_fb_create(FD, fd);
    BUFF *op = fd_fb_get(FD); // an operation in progress
    ASSERT_NE(op, nullptr);
    for (int close = 0; close < 2; close++) {
        SCOPED_TRACE(close == 0 ? "first close" : "second close");
        fd_abort(FD);
        BUFF *fb = fd_fb_get_for_close(FD);
        ASSERT_EQ(fb, op);
        fd_fb_release_owner(FD, fb);
        fd_fb_release(FD, fb);
        EXPECT_TRUE(fd_is_open(fd));
        EXPECT_EQ(FD->fb, op);
    }
    EXPECT_EQ(op->fd, fd) << "the operation's handle is still whole";
    fd_fb_release(FD, op);
    EXPECT_EQ(FD->fb, nullptr);
    char c;
    pollfd p = {pair.peer, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(recv(pair.peer, &c, 1, 0), 0);
    fd_free(FD);
}

// A reconnect while the reader thread still waits on the old connection:
// the new handle is made while the old one is referenced. The old handle
// stays usable for the reader, its release closes the old descriptor, and
// the new connection is left alone.
TEST(FaxDataClose, ReconnectWhileAReaderHoldsTheOldHandle)
{
    TcpPair first;
    int oldfd = first.give();
    FaxData *FD = fd_create();
    fd_fb_create(FD, oldfd);

    std::atomic<bool> reading{false};
    int read_result = 0;
    std::string got;
    std::thread reader([&] {
        BUFF *fb = fd_fb_get(FD);
        ASSERT_NE(fb, nullptr);
        reading = true;
        deadline_t d = in_ms(10000);
        char buf[8] = {};
        read_result = xbreadt(fb, buf, 4, &d);
        got.assign(buf, 4);
        fd_fb_release(FD, fb);
    });
    while (!reading)
        std::this_thread::sleep_for(1ms);

    // the worker closes the session and connects anew
    fd_abort(FD);
    BUFF *old = fd_fb_get_for_close(FD);
    ASSERT_NE(old, nullptr);
    fd_fb_release(FD, old);
    fd_fb_release(FD, old);
    TcpPair second;
    int newfd = second.give();
    fd_fb_create(FD, newfd);
    ASSERT_NE(FD->fb, old);
    EXPECT_EQ(FD->refcount, 1);
    EXPECT_TRUE(fd_is_open(oldfd)) << "the reader still uses it";

    send_all(first.peer, "late");
    reader.join();
    EXPECT_EQ(read_result, 4);
    EXPECT_EQ(got, "late");

    // the reader's release closed the old connection ...
    pollfd p = {first.peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char c;
    EXPECT_EQ(recv(first.peer, &c, 1, 0), 0);
    // ... and left the new one as it was
    EXPECT_TRUE(fd_is_open(newfd));
    EXPECT_EQ(FD->refcount, 1);
    EXPECT_EQ(fd_write(FD, "on the new one\n", -1), 0);
    vbuf_t v;
    vbuf_init0(&v);
    deadline_t d = in_ms(2000);
    BUFF *peer2 = fb_create(second.peer);
    EXPECT_EQ(vbuf_readline(&v, peer2, &d), 14);
    EXPECT_STREQ(vbuf_notnull(&v), "on the new one");
    fb_destroy(peer2);
    vbuf_freeptr(&v);

    fd_fb_release(FD, FD->fb);
    EXPECT_EQ(FD->fb, nullptr);
    EXPECT_FALSE(fd_is_open(newfd));
    fd_free(FD);
}

// A reader cancelled in the middle of an operation (a reader thread that
// would not stop is cancelled in the end) gives its reference back: the
// close still ends with the descriptor closed.
TEST(FaxDataClose, CancelledReaderGivesItsReferenceBack)
{
#ifdef __SANITIZE_ADDRESS__
    // The frames a cancellation unwinds keep their stack redzones, and this
    // AddressSanitizer runtime trips over them at the first clean-up on the
    // way out; the ThreadSanitizer build runs it.
    GTEST_SKIP() << "cancellation unwinding is not supported by this ASan runtime";
#endif
    TcpPair pair;
    int fd = pair.give();
    FaxData *FD = fd_create();
    fd_fb_create(FD, fd);
    struct Arg {
        FaxData *FD;
        vbuf_t v;
    } arg{FD, {}};
    vbuf_init0(&arg.v);
    pthread_t th;
    ASSERT_EQ(pthread_create(
                  &th, nullptr,
                  [](void *p) -> void * {
                      Arg *a = (Arg *)p;
                      deadline_t d = in_ms(60000);
                      fd_read_until(a->FD, &a->v, '\n', 100, &d);
                      return nullptr;
                  },
                  &arg),
              0);
    // Part of a line: once the reader has taken it, it waits for the rest
    // holding its reference. (The test does not look into the connection
    // object before the cancellation: ThreadSanitizer does not see the
    // locking of a clean-up that runs from inside a blocking call.)
    send_all(pair.peer, "abc");
    for (int i = 0; i < 500 && kernel_pending(fd) > 0; i++)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(kernel_pending(fd), 0) << "the reader is inside its read";
    std::this_thread::sleep_for(100ms);
    pthread_cancel(th);
    void *res = nullptr;
    pthread_join(th, &res);
    EXPECT_EQ(res, PTHREAD_CANCELED);
    EXPECT_EQ(FD->refcount, 1) << "only the owner's reference is left";

    fd_abort(FD);
    BUFF *fb = fd_fb_get_for_close(FD);
    fd_fb_release(FD, fb);
    fd_fb_release(FD, fb);
    EXPECT_EQ(FD->fb, nullptr);
    EXPECT_FALSE(fd_is_open(fd));
    vbuf_freeptr(&arg.v);
    fd_free(FD);
}

TEST(FaxDataClose, NullAndEmptyObjects)
{
    EXPECT_EQ(fd_fb_get(nullptr), nullptr);
    EXPECT_EQ(fd_write(nullptr, "x", 1), -2);
    fd_fb_release(nullptr, nullptr);
    fd_abort(nullptr);
    fd_free(nullptr);
    FaxData *FD = fd_create();
    EXPECT_EQ(fd_fb_get(FD), nullptr);
    EXPECT_EQ(fd_fb_get_for_close(FD), nullptr);
    vbuf_t v;
    vbuf_init0(&v);
    EXPECT_EQ(fd_read_until(FD, &v, '\n', 10, nullptr), -2);
    EXPECT_EQ(fd_skip_until(FD, '\n', nullptr), -2);
    EXPECT_EQ(fd_read_vbuf(FD, &v, nullptr), -2);
    EXPECT_EQ(fb_is_closed(FD), 0);
    EXPECT_EQ(fd_ssl_new(FD, nullptr, 1, nullptr, nullptr, nullptr, nullptr), 0);
    vbuf_freeptr(&v);
    fd_free(FD);
}

// ------------------------------------------------------------------ writes

TEST(Writes, SlowReaderGetsEveryByte)
{
    TcpPair pair;
    // small socket buffers: the system takes each write only in part
    int small = 65536;
    setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string payload(8 << 20, '\0');
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (char)(i * 7 + i / 4096);
    std::string received;
    std::thread slow([&] {
        char buf[65536];
        for (;;) {
            ssize_t r = recv(pair.peer, buf, sizeof buf, 0);
            if (r <= 0)
                break;
            received.append(buf, (size_t)r);
            std::this_thread::sleep_for(2ms);
        }
    });
    FaxData *FD = fd_create();
    fd_fb_create(FD, pair.give());
    EXPECT_EQ(fd_write(FD, payload.data(), (int)payload.size()), 0);
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "and a frame after it\n");
    EXPECT_EQ(fd_write_vbuf(FD, &v), 0);
    vbuf_freeptr(&v);
    fd_fb_release(FD, FD->fb); // closes our end: the reader sees the end
    slow.join();
    EXPECT_EQ(received.size(), payload.size() + 21);
    EXPECT_TRUE(received.compare(0, payload.size(), payload) == 0);
    fd_free(FD);
}

TEST(Writes, StalledPeerEndsTheWriteAtTheDeadline)
{
    TcpPair pair;
    int small = 65536;
    setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    BUFF *fb = fb_create(pair.ours);
    std::string payload(16 << 20, 'x');
    deadline_t d = in_ms(400);
    auto t0 = Clock::now();
    int r = xbwritet(fb, payload.data(), (int)payload.size(), &d);
    long took = ms_since(t0);
    EXPECT_GT(r, 0);
    EXPECT_LT(r, (int)payload.size());
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(took, 350);
    EXPECT_LT(took, 2500);
    // half a frame is out: nothing may follow it
    EXPECT_EQ(xbwrite(fb, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    fb_destroy(fb);
}

// A write without deadline that a peer leaves unfinished, by taking nothing
// for the stall time or by reading slowly past the total time, fails, and
// so does every later write: the peer gets a prefix of the first frame and
// nothing behind it.
TEST(Writes, UnfinishedWriteBreaksTheHandle)
{
    const struct {
        const char *name;
        int stall_ms, total_ms;
        int chunk; // bytes the peer reads every 50 ms; 0: none
    } cases[] = {
        {"peer stops reading", 300, 60000, 0},
        {"slow reader past the total time", 5000, 1000, 16384},
    };
    struct Restore {
        ~Restore() { io_set_write_limits(0, 0); }
    } restore;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        io_set_write_limits(c.stall_ms, c.total_ms);
        TcpPair pair;
        int small = 65536;
        setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        std::string payload(64 << 20, '\0');
        for (size_t i = 0; i < payload.size(); i += 4096)
            payload[i] = (char)(i / 4096);
        // the peer reads everything once the first write has failed: a
        // second frame would now reach it
        std::atomic<bool> first_failed{false};
        std::string received;
        std::thread peer([&] {
            std::vector<char> buf(65536);
            while (!first_failed) {
                if (c.chunk > 0) {
                    ssize_t r = recv(pair.peer, buf.data(), (size_t)c.chunk, MSG_DONTWAIT);
                    if (r > 0)
                        received.append(buf.data(), (size_t)r);
                }
                std::this_thread::sleep_for(50ms);
            }
            ssize_t r;
            while ((r = recv(pair.peer, buf.data(), buf.size(), 0)) > 0)
                received.append(buf.data(), (size_t)r);
        });
        FaxData *FD = fd_create();
        fd_fb_create(FD, pair.give());
        auto t0 = Clock::now();
        EXPECT_EQ(fd_write(FD, payload.data(), (int)payload.size()), -1);
        long took = ms_since(t0);
        first_failed = true;
        int limit = std::min(c.stall_ms, c.total_ms);
        EXPECT_GE(took, limit - 50);
        EXPECT_LT(took, limit + 3000);
        EXPECT_EQ(fd_write(FD, "second frame\n", -1), -1);
        fd_fb_release(FD, FD->fb); // the peer sees the end
        peer.join();
        EXPECT_GT(received.size(), 0u);
        EXPECT_LT(received.size(), payload.size());
        EXPECT_TRUE(received.compare(0, received.size(), payload, 0, received.size()) == 0)
            << "the peer got a prefix of the first frame and nothing else";
        fd_free(FD);
    }
}

TEST(Writes, PeerGoneIsAnErrorNotASignal)
{
    // not even where SIGPIPE is not ignored
    signal(SIGPIPE, SIG_DFL);
    struct Restore {
        ~Restore() { signal(SIGPIPE, SIG_IGN); }
    } restore;
    TcpPair pair;
    pair.close_peer();
    BUFF *fb = fb_create(pair.ours);
    std::string payload(1 << 20, 'y');
    int r = 0;
    for (int i = 0; i < 5 && r != -1; i++) { // the first may still be taken
        r = xbwrite(fb, payload.data(), (int)payload.size());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    EXPECT_EQ(xbwrite(nullptr, "x", 1), -1);
    fb_destroy(fb);
}

// ------------------------------------------------- polling and peer close

TEST(IoPoll, ReadyIdleAndInvalid)
{
    TcpPair pair;
    auto t0 = Clock::now();
    EXPECT_EQ(io_poll(pair.ours, 0, 0, 0), 0);
    EXPECT_LT(ms_since(t0), 100);
    t0 = Clock::now();
    EXPECT_EQ(io_poll(pair.ours, 0, 0, 200000), 0);
    EXPECT_GE(ms_since(t0), 190);
    EXPECT_EQ(io_poll(pair.ours, 1, 1, 0), 1);
    send_all(pair.peer, "x");
    EXPECT_EQ(io_poll(pair.ours, 0, 1, 0), 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(io_poll(fds[0], 0, 1, 0), -2); // closed descriptor
    close(fds[1]);
}

// A child process writes its answer and exits: the answer is still read
// although the pipe reports the hang-up together with it.
TEST(PlainDescriptors, PipeDataBeforeHangUpIsRead)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(nwrite(fds[1], "answer", 6), 6);
    close(fds[1]);
    char buf[8] = {};
    EXPECT_EQ(nread(fds[0], buf, 6), 6);
    EXPECT_STREQ(buf, "answer");
    EXPECT_EQ(nread(fds[0], buf, 1), -2); // now only the hang-up
    close(fds[0]);
}

TEST(PlainDescriptors, LargeTransferThroughAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETFL, O_NONBLOCK); // writes refused with EAGAIN are retried
    std::string payload(1 << 20, '\0');
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (char)(i % 251);
    std::string got(payload.size(), '\0');
    int rr = 0;
    std::thread reader([&] { rr = nread(fds[0], got.data(), (int)got.size()); });
    EXPECT_EQ(nwrite(fds[1], payload.data(), (int)payload.size()), (int)payload.size());
    reader.join();
    EXPECT_EQ(rr, (int)payload.size());
    EXPECT_TRUE(got == payload);
    close(fds[1]);
    close(fds[0]);
    int p2[2];
    ASSERT_EQ(pipe(p2), 0);
    close(p2[0]);
    EXPECT_LT(nwrite(p2[1], "x", 1), 0); // reader gone: EPIPE, no signal
    close(p2[1]);
}

TEST(FbIsClosed, PeerStates)
{
    {
        SCOPED_TRACE("open and idle");
        TcpPair pair;
        FaxData *FD = fd_create();
        fd_fb_create(FD, pair.give());
        EXPECT_EQ(fb_is_closed(FD), 0);
        fd_fb_release(FD, FD->fb);
        fd_free(FD);
    }
    {
        SCOPED_TRACE("a byte waiting is kept for the next read");
        TcpPair pair;
        FaxData *FD = fd_create();
        fd_fb_create(FD, pair.give());
        send_all(pair.peer, "Q");
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(fb_is_closed(FD), 0);
        vbuf_t v;
        vbuf_init0(&v);
        EXPECT_EQ(fd_read_until(FD, &v, -1, 1, nullptr), 1);
        EXPECT_STREQ(vbuf_notnull(&v), "Q");
        vbuf_freeptr(&v);
        fd_fb_release(FD, FD->fb);
        fd_free(FD);
    }
    {
        SCOPED_TRACE("peer closed");
        TcpPair pair;
        FaxData *FD = fd_create();
        fd_fb_create(FD, pair.give());
        pair.close_peer();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(fb_is_closed(FD), 1);
        fd_abort(FD);
        EXPECT_EQ(fb_is_closed(FD), 0); // gone connections count as not closed
        fd_fb_release(FD, FD->fb);
        fd_free(FD);
    }
    {
        // what one read brought is in the buffer until used: the close
        // behind it is there to see meanwhile
        SCOPED_TRACE("peer closed behind operations already read");
        TcpPair pair;
        FaxData *FD = fd_create();
        fd_fb_create(FD, pair.give());
        send_all(pair.peer, "A\nB\nC\n");
        pair.close_peer();
        std::this_thread::sleep_for(50ms);
        std::vector<std::string> lines;
        for (int i = 0; i < 3; i++) {
            vbuf_t v;
            vbuf_init0(&v);
            deadline_t d;
            deadline_init(20, &d);
            ASSERT_EQ(fd_read_until(FD, &v, -1, 2, &d), 2);
            lines.emplace_back(vbuf_notnull(&v));
            vbuf_freeptr(&v);
            EXPECT_EQ(fb_has_unread(FD), i == 2 ? 0 : 1) << i;
            EXPECT_EQ(fb_is_closed(FD), 1) << i;
        }
        EXPECT_EQ(lines, (std::vector<std::string>{"A\n", "B\n", "C\n"}));
        fd_fb_release(FD, FD->fb);
        fd_free(FD);
    }
    EXPECT_EQ(fb_is_closed(nullptr), 0);
}

// A peer that half-closes: socat sends its file and shuts down its sending
// side, yet still takes our answer.
TEST(HalfClose, SocatPeerSendsThenWaitsForTheAnswer)
{
    zorvtest::TempDir dir;
    zorvtest::write_file(dir.file("in.txt"), "request line\n");
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(l, (sockaddr *)&a, len), 0);
    ASSERT_EQ(listen(l, 1), 0);
    ASSERT_EQ(getsockname(l, (sockaddr *)&a, &len), 0);
    zorvtest::ChildProcess socat;
    ASSERT_TRUE(socat.start({"socat", "-t", "5",
                             "OPEN:" + dir.file("in.txt") + "!!CREATE:" + dir.file("out.txt"),
                             "TCP:127.0.0.1:" + std::to_string(ntohs(a.sin_port))},
                            dir.file("socat.log")));
    pollfd p = {l, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int fd = accept(l, nullptr, nullptr);
    close(l);
    FaxData *FD = fd_create();
    fd_fb_create(FD, fd);
    vbuf_t v;
    vbuf_init0(&v);
    deadline_t d = in_ms(5000);
    EXPECT_EQ(fd_read_vbuf(FD, &v, &d), 12);
    EXPECT_STREQ(vbuf_notnull(&v), "request line");
    EXPECT_EQ(fd_read_vbuf(FD, &v, &d), -2); // its sending side is shut
    EXPECT_EQ(fd_write(FD, "the answer\n", -1), 0);
    fd_fb_release(FD, FD->fb);
    EXPECT_EQ(socat.wait(5000), 0) << socat.output();
    EXPECT_EQ(zorvtest::read_file(dir.file("out.txt")), "the answer\n");
    vbuf_freeptr(&v);
    fd_free(FD);
}

} // namespace
