/* The SMPP protocol module: the session of an SMPP connection inside the
 * connector framework. An INCOMING connector's clients bind to it and an
 * OUTGOING connector binds to an SMS centre; every PDU read is dispatched
 * and answered, responses go to the framework, the link is kept alive with
 * enquire_link and closed with unbind. The codec, the status tables, the
 * names and the PDU log are in smpp-op.h.
 *
 * The framework's tests answer smpp_func_setup and the code-map calls with
 * the doubles of tests/support/doubles/modules/smpp.cpp; a test with the
 * line "// zorv-real: smpp" links the module.
 *
 * Threads: PDUs are read and dispatched on the instance's reader thread
 * (or its state-machine thread); requests of this side are built on the
 * worker. Whatever is built on a thread other than the session's writer
 * goes to the instance's pending lists (ct_add_pending) and is written by
 * the writer, so two PDUs never interleave on one connection. The code-map
 * calls run on the thread of the configuration run and work on the draft
 * block it fills (connector_conf_draft); the published block's map is only
 * read afterwards, by any thread, without a lock. */
#ifndef ZORV_SMPP_H
#define ZORV_SMPP_H

#include <stdint.h>
#include <time.h>

#include "queuetypedefs.h"
#include "smpp-op.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connconf_t;
struct connectorchild_t;
struct connectorthread_t;
struct connectorresp_t;
struct deadline_t;
struct qepdu_t;

/* Fills the connector's protocol operations: login, send, read, poll,
 * keep-alive, logout, id and retry hooks (the transaction-number slots
 * stay empty). Called once, when the connector is first created. */
void smpp_func_setup(struct connector_t *connector);
/* Gives the connector's draft block the UCP-to-SMPP code map with its
 * built-in rows, unless it has one; section processing calls it for every
 * SMPP connector before UCP_TO_SMPP_MAP is read. */
void populate_ucp_to_smpp_map(struct connector_t *connector);
/* Reads the lines "%d %d" (UCP error, SMPP status) of file into the draft
 * block's map, adding rows and replacing built-in ones: the result of
 * map_read (a line that does not scan ends the reading with -1; the rows
 * before it stay). */
int smpp_read_ucp_to_smpp_map(struct connector_t *connector, const char *file);
/* frees the code maps the module loaded into a configuration block; called
 * when the block is released */
void smpp_cleanup_connector(struct connconf_t *conf);

/* ---- the protocol operations ----------------------------------------------------- */

/* The client bind (func_login): with the connector's (or, on a relayed
 * session, the relayed entry's) system_id and password; the bind command
 * from MODE and INTERFACEVERSION. qe counts only on a relayed session
 * (proxy state not 0). The push result: 0 when the bind was handed over. */
int smpp_login(struct connectorthread_t *ct, QE *qe);
/* func_readoperation: reads and dispatches one PDU. 0 a PDU was handled,
 * -1 none came (or it did not parse: dropped unanswered), -2 the
 * connection is gone or must be ended. NULL deadline: only what has
 * arrived is read. */
int smpp_readop(struct connectorthread_t *ct, const struct deadline_t *deadline);
/* func_refuse_login: the first PDU of a client session that cannot be
 * served (a relay without a free partner), read within the session's
 * log-in deadline: a bind is answered ESME_RBINDFAIL (13), any other
 * request ESME_RINVBNDSTS (4), both with an empty body. The caller ends the
 * session. */
void smpp_refuse_login(struct connectorthread_t *ct);
/* func_pollreceive and func_keepalive: push an enquire_link */
int smpp_keepalive(struct connectorthread_t *ct, void *arg);
int smpp_op_enquire_link(struct connectorthread_t *ct);
/* func_logout: pushes unbind and logs the LOGOUT event; the push result */
int smpp_logout(struct connectorthread_t *ct);
/* func_update_id: with SAVE_SMSCIDS_IN on the receiving connector or
 * SAVE_SMSCIDS(_OUT) on target, the entry's MESSAGEIDIN becomes the id its
 * client was given (upper-case hexadecimal with HEXID) */
