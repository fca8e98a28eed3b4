// The UCP session over a loopback connection: a peer writes raw frames and
// reads the session's answers (their numbers, lengths and checksums
// checked): the answer to every operation before and after log-in, the
// framework's refusal of a message, the log-in with operation 60 and the
// end of a session after a refused one; the client side's log-in and
// keep-alive; the window of transaction numbers when every number is
// out; the operation chosen for a message and the fields of an operation
// 51 built from a message part; the relayed log-in and late results, also
// while the session's writer sends its own frames.
// zorv-real: ucp
// zorv-wrap: accessuser_login ucp_handle_submit ucp_handle_dlr connector_handle_received
// zorv-wrap: cc_check_credits ucp_op_delivery_short_message ucp_op_call_input
// zorv-wrap: ucp_op_call_input_supp ucp_op_sms_msg_transfer ucp_op_delete_message
// zorv-wrap: ucp_op_response_inquiry_message ucp_op_response_delete_message
// zorv-wrap: ucp_op_delivery_notification proxy_login connector_getmyproxycc
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorthread.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "logcapture.h"
#include "logtest.h"
#include "memory.h"
#include "mutex.h"
#include "neighbours.h"
#include "proxy.h"
#include "proxytype.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "tcppair.h"
#include "testutil.h"
#include "ucp-op.h"
#include "ucp.h"
#include "ucpwire.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::UcpFrame;
using zorvtest::ucp_frame;

namespace {

// ---- doubles ------------------------------------------------------------------------------------

// the accounts: "alice" with password "secret"
std::string g_login_user, g_login_password;
int g_login_calls = 0;
// the message handler: 0 takes the message ("A"), 1 leaves the result undecided
int g_submit_mode = 0;
int g_submit_calls = 0;
// reception's result
int g_received_rc = 0;
// the report matching: 0 taken
int g_dlr_rc = 0;
int g_dlr_calls = 0;
// the user's credit check
int g_credit_rc = 0;
// the builder that was called (by operation type), -1 none
int g_builder = -1;
// the relayed log-in handed to the partners, and the partner session
std::string g_relayed; // "MSGTYPE USERNAME PASSWORD"
int g_relayed_trn = -1;
proxy_post_response_t g_relayed_callback = nullptr;
connectorchild_t *g_partner = nullptr;

void set_text(vbuf_t *v, const std::string &s)
{
    vbuf_init(v);
    vbuf_append2(v, s.data(), (int)s.size());
}

int built(int ot)
{
    g_builder = ot;
    return 99; // nothing is handed over
}

} // namespace

extern "C" {

int __wrap_accessuser_login(connectorchild_t *cc, const char *user, const char *password)
{
    g_login_calls++;
    g_login_user = user ? user : "(null)";
    g_login_password = password ? password : "(null)";
    if (g_login_user == "alice" && g_login_password == "secret") {
        cc_setstate(cc, ZORVTHREADSTATE_BOUND);
        return 0;
    }
    return 3;
}

void __wrap_ucp_handle_submit(connectorthread_t *, ucp_op_t *op, connectorresp_t *resp, int, int)
{
    g_submit_calls++;
    if (g_submit_mode != 0)
        return;
    resp->qe = qe_create();
    ucp_op_t *result = (ucp_op_t *)resp->respop;
    result->a_or_n = 'A';
    set_text(&result->field_adc, std::string(op->field_adc.ptr ? op->field_adc.ptr : "",
                                             op->field_adc.len));
    set_text(&result->field_scts, "141226235959");
}

int __wrap_ucp_handle_dlr(connectorchild_t *, ucp_op_t *, connectorresp_t *)
{
    g_dlr_calls++;
    return g_dlr_rc;
}

int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *id)
{
    qe_free(qe);
    if (id) {
        *id = qeid_t{};
        if (g_received_rc == 0) {
            id->i = 31;
            snprintf(id->s, sizeof id->s, "31");
        }
    }
    return g_received_rc;
}

int __wrap_proxy_login(connectorchild_t *, QE *qe, int trn, proxy_post_response_t callback)
{
    g_relayed = std::to_string(qe_option_getint(qe, QAP_OPTION_MSGTYPE, -1)) + " " +
                qe_option_get(qe, QAP_OPTION_USERNAME) + " " + qe_option_get(qe, QAP_OPTION_PASSWORD);
    g_relayed_trn = trn;
    g_relayed_callback = callback;
    qe_free(qe);
    return 1;
}

connectorchild_t *__wrap_connector_getmyproxycc(connectorchild_t *)
{
    return g_partner;
}

int __wrap_cc_check_credits(connectorchild_t *)
{
    return g_credit_rc;
}

