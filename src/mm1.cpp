/*
 * Translates MMS messages between the binary PDU, the options of a queue entry and an mms_t.
 * Decoding walks the header fields with bounded cursors, fills the mms_t and stores selected
 * fields raw as header options; Content-Type ends the headers and the rest is the body. Encoding
 * walks the entry's options twice, because some fields must lead the PDU. Raw header options are
 * the shared state: byte 0 is the field code, which the decoder, encoder, read-back and log
 * printer all rely on. Splitting a multipart body is a separate step, done once the body is in
 * place.
 */
#include "mm1.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "connectorout.h"
#include "log.h"
#include "memory.h"
#include "queue.h"
#include "util.h"
#include "vbuf.h"
#include "wap.h"

extern "C" {
// Indexed by the wire value minus 128, so 128 is M-Send.req and 134 is M-Delivery.ind. mms_dump
// does that subtraction and prints values outside the table as numbers.
const char *const mms_messagetypes[MMS_NMESSAGETYPES] = {
    "M-Send.req",     "M-Send.conf",        "M-Notification.ind", "M-NotifyResp.ind",
    "M-Retrieve.conf", "M-Acknowledge.ind", "M-Delivery.ind"};
// Also based at 128, in the order of the one-byte Status field. The qapstatus table in the decoder
// has the same order and must stay in step.
const char *const mms_statuses[MMS_NSTATUSES] = {"Expired", "Retrieved", "Rejected", "Deferred",
                                                 "Unrecognized"};
const char *const mms_priorities[MMS_NPRIORITIES] = {"low", "normal", "high"};
// Code 131, auto, is more than a name: the decoder switches the delivery report and the read reply
// off for it.
const char *const mms_messageclasses[MMS_NMESSAGECLASSES] = {"personal", "advertisment",
                                                             "informational", "auto"};
}

