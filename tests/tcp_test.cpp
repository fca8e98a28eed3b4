// ctest-labels: tsan
// TCP connections and listeners on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "periodiclog.h"
#include "tcp.h"
#include "testutil.h"
#include "vbuf.h"

// Host names with several addresses, answered by this program in front of
// the system resolver: the machine's own files give each name one address.
namespace {
// One made-up name and the numeric addresses it resolves to, in the order the connecting code is
// to see them.
struct FakeHost {
    const char *name;
    std::vector<const char *> addrs;
};
const FakeHost fake_hosts[] = {
    {"first-refuses.zorv.test", {"127.0.0.2", "127.0.0.1"}},
    {"both-answer.zorv.test", {"127.0.0.3", "127.0.0.1"}},
    {"none-answers.zorv.test", {"127.0.0.2", "127.0.0.4"}},
};
} // namespace

// Takes the place of the C library's function for the code under test as well. A made-up name is
// resolved by asking the real function for each numeric address in turn and joining the answers
// into one list; other names, and a null node, pass straight through. The caller releases the
// joined list with a single freeaddrinfo, which relies on the library freeing it node by node.
extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res)
{
    using fn_t = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    // RTLD_NEXT looks past this program's own definition; a plain lookup by name could find this
    // function again and recurse without end. Being static, the pointer is looked up once.
    static fn_t real = (fn_t)dlsym(RTLD_NEXT, "getaddrinfo");
    if (node) {
        for (const auto &h : fake_hosts) {
            if (strcmp(node, h.name) != 0)
                continue;
            addrinfo *head = nullptr, **tail = &head;
            for (const char *a : h.addrs) {
                addrinfo *one = nullptr;
                int rc = real(a, service, hints, &one);
                // One address that fails makes the whole lookup fail: what was joined so far is
                // released and the caller's res stays untouched.
                if (rc != 0) {
                    freeaddrinfo(head);
                    return rc;
                }
                *tail = one;
                // One address can bring several nodes, for example one per socket type when the
                // hints name none, so tail moves to the last null link before the next answer is
                // attached.
                while (*tail)
                    tail = &(*tail)->ai_next;
            }
            *res = head;
            return 0;
        }
    }
    return real(node, service, hints, res);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whole milliseconds on the steady clock, so a change of the system time during a test cannot
// upset its time bounds.
long ms_since(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Holds a port as text in a vbuf, the form the connection calls take. The overloaded address
// operator lets a call site write &Port(n) on a temporary and get the buffer inside it. That
// temporary lives until the end of the full expression, so the pointer is good for the duration of
// the call and no longer.
struct Port {
    vbuf_t v;
    // Port(0) selects this constructor, as int is an exact match for a literal 0 while the text
    // constructor would need a conversion to a null pointer.
    explicit Port(int port)
    {
        vbuf_init0(&v);
        vbuf_appendint(&v, port);
    }
    explicit Port(const char *text)
    {
        vbuf_init0(&v);
        vbuf_append(&v, text);
    }
    ~Port() { vbuf_freeptr(&v); }
    const vbuf_t *operator&() const { return &v; }
};

// A plain listening socket on ip:port (port 0: any), backlog as given.
struct Listener {
    int fd = -1;
    int port = 0;
    // A failed bind or listen leaves fd at -1 and port at 0 without throwing, so a test that needs
    // the socket asserts on fd first.
    Listener(const char *ip, int want_port = 0, int backlog = 16)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        a.sin_port = htons((uint16_t)want_port);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        socklen_t len = sizeof a;
        if (bind(fd, (sockaddr *)&a, len) != 0 || listen(fd, backlog) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        // With port 0 the kernel chooses the number at bind time, so the real one is read back
        // from the socket.
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    // the next connection, or -1 after timeout_ms
    int accept_one(int timeout_ms = 2000) const
    {
        // The socket is blocking, and accept alone would hang the test if the expected connection
        // never came; poll puts a limit on the wait.
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return -1;
        return accept(fd, nullptr, nullptr);
    }
};

// The final 1 asks for the numeric form, so the result does not depend on what names the machine
// gives its addresses.
std::string numeric_host(const zorv_ipaddr_t *a)
{
    char buf[NI_MAXHOST];
    ipaddr_name(a, buf, sizeof buf, 1);
    return buf;
}

// The port in host byte order. A family other than AF_INET is read as IPv6, so the record must
// hold one of these two.
int port_of(const zorv_ipaddr_t *a)
{
    if (a->addr.ss_family == AF_INET)
        return ntohs(((const sockaddr_in *)&a->addr)->sin_port);
    return ntohs(((const sockaddr_in6 *)&a->addr)->sin6_port);
}

// Releases the name buffer alone; the record itself is a local variable of the test that calls
// this.
void ipaddr_free(zorv_ipaddr_t *a)
{
    vbuf_freeptr(&a->name);
}

// A listener whose accept queue is full: further connection attempts are
// neither accepted nor refused.
struct FullListener {
    // Linux still queues one finished connection with a backlog of 0, so the eight attempts made
    // below are more than enough to fill the queue.
    Listener l{"127.0.0.1", 0, 0};
    std::vector<int> fillers;
    FullListener()
    {
        for (int i = 0; i < 8; i++) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            // Attempts beyond the full queue get no answer, and a blocking connect would hang in
            // this constructor. The result of connect is not looked at, since a non-blocking
            // attempt normally reports that it is still in progress.
            fcntl(s, F_SETFL, O_NONBLOCK);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons((uint16_t)l.port);
            connect(s, (sockaddr *)&a, sizeof a);
            fillers.push_back(s);
        }
        // Gives the kernel time to finish the handshakes, so that the queue is full before a test
        // makes its own attempt.
        std::this_thread::sleep_for(100ms);
    }
    ~FullListener()
    {
        for (int s : fillers)
            close(s);
    }
};

// ------------------------------------------------------------ connecting

TEST(Connect, ToAListenerByAddressAndByName)
{
    Listener l("127.0.0.1");
    ASSERT_GE(l.fd, 0);
    // The listener is on IPv4 only. Whichever address localhost yields first, the connection that
    // succeeds must report 127.0.0.1.
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // The timeout is in seconds; both values must lead to the same kind of connected socket.
        for (int timeout : {0, 5}) {
            zorv_ipaddr_t actual{};
            int fd = tcp_make_connection_unblocked(host, &Port(l.port), nullptr, 0, nullptr, &actual,
                                                   timeout, nullptr, nullptr);
            ASSERT_GE(fd, 0);
            int peer = l.accept_one();
            EXPECT_GE(peer, 0);
            EXPECT_EQ(numeric_host(&actual), "127.0.0.1");
            EXPECT_EQ(port_of(&actual), l.port);
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0); // handed over blocking
            int nodelay = 0;
            socklen_t len = sizeof nodelay;
            getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
            EXPECT_NE(nodelay, 0);
            // MSG_NOSIGNAL turns a broken connection into a failed check instead of a SIGPIPE that
            // ends the program, and MSG_WAITALL below keeps a split delivery from returning just
            // one byte.
            EXPECT_EQ(send(fd, "hi", 2, MSG_NOSIGNAL), 2);
            char buf[2];
            EXPECT_EQ(recv(peer, buf, 2, MSG_WAITALL), 2);
            close(fd);
            close(peer);
            ipaddr_free(&actual);
        }
    }
    int fd = tcp_make_connection("127.0.0.1", &Port(l.port));
    EXPECT_GE(fd, 0);
    close(fd);
    close(l.accept_one());
}

