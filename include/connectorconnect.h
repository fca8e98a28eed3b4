/* Making sessions: the accept leadership and accept pass of INCOMING
 * connectors with the peer's address check and the session's user, and the
 * connect step and connects of OUTGOING instances. */
#ifndef ZORV_CONNECTORCONNECT_H
#define ZORV_CONNECTORCONNECT_H

#include "connector.h"
#include "connectorserver.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* the session loop's connect step: 1 when it acted, 0 when it did nothing;
 * sets dobreak->dobreak when the session loop must end */
int connector_connect_if_needed(connectorthread_t *ct, int isidle, connector_dobreak_t *dobreak);
/* Settles the mail domain of a connector that delivers by mail domain
 * (others: 0 at once). The caller has made the entry it took the
 * instance's current entry first. 0: go on, the caller takes the current
 * entry back and sends it. -1: not now: no mail domain can be used (the
 * current entry went to the retry rules with 501 "Domain Missing"), or the
 * entry's domain is not the open session's (that session was closed, the
 * entry stays the current entry, no attempt counted). */
int connector_usedomain(connectorthread_t *ct, struct domaininfo_t *domaininfo);
/* installs a new connection on an instance */
void cc_new_connection(connectorchild_t *cc, int fd);

ZORV_END_DECLS

#endif
