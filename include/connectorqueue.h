/* Connector queues and enqueue.
 *
 * Stand-in: only the queue order (queuecompare), the release of a part
 * list's merge record (qe_mergeinfo_free), a plain form of putting an
 * entry back (connector_addqe, connector_retryqe), of re-routing a queue
 * (connector_reroute_queue) and of its size (connector_queuesize) are
 * provided here (src/connectorqueue.cpp), so that connectors can be
 * created, entries handed back, queue sizes read and the queues of
 * removed connectors emptied; the stand-in order sorts entries by address
 * and is replaced by the queue order of the module's own issue. The other
 * enqueue calls are declared for their callers. */
#ifndef ZORV_CONNECTORQUEUE_H
#define ZORV_CONNECTORQUEUE_H

#include "connector.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

int queuecompare(const void *a, const void *b);
void qe_mergeinfo_free(void *mergeinfo);

int connector_add_to_user(connector_t *connector, QE *qe, int saveit);
int connector_addqe(connector_t *connector, QE *qe);
int connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                            qeid_t *id);
void connector_queue_delete(connectorthread_t *ct, QE *qe);
/* Queues an entry again after a failed attempt (or ends it when it may not
 * be retried); ownership passes. */
void connector_retryqe(connectorchild_t *cc, QE *qe);
/* Routes the connector's queued entries anew (a blocked or removed
 * connector); with orphan_unknown, an entry without a route goes to the
 * orphans. The stand-in has no route decision: with orphan_unknown every
 * entry goes to the orphans, otherwise the queue stays as it is. */
void connector_reroute_queue(connector_t *connector, int orphan_unknown);
/* The number of entries queued on the connector; with plus_db also those
 * kept only in a message-store service (counted again at most once a
 * second, now being the program clock's second). The stand-in counts its
 * one queue. */
int connector_queuesize(connector_t *connector, time_t now, int plus_db);
/* The message store's start-up load: queues an entry read from the store
 * on the named connector ("" or unknown: the orphans) without writing it
 * again; a login entry is dropped with its stored copy. Ownership passes. */
int connector_load_one(QE *qe, const char *connectorname, void *arg);

ZORV_END_DECLS

#endif
