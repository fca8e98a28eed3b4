/* The CIMD2 frame and parameter codec, in both of its dialects: one
 * operation in memory (cimd2_op_t), reading one frame from an instance's
 * connection, encoding an operation, the parameter writers, the names of
 * operations and parameters, the status codes and the PDU-log line.
 *
 * Wire layout, CIMD2:
 *   STX OP(2) ":" TRN(3) TAB { NNN ":" value TAB } checksum(2) ETX
 * The checksum is the sum of the bytes from STX through the last TAB,
 * modulo 256, in two upper-case hex digits; it is written, never checked.
 * SMSCI (a connector with SUBPROTOCOL_SMSCI):
 *   "<" OP ":" TRN TAB { NNN ":" value TAB } CR LF
 * with OP and TRN in decimal without padding and no checksum.
 *
 * A received data part (what follows the header up to ETX, or CR) longer
 * than CIMD2_MAX_DATA closes the session: a peer that never ends its frame
 * must not take our memory. A header with anything but digits where the
 * numbers stand is refused as a parse error.
 *
 * Threads: the codec keeps no state; an operation belongs to the thread
 * that reads or builds it. */
#ifndef ZORV_CIMD2_OP_H
#define ZORV_CIMD2_OP_H

#include "qap.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct deadline_t;

#define CIMD2_STX 0x02
#define CIMD2_ETX 0x03
#define CIMD2_TAB 0x09
#define SMSCI_START '<'
#define SMSCI_END '\r'
/* the longest data part a peer may send */
#define CIMD2_MAX_DATA 65536
/* Frames in a row that do not parse before the session is closed: a peer
 * that sends only noise would otherwise keep the session and write a
 * warning per frame for as long as it likes. */
#define CIMD2_MAX_BAD_FRAMES 32
/* the longest SMSCI header (two decimal numbers and ":") */
#define SMSCI_MAX_HEADER 32

/* storage callers give an operation's data */
#define CIMD2_BUILDBUF_SIZE 256
#define CIMD2_RESPBUF_SIZE 1024
#define CIMD2_READBUF_SIZE 4096

typedef enum cimd2_op_no_t {
    CIMD2_OP_LOGIN = 1,
    CIMD2_OP_LOGOUT = 2,
    CIMD2_OP_SUBMIT_MESSAGE = 3,
    CIMD2_OP_ENQUIRE_MESSAGE_STATUS = 4,
    CIMD2_OP_DELIVERY_REQUEST = 5,
    CIMD2_OP_CANCEL_MESSAGE = 6,
    CIMD2_OP_SET = 8,
    CIMD2_OP_GET = 9,
    CIMD2_OP_DELIVER_MESSAGE = 20,
    CIMD2_OP_DELIVER_STATUS_REPORT = 23,
    CIMD2_OP_ALIVE = 40,
    CIMD2_OP_LOGIN_RESP = 51,
    CIMD2_OP_LOGOUT_RESP = 52,
    CIMD2_OP_SUBMIT_MESSAGE_RESP = 53,
    CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP = 54,
    CIMD2_OP_DELIVERY_REQUEST_RESP = 55,
    CIMD2_OP_CANCEL_MESSAGE_RESP = 56,
    CIMD2_OP_SET_RESP = 58,
    CIMD2_OP_GET_RESP = 59,
    CIMD2_OP_DELIVER_MESSAGE_RESP = 70,
    CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE = 73,
    CIMD2_OP_ALIVE_RESPONSE = 90,
    CIMD2_OP_GENERAL_ERROR_RESPONSE = 98,
    CIMD2_OP_NACK = 99
} cimd2_op_no_t;

/* the response to request code n is n + CIMD2_RESPONSE_OFFSET */
#define CIMD2_RESPONSE_OFFSET 50

