// The SMPP PDU codec: a table of byte-exact vectors of every command the
// gateway reads or writes, encoded and decoded back on 3.3 and 3.4; the
// same vectors read by Debian's libsmpp34 and what libsmpp34 packs read by
// ours; the parser's edge cases and the reader of one PDU over loopback TCP
// (pieces, silence, late bodies, refused lengths); and the lengths the
// encoder keeps in step with what it writes.
// zorv-real: smpp
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connector.h"
#include "connectorserve.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "logcapture.h"
#include "qap.h"
#include "smpp-op.h"
#include "smppwire.h"
#include "tcppair.h"
#include "testutil.h"
#include "vbuf.h"

#ifdef ZORV_HAVE_SMPP34
extern "C" {
#include <smpp34.h>
#include <smpp34_structs.h>
#include <smpp34_params.h>
}
#endif

namespace {

// ---- bytes --------------------------------------------------------------------------------

using zorvtest::cs;
using zorvtest::pdu;
using zorvtest::u16;
using zorvtest::u32;
using zorvtest::u8;

// Lays a TLV out as it stands on the wire: two octets of tag, two of length, then the value. The
// length leaves out those four octets, so tlv(0x0204, u16(7)) gives 02 04 00 02 00 07. A value
// holding a NUL must come as a std::string with its size, because a plain literal ends at its
// first NUL.
std::string tlv(unsigned tag, const std::string &value)
{
    return u16(tag) + u16((unsigned)value.size()) + value;
}
// Two upper-case digits for each octet, so "hi" becomes "6869". Comparing in this form keeps NULs
// and unprintable octets visible when an expectation fails.
std::string hex(const std::string &s)
{
    static const char *d = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned so that octets from 0x80 up still shift down to an index of 8
    // to 15; a signed char would give a negative index.
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}
// Copies by length, not up to a NUL, so binary values come out whole. The null check is for a
// buffer that holds no storage, because std::string must not be built from a null pointer.
std::string str(const vbuf_t &v)
{
    return std::string(v.ptr ? v.ptr : "", v.len);
}
// Passes the size along with the data, so a value with a NUL inside, such as the three octets 03
// 00 01 of a network error code, goes in complete.
void set(vbuf_t *v, const std::string &s)
{
    vbuf_init(v);
    vbuf_append2(v, s.data(), (int)s.size());
}

// ---- what a PDU holds ---------------------------------------------------------------------

// Every member that differs from its not-set value, and every option, by
// name (texts and option strings in hex). sm_length is left out: the
// encoder derives it from the text.
using Snap = std::map<std::string, std::string>;
using zorvtest::TcpPair;

// Flattens a PDU into a sorted map, so that two PDUs can be compared whole and a member that was
// read by mistake shows up as well as one that is missing. A member has to be listed here to be
// tested by the comparisons: one added to smpp_op_t and not to this function would go unnoticed.
Snap snapshot(const smpp_op_t *op)
{
    Snap s;
    // The not-set value differs by member. Where it is -1, a 0 counts as a real value: esm_class 0
    // gives the entry "0". Where it is 0, a 0 on the wire cannot be told from a missing member:
    // protocol_id 0 gives no entry, and expected snapshots must leave it out too.
    auto i = [&](const char *n, int v, int unset) {
        if (v != unset)
            s[n] = std::to_string(v);
    };
    i("addr_ton", op->addr_ton, -1);
    i("addr_npi", op->addr_npi, -1);
    i("data_coding", op->data_coding, -1);
    i("dest_addr_subunit", op->dest_addr_subunit, 0);
    i("destaddrnpi", op->destaddrnpi, -1);
    i("destaddrton", op->destaddrton, -1);
    i("destport", op->destport, -1);
    i("error_code", op->error_code, 0);
    i("esm_class", op->esm_class, -1);
    i("interface_version", op->interface_version, -1);
    i("message_state", op->message_state, 0);
    i("message_state2", op->message_state2, 0);
    i("more_messages_to_send", op->more_messages_to_send, -1);
    i("priority_flag", op->priority_flag, 0);
    i("protocol_id", op->protocol_id, 0);
    // This member has a not-set constant of its own, unlike the 0 or -1 of the other integers
    // here.
    i("qos_time_to_live", op->qos_time_to_live, SMPP_QOS_UNSET);
    i("registered_delivery", op->registered_delivery, -1);
    i("replace_if_present", op->replace_if_present, 0);
    i("sar_msg_ref_num", op->sar_msg_ref_num, -1);
    i("sar_segment_seqnum", op->sar_segment_seqnum, -1);
    i("sar_total_segments", op->sar_total_segments, -1);
    i("sc_interface_version", op->sc_interface_version, 0);
    i("sm_default_msg_id", op->sm_default_msg_id, 0);
    i("sourceaddrnpi", op->sourceaddrnpi, -1);
    i("sourceaddrton", op->sourceaddrton, -1);
    i("source_network_type", op->source_network_type, -1);
    i("sourceport", op->sourceport, -1);
    i("user_message_reference", op->user_message_reference, -1);
    // An empty text counts as not set. A mandatory field sent as a single NUL therefore leaves no
    // entry, which is why the empty service type of submit_head() is absent from kSubmitHead.
    auto t = [&](const char *n, const vbuf_t &v) {
        if (v.len)
            s[n] = hex(str(v));
    };
    t("address_range", op->address_range);
    t("billing_id", op->billing_id);
    t("destaddr", op->destaddr);
    t("dest_sub_address", op->dest_sub_address);
    t("its_session_info", op->its_session_info);
    t("messageid", op->messageid);
    t("message_payload", op->message_payload);
    t("network_error_code", op->network_error_code);
    t("password", op->password);
    t("receipted_message_id", op->receipted_message_id);
    t("schedule_delivery_time", op->schedule_delivery_time);
    t("service_type", op->service_type);
    t("shortmessage", op->shortmessage);
    t("source_sub_address", op->source_sub_address);
    t("sourceaddr", op->sourceaddr);
    t("sourceaddr_readable", op->sourceaddr_readable);
    t("system_id", op->system_id);
    t("system_type", op->system_type);
    t("validity_period", op->validity_period);
    // Options live in an array whose slots can be null or marked deleted; both are passed over, so
    // the entries are those still in force.
    for (int k = 0; k < op->oh.noptions; k++) {
        const qap_option_t *o = op->oh.options[k];
        if (!o || qap_option_isdeleted(o))
            continue;
        char name[32];
        // The key is printed in hex without leading zeros: 0x0019 becomes "oh:19" and 0x1401
        // becomes "oh:1401". Expected snapshots and put_tlv() must spell the names the same way.
        snprintf(name, sizeof name, "oh:%x", o->key);
        // The prefix keeps the type in the comparison: an integer option 1 is "i:1" while the
        // single octet 01 is "s:01", so a value stored under the wrong type fails the test.
        std::string v = o->valuetype == QAP_TYPE_STRING
                            ? "s:" + hex(std::string(o->vbuf.ptr, o->vbuf.len))
                            : "i:" + std::to_string(qap_option_getint(o, 0));
        // An option present twice is joined in array order, as in "i:1;i:2". Plain assignment
        // would keep the last one and hide a duplicate.
        std::string &slot = s[name];
        slot += slot.empty() ? v : ";" + v;
    }
    return s;
}

// One name=value line per entry in the map's order. Equal snapshots give equal texts, and when two
// differ the failure message shows the members by name.
std::string show(const Snap &s)
{
    std::string out;
    for (const auto &[k, v] : s)
        out += k + "=" + v + "\n";
    return out;
}

// The members the TLVs of a 3.4 PDU carry: a 3.3 session reads none of them.
const std::set<std::string> kTlvMembers = {
    "message_payload",    "user_message_reference", "sourceport",       "destport",
    "sar_msg_ref_num",    "sar_total_segments",     "sar_segment_seqnum", "dest_addr_subunit",
    "more_messages_to_send", "source_sub_address",  "dest_sub_address", "its_session_info",
    "message_state2",     "receipted_message_id",   "network_error_code", "billing_id",
    "sc_interface_version", "qos_time_to_live",     "source_network_type"};

// A PDU object over a stack buffer, cleared at the end of the scope.
struct Op {
    // The PDU's body starts out in this array; smpp_op_init() points op.data at it. It has to live
    // as long as op does, so the two are kept in one object.
    char buf[SMPP_DATABUF_SIZE];
    smpp_op_t op;
    Op() { smpp_op_init(&op, buf, sizeof buf); }
    ~Op() { smpp_op_clear(&op); }
    // A copy would keep data.ptr aimed at the buffer of the object it came from, and both
    // destructors would clear the same texts, so copying is ruled out.
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
    smpp_op_t *operator->() { return &op; }
    smpp_op_t *get() { return &op; }
};

// An instance of the given interface version, outside any connector: the
// codec reads only its version and its name.
struct Session {
    // The braces zero the whole structure before the version is set, so what the codec looks at
    // besides the version has a defined value.
    connectorchild_t cc{};
    explicit Session(int version) { cc.interfaceversion = version; }
};

// Decodes bytes as the reader does: the header, then the body when there is
// one. The parse result (0 without a body).
int decode(const std::string &bytes, smpp_op_t *op, int version)
{
    if (bytes.size() < 16)
        return -1;
    smpp_parse_header(bytes.data(), &op->header);
    // Fills op->data the way the reader leaves it, with the 16 header octets taken off, because
    // smpp_parse_data() starts at the first octet of the body.
    vbuf_init(&op->data);
    vbuf_append2(&op->data, bytes.data() + 16, (int)bytes.size() - 16);
    // A PDU of the header alone must not reach the parser, which fails on an empty body for
    // commands with mandatory fields (see empty_body_fails). Refused responses are encoded without
    // a body and have to decode with result 0.
    if (op->header.datalen == 0)
        return 0;
    Session s(version);
    return smpp_parse_data(&s.cc, op);
}

// Returns the octets in a string and frees the encoder's buffer, so callers own nothing. Encoding
// also changes op: it sets header.datalen to the length of the body, which the vector test checks
// afterwards.
std::string encode(smpp_op_t *op, int version)
{
    vbuf_t out;
    vbuf_init0(&out);
    smpp_op_encode(op, &out, version);
    // The copy has to be taken before vbuf_freeptr() gives the storage up.
    std::string s = str(out);
    vbuf_freeptr(&out);
    return s;
}

// ---- the vectors ---------------------------------------------------------------------------

struct Vector {
    // Becomes part of the gtest name, so it must be unique in the table and use only letters,
    // digits and underscores.
    std::string name;
    uint32_t id;
    uint32_t status;
    uint32_t trn;
    int version;
    // Sets the members but not the header; the tests put id, status and trn in themselves. It runs
    // in the test body, after SetUpTestSuite() has registered the options.
    std::function<void(smpp_op_t *)> fill;
    std::string body;            // the expected body
    // Names as snapshot() spells them. A name that the built PDU does not hold does no harm, so a
    // whole group such as kTlvMembers can be listed.
    std::set<std::string> lost;  // members built that do not come back
    // Put in after the lost names are removed, so a value that moves from a member to an option
    // needs an entry in both: the member in lost, the option here.
    Snap gained;                 // what the decoded PDU holds beyond them
    bool smpp34 = true;          // libsmpp34 reads it (a 3.4 vector)
};

// gtest finds this by the argument's type when it prints a parameter, so it has to stay in the
// same namespace as Vector. Without it a failure would print the raw bytes of the structure.
void PrintTo(const Vector &v, std::ostream *os)
{
    *os << v.name;
}

// Seven characters and the closing NUL make up those eight octets; one more character would break
// the comparison with libsmpp34.
const std::string kPassword = "p/w@:%x"; // libsmpp34 takes at most 8 octets
// In SMPP's time format the last character tells an absolute time ("+") from a relative one ("R").
// The validity below is relative: one day and nothing else.
const std::string kSchedule = "250101120000000+";
const std::string kValidity = "000001000000000R";

// Builds each command once for 3.3 and once for 3.4 from the same member values, so that only the
// expected bytes and the lost and gained names differ between the versions. The numbers after the
// id are the status and the trn. The encode test, the decode test and the libsmpp34 comparison all
// draw on this table, so a command added here is covered by each of them.
std::vector<Vector> vectors()
{
    std::vector<Vector> v;
    for (int ver : {33, 34}) {
        // The suffix keeps the names apart between the two rounds, for example query_sm_v33 and
        // query_sm_v34; gtest refuses a repeated name.
        const std::string sv = "_v" + std::to_string(ver);
        const bool tlvs = ver > 33;

        // binds: the address range comes back as an option
        const std::pair<uint32_t, const char *> binds[] = {{SMPP_BIND_RECEIVER, "bind_receiver"},
                                                          {SMPP_BIND_TRANSMITTER, "bind_transmitter"},
                                                          {SMPP_BIND_TRANSCEIVER, "bind_transceiver"}};
        // The three binds have one layout and differ in the command id alone. The address range is
        // built as a member but decoded into the option 0x1000d, a key above 16 bits that no TLV
        // tag can equal. That is why it stands both in the lost and in the gained column.
        for (const auto &[id, name] : binds) {
            // The lambda captures the version by value, since it is called long after the loop
            // variable is gone.
            v.push_back({name + sv, id, 0, 1, ver,
                         [ver](smpp_op_t *op) {
                             set(&op->system_id, "esme1");
                             set(&op->password, kPassword);
                             set(&op->system_type, "VMA");
                             // The version travels as two decimal digits in hex nibbles: 34
                             // becomes the octet 0x34, which a snapshot shows as "52".
                             op->interface_version = dec2hex(ver);
                             op->addr_ton = 1;
                             op->addr_npi = 1;
                             set(&op->address_range, "4670");
                         },
                         cs("esme1") + cs(kPassword) + cs("VMA") + u8(dec2hex(ver)) + u8(1) + u8(1) +
                             cs("4670"),
                         {"address_range"},
                         {{"oh:1000d", "s:" + hex("4670")}}});
        }

        // bind responses: TLV 0x0210 only for a version above 0x33 and status 0
        const std::pair<uint32_t, const char *> resps[] = {
            {SMPP_BIND_RECEIVER_RESP, "bind_receiver_resp"},
            {SMPP_BIND_TRANSMITTER_RESP, "bind_transmitter_resp"},
            {SMPP_BIND_TRANSCEIVER_RESP, "bind_transceiver_resp"}};
        for (const auto &[id, name] : resps) {
            std::set<std::string> lost;
            // On a 3.3 session the version TLV is not written, so the member set on the built
            // response has nothing to come back from.
            if (!tlvs)
                lost.insert("sc_interface_version");
            v.push_back({std::string(name) + "_version_tlv" + sv, id, 0, 2, ver,
                         [ver](smpp_op_t *op) {
                             set(&op->system_id, "SMSC");
                             op->sc_interface_version = dec2hex(ver);
                         },
                         cs("SMSC") + (tlvs ? tlv(0x0210, u8(0x34)) : ""), lost, {}});
            v.push_back({std::string(name) + "_no_tlv" + sv, id, 0, 3, ver,
                         [](smpp_op_t *op) {
                             set(&op->system_id, "SMSC");
                             // A version of 0x33 is not announced even on a 3.4 session, so here
                             // the value decides and not the session: the body ends after the
                             // system_id.
                             op->sc_interface_version = 0x33;
                         },
                         cs("SMSC"), {"sc_interface_version"}, {}});
            // libsmpp34 wants the system_id's NUL even in a refusal
            v.push_back({std::string(name) + "_refused" + sv, id, 0x0D, 4, ver,
                         [](smpp_op_t *op) {
                             set(&op->system_id, "SMSC");
                             // The version is high enough to be announced, but the nonzero status
                             // empties the body, so the system_id and the version are both lost.
                             op->sc_interface_version = 0x34;
                         },
                         "", {"system_id", "sc_interface_version"}, {}, false});
        }

        // submit_sm with every TLV the encoder writes, in its order, and a
        // string option last; an integer option other than 0x0501 stays out
        {
            // The octets behind the validity period are, in order, registered_delivery 1,
            // replace_if_present 1, data_coding 8, the default message id 0 and sm_length 5,
            // followed by the five octets of the text. The comparison is byte by byte, so moving
            // one field breaks the vector.
            std::string body = cs("CMT") + u8(5) + u8(0) + cs("Zorv") + u8(1) + u8(1) +
                               cs("46701234567") + u8(0x03) + u8(0) + u8(1) + cs(kSchedule) +
                               cs(kValidity) + u8(1) + u8(1) + u8(8) + u8(0) + u8(5) + "hello";
            // The TLVs stand in the order in which the encoder writes them, not in the order of
            // their tags. Integers with unlike octets, such as 0x0102 and 0x1234, would show a
            // swapped byte order, which a value like 0x0101 would not.
            if (tlvs)
                body += tlv(0x0424, "payload") + tlv(0x0204, u16(0x0102)) +
                        tlv(0x020A, u16(9200)) + tlv(0x020B, u16(2948)) + tlv(0x020C, u16(0x1234)) +
                        tlv(0x020E, u8(3)) + tlv(0x020F, u8(2)) + tlv(0x0005, u8(1)) +
                        tlv(0x0426, u8(1)) + tlv(0x0202, "\xA0\x12") + tlv(0x0203, "\xA0\x34") +
                        tlv(0x1383, "\x01\x02") + tlv(0x0427, u8(2)) + tlv(0x001E, "abc123") +
                        tlv(0x0423, std::string("\x03\x00\x01", 3)) + tlv(0x060B, "B1") +
                        tlv(0x0501, u8(2)) + tlv(0x1401, "\x01\x02");
            // SMPP_FIELD_PAYLOADTYPE is set as an integer option, so the built snapshot holds
            // "oh:19", yet the body has no TLV 0x0019 and the decoder cannot bring it back.
            std::set<std::string> lost = {"oh:19"};
            if (!tlvs) {
                // On 3.3 the encoder ends the PDU after the short message. The members carried by
                // TLVs and the two options that 3.4 writes as TLVs are lost together.
                lost.insert(kTlvMembers.begin(), kTlvMembers.end());
                lost.insert({"oh:501", "oh:1401"});
            }
            v.push_back({"submit_sm" + sv, SMPP_SUBMIT_SM, 0, 12, ver,
                         [](smpp_op_t *op) {
                             set(&op->service_type, "CMT");
                             op->sourceaddrton = 5;
                             op->sourceaddrnpi = 0;
                             set(&op->sourceaddr, "Zorv");
                             op->destaddrton = 1;
                             op->destaddrnpi = 1;
                             set(&op->destaddr, "46701234567");
                             op->esm_class = 0x03;
                             op->protocol_id = 0;
                             op->priority_flag = 1;
                             set(&op->schedule_delivery_time, kSchedule);
                             set(&op->validity_period, kValidity);
                             op->registered_delivery = 1;
                             op->replace_if_present = 1;
                             op->data_coding = 8;
                             set(&op->shortmessage, "hello");
                             set(&op->message_payload, "payload");
                             op->user_message_reference = 0x0102;
                             op->sourceport = 9200;
                             op->destport = 2948;
                             op->sar_msg_ref_num = 0x1234;
                             op->sar_total_segments = 3;
                             op->sar_segment_seqnum = 2;
                             op->dest_addr_subunit = 1;
                             op->more_messages_to_send = 1;
                             set(&op->source_sub_address, "\xA0\x12");
                             set(&op->dest_sub_address, "\xA0\x34");
                             set(&op->its_session_info, "\x01\x02");
                             op->message_state2 = 2;
                             set(&op->receipted_message_id, "abc123");
                             set(&op->network_error_code, std::string("\x03\x00\x01", 3));
                             set(&op->billing_id, "B1");
                             qap_option_addint(&op->oh, SMPP_FIELD_USSDSERVICEOP, 2);
                             // This is the integer option that stays off the wire on either
                             // version; the one on the line above, 0x0501, is the exception that
                             // 3.4 writes.
                             qap_option_addint(&op->oh, SMPP_FIELD_PAYLOADTYPE, 1);
                             qap_option_add2(&op->oh, 0x1401, "\x01\x02", 2);
                         },
                         body, lost, {}});
        }

        // deliver_sm: schedule and validity a single NUL, replace_if_present 0
        {
            // The lambda below takes a copy of this text, because the block has ended by the time
            // the test calls it. The length must stay within 255, since it is written as one
            // octet.
            const std::string text = "id:1A2B sub:001 dlvrd:001 stat:DELIVRD err:000 text:";
            // The members built below hold a schedule, a validity period and replace_if_present 1,
            // but the expected bytes are two single NULs and a 0: the encoder ignores these
            // members for a deliver_sm. Setting them is what proves that; left unset, the same
            // bytes would show nothing.
            std::string body = cs("") + u8(1) + u8(1) + cs("46701234567") + u8(1) + u8(1) +
                               cs("4670") + u8(0x04) + u8(0) + u8(0) + cs("") + cs("") + u8(0) +
                               u8(0) + u8(0) + u8(0) + u8((int)text.size()) + text;
            if (tlvs)
                body += tlv(0x0427, u8(2)) + tlv(0x001E, "1A2B") +
                        tlv(0x0423, std::string("\x03\x00\x00", 3));
            std::set<std::string> lost = {"schedule_delivery_time", "validity_period",
                                          "replace_if_present"};
            if (!tlvs)
                lost.insert(kTlvMembers.begin(), kTlvMembers.end());
            v.push_back({"deliver_sm" + sv, SMPP_DELIVER_SM, 0, 13, ver,
                         [text](smpp_op_t *op) {
                             op->sourceaddrton = 1;
                             op->sourceaddrnpi = 1;
                             set(&op->sourceaddr, "46701234567");
                             op->destaddrton = 1;
                             op->destaddrnpi = 1;
                             set(&op->destaddr, "4670");
                             op->esm_class = 0x04;
                             set(&op->schedule_delivery_time, kSchedule);
                             set(&op->validity_period, kValidity);
                             op->registered_delivery = 0;
                             op->replace_if_present = 1;
                             op->data_coding = 0;
                             set(&op->shortmessage, text);
                             op->message_state2 = 2;
                             set(&op->receipted_message_id, "1A2B");
                             set(&op->network_error_code, std::string("\x03\x00\x00", 3));
                         },
                         body, lost, {}});
        }

        // data_sm: its TLVs always, 0x000E and 0x0017 after the others; a
        // 3.3 session does not read them
        {
            // The body is the same for both versions, unlike that of submit_sm: the text of a
            // data_sm travels in the TLV 0x0424, so without TLVs there would be no message. The
            // length after a tag counts the value alone, for example 4 for the 3600 in 0x0017.
            std::string body = cs("WAP") + u8(1) + u8(1) + cs("4670") + u8(1) + u8(1) +
                               cs("46701234567") + u8(0) + u8(1) + u8(4) +
                               tlv(0x0424, "hello data") + tlv(0x020A, u16(9200)) +
                               tlv(0x020B, u16(2948)) + tlv(0x000E, u8(1)) + tlv(0x0017, u32(3600));
            std::set<std::string> lost = {"source_network_type"};
            // The encoder writes source_network_type from its member, but the decoder has no
            // member for the tag 0x000E and keeps the octet as a string option, "s:01". On 3.3 no
            // TLV is read, so the option does not appear either.
            Snap gained = {{"oh:e", "s:01"}};
            if (!tlvs) {
                lost.insert(kTlvMembers.begin(), kTlvMembers.end());
                gained.clear();
            }
            v.push_back({"data_sm" + sv, SMPP_DATA_SM, 0, 14, ver,
                         [](smpp_op_t *op) {
                             set(&op->service_type, "WAP");
                             op->sourceaddrton = 1;
                             op->sourceaddrnpi = 1;
                             set(&op->sourceaddr, "4670");
                             op->destaddrton = 1;
                             op->destaddrnpi = 1;
                             set(&op->destaddr, "46701234567");
                             op->esm_class = 0;
                             op->registered_delivery = 1;
                             op->data_coding = 4;
                             set(&op->message_payload, "hello data");
                             op->sourceport = 9200;
                             op->destport = 2948;
                             op->source_network_type = 1;
                             op->qos_time_to_live = 3600;
                         },
                         body, lost, gained});
        }

        // the responses carrying a message id
        const std::pair<uint32_t, const char *> idresps[] = {
            {SMPP_SUBMIT_SM_RESP, "submit_sm_resp"},
            {SMPP_DELIVER_SM_RESP, "deliver_sm_resp"},
            {SMPP_DATA_SM_RESP, "data_sm_resp"}};
        // Two rules are held here for each command. With a nonzero status the body is empty even
        // though an id was set. With status 0 and no id the body is a single NUL, which decodes to
        // an empty text and so to an empty snapshot.
        for (const auto &[id, name] : idresps) {
            // libsmpp34 wants the NUL of the id even in a refusal, except in
            // submit_sm_resp
            v.push_back({std::string(name) + "_refused" + sv, id, 0x45, 20, ver,
                         [](smpp_op_t *op) { set(&op->messageid, "X1"); }, "", {"messageid"}, {},
                         id == SMPP_SUBMIT_SM_RESP});
            v.push_back({std::string(name) + "_without_id" + sv, id, 0, 21, ver,
                         [](smpp_op_t *) {}, cs(""), {}, {}});
        }
        v.push_back({"submit_sm_resp_with_id" + sv, SMPP_SUBMIT_SM_RESP, 0, 22, ver,
                     [](smpp_op_t *op) { set(&op->messageid, "0A1B2C"); }, cs("0A1B2C"), {}, {}});

        v.push_back({"query_sm" + sv, SMPP_QUERY_SM, 0, 30, ver,
                     [](smpp_op_t *op) {
                         set(&op->messageid, "0A1B2C");
                         op->sourceaddrton = 1;
                         op->sourceaddrnpi = 1;
                         set(&op->sourceaddr, "4670");
                     },
                     cs("0A1B2C") + u8(1) + u8(1) + cs("4670"), {}, {}});
        // the error code comes back as an option, the member is only written
        v.push_back({"query_sm_resp" + sv, SMPP_QUERY_SM_RESP, 0, 30, ver,
                     [](smpp_op_t *op) {
                         set(&op->messageid, "0A1B2C");
                         // The empty string in the expected body is the final date. It stands
                         // between the id and the two octets for state and error, and being empty
                         // it leaves no option behind.
                         op->message_state = 2;
                         op->error_code = 5;
                     },
                     cs("0A1B2C") + cs("") + u8(2) + u8(5), {"error_code"},
                     {{"oh:10034", "i:5"}}});
        // The body opens with an empty service type before the message id, while query_sm and
        // replace_sm start with the id.
        v.push_back({"cancel_sm" + sv, SMPP_CANCEL_SM, 0, 31, ver,
                     [](smpp_op_t *op) {
                         set(&op->messageid, "0A1B2C");
                         op->sourceaddrton = 1;
                         op->sourceaddrnpi = 1;
                         set(&op->sourceaddr, "4670");
                         op->destaddrton = 1;
                         op->destaddrnpi = 1;
                         set(&op->destaddr, "46701234567");
                     },
                     cs("") + cs("0A1B2C") + u8(1) + u8(1) + cs("4670") + u8(1) + u8(1) +
                         cs("46701234567"),
                     {}, {}});
        // The empty string after the source address is the schedule time. This command has no
        // data_coding octet: registered_delivery is followed by the default message id, then by
        // the length 8 and the text.
        v.push_back({"replace_sm" + sv, SMPP_REPLACE_SM, 0, 32, ver,
                     [](smpp_op_t *op) {
                         set(&op->messageid, "0A1B2C");
                         op->sourceaddrton = 1;
                         op->sourceaddrnpi = 1;
                         set(&op->sourceaddr, "4670");
                         set(&op->validity_period, kValidity);
                         op->registered_delivery = 1;
                         set(&op->shortmessage, "new text");
                     },
                     cs("0A1B2C") + u8(1) + u8(1) + cs("4670") + cs("") + cs(kValidity) + u8(1) +
                         u8(0) + u8(8) + "new text",
                     {}, {}});
        // From here to generic_nack the PDUs are a bare header. Their command_length is 16, and
        // decode() returns before the parser is called.
        v.push_back({"enquire_link" + sv, SMPP_ENQUIRE_LINK, 0, 40, ver, [](smpp_op_t *) {}, "",
                     {}, {}});
        v.push_back({"enquire_link_resp" + sv, SMPP_ENQUIRE_LINK_RESP, 0, 40, ver,
                     [](smpp_op_t *) {}, "", {}, {}});
        v.push_back({"unbind" + sv, SMPP_UNBIND, 0, 41, ver, [](smpp_op_t *) {}, "", {}, {}});
        v.push_back({"unbind_resp" + sv, SMPP_UNBIND_RESP, 0, 41, ver, [](smpp_op_t *) {}, "",
                     {}, {}});
        v.push_back({"generic_nack" + sv, SMPP_GENERIC_NACK, 0x03, 42, ver, [](smpp_op_t *) {}, "",
                     {}, {}});
    }
    return v;
}

// Registers the lists and options once before the first test of the suite, because the vectors set
// options and the decoder stores some values as options. Smpp34Test inherits this.
class VectorTest : public ::testing::TestWithParam<Vector> {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
};

// The expected snapshot of the decoded PDU: what was built, less what the
// wire does not carry back, plus what the decoder puts elsewhere.
Snap expected_decode(const Vector &c, const Snap &built)
{
    Snap want = built;
    for (const auto &k : c.lost)
        want.erase(k);
    for (const auto &[k, val] : c.gained)
        want[k] = val;
    return want;
}

// Goes round the codec in three steps: members to bytes, bytes back to members, and the decoded
// members to bytes again. The expected bytes are put together by hand in the table, so an error
// shared by encoder and decoder cannot cancel itself out.
TEST_P(VectorTest, EncodesTheBytesAndDecodesBackToTheMembers)
{
    const Vector &c = GetParam();
    Op built;
    built->header.command_id = c.id;
    built->header.command_status = (int)c.status;
    built->header.trn = (int)c.trn;
    c.fill(built.get());
    std::string bytes = encode(built.get(), c.version);
    std::string want = pdu(c.id, c.status, c.trn, c.body);
    // An ASSERT, because decoding bytes that are already wrong would only add misleading failures.
    ASSERT_EQ(hex(bytes), hex(want));
    // The encoder stores the length of the body in the header of the PDU it was given, so the
    // built object can be checked as well as the bytes.
    EXPECT_EQ(built->header.datalen, (int)c.body.size());

    Op back;
    ASSERT_EQ(decode(bytes, back.get(), c.version), 0);
    EXPECT_EQ(back->header.command_id, c.id);
    EXPECT_EQ(back->header.command_status, (int)c.status);
    EXPECT_EQ(back->header.trn, (int)c.trn);
    EXPECT_EQ(back->header.datalen, (int)c.body.size());
    // a bind's version octet is preset to 0x33 before the parse, so it is
    // always set once a bind was read
    EXPECT_EQ(show(snapshot(back.get())), show(expected_decode(c, snapshot(built.get()))));

    // what was decoded encodes to the same bytes again, where nothing was
    // lost on the way
    if (c.lost.empty() && c.gained.empty()) {
        // The status steers the encoder, which leaves out the body of a refused response, so it is
        // set to the vector's value before the second encoding.
        back->header.command_status = (int)c.status;
        EXPECT_EQ(hex(encode(back.get(), c.version)), hex(want));
    }
}

INSTANTIATE_TEST_SUITE_P(Codec, VectorTest, ::testing::ValuesIn(vectors()),
                         [](const ::testing::TestParamInfo<Vector> &i) { return i.param.name; });

// ---- libsmpp34 ----------------------------------------------------------------------------

#ifdef ZORV_HAVE_SMPP34

// How libsmpp34 holds a TLV's value in each PDU it reads (1, 2, 4: an
// integer of that width in host order; 0: the octets as they came).
int smpp34_width(uint32_t id, unsigned tag)
{
    static const std::map<unsigned, int> submit = {
        {0x0204, 2}, {0x020A, 2}, {0x000D, 1}, {0x020B, 2}, {0x0005, 1}, {0x020C, 2},
        {0x020E, 1}, {0x020F, 1}, {0x0426, 1}, {0x0019, 1}, {0x0201, 1}, {0x0302, 1},
        {0x0205, 1}, {0x1201, 1}, {0x1203, 2}, {0x1204, 1}, {0x0030, 1}, {0x0304, 1},
        {0x020D, 1}, {0x1380, 1}, {0x1383, 2}};
    static const std::map<unsigned, int> deliver = {
        {0x0204, 2}, {0x020A, 2}, {0x020B, 2}, {0x020C, 2}, {0x020E, 1}, {0x020F, 1},
        {0x0205, 1}, {0x0201, 1}, {0x0019, 1}, {0x020D, 1}, {0x1383, 2}, {0x0427, 1}};
    static const std::map<unsigned, int> data = {
        {0x020A, 2}, {0x000D, 1}, {0x000E, 1}, {0x000F, 1}, {0x0010, 1}, {0x020B, 2},
        {0x0005, 1}, {0x0006, 1}, {0x0007, 1}, {0x0008, 2}, {0x020C, 2}, {0x020E, 1},
        {0x020F, 1}, {0x0426, 1}, {0x0017, 4}, {0x0019, 1}, {0x0421, 1}, {0x0427, 1},
        {0x0204, 2}, {0x0201, 1}, {0x0302, 1}, {0x0205, 1}, {0x1201, 1}, {0x1203, 2},
        {0x1204, 1}, {0x0030, 1}, {0x0304, 1}, {0x020D, 1}, {0x1380, 1}, {0x1383, 2}};
    static const std::map<unsigned, int> bindresp = {{0x0210, 1}};
    const std::map<unsigned, int> *m = nullptr;
    if (id == SMPP_SUBMIT_SM)
        m = &submit;
    else if (id == SMPP_DELIVER_SM)
        m = &deliver;
    else if (id == SMPP_DATA_SM)
        m = &data;
    else if ((id & ~SMPP_RESP) == SMPP_BIND_RECEIVER || (id & ~SMPP_RESP) == SMPP_BIND_TRANSMITTER ||
             (id & ~SMPP_RESP) == SMPP_BIND_TRANSCEIVER)
        m = &bindresp;
    if (!m)
        return 0;
    auto it = m->find(tag);
    return it != m->end() ? it->second : 0;
}

// the wire octets of a TLV as libsmpp34 holds it
std::string smpp34_octets(uint32_t id, const tlv_t *t)
{
    switch (smpp34_width(id, t->tag)) {
    case 1:
        return u8(t->value.val08);
    case 2:
        return u16(t->value.val16);
    case 4:
        return u32(t->value.val32);
    }
    return std::string((const char *)t->value.octet, t->length);
}

// Where the gateway keeps each TLV, by its own reading of the tags: the
// snapshot name and whether the value is an integer of that many octets
// (0: octets).
struct TlvHome {
    // The two fields together give four cases: a text member, an integer member, a string option
    // and an integer option. A tag that is not in the table is a string option.
    const char *member; // NULL: an option under the tag
    int width;
};
// This table is the expectation, written apart from the decoder. When the decoder learns a new
// tag, the tag has to be entered here too, or the comparison will look for it as a string option.
TlvHome tlv_home(unsigned tag)
{
    static const std::map<unsigned, TlvHome> homes = {
        {0x0005, {"dest_addr_subunit", 1}},   {0x0017, {"qos_time_to_live", 4}},
        {0x001E, {"receipted_message_id", 0}}, {0x0202, {"source_sub_address", 0}},
        {0x0203, {"dest_sub_address", 0}},     {0x0204, {"user_message_reference", 2}},
        {0x020A, {"sourceport", 2}},           {0x020B, {"destport", 2}},
        {0x020C, {"sar_msg_ref_num", 2}},      {0x020E, {"sar_total_segments", 1}},
        {0x020F, {"sar_segment_seqnum", 1}},   {0x0210, {"sc_interface_version", 1}},
        {0x0423, {"network_error_code", 0}},   {0x0424, {"message_payload", 0}},
        {0x0426, {"more_messages_to_send", 1}}, {0x0427, {"message_state2", 1}},
        {0x060B, {"billing_id", 0}},           {0x1383, {"its_session_info", 0}},
        {0x0019, {nullptr, 1}},                {0x0201, {nullptr, 1}},
        {0x0205, {nullptr, 1}},                {0x020D, {nullptr, 1}},
        {0x0421, {nullptr, 1}},                {0x0501, {nullptr, 1}}};
    auto it = homes.find(tag);
    return it == homes.end() ? TlvHome{nullptr, 0} : it->second;
}

// Files one TLV under the name and in the form that snapshot() would use, so both maps can be
// compared as text. For example 0x0019 with the octet 01 becomes oh:19=i:1, and 0x1401 with 01 02
// becomes oh:1401=s:0102.
void put_tlv(Snap &s, unsigned tag, const std::string &octets)
{
    TlvHome h = tlv_home(tag);
    char opt[32];
    snprintf(opt, sizeof opt, "oh:%x", tag);
    if (h.width == 0) {
        if (h.member)
            s[h.member] = hex(octets);
        else
            s[opt] = "s:" + hex(octets);
        return;
    }
    long v = 0;
    // Adds up at most as many octets as the gateway reads, high octet first: 00 00 0E 10 gives
    // 3600. Octets beyond the width are left out, in line with the parser, which reads a one-octet
    // TLV of length three as its first octet.
    for (size_t i = 0; i < (size_t)h.width && i < octets.size(); i++)
        v = v << 8 | (unsigned char)octets[i];
    if (h.member)
        s[h.member] = std::to_string((int)v);
    else
        s[opt] = "i:" + std::to_string(v);
}

// What the gateway should make of the PDU libsmpp34 holds, field by field:
// mandatory fields under the names of our members (with our not-set values
// left out), TLVs by their tags.
Snap smpp34_snapshot(uint32_t id, const void *p)
{
    Snap s;
    auto i = [&](const char *n, int v, int unset) {
        if (v != unset)
            s[n] = std::to_string(v);
    };
    auto t = [&](const char *n, const uint8_t *text) {
        std::string v((const char *)text);
        if (!v.empty())
            s[n] = hex(v);
    };
    // The text is taken by its announced length and not as a string, because it can be binary and
    // hold NULs.
    auto sm = [&](const uint8_t *octets, int len) {
        if (len > 0)
            s["shortmessage"] = hex(std::string((const char *)octets, (size_t)len));
    };
    const tlv_t *tlvs = nullptr;
    switch (id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER: {
        // the three bind structures share their layout
        const bind_transmitter_t *b = (const bind_transmitter_t *)p;
        t("system_id", b->system_id);
        t("password", b->password);
        t("system_type", b->system_type);
        i("interface_version", b->interface_version, -1);
        i("addr_ton", b->addr_ton, -1);
        i("addr_npi", b->addr_npi, -1);
        // An empty address range leaves no option, so the entry is made only when there is at
        // least one character.
        if (b->address_range[0])
            s["oh:1000d"] = "s:" + hex((const char *)b->address_range);
        break;
    }
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP: {
        const bind_transmitter_resp_t *b = (const bind_transmitter_resp_t *)p;
        t("system_id", b->system_id);
        tlvs = b->tlv;
        break;
    }
    case SMPP_SUBMIT_SM: {
        const submit_sm_t *m = (const submit_sm_t *)p;
        t("service_type", m->service_type);
        // The library's field is an unsigned octet and cannot equal -1, so these mandatory
        // integers are entered even when they are 0, just as they are in our snapshot once they
        // were read.
        i("sourceaddrton", m->source_addr_ton, -1);
        i("sourceaddrnpi", m->source_addr_npi, -1);
        t("sourceaddr", m->source_addr);
        i("destaddrton", m->dest_addr_ton, -1);
        i("destaddrnpi", m->dest_addr_npi, -1);
        t("destaddr", m->destination_addr);
        i("esm_class", m->esm_class, -1);
        i("protocol_id", m->protocol_id, 0);
        i("priority_flag", m->priority_flag, 0);
        t("schedule_delivery_time", m->schedule_delivery_time);
        t("validity_period", m->validity_period);
        i("registered_delivery", m->registered_delivery, -1);
        i("replace_if_present", m->replace_if_present_flag, 0);
        i("data_coding", m->data_coding, -1);
        // Compared with 0, the not-set value of this member. A default message id of 0 on the wire
        // is left out of both snapshots.
        i("sm_default_msg_id", m->sm_default_msg_id, 0);
        sm(m->short_message, m->sm_length);
        tlvs = m->tlv;
        break;
    }
    case SMPP_DELIVER_SM: {
        // schedule, validity and the default message are read and dropped
        const deliver_sm_t *m = (const deliver_sm_t *)p;
        t("service_type", m->service_type);
        i("sourceaddrton", m->source_addr_ton, -1);
        i("sourceaddrnpi", m->source_addr_npi, -1);
        t("sourceaddr", m->source_addr);
        i("destaddrton", m->dest_addr_ton, -1);
        i("destaddrnpi", m->dest_addr_npi, -1);
        t("destaddr", m->destination_addr);
        i("esm_class", m->esm_class, -1);
        i("protocol_id", m->protocol_id, 0);
        i("priority_flag", m->priority_flag, 0);
        i("registered_delivery", m->registered_delivery, -1);
        i("replace_if_present", m->replace_if_present_flag, 0);
        i("data_coding", m->data_coding, -1);
        sm(m->short_message, m->sm_length);
        tlvs = m->tlv;
        break;
    }
    case SMPP_DATA_SM: {
        const data_sm_t *m = (const data_sm_t *)p;
        t("service_type", m->service_type);
        i("sourceaddrton", m->source_addr_ton, -1);
        i("sourceaddrnpi", m->source_addr_npi, -1);
        t("sourceaddr", m->source_addr);
        i("destaddrton", m->dest_addr_ton, -1);
        i("destaddrnpi", m->dest_addr_npi, -1);
        t("destaddr", m->destination_addr);
        i("esm_class", m->esm_class, -1);
        i("registered_delivery", m->registered_delivery, -1);
        i("data_coding", m->data_coding, -1);
        tlvs = m->tlv;
        break;
    }
    case SMPP_SUBMIT_SM_RESP:
        t("messageid", ((const submit_sm_resp_t *)p)->message_id);
        break;
    case SMPP_DELIVER_SM_RESP:
        t("messageid", ((const deliver_sm_resp_t *)p)->message_id);
        break;
    case SMPP_DATA_SM_RESP:
        t("messageid", ((const data_sm_resp_t *)p)->message_id);
        break;
    case SMPP_QUERY_SM: {
        const query_sm_t *m = (const query_sm_t *)p;
        t("messageid", m->message_id);
        i("sourceaddrton", m->source_addr_ton, -1);
        i("sourceaddrnpi", m->source_addr_npi, -1);
        t("sourceaddr", m->source_addr);
        break;
    }
    case SMPP_QUERY_SM_RESP: {
        // final date and error code are options, the state a member
        const query_sm_resp_t *m = (const query_sm_resp_t *)p;
        t("messageid", m->message_id);
        if (m->final_date[0])
            s["oh:10033"] = "s:" + hex((const char *)m->final_date);
        i("message_state", m->message_state, 0);
        // Entered without a test for 0, since the option marks that the field was read and not
        // that it holds an error.
        s["oh:10034"] = "i:" + std::to_string(m->error_code);
        break;
    }
    case SMPP_CANCEL_SM: {
        const cancel_sm_t *m = (const cancel_sm_t *)p;
        t("service_type", m->service_type);
        t("messageid", m->message_id);
        i("sourceaddrton", m->source_addr_ton, -1);
        i("sourceaddrnpi", m->source_addr_npi, -1);
        t("sourceaddr", m->source_addr);
        i("destaddrton", m->dest_addr_ton, -1);
        i("destaddrnpi", m->dest_addr_npi, -1);
        t("destaddr", m->destination_addr);
        break;
    }
    case SMPP_REPLACE_SM: {
        const replace_sm_t *m = (const replace_sm_t *)p;
        t("messageid", m->message_id);
        i("sourceaddrton", m->source_addr_ton, -1);
        i("sourceaddrnpi", m->source_addr_npi, -1);
        t("sourceaddr", m->source_addr);
        t("schedule_delivery_time", m->schedule_delivery_time);
        t("validity_period", m->validity_period);
        i("registered_delivery", m->registered_delivery, -1);
        i("sm_default_msg_id", m->sm_default_msg_id, 0);
        sm(m->short_message, m->sm_length);
        break;
    }
    default:
        break; // header only
    }
    // The list stays null for commands whose branch sets none, so for those the loop does nothing.
    for (const tlv_t *x = tlvs; x; x = x->next)
        put_tlv(s, x->tag, smpp34_octets(id, x));
    return s;
}

// room for any PDU structure of libsmpp34, aligned for its pointers
union Smpp34Pdu {
    bind_transmitter_t bind;
    bind_transmitter_resp_t bindresp;
    submit_sm_t submit;
    deliver_sm_t deliver;
    data_sm_t data;
    query_sm_resp_t queryresp;
    replace_sm_t replace;
    cancel_sm_t cancel;
    generic_nack_t nack;
};

// Finds the list that has to be handed to destroy_tlv(). It must name the same commands whose TLVs
// smpp34_snapshot() reads; one missing here would leak its nodes.
const tlv_t *smpp34_tlvs(uint32_t id, const Smpp34Pdu &u)
{
    switch (id) {
    case SMPP_SUBMIT_SM:
        return u.submit.tlv;
    case SMPP_DELIVER_SM:
        return u.deliver.tlv;
    case SMPP_DATA_SM:
        return u.data.tlv;
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP:
        return u.bindresp.tlv;
    }
    return nullptr;
}

// A class of its own lets the same table be instantiated a second time, with fewer vectors, while
// the parameter type and the suite's set-up are inherited.
class Smpp34Test : public VectorTest {};

// Each 3.4 vector we encode unpacks with libsmpp34 to the fields and TLVs
// that our own decoder finds.
TEST_P(Smpp34Test, OurBytesUnpackToTheSameFields)
{
    const Vector &c = GetParam();
    Op built;
    built->header.command_id = c.id;
    built->header.command_status = (int)c.status;
    built->header.trn = (int)c.trn;
    c.fill(built.get());
    std::string bytes = encode(built.get(), c.version);
    Op back;
    ASSERT_EQ(decode(bytes, back.get(), c.version), 0);

    Smpp34Pdu u;
    // Zeroing makes strings that the unpacker does not fill empty and the TLV list null, so that
    // smpp34_snapshot() can read the structure whichever fields the PDU carried.
    memset(&u, 0, sizeof u);
    ASSERT_EQ(smpp34_unpack(c.id, &u, (const uint8_t *)bytes.data(), (int)bytes.size()), 0)
        << smpp34_strerror;
    // This library keeps the full length with the 16 header octets in it, while our header.datalen
    // counts the body alone.
    EXPECT_EQ(u.nack.command_length, bytes.size());
    EXPECT_EQ(u.nack.command_id, c.id);
    EXPECT_EQ(u.nack.command_status, c.status);
    EXPECT_EQ(u.nack.sequence_number, c.trn);
    Snap theirs = smpp34_snapshot(c.id, &u);
    // The nodes are freed only after the snapshot has copied their values, and before the
    // comparison, so a failing expectation does not leak them.
    destroy_tlv((tlv_t *)smpp34_tlvs(c.id, u));
    Snap ours = snapshot(back.get());
    EXPECT_EQ(show(ours), show(theirs));
}

// Drops the 3.3 vectors, which were built without most TLVs, and those that the library cannot
// read, such as a refused bind response without the NUL of its system_id.
std::vector<Vector> smpp34_vectors()
{
    std::vector<Vector> out;
    for (const Vector &v : vectors())
        if (v.version == 34 && v.smpp34)
            out.push_back(v);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Codec, Smpp34Test, ::testing::ValuesIn(smpp34_vectors()),
                         [](const ::testing::TestParamInfo<Vector> &i) { return i.param.name; });

// libsmpp34 TLV nodes for its packer
void add_tlv(tlv_t **list, unsigned tag, int width, const std::string &octets, long value = 0)
{
    tlv_t t;
    memset(&t, 0, sizeof t);
    t.tag = (uint16_t)tag;
    if (width == 1) {
        t.length = 1;
        t.value.val08 = (uint8_t)value;
    } else if (width == 2) {
        t.length = 2;
        t.value.val16 = (uint16_t)value;
    } else if (width == 4) {
        t.length = 4;
        t.value.val32 = (uint32_t)value;
    } else {
        t.length = (uint16_t)octets.size();
        memcpy(t.value.octet, octets.data(), octets.size());
    }
    // The node is a local, so the list has to keep its own copy; the test frees the list through
    // destroy_tlv().
    build_tlv(list, &t);
}

void copy_text(uint8_t *dst, const char *src)
{
    strcpy((char *)dst, src);
}

struct Packed {
    const char *name;
    uint32_t id;
    // Sets the body and, where needed, the status. The test has already filled in the command id
    // and the sequence number.
    std::function<void(Smpp34Pdu *)> fill;
};

// What libsmpp34 packs decodes with ours to the same members.
TEST(Smpp34Packs, TheGatewayReadsWhatLibsmpp34Packs)
{
    zorvtest::register_lists_and_options();
    const Packed cases[] = {
        {"bind_transceiver", SMPP_BIND_TRANSCEIVER,
         [](Smpp34Pdu *u) {
             copy_text(u->bind.system_id, "esme2");
             copy_text(u->bind.password, "pw:%/@");
             copy_text(u->bind.system_type, "SMS");
             u->bind.interface_version = 0x34;
             u->bind.addr_ton = 2;
             u->bind.addr_npi = 1;
             copy_text(u->bind.address_range, "^467");
         }},
        {"bind_receiver_resp", SMPP_BIND_RECEIVER_RESP,
         [](Smpp34Pdu *u) {
             copy_text(u->bindresp.system_id, "SMSC2");
             add_tlv(&u->bindresp.tlv, 0x0210, 1, "", 0x34);
         }},
        {"submit_sm", SMPP_SUBMIT_SM,
         [](Smpp34Pdu *u) {
             submit_sm_t &m = u->submit;
             copy_text(m.service_type, "CMT");
             m.source_addr_ton = 5;
             m.source_addr_npi = 0;
             copy_text(m.source_addr, "Bank");
             m.dest_addr_ton = 1;
             m.dest_addr_npi = 1;
             copy_text(m.destination_addr, "46709876543");
             m.esm_class = 0x40;
             m.protocol_id = 0x7F;
             m.priority_flag = 2;
             copy_text(m.validity_period, "000002000000000R");
             m.registered_delivery = 1;
             m.data_coding = 0xF5;
             m.sm_default_msg_id = 4;
             m.sm_length = 6;
             // Copied by count because the second octet is a NUL, at which a string copy would
             // stop. The count and sm_length have to agree.
             memcpy(m.short_message, "\x05\x00\x03\x2A\x02\x01", 6);
             // The list mixes the places a TLV can end up in: the first two go to integer members,
             // 0x0019 to an integer option, 0x0424 to a text member, and 0x1402, which the gateway
             // has no member for, to the string option oh:1402 with the value s:76656E646F72.
             add_tlv(&m.tlv, 0x0204, 2, "", 0x4321);
             add_tlv(&m.tlv, 0x020A, 2, "", 5000);
             add_tlv(&m.tlv, 0x0019, 1, "", 1);
             add_tlv(&m.tlv, 0x0424, 0, "a longer text in the payload");
             add_tlv(&m.tlv, 0x1402, 0, "vendor");
         }},
        {"deliver_sm", SMPP_DELIVER_SM,
         [](Smpp34Pdu *u) {
             deliver_sm_t &m = u->deliver;
             m.source_addr_ton = 1;
             m.source_addr_npi = 1;
             copy_text(m.source_addr, "46709876543");
             m.dest_addr_ton = 0;
             m.dest_addr_npi = 0;
             copy_text(m.destination_addr, "4670");
             m.esm_class = 0x04;
             m.sm_length = 4;
             memcpy(m.short_message, "stat", 4);
             add_tlv(&m.tlv, 0x001E, 0, "FFEE01");
             add_tlv(&m.tlv, 0x0427, 1, "", 5);
             add_tlv(&m.tlv, 0x0423, 0, std::string("\x01\x00\x22", 3));
         }},
        {"data_sm", SMPP_DATA_SM,
         [](Smpp34Pdu *u) {
             data_sm_t &m = u->data;
             copy_text(m.service_type, "WAP");
             m.source_addr_ton = 1;
             m.source_addr_npi = 1;
             copy_text(m.source_addr, "4670");
             m.dest_addr_ton = 1;
             m.dest_addr_npi = 1;
             copy_text(m.destination_addr, "46709876543");
             m.registered_delivery = 1;
             m.data_coding = 4;
             add_tlv(&m.tlv, 0x0017, 4, "", 86400);
             add_tlv(&m.tlv, 0x020E, 1, "", 2);
             add_tlv(&m.tlv, 0x0424, 0, "data");
         }},
        {"submit_sm_resp", SMPP_SUBMIT_SM_RESP,
         [](Smpp34Pdu *u) { copy_text(((submit_sm_resp_t *)u)->message_id, "77AB"); }},
        {"query_sm_resp", SMPP_QUERY_SM_RESP,
         [](Smpp34Pdu *u) {
             copy_text(u->queryresp.message_id, "77AB");
             copy_text(u->queryresp.final_date, "250102030405000+");
             u->queryresp.message_state = 3;
             u->queryresp.error_code = 9;
         }},
        {"cancel_sm", SMPP_CANCEL_SM,
         [](Smpp34Pdu *u) {
             copy_text(u->cancel.message_id, "77AB");
             u->cancel.source_addr_ton = 1;
             u->cancel.source_addr_npi = 1;
             copy_text(u->cancel.source_addr, "4670");
             u->cancel.dest_addr_ton = 1;
             u->cancel.dest_addr_npi = 1;
             copy_text(u->cancel.destination_addr, "46709876543");
         }},
        {"replace_sm", SMPP_REPLACE_SM,
         [](Smpp34Pdu *u) {
             copy_text(u->replace.message_id, "77AB");
             u->replace.source_addr_ton = 1;
             u->replace.source_addr_npi = 1;
             copy_text(u->replace.source_addr, "4670");
             copy_text(u->replace.schedule_delivery_time, "250102030405000+");
             u->replace.registered_delivery = 0;
             u->replace.sm_default_msg_id = 2;
             u->replace.sm_length = 3;
             memcpy(u->replace.short_message, "new", 3);
         }},
        {"enquire_link", SMPP_ENQUIRE_LINK, [](Smpp34Pdu *) {}},
        {"generic_nack", SMPP_GENERIC_NACK, [](Smpp34Pdu *u) { u->nack.command_status = 3; }},
    };
    for (const Packed &c : cases) {
        SCOPED_TRACE(c.name);
        Smpp34Pdu u;
        memset(&u, 0, sizeof u);
        // Written through nack, whose fields lie over the header of each structure. This comes
        // before fill(), so that a case such as generic_nack can still set its status.
        u.nack.command_id = c.id;
        u.nack.sequence_number = 99;
        c.fill(&u);
        uint8_t buf[2048];
        int len = 0;
        ASSERT_EQ(smpp34_pack(c.id, buf, sizeof buf, &len, &u), 0) << smpp34_strerror;
        // Taken from the structure after packing and before its TLV list is freed on the next
        // line.
        Snap theirs = smpp34_snapshot(c.id, &u);
        destroy_tlv((tlv_t *)smpp34_tlvs(c.id, u));
        Op ours;
        // Decoded as 3.4, because on 3.3 the TLVs would be passed over and the snapshots would
        // differ.
        ASSERT_EQ(decode(std::string((const char *)buf, (size_t)len), ours.get(), 34), 0);
        EXPECT_EQ(ours->header.command_id, c.id);
        EXPECT_EQ(ours->header.command_status, (int)u.nack.command_status);
        EXPECT_EQ(ours->header.trn, 99);
        EXPECT_EQ(ours->header.datalen, len - 16);
        EXPECT_EQ(show(snapshot(ours.get())), show(theirs));
    }
}

#else

// Carries the name of the real test, so a build without the library reports it as skipped instead
// of letting it vanish from the results.
TEST(Smpp34Packs, TheGatewayReadsWhatLibsmpp34Packs)
{
    GTEST_SKIP() << "libsmpp34 (libsmpp34-dev, scripts/install-deps) was not found at configure";
}

#endif

// ---- the parser's edge cases -----------------------------------------------------------------

struct ParseCase {
    const char *name;
    uint32_t id;
    int version;
    std::string body;
    // 0 when the body was read, -1 when an octet or a closing NUL is missing, -2 when sm_length
    // reaches past the end of the body.
    int result;
    // Compared only when result is 0; cases that fail leave it empty.
    Snap want; // the members and options read (the whole snapshot)
};

// The mandatory part of a submit_sm, which fits deliver_sm too because both have the same layout.
// The announced length and the text are separate arguments so that they can disagree:
// submit_head(cs("1"), 40, "short") promises 40 octets and brings five.
std::string submit_head(const std::string &source = cs("1"), int smlen = 2,
                        const std::string &sm = "hi")
{
    return cs("") + u8(1) + u8(1) + source + u8(1) + u8(1) + cs("2") + u8(0) + u8(0) + u8(0) +
           cs("") + cs("") + u8(0) + u8(0) + u8(0) + u8(0) + u8(smlen) + sm;
}

// What submit_head() with its defaults decodes to. Addresses and text are in hex, so "31" is the
// address "1". protocol_id, priority_flag and the other fields whose not-set value is 0 are
// missing, although the body carries them as 0.
const Snap kSubmitHead = {{"sourceaddrton", "1"}, {"sourceaddrnpi", "1"}, {"sourceaddr", "31"},
                          {"destaddrton", "1"},   {"destaddrnpi", "1"},   {"destaddr", "32"},
                          {"esm_class", "0"},     {"registered_delivery", "0"},
                          {"data_coding", "0"},   {"shortmessage", "6869"}};

// Works on its own copy, so kSubmitHead stays as it is for the next case. On a name in both maps
// the entry of more wins.
Snap with(Snap s, const Snap &more)
{
    for (const auto &[k, v] : more)
        s[k] = v;
    return s;
}

void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
};

