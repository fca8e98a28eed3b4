// OIS sessions of a connector instance over loopback TCP. The operations
// built from a message part (DELIVERSM, SUBMITSM, EXTSUBMITSM, LOGIN) are
// read back from the other end of the connection; as a server, frames a
// client writes byte by byte are read and answered, and the entry handed
// to reception is checked; as a client, the instance logs in to a
// scripted OIS centre, submits, and takes the centre's DELIVERSM.
// zorv-real: ois
// zorv-wrap: connector_handle_received connector_plugin connector_handle_response
// zorv-wrap: connector_connect_error
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorretry.h"
#include "connectorutil.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "mutex.h"
#include "logcapture.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "ois-op.h"
#include "ois.h"
#include "oiscentre.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "tcppair.h"
#include "testutil.h"
#include "udh.h"
#include "vbuf.h"

namespace {

// the entry reception was handed last (owned here), what reception and
// the receive hook answer, and the id reception gives
QE *g_entry = nullptr;
int g_received_calls = 0;
int g_received_rc = 0;
int64_t g_received_id = 0x100000007LL;
int g_plugin_rc = 0;

struct Response {
    int trn;
    unsigned long operation;
    int status;
    std::string smscid;
    int response_status;
    bool operator==(const Response &o) const
    {
        return trn == o.trn && operation == o.operation && status == o.status &&
               smscid == o.smscid && response_status == o.response_status;
    }
};
std::ostream &operator<<(std::ostream &os, const Response &r)
{
    return os << "{" << r.trn << ", " << r.operation << ", " << r.status << ", " << r.smscid
              << ", " << r.response_status << "}";
}
std::vector<Response> g_responses;
// statuses of the failed logins reported
std::vector<int> g_connect_errors;

} // namespace

extern "C" {

int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *id)
{
    g_received_calls++;
    if (g_received_rc != 0) {
        qe_free(qe);
        return g_received_rc;
    }
    if (g_entry)
        qe_free(g_entry);
    g_entry = qe;
    *id = qeid_t{};
    id->i = g_received_id;
    snprintf(id->s, sizeof id->s, "%lld", (long long)g_received_id);
    return 0;
}

int __wrap_connector_plugin(connectorchild_t *, int, QE *, void **)
{
    return g_plugin_rc;
}

void __wrap_connector_handle_response(connectorthread_t *, int trn, unsigned long operation,
                                      int status, const char *smscid, int response_status,
                                      const char *, int)
{
    g_responses.push_back(
        Response{trn, operation, status, smscid ? smscid : "(null)", response_status});
}

void __wrap_connector_connect_error(connectorchild_t *, QE *, connector_event_t, int, int status)
{
    g_connect_errors.push_back(status);
}

} // extern "C"

