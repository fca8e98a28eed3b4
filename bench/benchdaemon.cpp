// The daemon's own services that the management server calls, for the
// benchmarks, which link the daemon's modules without its main module.
// No benchmark serves management requests: these only satisfy the link.
#include "vbuf.h"
#include "zorvd.h"

extern "C" {

void zorvd_get_servername(vbuf_t *out)
{
    if (out)
        vbuf_append(out, "ZORV");
}

int zorvd_refresh(int, struct connectorchild_t *)
{
    return 1;
}

} // extern "C"
