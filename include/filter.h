/* Shared charge lists.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_FILTER_H
#define ZORV_FILTER_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct filterlist_t filterlist_t;

filterlist_t *filterlist_findbyname(const char *file);

ZORV_END_DECLS

#endif
