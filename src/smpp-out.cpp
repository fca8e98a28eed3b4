// Messages and receipts written out over SMPP: which PDU a message part
// becomes, and the builders that fill it from the part, the entry's options
// and the connector's settings before the common send path of the session
// queues it for the writer.
#include "smpp-out.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connector.h"
#include "connectoraddr.h"
#include "connectorout.h"
#include "connectorutil.h"
#include "dlrtype.h"
#include "log.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "smpp.h"
#include "string.h"
#include "udh.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"
#include "smpp-internal.h"

namespace {

// gateway result codes of a refused part
constexpr int RC_NOT_ALLOWED = 6;   // not allowed in this state
constexpr int RC_INVALID_DATA = 11; // invalid message data

// a short_message holds at most this much; more goes to message_payload
constexpr int SHORT_MESSAGE_MAX = 254;

// Longest key text accepted in front of a custom option's value. It is also the longest text
// whole_integer() takes, so the two limits must be raised together.
constexpr int CUSTOM_KEY_MAX = 30;
// Lowest tag an entry's own options may name. Keys set on the connector go through
// smpp_add_hlr_optional(), which accepts a tag from 1 upwards.
constexpr int CUSTOM_TAG_MIN = 0x1400;

// TON of an alphanumeric address
constexpr int TON_ALPHANUMERIC = 5;

// The version is two decimal digits, 34 for SMPP 3.4. Without a session 3.4 is assumed.
inline int version_of(const connectorchild_t *cc)
{
    return cc ? cc->interfaceversion : 34;
}

// The index must fit the constant tested: CONN_F_ bits are in word 0, CONN_F2_ in word 1 and
// CONN_F3_ in word 2. A constant tested against another word would read an unrelated bit.
inline int flags_of(connectorchild_t *cc, int index)
{
    return cc ? connector_getflags(cc->connector, index) : 0;
}

inline bool is_incoming(const connectorchild_t *cc)
{
    return cc && cc->connector && cc->connector->type == CONNECTOR_TYPE_INCOMING;
}

// For fields that come from one entry option alone, with no connector default behind it as
// service_type has.
void set_option_text(vbuf_t *v, const QE *qe, int key)
{
    int len = 0;
    const char *text = qe_option_get2(qe, key, &len);
    set_text(v, text, len);
}

// service_type: the forced value, else the entry's, else the connector's
void set_service_type(connector_t *c, const QE *qe, smpp_op_t *op)
{
    int len = 0;
    const char *type = connector_fqeoption_get2(c, qe, QAP_OPTION_SERVICETYPE, &len);
    // A negative length marks a text whose length was not given, so it is measured here.
    if (type && len < 0)
        len = (int)strlen(type);
    set_text(&op->service_type, type, len);
}

// A text and header too long for any length field: the centre would read
// its tail as further fields, so the part is refused instead.
bool too_long(connectorchild_t *cc, const char *fn, QE *qe, int len)
{
    // When this is true smpp_build_message() has copied nothing into op, so a builder must return
    // without encoding.
    if (len <= SMPP_TLV_MAX)
        return false;
    CCLOG(cc, XLOG_WARNING, "%s: %s message %s of %d octets is longer than SMPP can carry\n", fn,
          cc_name(cc), qe_id_s(qe), len);
    return true;
}

// A text and header that only short_message may carry (replace_sm, and
// every PDU of a 3.3 session, which has no message_payload) and that do not
// fit it: sent, the PDU would leave with an empty short_message.
bool too_long_for_short_message(connectorchild_t *cc, const char *fn, QE *qe, int len,
                                const char *what)
{
    // The same constant makes smpp_build_message() choose message_payload, so a text that passes
    // here is in short_message unless the caller asked for the payload. 254 octets pass, 255 do
    // not.
    if (len <= SHORT_MESSAGE_MAX)
        return false;
    CCLOG(cc, XLOG_WARNING, "%s: %s %s of %s has %d octets, more than %d\n", fn, cc_name(cc),
          what, qe_id_s(qe), len, SHORT_MESSAGE_MAX);
    return true;
}

// The length counts header and text together, so a part with a header but no text is not empty.
// Without the connector flag an empty message is sent like any other.
bool refused_empty(connectorchild_t *cc, const char *fn, QE *qe, int len)
{
    if (len != 0 || !(flags_of(cc, 0) & CONN_F_REJECT_EMPTY))
        return false;
    CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s\n", fn, cc_name(cc), qe_id_s(qe));
    return true;
}

// the receipt's own TLVs: its state and the id it reports on, the same id
// as the receipt text's
void set_receipt_tlvs(connectorchild_t *cc, smpp_op_t *op, QE *qe)
{
    op->message_state2 = smpp_statusfrommgp((unsigned)qe_option_getint(qe, QAP_OPTION_STATUS, 11));
    // The NUL that ends this value in SMPP is added only when the entry names an id. Otherwise a
    // lone NUL could make a field of one octet out of nothing.
    bool has_id = qe_option_get(qe, QAP_OPTION_MESSAGEIDIN) != nullptr;
    smpp_receipt_id(cc, qe, &op->receipted_message_id);
    if (has_id)
        vbuf_appendbyte(&op->receipted_message_id, '\0');
}

// a TLV under tag; a value its length field cannot announce is left out
void add_tlv(connectorchild_t *cc, smpp_op_t *op, int tag, const char *value, int len)
{
    if (len > SMPP_TLV_MAX) {
        CCLOG(cc, XLOG_WARNING, "%s: %s field 0x%04x of %d octets is too long for SMPP, not sent\n",
              "smpp_add_optionals", cc_name(cc), tag, len);
        return;
    }
    // A tag that has a member of its own in op is set there, in place of what a builder stored
    // earlier; adding it to the option list as well could send the tag twice. Other tags go to
    // that list.
    if (vbuf_t *m = smpp_op_tlv_member(op, tag)) {
        set_text(m, value, len);
        return;
    }
    qap_option_add2(&op->oh, tag, value, len);
}

// the whole text is a C integer (decimal, octal, or hexadecimal with 0x)
bool whole_integer(const char *text, int len, long *out)
{
    // The upper limit keeps the copy and its NUL inside buf. An empty text is not a number.
    if (len <= 0 || len > 30)
        return false;
    char buf[32];
    // The text is a slice of a longer value and has no NUL of its own; strtol() on the original
    // would run on into whatever follows the key.
    memcpy(buf, text, (size_t)len);
    buf[len] = '\0';
    char *end = nullptr;
    errno = 0;
    long v = strtol(buf, &end, 0);
    // Catches overflow, a text without digits and trailing characters: "5121" and "0x1401" both
    // give 5121, "5121x" is refused. strtol() also accepts a sign, so callers must check the
    // range.
    if (errno != 0 || end == buf || *end != '\0')
        return false;
    *out = v;
    return true;
}

// hexadecimal text into octets; false for an odd length or a non-hex digit
bool decode_hex(const char *hex, int len, vbuf_t *out)
{
    // An odd length returns before the buffer is initialised here, so the caller must have
    // initialised it already if it frees it afterwards. An empty text succeeds with an empty
    // result.
    if (len % 2 != 0)
        return false;
    vbuf_init(out);
    for (int i = 0; i < len; i += 2) {
        // The cast keeps octets above 127 from becoming negative indexes into the table.
        int hi = index_hex[(unsigned char)hex[i]], lo = index_hex[(unsigned char)hex[i + 1]];
        // On failure the buffer keeps the octets decoded so far, so its content counts only when
        // the result is true.
        if (hi < 0 || lo < 0)
            return false;
        // "4a" becomes 4 << 4 | 10, the octet 0x4a.
        vbuf_appendbyte(out, (char)(hi << 4 | lo));
    }
    return true;
}

// Carries session and operation through the single pointer the option walk hands on. It lives on
// the stack of smpp_add_optionals() and is valid only during that walk.
struct OptionWalk {
    connectorchild_t *cc;
    smpp_op_t *op;
};

// Called for the options of the entry's list; just the two kinds that hold a free tag and value
// are passed on, the rest are skipped.
void walk_option(qap_option_t *option, void *arg)
{
    OptionWalk *w = (OptionWalk *)arg;
    if (option->key == QAP_OPTION_SMPPOPTION || option->key == QAP_OPTION_CUSTOM_OPTION)
        smpp_appendoptional(w->cc, w->op, option);
}

} // namespace

