// The send window over loopback TCP: the sent-operation table, writing
// pending operations within the window, replies before messages,
// transaction numbers, parts the protocol refuses, failed and short
// writes, and the adaptive window with a fake clock.
// zorv-wrap: connector_retry_or_terminate connector_gentleclose csm_handle_event xbwrite
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <random>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "csm.h"
#include "io.h"
#include "list.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "sendsession.h"
#include "testutil.h"
#include "vbuf.h"

using zorvtest::ScriptPeer;
using zorvtest::SendSession;
using zorvtest::SendSettings;
using zorvtest::TestOp;
using zorvtest::Verb;

// failed entries as the failure handling saw them
namespace {
struct Failed {
    int operation, event, status;
    std::string id;
};
std::vector<Failed> g_failed;
} // namespace

int g_gentle_closes = 0;
extern "C" void __wrap_connector_gentleclose(connectorchild_t *) { g_gentle_closes++; }

// with g_real_retry the failure goes on to the real retry rules
bool g_real_retry = false;
extern "C" void __real_connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation,
                                                    connector_event_t event, int event_flags,
                                                    int status, const char *errbuf);
extern "C" void __wrap_connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation,
                                                    connector_event_t event, int event_flags,
                                                    int status, const char *errbuf)
{
    g_failed.push_back({operation, (int)event, status, qe_id_s(qe)});
    if (g_real_retry)
        __real_connector_retry_or_terminate(cc, qe, operation, event, event_flags, status, errbuf);
    else
        qe_free(qe);
}

// The writes of the connection: how many, each with the number of sent
// records present when it began; with g_cut_at >= 0 a write carries only
// that many bytes to the peer and then fails as a connection that broke.
struct Write {
    std::string bytes;
    int records;
};
std::vector<Write> g_writes;
connectorchild_t *g_watched = nullptr;
int g_cut_at = -1;
constexpr int kCutInSecondLine = -2;
extern "C" int __real_xbwrite(BUFF *fb, const char *ptr, int size);
extern "C" int __wrap_xbwrite(BUFF *fb, const char *ptr, int size)
{
    if (!g_watched)
        return __real_xbwrite(fb, ptr, size);
    mutex_lock(g_watched->opssent_lock);
    int records = opsent_table_size(g_watched->opssent);
    mutex_unlock(g_watched->opssent_lock);
    g_writes.push_back({std::string(ptr, (size_t)size), records});
    int cut = g_cut_at;
    if (cut == kCutInSecondLine) {
        const char *nl = (const char *)memchr(ptr, '\n', (size_t)size);
        cut = nl ? (int)(nl - ptr) + 4 : -1;
    }
    if (cut < 0 || cut >= size)
        return __real_xbwrite(fb, ptr, size);
    int done = cut > 0 ? __real_xbwrite(fb, ptr, cut) : 0;
    errno = EPIPE;
    return done > 0 ? done : -1;
}

// the events the instances' state machines were woken with
std::vector<int> g_events;
extern "C" int __real_csm_handle_event(csm_t *csm, csm_event_t event, void *arg);
extern "C" int __wrap_csm_handle_event(csm_t *csm, csm_event_t event, void *arg)
{
    g_events.push_back((int)event);
    return __real_csm_handle_event(csm, event, arg);
}

namespace {

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override
    {
        zorvtest::neighbours().reset();
        connector_init();
        g_failed.clear();
        g_events.clear();
        g_writes.clear();
        g_watched = nullptr;
        g_cut_at = -1;
    }
    void TearDown() override
    {
        g_watched = nullptr;
        zorvtest::release_connectors();
    }
    // the entries back in the connector's queues, taken out
    static std::vector<QE *> queued(connector_t *c)
    {
        std::vector<QE *> back;
        pbuf_t *lists = connector_queues_lists(c);
        for (int i = 0; i < pbuf_size(lists); i++) {
            list_t *l = (list_t *)pbuf_getat(lists, i);
            list_lock(l);
            while (QE *q = (QE *)list_extractfirst(l))
                back.push_back(q);
            list_unlock(l);
        }
        pbuf_free(lists);
        return back;
    }

    static oppending_t *op(Verb v, int trn, int flags, qepdu_t *part = nullptr)
    {
        TestOp t;
        t.trn = trn;
        t.verb = v;
        if (v == Verb::SUBMIT)
            t.dest = "1";
        std::string line = zorvtest::testproto_format(t);
        oppending_t *o = oppending_create();
        o->trn = trn;
        o->flags = flags;
        o->qepdu = part;
        vbuf_append2(&o->vbuf, line.data(), (int)line.size());
        return o;
    }
    static std::vector<std::string> lines(const ScriptPeer &peer)
    {
        std::vector<std::string> out;
        for (const TestOp &o : peer.received()) {
            std::string l = zorvtest::testproto_format(o);
            out.push_back(l.substr(0, l.size() - 1));
        }
        return out;
    }
};

constexpr int MSG = OPPENDING_MESSAGE | OPPENDING_WANTS_RESPONSE;

// ---- the table ---------------------------------------------------------------------

opsent_t *record(int trn, int tag)
{
    opsent_t *r = opsent_create();
    r->trn = trn;
    r->operation = (unsigned long)tag;
    return r;
}

