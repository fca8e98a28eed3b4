/* The OIS protocol module.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_OIS_H
#define ZORV_OIS_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;

void ois_func_setup(struct connector_t *connector);

ZORV_END_DECLS

#endif
