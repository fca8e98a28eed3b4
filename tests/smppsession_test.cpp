// The SMPP session in the process, with the framework around it: the
// dispatcher's answers to received messages from the framework's results
// (with doubles of the message handler and of reception), ESMCLASS_CLEARMASK,
// the answers owed on a relayed session, the id of a merged part, the
// client bind built from the connector's settings, the retry and id hooks,
// hexadecimal ids from a centre; and answers pushed from another thread
// through a temporary thread object while the session's writer sends at
// load, on both session engines, with a centre that decodes every PDU.
// zorv-real: smpp
// zorv-wrap: smpp_handle_submit connector_handle_received connector_getmyproxycc
// zorv-wrap: smpp_send connector_terminateqe2 connector_handle_response proxy_login_reply
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "csm.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "periodiclog.h"
#include "profiling.h"
#include "proxy.h"
#include "proxytype.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "smpp-op.h"
#include "smpp.h"
#include "smppwire.h"
#include "tcppair.h"
#include "testutil.h"
#include "thread.h"
#include "url.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::eventually;

namespace {

// ---- doubles -------------------------------------------------------------------------------

// what the message handler saw and answers
std::atomic<int> g_submit_esm{-2};
std::atomic<int> g_submit_status{0};
// what reception answers, the id it gives, and what it saw of the entry
std::atomic<int> g_received_rc{0};
std::atomic<int64_t> g_received_id{31};
std::atomic<int> g_received_calls{0};
std::atomic<bool> g_received_owed{false}; // the entry carried the owed answer
std::atomic<int> g_received_owed_trn{-1};
// the relayed partner the session has (NULL: none)
std::atomic<connectorchild_t *> g_partner{nullptr};

// the responses handed to the framework
struct Response {
    int trn;
    unsigned long operation;
    int status;
    std::string smscid; // "(null)" for none
    int response_status;
    int may_be_deleted;
    bool operator==(const Response &o) const
    {
        return trn == o.trn && operation == o.operation && status == o.status &&
               smscid == o.smscid && response_status == o.response_status &&
               may_be_deleted == o.may_be_deleted;
    }
};
std::ostream &operator<<(std::ostream &os, const Response &r)
{
    return os << "{" << r.trn << ", " << r.operation << ", " << r.status << ", " << r.smscid << ", "
              << r.response_status << ", " << r.may_be_deleted << "}";
}
std::mutex g_responses_lock;
std::vector<Response> g_responses;
// the STATUS of the bind answers passed on to a relayed client
std::vector<int> g_login_replies;

// the entries ended, by id
std::mutex g_ends_lock;
std::map<std::string, int> g_ends;

// the body of the submit_sm sent for an entry: long enough that a write
// meets back-pressure, and different for every entry
std::string submit_body(const std::string &id)
{
    std::string body = "submit-" + id + "-";
    while (body.size() < 5000)
        body += id;
    return body;
}

int big_submit(connectorthread_t *, smpp_build_arg_t *arg)
{
    std::string body = submit_body(qe_id_s(arg->qepdu->qe));
    vbuf_init(&arg->op.data);
    vbuf_append2(&arg->op.data, body.data(), (int)body.size());
    return 0;
}

} // namespace

extern "C" {

int __wrap_smpp_handle_submit(connectorthread_t *, smpp_op_t *op, connectorresp_t *resp,
                              connectorchild_t *)
{
    g_submit_esm = op->esm_class;
    if (g_submit_status != 0)
        return g_submit_status;
    resp->qe = qe_create();
    return 0;
}

int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *id)
{
    g_received_calls++;
    g_received_owed = qe->post_response == smpp_post_response && qe->proxydata;
    g_received_owed_trn = qe->proxydata ? ((smpp_pd_t *)qe->proxydata)->trn : -1;
    // the entry passes, whatever the result
    qe_free(qe);
    int rc = g_received_rc;
    if (id) {
        memset(id, 0, sizeof *id);
        if (rc == 0) {
            id->i = g_received_id;
            snprintf(id->s, sizeof id->s, "%lld", (long long)id->i);
        }
    }
    return rc;
}

connectorchild_t *__wrap_connector_getmyproxycc(connectorchild_t *)
{
    return g_partner;
}

int __wrap_smpp_send(connectorthread_t *ct, qepdu_t *part)
{
    return smpp_push_op_qepdu(ct, SMPP_SUBMIT_SM, big_submit, part);
}

void __real_connector_handle_response(connectorthread_t *ct, int trn, unsigned long operation,
                                      int status, const char *smscid, int response_status,
                                      const char *errbuf, int op_may_be_deleted);
// Once the session's calls go to the wrapper, nothing else names the
// module of the real one: this does, so that the linker takes it in.
opsent_t *(*smppsession_test_response_module)(connectorchild_t *, int, int) =
    connector_queue_extractopsent;

// recorded, then handled (the session at load needs its responses)
void __wrap_connector_handle_response(connectorthread_t *ct, int trn, unsigned long operation,
                                      int status, const char *smscid, int response_status,
                                      const char *errbuf, int op_may_be_deleted)
{
    {
        std::lock_guard<std::mutex> g(g_responses_lock);
        g_responses.push_back(Response{trn, operation, status, smscid ? smscid : "(null)",
                                       response_status, op_may_be_deleted});
    }
    __real_connector_handle_response(ct, trn, operation, status, smscid, response_status, errbuf,
                                     op_may_be_deleted);
}

int __wrap_proxy_login_reply(connectorchild_t *, QE *qe, int)
{
    g_login_replies.push_back(qe_option_getint(qe, QAP_OPTION_STATUS, -1));
    qe_free(qe);
    return 0;
}

