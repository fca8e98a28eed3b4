// The reader thread of a message-centre session over loopback TCP with the
// scripted peer: idle reads, a peer's logout answered before the session
// ends, the join of a reader blocked in a read, a fatal read handed to the
// worker, a reader cancelled by the join leaving no lock behind, and the
// interruptible read that gives a unit the whole time again once it has
// begun to arrive.
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "connector.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "csm.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "logtest.h"
#include "mutex.h"
#include "neighbours.h"
#include "pbuf.h"
#include "queue.h"
#include "readbatch.h"
#include "sendsession.h"
#include "testutil.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::take_queued;
using zorvtest::SendSession;
using zorvtest::TestOp;
using zorvtest::Verb;

namespace {

bool has_line(const std::vector<std::string> &lines, const std::string &text)
{
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

class ReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        zorvthread_init();
    }
    static void TearDownTestSuite() { zorvthread_shutdown(); }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        xloglevel = cc_loglevel = XLOG_DEBUG2;
        connector_init();
        connectorout_install_hooks();
        connectorretry_install_hooks(nullptr);
        connectorqueue_set_persistfiles(0);
        connector_set_reader_join_rounds(300);
    }
    void TearDown() override
    {
        connectorqueue_set_hooks(nullptr);
        qe_set_hooks(nullptr);
        connector_pins_drop();
        zorvtest::release_connectors();
        log_.reset();
    }

    std::vector<std::string> debug_lines() const { return log_->lines("debug"); }

    // a worker's context of the session, refreshed
    static connectorthread_t *worker(SendSession &x)
    {
        connectorthread_t *w = connectorthread_create(x.cc, 0x2);
        ct_update(w);
        return w;
    }

    static bool reader_is(connectorchild_t *cc, thread_state_t s) { return cc_getreaderstate(cc) == s; }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
};

// A reader that reads nothing for seconds loops again and again without
// marking a failure or leaving the session; closing the session while its
// read is blocked ends the reader well before the join would cancel it.
TEST_F(ReaderTest, IdleReadsLoopQuietlyAndABlockedReadEndsAtTheClose)
{
    SendSession x;
    connectorthread_t *w = worker(x);
    connector_start_reader(w);
    EXPECT_EQ(w->reader_state, ZORVTHREADSTATE_IDLE);
    ASSERT_TRUE(eventually([&] { return reader_is(x.cc, ZORVTHREADSTATE_CONNECTED); }));
    // two more passes at least: each read waited its second in vain
    time_t first = 0;
    ASSERT_TRUE(eventually([&] {
        mutex_lock(x.cc->threadlock);
        time_t at = x.cc->reader_alive_at;
        mutex_unlock(x.cc->threadlock);
        if (first == 0)
            first = at;
        return first > 0 && at >= first + 2;
    }));
    EXPECT_TRUE(reader_is(x.cc, ZORVTHREADSTATE_CONNECTED));
    EXPECT_EQ(cc_getstate(x.cc), ZORVTHREADSTATE_BOUND);
    EXPECT_EQ(cc_getflags(x.cc) & (CC_F_FAILED | CC_F_ABORT), 0);
    // a second start while one runs starts nothing
    ct_update(w);
    connector_start_reader(w);

    // the join may wait 5 s before it cancels: the read slices are 1 s
    connector_set_reader_join_rounds(50);
    cc_closereader(x.cc);
    EXPECT_TRUE(reader_is(x.cc, ZORVTHREADSTATE_DEAD));
    EXPECT_EQ(x.cc->readerthread, nullptr);
    auto lines = debug_lines();
    EXPECT_FALSE(has_line(lines, "Closing reader thread failed"));
    EXPECT_TRUE(has_line(lines, "Please terminate yourself"));
    EXPECT_TRUE(has_line(lines, "terminating, final states"));
    EXPECT_EQ(cc_getflags(x.cc) & CC_F_FAILED, 0);
    connectorthread_free(w);
}

