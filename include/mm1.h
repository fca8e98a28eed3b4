/* MMS PDUs of the WAP MMS encapsulation (MMS 1.0 header set): the decoded
 * form mms_t that a message entry may carry, the decoder of a PDU into an
 * mms_t and the entry's options, the splitter of the binary multipart body,
 * the encoder of a PDU from an entry, the writers of single header fields,
 * addresses, content types and body parts, and the printers.
 *
 * A PDU comes from handsets and MMS centres: every read of the decoder is
 * checked against the PDU's length, and a value that runs past its end
 * fails the decode with status MMS_STATUS_CORRUPT.
 *
 * The decoder keeps the raw bytes of some header fields as HEADER options
 * of the entry (the field code with its high bit set, then the encoded
 * value); the encoder writes them back unchanged, so a decoded MMS leaves
 * with the fields it arrived with. */
#ifndef ZORV_MM1_H
#define ZORV_MM1_H

#include <stdint.h>
#include <time.h>

#include "mime.h"
#include "pbuf.h"
#include "qap.h"
#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* X-Mms-Message-Type */
#define MMS_M_SEND_REQ 128
#define MMS_M_SEND_CONF 129
#define MMS_M_NOTIFICATION_IND 130
#define MMS_M_NOTIFYRESP_IND 131
#define MMS_M_RETRIEVE_CONF 132
#define MMS_M_ACKNOWLEDGE_IND 133
#define MMS_M_DELIVERY_IND 134

/* Header field codes, without the high bit that they carry on the wire */
#define MMS_FIELD_BCC 1
#define MMS_FIELD_CC 2
#define MMS_FIELD_CONTENT_LOCATION 3
#define MMS_FIELD_CONTENT_TYPE 4
#define MMS_FIELD_DATE 5
#define MMS_FIELD_DELIVERY_REPORT 6
#define MMS_FIELD_DELIVERY_TIME 7
#define MMS_FIELD_EXPIRY 8
#define MMS_FIELD_FROM 9
#define MMS_FIELD_MESSAGE_CLASS 10
#define MMS_FIELD_MESSAGE_ID 11
#define MMS_FIELD_MESSAGE_TYPE 12
#define MMS_FIELD_MMS_VERSION 13
#define MMS_FIELD_MESSAGE_SIZE 14
#define MMS_FIELD_PRIORITY 15
#define MMS_FIELD_READ_REPLY 16
#define MMS_FIELD_REPORT_ALLOWED 17
#define MMS_FIELD_RESPONSE_STATUS 18
#define MMS_FIELD_RESPONSE_TEXT 19
#define MMS_FIELD_SENDER_VISIBILITY 20
#define MMS_FIELD_STATUS 21
#define MMS_FIELD_SUBJECT 22
#define MMS_FIELD_TO 23
#define MMS_FIELD_TRANSACTION_ID 24

/* Part header field codes of the binary multipart body */
#define MMS_PARTFIELD_CONTENT_LOCATION 14
#define MMS_PARTFIELD_CONTENT_ID 64

/* X-Mms-Response-Status values that mms_decode leaves in *status */
#define MMS_STATUS_OK 128
#define MMS_STATUS_UNSPECIFIED 129
#define MMS_STATUS_CORRUPT 131

/* Address types of mms_getaddrtype (the values of qap_addrtype_t) */
#define MMS_ADDRTYPE_NONE -1
#define MMS_ADDRTYPE_PLMN 1
#define MMS_ADDRTYPE_IPV4 2
#define MMS_ADDRTYPE_IPV6 3
#define MMS_ADDRTYPE_EMAIL 4

/* Name tables, indexed by the token value minus 128 */
#define MMS_NMESSAGETYPES 7
#define MMS_NSTATUSES 5
#define MMS_NPRIORITIES 3
#define MMS_NMESSAGECLASSES 4
extern const char *const mms_messagetypes[MMS_NMESSAGETYPES];
extern const char *const mms_statuses[MMS_NSTATUSES];
extern const char *const mms_priorities[MMS_NPRIORITIES];
extern const char *const mms_messageclasses[MMS_NMESSAGECLASSES];

/* The highest number of the well-known media table (WAP-230 Appendix A). */
#define MMS_WELLKNOWN_MAX 54

/* The decoded MMS. Created by mms_create, freed by mms_destroy (which also
 * frees the body tree and the recipient lists), freed with its entry. */
