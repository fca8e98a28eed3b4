/* Submission parameters of HTTP requests: a form-encoded query or body, or
 * the members of one JSON object, named by the message option keywords
 * (SOURCEADDR, DESTADDR, MESSAGE ...). The few parameters a submission
 * needs directly sit in fields of postdata_t, every other parameter is kept
 * as an entry to be copied into the message's options.
 *
 * The other direction: the request formats of the HTTP client connector
 * (keyword=value pairs, the Mobileway and Swapcom web interfaces, URL
 * templates, JSON, and the batched XML request) and the keyword queues
 * that collect messages for batches.
 *
 * Threads: a postdata_t belongs to the thread that parsed it; the formats
 * work on data of the calling thread. The keyword queues are shared by
 * every instance of every HTTP client connector and guarded by one lock
 * (kq_init); a claimed queue is read by the one instance that claimed it. */
#ifndef ZORV_HTTPUTIL_H
#define ZORV_HTTPUTIL_H

#include <time.h>

#include "pbuf.h"
#include "qap.h"
#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* undecoded form names longer than this are no names */
#define POSTDATA_MAX_NAME 63

/* one kept parameter */
typedef struct pdentry_t {
    qap_kwh_t *key; /* the keyword-table entry of an option keyword, not owned; else NULL */
    char *keyname;  /* owned copy of a name that is no option keyword; else NULL */
    vbuf_t value;
} pdentry_t;

typedef struct postdata_t {
    qap_msgtype_t msgtype; /* MSGTYPE; 0 when not given */
    pbuf_t *dests;         /* owned vbuf_t, one per DESTADDR value, in order */
    pbuf_t *entries;       /* owned pdentry_t, every other parameter, in order */
    vbuf_t id;
    vbuf_t sourceaddr;
    vbuf_t username;
    vbuf_t password;
    vbuf_t message;
    vbuf_t impersonated;
} postdata_t;

postdata_t *postdata_create(void);
/* NULL does nothing */
void postdata_free(postdata_t *pd);
pdentry_t *pdentry_create(void);
void pdentry_free(void *entry);

/* Form-encoded text; NULL only for NULL input. */
postdata_t *postdata_parse(const char *data);
/* A JSON text; NULL when it is not valid JSON or its top level is not an
 * object. */
postdata_t *postdata_parse_json(const char *text, int len);
/* Files one parameter under its name; nothing when an argument is NULL or
 * len is 0 (len < 0: the text up to its NUL). */
void postdata_add(postdata_t *pd, const char *key, const char *value, int len);
/* sourceaddr := the value converted from UTF-8 to ISO-8859-1 */
void postdata_add_sourceaddr(postdata_t *pd, const char *value, int len);

/* ---- request formats of the HTTP client connector -------------------------------- */

struct connectorchild_t;
struct connectorinfo_t;
struct connectorthread_t;
struct connector_t;
struct cookiejar_t;
struct http_request_t;
struct message_t;
struct url_t;

/* key "=" value "&" when value is not NULL */
void http_append(vbuf_t *out, const char *key, const char *value);
/* keyword "=" decimal value and the separator, unless value equals
 * defvalue or is the lowest integer */
void http_appendnondefault(vbuf_t *out, const char *keyword, int value, const char *sep,
                           int seplen, int defvalue);
/* prefix, the quoted member name, ": " and the value */
void vbuf_append_json_int(vbuf_t *out, const char *prefix, const char *name, int value);
/* only when value > limit */
void vbuf_append_json_int_if_larger_than(vbuf_t *out, const char *prefix, const char *name,
                                         int value, int limit);
/* only when the text is not empty; JSON-escaped between double quotes */
void vbuf_append_json_string(vbuf_t *out, const char *prefix, const char *name,
                             const char *value, int len);
void vbuf_append_json_vbuf(vbuf_t *out, const char *prefix, const char *name, const vbuf_t *value);
/* the bytes in hexadecimal between double quotes */
void vbuf_append_json_vbuf_hex(vbuf_t *out, const char *prefix, const char *name,
                               const vbuf_t *value);
/* Between double quotes: a text already in the form of a JSON string's
 * contents (the JSON connector's outgoing charset escapes it) as it is,
 * any other text with the double quote, the backslash and the bytes below
 * 0x20 escaped; bytes from 0x80 pass as they are. Either way the text
 * stays inside its string. */
void vbuf_append_json_vbuf_opaque(vbuf_t *out, const char *prefix, const char *name,
                                  const vbuf_t *value);