extern "C" {

// ==== choosing the PDU =====================================================================

int smpp_send(connectorthread_t *ct, qepdu_t *qepdu)
{
    static const char fn[] = "smpp_send";
    // Nothing has been released when this returns -1, so the part still belongs to the caller.
    if (!ct || !ct->cc || !qepdu || !qepdu->qe)
        return -1;
    connectorchild_t *cc = ct->cc;
    QE *qe = qepdu->qe;
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NOT_SET);
    // only a raw entry can be the relay's; any other goes on below. A raw
    // entry holds a PDU as it came, of any command: no relay taking it, it
    // is not offered, rather than written as a message of its options.
    if (msgtype == QAP_MSGTYPE_RAW) {
        if (smpp_send_raw(ct, qepdu, 1) == 1)
            return 0;
        CCLOG(cc, XLOG_WARNING, "%s: %s raw qe %s but no relay session, not sent\n", fn,
              cc_name(cc), qe_id_s(qe));
        return -1;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter for qe %s, msgtype %d state 0x%02x\n", fn, cc_name(cc),
          qe_id_s(qe), msgtype, (unsigned)cc_getstate(cc));
    if (msgtype == QAP_MSGTYPE_LOGIN) {
        // a relayed client's bind: it never travels as a message
        qe->op_after_unlock = QE_OP_FREE;
        // The entry is marked before its part is released, and qepdu must not be used after this
        // call. The 0 tells the caller that the part is dealt with.
        qepdu_free(qepdu);
        return 0;
    }
    const connconf_t *conf = connector_conf(cc->connector);
    // The entry's own operation comes before the connector's, and a plain send is the last resort.
    int operation = qe_option_getint(qe, QAP_OPTION_SMSCOP, conf ? conf->smscop : SMPP_SMSCOP_SEND);
    int version = version_of(cc);
    if (version <= 33) {
        if (operation == SMPP_SMSCOP_SEND2)
            operation = SMPP_SMSCOP_SEND; // 3.3 has no data_sm
    } else if (qe_option_getint(qe, QAP_OPTION_MESSAGEMODE, -1) == 2) {
        // Message mode 2 can be expressed only in data_sm, so it overrides whatever operation was
        // chosen above.
        operation = SMPP_SMSCOP_SEND2;
    }
    // These message types decide the PDU alone. As they are tested before the operation, mode 2
    // cannot turn a query or a delete into data_sm.
    switch (msgtype) {
    case QAP_MSGTYPE_DELETE:
        return smpp_op_cancel_sm(ct, qepdu);
    case QAP_MSGTYPE_MODIFY:
        return smpp_op_replace_sm(ct, qepdu);
    case QAP_MSGTYPE_QUERY:
        return smpp_op_query_sm(ct, qepdu);
    default:
        break;
    }
    switch (operation) {
    case SMPP_SMSCOP_SEND:
        // An incoming connector's session gets deliver_sm, any other submit_sm. One builder serves
        // both and tells them apart by the command id.
        return smpp_op_submit_and_deliver_sm(
            ct, qepdu, (int)(is_incoming(cc) ? SMPP_DELIVER_SM : SMPP_SUBMIT_SM));
    case SMPP_SMSCOP_SEND2:
        return smpp_op_data_sm(ct, qepdu);
    case SMPP_SMSCOP_DELETE:
        return smpp_op_cancel_sm(ct, qepdu);
    case SMPP_SMSCOP_REPLACE:
        return smpp_op_replace_sm(ct, qepdu);
    case SMPP_SMSCOP_QUERY:
        return smpp_op_query_sm(ct, qepdu);
    default:
        CCLOG(cc, XLOG_WARNING, "%s: %s operation %d of qe %s is not offered by SMPP\n", fn,
              cc_name(cc), operation, qe_id_s(qe));
        return -1;
    }
}

