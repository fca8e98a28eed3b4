/* Connector notifiers: short text messages a connector sends about itself
 * to an operator when one of its instances changes state, when its queue
 * grows beyond a threshold, and when its flood filter detects flooding.
 *
 * Each value of the connector key NOTIFY defines one notifier:
 *   STATECHANGE:interval:connector:destaddr
 *   QUEUESIZE>threshold:interval:connector:destaddr
 *   FLOOD:interval:connector:destaddr
 * each optionally followed by ':' and NAME=value options separated by ','
 * (any option but the system's), added to every notification. The interval
 * is seconds, or minutes with 'm' ("5m"), or seconds with 's'. A notifier
 * stays silent for interval seconds after each notification, and a queue
 * size notifier fires only when the queue, with the message being inserted,
 * is longer than its threshold.
 *
 * The notifiers belong to the connector's configuration block; the reports
 * come from any instance thread, read the block under a pin of their own
 * and hold no lock of this module while the notification is queued. A
 * notification never triggers notifiers itself: while one is handed over
 * on a thread, that thread's reports do nothing, so a notifier that sends
 * through its own connector cannot feed on its own messages. */
#ifndef ZORV_NOTIFIER_H
#define ZORV_NOTIFIER_H

#include <sys/time.h>

#include "mutex.h"
#include "pbuf.h"
#include "qap.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

typedef enum notifier_type_t {
    NOTIFIER_STATE_CHANGE = 0,
    NOTIFIER_QUEUE_SIZE_OVER = 1,
    NOTIFIER_FLOOD = 2,
} notifier_type_t;
#define NOTIFIER_TYPES 3

typedef struct notifier_t {
    int interval;              /* seconds of silence after a notification */
    int value;                 /* threshold of a queue-size notifier */
    struct timeval not_before; /* wall clock; silent until then; under lock */
    mutex_t *lock;
    char *connector;           /* name of the connector that sends the notification */
    char *destaddr;
    qap_oh_t oh;               /* options added to every notification */
} notifier_t;

/* A connector's notifiers by type, each slot NULL or a list of notifier_t
 * (owned) in configuration order. */
typedef struct notifiers_t {
    pbuf_t *lists[NOTIFIER_TYPES];
} notifiers_t;

/* values: vbuf_t texts of NOTIFY. NULL for no values, or when any value
 * does not parse (the connector then has no notifier at all). */
notifiers_t *notifier_create_from_list(const pbuf_t *values);
/* releases a connector's notifiers with its configuration */
void notifier_free(notifiers_t *notifiers);
void notify_state_change(struct connectorchild_t *cc, int state);
/* called for each message about to be inserted into one of the connector's
 * queues; does nothing when the connector has no queue-size notifier. It
 * counts the queues under the connector's queuelock and may queue a
 * notification: the caller holds no queue lock. */
void notify_queue_size(struct connectorchild_t *cc);
void notify_flood(struct connectorchild_t *cc, const char *destination);

notifier_t *notifier_create(void);
void notifier_destroy(notifier_t *notifier);

/* The wall-clock seam: the default is gettimeofday. Tests install their own
 * before reports run; NULL restores the default. */
typedef void (*notifier_clock_t)(struct timeval *now);
void notifier_set_clock(notifier_clock_t clock);

ZORV_END_DECLS

#endif