void __wrap_connector_terminateqe2(connectorchild_t *, QE *qe, connector_event_t, int, int status,
                                   int, vbuf_t *)
{
    {
        std::lock_guard<std::mutex> g(g_ends_lock);
        g_ends[qe_id_s(qe)] = status;
    }
    qe_free(qe);
}

} // extern "C"

namespace {

// ---- PDUs on a socket -----------------------------------------------------------------------

using zorvtest::cs;
using zorvtest::get32;
using zorvtest::read_pdu;
using zorvtest::u32;
using Pdu = zorvtest::WirePdu;

std::string encode(const Pdu &p)
{
    return u32((uint32_t)(16 + p.body.size())) + u32(p.id) + u32(p.status) + u32(p.seq) + p.body;
}

// a request of the test's client: a PDU object as the reader leaves it
struct Op {
    char buf[SMPP_DATABUF_SIZE];
    smpp_op_t op;
    explicit Op(unsigned int id, int trn = 7)
    {
        smpp_op_init(&op, buf, sizeof buf);
        op.header.command_id = id;
        op.header.trn = trn;
    }
    ~Op() { smpp_op_clear(&op); }
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
};

// ---- one instance over a socket pair ----------------------------------------------------------

// An SMPP connector with one instance whose connection is one end of a
// loopback pair; the test thread dispatches PDUs on a context that writes
// (as a state-machine worker does) and reads the answers at the other end.
class DispatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        g_submit_esm = -2;
        g_submit_status = 0;
        g_received_rc = 0;
        g_received_id = 31;
        g_received_calls = 0;
        g_received_owed = false;
        g_received_owed_trn = -1;
        g_partner = nullptr;
        {
            std::lock_guard<std::mutex> g(g_responses_lock);
            g_responses.clear();
        }
        g_login_replies.clear();
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
    }

    void TearDown() override
    {
        if (ct_)
            connectorthread_free(ct_);
        ct_ = nullptr;
        if (cc_) {
            BUFF *fb = fd_fb_get_for_close(cc_->FD);
            fd_fb_release(cc_->FD, fb);
            fd_fb_release(cc_->FD, fb);
        }
        cc_ = nullptr;
        pair_.reset();
        connector_pins_drop();
        zorvtest::release_connectors();
        log_.reset();
    }

    // the connector of the type with its settings, and its instance bound
    // (named SIN or SOUT by its type unless named)
    void make(int type, const std::function<void(connconf_t *)> &more = {}, int flags0 = 0,
              const char *name = nullptr)
    {
        c_ = connector_create(name ? name : type == CONNECTOR_TYPE_INCOMING ? "SIN" : "SOUT");
        c_->type = type;
        c_->protocol = PROTOCOL_SMPP;
        connector_add(c_);
        smpp_func_setup(c_);
        connconf_t *d = connector_conf_begin(c_);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 1;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->opsentexpires = 30;
        d->interfaceversion = 34;
        d->mode = BINDTYPE_TRX;
        if (more)
            more(d);
        connector_conf_publish(c_);
        if (flags0)
            connector_setflags(c_, 0, flags0);
        cc_ = connector_createchild(c_);
        cc_->interfaceversion = 34;
        pair_ = std::make_unique<zorvtest::TcpPair>();
        ASSERT_GE(pair_->ours, 0);
        fd_fb_create(cc_->FD, pair_->ours);
        cc_setstate(cc_, ZORVTHREADSTATE_BOUND);
        cc_setbindtype(cc_, BINDTYPE_TRX);
        ct_ = connectorthread_create(cc_, 0x2);
        ct_update(ct_);
    }

    // a submit_sm dispatched: the answer the peer got
    Pdu submit(int esm_class = 0)
    {
        Op op(SMPP_SUBMIT_SM);
        op.op.esm_class = esm_class;
        qeid_t id{};
        EXPECT_EQ(smpp_process(ct_, &op.op, &id), 0);
        Pdu p;
        EXPECT_TRUE(read_pdu(pair_->peer, &p, 10s, 20000));
        return p;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::unique_ptr<zorvtest::TcpPair> pair_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

// The framework's result for a received message becomes the submit_sm_resp:
// its message id (decimal, or upper-case hexadecimal with HEXID) when
// accepted, 0x62 for a validity already over, 0x45 for invalid data and no
// route, 0x14 for any other refusal (which carry no id).
TEST_F(DispatchTest, FrameworkResultsBecomeSubmitStatuses)
{
    struct Case {
        int rc;
        bool hexid;
        uint32_t status;
        std::string body;
    };
    const Case cases[] = {
        {0, false, 0, cs("31")},  {0, true, 0, cs("1F")},    {19, false, 0x62, ""},
        {11, false, 0x45, ""},    {20, true, 0x45, ""},      {16, false, 0x14, ""},
        {17, false, 0x14, ""},    {10, false, 0x14, ""},     {18, true, 0x14, ""},
    };
    make(CONNECTOR_TYPE_INCOMING);
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.rc) + (k.hexid ? " HEXID" : ""));
        if (k.hexid)
            connector_setflags(c_, 0, CONN_F_HEXID);
        else
            connector_clearflags(c_, 0, CONN_F_HEXID);
        g_received_rc = k.rc;
        Pdu p = submit();
        EXPECT_EQ(p.id, SMPP_SUBMIT_SM_RESP);
        EXPECT_EQ(p.seq, 7u);
        EXPECT_EQ(p.status, k.status);
        EXPECT_EQ(p.body, k.body);
    }
    EXPECT_EQ(g_received_calls, (int)(sizeof cases / sizeof cases[0]));
}

