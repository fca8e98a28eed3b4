// Double of the merging of received parts (a test that names "merge" on
// its "// zorv-real:" line links the module instead): the release of a
// connector's sets is recorded.
#include "memory.h"
#include "merge.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

void merge_in_info_free(void *r) { rec(__func__, 0, r); zorv_free(r); }

} // extern "C"