namespace {

using zorvtest::ois_address;
using zorvtest::ois_le;
using zorvtest::ois_read_frame;
using zorvtest::ois_wire;
using zorvtest::OisFrame;
using zorvtest::OisSubmit;

constexpr int OP_SUBMITSM = 0, OP_STATUSREPORT = 4, OP_DELIVERSM = 9, OP_LOGIN = 13,
              OP_EXTSUBMITSM = 15;

std::string str(const vbuf_t &v)
{
    return std::string(v.ptr ? v.ptr : "", v.len);
}

// a text the reader keeps as an option ("-": none)
std::string ohtext(const ois_op_t &o, int key)
{
    int len = 0;
    const char *v = qap_oh_get2(&o.oh, key, &len);
    return v ? std::string(v, len > 0 ? len : 0) : "-";
}

// a frame's data part decoded by the codec, as a peer reads it
struct Decoded {
    char buf[OIS_READBUF_SIZE];
    ois_op_t op;
    explicit Decoded(const OisFrame &f)
    {
        ois_op_init(&op, buf, sizeof buf);
        op.header.trn = f.trn;
        op.header.result = (int8_t)f.result;
        op.header.operation = (int8_t)f.op;
        op.header.zorv_op = (int8_t)(f.op + 100 * f.result);
        vbuf_append2(&op.data, f.data.data(), (int)f.data.size());
        rc = ois_parse_data(nullptr, &op);
    }
    ~Decoded() { ois_op_clear(&op); }
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
    int rc;
};

// "hi" as septets, the form a DELIVERSM carries
const std::string PACKED_HI("\xE8\x34", 2);

std::string deliver_data(const std::string &dest, const std::string &source)
{
    return ois_address(dest, 0x90, 0x01) + ois_le(1234, 4) + ois_address(source, 0x90, 0x01) +
           ois_le(0, 1) + ois_le(0, 1) + ois_le(1, 1) + ois_le(2, 1) + ois_le(2, 1) + PACKED_HI +
           std::string(28, '0');
}

udh_t *concat_udh(int ref, int max, int seq)
{
    udh_t *u = udh_create(0);
    u->concatref = ref;
    u->concatmax = max;
    u->concatseq = seq;
    return u;
}

struct Conn {
    int type = CONNECTOR_TYPE_INCOMING;
    int state = ZORVTHREADSTATE_BOUND;
    std::function<void(connector_t *, connconf_t *)> conf;
};

struct Part {
    std::string source = "4930111", dest = "4930222", msg = "hello";
    int64_t id = 0x80000005LL;
    dlrvalue_t dlr = 0;
    std::function<void(QE *)> options;
    std::function<void(qepdu_t *)> more;
};

class OisTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        g_received_calls = 0;
        g_received_rc = 0;
        g_received_id = 0x100000007LL;
        g_plugin_rc = 0;
        g_responses.clear();
        g_connect_errors.clear();
        connector_init();
    }

    void TearDown() override
    {
        release();
        if (g_entry)
            qe_free(g_entry);
        g_entry = nullptr;
    }

    void release()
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
        for (QE *qe : entries_)
            qe_free(qe);
        entries_.clear();
    }

    // An OIS instance of a fresh connector over the socket fd (-1: one end
    // of a new loopback pair, the other the test's peer), in the given
    // state; its context writes at once, as a worker does.
    void make(const Conn &s, int fd = -1)
    {
        release();
        std::string name = "OIS" + std::to_string(++made_);
        c_ = connector_create(name.c_str());
        c_->type = s.type;
        c_->protocol = PROTOCOL_OIS;
        connector_add(c_);
        ois_func_setup(c_);
        connconf_t *d = connector_conf_begin(c_);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 1;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->opsentexpires = 30;
        d->smscop = 1;
        d->default_vp = 3600;
        if (s.conf)
            s.conf(c_, d);
        connector_conf_publish(c_);
        cc_ = connector_createchild(c_);
        if (fd < 0) {
            pair_ = std::make_unique<zorvtest::TcpPair>();
            ASSERT_GE(pair_->ours, 0);
            fd = pair_->ours;
        }
        fd_fb_create(cc_->FD, fd);
        cc_setstate(cc_, (thread_state_t)s.state);
        ct_ = connectorthread_create(cc_, 0x2);
        ct_update(ct_);
    }

    int peer() const { return pair_->peer; }

    // the part of a new entry (the entry stays the test's)
    qepdu_t *part(const Part &p)
    {
        QE *qe = qe_create();
        qe->id_private = p.id;
        snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)p.id);
        if (p.options)
            p.options(qe);
        entries_.push_back(qe);
        qepdu_t *q = qepdu_create();
        q->qe = qe;
        q->seqno = 1;
        q->dlr = p.dlr;
        vbuf_append(&q->sourceaddr, p.source.c_str());
        vbuf_append(&q->destaddr, p.dest.c_str());
        vbuf_append2(&q->msg, p.msg.data(), (int)p.msg.size());
        if (p.more)
            p.more(q);
        return q;
    }

    // the part through the send operation: its result and the frame
    // written to fd (none: op -1)
    int send(const Part &p, OisFrame *out, int fd)
    {
        qepdu_t *q = part(p);
        QE *qe = q->qe;
        qe_lock(qe);
        int rc = c_->func_send(ct_, q);
        qe->op_after_unlock = QE_OP_NONE;
        qe_unlock(qe, ct_);
        if (rc != 0)
            qepdu_free(q); // a refused part stays the caller's
        *out = OisFrame{};
        out->op = -1;
        if (fd >= 0 && !ois_read_frame(fd, out, rc == 0 ? 5000 : 200))
            out->op = -1;
        return rc;
    }

    // one read of the instance
    int readop(int tenths = 50)
    {
        deadline_t dl;
        deadline_init(tenths, &dl);
        return c_->func_readoperation(ct_, &dl);
    }

    // the peer writes the frame, the instance reads and answers it; the
    // answer the peer reads (none: op -1)
    OisFrame exchange(const OisFrame &f)
    {
        std::string wire = ois_wire(f);
        EXPECT_EQ(::send(peer(), wire.data(), wire.size(), 0), (ssize_t)wire.size());
        EXPECT_EQ(readop(), 0);
        OisFrame a;
        if (!ois_read_frame(peer(), &a, 5000))
            a.op = -1;
        return a;
    }

    static std::string opt(int key)
    {
        if (!g_entry)
            return "(no entry)";
        int len = 0;
        const char *v = qe_option_get2(g_entry, key, &len);
        return v ? std::string(v, len > 0 ? len : 0) : "-";
    }

    std::unique_ptr<zorvtest::TcpPair> pair_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    std::vector<QE *> entries_;
    int made_ = 0;
};

