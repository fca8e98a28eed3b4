// The OIS session inside the connector framework: set-up, client login,
// the operations built from a message part, the push to the instance's
// writer, and reading, answering and handing on what a peer sends.
#include "ois.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "access.h"
#include "connector.h"
#include "connectoraddr.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorserve.h"
#include "connectorplugin.h"
#include "connectorretry.h"
#include "connectorutil.h"
#include "csm.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "ois-op.h"
#include "plugintype.h"
#include "profiling.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "ssl.h"
#include "thread.h"
#include "throttle.h"
#include "udh.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// the longest address the centres take
constexpr int ADDRESS_MAX = 18;
// the password field is exactly this wide
constexpr int PASSWORD_SIZE = 6;
// time fields this side has no value for
const char ZERO_TIME[] = "00000000000000";
// how long a read that found input waiting may take, in tenths
constexpr int READ_TENTHS = 10;
// how long a refused log-in's answer may take to reach the wire
constexpr int ANSWER_WAIT_MS = 5000;

// RESULT values this side answers with
constexpr int RESULT_OK = 0;
// Answer for a log-in the accounts turn down, a message on a session that is not bound or has
// failed the credit check, an EXTSUBMITSM from the peer, and a message connector_handle_received
// does not take.
constexpr int RESULT_REFUSED = 1;
// Stands in for a negative return of the before-receive plugin; a positive return is sent as the
// plugin gave it.
constexpr int RESULT_HOOK = 2;
// Answer when the queues are over their size, the addresses are not accepted, or a message
// announces a user data header that yields none.
constexpr int RESULT_INVALID = 3;

// a part with neither header nor text
constexpr int RC_EMPTY = 11;

void set_text(vbuf_t *v, const char *s)
{
    vbuf_init(v);
    vbuf_append(v, s);
}

// Does nothing without a buffer or with profiling off, so callers need no test of their own.
void add_prof(vbuf_t *profcmd, const char *a, const char *b)
{
    if (!profcmd || !profiling_enabled)
        return;
    vbuf_append(profcmd, a);
    vbuf_append(profcmd, b);
}

// The fields SUBMITSM and EXTSUBMITSM share, from the part.
int build_submit(connectorthread_t *ct, ois_op_t *op, qepdu_t *qepdu, bool extended)
{
    static const char fn[] = "ois_op_submit_sm";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    QE *qe = qepdu->qe;
    vbuf_t header;
    // Both ways out of this function have to free the header buffer, the empty one included.
    vbuf_init0(&header);
    if (qepdu->udh)
        udh_generate(qepdu->udh, &header);
    if (!extended)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s udhlen=%d\n", fn, cc_name(cc), (int)header.len);
    // Tested before the operation is filled in. RC_EMPTY is not 0, so ois_send returns it to its
    // caller and pushes nothing.
    if (header.len == 0 && qepdu->msg.len == 0) {
        vbuf_freeptr(&header);
        return RC_EMPTY;
    }
    op->header.zorv_op = extended ? OIS_OP_EXTSUBMITSM : OIS_OP_SUBMITSM;
    ois_set_message(op, header.ptr, (int)header.len, qepdu->msg.ptr, (int)qepdu->msg.len, 0);
    ois_set_address(op, c, qe, ADDR_DEST, vbuf_notnull(&qepdu->destaddr));
    op->dup_msg_behavior = 2;
    // Keeps the low 31 bits of the queue id, so the reference is never negative when read as a
    // signed number: 0x80000005 becomes 5.
    op->sme_ref_no = (uint32_t)(qe_id_i(qe) & 0x7fffffff);
    op->priority = (int8_t)connector_getpriovalue(cc, qe, 1, 0);
    ois_set_address(op, c, qe, ADDR_SOURCE, vbuf_notnull(&qepdu->sourceaddr));
    ois_set_vp(op, c, qe);
    op->dcs = (uint8_t)qe_calculate_dcs(ct, qe, qepdu->charcode);
    op->status_report_request = qepdu->dlr > 0 ? 255 : 0;
    op->protocol_id = (int16_t)connector_getprotocolid(c, qe, 0);
    // Needs the generated header, not just qepdu->udh: the UDH bit is set only when udh_generate
    // really produced bytes.
    op->submission_options = (int16_t)ois_calc_submissionoptions(qe, header.len > 0);
    if (extended)
        op->optional_field_ind = 0;
    else
        op->sub_logical_sme_number = 0;
    vbuf_freeptr(&header);
    return 0;
}

