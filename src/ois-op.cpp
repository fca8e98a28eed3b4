// The OIS frame and field codec (see ois-op.h): the operation record, the
// decoding tables and their walk, the reader of one operation, the encoder,
// the text escapes and the names.
#include "ois-op.h"

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "connector.h"
#include "connectorlog-internal.h"
#include "connectorutil.h"
#include "deadline.h"
#include "gsm.h"
#include "io.h"
#include "log.h"
#include "pdudump.h"
#include "qap.h"
#include "util.h"
#include "vbuf.h"

namespace {

// Must equal the number of texts listed in texts_of; a higher value would leave NULL entries for
// its callers to follow.
constexpr int kTexts = 8;
// The one list of the record's texts, used for both setup and release, so a text added here is
// handled in both. The caller's array t must have kTexts entries.
void texts_of(ois_op_t *op, vbuf_t **t)
{
    vbuf_t *all[kTexts] = {&op->accept_time, &op->invoke_time, &op->msisdn,   &op->orig_addr,
                           &op->username,    &op->password,    &op->sm_text, &op->data};
    memcpy(t, all, sizeof all);
}

// what vbuf_init0 makes of a zero-filled vbuf, without clearing it again
void init_empty(vbuf_t *v)
{
    // ptr points into the vbuf itself, so a record set up this way must not be copied or moved
    // bytewise: the copy would still point into the original.
    v->ptr = v->abuf;
    v->size = sizeof v->abuf;
    v->chunksize = 32;
}

// For log lines, where "%s" needs a string even for key 0 and for keys without a name.
const char *name_or_unknown(int key)
{
    const char *n = ois_fieldname(key);
    return n ? n : "<unknown>";
}

const char *who(const connectorchild_t *cc)
{
    return cc ? cc_name(cc) : "-";
}

// A line for the instance's log, or for the general one when the codec is
// used without an instance. The general log's level is tested here first
// (xlog decides for the other facilities): the walk logs every field at
// DEBUG2, and a call that drops the line would cost more than the field.
#define OISLOG(cc, level, ...)                                                                   \
    do {                                                                                         \
        if (cc)                                                                                  \
            CCLOG((cc), (level), __VA_ARGS__);                                                   \
        else if (((level) & LOGFAC_MASK) ||                                                     \
                 ((level) & XLOG_LEVELMASK) <= xloglevel.load(std::memory_order_relaxed))        \
            xlog((level), __VA_ARGS__);                                                          \
    } while (0)

// a field the peer's frame does not hold: its WARNING, once a second
#define OISFAULT(cc, ...)                                                                        \
    do {                                                                                         \
        if (cc)                                                                                  \
            cc_log_peer_fault((cc), __VA_ARGS__);                                                \
        else                                                                                     \
            xlog(XLOG_WARNING, __VA_ARGS__);                                                     \
    } while (0)

// Least significant byte first: 0x34 0x12 reads as 0x1234. The cast to unsigned char stops a byte
// such as 0x80 from being sign-extended over the higher bytes. size may be at most 4.
uint32_t get_le(const char *p, int size)
{
    uint32_t v = 0;
    for (int i = 0; i < size; i++)
        v |= (uint32_t)(unsigned char)p[i] << (8 * i);
    return v;
}

// The encoder writes through a cursor into storage presized for the whole
// frame (enc_bound): one store per integer, one copy per text.
char *put_le(char *w, uint32_t value, int size)
{
    // Writes the low bytes only, so an unset field holding -1 goes out as 0xff in one byte or
    // 0xffff in two.
    for (int i = 0; i < size; i++)
        *w++ = (char)((value >> (8 * i)) & 0xff);
    return w;
}

char *put_copy(char *w, const char *p, int n)
{
    // An empty text may have no storage, and memcpy must not be given a NULL pointer even for zero
    // bytes.
    if (n > 0) {
        memcpy(w, p, (size_t)n);
        w += n;
    }
    return w;
}

// The gateway writes L = characters + 2: the type of number with the top
// bit as a marker, then the plan, or 0 for either when unset.
constexpr int kAddressMax = 253; // the length byte holds the two type bytes too
char *put_address(char *w, const vbuf_t *addr, int ton, int npi)
{
    // 253 characters plus the two type bytes give 255, the most one length byte can say; longer
    // addresses are cut. Eleven digits with type 1 and plan 1 are written as 0x0d 0x91 0x01 and
    // then the digits.
    int n = (int)addr->len;
    if (n > kAddressMax)
        n = kAddressMax;
    *w++ = (char)(n + 2);
    *w++ = ton >= 0 ? (char)(0x80 | ((ton & 0x7) << 4)) : 0;
    *w++ = npi >= 0 ? (char)(npi & 0x0f) : 0;
    return put_copy(w, addr->ptr, n);
}

// The length byte states what is really copied, after the cut, so the reader stays in step. max
// must not exceed 255.
char *put_text_upto(char *w, const vbuf_t *t, int max)
{
    int n = (int)t->len < max ? (int)t->len : max;
    *w++ = (char)n;
    return put_copy(w, t->ptr, n);
}

// No length and no terminator are written: the reader takes the width from its table, so the text
// must already have that width.
char *put_bytes(char *w, const vbuf_t *t)
{
    return put_copy(w, t->ptr, (int)t->len);
}

// Shared by SUBMITSM and EXTSUBMITSM, which differ only in the field behind it. The order must
// stay that of ois_submit_params, because nothing in the frame names a field.
char *put_submit_head(char *w, const ois_op_t *op)
{
    w = put_address(w, &op->msisdn, op->dest_addr_ton, op->dest_addr_npi);
    w = put_le(w, op->dup_msg_behavior, 1);
    w = put_le(w, op->sme_ref_no, 4);
    w = put_le(w, (uint32_t)op->priority, 1);
    w = put_address(w, &op->orig_addr, op->orig_addr_ton, op->orig_addr_npi);
    w = put_le(w, op->vp_type, 1);
    // The relative period is in the frame only for type 2; the reader makes the same test in its
    // OIS_TYPE_VP branch.
    if (op->vp_type == 2)
        w = put_le(w, op->vp_relative, 1);
    w = put_le(w, op->dcs, 1);
    w = put_le(w, (uint32_t)op->status_report_request, 1);
    w = put_le(w, (uint32_t)op->protocol_id, 1);
    w = put_le(w, (uint32_t)op->submission_options, 1);
    w = put_le(w, (uint32_t)op->sm_text_size_c, 1);
    return put_text_upto(w, &op->sm_text, 255);
}

// The most bytes the data part of op can take: its fixed fields and the
// texts it copies, so that a caller's buffer sized for the frame is enough.
uint64_t enc_bound(const ois_op_t *op)
{
    // Sums are in 64 bits so that large text lengths cannot wrap to a small bound. The caps repeat
    // those of the put functions and must change together with them.
    const auto upto = [](const vbuf_t &v, uint32_t max) {
        return (uint64_t)(v.len < max ? v.len : max);
    };
    // The 6 is length, type and plan for each of the two addresses.
    const uint64_t addresses = 6 + upto(op->msisdn, kAddressMax) + upto(op->orig_addr, kAddressMax);
    const uint64_t text = 1 + upto(op->sm_text, 255);
    switch (op->header.zorv_op) {
    case OIS_OP_SUBMITSM:
    case OIS_OP_EXTSUBMITSM:
        // The fixed fields of the head take 13 bytes and the last field 2 or 4, so 18 is enough
        // for both operations.
        return addresses + text + 18;
    case OIS_OP_DELIVERSM:
        // The 8 is SMSCREFNO with 4 bytes plus DCS, PROTOCOLID, ADDITIONALINFO and SMTEXTSIZEC
        // with one each. The two times are copied uncut and count in full.
        return addresses + text + 8 + op->accept_time.len + op->invoke_time.len;
    case OIS_OP_LOGIN:
        return 1 + upto(op->username, 16) + op->password.len;
    }
    return 19; // a response: RESULT, SMSCREFNO and ACCEPTTIME at most
}

// Room for n more bytes behind v's contents, or NULL; the caller writes
// there and sets the length with set_len.
char *room(vbuf_t *v, uint64_t n)
{
    // The range is tested before the cast, which would otherwise turn a too large n into a small
    // one. vbuf_ensure may move the contents, so pointers into v taken earlier must not be used
    // afterwards.
    if (n > UINT32_MAX || vbuf_ensure(v, (unsigned)n) < 0)
        return nullptr;
    return v->ptr + v->len;
}

// ends v at len bytes; a length cap cuts the bytes where appends would have
void set_len(vbuf_t *v, size_t len)
{
    if (v->maxlen && len > v->maxlen)
        len = v->maxlen;
    v->len = (uint32_t)len;
    // The terminating zero lies behind the contents and is not counted in len.
    v->ptr[len] = '\0';
}

// Tells the PDU log which field's value must not appear in clear.
int is_secret(int key)
{
    return key == OIS_PASSWORD;
}

const pdudump_codec_t ois_codec = {ois_fieldname, is_secret};

// a received text may end in the zero bytes of a fixed-width field: the
// log line stops before them
void drop_trailing_zeros(vbuf_t *v)
{
    // Works on the log line, not on the received text, which keeps its zeros.
    while (v->len > 0 && v->ptr[v->len - 1] == '\0')
        v->len--;
    if (v->ptr)
        v->ptr[v->len] = '\0';
}

void dump_text(vbuf_t *out, const vbuf_t *t, int key, int hex)
{
    // Trimming happens only when pdudump_text reports output; otherwise the end of out belongs to
    // an earlier field.
    if (pdudump_text(out, &ois_codec, t, key, hex))
        drop_trailing_zeros(out);
}

void dump_unsigned(vbuf_t *out, uint32_t value, int key)
{
    // Zero is the initial value of the fields logged here and counts as unset. The 64-bit append
    // keeps numbers from 0x80000000 upwards positive in the log.
    if (value == 0)
        return;
    pdudump_name(out, &ois_codec, key);
    vbuf_appendint64(out, value);
}

} // namespace

