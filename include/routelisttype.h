/* Route targets: where a route-list entry, a keyword session or a
 * concatenated-message entry sends a message. */
#ifndef ZORV_ROUTELISTTYPE_H
#define ZORV_ROUTELISTTYPE_H

#include "mutex.h"
#include "pbuf.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct url_t;
struct connectorgroup_t;

typedef struct routetarget_t {
    int lb;           /* 1: the connectors in round robin */
    int indexlastout; /* position chosen last; -1 before the first choice */
    mutex_t *lock;    /* spin lock around lb and indexlastout during a choice */
    pbuf_t *outs;     /* connector_t, not owned, in the order given */
    struct url_t *url; /* owned, or NULL */
    char *pluginarg;  /* owned, or NULL */
    char *username;   /* owned, never NULL (may be empty) */
    pbuf_t *options;  /* owned qap_option_t, in the order given */
    struct connectorgroup_t *group; /* not owned; a target has connectors or one group */
} routetarget_t;

/* an empty target: no connectors, no group, lb 0, empty user name, empty
 * option list, its own lock */
routetarget_t *routetarget_create(void);
/* a new target with copies of the connector list, the user name and the
 * options of target (an empty one for NULL) */
routetarget_t *routetarget_dup(const routetarget_t *target);
/* frees the lock, the connector list (not the connectors), the user name,
 * the URL, the plugin argument and the options; NULL is ignored */
void routetarget_free(routetarget_t *target);

ZORV_END_DECLS

#endif