// The LOGIN of a client: the accounts decide, and a refused session is
// left idle.
// A client's LOGIN: true when the accounts refused it (the session ends
// once the answer is written, end_refused_login).
bool handle_login(connectorchild_t *cc, ois_op_t *op, ois_op_t *respop, vbuf_t *profcmd)
{
    // The fields are counted buffers; copying them by length gives the accounts terminated
    // strings. An empty field is passed on as a null pointer, not as "".
    std::string user(vbuf_notnull(&op->username), op->username.len);
    std::string password(vbuf_notnull(&op->password), op->password.len);
    if (!user.empty())
        add_prof(profcmd, " for user ", user.c_str());
    int rc = accessuser_login(cc, user.empty() ? nullptr : user.c_str(),
                              password.empty() ? nullptr : password.c_str());
    // Whatever non-zero code the accounts return, the client sees only RESULT 1.
    respop->result = rc == 0 ? RESULT_OK : RESULT_REFUSED;
    return rc != 0;
}

// The refused client has its LOGIN_RESP on the wire before its session
// ends: made idle first, the answer went with the closed session.
void end_refused_login(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    // The wait is bounded by ANSWER_WAIT_MS and its outcome is not looked at: the session is ended
    // afterwards in either case.
    connector_wait_replies_written(ct, ANSWER_WAIT_MS);
    cc_setidle(cc);
    csm_handle_event(cc->csm, CSM_EVENT_READ_FATAL, nullptr);
}

// A LOGIN_RESP: the client's session is bound on RESULT 0. false: not
// passed on (a server never asked for one).
bool login_response(connectorchild_t *cc, const ois_op_t *op, int *status)
{
    connector_t *c = cc->connector;
    if (c->type == CONNECTOR_TYPE_INCOMING) {
        CCLOG(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", "ois_process",
              cc_name(cc), cc_remote_ip(cc).c_str());
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 1);
        return false;
    }
    int result = op->result; // -1 when the answer had none
    // An answer without a RESULT carries -1 and so counts as a failed log-in, just like a positive
    // code.
    if (result != 0) {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, result);
    } else {
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
        cc_setstate(cc, ZORVTHREADSTATE_BOUND);
        // Only an accepted log-in clears the count of failed connects; merely getting a connection
        // does not.
        cc->failedconnects = 0;
    }
    // Kept for success and failure alike. The same value goes back through status, which
    // ois_process gives to connector_handle_response.
    cc->reason = result;
    *status = result;
    return true;
}

} // namespace

extern "C" {

// ---- set-up -----------------------------------------------------------------------------------

void ois_func_setup(struct connector_t *connector)
{
    if (!connector)
        return;
    // The framework reaches this protocol through these three pointers; the other operations here
    // are called from them.
    connector->func_login = ois_login;
    connector->func_readoperation = ois_readop;
    connector->func_send = ois_send;
}

// ---- client login -----------------------------------------------------------------------------

int ois_login(connectorthread_t *ct, QE *)
{
    if (!ct || !ct->cc || !ct->cc->connector)
        return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "ois_login: %s\n", cc_name(cc));
    // With a user name a LOGIN is sent and the state is left alone: login_response binds the
    // session once RESULT 0 arrives. Without one there is no answer to wait for, so the session is
    // bound at once.
    const char *user = connector_option_get(c, QAP_OPTION_USERNAME);
    if (user && *user)
        return ois_op_login(ct, user, connector_option_get(c, QAP_OPTION_PASSWORD));
    cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    return 0;
}

