/* Messages and receipts written out over SMPP: the choice of PDU for a
 * message part (smpp_send, declared in smpp.h), the builders of submit_sm,
 * deliver_sm, data_sm, replace_sm, cancel_sm and query_sm, and the pieces
 * they share (text and header, addresses, esm_class, registered_delivery,
 * the optional parameters, schedule and validity).
 *
 * Every function runs on the instance's worker thread inside func_send,
 * with the entry locked by the framework; the connector's settings are
 * read through the calling thread's pin. The builders write only the PDU
 * object they are given (and, for cancel_sm, the part's destination and
 * the entry's destination TON and NPI). */
#ifndef ZORV_SMPP_OUT_H
#define ZORV_SMPP_OUT_H

#include "queuetypedefs.h"
#include "smpp-op.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct connectorthread_t;
struct qepdu_t;

/* the operations of an entry's SMSCOP */
#define SMPP_SMSCOP_SEND 1    /* submit_sm, or deliver_sm on an INCOMING connector */
#define SMPP_SMSCOP_SEND2 2   /* data_sm */
#define SMPP_SMSCOP_DELETE 6  /* cancel_sm */
#define SMPP_SMSCOP_REPLACE 7 /* replace_sm */
#define SMPP_SMSCOP_QUERY 8   /* query_sm */

/* smpp_build_message flags */
#define SMPP_MSG_PAYLOAD 0x1 /* always in message_payload */
#define SMPP_MSG_RECEIPT 0x2 /* the text is the receipt text for a client */

/* The most octets a TLV's length field announces. */
#define SMPP_TLV_MAX 0xFFFF

/* Each pushes one PDU of the part through smpp_push_op_qepdu: 0 when it
 * was queued, else the builder's refusal (nothing written) or the push
 * result. */
int smpp_op_submit_and_deliver_sm(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                                  int command_id);
int smpp_op_data_sm(struct connectorthread_t *ct, struct qepdu_t *qepdu);
int smpp_op_replace_sm(struct connectorthread_t *ct, struct qepdu_t *qepdu);
int smpp_op_cancel_sm(struct connectorthread_t *ct, struct qepdu_t *qepdu);
int smpp_op_query_sm(struct connectorthread_t *ct, struct qepdu_t *qepdu);

/* Builders (smpp_builder_t): 0 to send; 6 a receipt that version 3.3 cannot
 * carry as submit_sm; 11 an empty text with REJECT_EMPTY, or a text and
 * header that no length field can announce. */
int smpp_build_submit(struct connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_data(struct connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_replace(struct connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_cancel(struct connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_query(struct connectorthread_t *ct, smpp_build_arg_t *arg);

/* Places the part's header and text (the receipt text with
 * SMPP_MSG_RECEIPT) into short_message, or into message_payload when they
 * exceed 254 octets or with SMPP_MSG_PAYLOAD; their total length. */
int smpp_build_message(struct connectorthread_t *ct, smpp_op_t *op, struct qepdu_t *qepdu,
                       int flags);
/* The receipt text for a client in place of the part's text, in the
 * layout of the connector's DLR_TEXT_FORMAT (0 to 7): 0, or -1 without an
 * entry (the part's own text goes then). The text grows with the id; only
 * SMPP_DLR_TEXT is cut, to 20 octets. */
int smpp_build_dlr_text(struct connectorthread_t *ct, struct qepdu_t *qepdu, vbuf_t *text);
/* The id a receipt for a client names, in its text and in
 * receipted_message_id alike: the entry's MESSAGEIDIN as the client was
 * given it. With HEXID our own decimal number (MESSAGEIDIN equal to ORIGID,
 * or no ORIGID) is written in upper-case hexadecimal; an id stored in
 * hexadecimal already, or any other id, goes as it is. */
void smpp_receipt_id(struct connectorchild_t *cc, QE *qe, vbuf_t *out);

/* Source and destination of the part; a receipt's are swapped unless
 * REVDLR. which: the entry's address (0 source, 1 destination) whose TON
 * and NPI go with addr. */
void smpp_add_addresses(struct connectorchild_t *cc, smpp_op_t *op, struct qepdu_t *qepdu,
                        int isdlr);
void smpp_add_sourceaddress(struct connectorchild_t *cc, smpp_op_t *op, QE *qe, int which,
                            const char *addr);
void smpp_add_destaddress(struct connectorchild_t *cc, smpp_op_t *op, QE *qe, int which,
                          const char *addr);

int smpp_get_esm_class(struct connectorchild_t *cc, struct qepdu_t *qepdu, int command_id,
                       int isdlr);
int smpp_dlrvalue(struct connectorchild_t *cc, dlrvalue_t dlr, int command_id, int isdlr);
/* 1 for a delivery report (MSGTYPE 5 or 20) */
int smpp_is_dlr(const QE *qe);
/* MSGCLASS + 1; 0 (not sent) without MSGCLASS or for class 1 */
int smpp_get_dest_addr_subunit(const QE *qe);

/* the optional parameters from the entry and the part */
void smpp_set_optionals(struct connectorthread_t *ct, smpp_op_t *op, struct qepdu_t *qepdu);
void smpp_addudhviaoptional(smpp_op_t *op, const struct qepdu_t *qepdu);
void smpp_add_billingid(struct connectorchild_t *cc, QE *qe, smpp_op_t *op);
void smpp_set_network_error_code(struct connectorchild_t *cc, smpp_op_t *op, QE *qe);
/* custom TLVs (SMPPOPTION, CUSTOM_OPTION) and the network look-up TLVs,
 * with ALLOW_CUSTOM_OPTIONS_OUT */
void smpp_add_optionals(struct connectorthread_t *ct, smpp_op_t *op, struct qepdu_t *qepdu);
/* one SMPPOPTION or CUSTOM_OPTION of the entry; anything malformed is
 * skipped */
void smpp_appendoptional(struct connectorchild_t *cc, smpp_op_t *op, const qap_option_t *option);
void smpp_add_hlr_optional(struct connectorchild_t *cc, QE *qe, int tag, int optionkey,
                           smpp_op_t *op);

void smpp_print_delivery_time(struct connectorthread_t *ct, QE *qe, smpp_op_t *op);
void smpp_print_validity_period(struct connectorthread_t *ct, QE *qe, smpp_op_t *op);

ZORV_END_DECLS

#endif
