// Opening outgoing sessions over real loopback sockets: when an OUTGOING
// instance connects (static persistent instances, queued entries, pending
// operations, polls, MODE RX, HOLD), TCPSOURCEPORT per instance, URL
// alternatives, WAITFOR against a socat greeting, TLS against openssl
// s_server with an untrusted certificate, a refused login, delivery by mail
// domain against dnsmasq with every exchanger dead, the entry without a
// mail domain and the switch to another mail domain, an entry queued
// while the connect step turns from its decision to its wait, a login or raw
// entry that made a free instance connect.
// zorv-wrap: check_pollreceive mwait_for_message ct_drop_pins
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "deadline.h"
#include "dns.h"
#include "io.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "proxytype.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "scriptpeer.h"
#include "ssl.h"
#include "testproto.h"
#include "testutil.h"
#include "url.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::neighbours;
using zorvtest::ScriptPeer;
using zorvtest::Verb;

namespace {
std::atomic<int> g_poll_due{0};
// run once by the next ct_drop_pins, on the thread that calls it
std::function<void()> g_on_drop_pins;
} // namespace

extern "C" void __real_ct_drop_pins(connectorthread_t *ct);

// The connect step drops its pins between its decision and its wait: the
// test can act in that gap.
extern "C" void __wrap_ct_drop_pins(connectorthread_t *ct)
{
    std::function<void()> hook;
    hook.swap(g_on_drop_pins);
    if (hook)
        hook();
    __real_ct_drop_pins(ct);
}

// Whether a poll for received messages is due: the test says.
extern "C" int __wrap_check_pollreceive(connectorthread_t *, int, void *)
{
    return g_poll_due.load();
}

// The wait for a greeting, read from the connection as the modem module
// does: byte by byte until the text was seen, the deadline passed or the
// connection closed.
extern "C" int __wrap_mwait_for_message(FaxData *fd, const char *text, const deadline_t *deadline)
{
    std::string want = text ? text : "", seen;
    vbuf_t byte;
    vbuf_init0(&byte);
    int rc = -1;
    errno = 0;
    while (fd_read_until(fd, &byte, -1, 1, deadline) == 1) {
        seen.push_back(byte.ptr[0]);
        if (seen.find(want) != std::string::npos) {
            rc = 0;
            break;
        }
    }
    if (rc != 0 && errno == 0)
        errno = ECONNRESET;
    vbuf_freeptr(&byte);
    return rc;
}

namespace {

// true when a TCP connection to 127.0.0.1:port is accepted
bool listening(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

bool has_login(const std::vector<zorvtest::TestOp> &ops)
{
    for (const auto &op : ops)
        if (op.verb == Verb::LOGIN)
            return true;
    return false;
}

int refuse_login(connectorthread_t *, QE *)
{
    return 7;
}

class ConnectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        neighbours().reset();
        g_poll_due = 0;
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        xloglevel = cc_loglevel = XLOG_DEBUG2;
        connector_init();
        connectorretry_install_hooks(nullptr);
        // entries own the URL of their mail domain
        qe_get_hooks(&saved_hooks_);
        qe_hooks_t h = saved_hooks_;
        h.url_free = [](url_t *u) { url_free(u); };
        qe_set_hooks(&h);
    }

    void TearDown() override
    {
        pbuf_t *all = connector_get_all();
        for (int i = 0; i < pbuf_size(all); i++) {
            pbuf_t *kids = connector_get_children((connector_t *)pbuf_getat(all, i));
            for (int j = 0; j < pbuf_size(kids); j++) {
                auto *cc = (connectorchild_t *)pbuf_getat(kids, j);
                connector_disconnect(cc);
                connector_child_ended(cc);
            }
            pbuf_free(kids);
        }
        pbuf_free(all);
        for (connectorthread_t *ct : contexts_)
            connectorthread_free(ct);
        zorvtest::release_connectors();
        qe_set_hooks(&saved_hooks_);
        if (HasFailure()) // what the instances logged, to see why
            for (const auto &l : lines("debug"))
                if (l.find("(") != std::string::npos)
                    printf("%s\n", l.c_str());
        if (HasFailure())
            for (const char *f : {"pdu.mx", "connector.mx"})
                for (const auto &l : lines(f))
                    printf("%s: %s\n", f, l.c_str());
        log_.reset();
    }

