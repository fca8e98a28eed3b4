// ctest-labels: tsan
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "rwlock.h"

namespace {

// Checks the lock calls first with null, then with four threads sharing a counter that only the
// lock protects.
TEST(RwLock, NullDoesNothing)
{
    rwlock_readlock(nullptr);
    rwlock_writelock(nullptr);
    rwlock_unlock_reader(nullptr);
    rwlock_unlock_writer(nullptr);
    rwlock_free(nullptr);
}

// One mutex for both roles: a reader shuts out other readers too.
TEST(RwLock, HoldersAreSerialised)
{
    rwlock_t *l = rwlock_create();
    rwlock_readlock(l);
    // The mutex is not recursive, so even the thread that holds it gets EBUSY here.
    EXPECT_EQ(pthread_mutex_trylock(&l->data.mutex.mutex), EBUSY);
    rwlock_unlock_reader(l);

    long value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; i++) {
                if (t % 2) {
                    rwlock_writelock(l);
                    value++;
                    rwlock_unlock_writer(l);
                } else {
                    rwlock_readlock(l);
                    long seen = value;
                    (void)seen;
                    rwlock_unlock_reader(l);
                }
            }
        });
    for (auto &t : threads)
        t.join();
    // Threads 1 and 3 write, 5000 times each, which makes 10000; overlapping writers could lose
    // increments and end lower.
    EXPECT_EQ(value, 2 * 5000);
    rwlock_free(l);
}

} // namespace
