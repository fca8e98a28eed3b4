/* Plugin and URL-handler configurations and their library binding. The
 * framework's tests answer these with the doubles of
 * tests/support/doubles/neighbours.cpp; the URL handlers' dispatch of HTTP
 * requests is not here yet. */
#ifndef ZORV_HTTPPLUGIN_H
#define ZORV_HTTPPLUGIN_H

#include "plugintype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct http_request_t;

/* An empty plugin or URL-handler record with a worker queue of its own
 * (held once). */
http_pluginconfig_t *http_pluginconfig_create(void);
/* Loads the library of a URL handler written as a shared library and
 * resolves its function: 1 ok, 0 failure. */
int http_pluginconfig_open(http_pluginconfig_t *config);
/* marks the record for reload when its file changed, failed when it is
 * gone; closes the library a reopening retired (after its calls end) */
void http_pluginconfig_checktimestamp(http_pluginconfig_t *config);
/* reopens a library flagged as changed or not open: 1 when a usable one
 * is open afterwards; called with the record's lock held */
int http_pluginconfig_reload(http_pluginconfig_t *config);
/* looks the entry points of a PLUGIN section's library up into its queue */
int http_pluginconfig_bind(http_pluginconfig_t *config);
int http_pluginconfig_get_flags(http_pluginconfig_t *config);
void http_pluginconfig_set_flags(http_pluginconfig_t *config, int bits);
/* frees the record, closes its library and releases its queue */
void http_pluginconfig_free(void *config);
/* one more holder of the queue; NULL allowed */
void http_pluginqueue_hold(http_pluginqueue_t *queue);
/* drops one holder; the last ends the queue and its workers; NULL allowed */
void http_pluginqueue_release(http_pluginqueue_t *queue);
void http_plugin_info_free(struct connectorchild_t *cc);
/* Offers a request to the connector's URL handlers: 1 when one took it
 * (it set status, reply type and body), 0 otherwise. */
int http_call_plugin(struct http_request_t *req);

ZORV_END_DECLS

#endif
