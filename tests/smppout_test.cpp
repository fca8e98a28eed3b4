// Messages and receipts written out over SMPP: each message part handed to
// the send function of a bound instance, the PDU read back from the other
// end of a loopback connection and decoded with the codec, its octets
// checked: the PDU chosen for each operation and interface version, the
// placing of text and header, the receipt fields, registered_delivery,
// the optional parameters, the time fields, and the parts refused with
// nothing written.
// zorv-real: smpp
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "connector.h"
#include "connectorout.h"
#include "connectorutil.h"
#include "dlrtype.h"
#include "io.h"
#include "logtest.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "smpp-op.h"
#include "smpp-out.h"
#include "smpp.h"
#include "smppwire.h"
#include "tcppair.h"
#include "testutil.h"
#include "udh.h"
#include "vbuf.h"

using namespace std::chrono_literals;

namespace {

using zorvtest::B;
using zorvtest::read_pdu;
using Pdu = zorvtest::WirePdu;

// a PDU decoded by the codec, as a peer of the given version reads it
struct Decoded {
    // op is initialised over this storage, so the two sit in one object and end together; the
    // codec needs room for SMPP_DATABUF_SIZE octets here.
    char buf[SMPP_DATABUF_SIZE];
    smpp_op_t op;
    Decoded() { smpp_op_init(&op, buf, sizeof buf); }
    ~Decoded() { smpp_op_clear(&op); }
    // A memberwise copy would have its destructor run smpp_op_clear on pointers that the first
    // object clears as well, so copying is ruled out.
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
};

// An unset buffer (null ptr, len 0) reads as the empty string. The length is passed explicitly, so
// NUL octets inside a text or header survive the comparison.
std::string text(const vbuf_t &v)
{
    return std::string(v.ptr ? v.ptr : "", v.len);
}

// the option the peer read under key (TLVs without a member of their own)
std::string tlv(const smpp_op_t &op, int key)
{
    int len = 0;
    const char *v = qap_oh_get2(&op.oh, key, &len);
    return v ? std::string(v, (size_t)len) : "<none>";
}

// The search covers the whole body, whatever the position. A TLV is therefore looked up with its
// two tag octets, its two length octets and usually its value, which makes a chance match in an
// address or text unlikely.
bool has(const std::string &body, const std::string &octets)
{
    return body.find(octets) != std::string::npos;
}

// One case: the connector's kind and settings, the part, what must come out.
struct Conn {
    // Defaults describe an outgoing version 3.4 connector without flags, so a case names just what
    // differs.
    int type = CONNECTOR_TYPE_OUTGOING;
    int version = 34;
    // One word per flag set, indexed as connector_setflags expects: CONN_F_ values go in the
    // first, CONN_F2_ in the second, CONN_F3_ in the third. A flag put in the wrong word would
    // switch on some other setting.
    int flags[3] = {0, 0, 0};
    // Applied to the draft configuration before it is published; may be left empty.
    std::function<void(connconf_t *)> conf;
};

// The cases fill this with designated initialisers, which C++ accepts only in declaration order,
// so moving a member means reordering the cases that name it.
struct Part {
    std::string source = "4930111", dest = "4930222", msg = "hello";
    int msgtype = QAP_MSGTYPE_NORMAL;
    dlrvalue_t dlr = 0;
    // Used both as the entry's numeric id and, in decimal, as its string id. Cases that check a
    // reference derived from the id set it themselves.
    int64_t id = 77;
    // Runs on the entry before the part is built, once the message type has been added.
    std::function<void(QE *)> options;
    // Runs on the finished part, after addresses and text are in place; the cases use it to attach
    // a header.
    std::function<void(qepdu_t *)> more;
};

// Fixture for sending one part at a time over a loopback connection. make() builds a connector
// with one bound instance on our end of a socket pair, send() passes a part to smpp_send and reads
// what arrives at the peer end, and decode() runs those octets through the codec. make() has to
// come first, because send() and decode() use the instance it leaves in ct_ and cc_. Entries stay
// with the fixture until release().
class SmppOutTest : public ::testing::Test {
protected:
    // Done once for the suite and before the first test, because the option calls in the cases
    // depend on the registered lists and options.
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        // The log service is up before the connector code starts, and TearDown takes it down last.
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
    }

    void TearDown() override
    {
        // Connectors and entries are let go while the log service still exists, so their clean-up
        // can still log.
        release();
        log_.reset();
    }

    // Called from TearDown and at the start of every make(), so it has to cope with a fixture that
    // holds nothing yet and with being run twice. What was built last goes first: the thread, the
    // socket buffer, the socket pair, the connector, then the entries.
    void release()
    {
        // The thread was created on cc_, so it goes before the instance and its connection.
        if (ct_)
            connectorthread_free(ct_);
        ct_ = nullptr;
        if (cc_) {
            // Undoes the fd_fb_create of make(). It reads the descriptor from cc_ and needs the
            // socket, so it runs before cc_ is cleared and before pair_ is reset.
            BUFF *fb = fd_fb_get_for_close(cc_->FD);
            fd_fb_release(cc_->FD, fb);
            fd_fb_release(cc_->FD, fb);
        }
        cc_ = nullptr;
        pair_.reset();
        connector_pins_drop();
        zorvtest::release_connectors();
        // send() keeps qe_unlock from disposing of an entry, so each one is still here to be freed
        // exactly once. Clearing the list keeps the next release() from freeing them again.
        for (QE *qe : entries_)
            qe_free(qe);
        entries_.clear();
    }

