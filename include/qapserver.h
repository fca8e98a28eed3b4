/* The management-protocol session loop.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_QAPSERVER_H
#define ZORV_QAPSERVER_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorthread_t;

int qap_server(struct connectorthread_t *ct);
int qap_process_batch(struct connectorthread_t *ct);

ZORV_END_DECLS

#endif