void smpp_update_id(struct connectorchild_t *cc, struct connector_t *target, QE *qe);
/* func_update_retries: a message refused with ESME_RMSGQFUL (0x14) or
 * ESME_RTHROTTLED (0x58) is retried after 1 s */
void smpp_update_retries(struct connectorchild_t *cc, int level, int command, int status);

/* ---- sending ----------------------------------------------------------------------- */

/* A PDU builder: fills arg->op and encodes its body into arg->op.data; 0,
 * or a code that stops the push (nothing is sent). */
typedef int (*smpp_builder_t)(struct connectorthread_t *ct, smpp_build_arg_t *arg);

/* builds and pushes a bind of command_id (0x1, 0x2 or 0x9) */
int smpp_op_bind(struct connectorthread_t *ct, unsigned int command_id, const char *username,
                 const char *password);
int smpp_build_bind(struct connectorthread_t *ct, smpp_build_arg_t *arg);
/* pushes unbind */
int smpp_op_unbind(struct connectorthread_t *ct);
/* The common path of a request of this side: the builder fills the body
 * (builder and arg may both be NULL for a PDU without body), the header
 * gets the instance's next transaction number, the PDU is logged and
 * pushed. The builder's refusal or the push result. */
int smpp_push_op(struct connectorthread_t *ct, unsigned int command_id, smpp_builder_t builder,
                 smpp_build_arg_t *arg);
/* smpp_push_op for a message part, with a 4096-octet body buffer */
int smpp_push_op_qepdu(struct connectorthread_t *ct, unsigned int command_id,
                       smpp_builder_t builder, struct qepdu_t *qepdu);
/* Header (its length set from body) and body (NULL: none) as one pending
 * write of the instance, handed to ct_add_pending: written now on the
 * session's writer, else queued for it. A request to a relayed partner
 * that is going away is dropped instead (its part freed, its entry freed
 * after unlock; result 0, -1 for a bind, whose log-in has failed). The
 * pending-write flags follow the command. */
int smpp_push_record(struct connectorthread_t *ct, const smpp_header_t *header,
                     const vbuf_t *body, struct qepdu_t *qepdu);
/* Encodes a response's body by its command id, sets datalen and writes it
 * to the PDU log. */
void smpp_build_response(struct connectorchild_t *cc, smpp_op_t *respop);

/* ---- binds ------------------------------------------------------------------------- */

/* marks the instance bound with the bind type of command_id (response bit
 * ignored); receiver and transceiver binds tell the state machine that the
 * instance can receive */
void smpp_bind(struct connectorchild_t *cc, unsigned int command_id);
/* 1 when a message PDU may be taken on this session now */
int smpp_can_receive(struct connectorthread_t *ct);
/* The server side of a bind request: the answer's status in the
 * response being prepared (resp->respop); 0 binds the instance. */
void smpp_handle_login(struct connectorchild_t *cc, smpp_op_t *bind,
                       struct connectorresp_t *resp);
void smpp_do_login(struct connectorchild_t *cc, smpp_op_t *bind, struct connectorresp_t *resp);
void smpp_build_login_respop(struct connectorchild_t *cc, smpp_op_t *respop);

/* ---- reading and dispatch --------------------------------------------------------- */

/* Reads one PDU into op and dispatches it (see smpp_readop). */
int smpp_read_and_process(struct connectorthread_t *ct, smpp_op_t *op,
                          struct deadline_t *deadline);
/* Dispatches one PDU read on the session: answers requests, hands
 * responses to the framework, raises the state machine's events. *id
 * receives the id given to a message entry made from the PDU. The push
 * result of the answer, 0 without one, -1 for a request skipped on a
 * relayed session that is going away. */
int smpp_process(struct connectorthread_t *ct, smpp_op_t *op, qeid_t *id);

/* ---- message ids and owed answers ------------------------------------------------------ */

/* The note of an answer owed to a peer until a relayed partner answers,
 * kept on the entry (proxydata). */
