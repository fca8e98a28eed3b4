// The UCP session inside the connector framework: transaction numbers,
// handing frames to the instance's writer, reading and dispatching every
// frame, the answers to the peer's operations, the log-in of both sides,
// the keep-alive alert and the choice of operation for a message part.
//
// The message-level handlers and the builders of the operations other
// than 51 are declared in ucp.h and live apart, so that the session's
// tests can stand in for them.
#include "ucp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "access.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectoraddr.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorserve.h"
#include "connectorserver.h"
#include "connectorretry.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "csm.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "profiling.h"
#include "proxy.h"
#include "proxytype.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "ssl.h"
#include "ucp-op.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// a read without a deadline waits this long for the rest of a frame
constexpr int READ_TENTHS = 10;
// how long a refused log-in's answer may take to reach the wire
constexpr int ANSWER_WAIT_MS = 5000;

std::string text(const vbuf_t &v)
{
    return std::string(v.ptr ? v.ptr : "", v.len);
}

void set_text(vbuf_t *v, const char *s)
{
    vbuf_init(v);
    if (s)
        vbuf_append(v, s);
}

int pending_flags(const ucp_op_t *op, int ismsgop)
{
    int flags = 0;
    const bool login = op->header.operation == UCP_OP_SESSION_MANAGEMENT;
    if (login)
        flags |= OPPENDING_LOGIN;
    if (ismsgop)
        flags |= OPPENDING_MESSAGE;
    if (op->header.o_r == 'O')
        flags |= OPPENDING_WANTS_RESPONSE;
    if (!login)
        flags |= OPPENDING_ACTIVITY;
    return flags;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The octets of an even run of hex digits; false for anything else, so
// that a password is never made of digits that were not sent.
bool hex_decode(const vbuf_t &in, std::string *out)
{
    out->clear();
    if (in.len % 2 != 0)
        return false;
    for (size_t i = 0; i < in.len; i += 2) {
        int hi = hexval(in.ptr[i]), lo = hexval(in.ptr[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back((char)(hi * 16 + lo));
    }
    return true;
}

// The log-in of a peer (operation 60, STYP 1) into result. true when it
// was refused: the session ends once the answer is out.
bool incoming_login(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp)
{
    static const char *fn = "ucp_process_op";
    connectorchild_t *cc = ct->cc;
    ucp_op_t *result = (ucp_op_t *)resp->respop;
    CCLOG(cc, XLOG_DEBUG, "%s: %s login proxy state %d\n", fn, cc_name(cc), ct->proxy_state);
    std::string password;
    std::string user = text(op->field_oadc);
    int rc;
    if (!hex_decode(op->field_pwd, &password)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s log-in of `%s' with a password that is not hexadecimal\n",
              fn, cc_name(cc), user.c_str());
        rc = 3;
    } else {
        rc = accessuser_login(cc, user.empty() ? nullptr : user.c_str(),
                              password.empty() ? nullptr : password.c_str());
    }
    ct_update(ct);
    if (rc == 0 && ct->proxy_state == PROXY_CONNECTED) {
        // the partner's log-in decides: the answer waits for it
        QE *qe = qe_create();
        qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_LOGIN);
        qe_option_replace(qe, QAP_OPTION_USERNAME, user.c_str());
        qe_option_replace2(qe, QAP_OPTION_PASSWORD, password.data(), (int)password.size());
        proxy_login(cc, qe, op->header.trn, ucp_post_login_response);
        resp->delayed = 1;
        csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
        return false;
    }
    if (rc == 0) {
        result->a_or_n = 'A';
        csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
        return false;
    }
    if (rc < 0) {
        resp->delayed = 1;
        return false;
    }
    ucp_set_response_error(result, 7, nullptr);
    return true;
}

// The answer to a refused log-in is out: about a second later the session
// ends, so that a peer guessing passwords is slowed down.
void end_refused_login(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_wait_replies_written(ct, ANSWER_WAIT_MS);
    xpause(1000);
    cc_setidle(cc);
    csm_handle_event(cc->csm, CSM_EVENT_READ_FATAL, nullptr);
}

// An operation refused because its peer has not logged in is answered 04,
// as UCP says, and nothing else happens: a centre that connects in without
// operation 60 (it expects to be known by its address) sends its 53s again
// and again until the log-in deadline closes the session, and the operator
// would find no reason anywhere. The connector's log says it with the
// remedy, once a connection, since the centre retries every 53.
void say_not_logged_in(connectorthread_t *ct, int ot)
{
    connectorchild_t *cc = ct->cc;
    if (cc->connector->type != CONNECTOR_TYPE_INCOMING ||
        (__atomic_fetch_or(&cc->session_said, CC_SAID_NOT_LOGGED_IN, __ATOMIC_RELAXED) &
         CC_SAID_NOT_LOGGED_IN))
        return;
    char reason[256];
    snprintf(reason, sizeof reason,
             "operation %02d answered with UCP error 04: the session has not logged in "
             "(operation 60); a peer that never does needs AUTHIP on its account's line (said "
             "once a connection)",
             ot);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_REJECT, cc, logdata_create2(0, 10, reason));
}

// NADC of a report address given as a URL: the IPv4 octets, three digits
// each, then the first four characters of the port; empty for a host name.
void nadc_from_url(connectorchild_t *cc, const char *address, vbuf_t *nadc)
{
    vbuf_init(nadc);
    url_t *url = url_create(address);
    if (!url)
        return;
    std::string host = text(url->host), port = text(url->port);
    unsigned a[4];
    char end;
    if (sscanf(host.c_str(), "%3u.%3u.%3u.%3u%c", &a[0], &a[1], &a[2], &a[3], &end) == 4 &&
        a[0] < 256 && a[1] < 256 && a[2] < 256 && a[3] < 256 &&
        host.find_first_not_of("0123456789.") == std::string::npos) {
        char buf[32];
        snprintf(buf, sizeof buf, "%03u%03u%03u%03u%.4s", a[0], a[1], a[2], a[3], port.c_str());
        vbuf_append(nadc, buf);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s using new format %.*s\n", "ucp_op_submit_short_message",
              cc_name(cc), (int)nadc->len, nadc->ptr);
    }
    url_free(url);
}

void free_pd(void *pd)
{
    ucp_pd_free((ucp_pd_t *)pd);
}

} // namespace

extern "C" {

// ---- transaction numbers and hand-over ------------------------------------------------------

int ucp_trninc(connectorthread_t *ct)
{
    static const char *fn = "ucp_trninc";
    if (!ct || !ct->cc)
        return -1;
    connectorchild_t *cc = ct->cc;
    mutex_lock(cc->trnlock);
    const int start = cc->trn;
    const bool window = cc->trndata != nullptr;
    int trn = ucp_find_free_trn(cc);
    mutex_unlock(cc->trnlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter starting at %d\n", fn, cc_name(cc), start);
    if (!window) {
        CCLOG(cc, XLOG_ERROR, "%s: %s has no window of transaction numbers\n", fn, cc_name(cc));
        return -1;
    }
    while (trn < 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s Can't find a free trn value! Pausing, and trying again...\n",
              fn, cc_name(cc));
        ct_update2(ct, 1);
        if (ct_is_terminating(ct))
            return -1;
        xpause(1000);
        mutex_lock(cc->trnlock);
        trn = ucp_find_free_trn(cc);
        mutex_unlock(cc->trnlock);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s use trn %d\n", fn, cc_name(cc), trn);
    return trn;
}

int ucp_push_record(connectorthread_t *ct, ucp_op_t *op, qepdu_t *qepdu, int ismsgop)
{
    static const char *fn = "ucp_push_record";
    if (!ct || !ct->cc || !op)
        return -1;
    connectorchild_t *cc = ct->cc;
    const bool is_response = op->header.o_r == 'R';
    if (!is_response) {
        int trn = ucp_trninc(ct);
        if (trn < 0)
            return -1;
        op->header.trn = trn;
    }
    oppending_t *pending = oppending_create();
    ucp_op_encode(op, &pending->vbuf, is_response ? 1 : 0);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s buf=<%.*s>\n", fn, cc_name(cc), (int)pending->vbuf.len,
          vbuf_notnull(&pending->vbuf));
    ucp_pdudump(cc, op, 0);
    CCLOG(cc, XLOG_DEBUG, "%s: %s len=%d trn=%d ct-state %d cc-state %d\n", fn, cc_name(cc),
          (int)pending->vbuf.len, op->header.trn, ct->state, cc_getstate(cc));
    // Always through the instance's pending writes, also from a context
    // made on another thread to send a late result: only the session's
    // writer writes the connection, so two frames never interleave on it.
    pending->trn = op->header.trn;
    pending->operation = (unsigned long)op->header.operation;
    pending->qepdu = qepdu;
    pending->flags = pending_flags(op, ismsgop);
    return ct_add_pending(ct, pending);
}

// ---- reading and dispatch -------------------------------------------------------------------

int ucp_readop(connectorthread_t *ct, const deadline_t *deadline)
{
    static const char *fn = "ucp_readop";
    if (!ct || !ct->cc)
        return -2;
    connectorchild_t *cc = ct->cc;
    deadline_t d;
    if (deadline) {
        d = *deadline;
    } else {
        if (!cc_input_waiting(cc))
            return -1;
        deadline_init(READ_TENTHS, &d);
    }
    char buf[UCP_DATABUF_SIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    int rc = ucp_read_operation(cc, &op, &d);
    CCLOG(cc, XLOG_DEBUG, "%s: %s read_operation returned %d\n", fn, cc_name(cc), rc);
    if (rc == 0) {
        profiling_t prof;
        profiling_init(&prof);
        profiling_start(&prof);
        qeid_t id;
        memset(&id, 0, sizeof id);
        const bool result = op.header.o_r == 'R';
        const int operation = op.header.operation;
        ucp_process(ct, &op, &id);
        if (profiling_enabled) {
            std::string t = std::string("incoming ") + ucp_opname(operation) +
                            (result ? "_RESP" : "") + " on " + cc_name(cc);
            if (id.s[0]) {
                t += " with message ";
                t += id.s;
            }
            profiling_complete(&prof, t.c_str());
        }
        profiling_release(&prof);
    }
    ucp_op_clear(&op);
    return rc;
}

void ucp_process(connectorthread_t *ct, ucp_op_t *op, qeid_t *qeid)
{
    if (!ct || !ct->cc || !ct->cc->connector || !op)
        return;
    connectorchild_t *cc = ct->cc;
    ct_update2(ct, 1);
    CCLOG(cc, XLOG_DEBUG, "%s: %s operation=%d\n", "ucp_process", cc_name(cc),
          op->header.operation);
    ucp_pdudump(cc, op, 1);
    if (op->header.o_r != 'O') {
        ucp_process_resp(ct, op);
    } else if (ct_lingering(ct)) {
        // closing lingering: nothing taken now could be answered, and its
        // client sends it again
        CCLOG(cc, XLOG_DEBUG, "%s: %s closing, operation trn %d not taken\n", "ucp_process",
              cc_name(cc), op->header.trn);
    } else {
        // a message or notification of the peer's may stand ahead of a
        // result it owes, which receipts aside wait for; an alert (its
        // keep-alive) says nothing of it
        if (op->header.operation != UCP_OP_MT_ALERT)
            connector_read_request(cc);
        ucp_process_op(ct, op, qeid);
    }
}

void ucp_process_op(connectorthread_t *ct, ucp_op_t *op, qeid_t *qeid)
{
    static const char *fn = "ucp_process_op";
    if (!ct || !ct->cc || !op)
        return;
    connectorchild_t *cc = ct->cc;
    qeid_t localid;
    if (!qeid)
        qeid = &localid;
    memset(qeid, 0, sizeof *qeid);

    char rbuf[UCP_DATABUF_SIZE];
    ucp_op_t result;
    ucp_op_init(&result, rbuf, sizeof rbuf);
    result.header = op->header;
    result.header.o_r = 'R';
    connectorresp_t resp{0, nullptr, &result};

    const int ot = op->header.operation;
    const int trn = op->header.trn;
    const bool bound = ct->state == ZORVTHREADSTATE_BOUND;
    bool login = false, refused_login = false;

    switch (ot) {
    case UCP_OP_CALL_INPUT:
    case UCP_OP_CALL_INPUT_SUPP:
    case UCP_OP_SMS_MSG_TRANSFER:
    case UCP_OP_SUBMIT_SHORT_MESSAGE:
    case UCP_OP_DELIVERY_SHORT_MESSAGE:
        if (!ucp_accept_incoming(ct, &result))
            break;
        if (cc_check_credits(cc) != 0) {
            ucp_set_response_error(&result, 4, nullptr);
            break;
        }
        ucp_handle_submit(ct, op, &resp, trn, ot);
        break;
    case UCP_OP_INQUIRY_MESSAGE:
        if (ucp_accept_incoming(ct, &result))
            ucp_handle_inquiry(cc, op, &resp, trn);
        break;
    case UCP_OP_DELETE_MESSAGE:
        if (ucp_accept_incoming(ct, &result))
            ucp_handle_delete(cc, op, &resp, trn);
        break;
    case UCP_OP_RESPONSE_INQUIRY_MESSAGE:
        if (!ucp_accept_incoming(ct, &result))
            break;
        ucp_handle_submit(ct, op, &resp, trn, ot);
        if (resp.qe)
            qe_option_replaceint(resp.qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_QUERY_RESP);
        break;
    case UCP_OP_DELIVERY_NOTIFICATION:
        // A report changes what the gateway tells its clients: only a
        // logged-in peer (or one of a connector without users, bound on
        // accept) may send one.
        if (!bound)
            ucp_set_response_error(&result, 4, nullptr);
        else if (ucp_handle_dlr(cc, op, &resp) == 0)
            result.a_or_n = 'A';
        break;
    case UCP_OP_MT_ALERT:
        result.a_or_n = 'A';
        break;
    case UCP_OP_MODIFY_SHORT_MESSAGE:
        // changes a queued message: only for a logged-in peer
        if (!bound)
            ucp_set_response_error(&result, 4, nullptr);
        else
            ucp_handle_modify(ct, op, &resp, trn);
        break;
    case UCP_OP_SESSION_MANAGEMENT:
        login = true;
        if (op->field_styp == 1) {
            refused_login = incoming_login(ct, op, &resp);
        } else {
            CCLOG(cc, XLOG_WARNING, "%s: %s unsupported STYP %d\n", fn, cc_name(cc),
                  op->field_styp);
            ucp_set_response_error(&result, 3, nullptr);
        }
        break;
    default:
        ucp_set_response_error(&result, 3, nullptr);
        break;
    }
    // on a session not logged in, 04 is the refusal for want of a log-in
    if (!bound && result.a_or_n == 'N' && result.field_ec == 4)
        say_not_logged_in(ct, ot);

    int rc = 0;
    if (resp.qe) {
        QE *qe = resp.qe;
        resp.qe = nullptr;
        rc = connector_handle_received(cc, qe, qeid);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s connector_handle_received returned %d for qe `%s'\n", fn,
              cc_name(cc), rc, qeid->s);
    }
    bool send = true;
    if (rc != 0) {
        // the entry is gone, and with it whatever would have answered later
        ucp_set_response_error_int(&result, 4, rc);
        memset(qeid, 0, sizeof *qeid);
    } else if (resp.delayed) {
        send = false;
    } else if (result.a_or_n != 'A' && result.a_or_n != 'N') {
        ucp_set_response_error(&result, 3, nullptr);
    }
    if (send)
        ucp_push_record(ct, &result, nullptr, 0);
    if (refused_login)
        end_refused_login(ct);
    else if (login && send)
        csm_handle_event(cc->csm, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    ucp_op_clear(&result);
}

} // extern "C"

namespace {

// A centre's refusal of the session management operation in words for the
// operator: the error code's meaning and the code ("authentication failure
// (UCP error 07)").
std::string login_refusal_words(int ec)
{
    static const char *const words[] = {
        nullptr,
        "checksum error",
        "syntax error",
        "operation not supported by system",
        "operation not allowed",
        "call barring active",
        "AdC invalid",
        "authentication failure",
        "legitimisation code for all calls, failure",
        "GA not valid",
        "repetition not allowed",
        "legitimisation code for repetition, failure",
        "priority call not allowed",
        "legitimisation code for priority call, failure",
        "urgent message not allowed",
        "legitimisation code for urgent message, failure",
        "reverse charging not allowed",
        "legitimisation code for reverse charging, failure",
        "deferred delivery not allowed",
        "new AC not valid",
        "new legitimisation code not valid",
        "standard text not valid",
        "time period not valid",
        "message type not supported by system",
        "message too long",
        "requested standard text not valid",
        "message type not valid for the pager type",
        "message not found in SMSC",
    };
    char text[96];
    if (ec > 0 && ec < (int)(sizeof words / sizeof words[0]))
        snprintf(text, sizeof text, "%s (UCP error %02d)", words[ec], ec);
    else
        snprintf(text, sizeof text, "refused (UCP error %02d)", ec);
    return text;
}

} // namespace

extern "C" {

void ucp_process_resp(connectorthread_t *ct, ucp_op_t *result)
{
    static const char *fn = "ucp_process_resp";
    if (!ct || !ct->cc || !ct->cc->connector || !result)
        return;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const int ot = result->header.operation;
    // a refusal without a code is still a refusal
    int ec = result->a_or_n == 'A' ? 0 : (result->field_ec > 0 ? result->field_ec : 2);
    if (ot == UCP_OP_SESSION_MANAGEMENT) {
        if (c->type == CONNECTOR_TYPE_INCOMING) {
            cc_log_peer_fault(cc, "%s: %s Invalid bind response from IP %s.\n", fn, cc_name(cc),
                              cc_remote_ip(cc).c_str());
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 4);
            return;
        }
        if (ec == 0) {
            cc_setstate(cc, ZORVTHREADSTATE_BOUND);
            cc->failedconnects = 0;
            connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
        } else {
            connector_log_login_refused(cc, login_refusal_words(ec).c_str());
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, ec);
        }
    }
    std::string scts = text(result->field_scts), sm = text(result->field_sm);
    connector_handle_response(ct, result->header.trn, (unsigned long)ot, ec,
                              scts.empty() ? nullptr : scts.c_str(), ec,
                              sm.empty() ? nullptr : sm.c_str(), 0);
    if (ot == UCP_OP_SESSION_MANAGEMENT)
        csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, &ec);
}

