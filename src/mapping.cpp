// Stand-in until the module's own issue lands (see mapping.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "mapping.h"

#include "memory.h"

extern "C" {

void mapping_free(mapping_t *set) { zorv_free(set); }

int mapping_apply(const mapping_t *, int, const vbuf_t *, vbuf_t *) { return -1; }

} // extern "C"
