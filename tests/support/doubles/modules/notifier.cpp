// Double of the notifier module (a test that names "notifier" on its
// "// zorv-real:" line links the module instead).
#include "memory.h"
#include "notifier.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

notifiers_t *notifier_create_from_list(const pbuf_t *v) { return recp<notifiers_t>(__func__, v); }
void notifier_free(notifiers_t *n) { rec(__func__, 0, n); zorv_free(n); }
void notify_state_change(struct connectorchild_t *cc, int s) { rec(__func__, 0, cc, s); }
void notify_queue_size(struct connectorchild_t *cc) { rec(__func__, 0, cc); }
void notify_flood(struct connectorchild_t *cc, const char *d) { rec(__func__, 0, cc, d); }

} // extern "C"