TEST(Connect, EveryResolvedAddressIsTriedInOrder)
{
    Listener one("127.0.0.1");
    ASSERT_GE(one.fd, 0);
    // A host's addresses are all tried with the one port given, so the second listener has to use
    // the first one's number on its own address.
    Listener three("127.0.0.3", one.port);
    ASSERT_GE(three.fd, 0);
    struct Case {
        const char *host;
        bool connects;
        const char *actual;
        const Listener *accepting;
    } cases[] = {
        {"first-refuses.zorv.test", true, "127.0.0.1", &one},
        {"both-answer.zorv.test", true, "127.0.0.3", &three},
        {"none-answers.zorv.test", false, "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        for (int timeout : {0, 3}) {
            zorv_ipaddr_t actual{};
            int fd = tcp_make_connection_unblocked(c.host, &Port(one.port), nullptr, 0, nullptr,
                                                   &actual, timeout, nullptr, nullptr);
            if (!c.connects) {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, ECONNREFUSED);
                continue;
            }
            ASSERT_GE(fd, 0);
            EXPECT_EQ(numeric_host(&actual), c.actual);
            int peer = c.accepting->accept_one();
            EXPECT_GE(peer, 0);
            close(peer);
            close(fd);
            ipaddr_free(&actual);
        }
    }
}

