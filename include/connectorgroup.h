/* Connector groups: CONNECTORGROUP sections whose members share the
 * messages routed to the group.
 *
 * Stand-in: the creation of all groups and the look-up by name are
 * declared for their callers and provided by src/connectorgroup.cpp, which
 * knows no group yet (every name is unknown); the module's own issue
 * replaces them. */
#ifndef ZORV_CONNECTORGROUP_H
#define ZORV_CONNECTORGROUP_H

#include "confutils.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct connectorgroup_t connectorgroup_t;

/* 0, or non-zero when a section failed in test mode */
int connectorgroup_create_all(dynconf3_t *dc3, int test);
/* the group of that name; NULL when there is none or it is gone */
connectorgroup_t *connectorgroup_get(const char *name);

ZORV_END_DECLS

#endif
