// Responses to sent parts, the settlement of a sent entry and the expiry
// of parts never answered, over loopback TCP with the scripted peer; a
// response racing the expiry of another part of the same entry.
// ctest-labels: tsan
// zorv-wrap: connector_terminateqe2 connector_retry_or_terminate connector_gentleclose
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "connector.h"
#include "connectordelete.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "dlrtype.h"
#include "list.h"
#include "vbuf.h"
#include "logcapture.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "sendsession.h"
#include "testutil.h"

using zorvtest::ScriptPeer;
using zorvtest::SendSession;
using zorvtest::SendSettings;
using zorvtest::TestOp;
using zorvtest::Verb;

namespace {

std::string opt(const QE *qe, int key)
{
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, (size_t)len) : "<none>";
}

// how entries ended, from any thread
struct Outcome {
    std::string how; // "terminated", "failed", "retried"
    int status = 0, code = 0;
    std::string id, smscid, reason;
};
std::mutex g_lock;
std::vector<Outcome> g_outcomes;
int g_closes = 0;

void note(Outcome o)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_outcomes.push_back(std::move(o));
}

std::vector<Outcome> outcomes()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_outcomes;
}

void retried(connectorchild_t *, QE *qe)
{
    note({"retried", 0, 0, qe_id_s(qe), opt(qe, QAP_OPTION_SMSCID), opt(qe, QAP_OPTION_REASON)});
    qe_free(qe);
}

} // namespace

extern "C" {
void __real_connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event,
                                   int event_flags, int status, int errorcode, vbuf_t *errbuf);
void __wrap_connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event,
                                   int event_flags, int status, int errorcode, vbuf_t *errbuf)
{
    note({"terminated", status, errorcode, qe_id_s(qe), opt(qe, QAP_OPTION_SMSCID),
          opt(qe, QAP_OPTION_REASON)});
    __real_connector_terminateqe2(cc, qe, event, event_flags, status, errorcode, errbuf);
}
void __wrap_connector_retry_or_terminate(connectorchild_t *, QE *qe, int, connector_event_t, int,
                                         int status, const char *)
{
    note({"failed", 0, status, qe_id_s(qe), opt(qe, QAP_OPTION_SMSCID),
          opt(qe, QAP_OPTION_REASON)});
    qe_free(qe);
}
void __wrap_connector_gentleclose(connectorchild_t *)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_closes++;
}
}

namespace {

class ResponseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override
    {
        zorvtest::neighbours().reset();
        connector_init();
        connectorout_install_hooks();
        connectorqueue_hooks_t h;
        connectorqueue_get_hooks(&h);
        h.retryqe = retried;
        connectorqueue_set_hooks(&h);
        std::lock_guard<std::mutex> g(g_lock);
        g_outcomes.clear();
        g_closes = 0;
    }
    void TearDown() override
    {
        connectorqueue_set_hooks(nullptr);
        qe_set_hooks(nullptr);
        zorvtest::release_connectors();
    }
    static int closes()
    {
        std::lock_guard<std::mutex> g(g_lock);
        return g_closes;
    }
    // sends the entry and reads one answer per part
    static void send_and_answer(SendSession &x, QE *qe, int parts)
    {
        ct_send_qe(x.ct, qe);
        for (int i = 0; i < parts; i++)
            ASSERT_EQ(x.read_one(x.ct), 0);
    }
};

constexpr int THREE_PARTS = 30; // characters at MESSAGELENGTH 20

