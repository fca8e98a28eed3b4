/* Closing sessions: when a session is to be closed (idle time-outs of the
 * connector and of the logged-in user, bounce and abort requests, forced
 * close, a proxy partner going away), the logout of an OUTGOING session
 * before it closes, the close itself (connector_disconnect) and the gentle
 * close after the reader is stopped; the operator's forced close of a whole
 * connector; and the walkers over the instances that closing all
 * connectors uses to count what is still open.
 *
 * Threads: the close decision and the close run on the instance's worker;
 * connector_force_close runs on the thread of the operator's request and
 * only sets flags and wakes the instances, which close their sessions
 * themselves. The walkers run on the thread that closes all connectors and
 * take threadlock or opssent_lock alone. */
#ifndef ZORV_CONNECTORSERVER_H
#define ZORV_CONNECTORSERVER_H

#include "connector.h"
#include "deadline.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* set by a session loop's step when the loop must end */
typedef struct connector_dobreak_t {
    int dobreak;
} connector_dobreak_t;

/* 1 when the session is to be closed for a request or a time-out */
int connector_timedout(connectorthread_t *ct);

/* seconds from its connection within which a session that must log in has
 * to (by its protocol's log-in, or by AUTHIP at the accept) */
#define CONNECTOR_LOGIN_SECONDS 10
/* 1 when sessions of the instance's connector must log in: INCOMING
 * message-centre connectors (SMPP, UCP, CIMD2, OIS) with accounts (USERS
 * or USERDB), and INCOMING SMTP connectors that require AUTH (XAUTH). */
int connector_login_required(connectorchild_t *cc);
/* 1 (after an INFO line) when the session must log in, is not logged in
 * (logged_in 0) and CONNECTOR_LOGIN_SECONDS have passed since its
 * connection: it is to be closed. Nothing a session sends before it logs
 * in moves this deadline. Called by the thread that reads the session,
 * between its requests, so that a log-in read before the deadline has
 * been answered whatever that took. */
int connector_login_overdue(connectorchild_t *cc, int logged_in);
/* Monotonic milliseconds by which the session must have logged in (when it
 * must and has not: logged_in 0), else 0. Before that point every wait of
 * the session's reader for the rest of a frame or line ends at it: a
 * log-in is read in time only when it is whole by then. */
long long connector_login_by_ms(connectorchild_t *cc, int logged_in);
/* Brings *deadline forward to the session's log-in deadline when that is
 * the earlier (connector_login_by_ms); 1 when it did. */
int connector_login_cap(connectorchild_t *cc, int logged_in, deadline_t *deadline);
/* closes an up session that timed out (logged out first); 1 when it did */
int connector_checktimeout(connectorthread_t *ct);
/* the session loop's close decision: 1 = close now */
int connector_should_disconnect(connectorthread_t *ct);
/* the session loop's close step: 1 when it acted */
int connector_disconnect_if_needed(connectorthread_t *ct, connector_dobreak_t *dobreak);
/* logs a bound OUTGOING session out; 1 when it acted */
int connector_logout_outgoing(connectorthread_t *ct);
void connector_disconnect(connectorchild_t *cc);
void connector_gentleclose(connectorchild_t *cc);
/* mode 0 unblock, 1 block (queue rerouted), 2 bounce (every instance with
 * instance < 0, only those of username when given); 0, or 5 for an unknown
 * connector, instance or mode. A bounce leaves the blocked bit as it found
 * it. The state is saved to the connector state store. */
int connector_force_close(connector_t *connector, int mode, int instance, const char *username);

