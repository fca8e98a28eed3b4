// Double of the management-protocol server (a test that names "qapserver"
// on its "// zorv-real:" line links the module instead): the calls the
// connector framework makes are recorded.
#include "qapserver.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

int qap_server(struct connectorthread_t *ct) { return (int)rec(__func__, 0, ct); }
int qap_process_batch(struct connectorthread_t *ct) { return (int)rec(__func__, 0, ct); }

} // extern "C"