// Every part answered: DELIVERED, or RELAYED where the peer sends reports;
// one part refused: the entry fails with the last response's status and
// the refused part's code as REASON.
TEST_F(ResponseTest, AllPartsAnsweredSettleTheEntry)
{
    struct Case {
        std::vector<int> codes;
        bool dlr_support;
        std::string how;
        int status, code;
        std::string reason;
    } cases[] = {
        {{0, 0, 0}, false, "terminated", QAP_STATUS_DELIVERED, 0, "<none>"},
        {{0, 0, 0}, true, "terminated", QAP_STATUS_RELAYED, 0, "<none>"},
        {{0, 45, 0}, false, "failed", 0, 0, "45"},
        {{0, 0, 45}, false, "failed", 0, 45, "45"},
    };
    for (const Case &c : cases) {
        SendSettings s;
        s.messagelength = 20;
        if (c.dlr_support)
            s.flags[1] = CONN_F2_DLR_SUPPORT;
        SendSession x(s);
        std::vector<ScriptPeer::Rule> rules;
        for (int code : c.codes)
            rules.push_back(ScriptPeer::answer(code, code ? "" : "remote"));
        x.peer.script(Verb::SUBMIT, rules);
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_outcomes.clear();
        }
        zorvtest::neighbours().reset();
        QE *qe = x.entry(std::string(THREE_PARTS, 'm'));
        std::string id = qe_id_s(qe);
        send_and_answer(x, qe, 3);
        auto out = outcomes();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].how, c.how);
        EXPECT_EQ(out[0].id, id);
        EXPECT_EQ(out[0].status, c.status);
        EXPECT_EQ(out[0].code, c.code);
        EXPECT_EQ(out[0].reason, c.reason);
        // a refused part is written to the route log as failed
        int failed_lines = 0;
        for (const auto &call : zorvtest::neighbours().calls("routelog_update")) {
            size_t a = call.args.find(", ");
            size_t b = call.args.find(", ", a + 2);
            if (call.args.substr(a + 2, b - a - 2) == std::to_string(QAP_STATUS_FAILED))
                failed_lines++;
        }
        EXPECT_EQ(failed_lines, c.reason == "<none>" ? 0 : 1);
        EXPECT_EQ(x.sent_count(), 0);
        mutex_lock(x.cc->opssent_lock);
        EXPECT_EQ(x.cc->nexpired, 0);
        mutex_unlock(x.cc->opssent_lock);
    }
}

// The first part's answer gives the entry its SMSCID: the peer's id, or
// without one the entry's own id unless the peer sends reports.
TEST_F(ResponseTest, SmscidOfTheFirstPart)
{
    struct Case {
        std::string given;
        bool dlr_support;
        bool own;          // the entry's own id
        std::string want;  // otherwise
        bool save;         // SAVE_SMSCIDS: the id goes to the keyword store
    } cases[] = {
        {"abc", false, false, "abc", false},
        {"abc", true, false, "abc", true},
        {"", false, true, "", true},
        {"", true, false, "<none>", true},
    };
    for (const Case &c : cases) {
        SendSettings s;
        if (c.dlr_support)
            s.flags[1] = CONN_F2_DLR_SUPPORT;
        if (c.save)
            s.flags[1] |= CONN_F2_SAVE_SMSCIDS_OUT;
        zorvtest::neighbours().reset();
        SendSession x(s);
        x.peer.script(Verb::SUBMIT, {ScriptPeer::answer(0, c.given)});
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_outcomes.clear();
        }
        QE *qe = x.entry("short");
        std::string id = qe_id_s(qe);
        send_and_answer(x, qe, 1);
        auto out = outcomes();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].smscid, c.own ? id : c.want) << c.given << c.dlr_support;
        auto saved = zorvtest::neighbours().calls("kwstore_add");
        bool has_id = c.own || c.want != "<none>";
        ASSERT_EQ(saved.size(), c.save && has_id ? 1u : 0u);
        if (!saved.empty()) {
            EXPECT_NE(saved[0].args.find(c.own ? id : c.want), std::string::npos) << saved[0].args;
        }
    }
}

// Parts never answered expire: their entry goes back once, however many
// of its parts expired; the default closes the session at the first
// expiry; the check runs at most once a second.
TEST_F(ResponseTest, ExpiryGivesTheEntryBackOnce)
{
    SendSettings s;
    s.messagelength = 20;
    SendSession x(s);
    x.peer.set_default(Verb::SUBMIT, ScriptPeer::silent());
    QE *qe = x.entry(std::string(THREE_PARTS, 'e'));
    std::string id = qe_id_s(qe);
    ct_send_qe(x.ct, qe);
    ASSERT_TRUE(x.peer.wait_received(3));
    EXPECT_EQ(x.sent_count(), 3);
    EXPECT_EQ(connector_handle_expired(x.ct), 0); // nothing due yet
    x.ct->now.tv_sec += 31;
    EXPECT_EQ(connector_handle_expired(x.ct), 1);
    EXPECT_EQ(x.sent_count(), 0);
    auto out = outcomes();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].how, "retried");
    EXPECT_EQ(out[0].id, id);
    EXPECT_EQ(closes(), 1);
    // an unconfirmed connection counts as failed
    cc_setflags(x.cc, CC_F_UNCONFIRMED);
    int failed = x.cc->failedconnects;
    ct_send_qe(x.ct, x.entry("again"));
    x.ct->now.tv_sec += 31;
    EXPECT_EQ(connector_ccops_expired(x.ct), 1);
    EXPECT_EQ(connector_ccops_expired(x.ct), 0); // once a second
    ct_send_qe(x.ct, x.entry("third"));
    x.ct->now.tv_sec += 31;
    EXPECT_EQ(connector_handle_expired(x.ct), 1);
    EXPECT_EQ(x.cc->failedconnects, failed + 1);
}

