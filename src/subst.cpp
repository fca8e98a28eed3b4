// Stand-in until the module's own issue lands (see subst.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "subst.h"

#include "memory.h"

extern "C" {

void sublist_free(sublist_t *list) { zorv_free(list); }

sublist_t *sublist_append(sublist_t *list, const char *, int) { return list; }

} // extern "C"
