/* The SMPP PDU codec: one PDU in memory (smpp_op_t), reading one PDU from an
 * instance's connection, parsing and encoding the bodies of the commands the
 * gateway speaks, the status tables, the names of commands and fields, and
 * the PDU-log line.
 *
 * Wire layout: a 16-octet header of four big-endian words (command_length,
 * command_id, command_status, sequence number), then the body: the
 * command's mandatory fields in fixed order, then optional parameters
 * (TLVs: 2-octet tag, 2-octet length, value), which only sessions above
 * interface version 33 carry.
 *
 * Threads: a PDU object belongs to the thread that reads or builds it; the
 * codec keeps no shared state and takes no locks. The PDU-log line is
 * written through the logging module, which serialises lines. */
#ifndef ZORV_SMPP_OP_H
#define ZORV_SMPP_OP_H

#include <stdint.h>

#include "qap.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct deadline_t;
struct qepdu_t;

/* ---- commands ---------------------------------------------------------------- */

#define SMPP_RESP 0x80000000u /* bit of every response's command id */

/* command ids; smpp_opname gives their names */
#define SMPP_BIND_RECEIVER            0x00000001u
#define SMPP_BIND_TRANSMITTER         0x00000002u
#define SMPP_QUERY_SM                 0x00000003u
#define SMPP_SUBMIT_SM                0x00000004u
#define SMPP_DELIVER_SM               0x00000005u
#define SMPP_UNBIND                   0x00000006u
#define SMPP_REPLACE_SM               0x00000007u
#define SMPP_CANCEL_SM                0x00000008u
#define SMPP_BIND_TRANSCEIVER         0x00000009u
#define SMPP_OUTBIND                  0x0000000Bu
#define SMPP_ENQUIRE_LINK             0x00000015u
#define SMPP_SUBMIT_MULTI             0x00000021u
#define SMPP_ALERT_NOTIFICATION       0x00000102u
#define SMPP_DATA_SM                  0x00000103u
#define SMPP_GENERIC_NACK             0x80000000u
#define SMPP_BIND_RECEIVER_RESP       0x80000001u
#define SMPP_BIND_TRANSMITTER_RESP    0x80000002u
#define SMPP_QUERY_SM_RESP            0x80000003u
#define SMPP_SUBMIT_SM_RESP           0x80000004u
#define SMPP_DELIVER_SM_RESP          0x80000005u
#define SMPP_UNBIND_RESP              0x80000006u
#define SMPP_REPLACE_SM_RESP          0x80000007u
#define SMPP_CANCEL_SM_RESP           0x80000008u
#define SMPP_BIND_TRANSCEIVER_RESP    0x80000009u
#define SMPP_ENQUIRE_LINK_RESP        0x80000015u
#define SMPP_SUBMIT_MULTI_RESP        0x80000021u
#define SMPP_DATA_SM_RESP             0x80000103u

/* ---- field keys ------------------------------------------------------------------ */

/* Every field has a key: a TLV's is its tag, a mandatory field's 0x10000
 * plus a number. The names are what the PDU log prints. */
