// ctest-labels: tsan
// Instance threads: their start at a (re)configuration, the start lock,
// lowering and raising INSTANCES, a thread that cannot be created, the
// listening sockets of an INCOMING connector across INSTANCES 0, the stop
// rules and the route worker.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "cond.h"
#include "connector.h"
#include "connectorthread.h"
#include "io.h"
#include "list.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "thread.h"
#include "url.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::neighbours;

namespace {

// Instance threads insert names through serve() while the test thread looks them up, so the set
// needs a mutex; the plain counters below get by with atomics.
std::mutex g_lock;
std::set<std::string> g_served; // instance names that entered a session
std::atomic<int> g_serves{0};
std::atomic<int> g_creates{0};
std::atomic<int> g_fail_create_at{0}; // the n-th creation fails (0: none)

// Session hook that instance threads run in place of a real session. The name goes into the set
// before g_serves rises, so a counted session can already be looked up. The timed wait keeps an
// instance that is served again and again from spinning.
int serve(connectorthread_t *ct)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_served.insert(ct->cc->nameno);
    }
    g_serves++;
    zorvcond_lock(ct->cc->cond);
    zorvcond_wait(ct->cc->cond, 20);
    zorvcond_unlock(ct->cc->cond);
    return 0;
}

// Routing hook: writes the call down as text that a test can compare, for example "(router,0)",
// "1", 5 with the quotes included. It ends the life of the entry, so nothing may touch qe after
// the call.
int doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *)
{
    neighbours().call("connector_doroute2", std::string("\"") + cc->nameno + "\", \"" +
                                                qe_id_s(qe) + "\", " + std::to_string(flags));
    qe_free(qe);
    return 0;
}

// Counts creations over the whole test, instance workers and route workers alike, and refuses just
// the one whose number equals g_fail_create_at. The count starts at 1, so 0 never matches, and it
// moves past the chosen number, so a later retry succeeds.
int create_thread(zorvthread_func_t func, void *ptr)
{
    int n = ++g_creates;
    if (n == g_fail_create_at.load())
        return -1;
    return zorvthread_create(func, ptr);
}

// Takes childlock because instances come and go on other threads while the tests poll this count.
int current(connector_t *c)
{
    mutex_lock(c->childlock);
    int n = c->current_instances;
    mutex_unlock(c->childlock);
    return n;
}

int on_deathrow(connector_t *c)
{
    mutex_lock(c->childlock);
    int n = pbuf_size(c->deathrow);
    mutex_unlock(c->childlock);
    return n;
}

bool served(const std::string &name)
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_served.count(name) > 0;
}

// a port nobody listens on right now
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, which makes the kernel pick an unused port; getsockname() then
    // tells which one it was.
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// 0 when a connection to the port is accepted by the system, else errno
int try_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake from the listen backlog, so 0 means that a listening
    // socket exists, not that an instance has called accept(). errno is saved before close() can
    // overwrite it.
    int rc = connect(fd, (sockaddr *)&a, sizeof a) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

