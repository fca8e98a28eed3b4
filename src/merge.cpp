// Stand-in until the module's own issue lands (see merge.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "merge.h"

#include "memory.h"

extern "C" {

void merge_in_info_free(void *record) { zorv_free(record); }

} // extern "C"
