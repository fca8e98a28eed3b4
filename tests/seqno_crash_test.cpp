// ctest-labels: tsan
// Message ids across crashes: a process that takes ids from many threads
// on a real spool directory is killed at random moments and started again
// on the same directory; no id it ever returned may come back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "confdir.h"
#include "neighbours.h"
#include "queuetypedefs.h"
#include "seqno.h"
#include "testutil.h"
#include "zorvd.h"

namespace {

constexpr int kThreads = 16;
constexpr uint32_t kPerThread = 1u << 15;

// What a child reports, in memory shared with the parent: each thread
// writes an id into its own row after xgetseqno returned it, then counts
// it, so every counted id was returned before the kill.
struct Reports {
    std::atomic<int> refused;
    std::atomic<uint32_t> count[kThreads];
    int64_t ids[kThreads][kPerThread];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

int64_t stored_bound(const std::string &path)
{
    return std::strtoll(zorvtest::read_file(path).c_str(), nullptr, 10);
}

// The child: takes ids from all its threads until it is killed.
[[noreturn]] void take_ids_until_killed(dynconf3_t *dc3, Reports *r)
{
    if (qe_seqno_init(dc3, BACKEND_LEVELDB) != 0)
        _exit(3);
    qe_seqno_schema_checked(-1);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([r, t] {
            uint32_t n = 0;
            while (n < kPerThread) {
                int64_t id = 0;
                char text[QEID_SIZE];
                if (xgetseqno(&id, text) != 0) {
                    r->refused.fetch_add(1);
                    continue;
                }
                r->ids[t][n] = id;
                r->count[t].store(++n, std::memory_order_release);
            }
        });
    for (auto &t : ts)
        t.join();
    // every row is full: wait for the kill
    for (;;)
        pause();
}

bool reaped(pid_t pid, int *status)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid)
            return true;
        if (got < 0)
            return false;
        usleep(1000);
    }
    return false;
}

TEST(SeqnoCrashTest, IdsUniqueAcrossKillsAtRandomMoments)
{
    zorvtest::TempDir spool;
    zorvtest::ConfigDir conf;
    zorvtest::set_spooldir(spool.path());
    seqno_start = -1;
    dynconf3_t *dc3 = conf.load("IDWINDOW=1\n");
    ASSERT_NE(dc3, nullptr);
    void *mem = mmap(nullptr, sizeof(Reports), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Reports *r = new (mem) Reports();

    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> kill_after_us(2000, 100000);
    const std::string file = spool.file("seqno2");
    std::set<int64_t> seen;
    size_t total = 0;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int64_t bound_before = stored_bound(file);
        r->refused = 0;
        for (auto &c : r->count)
            c = 0;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            take_ids_until_killed(dc3, r);
        // the kill lands while ids are being taken: after the first one
        bool started = zorvtest::eventually(
            [r] {
                for (auto &c : r->count)
                    if (c.load() > 0)
                        return true;
                return false;
            },
            std::chrono::seconds(20));
        if (started)
            usleep((useconds_t)kill_after_us(rng));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_TRUE(reaped(pid, &status));
        ASSERT_TRUE(started);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        // Every id returned lies beyond the bound the start found and
        // below the bound the kill left behind, and none repeats.
        const int64_t bound_after = stored_bound(file);
        EXPECT_EQ(r->refused.load(), 0);
        size_t dup = 0, below = 0, above = 0, unordered = 0, round_ids = 0;
        for (int t = 0; t < kThreads; t++) {
            uint32_t n = r->count[t].load(std::memory_order_acquire);
            for (uint32_t i = 0; i < n; i++) {
                int64_t id = r->ids[t][i];
                dup += !seen.insert(id).second;
                below += id <= bound_before;
                above += id >= bound_after;
                unordered += i > 0 && r->ids[t][i - 1] >= id;
            }
            round_ids += n;
        }
        EXPECT_GT(round_ids, 0u);
        EXPECT_EQ(dup, 0u);
        EXPECT_EQ(below, 0u) << "bound at start " << bound_before;
        EXPECT_EQ(above, 0u) << "bound after the kill " << bound_after;
        EXPECT_EQ(unordered, 0u);
        total += round_ids;
        if (HasFailure())
            break;
    }
    RecordProperty("ids", (int)total);
    munmap(mem, sizeof(Reports));
    zorvtest::set_spooldir("");
}

} // namespace