// Against a model through growth, wrapped numbers (many records per
// number) and removal from the middle: matching takes every record of the
// number and gives the first written; the write order of what is left
// stays intact.
TEST(OpsentTable, MatchesAModelThroughGrowthWrapAndRemoval)
{
    opsent_table_t *t = opsent_table_create();
    std::vector<std::pair<int, int>> model; // (trn, tag) in write order
    std::mt19937 rng(7);
    int tag = 0;
    pbuf_t *others = pbuf_create(4, 4, PBUF_NOFREE);
    for (int round = 0; round < 20000; round++) {
        int what = (int)(rng() % 10);
        if (what < 6 || model.empty()) {
            int trn = (int)(rng() % 300); // wraps: numbers repeat
            opsent_table_append(t, record(trn, ++tag));
            model.emplace_back(trn, tag);
        } else if (what < 9) {
            int trn = model[rng() % model.size()].first;
            if (rng() % 4 == 0)
                trn = 1000 + (int)(rng() % 50); // never used
            opsent_t *first = opsent_table_extract_trn(t, trn, others);
            std::vector<int> want;
            for (auto &m : model)
                if (m.first == trn)
                    want.push_back(m.second);
            model.erase(std::remove_if(model.begin(), model.end(),
                                       [trn](auto &m) { return m.first == trn; }),
                        model.end());
            std::vector<int> got;
            if (first)
                got.push_back((int)first->operation);
            for (int i = 0; i < pbuf_size(others); i++)
                got.push_back((int)((opsent_t *)pbuf_getat(others, i))->operation);
            ASSERT_EQ(got, want) << "round " << round;
            opsent_free(first);
            for (int i = 0; i < pbuf_size(others); i++)
                opsent_free(pbuf_getat(others, i));
            pbuf_clear(others);
        } else {
            // every third record from the middle, by predicate
            int k = 0;
            opsent_table_extract_if(
                t, [](opsent_t *, void *a) { return (*(int *)a)++ % 3 == 1 ? 1 : 0; }, &k,
                others);
            std::vector<std::pair<int, int>> left;
            for (size_t i = 0; i < model.size(); i++) {
                if (i % 3 == 1)
                    ASSERT_EQ((int)((opsent_t *)pbuf_getat(others, (int)(i / 3)))->operation,
                              model[i].second);
                else
                    left.push_back(model[i]);
            }
            model.swap(left);
            for (int i = 0; i < pbuf_size(others); i++)
                opsent_free(pbuf_getat(others, i));
            pbuf_clear(others);
        }
        ASSERT_EQ(opsent_table_size(t), (int)model.size());
    }
    std::vector<int> order;
    opsent_table_foreach(
        t, [](opsent_t *r, void *a) { ((std::vector<int> *)a)->push_back((int)r->operation); },
        &order);
    std::vector<int> want;
    for (auto &m : model)
        want.push_back(m.second);
    EXPECT_EQ(order, want);
    pbuf_free(others);
    opsent_table_free(t); // frees what is left
}

// ---- the window --------------------------------------------------------------------------

// Window 2 with 2 records outstanding: a third message operation from the
// writer waits in the pending list; a logout is written regardless; once
// a response frees a place the waiting one goes out.
TEST_F(WindowTest, FullWindowDefersMessagesButNotTheLogout)
{
    SendSettings s;
    s.window = 2;
    SendSession x(s);
    x.peer.set_default(Verb::SUBMIT, ScriptPeer::silent());
    EXPECT_EQ(ct_add_pending(x.ct, op(Verb::SUBMIT, 1, MSG)), 0);
    EXPECT_EQ(ct_add_pending(x.ct, op(Verb::SUBMIT, 2, MSG)), 0);
    EXPECT_TRUE(g_events.empty()); // written at once: nobody to wake
    EXPECT_EQ(ct_add_pending(x.ct, op(Verb::SUBMIT, 3, MSG)), 0);
    EXPECT_EQ(x.sent_count(), 2);
    EXPECT_EQ(x.pending_messages(), 1);
    EXPECT_EQ(g_events, std::vector<int>{CSM_EVENT_WINDOW_IS_FULL});
    // behind a waiting message operation the next one waits too
    EXPECT_EQ(ct_add_pending(x.ct, op(Verb::SUBMIT, 4, MSG)), 0);
    EXPECT_EQ(x.pending_messages(), 2);
    EXPECT_EQ(g_events,
              (std::vector<int>{CSM_EVENT_WINDOW_IS_FULL, CSM_EVENT_WINDOW_IS_FULL}));
    g_events.clear();
    EXPECT_EQ(ct_add_pending(x.ct, op(Verb::LOGOUT, 5,
                                      OPPENDING_WANTS_RESPONSE | OPPENDING_LOGOUT)),
              0);
    ASSERT_TRUE(x.peer.wait_received(3));
    EXPECT_EQ(lines(x.peer), (std::vector<std::string>{"1 SUBMIT 1 - - 0", "2 SUBMIT 1 - - 0",
                                                        "5 LOGOUT"}));
    EXPECT_EQ(x.sent_count(), 3);
    EXPECT_TRUE(g_events.empty()); // the logout was not deferred
    EXPECT_EQ(connector_send_all_messages(x.ct, nullptr), -1); // still full
    // a response frees one place: exactly one more goes out
    opsent_free(connector_queue_extractopsent(x.cc, 1, 1));
    opsent_free(connector_queue_extractopsent(x.cc, 5, 1));
    EXPECT_EQ(connector_send_all_messages(x.ct, nullptr), 1);
    ASSERT_TRUE(x.peer.wait_received(4));
    EXPECT_EQ(lines(x.peer).back(), "3 SUBMIT 1 - - 0");
    EXPECT_EQ(x.pending_messages(), 1);
}

// A reply built on the reader is queued; the writer puts it on the wire
// before its next message operation.
TEST_F(WindowTest, RepliesFromTheReaderGoOutBeforeTheNextMessage)
{
    SendSession x;
    connectorthread_t *reader = x.context(0x1);
    connectorthread_t *worker = x.context(0x2);
    TestOp deliver;
    deliver.trn = 77;
    deliver.verb = Verb::DELIVER;
    deliver.dest = "4711";
    deliver.source = "4799";
    deliver.text = "hi";
    ASSERT_TRUE(x.peer.send(deliver));
    ASSERT_EQ(x.read_one(reader), 0);
    EXPECT_EQ(x.pending_replies(), 1); // queued, not written by the reader
    EXPECT_EQ(g_events, std::vector<int>{CSM_EVENT_DATA_TO_SEND}); // wakes the writer
    EXPECT_EQ(ct_add_pending(worker, op(Verb::SUBMIT, 2, MSG)), 0);
    ASSERT_TRUE(x.peer.wait_received(2));
    EXPECT_EQ(lines(x.peer), (std::vector<std::string>{"77 RESP 0", "2 SUBMIT 1 - - 0"}));
    EXPECT_EQ(x.pending_replies(), 0);
    connectorthread_free(reader);
    connectorthread_free(worker);
}

