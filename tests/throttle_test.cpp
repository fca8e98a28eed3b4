// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accesstype.h"
#include "avl-pellan.h"
#include "connector.h"
#include "currentconf.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "logcapture.h"
#include "qap.h"
#include "thread.h"
#include "throttle.h"
#include "vbuf.h"
#include "testutil.h"

namespace {

struct timeval tv(long sec, long usec)
{
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

long long usecs(const struct timeval &t)
{
    return (long long)t.tv_sec * 1000000 + t.tv_usec;
}

// A clock the test moves by hand; the next reading is set before each check.
std::mutex fake_lock;
struct timeval fake_now{};

int fake_clock(struct timeval *now)
{
    std::lock_guard<std::mutex> g(fake_lock);
    *now = fake_now;
    return 0;
}

void set_fake(long sec, long usec)
{
    std::lock_guard<std::mutex> g(fake_lock);
    fake_now = tv(sec, usec);
}

class ThrottleTest : public ::testing::Test {
protected:
    void TearDown() override { throttle_set_clock(nullptr); }
};

// ---- creation -------------------------------------------------------------------------

TEST_F(ThrottleTest, RingCreationRules)
{
    struct {
        int mps;
        bool made;
        int max, period;
    } cases[] = {
        {0, true, 1, 2},       {1, true, 1, 1},     {5, true, 5, 1},   {1999, true, 1999, 1},
        {2000, false, 0, 0},   {100000, false, 0, 0}, {-1, false, 0, 0}, {-7, false, 0, 0},
    };
    for (const auto &k : cases) {
        throttle1_t *t1 = throttle1_create(k.mps);
        EXPECT_EQ(t1 != nullptr, k.made) << k.mps;
        if (!t1)
            continue;
        EXPECT_EQ(t1->max, k.max) << k.mps;
        EXPECT_EQ(t1->period, k.period) << k.mps;
        EXPECT_EQ(t1->next, 0);
        for (int i = 0; i < t1->max; i++)
            EXPECT_EQ(usecs(t1->times[i]), 0) << k.mps << " slot " << i;
        throttle1_free(t1);
    }
}

TEST_F(ThrottleTest, ThrottleDirections)
{
    EXPECT_EQ(throttle_create(-1, -1), nullptr);
    struct {
        int in, out;
        int speed_in, speed_out; // -1: that direction is free
    } cases[] = {
        {10, -1, 10, -1},  // THROUGHPUT_IN alone: sending is not limited
        {-1, 3, -1, 3},    {0, 1999, 1, 1999}, {2000, 5, -1, 5}, {5, 2000, 5, -1},
        {2000, 2000, -1, -1},
    };
    for (const auto &k : cases) {
        throttle_t *t = throttle_create(k.in, k.out);
        ASSERT_NE(t, nullptr) << k.in << "/" << k.out;
        EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), k.speed_in) << k.in << "/" << k.out;
        EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), k.speed_out) << k.in << "/" << k.out;
        throttle_destroy(t);
    }
    EXPECT_EQ(throttle_getspeed(nullptr, THROTTLETYPE_SEND), -1);

    // one direction replaced, the other left; a missing throttle is made
    throttle_t *t = throttle_setspeed(nullptr, THROTTLETYPE_SEND, 7);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 7);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), -1);
    EXPECT_EQ(throttle_setspeed(t, THROTTLETYPE_RECEIVE, 4), t);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 4);
    throttle_setspeed2(t, -1, 2500);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 4);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), -1);
    throttle_free(t);
}

// ---- delay arithmetic -----------------------------------------------------------------------