// Calls the parser directly and not through decode(), so an empty body reaches it, and
// header.datalen plays no part: the body is just what op->data holds.
TEST_P(ParseTest, ReadsWhatTheBodyHolds)
{
    const ParseCase &c = GetParam();
    Op op;
    op->header.command_id = c.id;
    set(&op->data, c.body);
    Session s(c.version);
    EXPECT_EQ(smpp_parse_data(&s.cc, op.get()), c.result);
    // After a failure some members may already be filled, so nothing is claimed about them.
    if (c.result == 0) {
        EXPECT_EQ(show(snapshot(op.get())), show(c.want));
    }
}

// A faulty TLV does not fail the parse; it ends the reading of TLVs. In
// two_octet_tlv_too_short_stops the tag 0x020A has one octet where two are needed, so the sound
// 0x0204 behind it is not read either, and the result is still 0. Faults in the mandatory fields,
// by contrast, fail the whole PDU.
INSTANTIATE_TEST_SUITE_P(
    Edges, ParseTest,
    ::testing::Values(
        // the next TLV is read behind all three octets
        ParseCase{"one_octet_tlv_of_length_three", SMPP_SUBMIT_SM, 34,
                  submit_head() + tlv(0x020E, "\x05\x06\x07") + tlv(0x020F, u8(2)), 0,
                  with(kSubmitHead, {{"sar_total_segments", "5"}, {"sar_segment_seqnum", "2"}})},
        // what was read before stands
        ParseCase{"tlv_running_past_the_end", SMPP_SUBMIT_SM, 34,
                  submit_head() + tlv(0x0204, u16(7)) + u16(0x0424) + u16(50) + "abc", 0,
                  with(kSubmitHead, {{"user_message_reference", "7"}})},
        ParseCase{"tlv_cut_inside_its_header", SMPP_SUBMIT_SM, 34,
                  submit_head() + tlv(0x0204, u16(7)) + "\x02\x0A\x00", 0,
                  with(kSubmitHead, {{"user_message_reference", "7"}})},
        ParseCase{"two_octet_tlv_too_short_stops", SMPP_SUBMIT_SM, 34,
                  submit_head() + tlv(0x020A, u8(1)) + tlv(0x0204, u16(7)), 0, kSubmitHead},
        ParseCase{"source_addr_without_nul", SMPP_SUBMIT_SM, 34, cs("") + u8(1) + u8(1) + "4670",
                  -1, {}},
        ParseCase{"sm_length_past_the_end", SMPP_SUBMIT_SM, 34, submit_head(cs("1"), 40, "short"),
                  -2, {}},
        ParseCase{"octet_missing", SMPP_QUERY_SM, 34, cs("ID") + u8(1), -1, {}},
        ParseCase{"tlvs_ignored_on_3_3", SMPP_SUBMIT_SM, 33,
                  submit_head() + tlv(0x0204, u16(7)) + tlv(0x1401, "\x01\x02"), 0, kSubmitHead},
        ParseCase{"tlvs_read_on_5_0", SMPP_SUBMIT_SM, 50,
                  submit_head() + tlv(0x0204, u16(7)) + tlv(0x1401, "\x01\x02"), 0,
                  with(kSubmitHead, {{"user_message_reference", "7"}, {"oh:1401", "s:0102"}})},
        // a later octet-string TLV replaces the earlier; trailing NULs of the
        // receipt id go
        ParseCase{"receipted_id_trimmed_and_replaced", SMPP_DELIVER_SM, 34,
                  submit_head() + tlv(0x001E, cs("first")) + tlv(0x001E, std::string("AB\0\0", 4)),
                  0, with(kSubmitHead, {{"receipted_message_id", hex("AB")}})},
        ParseCase{"deliver_sm_drops_schedule_validity_default_id", SMPP_DELIVER_SM, 34,
                  cs("") + u8(1) + u8(1) + cs("1") + u8(1) + u8(1) + cs("2") + u8(0) + u8(0) +
                      u8(0) + cs(kSchedule) + cs(kValidity) + u8(0) + u8(1) + u8(0) + u8(3) +
                      u8(2) + "hi",
                  0, with(kSubmitHead, {{"replace_if_present", "1"}})},
        ParseCase{"bind_address_range_is_an_option", SMPP_BIND_TRANSMITTER, 34,
                  cs("sys") + cs("pw") + cs("") + u8(0x34) + u8(0) + u8(0) + cs("^4670"), 0,
                  {{"system_id", hex("sys")}, {"password", hex("pw")},
                   {"interface_version", "52"}, {"addr_ton", "0"}, {"addr_npi", "0"},
                   {"oh:1000d", "s:" + hex("^4670")}}},
        // a bind cut before its version octet fails; the preset is 0x33
        ParseCase{"bind_without_version_octet_fails", SMPP_BIND_RECEIVER, 34,
                  cs("sys") + cs("pw") + cs(""), -1, {}},
        ParseCase{"submit_sm_resp_without_nul_fails", SMPP_SUBMIT_SM_RESP, 34, "ABC", -1, {}},
        ParseCase{"unparsed_command_kept_raw", SMPP_ALERT_NOTIFICATION, 34, "raw bytes", 0, {}},
        ParseCase{"unknown_and_integer_tlvs_to_options", SMPP_DATA_SM, 34,
                  cs("") + u8(1) + u8(1) + cs("1") + u8(1) + u8(1) + cs("2") + u8(0) + u8(0) +
                      u8(0) + tlv(0x0019, u8(1)) + tlv(0x0501, u8(17)) + tlv(0x001D, cs("why")) +
                      tlv(0x0017, u32(60)),
                  0,
                  {{"sourceaddrton", "1"}, {"sourceaddrnpi", "1"}, {"sourceaddr", "31"},
                   {"destaddrton", "1"}, {"destaddrnpi", "1"}, {"destaddr", "32"},
                   {"esm_class", "0"}, {"registered_delivery", "0"}, {"data_coding", "0"},
                   {"oh:19", "i:1"}, {"oh:501", "i:17"}, {"oh:1d", "s:" + hex(cs("why"))},
                   {"qos_time_to_live", "60"}}},
        ParseCase{"empty_body_fails", SMPP_SUBMIT_SM, 34, "", -1, {}}),
    [](const ::testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

// ---- lengths the encoder keeps in step with what it writes -----------------------------------

struct LengthCase {
    const char *name;
    std::function<void(smpp_op_t *)> fill;
    // Merged into the fixed fields by the test; a case whose value must not be written leaves it
    // empty.
    Snap want; // what the decoded submit_sm holds beyond the fixed fields
};

void PrintTo(const LengthCase &c, std::ostream *os)
{
    *os << c.name;
}

class LengthTest : public ::testing::TestWithParam<LengthCase> {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
};

// A text too long for its length field is cut to what the field can
// announce, so the parameters after it still read as written.
TEST_P(LengthTest, TheParametersAfterALongValueStillRead)
{
    const LengthCase &c = GetParam();
    Op op;
    op->header.command_id = SMPP_SUBMIT_SM;
    // Gives the mandatory integers definite values. Left at -1 they would be written as the octet
    // FF and come back as 255.
    op->sourceaddrton = op->sourceaddrnpi = op->destaddrton = op->destaddrnpi = 1;
    op->esm_class = op->registered_delivery = op->data_coding = 0;
    set(&op->sourceaddr, "1");
    set(&op->destaddr, "2");
    op->user_message_reference = 7;
    c.fill(op.get());
    std::string bytes = encode(op.get(), 34);
    Op back;
    ASSERT_EQ(decode(bytes, back.get(), 34), 0);
    Snap want = with({{"sourceaddrton", "1"}, {"sourceaddrnpi", "1"}, {"sourceaddr", "31"},
                      {"destaddrton", "1"}, {"destaddrnpi", "1"}, {"destaddr", "32"},
                      {"esm_class", "0"}, {"registered_delivery", "0"}, {"data_coding", "0"},
                      {"user_message_reference", "7"}},
                     c.want);
    EXPECT_EQ(show(snapshot(back.get())), show(want));
}

// sm_length is one octet and a TLV length two, hence the cuts at 255 and 65535. Without a cut, 300
// would be announced as 300 - 256 = 44, and the other 256 octets would be taken for TLVs. The
// option key does not fit a 16-bit tag; cut down to its low half it would pass for some other
// parameter, so nothing is written.
INSTANTIATE_TEST_SUITE_P(
    Mended, LengthTest,
    ::testing::Values(
        LengthCase{"short_message_above_255_octets",
                   [](smpp_op_t *op) { set(&op->shortmessage, std::string(300, 'x')); },
                   {{"shortmessage", hex(std::string(255, 'x'))}}},
        LengthCase{"payload_above_65535_octets",
                   [](smpp_op_t *op) { set(&op->message_payload, std::string(70000, 'p')); },
                   {{"message_payload", hex(std::string(65535, 'p'))}}},
        // a mandatory field's key is no tag: the option is not written
        LengthCase{"option_key_beyond_16_bits",
                   [](smpp_op_t *op) {
                       qap_option_add(&op->oh, SMPP_FIELD_ADDRESSRANGE, "4670");
                   },
                   {}}),
    [](const ::testing::TestParamInfo<LengthCase> &i) { return std::string(i.param.name); });

// ---- the PDU object -----------------------------------------------------------------------------

TEST(SmppOp, InitialValuesMarkEveryFieldUnset)
{
    Op op;
    EXPECT_TRUE(snapshot(op.get()).empty());
    EXPECT_EQ(op->sm_length, -1);
    // Until something larger is stored, the body lives in the array that the caller passed to
    // smpp_op_init().
    EXPECT_EQ(op->data.ptr, op.buf);
    // nothing is written for an unset PDU's optional parameters
    op->header.command_id = SMPP_SUBMIT_SM;
    std::string bytes = encode(op.get(), 34);
    // Not-set members still take up their mandatory octets: those held as -1 go out as FF, those
    // held as 0 as 00. The last octet is sm_length; it is 0 although the member is -1, because the
    // encoder counts the text. The whole comes to 17 octets, a number the next test relies on.
    EXPECT_EQ(hex(bytes.substr(16)), hex(cs("") + u8(-1) + u8(-1) + cs("") + u8(-1) + u8(-1) +
                                         cs("") + u8(-1) + u8(0) + u8(0) + cs("") + cs("") +
                                         u8(-1) + u8(0) + u8(-1) + u8(0) + u8(0)));
}

// The PDU takes 16 octets of header, 17 of mandatory fields and 200 of text, 233 in all, which 64
// octets of storage cannot hold. The pointer must have moved off the caller's array while the
// encoded bytes stay complete.
TEST(SmppOp, BodyGrowsOnTheHeapBeyondTheCallersStorage)
{
    char small[64];
    smpp_op_t op;
    smpp_op_init(&op, small, sizeof small);
    op.header.command_id = SMPP_SUBMIT_SM;
    set(&op.shortmessage, std::string(200, 'y'));
    std::string bytes = encode(&op, 34);
    EXPECT_EQ(bytes.size(), 16u + 17u + 200u);
    EXPECT_NE(op.data.ptr, small);
    // This test uses smpp_op_t without the Op wrapper to choose a small buffer, so it has to clear
    // the object itself.
    smpp_op_clear(&op);
}

// Sets one example of each kind, copied and not copied. The trn, esm_class, the address range, the
// readable sender and the options stay behind, so whoever uses a duplicate has to fill those in
// again.
TEST(SmppOp, DupCopiesTheBodyAndTextsOnly)
{
    zorvtest::register_lists_and_options();
    Op op;
    op->header.command_id = SMPP_SUBMIT_SM;
    op->header.trn = 5;
    op->esm_class = 3;
    set(&op->data, "raw body");
    set(&op->sourceaddr, "4670");
    set(&op->password, "pw");
    set(&op->address_range, "ar");
    set(&op->sourceaddr_readable, "readable");
    set(&op->its_session_info, "\x01\x02");
    set(&op->receipted_message_id, "rid");
    qap_option_add(&op->oh, 0x1401, "x");
    smpp_op_t *d = smpp_op_dup(op.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(str(d->data), "raw body");
    EXPECT_EQ(d->header.trn, 0);
    // A comparison of the whole snapshot, so it also fails when the duplicate starts to carry
    // something that is not in this list.
    EXPECT_EQ(show(snapshot(d)), show({{"sourceaddr", hex("4670")},
                                       {"password", hex("pw")},
                                       {"its_session_info", "0102"},
                                       {"receipted_message_id", hex("rid")}}));
    // A duplicate belongs to the caller and goes back through smpp_op_free(), which also accepts
    // null; duplicating null gives null.
    smpp_op_free(d);
    smpp_op_free(nullptr);
    EXPECT_EQ(smpp_op_dup(nullptr), nullptr);
}

TEST(SmppOp, MessageIsThePayloadElseTheShortMessage)
{
    Op op;
    // Starts with a value that neither text has as its length, so the test fails if the call does
    // not set it.
    unsigned len = 99;
    set(&op->shortmessage, "short");
    const char *m = smpp_op_message(op.get(), &len);
    EXPECT_EQ(std::string(m, len), "short");
    set(&op->message_payload, "payload");
    m = smpp_op_message(op.get(), &len);
    EXPECT_EQ(std::string(m, len), "payload");
}

// Each decimal digit takes one nibble: 34 is 3 * 16 + 4, which is 0x34 or 52. The pairs 0 and 9
// hold the case where the upper digit is 0.
TEST(SmppOp, InterfaceVersionsTravelAsDecimalNibbles)
{
    const std::pair<int, int> cases[] = {{33, 0x33}, {34, 0x34}, {50, 0x50}, {0, 0}, {9, 0x09}};
    for (const auto &[dec, hx] : cases) {
        EXPECT_EQ(dec2hex(dec), hx) << dec;
        EXPECT_EQ(hex2dec(hx), dec) << dec;
    }
}

// ---- the reader over loopback TCP ----------------------------------------------------------------

class ReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        connector_init();
        // This name, with the number of the instance, is the prefix "(smpp-reader,0)" that the log
        // tests look for.
        c_ = connector_create("smpp-reader");
        c_->type = CONNECTOR_TYPE_OUTGOING;
        c_->protocol = PROTOCOL_SMPP;
        connector_add(c_);
        connector_conf_begin(c_);
        connector_conf_publish(c_);
        // Raised so that the hex dumps and warnings are written out; the log tests search for
        // them.
        connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
        cc_ = connector_createchild(c_);
        // With 3.4 the TLVs are read, which the submit case of the stream test depends on.
        cc_->interfaceversion = 34;
    }

    void TearDown() override
    {
        // The connection is reached through cc_, so it is let go before release_connectors() takes
        // the connector and its instance away.
        BUFF *fb = fd_fb_get_for_close(cc_->FD);
        fd_fb_release(cc_->FD, fb);
        fd_fb_release(cc_->FD, fb);
        zorvtest::release_connectors();
    }

    // the instance reads from a fresh connection whose peer end is returned
    std::unique_ptr<TcpPair> connect()
    {
        auto p = std::make_unique<TcpPair>();
        if (p->ours >= 0)
            fd_fb_create(cc_->FD, p->ours);
        return p;
    }

    // The time limit is in tenths of a second, so 5 waits half a second and 30 waits three. Inside
    // the fixture this name hides the system's read(), while write() in the tests is still the
    // system call.
    int read(smpp_op_t *op, int tenths)
    {
        deadline_t d;
        deadline_init(tenths, &d);
        return smpp_read_operation(cc_, op, &d);
    }

    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

struct Piece {
    // Counted from the start of the writer, not from the piece before: {0, ...}, {150, ...}, {300,
    // ...} are sent 150 ms apart.
    int after_ms;
    std::string bytes;
};

struct ReadCase {
    const char *name;
    std::vector<Piece> pieces;
    bool peer_closes; // after its pieces
    int deadline_tenths;
    // 0 for a PDU read, -1 when no octet came in time, -2 when it was cut short by silence or by
    // the peer closing, 2 for a refused length.
    int result;
    // Stays 0 when no full header arrived or its length was refused. When the header was read and
    // the body was not, it already holds the command.
    uint32_t command_id; // after the read
    int datalen;
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name;
}

// ReaderTest is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in the Test base a second time.
class ReaderTimingTest : public ReaderTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReaderTimingTest, ReadsOnePduOrSaysWhy)
{
    const ReadCase &c = GetParam();
    auto pair = connect();
    ASSERT_GE(pair->ours, 0);
    // The writer needs a thread of its own, because the reader blocks while the pieces are still
    // on their way. Between here and join() there must be no ASSERT in the main thread: returning
    // with the thread still joinable would end the program.
    std::thread writer([&] {
        auto start = std::chrono::steady_clock::now();
        for (const Piece &p : c.pieces) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(p.after_ms));
            ASSERT_EQ(write(pair->peer, p.bytes.data(), p.bytes.size()), (ssize_t)p.bytes.size());
        }
        // Closes the sending half alone. The reader sees the end of the stream, while the peer can
        // still receive, which the last check needs in order to notice an answer.
        if (c.peer_closes)
            shutdown(pair->peer, SHUT_WR);
    });
    Op op;
    int rc = read(op.get(), c.deadline_tenths);
    writer.join();
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(op->header.command_id, c.command_id);
    // After a failed read the length says nothing useful, so it is compared for success only.
    if (rc == 0) {
        EXPECT_EQ(op->header.datalen, c.datalen);
    }
    EXPECT_TRUE(pair->peer_got_nothing());
}

