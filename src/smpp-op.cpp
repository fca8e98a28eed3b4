// The SMPP PDU codec: the PDU object, the reader of one PDU, the body
// parsers and encoders, the status tables, the names and the PDU-log line.
#include "smpp-op.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "connector.h"
#include "connectorlog-internal.h"
#include "connectorserve.h"
#include "connectorutil.h"
#include "deadline.h"
#include "log.h"
#include "memory.h"
#include "pdudump.h"
#include "qap.h"
#include "util.h"
#include "vbuf.h"

namespace {

// the statuses a request whose body does not parse is answered with
constexpr int ESME_RINVMSGLEN = 0x01;
constexpr int ESME_RSYSERR = 0x08;

// Reads four octets in network order, most significant first, whatever the host's byte order: 00
// 00 00 10 gives 16. The cast to unsigned char matters, since a plain char may be signed and an
// octet such as FF would then spread its sign over the higher bits.
inline uint32_t get32(const char *p)
{
    const unsigned char *u = (const unsigned char *)p;
    return (uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | (uint32_t)u[3];
}

// Two octets in network order: 02 04 gives 0x0204, which is 516. The caller checks that two octets
// are there.
inline unsigned get16(const char *p)
{
    const unsigned char *u = (const unsigned char *)p;
    return (unsigned)u[0] << 8 | (unsigned)u[1];
}

// Appends the low 16 bits, high octet first; higher bits of v are dropped.
inline void put16(vbuf_t *out, unsigned v)
{
    char b[2] = {(char)(v >> 8), (char)v};
    vbuf_append2(out, b, 2);
}

inline void put32(vbuf_t *out, uint32_t v)
{
    char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    vbuf_append2(out, b, 4);
}

// a session below 3.4 carries mandatory fields only; without an instance
// (a PDU parsed outside a session) the TLVs are read
inline int session_version(const connectorchild_t *cc)
{
    return cc ? cc->interfaceversion : 34;
}

inline bool is_bind_request(unsigned int id)
{
    return id == SMPP_BIND_RECEIVER || id == SMPP_BIND_TRANSMITTER || id == SMPP_BIND_TRANSCEIVER;
}

// the text member a received string field goes into
vbuf_t *text_member(smpp_op_t *op, int key)
{
    switch (key) {
    case SMPP_FIELD_MESSAGEPAYLOAD:
        return &op->message_payload;
    case SMPP_FIELD_SYSTEMID:
        return &op->system_id;
    case SMPP_FIELD_PASSWORD:
        return &op->password;
    case SMPP_FIELD_SYSTEMTYPE:
        return &op->system_type;
    case SMPP_FIELD_SOURCEADDR:
        return &op->sourceaddr;
    case SMPP_FIELD_DESTADDR:
        return &op->destaddr;
    case SMPP_FIELD_SERVICETYPE:
        return &op->service_type;
    case SMPP_FIELD_SCHEDULEDELIVERYTIME:
        return &op->schedule_delivery_time;
    case SMPP_FIELD_VALIDITYPERIOD:
        return &op->validity_period;
    case SMPP_FIELD_SHORTMESSAGE:
        return &op->shortmessage;
    case SMPP_FIELD_MESSAGEID:
        return &op->messageid;
    }
    // No member holds this key, so smpp_add_string keeps the value in the option holder under the
    // key. The strings ADDRESSRANGE and FINALDATE of the field tables go that way.
    return nullptr;
}

// The int member a received number goes into, or null when the key has none. ERRORCODE of a query
// response and one-octet TLVs such as PAYLOADTYPE have none here, so smpp_add_int files them as
// options.
int *int_member(smpp_op_t *op, int key)
{
    switch (key) {
    case SMPP_FIELD_DESTADDRSUBUNIT:
        return &op->dest_addr_subunit;
    case SMPP_FIELD_QOSTIMETOLIVE:
        return &op->qos_time_to_live;
    case SMPP_FIELD_USERMESSAGEREFERENCE:
        return &op->user_message_reference;
    case SMPP_FIELD_SOURCEPORT:
        return &op->sourceport;
    case SMPP_FIELD_DESTINATIONPORT:
        return &op->destport;
    case SMPP_FIELD_SARMSGREFNUM:
        return &op->sar_msg_ref_num;
    case SMPP_FIELD_SARTOTALSEGMENTS:
        return &op->sar_total_segments;
    case SMPP_FIELD_SARSEGMENTSEQNUM:
        return &op->sar_segment_seqnum;
    case SMPP_FIELD_SCINTERFACEVERSION:
        return &op->sc_interface_version;
    case SMPP_FIELD_MOREMESSAGESTOSEND:
        return &op->more_messages_to_send;
    case SMPP_FIELD_MESSAGESTATE2:
        return &op->message_state2;
    case SMPP_FIELD_INTERFACEVERSION:
        return &op->interface_version;
    case SMPP_FIELD_ADDRTON:
        return &op->addr_ton;
    case SMPP_FIELD_SOURCEADDRTON:
        return &op->sourceaddrton;
    case SMPP_FIELD_DESTADDRTON:
        return &op->destaddrton;
    case SMPP_FIELD_ADDRNPI:
        return &op->addr_npi;
    case SMPP_FIELD_SOURCEADDRNPI:
        return &op->sourceaddrnpi;
    case SMPP_FIELD_DESTADDRNPI:
        return &op->destaddrnpi;
    case SMPP_FIELD_ESMCLASS:
        return &op->esm_class;
    case SMPP_FIELD_PROTOCOLID:
        return &op->protocol_id;
    case SMPP_FIELD_PRIORITYFLAG:
        return &op->priority_flag;
    case SMPP_FIELD_REGISTEREDDELIVERY:
        return &op->registered_delivery;
    case SMPP_FIELD_REPLACEIFPRESENT:
        return &op->replace_if_present;
    case SMPP_FIELD_DATACODING:
        return &op->data_coding;
    case SMPP_FIELD_SMDEFAULTMSGID:
        return &op->sm_default_msg_id;
    case SMPP_FIELD_SMLENGTH:
        return &op->sm_length;
    case SMPP_FIELD_MESSAGESTATE:
        return &op->message_state;
    }
    return nullptr;
}

// every text member, in declared order
constexpr int kTexts = 19;
// Fills t with kTexts pointers, so the caller's array must have that many places. smpp_op_init and
// smpp_op_clear both walk this list: a new text member has to be added here and counted in kTexts,
// or it is neither initialised nor released. The data buffer is handled apart from the list.
void texts_of(smpp_op_t *op, vbuf_t **t)
{
    vbuf_t *all[kTexts] = {&op->address_range,        &op->billing_id,
                           &op->destaddr,             &op->dest_sub_address,
                           &op->its_session_info,     &op->messageid,
                           &op->message_payload,      &op->network_error_code,
                           &op->password,             &op->receipted_message_id,
                           &op->schedule_delivery_time, &op->service_type,
                           &op->shortmessage,         &op->source_sub_address,
                           &op->sourceaddr,           &op->sourceaddr_readable,
                           &op->system_id,            &op->system_type,
                           &op->validity_period};
    // The whole array is copied, so a kTexts larger than the list would hand out null pointers at
    // its end.
    memcpy(t, all, sizeof all);
}

} // namespace

extern "C" {

// The buffer a TLV's raw octets go into, or null for a tag without one. smpp_get_optional_field
// asks here before it falls back to smpp_add_string, because most of these tags are unknown to
// text_member. The op must not be null.
vbuf_t *smpp_op_tlv_member(smpp_op_t *op, int tag)
{
    switch (tag) {
    case SMPP_FIELD_RECEIPTEDMESSAGEID:
        return &op->receipted_message_id;
    case SMPP_FIELD_SOURCESUBADDRESS:
        return &op->source_sub_address;
    case SMPP_FIELD_DESTSUBADDRESS:
        return &op->dest_sub_address;
    case SMPP_FIELD_NETWORKERRORCODE:
        return &op->network_error_code;
    case SMPP_FIELD_MESSAGEPAYLOAD:
        return &op->message_payload;
    case SMPP_FIELD_BILLINGIDENTIFIER:
        return &op->billing_id;
    case SMPP_FIELD_ITSSESSIONINFO:
        return &op->its_session_info;
    }
    return nullptr;
}

// ==== the mandatory-field tables ==========================================================

#define S_ SMPP_VALUE_STRING
// Table rows stand in wire order, as smpp_parse_fields walks them from the first octet of the
// body. Each row is a field key and how to read it; key 0 means read and drop. The row with key -1
// ends the table, and its second number is a flag instead of a type: 1 lets TLVs follow, 0 leaves
// whatever comes after the last field unread.
#define O_ SMPP_VALUE_OCTET

const smpp_parse_param_t bind_sm_params[] = {
    {SMPP_FIELD_SYSTEMID, S_},     {SMPP_FIELD_PASSWORD, S_}, {SMPP_FIELD_SYSTEMTYPE, S_},
    {SMPP_FIELD_INTERFACEVERSION, O_}, {SMPP_FIELD_ADDRTON, O_}, {SMPP_FIELD_ADDRNPI, O_},
    {SMPP_FIELD_ADDRESSRANGE, S_}, {-1, 0}};

// The end row has 1 because the centre's SCINTERFACEVERSION arrives as a TLV behind the system id.
const smpp_parse_param_t bind_resp_params[] = {{SMPP_FIELD_SYSTEMID, S_}, {-1, 1}};

// No row names the short message: smpp_parse_fields reads it as part of the SMLENGTH row, which is
// why that row stands last.
const smpp_parse_param_t submit_sm_params[] = {
    {SMPP_FIELD_SERVICETYPE, S_},   {SMPP_FIELD_SOURCEADDRTON, O_},
    {SMPP_FIELD_SOURCEADDRNPI, O_}, {SMPP_FIELD_SOURCEADDR, S_},
    {SMPP_FIELD_DESTADDRTON, O_},   {SMPP_FIELD_DESTADDRNPI, O_},
    {SMPP_FIELD_DESTADDR, S_},      {SMPP_FIELD_ESMCLASS, O_},
    {SMPP_FIELD_PROTOCOLID, O_},    {SMPP_FIELD_PRIORITYFLAG, O_},
    {SMPP_FIELD_SCHEDULEDELIVERYTIME, S_}, {SMPP_FIELD_VALIDITYPERIOD, S_},
    {SMPP_FIELD_REGISTEREDDELIVERY, O_},   {SMPP_FIELD_REPLACEIFPRESENT, O_},
    {SMPP_FIELD_DATACODING, O_},    {SMPP_FIELD_SMDEFAULTMSGID, O_},
    {SMPP_FIELD_SMLENGTH, O_},      {-1, 1}};

// a receipt's schedule, validity and default message are consumed, not kept
const smpp_parse_param_t deliver_sm_params[] = {
    {SMPP_FIELD_SERVICETYPE, S_},   {SMPP_FIELD_SOURCEADDRTON, O_},
    {SMPP_FIELD_SOURCEADDRNPI, O_}, {SMPP_FIELD_SOURCEADDR, S_},
    {SMPP_FIELD_DESTADDRTON, O_},   {SMPP_FIELD_DESTADDRNPI, O_},
    {SMPP_FIELD_DESTADDR, S_},      {SMPP_FIELD_ESMCLASS, O_},
    {SMPP_FIELD_PROTOCOLID, O_},    {SMPP_FIELD_PRIORITYFLAG, O_},
    {0, S_},                        {0, S_},
    {SMPP_FIELD_REGISTEREDDELIVERY, O_}, {SMPP_FIELD_REPLACEIFPRESENT, O_},
    {SMPP_FIELD_DATACODING, O_},    {0, O_},
    {SMPP_FIELD_SMLENGTH, O_},      {-1, 1}};

// A data_sm has no length octet and no short message among its mandatory fields; its text comes as
// the MESSAGEPAYLOAD TLV, so the end row must allow TLVs.
const smpp_parse_param_t data_sm_params[] = {
    {SMPP_FIELD_SERVICETYPE, S_},   {SMPP_FIELD_SOURCEADDRTON, O_},
    {SMPP_FIELD_SOURCEADDRNPI, O_}, {SMPP_FIELD_SOURCEADDR, S_},
    {SMPP_FIELD_DESTADDRTON, O_},   {SMPP_FIELD_DESTADDRNPI, O_},
    {SMPP_FIELD_DESTADDR, S_},      {SMPP_FIELD_ESMCLASS, O_},
    {SMPP_FIELD_REGISTEREDDELIVERY, O_}, {SMPP_FIELD_DATACODING, O_},
    {-1, 1}};

// Shared by the answers to deliver_sm and data_sm; the 0 in the end row means that TLVs behind the
// message id are not read.
const smpp_parse_param_t deliver_data_resp_params[] = {{SMPP_FIELD_MESSAGEID, S_}, {-1, 0}};

const smpp_parse_param_t query_sm_params[] = {
    {SMPP_FIELD_MESSAGEID, S_}, {SMPP_FIELD_SOURCEADDRTON, O_}, {SMPP_FIELD_SOURCEADDRNPI, O_},
    {SMPP_FIELD_SOURCEADDR, S_}, {-1, 0}};

// FINALDATE and ERRORCODE have no member behind their keys, so they end up in the option holder,
// while MESSAGEID and MESSAGESTATE fill members.
const smpp_parse_param_t query_resp_params[] = {
    {SMPP_FIELD_MESSAGEID, S_}, {SMPP_FIELD_FINALDATE, S_}, {SMPP_FIELD_MESSAGESTATE, O_},
    {SMPP_FIELD_ERRORCODE, O_}, {-1, 0}};

const smpp_parse_param_t cancel_sm_params[] = {
    {SMPP_FIELD_SERVICETYPE, S_},   {SMPP_FIELD_MESSAGEID, S_},
    {SMPP_FIELD_SOURCEADDRTON, O_}, {SMPP_FIELD_SOURCEADDRNPI, O_},
    {SMPP_FIELD_SOURCEADDR, S_},    {SMPP_FIELD_DESTADDRTON, O_},
    {SMPP_FIELD_DESTADDRNPI, O_},   {SMPP_FIELD_DESTADDR, S_},
    {-1, 0}};

// The SMLENGTH row brings the replacement text with it, as in a submit_sm, but here no TLVs are
// read after it.
const smpp_parse_param_t replace_sm_params[] = {
    {SMPP_FIELD_MESSAGEID, S_},     {SMPP_FIELD_SOURCEADDRTON, O_},
    {SMPP_FIELD_SOURCEADDRNPI, O_}, {SMPP_FIELD_SOURCEADDR, S_},
    {SMPP_FIELD_SCHEDULEDELIVERYTIME, S_}, {SMPP_FIELD_VALIDITYPERIOD, S_},
    {SMPP_FIELD_REGISTEREDDELIVERY, O_},   {SMPP_FIELD_SMDEFAULTMSGID, O_},
    {SMPP_FIELD_SMLENGTH, O_},      {-1, 0}};

#undef S_
#undef O_

// ==== the PDU object =======================================================================

void smpp_op_init(smpp_op_t *op, char *databuf, int datasize)
{
    if (!op)
        return;
    // Zero is the unset value of every int not named further down, such as message_state2,
    // dest_addr_subunit and priority_flag. The buffers still need their own initialisation after
    // this.
    memset(op, 0, sizeof *op);
    // the option holder's array is made at its first option: most PDUs
    // carry none
    vbuf_t *t[kTexts];
    texts_of(op, t);
    for (vbuf_t *v : t)
        vbuf_init0(v);
    // The caller's array becomes the first storage of the body buffer, so it has to outlive the
    // use of op. Without one the buffer starts with no storage.
    if (databuf && datasize > 0)
        vbuf_initbuf(&op->data, databuf, datasize);
    else
        vbuf_init0(&op->data);
    // For these members 0 is a real value, for example port 0 or an unknown type of number, so -1
    // stands for "not set". The TLV encoder relies on it and sends such a field only from 0
    // upwards.
    op->addr_ton = op->addr_npi = op->data_coding = op->destaddrnpi = op->destaddrton = -1;
    op->destport = op->esm_class = op->interface_version = op->more_messages_to_send = -1;
    op->registered_delivery = op->sar_msg_ref_num = op->sar_segment_seqnum = -1;
    op->sar_total_segments = op->sm_length = op->sourceaddrnpi = op->sourceaddrton = -1;
    op->source_network_type = op->sourceport = op->user_message_reference = -1;
    // The time to live has its own unset mark, because a received value uses all 32 bits and may
    // come out negative as an int.
    op->qos_time_to_live = SMPP_QOS_UNSET;
}

// Releases what op holds, that is the options, the texts and the body, but not op itself. This is
// the call for a PDU object on the stack or inside another struct. The header and the int members
// keep their values; smpp_op_init makes the object ready for another PDU.
void smpp_op_clear(smpp_op_t *op)
{
    if (!op)
        return;
    qap_oh_destroy(&op->oh);
    vbuf_t *t[kTexts];
    texts_of(op, t);
    for (vbuf_t *v : t)
        vbuf_freeptr(v);
    vbuf_freeptr(&op->data);
}

// For objects from zorv_malloc, such as the result of smpp_op_dup: contents first, then the
// struct. An object that was not allocated that way gets smpp_op_clear instead.
void smpp_op_free(smpp_op_t *op)
{
    if (!op)
        return;
    smpp_op_clear(op);
    zorv_free(op);
}

// Makes a new object the caller releases with smpp_op_free. It takes over the raw body and the
// texts listed below. The header, the int members, the options, address_range and
// sourceaddr_readable are not carried over and stand as smpp_op_init leaves them, so a caller that
// needs them sets them on the copy.
smpp_op_t *smpp_op_dup(smpp_op_t *op)
{
    if (!op)
        return nullptr;
    smpp_op_t *n = (smpp_op_t *)zorv_malloc(sizeof *n);
    smpp_op_init(n, nullptr, 0);
    vbuf_appendbuf(&n->data, &op->data);
    const size_t copied[] = {
        offsetof(smpp_op_t, billing_id),         offsetof(smpp_op_t, destaddr),
        offsetof(smpp_op_t, dest_sub_address),   offsetof(smpp_op_t, its_session_info),
        offsetof(smpp_op_t, messageid),          offsetof(smpp_op_t, message_payload),
        offsetof(smpp_op_t, network_error_code), offsetof(smpp_op_t, password),
        offsetof(smpp_op_t, receipted_message_id), offsetof(smpp_op_t, schedule_delivery_time),
        offsetof(smpp_op_t, service_type),       offsetof(smpp_op_t, shortmessage),
        offsetof(smpp_op_t, source_sub_address), offsetof(smpp_op_t, sourceaddr),
        offsetof(smpp_op_t, system_id),          offsetof(smpp_op_t, system_type),
        offsetof(smpp_op_t, validity_period)};
    // The same offset is applied to both objects, so one list serves as source and target. Each
    // entry must therefore be the offset of a vbuf_t member.
    for (size_t off : copied)
        vbuf_appendbuf((vbuf_t *)((char *)n + off), (const vbuf_t *)((const char *)op + off));
    return n;
}

// The text of a message wherever it was carried: a non-empty message_payload wins over
// shortmessage. With 200 octets of payload and an empty short message the result is the payload
// and 200. The pointer belongs to op and the text may hold NULs, so the caller goes by len and
// must not free it.
const char *smpp_op_message(smpp_op_t *op, unsigned *len)
{
    if (!op) {
        if (len)
            *len = 0;
        return nullptr;
    }
    const vbuf_t *v = op->message_payload.len > 0 ? &op->message_payload : &op->shortmessage;
    if (len)
        *len = v->len;
    return v->ptr;
}

// Stores a string under its field key, in the member if there is one and as an option otherwise. A
// negative len means ptr is NUL-terminated and gets measured. A key of 0 or below is ignored,
// which is how the table rows with key 0 consume a field without keeping it.
void smpp_add_string(smpp_op_t *op, int key, const char *ptr, int len)
{
    if (!op || key <= 0)
        return;
    if (len < 0)
        len = ptr ? (int)strlen(ptr) : 0;
    vbuf_t *m = text_member(op, key);
    if (m) {
        // Emptied first, so a second value for the same field replaces the first instead of being
        // joined to it.
        vbuf_init(m);
        vbuf_append2(m, ptr, len);
        return;
    }
    qap_option_add2(&op->oh, key, ptr, len);
}

// The counterpart of smpp_add_string for numbers, with the same rule for keys of 0 or below: a
// member if int_member knows the key, an option otherwise.
void smpp_add_int(smpp_op_t *op, int key, int value)
{
    if (!op || key <= 0)
        return;
    int *m = int_member(op, key);
    if (m)
        *m = value;
    else
        qap_option_addint(&op->oh, key, value);
}

// ==== reading ===============================================================================

void smpp_parse_header(const char *buf, smpp_header_t *header)
{
    if (!buf || !header)
        return;
    // a command_length below 16 wraps to a length far above any accepted
    header->datalen = (int)(get32(buf) - 16u);
    // The status and the sequence number are kept as int, so a number with the top bit set shows
    // as negative; smpp_build_header casts back and sends the same 32 bits.
    header->command_id = get32(buf + 4);
    header->command_status = (int)get32(buf + 8);
    header->trn = (int)get32(buf + 12);
}

// Reads the 16 octets of a header into op->header. The read returns how many octets are still
// missing, and that decides the result: 0 missing is 0, all 16 missing is -1, 1 to 15 missing is
// -2, and a negative result of the read is passed on unchanged. The header is filled in only when
// the result is 0.
int smpp_read_header(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline)
{
    if (!op)
        return -2;
    char raw[32];
    vbuf_t h;
    vbuf_initbuf(&h, raw, sizeof raw);
    int missing = cc_interruptable_read(cc, &h, 16, deadline);
    int rc = 0;
    if (missing < 0)
        rc = missing;
    else if (missing >= 16)
        rc = -1; // nothing came: no PDU yet
    else if (missing > 0)
        rc = -2; // a header cut short: the stream cannot be trusted any more
    if (rc == 0) {
        // The dump and the parser both use h.ptr, so they have to run before the buffer is
        // released below.
        xpdudump(cc_name(cc), h.ptr, 16);
        smpp_parse_header(h.ptr, &op->header);
        CCLOG(cc, XLOG_DEBUG, "%s: %s len=%d command_id=%x command_status=%d trn=%d\n",
              "smpp_read_header", cc_name(cc), op->header.datalen, op->header.command_id,
              op->header.command_status, op->header.trn);
    }
    vbuf_freeptr(&h);
    return rc;
}

int smpp_read_data(connectorchild_t *cc, vbuf_t *data, int len, deadline_t *deadline)
{
    return cc_interruptable_read(cc, data, len, deadline);
}

// Dumps a body in hex, except that of a bind request, because it holds the password in clear text.
// Any new place that dumps raw bodies should go through here to keep that rule.
void smpp_hexdump_body(const char *label, unsigned int command_id, const char *body, int len)
{
    if (is_bind_request(command_id))
        return;
    xpdudump(label, body, len);
}

// Reads one whole PDU: the header, then the body it announces, then the fields. The result 0 means
// op is filled. SMPP_READ_REFUSED_LENGTH and SMPP_READ_UNPARSED tell the caller that a header was
// read but the PDU was not accepted. -1 stands for nothing received or a response that does not
// parse, -2 for a null op, a header cut short or a body that could not be read in full; other
// negative results come from the header read.
int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline)
{
    static const char *fn = "smpp_read_operation";
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", fn, cc_name(cc));
    if (!op)
        return -2;
    int rc = smpp_read_header(cc, op, deadline);
    if (rc != 0) {
        // Kept before logging, since the log call may change errno.
        int e = errno;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s ret=%d errno=%d\n", fn, cc_name(cc), rc, e);
        return rc;
    }
    vbuf_init(&op->data);
    // The unsigned comparison catches both ends at once: a command_length of 10 gives a datalen of
    // -6, which as unsigned is 4294967290 and over the limit like any oversized length. The body
    // has not been read at this point, so the next octets on the connection are not a header.
    if ((unsigned)op->header.datalen > SMPP_MAX_DATALEN) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s invalid data length %d\n", fn, cc_name(cc),
              op->header.datalen);
        op->header.command_id = 0;
        return SMPP_READ_REFUSED_LENGTH;
    }
    // smpp_parse_data refuses an empty body, so a PDU that is only a header, such as an
    // enquire_link, has to be finished here.
    if (op->header.datalen == 0)
        return 0;
    // The body gets a deadline of its own; the caller's covers the wait for the header only. Once
    // a header has come the rest should follow at once, however little of the caller's time is
    // left.
    deadline_t body;
    deadline_init(10, &body);
    rc = smpp_read_data(cc, &op->data, op->header.datalen, &body);
    if (rc != 0) {
        cc_log_peer_fault(cc, "%s: %s read data failed for op %x trn %d ret %d\n", fn, cc_name(cc),
                          op->header.command_id, op->header.trn, rc);
        // Some of the body may have been consumed, so where the next PDU starts is no longer
        // known. That is why this is -2, while a body that was read whole but does not parse gets
        // a milder result.
        return -2;
    }
    smpp_hexdump_body(cc_name(cc), op->header.command_id, op->data.ptr, (int)op->data.len);
    rc = smpp_parse_data(cc, op);
    if (rc != 0) {
        cc_log_peer_fault(cc, "%s: %s parse data failed for op %x trn %d ret %d\n", fn,
                          cc_name(cc), op->header.command_id, op->header.trn, rc);
        // the body was read whole: a request still gets its answer, and
        // the next PDU starts where this one ends
        if (op->header.command_id & SMPP_RESP)
            return -1;
        // The status is left in op's own header for the answer. Only a short message length
        // running past the body gives -2 and so ESME_RINVMSGLEN; the other parse failures give
        // ESME_RSYSERR.
        op->header.command_status = rc == -2 ? ESME_RINVMSGLEN : ESME_RSYSERR;
        return SMPP_READ_UNPARSED;
    }
    return 0;
}

