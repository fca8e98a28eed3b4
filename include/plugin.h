/* The plugin host: the registry of PLUGIN sections, the worker threads of
 * shared-library plugins, calls with their time-out, reloads, stop and
 * free (src/plugin.cpp); the records of requests, responses and usages
 * (src/plugintype.cpp).
 *
 * Hooks run on a plugin's worker threads (shared libraries) or on the
 * caller's thread (HTTP and external-process plugins), with no lock of
 * the caller's held. The framework's tests answer the calls with the
 * doubles of tests/support/doubles (plugins.cpp, neighbours.cpp);
 * tests/pluginhost runs the real host. */
#ifndef ZORV_PLUGIN_H
#define ZORV_PLUGIN_H

#include "plugintype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

http_pluginconfig_t *plugin_find(const char *name);
/* 0 go on, otherwise a gateway result code; the request is consumed */
int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                pluginresponse_t **responsep);
int pluginconfig_have(const http_pluginconfig_t *config, int function);
/* Requests and responses. A request handed to plugin_call comes from
 * pluginrequest_create or pluginrequest_dup: the call decides, under the
 * request's still_waiting_lock, whether the caller or a worker frees it. */
pluginrequest_t *pluginrequest_create(void);
void pluginrequest_init(pluginrequest_t *request);
/* the same instance, entry, function, status and report, a copy of a
 * non-empty vbuf; argument and routes empty */
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request);
/* frees what the request owns (argument, response list, vbuf, lock,
 * routes); NULL allowed */
void pluginrequest_clear(pluginrequest_t *request);
void pluginrequest_free(pluginrequest_t *request);
pluginresponse_t *pluginresponse_create(void);
void pluginresponse_init(pluginresponse_t *response);
/* route is left to the caller, which takes it over; NULL allowed */
void pluginresponse_clear(pluginresponse_t *response);
void pluginresponse_free(pluginresponse_t *response);
/* "unknown" for a number without a name; never NULL */
const char *plugin_function_name(int number);
/* the number of a function name (len < 0: the whole text), -1 for none;
 * exported for plugin libraries */
int plugin_function_no(const char *name, int len);
pluginusage_t *pluginusage_create(void);
/* releases a connector's plugin usage with its configuration */
void pluginusage_free(void *usage);
typedef void (*plugin_foreach_func_t)(http_pluginconfig_t *config, void *arg);
void plugin_foreach_ro(plugin_foreach_func_t func, void *arg);
/* every loaded plugin, with its request queue and its workers */
void plugin_foreach(plugin_foreach_func_t func, void *arg);

struct connector_t;
typedef struct dynconf3_t dynconf3_t;
typedef void (*plugin_connector_func_t)(struct connector_t *connector, void *arg);

/* Reads the PLUGIN sections (start-up and refresh): 0, or -1 when a
 * plugin cannot be set up. A refresh builds the list aside and publishes
 * it: plugin_find and plugin_call stay safe meanwhile. */
int plugin_createall(dynconf3_t *dc3);
/* brings the workers to INSTANCES and has every worker run after_reload
 * once before it returns: 0, or -1 when a thread cannot be started */
int plugins_start(dynconf3_t *dc3);
/* func(connector, arg) for each connector named in names (commas or white
 * space between them), or every connector not removed when names is NULL */
void plugin_foreach_connector(const char *names, plugin_connector_func_t func, void *arg);
/* stops every plugin's workers and pooled contexts (shut-down, early) */
void plugin_stop_all(void);
/* frees every plugin (shut-down, late) */
void plugin_shutdown(void);
/* the entry point for function numbers 1 to 8 and 20 to 25, else NULL */
plugin_hook_t plugin_get_c_function(http_pluginqueue_t *queue, int function);

ZORV_END_DECLS

#endif