/* The lingering close that closing all connectors (connector_gentlecloseall,
 * for a stop or a refresh) gives the sessions of an INCOMING SMPP or UCP
 * connector served by a worker and a reader. Such a session takes no new
 * request (one read now is dropped unanswered: its client sends it again),
 * writes every answer to what it took, shuts its write side (the client
 * sees the end of the stream behind the last answer) and then reads the
 * answers to what it wrote (receipts, which they settle) until the peer
 * closes, nothing is awaited any more (no sent operation awaits its answer,
 * the peer's system has acknowledged every byte written and no input
 * waits) or CONNECTOR_LINGER_MAX_MS (the response time-out, OPSENTEXPIRES,
 * when shorter) have passed; only then is the connection closed. A session
 * closed at once dropped the answers to requests it had stored (a
 * connection closed with unread input is reset, and what it had not sent
 * yet goes with it), and the receipts answered meanwhile were given again
 * after a restart. */
#define CONNECTOR_LINGER_MAX_MS 5000
/* asks the instance's session for a lingering close, when it has one to
 * give (instance flag CC_F_LINGER); 1 when asked. The worker ends the
 * instance's thread afterwards when the daemon stops (connector_stopping). */
int cc_linger(connectorchild_t *cc);
/* 1 while the session closes lingering: a protocol's reader drops every
 * request it reads from then on */
int ct_lingering(const connectorthread_t *ct);
/* the reader's part, once it has handed on the answers of its last read:
 * reads what the protocol's reader then takes (answers only) until the
 * peer closes, nothing is awaited any more or the time is up */
void connector_linger_read(connectorthread_t *ct);
/* the worker's part, from its session loop: writes every answer, shuts the
 * write side and waits for the reader to end; a session the reader does not
 * hand over in time is aborted */
void connector_linger_close(connectorthread_t *ct);
/* The same close for the sessions of an INCOMING connector that one thread
 * serves, reading a request and writing its answer before it reads the
 * next (HTTP and the MMS servers, SMTP, the management protocol): once
 * asked (cc_lingering, looked at between requests and in every wait for
 * the next one), the session finishes the request in hand, writes its
 * answer and every answer it holds, and takes no new request: an HTTP
 * session ends, an SMTP session answers 421 and ends, a management session
 * ends once it holds no fetched entry (it hands out none any more, and
 * reads the confirmation of the one it holds for connector_linger_ms at
 * most). Then connector_linger_end shuts the write side and reads and
 * drops what the peer still sends until the peer closes, nothing is
 * awaited any more or connector_linger_ms have passed. */
int cc_lingering(connectorchild_t *cc);
/* how long a lingering close waits for the peer (the response time-out,
 * CONNECTOR_LINGER_MAX_MS at most) */
long long connector_linger_ms(connectorchild_t *cc);
void connector_linger_end(connectorthread_t *ct);
/* the end of an instance's session: a lingering close is over, and with a
 * stop the thread it held back from ending is asked to end */
void cc_linger_over(connectorchild_t *cc);

/* Walkers over the instances of all connectors while they close
 * (connector_foreach callbacks, on the calling thread): */
/* frees the instance's sent logout records (a logout left unanswered counts
 * as answered) */
void cc_clear_logouts(connectorchild_t *cc, void *arg);
/* drops the sent login records and adds the sent operations still awaiting
 * a response, and the requests in flight, to *(int *)arg; a parked
 * instance is skipped */
void cc_count_outstanding(connectorchild_t *cc, void *arg);
/* counts, in the connector_closing_t of arg, a session still up that is
 * neither the initiator's, waiting for the listening leadership nor parked */
void connectorchild_closeall2(connectorchild_t *cc, void *arg);
/* adds 1 to *(int *)arg for an instance whose session or reader still
 * lives, and asks it again to end (cc_signalone) */
void cc_countalive(connectorchild_t *cc, void *arg);
/* adds 1 to *(int *)arg for an instance whose session closes lingering */
void cc_count_lingering(connectorchild_t *cc, void *arg);
/* aborts the lingering close of an instance that has outlasted its time
 * (arg: the connector_closing_t, whose terminate also asks it to end) */
void cc_end_lingering(connectorchild_t *cc, void *arg);

ZORV_END_DECLS

#endif