// ---- log-in and keep-alive -----------------------------------------------------------------

int ucp_login(connectorthread_t *ct, QE *)
{
    if (!ct || !ct->cc || !ct->cc->connector)
        return -1;
    const char *password = connector_option_get(ct->cc->connector, QAP_OPTION_PASSWORD);
    if (password && *password)
        return ucp_op_session_management(ct, 1);
    cc_setstate(ct->cc, ZORVTHREADSTATE_BOUND);
    return 0;
}

int ucp_op_session_management(connectorthread_t *ct, int subtype)
{
    if (!ct || !ct->cc || !ct->cc->connector)
        return -1;
    connector_t *c = ct->cc->connector;
    char buf[UCP_DATABUF_SIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    op.header.o_r = 'O';
    op.header.operation = UCP_OP_SESSION_MANAGEMENT;
    const char *user = connector_option_get(c, QAP_OPTION_USERNAME);
    set_text(&op.field_oadc, user && *user ? user : "0");
    set_text(&op.field_oton, connector_option_get(c, QAP_OPTION_AUTHTON));
    set_text(&op.field_onpi, connector_option_get(c, QAP_OPTION_AUTHNPI));
    op.field_styp = subtype;
    vbuf_init(&op.field_pwd);
    if (const char *password = connector_option_get(c, QAP_OPTION_PASSWORD))
        vbuf_appendhex(&op.field_pwd, password);
    const char *vers = connector_option_get(c, QAP_OPTION_INTERFACEVERSION);
    set_text(&op.field_vers, vers && *vers ? vers : "0100");
    op.field_opid = connector_getprotocolid(c, nullptr, -1);
    int rc = ucp_push_record(ct, &op, nullptr, 0);
    ucp_op_clear(&op);
    return rc;
}

int ucp_op_mt_alert(connectorthread_t *ct)
{
    if (!ct || !ct->cc || !ct->cc->connector)
        return -1;
    CCLOG(ct->cc, XLOG_DEBUG, "%s: %s enter\n", "ucp_op_mt_alert", cc_name(ct->cc));
    char buf[UCP_ALERTBUF_SIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    op.header.o_r = 'O';
    op.header.operation = UCP_OP_MT_ALERT;
    const char *user = connector_option_get(ct->cc->connector, QAP_OPTION_USERNAME);
    set_text(&op.field_adc, user && *user ? user : "0");
    set_text(&op.field_npid, "0539");
    int rc = ucp_push_record(ct, &op, nullptr, 0);
    ucp_op_clear(&op);
    return rc;
}

// ---- sending ----------------------------------------------------------------------------------

int ucp_send(connectorthread_t *ct, qepdu_t *qepdu)
{
    if (!ct || !ct->cc || !ct->cc->connector || !qepdu || !qepdu->qe)
        return 13;
    connector_t *c = ct->cc->connector;
    QE *qe = qepdu->qe;
    const int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    int smscop;
    if (msgtype == QAP_MSGTYPE_DLR) {
        smscop = 1;
    } else {
        const connconf_t *conf = connector_conf(c);
        smscop = qe_option_getint(qe, QAP_OPTION_SMSCOP, conf ? conf->smscop : 0);
    }
    using builder_t = int (*)(connectorthread_t *, qepdu_t *, ucp_op_t *);
    builder_t builder;
    int ot;
    bool msgpart = false;
    if (msgtype == QAP_MSGTYPE_QUERY_RESP) {
        ot = UCP_OP_RESPONSE_INQUIRY_MESSAGE, builder = ucp_op_response_inquiry_message;
    } else if (msgtype == QAP_MSGTYPE_DELETE_RESP) {
        ot = UCP_OP_RESPONSE_DELETE_MESSAGE, builder = ucp_op_response_delete_message;
    } else if (msgtype == QAP_MSGTYPE_DELETE) {
        ot = UCP_OP_DELETE_MESSAGE, builder = ucp_op_delete_message;
    } else if (smscop == 3) {
        ot = UCP_OP_CALL_INPUT, builder = ucp_op_call_input, msgpart = true;
    } else if (smscop == 4) {
        ot = UCP_OP_CALL_INPUT_SUPP, builder = ucp_op_call_input_supp, msgpart = true;
    } else if (smscop == 5) {
        ot = UCP_OP_SMS_MSG_TRANSFER, builder = ucp_op_sms_msg_transfer, msgpart = true;
    } else if (smscop == 6) {
        ot = UCP_OP_DELETE_MESSAGE, builder = ucp_op_delete_message;
    } else if (smscop == 12) {
        ot = UCP_OP_RESPONSE_INQUIRY_MESSAGE, builder = ucp_op_response_inquiry_message;
    } else if (smscop == 13) {
        ot = UCP_OP_RESPONSE_DELETE_MESSAGE, builder = ucp_op_response_delete_message;
    } else if (smscop == 2) {
        ot = UCP_OP_DELIVERY_SHORT_MESSAGE, builder = ucp_op_delivery_short_message,
        msgpart = true;
    } else if (msgtype == QAP_MSGTYPE_DLR) {
        ot = UCP_OP_DELIVERY_NOTIFICATION, builder = ucp_op_delivery_notification;
    } else if (c->type == CONNECTOR_TYPE_OUTGOING) {
        ot = UCP_OP_SUBMIT_SHORT_MESSAGE, builder = ucp_op_submit_short_message, msgpart = true;
    } else {
        ot = UCP_OP_DELIVERY_SHORT_MESSAGE, builder = ucp_op_delivery_short_message,
        msgpart = true;
    }
    char buf[UCP_DATABUF_SIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    op.header.o_r = 'O';
    op.header.operation = ot;
    int rc = builder(ct, qepdu, &op);
    if (rc == 0 && ucp_push_record(ct, &op, qepdu, msgpart ? 1 : 0) != 0)
        rc = 13;
    ucp_op_clear(&op);
    return rc;
}

int ucp_op_submit_short_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    static const char *fn = "ucp_op_submit_short_message";
    if (!ct || !ct->cc || !ct->cc->connector || !qepdu || !qepdu->qe || !op)
        return 13;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    QE *qe = qepdu->qe;
    op->header.operation = UCP_OP_SUBMIT_SHORT_MESSAGE;

    // addresses
    vbuf_init(&op->field_adc);
    vbuf_append2(&op->field_adc, vbuf_notnull(&qepdu->destaddr), (int)qepdu->destaddr.len);
    std::string source = text(qepdu->sourceaddr);
    if (source.empty())
        source = "00";
    int ton = connector_getaddrton(c, qe, ADDR_SOURCE, ADDR_OUT, source.c_str());
    vbuf_init(&op->field_oadc);
    if (ton == 5)
        ucp_append_alphanumeric(cc, &op->field_oadc, source.c_str());
    else
        vbuf_append(&op->field_oadc, source.c_str());
    set_text(&op->field_otoa, ucp_ton2otoa(ton));
    const char *ac = qe_option_get(qe, QAP_OPTION_AUTHCODE);
    set_text(&op->field_ac, ac ? ac : connector_option_get(c, QAP_OPTION_AUTHCODE));

    // the report request
    const int dlr = qepdu->dlr;
    op->field_nrq = dlr > 0 ? 1 : 0;
    if (dlr > 0 && (dlr & 0x10))
        op->field_nt = 1;
    else if (dlr > 0 && (dlr & 0x08))
        op->field_nt = 2;
    else if (dlr > 0 && (dlr & 0x01))
        op->field_nt = 3;
    if (const char *address = qe_option_get(qe, QAP_OPTION_DLRADDRESS))
        nadc_from_url(cc, address, &op->field_nadc);
    else
        set_text(&op->field_nadc, connector_option_get(c, QAP_OPTION_DLRADDRESS));
    vbuf_init(&op->field_npid);
    if (const char *npid = qe_option_get(qe, QAP_OPTION_DLRPID)) {
        size_t n = strlen(npid);
        if (n > 4) {
            // NPID has four characters: a longer one would be cut into a
            // different identifier
            CCLOG(cc, XLOG_WARNING, "%s: %s DLRPID `%s' of %s is longer than four characters, "
                  "sent without NPID\n", fn, cc_name(cc), npid, qe_id_s(qe));
        } else {
            for (size_t i = n; i < 4; i++)
                vbuf_appendbyte(&op->field_npid, '0');
            vbuf_append(&op->field_npid, npid);
        }
    } else if (const char *npid = connector_option_get(c, QAP_OPTION_DLRPID)) {
        vbuf_append(&op->field_npid, npid);
    }

    // the last-resort address
    if (qe_option_getint(qe, QAP_OPTION_UCP_LRQ, 1) >= 1) {
        op->field_lrq = 1;
        set_text(&op->field_lrad, qe_option_get(qe, QAP_OPTION_LRADDR));
        set_text(&op->field_lpid, qe_option_get(qe, QAP_OPTION_LRPID));
    }

    ucp_adddefdelivery(ct, op, qe);
    ucp_addvp(ct, op, qe);
    int pidlen = 0;
    const char *pid = connector_getprotocolid_string(c, qe, &pidlen);
    vbuf_init(&op->field_rpid);
    if (pid && pidlen > 0)
        vbuf_append2(&op->field_rpid, pid, pidlen);

    int octets = ucp_addmessage(op, qepdu);
    if (octets == 0 && (connector_getflags(c, 0) & CONN_F_REJECT_EMPTY)) {
        CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", fn,
              cc_name(cc), qe_id_s(qe));
        return 11;
    }
    if (connector_getpriovalue(cc, qe, 0, 2) > 0)
        op->field_pr = 2;
    if (const char *mcls = qe_option_get(qe, QAP_OPTION_MSGCLASS))
        op->field_mcls = atoi(mcls);
    set_text(&op->field_rpi, qe_option_get(qe, QAP_OPTION_REPLYPATH));
    vbuf_init(&op->field_xser);
    ucp_xser_append(ct, &op->field_xser, qepdu);
    return 0;
}

// ---- late results ----------------------------------------------------------------------------

void ucp_post_response(connectorchild_t *cc, QE *qe, int status)
{
    static const char *fn = "ucp_post_response";
    if (!qe)
        return;
    ucp_pd_t *pd = (ucp_pd_t *)qe->proxydata;
    if (!pd)
        return;
    connectorchild_t *to = connector_getmyproxycc(cc);
    if (!to)
        to = pd->cc;
    if (!to) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s nobody waits for the result of qe %s\n", fn, cc_name(cc),
              qe_id_s(qe));
        ucp_pd_free(pd);
        qe->proxydata = nullptr;
        qe->proxydata_free = nullptr;
        qe->post_response = nullptr;
        return;
    }
    CCLOG(to, XLOG_DEBUG, "%s: %s qe %s operation %d status %d\n", fn, cc_name(to), qe_id_s(qe),
          pd->operation, status);
    ucp_post_response2(to, qe, status);
}