extern "C" {

// The tables list fields in frame order and end at key -1. An entry with key 0 is a length byte:
// it is not stored, but its value is the length of the following text of size -1. A user "abc"
// thus arrives as 0x03, the three letters, and then the six bytes of the password.
const ois_param_t ois_login_params[] = {
    {0, OIS_TYPE_INT, 1}, {OIS_USERNAME, OIS_TYPE_TEXT, -1}, {OIS_PASSWORD, OIS_TYPE_TEXT, 6},
    {-1, 0, 0}};
const ois_param_t ois_login_resp_params[] = {{OIS_RESULT, OIS_TYPE_INT, 1}, {-1, 0, 0}};
// SMTEXTSIZEC counts characters, while the key 0 byte behind it counts the octets of SMTEXT. For
// packed text the two differ: 160 characters take 140 octets.
const ois_param_t ois_submit_params[] = {
    {OIS_MSISDN, OIS_TYPE_ADDRESS, 0},       {OIS_DUPMSGBEHAVIOR, OIS_TYPE_INT, 1},
    {OIS_SMEREFNO, OIS_TYPE_INT, 4},         {OIS_PRIORITY, OIS_TYPE_INT, 1},
    {OIS_ORIGADDR, OIS_TYPE_ADDRESS, 0},     {OIS_VPTYPE, OIS_TYPE_VP, 0},
    {OIS_DCS, OIS_TYPE_INT, 1},              {OIS_STATUSREPORTREQ, OIS_TYPE_INT, 1},
    {OIS_PROTOCOLID, OIS_TYPE_INT, 1},       {OIS_SUBMISSIONOPTIONS, OIS_TYPE_INT, 1},
    {OIS_SMTEXTSIZEC, OIS_TYPE_INT, 1},      {0, OIS_TYPE_INT, 1},
    {OIS_SMTEXT, OIS_TYPE_TEXT, -1},         {OIS_SUBLOGICALSMENUMBER, OIS_TYPE_INT, 2},
    {-1, 0, 0}};
// Both times have a fixed width of 14, as the encoder writes them without a length.
const ois_param_t ois_deliver_params[] = {
    {OIS_MSISDN, OIS_TYPE_ADDRESS, 0},  {OIS_SMSCREFNO, OIS_TYPE_INT, 4},
    {OIS_ORIGADDR, OIS_TYPE_ADDRESS, 0}, {OIS_DCS, OIS_TYPE_INT, 1},
    {OIS_PROTOCOLID, OIS_TYPE_INT, 1},  {OIS_ADDITIONALINFO, OIS_TYPE_INT, 1},
    {OIS_SMTEXTSIZEC, OIS_TYPE_INT, 1}, {0, OIS_TYPE_INT, 1},
    {OIS_SMTEXT, OIS_TYPE_TEXT, -1},    {OIS_ACCEPTTIME, OIS_TYPE_TEXT, 14},
    {OIS_INVOKETIME, OIS_TYPE_TEXT, 14}, {-1, 0, 0}};
// A type of its own, because the fields after RESULT depend on its value.
const ois_param_t ois_submit_resp_params[] = {{OIS_RESULT, OIS_TYPE_SUBMITRESULT, 0}, {-1, 0, 0}};
const ois_param_t ois_deliver_resp_params[] = {{OIS_RESULT, OIS_TYPE_INT, 1}, {-1, 0, 0}};

// Keys that pdudump_options is to treat as binary, ended by -1.
const int ois_binaryfields[] = {OIS_SMTEXT, -1};

// ==== the record ================================================================================

void ois_op_init(ois_op_t *op, char *databuf, int datasize)
{
    // A record already in use must go through ois_op_clear first, since its pointers and options
    // are overwritten here without being freed. The memset ends at sm_text_store, so a member
    // declared behind that buffer would stay uninitialised.
    if (!op)
        return;
    // the text store is storage, not state: it is not cleared
    memset(op, 0, offsetof(ois_op_t, sm_text_store));
    vbuf_t *t[kTexts];
    texts_of(op, t);
    for (vbuf_t *v : t)
        init_empty(v);
    // The message text starts in the record's own store. The flag marks storage that does not
    // belong to the heap, and ois_op_clear relies on it to leave the buffer alone.
    op->sm_text.ptr = op->sm_text_store;
    op->sm_text.size = sizeof op->sm_text_store;
    op->sm_text.flags = VBUF_FLAG_CALLERBUF;
    op->sm_text_store[0] = '\0';
    // The caller's buffer has to live as long as the record uses it. Without one, data starts in
    // its small built-in buffer.
    if (databuf && datasize > 0) {
        op->data.ptr = databuf;
        op->data.size = (uint32_t)datasize;
        op->data.flags = VBUF_FLAG_CALLERBUF;
        databuf[0] = '\0';
    }
    // For the fields below 0 can be a real value, so -1 stands for unset. In zorv_op it also makes
    // ois_encode_pdu work out the number from the header's operation and result.
    op->header.zorv_op = -1;
    op->additional_info = -1;
    op->dest_addr_ton = QAP_ADDRTON_NOT_SET;
    op->dest_addr_npi = -1;
    op->orig_addr_ton = QAP_ADDRTON_NOT_SET;
    op->orig_addr_npi = -1;
    op->optional_field_ind = -1;
    op->priority = -1;
    op->protocol_id = -1;
    op->result = -1;
    op->sm_text_size_c = -1;
    op->status_report_request = -1;
    op->sub_logical_sme_number = -1;
    op->submission_options = -1;
}

void ois_op_clear(ois_op_t *op)
{
    if (!op)
        return;
    qap_oh_destroy(&op->oh);
    vbuf_t *t[kTexts];
    texts_of(op, t);
    for (vbuf_t *v : t) {
        // most texts never left the record or the caller's buffer
        if (v->ptr && v->ptr != v->abuf && !(v->flags & VBUF_FLAG_CALLERBUF))
            vbuf_freeptr(v);
        // Clearing the pointer keeps a second call from freeing the same text again. The record
        // needs ois_op_init before it is used for another operation.
        v->ptr = nullptr;
        v->len = v->size = v->flags = 0;
    }
}

// ==== names =====================================================================================

const char *ois_opname(int op)
{
    // The index is the operation number, so the gap at 12 has to stay. Answers are 100 higher: 13
    // is LOGIN and 113 is LOGIN_RESP.
    static const char *const names[] = {
        "SUBMITSM",  "DELETESM",   "REPLACESM",       "DELETEALLSM", "STATUSREPORT",
        "ENQUIRESM", "CANCELSTATUSREPORT", "ALERTREQUEST", "ALERTSME",    "DELIVERSM",
        "GETSUBINFO", "RETRIEVEREQUEST", nullptr,      "LOGIN",       "UPDATESM",
        "EXTSUBMITSM", "EXTSTATUSREPORT"};
    static const char *const resp[] = {
        "SUBMITSM_RESP",     "DELETESM_RESP",     "REPLACESM_RESP",
        "DELETEALLSM_RESP",  "STATUSREPORT_RESP", "ENQUIRESM_RESP",
        "CANCELSTATUSREPORT_RESP", "ALERTREQUEST_RESP", "ALERTSME_RESP",
        "DELIVERSM_RESP",    "GETSUBINFO_RESP",   "RETRIEVEREQUEST_RESP",
        nullptr,             "LOGIN_RESP",        "UPDATESM_RESP",
        "EXTSUBMITSM_RESP",  "EXTSTATUSREPORT_RESP"};
    const char *n = nullptr;
    if (op >= 0 && op <= 16)
        n = names[op];
    else if (op >= 100 && op <= 116)
        n = resp[op - 100];
    return n ? n : "UNKNOWN";
}

const char *ois_fieldname(int field)
{
    // The position in the array is the field's key, so an entry inserted or removed in the middle
    // would rename every field behind it.
    static const char *const names[] = {
        nullptr,           "ACCEPTTIME",       "ADDITIONALINFO",   "ASRREFNO",
        "AVAILABLEFLAG",   "COMPLETIONTIME",   "DCS",              "DEFDELTIME",
        "DELFAILREASON",   "DESTADDR",         "DESTADDRLEN",      "DUPMSGBEHAVIOR",
        "ENQUIRYTYPE2",    "EXPIRYTIME",       "INTERMEDIATETIME", "INVOKETIME",
        "LASTRESADDR",     "LASTRESADDRLEN",   "LASTRESPID",       "MSISDN",
        "MSISDNLEN",       "NOTIFICATIONADDR", "NOTIFICATIONADDRLEN", "NOTIFICATIONPID",
        "OPTIONALFIELDIND", "ORIGADDR",        "ORIGADDRLEN",      "PRIORITY",
        "PROTOCOLID",      "RECEIVEREADYFLAG", "RESULT",           "RETRIEVEORDER",
        "SMREFTYPE",       "SMRESULTADDITIONALINFO", "SMRESULTDCS", "SMRESULTPID",
        "SMRESULTUD",      "SMRESULTUDL",      "SMSOURCE",         "SMSTATUS",
        "SMTEXT",          "SMTEXTSIZEO",      "SMTEXTSIZEC",      "SMEREFNO",
        "SMERESULT",       "SMSCREFNO",        "SRDESTADDR",       "SRDESTADDRLEN",
        "SROPTIONALFIELDIND", "STATUSREPORTOVERRIDE", "STATUSREPORTREQ", "SUBLOGICALSMENUMBER",
        "SUBMISSIONOPTIONS", "UPDATEDFIELDLIST", "VPABS",          "VPREL",
        "VPTYPE",          "USERNAME",         "PASSWORD",         "IMSI",
        "MSCID",           "MSCTONNPI",        "SGSNID",           "SGSNTONNPI",
        "SMLENGTH",        "ORIGADDRTON",      "ORIGADDRNPI",      "DESTADDRTON",
        "DESTADDRNPI"};
    static_assert(sizeof names / sizeof names[0] == 69, "keys 1 to 68");
    return field >= 1 && field <= 68 ? names[field] : nullptr;
}

// ==== storing fields ============================================================================

void ois_set_int(ois_op_t *op, int key, uint32_t value)
{
    if (!op)
        return;
    // Values are narrowed to the member's type: a RESULT or PRIORITY byte of 0xff becomes -1 and
    // then reads as unset, while PROTOCOLID has 16 bits and keeps 255. Keys without a case, such
    // as SMEREFNO and DUPMSGBEHAVIOR, are kept as options.
    switch (key) {
    case OIS_ADDITIONALINFO:
        op->additional_info = (int16_t)value;
        return;
    case OIS_DCS:
        op->dcs = (uint8_t)value;
        return;
    case OIS_DESTADDRTON:
        op->dest_addr_ton = (qap_addrton_t)(int)value;
        return;
    case OIS_DESTADDRNPI:
        op->dest_addr_npi = (int16_t)value;
        return;
    case OIS_ORIGADDRTON:
        op->orig_addr_ton = (qap_addrton_t)(int)value;
        return;
    case OIS_ORIGADDRNPI:
        op->orig_addr_npi = (int16_t)value;
        return;
    case OIS_PRIORITY:
        op->priority = (int8_t)value;
        return;
    case OIS_PROTOCOLID:
        op->protocol_id = (int16_t)value;
        return;
    case OIS_RESULT:
        op->result = (int8_t)value;
        return;
    case OIS_SMTEXTSIZEC:
        op->sm_text_size_c = (int16_t)value;
        return;
    case OIS_SMSCREFNO:
        op->smsc_ref_no = value;
        return;
    case OIS_STATUSREPORTREQ:
        op->status_report_request = (int16_t)value;
        return;
    case OIS_SUBMISSIONOPTIONS:
        op->submission_options = (int16_t)value;
        return;
    case OIS_VPREL:
        op->vp_relative = (uint8_t)value;
        return;
    case OIS_VPTYPE:
        op->vp_type = (uint8_t)value;
        return;
    }
    // Key 0 marks a length byte, which matters only as the return value of the walk.
    if (key == 0)
        return;
    // a 4-byte value is data: the option keeps all 32 bits
    if (value > 0x7fffffffu)
        qap_option_addint64(&op->oh, key, (int64_t)value);
    else
        qap_option_addint(&op->oh, key, (int)value);
}

void ois_set_string(ois_op_t *op, int key, const char *value, int len)
{
    if (!op || len < 0)
        return;
    vbuf_t *m = nullptr;
    switch (key) {
    case OIS_MSISDN:
        m = &op->msisdn;
        break;
    case OIS_ORIGADDR:
        m = &op->orig_addr;
        break;
    case OIS_USERNAME:
        m = &op->username;
        break;
    case OIS_PASSWORD:
        m = &op->password;
        break;
    case OIS_SMTEXT:
        m = &op->sm_text;
        break;
    }
    if (m) {
        // A text set twice is replaced, not extended, and a length of 0 leaves it empty.
        vbuf_init(m);
        if (len > 0)
            vbuf_append2(m, value, len);
        return;
    }
    // Texts without a case above, among them ACCEPTTIME and INVOKETIME, become options when read,
    // although the encoder takes those two from the record's members.
    if (key != 0)
        qap_option_add2(&op->oh, key, value ? value : "", len);
}

// ==== the walk ==================================================================================

int64_t ois_get_field(connectorchild_t *cc, ois_op_t *op, int key, int valuetype, int size,
                      int64_t prev, const char *data, int len, int *pos)
{
    // Reads one field at *pos. The result is the value of an integer, the number of bytes taken by
    // a text or the length byte of an address, and -1 for a field that does not fit; the walk
    // hands it to the next field as prev. A simple field moves *pos only once it is known to lie
    // within the data.
    const int left = len - *pos;
    const char *p = data + *pos;
    switch (valuetype) {
    case OIS_TYPE_INT: {
        if (left < size) {
            const char *fmt = size == 1   ? "%s: Int field %d (%s) only finds %d bytes left.\n"
                              : size == 2 ? "%s: Short field %d (%s) only finds %d bytes left.\n"
                                          : "%s: Int4 field %d (%s) only finds %d bytes left.\n";
            OISFAULT(cc, fmt, who(cc), key, name_or_unknown(key), left);
            return -1;
        }
        uint32_t v = get_le(p, size);
        *pos += size;
        OISLOG(cc, XLOG_DEBUG2,
               size == 1   ? "%s: Got int1 0x%02x for key %d (%s)\n"
               : size == 2 ? "%s: Got int2 0x%04x for key %d (%s)\n"
                           : "%s: Got int4 0x%08x for key %d (%s)\n",
               who(cc), v, key, name_or_unknown(key));
        ois_set_int(op, key, v);
        // In 64 bits the value stays positive: 0xffffffff returns as 4294967295 and cannot be
        // mistaken for the -1 of a failure.
        return v;
    }
    case OIS_TYPE_TEXT: {
        int want = size;
        if (size == 0)
            return prev;
        if (size < 0) {
            // A positive prev is the length read just before. Otherwise the text is taken to end
            // at a zero byte, which must lie within the bytes left.
            if (prev > 0) {
                want = (int)prev;
            } else {
                const void *z = memchr(p, 0, (size_t)(left > 0 ? left : 0));
                if (!z) {
                    OISFAULT(cc,
                           "%s: String field %d (%s) can't find 0 byte when %d bytes left.\n",
                           who(cc), key, name_or_unknown(key), left);
                    return -1;
                }
                // The stored text excludes the zero byte, but the position and the result include
                // it, so the next field starts behind it.
                int n = (int)((const char *)z - p);
                ois_set_string(op, key, p, n);
                *pos += n + 1;
                return n + 1;
            }
        }
        // This test protects the copy below, since the length may come straight from the peer.
        if (want > left) {
            OISFAULT(cc, "%s: String field %d (%s) wants %d bytes, only %d bytes left.\n",
                   who(cc), key, name_or_unknown(key), want, left);
            return -1;
        }
        ois_set_string(op, key, p, want);
        *pos += want;
        return want;
    }
    case OIS_TYPE_ADDRESS: {
        // Only these two addresses have members for type and plan, so any other key is a mistake
        // in the table.
        if (key != OIS_MSISDN && key != OIS_ORIGADDR)
            return -1;
        if (left < 1) {
            OISFAULT(cc, "%s: Int field %d (%s) only finds %d bytes left.\n", who(cc),
                   key, name_or_unknown(key), left);
            return -1;
        }
        // The byte counts the two type bytes plus the characters: 0x0d 0x91 0x01 and eleven digits
        // give l = 13, type 1, plan 1 and a text of l - 2 = 11.
        const int l = (unsigned char)p[0];
        if (l > left - 1)
            return -1;
        *pos += 1 + l;
        // a length under 2 has no room for the type bytes: an empty
        // address, its type and plan left unset
        if (l < 2) {
            ois_set_string(op, key, "", 0);
            return l;
        }
        // The mask removes the marker in the top bit: 0x91 shifted right by 4 is 9, and 9 & 7 is
        // 1.
        const int ton = ((unsigned char)p[1] >> 4) & 0x7;
        const int npi = (unsigned char)p[2] & 0x0f;
        // The type and plan of MSISDN are kept under the DESTADDR keys, the ones put_address is
        // later given for msisdn.
        ois_set_int(op, key == OIS_MSISDN ? OIS_DESTADDRTON : OIS_ORIGADDRTON, (uint32_t)ton);
        ois_set_int(op, key == OIS_MSISDN ? OIS_DESTADDRNPI : OIS_ORIGADDRNPI, (uint32_t)npi);
        ois_set_string(op, key, p + 3, l - 2);
        return l;
    }
    case OIS_TYPE_VP: {
        // The type decides what follows: 14 characters for 1, one byte for 2, nothing for other
        // values. A failed read gives -1, which matches neither case and is returned as the
        // failure.
        int64_t r = ois_get_field(cc, op, OIS_VPTYPE, OIS_TYPE_INT, 1, prev, data, len, pos);
        if (r == 1)
            r = ois_get_field(cc, op, OIS_VPABS, OIS_TYPE_TEXT, 14, r, data, len, pos);
        else if (r == 2)
            r = ois_get_field(cc, op, OIS_VPREL, OIS_TYPE_INT, 1, r, data, len, pos);
        return r;
    }
    case OIS_TYPE_SUBMITRESULT: {
        int64_t r = ois_get_field(cc, op, OIS_RESULT, OIS_TYPE_INT, 1, prev, data, len, pos);
        // Only an accepted message has a reference number and a time behind RESULT. Any other
        // result is returned as it is; being positive, it does not count as a failed read.
        if (r == 0) {
            r = ois_get_field(cc, op, OIS_SMSCREFNO, OIS_TYPE_INT, 4, r, data, len, pos);
            if (r >= 0)
                r = ois_get_field(cc, op, OIS_ACCEPTTIME, OIS_TYPE_TEXT, 14, r, data, len, pos);
        }
        return r;
    }
    }
    // A valuetype that no case handles ends the walk as a failure.
    return -1;
}

int ois_parse_params(connectorchild_t *cc, const ois_param_t *params, ois_op_t *op,
                     const char *data, int datalen)
{
    static const char *fn = "ois_parse_params";
    // Missing data is accepted when the length is zero; the walk then sees an empty text.
    if (!params || !op || (!data && datalen > 0))
        return -1;
    int64_t last = 0;
    int pos = 0;
    // last carries each result to the next entry, which is how a length byte reaches the text
    // behind it.
    for (int i = 0; params[i].key != -1; i++) {
        const ois_param_t &e = params[i];
        OISLOG(cc, XLOG_DEBUG2, "%s: option %d key %d (%s) type %d size %d (prev ret %lld)\n", fn,
               i, e.key, name_or_unknown(e.key), e.valuetype, e.size, (long long)last);
        last = ois_get_field(cc, op, e.key, e.valuetype, e.size, last, data ? data : "", datalen,
                             &pos);
        // The walk stops at the first field that does not fit. Fields stored before it stay in op,
        // so after -1 the record is only partly filled.
        if (last < 0) {
            OISLOG(cc, XLOG_DEBUG2, "%s: last ois_get_field returned %lld\n", fn, (long long)last);
            return -1;
        }
    }
    OISLOG(cc, XLOG_DEBUG2, "%s: last ois_get_field returned %lld\n", fn, (long long)last);
    // Bytes left behind the last entry are not an error: a longer data part is accepted and its
    // rest ignored.
    return 0;
}

int ois_parse_data(connectorchild_t *cc, ois_op_t *op)
{
    static const char *fn = "ois_parse_data";
    if (!op)
        return -1;
    OISLOG(cc, XLOG_DEBUG, "%s: %s enter operation %d\n", fn, who(cc), op->header.zorv_op);
    const ois_param_t *table = nullptr;
    switch (op->header.zorv_op) {
    case OIS_OP_LOGIN:
        table = ois_login_params;
        break;
    case OIS_OP_LOGIN_RESP:
        // an answer without RESULT (what the encoder writes for a negative
        // one) is read as such: the login fails on it rather than on the
        // wait for an answer that never decodes
        table = op->data.len ? ois_login_resp_params : nullptr;
        break;
    case OIS_OP_SUBMITSM:
    case OIS_OP_DELIVERSM:
        table = op->header.zorv_op == OIS_OP_SUBMITSM ? ois_submit_params : ois_deliver_params;
        // both keep fields as options: one array for all of them rather
        // than one that grows as they come
        if (!op->oh.options)
            qap_oh_init(&op->oh, 8);
        break;
    case OIS_OP_SUBMITSM_RESP:
    case OIS_OP_EXTSUBMITSM_RESP:
        // An empty answer is accepted too, and result keeps the -1 of ois_op_init. The requests
        // have no such test, so an empty SUBMITSM fails at its first field.
        table = op->data.len ? ois_submit_resp_params : nullptr;
        break;
    case OIS_OP_DELIVERSM_RESP:
        table = op->data.len ? ois_deliver_resp_params : nullptr;
        break;
    }
    // An operation without a table here is no failure: its bytes stay undecoded in op->data for
    // the caller.
    if (!table)
        return 0;
    return ois_parse_params(cc, table, op, op->data.ptr, (int)op->data.len);
}

int ois_read_operation(connectorchild_t *cc, ois_op_t *op, const deadline_t *deadline)
{
    static const char *fn = "ois_read_operation";
    // A result of -2 marks unusable arguments, before anything is read. A frame that ends early
    // without a read error gives -1, as does one whose fields do not fit.
    if (!cc || !op || !cc->FD)
        return -2;
    char hb[OIS_HEADER_SIZE + 1];
    vbuf_t h;
    vbuf_initbuf(&h, hb, sizeof hb);
    int rc = fd_read_until(cc->FD, &h, -1, OIS_HEADER_SIZE, deadline);
    // A short header is as final as a read error, since without its length field the start of the
    // next frame is unknown.
    if (rc < 0 || (int)h.len < OIS_HEADER_SIZE) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s frame cut in its header (%d)\n", fn, cc_name(cc), rc);
        vbuf_freeptr(&h);
        return rc < 0 ? rc : -1;
    }
    xpdudump("ois_read_header: pdu", h.ptr, OIS_HEADER_SIZE);
    const char *p = h.ptr;
    // The header holds the transaction number in bytes 0 to 3, the answer flag in 4, the operation
    // in 5 and the data length in 8 and 9. Bytes 6 and 7 are not looked at, and the encoder writes
    // them as zero.
    op->header.trn = get_le(p, 4);
    op->header.result = (int8_t)p[4];
    op->header.operation = (int8_t)p[5];
    // An answer gets the number of its request plus the offset: operation 13 with result 1 becomes
    // 113, LOGIN_RESP. The sum is kept in 8 bits.
    op->header.zorv_op = (int8_t)(op->header.operation + OIS_RESPONSE_OFFSET * op->header.result);
    op->header.datalen = (uint16_t)get_le(p + 8, 2);
    // p points into h and must not be used from here on.
    vbuf_freeptr(&h);
    CCLOG(cc, XLOG_DEBUG, "%s: %s len=%d operation=%d isresult=%d trn=%u\n", fn, cc_name(cc),
          op->header.datalen, op->header.operation, op->header.result, op->header.trn);

    // Empties what an earlier frame left, as the read below adds to the buffer. The deadline is
    // the one the header had, so it limits the frame as a whole.
    vbuf_init(&op->data);
    if (op->header.datalen > 0) {
        rc = fd_read_until(cc->FD, &op->data, -1, op->header.datalen, deadline);
        if (rc < 0 || (int)op->data.len < op->header.datalen) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s frame cut in its data part (%d)\n", fn, cc_name(cc), rc);
            // A part of the data is dropped, so that nobody decodes it as complete. The header
            // fields stay set.
            vbuf_init(&op->data);
            return rc < 0 ? rc : -1;
        }
    }
    return ois_parse_data(cc, op);
}

