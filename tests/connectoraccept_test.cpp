// Accepting incoming sessions over real loopback sockets: instances of an
// INCOMING connector taking turns as accept leader, the peer's address text
// for IPv4, ::1 and a long IPv6 address, refusals by the connector's access
// list and the global deny list, the session state with and without users,
// PROMPT, TLS accepts with openssl s_client and a failed handshake, a
// blocked connector that does not accept, and one address's share of the
// instances in sessions not logged in: connections over it wait for a
// log-in in the order they came, without the leadership, or are closed
// when their instance is needed while connections wait.
// ctest-labels: tsan
// zorv-wrap: protocol_server
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "accesstype.h"
#include "childproc.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "ssl.h"
#include "testutil.h"
#include "thread.h"
#include "url.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::neighbours;

namespace {

// What the served session looked like when the accept handed it over.
struct Served {
    std::string instance, remoteip, remoteport;
    int state = 0;
    std::vector<std::string> lines; // read from the client until "bye" or its close
};

std::mutex g_lock;
std::vector<Served> g_served;
std::atomic<int> g_in_session{0};
int g_line = -1; // our end of the dial-up line of a modem test
std::string g_line_name; // the device the instance was to open

// opens the "line": our end of a socket pair
int open_line(connectorchild_t *cc)
{
    g_line_name = cc->FD->line ? cc->FD->line : "";
    fd_fb_create(cc->FD, g_line);
    return 0;
}

} // namespace

// The serve loop of an accepted session, in place of the real one: records
// the session and reads lines from the client until it says "bye", closes,
// or the instance must end; then closes the session. "login" logs the
// session in as alice.
extern "C" int __wrap_protocol_server(connectorchild_t *cc)
{
    Served s;
    s.instance = cc->nameno;
    mutex_lock(cc->userlock);
    s.remoteip = cc->remoteip ? cc->remoteip : "";
    s.remoteport = cc->remoteport ? cc->remoteport : "";
    mutex_unlock(cc->userlock);
    s.state = cc_getstate(cc);
    size_t index;
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_served.push_back(s);
        index = g_served.size() - 1;
    }
    g_in_session++;
    for (;;) {
        if (connector_shouldterminate(cc))
            break;
        char buf[256];
        deadline_t d;
        deadline_init(3, &d);
        int n = fd_read_line(cc->FD, buf, (int)sizeof buf, &d);
        if (n == -1)
            continue;
        if (n < 0)
            break;
        std::string line(buf, strnlen(buf, sizeof buf));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_served[index].lines.push_back(line);
        }
        if (line == "login")
            connector_set_username(cc, "alice");
        if (line == "bye")
            break;
    }
    connector_disconnect(cc);
    g_in_session--;
    return 0;
}

namespace {

size_t served_count()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_served.size();
}

std::vector<Served> served()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_served;
}

