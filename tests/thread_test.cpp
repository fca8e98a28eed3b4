// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "avl-pellan.h"
#include "list.h"
#include "ll.h"
#include "thread.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Threads of this process as the kernel sees them.
int task_count()
{
    DIR *d = opendir("/proc/self/task");
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// Waits until the process has `want` threads; false after 10 s.
bool tasks_settle_at(int want)
{
    for (int i = 0; i < 1000; i++) {
        if (task_count() == want)
            return true;
        usleep(10000);
    }
    return false;
}

// A worker that waits for a release and then returns a chosen result.
struct Gate {
    std::atomic<bool> started{false};
    std::atomic<bool> open{false};
    std::atomic<int> result{0};
};

int gated(void *ptr, zorvthread_t *)
{
    Gate *g = (Gate *)ptr;
    g->started = true;
    while (!g->open)
        usleep(1000);
    return g->result;
}

// Blocks in a cancellation point until cancelled.
int forever(void *, zorvthread_t *)
{
    for (;;)
        pause();
    return 1;
}

class Thread : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
        zorvthread_init();
        // a sanitizer may start a helper thread with the first thread
        std::thread([] {}).join();
        baseline = task_count();
    }
    void TearDown() override
    {
        if (initialised)
            zorvthread_shutdown();
        list_clear_registrars();
    }
    int baseline = 0;
    bool initialised = true;
};

// A worker returning non-zero is joined by the next creation; one
// returning 0 stays in the table (detached) until the shut-down.
TEST_F(Thread, JoinRule)
{
    struct Case {
        int result;
        int entries_after_next_create;
    } cases[] = {{1, 1}, {7, 1}, {0, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        Gate done;
        done.result = c.result;
        done.open = true;
        ASSERT_EQ(zorvthread_create(gated, &done), 0);
        ASSERT_TRUE(tasks_settle_at(baseline)) << "the worker ends";
        EXPECT_EQ(zorvthread_count(), 1) << "an ended worker stays until somebody joins it";

        Gate next;
        next.result = 1;
        ASSERT_EQ(zorvthread_create(gated, &next), 0);
        EXPECT_EQ(zorvthread_count(), c.entries_after_next_create);
        next.open = true;
        ASSERT_TRUE(tasks_settle_at(baseline));
        // reset the table between cases
        zorvthread_shutdown();
        EXPECT_EQ(task_count(), baseline);
        zorvthread_init();
    }
}

TEST_F(Thread, EntryIsRegisteredBeforeTheWorkerRuns)
{
    struct Seen {
        int count = -1;
        void *ptr = nullptr;
        zorvthread_func_t func = nullptr;
        std::atomic<bool> done{false};
    } seen;
    ASSERT_EQ(zorvthread_create(
                  [](void *ptr, zorvthread_t *entry) {
                      Seen *s = (Seen *)ptr;
                      s->count = zorvthread_count();
                      s->ptr = entry->ptr;
                      s->func = entry->func;
                      s->done = true;
                      return 1;
                  },
                  &seen),
              0);
    while (!seen.done)
        usleep(1000);
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.ptr, &seen);
    EXPECT_NE(seen.func, nullptr);
}

// The shut-down cancels the workers that still run and collects them; a
// worker that ended with 0 is not touched (its thread id may already
// belong to another thread).
TEST_F(Thread, ShutdownCancelsAndCollectsRunningWorkers)
{
    Gate quick; // ends with 0 at once
    quick.open = true;
    ASSERT_EQ(zorvthread_create(gated, &quick), 0);
    ASSERT_TRUE(tasks_settle_at(baseline));

    // likely to reuse the ended worker's thread id and stack
    std::atomic<bool> stop{false}, finished{false};
    std::thread outsider([&] {
        while (!stop)
            usleep(1000);
        finished = true;
    });

    for (int i = 0; i < 3; i++)
        ASSERT_EQ(zorvthread_create(forever, nullptr), 0);
    EXPECT_EQ(zorvthread_count(), 4);
    ASSERT_TRUE(tasks_settle_at(baseline + 4));

    auto t0 = Clock::now();
    zorvthread_shutdown();
    initialised = false;
    EXPECT_LT(ms_since(t0), 2000);
    EXPECT_EQ(task_count(), baseline + 1) << "the cancelled workers are gone, the outsider runs";
    stop = true;
    outsider.join();
    EXPECT_TRUE(finished) << "a thread outside the table must not be cancelled";
}

TEST_F(Thread, CancelOneThread)
{
    struct Self {
        std::atomic<bool> known{false};
        pthread_t id;
    } self;
    ASSERT_EQ(zorvthread_create(
                  [](void *ptr, zorvthread_t *) {
                      Self *s = (Self *)ptr;
                      s->id = pthread_self();
                      s->known = true;
                      for (;;)
                          pause();
                      return 1;
                  },
                  &self),
              0);
    while (!self.known)
        usleep(1000);
    EXPECT_EQ(zorvthread_count(), 1);
    EXPECT_EQ(zorvthread_cancelpthread(self.id), 0);
    EXPECT_EQ(zorvthread_count(), 0);

    // the next creation collects the cancelled thread
    ASSERT_TRUE(tasks_settle_at(baseline));
    Gate g;
    g.open = true;
    g.result = 1;
    ASSERT_EQ(zorvthread_create(gated, &g), 0);
    EXPECT_EQ(zorvthread_count(), 1);
    ASSERT_TRUE(tasks_settle_at(baseline)); // g must outlive the worker
}