// ==== encoding ==================================================================================

void ois_encode_pdu(ois_op_t *op, vbuf_t *vbuf)
{
    if (!op || !vbuf)
        return;
    // A set zorv_op wins over the header: 113 gives result 1 and operation 13. Only when it is
    // negative is it computed from the two header fields, which lets a caller answer an operation
    // that has no number of its own.
    if (op->header.zorv_op >= 0) {
        op->header.result = op->header.zorv_op >= OIS_RESPONSE_OFFSET ? 1 : 0;
        op->header.operation = (int8_t)(op->header.zorv_op % OIS_RESPONSE_OFFSET);
    } else {
        op->header.zorv_op =
            (int8_t)(op->header.operation + OIS_RESPONSE_OFFSET * op->header.result);
    }
    vbuf_t *d = &op->data;
    // The data part is rebuilt from the members, so whatever op->data held before, such as a
    // received frame, is gone.
    vbuf_init(d);
    // All the space is reserved at once, because the writes below do no checks of their own. A
    // field added to any case has to be added to enc_bound too. When memory runs out the function
    // returns with vbuf untouched.
    char *const begin = room(d, enc_bound(op));
    if (!begin)
        return;
    char *w = begin;
    // The data part follows what the frame is: the answer to an operation
    // byte whose number wraps in the 8-bit field (156 + 100 reads as 0,
    // SUBMITSM) is no request of that number.
    const bool response = op->header.result == 1;
    // In the example above result is 1 but the number is 0, below the offset; the two disagree,
    // kind becomes -1 and the default case writes the answer.
    const int kind =
        response == (op->header.zorv_op >= OIS_RESPONSE_OFFSET) ? op->header.zorv_op : -1;
    switch (kind) {
    case OIS_OP_SUBMITSM:
        w = put_submit_head(w, op);
        // These two bytes are what sets SUBMITSM apart from EXTSUBMITSM, whose last field has
        // four.
        w = put_le(w, (uint32_t)op->sub_logical_sme_number, 2);
        break;
    case OIS_OP_EXTSUBMITSM:
        w = put_submit_head(w, op);
        w = put_le(w, (uint32_t)op->optional_field_ind, 4);
        break;
    case OIS_OP_DELIVERSM:
        w = put_address(w, &op->msisdn, op->dest_addr_ton, op->dest_addr_npi);
        w = put_le(w, op->smsc_ref_no, 4);
        w = put_address(w, &op->orig_addr, op->orig_addr_ton, op->orig_addr_npi);
        w = put_le(w, op->dcs, 1);
        w = put_le(w, (uint32_t)op->protocol_id, 1);
        w = put_le(w, (uint32_t)op->additional_info, 1);
        // The count goes out as the record holds it and is not derived from sm_text. Whoever fills
        // the text sets it as well, as ois_set_message does.
        w = put_le(w, (uint32_t)op->sm_text_size_c, 1);
        w = put_text_upto(w, &op->sm_text, 255);
        // Neither time is padded here, so each must have 14 characters for the reader's table to
        // find the next field.
        w = put_bytes(w, &op->accept_time);
        w = put_bytes(w, &op->invoke_time);
        break;
    case OIS_OP_LOGIN:
        // Cut to 16 characters, the same limit enc_bound counts with.
        w = put_text_upto(w, &op->username, 16);
        w = put_bytes(w, &op->password);
        break;
    case OIS_OP_SUBMITSM_RESP:
    case OIS_OP_EXTSUBMITSM_RESP:
        w = put_le(w, (uint32_t)op->result, 1);
        // The counterpart of OIS_TYPE_SUBMITRESULT: the reader expects the number and the time
        // only behind a RESULT of 0.
        if (op->result == 0) {
            w = put_le(w, op->smsc_ref_no, 4);
            // fixed width: a shorter time is padded with zero bytes
            const int n = op->accept_time.len < 14 ? (int)op->accept_time.len : 14;
            w = put_copy(w, op->accept_time.ptr, n);
            memset(w, 0, (size_t)(14 - n));
            w += 14 - n;
        }
        break;
    case OIS_OP_DELIVERSM_RESP:
        w = put_le(w, (uint32_t)op->result, 1);
        break;
    case OIS_OP_LOGIN_RESP:
        // An unset result leaves the data part empty, which ois_parse_data accepts as an answer
        // without RESULT.
        if (op->result >= 0)
            w = put_le(w, (uint32_t)op->result, 1);
        break;
    default:
        // the answer to another operation carries RESULT only when one is
        // set (a session not logged in is told it was refused)
        if (response && op->result >= 0)
            w = put_le(w, (uint32_t)op->result, 1);
        break;
    }
    set_len(d, (size_t)(w - begin));
    // the length field holds 16 bits: a longer data part cannot be framed
    // and is cut there rather than sent with a wrong length
    if (d->len > 0xffff)
        set_len(d, 0xffff);
    // Taken after both possible cuts, so the header states the length that is really sent.
    op->header.datalen = (uint16_t)d->len;
    // The frame replaces the contents of vbuf rather than being added to them.
    vbuf_init(vbuf);
    char *const out = room(vbuf, (uint64_t)OIS_HEADER_SIZE + d->len);
    if (!out)
        return;
    w = put_le(out, op->header.trn, 4);
    w = put_le(w, (uint32_t)op->header.result, 1);
    w = put_le(w, (uint32_t)op->header.operation, 1);
    // Bytes 6 and 7 of the header, which the reader skips.
    w = put_le(w, 0, 2);
    w = put_le(w, op->header.datalen, 2);
    w = put_copy(w, d->ptr, (int)d->len);
    set_len(vbuf, (size_t)(w - out));
}

