// Double of the mapping module (a test that names "mapping" on its
// "// zorv-real:" line links the module instead).
#include "mapping.h"
#include "memory.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

mapping_t *mapping_load(const char *f) { return recp<mapping_t>(__func__, f); }
void mapping_free(mapping_t *m) { rec(__func__, 0, m); zorv_free(m); }
int mapping_apply(const mapping_t *m, int t, const vbuf_t *s, vbuf_t *d) { return (int)rec(__func__, -1, m, t, s, d); }

} // extern "C"