// OPS_MAXEXPIRED 3: the third expiry since the last response closes; a
// response in between starts the count again. NO_DISCONNECT_ON_EXPIRE
// never closes. The general log says why a session closes, once a
// connection: the unanswered operation (in SMPP's words on an SMPP
// connector), the message it carried and the time-out.
TEST_F(ResponseTest, MaxExpiredAndNoDisconnect)
{
    struct Case {
        int maxexpired;
        bool nodisconnect;
        std::vector<char> steps; // 'e' one expiry, 'r' one answered entry
        std::vector<int> closes_after;
        protocol_t protocol;
        // the close's line after the instance name, with the message of the
        // first expiry that closed for "@"; nullptr: no line
        const char *said;
    } cases[] = {
        {3, false, {'e', 'e', 'r', 'e', 'e', 'e'}, {0, 0, 0, 0, 0, 1}, PROTOCOL_UCP,
         "closing the session: no response to operation \\d+ \\(trn \\d+, message `@'\\) "
         "within 30 s \\(OPSENTEXPIRES\\); 3 expired since the last response \\(OPS_MAXEXPIRED\\)"},
        {0, true, {'e', 'e'}, {0, 0}, PROTOCOL_UCP, nullptr},
        {0, false, {'e', 'r', 'e'}, {1, 1, 2}, PROTOCOL_UCP,
         "closing the session: no response to operation \\d+ \\(trn \\d+, message `@'\\) "
         "within 30 s \\(OPSENTEXPIRES\\)\n"},
        {0, false, {'e'}, {1}, PROTOCOL_SMPP,
         "closing the session: no response to command_id 0x[0-9a-f]{8} \\(sequence_number \\d+, "
         "message `@'\\) within 30 s \\(OPSENTEXPIRES\\)\n"},
    };
    for (const Case &c : cases) {
        SendSettings s;
        s.protocol = c.protocol;
        s.opsmaxexpired = c.maxexpired;
        if (c.nodisconnect)
            s.flags[2] = CONN_F3_NO_DISCONNECT_ON_EXPIRE;
        SendSession x(s);
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_closes = 0;
        }
        zorvtest::LogCapture log(XLOG_INFO);
        log.begin();
        std::string closed_on; // the message whose expiry first closed
        for (size_t i = 0; i < c.steps.size(); i++) {
            if (c.steps[i] == 'e') {
                x.peer.script(Verb::SUBMIT, {ScriptPeer::silent()});
                QE *qe = x.entry("e");
                std::string id = qe_id_s(qe);
                ct_send_qe(x.ct, qe);
                x.ct->now.tv_sec += 31;
                EXPECT_EQ(connector_handle_expired(x.ct), 1);
                if (closed_on.empty() && closes() > 0)
                    closed_on = id;
            } else {
                x.peer.script(Verb::SUBMIT, {ScriptPeer::answer()});
                send_and_answer(x, x.entry("r"), 1);
            }
            EXPECT_EQ(closes(), c.closes_after[i]) << c.maxexpired << " step " << i;
        }
        std::string lines = log.end();
        size_t said = 0;
        for (size_t at = lines.find("closing the session"); at != std::string::npos;
             at = lines.find("closing the session", at + 1))
            said++;
        EXPECT_EQ(said, c.said ? 1u : 0u) << lines;
        if (c.said) {
            std::string want = c.said;
            want.replace(want.find('@'), 1, closed_on);
            EXPECT_TRUE(std::regex_search(
                lines, std::regex("connector_handle_expired: \\(" + std::string(connector_name(x.connector)) +
                                  ",0\\) " + want)))
                << want << "\n" << lines;
        }
    }
}