// A client socket connected to the port at addr ("127.0.0.1", "::1"),
// bound first to source when given; -1 on failure.
int connect_to(const std::string &addr, int port, const std::string &source = "")
{
    bool v6 = addr.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto *a = (sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
        len = sizeof *a;
        if (!source.empty()) {
            sockaddr_in6 s{};
            s.sin6_family = AF_INET6;
            inet_pton(AF_INET6, source.c_str(), &s.sin6_addr);
            if (bind(fd, (sockaddr *)&s, sizeof s) != 0) {
                close(fd);
                return -1;
            }
        }
    } else {
        auto *a = (sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (connect(fd, (sockaddr *)&ss, len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int local_port(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, (sockaddr *)&ss, &len);
    if (ss.ss_family == AF_INET6)
        return ntohs(((sockaddr_in6 *)&ss)->sin6_port);
    return ntohs(((sockaddr_in *)&ss)->sin_port);
}

bool send_text(int fd, const std::string &text)
{
    return write(fd, text.data(), text.size()) == (ssize_t)text.size();
}

// What the client reads within wait_ms; "<eof>" appended when the server
// closed the connection.
std::string receive(int fd, int wait_ms = 2000)
{
    std::string out;
    for (;;) {
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return out;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return out + "<eof>";
        out.append(buf, (size_t)n);
    }
}

// The connection is closed by the server (read gives end of file or a
// reset) within 20 s.
bool closed_by_server(int fd)
{
    return eventually([&] {
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            return false;
        char buf[64];
        return read(fd, buf, sizeof buf) <= 0;
    });
}

int count_flag(connector_t *c, int bit)
{
    pbuf_t *kids = connector_get_children(c);
    int n = 0;
    for (int i = 0; i < pbuf_size(kids); i++)
        if (cc_getflags((connectorchild_t *)pbuf_getat(kids, i)) & bit)
            n++;
    pbuf_free(kids);
    return n;
}

class AcceptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        zorvthread_init();
    }
    static void TearDownTestSuite() { zorvthread_shutdown(); }

    void SetUp() override
    {
        neighbours().reset();
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_served.clear();
        }
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        xloglevel = cc_loglevel = XLOG_DEBUG2;
        connector_init();
        connectorthread_set_hooks(nullptr);
        connectoraccept_install_hooks();
    }

    void TearDown() override
    {
        for (int fd : clients_)
            close(fd);
        pbuf_t *all = connector_get_all();
        for (int i = 0; i < pbuf_size(all); i++) {
            connector_t *c = (connector_t *)pbuf_getat(all, i);
            pbuf_t *kids = connector_get_children(c);
            for (int j = 0; j < pbuf_size(kids); j++)
                cc_signalone((connectorchild_t *)pbuf_getat(kids, j), nullptr);
            pbuf_free(kids);
        }
        for (int i = 0; i < pbuf_size(all); i++) {
            connector_t *c = (connector_t *)pbuf_getat(all, i);
            EXPECT_TRUE(eventually([&] {
                mutex_lock(c->childlock);
                int n = c->current_instances;
                mutex_unlock(c->childlock);
                return n == 0;
            }));
        }
        pbuf_free(all);
        connectorthread_set_hooks(nullptr);
        zorvtest::release_connectors();
        if (HasFailure()) // what the instances logged, to see why
            for (const auto &l : lines("debug"))
                if (l.find("(") != std::string::npos)
                    printf("%s\n", l.c_str());
        log_.reset();
    }

    struct Settings {
        int instances = 1;
        bool users = false;
        bool access_list = false;
        std::string prompt;
        sslinfo_t *sslinfo = nullptr;
        bool modem = false;
    };

    // an INCOMING connector listening on every address at a free port,
    // with its instance threads started
    connector_t *start(const char *name, const Settings &s)
    {
        port_ = zorvtest::free_tcp_port();
        connector_t *c = connector_create(name);
        c->type = CONNECTOR_TYPE_INCOMING;
        c->protocol = PROTOCOL_SMPP;
        connconf_t *d = connector_conf_begin(c);
        d->instances = s.instances;
        d->conntype = s.modem ? CONNECTOR_CONNTYPE_MODEM : CONNECTOR_CONNTYPE_TCP;
        if (s.modem)
            d->modem = xstrdup("ttyS9");
        std::string address = "localhost:" + std::to_string(port_);
        d->address = xstrdup(address.c_str());
        d->full_url = url_create(address.c_str());
        d->full_url->host.len = 0; // the wildcard addresses: IPv4 and IPv6
        if (s.users)
            d->users = (accessuser_holder_t *)zorv_calloc(1, sizeof(accessuser_holder_t));
        if (s.access_list)
            d->aah = pbuf_create(1, 1, PBUF_NOFREE);
        if (!s.prompt.empty())
            d->prompt = xstrdup(s.prompt.c_str());
        d->sslinfo = s.sslinfo;
        connector_conf_publish(c);
        connector_setflags(c, 0, CONN_F_PDULOG);
        connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
        connector_add(c);
        connector_pins_drop();
        connector_start_threads();
        return c;
    }

    int client(const std::string &addr = "127.0.0.1", const std::string &source = "")
    {
        int fd = -1;
        // the listener may still be opening when the threads start
        eventually([&] { return (fd = connect_to(addr, port_, source)) >= 0; }, 5000ms);
        if (fd >= 0)
            clients_.push_back(fd);
        return fd;
    }

    std::vector<std::string> lines(const std::string &file) const
    {
        logserver_flush();
        return log_->lines(file);
    }

    // a line of the debug file holding text, written at level
    bool logged_at(const std::string &level, const std::string &text) const
    {
        for (const auto &l : lines("debug"))
            if (l.find(text) != std::string::npos && l.find(" " + level + " ") != std::string::npos)
                return true;
        return false;
    }

    bool in_file(const std::string &file, const std::string &text) const
    {
        for (const auto &l : lines(file))
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::vector<int> clients_;
    int port_ = 0;
};

// One instance polls while the others wait for the listening lock; each
// accept hands the leadership on, so three clients are served at the same
// time by three instances, and a fourth waits until one of them is free.
TEST_F(AcceptTest, InstancesTakeTurnsAsLeader)
{
    connector_t *c = start("turns", {.instances = 3});
    EXPECT_TRUE(eventually([&] { return count_flag(c, CC_F_WAIT_LEADER) == 2; }))
        << "one leader polls, two wait for the lock";
    for (int i = 0; i < 3; i++) {
        ASSERT_GE(client(), 0);
        ASSERT_TRUE(eventually([&] { return served_count() == (size_t)i + 1; }));
    }
    std::set<std::string> names;
    for (const auto &s : served())
        names.insert(s.instance);
    EXPECT_EQ(names, (std::set<std::string>{"(turns,0)", "(turns,1)", "(turns,2)"}));
    EXPECT_EQ(g_in_session.load(), 3);

    int fourth = client();
    ASSERT_GE(fourth, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(served_count(), 3u) << "every instance serves a session: nobody accepts";
    ASSERT_TRUE(send_text(clients_[0], "bye\n"));
    ASSERT_TRUE(eventually([&] { return served_count() == 4; }));
    auto all = served();
    EXPECT_EQ(all[3].instance, all[0].instance) << "the freed instance accepts the next one";
    EXPECT_TRUE(send_text(fourth, "hello\nbye\n"));
    EXPECT_TRUE(eventually([&] {
        auto s = served();
        return s[3].lines == std::vector<std::string>{"hello", "bye"};
    }));
}

// The peer's address and port texts hold the whole numeric address,
// IPv6 included, and the event log and PDU log show it.
TEST_F(AcceptTest, PeerAddressTextIsWhole)
{
    // an address of this process alone, removed again whatever happens
    char text[64];
    snprintf(text, sizeof text, "fd00:1234:5678:9abc:def0:1234:5678:%04x",
             ((unsigned)getpid() & 0x7fff) | 0x8000);
    const std::string longv6 = text;
    struct LoAddress {
        std::string addr;
        bool added = false;
        ~LoAddress()
        {
            if (added)
                zorvtest::run_command("ip -6 addr del " + addr + "/128 dev lo 2>&1");
        }
    } lo{longv6};
    if (geteuid() == 0) {
        int status = -1;
        zorvtest::run_command("ip -6 addr add " + longv6 + "/128 dev lo nodad 2>&1", &status);
        lo.added = status == 0;
    }
    bool have_long = lo.added;
    struct Case {
        std::string server, source;
        std::vector<std::string> texts; // accepted forms of the address text
    };
    std::vector<Case> cases = {
        {"127.0.0.1", "", {"127.0.0.1", "::ffff:127.0.0.1"}},
        {"::1", "", {"::1"}},
    };
    if (have_long)
        cases.push_back({"::1", longv6, {longv6}});
    connector_t *c = start("addr", {});
    (void)c;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.server + " from " + k.source);
        size_t before = served_count();
        int fd = client(k.server, k.source);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(eventually([&] { return served_count() == before + 1; }));
        Served s = served().back();
        EXPECT_NE(std::find(k.texts.begin(), k.texts.end(), s.remoteip), k.texts.end())
            << s.remoteip;
        EXPECT_EQ(s.remoteport, std::to_string(local_port(fd)));
        std::string shown = s.remoteip.find(':') != std::string::npos
                                ? "[" + s.remoteip + "]:" + s.remoteport
                                : s.remoteip + ":" + s.remoteport;
        EXPECT_TRUE(in_file("pdu.addr", "Incoming connection from " + shown + " accepted"));
        EXPECT_TRUE(send_text(fd, "bye\n"));
        EXPECT_TRUE(eventually([&] { return g_in_session.load() == 0; }));
    }
    if (!have_long)
        GTEST_SKIP() << "no long IPv6 address could be added to lo (needs root)";
}

// A refused address is closed before anything is read and logged: by the
// connector's access list at WARNING, by the global deny list at DEBUG,
// with status 10 in the PDU log and the event log.
TEST_F(AcceptTest, RefusedAddresses)
{
    struct Case {
        const char *name;
        const char *answered; // the check that refuses
        int value;
        const char *level;
    };
    const Case cases[] = {
        {"acl", "ipaccess_isok", 0, "WARNING"},
        {"deny", "ipaccess_globally_denied", 1, "DEBUG"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        neighbours().reset();
        neighbours().answer(k.answered, k.value);
        start(k.name, {.access_list = true});
        int fd = client();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_text(fd, "never read\n"));
        EXPECT_TRUE(closed_by_server(fd));
        EXPECT_TRUE(eventually([&] {
            return logged_at(k.level, std::string("(") + k.name + ",0) Connection from ");
        }));
        EXPECT_TRUE(in_file(std::string("pdu.") + k.name, "rejected with QAP error 10"));
        EXPECT_TRUE(in_file(std::string("connector.") + k.name, "CONNECT ERR (info=\"10 "));
        EXPECT_EQ(served_count(), 0u);
    }
    // an address allowed globally passes even a refusing access list
    neighbours().reset();
    neighbours().answer("ipaccess_isok", 0);
    neighbours().answer("ipaccess_globally_allowed", 1);
    start("allowed", {.access_list = true});
    ASSERT_GE(client(), 0);
    EXPECT_TRUE(eventually([&] { return served_count() == 1; }));
}

// A connector without users binds the session at once; with users the
// session waits for its login. PROMPT is written to the new connection.
TEST_F(AcceptTest, SessionStateAndPrompt)
{
    struct Case {
        const char *name;
        bool users;
        std::string prompt;
        int state;
    };
    const Case cases[] = {
        {"nousers", false, "", ZORVTHREADSTATE_BOUND},
        {"users", true, "Login: ", ZORVTHREADSTATE_CONNECTED},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        size_t before = served_count();
        start(k.name, {.users = k.users, .prompt = k.prompt});
        int fd = client();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(eventually([&] { return served_count() == before + 1; }));
        EXPECT_EQ(served().back().state, k.state);
        EXPECT_EQ(receive(fd, k.prompt.empty() ? 300 : 2000), k.prompt);
        EXPECT_EQ(neighbours().count("access_autologin"), (int)before + 1)
            << "the automatic login is asked for every session";
        EXPECT_TRUE(send_text(fd, "bye\n"));
        EXPECT_TRUE(eventually([&] { return g_in_session.load() == 0; }));
    }
}

// TLS: openssl s_client is served over the handshake; a client that does
// not speak TLS is closed before anything is read and logged as refused.
TEST_F(AcceptTest, TlsAccept)
{
    std::string pem = dir_.file("server.pem");
    int status = -1;
    zorvtest::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                          "-keyout " + dir_.file("k.pem") + " -out " + dir_.file("c.pem") +
                              " 2>&1 && cat " + dir_.file("c.pem") + " " + dir_.file("k.pem") +
                              " > " + pem,
                          &status);
    ASSERT_EQ(status, 0);
    sslinfo_t *info = ssl_init(pem.c_str(), nullptr, nullptr, 0);
    ASSERT_NE(info, nullptr);
    connector_t *c = start("tls", {.instances = 2, .sslinfo = info});

    zorvtest::ChildProcess s_client;
    ASSERT_TRUE(s_client.start({"sh", "-c",
                                "(echo hello; echo bye; sleep 30) | openssl s_client -connect "
                                "127.0.0.1:" + std::to_string(port_) + " -quiet"},
                               dir_.file("s_client.out")));
    ASSERT_TRUE(eventually([&] {
        auto s = served();
        return !s.empty() && s[0].lines == std::vector<std::string>{"hello", "bye"};
    })) << s_client.output();
    EXPECT_TRUE(in_file("pdu.tls", "accepted, using SSL protocol `TLS"));

    int plain = client();
    ASSERT_GE(plain, 0);
    ASSERT_TRUE(send_text(plain, "hello in plain text\n"));
    EXPECT_TRUE(closed_by_server(plain));
    EXPECT_TRUE(eventually([&] { return logged_at("WARNING", "Connection from "); }));
    EXPECT_EQ(served_count(), 1u) << "the failed handshake is never served";
    EXPECT_TRUE(eventually([&] {
        int inuse = 0, maxinuse = 0;
        connector_instances_inuse(c, &inuse, &maxinuse);
        return inuse == 0;
    })) << "the instance of the failed handshake is free again";
}

