// Double of the MMS client's loop (a test that names "mmsclient" on its
// "// zorv-real:" line links the module instead).
#include "mmsclient.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

int mms_serve(struct connectorthread_t *ct) { return (int)rec(__func__, 0, ct); }

} // extern "C"
