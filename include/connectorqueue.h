/* Connector queues: enqueue, taking the next entry to send, and the
 * operations on queued entries.
 *
 * Every connector keeps its waiting entries in per-user queues: the general
 * queue (connector_t.queue, key " ") and, on INCOMING connectors, one queue
 * per user that may fetch entries (connector_t.queues, a trie from the user
 * name to its queue, created on first use and kept until the connector is
 * freed). Every queue is an AVL list in queue order (queuecompare).
 *
 * Ownership: handing an entry to an enqueue function passes it whatever the
 * result; an entry taken by a selection or an extraction belongs to the
 * caller. An entry collected in a part list (MERGE) belongs to that list.
 *
 * Locks and their order: an instance's condition mutex, then the
 * connector's queuelock, then one queue's own lock; mergelock is taken
 * with no queue lock held (merging runs after the extraction). No callback of this module runs with a lock of it held,
 * except the listing's callback, which runs with the walked queue's lock
 * (or queuelock) held so that the entries it sees stay alive.
 *
 * When the message store is a service (qe_db_queue_internally() 0), the
 * service is the queue: unbound entries are written to it and freed; bound
 * entries, queries and query responses stay in memory. */
#ifndef ZORV_CONNECTORQUEUE_H
#define ZORV_CONNECTORQUEUE_H

#include <sys/time.h>
#include <time.h>

#include "connector.h"
#include "profilingtype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct domaininfo_t;

/* ---- hooks of the neighbouring modules ---------------------------------------------- */

/* Work this module hands to the modules of reception/termination and of
 * the send window. Each module installs its members at start-up
 * (connectorqueue_get_hooks, set, connectorqueue_set_hooks) before other
 * threads run; a missing member gets the plain behaviour named below. */
typedef struct connectorqueue_hooks_t {
    /* hands an entry to target after its REDIRECT; without it the entry
     * goes to connector_addqe_and_log unchanged */
    int (*routeto)(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id);
    /* ends an entry with an event and status; without it the entry is
     * freed with its stored copy */
    void (*terminateqe)(connectorchild_t *cc, QE *qe, connector_event_t event, int event_flags,
                        int status, int errorcode);
    /* resets the instance's adaptive send window; without it nothing */
    void (*window_reset)(connectorchild_t *cc);
    /* removes the instance's pending operations of the entry; without it
     * nothing */
    void (*remove_qe_from_pending)(connectorchild_t *cc, QE *qe);
    /* queues an entry again after a failed attempt (counting it) or ends
     * it; without it the attempt is counted and the entry queued again */
    void (*retryqe)(connectorchild_t *cc, QE *qe);
} connectorqueue_hooks_t;

void connectorqueue_set_hooks(const connectorqueue_hooks_t *hooks);
void connectorqueue_get_hooks(connectorqueue_hooks_t *hooks);
/* The daemon's PERSISTFILES setting (default 1), used as saveit by
 * connector_addqe and the enqueue of routed entries. */
void connectorqueue_set_persistfiles(int on);
int connectorqueue_get_persistfiles(void);

/* ---- queues and enqueue ------------------------------------------------------------- */

/* Queue order: lower QPRIORITY (3 when unset), earlier holduntil, lower
 * retry offset, lower numeric id; 0 only for equal numeric ids. */
int queuecompare(const void *a, const void *b);
void qe_mergeinfo_free(void *mergeinfo);

/* The queue keyed username (" " when empty), created when createit. When
 * not creating, on an INCOMING connector and for a user name: the general
 * queue goes to *list2 (when asked for) if the user's queue exists, or is
 * returned instead of it. */
list_t *connector_getqueue_for(connector_t *connector, QE *qe, int createit, const char *username,
                               list_t **list2);
/* The queue of an entry (or, without one, of the instance's user) on the
 * instance's connector; the user name used goes into usernamebuf (may be
 * NULL). */
list_t *connector_getqueue(connectorchild_t *cc, QE *qe, int createit, list_t **list2,
                           vbuf_t *usernamebuf);
int connector_add_to_user(connector_t *connector, QE *qe, int saveit);
int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *buf, int saveit);
int connector_addqe(connector_t *connector, QE *qe);
/* flags of connector_addqe_and_log */
#define ADDQE_FLAG_ORPHAN 0x2
#define ADDQE_FLAG_MOVE 0x100
#define ADDQE_FLAG_NO_ROUTELOG 0x400
int connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                            qeid_t *id);
void connector_submit_copy(connectorchild_t *cc, QE *qe);
void connector_load_one(QE *qe, const char *connectorname, int *saveitp);
/* Takes an entry that leaves the sending path unsent out of its
 * connector's merge bookkeeping. */