// The body is "ID1" with its NUL, two octets and "4670" with its NUL, 11 in all, so the PDU has 27
// octets. The cases below cut it at 5, 11, 16 and 20: inside the header, at its end and inside the
// body.
const std::string kQuery = pdu(SMPP_QUERY_SM, 0, 9, cs("ID1") + u8(1) + u8(1) + cs("4670"));

INSTANTIATE_TEST_SUITE_P(
    Loopback, ReaderTimingTest,
    ::testing::Values(
        ReadCase{"header_in_three_pieces",
                 {{0, kQuery.substr(0, 5)}, {150, kQuery.substr(5, 6)}, {300, kQuery.substr(11)}},
                 false, 30, 0, SMPP_QUERY_SM, (int)kQuery.size() - 16},
        ReadCase{"part_of_a_header_then_silence", {{0, kQuery.substr(0, 9)}}, false, 5, -2, 0, 0},
        ReadCase{"nothing", {}, false, 5, -1, 0, 0},
        ReadCase{"closed_before_a_header", {}, true, 30, -2, 0, 0},
        // the body's second counts from the header's arrival, not from the
        // caller's deadline
        ReadCase{"body_later_than_a_second",
                 {{0, kQuery.substr(0, 16)}, {2500, kQuery.substr(16)}}, false, 50, -2,
                 SMPP_QUERY_SM, 0},
        ReadCase{"body_within_its_second",
                 {{0, kQuery.substr(0, 16)}, {300, kQuery.substr(16)}}, false, 50, 0,
                 SMPP_QUERY_SM, (int)kQuery.size() - 16},
        ReadCase{"closed_inside_the_body", {{0, kQuery.substr(0, 20)}}, true, 30, -2,
                 SMPP_QUERY_SM, 0},
        ReadCase{"length_16_has_no_body", {{0, pdu(SMPP_ENQUIRE_LINK, 0, 3, "")}}, false, 30, 0,
                 SMPP_ENQUIRE_LINK, 0},
        ReadCase{"length_15_refused",
                 {{0, u32(15) + u32(SMPP_ENQUIRE_LINK) + u32(0) + u32(3)}}, false, 30, 2, 0, 0},
        ReadCase{"length_100017_refused",
                 {{0, u32(100017) + u32(SMPP_SUBMIT_SM) + u32(0) + u32(3)}}, false, 30, 2, 0, 0},
        ReadCase{"length_100016_read",
                 {{0, pdu(SMPP_ENQUIRE_LINK, 0, 3, std::string(100000, 'z'))}}, false, 30, 0,
                 SMPP_ENQUIRE_LINK, 100000}),
    [](const ::testing::TestParamInfo<ReadCase> &i) { return std::string(i.param.name); });