    // a bound instance of a fresh connector
    void make(const Conn &s)
    {
        // Loops call make() once per case; dropping the previous connector here keeps flags and
        // settings of one case out of the next.
        release();
        // The counter gives each connector of a test its own name: SOUT1, SOUT2 and so on. It
        // starts again with the next test, as GoogleTest builds a new fixture object for each.
        std::string name = "SOUT" + std::to_string(++made_);
        c_ = connector_create(name.c_str());
        c_->type = s.type;
        c_->protocol = PROTOCOL_SMPP;
        connector_add(c_);
        smpp_func_setup(c_);
        // Settings are collected in a draft that takes effect with connector_conf_publish, so
        // everything that belongs to the configuration, s.conf included, must be written between
        // the two calls.
        connconf_t *d = connector_conf_begin(c_);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 1;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->opsentexpires = 30;
        d->interfaceversion = s.version;
        d->mode = BINDTYPE_TRX;
        // Comes after the common values, so a case can override them as well as add its own.
        if (s.conf)
            s.conf(d);
        connector_conf_publish(c_);
        // Flags are set on the connector itself and not in the draft. Words that are 0 are
        // skipped.
        for (int i = 0; i < 3; i++)
            if (s.flags[i])
                connector_setflags(c_, i, s.flags[i]);
        cc_ = connector_createchild(c_);
        // The instance holds an interface version of its own, and it is this instance that the
        // codec is given in decode(). It has to agree with the configured one for the PDU to be
        // written and read by the same rules.
        cc_->interfaceversion = s.version;
        pair_ = std::make_unique<zorvtest::TcpPair>();
        ASSERT_GE(pair_->ours, 0);
        // Our end of the pair becomes the instance's connection; the peer end stays with pair_,
        // where send() reads it.
        fd_fb_create(cc_->FD, pair_->ours);
        // The bound state is set by hand and no bind PDU is exchanged, so the first PDU on the
        // connection is the one under test.
        cc_setstate(cc_, ZORVTHREADSTATE_BOUND);
        cc_setbindtype(cc_, BINDTYPE_TRX);
        ct_ = connectorthread_create(cc_, 0x2);
        ct_update(ct_);
    }

    // the part of a new entry (the entry stays the test's)
    qepdu_t *part(const Part &p)
    {
        // The entry carries the id and options, the part carries addresses, text and receipt
        // request; q->qe ties them together. The entry goes into entries_ and is freed by
        // release(), while the part is handed to the caller.
        QE *qe = qe_create();
        qe->id_private = p.id;
        snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)p.id);
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, p.msgtype);
        if (p.options)
            p.options(qe);
        entries_.push_back(qe);
        qepdu_t *q = qepdu_create();
        q->qe = qe;
        q->seqno = 1;
        q->dlr = p.dlr;
        vbuf_append(&q->sourceaddr, p.source.c_str());
        vbuf_append(&q->destaddr, p.dest.c_str());
        // Appended with its length, so a text may hold any octets and may be empty.
        vbuf_append2(&q->msg, p.msg.data(), (int)p.msg.size());
        if (p.more)
            p.more(q);
        return q;
    }

    // the part through the send function: its result, and the PDU written
    // (none: id 0)
    int send(const Part &p, Pdu *out)
    {
        qepdu_t *q = part(p);
        // Kept aside because a successful smpp_send takes the part over, and q must not be touched
        // after that.
        QE *qe = q->qe;
        // smpp_send is called with the entry locked. The same lock covers reading and resetting
        // op_after_unlock, which qe_unlock would act on.
        qe_lock(qe);
        int rc = smpp_send(ct_, q);
        // the entry stays the test's: what the framework would do after
        // the unlock is recorded instead
        last_after_unlock_ = qe->op_after_unlock;
        // With the operation left in place, qe_unlock would carry it out. For the login case that
        // is QE_OP_FREE, and release() would then free the entry a second time.
        qe->op_after_unlock = QE_OP_NONE;
        qe_unlock(qe, ct_);
        if (rc != 0)
            qepdu_free(q); // a refused part stays the caller's
        *out = Pdu{};
        // The PDU is expected when the result is 0, so the wait is generous; for a refusal a short
        // wait is enough to see that nothing comes. The login case returns 0 without writing, so
        // it uses the long limit. With no PDU, out keeps id 0 from the reset above.
        read_pdu(pair_->peer, out, rc == 0 ? 5000ms : 200ms);
        return rc;
    }

    // the body through the codec, as this instance's peer reads it
    void decode(const Pdu &p, Decoded *d)
    {
        // The codec picks the body layout from the command id, so the id and length are copied
        // from the PDU read before its body is parsed. The result goes through d because ASSERT
        // macros need a function returning void.
        d->op.header.command_id = p.id;
        d->op.header.datalen = (int)p.body.size();
        vbuf_init(&d->op.data);
        vbuf_append2(&d->op.data, p.body.data(), (int)p.body.size());
        ASSERT_EQ(smpp_parse_data(cc_, &d->op), 0);
    }

    // Declared before log_ and so destroyed after it: the log service works in this directory.
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::unique_ptr<zorvtest::TcpPair> pair_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    // Owns the entries made by part() until release() frees them.
    std::vector<QE *> entries_;
    int made_ = 0;
    // The operation smpp_send asked for on the last entry, saved by send() before it is reset;
    // RefusedPartsWriteNothing checks it.
    int last_after_unlock_ = QE_OP_NONE;
};

// A header holding the concatenation element. Encoded with a reference up to 255 it takes 6
// octets, for instance 05 00 03 09 02 01 for (9, 2, 1), which is why a 249-octet text makes 255 in
// all. The CDMA cases pass (-1, 1, 1) for a header without concatenation and then add ports.
udh_t *concat_udh(int ref, int max, int seq)
{
    udh_t *u = udh_create(0);
    u->concatref = ref;
    u->concatmax = max;
    u->concatseq = seq;
    return u;
}

