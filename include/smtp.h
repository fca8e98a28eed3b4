/* The SMTP client.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_SMTP_H
#define ZORV_SMTP_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorthread_t;

void smtp_func_setup(struct connector_t *connector);
int smtp_serve(struct connectorthread_t *ct);

ZORV_END_DECLS

#endif