// ==== message text ==============================================================================

void ois_encode_message(vbuf_t *vbuf, const char *msg, int len)
{
    if (!vbuf || !msg)
        return;
    // Output is added to vbuf without emptying it, so several calls can build one text. Each byte
    // becomes one or two characters between 0x20 and 0x7e, which lets 8-bit data travel as 7-bit
    // text.
    for (int i = 0; i < len; i++) {
        const unsigned char c = (unsigned char)msg[i];
        if (c < 0x20) {
            // A control character moves up by 0x40: a line feed, 0x0a, becomes "^J".
            vbuf_appendbyte(vbuf, '^');
            vbuf_appendbyte(vbuf, (char)(c + 0x40));
        } else if (c == '\\' || c == '^' || c == '`' || c == '~') {
            // The four escape characters themselves need a backslash, or the decoder would take
            // them as the start of a pair.
            vbuf_appendbyte(vbuf, '\\');
            vbuf_appendbyte(vbuf, (char)c);
        } else if (c == 0x7f) {
            // Adding 0x40 would give 0xbf, which is outside 7 bits, so 0x7f has a pair of its own.
            vbuf_append2(vbuf, "^~", 2);
        } else if (c >= 0x80 && c <= 0x9f) {
            // Moves 0x80 to 0x9f down to 0x40 to 0x5f: 0x85 becomes "~E".
            vbuf_appendbyte(vbuf, '~');
            vbuf_appendbyte(vbuf, (char)(c - 0x40));
        } else if (c >= 0xa0 && c <= 0xfe) {
            // Moves the upper range down by 0x80: 0xe9 becomes "`i".
            vbuf_appendbyte(vbuf, '`');
            vbuf_appendbyte(vbuf, (char)(c - 0x80));
        } else if (c == 0xff) {
            // Subtracting 0x80 would leave the control character 0x7f, hence the special pair.
            vbuf_append2(vbuf, "~~", 2);
        } else {
            vbuf_appendbyte(vbuf, (char)c);
        }
    }
}