typedef struct smpp_pd_t {
    int operation;               /* the request's command id */
    int trn;                     /* its sequence number */
    struct connectorchild_t *cc; /* the instance that answers; NULL: the default partner's */
    /* the session of cc the request came on (cc_session_no): the answer is
     * written on no other */
    unsigned long long session_no;
} smpp_pd_t;
/* the note of a request read now on cc's current session */
smpp_pd_t *smpp_pd_create(struct connectorchild_t *cc, int command_id, int trn);
/* The entry's post-response hook: the owed answer with the message's
 * final status, handed to the answering instance's writer. */
void smpp_post_response(struct connectorchild_t *cc, QE *qe, int status);
/* The answer owed by pd, with command_status, handed to the writer of the
 * answering instance to (for pd's session only when to is pd's instance);
 * with qe the response carries the message's id (smpp_add_message_id). */
void smpp_push_response(struct connectorchild_t *to, const smpp_pd_t *pd, int command_status,
                        QE *qe);

/* 1 when text is 1 to maxdigits decimal digits and nothing else */
int smpp_wholly_decimal(const char *text, int len, int maxdigits);
/* "%lX" of the id (buf: 40 characters); its length */
int smpp_print_hexid_int(char *buf, int64_t id);
int smpp_print_hexid(char *buf, QE *qe);
/* The id given to a client into the response (submit_sm_resp and
 * data_sm_resp; nothing for deliver_sm_resp): "%lX" of the number with
 * HEXID, else the text. */
void smpp_add_message_id(struct connectorthread_t *ct, int64_t id, const char *idtext,
                         smpp_op_t *respop);
/* An SMS centre's hexadecimal message id rewritten in decimal (up to 32
 * digits; a longer one is kept and warned about). */
void smpp_hex_to_decimal(struct connectorthread_t *ct, vbuf_t *messageid);

/* ---- the message-level handlers ---------------------------------------------------- */

/* Each answers a PDU the dispatcher hands on. */
/* submit_sm, deliver_sm, data_sm into a message entry (resp->qe); 0 or the
 * command_status. partner: the relayed partner instance or NULL */
int smpp_handle_submit(struct connectorthread_t *ct, smpp_op_t *op, struct connectorresp_t *resp,
                       struct connectorchild_t *partner);
/* The text of a received message onto the entry: the user-data header
 * split off (CDMA layout with CDMA, else GSM when udhi) and kept as
 * ORIGINAL_UDH, the rest converted and stored. 0, 0xC0 for a header that
 * does not parse, 1 for an empty text refused by REJECT_EMPTY. */
int smpp_set_message(struct connectorthread_t *ct, QE *qe, const char *text, int len, int udhi);
/* Seconds from now of an SMPP time, relative ("R") or absolute ("+"/"-"
 * with its zone in quarter hours; negative when past); 0 for any other
 * form, -1 for NULL. */
int smpp_parsevp(struct connectorchild_t *cc, const char *timebuf, time_t now);
/* fills the query_sm_resp (resp->respop) */
void smpp_handle_query(struct connectorchild_t *cc, smpp_op_t *query,
                       struct connectorresp_t *resp);
/* the command_status of cancel_sm_resp and replace_sm_resp */
int smpp_handle_cancel(struct connectorchild_t *cc, smpp_op_t *op);
int smpp_handle_replace(struct connectorthread_t *ct, smpp_op_t *op);
/* ---- delivery receipts ------------------------------------------------------------- */

struct dlrinfo_t;
/* A delivery receipt (esm_class bits 0x3C) read into an incoming report
 * and handed to the delivery-report module. One whose text and TLVs give
 * no status is logged through the repeated-message log and dropped; the
 * peer still gets status 0. With a relayed partner the answer waits for it
 * (resp->delayed) or, when the report module took nothing, is 12. */
void smpp_handle_dlr(struct connectorthread_t *ct, smpp_op_t *op, const smpp_header_t *header,
                     struct connectorresp_t *resp, struct connectorchild_t *partner);
