/* Submission parameters of HTTP requests: a form-encoded query or body, or
 * the members of one JSON object, named by the message option keywords
 * (SOURCEADDR, DESTADDR, MESSAGE ...). The few parameters a submission
 * needs directly sit in fields of postdata_t, every other parameter is kept
 * as an entry to be copied into the message's options.
 *
 * Threads: a postdata_t belongs to the thread that parsed it. */
#ifndef ZORV_HTTPUTIL_H
#define ZORV_HTTPUTIL_H

#include "pbuf.h"
#include "qap.h"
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

ZORV_END_DECLS

#endif