// Writing from a list: at most maxcount operations (one for 0), all of
// them for a negative count.
TEST_F(WindowTest, WritingFromAListHonoursTheCount)
{
    struct Case {
        int maxcount, written;
    } cases[] = {{3, 3}, {-1, 5}, {0, 1}, {9, 5}};
    for (const Case &c : cases) {
        SendSession x;
        x.peer.set_default(Verb::ALIVE, ScriptPeer::silent());
        pbuf_t *list = pbuf_create(4, 4, PBUF_NOFREE);
        for (int i = 1; i <= 5; i++)
            pbuf_append(list, op(Verb::ALIVE, i, 0));
        int closing = 0, activity = 0;
        int left = connector_send_pendings(x.ct, list, &closing, &activity, c.maxcount);
        EXPECT_EQ(left, 5 - c.written) << c.maxcount;
        EXPECT_EQ(activity, 1);
        ASSERT_TRUE(x.peer.wait_received((size_t)c.written));
        while (pbuf_size(list) > 0)
            oppending_free(pbuf_extractfirst(list));
        pbuf_free(list);
    }
}

// ---- transaction numbers -----------------------------------------------------------------

TEST_F(WindowTest, TransactionNumbersPerProtocol)
{
    struct Case {
        protocol_t protocol;
        subprotocol_t sub;
        int first;
        std::vector<int> want;
    } cases[] = {
        {PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, 251, {251, 253, 255, 1, 3}},
        {PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, 253, {253, 255, 257, 259}},
        {PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, 41, {41, 42, 43}},
        {PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, 98, {98, 99, 100}},
    };
    EXPECT_EQ(cc_trninc(nullptr), 0);
    {
        // an SMPP sequence number that would overflow becomes 1
        SendSettings s;
        s.protocol = PROTOCOL_SMPP;
        SendSession x(s);
        x.cc->trn = INT_MAX - 1;
        std::vector<int> got;
        for (int i = 0; i < 4; i++)
            got.push_back(cc_trninc(x.cc));
        EXPECT_EQ(got, (std::vector<int>{INT_MAX - 1, INT_MAX, 1, 2}));
    }
    for (const Case &c : cases) {
        SendSettings s;
        s.protocol = c.protocol;
        s.subprotocol = c.sub;
        SendSession x(s);
        x.peer.set_default(Verb::ALIVE, ScriptPeer::silent());
        x.cc->trn = c.first;
        // the numbers as the keep-alives carry them on the wire
        for (size_t i = 0; i < c.want.size(); i++)
            ASSERT_EQ(x.connector->func_keepalive(x.ct), 0);
        ASSERT_TRUE(x.peer.wait_received(c.want.size()));
        std::vector<int> got;
        for (const TestOp &o : x.peer.received())
            got.push_back(o.trn);
        EXPECT_EQ(got, c.want) << c.protocol << "/" << c.sub;
    }
    // the CIMD2 cycle from 1 comes back to 1 after 255
    SendSettings s;
    s.protocol = PROTOCOL_CIMD2;
    SendSession x(s);
    std::vector<int> cycle;
    for (int i = 0; i < 129; i++)
        cycle.push_back(cc_trninc(x.cc));
    EXPECT_EQ(cycle.front(), 1);
    EXPECT_EQ(cycle[127], 255);
    EXPECT_EQ(cycle[128], 1);
}

// ---- sending an entry ---------------------------------------------------------------------

int g_send_calls = 0;
int g_refuse_at = 0;
bool g_claim_first = false; // the reader has the first part's response in hand
int (*g_tp_send)(connectorthread_t *, qepdu_t *) = nullptr;
int refusing_send(connectorthread_t *ct, qepdu_t *part)
{
    if (++g_send_calls == g_refuse_at) {
        if (g_claim_first) {
            // as the response handler does when it takes the record
            mutex_lock(ct->cc->opssent_lock);
            opsent_t *r = opsent_table_extract_trn(ct->cc->opssent, 1, nullptr);
            if (r && r->qepdu)
                opsent_table_claim(ct->cc->opssent, r);
            mutex_unlock(ct->cc->opssent_lock);
            opsent_free(r);
        }
        return -1;
    }
    return g_tp_send(ct, part);
}

// the records and pending operations that still carry a part of qe
// (compared by address only: the entry may be gone)
int leftovers(SendSession &x, const QE *qe)
{
    struct Count {
        const QE *qe;
        int n;
    } count{qe, 0};
    mutex_lock(x.cc->opssent_lock);
    opsent_table_foreach(
        x.cc->opssent,
        [](opsent_t *op, void *arg) {
            Count *c = (Count *)arg;
            c->n += op->qepdu && op->qepdu->qe == c->qe ? 1 : 0;
        },
        &count);
    mutex_unlock(x.cc->opssent_lock);
    for (auto [lock, list] : {std::pair{x.cc->pending_messages_lock, x.cc->pending_messages},
                              std::pair{x.cc->pending_replies_lock, x.cc->pending_replies}}) {
        mutex_lock(lock);
        for (int i = 0; i < pbuf_size(list); i++) {
            oppending_t *op = (oppending_t *)pbuf_getat(list, i);
            count.n += op && op->qepdu && op->qepdu->qe == qe ? 1 : 0;
        }
        mutex_unlock(lock);
    }
    return count.n;
}

void retry_rule(connectorchild_t *cc, int, int, int)
{
    cc->retryflags = RETRY_FLAG_RETRY;
}
void fail_rule(connectorchild_t *cc, int, int, int)
{
    cc->retryflags = 0;
}

