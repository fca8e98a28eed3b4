// Stand-in for the daemon until the queue module provides the start-up
// load of stored entries (connectorqueue.h): the entry is let go from
// memory only, so that its stored copy waits for the real load.
#include "connectorqueue.h"
#include "queue.h"

extern "C" {

int connector_load_one(QE *qe, const char *, void *)
{
    qe_free2(qe, 0);
    return 0;
}

} // extern "C"