int ois_op_login(connectorthread_t *ct, const char *username, const char *password)
{
    char buf[OIS_BUILDBUF_SIZE];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    op.header.zorv_op = OIS_OP_LOGIN;
    set_text(&op.username, username ? username : "");
    // the field is fixed-width: cut, or filled with blanks
    char pw[PASSWORD_SIZE];
    // Blanks go in first and the password is laid over them: "abc" is sent as "abc" and three
    // blanks, "abcdefgh" as "abcdef", and a null password as six blanks.
    memset(pw, ' ', sizeof pw);
    size_t n = password ? strlen(password) : 0;
    memcpy(pw, password ? password : "", n < sizeof pw ? n : sizeof pw);
    vbuf_init(&op.password);
    // The length is given because pw has no terminating zero.
    vbuf_append2(&op.password, pw, (int)sizeof pw);
    int rc = ois_push_op(ct, &op, nullptr, 0);
    // ois_push_op has encoded the operation into a buffer of the pending entry by now, so the
    // operation and the stack buffer behind it are no longer needed.
    ois_op_clear(&op);
    return rc;
}

// ---- sending a part ---------------------------------------------------------------------------

int ois_send(connectorthread_t *ct, qepdu_t *qepdu)
{
    static const char fn[] = "ois_send";
    if (!ct || !ct->cc || !ct->cc->connector || !qepdu || !qepdu->qe)
        return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    // The message's own option comes first, then the connector's configuration, and 1 if there is
    // no configuration.
    int smscop = qe_option_getint(qepdu->qe, QAP_OPTION_SMSCOP, conf ? conf->smscop : 1);
    char buf[OIS_BUILDBUF_SIZE];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    int rc;
    switch (smscop) {
    case 1:
        // Operation 1 depends on the side: an incoming connector has a client at the other end and
        // delivers to it, while any other type submits to a centre.
        rc = c->type == CONNECTOR_TYPE_INCOMING ? ois_op_deliver_sm(ct, &op, qepdu)
                                                : ois_op_submit_sm(ct, &op, qepdu);
        break;
    case 2:
        rc = ois_op_extsubmit_sm(ct, &op, qepdu);
        break;
    default:
        CCLOG(cc, XLOG_WARNING, "%s: %s operation %d of qe %s is not offered by OIS\n", fn,
              cc_name(cc), smscop, qe_id_s(qepdu->qe));
        ois_op_clear(&op);
        return -1;
    }
    // A builder's non-zero code skips the push and is returned as it is, so a part with neither
    // header nor text never reaches the writer.
    if (rc == 0)
        rc = ois_push_op(ct, &op, qepdu, 1);
    ois_op_clear(&op);
    return rc;
}

int ois_op_submit_sm(connectorthread_t *ct, ois_op_t *op, qepdu_t *qepdu)
{
    return build_submit(ct, op, qepdu, false);
}

int ois_op_extsubmit_sm(connectorthread_t *ct, ois_op_t *op, qepdu_t *qepdu)
{
    return build_submit(ct, op, qepdu, true);
}