void connector_queue_delete(connectorthread_t *ct, QE *qe);
int64_t connector_get_retry_offset(connector_t *connector);
/* Queues an entry again after a failed attempt (or ends it when it may not
 * be retried); ownership passes. */
void connector_retryqe(connectorchild_t *cc, QE *qe);
/* Moves the connector's queued entries to its failover target, or routes
 * them anew (a blocked, failed or removed connector); an entry that finds
 * no place goes to the orphans. A second call within 4 s does nothing.
 * Any thread. */
void connector_reroute_queue(connector_t *connector, int orphan_unknown);
/* The connector's queues (the general queue, then the per-user queues) in
 * a new array the caller frees; the queues live as long as the connector,
 * each guarded by its own lock. */
pbuf_t *connector_queues_lists(connector_t *connector);
int connector_queuesize(connector_t *connector, time_t now, int plus_db);
int connectors_totalqueuesize(time_t now);
int connectorchild_queuesize(connectorchild_t *cc);
int connectorqueue_sumsize(list_t **list, int count);
/* Frees every queue of the connector and the entries in them (memory only;
 * the stored copies stay); the connector's release calls it. */
void connector_queues_free(connector_t *connector);

/* ---- taking the next entry ---------------------------------------------------------- */

/* selection flags */
#define QE_MATCH_WAIT 0x1
#define QE_MATCH_IGNORE_HOLD 0x2
#define QE_MATCH_NO_DB 0x10
#define QE_MATCH_DELTIME 0x20
#define QE_MATCH_BOUND_ONLY 0x40
#define QE_MATCH_NOTHING 0x80
#define QE_MATCH_LOCKED 0x100
/* the caller hands the news of entries left in the queue on itself, once
 * its pass has taken what it has room for (connectorchild_t.pass_on_due) */
#define QE_MATCH_PASS_ON_LATER 0x200

typedef int (*qe_match_foreach_t)(QE *qe, void *arg);

typedef struct qe_match_result_t {
    int anotherdomain;
    struct domaininfo_t *domaininfo; /* a domain referenced for a new session */
    QE *candidate;                   /* the entry noted for that domain */
} qe_match_result_t;

typedef struct qe_match_t {
    int flags, isadmin, maxsize, size, nbusy, aclen;
    time_t deltime;
    struct timeval newest, now, oldest;
    connectorchild_t *cc;
    connector_t *target;
    char *ac, *dest, *id, *source;
    vbuf_t *requser;
    list_t *list;
    qap_oh_t *oh;
    QE *qe;
    vbuf_t username;
    qe_match_result_t result;
    struct timeval *next;
    char *my_ip;     /* owned */
    pbuf_t *other_ips; /* owned strings */
    qe_match_foreach_t foreach_func;
    void *foreach_arg;
} qe_match_t;

void qe_match_init(connectorchild_t *cc, qe_match_t *match, const struct timeval *now, int flags);
void qe_match_clear(qe_match_t *match);

/* the merge record of one concatenated message being collected */
typedef struct qe_mergeinfo_t {
    time_t expires;
    int nparts;
    profiling_t profdata;
    QE **parts; /* slot i: part i + 1, not owned */
} qe_mergeinfo_t;

QE *ct_getqeorwait(connectorthread_t *ct, int flags, struct domaininfo_t **domaininfo);

/* Entries taken ahead for the rest of one pass of a session loop: the ones
 * that may go now, in queue order, taken under one hold of the queue's lock
 * instead of one hold each. Those the pass does not send go back to their
 * queue (connector_return_ahead), in their old places. */
#define QE_AHEAD_MAX 256
typedef struct qe_ahead_t {
    list_t *list;           /* the queue they came from */
    QE *qes[QE_AHEAD_MAX];
    int n;                  /* taken */
    int next;               /* the next one to hand out */
    int filled;             /* taken this pass already (whatever came of it) */
} qe_ahead_t;

/* Takes up to max entries for ct's instance as ct_getqeorwait(ct, 0) would
 * take them one at a time; 0 (nothing taken) where that plain case does not
 * apply: mail-domain delivery, merging, a store service, a user queue, a
 * one-off delivery flag, profiling. */