int __wrap_ucp_op_delivery_short_message(connectorthread_t *, qepdu_t *, ucp_op_t *)
{
    return built(52);
}
int __wrap_ucp_op_call_input(connectorthread_t *, qepdu_t *, ucp_op_t *)
{
    return built(1);
}
int __wrap_ucp_op_call_input_supp(connectorthread_t *, qepdu_t *, ucp_op_t *)
{
    return built(3);
}
int __wrap_ucp_op_sms_msg_transfer(connectorthread_t *, qepdu_t *, ucp_op_t *)
{
    return built(30);
}
int __wrap_ucp_op_delete_message(connectorthread_t *, qepdu_t *, ucp_op_t *)
{
    return built(56);
}
int __wrap_ucp_op_response_inquiry_message(connectorthread_t *, qepdu_t *, ucp_op_t *)
{
    return built(57);
}
int __wrap_ucp_op_response_delete_message(connectorthread_t *, qepdu_t *, ucp_op_t *)
{
    return built(58);
}
int __wrap_ucp_op_delivery_notification(connectorthread_t *, qepdu_t *, ucp_op_t *)
{
    return built(53);
}

} // extern "C"

namespace {

// the 33 positions of a 5x operation, the given ones set
std::vector<std::string> op5x(std::vector<std::pair<int, std::string>> set)
{
    std::vector<std::string> f(33);
    for (auto &p : set)
        f[(size_t)p.first] = p.second;
    return f;
}

// the 12 positions of an operation 60
std::vector<std::string> op60(const std::string &oadc, const std::string &styp,
                              const std::string &pwd)
{
    return {oadc, "6", "5", styp, pwd, "", "0100", "", "", "", "", ""};
}

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// ---- one instance over a loopback pair ------------------------------------------------------

// A UCP connector with one instance whose connection is one end of a
// loopback pair; the test thread reads and dispatches on a context that
// writes (as the state machine's worker does), the peer is the other end.
class UcpSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        g_login_user.clear();
        g_login_password.clear();
        g_login_calls = 0;
        g_submit_mode = 0;
        g_submit_calls = 0;
        g_received_rc = 0;
        g_dlr_rc = 0;
        g_dlr_calls = 0;
        g_credit_rc = 0;
        g_builder = -1;
        g_relayed.clear();
        g_relayed_trn = -1;
        g_relayed_callback = nullptr;
        g_partner = nullptr;
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
    }

    void TearDown() override
    {
        if (cc_) {
            // sent operations still waiting for their result
            for (int trn = 0; trn <= 99; trn++)
                while (opsent_t *o = connector_queue_extractopsent(cc_, trn, 1))
                    opsent_free(o);
        }
        for (QE *qe : entries_)
            qe_free(qe);
        entries_.clear();
        if (ct_)
            connectorthread_free(ct_);
        ct_ = nullptr;
        if (cc_) {
            BUFF *fb = fd_fb_get_for_close(cc_->FD);
            fd_fb_release(cc_->FD, fb);
            fd_fb_release(cc_->FD, fb);
            ucp_trninfo_free(cc_);
        }
        cc_ = nullptr;
        pair_.reset();
        connector_pins_drop();
        zorvtest::release_connectors();
        log_.reset();
    }

    // A UCP connector of the type with one instance, connected but not
    // logged in; more sets its configuration and options.
    void make(int type, const std::function<void(connector_t *, connconf_t *)> &more = {})
    {
        c_ = connector_create(type == CONNECTOR_TYPE_INCOMING ? "UIN" : "UOUT");
        c_->type = type;
        c_->protocol = PROTOCOL_UCP;
        connector_add(c_);
        ucp_func_setup(c_);
        connconf_t *d = connector_conf_begin(c_);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 1;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->opsentexpires = 30;
        d->mode = BINDTYPE_TRX;
        d->first_trn = 1;
        populate_smpp_to_ec_map(c_);
        if (more)
            more(c_, d);
        connector_conf_publish(c_);
        cc_ = connector_createchild(c_);
        pair_ = std::make_unique<zorvtest::TcpPair>();
        ASSERT_GE(pair_->ours, 0);
        fd_fb_create(cc_->FD, pair_->ours);
        ucp_trninfo_init(cc_);
        cc_->trn = 1;
        cc_setstate(cc_, ZORVTHREADSTATE_CONNECTED);
        ct_ = connectorthread_create(cc_, 0x2);
        ct_update(ct_);
    }

    void bind()
    {
        cc_setstate(cc_, ZORVTHREADSTATE_BOUND);
        ct_update(ct_);
    }

    // The peer writes the frame; the session reads and dispatches it.
    void deliver(const std::string &frame)
    {
        ASSERT_EQ(send(pair_->peer, frame.data(), frame.size(), 0), (ssize_t)frame.size());
        deadline_t dl;
        deadline_init(50, &dl);
        read_rc_ = ucp_readop(ct_, &dl);
    }

    // the next frame the peer reads; false when none comes within limit
    bool next(UcpFrame *f, std::chrono::milliseconds limit = 5s)
    {
        return zorvtest::read_ucp_frame(pair_->peer, f, limit);
    }

    // the answer the peer reads to an operation it wrote, checked for
    // number, type, length and checksum; "A", "N/<ec>" or "N/<ec>/<sm>",
    // "none" when nothing came
    std::string answer_to(int trn, int ot, const std::vector<std::string> &fields,
                          std::chrono::milliseconds limit = 5s)
    {
        deliver(ucp_frame(trn, 'O', ot, fields));
        UcpFrame f;
        if (!next(&f, limit))
            return "none";
        EXPECT_EQ(f.trn, trn) << f.raw;
        EXPECT_EQ(f.o_r, 'R') << f.raw;
        EXPECT_EQ(f.ot, ot) << f.raw;
        EXPECT_TRUE(f.checksum_ok) << f.raw;
        EXPECT_TRUE(f.len_ok) << f.raw;
        if (f.field(0) == "A")
            return "A";
        std::string s = f.field(0) + "/" + f.field(1);
        if (!f.field(2).empty())
            s += "/" + f.field(2);
        return s;
    }

    // an entry with a part from 111 to 222 with the text "hi"
    qepdu_t *part(const std::function<void(QE *, qepdu_t *)> &more = {})
    {
        QE *qe = qe_create();
        entries_.push_back(qe);
        qepdu_t *p = qepdu_create();
        p->qe = qe;
        set_text(&p->sourceaddr, "111");
        set_text(&p->destaddr, "222");
        vbuf_init(&p->msg);
        vbuf_append(&p->msg, "hi");
        p->charcode = CHARCODE_GSM7;
        if (more)
            more(qe, p);
        return p;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::unique_ptr<zorvtest::TcpPair> pair_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    std::vector<QE *> entries_;
    int read_rc_ = 0;
};