// Mirrors build_submit for the direction towards a client. The queue id goes into smsc_ref_no here
// instead of sme_ref_no, and priority, validity period and submission options are not set.
int ois_op_deliver_sm(connectorthread_t *ct, ois_op_t *op, qepdu_t *qepdu)
{
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    QE *qe = qepdu->qe;
    vbuf_t header;
    vbuf_init0(&header);
    if (qepdu->udh)
        udh_generate(qepdu->udh, &header);
    if (header.len == 0 && qepdu->msg.len == 0) {
        vbuf_freeptr(&header);
        return RC_EMPTY;
    }
    op->header.zorv_op = OIS_OP_DELIVERSM;
    // The last argument is 1 here and 0 in build_submit. The receiving side makes the same
    // distinction: ois_handle_submit runs DELIVERSM text through ois_unpack_message and takes
    // SUBMITSM text as it stands.
    ois_set_message(op, header.ptr, (int)header.len, qepdu->msg.ptr, (int)qepdu->msg.len, 1);
    ois_set_address(op, c, qe, ADDR_DEST, vbuf_notnull(&qepdu->destaddr));
    op->smsc_ref_no = (uint32_t)(qe_id_i(qe) & 0x7fffffff);
    ois_set_address(op, c, qe, ADDR_SOURCE, vbuf_notnull(&qepdu->sourceaddr));
    op->dcs = (uint8_t)qe_calculate_dcs(ct, qe, qepdu->charcode);
    op->protocol_id = (int16_t)connector_getprotocolid(c, qe, 0);
    // Bit 0x02 is the one ois_handle_submit tests to learn that a header stands before the text: 3
    // has it, 1 does not.
    op->additional_info = header.len > 0 ? 3 : 1;
    set_text(&op->accept_time, ZERO_TIME);
    set_text(&op->invoke_time, ZERO_TIME);
    vbuf_freeptr(&header);
    return 0;
}

// Fills either the originating or the destination fields, chosen by direction; any value other
// than ADDR_SOURCE means the destination.
void ois_set_address(ois_op_t *op, connector_t *connector, const QE *qe, int direction,
                     const char *address)
{
    if (!op)
        return;
    const char *a = address ? address : "";
    // Type and plan are looked up with the whole address, before it is cut to ADDRESS_MAX and
    // before an empty source is replaced.
    int ton = connector_getaddrton(connector, qe, direction, ADDR_OUT, a);
    int npi = connector_getaddrnpi(connector, qe, direction, ADDR_OUT, a);
    // Takes at most 18 characters, so a 20-digit address goes out as its first 18 digits.
    int len = (int)strnlen(a, ADDRESS_MAX);
    if (direction == ADDR_SOURCE) {
        // Only the source gets a substitute: an empty one is sent as "0", while an empty
        // destination stays empty.
        if (len == 0) {
            a = "0";
            len = 1;
        }
        op->orig_addr_ton = (qap_addrton_t)ton;
        op->orig_addr_npi = (int16_t)npi;
        ois_set_string(op, OIS_ORIGADDR, a, len);
    } else {
        op->dest_addr_ton = (qap_addrton_t)ton;
        op->dest_addr_npi = (int16_t)npi;
        ois_set_string(op, OIS_MSISDN, a, len);
    }
}

void ois_set_vp(ois_op_t *op, connector_t *connector, const QE *qe)
{
    if (!op)
        return;
    int v = connector_get_vp(connector, qe);
    // Zero or less means no validity period: type 0 is set and vp_relative is left untouched.
    if (v <= 0) {
        op->vp_type = 0;
        return;
    }
    // Type 2 marks the one-byte relative form, and it is the only type for which ois_handle_submit
    // parses vp_relative.
    op->vp_type = 2;
    op->vp_relative = (uint8_t)gsm340_calcvp(v);
}

// Builds the bit mask for submission_options. Reply path, a header and a non-zero charcode give
// 0x01 + 0x02 + 0x10 = 0x13; a plain message with none of them gives 0x08.
int ois_calc_submissionoptions(const QE *qe, int has_udh)
{
    int options = 0;
    if (qe_option_getint(qe, QAP_OPTION_REPLYPATH, 0) > 0)
        options |= 0x01;
    if (has_udh)
        options |= 0x02;
    // Exactly one of 0x10 and 0x08 is set; an unset charcode counts as 0 and gives 0x08.
    options |= qe_option_getint(qe, QAP_OPTION_CHARCODE, 0) != 0 ? 0x10 : 0x08;
    return options;
}

// ---- pushing ----------------------------------------------------------------------------------

