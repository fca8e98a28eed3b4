// SMPP delivery receipts: receipt PDUs written by a peer on a loopback
// connection, read and dispatched by the session, and the report handed to
// the delivery-report module checked (keyword, status, texts, network
// error, addresses) with the answer on the wire; the receipt texts of every
// DLR_TEXT_FORMAT checked on the octets of the deliver_sm a client reads;
// the ids of receipts to HEXID clients; the owed answer to a receipt;
// answers given on other threads for a session that ended, kept off the
// instance's next session.
// zorv-real: smpp
// zorv-wrap: dlr_extract_and_send periodic_entry connector_logout
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "connector.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "connectorout.h"
#include "deadline.h"
#include "dlrtype.h"
#include "io.h"
#include "logtest.h"
#include "memory.h"
#include "proxy.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "smpp-op.h"
#include "smpp-out.h"
#include "smpp.h"
#include "smppwire.h"
#include "tcppair.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

std::string text(const vbuf_t &v)
{
    return std::string(v.ptr ? v.ptr : "", v.len);
}

// what the delivery-report module was handed
struct Handed {
    std::string sender, recipient, keyword, err, infotext, mcc, mnc, statustext, service_type;
    int status = 0, network_error = 0;
    time_t sdate = 0, ddate = 0;
    bool owed_hook = false, partner_hook = false, note = false;
};
std::optional<Handed> g_handed;
int g_extract_rc = 0;
// the report module stand-in puts the note on a report message it keeps
// for the partner's answer, and marks the dispatcher's answer delayed
bool g_take_note = false;
QE *g_relayed = nullptr;
std::string g_periodic;
// the report module stand-in sets the receipt aside: it keeps the hook that
// answers it once settled, and the dispatcher's answer waits
bool g_set_aside = false;
struct Later {
    dlr_later_t later = nullptr;
    void *arg = nullptr;
    void (*free)(void *) = nullptr;
};
Later g_later;
// run by a session's close after it dropped the pending writes, before the
// session is idle (the log-out of its user lies in between)
std::function<void()> g_in_close;

} // namespace

extern "C" {

int __wrap_dlr_extract_and_send(connectorchild_t *, const char *s, const char *d,
                                dlrinfo_t *info, qeid_t *)
{
    Handed h;
    h.sender = s ? s : "";
    h.recipient = d ? d : "";
    h.keyword = text(info->keyword);
    h.err = text(info->err);
    h.infotext = text(info->infotext);
    h.mcc = text(info->mcc);
    h.mnc = text(info->mnc);
    h.statustext = text(info->statustext);
    h.service_type = text(info->service_type);
    h.status = info->status;
    h.network_error = info->network_error;
    h.sdate = info->sdate;
    h.ddate = info->ddate;
    h.owed_hook = info->dlr_post_response != nullptr;
    h.partner_hook = info->post_response == smpp_post_response;
    h.note = info->proxydata != nullptr;
    g_handed = h;
    if (g_set_aside && info->later) {
        g_later = {info->later, info->later_arg, info->later_free};
        info->later_arg = nullptr;
        if (info->delayed)
            *info->delayed = 1;
    }
    if (g_take_note) {
        QE *qe = qe_create();
        qe->proxydata = info->proxydata;
        qe->post_response = info->post_response;
        info->proxydata = nullptr;
        if (info->delayed)
            *info->delayed = 1;
        g_relayed = qe;
    }
    dlrinfo_free(info);
    return g_extract_rc;
}

void __wrap_periodic_entry(connectorchild_t *, int, const vbuf_t *t)
{
    g_periodic = t ? text(*t) : "";
}

void __real_connector_logout(connectorchild_t *cc);
void __wrap_connector_logout(connectorchild_t *cc)
{
    std::function<void()> f;
    f.swap(g_in_close);
    if (f)
        f();
    __real_connector_logout(cc);
}

} // extern "C"