// An entry of three parts whose second or third part the protocol refuses
// with -1 ends with code 13 and goes through the real retry rules: its
// parts handed over before the refusal (written and awaiting a response,
// or deferred by the window) are taken out with it, so that the close's
// flush neither queues it a second time nor touches it once it is ended.
// A part after the refused one is freed unsent (the leak check sees it).
// When the reader has a response of the entry in hand, the entry is that
// handler's to give back, and only that.
TEST_F(WindowTest, RefusedPartSettlesTheEntryOnce)
{
    struct Case {
        int refused, window;
        bool retry, in_hand;
    } cases[] = {{2, 10, true, false}, {3, 1, true, false}, {2, 10, false, false},
                 {3, 1, false, false}, {3, 1, false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "part " << c.refused << " window " << c.window
                                        << (c.retry ? " retry" : " fail")
                                        << (c.in_hand ? " in hand" : ""));
        g_claim_first = c.in_hand;
        SendSettings s;
        s.window = c.window;
        s.messagelength = 20; // 17 octets, 12 characters a part with the header: 3 parts of 30
        SendSession x(s);
        x.peer.set_default(Verb::SUBMIT, ScriptPeer::silent());
        g_tp_send = x.connector->func_send;
        x.connector->func_send = refusing_send;
        x.connector->func_update_retries = c.retry ? retry_rule : fail_rule;
        g_send_calls = 0;
        g_refuse_at = c.refused;
        g_failed.clear();
        g_real_retry = true;
        QE *qe = x.entry(std::string(30, 'a'));
        ct_send_qe(x.ct, qe);
        EXPECT_EQ(g_send_calls, c.refused);
        ASSERT_EQ(g_failed.size(), 1u);
        EXPECT_EQ(g_failed[0].status, 13);
        EXPECT_EQ(g_failed[0].operation, (int)QAP_SMSCOP_BEFORESEND);
        EXPECT_EQ(g_failed[0].event, (int)CONNECTOR_EVENT_SEND);
        ASSERT_TRUE(x.peer.wait_received(1));
        EXPECT_EQ(leftovers(x, qe), 0);
        EXPECT_EQ(x.sent_count(), 0);
        EXPECT_EQ(x.pending_messages(), 0);
        if (c.in_hand) {
            // untouched until the handler is done; then it gives it back
            EXPECT_TRUE(zorvtest::take_queued(x.connector).empty());
            mutex_lock(x.cc->opssent_lock);
            int give = opsent_table_release(x.cc->opssent, qe);
            mutex_unlock(x.cc->opssent_lock);
            EXPECT_EQ(give, 1);
            connector_retryqe(x.cc, qe);
        }
        connector_disconnect(x.cc);
        std::vector<QE *> back = zorvtest::take_queued(x.connector);
        EXPECT_EQ(std::count(back.begin(), back.end(), qe), c.retry || c.in_hand ? 1 : 0);
        std::sort(back.begin(), back.end());
        back.erase(std::unique(back.begin(), back.end()), back.end());
        for (QE *q : back)
            qe_free(q);
        g_real_retry = false;
        g_claim_first = false;
        x.connector->func_send = g_tp_send;
    }
}

// An entry whose parts are all taken is written whole and settled by its
// responses.
TEST_F(WindowTest, TakenPartsAreSettledByTheirResponses)
{
    SendSettings s;
    s.messagelength = 20;
    SendSession x(s);
    g_tp_send = x.connector->func_send;
    x.connector->func_send = refusing_send;
    g_refuse_at = 0;
    g_send_calls = 0;
    ct_send_qe(x.ct, x.entry(std::string(30, 'b')));
    EXPECT_EQ(g_send_calls, 3);
    EXPECT_TRUE(g_failed.empty());
    EXPECT_EQ(x.sent_count(), 3);
    EXPECT_EQ(x.cc->nopssentsession, 1);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(x.read_one(x.ct), 0);
    EXPECT_EQ(x.sent_count(), 0);
    x.connector->func_send = g_tp_send;
}

// Two flushes of one instance at once (a proxy pairing's end flushes the
// partner while the partner's worker closes its session), and a flush
// against the worker's expiry pass, on an entry with one part sent and
// two pending: the entry comes back exactly once in every round (a
// proxied entry is freed, once: the sanitizers see a second free). In
// the first round of a plain entry the first flush is held (on the
// entry's lock, which it takes between the pending lists and the sent
// records) while the other runs; the other rounds start both at once.
TEST_F(WindowTest, ConcurrentFlushesGiveTheEntryBackOnce)
{
    SendSettings s;
    s.window = 1;
    s.messagelength = 20; // three parts of 30 characters
    SendSession x(s);
    x.peer.set_default(Verb::SUBMIT, ScriptPeer::silent());
    connectorthread_t *expirer = x.context(0x2);
    const time_t later = x.ct->now.tv_sec + 1000;
    auto wait_for = [](const std::function<bool()> &done, int ms) {
        for (int i = 0; i < ms && !done(); i++)
            usleep(1000);
        return done();
    };
    struct Kind {
        const char *what;
        bool with_expiry, proxied;
    } kinds[] = {{"two flushes", false, false},
                 {"flush and expiry", true, false},
                 {"two flushes of a proxied entry", false, true}};
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.what);
        const bool with_expiry = k.with_expiry;
        for (int round = 0; round < 100; round++) {
            // (a proxied entry goes before its lock would be taken)
            const bool held = round == 0 && !k.proxied;
            QE *qe = x.entry(std::string(30, 'r'));
            if (k.proxied)
                qe->flags |= QE_FLAG_PROXIED;
            ct_send_qe(x.ct, qe);
            ASSERT_EQ(x.sent_count(), 1);
            ASSERT_EQ(x.pending_messages(), 2);
            // all records have expired for the expiry pass
            expirer->now.tv_sec = later + round;
            std::atomic<int> ready{0};
            std::atomic<bool> first_done{false}, other_done{false};
            auto go = [&ready] {
                ready++;
                while (ready.load() < 2)
                    std::this_thread::yield();
            };
            auto other_work = [&] {
                if (with_expiry)
                    connector_ccops_expired(expirer);
                else
                    connector_ccops_flush(x.cc);
                other_done = true;
            };
            std::thread first, other;
            if (held) {
                mutex_lock(qe->lock);
                first = std::thread([&] {
                    connector_ccops_flush(x.cc);
                    first_done = true;
                });
                ASSERT_TRUE(wait_for([&] { return x.pending_messages() == 0; }, 10000));
                other = std::thread(other_work);
                // the other one may run to its end, or wait for the first
                wait_for([&] { return other_done.load(); }, 200);
                mutex_unlock(qe->lock);
            } else {
                other = std::thread([&] {
                    go();
                    other_work();
                });
                go();
                connector_ccops_flush(x.cc);
            }
            other.join();
            if (first.joinable())
                first.join();
            EXPECT_EQ(x.sent_count(), 0);
            EXPECT_EQ(x.pending_messages(), 0);
            std::vector<QE *> back = zorvtest::take_queued(x.connector);
            long n = std::count(back.begin(), back.end(), qe);
            EXPECT_EQ(n, k.proxied ? 0 : 1) << "round " << round;
            std::sort(back.begin(), back.end());
            back.erase(std::unique(back.begin(), back.end()), back.end());
            for (QE *q : back)
                qe_free(q);
        }
    }
    connectorthread_free(expirer);
}

