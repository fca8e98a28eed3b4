/* Routing of the parts of concatenated messages: the first part of a
 * message received on a connector with CMR records the connector it was
 * routed to, and the later parts follow it there with the same target
 * options, whatever the route lists would choose by then.
 *
 * An entry is keyed by the concatenation reference, the source and the
 * destination address, and counts each part number once: it ends when
 * every part was seen, or CMREXPIRE seconds (monotonic clock) after it was
 * made. Connector threads look up and record entries concurrently; the
 * main thread expires them. */
#ifndef ZORV_CMR_H
#define ZORV_CMR_H

#include <time.h>

#include "queuetypedefs.h"
#include "routelisttype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;

/* For a part of a concatenated message received on a CMR connector whose
 * entry exists: applies the recorded target's user name and SET: options
 * to qe and returns the recorded connector (NULL when it no longer
 * exists). NULL for any other message. */
struct connector_t *cmr_route(struct connectorchild_t *cc, QE *qe);
/* Records the connector (and a copy of target, or an empty target) that a
 * part received on a CMR connector was routed to. */
void cmr_add_target(QE *qe, struct connector_t *inconnector, struct connector_t *outconnector,
                    const routetarget_t *target);
void cmr_add(QE *qe, struct connector_t *inconnector, struct connector_t *outconnector);
/* The expiry pass with CMREXPIRE of the current configuration (default 60
 * seconds; 0 or less: entries live until their last part). */
void cmr_expire(void);
/* The same pass at the monotonic second now with lifetime; the number of
 * entries removed. */
int cmr_expire_at(time_t now, long lifetime);
/* the number of entries in progress */
int cmr_size(void);
/* Frees every entry (shut-down). */
void cmr_destroy(void);

ZORV_END_DECLS

#endif