// One connection through a table of PDUs: each is read whole, a request
// that does not parse comes back with the status to answer it with (a
// length past the body ESME_RINVMSGLEN, anything else ESME_RSYSERR) and a
// WARNING line, a response that does not parse is dropped, and the stream
// stays in step. The reader itself answers nothing.
TEST_F(ReaderTest, AStreamOfPdusStaysInStep)
{
    auto pair = connect();
    ASSERT_GE(pair->ours, 0);
    const struct {
        const char *name;
        std::string bytes;
        int result;
        uint32_t id;
        int trn;
        const char *error; // the WARNING line expected, or ""
        // The header's status after the read. For a request that failed to parse the reader puts
        // the status for the answer there; for the other cases it stays 0, the value that was
        // sent.
        uint32_t status = 0;
    } cases[] = {
        {"query", kQuery, 0, SMPP_QUERY_SM, 9, ""},
        {"source_addr_without_nul", pdu(SMPP_SUBMIT_SM, 0, 10, cs("") + u8(1) + u8(1) + "4670"),
         SMPP_READ_UNPARSED, SMPP_SUBMIT_SM, 10, "parse data failed for op 4 trn 10 ret -1", 0x08},
        {"sm_length_past_the_end", pdu(SMPP_SUBMIT_SM, 0, 11, submit_head(cs("1"), 40, "short")),
         SMPP_READ_UNPARSED, SMPP_SUBMIT_SM, 11, "parse data failed for op 4 trn 11 ret -2", 0x01},
        {"a response without its NUL", pdu(SMPP_SUBMIT_SM_RESP, 0, 14, "77"), -1,
         SMPP_SUBMIT_SM_RESP, 14, "parse data failed for op 80000004 trn 14 ret -1"},
        {"submit", pdu(SMPP_SUBMIT_SM, 0, 12, submit_head() + tlv(0x0204, u16(7))), 0,
         SMPP_SUBMIT_SM, 12, ""},
        {"enquire_link", pdu(SMPP_ENQUIRE_LINK, 0, 13, ""), 0, SMPP_ENQUIRE_LINK, 13, ""},
    };
    zorvtest::LogCapture log(XLOG_DEBUG2);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(write(pair->peer, k.bytes.data(), k.bytes.size()), (ssize_t)k.bytes.size());
        Op op;
        // (each case with its own allowance of a peer's faults a second)
        cc_->peerfault_second = 0;
        log.begin();
        int rc = read(op.get(), 30);
        std::string lines = log.end();
        EXPECT_EQ(rc, k.result);
        EXPECT_EQ(op->header.command_id, k.id);
        EXPECT_EQ(op->header.trn, k.trn);
        EXPECT_EQ((uint32_t)op->header.command_status, k.status);
        // An empty error text means that the PDU must be read without a complaint, so the log is
        // searched for any "failed" instead.
        if (*k.error) {
            EXPECT_NE(lines.find(std::string("smpp_read_operation: (smpp-reader,0) ") + k.error),
                      std::string::npos)
                << lines;
        } else {
            EXPECT_EQ(lines.find("failed"), std::string::npos) << lines;
        }
        EXPECT_TRUE(pair->peer_got_nothing());
    }
}