// ESMCLASS_CLEARMASK takes its bits out of a received message's esm_class
// before the handler sees it: 0x40 clears the UDHI bit and leaves the rest.
TEST_F(DispatchTest, EsmClassClearMaskClearsTheUdhiBit)
{
    const struct {
        int mask, sent, seen;
    } cases[] = {{0, 0x43, 0x43}, {0x40, 0x43, 0x03}, {0x40, 0x03, 0x03}, {0x40, 0x40, 0x00}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.mask) + "/" + std::to_string(k.sent));
        TearDown();
        SetUp();
        make(CONNECTOR_TYPE_INCOMING, [&](connconf_t *d) { d->esmclass_clearmask = k.mask; });
        Pdu p = submit(k.sent);
        EXPECT_EQ(p.status, 0u);
        EXPECT_EQ(g_submit_esm, k.seen);
    }
}

// On a relayed session the answer waits for the partner: the entry carries
// the owed answer (request's sequence number, post-response hook) and
// nothing is written now. An entry reception refuses is gone, and nothing
// would answer for it later: its refusal is written at once.
TEST_F(DispatchTest, ARefusedMessageOfARelayedSessionIsAnsweredAtOnce)
{
    make(CONNECTOR_TYPE_INCOMING);
    g_partner = cc_; // any instance will do as the partner
    g_received_rc = 0;
    {
        Op op(SMPP_SUBMIT_SM, 41);
        qeid_t id{};
        EXPECT_EQ(smpp_process(ct_, &op.op, &id), 0);
    }
    EXPECT_TRUE(g_received_owed);
    EXPECT_EQ(g_received_owed_trn, 41);
    // nothing was written for it: the next answer is the enquire_link's
    {
        Op op(SMPP_ENQUIRE_LINK, 42);
        EXPECT_EQ(smpp_process(ct_, &op.op, nullptr), 0);
        Pdu p;
        ASSERT_TRUE(read_pdu(pair_->peer, &p, 10s, 20000));
        EXPECT_EQ(p.id, SMPP_ENQUIRE_LINK_RESP);
        EXPECT_EQ(p.seq, 42u);
    }
    g_received_rc = 20;
    Op op(SMPP_SUBMIT_SM, 43);
    EXPECT_EQ(smpp_process(ct_, &op.op, nullptr), 0);
    Pdu p;
    ASSERT_TRUE(read_pdu(pair_->peer, &p, 10s, 20000));
    EXPECT_EQ(p.id, SMPP_SUBMIT_SM_RESP);
    EXPECT_EQ(p.seq, 43u);
    EXPECT_EQ(p.status, 0x45u);
}

// A message refused for the bind it came on is answered ESME_RINVBNDSTS,
// and the first such refusal of a connection is said at WARNING with the
// bind that causes it (a centre bound as receiver that writes its receipts
// would otherwise fail without a line anywhere); the connection's next
// refusals are not said, and of a connector's sessions only the first of
// a minute is: 20 connections write one line, and the periodic summary
// counts the other 19. A session not bound yet, or closing, is refused
// without the line: its bind is not why.
TEST_F(DispatchTest, ARefusalForTheBindIsSaidOnceAConnection)
{
    struct Case {
        const char *what;
        const char *name;
        int type;
        bindtype_t bind;
        thread_state_t state;
        int flags;
        unsigned int command;
        const char *said; // the general log's line; nullptr: none
    };
    const Case cases[] = {
        {"deliver_sm from a peer bound as receiver", "RXD", CONNECTOR_TYPE_INCOMING, BINDTYPE_RX,
         ZORVTHREADSTATE_BOUND, 0, SMPP_DELIVER_SM,
         "WARNING  smpp_process: (RXD,0) DELIVER_SM refused with ESME_RINVBNDSTS: the peer bound "
         "as receiver, which may not send messages"},
        {"submit_sm from a peer bound as receiver", "RXS", CONNECTOR_TYPE_INCOMING, BINDTYPE_RX,
         ZORVTHREADSTATE_BOUND, 0, SMPP_SUBMIT_SM,
         "(RXS,0) SUBMIT_SM refused with ESME_RINVBNDSTS: the peer bound as receiver"},
        {"deliver_sm to the gateway bound as transmitter", "TXD", CONNECTOR_TYPE_OUTGOING,
         BINDTYPE_TX, ZORVTHREADSTATE_BOUND, 0, SMPP_DELIVER_SM,
         "(TXD,0) DELIVER_SM refused with ESME_RINVBNDSTS: the gateway bound as transmitter "
         "(MODE=TX)"},
        {"data_sm before any bind", "NOB", CONNECTOR_TYPE_INCOMING, BINDTYPE_INVALID,
         ZORVTHREADSTATE_CONNECTED, 0, SMPP_DATA_SM, nullptr},
        {"deliver_sm on a closing session", "CLO", CONNECTOR_TYPE_INCOMING, BINDTYPE_RX,
         ZORVTHREADSTATE_BOUND, CC_F_CLOSING, SMPP_DELIVER_SM, nullptr},
    };
    constexpr int kConnections = 20;
    auto count = [&](const std::string &text) {
        logserver_flush();
        int n = 0;
        for (const std::string &l : log_->lines("general"))
            n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        periodic_init();
        make(k.type, {}, 0, k.name);
        const std::string said = k.said ? k.said : "refused with ESME_RINVBNDSTS";
        const std::string summary = std::string("INFO     smpp_process: connector ") + k.name +
                                    ": a session's messages refused with ESME_RINVBNDSTS for its "
                                    "bind, " +
                                    std::to_string(kConnections - 1) + " more times";
        const int before = count(said), summaries_before = count(summary);
        cc_setstate(cc_, k.state);
        cc_setbindtype(cc_, k.bind);
        if (k.flags)
            cc_setflags(cc_, k.flags);
        int trn = 20;
        for (int connection = 0; connection < kConnections; connection++) {
            if (connection > 0)
                cc_new_connection(cc_, pair_->ours);
            for (int i = 0; i < 2; i++) {
                Op op(k.command, ++trn);
                EXPECT_EQ(smpp_process(ct_, &op.op, nullptr), 0);
                Pdu p;
                ASSERT_TRUE(read_pdu(pair_->peer, &p, 10s, 20000));
                EXPECT_EQ(p.id, k.command | SMPP_RESP);
                EXPECT_EQ(p.seq, (uint32_t)trn);
                EXPECT_EQ(p.status, 0x04u);
            }
        }
        EXPECT_EQ(count(said) - before, k.said ? 1 : 0) << said;
        // the summary of the window, written when the table of repeats ends
        periodic_clear();
        EXPECT_EQ(count(summary) - summaries_before, k.said ? 1 : 0) << summary;
    }
    EXPECT_EQ(g_received_calls, 0);
}

