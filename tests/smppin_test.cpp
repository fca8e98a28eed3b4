// Messages received over SMPP: PDUs encoded with the codec are written by a
// peer on a loopback connection, read and dispatched by the session, and
// the entry handed to reception and the answer on the wire are checked:
// the PDU-to-entry fields, validity and schedule, user-data headers, empty
// texts, pass-through TLVs, the refusals; the time fields; ids given and
// taken; query_sm, cancel_sm and replace_sm limited to the session user's
// messages.
// zorv-real: smpp
// zorv-wrap: connector_handle_received connector_plugin
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "connector.h"
#include "connectorin.h"
#include "connectorqueue.h"
#include "list.h"
#include "connectorthread.h"
#include "deadline.h"
#include "io.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "routelog.h"
#include "smpp-op.h"
#include "smpp.h"
#include "smppwire.h"
#include "tcppair.h"
#include "testutil.h"
#include "udh.h"
#include "vbuf.h"

namespace {

// the entry reception was handed last (owned here), and what the plugin says
QE *g_entry = nullptr;
int g_plugin_rc = 0;

} // namespace

extern "C" {

int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *id)
{
    if (g_entry)
        qe_free(g_entry);
    g_entry = qe;
    if (id) {
        *id = qeid_t{};
        id->i = 31;
        snprintf(id->s, sizeof id->s, "31");
    }
    return 0;
}

int __wrap_connector_plugin(connectorchild_t *, int, QE *, void **)
{
    return g_plugin_rc;
}

} // extern "C"