// A refused length leaves the body in the stream: the reader's caller
// decides what becomes of it.
TEST_F(ReaderTest, RefusedLengthLeavesTheBodyUnread)
{
    auto pair = connect();
    ASSERT_GE(pair->ours, 0);
    // The header announces 100017 octets but only three follow, enough to show whether the reader
    // touched the body.
    std::string bytes = u32(100017) + u32(SMPP_SUBMIT_SM) + u32(0) + u32(4) + "XYZ";
    ASSERT_EQ(write(pair->peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    Op op;
    EXPECT_EQ(read(op.get(), 30), 2);
    // The command id is 0 after a refusal although the header named a submit_sm, while the trn is
    // kept, so the caller can still refer to the PDU by its number.
    EXPECT_EQ(op->header.command_id, 0u);
    EXPECT_EQ(op->header.trn, 4);
    EXPECT_EQ(op->data.len, 0u);
    vbuf_t rest;
    vbuf_init0(&rest);
    deadline_t d;
    deadline_init(10, &d);
    // Reads the three octets through the same instance, not from the bare socket, so octets
    // already taken into its buffer would be found too.
    EXPECT_EQ(cc_interruptable_read(cc_, &rest, 3, &d), 0);
    EXPECT_EQ(str(rest), "XYZ");
    vbuf_freeptr(&rest);
}

// the octets as the DEBUG hex dump writes them
std::string spaced(const std::string &bytes)
{
    std::string h;
    for (unsigned char ch : bytes) {
        char x[4];
        snprintf(x, sizeof x, "%02X ", ch);
        h += x;
    }
    return h;
}

// A bind's body holds the password: the DEBUG dump shows its header only.
TEST_F(ReaderTest, BindBodyIsNotDumped)
{
    auto pair = connect();
    ASSERT_GE(pair->ours, 0);
    const std::string secret = "Zq/@:%9";
    std::string bind = pdu(SMPP_BIND_TRANSCEIVER, 0, 1,
                           cs("esme") + cs(secret) + cs("") + u8(0x34) + u8(0) + u8(0) + cs(""));
    std::string query = kQuery;
    zorvtest::LogCapture log(XLOG_DEBUG2);
    // The query is the counter-check. Its body has to appear in the dump, which shows that bodies
    // are dumped at this log level and that the bind's is missing on purpose.
    for (const std::string &b : {bind, query}) {
        ASSERT_EQ(write(pair->peer, b.data(), b.size()), (ssize_t)b.size());
        Op op;
        log.begin();
        ASSERT_EQ(read(op.get(), 30), 0);
        std::string lines = log.end();
        const std::string dump = "xpdudump: (smpp-reader,0) ";
        EXPECT_NE(lines.find(dump + spaced(b.substr(0, 16))), std::string::npos) << lines;
        // Compares two truths: the body is found in the log exactly when the PDU is the query. A
        // missing dump of the query fails as well as a dumped bind.
        EXPECT_EQ(lines.find(dump + spaced(b.substr(16))) != std::string::npos, b == query)
            << lines;
        // Looks for the password both as text and as hex, so it must not turn up in any other log
        // line of the read either.
        EXPECT_EQ(lines.find(secret), std::string::npos);
        EXPECT_EQ(lines.find(spaced(secret)), std::string::npos);
    }
}

} // namespace