namespace {

using uchar = unsigned char;

// WAP-230 Appendix A, numbers 0x00 to 0x36
const char *const wellknown[MMS_WELLKNOWN_MAX + 1] = {
    "*/*",
    "text/*",
    "text/html",
    "text/plain",
    "text/x-hdml",
    "text/x-ttml",
    "text/x-vCalendar",
    "text/x-vCard",
    "text/vnd.wap.wml",
    "text/vnd.wap.wmlscript",
    "text/vnd.wap.wta-event",
    "multipart/*",
    "multipart/mixed",
    "multipart/form-data",
    "multipart/byterantes",
    "multipart/alternative",
    "application/*",
    "application/java-vm",
    "application/x-www-form-urlencoded",
    "application/x-hdmlc",
    "application/vnd.wap.wmlc",
    "application/vnd.wap.wmlscriptc",
    "application/vnd.wap.wta-eventc",
    "application/vnd.wap.uaprof",
    "application/vnd.wap.wtls-ca-certificate",
    "application/vnd.wap.wtls-user-certificate",
    "application/x-x509-ca-cert",
    "application/x-x509-user-cert",
    "image/*",
    "image/gif",
    "image/jpeg",
    "image/tiff",
    "image/png",
    "image/vnd.wap.wbmp",
    "application/vnd.wap.multipart.*",
    "application/vnd.wap.multipart.mixed",
    "application/vnd.wap.multipart.form-data",
    "application/vnd.wap.multipart.byteranges",
    "application/vnd.wap.multipart.alternative",
    "application/xml",
    "text/xml",
    "application/vnd.wap.wbxml",
    "application/x-x968-cross-cert",
    "application/x-x968-ca-cert",
    "application/x-x968-user-cert",
    "text/vnd.wap.si",
    "application/vnd.wap.sic",
    "text/vnd.wap.sl",
    "application/vnd.wap.slc",
    "text/vnd.wap.co",
    "application/vnd.wap.coc",
    "application/vnd.wap.multipart.related",
    "application/vnd.wap.sia",
    "text/vnd.wap.connectivity-xml",
    "application/vnd.wap.connectivity-wbxml",
};

// Indexes into wellknown, compared with what mms_wellknown_number returns. The index is the number
// on the wire, so inserting or reordering table entries would change both what is read and what is
// written.
const int WK_TEXT_PLAIN = 3;
const int WK_MULTIPART_RELATED = 51;

// PDU-log names by field code 1 to 24
const char *const lognames[] = {
    "BCC",           "CC",         "CONTENT_LOCATION", "CONTENT_TYPE",  "DATE",
    "DELIVERY_REPORT", "DELIVERY_TIME", "EXPIRY",      "FROM",          "MESSAGE_CLASS",
    "MESSAGE_ID",    "MESSAGE_TYPE", "MMS_VERSION",    "MESSAGE_SIZE",  "PRIORITY",
    "READ_REPLY",    "REPORT_ALLOWED", "RESPONSE_STATUS", "RESPONSE_TEXT", "SENDER_VISIBILITY",
    "STATUS",        "SUBJECT",    "TO",               "TRANSACTION_ID"};

// Field names in the decoder's texts, by field code 1 to 24
const char *const fieldnames[] = {
    "Bcc",           "Cc",           "Content-Location", "Content-Type",  "Date",
    "Delivery-Report", "Delivery-Time", "Expiry",        "From",          "Message-Class",
    "Message-ID",    "Message-Type", "MMS-Version",      "Message-Size",  "Priority",
    "Read-Reply",    "Report-Allowed", "Response-Status", "Response-Text", "Sender-Visibility",
    "Status",        "Subject",      "To",               "Transaction-ID"};

const char *fieldname(int code)
{
    return code >= 1 && code <= 24 ? fieldnames[code - 1] : "Unknown";
}

// The message types a field may appear in: bit (type - 128); ANY for all,
// also types outside the table.
const unsigned ANY = 0xFFFFFFFFu;
constexpr unsigned T(int type)
{
    // Good for 128 to 134: type 130 gives bit 2, while a smaller type would shift by a negative
    // count. allowed() checks the range before it gets here.
    return 1u << (type - MMS_M_SEND_REQ);
}
// Indexed by field code; entry 0 is a filler, since codes start at 1. T(128) | T(132) sets bits 0
// and 4, 0x11, so Bcc is taken in M-Send.req and M-Retrieve.conf only.
const unsigned allowed_in[25] = {
    0,
    T(128) | T(132),                 // Bcc
    T(128) | T(132),                 // Cc
    T(130),                          // Content-Location
    ANY,                             // Content-Type
    T(128) | T(132) | T(134),        // Date
    T(128) | T(132),                 // Delivery-Report
    T(128),                          // Delivery-Time
    T(128) | T(130),                 // Expiry
    T(128) | T(130) | T(132),        // From
    T(128) | T(130) | T(132),        // Message-Class
    T(129) | T(132) | T(134),        // Message-ID
    0,                               // Message-Type: first only
    ANY,                             // MMS-Version
    T(130),                          // Message-Size
    T(128) | T(132),                 // Priority
    T(128) | T(132),                 // Read-Reply
    T(131) | T(133),                 // Report-Allowed
    T(129),                          // Response-Status
    T(129),                          // Response-Text
    T(128),                          // Sender-Visibility
    T(131) | T(134),                 // Status
    T(128) | T(130) | T(132),        // Subject
    T(128) | T(132) | T(134),        // To
    ANY,                             // Transaction-Id
};

// code must be 1 to 24, as it indexes the table unchecked; Decoder::field has filtered it by then.
// A false result does not fail the message, it makes the caller read the value and drop it.
bool allowed(int code, int type)
{
    unsigned mask = allowed_in[code];
    // Tested before the range, so that message types outside the table still accept these fields.
    if (mask == ANY)
        return true;
    if (type < MMS_M_SEND_REQ || type > MMS_M_DELIVERY_IND)
        return false;
    return (mask & T(type)) != 0;
}

bool one_of(int type, std::initializer_list<int> types)
{
    for (int t : types)
        if (t == type)
            return true;
    return false;
}

// Replaces an owned string. The old value is freed first, so a repeated field leaves the last one
// in place. s need not end in a NUL, but it must not point into *dst.
void set_text(char **dst, const char *s, size_t len)
{
    zorv_free(*dst);
    *dst = xstrndup(s, (int)len);
}

int64_t clamp_add(int64_t a, uint64_t b)
{
    // The room left is INT64_MAX - a for a positive a and all of INT64_MAX otherwise, which also
    // means that b fits the signed cast below. With a = 1000 and b = 2^63 the result is INT64_MAX.
    if (b > (uint64_t)(INT64_MAX - (a > 0 ? a : 0)))
        return INT64_MAX;
    return a + (int64_t)b;
}

// Saturates instead of wrapping: the validity period is an int option, and an expiry far in the
// future would otherwise turn into an arbitrary number.
int clamp_int(int64_t v)
{
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

// Asked before a hex dump is built, so that formatting a whole PDU costs something only at debug
// level. A relaxed load is enough, as the level guards no other data.
bool debug_enabled()
{
    return xloglevel.load(std::memory_order_relaxed) >= XLOG_DEBUG;
}

// ---- bounded reads -----------------------------------------------------

// The outcome of a read: SHORT when the value runs past the limit it was
// read against, BAD when its contents cannot be taken.
enum class Res { OK, SHORT, BAD };

// Every read takes the position and the end (exclusive) of what it may
// read, and moves the position only on success.
struct Cursor {
    // pos does not pass end, and the reads below rely on that: end - pos is unsigned and would
    // wrap to a huge count. A value with its own length gets a nested Cursor ending where the
    // value ends, so its reads cannot reach the next field.
    const uchar *p;
    size_t pos;
    size_t end;
    bool more() const { return pos < end; }
};

Res read_byte(Cursor &c, unsigned &b)
{
    if (!c.more())
        return Res::SHORT;
    b = c.p[c.pos++];
    return Res::OK;
}

// at most five bytes of seven bits; a value beyond 32 bits is refused
Res read_uintvar(Cursor &c, uint32_t &v)
{
    // Seven bits per byte, most significant first, the high bit saying that more follow: 0x81 0x00
    // is 1 * 128 + 0 = 128. Five bytes carry 35 bits, hence the wider accumulator and the check
    // before narrowing.
    uint64_t acc = 0;
    // Working on a local position lets c stay put when the value is cut short or refused.
    size_t pos = c.pos;
    for (int i = 0; i < 5; i++) {
        if (pos >= c.end)
            return Res::SHORT;
        uchar b = c.p[pos++];
        acc = (acc << 7) | (b & 0x7F);
        if (!(b & 0x80)) {
            if (acc > UINT32_MAX)
                return Res::BAD;
            v = (uint32_t)acc;
            c.pos = pos;
            return Res::OK;
        }
    }
    // The fifth byte still announced another one.
    return Res::BAD;
}

// A value length: a byte 0 to 30, or 31 and a uintvar; *vend receives the
// end of the value, which must lie within the cursor's end.
Res read_value_length(Cursor &c, size_t &vend)
{
    // On success c stands on the first byte of the value. The bytes 0x1F 0x81 0x00 give a length
    // of 128, with the value starting three bytes after the old position.
    if (!c.more())
        return Res::SHORT;
    unsigned b = c.p[c.pos];
    Cursor t = c;
    t.pos++;
    uint32_t len;
    if (b <= 30) {
        len = b;
    } else if (b == 31) {
        Res r = read_uintvar(t, len);
        if (r != Res::OK)
            return r;
    } else {
        return Res::BAD;
    }
    // Compared with the room left rather than by adding first, which could wrap where size_t has
    // 32 bits.
    if (len > t.end - t.pos)
        return Res::SHORT;
    vend = t.pos + len;
    c.pos = t.pos;
    return Res::OK;
}

// A length byte and that many bytes, most significant first, at most 8.
Res read_long_integer(Cursor &c, uint64_t &v)
{
    if (!c.more())
        return Res::SHORT;
    // A length byte of 0 is accepted and yields 0; 0x02 0x01 0x00 yields 256.
    unsigned n = c.p[c.pos];
    if (n > 8)
        return Res::BAD;
    // The 1 is the length byte itself. more() has shown that this byte is there, so the
    // subtraction cannot wrap.
    if (n > c.end - c.pos - 1)
        return Res::SHORT;
    uint64_t acc = 0;
    for (unsigned i = 0; i < n; i++)
        acc = (acc << 8) | c.p[c.pos + 1 + i];
    v = acc;
    c.pos += 1 + n;
    return Res::OK;
}

// A short integer (one byte with the high bit) or a long integer.
Res read_integer_value(Cursor &c, uint64_t &v)
{
    if (!c.more())
        return Res::SHORT;
    // 0x84 is the short form of 4. Without the high bit, the byte is the length of a long integer
    // and is left for that read.
    unsigned b = c.p[c.pos];
    if (b & 0x80) {
        v = b & 0x7F;
        c.pos++;
        return Res::OK;
    }
    return read_long_integer(c, v);
}

// A text string up to its NUL. A leading quote character is skipped (also
// the WSP quote 0x7F that marks a text beginning with a byte from 128) and
// trailing quote characters are removed.
Res read_text(Cursor &c, const char *&s, size_t &len)
{
    // s points into the buffer being read, and s[len] need not be a NUL, because trailing quotes
    // are cut off by len alone; callers have to pass the length along. The hex bytes 22 61 62 22
    // 00 give the two characters ab.
    if (!c.more())
        return Res::SHORT;
    const void *nul = memchr(c.p + c.pos, 0, c.end - c.pos);
    if (!nul)
        return Res::SHORT;
    size_t stop = (size_t)((const uchar *)nul - c.p);
    size_t start = c.pos;
    // A text that is a single quote ends up with start equal to stop, so the loop below yields
    // length 0 and does not run back past the start.
    if (start < stop && (c.p[start] == 0x22 || c.p[start] == 0x7F))
        start++;
    size_t e = stop;
    while (e > start && c.p[e - 1] == 0x22)
        e--;
    s = (const char *)c.p + start;
    len = e - start;
    c.pos = stop + 1;
    return Res::OK;
}

// A text string, or a value length, an optional 0x7F, a charset integer and
// a text string.
Res read_encoded_string(Cursor &c, const char *&s, size_t &len)
{
    if (!c.more())
        return Res::SHORT;
    // A text begins above 31; the bytes up to 31 are taken as a value length, 31 itself announcing
    // a uintvar.
    if (c.p[c.pos] > 31)
        return read_text(c, s, len);
    size_t vend;
    Res r = read_value_length(c, vend);
    if (r != Res::OK)
        return r;
    Cursor v{c.p, c.pos, vend};
    if (v.more() && v.p[v.pos] == 0x7F)
        v.pos++;
    uint64_t charset;
    // The charset is read only to get past it: the text is handed out in the bytes it came in.
    // Running out of bytes here is BAD and not SHORT, since the value's own length is at odds with
    // its contents while the message may be long enough.
    if (read_integer_value(v, charset) != Res::OK || read_text(v, s, len) != Res::OK)
        return Res::BAD;
    // Bytes left in the value after the text are skipped.
    c.pos = vend;
    return Res::OK;
}

// ---- content type --------------------------------------------------------

int part_charset(uint64_t mib)
{
    switch (mib) {
    // MIBenum 3 is US-ASCII, a subset of Latin-1, so it shares the result of 4, ISO-8859-1.
    case 3:
    case 4:
        return CHARCODE_LATIN1;
    case 106:
        return CHARCODE_UTF8;
    case 1000:
        return CHARCODE_UCS2;
    default:
        xlog(XLOG_DEBUG, "%s: Got unknown MIBenum character encoding %ld\n",
             "mms_parse_contenttype", (long)mib);
        // On -1 the caller leaves the part's charset as it was; an unknown charset is no reason to
        // refuse the part.
        return -1;
    }
}

Res set_wellknown(char **dst, uint64_t n)
{
    // Checked before the free, so a refused number leaves the earlier string in place.
    // MMS_WELLKNOWN_MAX is the last valid index, not a count.
    if (n > MMS_WELLKNOWN_MAX)
        return Res::BAD;
    zorv_free(*dst);
    *dst = xstrdup(wellknown[n]);
    return Res::OK;
}

// c must end where the content-type value ends, as the loop consumes everything up to there.
// Parameters go into part as they are met, so after BAD it may already hold some of them.
Res read_parameters(Cursor &c, mimepart_t *part)
{
    while (c.more()) {
        // Masking the high bit turns the wire bytes 0x81, 0x85, 0x89 and 0x8A into the cases 1, 5,
        // 9 and 10.
        unsigned code = c.p[c.pos++] & 0x7F;
        const char *s;
        size_t len;
        switch (code) {
        case 1: { // charset
            if (!c.more())
                return Res::BAD;
            uint64_t mib;
            unsigned b = c.p[c.pos];
            // 0x81 0xEA is charset 106, UTF-8, in the short form; 0x81 0x02 0x03 0xE8 is 1000 in
            // the long form. Long forms of more than four bytes are refused.
            if (b & 0x80) {
                mib = b & 0x7F;
                c.pos++;
            } else {
                if (b > 4 || read_long_integer(c, mib) != Res::OK)
                    return Res::BAD;
            }
            int cs = part_charset(mib);
            if (cs >= 0)
                part->charset = cs;
            break;
        }
        case 5: // name
            if (read_text(c, s, len) != Res::OK)
                return Res::BAD;
            set_text(&part->name, s, len);
            break;
        case 9: // type of a multipart/related
            // The type is either a well-known number with the high bit set or a text, told apart
            // by its first byte.
            if (c.more() && (c.p[c.pos] & 0x80)) {
                if (set_wellknown(&part->related_type, c.p[c.pos] & 0x7F) != Res::OK)
                    return Res::BAD;
                c.pos++;
            } else {
                if (read_text(c, s, len) != Res::OK)
                    return Res::BAD;
                set_text(&part->related_type, s, len);
            }
            break;
        case 10: // start of a multipart/related
            if (read_text(c, s, len) != Res::OK)
                return Res::BAD;
            set_text(&part->related_start, s, len);
            break;
        default: // passed over one byte at a time
            break;
        }
    }
    return Res::OK;
}

// The first byte picks the form: from 0x80 a well-known number alone, from 32 a text alone, below
// that a value length with a media type and parameters inside. So 0xA3 is number 35,
// application/vnd.wap.multipart.mixed, and 0x03 0x83 0x81 0xEA is text/plain in UTF-8.
Res read_contenttype(Cursor &c, mimepart_t *part)
{
    if (!c.more())
        return Res::SHORT;
    unsigned b = c.p[c.pos];
    const char *s;
    size_t len;
    if (b & 0x80) {
        Res r = set_wellknown(&part->content_type, b & 0x7F);
        if (r == Res::OK)
            c.pos++;
        return r;
    }
    if (b >= 32) {
        Res r = read_text(c, s, len);
        if (r == Res::OK)
            set_text(&part->content_type, s, len);
        return r;
    }
    size_t vend;
    Res r = read_value_length(c, vend);
    if (r != Res::OK)
        return r;
    Cursor v{c.p, c.pos, vend};
    // A value length of 0 leaves no media type to read.
    if (!v.more())
        return Res::BAD;
    unsigned t = v.p[v.pos];
    if (t & 0x80) {
        if (set_wellknown(&part->content_type, t & 0x7F) != Res::OK)
            return Res::BAD;
        v.pos++;
    } else if (t < 32) {
        // The number in long form: 0x01 0x33 is 51, application/vnd.wap.multipart.related.
        uint64_t n;
        if (read_long_integer(v, n) != Res::OK || set_wellknown(&part->content_type, n) != Res::OK)
            return Res::BAD;
    } else {
        if (read_text(v, s, len) != Res::OK)
            return Res::BAD;
        set_text(&part->content_type, s, len);
    }
    if (read_parameters(v, part) != Res::OK)
        return Res::BAD;
    c.pos = vend;
    return Res::OK;
}

// A time value: a value length, then 128 and an absolute long integer or
// 129 and a relative integer (from the program clock). *when receives the
// absolute time; usable is false (the field is not used) for another token.
Res read_time_value(Cursor &c, int code, const char *func, time_t &when, bool &usable)
{
    // The bytes 0x03 0x81 0x01 0x3C mean 60 seconds from now: length 3, token 129, then a long
    // integer of one byte. An unknown token still gives OK, so callers must look at usable before
    // they use when.
    size_t vend;
    Res r = read_value_length(c, vend);
    if (r != Res::OK)
        return r;
    Cursor v{c.p, c.pos, vend};
    unsigned token;
    uint64_t value;
    if (read_byte(v, token) != Res::OK)
        return Res::BAD;
    usable = true;
    if (token == 128) {
        if (read_long_integer(v, value) != Res::OK)
            return Res::BAD;
        int64_t t = (int64_t)value;
        // An eight-byte value with its top bit set comes out negative and is taken as time 0.
        when = t < 0 ? 0 : (time_t)t;
    } else if (token == 129) {
        if (read_integer_value(v, value) != Res::OK)
            return Res::BAD;
        // Saturates, as the relative value can be anything up to 64 bits.
        when = (time_t)clamp_add(xgetsecs2(func), value);
    } else {
        xlog(XLOG_DEBUG, "%s: Unrecognized time token 0x%02x in %s: header\n", func, token,
             fieldname(code));
        usable = false;
    }
    c.pos = vend;
    return Res::OK;
}

// ---- decoder -------------------------------------------------------------

const char *const FUNC_DECODE = "mm1_decodeto";

// The state of one decode; it owns none of its pointers. Fields can come in any order between
// Message-Type and Content-Type, so whatever depends on other fields (delivery report, read reply,
// send time) is noted here and settled in run() once the headers are through.
struct Decoder {
    mms_t *mms;
    QE *qe;
    const uchar *p;
    size_t n;
    int *status;
    vbuf_t *statustext;
    int type = 0;
    bool saw_tid = false;
    bool saw_from = false;
    bool saw_ct = false;
    bool have_date = false;
    time_t date = 0;
    int dlr = 0;
    int readreply = -1; // the Read-Reply byte, -1 when none

    // Returns false so that a caller can write return fail(...). status must point to something;
    // statustext may be null, and the texts are appended to what it already holds.
    bool fail(int st, const char *a, const char *b = nullptr, const char *c = nullptr)
    {
        *status = st;
        if (statustext) {
            for (const char *t : {a, b, c})
                if (t)
                    vbuf_append(statustext, t);
        }
        return false;
    }

    bool fail_field(int code, Res r, bool within_value)
    {
        // SHORT is worded as running past the message only when the value was read against the
        // message's own end. Inside a value with its own length the same result means that the
        // value is malformed.
        std::string name = std::string("Header ") + fieldname(code) + ":";
        if (r == Res::SHORT && !within_value)
            return fail(MMS_STATUS_CORRUPT, name.c_str(), " value runs past the end of the message");
        return fail(MMS_STATUS_CORRUPT, name.c_str(), " invalid value");
    }

    // The range starts at the field code and not at the value. encode_visit and fromqe_visit take
    // the code from byte 0 and the value from byte 1, and the encoder can copy such an option into
    // a PDU unchanged.
    void store_raw(size_t start, size_t end)
    {
        qe_option_add2(qe, QAP_OPTION_HEADER, (const char *)p + start, (int)(end - start));
    }

    Res read_time(Cursor &c, int code, time_t &when, bool &usable)
    {
        return read_time_value(c, code, FUNC_DECODE, when, usable);
    }

    // One field at c.pos (its code byte); false when the decode fails.
    bool field(Cursor &c)
    {
        // Remembers where the code byte is, so that store_raw can save the whole field. A true
        // result says only that decoding can go on; the field may have been skipped.
        size_t start = c.pos;
        int code = c.p[c.pos++] & 0x7F;
        if (code < 1 || code > 24)
            return true; // skipped by its code byte alone
        if (code == MMS_FIELD_MESSAGE_TYPE)
            return fail(MMS_STATUS_CORRUPT, "Header Message-Type: must be the first field in the message");
        // A field that does not belong in this message type is still read, because only reading it
        // tells where the next one begins; the !ok returns then drop it. A malformed value fails
        // the message even so.
        bool ok = allowed(code, type);
        if (!ok)
            xlog(XLOG_WARNING, "%s: Found illegal %s: header at %d for message type %d\n", FUNC_DECODE,
                 fieldname(code), (int)start, type);
        const char *s = nullptr;
        size_t len = 0;
        unsigned b = 0;
        uint64_t v = 0;
        Res r = Res::OK;
        switch (code) {
        case MMS_FIELD_BCC:
        case MMS_FIELD_CC:
        case MMS_FIELD_TO:
        case MMS_FIELD_RESPONSE_TEXT:
        case MMS_FIELD_SUBJECT:
            r = read_encoded_string(c, s, len);
            if (r != Res::OK)
                return fail_field(code, r, false);
            if (!ok)
                return true;
            // Repeated addresses pile up in their lists, while set_text keeps the last
            // Response-Text. The subject goes only to the entry's option and not into the mms_t.
            if (code == MMS_FIELD_BCC)
                mms_add_name(&mms->bcc, s, (int)len);
            else if (code == MMS_FIELD_CC)
                mms_add_name(&mms->cc, s, (int)len);
            else if (code == MMS_FIELD_TO)
                mms_add_name(&mms->to, s, (int)len);
            else if (code == MMS_FIELD_SUBJECT)
                qe_option_add2(qe, QAP_OPTION_SUBJECT, s, (int)len);
            else {
                set_text(&mms->resptext, s, len);
                store_raw(start, c.pos);
            }
            return true;
        case MMS_FIELD_CONTENT_LOCATION:
        case MMS_FIELD_MESSAGE_ID:
        case MMS_FIELD_TRANSACTION_ID:
            r = read_text(c, s, len);
            if (r != Res::OK)
                return fail_field(code, r, false);
            if (!ok)
                return true;
            if (code == MMS_FIELD_CONTENT_LOCATION) {
                set_text(&mms->contentlocation, s, len);
                store_raw(start, c.pos);
            } else if (code == MMS_FIELD_MESSAGE_ID) {
                // Unlike the two fields handled beside it, the Message-ID is not stored raw in the
                // entry.
                set_text(&mms->messageid, s, len);
            } else {
                set_text(&mms->transactionid, s, len);
                store_raw(start, c.pos);
                // Read by run(), which refuses types other than M-Retrieve.conf and M-Delivery.ind
                // without this field.
                saw_tid = true;
            }
            return true;
        case MMS_FIELD_CONTENT_TYPE: {
            Cursor t = c;
            r = read_contenttype(t, mms->body);
            if (r != Res::OK)
                return fail_field(code, r, r == Res::BAD);
            c.pos = t.pos;
            store_raw(start, c.pos);
            // Ends the header loop in run(): what follows this field is the body, even if it looks
            // like more fields.
            saw_ct = true;
            return true;
        }
        case MMS_FIELD_DATE:
        case MMS_FIELD_MESSAGE_SIZE:
            r = read_long_integer(c, v);
            if (r != Res::OK)
                return fail_field(code, r, false);
            if (!ok)
                return true;
            if (code == MMS_FIELD_DATE) {
                // Kept twice: in the mms_t, and here for run(), which decides by message type
                // whether it becomes the entry's send time.
                date = (time_t)(int64_t)v;
                mms->date = date;
                have_date = true;
            } else {
                mms->messagesize = (long)(int64_t)v;
                store_raw(start, c.pos);
            }
            return true;
        case MMS_FIELD_DELIVERY_TIME:
        case MMS_FIELD_EXPIRY: {
            time_t when = 0;
            bool usable = false;
            r = read_time(c, code, when, usable);
            if (r != Res::OK)
                return fail_field(code, r, r == Res::BAD);
            if (!ok)
                return true;
            if (code == MMS_FIELD_DELIVERY_TIME) {
                // The raw field is stored even when its time token is unknown; only the option
                // needs a usable time.
                store_raw(start, c.pos);
                if (usable)
                    qe_option_replacetime(qe, QAP_OPTION_DELTIME, when);
            } else if (usable) {
                // The validity period counts from now, so the absolute time is turned back into a
                // difference: an expiry 3600 seconds ahead of the clock gives 3600, and one
                // already past gives a negative number.
                int64_t vp = (int64_t)when - (int64_t)xgetsecs2(FUNC_DECODE);
                qe_option_replaceint(qe, QAP_OPTION_VP, clamp_int(vp));
            }
            return true;
        }
        case MMS_FIELD_FROM: {
            size_t vend;
            r = read_value_length(c, vend);
            if (r != Res::OK)
                return fail_field(code, r, false);
            Cursor f{c.p, c.pos, vend};
            // c moves past the whole value before its content is looked at, so the early returns
            // below leave it on the next field.
            c.pos = vend;
            if (!ok)
                return true;
            // The first From is kept and later ones are skipped unread, the reverse of what
            // set_text does for other repeated fields.
            if (saw_from) {
                xlog(XLOG_WARNING, "%s: Duplicate From: header for message type %d\n", FUNC_DECODE,
                     type);
                return true;
            }
            saw_from = true;
            if (read_byte(f, b) != Res::OK)
                return fail_field(code, Res::BAD, true);
            // 128 says that an address follows, 129 that the receiving side is to insert one; in
            // the second case mms->from stays null.
            if (b == 128) {
                if (read_encoded_string(f, s, len) != Res::OK)
                    return fail_field(code, Res::BAD, true);
                set_text(&mms->from, s, len);
            } else if (b != 129) {
                xlog(XLOG_WARNING, "%s: Unrecognized byte in the From header: 0x%02x\n", FUNC_DECODE,
                     b);
                *status = MMS_STATUS_UNSPECIFIED;
                return false;
            }
            return true;
        }
        // What is left has a value of one byte, read here in one place. The second switch is
        // reached only through this branch, and only for fields allowed in the message type.
        default: // one byte
            r = read_byte(c, b);
            if (r != Res::OK)
                return fail_field(code, r, false);
            if (!ok)
                return true;
            break;
        }
        switch (code) {
        case MMS_FIELD_DELIVERY_REPORT:
            // Held back until run(), because a Message-Class of auto further on in the headers
            // cancels it.
            dlr = b == 128 ? 1 : 0;
            break;
        case MMS_FIELD_MESSAGE_CLASS:
            mms_setmessageclass(mms, (int)b);
            break;
        case MMS_FIELD_MMS_VERSION:
            mms->mmsversion = (int)b;
            break;
        case MMS_FIELD_PRIORITY:
            mms_setpriority(mms, (int)b);
            break;
        case MMS_FIELD_READ_REPLY:
            readreply = (int)b;
            break;
        case MMS_FIELD_REPORT_ALLOWED:
            mms->reportallowed = b == 128 ? 1 : 0;
            store_raw(start, c.pos);
            break;
        case MMS_FIELD_RESPONSE_STATUS:
            mms->respstatus = (int)b;
            break;
        case MMS_FIELD_SENDER_VISIBILITY:
            mms->sendervisibility = (int)b;
            store_raw(start, c.pos);
            break;
        case MMS_FIELD_STATUS: {
            mms->status = (int)b;
            static const int qapstatus[] = {QAP_STATUS_EXPIRED, QAP_STATUS_DELIVERED,
                                            QAP_STATUS_REJECTED, QAP_STATUS_QUEUED,
                                            QAP_STATUS_FAILED};
            // 128 to 132 index the table, so 129 (Retrieved) becomes delivered and 131 (Deferred)
            // becomes queued. Other bytes are kept in mms->status but set no option.
            if (b >= 128 && b <= 132)
                qe_option_replaceint(qe, QAP_OPTION_STATUS, qapstatus[b - 128]);
            break;
        }
        default:
            break;
        }
        return true;
    }

    // Checks the leading type, walks the fields, settles what depends on the headers as a whole
    // and takes the rest as the body. The status starts as unspecified, so that a false return
    // that did not go through fail() still has one.
    bool run()
    {
        *status = MMS_STATUS_UNSPECIFIED;
        qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_MMS);
        if (debug_enabled()) {
            vbuf_t hex;
            vbuf_init0(&hex);
            vbuf_appendhex2(&hex, (const char *)p, (int)n);
            xlog(XLOG_DEBUG, "%s: PDU of %d bytes: %s\n", FUNC_DECODE, (int)n, vbuf_notnull(&hex));
            vbuf_freeptr(&hex);
        }
        // Also catches a null or empty buffer, for which mms_decode passes n = 0, before p is
        // read.
        if (n < 2)
            return fail(MMS_STATUS_CORRUPT, "Message too short");
        // 0x8C is field code 12, Message-Type, with the high bit set. The type has to be known
        // first because allowed() needs it for the fields that follow.
        if (p[0] != 0x8C)
            return fail(MMS_STATUS_CORRUPT, "Missing initial Message-Type header");
        type = p[1];
        mms->messagetype = type;
        qe_option_replaceint(qe, QAP_OPTION_MSGSUBTYPE, type);

        Cursor c{p, 2, n};
        while (c.more() && !saw_ct) {
            size_t before = c.pos;
            if (!field(c))
                return false;
            // Each round has to consume something, or the loop would not end.
            if (c.pos <= before) {
                *status = MMS_STATUS_UNSPECIFIED;
                return false;
            }
        }

        // Tested only after the loop, since the field may stand anywhere in the headers.
        if (type != MMS_M_RETRIEVE_CONF && type != MMS_M_DELIVERY_IND && !saw_tid) {
            char num[16];
            snprintf(num, sizeof num, "%d", type);
            return fail(MMS_STATUS_CORRUPT, "Header Transaction-ID:", " missing for message type ",
                        num);
        }
        // have_date decides and not the value of date, since 0 is a date a message can carry.
        // Without a Date field the clock stands in.
        if (one_of(type, {MMS_M_SEND_REQ, MMS_M_RETRIEVE_CONF, MMS_M_DELIVERY_IND}))
            qe_option_replaceint64(qe, QAP_OPTION_SENDERTS,
                                   have_date ? (int64_t)date : (int64_t)xgetsecs2(FUNC_DECODE));
        if (type == MMS_M_SEND_REQ || type == MMS_M_RETRIEVE_CONF) {
            // Class auto (131) switches both requests off. A Read-Reply that was present is
            // rewritten to 129, No, rather than dropped, so mms_setreadreply still records one.
            if (mms->messageclass == 131) {
                xlog(XLOG_DEBUG, "%s: MessageClass auto forces dlr from %d to 0\n", FUNC_DECODE, dlr);
                xlog(XLOG_DEBUG, "%s: MessageClass auto forces readreply from %d to 0\n", FUNC_DECODE,
                     readreply < 0 ? -1 : readreply == 128 ? 1 : 0);
                dlr = 0;
                if (readreply >= 0)
                    readreply = 129;
            }
            mms->dlr = dlr;
            if (dlr)
                qe_option_replaceint(qe, QAP_OPTION_DLR, 1);
            if (readreply >= 0)
                mms_setreadreply(mms, readreply);
        }
        // Without a Content-Type the loop has run to the end of the PDU, so there is a body only
        // after that field. It goes both into the mms_t and into the entry's message option, still
        // in one piece; mms_parse_binarybody makes the parts.
        size_t bodylen = n - c.pos;
        if (bodylen > 0) {
            vbuf_append2(mms->body->body, (const char *)p + c.pos, (int)bodylen);
            qe_option_add2(qe, QAP_OPTION_MESSAGE, (const char *)p + c.pos, (int)bodylen);
        }
        *status = MMS_STATUS_OK;
        return true;
    }
};

// ---- encoder helpers -----------------------------------------------------

void put(vbuf_t *v, unsigned b)
{
    vbuf_appendbyte(v, (char)(b & 0xFF));
}

// A text goes into a PDU up to its first NUL: a NUL inside it would end the
// text early for the reader, and what follows would be read as fields.
int textlen(const char *s, int len)
{
    // A negative len means that s ends in a NUL; otherwise len is only an upper bound. The five
    // bytes a, b, NUL, c, d count as 2.
    if (!s)
        return 0;
    if (len < 0)
        return (int)strlen(s);
    return (int)strnlen(s, (size_t)len);
}

void put_text(vbuf_t *v, const char *s, int len)
{
    wap_encode_text_string(v, s ? s : "", textlen(s, len));
}

// a value length and the bytes of a value written aside
void put_valued(vbuf_t *v, const vbuf_t *value)
{
    // The length stands before the value on the wire and takes one or more bytes itself, which is
    // why values of several pieces are collected in a second buffer first.
    wap_encode_value_length(v, value->len);
    vbuf_append2(v, value->ptr, (int)value->len);
}

void put_long(vbuf_t *v, int64_t value)
{
    // The wire integer has no sign, and a negative number would go out as a huge one.
    wap_encode_long_integer(v, value < 0 ? 0 : (uint64_t)value);
}

// the raw bytes of a stored header option
bool raw_of(const qap_option_t *o, const uchar *&b, int &len)
{
    // A true result guarantees at least the field code in b[0], which callers then read without
    // another check.
    const char *s = qap_option_get2(o, &len);
    b = (const uchar *)s;
    return s && len > 0;
}

const char *suffix_of(int type, bool has_at)
{
    // A known type decides. Without one the text does: an @ makes it a mail address, which carries
    // no suffix, and anything else is marked as PLMN.
    switch (type) {
    case MMS_ADDRTYPE_IPV4:
        return "/TYPE=IPV4";
    case MMS_ADDRTYPE_IPV6:
        return "/TYPE=IPV6";
    case MMS_ADDRTYPE_PLMN:
        return "/TYPE=PLMN";
    case MMS_ADDRTYPE_EMAIL:
        return "";
    default:
        return has_at ? "" : "/TYPE=PLMN";
    }
}

void write_address(vbuf_t *v, int tag, const char *addr, int len, int type, bool has_at)
{
    // addr need not end at len, while mms_encode_tag wants a text ending in a NUL, hence the copy.
    // 12345 with type PLMN becomes 12345/TYPE=PLMN.
    std::string text(addr ? addr : "", addr && len > 0 ? (size_t)textlen(addr, len) : 0);
    text += suffix_of(type, has_at);
    mms_encode_tag(v, tag, text.c_str(), 0);
}

const char *name_or_empty(const mms_encodeinfo_t *info)
{
    return info && info->name ? info->name : "";
}

// What the walk over the entry's options collects for the encoder.
struct EncodeWalk {
    vbuf_t *out;
    const char *name;
    int type;
    int noptions = 0;
    bool copy = false; // second pass: write the fields of step 4
    // The first pass fills this and version, as both have to be written ahead of the copied
    // fields.
    const qap_option_t *transaction = nullptr;
    const qap_option_t *version = nullptr;
    // Only noted during the second pass: the Content-Type has to stand directly before the body.
    const qap_option_t *contenttype = nullptr;
    bool have_sendertime = false;
    int64_t sendertime = 0;
    int readreply = -1;
    // Set once a stored field has been written, so that mms_encode_with does not add one of its
    // own.
    bool copied_messageid = false, copied_size = false, copied_class = false;
    std::vector<std::string> extra;
};

// Called for the entry's options in both passes. With copy false it only counts and finds the
// transaction id and version; with copy true it writes fields to out, or notes values that
// mms_encode_with writes later at their place.
void encode_visit(qap_option_t *o, void *arg)
{
    EncodeWalk *w = static_cast<EncodeWalk *>(arg);
    if (!w->copy) {
        w->noptions++;
        const uchar *b;
        int len;
        if (o->key == QAP_OPTION_HEADER && raw_of(o, b, len)) {
            // Among several stored fields the last transaction id wins, but the first version.
            if ((b[0] & 0x7F) == MMS_FIELD_TRANSACTION_ID)
                w->transaction = o;
            else if ((b[0] & 0x7F) == MMS_FIELD_MMS_VERSION && !w->version)
                w->version = o;
        }
        return;
    }
    int len = 0;
    const char *text = qap_option_get2(o, &len);
    switch (o->key) {
    case QAP_OPTION_STATUS:
        // Status goes into these two message types only. A status without a wire value writes
        // nothing at all, see mms_encode_tag.
        if (w->type == MMS_M_NOTIFYRESP_IND || w->type == MMS_M_DELIVERY_IND)
            mms_encode_tag(w->out, MMS_FIELD_STATUS, nullptr, qap_option_getint(o, 0));
        break;
    case QAP_OPTION_SUBJECT:
        mms_encode_tag(w->out, MMS_FIELD_SUBJECT, std::string(text ? text : "", (size_t)len).c_str(),
                       0);
        break;
    case QAP_OPTION_SENDERTS:
        if (text && len > 0) {
            // The send time can also come from a stored Date field below; the option visited later
            // wins. It is only noted, as the Date is written after the walk and not for every
            // type.
            w->sendertime = strtoll(text, nullptr, 0);
            w->have_sendertime = true;
        }
        break;
    case QAP_OPTION_EXTRA_DESTADDR:
        if (text && len > 0)
            w->extra.emplace_back(text, (size_t)len);
        break;
    case QAP_OPTION_HEADER: {
        const uchar *b;
        if (!raw_of(o, b, len)) {
            xlog(XLOG_DEBUG, "%s: %s Found zero length option!\n", "mms_encode", w->name);
            break;
        }
        int code = b[0] & 0x7F;
        if (debug_enabled()) {
            vbuf_t hex;
            vbuf_init0(&hex);
            vbuf_appendhex2(&hex, (const char *)b + 1, len - 1);
            xlog(XLOG_DEBUG, "%s: %s header option %s: %s\n", "mms_encode", w->name,
                 mms_getfield(code), vbuf_notnull(&hex));
            vbuf_freeptr(&hex);
        }
        // The first group goes out as it was stored, code byte included. Fields that reach the
        // default branch are not copied; the transaction id and version among them were dealt with
        // before this pass.
        switch (code) {
        case MMS_FIELD_CONTENT_LOCATION:
        case MMS_FIELD_MESSAGE_ID:
        case MMS_FIELD_MESSAGE_SIZE:
        case MMS_FIELD_REPORT_ALLOWED:
        case MMS_FIELD_RESPONSE_STATUS:
        case MMS_FIELD_RESPONSE_TEXT:
        case MMS_FIELD_SENDER_VISIBILITY:
            vbuf_append2(w->out, (const char *)b, len);
            if (code == MMS_FIELD_MESSAGE_ID)
                w->copied_messageid = true;
            else if (code == MMS_FIELD_MESSAGE_SIZE)
                w->copied_size = true;
            break;
        case MMS_FIELD_MESSAGE_CLASS:
            // A class without its value byte would make a reader take the next field's code as the
            // class.
            if (len >= 2) {
                vbuf_append2(w->out, (const char *)b, len);
                w->copied_class = true;
            }
            break;
        case MMS_FIELD_DATE: {
            // Starts at 1 to step over the field code; raw_of has shown that len is at least 1, so
            // the start does not pass the end.
            Cursor c{b, 1, (size_t)len};
            uint64_t v;
            if (read_long_integer(c, v) == Res::OK) {
                w->sendertime = (int64_t)v;
                w->have_sendertime = true;
            }
            break;
        }
        case MMS_FIELD_READ_REPLY:
            if (len >= 2)
                w->readreply = b[1];
            break;
        case MMS_FIELD_CONTENT_TYPE:
            w->contenttype = o;
            break;
        default:
            break;
        }
        break;
    }
    default:
        xlog(XLOG_DEBUG, "%s: %s option %s\n", "mms_encode", w->name,
             qap_getkeyword(o->key) ? qap_getkeyword(o->key) : "?");
        break;
    }
}

// ---- completing an entry's MMS ---------------------------------------------

const char *const FUNC_FROMQE = "mms_createfromqe";

// One stored header option read back into the MMS and the entry. The value
// is read within the option's bytes; one that does not read is passed over.
void fromqe_visit(qap_option_t *o, void *arg)
{
    // mms->qe must be set before the walk, as the delivery time is written through it.
    mms_t *mms = static_cast<mms_t *>(arg);
    const uchar *b;
    int len;
    if (!raw_of(o, b, len))
        return;
    Cursor c{b, 1, (size_t)len};
    int code = b[0] & 0x7F;
    const char *s;
    size_t n;
    uint64_t v;
    unsigned byte;
    Res r = Res::OK;
    switch (code) {
    case MMS_FIELD_DATE:
        if ((r = read_long_integer(c, v)) == Res::OK) {
            mms->date = (time_t)(int64_t)v;
            xlog(XLOG_DEBUG2, "%s: Date %ld\n", FUNC_FROMQE, (long)mms->date);
        }
        break;
    case MMS_FIELD_DELIVERY_TIME: {
        time_t when = 0;
        bool usable = false;
        if ((r = read_time_value(c, code, FUNC_FROMQE, when, usable)) == Res::OK && usable) {
            qe_option_replacetime(mms->qe, QAP_OPTION_DELTIME, when);
            xlog(XLOG_DEBUG2, "%s: Delivery-Time %ld\n", FUNC_FROMQE, (long)when);
        }
        break;
    }
    case MMS_FIELD_MESSAGE_ID:
    case MMS_FIELD_RESPONSE_TEXT:
        // Read as in Decoder::field: an id is plain text, while a Response-Text may carry a
        // charset in front.
        r = code == MMS_FIELD_MESSAGE_ID ? read_text(c, s, n) : read_encoded_string(c, s, n);
        if (r == Res::OK) {
            set_text(code == MMS_FIELD_MESSAGE_ID ? &mms->messageid : &mms->resptext, s, n);
            xlog(XLOG_DEBUG2, "%s: %s %.*s\n", FUNC_FROMQE, fieldname(code), (int)n, s);
        }
        break;
    case MMS_FIELD_MESSAGE_SIZE:
        if ((r = read_long_integer(c, v)) == Res::OK) {
            mms->messagesize = (long)(int64_t)v;
            xlog(XLOG_DEBUG2, "%s: Message-Size %ld\n", FUNC_FROMQE, mms->messagesize);
        }
        break;
    case MMS_FIELD_MESSAGE_CLASS:
    case MMS_FIELD_READ_REPLY:
    case MMS_FIELD_REPORT_ALLOWED:
    case MMS_FIELD_RESPONSE_STATUS:
    case MMS_FIELD_SENDER_VISIBILITY:
        if ((r = read_byte(c, byte)) != Res::OK)
            break;
        // Assigned directly and not through mms_setmessageclass and mms_setreadreply: those add a
        // header option, which would repeat the one being read and add to the options during the
        // walk over them.
        if (code == MMS_FIELD_MESSAGE_CLASS)
            mms->messageclass = (int)byte;
        else if (code == MMS_FIELD_READ_REPLY)
            mms->readreply = byte == 128 ? 1 : 0;
        else if (code == MMS_FIELD_REPORT_ALLOWED)
            mms->reportallowed = byte == 128 ? 1 : 0;
        else if (code == MMS_FIELD_RESPONSE_STATUS)
            mms->respstatus = (int)byte;
        else
            mms->sendervisibility = (int)byte;
        xlog(XLOG_DEBUG2, "%s: %s 0x%02x\n", FUNC_FROMQE, fieldname(code), byte);
        break;
    default:
        break;
    }
    if (r != Res::OK)
        xlog(XLOG_DEBUG2, "%s: stored %s: field does not read, passed over\n", FUNC_FROMQE,
             fieldname(code));
}

} // namespace

