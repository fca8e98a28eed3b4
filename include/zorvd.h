/* The daemon's control calls that drive the connector framework.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_ZORVD_H
#define ZORV_ZORVD_H

#include "dynconf3.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

int get_options(int argc, char **argv);
int run(void);
int update_connectors(dynconf3_t *dc3, int update, int testonly, int init_db);

ZORV_END_DECLS

#endif