typedef enum cimd2_field_no_t {
    CIMD2_FIELD_USERIDENTITY = 10,
    CIMD2_FIELD_PASSWORD = 11,
    CIMD2_FIELD_DESTADDR = 21,
    CIMD2_FIELD_ORIGADDR = 23,
    CIMD2_FIELD_ORIGADDRALPHANUM = 27,
    CIMD2_FIELD_ORIGVISITEDMSCADDR = 28,
    CIMD2_FIELD_DCS = 30,
    CIMD2_FIELD_UDH = 32,
    CIMD2_FIELD_USERDATA = 33,
    CIMD2_FIELD_USERDATABINARY = 34,
    CIMD2_FIELD_TRANSPORTTYPE = 41,
    CIMD2_FIELD_MSGTYPE = 42,
    CIMD2_FIELD_MMS = 44,
    CIMD2_FIELD_OPERATIONTIMER = 45,
    CIMD2_FIELD_VPREL = 50,
    CIMD2_FIELD_VPABS = 51,
    CIMD2_FIELD_PROTOCOLID = 52,
    CIMD2_FIELD_DELTIMEREL = 53,
    CIMD2_FIELD_DELTIMEABS = 54,
    CIMD2_FIELD_REPLYPATH = 55,
    CIMD2_FIELD_STATUSREPORTREQ = 56,
    CIMD2_FIELD_CANCELENABLED = 58,
    CIMD2_FIELD_CANCELMODE = 59,
    CIMD2_FIELD_SCTS = 60,
    CIMD2_FIELD_STATUSCODE = 61,
    CIMD2_FIELD_STATUSERRORCODE = 62,
    CIMD2_FIELD_DISCHARGETIME = 63,
    CIMD2_FIELD_TARIFFCLASS = 64,
    CIMD2_FIELD_SERVICEDESCRIPTION = 65,
    CIMD2_FIELD_MESSAGECOUNT = 66,
    CIMD2_FIELD_PRIORITY = 67,
    CIMD2_FIELD_DLRMODE = 68,
    CIMD2_FIELD_GETPARAMETER = 500,
    CIMD2_FIELD_MCTIME = 501,
    CIMD2_FIELD_ERRORCODE = 900,
    CIMD2_FIELD_ERRORTEXT = 901
} cimd2_field_no_t;

typedef enum cimd2_parse_state_t {
    STATE_READ_KEY = 0,
    STATE_READ_VALUE = 1,
    STATE_READ_CHECKSUM = 2
} cimd2_parse_state_t;

/* the parameters whose option values the PDU log writes in hex, ended by
 * -1 */
extern const int cimd2_binaryfields[];

typedef struct cimd2_header_t {
    int trn;
    /* a cimd2_op_no_t, or whatever other code a peer sent: an SMSCI code
     * may be any decimal number */
    int operation;
} cimd2_header_t;

/* One operation read or built. The integers marked "-1" start at -1
 * (absent), the others at 0 (absent too); texts start empty (absent). */
typedef struct cimd2_op_t {
    cimd2_header_t header;
    /* parameters without a member, key = parameter number, string value
     * (a received MESSAGECOUNT too) */
    qap_oh_t oh;
    int field_cancelmode /* -1 */, field_dcs, field_deltimerel /* -1 */, field_dlrmode /* -1 */,
        field_errorcode /* -1 */, field_messagecount, field_priority, field_protocolid /* -1 */,
        field_replypath, field_service_description /* -1 */, field_statuscode /* -1 */,
        field_statuserrorcode /* -1 */, field_status_report_req, field_tariff_class /* -1 */,
        field_vprel /* -1 */;
    vbuf_t field_deltimeabs, field_destaddr, field_dischargetime, field_errortext,
        field_origaddr, field_origaddr_alphanum, field_password, field_scts, field_udh,
        field_userdata, field_userdata_binary, field_useridentity, field_vpabs;
    /* the data part of a frame read, over the caller's storage */
    vbuf_t data;
} cimd2_op_t;

/* Zeroes op, sets the absent markers and lays data over databuf (datasize
 * octets; NULL: the heap from the first octet). */
void cimd2_op_init(cimd2_op_t *op, char *databuf, int datasize);
/* Frees the options, the texts and the data; op stays the caller's. NULL
 * is accepted. */
void cimd2_op_clear(cimd2_op_t *op);

/* "LOGIN" ..., "UNKNOWN" for a code without a name */
const char *cimd2_opname(int op);
/* "USERIDENTITY" ..., NULL for a number without a name */
const char *cimd2_fieldname(int field);

/* ---- decoding ---------------------------------------------------------------------------- */

/* Stores one received value under parameter number field: an integer
 * member takes its decimal value (0 when it is none), a text member the
 * bytes, anything else becomes a string option of oh (number 0 dropped);
 * MESSAGECOUNT goes to oh. */
