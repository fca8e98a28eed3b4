/* Closing sessions (declared for their callers; the module's own issue
 * provides them). Stand-in: the walkers that count instances while all
 * connectors close are provided by src/connectorserver.cpp. */
#ifndef ZORV_CONNECTORSERVER_H
#define ZORV_CONNECTORSERVER_H

#include "connector.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

void connector_disconnect(connectorchild_t *cc);
void connector_gentleclose(connectorchild_t *cc);
int connector_force_close(connector_t *connector, int mode, int instance, const char *username);

/* Walkers over the instances of all connectors while they close
 * (connector_foreach callbacks, on the calling thread): */
/* adds the instance's sent operations awaiting a response to *(int *)arg;
 * a parked instance is skipped */
void cc_count_outstanding(connectorchild_t *cc, void *arg);
/* counts, in the connector_closing_t of arg, a session still up that is
 * neither the initiator's, waiting for the listening leadership nor parked */
void connectorchild_closeall2(connectorchild_t *cc, void *arg);
/* adds 1 to *(int *)arg for an instance whose session or reader still
 * lives, and asks it again to end (cc_signalone) */
void cc_countalive(connectorchild_t *cc, void *arg);

ZORV_END_DECLS

#endif
