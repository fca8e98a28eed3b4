// Doubles of the reply-address pools' calls (a test that names "sat" on its
// "// zorv-real:" line links the module instead): the look-up and the two
// entry points are recorded with their arguments and answer 0 or NULL
// unless the test answered them. Bindings are made and released by the
// real src/satentry.cpp, so that the record codec and the spool can be
// tested.
#include "recorder.h"
#include "sat.h"

using namespace zorvtest::recorder;

extern "C" {

satpool_t *satpool_find(const char *n) { return recp<satpool_t>(__func__, n); }
int sat_create(struct connectorchild_t *cc, QE *qe, int i, vbuf_t *s, vbuf_t *d) { return (int)rec(__func__, 0, cc, qe, i, s, d); }
int sat_restore(struct connectorchild_t *cc, QE *qe, int i, vbuf_t *s, vbuf_t *d) { return (int)rec(__func__, 0, cc, qe, i, s, d); }

} // extern "C"
