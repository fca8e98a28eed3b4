/* Session proxying: the pairing of a client session on an INCOMING
 * connector (the master) with instances of the OUTGOING connectors its
 * PROXY value names (the slaves), and the relaying of logins, logouts,
 * messages and the end of either side.
 *
 * Locks: the configuration's lock (pairing choices), each instance's
 * proxyinfo lock (partner list, transaction map, login and logout data) and
 * flaglock (proxy flags), the instance's threadlock (proxy_state), a target
 * connector's childlock (finding a free instance). Order: the
 * configuration's lock, then a master's lock, then a slave's lock; an
 * instance's lock before childlock, threadlock and flaglock. No proxyinfo
 * lock is held while an entry is queued, an instance is woken, sent
 * operations are flushed or a protocol callback runs; those happen after
 * the locks are given up, on the calling thread. Every call may be made
 * from any thread. */
#ifndef ZORV_PROXY_H
#define ZORV_PROXY_H

#include "connector.h"
#include "proxytype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* ---- records ------------------------------------------------------------------------ */

proxyinfo_t *proxyinfo_create(void);
/* frees the lists, every transaction-map entry and the login entry */
void proxyinfo_free(proxyinfo_t *info);
proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc);
void proxyentryinfo_free(void *entryinfo);
/* entryinfo is owned by the record */
proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo);
void proxytrninfo_free(void *trninfo);
/* frees every mapping of the record's trnmap (the caller holds its lock);
 * how many there were */
int proxy_clear_trnmap_locked(proxyinfo_t *info);
/* frees a connector's proxy configuration with its entries */
void proxyconfig_free(proxyconfig_t *config);
void proxyentry_free(void *entry);
/* A PROXY value: connector names separated by commas or blanks, and after
 * a "/" an option word ("LB" or "MULTI"); NULL for an empty text. Several
 * names without "LB" are taken in turn (PROXYCONFIG_ROUNDROBIN). */
proxyconfig_t *proxy_parse(const char *text);

/* ---- state and flags ---------------------------------------------------------------- */

/* empties the partner list and forgets the login and logout callbacks:
 * state PROXY_FREE, current -1, flag 0x100 clear */
void connector_clearmyproxy(connectorchild_t *cc);
/* proxy_state; 0 for none */
int cc_getproxystate(connectorchild_t *cc);
/* PROXY_FREE clears PROXYINFO_DISCONNECTING; PROXY_CONNECTING and
 * PROXY_CONNECTED wake an instance that has no state machine */
void cc_setproxystate(connectorchild_t *cc, int state);
/* 0 when the instance has no record */
int cc_getproxyflags(connectorchild_t *cc);
/* ORs bits in and returns the new flags; when PROXYINFO_DISCONNECTING
 * becomes set on an instance without state machine its sent operations go
 * back to the queue */
int cc_setproxyflag(connectorchild_t *cc, int bits);
void cc_clearproxyflag(connectorchild_t *cc, int bits);

/* ---- pairing ------------------------------------------------------------------------ */

/* A client session starts on a connector with PROXY: pairs it with a free
 * instance of the first resolvable target (one of each target with
 * "MULTI"). While the targets have instances but none is free, it tries
 * again for up to PROXY_PARTNER_WAIT_MS (a partner ending its last pairing
 * holds its instance that long at most). 1 paired, 0 none (the caller
 * refuses the client's log-in and ends its session). */
#define PROXY_PARTNER_WAIT_MS 1000
int connector_getproxyinstance(connectorchild_t *master);
int connector_getnextproxyinstance(connectorchild_t *master);
/* 1, even when no target had a free instance */
int proxy_connect_multi(connectorchild_t *master);
/* links master and slave both ways (the master's list emptied first when
 * clearmaster); the master becomes PROXY_CONNECTED */
void proxy_connect(connectorchild_t *master, connectorchild_t *slave, int clearmaster);
/* the first free instance of connector, claimed for master (state
 * PROXY_CONNECTING, proxy flags cleared); NULL when none is free */
connectorchild_t *proxy_find_free_child(connectorchild_t *master, connector_t *connector);
/* 1 when the instance was free (idle, PROXY_FREE, not aborting) and is now
 * claimed; 0 otherwise */
int proxy_cc_is_free(connectorchild_t *cc);
/* the entry's connector, looked up by name on first use; NULL when
 * unknown (tried again next time). The caller holds the configuration's
 * lock. */