namespace {

using Bytes = std::string;
using zorvtest::cs;
using Answer = zorvtest::WirePdu;

// A PDU being built with the codec's own object.
struct Op {
    char buf[SMPP_DATABUF_SIZE];
    smpp_op_t op;
    explicit Op(unsigned int id, int trn = 9)
    {
        smpp_op_init(&op, buf, sizeof buf);
        op.header.command_id = id;
        op.header.trn = trn;
    }
    ~Op() { smpp_op_clear(&op); }
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
    Op &text(vbuf_t smpp_op_t::*member, const Bytes &v)
    {
        vbuf_init(&(op.*member));
        vbuf_append2(&(op.*member), v.data(), (int)v.size());
        return *this;
    }
    Op &tlv(int tag, const Bytes &v)
    {
        qap_option_add2(&op.oh, tag, v.data(), (int)v.size());
        return *this;
    }
};

// a submit_sm from 111 to 222 with the text "hi"
void base_message(Op &m)
{
    m.text(&smpp_op_t::sourceaddr, "111").text(&smpp_op_t::destaddr, "222");
    m.text(&smpp_op_t::shortmessage, "hi");
    m.op.sourceaddrton = 1;
    m.op.sourceaddrnpi = 1;
    m.op.destaddrton = 1;
    m.op.destaddrnpi = 1;
    m.op.esm_class = 0;
    m.op.data_coding = 0;
    m.op.registered_delivery = 0;
    m.op.protocol_id = 0;
    m.op.priority_flag = 0;
}

class SmppInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        g_plugin_rc = 0;
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        const char *tz = getenv("TZ");
        saved_tz_ = tz ? std::string(tz) : std::string();
        had_tz_ = tz != nullptr;
    }

    void TearDown() override
    {
        if (g_entry)
            qe_free(g_entry);
        g_entry = nullptr;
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
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // an INCOMING SMPP connector with one bound instance of user "alice"
    void make(const std::function<void(connconf_t *)> &more = {}, int flags0 = 0, int flags1 = 0)
    {
        c_ = connector_create("SIN");
        c_->type = CONNECTOR_TYPE_INCOMING;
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
        d->default_vp = 3600;
        if (more)
            more(d);
        connector_conf_publish(c_);
        if (flags0)
            connector_setflags(c_, 0, flags0);
        if (flags1)
            connector_setflags(c_, 1, flags1);
        cc_ = connector_createchild(c_);
        cc_->interfaceversion = 0x34;
        mutex_lock(cc_->userlock);
        cc_->username = xstrdup("alice");
        mutex_unlock(cc_->userlock);
        pair_ = std::make_unique<zorvtest::TcpPair>();
        ASSERT_GE(pair_->ours, 0);
        fd_fb_create(cc_->FD, pair_->ours);
        cc_setstate(cc_, ZORVTHREADSTATE_BOUND);
        cc_setbindtype(cc_, BINDTYPE_TRX);
        ct_ = connectorthread_create(cc_, 0x2);
        ct_update(ct_);
    }

    // The PDU encoded, written by the peer, read and dispatched by the
    // session; the answer the peer reads back.
    Answer exchange(Op &m)
    {
        vbuf_t out;
        vbuf_init0(&out);
        smpp_op_encode(&m.op, &out, 0x34);
        Bytes wire(out.ptr, out.len);
        vbuf_freeptr(&out);
        EXPECT_EQ(send(pair_->peer, wire.data(), wire.size(), 0), (ssize_t)wire.size());
        deadline_t dl;
        deadline_init(5, &dl);
        EXPECT_EQ(smpp_readop(ct_, &dl), 0);
        Answer a;
        if (!zorvtest::read_pdu(pair_->peer, &a, std::chrono::seconds(10), 9999))
            ADD_FAILURE() << "no answer";
        return a;
    }

    // the entry of a message accepted: its option as text, or "-" when absent
    static std::string opt(int key)
    {
        if (!g_entry)
            return "(no entry)";
        int len = 0;
        const char *v = qe_option_get2(g_entry, key, &len);
        return v ? std::string(v, len > 0 ? len : 0) : "-";
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::unique_ptr<zorvtest::TcpPair> pair_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    std::string saved_tz_;
    bool had_tz_ = false;
};

// ---- the PDU-to-entry table -------------------------------------------------------------------

// registered_delivery becomes the DLR request: the receipt bits give
// always (1), on failure (8) or on success (16), the intermediate bit adds 2.
TEST_F(SmppInTest, RegisteredDeliveryBecomesTheReceiptRequest)
{
    const struct {
        int rd;
        const char *dlr;
    } cases[] = {{0x01, "1"}, {0x02, "8"}, {0x03, "16"}, {0x11, "3"}, {0x10, "2"}, {0x00, "-"}};
    make();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.rd);
        Op m(SMPP_SUBMIT_SM);
        base_message(m);
        m.op.registered_delivery = k.rd;
        Answer a = exchange(m);
        EXPECT_EQ(a.id, SMPP_SUBMIT_SM_RESP);
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(opt(QAP_OPTION_DLR), k.dlr);
    }
}

