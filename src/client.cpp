// The management tools' connection layer. Until the tools themselves
// arrive it holds the null forms of the daemon's notifiers, flood filter,
// session state machine, concatenated-part routing and connector groups:
// a tool's connector is made by hand, never from a configuration, so it
// has none of them. Stands for notifier, flood, csm, csmstep,
// connectorgroup, cmr and the routing stand-ins.
#include "cmr.h"
#include "connectorgroup.h"
#include "csm.h"
#include "flood.h"
#include "httpserver.h"
#include "memory.h"
#include "notifier.h"
#include "queue.h"

extern "C" {

notifiers_t *notifier_create_from_list(const pbuf_t *)
{
    return nullptr;
}
void notifier_free(notifiers_t *) {}
void notify_state_change(struct connectorchild_t *, int) {}
void notify_queue_size(struct connectorchild_t *) {}
void notify_flood(struct connectorchild_t *, const char *) {}

flood_t *flood_from_string(const char *)
{
    return nullptr;
}
void flood_free(flood_t *flood)
{
    zorv_free(flood);
}
// 0: no flooding
int flood_isok(struct connectorchild_t *, QE *, time_t)
{
    return 0;
}

csm_t *csm_create(zorvcond_t *)
{
    return nullptr;
}
void csm_free(csm_t *csm)
{
    zorv_free(csm);
}
int csm_handle_event(csm_t *, csm_event_t, void *)
{
    return 0;
}

connector_t *connector_get_routing_target(const char *, QE *, int *)
{
    return nullptr;
}
int connectorgroup_create_all(dynconf3_t *, int)
{
    return 0;
}
connectorgroup_t *connectorgroup_get(const char *)
{
    return nullptr;
}
void connectorgroup_foreach(connectorgroup_func_t, void *) {}
int qap_gengroupinfo(connectorthread_t *, qap_oh_t *)
{
    return 0;
}

struct connector_t *cmr_route(struct connectorchild_t *, QE *)
{
    return nullptr;
}
void cmr_add(QE *, struct connector_t *, struct connector_t *) {}

// the tools serve no HTTP connection
int http_server(struct connectorthread_t *)
{
    return 0;
}

// The report message is owned by the call: dropped, as no look-up waits.
void hlrlookup_reply(struct connectorchild_t *, QE *qe)
{
    qe_free(qe);
}

} // extern "C"
