// Double of the OIS module's set-up (a test that names "ois" on its
// "// zorv-real:" line links the module instead): it installs the test
// protocol, so the framework's tests run it under PROTOCOL OIS.
#include "ois.h"
#include "recorder.h"
#include "testproto.h"

using namespace zorvtest::recorder;

extern "C" {

void ois_func_setup(struct connector_t *c) { rec(__func__, 0, c); testproto_func_setup(c); }

} // extern "C"
