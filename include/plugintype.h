/* Plugin configurations, requests and usages, as far as the connector
 * framework and the logging read them. The plugin host owns them. */
#ifndef ZORV_PLUGINTYPE_H
#define ZORV_PLUGINTYPE_H

#include "pool.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct http_pluginqueue_t http_pluginqueue_t;

typedef struct http_pluginconfig_t {
    http_pluginqueue_t *queue; /* the plugin's worker queue; its name is the plugin's */
    pool_t *vrp_pool;          /* external-process clients, or NULL */
} http_pluginconfig_t;

typedef struct pluginrequest_t pluginrequest_t;
typedef struct pluginresponse_t pluginresponse_t;
typedef struct pluginusage_t pluginusage_t;

ZORV_END_DECLS

#endif