// Each case: connector, part, the command written and what the peer reads
// in it; all checked on the PDU written to the loopback connection.
TEST_F(SmppOutTest, PartsBecomeTheirPdus)
{
    using Check = std::function<void(const Pdu &, const smpp_op_t &)>;
    // check gets the raw PDU and the decoded one. The raw octets show the order, tags and lengths
    // on the wire, which decoding alone would hide if writer and reader shared a mistake.
    struct Case {
        const char *name;
        Conn setup;
        Part part;
        uint32_t command;
        Check check;
    };
    const std::string text255(255, 'x');
    std::string big(300, 'y');
    const Case cases[] = {
        {"deliver_sm to a client carries no schedule, validity or replace",
         {CONNECTOR_TYPE_INCOMING, 34, {0, 0, 0}, {}},
         {.options =
              [](QE *qe) {
                  // All three options are set on purpose: the case shows that deliver_sm leaves
                  // their fields empty or 0 although the entry has values for them.
                  qe_option_addint(qe, QAP_OPTION_VP, 3600);
                  qe_option_addtime(qe, QAP_OPTION_DELTIME, time(nullptr) + 600);
                  qe_option_addint(qe, QAP_OPTION_REPLACEIFPRESENT, 1);
              }},
         SMPP_DELIVER_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             // service_type, 1+1+"4930111\0", 1+1+"4930222\0", esm, pid, prio
             const std::string head =
                 B({0, 0, 0}) + "4930111" + B({0, 0, 0}) + "4930222" + B({0, 0, 0, 0});
             // An ASSERT, because the offsets below count from the end of head, which is 3+7+3+7+4
             // = 24 octets long.
             ASSERT_EQ(p.body.compare(0, head.size(), head), 0);
             // schedule and validity single NULs, registered_delivery 0,
             // replace_if_present 0, data_coding, default id, sm_length 5
             EXPECT_EQ(p.body.substr(head.size(), 5), B({0, 0, 0, 0, op.data_coding}));
             // head.size() + 5 is sm_default_msg_id, which is passed over; sm_length and the text
             // start one octet later, at 30.
             EXPECT_EQ(p.body.substr(head.size() + 6, 6), B({5}) + "hello");
             EXPECT_EQ(text(op.schedule_delivery_time), "");
             EXPECT_EQ(text(op.validity_period), "");
             EXPECT_EQ(op.replace_if_present, 0);
         }},
        {"SMSCOP 2 on version 3.3 sends submit_sm",
         {CONNECTOR_TYPE_OUTGOING, 33, {0, 0, 0}, {}},
         {.options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_SMSCOP, 2); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             // Version 3.3 has no data_sm, so the requested operation 2 falls back to submit_sm
             // with the text in short_message.
             EXPECT_EQ(text(op.shortmessage), "hello");
             // 3.3 carries no TLV: the body ends with the text
             EXPECT_EQ(p.body.substr(p.body.size() - 6), B({5}) + "hello");
         }},
        {"SMSCOP 2 on version 3.4 sends data_sm with the text in message_payload",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_SMSCOP, 2); }},
         SMPP_DATA_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             // Tag 0x0424, then the length as two octets, high one first, then the text. data_sm
             // has no short_message field, so this TLV is the text's one place.
             EXPECT_TRUE(has(p.body, B({0x04, 0x24, 0, 5}) + "hello"));
             EXPECT_EQ(text(op.message_payload), "hello");
             EXPECT_EQ(op.esm_class, 0);
         }},
        {"MESSAGEMODE 2 on 3.4 sends data_sm whatever SMSCOP says",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.options =
              [](QE *qe) {
                  // SMSCOP 1 is given as well, to show that the message mode wins over it.
                  qe_option_addint(qe, QAP_OPTION_SMSCOP, 1);
                  qe_option_addint(qe, QAP_OPTION_MESSAGEMODE, 2);
              }},
         SMPP_DATA_SM,
         [](const Pdu &, const smpp_op_t &op) {
             // The messaging mode sits in the two low bits of esm_class, so mode 2 without other
             // bits is the value 2.
             EXPECT_EQ(op.esm_class, 2);
             EXPECT_EQ(text(op.message_payload), "hello");
         }},
        {"255 octets of header and text: empty short_message, all in message_payload",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.msg = std::string(249, 'x'),
          .more = [](qepdu_t *q) { q->udh = concat_udh(9, 2, 1); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             // The 6 octets of header and 249 of text make 255, one more than the 254 that
             // short_message takes. Nothing is split between the two places: short_message stays
             // empty and the whole goes into the TLV.
             EXPECT_EQ(op.sm_length, 0);
             EXPECT_EQ(text(op.shortmessage), "");
             ASSERT_EQ(op.message_payload.len, 255u);
             // The header comes first: 05 octets follow, element 00 of length 03, then reference
             // 9, 2 parts, part 1.
             EXPECT_EQ(text(op.message_payload).substr(0, 6), B({5, 0, 3, 9, 2, 1}));
             EXPECT_TRUE(has(p.body, B({0x04, 0x24, 0, (char)255, 5, 0, 3, 9, 2, 1})));
             // The header indicator bit 0x40 is needed here too, otherwise the peer would take the
             // six header octets for text.
             EXPECT_EQ(op.esm_class & 0x40, 0x40);
         }},
        {"UDHVIAOPTIONAL: no UDHI, no header in the text, the sar TLVs",
         {CONNECTOR_TYPE_OUTGOING, 34, {CONN_F_UDHVIAOPTIONAL, 0, 0}, {}},
         {.more = [](qepdu_t *q) { q->udh = concat_udh(0x1234, 3, 2); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             // With the header carried by TLVs the indicator must be off, or the peer would read
             // the start of "hello" as a header.
             EXPECT_EQ(op.esm_class & 0x40, 0);
             EXPECT_EQ(text(op.shortmessage), "hello");
             // The sar reference takes two octets, high one first, so 0x1234 goes out as 12 34.
             // The total (3) and the part number (2) take one octet each.
             EXPECT_TRUE(has(p.body, B({0x02, 0x0C, 0, 2, 0x12, 0x34})));
             EXPECT_TRUE(has(p.body, B({0x02, 0x0E, 0, 1, 3})));
             EXPECT_TRUE(has(p.body, B({0x02, 0x0F, 0, 1, 2})));
             EXPECT_EQ(op.sar_msg_ref_num, 0x1234);
         }},
        {"a receipt to a client: deliver_sm 0x04, swapped, state and receipted id",
         {CONNECTOR_TYPE_INCOMING, 34, {0, 0, 0}, {}},
         {.msgtype = QAP_MSGTYPE_DLR,
          .dlr = DLR_VALUE_FINAL,
          .options =
              [](QE *qe) {
                  // The entry's status and the SMPP message state are different scales: status 1
                  // comes out as state 2, and in the failed receipt of the next test status 3
                  // comes out as 5.
                  qe_option_addint(qe, QAP_OPTION_STATUS, 1);
                  qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, "42");
              }},
         SMPP_DELIVER_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             // The message type bits of esm_class: 0x04 marks the deliver_sm as a delivery
             // receipt.
             EXPECT_EQ(op.esm_class, 0x04);
             // A receipt travels back to the sender, so the original destination 4930222 is now
             // the source.
             EXPECT_EQ(text(op.sourceaddr), "4930222");
             EXPECT_EQ(text(op.destaddr), "4930111");
             // The part asks for receipts (DLR_VALUE_FINAL), but a receipt must not request one
             // for itself.
             EXPECT_EQ(op.registered_delivery, 0);
             EXPECT_TRUE(has(p.body, B({0x04, 0x27, 0, 1, 2}))); // DELIVERED
             // receipted_message_id is a C string on the wire, so its length 3 counts the closing
             // NUL after "42".
             EXPECT_TRUE(has(p.body, B({0x00, 0x1E, 0, 3}) + "42" + B({0})));
         }},
        {"a receipt with REVDLR keeps the addresses",
         {CONNECTOR_TYPE_INCOMING, 34, {CONN_F_REVDLR, 0, 0}, {}},
         {.msgtype = QAP_MSGTYPE_DLR},
         SMPP_DELIVER_SM,
         [](const Pdu &, const smpp_op_t &op) {
             // Same kind of part as in the case before; the flag alone turns the swap off.
             EXPECT_EQ(text(op.sourceaddr), "4930111");
             EXPECT_EQ(text(op.destaddr), "4930222");
         }},
        {"receipt request 0x8|0x2 gives registered_delivery 0x12",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.dlr = DLR_VALUE_NOT_DELIVERED | DLR_VALUE_INTERMEDIATE},
         SMPP_SUBMIT_SM,
         [](const Pdu &, const smpp_op_t &op) { EXPECT_EQ(op.registered_delivery, 0x12); }},
        {"receipt request 0x10 gives 0x03 on 5.0",
         {CONNECTOR_TYPE_OUTGOING, 50, {0, 0, 0}, {}},
         {.dlr = DLR_VALUE_ONLY_DELIVERED},
         SMPP_SUBMIT_SM,
         [](const Pdu &, const smpp_op_t &op) { EXPECT_EQ(op.registered_delivery, 0x03); }},
        {"receipt request 0x10 gives 0 on 3.4",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.dlr = DLR_VALUE_ONLY_DELIVERED},
         SMPP_SUBMIT_SM,
         [](const Pdu &, const smpp_op_t &op) { EXPECT_EQ(op.registered_delivery, 0); }},
        {"user_message_reference of message 0x18000 is 0x8000",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.id = 0x18000},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             // The field has 16 bits, so the low half of the id is sent: 0x18000 & 0xFFFF =
             // 0x8000, written as 80 00.
             EXPECT_TRUE(has(p.body, B({0x02, 0x04, 0, 2, 0x80, 0})));
             EXPECT_EQ(op.user_message_reference, 0x8000);
         }},
        {"BILLINGID on 5.0 prefixed by 0x80",
         {CONNECTOR_TYPE_OUTGOING, 50, {0, 0, 0}, {}},
         {.options = [](QE *qe) { qe_option_add(qe, QAP_OPTION_BILLINGID, "B7"); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &) {
             // Length 3 is the prefix octet plus the two characters of "B7".
             EXPECT_TRUE(has(p.body, B({0x06, 0x0B, 0, 3, 0x80}) + "B7"));
         }},
        {"BILLINGID on 5.0 with BILLING_PREFIX 65",
         {CONNECTOR_TYPE_OUTGOING, 50, {0, 0, 0}, [](connconf_t *d) { d->billing_prefix = 65; }},
         {.options = [](QE *qe) { qe_option_add(qe, QAP_OPTION_BILLINGID, "B7"); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &) {
             // The configured prefix replaces 0x80; 65 is the letter A, hence "AB7".
             EXPECT_TRUE(has(p.body, B({0x06, 0x0B, 0, 3}) + "AB7"));
         }},
        {"BILLINGID is not sent on 3.4",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.options = [](QE *qe) { qe_option_add(qe, QAP_OPTION_BILLINGID, "B7"); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             EXPECT_FALSE(has(p.body, B({0x06, 0x0B})));
             EXPECT_EQ(text(op.billing_id), "");
         }},
        {"SMPPOPTION 0x1401:ABCD is a TLV, 0x0100:AB is not",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT, 0}, {}},
         {.options =
              [](QE *qe) {
                  // The option is written as key, colon, value in hexadecimal. SMPP sets 0x1400 to
                  // 0x3FFF aside for vendor-specific TLVs; 0x1401 lies inside that range and
                  // 0x0100 does not.
                  qe_option_add(qe, QAP_OPTION_SMPPOPTION, "0x1401:ABCD");
                  qe_option_add(qe, QAP_OPTION_SMPPOPTION, "0x0100:AB");
              }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             EXPECT_TRUE(has(p.body, B({0x14, 0x01, 0, 2, 0xAB, 0xCD})));
             EXPECT_FALSE(has(p.body, B({0x01, 0x00, 0, 1, 0xAB})));
             // Read back through the codec too: a key without a member in the decoded PDU lands in
             // its option list.
             EXPECT_EQ(tlv(op, 0x1401), B({0xAB, 0xCD}));
         }},
        {"cancel_sm with HEXID for message id 255 carries 000000FF",
         {CONNECTOR_TYPE_OUTGOING, 34, {CONN_F_HEXID, 0, 0}, {}},
         {.msgtype = QAP_MSGTYPE_DELETE,
          .options = [](QE *qe) { qe_option_add(qe, QAP_OPTION_MESSAGEID, "255"); }},
         SMPP_CANCEL_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             // cancel_sm starts with service_type, here a lone NUL, then the id. 255 is turned
             // from decimal to hexadecimal and padded to eight digits: 1 + 8 + 1 = 10 octets.
             EXPECT_EQ(p.body.substr(0, 10), B({0}) + "000000FF" + B({0}));
             EXPECT_EQ(text(op.sourceaddr), "4930111");
             EXPECT_EQ(text(op.destaddr), ""); // named by id and source only
         }},
        {"RELATIVE_VP: 90061 seconds is 000001010101000R",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, CONN_F2_RELATIVE_VP, 0}, {}},
         {.options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_VP, 90061); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             // 90061 = 86400 + 3600 + 60 + 1, that is one day, one hour, one minute and one
             // second: 00 years, 00 months, 01 01 01 01, then 0 tenths, 00 and R for relative.
             EXPECT_EQ(text(op.validity_period), "000001010101000R");
             // The NUL in front is the empty schedule_delivery_time, the one behind ends the
             // validity.
             EXPECT_TRUE(has(p.body, B({0}) + "000001010101000R" + B({0})));
         }},
        {"MSGCLASS 0 gives dest_addr_subunit 1",
         {CONNECTOR_TYPE_OUTGOING, 34, {CONN_F_USESUBUNIT, 0, 0}, {}},
         {.options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_MSGCLASS, 0); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             // The subunit is the class plus one: class 0 gives 1 here, and class 2 gives 3 in the
             // data_sm case of the next test. Class 1 is the exception and sends no TLV, as the
             // case below shows.
             EXPECT_TRUE(has(p.body, B({0x00, 0x05, 0, 1, 1})));
             EXPECT_EQ(op.dest_addr_subunit, 1);
         }},
        {"MSGCLASS 1 gives no dest_addr_subunit",
         {CONNECTOR_TYPE_OUTGOING, 34, {CONN_F_USESUBUNIT, 0, 0}, {}},
         {.options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_MSGCLASS, 1); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &) { EXPECT_FALSE(has(p.body, B({0x00, 0x05, 0, 1}))); }},
    };
    for (const Case &k : cases) {
        // Adds the case's name to a failure message, since every case fails on the same source
        // lines.
        SCOPED_TRACE(k.name);
        make(k.setup);
        Pdu p;
        ASSERT_EQ(send(k.part, &p), 0);
        // Compared before decoding, because the body is parsed by the layout of this command; a
        // wrong command would give confusing field errors instead.
        ASSERT_EQ(p.id, k.command);
        // Built afresh for each case, so no field is left over from the PDU before.
        Decoded d;
        decode(p, &d);
        k.check(p, d.op);
    }
}