TEST_F(ThrottleTest, DelayFromTheSlotOfTheMessageMaxEarlier)
{
    const long T = 5000;
    struct {
        const char *what;
        int mps;
        struct timeval slot, now;
        int delay;
    } cases[] = {
        {"empty slot", 1, tv(0, 0), tv(T, 0), 0},
        {"same moment", 1, tv(T, 0), tv(T, 0), 1000},
        {"quarter second on", 1, tv(T, 0), tv(T, 250000), 750},
        {"microseconds cut to whole ms", 1, tv(T, 0), tv(T, 999600), 1},
        {"carry across seconds", 1, tv(T, 700000), tv(T + 1, 200000), 500},
        {"one period on", 1, tv(T, 0), tv(T + 1, 0), 0},
        {"long ago", 1, tv(T, 0), tv(T + 50, 1), 0},
        {"slot in the future", 1, tv(T, 300000), tv(T, 0), 1300},
        {"slot far in the future", 1, tv(T + 1, 500000), tv(T, 0), 2500},
        {"speed 0, half a second on", 0, tv(T, 0), tv(T, 500000), 1500},
        {"speed 0, one second on", 0, tv(T, 0), tv(T + 1, 0), 1000},
        {"speed 0, two seconds on", 0, tv(T, 0), tv(T + 2, 0), 0},
    };
    for (const auto &k : cases) {
        throttle1_t *t1 = throttle1_create(k.mps);
        ASSERT_NE(t1, nullptr);
        t1->times[0] = k.slot;
        EXPECT_EQ(throttle1_pause_required(t1, &k.now), k.delay) << k.what;
        // the slot now holds the moment this message passes
        EXPECT_EQ(usecs(t1->times[0]), usecs(k.now) + (long long)k.delay * 1000) << k.what;
        throttle1_free(t1);
    }
}

TEST_F(ThrottleTest, IncreaseTimeCarriesIntoSeconds)
{
    struct {
        struct timeval from;
        int ms;
        struct timeval to;
    } cases[] = {
        {tv(10, 0), 0, tv(10, 0)},           {tv(10, 999999), 1, tv(11, 999)},
        {tv(10, 600000), 2500, tv(13, 100000)}, {tv(10, 0), 1000, tv(11, 0)},
        {tv(10, 1), 86400000, tv(86410, 1)},
    };
    for (const auto &k : cases) {
        struct timeval t = k.from;
        throttle1_increase_time(&t, k.ms);
        EXPECT_EQ(t.tv_sec, k.to.tv_sec) << k.ms;
        EXPECT_EQ(t.tv_usec, k.to.tv_usec) << k.ms;
    }
}

// Speed 5: five pass at once, the sixth passes one second after the first,
// and the ring keeps spacing the ones after it.
TEST_F(ThrottleTest, SpeedFiveLetsABurstOfFiveThrough)
{
    const long T = 7000;
    throttle1_t *t1 = throttle1_create(5);
    for (int i = 0; i < 5; i++) {
        struct timeval now = tv(T, i * 10000);
        EXPECT_EQ(throttle1_pause_required(t1, &now), 0) << i;
    }
    struct timeval now = tv(T, 50000);
    int delay = throttle1_pause_required(t1, &now);
    EXPECT_EQ(delay, 950);
    EXPECT_EQ(usecs(t1->times[0]), usecs(tv(T + 1, 0)));
    // the seventh, arriving with the sixth, waits for the second's slot
    EXPECT_EQ(throttle1_pause_required(t1, &now), 960);
    throttle1_free(t1);
}

TEST_F(ThrottleTest, SpeedZeroPassesOneMessageInTwoSeconds)
{
    const long T = 9000;
    throttle1_t *t1 = throttle1_create(0);
    struct timeval at[] = {tv(T, 0), tv(T, 100000), tv(T + 2, 0), tv(T + 6, 0)};
    int delays[] = {0, 1900, 2000, 0};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(throttle1_pause_required(t1, &at[i]), delays[i]) << i;
    throttle1_free(t1);
}

