/* Plugin configurations, requests and usages, as far as the connector
 * framework and the logging read them. The plugin host owns them. */
#ifndef ZORV_PLUGINTYPE_H
#define ZORV_PLUGINTYPE_H

#include <time.h>

#include "pool.h"
#include "qap.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct connectorinfo_t;
struct dlrinfo_t;
struct list_t;
struct mutex_t;
struct pbuf_t;
struct qap_option_t;
struct QE;
struct pluginrequest_t;
struct pluginresponse_t;

/* The size of a plugin's availability array: function numbers run below it. */
#ifndef DLL_FUNCNO_LAST
#define DLL_FUNCNO_LAST 40
#endif

/* An entry point of a shared-library plugin (see the queue below). */
typedef int (*plugin_hook_t)(void *config, struct pluginrequest_t *request,
                             struct pluginresponse_t *response);
typedef void *(*plugin_create_config_t)(const char *name, const char *configstr);
typedef void (*plugin_destroy_config_t)(void *config);
struct http_pluginconfig_t;
typedef void *(*plugin_thread_start_t)(void *config, struct http_pluginconfig_t *pluginconfig);
typedef void (*plugin_thread_stop_t)(void *threadlocal);

/* A plugin's worker queue. The framework reads its name (the PLUGIN
 * section's name) and its instance count; the plugin host's own issue adds
 * its other members after these.
 *
 * A URL handler's queue outlives a refresh that keeps the handler's line:
 * the new configuration's record takes it over while the old record may
 * still be read, so the records hold it by count (refs, changed atomically
 * through http_pluginqueue_hold and http_pluginqueue_release), and the last
 * holder's release ends it. instances is read and written atomically. */
typedef struct http_pluginqueue_t {
    int offset;
    int instances;
    int flags;
    char *name;
    int refs;
    struct list_t *queue;   /* waiting requests, first in first out */
    struct pbuf_t *threads; /* pluginthread_t of the workers; under lock */
    struct mutex_t *lock;   /* guards instances and threads; taken before a
                               worker's own lock */
    void *config;           /* what create_config returned */
    char *dbprofile;        /* DBPROFILE, owned, or NULL */
    /* the library's entry points, NULL where it has none */
    plugin_hook_t before_receive, before_route, before_send, after_send, before_dlr,
        after_dlr, route, after_reload, db_init, db_close, db_exec, db_appendquoted,
        db_appendsql, db_appendid;
    plugin_create_config_t create_config;
    plugin_destroy_config_t destroy_config;
    plugin_thread_start_t thread_start;
    plugin_thread_stop_t thread_stop;
    pool_t *thread_pool;    /* pooled caller contexts (HTTP, external process) */
} http_pluginqueue_t;
typedef http_pluginqueue_t pluginq_t;

/* http_pluginconfig_t.lang */
#define HTTP_PLUGIN_LANG_C 1    /* a shared library called in-process */
#define HTTP_PLUGIN_LANG_HTTP 2 /* a web service called with JSON posts */
#define HTTP_PLUGIN_LANG_VRP 3  /* a script run by an external-process server */
/* http_pluginconfig_t.flags */
#define HTTP_PLUGIN_FLAG_FAILED 0x1 /* failed to load: never matched */
#define HTTP_PLUGIN_FLAG_REMOVE 0x2 /* marked for removal */
#define HTTP_PLUGIN_FLAG_RELOAD 0x4 /* reload requested */

/* A plugin's configuration, or a URL handler's record (a connector's
 * URLHANDLER line). A record in a published connector configuration is not
 * changed any more. */
typedef struct http_pluginconfig_t {
    http_pluginqueue_t *queue; /* the plugin's worker queue; its name is the plugin's */
    pool_t *vrp_pool;          /* external-process clients, or NULL */
    int flags;                 /* HTTP_PLUGIN_FLAG_ */
    int lang;                  /* HTTP_PLUGIN_LANG_VRP for a script */
    char *filename;            /* library or script path, owned; NULL: none */
    char *funcname;            /* owned; NULL: none */
    vbuf_t prefix;             /* request paths the handler serves begin with it */
    char *vrp_server;          /* the external-process server program of a script, owned */
    void *dllhandle;           /* the opened library */
    struct qstats_t *qstats;   /* call statistics */
    /* the plugin host's own members */
    time_t timestamp;          /* modification time of the library file seen last */
    struct mutex_t *lock;      /* guards flags, functions and the library handles */
    char *configstr;           /* CONFIG, owned, or NULL */
    unsigned char functions[DLL_FUNCNO_LAST]; /* 1: the plugin offers the function */
    void (*callback)(void *plugindata); /* a URL handler's function */
    void *dead_dllhandle;      /* retired by the last reopening */
    struct url_t *url;         /* an HTTP plugin's address, or NULL */
    char *connectors;          /* CONNECTORS, owned, or NULL: all */
    char *connector_name;      /* an external-server URL handler's connector */
    int loglevel;
    struct pbuf_t *retired_urls; /* URLs a refresh replaced: calls may still use them */
} http_pluginconfig_t;