// A logout of the peer keeps the reader alive, in 100 ms steps, until the
// worker has written the answer; then the session goes IDLE with bind
// type RX and the reader ends.
TEST_F(ReaderTest, APeerLogoutWaitsForItsReply)
{
    SendSession x;
    connectorthread_t *w = worker(x);
    connector_start_reader(w);
    ASSERT_TRUE(eventually([&] { return reader_is(x.cc, ZORVTHREADSTATE_CONNECTED); }));
    TestOp logout;
    logout.trn = 77;
    logout.verb = Verb::LOGOUT;
    ASSERT_TRUE(x.peer.send(logout));
    ASSERT_TRUE(eventually([&] { return x.pending_replies() == 1; }));
    // the answer is not written yet: the session stays up a while
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(reader_is(x.cc, ZORVTHREADSTATE_CONNECTED));
    EXPECT_EQ(cc_getstate(x.cc), ZORVTHREADSTATE_BOUND);
    EXPECT_EQ(x.cc->unbindreceived, 1);

    ct_update(w);
    EXPECT_EQ(connector_send_replies(w), 1);
    ASSERT_TRUE(x.peer.wait_received(1));
    TestOp answer = x.peer.received()[0];
    EXPECT_EQ(answer.verb, Verb::RESP);
    EXPECT_EQ(answer.trn, 77);
    ASSERT_TRUE(eventually([&] { return reader_is(x.cc, ZORVTHREADSTATE_DEAD); }));
    EXPECT_EQ(cc_getstate(x.cc), ZORVTHREADSTATE_IDLE);
    EXPECT_EQ(cc_getbindtype(x.cc), BINDTYPE_RX);
    EXPECT_EQ(x.cc->unbindreceived, 0);
    cc_closereader(x.cc);
    connectorthread_free(w);
}

// A read that finds the connection gone aborts it, sets the session IDLE
// and fails the current entry only by marking it: the worker settles it at
// its next pass (the entry goes back to the queue), exactly once.
TEST_F(ReaderTest, AFatalReadIsSettledByTheWorker)
{
    SendSession x;
    QE *qe = x.entry("current");
    mutex_lock(x.cc->queuelock);
    x.cc->qe = qe;
    mutex_unlock(x.cc->queuelock);
    connectorthread_t *w = worker(x);
    connector_start_reader(w);
    ASSERT_TRUE(eventually([&] { return reader_is(x.cc, ZORVTHREADSTATE_CONNECTED); }));
    x.peer.drop();
    ASSERT_TRUE(eventually([&] { return reader_is(x.cc, ZORVTHREADSTATE_DEAD); }));
    EXPECT_EQ(cc_getstate(x.cc), ZORVTHREADSTATE_IDLE);
    EXPECT_NE(cc_getflags(x.cc) & CC_F_ABORT, 0);
    EXPECT_NE(cc_getflags(x.cc) & CC_F_FAILED, 0);
    EXPECT_EQ(x.cc->qe, nullptr);
    EXPECT_EQ(x.cc->failedqe, qe);
    // nothing was settled on the reader
    EXPECT_TRUE(take_queued(x.connector).empty());

    ct_update(w);
    EXPECT_EQ(connector_reader_has_failed(w), 1);
    EXPECT_EQ(cc_getflags(x.cc) & CC_F_FAILED, 0);
    EXPECT_EQ(x.cc->failedqe, nullptr);
    EXPECT_EQ(x.cc->failedstatus, 0);
    std::vector<QE *> back = take_queued(x.connector);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], qe);
    qe_free(back[0]);
    // handled once
    ct_update(w);
    EXPECT_EQ(connector_reader_has_failed(w), 0);
    cc_closereader(x.cc);
    connectorthread_free(w);
}