void ucp_post_response2(connectorchild_t *cc, QE *qe, int status)
{
    if (!qe)
        return;
    ucp_pd_t *pd = (ucp_pd_t *)qe->proxydata;
    if (pd && cc) {
        char buf[UCP_SMALLBUF_SIZE];
        ucp_op_t result;
        ucp_op_init(&result, buf, sizeof buf);
        result.header.o_r = 'R';
        result.header.trn = pd->trn;
        result.header.operation = pd->operation;
        if (status == 0) {
            result.a_or_n = 'A';
            vbuf_init(&result.field_adc);
            vbuf_append2(&result.field_adc, vbuf_notnull(&pd->destaddr), (int)pd->destaddr.len);
            vbuf_init(&result.field_scts);
            vbuf_append2(&result.field_scts, vbuf_notnull(&pd->scts), (int)pd->scts.len);
        } else {
            result.a_or_n = 'N';
            vbuf_init(&result.field_sm);
            result.field_ec = connector_proxied_error(cc, status, 27, &result.field_sm);
        }
        // the instance's writer writes it: this runs on whichever thread
        // finished the relayed work
        connectorthread_t *tct = connectorthread_create(cc, 0);
        if (cc == pd->cc)
            tct->session_no = pd->session_no;
        ucp_push_record(tct, &result, nullptr, 0);
        connectorthread_free(tct);
        ucp_op_clear(&result);
    }
    ucp_pd_free(pd);
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->post_response = nullptr;
}

