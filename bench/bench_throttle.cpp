// throttle_check of one speed-1999 throttle from eight threads, whose clock
// seam moves one millisecond per reading so that no call ever waits: the
// cost of the check itself (its lock, the ring, the bookkeeping), against
// one thread incrementing an uncontended atomic counter in the same run.
// Below one million checks per second in total the throttle would cost a
// busy gateway more than its rate limit is worth: the program says so.
#include <atomic>
#include <cstdio>
#include <functional>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "throttle.h"

namespace {

using zorvbench::best_of;
using zorvbench::keep;
using zorvbench::report;

std::atomic<long> ticks{0};

// 1 ms per reading: any 1999 consecutive checks span 1.999 s
int stepping_clock(struct timeval *now)
{
    long t = ticks.fetch_add(1, std::memory_order_relaxed);
    now->tv_sec = 1000 + t / 1000;
    now->tv_usec = (t % 1000) * 1000;
    return 0;
}

double rate(int threads, const std::function<void(long)> &per_thread)
{
    return threads * best_of(3, [&](long n) {
               std::vector<std::thread> ts;
               for (int t = 0; t < threads; t++)
                   ts.emplace_back([&] { per_thread(n); });
               for (auto &t : ts)
                   t.join();
           });
}

} // namespace

int main()
{
    throttle_set_clock(stepping_clock);
    throttle_t *t = throttle_create(1999, -1);

    std::atomic<long> counter{0};
    auto baseline = [&](long n) {
        for (long i = 0; i < n; i++)
            counter.fetch_add(1, std::memory_order_relaxed);
        keep(counter.load());
    };
    auto checks = [&](long n) {
        for (long i = 0; i < n; i++)
            throttle_check(t, THROTTLETYPE_RECEIVE, "BENCH", nullptr);
    };

    double base = rate(1, baseline);
    double ours = rate(8, checks);
    report("throttle_check, speed 1999, 8 threads", ours, base, "atomic increment, 1 thread");
    if (t->throttle_count != 0)
        printf("finding: %d checks waited although the clock never asked them to\n",
               t->throttle_count);
    if (ours < 1e6)
        printf("finding: below 1,000,000 checks per second in total (%.0f)\n", ours);
    throttle_destroy(t);
    throttle_set_clock(nullptr);
    return 0;
}