int ois_push_op(connectorthread_t *ct, ois_op_t *op, qepdu_t *qepdu, int ismsgop)
{
    static const char fn[] = "ois_push_op";
    if (!ct || !ct->cc || !op)
        return -1;
    connectorchild_t *cc = ct->cc;
    // A negative number means the caller set only the header's operation byte and flag. The byte
    // is widened unsigned, so that 200 is not taken for a negative value, and the number is stored
    // only if it fits in int8_t.
    if (op->header.zorv_op < 0) {
        int n = (uint8_t)op->header.operation + OIS_RESPONSE_OFFSET * op->header.result;
        if (n <= INT8_MAX)
            op->header.zorv_op = (int8_t)n;
    }
    // an operation byte whose number does not fit (an unknown operation's
    // answer) is framed from the header's own bytes: the flag says whether
    // it is a request
    const int zop = op->header.zorv_op;
    const bool request = zop >= 0 ? zop < OIS_RESPONSE_OFFSET : op->header.result == 0;
    // Only a request draws a new transaction number. A response keeps the one ois_process copied
    // from the peer's request, by which the peer can tell what is being answered.
    if (request) {
        op->header.trn = (uint32_t)cc_trninc(cc);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s op %d (%s) gets new trn %d\n", fn, cc_name(cc), zop,
              ois_opname(zop), (int)op->header.trn);
    }
    // The entry holds the encoded bytes, and the transaction number must be settled before the
    // encoding below because it is part of the header.
    oppending_t *pending = oppending_create();
    ois_encode_pdu(op, &pending->vbuf);
    ois_pdudump(cc, op, 0);
    xpdudump(cc_name(cc), vbuf_notnull(&pending->vbuf), (int)pending->vbuf.len);
    CCLOG(cc, XLOG_DEBUG, "%s: %s operation=%d is_reply=%d length=%d\n", fn, cc_name(cc),
          op->header.operation, op->header.result, (int)pending->vbuf.len);
    // In this state nothing is queued: the bytes are written straight to the descriptor, the entry
    // is freed here, and the caller gets the result of the write.
    if (ct->state == ZORVTHREADSTATE_NULL) {
        int rc = fd_write_vbuf(cc->FD, &pending->vbuf);
        oppending_free(pending);
        return rc;
    }
    pending->trn = (int)op->header.trn;
    // Without a number of its own, the operation is recorded by its raw byte, so the field never
    // receives a negative value turned into a huge unsigned one.
    pending->operation = zop >= 0 ? (unsigned long)zop : (uint8_t)op->header.operation;
    pending->qepdu = qepdu;
    pending->flags = OPPENDING_ACTIVITY;
    if (ismsgop)
        pending->flags |= OPPENDING_MESSAGE;
    if (zop == OIS_OP_LOGIN)
        pending->flags |= OPPENDING_LOGIN;
    // Set for requests only: an answer sent from here is not itself answered, and waiting for that
    // would never end.
    if (request)
        pending->flags |= OPPENDING_WANTS_RESPONSE;
    // The entry is handed over here and must not be touched or freed afterwards.
    return ct_add_pending(ct, pending);
}

// ---- reading and processing -------------------------------------------------------------------

int ois_readop(connectorthread_t *ct, const deadline_t *deadline)
{
    static const char fn[] = "ois_readop";
    if (!ct || !ct->cc)
        return -2;
    connectorchild_t *cc = ct->cc;
    deadline_t d;
    if (deadline) {
        d = *deadline;
    } else {
        // asked only to take what is there: a read would not wait
        if (!cc_input_waiting(cc))
            return -1;
        // Ten tenths, so one second at most, to complete an operation whose first bytes are
        // already waiting.
        deadline_init(READ_TENTHS, &d);
    }
    char buf[OIS_READBUF_SIZE];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    int rc = ois_read_operation(cc, &op, &d);
    CCLOG(cc, XLOG_DEBUG, "%s: %s read_operation returned %d\n", fn, cc_name(cc), rc);
    // Only a result of 0 leaves an operation to process. The caller gets the result of the read;
    // what ois_process returns is not passed on.
    if (rc == 0) {
        profiling_t prof;
        profiling_init(&prof);
        profiling_start(&prof);
        vbuf_t text;
        vbuf_init0(&text);
        if (profiling_enabled) {
            vbuf_append(&text, "operation ");
            vbuf_append(&text, ois_opname(op.header.zorv_op));
            vbuf_append(&text, " on ");
            vbuf_append(&text, cc_name(cc));
        }
        // Takes the text along so that the user name or message id can be added before the
        // profiling entry is completed.
        ois_process(ct, &op, &text);
        if (profiling_enabled)
            profiling_complete(&prof, vbuf_notnull(&text));
        profiling_release(&prof);
        vbuf_freeptr(&text);
    }
    ois_op_clear(&op);
    return rc;
}