// A protocol that relays each part as one response-less operation that
// finishes its entry once written (a proxied session).
int finishing_send(connectorthread_t *ct, qepdu_t *part)
{
    TestOp t;
    t.trn = 50;
    t.verb = Verb::ALIVE;
    std::string line = zorvtest::testproto_format(t);
    oppending_t *o = oppending_create();
    o->trn = t.trn;
    o->flags = OPPENDING_FINISHES_ENTRY | OPPENDING_ACTIVITY;
    o->qepdu = part;
    vbuf_append2(&o->vbuf, line.data(), (int)line.size());
    return ct_add_pending(ct, o) < 0 ? -1 : 0;
}

int g_entries_freed = 0;
void count_free(void *)
{
    g_entries_freed++;
}

// The entry of an operation that finishes it is freed once the operation
// is written: at once by the writer inside the send (the entry's lock is
// held there), and from the pending replies by the worker after the send
// is over (the worker takes the entry's lock itself, outside the list's).
TEST_F(WindowTest, FinishingOperationFreesItsEntryOnce)
{
    for (bool from_list : {false, true}) {
        SCOPED_TRACE(from_list ? "written from the list" : "written at once");
        SendSession x;
        x.peer.set_default(Verb::ALIVE, ScriptPeer::silent());
        x.connector->func_send = finishing_send;
        connectorthread_t *sender = from_list ? x.context(0x1) : x.ct;
        QE *qe = x.entry("relayed");
        static int marker;
        qe->op = &marker;
        qe->op_free = count_free;
        g_entries_freed = 0;
        ct_send_qe(sender, qe);
        EXPECT_TRUE(g_failed.empty());
        if (from_list) {
            EXPECT_EQ(g_entries_freed, 0);
            EXPECT_EQ(x.pending_replies(), 1);
            EXPECT_EQ(connector_send_replies(x.ct), 1);
        }
        ASSERT_TRUE(x.peer.wait_received(1));
        EXPECT_EQ(x.pending_replies(), 0);
        EXPECT_EQ(g_entries_freed, 1);
        if (sender != x.ct)
            connectorthread_free(sender);
    }
}

// The session going down between queueing an operation and writing it:
// the operation stays at the head of its list with its part, so that the
// close's flush finds and settles the entry.
TEST_F(WindowTest, SessionDownBeforeWritingKeepsTheOperation)
{
    SendSession x;
    connectorthread_t *reader = x.context(0x1);
    QE *qe = x.entry("hello");
    qepdu_t *part = qepdu_create();
    part->qe = qe;
    EXPECT_EQ(ct_add_pending(reader, op(Verb::SUBMIT, 1, MSG, part)), 0);
    EXPECT_EQ(x.pending_messages(), 1);
    cc_setstate(x.cc, ZORVTHREADSTATE_IDLE);
    ct_update2(x.ct, 0x1);
    EXPECT_EQ(connector_send_all_messages(x.ct, nullptr), 0);
    ASSERT_EQ(x.pending_messages(), 1);
    oppending_t *kept = (oppending_t *)pbuf_getat(x.cc->pending_messages, 0);
    EXPECT_EQ(kept->qepdu, part);
    EXPECT_EQ(x.sent_count(), 0);
    // what the flush does with it: the entry's operations go with the part
    cc_remove_qe_from_pending(x.cc, qe);
    EXPECT_EQ(x.pending_messages(), 0);
    qe_free(qe);
    connectorthread_free(reader);
}

// The whole path of an entry whose parts wait in the pending list when
// the session goes down: nothing is written, the close's flush frees the
// parts and puts the entry back into its connector's queue exactly once:
// unchanged when none of its parts reached the wire, retried after
// RETRYTIME when one did (it may have arrived). Anything freed twice or
// left behind shows under the sanitizers.
TEST_F(WindowTest, SessionDownBeforeWritingRequeuesTheEntryOnClose)
{
    struct Case {
        const char *what;
        int window;
        int reader_only; // queued by a context that may not write
        int written;     // parts on the wire before the session went down
        int tries;       // of the entry back in the queue
    } cases[] = {
        {"queued by the reader", 10, 1, 0, 0},
        {"deferred by the window", 1, 0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SendSettings s;
        s.window = c.window;
        s.messagelength = 20; // three parts of 30 characters
        SendSession x(s);
        x.peer.set_default(Verb::SUBMIT, ScriptPeer::silent());
        connectorthread_t *sender = c.reader_only ? x.context(0x1) : x.ct;
        QE *qe = x.entry(std::string(30, 'q'));
        ct_send_qe(sender, qe);
        ASSERT_TRUE(x.peer.wait_received((size_t)c.written));
        EXPECT_TRUE(g_failed.empty());
        EXPECT_EQ(x.sent_count(), c.written);
        EXPECT_EQ(x.pending_messages(), 3 - c.written);
        // down before the worker gets to the list: nothing more is written
        cc_setstate(x.cc, ZORVTHREADSTATE_IDLE);
        ct_update2(x.ct, 0x1);
        EXPECT_EQ(connector_send_all_messages(x.ct, nullptr), c.written ? -1 : 0);
        EXPECT_EQ(x.pending_messages(), 3 - c.written);
        connector_disconnect(x.cc);
        EXPECT_EQ(x.pending_messages(), 0);
        EXPECT_EQ(x.sent_count(), 0);
        EXPECT_TRUE(g_failed.empty());
        std::vector<QE *> back = queued(x.connector);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0], qe);
        EXPECT_EQ(back[0]->tries, c.tries);
        EXPECT_EQ((int)x.peer.received().size(), c.written);
        for (QE *q : back)
            qe_free(q);
        if (sender != x.ct)
            connectorthread_free(sender);
    }
}

