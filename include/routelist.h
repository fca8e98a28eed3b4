/* Route lists.
 *
 * The route-list calls are declared ahead of the module: the connector
 * framework calls them, the tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. The route target (routelisttype.h) and rle_addout are here
 * already: the record codec reads targets of keyword sessions. */
#ifndef ZORV_ROUTELIST_H
#define ZORV_ROUTELIST_H

#include "queuetypedefs.h"
#include "routelisttype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;
typedef struct routelist_t routelist_t;

/* the list of the general key ROUTING; NULL when the key is unset */
extern routelist_t *globalroutelist;

routelist_t *routelist_load(routelist_t *previous, const char *file);
void routelist_loadall(void);
const char *routelist_filename(const routelist_t *list);
struct connector_t *routelist_route(struct connectorchild_t *cc, routelist_t *list, QE *qe,
                                    int *err);
/* Adds the connector of that name to the target's connectors; a name that
 * names no connector, or a target that already holds a group, is logged
 * at WARNING (naming filename when given) and left out. 0 when added, -1
 * when left out. Connector groups join when their module lands. */
int rle_addout(routetarget_t *target, const char *name, const char *filename);

ZORV_END_DECLS

#endif
