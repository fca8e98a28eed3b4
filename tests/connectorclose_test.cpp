// Closing sessions: the close decision and idle time-outs, the logout and
// close of an OUTGOING session over a loopback connection, an unconfirmed
// connection counted as failed, REFRESH_SLEEP, the operator's forced close
// and its persistence, and the walkers of the closing of all connectors.
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>

#include "accesstype.h"
#include "connector.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserver.h"
#include "connectorstate.h"
#include "connectorthread.h"
#include "currentconf.h"
#include "io.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "mutex.h"
#include "neighbours.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "storage.h"
#include "testutil.h"
#include "vbuf.h"

using zorvtest::neighbours;

namespace {

// A loopback connection: our end installed on an instance, the peer's end
// kept here.
class Loopback {
public:
    Loopback()
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, (sockaddr *)&a, sizeof a);
        listen(lfd_, 1);
        socklen_t len = sizeof a;
        getsockname(lfd_, (sockaddr *)&a, &len);
        ours_ = socket(AF_INET, SOCK_STREAM, 0);
        connect(ours_, (sockaddr *)&a, sizeof a);
        peer_ = accept(lfd_, nullptr, nullptr);
    }
    ~Loopback()
    {
        close(peer_);
        close(lfd_);
    }
    int ours() const { return ours_; }
    // what the peer receives within a second; "<eof>" when our end closed
    std::string receive()
    {
        std::string out;
        for (;;) {
            struct pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                return out + "<nothing more>";
            char buf[256];
            ssize_t n = read(peer_, buf, sizeof buf);
            if (n <= 0)
                return out + "<eof>";
            out.append(buf, (size_t)n);
        }
    }

private:
    int lfd_ = -1, ours_ = -1, peer_ = -1;
};

int logout_written(connectorthread_t *ct)
{
    return fd_write(ct->cc->FD, "LOGOUT\n", -1);
}

class CloseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        neighbours().reset();
        zorvtest::set_spooldir(spool_.path());
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        xloglevel = cc_loglevel = XLOG_DEBUG2;
        connector_init();
        connectorretry_install_hooks(nullptr);
    }

    void TearDown() override
    {
        connectorstate_shutdown();
        connectorqueue_set_hooks(nullptr);
        release();
        zorvtest::set_spooldir("");
        log_.reset();
    }

    // ends the instances made here (no thread runs them) and the connectors
    static void release()
    {
        pbuf_t *all = connector_get_all();
        for (int i = 0; i < pbuf_size(all); i++) {
            pbuf_t *kids = connector_get_children((connector_t *)pbuf_getat(all, i));
            for (int j = 0; j < pbuf_size(kids); j++)
                connector_child_ended((connectorchild_t *)pbuf_getat(kids, j));
            pbuf_free(kids);
        }
        pbuf_free(all);
        zorvtest::release_connectors();
    }

    template <class F>
    static connector_t *make(const char *name, int type, F fill)
    {
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = PROTOCOL_SMPP;
        connconf_t *d = connector_conf_begin(c);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 2;
        d->retrytime = 30;
        d->maxfailedconnects = 3;
        d->maxfailedsleep = 60;
        fill(d);
        connector_conf_publish(c);
        connector_add(c);
        connector_pins_drop();
        return c;
    }
    static connector_t *make(const char *name, int type = CONNECTOR_TYPE_OUTGOING)
    {
        return make(name, type, [](connconf_t *) {});
    }

    bool logged(const std::string &text) const
    {
        logserver_flush();
        for (const auto &l : log_->lines("debug"))
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    zorvtest::TempDir dir_, spool_;
    std::unique_ptr<zorvtest::LogService> log_;
};

