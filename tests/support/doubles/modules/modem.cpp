// Double of the modem calls of the connector framework (a test that names
// "modem" on its "// zorv-real:" line links the module instead): each call
// is recorded; the open and the dial succeed, the answer and the wait for
// a text fail, unless the test answers otherwise.
#include "modem.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

int modem_open(struct connectorchild_t *cc) { return (int)rec(__func__, 0, cc); }
int modem_connect(struct connectorchild_t *cc, const char *p) { return (int)rec(__func__, 0, cc, p); }
int modem_answer(struct connectorchild_t *cc) { return (int)rec(__func__, -1, cc); }
void modem_disconnect(struct connectorchild_t *cc, int k) { rec(__func__, 0, cc, k); }
int mwait_for_message(FaxData *f, const char *t, const deadline_t *d) { return (int)rec(__func__, -1, f, t, d); }

} // extern "C"