// The message fields land in their options; the forced service type of
// the connector wins over the client's; TLVs from 0x1400 up are passed
// through as "tag:HEX" and those below are not.
TEST_F(SmppInTest, MessageFieldsBecomeEntryOptions)
{
    make(
        [](connconf_t *) {}, 0, CONN_F2_ALLOW_CUSTOM_OPTIONS_IN);
    Op m(SMPP_SUBMIT_SM);
    base_message(m);
    m.text(&smpp_op_t::service_type, "WAP");
    m.op.esm_class = 0x80 | 0x02;
    m.op.priority_flag = 1;
    m.op.protocol_id = 0x41;
    m.op.sourceport = 1234;
    m.op.destport = 2948;
    m.op.sar_msg_ref_num = 77;
    m.op.sar_total_segments = 3;
    m.op.sar_segment_seqnum = 2;
    m.op.dest_addr_subunit = 2;
    m.op.more_messages_to_send = 1;
    m.text(&smpp_op_t::source_sub_address, Bytes("\xA0\x01", 2));
    m.text(&smpp_op_t::its_session_info, Bytes("\x05\x06", 2));
    m.text(&smpp_op_t::billing_id, Bytes("\x01" "BILL", 5));
    m.tlv(0x1401, Bytes("\xAB\xCD", 2)).tlv(0x1300, Bytes("\x01", 1));
    Answer a = exchange(m);
    ASSERT_EQ(a.status, 0u);
    const struct {
        int key;
        std::string want;
    } fields[] = {
        {QAP_OPTION_SOURCEADDR, "111"},      {QAP_OPTION_DESTADDR, "222"},
        {QAP_OPTION_SERVICETYPE, "WAP"},     {QAP_OPTION_REPLYPATH, "1"},
        {QAP_OPTION_MESSAGEMODE, "2"},       {QAP_OPTION_PRIORITY, "1"},
        {QAP_OPTION_PROTOCOLID, "65"},       {QAP_OPTION_MSGCLASS, "1"},
        {QAP_OPTION_MMS, "1"},
        {QAP_OPTION_SOURCESUBADDRESS, Bytes("\xA0\x01", 2)},
        {QAP_OPTION_ITSSESSIONINFO, Bytes("\x05\x06", 2)},
        {QAP_OPTION_BILLINGID, "BILL"},      {QAP_OPTION_SMPPOPTION, "5121:ABCD"},
        {QAP_OPTION_DELTIME, "-"},
    };
    for (const auto &f : fields) {
        EXPECT_EQ(opt(f.key), f.want) << "key " << f.key;
    }
    // the port and concatenation fields live in the entry's header
    const struct {
        int key, want;
    } header_fields[] = {{QAP_OPTION_SOURCEPORT, 1234}, {QAP_OPTION_DESTPORT, 2948},
                         {QAP_OPTION_CONCATSMSREF, 77}, {QAP_OPTION_CONCATSMSMAX, 3},
                         {QAP_OPTION_CONCATSMSSEQ, 2}};
    for (const auto &f : header_fields) {
        EXPECT_EQ(qe_option_getint(g_entry, f.key, -1), f.want) << "key " << f.key;
    }
    int text_len = 0;
    const char *text = nullptr;
    qe_get_message(g_entry, &text, &text_len);
    EXPECT_EQ(Bytes(text ? text : "", text_len), "hi");

    // a forced service type wins; without the pass-through setting nothing
    // of the TLVs is kept
    TearDown();
    SetUp();
    make([](connconf_t *d) { qap_option_add(&d->oh_forced, QAP_OPTION_SERVICETYPEIN, "FORCED"); });
    Op n(SMPP_SUBMIT_SM);
    base_message(n);
    n.text(&smpp_op_t::service_type, "WAP");
    n.tlv(0x1401, Bytes("\xAB\xCD", 2));
    ASSERT_EQ(exchange(n).status, 0u);
    EXPECT_EQ(opt(QAP_OPTION_SERVICETYPE), "FORCED");
    EXPECT_EQ(opt(QAP_OPTION_SMPPOPTION), "-");
}

// The messaging mode bits are a submitting client's; a centre's deliver_sm
// uses them for the message type.
TEST_F(SmppInTest, MessagingModeOnlyFromSubmissions)
{
    const struct {
        unsigned command, resp;
        int mode; // -1: not set
    } cases[] = {{SMPP_SUBMIT_SM, SMPP_SUBMIT_SM_RESP, 3},
                 {SMPP_DELIVER_SM, SMPP_DELIVER_SM_RESP, -1}};
    make();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.command);
        Op m(k.command);
        base_message(m);
        m.op.esm_class = 0x03;
        Answer a = exchange(m);
        EXPECT_EQ(a.id, k.resp);
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(qe_option_getint(g_entry, QAP_OPTION_MESSAGEMODE, -1), k.mode);
    }
}

// The text comes from message_payload when that is there, else from
// short_message; data_sm carries only the payload.
TEST_F(SmppInTest, TextFromShortMessageOrPayload)
{
    const struct {
        unsigned command, resp;
        const char *short_message, *payload, *stored;
    } cases[] = {
        {SMPP_SUBMIT_SM, SMPP_SUBMIT_SM_RESP, "", "from payload", "from payload"},
        {SMPP_SUBMIT_SM, SMPP_SUBMIT_SM_RESP, "short", "", "short"},
        {SMPP_DATA_SM, SMPP_DATA_SM_RESP, "", "data payload", "data payload"},
    };
    make();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.stored);
        Op m(k.command);
        base_message(m);
        m.text(&smpp_op_t::shortmessage, k.short_message)
            .text(&smpp_op_t::message_payload, k.payload);
        Answer a = exchange(m);
        EXPECT_EQ(a.id, k.resp);
        EXPECT_EQ(a.status, 0u);
        ASSERT_NE(g_entry, nullptr);
        int len = 0;
        const char *text = nullptr;
        qe_get_message(g_entry, &text, &len);
        EXPECT_EQ(Bytes(text ? text : "", len), k.stored);
    }
}

