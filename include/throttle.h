/* Throttles of a connector.
 *
 * Stand-in: only the release (throttle_free) is provided here
 * (src/throttle.cpp), for the configuration block; the throttle itself
 * comes with the module's own issue. */
#ifndef ZORV_THROTTLE_H
#define ZORV_THROTTLE_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct throttle_t throttle_t;

void throttle_free(throttle_t *throttle);

ZORV_END_DECLS

#endif
