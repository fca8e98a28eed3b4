/* The HTTP protocol module.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_HTTP_H
#define ZORV_HTTP_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorthread_t;

void http_func_setup(struct connector_t *connector);
int http_serve(struct connectorthread_t *ct);

ZORV_END_DECLS

#endif