// The close decision of an up session: requests and time-outs close it,
// pending work and a reconfiguration hold keep it. An idle close names its
// reason in the general log, once a connection however often the session's
// loop asks (the connector log's DISCONNECT says only that it ended).
TEST_F(CloseTest, CloseDecisionAndIdleTimeouts)
{
    connector_t *c = make("idle", CONNECTOR_TYPE_OUTGOING, [](connconf_t *d) { d->idletimeout = 60; });
    connector_t *nolimit = make("nolimit", CONNECTOR_TYPE_OUTGOING, [](connconf_t *d) { d->idletimeout = 0; });
    struct Case {
        const char *what;
        connector_t *c;
        thread_state_t state;
        int idle;
        int user_timeout; // 0: no user logged in
        int cc_flags;
        bool reply_pending;
        int want;
        const char *said; // the general log's line of the close; nullptr: none
    };
    const char *idle60 =
        "INFO     connector_timedout: (idle,0) closing the session: idle 60 s (IDLETIMEOUT)";
    const char *bobs30 = "INFO     connector_timedout: (nolimit,0) closing the session: idle 30 s "
                         "(the idle time-out of account `bob')";
    const Case cases[] = {
        {"idle past IDLETIMEOUT", c, ZORVTHREADSTATE_BOUND, 61, 0, 0, false, 1, idle60},
        {"idle exactly IDLETIMEOUT", c, ZORVTHREADSTATE_CONNECTED, 60, 0, 0, false, 1, idle60},
        {"recently active", c, ZORVTHREADSTATE_BOUND, 10, 0, 0, false, 0, nullptr},
        {"reply still to write", c, ZORVTHREADSTATE_BOUND, 61, 0, 0, true, 0, nullptr},
        {"held for a reconfiguration", c, ZORVTHREADSTATE_BOUND, 61, 0, CC_F_PARKED, false, 0,
         nullptr},
        {"worker paused", c, ZORVTHREADSTATE_BOUND, 61, 0, CC_F_PAUSED_WORKER, false, 0, nullptr},
        {"session not up", c, ZORVTHREADSTATE_IDLE, 61, 0, 0, false, 0, nullptr},
        {"no IDLETIMEOUT", nolimit, ZORVTHREADSTATE_BOUND, 1000, 0, 0, false, 0, nullptr},
        {"user's own time-out", nolimit, ZORVTHREADSTATE_BOUND, 31, 30, 0, false, 1, bobs30},
        {"user not timed out yet", nolimit, ZORVTHREADSTATE_BOUND, 29, 30, 0, false, 0, nullptr},
        {"bounce", nolimit, ZORVTHREADSTATE_BOUND, 0, 0, CC_F_BOUNCE, false, 1, nullptr},
        {"abort", nolimit, ZORVTHREADSTATE_BOUND, 0, 0, CC_F_ABORT, false, 1, nullptr},
    };
    auto closes_said = [&](const char *text) {
        logserver_flush();
        int n = 0;
        for (const auto &l : log_->lines("general"))
            n += l.find(text ? text : "closing the session") != std::string::npos ? 1 : 0;
        return n;
    };
    connectorchild_t *ccs[2] = {connector_createchild(c), connector_createchild(nolimit)};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        connectorchild_t *cc = ccs[k.c == c ? 0 : 1];
        accessuser_t au{};
        au.user = (char *)"bob";
        au.idletimeout = k.user_timeout;
        au.lock = mutex_create_spinlock2("test");
        mutex_lock(cc->userlock);
        cc->au = k.user_timeout ? &au : nullptr;
        mutex_unlock(cc->userlock);
        oppending_t *reply = nullptr;
        if (k.reply_pending) {
            reply = oppending_create();
            pbuf_append(cc->pending_replies, reply);
        }
        connectorthread_t *ct = connectorthread_create(cc, 2);
        ct_update(ct);
        ct->state = k.state;
        ct->cc_flags = k.cc_flags;
        cc->lastop = ct->now.tv_sec - k.idle;
        // each case is a connection of its own, and its loop asks twice
        cc->session_said = 0;
        const int before = closes_said(k.said);
        EXPECT_EQ(connector_should_disconnect(ct), k.want);
        EXPECT_EQ(connector_should_disconnect(ct), k.want);
        EXPECT_EQ(closes_said(k.said) - before, k.said ? 1 : 0);
        connectorthread_free(ct);
        if (reply)
            oppending_free(pbuf_extractfirst(cc->pending_replies));
        mutex_lock(cc->userlock);
        cc->au = nullptr;
        mutex_unlock(cc->userlock);
        mutex_destroy(au.lock);
    }
    EXPECT_TRUE(logged("(nolimit,0) user `bob' timed out"));
    EXPECT_TRUE(logged("(idle,0) timed out with idletimeout 60, has been 61 seconds"));
}