// A connector blocked by a forced close does not accept; once unblocked it
// accepts the waiting client.
TEST_F(AcceptTest, BlockedConnectorDoesNotAccept)
{
    connector_t *c = start("blocked", {});
    connector_setflags(c, 1, CONN_F2_BLOCKED);
    EXPECT_TRUE(eventually([&] { return logged_at("DEBUG2", "(blocked,0) forced being closed, not listening"); }));
    int fd = client();
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(served_count(), 0u);
    connector_clearflags(c, 1, CONN_F2_BLOCKED);
    EXPECT_TRUE(eventually([&] { return served_count() == 1; }));
}

// A modem connector answers a call on the line MODEM names instead of
// accepting: the answered line is served as a session; a failed answer is
// logged and the pass ends.
TEST_F(AcceptTest, ModemAnswersACall)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    g_line = pair[0];
    clients_.push_back(pair[1]);
    connectorthread_hooks_t h;
    connectorthread_get_hooks(&h);
    h.modem_open = open_line;
    connectorthread_set_hooks(&h);
    neighbours().answer("modem_answer", 0);
    start("modem", {.modem = true});
    ASSERT_TRUE(eventually([] { return served_count() == 1; }));
    EXPECT_EQ(g_line_name, "/dev/ttyS9") << "the instance's line is named by MODEM";
    EXPECT_EQ(served()[0].state, ZORVTHREADSTATE_BOUND);
    EXPECT_EQ(served()[0].remoteip, "");
    neighbours().answer("modem_answer", -1);
    ASSERT_TRUE(send_text(pair[1], "ATA done\nbye\n"));
    EXPECT_TRUE(eventually([] {
        return served()[0].lines == std::vector<std::string>{"ATA done", "bye"};
    }));
    EXPECT_TRUE(eventually([&] { return logged_at("ERROR", "(modem,0) modem answer failed"); }));
    EXPECT_EQ(served_count(), 1u);
}

} // namespace