int ois_decode_message(char *msg, int len)
{
    if (!msg || len <= 0)
        return 0;
    // Decodes in place: a pair shrinks to one byte, so out never overtakes i. No terminator is
    // written, and the caller has to use the returned length.
    int out = 0;
    for (int i = 0; i < len; i++) {
        const unsigned char c = (unsigned char)msg[i];
        const bool escape = c == '\\' || c == '^' || c == '`' || c == '~';
        // an escape character at the very end has nothing to escape: it
        // stands for itself, and nothing past the text is read
        if (!escape || i + 1 >= len) {
            msg[out++] = (char)c;
            continue;
        }
        const unsigned char n = (unsigned char)msg[++i];
        switch (c) {
        case '\\':
            msg[out++] = (char)n;
            break;
        case '^':
            // "^J" gives 0x4a - 0x40 = 0x0a, and "^~" is the special pair for 0x7f.
            msg[out++] = (char)(n == '~' ? 0x7f : (unsigned char)(n - 0x40));
            break;
        case '`':
            msg[out++] = (char)(unsigned char)(n + 0x80);
            break;
        default: // tilde
            // "~E" gives 0x45 + 0x40 = 0x85. A second tilde stands for 0xff, which no encoded
            // character from 0x40 to 0x5f can collide with.
            msg[out++] = (char)(n == '~' ? 0xff : (unsigned char)(n + 0x40));
            break;
        }
    }
    return out;
}