// validity_period counts only with exactly 16 characters; else the
// qos_time_to_live TLV, else the connector's default (3600). A schedule in
// the past sets no delivery time, one in the future does.
TEST_F(SmppInTest, ValidityAndSchedule)
{
    const Bytes qos("\x00\x00\x01\x2C", 4); // 300 s
    const struct {
        const char *vp;
        bool with_qos;
        const char *want;
    } cases[] = {
        {"000001000000000R", false, "86400"}, {"000001000000000R", true, "86400"},
        {"00000100000000R", true, "300"},     {"0000010000000000R", true, "300"},
        {"00000100000000R", false, "3600"},   {"", false, "3600"},
    };
    make();
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.vp) + (k.with_qos ? " qos" : ""));
        Op m(SMPP_SUBMIT_SM);
        base_message(m);
        m.text(&smpp_op_t::validity_period, k.vp);
        if (k.with_qos)
            m.tlv(SMPP_FIELD_QOSTIMETOLIVE, qos);
        ASSERT_EQ(exchange(m).status, 0u);
        EXPECT_EQ(opt(QAP_OPTION_VP), k.want);
    }
    const struct {
        const char *when;
        bool set;
    } schedules[] = {{"000000001000000R", true}, {"010101000000000+", false}};
    for (const auto &k : schedules) {
        SCOPED_TRACE(k.when);
        Op m(SMPP_SUBMIT_SM);
        base_message(m);
        m.text(&smpp_op_t::schedule_delivery_time, k.when);
        time_t before = time(nullptr);
        ASSERT_EQ(exchange(m).status, 0u);
        if (!k.set) {
            EXPECT_EQ(opt(QAP_OPTION_DELTIME), "-");
            continue;
        }
        time_t at = qe_option_gettime(g_entry, QAP_OPTION_DELTIME, 0);
        EXPECT_GE(at, before + 600 - 2);
        EXPECT_LE(at, time(nullptr) + 600 + 2);
    }
}

// The SMPP time format: relative times in 372-day years and 31-day months,
// absolute ones at the given zone whatever the local one; a time past
// gives a negative offset; other forms 0, NULL -1.
TEST_F(SmppInTest, TimeFieldsUnderTwoZones)
{
    // 1 December 2025 00:00:00 UTC
    const time_t now = 1764547200;
    // 31 December 2025 23:59:59 at UTC+2 is 21:59:59 UTC
    const long long dec31 = 1767218399LL - now;
    const struct {
        const char *text;
        long long want;
    } cases[] = {
        {"000001000000000R", 86400},
        {"010203040506000R", 32140800LL + 2 * 2678400LL + 3 * 86400LL + 4 * 3600 + 5 * 60 + 6},
        {"251231235959008+", dec31},
        {"251231215959000+", dec31},
        {"251231195959008-", dec31},
        {"251130235959000+", -3600 * 24 * 0 - 1},
        {"200101000000000+", 1577836800LL - now},
        {"251231235959008X", 0},
        {"garbage", 0},
    };
    for (const char *tz : {"UTC0", "JST-9", "EST5"}) {
        setenv("TZ", tz, 1);
        tzset();
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(tz) + " " + k.text);
            EXPECT_EQ(smpp_parsevp(nullptr, k.text, now), k.want);
        }
    }
    EXPECT_EQ(smpp_parsevp(nullptr, nullptr, now), -1);
}

