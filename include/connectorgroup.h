/* Connector groups: CONNECTORGROUP sections whose members share the
 * messages routed to the group, by weighted round robin (LB) or by order
 * (FAILOVER).
 *
 * Groups live from their first configuration to shut-down; a configuration
 * run marks all of them gone and revives those whose sections are still
 * present, so a pointer to a group stays valid while the daemon runs.
 *
 * Locks: the registry lock guards the list of groups; a group's lock
 * guards its selection state and members. Order: the registry lock before
 * a group's lock. Nothing is logged, paused or called back with a group's
 * lock held by this module except the configuration's own DEBUG lines. */
#ifndef ZORV_CONNECTORGROUP_H
#define ZORV_CONNECTORGROUP_H

#include "confutils.h"
#include "connector.h"
#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef enum connectorgroup_type_t {
    CONNECTORGROUP_TYPE_LB = 0,
    CONNECTORGROUP_TYPE_FAILOVER = 1,
} connectorgroup_type_t;

/* connectorgroup_t.flags: the group is not (or no longer) configured */
#define CONNECTORGROUP_FLAG_GONE 0x1

typedef struct connectoritem_t {
    int weight; /* 1 to 999 */
    connector_t *connector;
} connectoritem_t;

typedef struct connectorgroup_t {
    int current;        /* member chosen last by an LB group; -1 after configuration */
    int current_weight; /* threshold of the weighted round robin; kept across runs */
    int flags;          /* CONNECTORGROUP_FLAG_; written under lock with atomic
                         * operations, so that routing may load it alone */
    int gcd;            /* of the members' weights (LB) */
    int max_weight, total_weight;
    connectorgroup_type_t type;
    mutex_t *lock;      /* selection state and members */
    pbuf_t *items;      /* connectoritem_t, owned, in configuration order */
    vbuf_t *name;
} connectorgroup_t;

/* 0, or non-zero when a section failed in test mode */
int connectorgroup_create_all(dynconf3_t *dc3, int test);
/* applies one section; *failed set when the section fails in test mode */
void connectorgroup_create_one(const char *name, struct conf_section_t *section, int test,
                               int *failed);
/* the group of that name reset and locked, or a new one locked and kept */
connectorgroup_t *connectorgroup_get_new(const char *name);
connectorgroup_t *connectorgroup_create(void);
void connectorgroup_init(connectorgroup_t *group);
void connectorgroup_free(void *group);
connectoritem_t *connectoritem_create(void);
/* with the group's lock held */
void connectorgroup_add(connectorgroup_t *group, connector_t *connector, int weight);
int gcd(int a, int b);
/* the group of that name; NULL when there is none or it is gone */
connectorgroup_t *connectorgroup_get(const char *name);
/* Picks a member for the entry (NULL allowed): takes the group's lock. */
connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *err);
/* The same with the group's lock held by the caller; releases it. *err
 * becomes 17 while a full member is passed over and 0 when a member is
 * chosen; it is left alone when every member is closing. */
connector_t *connectorgroup_get_next_target_locked(connectorgroup_t *group, QE *qe, int *err);
/* func(name, members (connectoritem_t), arg) for every group, on the
 * calling thread with no lock of this module held; the members are a
 * snapshot owned by the walk. */
typedef void (*connectorgroup_func_t)(const char *name, pbuf_t *members, void *arg);
void connectorgroup_foreach(connectorgroup_func_t func, void *arg);
/* frees every group (shut-down) */
void connectorgroups_cleanup(void);
/* every group into a management answer: NAME, TYPE, then per member
 * INSTANCE, CONNECTORNAME and PRIORITY */
int qap_gengroupinfo(connectorthread_t *ct, qap_oh_t *options);

/* 1 when the connector's queue is at MAXQUEUESIZE; *nowp is the second of
 * the program clock (read and stored when 0). At the soft limit it pauses
 * 100 ms and answers 0. */
int connector_maxqueuesize_reached(connector_t *connector, time_t *nowp);
/* The same test without the pause: 0 below both limits, 1 at the hard
 * limit, 2 at the soft one (the caller pauses once it holds no lock). */
int connector_maxqueuesize_check(connector_t *connector, time_t *nowp);
/* The connector named (not closing), or a member of the group named; NULL
 * when neither exists. Empties the entry's preferred routes and GROUP. */
connector_t *connector_get_routing_target(const char *name, QE *qe, int *err);

ZORV_END_DECLS

#endif