// Reads one field at *ptr and stores it under key through smpp_add_string or smpp_add_int. left is
// the number of octets from *ptr to the end of the body, and nothing beyond it is read. On success
// *ptr stands behind the field and the result is 0; on -1 it has not moved. count and size matter
// only for SMPP_VALUE_OCTETS.
int smpp_get_field(const char **ptr, smpp_op_t *op, int key, int count, int size, int valuetype,
                   int left)
{
    if (!ptr || !*ptr || !op || left < 0)
        return -1;
    const char *p = *ptr;
    switch (valuetype) {
    case SMPP_VALUE_STRING: {
        // The search for the NUL is limited to left, so a string without a terminator fails
        // instead of running out of the body. For "ab" and its NUL, len is 2 and *ptr moves on by
        // 3. An empty string is consumed but not stored, so the member keeps what it had.
        const char *nul = (const char *)memchr(p, '\0', (size_t)left);
        if (!nul)
            return -1;
        int len = (int)(nul - p);
        if (len > 0)
            smpp_add_string(op, key, p, len);
        *ptr = nul + 1;
        return 0;
    }
    case SMPP_VALUE_OCTET:
        if (left < 1)
            return -1;
        smpp_add_int(op, key, (unsigned char)*p);
        *ptr = p + 1;
        return 0;
    case SMPP_VALUE_OCTETS: {
        // The product is taken in 64 bits, so a large count cannot overflow int and slip under
        // left.
        if (count < 0 || size < 0 || (long long)count * size > left)
            return -1;
        int n = count * size;
        smpp_add_string(op, key, p, n);
        *ptr = p + n;
        return 0;
    }
    }
    return -1;
}

