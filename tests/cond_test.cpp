// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "cond.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(Cond, NullDoesNothing)
{
    EXPECT_EQ(zorvcond_lock(nullptr), 0);
    EXPECT_EQ(zorvcond_unlock(nullptr), 0);
    EXPECT_EQ(zorvcond_signal(nullptr), 0);
    EXPECT_EQ(zorvcond_signal_locked(nullptr), 0);
    EXPECT_EQ(zorvcond_wait(nullptr, 10), 0);
    zorvcond_free(nullptr);
}

TEST(Cond, TimedWaitRunsOutWhenNobodySignals)
{
    zorvcond_t *c = zorvcond_create();
    ASSERT_EQ(zorvcond_lock(c), 1);
    auto t0 = Clock::now();
    EXPECT_EQ(zorvcond_wait(c, 500), ETIMEDOUT);
    long waited = ms_since(t0);
    zorvcond_unlock(c);
    EXPECT_GE(waited, 500);
    EXPECT_LT(waited, 3000);
    zorvcond_free(c);
}

// Zero and negative times mean no limit: only the signal ends the wait.
TEST(Cond, WaitWithoutLimitEndsBySignal)
{
    for (int msecs : {0, -1}) {
        SCOPED_TRACE(msecs);
        zorvcond_t *c = zorvcond_create();
        std::atomic<bool> waiting{false};
        bool go = false; // guarded by the condition's mutex
        int rc = -1;
        long waited = 0;
        std::thread waiter([&] {
            zorvcond_lock(c);
            waiting = true;
            auto t0 = Clock::now();
            while (!go)
                rc = zorvcond_wait(c, msecs);
            waited = ms_since(t0);
            zorvcond_unlock(c);
        });
        while (!waiting)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        zorvcond_lock(c);
        go = true;
        zorvcond_signal_locked(c);
        zorvcond_unlock(c);
        waiter.join();
        EXPECT_EQ(rc, 0);
        EXPECT_GE(waited, 250);
        zorvcond_free(c);
    }
}

TEST(Cond, SignalTakesTheMutexItself)
{
    zorvcond_t *c = zorvcond_create();
    std::atomic<bool> waiting{false};
    int rc = -1;
    std::thread waiter([&] {
        zorvcond_lock(c);
        waiting = true;
        rc = zorvcond_wait(c, 10000);
        zorvcond_unlock(c);
    });
    // once the waiter's flag is up it sits in the wait or is about to; the
    // signal needs the mutex, which it gets only when the waiter waits
    while (!waiting)
        std::this_thread::yield();
    zorvcond_lock(c);
    zorvcond_unlock(c);
    zorvcond_signal(c);
    waiter.join();
    EXPECT_EQ(rc, 0);
    zorvcond_free(c);
}

TEST(Cond, SignalWaitingWakesAWaiterAndPassesWhenNobodyHolds)
{
    zorvcond_t *c = zorvcond_create();
    EXPECT_EQ(zorvcond_signal_waiting(nullptr), 0);
    EXPECT_EQ(zorvcond_signal_waiting(c), 0); // nobody there: returns at once
    std::atomic<bool> waiting{false};
    int rc = -1;
    std::thread waiter([&] {
        zorvcond_lock(c);
        waiting = true;
        rc = zorvcond_wait(c, 30000);
        zorvcond_unlock(c);
    });
    while (!waiting)
        std::this_thread::yield();
    zorvcond_lock(c); // the waiter sits in its wait once we hold the mutex
    zorvcond_unlock(c);
    zorvcond_signal_waiting(c);
    waiter.join();
    EXPECT_EQ(rc, 0); // woken, not timed out
    zorvcond_free(c);
}

// Hand-overs where the news is published outside the condition's mutex
// and the wake-up is skipped whenever no thread holds it: a taker that
// checked just before the news and then waits without limit must still be
// woken. A lost wake-up hangs the test.
TEST(Cond, SignalWaitingLosesNoHandOver)
{
    zorvcond_t *c = zorvcond_create();
    constexpr int kRounds = 20000;
    std::atomic<int> published{0}, taken{0};
    std::thread taker([&] {
        for (int i = 1; i <= kRounds; i++) {
            zorvcond_lock(c);
            while (published.load() < i)
                zorvcond_wait(c, 0);
            zorvcond_unlock(c);
            taken.store(i);
        }
    });
    for (int i = 1; i <= kRounds; i++) {
        published.store(i);
        zorvcond_signal_waiting(c);
        while (taken.load() < i)
            std::this_thread::yield();
    }
    taker.join();
    EXPECT_EQ(taken.load(), kRounds);
    zorvcond_free(c);
}

