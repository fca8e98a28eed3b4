// Many producers and many sending instances on one connector: every entry
// is taken exactly once.
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "avl-pellan.h"
#include "cond.h"
#include "connector.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "csm.h"
#include "io.h"
#include "list.h"
#include "ll.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "testutil.h"
#include "util.h"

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

using Clock = std::chrono::steady_clock;

long ms_between(Clock::time_point a, Clock::time_point b)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Instances each looping on the queue in a thread of their own, as a
// session loop does; what each takes is recorded with when.
struct Senders {
    struct Taken {
        int64_t id;
        int instance;
        Clock::time_point at;
    };
    std::vector<connectorchild_t *> instances;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::atomic<int> empty_wakes{0}; // waits that ended with nothing taken
    std::mutex lock;
    std::vector<Taken> taken;
    int busy_ms; // time a sender spends on an entry before it looks again

    Senders(connector_t *c, int n, int busy) : busy_ms(busy)
    {
        for (int i = 0; i < n; i++)
            instances.push_back(connector_createchild(c));
        for (int i = 0; i < n; i++)
            threads.emplace_back([this, i] {
                connectorchild_t *cc = instances[i];
                while (!stop) {
                    // as a session loop does: held entries bring it forward
                    struct timeval next{};
                    gettimeofday(&next, nullptr);
                    next.tv_sec += 10;
                    QE *qe = connector_getqeorwait(cc, QE_MATCH_WAIT, nullptr, nullptr, nullptr,
                                                   &next);
                    if (!qe) {
                        empty_wakes++;
                        continue;
                    }
                    {
                        std::lock_guard<std::mutex> g(lock);
                        taken.push_back({qe->id_private, i, Clock::now()});
                    }
                    qe_free(qe);
                    // as a session loop does at the end of a pass that took
                    // entries: what it left goes to another idle instance
                    connector_pass_on_wakeup(cc);
                    std::this_thread::sleep_for(std::chrono::milliseconds(busy_ms));
                }
            });
    }
    // every sender inside its wait for the queue
    bool all_idle()
    {
        return zorvtest::eventually(
            [this] {
                for (connectorchild_t *cc : instances)
                    if (!__atomic_load_n(&cc->queuewait_ready, __ATOMIC_SEQ_CST))
                        return false;
                return true;
            },
            std::chrono::milliseconds(1000));
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return taken.size();
    }
    Taken last()
    {
        std::lock_guard<std::mutex> g(lock);
        return taken.back();
    }
    bool wait_for(size_t n, int ms)
    {
        return zorvtest::eventually([this, n] { return count() >= n; },
                                    std::chrono::milliseconds(ms));
    }
    // the instances that took the entries, in order, each entry taken
    // within ms of t0
    std::vector<int> takers_within(Clock::time_point t0, long ms)
    {
        std::vector<int> who;
        std::lock_guard<std::mutex> g(lock);
        for (const auto &t : taken) {
            EXPECT_LT(ms_between(t0, t.at), ms) << "entry " << t.id;
            who.push_back(t.instance);
        }
        std::sort(who.begin(), who.end());
        return who;
    }
    ~Senders()
    {
        stop = true;
        for (std::thread &t : threads)
            t.join();
    }
};

QE *plain_entry(int64_t id, long held_ms = 0)
{
    QE *qe = qe_create_at(100);
    qe->id_private = id;
    if (held_ms > 0) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        int64_t us = (int64_t)now.tv_sec * 1000000 + now.tv_usec + held_ms * 1000;
        qe->holduntil.tv_sec = us / 1000000;
        qe->holduntil.tv_usec = us % 1000000;
    }
    return qe;
}

// An entry of the shared queue wakes one idle instance, not all of them;
// entries queued together wake one each, so none waits for a busy
// instance or for another's wait to run out (a second).
TEST(ConnectorQueueThreads, IdleInstancesAreWokenOnePerEntry)
{
    connector_t *c = fresh_outgoing();
    {
        Senders s(c, 3, 300);
        ASSERT_TRUE(s.all_idle());
        Clock::time_point t0 = Clock::now();
        for (int64_t id = 1; id <= 3; id++)
            ASSERT_EQ(connector_add_to_user(c, plain_entry(id), 0), 0);
        ASSERT_TRUE(s.wait_for(3, 5000));
        EXPECT_EQ(s.takers_within(t0, 250), (std::vector<int>{0, 1, 2}))
            << "each busy sender took one";
    }
    {
        // One entry at a time, each taken before the next. A wait returns
        // empty-handed and the next look takes the entry, so the woken
        // instance counts one empty wake an entry; with every instance
        // woken for each, the other two added two more each time.
        Senders s(c, 3, 0);
        ASSERT_TRUE(s.all_idle());
        int before = s.empty_wakes.load();
        for (int64_t id = 11; id <= 40; id++) {
            ASSERT_EQ(connector_add_to_user(c, plain_entry(id), 0), 0);
            ASSERT_TRUE(s.wait_for((size_t)(id - 10), 2000));
            ASSERT_TRUE(s.all_idle());
        }
        EXPECT_LE(s.empty_wakes.load() - before, 40); // 30, and waits running out
    }
    zorvtest::release_connectors();
}