TEST(Connect, GivenAddressGetsThePort)
{
    Listener l("127.0.0.1");
    zorv_ipaddr_t addr{}, actual{};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ipaddr_set(&addr, (sockaddr *)&a, sizeof a);
    vbuf_append(&addr.name, "mx.example");
    // Names under .invalid never resolve, so success here shows that the address record was used
    // in place of a lookup. The record starts with port 0, and the call fills in the port.
    int fd = tcp_make_connection_unblocked("ignored.invalid", &Port(l.port), nullptr, 0, &addr,
                                           &actual, 5, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(port_of(&addr), l.port); // the caller's record carries it now
    // The comparison includes the port, so this holds only because the call has written l.port
    // into addr.
    EXPECT_EQ(ipaddr_compare(&addr, &actual), 1);
    EXPECT_STREQ(vbuf_notnull(&actual.name), "mx.example");
    close(fd);
    close(l.accept_one());
    ipaddr_free(&addr);
    ipaddr_free(&actual);
}

TEST(Connect, TimeOutAgainstAFullBacklog)
{
    FullListener full;
    auto t0 = Clock::now();
    int fd = tcp_make_connection_unblocked("127.0.0.1", &Port(full.l.port), nullptr, 0, nullptr,
                                           nullptr, 2, nullptr, nullptr);
    // Taken before the checks so that their own time is not counted. The 2 second timeout may show
    // as 100 ms short and as up to 2 seconds late on a busy machine.
    long took = ms_since(t0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 4000);
}

// The connecting code hands back the pointer given as its last argument; a non-zero answer asks it
// to give up waiting.
int stop_when_set(const void *obj)
{
    return ((const std::atomic<bool> *)obj)->load();
}

TEST(Connect, StopCallbackEndsTheWaitWithinASecond)
{
    FullListener full;
    std::atomic<bool> stop{false};
    // The thread refers to stop on this stack frame, so it has to be joined before the test
    // returns.
    std::thread stopper([&] {
        std::this_thread::sleep_for(1200ms);
        stop = true;
    });
    auto t0 = Clock::now();
    int fd = tcp_make_connection_unblocked("127.0.0.1", &Port(full.l.port), nullptr, 0, nullptr,
                                           nullptr, 30, stop_when_set, &stop);
    long took = ms_since(t0);
    stopper.join();
    EXPECT_EQ(fd, -1);
    // The clock starts after the thread does, so the 1200 ms until the flag is set can look
    // slightly shorter from here; hence 1150. The upper bound of 2700 ms leaves a second for the
    // callback to be asked again, plus half a second of slack.
    EXPECT_GE(took, 1150);
    EXPECT_LT(took, 1200 + 1500);
}

TEST(Connect, SourceAddressAndPort)
{
    Listener l("127.0.0.1");
    struct Case {
        const char *sourceip;
        bool with_port;
        bool connects;
    } cases[] = {
        {nullptr, true, true},       // wildcard address, given port
        {"127.0.0.1", true, true},   // both
        {"127.0.0.1", false, true},  // address only
        {"203.0.113.7", false, false}, // not a local address
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sourceip ? c.sourceip : "wildcard");
        // 0 leaves the choice of source port to the system, and the port check below is skipped
        // for such a case.
        int sp = c.with_port ? zorvtest::free_tcp_port() : 0;
        int fd = tcp_make_connection_unblocked("127.0.0.1", &Port(l.port), c.sourceip, sp, nullptr,
                                               nullptr, 5, nullptr, nullptr);
        if (!c.connects) {
            EXPECT_EQ(fd, -1);
            continue;
        }
        ASSERT_GE(fd, 0);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(fd, (sockaddr *)&local, &len);
        // The local end of the connected socket proves that the requested source port was bound,
        // not merely accepted as an argument.
        if (c.with_port) {
            EXPECT_EQ(ntohs(local.sin_port), sp);
        }
        close(fd);
        close(l.accept_one());
    }
}