// Walks a table and the body side by side, each row taking its octets from p. Returns 0 on
// success, -1 when a field is cut short, and -2 when the short message is longer than what is
// left; smpp_read_operation turns the two into different statuses. Fields read before a failure
// stay in op.
int smpp_parse_fields(connectorchild_t *cc, const smpp_parse_param_t *params, smpp_op_t *op,
                      const char *data, int datalen)
{
    if (!params || !op || !data || datalen < 0)
        return -1;
    const char *p = data, *end = data + datalen;
    const smpp_parse_param_t *e = params;
    for (; e->key != -1; e++) {
        // The length octet decides how many octets follow, so it is looked at here before
        // smpp_get_field stores it and moves p past it. With a length of 5 and only 3 octets
        // behind it, the OCTETS read fails and the result is -2. A length of 0 reads no text at
        // all.
        if (e->key == SMPP_FIELD_SMLENGTH) {
            if (p >= end)
                return -1;
            int smlen = (unsigned char)*p;
            if (smpp_get_field(&p, op, e->key, 1, 1, e->valuetype, (int)(end - p)) != 0)
                return -1;
            if (smlen > 0 && smpp_get_field(&p, op, SMPP_FIELD_SHORTMESSAGE, smlen, 1,
                                            SMPP_VALUE_OCTETS, (int)(end - p)) != 0)
                return -2; // the length runs past the body
            continue;
        }
        if (smpp_get_field(&p, op, e->key, 1, 1, e->valuetype, (int)(end - p)) != 0)
            return -1;
    }
    // e now stands on the end row, where valuetype is the TLV flag. The version is compared as a
    // decimal number, 34 for 3.4, so 34 reads the TLVs and 33 leaves them. Damaged TLVs do not
    // fail the PDU: its mandatory fields are already complete.
    if (e->valuetype == 1 && session_version(cc) > 33)
        smpp_get_optional_fields(cc, op, p, end);
    return 0;
}