// A part the incoming merge takes is answered with the merge's id as it
// stands, also where ids are given in hexadecimal; reception never sees it.
TEST_F(DispatchTest, AMergedPartIsAnsweredWithTheMergesId)
{
    make(CONNECTOR_TYPE_INCOMING, {}, CONN_F_HEXID);
    zorvtest::neighbours().answer("merge_in_add", 1);
    Pdu p = submit();
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(p.body, cs("merged-part"));
    EXPECT_EQ(g_received_calls, 0);
}

// The client bind: the command from MODE and the connector's version (a 3.3
// connector has no transceiver bind), the version octet, and system_id,
// password, system_type, addr_ton, addr_npi and address_range from the
// connector's settings, in wire order.
TEST_F(DispatchTest, TheClientBindCarriesTheConnectorsSettings)
{
    const struct {
        int mode, version;
        uint32_t command;
    } cases[] = {{BINDTYPE_TRX, 34, SMPP_BIND_TRANSCEIVER}, {BINDTYPE_TRX, 33, SMPP_BIND_TRANSMITTER},
                 {BINDTYPE_TX, 34, SMPP_BIND_TRANSMITTER},  {BINDTYPE_RX, 34, SMPP_BIND_RECEIVER},
                 {BINDTYPE_RX, 50, SMPP_BIND_RECEIVER}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.mode) + "/" + std::to_string(k.version));
        TearDown();
        SetUp();
        make(CONNECTOR_TYPE_OUTGOING, [&](connconf_t *d) {
            d->mode = k.mode;
            d->interfaceversion = k.version;
            d->addressrange = xstrdup("^47");
            connector_option_add(c_, QAP_OPTION_USERNAME, "esme");
            connector_option_add(c_, QAP_OPTION_PASSWORD, "pw");
            connector_option_add(c_, QAP_OPTION_SYSTEMTYPE, "VMA");
            connector_option_add(c_, QAP_OPTION_AUTHTON, "1");
            connector_option_add(c_, QAP_OPTION_AUTHNPI, "9");
        });
        cc_setstate(cc_, ZORVTHREADSTATE_CONNECTED);
        mutex_lock(cc_->trnlock);
        cc_->trn = 5;
        mutex_unlock(cc_->trnlock);
        ct_update(ct_);
        EXPECT_EQ(smpp_login(ct_, nullptr), 0);
        Pdu p;
        ASSERT_TRUE(read_pdu(pair_->peer, &p, 10s, 20000));
        EXPECT_EQ(p.id, k.command);
        EXPECT_EQ(p.seq, 5u);
        EXPECT_EQ(p.body, cs("esme") + cs("pw") + cs("VMA") +
                              std::string(1, (char)((k.version / 10) * 16 + k.version % 10)) +
                              "\x01\x09" + cs("^47"));
        EXPECT_EQ(cc_->interfaceversion, k.version);
    }
}

// Every response read goes to the framework: its number, its command
// without the response bit, its status, the centre's message id (decimal
// with HEXID), and for query_sm_resp the message state as the gateway's
// status; an unbind_resp may find its operation gone, and it marks the
// connection for closing. None of them is answered.
TEST_F(DispatchTest, ResponsesGoToTheFramework)
{
    make(CONNECTOR_TYPE_OUTGOING);
    struct Case {
        uint32_t id;
        int status;
        const char *messageid;
        int message_state;
        bool hexid;
        Response want;
    };
    const Case cases[] = {
        {SMPP_QUERY_SM_RESP, 0, "77", 2, false, {11, 3, 0, "77", 1, 0}},
        {SMPP_SUBMIT_SM_RESP, 0, "1F", 0, true, {11, 4, 0, "31", 0, 0}},
        {SMPP_SUBMIT_SM_RESP, 0, "1F", 0, false, {11, 4, 0, "1F", 0, 0}},
        {SMPP_DELIVER_SM_RESP, 0x45, "", 0, false, {11, 5, 0x45, "(null)", 0x45, 0}},
        {SMPP_GENERIC_NACK, 3, "", 0, false, {11, 0, 3, "(null)", 3, CONNECTOR_RESPONSE_ANY_REQUEST}},
        {0x80000099u, 0, "", 0, false, {11, 0x99, 0, "(null)", 0, 0}},
        {SMPP_UNBIND_RESP, 0, "", 0, false, {11, 6, 0, "(null)", 0, 1}},
    };
    std::vector<Response> want;
    for (const Case &k : cases) {
        // (the unbind_resp, last, aborts the connection)
        if (k.id == SMPP_UNBIND_RESP) {
            EXPECT_TRUE(pair_->peer_got_nothing()) << "a response was answered";
        }
        if (k.hexid)
            connector_setflags(c_, 0, CONN_F_HEXID);
        else
            connector_clearflags(c_, 0, CONN_F_HEXID);
        Op op(k.id, 11);
        op.op.header.command_status = k.status;
        vbuf_append(&op.op.messageid, k.messageid);
        op.op.message_state = k.message_state;
        EXPECT_EQ(smpp_process(ct_, &op.op, nullptr), 0);
        want.push_back(k.want);
    }
    {
        std::lock_guard<std::mutex> g(g_responses_lock);
        EXPECT_EQ(g_responses, want);
    }
    EXPECT_EQ(cc_getstate(cc_), ZORVTHREADSTATE_CONNECTED);
    EXPECT_TRUE(cc_getflags(cc_) & CC_F_ABORT);
}