// The connector's settings and the entry's options as the PDU carries
// them, checked on the octets written.
TEST_F(SmppOutTest, SettingsShapeThePdu)
{
    using Check = std::function<void(const Pdu &, const smpp_op_t &)>;
    struct Case {
        const char *name;
        Conn setup;
        Part part;
        uint32_t command;
        Check check;
    };
    // Belongs to the second flag word, so the cases below place it in the middle of flags.
    constexpr int CUSTOM = CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT;
    // 2025-12-31 23:59:59 UTC, written in UTC (the zone is pinned below)
    constexpr time_t kEndOfYear = 1767225599;
    const Case cases[] = {
        {"DEFAULT_SMSCOP 2 sends data_sm",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, [](connconf_t *d) { d->smscop = 2; }},
         {},
         SMPP_DATA_SM,
         [](const Pdu &, const smpp_op_t &op) { EXPECT_EQ(text(op.message_payload), "hello"); }},
        {"SMSCOP 8 sends query_sm for MESSAGEIDIN and the source",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.options =
              [](QE *qe) {
                  // Operation 8 asks for the state of an earlier message, so the text "hello" does
                  // not appear in the PDU.
                  qe_option_addint(qe, QAP_OPTION_SMSCOP, 8);
                  qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, "abc");
              }},
         SMPP_QUERY_SM,
         [](const Pdu &p, const smpp_op_t &) {
             // query_sm is id, type, numbering plan, source: "abc" and its NUL fill octets 0 to 3,
             // the two address octets are 4 and 5, and the source starts at 6.
             EXPECT_EQ(p.body.substr(0, 4), "abc" + B({0}));
             // Taken to the end of the body, so this also shows that nothing follows the source.
             EXPECT_EQ(p.body.substr(6), "4930111" + B({0}));
         }},
        {"cancel_sm with HEXID keeps an id that is not a decimal number",
         {CONNECTOR_TYPE_OUTGOING, 34, {CONN_F_HEXID, 0, 0}, {}},
         {.msgtype = QAP_MSGTYPE_DELETE,
          .options = [](QE *qe) { qe_option_add(qe, QAP_OPTION_MESSAGEID, "AB-12"); }},
         SMPP_CANCEL_SM,
         [](const Pdu &p, const smpp_op_t &) {
             // HEXID converts decimal ids; "AB-12" is not one and goes out unchanged rather than
             // being refused.
             EXPECT_EQ(p.body.substr(0, 7), B({0}) + "AB-12" + B({0}));
         }},
        {"cancel_sm without an id names source and destination",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.msgtype = QAP_MSGTYPE_DELETE},
         SMPP_CANCEL_SM,
         [](const Pdu &, const smpp_op_t &op) {
             // With the id empty, the destination is needed to find the message; in the HEXID case
             // of the test above, where an id is given, it is left empty.
             EXPECT_EQ(text(op.messageid), "");
             EXPECT_EQ(text(op.destaddr), "4930222");
         }},
        {"replace_sm: id, source, registered_delivery 1, the text",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.msg = "new",
          .msgtype = QAP_MSGTYPE_MODIFY,
          .dlr = DLR_VALUE_NOT_DELIVERED,
          .options = [](QE *qe) { qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, "m1"); }},
         SMPP_REPLACE_SM,
         [](const Pdu &p, const smpp_op_t &) {
             // "m1" and its NUL are octets 0 to 2, followed by the two address type octets, so the
             // source starts at 5.
             EXPECT_EQ(p.body.substr(0, 3), "m1" + B({0}));
             // The octets after the source are its NUL, the empty schedule, the empty validity,
             // registered_delivery 1, default message id 0 and length 3. The comparison runs to
             // the end of the body, so no TLV may follow.
             EXPECT_EQ(p.body.substr(5), "4930111" + B({0, 0, 0, 1, 0, 3}) + "new");
         }},
        {"CDMA: the ports header in the text, the reference from the id, no UDHI",
         {CONNECTOR_TYPE_OUTGOING, 34, {CONN_F_CDMA | CONN_F_UDHVIAOPTIONAL, 0, 0}, {}},
         {.id = 0x2ABCD,
          .more =
              [](qepdu_t *q) {
                  // Reference -1 and one part: a header with ports but no concatenation.
                  q->udh = concat_udh(-1, 1, 1);
                  q->udh->sourceport = 0x1234;
                  q->udh->destport = 0x5678;
              }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             // Each port takes two octets, high one first, placed straight before the text without
             // a header length in front. That is not a user data header, so the indicator bit
             // stays off.
             EXPECT_EQ(text(op.shortmessage), B({0x12, 0x34, 0x56, 0x78}) + "hello");
             EXPECT_EQ(op.esm_class & 0x40, 0);
             // The header has no reference of its own, so the low 16 bits of the id stand in:
             // 0x2ABCD gives AB CD.
             EXPECT_TRUE(has(p.body, B({0x02, 0x0C, 0, 2, 0xAB, 0xCD})));
             // The destination port goes out as a TLV in addition to its place in the text.
             EXPECT_TRUE(has(p.body, B({0x02, 0x0B, 0, 2, 0x56, 0x78})));
         }},
        {"CDMA_NO_PORTS: no header in the text",
         {CONNECTOR_TYPE_OUTGOING, 34,
          {CONN_F_CDMA | CONN_F_UDHVIAOPTIONAL, CONN_F2_CDMA_NO_PORTS, 0}, {}},
         {.more =
              [](qepdu_t *q) {
                  // The same header as in the case above, so the missing port octets are down to
                  // CDMA_NO_PORTS.
                  q->udh = concat_udh(-1, 1, 1);
                  q->udh->sourceport = 0x1234;
                  q->udh->destport = 0x5678;
              }},
         SMPP_SUBMIT_SM,
         [](const Pdu &, const smpp_op_t &op) { EXPECT_EQ(text(op.shortmessage), "hello"); }},
        {"NOUSERMESSAGEREFERENCE: no user_message_reference",
         {CONNECTOR_TYPE_OUTGOING, 34, {CONN_F_NOUSERMESSAGEREFERENCE, 0, 0}, {}},
         {},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             EXPECT_FALSE(has(p.body, B({0x02, 0x04, 0, 2})));
             // The decoder's value for a reference that was not sent; 0 would be a possible
             // reference.
             EXPECT_EQ(op.user_message_reference, -1);
         }},
        {"USEDELTIME: no schedule_delivery_time",
         {CONNECTOR_TYPE_OUTGOING, 34, {CONN_F_USEDELTIME, 0, 0}, {}},
         {.options = [](QE *qe) { qe_option_addtime(qe, QAP_OPTION_DELTIME, kEndOfYear); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &, const smpp_op_t &op) {
             EXPECT_EQ(text(op.schedule_delivery_time), "");
         }},
        {"RELATIVE_DELTIME: counted from STARTSECS",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, CONN_F3_RELATIVE_DELTIME}, {}},
         {.options =
              [](QE *qe) {
                  // 3661 seconds lie between the two, one hour, one minute and one second.
                  // Counting from STARTSECS and not from the clock makes the result the same on
                  // every run. kEndOfYear is constexpr, so these lambdas can use it without
                  // capturing it.
                  qe_option_addtime(qe, QAP_OPTION_STARTSECS, kEndOfYear - 3661);
                  qe_option_addtime(qe, QAP_OPTION_DELTIME, kEndOfYear);
              }},
         SMPP_SUBMIT_SM,
         [](const Pdu &, const smpp_op_t &op) {
             EXPECT_EQ(text(op.schedule_delivery_time), "000000010101000R");
         }},
        {"an absolute schedule with the local offset",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.options = [](QE *qe) { qe_option_addtime(qe, QAP_OPTION_DELTIME, kEndOfYear); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &, const smpp_op_t &op) {
             // Twelve digits of date and time, 0 tenths, then the offset from UTC in quarter hours
             // and its sign. It is 00 here because the test pins the zone to UTC.
             EXPECT_EQ(text(op.schedule_delivery_time), "251231235959000+");
         }},
        {"an absolute schedule and validity with SMPPTZ",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0},
          [](connconf_t *d) { d->tz = xstrdup("32+"); }},
         {.options =
              [](QE *qe) {
                  qe_option_addtime(qe, QAP_OPTION_DELTIME, kEndOfYear);
                  qe_option_addint(qe, QAP_OPTION_VP, 60);
              }},
         SMPP_SUBMIT_SM,
         [](const Pdu &, const smpp_op_t &op) {
             // SMPPTZ supplies the last three characters: 32 quarter hours, that is eight hours.
             // The date and time digits are the same as in the case above.
             EXPECT_EQ(text(op.schedule_delivery_time), "251231235959032+");
             // The validity is counted from the current time, so its digits change from run to
             // run. Only the length (12 + 1 + 2 + 1) and the end, tenths and offset, can be
             // compared.
             std::string vp = text(op.validity_period);
             ASSERT_EQ(vp.size(), 16u);
             EXPECT_EQ(vp.substr(12), "032+");
         }},
        {"SOURCEADDR_GSM: an alphanumeric source GSM-packed in hexadecimal",
         {CONNECTOR_TYPE_OUTGOING, 34, {CONN_F_SOURCEADDR_GSM, 0, 0}, {}},
         {.source = "ABC",
          .options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_SOURCEADDRTON, 5); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             // A, B and C are 41, 42 and 43 in hexadecimal. Packed as 7-bit characters they fill
             // 21 bits, giving the octets 41 E1 10. In front stands 06, the number of half-octets
             // used.
             EXPECT_EQ(text(op.sourceaddr), "0641E110");
             // Octet 0 is the empty service_type. Type 5 (alphanumeric) is kept although the
             // address now consists of hexadecimal digits; the numbering plan is taken from the
             // decoded PDU, so its value is not fixed here.
             EXPECT_EQ(p.body.substr(1, 3), B({5, op.sourceaddrnpi}) + "0");
         }},
        {"RELATIVE_VP: a validity already over is written as none left",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, CONN_F2_RELATIVE_VP, 0}, {}},
         {.options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_VP, -5); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &, const smpp_op_t &op) {
             // The remaining time is cut off at zero; a negative number of seconds has no form in
             // this field.
             EXPECT_EQ(text(op.validity_period), "000000000000000R");
         }},
        {"FORCE_REPLACEIFPRESENT over the entry's",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, [](connconf_t *d) { d->replace_if_present = 1; }},
         {.options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_REPLACEIFPRESENT, 0); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &, const smpp_op_t &op) { EXPECT_EQ(op.replace_if_present, 1); }},
        {"USSD_SERVICE_OP of the connector",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, [](connconf_t *d) { d->smpp_ussd_service_op = 17; }},
         {},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &) { EXPECT_TRUE(has(p.body, B({0x05, 0x01, 0, 1, 17}))); }},
        {"the entry's SMPP_USSD_SERVICE_OP before the connector's",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, [](connconf_t *d) { d->smpp_ussd_service_op = 17; }},
         {.options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_SMPP_USSD_SERVICE_OP, 3); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &) {
             // Both values are searched for, since sending the connector's 17 next to the entry's
             // 3 would also be wrong.
             EXPECT_TRUE(has(p.body, B({0x05, 0x01, 0, 1, 3})));
             EXPECT_FALSE(has(p.body, B({0x05, 0x01, 0, 1, 17})));
         }},
        {"FORCE_SERVICETYPE before the entry's",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0},
          [](connconf_t *d) { qap_option_add(&d->oh_forced, QAP_OPTION_SERVICETYPE, "FRC"); }},
         {.options = [](QE *qe) { qe_option_add(qe, QAP_OPTION_SERVICETYPE, "ENT"); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &) { EXPECT_EQ(p.body.substr(0, 4), "FRC" + B({0})); }},
        {"the entry's SERVICETYPE before the connector's",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0},
          [](connconf_t *d) { qap_option_add(&d->oh_default, QAP_OPTION_SERVICETYPE, "DEF"); }},
         {.options = [](QE *qe) { qe_option_add(qe, QAP_OPTION_SERVICETYPE, "ENT"); }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &) { EXPECT_EQ(p.body.substr(0, 4), "ENT" + B({0})); }},
        {"the look-up TLVs under their keys; an empty one not sent",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, CUSTOM, 0},
          [](connconf_t *d) {
              // Each look-up value goes out under a key chosen in the configuration. All four keys
              // are set, so a TLV that is missing below is missing because of its value.
              d->smpp_key_for_mnc = 0x1410;
              d->smpp_key_for_mcc = 0x1411;
              d->smpp_key_for_mncmcc = 0x1412;
              d->smpp_key_for_imsi = 0x1413;
          }},
         {.options =
              [](QE *qe) {
                  qe_option_add(qe, QAP_OPTION_MNC, "01");
                  qe_option_add(qe, QAP_OPTION_MCC, "262");
                  // Present but empty, which has to count as nothing to send.
                  qe_option_add(qe, QAP_OPTION_IMSI, "");
              }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &) {
             EXPECT_TRUE(has(p.body, B({0x14, 0x10, 0, 2}) + "01"));
             EXPECT_TRUE(has(p.body, B({0x14, 0x11, 0, 3}) + "262"));
             // Network code first, then country code: "01" and "262" give the five characters
             // "01262".
             EXPECT_TRUE(has(p.body, B({0x14, 0x12, 0, 5}) + "01262"));
             EXPECT_FALSE(has(p.body, B({0x14, 0x13})));
         }},
        {"no custom TLVs without ALLOW_CUSTOM_OPTIONS_OUT",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, [](connconf_t *d) { d->smpp_key_for_mnc = 0x1410; }},
         {.options =
              [](QE *qe) {
                  // One custom TLV from the entry and one from a configured key, both well formed,
                  // so the missing flag alone holds them back.
                  qe_option_add(qe, QAP_OPTION_SMPPOPTION, "0x1401:ABCD");
                  qe_option_add(qe, QAP_OPTION_MNC, "01");
              }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &) {
             EXPECT_FALSE(has(p.body, B({0x14, 0x01})));
             EXPECT_FALSE(has(p.body, B({0x14, 0x10})));
         }},
        {"CUSTOM_OPTION with a numeric key is a TLV; a named one and a bad SMPPOPTION are not",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, CUSTOM, 0}, {}},
         {.options =
              [](QE *qe) {
                  // Name and value are passed with their lengths. A name that reads as a number is
                  // taken as the TLV key; "name" does not and stays out of the PDU.
                  qe_option_add_custom(qe, "0x1420", 6, "val", 3);
                  qe_option_add_custom(qe, "name", 4, "nope", 4);
                  // Keys may be decimal: 5122 to 5125 are 0x1402 to 0x1405. The first has an odd
                  // number of hexadecimal digits, the second a character that is not one, the
                  // third a key with a stray letter. The last is well formed and shows that bad
                  // options do not stop those after them.
                  qe_option_add(qe, QAP_OPTION_SMPPOPTION, "5122:ABC");
                  qe_option_add(qe, QAP_OPTION_SMPPOPTION, "5123:0G");
                  qe_option_add(qe, QAP_OPTION_SMPPOPTION, "5124x:01");
                  qe_option_add(qe, QAP_OPTION_SMPPOPTION, "5125:7F");
              }},
         SMPP_SUBMIT_SM,
         [](const Pdu &p, const smpp_op_t &) {
             EXPECT_TRUE(has(p.body, B({0x14, 0x20, 0, 3}) + "val"));
             EXPECT_FALSE(has(p.body, "nope"));
             EXPECT_FALSE(has(p.body, B({0x14, 0x02})));
             EXPECT_FALSE(has(p.body, B({0x14, 0x03})));
             EXPECT_FALSE(has(p.body, B({0x14, 0x04})));
             EXPECT_TRUE(has(p.body, B({0x14, 0x05, 0, 1, 0x7F})));
         }},
        {"a failed receipt's state, and network_error_code from MESSAGE_ERROR",
         {CONNECTOR_TYPE_INCOMING, 34, {0, 0, 0}, {}},
         {.msgtype = QAP_MSGTYPE_DLR,
          .options =
              [](QE *qe) {
                  qe_option_replaceint(qe, QAP_OPTION_STATUS, 3);
                  // Goes out as the last two octets of network_error_code, 01 23; the octet before
                  // them is the network type, 3 for GSM.
                  qe_option_addint(qe, QAP_OPTION_MESSAGE_ERROR, 0x123);
              }},
         SMPP_DELIVER_SM,
         [](const Pdu &p, const smpp_op_t &op) {
             EXPECT_TRUE(has(p.body, B({0x04, 0x23, 0, 3, 3, 0x01, 0x23})));
             EXPECT_TRUE(has(p.body, B({0x04, 0x27, 0, 1, 5}))); // UNDELIVERABLE
             EXPECT_EQ(op.message_state2, 5);
         }},
        {"data_sm: qos_time_to_live 0 for a validity over, source_network_type, subunit",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.options =
              [](QE *qe) {
                  // Operation 2 makes this a data_sm, which has no validity field; what is left of
                  // the validity travels as a TLV instead.
                  qe_option_addint(qe, QAP_OPTION_SMSCOP, 2);
                  qe_option_addint(qe, QAP_OPTION_VP, -5);
                  qe_option_addint(qe, QAP_OPTION_SOURCENETWORKTYPE, 2);
                  qe_option_addint(qe, QAP_OPTION_MSGCLASS, 2);
              }},
         SMPP_DATA_SM,
         [](const Pdu &p, const smpp_op_t &) {
             // Four octets holding seconds. The validity of -5 is already over, so 0 is sent and
             // not a negative number, which would read as a huge unsigned one.
             EXPECT_TRUE(has(p.body, B({0x00, 0x17, 0, 4, 0, 0, 0, 0})));
             EXPECT_TRUE(has(p.body, B({0x00, 0x0E, 0, 1, 2})));
             // Class 2 gives 3. USESUBUNIT is not set here, unlike in the submit_sm cases of the
             // test above.
             EXPECT_TRUE(has(p.body, B({0x00, 0x05, 0, 1, 3})));
         }},
    };
    // The value is copied because setenv may invalidate what getenv returned. After that the
    // pointer serves just to tell whether TZ was set at all.
    const char *saved = getenv("TZ");
    std::string saved_tz = saved ? saved : "";
    // The absolute times are written with the local offset, so the expected strings hold in one
    // zone only. tzset makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        make(k.setup);
        Pdu p;
        ASSERT_EQ(send(k.part, &p), 0);
        ASSERT_EQ(p.id, k.command);
        Decoded d;
        decode(p, &d);
        k.check(p, d.op);
    }
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // not there is removed again instead of being set to "".
    if (saved)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Parts that are not written: the send function's result, and nothing on