TEST_F(ThrottleTest, UpdateKeepsARingOfUnchangedSize)
{
    throttle_t *t = throttle_update(nullptr, 5, -1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 5);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), -1);
    throttle1_t *in = t->throttle_in;
    struct timeval now = tv(100, 0);
    throttle1_pause_required(in, &now);
    throttle1_pause_required(in, &now);

    throttle_update(t, 5, 3); // same receive speed, a new send ring
    EXPECT_EQ(t->throttle_in, in);
    EXPECT_EQ(in->next, 2);
    EXPECT_EQ(usecs(in->times[1]), usecs(now));
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 3);
    throttle1_t *out = t->throttle_out;

    throttle_update(t, 6, -1); // a new size is a new ring; -1 leaves the other
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 6);
    EXPECT_EQ(t->throttle_in->next, 0);
    EXPECT_EQ(t->throttle_out, out);
    throttle_destroy(t);
}

// ---- warnings ---------------------------------------------------------------------------

// Throttling that lasts THROTTLE_WARNING_LIMIT seconds warns once; the next
// message that passes without delay (or the end of the throttle) reports
// the reset. The clock is moved so that each delayed message waits 1 ms.
// A steady client with a window outstanding gets a free pass each second
// while it is held back: that pass, within a period of the last delayed
// message, does not end the episode, so the warning still comes.
TEST_F(ThrottleTest, SustainedWarningOnceAndReset)
{
    using Steps = std::vector<std::pair<long, long>>;
    const Steps spaced = {{100, 0}, {100, 999000}, {101, 999000}, {102, 999000}};
    // speed 2: each second one message waits and the next passes free
    const Steps steady = {{100, 0},    {100, 1000}, {100, 2000}, {101, 1000}, {101, 2000},
                          {102, 1000}, {102, 2000}, {103, 1000}, {103, 2000}};
    struct {
        const char *config;
        int speed;
        const Steps *steps;
        bool destroy_while_logged;
        std::string expected;
    } cases[] = {
        {"THROTTLE_WARNING_LIMIT=1\n", 1, &spaced, false,
         "throttle_check: sustained (>1 secs) throttling active (type=connector:SMSC)\n"
         "throttle_log_reset: sustained throttling reset (type=connector:SMSC), active for 3 "
         "secs, 3 messages\n"},
        {"THROTTLE_WARNING_LIMIT=1\n", 1, &spaced, true,
         "throttle_check: sustained (>1 secs) throttling active (type=connector:SMSC)\n"
         "throttle_log_reset: sustained throttling reset (type=connector:SMSC), active for 3 "
         "secs, 3 messages\n"},
        // the default limit is 10 seconds
        {"", 1, &spaced, false, ""},
        {"THROTTLE_WARNING_LIMIT=3\n", 2, &steady, false,
         "throttle_check: sustained (>3 secs) throttling active (type=connector:SMSC)\n"
         "throttle_log_reset: sustained throttling reset (type=connector:SMSC), active for 4 "
         "secs, 4 messages\n"},
    };
    for (const auto &k : cases) {
        zorvtest::CurrentConfig conf(k.config);
        zorvtest::LogCapture logs(XLOG_INFO);
        throttle_set_clock(fake_clock);
        throttle_t *t = throttle_create(-1, k.speed);
        logs.begin();
        for (const auto &s : *k.steps) {
            set_fake(s.first, s.second);
            throttle_check(t, THROTTLETYPE_SEND, "SMSC", "ignored");
        }
        if (k.destroy_while_logged) {
            throttle_destroy(t);
            t = nullptr;
        } else {
            set_fake(106, 0);
            throttle_check(t, THROTTLETYPE_SEND, "SMSC", nullptr);
            set_fake(108, 0); // a second free pass: no second reset
            throttle_check(t, THROTTLETYPE_SEND, "SMSC", nullptr);
        }
        std::string got = logs.end();
        EXPECT_EQ(got, k.expected) << k.config << " speed " << k.speed;
        if (t) {
            EXPECT_EQ(t->throttle_state, THROTTLE_NOT);
            EXPECT_STREQ(vbuf_notnull(&t->typebuf), "connector:SMSC");
        }
        throttle_destroy(t);
        throttle_set_clock(nullptr);
    }
}