// A response after its record expired changes nothing but a warning.
TEST_F(ResponseTest, LateResponseOnlyWarns)
{
    SendSession x;
    x.peer.set_default(Verb::SUBMIT, ScriptPeer::silent());
    ct_send_qe(x.ct, x.entry("late"));
    ASSERT_TRUE(x.peer.wait_received(1));
    int trn = x.peer.received()[0].trn;
    x.ct->now.tv_sec += 31;
    EXPECT_EQ(connector_ccops_expired(x.ct), 1);
    ASSERT_EQ(outcomes().size(), 1u);
    TestOp resp;
    resp.trn = trn;
    resp.verb = Verb::RESP;
    ASSERT_TRUE(x.peer.send(resp));
    zorvtest::LogCapture log(XLOG_WARNING);
    log.begin();
    ASSERT_EQ(x.read_one(x.ct), 0);
    std::string lines = log.end();
    EXPECT_NE(lines.find("Could not find operation with trn " + std::to_string(trn) +
                         ", invalid trn or response received too late"),
              std::string::npos)
        << lines;
    EXPECT_EQ(outcomes().size(), 1u);
}

// Two records with one number (numbers that wrapped): the response is the
// first one's; the later one's entry is given back instead of being lost.
TEST_F(ResponseTest, WrappedNumberAnswersTheFirstAndGivesTheOtherBack)
{
    SendSettings s;
    s.protocol = PROTOCOL_CIMD2;
    SendSession x(s);
    x.peer.set_default(Verb::SUBMIT, ScriptPeer::silent());
    QE *first = x.entry("first");
    QE *second = x.entry("second");
    std::string id1 = qe_id_s(first), id2 = qe_id_s(second);
    ct_send_qe(x.ct, first);
    x.cc->trn = 1; // 128 operations later the number comes round again
    ct_send_qe(x.ct, second);
    ASSERT_TRUE(x.peer.wait_received(2));
    TestOp resp;
    resp.trn = 1;
    resp.verb = Verb::RESP;
    ASSERT_TRUE(x.peer.send(resp));
    ASSERT_EQ(x.read_one(x.ct), 0);
    auto out = outcomes();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].how, "retried");
    EXPECT_EQ(out[0].id, id2);
    EXPECT_EQ(out[1].how, "terminated");
    EXPECT_EQ(out[1].id, id1);
    EXPECT_EQ(x.sent_count(), 0);
}

// A protocol that finishes an entry while its parts are handed over
// leaves the finish to the unlock: the entry is settled as fully
// acknowledged (the installed after-send), or freed, once unlocked.
qe_op_after_unlock_t g_deferred = QE_OP_NONE;
int finishing_send(connectorthread_t *, qepdu_t *part)
{
    part->qe->op_after_unlock = g_deferred;
    qepdu_free(part);
    return 0;
}

TEST_F(ResponseTest, DeferredFinishRunsAfterTheEntryIsUnlocked)
{
    SendSession x;
    auto saved = x.connector->func_send;
    x.connector->func_send = finishing_send;
    g_deferred = QE_OP_AFTER_SEND;
    QE *qe = x.entry("done");
    std::string id = qe_id_s(qe);
    ct_send_qe(x.ct, qe);
    auto out = outcomes();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].how, "terminated");
    EXPECT_EQ(out[0].id, id);
    EXPECT_EQ(out[0].status, QAP_STATUS_DELIVERED);
    // freed: nothing is reported (the leak check sees a missed free)
    g_deferred = QE_OP_FREE;
    ct_send_qe(x.ct, x.entry("gone"));
    EXPECT_EQ(outcomes().size(), 1u);
    x.connector->func_send = saved;
}

// A delete request for a message the peer already has: its remote id,
// its destination, and its source only with a numbering given.
TEST_F(ResponseTest, ForwardedDeleteRequest)
{
    SendSession x;
    // a reference without a record: freeing it ends no queued message
    dlr_messageinfo_t info{};
    info.id = const_cast<char *>("1234");
    info.keyword = const_cast<char *>("R-77");
    info.destaddr = const_cast<char *>("4799");
    info.sourceaddr = const_cast<char *>("4711");
    struct Case {
        int ton, npi;
        std::string source, ton_text;
    } cases[] = {{-1, -1, "<none>", "<none>"}, {1, 1, "4711", "1"}, {5, -1, "4711", "5"}};
    for (const Case &c : cases) {
        QE *qe = connector_build_forward_delete_qe(x.cc, &info, c.ton, c.npi);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(opt(qe, QAP_OPTION_MSGTYPE), "14");
        EXPECT_EQ(opt(qe, QAP_OPTION_MESSAGEID), "R-77");
        EXPECT_EQ(opt(qe, QAP_OPTION_DESTADDR), "4799");
        EXPECT_EQ(opt(qe, QAP_OPTION_SOURCEADDR), c.source) << c.ton << c.npi;
        EXPECT_EQ(opt(qe, QAP_OPTION_SOURCEADDRTON), c.ton_text);
        qe_free(qe);
    }
}