// Runs real instance threads with hooked sessions, thread creation and routing. A test makes
// connectors, starts or registers their threads and polls the outcome with eventually(), since
// workers start and end in their own time. TearDown has to see all instances gone before it
// releases what they use.
class ThreadTest : public ::testing::Test {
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
        g_served.clear();
        g_serves = 0;
        g_creates = 0;
        g_fail_create_at = 0;
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        // logged() searches the debug log, so the levels are raised before a connector exists that
        // could write to it.
        xloglevel = cc_loglevel = XLOG_DEBUG2;
        connector_init();
        connectorthread_hooks_t h{};
        h.sms_serve = serve;
        h.thread_create = create_thread;
        h.doroute2 = doroute2;
        // The hooks are in place before a test starts its first thread; otherwise an early
        // instance could miss serve() and the creation count could start late.
        connectorthread_set_hooks(&h);
    }

    void TearDown() override
    {
        // Children of all connectors are signalled before the first wait, so that they wind down
        // side by side and not one connector after another.
        pbuf_t *all = connector_get_all();
        for (int i = 0; i < pbuf_size(all); i++) {
            connector_t *c = (connector_t *)pbuf_getat(all, i);
            pbuf_t *kids = connector_get_children(c);
            for (int j = 0; j < pbuf_size(kids); j++)
                cc_signalone((connectorchild_t *)pbuf_getat(kids, j), nullptr);
            pbuf_free(kids);
        }
        // Connectors, hooks and log stay in place until each count is 0, because a running
        // instance still uses them.
        for (int i = 0; i < pbuf_size(all); i++)
            EXPECT_TRUE(eventually([&] { return current((connector_t *)pbuf_getat(all, i)) == 0; }));
        pbuf_free(all);
        // route workers leave within their 100 ms wait
        std::this_thread::sleep_for(300ms);
        // The connector code lets go of the lock before it is destroyed, so it is not left with a
        // pointer to a dead mutex.
        connector_set_startlock(nullptr);
        if (startlock_) {
            mutex_destroy(startlock_);
            startlock_ = nullptr;
        }
        connectorthread_set_hooks(nullptr);
        zorvtest::release_connectors();
        log_.reset();
    }

    // Fills in a configuration between begin and publish, for a new connector as well as for one
    // whose instances are running. It starts no threads: raising instances takes a
    // connector_start_threads() afterwards. With an empty address the address and URL fields are
    // left as connector_conf_begin() gave them.
    static void configure(connector_t *c, int instances, const std::string &address = "")
    {
        connconf_t *d = connector_conf_begin(c);
        d->instances = instances;
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        if (!address.empty()) {
            d->address = xstrdup(address.c_str());
            d->full_url = url_create(address.c_str());
        }
        connector_conf_publish(c);
        connector_pins_drop();
    }

    static connector_t *make(const char *name, int type, int instances,
                             const std::string &address = "")
    {
        // Type, protocol and configuration are set before connector_add(), so that whoever finds
        // the connector in the list sees it complete.
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = PROTOCOL_SMPP;
        configure(c, instances, address);
        connector_add(c);
        return c;
    }

    bool logged(const std::string &text) const
    {
        // Lines may still be on their way to the file, so they are flushed before reading. The
        // directory belongs to one test, which lets a negative check cover everything logged since
        // SetUp.
        logserver_flush();
        for (const auto &l : log_->lines("debug"))
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    // Null except in the test that holds back start-up; TearDown destroys it.
    mutex_t *startlock_ = nullptr;
};

TEST_F(ThreadTest, WorkersWaitForTheEndOfStartUp)
{
    startlock_ = mutex_create2("test");
    // Held before the workers are created, so they find it taken. Only EXPECTs stand between here
    // and the unlock: an ASSERT would leave the test with the lock held, and TearDown would then
    // wait for workers that cannot go on.
    mutex_lock(startlock_);
    connector_set_startlock(startlock_);
    connector_t *c = make("early", CONNECTOR_TYPE_OUTGOING, 2);
    connector_start_threads();
    EXPECT_EQ(current(c), 2) << "the instances exist at once";
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(g_serves.load(), 0) << "no worker works before start-up ends";
    mutex_unlock(startlock_);
    EXPECT_TRUE(eventually([] { return served("(early,0)") && served("(early,1)"); }));
    EXPECT_TRUE(logged("connector_start_threads: early Creating threads for 2 children (0 exists)"));
}

