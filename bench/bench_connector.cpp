// Reads of a connector's configured values and look-ups of connectors by
// name, from one and from eight threads.
//
// Configured reads: each iteration renews the thread's pin once (the safe
// point of an instance thread) and makes ten reads, five
// connector_option_getint and five connector_fqeoption_get, against the
// same ten reads from a plain struct of option sets that nothing guards.
// The pinned path shares no lock between threads, so eight threads should
// reach at least six times the rate of one on a machine with eight free
// cores; the plain struct's own scaling shows what the machine allows.
//
// Look-ups: connector_getbyname (read-write lock whose readers share it,
// then the trie) against std::unordered_map under std::shared_mutex.
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "avl-pellan.h"
#include "benchutil.h"
#include "connector.h"
#include "list.h"
#include "ll.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"

namespace {

using zorvbench::best_of;
using zorvbench::keep;
using zorvbench::report;

const int int_keys[5] = {QAP_OPTION_VP, QAP_OPTION_DCS, QAP_OPTION_PRIORITY, QAP_OPTION_PROTOCOLID,
                         QAP_OPTION_SMSCOP};
const int text_keys[5] = {QAP_OPTION_SUBJECT, QAP_OPTION_ORIGIN, QAP_OPTION_ROUTE,
                          QAP_OPTION_PROTOCOLID, QAP_OPTION_SOURCEADDR};

void fill(qap_oh_t *dflt, qap_oh_t *forced)
{
    qap_option_addint(dflt, QAP_OPTION_DCS, 8);
    qap_option_addint(dflt, QAP_OPTION_PRIORITY, 1);
    qap_option_addint(dflt, QAP_OPTION_SMSCOP, 3);
    qap_option_add(dflt, QAP_OPTION_SUBJECT, "subject");
    qap_option_add(dflt, QAP_OPTION_ROUTE, "route");
    qap_option_add(dflt, QAP_OPTION_SOURCEADDR, "12345");
    qap_option_add(forced, QAP_OPTION_ORIGIN, "origin");
}

// The baseline: the same values in a plain struct, read the same way.
struct Plain {
    qap_oh_t dflt, forced;
    int default_vp = 1440;
    vbuf_t *protocolid = nullptr;
};

int plain_getint(const Plain &p, int key, int defval)
{
    if (key == QAP_OPTION_VP)
        return p.default_vp;
    if (key == QAP_OPTION_PROTOCOLID)
        return vbuf_atoi(p.protocolid, defval);
    return qap_oh_getint(&p.dflt, key, defval);
}

const char *plain_fqe(const Plain &p, const QE *qe, int key)
{
    const char *v = qap_oh_get(&p.forced, key);
    if (!v)
        v = qe_option_get(qe, key);
    if (!v && key == QAP_OPTION_PROTOCOLID)
        v = p.protocolid->ptr;
    if (!v)
        v = qap_oh_get(&p.dflt, key);
    return v;
}

// Runs per_thread(iterations) on each of threads threads.
double rate(int threads, const std::function<void(long)> &per_thread)
{
    return threads *
           best_of(3, [&](long n) {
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
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    qap_init_options();
    connector_init();

    connector_t *c = connector_create("BENCH");
    connector_add(c);
    connconf_t *d = connector_conf_begin(c);
    d->default_vp = 1440;
    d->default_protocolid = vbuf_createbuf("65");
    fill(&d->oh_default, &d->oh_forced);
    connector_conf_publish(c);

    Plain plain;
    qap_oh_init(&plain.dflt, 8);
    qap_oh_init(&plain.forced, 8);
    fill(&plain.dflt, &plain.forced);
    plain.protocolid = vbuf_createbuf("65");

    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4670000000");

    auto pinned = [&](long n) {
        connector_pin_t pin{};
        connector_pin(c, &pin);
        long sum = 0;
        for (long i = 0; i < n; i++) {
            connector_pin_renew(&pin);
            for (int k : int_keys)
                sum += connector_option_getint(c, k, 0);
            for (int k : text_keys)
                keep(connector_fqeoption_get(c, qe, k));
        }
        keep(sum);
        connector_unpin(&pin);
    };
    auto direct = [&](long n) {
        long sum = 0;
        for (long i = 0; i < n; i++) {
            keep(&plain);
            for (int k : int_keys)
                sum += plain_getint(plain, k, 0);
            for (int k : text_keys)
                keep(plain_fqe(plain, qe, k));
        }
        keep(sum);
    };

    printf("configured reads: one pin renewal and ten reads per operation\n");
    double p1 = rate(1, pinned), b1 = rate(1, direct);
    report("pinned block, 1 thread", p1, b1, "plain struct");
    double p8 = rate(8, pinned), b8 = rate(8, direct);
    report("pinned block, 8 threads", p8, b8, "plain struct");
    report("pinned block, 8 threads against 1 (goal 6x)", p8, p1, "1 thread");
    report("plain struct, 8 threads against 1", b8, b1, "1 thread");
    // on a loaded machine neither reaches 6x; this ratio near 1 still shows
    // that the pins add no shared lock
    printf("%-44s ratio %.2fx\n", "pinned scaling against plain scaling", (p8 / p1) / (b8 / b1));

    // look-ups by name among 200 connectors
    const int nconn = 200;
    std::vector<std::string> names;
    std::unordered_map<std::string, connector_t *> map;
    std::shared_mutex map_lock;
    for (int i = 0; i < nconn; i++) {
        char name[32];
        snprintf(name, sizeof name, "SMSC_%03d", i);
        names.push_back(name);
        connector_t *k = connector_create(name);
        connector_add(k);
        map[name] = k;
    }
    auto ours = [&](long n) {
        long found = 0;
        for (long i = 0; i < n; i++)
            found += connector_getbyname(names[(size_t)(i % nconn)].c_str()) != nullptr;
        keep(found);
    };
    auto theirs = [&](long n) {
        long found = 0;
        for (long i = 0; i < n; i++) {
            std::shared_lock<std::shared_mutex> g(map_lock);
            auto it = map.find(names[(size_t)(i % nconn)]);
            found += it != map.end() && it->second != nullptr;
        }
        keep(found);
    };
    printf("look-ups by name among %d connectors\n", nconn);
    report("connector_getbyname, 1 thread", rate(1, ours), rate(1, theirs),
           "unordered_map+shared_mutex");
    report("connector_getbyname, 8 threads", rate(8, ours), rate(8, theirs),
           "unordered_map+shared_mutex");

    qe_free(qe);
    qap_oh_destroy(&plain.dflt);
    qap_oh_destroy(&plain.forced);
    vbuf_destroy(plain.protocolid);
    connector_pins_drop();
    connectors_clear();
    connectors_release_all();
    return 0;
}