// A response of one part on the reader while the worker expires another
// part of the same entry: the entry is given back exactly once, nothing
// touches it afterwards (the sanitizers watch), and no part is lost.
TEST_F(ResponseTest, ResponseRacingExpiryOfAnotherPart)
{
    SendSettings s;
    s.messagelength = 20;
    SendSession x(s);
    connectorthread_t *reader = x.context(0x1);
    const int rounds = 60;
    for (int r = 0; r < rounds; r++) {
        x.peer.script(Verb::SUBMIT, {ScriptPeer::answer(), ScriptPeer::silent(),
                                     ScriptPeer::silent()});
        QE *qe = x.entry(std::string(THREE_PARTS, 'r'));
        ct_send_qe(x.ct, qe);
        ASSERT_EQ(x.sent_count(), 3);
        // only the later parts are due
        mutex_lock(x.cc->opssent_lock);
        opsent_table_foreach(
            x.cc->opssent,
            [](opsent_t *op, void *) {
                if (op->qepdu && op->qepdu->seqno == 1)
                    op->expires += 1000;
            },
            nullptr);
        mutex_unlock(x.cc->opssent_lock);
        std::atomic<bool> go{false};
        std::thread t([&] {
            while (!go.load())
                std::this_thread::yield();
            x.read_one(reader);
        });
        x.ct->now.tv_sec += 31;
        go.store(true);
        for (int spin = 0; spin < (r % 7) * 200; spin++)
            std::this_thread::yield();
        connector_ccops_expired(x.ct);
        t.join();
        auto out = outcomes();
        ASSERT_EQ(out.size(), (size_t)r + 1) << "round " << r;
        EXPECT_EQ(out.back().how, "retried");
        EXPECT_EQ(x.sent_count(), 0);
        EXPECT_EQ(x.pending_messages(), 0);
    }
    connectorthread_free(reader);
}

// The close's flush on the worker while the reader handles the response
// of one part of the same entry, with the other parts on the wire or still
// pending behind a full window: whichever takes a record first, the entry
// is given back exactly once, after the handler is done with it, and a
// response whose record the flush took only warns.
TEST_F(ResponseTest, FlushRacingAResponse)
{
    struct Case {
        int window, written;
    } cases[] = {{10, 3}, {1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window);
        SendSettings s;
        s.messagelength = 20;
        s.window = c.window;
        SendSession x(s);
        connectorthread_t *reader = x.context(0x1);
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_outcomes.clear();
        }
        const int rounds = 60;
        int back = 0;
        for (int r = 0; r < rounds; r++) {
            // the first part is answered, the others written are not
            std::vector<ScriptPeer::Rule> rules{ScriptPeer::answer()};
            rules.resize((size_t)c.written, ScriptPeer::silent());
            x.peer.script(Verb::SUBMIT, rules);
            QE *qe = x.entry(std::string(THREE_PARTS, 'f'));
            std::string id = qe_id_s(qe);
            ct_send_qe(x.ct, qe);
            ASSERT_EQ(x.sent_count(), c.written);
            std::atomic<bool> go{false};
            std::thread t([&] {
                while (!go.load())
                    std::this_thread::yield();
                x.read_one(reader);
            });
            go.store(true);
            for (int spin = 0; spin < (r % 7) * 200; spin++)
                std::this_thread::yield();
            connector_ccops_flush(x.cc);
            t.join();
            // given back through the retry, or put back into the queue as
            // it was when none of its parts is left unanswered on the wire
            std::vector<QE *> queued;
            pbuf_t *lists = connector_queues_lists(x.connector);
            for (int i = 0; i < pbuf_size(lists); i++) {
                list_t *l = (list_t *)pbuf_getat(lists, i);
                list_lock(l);
                while (QE *q = (QE *)list_extractfirst(l))
                    queued.push_back(q);
                list_unlock(l);
            }
            pbuf_free(lists);
            auto out = outcomes();
            ASSERT_EQ(out.size() + queued.size(), (size_t)++back) << "round " << r;
            back -= (int)queued.size();
            if (!queued.empty()) {
                EXPECT_EQ(queued[0], qe);
                qe_free(queued[0]);
            } else {
                EXPECT_EQ(out.back().how, "retried");
                EXPECT_EQ(out.back().id, id);
            }
            EXPECT_EQ(x.sent_count(), 0);
            EXPECT_EQ(x.pending_messages(), 0);
        }
        connectorthread_free(reader);
    }
}

