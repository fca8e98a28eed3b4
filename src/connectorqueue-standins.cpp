// Stand-in until the keyword-store module provides it (see kwstore.h): the
// keyword-store record that the enqueue of a routed entry makes. Nothing is
// kept, so nothing must be undone later.
#include "kwstore.h"

extern "C" {

int kwstore_add(struct connectorchild_t *, QE *, const char *, const char *, const char *)
{
    return 0;
}

} // extern "C"
