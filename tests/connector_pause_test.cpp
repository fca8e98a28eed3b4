// ctest-labels: tsan
// The reconfiguration pause and the shut-down of connectors, with test
// threads in the roles of instance workers and readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "avl-pellan.h"
#include "connector.h"
#include "connectorout.h"
#include "errorfilter.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "proxytype.h"
#include "qap.h"
#include "testutil.h"
#include "util.h"

namespace {

using namespace std::chrono_literals;

// stands for a reader thread the instance records (never used as one)
int reader_marker;

// A test thread in an instance's role: it passes its safe point every
// 2 ms (unless it never pauses) and ends when asked to terminate; a session
// it holds ends on an abort.
class Role {
public:
    // A reader role records its marker address and leaves state IDLE before any thread runs, so
    // that connector_lockall counts it as a live reader. With pauses false no thread is started at
    // all: nobody calls connector_checkrefresh for the instance, which is how a test gets a worker
    // that stays out of the pause.
    Role(connectorchild_t *cc, bool reader, bool pauses) : cc_(cc), reader_(reader)
    {
        if (reader) {
            mutex_lock(cc->readerlock);
            cc->readerthread = reinterpret_cast<zorvthread_t *>(&reader_marker);
            mutex_unlock(cc->readerlock);
            cc_setreaderstate(cc, ZORVTHREADSTATE_IDLE);
        }
        if (pauses)
            thread_ = std::thread([this] { run(); });
    }
    ~Role() { stop(); }
    Role(const Role &) = delete;
    Role &operator=(const Role &) = delete;

    // Runs from the destructor and may be called earlier as well, since the joinable test makes a
    // second call harmless. A thread parked inside connector_checkrefresh does not look at stop_
    // until it is released, so a test must call connector_unlockall before it stops or clears its
    // roles, or the join waits for good.
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int resumed() const { return resumed_.load(); }
    bool ended() const { return ended_.load(); }
    // Polls up to 2500 times at 2 ms, about five seconds, and then reads the counter once more for
    // the result. The count is cumulative over the role's life, so a test that refreshes twice
    // waits for 1 and then for 2.
    bool wait_resumed(int n)
    {
        for (int i = 0; i < 2500 && resumed() < n; i++)
            std::this_thread::sleep_for(2ms);
        return resumed() >= n;
    }

private:
    void run()
    {
        while (!stop_) {
            // A nonzero return means that the thread really sat out a pause, so resumed_ counts
            // finished pauses and not loop passes. While the thread is parked the counter stands
            // still, which the tests use as proof that nobody ran during a refresh.
            if (connector_checkrefresh(cc_, reader_ ? 1 : 0))
                resumed_++;
            int flags = cc_getflags(cc_);
            if (flags & CC_F_TERMINATE) {
                // A reader ends in two steps, state DEAD first and then its record removed under
                // readerlock; a worker has just its state to change. ended_ is stored last, so a
                // true ended() means that the instance had already been marked as finished.
                if (reader_) {
                    cc_setreaderstate(cc_, ZORVTHREADSTATE_DEAD);
                    mutex_lock(cc_->readerlock);
                    cc_->readerthread = nullptr;
                    mutex_unlock(cc_->readerlock);
                } else {
                    cc_setstate(cc_, ZORVTHREADSTATE_DEAD);
                }
                ended_ = true;
                return;
            }
            // Plays the end of a session: a bound worker that sees the abort bit goes back to IDLE
            // but keeps running. The gentle-closing test needs this to see its bound instances
            // drain. Readers skip it because the session state belongs to the worker.
            if (!reader_ && (flags & CC_F_ABORT) && cc_getstate(cc_) == ZORVTHREADSTATE_BOUND)
                cc_setstate(cc_, ZORVTHREADSTATE_IDLE);
            std::this_thread::sleep_for(2ms);
        }
    }

