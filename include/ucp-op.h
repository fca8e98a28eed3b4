/* The UCP/EMI frame and operation codec: one operation in memory
 * (ucp_op_t), reading one frame from an instance's connection, the field
 * lists the gateway reads, the encoders of what it writes, the names of
 * fields and operations, the window of transaction numbers, the status and
 * address codes between the gateway and UCP, the NACK helpers and the
 * PDU-log line.
 *
 * Wire layout, all 7-bit text:
 *   STX TRN(2) "/" LEN(5) "/" O|R "/" OT(2) "/" data checksum(2) ETX
 * The data is the operation's fields, each followed by "/"; LEN counts the
 * characters from the first of TRN through the checksum (data + 16); the
 * checksum is the sum of those from TRN through the data's last "/",
 * modulo 256, in two upper-case hex digits. The 14 characters after STX up
 * to and including the "/" after OT are the header.
 *
 * A received header is refused as corrupt (-2) when a character is not
 * printable, a "/" is missing at 2, 8 or 10, TRN or OT is not two digits
 * or LEN is not a number from 16 to 65535; nothing beyond LEN is read. The
 * checksum of a received frame is not verified and its ETX is not
 * required.
 *
 * Threads: an operation belongs to the thread that reads or builds it; the
 * codec keeps no shared state. The window is shared by an instance's
 * sender and reader under the instance's trnlock (see ucp_find_free_trn and
 * ucp_clear_trn). The PDU-log line goes through the logging module, which
 * serialises lines. */
#ifndef ZORV_UCP_OP_H
#define ZORV_UCP_OP_H

#include <stdint.h>

#include "qap.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct connectorthread_t;
struct deadline_t;
struct mutex_t;

#define UCP_STX 0x02
#define UCP_ETX 0x03
/* TRN "/" LEN "/" O|R "/" OT "/" */
#define UCP_HEADER_LEN 14
/* the range of LEN: header and checksum at least, and what datalen holds */
#define UCP_MIN_LEN 16
#define UCP_MAX_LEN 65535

/* ---- operations ------------------------------------------------------------------------ */

#define UCP_OP_CALL_INPUT 1
#define UCP_OP_CALL_INPUT_MULTI 2
#define UCP_OP_CALL_INPUT_SUPP 3
#define UCP_OP_SMS_MSG_TRANSFER 30
#define UCP_OP_MT_ALERT 31
#define UCP_OP_SUBMIT_SHORT_MESSAGE 51
#define UCP_OP_DELIVERY_SHORT_MESSAGE 52
#define UCP_OP_DELIVERY_NOTIFICATION 53
#define UCP_OP_MODIFY_SHORT_MESSAGE 54
#define UCP_OP_INQUIRY_MESSAGE 55
#define UCP_OP_DELETE_MESSAGE 56
#define UCP_OP_RESPONSE_INQUIRY_MESSAGE 57
#define UCP_OP_RESPONSE_DELETE_MESSAGE 58
#define UCP_OP_SESSION_MANAGEMENT 60
#define UCP_OP_PROVISIONING_ACTIONS 61
#define UCP_OP_SUBSCRIBER_INFO 95
#define UCP_OP_CHARGING_INFORMATION 96
#define UCP_OP_PROTOCOL_VERSION 99

/* ---- field numbers ----------------------------------------------------------------------- */

/* A field's number is its key in the option set when it has no member of
 * its own, an entry of the field lists and the index of its name. */
#define UCP_FIELDS(X)                                                                            \
    X(1, ADC) X(2, OADC) X(3, AC) X(4, NRQ) X(5, NADC) X(6, NT) X(7, NPID) X(8, LRQ) X(9, LRAD)   \
    X(10, LPID) X(11, DD) X(12, DDT) X(13, VP) X(14, RPID) X(15, SCTS) X(16, DST) X(17, RSN)      \
    X(18, DSCTS) X(19, MT) X(20, NB) X(21, MSG) X(22, MMS) X(23, PR) X(24, DCS) X(25, MCLS)      \
    X(26, RPI) X(27, CPG) X(28, RPLY) X(29, OTOA) X(30, HPLMN) X(31, XSER) X(32, MVP) X(33, EC)  \
    X(34, SM) X(35, OTON) X(36, ONPI) X(37, STYP) X(38, PWD) X(39, NPWD) X(40, VERS)             \
    X(41, LADC) X(42, LTON) X(43, LNPI) X(44, OPID) X(45, RES1) X(46, RES2)

enum {
#define ZORV_UCP_FIELD(no, name) UCP_FIELD_##name = (no),
    UCP_FIELDS(ZORV_UCP_FIELD)
#undef ZORV_UCP_FIELD
};

