// Routing by a route list of 10,000 destination-prefix entries interleaved
// with 50 condition and expression entries, random destinations: the
// prefix index against the test of every entry in file order (the plain
// scan), on one thread and on eight, after checking that both choose the
// same connector for every destination.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "avl-pellan.h"
#include "benchutil.h"
#include "connector.h"
#include "list.h"
#include "ll.h"
#include "qap.h"
#include "queue.h"
#include "routelist.h"
#include "util.h"

namespace {

using zorvbench::best_of;
using zorvbench::keep;
using zorvbench::report;

connector_t *make(const std::string &name)
{
    connector_t *c = connector_create(name.c_str());
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_YXE;
    connector_add(c);
    connconf_t *d = connector_conf_begin(c);
    d->maxqueuesize = -1;
    d->maxqueuesize_soft = -1;
    connector_conf_publish(c);
    connector_createchild(c);
    return c;
}

// Each thread makes n calls, so the rate that best_of measures for n is multiplied by the thread
// count: 2 million per thread on 8 threads comes out as 16 million. Starting and joining the
// threads falls inside the timed call.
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

} // namespace

int main()
{
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    qap_init_options();
    connector_init();
    routelist_init(0);
    // OUT0 to OUT19 are the targets the generated rules name, so this count has to match the rng()
    // % 20 below.
    for (int i = 0; i < 20; i++)
        make("OUT" + std::to_string(i));

    // The fixed seed gives the same rules and destinations on every run. Rules and destinations
    // draw from this one generator in turn, so an added or removed draw changes everything
    // generated after it.
    std::mt19937 rng(7);
    auto digits = [&](int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += (char)('0' + rng() % 10);
        return s;
    };
    std::string text;
    for (int i = 0; i < 10000; i++) {
        // appended piece by piece: GCC 12 warns falsely (-Wrestrict) on
        // a literal + std::string temporary
        text += '%';
        // Prefixes are 3 to 6 digits long, so one destination can match several rules.
        text += digits(3 + rng() % 4);
        text += " OUT";
        text += std::to_string(rng() % 20);
        text += '\n';
        // True at i = 199, 399, 599 and so on, 50 times in all: 199 adds an expression rule, 399 a
        // PRIORITY rule, in turn.
        if (i % 200 == 199) {
            if (i % 400 == 399) {
                text += "?PRIORITY=9 OUT0\n";
            } else {
                text += "%/";
                text += digits(2);
                text += "[0-4]{3}9 OUT1\n";
            }
        }
    }
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/zorvbench.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string file = std::string(dir) + "/routes.txt";
    FILE *f = fopen(file.c_str(), "w");
    if (!f)
        return 1;
    fputs(text.c_str(), f);
    fclose(f);
    routelist_t *list = routelist_load(nullptr, file.c_str());
    routelist_loadall();
    printf("route list: %d entries\n", routelist_size(list));

    constexpr int N = 4096;
    // One set of entries per thread, with equal destinations in all sets, so threads share no QE.
    // The thread number indexes this vector, so rate must not be given more than 8 threads here.
    std::vector<std::vector<QE *>> copies(8);
    for (int i = 0; i < N; i++) {
        std::string d = digits(11);
        for (auto &c : copies) {
            QE *qe = qe_create();
            qe_option_add(qe, QAP_OPTION_SOURCEADDR, "12345");
            qe_option_add(qe, QAP_OPTION_DESTADDR, d.c_str());
            c.push_back(qe);
        }
    }
    // Connectors are compared by pointer; two null results count as the same choice.
    int differ = 0;
    for (QE *qe : copies[0]) {
        routelist_use_index(0);
        connector_t *plain = routelist_route(nullptr, list, qe, nullptr);
        routelist_use_index(1);
        if (routelist_route(nullptr, list, qe, nullptr) != plain)
            differ++;
    }
    printf("choices that differ between the index and the plain scan: %d of %d\n", differ, N);

    auto routings = [&](int t, long n) {
        long found = 0;
        for (long i = 0; i < n; i++)
            found += routelist_route(nullptr, list, copies[t][i % N], nullptr) != nullptr;
        keep(found);
    };
    // The switch is flipped only between passes: rate joins its threads before it returns, so none
    // is routing at that moment.
    routelist_use_index(0);
    double plain1 = rate(1, routings);
    routelist_use_index(1);
    double indexed1 = rate(1, routings);
    report("routelist_route, 1 thread", indexed1, plain1, "plain scan");
    routelist_use_index(0);
    double plain8 = rate(8, routings);
    routelist_use_index(1);
    double indexed8 = rate(8, routings);
    report("routelist_route, 8 threads", indexed8, plain8, "plain scan");
    report("routelist_route, 8 threads vs 1", indexed8, indexed1, "1 thread");

    for (auto &c : copies)
        for (QE *qe : c)
            qe_free(qe);
    routelist_shutdown();
    // The file goes first, as rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(dir);
    // Only differing choices affect this exit status; a slow result does not.
    return differ == 0 ? 0 : 1;
}