// Handles one operation from the peer. The answer is prepared first with RESULT 0, the switch then
// adjusts it or leaves a message in resp.qe, that message is handed to the connector, and last the
// answer is pushed. If the operation was itself a response, it is matched to its request instead
// and no answer is sent.
int ois_process(connectorthread_t *ct, ois_op_t *op, vbuf_t *profcmd)
{
    static const char fn[] = "ois_process";
    if (!ct || !ct->cc || !ct->cc->connector || !op)
        return -1;
    connectorchild_t *cc = ct->cc;
    char rbuf[OIS_RESPBUF_SIZE];
    ois_op_t respop;
    ois_op_init(&respop, rbuf, sizeof rbuf);
    respop.header.result = 1;
    respop.header.operation = op->header.operation;
    // the answer to an operation byte above 27 has no number of its own:
    // it is framed from the flag and the byte
    const int respno = (uint8_t)op->header.operation + OIS_RESPONSE_OFFSET;
    respop.header.zorv_op = respno <= INT8_MAX ? (int8_t)respno : -1;
    respop.header.trn = op->header.trn;
    respop.result = RESULT_OK;
    connectorresp_t resp{0, nullptr, &respop};

    ct_update(ct);
    const int zop = op->header.zorv_op;
    CCLOG(cc, XLOG_DEBUG, "%s: %s operation %d (%s) trn %d\n", fn, cc_name(cc), zop,
          ois_opname(zop), (int)op->header.trn);
    ois_pdudump(cc, op, 1);

    int status = 0;
    bool pass_on = true;
    bool refused_login = false;
    // a message of the peer's may stand ahead of a response it owes, which
    // receipts aside wait for
    if (zop == OIS_OP_SUBMITSM || zop == OIS_OP_DELIVERSM)
        connector_read_request(cc);
    switch (zop) {
    case OIS_OP_SUBMITSM:
    case OIS_OP_DELIVERSM:
        // A session that has not logged in submits nothing: on a connector
        // with users the instance is bound only by a LOGIN the accounts
        // accepted (one without users is bound when it is accepted).
        if (ct->state != ZORVTHREADSTATE_BOUND) {
            CCLOG(cc, XLOG_INFO, "%s: %s %s refused: session not logged in\n", fn, cc_name(cc),
                  ois_opname(zop));
            respop.result = RESULT_REFUSED;
        } else if (cc_check_credits(cc) != 0) {
            respop.result = RESULT_REFUSED;
        } else {
            // The return value is not needed: a refusal is already written in respop, and an
            // accepted message is in resp.qe.
            ois_handle_submit(ct, zop, op, &resp);
        }
        break;
    case OIS_OP_LOGIN:
        refused_login = handle_login(cc, op, &respop, profcmd);
        break;
    case OIS_OP_SUBMITSM_RESP:
    case OIS_OP_DELIVERSM_RESP:
    case OIS_OP_EXTSUBMITSM_RESP:
        status = op->result;
        break;
    case OIS_OP_LOGIN_RESP:
        // False only for a LOGIN_RESP on an incoming connector, which is then neither matched to a
        // request nor answered.
        pass_on = login_response(cc, op, &status);
        break;
    case OIS_OP_EXTSUBMITSM:
        // EXTSUBMITSM is sent by this side but not accepted from a peer, whatever the state of the
        // session.
        respop.result = RESULT_REFUSED;
        break;
    default:
        // A session that must still log in is told that the operation was
        // refused: the bare answer without RESULT left its client waiting
        // for one until its own time-out. A bound session gets the
        // operation's answer as it has always been.
        respop.result = ct->state == ZORVTHREADSTATE_BOUND ? -1 : RESULT_REFUSED;
        status = 0;
        break;
    }

    // Set only when ois_handle_submit accepted the message, so a refusal made above is not
    // overwritten by RESULT_OK here.
    if (resp.qe) {
        QE *qe = resp.qe;
        // The message goes to connector_handle_received on the next steps and is not freed here,
        // whichever way that call ends.
        resp.qe = nullptr;
        qeid_t id;
        // Zeroed so that the test of id.s[0] below finds an empty string if no id was filled in.
        memset(&id, 0, sizeof id);
        if (connector_handle_received(cc, qe, &id) != 0) {
            respop.result = RESULT_REFUSED;
        } else {
            respop.result = RESULT_OK;
            add_prof(profcmd, " with message ", id.s);
            if (id.s[0] && zop == OIS_OP_SUBMITSM) {
                // Keeps the low 32 bits of the id: 4294967301 is sent as 5. Only a SUBMITSM answer
                // carries a reference and an accept time; a DELIVERSM answer has just the RESULT.
                respop.smsc_ref_no = (uint32_t)(uint64_t)id.i;
                set_text(&respop.accept_time, ZERO_TIME);
            }
        }
    }

    int rc = 0;
    if (pass_on) {
        // The flag decides, not the operation number, so an unknown response is not answered
        // either and two peers cannot keep answering each other.
        if (op->header.result == 1) {
            char smscid[16];
            // Printed as a signed 32-bit number, at most 11 characters such as -2147483648, which
            // fits the buffer with its terminating zero.
            snprintf(smscid, sizeof smscid, "%d", (int)(int32_t)op->smsc_ref_no);
            connector_handle_response(ct, (int)op->header.trn, (unsigned long)op->header.operation,
                                      status, smscid, status, nullptr, 0);
        } else {
            rc = ois_push_op(ct, &respop, nullptr, 0);
        }
    }
    // Comes after the push, since the wait inside is for the answer that has just been handed to
    // the writer.
    if (refused_login)
        end_refused_login(ct);
    ois_op_clear(&respop);
    return rc;
}

