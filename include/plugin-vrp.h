/* External-process plugins, URL handlers and drivers: plugin hooks sent to
 * a server process as CALL requests (one client per plugin thread or pooled
 * caller context), and the replies applied to responses, entries and
 * reports.
 *
 * Every call runs on the calling thread; a client is used by one thread at
 * a time. */
#ifndef ZORV_PLUGIN_VRP_H
#define ZORV_PLUGIN_VRP_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "pbuf.h"
#include "plugintype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct http_request_t;
struct vrp_client_t;
struct vrp_named_value_t;
struct QE;
struct connector_t;
struct connectorchild_t;

/* The thread-local of a plugin thread, and a driver instance's driverinfo. */
typedef struct plugin_vrp_threadlocal_t {
    struct vrp_client_t *client;
    time_t connectors_sent_at;
    time_t groups_sent_at;
} plugin_vrp_threadlocal_t;

/* makes config an external-process plugin run by server: 0, or -1 */
int plugin_vrp_init(http_pluginconfig_t *config, const char *server);
/* starts the thread's server: its thread-local, or NULL */
void *plugin_vrp_thread_start(void *ignored, http_pluginconfig_t *config);
/* EXIT to the server (bounded wait), then frees the thread-local */
void plugin_vrp_thread_stop(void *threadlocal);
/* one hook call: 0, or -1 when the thread has no server */
int plugin_make_call_vrp(pluginthread_t *thread, pluginrequest_t *request,
                         pluginresponse_t *response);
/* the registry name of a URL handler's pool of clients (made by its first
 * request; the handler's free removes it) */
void http_plugin_vrp_pool_name(const http_pluginconfig_t *handler, char *buf, size_t size);
/* offers an HTTP request to an external-server URL handler: 1 taken */
int http_plugin_call_vrp(struct http_request_t *req, http_pluginconfig_t *handler);
/* A script driver (a LIBRARY ending in ".pl") of the connector being
 * configured: its server (PERL_SERVER) is started once for its mask, which
 * fills the driver table's availability flags; the configuration is kept
 * in the connector's perlinfo. 1 when the driver is ready. */
int dll_vrp_open(struct connector_t *connector, const char *name, const char *configstr);
/* the driver table's init and free of a script driver's instance: a
 * server per instance, kept in its driverinfo */
int dll_vrp_init(struct connectorchild_t *cc);
int dll_vrp_free(struct connectorchild_t *cc);
/* Entries from a URL-handler reply's "messages" member (an ARRAY of MAPs
 * or one MAP) appended to entries (QE, the caller's): a "tpdu" member is
 * decoded, else a new received entry of the instance is made; the other
 * members become options (TON and NPI names, user-settable keywords, and
 * the numbers 900 to 999). 0, or 11 for a TPDU that does not decode (no
 * entry made; an array stops there). */
int http_plugin_vrp_decode_qe(struct connectorchild_t *cc, const struct vrp_named_value_t *value,
                              pbuf_t *entries);
/* Driver-reply messages (message_t, appended to messages, the caller's):
 * each MAP of an ARRAY (walked recursively) or the MAP itself; a "tpdu"
 * member is decoded first (a map whose TPDU does not decode gives no
 * message), then the named members and the numbers 900 to 999 as options. */
void http_plugin_vrp_decode_messages(struct connectorchild_t *cc,
                                     const struct vrp_named_value_t *value, pbuf_t *messages);
/* Delivery reports (dlrinfo_t, appended to dlrs, the caller's): each MAP
 * with "sourceaddr", "destaddr", "origid" or "receipt" (the id the report
 * refers to, in keyword), "status" or "messagestate", "submitts" and
 * "donets" (seconds). */
void http_plugin_vrp_decode_dlrs(const struct vrp_named_value_t *value, pbuf_t *dlrs);
/* entries 1 to 39 of functions from bits 1 to 39 of mask */
void plugin_vrp_set_function_mask(http_pluginconfig_t *config, uint64_t mask);
/* stores a reply value as an option of the entry (integers as 64-bit
 * options, texts as options or, above the last keyword, custom options,
 * arrays element by element) */
void plugin_vrp_store_qe_option(struct QE *qe, int key, const struct vrp_named_value_t *value);
/* a MAP named after the group with one MAP per member connector, named
 * after it, holding "name" and "weight"; members is a connectorgroup walk's
 * list of connectoritem_t */
void vrp_add_group(const char *name, pbuf_t *members, void *list);

ZORV_END_DECLS

#endif