TEST_F(ThreadTest, LoweringInstancesEndsTheSurplusAndRaisingStartsThemAgain)
{
    connector_t *c = make("three", CONNECTOR_TYPE_OUTGOING, 3);
    connector_start_threads();
    ASSERT_TRUE(eventually([] {
        return served("(three,0)") && served("(three,1)") && served("(three,2)");
    }));
    configure(c, 1);
    // No start call is needed to go down: the surplus workers notice the new limit and leave by
    // themselves. Slots 1 and 2 go, slot 0 stays, and the two ended children are found on
    // deathrow.
    EXPECT_TRUE(eventually([&] { return current(c) == 1; }));
    EXPECT_EQ(on_deathrow(c), 2);
    EXPECT_NE(connector_getchild(c, 0), nullptr);
    EXPECT_EQ(connector_getchild(c, 1), nullptr);
    EXPECT_EQ(connector_getchild(c, 2), nullptr);
    EXPECT_TRUE(logged("max 1 instances, closing down"));
    {
        // Forgets the first round, so that "(three,1)" below can only come from the newly started
        // instance.
        std::lock_guard<std::mutex> g(g_lock);
        g_served.clear();
    }
    configure(c, 2);
    connector_start_threads();
    EXPECT_EQ(current(c), 2);
    EXPECT_TRUE(eventually([] { return served("(three,1)"); })) << "the free slot is used again";
}

// A thread that cannot be created stops that connector's registration;
// what already runs keeps running and the next connectors still start.
TEST_F(ThreadTest, ThreadCreationFailureStopsOnlyThatConnector)
{
    connector_t *f = make("fails", CONNECTOR_TYPE_OUTGOING, 3);
    connector_t *g = make("goes", CONNECTOR_TYPE_OUTGOING, 1);
    // Each instance here costs one creation: number 1 is (fails,0), number 2 is (fails,1) and is
    // refused, which ends that connector's loop before a third try. Number 3 is then (goes,0).
    // This relies on "fails" being started before "goes".
    g_fail_create_at = 2;
    connector_start_threads();
    EXPECT_EQ(current(f), 1);
    EXPECT_EQ(current(g), 1);
    EXPECT_TRUE(logged("connector_register_outgoing: fails Could not create thread, aborting"));
    EXPECT_TRUE(logged("connector_start_threads: Connector fails could not be registered"));
    EXPECT_TRUE(eventually([] { return served("(fails,0)") && served("(goes,0)"); }));
    // the next refresh fills in what is missing
    connector_start_threads();
    EXPECT_EQ(current(f), 3);
    EXPECT_EQ(connector_register_incoming(f), -1) << "not an INCOMING connector";
}

// A route worker that cannot be created ends its instance too, so that the
// next refresh starts both again rather than leave an instance whose
// received entries nobody routes.
TEST_F(ThreadTest, RouteWorkerCreationFailureEndsTheInstance)
{
    connector_t *c = make("norouter", CONNECTOR_TYPE_OUTGOING, 1);
    connector_setflags(c, 1, CONN_F2_ROUTEWORKER);
    g_fail_create_at = 2; // the instance's worker starts, its route worker not
    EXPECT_EQ(connector_register_outgoing(c), -1);
    EXPECT_TRUE(logged("norouter Couldn't create routing thread, aborting."));
    // The instance's worker was already running when the route worker failed, so it has to end on
    // its own thread and the count is polled.
    EXPECT_TRUE(eventually([&] { return current(c) == 0; }));
    EXPECT_EQ(connector_register_outgoing(c), 0);
    EXPECT_EQ(current(c), 1);
    // Two creations in the first attempt, the second of them refused, and two in the retry: an
    // instance worker and a route worker each time.
    EXPECT_EQ(g_creates.load(), 4);
}

// With INSTANCES 0 the listening sockets close once the last instance has
// gone, so INSTANCES 1 again can listen on the same port.
TEST_F(ThreadTest, PortIsListenedOnAgainAfterInstancesZero)
{
    int port = free_port();
    std::string address = "127.0.0.1:" + std::to_string(port);
    connector_t *c = make("listen", CONNECTOR_TYPE_INCOMING, 1, address);
    connector_start_threads();
    ASSERT_EQ(current(c), 1);
    // Checked without polling: the listening socket must be open by the time
    // connector_start_threads() returns.
    EXPECT_EQ(try_connect(port), 0);

    configure(c, 0, address);
    connector_start_threads();
    ASSERT_TRUE(eventually([&] { return current(c) == 0; }));
    // Polled separately from the count, since the sockets may close a moment after the last
    // instance is gone. On loopback a port without a listener answers with ECONNREFUSED.
    EXPECT_TRUE(eventually([&] { return try_connect(port) == ECONNREFUSED; }))
        << "nobody listens once no instance is left";

    configure(c, 1, address);
    connector_start_threads();
    EXPECT_EQ(current(c), 1);
    EXPECT_FALSE(logged("tcp_make_listener returned"));
    EXPECT_EQ(try_connect(port), 0);
}

