// Stand-in until the module's own issue lands (see acl.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "acl.h"

#include "memory.h"

extern "C" {

void acl_destroy(acl_t *list) { zorv_free(list); }

acl_t *acl_load(const char *, int) { return nullptr; }

} // extern "C"