// The text and its header: a header that does not parse, or that a UDHI
// message does not hold, is refused with 0xC0; the same octets without
// UDHI are a text. A parsed header is kept as sent (ORIGINAL_UDH) and only
// the rest is the text. With CDMA the first part of a concatenated text
// starts with the two ports; other texts are whole. REJECT_EMPTY refuses
// an empty text with 1.
TEST_F(SmppInTest, TextHeaderAndEmptyText)
{
    const Bytes cdma_ports("\x00\x10\x0B\x84", 4);
    const Bytes good("\x05\x00\x03\x2A\x02\x01" "abc", 9);
    const Bytes bad("\x05\x00\x03\x2A\x01\x05" "abc", 9); // part 5 of 1
    const Bytes too_long("\x09\x00\x03", 3);
    const struct {
        Bytes text;
        int esm;
        int flags0;
        int seq; // sar_segment_seqnum, -1 none
        uint32_t status;
        Bytes stored, udh;
    } cases[] = {
        {good, 0x40, 0, -1, 0, "abc", Bytes("\x05\x00\x03\x2A\x02\x01", 6)},
        {bad, 0x40, 0, -1, 0xC0, "", "-"},
        {too_long, 0x40, 0, -1, 0xC0, "", "-"},
        {bad, 0x00, 0, -1, 0, bad, "-"},
        {cdma_ports + "abc", 0x00, CONN_F_CDMA, 1, 0, "abc", cdma_ports},
        {cdma_ports + "abc", 0x00, CONN_F_CDMA, 2, 0, cdma_ports + "abc", "-"},
        {"abc", 0x00, CONN_F_CDMA, -1, 0, "abc", "-"},
        {"", 0x00, CONN_F_REJECT_EMPTY, -1, 1, "", "-"},
        {"", 0x00, 0, -1, 0, "", "-"},
        {"x", 0x00, CONN_F_REJECT_EMPTY, -1, 0, "x", "-"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.esm) + "/" + std::to_string(k.flags0) + "/" +
                     std::to_string(k.text.size()));
        TearDown();
        SetUp();
        make({}, k.flags0);
        Op m(SMPP_SUBMIT_SM);
        base_message(m);
        m.text(&smpp_op_t::shortmessage, k.text);
        m.op.esm_class = k.esm;
        if (k.seq >= 0) {
            m.op.sar_msg_ref_num = 5;
            m.op.sar_total_segments = 2;
            m.op.sar_segment_seqnum = k.seq;
        }
        Answer a = exchange(m);
        EXPECT_EQ(a.status, k.status);
        if (k.status != 0) {
            EXPECT_EQ(g_entry, nullptr);
            continue;
        }
        ASSERT_NE(g_entry, nullptr);
        int len = 0;
        const char *text = nullptr;
        qe_get_message(g_entry, &text, &len);
        EXPECT_EQ(Bytes(text ? text : "", len), k.stored);
        EXPECT_EQ(opt(QAP_OPTION_ORIGINAL_UDH), k.udh);
        if (k.seq < 0) {
            EXPECT_EQ(g_entry->udh != nullptr, k.udh != "-");
        }
        if (k.udh == cdma_ports) {
            EXPECT_EQ(qe_option_getint(g_entry, QAP_OPTION_SOURCEPORT, -1), 16);
            EXPECT_EQ(qe_option_getint(g_entry, QAP_OPTION_DESTPORT, -1), 2948);
        }
    }
}

// The id a client is given in submit_sm_resp: upper-case hexadecimal with
// HEXID, else decimal.
TEST_F(SmppInTest, IdGivenToTheClient)
{
    const struct {
        int flags0;
        Bytes body;
    } cases[] = {{CONN_F_HEXID, cs("1F")}, {0, cs("31")}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.flags0);
        TearDown();
        SetUp();
        make({}, k.flags0);
        Op m(SMPP_SUBMIT_SM);
        base_message(m);
        Answer a = exchange(m);
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(a.body, k.body);
    }
}

