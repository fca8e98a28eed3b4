/* Plugin and URL-handler configurations and their library binding. The
 * framework's tests answer these with the doubles of
 * tests/support/doubles/neighbours.cpp. */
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
/* A connection's state for one URL handler (prefix, library and function)
 * it used: made on first use, freed with the connection. config is the
 * handler of the configuration the connection runs now; driverinfo is an
 * external-server handler's state, freed by func_free (NULL: zorv_free,
 * -1: not owned). */
typedef struct plugininfo_t {
    http_pluginconfig_t *config;
    void *driverinfo;
    void (*func_free)(void *driverinfo);
    char *key; /* owned: prefix, library and function of the handler */
} plugininfo_t;
plugininfo_t *plugininfo_create(void);
void plugininfo_free(plugininfo_t *info);
/* frees every plugininfo_t of a connection */
void http_plugin_info_free(struct connectorchild_t *cc);
/* the first usable URL handler of the instance's connector whose prefix
 * begins document (read for the calling thread's configuration), or NULL */
http_pluginconfig_t *http_plugin_find_handler(struct connectorchild_t *cc, const char *document,
                                              int len);
/* the connection's state for the handler that matches, made on first use;
 * NULL when no handler matches */
plugininfo_t *http_plugin_find_or_create_info(struct connectorchild_t *cc, const char *document,
                                              int len);
/* The argument of a URL handler's function. */
http_plugindata_t *http_plugindata_create(void);
/* document: the request target after prefixlen bytes; body: the request's
 * parameters */
http_plugindata_t *http_plugindata_createfrom(struct http_request_t *req, int prefixlen);
void http_plugindata_free(http_plugindata_t *data);
/* runs a shared-library URL handler for the request (its answer replaces
 * the request's status, reply type and body) */
void http_plugin_call_c(struct http_request_t *req, http_pluginconfig_t *handler);
/* Offers a request to the connector's URL handlers: 1 when one took it
 * (it set status, reply type and body), 0 otherwise. */
int http_call_plugin(struct http_request_t *req);

ZORV_END_DECLS

#endif
