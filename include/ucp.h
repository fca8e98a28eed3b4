/* The UCP/EMI protocol module: the calls the connector framework makes,
 * the code maps between SMPP and UCP codes and the notification texts of
 * operation 53. The frame and operation codec is in ucp-op.h.
 *
 * The framework's tests answer the framework's calls (set-up, maps,
 * clean-up) with the doubles of tests/support/doubles/modules/ucp.cpp; a
 * test with the line "// zorv-real: ucp" links the module.
 *
 * Maps: each UCP connector's configuration block (the draft a
 * configuration run fills, connector_conf_draft) holds its SMPP status ->
 * EC map (smpp_to_ucp_ec_map, built-in rows plus SMPP_ESME_TO_UCP_EC_MAP),
 * its network error -> RSN/MERR map (smpp_nec_to_ucp_map,
 * SMPP_NEC_TO_UCP_MAP) and its MERR -> MERS map (merr_to_mers_map,
 * UCP_MERR_TO_MERS_MAP); they go with the block. The global maps (network
 * error, message error, MERR -> MERS) and the notification texts are built
 * once per process, on the thread that creates connectors, from the
 * configuration being applied; a refresh neither rebuilds nor rereads them.
 * Each is published whole (an atomic pointer) and never changed
 * afterwards, so instance threads read them without a lock; ucp_cleanup
 * frees them at shut-down, once no instance runs. */
#ifndef ZORV_UCP_H
#define ZORV_UCP_H

#include <time.h>

#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connconf_t;
struct connectorchild_t;
struct map_t;

/* ---- the framework's calls -------------------------------------------------------------- */

/* The protocol's operations: keep-alive (ucp_op_mt_alert), log-in
 * (ucp_login), reading (ucp_readop), sending (ucp_send) and the window of
 * transaction numbers (func_trninfo_init, func_trninfo_free,
 * func_clear_trn); no log-out, polling, id or retry hooks. */
void ucp_func_setup(struct connector_t *connector);
/* Builds the global network-error map once, at the end of a creation of
 * connectors: the built-in rows when a connector (not being removed) has a
 * PROXY list, then the rows of the general key SMPP_NEC_TO_UCP_MAP's file. */
void ucp_populate_network_tree(void);
/* While a UCP connector is created: the notification texts, the
 * connector's SMPP status -> EC map with its built-in rows, the global
 * message-error map, once each; the global MERR -> MERS map from file (the
 * general key UCP_MERR_TO_MERS_MAP; NULL or empty: none) unless there is
 * one. */
void ucp_load_maps(struct connector_t *connector, const char *file);
/* The lines "%d %d [text]" of file into the draft block's SMPP status ->
 * EC map (rows added, built-in ones replaced): the result of map_read. */
int ucp_read_esme_to_ec_map(struct connector_t *connector, const char *file);
/* The lines "%d %d [%d]" of file into a new network-error map of the draft
 * block: the result of map_read. */
int ucp_read_smpp_nec_to_ucp_map(struct connector_t *connector, const char *file);
/* The lines "%d text" of file into a new MERR -> MERS map of the draft
 * block, or the global one for a NULL connector (only while there is
 * none): 0 for a NULL file, else the result of map_read. */
int ucp_read_merr_to_mers_map(struct connector_t *connector, const char *file);
/* frees the code maps the module loaded into a configuration block; called
 * when the block is released */
void ucp_cleanup_connector(struct connconf_t *conf);
/* At shut-down: frees the global maps and the notification texts, then
 * shuts the time-stamp store down. 0. */
int ucp_cleanup(void);

/* ---- code maps -------------------------------------------------------------------------- */

/* The built-in rows of a connector's SMPP status -> EC map into its draft
 * block, unless the block has the map. */
void populate_smpp_to_ec_map(struct connector_t *connector);
/* The global message-error map (SMPP status -> RSN, MERR): built-in rows,
 * then the rows of SMPP_ESME_TO_UCP_MAP's file; once. */