// A flush asked for by another thread (a partner ending its pairing) while
// the worker is still handing a proxied entry to the protocol: the entry
// stays the worker's until the send is over, and the worker then flushes
// it. Freed under the worker, the send's unlock would touch freed memory.
struct HeldSend {
    std::mutex m;
    std::condition_variable cv;
    bool queued = false, go = false;
    int (*real)(connectorthread_t *, qepdu_t *) = nullptr;
} *g_held = nullptr;

int holding_send(connectorthread_t *ct, qepdu_t *part)
{
    int r = g_held->real(ct, part);
    std::unique_lock<std::mutex> g(g_held->m);
    g_held->queued = true;
    g_held->cv.notify_all();
    g_held->cv.wait(g, [] { return g_held->go; });
    return r;
}

TEST_F(ResponseTest, FlushFromAnotherThreadLeavesTheEntryInHandToTheWorker)
{
    SendSession x;
    HeldSend held;
    g_held = &held;
    held.real = x.connector->func_send;
    x.connector->func_send = holding_send;
    QE *qe = x.entry("held");
    qe->flags |= QE_FLAG_PROXIED;
    std::thread worker([&] { ct_send_qe(x.ct, qe); });
    {
        std::unique_lock<std::mutex> g(held.m);
        held.cv.wait(g, [&] { return held.queued; });
    }
    // returns at once: the entry's part is queued, but the send is not over
    connector_ccops_flush(x.cc);
    EXPECT_EQ(x.pending_messages() + x.sent_count(), 1);
    EXPECT_TRUE(outcomes().empty());
    {
        std::lock_guard<std::mutex> g(held.m);
        held.go = true;
    }
    held.cv.notify_all();
    worker.join();
    // the worker's own flush gave the entry back once it was done with it
    EXPECT_EQ(x.pending_messages(), 0);
    EXPECT_EQ(x.sent_count(), 0);
    auto out = outcomes();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].how, "retried");
    x.connector->func_send = held.real;
    g_held = nullptr;
}