TEST_F(ThreadTest, StopRules)
{
    connector_t *out = make("rules", CONNECTOR_TYPE_OUTGOING, 1);
    connector_t *in = make("rulesin", CONNECTOR_TYPE_INCOMING, 1);
    // These children get no threads, so the test can set their state by hand and nothing changes
    // it meanwhile.
    connectorchild_t *o0 = connector_createchild(out);
    connectorchild_t *o1 = connector_createchild(out); // above INSTANCES
    connectorchild_t *i0 = connector_createchild(in);
    struct Case {
        const char *what;
        connectorchild_t *cc;
        int cc_flags, flags2, outstanding, idle_secs, isidle;
        thread_state_t reader;
        int want;
    };
    // A surplus child leaves when its session is idle, or when nothing is outstanding and its last
    // operation is old enough: 6 seconds is, 2 is not. A child within INSTANCES stays on an
    // outgoing connector even after 100 idle seconds, while an incoming one leaves unless a live
    // reader still has something outstanding.
    const Case cases[] = {
        {"terminate", o0, CC_F_TERMINATE, 0, 0, 0, 0, ZORVTHREADSTATE_DEAD, 1},
        {"connector closing", o0, 0, CONN_F2_CLOSING, 0, 0, 0, ZORVTHREADSTATE_DEAD, 1},
        {"surplus, idle 6 s, nothing outstanding", o1, 0, 0, 0, 6, 0, ZORVTHREADSTATE_DEAD, 1},
        {"surplus, busy, not idle", o1, 0, 0, 1, 6, 0, ZORVTHREADSTATE_DEAD, 0},
        {"surplus, recent op, not idle", o1, 0, 0, 0, 2, 0, ZORVTHREADSTATE_DEAD, 0},
        {"surplus, idle session", o1, 0, 0, 1, 0, 1, ZORVTHREADSTATE_DEAD, 1},
        {"outgoing, idle session", o0, 0, 0, 0, 100, 1, ZORVTHREADSTATE_DEAD, 0},
        {"incoming idle, nothing outstanding", i0, 0, 0, 0, 0, 1, ZORVTHREADSTATE_CONNECTED, 1},
        {"incoming idle, reader busy", i0, 0, 0, 1, 0, 1, ZORVTHREADSTATE_CONNECTED, 0},
        {"incoming idle, reader dead", i0, 0, 0, 1, 0, 1, ZORVTHREADSTATE_DEAD, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        connectorthread_t *ct = connectorthread_create(k.cc, 2);
        // Comes before the assignments below, so that it cannot replace the row's values, and
        // lastop is counted back from ct->now: with now at 1000 and 6 idle seconds it becomes 994.
        ct_update(ct);
        ct->cc_flags = k.cc_flags;
        ct->connector_flags[1] = k.flags2;
        ct->opssent = k.outstanding;
        ct->reader_state = k.reader;
        k.cc->lastop = ct->now.tv_sec - k.idle_secs;
        EXPECT_EQ(ct_early_exit(ct, k.isidle), k.want);
        connectorthread_free(ct);
    }
    EXPECT_EQ(connector_early_exit(o0, 1), 0);
    EXPECT_EQ(connector_early_exit(o1, 1), 1);
    // The last row for o1 used 0 idle seconds, so its last operation counts as recent, and being
    // surplus is not enough without an idle session.
    EXPECT_EQ(connector_early_exit(o1, 0), 0);
    cc_setflags(o0, CC_F_TERMINATE);
    EXPECT_EQ(connector_early_exit(o0, 0), 1);
    // TearDown waits for each connector's count to reach 0, and no thread would bring it down for
    // these children.
    for (connectorchild_t *cc : {o0, o1, i0})
        connector_child_ended(cc); // no thread ever ran them
}

// A reader stops when its peer has closed the socket.
TEST_F(ThreadTest, SocketClosedByThePeer)
{
    connector_t *c = make("sock", CONNECTOR_TYPE_OUTGOING, 1);
    connectorchild_t *cc = connector_createchild(c);
    EXPECT_EQ(cc_socket_closed(nullptr), 1);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, (sockaddr *)&a, sizeof a), 0);
    // With a backlog the connect() below completes before accept() is called, so one thread can
    // play both ends.
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, (sockaddr *)&a, &len);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
    int peer = accept(lfd, nullptr, nullptr);
    fd_fb_create(cc->FD, fd);
    EXPECT_EQ(cc_socket_closed(cc), 0);
    ASSERT_EQ(write(peer, "x", 1), 1);
    EXPECT_EQ(cc_socket_closed(cc), 0) << "unread bytes are no close";
    connectorthread_t *ct = connectorthread_create(cc, 1);
    ct_update(ct);
    EXPECT_EQ(ct_is_terminating(ct), 0);
    close(peer);
    vbuf_t byte;
    vbuf_init0(&byte);
    // The unread "x" sits ahead of the end of the stream, so it must be consumed before the peer's
    // close can be seen.
    ASSERT_EQ(fd_read_until(cc->FD, &byte, -1, 1, nullptr), 1);
    vbuf_freeptr(&byte);
    EXPECT_TRUE(eventually([&] { return cc_socket_closed(cc) == 1; }));
    EXPECT_EQ(ct_is_terminating(ct), 1) << "a reader context stops";
    // The same context is turned from reader (1) into writer (2), so the differing answer comes
    // from the role alone, with the socket closed in both cases.
    ct->flags = 2;
    EXPECT_EQ(ct_is_terminating(ct), 0) << "a writer context does not";
    connectorthread_free(ct);
    close(lfd);
    connector_child_ended(cc);
}