/* entries that occur only in field lists */
#define UCP_FIELD_SKIP 0     /* a field read past and dropped */
#define UCP_FIELD_ACK 98     /* "A" or "N" of a result, into a_or_n */
#define UCP_FIELD_SMSPLIT 99 /* ADC ":" SCTS, into field_adc and field_scts */
#define UCP_FIELD_END (-1)   /* ends a list */

/* ---- the operation in memory --------------------------------------------------------- */

typedef struct ucp_header_t {
    int trn;          /* 0 to 99 */
    uint16_t datalen; /* LEN as read; once the body is decoded (or the frame built), the
                       * length of the data part without checksum and ETX */
    char o_r;         /* 'O' operation, 'R' its result */
    int operation;    /* OT, 0 to 99 */
} ucp_header_t;

/* Storage callers give an operation's data: frames read by an instance,
 * results of incoming operations and sent operations; the alert; the
 * final result of an inquiry or delete. It grows on the heap beyond it. */
#define UCP_DATABUF_SIZE 4096
#define UCP_ALERTBUF_SIZE 1024
#define UCP_SMALLBUF_SIZE 256

/* One operation being read or built. The integers marked "-1" start at -1
 * (absent), the others at 0; texts start empty. An empty integer field is
 * left as it was, so the starting values tell an absent field. */
typedef struct ucp_op_t {
    ucp_header_t header;
    /* decoded fields without a member (NB, MMS, DCS, RPI, CPG, RPLY, OTON,
     * ONPI, NPWD, VERS, LADC, LTON, LNPI, OPID, RES1, RES2) as string
     * options under their field number; the array is made at the first */
    qap_oh_t oh;
    char a_or_n; /* 'A' or 'N' of a result; 0 while undecided */

    int field_dd, field_dst /* -1 */, field_ec, field_lrq /* -1 */, field_mcls /* -1 */,
        field_mt /* -1 */, field_nb /* -1 */, field_nt /* -1 */, field_nrq,
        field_opid /* -1 */, field_pr, field_styp;

    /* field_npid is also the PID of operation 31; field_onpi, field_oton,
     * field_vers (and field_opid) are written by builders, while received
     * values of those fields go to oh */
    vbuf_t field_ac, field_adc, field_ddt, field_dscts, field_hplmn, field_lpid, field_lrad,
        field_msg, field_mvp, field_nadc, field_npid, field_oadc, field_onpi, field_otoa,
        field_oton, field_pwd, field_rpi, field_rpid, field_rsn, field_scts, field_sm,
        field_vers, field_vp, field_xser;

    /* the body as read (checksum and ETX included, header excluded), or the
     * data part being encoded; over the caller's storage */
    vbuf_t data;
} ucp_op_t;

/* Zeroes op, sets the starting values and makes data use databuf
 * (datasize octets; NULL: the heap from the first octet). */
void ucp_op_init(ucp_op_t *op, char *databuf, int datasize);
/* Frees the options, the texts and the data; op stays the caller's. NULL
 * is accepted. */
void ucp_op_clear(ucp_op_t *op);

/* ---- field lists ------------------------------------------------------------------------ */

/* what the gateway reads, in wire order, each ended by UCP_FIELD_END */
extern const int call_input_params[];      /* 01 */
extern const int call_input_supp_params[]; /* 03 */
extern const int sms_msg_transfer_params[]; /* 30 */
extern const int mt_alert_params[];        /* 31 */
extern const int op5x_params[];            /* 50 to 59, 33 positions */
extern const int op60_params[];            /* 60 */
extern const int submit_resp_params[];     /* ACK of 51 and 52, after the A */
extern const int nak_params[];             /* every NACK, after the N */

/* The list that decodes an operation of type ot, NULL when the gateway
 * reads no such operation. */
const int *ucp_fieldlist(int ot);

/* ---- names ------------------------------------------------------------------------------ */

/* "ADC" ... "RES2" for 1 to 46, NULL otherwise */
const char *ucp_fieldname(int field);
/* "CALL_INPUT" ..., "UNKNOWN" for a number without a name */
const char *ucp_opname(int operation);

/* ---- decoding --------------------------------------------------------------------------- */

/* One field from *pptr up to the next "/", NUL or end, stored into op as
 * field number key (members, option set, a_or_n for UCP_FIELD_ACK, the
 * split for UCP_FIELD_SMSPLIT; an empty field or a key below 1 stores
 * nothing); *pptr moves past the "/". 0, or -1 when *pptr is at or beyond
 * end. Integer fields take the decimal number at the field's start (an
 * optional sign, then digits up to the first other character; 0 when there
 * are none), held within the range of an int. */