// The builder is handed over as a callback and takes its operation, part and command id from the
// argument block. It answers 0 when the PDU is encoded, or a gateway result code when the part is
// refused.
int smpp_op_submit_and_deliver_sm(connectorthread_t *ct, qepdu_t *qepdu, int command_id)
{
    return smpp_push_op_qepdu(ct, (unsigned)command_id, smpp_build_submit, qepdu);
}

int smpp_op_data_sm(connectorthread_t *ct, qepdu_t *qepdu)
{
    return smpp_push_op_qepdu(ct, SMPP_DATA_SM, smpp_build_data, qepdu);
}

int smpp_op_replace_sm(connectorthread_t *ct, qepdu_t *qepdu)
{
    return smpp_push_op_qepdu(ct, SMPP_REPLACE_SM, smpp_build_replace, qepdu);
}

int smpp_op_cancel_sm(connectorthread_t *ct, qepdu_t *qepdu)
{
    return smpp_push_op_qepdu(ct, SMPP_CANCEL_SM, smpp_build_cancel, qepdu);
}

int smpp_op_query_sm(connectorthread_t *ct, qepdu_t *qepdu)
{
    return smpp_push_op_qepdu(ct, SMPP_QUERY_SM, smpp_build_query, qepdu);
}

// ==== the builders =========================================================================

int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg)
{
    static const char fn[] = "smpp_build_submit";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    smpp_op_t *op = &arg->op;
    qepdu_t *part = arg->qepdu;
    QE *qe = part->qe;
    const connconf_t *conf = connector_conf(c);
    // Schedule, validity, replace_if_present and the USSD operation are filled for submit_sm only;
    // deliver_sm goes without them.
    bool submit = (unsigned)arg->command_id == SMPP_SUBMIT_SM;
    int version = version_of(cc);
    int isdlr = smpp_is_dlr(qe);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter version=%d\n", fn, cc_name(cc), version);
    // Tested before any field is filled, since no later step could make such a receipt acceptable.
    if (isdlr && submit && version < 34) {
        CCLOG(cc, XLOG_WARNING, "%s: %s a receipt cannot go as submit_sm on version %d\n", fn,
              cc_name(cc), version);
        return RC_NOT_ALLOWED;
    }
    // Must run before smpp_set_optionals(): it may give the header a concatenation reference,
    // which that call then copies into the sar fields. Its length also decides whether the part is
    // refused at all.
    int len = smpp_build_message(ct, op, part, isdlr ? SMPP_MSG_RECEIPT : 0);
    if (refused_empty(cc, fn, qe, len) || too_long(cc, fn, qe, len) ||
        (version <= 33 && too_long_for_short_message(cc, fn, qe, len, "text on version 3.3")))
        return RC_INVALID_DATA;
    set_service_type(c, qe, op);
    smpp_add_addresses(cc, op, part, isdlr);
    op->esm_class = smpp_get_esm_class(cc, part, arg->command_id, isdlr);
    op->protocol_id = connector_getprotocolid(c, qe, 0);
    op->priority_flag = connector_getpriovalue(cc, qe, 0, 1);
    if (submit) {
        smpp_print_delivery_time(ct, qe, op);
        smpp_print_validity_period(ct, qe, op);
    }
    op->registered_delivery = smpp_dlrvalue(cc, part->dlr, arg->command_id, isdlr);
    if (submit) {
        // Only a positive connector value forces the field. With 0 configured and 1 in the entry
        // the result is 1, so a configured 0 does not switch the entry's wish off.
        int forced = conf ? conf->replace_if_present : -1;
        int rip = forced > 0 ? forced : qe_option_getint(qe, QAP_OPTION_REPLACEIFPRESENT, -1);
        if (rip > 0)
            op->replace_if_present = rip;
    }
    op->data_coding = qe_calculate_dcs(ct, qe, part->charcode);
    // Everything in this block becomes an optional parameter, which a 3.3 PDU cannot carry.
    if (version > 33) {
        smpp_set_optionals(ct, op, part);
        // A receipt sent as submit_sm carries its state and id in the text alone, while the
        // network error code below goes with both commands.
        if (isdlr && !submit)
            set_receipt_tlvs(cc, op, qe);
        if (isdlr)
            smpp_set_network_error_code(cc, op, qe);
        // The subunit needs a connector flag here; smpp_build_data() sets it unconditionally.
        if (flags_of(cc, 0) & CONN_F_USESUBUNIT)
            op->dest_addr_subunit = smpp_get_dest_addr_subunit(qe);
        if (submit) {
            // The entry's value wins, 0 included, because -1 is what marks it as absent. Only the
            // low octet is sent: 258 leaves as 2.
            int ussd = qe_option_getint(qe, QAP_OPTION_SMPP_USSD_SERVICE_OP, -1);
            if (ussd < 0 && conf)
                ussd = conf->smpp_ussd_service_op;
            if (ussd >= 0)
                qap_option_addint(&op->oh, SMPP_FIELD_USSDSERVICEOP, ussd & 0xFF);
        }
        // Comes last so that a configured or custom tag which has its own member in op replaces
        // the value set above.
        smpp_add_optionals(ct, op, part);
    }
    smpp_op_encode_submit_and_deliver(op, version);
    return 0;
}

