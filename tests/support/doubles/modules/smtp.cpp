// Double of the SMTP client's set-up and loop (a test that names "smtp" on
// its "// zorv-real:" line links the module instead): the set-up installs
// the test protocol, so the framework's tests run it under PROTOCOL SMTP.
#include "recorder.h"
#include "smtp.h"
#include "testproto.h"

using namespace zorvtest::recorder;

extern "C" {

void smtp_func_setup(struct connector_t *c) { rec(__func__, 0, c); testproto_func_setup(c); }
int smtp_serve(struct connectorthread_t *ct) { return (int)rec(__func__, 0, ct); }

} // extern "C"
