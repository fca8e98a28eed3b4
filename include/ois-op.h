/* The OIS frame and field codec: one operation in memory (ois_op_t), the
 * decoding tables, reading one operation from an instance's connection,
 * encoding the operations the gateway sends, the text escapes and septet
 * packing, and the names of operations and parameters.
 *
 * Wire layout (integers little-endian, unsigned):
 *   trn(4) result-flag(1) operation(1) 00 00 datalen(2) data(datalen)
 *
 * Integers of four bytes are unsigned data: a value with the top bit set is
 * kept, never taken as a failure. A field that runs short ends the walk of
 * its table with -1 (never -2, which the reader keeps for a lost peer).
 *
 * Threads: the codec keeps no state; an operation belongs to the thread
 * that reads or builds it. */
#ifndef ZORV_OIS_OP_H
#define ZORV_OIS_OP_H

#include <stdint.h>

#include "qap.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct deadline_t;

#define OIS_HEADER_SIZE 10
/* storage callers give an operation's data */
#define OIS_BUILDBUF_SIZE 256
#define OIS_RESPBUF_SIZE 256
#define OIS_READBUF_SIZE 4096
/* bytes of SMTEXT the record holds without the heap: every text a length
 * byte can announce */
#define OIS_TEXT_INLINE 255

/* operation numbers inside the gateway: operation + 100 * result flag */
typedef enum ois_op_no_t {
    OIS_OP_SUBMITSM = 0,
    OIS_OP_DELETESM = 1,
    OIS_OP_REPLACESM = 2,
    OIS_OP_DELETEALLSM = 3,
    OIS_OP_STATUSREPORT = 4,
    OIS_OP_ENQUIRESM = 5,
    OIS_OP_CANCELSTATUSREPORT = 6,
    OIS_OP_ALERTREQUEST = 7,
    OIS_OP_ALERTSME = 8,
    OIS_OP_DELIVERSM = 9,
    OIS_OP_GETSUBINFO = 10,
    OIS_OP_RETRIEVEREQUEST = 11,
    OIS_OP_LOGIN = 13,
    OIS_OP_UPDATESM = 14,
    OIS_OP_EXTSUBMITSM = 15,
    OIS_OP_EXTSTATUSREPORT = 16,
    OIS_OP_SUBMITSM_RESP = 100,
    OIS_OP_DELIVERSM_RESP = 109,
    OIS_OP_RETRIEVEREQUEST_RESP = 111,
    OIS_OP_LOGIN_RESP = 113,
    OIS_OP_EXTSUBMITSM_RESP = 115
} ois_op_no_t;

#define OIS_RESPONSE_OFFSET 100

typedef enum ois_field_no_t {
    OIS_ACCEPTTIME = 1,
    OIS_ADDITIONALINFO = 2,
    OIS_ASRREFNO = 3,
    OIS_AVAILABLEFLAG = 4,
    OIS_COMPLETIONTIME = 5,
    OIS_DCS = 6,
    OIS_DEFDELTIME = 7,
    OIS_DELFAILREASON = 8,
    OIS_DESTADDR = 9,
    OIS_DESTADDRLEN = 10,
    OIS_DUPMSGBEHAVIOR = 11,
    OIS_ENQUIRYTYPE2 = 12,
    OIS_EXPIRYTIME = 13,
    OIS_INTERMEDIATETIME = 14,
    OIS_INVOKETIME = 15,
    OIS_LASTRESADDR = 16,
    OIS_LASTRESADDRLEN = 17,
    OIS_LASTRESPID = 18,
    OIS_MSISDN = 19,
    OIS_MSISDNLEN = 20,
    OIS_NOTIFICATIONADDR = 21,
    OIS_NOTIFICATIONADDRLEN = 22,
    OIS_NOTIFICATIONPID = 23,
    OIS_OPTIONALFIELDIND = 24,
    OIS_ORIGADDR = 25,
    OIS_ORIGADDRLEN = 26,
    OIS_PRIORITY = 27,
    OIS_PROTOCOLID = 28,
    OIS_RECEIVEREADYFLAG = 29,
    OIS_RESULT = 30,
    OIS_RETRIEVEORDER = 31,
    OIS_SMREFTYPE = 32,
    OIS_SMRESULTADDITIONALINFO = 33,
    OIS_SMRESULTDCS = 34,
    OIS_SMRESULTPID = 35,
    OIS_SMRESULTUD = 36,
    OIS_SMRESULTUDL = 37,
    OIS_SMSOURCE = 38,
    OIS_SMSTATUS = 39,
    OIS_SMTEXT = 40,
    OIS_SMTEXTSIZEO = 41,
    OIS_SMTEXTSIZEC = 42,
    OIS_SMEREFNO = 43,
    OIS_SMERESULT = 44,
    OIS_SMSCREFNO = 45,
    OIS_SRDESTADDR = 46,
    OIS_SRDESTADDRLEN = 47,
    OIS_SROPTIONALFIELDIND = 48,
    OIS_STATUSREPORTOVERRIDE = 49,
    OIS_STATUSREPORTREQ = 50,
    OIS_SUBLOGICALSMENUMBER = 51,
    OIS_SUBMISSIONOPTIONS = 52,
    OIS_UPDATEDFIELDLIST = 53,
    OIS_VPABS = 54,
    OIS_VPREL = 55,
    OIS_VPTYPE = 56,
    OIS_USERNAME = 57,
    OIS_PASSWORD = 58,
    OIS_IMSI = 59,
    OIS_MSCID = 60,
    OIS_MSCTONNPI = 61,
    OIS_SGSNID = 62,
    OIS_SGSNTONNPI = 63,
    OIS_SMLENGTH = 64,
    OIS_ORIGADDRTON = 65,
    OIS_ORIGADDRNPI = 66,
    OIS_DESTADDRTON = 67,
    OIS_DESTADDRNPI = 68
} ois_field_no_t;

