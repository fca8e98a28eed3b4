/* Regular-expression substitution lists.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/subst.cpp for the
 * calls the framework makes. */
#ifndef ZORV_SUBST_H
#define ZORV_SUBST_H

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct sublist_t sublist_t;

/* appends to list (a new list for NULL) and returns it; length -1: strlen */
sublist_t *sublist_append(sublist_t *list, const char *text, int length);
void sublist_free(sublist_t *list);
int sublist_exec(const sublist_t *list, const vbuf_t *subject, vbuf_t *outbuf);

ZORV_END_DECLS

#endif
