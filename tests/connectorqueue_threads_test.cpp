// Many producers and many sending instances on one connector: every entry
// is taken exactly once.
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "avl-pellan.h"
#include "cond.h"
#include "connector.h"
#include "connectorqueue.h"
#include "list.h"
#include "ll.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "testutil.h"

namespace {

// a new registry with one OUTGOING connector "OUT"
connector_t *fresh_outgoing()
{
    zorvtest::register_lists_and_options();
    zorvtest::neighbours().reset();
    connector_init();
    connector_t *c = connector_create("OUT");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_YXE;
    connector_add(c);
    return c;
}

TEST(ConnectorQueueThreads, EveryEntryIsTakenExactlyOnce)
{
    connector_t *c = fresh_outgoing();
    constexpr int kThreads = 8;
    constexpr int kPerProducer = 4000;
    constexpr int kTotal = kThreads * kPerProducer;
    std::vector<connectorchild_t *> instances;
    for (int i = 0; i < kThreads; i++)
        instances.push_back(connector_createchild(c));
    std::unique_ptr<std::atomic<int>[]> taken(new std::atomic<int>[kTotal + 1]);
    for (int i = 0; i <= kTotal; i++)
        taken[i] = 0;
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kThreads; p++)
        threads.emplace_back([c, p] {
            for (int i = 0; i < kPerProducer; i++) {
                QE *qe = qe_create_at(100);
                qe->id_private = (int64_t)p * kPerProducer + i + 1;
                // a mix of priorities, so that entries overtake each other
                qe_option_addint(qe, QAP_OPTION_QPRIORITY, i % 3 + 1);
                ASSERT_EQ(connector_add_to_user(c, qe, 0), 0);
            }
        });
    for (connectorchild_t *cc : instances)
        threads.emplace_back([cc, &taken, &count] {
            while (count.load() < kTotal) {
                QE *qe = connector_getqeorwait(cc, QE_MATCH_WAIT, nullptr, nullptr, nullptr,
                                               nullptr);
                if (!qe)
                    continue;
                int64_t id = qe->id_private;
                if (id >= 1 && id <= kTotal)
                    taken[id]++;
                qe_free(qe);
                count++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(count.load(), kTotal);
    int twice = 0, never = 0;
    for (int i = 1; i <= kTotal; i++) {
        twice += taken[i] > 1;
        never += taken[i] == 0;
    }
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(never, 0);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
    zorvtest::release_connectors();
}

// An entry queued while an instance holds its condition (between its
// look at the queues and its wait) must cut that wait short: the enqueue
// signals only waiting instances, so the wait itself has to see the news,
// counted once for all instances of the connector (unbound entry) or for
// the bound instance alone. The wait below has no signal to end it: a
// missed news runs out its 20 s.
TEST(ConnectorQueueThreads, AnEntryQueuedBeforeTheWaitCutsIt)
{
    connector_t *c = fresh_outgoing();
    std::vector<connectorchild_t *> instances;
    for (int i = 0; i < 3; i++)
        instances.push_back(connector_createchild(c));
    struct Case {
        const char *what;
        bool bound;
    } cases[] = {{"unbound entry, every instance", false}, {"entry bound to the instance", true}};
    int64_t id = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (connectorchild_t *cc : instances) {
            zorvcond_lock(cc->cond);
            std::thread producer([&] {
                QE *qe = qe_create_at(100);
                qe->id_private = ++id;
                if (k.bound)
                    qe->instance = cc->instance;
                EXPECT_EQ(connector_add_to_user(c, qe, 0), 0);
            });
            producer.join();
            EXPECT_EQ(zorvcond_wait(cc->cond, 20000), 0);
            zorvcond_unlock(cc->cond);
            QE *qe = connector_getqeorwait(cc, 0, nullptr, nullptr, nullptr, nullptr);
            EXPECT_NE(qe, nullptr);
            qe_free(qe);
        }
    }
    zorvtest::release_connectors();
}

} // namespace
