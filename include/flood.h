/* The per-destination flood filter of a connector.
 *
 * Stand-in: only the release (flood_free) is provided here (src/flood.cpp),
 * for the configuration block; the filter comes with the module's own
 * issue. */
#ifndef ZORV_FLOOD_H
#define ZORV_FLOOD_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct flood_t flood_t;

void flood_free(flood_t *flood);

ZORV_END_DECLS

#endif