TEST(Connect, UnknownHostFailsAtOnce)
{
    auto t0 = Clock::now();
    EXPECT_EQ(tcp_make_connection("no-such-host.invalid", &Port(80)), -1);
    EXPECT_LT(ms_since(t0), 5000);
    // Here the destination is numeric and the name that cannot be resolved is the source address.
    EXPECT_EQ(tcp_make_connection2("127.0.0.1", &Port(1), "no-such-host.invalid", 0), -1);
}

TEST(Connect, SetNonblocking)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Starting at -1, which has every bit set, makes the first check fail if the call does not
    // store the old flags.
    int flags = -1;
    EXPECT_EQ(tcp_set_nonblocking(s, &flags), 0);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    // The stored flags are those from before the call: the first time without O_NONBLOCK, this
    // time with it, because the first call has set it.
    EXPECT_EQ(tcp_set_nonblocking(s, &flags), 0);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    close(s);
    // The descriptor is closed by now, so its flags can be neither read nor changed.
    EXPECT_EQ(tcp_set_nonblocking(s, nullptr), -1);
}

// Matches text anywhere in a line, so whatever the log puts in front of a message does not matter.
bool has_line(const zorvtest::LogService &log, const char *file, const std::string &text)
{
    for (const auto &line : log.lines(file))
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// What an operator reads about failed attempts.
TEST(Connect, LogTexts)
{
    zorvtest::TempDir dir;
    zorvtest::LogService log(dir.path());
    xloglevel = XLOG_DEBUG2;
    periodic_init();
    {
        // The scope ends the full listener before the remaining attempts are made.
        FullListener full;
        EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", &Port(full.l.port), nullptr, 0, nullptr,
                                                nullptr, 2, nullptr, nullptr),
                  -1);
    }
    Listener l("127.0.0.1");
    EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", &Port(l.port), "203.0.113.7", 0, nullptr,
                                            nullptr, 2, nullptr, nullptr),
              -1);
    EXPECT_EQ(tcp_make_connection("no-such-host.invalid", &Port(80)), -1);
    // l still listens on this port, and Linux refuses a second listening socket on the same
    // address and port even with SO_REUSEADDR, so the bind has to fail.
    fdinfo_t fi{};
    EXPECT_EQ(tcp_make_listener("127.0.0.1", &Port(l.port), &fi), -1);
    // The checks read the log's files, so messages still on their way must be written out first.
    logserver_flush();
    // The 2 second timeout gives one progress line per second waited, 1/2 and 2/2, and must not
    // start a third. The numbers in the error texts below are Linux's: 110 is ETIMEDOUT and 98 is
    // EADDRINUSE.
    EXPECT_TRUE(has_line(log, "debug", " in progress (1/2 secs)"));
    EXPECT_TRUE(has_line(log, "debug", " in progress (2/2 secs)"));
    EXPECT_FALSE(has_line(log, "debug", " in progress (3/2 secs)"));
    EXPECT_TRUE(has_line(log, "debug", " timed out, errno=110"));
    EXPECT_TRUE(has_line(log, "general", "tcp_make_connection_unblocked: bind failed for fd "));
    EXPECT_TRUE(has_line(log, "debug", "getaddrinfo for no-such-host.invalid:80 failed: "));
    // the address that could not be listened on, and why in words
    EXPECT_TRUE(has_line(log, "general",
                         "tcp_make_listener: bind failed for [127.0.0.1]:" +
                             std::to_string(l.port) + " errno=98 (Address already in use)"));
    periodic_clear();
}

// ------------------------------------------------------------- listening

bool ipv6_loopback_usable()
{
    // A kernel may create IPv6 sockets and still have no ::1 configured, so only a bind to that
    // address settles it. The port stays 0 and cannot collide with another program.
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(s, (sockaddr *)&a, sizeof a) == 0;
    close(s);
    return ok;
}

// Accepts one connection on any of the listener's sockets.
int accept_any(const fdinfo_t *fi, char *ip, int ipsize, zorv_ipaddr_t *addr, char *port,
               int portsize)
{
    int n = 0;
    // The poll array is allocated for this call and released with zorv_free below, also when the
    // wait times out and -1 is returned.
    pollfd *p = fdinfo_pollfd(fi, &n);
    int fd = -1;
    if (poll(p, (nfds_t)n, 3000) > 0) {
        // Stops at the first connection accepted, leaving others queued for a later call; if
        // fd_accept fails on one ready socket, the next is tried.
        for (int i = 0; i < n && fd < 0; i++)
            if (p[i].revents & POLLIN)
                fd = fd_accept(p[i].fd, ip, ipsize, addr, port, portsize);
    }
    zorv_free(p);
    return fd;
}

