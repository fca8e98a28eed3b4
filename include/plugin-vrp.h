/* External-process plugins and URL handlers, as far as the plugin host
 * calls them.
 *
 * Declared ahead of the module: until its own issue lands the daemon links
 * the stand-ins of src/plugin-vrp.cpp, under which such a plugin or handler
 * offers no function. */
#ifndef ZORV_PLUGIN_VRP_H
#define ZORV_PLUGIN_VRP_H

#include "plugintype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct http_request_t;

/* makes config an external-process plugin run by server: 0, or -1 */
int plugin_vrp_init(http_pluginconfig_t *config, const char *server);
/* one call on a pooled context: 1 when a call was made, else 0 */
int plugin_make_call_vrp(pluginthread_t *thread, pluginrequest_t *request,
                         pluginresponse_t *response);
/* offers an HTTP request to an external-server URL handler: 1 taken */
int http_plugin_call_vrp(struct http_request_t *req, http_pluginconfig_t *handler);

ZORV_END_DECLS

#endif