int ucp_getfield(const char **pptr, const char *end, ucp_op_t *op, int key);
/* ucp_getfield for each entry of fields until UCP_FIELD_END: 0, or the
 * first non-zero result (the data holds fewer fields than the list). */
int ucp_parse_fields(ucp_op_t *op, const char *pos, const char *end, const int *fields);
/* Splits len octets at the first ":" into recipient and scts, both
 * emptied first; without a ":" both stay empty. */
void ucp_parse_sm(const char *ptr, int len, vbuf_t *recipient, vbuf_t *scts);

/* ---- reading ---------------------------------------------------------------------------- */

/* Reads one frame from the instance's connection into an initialised op:
 * header, then LEN - 13 further characters (data, checksum, ETX), then the
 * fields. 0 when an operation or result was decoded; -1 a timeout or short
 * read, or a body that does not fit its field list or an operation the
 * gateway does not read (dropped, nothing answered); -2 the connection is
 * gone or the header is corrupt (the session closes). */
int ucp_read_operation(struct connectorchild_t *cc, ucp_op_t *op, struct deadline_t *deadline);
/* Skips input up to and including the next STX, reads the 14 header
 * characters and parses them: 0, a negative read result, -1 for fewer than
 * 14 characters, or -2 for a corrupt header. */
int ucp_read_header(struct connectorchild_t *cc, ucp_op_t *op, struct deadline_t *deadline);
/* The 14 characters at buf into op->header: 0, or -2 (logged with the
 * position) for a corrupt header. */
int ucp_parse_header(struct connectorchild_t *cc, const char *buf, ucp_op_t *op);
/* Decodes a body of bodylen octets (data, checksum, optional ETX) by the
 * header's O/R and OT: 0, or -1 (logged) when the data holds fewer fields
 * than its list or the gateway reads no such operation. Sets
 * header.datalen to the data part's length. */
int ucp_parse_data(struct connectorchild_t *cc, ucp_op_t *op, const char *data, int bodylen);

/* ---- encoding --------------------------------------------------------------------------- */

/* Writes op's data part into op->data (its result when is_response, else
 * the operation by header.operation; types without an encoder get an empty
 * data part), then the whole frame into out (emptied first). */
void ucp_op_encode(ucp_op_t *op, vbuf_t *out, int is_response);
/* out emptied; STX, the header (header->datalen set to data's length), "/",
 * data (NULL: none), checksum, ETX. */
void ucp_op_build_record(ucp_header_t *header, vbuf_t *out, const vbuf_t *data);
/* Appends TRN, "/", LEN (datalen + 16), "/", O/R, "/", OT; the "/" after
 * OT is the caller's. */
void ucp_build_header(vbuf_t *out, const ucp_header_t *header);
/* The data part of a positive result of operation type ot: "A", an empty
 * MVP (except below 30, for 31 and for 60 to 69), then SM: adc ":" scts
 * for 01, 03, 30, 51 and 52, else empty. NULL texts count as empty. */
void ucp_append_ack(vbuf_t *out, int ot, const vbuf_t *adc, const vbuf_t *scts);

/* per-operation writers, appending op's fields to op->data */
void ucp_op_encode_call_input(ucp_op_t *op);      /* 01 */
void ucp_op_encode_call_input_supp(ucp_op_t *op); /* 03 */
void ucp_op_encode_msg_transfer(ucp_op_t *op);    /* 30 */
void ucp_op_encode_mt_alert(ucp_op_t *op);        /* 31 */
void ucp_op_encode_op5x(ucp_op_t *op);            /* 51 to 58 */
void ucp_op_encode_bind(ucp_op_t *op);            /* 60 */
/* ADC, OADC, AC */
void ucp_op_encode_addresses(ucp_op_t *op);
/* MT (when 0 or more), NB (with with_nb; four digits when 0 or more), MSG */
void ucp_op_encode_message(ucp_op_t *op, int with_nb);

/* ---- window of transaction numbers -------------------------------------------------- */

/* One per instance (connectorchild_t trndata), under the instance's
 * trnlock: busy[n] is 1 while number n waits for its result. The slots
 * func_trninfo_init, func_trninfo_free and func_clear_trn of the UCP and
 * the library-driven connectors are the functions below; they need only
 * the instance's trnlock and trn, not a UCP session. */
typedef struct ucp_trninfo_t {
    char busy[100];
} ucp_trninfo_t;

