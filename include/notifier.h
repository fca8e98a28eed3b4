/* Notifiers of state changes, queue sizes and floods.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/notifier.cpp for
 * the calls the framework makes. */
#ifndef ZORV_NOTIFIER_H
#define ZORV_NOTIFIER_H

#include "pbuf.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
typedef struct notifiers_t notifiers_t;

notifiers_t *notifier_create_from_list(const pbuf_t *values);
/* releases a connector's notifiers with its configuration */
void notifier_free(notifiers_t *notifiers);
void notify_state_change(struct connectorchild_t *cc, int state);
void notify_queue_size(struct connectorchild_t *cc);
void notify_flood(struct connectorchild_t *cc, const char *destination);

ZORV_END_DECLS

#endif
