/* The keyword store.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_KWSTORE_H
#define ZORV_KWSTORE_H

#include "kwstoretype.h"
#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

/* -1 when the entry lacks the received addresses; cc may be NULL */
int kwstore_add(struct connectorchild_t *cc, QE *qe, const char *source, const char *destination,
                const char *remoteid);

ZORV_END_DECLS

#endif