// Reads TLVs until fewer than the 4 octets of a tag and a length are left, or until one turns out
// to be damaged. The loop ends because every successful call moves on by at least those 4 octets.
// What was read before a damaged TLV is kept.
void smpp_get_optional_fields(connectorchild_t *cc, smpp_op_t *op, const char *data,
                              const char *end)
{
    if (!op || !data || !end)
        return;
    while (data && end - data >= 4)
        data = smpp_get_optional_field(cc, op, data, (int)(end - data));
}

// Reads the TLV at data and returns where the next one starts, or null when this one cannot be
// used, which ends the caller's loop. datalen counts from the tag to the end of the body.
const char *smpp_get_optional_field(connectorchild_t *cc, smpp_op_t *op, const char *data,
                                    int datalen)
{
    if (!op || !data || datalen < 4)
        return nullptr;
    int tag = (int)get16(data);
    int length = (int)get16(data + 2);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s tag=0x%x, length=%d datalen=%d\n", "smpp_get_optional_field",
          cc_name(cc), tag, length, datalen);
    // A value must end inside the body: with datalen 10 there is room for 6 octets, so a length of
    // 7 stops the reading here. The reads from v below depend on this check together with their
    // own minimum length.
    if (length > datalen - 4)
        return nullptr;
    const char *v = data + 4;
    // The tag decides how the value is read. The first two groups are numbers of one and two
    // octets, the time to live has four, and the rest is kept as octets. A number that comes
    // longer than its type is read from its first octets.
    switch (tag) {
    case SMPP_FIELD_DESTADDRSUBUNIT:
    case SMPP_FIELD_PAYLOADTYPE:
    case SMPP_FIELD_PRIVACYINDICATOR:
    case SMPP_FIELD_USERRESPONSECODE:
    case SMPP_FIELD_LANGUAGEINDICATOR:
    case SMPP_FIELD_SARTOTALSEGMENTS:
    case SMPP_FIELD_SARSEGMENTSEQNUM:
    case SMPP_FIELD_SCINTERFACEVERSION:
    case SMPP_FIELD_SETDPF:
    case SMPP_FIELD_MOREMESSAGESTOSEND:
    case SMPP_FIELD_MESSAGESTATE2:
    case SMPP_FIELD_USSDSERVICEOP:
        if (length < 1)
            return nullptr;
        smpp_add_int(op, tag, (unsigned char)v[0]);
        break;
    case SMPP_FIELD_USERMESSAGEREFERENCE:
    case SMPP_FIELD_SOURCEPORT:
    case SMPP_FIELD_DESTINATIONPORT:
    case SMPP_FIELD_SARMSGREFNUM:
        if (length < 2)
            return nullptr;
        smpp_add_int(op, tag, (int)get16(v));
        break;
    case SMPP_FIELD_QOSTIMETOLIVE:
        if (length < 4)
            return nullptr;
        smpp_add_int(op, tag, (int)get32(v));
        break;
    default: {
        vbuf_t *m = smpp_op_tlv_member(op, tag);
        if (m) {
            // Emptied first, so when a tag appears twice the last value stands.
            vbuf_init(m);
            vbuf_append2(m, v, length);
        } else {
            smpp_add_string(op, tag, v, length);
        }
    }
    }
    // the next TLV starts behind the whole value, whatever of it was used
    return v + length;
}