    // an OUTGOING connector of the test protocol to address
    connector_t *make(const std::string &name, const std::string &address,
                      const std::function<void(connector_t *, connconf_t *)> &fill = {})
    {
        connector_t *c = zorvtest::testproto_connector(name.c_str(), CONNECTOR_TYPE_OUTGOING);
        connconf_t *d = connector_conf_begin(c);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 3;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->opsentexpires = 30;
        d->retrytime = 30;
        d->maxfailedconnects = 3;
        d->maxfailedsleep = 60;
        d->first_trn = 1;
        d->mode = 3;
        if (!address.empty()) {
            d->address = xstrdup(address.c_str());
            d->full_url = url_create(address.c_str());
        }
        if (fill)
            fill(c, d);
        connector_conf_publish(c);
        connector_setflags(c, 0, CONN_F_PDULOG);
        connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
        connector_pins_drop();
        return c;
    }

    // the instance numbered n (the ones before it are made too)
    connectorchild_t *child(connector_t *c, int n = 0)
    {
        connectorchild_t *cc = nullptr;
        while (!(cc = connector_getchild(c, n)))
            connector_createchild(c);
        return cc;
    }

    connectorthread_t *context(connectorchild_t *cc)
    {
        connectorthread_t *ct = connectorthread_create(cc, 0x2);
        ct_update(ct);
        contexts_.push_back(ct);
        return ct;
    }