// Turns a received SUBMITSM or DELIVERSM into a queue entry. Refusals also return 0 and are
// reported through respop->result; -1 is for missing arguments only. On success the entry is left
// in resp->qe for ois_process.
int ois_handle_submit(connectorthread_t *ct, int operation, ois_op_t *op, connectorresp_t *resp)
{
    static const char fn[] = "ois_handle_submit";
    if (!ct || !ct->cc || !op || !resp || !resp->respop)
        return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ois_op_t *respop = (ois_op_t *)resp->respop;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", fn, cc_name(cc));
    throttle_control_cc(cc);
    // Checked before an entry is created, so there is nothing to free on this way out.
    if (connectors_totalqueuesizeexceeded(c, ct)) {
        respop->result = RESULT_INVALID;
        return 0;
    }
    QE *qe = connector_createqe(cc);
    std::string source(vbuf_notnull(&op->orig_addr), op->orig_addr.len);
    std::string dest(vbuf_notnull(&op->msisdn), op->msisdn.len);
    int forced = 0;
    if (connector_setaddresses(cc, qe, source.c_str(), dest.c_str(), &forced) != 0) {
        qe_free0(qe);
        respop->result = RESULT_INVALID;
        return 0;
    }
    qe_parsedcs(qe, op->dcs);
    // a received 0 says nothing about the address: left unset
    auto given = [](int v) { return v > 0 ? v : -1; };
    // When connector_setaddresses reports the source as forced, the peer's type and plan are
    // dropped, as they describe the address it sent and not the one in use. The destination below
    // has no such case.
    connector_setaddrton(c, qe, ADDR_SOURCE, ADDR_IN, forced ? -1 : given(op->orig_addr_ton));
    connector_setaddrnpi(c, qe, ADDR_SOURCE, ADDR_IN, forced ? -1 : given(op->orig_addr_npi));
    connector_setaddrton(c, qe, ADDR_DEST, ADDR_IN, given(op->dest_addr_ton));
    connector_setaddrnpi(c, qe, ADDR_DEST, ADDR_IN, given(op->dest_addr_npi));
    // OIS priority 0 is the high one
    if (op->priority == 0)
        qe_option_replaceint(qe, QAP_OPTION_PRIORITY, 1);
    // A negative value means the field was not given; 0 is a real protocol id and is stored.
    if (op->protocol_id >= 0)
        qe_option_replaceint(qe, QAP_OPTION_PROTOCOLID, op->protocol_id);
    // INT_MIN tells the check that there is no period; every vp_type other than 2 is treated that
    // way.
    connector_checkvp(cc, qe, op->vp_type == 2 ? gsm340_parsevp(op->vp_relative) : INT_MIN);
    bool udhi = false;
    // The builders here fill submission_options for a submit and additional_info for a deliver.
    // Looking at both serves either operation, and a negative one counts as absent.
    for (int options : {(int)op->submission_options, (int)op->additional_info}) {
        if (options < 0)
            continue;
        if (options & 0x01)
            qe_option_replaceint(qe, QAP_OPTION_REPLYPATH, 1);
        if (options & 0x02)
            udhi = true;
    }
    // Any positive value asks for a receipt; build_submit sends 255 for it.
    if (op->status_report_request > 0)
        qe_option_replaceint(qe, QAP_OPTION_DLR, 1);

    vbuf_t text;
    vbuf_init0(&text);
    if (op->sm_text.len > 0) {
        if (operation == OIS_OP_DELIVERSM)
            ois_unpack_message(op, &text);
        else
            vbuf_append2(&text, op->sm_text.ptr, (int)op->sm_text.len);
    }
    int udhlen = 0;
    if (udhi) {
        qe_update_udh(qe, vbuf_notnull(&text), &udhlen, (int)text.len, 0);
        // The header was announced but could not be taken from the text. Going on would pass its
        // bytes off as message text, so the message is refused and both buffers are freed.
        if (!qe->udh) {
            vbuf_freeptr(&text);
            qe_free0(qe);
            respop->result = RESULT_INVALID;
            return 0;
        }
    }
    // Keeps the split inside the text: with 10 bytes and a claimed header of 12, udhlen becomes 10
    // and an empty message follows, not a negative length.
    if (udhlen < 0 || udhlen > (int)text.len)
        udhlen = (int)text.len;
    CCLOG(cc, XLOG_DEBUG, "%s: %s len=%d, udhlen=%d\n", fn, cc_name(cc), (int)text.len, udhlen);
    // Only what follows the header is the message: 140 bytes with a header of 6 leave 134,
    // starting at offset 6.
    connector_formatmessage_in(cc, qe, vbuf_notnull(&text) + udhlen, (int)text.len - udhlen);
    vbuf_freeptr(&text);

    // Runs once addresses, options and text are in place, so the plugin sees the finished entry
    // and can still refuse it.
    int rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr);
    if (rc != 0) {
        qe_free0(qe);
        // A return of -1 is answered as 2, a return of 5 as 5.
        respop->result = (int8_t)(rc < 0 ? RESULT_HOOK : rc);
        return 0;
    }
    // Set as the very last step: each earlier exit frees the entry itself and leaves resp->qe
    // null, so ois_process never gets a freed one.
    resp->qe = qe;
    return 0;
}

} // extern "C"
