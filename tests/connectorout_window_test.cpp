// The send window over loopback TCP: the sent-operation table, writing
// pending operations within the window, replies before messages,
// transaction numbers, parts the protocol refuses, failed and short
// writes, and the adaptive window with a fake clock.
// zorv-wrap: connector_retry_or_terminate connector_gentleclose csm_handle_event
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorserver.h"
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

extern "C" void __wrap_connector_retry_or_terminate(connectorchild_t *, QE *qe, int operation,
                                                    connector_event_t event, int, int status,
                                                    const char *)
{
    g_failed.push_back({operation, (int)event, status, qe_id_s(qe)});
    qe_free(qe);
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
    }
    void TearDown() override { zorvtest::release_connectors(); }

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
int (*g_tp_send)(connectorthread_t *, qepdu_t *) = nullptr;
int refusing_send(connectorthread_t *ct, qepdu_t *part)
{
    if (++g_send_calls == g_refuse_at)
        return -1;
    return g_tp_send(ct, part);
}

// An entry of three parts whose second part the protocol refuses with -1
// ends with code 13 before sending (its third part is freed unsent: the
// leak check would see it); one whose parts are all taken is written.
TEST_F(WindowTest, RefusedPartEndsTheEntryWith13)
{
    SendSettings s;
    s.messagelength = 20; // 17 octets, 12 characters a part with the header: 3 parts of 30
    SendSession x(s);
    x.peer.script(Verb::SUBMIT, {ScriptPeer::silent()});
    g_tp_send = x.connector->func_send;
    x.connector->func_send = refusing_send;
    g_send_calls = 0;
    g_refuse_at = 2;
    QE *qe = x.entry(std::string(30, 'a'));
    ct_send_qe(x.ct, qe);
    EXPECT_EQ(g_send_calls, 2);
    ASSERT_EQ(g_failed.size(), 1u);
    EXPECT_EQ(g_failed[0].status, 13);
    EXPECT_EQ(g_failed[0].operation, (int)QAP_SMSCOP_BEFORESEND);
    EXPECT_EQ(g_failed[0].event, (int)CONNECTOR_EVENT_SEND);
    ASSERT_TRUE(x.peer.wait_received(1));
    // the part written first waits for its answer; its entry is gone, and
    // the record goes with the entry's termination elsewhere: take it out
    EXPECT_EQ(x.sent_count(), 1);
    opsent_free(connector_queue_extractopsent(x.cc, 1, 0));

    g_refuse_at = 0;
    g_send_calls = 0;
    ct_send_qe(x.ct, x.entry(std::string(30, 'b')));
    EXPECT_EQ(g_send_calls, 3);
    EXPECT_EQ(g_failed.size(), 1u);
    EXPECT_EQ(x.sent_count(), 3);
    EXPECT_EQ(x.cc->nopssentsession, 1);
    // the entry is settled by its responses
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(x.read_one(x.ct), 0);
    EXPECT_EQ(x.sent_count(), 0);
    x.connector->func_send = g_tp_send;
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
        std::vector<QE *> back;
        pbuf_t *lists = connector_queues_lists(x.connector);
        for (int i = 0; i < pbuf_size(lists); i++) {
            list_t *l = (list_t *)pbuf_getat(lists, i);
            list_lock(l);
            while (QE *q = (QE *)list_extractfirst(l))
                back.push_back(q);
            list_unlock(l);
        }
        pbuf_free(lists);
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

// After a short write the operation's head is on the wire: it is never
// written again, the session is marked for closing, and from a list its
// record stays for the flush.
TEST_F(WindowTest, ShortWriteIsNeverRepeated)
{
    // a peer that never reads, with small buffers on both ends
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    ASSERT_EQ(getsockname(l, (sockaddr *)&a, &len), 0);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(connect(c, (sockaddr *)&a, sizeof a), 0);
    int srv = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    setsockopt(srv, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    close(l);
    io_set_write_limits(200, 2000);

    SendSession x;
    BUFF *old = fd_fb_get_for_close(x.cc->FD);
    fd_fb_release(x.cc->FD, old);
    fd_fb_release(x.cc->FD, old);
    fd_fb_create(x.cc->FD, c);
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
