// ctest-labels: tsan
#include "pool.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <future>
#include <mutex>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "log.h"
#include "logcapture.h"
#include "memory.h"
#include "vbuf.h"

namespace {

using Clock = std::chrono::steady_clock;

// Resources are numbered objects; the factory counts what it made and
// destroyed and can be told to fail a number of times first.
struct Res {
    int id;
    std::atomic<int> users{0};
    std::atomic<int> signals{0};
};

// Where the tests let a thread be cancelled. ThreadSanitizer does not see
// the locking of clean-ups that run from inside a blocking system call
// (poll, pause), so the cancelled threads keep cancellation off and take
// it here, outside any such call.
[[noreturn]] void cancellation_point()
{
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    for (;;) {
        pthread_testcancel();
        sched_yield();
    }
}

int cancel_here(const void *)
{
    cancellation_point();
}

struct Factory {
    std::atomic<int> made{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> fail_first{0};
    std::atomic<bool> fail_always{false};
    std::atomic<bool> hang{false};     // the creator runs until cancelled
    std::atomic<bool> creating{false}; // a creator call is running

    static void *create(void *arg)
    {
        Factory *f = (Factory *)arg;
        if (f->hang) {
            f->creating = true;
            cancellation_point();
        }
        if (f->fail_always)
            return nullptr;
        if (f->fail_first > 0) {
            f->fail_first--;
            return nullptr;
        }
        Res *r = new Res;
        r->id = ++f->made;
        return r;
    }
};

// The destructor has no argument, so the factory it reports to is global.
Factory *g_factory;
void destroy(void *p)
{
    if (g_factory)
        g_factory->destroyed++;
    delete (Res *)p;
}

void count_signal(void *p, void *arg)
{
    ((Res *)p)->signals++;
    if (arg)
        (*(std::atomic<int> *)arg)++;
}

int waiting(pool_t *pool)
{
    mutex_lock(pool->lock);
    int n = pbuf_size(pool->waiting);
    mutex_unlock(pool->lock);
    return n;
}

// Polls until pred holds (or about five seconds passed).
template <class F> bool eventually(F pred)
{
    for (int i = 0; i < 500; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class Pool : public testing::Test {
protected:
    void SetUp() override { g_factory = &f_; }
    void TearDown() override
    {
        pools_shutdown();
        g_factory = nullptr;
    }
    pool_t *make(const char *name, int max)
    {
        return pool_create(name, max, Factory::create, &f_, destroy);
    }
    Factory f_;
};

TEST_F(Pool, ReleasedResourcesComeBackLastInFirstOut)
{
    pool_t *p = make("lifo", 3);
    Res *a = (Res *)pool_fetch(p), *b = (Res *)pool_fetch(p), *c = (Res *)pool_fetch(p);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool_size(p), 3);
    pool_release(p, a);
    pool_release(p, b);
    pool_release(p, c);
    EXPECT_EQ(pool_fetch(p), c);
    EXPECT_EQ(pool_fetch(p), b);
    EXPECT_EQ(pool_fetch(p), a);
    EXPECT_EQ(f_.made, 3);
    pool_release(p, a);
    pool_release(p, b);
    pool_release(p, c);
}

// A caller may ask for the resource it used last: it gets that one while it
// is free, and otherwise what pool_fetch would give, waiting the same way
// while a signal is pending.
TEST_F(Pool, PreferredResourceIsHandedOutWhileItIsFree)
{
    pool_t *p = make("prefer", 3);
    Res *a = (Res *)pool_fetch(p), *b = (Res *)pool_fetch(p), *c = (Res *)pool_fetch(p);
    ASSERT_TRUE(a && b && c);
    for (Res *x : {a, b, c})
        pool_release(p, x);
    Res stranger{};
    const struct {
        const char *why;
        void *preferred;
        Res *got;
    } cases[] = {
        {"free: taken although released first", a, a},
        {"out: the last released instead", a, c},
        {"never the pool's", &stranger, b},
    };
    for (const auto &k : cases)
        EXPECT_EQ(pool_fetch_prefer(p, k.preferred), k.got) << k.why;
    EXPECT_EQ(f_.made, 3);

    pool_release(p, a);
    pool_release(p, b);
    pool_signal(p, count_signal, nullptr);
    auto fetch = std::async(std::launch::async, [p, a] { return (Res *)pool_fetch_prefer(p, a); });
    EXPECT_EQ(fetch.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "handed out before the signal reached every resource";
    pool_release(p, c);
    Res *got = fetch.get();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->signals, 1);
    pool_release(p, got);
    // kept out, so that the removed pool lives on until it comes back
    Res *out = (Res *)pool_fetch_prefer(p, a);
    EXPECT_EQ(out, a);
    pools_remove("prefer");
    EXPECT_EQ(pool_fetch_prefer(p, out), nullptr) << "a removed pool hands out nothing";
    pool_release(p, out);
}

TEST_F(Pool, ThirdCallerOfPoolOfTwoGetsTheReleasedResource)
{
    pool_t *p = make("two", 2);
    Res *a = (Res *)pool_fetch(p), *b = (Res *)pool_fetch(p);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(f_.made, 2);
    auto third = std::async(std::launch::async, [p] { return (Res *)pool_fetch(p); });
    ASSERT_TRUE(eventually([p] { return waiting(p) == 1; }));
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    pool_release(p, b);
    EXPECT_EQ(third.get(), b);
    EXPECT_EQ(f_.made, 2);
    EXPECT_EQ(waiting(p), 0);
    pool_release(p, a);
    pool_release(p, b);
}

TEST_F(Pool, WaitersAreServedInArrivalOrder)
{
    pool_t *p = make("fifo", 1);
    Res *r = (Res *)pool_fetch(p);
    ASSERT_NE(r, nullptr);
    std::vector<int> order;
    std::mutex m;
    auto waiter = [&](int who) {
        Res *got = (Res *)pool_fetch(p);
        {
            std::lock_guard<std::mutex> g(m);
            order.push_back(who);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pool_release(p, got);
    };
    std::thread w1(waiter, 1);
    ASSERT_TRUE(eventually([p] { return waiting(p) == 1; }));
    std::thread w2(waiter, 2);
    ASSERT_TRUE(eventually([p] { return waiting(p) == 2; }));
    std::thread w3(waiter, 3);
    ASSERT_TRUE(eventually([p] { return waiting(p) == 3; }));
    pool_release(p, r);
    w1.join();
    w2.join();
    w3.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(f_.made, 1);
}

TEST_F(Pool, ShrinkingDestroysSurplusAsItComesBack)
{
    pool_t *p = make("shrink", 3);
    void *r[3];
    for (void *&x : r)
        x = pool_fetch(p);
    pool_resize(p, 1);
    pool_release(p, r[0]);
    EXPECT_EQ(f_.destroyed, 1);
    pool_release(p, r[1]);
    EXPECT_EQ(f_.destroyed, 2);
    pool_release(p, r[2]);
    EXPECT_EQ(f_.destroyed, 2);
    EXPECT_EQ(pool_size(p), 1);
    EXPECT_EQ(pool_fetch(p), r[2]);
    pool_release(p, r[2]);
}

TEST_F(Pool, ResizedToZeroRefusesAtOnce)
{
    pool_t *p = make("zero", 2);
    pool_resize(p, 0);
    auto t0 = Clock::now();
    EXPECT_EQ(pool_fetch(p), nullptr);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(f_.made, 0);
    EXPECT_EQ(pool_fetch(nullptr), nullptr);
    pool_release(nullptr, nullptr);
    pool_release(p, nullptr);
}

TEST_F(Pool, SignalReachesResourcesOutWhenTheyComeBack)
{
    pool_t *p = make("signal", 3);
    Res *r[3];
    for (Res *&x : r)
        x = (Res *)pool_fetch(p);
    pool_release(p, r[0]);
    pool_release(p, r[1]);
    std::atomic<int> total{0};
    pool_signal(p, count_signal, &total);
    EXPECT_EQ(total, 2);
    EXPECT_EQ(r[2]->signals, 0);

    // fetches wait while the signal is pending
    auto fetch = std::async(std::launch::async, [p] { return (Res *)pool_fetch(p); });
    EXPECT_EQ(fetch.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    pool_release(p, r[2]);
    EXPECT_EQ(r[2]->signals, 1);
    EXPECT_EQ(total, 3);
    Res *got = fetch.get();
    EXPECT_EQ(got, r[2]);
    for (Res *x : r)
        EXPECT_EQ(x->signals, 1);
    pool_release(p, got);
}

TEST_F(Pool, SignalWaitingForADestroyedResourceDoesNotBlockForever)
{
    pool_t *p = make("signal-shrink", 2);
    void *a = pool_fetch(p), *b = pool_fetch(p);
    pool_release(p, a);
    pool_signal(p, count_signal, nullptr);
    pool_kill(p, b); // the one the signal waited for is gone
    auto t0 = Clock::now();
    EXPECT_EQ(pool_fetch(p), a);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(pool_size(p), 1);
    pool_release(p, a);
}

TEST_F(Pool, FailingCreatorIsRetriedEverySecond)
{
    zorvtest::LogCapture log(XLOG_WARNING);
    pool_t *p = make("flaky", 1);
    f_.fail_first = 2;
    log.begin();
    auto t0 = Clock::now();
    void *r = pool_fetch(p);
    auto spent = Clock::now() - t0;
    std::string text = log.end();
    ASSERT_NE(r, nullptr);
    EXPECT_GE(spent, std::chrono::milliseconds(1900));
    EXPECT_LT(spent, std::chrono::milliseconds(4000));
    EXPECT_EQ(text, "pool_fetch: resource couldn't be created, waiting a while\n"
                    "pool_fetch: resource couldn't be created, waiting a while\n");
    pool_release(p, r);
}

int stop_when_set(const void *obj)
{
    return ((const std::atomic<bool> *)obj)->load();
}

TEST_F(Pool, FetchGivesUpOnStopOrDeadline)
{
    zorvtest::LogCapture log(XLOG_ERROR);
    // a creator that never succeeds
    pool_t *broken = make("broken", 1);
    f_.fail_always = true;
    deadline_t dl;
    deadline_init(15, &dl);
    auto t0 = Clock::now();
    EXPECT_EQ(pool_fetch2(broken, nullptr, nullptr, &dl), nullptr);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(3000));

    // a waiter for a pool whose only resource is out
    f_.fail_always = false;
    pool_t *p = make("busy", 1);
    void *r = pool_fetch(p);
    std::atomic<bool> stop{false};
    auto w = std::async(std::launch::async,
                        [&] { return pool_fetch2(p, stop_when_set, &stop, nullptr); });
    ASSERT_TRUE(eventually([p] { return waiting(p) == 1; }));
    stop = true;
    EXPECT_EQ(w.get(), nullptr);
    // it took its wake-up record with it: the release finds nobody to wake
    EXPECT_EQ(waiting(p), 0);
    pool_release(p, r);
    EXPECT_EQ(pool_fetch(p), r);
    pool_release(p, r);
}

int open_descriptors()
{
    DIR *d = opendir("/proc/self/fd");
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// A thread cancelled inside pool_fetch (a reader that would not stop, say)
// leaves nothing of itself in the pool: not the lock, not its wake-up
// record (a later release would write to a pipe and a record that are
// gone), not its pipe, not its count of callers inside.
TEST_F(Pool, CancelledFetcherLeavesThePoolUsable)
{
    struct Case {
        const char *name;
        bool in_creator; // else waiting for a resource that is out
    } cases[] = {{"waiting on its pipe", false}, {"inside the creator", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        f_.hang = false;
        f_.creating = false;
        pool_t *p = make(c.name, 1);
        void *held = c.in_creator ? nullptr : pool_fetch(p);
        int fds_before = open_descriptors();
        f_.hang = c.in_creator;
        pthread_t th;
        struct Arg {
            pool_t *p;
            bool in_creator;
        } arg{p, c.in_creator};
        ASSERT_EQ(pthread_create(
                      &th, nullptr,
                      [](void *ptr) -> void * {
                          Arg *a = (Arg *)ptr;
                          pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
                          // a waiter is cancelled when it asks whether to stop
                          pool_fetch2(a->p, a->in_creator ? nullptr : cancel_here, nullptr,
                                      nullptr);
                          return nullptr;
                      },
                      &arg),
                  0);
        if (c.in_creator)
            ASSERT_TRUE(eventually([this] { return f_.creating.load(); }));
        else
            ASSERT_TRUE(eventually([p] { return waiting(p) == 1; }));
        pthread_cancel(th);
        void *res = nullptr;
        pthread_join(th, &res);
        EXPECT_EQ(res, PTHREAD_CANCELED);
        f_.hang = false;

        ASSERT_EQ(pthread_mutex_trylock(&p->lock->mutex), 0) << "the pool stays locked";
        int listed = pbuf_size(p->waiting), inside = p->fetchers;
        pthread_mutex_unlock(&p->lock->mutex);
        EXPECT_EQ(listed, 0);
        EXPECT_EQ(inside, 0);
        EXPECT_EQ(open_descriptors(), fds_before);
        if (listed != 0)
            return; // releasing now would write through the dead waiter's record

        if (held)
            pool_release(p, held);
        void *r = pool_fetch(p);
        EXPECT_NE(r, nullptr);
        pool_release(p, r);
        EXPECT_EQ(pool_size(p), 1);
    }
}

TEST_F(Pool, LateReleaseAfterReplacementIsSafe)
{
    pool_t *old = make("db", 1);
    void *r = pool_fetch(old);
    ASSERT_NE(r, nullptr);
    // a waiter of the old pool
    auto w = std::async(std::launch::async, [old] { return pool_fetch(old); });
    ASSERT_TRUE(eventually([old] { return waiting(old) == 1; }));

    pool_t *fresh = make("db", 1);
    ASSERT_NE(fresh, old);
    EXPECT_EQ(w.get(), nullptr); // the replaced pool refuses its waiters
    EXPECT_EQ(f_.destroyed, 0);
    // the resource still out comes back to the replaced pool: destroyed,
    // and the old pool is freed with it (ASan watches both)
    pool_release(old, r);
    EXPECT_EQ(f_.destroyed, 1);

    void *n = pool_fetch(fresh);
    ASSERT_NE(n, nullptr);
    pools_shutdown();
    pool_release(fresh, n); // after shut-down
    EXPECT_EQ(f_.destroyed, 2);
}

TEST_F(Pool, RemovedAndShutDownPoolsDestroyAvailableResources)
{
    pool_t *p = make("gone", 2);
    void *a = pool_fetch(p), *b = pool_fetch(p);
    pool_release(p, a);
    pool_kill(p, b);
    EXPECT_EQ(f_.destroyed, 1);
    EXPECT_EQ(pool_size(p), 1);
    pools_remove("gone");
    EXPECT_EQ(f_.destroyed, 2);
    pools_remove("gone");
    pools_remove("never-made");

    make("x", 1);
    pool_t *y = make(nullptr, 1);
    char hex[17];
    snprintf(hex, sizeof hex, "%016lX", (unsigned long)(uintptr_t)y);
    EXPECT_STREQ(vbuf_tostring(y->name), hex);
    pool_release(y, pool_fetch(y));
    pools_shutdown();
    EXPECT_EQ(f_.destroyed, 3);
}

TEST_F(Pool, ClearStopsAtResourcesThatAreOut)
{
    zorvtest::LogCapture log(XLOG_DEBUG2);
    pool_t *p = make("clear", 3);
    void *a = pool_fetch(p), *b = pool_fetch(p), *c = pool_fetch(p);
    pool_release(p, a);
    pool_release(p, b);
    log.begin();
    pool_clear(p);
    std::string text = log.end();
    EXPECT_EQ(f_.destroyed, 2);
    EXPECT_EQ(pool_size(p), 1);
    EXPECT_NE(text.find("has size 1 but no available resources"), std::string::npos) << text;
    pool_release(p, c);
    EXPECT_EQ(f_.destroyed, 3);
    EXPECT_EQ(pool_size(p), 0);
}

TEST_F(Pool, ConcurrentUsersNeverShareAResource)
{
    pool_t *p = make("shared", 2);
    void *a = pool_fetch(p), *b = pool_fetch(p);
    pool_release(p, a);
    pool_release(p, b);
    std::atomic<int> overlaps{0}, fetched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; i++) {
                Res *r = (Res *)pool_fetch(p);
                if (!r)
                    continue;
                fetched++;
                if (r->users.fetch_add(1) != 0)
                    overlaps++;
                std::this_thread::yield();
                r->users.fetch_sub(1);
                pool_release(p, r);
            }
        });
    // reconfiguration in the middle: a signal to every resource
    std::atomic<int> total{0};
    pool_signal(p, count_signal, &total);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(fetched, 600);
    EXPECT_LE(f_.made, 2);
    EXPECT_EQ(total, 2);
}

} // namespace