#define SMPP_FIELDS(X)                         \
    X(0x0005, DESTADDRSUBUNIT)                 \
    X(0x0006, DESTNETWORKTYPE)                 \
    X(0x0007, DESTBEARERTYPE)                  \
    X(0x0008, DESTTELEMATICSID)                \
    X(0x000D, SOURCEADDRSUBUNIT)               \
    X(0x000E, SOURCENETWORKTYPE)               \
    X(0x000F, SOURCEBEARERTYPE)                \
    X(0x0010, SOURCETELEMATICSID)              \
    X(0x0017, QOSTIMETOLIVE)                   \
    X(0x0019, PAYLOADTYPE)                     \
    X(0x001D, ADDITIONALSTATUSINFOTEXT)        \
    X(0x001E, RECEIPTEDMESSAGEID)              \
    X(0x0030, MSMSGWAITFACILITIES)             \
    X(0x0201, PRIVACYINDICATOR)                \
    X(0x0202, SOURCESUBADDRESS)                \
    X(0x0203, DESTSUBADDRESS)                  \
    X(0x0204, USERMESSAGEREFERENCE)            \
    X(0x0205, USERRESPONSECODE)                \
    X(0x020A, SOURCEPORT)                      \
    X(0x020B, DESTINATIONPORT)                 \
    X(0x020C, SARMSGREFNUM)                    \
    X(0x020D, LANGUAGEINDICATOR)               \
    X(0x020E, SARTOTALSEGMENTS)                \
    X(0x020F, SARSEGMENTSEQNUM)                \
    X(0x0210, SCINTERFACEVERSION)              \
    X(0x0302, CALLBACKNUMPRESIND)              \
    X(0x0303, CALLBACKNUMATAG)                 \
    X(0x0304, NUMBEROFMESSAGES)                \
    X(0x0381, CALLBACKNUM)                     \
    X(0x0420, DPFRESULT)                       \
    X(0x0421, SETDPF)                          \
    X(0x0422, MSAVAILABILITYSTATUS)            \
    X(0x0423, NETWORKERRORCODE)                \
    X(0x0424, MESSAGEPAYLOAD)                  \
    X(0x0425, DELIVERYFAILUREREASON)           \
    X(0x0426, MOREMESSAGESTOSEND)              \
    X(0x0427, MESSAGESTATE2)                   \
    X(0x0501, USSDSERVICEOP)                   \
    X(0x060B, BILLINGIDENTIFIER)               \
    X(0x1201, DISPLAYTIME)                     \
    X(0x1203, SMSSIGNAL)                       \
    X(0x1204, MSVALIDITY)                      \
    X(0x130C, ALERTONMESSAGEDELIVERY)          \
    X(0x1380, ITSREPLYTYPE)                    \
    X(0x1383, ITSSESSIONINFO)                  \
    X(0x10001, SYSTEMID)                       \
    X(0x10002, PASSWORD)                       \
    X(0x10003, SYSTEMTYPE)                     \
    X(0x10004, INTERFACEVERSION)               \
    X(0x10005, ADDRTON)                        \
    X(0x10006, SOURCEADDRTON)                  \
    X(0x10007, DESTADDRTON)                    \
    X(0x10008, ESMEADDRTON)                    \
    X(0x10009, ADDRNPI)                        \
    X(0x1000A, SOURCEADDRNPI)                  \
    X(0x1000B, DESTADDRNPI)                    \
    X(0x1000C, ESMEADDRNPI)                    \
    X(0x1000D, ADDRESSRANGE)                   \
    X(0x1000E, SOURCEADDR)                     \
    X(0x1000F, DESTADDR)                       \
    X(0x10020, ESMEADDR)                       \
    X(0x10021, SERVICETYPE)                    \
    X(0x10022, ESMCLASS)                       \
    X(0x10023, PROTOCOLID)                     \
    X(0x10024, PRIORITYFLAG)                   \
    X(0x10025, SCHEDULEDELIVERYTIME)           \
    X(0x10026, VALIDITYPERIOD)                 \
    X(0x10027, REGISTEREDDELIVERY)             \
    X(0x10028, REPLACEIFPRESENT)               \
    X(0x10029, DATACODING)                     \
    X(0x1002A, SMDEFAULTMSGID)                 \
    X(0x1002B, SMLENGTH)                       \
    X(0x1002C, SHORTMESSAGE)                   \
    X(0x1002D, MESSAGEID)                      \
    X(0x1002E, NUMBEROFDESTS)                  \
    X(0x1002F, DESTFLAG)                       \
    X(0x10030, NOUNSUCCESS)                    \
    X(0x10031, DLNAME)                         \
    X(0x10032, MESSAGESTATE)                   \
    X(0x10033, FINALDATE)                      \
    X(0x10034, ERRORCODE)                      \
    X(0x1001000E, SOURCEADDR_READABLE)

enum {
#define ZORV_SMPP_FIELD(key, name) SMPP_FIELD_##name = (key),
    SMPP_FIELDS(ZORV_SMPP_FIELD)
#undef ZORV_SMPP_FIELD
};

/* ---- the PDU in memory ---------------------------------------------------------- */

/* The decoded header. */
typedef struct smpp_header_t {
    int datalen;             /* command_length - 16: the body's length */
    unsigned int command_id;
    int command_status;
    int trn;                 /* the sequence number */
} smpp_header_t;

