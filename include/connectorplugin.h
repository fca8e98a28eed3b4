/* A connector's plugins and URL handlers: their configuration (the PLUGIN
 * and URLHANDLER keys, read by section processing into the connector's
 * draft block) and the calls of its plugins at the framework's fixed
 * points.
 *
 * Configuration. Each configuration block owns its own plugin usages and
 * URL-handler records, and a published record is never changed: a refresh
 * that keeps a URLHANDLER line gives the new block a record of its own,
 * which takes over the worker queue of the record it replaces (the queue
 * is held by count, see plugintype.h), while the old record and its
 * library go with the old block.
 *
 * Calls of a connector's plugins at the framework's fixed points: before a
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

/* ---- configuration (section processing, on the refreshing thread) ---- */

/* The usages of every PLUGIN value (vbuf_t elements of values), in order;
 * NULL when a name failed (logged). Sets bit 0x1 of *flags when a plugin
 * has a before-route hook. The list owns its usages (pluginusage_free). */
pbuf_t *connector_loadplugins(connector_t *connector, const pbuf_t *values, int *flags);
/* one value, split at commas (blanks are kept): 0, or -1 at a name that failed */
int connector_loadpluginlist(connector_t *connector, pbuf_t *list, const char *value,
                             int *flags);
/* one piece "name" or "name:argument": 0, or -1 when the plugin is unknown
 * or has no worker queue */
int connector_loadplugin(connector_t *connector, pbuf_t *list, const char *piece, size_t len,
                         int *flags);
/* The handler records of every URLHANDLER value ("prefix:library:function"),
 * in order; records that failed to load are kept, marked failed. NULL
 * without values. A script handler needs PERL_SERVER of the snapshot being
 * applied (connector_building_snapshot). */
pbuf_t *connector_parse_urlhandlers(const pbuf_t *values);
/* one value's record, appended to list */
http_pluginconfig_t *connector_parse_urlhandler(const char *value, pbuf_t *list);
/* Installs the new records (taken over, NULL allowed) into *list (the
 * draft's urlhandlers, created when needed), paired with the records of
 * the block in service: each new record takes over the worker queue of the
 * first equal old record not yet paired, in order; failed records are
 * dropped. 0, or -1 when the section must fail (an old handler's queue has
 * no instances). */
int connector_set_pluginconfigs(connector_t *connector, pbuf_t **list, pbuf_t *new_records);
/* appends the records of new_records that did not fail (their file time
 * stamps checked first), frees the failed ones and new_records itself */
void connector_append_nonfailed_configs(connector_t *connector, pbuf_t *list,
                                        pbuf_t *new_records);
/* equal file names (or both absent) and equal function names (or both absent) */
int http_pluginconfig_equal(const http_pluginconfig_t *a, const http_pluginconfig_t *b);
/* 1 when the record is marked for removal (logged) */
int http_pluginconfig_should_remove(const http_pluginconfig_t *record);

ZORV_END_DECLS

#endif
