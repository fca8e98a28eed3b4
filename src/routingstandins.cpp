// Stand-ins for the daemon of the services that reception, routing and
// termination call and whose modules are still to come (concatenated-part
// routing, the delivery-report store, throughput
// statistics, charging, message ids). Each is weak: the module's own
// definition replaces it without a change here, and the tests answer the
// calls with their doubles.
#include "access.h"
#include "cmr.h"
#include "dlr.h"
#include "qe-db.h"
#include "qstats.h"

#define STANDIN __attribute__((weak))

extern "C" {

STANDIN connector_t *cmr_route(connectorchild_t *, QE *)
{
    return nullptr;
}
STANDIN void cmr_add(QE *, connector_t *, connector_t *) {}
STANDIN void dlr_send(connectorchild_t *, QE *, int, int, vbuf_t *) {}
STANDIN void qstats_inc(qstats_t *, time_t) {}
STANDIN void access_charge(connectorchild_t *) {}
STANDIN int qe_db_getid(QE *)
{
    return 0;
}

} // extern "C"