// A registration, which every refresh makes for each INCOMING connector,
// does not wait for the leader's poll to end (the leader would take the
// listening lock again at once, a registration waiting for it then waits
// for as long as the leaders please): the leader is woken, gives the lock
// up and keeps off it until the registration is done. The registration
// says at DEBUG what it waits for.
TEST_F(AcceptTest, RegistrationDoesNotWaitForTheLeadersPoll)
{
    connector_t *c = start("yield", {.instances = 3});
    ASSERT_TRUE(eventually([&] { return count_flag(c, CC_F_WAIT_LEADER) == 2; }));
    constexpr int kRegistrations = 10;
    std::atomic<int> registered{0};
    std::thread registrar([&] {
        for (int i = 0; i < kRegistrations; i++)
            if (connector_register_incoming(c) == 0)
                registered++;
        connector_pins_drop();
    });
    // each poll lasts a second: ten registrations that waited for polls
    // would take ten seconds at least
    bool done = eventually([&] { return registered == kRegistrations; }, 5000ms);
    EXPECT_TRUE(done) << registered << " registrations in 5 s";
    if (!done) { // the instances end and let the registrar through
        pbuf_t *kids = connector_get_children(c);
        for (int j = 0; j < pbuf_size(kids); j++)
            cc_signalone((connectorchild_t *)pbuf_getat(kids, j), nullptr);
        pbuf_free(kids);
    }
    registrar.join();
    EXPECT_TRUE(logged_at("DEBUG", "connector_register_incoming: yield waiting for the accept "
                                   "leader to give up the listening lock"));
    // still one leader polls at a time, and it accepts
    EXPECT_TRUE(eventually([&] { return count_flag(c, CC_F_WAIT_LEADER) == 2; }));
    ASSERT_GE(client(), 0);
    EXPECT_TRUE(eventually([&] { return served_count() == 1; }));
}

