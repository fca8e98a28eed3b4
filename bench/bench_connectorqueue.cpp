// Throughput of the connector queues: entries enqueued on a connector
// (connector_add_to_user, not stored), taken by a sending instance
// (ct_getqeorwait) and freed, against a std::deque guarded by std::mutex and
// std::condition_variable doing the same creation, hand-over and release.
// One thread doing both sides, then eight producers and eight takers.
//
// Reading the ratios: an enqueue finds the user's queue in the connector's
// trie, inserts into an AVL tree in queue order and wakes the connector's
// instances; a selection checks the instance's permission to send, reads
// its user and remote address and extracts the first due entry under the
// queue's lock. The deque does none of this.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avl-pellan.h"
#include "benchutil.h"
#include "connector.h"
#include "connectorqueue.h"
#include "list.h"
#include "ll.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"

namespace {

constexpr int kBatch = 256;

QE *make_entry(long id)
{
    QE *qe = qe_create_at(100);
    qe->id_private = id;
    return qe;
}

void run_ours_one(connector_t *c, connectorthread_t *ct, long n)
{
    ct_update(ct);
    for (long done = 0; done < n;) {
        long batch = n - done < kBatch ? n - done : kBatch;
        for (long i = 0; i < batch; i++)
            connector_add_to_user(c, make_entry(done + i + 1), 0);
        for (long i = 0; i < batch; i++)
            qe_free(ct_getqeorwait(ct, 0, nullptr));
        done += batch;
    }
}

void run_deque_one(long n)
{
    std::deque<QE *> q;
    std::mutex m;
    std::condition_variable cv;
    for (long done = 0; done < n;) {
        long batch = n - done < kBatch ? n - done : kBatch;
        for (long i = 0; i < batch; i++) {
            QE *qe = make_entry(done + i + 1);
            std::lock_guard<std::mutex> g(m);
            q.push_back(qe);
            cv.notify_one();
        }
        for (long i = 0; i < batch; i++) {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return !q.empty(); });
            QE *qe = q.front();
            q.pop_front();
            g.unlock();
            qe_free(qe);
        }
        done += batch;
    }
}

void run_ours_many(connector_t *c, const std::vector<connectorthread_t *> &cts, long n)
{
    int k = (int)cts.size();
    std::atomic<long> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < k; p++)
        threads.emplace_back([=] {
            long per = n / k, from = p * per, to = p == k - 1 ? n : from + per;
            for (long i = from; i < to; i++)
                connector_add_to_user(c, make_entry(i + 1), 0);
        });
    for (connectorthread_t *ct : cts)
        threads.emplace_back([ct, n, &taken] {
            while (taken.load(std::memory_order_relaxed) < n) {
                ct_update(ct);
                QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
                if (qe) {
                    qe_free(qe);
                    taken++;
                }
            }
            // wake the others so that they see the end
            connector_wakeup(ct->cc->connector, 1);
        });
    for (std::thread &t : threads)
        t.join();
}

void run_deque_many(int k, long n)
{
    std::deque<QE *> q;
    std::mutex m;
    std::condition_variable cv;
    std::atomic<long> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < k; p++)
        threads.emplace_back([&, p] {
            long per = n / k, from = p * per, to = p == k - 1 ? n : from + per;
            for (long i = from; i < to; i++) {
                QE *qe = make_entry(i + 1);
                std::lock_guard<std::mutex> g(m);
                q.push_back(qe);
                cv.notify_one();
            }
        });
    for (int t = 0; t < k; t++)
        threads.emplace_back([&] {
            for (;;) {
                std::unique_lock<std::mutex> g(m);
                cv.wait(g, [&] { return !q.empty() || taken.load() >= n; });
                if (q.empty())
                    break;
                QE *qe = q.front();
                q.pop_front();
                g.unlock();
                qe_free(qe);
                if (++taken >= n) {
                    std::lock_guard<std::mutex> g2(m);
                    cv.notify_all();
                }
            }
        });
    for (std::thread &t : threads)
        t.join();
}

} // namespace

// "one" as the argument measures the single thread only; for profiling,
// "ours-one" and "ours-many" measure only ours, on one thread or with
// eight producers and eight takers
int main(int argc, char **argv)
{
    bool one_only = argc > 1 && std::string(argv[1]) == "one";
    bool ours_many = argc > 1 && std::string(argv[1]) == "ours-many";
    bool ours_one = argc > 1 && std::string(argv[1]) == "ours-one";
    // the allocator as the daemon sets it at start
    zorv_malloc_tune();
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    qap_init_options();
    connector_init();
    connector_t *c = connector_create("BENCH");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_YXE;
    connector_add(c);
    connector_set_loglevels(c, 0, 0);
    std::vector<connectorthread_t *> cts;
    for (int i = 0; i < 8; i++)
        cts.push_back(connectorthread_create(connector_createchild(c), 0));

    if (ours_many) {
        double rate = zorvbench::best_of(3, [&](long n) { run_ours_many(c, cts, n); });
        std::printf("connector queue, 8 producers 8 takers: %.0f entries/s\n", rate);
    }
    if (ours_one) {
        double rate = zorvbench::best_of(3, [&](long n) { run_ours_one(c, cts[0], n); });
        std::printf("connector queue, one thread: %.0f entries/s\n", rate);
    }
    double ours = 0, base = 0;
    if (!ours_many && !ours_one) {
        ours = zorvbench::best_of(3, [&](long n) { run_ours_one(c, cts[0], n); });
        base = zorvbench::best_of(3, [](long n) { run_deque_one(n); });
        zorvbench::report("connector queue, one thread", ours, base, "deque+mutex+cv");
    }

    if (!one_only && !ours_many && !ours_one) {
        ours = zorvbench::best_of(3, [&](long n) { run_ours_many(c, cts, n); });
        base = zorvbench::best_of(3, [](long n) { run_deque_many(8, n); });
        zorvbench::report("connector queue, 8 producers 8 takers", ours, base, "deque+mutex+cv");
    }

    for (connectorthread_t *ct : cts)
        connectorthread_free(ct);
    connector_pins_drop();
    connectors_clear();
    connectors_release_all();
    return 0;
}