// Does not check the version itself: smpp_send() chooses data_sm only above 3.3. Compared with
// smpp_build_submit() there is no protocol id, priority or schedule, and the validity travels as
// qos_time_to_live.
int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg)
{
    static const char fn[] = "smpp_build_data";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    smpp_op_t *op = &arg->op;
    qepdu_t *part = arg->qepdu;
    QE *qe = part->qe;
    int isdlr = smpp_is_dlr(qe);
    CCLOG(cc, XLOG_DEBUG, "%s: %s\n", fn, cc_name(cc));
    // The payload flag sends even a short text to message_payload, as data_sm has no short_message
    // field.
    int len = smpp_build_message(ct, op, part, SMPP_MSG_PAYLOAD | (isdlr ? SMPP_MSG_RECEIPT : 0));
    if (refused_empty(cc, fn, qe, len) || too_long(cc, fn, qe, len))
        return RC_INVALID_DATA;
    set_service_type(c, qe, op);
    smpp_add_addresses(cc, op, part, isdlr);
    op->esm_class = smpp_get_esm_class(cc, part, (int)SMPP_DATA_SM, isdlr);
    op->registered_delivery = smpp_dlrvalue(cc, part->dlr, (int)SMPP_DATA_SM, isdlr);
    op->data_coding = qe_calculate_dcs(ct, qe, part->charcode);
    smpp_set_optionals(ct, op, part);
    if (isdlr) {
        set_receipt_tlvs(cc, op, qe);
        smpp_set_network_error_code(cc, op, qe);
    }
    op->dest_addr_subunit = smpp_get_dest_addr_subunit(qe);
    int snt = qe_option_getint(qe, QAP_OPTION_SOURCENETWORKTYPE, -1);
    // The field is one octet wide. A value outside that range is ignored rather than cut down to a
    // wrong network type.
    if (snt >= 0 && snt <= 255)
        op->source_network_type = snt;
    int vp = connector_get_vp(c, qe);
    // INT_MIN means that no validity was given, and the field stays unset. A period already over,
    // such as -5, is sent as 0 because a time to live cannot be negative.
    if (vp != INT_MIN)
        op->qos_time_to_live = vp < 0 ? 0 : vp;
    smpp_add_optionals(ct, op, part);
    smpp_op_encode_data(op);
    return 0;
}

int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg)
{
    static const char fn[] = "smpp_build_replace";
    connectorchild_t *cc = ct->cc;
    smpp_op_t *op = &arg->op;
    qepdu_t *part = arg->qepdu;
    QE *qe = part->qe;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for qe %s\n", fn, cc_name(cc), qe_id_s(qe));
    // The message is named by the id in MESSAGEIDIN together with its source address;
    // smpp_build_cancel() reads MESSAGEID instead. No destination or optional parameter is set.
    set_option_text(&op->messageid, qe, QAP_OPTION_MESSAGEIDIN);
    smpp_add_sourceaddress(cc, op, qe, 0, vbuf_notnull(&part->sourceaddr));
    smpp_print_delivery_time(ct, qe, op);
    smpp_print_validity_period(ct, qe, op);
    // Any wish for a receipt becomes 1 here; the finer choices of smpp_dlrvalue() are not applied
    // to a replacement.
    op->registered_delivery = part->dlr ? 1 : 0;
    int len = smpp_build_message(ct, op, part, 0);
    // This limit lies below the one of too_long(), so it also covers a text that
    // smpp_build_message() did not copy at all.
    if (too_long_for_short_message(cc, fn, qe, len, "replacement text"))
        return RC_INVALID_DATA;
    if (refused_empty(cc, fn, qe, len))
        return RC_INVALID_DATA;
    smpp_op_encode_replace(op);
    return 0;
}

int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg)
{
    static const char fn[] = "smpp_build_cancel";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    smpp_op_t *op = &arg->op;
    qepdu_t *part = arg->qepdu;
    QE *qe = part->qe;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter, qe %s\n", fn, cc_name(cc), qe_id_s(qe));
    set_service_type(c, qe, op);
    set_option_text(&op->messageid, qe, QAP_OPTION_MESSAGEID);
    // With an id the destination is dropped, which changes the part and the entry themselves and
    // not just this PDU. Without one the destination stays, and service type, source and
    // destination together say which messages to cancel.
    if (op->messageid.len > 0) {
        // the message is named by its id and source alone
        vbuf_init(&part->destaddr);
        qe_option_delete(qe, QAP_OPTION_DESTADDRTON);
        qe_option_delete(qe, QAP_OPTION_DESTADDRNPI);
        if (flags_of(cc, 0) & CONN_F_HEXID) {
            // only an id that is wholly a decimal number is rewritten; any
            // other is the centre's own and goes as it is
            const char *id = vbuf_notnull(&op->messageid);
            bool digits = smpp_wholly_decimal(id, (int)op->messageid.len, 20);
            // strtoull() sets errno on overflow but does not clear it on success, so a stale value
            // would keep a good id from being rewritten. A number beyond 64 bits keeps its decimal
            // form.
            errno = 0;
            unsigned long long v = digits ? strtoull(id, nullptr, 10) : 0;
            if (digits && errno == 0) {
                char hex[32];
                // At least eight upper-case digits, padded with zeros: 255 becomes 000000FF.
                // Larger ids take up to sixteen digits, which fit the buffer.
                snprintf(hex, sizeof hex, "%08llX", v);
                set_text(&op->messageid, hex, (int)strlen(hex));
            }
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s cancel message from `%s' to `%s', messageid `%s'\n", fn,
          cc_name(cc), vbuf_notnull(&part->sourceaddr), vbuf_notnull(&part->destaddr),
          vbuf_notnull(&op->messageid));
    // Has to follow the block above, which empties the destination and deletes its TON and NPI
    // options; called earlier, it would still write them.
    smpp_add_addresses(cc, op, part, 0);
    smpp_op_encode_cancel(op);
    return 0;
}

int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg)
{
    static const char fn[] = "smpp_build_query";
    connectorchild_t *cc = ct->cc;
    smpp_op_t *op = &arg->op;
    qepdu_t *part = arg->qepdu;
    QE *qe = part->qe;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for qe %s\n", fn, cc_name(cc), qe_id_s(qe));
    // Names the message as smpp_build_replace() does, by MESSAGEIDIN and source. No text is built,
    // so this builder has no case in which it refuses a part.
    set_option_text(&op->messageid, qe, QAP_OPTION_MESSAGEIDIN);
    smpp_add_sourceaddress(cc, op, qe, 0, vbuf_notnull(&part->sourceaddr));
    smpp_op_encode_query(op);
    return 0;
}

