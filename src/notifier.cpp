// Stand-in until the module's own issue lands (see notifier.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "notifier.h"

#include "memory.h"

extern "C" {

void notifier_free(notifiers_t *notifiers) { zorv_free(notifiers); }
void notify_state_change(struct connectorchild_t *, int) {}
void notify_flood(struct connectorchild_t *, const char *) {}

notifiers_t *notifier_create_from_list(const pbuf_t *) { return nullptr; }

} // extern "C"
