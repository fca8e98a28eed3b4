/* Route lists.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_ROUTELIST_H
#define ZORV_ROUTELIST_H

#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;
typedef struct routelist_t routelist_t;

routelist_t *routelist_load(routelist_t *previous, const char *file);
void routelist_loadall(void);
const char *routelist_filename(const routelist_t *list);
struct connector_t *routelist_route(struct connectorchild_t *cc, routelist_t *list, QE *qe,
                                    int *err);

ZORV_END_DECLS

#endif