// Failures recorded one after another before the worker's pass (a connect
// error with its entry, then the session failure with none or with another
// entry): at the pass every entry given with them goes back to the queue
// exactly once and the flag is cleared; an entry recorded twice goes back
// once.
TEST_F(ReaderTest, FailuresRecordedBeforeThePassLoseNoEntry)
{
    struct Case {
        const char *name;
        std::vector<int> marks; // entry index per failure, -1 for none
        std::set<int> back;     // the entries that go back
    };
    const Case cases[] = {
        {"an entry, then a failure without one", {0, -1}, {0}},
        {"no entry, then one", {-1, 0}, {0}},
        {"two entries", {0, 1}, {0, 1}},
        {"three entries and none between", {0, -1, 1, 2}, {0, 1, 2}},
        {"the same entry twice", {0, 1, 0}, {0, 1}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SendSession x;
        QE *e[3] = {x.entry("a"), x.entry("b"), x.entry("c")};
        for (int m : k.marks)
            connector_mark_fail(x.cc, m < 0 ? nullptr : e[m], RETRY_LEVEL_MESSAGE,
                                CONNECTOR_EVENT_SEND, -2);
        connectorthread_t *w = worker(x);
        EXPECT_EQ(connector_reader_has_failed(w), 1);
        EXPECT_EQ(cc_getflags(x.cc) & CC_F_FAILED, 0);
        EXPECT_EQ(x.cc->failedqe, nullptr);
        std::multiset<QE *> back;
        for (QE *qe : take_queued(x.connector))
            back.insert(qe);
        std::multiset<QE *> want;
        for (int i : k.back)
            want.insert(e[i]);
        EXPECT_EQ(back, want);
        for (int i = 0; i < 3; i++)
            if (back.count(e[i]) == 0)
                qe_free(e[i]);
        for (QE *qe : back)
            qe_free(qe);
        // settled once: nothing is left for a second pass
        ct_update(w);
        EXPECT_EQ(connector_reader_has_failed(w), 0);
        EXPECT_TRUE(take_queued(x.connector).empty());
        connectorthread_free(w);
    }
}

// A reader stuck in its protocol with a lock held is cancelled by a join
// that waited too long; the cancellation acts only once the lock is given
// back, so the lock is free afterwards and the stuck reader never reads on.
std::atomic<int> g_stuck_phase{0};
mutex_t *g_stuck_lock = nullptr;

int stuck_read(connectorthread_t *, const deadline_t *)
{
    mutex_lock(g_stuck_lock);
    g_stuck_phase = 1;
    // a cancellation point while the lock is held
    for (int i = 0; i < 20 && g_stuck_phase.load() < 2; i++)
        usleep(100 * 1000);
    mutex_unlock(g_stuck_lock);
    g_stuck_phase = 3;
    return -1;
}

// The cancelled reader ends on its own after the join gave up on it: the
// thread table's shut-down collects it before the instance goes.
class CancelTest : public ReaderTest {
protected:
    static void TearDownTestSuite() {}
    void TearDown() override
    {
        zorvthread_shutdown();
        ReaderTest::TearDown();
    }
};

TEST_F(CancelTest, AReaderCancelledByTheJoinLeavesNoLockHeld)
{
    SendSession x;
    g_stuck_phase = 0;
    g_stuck_lock = x.cc->queuelock;
    x.connector->func_readoperation = stuck_read;
    connectorthread_t *w = worker(x);
    connector_start_reader(w);
    ASSERT_TRUE(eventually([] { return g_stuck_phase.load() == 1; }));
    connector_set_reader_join_rounds(3);
    cc_closereader(x.cc);
    EXPECT_TRUE(has_line(debug_lines(), "Closing reader thread failed"));
    EXPECT_TRUE(reader_is(x.cc, ZORVTHREADSTATE_DEAD));
    EXPECT_EQ(x.cc->readerthread, nullptr);
    g_stuck_phase = 2;
    ASSERT_TRUE(eventually([&] {
        if (pthread_mutex_trylock(&x.cc->queuelock->mutex) != 0)
            return false;
        mutex_unlock(x.cc->queuelock);
        return true;
    }));
    ASSERT_TRUE(eventually([] { return g_stuck_phase.load() == 3; }));
    // cancelled at its next pass: it reads no more
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(g_stuck_phase.load(), 3);
    EXPECT_TRUE(reader_is(x.cc, ZORVTHREADSTATE_DEAD));
    connectorthread_free(w);
}

// ---- the answers of a read -------------------------------------------------------------------

// The reader takes the peer's requests that wait whole in its buffer as
// one read; the second of them keeps the reader until the test lets it go,
// waiting (as a throttle's sleep or a plugin's answer does) or busy
// without any wait after a first request that took 10 ms.
namespace held {
enum Mode { kWaits, kBusy };
std::atomic<int> mode{kWaits};
std::atomic<int> requests{0};
std::atomic<bool> go_on{false};
int (*real_read)(connectorthread_t *, const deadline_t *) = nullptr;

void busy_for(std::chrono::milliseconds ms)
{
    auto until = std::chrono::steady_clock::now() + ms;
    while (std::chrono::steady_clock::now() < until) {
    }
}

int read(connectorthread_t *ct, const deadline_t *deadline)
{
    int rc = real_read(ct, deadline);
    if (rc != 0)
        return rc;
    int n = ++requests;
    if (n == 1 && mode == kBusy)
        busy_for(10ms);
    if (n != 2)
        return 0;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!go_on && std::chrono::steady_clock::now() < until) {
        if (mode == kWaits)
            xpause(10);
        else
            busy_for(10ms);
    }
    return 0;
}

// a whole line waits in the buffer of a session that may take it in a row
int buffered(connectorthread_t *ct)
{
    if (!cc_may_take_in_row(ct))
        return 0;
    BUFF *fb = fd_fb_get(ct->cc->FD);
    if (!fb)
        return 0;
    int whole = memchr(fb->rbuf + fb->rinx, '\n', (size_t)(fb->n - fb->rinx)) != nullptr;
    fd_fb_release(ct->cc->FD, fb);
    return whole;
}
} // namespace held