// ---- building operations from a part --------------------------------------------------------

// SMSCOP 1 gives DELIVERSM on an INCOMING connector (septet-packed text,
// ADDITIONALINFO 1, or 3 with a header, zero times) and SUBMITSM on an
// OUTGOING one (raw text and the submission fields); the low 31 bits of
// the id are the reference; addresses are cut to 18 characters and an
// empty source is sent as "0".
TEST_F(OisTest, BuildersFromThePart)
{
    struct Case {
        const char *name;
        int type;
        Part part;
        int op;
        std::function<void(const ois_op_t &)> check;
    };
    const std::string udh6("\x05\x00\x03\x09\x02\x01", 6);
    const Case cases[] = {
        {"deliver", CONNECTOR_TYPE_INCOMING, {}, OP_DELIVERSM,
         [](const ois_op_t &o) {
             EXPECT_EQ(o.smsc_ref_no, 5u);
             EXPECT_EQ(o.additional_info, 1);
             EXPECT_EQ(ohtext(o, OIS_ACCEPTTIME), "00000000000000");
             EXPECT_EQ(ohtext(o, OIS_INVOKETIME), "00000000000000");
             EXPECT_EQ(o.sm_text_size_c, 5);
             EXPECT_EQ(o.sm_text.len, 5u); // packed: 5 septets in 5 octets
             vbuf_t t;
             vbuf_init0(&t);
             ois_unpack_message(&o, &t);
             EXPECT_EQ(str(t), "hello");
             vbuf_freeptr(&t);
             EXPECT_EQ(str(o.msisdn), "4930222");
             EXPECT_EQ(str(o.orig_addr), "4930111");
         }},
        {"deliver_with_header", CONNECTOR_TYPE_INCOMING,
         {.more = [](qepdu_t *q) { q->udh = concat_udh(9, 2, 1); }}, OP_DELIVERSM,
         [&](const ois_op_t &o) {
             EXPECT_EQ(o.additional_info, 3);
             vbuf_t t;
             vbuf_init0(&t);
             ois_unpack_message(&o, &t);
             EXPECT_EQ(str(t), udh6 + "hello");
             vbuf_freeptr(&t);
         }},
        {"submit", CONNECTOR_TYPE_OUTGOING,
         {.options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_VP, 3600); }}, OP_SUBMITSM,
         [](const ois_op_t &o) {
             EXPECT_EQ(str(o.sm_text), "hello");
             EXPECT_EQ(o.sm_text_size_c, 5);
             // fields the reader keeps as options
             EXPECT_EQ(qap_oh_getint(&o.oh, OIS_SMEREFNO, -1), 5);
             EXPECT_EQ(qap_oh_getint(&o.oh, OIS_DUPMSGBEHAVIOR, -1), 2);
             EXPECT_EQ(qap_oh_getint(&o.oh, OIS_SUBLOGICALSMENUMBER, -1), 0);
             EXPECT_EQ(o.priority, 1);
             EXPECT_EQ(o.vp_type, 2);
             EXPECT_EQ(o.vp_relative, 11); // an hour
             EXPECT_EQ(o.status_report_request, 0);
             EXPECT_EQ(o.submission_options, 0x08);
             EXPECT_EQ(o.dest_addr_ton, 0); // the connector gives none
             EXPECT_EQ(o.orig_addr_npi, 0);
         }},
        {"submit_header_report_replypath_charcode_priority", CONNECTOR_TYPE_OUTGOING,
         {.dlr = 1,
          .options =
              [](QE *qe) {
                  qe_option_addint(qe, QAP_OPTION_REPLYPATH, 1);
                  qe_option_addint(qe, QAP_OPTION_CHARCODE, 2);
                  qe_option_addint(qe, QAP_OPTION_PRIORITY, 1);
              },
          .more = [](qepdu_t *q) { q->udh = concat_udh(9, 2, 1); }},
         OP_SUBMITSM,
         [&](const ois_op_t &o) {
             EXPECT_EQ(str(o.sm_text), udh6 + "hello");
             EXPECT_EQ(o.status_report_request, 255);
             EXPECT_EQ(o.submission_options, 0x01 | 0x02 | 0x10);
             EXPECT_EQ(o.priority, 0);
         }},
        {"long_and_empty_source", CONNECTOR_TYPE_OUTGOING,
         {.source = "", .dest = "12345678901234567890"}, OP_SUBMITSM,
         [](const ois_op_t &o) {
             EXPECT_EQ(str(o.msisdn), "123456789012345678");
             EXPECT_EQ(str(o.orig_addr), "0");
             EXPECT_EQ(o.vp_type, 0); // no validity
         }},
        {"long_source", CONNECTOR_TYPE_INCOMING, {.source = "abcdefghijklmnopqrst"}, OP_DELIVERSM,
         [](const ois_op_t &o) { EXPECT_EQ(str(o.orig_addr), "abcdefghijklmnopqr"); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        make({.type = k.type});
        OisFrame f;
        ASSERT_EQ(send(k.part, &f, peer()), 0);
        EXPECT_EQ(f.op, k.op);
        EXPECT_EQ(f.result, 0);
        Decoded d(f);
        ASSERT_EQ(d.rc, 0);
        k.check(d.op);
    }
}