// ==== text and header ======================================================================

int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu, int flags)
{
    connectorchild_t *cc = ct->cc;
    int f0 = flags_of(cc, 0), f1 = flags_of(cc, 1);
    QE *qe = qepdu->qe;
    vbuf_t header;
    vbuf_init0(&header);
    if (udh_t *udh = qepdu->udh) {
        // A CDMA connector tries its own header form first. Unless the header is to go out as
        // optional parameters, the ordinary form is used when that gives nothing.
        if (f0 & CONN_F_CDMA) {
            if (!(f1 & CONN_F2_CDMA_NO_PORTS))
                udh_generate_cdma(udh, &header);
            // A reference of -1 means none was set. The low 16 bits of the entry's id are used,
            // 4464 for id 70000, the same number smpp_set_optionals() sends as
            // user_message_reference. The header is already built, so this value serves the later
            // sar fields.
            if (header.len > 0 && udh->concatref == -1)
                udh->concatref = (int)((uint64_t)qe_id_i(qe) & 0xFFFF);
            if (header.len == 0 && !(f0 & CONN_F_UDHVIAOPTIONAL))
                udh_generate(udh, &header);
        } else if (!(f0 & CONN_F_UDHVIAOPTIONAL)) {
            udh_generate(udh, &header);
        }
    }
    // room on the stack for a receipt's text and most short messages; a
    // longer text moves to the heap
    char space[256];
    vbuf_t text;
    vbuf_initbuf(&text, space, (int)sizeof space);
    // If the receipt text cannot be built, the part's own message is sent in its place.
    if (!(flags & SMPP_MSG_RECEIPT) || smpp_build_dlr_text(ct, qepdu, &text) != 0)
        set_text(&text, vbuf_notnull(&qepdu->msg), (int)qepdu->msg.len);
    long total = (long)header.len + (long)text.len;
    // Header and text count together and are never split between the fields. A 6-octet header with
    // 248 octets of text makes 254 and stays in short_message; one octet more moves both to
    // message_payload.
    vbuf_t *dest = (total > SHORT_MESSAGE_MAX || (flags & SMPP_MSG_PAYLOAD)) ? &op->message_payload
                                                                              : &op->shortmessage;
    // Both are emptied first, so the field not chosen has no content when the PDU is encoded.
    vbuf_init(&op->shortmessage);
    vbuf_init(&op->message_payload);
    // one that no length field announces is refused by the caller: it is
    // not copied
    if (total <= SMPP_TLV_MAX) {
        // The header must come first, because a receiver told of it by esm_class looks for it at
        // the start of the text.
        if (header.len > 0)
            vbuf_append2(dest, header.ptr, (int)header.len);
        if (text.len > 0)
            vbuf_append2(dest, text.ptr, (int)text.len);
    }
    vbuf_freeptr(&header);
    vbuf_freeptr(&text);
    // The true length is returned even when nothing was copied, as the callers judge emptiness and
    // excess by it. The cap keeps a huge sum from turning negative in the conversion.
    return total > INT_MAX ? INT_MAX : (int)total;
}

// ==== addresses ============================================================================

void smpp_add_addresses(connectorchild_t *cc, smpp_op_t *op, qepdu_t *qepdu, int isdlr)
{
    QE *qe = qepdu->qe;
    const char *source = vbuf_notnull(&qepdu->sourceaddr);
    const char *dest = vbuf_notnull(&qepdu->destaddr);
    // The index passed along names the side whose TON and NPI options apply, so it must change
    // places together with the address. For a message from 100 to 200 the receipt leaves with
    // source 200 and destination 100, unless the connector asks for the original order.
    if (!isdlr || (flags_of(cc, 0) & CONN_F_REVDLR)) {
        smpp_add_sourceaddress(cc, op, qe, 0, source);
        smpp_add_destaddress(cc, op, qe, 1, dest);
    } else {
        // a receipt goes back to the one who sent the message
        smpp_add_sourceaddress(cc, op, qe, 1, dest);
        smpp_add_destaddress(cc, op, qe, 0, source);
    }
}