// A bound OUTGOING session is logged out first and closed once it is no
// longer bound; closing a connection no read ever confirmed counts as a
// failed connection, unless the framework aborted it or a read confirmed
// it.
TEST_F(CloseTest, LogoutThenCloseAndUnconfirmedConnectionsCountAsFailed)
{
    struct Case {
        const char *what;
        int flags;        // set before the close
        bool read_ok;     // a successful read before the close
        bool bound;       // bound: logged out first
        int failed;       // failed connections counted
    };
    const Case cases[] = {
        {"never confirmed", CC_F_UNCONFIRMED, false, true, 1},
        {"confirmed by a read", CC_F_UNCONFIRMED, true, true, 0},
        {"aborted by the framework", CC_F_UNCONFIRMED | CC_F_ABORT, false, false, 0},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string name = "out" + std::to_string(n++);
        connector_t *c = make(name.c_str());
        c->func_logout = logout_written;
        connectorchild_t *cc = connector_createchild(c);
        Loopback link;
        fd_fb_create(cc->FD, link.ours());
        cc_register_instance(cc);
        cc_setstate(cc, k.bound ? ZORVTHREADSTATE_BOUND : ZORVTHREADSTATE_CONNECTED);
        cc_setflags(cc, k.flags | CC_F_BOUNCE);
        if (k.read_ok)
            connector_readok(cc);
        connectorthread_t *ct = connectorthread_create(cc, 2);
        ct_update(ct);
        connector_dobreak_t db{1};
        if (k.bound) {
            EXPECT_EQ(connector_disconnect_if_needed(ct, &db), 1);
            EXPECT_EQ(db.dobreak, 0);
            EXPECT_EQ(link.receive(), "LOGOUT\n<nothing more>") << "logged out, not closed yet";
            EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_BOUND);
            // the logout answer arrived
            cc_setstate(cc, ZORVTHREADSTATE_CONNECTED);
            ct_update(ct);
        }
        EXPECT_EQ(connector_disconnect_if_needed(ct, &db), 1);
        EXPECT_EQ(link.receive(), "<eof>");
        EXPECT_EQ(cc->failedconnects, k.failed);
        EXPECT_EQ(cc_getstate(cc), k.failed ? ZORVTHREADSTATE_ERROR : ZORVTHREADSTATE_IDLE);
        EXPECT_EQ(cc_getflags(cc) & (CC_F_BOUNCE | CC_F_ABORT), 0);
        bool disconnect_event = false;
        logserver_flush();
        for (const auto &l : log_->lines("connector." + name))
            disconnect_event |= l.find("DISCONNECT OK") != std::string::npos;
        EXPECT_TRUE(disconnect_event);
        connectorthread_free(ct);
    }
}

// With REFRESH_SLEEP a closed session of an INCOMING connector (or of one
// with a fixed source port) holds the connector's instances; a longer hold
// already set stays.
TEST_F(CloseTest, RefreshSleepHoldsTheConnector)
{
    zorvtest::CurrentConfig conf("REFRESH_SLEEP=5\n");
    connector_t *in = make("rsin", CONNECTOR_TYPE_INCOMING);
    connector_t *out = make("rsout");
    connector_t *held = make("rsheld", CONNECTOR_TYPE_INCOMING);
    time_t now = time(nullptr);
    held->holduntil.tv_sec = now + 100;
    for (connector_t *c : {in, out, held})
        connector_disconnect(connector_createchild(c));
    EXPECT_GE(in->holduntil.tv_sec, now + 5);
    EXPECT_LE(in->holduntil.tv_sec, zorvtest::wall_secs() + 5);
    EXPECT_EQ(out->holduntil.tv_sec, 0) << "an OUTGOING connector without a source port";
    EXPECT_EQ(held->holduntil.tv_sec, now + 100);
    EXPECT_TRUE(logged("(rsin,0) delaying new connections 5 seconds, waiting for sockets to close"));
}