/* the keyword text first, then the fixed-width second dialect */
void smpp_handle_dlr_body(struct connectorchild_t *cc, struct dlrinfo_t *info);
/* 1 when the text was read (status, keyword, dates, texts), else 0 */
int smpp_handle_dlr_body_normal(struct connectorchild_t *cc, struct dlrinfo_t *info);
int smpp_handle_dlr_body_comverse(struct connectorchild_t *cc, struct dlrinfo_t *info);
/* Empties the report's keyword, stat, err, mcc, mnc and text and the two
 * date texts, then fills those the receipt pattern found. Always 0. */
int smpp_match_dlr_body(struct dlrinfo_t *info, vbuf_t *sdate, vbuf_t *ddate);
/* Compiles the receipt pattern once (every SMPP connector's set-up calls
 * it); smpp_cleanup frees it at shut-down, when no session runs. Without
 * the pattern no keyword text matches. */
void smpp_initialize_regexps(void);
void smpp_cleanup(void);
/* a receipt's date: YYYYMMDDhhmmss (14 characters) or YYMMDDhhmm, local
 * time; 0 when it does not scan */
time_t smpp_parsedate(const char *text);
/* The answer owed to a receipt: its command with the response bit, its
 * sequence number, status 12 when the report's final status is 11 (no
 * message found), else 0; handed to the writer of the note's instance
 * (cc when the note names none). The note stays the caller's. */
void smpp_post_dlr_response(struct connectorchild_t *cc, smpp_pd_t *pd, int status);
/* ---- the raw relay (proxy flag 0x8; smpp-raw.cpp) ------------------------------------ */

struct proxyentryinfo_t;
/* One PDU read on a raw relay instance: binds, unbinds and enquire_links
 * handled here, the rest relayed. 0, -1 when it found no partner (or a
 * response no request of this session asked for: dropped), 13 when a local
 * answer could not be handed to the writer. */
int smpp_process_raw(struct connectorthread_t *ct, smpp_op_t *op);
/* A new raw entry of the PDU (owned by the caller), owning entryinfo (the
 * session an answer goes back to; NULL for none). A bind's body (it holds
 * the password) is not kept. */
QE *smpp_build_raw_qe(struct connectorthread_t *ct, smpp_op_t *op,
                      struct proxyentryinfo_t *entryinfo);
/* the header's 16 octets (length from datalen) as SMPP_PDU_HEADER */
void smpp_set_pdu_header(smpp_header_t *header, QE *qe);
/* a parsed heap copy of op on the entry (op, op_free, op_dup), for the
 * PDU log of the relayed PDU; without the password */
void smpp_save_op_in_qe(struct connectorchild_t *cc, QE *qe, smpp_op_t *op);
/* the readable options of the PDU onto the entry */
void smpp_unpack_raw(struct connectorthread_t *ct, smpp_op_t *op, QE *qe);
/* The proxy module's answer to a client's bind: the centre's status from
 * the entry's stored header, in the response to the client's bind type
 * with its sequence number trn, for session session_no of cc (the one the
 * bind was read on) only. The entry is freed. */
void smpp_post_login_response(struct connectorchild_t *cc, QE *qe, int trn,
                              unsigned long long session_no);
/* unbind_resp (status 0) with trn, and the unbind recorded, for session
 * session_no of cc (the one the unbind was read on) only; qe (may be NULL)
 * is freed */
void smpp_post_unbind_response(struct connectorchild_t *cc, QE *qe, int trn,
                               unsigned long long session_no);
/* func_send: one message part; 0 queued, -1 not offered, else a result code */
int smpp_send(struct connectorthread_t *ct, struct qepdu_t *qepdu);
/* a raw entry's PDU written on this instance: 1 taken, 0 not a raw entry */
int smpp_send_raw(struct connectorthread_t *ct, struct qepdu_t *qepdu, int maptrn);
/* smpp_send_raw for a relayed bind entry: 1 taken, else 0 */
int smpp_login_raw(struct connectorthread_t *ct, QE *qe);

ZORV_END_DECLS

#endif
