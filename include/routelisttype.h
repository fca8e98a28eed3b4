/* Route targets: where a route-list entry, a keyword session or a
 * concatenated-message entry sends a message. */
#ifndef ZORV_ROUTELISTTYPE_H
#define ZORV_ROUTELISTTYPE_H

#include "mutex.h"
#include "pbuf.h"
#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct url_t;
struct connectorgroup_t;
struct pcre2_real_code_8;
struct pluginusage_t;

typedef struct routetarget_t {
    int lb;           /* 1: the connectors in round robin */
    int indexlastout; /* position chosen last; -1 before the first choice */
    mutex_t *lock;    /* around lb and indexlastout during a choice; a sleeping mutex:
                         the queue-limit test under it may pause 100 ms */
    pbuf_t *outs;     /* connector_t, not owned, in the order given */
    struct url_t *url; /* owned, or NULL */
    char *pluginarg;  /* owned, or NULL */
    char *username;   /* owned, never NULL (may be empty) */
    pbuf_t *options;  /* owned qap_option_t, in the order given */
    struct connectorgroup_t *group; /* not owned; a target has connectors or one group */
    char *groupname;  /* owned, or NULL: the group's name, which copies keep and look
                         up at each use (groups are found by name after a refresh) */
    char *urltext;    /* owned, or NULL: the text url was parsed from; each message
                         routed by the target gets its own copy */
} routetarget_t;

/* routeprefix_t.option is SOURCEADDR or DESTADDR (qap.h) */
typedef struct routeprefix_t {
    int option;
    char *prefix;                 /* owned; an expression as compiled, with its "^" */
    struct pcre2_real_code_8 *re; /* owned, or NULL */
    int usewildcardmatch;         /* the text holds '*', '?', '[' or ']' */
} routeprefix_t;

/* routefilter_t.flags */
#define ROUTEFILTER_FLAG_WEAK 0x1

typedef struct routefilter_t {
    int kwsessionlifetime; /* seconds; 0: the entry opens no keyword session */
    int flags;             /* ROUTEFILTER_FLAG_ */
    char *kw;              /* owned, never NULL; empty: no keyword */
    char *kwdestaddr;      /* owned, never NULL; "*": any destination */
    char *destnetwork;     /* owned, never NULL; not empty: DESTNETWORK must equal it */
    pbuf_t *conditions;    /* owned condition_t list, or NULL */
} routefilter_t;

/* One entry of a route list. Entries are not changed once their list is
 * published (only their target's choice state, under its lock). */
typedef struct routelistentry_t {
    char *in;                        /* owned, never NULL: incoming-connector selector */
    struct pcre2_real_code_8 *in_re; /* owned, or NULL when in is a plain name */
    pbuf_t *prefixes;                /* owned routeprefix_t, or NULL */
    routefilter_t filter;
    struct pluginusage_t *plugin;    /* owned, or NULL */
    routetarget_t *target;           /* owned, always present */
} routelistentry_t;

/* an empty target: no connectors, no group, lb 0, empty user name, empty
 * option list, its own lock */
routetarget_t *routetarget_create(void);
/* a new target with copies of the connector list, the user name, the
 * options and the group's name of target (an empty one for NULL) */
routetarget_t *routetarget_dup(const routetarget_t *target);
/* frees the lock, the connector list (not the connectors), the user name,
 * the URL, the plugin argument and the options; NULL is ignored */
void routetarget_free(routetarget_t *target);
/* the target's SET: options onto the message: every key it names is
 * emptied first, so a key given several times keeps all its values; fn
 * names the caller in the DEBUG2 lines */
void routetarget_apply_options(QE *qe, const routetarget_t *target, const char *fn);

ZORV_END_DECLS

#endif
