/* Session failures and retries: the settlement of a failed entry
 * (connector_retry_or_terminate) and of a failed session
 * (connector_update_and_fail, connector_connect_error), failed-connection
 * counting with its pauses, the retry of an entry (installed as the queue
 * module's retryqe hook, reached through connector_retryqe), the pending
 * flush of a session that ends, failover, the reroute of a whole queue and
 * the expiry pass over the queued entries.
 *
 * Threads: the settlement runs on the instance's worker (or a protocol
 * loop's thread); failures seen on the instance's reader thread are only
 * recorded (connector_mark_fail) and settled by the worker. The reroute
 * and expiry passes run on any thread (the main loop, an operator's
 * request) and take reroutelock, expire_at_lock, queuelock and the queue
 * locks one at a time. */
#ifndef ZORV_CONNECTORRETRY_H
#define ZORV_CONNECTORRETRY_H

#include "connector.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* event_flags bit: the failure says nothing about the connector's own
 * connection (an entry sent to its own URL) */
#define CONNECTOR_FAIL_NOT_CONNECTION 0x2000000

/* The route decision this module asks for a retried or rerouted entry,
 * handed in by the daemon at start-up (the route decision's module is not
 * linked into every program that closes sessions). Without route2 an entry
 * is not routed anew; without follow_redirect a target's REDIRECT is
 * followed one step by name. */
typedef struct connectorretry_routing_t {
    connector_t *(*route2)(connector_t *connector, QE *qe, int flag);
    connector_t *(*follow_redirect)(connectorchild_t *cc, connector_t *target, QE *qe);
} connectorretry_routing_t;

/* Installs connector_retryqe's implementation into the queue module's
 * hooks and the routing (NULL: none); at start-up before other threads
 * run. */
void connectorretry_install_hooks(const connectorretry_routing_t *routing);

/* ---- failures ---------------------------------------------------------------------- */

/* Settles a failed entry (ownership passes), then the session. errbuf may
 * be NULL. */
void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation,
                                  connector_event_t event, int event_flags, int status,
                                  const char *errbuf);
/* Settles a session failure; qe (may be NULL, ownership passes) is the
 * entry that was being handled; level 0 connection, 1 operation. */
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, connector_event_t event,
                               int flags, int status);
/* A connect or login failure; on the reader thread only recorded. */
void connector_connect_error(connectorchild_t *cc, QE *qe, connector_event_t event, int flags,
                             int status);
/* The same for every entry of list (entries pass; the list is emptied). */
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *list, connector_event_t event,
                                  int flags, int status);
/* A session failure at the given level with several entries at hand: the
 * failure classified once, every entry of list handed back as
 * connector_update_and_fail does (entries pass; the list is emptied), the
 * session settled once. On the worker only. */
void connector_update_and_fail_list(connectorchild_t *cc, pbuf_t *list, int level,
                                    connector_event_t event, int flags, int status);
/* The session part of the settlement. */
void connector_handle_failed(connectorchild_t *cc, connector_event_t event, int event_flags,
                             int rc);
void connector_handle_maxfailed(connectorchild_t *cc);
/* 1 while the instance is in ERROR and its pause has not run out */
int connector_maxfailsleep(connectorthread_t *ct);
/* An operation was read: a successful read confirms a new connection,
 * and the session's time of its last read is noted (lastread_ms). */
void connector_readok(connectorchild_t *cc);
/* The peer's request read was one other than a keep-alive (a receipt, a
 * mobile-originated message): a response it still owes may stand behind
 * it, so the receipts waiting for that response wait on (progress_ms). */
void connector_read_request(connectorchild_t *cc);
void cc_clear_error(connectorchild_t *cc);
/* 1 when the calling thread is the instance's recorded reader */
int cc_on_reader_thread(connectorchild_t *cc);

/* ---- retry, current entry, flush ------------------------------------------------------ */

/* The implementation behind connector_retryqe (connectorqueue.h). */
void connectorretry_retryqe(connectorchild_t *cc, QE *qe);
/* Detaches the instance's current entry; with qe NULL it is retried or
 * terminated, with qe given only that entry is detached. */
void connector_clearcurrent(connectorchild_t *cc, QE *qe);
/* detaches the current entry and fails it with 501 "Domain Missing" */
void connector_failcurrent(connectorchild_t *cc);
/* Gives back every entry of the instance's pending and sent operations.
 * One flush or expiry pass of an instance runs at a time: a second caller
 * waits for the running one; a caller other than the worker that is
 * sending an entry leaves the flush to that worker, which runs it when
 * the send is over. */
void connector_ccops_flush(connectorchild_t *cc);
/* Takes the instance's flush (see connector_ccops_flush), waiting while
 * another thread holds it; the same thread may take it again inside. 0
 * when, with may_defer, the flush was left to the sending worker; else 1,
 * and the caller ends it with cc_flush_end. No lock may be held. */
int cc_flush_begin(connectorchild_t *cc, int may_defer);
void cc_flush_end(connectorchild_t *cc);
/* An entry whose send the gateway's own close (a refresh, a stop) cut
 * short, taken back from the session: the first such cut of an entry is no
 * try and leaves it due at once; a second cut of the same entry counts a
 * try (held RETRYTIME, ended at MAXTRIES), so that a peer slower than the
 * close cannot have it sent again at every refresh without end. Each cut
 * is logged against the entry. On the worker, or the thread that flushes
 * the instance. */
void connector_own_close_cut(connectorchild_t *cc, QE *qe);
/* drops every entry the instance could take */
void connector_clear_queue(connectorchild_t *cc);
/* Takes every entry the instance may take with these match flags
 * (QE_MATCH_*) and frees it, logging each under fn. */
void connector_drop_queued(connectorchild_t *cc, int match, const char *fn);
/* Frees an entry taken from the queues (unmerged first), logging it under fn. */
void connector_drop_entry(connectorchild_t *cc, QE *qe, const char *fn);

/* ---- failover, reroute, expiry ----------------------------------------------------- */

/* the context of one reroute pass (handed to the store as well) */
typedef struct reroute_arg_t {
    int orphan_unknown;
    connector_t *origConnector;
    connector_t *failoverConnector;
    pbuf_t *to_reroute; /* extracted entries, not owned */
} reroute_arg_t;

connector_t *connector_failover_target(connector_t *connector);
/* 1 when the entry was queued somewhere (ownership passes then), else 0 */
int connector_reroute_qe(QE *qe, reroute_arg_t *arg);
/* the expiry pass of the main loop */
void connector_checkexpire(void);
/* the per-queue steps of the expiry pass: the expired entries of list are
 * appended to out; *next is lowered to the earliest expiry left */
void queue_checkexpire(list_t *list, time_t now, time_t *next, pbuf_t *out);
int checkqeexpire(QE *qe, time_t now, time_t *next);

ZORV_END_DECLS

#endif