void smpp_add_sourceaddress(connectorchild_t *cc, smpp_op_t *op, QE *qe, int which,
                            const char *addr)
{
    connector_t *c = cc->connector;
    // The index tells which side of the entry the address came from, not which field it fills: a
    // receipt's source is looked up as the entry's destination.
    int sd = which == 0 ? ADDR_SOURCE : ADDR_DEST;
    int ton = connector_getaddrton(c, qe, sd, ADDR_OUT, addr);
    int npi = connector_getaddrnpi(c, qe, sd, ADDR_OUT, addr);
    // with no value of any kind the field says "unknown", never 0xFF
    op->sourceaddrton = ton < 0 ? 0 : ton;
    op->sourceaddrnpi = npi < 0 ? 0 : npi;
    vbuf_init(&op->sourceaddr);
    vbuf_init(&op->sourceaddr_readable);
    // Only here are two forms kept: the encoded address for the PDU and the plain text beside it.
    // In the other case sourceaddr_readable stays empty.
    if (ton == TON_ALPHANUMERIC && (flags_of(cc, 0) & CONN_F_SOURCEADDR_GSM)) {
        encode_alphanumeric_address(addr ? addr : "", &op->sourceaddr);
        if (addr)
            vbuf_append(&op->sourceaddr_readable, addr);
    } else if (addr) {
        vbuf_append(&op->sourceaddr, addr);
    }
}

// Works like smpp_add_sourceaddress(), except that an alphanumeric destination is written as it
// stands, whatever the flags.
void smpp_add_destaddress(connectorchild_t *cc, smpp_op_t *op, QE *qe, int which,
                          const char *addr)
{
    connector_t *c = cc->connector;
    int sd = which == 0 ? ADDR_SOURCE : ADDR_DEST;
    int ton = connector_getaddrton(c, qe, sd, ADDR_OUT, addr);
    int npi = connector_getaddrnpi(c, qe, sd, ADDR_OUT, addr);
    op->destaddrton = ton < 0 ? 0 : ton;
    op->destaddrnpi = npi < 0 ? 0 : npi;
    vbuf_init(&op->destaddr);
    if (addr)
        vbuf_append(&op->destaddr, addr);
}

// ==== esm_class, registered_delivery, subunit ==============================================

int smpp_is_dlr(const QE *qe)
{
    // An entry without a message type does not count as a receipt.
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NOT_SET);
    return msgtype == QAP_MSGTYPE_DLR || msgtype == QAP_MSGTYPE_TUNNEL_DLR;
}

int smpp_get_esm_class(connectorchild_t *cc, qepdu_t *qepdu, int command_id, int isdlr)
{
    QE *qe = qepdu->qe;
    int esm = 0;
    // The low bits hold the messaging mode, set on outgoing connectors only. Mode 2 needs data_sm;
    // on submit_sm it is dropped and the centre's default mode applies.
    if (cc->connector && cc->connector->type == CONNECTOR_TYPE_OUTGOING) {
        int mode = qe_option_getint(qe, QAP_OPTION_MESSAGEMODE, 0);
        if (mode == 1 || mode == 3 || (mode == 2 && (unsigned)command_id == SMPP_DATA_SM))
            esm = mode;
    }
    // 0x40 announces a user data header in front of the text. It is left out when the connector
    // sends the header's values as optional parameters.
    if (qepdu->udh && !(flags_of(cc, 0) & CONN_F_UDHVIAOPTIONAL))
        esm |= 0x40;
    // The receipt mark differs by command: 0x08 in submit_sm, 0x04 otherwise. A deliver_sm receipt
    // with a reply path gives 0x04 | 0x80 = 0x84.
    if (isdlr)
        esm |= (unsigned)command_id == SMPP_SUBMIT_SM ? 0x08 : 0x04;
    if (qe_option_getint(qe, QAP_OPTION_REPLYPATH, 0) == 1)
        esm |= 0x80;
    return esm;
}

int smpp_dlrvalue(connectorchild_t *cc, dlrvalue_t dlr, int, int isdlr)
{
    // A receipt must not ask for a receipt of its own.
    if (isdlr)
        return 0;
    // The low bits hold one choice, the first that matches, with a final receipt ahead of the
    // narrower wishes. "Only when delivered" needs version 5.0; on 3.4 it alone yields 0, so no
    // receipt is requested.
    int v = 0;
    if (dlr & DLR_VALUE_FINAL)
        v = 1;
    else if (dlr & DLR_VALUE_NOT_DELIVERED)
        v = 2;
    else if (version_of(cc) >= 50 && (dlr & DLR_VALUE_ONLY_DELIVERED))
        v = 3;
    // The intermediate notification is a separate bit and combines with the choice above: "not
    // delivered" with intermediate gives 0x12.
    if (dlr & DLR_VALUE_INTERMEDIATE)
        v |= 0x10;
    return v;
}

int smpp_get_dest_addr_subunit(const QE *qe)
{
    int cls = qe_option_getint(qe, QAP_OPTION_MSGCLASS, -1);
    // Class 0 gives 1, class 2 gives 3 and class 3 gives 4. Class 1 and a missing class both give
    // 0.
    if (cls < 0 || cls == 1)
        return 0;
    return cls + 1;
}

// ==== optional parameters ==================================================================

void smpp_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu)
{
    connectorchild_t *cc = ct->cc;
    QE *qe = qepdu->qe;
    int f0 = flags_of(cc, 0);
    // A 16-bit field, so entries whose ids differ by a multiple of 65536 share a reference.
    if (!(f0 & CONN_F_NOUSERMESSAGEREFERENCE))
        op->user_message_reference = (int)((uint64_t)qe_id_i(qe) & 0xFFFF);
    if (f0 & CONN_F_UDHVIAOPTIONAL)
        smpp_addudhviaoptional(op, qepdu);
    int mms = qe_option_getint(qe, QAP_OPTION_MMS, -1);
    // 0 is a value of its own, "no more messages", and is stored; only a negative one counts as
    // absent.
    if (mms >= 0)
        op->more_messages_to_send = mms;
    set_option_text(&op->source_sub_address, qe, QAP_OPTION_SOURCESUBADDRESS);
    set_option_text(&op->dest_sub_address, qe, QAP_OPTION_DESTSUBADDRESS);
    set_option_text(&op->its_session_info, qe, QAP_OPTION_ITSSESSIONINFO);
    smpp_add_billingid(cc, qe, op);
}