// SMSCOP 2 gives EXTSUBMITSM: the SUBMITSM fields with a 4-byte
// OPTIONALFIELDIND 0 in place of SUBLOGICALSMENUMBER; any other SMSCOP
// fails the part with -1 and an empty part is refused with 11, nothing
// written for either.
TEST_F(OisTest, OperationChoiceAndRefusedParts)
{
    make({.type = CONNECTOR_TYPE_OUTGOING});
    OisFrame submit, ext;
    ASSERT_EQ(send({}, &submit, peer()), 0);
    ASSERT_EQ(send({.options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_SMSCOP, 2); }}, &ext,
                   peer()),
              0);
    EXPECT_EQ(ext.op, OP_EXTSUBMITSM);
    EXPECT_EQ(ext.trn, submit.trn + 1);
    ASSERT_GE(submit.data.size(), 2u);
    EXPECT_EQ(ext.data, submit.data.substr(0, submit.data.size() - 2) + std::string(4, '\0'));

    const struct {
        const char *name;
        Part part;
        int rc;
    } refused[] = {
        {"smscop_3", {.options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_SMSCOP, 3); }}, -1},
        {"empty", {.msg = ""}, 11},
    };
    for (const auto &k : refused) {
        SCOPED_TRACE(k.name);
        OisFrame f;
        EXPECT_EQ(send(k.part, &f, -1), k.rc);
        EXPECT_TRUE(pair_->peer_got_nothing());
    }
}

