// Stand-in until the delivery-report module provides it (see dlr.h): the
// registration of a report request that the enqueue of a routed entry
// makes. Nothing is kept, so nothing must be undone later.
#include "dlr.h"

extern "C" {

void dlr_add(struct connectorchild_t *, QE *, int) {}

} // extern "C"