    connectorchild_t *cc_;
    bool reader_;
    // These three are shared between the test thread and the role's own thread without a lock,
    // hence atomic. stop_ goes from the test to the role, the other two come back.
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<int> resumed_{0};
    std::thread thread_;
};

class PauseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        // Both levels are opened up to DEBUG2 because the tests read the pause protocol from its
        // log lines, some of which are written at that level, such as the one about remaining
        // incoming connectors.
        xloglevel = cc_loglevel = XLOG_DEBUG2;
        connector_init();
    }

    void TearDown() override
    {
        // The roles go first: their threads work on instance pointers that must not outlive the
        // connectors released below. The number of pause rounds is set back because tests lower it
        // to 2 or 4 and the setting is not part of the fixture. The log service goes last, so that
        // the release can still write to it.
        roles_.clear();
        connector_set_pause_rounds(45);
        zorvtest::release_connectors();
        log_.reset();
    }

    // Publishes the configuration before the instances are made, so they start out with an error
    // limit of 5 in 60 seconds; the retry test asserts that their filters exist. With proxies set,
    // the block carries a proxy list of one entry, which is what the shut-down test tells its
    // connectors apart by.
    connector_t *make(const char *name, int type, int instances = 1, bool proxies = false)
    {
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = PROTOCOL_SMPP;
        connconf_t *d = connector_conf_begin(c);
        d->opsentexpires = 60;
        d->error_limit_interval = 60;
        d->error_limit_maxcount = 5;
        if (proxies) {
            proxyconfig_t *pc = (proxyconfig_t *)zorv_calloc(1, sizeof *pc);
            pc->lock = mutex_create2("test");
            pc->entries = pbuf_create(2, 2, nullptr);
            proxyentry_t *e = (proxyentry_t *)zorv_calloc(1, sizeof *e);
            e->name = xstrdup("somewhere");
            pbuf_append(pc->entries, e);
            d->proxies = pc;
        }
        connector_conf_publish(c);
        connector_add(c);
        for (int i = 0; i < instances; i++)
            connector_createchild(c);
        return c;
    }

    // The returned pointer is owned by roles_. Growing the vector moves the unique_ptr and not the
    // Role, so earlier pointers stay valid until roles_.clear().
    Role *role(connectorchild_t *cc, bool reader = false, bool pauses = true)
    {
        roles_.push_back(std::make_unique<Role>(cc, reader, pauses));
        return roles_.back().get();
    }

    // the lines of the debug log (every level) holding text (with their level names)
    std::vector<std::string> lines(const std::string &text) const
    {
        // Messages pass through the log server, so they are flushed before the file is read;
        // without this a line just written by another thread could be missed.
        logserver_flush();
        std::vector<std::string> out;
        for (const auto &l : log_->lines("debug"))
            if (l.find(text) != std::string::npos)
                out.push_back(l);
        return out;
    }
    // The level is matched as text right after the "| " separator, so a level name inside the
    // message itself does not count. It is a prefix match: asking for DEBUG would also accept a
    // DEBUG2 line. A null level accepts whatever level the line has.
    bool logged(const std::string &text, const char *level = nullptr) const
    {
        for (const auto &l : lines(text))
            if (!level || l.find(std::string("| ") + level) != std::string::npos)
                return true;
        return false;
    }
    // Gives the index of the first matching line, so that two results can be compared for order,
    // and npos when nothing matches. It does not flush; a caller makes a call to logged() or
    // lines() first, as the shut-down test does.
    size_t position(const std::string &text) const
    {
        auto all = log_->lines("debug");
        for (size_t i = 0; i < all.size(); i++)
            if (all[i].find(text) != std::string::npos)
                return i;
        return std::string::npos;
    }

    // Declared before log_, so it is destroyed after it and the directory still exists while the
    // log service closes its files.
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::vector<std::unique_ptr<Role>> roles_;
};

connectorchild_t *child(connector_t *c, int n)
{
    return connector_getchild(c, n);
}

// ---- parking and release ------------------------------------------------------------------