void ucp_post_login_response(connectorchild_t *cc, QE *qe, int trn,
                             unsigned long long session_no)
{
    static const char *fn = "ucp_post_login_response";
    if (!cc || !qe) {
        qe_free(qe);
        return;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", fn, cc_name(cc));
    // The partner answers on its own thread, while the client may have
    // gone and another taken the instance: that session is not logged in,
    // nor closed, by an answer to another's log-in.
    if (cc_session_no(cc) != session_no) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s answer to the log-in of an ended session, dropped\n", fn,
              cc_name(cc));
        qe_free(qe);
        return;
    }
    const int status = qe_option_getint(qe, QAP_OPTION_STATUS, 0);
    if (qe->proxydata && qe->proxydata_free)
        qe->proxydata_free(qe->proxydata);
    else
        zorv_free(qe->proxydata);
    ucp_pd_t *pd = ucp_pd_create(trn, UCP_OP_SESSION_MANAGEMENT, nullptr, nullptr);
    // written for that session only
    pd->cc = cc;
    pd->session_no = session_no;
    qe->proxydata = pd;
    qe->proxydata_free = free_pd;
    // A refused partner log-in leaves the client unbound: it could
    // otherwise send through a session nobody let it use. The session
    // closes once the refusal is written, without holding this thread.
    if (status == 0) {
        cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    } else {
        CCLOG(cc, XLOG_INFO, "%s: %s relayed log-in refused with status %d\n", fn, cc_name(cc),
              status);
        cc_setstate(cc, ZORVTHREADSTATE_CONNECTED);
    }
    ucp_post_response2(cc, qe, status);
    if (status != 0)
        cc_setflags(cc, CC_F_CLOSE_AFTER_REPLIES);
    csm_handle_event(cc->csm, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    qe_free(qe);
}

void push_reply(connectorchild_t *cc, int trn, int operation, unsigned long long session_no)
{
    if (!cc)
        return;
    char buf[UCP_SMALLBUF_SIZE];
    ucp_op_t result;
    ucp_op_init(&result, buf, sizeof buf);
    result.header.o_r = 'R';
    result.header.trn = trn;
    result.header.operation = operation;
    result.a_or_n = 'A';
    connectorthread_t *tct = connectorthread_create(cc, 0);
    tct->session_no = session_no;
    ucp_push_record(tct, &result, nullptr, 0);
    connectorthread_free(tct);
    ucp_op_clear(&result);
}

} // extern "C"