// A message that passes free more than a period after the last delayed one
// ends an episode of throttling even before the warning: a later episode is
// timed from its own start, not from the first.
TEST_F(ThrottleTest, FreePassEndsTheEpisode)
{
    zorvtest::CurrentConfig conf("THROTTLE_WARNING_LIMIT=2\n");
    zorvtest::LogCapture logs(XLOG_INFO);
    throttle_set_clock(fake_clock);
    throttle_t *t = throttle_create(1, -1);
    logs.begin();
    const long steps[][2] = {{100, 0}, {100, 999000}, {103, 0}, {200, 0}, {200, 999000},
                             {201, 999000}};
    for (const auto &s : steps) {
        set_fake(s[0], s[1]);
        throttle_check(t, THROTTLETYPE_RECEIVE, nullptr, "bob");
    }
    EXPECT_EQ(logs.end(), "");
    EXPECT_EQ(t->throttle_state, THROTTLE_ACTIVE);
    EXPECT_EQ(t->throttle_start, 200);
    EXPECT_EQ(t->throttle_count, 2);
    throttle_destroy(t);
}

// The default clock is the monotonic one: a step of the wall clock can
// neither leave slots in the future nor make a sender sleep through it.
TEST_F(ThrottleTest, StampsComeFromTheMonotonicClock)
{
    throttle_t *t = throttle_create(3, -1);
    struct timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    throttle_check(t, THROTTLETYPE_RECEIVE, "SMSC", nullptr);
    clock_gettime(CLOCK_MONOTONIC, &after);
    long long stamp = usecs(t->throttle_in->times[0]);
    EXPECT_GE(stamp, (long long)before.tv_sec * 1000000 + before.tv_nsec / 1000);
    EXPECT_LE(stamp, (long long)after.tv_sec * 1000000 + after.tv_nsec / 1000);
    throttle_destroy(t);
}

TEST_F(ThrottleTest, LabelNamesTheConnectorElseTheUser)
{
    struct {
        const char *connector, *user, *label;
    } cases[] = {{"SMSC", "bob", "connector:SMSC"}, {nullptr, "bob", "user:bob"},
                 {nullptr, nullptr, "user:"}};
    for (const auto &k : cases) {
        vbuf_t v;
        vbuf_init0(&v);
        throttle_build_typebuf(&v, k.connector, k.user);
        EXPECT_STREQ(vbuf_notnull(&v), k.label);
        vbuf_freeptr(&v);
    }
}

// ---- real threads ------------------------------------------------------------------------

// 150 messages from 8 threads through speed 50: the first 50 pass at once,
// the next 50 one second later, the last 50 two seconds later; none passes
// before its second, and none is held into a third (the bound leaves the
// rest of that second to slow, sanitized runs on a busy machine).
TEST_F(ThrottleTest, ThreadsShareTheRate)
{
    throttle_t *t = throttle_create(50, -1);
    const int total = 150, nthreads = 8;
    std::atomic<int> next{0};
    std::mutex passes_lock;
    std::vector<std::chrono::steady_clock::time_point> passes;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < nthreads; i++)
        threads.emplace_back([&] {
            while (next.fetch_add(1) < total) {
                throttle_control(t, THROTTLETYPE_RECEIVE, "SMSC");
                auto now = std::chrono::steady_clock::now();
                std::lock_guard<std::mutex> g(passes_lock);
                passes.push_back(now);
            }
        });
    for (auto &th : threads)
        th.join();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(elapsed, 2.0 - 0.001);
    EXPECT_LT(elapsed, 2.95);
    ASSERT_EQ(passes.size(), (size_t)total);
    std::sort(passes.begin(), passes.end());
    for (int k = 0; k < total; k++) {
        double at = std::chrono::duration<double>(passes[k] - start).count();
        EXPECT_GE(at, k / 50 - 0.001) << "message " << k;
    }
    throttle_destroy(t);
}