// The answer of the first request of a read is not held while the reader
// waits inside the second (the thread's wait hands on what the read
// holds), nor, between them, once it is 5 ms old: the worker finds it
// among the pending replies while the reader is still inside the second
// request. Then every answer comes.
TEST_F(ReaderTest, AReadsAnswersAreNotHeldAcrossAWaitOrLong)
{
    struct Case {
        const char *name;
        held::Mode mode;
    } cases[] = {{"a wait inside a later request", held::kWaits},
                 {"a first request that took 10 ms without waiting", held::kBusy}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SendSession x;
        held::real_read = x.connector->func_readoperation;
        x.connector->func_readoperation = held::read;
        x.connector->func_request_buffered = held::buffered;
        held::mode = c.mode;
        held::requests = 0;
        held::go_on = false;
        connectorthread_t *w = worker(x);
        connector_start_reader(w);
        ASSERT_TRUE(eventually([&] { return reader_is(x.cc, ZORVTHREADSTATE_CONNECTED); }));
        std::vector<TestOp> alive(3);
        for (int i = 0; i < 3; i++)
            alive[(size_t)i].trn = 41 + i;
        ASSERT_TRUE(x.peer.send(alive));
        EXPECT_TRUE(eventually(
            [&] { return x.pending_replies() >= 1 && held::requests.load() == 2; }, 10s))
            << "no answer handed on while the reader was inside the second request";
        held::go_on = true;
        EXPECT_TRUE(eventually([&] { return x.pending_replies() == 3; }));
        ct_update(w);
        connector_send_replies(w);
        ASSERT_TRUE(x.peer.wait_received(3));
        std::vector<int> trns;
        for (const TestOp &op : x.peer.received())
            trns.push_back(op.trn);
        EXPECT_EQ(trns, (std::vector<int>{41, 42, 43}));
        connector_set_reader_join_rounds(50);
        cc_closereader(x.cc);
        connectorthread_free(w);
    }
}

int failing_store(void *)
{
    return -1;
}

