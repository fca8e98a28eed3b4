// ctest-labels: tsan
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mutex.h"

namespace {

// The value is a plain long without atomics, so a correct total depends entirely on the mutex. The
// pointer may be null, which the first test uses.
struct Counter {
    mutex_t *lock;
    long value = 0;
};

void bump(void *arg)
{
    ((Counter *)arg)->value++;
}

TEST(Mutex, NullMutexAndNullFunctionDoNothing)
{
    // Zero here means that no lock was taken. A successful mutex_lock gives 1, as the threaded
    // test checks.
    EXPECT_EQ(mutex_lock(nullptr), 0);
    EXPECT_EQ(mutex_lock_long(nullptr), 0);
    mutex_unlock(nullptr);
    mutex_destroy(nullptr);
    Counter c{nullptr};
    mutex_locked(nullptr, bump, &c);
    EXPECT_EQ(c.value, 0) << "no mutex: the function is not run either";

    mutex_t *m = mutex_create2("test");
    mutex_locked(m, nullptr, nullptr);
    // still usable: the NULL-function call locked and unlocked it
    EXPECT_EQ(mutex_lock_long(m), 0);
    mutex_unlock(m);
    mutex_destroy(m);
}

TEST(Mutex, BothKindsExcludeEachOther)
{
    // Both creators have the same signature, so one body covers both kinds of mutex.
    for (auto create : {mutex_create2, mutex_create_spinlock2}) {
        Counter c{create("test")};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&c] {
                for (int i = 0; i < 20000; i++) {
                    // Odd rounds use mutex_locked and even rounds the explicit pair, so the two
                    // ways in must exclude each other too. Each of the 4 threads adds 20000, which
                    // makes 80000.
                    if (i % 2) {
                        mutex_locked(c.lock, bump, &c);
                    } else {
                        ASSERT_EQ(mutex_lock(c.lock), 1);
                        c.value++;
                        mutex_unlock(c.lock);
                    }
                }
            });
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(c.value, 4 * 20000);
        mutex_destroy(c.lock);
    }
}

#ifndef __SANITIZE_THREAD__
// A lock that fails must not let the caller run on unprotected.
TEST(MutexDeathTest, FailedLockEndsTheProcess)
{
    // This style runs the death test in a freshly started process instead of continuing in a plain
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            mutex_t m;
            pthread_mutex_init(&m.mutex, nullptr);
            pthread_mutex_destroy(&m.mutex); // a broken mutex: locking gives EINVAL
            mutex_lock(&m);
            fprintf(stderr, "went on without the lock\n");
            exit(0);
        },
        testing::KilledBySignal(SIGABRT), "");
}
#endif

} // namespace