namespace {

using zorvtest::B;
using zorvtest::read_pdu;
using Pdu = zorvtest::WirePdu;

// nothing arrives on fd within ms milliseconds
bool quiet(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

// A receipt as a peer sends it.
struct Receipt {
    std::string text;
    int message_state = 0;
    std::string receipted;   // with its NUL when not empty
    std::string network_err; // raw TLV value
};

class SmppDlrTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        g_handed.reset();
        g_extract_rc = 0;
        g_take_note = false;
        g_relayed = nullptr;
        g_periodic.clear();
        g_set_aside = false;
        g_later = {};
        g_in_close = nullptr;
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        zone_.emplace("UTC");
    }

    void TearDown() override
    {
        if (g_relayed)
            qe_free(g_relayed);
        g_relayed = nullptr;
        if (g_later.free && g_later.arg)
            g_later.free(g_later.arg);
        g_later = {};
        release();
        log_.reset();
        zone_.reset();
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
    }

    // an INCOMING SMPP connector with one bound instance of user "alice"
    void make(int flags0, int flags1, int format = 0)
    {
        release();
        std::string name = "SDLR" + std::to_string(++made_);
        c_ = connector_create(name.c_str());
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
        d->dlr_text_format = format;
        connector_conf_publish(c_);
        if (flags0)
            connector_setflags(c_, 0, flags0);
        if (flags1)
            connector_setflags(c_, 1, flags1);
        cc_ = connector_createchild(c_);
        cc_->interfaceversion = 34;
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

    // The receipt as deliver_sm from 4930222 to 4930111, read and
    // dispatched; the answer the peer reads.
    Pdu exchange(const Receipt &r, int trn = 9)
    {
        dispatch(r, trn);
        Pdu p;
        EXPECT_TRUE(read_pdu(pair_->peer, &p, std::chrono::seconds(5), 99999)) << "no answer";
        return p;
    }

    // the receipt written by the peer, read and dispatched by the session
    void dispatch(const Receipt &r, int trn)
    {
        char buf[SMPP_DATABUF_SIZE];
        smpp_op_t op;
        smpp_op_init(&op, buf, sizeof buf);
        op.header.command_id = SMPP_DELIVER_SM;
        op.header.trn = trn;
        vbuf_append(&op.sourceaddr, "4930222");
        vbuf_append(&op.destaddr, "4930111");
        vbuf_append(&op.service_type, "CMT");
        vbuf_append2(&op.shortmessage, r.text.data(), (int)r.text.size());
        op.sourceaddrton = op.sourceaddrnpi = op.destaddrton = op.destaddrnpi = 1;
        op.esm_class = 0x04;
        op.data_coding = op.registered_delivery = op.protocol_id = op.priority_flag = 0;
        op.message_state2 = r.message_state;
        vbuf_append2(&op.receipted_message_id, r.receipted.data(), (int)r.receipted.size());
        vbuf_append2(&op.network_error_code, r.network_err.data(), (int)r.network_err.size());
        vbuf_t out;
        vbuf_init0(&out);
        smpp_op_encode(&op, &out, 0x34);
        std::string wire(out.ptr, out.len);
        vbuf_freeptr(&out);
        smpp_op_clear(&op);
        EXPECT_EQ(send(pair_->peer, wire.data(), wire.size(), 0), (ssize_t)wire.size());
        deadline_t dl;
        deadline_init(5, &dl);
        EXPECT_EQ(smpp_readop(ct_, &dl), 0);
    }

    // a receipt entry sent to the client; the deliver_sm the client reads
    Pdu send_receipt(const std::function<void(QE *)> &options)
    {
        QE *qe = qe_create();
        qe->id_private = 500;
        snprintf(qe->id_s, sizeof qe->id_s, "500");
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_DLR);
        options(qe);
        qepdu_t *q = qepdu_create();
        q->qe = qe;
        q->seqno = 1;
        vbuf_append(&q->sourceaddr, "4930111");
        vbuf_append(&q->destaddr, "4930222");
        vbuf_append(&q->msg, "ignored");
        qe_lock(qe);
        int rc = smpp_send(ct_, q);
        qe->op_after_unlock = QE_OP_NONE;
        qe_unlock(qe, ct_);
        if (rc != 0)
            qepdu_free(q);
        EXPECT_EQ(rc, 0);
        Pdu p;
        EXPECT_TRUE(read_pdu(pair_->peer, &p, std::chrono::seconds(5), 99999));
        qe_free(qe);
        return p;
    }

