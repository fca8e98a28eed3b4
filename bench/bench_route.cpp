// Route decisions over 1,000 route entries: 500 entries name a connector
// and 500 a connector group in their ROUTE, and entries without a ROUTE go
// to a route-list double of 1,000 rules (destination prefix to connector),
// from one and from eight threads (each with an instance of its own),
// against a std::unordered_map look-up under a std::shared_mutex in the
// same run. Then connector_split of 160-, 161- and 480-character texts
// against a memcpy slicer.
//
// Goals: at least one million decisions a second on one thread, eight
// threads at least four times one; at least one million single-part
// splits a second. The program says when a goal is missed.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "avl-pellan.h"
#include "benchutil.h"
#include "connector.h"
#include "connectorgroup.h"
#include "connectorin.h"
#include "connectorout.h"
#include "list.h"
#include "ll.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "routelist.h"
#include "vbuf.h"

namespace {

using zorvbench::best_of;
using zorvbench::keep;
using zorvbench::report;

constexpr int N = 1000;
std::vector<connector_t *> targets;
std::unordered_map<std::string, connector_t *> rules; // destination -> connector

double rate(int threads, const std::function<void(int, long)> &per_thread)
{
    return threads * best_of(3, [&](long n) {
               std::vector<std::thread> ts;
               for (int t = 0; t < threads; t++)
                   ts.emplace_back([&, t] { per_thread(t, n); });
               for (auto &t : ts)
                   t.join();
           });
}

// Decisions per second of processor time with the given threads, each
// making n: on a shared machine the threads' wall-clock rate says as much
// about the other load as about us, while the processor time per decision
// grows only with what the threads contend for (lines moving between the
// cores, waits on locks).
double per_cpu_second(int threads, long n, const std::function<void(int, long)> &per_thread)
{
    timespec t0, t1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] { per_thread(t, n); });
    for (auto &t : ts)
        t.join();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    double cpu = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    return cpu > 0 ? (double)threads * (double)n / cpu : 0;
}

connector_t *make(const std::string &name)
{
    connector_t *c = connector_create(name.c_str());
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_YXE;
    connector_add(c);
    connector_conf_begin(c);
    connector_conf_publish(c);
    connector_createchild(c);
    return c;
}

} // namespace

// the route-list double (the linker's --wrap sends the router's calls
// here): the rule of the entry's destination
extern "C" connector_t *__wrap_routelist_route(connectorchild_t *, routelist_t *, QE *qe, int *)
{
    const char *d = qe_option_get(qe, QAP_OPTION_DESTADDR);
    auto it = rules.find(d ? d : "");
    return it == rules.end() ? nullptr : it->second;
}