void populate_message_tree(void);
/* The file named by the general key (a conf_name_t) of the configuration
 * being applied into map: the result of map_read, 0 when the key is
 * empty. */
int map_read_configged(struct map_t *map, int key);

/* RSN and MERR of a network error code: the instance's connector's map,
 * then the global one. 1 with *rsn and *merr replaced, 0 when not found. */
int ucp_from_network_error(struct connectorchild_t *cc, int code, int *rsn, int *merr);
/* RSN and MERR of an SMPP status of a failed message: the global map. */
int ucp_from_message_error(int code, int *rsn, int *merr);
/* The MERS text of merr appended to out: the global map, the instance's
 * connector's map, then the built-in texts. 1 when found, 0 (nothing
 * appended) otherwise. cc may be NULL. */
int append_mers(struct connectorchild_t *cc, vbuf_t *out, int merr);

/* ---- notification texts ------------------------------------------------------------- */

/* What a part of a notification text is followed by. */
typedef enum acision_key_t {
    ACISION_NONE = 0,  /* nothing */
    ACISION_MOAD = 1,  /* the notification's source address */
    ACISION_MRAD = 2,  /* its destination address */
    ACISION_MERR = 3,  /* the MERR number */
    ACISION_MERS = 4,  /* the MERS text */
    ACISION_MSCTS = 5, /* the message's identifier (time stamp) */
    ACISION_MADD4 = 6, /* the date, YYYY-MM-DD */
    ACISION_MADT2 = 7, /* the time, hh:mm:ss */
} acision_key_t;

typedef struct acision_msgpart_t {
    char *text; /* owned; NULL when none */
    acision_key_t key;
} acision_msgpart_t;

/* A notification text: its parts in order, each written as its text, then
 * its key's value. */
typedef struct acision_msg_t {
    int nparts;
    acision_msgpart_t *parts; /* owned */
} acision_msg_t;

/* Parses a template: "@" and a name of upper-case letters and digits
 * ("MOAD", "MRAD", "MERR", "MERS", "MSCTS", "MADD4", "MADT2") end a part;
 * an unknown name is logged and dropped (its part gets ACISION_NONE); text
 * after the last name is a final part. Never NULL. */
acision_msg_t *acision_parse_msg(const char *text);
/* NULL accepted */
void acision_msg_free(acision_msg_t *msg);
/* Builds the texts of the statuses delivered, buffered, deleted and failed
 * once: the general keys DLRMSG_DELIVERED, DLRMSG_BUFFERED, DLRMSG_DELETED
 * and DLRMSG_FAILED of the configuration being applied, or the built-in
 * texts for empty keys. */
void ucp_init_acision_messages(void);
/* The text of a message status: 2 and 10 use that of 8 (buffered); 5, 6,
 * 7, 9 and 11 that of 3 (failed); 1, 3, 4 and 8 their own. NULL for other
 * statuses or before the texts are built. */
const acision_msg_t *ucp_get_acision_msg(struct connectorchild_t *cc, int status);

/* ---- the session (ucp-session.cpp) -------------------------------------------------------- */

struct connectorthread_t;
struct connectorresp_t;
struct deadline_t;
struct qepdu_t;
struct ucp_op_t;
struct qeid_t;

/* A free transaction number 1 to 99, marked busy; while every number is
 * busy it logs and sleeps a second at a time (never holding trnlock), and
 * gives -1 once the thread must stop. */
int ucp_trninc(struct connectorthread_t *ct);
/* Numbers an operation ("O"; a result keeps its number), encodes op and
 * hands the frame to the instance's pending writes (ct_add_pending), from
 * any thread: only the session's writer writes the connection, so a
 * result sent from another thread never interleaves with its frames.
 * ismsgop: a message part (throttle, message delay). The hand-over
 * result, or -1 when no number could be had. */
int ucp_push_record(struct connectorthread_t *ct, struct ucp_op_t *op, struct qepdu_t *qepdu,
                    int ismsgop);
/* func_readoperation: one frame read and, when it decoded, processed; the
 * read result (0, -1, -2). Without a deadline it reads only when input is
 * waiting. */
