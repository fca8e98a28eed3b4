// Double of the substitution lists (a test that names "subst" on its
// "// zorv-real:" line links the module instead).
#include "memory.h"
#include "recorder.h"
#include "subst.h"

using namespace zorvtest::recorder;

extern "C" {

sublist_t *sublist_append(sublist_t *l, const char *t, int n) { return (sublist_t *)rec(__func__, (intptr_t)l, l, t, n); }
void sublist_free(sublist_t *l) { rec(__func__, 0, l); zorv_free(l); }
int sublist_exec(const sublist_t *l, const vbuf_t *s, vbuf_t *o) { return (int)rec(__func__, 0, l, s, o); }

} // extern "C"