// Refusals before the entry is handed on: the total queue limit (0x14),
// the address rules (0x0B for no destination, 0x0A for a source the access
// lists refuse), a refusing plugin (its own code, 8 for a negative one).
// Nothing reaches reception.
TEST_F(SmppInTest, RefusalsMakeNoEntry)
{
    const struct {
        const char *name;
        const char *dest;
        bool queue_full, acl_refuses;
        int plugin;
        uint32_t status;
    } cases[] = {
        {"queue full", "222", true, false, 0, 0x14},
        {"no destination", "", false, false, 0, 0x0B},
        {"source refused", "222", false, true, 0, 0x0A},
        {"plugin code", "222", false, false, 0x45, 0x45},
        {"plugin failure", "222", false, false, -1, 0x08},
        {"accepted", "222", false, false, 0, 0},
    };
    make();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        zorvtest::neighbours().reset();
        if (k.queue_full)
            zorvtest::neighbours().answer("connectors_totalqueuesizeexceeded", 1);
        if (k.acl_refuses)
            zorvtest::neighbours().answer("security_docheck", 0);
        g_plugin_rc = k.plugin;
        Op m(SMPP_SUBMIT_SM);
        base_message(m);
        m.text(&smpp_op_t::destaddr, k.dest);
        Answer a = exchange(m);
        EXPECT_EQ(a.id, SMPP_SUBMIT_SM_RESP);
        EXPECT_EQ(a.status, k.status);
        EXPECT_EQ(g_entry != nullptr, k.status == 0);
        if (g_entry)
            qe_free(g_entry);
        g_entry = nullptr;
    }
}

// ---- query, cancel and replace --------------------------------------------------------------

// a route-log row of the double: id, owner, status
routelogentry_t *routelog_row(const char *id, const char *owner, int status)
{
    routelogentry_t *e = (routelogentry_t *)zorv_calloc(1, sizeof *e);
    e->id = xstrdup(id);
    qap_oh_init(&e->oh, 4);
    qap_option_add(&e->oh, QAP_OPTION_USERNAME, owner);
    qap_option_addint(&e->oh, QAP_OPTION_STATUS, status);
    return e;
}

// query_sm answers the route log's state of a decimal id of the session
// user's message; another user's message reads as unknown (7) unless the
// user may query any message (0x40), as does an id without a row; an id
// that is not a decimal number above 0 gets 0x0C.
TEST_F(SmppInTest, QueryAnswersOnlyTheUsersMessages)
{
    const struct {
        const char *name, *id, *owner; // owner NULL: no route-log row
        int perms;
        uint32_t status;
        int state;
    } cases[] = {
        {"own, delivered", "42", "alice", 0, 0, 2},
        {"another user's", "42", "bob", 0, 0, 7},
        {"another user's, may query any", "42", "bob", 0x40, 0, 2},
        {"no row", "42", nullptr, 0, 0, 7},
        {"not a number", "abc", "alice", 0, 0x0C, -1},
        {"digits then letters", "42x", "alice", 0, 0x0C, -1},
        {"zero", "0", "alice", 0, 0x0C, -1},
        {"empty", "", "alice", 0, 0x0C, -1},
    };
    make();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        zorvtest::neighbours().reset();
        zorvtest::neighbours().answer("access_getpermission", k.perms);
        if (k.owner && k.state >= 0)
            zorvtest::neighbours().answer(
                "routelog_find", (intptr_t)routelog_row("42", k.owner, QAP_STATUS_DELIVERED));
        Op q(SMPP_QUERY_SM);
        q.text(&smpp_op_t::messageid, k.id).text(&smpp_op_t::sourceaddr, "111");
        Answer a = exchange(q);
        EXPECT_EQ(a.id, SMPP_QUERY_SM_RESP);
        EXPECT_EQ(a.status, k.status);
        if (k.state >= 0) {
            EXPECT_EQ(a.body, cs(k.id) + cs("") + Bytes(1, (char)k.state) + Bytes(1, '\0'));
            EXPECT_EQ(zorvtest::neighbours().count("routelog_find"), 1);
        } else {
            EXPECT_EQ(zorvtest::neighbours().count("routelog_find"), 0);
        }
    }
}