// Picks the table for the command and fills op from the raw body in op->data, which stays as it
// was. A command without a case still succeeds, with its body left for the caller. The result is
// that of smpp_parse_fields: 0, -1 or -2, and an empty body is -1.
int smpp_parse_data(connectorchild_t *cc, smpp_op_t *op)
{
    if (!op)
        return -1;
    unsigned int id = op->header.command_id;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter for op 0x%x\n", "smpp_parse_data", cc_name(cc), id);
    const char *d = op->data.ptr;
    int len = (int)op->data.len;
    if (!d || len <= 0)
        return -1;
    const smpp_parse_param_t *table = nullptr;
    switch (id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
        // a bind without the octet still has a version
        op->interface_version = 0x33;
        table = bind_sm_params;
        break;
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP:
        table = bind_resp_params;
        break;
    case SMPP_SUBMIT_SM:
        table = submit_sm_params;
        break;
    case SMPP_DELIVER_SM:
        table = deliver_sm_params;
        break;
    case SMPP_DATA_SM:
        table = data_sm_params;
        break;
    case SMPP_DELIVER_SM_RESP:
    case SMPP_DATA_SM_RESP:
        table = deliver_data_resp_params;
        break;
    case SMPP_QUERY_SM:
        table = query_sm_params;
        break;
    case SMPP_QUERY_SM_RESP:
        table = query_resp_params;
        break;
    case SMPP_CANCEL_SM:
        table = cancel_sm_params;
        break;
    case SMPP_REPLACE_SM:
        table = replace_sm_params;
        break;
    // Only the message id is read here; whatever follows it in the body is ignored.
    case SMPP_SUBMIT_SM_RESP: {
        const char *p = d;
        if (smpp_get_field(&p, op, SMPP_FIELD_MESSAGEID, 1, 1, SMPP_VALUE_STRING, len) != 0)
            return -1;
        break;
    }
    default:
        break; // kept raw in data
    }
    if (table) {
        int rc = smpp_parse_fields(cc, table, op, d, len);
        if (rc != 0)
            return rc;
    }
    // This TLV may be sent with its terminating NUL counted in the length, so "abc" can arrive as
    // 4 octets. The NUL has to go, or the id would not compare equal to one read as a string
    // field, which is stored without it.
    vbuf_chop(&op->receipted_message_id, '\0');
    return 0;
}

// ==== encoding ================================================================================

void smpp_add_field_string(vbuf_t *out, const char *data, int len)
{
    if (!out)
        return;
    // A negative length means the text is NUL-terminated and is measured here. Null or empty text
    // still writes the terminator, because a mandatory string field may be empty but cannot be
    // left out.
    if (data && len < 0)
        len = (int)strlen(data);
    if (data && len > 0)
        vbuf_append2(out, data, len);
    vbuf_appendbyte(out, '\0');
}

// One octet, the low 8 bits of value: 0x134 goes out as 0x34.
void smpp_add_field_byte(vbuf_t *out, int value)
{
    if (out)
        vbuf_appendbyte(out, (char)(value & 0xFF));
}

void smpp_add_field_vbuf(vbuf_t *out, const vbuf_t *value)
{
    smpp_add_field_string(out, value ? value->ptr : nullptr, value ? (int)value->len : 0);
}

// Writes n items of size octets in network order. Size 1 copies n octets as they are; sizes 2 and
// 4 write a single number, so they are called with n 1. Null data gives n * size zero octets.
void smpp_add_field(vbuf_t *out, const void *data, int n, int size)
{
    if (!out || n <= 0 || size <= 0)
        return;
    if (!data) {
        vbuf_memset(out, 0, n * size);
        return;
    }
    if (size == 1) {
        vbuf_append2(out, (const char *)data, n);
    } else if (size == 2) {
        uint16_t v;
        // Copied instead of read through a cast pointer, since data need not be aligned for a
        // 16-bit access.
        memcpy(&v, data, 2);
        put16(out, v);
    } else if (size == 4) {
        uint32_t v;
        memcpy(&v, data, 4);
        put32(out, v);
    }
}

// Writes a TLV: two octets of tag, two of length, then the value. Tag 0x0204 with the 16-bit value
// 7 becomes 02 04 00 02 00 07. With n or size at 0 or below nothing is written, not even the tag.
void smpp_encode_optional_field(vbuf_t *out, int tag, const void *data, int n, int size)
{
    if (!out || n <= 0 || size <= 0)
        return;
    // the length field holds at most 65535: a longer value would leave the
    // peer reading its tail as further parameters
    if (size == 1 && n > 0xFFFF)
        n = 0xFFFF;
    put16(out, (unsigned)tag & 0xFFFF);
    put16(out, (unsigned)(n * size) & 0xFFFF);
    smpp_add_field(out, data, n, size);
}

// The local of exactly one octet is needed: pointing at the int itself would send a different
// octet on a big-endian host. The 16-bit and 32-bit variants below narrow the value first for the
// same reason.
void smpp_encode_optional_byte(vbuf_t *out, int tag, int value)
{
    unsigned char b = (unsigned char)value;
    smpp_encode_optional_field(out, tag, &b, 1, 1);
}

void smpp_encode_optional_short(vbuf_t *out, int tag, int value)
{
    uint16_t s = (uint16_t)value;
    smpp_encode_optional_field(out, tag, &s, 1, 2);
}

void smpp_encode_optional_int(vbuf_t *out, int tag, int value)
{
    uint32_t i = (uint32_t)value;
    smpp_encode_optional_field(out, tag, &i, 1, 4);
}

// An empty buffer means the parameter was not set, so no TLV is written, rather than one of length
// 0.
void smpp_encode_optional_vbuf(vbuf_t *out, int tag, const vbuf_t *value)
{
    if (!value || value->len == 0)
        return;
    smpp_encode_optional_field(out, tag, value->ptr, (int)value->len, 1);
}

// Writes the four 32-bit words of a header in network order. len is the length of the whole PDU,
// these 16 octets included; header->datalen, which counts the body alone, is not used.
void smpp_build_header(vbuf_t *out, const smpp_header_t *header, int len)
{
    if (!out || !header)
        return;
    char b[16];
    uint32_t words[4] = {(uint32_t)len, header->command_id, (uint32_t)header->command_status,
                         (uint32_t)header->trn};
    for (int i = 0; i < 4; i++) {
        b[4 * i] = (char)(words[i] >> 24);
        b[4 * i + 1] = (char)(words[i] >> 16);
        b[4 * i + 2] = (char)(words[i] >> 8);
        b[4 * i + 3] = (char)words[i];
    }
    vbuf_append2(out, b, 16);
}

// Appends header and body to out, which may already hold other PDUs. A body of 10 octets is
// announced as 26; a null body gives a bare header of length 16.
void smpp_build_record(vbuf_t *out, const smpp_header_t *header, const vbuf_t *body)
{
    if (!out || !header)
        return;
    int len = body ? (int)body->len : 0;
    smpp_build_header(out, header, len + 16);
    if (len > 0)
        vbuf_append2(out, body->ptr, len);
}

// Appends to op->data without resetting it, so the encoder calling it must have emptied the buffer
// and written the fields that come earlier on the wire. The order of type, plan and address
// matches the field tables.
void smpp_op_encode_source_address(smpp_op_t *op)
{
    smpp_add_field_byte(&op->data, op->sourceaddrton);
    smpp_add_field_byte(&op->data, op->sourceaddrnpi);
    smpp_add_field_vbuf(&op->data, &op->sourceaddr);
}

void smpp_op_encode_addresses(smpp_op_t *op)
{
    smpp_op_encode_source_address(op);
    smpp_add_field_byte(&op->data, op->destaddrton);
    smpp_add_field_byte(&op->data, op->destaddrnpi);
    smpp_add_field_vbuf(&op->data, &op->destaddr);
}

void smpp_add_shortmessage(smpp_op_t *op)
{
    // the length octet and the octets written agree: a longer text is cut
    // rather than announced short, which would leave the peer reading the
    // rest of it as further parameters
    int len = (int)op->shortmessage.len;
    if (len > 255)
        len = 255;
    // The length comes from the text itself and not from op->sm_length, which may be left over
    // from a received PDU. A text of 300 octets goes out as a length octet of 255 and its first
    // 255 octets.
    smpp_add_field_byte(&op->data, len);
    if (len > 0)
        vbuf_append2(&op->data, op->shortmessage.ptr, len);
}

