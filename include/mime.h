/* MIME parser: an Internet mail or a MIME body becomes a mimemail_t with
 * the top-level addresses, subject and priority, the options carried in
 * "X-ZORV-Option-" header fields, a tree of parts with decoded bodies, and
 * one plain text body in a target character set. */
#ifndef ZORV_MIME_H
#define ZORV_MIME_H

#include "pbuf.h"
#include "qap.h"
#include "rfc822.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* Parse flags (mimeflags) */
#define MIMEFLAG_SUBJECT 1     /* the caller wants the subject */
#define MIMEFLAG_EMAIL 4       /* only the top header block; the rest is the raw body */
#define MIMEFLAG_SENDER 8      /* the caller wants the sender */
#define MIMEFLAG_GSM 16        /* target character set GSM 7-bit */
#define MIMEFLAG_LATIN1 32     /* target ISO-8859-1 */
#define MIMEFLAG_UCS2 64       /* target UCS-2 */
#define MIMEFLAG_NOCONVERT 128 /* no target: text is not converted */

/* Bounds of what a parse accepts; a mail beyond them is refused (NULL). The
 * header blocks of every part are bounded by RFC822_MAX_LINE per field and
 * RFC822_MAX_FIELDS fields. */
#define MIME_MAX_DEPTH 32     /* multiparts nested in one another */
#define MIME_MAX_BOUNDARY 250 /* characters of a boundary parameter */

/* Known header labels, matched without case by prefix */
typedef enum mime_header_t {
    HEADER_MIMEVERSION = 0,
    HEADER_CONTENTTYPE,
    HEADER_CONTENTTRANSFERENCODING,
    HEADER_XPRIORITY,
    HEADER_FROM,
    HEADER_TO,
    HEADER_SUBJECT,
    HEADER_CONTENTDISPOSITION,
    HEADER_CONTENTID,
    HEADER_MESSAGEID,
    HEADER_REFERENCES,
    MIME_NHEADERS
} mime_header_t;

typedef enum mime_encoding_t {
    ENCODING_NONE = 0,
    ENCODING_QP = 1,
    ENCODING_BASE64 = 2,
    ENCODING_BINARY = 3,
    ENCODING_7BIT = 4
} mime_encoding_t;

typedef struct mimepart_t {
    int charset;         /* charset code of the part (see mime_parse) */
    char *content_type;  /* owned, may be NULL */
    char *id;            /* Content-ID; owned, may be NULL */
    char *name;          /* name or filename parameter; owned, may be NULL */
    char *related_type;  /* multipart "type" parameter; owned, may be NULL */
    char *related_start; /* multipart "start" parameter; owned, may be NULL */
    vbuf_t *body;        /* decoded body of a leaf; NULL for a multipart */
    pbuf_t *parts;       /* children of a multipart (owning); NULL for a leaf */
    pbuf_t *headers;     /* rfc822_headerfield_t of the part (owning), in order */
} mimepart_t;

typedef struct mimemail_t {
    int charset;     /* charset of the last part with one, 0 when none */
    char *from;      /* main value of the top-level From; owned, may be NULL */
    char *to;        /* main value of the top-level To; owned, may be NULL */
    vbuf_t subject;  /* top-level Subject, encoded words decoded */
    int mimeflags;
    int maxsize;     /* most bytes kept in body; 0: no limit */
    int priority;    /* 1 for a high-priority mail */
    qap_oh_t oh;     /* options from "X-ZORV-Option-", Message-ID and References */
    char *boundary;  /* the caller's boundary, kept for the caller; owned */
    vbuf_t *body;    /* converted text (and octet-stream bytes), or the raw e-mail body */
    pbuf_t *parts;   /* one node: the message's own part (owning) */
    pbuf_t *headers; /* every top-level header field (owning), in order */
} mimemail_t;

mimemail_t *mime_parse(const char *msg, int msglen, int maxsize, int mimeflags,
                       const char *boundary);
mimemail_t *mime_parse2(const char *msg, int msglen, int maxsize, int msgtype, int usesubject,
                        int usesender, const char *boundary, int charcode);
int mime_charcode2flag(int charcode);
/* Appends text in charset to message, converted to the mail's target set;
 * stores the resulting charset code in *part_charset when given. 0, or -1
 * when the text cannot be converted. */
int mime_append_converted(vbuf_t *message, const mimemail_t *mail, const char *data, int datalen,
                          const char *charset, int *part_charset);
void mime_decodeheader(const char *src, vbuf_t *dest);
mimepart_t *mime_findsmil(pbuf_t *parts);
mimepart_t *mime_findpart(pbuf_t *parts, const char *name);
int mime_countnamedleafs(pbuf_t *parts);

mimemail_t *mimemail_create(void);
void mimemail_free(mimemail_t *mail);
void mimemail_freepart(void *part);
/* The part takes body and moves every field of headers (may be NULL) into
 * a list of its own, leaving headers empty. */
mimepart_t *mimepart_create(const char *type, const char *id, const char *name, const char *start,
                            const char *starttype, vbuf_t *body, pbuf_t *headers);

/* ---- writer ------------------------------------------------------------- */

/* What the writer takes from the sending instance's connector. The
 * connector-bound caller fills it from the instance: its name, its
 * connector's protocol and subprotocol and its MMS_TEXT_CHARSET code. */
typedef struct mime_conninfo_t {
    const char *name; /* the instance's name in log lines; NULL for none */
    int protocol;     /* PROTOCOL_ of connector.h */
    int subprotocol;  /* SUBPROTOCOL_ of connector.h */
    int textcharset;  /* charset code of text parts the connector builds */
} mime_conninfo_t;

/* Fills info from the sending instance cc; false (info untouched) for a
 * NULL instance or one without a connector. */
int mime_conninfo_from_instance(struct connectorchild_t *cc, mime_conninfo_t *info);

/* Longest boundary of one multipart depth: the base, "." and the depth */
#define MIME_MAX_WRITTEN_BOUNDARY 79

/* Writing context of mime_encodepart, shared by the parts of one run. */
typedef struct mimeinfo_t {
    int level;       /* multipart depth; 0 for the call on the top-level part */
    vbuf_t *headers; /* header lines of the top-level part; pointed at vbuf
                      * once the top-level multipart's header line is written */
    vbuf_t *vbuf;    /* everything else */
    const vbuf_t *boundary; /* base of the boundaries: depth n uses base "." n */
    const mime_conninfo_t *cc; /* the sending instance; NULL for none, where no
                                * protocol variation applies and text parts
                                * keep their bytes */
} mimeinfo_t;

/* Writes one part and, for a multipart (parts not NULL), its children as
 * MIME text. No value from the part (type, names, ids, its own header
 * fields) puts a CR or LF into a header line, and quoted values have '"'
 * and '\\' escaped. An MM7 leaf without a Content-ID gets one: its name,
 * else a text made from the part's address. Text is converted to UTF-8 only
 * when the part is written as UTF-8: from ISO-8859-1 (or an unknown
 * charset) and from UCS-2; other bytes are written unchanged. */
void mime_encodepart(mimepart_t *part, mimeinfo_t *info);

ZORV_END_DECLS

#endif