/* A worker thread of a plugin (or a pooled caller context). */
#define PLUGINTHREAD_STATE_IDLE 2
#define PLUGINTHREAD_STATE_DEAD 4
typedef struct pluginthread_t {
    int state;    /* PLUGINTHREAD_STATE_; bit 0x40 is the stop request */
    int instance; /* 0-based worker number */
    int flags;
    struct mutex_t *lock;
    http_pluginconfig_t *config;
    struct connectorchild_t *cc; /* the instance the current call is made for, or NULL */
    void *threadlocal; /* what the plugin's thread start returned */
} pluginthread_t;

/* Plugin function numbers the connector framework calls. */
#define PLUGIN_FUNC_BEFORE_RECEIVE 1
#define PLUGIN_FUNC_BEFORE_SEND 2
#define PLUGIN_FUNC_AFTER_SEND 3
#define PLUGIN_FUNC_AFTER_DLR 4
#define PLUGIN_FUNC_ROUTE 5
#define PLUGIN_FUNC_BEFORE_ROUTE 6
#define PLUGIN_FUNC_BEFORE_DLR 8

/* One call into a plugin. Shared-library plugins receive it directly, so
 * the field order is part of the plugin interface. */
typedef struct pluginrequest_t {
    int function;                 /* plugin function number */
    struct list_t *responseq;     /* where a worker answers a waiting caller */
    struct connectorchild_t *cc;  /* the instance the call is made for, or NULL */
    struct QE *qe;                /* the entry concerned, or NULL */
    struct connectorinfo_t *ci;   /* filled by the plugin host before the call */
    int result;                   /* a status handed to the hook */
    vbuf_t *ccarg;                /* the usage's argument text, owned, or NULL */
    void *handle;                 /* database hooks */
    struct pbuf_t *strings;       /* database hooks, not owned */
    vbuf_t *vbuf;                 /* data handed to the hook, owned, or NULL; for the
                                     db_append functions (23 to 25) the caller's buffer
                                     to append to, not owned */
    void *threadlocal;
    struct qap_option_t *option;  /* database hooks */
    int value1, value2;
    int still_waiting;
    struct mutex_t *still_waiting_lock;
    vbuf_t route;                 /* route chosen by earlier plugins of a chain */
    vbuf_t route_data;            /* route data set by earlier plugins of a chain */
    struct dlrinfo_t *dlrinfo;    /* delivery-report hooks, not owned */
    /* the host's own, after the members a plugin reads: what the request
     * owns (PLUGINREQUEST_OWNS_), freed with it, so that a worker that
     * answers after its caller gave up still reads live data */
    int owns;
} pluginrequest_t;
#define PLUGINREQUEST_OWNS_STRINGS 0x1 /* strings and the texts in it */
#define PLUGINREQUEST_OWNS_OPTION 0x2  /* option */

/* A plugin's answer. */
typedef struct pluginresponse_t {
    int result;         /* 0 go on, else a gateway result code */
    int errorcode;
    char *errormessage; /* owned */
    char *route;        /* taken over by whoever reads it */
    int value1, value2, value3;
    void *handle;
    struct pbuf_t *data, *data2;
    vbuf_t route_data;
    /* the host's own, after the members a plugin sets: the text a db_append
     * hook (23 to 25) wrote, handed to a caller that waited for it */
    vbuf_t *appended;
} pluginresponse_t;

/* The argument of a URL handler's function. */
typedef enum http_pluginoperation_t {
    HTTP_OPERATION_HANDLE_DATA = 0,
    HTTP_OPERATION_AFTER_RECEIVE = 1
} http_pluginoperation_t;
typedef struct http_plugindata_t {
    vbuf_t document;      /* the request target after the handler's prefix */
    vbuf_t body;          /* the request's parameters */
    char messageid[40];   /* the id of the message submitted for the handler */
    http_pluginoperation_t operation;
    int status;           /* the answer's HTTP status; before the second call the
                             submission's result code */
    vbuf_t reply;         /* the answer's body */
    int contenttype, transferencoding;
    qap_oh_t oh;          /* options of a message to submit */
    vbuf_t source, dest, keyword; /* a delivery report to inject */
    time_t submitdate, donedate;
    int dlrstatus;        /* above 0: inject the report */
    vbuf_t reason, message;
    vbuf_t *username, *password; /* set by the function: log in with them */
} http_plugindata_t;

/* One plugin named on a connector (or a route target), with the argument
 * text written after a colon behind its name. */
typedef struct pluginusage_t {
    http_pluginconfig_t *pluginconfig;
    vbuf_t arg;
} pluginusage_t;

ZORV_END_DECLS

#endif
