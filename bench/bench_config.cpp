// Cost of reading a setting of the current configuration from any thread:
// the integer and text getters with a NULL snapshot take the configuration
// mutex and copy, which every message pays for the settings it reads.
// Baseline: a std::unordered_map keyed by key number under one std::mutex.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "benchutil.h"
#include "dynconf3.h"
#include "memory.h"
#include "util.h"
#include "vbuf.h"

namespace {

using zorvbench::best_of;
using zorvbench::keep;
using zorvbench::report;

// Runs body(calls) on each of nthreads threads, n calls in all.
void on_threads(int nthreads, long n, const std::function<void(long)> &body)
{
    // One thread runs on the caller's own, so that figure holds no cost of starting and joining a
    // thread.
    if (nthreads == 1) {
        body(n);
        return;
    }
    std::vector<std::thread> threads;
    // Each thread gets its own copy of body, but what the lambda captured by reference stays with
    // the caller. That holds because every thread is joined before the return.
    for (int t = 0; t < nthreads; t++)
        threads.emplace_back(body, n / nthreads);
    for (auto &t : threads)
        t.join();
}

// Filled before any thread starts, hence without the lock. Afterwards both maps are read under the
// one mutex.
struct baseline_t {
    std::mutex lock;
    std::unordered_map<int, long> longs;
    std::unordered_map<int, std::string> texts;
};

} // namespace

int main()
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // string literal.
    char dirbuf[] = "/tmp/zorvbench.XXXXXX";
    if (!mkdtemp(dirbuf)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = dirbuf;
    std::string cfg = dir + "/server.cfg";
    FILE *f = fopen(cfg.c_str(), "w");
    if (!f)
        return 1;
    // a configuration of realistic size: general keys and a few connectors
    fprintf(f, "LOGLEVEL=INFO\nNODEID=3\nSERVERNAME=gateway-bench-01\nDLRSSIZE=100000\n"
               "DLRMSG_DELIVERED=Your message was delivered\nMAXTOTALQUEUESIZE=500000\n");
    for (int i = 0; i < 20; i++)
        fprintf(f, "CONNECTOR c%d <\nPROTOCOL=SMPP\nADDRESS=smsc%d:2775\nWINDOWSIZE=10\n>\n", i,
                i);
    // Closing writes out the buffered text, which must be on file before dynconf3_new loads it.
    fclose(f);

    // A heap copy, because zorv_free releases it at the end.
    zorvdir = xstrdup(dir.c_str());
    static char *noenv[] = {nullptr};
    zorv_envp = noenv;
    vbuf_init_cache();
    dynconf3_init();
    dynconf3_t *conf = dynconf3_new();
    if (!conf) {
        fprintf(stderr, "bench_config: the configuration did not load\n");
        return 1;
    }
    // The getters called with a null snapshot read the current configuration, so this has to
    // precede the first measurement.
    dynconf3_use(conf);

    baseline_t base;
    // Node id and delivery text equal those in the file, so both sides fetch the same number and
    // copy the same 26 characters.
    base.longs = {{CONF_LOGLEVEL, 4}, {CONF_NODEID, 3}, {CONF_DLRSSIZE, 100000},
                  {CONF_MAXTOTALQUEUESIZE, 500000}};
    base.texts = {{CONF_SERVERNAME, "gateway-bench-01"},
                  {CONF_DLRMSG_DELIVERED, "Your message was delivered"}};

    // The count n is shared out among the threads, so the rates are totals: perfect scaling would
    // show eight times the single-thread rate.
    for (int nthreads : {1, 8}) {
        std::string suffix = nthreads == 1 ? " (1 thread)" : " (8 threads)";
        double ours = best_of(3, [&](long n) {
            on_threads(nthreads, n, [](long calls) {
                // Each thread adds up in a local and hands it over once, so the threads contend
                // only for what is being measured.
                long sum = 0;
                for (long i = 0; i < calls; i++)
                    sum += dynconf3_get_long_value(nullptr, CONF_NODEID, 0);
                keep(sum);
            });
        });
        double baseline = best_of(3, [&](long n) {
            on_threads(nthreads, n, [&](long calls) {
                long sum = 0;
                for (long i = 0; i < calls; i++) {
                    // Taken anew in each round and held over both the look-up and the read, as a
                    // caller fetching a single setting would do.
                    std::lock_guard<std::mutex> g(base.lock);
                    auto it = base.longs.find(CONF_NODEID);
                    sum += it == base.longs.end() ? 0 : it->second;
                }
                keep(sum);
            });
        });
        report("integer getter, current snapshot" + suffix, ours, baseline, "mutex+unordered_map");

        ours = best_of(3, [&](long n) {
            on_threads(nthreads, n, [](long calls) {
                // Starts null, is passed to the getter again in each round, and is destroyed once
                // per thread after the last call.
                vbuf_t *v = nullptr;
                for (long i = 0; i < calls; i++)
                    dynconf3_get_string_value(nullptr, CONF_DLRMSG_DELIVERED, &v);
                keep(v);
                vbuf_destroy(v);
            });
        });
        baseline = best_of(3, [&](long n) {
            on_threads(nthreads, n, [&](long calls) {
                std::string copy;
                for (long i = 0; i < calls; i++) {
                    std::lock_guard<std::mutex> g(base.lock);
                    auto it = base.texts.find(CONF_DLRMSG_DELIVERED);
                    // The conditional builds a new string each time, which is then moved into
                    // copy, so the text is copied under the lock in every round.
                    copy = it == base.texts.end() ? std::string() : it->second;
                }
                keep(copy.size());
            });
        });
        report("text getter, current snapshot" + suffix, ours, baseline, "mutex+unordered_map");
    }

    // For comparison: a module reading the snapshot handed to its init or
    // refresh function takes no lock.
    double direct = best_of(3, [&](long n) {
        long sum = 0;
        for (long i = 0; i < n; i++)
            sum += dynconf3_get_long_value(conf, CONF_NODEID, 0);
        keep(sum);
    });
    // Measured again right after the direct read and with the same loop, so the two differ only in
    // the snapshot argument.
    double locked = best_of(3, [&](long n) {
        long sum = 0;
        for (long i = 0; i < n; i++)
            sum += dynconf3_get_long_value(nullptr, CONF_NODEID, 0);
        keep(sum);
    });
    report("integer getter, given snapshot (1 thread)", direct, locked, "current snapshot");

    // The configuration goes before the vbuf cache, the reverse of the order in which they were
    // set up.
    dynconf3_destroy();
    vbuf_cleanup();
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(cfg.c_str());
    rmdir(dir.c_str());
    zorv_free(zorvdir);
    zorvdir = nullptr;
    return 0;
}
