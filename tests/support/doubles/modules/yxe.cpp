// Double of the external-program module (a test that names "yxe" on its
// "// zorv-real:" line links the module instead): the set-up installs the
// test protocol, so the framework's tests run it under PROTOCOL YXE; the
// send loop and the helper's start and stop only record their calls, and
// no process is forked.
#include "recorder.h"
#include "testproto.h"
#include "yxe.h"

using namespace zorvtest::recorder;

extern "C" {

void yxe_func_setup(struct connector_t *c) { rec(__func__, 0, c); testproto_func_setup(c); }
int yxe_serve(struct connectorthread_t *ct) { return (int)rec(__func__, 0, ct); }
int yxehelper_init(void) { return (int)rec(__func__, 0); }
void yxehelper_shutdown(void) { rec(__func__, 0); }
void yxe_update_retries(struct connectorchild_t *cc, int level, int command, int status)
{
    rec(__func__, 0, cc, level, command, status);
}
void yxe_pdudump(struct connectorchild_t *cc, const char *text) { rec(__func__, 0, cc, text); }

} // extern "C"