// Connections from one address over its share (half of the 4 instances
// in sessions not logged in) wait for room without the leadership and are
// taken in the order they came as the earlier sessions log in; one that
// would take the last free instance while another connection waits to be
// accepted is closed, with the address's warning, and the connection
// behind it gets in line.
TEST_F(AcceptTest, ConnectionsOverTheShareWaitInLine)
{
    connector_t *c = start("share", {.instances = 4, .users = true});
    auto inuse = [c] {
        int n = 0;
        connector_instances_inuse(c, &n, nullptr);
        return n;
    };
    int a = client(), b = client();
    ASSERT_TRUE(eventually([&] { return served_count() == 2; }));
    int first = client();
    ASSERT_TRUE(eventually([&] { return inuse() == 3; }));
    EXPECT_EQ(served_count(), 2u) << "the third waits for a log-in";
    EXPECT_TRUE(eventually([&] { return count_flag(c, CC_F_WAIT_LEADER) == 0; }))
        << "the fourth instance leads";

    // the last free instance is needed: the connection it accepts over the
    // share goes, the one behind it gets in line
    int over = client(), second = client();
    ASSERT_GE(second, 0);
    EXPECT_TRUE(closed_by_server(over));
    ASSERT_TRUE(eventually([&] { return inuse() == 4; }));
    EXPECT_EQ(served_count(), 2u);
    // (written after the close)
    EXPECT_TRUE(eventually([&] {
        return logged_at("WARNING", "127.0.0.1 holds 3 sessions of connector share that have "
                                    "not logged in (at most 2 of its 4 instances)");
    }));

    ASSERT_TRUE(send_text(a, "login\n"));
    ASSERT_TRUE(eventually([&] { return served_count() == 3; }));
    EXPECT_EQ(served()[2].remoteport, std::to_string(local_port(first))) << "first come first";
    ASSERT_TRUE(send_text(b, "login\n"));
    ASSERT_TRUE(eventually([&] { return served_count() == 4; }));
    EXPECT_EQ(served()[3].remoteport, std::to_string(local_port(second)));
}