// A session that is to wait at a throttle runs its thread's wait hook
// first, where it commits its read and hands its answers on, and never
// under the throttle's lock: its answers must not wait for the sessions
// queued at the lock, nor theirs for its own wait. A session that passes at
// once runs none (its read stays whole).
throttle_t *hooked = nullptr;
std::atomic<int> hook_calls{0};
// whether the throttle's lock was free when the hook ran
std::atomic<bool> free_at_hook{false};
void note_wait_hook()
{
    hook_calls++;
    const bool got = pthread_mutex_trylock(&hooked->lock->mutex) == 0;
    if (got)
        pthread_mutex_unlock(&hooked->lock->mutex);
    free_at_hook = got;
}

TEST_F(ThrottleTest, ASessionToWaitHandsOnBeforeTheLockAndOnlyThen)
{
    struct Case {
        const char *name;
        bool earlier_pass;   // a message passed half a second before
        bool lock_held_by_another; // for 300 ms from the check
        int calls;
        bool lock_free;      // at the hook
    } cases[] = {
        {"passes at once", false, false, 0, true},
        {"waits for its own delay", true, false, 1, true},
        {"waits for the lock another holds", false, true, 1, false},
    };
    throttle_set_clock(fake_clock);
    thread_set_wait_hook(note_wait_hook);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hooked = throttle_create(1, -1);
        set_fake(100, 0);
        if (c.earlier_pass) {
            throttle_control(hooked, THROTTLETYPE_RECEIVE, "SMSC");
            set_fake(100, 500000);
        }
        hook_calls = 0;
        free_at_hook = true;
        std::promise<void> taken;
        std::thread holder;
        if (c.lock_held_by_another) {
            holder = std::thread([&] {
                mutex_lock(hooked->lock);
                taken.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                mutex_unlock(hooked->lock);
            });
            taken.get_future().wait();
        }
        throttle_control(hooked, THROTTLETYPE_RECEIVE, "SMSC");
        if (holder.joinable())
            holder.join();
        EXPECT_EQ(hook_calls.load(), c.calls);
        if (c.calls > 0) {
            EXPECT_EQ(free_at_hook.load(), c.lock_free);
        }
        throttle_destroy(hooked);
        hooked = nullptr;
    }
    thread_set_wait_hook(nullptr);
}

// A clock that reports when a check reads it for the n-th time.
std::atomic<int> clock_reads{0};
std::promise<void> *reached = nullptr;
int signalling_clock(struct timeval *now)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = ts.tv_nsec / 1000;
    if (clock_reads.fetch_add(1) + 1 == 2)
        reached->set_value();
    return 0;
}

class ThrottleInstanceTest : public ThrottleTest {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }
    void SetUp() override
    {
        connector_init();
        c_ = connector_create("SMSC");
        connector_add(c_);
        cc_ = connector_createchild(c_);
        au_.user = (char *)"alice";
        au_.lock = mutex_create2("test");
        mutex_lock(cc_->userlock);
        cc_->au = &au_;
        mutex_unlock(cc_->userlock);
    }
    void TearDown() override
    {
        mutex_lock(cc_->userlock);
        cc_->au = nullptr;
        mutex_unlock(cc_->userlock);
        throttle_destroy(au_.throttle);
        mutex_destroy(au_.lock);
        zorvtest::release_connectors();
        ThrottleTest::TearDown();
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    accessuser_t au_{};
};

