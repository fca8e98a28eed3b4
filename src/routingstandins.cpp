// Stand-ins for the daemon of the services that reception, routing,
// termination and report messages call and whose modules are still to come
// (concatenated-part routing, throughput statistics, charging, message ids,
// the HLR look-up answers of the HTTP server). Each is weak: the module's
// own definition replaces it without a change here, and the tests answer
// the calls with their doubles.
#include "access.h"
#include "cmr.h"
#include "httpserver.h"
#include "qe-db.h"
#include "queue.h"
#include "qstats.h"

#define STANDIN __attribute__((weak))

extern "C" {

STANDIN connector_t *cmr_route(connectorchild_t *, QE *)
{
    return nullptr;
}
STANDIN void cmr_add(QE *, connector_t *, connector_t *) {}
// no look-up waits for an answer yet: the report message is dropped
STANDIN void hlrlookup_reply(connectorchild_t *, QE *qe)
{
    qe_free(qe);
}
STANDIN void qstats_inc(qstats_t *, time_t) {}
STANDIN void access_charge(connectorchild_t *) {}
STANDIN int qe_db_getid(QE *)
{
    return 0;
}

} // extern "C"
