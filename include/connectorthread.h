/* Instance threads: the start of the missing instance threads of every
 * connector at a (re)configuration, the worker entry points of INCOMING and
 * OUTGOING instances, the route worker of a connector that routes received
 * entries in threads of their own, the rules by which a thread decides to
 * stop, and the hand-over of an ended instance to its connector's deathrow.
 * The session context itself (connectorthread_create, ct_update2, ...) is
 * declared in connector.h.
 *
 * The session loops, the accept pass, the reader's join, the proxy pairing
 * and the state machine belong to other modules; the workers reach them
 * through the hook table below, filled by those modules at start-up before
 * any instance thread runs. A missing member gets the plain behaviour named
 * with it.
 *
 * Threads: connector_start_threads and the registrations run on the thread
 * of start-up or refresh; each worker runs on its own thread and is the
 * only user of its session context. childlock is taken alone. */
#ifndef ZORV_CONNECTORTHREAD_H
#define ZORV_CONNECTORTHREAD_H

#include "connector.h"
#include "mutex.h"
#include "thread.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct connectorthread_hooks_t {
    /* serves one session of an OUTGOING worker; without it the worker waits
     * on the instance's condition for up to a second */
    int (*sms_serve)(connectorthread_t *ct);
    /* takes the accept leadership (the connector's lock); 1, or 0 when the
     * instance is to terminate (the lock is held all the same); without it
     * the lock is simply taken */
    int (*lock_connector)(connectorchild_t *cc);
    /* one accept pass of the leader: 1 when it released the connector's
     * lock itself; without it the leader waits up to a second */
    int (*check)(connectorchild_t *cc);
    /* stops and joins the instance's reader; without it nothing */
    void (*closereader)(connectorchild_t *cc);
    /* ends the proxy pairing of an instance; without it nothing */
    int (*proxy_disconnect_me)(connectorchild_t *cc);
    /* one step of the per-session state machine: 0 when the worker is to
     * end; without it the worker ends at once */
    int (*csm_run)(connectorthread_t *ct);
    /* opens the line of an INCOMING modem instance: 0 on success; without
     * it the line cannot be opened */
    int (*modem_open)(connectorchild_t *cc);
    /* hangs the line up; without it nothing */
    void (*modem_disconnect)(connectorchild_t *cc, int keepopen);
    /* routes an entry of the route worker (ownership passes); without it
     * the entry goes to the orphans */
    int (*doroute2)(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
    /* the thread creation (a seam for tests); without it zorvthread_create */
    int (*thread_create)(zorvthread_func_t func, void *ptr);
} connectorthread_hooks_t;

void connectorthread_set_hooks(const connectorthread_hooks_t *hooks);
void connectorthread_get_hooks(connectorthread_hooks_t *hooks);

/* The lock the main thread holds during start-up; every worker passes it
 * (locks and unlocks it) before it does anything. NULL: none. */
void connector_set_startlock(mutex_t *lock);

/* Starts a thread of an instance outside the worker's start (the reader):
 * counted like the instance threads, with zorvthread_create's result. */
int connector_thread_start(zorvthread_func_t func, void *ptr);
/* Counts out a thread of connector_thread_start that ends by cancellation
 * (its last cleanup handler calls it), since its function never returns. */
void connector_thread_cancelled(void);
/* The instance, route-worker and reader threads that have not yet returned
 * from their function; they may touch their instances and connectors until
 * then. connector_threads_wait waits up to msecs for them to end and
 * returns how many still run. */
int connector_threads_running(void);
int connector_threads_wait(int msecs);

/* Starts the missing instance threads of every connector that is not
 * closing (the daemon's refresh calls it after connectors were created or
 * reconfigured). */
void connector_start_threads(void);
/* Create the missing instances and their threads: 0, or the failing
 * result (-1 for a thread that could not be created, the listener's result
 * for a listener that could not be opened, -1 for a connector that is not
 * INCOMING given to connector_register_incoming). With INSTANCES 0 an
 * INCOMING connector closes its listening sockets once none of its
 * instances is left, so that a later refresh can listen on the port again. */
int connector_register_incoming(connector_t *connector);
int connector_register_outgoing(connector_t *connector);
/* The INCOMING connectors whose listener could not be opened at their last
 * try, one line each ("Connector NAME could not listen on HOST:PORT: the
 * error's text\n"); "" when every one listens. A new string (zorv_free).
 * The daemon prints it on the terminal at start. */
char *connector_listen_failures(void);

/* Thread entry points (each returns 1). */
int connector_work_incoming(connectorchild_t *cc);
int connector_work_outgoing(connectorchild_t *cc);
int connector_routeworker(connectorchild_t *cc);
/* the worker loops */
void ct_incoming_loop(connectorthread_t *ct);
void ct_outgoing_loop(connectorthread_t *ct);

/* Stop rules (see connectorthread.cpp). */
int ct_is_terminating(connectorthread_t *ct);
int connector_early_exit(connectorchild_t *cc, int isidle);
int ct_early_exit(connectorthread_t *ct, int isidle);
/* 1 when the peer closed the instance's socket; 0 for a YXE connector; 1
 * for NULL */
int cc_socket_closed(connectorchild_t *cc);
/* byte order of the names, for sorting connector lists */
int connector_order_by_name(const void *a, const void *b);

/* The accept leadership of an INCOMING connector's instances and its
 * hand-over to a registration, which needs the connector's lock for a moment
 * (the listening sockets): a leader polls for about a second and takes the
 * lock again at once, so a registration that simply waited for the lock
 * would wait for as long as the leaders please. Instead the registration
 * says it waits and wakes the polling leader, which gives the lock up and
 * keeps off it until the connector is registered; one instance still polls
 * and accepts at a time.
 * - connector_leader_lock: takes the lock for an accept pass (waiting
 *   while a registration needs it);
 * - connector_leader_wakefd: the descriptor a leader polls beside its
 *   listening sockets (-1 when none); when it was readable the leader calls
 *   connector_leader_woken and gives the lock up without accepting;
 * - connector_wake_leader: makes a polling leader return at once (a
 *   refresh asks the instances to pause). */
void connector_leader_lock(connector_t *connector);
int connector_leader_wakefd(connector_t *connector);
void connector_leader_woken(connector_t *connector);
void connector_wake_leader(connector_t *connector);

/* The hand-over of an ended instance: out of children, onto deathrow,
 * current_instances recounted. */
void connector_child_ended(connectorchild_t *cc);

ZORV_END_DECLS

#endif