TEST_F(PauseTest, IdleThreadsParkInRoundZeroAndTheInitiatorRunsOn)
{
    connector_t *o = make("o", CONNECTOR_TYPE_OUTGOING, 2);
    connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 2);
    Role *w0 = role(child(o, 0));
    Role *r0 = role(child(o, 0), true);
    Role *w1 = role(child(o, 1));
    Role *w2 = role(child(in, 0));
    connectorchild_t *initiator = child(in, 1); // runs the refresh: no thread here

    pbuf_t *kids = nullptr;
    EXPECT_EQ(connector_lockall(initiator, &kids), 1);
    // The list holds instances: two connectors with two each, the initiator among them. The 4 in
    // the log line below counts threads instead: workers w0, w1 and w2 plus reader r0. Instance
    // (o,0) has two threads and the initiator is not waited for, so the two numbers agree by
    // chance.
    EXPECT_EQ(pbuf_size(kids), 4);
    EXPECT_TRUE(logged("connector_lockall: waited 0 secs: waiting for 4 connector threads (3 + 1) to pause"));
    EXPECT_FALSE(logged("connector_lockall: waited 1 secs"));
    EXPECT_TRUE(logged("connector_lockall: done, returning `yes'"));
    // parked: nobody passes its safe point while the refresh runs
    std::this_thread::sleep_for(50ms);
    for (Role *r : {w0, r0, w1, w2})
        EXPECT_EQ(r->resumed(), 0);
    // One instance can hold two parked threads, so worker and reader report with separate bits.
    // Both must be set next to CC_F_PARKED before the instance counts as wholly paused.
    EXPECT_EQ(cc_getflags(child(o, 0)) & (CC_F_PARKED | CC_F_PAUSED_WORKER | CC_F_PAUSED_READER),
              CC_F_PARKED | CC_F_PAUSED_WORKER | CC_F_PAUSED_READER);
    EXPECT_EQ(cc_getflags(initiator) & (CC_F_PARKED | CC_F_PAUSE_WORKER), 0)
        << "the initiator is not parked";

    // Releases the threads but leaves the list to its caller, who frees it or, as the back-to-back
    // test does, clears it and passes it in again.
    connector_unlockall(initiator, kids);
    pbuf_free(kids);
    for (Role *r : {w0, r0, w1, w2})
        EXPECT_TRUE(r->wait_resumed(1));
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(cc_getflags(child(o, i)) & 0x7820, 0) << "pause bits cleared";
    // a second refresh parks them again
    kids = nullptr;
    EXPECT_EQ(connector_lockall(initiator, &kids), 1);
    connector_unlockall(initiator, kids);
    pbuf_free(kids);
    for (Role *r : {w0, r0, w1, w2})
        EXPECT_TRUE(r->wait_resumed(2));
}

// A refresh right after another: a thread released by the first that has
// not yet run again is still inside its pause, blocked on the lock the
// second refresh holds, and counts as paused.
TEST_F(PauseTest, BackToBackRefreshesCountThreadsStillInsideTheirPause)
{
    connector_set_pause_rounds(2);
    connector_t *o = make("b2b", CONNECTOR_TYPE_OUTGOING, 2);
    Role *w0 = role(child(o, 0));
    Role *w1 = role(child(o, 1));
    pbuf_t *kids = nullptr;
    ASSERT_EQ(connector_lockall(nullptr, &kids), 1);
    int results = 0;
    for (int i = 0; i < 20; i++) {
        // No sleep between release and the next lock, so the workers may still be inside
        // connector_checkrefresh when they are asked again. With two rounds allowed there is
        // little time to wait for them to come round. Twenty results of 1 add up to 20, so a
        // single refusal shows in the sum.
        connector_unlockall(nullptr, kids);
        pbuf_clear(kids);
        results += connector_lockall(nullptr, &kids);
    }
    connector_unlockall(nullptr, kids);
    pbuf_free(kids);
    EXPECT_EQ(results, 20);
    EXPECT_FALSE(logged("still locked"));
    EXPECT_TRUE(w0->wait_resumed(1));
    EXPECT_TRUE(w1->wait_resumed(1));
}