// The answer to the bind of a session that relays a client's: the centre's
// status goes on to the client (proxy_login_reply, STATUS) and the client's
// bind request the instance sent is done with; accepted, the instance is
// bound with the centre's system_id; refused, it turns idle.
TEST_F(DispatchTest, ARelayedSessionPassesTheCentresBindAnswerOn)
{
    const struct {
        int status;
        thread_state_t state;
    } cases[] = {{0, ZORVTHREADSTATE_BOUND}, {14, ZORVTHREADSTATE_IDLE}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.status);
        TearDown();
        SetUp();
        make(CONNECTOR_TYPE_OUTGOING);
        cc_setstate(cc_, ZORVTHREADSTATE_CONNECTED);
        cc_setbindtype(cc_, BINDTYPE_INVALID);
        cc_setproxystate(cc_, PROXY_CONNECTED);
        mutex_lock(cc_->queuelock);
        cc_->qe = qe_create();
        mutex_unlock(cc_->queuelock);
        Op op(SMPP_BIND_TRANSCEIVER_RESP, 1);
        op.op.header.command_status = k.status;
        vbuf_append(&op.op.system_id, "centre");
        EXPECT_EQ(smpp_process(ct_, &op.op, nullptr), 0);
        EXPECT_EQ(g_login_replies, std::vector<int>{k.status});
        EXPECT_EQ(cc_->qe, nullptr);
        EXPECT_EQ(cc_getstate(cc_), k.state);
        EXPECT_EQ(cc_->reason, k.status);
        if (k.status == 0) {
            EXPECT_EQ(cc_getbindtype(cc_), BINDTYPE_TRX);
            EXPECT_STREQ(cc_->systemid, "centre");
        } else {
            EXPECT_EQ(cc_getreaderstate(cc_), ZORVTHREADSTATE_IDLE);
        }
        cc_setproxystate(cc_, PROXY_FREE);
    }
}

// A relayed session that is going away: a request it reads is skipped
// unanswered, a request pushed toward it is dropped with its entry (freed
// once its lock is given up), and only the unbind still goes out.
TEST_F(DispatchTest, ARelayedSessionGoingAwayTakesAndSendsNoRequest)
{
    make(CONNECTOR_TYPE_INCOMING);
    cc_setproxystate(cc_, PROXY_CONNECTED);
    cc_setproxyflag(cc_, PROXYINFO_DISCONNECTING);
    ct_update(ct_);
    Op link(SMPP_ENQUIRE_LINK, 3);
    EXPECT_EQ(smpp_process(ct_, &link.op, nullptr), -1);

    QE *qe = qe_create();
    qepdu_t *part = qepdu_create();
    part->qe = qe;
    smpp_header_t h{};
    h.command_id = SMPP_DELIVER_SM;
    h.trn = 9;
    qe_lock(qe);
    EXPECT_EQ(smpp_push_record(ct_, &h, nullptr, part), 0);
    EXPECT_EQ(qe->op_after_unlock, QE_OP_FREE);
    qe->op_after_unlock = QE_OP_NONE;
    qe_unlock(qe, nullptr);
    qe_free(qe);

    h.command_id = SMPP_UNBIND;
    h.trn = 10;
    EXPECT_EQ(smpp_push_record(ct_, &h, nullptr, nullptr), 0);
    Pdu p;
    ASSERT_TRUE(read_pdu(pair_->peer, &p, 10s, 20000));
    EXPECT_EQ(p.id, SMPP_UNBIND);
    EXPECT_EQ(p.seq, 10u);
    EXPECT_TRUE(pair_->peer_got_nothing());
    cc_clearproxyflag(cc_, PROXYINFO_DISCONNECTING);
    cc_setproxystate(cc_, PROXY_FREE);
}

