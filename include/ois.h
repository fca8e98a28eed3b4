/* The OIS session inside the connector framework: the protocol's set-up,
 * the client login, the operations built from a message part (SUBMITSM,
 * EXTSUBMITSM, DELIVERSM), pushing an operation to the instance's writer,
 * and reading and answering the operations a peer sends. The frames and
 * fields themselves are the codec's (ois-op.h).
 *
 * Threads: the module keeps no state. ois_readop runs on the instance's
 * reader (or the state machine's worker), ois_send and ois_login on the
 * worker; they share only the transaction counter (cc_trninc) and the
 * framework's pending lists. */
#ifndef ZORV_OIS_H
#define ZORV_OIS_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorthread_t;
struct connectorresp_t;
struct deadline_t;
struct qepdu_t;
struct ois_op_t;
struct vbuf_t;
struct QE;

/* fills the connector's login, read and send operations */
void ois_func_setup(struct connector_t *connector);

/* LOGIN with the connector's USERNAME and PASSWORD (cut or padded with
 * blanks to 6); without a USERNAME the instance is bound at once (0) */
int ois_login(struct connectorthread_t *ct, struct QE *qe);
int ois_op_login(struct connectorthread_t *ct, const char *username, const char *password);

/* one message part as the operation its SMSCOP asks for: 11 for an empty
 * part, -1 for an SMSCOP OIS does not offer, else the push result */
int ois_send(struct connectorthread_t *ct, struct qepdu_t *qepdu);
/* the builders fill op from the part: 0, or 11 for a part with neither
 * header nor text */
int ois_op_submit_sm(struct connectorthread_t *ct, struct ois_op_t *op, struct qepdu_t *qepdu);
int ois_op_extsubmit_sm(struct connectorthread_t *ct, struct ois_op_t *op, struct qepdu_t *qepdu);
int ois_op_deliver_sm(struct connectorthread_t *ct, struct ois_op_t *op, struct qepdu_t *qepdu);
/* an outgoing address (direction 0 source, 1 destination) with its type
 * of number and plan, cut to 18 characters; an empty source is "0" */
void ois_set_address(struct ois_op_t *op, struct connector_t *connector, const struct QE *qe,
                     int direction, const char *address);
/* VPTYPE 0 without a validity, else VPTYPE 2 with its relative octet */
void ois_set_vp(struct ois_op_t *op, struct connector_t *connector, const struct QE *qe);
int ois_calc_submissionoptions(const struct QE *qe, int has_udh);

/* Encodes op and hands the frame to the instance's writer (written at
 * once while the calling context has no state). A request takes the next
 * transaction number; a response keeps its request's. qepdu (may be NULL)
 * goes with the pending write. */
int ois_push_op(struct connectorthread_t *ct, struct ois_op_t *op, struct qepdu_t *qepdu,
                int ismsgop);

/* reads one operation and processes it: the read result (0 when one was
 * decoded) */
int ois_readop(struct connectorthread_t *ct, const struct deadline_t *deadline);
/* acts on one received operation: answers a request, hands a response to
 * the framework. profcmd (may be NULL) collects the profiling text. */
int ois_process(struct connectorthread_t *ct, struct ois_op_t *op, struct vbuf_t *profcmd);
/* a received SUBMITSM or DELIVERSM into an entry (resp->qe), or a RESULT
 * into the response record resp->respop */
int ois_handle_submit(struct connectorthread_t *ct, int operation, struct ois_op_t *op,
                      struct connectorresp_t *resp);

ZORV_END_DECLS

#endif