// While one session waits in its account's throttle, the account's lock and
// the instance's userlock are free: other sessions and route decisions of
// the account go on.
TEST_F(ThrottleInstanceTest, AccountLocksAreNotHeldAcrossTheWait)
{
    au_.throttle = throttle_create(1, -1);
    std::promise<void> p;
    reached = &p;
    clock_reads = 0;
    throttle_set_clock(signalling_clock);
    auto waiter = std::async(std::launch::async, [&] {
        auto t0 = std::chrono::steady_clock::now();
        throttle_control_cc(cc_); // passes
        throttle_control_cc(cc_); // waits about a second
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    p.get_future().wait(); // the second check has read the clock
    EXPECT_EQ(pthread_mutex_trylock(&au_.lock->mutex), 0);
    pthread_mutex_unlock(&au_.lock->mutex);
    EXPECT_EQ(pthread_mutex_trylock(&cc_->userlock->mutex), 0);
    pthread_mutex_unlock(&cc_->userlock->mutex);
    EXPECT_GE(waiter.get(), 0.9);
    reached = nullptr;
}

// The account's throttle is checked under the user's label, the connector's
// (from its configuration block) under the connector's.
TEST_F(ThrottleInstanceTest, AccountThenConnectorThrottle)
{
    au_.throttle = throttle_create(1, -1);
    throttle_t *ct = throttle_create(1, 1);
    connector_conf_begin(c_)->throttle = ct;
    connector_conf_publish(c_);
    throttle_set_clock(fake_clock);
    set_fake(500, 0);
    throttle_control_cc(cc_);
    set_fake(500, 999000);
    throttle_control_cc(cc_);
    EXPECT_STREQ(vbuf_notnull(&au_.throttle->typebuf), "user:alice");
    EXPECT_STREQ(vbuf_notnull(&ct->typebuf), "connector:SMSC");
    EXPECT_EQ(au_.throttle->throttle_count, 1);
    EXPECT_EQ(ct->throttle_count, 1);
    // the send direction is not touched by received messages
    EXPECT_EQ(ct->throttle_out->next, 0);
}

// A session that the gateway is closing (a stop's or a refresh's close of
// every session: lingering, aborted, told to end) takes no more of its
// client's time: the wait in hand ends at once and the message passes, also
// for a session queued at the account's lock behind one that sleeps. Two
// sessions of one account at one message per two seconds wait 2 s and 4 s
// otherwise.
std::atomic<int> waits_begun{0};
void count_wait()
{
    waits_begun++;
}

TEST_F(ThrottleInstanceTest, ASessionBeingClosedEndsItsWaitAtOnce)
{
    connectorchild_t *cc2 = connector_createchild(c_);
    mutex_lock(cc2->userlock);
    cc2->au = &au_;
    mutex_unlock(cc2->userlock);
    struct Case {
        const char *name;
        int flag;
    } cases[] = {
        {"lingering", CC_F_LINGER},
        {"aborted", CC_F_ABORT},
        {"told to end", CC_F_TERMINATE},
    };
    using Clock = std::chrono::steady_clock;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        au_.throttle = throttle_create(0, -1);
        throttle_control_cc(cc_); // passes; the next ones wait
        waits_begun = 0;
        auto waiter = [](connectorchild_t *cc) {
            return std::async(std::launch::async, [cc] {
                thread_set_wait_hook(count_wait);
                throttle_control_cc(cc);
                return Clock::now();
            });
        };
        auto first = waiter(cc_);
        ASSERT_TRUE(zorvtest::eventually([] { return waits_begun == 1; }));
        auto second = waiter(cc2);
        ASSERT_TRUE(zorvtest::eventually([] { return waits_begun == 2; }));
        const Clock::time_point closed = Clock::now();
        cc_setflags(cc_, c.flag);
        cc_setflags(cc2, c.flag);
        for (auto *w : {&first, &second})
            EXPECT_LT(std::chrono::duration<double>(w->get() - closed).count(), 1.0);
        cc_clearflags(cc_, c.flag);
        cc_clearflags(cc2, c.flag);
        throttle_destroy(au_.throttle);
        au_.throttle = nullptr;
    }
    mutex_lock(cc2->userlock);
    cc2->au = nullptr;
    mutex_unlock(cc2->userlock);
}

} // namespace
