/* Directory-information records.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_DIRINFO_H
#define ZORV_DIRINFO_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct dirinfo_t dirinfo_t;

void dirinfo_addchild(dirinfo_t *dirinfo);

ZORV_END_DECLS

#endif