// Whether a receipt's search that found no record has a response worth
// waiting for, with three instances of one connector: the receipt came to
// the first. An operation counts when it was written before the search
// began, may file a report record (the first part of a message that asked
// for a receipt), and another instance still awaits its response or has it
// in hand; when the instance that owes it waits in turn, what decides is
// whether some instance that does not wait can move things on. Only when
// none can (two waits owed by each other) is the later of them told it is
// stuck. The same operations over every instance give the oldest that may
// still file a record (connector_receipts_owed_from).
TEST_F(ResponseTest, ResponsesOwedToAReceiptsSearch)
{
    enum { A, B, C };
    // what the operation carries
    enum Kind { RECEIPT, NO_RECEIPT, LATER_PART, KEEPALIVE };
    struct Op {
        int on;        // the instance that wrote it
        bool later;    // written after the search began
        bool in_hand;  // its response taken out and being handled
        Kind kind = RECEIPT;
    };
    struct Wait {
        int who;
        bool covers_later; // waits for operations written up to the latest
    };
    struct Case {
        const char *what;
        std::vector<Op> ops;
        std::vector<Wait> waits; // in the order they began, A's among them
        int expect;
    } cases[] = {
        {"nothing written", {}, {{A, false}}, CONNECTOR_OWED_NONE},
        {"only the receiving instance's own", {{A, false, false}}, {{A, false}},
         CONNECTOR_OWED_NONE},
        {"written after the search began", {{B, true, false}}, {{A, false}}, CONNECTOR_OWED_NONE},
        {"another instance owes it", {{B, false, false}}, {{A, false}}, CONNECTOR_OWED},
        {"its response in hand", {{B, false, true}}, {{A, false}}, CONNECTOR_OWED},
        {"the owing instance waits, owed by one that does not", {{B, false, false}, {C, true, false}},
         {{B, true}, {A, false}}, CONNECTOR_OWED},
        {"the owing instance waits for nothing owed", {{B, false, false}}, {{B, false}, {A, false}},
         CONNECTOR_OWED},
        {"two waits owed by each other, this one the later", {{B, false, false}, {A, true, false}},
         {{B, true}, {A, false}}, CONNECTOR_OWED_STUCK},
        {"two waits owed by each other, this one the earlier", {{B, false, false}, {A, true, false}},
         {{A, false}, {B, true}}, CONNECTOR_OWED},
        {"another instance owes a message that asked no receipt",
         {{B, false, false, NO_RECEIPT}}, {{A, false}}, CONNECTOR_OWED_NONE},
        {"another instance owes the second part of a message", {{B, false, false, LATER_PART}},
         {{A, false}}, CONNECTOR_OWED_NONE},
        {"another instance owes a keep-alive", {{B, false, false, KEEPALIVE}}, {{A, false}},
         CONNECTOR_OWED_NONE},
        {"in hand, a message that asked no receipt", {{B, false, true, NO_RECEIPT}}, {{A, false}},
         CONNECTOR_OWED_NONE},
        {"a keep-alive before a message that asked a receipt",
         {{B, false, false, KEEPALIVE}, {C, false, false}}, {{A, false}}, CONNECTOR_OWED},
    };
    int made = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        connector_t *c = connector_create(("OWED" + std::to_string(++made)).c_str());
        c->type = CONNECTOR_TYPE_OUTGOING;
        connector_add(c);
        connectorchild_t *cc[3];
        for (connectorchild_t *&x : cc)
            x = connector_createchild(c);
        std::vector<QE *> entries;
        auto write = [&](const Op &o) {
            opsent_t *op = opsent_create();
            if (o.kind != KEEPALIVE) {
                op->qepdu = qepdu_create();
                entries.push_back(op->qepdu->qe = qe_create());
                op->qepdu->dlr = o.kind == NO_RECEIPT ? 0 : 1;
                op->qepdu->seqno = o.kind == LATER_PART ? 2 : 1;
            }
            mutex_lock(cc[o.on]->opssent_lock);
            opsent_table_append(cc[o.on]->opssent, op);
            if (o.in_hand) {
                opsent_table_extract_trn(cc[o.on]->opssent, op->trn, nullptr);
                opsent_table_claim(cc[o.on]->opssent, op);
                opsent_free(op);
            }
            mutex_unlock(cc[o.on]->opssent_lock);
        };
        for (const Op &o : k.ops)
            if (!o.later)
                write(o);
        const unsigned long long mark = connector_ops_written();
        for (const Op &o : k.ops)
            if (o.later)
                write(o);
        unsigned long long ticket = 0;
        for (const Wait &w : k.waits) {
            unsigned long long t =
                connector_receipt_wait_begin(cc[w.who], w.covers_later ? connector_ops_written() : mark);
            if (w.who == A)
                ticket = t;
        }
        unsigned long long ring = 0;
        EXPECT_EQ(connector_responses_owed(cc[A], mark, ticket, &ring), k.expect);
        EXPECT_EQ(ring != 0, k.expect == CONNECTOR_OWED_STUCK);
        // over every instance, the receiving one's own among them
        unsigned long long oldest = 0;
        for (const Op &o : k.ops)
            if (!o.later && o.kind == RECEIPT)
                oldest = 1;
        const unsigned long long from = connector_receipts_owed_from(c);
        EXPECT_EQ(from != 0 && from <= mark, oldest != 0);
        for (connectorchild_t *x : cc) {
            connector_receipt_wait_end(x);
            pbuf_t *left = pbuf_create(4, 4, opsent_free);
            mutex_lock(x->opssent_lock);
            opsent_table_extract_if(
                x->opssent, [](opsent_t *, void *) { return 1; }, nullptr, left);
            mutex_unlock(x->opssent_lock);
            pbuf_free(left);
        }
        for (QE *qe : entries)
            qe_free(qe);
    }
}