void ois_set_message(ois_op_t *op, const char *udh, int udhlen, const char *msg, int len,
                     int encode)
{
    if (!op)
        return;
    // A missing pointer or a negative length counts as an absent part, so either part can be left
    // out.
    if (udhlen < 0 || !udh)
        udhlen = 0;
    if (len < 0 || !msg)
        len = 0;
    vbuf_init(&op->sm_text);
    // Without encoding the bytes go in unchanged and the count is their number of octets.
    if (!encode) {
        if (udhlen)
            vbuf_append2(&op->sm_text, udh, udhlen);
        if (len)
            vbuf_append2(&op->sm_text, msg, len);
        op->sm_text_size_c = (int16_t)(udhlen + len);
        return;
    }
    char sb[1024];
    vbuf_t esc;
    vbuf_initbuf(&esc, sb, sizeof sb);
    // Header and text are escaped into one string and packed together, so the text follows the
    // header without any padding between them.
    ois_encode_message(&esc, udh, udhlen);
    ois_encode_message(&esc, msg, len);
    const int n = (int)esc.len;
    // Counts characters after escaping and before packing: a single byte 0xe9 counts as 2. The
    // unpacking side needs this number, since octets alone do not always tell how many characters
    // they hold.
    op->sm_text_size_c = (int16_t)n;
    if (n > 0) {
        // septets of n characters take (7n + 7) / 8 octets
        char *packed = (char *)malloc((size_t)n + 1);
        if (packed) {
            // With n = 160 the packed text takes (1120 + 7) / 8 = 140 octets, well within the n +
            // 1 bytes allocated.
            const int octets = gsm_encode2(esc.ptr, packed, n, 0);
            if (octets > 0)
                vbuf_append2(&op->sm_text, packed, octets);
            free(packed);
        }
    }
    vbuf_freeptr(&esc);
}