/* Storage callers give a PDU's body: received PDUs and outgoing messages,
 * binds and the responses the dispatcher prepares. The body grows on the
 * heap beyond it. */
#define SMPP_DATABUF_SIZE 4096
#define SMPP_SMALLBUF_SIZE 1024

/* Bodies longer than this are never read. */
#define SMPP_MAX_DATALEN 100000

/* The marker of an unset qos_time_to_live. */
#define SMPP_QOS_UNSET ((int)0x80000000)

/* One PDU being read or built. Most integers hold -1 while unset
 * (qos_time_to_live SMPP_QOS_UNSET), the rest start at 0 (see
 * smpp_op_init); the encoder writes a TLV only for a set member. Texts are
 * byte strings without their NUL. */
typedef struct smpp_op_t {
    smpp_header_t header;
    /* received fields without a member of their own, keyed by field key
     * (TLVs by tag); on the sending side extra TLVs to write. Its array is
     * made at the first option. */
    qap_oh_t oh;
    /* the raw body after reading, the encoded body after encoding; over the
     * caller's storage, growing on the heap beyond it */
    vbuf_t data;

    int addr_ton, addr_npi, data_coding, dest_addr_subunit, destaddrnpi, destaddrton, destport,
        error_code, esm_class, interface_version, message_state, message_state2,
        more_messages_to_send, priority_flag, protocol_id, qos_time_to_live, registered_delivery,
        replace_if_present, sar_msg_ref_num, sar_segment_seqnum, sar_total_segments,
        sc_interface_version, sm_default_msg_id, sm_length, sourceaddrnpi, sourceaddrton,
        source_network_type, sourceport, user_message_reference;
    /* message_state is query_sm_resp's field, message_state2 the TLV 0x0427 */

    vbuf_t address_range, billing_id, destaddr, dest_sub_address, its_session_info, messageid,
        message_payload, network_error_code, password, receipted_message_id,
        schedule_delivery_time, service_type, shortmessage, source_sub_address, sourceaddr,
        sourceaddr_readable, system_id, system_type, validity_period;
} smpp_op_t;

/* One entry of a mandatory-field table: a field key (0: read and thrown
 * away) and its value type. The end entry has key -1; its value type says
 * whether optional parameters may follow (1) or not (0). */
#define SMPP_VALUE_STRING 1 /* C-octet string */
#define SMPP_VALUE_OCTET 2  /* 1-octet integer */
#define SMPP_VALUE_OCTETS 3 /* a fixed count of octets (the short message) */
typedef struct smpp_parse_param_t {
    int key;
    int valuetype;
} smpp_parse_param_t;

/* the mandatory fields of the commands the gateway parses, in wire order */
extern const smpp_parse_param_t bind_sm_params[];
extern const smpp_parse_param_t bind_resp_params[];
extern const smpp_parse_param_t submit_sm_params[];
extern const smpp_parse_param_t deliver_sm_params[];
extern const smpp_parse_param_t data_sm_params[];
extern const smpp_parse_param_t deliver_data_resp_params[];
extern const smpp_parse_param_t query_sm_params[];
extern const smpp_parse_param_t query_resp_params[];
extern const smpp_parse_param_t cancel_sm_params[];
extern const smpp_parse_param_t replace_sm_params[];

/* The argument of the PDU builders: op is embedded (its data is the body
 * being built), so the block must not be copied by value once op is
 * initialised. */
typedef struct smpp_build_arg_t {
    int command_id;
    const char *username, *password; /* binds */
    struct qepdu_t *qepdu;           /* the message part being sent */
    smpp_op_t op;
} smpp_build_arg_t;

/* Zeroes op, sets the not-set markers and makes data use databuf (datasize
 * octets; NULL: the heap from the first octet). */
void smpp_op_init(smpp_op_t *op, char *databuf, int datasize);
/* Frees the options, texts and body; op stays the caller's. */
void smpp_op_clear(smpp_op_t *op);
/* clears and frees a heap PDU; NULL accepted */
void smpp_op_free(smpp_op_t *op);
/* A new heap PDU with copies of data and of every text except address_range
 * and sourceaddr_readable; header, integers and options as smpp_op_init
 * leaves them. */
