/* Closing sessions (declared for their callers; the module's own issue
 * provides them). */
#ifndef ZORV_CONNECTORSERVER_H
#define ZORV_CONNECTORSERVER_H

#include "connector.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

void connector_disconnect(connectorchild_t *cc);
void connector_gentleclose(connectorchild_t *cc);
int connector_force_close(connector_t *connector, int mode, int instance, const char *username);

ZORV_END_DECLS

#endif
