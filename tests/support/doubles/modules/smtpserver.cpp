// Double of the SMTP server's session (a test that names "smtpserver" on
// its "// zorv-real:" line links the module instead): the session is
// recorded.
#include "recorder.h"
#include "smtpserver.h"

using namespace zorvtest::recorder;

extern "C" {

int smtp_server(struct connectorthread_t *ct) { return (int)rec(__func__, 0, ct); }

} // extern "C"
