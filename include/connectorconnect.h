/* Making sessions: the accept leadership and accept pass of INCOMING
 * connectors with the peer's address check and the session's user, and the
 * connect step and connects of OUTGOING instances.
 *
 * Threads: the accept functions run on an INCOMING instance's worker; the
 * connect functions on an OUTGOING instance's worker (or the protocol
 * loop's thread). The session-user functions may be called from any
 * thread that serves the instance. Locks: the connector's listening lock
 * is taken before threadlock, refreshlock and opssent_lock; userlock,
 * queuelock, trnlock and reroutelock are each taken alone here. */
#ifndef ZORV_CONNECTORCONNECT_H
#define ZORV_CONNECTORCONNECT_H

#include "accesstype.h"
#include "connector.h"
#include "connectorserver.h"
#include "url.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct domaininfo_t;

/* ---- accepting ------------------------------------------------------------------- */

/* Takes the accept leadership (the connector's lock, no time limit) and
 * acknowledges a pause of the worker while holding it: 1, or 0 when the
 * instance is to terminate (the lock is held all the same). */
int cc_lock_connector(connectorchild_t *cc);
/* One accept pass of the leader, which holds the connector's lock; an
 * accepted session is served on this thread (protocol_server). A modem
 * connector answers the next call instead of polling. 1 when the pass
 * released the lock itself, else 0 (the caller releases it). */
int connector_check(connectorchild_t *cc);
/* Polls the listening sockets for timeout milliseconds and accepts: 0 when
 * a session was accepted and set up, -1 when there are no sockets, nothing
 * happened or the poll failed, else the poll count. *unlocked is set when
 * the connector's lock was released. */
int cc_poll(connectorchild_t *cc, int timeout, int *unlocked);
/* 1 when connections wait to be accepted on the connector's listening
 * sockets (a poll that does not wait), else 0. The caller leads (holds the
 * connector's lock), so that the sockets stay as they are meanwhile. */
int connector_connections_wait(connector_t *connector);
/* Accepts on one listening socket (or answers the modem) and sets the
 * session up; 1 on success, else 0. A connection from an address whose
 * sessions not logged in hold half of the instances waits for room
 * without the leadership, or is closed (see connectoraccept.cpp). */
int connector_checknet(int fd, connectorchild_t *cc, int *unlocked);
/* The peer's address check: 1 allowed, 0 refused with the log level to
 * use in *level (DEBUG for a global deny, else what the caller gave). */
int cc_is_remote_address_ok(connectorchild_t *cc, int *level);
/* Logs a refused connection: PDU log line and event record with status 10,
 * and "Connection from ... rejected." at level. */
void cc_log_no_access(connectorchild_t *cc, int level, const char *remoteip,
                      const char *remoteport);
/* The instance's terminate test (connector_shouldterminate) as the stop
 * callback of connects and handshakes; obj is the instance. */
int cc_stop_requested(const void *obj);

/* The session's user: name replaced by a copy (NULL clears it) under
 * userlock; the _locked form for a caller that holds userlock. A NULL
 * instance is ignored. (connector_set_au and connector_logout: connector.h) */
void connector_set_username(connectorchild_t *cc, const char *name);
void connector_set_username_locked(connectorchild_t *cc, const char *name);

/* Fills lock_connector, check, modem_open and modem_disconnect of the
 * instance threads' hooks. */
void connectoraccept_install_hooks(void);

/* ---- connecting ------------------------------------------------------------------- */

/* the session loop's connect step: 1 when it acted, 0 when it did nothing;
 * sets dobreak->dobreak when the session loop must end */
int connector_connect_if_needed(connectorthread_t *ct, int isidle, connector_dobreak_t *dobreak);
/* 1 while the instance's session is up (CONNECTED or BOUND) */
int connector_isconnected(connectorchild_t *cc);
/* 1 when a connect is wanted now; the entry that caused it (taken from its
 * queue, owned by the caller) in *qep and its mail domain in *domaininfop */
int connector_should_connect_now(connectorthread_t *ct, QE **qep,
                                 struct domaininfo_t **domaininfop);
/* Settles the mail domain of a connector that delivers by mail domain
 * (others: 0 at once). The caller has made the entry it took (with the
 * domain ct_getqeorwait gave for it, or NULL) the instance's current entry
 * (cc->qe) first.
 *  0: go on; the entry stays the current entry: the caller takes it back
 *     from there and sends it.
 * -1: do not send now. Either no mail domain can be used and the current
 *     entry went to the retry rules with 501 "Domain Missing"; or the entry
 *     is for another domain than the open session's: that session was
 *     logged out and closed, the instance adopted the entry's domain and
 *     the entry stays the current entry, without an attempt counted; the
 *     next connect step connects to that domain and the session sends the
 *     current entry first. */
int connector_usedomain(connectorthread_t *ct, struct domaininfo_t *domaininfo);
/* 1 when the context's session state is IDLE or ERROR */
int ct_should_connect(connectorthread_t *ct);
/* Connects to the connector's address for the instance's current entry;
 * on failure the instance's mail domain is released. 0 or -1. */
int connector_connect_ct(connectorthread_t *ct);
/* to the entry's own URL when it has one, else the connector's address */
int connector_connectqe(connectorthread_t *ct, QE *qe);
/* to url (the connector's address when NULL), without an entry */
int connector_connecturl(connectorthread_t *ct, url_t *url);
/* connector_connect_ct with a temporary session context */
int connector_connect(connectorchild_t *cc);
/* Connects, sets up and logs in: 0, or -1 after the failure was handed to
 * the retry rules (connector_connect_error). */
int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe);
/* Opens the transport: the descriptor or -1; *hostp receives the host
 * (a new string, zorv_free) and portbuf the port text. */
int ct_make_connection(connectorthread_t *ct, url_t *url, char **hostp, vbuf_t *portbuf);
/* the per-alternative connect of url_perform (ctx: the connect's state);
 * 0 or -1 */
int ct_make_connection_url(url_t *url, void *ctx);
/* installs a new connection on an instance: a new session, whose number
 * (cc_session_no) is one more than the last's; the answers left pending
 * for the last session are dropped */
void cc_new_connection(connectorchild_t *cc, int fd);
/* the number of the instance's current session (connectorchild_t.session_no);
 * 0 for NULL */
unsigned long long cc_session_no(connectorchild_t *cc);
/* Records the peer's unbind (trn; 1 for 0) on session session_no of cc,
 * whose reader then ends the session once its answers are written: only
 * while that session is the current one (0: the current one), so that an
 * unbind answered late on another thread never ends a later session. 1
 * recorded, 0 not. */
int cc_note_unbind_received(connectorchild_t *cc, int trn, unsigned long long session_no);
/* drops a connection that never became a session: aborted, and both the
 * owner's reference and the one taken for the close given back */
void cc_drop_connection(connectorchild_t *cc);
/* after a connect or login attempt: a current entry of MSGTYPE 18 (login)
 * or 19 (raw) stops being the current entry (queues kept in memory only) */
void connector_clear_connect_qe(connectorchild_t *cc);
/* 1 when XAUTH is set and empty or "basic" (any case) */
int connector_uses_xauth(connector_t *connector);
/* A centre refused the log-in: a WARNING in the general log naming the
 * connector, the centre's address and the refusal in words (`words`, the
 * protocol's text with its code), at most once a minute per connector. */
void connector_log_login_refused(connectorchild_t *cc, const char *words);

ZORV_END_DECLS

#endif