// ---- answers to the peer's operations ----------------------------------------------------------

// Every operation the peer may send, before and after log-in: what is
// refused until the session is bound (reports and message changes
// included), what is never served, what the framework's refusal of a
// message becomes, and an operation the gateway does not read at all.
TEST_F(UcpSessionTest, AnswersToThePeersOperations)
{
    const auto submit = op5x({{0, "222"}, {1, "111"}, {18, "3"}, {20, "6869"}});
    const auto report = op5x({{0, "111"}, {1, "222"}, {14, "141226235959"}, {15, "0"},
                              {17, "141226235959"}});
    const struct Row {
        const char *what;
        bool bound;
        int ot;
        std::vector<std::string> fields;
        std::function<void()> set;
        std::string want;
        int handler_calls; // of the message or report handler
    } rows[] = {
        {"51 before log-in", false, 51, submit, {}, "N/04", 0},
        {"01 before log-in", false, 1, {"222", "111", "", "3", "6869"}, {}, "N/04", 0},
        {"53 before log-in", false, 53, report, {}, "N/04", 0},
        {"54 before log-in", false, 54, submit, {}, "N/04", 0},
        {"55 before log-in", false, 55, submit, {}, "N/04", 0},
        {"56 before log-in", false, 56, submit, {}, "N/04", 0},
        {"57 before log-in", false, 57, submit, {}, "N/04", 0},
        {"31 before log-in", false, 31, {"0123", "0539"}, {}, "A", 0},
        {"31 bound", true, 31, {"0123", "0539"}, {}, "A", 0},
        {"50 is not served", true, 50, submit, {}, "N/03", 0},
        {"58 is not served", true, 58, submit, {}, "N/03", 0},
        {"59 is not served", true, 59, submit, {}, "N/03", 0},
        {"60 with an unknown STYP", false, 60, op60("alice", "9", hex("secret")), {}, "N/03", 0},
        {"51 taken", true, 51, submit, {}, "A", 1},
        {"51 refused by the framework", true, 51, submit, [] { g_received_rc = 17; },
         "N/04/17", 1},
        {"51 without credit", true, 51, submit, [] { g_credit_rc = 16; }, "N/04", 0},
        {"51 left undecided", true, 51, submit, [] { g_submit_mode = 1; }, "N/03", 1},
        {"53 taken", true, 53, report, {}, "A", 1},
        {"53 not taken", true, 53, report, [] { g_dlr_rc = -1; }, "N/03", 1},
        {"54 without the message's stamp", true, 54, submit, {}, "N/27", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make(CONNECTOR_TYPE_INCOMING);
        if (r.bound)
            bind();
        if (r.set)
            r.set();
        EXPECT_EQ(answer_to(7, r.ot, r.fields), r.want);
        EXPECT_EQ(read_rc_, 0);
        EXPECT_EQ(g_submit_calls + g_dlr_calls, r.handler_calls);
        TearDown();
        SetUp();
    }
}

// The ack of a message names its destination and time stamp; a session
// in transmit-only mode takes no messages.
TEST_F(UcpSessionTest, MessageAckAndTransmitOnlyMode)
{
    make(CONNECTOR_TYPE_INCOMING);
    bind();
    deliver(ucp_frame(12, 'O', 51, op5x({{0, "222"}, {1, "111"}, {18, "3"}, {20, "6869"}})));
    UcpFrame f;
    ASSERT_TRUE(next(&f));
    ASSERT_GE(f.fields.size(), 3u) << f.raw;
    EXPECT_EQ(f.field(0), "A");
    EXPECT_EQ(f.field(1), ""); // MVP
    EXPECT_EQ(f.field(2), "222:141226235959");
    TearDown();
    SetUp();

    make(CONNECTOR_TYPE_INCOMING, [](connector_t *, connconf_t *d) { d->mode = BINDTYPE_TX; });
    bind();
    EXPECT_EQ(answer_to(12, 51, op5x({{0, "222"}, {1, "111"}})), "N/04");
    EXPECT_EQ(g_submit_calls, 0);
}

// An operation the gateway does not read (61) is dropped without an
// answer, and the session goes on with the next frame.
TEST_F(UcpSessionTest, UnreadOperationIsDropped)
{
    make(CONNECTOR_TYPE_INCOMING);
    EXPECT_EQ(answer_to(3, 61, {"x", "y"}, 300ms), "none");
    EXPECT_EQ(read_rc_, -1);
    EXPECT_EQ(answer_to(4, 31, {"0123", "0539"}), "A");
}

// ---- log-in ------------------------------------------------------------------------------------

// Operation 60: the hex password reaches the account check; a good one
// binds the session, a wrong one (or one that is not hex) gets EC 07 and
// the session ends about a second later.
TEST_F(UcpSessionTest, LogInWithOperation60)
{
    const struct {
        const char *what;
        std::string pwd;
        std::string want;
        int checks;
        bool bound;
    } rows[] = {
        {"good password", hex("secret"), "A", 1, true},
        {"wrong password", hex("guess"), "N/07", 1, false},
        {"password not in hex", "secret", "N/07", 0, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        make(CONNECTOR_TYPE_INCOMING);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(answer_to(5, 60, op60("alice", "1", r.pwd)), r.want);
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        EXPECT_EQ(g_login_calls, r.checks);
        if (r.checks) {
            EXPECT_EQ(g_login_user + "/" + g_login_password,
                      "alice/" + std::string(r.bound ? "secret" : "guess"));
        }
        if (r.bound) {
            EXPECT_EQ(cc_getstate(cc_), ZORVTHREADSTATE_BOUND);
            EXPECT_LT(ms, 900);
            // now messages are taken
            ct_update(ct_);
            EXPECT_EQ(answer_to(6, 51, op5x({{0, "222"}, {1, "111"}})), "A");
        } else {
            EXPECT_GE(ms, 900);
            EXPECT_LT(ms, 5000);
            EXPECT_EQ(cc_getstate(cc_), ZORVTHREADSTATE_IDLE);
        }
        TearDown();
        SetUp();
    }
}

// The client side: operation 60 from the connector's options (the
// password in hex) only when a PASSWORD is set, bound on the centre's
// "A", not on its "N" (with or without a code); the keep-alive is an operation 31 with PID 0539.
TEST_F(UcpSessionTest, ClientLogInAndKeepAlive)
{
    auto with_password = [](connector_t *c, connconf_t *) {
        connector_option_add(c, QAP_OPTION_USERNAME, "gw");
        connector_option_add(c, QAP_OPTION_PASSWORD, "secret");
    };
    // a refusal without its code is still a refusal
    for (const char *ack : {"A", "N", "N without EC"}) {
        SCOPED_TRACE(ack);
        make(CONNECTOR_TYPE_OUTGOING, with_password);
        EXPECT_EQ(ucp_login(ct_, nullptr), 0);
        UcpFrame f;
        ASSERT_TRUE(next(&f));
        EXPECT_EQ(f.o_r, 'O');
        EXPECT_EQ(f.ot, 60);
        EXPECT_EQ(f.trn, 1);
        EXPECT_TRUE(f.checksum_ok && f.len_ok) << f.raw;
        EXPECT_EQ(f.fields, (std::vector<std::string>{"gw", "", "", "1", hex("secret"), "",
                                                      "0100", "", "", "", "", ""}));
        EXPECT_NE(cc_getstate(cc_), ZORVTHREADSTATE_BOUND);
        std::vector<std::string> result = std::string(ack) == "A"
                                              ? std::vector<std::string>{"A", ""}
                                              : std::vector<std::string>{"N", "", ""};
        if (std::string(ack) == "N")
            result[1] = "07";
        deliver(ucp_frame(f.trn, 'R', 60, result));
        EXPECT_EQ(read_rc_, 0);
        EXPECT_EQ(cc_getstate(cc_) == ZORVTHREADSTATE_BOUND, std::string(ack) == "A");
        // the result freed the number
        mutex_lock(cc_->trnlock);
        EXPECT_EQ(((ucp_trninfo_t *)cc_->trndata)->busy[1], 0);
        mutex_unlock(cc_->trnlock);
        TearDown();
        SetUp();
    }

    make(CONNECTOR_TYPE_OUTGOING, [](connector_t *c, connconf_t *) {
        connector_option_add(c, QAP_OPTION_USERNAME, "gw");
    });
    EXPECT_EQ(ucp_login(ct_, nullptr), 0);
    EXPECT_EQ(cc_getstate(cc_), ZORVTHREADSTATE_BOUND);
    EXPECT_TRUE(pair_->peer_got_nothing());
    ct_update(ct_);
    EXPECT_EQ(ucp_op_mt_alert(ct_), 0);
    UcpFrame f;
    ASSERT_TRUE(next(&f));
    EXPECT_EQ(f.ot, 31);
    EXPECT_EQ(f.o_r, 'O');
    EXPECT_EQ(f.fields, (std::vector<std::string>{"gw", "0539"}));
    // it waits for its result like any operation
    opsent_t *o = connector_queue_extractopsent(cc_, f.trn, 1);
    EXPECT_NE(o, nullptr);
    opsent_free(o);
}

// A result of operation 60 on an INCOMING connector is no log-in.
TEST_F(UcpSessionTest, LogInResultOnAnIncomingConnectorIsRefused)
{
    make(CONNECTOR_TYPE_INCOMING);
    deliver(ucp_frame(1, 'R', 60, {"A", ""}));
    EXPECT_NE(cc_getstate(cc_), ZORVTHREADSTATE_BOUND);
}

// ---- transaction numbers -----------------------------------------------------------------------

// With every number out, the next operation waits, logging once a second,
// until a result frees one; 0 is never given, 99 is followed by 1, and a
// thread told to stop gets -1.
TEST_F(UcpSessionTest, WindowOfTransactionNumbers)
{
    make(CONNECTOR_TYPE_OUTGOING);
    cc_->trn = 98;
    EXPECT_EQ(ucp_trninc(ct_), 98);
    EXPECT_EQ(ucp_trninc(ct_), 99);
    EXPECT_EQ(ucp_trninc(ct_), 1);
    for (int n = 2; n <= 97; n++)
        ASSERT_EQ(ucp_trninc(ct_), n);

    zorvtest::LogCapture log(XLOG_ERROR);
    log.begin();
    std::atomic<int> got{-2};
    std::thread waiter([&] {
        connectorthread_t *ct = connectorthread_create(cc_, 0);
        ct_update(ct);
        got = ucp_trninc(ct);
        connectorthread_free(ct);
    });
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(got.load(), -2);
    ucp_clear_trn(cc_, 42);
    EXPECT_TRUE(zorvtest::eventually([&] { return got.load() != -2; }, 5s));
    waiter.join();
    std::string lines = log.end();
    EXPECT_EQ(got.load(), 42);
    size_t waits = 0;
    for (size_t at = 0; (at = lines.find("Can't find a free trn value", at)) != std::string::npos;
         at++)
        waits++;
    EXPECT_GE(waits, 2u) << lines;
    EXPECT_LE(waits, 4u) << lines;

    // told to stop while waiting
    cc_setflags(cc_, CC_F_TERMINATE);
    ct_update(ct_);
    EXPECT_EQ(ucp_trninc(ct_), -1);
}

// ---- sending -----------------------------------------------------------------------------------

// The operation for a message: by MSGTYPE first, then SMSCOP (a report's
// counts as 1), then the connector's direction.
TEST_F(UcpSessionTest, OperationChosenForAMessage)
{
    const struct {
        int msgtype, smscop; // -1 unset
        int type;
        int want;
    } rows[] = {
        {QAP_MSGTYPE_QUERY_RESP, 3, CONNECTOR_TYPE_OUTGOING, 57},
        {QAP_MSGTYPE_DELETE_RESP, 3, CONNECTOR_TYPE_OUTGOING, 58},
        {QAP_MSGTYPE_DELETE, 3, CONNECTOR_TYPE_OUTGOING, 56},
        {-1, 3, CONNECTOR_TYPE_OUTGOING, 1},
        {-1, 4, CONNECTOR_TYPE_OUTGOING, 3},
        {-1, 5, CONNECTOR_TYPE_OUTGOING, 30},
        {-1, 6, CONNECTOR_TYPE_OUTGOING, 56},
        {-1, 12, CONNECTOR_TYPE_OUTGOING, 57},
        {-1, 13, CONNECTOR_TYPE_OUTGOING, 58},
        {-1, 2, CONNECTOR_TYPE_OUTGOING, 52},
        {QAP_MSGTYPE_DLR, 3, CONNECTOR_TYPE_OUTGOING, 53},
        {QAP_MSGTYPE_DLR, -1, CONNECTOR_TYPE_INCOMING, 53},
        {-1, -1, CONNECTOR_TYPE_OUTGOING, 51},
        {-1, -1, CONNECTOR_TYPE_INCOMING, 52},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "MSGTYPE " << r.msgtype << " SMSCOP " << r.smscop
                                        << " type " << r.type);
        make(r.type);
        bind();
        qepdu_t *p = part([&](QE *qe, qepdu_t *) {
            if (r.msgtype >= 0)
                qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, r.msgtype);
            if (r.smscop >= 0)
                qe_option_replaceint(qe, QAP_OPTION_SMSCOP, r.smscop);
        });
        int rc = ucp_send(ct_, p);
        if (r.want == 51) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(g_builder, -1);
            UcpFrame f;
            ASSERT_TRUE(next(&f));
            EXPECT_EQ(f.ot, 51);
            // sent as a message that waits for its result, with its part
            opsent_t *o = connector_queue_extractopsent(cc_, f.trn, 1);
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(o->qepdu, p);
            opsent_free(o);
        } else {
            EXPECT_EQ(rc, 99); // the builder's result
            EXPECT_EQ(g_builder, r.want);
            EXPECT_TRUE(pair_->peer_got_nothing());
            qepdu_free(p);
        }
        TearDown();
        SetUp();
    }
}

