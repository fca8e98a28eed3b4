/* Entries without a connector.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_ORPHANS_H
#define ZORV_ORPHANS_H

#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* -1: orphans are not kept */
extern int orphans_maxsize;

void orphan_add(QE *qe, int saveit);
typedef int (*orphans_func_t)(QE *qe, void *arg);
QE *orphans_extract(orphans_func_t func, void *arg);
void orphans_foreach(orphans_func_t func, void *arg, int do_unlock);
void orphans_unlock(void);
void orphans_flush(int flush);
void orphans_reroute(void);

ZORV_END_DECLS

#endif