    QE *entry(int id, const std::string &dlraddress = "")
    {
        QE *qe = qe_create();
        qe->id_private = id;
        snprintf(qe->id_s, sizeof qe->id_s, "%d", id);
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, "4711");
        qe_option_add(qe, QAP_OPTION_DESTADDR, "4799");
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, 1);
        qe_option_add(qe, QAP_OPTION_MESSAGE, "hello");
        if (!dlraddress.empty())
            qe_option_add(qe, QAP_OPTION_DLRADDRESS, dlraddress.c_str());
        return qe;
    }

    // the instance's current entry, taken off it (freed by the caller)
    static QE *take_current(connectorchild_t *cc)
    {
        mutex_lock(cc->queuelock);
        QE *qe = cc->qe;
        cc->qe = nullptr;
        mutex_unlock(cc->queuelock);
        return qe;
    }

    std::vector<std::string> lines(const std::string &file) const
    {
        logserver_flush();
        return log_->lines(file);
    }

    bool in_file(const std::string &file, const std::string &text) const
    {
        for (const auto &l : lines(file))
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    static std::string peer_address(const ScriptPeer &p)
    {
        return "127.0.0.1:" + std::to_string(p.port());
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::vector<connectorthread_t *> contexts_;
    qe_hooks_t saved_hooks_{};
};

// Whether an instance wants a connect now, by its reasons.
TEST_F(ConnectTest, ConnectDecision)
{
    struct Case {
        const char *name;
        bool is_static;
        int instance;
        int mode; // 3 TRX, 2 RX
        bool queued, pending, poll, held;
        int want;
    };
    const Case cases[] = {
        {"static0", true, 0, 3, false, false, false, false, 1},
        {"static1", true, 1, 3, false, false, false, false, 0}, // beyond PERSISTENT_INSTANCES
        {"plain", false, 0, 3, false, false, false, false, 0},
        {"queued", false, 0, 3, true, false, false, false, 1},
        {"pending", false, 0, 3, false, true, false, false, 1},
        {"poll", false, 0, 3, false, false, true, false, 1},
        {"rxqueued", false, 0, 2, true, false, false, false, 0},
        {"rxpending", false, 0, 2, false, true, false, false, 1},
        {"rxpoll", false, 0, 2, false, false, true, false, 1},
        {"held", true, 0, 3, true, true, true, true, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        connector_t *c = make(k.name, "127.0.0.1:9", [&](connector_t *, connconf_t *d) {
            d->persistent_instances = 1;
            d->mode = k.mode;
        });
        if (k.is_static)
            connector_setflags(c, 0, CONN_F_STATIC);
        connectorchild_t *cc = child(c, k.instance);
        QE *queued = nullptr;
        if (k.queued) {
            queued = entry(1);
            ASSERT_EQ(connector_add_to_user(c, queued, 0), 0);
        }
        if (k.pending) {
            oppending_t *op = oppending_create();
            op->flags |= OPPENDING_WANTS_RESPONSE;
            cc_add_pending(cc, op, 0);
        }
        g_poll_due = k.poll ? 1 : 0;
        if (k.held) {
            mutex_lock(c->reroutelock);
            gettimeofday(&c->holduntil, nullptr);
            c->holduntil.tv_sec += 60;
            mutex_unlock(c->reroutelock);
        }
        connectorthread_t *ct = context(cc);
        QE *qe = nullptr;
        struct domaininfo_t *d = nullptr;
        EXPECT_EQ(connector_should_connect_now(ct, &qe, &d), k.want);
        EXPECT_EQ(qe, k.want && !k.is_static && k.queued && k.mode != 2 ? queued : nullptr);
        qe_free(qe);
    }
}

// The connect step: a static persistent instance connects and logs in at
// once; an instance without a reason waits and stays unconnected; a queued
// entry makes the instance connect and become its current entry.
TEST_F(ConnectTest, ConnectStep)
{
    ScriptPeer peer;
    connector_t *st = make("st", peer_address(peer), [](connector_t *, connconf_t *d) { d->persistent_instances = 1; });
    connector_setflags(st, 0, CONN_F_STATIC);
    connectorchild_t *cc = child(st);
    connector_dobreak_t db{};
    EXPECT_EQ(connector_connect_if_needed(context(cc), 1, &db), 1);
    EXPECT_EQ(db.dobreak, 0);
    EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_CONNECTED);
    EXPECT_TRUE(peer.wait_received(1));
    EXPECT_TRUE(has_login(peer.received()));
    EXPECT_EQ(connector_connect_if_needed(context(cc), 0, &db), 0) << "a session up is left alone";

    ScriptPeer idle_peer;
    connector_t *idle = make("idle", peer_address(idle_peer));
    connectorchild_t *icc = child(idle);
    EXPECT_EQ(connector_connect_if_needed(context(icc), 1, &db), 1) << "it waited";
    EXPECT_EQ(idle_peer.connections(), 0);
    EXPECT_EQ(cc_getstate(icc), ZORVTHREADSTATE_IDLE);

    QE *qe = entry(5);
    ASSERT_EQ(connector_add_to_user(idle, qe, 0), 0);
    EXPECT_EQ(connector_connect_if_needed(context(icc), 1, &db), 1);
    EXPECT_TRUE(idle_peer.wait_received(1));
    EXPECT_TRUE(has_login(idle_peer.received()));
    EXPECT_EQ(take_current(icc), qe) << "the entry that caused the connect is sent first";
    qe_free(qe);

    // an abort request ends the session loop instead
    cc_setflags(icc, CC_F_ABORT);
    connector_disconnect(icc);
    cc_setflags(icc, CC_F_ABORT);
    EXPECT_EQ(connector_connect_if_needed(context(icc), 1, &db), 1);
    EXPECT_EQ(db.dobreak, 1);
}

// Entries whose end the test sees: their relay record is freed with them.
std::atomic<int> g_records_freed{0};

// A login or raw entry found by an instance that is in no pairing was
// queued by a partner just as their pairing ended: it is ended, and no
// session is opened for it, which no client would ever end. A plain entry
// makes the instance connect and stays the current one, to be sent first.
TEST_F(ConnectTest, ALoginOrRawEntryOfAnEndedPairingIsEndedWithoutAConnect)
{
    struct Case {
        const char *name;
        int msgtype;
        bool reachable;
        bool ended;
    };
    const Case cases[] = {
        {"login", QAP_MSGTYPE_LOGIN, true, true},
        {"raw", QAP_MSGTYPE_RAW, true, true},
        {"login, peer not listening", QAP_MSGTYPE_LOGIN, false, true},
        {"plain", 1, true, false},
    };
    qe_hooks_t h;
    qe_get_hooks(&h);
    h.entryinfo_free = [](proxyentryinfo_t *e) {
        g_records_freed++;
        zorv_free(e);
    };
    qe_set_hooks(&h);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        g_records_freed = 0;
        ScriptPeer peer;
        // a port nobody listens on: the listener is closed at once
        int closed_port = zorvtest::free_tcp_port();
        std::string address =
            k.reachable ? peer_address(peer) : "127.0.0.1:" + std::to_string(closed_port);
        connector_t *c = make(k.name, address);
        connectorchild_t *cc = child(c);
        QE *qe = entry(20);
        qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, k.msgtype);
        qe->entryinfo = (proxyentryinfo_t *)zorv_calloc(1, sizeof(proxyentryinfo_t));
        ASSERT_EQ(connector_add_to_user(c, qe, 0), 0);
        connector_dobreak_t db{};
        EXPECT_EQ(connector_connect_if_needed(context(cc), 1, &db), 1);
        if (k.ended) {
            EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_IDLE) << "connected for it";
        } else {
            EXPECT_TRUE(peer.wait_received(1));
            EXPECT_TRUE(has_login(peer.received()));
        }
        QE *current = take_current(cc);
        EXPECT_EQ(current, k.ended ? nullptr : qe);
        EXPECT_EQ(g_records_freed.load(), k.ended ? 1 : 0) << "the entry is ended once";
        if (current)
            qe_free(current);
        EXPECT_TRUE(zorvtest::take_queued(c).empty());
    }
}