// Appends the TLVs that are set. The test differs by member and follows smpp_op_init: those
// starting at -1 are sent from 0 upwards, those starting at 0 are sent once they leave it, and
// texts when they are not empty. It must come after the mandatory fields, since the reader takes
// everything behind them as TLVs.
void smpp_op_encode_optionals(smpp_op_t *op)
{
    vbuf_t *out = &op->data;
    smpp_encode_optional_vbuf(out, SMPP_FIELD_MESSAGEPAYLOAD, &op->message_payload);
    if (op->user_message_reference >= 0)
        smpp_encode_optional_short(out, SMPP_FIELD_USERMESSAGEREFERENCE, op->user_message_reference);
    if (op->sourceport >= 0)
        smpp_encode_optional_short(out, SMPP_FIELD_SOURCEPORT, op->sourceport);
    if (op->destport >= 0)
        smpp_encode_optional_short(out, SMPP_FIELD_DESTINATIONPORT, op->destport);
    if (op->sar_msg_ref_num >= 0)
        smpp_encode_optional_short(out, SMPP_FIELD_SARMSGREFNUM, op->sar_msg_ref_num);
    if (op->sar_total_segments >= 0)
        smpp_encode_optional_byte(out, SMPP_FIELD_SARTOTALSEGMENTS, op->sar_total_segments);
    if (op->sar_segment_seqnum >= 0)
        smpp_encode_optional_byte(out, SMPP_FIELD_SARSEGMENTSEQNUM, op->sar_segment_seqnum);
    // Unlike the members around it this one starts at 0, so 0 counts as not set and is not sent.
    if (op->dest_addr_subunit > 0)
        smpp_encode_optional_byte(out, SMPP_FIELD_DESTADDRSUBUNIT, op->dest_addr_subunit);
    if (op->more_messages_to_send >= 0)
        smpp_encode_optional_byte(out, SMPP_FIELD_MOREMESSAGESTOSEND, op->more_messages_to_send);
    smpp_encode_optional_vbuf(out, SMPP_FIELD_SOURCESUBADDRESS, &op->source_sub_address);
    smpp_encode_optional_vbuf(out, SMPP_FIELD_DESTSUBADDRESS, &op->dest_sub_address);
    smpp_encode_optional_vbuf(out, SMPP_FIELD_ITSSESSIONINFO, &op->its_session_info);
    if (op->message_state2 != 0)
        smpp_encode_optional_byte(out, SMPP_FIELD_MESSAGESTATE2, op->message_state2);
    smpp_encode_optional_vbuf(out, SMPP_FIELD_RECEIPTEDMESSAGEID, &op->receipted_message_id);
    smpp_encode_optional_vbuf(out, SMPP_FIELD_NETWORKERRORCODE, &op->network_error_code);
    smpp_encode_optional_vbuf(out, SMPP_FIELD_BILLINGIDENTIFIER, &op->billing_id);
    // Options without a member of their own, such as unknown tags taken from a received PDU, are
    // passed on here under the same tag.
    for (int i = 0; i < op->oh.noptions; i++) {
        const qap_option_t *o = op->oh.options[i];
        // a key beyond 16 bits is a mandatory field's, which no tag can carry
        if (!o || o->key <= 0 || o->key > 0xFFFF || qap_option_isdeleted(o))
            continue;
        // This option is written as one octet from its number; the others go out only if they are
        // held as strings, octet for octet.
        if (o->key == SMPP_FIELD_USSDSERVICEOP)
            smpp_encode_optional_byte(out, o->key, qap_option_getint(o, 0));
        else if (o->valuetype == QAP_TYPE_STRING)
            smpp_encode_optional_field(out, o->key, o->vbuf.ptr, (int)o->vbuf.len, 1);
    }
}

// Like the other body encoders, this one empties op->data and builds the body there, so the raw
// body of a received PDU is lost once op is encoded. The fields stand in the order of
// bind_sm_params.
void smpp_op_encode_bind(smpp_op_t *op)
{
    vbuf_init(&op->data);
    smpp_add_field_vbuf(&op->data, &op->system_id);
    smpp_add_field_vbuf(&op->data, &op->password);
    smpp_add_field_vbuf(&op->data, &op->system_type);
    smpp_add_field_byte(&op->data, op->interface_version);
    smpp_add_field_byte(&op->data, op->addr_ton);
    smpp_add_field_byte(&op->data, op->addr_npi);
    smpp_add_field_vbuf(&op->data, &op->address_range);
}

void smpp_op_encode_bind_resp(smpp_op_t *op)
{
    vbuf_init(&op->data);
    // A refused bind is answered with the header alone.
    if (op->header.command_status != 0)
        return;
    smpp_add_field_vbuf(&op->data, &op->system_id);
    // This member holds the version as the wire octet, so the limit is written in hex: 0x34 is
    // sent and 0x33 is not, as a session below 3.4 has no TLVs.
    if (op->sc_interface_version > 0x33)
        smpp_encode_optional_byte(&op->data, SMPP_FIELD_SCINTERFACEVERSION,
                                  op->sc_interface_version);
}

// One encoder for both commands, as they share a layout. interface_version is the decimal form, 34
// for 3.4; a lower one gets the mandatory fields only, so a text held in message_payload is not
// sent there.
void smpp_op_encode_submit_and_deliver(smpp_op_t *op, int interface_version)
{
    vbuf_t *out = &op->data;
    bool deliver = op->header.command_id == SMPP_DELIVER_SM;
    vbuf_init(out);
    smpp_add_field_vbuf(out, &op->service_type);
    smpp_op_encode_addresses(op);
    smpp_add_field_byte(out, op->esm_class);
    smpp_add_field_byte(out, op->protocol_id);
    smpp_add_field_byte(out, op->priority_flag);
    // In a deliver_sm the schedule, the validity and the replace flag have no use, but their
    // places must still be filled or the fields after them would shift. deliver_sm_params skips
    // the first two in the same way.
    if (deliver) {
        smpp_add_field_string(out, nullptr, 0);
        smpp_add_field_string(out, nullptr, 0);
    } else {
        smpp_add_field_vbuf(out, &op->schedule_delivery_time);
        smpp_add_field_vbuf(out, &op->validity_period);
    }
    smpp_add_field_byte(out, op->registered_delivery);
    smpp_add_field_byte(out, deliver ? 0 : op->replace_if_present);
    smpp_add_field_byte(out, op->data_coding);
    smpp_add_field_byte(out, 0); // sm_default_msg_id
    smpp_add_shortmessage(op);
    if (interface_version > 33)
        smpp_op_encode_optionals(op);
}

// The text travels as the message_payload TLV; op->shortmessage is not written, so a caller has to
// put the text into message_payload. The TLVs are written without asking for a version, as the
// command itself came with 3.4.
void smpp_op_encode_data(smpp_op_t *op)
{
    vbuf_t *out = &op->data;
    vbuf_init(out);
    smpp_add_field_vbuf(out, &op->service_type);
    smpp_op_encode_addresses(op);
    smpp_add_field_byte(out, op->esm_class);
    smpp_add_field_byte(out, op->registered_delivery);
    smpp_add_field_byte(out, op->data_coding);
    smpp_op_encode_optionals(op);
    if (op->source_network_type >= 0)
        smpp_encode_optional_byte(out, SMPP_FIELD_SOURCENETWORKTYPE, op->source_network_type);
    if (op->qos_time_to_live >= 0)
        smpp_encode_optional_int(out, SMPP_FIELD_QOSTIMETOLIVE, op->qos_time_to_live);
}

void smpp_op_encode_submit_and_data_response(smpp_op_t *op)
{
    vbuf_init(&op->data);
    // With an error status the body is left out and the answer is just the header.
    if (op->header.command_status != 0)
        return;
    smpp_add_field_vbuf(&op->data, &op->messageid);
}

void smpp_op_encode_cancel(smpp_op_t *op)
{
    vbuf_init(&op->data);
    smpp_add_field_vbuf(&op->data, &op->service_type);
    smpp_add_field_vbuf(&op->data, &op->messageid);
    smpp_op_encode_addresses(op);
}

void smpp_op_encode_query(smpp_op_t *op)
{
    vbuf_init(&op->data);
    smpp_add_field_vbuf(&op->data, &op->messageid);
    smpp_op_encode_source_address(op);
}

// The fields of query_resp_params. The final date is sent as an empty string, which is one NUL, so
// the two octets after it keep their place.
void smpp_op_encode_query_response(smpp_op_t *op)
{
    vbuf_init(&op->data);
    smpp_add_field_vbuf(&op->data, &op->messageid);
    smpp_add_field_string(&op->data, nullptr, 0); // final_date
    smpp_add_field_byte(&op->data, op->message_state);
    smpp_add_field_byte(&op->data, op->error_code);
}

// The fields stand in the order of replace_sm_params, with the text last and no TLVs behind it.
void smpp_op_encode_replace(smpp_op_t *op)
{
    vbuf_t *out = &op->data;
    vbuf_init(out);
    smpp_add_field_vbuf(out, &op->messageid);
    smpp_op_encode_source_address(op);
    smpp_add_field_vbuf(out, &op->schedule_delivery_time);
    smpp_add_field_vbuf(out, &op->validity_period);
    smpp_add_field_byte(out, op->registered_delivery);
    smpp_add_field_byte(out, 0); // sm_default_msg_id
    smpp_add_shortmessage(op);
}

