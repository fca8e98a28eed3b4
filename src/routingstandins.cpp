// Stand-ins for the daemon of the services that reception, routing and
// termination call and whose modules are still to come (route lists,
// concatenated-part routing, the delivery-report store, throughput
// statistics, charging, message ids). Each is weak: the module's own
// definition replaces it without a change here, and the tests answer the
// calls with their doubles.
#include "access.h"
#include "cmr.h"
#include "dlr.h"
#include "qe-db.h"
#include "qstats.h"
#include "routelist.h"

#define STANDIN __attribute__((weak))

extern "C" {

// no route list answers: entries without another route become orphans
STANDIN connector_t *routelist_route(connectorchild_t *, routelist_t *, QE *, int *)
{
    return nullptr;
}
STANDIN void routelist_loadall(void) {}
STANDIN const char *routelist_filename(const routelist_t *)
{
    return nullptr;
}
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
