/* Calls of a connector's plugins at the framework's fixed points: before a
 * received message is accepted, before routing, for routing, before and
 * after sending, and around delivery reports.
 *
 * A call runs the chain over the connector's plugin list (its PLUGIN key,
 * in order): each plugin that offers the function is called with a copy of
 * the chain's request, the route name and route data chosen by earlier
 * plugins are handed on, and the first non-zero result stops the chain and
 * is its result. The chain runs on the calling thread, which waits for each
 * plugin's answer; its state is local to the call, and no lock of the
 * framework is held while a plugin runs. */
#ifndef ZORV_CONNECTORPLUGIN_H
#define ZORV_CONNECTORPLUGIN_H

#include "connector.h"
#include "plugintype.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct dlrinfo_t;

/* The state of one chain call. */
typedef struct pluginarg_t {
    int ret;                       /* the first non-zero result; 0 while all passed */
    pluginrequest_t request;       /* the template each plugin's request is copied from */
    pluginresponse_t **responsep;  /* where the last response is kept; NULL: none kept */
    vbuf_t route, route_data;      /* chosen by earlier plugins of the chain */
} pluginarg_t;

void pluginarg_init(pluginarg_t *arg, int function, connectorchild_t *cc);
void pluginarg_destroy(pluginarg_t *arg);
/* Calls one plugin of the chain (skipped once the chain has refused, or
 * when the plugin does not offer the function). */
void connector_plugincall(pluginusage_t *usage, pluginarg_t *arg);
/* The chain result; the last response through responsep (the caller frees
 * it with its route), or freed when responsep is NULL. With responsep and
 * an instance, a refusal is written to the event log as RECEIVE with the
 * refusing plugin's name. */
int connector_plugin(connectorchild_t *cc, int function, QE *qe, pluginresponse_t **responsep);
/* The result of one given plugin usage (route lists call plugins so). */
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int function, QE *qe,
                                 pluginresponse_t **responsep);
/* The target a route plugin names (owned by the caller), or NULL; on a
 * refusal *errorcode receives the response's error code (0 first). */
char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *errorcode);
/* 0, or the refusal: the response's error code when it has one (its text
 * then in errormessage, which is emptied first), else the plugin's result. */
int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errormessage);
/* The chain with a delivery report and no entry; the response is freed. */
void connector_plugin_dlr(connectorchild_t *cc, int function, struct dlrinfo_t *dlrinfo);
/* The chain with a status and a text for the entry, without a response. */
void connector_plugin_result(connectorchild_t *cc, int function, QE *qe, int status,
                             const char *text);

ZORV_END_DECLS

#endif
