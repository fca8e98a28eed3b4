/* The CIMD2 and SMSCI protocol module.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_CIMD2_H
#define ZORV_CIMD2_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;

void cimd2_func_setup(struct connector_t *connector);

ZORV_END_DECLS

#endif
