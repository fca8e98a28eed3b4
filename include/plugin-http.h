/* HTTP plugins: web services that receive each plugin call as a JSON post
 * (one libcurl handle per pooled context) and answer with "key=value"
 * lines. */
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

/* switches a function off after a 404 answer (until the next reload) */
void plugin_http_got_404(http_pluginconfig_t *config, int function);
/* The call's JSON body; masked 1: the copy for the log, the connector's
 * password shown as "***". Returns the length. */
int plugin_http_append_request(vbuf_t *out, http_pluginconfig_t *config,
                               pluginrequest_t *request, int masked);
/* reads a service's "key=value" answer into the response (and the
 * request's message and report) */
void plugin_http_parse_response(pluginrequest_t *request, pluginresponse_t *response,
                                const vbuf_t *answer);

ZORV_END_DECLS

#endif