// The entries a reader queues in one group wake one idle instance, which
// takes what it can and hands the rest on at once: none of them waits for
// the busy instance or for another's wait to run out (a second).
TEST(ConnectorQueueThreads, AGroupWakesOneInstanceWhichHandsTheRestOn)
{
    connector_t *c = fresh_outgoing();
    {
        Senders s(c, 3, 300);
        ASSERT_TRUE(s.all_idle());
        Clock::time_point t0 = Clock::now();
        connector_wakegroup_begin();
        for (int64_t id = 1; id <= 3; id++)
            ASSERT_EQ(connector_add_to_user(c, plain_entry(id), 0), 0);
        connector_wakegroup_end();
        ASSERT_TRUE(s.wait_for(3, 5000));
        EXPECT_EQ(s.takers_within(t0, 250), (std::vector<int>{0, 1, 2}))
            << "each busy sender took one";
    }
    zorvtest::release_connectors();
}

// A session's pass takes what its window has room for and only then hands
// the news of what it left on: its first look, made with
// QE_MATCH_PASS_ON_LATER, leaves an idle sibling asleep (woken then, it
// would mostly find the rest taken by the same pass), and the hand-on
// after the pass wakes it. A look without the flag hands the news on
// itself, as loops that take one entry at a time need.
TEST(ConnectorQueueThreads, APassHandsTheNewsOnOnceItHasTakenItsFill)
{
    connector_t *c = fresh_outgoing();
    connectorchild_t *me = connector_createchild(c);
    connectorchild_t *sibling = connector_createchild(c);
    for (int64_t id = 1; id <= 4; id++)
        ASSERT_EQ(connector_add_to_user(c, plain_entry(id), 0), 0);
    auto sibling_idle = [&] {
        return __atomic_load_n(&sibling->queuewait_ready, __ATOMIC_SEQ_CST);
    };
    // the sibling waits for the queue as one that found it empty does
    __atomic_store_n(&sibling->queuewait_ready, 1, __ATOMIC_SEQ_CST);

    QE *qe = connector_getqeorwait(me, QE_MATCH_PASS_ON_LATER, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(qe, nullptr);
    qe_free(qe);
    EXPECT_EQ(sibling_idle(), 1) << "the first look of a pass woke the sibling";
    EXPECT_EQ(me->pass_on_due, 1);
    // the rest of the pass, then its one hand-on
    qe = connector_getqeorwait(me, QE_MATCH_PASS_ON_LATER, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(qe, nullptr);
    qe_free(qe);
    EXPECT_EQ(sibling_idle(), 1);
    connector_pass_on_wakeup(me);
    EXPECT_EQ(sibling_idle(), 0) << "the entries left were not handed on";

    // a look without the flag hands the news on at once
    __atomic_store_n(&sibling->queuewait_ready, 1, __ATOMIC_SEQ_CST);
    me->pass_on_due = 0;
    qe = connector_getqeorwait(me, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(qe, nullptr);
    qe_free(qe);
    EXPECT_EQ(sibling_idle(), 0);
    EXPECT_EQ(me->pass_on_due, 0);
    zorvtest::release_connectors();
}

// A response leaves a sender that waits for its queue after finding it
// empty alone: its window had room already, and woken it would only look
// at the empty queue again. The wake-up is still counted, for a pass that
// waits on a full window, and an entry queued after the responses is
// taken at once.
TEST(ConnectorQueueThreads, AResponseLeavesASenderIdleOnAnEmptyQueueAlone)
{
    connector_t *c = fresh_outgoing();
    {
        Senders s(c, 1, 0);
        ASSERT_TRUE(s.all_idle());
        connectorchild_t *cc = s.instances[0];
        // a fresh one-second wait, which the three windows below fit in
        const int woken = s.empty_wakes.load();
        cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
        ASSERT_TRUE(zorvtest::eventually([&] { return s.empty_wakes.load() > woken; },
                                         std::chrono::milliseconds(5000)));
        ASSERT_TRUE(s.all_idle());
        const int before = s.empty_wakes.load();
        const unsigned wakes0 = __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST);
        for (int i = 0; i < 3; i++) {
            cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
            // woken, the sender comes back empty-handed within
            // milliseconds; the assertion below leaves room for its
            // one-second wait running out should the three take longer
            zorvtest::eventually([&] { return s.empty_wakes.load() > before + i; },
                                 std::chrono::milliseconds(200));
        }
        EXPECT_LE(s.empty_wakes.load() - before, 1);
        EXPECT_EQ(__atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST), wakes0 + 3);
        Clock::time_point t0 = Clock::now();
        ASSERT_EQ(connector_add_to_user(c, plain_entry(900), 0), 0);
        ASSERT_TRUE(s.wait_for(1, 2000));
        EXPECT_LT(ms_between(t0, s.last().at), 250);
    }
    zorvtest::release_connectors();
}

// An entry held until later wakes only an instance whose wait would run
// past it; one that looks again before then finds it then.
TEST(ConnectorQueueThreads, HeldEntryIsTakenWhenDue)
{
    connector_t *c = fresh_outgoing();
    {
        Senders s(c, 2, 0);
        struct Case {
            const char *what;
            long held_ms;
        } cases[] = {
            {"due before the waits run out", 300},
            {"due after the waits run out", 1500},
        };
        int64_t id = 100;
        for (const Case &k : cases) {
            SCOPED_TRACE(k.what);
            ASSERT_TRUE(s.all_idle());
            size_t n = s.count();
            Clock::time_point t0 = Clock::now();
            ASSERT_EQ(connector_add_to_user(c, plain_entry(++id, k.held_ms), 0), 0);
            ASSERT_TRUE(s.wait_for(n + 1, (int)k.held_ms + 3000));
            long ms = ms_between(t0, s.last().at);
            EXPECT_GE(ms, k.held_ms - 5);
            EXPECT_LT(ms, k.held_ms + 250);
        }
    }
    zorvtest::release_connectors();
}

// A pass of a sender's loop writes the answers handed to it, then looks at
// its queue and waits there for entries. An answer handed over between the
// two (by the reader, on another thread) counts its news before the look
// takes the condition's lock: the look's wait saw that news as old and sat
// out its whole second before the answer was written. A pass that noted
// the wake-up count as it began makes no wait once the count moved; one
// that did not, or whose count did not move, waits as before.
TEST(ConnectorQueueThreads, AnAnswerHandedOverDuringAPassCutsItsWaitShort)
{
    connector_t *c = fresh_outgoing();
    connectorchild_t *cc = connector_createchild(c);
    connectorthread_t *ct = connectorthread_create(cc, 0x2);
    struct Case {
        const char *what;
        bool noted;  // the pass noted the count as it began
        bool answer; // an answer came meanwhile
        bool waits;
    } cases[] = {
        {"an answer after the pass began", true, true, false},
        {"nothing since the pass began", true, false, true},
        {"a look outside a pass", false, true, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ct->wakeups_seen = __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST);
        ct->wakeups_noted = k.noted ? 1 : 0;
        if (k.answer) {
            oppending_t *op = (oppending_t *)zorv_calloc(1, sizeof *op);
            cc_add_pending(cc, op, CSM_EVENT_DATA_TO_SEND);
        }
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr), nullptr);
        const auto waited = std::chrono::steady_clock::now() - t0;
        if (k.waits) {
            EXPECT_GE(waited, std::chrono::milliseconds(900));
        } else {
            EXPECT_LT(waited, std::chrono::milliseconds(500)) << "the answer waited for the wait";
        }
        mutex_lock(cc->pending_replies_lock);
        while (pbuf_size(cc->pending_replies) > 0)
            zorv_free(pbuf_extractfirst(cc->pending_replies));
        mutex_unlock(cc->pending_replies_lock);
    }
    connectorthread_free(ct);
    zorvtest::release_connectors();
}

