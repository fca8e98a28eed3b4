/* The HTTP server of INCOMING HTTP connectors.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_HTTPSERVER_H
#define ZORV_HTTPSERVER_H

#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorthread_t;

struct connectorchild_t;

int http_server(struct connectorthread_t *ct);
/* Takes the report message of an HLR look-up (owned from now on) and
 * answers the waiting "/hlrlookup" request of its MESSAGEIDIN. */
void hlrlookup_reply(struct connectorchild_t *cc, QE *qe);

ZORV_END_DECLS

#endif
