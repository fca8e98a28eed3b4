/* Reply-address pools.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_SAT_H
#define ZORV_SAT_H

#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
typedef struct satpool_t satpool_t;

satpool_t *satpool_find(const char *name);
int sat_create(struct connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr,
               vbuf_t *destaddr);
int sat_restore(struct connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr,
                vbuf_t *destaddr);

ZORV_END_DECLS

#endif