void cimd2_set_field(cimd2_op_t *op, int field, const char *value, int len);
/* The header bytes (what lies between the frame start and the TAB after
 * the packet number; CIMD2 gives the TAB too) into op->header: 0, or -1
 * (logged) when they are too few or not digits where numbers stand. */
int cimd2_parse_header(struct connectorchild_t *cc, cimd2_op_t *op, const char *buf, int len,
                       int smsci);
/* Scans a data part (parameters, checksum; no ETX or CR) into op: 0, or -1
 * (logged) for a parse error. */
int cimd2_parse_data(struct connectorchild_t *cc, cimd2_op_t *op, const char *data, int len,
                     int smsci);

/* Reads one frame from the instance's connection in its connector's
 * dialect. 0 when an operation was decoded; -1 a timeout, a short read or
 * a frame that does not parse (dropped, nothing answered); -2 the
 * connection is gone, the data part passed CIMD2_MAX_DATA or the
 * CIMD2_MAX_BAD_FRAMES-th frame in a row did not parse (logged; the
 * session closes). */
int cimd2_read_operation(struct connectorchild_t *cc, cimd2_op_t *op,
                         struct deadline_t *deadline);
/* The same in the given dialect (SUBPROTOCOL_SMSCI or any other value for
 * CIMD2), for readers without a connector of that kind. */
int cimd2_read_operation_as(struct connectorchild_t *cc, cimd2_op_t *op,
                            struct deadline_t *deadline, int subprotocol);

/* ---- encoding ---------------------------------------------------------------------------- */

/* Appends the frame of op to vbuf in the format of subprotocol. */
void cimd2_encode_pdu(const cimd2_op_t *op, vbuf_t *vbuf, int subprotocol);
/* NNN ":" the len bytes unchanged, TAB; nothing for NULL data or len 0 */
void cimd2_add_field2(vbuf_t *vbuf, int fieldno, const char *data, int len);
/* the same with the bytes in upper-case hex */
void cimd2_add_hexfield(vbuf_t *vbuf, int fieldno, const char *data, int len);
/* NNN ":" val in decimal, TAB; always */
void cimd2_add_fieldint(vbuf_t *vbuf, int fieldno, int val);
/* cimd2_add_fieldint when val is above floor */
void cimd2_add_fieldint_floor(vbuf_t *vbuf, int fieldno, int val, int floor);

/* ---- text -------------------------------------------------------------------------------- */

/* GSM 7-bit text (one code a byte, 0x1B before an extension code) in the
 * 7-bit form USERDATA carries, appended to out: letters, digits, space,
 * LF, CR, '$' and the punctuation GSM shares with IRA as themselves, every
 * other GSM code as "_" and two characters ("_Oa" for '@', "_XX" for the
 * escape, so that the euro sign is "_XXe"); the IRA characters
 * [ \ ] ^ { | } ~ and ` never appear raw. At most three bytes a code, so
 * 160 codes fit the 480 bytes USERDATA allows. Bytes from 0x80 up are
 * dropped. */
void cimd2_text_from_gsm(const char *gsm, int len, vbuf_t *out);
/* USERDATA of a text part read back: each "_" combination gives its GSM
 * character ("_XX" and a character or combination its extension
 * character); '@' and '$' give themselves; bytes from 0xA0 up their
 * ISO-8859-1 character; every other byte below 0x80 its GSM character; an
 * unknown combination stays as its three characters. The text is appended
 * to out in GSM 7-bit when every character has a GSM form, else in
 * ISO-8859-1 when every one has a form there, else in UCS-2; the result is
 * that charset's code. */
int cimd2_text_read(const char *in, int len, vbuf_t *out);

/* ---- codes ------------------------------------------------------------------------------- */

/* message status -> CIMD2 status code */
int cimd2_statusfromqap(int status);
/* CIMD2 status code -> message status */
int cimd2_statustoqap(int statuscode);

/* ---- PDU log ----------------------------------------------------------------------------- */

/* The PDU-log line of an operation read (incoming 1) or written (0), to the
 * connector's PDU log file and/or the pdulog table as connector_logpdu
 * says:
 *   <instance> Read|Write op:<code> (<NAME>) trn:<n>[ ERRORCODE:<e>][ NAME:value ...]
 * PASSWORD shown masked, USERDATA in hex. */
void cimd2_pdudump(struct connectorchild_t *cc, const cimd2_op_t *op, int incoming);

ZORV_END_DECLS

#endif
