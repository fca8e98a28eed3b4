// Double of concatenated-message routing (a test that names "cmr" on its
// "// zorv-real:" line links the module instead): every call is recorded;
// cmr_route answers what the test set (NULL).
#include "cmr.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

struct connector_t *cmr_route(struct connectorchild_t *cc, QE *qe) { return recp<struct connector_t>(__func__, cc, qe); }
void cmr_add(QE *qe, struct connector_t *i, struct connector_t *o) { rec(__func__, 0, qe, i, o); }
void cmr_add_target(QE *qe, struct connector_t *i, struct connector_t *o, const routetarget_t *t) { rec(__func__, 0, qe, i, o, t); }
void cmr_expire(void) { rec(__func__, 0); }
int cmr_expire_at(time_t now, long l) { return (int)rec(__func__, 0, (long long)now, (long long)l); }
int cmr_size(void) { return (int)rec(__func__, 0); }
void cmr_destroy(void) { rec(__func__, 0); }

} // extern "C"