// cancel_sm hands its criteria to the report store's search, which sees
// only the session user's records; without any criterion it fails (0x11),
// and a source the access lists refuse gives 0x0A.
TEST_F(SmppInTest, CancelSearchesByTheGivenCriteria)
{
    const struct {
        const char *name, *source, *dest, *id;
        bool acl_refuses;
        uint32_t status;
        const char *search; // the criteria handed to the search, NULL: none
    } cases[] = {
        {"nothing given", "", "", "", false, 0x11, nullptr},
        {"by id", "", "", "42", false, 0, "NULL, NULL, \"42\""},
        {"by addresses", "111", "222", "", false, 0, "\"111\", \"222\", NULL"},
        {"source refused", "111", "", "42", true, 0x0A, nullptr},
    };
    make();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        zorvtest::neighbours().reset();
        if (k.acl_refuses)
            zorvtest::neighbours().answer("security_docheck", 0);
        Op c(SMPP_CANCEL_SM);
        c.text(&smpp_op_t::sourceaddr, k.source)
            .text(&smpp_op_t::destaddr, k.dest)
            .text(&smpp_op_t::messageid, k.id);
        Answer a = exchange(c);
        EXPECT_EQ(a.id, SMPP_CANCEL_SM_RESP);
        EXPECT_EQ(a.status, k.status);
        auto calls = zorvtest::neighbours().calls("dlr_delete_qe");
        if (!k.search) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        const std::string &args = calls[0].args;
        // the session's instance first: the store searches its user's records
        char ccbuf[32];
        snprintf(ccbuf, sizeof ccbuf, "%p", (void *)cc_);
        EXPECT_EQ(args, std::string(ccbuf) + ", " + k.search);
    }
}

// A queued entry of user owner with the client's id 77 from 111; a first
// CDMA part carries the ports 16 and 2948 in its header.
void queue_entry(connector_t *c, const char *owner, const char *text, bool cdma_first = false,
                 const char *id = "77")
{
    QE *qe = qe_create();
    qe_option_replace(qe, QAP_OPTION_MESSAGEIDIN, id);
    qe_option_replace(qe, QAP_OPTION_USERNAME, owner);
    qe_option_replace(qe, QAP_OPTION_SOURCEADDR, "111");
    qe_option_replace(qe, QAP_OPTION_DESTADDR, "222");
    qe_option_replace(qe, QAP_OPTION_MESSAGE, text);
    if (cdma_first) {
        qe->udh = udh_create(0);
        qe->udh->concatref = 5;
        qe->udh->concatmax = 2;
        qe->udh->concatseq = 1;
        qe->udh->sourceport = 16;
        qe->udh->destport = 2948;
    }
    ASSERT_EQ(connector_addqe(c, qe), 0);
}

// the queued entry with id 77, taken out of its queue: its text and its
// header's ports ("" and -1 when there is none)
struct Queued {
    std::string text;
    int sourceport = -1, destport = -1;
};
Queued take_queued()
{
    qe_match_t match;
    qe_match_init(nullptr, &match, nullptr, QE_FIND_NEED_ID);
    char id[] = "77";
    match.id = id;
    QE *qe = connector_find_qe(&match);
    qe_match_clear(&match);
    Queued q;
    if (!qe)
        return q;
    int len = 0;
    const char *text = nullptr;
    qe_get_message(qe, &text, &len);
    q.text.assign(text ? text : "", len);
    if (qe->udh) {
        q.sourceport = qe->udh->sourceport;
        q.destport = qe->udh->destport;
    }
    qe_free0(qe);
    return q;
}

