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

/* tc_init2 flags: open an existing file only (a missing one is no error
 * and leaves the handle NULL); never move a broken file aside */
#define TC_INIT_EXISTING 0x1
#define TC_INIT_KEEP_BROKEN 0x2

/* Opens the hash file <spool directory>/<name>.hdb, set up for use by
 * several threads; 0, or -1 after logging. */
int tc_init2(const char *name, TCHDB **handle, int cachesize, int flags);
/* closes and deletes the handle; NULL is ignored */
void tc_close(TCHDB *handle);
/* When the store holds no records: closes it, destroys the lock, sets both
 * pointers to NULL and deletes the file; otherwise nothing. The lock is
 * taken around the record count only; a NULL lock is neither taken nor
 * destroyed (the caller then holds its own lock across the call). */
void tc_close_and_remove_empty(TCHDB **handle, mutex_t **lock, const char *name);

ZORV_END_DECLS

#endif