// LOGIN carries the user name and the PASSWORD cut or padded with blanks
// to 6 characters; without a USERNAME the instance is bound at once and
// nothing is written.
TEST_F(OisTest, LoginFromTheConnectorsSettings)
{
    const struct {
        const char *user, *password;
        std::string data;
    } cases[] = {
        {"abc", "xy", "\x03" "abcxy    "},
        {"abc", "123456789", "\x03" "abc123456"},
        {"abc", "secret", "\x03" "abcsecret"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.password);
        make({.type = CONNECTOR_TYPE_OUTGOING, .state = ZORVTHREADSTATE_CONNECTED,
              .conf = [&](connector_t *c, connconf_t *) {
                  connector_option_add(c, QAP_OPTION_USERNAME, k.user);
                  connector_option_add(c, QAP_OPTION_PASSWORD, k.password);
              }});
        ASSERT_EQ(c_->func_login(ct_, nullptr), 0);
        OisFrame f;
        ASSERT_TRUE(ois_read_frame(peer(), &f, 5000));
        EXPECT_EQ(f.op, OP_LOGIN);
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.data, k.data);
        EXPECT_EQ(cc_getstate(cc_), ZORVTHREADSTATE_CONNECTED);
    }
    make({.type = CONNECTOR_TYPE_OUTGOING, .state = ZORVTHREADSTATE_CONNECTED});
    EXPECT_EQ(c_->func_login(ct_, nullptr), 0);
    EXPECT_EQ(cc_getstate(cc_), ZORVTHREADSTATE_BOUND);
    EXPECT_TRUE(pair_->peer_got_nothing());
}

// Pushed from a context that does not write (a reader), operations wait
// in the instance's pending lists with their flags: a part's SUBMITSM 0x1
// message, 0x2 request and 0x4 activity; LOGIN 0x10, 0x2 and 0x4; a
// response only 0x4 and its request's trn. Requests take consecutive
// numbers. From a context without a state the frame is written at once.
TEST_F(OisTest, PushedOperationsCarryTheirFlags)
{
    make({.type = CONNECTOR_TYPE_OUTGOING});
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
    mutex_lock(cc_->trnlock);
    cc_->trn = 20;
    mutex_unlock(cc_->trnlock);
    connectorthread_t *reader = connectorthread_create(cc_, 0x1);
    ct_update(reader);
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    qepdu_t *q = part({});
    ASSERT_EQ(ois_send(reader, q), 0);
    const std::string lines = log.end();
    EXPECT_NE(lines.find("op 0 (SUBMITSM) gets new trn 20"), std::string::npos) << lines;
    ASSERT_EQ(ois_op_login(reader, "abc", "xy"), 0);
    char rb[OIS_RESPBUF_SIZE];
    ois_op_t resp;
    ois_op_init(&resp, rb, sizeof rb);
    resp.header.zorv_op = 109;
    resp.header.trn = 55;
    resp.result = 0;
    ASSERT_EQ(ois_push_op(reader, &resp, nullptr, 0), 0);

    struct Want {
        int flags, trn;
        unsigned long operation;
        bool part;
    };
    const Want messages[] = {{0x1 | 0x2 | 0x4, 20, 0, true}, {0x10 | 0x2 | 0x4, 21, 13, false}};
    for (const Want &w : messages) {
        mutex_lock(cc_->pending_messages_lock);
        auto *p = (oppending_t *)pbuf_extractfirst(cc_->pending_messages);
        mutex_unlock(cc_->pending_messages_lock);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->flags, w.flags);
        EXPECT_EQ(p->trn, w.trn);
        EXPECT_EQ(p->operation, w.operation);
        EXPECT_EQ(p->qepdu, w.part ? q : nullptr);
        oppending_free(p);
    }
    mutex_lock(cc_->pending_replies_lock);
    auto *r = (oppending_t *)pbuf_extractfirst(cc_->pending_replies);
    mutex_unlock(cc_->pending_replies_lock);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->flags, 0x4);
    EXPECT_EQ(r->trn, 55);
    oppending_free(r);
    qepdu_free(q);
    EXPECT_TRUE(pair_->peer_got_nothing());

    // no state: straight onto the connection
    reader->state = ZORVTHREADSTATE_NULL;
    EXPECT_EQ(ois_push_op(reader, &resp, nullptr, 0), 0);
    OisFrame f;
    ASSERT_TRUE(ois_read_frame(peer(), &f, 5000));
    EXPECT_EQ(f.op, OP_DELIVERSM);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.trn, 55u);
    ois_op_clear(&resp);
    connectorthread_free(reader);
}

// ---- the server side: frames a client writes --------------------------------------------------

