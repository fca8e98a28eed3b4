// Double of the GSM modem connector's set-up and loop (a test that names
// "gsm" on its "// zorv-real:" line links the connector instead). The
// module's codec is linked into every test, so these answer through the
// linker's --wrap (tests/CMakeLists.txt): the set-up installs the test
// protocol, so the framework's tests run it under PROTOCOL GSM; the loop is
// recorded and returns.
#include "gsm.h"
#include "recorder.h"
#include "testproto.h"

using namespace zorvtest::recorder;

extern "C" {

void __wrap_gsm_func_setup(struct connector_t *c) { rec("gsm_func_setup", 0, c); testproto_func_setup(c); }
int __wrap_gsm_serve(struct connectorthread_t *ct) { return (int)rec("gsm_serve", 0, ct); }

} // extern "C"