// A connection that breaks: a direct write reports -2 and leaves the part
// with the caller; from a pending list the operation goes back to the
// head of its list.
TEST_F(WindowTest, BrokenConnectionKeepsListOperations)
{
    SendSession x;
    x.peer.drop();
    QE *qe = x.entry("x");
    qepdu_t *part = qepdu_create();
    part->qe = qe;
    // writes into a connection the peer closed fail once the reset arrives
    int rc = 0;
    for (int i = 0; i < 200 && rc == 0; i++) {
        rc = ct_add_pending(x.ct, op(Verb::ALIVE, 100 + i, 0));
        usleep(10000);
    }
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(ct_add_pending(x.ct, op(Verb::SUBMIT, 1, MSG, part)), -2);
    EXPECT_EQ(x.sent_count(), 0); // the record went again; part is still ours
    cc_add_pending(x.cc, op(Verb::SUBMIT, 2, MSG, part), CSM_EVENT_DATA_TO_SEND);
    int dobreak = 0;
    EXPECT_EQ(connector_send_all_messages(x.ct, &dobreak), 0);
    EXPECT_EQ(dobreak, 1);
    ASSERT_EQ(x.pending_messages(), 1);
    EXPECT_EQ(((oppending_t *)pbuf_getat(x.cc->pending_messages, 0))->qepdu, part);
    EXPECT_EQ(x.sent_count(), 0);
    cc_remove_qe_from_pending(x.cc, qe);
    qe_free(qe);
    // a reply that meets the broken connection closes the session gently
    // and waits at the head of its list
    g_gentle_closes = 0;
    cc_add_pending(x.cc, op(Verb::RESP, 9, 0), CSM_EVENT_DATA_TO_SEND);
    EXPECT_EQ(connector_send_replies(x.ct), 0);
    EXPECT_EQ(g_gentle_closes, 1);
    EXPECT_EQ(x.pending_replies(), 1);
}

