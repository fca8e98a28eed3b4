/* Connector queues and enqueue.
 *
 * Stand-in: only the queue order (queuecompare), the release of a part
 * list's merge record (qe_mergeinfo_free) and a plain form of putting an
 * entry back (connector_addqe, connector_retryqe) are provided here
 * (src/connectorqueue.cpp), so that connectors can be created and entries
 * handed back; the stand-in order sorts entries by address and is replaced
 * by the queue order of the module's own issue. The other enqueue calls are
 * declared for their callers. */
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

ZORV_END_DECLS

#endif
