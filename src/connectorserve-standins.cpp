// Stand-ins for the daemon of the session serve loops that accepting and
// connecting call, until their module is built. Each is weak: the module's
// own definition replaces it without a change here.
#include "connectorserve.h"
#include "connectorserver.h"

#define STANDIN __attribute__((weak))

extern "C" {

// an accepted session is not served: it is closed at once
STANDIN int protocol_server(connectorchild_t *cc)
{
    connector_disconnect(cc);
    return 0;
}

STANDIN int check_pollreceive(connectorthread_t *, int, void *)
{
    return 0;
}

} // extern "C"
