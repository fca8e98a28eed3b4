// Tokyo Cabinet's race-test yields are skipped in its hash database and
// B+ tree once the daemon's start has found their code; the in-memory
// maps' yields, its real wait and everyone else's yields are made.
#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <tcbdb.h>
#include <tchdb.h>
#include <tcutil.h>
#include <thread>

#include "tcyield.h"
#include "testutil.h"

namespace {

long involuntary_switches()
{
    struct rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nivcsw;
}

// Keeps the calling thread's core busy with a thread that never waits: a
// yield of the caller then hands the core over.
struct Competitor {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::thread thread;
    cpu_set_t one;
    Competitor()
    {
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        thread = std::thread([this] {
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            running = true;
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
        while (!running)
            sched_yield();
    }
    ~Competitor()
    {
        stop = true;
        thread.join();
    }
};

// the involuntary switches of n rounds of work beside a busy thread
template <typename F>
long switches_of(int n, F work)
{
    Competitor busy;
    long before = involuntary_switches();
    for (int i = 0; i < n; i++)
        work();
    return involuntary_switches() - before;
}

TEST(TcYield, TheFileDatabasesTestYieldsAreSkippedAndOthersMade)
{
    ASSERT_EQ(tc_quiet_test_yields(), 0);
    struct Site {
        const char *function;
        int skipped;
    } sites[] = {{"tchdbget", 1}, {"tcbdbput", 1}, {"tcmapget", 0}, {"tcsleep", 0}};
    for (const Site &s : sites) {
        auto *f = (const char *)dlsym(RTLD_DEFAULT, s.function);
        ASSERT_NE(f, nullptr) << s.function;
        EXPECT_EQ(tc_test_yield_skipped(f + 16), s.skipped) << s.function;
    }
    EXPECT_EQ(tc_test_yield_skipped((const void *)&involuntary_switches), 0);

    zorvtest::TempDir dir;
    TCHDB *hdb = tchdbnew();
    ASSERT_TRUE(tchdbsetmutex(hdb));
    ASSERT_TRUE(tchdbopen(hdb, dir.file("yields.tch").c_str(), HDBOWRITER | HDBOCREAT));
    ASSERT_TRUE(tchdbput2(hdb, "alice", "1"));
    TCMAP *map = tcmapnew();
    tcmapput2(map, "alice", "1");
    int found = 0;
    // a check or more a call, a test yield every 32 checks, each a switch
    // to the busy thread when it is made: some 150 or more a row
    const long files = switches_of(2000, [&] {
        char *v = tchdbget2(hdb, "alice");
        found += v != nullptr;
        tcfree(v);
    });
    const long maps = switches_of(2000, [&] { found += tcmapget2(map, "alice") != nullptr; });
    const long ours = switches_of(40, [] { sched_yield(); });
    EXPECT_EQ(found, 4000);
    tcmapdel(map);
    tchdbclose(hdb);
    tchdbdel(hdb);
    // a handful of ends of the time slice at most where skipped
    EXPECT_LT(files, 30);
    EXPECT_GE(maps, 30);
    EXPECT_GE(ours, 20);
}

} // namespace
