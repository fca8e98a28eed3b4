/* The CIMD2 and SMSCI protocol module: a connector's protocol operations on
 * top of the codec of cimd2-op.h. As a client (OUTGOING connector) it logs
 * in to a message centre, submits, enquires, cancels, keeps the session
 * alive and polls; as a server (INCOMING connector) it accepts logins and
 * serves its clients' submissions, enquiries, cancellations and delivery
 * requests. Every request read is answered exactly once, with the code
 * plus 50 and the request's packet number.
 *
 * The module keeps no state of its own: the reader thread processes what
 * it reads, the worker thread sends, and the two meet only in the packet
 * counter and the framework's pending lists. */
#ifndef ZORV_CIMD2_H
#define ZORV_CIMD2_H

#include "cimd2-op.h"
#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorthread_t;
struct deadline_t;
struct qepdu_t;

/* an operation being built, and the part it carries (NULL: none) */
typedef struct cimd2_build_arg_t {
    cimd2_op_t op;
    struct qepdu_t *qepdu;
} cimd2_build_arg_t;

/* Fills arg->op; 0 to send, or the code that refuses the part. */
typedef int (*cimd2_build_op_t)(struct connectorthread_t *ct, cimd2_build_arg_t *arg);

/* The response texts of the server side's refusals */
#define CIMD2_TEXT_NOT_BOUND "Bound as TX, won't accept incoming messages."
#define CIMD2_TEXT_NOT_FOUND "Can't find message"
#define CIMD2_TEXT_BAD_UDH "Inconsistent UDH values"
#define CIMD2_TEXT_EMPTY "Empty message not allowed"
#define CIMD2_TEXT_QUEUE_FULL "Too many queued messages."
#define CIMD2_TEXT_ADDRESS "Address error"
#define CIMD2_TEXT_CREDITS "Not enough credits"
#define CIMD2_TEXT_REJECTED "Message rejected."
#define CIMD2_TEXT_PLUGIN "Message rejected by a plugin"
#define CIMD2_TEXT_LOGIN "Invalid login"
#define CIMD2_TEXT_BAD_DEST "Incorrect destination address"
#define CIMD2_TEXT_BAD_ORIG "Incorrect originator address"
#define CIMD2_TEXT_NO_DEST "Destination address missing"
#define CIMD2_TEXT_NO_ID "Message ID missing"
#define CIMD2_TEXT_BAD_MODE "Invalid mode"
#define CIMD2_TEXT_NO_SCTS "Service center time stamp missing"

/* Fills the connector's keep-alive, login, logout, poll, read and send
 * operations; the other five stay NULL. */
void cimd2_func_setup(struct connector_t *connector);

/* the connector's operations */
int cimd2_op_keepalive(struct connectorthread_t *ct);
int cimd2_op_login(struct connectorthread_t *ct, QE *qe);
int cimd2_op_logout(struct connectorthread_t *ct);
int cimd2_op_pollreceive(struct connectorthread_t *ct, void *arg);
/* reads and processes one operation: 0, -1 (nothing usable read) or -2
 * (the session is over) */
int cimd2_readop(struct connectorthread_t *ct, const struct deadline_t *deadline);
/* one part as one operation: 0 handed over, else the code that refuses
 * the part or the hand-over's result */
int cimd2_send(struct connectorthread_t *ct, struct qepdu_t *qepdu);

/* the operation a part becomes */
int cimd2_select_send_op(struct connectorthread_t *ct, const struct qepdu_t *qepdu);

/* Runs the builder (NULL: none), numbers, logs, encodes and hands the
 * operation over. */
int cimd2_push_op(struct connectorthread_t *ct, int operation, cimd2_build_op_t builder,
                  cimd2_build_arg_t *arg);
/* the same for a response, which keeps its packet number */
int cimd2_push_response(struct connectorthread_t *ct, cimd2_op_t *respop);
/* The encoded frame: written at once in a context without a connector
 * worker (thread state NULL), else put on the instance's pending lists. */
int cimd2_push_buf(struct connectorthread_t *ct, const cimd2_op_t *op, struct qepdu_t *qepdu);

/* Acts on one operation read; profcmd (may be NULL) gets the words the
 * profiling line adds. Answers a request. */
void cimd2_process(struct connectorthread_t *ct, cimd2_op_t *op, char *profcmd, int profsize);

/* the part's text into USERDATA or USERDATABINARY, and DCS */
void cimd2_set_userdata(struct connectorthread_t *ct, cimd2_op_t *op, const struct qepdu_t *qepdu);

ZORV_END_DECLS

#endif