int ucp_readop(struct connectorthread_t *ct, const struct deadline_t *deadline);
/* One decoded frame: an operation to ucp_process_op, a result to
 * ucp_process_resp. qeid (may be NULL) receives the id of a message the
 * frame created. */
void ucp_process(struct connectorthread_t *ct, struct ucp_op_t *op, struct qeid_t *qeid);
/* Handles an incoming operation and answers it. */
void ucp_process_op(struct connectorthread_t *ct, struct ucp_op_t *op, struct qeid_t *qeid);
/* A result of the peer: 60 binds an OUTGOING session on EC 0 (and is
 * refused on an INCOMING one); every result goes to
 * connector_handle_response. */
void ucp_process_resp(struct connectorthread_t *ct, struct ucp_op_t *result);
/* func_send: the operation for one message part, built and handed over;
 * 0, 11 (an empty message refused), 13 (the hand-over failed) or the
 * builder's result. */
int ucp_send(struct connectorthread_t *ct, struct qepdu_t *qepdu);
/* Operation 51 from a message part into op: 0, or 11 for an empty message
 * on a connector with REJECT_EMPTY. */
int ucp_op_submit_short_message(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                                struct ucp_op_t *op);
/* func_login of an OUTGOING session: operation 60 (STYP 1) when the
 * connector has a PASSWORD, else BOUND at once. 0, or the hand-over
 * result of the 60. */
int ucp_login(struct connectorthread_t *ct, QE *qe);
/* Operation 60 with STYP subtype from the connector's options: the
 * hand-over result. */
int ucp_op_session_management(struct connectorthread_t *ct, int subtype);
/* func_keepalive: operation 31; the hand-over result. */
int ucp_op_mt_alert(struct connectorthread_t *ct);

/* Late results, sent through a context made for the instance (the frame
 * goes to its writer), from whichever thread finishes the relayed work.
 * ucp_post_response: the post-response hook of an entry whose result was
 * held back (proxydata a ucp_pd_t): to the instance's relayed partner,
 * else the one in the proxy data; ucp_post_response2 sends it on cc:
 * status 0 "A" with the kept ADC and SCTS, else "N" with the partner's
 * code mapped (default 27), and only on the session the request came on
 * when cc is the proxy data's instance; both clear the entry's proxy data
 * and hook. */
void ucp_post_response(struct connectorchild_t *cc, QE *qe, int status);
void ucp_post_response2(struct connectorchild_t *cc, QE *qe, int status);
/* The partner's answer to a relayed log-in (the entry's STATUS, owned and
 * freed): status 0 binds the client's session and answers "A"; any other
 * answers "N" (the code mapped as above), leaves the session unbound and
 * closes it once the answer is written. */
void ucp_post_login_response(struct connectorchild_t *cc, QE *qe, int trn,
                             unsigned long long session_no);
/* A positive result with empty fields for trn and operation, for the
 * session of cc numbered session_no only (cc_session_no when the request
 * was read; 0: the current one). */
void push_reply(struct connectorchild_t *cc, int trn, int operation, unsigned long long session_no);

/* ---- handlers and builders the session calls -------------------------------------------- */

/* Message handlers: each fills the result in resp->respop (a ucp_op_t),
 * puts the entry it made into resp->qe, or holds the result back
 * (resp->delayed). A result left without "A" or "N" is refused by the
 * session with EC 03. */
void ucp_handle_submit(struct connectorthread_t *ct, struct ucp_op_t *op,
                       struct connectorresp_t *resp, int trn, int operation);
void ucp_handle_modify(struct connectorthread_t *ct, struct ucp_op_t *op,
                       struct connectorresp_t *resp, int trn);
void ucp_handle_inquiry(struct connectorchild_t *cc, struct ucp_op_t *op,
                        struct connectorresp_t *resp, int trn);
void ucp_handle_delete(struct connectorchild_t *cc, struct ucp_op_t *op,
                       struct connectorresp_t *resp, int trn);