/* Swapcom addresses: "&", "=", "#", "%" and bytes below 0x21 or above
 * 0x7E percent-encoded, every other byte as it is */
void http_append_query_safe(vbuf_t *out, const char *bytes, int len);

/* 1 when the entry goes to a URL of its own whose host or port differ from
 * the connector's ADDRESS: such a request carries no credentials of the
 * connector (only those written in that URL) */
int http_url_is_foreign(struct connector_t *connector, const struct url_t *url);

/* The keyword=value pairs of a flat message, each followed by sep; ci
 * (may be NULL) gives the credentials. 0. */
int http_gendata_qap(vbuf_t *out, const char *sep, int seplen, struct connectorinfo_t *ci,
                     struct message_t *m);
/* The keyword=value request (GET query, or POST form for SMSCOP 2 and 3):
 * 0, or the unpack's result code. */
int http_gendata_qap_all(int smscop, struct http_request_t *req, struct connectorthread_t *ct,
                         QE *qe);
/* The Mobileway body and the Swapcom query: 0, or 11 when the text came
 * out of its conversion as nothing (connector_text_lost). */
int http_gendata_mobileway(vbuf_t *body, struct connectorchild_t *cc, QE *qe, vbuf_t *destaddr);
int http_gendata_swapcom(vbuf_t *url, struct connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr,
                         vbuf_t *destaddr);
/* 0 when a format that carries a text and nothing else (HTTP-DYNAMIC,
 * HTTP-MOBILEWAY) can carry the message; 11, with a WARNING, when its
 * header holds more than a concatenation element (the ports of a WAP push,
 * any other element) or its text is 8-bit. A text part whose header is a
 * concatenation element alone goes as its text: these formats do not join
 * parts. */
int http_text_only_check(struct connectorchild_t *cc, QE *qe);
/* the request's URL expanded as a template: 0, or the unpack's code */
int http_gendata_dynamic(struct http_request_t *req, struct connectorthread_t *ct, QE *qe);
/* the JSON body: 0, or the unpack's result code */
int http_gendata_json(struct http_request_t *req, struct connectorthread_t *ct, QE *qe);

/* ---- keyword queues ---------------------------------------------------------------- */

#define KQ_F_CLAIMED 0x1
/* the age in seconds beyond which the first queue is sent unfilled */
#define KQ_MAX_AGE 3

typedef struct keywordqueue_t {
    int flags;      /* KQ_F_CLAIMED */
    time_t first;   /* when the first message was added to the empty queue */
    char *keyword;  /* owned */
    const struct connector_t *connector; /* whose messages it holds, not owned */
    pbuf_t *messages; /* message_t, oldest first */
} keywordqueue_t;

typedef struct kqinfo_t {
    int remaining;
    pbuf_t *list;
} kqinfo_t;

typedef struct arcorinfo_t {
    struct connectorchild_t *cc;
    vbuf_t *vbuf;
    struct tm tm;
} arcorinfo_t;

/* Creates the lock of the keyword queues once; kq_cleanup frees the queues
 * left (with their messages and entries) and the lock. */
void kq_init(void);
void kq_cleanup(void);
keywordqueue_t *kq_create(const struct connector_t *connector, const char *keyword, time_t now);
void kq_free(void *queue);
/* Adds the flat message (ownership passes to the queue) to the queue of
 * its connector and keyword: that queue, claimed, when it now holds at
 * least maxsize messages and was not claimed; else NULL. */
keywordqueue_t *kq_add(struct message_t *m, const struct connector_t *connector, int maxsize,
                       time_t now);
/* the connector's first queue, claimed, when it is more than KQ_MAX_AGE
 * seconds old and not claimed; else NULL */
keywordqueue_t *kq_extractold(const struct connector_t *connector, time_t now);
/* moves up to n messages from the front of the queue to the end of list;
 * the number moved */
int kq_extractfirst(keywordqueue_t *queue, pbuf_t *list, int n);
/* after an exchange: an empty queue is removed and freed, else its claim
 * is cleared */
void kq_release(keywordqueue_t *queue);
/* number of queues (all connectors) */
int kq_count(void);

/* The batched XML request of list (message_t) with its request id, written
 * on the instance's connection: 0, or 13 when the write failed. */
int http_send_arcor(struct connectorthread_t *ct, pbuf_t *messages, struct cookiejar_t *jar,
                    vbuf_t *requestid);
/* the XML document alone, as http_send_arcor writes it */
void http_arcor_document(arcorinfo_t *info, pbuf_t *messages);

ZORV_END_DECLS

#endif