connector_t *proxy_get_connector(connectorchild_t *master, proxyentry_t *entry);

/* ---- relaying ----------------------------------------------------------------------- */

/* The client's login: kept (qe owned from now on) with its transaction
 * number, the client's current session (the one the login was read on,
 * which alone gets the answer) and the protocol's answer callback, a copy
 * queued to every partner, and every partner told it may log in. */
int proxy_login(connectorchild_t *master, QE *qe, int trn, proxy_post_response_t callback);
/* A slave's login answer (qe owned, freed): every master not yet answered
 * passes a copy to its client through its callback; a fatal answer marks
 * the master disconnecting once that callback has run (a master answered
 * just now keeps its pending operations, the answer among them). */
int proxy_login_reply(connectorchild_t *slave, QE *qe, int fatal);
/* The client's logout: the master is marked disconnecting and a copy of qe
 * (owned, freed; may be NULL) is queued to every partner. The callback
 * answers it (once the last partner has gone) for the client's current
 * session, the one the logout was read on. */
int proxy_logout(connectorchild_t *master, QE *qe, int trn, proxy_post_response_t callback);
/* The instance's session ends or its logout was answered: the pairing is
 * dissolved and the other side taken down. 1. */
int proxy_logout_reply(connectorchild_t *cc);
/* marks the instance disconnecting, drops its partners and wakes it */
void proxy_disconnect(connectorchild_t *cc);
/* proxy_disconnect for an instance still in the given pairing (any for 0):
 * 1 when it was, 0 when it has left it (nothing is done) */
int proxy_end_side(connectorchild_t *cc, unsigned long long pairing);
/* 1 when the instance is in a pairing that its partners have ended (its own
 * session's end has still to undo it) */
int proxy_pairing_over(connectorchild_t *cc);
/* detaches slave from master; the number of partners left alive (0 also
 * when none is left, after the master's logout callback ran) */
int proxy_disconnect_slave(connectorchild_t *master, connectorchild_t *slave);
/* 1 for an entry that only a pairing sends (a relayed client's login,
 * logout or message, an entry of the raw relay): an instance that is in
 * no pairing drops it rather than opening a session for it */
int proxy_entry_of_a_pairing(const QE *qe);
/* proxy_logout_reply for a paired instance; 0 for a free one */
int proxy_disconnect_me(connectorchild_t *cc);
/* queues qe (owned) for instance number of connector */
int proxy_send_to(connectorchild_t *cc, QE *qe, connector_t *connector, int number);
/* a copy of qe (not owned) for every partner */
void proxy_send_to_all(connectorchild_t *cc, QE *qe);
/* wakes every partner with a state-machine event */
void proxy_wakeup_all(connectorchild_t *cc, int event);

/* The partner a message from this session goes to: its connector and, in
 * *instance, its instance number; NULL when the session has no usable
 * partner. A positive MMS option keeps the partner used last. With wanted
 * only that connector's partners count. */
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance,
                                     connector_t *wanted);
/* the connector of the partner used last, or NULL */
connector_t *proxy_routingtarget(connectorchild_t *cc);
/* The next usable partner after current, round robin (of wanted only, when
 * given); NULL after one round. The caller holds the instance's lock. */
proxyentryinfo_t *proxy_find_entry(connectorchild_t *cc, connector_t *wanted);
/* the partner connector whose MESSAGEID_PREFIX begins id, or NULL */
connector_t *proxy_get_for_messageid(connectorchild_t *cc, const char *id);
/* 1 when connector has a MESSAGEID_PREFIX and id begins with it */
int proxy_match_messageid(connectorchild_t *cc, connector_t *connector, const char *id);
/* the partner instances that exist, in a new array (not owning them) */
pbuf_t *proxy_get_proxy_ccs(connectorchild_t *cc);
/* the instance of an entry, or NULL */
connectorchild_t *proxyentry_getcc(const proxyentryinfo_t *entry);
/* one DEBUG2 line: function, instance, text and every partner */
void proxy_printslave(connectorchild_t *cc, const char *function, const char *text);

/* Installs proxy_disconnect_me as the instance threads' hook, and the
 * entries' hooks that free and copy their relay record (entryinfo)
 * (start-up, before instance threads run). */
void proxy_install_hooks(void);

ZORV_END_DECLS

#endif