typedef struct mms_t {
    int dlr;              /* delivery report requested: 1, 0; -1 unset */
    int messageclass;     /* X-Mms-Message-Class token (128 personal ... 131 auto) */
    int messagetype;      /* X-Mms-Message-Type (MMS_M_) */
    int transporttype;    /* set and read by the MMS connectors */
    int mmsversion;       /* X-Mms-MMS-Version byte; 144 (1.0) */
    int priority;         /* 128 low, 129 normal, 130 high */
    int readreply;        /* 1 when a read reply was requested; -1 unset */
    int reportallowed;    /* 1 when X-Mms-Report-Allowed is yes */
    int respstatus;       /* X-Mms-Response-Status byte; -1 unset */
    int sendervisibility; /* X-Mms-Sender-Visibility byte; -1 unset */
    int status;           /* X-Mms-Status byte; -1 unset */
    time_t date;          /* Date; -1 unset */
    long messagesize;     /* X-Mms-Message-Size; -1 unset */
    char *contentlocation, *from, *messageid, *resptext, *transactionid; /* owned */
    char *expirydate;     /* set and read by the MMS connectors; owned */
    pbuf_t to, cc, bcc;   /* texts (owned) as written in the PDU, type suffixes included */
    mimepart_t *body;     /* body: the binary multipart body, and its split parts */
    QE *qe;               /* the entry this MMS belongs to (not owned), or NULL */
    int papmajor, papminor; /* PAP push data kept for the PAP connector */
    char *pushid, *replacepushid; /* owned */
} mms_t;

mms_t *mms_create(void);
/* NULL accepted */
void mms_destroy(mms_t *mms);
/* Installs mms_destroy as the entries' release of their MMS (qe_set_hooks);
 * called once at start-up, before other threads handle entries. */
void mm1_init(void);

/* Decodes a PDU into a new mms_t bound to qe (which may be NULL; the caller
 * hangs the result on the entry). With an entry, MSGTYPE becomes 7 (MMS)
 * first, and the decoded values become its options as they are read.
 * *status ends at MMS_STATUS_OK, or on failure MMS_STATUS_CORRUPT with a
 * reason appended to statustext (when given), or MMS_STATUS_UNSPECIFIED
 * without one. Returns NULL on failure; the entry keeps the options set
 * until then. */
mms_t *mms_decode(QE *qe, const char *buf, int len, int *status, vbuf_t *statustext);
/* Splits mms->body->body into a new list mms->body->parts. A part that
 * cannot be read ends the split; the parts read until then stay. Returns
 * the number of parts read. */
int mms_parse_binarybody(mms_t *mms);
/* Reads a content-type value (a well-known media number, a type text, or a
 * value length with the type and its parameters) from the len bytes at
 * buf into the part's type, charset, name and related type and start.
 * Returns the bytes the value took, or -1 when it does not read. */
int mms_parse_contenttype(mimepart_t *part, const unsigned char *buf, int len);
/* The well-known media text of number n, NULL beyond the table */
const char *mms_wellknown_media(int n);
/* The number of a well-known media text (exact, or without regard to case
 * with nocase set), -1 when the table has none */
int mms_wellknown_number(const char *type, int nocase);

/* Setters: the member and the matching entry data (with a bound entry). */
void mms_setpriority(mms_t *mms, int b);
void mms_setreadreply(mms_t *mms, int b);
void mms_setmessageclass(mms_t *mms, int b);

/* Appends a NUL-terminated copy of length bytes of text to a recipient list. */
void mms_add_name(pbuf_t *list, const char *text, int length);
/* Classifies an MMS address by its type suffix ("/TYPE=PLMN", "/TYPE=IPV4",
 * "/TYPE=IPV6", any case): returns the MMS_ADDRTYPE_ and stores it in
 * *type; *len receives the length of the address before the suffix. */
int mms_getaddrtype(const char *address, int *type, int *len);
/* Strips the type suffix of the entry's SOURCEADDR and DESTADDR and stores
 * the types as SOURCEADDRTYPE and DESTADDRTYPE; an address whose type is
 * MMS_ADDRTYPE_NONE stays as it is. */
void mms_fixaddresstypes(struct connectorchild_t *cc, QE *qe);
/* The PDU-log name of a header field code; "UNKNOWN" beyond the table. */
const char *mms_getfield(int code);
/* Appends every live option to a PDU-log line: a stored header field as
 * its field name, ":" and its value in hex; any other option as its
 * keyword, ":" and its value (HTTP_HEADERS in hex, secrets masked). cc
 * (may be NULL) is the instance whose name goes into the log line of a key
 * without keyword. */
void mms_pdudump_oh(struct connectorchild_t *cc, const qap_oh_t *oh, vbuf_t *vbuf);
/* The same with the instance's name given as text (NULL for none). */
void mms_pdudump_oh_named(const char *name, const qap_oh_t *oh, vbuf_t *vbuf);
/* Prints the header members to standard output in mail-header form,
 * indented by level spaces. */