void smpp_addudhviaoptional(smpp_op_t *op, const qepdu_t *qepdu)
{
    const udh_t *udh = qepdu->udh;
    if (!udh)
        return;
    // Each value is copied on its own, since a header may have ports without concatenation or the
    // reverse. A negative value marks one that is absent, and its field stays unset.
    if (udh->sourceport >= 0)
        op->sourceport = udh->sourceport;
    if (udh->destport >= 0)
        op->destport = udh->destport;
    if (udh->concatref >= 0)
        op->sar_msg_ref_num = udh->concatref;
    if (udh->concatmax >= 0)
        op->sar_total_segments = udh->concatmax;
    if (udh->concatseq >= 0)
        op->sar_segment_seqnum = udh->concatseq;
}

void smpp_add_billingid(connectorchild_t *cc, QE *qe, smpp_op_t *op)
{
    // The billing field belongs to SMPP 5.0, so older sessions never get it.
    if (version_of(cc) < 50)
        return;
    int len = 0;
    const char *id = qe_option_get2(qe, QAP_OPTION_BILLINGID, &len);
    if (!id)
        return;
    const connconf_t *conf = connector_conf(cc->connector);
    vbuf_init(&op->billing_id);
    // The first octet states the format of the id that follows: the connector's prefix, or 128
    // without settings. An option that is present but empty still produces a field with this octet
    // alone.
    vbuf_appendbyte(&op->billing_id, (char)(conf ? conf->billing_prefix : 128));
    if (len > 0)
        vbuf_append2(&op->billing_id, id, len);
}

void smpp_set_network_error_code(connectorchild_t *cc, smpp_op_t *op, QE *qe)
{
    static const char fn[] = "smpp_set_network_error_code";
    int v = qe_option_getint(qe, QAP_OPTION_NETWORK_ERROR, 0);
    // 0 counts as no error, so the message error is used when the network error is missing or 0.
    if (v == 0)
        v = qe_option_getint(qe, QAP_OPTION_MESSAGE_ERROR, 0);
    if (v <= 0)
        return;
    CCLOG(cc, LOGFAC_DLR | XLOG_DEBUG2, "%s: %s sending network_error_code %d\n", fn, cc_name(cc),
          v);
    // The value has a fixed size of three octets, the error with its high octet first: 260 becomes
    // 3, 1, 4. Only the low 16 bits of the error are kept.
    char code[3] = {3, (char)(v >> 8), (char)v}; // network type GSM
    set_text(&op->network_error_code, code, 3);
}

void smpp_add_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu)
{
    static const char fn[] = "smpp_add_optionals";
    connectorchild_t *cc = ct->cc;
    // One flag governs both the entry's custom options and the keys configured on the connector;
    // without it neither is sent.
    if (!(flags_of(cc, 1) & CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT))
        return;
    QE *qe = qepdu->qe;
    OptionWalk w{cc, op};
    // The entry's options go in before the configured keys, so a configured key wins when both
    // name a tag that has its own member in op.
    qe_foreach_oh_option(qe, walk_option, &w);
    const connconf_t *conf = connector_conf(cc->connector);
    if (!conf)
        return;
    smpp_add_hlr_optional(cc, qe, conf->smpp_key_for_mnc, QAP_OPTION_MNC, op);
    smpp_add_hlr_optional(cc, qe, conf->smpp_key_for_mcc, QAP_OPTION_MCC, op);
    if (conf->smpp_key_for_mncmcc > 0) {
        int mnclen = 0, mcclen = 0;
        const char *mnc = qe_option_get2(qe, QAP_OPTION_MNC, &mnclen);
        const char *mcc = qe_option_get2(qe, QAP_OPTION_MCC, &mcclen);
        // Both codes must be present, as one alone could not be told apart at the other end. The
        // network code comes first: MNC 01 and MCC 262 are sent as 01262.
        if (mnc && mcc && mnclen + mcclen > 0) {
            vbuf_t both;
            vbuf_init0(&both);
            vbuf_append2(&both, mnc, mnclen);
            vbuf_append2(&both, mcc, mcclen);
            CCLOG(cc, XLOG_DEBUG2,
                  "%s: %s qap key %d had length %d: `%.*s', send as smpp field 0x%02x\n", fn,
                  cc_name(cc), QAP_OPTION_MNC, (int)both.len, (int)both.len, both.ptr,
                  conf->smpp_key_for_mncmcc);
            add_tlv(cc, op, conf->smpp_key_for_mncmcc, both.ptr, (int)both.len);
            vbuf_freeptr(&both);
        }
    }
    smpp_add_hlr_optional(cc, qe, conf->smpp_key_for_msc, QAP_OPTION_MSC, op);
    smpp_add_hlr_optional(cc, qe, conf->smpp_key_for_imsi, QAP_OPTION_IMSI, op);
}

