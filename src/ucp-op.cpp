// The UCP/EMI frame and operation codec: the operation object, the reader
// of one frame, the field lists and the encoders, the names, the window of
// transaction numbers, the status and address codes, the NACK helpers, the
// records of relayed requests and the PDU-log line.
#include "ucp-op.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "connector.h"
#include "connectorlog-internal.h"
#include "connectorserve.h"
#include "connectorutil.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "pdudump.h"
#include "qap.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"

namespace {

// the text member a received field goes into
vbuf_t *text_member(ucp_op_t *op, int key)
{
    // A key without a member here yields null, which ucp_getfield takes as the sign to keep the
    // field as an option instead. OTON, ONPI and VERS have text members in the operation but are
    // not listed, so when received they end up in op->oh.
    switch (key) {
    case UCP_FIELD_ADC:
        return &op->field_adc;
    case UCP_FIELD_OADC:
        return &op->field_oadc;
    case UCP_FIELD_AC:
        return &op->field_ac;
    case UCP_FIELD_NADC:
        return &op->field_nadc;
    case UCP_FIELD_NPID:
        return &op->field_npid;
    case UCP_FIELD_LRAD:
        return &op->field_lrad;
    case UCP_FIELD_LPID:
        return &op->field_lpid;
    case UCP_FIELD_DDT:
        return &op->field_ddt;
    case UCP_FIELD_VP:
        return &op->field_vp;
    case UCP_FIELD_RPID:
        return &op->field_rpid;
    case UCP_FIELD_SCTS:
        return &op->field_scts;
    case UCP_FIELD_RSN:
        return &op->field_rsn;
    case UCP_FIELD_DSCTS:
        return &op->field_dscts;
    case UCP_FIELD_MSG:
        return &op->field_msg;
    case UCP_FIELD_OTOA:
        return &op->field_otoa;
    case UCP_FIELD_HPLMN:
        return &op->field_hplmn;
    case UCP_FIELD_XSER:
        return &op->field_xser;
    case UCP_FIELD_MVP:
        return &op->field_mvp;
    case UCP_FIELD_SM:
        return &op->field_sm;
    case UCP_FIELD_PWD:
        return &op->field_pwd;
    }
    return nullptr;
}

// the integer member a received field goes into
int *int_member(ucp_op_t *op, int key)
{
    // ucp_getfield asks this table before text_member, so a key belongs in only one of the two.
    // The member is overwritten only when the received field is not empty; otherwise the default
    // from ucp_op_init stays.
    switch (key) {
    case UCP_FIELD_NRQ:
        return &op->field_nrq;
    case UCP_FIELD_NT:
        return &op->field_nt;
    case UCP_FIELD_LRQ:
        return &op->field_lrq;
    case UCP_FIELD_DD:
        return &op->field_dd;
    case UCP_FIELD_DST:
        return &op->field_dst;
    case UCP_FIELD_MT:
        return &op->field_mt;
    case UCP_FIELD_PR:
        return &op->field_pr;
    case UCP_FIELD_MCLS:
        return &op->field_mcls;
    case UCP_FIELD_EC:
        return &op->field_ec;
    case UCP_FIELD_STYP:
        return &op->field_styp;
    }
    return nullptr;
}

// every text member, in declared order
constexpr int kTexts = 24;
// Both ucp_op_init and ucp_op_clear walk this list. A new text member must be added here and
// kTexts raised with it, or it is neither initialised as a vbuf nor released. The array t must
// have room for kTexts pointers.
void texts_of(ucp_op_t *op, vbuf_t **t)
{
    vbuf_t *all[kTexts] = {
        &op->field_ac,   &op->field_adc,  &op->field_ddt,  &op->field_dscts, &op->field_hplmn,
        &op->field_lpid, &op->field_lrad, &op->field_msg,  &op->field_mvp,   &op->field_nadc,
        &op->field_npid, &op->field_oadc, &op->field_onpi, &op->field_otoa,  &op->field_oton,
        &op->field_pwd,  &op->field_rpi,  &op->field_rpid, &op->field_rsn,   &op->field_scts,
        &op->field_sm,   &op->field_vers, &op->field_vp,   &op->field_xser};
    memcpy(t, all, sizeof all);
}

// The decimal number at the start of a field that is not NUL-terminated:
// an optional sign, then digits up to the first other character, held
// within an int (a peer's "99999999999" is the largest int, not a wrap).
int field_number(const char *p, int len)
{
    int i = 0;
    bool negative = false;
    if (i < len && (p[i] == '-' || p[i] == '+')) {
        negative = p[i] == '-';
        i++;
    }
    // The value is capped at INT_MAX + 1 and not at INT_MAX, so that "-2147483648" still comes out
    // exact. The cap is applied after each digit, so the next multiplication by ten stays far
    // inside a long long. "12a" gives 12, and a lone "-" gives 0.
    long long v = 0;
    for (; i < len && p[i] >= '0' && p[i] <= '9'; i++) {
        v = v * 10 + (p[i] - '0');
        if (v > (long long)INT_MAX + 1)
            v = (long long)INT_MAX + 1;
    }
    if (negative)
        return (int)-v;
    return v > INT_MAX ? INT_MAX : (int)v;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// the 14 header characters as upper-case hex pairs separated by blanks
void header_hex(const char *buf, char *out)
{
    // Needs 3 * UCP_HEADER_LEN bytes in out: 14 pairs, 13 blanks between them and the final NUL
    // make 42.
    for (int i = 0; i < UCP_HEADER_LEN; i++) {
        // The unsigned cast matters because the byte is used as an index: a plain char above 0x7F
        // could be negative and point before the table.
        unsigned char ch = (unsigned char)buf[i];
        out[3 * i] = vbuf_hex[2 * ch];
        out[3 * i + 1] = vbuf_hex[2 * ch + 1];
        out[3 * i + 2] = i + 1 < UCP_HEADER_LEN ? ' ' : '\0';
    }
}

// ---- encoding pieces ----

inline void slash(vbuf_t *d)
{
    vbuf_appendbyte(d, '/');
}

// The slash is written even for a null or empty text. Fields are known by position alone, so
// leaving one out would shift every later field by one place.
inline void put_text(vbuf_t *d, const vbuf_t *t)
{
    if (t && t->len > 0)
        vbuf_append2(d, t->ptr, (int)t->len);
    slash(d);
}

// the integer when it passes the test, else an empty field
inline void put_int(vbuf_t *d, int v, bool written, int width = -1)
{
    if (written)
        vbuf_appendint0(d, v, width);
    slash(d);
}

// Writes n empty fields, keeping the places of fields that the gateway has no value for.
inline void put_empty(vbuf_t *d, int n)
{
    for (int i = 0; i < n; i++)
        slash(d);
}

} // namespace

extern "C" {

// ==== field lists ===========================================================================

#define S_ UCP_FIELD_SKIP
#define E_ UCP_FIELD_END

// The order in each list is the order of the fields in the frame, and the matching encoder must
// write the same order. ucp_parse_fields stops at E_, so a list without it would be read past its
// end.
const int call_input_params[] = {UCP_FIELD_ADC, UCP_FIELD_OADC, UCP_FIELD_AC, UCP_FIELD_MT,
                                 UCP_FIELD_MSG, E_};
// The nine skipped places are those that ucp_op_encode_call_input_supp fills with "0/" and eight
// empty fields.
const int call_input_supp_params[] = {UCP_FIELD_ADC, UCP_FIELD_OADC, UCP_FIELD_AC,
                                      S_, S_, S_, S_, S_, S_, S_, S_, S_,
                                      UCP_FIELD_DD, UCP_FIELD_DDT, UCP_FIELD_MT, UCP_FIELD_MSG,
                                      E_};
// The skipped place after NRQ is where ucp_op_encode_msg_transfer writes NADC; on reading it is
// passed over.
const int sms_msg_transfer_params[] = {UCP_FIELD_ADC, UCP_FIELD_OADC, UCP_FIELD_AC, UCP_FIELD_NRQ,
                                       S_, UCP_FIELD_NPID, UCP_FIELD_DD, UCP_FIELD_DDT,
                                       UCP_FIELD_VP, UCP_FIELD_MSG, E_};
const int mt_alert_params[] = {UCP_FIELD_ADC, UCP_FIELD_NPID, E_};
// NB, DCS, RPI, CPG and RPLY are read past
const int op5x_params[] = {
    UCP_FIELD_ADC,  UCP_FIELD_OADC, UCP_FIELD_AC,    UCP_FIELD_NRQ,  UCP_FIELD_NADC,
    UCP_FIELD_NT,   UCP_FIELD_NPID, UCP_FIELD_LRQ,   UCP_FIELD_LRAD, UCP_FIELD_LPID,
    UCP_FIELD_DD,   UCP_FIELD_DDT,  UCP_FIELD_VP,    UCP_FIELD_RPID, UCP_FIELD_SCTS,
    UCP_FIELD_DST,  UCP_FIELD_RSN,  UCP_FIELD_DSCTS, UCP_FIELD_MT,   S_,
    UCP_FIELD_MSG,  UCP_FIELD_MMS,  UCP_FIELD_PR,    S_,             UCP_FIELD_MCLS,
    S_,             S_,             S_,              UCP_FIELD_OTOA, UCP_FIELD_HPLMN,
    UCP_FIELD_XSER, S_,             S_,              E_};
// Fields of this list without a member in the two lookup tables, such as NPWD, LADC or OPID, are
// kept as options of the operation.
const int op60_params[] = {UCP_FIELD_OADC, UCP_FIELD_OTON, UCP_FIELD_ONPI, UCP_FIELD_STYP,
                           UCP_FIELD_PWD,  UCP_FIELD_NPWD, UCP_FIELD_VERS, UCP_FIELD_LADC,
                           UCP_FIELD_LTON, UCP_FIELD_LNPI, UCP_FIELD_OPID, UCP_FIELD_RES1, E_};
// Read after the ACK field of a positive result: first MVP, then one field holding
// "recipient:timestamp", which is split into ADC and SCTS.
const int submit_resp_params[] = {UCP_FIELD_MVP, UCP_FIELD_SMSPLIT, E_};
const int nak_params[] = {UCP_FIELD_EC, UCP_FIELD_SM, E_};

#undef S_
#undef E_

// Null means that requests of this type are not read: ucp_parse_data drops them. CALL_INPUT_MULTI
// is such a case, although ucp_opname knows its name. The lists describe requests only; results
// are decoded by separate rules in ucp_parse_data.
const int *ucp_fieldlist(int ot)
{
    switch (ot) {
    case UCP_OP_CALL_INPUT:
        return call_input_params;
    case UCP_OP_CALL_INPUT_SUPP:
        return call_input_supp_params;
    case UCP_OP_SMS_MSG_TRANSFER:
        return sms_msg_transfer_params;
    case UCP_OP_MT_ALERT:
        return mt_alert_params;
    case UCP_OP_SESSION_MANAGEMENT:
        return op60_params;
    }
    if (ot >= 50 && ot <= 59)
        return op5x_params;
    return nullptr;
}

// ==== names ===================================================================================

const char *ucp_fieldname(int field)
{
    switch (field) {
// UCP_FIELDS applies this macro to each of its entries, giving one case per field number that
// returns the name as a string. Two entries with the same number would not compile. An unknown
// number gives null, unlike ucp_opname.
#define ZORV_UCP_FIELDNAME(no, name)                                                             \
    case no:                                                                                     \
        return #name;
        UCP_FIELDS(ZORV_UCP_FIELDNAME)
#undef ZORV_UCP_FIELDNAME
    }
    return nullptr;
}

// Returns "UNKNOWN" and not null for other numbers, so the result can go straight into a %s of a
// log line.
const char *ucp_opname(int operation)
{
    switch (operation) {
    case UCP_OP_CALL_INPUT:
        return "CALL_INPUT";
    case UCP_OP_CALL_INPUT_MULTI:
        return "CALL_INPUT_MULTI";
    case UCP_OP_CALL_INPUT_SUPP:
        return "CALL_INPUT_SUPP";
    case UCP_OP_SMS_MSG_TRANSFER:
        return "SMS_MSG_TRANSFER";
    case UCP_OP_MT_ALERT:
        return "MT_ALERT";
    case UCP_OP_SUBMIT_SHORT_MESSAGE:
        return "SUBMIT_SHORT_MESSAGE";
    case UCP_OP_DELIVERY_SHORT_MESSAGE:
        return "DELIVERY_SHORT_MESSAGE";
    case UCP_OP_DELIVERY_NOTIFICATION:
        return "DELIVERY_NOTIFICATION";
    case UCP_OP_MODIFY_SHORT_MESSAGE:
        return "MODIFY_SHORT_MESSAGE";
    case UCP_OP_INQUIRY_MESSAGE:
        return "INQUIRY_MESSAGE";
    case UCP_OP_DELETE_MESSAGE:
        return "DELETE_MESSAGE";
    case UCP_OP_RESPONSE_INQUIRY_MESSAGE:
        return "RESPONSE_INQUIRY_MESSAGE";
    case UCP_OP_RESPONSE_DELETE_MESSAGE:
        return "RESPONSE_DELETE_MESSAGE";
    case UCP_OP_SESSION_MANAGEMENT:
        return "SESSION_MANAGEMENT";
    case UCP_OP_PROVISIONING_ACTIONS:
        return "PROVISIONING_ACTIONS";
    case UCP_OP_SUBSCRIBER_INFO:
        return "SUBSCRIBER_INFO";
    case UCP_OP_CHARGING_INFORMATION:
        return "CHARGING_INFORMATION";
    case UCP_OP_PROTOCOL_VERSION:
        return "PROTOCOL_VERSION";
    }
    return "UNKNOWN";
}

// ==== the operation object =================================================================

void ucp_op_init(ucp_op_t *op, char *databuf, int datasize)
{
    if (!op)
        return;
    // Whatever the operation held before is overwritten without being released, so one that is in
    // use must go through ucp_op_clear first. The zeroes also leave a_or_n undecided, which
    // ucp_op_encode sends as a refusal.
    memset(op, 0, sizeof *op);
    // the option holder's array is made at its first option: most
    // operations carry none
    vbuf_t *t[kTexts];
    texts_of(op, t);
    for (vbuf_t *v : t)
        vbuf_init0(v);
    // A buffer handed in becomes the first storage of op->data, so it has to live as long as the
    // operation uses it.
    if (databuf && datasize > 0)
        vbuf_initbuf(&op->data, databuf, datasize);
    else
        vbuf_init0(&op->data);
    // These members start at -1 for "not present", because 0 can be a real value: a DST of 0 means
    // delivered. The other integers stay at 0 and are encoded only when above 0, except STYP,
    // which is written regardless.
    op->field_dst = op->field_lrq = op->field_mcls = op->field_mt = -1;
    op->field_nb = op->field_nt = op->field_opid = -1;
}

void ucp_op_clear(ucp_op_t *op)
{
    if (!op)
        return;
    // Releases the options, the text members and the data buffer. The integers and the header keep
    // their values, so call ucp_op_init before using the object for another operation.
    qap_oh_destroy(&op->oh);
    vbuf_t *t[kTexts];
    texts_of(op, t);
    for (vbuf_t *v : t)
        vbuf_freeptr(v);
    vbuf_freeptr(&op->data);
}

// ==== decoding =================================================================================

void ucp_parse_sm(const char *ptr, int len, vbuf_t *recipient, vbuf_t *scts)
{
    // Both outputs are emptied before any check, so text without a colon leaves them empty and not
    // with values from earlier use.
    if (recipient)
        vbuf_init(recipient);
    if (scts)
        vbuf_init(scts);
    if (!ptr || len <= 0)
        return;
    // The first colon splits the text. For "12345:678", with length 9 and the colon at index 5,
    // the recipient gets 5 characters and the timestamp 9 - 5 - 1 = 3.
    const char *colon = (const char *)memchr(ptr, ':', (size_t)len);
    if (!colon)
        return;
    if (recipient)
        vbuf_append2(recipient, ptr, (int)(colon - ptr));
    if (scts)
        vbuf_append2(scts, colon + 1, (int)(ptr + len - colon - 1));
}

// Takes one field off the front and moves *pptr behind its slash. It returns -1 only for missing
// arguments or when nothing is left; an empty field is a success. So "5/" satisfies a list of one
// field but not of two, while "5//" holds two fields, the second one empty.
int ucp_getfield(const char **pptr, const char *end, ucp_op_t *op, int key)
{
    if (!pptr || !*pptr || !end || !op || *pptr >= end)
        return -1;
    const char *p = *pptr, *q = p;
    // The last field may end at the end of the data without a slash. A NUL also ends a field but
    // is not stepped over, so every field asked for after it reads as empty.
    while (q < end && *q != '/' && *q != '\0')
        q++;
    int len = (int)(q - p);
    *pptr = q < end && *q == '/' ? q + 1 : q;
    // By now the position has already moved on, which is how a skipped field is passed. An empty
    // field leaves its member untouched, so the defaults from ucp_op_init keep meaning "not
    // present".
    if (len == 0 || key < 1)
        return 0;
    if (key == UCP_FIELD_ACK) {
        // Only the first character counts. If the field is empty the function has returned above
        // and a_or_n keeps its previous value.
        op->a_or_n = *p;
    } else if (key == UCP_FIELD_SMSPLIT) {
        ucp_parse_sm(p, len, &op->field_adc, &op->field_scts);
    } else if (int *n = int_member(op, key)) {
        *n = field_number(p, len);
    } else if (vbuf_t *t = text_member(op, key)) {
        vbuf_init(t);
        vbuf_append2(t, p, len);
    } else {
        // Fields without a member are not lost: they are stored under their key in the option
        // holder, and ucp_pdudump writes them from there.
        qap_option_add2(&op->oh, key, p, len);
    }
    return 0;
}

// Reads the fields in list order and stops at the first one that is missing; those already read
// stay stored in op. The position is a copy, so the caller's own pointer does not move. Data left
// over after the last listed field is ignored.
int ucp_parse_fields(ucp_op_t *op, const char *pos, const char *end, const int *fields)
{
    if (!fields)
        return -1;
    for (const int *f = fields; *f != UCP_FIELD_END; f++) {
        int rc = ucp_getfield(&pos, end, op, *f);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Works on the UCP_HEADER_LEN characters that follow the STX. "07/00045/O/51/" gives transaction
// 7, length 45, type O and operation 51. The header in op is written only after all checks have
// passed, so a refused one leaves op unchanged; every refusal returns -2.
int ucp_parse_header(connectorchild_t *cc, const char *buf, ucp_op_t *op)
{
    static const char *fn = "ucp_parse_header";
    if (!buf || !op)
        return -2;
    // This check runs first because the later messages print the header as text; one with control
    // or non-ASCII characters is logged as hex instead.
    for (int i = 0; i < UCP_HEADER_LEN; i++) {
        unsigned char ch = (unsigned char)buf[i];
        if (ch < 0x20 || ch > 0x7E) {
            char hex[3 * UCP_HEADER_LEN];
            header_hex(buf, hex);
            CCLOG(cc, XLOG_WARNING, "%s: %s corrupted UCP header at pos %d: %s\n", fn,
                  cc_name(cc), i, hex);
            return -2;
        }
    }
    for (int pos : {2, 8, 10}) {
        if (buf[pos] != '/') {
            CCLOG(cc, XLOG_DEBUG, "%s: %s missing slash at pos %d: %.*s\n", fn, cc_name(cc), pos,
                  UCP_HEADER_LEN, buf);
            return -2;
        }
    }
    // TRN and OT are echoed in the result as two characters: anything but
    // two digits would make our own header corrupt
    for (int pos : {0, 1, 11, 12}) {
        if (!is_digit(buf[pos])) {
            CCLOG(cc, XLOG_WARNING, "%s: %s non-digit %s in UCP header at pos %d: %.*s\n", fn,
                  cc_name(cc), pos < 2 ? "TRN" : "OT", pos, UCP_HEADER_LEN, buf);
            return -2;
        }
    }
    // LEN covers header and checksum and fits datalen, or the frame is not
    // read: a smaller one would put the body before its start, a larger one
    // would be read as another length than announced
    int len = 0;
    for (int pos = 3; pos < 8; pos++) {
        // A first digit above 6 is refused at once. What gets through can still be as high as
        // 69999, so the range check after the loop is needed as well.
        if (!is_digit(buf[pos]) || (pos == 3 && buf[pos] > '6')) {
            CCLOG(cc, XLOG_WARNING, "%s: %s invalid LEN in UCP header at pos %d: %.*s\n", fn,
                  cc_name(cc), pos, UCP_HEADER_LEN, buf);
            return -2;
        }
        len = len * 10 + (buf[pos] - '0');
    }
    if (len < UCP_MIN_LEN || len > UCP_MAX_LEN) {
        CCLOG(cc, XLOG_WARNING,
              "%s: %s invalid LEN %d (%d to %d) in UCP header at pos 3: %.*s\n", fn, cc_name(cc),
              len, UCP_MIN_LEN, UCP_MAX_LEN, UCP_HEADER_LEN, buf);
        return -2;
    }
    op->header.trn = 10 * (buf[0] - '0') + (buf[1] - '0');
    // For now datalen holds the whole LEN of the frame. ucp_read_operation needs it in this form
    // to work out how much to read, and ucp_parse_data then replaces it with the length of the
    // data alone.
    op->header.datalen = (uint16_t)len;
    // The letter is taken as it is. ucp_parse_data treats 'R' as a result and any other character
    // as a request.
    op->header.o_r = buf[9];
    op->header.operation = 10 * (buf[11] - '0') + (buf[12] - '0');
    CCLOG(cc, XLOG_DEBUG, "%s: %s trn=%d len=%d o_r=%c operation=%d\n", fn, cc_name(cc),
          op->header.trn, len, op->header.o_r, op->header.operation);
    return 0;
}

// Decodes what follows the header: the data, two checksum characters and perhaps the ETX. The
// header must have been parsed before, since o_r and operation decide how the fields are read.
// Returns 0, or -1 when the operation is to be dropped.
int ucp_parse_data(connectorchild_t *cc, ucp_op_t *op, const char *data, int bodylen)
{
    static const char *fn = "ucp_parse_data";
    if (!op || (!data && bodylen > 0))
        return -1;
    if (!data)
        data = "";
    // the checksum is not verified and the ETX not required
    int n = bodylen > 0 ? bodylen : 0;
    // The ETX goes first and then the two checksum characters. A body of "A//", two checksum
    // characters and an ETX shrinks from 6 to 5 to 3, leaving "A//". A body too short for a
    // checksum counts as empty data.
    if (n > 0 && data[n - 1] == UCP_ETX)
        n--;
    n = n >= 2 ? n - 2 : 0;
    // From here on datalen is the length of the data only, the same meaning that
    // ucp_op_build_record gives it when sending.
    op->header.datalen = (uint16_t)n;
    const char *p = data, *end = data + n;
    const int ot = op->header.operation;
    // a login's data holds its passwords, which no log may show
    const bool withheld = ot == UCP_OP_SESSION_MANAGEMENT && op->header.o_r != 'R';
    // The precision of 8 is the length of the word "withheld", which stands in for a login's data;
    // len still shows the true length.
    CCLOG(cc, XLOG_DEBUG, "%s: %s op=%d o_r=%c len=%d data=<%.*s>\n", fn, cc_name(cc), ot,
          op->header.o_r ? op->header.o_r : '?', n, withheld ? 8 : n,
          withheld ? "withheld" : data);
    int rc = 0;
    // A result starts with its ACK field, and what follows depends on that letter. A request has
    // no such field and is read by the list for its type.
    if (op->header.o_r == 'R') {
        rc = ucp_getfield(&p, end, op, UCP_FIELD_ACK);
        if (rc == 0 && op->a_or_n == 'A') {
            // Types not named here need nothing beyond the ACK letter, and further fields are
            // ignored. For those named, the fields must be there: a CALL_INPUT result of just "A/"
            // is dropped, because nothing is left for the recipient and timestamp.
            switch (ot) {
            case UCP_OP_CALL_INPUT:
            case UCP_OP_CALL_INPUT_SUPP:
                rc = ucp_getfield(&p, end, op, UCP_FIELD_SMSPLIT);
                break;
            case UCP_OP_MT_ALERT:
            case UCP_OP_SESSION_MANAGEMENT:
            case UCP_OP_PROVISIONING_ACTIONS:
                rc = ucp_getfield(&p, end, op, UCP_FIELD_SM);
                break;
            case UCP_OP_SUBMIT_SHORT_MESSAGE:
            case UCP_OP_DELIVERY_SHORT_MESSAGE:
                rc = ucp_parse_fields(op, p, end, submit_resp_params);
                break;
            }
        } else if (rc == 0) {
            // Any letter other than 'A', and an empty ACK field too, is read as a refusal with an
            // error code and text.
            rc = ucp_parse_fields(op, p, end, nak_params);
        }
    } else {
        const int *list = ucp_fieldlist(ot);
        if (!list) {
            CCLOG(cc, XLOG_WARNING, "%s: %s dropping operation %d (%s) trn %d: not one the "
                                    "gateway reads\n",
                  fn, cc_name(cc), ot, ucp_opname(ot), op->header.trn);
            return -1;
        }
        rc = ucp_parse_fields(op, p, end, list);
    }
    if (rc != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s dropping %s %d (%s) trn %d: its data holds fewer "
                                "fields than it needs\n",
              fn, cc_name(cc), op->header.o_r == 'R' ? "result" : "operation", ot,
              ucp_opname(ot), op->header.trn);
        return -1;
    }
    return 0;
}

// ==== reading ===================================================================================

int ucp_read_header(connectorchild_t *cc, ucp_op_t *op, deadline_t *deadline)
{
    static const char *fn = "ucp_read_header";
    if (!cc || !op)
        return -2;
    // noise before a frame is dropped, a byte at a time, whatever its length
    int rc = fd_skip_until(cc->FD, UCP_STX, deadline);
    // The error number is copied before logging, because the calls made for the log line may
    // change errno.
    if (rc < 0) {
        int e = errno;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Read failed (%d), errno %d\n", fn, cc_name(cc), rc, e);
        return rc;
    }
    // from its STX on the frame has time of its own (cc_read_frame_until)
    char raw[32];
    vbuf_t h;
    vbuf_initbuf(&h, raw, sizeof raw);
    rc = cc_read_frame_until(cc, &h, -1, UCP_HEADER_LEN);
    if (rc >= 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s <%.*s>\n", fn, cc_name(cc), UCP_HEADER_LEN, h.ptr);
        rc = ucp_parse_header(cc, h.ptr, op);
    }
    // Reached after both a failed and a successful read, so the buffer is released on either path.
    // The parsed values were already copied into op->header.
    vbuf_freeptr(&h);
    return rc;
}

// Reads one whole frame into an operation that ucp_op_init has prepared: header first, then the
// body into op->data, then the decoding. The deadline covers only the wait for the start of a
// frame. A failure of any step is returned as that step gave it.
int ucp_read_operation(connectorchild_t *cc, ucp_op_t *op, deadline_t *deadline)
{
    static const char *fn = "ucp_read_operation";
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", fn, cc_name(cc));
    if (!cc || !op)
        return -2;
    int rc = ucp_read_header(cc, op, deadline);
    if (rc != 0)
        return rc;
    // exactly the rest of LEN and the ETX: nothing of the next frame
    int max = op->header.datalen - (UCP_HEADER_LEN - 1);
    // LEN counts the characters between STX and ETX. With a LEN of 45, the 14 header characters
    // are already read, so 31 remain and the ETX makes 32, which is 45 - 13. The lower limit
    // checked in ucp_parse_header keeps this count from going below zero.
    rc = cc_read_frame_until(cc, &op->data, -1, max);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s cc_read_frame_until max %d returned %d\n", fn, cc_name(cc), max,
          rc);
    if (rc < 0)
        return rc;
    return ucp_parse_data(cc, op, op->data.ptr, (int)op->data.len);
}

// ==== encoding ===================================================================================

void ucp_build_header(vbuf_t *out, const ucp_header_t *header)
{
    if (!out || !header)
        return;
    // TRN, LEN and OT are padded to fixed widths because ucp_parse_header finds them by position.
    // The slash after OT is not written here but by ucp_op_build_record.
    vbuf_appendint0(out, header->trn, 2);
    slash(out);
    // datalen must hold the length of the data alone here. For 29 characters of data, the header's
    // 14 and the checksum's 2 are added, and LEN goes out as 00045.
    vbuf_appendint0(out, (int)header->datalen + UCP_MIN_LEN, 5);
    slash(out);
    vbuf_appendbyte(out, header->o_r);
    slash(out);
    vbuf_appendint0(out, header->operation, 2);
}

void ucp_op_build_record(ucp_header_t *header, vbuf_t *out, const vbuf_t *data)
{
    if (!header || !out)
        return;
    // The output is emptied before the data is copied in, so out and data must be different
    // buffers.
    vbuf_init(out);
    vbuf_appendbyte(out, UCP_STX);
    // Has to be set before the header is built, which takes LEN from it. The caller's header is
    // changed by this.
    header->datalen = (uint16_t)(data ? data->len : 0);
    ucp_build_header(out, header);
    slash(out);
    if (data && data->len > 0)
        vbuf_append2(out, data->ptr, (int)data->len);
    // The checksum comes after header and data are complete and before the ETX; anything added to
    // the frame later would not be covered by it.
    append_checksum(out, 1);
    vbuf_appendbyte(out, UCP_ETX);
}

void ucp_append_ack(vbuf_t *out, int ot, const vbuf_t *adc, const vbuf_t *scts)
{
    if (!out)
        return;
    vbuf_append(out, "A/");
    // Shows in the result for operation 51: "A//123:456/", with the empty MVP between the first
    // two slashes. CALL_INPUT gives "A/123:456/" without it. The condition has to match the way
    // ucp_parse_data reads results.
    if (!(ot < 30 || ot == UCP_OP_MT_ALERT || (ot >= 60 && ot <= 69)))
        slash(out); // an empty MVP
    switch (ot) {
    case UCP_OP_CALL_INPUT:
    case UCP_OP_CALL_INPUT_SUPP:
    case UCP_OP_SMS_MSG_TRANSFER:
    case UCP_OP_SUBMIT_SHORT_MESSAGE:
    case UCP_OP_DELIVERY_SHORT_MESSAGE:
        if (adc && adc->len > 0)
            vbuf_append2(out, adc->ptr, (int)adc->len);
        // The colon is written even when both parts are empty, because ucp_parse_sm splits only
        // where it finds one.
        vbuf_appendbyte(out, ':');
        if (scts && scts->len > 0)
            vbuf_append2(out, scts->ptr, (int)scts->len);
        break;
    }
    slash(out);
}

// Writes the three fields with which the call-input, message-transfer and 5x operations begin.
// Like the other encoders it appends to op->data, so the buffer must have been emptied first;
// ucp_op_encode does that.
void ucp_op_encode_addresses(ucp_op_t *op)
{
    if (!op)
        return;
    put_text(&op->data, &op->field_adc);
    put_text(&op->data, &op->field_oadc);
    put_text(&op->data, &op->field_ac);
}

void ucp_op_encode_message(ucp_op_t *op, int with_nb)
{
    if (!op)
        return;
    put_int(&op->data, op->field_mt, op->field_mt >= 0);
    // Only the 5x operations have a place for NB between MT and MSG. When with_nb is set the place
    // is written even if NB is absent, so MSG stays in position.
    if (with_nb)
        put_int(&op->data, op->field_nb, op->field_nb >= 0, 4);
    put_text(&op->data, &op->field_msg);
}

void ucp_op_encode_call_input(ucp_op_t *op)
{
    if (!op)
        return;
    ucp_op_encode_addresses(op);
    ucp_op_encode_message(op, 0);
}

void ucp_op_encode_call_input_supp(ucp_op_t *op)
{
    if (!op)
        return;
    vbuf_t *d = &op->data;
    ucp_op_encode_addresses(op);
    // Fills the nine places between AC and DD, which the gateway does not use and which
    // call_input_supp_params skips.
    vbuf_append(d, "0/");
    put_empty(d, 8);
    put_int(d, op->field_dd, op->field_dd > 0);
    put_text(d, &op->field_ddt);
    ucp_op_encode_message(op, 0);
}

void ucp_op_encode_msg_transfer(ucp_op_t *op)
{
    if (!op)
        return;
    vbuf_t *d = &op->data;
    ucp_op_encode_addresses(op);
    put_int(d, op->field_nrq, op->field_nrq > 0);
    put_text(d, &op->field_nadc);
    put_text(d, &op->field_npid);
    put_int(d, op->field_dd, op->field_dd > 0);
    put_text(d, &op->field_ddt);
    put_text(d, &op->field_vp);
    put_text(d, &op->field_msg);
}

void ucp_op_encode_mt_alert(ucp_op_t *op)
{
    if (!op)
        return;
    put_text(&op->data, &op->field_adc);
    put_text(&op->data, &op->field_npid);
}

// Writes 33 fields in the order of op5x_params; adding, dropping or moving one here without the
// same change in that list breaks the reading of our own frames. RPI is written although the list
// skips it, and HPLMN is left empty although the list reads it.
void ucp_op_encode_op5x(ucp_op_t *op)
{
    if (!op)
        return;
    vbuf_t *d = &op->data;
    ucp_op_encode_addresses(op);
    put_int(d, op->field_nrq, op->field_nrq > 0);
    put_text(d, &op->field_nadc);
    put_int(d, op->field_nt, op->field_nt > 0);
    put_text(d, &op->field_npid);
    put_int(d, op->field_lrq, op->field_lrq > 0);
    put_text(d, &op->field_lrad);
    put_text(d, &op->field_lpid);
    put_int(d, op->field_dd, op->field_dd > 0);
    put_text(d, &op->field_ddt);
    put_text(d, &op->field_vp);
    put_text(d, &op->field_rpid);
    put_text(d, &op->field_scts);
    // Tested with >= 0 and not > 0, because status 0 (delivered) must be sent; -1 is what leaves
    // the field empty.
    put_int(d, op->field_dst, op->field_dst >= 0);
    put_text(d, &op->field_rsn);
    put_text(d, &op->field_dscts);
    ucp_op_encode_message(op, 1);
    put_empty(d, 1); // MMS
    put_int(d, op->field_pr, op->field_pr > 0);
    put_empty(d, 1); // DCS
    put_int(d, op->field_mcls, op->field_mcls >= 0);
    put_text(d, &op->field_rpi);
    put_empty(d, 2); // CPG, RPLY
    put_text(d, &op->field_otoa);
    put_empty(d, 1); // HPLMN
    put_text(d, &op->field_xser);
    put_empty(d, 2);
}

// Writes the 12 fields of op60_params in their order. STYP is written even when it is 0.
void ucp_op_encode_bind(ucp_op_t *op)
{
    if (!op)
        return;
    vbuf_t *d = &op->data;
    put_text(d, &op->field_oadc);
    put_text(d, &op->field_oton);
    put_text(d, &op->field_onpi);
    put_int(d, op->field_styp, true);
    put_text(d, &op->field_pwd);
    put_empty(d, 1); // NPWD
    put_text(d, &op->field_vers);
    put_empty(d, 3); // LADC, LTON, LNPI
    put_int(d, op->field_opid, op->field_opid >= 0, 2);
    put_empty(d, 1); // RES1
}

void ucp_op_encode(ucp_op_t *op, vbuf_t *out, int is_response)
{
    if (!op || !out)
        return;
    vbuf_t *d = &op->data;
    // Drops whatever op->data held, including the body of a frame read into the same operation.
    // The new data is built from the members alone, so an operation can be read, changed and
    // encoded again.
    vbuf_init(d);
    if (is_response) {
        if (op->a_or_n == 'A') {
            ucp_append_ack(d, op->header.operation, &op->field_adc, &op->field_scts);
        } else {
            // a result still undecided goes out as a refusal, never as a
            // NUL inside the frame
            vbuf_appendbyte(d, 'N');
            // Error code 4 without a text goes out as "N/04//". A code of 0 leaves its field
            // empty.
            slash(d);
            put_int(d, op->field_ec, op->field_ec > 0, 2);
            put_text(d, &op->field_sm);
        }
    } else {
        const int ot = op->header.operation;
        switch (ot) {
        case UCP_OP_CALL_INPUT:
            ucp_op_encode_call_input(op);
            break;
        case UCP_OP_CALL_INPUT_SUPP:
            ucp_op_encode_call_input_supp(op);
            break;
        case UCP_OP_SMS_MSG_TRANSFER:
            ucp_op_encode_msg_transfer(op);
            break;
        case UCP_OP_MT_ALERT:
            ucp_op_encode_mt_alert(op);
            break;
        case UCP_OP_SESSION_MANAGEMENT:
            ucp_op_encode_bind(op);
            break;
        default:
            // An operation without an encoder here adds no data but is still framed, so out then
            // holds a header, checksum and nothing between. The range is narrower than the 50 to
            // 59 that ucp_fieldlist accepts for reading.
            if (ot >= 51 && ot <= 58)
                ucp_op_encode_op5x(op);
            break;
        }
    }
    ucp_op_build_record(&op->header, out, d);
}

// ==== window of transaction numbers =========================================================

ucp_trninfo_t *ucp_trninfo_create(void)
{
    // The zeroed memory means that every transaction number starts out free.
    return (ucp_trninfo_t *)zorv_calloc(1, sizeof(ucp_trninfo_t));
}

void ucp_trninfo_init(connectorchild_t *cc)
{
    if (!cc)
        return;
    // made outside the lock: trnlock is a spin lock
    ucp_trninfo_t *fresh = nullptr;
    // A first look under the lock avoids making a window that is not needed. Another thread may
    // install one before the lock is taken again; then trndata is kept and fresh is surplus, to be
    // released at the end, outside the lock.
    mutex_lock(cc->trnlock);
    bool has = cc->trndata != nullptr;
    mutex_unlock(cc->trnlock);
    if (!has)
        fresh = ucp_trninfo_create();
    mutex_lock(cc->trnlock);
    if (!cc->trndata) {
        cc->trndata = fresh;
        fresh = nullptr;
    }
    // An existing window is kept and only emptied, so all its numbers are free again. The position
    // for the next search, cc->trn, is not reset.
    memset(((ucp_trninfo_t *)cc->trndata)->busy, 0, sizeof(ucp_trninfo_t::busy));
    mutex_unlock(cc->trnlock);
    zorv_free(fresh);
}

int ucp_trninfo_free(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    // The pointer is taken out under the lock and the memory released after it. A later
    // ucp_clear_trn then finds no window and returns quietly.
    mutex_lock(cc->trnlock);
    void *t = cc->trndata;
    cc->trndata = nullptr;
    mutex_unlock(cc->trnlock);
    zorv_free(t);
    return 0;
}

// Hands out the next free number from 1 to 99, going round from where the last search ended, so a
// number just released is not reused at once while others are free. Returns -1 when there is no
// window or all 99 are taken. It does no locking of its own.
int ucp_find_free_trn(connectorchild_t *cc)
{
    if (!cc || !cc->trndata)
        return -1;
    ucp_trninfo_t *w = (ucp_trninfo_t *)cc->trndata;
    // 0 is not handed out: the sender takes a result of 0 for a full window
    const int start = cc->trn >= 1 && cc->trn <= 99 ? cc->trn : 1;
    int i = start;
    do {
        // After 99 comes 1. If cc->trn is 99 and that number is free, 99 is returned and the next
        // search starts at 1. Coming back to start means that each number was tried once.
        int next = i == 99 ? 1 : i + 1;
        if (!w->busy[i]) {
            w->busy[i] = 1;
            cc->trn = next;
            return i;
        }
        i = next;
    } while (i != start);
    return -1;
}

void ucp_clear_trn(connectorchild_t *cc, int trn)
{
    static const char *fn = "ucp_clear_trn";
    if (!cc)
        return;
    // the lines are written after the spin lock is released
    bool has = false, was_free = false;
    mutex_lock(cc->trnlock);
    ucp_trninfo_t *w = (ucp_trninfo_t *)cc->trndata;
    if (w) {
        has = true;
        // The range is checked before busy is indexed. 0 is accepted here although
        // ucp_find_free_trn does not hand it out. The old state is noted before clearing so that a
        // second release of the same number can be reported.
        if (trn >= 0 && trn <= 99) {
            was_free = !w->busy[trn];
            w->busy[trn] = 0;
        }
    }
    mutex_unlock(cc->trnlock);
    if (!has)
        return;
    if (trn < 0 || trn > 99)
        CCLOG(cc, XLOG_WARNING, "%s: %s Tried to clear trn %d, which is outside 0 to 99.\n", fn,
              cc_name(cc), trn);
    else if (was_free)
        CCLOG(cc, XLOG_WARNING, "%s: %s Tried to clear trn %d, which was already free.\n", fn,
              cc_name(cc), trn);
}

// ==== codes ===================================================================================

int ucp_statusfromqap(int status)
{
    // The DST field knows three values here: 0 delivered, 1 still under way, 2 for every other
    // status.
    switch (status) {
    case QAP_STATUS_DELIVERED:
        return 0;
    case QAP_STATUS_INPROCESS:
    case QAP_STATUS_QUEUED:
    case QAP_STATUS_RELAYED:
        return 1;
    }
    return 2;
}

int ucp_statustoqap(int dst)
{
    // Not an exact inverse of ucp_statusfromqap: a queued message is sent as 1, and 1 comes back
    // as INPROCESS. Values other than 0 to 2 become UNKNOWN.
    switch (dst) {
    case 0:
        return QAP_STATUS_DELIVERED;
    case 1:
        return QAP_STATUS_INPROCESS;
    case 2:
        return QAP_STATUS_FAILED;
    }
    return QAP_STATUS_UNKNOWN;
}

const char *ucp_ton2otoa(int ton)
{
    // Null means that there is no code for this type of number.
    switch (ton) {
    case 1:
        return "1139";
    case 5:
        return "5039";
    }
    return nullptr;
}

void ucp_otoa2ton(const vbuf_t *otoa, int *ton, int *npi)
{
    // An absent field leaves both outputs as the caller set them. Any other text sets ton, to 0 if
    // the code is not recognised, while npi is changed only for "1139".
    if (!otoa || otoa->len == 0)
        return;
    int t = 0;
    if (vbuf_strcmp(otoa, "5039") == 0) {
        t = 5;
    } else if (vbuf_strcmp(otoa, "1139") == 0) {
        t = 1;
        if (npi)
            *npi = 1;
    }
    if (ton)
        *ton = t;
}

// ==== results =================================================================================

void ucp_set_response_error(ucp_op_t *result, int ec, const char *text)
{
    if (!result)
        return;
    // Turns the result into a refusal: ucp_op_encode then sends the code and text and no longer
    // the addresses. An old text is cleared first, so a null text gives an empty field.
    result->a_or_n = 'N';
    result->field_ec = ec;
    vbuf_init(&result->field_sm);
    if (text)
        vbuf_append(&result->field_sm, text);
}

void ucp_set_response_error_int(ucp_op_t *result, int ec, int code)
{
    if (!result)
        return;
    // The text is emptied by this call, so the number appended afterwards stands alone. Code 4
    // with 12 is sent as "N/04/12/".
    ucp_set_response_error(result, ec, nullptr);
    vbuf_appendint(&result->field_sm, code);
}

int ucp_accept_incoming(connectorthread_t *ct, ucp_op_t *result)
{
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    // Accepts only on a bound session whose connector is not transmit-only; a connector without a
    // configuration counts as accepting. In all other cases the result is already filled in as a
    // refusal with code 4 when 0 is returned, so the caller only has to send it.
    if (cc && cc->connector && ct->state == ZORVTHREADSTATE_BOUND) {
        const connconf_t *conf = connector_conf(cc->connector);
        if (!conf || conf->mode != BINDTYPE_TX)
            return 1;
    }
    ucp_set_response_error(result, 4, nullptr);
    return 0;
}

// ==== relayed requests ========================================================================

ucp_pd_t *ucp_pd_create(int trn, int operation, const char *destination, const vbuf_t *scts)
{
    ucp_pd_t *pd = (ucp_pd_t *)zorv_calloc(1, sizeof *pd);
    pd->trn = trn;
    pd->operation = operation;
    // The record keeps its own copies of the address and timestamp, so the caller's may go away
    // before the result arrives. Release it with ucp_pd_free, which frees both copies along with
    // the record.
    vbuf_init0(&pd->destaddr);
    vbuf_init0(&pd->scts);
    if (destination)
        vbuf_append(&pd->destaddr, destination);
    if (scts && scts->len > 0)
        vbuf_append2(&pd->scts, scts->ptr, (int)scts->len);
    return pd;
}

void ucp_pd_free(ucp_pd_t *pd)
{
    if (!pd)
        return;
    vbuf_freeptr(&pd->destaddr);
    vbuf_freeptr(&pd->scts);
    zorv_free(pd);
}

query_child_t *query_child_create(void)
{
    query_child_t *child = (query_child_t *)zorv_calloc(1, sizeof *child);
    vbuf_init0(&child->messageid);
    return child;
}

void query_child_free(query_child_t *child)
{
    if (!child)
        return;
    vbuf_freeptr(&child->messageid);
    zorv_free(child);
}

void query_master_free(query_master_t *master)
{
    if (!master)
        return;
    zorv_free(master->source);
    zorv_free(master->dest);
    // The lock is made separately from the record, so it may be absent. No other thread may still
    // hold it or use the record at this point.
    if (master->lock)
        mutex_destroy(master->lock);
    zorv_free(master);
}

// ==== PDU log ===================================================================================

} // extern "C"

namespace {

// NPWD is named as well as PWD: it has no member of its own and reaches the log through the option
// loop in ucp_pdudump under its field key.
int is_secret(int field)
{
    return field == UCP_FIELD_PWD || field == UCP_FIELD_NPWD;
}

const pdudump_codec_t ucp_codec = {ucp_fieldname, is_secret};

} // namespace

extern "C" {

void ucp_pdudump_int(vbuf_t *out, int value, int field, int minimum)
{
    pdudump_int(out, &ucp_codec, value, field, minimum);
}

void ucp_pdudump_vbuf(vbuf_t *out, const vbuf_t *value, int field, int hex)
{
    pdudump_text(out, &ucp_codec, value, field, hex);
}

void ucp_pdudump(connectorchild_t *cc, ucp_op_t *op, int incoming)
{
    if (!cc || !cc->connector || !op)
        return;
    // Asked first, so that no text is put together when the connector does not log its PDUs.
    int where = connector_logpdu(cc);
    if (!where)
        return;
    const bool result = op->header.o_r == 'R';
    const bool nack = op->a_or_n == 'N';
    char namebuf[64], headbuf[64], fieldbuf[1024];
    vbuf_t name, head, fields;
    vbuf_initbuf(&name, namebuf, sizeof namebuf);
    vbuf_initbuf(&head, headbuf, sizeof headbuf);
    vbuf_initbuf(&fields, fieldbuf, sizeof fieldbuf);

    // Builds the name, for example "51 (SUBMIT_SHORT_MESSAGE_RESP)" for a result and the same
    // without "_RESP" for a request.
    vbuf_appendint(&name, op->header.operation);
    vbuf_append(&name, " (");
    vbuf_append(&name, ucp_opname(op->header.operation));
    if (result)
        vbuf_append(&name, "_RESP");
    vbuf_appendbyte(&name, ')');

    vbuf_append(&head, "trn:");
    vbuf_appendint(&head, op->header.trn);
    // A request normally has a_or_n at 0, so neither marker is written for it.
    if (op->a_or_n == 'A')
        vbuf_append(&head, " ACK:A");
    else if (nack)
        vbuf_append(&head, " NACK:N");

    vbuf_append(&fields, "datalen:");
    vbuf_appendint(&fields, op->header.datalen);
    // A refusal carries only an error code and a text, so the other members are left out of its
    // line.
    if (nack) {
        ucp_pdudump_int(&fields, op->field_ec, UCP_FIELD_EC, 0);
        ucp_pdudump_vbuf(&fields, &op->field_sm, UCP_FIELD_SM, 1);
    } else {
        const struct {
            int value, field, minimum;
        } ints[] = {
            {op->field_dd, UCP_FIELD_DD, 0},     {op->field_dst, UCP_FIELD_DST, -1},
            {op->field_lrq, UCP_FIELD_LRQ, -1},  {op->field_mcls, UCP_FIELD_MCLS, -1},
            {op->field_mt, UCP_FIELD_MT, 0},     {op->field_nt, UCP_FIELD_NT, 0},
            {op->field_nrq, UCP_FIELD_NRQ, 0},   {op->field_pr, UCP_FIELD_PR, 0},
            {op->field_styp, UCP_FIELD_STYP, 0},
        };
        for (const auto &i : ints)
            ucp_pdudump_int(&fields, i.value, i.field, i.minimum);
        const struct {
            const vbuf_t *value;
            int field;
        } texts[] = {
            {&op->field_ac, UCP_FIELD_AC},       {&op->field_adc, UCP_FIELD_ADC},
            {&op->field_ddt, UCP_FIELD_DDT},     {&op->field_dscts, UCP_FIELD_DSCTS},
            {&op->field_hplmn, UCP_FIELD_HPLMN}, {&op->field_lpid, UCP_FIELD_LPID},
            {&op->field_lrad, UCP_FIELD_LRAD},   {&op->field_mvp, UCP_FIELD_MVP},
            {&op->field_nadc, UCP_FIELD_NADC},   {&op->field_npid, UCP_FIELD_NPID},
            {&op->field_oadc, UCP_FIELD_OADC},   {&op->field_otoa, UCP_FIELD_OTOA},
            {&op->field_pwd, UCP_FIELD_PWD},     {&op->field_rpid, UCP_FIELD_RPID},
            {&op->field_rsn, UCP_FIELD_RSN},     {&op->field_scts, UCP_FIELD_SCTS},
            {&op->field_vp, UCP_FIELD_VP},       {&op->field_vers, UCP_FIELD_VERS},
            {&op->field_xser, UCP_FIELD_XSER},
        };
        for (const auto &t : texts)
            ucp_pdudump_vbuf(&fields, t.value, t.field, 0);
        // Covers received fields that have no member, such as MMS. Deleted and empty options and
        // those without a positive key are passed over.
        for (int i = 0; i < op->oh.noptions; i++) {
            const qap_option_t *o = op->oh.options[i];
            if (!o || o->key <= 0 || qap_option_isdeleted(o) || o->vbuf.len == 0)
                continue;
            ucp_pdudump_vbuf(&fields, &o->vbuf, o->key, 0);
        }
        ucp_pdudump_vbuf(&fields, &op->field_msg, UCP_FIELD_MSG, 0);
    }
    // The error code is handed over only for a refusal; otherwise 0 is passed, whatever field_ec
    // holds.
    pdudump_write(cc, where, incoming, op->header.trn, nack ? op->field_ec : 0, &name, &head,
                  &fields);
    vbuf_freeptr(&name);
    vbuf_freeptr(&head);
    vbuf_freeptr(&fields);
}

} // extern "C"