int ct_take_ahead(connectorthread_t *ct, qe_ahead_t *ahead, int max);
/* Puts the entries not handed out back into their queue. */
void connector_return_ahead(connectorchild_t *cc, qe_ahead_t *ahead);
/* Called by an OUTGOING instance at the end of a pass that took entries:
 * when its connector's shared queue still holds some (its window or the
 * pass had no room for them), one more idle instance is woken for them.
 * The news of a group of entries wakes one instance (connector_wakegroup);
 * this hands it on while there is work. */
void connector_pass_on_wakeup(connectorchild_t *cc);
/* A wake-up for the shared queue that chose this idle instance, not yet
 * answered by a look at the queue, goes on to another idle instance (see
 * connector_pass_on_wakeup): called by the instance's worker when it
 * cannot look now (its session went down, its window is full) or stops.
 * connector_getqeorwait settles the same at its look. */
void connector_pass_on_owed_wakeup(connectorchild_t *cc);
QE *connector_getqeorwait(connectorchild_t *cc, int flags, struct domaininfo_t **domaininfo,
                          const struct timeval *now, const int *cflags, struct timeval *next);
QE *cc_getnextqe(connectorchild_t *cc, int flags, list_t *list, struct domaininfo_t **domaininfo,
                 const struct timeval *now, const int *cflags, struct timeval *next);
QE *connector_getidleqe(connectorchild_t *cc, list_t *list, const struct timeval *now, int flags,
                        struct timeval *next);
QE *connector_getmailqe(connectorchild_t *cc, list_t *list, struct domaininfo_t **domaininfo,
                        const struct timeval *now, int flags, struct timeval *next);
int qe_oktosend(QE *qe, qe_match_t *match);
int connector_domainok(qe_match_t *match, QE *qe);
int checkmailqe(QE *qe, qe_match_t *match);
int connectorchild_can_send(connectorchild_t *cc);
QE *connector_merge(connectorchild_t *cc, QE *qe, const struct timeval *now);
void connector_unmerge(connectorchild_t *cc, QE *qe);
QE *connector_merge_expired(connectorchild_t *cc, time_t now);
int connector_shouldmerge(connectorchild_t *cc, QE *qe);
int connector_build_mergekey(connectorchild_t *cc, QE *qe, vbuf_t *key);
/* waits on the instance's condition, whose mutex the caller holds */
void connector_waitfornext(connectorchild_t *cc, const struct timeval *now,
                           const struct timeval *next);

/* ---- operations on queued entries --------------------------------------------------- */

typedef struct isnode_t {
    const char *id;   /* NULL: any id */
    vbuf_t *username; /* the requesting user */
    int isadmin;      /* bit 0: administrator */
    int qapstatus;
    QE *qe;
    connector_t *target;
} isnode_t;

int connector_isnodeid(void *qe, const void *arg);
QE *connector_queue_extractid(connector_t *connector, const char *id, const char *username,
                              int isadmin, int *status);
QE *connector_queue_extractid_anywhere(const char *id, const char *username, int isadmin,
                                       int *status, connector_t **target,
                                       const char *connector_name);
QE *connector_extract(connector_t *connector, const char *id, const char *username, int isadmin,
                      int *err, int *status, connector_t **connp, const char *connector_name);
int connector_query(connectorchild_t *cc, const char *id, qap_oh_t *oh, const char *username,
                    int isadmin);
int connector_delete_message(connectorchild_t *cc, const char *id, const char *username,
                             int isadmin);
int connector_deletemessages(connector_t *connector, const char *username, int isadmin);
QE *connector_getqefromid(connectorchild_t *cc, const char *id);
/* ids: the text ids (NUL-terminated char strings) of the entries to move,
 * or NULL or empty for every entry the requester may move; the list and
 * its strings stay the caller's. */
int connector_movemessages(connectorchild_t *cc, connector_t *fromconn, connector_t *toconn,
                           pbuf_t *ids);
int ct_reschedule_message(connectorthread_t *ct, int isadmin, const char *id, int delay,
                          const char *connector_name);
/* match flags of connector_find_qe */
#define QE_FIND_NEED_ID 0x4
#define QE_FIND_NEED_SOURCE 0x8
/* only an entry whose USERNAME is the match's username (the requesting
 * session's user; none matches for a session without one) */
#define QE_FIND_NEED_OWNER 0x200
QE *connector_find_qe(qe_match_t *match);
int connectorqueue_collect(connectorthread_t *ct, const char *connectorname, const char *username,
                           int maxsize, qe_match_foreach_t foreach_func, void *foreach_arg);

ZORV_END_DECLS

#endif