void smpp_appendoptional(connectorchild_t *cc, smpp_op_t *op, const qap_option_t *option)
{
    static const char fn[] = "smpp_add_optionals";
    // Both formats below are parsed as text, so an option of another type is passed over.
    if (!option || option->valuetype != QAP_TYPE_STRING)
        return;
    const char *text = vbuf_notnull(&option->vbuf);
    int len = (int)option->vbuf.len;
    if (option->key == QAP_OPTION_SMPPOPTION) {
        // The format is a tag, a colon and hexadecimal octets: "0x1401:4a4b" gives tag 5121 with
        // the octets 0x4a and 0x4b. The search is bounded by the length, and a text without a
        // colon is dropped silently.
        const char *colon = (const char *)memchr(text, ':', (size_t)len);
        long tag = 0;
        if (!colon || !whole_integer(text, (int)(colon - text), &tag) || tag < CUSTOM_TAG_MIN ||
            tag > SMPP_TLV_MAX)
            return;
        vbuf_t value;
        vbuf_init0(&value);
        int hexlen = len - (int)(colon + 1 - text);
        // A bad digit, an odd count or an empty value drops the whole option, so no half-decoded
        // field is sent.
        if (decode_hex(colon + 1, hexlen, &value) && value.len > 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s Add custom field 0x%x (%d bytes): %.*s\n", fn,
                  cc_name(cc), (unsigned)tag, (int)value.len, hexlen, colon + 1);
            add_tlv(cc, op, (int)tag, value.ptr, (int)value.len);
        }
        vbuf_freeptr(&value);
    } else if (option->key == QAP_OPTION_CUSTOM_OPTION) {
        if (len < 1)
            return;
        // The first octet is the length of the key, read unsigned so that large values are not
        // negative. With octet 4, key "5121" and value "abc" the text has 8 octets, the value
        // starts at offset 5 and is 3 long.
        int keylen = (unsigned char)text[0];
        long tag = 0;
        // The length test comes before the key is read, so a key length larger than the text
        // cannot lead past its end.
        if (keylen > CUSTOM_KEY_MAX || len < keylen + 1 ||
            !whole_integer(text + 1, keylen, &tag) || tag < CUSTOM_TAG_MIN || tag > SMPP_TLV_MAX)
            return;
        const char *value = text + 1 + keylen;
        int vlen = len - 1 - keylen;
        if (vlen <= 0)
            return;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s custom option 0x%x = `%.*s'\n", fn, cc_name(cc),
              (unsigned)tag, vlen, value);
        add_tlv(cc, op, (int)tag, value, vlen);
    }
}

void smpp_add_hlr_optional(connectorchild_t *cc, QE *qe, int tag, int optionkey, smpp_op_t *op)
{
    static const char fn[] = "smpp_add_optionals";
    // A tag of 0 or less means that the connector has no key configured for this value.
    if (tag <= 0 || tag > SMPP_TLV_MAX)
        return;
    int len = 0;
    const char *value = qe_option_get2(qe, optionkey, &len);
    if (!value || len <= 0)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qap key %d had length %d: `%.*s', send as smpp field 0x%02x\n",
          fn, cc_name(cc), optionkey, len, len, value, tag);
    add_tlv(cc, op, tag, value, len);
}

// ==== schedule and validity ================================================================

void smpp_print_delivery_time(connectorthread_t *ct, QE *qe, smpp_op_t *op)
{
    static const char fn[] = "smpp_print_delivery_time";
    connectorchild_t *cc = ct->cc;
    vbuf_init(&op->schedule_delivery_time);
    // With this flag the time is not put into the PDU, and the empty field asks for immediate
    // delivery.
    if (flags_of(cc, 0) & CONN_F_USEDELTIME)
        return;
    time_t deltime = qe_option_gettime(qe, QAP_OPTION_DELTIME, -1);
    if (deltime <= 0)
        return;
    if (flags_of(cc, 2) & CONN_F3_RELATIVE_DELTIME) {
        time_t start = qe_option_gettime(qe, QAP_OPTION_STARTSECS, 0);
        // The offset counts from the entry's start time, not from now: start 1000 and delivery
        // 4600 give 3600 seconds. A delivery time before the start leaves the field empty.
        time_t offset = deltime - start;
        if (offset < 0)
            return;
        // A duration does not depend on a time zone, so none is passed; the absolute form below
        // uses the connector's.
        calc_prototime(&op->schedule_delivery_time, offset, PROTOCOL_SMPP, nullptr,
                       PROTOTIME_RELATIVE);
    } else {
        const connconf_t *conf = connector_conf(cc->connector);
        calc_prototime(&op->schedule_delivery_time, deltime, PROTOCOL_SMPP,
                       conf ? conf->tz : nullptr, 0);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s deltime=%s\n", fn, cc_name(cc),
          vbuf_notnull(&op->schedule_delivery_time));
}

void smpp_print_validity_period(connectorthread_t *ct, QE *qe, smpp_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    vbuf_init(&op->validity_period);
    int vp = connector_get_vp(cc->connector, qe);
    // INT_MIN stands for "no validity given"; the field stays empty and the centre applies its own
    // default.
    if (vp == INT_MIN)
        return;
    if (flags_of(cc, 1) & CONN_F2_RELATIVE_VP) {
        // a period cannot be negative: one already over is written as none left
        calc_prototime(&op->validity_period, vp < 0 ? 0 : vp, PROTOCOL_SMPP, nullptr,
                       PROTOTIME_RELATIVE);
    } else {
        time_t now = 0;
        int ms = 0;
        xgettime(&now, &ms);
        const connconf_t *conf = connector_conf(cc->connector);
        // The absolute form counts from the moment the PDU is built: 3600 seconds give a time one
        // hour from now. A negative period is not raised to 0 here and gives a time already past.
        calc_prototime(&op->validity_period, now + vp, PROTOCOL_SMPP, conf ? conf->tz : nullptr,
                       0);
    }
}

} // extern "C"