// Builds the body for op's command in op->data and appends the finished PDU to out. op is changed
// by this: its body buffer is replaced and header.datalen is updated. out must be another buffer
// than op->data, since the body is copied from there. With a null out only op is brought up to
// date.
void smpp_op_encode(smpp_op_t *op, vbuf_t *out, int interface_version)
{
    if (!op)
        return;
    switch (op->header.command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
        smpp_op_encode_bind(op);
        break;
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP:
        smpp_op_encode_bind_resp(op);
        break;
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
        smpp_op_encode_submit_and_deliver(op, interface_version);
        break;
    case SMPP_DATA_SM:
        smpp_op_encode_data(op);
        break;
    case SMPP_SUBMIT_SM_RESP:
    case SMPP_DELIVER_SM_RESP:
    case SMPP_DATA_SM_RESP:
        smpp_op_encode_submit_and_data_response(op);
        break;
    case SMPP_CANCEL_SM:
        smpp_op_encode_cancel(op);
        break;
    case SMPP_QUERY_SM:
        smpp_op_encode_query(op);
        break;
    case SMPP_QUERY_SM_RESP:
        smpp_op_encode_query_response(op);
        break;
    case SMPP_REPLACE_SM:
        smpp_op_encode_replace(op);
        break;
    default:
        // Commands without an encoder, such as unbind and enquire_link, go out as a header alone.
        // The reset keeps an old body from being sent along.
        vbuf_init(&op->data);
        break;
    }
    // The header written below takes its length from the body buffer; datalen is set for those who
    // read op afterwards, such as the PDU log.
    op->header.datalen = (int)op->data.len;
    smpp_build_record(out, &op->header, &op->data);
}

// Turns a decimal version into its wire octet by keeping the digits: 34 becomes 3 * 16 + 4 = 52,
// which is 0x34. It works digit by digit for 0 to 99.
int dec2hex(int v)
{
    return (v / 10) * 16 + v % 10;
}

// The way back: 0x34 is 52, and 3 * 10 + 4 gives 34, the form the version checks against 33
// expect.
int hex2dec(int v)
{
    return (v / 16) * 10 + v % 16;
}

// ==== status tables and names ================================================================

int smpp_statusfrommgp(unsigned status)
{
    // Several statuses share one message state, so the way back through smpp_statustomgp does not
    // restore them all: QUEUED becomes 1 and returns as INPROCESS, CANCELED becomes 4 and returns
    // as DELETED. A status without a case becomes 7 and returns as FAILED.
    switch (status) {
    case QAP_STATUS_DELIVERED:
        return 2; // DELIVERED
    case QAP_STATUS_INPROCESS:
    case QAP_STATUS_QUEUED:
    case QAP_STATUS_RELAYED:
        return 1; // ENROUTE
    case QAP_STATUS_FAILED:
        return 5; // UNDELIVERABLE
    case QAP_STATUS_DELETED:
    case QAP_STATUS_CANCELED:
        return 4; // DELETED
    case QAP_STATUS_EXPIRED:
        return 3; // EXPIRED
    case QAP_STATUS_REJECTED:
        return 8; // REJECTED
    }
    return 7; // UNKNOWN
}

// The states of the wire back to statuses. State 6, accepted, is taken here although
// smpp_statusfrommgp does not produce it; a number outside 1 to 8 gives QAP_STATUS_UNKNOWN.
int smpp_statustomgp(int message_state)
{
    switch (message_state) {
    case 1:
        return QAP_STATUS_INPROCESS;
    case 2:
        return QAP_STATUS_DELIVERED;
    case 3:
        return QAP_STATUS_EXPIRED;
    case 4:
        return QAP_STATUS_DELETED;
    case 5:
    case 7: // UNKNOWN at the centre is a failure here
        return QAP_STATUS_FAILED;
    case 6:
        return QAP_STATUS_RELAYED;
    case 8:
        return QAP_STATUS_REJECTED;
    }
    return QAP_STATUS_UNKNOWN;
}

// The seven-letter state words of a delivery receipt's text. They are not divided like the numbers
// above: RELAYED has a word of its own, while INPROCESS and QUEUED fall through to UNKNOWN.
const char *smpp_statustextfrommgp(unsigned status)
{
    switch (status) {
    case QAP_STATUS_DELIVERED:
        return "DELIVRD";
    case QAP_STATUS_FAILED:
        return "UNDELIV";
    case QAP_STATUS_DELETED:
    case QAP_STATUS_CANCELED:
        return "DELETED";
    case QAP_STATUS_EXPIRED:
        return "EXPIRED";
    case QAP_STATUS_REJECTED:
        return "REJECTD";
    case QAP_STATUS_RELAYED:
        return "BUFFERD";
    }
    return "UNKNOWN";
}

// The name for logs, a constant string and never null. Response ids have the top bit set and
// arrive as negative ints; the cast brings back the unsigned value the cases are written in.
const char *smpp_opname(int command_id)
{
    switch ((unsigned)command_id) {
    case SMPP_BIND_RECEIVER:
        return "BIND_RECEIVER";
    case SMPP_BIND_TRANSMITTER:
        return "BIND_TRANSMITTER";
    case SMPP_QUERY_SM:
        return "QUERY_SM";
    case SMPP_SUBMIT_SM:
        return "SUBMIT_SM";
    case SMPP_DELIVER_SM:
        return "DELIVER_SM";
    case SMPP_UNBIND:
        return "UNBIND";
    case SMPP_REPLACE_SM:
        return "REPLACE_SM";
    case SMPP_CANCEL_SM:
        return "CANCEL_SM";
    case SMPP_BIND_TRANSCEIVER:
        return "BIND_TRANSCEIVER";
    case SMPP_OUTBIND:
        return "OUTBIND";
    case SMPP_ENQUIRE_LINK:
        return "ENQUIRE_LINK";
    case SMPP_SUBMIT_MULTI:
        return "SUBMIT_MULTI";
    case SMPP_ALERT_NOTIFICATION:
        return "ALERT_NOTIFICATION";
    case SMPP_DATA_SM:
        return "DATA_SM";
    case SMPP_GENERIC_NACK:
        return "GENERIC_NACK";
    case SMPP_BIND_RECEIVER_RESP:
        return "BIND_RECEIVER_RESP";
    case SMPP_BIND_TRANSMITTER_RESP:
        return "BIND_TRANSMITTER_RESP";
    case SMPP_QUERY_SM_RESP:
        return "QUERY_SM_RESP";
    case SMPP_SUBMIT_SM_RESP:
        return "SUBMIT_SM_RESP";
    case SMPP_DELIVER_SM_RESP:
        return "DELIVER_SM_RESP";
    case SMPP_UNBIND_RESP:
        return "UNBIND_RESP";
    case SMPP_REPLACE_SM_RESP:
        return "REPLACE_SM_RESP";
    case SMPP_CANCEL_SM_RESP:
        return "CANCEL_SM_RESP";
    case SMPP_BIND_TRANSCEIVER_RESP:
        return "BIND_TRANSCEIVER_RESP";
    case SMPP_ENQUIRE_LINK_RESP:
        return "ENQUIRE_LINK_RESP";
    case SMPP_SUBMIT_MULTI_RESP:
        return "SUBMIT_MULTI_RESP";
    case SMPP_DATA_SM_RESP:
        return "DATA_SM_RESP";
    }
    return "UNKNOWN";
}

const char *smpp_fieldname(int key)
{
    switch (key) {
// SMPP_FIELDS applies this macro to each of its entries, so every one becomes a case returning its
// name. A field added to that list is named here without further work, and two entries with the
// same key do not compile. Other keys give null.
#define ZORV_SMPP_FIELDNAME(k, name)                                                             \
    case k:                                                                                      \
        return #name;
        SMPP_FIELDS(ZORV_SMPP_FIELDNAME)
#undef ZORV_SMPP_FIELDNAME
    }
    return nullptr;
}

// The fields whose option values are marked as binary for pdudump_options. The list has no count
// and ends at -1, so new keys go before it.
const int smpp_binaryfields[] = {SMPP_FIELD_SHORTMESSAGE,      SMPP_FIELD_DESTNETWORKTYPE,
                                 SMPP_FIELD_SOURCENETWORKTYPE, SMPP_FIELD_SOURCESUBADDRESS,
                                 SMPP_FIELD_DESTSUBADDRESS,    SMPP_FIELD_USERMESSAGEREFERENCE,
                                 SMPP_FIELD_NETWORKERRORCODE,  SMPP_FIELD_MESSAGEPAYLOAD,
                                 SMPP_FIELD_MOREMESSAGESTOSEND, SMPP_FIELD_CALLBACKNUM,
                                 SMPP_FIELD_CALLBACKNUMATAG,   SMPP_FIELD_ITSSESSIONINFO,
                                 SMPP_FIELD_BILLINGIDENTIFIER, -1};

