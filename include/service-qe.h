/* The message store over a named web service: the service is the queue.
 * An entry handed to a connector's queue is posted to "/qe/store" and
 * freed, an instance that can send asks "/qe/next", a finished entry is
 * posted to "/qe/remove", and "/qe/queuesize" gives a connector's count.
 * Bodies are JSON objects whose values are all strings; option values are
 * taken as ISO-8859-1, so that every byte travels as one character and
 * comes back as that byte. Any thread may call these. */
#ifndef ZORV_SERVICE_QE_H
#define ZORV_SERVICE_QE_H

#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;
struct qe_match_t;
struct service_t;

/* the service used (start-up, before any request) */
void qe_service_set(struct service_t *service);
/* 0, or 14 when the request failed; qebuf (or NULL) receives the body */
int qe_service_save(struct connector_t *connector, QE *qe, vbuf_t *qebuf);
/* A new entry fetched for the instance's connector (and the user when not
 * empty), marked QE_FLAG_FROM_SERVICE; NULL when the service has none. */
QE *qe_service_next_for(struct connectorchild_t *cc, const char *username);
/* The store's next operation: qe_service_next_for with the selection's
 * instance and user. */
QE *qe_service_next(struct qe_match_t *match);
/* 0 whatever the service answered */
int qe_service_remove(QE *qe);
/* frees the entry without asking the service */
void qe_service_release(QE *qe);
/* the connector's count at the service, 0 when the request failed */
int qe_service_queuesize(struct connector_t *connector);

/* the request bodies, for the tests */
void qe_service_store_body(vbuf_t *body, const char *connectorname, QE *qe);
/* the entry a "/qe/next" reply describes, or NULL */
QE *qe_service_parse_next(const char *reply, int len);

ZORV_END_DECLS

#endif