TEST_F(PauseTest, WhoMustPauseDecidesTheResult)
{
    connector_set_pause_rounds(4); // room for the threads that do pause on a busy machine
    struct Case {
        const char *what;
        int type;         // of the connector whose worker never pauses
        int result;
        const char *line; // with its level
        const char *level;
    } cases[] = {
        {"OUTGOING worker that never pauses", CONNECTOR_TYPE_OUTGOING, 0,
         "connector_lockall: (stuck,0) still locked", "WARNING"},
        {"INCOMING workers only", CONNECTOR_TYPE_INCOMING, 1,
         "connector_lockall: only incoming connectors remain, that's ok", "DEBUG2"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        connector_t *stuck = make("stuck", k.type);
        connector_t *fine = make("fine", CONNECTOR_TYPE_OUTGOING);
        Role *w = role(child(fine, 0));
        // The role has no thread behind it, so this instance stays unparked through the four
        // rounds, while fine's worker parks normally. What differs between the two cases is the
        // type of the stuck connector: OUTGOING makes the result 0, INCOMING leaves it at 1.
        role(child(stuck, 0), false, false);
        pbuf_t *kids = nullptr;
        EXPECT_EQ(connector_lockall(nullptr, &kids), k.result);
        EXPECT_TRUE(logged(k.line, k.level));
        EXPECT_TRUE(logged("connector_lockall: 1 thread and 0 readers still running"));
        EXPECT_TRUE(logged("connector_lockall: waited 3 secs"));
        EXPECT_TRUE(logged(k.type == CONNECTOR_TYPE_INCOMING ? "(stuck,0) still locked" : "still locked",
                           k.type == CONNECTOR_TYPE_INCOMING ? "INFO" : "WARNING"));
        connector_unlockall(nullptr, kids);
        pbuf_free(kids);
        EXPECT_TRUE(w->wait_resumed(1));
        // released all the same: its lock is free and its bits are cleared
        connectorchild_t *cc = child(stuck, 0);
        EXPECT_EQ(cc_getflags(cc) & (CC_F_PARKED | CC_F_PAUSE_WORKER), 0);
        // If connector_unlockall had kept this lock, the call would block here and the test would
        // hang; taking it and giving it back shows that it is free.
        mutex_lock(cc->refreshlock);
        mutex_unlock(cc->refreshlock);
        EXPECT_EQ(connector_checkrefresh(cc, 0), 0) << "no pause left behind";
        // The threads are joined before their connectors are released, and the registry is set up
        // again, because the second case makes connectors with the same names and TearDown expects
        // a working registry.
        roles_.clear();
        connectors_clear();
        connectors_release_all();
        connector_init();
    }
}

TEST_F(PauseTest, ReadersThatAreDeadOrNeverPause)
{
    connector_t *c = make("r", CONNECTOR_TYPE_OUTGOING, 2);
    // instance 0: a reader thread recorded but DEAD is not waited for
    role(child(c, 0));
    mutex_lock(child(c, 0)->readerlock);
    child(c, 0)->readerthread = reinterpret_cast<zorvthread_t *>(&reader_marker);
    mutex_unlock(child(c, 0)->readerlock);
    pbuf_t *kids = nullptr;
    role(child(c, 1));
    // The waited-for count is 2 + 0: two workers, and no reader although instance 0 has one
    // recorded, because that reader's state was not raised from DEAD.
    EXPECT_EQ(connector_lockall(nullptr, &kids), 1);
    EXPECT_TRUE(logged("waited 0 secs: waiting for 2 connector threads (2 + 0) to pause"));
    EXPECT_FALSE(logged("reader has state"));
    connector_unlockall(nullptr, kids);
    pbuf_free(kids);

    // instance 1: a reader that never reaches its safe point does not make
    // the result 0
    connector_set_pause_rounds(4); // room for the threads that do pause on a busy machine
    // Now the reader's state says alive, but no thread stands behind the record, so the wait runs
    // through its rounds. A reader still running is logged at INFO and does not spoil the result,
    // unlike an outgoing worker.
    cc_setreaderstate(child(c, 1), ZORVTHREADSTATE_IDLE);
    mutex_lock(child(c, 1)->readerlock);
    child(c, 1)->readerthread = reinterpret_cast<zorvthread_t *>(&reader_marker);
    mutex_unlock(child(c, 1)->readerlock);
    kids = nullptr;
    EXPECT_EQ(connector_lockall(nullptr, &kids), 1);
    EXPECT_TRUE(logged("connector_lockall: (r,1) reader still locked", "INFO"));
    EXPECT_TRUE(logged("0 threads and 1 reader still running"));
    connector_unlockall(nullptr, kids);
    pbuf_free(kids);
    EXPECT_EQ(cc_getflags(child(c, 1)) & (CC_F_PAUSE_READER | CC_F_PARKED), 0);
    roles_.clear();
    // The recorded address is a plain int and no thread object, so both records are emptied before
    // TearDown releases the instances.
    mutex_lock(child(c, 0)->readerlock);
    child(c, 0)->readerthread = nullptr;
    mutex_unlock(child(c, 0)->readerlock);
    mutex_lock(child(c, 1)->readerlock);
    child(c, 1)->readerthread = nullptr;
    mutex_unlock(child(c, 1)->readerlock);
}

TEST_F(PauseTest, SafePointWithoutRequestChangesNothing)
{
    connector_t *c = make("n", CONNECTOR_TYPE_OUTGOING);
    connectorchild_t *cc = child(c, 0);
    // An unrelated bit gives the flag word a value that a stray clear or set in the safe point
    // would change.
    cc_setflags(cc, CC_F_DELIVER_ONE);
    int before = cc_getflags(cc);
    EXPECT_EQ(connector_checkrefresh(cc, 0), 0);
    EXPECT_EQ(connector_checkrefresh(cc, 1), 0);
    EXPECT_EQ(cc_getflags(cc), before);
    EXPECT_EQ(connector_checkrefresh(nullptr, 0), 0);
}

// Sent operations do not expire for the time their instance was parked.
TEST_F(PauseTest, ParkedTimeDoesNotExpireSentOperations)
{
    connector_t *c = make("e", CONNECTOR_TYPE_OUTGOING);
    connectorchild_t *cc = child(c, 0);
    time_t now = xgetsecs2("test");
    opsent_t *due = (opsent_t *)zorv_calloc(1, sizeof *due);
    opsent_t *later = (opsent_t *)zorv_calloc(1, sizeof *later);
    due->trn = 1;
    // Taking now as 1000, due expires at 1058 and later at 1100. After a pause that ends at 1001,
    // due is expected at 1071 or 1072, while later lies beyond that and keeps 1100. The pause
    // moves an expiry forward and does not shorten one.
    due->expires = now - 2 + 60; // sent 2 s ago with OPSENTEXPIRES 60
    later->trn = 2;
    later->expires = now + 100;
    mutex_lock(cc->opssent_lock);
    opsent_table_append(cc->opssent, due);
    opsent_table_append(cc->opssent, later);
    mutex_unlock(cc->opssent_lock);
    Role *w = role(cc);
    pbuf_t *kids = nullptr;
    ASSERT_EQ(connector_lockall(nullptr, &kids), 1);
    std::this_thread::sleep_for(1200ms);
    // Read before the release, so it is no later than the time the worker sees on waking. The
    // upper bound of 71 leaves room for the second to change in between.
    time_t resumed_at = xgetsecs2("test");
    connector_unlockall(nullptr, kids);
    pbuf_free(kids);
    ASSERT_TRUE(w->wait_resumed(1));
    mutex_lock(cc->opssent_lock);
    time_t due_expires = due->expires, later_expires = later->expires;
    // Takes both entries out of the table while its lock is held, so that the test can free them
    // below without the table still pointing at them.
    opsent_table_extract_if(cc->opssent, [](opsent_t *, void *) { return 1; }, nullptr, nullptr);
    mutex_unlock(cc->opssent_lock);
    EXPECT_GE(due_expires, resumed_at + 70);
    EXPECT_LE(due_expires, resumed_at + 71);
    EXPECT_EQ(later_expires, now + 100);
    EXPECT_TRUE(logged("connector_checkrefresh: (e,0) moving trn 1 to expire at"));
    zorv_free(due);
    zorv_free(later);
}

// A refresh renews retry values and error filters only where no thread
// reads them: a parked instance at once, the others at their next safe
// point.
TEST_F(PauseTest, RetryValuesRenewOnParkedInstancesOrAtTheSafePoint)
{
    connector_t *c = make("t", CONNECTOR_TYPE_OUTGOING, 2);
    connectorchild_t *parked = child(c, 0), *running = child(c, 1);
    error_filter_t *parked_filter = parked->error_limit;
    error_filter_t *running_filter = running->error_limit;
    ASSERT_TRUE(parked_filter && running_filter);
    parked->failedconnects = 2;
    mutex_lock(parked->threadlock);
    // No thread runs in this test. Setting the bits by hand makes instance 0 look parked, while
    // instance 1, left alone, counts as running; that is the whole difference between the two.
    parked->flags |= CC_F_PARKED | CC_F_PAUSED_WORKER;
    mutex_unlock(parked->threadlock);
    connconf_t *d = connector_conf_begin(c);
    d->retrytime = 45;
    d->maxfailedconnects = 7;
    d->error_limit_interval = 30;
    d->error_limit_maxcount = 2;
    connector_conf_publish(c);

    connector_resetretry(c);
    EXPECT_EQ(parked->retrytime, 45);
    EXPECT_EQ(parked->maxfailedconnects, 7);
    EXPECT_EQ(parked->failedconnects, 2) << "the failed-connection count is kept";
    EXPECT_NE(parked->error_limit, parked_filter);
    EXPECT_EQ(parked->retry_reset, 0);
    EXPECT_TRUE(logged("connector_resetretry_cc: (t,0) level 0 command 0 error 0"));
    // the running instance keeps what it reads until its safe point
    EXPECT_EQ(running->retry_reset, 1);
    EXPECT_EQ(running->error_limit, running_filter);
    EXPECT_NE(running->retrytime, 45);
    connectorthread_t *ct = connectorthread_create(running, 0x2);
    // The safe point of the running instance: the renewal that connector_resetretry left pending
    // as retry_reset 1 is carried out by the thread that reads the values, so no lock is needed
    // around them.
    ct_update(ct);
    EXPECT_EQ(running->retry_reset, 0);
    EXPECT_EQ(running->retrytime, 45);
    EXPECT_NE(running->error_limit, running_filter);
    connectorthread_free(ct);

    // a block without ERROR_LIMIT takes the filter away
    d = connector_conf_begin(c);
    // Published as it came from connector_conf_begin. A new block starts from defaults and does
    // not inherit the previous one's values, so the error limit is gone here.
    connector_conf_publish(c);
    connector_resetretry(c);
    EXPECT_EQ(parked->error_limit, nullptr);
    mutex_lock(parked->threadlock);
    parked->flags &= ~(CC_F_PARKED | CC_F_PAUSED_WORKER);
    mutex_unlock(parked->threadlock);
}

// A refresh renews the retry values of every instance, but holds the
// connector (its sending stops for the retry time) only for an instance
// whose failure still stands: one that never failed, or whose session is up
// again after a failed connect, holds nothing.
TEST_F(PauseTest, RetryResetHoldsOnlyForAFailureThatStands)
{
    connector_t *c = make("h", CONNECTOR_TYPE_OUTGOING);
    connectorchild_t *cc = child(c, 0);
    connconf_t *d = connector_conf_begin(c);
    d->retrytime = 30;
    connector_conf_publish(c);
    struct Case {
        const char *name;
        thread_state_t state;
        int error; // of the last connect, 0: none recorded
        bool held;
    };
    const Case cases[] = {
        {"never failed", ZORVTHREADSTATE_IDLE, 0, false},
        {"bound again after a failed connect", ZORVTHREADSTATE_BOUND, 1, false},
        {"closed by the refresh after a failed connect", ZORVTHREADSTATE_IDLE, 1, false},
        {"still failing", ZORVTHREADSTATE_ERROR, 1, true},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        mutex_lock(c->reroutelock);
        // The hold and the retry time are wiped before each case, so that a value found afterwards
        // was put there by this call and not by the row before.
        c->holduntil = {0, 0};
        mutex_unlock(c->reroutelock);
        cc->lastlevel = 0;
        cc->lastcommand = CONNECTOR_EVENT_CONNECT;
        cc->lasterror = t.error;
        cc->retrytime = 0;
        cc_setstate(cc, t.state);
        // Taken before the call, so before + 30 is a lower bound even if the second changes while
        // the reset runs.
        time_t before = time(nullptr);
        connector_resetretry_cc(cc);
        EXPECT_EQ(cc->retrytime, 30) << "the values are renewed all the same";
        mutex_lock(c->reroutelock);
        time_t until = c->holduntil.tv_sec;
        mutex_unlock(c->reroutelock);
        if (t.held)
            EXPECT_GE(until, before + 30);
        else
            EXPECT_EQ(until, 0);
    }
    cc_setstate(cc, ZORVTHREADSTATE_IDLE);
}

// ---- closing and shut-down ------------------------------------------------------------------

TEST_F(PauseTest, ShutdownEndsConnectorsInWavesAndLeavesOutgoingProxiesAlone)
{
    connector_t *ip = make("ip", CONNECTOR_TYPE_INCOMING, 1, true);
    connector_t *o = make("o", CONNECTOR_TYPE_OUTGOING);
    connector_t *op = make("op", CONNECTOR_TYPE_OUTGOING, 1, true);
    connector_t *i = make("i", CONNECTOR_TYPE_INCOMING);
    Role *rip = role(child(ip, 0));
    Role *ro = role(child(o, 0));
    Role *rop = role(child(op, 0));
    Role *ri = role(child(i, 0));
    Role *rir = role(child(i, 0), true);

    // The waves are incoming with proxies (ip), then outgoing (o), then the other incoming (i).
    // The outgoing connector with proxies (op) gets no terminate request, so its role is still
    // running afterwards and ends with the fixture.
    EXPECT_EQ(connector_shutdown(), 1);
    for (Role *r : {rip, ro, ri, rir})
        EXPECT_TRUE(r->ended());
    EXPECT_FALSE(rop->ended());
    EXPECT_EQ(cc_getflags(child(op, 0)) & CC_F_TERMINATE, 0);
    EXPECT_TRUE(logged("connector_shutdownbytype: op wantproxy 0 proxies at 0x"));
    size_t wave1 = position("cc_signalone: (ip,0) Please terminate yourself");
    size_t wave2 = position("cc_signalone: (o,0) Please terminate yourself");
    size_t wave3 = position("cc_signalone: (i,0) Please terminate yourself");
    ASSERT_NE(wave1, std::string::npos);
    ASSERT_NE(wave2, std::string::npos);
    ASSERT_NE(wave3, std::string::npos);
    EXPECT_LT(wave1, wave2);
    EXPECT_LT(wave2, wave3);
    EXPECT_EQ(position("cc_signalone: (op,0)"), std::string::npos);
    EXPECT_TRUE(logged("connector_shutdown: pausing before closing outgoing..."));
    EXPECT_TRUE(logged("connector_shutdown: pausing before closing incoming..."));
}

TEST_F(PauseTest, ShutdownWithOnlyOutgoingConnectorsReturnsTheLastWave)
{
    EXPECT_EQ(connector_shutdown(), 0);
    EXPECT_TRUE(logged("connector_shutdown: No connectors defined."));
    connector_t *o = make("o", CONNECTOR_TYPE_OUTGOING);
    Role *r = role(child(o, 0));
    // The result is that of the last wave, the incoming connectors. There are none here, so it is
    // 0 although the outgoing worker did end; in the test above, with incoming connectors present,
    // it is 1.
    EXPECT_EQ(connector_shutdown(), 0);
    EXPECT_TRUE(r->ended());
    EXPECT_TRUE(logged("connector_shutdown: Shutting down 1 connector"));
}

// The session that asked for the refresh runs it on its own thread and
// answers it afterwards: it is neither asked to close nor waited for.
TEST_F(PauseTest, GentleClosingLeavesTheInitiatorAndDoesNotWaitForIt)
{
    connector_t *o = make("o", CONNECTOR_TYPE_OUTGOING);
    connector_t *in = make("in", CONNECTOR_TYPE_INCOMING, 2);
    // Bound before the roles start, so there are sessions to close. The initiator gets no role and
    // stays BOUND throughout, so a count of 0 in the log shows that it was left out of the count.
    for (connectorchild_t *cc : {child(o, 0), child(in, 0), child(in, 1)})
        cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    role(child(o, 0));
    role(child(in, 0));
    connectorchild_t *initiator = child(in, 1); // its session stays up
    connector_setflags(o, 0, CONN_F_STATIC);

    connector_gentlecloseall(0, initiator);
    EXPECT_TRUE(logged("connector_gentlecloseall: count=0"));
    EXPECT_FALSE(cc_getflags(initiator) & (CC_F_ABORT | CC_F_LINGER)) << "asked to close";
    EXPECT_TRUE(cc_getflags(child(o, 0)) & CC_F_ABORT);
    EXPECT_FALSE(connector_getflags(o, 0) & CONN_F_STATIC);
    EXPECT_EQ(cc_getflags(child(o, 0)) & CC_F_TERMINATE, 0) << "closing without terminating";
    EXPECT_TRUE(cc_bounce(child(o, 0)));
    EXPECT_FALSE(cc_bounce(nullptr));
}

} // namespace