// Operation 51 from a message part: the report request and its address
// and PID, an alphanumeric source, the texts' types, an empty text.
TEST_F(UcpSessionTest, SubmitShortMessageFields)
{
    // the positions of the fields in a 5x operation
    enum { ADC = 0, OADC, AC, NRQ, NADC, NT, NPID, LRQ, LRAD, LPID, MT = 18, NB, MSG,
           PR = 22, OTOA = 28 };
    const struct Row {
        const char *what;
        std::function<void(connector_t *)> conn;
        std::function<void(QE *, qepdu_t *)> set;
        std::vector<std::pair<int, std::string>> want;
    } rows[] = {
        {"plain", {}, {},
         {{ADC, "222"}, {OADC, "111"}, {NRQ, ""}, {NT, ""}, {LRQ, "1"}, {MT, "3"}, {NB, ""},
          {MSG, "6869"}, {OTOA, ""}}},
        {"DLR 0x18", {}, [](QE *, qepdu_t *p) { p->dlr = 0x18; }, {{NRQ, "1"}, {NT, "1"}}},
        {"DLR 0x09", {}, [](QE *, qepdu_t *p) { p->dlr = 0x09; }, {{NRQ, "1"}, {NT, "2"}}},
        {"DLR 0x05", {}, [](QE *, qepdu_t *p) { p->dlr = 0x05; }, {{NRQ, "1"}, {NT, "3"}}},
        {"DLR 0x04", {}, [](QE *, qepdu_t *p) { p->dlr = 0x04; }, {{NRQ, "1"}, {NT, ""}}},
        {"report address by IP",
         {},
         [](QE *qe, qepdu_t *) { qe_option_replace(qe, QAP_OPTION_DLRADDRESS, "10.1.2.3:5000"); },
         {{NADC, "0100010020035000"}}},
        {"report address by name",
         [](connector_t *c) { connector_option_add(c, QAP_OPTION_DLRADDRESS, "0123"); },
         [](QE *qe, qepdu_t *) { qe_option_replace(qe, QAP_OPTION_DLRADDRESS, "dlr.example:5000"); },
         {{NADC, ""}}},
        {"connector's report address",
         [](connector_t *c) { connector_option_add(c, QAP_OPTION_DLRADDRESS, "0123"); },
         {},
         {{NADC, "0123"}}},
        {"entry's DLRPID", {}, [](QE *qe, qepdu_t *) { qe_option_replace(qe, QAP_OPTION_DLRPID, "39"); },
         {{NPID, "0039"}}},
        {"connector's DLRPID",
         [](connector_t *c) { connector_option_add(c, QAP_OPTION_DLRPID, "39"); },
         {},
         {{NPID, "39"}}},
        {"DLRPID too long", {},
         [](QE *qe, qepdu_t *) { qe_option_replace(qe, QAP_OPTION_DLRPID, "12345"); },
         {{NPID, ""}, {MSG, "6869"}}},
        {"alphanumeric source",
         {},
         [](QE *qe, qepdu_t *p) {
             set_text(&p->sourceaddr, "Test");
             qe_option_replaceint(qe, QAP_OPTION_SOURCEADDRTON, 5);
         },
         {{OADC, "07D4F29C0E"}, {OTOA, "5039"}}},
        {"international source",
         {},
         [](QE *qe, qepdu_t *) { qe_option_replaceint(qe, QAP_OPTION_SOURCEADDRTON, 1); },
         {{OADC, "111"}, {OTOA, "1139"}}},
        {"empty source", {}, [](QE *, qepdu_t *p) { vbuf_init(&p->sourceaddr); }, {{OADC, "00"}}},
        {"UCS-2 text",
         {},
         [](QE *, qepdu_t *p) {
             vbuf_init(&p->msg);
             vbuf_append2(&p->msg, "\0h\0i", 4);
             p->charcode = CHARCODE_UCS2;
         },
         {{MT, "4"}, {NB, "0032"}, {MSG, "00680069"}}},
        {"no last-resort address",
         {},
         [](QE *qe, qepdu_t *) { qe_option_replaceint(qe, QAP_OPTION_UCP_LRQ, 0); },
         {{LRQ, ""}}},
        {"authentication code of the entry",
         [](connector_t *c) { connector_option_add(c, QAP_OPTION_AUTHCODE, "C1"); },
         [](QE *qe, qepdu_t *) { qe_option_replace(qe, QAP_OPTION_AUTHCODE, "E1"); },
         {{AC, "E1"}}},
        {"authentication code of the connector",
         [](connector_t *c) { connector_option_add(c, QAP_OPTION_AUTHCODE, "C1"); },
         {},
         {{AC, "C1"}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make(CONNECTOR_TYPE_OUTGOING, [&](connector_t *c, connconf_t *) {
            if (r.conn)
                r.conn(c);
        });
        bind();
        qepdu_t *p = part(r.set);
        EXPECT_EQ(ucp_send(ct_, p), 0);
        UcpFrame f;
        ASSERT_TRUE(next(&f));
        EXPECT_EQ(f.ot, 51);
        EXPECT_EQ(f.o_r, 'O');
        EXPECT_TRUE(f.checksum_ok && f.len_ok) << f.raw;
        ASSERT_EQ(f.fields.size(), 33u) << f.raw;
        for (const auto &w : r.want)
            EXPECT_EQ(f.field((size_t)w.first), w.second) << "position " << w.first << " of "
                                                          << f.raw;
        TearDown();
        SetUp();
    }
}

// An empty text is refused on a connector with REJECT_EMPTY, and sent
// without it.
TEST_F(UcpSessionTest, EmptyMessage)
{
    for (bool reject : {true, false}) {
        SCOPED_TRACE(reject);
        make(CONNECTOR_TYPE_OUTGOING);
        if (reject)
            connector_setflags(c_, 0, CONN_F_REJECT_EMPTY);
        bind();
        qepdu_t *p = part([](QE *, qepdu_t *q) { vbuf_init(&q->msg); });
        int rc = ucp_send(ct_, p);
        if (reject) {
            EXPECT_EQ(rc, 11);
            EXPECT_TRUE(pair_->peer_got_nothing());
            qepdu_free(p);
        } else {
            EXPECT_EQ(rc, 0);
            UcpFrame f;
            ASSERT_TRUE(next(&f));
            EXPECT_EQ(f.field(20), "");
        }
        TearDown();
        SetUp();
    }
}

// ---- relayed log-in and late results ------------------------------------------------------------

// An SMPP session as the relayed partner, for the mapping of its codes.
connectorchild_t *smpp_partner()
{
    connector_t *c = connector_create("SPARTNER");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_SMPP;
    connector_add(c);
    connconf_t *d = connector_conf_begin(c);
    d->instances = 1;
    connector_conf_publish(c);
    return connector_createchild(c);
}

// A log-in on a relayed session waits for the partner's: its "A" binds
// the client; a refusal (its code mapped to UCP for an SMPP partner)
// leaves the client unbound and closes the session once the answer is
// written, without pausing the thread that delivers it.
TEST_F(UcpSessionTest, RelayedLogIn)
{
    const struct {
        const char *what;
        int status;
        bool smpp_partner;
        std::string want; // "": nothing written
        bool ended = false; // the answer is for the session before
    } rows[] = {
        {"accepted", 0, false, "A"},
        {"refused by an SMPP partner", 0x45, true, "N/104"},
        {"refused without a partner's map", 0x45, false, "N/27"},
        // the client left, another took the instance: it is neither bound
        // nor closed by an answer to another's log-in
        {"accepted, for an ended session", 0, false, "", true},
        {"refused, for an ended session", 0x45, false, "", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        make(CONNECTOR_TYPE_INCOMING);
        if (r.smpp_partner)
            g_partner = smpp_partner();
        cc_->proxy_state = PROXY_CONNECTED;
        ct_update(ct_);
        EXPECT_EQ(answer_to(8, 60, op60("alice", "1", hex("secret")), 300ms), "none");
        EXPECT_EQ(g_relayed, std::to_string(QAP_MSGTYPE_LOGIN) + " alice secret");
        EXPECT_EQ(g_relayed_trn, 8);
        ASSERT_EQ(g_relayed_callback, ucp_post_login_response);

        QE *answer = qe_create();
        qe_option_replaceint(answer, QAP_OPTION_STATUS, r.status);
        auto start = std::chrono::steady_clock::now();
        const unsigned long long session = cc_session_no(cc_) - (r.ended ? 1 : 0);
        const int state = cc_getstate(cc_);
        std::thread partner([&] { g_relayed_callback(cc_, answer, g_relayed_trn, session); });
        partner.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
        // queued for the session's writer
        EXPECT_TRUE(pair_->peer_got_nothing());
        ct_update(ct_);
        connector_send_replies(ct_);
        if (r.want.empty()) {
            EXPECT_TRUE(pair_->peer_got_nothing());
            EXPECT_EQ(cc_getstate(cc_), state);
            EXPECT_EQ(cc_getflags(cc_) & CC_F_CLOSE_AFTER_REPLIES, 0);
            TearDown();
            SetUp();
            continue;
        }
        UcpFrame f;
        ASSERT_TRUE(next(&f));
        EXPECT_EQ(f.trn, 8);
        EXPECT_EQ(f.o_r, 'R');
        EXPECT_EQ(f.ot, 60);
        std::string got = f.field(0) == "A" ? "A" : f.field(0) + "/" + f.field(1);
        EXPECT_EQ(got, r.want) << f.raw;
        EXPECT_EQ(cc_getstate(cc_) == ZORVTHREADSTATE_BOUND, r.status == 0);
        EXPECT_EQ((cc_getflags(cc_) & CC_F_CLOSE_AFTER_REPLIES) != 0, r.status != 0);
        TearDown();
        SetUp();
    }
}

// A result held back for a relayed message goes out later from another
// thread through the session's writer: "A" with the kept destination and
// time stamp, or "N" with the mapped code; the entry's hook and proxy data
// are cleared. A fan-out's final reply is an empty "A".
TEST_F(UcpSessionTest, LateResults)
{
    for (int status : {0, 0x45}) {
        SCOPED_TRACE(status);
        make(CONNECTOR_TYPE_INCOMING);
        bind();
        QE *qe = qe_create();
        entries_.push_back(qe);
        vbuf_t scts;
        vbuf_init0(&scts);
        vbuf_append(&scts, "141226235959");
        ucp_pd_t *pd = ucp_pd_create(12, 51, "222", &scts);
        vbuf_freeptr(&scts);
        pd->cc = cc_;
        qe->proxydata = pd;
        qe->post_response = ucp_post_response;
        std::thread finisher([&] { qe->post_response(nullptr, qe, status); });
        finisher.join();
        EXPECT_EQ(qe->proxydata, nullptr);
        EXPECT_EQ(qe->post_response, nullptr);
        connector_send_replies(ct_);
        UcpFrame f;
        ASSERT_TRUE(next(&f));
        EXPECT_EQ(f.trn, 12);
        EXPECT_EQ(f.ot, 51);
        EXPECT_EQ(f.o_r, 'R');
        if (status == 0)
            EXPECT_EQ(f.fields, (std::vector<std::string>{"A", "", "222:141226235959"})) << f.raw;
        else
            EXPECT_EQ(f.field(0) + "/" + f.field(1), "N/27") << f.raw;
        TearDown();
        SetUp();
    }

    make(CONNECTOR_TYPE_INCOMING);
    bind();
    push_reply(cc_, 44, 55, 0);
    connector_send_replies(ct_);
    UcpFrame f;
    ASSERT_TRUE(next(&f));
    EXPECT_EQ(f.trn, 44);
    EXPECT_EQ(f.ot, 55);
    EXPECT_EQ(f.field(0), "A");
}

// Results written by the session's writer and late results pushed from
// other threads at the same time reach the peer as whole frames: every
// frame the peer reads has its length and checksum, and none is lost.
TEST_F(UcpSessionTest, LateResultsNeverInterleaveWithTheWritersFrames)
{
    make(CONNECTOR_TYPE_INCOMING);
    bind();
    constexpr int kOwn = 300, kThreads = 3, kLate = 100;
    const int total = kOwn + kThreads * kLate;
    std::atomic<int> whole{0}, broken{0}, own{0}, late{0};
    std::thread peer([&] {
        for (int n = 0; n < total; n++) {
            UcpFrame f;
            if (!next(&f, 20s))
                break;
            if (f.checksum_ok && f.len_ok && f.o_r == 'R' && f.field(0) == "A")
                whole++;
            else
                broken++;
            (f.ot == 31 ? own : late)++;
        }
    });
    std::vector<std::thread> finishers;
    for (int t = 0; t < kThreads; t++)
        finishers.emplace_back([&, t] {
            for (int i = 0; i < kLate; i++)
                push_reply(cc_, 1 + (t * kLate + i) % 99, 55, 0);
        });
    for (int i = 0; i < kOwn; i++) {
        char buf[UCP_SMALLBUF_SIZE];
        ucp_op_t r;
        ucp_op_init(&r, buf, sizeof buf);
        r.header.o_r = 'R';
        r.header.trn = 1 + i % 99;
        r.header.operation = UCP_OP_MT_ALERT;
        r.a_or_n = 'A';
        EXPECT_EQ(ucp_push_record(ct_, &r, nullptr, 0), 0);
        ucp_op_clear(&r);
    }
    for (auto &t : finishers)
        t.join();
    connector_send_replies(ct_);
    peer.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(whole.load(), total);
    EXPECT_EQ(own.load(), kOwn);
    EXPECT_EQ(late.load(), kThreads * kLate);
}

} // namespace
