/* Routing of the parts of concatenated messages.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_CMR_H
#define ZORV_CMR_H

#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;

struct connector_t *cmr_route(struct connectorchild_t *cc, QE *qe);
void cmr_add(QE *qe, struct connector_t *inconnector, struct connector_t *outconnector);

ZORV_END_DECLS

#endif