// Threads that create threads: the join list and the table stay
// consistent and every thread is collected.
TEST_F(Thread, ConcurrentCreationFromWorkers)
{
    struct Spawner {
        std::atomic<int> children{0};
    } sp;
    constexpr int spawners = 4, per_spawner = 40;
    for (int i = 0; i < spawners; i++)
        ASSERT_EQ(zorvthread_create(
                      [](void *ptr, zorvthread_t *) {
                          Spawner *s = (Spawner *)ptr;
                          for (int k = 0; k < per_spawner; k++) {
                              int rc = zorvthread_create(
                                  [](void *p, zorvthread_t *) {
                                      ((Spawner *)p)->children++;
                                      return 1;
                                  },
                                  s);
                              if (rc != 0)
                                  return 2;
                          }
                          return 1;
                      },
                      &sp),
                  0);
    for (int i = 0; i < 1000 && sp.children < spawners * per_spawner; i++)
        usleep(10000);
    EXPECT_EQ(sp.children.load(), spawners * per_spawner);
    ASSERT_TRUE(tasks_settle_at(baseline));
    zorvthread_shutdown();
    initialised = false;
    EXPECT_EQ(task_count(), baseline);
}

TEST_F(Thread, CreateWithoutTableStillRunsAndCleansUp)
{
    zorvthread_shutdown();
    initialised = false;
    std::atomic<bool> ran{false};
    ASSERT_EQ(zorvthread_create(
                  [](void *p, zorvthread_t *) {
                      *(std::atomic<bool> *)p = true;
                      return 1;
                  },
                  &ran),
              0);
    ASSERT_TRUE(tasks_settle_at(baseline));
    EXPECT_TRUE(ran);
    EXPECT_EQ(zorvthread_count(), 0);
}

// Only a thread of the table is cancelled: the id of a worker that ended
// and detached itself may by now belong to a thread outside the table,
// and an id that was never in the table is no business of the table's.
TEST_F(Thread, CancelByIdLeavesThreadsOutsideTheTable)
{
    struct Ended {
        std::atomic<bool> known{false};
        pthread_t id;
    } ended;
    ASSERT_EQ(zorvthread_create(
                  [](void *ptr, zorvthread_t *) {
                      Ended *e = (Ended *)ptr;
                      e->id = pthread_self();
                      e->known = true;
                      return 0; // ends, detaches, stays in the table
                  },
                  &ended),
              0);
    while (!ended.known)
        usleep(1000);
    ASSERT_TRUE(tasks_settle_at(baseline));

    // likely to be given the ended worker's id
    std::atomic<bool> stop{false}, finished{false};
    std::thread outsider([&] {
        while (!stop)
            usleep(1000);
        finished = true;
    });
    ASSERT_TRUE(tasks_settle_at(baseline + 1));
    for (pthread_t id : {ended.id, outsider.native_handle()})
        EXPECT_EQ(zorvthread_cancelpthread(id), ESRCH);
    usleep(50000);
    stop = true;
    outsider.join();
    EXPECT_TRUE(finished) << "a thread outside the table must not be cancelled";
    EXPECT_EQ(zorvthread_count(), 1) << "the ended worker's entry stays";
}

#if defined(__SANITIZE_ADDRESS__)
bool leaks_found()
{
    return __lsan_do_recoverable_leak_check() != 0;
}
#else
bool leaks_found()
{
    return false;
}
#endif

// A worker that ignores the cancellation is left running by the shut-down.
// When it ends later, after the table (and even a new one) exists, it
// neither uses the old table's lock nor lands in the new table; it
// releases its own entry.
TEST_F(Thread, WorkerLeftRunningAtShutdownEndsCleanly)
{
    struct Stubborn {
        Gate gate;
        std::atomic<bool> done{false};
    } st;
    st.gate.result = 1; // asks to be joined
    ASSERT_EQ(zorvthread_create(
                  [](void *ptr, zorvthread_t *) {
                      Stubborn *s = (Stubborn *)ptr;
                      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
                      int r = gated(&s->gate, nullptr);
                      s->done = true;
                      return r;
                  },
                  &st),
              0);
    while (!st.gate.started)
        usleep(1000);
    zorvthread_shutdown(); // waits for it in vain, about 2 s
    EXPECT_FALSE(st.done);
    EXPECT_EQ(task_count(), baseline + 1) << "left running";

    zorvthread_init();
    st.gate.open = true;
    while (!st.done) // its last touch of st: read before st goes
        usleep(1000);
    ASSERT_TRUE(tasks_settle_at(baseline)) << "it ends on its own";
    EXPECT_EQ(zorvthread_count(), 0);
    Gate next;
    next.open = true;
    next.result = 1;
    ASSERT_EQ(zorvthread_create(gated, &next), 0); // joins what is queued
    ASSERT_TRUE(tasks_settle_at(baseline));
    zorvthread_shutdown();
    initialised = false;
    EXPECT_FALSE(leaks_found()) << "the entry left behind is released by its worker";
}