TEST(Listener, WildcardServesIPv4AndIPv6Loopback)
{
    bool v6 = ipv6_loopback_usable();
    fdinfo_t fi{};
    int port = -1;
    for (int attempt = 0; attempt < 5; attempt++) { // another program may take the port
        port = zorvtest::free_tcp_port(v6 ? "::" : "0.0.0.0");
        if (tcp_make_listener(nullptr, &Port(port), &fi) == 0)
            break;
    }
    ASSERT_TRUE(fdinfo_isopen(&fi));
    // A wildcard listener may be a single dual-stack socket or one socket per family, so just the
    // lower bound is checked.
    EXPECT_GE(fi.nfd, 1);
    std::vector<const char *> hosts = {"127.0.0.1"};
    if (v6)
        hosts.push_back("::1");
    else
        GTEST_LOG_(INFO) << "IPv6 loopback unavailable: IPv6 part skipped";
    for (const char *host : hosts) {
        SCOPED_TRACE(host);
        int c = tcp_make_connection_unblocked(host, &Port(port), nullptr, 0, nullptr, nullptr, 5,
                                              nullptr, nullptr);
        ASSERT_GE(c, 0);
        char ip[64], rport[16];
        zorv_ipaddr_t addr{};
        int s = accept_any(&fi, ip, sizeof ip, &addr, rport, sizeof rport);
        ASSERT_GE(s, 0);
        // IPv4 peers of a dual-stack socket show in their mapped form
        EXPECT_NE(std::string(ip).find(host), std::string::npos) << ip;
        // The client's own local port is what the server must have reported for its peer, both as
        // text in rport and inside addr.
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        getsockname(c, (sockaddr *)&local, &len);
        zorv_ipaddr_t mine{};
        ipaddr_set(&mine, (sockaddr *)&local, len);
        EXPECT_EQ(std::to_string(port_of(&mine)), rport);
        EXPECT_EQ(port_of(&addr), port_of(&mine));
        close(s);
        close(c);
        ipaddr_free(&addr);
        ipaddr_free(&mine);
    }
    // The descriptors are closed while the list still exists; fdinfo_clear sets nfd to 0, after
    // which they could no longer be found.
    for (int i = 0; i < fi.nfd; i++)
        close(fi.fds[i]);
    fdinfo_clear(&fi);
    EXPECT_FALSE(fdinfo_isopen(&fi));
}

TEST(Listener, PortHeldByAnotherProcess)
{
    zorvtest::TempDir dir;
    zorvtest::ChildProcess holder;
    int port = -1;
    // The free port can be taken by another program before socat binds it. In that case socat
    // ends, the probing loop below stops, and the next attempt uses a new port.
    for (int attempt = 0; attempt < 5; attempt++) {
        port = zorvtest::free_tcp_port();
        ASSERT_TRUE(holder.start({"socat", "TCP-LISTEN:" + std::to_string(port) +
                                               ",bind=127.0.0.1",
                                  "STDOUT"},
                                 dir.file("socat.log")));
        // held once a bind of our own finds the port in use
        bool up = false;
        // Up to 100 probes 20 ms apart, about two seconds in all. A probe that succeeds holds the
        // port until its close and may itself make socat's bind fail, which is one more reason for
        // the outer attempts.
        for (int i = 0; i < 100 && !up && holder.running(); i++) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons((uint16_t)port);
            up = bind(s, (sockaddr *)&a, sizeof a) != 0 && errno == EADDRINUSE;
            close(s);
            if (!up)
                std::this_thread::sleep_for(20ms);
        }
        if (up)
            break;
        holder.stop();
    }
    ASSERT_TRUE(holder.running()) << holder.output();
    fdinfo_t fi{};
    EXPECT_EQ(tcp_make_listener("127.0.0.1", &Port(port), &fi), -1);
    // errno must survive the call's own cleaning up and logging, since the caller learns the
    // reason from it.
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_FALSE(fdinfo_isopen(&fi));
    // A failed call must leave no list behind, as nobody would release it.
    EXPECT_EQ(fi.fds, nullptr);
    holder.stop();
}

