// Double of the CIMD2 module's set-up (a test that names "cimd2" on its
// "// zorv-real:" line links the module instead): it installs the test
// protocol, so the framework's tests run it under PROTOCOL CIMD2.
#include "cimd2.h"
#include "recorder.h"
#include "testproto.h"

using namespace zorvtest::recorder;

extern "C" {

void cimd2_func_setup(struct connector_t *c) { rec(__func__, 0, c); testproto_func_setup(c); }

} // extern "C"
