// Stand-in until the module's own issue lands (see storage.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "storage.h"

#include "memory.h"

extern "C" {

void map_free(map_t *map) { zorv_free(map); }

} // extern "C"