smpp_op_t *smpp_op_dup(smpp_op_t *op);
/* message_payload when it is not empty, else shortmessage; *len its length */
const char *smpp_op_message(smpp_op_t *op, unsigned *len);
/* A received string field into its member (emptied first) or, for keys
 * without one, a string option of oh; keys 0 and below are dropped. */
void smpp_add_string(smpp_op_t *op, int key, const char *ptr, int len);
/* A received integer field into its member or an integer option of oh. */
void smpp_add_int(smpp_op_t *op, int key, int value);

/* ---- reading ------------------------------------------------------------------------- */

/* Reads and parses one PDU from the instance's connection into op: 0 a PDU
 * is in op; -1 nothing came before the deadline, or a response's body did
 * not parse (dropped, the connection stays); -2 the connection is gone,
 * the header was cut short or the body was not whole within 1 s of its
 * header; SMPP_READ_REFUSED_LENGTH the body's length was refused
 * (command_id is set to 0 and the body is left unread);
 * SMPP_READ_UNPARSED a request's body did not parse (the whole body was
 * read; command_status holds the status to answer it with:
 * ESME_RINVMSGLEN 0x01 when a length runs past the body, else
 * ESME_RSYSERR 0x08). A malformed body is logged at WARNING. */
#define SMPP_READ_REFUSED_LENGTH 2
#define SMPP_READ_UNPARSED 3
int smpp_read_operation(struct connectorchild_t *cc, smpp_op_t *op, struct deadline_t *deadline);
/* the 16 header octets with the caller's deadline, decoded into
 * op->header: 0, -1 when no octet came, -2 when some did or the connection
 * is gone */
int smpp_read_header(struct connectorchild_t *cc, smpp_op_t *op, struct deadline_t *deadline);
/* len octets appended to data: 0, the octets missing, or -2 */
int smpp_read_data(struct connectorchild_t *cc, vbuf_t *data, int len, struct deadline_t *deadline);
void smpp_parse_header(const char *buf, smpp_header_t *header);
/* the body in op->data by op->header.command_id: 0, -2 when the short
 * message's length runs past the body, -1 for any other fault */
int smpp_parse_data(struct connectorchild_t *cc, smpp_op_t *op);
/* the fields of one table from data (datalen octets), then the TLVs when
 * the table allows them and the instance is above version 33: 0, -2 when
 * sm_length runs past the data, or -1 */
int smpp_parse_fields(struct connectorchild_t *cc, const smpp_parse_param_t *params, smpp_op_t *op,
                      const char *data, int datalen);
/* One field at *ptr with left octets remaining, stored under key; *ptr
 * moves past it. valuetype SMPP_VALUE_STRING: a C-octet string (length 0
 * stores nothing); SMPP_VALUE_OCTET: one octet as an integer;
 * SMPP_VALUE_OCTETS: count x size octets as a string. 0 or -1 (the field
 * does not lie within the octets left). */
int smpp_get_field(const char **ptr, smpp_op_t *op, int key, int count, int size, int valuetype,
                   int left);
/* the TLVs from data to end, up to the first that cannot be read */
void smpp_get_optional_fields(struct connectorchild_t *cc, smpp_op_t *op, const char *data,
                              const char *end);
/* one TLV: the pointer behind it, or NULL when it cannot be read */
const char *smpp_get_optional_field(struct connectorchild_t *cc, smpp_op_t *op, const char *data,
                                    int datalen);
/* The DEBUG hex dump of a body read or written; a bind request's is left
 * out, since it holds the password. */
void smpp_hexdump_body(const char *label, unsigned int command_id, const char *body, int len);

/* ---- encoding ------------------------------------------------------------------------ */

/* Encodes op's body by its command id into op->data (datalen set), then
 * appends header and body to out. TLVs only above interface_version 33
 * (data_sm: always). Ids without an encoder get an empty body. */
void smpp_op_encode(smpp_op_t *op, vbuf_t *out, int interface_version);
void smpp_build_header(vbuf_t *out, const smpp_header_t *header, int len);
/* header with length body + 16, then body (NULL: empty) */
void smpp_build_record(vbuf_t *out, const smpp_header_t *header, const vbuf_t *body);

