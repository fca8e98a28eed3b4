// Double of the HTTP module's calls from the connector framework (a test
// that names "http" on its "// zorv-real:" line links the module instead):
// the set-up installs the test protocol, so the framework's tests run it
// under PROTOCOL HTTP; the serve loop is recorded.
#include "http.h"
#include "recorder.h"
#include "testproto.h"

using namespace zorvtest::recorder;

extern "C" {

void http_func_setup(struct connector_t *c) { rec(__func__, 0, c); testproto_func_setup(c); }
int http_serve(struct connectorthread_t *ct) { return (int)rec(__func__, 0, ct); }
void http_cleanup(void) {}

} // extern "C"