/* a new window with every number free */
ucp_trninfo_t *ucp_trninfo_create(void);
/* Gives the instance a window when it has none and frees every number. */
void ucp_trninfo_init(struct connectorchild_t *cc);
/* Frees the instance's window and clears the pointer: 0. */
int ucp_trninfo_free(struct connectorchild_t *cc);
/* Called with trnlock held. From cc->trn (1 when it lies outside 1 to
 * 99), the first free number, stepping up to 99 and on from 1: marks it
 * busy, sets cc->trn to the number after it and returns it. -1, cc->trn
 * unchanged, when every number is busy or the instance has no window. 0 is
 * never handed out. */
int ucp_find_free_trn(struct connectorchild_t *cc);
/* Takes trnlock and frees trn; a number already free, or one outside 0 to
 * 99 (which changes nothing), is logged at WARNING. Nothing without a
 * window. */
void ucp_clear_trn(struct connectorchild_t *cc, int trn);

/* ---- codes --------------------------------------------------------------------------------- */

/* message status -> DST: 1 delivered 0; 2 in process, 8 queued, 10
 * relayed 1 (buffered); others 2 (not delivered) */
int ucp_statusfromqap(int status);
/* DST -> message status: 0 delivered, 1 in process, 2 failed, others
 * unknown */
int ucp_statustoqap(int dst);
/* type of number -> OTOA: 1 "1139", 5 "5039", others NULL */
const char *ucp_ton2otoa(int ton);
/* OTOA -> type of number: an empty or NULL otoa changes nothing; else *ton
 * becomes 0, or 5 for "5039", or 1 with *npi 1 for "1139". Either output
 * may be NULL. */
void ucp_otoa2ton(const vbuf_t *otoa, int *ton, int *npi);

/* ---- results -------------------------------------------------------------------------------- */

/* "N", EC ec and SM text (empty for NULL) on result */
void ucp_set_response_error(ucp_op_t *result, int ec, const char *text);
/* the same with SM the decimal number code */
void ucp_set_response_error_int(ucp_op_t *result, int ec, int code);
/* 1 when the session is bound and the connector's MODE is not TX; else
 * sets NACK 04 on result and gives 0 */
int ucp_accept_incoming(struct connectorthread_t *ct, ucp_op_t *result);

/* ---- relayed requests ---------------------------------------------------------------------- */

/* What a relayed request keeps for its answer to the client. */
typedef struct ucp_pd_t {
    int trn;
    int operation;
    vbuf_t destaddr;
    vbuf_t scts;
    struct connectorchild_t *cc; /* the client's session, not owned */
    unsigned long long session_no; /* cc's session the request came on (cc_session_no) */
} ucp_pd_t;

/* destination and scts copied (NULL: empty); cc NULL */
ucp_pd_t *ucp_pd_create(int trn, int operation, const char *destination, const vbuf_t *scts);
/* NULL accepted */
void ucp_pd_free(ucp_pd_t *pd);

/* An inquiry or delete forwarded to other connectors: the master counts
 * their answers, one child per forwarded request. */
typedef struct query_master_t {
    int trn;
    struct mutex_t *lock; /* count, hits; owned */
    int count;
    int hits;
    char *source; /* owned */
    char *dest;   /* owned */
    struct connectorchild_t *cc; /* not owned */
    unsigned long long session_no; /* cc's session the request came on (cc_session_no) */
} query_master_t;

typedef struct query_child_t {
    vbuf_t messageid;
    query_master_t *master; /* not owned */
} query_child_t;

/* an empty child */
query_child_t *query_child_create(void);
/* NULL accepted */
void query_child_free(query_child_t *child);
/* the master, its texts and its lock; NULL accepted */
void query_master_free(query_master_t *master);

/* ---- PDU log ------------------------------------------------------------------------------- */

/* The PDU-log line of an operation read (incoming 1) or written (0), to the
 * connector's PDU log file and/or the pdulog table as connector_logpdu
 * says:
 *   <instance> Read|Write op:<OT> (<NAME>[_RESP]) trn:<n>[ ACK:A| NACK:N] datalen:<n> ...
 * then NAME:value for the fields that are set; PWD and NPWD are shown
 * masked. */
void ucp_pdudump(struct connectorchild_t *cc, ucp_op_t *op, int incoming);
/* " NAME:value" when value is above minimum */
void ucp_pdudump_int(vbuf_t *out, int value, int field, int minimum);
/* " NAME:text" for a non-empty text: in hexadecimal with hex or for a field
 * without a name ("?" and the number for the name), PWD and NPWD masked */
void ucp_pdudump_vbuf(vbuf_t *out, const vbuf_t *value, int field, int hex);

ZORV_END_DECLS

#endif