// replace_sm rewrites the text and receipt request of the session user's
// queued message found by its id (and source, when given) and queues it
// again; an id never queued, another source, or another user's message
// (unless the user may act on any user's, 0x20000) gets 0x0C and leaves
// the entry as it was. A text the connector refuses to store (here a first
// CDMA part whose new text is only its ports, with REJECT_EMPTY) gets 0x13
// and leaves text, header and receipt request as they were.
TEST_F(SmppInTest, ReplaceRewritesOnlyTheUsersQueuedMessage)
{
    const Bytes ports_only("\x00\x05\x00\x06", 4);
    const struct {
        const char *name, *owner, *id, *source;
        int perms;
        int flags0;
        bool cdma_first;
        Bytes text;
        uint32_t status;
        const char *text_after;
        int sourceport_after;
    } cases[] = {
        {"own message", "alice", "77", "111", 0, 0, false, "new", 0, "new", -1},
        {"own message, no source given", "alice", "77", "", 0, 0, false, "new", 0, "new", -1},
        {"id never queued", "alice", "78", "", 0, 0, false, "new", 0x0C, "old", -1},
        {"other source", "alice", "77", "999", 0, 0, false, "new", 0x0C, "old", -1},
        {"no id", "alice", "", "", 0, 0, false, "new", 0x0C, "old", -1},
        {"another user's", "bob", "77", "111", 0, 0, false, "new", 0x0C, "old", -1},
        {"another user's, may act on any", "bob", "77", "111", 0x20000, 0, false, "new", 0, "new",
         -1},
        {"first CDMA part, new ports and text", "alice", "77", "111", 0,
         CONN_F_CDMA | CONN_F_REJECT_EMPTY, true, ports_only + "new", 0, "new", 5},
        {"first CDMA part, text refused as empty", "alice", "77", "111", 0,
         CONN_F_CDMA | CONN_F_REJECT_EMPTY, true, ports_only, 0x13, "old", 16},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        make({}, k.flags0);
        zorvtest::neighbours().answer("access_getpermission", k.perms);
        queue_entry(c_, k.owner, "old", k.cdma_first);
        Op r(SMPP_REPLACE_SM);
        r.text(&smpp_op_t::messageid, k.id)
            .text(&smpp_op_t::sourceaddr, k.source)
            .text(&smpp_op_t::shortmessage, k.text);
        r.op.registered_delivery = 1;
        r.op.sm_default_msg_id = 0;
        Answer a = exchange(r);
        EXPECT_EQ(a.id, SMPP_REPLACE_SM_RESP);
        EXPECT_EQ(a.status, k.status);
        Queued q = take_queued();
        EXPECT_EQ(q.text, k.text_after);
        EXPECT_EQ(q.sourceport, k.sourceport_after);
        auto modified = zorvtest::neighbours().calls("dlr_modify_status");
        ASSERT_EQ(modified.size(), k.status == 0 ? 1u : 0u);
        if (!modified.empty()) {
            EXPECT_NE(modified[0].args.find(", 1"), std::string::npos) << modified[0].args;
        }
        EXPECT_EQ(take_queued().text, "") << "one entry only";
    }
}

// Another user's replace_sm leaves the queue as it was: the entry it names
// is not even taken out of its queue, which would put it back behind the
// entries queued after it.
TEST_F(SmppInTest, AnotherUsersReplaceKeepsTheQueueOrder)
{
    make();
    zorvtest::neighbours().answer("access_getpermission", 0);
    queue_entry(c_, "bob", "first", false, "77");
    queue_entry(c_, "bob", "second", false, "78");
    Op r(SMPP_REPLACE_SM);
    r.text(&smpp_op_t::messageid, "77").text(&smpp_op_t::shortmessage, "new");
    r.op.registered_delivery = 0;
    r.op.sm_default_msg_id = 0;
    Answer a = exchange(r);
    EXPECT_EQ(a.id, SMPP_REPLACE_SM_RESP);
    EXPECT_EQ(a.status, 0x0Cu);
    list_t *q = connector_getqueue_for(c_, nullptr, 0, "bob", nullptr);
    ASSERT_NE(q, nullptr);
    std::vector<std::string> order;
    list_foreach(
        q,
        [](void *item, void *arg) {
            const char *id = qe_option_get((QE *)item, QAP_OPTION_MESSAGEIDIN);
            ((std::vector<std::string> *)arg)->push_back(id ? id : "");
        },
        &order);
    EXPECT_EQ(order, (std::vector<std::string>{"77", "78"}));
    EXPECT_TRUE(zorvtest::neighbours().calls("dlr_modify_status").empty());
}

} // namespace