int ois_unpack_message(const ois_op_t *op, vbuf_t *out)
{
    if (!op || !out)
        return 0;
    // Undoes what ois_set_message does with encode set. out is emptied first, so a result of 0
    // always goes with an empty out.
    vbuf_init(out);
    int chars = op->sm_text_size_c;
    // no more characters than the octets hold: 8 for every 7
    const long most = (long)op->sm_text.len * 8 / 7;
    // The count may come from the peer. If it says 200 for 140 octets it is lowered to 140 * 8 / 7
    // = 160, which keeps the decoder from reading past the text.
    if (chars > most)
        chars = (int)most;
    // Covers an empty text and also the -1 of a count that was never set.
    if (chars <= 0)
        return 0;
    char *buf = (char *)malloc((size_t)chars + 1);
    if (!buf)
        return 0;
    const int n = gsm_decode2(op->sm_text.ptr, buf, chars, 0);
    // Unescaping can only shorten the text, so it is done in the same buffer, and m rather than n
    // is the final length.
    const int m = ois_decode_message(buf, n > 0 ? n : 0);
    if (m > 0)
        vbuf_append2(out, buf, m);
    free(buf);
    return m;
}

// ==== the PDU log ===============================================================================

void ois_pdudump(connectorchild_t *cc, const ois_op_t *op, int incoming)
{
    if (!cc || !cc->connector || !op)
        return;
    // Asked before any text is built, so an instance that logs no PDUs does not pay for the
    // formatting.
    const int where = connector_logpdu(cc);
    if (!where)
        return;
    // Stack buffers for the usual line; vbuf_freeptr at the end releases whatever the three texts
    // use beyond them.
    char namebuf[64], headbuf[32], fieldbuf[1024];
    vbuf_t name, head, fields;
    vbuf_initbuf(&name, namebuf, sizeof namebuf);
    vbuf_initbuf(&head, headbuf, sizeof headbuf);
    vbuf_initbuf(&fields, fieldbuf, sizeof fieldbuf);

    vbuf_appendint(&name, op->header.zorv_op);
    vbuf_append(&name, " (");
    vbuf_append(&name, ois_opname(op->header.zorv_op));
    vbuf_appendbyte(&name, ')');
    vbuf_append(&head, "trn:");
    vbuf_appendint64(&head, op->header.trn);

    vbuf_append(&fields, "datalen:");
    vbuf_appendint(&fields, op->header.datalen);
    // The last argument is the value that counts as unset. It has to match what ois_op_init
    // stores: -1 for most fields, but 0 for DCS, DUPMSGBEHAVIOR and VPTYPE, which start out
    // zeroed.
    pdudump_int(&fields, &ois_codec, op->result, OIS_RESULT, -1);
    dump_text(&fields, &op->username, OIS_USERNAME, 0);
    // Passed like any other text: the key lets the codec's is_secret recognise the password.
    dump_text(&fields, &op->password, OIS_PASSWORD, 0);
    pdudump_int(&fields, &ois_codec, op->dest_addr_ton, OIS_DESTADDRTON, -1);
    pdudump_int(&fields, &ois_codec, op->dest_addr_npi, OIS_DESTADDRNPI, -1);
    dump_text(&fields, &op->msisdn, OIS_MSISDN, 0);
    pdudump_int(&fields, &ois_codec, op->orig_addr_ton, OIS_ORIGADDRTON, -1);
    pdudump_int(&fields, &ois_codec, op->orig_addr_npi, OIS_ORIGADDRNPI, -1);
    dump_text(&fields, &op->orig_addr, OIS_ORIGADDR, 0);
    pdudump_int(&fields, &ois_codec, op->additional_info, OIS_ADDITIONALINFO, -1);
    pdudump_int(&fields, &ois_codec, op->dcs, OIS_DCS, 0);
    pdudump_int(&fields, &ois_codec, op->dup_msg_behavior, OIS_DUPMSGBEHAVIOR, 0);
    pdudump_int(&fields, &ois_codec, op->optional_field_ind, OIS_OPTIONALFIELDIND, -1);
    pdudump_int(&fields, &ois_codec, op->priority, OIS_PRIORITY, -1);
    pdudump_int(&fields, &ois_codec, op->protocol_id, OIS_PROTOCOLID, -1);
    // The reference numbers use all 32 bits and would turn negative in an int, so they do not go
    // through pdudump_int.
    dump_unsigned(&fields, op->smsc_ref_no, OIS_SMSCREFNO);
    dump_unsigned(&fields, op->sme_ref_no, OIS_SMEREFNO);
    pdudump_int(&fields, &ois_codec, op->status_report_request, OIS_STATUSREPORTREQ, -1);
    pdudump_int(&fields, &ois_codec, op->sub_logical_sme_number, OIS_SUBLOGICALSMENUMBER, -1);
    pdudump_int(&fields, &ois_codec, op->submission_options, OIS_SUBMISSIONOPTIONS, -1);
    pdudump_int(&fields, &ois_codec, op->vp_type, OIS_VPTYPE, 0);
    pdudump_int(&fields, &ois_codec, op->sm_text_size_c, OIS_SMTEXTSIZEC, -1);
    // The message text may be packed septets or binary, so it is the one text logged with the hex
    // argument set.
    dump_text(&fields, &op->sm_text, OIS_SMTEXT, 1);
    // Adds the received fields that have no member in the record and were stored as options.
    pdudump_options(&fields, &ois_codec, &op->oh, ois_binaryfields, 0);
    pdudump_write(cc, where, incoming, (int)op->header.trn, op->result, &name, &head, &fields);
    vbuf_freeptr(&name);
    vbuf_freeptr(&head);
    vbuf_freeptr(&fields);
}

} // extern "C"
