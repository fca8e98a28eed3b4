// The UCP operations the gateway sends other than 51: calls 01, 03 and
// 30, deliveries 52, notifications 53 with their texts, delete requests 56
// and the answers 57 and 58 it makes on its own; with the field fillers
// that the operation-51 builder shares (addresses, deferred delivery,
// validity, message text, XSer).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "charset.h"
#include "connector.h"
#include "connectoraddr.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "gsm.h"
#include "log.h"
#include "proxytype.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "ucp-op.h"
#include "ucp.h"
#include "udh.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// What a builder returns when refuse_empty stops the part; 13 is its answer to unusable arguments
// and 0 means the operation may go out. On REFUSED the operation has already been partly filled,
// so the caller has to go by the return value and not by the fields.
constexpr int REFUSED = 11;
// XSer element types
constexpr int XSER_UDH = 0x01;
constexpr int XSER_DCS = 0x02;
constexpr int XSER_BILLING = 0x0C;
constexpr int XSER_MESSAGEMODE = 0x0D;
// a billing identifier: at most this many octets, or this many followed by
// the part counters with MTBILLING
constexpr int BILLING_MAX = 20;
// Four octets below BILLING_MAX, the room for two counters of two digits each.
constexpr int BILLING_MT = 16;

// Takes the length from the buffer and not from a NUL, so embedded NULs survive; a buffer that has
// no storage yet gives an empty string.
std::string text(const vbuf_t &v)
{
    return std::string(v.ptr ? v.ptr : "", v.len);
}

// A null string leaves the field initialised and empty, so the result of an option lookup can be
// passed in without a check.
void set_text(vbuf_t *v, const char *s)
{
    vbuf_init(v);
    if (s)
        vbuf_append(v, s);
}

void set_text(vbuf_t *v, const std::string &s)
{
    vbuf_init(v);
    vbuf_append2(v, s.data(), (int)s.size());
}

// local time as UCP writes it: DDMMYYhhmm, with ss when asked
std::string ucp_time(time_t t, bool seconds)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, seconds ? "%d%m%y%H%M%S" : "%d%m%y%H%M", &tm);
    return buf;
}

// DDMMYYhhmmss (local time) back into a time; false unless twelve digits
bool parse_ucp_time(const std::string &s, time_t *out)
{
    if (s.size() != 12)
        return false;
    for (char ch : s)
        if (ch < '0' || ch > '9')
            return false;
    // Reads the two digits at position i. "050324143000" gives day 5, month 3, year 24 and
    // 14:30:00, which is stored below as tm_mon 2 and tm_year 124.
    auto two = [&](size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
    struct tm tm {};
    tm.tm_mday = two(0);
    tm.tm_mon = two(2) - 1;
    // tm_year counts from 1900, so the two digits always mean a year from 2000 to 2099.
    tm.tm_year = two(4) + 100;
    tm.tm_hour = two(6);
    tm.tm_min = two(8);
    tm.tm_sec = two(10);
    // Leaves it to mktime to find out whether daylight saving applied then; a fixed 0 would shift
    // summer times by an hour.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // mktime reports failure as -1; *out is then left as it was.
    if (t == (time_t)-1)
        return false;
    *out = t;
    return true;
}

// Index 0 is read with the CONN_F_ masks and index 1 with the CONN_F2_ masks. Without a connector
// child or connector, no flag counts as set.
int conn_flags(connectorchild_t *cc, int index)
{
    return cc && cc->connector ? connector_getflags(cc->connector, index) : 0;
}

// the empty-message rule of every builder that carries a text: true when
// the part must not be sent
bool refuse_empty(connectorchild_t *cc, QE *qe, int octets, const char *fn)
{
    // An empty message is refused only if the connector has the flag; otherwise it goes out with
    // an empty message field.
    if (octets != 0 || !(conn_flags(cc, 0) & CONN_F_REJECT_EMPTY))
        return false;
    CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", fn, cc_name(cc),
          qe_id_s(qe));
    return true;
}

// The precondition shared by the builders. They dereference the connector, the entry and the
// operation with no further checks, so this has to come first.
bool usable(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    return ct && ct->cc && ct->cc->connector && qepdu && qepdu->qe && op;
}