TEST(Listener, UnknownHostAndForeignAddressFail)
{
    fdinfo_t fi{};
    // Two different steps fail: this name has no address at all, while the next one is a valid
    // address that this machine does not own, so its bind is refused.
    EXPECT_EQ(tcp_make_listener("no-such-host.invalid", &Port(0), &fi), -1);
    EXPECT_EQ(tcp_make_listener("203.0.113.7", &Port(0), &fi), -1);
    EXPECT_FALSE(fdinfo_isopen(&fi));
}

TEST(Accept, SmallTextBuffersAreCutSafely)
{
    fdinfo_t fi{};
    ASSERT_EQ(tcp_make_listener("127.0.0.1", &Port(0), &fi), 0);
    ASSERT_EQ(fi.nfd, 1);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fi.fds[0], (sockaddr *)&a, &len);
    int c = tcp_make_connection("127.0.0.1", &Port(ntohs(a.sin_port)));
    ASSERT_GE(c, 0);
    char ip[5];
    // The filler would show up in the comparison below if the terminating null were missing.
    memset(ip, '#', sizeof ip);
    int s = accept_any(&fi, ip, sizeof ip, nullptr, nullptr, 0);
    ASSERT_GE(s, 0);
    EXPECT_STREQ(ip, "127.");
    close(s);
    close(c);
    // A number this far above the listener's is not expected to be an open descriptor, so the
    // accept must fail.
    EXPECT_EQ(fd_accept(fi.fds[0] + 1000, ip, sizeof ip, nullptr, nullptr, 0), -1);
    close(fi.fds[0]);
    fdinfo_clear(&fi);
}

// ---------------------------------------------------------------- helpers

TEST(IpAddr, CompareNameCopyPrint)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(2775);
    sockaddr_in b = a;
    b.sin_port = htons(2776);
    sockaddr_in6 c{};
    c.sin6_family = AF_INET6;
    c.sin6_addr = in6addr_loopback;
    zorv_ipaddr_t x{}, y{}, z{}, w{};
    ipaddr_set(&x, (sockaddr *)&a, sizeof a);
    ipaddr_set(&y, (sockaddr *)&b, sizeof b);
    ipaddr_set(&z, (sockaddr *)&c, sizeof c);
    EXPECT_EQ(ipaddr_compare(&x, &y), 0); // same host, other port
    EXPECT_EQ(ipaddr_compare(&x, &x), 1);
    EXPECT_EQ(ipaddr_compare(&x, &z), 0);
    EXPECT_EQ(ipaddr_compare(&x, nullptr), 0);

    vbuf_append(&x.name, "smsc.example");
    x.prio = 10;
    ipaddr_copy(&w, &x);
    EXPECT_EQ(ipaddr_compare(&w, &x), 1);
    EXPECT_STREQ(vbuf_notnull(&w.name), "smsc.example");
    // A null address clears the stored one and its length.
    ipaddr_set(&w, nullptr, 0);
    EXPECT_EQ(w.addrlen, 0u);
    EXPECT_STREQ(vbuf_notnull(&w.name), "smsc.example"); // the name stays

    char buf[64];
    EXPECT_EQ(ipaddr_name(&x, buf, sizeof buf, 1), 0);
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_EQ(ipaddr_name(&z, buf, sizeof buf, 1), 0);
    EXPECT_STREQ(buf, "::1");
    // Without the numeric flag the name comes from the system's resolver, so this expects the
    // usual localhost entry for 127.0.0.1.
    EXPECT_EQ(ipaddr_name(&x, buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "localhost");
    zorv_ipaddr_t empty{};
    EXPECT_NE(ipaddr_name(&empty, buf, sizeof buf, 1), 0);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // The buffer must hold readable text even when the call reports failure.
    EXPECT_EQ(std::string(buf).rfind("?, rc ", 0), 0u) << buf;

    in_addr in;
    inet_pton(AF_INET, "192.0.2.33", &in);
    EXPECT_STREQ(xinet_ntoa(in, buf, sizeof buf), "192.0.2.33");

    fdinfo_t fi{};
    fi.nfd = 3;
    fi.fds = (int *)zorv_malloc(3 * sizeof(int));
    // The test opens no descriptors under these numbers; they are merely printed and copied into
    // the poll array.
    fi.fds[0] = 3;
    fi.fds[1] = 14;
    fi.fds[2] = 15;
    vbuf_t v;
    vbuf_init0(&v);
    fdinfo_print(&fi, &v);
    EXPECT_STREQ(vbuf_notnull(&v), "3/14/15");
    int n = 0;
    pollfd *p = fdinfo_pollfd(&fi, &n);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(p[1].fd, 14);
    EXPECT_EQ(p[1].events, POLLIN);
    zorv_free(p);
    fdinfo_clear(&fi);
    EXPECT_EQ(fi.nfd, 0);
    vbuf_freeptr(&v);
    for (auto *r : {&x, &y, &z, &w})
        ipaddr_free(r);
}