// The shut-down run by a thread of the table (the daemon's control thread
// ending the process) cancels the others but keeps its caller's entry,
// which the caller's worker still uses when its function returns.
TEST_F(Thread, ShutdownFromAThreadOfTheTable)
{
    struct Closer {
        std::atomic<bool> shut{false};
        std::atomic<int> count_after{-1};
    } cl;
    ASSERT_EQ(zorvthread_create(forever, nullptr), 0);
    ASSERT_EQ(zorvthread_create(
                  [](void *ptr, zorvthread_t *) {
                      Closer *c = (Closer *)ptr;
                      zorvthread_shutdown();
                      c->count_after = zorvthread_count();
                      c->shut = true;
                      return 1; // asks to be joined, but there is no table any more
                  },
                  &cl),
              0);
    initialised = false;
    ASSERT_TRUE(tasks_settle_at(baseline));
    EXPECT_TRUE(cl.shut);
    EXPECT_EQ(cl.count_after, 0);
    EXPECT_FALSE(leaks_found());
}

// --- stop protocol ---

struct Worker {
    mutex_t *lock = mutex_create2("test");
    thread_state_t state = ZORVTHREADSTATE_NULL;
    list_t *list = list_create_fast(LISTTYPE_LL, nullptr);
    ~Worker()
    {
        list_destroy(list);
        mutex_destroy(lock);
    }
};

// Waits on its list without a time limit: only the stop's wake-up gets it
// out, then it reports DEAD under its lock.
int stoppable(void *ptr, zorvthread_t *)
{
    Worker *w = (Worker *)ptr;
    mutex_lock(w->lock);
    w->state = ZORVTHREADSTATE_IDLE;
    mutex_unlock(w->lock);
    for (;;) {
        list_timedwait(w->list, 0);
        mutex_lock(w->lock);
        if (w->state & ZORVTHREADSTATE_STOP) {
            w->state = ZORVTHREADSTATE_DEAD;
            mutex_unlock(w->lock);
            return 1;
        }
        mutex_unlock(w->lock);
    }
}

TEST_F(Thread, StopOneWorker)
{
    Worker w;
    ASSERT_EQ(zorvthread_create(stoppable, &w), 0);
    usleep(50000);
    auto t0 = Clock::now();
    EXPECT_EQ(thread_stopone(w.lock, &w.state, w.list), 0);
    long waited = ms_since(t0);
    EXPECT_EQ(w.state, ZORVTHREADSTATE_DEAD) << "storing DEAD clears the stop bit";
    EXPECT_GE(waited, 100);
    EXPECT_LT(waited, 1000);
    ASSERT_TRUE(tasks_settle_at(baseline)); // w must outlive the worker
}

TEST_F(Thread, StopWaitRounds)
{
    struct Case {
        const char *name;
        thread_state_t state;
        int want_tries;
        long min_ms, max_ms;
    } cases[] = {
        // one round of 100 ms finds it dead, whether or not the stop bit was set
        {"already dead", ZORVTHREADSTATE_DEAD, 0, 100, 1000},
        {"dead with the stop bit", ZORVTHREADSTATE_DEAD | ZORVTHREADSTATE_STOP, 0, 100, 1000},
        // every round fails: about 10 s
        {"stuck in state 1 with the stop bit", 0x41, 100, 10000, 20000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Worker w;
        w.state = c.state;
        auto t0 = Clock::now();
        EXPECT_EQ(thread_wait_for_one(w.lock, &w.state), c.want_tries);
        long waited = ms_since(t0);
        EXPECT_GE(waited, c.min_ms);
        EXPECT_LT(waited, c.max_ms);
        EXPECT_EQ(w.state, c.state) << "waiting changes nothing";
    }
    // stopping a worker that is already dead ends after the first round
    Worker dead;
    dead.state = ZORVTHREADSTATE_DEAD;
    auto t0 = Clock::now();
    EXPECT_EQ(thread_stopone(dead.lock, &dead.state, dead.list), 0);
    EXPECT_LT(ms_since(t0), 1000);
}

TEST_F(Thread, SignalSetsTheBitAndWakesTheList)
{
    Worker w;
    w.state = ZORVTHREADSTATE_BOUND;
    int rc = -1;
    std::thread waiter([&] { rc = list_timedwait(w.list, 20000); });
    usleep(100000);
    auto t0 = Clock::now();
    thread_signal_one(w.lock, &w.state, w.list);
    waiter.join();
    EXPECT_EQ(rc, 0) << "woken, nothing in the list";
    EXPECT_LT(ms_since(t0), 5000);
    EXPECT_EQ(w.state, ZORVTHREADSTATE_BOUND | ZORVTHREADSTATE_STOP);
    thread_signal_one(w.lock, &w.state, nullptr);
    EXPECT_EQ(w.state, 0x48) << "setting it twice changes nothing";
}

} // namespace
