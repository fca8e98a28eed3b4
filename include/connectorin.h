/* Message reception: the entries built for messages received on an
 * instance, and the hand-over of an entry straight to a connector.
 *
 * Declared ahead of the module for the callers that need them now (the
 * notifiers, the orphan list); the tests answer them with the doubles of
 * tests/support/doubles/modules/connectorin.cpp, and the daemon links the
 * stand-ins of src/connectorin.cpp until the module's own issue provides
 * them. */
#ifndef ZORV_CONNECTORIN_H
#define ZORV_CONNECTORIN_H

#include "connector.h"
#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* A new entry for a message received on the instance (NULL allowed), owned
 * by the caller: created now (STARTSECS, STARTMSECS), with the session's
 * address and user, the connector's name (CONNECTOR), default validity and
 * queue priority, and a new id. */
QE *connector_createqe(connectorchild_t *cc);
/* Hands qe to target (after its REDIRECT), bypassing the route lists, on
 * behalf of the instance cc; the entry passes in every case. 0 or a
 * gateway result code; id, when given, receives the entry's id. */
int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id);
/* Routes qe (to the proxy partner, or by the route decision) and queues
 * it on behalf of cc; an entry without a target becomes an orphan. The
 * entry passes in every case. 0 or a gateway result code. */
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
/* Ends qe with a final status on instance cc (event log, route log,
 * delivery report, plugin result) and frees it. */
void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int event_flags, int status,
                           int errorcode);
/* Ends an expired qe on cc with the expiry event and status EXPIRED. */
void connector_doexpire(QE *qe, connectorchild_t *cc);

ZORV_END_DECLS

#endif
