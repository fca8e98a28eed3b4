/* Message reception and the route decision: the entries built for
 * messages received on an instance, their admission checks, the
 * delivery-report request of a received message, the total queue limit,
 * and the choice of the connector an entry leaves through.
 *
 * Ownership: an entry handed to connector_handle_received,
 * connector_doroute(2) or connector_routeto passes whatever the result;
 * the caller never uses it again.
 *
 * Locks: the route decision reads the instance's logged-in user under its
 * userlock and then the account's lock (that order), copies what it needs
 * and releases both before it calls plugins, route lists or the accounts
 * module; no lock of this module is held across a call out. The total
 * queue count is cached under its own mutex.
 *
 * The notifiers' tests answer connector_createqe and connector_routeto
 * with the doubles of tests/support/doubles/modules/connectorin.cpp; a
 * test naming "connectorin" on its "// zorv-real:" line links this
 * module. */
#ifndef ZORV_CONNECTORIN_H
#define ZORV_CONNECTORIN_H

#include "connector.h"
#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct udh_t;

/* What a protocol's dispatcher makes of one request of the peer, for the
 * answer it owes: the entry a message request became (handed on to
 * connector_handle_received, or NULL), whether the answer waits for a
 * relayed partner, and the protocol's own answer being prepared (an
 * smpp_op_t for SMPP, a ucp_op_t for UCP). */
typedef struct connectorresp_t {
    int delayed; /* 1: the answer is sent later, by whoever finishes the entry */
    QE *qe;
    void *respop;
} connectorresp_t;

/* A new entry for a message received on the instance (NULL allowed), owned
 * by the caller: created now (STARTSECS, STARTMSECS), with the session's
 * address and user, the connector's name (CONNECTOR), default validity and
 * queue priority, an empty header, the default ORIGIN and a new id. */
QE *connector_createqe(connectorchild_t *cc);
/* USERNAME of the entry: the logged-in user of an INCOMING instance, else
 * deleted. */
void connector_get_qe_username(connectorchild_t *cc, QE *qe);
struct udh_t *connector_createudh(connector_t *connector);

struct message_t;
/* An entry built from a decoded flat message, or NULL with the result
 * code in *ret (never stored: a refusal frees only memory). */
QE *connector_message_to_qe(connectorchild_t *cc, struct message_t *message, qeid_t *id,
                            int *ret);
/* connector_message_to_qe, the message's user, the before-receive plugins
 * and connector_handle_received: 0 or a result code. */
int connector_handle_message(connectorchild_t *cc, struct message_t *message, qeid_t *id);
/* 0 with the new id in *id (when given), or a gateway result code; the
 * entry passes in every case and is freed on every refusal. */
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id);
/* the report request value of a received message (qedlr: the entry's DLR
 * value or -1) */
int connector_should_create_dlr2(connectorchild_t *cc, int qedlr);
/* the same applied to the entry's DLR option; returns the value */
int connector_should_create_dlr(connectorchild_t *cc, QE *qe);
/* the keyword parse of PARSEMESSAGE into the entry's options */
void connector_parse_message(connectorchild_t *cc, QE *qe);
/* with AUTOWAPPUSH_IN: a text holding an http(s) address becomes a Service
 * Indication push of it */
void connector_autowap(connectorchild_t *cc, QE *qe);
/* 1 when all queues together are above MAXTOTALQUEUESIZE (ct may be NULL);
 * at MAXTOTALQUEUESIZE_SOFT the caller is slowed by 100 ms */
int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct);
/* the total's cache: made at start-up, released when the daemon ends */
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
/* forgets the cached total (tests) */
void connector_totalqueuesize_reset(void);

/* Installs the entry hooks this module answers (a received entry, the
 * route of an entry loaded into a queue, the report request to send) at
 * start-up, before other threads run. */
void connectorin_install_hooks(void);

/* ---- route decision ---------------------------------------------------------------- */

/* Hands the entry to a route worker or routes it now; 0 or a result code. */
int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
/* Routes and enqueues; 0 or a result code. */
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
/* The target for the entry received on cc, or NULL with a refusal code in
 * *err (when one applies). */
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *err);
/* connector_xroute2 without a code; NULL for a closing target, else the
 * target after its redirect */
connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int flag);
/* The target chosen on behalf of a connector without a session, for the
 * user the entry's USERNAME names. */
connector_t *connector_route2(connector_t *connector, QE *qe, int flag);
/* Hands qe to target (after its REDIRECT), bypassing the route lists, on
 * behalf of the instance cc; the entry passes in every case. 0 or a
 * gateway result code; id, when given, receives the entry's id. */
int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id);
/* the connector the entry really goes to: one step of REDIRECT */
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *target, QE *qe);
/* Ends an expired qe through the dummy instance of its connector with the
 * expiry event and status EXPIRED; the entry passes. */
void connector_doexpire(QE *qe, connectorchild_t *cc);

ZORV_END_DECLS

#endif
