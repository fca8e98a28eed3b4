/* Black and white lists of addresses.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/acl.cpp for the
 * calls the framework makes. */
#ifndef ZORV_ACL_H
#define ZORV_ACL_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct acl_t acl_t;

#define ACL_TYPE_BLACK 0
#define ACL_TYPE_WHITE 1

acl_t *acl_load(const char *file, int type);
void acl_destroy(acl_t *list);

ZORV_END_DECLS

#endif