// A client's SUBMITSM becomes an entry: accepted ones are answered RESULT
// 0 with the low 32 bits of the id and a zero ACCEPTTIME; PRIORITY 0 is
// high, a VPABS is not used (the default validity stays), TON and NPI 0
// are unset; a header marked but not valid, the receive hook's refusal
// (2, or its own code) and reception's refusal (1) make no entry.
TEST_F(OisTest, ServerAnswersSubmissions)
{
    const std::string ok = std::string(1, '\0') + ois_le(7, 4) + "00000000000000";
    struct Case {
        const char *name;
        OisSubmit s;
        int plugin_rc = 0, received_rc = 0;
        std::string answer;
        std::vector<std::pair<int, std::string>> options;
    };
    const std::string vpabs = ois_le(1, 1) + "26120112000000";
    const Case cases[] = {
        {"accepted", {}, 0, 0, ok,
         {{QAP_OPTION_SOURCEADDR, "4930111"}, {QAP_OPTION_DESTADDR, "4930222"},
          {QAP_OPTION_MESSAGE, "hi"}, {QAP_OPTION_PRIORITY, "0"}, {QAP_OPTION_VP, "3600"},
          {QAP_OPTION_SOURCEADDRTON, "1"}, {QAP_OPTION_DESTADDRNPI, "1"}, {QAP_OPTION_DLR, "-"},
          {QAP_OPTION_PROTOCOLID, "0"}}},
        {"priority_0", {.priority = 0}, 0, 0, ok, {{QAP_OPTION_PRIORITY, "1"}}},
        {"vpabs_keeps_default", {.vp = vpabs}, 0, 0, ok, {{QAP_OPTION_VP, "3600"}}},
        {"vprel", {.vp = ois_le(2, 1) + ois_le(167, 1)}, 0, 0, ok, {{QAP_OPTION_VP, "86400"}}},
        {"ton_npi_0_unset", {.dest_type = 0, .source_type = 0, .plan = 0}, 0, 0, ok,
         {{QAP_OPTION_SOURCEADDRTON, "-"}, {QAP_OPTION_SOURCEADDRNPI, "-"},
          {QAP_OPTION_DESTADDRTON, "-"}, {QAP_OPTION_DESTADDRNPI, "-"}}},
        {"report_and_replypath", {.srr = 1, .options = 0x09}, 0, 0, ok,
         {{QAP_OPTION_DLR, "1"}, {QAP_OPTION_REPLYPATH, "1"}}},
        {"valid_header", {.text = std::string("\x05\x00\x03\x01\x02\x01hi", 8), .options = 0x0A},
         0, 0, ok, {{QAP_OPTION_MESSAGE, "hi"}}},
        {"bad_header", {.options = 0x0A}, 0, 0, "\x03", {}},
        {"hook_refuses", {}, -1, 0, "\x02", {}},
        {"hook_code", {}, 5, 0, "\x05", {}},
        {"reception_refuses", {}, 0, 16, "\x01", {}},
    };
    make({});
    int calls = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (g_entry)
            qe_free(g_entry);
        g_entry = nullptr;
        g_plugin_rc = k.plugin_rc;
        g_received_rc = k.received_rc;
        OisFrame a = exchange({41, 0, OP_SUBMITSM, k.s.data()});
        EXPECT_EQ(a.op, OP_SUBMITSM);
        EXPECT_EQ(a.result, 1);
        EXPECT_EQ(a.trn, 41u);
        EXPECT_EQ(a.data, k.answer);
        if (k.answer == ok)
            calls++;
        for (const auto &o : k.options)
            EXPECT_EQ(opt(o.first), o.second) << "option " << o.first;
        if (k.answer != ok && k.received_rc == 0) {
            EXPECT_EQ(g_entry, nullptr);
        }
    }
    EXPECT_EQ(g_received_calls, calls + 1); // the reception_refuses case too
}