TEST_F(ThreadTest, RouteWorkerRoutesTheConnectorsEntries)
{
    connector_t *c = make("router", CONNECTOR_TYPE_OUTGOING, 1);
    // Set before the start, because the route worker is created along with the instance.
    connector_setflags(c, 1, CONN_F2_ROUTEWORKER);
    connector_start_threads();
    ASSERT_NE(c->unrouted, nullptr);
    // The last number in args is the flags value expected by the hook. It follows the message
    // type, 5 or 1; a msgtype of 0 means that the option is left out, and the entry is then routed
    // with 1.
    struct {
        int64_t id;
        int msgtype;
        const char *args;
    } entries[] = {{1, 5, "\"(router,0)\", \"1\", 5"}, {2, 1, "\"(router,0)\", \"2\", 1"},
                   {3, 0, "\"(router,0)\", \"3\", 1"}};
    for (auto &e : entries) {
        QE *qe = qe_create();
        qe->id_private = e.id;
        snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)e.id);
        if (e.msgtype)
            qe_option_addint(qe, QAP_OPTION_MSGTYPE, e.msgtype);
        list_lock(c->unrouted);
        list_insertx(c->unrouted, qe);
        list_unlock(c->unrouted);
        // The entry is inserted under the list lock and the worker is woken after the unlock. From
        // the insertion on the entry may already have been routed and freed, so qe is not used
        // again.
        list_wakeup(c->unrouted);
    }
    // An ASSERT, because the loop below indexes three calls. It compares them by position, so the
    // entries must also be routed in the order they were inserted.
    ASSERT_TRUE(eventually([] { return neighbours().count("connector_doroute2") == 3; }));
    auto calls = neighbours().calls("connector_doroute2");
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(calls[i].args, entries[i].args);
}

} // namespace