void mms_dump(const mms_t *mms, int level);

/* ---- encoder ------------------------------------------------------------ */

/* What the encoder takes from the sending instance. The connector-bound
 * encoder fills it from the instance: its name, its USEDELTIME setting
 * and its delivery-report rule. */
typedef struct mms_encodeinfo_t {
    const char *name; /* the instance's name in log lines; NULL for none */
    int usedeltime;   /* non-zero: the connector holds entries until DELTIME
                       * itself, and no Delivery-Time is written */
    /* The request value of the delivery-report rule for the entry and the
     * addresses (it may register the report to expect); NULL: none. */
    int (*dlrvalue)(void *arg, QE *qe, const char *sourceaddr, const char *destaddr);
    void *arg;
} mms_encodeinfo_t;

/* Appends the PDU for the entry to vbuf; info may be NULL (no instance).
 * sourceaddr and destaddr are the formatted addresses (NULL or empty for
 * none). *transactiontag, when given, receives the stored Transaction-Id
 * option that was written, or NULL. Returns the bytes appended. */
int mms_encode_with(vbuf_t *vbuf, const mms_encodeinfo_t *info, QE *qe,
                    const qap_option_t **transactiontag, const char *sourceaddr,
                    const char *destaddr);
/* mms_encode_with for the sending instance cc (NULL: none): its name, its
 * connector's USEDELTIME setting and its delivery-report rule
 * (connector_dlrvalue). */
int mms_encode(vbuf_t *vbuf, struct connectorchild_t *cc, QE *qe,
               const qap_option_t **transactiontag, const char *sourceaddr,
               const char *destaddr);
/* Empties vbuf and starts a PDU: the type (-1 gives M-Send.req), the given
 * Transaction-Id field bytes or (except for M-Retrieve.conf) a made-up
 * one, the given MMS-Version field bytes or 1.0, and Date = now. */
void mms_init(vbuf_t *vbuf, int messagetype, const char *transaction, int transactionlen,
              const char *version, int versionlen);
/* One header field: the code tag with its high bit, then the value. */
void mms_encode_tag(vbuf_t *vbuf, int tag, const char *text, int64_t value);
/* From (tag 9) or To (tag 23) with the address and its type suffix. */
void mms_encode_address(vbuf_t *vbuf, int tag, const char *address);
void mms_append_address(vbuf_t *vbuf, int tag, const char *addr, int addrlen, int addrtype);
void mms_append_sourceaddr(vbuf_t *vbuf, const char *addr, int len, int type);
void mms_append_destaddr(vbuf_t *vbuf, const char *addr, int len, int type);
/* A Content-Type field; related and start (may be NULL) are written for
 * application/vnd.wap.multipart.related. */
void mms_append_contenttype(vbuf_t *vbuf, const char *type, const char *related, const char *start);
/* One entry of a binary multipart body; contentid may be NULL. The body is
 * the part count as a uintvar followed by the entries. */
void mms_append_part(vbuf_t *vbuf, const char *body, int bodylength, const char *contentid,
                     const char *contenttype);
/* The same with the MIBenum of a text/plain body's charset (106 UTF-8,
 * 1000 UCS-2, ...; 0 or less: us-ascii, which readers take as ISO-8859-1). */
void mms_append_part_charset(vbuf_t *vbuf, const char *body, int bodylength,
                             const char *contentid, const char *contenttype, int mib);
/* A long integer */
void mms_encode_time(vbuf_t *vbuf, time_t t);
/* A value length, 0x81 (relative) and a long integer */
void mms_encode_relativetime(vbuf_t *vbuf, time_t t);
/* A value length, the charset as an integer value and the text; 01 81
 * for a NULL text. len below 0: up to the NUL. */
void mms_encode_encoded_string_value(vbuf_t *vbuf, const char *text, int len, int charset);

/* Creates the entry's MMS (qe->mms) when it has none, and completes it:
 * a body without parts is taken from the entry's MESSAGE and split; an MMS
 * not yet bound to an entry is bound to this one, its date set from
 * SENDERTS (else the entry's STARTSECS) and the stored HEADER options read
 * back (Date, Delivery-Time into DELTIME, Message-Class, Read-Reply,
 * Report-Allowed, Sender-Visibility, Message-ID, Response-Text,
 * Message-Size, Response-Status); a stored field that does not read within
 * its option is passed over. Returns qe->mms; NULL without an entry. */
mms_t *mms_createfromqe(QE *qe);

ZORV_END_DECLS

#endif