// An entry queued after the decision found the queue empty, before the
// step waits: its wake-up finds nobody on the condition, so the step must
// see the entry itself and connect for it, not sit out the wait.
TEST_F(ConnectTest, EntryQueuedBeforeTheWaitIsConnectedFor)
{
    ScriptPeer peer;
    connector_t *c = make("late", peer_address(peer));
    connectorchild_t *cc = child(c);
    QE *qe = entry(8);
    g_on_drop_pins = [c, qe] { ASSERT_EQ(connector_add_to_user(c, qe, 0), 0); };
    connector_dobreak_t db{};
    EXPECT_EQ(connector_connect_if_needed(context(cc), 1, &db), 1);
    g_on_drop_pins = nullptr;
    EXPECT_EQ(db.dobreak, 0);
    EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_CONNECTED);
    EXPECT_TRUE(peer.wait_received(1));
    EXPECT_TRUE(has_login(peer.received()));
    QE *current = take_current(cc);
    EXPECT_EQ(current, qe) << "the late entry is the one connected for";
    if (current)
        qe_free(current);
    for (QE *left : zorvtest::take_queued(c))
        qe_free(left);
}

// TCPSOURCEPORT is the base of the source ports: instance n connects from
// base + n.
TEST_F(ConnectTest, SourcePortPerInstance)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, (sockaddr *)&a, &len);
    int port = ntohs(a.sin_port);
    // a base whose third port was free a moment ago
    int base = zorvtest::free_tcp_port() - 2;
    connector_t *c = make("src", "127.0.0.1:" + std::to_string(port), [&](connector_t *x, connconf_t *) {
        connector_option_addint(x, QAP_OPTION_TCPSOURCEPORT, base);
    });
    connectorchild_t *cc = child(c, 2);
    ASSERT_EQ(connector_connecturl(context(cc), nullptr), 0);
    int fd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    sockaddr_in peer{};
    len = sizeof peer;
    getpeername(fd, (sockaddr *)&peer, &len);
    EXPECT_EQ(ntohs(peer.sin_port), base + 2);
    close(fd);
    close(lfd);
}

// Of two alternatives the first refuses: its failure is logged with the
// errno and the second is connected.
TEST_F(ConnectTest, SecondAlternativeWhenTheFirstRefuses)
{
    ScriptPeer peer;
    int dead = zorvtest::free_tcp_port();
    std::string first = "127.0.0.1:" + std::to_string(dead);
    connector_t *c = make("alt", "|" + first + "|" + peer_address(peer));
    connectorchild_t *cc = child(c);
    ASSERT_EQ(connector_connecturl(context(cc), nullptr), 0);
    EXPECT_TRUE(peer.wait_received(1));
    EXPECT_TRUE(has_login(peer.received()));
    EXPECT_TRUE(in_file("pdu.alt", "Connection to " + first + " failed with errno 111"));
    EXPECT_TRUE(in_file("connector.alt", "CONNECT"));
    mutex_lock(cc->userlock);
    EXPECT_STREQ(cc->remoteport, std::to_string(peer.port()).c_str());
    mutex_unlock(cc->userlock);
}

