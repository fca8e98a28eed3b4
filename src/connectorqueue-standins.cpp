// Stand-ins until the delivery-report and keyword-store modules provide
// them (see dlr.h, kwstore.h): the registration of a report request and the
// keyword-store record that the enqueue of a routed entry makes. Nothing is
// kept, so nothing must be undone later.
#include "dlr.h"
#include "kwstore.h"

extern "C" {

void dlr_add(struct connectorchild_t *, QE *, int) {}
int kwstore_add(struct connectorchild_t *, QE *, const char *, const char *, const char *)
{
    return 0;
}

} // extern "C"