// Other operations a client sends: EXTSUBMITSM is refused with RESULT 1
// and nothing else; a STATUSREPORT gets a response header with an empty
// data part; a centre's DELIVERSM to a bound client is taken in and
// answered RESULT 0.
TEST_F(OisTest, ServerAnswersOtherOperations)
{
    make({});
    OisSubmit s;
    OisFrame a = exchange({3, 0, OP_EXTSUBMITSM, s.data()});
    EXPECT_EQ(a.op, OP_EXTSUBMITSM);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.data, "\x01");
    EXPECT_EQ(g_received_calls, 0);

    a = exchange({4, 0, OP_STATUSREPORT, ""});
    EXPECT_EQ(a.op, OP_STATUSREPORT);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.trn, 4u);
    EXPECT_EQ(a.data, "");

    // operations without a number of their own are answered under their
    // own byte and trn, as responses with no data part (156 + 100 wraps to
    // SUBMITSM's number in the 8-bit field)
    for (int op : {50, 156, 200}) {
        SCOPED_TRACE(op);
        a = exchange({6, 0, op, "xyz"});
        EXPECT_EQ(a.op, op);
        EXPECT_EQ(a.result, 1);
        EXPECT_EQ(a.trn, 6u);
        EXPECT_EQ(a.data, "");
    }

    make({.type = CONNECTOR_TYPE_OUTGOING});
    a = exchange({5, 0, OP_DELIVERSM, deliver_data("4930222", "4930111")});
    EXPECT_EQ(a.op, OP_DELIVERSM);
    EXPECT_EQ(a.data, std::string(1, '\0'));
    EXPECT_EQ(opt(QAP_OPTION_MESSAGE), "hi");
    EXPECT_EQ(opt(QAP_OPTION_SOURCEADDR), "4930111");
}

// A session of a connector with users submits only once logged in: before
// LOGIN, SUBMITSM and DELIVERSM get RESULT 1 and make no entry, and every
// other operation is answered RESULT 1 too (its client does not wait for
// an answer that never says). A LOGIN
// the accounts refuse gets RESULT 1 and leaves the session idle; one they
// accept gets RESULT 0.
TEST_F(OisTest, ServerLoginGuardsSubmissions)
{
    make({.state = ZORVTHREADSTATE_CONNECTED});
    OisSubmit s;
    const struct {
        int op;
        std::string data;
    } before[] = {{OP_SUBMITSM, s.data()},   {OP_DELIVERSM, deliver_data("1", "2")},
                  {OP_EXTSUBMITSM, s.data()}, {OP_STATUSREPORT, ""},
                  {5, ""},                    {156, "xyz"},
                  {200, "xyz"}};
    for (const auto &k : before) {
        SCOPED_TRACE(k.op);
        OisFrame a = exchange({8, 0, k.op, k.data});
        EXPECT_EQ(a.op, k.op);
        EXPECT_EQ(a.data, "\x01");
    }
    EXPECT_EQ(g_received_calls, 0);
    EXPECT_EQ(g_entry, nullptr);

    const std::string login = std::string("\x05", 1) + "alice" + "pw    ";
    zorvtest::neighbours().answer("accessuser_login", 1);
    OisFrame a = exchange({9, 0, OP_LOGIN, login});
    EXPECT_EQ(a.op, OP_LOGIN);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.data, "\x01");
    EXPECT_EQ(cc_getstate(cc_), ZORVTHREADSTATE_IDLE);
    auto calls = zorvtest::neighbours().calls("accessuser_login");
    ASSERT_EQ(calls.size(), 1u);

    make({.state = ZORVTHREADSTATE_CONNECTED});
    zorvtest::neighbours().answer("accessuser_login", 0);
    a = exchange({10, 0, OP_LOGIN, login});
    EXPECT_EQ(a.data, std::string(1, '\0'));
}

// ---- the client side, against a scripted centre -----------------------------------------------

class OisClientTest : public OisTest {
protected:
    // an OUTGOING instance connected to the centre, with a user
    void connect(int type = CONNECTOR_TYPE_OUTGOING)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)centre_.port());
        ASSERT_EQ(::connect(fd, (sockaddr *)&a, sizeof a), 0);
        make({.type = type, .state = ZORVTHREADSTATE_CONNECTED,
              .conf =
                  [](connector_t *c, connconf_t *) {
                      connector_option_add(c, QAP_OPTION_USERNAME, "esme");
                      connector_option_add(c, QAP_OPTION_PASSWORD, "secret");
                  }},
             fd);
        ASSERT_TRUE(centre_.wait_connected());
    }

    // LOGIN written, the centre's answer read
    int login()
    {
        size_t n = centre_.received().size();
        EXPECT_EQ(c_->func_login(ct_, nullptr), 0);
        EXPECT_TRUE(centre_.wait_received(n + 1));
        return readop();
    }

    zorvtest::OisCentre centre_;
};