// The only address refuses: the entry that caused the connect goes back to
// the queue, and as no session was up none is logged as disconnected.
TEST_F(ConnectTest, RefusedConnectLogsNoDisconnect)
{
    int dead = zorvtest::free_tcp_port();
    connector_t *c = make("refused", "127.0.0.1:" + std::to_string(dead));
    connectorchild_t *cc = child(c);
    ASSERT_EQ(connector_add_to_user(c, entry(5), 0), 0);
    connector_dobreak_t db{};
    EXPECT_EQ(connector_connect_if_needed(context(cc), 1, &db), 1);
    EXPECT_TRUE(in_file("pdu.refused", "failed with errno 111"));
    EXPECT_FALSE(in_file("pdu.refused", "Disconnected"));
    EXPECT_EQ(take_current(cc), nullptr);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 1);
}

// WAITFOR: the login goes out only after the greeting was seen; a peer
// that greets otherwise and hangs up fails the connect before any login.
TEST_F(ConnectTest, WaitForGreeting)
{
    struct Case {
        const char *name;
        const char *script; // what socat's peer program does
        int rc;
        bool login;
    };
    const Case cases[] = {
        {"greets", "printf '220 ready\\r\\n'; cat >> %s", 0, true},
        {"refuses", "printf '500 go away\\r\\n'; cat >> %s & sleep 0.2; kill $!", -1, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::string capture = dir_.file(std::string(k.name) + ".in");
        char script[512];
        snprintf(script, sizeof script, k.script, capture.c_str());
        std::string program = dir_.file(std::string(k.name) + ".sh");
        ASSERT_TRUE(zorvtest::write_file(program, script));
        int port = zorvtest::free_tcp_port();
        zorvtest::ChildProcess socat;
        ASSERT_TRUE(socat.start({"socat", "TCP-LISTEN:" + std::to_string(port) +
                                              ",bind=127.0.0.1,reuseaddr,fork",
                                 "EXEC:/bin/sh " + program},
                                dir_.file(std::string(k.name) + ".out")));
        ASSERT_TRUE(eventually([&] { return listening(port); }));
        connector_t *c = make(k.name, "127.0.0.1:" + std::to_string(port),
                              [](connector_t *, connconf_t *d) { d->waitfor = xstrdup("220 ready"); });
        connectorchild_t *cc = child(c);
        EXPECT_EQ(connector_connecturl(context(cc), nullptr), k.rc);
        if (k.login) {
            EXPECT_TRUE(eventually([&] {
                return zorvtest::read_file(capture).find("LOGIN") != std::string::npos;
            }));
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(zorvtest::read_file(capture).find("LOGIN"), std::string::npos);
            EXPECT_EQ(cc->lastcommand, (int)CONNECTOR_EVENT_CONNECT);
            EXPECT_NE(cc->lasterror, 0);
            EXPECT_TRUE(in_file("debug", "waitfor failed, `220 ready'"));
        }
    }
}

// A server whose certificate the client cannot trust: status 13, nothing
// of the login reaches the server.
TEST_F(ConnectTest, UntrustedServerCertificate)
{
    int status = -1;
    zorvtest::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                          "-keyout " + dir_.file("k.pem") + " -out " + dir_.file("c.pem") + " 2>&1",
                          &status);
    ASSERT_EQ(status, 0);
    int port = zorvtest::free_tcp_port();
    zorvtest::ChildProcess server;
    ASSERT_TRUE(server.start({"openssl", "s_server", "-accept", std::to_string(port), "-cert",
                              dir_.file("c.pem"), "-key", dir_.file("k.pem"), "-quiet"},
                             dir_.file("s_server.out")));
    ASSERT_TRUE(eventually([&] { return listening(port); }));
    sslinfo_t *client_tls = ssl_init(nullptr, nullptr, nullptr, 0);
    ASSERT_NE(client_tls, nullptr);
    connector_t *c = make("tls", "localhost:" + std::to_string(port),
                          [&](connector_t *, connconf_t *d) { d->sslinfo = client_tls; });
    connectorchild_t *cc = child(c);
    EXPECT_EQ(connector_connecturl(context(cc), nullptr), -1);
    EXPECT_EQ(cc->lastcommand, (int)CONNECTOR_EVENT_CONNECT);
    EXPECT_EQ(cc->lasterror, 13);
    EXPECT_TRUE(in_file("pdu.tls", "failed with QAP error 13"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.output().find("LOGIN"), std::string::npos) << server.output();
    EXPECT_NE(cc_getstate(cc), ZORVTHREADSTATE_CONNECTED);
}

// A login the protocol refuses is reported as event LOGIN with its result.
TEST_F(ConnectTest, RefusedLogin)
{
    ScriptPeer peer;
    connector_t *c = make("login", peer_address(peer));
    c->func_login = refuse_login;
    connectorchild_t *cc = child(c);
    EXPECT_EQ(connector_connecturl(context(cc), nullptr), -1);
    EXPECT_EQ(cc->lastcommand, (int)CONNECTOR_EVENT_LOGIN);
    EXPECT_EQ(cc->lasterror, 7);
    EXPECT_TRUE(in_file("connector.login", "LOGIN"));
}

// The centre's answer to our login, read as the reader reads it: accepted,
// the session is bound as a transceiver and may send; refused, it is not
// bound.
TEST_F(ConnectTest, AnsweredLoginBindsTheSession)
{
    struct Case {
        const char *name;
        int code;
        bool bound;
    };
    const Case cases[] = {{"accepted", 0, true}, {"refused", 1, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ScriptPeer peer;
        peer.script(Verb::LOGIN, {ScriptPeer::answer(k.code)});
        connector_t *c = make(k.name, peer_address(peer),
                              [](connector_t *, connconf_t *d) { d->persistent_instances = 1; });
        connector_setflags(c, 0, CONN_F_STATIC);
        connectorchild_t *cc = child(c);
        connectorthread_t *ct = context(cc);
        connector_dobreak_t db{};
        ASSERT_EQ(connector_connect_if_needed(ct, 1, &db), 1);
        ASSERT_EQ(cc_getstate(cc), ZORVTHREADSTATE_CONNECTED);
        ASSERT_TRUE(peer.wait_received(1));
        deadline_t d;
        deadline_init(5, &d);
        EXPECT_EQ(c->func_readoperation(ct, &d), 0);
        EXPECT_EQ(cc_getstate(cc) == ZORVTHREADSTATE_BOUND, k.bound);
        if (k.bound) {
            EXPECT_EQ(cc_getbindtype(cc), BINDTYPE_TRX);
        }
    }
}

// Basic authentication is chosen by XAUTH empty or "basic" in any case.
TEST_F(ConnectTest, XauthChoosesBasic)
{
    struct Case {
        const char *name;
        const char *xauth; // NULL: not set
        int want;
    };
    const Case cases[] = {
        {"unset", nullptr, 0}, {"empty", "", 1}, {"lower", "basic", 1},
        {"mixed", "BaSiC", 1}, {"other", "digest", 0}, {"longer", "basic2", 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        connector_t *c = make(std::string("x") + k.name, "", [&](connector_t *, connconf_t *d) {
            d->xauth = k.xauth ? xstrdup(k.xauth) : nullptr;
        });
        EXPECT_EQ(connector_uses_xauth(c), k.want);
    }
}

class MailDomainTest : public ConnectTest {
protected:
    void SetUp() override
    {
        ConnectTest::SetUp();
        dns_init(nullptr);
        qe_hooks_t h;
        qe_get_hooks(&h);
        h.domain_release = dns_releasedomain;
        qe_set_hooks(&h);
    }
    void TearDown() override
    {
        ConnectTest::TearDown();
        dns_set_nameserver(nullptr, 0);
        dns_destroy();
    }
    // a connector that delivers by the mail domain of each entry's address
    connector_t *mail(const std::string &name)
    {
        connector_t *c = make(name, "localhost:25");
        connector_setflags(c, 0, CONN_F_MX);
        return c;
    }
};

// Every mail exchanger of the domain (from dnsmasq) refuses: each is
// logged, the domain is dead and the attempt fails with status 1.
TEST_F(MailDomainTest, EveryExchangerDead)
{
    int dns_port = zorvtest::free_tcp_port();
    std::string conf = dir_.file("dnsmasq.conf");
    ASSERT_TRUE(zorvtest::write_file(conf, "port=" + std::to_string(dns_port) +
                                               "\nlisten-address=127.0.0.1\nbind-interfaces\n"
                                               "no-resolv\nno-hosts\nuser=root\n"
                                               "mx-host=mx.test,mx1.mx.test,10\n"
                                               "mx-host=mx.test,mx2.mx.test,20\n"
                                               "address=/mx1.mx.test/127.0.0.1\n"
                                               "address=/mx2.mx.test/127.0.0.2\n"));
    zorvtest::ChildProcess dnsmasq;
    ASSERT_TRUE(dnsmasq.start({"dnsmasq", "--keep-in-foreground", "--conf-file=" + conf,
                               "--pid-file=" + dir_.file("dnsmasq.pid"), "--log-facility=-"},
                              dir_.file("dnsmasq.out")));
    ASSERT_TRUE(dnsmasq.wait_for_output("started", 20000)) << dnsmasq.output();
    ASSERT_EQ(dns_set_nameserver("127.0.0.1", dns_port), 0);

    int dead = zorvtest::free_tcp_port();
    connector_t *c = mail("mx");
    connectorchild_t *cc = child(c);
    QE *qe = entry(9, "mx.test:" + std::to_string(dead));
    ASSERT_EQ(connector_add_to_user(c, qe, 0), 0);
    connector_dobreak_t db{};
    EXPECT_EQ(connector_connect_if_needed(context(cc), 1, &db), 1);
    EXPECT_TRUE(in_file("connector.mx", "CONNECT ERR (info=\"1 mx.test\")"));
    EXPECT_TRUE(in_file("debug", "(mx,0) Domain mx.test is dead, disabling for"));
    EXPECT_TRUE(in_file("pdu.mx", "Connection to mx1.mx.test:" + std::to_string(dead)));
    EXPECT_TRUE(in_file("pdu.mx", "Connection to mx2.mx.test:" + std::to_string(dead)));
    EXPECT_EQ(cc->domaininfo, nullptr) << "the domain is given back";
    // the entry goes back to the queue for a later attempt
    EXPECT_EQ(take_current(cc), nullptr);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 1);
    // no session was up: nothing was disconnected
    EXPECT_FALSE(in_file("pdu.mx", "Disconnected"));
}

// An entry for which no mail domain can be used goes to the retry rules
// with 501 "Domain Missing": retried with its tries raised, never lost.
TEST_F(MailDomainTest, EntryWithoutDomainIsRetried)
{
    connector_t *c = mail("nodomain");
    connectorchild_t *cc = child(c);
    QE *qe = entry(3);
    mutex_lock(cc->queuelock);
    cc->qe = qe;
    mutex_unlock(cc->queuelock);
    EXPECT_EQ(connector_usedomain(context(cc), nullptr), -1);
    EXPECT_EQ(take_current(cc), nullptr);
    EXPECT_EQ(qe->tries, 1);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 1);
}

// An entry for another mail domain than the open session's: the session
// is logged out and closed, the entry stays the current entry without an
// attempt counted, and the next connect step connects to its domain.
TEST_F(MailDomainTest, SwitchToAnotherDomain)
{
    ScriptPeer first, second;
    connector_t *c = mail("switch");
    connectorchild_t *cc = child(c);
    // mail domains given as numeric addresses need no resolver
    QE *a = entry(1, peer_address(first));
    ASSERT_EQ(connector_add_to_user(c, a, 0), 0);
    connector_dobreak_t db{};
    ASSERT_EQ(connector_connect_if_needed(context(cc), 1, &db), 1);
    ASSERT_TRUE(first.wait_received(1));
    ASSERT_EQ(take_current(cc), a) << "sent on the first session";
    qe_free(a);
    cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    struct domaininfo_t *open = cc->domaininfo;
    ASSERT_NE(open, nullptr);

    QE *b = entry(2, peer_address(second));
    ASSERT_EQ(connector_add_to_user(c, b, 0), 0);
    connectorthread_t *ct = context(cc);
    struct domaininfo_t *d = nullptr;
    ASSERT_EQ(ct_getqeorwait(ct, 0, &d), b);
    ASSERT_NE(d, nullptr) << "a new session is needed for its domain";
    mutex_lock(cc->queuelock);
    cc->qe = b;
    mutex_unlock(cc->queuelock);
    EXPECT_EQ(connector_usedomain(ct, d), -1) << "not sent on the session being closed";
    EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_IDLE);
    EXPECT_EQ(cc->domaininfo, d);
    EXPECT_TRUE(first.wait_received(2));
    EXPECT_EQ(first.received().back().verb, Verb::LOGOUT);

    EXPECT_EQ(connector_connect_if_needed(context(cc), 1, &db), 1);
    EXPECT_TRUE(second.wait_received(1));
    EXPECT_TRUE(has_login(second.received()));
    EXPECT_EQ(take_current(cc), b) << "the entry goes on the session to its domain";
    EXPECT_EQ(b->tries, 0) << "the switch counts no attempt";
    qe_free(b);
}

} // namespace