// ==== PDU log ================================================================================

} // extern "C"

// helpers of the PDU log: internal linkage, outside the C block
namespace {

int is_secret(int key)
{
    return key == SMPP_FIELD_PASSWORD;
}

// What the shared dump code needs to know about SMPP: how a key is named and which key is secret.
const pdudump_codec_t smpp_codec = {smpp_fieldname, is_secret};

} // namespace

extern "C" {

void smpp_pdudump_int(vbuf_t *out, int value, int key, int minimum)
{
    pdudump_int(out, &smpp_codec, value, key, minimum);
}

void smpp_pdudump_vbuf(vbuf_t *out, const vbuf_t *value, int key, int flags)
{
    // a C-octet string may bring its terminating NUL into the line
    if (pdudump_text(out, &smpp_codec, value, key, flags & QAP_FLAG_HEX))
        vbuf_chop(out, '\0');
}

void smpp_pdudump(connectorchild_t *cc, const smpp_header_t *header, smpp_op_t *op, int incoming)
{
    smpp_pdudump2(cc, header, op, incoming, 0);
}

// Writes one PDU to the PDU log. Without a header op's own is used, so one of the two must be
// given; a header without op logs the header's values only. Bit 0 of flags leaves out the message
// text, both message_payload and shortmessage.
void smpp_pdudump2(connectorchild_t *cc, const smpp_header_t *header, smpp_op_t *op, int incoming,
                   int flags)
{
    if (!header && op)
        header = &op->header;
    if (!cc || !cc->connector || !header)
        return;
    // Says where the connector wants its PDUs logged, as a set of bits. Zero means nowhere, and
    // returning now saves building the line for every PDU.
    int where = connector_logpdu(cc);
    if (!where)
        return;
    char cmdbuf[256], statusbuf[256], fieldbuf[4096];
    vbuf_t cmd, status, fields;
    vbuf_initbuf(&cmd, cmdbuf, sizeof cmdbuf);
    vbuf_initbuf(&status, statusbuf, sizeof statusbuf);
    vbuf_initbuf(&fields, fieldbuf, sizeof fieldbuf);

    char num[24];
    snprintf(num, sizeof num, "0x%08x (", header->command_id);
    vbuf_append(&cmd, num);
    vbuf_append(&cmd, smpp_opname((int)header->command_id));
    vbuf_appendbyte(&cmd, ')');
    // The status and sequence number are put into words only for the file; pdudump_write gets both
    // as plain numbers as well.
    if (where & LOGPDU_FILE) {
        vbuf_append(&status, "status:");
        vbuf_appendint(&status, header->command_status);
        vbuf_append(&status, " trn:");
        vbuf_appendint(&status, header->trn);
    }
    vbuf_append(&fields, "datalen:");
    vbuf_appendint(&fields, header->datalen);
    if (op) {
        // The third column is the minimum given to pdudump_int. It mostly repeats the unset value
        // of smpp_op_init, -1 or 0, so a member whose initial value changes there needs its row
        // checked here.
        const struct {
            int value, key, minimum;
        } ints[] = {
            {op->addr_ton, SMPP_FIELD_ADDRTON, -1},
            {op->addr_npi, SMPP_FIELD_ADDRNPI, -1},
            {op->data_coding, SMPP_FIELD_DATACODING, -1},
            {op->destaddrnpi, SMPP_FIELD_DESTADDRNPI, -1},
            {op->dest_addr_subunit, SMPP_FIELD_DESTADDRSUBUNIT, 0},
            {op->destaddrton, SMPP_FIELD_DESTADDRTON, -1},
            {op->destport, SMPP_FIELD_DESTINATIONPORT, -1},
            {op->esm_class, SMPP_FIELD_ESMCLASS, -1},
            {op->interface_version, SMPP_FIELD_INTERFACEVERSION, -1},
            {op->message_state, SMPP_FIELD_MESSAGESTATE, 0},
            {op->message_state2, SMPP_FIELD_MESSAGESTATE2, 0},
            {op->more_messages_to_send, SMPP_FIELD_MOREMESSAGESTOSEND, 0},
            {op->priority_flag, SMPP_FIELD_PRIORITYFLAG, 0},
            {op->protocol_id, SMPP_FIELD_PROTOCOLID, 0},
            {op->qos_time_to_live, SMPP_FIELD_QOSTIMETOLIVE, INT_MIN},
            {op->registered_delivery, SMPP_FIELD_REGISTEREDDELIVERY, -1},
            {op->replace_if_present, SMPP_FIELD_REPLACEIFPRESENT, 0},
            {op->sar_msg_ref_num, SMPP_FIELD_SARMSGREFNUM, -1},
            {op->sar_segment_seqnum, SMPP_FIELD_SARSEGMENTSEQNUM, -1},
            {op->sar_total_segments, SMPP_FIELD_SARTOTALSEGMENTS, -1},
            {op->sc_interface_version, SMPP_FIELD_SCINTERFACEVERSION, 0},
            {op->sm_default_msg_id, SMPP_FIELD_SMDEFAULTMSGID, 0},
            {op->sourceaddrnpi, SMPP_FIELD_SOURCEADDRNPI, -1},
            {op->sourceaddrton, SMPP_FIELD_SOURCEADDRTON, -1},
            {op->sourceport, SMPP_FIELD_SOURCEPORT, -1},
            {op->user_message_reference, SMPP_FIELD_USERMESSAGEREFERENCE, -1},
        };
        for (const auto &i : ints)
            smpp_pdudump_int(&fields, i.value, i.key, i.minimum);
        // Fields that carry raw octets rather than text are flagged for hex. The password is in
        // the list too, under the key that is_secret reports to the dump code.
        const struct {
            const vbuf_t *value;
            int key, flags;
        } texts[] = {
            {&op->billing_id, SMPP_FIELD_BILLINGIDENTIFIER, QAP_FLAG_HEX},
            {&op->destaddr, SMPP_FIELD_DESTADDR, 0},
            {&op->dest_sub_address, SMPP_FIELD_DESTSUBADDRESS, QAP_FLAG_HEX},
            {&op->its_session_info, SMPP_FIELD_ITSSESSIONINFO, QAP_FLAG_HEX},
            {&op->messageid, SMPP_FIELD_MESSAGEID, 0},
            {&op->network_error_code, SMPP_FIELD_NETWORKERRORCODE, QAP_FLAG_HEX},
            {&op->password, SMPP_FIELD_PASSWORD, 0},
            {&op->receipted_message_id, SMPP_FIELD_RECEIPTEDMESSAGEID, 0},
            {&op->schedule_delivery_time, SMPP_FIELD_SCHEDULEDELIVERYTIME, 0},
            {&op->service_type, SMPP_FIELD_SERVICETYPE, 0},
            {&op->source_sub_address, SMPP_FIELD_SOURCESUBADDRESS, QAP_FLAG_HEX},
            {&op->sourceaddr, SMPP_FIELD_SOURCEADDR, 0},
            {&op->sourceaddr_readable, SMPP_FIELD_SOURCEADDR_READABLE, 0},
            {&op->system_id, SMPP_FIELD_SYSTEMID, 0},
            {&op->system_type, SMPP_FIELD_SYSTEMTYPE, 0},
            {&op->validity_period, SMPP_FIELD_VALIDITYPERIOD, 0},
        };
        for (const auto &t : texts)
            smpp_pdudump_vbuf(&fields, t.value, t.key, t.flags);
        // an option read without a value still shows its name
        pdudump_options(&fields, &smpp_codec, &op->oh, smpp_binaryfields, 1);
        if (!(flags & 0x1)) {
            smpp_pdudump_vbuf(&fields, &op->message_payload, SMPP_FIELD_MESSAGEPAYLOAD,
                              QAP_FLAG_HEX);
            smpp_pdudump_vbuf(&fields, &op->shortmessage, SMPP_FIELD_SHORTMESSAGE, QAP_FLAG_HEX);
        }
    }
    pdudump_write(cc, where, incoming, header->trn, header->command_status, &cmd, &status,
                  &fields);
    // The buffers start on the stack arrays but may have grown beyond them, so each is released
    // once the line is written.
    vbuf_freeptr(&cmd);
    vbuf_freeptr(&status);
    vbuf_freeptr(&fields);
}

} // extern "C"