TEST_F(CloseTest, ForceCloseModes)
{
    ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
    connector_t *c = make("fc");
    connectorchild_t *alice = connector_createchild(c);
    connectorchild_t *bob = connector_createchild(c);
    for (auto [cc, name] : {std::pair{alice, "alice"}, std::pair{bob, "bob"}}) {
        mutex_lock(cc->userlock);
        cc->username = xstrdup(name);
        mutex_unlock(cc->userlock);
    }
    auto blocked = [&] { return (connector_getflags(c, 1) & CONN_F2_BLOCKED) != 0; };
    auto bounced = [](connectorchild_t *cc) { return (cc_getflags(cc) & CC_F_BOUNCE) != 0; };
    struct Case {
        const char *what;
        connector_t *target;
        int mode, instance;
        const char *user;
        int rc;
        bool alice, bob, blocked;
    };
    const Case cases[] = {
        {"bounce bob's sessions", c, 2, -1, "bob", 0, false, true, false},
        {"bounce every session", c, 2, -1, nullptr, 0, true, true, false},
        {"bounce instance 0", c, 2, 0, nullptr, 0, true, false, false},
        {"bounce an instance that does not exist", c, 2, 7, nullptr, 5, false, false, false},
        {"unknown mode", c, 9, -1, nullptr, 5, false, false, false},
        {"unknown connector", nullptr, 1, -1, nullptr, 5, false, false, false},
        {"block", c, 1, -1, nullptr, 0, false, false, true},
        {"bounce a blocked connector", c, 2, -1, nullptr, 0, true, true, true},
        {"unblock", c, 0, -1, nullptr, 0, false, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        cc_clearflags(alice, CC_F_BOUNCE);
        cc_clearflags(bob, CC_F_BOUNCE);
        EXPECT_EQ(connector_force_close(k.target, k.mode, k.instance, k.user), k.rc);
        EXPECT_EQ(bounced(alice), k.alice);
        EXPECT_EQ(bounced(bob), k.bob);
        EXPECT_EQ(blocked(), k.blocked);
    }
    // the block rerouted the queue (no failover, no connector to route from)
    connector_addqe(c, qe_create());
    mutex_lock(c->reroutelock);
    c->last_reroute = 0; // the first block's reroute is more than 4 s ago
    mutex_unlock(c->reroutelock);
    connector_force_close(c, 1, -1, nullptr);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
    EXPECT_EQ(neighbours().count("orphan_add"), 1);
}

// An operator's block survives a bounce and a restart.
TEST_F(CloseTest, BouncedBlockedConnectorIsStillBlockedAfterARestart)
{
    ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
    connector_t *c = make("persist");
    connector_createchild(c);
    ASSERT_EQ(connector_force_close(c, 1, -1, nullptr), 0);
    ASSERT_EQ(connector_force_close(c, 2, -1, nullptr), 0);
    // restart
    connectorstate_shutdown();
    release();
    connector_init();
    ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
    c = make("persist");
    EXPECT_EQ(connector_getflags(c, 1) & CONN_F2_BLOCKED, 0);
    connectorstate_load(c);
    EXPECT_NE(connector_getflags(c, 1) & CONN_F2_BLOCKED, 0);
}

opsent_t *sent(int flags)
{
    opsent_t *op = opsent_create();
    op->flags = flags;
    op->qepdu = qepdu_create();
    return op;
}

// While all connectors close: login records are dropped, a logout left
// unanswered counts as answered, what still awaits a response is counted,
// and a parked instance is not.
TEST_F(CloseTest, WalkersCountWhatIsStillOutstanding)
{
    connector_t *c = make("walk");
    connectorchild_t *cc = connector_createchild(c);
    connectorchild_t *parked = connector_createchild(c);
    for (int f : {OPSENT_LOGIN, OPSENT_LOGOUT, 0, 0})
        opsent_table_append(cc->opssent, sent(f));
    opsent_table_append(parked->opssent, sent(0));
    cc_setflags(parked, CC_F_PAUSED_WORKER);
    int count = 0;
    cc_count_outstanding(cc, &count);
    cc_count_outstanding(parked, &count);
    EXPECT_EQ(count, 3) << "counted before the logout was released";
    EXPECT_EQ(opsent_table_size(cc->opssent), 2);
    count = 0;
    cc_count_outstanding(cc, &count);
    EXPECT_EQ(count, 2);
    for (connectorchild_t *x : {cc, parked}) {
        pbuf_t *left = pbuf_create(8, 8, opsent_free);
        opsent_table_extract_if(
            x->opssent, [](opsent_t *, void *) { return 1; }, nullptr, left);
        pbuf_free(left);
    }

    cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    connector_closing_t ctx{CONNECTOR_TYPE_OUTGOING, 0, nullptr, 0};
    connectorchild_closeall2(cc, &ctx);
    connectorchild_closeall2(parked, &ctx);
    EXPECT_EQ(ctx.count, 1);
    ctx.initiator = cc;
    ctx.count = 0;
    connectorchild_closeall2(cc, &ctx);
    EXPECT_EQ(ctx.count, 0) << "the initiator is not waited for";

    count = 0;
    cc_setstate(parked, ZORVTHREADSTATE_DEAD);
    cc_countalive(cc, &count);
    cc_countalive(parked, &count);
    EXPECT_EQ(count, 1);
    EXPECT_NE(cc_getflags(cc) & CC_F_TERMINATE, 0) << "asked again to end";
}

} // namespace
