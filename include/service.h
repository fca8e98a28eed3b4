/* Named web services: a SERVICE section names an external HTTP service by
 * a URL (with "|"-separated alternatives) and a number of parallel client
 * instances. The message store over a service and the shared credit
 * updates send it small JSON requests through service_perform.
 *
 * Each service keeps a pool of libcurl clients (at most INSTANCES in use at
 * once; further callers wait for one) and its URL in a reference-counted
 * holder, so that a refresh replaces the URL while requests in progress
 * keep the old one. Every request and its outcome is written to the
 * service's own log file (service.<name>), with the password of a URL's
 * user part masked.
 *
 * The service list is built on the main thread at start-up and only read
 * afterwards; any thread may call service_perform. */
#ifndef ZORV_SERVICE_H
#define ZORV_SERVICE_H

#include "mutex.h"
#include "pbuf.h"
#include "pool.h"
#include "refcount.h"
#include "thread.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct conf_section_t;
typedef struct dynconf3_t dynconf3_t;

/* service_t.state bit: the service has been stopped */
#define SERVICE_STATE_STOPPED 0x40

/* the longest response body a request takes; a longer one fails the
 * transfer (libcurl's write error, 23) */
#define SERVICE_RESPONSE_MAX (16 * 1024 * 1024)

/* client time-outs in seconds */
#define SERVICE_CONNECT_TIMEOUT 3
#define SERVICE_TIMEOUT 10

typedef struct service_t {
    mutex_t *lock;          /* guards state */
    thread_state_t state;   /* SERVICE_STATE_STOPPED */
    refcounter_t *url;      /* holds a url_t */
    vbuf_t name;            /* the section name */
    pool_t *instances;      /* of service_instance_t, named after the service */
} service_t;

typedef struct service_instance_t {
    service_t *service;
    void *handle;           /* CURL easy handle, kept between requests */
    void *headers;          /* struct curl_slist: "Content-Type: application/json" */
    vbuf_t respbuf;         /* used when the caller gives no response buffer */
    struct connectorchild_t *cc; /* whose request runs now (may be NULL) */
    vbuf_t *target;         /* where the body of the request in flight goes */
    int aborted;            /* the progress callback stopped the transfer */
} service_instance_t;

/* One request in flight. */
typedef struct service_perform_data_t {
    int res;                /* the result; 28 until an alternative is tried */
    service_instance_t *si;
    struct connectorchild_t *cc;
    const char *action;     /* appended to the base URL */
    const char *url_args;   /* appended after the action */
    const char *postdata;   /* body of a POST; NULL for a GET */
    vbuf_t *respbuf;        /* where the response body goes */
} service_perform_data_t;

/* Creates the empty list and sets up libcurl (start-up, before any other
 * thread uses it). */
void services_init(void);
/* one service per SERVICE section of the snapshot; 0 */
int services_create_all(dynconf3_t *dc3);
/* the service of that name, or NULL (also before services_init and for a
 * NULL name); no reference is taken */
service_t *service_find(const char *name);

/* One round trip: the action (and url_args) appended to the service's URL
 * with a single '/' between them, the alternatives tried in turn under
 * their circuit breakers. postdata NULL makes a GET, else a POST with that
 * JSON body; the response body goes to respbuf (the instance's own buffer
 * when NULL). Returns 0 for an HTTP status below 400, minus the status from
 * 400 on, a positive libcurl code when the transfer failed (28 also when no
 * alternative could be tried), 42 when cc's instance started terminating
 * or its connector was removed while the request ran. A request aborted
 * for that reason is not retried on another alternative and does not
 * pause the address. */
int service_perform(service_t *service, struct connectorchild_t *cc, const char *action,
                    const char *url_args, const char *postdata, vbuf_t *respbuf);

/* Shrinks every pool to 0 (idle instances are destroyed at once, those in
 * use when given back, and none can be taken any more) and marks every
 * service stopped (shut-down). */
void services_stop_all(void);
/* frees the list and the services */
void services_cleanup(void);

service_t *service_create(const char *name, const char *address, int instances);
void service_free(service_t *service);
/* resource creator and destructor of a service's pool */
void *service_instance_create(void *service);
void service_instance_free(void *instance);
/* registers or updates the service of a SERVICE section */
service_t *service_create_one(const char *name, struct conf_section_t *section);

ZORV_END_DECLS

#endif