// A reader that waits for an answer to be written (a refused log-in's)
// while its read holds writes that fail: the read is not answered, the
// failure is logged and the session ends as the reader ends it, and the
// wake-ups the read gathered are made at once.
TEST_F(ReaderTest, AnAnswerAwaitedAfterAReadThatCouldNotBeStoredEndsTheSession)
{
    SendSession x;
    connectorthread_t *r = x.context(0x1);
    const unsigned wakes0 = __atomic_load_n(&x.cc->wakeups, __ATOMIC_SEQ_CST);
    {
        zorv::ReadGroup group;
        readbatch_resume();
        readbatch_join(readbatch_current(), failing_store, nullptr);
        oppending_t *op = oppending_create();
        vbuf_append(&op->vbuf, "1 RESP 0\n");
        EXPECT_EQ(ct_add_pending(r, op), 0);
        cc_wakeup(x.cc, CSM_EVENT_GOT_MSG_RESPONSE);
        EXPECT_EQ(__atomic_load_n(&x.cc->wakeups, __ATOMIC_SEQ_CST), wakes0) << "held by the group";
        connector_wait_replies_written(r, 2000);
        EXPECT_EQ(__atomic_load_n(&x.cc->wakeups, __ATOMIC_SEQ_CST), wakes0 + 1);
        readbatch_pause();
        EXPECT_EQ(readbatch_pending(), 0);
    }
    EXPECT_EQ(x.pending_replies(), 0);
    EXPECT_TRUE(has_line(debug_lines(), "the messages of a read could not be stored, session ends"));
    EXPECT_NE(cc_getflags(x.cc) & CC_F_ABORT, 0);
    EXPECT_EQ(cc_getstate(x.cc), ZORVTHREADSTATE_IDLE);
    connectorthread_free(r);
}

// ---- the interruptible read ------------------------------------------------------------------

// What the peer writes, and when: bytes after ms from the start.
struct Piece {
    int after_ms;
    int bytes;
};

struct InterruptCase {
    const char *name;
    std::vector<Piece> pieces;
    bool peer_closes;   // the peer closes after its pieces
    int len;            // bytes asked for
    int deadline_tenths;
    int expect;         // the result: bytes missing, or -2
    int expect_len;     // bytes appended
};

class InterruptableReadTest : public ReaderTest,
                              public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptableReadTest, ReadsWhatCameInTime)
{
    const InterruptCase &c = GetParam();
    SendSession x;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // the instance reads from a connection of this test's own
    BUFF *old = fd_fb_get_for_close(x.cc->FD);
    fd_fb_release(x.cc->FD, old);
    fd_fb_release(x.cc->FD, old);
    fd_fb_create(x.cc->FD, sv[0]);
    std::thread writer([&] {
        auto start = std::chrono::steady_clock::now();
        for (const Piece &p : c.pieces) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(p.after_ms));
            std::string bytes((size_t)p.bytes, 'x');
            ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
        }
        if (c.peer_closes)
            shutdown(sv[1], SHUT_WR);
    });
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, "ab", 2);
    deadline_t d;
    deadline_init(c.deadline_tenths, &d);
    int rc = cc_interruptable_read(x.cc, &v, c.len, &d);
    writer.join();
    EXPECT_EQ(rc, c.expect);
    EXPECT_EQ((int)v.len, 2 + c.expect_len);
    vbuf_freeptr(&v);
    close(sv[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptableReadTest,
    ::testing::Values(
        // 40 of 100 after 4.5 s of 5 s: the other 60 get 5 s more
        InterruptCase{"late_start_gets_the_whole_time_again", {{4500, 40}, {7000, 60}}, false, 100,
                      50, 0, 100},
        InterruptCase{"rest_never_comes", {{4500, 40}}, false, 100, 50, 60, 40},
        InterruptCase{"all_at_once", {{0, 100}}, false, 100, 50, 0, 100},
        InterruptCase{"nothing_in_time", {}, false, 100, 15, 100, 0},
        InterruptCase{"more_than_a_slice", {{0, 3000}}, false, 2500, 50, 0, 2500},
        InterruptCase{"peer_closes", {{100, 10}}, true, 100, 50, -2, 10},
        InterruptCase{"nothing_wanted", {}, false, 0, 50, 0, 0}),
    [](const ::testing::TestParamInfo<InterruptCase> &i) { return std::string(i.param.name); });

TEST_F(ReaderTest, InterruptableReadWithoutConnection)
{
    SendSession x;
    fd_abort(x.cc->FD);
    vbuf_t v;
    vbuf_init0(&v);
    deadline_t d;
    deadline_init(10, &d);
    EXPECT_EQ(cc_interruptable_read(x.cc, &v, 10, &d), -2);
    EXPECT_EQ(v.len, 0u);
    vbuf_freeptr(&v);
}

} // namespace
