/* Serving a session: the serve loops of the worker threads (which loop
 * serves which protocol, the session loop of the message-centre protocols,
 * the per-pass checks, taking and sending the next entry, keep-alive and
 * polls, the ROUTE worker, HOLD) and the reader thread of a message-centre
 * session. */
#ifndef ZORV_CONNECTORSERVE_H
#define ZORV_CONNECTORSERVE_H

#include "connector.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* serves one accepted incoming connection (called by the accept pass) */
int protocol_server(connectorchild_t *cc);
/* serves one session on the worker */
int connector_sms_serve(connectorthread_t *ct);
/* starts a reader when the session is up and none runs */
void connector_start_reader(connectorthread_t *ct);

ZORV_END_DECLS

#endif