// LOGIN answered 0 binds the instance; 1, or an answer without RESULT
// (status -1), is a failed login reported with that status.
TEST_F(OisClientTest, LoginAnswers)
{
    const struct {
        int result;
        bool bound;
    } cases[] = {{0, true}, {1, false}, {-1, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.result);
        g_responses.clear();
        g_connect_errors.clear();
        centre_.set_login_result(k.result);
        connect();
        ASSERT_EQ(login(), 0);
        EXPECT_EQ(cc_getstate(cc_) == ZORVTHREADSTATE_BOUND, k.bound);
        EXPECT_EQ(cc_->reason, k.result);
        if (k.bound) {
            EXPECT_TRUE(g_connect_errors.empty());
        } else {
            EXPECT_EQ(g_connect_errors, std::vector<int>{k.result});
        }
        ASSERT_EQ(g_responses.size(), 1u);
        EXPECT_EQ(g_responses[0].operation, (unsigned long)OP_LOGIN);
        EXPECT_EQ(g_responses[0].status, k.result);
    }
}

// Once bound, a part goes out as SUBMITSM and the centre's SUBMITSM_RESP
// hands its SMSCREFNO to the framework as the centre's id; the centre's
// DELIVERSM is handed in and answered RESULT 0 under the centre's trn.
TEST_F(OisClientTest, SubmitAndDeliver)
{
    centre_.set_smscrefno(4242);
    connect();
    ASSERT_EQ(login(), 0);
    ASSERT_EQ(cc_getstate(cc_), ZORVTHREADSTATE_BOUND);
    ct_update(ct_);
    g_responses.clear();

    OisFrame none;
    ASSERT_EQ(send({.msg = "to the centre"}, &none, -1), 0);
    ASSERT_TRUE(centre_.wait_received(2));
    OisFrame sent = centre_.received()[1];
    EXPECT_EQ(sent.op, OP_SUBMITSM);
    EXPECT_EQ(sent.trn, centre_.received()[0].trn + 1);
    ASSERT_EQ(readop(), 0);
    ASSERT_EQ(g_responses.size(), 1u);
    EXPECT_EQ(g_responses[0], (Response{(int)sent.trn, (unsigned long)OP_SUBMITSM, 0, "4242", 0}));

    ASSERT_TRUE(centre_.send({77, 0, OP_DELIVERSM, deliver_data("4930999", "4930888")}));
    ASSERT_EQ(readop(), 0);
    EXPECT_EQ(opt(QAP_OPTION_MESSAGE), "hi");
    EXPECT_EQ(opt(QAP_OPTION_SOURCEADDR), "4930888");
    EXPECT_EQ(opt(QAP_OPTION_DESTADDR), "4930999");
    ASSERT_TRUE(centre_.wait_received(3));
    OisFrame answer = centre_.received()[2];
    EXPECT_EQ(answer.op, OP_DELIVERSM);
    EXPECT_EQ(answer.result, 1);
    EXPECT_EQ(answer.trn, 77u);
    EXPECT_EQ(answer.data, std::string(1, '\0'));
    EXPECT_EQ(g_responses.size(), 1u); // a request is not a response
}

// A LOGIN_RESP reaching an INCOMING connector is a protocol violation:
// logged at WARNING with the peer's address, a failed login with status
// 1, not passed on, nothing sent back.
TEST_F(OisClientTest, LoginResponseOnAServerIsRefused)
{
    zorvtest::LogCapture log(XLOG_DEBUG);
    connect(CONNECTOR_TYPE_INCOMING);
    mutex_lock(cc_->userlock);
    cc_->remoteip = xstrdup("127.0.0.1");
    mutex_unlock(cc_->userlock);
    ASSERT_TRUE(centre_.send({3, 1, OP_LOGIN, std::string(1, '\0')}));
    log.begin();
    ASSERT_EQ(readop(), 0);
    const std::string lines = log.end();
    EXPECT_NE(lines.find("Invalid bind response from IP 127.0.0.1."), std::string::npos) << lines;
    EXPECT_EQ(g_connect_errors, std::vector<int>{1});
    EXPECT_TRUE(g_responses.empty());
    EXPECT_NE(cc_getstate(cc_), ZORVTHREADSTATE_BOUND);
    EXPECT_EQ(centre_.received().size(), 0u);
}

} // namespace