int main()
{
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    qap_init_options();
    connector_init();

    for (int i = 0; i < N; i++)
        targets.push_back(make("OUT" + std::to_string(i)));
    for (int i = 0; i < N / 2; i++) {
        connectorgroup_t *g = connectorgroup_get_new(("GROUP" + std::to_string(i)).c_str());
        g->type = i % 2 ? CONNECTORGROUP_TYPE_LB : CONNECTORGROUP_TYPE_FAILOVER;
        connectorgroup_add(g, targets[i], 1 + i % 3);
        connectorgroup_add(g, targets[N - 1 - i], 2);
        mutex_unlock(g->lock);
    }
    for (int i = 0; i < N; i++)
        rules["47" + std::to_string(10000 + i)] = targets[(i * 7) % N];

    // 1,000 entries: connectors, groups and route-list destinations
    std::vector<QE *> entries;
    for (int i = 0; i < N; i++) {
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_DESTADDR, ("47" + std::to_string(10000 + i)).c_str());
        if (i % 3 == 0)
            qe_option_add(qe, QAP_OPTION_ROUTE, ("OUT" + std::to_string(i)).c_str());
        else if (i % 3 == 1)
            qe_option_add(qe, QAP_OPTION_ROUTE, ("GROUP" + std::to_string(i / 2)).c_str());
        entries.push_back(qe);
    }
    // one receiving instance and one copy of the entries per thread
    connector_t *in = make("IN");
    std::vector<connectorchild_t *> receivers;
    std::vector<std::vector<QE *>> copies;
    for (int t = 0; t < 8; t++) {
        receivers.push_back(t == 0 ? connector_getchild(in, 0) : connector_createchild(in));
        std::vector<QE *> mine;
        for (QE *qe : entries)
            mine.push_back(qe_duplicate(qe));
        copies.push_back(mine);
    }

    // the baseline: the same names looked up in a map under a shared lock
    std::unordered_map<std::string, connector_t *> names;
    for (int i = 0; i < N; i++)
        names["OUT" + std::to_string(i)] = targets[i];
    std::shared_mutex names_lock;
    std::vector<std::string> keys;
    for (int i = 0; i < N; i++)
        keys.push_back("OUT" + std::to_string((i * 13) % N));
    auto baseline = [&](int, long n) {
        long found = 0;
        for (long i = 0; i < n; i++) {
            std::shared_lock<std::shared_mutex> g(names_lock);
            found += names.count(keys[i % N]);
        }
        keep(found);
    };
    auto decisions = [&](int t, long n) {
        long found = 0;
        for (long i = 0; i < n; i++) {
            int err = 0;
            // each thread at its own place in the entries, as different
            // messages arrive on different sessions
            QE *qe = copies[t][(i + t * 131) % N];
            found += connector_xroute2(receivers[t], qe, 1, &err) != nullptr;
        }
        connector_pins_drop();
        keep(found);
    };
    double one = rate(1, decisions), eight = rate(8, decisions);
    double base1 = rate(1, baseline), base8 = rate(8, baseline);
    report("route decisions, 1 thread", one, base1, "map look-up under shared_mutex");
    report("route decisions, 8 threads", eight, base8, "map look-up under shared_mutex");
    double cpu1 = per_cpu_second(1, 2000000, decisions);
    double cpu8 = per_cpu_second(8, 500000, decisions);
    std::printf("route decisions per processor second: 1 thread %.0f, 8 threads %.0f (%.2fx)\n",
                cpu1, cpu8, cpu1 > 0 ? cpu8 / cpu1 : 0.0);
    if (one < 1e6)
        std::printf("GOAL MISSED: %.0f decisions/s on one thread, below 1,000,000\n", one);
    if (eight < 4 * one)
        std::printf("GOAL MISSED: 8 threads give %.2fx one thread, below 4x\n", eight / one);

    // splitting
    connectorchild_t *sender = connector_getchild(targets[0], 0);
    for (int len : {160, 161, 480}) {
        QE *qe = qe_create();
        std::string text(len, 'a');
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, "4711");
        qe_option_add(qe, QAP_OPTION_DESTADDR, "4799");
        qe_option_addint(qe, QAP_OPTION_CHARCODE, 2);
        qe_option_add2(qe, QAP_OPTION_MESSAGE, text.data(), len);
        pbuf_t *parts = pbuf_create(8, 8, qepdu_free);
        double ours = best_of(3, [&](long n) {
            for (long i = 0; i < n; i++) {
                connector_split(sender, parts, qe, nullptr);
                pbuf_clear(parts);
            }
            connector_pins_drop();
        });
        std::vector<char> out(len);
        double slicer = best_of(3, [&](long n) {
            long sum = 0;
            for (long i = 0; i < n; i++)
                for (int off = 0; off < len; off += 134) {
                    int l = len - off < 134 ? len - off : 134;
                    std::memcpy(out.data(), text.data() + off, l);
                    sum += out[0];
                }
            keep(sum);
        });
        report("connector_split of " + std::to_string(len) + " characters", ours, slicer,
               "memcpy slicer");
        if (len == 160 && ours < 1e6)
            std::printf("GOAL MISSED: %.0f single-part splits/s, below 1,000,000\n", ours);
        pbuf_free(parts);
        qe_free(qe);
    }

    for (auto &mine : copies)
        for (QE *qe : mine)
            qe_free(qe);
    for (QE *qe : entries)
        qe_free(qe);
    connectorgroups_cleanup();
    connector_pins_drop();
    connectors_clear();
    connectors_release_all();
    return 0;
}