// the connection.
TEST_F(SmppOutTest, RefusedPartsWriteNothing)
{
    struct Case {
        const char *name;
        Conn setup;
        Part part;
        // The exact result matters, not just that it is nonzero: 0 means the part was taken over,
        // any other value leaves it with the caller, and send() frees it on that basis.
        int rc;
    };
    // The length cases sit one octet past a limit. 65530 of text and 6 of header make 65536, where
    // a two-octet length ends at 65535; 255 is one above the 254 of short_message, and so is 249 +
    // 6. On version 3.4 that text would move to message_payload, but replace_sm and version 3.3
    // offer no such way out. SMSCOP 2 in the second REJECT_EMPTY case takes the check through
    // data_sm as well.
    const Case cases[] = {
        {"a proxied login entry is dropped",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.msgtype = QAP_MSGTYPE_LOGIN},
         0},
        {"a receipt as submit_sm on version 3.3",
         {CONNECTOR_TYPE_OUTGOING, 33, {0, 0, 0}, {}},
         {.msgtype = QAP_MSGTYPE_DLR},
         6},
        {"an empty text with REJECT_EMPTY",
         {CONNECTOR_TYPE_OUTGOING, 34, {CONN_F_REJECT_EMPTY, 0, 0}, {}},
         {.msg = ""},
         11},
        {"an empty data_sm text with REJECT_EMPTY",
         {CONNECTOR_TYPE_OUTGOING, 34, {CONN_F_REJECT_EMPTY, 0, 0}, {}},
         {.msg = "", .options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_SMSCOP, 2); }},
         11},
        {"header and text beyond what a length field announces",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.msg = std::string(65530, 'z'),
          .more = [](qepdu_t *q) { q->udh = concat_udh(1, 2, 1); }},
         11},
        {"a replacement text longer than short_message holds",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.msg = std::string(255, 'r'), .msgtype = QAP_MSGTYPE_MODIFY},
         11},
        {"a text above 254 octets on version 3.3, which has no message_payload",
         {CONNECTOR_TYPE_OUTGOING, 33, {0, 0, 0}, {}},
         {.msg = std::string(255, 't')},
         11},
        {"header and text above 254 octets on version 3.3",
         {CONNECTOR_TYPE_OUTGOING, 33, {0, 0, 0}, {}},
         {.msg = std::string(249, 'h'),
          .more = [](qepdu_t *q) { q->udh = concat_udh(1, 2, 1); }},
         11},
        {"a raw entry that no relay takes",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.msgtype = QAP_MSGTYPE_RAW},
         -1},
        {"an operation SMPP does not offer",
         {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, 0}, {}},
         {.options = [](QE *qe) { qe_option_addint(qe, QAP_OPTION_SMSCOP, 4); }},
         -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        make(k.setup);
        Pdu p;
        // EXPECT and not ASSERT, so one failing case does not hide the ones after it.
        EXPECT_EQ(send(k.part, &p), k.rc);
        EXPECT_EQ(p.id, 0u) << "a PDU was written";
        // only the login entry is to be freed once unlocked
        EXPECT_EQ(last_after_unlock_ == QE_OP_FREE, k.part.msgtype == QAP_MSGTYPE_LOGIN);
    }
}