extern "C" {

// ---- model -----------------------------------------------------------------

mms_t *mms_create(void)
{
    mms_t *m = static_cast<mms_t *>(zorv_calloc(1, sizeof(mms_t)));
    // -1 marks a value that is not there, and mms_dump leaves its line out. The message type and
    // class stay at the 0 of the cleared memory, which lies outside their codes from 128.
    m->dlr = -1;
    m->mmsversion = 144;
    m->priority = 129;
    m->readreply = -1;
    m->respstatus = -1;
    m->sendervisibility = -1;
    m->status = -1;
    m->date = -1;
    m->messagesize = -1;
    pbuf_init(&m->to, 4, 8, nullptr);
    pbuf_init(&m->cc, 4, 8, nullptr);
    pbuf_init(&m->bcc, 4, 8, nullptr);
    // The body part and its buffer exist from the start, which lets the decoder append to
    // mms->body->body without a check.
    m->body = mimepart_create(nullptr, nullptr, nullptr, nullptr, nullptr, vbuf_create(0, 0), nullptr);
    return m;
}

// Null is accepted. The entry in mms->qe is not released: the MMS points to it but does not own
// it.
void mms_destroy(mms_t *mms)
{
    if (!mms)
        return;
    zorv_free(mms->contentlocation);
    zorv_free(mms->from);
    zorv_free(mms->messageid);
    zorv_free(mms->resptext);
    zorv_free(mms->transactionid);
    zorv_free(mms->expirydate);
    zorv_free(mms->pushid);
    zorv_free(mms->replacepushid);
    pbuf_destroy(&mms->to);
    pbuf_destroy(&mms->cc);
    pbuf_destroy(&mms->bcc);
    mimemail_freepart(mms->body);
    zorv_free(mms);
}

void mm1_init(void)
{
    qe_hooks_t h;
    // The current hooks are read first and only mms_free is changed, so the others keep their
    // values. This has to run before the queue frees entries with an MMS, as it is how mms_destroy
    // is made known there.
    qe_get_hooks(&h);
    h.mms_free = mms_destroy;
    qe_set_hooks(&h);
}

const char *mms_wellknown_media(int n)
{
    return n >= 0 && n <= MMS_WELLKNOWN_MAX ? wellknown[n] : nullptr;
}

// Searches the table from 0 and returns the index, which is the number written on the wire, or -1.
// mms_append_contenttype asks for an exact match, mms_append_part_charset ignores case.
int mms_wellknown_number(const char *type, int nocase)
{
    if (!type)
        return -1;
    for (int i = 0; i <= MMS_WELLKNOWN_MAX; i++)
        if ((nocase ? strcasecmp(type, wellknown[i]) : strcmp(type, wellknown[i])) == 0)
            return i;
    return -1;
}

// ---- decoder -----------------------------------------------------------------

mms_t *mms_decode(QE *qe, const char *buf, int len, int *status, vbuf_t *statustext)
{
    int dummy;
    mms_t *mms = mms_create();
    // Set before the run, as the setters for priority, class and read reply write their options
    // through mms->qe.
    mms->qe = qe;
    Decoder d{mms, qe, reinterpret_cast<const uchar *>(buf), buf && len > 0 ? (size_t)len : 0,
              status ? status : &dummy, statustext};
    // On failure the MMS is destroyed, but options already set on the entry stay there. On success
    // the result is the caller's; it is not attached to qe->mms here.
    if (!d.run()) {
        mms_destroy(mms);
        return nullptr;
    }
    return mms;
}

// Returns how many bytes the content type took, so that the caller can go on from there, or -1.
// After -1 the part may hold a type or parameters read before the error.
int mms_parse_contenttype(mimepart_t *part, const unsigned char *buf, int len)
{
    if (!part || !buf || len <= 0)
        return -1;
    Cursor c{buf, 0, (size_t)len};
    if (read_contenttype(c, part) != Res::OK)
        return -1;
    return (int)c.pos;
}

// The body is a uintvar count, then for each part a uintvar header length, a uintvar data length,
// the headers and the data. The hex bytes 01 01 02 83 68 69 give one part, text/plain, with the
// data hi. Returns the number of parts read.
int mms_parse_binarybody(mms_t *mms)
{
    if (!mms || !mms->body)
        return 0;
    mimepart_t *body = mms->body;
    // The old list goes first, so calling this again replaces the parts and does not add to them.
    pbuf_free(body->parts);
    body->parts = pbuf_create(8, 8, mimemail_freepart);
    const uchar *p = body->body ? (const uchar *)body->body->ptr : nullptr;
    size_t n = body->body ? body->body->len : 0;
    if (!p || n == 0)
        return 0;
    Cursor c{p, 0, n};
    uint32_t count;
    if (read_uintvar(c, count) != Res::OK) {
        xlog(XLOG_WARNING, "%s: Message corrupt. Invalid headerlen %d bodylen %d in message with len %d\n",
             __func__, 0, 0, (int)n);
        return 0;
    }
    int read = 0;
    // count comes from the message and sizes no allocation. If it is larger than the real number
    // of parts, the loop ends at the first one that does not read, and the earlier ones are kept.
    for (uint32_t i = 0; i < count; i++) {
        uint32_t hl = 0, dl = 0;
        // Each length is compared with what is left after the one before it, which keeps hdrend
        // and hdrend + dl within n.
        bool good = read_uintvar(c, hl) == Res::OK && read_uintvar(c, dl) == Res::OK &&
                    hl <= n - c.pos && dl <= n - c.pos - hl;
        mimepart_t *part = nullptr;
        if (good) {
            size_t hdrend = c.pos + hl;
            part = mimepart_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            Cursor h{p, c.pos, hdrend};
            good = read_contenttype(h, part) == Res::OK;
            while (good && h.more()) {
                int code = h.p[h.pos] & 0x7F;
                // An unknown field ends the reading of this part's headers but not the part
                // itself: the data is found through hdrend, not through where h stopped.
                if (code != MMS_PARTFIELD_CONTENT_LOCATION && code != MMS_PARTFIELD_CONTENT_ID) {
                    xlog(XLOG_DEBUG2, "Unknown part header %d\n", code);
                    break;
                }
                h.pos++;
                const char *s;
                size_t len;
                // Both fields land in part->name and the later one wins. The encoder writes the
                // Content-ID in angle brackets first and the Content-Location after it, so its own
                // parts come back named by the bare id.
                good = read_text(h, s, len) == Res::OK;
                if (good)
                    set_text(&part->name, s, len);
            }
            if (good) {
                part->body = vbuf_createbuf2((const char *)p + hdrend, (int)dl);
                c.pos = hdrend + dl;
            }
        }
        if (!good) {
            mimemail_freepart(part);
            xlog(XLOG_WARNING,
                 "%s: Message corrupt. Invalid headerlen %d bodylen %d in message with len %d\n",
                 __func__, (int)hl, (int)dl, (int)n);
            break;
        }
        // The list takes the part over and was created to release it with mimemail_freepart.
        pbuf_append(body->parts, part);
        read++;
    }
    return read;
}

// Returns qe->mms, creating it if needed; it stays with the entry. On repeated calls the body is
// parsed only while there are no parts, and the options are read back only while mms->qe is unset.
mms_t *mms_createfromqe(QE *qe)
{
    if (!qe)
        return nullptr;
    if (!qe->mms)
        qe->mms = mms_create();
    mms_t *mms = qe->mms;
    if (!mms->body->parts || pbuf_size(mms->body->parts) == 0) {
        int len = 0;
        const char *message = qe_option_get2(qe, QAP_OPTION_MESSAGE, &len);
        if (!mms->body->body)
            mms->body->body = vbuf_create(0, 0);
        // The buffer starts over, or a body already in it would be there twice.
        vbuf_init(mms->body->body);
        if (message && len > 0)
            vbuf_append2(mms->body->body, message, len);
        mms_parse_binarybody(mms);
    }
    // An MMS that comes from mms_decode has qe set and holds these values already.
    if (!mms->qe) {
        mms->qe = qe;
        const char *senderts = qe_option_get(qe, QAP_OPTION_SENDERTS);
        char *end = nullptr;
        long long t = senderts ? strtoll(senderts, &end, 0) : 0;
        // end differs from senderts only if a number was read, so an option without one falls back
        // to the entry's start time. A stored Date field, read in the walk below, overrides
        // either.
        if (senderts && end != senderts)
            mms->date = (time_t)t;
        else
            mms->date = qe_option_gettime(qe, QAP_OPTION_STARTSECS, -1);
        qe_foreach_keyed_option(qe, QAP_OPTION_HEADER, fromqe_visit, mms);
    }
    return mms;
}

// ---- setters -------------------------------------------------------------------

void mms_setpriority(mms_t *mms, int b)
{
    if (!mms)
        return;
    // The mms_t keeps the wire byte as it came, while the entry gets the queue's own priority
    // numbers. A byte outside 128 to 130 leaves the entry's option alone.
    mms->priority = b;
    const char *name = "Unknown";
    switch (b) {
    case 128:
        qe_option_replaceint(mms->qe, QAP_OPTION_PRIORITY, QAP_PRIORITY_LOW);
        name = "Low";
        break;
    case 129:
        qe_option_replaceint(mms->qe, QAP_OPTION_PRIORITY, QAP_PRIORITY_NORMAL);
        name = "Normal";
        break;
    case 130:
        qe_option_replaceint(mms->qe, QAP_OPTION_PRIORITY, QAP_PRIORITY_HIGH);
        name = "High";
        break;
    default:
        break;
    }
    xlog(XLOG_DEBUG, "X-MMS-Priority: %s\n", name);
}

void mms_setreadreply(mms_t *mms, int b)
{
    if (!mms)
        return;
    // A flag in the mms_t but the raw byte in the option, so that the encoder and fromqe_visit see
    // the field as it stands in a PDU.
    mms->readreply = b == 128 ? 1 : 0;
    char raw[2] = {(char)(0x80 | MMS_FIELD_READ_REPLY), (char)b};
    qe_option_add2(mms->qe, QAP_OPTION_HEADER, raw, 2);
}

void mms_setmessageclass(mms_t *mms, int b)
{
    if (!mms)
        return;
    mms->messageclass = b;
    // Code and value, the same shape store_raw produces; for auto that is 0x8A 0x83.
    char raw[2] = {(char)(0x80 | MMS_FIELD_MESSAGE_CLASS), (char)b};
    qe_option_add2(mms->qe, QAP_OPTION_HEADER, raw, 2);
}

// ---- addresses --------------------------------------------------------------------

void mms_add_name(pbuf_t *list, const char *text, int length)
{
    if (!list)
        return;
    // The list gets its own copy: the decoder passes text that points into the PDU and need not
    // end at length. A negative length adds an empty name.
    pbuf_append(list, xstrndup(text, length < 0 ? 0 : length));
}

// Looks at the last slash and gives the length of the address without its suffix: +123/TYPE=PLMN
// is PLMN with length 4. Without a slash an @ means email and anything else PLMN. An unknown TYPE
// keeps the full length with type NONE. A null address gives NONE and 0, and either output may be
// null.
int mms_getaddrtype(const char *address, int *type, int *len)
{
    int t = MMS_ADDRTYPE_NONE;
    int l = 0;
    if (address) {
        const char *slash = strrchr(address, '/');
        l = (int)strlen(address);
        if (!slash) {
            t = strchr(address, '@') ? MMS_ADDRTYPE_EMAIL : MMS_ADDRTYPE_PLMN;
        } else if (strncasecmp(slash + 1, "TYPE=", 5) == 0) {
            // Six characters on: the slash and the five of TYPE=.
            const char *name = slash + 6;
            if (strcasecmp(name, "PLMN") == 0)
                t = MMS_ADDRTYPE_PLMN;
            else if (strcasecmp(name, "IPV4") == 0)
                t = MMS_ADDRTYPE_IPV4;
            else if (strcasecmp(name, "IPV6") == 0)
                t = MMS_ADDRTYPE_IPV6;
            if (t != MMS_ADDRTYPE_NONE)
                l = (int)(slash - address);
            else
                xlog(XLOG_WARNING, "%s: Unrecognized address format: `%s'\n", __func__, address);
        } else {
            // Any other text after the slash is cut off by the length, while the type stays NONE.
            l = (int)(slash - address);
        }
    }
    if (type)
        *type = t;
    if (len)
        *len = l;
    return t;
}

void mms_fixaddresstypes(struct connectorchild_t *cc, QE *qe)
{
    (void)cc;
    static const int keys[][2] = {{QAP_OPTION_SOURCEADDR, QAP_OPTION_SOURCEADDRTYPE},
                                  {QAP_OPTION_DESTADDR, QAP_OPTION_DESTADDRTYPE}};
    // 12345/TYPE=PLMN becomes the address 12345 and a type option of its own. If the type is not
    // recognised, both options stay as they are.
    for (const auto &k : keys) {
        const char *addr = qe_option_get(qe, k[0]);
        if (!addr)
            continue;
        int type, len;
        mms_getaddrtype(addr, &type, &len);
        if (type == MMS_ADDRTYPE_NONE)
            continue;
        // Copied out before the option it was read from is replaced.
        std::string bare(addr, (size_t)len);
        qe_option_replace2(qe, k[0], bare.data(), len);
        qe_option_replaceint(qe, k[1], type);
    }
}

// ---- printers -------------------------------------------------------------------

const char *mms_getfield(int code)
{
    return code >= 1 && code <= 24 ? lognames[code - 1] : "UNKNOWN";
}

void mms_pdudump_oh(struct connectorchild_t *cc, const qap_oh_t *oh, vbuf_t *vbuf)
{
    mms_pdudump_oh_named(cc ? cc->nameno : nullptr, oh, vbuf);
}

// Appends a space, the name, a colon and the value for each live option. A stored Read-Reply of
// 0x90 0x80 comes out as READ_REPLY:80.
void mms_pdudump_oh_named(const char *name, const qap_oh_t *oh, vbuf_t *vbuf)
{
    if (!oh || !vbuf)
        return;
    for (int i = 0; i < oh->noptions; i++) {
        const qap_option_t *o = oh->options[i];
        if (!o || o->key <= 0 || qap_option_isdeleted(o))
            continue;
        int len = 0;
        const char *value = qap_option_get2(o, &len);
        if (!value)
            value = "";
        if (o->key == QAP_OPTION_HEADER && len > 0) {
            // every stored field, Message-Class too, in hex: the bytes come
            // from a peer and must not reach the line raw
            vbuf_appendbyte(vbuf, ' ');
            vbuf_append(vbuf, mms_getfield((unsigned char)value[0] & 0x7F));
            vbuf_appendbyte(vbuf, ':');
            vbuf_appendhex2(vbuf, value + 1, len - 1);
            continue;
        }
        const char *kw = qap_getkeyword(o->key);
        // Keys without a keyword go to the debug log and not into vbuf.
        if (!kw) {
            xlog(XLOG_DEBUG, "%s: %s unknown key %d: %.*s\n", "mms_pdudump_oh", name ? name : "",
                 o->key, len, value);
            continue;
        }
        vbuf_appendbyte(vbuf, ' ');
        vbuf_append(vbuf, kw);
        vbuf_appendbyte(vbuf, ':');
        // Tested before the other two formats, so that a secret key's value gets into vbuf only by
        // way of zorv_mask_secret.
        if (qap_is_secret_key(o->key))
            vbuf_append(vbuf, zorv_mask_secret(value));
        else if (o->key == QAP_OPTION_HTTP_HEADERS)
            vbuf_appendhex2(vbuf, value, len);
        else
            vbuf_append2(vbuf, value, len);
    }
}

void mms_dump(const mms_t *mms, int level)
{
    if (!mms)
        return;
    int ind = level > 0 ? level : 0;
    // Codes count from 128: 129 in the priority table prints normal. A value outside the table
    // prints as its number, which matters because the decoder stores unknown types and classes as
    // they come.
    auto token = [](const char *const *table, int count, int v) -> std::string {
        if (v >= 128 && v < 128 + count)
            return table[v - 128];
        return std::to_string(v);
    };
    printf("%*sX-Mms-Message-Type: %s\n", ind, "",
           token(mms_messagetypes, MMS_NMESSAGETYPES, mms->messagetype).c_str());
    if (mms->transactionid)
        printf("%*sX-Mms-Transaction-ID: %s\n", ind, "", mms->transactionid);
    // Three bits of major version stand above four bits of minor, so 144 (0x90) prints as 1.0.
    printf("%*sX-Mms-MMS-Version: %d.%d\n", ind, "", (mms->mmsversion & 0x70) >> 4,
           mms->mmsversion & 0x0F);
    if (mms->date >= 0)
        printf("%*sDate: %" PRId64 "\n", ind, "", (int64_t)mms->date);
    if (mms->from)
        printf("%*sFrom: %s\n", ind, "", mms->from);
    const struct {
        const char *name;
        const pbuf_t *list;
    } lists[] = {{"To", &mms->to}, {"Cc", &mms->cc}, {"Bcc", &mms->bcc}};
    for (const auto &l : lists)
        for (int i = 0; i < pbuf_size(l.list); i++)
            if (const char *a = static_cast<const char *>(pbuf_getat(l.list, i)))
                printf("%*s%s: %s\n", ind, "", l.name, a);
    if (mms->messageid)
        printf("%*sMessage-ID: %s\n", ind, "", mms->messageid);
    if (mms->contentlocation)
        printf("%*sX-Mms-Content-Location: %s\n", ind, "", mms->contentlocation);
    // Here 0 means not set, unlike the -1 of the fields below.
    if (mms->messageclass)
        printf("%*sX-Mms-Message-Class: %s\n", ind, "",
               token(mms_messageclasses, MMS_NMESSAGECLASSES, mms->messageclass).c_str());
    printf("%*sX-Mms-Priority: %s\n", ind, "",
           token(mms_priorities, MMS_NPRIORITIES, mms->priority).c_str());
    if (mms->dlr >= 0)
        printf("%*sX-Mms-Delivery-Report: %s\n", ind, "", mms->dlr ? "Yes" : "No");
    if (mms->readreply >= 0)
        printf("%*sX-Mms-Read-Reply: %s\n", ind, "", mms->readreply ? "Yes" : "No");
    if (mms->status >= 0)
        printf("%*sX-Mms-Status: %s\n", ind, "",
               token(mms_statuses, MMS_NSTATUSES, mms->status).c_str());
    if (mms->messagesize >= 0)
        printf("%*sX-Mms-Message-Size: %ld\n", ind, "", mms->messagesize);
    if (mms->respstatus >= 0)
        printf("%*sX-Mms-Response-Status: %d\n", ind, "", mms->respstatus);
    if (mms->resptext)
        printf("%*sX-Mms-Response-Text: %s\n", ind, "", mms->resptext);
    if (mms->body && mms->body->content_type)
        printf("%*sContent-Type: %s\n", ind, "", mms->body->content_type);
}

// ---- encoder ---------------------------------------------------------------------------

void mms_encode_time(vbuf_t *vbuf, time_t t)
{
    // The bare integer, without the length and token that an Expiry or Delivery-Time value needs.
    put_long(vbuf, (int64_t)t);
}

void mms_encode_relativetime(vbuf_t *vbuf, time_t t)
{
    vbuf_t v;
    vbuf_init0(&v);
    // Marks the time as relative, the 129 that read_time_value tests for; t is a number of seconds
    // from now and not a point in time.
    put(&v, 0x81);
    put_long(&v, (int64_t)t);
    put_valued(vbuf, &v);
    vbuf_freeptr(&v);
}

void mms_encode_encoded_string_value(vbuf_t *vbuf, const char *text, int len, int charset)
{
    if (!text) {
        put(vbuf, 0x01);
        put(vbuf, 0x81);
        return;
    }
    vbuf_t v;
    vbuf_init0(&v);
    wap_encode_parameter_value_integer_value(&v, charset < 0 ? 0 : (uint64_t)charset);
    // the text of an encoded string is a text string (WAP-209): a quote
    // character before it would be read as part of the text
    put_text(&v, text, len);
    put_valued(vbuf, &v);
    vbuf_freeptr(&v);
}

void mms_encode_tag(vbuf_t *vbuf, int tag, const char *text, int64_t value)
{
    if (!vbuf)
        return;
    // Priority and status are translated before the code byte is written, because a value without
    // a wire form has to leave the buffer untouched. A lone code byte would make a reader take the
    // next field as its value.
    int b = -1;
    if (tag == MMS_FIELD_PRIORITY) {
        // The queue's numbers and the wire bytes are ordered differently: 1 is high (0x82), 2 is
        // low (0x80) and 0 is normal (0x81).
        b = value == 1 ? 0x82 : value == 2 ? 0x80 : value == 0 ? 0x81 : -1;
        if (b < 0)
            return;
    } else if (tag == MMS_FIELD_STATUS) {
        switch (value) {
        case QAP_STATUS_DELIVERED:
            b = 0x81;
            break;
        case QAP_STATUS_FAILED:
            b = 0x84;
            break;
        case QAP_STATUS_EXPIRED:
            b = 0x80;
            break;
        case QAP_STATUS_REJECTED:
            b = 0x82;
            break;
        case QAP_STATUS_QUEUED:
            b = 0x83;
            break;
        default:
            return;
        }
    }
    put(vbuf, 0x80 | (unsigned)tag);
    switch (tag) {
    case MMS_FIELD_CONTENT_LOCATION:
    case MMS_FIELD_MESSAGE_ID:
    case MMS_FIELD_TRANSACTION_ID:
        // a URI and the ids are text strings (WAP-209)
        put_text(vbuf, text, -1);
        break;
    case MMS_FIELD_DATE:
    case MMS_FIELD_MESSAGE_SIZE:
        put_long(vbuf, value);
        break;
    case MMS_FIELD_DELIVERY_REPORT:
    case MMS_FIELD_READ_REPLY:
        put(vbuf, value ? 0x80 : 0x81);
        break;
    case MMS_FIELD_DELIVERY_TIME:
    case MMS_FIELD_EXPIRY:
        // For these two fields value is a number of seconds from now, unlike the absolute time of
        // a Date.
        mms_encode_relativetime(vbuf, (time_t)value);
        break;
    case MMS_FIELD_FROM:
        // The address is wrapped twice: the outer length covers the 0x80 token and an encoded
        // string with a length of its own. Without an address the 0x81 token leaves it to the
        // receiving side.
        if (text) {
            vbuf_t v;
            vbuf_init0(&v);
            put(&v, 0x80);
            mms_encode_encoded_string_value(&v, text, -1, 4);
            put_valued(vbuf, &v);
            vbuf_freeptr(&v);
        } else {
            put(vbuf, 0x01);
            put(vbuf, 0x81);
        }
        break;
    case MMS_FIELD_MESSAGE_CLASS:
    case MMS_FIELD_RESPONSE_STATUS:
        put(vbuf, (unsigned)value);
        break;
    case MMS_FIELD_MMS_VERSION:
        // Version 1.0, whatever value was passed.
        put(vbuf, 0x90);
        break;
    case MMS_FIELD_PRIORITY:
    case MMS_FIELD_STATUS:
        put(vbuf, (unsigned)b);
        break;
    case MMS_FIELD_SUBJECT:
    case MMS_FIELD_TO:
        mms_encode_encoded_string_value(vbuf, text, -1, 4);
        break;
    default:
        xlog(XLOG_DEBUG, "mms_encode_tag: Unknown tag %d!\n", tag);
        break;
    }
}

void mms_append_address(vbuf_t *vbuf, int tag, const char *addr, int addrlen, int addrtype)
{
    // Clipped at the first NUL before the @ is searched for, so that the search covers just the
    // text that will be written.
    int len = textlen(addr, addrlen);
    bool has_at = addr && memchr(addr, '@', (size_t)len) != nullptr;
    write_address(vbuf, tag, addr, len, addrtype, has_at);
}

void mms_encode_address(vbuf_t *vbuf, int tag, const char *address)
{
    int type, len;
    // A typed address is taken apart and put together again, so 123 and 123/TYPE=PLMN are written
    // alike, and a plain mail address stays without a suffix.
    mms_getaddrtype(address, &type, &len);
    bool has_at = address && strchr(address, '@') != nullptr;
    write_address(vbuf, tag, address, len, type, has_at);
}

void mms_append_sourceaddr(vbuf_t *vbuf, const char *addr, int len, int type)
{
    mms_append_address(vbuf, MMS_FIELD_FROM, addr, len, type);
}

void mms_append_destaddr(vbuf_t *vbuf, const char *addr, int len, int type)
{
    mms_append_address(vbuf, MMS_FIELD_TO, addr, len, type);
}

void mms_append_contenttype(vbuf_t *vbuf, const char *type, const char *related, const char *start)
{
    if (!vbuf)
        return;
    put(vbuf, 0x80 | MMS_FIELD_CONTENT_TYPE);
    int n = mms_wellknown_number(type, 0);
    // Only this type is written with parameters; related and start are ignored for the others. A
    // null type has given -1 and ends in the last branch.
    if (n == WK_MULTIPART_RELATED) {
        vbuf_t v;
        vbuf_init0(&v);
        wap_encode_short_integer(&v, (unsigned)n);
        if (start) {
            // 0x8A and 0x89 are the parameters 10 (start) and 9 (type) of read_parameters. The
            // start goes into angle brackets to match the Content-ID that mms_append_part_charset
            // writes.
            put(&v, 0x8A);
            std::string s(1, '<');
            s.append(start, (size_t)textlen(start, -1));
            s.push_back('>');
            put_text(&v, s.c_str(), -1);
        }
        if (related) {
            put(&v, 0x89);
            put_text(&v, related, -1);
        }
        put_valued(vbuf, &v);
        vbuf_freeptr(&v);
    } else if (n >= 0) {
        wap_encode_short_integer(vbuf, (unsigned)n);
    } else {
        put_text(vbuf, type ? type : "application/octet-stream", -1);
    }
}

void mms_append_part(vbuf_t *vbuf, const char *body, int bodylength, const char *contentid,
                     const char *contenttype)
{
    // 0 leaves the charset of a text/plain part to the default.
    mms_append_part_charset(vbuf, body, bodylength, contentid, contenttype, 0);
}

// Appends one part in the layout mms_parse_binarybody reads, both lengths ahead of headers and
// data. The number of parts at the head of the body is not written here, so the caller has to put
// it there first.
void mms_append_part_charset(vbuf_t *vbuf, const char *body, int bodylength,
                             const char *contentid, const char *contenttype, int mib)
{
    if (!vbuf)
        return;
    if (!body || bodylength < 0)
        bodylength = 0;
    int idlen = textlen(contentid, -1);
    // The size of the two id fields written at the end: Content-ID takes idlen + 5 bytes (code,
    // quote, two brackets, NUL) and Content-Location idlen + 2 (code, NUL). For the id a1 that is
    // 7 + 4 = 11. A change to those fields has to be made here too.
    uint32_t extra = idlen > 0 ? 2u * (uint32_t)idlen + 7u : 0u;
    const char *type = contenttype ? contenttype : "application/octet-stream";
    int n = mms_wellknown_number(type, 1);
    if (n == WK_TEXT_PLAIN) {
        // the value: its length, text/plain, the charset parameter and its
        // MIBenum (us-ascii unless told), short or long
        if (mib <= 0)
            mib = 3;
        vbuf_t value;
        vbuf_init0(&value);
        put(&value, 0x83);
        put(&value, 0x81);
        // Below 128 the MIBenum is one byte with the high bit set, 0xEA for 106. From 128 it is a
        // length of 2 and two bytes, 0x02 0x03 0xE8 for 1000, so mib has to fit 16 bits.
        if (mib < 0x80) {
            put(&value, 0x80 | (unsigned)mib);
        } else {
            put(&value, 2);
            put(&value, ((unsigned)mib >> 8) & 0xFF);
            put(&value, (unsigned)mib & 0xFF);
        }
        // The 1 is the length byte written in front of value. value takes 3 or 5 bytes, below 31,
        // so a single byte is enough for its length.
        wap_encode_uintvar_integer(vbuf, extra + 1 + (uint32_t)value.len);
        wap_encode_uintvar_integer(vbuf, (uint32_t)bodylength);
        put(vbuf, (unsigned)value.len);
        vbuf_appendbuf(vbuf, &value);
        vbuf_freeptr(&value);
    } else if (n >= 0) {
        wap_encode_uintvar_integer(vbuf, extra + 1);
        wap_encode_uintvar_integer(vbuf, (uint32_t)bodylength);
        wap_encode_short_integer(vbuf, (unsigned)n);
    } else {
        uint32_t tlen = (uint32_t)strlen(type);
        // The 1 is the NUL that ends the type's text.
        wap_encode_uintvar_integer(vbuf, extra + tlen + 1);
        wap_encode_uintvar_integer(vbuf, (uint32_t)bodylength);
        vbuf_append2(vbuf, type, (int)tlen);
        put(vbuf, 0);
    }
    if (idlen > 0) {
        put(vbuf, 0x80 | MMS_PARTFIELD_CONTENT_ID);
        // The quote that opens a quoted string in WSP has no closing counterpart; the NUL ends it.
        put(vbuf, 0x22);
        put(vbuf, '<');
        vbuf_append2(vbuf, contentid, idlen);
        put(vbuf, '>');
        put(vbuf, 0);
        put(vbuf, 0x80 | MMS_PARTFIELD_CONTENT_LOCATION);
        vbuf_append2(vbuf, contentid, idlen);
        put(vbuf, 0);
    }
    vbuf_append2(vbuf, body, bodylength);
}

void mms_init(vbuf_t *vbuf, int messagetype, const char *transaction, int transactionlen,
              const char *version, int versionlen)
{
    if (!vbuf)
        return;
    // Starts the PDU over, dropping what vbuf held. transaction and version are whole fields with
    // their code byte, as stored in a header option, and not bare values.
    vbuf_init(vbuf);
    if (messagetype == -1)
        messagetype = MMS_M_SEND_REQ;
    put(vbuf, 0x80 | MMS_FIELD_MESSAGE_TYPE);
    put(vbuf, (unsigned)messagetype);
    // Without a transaction id from the caller a fixed one is written, except for M-Retrieve.conf,
    // which the decoder also accepts without one.
    if (transaction && transactionlen > 0)
        vbuf_append2(vbuf, transaction, transactionlen);
    else if (messagetype != MMS_M_RETRIEVE_CONF)
        mms_encode_tag(vbuf, MMS_FIELD_TRANSACTION_ID, "0123456789", 0);
    if (version && versionlen > 0)
        vbuf_append2(vbuf, version, versionlen);
    else
        mms_encode_tag(vbuf, MMS_FIELD_MMS_VERSION, nullptr, 0);
    mms_encode_tag(vbuf, MMS_FIELD_DATE, nullptr, (int64_t)xgetsecs2("mms_init"));
}

int mms_encode_with(vbuf_t *vbuf, const mms_encodeinfo_t *info, QE *qe,
                    const qap_option_t **transactiontag, const char *sourceaddr,
                    const char *destaddr)
{
    // Cleared first, so that the caller sees null when nothing was encoded and also when the id
    // was made from the entry instead of a stored field.
    if (transactiontag)
        *transactiontag = nullptr;
    if (!vbuf || !qe)
        return 0;
    const char *name = name_or_empty(info);
    // vbuf may already hold data; the return value counts only what is added from here on.
    uint32_t start = vbuf->len;
    EncodeWalk w;
    w.out = vbuf;
    w.name = name;
    w.type = qe_option_getint(qe, QAP_OPTION_MSGSUBTYPE, MMS_M_SEND_REQ);
    const int type = w.type;
    // This pass only looks: the transaction id and version may sit anywhere among the options, yet
    // have to be written before what the second pass copies.
    qe_foreach_option(qe, encode_visit, &w);
    xlog(XLOG_DEBUG, "%s: %s %d options\n", "mms_encode", name, w.noptions);

    // type, transaction id and version lead the PDU
    put(vbuf, 0x80 | MMS_FIELD_MESSAGE_TYPE);
    put(vbuf, (unsigned)type);
    const uchar *b;
    int len;
    if (w.transaction && raw_of(w.transaction, b, len)) {
        vbuf_append2(vbuf, (const char *)b, len);
        if (transactiontag)
            *transactiontag = w.transaction;
    } else {
        mms_encode_tag(vbuf, MMS_FIELD_TRANSACTION_ID, qe_id_s(qe), 0);
    }
    if (w.version && raw_of(w.version, b, len))
        vbuf_append2(vbuf, (const char *)b, len);
    else
        mms_encode_tag(vbuf, MMS_FIELD_MMS_VERSION, nullptr, 0);

    w.copy = true;
    qe_foreach_option(qe, encode_visit, &w);

    // 0 is normal as well as the default for an entry without the option, and both leave the field
    // out.
    int priority = qe_option_getint(qe, QAP_OPTION_PRIORITY, 0);
    if (priority != 0)
        mms_encode_tag(vbuf, MMS_FIELD_PRIORITY, nullptr, priority);
    const bool sendlike = type == MMS_M_SEND_REQ || type == MMS_M_RETRIEVE_CONF;
    if (sendlike) {
        // Without the callback no delivery report is asked for.
        int dlr = info && info->dlrvalue
                      ? info->dlrvalue(info->arg, qe, sourceaddr ? sourceaddr : "",
                                       destaddr ? destaddr : "")
                      : 0;
        if (dlr > 0)
            mms_encode_tag(vbuf, MMS_FIELD_DELIVERY_REPORT, nullptr, 1);
        // Only a stored Yes is written; a No is treated like a missing field.
        if (w.readreply == 0x80)
            mms_encode_tag(vbuf, MMS_FIELD_READ_REPLY, nullptr, 1);
    }
    const time_t now = xgetsecs2("mms_encode");
    // The entry's send time goes before the clock, so a message that has waited keeps its date.
    if (sendlike || type == MMS_M_DELIVERY_IND)
        mms_encode_tag(vbuf, MMS_FIELD_DATE, nullptr, w.have_sendertime ? w.sendertime : (int64_t)now);
    if (sourceaddr && *sourceaddr)
        mms_encode_address(vbuf, MMS_FIELD_FROM, sourceaddr);
    int vp = qe_option_getint(qe, QAP_OPTION_VP, 0);
    // The value is relative, in seconds. A notification gets an expiry in any case, 604800 seconds
    // or seven days if the entry has no positive period; for other types the field is then left
    // out.
    if (type == MMS_M_NOTIFICATION_IND)
        mms_encode_tag(vbuf, MMS_FIELD_EXPIRY, nullptr, vp > 0 ? vp : 604800);
    else if (vp > 0)
        mms_encode_tag(vbuf, MMS_FIELD_EXPIRY, nullptr, vp);
    // usedeltime keeps the field out of the PDU. The entry holds an absolute time and the field a
    // relative one, hence the subtraction below.
    if (type == MMS_M_SEND_REQ && !(info && info->usedeltime)) {
        time_t deltime = qe_option_gettime(qe, QAP_OPTION_DELTIME, -1);
        // a time already reached asks for nothing: the MMS goes now
        if (deltime >= 0 && deltime > now)
            mms_encode_tag(vbuf, MMS_FIELD_DELIVERY_TIME, nullptr, (int64_t)(deltime - now));
    }
    if (sendlike || type == MMS_M_DELIVERY_IND) {
        if (destaddr && *destaddr)
            mms_encode_address(vbuf, MMS_FIELD_TO, destaddr);
        for (const std::string &x : w.extra) {
            xlog(XLOG_DEBUG2, "%s: %s extra destination `%.*s'\n", "mms_encode", name,
                 (int)x.size(), x.data());
            mms_encode_address(vbuf, MMS_FIELD_TO, x.c_str());
        }
    }
    // The entry's own id stands in when the second pass has copied no stored Message-ID.
    if ((type == MMS_M_SEND_CONF || type == MMS_M_RETRIEVE_CONF || type == MMS_M_DELIVERY_IND) &&
        !w.copied_messageid)
        mms_encode_tag(vbuf, MMS_FIELD_MESSAGE_ID, qe_id_s(qe), 0);
    if (type == MMS_M_NOTIFICATION_IND) {
        // a stored field already written is not written a second time
        if (!w.copied_size) {
            int size = qe_option_getint(qe, QAP_OPTION_MESSAGELEN, 0);
            mms_encode_tag(vbuf, MMS_FIELD_MESSAGE_SIZE, nullptr, size > 0 ? size : 255);
        }
        if (!w.copied_class)
            mms_encode_tag(vbuf, MMS_FIELD_MESSAGE_CLASS, nullptr, 0x80);
    }
    int msglen = 0;
    const char *msg = qe_option_get2(qe, QAP_OPTION_MESSAGE, &msglen);
    // Content-Type and body come last, since the decoder takes this field as the end of the
    // headers. A stored one is copied whole, parameters included.
    if (sendlike && msg) {
        if (w.contenttype && raw_of(w.contenttype, b, len))
            vbuf_append2(vbuf, (const char *)b, len);
        else
            mms_append_contenttype(vbuf, "application/vnd.wap.multipart.mixed", nullptr, nullptr);
        xlog(XLOG_DEBUG, "%s: %s Adding %d bytes\n", "mms_encode", name, msglen);
        vbuf_append2(vbuf, msg, msglen);
    }
    int total = (int)(vbuf->len - start);
    xlog(XLOG_DEBUG, "%s: %s Encoded into %d bytes\n", "mms_encode", name, total);
    return total;
}

// Recovers the connector instance from the opaque arg, so that mms_encode_with itself needs to
// know nothing about connectors.
static int instance_dlrvalue(void *arg, QE *qe, const char *sourceaddr, const char *destaddr)
{
    return connector_dlrvalue((connectorchild_t *)arg, qe, sourceaddr, destaddr);
}

int mms_encode(vbuf_t *vbuf, connectorchild_t *cc, QE *qe, const qap_option_t **transactiontag,
               const char *sourceaddr, const char *destaddr)
{
    // Without an instance there is no delivery report request, and a Delivery-Time can be written.
    if (!cc)
        return mms_encode_with(vbuf, nullptr, qe, transactiontag, sourceaddr, destaddr);
    // Living on the stack is enough, as mms_encode_with uses it only during the call.
    mms_encodeinfo_t info{};
    info.name = cc->nameno;
    info.usedeltime =
        cc->connector && (connector_getflags(cc->connector, 0) & CONN_F_USEDELTIME) ? 1 : 0;
    info.dlrvalue = instance_dlrvalue;
    info.arg = cc;
    return mms_encode_with(vbuf, &info, qe, transactiontag, sourceaddr, destaddr);
}

} // extern "C"