// The descriptors among fds that a program started by this process finds
// open, reported by the program itself.
std::vector<int> inherited_by_a_child(const std::vector<int> &fds)
{
    int out[2];
    // Close-on-exec keeps the pipe's own ends out of the child's report. dup2 does not copy that
    // flag to descriptor 1, so the child's standard output survives the exec.
    if (pipe2(out, O_CLOEXEC) != 0)
        return {-1};
    // The last sh becomes $0, so the numbers added next start at $1 and are what the loop runs
    // over. The final exit 0 is needed because a last descriptor that is not open would otherwise
    // end the script with a failure status.
    std::vector<std::string> args = {
        "sh", "-c", "for f in \"$@\"; do [ -e /proc/$$/fd/$f ] && echo $f; done; exit 0", "sh"};
    for (int fd : fds)
        args.push_back(std::to_string(fd));
    // The pointers refer into args, which must not change from here on. Everything is built before
    // the fork because the child of a program with threads may not allocate; it is left with dup2,
    // execv and _exit.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execv("/bin/sh", argv.data());
        _exit(127);
    }
    // While the parent held this end open, the read loop below would never see the end of the
    // data.
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t r;
    while ((r = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, (size_t)r);
    close(out[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    // -1 is no descriptor number, so a child that could not run fails the caller's comparison
    // instead of looking like one that inherited nothing.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {-1};
    std::vector<int> open;
    size_t pos = 0;
    while (pos < text.size()) {
        // Each line is one number: a report of 5 and 12 on two lines gives those two entries. A
        // last line without a newline is taken up to the end of the text.
        size_t nl = text.find('\n', pos);
        open.push_back(atoi(text.substr(pos, nl - pos).c_str()));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return open;
}

// Listeners, outgoing and accepted connections stay with this process:
// plugins and external programs started later inherit none of them.
TEST(CloseOnExec, ChildrenInheritNoSocket)
{
    fdinfo_t fi{};
    ASSERT_EQ(tcp_make_listener("127.0.0.1", &Port(0), &fi), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fi.fds[0], (sockaddr *)&a, &len);
    Port port(ntohs(a.sin_port));
    int plain = tcp_make_connection("127.0.0.1", &port);
    int timed = tcp_make_connection_unblocked("127.0.0.1", &port, nullptr, 0, nullptr, nullptr, 5,
                                              nullptr, nullptr);
    ASSERT_GE(plain, 0);
    ASSERT_GE(timed, 0);
    // Both connections are already established in the kernel's queue, so they can be accepted
    // afterwards, one per call.
    int acc1 = accept_any(&fi, nullptr, 0, nullptr, nullptr, 0);
    int acc2 = accept_any(&fi, nullptr, 0, nullptr, nullptr, 0);
    ASSERT_GE(acc1, 0);
    ASSERT_GE(acc2, 0);
    const std::vector<int> ours = {fi.fds[0], plain, timed, acc1, acc2};
    for (int fd : ours)
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
    // a descriptor without the flag is seen by the child: the check works
    int leaky = dup(plain);
    std::vector<int> asked = ours;
    asked.push_back(leaky);
    // dup gives the copy no close-on-exec flag, so it alone must be reported although it refers to
    // the same socket as plain.
    EXPECT_EQ(inherited_by_a_child(asked), std::vector<int>{leaky});
    close(leaky);
    for (int fd : ours)
        close(fd);
    fdinfo_clear(&fi);
}

} // namespace