/* the body encoders: each empties op->data and writes the fields */
void smpp_op_encode_bind(smpp_op_t *op);
void smpp_op_encode_bind_resp(smpp_op_t *op);
void smpp_op_encode_submit_and_deliver(smpp_op_t *op, int interface_version);
void smpp_op_encode_data(smpp_op_t *op);
void smpp_op_encode_submit_and_data_response(smpp_op_t *op);
void smpp_op_encode_cancel(smpp_op_t *op);
void smpp_op_encode_query(smpp_op_t *op);
void smpp_op_encode_query_response(smpp_op_t *op);
void smpp_op_encode_replace(smpp_op_t *op);
/* shared steps, appending to op->data */
void smpp_op_encode_source_address(smpp_op_t *op);
void smpp_op_encode_addresses(smpp_op_t *op);
void smpp_add_shortmessage(smpp_op_t *op);
void smpp_op_encode_optionals(smpp_op_t *op);

/* Field writers. A C-octet string (NULL or length 0: one NUL; negative
 * length: the string's own); the low octet; a text as C-octet string; n
 * octets (size 1) or one big-endian integer of the first size octets of
 * data (size 2 or 4), zeros for NULL data. */
void smpp_add_field_string(vbuf_t *out, const char *data, int len);
void smpp_add_field_byte(vbuf_t *out, int value);
void smpp_add_field_vbuf(vbuf_t *out, const vbuf_t *value);
void smpp_add_field(vbuf_t *out, const void *data, int n, int size);
/* A TLV: nothing when n x size is 0. An octet-string value is cut to the
 * 65535 octets its length field can announce. */
void smpp_encode_optional_field(vbuf_t *out, int tag, const void *data, int n, int size);
void smpp_encode_optional_byte(vbuf_t *out, int tag, int value);
void smpp_encode_optional_short(vbuf_t *out, int tag, int value);
void smpp_encode_optional_int(vbuf_t *out, int tag, int value);
/* nothing for an empty text */
void smpp_encode_optional_vbuf(vbuf_t *out, int tag, const vbuf_t *value);

/* interface versions: 34 <-> 0x34 */
int dec2hex(int v);
int hex2dec(int v);

/* ---- status tables, names, PDU log ------------------------------------------------ */

/* QAP status -> SMPP message_state */
int smpp_statusfrommgp(unsigned status);
/* SMPP message_state -> QAP status */
int smpp_statustomgp(int message_state);
/* QAP status -> the stat word of a receipt text */
const char *smpp_statustextfrommgp(unsigned status);

/* "UNKNOWN" for an id without a name */
const char *smpp_opname(int command_id);
/* NULL for a key without a name */
const char *smpp_fieldname(int key);
/* the keys printed in hexadecimal in the PDU log, ended by -1 */
extern const int smpp_binaryfields[];

/* One PDU to the instance's PDU log (file and/or database, as
 * connector_logpdu says): header (NULL: op's), op (NULL: the header only),
 * incoming 1 for read, 0 for written. smpp_pdudump2's flags are those of
 * the part being sent: bit 0 leaves the message text out. A password is
 * shown masked. */
void smpp_pdudump(struct connectorchild_t *cc, const smpp_header_t *header, smpp_op_t *op,
                  int incoming);
void smpp_pdudump2(struct connectorchild_t *cc, const smpp_header_t *header, smpp_op_t *op,
                   int incoming, int flags);
/* the member of op an octet-string TLV of tag goes into whole; NULL for a
 * tag kept among the optional parameters (op->oh) */
vbuf_t *smpp_op_tlv_member(smpp_op_t *op, int tag);
/* " NAME:value" when value is above minimum */
void smpp_pdudump_int(vbuf_t *out, int value, int key, int minimum);
/* " NAME:text", in hexadecimal with flags QAP_FLAG_HEX or for a key
 * without a name ("?" and the key in decimal for the name), the password
 * masked, nothing for an empty text; trailing NULs of the line removed */
void smpp_pdudump_vbuf(vbuf_t *out, const vbuf_t *value, int key, int flags);

ZORV_END_DECLS

#endif