// The addresses of 56, 57 and 58: the entry's own, as they are.
void entry_addresses(ucp_op_t *op, QE *qe)
{
    // An option the entry lacks leaves its field empty; unlike ucp_addaddressinfo, nothing is put
    // in from the connector or as a default.
    set_text(&op->field_adc, qe_option_get(qe, QAP_OPTION_DESTADDR));
    set_text(&op->field_oadc, qe_option_get(qe, QAP_OPTION_SOURCEADDR));
    set_text(&op->field_ac, qe_option_get(qe, QAP_OPTION_AUTHCODE));
}

void append_text_hex(vbuf_t *out, const std::string &s)
{
    if (!s.empty())
        vbuf_appendhex2(out, s.data(), (int)s.size());
}

} // namespace

extern "C" {

// ==== shared field fillers ======================================================================

void ucp_append_alphanumeric(struct connectorchild_t *, vbuf_t *out, const char *addr)
{
    if (!out)
        return;
    vbuf_t gsm;
    vbuf_init0(&gsm);
    if (addr && *addr)
        conv_iso88591_to_gsm(addr, (int)strlen(addr), &gsm, ' ');
    // Packed with its length: the GSM code of "@" is 0, which a text
    // ending at its first NUL would cut the address at.
    const int n = (int)gsm.len;
    // Seven bits a character, rounded up to whole octets, two hex digits an octet and one place
    // for the NUL. Five characters are 35 bits, so 5 octets, 10 digits and 11 places.
    std::string hex(2 * (((size_t)7 * (size_t)n + 7) / 8) + 1, '\0');
    // The count returned becomes the length prefix. An empty address skips the packing and is
    // written as "00" with nothing after it.
    int semioctets = n > 0 ? gsm_encode(gsm.ptr, &hex[0], n, 0) : 0;
    // vbuf_hex holds two digits for each octet value, hence the doubled index; the mask keeps the
    // index inside the table.
    vbuf_append2(out, &vbuf_hex[2 * (semioctets & 0xFF)], 2);
    vbuf_append(out, hex.c_str());
    vbuf_freeptr(&gsm);
}

void ucp_addaddressinfo(struct ucp_op_t *op, struct connectorchild_t *cc, struct qepdu_t *qepdu,
                        int *addrton, int flags)
{
    if (!op || !cc || !cc->connector || !qepdu)
        return;
    connector_t *c = cc->connector;
    QE *qe = qepdu->qe;
    // The addresses come from the PDU here and not from the entry's options, which entry_addresses
    // reads.
    set_text(&op->field_adc, text(qepdu->destaddr));
    std::string source = text(qepdu->sourceaddr);
    if (source.empty())
        source = "00";
    vbuf_init(&op->field_oadc);
    if (flags & UCP_ADDR_TON) {
        // The type is worked out on the source after "00" has replaced an empty one. *addrton is
        // written only with UCP_ADDR_TON, so a caller that leaves the flag out keeps its own
        // value.
        int ton = connector_getaddrton(c, qe, ADDR_SOURCE, ADDR_OUT, source.c_str());
        if (addrton)
            *addrton = ton;
        // Type 5 is the alphanumeric one: the address is packed as GSM characters behind its
        // length. Other types are written as they stand.
        if (ton == 5)
            ucp_append_alphanumeric(cc, &op->field_oadc, source.c_str());
        else
            vbuf_append(&op->field_oadc, source.c_str());
    } else {
        vbuf_append(&op->field_oadc, source.c_str());
    }
    if (flags & UCP_ADDR_AC) {
        const char *ac = qe ? qe_option_get(qe, QAP_OPTION_AUTHCODE) : nullptr;
        // The entry's own code wins even if it is an empty string; the connector's is used only
        // when the entry has none.
        set_text(&op->field_ac, ac ? ac : connector_option_get(c, QAP_OPTION_AUTHCODE));
    }
}

void ucp_adddefdelivery(struct connectorthread_t *ct, struct ucp_op_t *op, QE *qe)
{
    if (!ct || !ct->cc || !op || !qe)
        return;
    if (conn_flags(ct->cc, 0) & CONN_F_USEDELTIME)
        return; // the connector holds the entry until then itself
    // -1 stands for an entry without a delivery time, in which case neither field is touched.
    time_t deltime = qe_option_gettime(qe, QAP_OPTION_DELTIME, -1);
    if (deltime < 0)
        return;
    // The two fields go together: dd says that ddt, ten digits without seconds, holds a time.
    op->field_dd = 1;
    set_text(&op->field_ddt, ucp_time(deltime, false));
}

void ucp_calcvp(vbuf_t *out, time_t now, int seconds)
{
    if (!out)
        return;
    // the centre reads minutes: round up so that a message never expires
    // before the validity it was given
    const long long rounded = ((long long)seconds + 59) / 60 * 60;
    // The sum is done in long long because adding 59 to a value near INT_MAX would overflow an
    // int. 61 seconds become 120, while 60 stay 60.
    vbuf_append(out, ucp_time(now + (time_t)rounded, false).c_str());
}

void ucp_addvp(struct connectorthread_t *ct, struct ucp_op_t *op, QE *qe)
{
    if (!ct || !ct->cc || !ct->cc->connector || !op || !qe)
        return;
    const int v = connector_get_vp(ct->cc->connector, qe);
    const bool proxied = ct->proxy_state != PROXY_FREE;
    // A positive validity is always written. Zero or a negative value is written only while the
    // thread's proxy_state is not PROXY_FREE, and INT_MIN never is, so the field then stays
    // untouched.
    if (v > 0 || (v != INT_MIN && proxied)) {
        vbuf_init(&op->field_vp);
        ucp_calcvp(&op->field_vp, time(nullptr), v);
    }
}

int ucp_addmessage(struct ucp_op_t *op, struct qepdu_t *qepdu)
{
    if (!op || !qepdu)
        return 0;
    const int len = (int)qepdu->msg.len;
    // The operation code decides MT and NB below, so a builder has to set header.operation before
    // it calls this.
    const int ot = op->header.operation;
    const bool op5x = ot >= 50 && ot <= 59;
    if (qepdu->charcode == CHARCODE_8BIT || qepdu->charcode == CHARCODE_UCS2) {
        if (op5x) {
            op->field_mt = 4;
            // NB counts bits, not octets: 140 octets give 1120. It is set only for 8-bit and UCS2
            // content in the fifties.
            op->field_nb = 8 * len;
        } else {
            // Outside the fifties binary content gets the same MT as text, and no bit count is
            // set.
            op->field_mt = 3;
        }
    } else if (qepdu->charcode == CHARCODE_NUMERIC) {
        op->field_mt = 2;
    } else {
        op->field_mt = 3;
    }
    if (ot == UCP_OP_SMS_MSG_TRANSFER)
        op->field_mt = -1; // 30 has no MT field
    vbuf_init(&op->field_msg);
    if (len > 0)
        vbuf_appendhex2(&op->field_msg, qepdu->msg.ptr, len);
    // The octet count before hex encoding; the builders hand it to refuse_empty.
    return len;
}

// ---- XSer -----------------------------------------------------------------------------------------

void ucp_xser_addhex(vbuf_t *out, int type, const char *value, int length)
{
    // The length is written as a single octet, so a longer value is left out as a whole, with no
    // header either; cutting it would change its meaning.
    if (!out || length < 0 || length > 255)
        return;
    // An element is type, length and value, each in hex: type 2 with the one octet 4 becomes
    // "020104".
    vbuf_append2(out, &vbuf_hex[2 * (type & 0xFF)], 2);
    vbuf_append2(out, &vbuf_hex[2 * length], 2);
    if (value && length > 0)
        vbuf_appendhex2(out, value, length);
}

void ucp_xser_add(vbuf_t *out, int type, const char *hexvalue, int hexlength)
{
    // The value is already hex here and hexlength counts digits, so the limit of 255 octets
    // applies to half of it.
    if (!out || hexlength < 0 || hexlength / 2 > 255)
        return;
    vbuf_append2(out, &vbuf_hex[2 * (type & 0xFF)], 2);
    vbuf_append2(out, &vbuf_hex[2 * (hexlength / 2)], 2);
    // An odd last digit is dropped to match the length written: five digits give length 02 and
    // four digits.
    if (hexvalue && hexlength > 0)
        vbuf_append2(out, hexvalue, hexlength / 2 * 2);
}

void ucp_xser_add_extra(const struct qap_option_t *option, vbuf_t *out)
{
    if (!option || !out)
        return;
    int len = 0;
    const char *value = qap_option_get2(option, &len);
    // No type or length is put in front, so the option's octets have to be complete elements
    // themselves. They are raw octets and become hex here.
    if (value && len > 0)
        vbuf_appendhex2(out, value, len);
}

void ucp_xser_append(struct connectorthread_t *ct, vbuf_t *out, struct qepdu_t *qepdu)
{
    // Elements are added to whatever out holds; the caller initialises it beforehand.
    if (!ct || !ct->cc || !out || !qepdu || !qepdu->qe)
        return;
    QE *qe = qepdu->qe;
    if (qepdu->udh) {
        vbuf_t udh;
        vbuf_init0(&udh);
        udh_generate(qepdu->udh, &udh);
        ucp_xser_addhex(out, XSER_UDH, udh.ptr, (int)udh.len);
        vbuf_freeptr(&udh);
    }
    // The coding element is written for every part, even if it has neither a header nor any of the
    // options below.
    const char dcs = (char)(qe_calculate_dcs(ct, qe, qepdu->charcode) & 0xFF);
    ucp_xser_addhex(out, XSER_DCS, &dcs, 1);
    int blen = 0;
    const char *billing = qe_option_get2(qe, QAP_OPTION_BILLINGID, &blen);
    if (billing && blen > 0) {
        // the id, cut to its room, then with MTBILLING the part counters
        char value[BILLING_MAX + 8];
        int n;
        if (conn_flags(ct->cc, 0) & CONN_F_MTBILLING) {
            int parts = qe_option_getint(qe, QAP_OPTION_PDUSEQMAX, 1);
            int part = qepdu->seqno;
            // Both counters are held to 0..99 so that each prints as exactly two digits; a third
            // digit would push the identifier past BILLING_MAX.
            parts = parts < 0 ? 0 : (parts > 99 ? 99 : parts);
            part = part < 0 ? 0 : (part > 99 ? 99 : part);
            n = blen < BILLING_MT ? blen : BILLING_MT;
            memcpy(value, billing, (size_t)n);
            // An 18-octet id on part 2 of 3 is cut to 16 octets and followed by "0302", 20 octets
            // in all.
            n += snprintf(value + n, sizeof value - (size_t)n, "%02d%02d", parts, part);
        } else {
            n = blen < BILLING_MAX ? blen : BILLING_MAX;
            // Copied by length, since the id is not taken to end at a NUL. n is passed on as the
            // length too, so no terminator is needed.
            memcpy(value, billing, (size_t)n);
        }
        ucp_xser_addhex(out, XSER_BILLING, value, n);
    }
    if (qe_option_getint(qe, QAP_OPTION_MESSAGEMODE, -1) == QAP_MESSAGEMODE_TRANSACTION) {
        const char one = 1;
        ucp_xser_addhex(out, XSER_MESSAGEMODE, &one, 1);
    }
    // Walks the whole option list instead of looking up the key, because an entry may hold several
    // such options; they keep their order in the list.
    for (int i = 0; i < qe->oh.noptions; i++) {
        const qap_option_t *o = qe->oh.options[i];
        if (o && o->key == QAP_OPTION_XSER_EXTRA && !qap_option_isdeleted(o))
            ucp_xser_add_extra(o, out);
    }
}

// ==== notification texts =======================================================================

void ucp_format_dlr_amsg(struct connectorchild_t *cc, vbuf_t *out, const char *sourceaddr,
                         const char *destaddr, const char *messageid, int status, int merr,
                         time_t when)
{
    if (!out)
        return;
    // Null arguments become empty strings, since joining a null pointer to a std::string is
    // undefined.
    const std::string src = sourceaddr ? sourceaddr : "";
    const std::string dst = destaddr ? destaddr : "";
    const std::string id = messageid ? messageid : "";
    std::string t;
    if (!(conn_flags(cc, 1) & CONN_F2_ACISIONMODE)) {
        // These three states are not final, so the text says the message is buffered; any other
        // status, an unknown one included, reads as final.
        const bool buffered = status == QAP_STATUS_INPROCESS || status == QAP_STATUS_QUEUED ||
                              status == QAP_STATUS_RELAYED;
        t = "Message for " + dst + ", with identification " + id +
            (buffered ? " has been buffered" : " reached final status");
        append_text_hex(out, t);
        return;
    }
    struct tm tm {};
    localtime_r(&when, &tm);
    char date[32], clock[32];
    strftime(date, sizeof date, "%Y-%m-%d", &tm);
    strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    const acision_msg_t *tpl = ucp_get_acision_msg(cc, status);
    // A status without a template gets this fixed layout, which carries the same values except for
    // MERS.
    if (!tpl) {
        t = "MOAD " + src + " MRAD " + dst + " MERR " + std::to_string(merr) + " MSCTS " + id +
            " MADD4 " + date + " MADT2 " + clock;
        append_text_hex(out, t);
        return;
    }
    for (int i = 0; i < tpl->nparts; i++) {
        const acision_msgpart_t &p = tpl->parts[i];
        // Each part gives its literal text first and then the value its key names; ACISION_NONE
        // adds the text alone.
        if (p.text)
            t += p.text;
        switch (p.key) {
        case ACISION_MOAD: t += src; break;
        case ACISION_MRAD: t += dst; break;
        case ACISION_MERR: t += std::to_string(merr); break;
        case ACISION_MERS: {
            vbuf_t mers;
            vbuf_init0(&mers);
            append_mers(cc, &mers, merr);
            t += text(mers);
            vbuf_freeptr(&mers);
            break;
        }
        case ACISION_MSCTS: t += id; break;
        case ACISION_MADD4: t += date; break;
        case ACISION_MADT2: t += clock; break;
        case ACISION_NONE: break;
        }
    }
    append_text_hex(out, t);
}

// ==== builders ================================================================================

int ucp_op_call_input(struct connectorthread_t *ct, struct qepdu_t *qepdu, struct ucp_op_t *op)
{
    if (!usable(ct, qepdu, op))
        return 13;
    op->header.operation = UCP_OP_CALL_INPUT;
    // Of the operations built here, only this one asks for the address type, so only here can an
    // alphanumeric source be packed. The type itself is not needed, hence the null.
    ucp_addaddressinfo(op, ct->cc, qepdu, nullptr, UCP_ADDR_TON | UCP_ADDR_AC);
    int octets = ucp_addmessage(op, qepdu);
    return refuse_empty(ct->cc, qepdu->qe, octets, "ucp_op_call_input") ? REFUSED : 0;
}

int ucp_op_call_input_supp(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                           struct ucp_op_t *op)
{
    if (!usable(ct, qepdu, op))
        return 13;
    op->header.operation = UCP_OP_CALL_INPUT_SUPP;
    ucp_addaddressinfo(op, ct->cc, qepdu, nullptr, UCP_ADDR_AC);
    // Deferred delivery is added but no validity, which among these builders only operation 30
    // carries.
    ucp_adddefdelivery(ct, op, qepdu->qe);
    int octets = ucp_addmessage(op, qepdu);
    return refuse_empty(ct->cc, qepdu->qe, octets, "ucp_op_call_input_supp") ? REFUSED : 0;
}

int ucp_op_sms_msg_transfer(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                            struct ucp_op_t *op)
{
    if (!usable(ct, qepdu, op))
        return 13;
    op->header.operation = UCP_OP_SMS_MSG_TRANSFER;
    ucp_addaddressinfo(op, ct->cc, qepdu, nullptr, UCP_ADDR_AC);
    ucp_adddefdelivery(ct, op, qepdu->qe);
    // Depends on the time of the call: the validity is written as an absolute time counted from
    // now.
    ucp_addvp(ct, op, qepdu->qe);
    int octets = ucp_addmessage(op, qepdu);
    return refuse_empty(ct->cc, qepdu->qe, octets, "ucp_op_sms_msg_transfer") ? REFUSED : 0;
}

int ucp_op_delivery_short_message(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                                  struct ucp_op_t *op)
{
    if (!usable(ct, qepdu, op))
        return 13;
    QE *qe = qepdu->qe;
    op->header.operation = UCP_OP_DELIVERY_SHORT_MESSAGE;
    ucp_addaddressinfo(op, ct->cc, qepdu, nullptr, 0);
    // -1 is the default for no protocol id and leaves the field empty, while 0 is a real value and
    // is written as "0000".
    const int pid = connector_getprotocolid(ct->cc->connector, qe, -1);
    vbuf_init(&op->field_rpid);
    if (pid >= 0) {
        char buf[16];
        snprintf(buf, sizeof buf, "%04d", pid);
        vbuf_append(&op->field_rpid, buf);
    }
    // The time stamp is the moment this is built, with seconds, and is not taken from the entry.
    set_text(&op->field_scts, ucp_time(time(nullptr), true));
    int octets = ucp_addmessage(op, qepdu);
    // Checked before the class, reply path and XSer are filled, so a refused delivery lacks those
    // fields.
    if (refuse_empty(ct->cc, qe, octets, "ucp_op_delivery_short_message"))
        return REFUSED;
    if (const char *mcls = qe_option_get(qe, QAP_OPTION_MSGCLASS))
        op->field_mcls = atoi(mcls);
    set_text(&op->field_rpi, qe_option_get(qe, QAP_OPTION_REPLYPATH));
    vbuf_init(&op->field_xser);
    ucp_xser_append(ct, &op->field_xser, qepdu);
    return 0;
}

int ucp_op_delivery_notification(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                                 struct ucp_op_t *op)
{
    static const char *fn = "ucp_op_delivery_notification";
    if (!usable(ct, qepdu, op))
        return 13;
    connectorchild_t *cc = ct->cc;
    QE *qe = qepdu->qe;
    op->header.operation = UCP_OP_DELIVERY_NOTIFICATION;
    // -1 marks an absent code, which keeps it apart from a real 0.
    const int me = qe_option_getint(qe, QAP_OPTION_MESSAGE_ERROR, -1);
    const int ne = qe_option_getint(qe, QAP_OPTION_BUFFEREDSTATUS, -1);
    CCLOG(cc, XLOG_DEBUG, "%s: %s message error %d network error %d\n", fn, cc_name(cc), me, ne);

    const char *source = qe_option_get(qe, QAP_OPTION_SOURCEADDR);
    const char *dest = qe_option_get(qe, QAP_OPTION_DESTADDR);
    const std::string src = source ? source : "";
    vbuf_init(&op->field_adc);
    vbuf_init(&op->field_otoa);
    std::string user;
    // In this mode the notification is addressed to the connection's user name. If that is empty,
    // the entry's source address is used, as without the mode.
    if (conn_flags(cc, 1) & CONN_F2_ACISIONMODE) {
        vbuf_t u;
        vbuf_init0(&u);
        connector_get_username(cc, &u);
        user = text(u);
        vbuf_freeptr(&u);
    }
    if (!user.empty()) {
        set_text(&op->field_adc, user);
        // The type is named only for an alphanumeric user name; in all other cases OTOA stays
        // empty.
        if (connector_automatictype(user.data(), (int)user.size()) == ADDR_AUTOTYPE_ALPHANUMERIC)
            set_text(&op->field_otoa, "5039");
    } else if (!src.empty() && connector_automatictype(src.data(), (int)src.size()) ==
                                   ADDR_AUTOTYPE_ALPHANUMERIC) {
        // a notification's AdC is numeric: an alphanumeric sender has no such form
        set_text(&op->field_adc, "0");
    } else {
        set_text(&op->field_adc, src);
    }
    // The addresses are the reverse of a delivery's: the notification goes back to the sender, so
    // the source is in AdC and the original receiver is in OAdC.
    set_text(&op->field_oadc, dest);
    // This id does three jobs: it is the SCTS field, the identification in the text and, if it is
    // twelve digits, the time the message was taken.
    set_text(&op->field_scts, qe_option_get(qe, QAP_OPTION_MESSAGEIDIN));
    const std::string scts = text(op->field_scts);

    const int status = qe_option_getint(qe, QAP_OPTION_STATUS, QAP_STATUS_UNKNOWN);
    const int dst = ucp_statusfromqap(status);
    op->field_dst = dst;
    int rsn = 0, merr = 0;
    // Starting values for the reason and error, which the status and then the code lookups below
    // may replace.
    if (dst == 2) {
        rsn = 108;
        merr = 4;
    } else if (dst == 1) {
        rsn = 107;
        merr = 0;
    }
    // Only the error for the text changes here; the reason keeps the value that dst gave it.
    if (status == QAP_STATUS_EXPIRED)
        merr = 0xFF03;
    else if (status == QAP_STATUS_REJECTED)
        merr = 0xFFFF;
    // With dst 0 the codes are not looked up and the reason stays 0, sent as "000".
    if (dst > 0) {
        // a message error says more than a network error: it is looked up last
        if (ne > 0)
            ucp_from_network_error(cc, ne, &rsn, &merr);
        // Zero counts as a message error but not as a network error, so the two tests differ.
        if (me >= 0)
            ucp_from_message_error(me, &rsn, &merr);
        CCLOG(cc, XLOG_DEBUG, "%s: %s network error %d message error %d => rsn %d merr %d\n", fn,
              cc_name(cc), ne, me, rsn, merr);
    }
    char buf[16];
    snprintf(buf, sizeof buf, "%03d", rsn);
    set_text(&op->field_rsn, buf);

    // Takes the done time, else the submit time, else now, so the stamp always has a value.
    time_t t = qe_option_gettime(qe, QAP_OPTION_DONETS, 0);
    if (t <= 0)
        t = qe_option_gettime(qe, QAP_OPTION_SUBMITTS, 0);
    if (t <= 0)
        t = time(nullptr);
    std::string dscts = ucp_time(t, true);
    // Never report a message done before it was taken. The times are
    // compared, not their texts: DDMMYY text does not sort by date.
    time_t st;
    // If SCTS is 14:30:00 and the done time 14:29:58 on the same day, both become 14:30:00. An id
    // that is not twelve digits has no time to compare, so the stamp stays as it is.
    if (parse_ucp_time(scts, &st) && t < st) {
        dscts = scts;
        // t moves along with the field because the text below prints its date and time from t.
        t = st;
    }
    set_text(&op->field_dscts, dscts);

    // Set by hand because the message is the generated text and does not go through
    // ucp_addmessage, which sets MT for the other builders.
    op->field_mt = 3;
    vbuf_init(&op->field_msg);
    // The text gets the source and destination as the entry has them, even where AdC holds "0" or
    // a user name.
    ucp_format_dlr_amsg(cc, &op->field_msg, source, dest, scts.c_str(), status, merr, t);
    return 0;
}

int ucp_op_delete_message(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                          struct ucp_op_t *op)
{
    if (!usable(ct, qepdu, op))
        return 13;
    op->header.operation = UCP_OP_DELETE_MESSAGE;
    // A delete request carries addresses only, so there is no message to fill and the
    // empty-message rule does not apply.
    entry_addresses(op, qepdu->qe);
    return 0;
}

int ucp_op_response_inquiry_message(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                                    struct ucp_op_t *op)
{
    if (!usable(ct, qepdu, op))
        return 13;
    op->header.operation = UCP_OP_RESPONSE_INQUIRY_MESSAGE;
    entry_addresses(op, qepdu->qe);
    // Being in the fifties, this answer sends 8-bit or UCS2 content with MT 4 and a bit count.
    int octets = ucp_addmessage(op, qepdu);
    return refuse_empty(ct->cc, qepdu->qe, octets, "ucp_op_response_inquiry_message") ? REFUSED
                                                                                       : 0;
}

int ucp_op_response_delete_message(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                                   struct ucp_op_t *op)
{
    if (!usable(ct, qepdu, op))
        return 13;
    op->header.operation = UCP_OP_RESPONSE_DELETE_MESSAGE;
    entry_addresses(op, qepdu->qe);
    int octets = ucp_addmessage(op, qepdu);
    // The empty-message rule holds for this answer too: with the flag set, one without text is
    // refused and not sent as a bare acknowledgement.
    return refuse_empty(ct->cc, qepdu->qe, octets, "ucp_op_response_delete_message") ? REFUSED
                                                                                      : 0;
}

} // extern "C"