// Reading: a PDU that has arrived is read and dispatched, and its handling
// is timed for the profiling log under the command's name and the id given
// to its message; without a deadline (a state machine reading on) nothing
// is waited for when nothing has arrived.
TEST_F(DispatchTest, ReadingTimesEachPduForTheProfilingLog)
{
    make(CONNECTOR_TYPE_INCOMING);
    profiling_enabled = 1;
    deadline_t d;
    deadline_init(0, &d);
    EXPECT_EQ(smpp_readop(ct_, nullptr), -1);
    EXPECT_EQ(smpp_readop(ct_, &d), -1);
    Pdu in;
    in.id = SMPP_SUBMIT_SM;
    in.seq = 12;
    // service_type, source, destination, esm_class .. sm_length 0
    in.body = cs("") + "\x01\x01" + cs("4711") + "\x01\x01" + cs("4799") +
              std::string(3, '\0') + cs("") + cs("") + std::string(5, '\0');
    std::string bytes = encode(in);
    ASSERT_EQ(write(pair_->peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    ASSERT_TRUE(eventually([&] { return smpp_readop(ct_, nullptr) != -1; }));
    profiling_enabled = 0;
    Pdu p;
    ASSERT_TRUE(read_pdu(pair_->peer, &p, 10s, 20000));
    EXPECT_EQ(p.id, SMPP_SUBMIT_SM_RESP);
    EXPECT_EQ(p.body, cs("31"));
    bool timed = false;
    for (const auto &c : zorvtest::neighbours().calls("profiling_complete"))
        timed |= c.args.find("\"incoming SUBMIT_SM (0x00000004) on (SIN,0) with message 31\"") !=
                 std::string::npos;
    EXPECT_TRUE(timed);
}

// Reading from what arrived together and from what arrives in pieces: a
// burst of submissions in one write (bodies of several lengths, one past
// the connection's buffer), a submission in three pieces with pauses
// between them, and one whose first octet a look for a closed peer has
// already taken into the buffer. Every one is answered once, in order, and
// the stream stays in step.
TEST_F(DispatchTest, PdusReadFromBurstsAndPiecesAreAnsweredInOrder)
{
    make(CONNECTOR_TYPE_INCOMING);
    auto write_all = [&](const std::string &bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = write(pair_->peer, bytes.data() + at, bytes.size() - at);
            if (n <= 0)
                return false;
            at += (size_t)n;
        }
        return true;
    };
    auto submit_bytes = [](uint32_t seq, size_t payload) {
        Pdu in;
        in.id = SMPP_SUBMIT_SM;
        in.seq = seq;
        // service_type, source, destination, esm_class .. sm_length 0, then
        // a message_payload TLV of the asked length
        in.body = cs("") + "\x01\x01" + cs("4711") + "\x01\x01" + cs("4799") +
                  std::string(3, '\0') + cs("") + cs("") + std::string(5, '\0');
        if (payload > 0)
            in.body += zorvtest::u16(0x0424) + zorvtest::u16((unsigned)payload) + std::string(payload, 'x');
        return encode(in);
    };
    auto read_on = [&](int pdus) {
        deadline_t d;
        deadline_init(50, &d);
        for (int i = 0; i < pdus; i++)
            ASSERT_EQ(smpp_readop(ct_, &d), 0) << "PDU " << i;
    };
    std::vector<uint32_t> sent;
    // a burst; one body longer than the connection's buffer
    const size_t payloads[] = {0, 1, 15, 16, 17, 200, 0, 3000, BUFF_RBUF_SIZE + 100, 0, 64, 0};
    std::string burst;
    uint32_t seq = 100;
    for (size_t n : payloads) {
        burst += submit_bytes(seq, n);
        sent.push_back(seq++);
    }
    ASSERT_TRUE(write_all(burst));
    read_on((int)std::size(payloads));
    // one PDU in three pieces: within the header, within the body, the rest
    std::string pieces = submit_bytes(seq, 40);
    sent.push_back(seq++);
    std::thread writer([&] {
        const size_t cuts[] = {0, 7, 30, pieces.size()};
        for (int i = 0; i < 3; i++) {
            std::this_thread::sleep_for(30ms);
            write_all(pieces.substr(cuts[i], cuts[i + 1] - cuts[i]));
        }
    });
    read_on(1);
    writer.join();
    // the first octet of the next PDU taken ahead by the closed-peer look
    std::string looked = submit_bytes(seq, 5) + submit_bytes(seq + 1, 0);
    sent.push_back(seq++);
    sent.push_back(seq++);
    ASSERT_TRUE(write_all(looked.substr(0, 1)));
    ASSERT_TRUE(eventually([&] { return fb_has_unread(cc_->FD) == 1 || fb_is_closed(cc_->FD); }));
    EXPECT_EQ(fb_has_unread(cc_->FD), 1);
    ASSERT_TRUE(write_all(looked.substr(1)));
    read_on(2);
    for (uint32_t want : sent) {
        Pdu p;
        ASSERT_TRUE(read_pdu(pair_->peer, &p, 10s, 20000)) << "answer to " << want;
        EXPECT_EQ(p.id, SMPP_SUBMIT_SM_RESP);
        EXPECT_EQ(p.seq, want);
        EXPECT_EQ(p.status, 0u);
    }
    EXPECT_EQ(g_received_calls, (int)sent.size());
    EXPECT_TRUE(pair_->peer_got_nothing());
}

// func_update_retries: a message refused for a full queue or throttling is
// retried after a second; other refusals and connection failures keep what
// the framework decided.
TEST_F(DispatchTest, RetryHook)
{
    make(CONNECTOR_TYPE_OUTGOING);
    const struct {
        int level, status;
        bool retried;
    } cases[] = {{1, 0x14, true}, {1, 0x58, true}, {1, 0x45, false}, {0, 0x14, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.level) + "/" + std::to_string(k.status));
        cc_->retryflags = 0;
        cc_setholddelay(cc_, {7, 0});
        smpp_update_retries(cc_, k.level, 4, k.status);
        EXPECT_EQ(cc_->retryflags, k.retried ? RETRY_FLAG_RETRY : 0);
        EXPECT_EQ(cc_getholddelay(cc_).tv_sec, k.retried ? 1 : 7);
    }
}

// func_update_id: the id the client was given goes into MESSAGEIDIN when
// the receiving connector keeps it (SAVE_SMSCIDS_IN) or the target does
// (SAVE_SMSCIDS, SAVE_SMSCIDS_OUT); with HEXID in the client's form.
TEST_F(DispatchTest, IdHook)
{
    make(CONNECTOR_TYPE_INCOMING);
    connector_t *target = connector_create("TARGET");
    connector_add(target);
    const struct {
        int in_flags2, target_flags2, flags0;
        const char *want; // nullptr: none
    } cases[] = {
        {0, 0, 0, nullptr},
        {CONN_F2_SAVE_SMSCIDS_IN, 0, 0, "31"},
        {0, CONN_F2_SAVE_SMSCIDS_OUT, 0, "31"},
        {CONN_F2_SAVE_SMSCIDS_IN, 0, CONN_F_HEXID, "1F"},
    };
    for (const auto &k : cases) {
        connector_clearflags(c_, 0, CONN_F_HEXID);
        connector_clearflags(c_, 1, CONN_F2_SAVE_SMSCIDS_IN);
        connector_clearflags(target, 1, CONN_F2_SAVE_SMSCIDS_OUT);
        connector_setflags(c_, 0, k.flags0);
        connector_setflags(c_, 1, k.in_flags2);
        connector_setflags(target, 1, k.target_flags2);
        QE *qe = qe_create();
        qe->id_private = 31;
        snprintf(qe->id_s, sizeof qe->id_s, "31");
        smpp_update_id(cc_, target, qe);
        const char *got = qe_option_get(qe, QAP_OPTION_MESSAGEIDIN);
        if (k.want)
            EXPECT_STREQ(got, k.want);
        else
            EXPECT_EQ(got, nullptr);
        qe_free(qe);
    }
}