    // what the client decodes from the deliver_sm
    static void decode(connectorchild_t *cc, const Pdu &p, smpp_op_t *op)
    {
        op->header.command_id = p.id;
        op->header.datalen = (int)p.body.size();
        vbuf_init(&op->data);
        vbuf_append2(&op->data, p.body.data(), (int)p.body.size());
        ASSERT_EQ(smpp_parse_data(cc, op), 0);
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::unique_ptr<zorvtest::TcpPair> pair_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    int made_ = 0;
    std::optional<zorvtest::ZoneGuard> zone_;
};

using zorvtest::utc_time;

// Each receipt a peer may send, the report the delivery-report module gets
// (none: the receipt was not recognised), and in every case the answer 0.
TEST_F(SmppDlrTest, ReceiptsBecomeReports)
{
    const std::string digits10 = "0123456789";
    // id, sub, dlvrd, submit date, done date, then stat, err
    const std::string comverse = digits10 + "001" + "001" + "2601020304" + "2601020305";
    struct Case {
        const char *name;
        int flags0, flags1;
        Receipt receipt;
        bool reported;
        std::string keyword;
        int status;
        std::function<void(const Handed &)> more;
    };
    const Case cases[] = {
        {"all eight fields, DELIVRD",
         0, 0,
         {"id:12345 sub:001 dlvrd:001 submit date:2601020304 done date:2601020305 stat:DELIVRD "
          "err:000 text:Hello there"},
         true, "12345", 1,
         [](const Handed &h) {
             EXPECT_EQ(h.err, "000");
             EXPECT_EQ(h.infotext, "Hello there");
             EXPECT_EQ(h.statustext, "DELIVRD");
             EXPECT_EQ(h.sdate, utc_time(2026, 1, 2, 3, 4, 0));
             EXPECT_EQ(h.ddate, utc_time(2026, 1, 2, 3, 5, 0));
             EXPECT_EQ(h.service_type, "CMT");
             EXPECT_EQ(h.network_error, -1);
         }},
        {"no sub and dlvrd, EXPIRED", 0, 0,
         {"id:77 submit date:2601020304 done date:2601020305 stat:EXPIRED err:001"}, true, "77",
         5, {}},
        {"upper-case Submit and Text, MCC MNC IMSI", 0, 0,
         {"id:9 Submit date:20260102030405 done date:20260102030406 stat:UNDELIV err:012 "
          "MCC:262 MNC:01 IMSI:262011234567890 Text:x y"},
         true, "9", 3,
         [](const Handed &h) {
             EXPECT_EQ(h.mcc, "262");
             EXPECT_EQ(h.mnc, "01");
             EXPECT_EQ(h.infotext, "x y");
             EXPECT_EQ(h.err, "012");
             EXPECT_EQ(h.sdate, utc_time(2026, 1, 2, 3, 4, 5));
         }},
        {"ACCEPTD is relayed, not final", 0, 0,
         {"id:5 done date:2601020305 stat:ACCEPTD"}, true, "5", 10, {}},
        {"an unlisted stat word without message_state is dropped", 0, 0,
         {"id:5 done date:2601020305 stat:WHATEVR"}, false, "", 0, {}},
        {"message_state 2 overrides stat UNDELIV", 0, 0,
         {"id:5 done date:2601020305 stat:UNDELIV", 2}, true, "5", 1, {}},
        {"receipted_message_id replaces the text's id", 0, 0,
         {"id:5 done date:2601020305 stat:DELIVRD", 0, std::string("abc9") + '\0'}, true, "abc9",
         1, {}},
        {"DLR_IGNORE_RECEIPTED_MESSAGE_ID keeps the text's id", 0,
         (int)CONN_F2_DLR_IGNORE_RECEIPTED_MESSAGE_ID,
         {"id:5 done date:2601020305 stat:DELIVRD", 0, std::string("abc9") + '\0'}, true, "5", 1,
         {}},
        {"network_error_code of 3 octets", 0, 0,
         {"id:5 done date:2601020305 stat:UNDELIV", 0, "", B({3, 0x01, 0x0B})}, true, "5", 3,
         [](const Handed &h) { EXPECT_EQ(h.network_error, 0x010B); }},
        {"network_error_code of 2 octets is not read", 0, 0,
         {"id:5 done date:2601020305 stat:UNDELIV", 0, "", B({0x01, 0x0B})}, true, "5", 3,
         [](const Handed &h) { EXPECT_EQ(h.network_error, -1); }},
        {"second dialect, 46 characters, ENROUTE", 0, 0, {comverse + "ENROUTE" + "000"}, true,
         digits10, 10,
         [](const Handed &h) { EXPECT_EQ(h.ddate, utc_time(2026, 1, 2, 3, 5, 0)); }},
        // every field would scan (err of two digits): only the length refuses it
        {"second dialect, 45 characters, is not read", 0, 0, {comverse + "ENROUTE" + "00"}, false,
         "", 0, {}},
        {"the receipt's destination is the reported message's sender", 0, 0,
         {"id:5 done date:2601020305 stat:DELIVRD"}, true, "5", 1,
         [](const Handed &h) {
             EXPECT_EQ(h.sender, "4930111");
             EXPECT_EQ(h.recipient, "4930222");
             // answered now: the owed-answer hook, no partner's
             EXPECT_TRUE(h.owed_hook);
             EXPECT_FALSE(h.partner_hook);
             EXPECT_TRUE(h.note);
         }},
        {"REVDLR_IN: the receipt's source is the sender", (int)CONN_F_REVDLR_IN, 0,
         {"id:5 done date:2601020305 stat:DELIVRD"}, true, "5", 1,
         [](const Handed &h) {
             EXPECT_EQ(h.sender, "4930222");
             EXPECT_EQ(h.recipient, "4930111");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(c.flags0, c.flags1);
        g_handed.reset();
        g_periodic.clear();
        Pdu answer = exchange(c.receipt, 41);
        EXPECT_EQ(answer.id, SMPP_DELIVER_SM_RESP);
        EXPECT_EQ(answer.status, 0u);
        EXPECT_EQ(answer.seq, 41u);
        ASSERT_EQ(g_handed.has_value(), c.reported);
        if (!c.reported) {
            EXPECT_EQ(g_periodic.substr(0, 20), "unrecognized status ");
            EXPECT_NE(g_periodic.find("' in DLR on connector `" + std::string(c_->name) +
                                      "' for user `alice'"),
                      std::string::npos)
                << g_periodic;
            continue;
        }
        EXPECT_TRUE(g_periodic.empty());
        EXPECT_EQ(g_handed->keyword, c.keyword);
        EXPECT_EQ(g_handed->status, c.status);
        if (c.more)
            c.more(*g_handed);
    }
}

// The receipt text a client reads in the deliver_sm, for each layout and
// the error settings; read from the octets of short_message.
TEST_F(SmppDlrTest, ReceiptTextsForClients)
{
    const time_t submitted = utc_time(2026, 1, 2, 3, 4, 5);
    const time_t done = utc_time(2026, 1, 2, 3, 6, 7);
    struct Case {
        const char *name;
        int format, flags1;
        int status, error;
        std::string dlrtext, id;
        std::string expected;
    };
    const std::string twenty = "abcdefghijklmnopqrst";
    const std::string longid(120, '7');
    // Texts of every length pass through one buffer of the sending
    // thread: one that just fills its room, one a byte longer, one far
    // longer, and short ones after them.
    const std::string tail3 = " submit date:2601020304 done date:2601020306 stat:EXPIRED";
    const std::string fills(255 - 3 - tail3.size(), '5'), onemore = fills + "6";
    const std::string longest_short(254 - 3 - tail3.size(), '4');
    const std::string longest(300, '8');
    const Case cases[] = {
        {"format 0", 0, 0, 1, 0, "hi", "42",
         "id:42 sub:001 dlvrd:001 submit date:2601020304 done date:2601020306 stat:DELIVRD "
         "err:000 text:hi"},
        {"format 1, failed with MESSAGE_ERROR 26", 1, 0, 3, 26, "", "42",
         "id:42 submit date:2601020304 done date:2601020306 stat:UNDELIV err:026"},
        {"format 1 with DLR_ERR_HEX", 1, (int)CONN_F2_DLR_ERR_HEX, 3, 26, "", "42",
         "id:42 submit date:2601020304 done date:2601020306 stat:UNDELIV err:01a"},
        {"format 2 cuts the text to 20 octets", 2, 0, 1, 0, twenty + "XYZ", "42",
         "id:42 submit date:2601020304 done date:2601020306 stat:DELIVRD err:000 text:" + twenty},
        {"format 3", 3, 0, 5, 0, "", "42",
         "id:42 submit date:2601020304 done date:2601020306 stat:EXPIRED"},
        {"format 4 cuts the text", 4, 0, 1, 0, twenty + "XYZ", "42",
         "id:42 submit date:2601020304 done date:2601020306 stat:DELIVRD text:" + twenty},
        {"format 5", 5, 0, 1, 0, "", "42",
         "id:42 sub:001 dlvrd:001 done date:2601020306 stat:DELIVRD err:000"},
        {"format 6 cuts the text", 6, 0, 1, 0, twenty + "XYZ", "42",
         "id:42 sub:001 dlvrd:001 done date:2601020306 stat:DELIVRD err:000 text:" + twenty},
        {"format 7 with four-digit years and seconds", 7, 0, 1, 0, "", "42",
         "id:42 submit date:20260102030405 done date:20260102030607 stat:DELIVRD err:000"},
        {"format 0 cuts the text", 0, 0, 1, 0, twenty + "XYZ", "42",
         "id:42 sub:001 dlvrd:001 submit date:2601020304 done date:2601020306 stat:DELIVRD "
         "err:000 text:" + twenty},
        {"a long id keeps every field behind it", 0, 0, 1, 0, twenty + "XYZ", longid,
         "id:" + longid +
             " sub:001 dlvrd:001 submit date:2601020304 done date:2601020306 stat:DELIVRD "
             "err:000 text:" + twenty},
        {"a text of 254 octets, the longest short_message", 3, 0, 5, 0, "", longest_short,
         "id:" + longest_short + tail3},
        {"a text of 255 octets", 3, 0, 5, 0, "", fills, "id:" + fills + tail3},
        {"a text of 256 octets", 3, 0, 5, 0, "", onemore, "id:" + onemore + tail3},
        {"a text far longer than any before", 0, 0, 1, 0, twenty, longest,
         "id:" + longest +
             " sub:001 dlvrd:001 submit date:2601020304 done date:2601020306 stat:DELIVRD "
             "err:000 text:" + twenty},
        {"a short text after the longest", 3, 0, 5, 0, "", "42",
         "id:42 submit date:2601020304 done date:2601020306 stat:EXPIRED"},
        {"format 7 after the longest", 7, 0, 3, 26, "", "9",
         "id:9 submit date:20260102030405 done date:20260102030607 stat:UNDELIV err:026"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(0, c.flags1, c.format);
        Pdu p = send_receipt([&](QE *qe) {
            qe_option_replaceint(qe, QAP_OPTION_STATUS, c.status);
            if (c.error)
                qe_option_addint(qe, QAP_OPTION_MESSAGE_ERROR, c.error);
            qe_option_addtime(qe, QAP_OPTION_SUBMITTS, submitted);
            qe_option_addtime(qe, QAP_OPTION_DONETS, done);
            qe_option_addtime(qe, QAP_OPTION_STARTSECS, done + 100);
            if (!c.dlrtext.empty())
                qe_option_add(qe, QAP_OPTION_SMPP_DLR_TEXT, c.dlrtext.c_str());
            qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, c.id.c_str());
        });
        EXPECT_EQ(p.id, SMPP_DELIVER_SM);
        char buf[SMPP_DATABUF_SIZE];
        smpp_op_t op;
        smpp_op_init(&op, buf, sizeof buf);
        decode(cc_, p, &op);
        EXPECT_EQ(op.esm_class, 0x04);
        std::string got = op.shortmessage.len ? text(op.shortmessage) : text(op.message_payload);
        EXPECT_EQ(got, c.expected);
        // on the wire as octets, not only after decoding
        EXPECT_NE(p.body.find(c.expected), std::string::npos);
        smpp_op_clear(&op);
    }
}

// Receipts to a HEXID client name the id its submit_sm_resp carried, in the
// text and in receipted_message_id alike, however the id was stored: in
// hexadecimal already (SAVE_SMSCIDS*) or as our decimal number.
TEST_F(SmppDlrTest, HexIdReceiptsNameTheClientsId)
{
    struct Case {
        const char *name;
        int flags0;
        const char *stored, *origid;
        const char *expected;
    };
    const Case cases[] = {
        {"stored in hexadecimal", (int)CONN_F_HEXID, "1F", "31", "1F"},
        {"stored as our decimal number", (int)CONN_F_HEXID, "31", "31", "1F"},
        {"message 16 stored in hexadecimal is not read again", (int)CONN_F_HEXID, "10", "16",
         "10"},
        {"message 16 stored in decimal", (int)CONN_F_HEXID, "16", "16", "10"},
        {"without HEXID the id as it is", 0, "31", "31", "31"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(c.flags0, 0, 1);
        Pdu p = send_receipt([&](QE *qe) {
            qe_option_replaceint(qe, QAP_OPTION_STATUS, 1);
            qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, c.stored);
            qe_option_add(qe, QAP_OPTION_ORIGID, c.origid);
        });
        char buf[SMPP_DATABUF_SIZE];
        smpp_op_t op;
        smpp_op_init(&op, buf, sizeof buf);
        decode(cc_, p, &op);
        std::string t = text(op.shortmessage);
        EXPECT_EQ(t.substr(0, t.find(' ')), std::string("id:") + c.expected);
        std::string e = c.expected;
        EXPECT_NE(p.body.find(B({0x00, 0x1E, 0, (int)e.size() + 1}) + e + B({0})),
                  std::string::npos);
        smpp_op_clear(&op);
    }
}

// The answer owed to a receipt, written through the session's writer:
// status 12 for a message not found (11), otherwise 0.
TEST_F(SmppDlrTest, OwedAnswerToAReceipt)
{
    make(0, 0);
    const struct {
        int operation, trn, status;
        uint32_t id, answer;
    } cases[] = {
        {(int)SMPP_DELIVER_SM, 77, 1, SMPP_DELIVER_SM_RESP, 0},
        {(int)SMPP_DELIVER_SM, 78, 11, SMPP_DELIVER_SM_RESP, 12},
        {(int)SMPP_DATA_SM, 79, 3, SMPP_DATA_SM_RESP, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.trn);
        smpp_pd_t *pd = smpp_pd_create(cc_, c.operation, c.trn);
        smpp_post_dlr_response(nullptr, pd, c.status);
        zorv_free(pd);
        // queued for the session's writer, which writes it now
        connector_send_replies(ct_);
        Pdu p;
        ASSERT_TRUE(read_pdu(pair_->peer, &p, std::chrono::seconds(5), 99999));
        EXPECT_EQ(p.id, c.id);
        EXPECT_EQ(p.seq, (uint32_t)c.trn);
        EXPECT_EQ(p.status, c.answer);
    }
}

// With a relayed partner every receipt is answered exactly once: by the
// partner's side when the report module put the note on a report message
// it took, at once when it took the receipt without (the report not wanted)
// and with 12 when it could not take it. Read off the wire; a second answer
// would follow within the quiet time.
TEST_F(SmppDlrTest, PartnerReceiptIsAnsweredOnce)
{
    const struct {
        const char *name;
        int rc;
        bool taken;
        uint32_t status;
    } cases[] = {
        {"the report relayed: the partner's answer, later", 1, true, 0},
        {"the report not wanted: answered at once", 1, false, 0},
        {"not matched: 12 at once", 0, false, 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make(0, 0);
        connectorchild_t *partner = connector_createchild(c_);
        mutex_lock(cc_->proxyinfo->lock);
        pbuf_append(cc_->proxyinfo->entries, proxyentryinfo_create(partner));
        mutex_unlock(cc_->proxyinfo->lock);
        g_handed.reset();
        g_extract_rc = c.rc;
        g_take_note = c.taken;
        dispatch({"id:5 done date:2601020305 stat:DELIVRD"}, 23);
        ASSERT_TRUE(g_handed.has_value());
        EXPECT_TRUE(g_handed->partner_hook);
        EXPECT_FALSE(g_handed->owed_hook);
        if (c.taken) {
            EXPECT_TRUE(quiet(pair_->peer, 200)) << "answered before the partner";
            ASSERT_NE(g_relayed, nullptr);
            g_relayed->post_response(cc_, g_relayed, 0);
            qe_free(g_relayed);
            g_relayed = nullptr;
            connector_send_replies(ct_);
        }
        Pdu p;
        ASSERT_TRUE(read_pdu(pair_->peer, &p, std::chrono::seconds(5), 99999)) << "never answered";
        EXPECT_EQ(p.id, SMPP_DELIVER_SM_RESP);
        EXPECT_EQ(p.seq, 23u);
        EXPECT_EQ(p.status, c.status);
        connector_send_replies(ct_);
        EXPECT_TRUE(quiet(pair_->peer, 300)) << "answered twice";
        connector_clearmyproxy(cc_);
    }
}

// Answers given on other threads for a session that has ended never reach
// the instance's next session, where a peer numbering from 1 again would
// take them for answers to its own requests: the settling thread's answer
// to a receipt set aside, given while the close runs (after the close
// dropped the pending writes, before the session is idle); a reply handed
// to the instance after the close; and, once the next session is up, the
// owed answer to a receipt of the last session and a relayed partner's
// answer to its message. The next session's own receipt is answered, and
// nothing else comes.
TEST_F(SmppDlrTest, AnswersForAnEndedSessionStayOffTheNext)
{
    make(0, 0);
    // a session begins as the framework begins one
    auto begin = [&] {
        cc_new_connection(cc_, pair_->ours);
        cc_setstate(cc_, ZORVTHREADSTATE_BOUND);
        ct_update(ct_);
    };
    begin();
    g_set_aside = true;
    dispatch({"id:5 done date:2601020305 stat:DELIVRD"}, 30);
    g_set_aside = false;
    ASSERT_NE(g_later.later, nullptr);
    EXPECT_TRUE(quiet(pair_->peer, 100)) << "the receipt set aside was answered at once";
    smpp_pd_t *owed = smpp_pd_create(cc_, (int)SMPP_DELIVER_SM, 31);
    QE *relayed = qe_create();
    relayed->proxydata = smpp_pd_create(cc_, (int)SMPP_SUBMIT_SM, 32);
    relayed->post_response = smpp_post_response;

    g_in_close = [&] { g_later.later(cc_, g_later.arg, DLR_LATER_TAKEN); };
    connector_disconnect(cc_);
    EXPECT_FALSE(g_in_close) << "the close logged nobody out";
    connectorthread_t *tct = connectorthread_create(cc_, 0);
    smpp_header_t h{};
    h.command_id = SMPP_DELIVER_SM_RESP;
    h.trn = 33;
    EXPECT_EQ(smpp_push_record(tct, &h, nullptr, nullptr), 0);
    connectorthread_free(tct);

    pair_ = std::make_unique<zorvtest::TcpPair>();
    ASSERT_GE(pair_->ours, 0);
    begin();
    smpp_post_dlr_response(nullptr, owed, 1);
    zorv_free(owed);
    relayed->post_response(cc_, relayed, 0);
    qe_free(relayed);
    // answered by the session's writer, behind whatever replies are pending
    dispatch({"id:6 done date:2601020305 stat:DELIVRD"}, 40);
    connector_send_replies(ct_);
    std::vector<uint32_t> answered;
    Pdu p;
    while (read_pdu(pair_->peer, &p, std::chrono::milliseconds(300), 99999))
        answered.push_back(p.seq);
    EXPECT_EQ(answered, std::vector<uint32_t>{40});
}

} // namespace