/* value types of a decoding table's entry */
#define OIS_TYPE_TEXT 1
#define OIS_TYPE_INT 2
#define OIS_TYPE_ADDRESS 3
#define OIS_TYPE_VP 4
#define OIS_TYPE_SUBMITRESULT 5

typedef struct ois_header_t {
    int8_t result;    /* 0 request, 1 response */
    int8_t operation; /* the operation byte */
    int8_t zorv_op;   /* operation + 100 * result; -1 until computed */
    uint16_t datalen;
    uint32_t trn;
} ois_header_t;

/* one entry of a decoding table: key 0 reads a field without storing it,
 * -1 ends the table; size is the bytes of an integer, or the length of a
 * text (-1: the value of the previous field, 0: no text) */
typedef struct ois_param_t {
    int key;
    int valuetype;
    int size;
} ois_param_t;

typedef struct ois_op_t {
    ois_header_t header;
    int16_t additional_info;
    uint8_t dcs;
    qap_addrton_t dest_addr_ton;
    int16_t dest_addr_npi;
    uint8_t dup_msg_behavior;
    qap_addrton_t orig_addr_ton;
    int16_t orig_addr_npi;
    int32_t optional_field_ind;
    int8_t priority;
    int16_t protocol_id;
    int8_t result;
    int16_t sm_text_size_c;
    uint32_t smsc_ref_no;
    uint32_t sme_ref_no;
    int16_t status_report_request;
    int32_t sub_logical_sme_number;
    int16_t submission_options;
    uint8_t vp_relative;
    uint8_t vp_type;
    qap_oh_t oh;
    vbuf_t accept_time;
    vbuf_t data;
    vbuf_t invoke_time;
    vbuf_t msisdn;
    vbuf_t orig_addr;
    vbuf_t username;
    vbuf_t password;
    vbuf_t sm_text;
    /* sm_text's storage until it outgrows it; last, so that initialising a
     * record need not clear it. A record is never copied by value: its
     * texts point into it. */
    char sm_text_store[OIS_TEXT_INLINE + 2]; /* a vbuf keeps its NUL and one more */
} ois_op_t;

extern const ois_param_t ois_login_params[];
extern const ois_param_t ois_login_resp_params[];
extern const ois_param_t ois_submit_params[];
extern const ois_param_t ois_deliver_params[];
extern const ois_param_t ois_submit_resp_params[];
extern const ois_param_t ois_deliver_resp_params[];
/* keys whose option values the PDU log writes in hex, closed by -1 */
extern const int ois_binaryfields[];

void ois_op_init(ois_op_t *op, char *databuf, int datasize);
/* frees the option holder and the text members, not the record */
void ois_op_clear(ois_op_t *op);

const char *ois_opname(int op);
/* NULL for a key outside 1..68 */
const char *ois_fieldname(int field);

/* stores an integer or a text under a key: into its member when it has one
 * that the decoder fills, else into the option holder (key 0 is dropped) */
void ois_set_int(ois_op_t *op, int key, uint32_t value);
void ois_set_string(ois_op_t *op, int key, const char *value, int len);

/* Reads one field of the given type and size at *pos of data (len bytes)
 * and stores it under key; prev is the previous field's result (the length
 * of a text of size -1). Returns the field's result (an integer's unsigned
 * value, a text's bytes consumed, an address's length byte), or -1 with
 * the ERROR line when the data runs short. cc may be NULL (the line then
 * goes to the general log). */
int64_t ois_get_field(struct connectorchild_t *cc, ois_op_t *op, int key, int valuetype, int size,
                      int64_t prev, const char *data, int len, int *pos);
/* walks a table over data: 0, or the negative result of the field that
 * failed */
int ois_parse_params(struct connectorchild_t *cc, const ois_param_t *params, ois_op_t *op,
                     const char *data, int datalen);
/* decodes op->data with the table of header.zorv_op */
int ois_parse_data(struct connectorchild_t *cc, ois_op_t *op);
/* Reads one operation from the instance's connection: 0 when decoded, -1
 * for a frame cut short before the deadline or a decoding failure, another
 * negative value for a read error (-2 a lost peer). */
int ois_read_operation(struct connectorchild_t *cc, ois_op_t *op, const struct deadline_t *deadline);

/* replaces vbuf's contents with the frame of op; rebuilds op->data and sets
 * header.datalen (and header.zorv_op, operation and result from each
 * other: zorv_op wins when set) */
void ois_encode_pdu(ois_op_t *op, vbuf_t *vbuf);

/* the text escapes: appends the escaped form of len bytes to vbuf; undoes
 * them in place, returning the bytes produced */
void ois_encode_message(vbuf_t *vbuf, const char *msg, int len);
int ois_decode_message(char *msg, int len);
/* fills SMTEXT and SMTEXTSIZEC: raw (encode 0) or escaped and packed as
 * septets (encode 1) */
void ois_set_message(ois_op_t *op, const char *udh, int udhlen, const char *msg, int len,
                     int encode);
/* Undoes the packed form of a received DELIVERSM into out (replaced): at
 * most SMTEXTSIZEC characters and no more than SMTEXT's octets hold.
 * Returns the bytes produced. */
int ois_unpack_message(const ois_op_t *op, vbuf_t *out);

/* the PDU-log line of op (and its pdulog row) when the instance logs PDUs;
 * the password shown masked */
void ois_pdudump(struct connectorchild_t *cc, const ois_op_t *op, int incoming);

ZORV_END_DECLS

#endif