// A centre's hexadecimal message id in decimal: up to 15 digits as a 64-bit
// number, 16 to 32 as a 128-bit one; longer ones, and ones with a
// character that is not a hexadecimal digit, stay as they are.
TEST_F(DispatchTest, HexIdsFromACentreBecomeDecimal)
{
    make(CONNECTOR_TYPE_OUTGOING);
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"1F", "31"},
        {"0123456789ABCDEF0123", "5373003642731685151011"},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "340282366920938463463374607431768211455"},
        {"0000000000000000", ""},
        {"123456789012345678901234567890123", "123456789012345678901234567890123"},
        {"AB-12", "AB-12"},
        {"1f", "31"},
        {"12 34", "12 34"},
        {"0123456789ABCDEF012G", "0123456789ABCDEF012G"},
    };
    for (const auto &[hex, dec] : cases) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, hex.c_str());
        smpp_hex_to_decimal(ct_, &v);
        EXPECT_EQ(std::string(vbuf_notnull(&v), v.len), dec) << hex;
        vbuf_freeptr(&v);
    }
}

// ---- answers from another thread at load ----------------------------------------------------

// A centre that decodes every PDU it reads, whole: binds, enquire_links and
// the test's submit_sm are answered; the answers the test pushes from
// another thread (deliver_sm_resp) are counted. A PDU that is not one of
// those, or whose body is not the one expected, is an error. It reads
// slowly at first, so that the session's writes meet a full socket.
class Centre {
public:
    Centre()
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, (sockaddr *)&a, sizeof a);
        listen(listen_, 4);
        socklen_t len = sizeof a;
        getsockname(listen_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Centre()
    {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    int pushed() const { return pushed_; }
    int submits() const { return submits_; }
    std::vector<std::string> errors()
    {
        std::lock_guard<std::mutex> g(lock_);
        return errors_;
    }

private:
    void error(const std::string &e)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (errors_.size() < 20)
            errors_.push_back(e);
    }
    void run()
    {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            serve(fd);
            close(fd);
        }
    }
    // the next PDU of the connection into p: 1, 0 when none is whole yet
    // (after a wait of up to 100 ms), -1 for a PDU that cannot be one of
    // these tests' or a closed connection
    int next(int fd, Pdu *p)
    {
        for (;;) {
            if (in_.size() >= 16) {
                p->length = get32(in_, 0);
                if (p->length < 16 || p->length > 20000)
                    return -1;
                if (in_.size() >= p->length) {
                    p->id = get32(in_, 4);
                    p->status = get32(in_, 8);
                    p->seq = get32(in_, 12);
                    p->body = in_.substr(16, p->length - 16);
                    in_.erase(0, p->length);
                    return 1;
                }
            }
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0)
                return 0;
            char buf[8192];
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0)
                return -1;
            in_.append(buf, (size_t)got);
        }
    }
    void serve(int fd)
    {
        int n = 0;
        in_.clear();
        while (!stop_) {
            Pdu p;
            int rc = next(fd, &p);
            if (rc == 0)
                continue;
            if (rc < 0) {
                if (p.length != 0 && (p.length < 16 || p.length > 20000))
                    error("a PDU that does not decode (length " + std::to_string(p.length) + ")");
                return;
            }
            // slow at first: the session's writes back up
            if (++n < 300 && n % 2 == 0)
                std::this_thread::sleep_for(3ms);
            Pdu answer;
            answer.seq = p.seq;
            switch (p.id) {
            case SMPP_BIND_TRANSCEIVER:
                answer.id = SMPP_BIND_TRANSCEIVER_RESP;
                answer.body = cs("centre");
                break;
            case SMPP_ENQUIRE_LINK:
                answer.id = SMPP_ENQUIRE_LINK_RESP;
                break;
            case SMPP_UNBIND:
                answer.id = SMPP_UNBIND_RESP;
                break;
            case SMPP_SUBMIT_SM: {
                std::string id = p.body.substr(7, p.body.find('-', 7) - 7);
                if (p.body != submit_body(id))
                    error("submit_sm body broken");
                submits_++;
                answer.id = SMPP_SUBMIT_SM_RESP;
                answer.body = cs("c" + id);
                break;
            }
            case SMPP_DELIVER_SM_RESP: {
                int k = atoi(p.body.c_str() + 5);
                if (p.body != cs(pushed_body(k)))
                    error("pushed answer broken: " + p.body.substr(0, 40));
                pushed_++;
                continue;
            }
            default:
                error("unexpected command " + std::to_string(p.id));
                return;
            }
            std::string bytes = encode(answer);
            if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != (ssize_t)bytes.size())
                return;
        }
    }

public:
    static std::string pushed_body(int k)
    {
        std::string b = "push-" + std::to_string(k) + "-";
        while (b.size() < 3000)
            b += (char)('a' + k % 26);
        return b;
    }

private:
    int listen_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> pushed_{0}, submits_{0};
    std::mutex lock_;
    std::vector<std::string> errors_;
    std::string in_; // read and not yet decoded
    std::thread thread_;
};

enum class Engine { Classic, Csm };

