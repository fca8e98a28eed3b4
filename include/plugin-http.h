/* HTTP plugins: web services that receive each plugin call as a JSON post.
 *
 * Until the module's calls land, the daemon links the stand-ins of
 * src/plugin-http.cpp, under which an HTTP plugin offers no function. */
#ifndef ZORV_PLUGIN_HTTP_H
#define ZORV_PLUGIN_HTTP_H

#include "plugintype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* makes config an HTTP plugin (again): sets the functions it offers */
void plugin_http_init(http_pluginconfig_t *config);
/* a pooled context's web client, and its end */
void *plugin_http_thread_start(http_pluginconfig_t *config);
void plugin_http_thread_stop(void *client);
/* one call on a pooled context: 1 when a call was made, else 0 */
int plugin_http_make_call(pluginthread_t *thread, pluginrequest_t *request,
                          pluginresponse_t *response);

ZORV_END_DECLS

#endif
