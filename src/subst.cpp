// Stand-in until the module's own issue lands (see subst.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "subst.h"

#include "memory.h"

extern "C" {

void sublist_free(sublist_t *list) { zorv_free(list); }

int sublist_exec(const sublist_t *, const vbuf_t *, vbuf_t *) { return 0; }

} // extern "C"