// A text of exactly 65535 octets still goes whole in message_payload (on
// version 3.3, 254 in short_message); a custom TLV too long for its length
// field is left out while the message and its other TLVs go.
TEST_F(SmppOutTest, LengthFieldLimits)
{
    // version 3.3: 254 octets still go whole in short_message
    make({CONNECTOR_TYPE_OUTGOING, 33, {0, 0, 0}, {}});
    {
        Pdu p;
        ASSERT_EQ(send({.msg = std::string(254, 's')}, &p), 0);
        ASSERT_EQ(p.id, SMPP_SUBMIT_SM);
        // 0xFE is 254, the length octet right before the text; one octet more is refused in the
        // test above.
        EXPECT_TRUE(has(p.body, B({0xFE}) + std::string(254, 's')));
    }

    // Replaces the 3.3 connector with a 3.4 one that may send custom TLVs; the three remaining
    // checks share its connection.
    make({CONNECTOR_TYPE_OUTGOING, 34, {0, CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT, 0}, {}});
    Pdu p;
    ASSERT_EQ(send({.msg = std::string(65535, 'w')}, &p), 0);
    ASSERT_EQ(p.id, SMPP_SUBMIT_SM);
    // The largest length two octets can announce, FF FF, with the whole text behind it.
    EXPECT_TRUE(has(p.body, B({0x04, 0x24, 0xFF, 0xFF}) + std::string(65535, 'w')));

    std::string hex;
    // Each round adds one octet in hexadecimal, so the value is 65536 octets long, one more than
    // its length field can state.
    for (int i = 0; i < 65536; i++)
        hex += "AB";
    Part part;
    // hex is captured by reference and outlives the send() below, which is where the function
    // runs.
    part.options = [&hex](QE *qe) {
        qe_option_add(qe, QAP_OPTION_SMPPOPTION, ("0x1402:" + hex).c_str());
        // Added after the oversized option, so finding it in the PDU shows that the one before was
        // skipped on its own.
        qe_option_add(qe, QAP_OPTION_SMPPOPTION, "0x1403:01");
    };
    // A second PDU over the same connection; send() empties p before reading, so nothing of the
    // long text remains in it.
    ASSERT_EQ(send(part, &p), 0);
    ASSERT_EQ(p.id, SMPP_SUBMIT_SM);
    // The tag alone is searched for, so a shortened value under 0x1402 would be caught as well.
    EXPECT_FALSE(has(p.body, B({0x14, 0x02})));
    EXPECT_TRUE(has(p.body, B({0x14, 0x03, 0, 1, 1})));
    EXPECT_TRUE(has(p.body, B({5}) + "hello"));
}

} // namespace
