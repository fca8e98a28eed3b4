// Stand-in until the module's own issue lands (see mapping.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "mapping.h"

#include "memory.h"

extern "C" {

void mapping_free(mapping_t *set) { zorv_free(set); }

// a set that maps nothing: a MAPPING key does not fail the section before
// the tables can be read
mapping_t *mapping_load(const char *) { return (mapping_t *)zorv_calloc(1, 1); }

} // extern "C"