/* A notification (53) taken over by the report matching: 0, or non-zero
 * when it was not taken (the peer is refused and sends it again). One that
 * waits aside for its record is acknowledged once settled: resp->delayed
 * is then set, and the dispatcher answers nothing now. */
int ucp_handle_dlr(struct connectorchild_t *cc, struct ucp_op_t *op,
                   struct connectorresp_t *resp);

/* Builders of the operations other than 51 from a message part: 0, or a
 * result code (11: an empty message on a connector with REJECT_EMPTY). */
int ucp_op_call_input(struct connectorthread_t *ct, struct qepdu_t *qepdu, struct ucp_op_t *op);
int ucp_op_call_input_supp(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                           struct ucp_op_t *op);
int ucp_op_sms_msg_transfer(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                            struct ucp_op_t *op);
int ucp_op_delete_message(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                          struct ucp_op_t *op);
int ucp_op_response_inquiry_message(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                                    struct ucp_op_t *op);
int ucp_op_response_delete_message(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                                   struct ucp_op_t *op);
int ucp_op_delivery_short_message(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                                  struct ucp_op_t *op);
int ucp_op_delivery_notification(struct connectorthread_t *ct, struct qepdu_t *qepdu,
                                 struct ucp_op_t *op);
/* Field fillers of the message operations: DD and DDT from DELTIME, VP
 * from the validity, XSER from the part. */
void ucp_adddefdelivery(struct connectorthread_t *ct, struct ucp_op_t *op, QE *qe);
void ucp_addvp(struct connectorthread_t *ct, struct ucp_op_t *op, QE *qe);
void ucp_xser_append(struct connectorthread_t *ct, vbuf_t *xser, struct qepdu_t *qepdu);
/* MT, NB and MSG from the part's text: MT 4 with NB (8 per octet) for
 * 8-bit and UCS-2 texts, MT 2 for numeric ones, MT 3 otherwise; MSG the
 * octets in upper-case hex. The octet count. */
int ucp_addmessage(struct ucp_op_t *op, struct qepdu_t *qepdu);

/* ucp_addaddressinfo flags */
#define UCP_ADDR_TON 1 /* the source's TON into *addrton; TON 5 writes OAdC alphanumeric */
#define UCP_ADDR_AC 2  /* AC from the entry's AUTHCODE, else the connector's */
/* AdC from the part's destination; OAdC from its source ("00" when empty).
 * addrton may be NULL. */
void ucp_addaddressinfo(struct ucp_op_t *op, struct connectorchild_t *cc, struct qepdu_t *qepdu,
                        int *addrton, int flags);
/* The alphanumeric form of a Latin-1 address appended to out: two hex
 * digits of the semi-octets used, then the GSM codes (a character without
 * one becomes a space) packed into septets, in hex. */
void ucp_append_alphanumeric(struct connectorchild_t *cc, vbuf_t *out, const char *addr);
/* Appends the UCP time (DDMMYYhhmm, local) of now plus seconds rounded up
 * to a whole minute. */
void ucp_calcvp(vbuf_t *out, time_t now, int seconds);
/* An XSer element appended: type, length (octets, at most 255) and value in
 * hex; ucp_xser_add takes the value already in hex (hexlength digits). */
void ucp_xser_addhex(vbuf_t *out, int type, const char *value, int length);
void ucp_xser_add(vbuf_t *out, int type, const char *hexvalue, int hexlength);
/* The stored octets of an XSER_EXTRA option (a whole element) in hex. */
struct qap_option_t;
void ucp_xser_add_extra(const struct qap_option_t *option, vbuf_t *out);
/* The text of a notification in hex appended to out: without ACISIONMODE
 * "Message for <dest>, with identification <id>" and whether it is
 * buffered or final; with it the status's template (or the plain list of
 * fields when there is none), when giving the date and time. */
void ucp_format_dlr_amsg(struct connectorchild_t *cc, vbuf_t *out, const char *sourceaddr,
                         const char *destaddr, const char *messageid, int status, int merr,
                         time_t when);

ZORV_END_DECLS

#endif