// An operation that may file a record is owed to the destination written
// on the wire, which a receipt names: the part's, after the pool, the
// forced address, prefix removal and replacements, and the entry's only
// for a part that carries none; in hand as while it waits. (It was keyed
// by the entry's, and a receipt for a rewritten destination found nothing
// owed to it: unmatched at once.) One walk reads what each instance owes,
// for every key at once, and how far its reader has come: the newest
// operation whose response it handled, noted as it handles it.
TEST_F(ResponseTest, OwedOperationsAreKeyedByTheDestinationWrittenOnTheWire)
{
    const struct Row {
        const char *what;
        const char *part; // the part's destination; "": none
        bool in_hand;
        const char *owed_to, *not_owed_to;
    } rows[] = {
        {"a rewritten destination", "4930009999", false, "4930009999", "4917000111"},
        {"a rewritten destination, its response in hand", "4930009999", true, "4930009999",
         "4917000111"},
        {"a part without one: the entry's", "", false, "4917000111", "4930009999"},
    };
    int made = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        connector_t *c = connector_create(("WIRE" + std::to_string(++made)).c_str());
        c->type = CONNECTOR_TYPE_OUTGOING;
        connector_add(c);
        connectorchild_t *cc = connector_createchild(c);
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_DESTADDR, "4917000111");
        opsent_t *op = opsent_create();
        op->trn = made;
        op->qepdu = qepdu_create();
        op->qepdu->qe = qe;
        op->qepdu->dlr = 1;
        op->qepdu->seqno = 1;
        vbuf_append(&op->qepdu->destaddr, row.part);
        mutex_lock(cc->opssent_lock);
        opsent_table_append(cc->opssent, op);
        if (row.in_hand) {
            opsent_table_extract_trn(cc->opssent, op->trn, nullptr);
            opsent_table_claim(cc->opssent, op);
        }
        mutex_unlock(cc->opssent_lock);
        const unsigned long long number = op->number;
        unsigned owed_key = 0, other_key = 0;
        ASSERT_TRUE(connector_dest_key(row.owed_to, &owed_key));
        ASSERT_TRUE(connector_dest_key(row.not_owed_to, &other_key));
        EXPECT_EQ(connector_receipts_owed_to(owed_key, nullptr), number);
        EXPECT_EQ(connector_receipts_owed_to(other_key, nullptr), 0u);
        // the walk, both keys at once (sorted)
        unsigned keys[2] = {std::min(owed_key, other_key), std::max(owed_key, other_key)};
        struct Seen {
            connectorchild_t *cc;
            unsigned long long oldest, to[2];
            int calls = 0;
        } seen{cc, 0, {0, 0}};
        connector_owed_walk(&c, 1, keys, 2,
                            [](const connector_owed_t *o, void *arg) {
                                auto *x = static_cast<Seen *>(arg);
                                if (o->cc != x->cc)
                                    return;
                                x->calls++;
                                x->oldest = o->oldest;
                                x->to[0] = o->to[0];
                                x->to[1] = o->to[1];
                            },
                            &seen);
        EXPECT_EQ(seen.calls, 1) << "each instance once";
        EXPECT_EQ(seen.oldest, number);
        EXPECT_EQ(seen.to[keys[0] == owed_key ? 0 : 1], number);
        EXPECT_EQ(seen.to[keys[0] == owed_key ? 1 : 0], 0u);
        if (row.in_hand) {
            mutex_lock(cc->opssent_lock);
            opsent_table_release(cc->opssent, qe);
            mutex_unlock(cc->opssent_lock);
            opsent_free(op);
        } else {
            // its response handled: owed no more, and the reader noted it
            opsent_t *got = connector_queue_extractopsent(cc, op->trn, 0);
            EXPECT_EQ(got, op);
            opsent_free(got);
            EXPECT_EQ(__atomic_load_n(&cc->answered, __ATOMIC_ACQUIRE), number);
            EXPECT_GT(__atomic_load_n(&cc->progress_ms, __ATOMIC_ACQUIRE), 0);
        }
        EXPECT_EQ(connector_receipts_owed_to(owed_key, nullptr), 0u);
        qe_free(qe);
    }
}

// A receipt's wait for a response owed by another instance ends when that
// instance's reader handles the response, not when the wait's time is up;
// the operation is owed no longer from then on.
TEST_F(ResponseTest, AHandledResponseWakesAReceiptsWait)
{
    SendSettings settings;
    settings.flags[1] = CONN_F2_DLR_SUPPORT;
    SendSession x(settings);
    x.peer.script(Verb::SUBMIT, {ScriptPeer::answer(0, "r1")});
    connectorthread_t *reader = x.context(0x1);
    // a message that asks for a receipt: its response may file a record
    QE *owed = x.entry("owed");
    qe_option_addint(owed, QAP_OPTION_DLR, 1);
    ct_send_qe(x.ct, owed);
    ASSERT_EQ(x.sent_count(), 1);
    // the receipt came to another instance of the connector
    connectorchild_t *other = connector_createchild(x.connector);
    const unsigned long long mark = connector_ops_written();
    const unsigned long long ticket = connector_receipt_wait_begin(other, mark);
    unsigned long long seen = connector_responses_handled();
    EXPECT_EQ(connector_responses_owed(other, mark, ticket, nullptr), CONNECTOR_OWED);
    std::thread t([&] { EXPECT_EQ(x.read_one(reader), 0); });
    EXPECT_EQ(connector_wait_for_response(&seen, 60000), 1);
    EXPECT_EQ(connector_responses_owed(other, mark, ticket, nullptr), CONNECTOR_OWED_NONE);
    t.join();
    connector_receipt_wait_end(other);
    connectorthread_free(reader);
}

} // namespace
