/* Tokyo Cabinet hash-file stores.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_TCDRIVER_H
#define ZORV_TCDRIVER_H

#include <tchdb.h>

#include "mutex.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

#define TC_INIT_EXISTING 0x1

int tc_init2(const char *name, TCHDB **handle, int cachesize, int flags);
void tc_close(TCHDB *handle);
void tc_close_and_remove_empty(TCHDB *handle, mutex_t *lock, const char *name);

ZORV_END_DECLS

#endif