// A connected loopback pair with small buffers on both ends: *c writes
// into a send buffer that fills soon, *srv reads when the test lets it.
void small_buffer_pair(int *c, int *srv)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    ASSERT_EQ(getsockname(l, (sockaddr *)&a, &len), 0);
    *c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(*c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(connect(*c, (sockaddr *)&a, sizeof a), 0);
    *srv = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    setsockopt(*srv, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    close(l);
}

// x's session writes on fd from now on
void write_through(SendSession &x, int fd)
{
    BUFF *old = fd_fb_get_for_close(x.cc->FD);
    fd_fb_release(x.cc->FD, old);
    fd_fb_release(x.cc->FD, old);
    fd_fb_create(x.cc->FD, fd);
}

// After a short write the operation's head is on the wire: it is never
// written again, the session is marked for closing, and from a list its
// record stays for the flush.
TEST_F(WindowTest, ShortWriteIsNeverRepeated)
{
    // a peer that never reads, with small buffers on both ends
    int c = -1, srv = -1;
    ASSERT_NO_FATAL_FAILURE(small_buffer_pair(&c, &srv));
    io_set_write_limits(200, 2000);

    SendSession x;
    write_through(x, c);
    QE *qe = x.entry("x");
    qepdu_t *part = qepdu_create();
    part->qe = qe;
    oppending_t *big = op(Verb::SUBMIT, 1, MSG, part);
    std::string pad(8 << 20, 'z');
    vbuf_append2(&big->vbuf, pad.data(), (int)pad.size());
    cc_add_pending(x.cc, big, CSM_EVENT_DATA_TO_SEND);
    int dobreak = 0;
    EXPECT_EQ(connector_send_all_messages(x.ct, &dobreak), 0);
    EXPECT_EQ(dobreak, 1);
    EXPECT_EQ(x.pending_messages(), 0); // not written again
    EXPECT_EQ(x.sent_count(), 1);      // the flush settles its entry
    EXPECT_TRUE(cc_getflags(x.cc) & CC_F_ABORT);
    opsent_t *r = connector_queue_extractopsent(x.cc, 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->qepdu, part);
    opsent_free(r);
    qe_free(qe);
    io_set_write_limits(0, 0);
    close(srv);
}

// ---- writing in batches --------------------------------------------------------------------------

// Inside a batch nothing is written until it ends; then one write carries
// every operation in the order they were handed over, and the records of
// those that want a response exist before it. Replies taken from their
// list are out before the list is let go. An operation paced by a message
// delay goes out on its own, behind what the batch held.
TEST_F(WindowTest, BatchGoesOutInOneWriteWithItsRecordsMadeBefore)
{
    struct Case {
        const char *what;
        int msgdelay;
        std::vector<std::vector<std::string>> writes; // lines per write
    } cases[] = {
        // the reply is out once its list is empty (a thread waiting for
        // its answers goes by the list), the rest in one write
        {"plain", 0, {{"9 RESP 0"}, {"1 SUBMIT 1 - - 0", "2 ALIVE", "3 SUBMIT 1 - - 0"}}},
        {"message delay", 1,
         {{"9 RESP 0"}, {"1 SUBMIT 1 - - 0"}, {"2 ALIVE"}, {"3 SUBMIT 1 - - 0"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SendSettings s;
        s.configure = [&c](connconf_t *d) { d->msgdelay = c.msgdelay; };
        SendSession x(s);
        x.peer.set_default(Verb::SUBMIT, ScriptPeer::silent());
        g_writes.clear();
        g_watched = x.cc;
        // a reply queued by the reader goes first
        cc_add_pending(x.cc, op(Verb::RESP, 9, 0), CSM_EVENT_DATA_TO_SEND);
        ct_batch_begin(x.ct);
        EXPECT_EQ(ct_batch_open(x.ct), 1);
        EXPECT_EQ(connector_send_replies(x.ct), 1);
        EXPECT_EQ(x.pending_replies(), 0);
        ASSERT_EQ(g_writes.size(), 1u);
        EXPECT_EQ(ct_add_pending(x.ct, op(Verb::SUBMIT, 1, MSG)), 0);
        EXPECT_EQ(ct_add_pending(x.ct, op(Verb::ALIVE, 2, 0)), 0);
        EXPECT_EQ(ct_add_pending(x.ct, op(Verb::SUBMIT, 3, MSG)), 0);
        EXPECT_EQ(x.sent_count(), 2);
        EXPECT_EQ(x.pending_replies(), 0);
        if (c.msgdelay == 0) {
            EXPECT_EQ(g_writes.size(), 1u);
        }
        EXPECT_EQ(ct_batch_end(x.ct), 0);
        EXPECT_EQ(ct_batch_open(x.ct), 0);
        std::vector<std::vector<std::string>> got;
        std::vector<std::string> all;
        for (const Write &w : g_writes) {
            std::vector<std::string> ls;
            size_t from = 0;
            for (size_t nl; (nl = w.bytes.find('\n', from)) != std::string::npos; from = nl + 1)
                ls.push_back(w.bytes.substr(from, nl - from));
            all.insert(all.end(), ls.begin(), ls.end());
            got.push_back(ls);
        }
        EXPECT_EQ(got, c.writes);
        // each write found the records of the submissions it carried
        if (c.msgdelay == 0) {
            ASSERT_EQ(g_writes.size(), 2u);
            EXPECT_EQ(g_writes[1].records, 2);
        } else {
            ASSERT_EQ(g_writes.size(), 4u);
            EXPECT_EQ(g_writes[1].records, 1);
            EXPECT_EQ(g_writes[3].records, 2);
        }
        ASSERT_TRUE(x.peer.wait_received(4));
        EXPECT_EQ(lines(x.peer), all);
        // outside a batch every operation is written at once, as before
        g_writes.clear();
        EXPECT_EQ(ct_add_pending(x.ct, op(Verb::ALIVE, 4, 0)), 0);
        EXPECT_EQ(g_writes.size(), 1u);
        g_watched = nullptr;
    }
}

// The message delay is held in milliseconds (MSGDELAY 1 is 100): a message
// operation waits that long after its write, and no longer.
TEST_F(WindowTest, MessageDelayPausesItsMilliseconds)
{
    SendSettings s;
    s.configure = [](connconf_t *d) { d->msgdelay = 150; };
    SendSession x(s);
    x.peer.set_default(Verb::SUBMIT, ScriptPeer::silent());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ct_add_pending(x.ct, op(Verb::SUBMIT, 1, MSG)), 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 1500);
    ASSERT_TRUE(x.peer.wait_received(1));
}

// A connection that fails under a batch of entries: every entry it
// carried goes back to the queue exactly once when the session closes
// (none is failed, none is left in flight), and nothing more is written
// on it. The peer may have taken part of the batch (cut in the middle of
// the second entry) or none of it (closed before the write).
TEST_F(WindowTest, BrokenBatchGivesEveryCarriedEntryBackOnce)
{
    struct Case {
        const char *what;
        int cut_at;     // what of the write reaches the peer
        size_t on_wire; // whole operations the peer read
    } cases[] = {{"cut inside the second entry", kCutInSecondLine, 1},
                 {"peer gone before the write", -1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SendSession x;
        x.peer.set_default(Verb::SUBMIT, ScriptPeer::silent());
        if (c.cut_at == -1) {
            // written into a connection the peer closed, writes fail once
            // its reset arrived
            x.peer.drop();
            int rc = 0;
            for (int i = 0; i < 200 && rc == 0; i++) {
                rc = ct_add_pending(x.ct, op(Verb::ALIVE, 100 + i, 0));
                usleep(10000);
            }
            ASSERT_EQ(rc, -2);
            // a session that carried on regardless
            cc_clearflags(x.cc, CC_F_ABORT);
            BUFF *fb = fd_fb_get(x.cc->FD);
            ASSERT_NE(fb, nullptr);
            fb->flags &= ~BUFF_FLAG_BROKEN;
            fd_fb_release(x.cc->FD, fb);
        }
        std::vector<QE *> sent;
        g_writes.clear();
        g_cut_at = -1;
        g_watched = x.cc;
        ct_batch_begin(x.ct);
        for (int i = 0; i < 3; i++) {
            sent.push_back(x.entry("entry " + std::to_string(i)));
            ct_send_qe(x.ct, sent.back());
        }
        EXPECT_EQ(x.sent_count(), 3);
        EXPECT_TRUE(g_writes.empty());
        g_cut_at = c.cut_at;
        EXPECT_EQ(ct_batch_end(x.ct), -2);
        ASSERT_EQ(g_writes.size(), 1u);
        if (c.on_wire > 0) {
            ASSERT_TRUE(x.peer.wait_received(c.on_wire));
            EXPECT_EQ(x.peer.received()[0].text, "entry 0");
        }
        EXPECT_TRUE(cc_getflags(x.cc) & CC_F_ABORT);
        EXPECT_EQ(x.sent_count(), 3); // the records stay for the close
        EXPECT_TRUE(g_failed.empty());
        g_watched = nullptr;
        connector_disconnect(x.cc);
        EXPECT_EQ(x.sent_count(), 0);
        EXPECT_TRUE(g_failed.empty());
        std::vector<QE *> back = queued(x.connector);
        ASSERT_EQ(back.size(), 3u);
        for (QE *q : sent)
            EXPECT_EQ(std::count(back.begin(), back.end(), q), 1);
        for (QE *q : back)
            qe_free(q);
    }
}

// A batch larger than what the connection takes at once (a peer that
// reads late, small buffers on both ends): the write goes on after each
// partial send until every byte is out, in order, and the session stays.
TEST_F(WindowTest, PartialWritesOfABatchComplete)
{
    int c = -1, srv = -1;
    ASSERT_NO_FATAL_FAILURE(small_buffer_pair(&c, &srv));

    SendSettings s;
    s.window = 100;
    SendSession x(s);
    write_through(x, c);
    std::string expected;
    std::atomic<bool> start{false};
    std::string got;
    std::thread reader([&] {
        while (!start.load())
            usleep(1000);
        usleep(100000); // the writer meets a full connection first
        char buf[2048];
        for (;;) {
            ssize_t n = read(srv, buf, sizeof buf);
            if (n <= 0)
                return;
            got.append(buf, (size_t)n);
        }
    });
    g_watched = x.cc;
    ct_batch_begin(x.ct);
    std::string pad(300, 'p');
    for (int i = 1; i <= 90; i++) {
        oppending_t *o = op(Verb::ALIVE, i, 0);
        // a long line: the batch is far larger than both buffers
        o->vbuf.len--;
        vbuf_append2(&o->vbuf, pad.data(), (int)pad.size());
        vbuf_append2(&o->vbuf, "\n", 1);
        expected.append(vbuf_notnull(&o->vbuf), o->vbuf.len);
        ASSERT_EQ(ct_add_pending(x.ct, o), 0);
    }
    EXPECT_TRUE(g_writes.empty());
    start = true;
    EXPECT_EQ(ct_batch_end(x.ct), 0);
    g_watched = nullptr;
    EXPECT_EQ(g_writes.size(), 1u);
    EXPECT_FALSE(cc_getflags(x.cc) & CC_F_ABORT);
    shutdown(c, SHUT_WR);
    reader.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    close(srv);
}

// The reader asks whether its peer closed once per read: operations that
// one read brought are all handled before the close behind them ends the
// reader's loop.
TEST_F(WindowTest, ReaderUsesWhatOneReadBroughtBeforeThePeersClose)
{
    SendSession x;
    connectorthread_t *reader = x.context(0x1);
    for (int trn : {71, 72, 73}) {
        TestOp deliver;
        deliver.trn = trn;
        deliver.verb = Verb::DELIVER;
        deliver.dest = "4711";
        deliver.source = "4799";
        deliver.text = "mo";
        ASSERT_TRUE(x.peer.send(deliver));
    }
    x.peer.drop();
    usleep(100000); // all three and the close are in before the first read
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(x.read_one(reader), 0) << i;
        EXPECT_EQ(ct_is_terminating(reader), i == 2 ? 1 : 0) << i;
    }
    EXPECT_EQ(x.pending_replies(), 3);
    connectorthread_free(reader);
}

// ---- the adaptive window ----------------------------------------------------------------------

// One step per measuring period, whatever the number of responses in it;
// the direction turns when the last size measured worse than the one
// before; the size stays within 1..99.
TEST_F(WindowTest, AdaptiveWindowStepsOncePerPeriod)
{
    SendSettings s;
    s.flags[1] = CONN_F2_WINDOWSIZE_AUTO;
    SendSession x(s);
    opsent_t *dummy = opsent_create();
    auto period = [&](time_t start, int responses) {
        for (int i = 0; i < responses; i++) {
            x.ct->now.tv_sec = start + (time_t)(i * 9 / std::max(1, responses - 1));
            x.ct->now.tv_usec = 0;
            ct_update_windowsize(x.ct, dummy);
        }
        // the first response after the period closes it
        x.ct->now.tv_sec = start + 10;
        ct_update_windowsize(x.ct, dummy);
    };
    auto ws = [&] {
        mutex_lock(x.cc->threadlock);
        int v = x.cc->wsinfo ? x.cc->wsinfo->ws : 0;
        mutex_unlock(x.cc->threadlock);
        return v;
    };
    ASSERT_NE(cc_windowsize_init(x.cc, CC_WINDOWSIZE_CREATE), nullptr);
    EXPECT_EQ(ws(), 1);
    time_t t = 1000;
    // many responses in the first period: still one step
    period(t, 500);
    EXPECT_EQ(ws(), 2);
    // rising throughput keeps the direction
    period(t += 20, 600);
    EXPECT_EQ(ws(), 3);
    period(t += 20, 700);
    EXPECT_EQ(ws(), 4);
    // lower than at size 3: back down
    period(t += 20, 100);
    EXPECT_EQ(ws(), 3);
    // the peak and the record's bounds
    mutex_lock(x.cc->threadlock);
    EXPECT_EQ(x.cc->wsinfo->wsmax, 4);
    x.cc->wsinfo->ws = 99;
    x.cc->wsinfo->delta = 1;
    x.cc->wsinfo->mps[98] = 0;
    mutex_unlock(x.cc->threadlock);
    period(t += 20, 50);
    EXPECT_EQ(ws(), 99);
    // the instance takes the size as its window and pending limit
    ct_update2(x.ct, 0x1);
    EXPECT_EQ(x.ct->opsmaxoutstanding, 99);
    EXPECT_EQ(x.ct->opsmaxpending, 99);
    // without "auto" nothing is measured and the reset frees the record
    connector_clearflags(x.connector, 1, CONN_F2_WINDOWSIZE_AUTO);
    EXPECT_EQ(cc_windowsize_init(x.cc, 0), nullptr);
    ct_update_windowsize(x.ct, dummy);
    EXPECT_EQ(ws(), 0);
    opsent_free(dummy);
}

} // namespace
