// The CIMD2 frame and parameter codec (see cimd2-op.h): the operation
// record, the reader of one frame in either dialect, the scanner of the
// data part, the encoder and parameter writers, the names, the status codes
// and the PDU-log line.
#include "cimd2-op.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "connectorlog-internal.h"
#include "connectorserve.h"
#include "connectorutil.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "pdudump.h"
#include "qap.h"
#include "util.h"
#include "vbuf.h"

namespace {

// Every text member with the parameter it holds, in the order of the
// PDU-log line.
constexpr struct {
    // The lookup key of text_member, which takes the first match, so a parameter number may stand
    // here once only.
    int field;
    vbuf_t cimd2_op_t::*member;
} kTexts[] = {
    {CIMD2_FIELD_DELTIMEABS, &cimd2_op_t::field_deltimeabs},
    {CIMD2_FIELD_DESTADDR, &cimd2_op_t::field_destaddr},
    {CIMD2_FIELD_DISCHARGETIME, &cimd2_op_t::field_dischargetime},
    {CIMD2_FIELD_ERRORTEXT, &cimd2_op_t::field_errortext},
    {CIMD2_FIELD_ORIGADDR, &cimd2_op_t::field_origaddr},
    {CIMD2_FIELD_ORIGADDRALPHANUM, &cimd2_op_t::field_origaddr_alphanum},
    {CIMD2_FIELD_PASSWORD, &cimd2_op_t::field_password},
    {CIMD2_FIELD_SCTS, &cimd2_op_t::field_scts},
    {CIMD2_FIELD_UDH, &cimd2_op_t::field_udh},
    {CIMD2_FIELD_USERDATA, &cimd2_op_t::field_userdata},
    {CIMD2_FIELD_USERDATABINARY, &cimd2_op_t::field_userdata_binary},
    {CIMD2_FIELD_USERIDENTITY, &cimd2_op_t::field_useridentity},
    {CIMD2_FIELD_VPABS, &cimd2_op_t::field_vpabs},
};

// Every integer member with the parameter it holds and its value when
// unset (the PDU-log line shows only values above it), in the order of the
// line; ERRORCODE goes in the line's head instead. MESSAGECOUNT is kept as
// an option when read.
constexpr struct {
    // The lookup key of int_member. A parameter in neither table, such as MESSAGECOUNT, ends up in
    // the option holder through cimd2_set_field.
    int field;
    // A pointer to member rather than an offset, so that one table serves cimd2_op_init, the
    // parser and the PDU-log line. A new integer member added here is reset, read and logged at
    // once, but cimd2_encode_pdu names its members itself and needs its own line.
    int cimd2_op_t::*member;
    // The comparison in the log is strict: DCS has floor 0, so a DCS of 0 is not shown, while
    // CANCELMODE has floor -1, so a received 0 is.
    int floor;
} kInts[] = {
    {CIMD2_FIELD_CANCELMODE, &cimd2_op_t::field_cancelmode, -1},
    {CIMD2_FIELD_DCS, &cimd2_op_t::field_dcs, 0},
    {CIMD2_FIELD_DELTIMEREL, &cimd2_op_t::field_deltimerel, -1},
    {CIMD2_FIELD_DLRMODE, &cimd2_op_t::field_dlrmode, -1},
    {CIMD2_FIELD_PRIORITY, &cimd2_op_t::field_priority, 0},
    {CIMD2_FIELD_PROTOCOLID, &cimd2_op_t::field_protocolid, -1},
    {CIMD2_FIELD_REPLYPATH, &cimd2_op_t::field_replypath, 0},
    {CIMD2_FIELD_SERVICEDESCRIPTION, &cimd2_op_t::field_service_description, -1},
    {CIMD2_FIELD_STATUSCODE, &cimd2_op_t::field_statuscode, -1},
    {CIMD2_FIELD_STATUSERRORCODE, &cimd2_op_t::field_statuserrorcode, -1},
    {CIMD2_FIELD_STATUSREPORTREQ, &cimd2_op_t::field_status_report_req, 0},
    {CIMD2_FIELD_TARIFFCLASS, &cimd2_op_t::field_tariff_class, -1},
    {CIMD2_FIELD_VPREL, &cimd2_op_t::field_vprel, -1},
    {CIMD2_FIELD_ERRORCODE, &cimd2_op_t::field_errorcode, -1},
};

// the integer member a received parameter goes into
int *int_member(cimd2_op_t *op, int field)
{
    // A linear search over a short table. The result points into op and is good only as long as op
    // is.
    for (const auto &i : kInts)
        if (i.field == field)
            return &(op->*i.member);
    // Null is no error: cimd2_set_field then tries the text members, and after them the options.
    return nullptr;
}

// The counterpart of int_member for text. cimd2_set_field asks it second, so a number listed in
// both tables would be stored as an integer.
vbuf_t *text_member(cimd2_op_t *op, int field)
{
    for (const auto &t : kTexts)
        if (t.field == field)
            return &(op->*t.member);
    return nullptr;
}

// The decimal value of a received integer parameter as strtol reads it
// (leading blanks, a sign, digits; 0 when there is none), held within an
// int so that a peer's twenty nines are the largest int, not a wrap.
int value_number(const char *p, int len)
{
    // The received value is a slice of the data part without a terminator, and strtol needs one,
    // hence the copy. A value longer than 31 bytes is cut to its first 31.
    char buf[32];
    int n = len < (int)sizeof buf - 1 ? len : (int)sizeof buf - 1;
    memcpy(buf, p, (size_t)n);
    buf[n] = '\0';
    char *end;
    errno = 0;
    long v = strtol(buf, &end, 10);
    // strtol leaves end at the start when it found no digits, as for an empty value or "abc". Such
    // a parameter counts as received with 0, which differs from unset where the floor is -1.
    if (end == buf)
        return 0;
    // Where long is wider than int, "9999999999" fits the long and is cut to INT_MAX here; a
    // number too large even for long was already held at LONG_MAX by strtol and ends up the same.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

// Takes an unsigned char and compares ranges, so bytes from 0x80 up are plain non-digits and the
// locale plays no part.
bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Letters only, without the digits: in the data part a letter where a parameter number should
// start is what tells the checksum from another key.
bool is_hexletter(unsigned char c)
{
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Digits from p up to end into *out, held within an int: the number of
// digits read.
int read_number(const char *p, const char *end, int *out)
{
    // Since v is pulled back to INT_MAX after each digit, the next step is at most about ten times
    // that and cannot overflow a long long. Digits past the limit are still counted, so the
    // caller's position stays right.
    long long v = 0;
    int n = 0;
    for (; p + n < end && is_digit((unsigned char)p[n]); n++) {
        v = v * 10 + (p[n] - '0');
        if (v > INT_MAX)
            v = INT_MAX;
    }
    *out = (int)v;
    // Zero means that p was not at a digit, and *out is then 0; callers must test the count,
    // because a real "0" gives the same value with a count of 1.
    return n;
}

// A missing child or connector counts as not SMSCI, so cimd2_read_operation falls back to the
// default dialect.
bool is_smsci(const connectorchild_t *cc)
{
    return cc && cc->connector && cc->connector->subprotocol == SUBPROTOCOL_SMSCI;
}

// Opens a parameter: its number in three digits and the colon, 21 giving "021:". The caller adds
// the value and the closing TAB.
void put_number(vbuf_t *v, int fieldno)
{
    vbuf_appendint0(v, fieldno, 3);
    vbuf_appendbyte(v, ':');
}

// A text member that was never set has length 0, and cimd2_add_field2 writes nothing for it. That
// is why cimd2_encode_pdu can list each optional text without testing it first.
inline void put_text(vbuf_t *v, int fieldno, const vbuf_t *t)
{
    cimd2_add_field2(v, fieldno, t->ptr, (int)t->len);
}

// Lets the PDU dump know which parameter holds a password. A new parameter with a secret in it has
// to be added here before it can reach the log.
int is_secret(int field)
{
    return field == CIMD2_FIELD_PASSWORD;
}

// Handed to each pdudump call in cimd2_pdudump, so that the shared dump code can name parameters
// and ask about secrets without knowing this protocol.
const pdudump_codec_t cimd2_codec = {cimd2_fieldname, is_secret};

} // namespace

extern "C" {

// The list carries no count and ends at -1, so a new entry goes before the -1.
const int cimd2_binaryfields[] = {CIMD2_FIELD_UDH, CIMD2_FIELD_USERDATA, -1};

// ==== the record ================================================================================

void cimd2_op_init(cimd2_op_t *op, char *databuf, int datasize)
{
    if (!op)
        return;
    // This has to come first, as it would wipe the buffers and floors set below. It also gives the
    // members outside both tables their start value: the header, the message count and the option
    // holder are all zero.
    memset(op, 0, sizeof *op);
    // the option holder's array is made at its first option: most
    // operations carry none
    for (const auto &t : kTexts)
        vbuf_init0(&(op->*t.member));
    // With storage from the caller the data part goes there first; without it the buffer starts
    // empty. Caller storage has to outlive the record, since op->data refers to it.
    if (databuf && datasize > 0)
        vbuf_initbuf(&op->data, databuf, datasize);
    else
        vbuf_init0(&op->data);
    // Zero is a real value for many parameters, so unset needs a value of its own. Without this
    // loop a PRIORITY of 0 would look the same, but an unset VPREL would be encoded as a received
    // 0.
    for (const auto &i : kInts)
        op->*i.member = i.floor;
}

void cimd2_op_clear(cimd2_op_t *op)
{
    // Releases the buffers and options only. The header and the integer members keep their last
    // values, so a record to be used again goes through cimd2_op_init first.
    if (!op)
        return;
    qap_oh_destroy(&op->oh);
    for (const auto &t : kTexts)
        vbuf_freeptr(&(op->*t.member));
    vbuf_freeptr(&op->data);
}

// ==== names =====================================================================================

const char *cimd2_opname(int op)
{
    // The result is never null, so callers can append it unchecked. Codes without a case come out
    // as "UNKNOWN", and cimd2_pdudump prints the number next to the name for that reason.
    switch (op) {
    case CIMD2_OP_LOGIN:
        return "LOGIN";
    case CIMD2_OP_LOGOUT:
        return "LOGOUT";
    case CIMD2_OP_SUBMIT_MESSAGE:
        return "SUBMIT_MESSAGE";
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS:
        return "ENQUIRE_MESSAGE_STATUS";
    case CIMD2_OP_DELIVERY_REQUEST:
        return "DELIVERY_REQUEST";
    case CIMD2_OP_CANCEL_MESSAGE:
        return "CANCEL_MESSAGE";
    case CIMD2_OP_SET:
        return "SET";
    case CIMD2_OP_GET:
        return "GET";
    case CIMD2_OP_DELIVER_MESSAGE:
        return "DELIVER_MESSAGE";
    case CIMD2_OP_DELIVER_STATUS_REPORT:
        return "DELIVER_STATUS_REPORT";
    case CIMD2_OP_ALIVE:
        return "ALIVE";
    case CIMD2_OP_LOGIN_RESP:
        return "LOGIN_RESP";
    case CIMD2_OP_LOGOUT_RESP:
        return "LOGOUT_RESP";
    case CIMD2_OP_SUBMIT_MESSAGE_RESP:
        return "SUBMIT_MESSAGE_RESP";
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP:
        return "ENQUIRE_MESSAGE_STATUS_RESP";
    case CIMD2_OP_DELIVERY_REQUEST_RESP:
        return "DELIVERY_REQUEST_RESP";
    case CIMD2_OP_CANCEL_MESSAGE_RESP:
        return "CANCEL_MESSAGE_RESP";
    case CIMD2_OP_SET_RESP:
        return "SET_RESP";
    case CIMD2_OP_GET_RESP:
        return "GET_RESP";
    case CIMD2_OP_DELIVER_MESSAGE_RESP:
        return "DELIVER_MESSAGE_RESP";
    case CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE:
        return "DELIVER_STATUS_REPORT_RESPONSE";
    case CIMD2_OP_ALIVE_RESPONSE:
        return "ALIVE_RESPONSE";
    case CIMD2_OP_GENERAL_ERROR_RESPONSE:
        return "GENERAL_ERROR_RESPONSE";
    case CIMD2_OP_NACK:
        return "NACK";
    }
    // Reached for codes a peer made up too: cimd2_parse_header accepts any number in the right
    // form and leaves judging the operation to its caller.
    return "UNKNOWN";
}

const char *cimd2_fieldname(int field)
{
    // Unlike cimd2_opname this gives null for an unlisted number, so a caller can tell an unknown
    // parameter and has to check before printing.
    switch (field) {
// One word makes both the case label and the string, so the two cannot drift apart. The macro is
// undefined again after the list.
#define ZORV_CIMD2_NAME(name)                                                                    \
    case CIMD2_FIELD_##name:                                                                     \
        return #name;
        ZORV_CIMD2_NAME(USERIDENTITY)
        ZORV_CIMD2_NAME(PASSWORD)
        ZORV_CIMD2_NAME(DESTADDR)
        ZORV_CIMD2_NAME(ORIGADDR)
        ZORV_CIMD2_NAME(ORIGADDRALPHANUM)
        ZORV_CIMD2_NAME(ORIGVISITEDMSCADDR)
        ZORV_CIMD2_NAME(DCS)
        ZORV_CIMD2_NAME(UDH)
        ZORV_CIMD2_NAME(USERDATA)
        ZORV_CIMD2_NAME(USERDATABINARY)
        ZORV_CIMD2_NAME(TRANSPORTTYPE)
        ZORV_CIMD2_NAME(MSGTYPE)
        ZORV_CIMD2_NAME(MMS)
        ZORV_CIMD2_NAME(OPERATIONTIMER)
        ZORV_CIMD2_NAME(VPREL)
        ZORV_CIMD2_NAME(VPABS)
        ZORV_CIMD2_NAME(PROTOCOLID)
        ZORV_CIMD2_NAME(DELTIMEREL)
        ZORV_CIMD2_NAME(DELTIMEABS)
        ZORV_CIMD2_NAME(REPLYPATH)
        ZORV_CIMD2_NAME(STATUSREPORTREQ)
        ZORV_CIMD2_NAME(CANCELENABLED)
        ZORV_CIMD2_NAME(CANCELMODE)
        ZORV_CIMD2_NAME(SCTS)
        ZORV_CIMD2_NAME(STATUSCODE)
        ZORV_CIMD2_NAME(STATUSERRORCODE)
        ZORV_CIMD2_NAME(DISCHARGETIME)
        ZORV_CIMD2_NAME(TARIFFCLASS)
        ZORV_CIMD2_NAME(SERVICEDESCRIPTION)
        ZORV_CIMD2_NAME(MESSAGECOUNT)
        ZORV_CIMD2_NAME(PRIORITY)
        ZORV_CIMD2_NAME(DLRMODE)
        ZORV_CIMD2_NAME(GETPARAMETER)
        ZORV_CIMD2_NAME(MCTIME)
        ZORV_CIMD2_NAME(ERRORCODE)
        ZORV_CIMD2_NAME(ERRORTEXT)
#undef ZORV_CIMD2_NAME
    }
    return nullptr;
}

// ==== decoding ==================================================================================

void cimd2_set_field(cimd2_op_t *op, int field, const char *value, int len)
{
    // Stores one received parameter where its number belongs: an integer member, a text member, or
    // else an option. An empty value is accepted and still counts: it sets an integer to 0 and
    // empties a text. Null is allowed only with length 0.
    if (!op || (!value && len > 0) || len < 0)
        return;
    if (int *i = int_member(op, field)) {
        *i = value_number(value, len);
    } else if (vbuf_t *t = text_member(op, field)) {
        // Emptied before the append, so a parameter that comes twice in one frame leaves the later
        // value and not both joined together.
        vbuf_init(t);
        vbuf_append2(t, value, len);
    } else if (field > 0) {
        // Parameters without a member are kept here under their number. Number 0, which the
        // scanner delivers for a value whose key has no digits (":abc"), is dropped by the test
        // above.
        qap_option_add2(&op->oh, field, value, len);
    }
}

// Reads operation and packet number from the bytes between the start byte and the first parameter.
// Both are gathered in locals and stored only once the whole header has passed, so after -1
// op->header is as it was before.
int cimd2_parse_header(connectorchild_t *cc, cimd2_op_t *op, const char *buf, int len, int smsci)
{
    static const char *fn = "cimd2_parse_header";
    if (!op || !buf || len < 0)
        return -1;
    if (len == 0)
        return 0; // nothing to parse: the header stays as it was
    // Under two bytes is malformed in both dialects.
    bool ok = len >= 2;
    int code = 0, trn = op->header.trn;
    if (ok && smsci) {
        // code [":" packet number], each in decimal
        const char *end = buf + len;
        // "3:12" gives code 3 and packet number 12. A lone "12" is accepted as a code without
        // packet number, and trn then keeps what op->header held.
        int n = read_number(buf, end, &code);
        ok = n > 0;
        const char *p = buf + n;
        if (ok && p < end) {
            ok = *p == ':';
            p++;
            if (ok) {
                int m = read_number(p, end, &trn);
                // Bytes left over after the second number make the header malformed: "3:12x" is
                // refused, and so is "3:", which has a colon but no number.
                ok = m > 0 && p + m == end;
            }
        }
    } else if (ok) {
        const unsigned char *u = (const unsigned char *)buf;
        // the code in two digits and the packet number in three: anything
        // else there is no frame we can answer
        ok = len >= 6 && is_digit(u[0]) && is_digit(u[1]) && is_digit(u[3]) && is_digit(u[4]) &&
             is_digit(u[5]);
        if (ok) {
            // The positions are fixed, so no scanning is needed: "03:007" gives code 3 from bytes
            // 0 and 1, and packet number 7 from bytes 3 to 5.
            code = 10 * (u[0] - '0') + (u[1] - '0');
            trn = 100 * (u[3] - '0') + 10 * (u[4] - '0') + (u[5] - '0');
        }
    }
    if (!ok) {
        // Room for two hex digits for each header byte and one more. The bytes are logged as hex
        // because a malformed header may hold control characters, and at most SMSCI_MAX_HEADER of
        // them are shown.
        char hb[2 * SMSCI_MAX_HEADER + 1];
        vbuf_t h;
        vbuf_initbuf(&h, hb, sizeof hb);
        vbuf_appendhex2(&h, buf, len < SMSCI_MAX_HEADER ? len : SMSCI_MAX_HEADER);
        CCLOG(cc, XLOG_WARNING, "%s: %s dropping a frame with a malformed header (hex %s)\n", fn,
              cc_name(cc), vbuf_notnull(&h));
        vbuf_freeptr(&h);
        return -1;
    }
    op->header.operation = code;
    op->header.trn = trn;
    CCLOG(cc, XLOG_DEBUG, "%s: %s trn=%d operation=%d\n", fn, cc_name(cc), trn, code);
    return 0;
}

// Walks the data part once as a small state machine: digits up to ":" are the key, bytes up to TAB
// the value, and a hex letter in key position starts the checksum. Each finished value goes to
// cimd2_set_field at once, so after -1 op may already hold the parameters that came before the
// error.
int cimd2_parse_data(connectorchild_t *cc, cimd2_op_t *op, const char *data, int len, int smsci)
{
    static const char *fn = "cimd2_parse_data";
    if (!op || (!data && len > 0) || len < 0)
        return -1;
    // a bare checksum, or nothing
    if (len <= 2)
        return 0;
    // The scan starts on a key because the header's own TAB is not part of the data.
    cimd2_parse_state_t state = STATE_READ_KEY;
    long long number = 0;
    int vstart = 0;
    bool value_seen = false;
    for (int i = 0; i < len && state != STATE_READ_CHECKSUM; i++) {
        const unsigned char c = (unsigned char)data[i];
        if (state == STATE_READ_KEY) {
            if (c == ':') {
                vstart = i + 1;
                state = STATE_READ_VALUE;
            } else if (is_digit(c)) {
                // a longer number names no parameter anyway
                number = number * 10 + (c - '0');
                // Held at INT_MAX after each digit so that a long run of digits neither overflows
                // nor wraps round onto a valid parameter number.
                if (number > INT_MAX)
                    number = INT_MAX;
            } else if (is_hexletter(c)) {
                // With "021:123", TAB, "3F" the 3 is first taken as a key digit, and only the F
                // shows that this was the checksum. A checksum of two digits, such as "12", never
                // gets here and is handled at the end of the scan.
                state = STATE_READ_CHECKSUM;
            } else {
                // the position and the byte only: the data part may hold
                // a password
                CCLOG(cc, XLOG_DEBUG, "%s: %s parse error at position %d (byte 0x%02X)\n", fn,
                      cc_name(cc), i, c);
                return -1;
            }
        } else if (c == CIMD2_TAB) {
            // The value is the slice from behind the colon up to this TAB, so further colons in it
            // are kept. It may be empty, and number goes back to 0 for the next key.
            cimd2_set_field(op, (int)number, data + vstart, i - vstart);
            number = 0;
            state = STATE_READ_KEY;
        } else {
            // Set by the first byte of a value that is not empty. It serves the end of the scan
            // only, where it tells a frame with parameters from stray digits.
            value_seen = true;
        }
    }
    switch (state) {
    case STATE_READ_KEY:
        // The data ended after a TAB or within digits. After at least one value those digits are
        // an all-digit checksum and the frame is good; without any value, more than two bytes of
        // digits make no sense. SMSCI frames carry no checksum and are let through.
        if (!value_seen && !smsci) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s parse error: no parameter in %d bytes\n", fn,
                  cc_name(cc), len);
            return -1;
        }
        return 0;
    case STATE_READ_VALUE:
        // The last parameter had no TAB behind it: what follows its colon up to the end of the
        // data is its value.
        if (len - vstart > 0) {
            cimd2_set_field(op, (int)number, data + vstart, len - vstart);
            return 0;
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s parse error: empty last value\n", fn, cc_name(cc));
        return -1;
    case STATE_READ_CHECKSUM:
        break;
    }
    return 0;
}

// ==== reading ===================================================================================

namespace {

// Reads one frame in three steps: skip to the start byte, read and parse the header, read and
// parse the data part. *malformed is set only when a frame arrived but did not make sense, so that
// cimd2_read_operation_as can tell this from silence or a broken connection. A result of -2 asks
// the caller to end the session.
int read_frame(connectorchild_t *cc, cimd2_op_t *op, deadline_t *deadline, int subprotocol,
               bool *malformed)
{
    static const char *fn = "cimd2_read_operation";
    if (!cc || !op || !cc->FD)
        return -2;
    const bool smsci = subprotocol == SUBPROTOCOL_SMSCI;
    // Whatever precedes the start byte is thrown away, which is how reading finds its place again
    // after a dropped frame. The caller's deadline covers only this wait.
    int rc = fd_skip_until(cc->FD, smsci ? SMSCI_START : CIMD2_STX, deadline);
    if (rc < 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Read failed (%d)\n", fn, cc_name(cc), rc);
        return rc;
    }

    // from its start on the frame has time of its own (cc_read_frame_until)
    char hb[SMSCI_MAX_HEADER + 1];
    vbuf_t h;
    vbuf_initbuf(&h, hb, sizeof hb);
    if (smsci) {
        rc = cc_read_frame_until(cc, &h, CIMD2_TAB, SMSCI_MAX_HEADER);
        // The read fails with -1 here as well when no TAB came within the limit. The length is
        // what tells an oversized header from one that was cut off, and only the first counts as
        // malformed.
        if (rc == -1 && (int)h.len >= SMSCI_MAX_HEADER) {
            CCLOG(cc, XLOG_WARNING, "%s: %s dropping a frame whose header passes %d bytes\n", fn,
                  cc_name(cc), SMSCI_MAX_HEADER);
            vbuf_freeptr(&h);
            *malformed = true;
            return -1;
        }
    } else {
        // This header has a fixed size, so it is read by count and without a stop byte: two
        // digits, the separator, three digits and the TAB, as in "03:007" with its TAB.
        rc = cc_read_frame_until(cc, &h, -1, 7);
    }
    if (rc < 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s frame cut in its header (%d)\n", fn, cc_name(cc), rc);
        vbuf_freeptr(&h);
        return rc;
    }
    rc = cimd2_parse_header(cc, op, h.ptr, (int)h.len, smsci);
    vbuf_freeptr(&h);
    if (rc != 0) {
        *malformed = true;
        return rc;
    }

    // one byte past the limit tells a data part that is too long from one
    // that ends exactly there; the usual frame stays in the caller's storage
    const int stop = smsci ? SMSCI_END : CIMD2_ETX;
    rc = cc_read_frame_until(cc, &op->data, stop, CIMD2_MAX_DATA + 1);
    // Tested before rc, because a data part that is too long can also show as a failed read and
    // would then be logged as merely cut. It ends the session right away instead of counting as a
    // bad frame, with the rest of the frame still unread.
    if ((int)op->data.len > CIMD2_MAX_DATA) {
        CCLOG(cc, XLOG_WARNING,
              "%s: %s closing the session: data part of operation %d trn %d passes %d "
              "bytes\n",
              fn, cc_name(cc), op->header.operation, op->header.trn, CIMD2_MAX_DATA);
        vbuf_init(&op->data);
        return -2;
    }
    if (rc < 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s frame cut in its data part (%d)\n", fn, cc_name(cc), rc);
        return rc;
    }
    rc = cimd2_parse_data(cc, op, op->data.ptr, (int)op->data.len, smsci);
    *malformed = rc != 0;
    return rc;
}

} // namespace

// Reads one operation in the given dialect and keeps count of bad frames in cc->badframes across
// calls. A single malformed frame gives -1 and the caller may read on; the one that brings the run
// to CIMD2_MAX_BAD_FRAMES gives -2 instead. One good frame in between starts the count again.
int cimd2_read_operation_as(connectorchild_t *cc, cimd2_op_t *op, deadline_t *deadline,
                            int subprotocol)
{
    bool malformed = false;
    int rc = read_frame(cc, op, deadline, subprotocol, &malformed);
    // Without a child there is nowhere to count; read_frame has already answered -2.
    if (!cc)
        return rc;
    if (!malformed) {
        // silence and cut frames say nothing of the peer's sense
        if (rc == 0 || rc == -2)
            cc->badframes = 0;
        return rc;
    }
    if (++cc->badframes < CIMD2_MAX_BAD_FRAMES)
        return rc;
    cc_log_peer_fault(cc, "%s: %s closing the session: %d frames in a row did not parse\n",
                      "cimd2_read_operation", cc_name(cc), cc->badframes);
    // Cleared so that a later session on the same child does not start with the old count.
    cc->badframes = 0;
    return -2;
}


// Picks the dialect from the connector's configuration; a caller that knows the dialect otherwise
// uses cimd2_read_operation_as.
int cimd2_read_operation(connectorchild_t *cc, cimd2_op_t *op, deadline_t *deadline)
{
    return cimd2_read_operation_as(cc, op, deadline,
                                   is_smsci(cc) ? SUBPROTOCOL_SMSCI : SUBPROTOCOL_DEFAULT);
}

// ==== encoding ==================================================================================

void cimd2_add_field2(vbuf_t *vbuf, int fieldno, const char *data, int len)
{
    // Writes number, value and TAB, or nothing at all for an empty value. The bytes go out as they
    // are, so the value must not hold a TAB: the reader ends a value at the first one.
    if (!vbuf || !data || len <= 0)
        return;
    put_number(vbuf, fieldno);
    vbuf_append2(vbuf, data, len);
    vbuf_appendbyte(vbuf, CIMD2_TAB);
}

// For binary values: as hex digits they cannot collide with the TAB or the frame's start and end
// bytes. len counts the raw bytes, so the two bytes 05 00 go out as four characters.
void cimd2_add_hexfield(vbuf_t *vbuf, int fieldno, const char *data, int len)
{
    if (!vbuf || !data || len <= 0)
        return;
    put_number(vbuf, fieldno);
    vbuf_appendhex2(vbuf, data, len);
    vbuf_appendbyte(vbuf, CIMD2_TAB);
}

// Writes the number whatever it is, 0 and negative values included. Members that may be unset go
// through cimd2_add_fieldint_floor.
void cimd2_add_fieldint(vbuf_t *vbuf, int fieldno, int val)
{
    if (!vbuf)
        return;
    put_number(vbuf, fieldno);
    vbuf_appendint(vbuf, val);
    vbuf_appendbyte(vbuf, CIMD2_TAB);
}

// The comparison is strict, with the floor as the unset value: 0 with floor -1 is written, 0 with
// floor 0 is left out.
void cimd2_add_fieldint_floor(vbuf_t *vbuf, int fieldno, int val, int floor)
{
    if (val > floor)
        cimd2_add_fieldint(vbuf, fieldno, val);
}

// Appends one whole frame for op to v: start byte, header, the parameters its operation carries,
// then the dialect's ending. Only listed members are written; options in op->oh are not encoded
// here.
void cimd2_encode_pdu(const cimd2_op_t *op, vbuf_t *v, int subprotocol)
{
    if (!op || !v)
        return;
    const bool smsci = subprotocol == SUBPROTOCOL_SMSCI;
    // v may already hold other bytes, so the frame's own beginning is remembered for the checksum.
    const int start = (int)v->len;
    if (smsci) {
        // The numbers go without padding in this dialect: operation 3 with packet number 7 is
        // "3:7", where the other branch writes "03:007". cimd2_parse_header expects exactly these
        // two forms.
        vbuf_appendbyte(v, SMSCI_START);
        vbuf_appendint(v, op->header.operation);
        vbuf_appendbyte(v, ':');
        vbuf_appendint(v, op->header.trn);
    } else {
        vbuf_appendbyte(v, CIMD2_STX);
        vbuf_appendint0(v, op->header.operation, 2);
        vbuf_appendbyte(v, ':');
        vbuf_appendint0(v, op->header.trn, 3);
    }
    vbuf_appendbyte(v, CIMD2_TAB);

    // The error pair shared by the responses. A successful response has error code -1 and no text,
    // and then carries neither.
    auto error = [&] {
        cimd2_add_fieldint_floor(v, CIMD2_FIELD_ERRORCODE, op->field_errorcode, -1);
        put_text(v, CIMD2_FIELD_ERRORTEXT, &op->field_errortext);
    };
    switch (op->header.operation) {
    case CIMD2_OP_LOGIN:
        put_text(v, CIMD2_FIELD_USERIDENTITY, &op->field_useridentity);
        put_text(v, CIMD2_FIELD_PASSWORD, &op->field_password);
        break;
    case CIMD2_OP_SUBMIT_MESSAGE:
        put_text(v, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
        put_text(v, CIMD2_FIELD_ORIGADDR, &op->field_origaddr);
        put_text(v, CIMD2_FIELD_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
        // Written even when it is 0, unlike the optional integers below, so the receiver need not
        // assume a coding.
        cimd2_add_fieldint(v, CIMD2_FIELD_DCS, op->field_dcs);
        put_text(v, CIMD2_FIELD_UDH, &op->field_udh);
        put_text(v, CIMD2_FIELD_USERDATA, &op->field_userdata);
        put_text(v, CIMD2_FIELD_USERDATABINARY, &op->field_userdata_binary);
        cimd2_add_fieldint_floor(v, CIMD2_FIELD_VPREL, op->field_vprel, -1);
        put_text(v, CIMD2_FIELD_VPABS, &op->field_vpabs);
        cimd2_add_fieldint_floor(v, CIMD2_FIELD_PROTOCOLID, op->field_protocolid, -1);
        cimd2_add_fieldint_floor(v, CIMD2_FIELD_DELTIMEREL, op->field_deltimerel, -1);
        put_text(v, CIMD2_FIELD_DELTIMEABS, &op->field_deltimeabs);
        cimd2_add_fieldint_floor(v, CIMD2_FIELD_REPLYPATH, op->field_replypath, 0);
        cimd2_add_fieldint_floor(v, CIMD2_FIELD_STATUSREPORTREQ, op->field_status_report_req, 0);
        cimd2_add_fieldint_floor(v, CIMD2_FIELD_TARIFFCLASS, op->field_tariff_class, -1);
        cimd2_add_fieldint_floor(v, CIMD2_FIELD_SERVICEDESCRIPTION,
                                 op->field_service_description, -1);
        cimd2_add_fieldint_floor(v, CIMD2_FIELD_PRIORITY, op->field_priority, 0);
        break;
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS:
        put_text(v, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
        put_text(v, CIMD2_FIELD_SCTS, &op->field_scts);
        break;
    case CIMD2_OP_DELIVERY_REQUEST:
        cimd2_add_fieldint(v, CIMD2_FIELD_DLRMODE, op->field_dlrmode);
        break;
    case CIMD2_OP_CANCEL_MESSAGE:
        put_text(v, CIMD2_FIELD_SCTS, &op->field_scts);
        put_text(v, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
        cimd2_add_fieldint_floor(v, CIMD2_FIELD_CANCELMODE, op->field_cancelmode, -1);
        break;
    case CIMD2_OP_DELIVER_MESSAGE:
        put_text(v, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
        put_text(v, CIMD2_FIELD_ORIGADDR, &op->field_origaddr);
        put_text(v, CIMD2_FIELD_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
        put_text(v, CIMD2_FIELD_SCTS, &op->field_scts);
        put_text(v, CIMD2_FIELD_UDH, &op->field_udh);
        put_text(v, CIMD2_FIELD_USERDATA, &op->field_userdata);
        put_text(v, CIMD2_FIELD_USERDATABINARY, &op->field_userdata_binary);
        cimd2_add_fieldint_floor(v, CIMD2_FIELD_PROTOCOLID, op->field_protocolid, -1);
        cimd2_add_fieldint(v, CIMD2_FIELD_DCS, op->field_dcs);
        break;
    case CIMD2_OP_DELIVER_STATUS_REPORT:
        put_text(v, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
        put_text(v, CIMD2_FIELD_SCTS, &op->field_scts);
        cimd2_add_fieldint(v, CIMD2_FIELD_STATUSCODE, op->field_statuscode);
        cimd2_add_fieldint(v, CIMD2_FIELD_STATUSERRORCODE, op->field_statuserrorcode);
        put_text(v, CIMD2_FIELD_DISCHARGETIME, &op->field_dischargetime);
        put_text(v, CIMD2_FIELD_ORIGADDR, &op->field_origaddr);
        put_text(v, CIMD2_FIELD_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
        break;
    case CIMD2_OP_LOGIN_RESP:
    case CIMD2_OP_CANCEL_MESSAGE_RESP:
    case CIMD2_OP_DELIVER_MESSAGE_RESP:
        error();
        break;
    case CIMD2_OP_SUBMIT_MESSAGE_RESP:
        put_text(v, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
        put_text(v, CIMD2_FIELD_SCTS, &op->field_scts);
        error();
        break;
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP:
        put_text(v, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
        put_text(v, CIMD2_FIELD_SCTS, &op->field_scts);
        cimd2_add_fieldint_floor(v, CIMD2_FIELD_STATUSCODE, op->field_statuscode, -1);
        cimd2_add_fieldint_floor(v, CIMD2_FIELD_STATUSERRORCODE, op->field_statuserrorcode, -1);
        put_text(v, CIMD2_FIELD_DISCHARGETIME, &op->field_dischargetime);
        error();
        break;
    case CIMD2_OP_DELIVERY_REQUEST_RESP:
        // A count of 0 is an answer too, so it is written without a floor.
        cimd2_add_fieldint(v, CIMD2_FIELD_MESSAGECOUNT, op->field_messagecount);
        error();
        break;
    // Operations without a case, LOGOUT and ALIVE among them, go out as a bare header and ending.
    default:
        break;
    }

    if (smsci) {
        vbuf_append2(v, "\r\n", 2);
    } else {
        // The order matters: the checksum is appended once the last parameter is in place, and the
        // end byte follows it.
        append_checksum(v, start);
        vbuf_appendbyte(v, CIMD2_ETX);
    }
}

// ==== codes =====================================================================================

int cimd2_statusfromqap(int status)
{
    // Maps an internal status to the protocol's number. Relayed and in process share 1, so a
    // relayed message read back through cimd2_statustoqap is in process. A status without a case
    // gives 0, which the way back turns into unknown.
    switch (status) {
    case QAP_STATUS_DELIVERED:
        return 4;
    case QAP_STATUS_INPROCESS:
    case QAP_STATUS_RELAYED:
        return 1;
    case QAP_STATUS_FAILED:
        return 3;
    case QAP_STATUS_DELETED:
        return 8;
    case QAP_STATUS_EXPIRED:
        return 2;
    case QAP_STATUS_CANCELED:
        return 9;
    }
    return 0;
}

int cimd2_statustoqap(int statuscode)
{
    // Several numbers may mean one internal status, as 8 and 9 do here. A number without a case is
    // reported as unknown and not refused.
    switch (statuscode) {
    case 1:
        return QAP_STATUS_INPROCESS;
    case 2:
        return QAP_STATUS_EXPIRED;
    case 3:
        return QAP_STATUS_FAILED;
    case 4:
        return QAP_STATUS_DELIVERED;
    case 7:
        return QAP_STATUS_CANCELED;
    case 8:
    case 9:
        return QAP_STATUS_DELETED;
    }
    return QAP_STATUS_UNKNOWN;
}

// ==== PDU log ===================================================================================

void cimd2_pdudump(connectorchild_t *cc, const cimd2_op_t *op, int incoming)
{
    if (!cc || !cc->connector || !op)
        return;
    // Zero means that no log wants this PDU, and the line is then not built at all.
    int where = connector_logpdu(cc);
    if (!where)
        return;
    // Stack storage sized for common lines. The buffers are still released at the end, in case one
    // outgrew it.
    char namebuf[64], headbuf[64], fieldbuf[1024];
    vbuf_t name, head, fields;
    vbuf_initbuf(&name, namebuf, sizeof namebuf);
    vbuf_initbuf(&head, headbuf, sizeof headbuf);
    vbuf_initbuf(&fields, fieldbuf, sizeof fieldbuf);

    vbuf_appendint(&name, op->header.operation);
    vbuf_append(&name, " (");
    vbuf_append(&name, cimd2_opname(op->header.operation));
    vbuf_appendbyte(&name, ')');

    vbuf_append(&head, "trn:");
    vbuf_appendint(&head, op->header.trn);
    pdudump_int(&head, &cimd2_codec, op->field_errorcode, CIMD2_FIELD_ERRORCODE, -1);

    // ERRORCODE is left out because it already went into head above; otherwise it would be logged
    // twice.
    for (const auto &i : kInts)
        if (i.field != CIMD2_FIELD_ERRORCODE)
            pdudump_int(&fields, &cimd2_codec, op->*i.member, i.field, i.floor);
    for (const auto &t : kTexts)
        pdudump_text(&fields, &cimd2_codec, &(op->*t.member), t.field,
                     t.field == CIMD2_FIELD_USERDATA);
    pdudump_options(&fields, &cimd2_codec, &op->oh, cimd2_binaryfields, 0);
    // the items' leading blank goes: the line puts its own before them
    if (fields.len > 0 && fields.ptr[0] == ' ')
        vbuf_truncatehead(&fields, 1);
    pdudump_write(cc, where, incoming, op->header.trn, op->field_errorcode, &name, &head, &fields);
    vbuf_freeptr(&name);
    vbuf_freeptr(&head);
    vbuf_freeptr(&fields);
}

} // extern "C"

// ==== text ======================================================================================

namespace {

// The GSM codes USERDATA writes as "_" and two characters. '"' has a
// combination too, read but never written: the character is the same in
// both alphabets.
constexpr struct {
    // Below 0x80 throughout, as make_form_index uses it as an index into 128 entries.
    unsigned char code;
    // The two characters after the "_" and the string's terminator.
    char form[3];
} kCombinations[] = {
    {0x00, "Oa"},  {0x01, "L-"},  {0x03, "Y-"},  {0x04, "e`"}, {0x05, "e'"}, {0x06, "u`"},
    {0x07, "i`"},  {0x08, "o`"},  {0x09, "C,"},  {0x0B, "O/"}, {0x0C, "o/"}, {0x0E, "A*"},
    {0x0F, "a*"},  {0x10, "gd"},  {0x11, "--"},  {0x12, "gf"}, {0x13, "gg"}, {0x14, "gl"},
    {0x15, "go"},  {0x16, "gp"},  {0x17, "gi"},  {0x18, "gs"}, {0x19, "gt"}, {0x1A, "gx"},
    {0x1B, "XX"},  {0x1C, "AE"},  {0x1D, "ae"},  {0x1E, "ss"}, {0x1F, "E'"}, {0x24, "ox"},
    {0x40, "!!"},  {0x5B, "A\""}, {0x5C, "O\""}, {0x5D, "N~"}, {0x5E, "U\""}, {0x5F, "so"},
    {0x60, "??"},  {0x7B, "a\""}, {0x7C, "o\""}, {0x7D, "n~"}, {0x7E, "u\""}, {0x7F, "a`"},
    {0x22, "qq"},
};

// In the GSM 03.38 alphabet this code announces that the next one is taken from the extension
// table. It has a combination of its own, "_XX".
constexpr unsigned char ESCAPE = 0x1B;

// The form of each GSM code: its combination's index, or -1 when the code
// goes as one byte (itself, or '$' for 0x02).
constexpr std::array<int, 128> make_form_index()
{
    // The marker has to be -1, because 0 is a valid index: it belongs to code 0x00, written "_Oa".
    std::array<int, 128> t{};
    for (auto &e : t)
        e = -1;
    for (size_t i = 0; i < sizeof kCombinations / sizeof kCombinations[0]; i++)
        if (kCombinations[i].code != 0x22)
            t[kCombinations[i].code] = (int)i;
    return t;
}
// Built at compile time, so encoding needs one table access for each byte, while reading searches
// the list.
constexpr auto kFormIndex = make_form_index();

// the GSM code of the combination c1 c2, -1 for none
int combination_code(unsigned char c1, unsigned char c2)
{
    // The comparison respects case, and must: "AE" is 0x1C and "ae" is 0x1D.
    for (const auto &k : kCombinations)
        if ((unsigned char)k.form[0] == c1 && (unsigned char)k.form[1] == c2)
            return k.code;
    return -1;
}

// One unit of USERDATA at p (before end): a combination or a single byte,
// as a GSM code (or a code point when *latin1 is set: '@', '$' and bytes
// from 0xA0 up). The bytes it takes, 0 for a byte that reads as nothing
// (0x80 to 0x9F).
int read_unit(const unsigned char *p, const unsigned char *end, int *value, bool *latin1)
{
    *latin1 = false;
    // The length test comes before the two characters are looked at, so a "_" near the end of the
    // text is not read past. "_Oa" gives code 0x00 and takes three bytes; an unknown pair falls
    // through, and its "_" is a plain character.
    if (p[0] == '_' && end - p >= 3) {
        int code = combination_code(p[1], p[2]);
        if (code >= 0) {
            *value = code;
            return 3;
        }
    }
    // These three have a different meaning as GSM codes than as characters: 0x40 is an inverted
    // exclamation mark, 0x24 the currency sign and 0x5F the section sign. Hence they are returned
    // as code points and must not go through the GSM table.
    if (p[0] == '@' || p[0] == '$' || p[0] == '_' || p[0] >= 0xA0) {
        *latin1 = true;
        *value = p[0];
        return 1;
    }
    *value = p[0] < 0x80 ? p[0] : -1;
    return 1;
}

} // namespace

extern "C" {

// Writes GSM text, one code in each byte, in the form USERDATA carries. The bytes 48 69 00 become
// "Hi_Oa". An escape pair needs no special care: 1B 28, the left brace, becomes "_XX(", which
// cimd2_text_read joins again.
void cimd2_text_from_gsm(const char *gsm, int len, vbuf_t *out)
{
    if (!gsm || len <= 0 || !out)
        return;
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)gsm[i];
        // Not a GSM code. Skipping it also keeps the index within the 128 entries of kFormIndex.
        if (c >= 0x80)
            continue;
        int k = kFormIndex[c];
        if (k >= 0) {
            char form[3] = {'_', kCombinations[k].form[0], kCombinations[k].form[1]};
            vbuf_append2(out, form, 3);
        } else {
            vbuf_appendbyte(out, c == 0x02 ? '$' : (char)c);
        }
    }
}

// Turns received USERDATA into text in the narrowest alphabet that holds all of it, and returns
// which one that is. It first decodes everything to code points, then tests them, then writes
// them, since the last character can still change the choice. With a null out only the alphabet is
// determined; empty input gives GSM7.
int cimd2_text_read(const char *in, int len, vbuf_t *out)
{
    std::vector<unsigned> text;
    if (in && len > 0) {
        // No unit yields more code points than it has bytes, so this one allocation is enough.
        text.reserve((size_t)len);
        const unsigned char *p = (const unsigned char *)in, *end = p + len;
        while (p < end) {
            int v;
            bool latin1;
            int n = read_unit(p, end, &v, &latin1);
            // Characters are taken as they are, and bytes that stand for nothing are stepped over.
            if (latin1 || v < 0) {
                if (v >= 0)
                    text.push_back((unsigned)v);
                p += n;
                continue;
            }
            if (v == ESCAPE && p + n < end) {
                // the extension character of the next unit's code
                int e;
                bool l;
                // The extension code may itself be a combination, so it is read as a unit and not
                // as a byte. In "_XX(" n is 3 and m is 1, and the four bytes together give a left
                // brace.
                int m = read_unit(p + n, end, &e, &l);
                int32_t cp = !l && e >= 0 ? gsm_to_iso88591_2[e] : -1;
                // An escape cannot be extended by another escape. If there is no match only the
                // first unit is consumed, and the second is decoded on its own in the next round.
                if (cp >= 0 && e != ESCAPE) {
                    text.push_back((unsigned)cp);
                    p += n + m;
                    continue;
                }
            }
            if (v != ESCAPE) {
                // v is a GSM code below 0x80 here, as the code points and the skipped bytes have
                // left the loop above.
                text.push_back((unsigned)gsm_to_unicode[v]);
            } else if (n > 1) {
                // "_XX" without an extension character after it stays as
                // its three characters; a bare escape byte reads as nothing
                for (int i = 0; i < n; i++)
                    text.push_back(p[i]);
            }
            p += n;
        }
    }
    // Both hold until a character disproves them. A capital delta ("_gd", U+0394) rules out
    // Latin-1; if a Latin-1 letter outside the GSM alphabet stands beside it, GSM goes too and the
    // text becomes UCS2.
    bool gsm = true, latin1 = true;
    for (unsigned cp : text) {
        char scratch[4];
        vbuf_t probe;
        // A fresh scratch buffer for each character: only the result of the append counts, and
        // what it wrote is thrown away.
        vbuf_initbuf(&probe, scratch, sizeof scratch);
        gsm = gsm && vbuf_append_gsm7(&probe, cp) > 0;
        latin1 = latin1 && cp < 0x100;
    }
    // One alphabet for the whole text, so that the returned code describes each byte in out.
    for (unsigned cp : text) {
        if (!out)
            break;
        if (gsm)
            vbuf_append_gsm7(out, cp);
        else if (latin1)
            vbuf_appendbyte(out, (char)cp);
        else
            vbuf_append_utf16(out, cp);
    }
    return gsm ? CHARCODE_GSM7 : latin1 ? CHARCODE_LATIN1 : CHARCODE_UCS2;
}

} // extern "C"
