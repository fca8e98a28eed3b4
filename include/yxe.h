/* The external-program connector.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_YXE_H
#define ZORV_YXE_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorthread_t;

void yxe_func_setup(struct connector_t *connector);
int yxe_serve(struct connectorthread_t *ct);

ZORV_END_DECLS

#endif