// News published while the taker holds the mutex between its check and
// its wait: the signal must neither wait for that mutex (the holder may be
// the signaller's own thread, or hold it for long) nor be lost; the wait
// that follows returns at once as if signalled.
TEST(Cond, SignalWaitingWhileHeldCutsTheNextWait)
{
    zorvcond_t *c = zorvcond_create();
    std::atomic<bool> held{false}, signalled{false};
    bool returned_while_held = false;
    int rc = -1, again = -1;
    std::thread holder([&] {
        zorvcond_lock(c);
        held = true;
        // the mutex stays held until the signal came back (or 10 s)
        for (int i = 0; i < 10000 && !signalled; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        returned_while_held = signalled;
        if (returned_while_held) {
            rc = zorvcond_wait(c, 0); // without limit: only the news ends it
            // that news is used up: the next wait runs its time
            again = zorvcond_wait(c, 50);
        }
        zorvcond_unlock(c);
    });
    while (!held)
        std::this_thread::yield();
    zorvcond_signal_waiting(c);
    signalled = true;
    holder.join();
    EXPECT_TRUE(returned_while_held);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(again, ETIMEDOUT);
    zorvcond_free(c);
}

// Several takers on one condition and several publishers: every item is
// taken, and a taker that found nothing waits without limit, so a lost
// wake-up hangs the test.
TEST(Cond, SignalWaitingManyPublishersManyTakers)
{
    zorvcond_t *c = zorvcond_create();
    constexpr int kPerPublisher = 5000, kPublishers = 3, kTakers = 3;
    constexpr int kTotal = kPerPublisher * kPublishers;
    std::atomic<int> available{0}, taken{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kTakers; t++)
        threads.emplace_back([&] {
            for (;;) {
                zorvcond_lock(c);
                int a = available.load();
                while (a == 0 && !done) {
                    zorvcond_wait(c, 0);
                    a = available.load();
                }
                bool got = a > 0 && available.compare_exchange_strong(a, a - 1);
                zorvcond_unlock(c);
                if (got && ++taken == kTotal) {
                    done = true;
                    for (int i = 0; i < kTakers; i++)
                        zorvcond_signal(c);
                }
                if (done && available.load() == 0)
                    break;
            }
        });
    for (int p = 0; p < kPublishers; p++)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerPublisher; i++) {
                ++available;
                zorvcond_signal_waiting(c);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(taken.load(), kTotal);
    EXPECT_EQ(available.load(), 0);
    zorvcond_free(c);
}

// A condition made with the default wall-clock attribute still waits the
// given time: the deadline is taken on the monotonic clock either way.
TEST(Cond, LockedWaitOnAnyPair)
{
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&mutex);
    auto t0 = Clock::now();
    EXPECT_EQ(zorv_cond_locked_wait(&cond, &mutex, 200), ETIMEDOUT);
    long waited = ms_since(t0);
    EXPECT_GE(waited, 200);
    EXPECT_LT(waited, 2000);
    t0 = Clock::now();
    EXPECT_EQ(zorv_cond_locked_wait(&cond, &mutex, 0), ETIMEDOUT);
    EXPECT_LT(ms_since(t0), 100);
    pthread_mutex_unlock(&mutex);
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

TEST(Cond, TimespecArithmetic)
{
    struct AddCase {
        timespec start;
        long secs, usecs;
        timespec want;
    } adds[] = {
        {{10, 0}, 0, 1, {10, 1000}},
        {{10, 999999000}, 0, 1, {11, 0}},
        {{10, 500000000}, 1, 700000, {12, 200000000}},
        {{0, 0}, 0, 3500000, {3, 500000000}}, // whole seconds in usecs carry
        {{5, 100}, 7200, 0, {7205, 100}},
    };
    for (const auto &c : adds) {
        timespec ts = c.start;
        timespec_add(&ts, c.secs, c.usecs);
        EXPECT_EQ(ts.tv_sec, c.want.tv_sec) << c.start.tv_sec << "+" << c.secs << "s" << c.usecs;
        EXPECT_EQ(ts.tv_nsec, c.want.tv_nsec) << c.start.tv_sec << "+" << c.secs << "s" << c.usecs;
    }
    struct DiffCase {
        timespec from, to, want;
    } diffs[] = {
        {{10, 0}, {12, 500}, {2, 500}},
        {{10, 900000000}, {12, 100000000}, {1, 200000000}}, // borrow
        {{10, 5}, {10, 5}, {0, 0}},
        {{12, 0}, {10, 500000000}, {-2, 500000000}}, // negative: -1.5 s
    };
    for (const auto &c : diffs) {
        timespec r;
        timespec_diff(&c.from, &c.to, &r);
        EXPECT_EQ(r.tv_sec, c.want.tv_sec);
        EXPECT_EQ(r.tv_nsec, c.want.tv_nsec);
    }
}

} // namespace