class PushTest : public ::testing::TestWithParam<Engine> {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        zorvthread_init();
    }
    static void TearDownTestSuite() { zorvthread_shutdown(); }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        {
            std::lock_guard<std::mutex> g(g_ends_lock);
            g_ends.clear();
        }
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        xloglevel = cc_loglevel = XLOG_INFO;
        connector_init();
        connectorthread_set_hooks(nullptr);
        connectorout_install_hooks();
        connectorretry_install_hooks(nullptr);
        connectorqueue_set_persistfiles(0);
        connectorserve_install_hooks();
        connectoraccept_install_hooks();
        csm_install_hooks();
    }

    void TearDown() override
    {
        pbuf_t *all = connector_get_all();
        for (int i = 0; i < pbuf_size(all); i++) {
            pbuf_t *kids = connector_get_children((connector_t *)pbuf_getat(all, i));
            for (int j = 0; j < pbuf_size(kids); j++)
                cc_signalone((connectorchild_t *)pbuf_getat(kids, j), nullptr);
            pbuf_free(kids);
        }
        pbuf_free(all);
        EXPECT_TRUE(eventually([] { return connector_threads_running() == 0; }, 60000ms));
        connectorthread_set_hooks(nullptr);
        connectorqueue_set_hooks(nullptr);
        qe_set_hooks(nullptr);
        connector_pins_drop();
        zorvtest::release_connectors();
        log_.reset();
    }

    QE *entry(int id)
    {
        QE *qe = qe_create();
        qe->id_private = id;
        snprintf(qe->id_s, sizeof qe->id_s, "%d", id);
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, "4711");
        qe_option_add(qe, QAP_OPTION_DESTADDR, "4799");
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, 1);
        qe_option_addint(qe, QAP_OPTION_CHARCODE, CHARCODE_8BIT);
        qe_option_add(qe, QAP_OPTION_MESSAGE, "hello");
        return qe;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
};

INSTANTIATE_TEST_SUITE_P(Engines, PushTest, ::testing::Values(Engine::Classic, Engine::Csm),
                         [](const ::testing::TestParamInfo<Engine> &i) {
                             return i.param == Engine::Classic ? "Classic" : "Csm";
                         });

// While the session's writer sends long submit_sm PDUs into a socket that
// backs up (and enquire_links every second), another thread pushes answers
// through a temporary thread object (connectorthread_create(cc, 0)): the
// writer writes them between its own PDUs, so the centre decodes every PDU
// whole, and every entry is answered and ends.
TEST_P(PushTest, AnswersFromAnotherThreadNeverInterleave)
{
    const int entries = 60, pushes = 150;
    Centre centre;
    connector_t *c = connector_create("OUT");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_SMPP;
    connector_add(c);
    smpp_func_setup(c);
    connconf_t *d = connector_conf_begin(c);
    d->conntype = CONNECTOR_CONNTYPE_TCP;
    d->instances = d->persistent_instances = 1;
    d->opsmaxoutstanding = d->opsmaxpending = 10;
    d->opsentexpires = 60;
    d->messagelength = 160;
    d->longmessage = 4;
    d->retrytime = 1;
    d->qemaxtries = 3;
    d->maxfailedconnects = 1000;
    d->maxfailedsleep = 1;
    d->first_trn = 1;
    d->mode = BINDTYPE_TRX;
    d->interfaceversion = 34;
    d->keepalive = 1;
    d->idletimeout = 0;
    std::string address = "127.0.0.1:" + std::to_string(centre.port());
    d->address = xstrdup(address.c_str());
    d->full_url = url_create(address.c_str());
    connector_option_add(c, QAP_OPTION_USERNAME, "esme");
    connector_option_add(c, QAP_OPTION_PASSWORD, "pw");
    connector_conf_publish(c);
    connector_setflags(c, 0, CONN_F_STATIC);
    if (GetParam() == Engine::Csm)
        connector_setflags(c, 2, CONN_F3_CSM);
    for (int i = 0; i < entries; i++)
        ASSERT_EQ(connector_addqe(c, entry(1000 + i)), 0);
    connector_pins_drop();
    connector_start_threads();

    connectorchild_t *cc = nullptr;
    ASSERT_TRUE(eventually([&] {
        cc = connector_getchild(c, 0);
        return cc && cc_getstate(cc) == ZORVTHREADSTATE_BOUND;
    }, 30s));
    // a small send buffer on the session's socket: a PDU goes out in
    // pieces while the centre is slow to read
    BUFF *fb = fd_fb_get(cc->FD);
    ASSERT_TRUE(fb);
    int small = 4096;
    setsockopt(fb->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fd_fb_release(cc->FD, fb);
    std::thread pusher([&] {
        for (int k = 0; k < pushes; k++) {
            connectorthread_t *tct = connectorthread_create(cc, 0);
            smpp_header_t h{};
            h.command_id = SMPP_DELIVER_SM_RESP;
            h.trn = 90000 + k;
            vbuf_t body;
            vbuf_init0(&body);
            std::string b = cs(Centre::pushed_body(k));
            vbuf_append2(&body, b.data(), (int)b.size());
            EXPECT_EQ(smpp_push_record(tct, &h, &body, nullptr), 0);
            vbuf_freeptr(&body);
            connectorthread_free(tct);
            connector_pins_drop();
            if (k % 10 == 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    pusher.join();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(g_ends_lock);
        return (centre.pushed() == pushes && (int)g_ends.size() == entries) ||
               !centre.errors().empty();
    }, 120s)) << centre.pushed() << " answers, " << g_ends.size() << " ends";
    EXPECT_EQ(centre.errors(), std::vector<std::string>{});
    EXPECT_GE(centre.submits(), entries);
    std::lock_guard<std::mutex> g(g_ends_lock);
    for (const auto &[id, status] : g_ends)
        EXPECT_EQ(status, QAP_STATUS_DELIVERED) << id;
}

} // namespace
