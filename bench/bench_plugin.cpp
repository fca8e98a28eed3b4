// Calls of a shared-library plugin's before_send (which goes on at once)
// from 8 threads: called directly, through a bare hand-off to 4 workers
// (a std::mutex + std::condition_variable queue, a condition variable per
// call for the answer), and through plugin_call to a plugin with 4
// workers. The goal is plugin_call at 0.75 of the bare hand-off's rate or
// better: the host adds the request's own list and lock, the response and
// the time-out's bookkeeping to the same two thread switches per call.
#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "confdir.h"
#include "dynconf3.h"
#include "list.h"
#include "ll.h"
#include "plugin.h"
#include "testutil.h"

namespace {

const int callers = 8;
const int workers = 4;

plugin_hook_t hook;

// n calls spread over the callers
template <class F> void spread(long n, F call)
{
    std::vector<std::thread> ts;
    for (int i = 0; i < callers; i++)
        ts.emplace_back([&, i] {
            for (long k = i; k < n; k += callers)
                call();
        });
    for (auto &t : ts)
        t.join();
}

void run_direct(long n)
{
    spread(n, [] {
        pluginrequest_t req{};
        pluginresponse_t resp{};
        req.function = 2;
        zorvbench::keep(hook(nullptr, &req, &resp));
    });
}

// the bare hand-off
struct Job {
    pluginrequest_t req{};
    pluginresponse_t resp{};
    bool done = false;
    std::mutex m;
    std::condition_variable cv;
};

void run_handoff(long n)
{
    std::mutex m;
    std::condition_variable cv;
    std::deque<Job *> q;
    bool stop = false;
    std::vector<std::thread> ws;
    for (int i = 0; i < workers; i++)
        ws.emplace_back([&] {
            for (;;) {
                Job *j;
                {
                    std::unique_lock<std::mutex> g(m);
                    cv.wait(g, [&] { return stop || !q.empty(); });
                    if (q.empty())
                        return;
                    j = q.front();
                    q.pop_front();
                }
                j->resp.result = hook(nullptr, &j->req, &j->resp);
                std::lock_guard<std::mutex> g(j->m);
                j->done = true;
                j->cv.notify_one();
            }
        });
    spread(n, [&] {
        Job j;
        j.req.function = 2;
        {
            std::lock_guard<std::mutex> g(m);
            q.push_back(&j);
        }
        cv.notify_one();
        std::unique_lock<std::mutex> g(j.m);
        j.cv.wait(g, [&] { return j.done; });
        zorvbench::keep(j.resp.result);
    });
    {
        std::lock_guard<std::mutex> g(m);
        stop = true;
    }
    cv.notify_all();
    for (auto &w : ws)
        w.join();
}

void run_plugin_call(long n, http_pluginconfig_t *c)
{
    spread(n, [c] {
        pluginrequest_t *r = pluginrequest_create();
        r->function = 2;
        zorvbench::keep(plugin_call(c, r, nullptr));
    });
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    zorvtest::register_lists_and_options();
    void *lib = dlopen(ZORV_BENCHPLUGIN, RTLD_NOW);
    if (!lib || !(hook = (plugin_hook_t)dlsym(lib, "before_send"))) {
        fprintf(stderr, "cannot load %s\n", ZORV_BENCHPLUGIN);
        return 1;
    }
    zorvtest::ConfigDir dir;
    dir.set("LIB", ZORV_BENCHPLUGIN);
    dynconf3_t *dc3 = dir.load("PLUGIN fast <\nLIBRARY=@LIB@\nINSTANCES=" +
                               std::to_string(workers) + "\n>\n");
    if (!dc3 || plugin_createall(dc3) != 0 || plugins_start(dc3) != 0) {
        fprintf(stderr, "cannot start the plugin\n");
        return 1;
    }
    http_pluginconfig_t *c = plugin_find("fast");
    // interleaved, so that a change in the machine's load hits all alike
    std::vector<double> direct, handoff, host;
    for (int round = 0; round < 5; round++) {
        direct.push_back(zorvbench::ops_per_second(run_direct));
        handoff.push_back(zorvbench::ops_per_second(run_handoff));
        host.push_back(zorvbench::ops_per_second([c](long n) { run_plugin_call(n, c); }));
    }
    double d = median(direct), h = median(handoff), p = median(host);
    printf("medians of 5 runs, %d calling threads: direct %.0f calls/s (%.0f ns), "
           "hand-off %.0f calls/s (%.0f ns), plugin_call %.0f calls/s (%.0f ns)\n",
           callers, d, 1e9 / d, h, 1e9 / h, p, 1e9 / p);
    zorvbench::report("plugin_call, 4 workers, 8 callers (goal 0.75x)", p, h,
                      "mutex+cv hand-off");
    zorvbench::report("direct call of the hook, 8 callers", d, h, "mutex+cv hand-off");
    plugin_stop_all();
    plugin_shutdown();
    dlclose(lib);
    return 0;
}
