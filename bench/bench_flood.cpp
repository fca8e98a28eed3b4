// flood_isok on one connector's filter from eight threads, as the instances
// of an INCOMING connector share it: spread over 100,000 destinations, and
// all to one hot destination (a flood, refused beyond 100 per second), each
// against one thread incrementing an uncontended atomic counter in the same
// run. The filter allows 100 messages per second and destination, so the
// spread case passes every message and the map keeps its size. One thread's
// rate over the spread is printed beside it: the filter has one lock and
// one recency list per connector, so eight threads that do nothing but
// check take turns on them, and the total falls below one thread's. Below
// one million checks per second in total the program says so.
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "avl-pellan.h"
#include "benchutil.h"
#include "connector.h"
#include "flood.h"
#include "list.h"
#include "ll.h"
#include "qap.h"
#include "queue.h"

namespace {

using zorvbench::best_of;
using zorvbench::keep;
using zorvbench::report;

double rate(int threads, const std::function<void(int, long)> &per_thread)
{
    return threads * best_of(3, [&](long n) {
               std::vector<std::thread> ts;
               for (int t = 0; t < threads; t++)
                   ts.emplace_back([&, t] {
                       per_thread(t, n);
                       connector_pins_drop();
                   });
               for (auto &t : ts)
                   t.join();
           });
}

} // namespace

int main()
{
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    qap_init_options();
    connector_init();
    connector_t *c = connector_create("BENCH");
    c->type = CONNECTOR_TYPE_INCOMING;
    connector_add(c);
    connconf_t *d = connector_conf_begin(c);
    d->flood_filter = flood_from_string("1:100");
    connector_conf_publish(c);
    connectorchild_t *cc = connector_createchild(c);

    const int ndest = 100000;
    std::vector<QE *> spread;
    for (int i = 0; i < ndest; i++) {
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_DESTADDR, ("4670" + std::to_string(1000000 + i)).c_str());
        spread.push_back(qe);
    }
    QE *hot = qe_create();
    qe_option_add(hot, QAP_OPTION_DESTADDR, "46700000000");

    std::atomic<long> counter{0};
    auto baseline = [&](int, long n) {
        for (long i = 0; i < n; i++)
            counter.fetch_add(1, std::memory_order_relaxed);
        keep(counter.load());
    };
    std::atomic<long> refused{0};
    auto spread_checks = [&](int t, long n) {
        long r = 0;
        long offset = (long)t * (ndest / 8);
        for (long i = 0; i < n; i++)
            r += flood_isok(cc, spread[(size_t)((i + offset) % ndest)], time(nullptr)) != 0;
        refused += r;
    };
    auto hot_checks = [&](int, long n) {
        long r = 0;
        for (long i = 0; i < n; i++)
            r += flood_isok(cc, hot, time(nullptr)) != 0;
        refused += r;
    };

    double base = rate(1, baseline);
    double s1 = rate(1, spread_checks);
    report("flood_isok, 100,000 destinations, 1 thread", s1, base, "atomic increment, 1 thread");
    double s = rate(8, spread_checks);
    report("flood_isok, 100,000 destinations, 8 threads", s, base, "atomic increment, 1 thread");
    report("flood_isok, 100,000 destinations, 8 against 1", s, s1, "1 thread");
    printf("  refused %ld\n", refused.exchange(0));
    double h = rate(8, hot_checks);
    report("flood_isok, one hot destination, 8 threads", h, base, "atomic increment, 1 thread");
    printf("  refused %ld\n", refused.exchange(0));
    for (double r : {s, h})
        if (r < 1e6)
            printf("finding: below 1,000,000 checks per second in total (%.0f): eight threads "
                   "serialise on the filter's lock and its shared recency list\n",
                   r);
    long inmap;
    int fw, bw;
    flood_get_count(d->flood_filter, &inmap, &fw, &bw);
    printf("  filter holds %ld destinations (list %d/%d)\n", inmap, fw, bw);

    for (QE *qe : spread)
        qe_free(qe);
    qe_free(hot);
    connector_pins_drop();
    connectors_clear();
    connectors_release_all();
    return 0;
}