// A reader's group holds the wake-ups its entries and answers call for:
// none is made (no news counted, no instance woken) until the group
// flushes, its thread is about to wait (a pause, a poll with a time-out)
// or it ends; then each is made, an instance's once however often it was
// asked for. Outside a group nothing is held.
TEST(ConnectorQueueThreads, AGroupHoldsItsWakeUpsUntilItEndsOrItsThreadWaits)
{
    connector_t *c = fresh_outgoing();
    connectorchild_t *cc = connector_createchild(c);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto news = [c] { return __atomic_load_n(&c->queue_news, __ATOMIC_SEQ_CST); };
    auto wakes = [cc] { return __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST); };
    struct Case {
        const char *what;
        std::function<void()> release;
    } cases[] = {
        {"flush", [] { connector_wakegroup_flush(); }},
        {"a pause", [] { xpause(1); }},
        {"a poll with a time-out", [&fds] { EXPECT_EQ(io_poll(fds[0], 0, 0, 1000), 0); }},
        {"end", [] { connector_wakegroup_end(); }},
    };
    int64_t id = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        connector_wakegroup_begin();
        const unsigned news0 = news(), wakes0 = wakes();
        for (int i = 0; i < 3; i++) {
            QE *qe = qe_create_at(100);
            qe->id_private = ++id;
            ASSERT_EQ(connector_add_to_user(c, qe, 0), 0);
            cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
        }
        EXPECT_EQ(news(), news0);
        EXPECT_EQ(wakes(), wakes0);
        k.release();
        EXPECT_NE(news(), news0);
        EXPECT_EQ(wakes(), wakes0 + 1);
        connector_wakegroup_end();
    }
    // after the group, each wake-up is made when asked for
    const unsigned news0 = news(), wakes0 = wakes();
    QE *qe = qe_create_at(100);
    qe->id_private = ++id;
    ASSERT_EQ(connector_add_to_user(c, qe, 0), 0);
    EXPECT_NE(news(), news0);
    cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
    cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
    EXPECT_EQ(wakes(), wakes0 + 2);
    for (int64_t n = 0; n < id; n++)
        qe_free(connector_getqeorwait(cc, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
    close(fds[0]);
    close(fds[1]);
    zorvtest::release_connectors();
}

// A group's wake-up chose an idle instance that then cannot look at the
// queue (its session went down: its passes may not send), or that stops:
// the wake-up goes on to the other idle instance at once, which takes the
// entry well before its own wait for the queue (a second, begun just
// before) runs out.
TEST(ConnectorQueueThreads, AWakeUpItsInstanceCannotUseGoesOn)
{
    connector_t *c = fresh_outgoing();
    struct Case {
        const char *what;
        bool stops;
    } cases[] = {{"its session went down", false}, {"it stops", true}};
    int64_t id = 500;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        connectorchild_t *ccs[2] = {connector_createchild(c), connector_createchild(c)};
        std::atomic<bool> added{false}, stop{false};
        std::atomic<int> chosen{-1};
        std::mutex lock;
        Clock::time_point taken_at{};
        int taker = -1;
        auto look = [&](int i, int flags) {
            struct timeval next{};
            gettimeofday(&next, nullptr);
            next.tv_sec += 10;
            return connector_getqeorwait(ccs[i], flags, nullptr, nullptr, nullptr, &next);
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; i++)
            threads.emplace_back([&, i] {
                while (!stop) {
                    QE *qe = look(i, QE_MATCH_WAIT);
                    if (qe) {
                        std::lock_guard<std::mutex> g(lock);
                        taken_at = Clock::now();
                        taker = i;
                        qe_free(qe);
                        continue;
                    }
                    int none = -1;
                    if (!added || !chosen.compare_exchange_strong(none, i))
                        continue;
                    // woken for the entry, this instance cannot use it
                    if (k.stops) {
                        // as its worker does when the instance stops
                        connector_pass_on_owed_wakeup(ccs[i]);
                        return;
                    }
                    auto until = Clock::now() + std::chrono::seconds(5);
                    while (!stop && Clock::now() < until)
                        look(i, QE_MATCH_NOTHING | QE_MATCH_WAIT);
                }
            });
        auto idle = [&] {
            return zorvtest::eventually(
                [&] {
                    return __atomic_load_n(&ccs[0]->queuewait_ready, __ATOMIC_SEQ_CST) &&
                           __atomic_load_n(&ccs[1]->queuewait_ready, __ATOMIC_SEQ_CST);
                },
                std::chrono::milliseconds(30000));
        };
        ASSERT_TRUE(idle());
        // both waits begin afresh
        cc_wakeup(ccs[0], CSM_EVENT_ENTRY_IN_QUEUE);
        cc_wakeup(ccs[1], CSM_EVENT_ENTRY_IN_QUEUE);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(idle());
        added = true;
        Clock::time_point t0 = Clock::now();
        connector_wakegroup_begin();
        ASSERT_EQ(connector_add_to_user(c, plain_entry(++id), 0), 0);
        connector_wakegroup_end();
        EXPECT_TRUE(zorvtest::eventually(
            [&] {
                std::lock_guard<std::mutex> g(lock);
                return taker >= 0;
            },
            std::chrono::milliseconds(30000)));
        stop = true;
        for (std::thread &t : threads)
            t.join();
        EXPECT_NE(chosen.load(), -1);
        EXPECT_NE(taker, chosen.load()) << "taken by the instance that could not use it";
        EXPECT_LT(ms_between(t0, taken_at), 500) << "the entry waited for another's wait to run out";
        EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
    }
    zorvtest::release_connectors();
}

} // namespace
