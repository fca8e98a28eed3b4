// The SMPP session inside the connector framework: the protocol's set-up,
// the client and server binds, reading and dispatching every PDU, the
// answers, keep-alive and unbind, the common send path, the retry and id
// hooks, and the UCP-to-SMPP code map of a configuration block.
//
// The message-level handlers the dispatcher hands PDUs to (incoming
// messages, receipts, the raw relay, the send of a message part) are
// declared in smpp.h and live apart, so that the session's tests can stand
// in for them.
#include "smpp.h"

#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "access.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorserve.h"
#include "connectorserver.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorutil.h"
#include "csm.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "memory.h"
#include "merge.h"
#include "minutegate.h"
#include "mutex.h"
#include "pbuf.h"
#include "periodiclog.h"
#include "profiling.h"
#include "proxy.h"
#include "proxytype.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "ssl.h"
#include "tcdriver.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"
#include "smpp-internal.h"

namespace {

// UCP error code -> SMPP command_status, where a UCP partner's refusal is
// passed on to an SMPP client
struct CodeRange {
    int first, last, status;
};
const CodeRange builtin_ucp_to_smpp[] = {
    {1, 1, 0x08},     // ESME_RSYSERR
    {2, 2, 0xFF},     // ESME_RUNKNOWNERR
    {3, 4, 0x03},     // ESME_RINVCMDID
    {5, 5, 0x64},     // ESME_RX_T_APPN
    {6, 6, 0x0B},     // ESME_RINVDSTADR
    {7, 7, 0x0D},     // ESME_RBINDFAIL
    {8, 11, 0xFF},    //
    {12, 13, 0x06},   // ESME_RINVPRTFLG
    {14, 21, 0xFF},   //
    {22, 22, 0x62},   // ESME_RINVEXPIRY
    {23, 23, 0x15},   // ESME_RINVSERTYP
    {24, 24, 0xC2},   // ESME_RINVPARLEN
    {25, 25, 0xFF},   //
    {26, 26, 0x15},   //
    {27, 27, 0x0C},   // ESME_RINVMSGID
    {28, 30, 0xFF},   //
    {31, 32, 0x15},   //
    {33, 38, 0xFF},   //
    {103, 103, 0x15}, //
    {104, 104, 0x14}, // ESME_RMSGQFUL
};

// command_status values this side answers with
constexpr int ESME_ROK = 0x00;
constexpr int ESME_RINVCMDID = 0x03;
constexpr int ESME_RINVBNDSTS = 0x04;
constexpr int ESME_RALYBND = 0x05;
constexpr int ESME_RSYSERR = 0x08;
constexpr int ESME_RBINDFAIL = 0x0D;
constexpr int ESME_RINVPASWD = 0x0E;
constexpr int ESME_RMSGQFUL = 0x14;
constexpr int ESME_RSUBMITFAIL = 0x45;
constexpr int ESME_RTHROTTLED = 0x58;
constexpr int ESME_RINVEXPIRY = 0x62;

// A centre's bind refusal in words for the operator: the status's meaning,
// its name and number ("invalid password (ESME_RINVPASWD 0x0E)").
std::string bind_refusal_words(int status)
{
    static const struct {
        int status;
        const char *name, *words;
    } known[] = {
        {0x01, "ESME_RINVMSGLEN", "invalid message length"},
        {0x02, "ESME_RINVCMDLEN", "invalid command length"},
        {0x03, "ESME_RINVCMDID", "invalid command id"},
        {0x04, "ESME_RINVBNDSTS", "incorrect bind status"},
        {0x05, "ESME_RALYBND", "already bound"},
        {0x08, "ESME_RSYSERR", "system error"},
        {0x0D, "ESME_RBINDFAIL", "bind failed"},
        {0x0E, "ESME_RINVPASWD", "invalid password"},
        {0x0F, "ESME_RINVSYSID", "invalid system id"},
        {0x53, "ESME_RINVSYSTYP", "invalid system type"},
        {0x58, "ESME_RTHROTTLED", "throttling error"},
        {0xFF, "ESME_RUNKNOWNERR", "unknown error"},
    };
    char text[96];
    for (const auto &k : known)
        if (k.status == status) {
            snprintf(text, sizeof text, "%s (%s 0x%02X)", k.words, k.name, (unsigned)status);
            return text;
        }
    snprintf(text, sizeof text, "refused (command_status 0x%02X)", (unsigned)status);
    return text;
}

// the instance flag the state machine sets while it closes the session
constexpr int CC_CLOSING = CC_F_CLOSING;

// A session's answers that must be on the wire before the session ends
// (a refused bind, a refused length) are waited for this long at most.
constexpr int ANSWER_WAIT_MS = 5000;

// how long a read that found input waiting may take for the header
constexpr int READ_TENTHS = 10;

const char *opname(unsigned int id)
{
    return smpp_opname((int)id);
}


bool is_message_request(unsigned int id)
{
    return id == SMPP_SUBMIT_SM || id == SMPP_DELIVER_SM || id == SMPP_REPLACE_SM ||
           id == SMPP_SUBMIT_MULTI || id == SMPP_DATA_SM;
}

bool hexid(const connector_t *c)
{
    return c && (connector_getflags((connector_t *)c, 0) & CONN_F_HEXID) != 0;
}

// What has arrived on a plain connection goes into its buffer with one
// read when less than a PDU header (16 octets) waits there: the header and
// body reads of the PDUs that follow are served from it, so a client's
// window of PDUs costs one system call instead of two per PDU. Bytes
// already buffered (the reader's look for a closed peer may have left one)
// stay in front, in order. Only the session's reader thread reads from
// the connection; an end or an error met here is met again by the read
// that follows.
void read_ahead(connectorchild_t *cc)
{
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return;
    int kept = fb->n - fb->rinx;
    if (!fb->ssl && fb->fd >= 0 && kept >= 0 && kept < 16) {
        if (kept > 0 && fb->rinx > 0)
            memmove(fb->rbuf, fb->rbuf + fb->rinx, (size_t)kept);
        fb->rinx = 0;
        fb->n = kept;
        ssize_t r = recv(fb->fd, fb->rbuf + kept, sizeof fb->rbuf - (size_t)kept, MSG_DONTWAIT);
        if (r > 0)
            fb->n = kept + (int)r;
    }
    fd_fb_release(cc->FD, fb);
}

// A message, a link check or a response to one waits whole in the
// buffer of a bound classic session that relays nothing and has no
// logout under way: its reader takes it before its wake-ups are made.
int request_buffered(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if (!cc_may_take_in_row(ct))
        return 0;
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return 0;
    bool whole = false;
    const int n = fb->n - fb->rinx;
    if (n >= 16) {
        smpp_header_t h;
        smpp_parse_header(fb->rbuf + fb->rinx, &h);
        const unsigned command = h.command_id & ~SMPP_RESP;
        whole = h.datalen >= 0 && h.datalen <= n - 16 &&
                (command == SMPP_SUBMIT_SM || command == SMPP_DELIVER_SM ||
                 command == SMPP_DATA_SM || command == SMPP_ENQUIRE_LINK);
    }
    fd_fb_release(cc->FD, fb);
    return whole;
}

// The pending-write flags of a PDU of this side.
int pending_flags(unsigned int id, const qepdu_t *part)
{
    int flags = 0;
    bool raw = part && part->qe &&
               qe_option_getint(part->qe, QAP_OPTION_MSGTYPE, 0) == QAP_MSGTYPE_RAW;
    if (is_message_request(id))
        flags |= OPPENDING_MESSAGE;
    if (!is_response(id)) {
        if (raw)
            flags |= OPPENDING_FINISHES_ENTRY;
        else
            flags |= OPPENDING_WANTS_RESPONSE;
    }
    if (id != SMPP_UNBIND)
        flags |= OPPENDING_ACTIVITY;
    if (is_bind_request(id))
        flags |= OPPENDING_LOGIN;
    if (id == SMPP_UNBIND)
        flags |= OPPENDING_LOGOUT;
    return flags;
}

// A length that was refused leaves its body in the stream, where the next
// header would be read from the body's octets: the peer gets the
// generic_nack it is owed and the connection ends once that is written.
int refuse_length(connectorthread_t *ct, smpp_op_t *op, int status)
{
    connectorchild_t *cc = ct->cc;
    smpp_pdudump(cc, &op->header, nullptr, 1);
    smpp_header_t h{};
    h.command_id = op->header.command_id | SMPP_RESP;
    h.command_status = status;
    h.trn = op->header.trn;
    smpp_pdudump(cc, &h, nullptr, 0);
    int rc = smpp_push_record(ct, &h, nullptr, nullptr);
    CCLOG(cc, XLOG_DEBUG, "%s: %s refused length %d answered (%d), closing the connection\n",
          "smpp_read_and_process", cc_name(cc), op->header.datalen, rc);
    connector_wait_replies_written(ct, ANSWER_WAIT_MS);
    return -2;
}

// A request whose body did not parse is still answered, with its own
// response (empty, the status the reader chose) under its sequence number:
// silence would cost the peer a window slot until its own time-out. The
// session goes on with the next PDU.
int answer_unparsed(connectorthread_t *ct, smpp_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    smpp_pdudump(cc, &op->header, nullptr, 1);
    smpp_header_t h{};
    h.command_id = op->header.command_id | SMPP_RESP;
    h.command_status = op->header.command_status;
    h.trn = op->header.trn;
    smpp_pdudump(cc, &h, nullptr, 0);
    return smpp_push_record(ct, &h, nullptr, nullptr);
}

// Client side of a bind response. false: the dispatch ends here (a bind
// response is not expected on an INCOMING connector).
bool bind_response(connectorthread_t *ct, smpp_op_t *op)
{
    static const char *fn = "smpp_process";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int status = op->header.command_status;
    if (c->type == CONNECTOR_TYPE_INCOMING) {
        cc_log_peer_fault(cc, "%s: %s Invalid bind response from IP %s.\n", fn, cc_name(cc),
                          cc_remote_ip(cc).c_str());
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 3);
        // a state machine still waiting for a bind request ends the session
        int reason = 3;
        csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, &reason);
        return false;
    }
    if (status != 0) {
        if (ct->proxy_state != 0) {
            cc_setreaderstate(cc, ZORVTHREADSTATE_IDLE);
            cc_setidle(cc);
        } else {
            connector_log_login_refused(cc, bind_refusal_words(status).c_str());
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
        }
    } else {
        smpp_bind(cc, op->header.command_id);
        std::string systemid(vbuf_notnull(&op->system_id), op->system_id.len);
        if (!systemid.empty()) {
            mutex_lock(cc->userlock);
            zorv_free(cc->systemid);
            cc->systemid = xstrdup(systemid.c_str());
            mutex_unlock(cc->userlock);
        }
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                      logdata_create2(LOGDATA_OK, 0, systemid.c_str()));
        cc->failedconnects = 0;
    }
    // a relayed session answers its client with the centre's word; the
    // client's bind request it sent is done with
    QE *relayed = nullptr;
    mutex_lock(cc->queuelock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s logged in, cc->qe at %p proxy_state %d\n", fn, cc_name(cc),
          (void *)cc->qe, ct->proxy_state);
    if (ct->proxy_state != 0) {
        relayed = cc->qe;
        cc->qe = nullptr;
    }
    mutex_unlock(cc->queuelock);
    if (ct->proxy_state != 0) {
        if (relayed) {
            connector_queue_delete(ct, relayed);
            qe_free(relayed);
        }
        QE *answer = qe_create();
        qe_option_replaceint(answer, QAP_OPTION_STATUS, status);
        proxy_login_reply(cc, answer, 0);
    }
    cc->reason = status;
    return true;
}

// the answer of a message request from the framework's result
int received_status(int rc)
{
    switch (rc) {
    case 0:
        return ESME_ROK;
    case CONNECTOR_RC_INVALID_DATA:
    case CONNECTOR_RC_NO_ROUTE:
        return ESME_RSUBMITFAIL;
    case CONNECTOR_RC_VP_OVER:
        return ESME_RINVEXPIRY;
    default:
        return ESME_RMSGQFUL;
    }
}

// The entry a message request became goes to the merge of its
// parts or to the framework; the answer follows from where it went.
void hand_on(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp, smpp_op_t *respop,
             connectorchild_t *partner, qeid_t *id)
{
    connectorchild_t *cc = ct->cc;
    QE *qe = resp->qe;
    resp->qe = nullptr;
    if (partner) {
        resp->delayed = 1;
        qe->proxydata = smpp_pd_create(cc, (int)op->header.command_id, op->header.trn);
        qe->post_response = smpp_post_response;
    }
    char idbuf[QEID_SIZE] = "";
    if (merge_in_add(ct, qe, idbuf)) {
        // a part's answer carries the merge's id as it is: it has no
        // number of its own, also where ids are given in hexadecimal
        snprintf(id->s, sizeof id->s, "%s", idbuf);
        id->i = 0;
        vbuf_init(&respop->messageid);
        vbuf_append(&respop->messageid, idbuf);
        return;
    }
    int rc = connector_handle_received(cc, qe, id);
    respop->header.command_status = received_status(rc);
    // A refused entry is gone, and with it whatever would have answered
    // for it later: the refusal is answered now.
    if (rc != 0)
        resp->delayed = 0;
    if (!partner && rc == 0)
        smpp_add_message_id(ct, id->i, id->s, respop);
}

// A message refused because of the bind it came on is answered
// ESME_RINVBNDSTS, as SMPP says, but a peer that ignores the answer (a
// centre bound as receiver that keeps writing its receipts) would
// otherwise leave nothing in any log: the first refusal of a connection
// is said, with the bind that causes it. A client that connects again and
// again would still write a line a connection (10,000 sessions of one
// account, 10,000 lines): of a connector's sessions the first of a minute
// is said, and every refused session is counted, so that the periodic
// summary says how many went unsaid.
zorv::MinuteGate bind_refusals_said; // by connector name

void say_bind_refusal(connectorthread_t *ct, unsigned int command)
{
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (ct->state != ZORVTHREADSTATE_BOUND || (ct->cc_flags & CC_CLOSING))
        return; // not bound yet, or closing: nothing the bind causes
    const char *why = nullptr;
    if (c->type == CONNECTOR_TYPE_INCOMING && ct->bindtype == BINDTYPE_RX)
        why = "the peer bound as receiver, which may not send messages (a peer that sends binds as "
              "transmitter or transceiver)";
    else if (c->type == CONNECTOR_TYPE_OUTGOING && ct->bindtype == BINDTYPE_TX)
        why = "the gateway bound as transmitter (MODE=TX), on which the peer may not send messages";
    if (!why || (__atomic_fetch_or(&cc->session_said, CC_SAID_BIND_REFUSAL, __ATOMIC_RELAXED) &
                 CC_SAID_BIND_REFUSAL))
        return;
    const char *name = c->name ? c->name : "";
    std::string counted = std::string("smpp_process: connector ") + name +
                          ": a session's messages refused with ESME_RINVBNDSTS for its bind";
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, counted.c_str());
    periodic_entry(nullptr, LOGFAC_GENERAL, &text);
    vbuf_freeptr(&text);
    if (!bind_refusals_said.open(name))
        return;
    CCLOG(cc, XLOG_WARNING,
          "%s: %s %s refused with ESME_RINVBNDSTS: %s; further refusals of this session are not "
          "logged, and of this connector's other sessions only the first of a minute (the others "
          "are counted)\n",
          "smpp_process", cc_name(cc), opname(command), why);
}

} // namespace

void smpp_end_refused_login(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_wait_replies_written(ct, ANSWER_WAIT_MS);
    cc_setidle(cc);
    csm_handle_event(cc->csm, CSM_EVENT_READ_FATAL, nullptr);
}

extern "C" {

// ---- set-up ----------------------------------------------------------------------------

void smpp_func_setup(struct connector_t *connector)
{
    if (!connector)
        return;
    connector->func_login = smpp_login;
    connector->func_send = smpp_send;
    connector->func_readoperation = smpp_readop;
    connector->func_request_buffered = request_buffered;
    connector->func_pollreceive = smpp_keepalive;
    connector->func_keepalive = smpp_op_enquire_link;
    connector->func_logout = smpp_logout;
    connector->func_refuse_login = smpp_refuse_login;
    connector->func_update_id = smpp_update_id;
    connector->func_update_retries = smpp_update_retries;
    connector->func_clear_trn = nullptr;
    connector->func_trninfo_free = nullptr;
    connector->func_trninfo_init = nullptr;
    smpp_initialize_regexps();
}

void populate_ucp_to_smpp_map(struct connector_t *connector)
{
    connconf_t *d = connector_conf_draft(connector);
    if (!d || d->ucp_to_smpp_map)
        return;
    map_t *m = map_create(MAP_INT);
    for (const CodeRange &r : builtin_ucp_to_smpp)
        for (int code = r.first; code <= r.last; code++)
            map_add(m, code, r.status);
    d->ucp_to_smpp_map = m;
}

int smpp_read_ucp_to_smpp_map(struct connector_t *connector, const char *file)
{
    connconf_t *d = connector_conf_draft(connector);
    if (!d || !file)
        return -1;
    // the file's rows add to the built-in ones and replace those they name
    populate_ucp_to_smpp_map(connector);
    int rc = map_read(d->ucp_to_smpp_map, file);
    if (rc != 0)
        xlog(XLOG_ERROR, "%s: %s cannot read all of UCP_TO_SMPP_MAP `%s'\n",
             "smpp_read_ucp_to_smpp_map", connector->name ? connector->name : "", file);
    return rc;
}

void smpp_cleanup_connector(struct connconf_t *conf)
{
    if (!conf)
        return;
    map_free(conf->ucp_to_smpp_map);
    conf->ucp_to_smpp_map = nullptr;
}

// ---- client bind -----------------------------------------------------------------------

int smpp_login(connectorthread_t *ct, QE *qe)
{
    static const char *fn = "smpp_login";
    if (!ct || !ct->cc || !ct->cc->connector)
        return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    // the entry is the relayed client's bind request, on a relayed session only
    QE *entry = ct->proxy_state != 0 ? qe : nullptr;
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe `%s' at %p proxy state %d\n", fn, cc_name(cc),
          entry ? qe_id_s(entry) : "", (void *)entry, ct->proxy_state);
    if (entry && qe_option_get(entry, QAP_OPTION_SMPP_PDU_HEADER)) {
        smpp_login_raw(ct, entry);
        return 0;
    }
    const char *user = connector_option_get(c, QAP_OPTION_USERNAME);
    if ((!user || !*user) && entry)
        user = qe_option_get(entry, QAP_OPTION_USERNAME);
    const char *password = connector_option_get(c, QAP_OPTION_PASSWORD);
    if ((!password || !*password) && entry)
        password = qe_option_get(entry, QAP_OPTION_PASSWORD);
    const connconf_t *conf = connector_conf(c);
    int mode = ct->proxy_state != 0 ? ct->bindtype : (conf ? conf->mode : BINDTYPE_TRX);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s connector mode %d ct->bindtype %d => bindmode %d\n", fn,
          cc_name(cc), conf ? conf->mode : 0, ct->bindtype, mode);
    unsigned int command;
    if (mode == BINDTYPE_TX)
        command = SMPP_BIND_TRANSMITTER;
    else if (mode == BINDTYPE_RX)
        command = SMPP_BIND_RECEIVER;
    else if (conf && conf->interfaceversion >= 34)
        command = SMPP_BIND_TRANSCEIVER;
    else
        command = SMPP_BIND_TRANSMITTER; // 3.3 has no transceiver
    return smpp_op_bind(ct, command, user, password);
}

int smpp_build_bind(connectorthread_t *ct, smpp_build_arg_t *arg)
{
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    smpp_op_t *op = &arg->op;
    vbuf_init(&op->system_id);
    if (arg->username)
        vbuf_append(&op->system_id, arg->username);
    vbuf_init(&op->password);
    if (arg->password)
        vbuf_append(&op->password, arg->password);
    vbuf_init(&op->system_type);
    if (const char *type = connector_option_get(c, QAP_OPTION_SYSTEMTYPE))
        vbuf_append(&op->system_type, type);
    cc->interfaceversion = conf ? conf->interfaceversion : 34;
    op->interface_version = dec2hex(cc->interfaceversion);
    op->addr_ton = connector_option_getint(c, QAP_OPTION_AUTHTON, 0);
    op->addr_npi = connector_option_getint(c, QAP_OPTION_AUTHNPI, 0);
    vbuf_init(&op->address_range);
    if (conf && conf->addressrange)
        vbuf_append(&op->address_range, conf->addressrange);
    smpp_op_encode_bind(op);
    return 0;
}

int smpp_op_bind(connectorthread_t *ct, unsigned int command_id, const char *username,
                 const char *password)
{
    smpp_build_arg_t arg;
    memset((void *)&arg, 0, sizeof arg);
    char buf[SMPP_SMALLBUF_SIZE];
    smpp_op_init(&arg.op, buf, sizeof buf);
    arg.username = username;
    arg.password = password;
    int rc = smpp_push_op(ct, command_id, smpp_build_bind, &arg);
    smpp_op_clear(&arg.op);
    return rc;
}

int smpp_op_unbind(connectorthread_t *ct)
{
    return smpp_push_op(ct, SMPP_UNBIND, nullptr, nullptr);
}

// ---- sending ---------------------------------------------------------------------------

int smpp_push_op(connectorthread_t *ct, unsigned int command_id, smpp_builder_t builder,
                 smpp_build_arg_t *arg)
{
    if (!ct || !ct->cc)
        return -1;
    connectorchild_t *cc = ct->cc;
    smpp_op_t *op = nullptr;
    qepdu_t *part = nullptr;
    if (builder && arg) {
        arg->command_id = (int)command_id;
        arg->op.header.command_id = command_id;
        int rc = builder(ct, arg);
        if (rc != 0)
            return rc;
        op = &arg->op;
        part = arg->qepdu;
    }
    smpp_header_t header{};
    header.command_id = command_id;
    header.command_status = 0;
    header.trn = cc_trninc(cc);
    header.datalen = op ? (int)op->data.len : 0;
    if (op)
        op->header = header;
    smpp_pdudump2(cc, &header, op, 0, part ? part->flags : 0);
    return smpp_push_record(ct, &header, op ? &op->data : nullptr, part);
}

int smpp_push_op_qepdu(connectorthread_t *ct, unsigned int command_id, smpp_builder_t builder,
                       qepdu_t *qepdu)
{
    smpp_build_arg_t arg;
    memset((void *)&arg, 0, sizeof arg);
    char buf[SMPP_DATABUF_SIZE];
    smpp_op_init(&arg.op, buf, sizeof buf);
    // room for any short_message (254 octets): a message's text, or the
    // receipt text written for a client, stays on the stack
    char text[256];
    vbuf_initbuf(&arg.op.shortmessage, text, (int)sizeof text);
    arg.qepdu = qepdu;
    int rc = smpp_push_op(ct, command_id, builder, &arg);
    smpp_op_clear(&arg.op);
    return rc;
}

int smpp_push_record(connectorthread_t *ct, const smpp_header_t *header, const vbuf_t *body,
                     qepdu_t *qepdu)
{
    static const char *fn = "smpp_push_record";
    if (!ct || !ct->cc || !header) {
        qepdu_free(qepdu);
        return -1;
    }
    connectorchild_t *cc = ct->cc;
    unsigned int id = header->command_id;
    if (ct->proxy_state != 0 && !is_response(id) && id != SMPP_UNBIND &&
        (cc_getproxyflags(cc) & PROXYINFO_DISCONNECTING)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not pushing to a disconnecting proxy\n", fn, cc_name(cc));
        if (qepdu) {
            QE *qe = qepdu->qe;
            qepdu_free(qepdu);
            // the sender holds the entry's lock while it hands parts over
            if (qe)
                qe->op_after_unlock = QE_OP_FREE;
        }
        // A partner's own bind that is not written has failed: its session
        // would wait for an answer to a bind the centre never saw.
        return is_bind_request(id) ? -1 : 0;
    }
    oppending_t *op = oppending_create();
    smpp_build_record(&op->vbuf, header, body);
    xpdudump(cc_name(cc), vbuf_notnull(&op->vbuf), 16);
    if (op->vbuf.len > 16)
        smpp_hexdump_body(cc_name(cc), id, vbuf_notnull(&op->vbuf) + 16, (int)op->vbuf.len - 16);
    CCLOG(cc, XLOG_DEBUG, "%s: %s cmdid=0x%02x len=%d\n", fn, cc_name(cc), id, (int)op->vbuf.len);
    // Always through the instance's pending writes, also from a temporary
    // thread object answering from another thread: only the session's
    // writer writes its connection, so two PDUs never interleave on it.
    op->trn = header->trn;
    op->operation = id;
    op->qepdu = qepdu;
    op->flags = pending_flags(id, qepdu);
    return ct_add_pending(ct, op);
}

void smpp_build_response(connectorchild_t *cc, smpp_op_t *respop)
{
    if (!respop)
        return;
    switch (respop->header.command_id) {
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP:
        smpp_op_encode_bind_resp(respop);
        break;
    case SMPP_QUERY_SM_RESP:
        smpp_op_encode_query_response(respop);
        break;
    case SMPP_SUBMIT_SM_RESP:
    case SMPP_DELIVER_SM_RESP:
    case SMPP_DATA_SM_RESP:
        smpp_op_encode_submit_and_data_response(respop);
        break;
    default:
        vbuf_init(&respop->data);
        break;
    }
    respop->header.datalen = (int)respop->data.len;
    smpp_pdudump(cc, &respop->header, respop, 0);
}

// ---- keep-alive, unbind, hooks --------------------------------------------------------------

int smpp_op_enquire_link(connectorthread_t *ct)
{
    return smpp_push_op(ct, SMPP_ENQUIRE_LINK, nullptr, nullptr);
}

int smpp_keepalive(connectorthread_t *ct, void *)
{
    return smpp_op_enquire_link(ct);
}

int smpp_logout(connectorthread_t *ct)
{
    if (!ct || !ct->cc)
        return -1;
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s\n", "smpp_logout", cc_name(cc));
    int rc = smpp_op_unbind(ct);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, rc));
    return rc;
}

void smpp_update_retries(connectorchild_t *cc, int level, int command, int status)
{
    if (!cc)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", "smpp_update_retries",
          cc_name(cc), level, command, status);
    if (level != 0 && (status == ESME_RMSGQFUL || status == ESME_RTHROTTLED)) {
        cc->retryflags |= RETRY_FLAG_RETRY;
        cc_setholddelay(cc, {1, 0});
    }
}

void smpp_update_id(connectorchild_t *cc, connector_t *target, QE *qe)
{
    if (!cc || !cc->connector || !qe)
        return;
    connector_t *c = cc->connector;
    bool save = (connector_getflags(c, 1) & CONN_F2_SAVE_SMSCIDS_IN) ||
                (target && (connector_getflags(target, 1) & CONN_F2_SAVE_SMSCIDS_OUT));
    if (!save)
        return;
    char buf[QEID_SIZE];
    if (hexid(c))
        smpp_print_hexid(buf, qe);
    else
        snprintf(buf, sizeof buf, "%s", qe_id_s(qe));
    qe_option_replace(qe, QAP_OPTION_MESSAGEIDIN, buf);
}

// ---- binds ------------------------------------------------------------------------------

void smpp_bind(connectorchild_t *cc, unsigned int command_id)
{
    static const char *fn = "smpp_bind";
    if (!cc)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s in state %d\n", fn, cc_name(cc), cc_getstate(cc));
    cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    bindtype_t type = BINDTYPE_INVALID;
    switch (command_id & ~SMPP_RESP) {
    case SMPP_BIND_TRANSMITTER:
        type = BINDTYPE_TX;
        break;
    case SMPP_BIND_RECEIVER:
        type = BINDTYPE_RX;
        break;
    case SMPP_BIND_TRANSCEIVER:
        type = BINDTYPE_TRX;
        break;
    default:
        break;
    }
    if (type != BINDTYPE_INVALID)
        cc_setbindtype(cc, type);
    if (type == BINDTYPE_RX || type == BINDTYPE_TRX)
        csm_handle_event(cc->csm, CSM_EVENT_CAN_RECEIVE, nullptr);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s now has bind type %d\n", fn, cc_name(cc), cc_getbindtype(cc));
}

int smpp_can_receive(connectorthread_t *ct)
{
    if (!ct || !ct->cc || !ct->cc->connector)
        return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int ret = 0;
    if (ct->state == ZORVTHREADSTATE_BOUND) {
        if (c->type == CONNECTOR_TYPE_INCOMING)
            ret = ct->bindtype != BINDTYPE_RX;
        else if (c->type == CONNECTOR_TYPE_OUTGOING)
            ret = ct->bindtype != BINDTYPE_TX;
        else
            ret = 1;
    }
    if (ct->cc_flags & CC_CLOSING)
        ret = 0;
    const connconf_t *conf = connector_conf(c);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s connector mode %d ct->bindtype %d flags 0x%02x => ret %d\n",
          "smpp_can_receive", cc_name(cc), conf ? conf->mode : 0, ct->bindtype, ct->cc_flags, ret);
    return ret;
}

void smpp_do_login(connectorchild_t *cc, smpp_op_t *bind, connectorresp_t *resp)
{
    static const char *fn = "smpp_do_login";
    smpp_op_t *respop = (smpp_op_t *)resp->respop;
    connector_t *c = cc->connector;
    if (cc_getstate(cc) == ZORVTHREADSTATE_BOUND) {
        respop->header.command_status = ESME_RALYBND;
        return;
    }
    cc->interfaceversion = hex2dec(bind->interface_version);
    CCLOG(cc, XLOG_DEBUG, "%s: %s bind version %d\n", fn, cc_name(cc), cc->interfaceversion);
    const connconf_t *conf = connector_conf(c);
    int allowed = conf ? conf->interfaceversion : 0;
    if ((connector_getflags(c, 1) & CONN_F2_INTERFACEVERSION) && allowed > 0 &&
        allowed < cc->interfaceversion) {
        CCLOG(cc, XLOG_WARNING, "%s: %s client connected with interfaceversion %d, maximum %d is allowed\n",
              fn, cc_name(cc), cc->interfaceversion, allowed);
        respop->header.command_status = ESME_RBINDFAIL;
        return;
    }
    std::string user(vbuf_notnull(&bind->system_id), bind->system_id.len);
    std::string password(vbuf_notnull(&bind->password), bind->password.len);
    int rc = accessuser_login(cc, user.empty() ? nullptr : user.c_str(),
                              password.empty() ? nullptr : password.c_str());
    if (rc != 0) {
        // the session ends once the refusal is written (smpp_end_refused_login)
        respop->header.command_status = ESME_RINVPASWD;
        return;
    }
    respop->header.command_status = ESME_ROK;
    smpp_bind(cc, bind->header.command_id);
    csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
}

void smpp_build_login_respop(connectorchild_t *cc, smpp_op_t *respop)
{
    // a refused bind's answer has an empty body: nothing else is set, so
    // that the PDU log shows what goes out
    if (respop->header.command_status != ESME_ROK)
        return;
    vbuf_init(&respop->system_id);
    if (const char *id = connector_option_get(cc->connector, QAP_OPTION_USERNAME))
        vbuf_append(&respop->system_id, id);
    respop->sc_interface_version = cc->interfaceversion > 33 ? 0x34 : 0x33;
}

void smpp_handle_login(connectorchild_t *cc, smpp_op_t *bind, connectorresp_t *resp)
{
    smpp_do_login(cc, bind, resp);
    smpp_build_login_respop(cc, (smpp_op_t *)resp->respop);
}

// ---- reading and dispatch ------------------------------------------------------------------

void smpp_refuse_login(connectorthread_t *ct)
{
    static const char *fn = "smpp_refuse_login";
    if (!ct || !ct->cc)
        return;
    connectorchild_t *cc = ct->cc;
    // the client has the session's log-in deadline to bind, as anywhere
    long long left = CONNECTOR_LOGIN_SECONDS * 1000LL;
    if (cc->connected_ms > 0)
        left -= deadline_now_ms() - cc->connected_ms;
    if (left <= 0)
        return;
    deadline_t d;
    deadline_init_usecs((long)(left / 1000), (long)(left % 1000) * 1000, &d);
    char buf[SMPP_DATABUF_SIZE];
    smpp_op_t op;
    smpp_op_init(&op, buf, sizeof buf);
    int rc = smpp_read_operation(cc, &op, &d);
    const unsigned int command = op.header.command_id;
    if ((rc == 0 || rc == SMPP_READ_UNPARSED) && !is_response(command)) {
        smpp_pdudump(cc, &op.header, rc == 0 ? &op : nullptr, 1);
        smpp_header_t h{};
        h.command_id = command | SMPP_RESP;
        h.command_status = is_bind_request(command) ? ESME_RBINDFAIL : ESME_RINVBNDSTS;
        h.trn = op.header.trn;
        smpp_pdudump(cc, &h, nullptr, 0);
        // the write goes out while the session is up
        ct_update2(ct, 1);
        int wrc = smpp_push_record(ct, &h, nullptr, nullptr);
        CCLOG(cc, XLOG_INFO, "%s: %s %s refused with status %d, no session to serve it (%d)\n", fn,
              cc_name(cc), opname(command), h.command_status, wrc);
    } else {
        CCLOG(cc, XLOG_DEBUG, "%s: %s no request to refuse (read %d)\n", fn, cc_name(cc), rc);
    }
    smpp_op_clear(&op);
}

int smpp_readop(connectorthread_t *ct, const deadline_t *deadline)
{
    if (!ct || !ct->cc)
        return -2;
    deadline_t d;
    if (deadline) {
        d = *deadline;
    } else {
        if (!cc_input_waiting(ct->cc))
            return -1;
        deadline_init(READ_TENTHS, &d);
    }
    // A session of the state machine reads when its connection polls
    // readable: bytes taken ahead into the buffer would wait there unseen.
    if (!ct->cc->csm)
        read_ahead(ct->cc);
    char buf[SMPP_DATABUF_SIZE];
    smpp_op_t op;
    smpp_op_init(&op, buf, sizeof buf);
    int rc = smpp_read_and_process(ct, &op, &d);
    smpp_op_clear(&op);
    return rc;
}

int smpp_read_and_process(connectorthread_t *ct, smpp_op_t *op, deadline_t *deadline)
{
    if (!ct || !ct->cc || !op)
        return -2;
    connectorchild_t *cc = ct->cc;
    int rc = smpp_read_operation(cc, op, deadline);
    if (rc < 0)
        return rc;
    if (rc == SMPP_READ_UNPARSED)
        return answer_unparsed(ct, op);
    if (rc > 0)
        return refuse_length(ct, op, rc);
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    qeid_t id;
    memset(&id, 0, sizeof id);
    unsigned int command = op->header.command_id;
    int prc = smpp_process(ct, op, &id);
    if (profiling_enabled && prc == 0) {
        char num[32];
        snprintf(num, sizeof num, " (0x%08lx)", (unsigned long)command);
        std::string text = std::string("incoming ") + opname(command) + num + " on " + cc_name(cc);
        if (id.s[0]) {
            text += " with message ";
            text += id.s;
        }
        profiling_complete(&prof, text.c_str());
    }
    profiling_release(&prof);
    return 0;
}

int smpp_process(connectorthread_t *ct, smpp_op_t *op, qeid_t *id)
{
    static const char *fn = "smpp_process";
    if (!ct || !ct->cc || !ct->cc->connector || !op)
        return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    qeid_t localid;
    if (!id) {
        memset(&localid, 0, sizeof localid);
        id = &localid;
    }
    ct_update2(ct, 1);
    int pflags = ct->proxy_state != 0 ? cc_getproxyflags(cc) : 0;
    const unsigned int command = op->header.command_id;
    const int trn = op->header.trn;
    CCLOG(cc, XLOG_DEBUG, "%s: %s cmd=0x%08lx trn=%d status=%d proxy state %d proxyinfo flags 0x%02x\n",
          fn, cc_name(cc), (unsigned long)command, trn, op->header.command_status,
          ct->proxy_state, pflags);
    smpp_pdudump(cc, nullptr, op, 1);
    const bool request = !is_response(command);
    // closing lingering: nothing taken now could be answered, and its
    // client sends it again
    if (request && ct_lingering(ct)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s closing, request trn %d not taken\n", fn, cc_name(cc), trn);
        return -1;
    }
    if (request && (pflags & (PROXYINFO_DISCONNECTING | PROXYINFO_LOGGED_OUT))) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s proxy shutting down, skipping this\n", fn, cc_name(cc));
        return -1;
    }
    // a message or receipt of the peer's may stand ahead of a response it
    // owes, which receipts aside wait for; a keep-alive says nothing of it
    if (request && command != SMPP_ENQUIRE_LINK)
        connector_read_request(cc);
    if (pflags & PROXYINFO_RAW)
        return smpp_process_raw(ct, op);

    char rbuf[SMPP_SMALLBUF_SIZE];
    smpp_op_t respop;
    smpp_op_init(&respop, rbuf, sizeof rbuf);
    respop.header.trn = trn;
    respop.header.command_id = request ? command | SMPP_RESP : command;
    respop.header.command_status = ESME_ROK;
    connectorresp_t resp{0, nullptr, &respop};

    const connconf_t *conf = connector_conf(c);
    int clearmask = conf ? conf->esmclass_clearmask : 0;
    if (clearmask != 0 && op->esm_class >= 0)
        op->esm_class &= ~clearmask;
    // looked up for the messages only: the look-up takes the partner list's lock
    connectorchild_t *partner = nullptr;

    const bool bound = ct->state == ZORVTHREADSTATE_BOUND;
    bool answer = request;
    bool refused_login = false;
    bool dispatch_ends = false;
    int response_status = op->header.command_status;
    csm_event_t event = CSM_EVENT_NONE;
    int event_status = 0;
    int *event_arg = nullptr;
    int result = 0;

    switch (command) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
        smpp_handle_login(cc, op, &resp);
        if (respop.header.command_status == ESME_ROK)
            event = CSM_EVENT_BIND_RESPONSE_SENT;
        refused_login = respop.header.command_status == ESME_RINVPASWD;
        break;
    case SMPP_QUERY_SM:
        if (!bound)
            respop.header.command_status = ESME_RINVBNDSTS;
        else
            smpp_handle_query(cc, op, &resp);
        break;
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
    case SMPP_DATA_SM:
        partner = connector_getmyproxycc(cc);
        if (!smpp_can_receive(ct)) {
            respop.header.command_status = ESME_RINVBNDSTS;
            say_bind_refusal(ct, command);
        } else if (op->esm_class >= 0 && (op->esm_class & 0x3C)) {
            smpp_handle_dlr(ct, op, &op->header, &resp, partner);
        } else if (cc_check_credits(cc) != 0) {
            respop.header.command_status = ESME_RSYSERR;
        } else {
            int rc = smpp_handle_submit(ct, op, &resp, partner);
            if (rc != 0)
                respop.header.command_status = rc;
        }
        break;
    case SMPP_ALERT_NOTIFICATION:
        answer = false;
        break;
    case SMPP_UNBIND:
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, 0));
        event = CSM_EVENT_GOT_UNBIND_REQUEST;
        break;
    case SMPP_REPLACE_SM:
        if (!bound)
            respop.header.command_status = ESME_RINVBNDSTS;
        else
            respop.header.command_status = smpp_handle_replace(ct, op);
        break;
    case SMPP_CANCEL_SM:
        if (!bound)
            respop.header.command_status = ESME_RINVBNDSTS;
        else
            respop.header.command_status = smpp_handle_cancel(cc, op);
        break;
    case SMPP_ENQUIRE_LINK:
        if (!bound)
            respop.header.command_status = ESME_RINVBNDSTS;
        break;
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP:
        if (!bind_response(ct, op)) {
            dispatch_ends = true;
            break;
        }
        event = CSM_EVENT_GOT_BIND_RESPONSE;
        event_status = op->header.command_status;
        event_arg = &event_status;
        break;
    case SMPP_QUERY_SM_RESP:
        response_status = smpp_statustomgp(op->message_state);
        break;
    case SMPP_SUBMIT_SM_RESP:
    case SMPP_DELIVER_SM_RESP:
    case SMPP_DATA_SM_RESP:
        if (hexid(c))
            smpp_hex_to_decimal(ct, &op->messageid);
        break;
    case SMPP_UNBIND_RESP:
        // the connection closes: unbound, connected, marked for closing
        cc_setreaderstate(cc, ZORVTHREADSTATE_IDLE);
        cc_setstate(cc, ZORVTHREADSTATE_CONNECTED);
        cc_setflags(cc, CC_F_ABORT);
        event = CSM_EVENT_GOT_UNBIND_RESPONSE;
        break;
    default:
        if (request) {
            respop.header.command_id = SMPP_GENERIC_NACK;
            respop.header.command_status = ESME_RINVCMDID;
        }
        break;
    }

    if (!dispatch_ends) {
        if (resp.qe)
            hand_on(ct, op, &resp, &respop, partner, id);
        if (!request) {
            std::string smscid(vbuf_notnull(&op->messageid), op->messageid.len);
            int flags = (command == SMPP_UNBIND_RESP ? CONNECTOR_RESPONSE_MAY_BE_GONE : 0) |
                        (command == SMPP_GENERIC_NACK ? CONNECTOR_RESPONSE_ANY_REQUEST : 0);
            connector_handle_response(ct, trn, command & ~SMPP_RESP, op->header.command_status,
                                      smscid.empty() ? nullptr : smscid.c_str(), response_status,
                                      nullptr, flags);
        } else if (answer && !resp.delayed) {
            smpp_build_response(cc, &respop);
            result = smpp_push_record(ct, &respop.header, &respop.data, nullptr);
        }
        if (command == SMPP_UNBIND) {
            // (a peer numbering from 0 still ends its session)
            __atomic_store_n(&cc->unbindreceived, trn != 0 ? trn : 1, __ATOMIC_RELEASE);
        }
        if (event != CSM_EVENT_NONE)
            csm_handle_event(cc->csm, event, event_arg);
        if (refused_login)
            smpp_end_refused_login(ct);
    }
    if (resp.qe)
        qe_free(resp.qe);
    smpp_op_clear(&respop);
    return result;
}

// ---- message ids and owed answers -------------------------------------------------------

smpp_pd_t *smpp_pd_create(connectorchild_t *cc, int command_id, int trn)
{
    smpp_pd_t *pd = (smpp_pd_t *)zorv_calloc(1, sizeof *pd);
    pd->operation = command_id;
    pd->trn = trn;
    pd->cc = cc;
    pd->session_no = cc_session_no(cc);
    return pd;
}

void smpp_post_response(connectorchild_t *cc, QE *qe, int status)
{
    static const char *fn = "smpp_post_response";
    if (!qe)
        return;
    smpp_pd_t *pd = (smpp_pd_t *)qe->proxydata;
    if (!pd) {
        qe->post_response = nullptr;
        return;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: enter for qe %s proxy-cc `%s'\n", fn, qe_id_s(qe),
          pd->cc ? cc_name(pd->cc) : "nil");
    connectorchild_t *to = pd->cc;
    if (!to) {
        to = connector_getmyproxycc(cc);
        CCLOG(cc, XLOG_DEBUG2, "%s: using default proxy cc `%s' instead\n", fn,
              to ? cc_name(to) : "nil");
    }
    if (!to || cc_getstate(to) == ZORVTHREADSTATE_IDLE) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s is idle, ignoring reply for qe %s\n", fn,
              to ? cc_name(to) : "nil", qe_id_s(qe));
    } else {
        CCLOG(to, XLOG_DEBUG, "%s: %s qe %s operation 0x%02x trn %d status %d\n", fn, cc_name(to),
              qe_id_s(qe), (unsigned)pd->operation, pd->trn, status);
        int command_status = status == 0 ? 0 : connector_proxied_error(to, status, 0xFF, nullptr);
        smpp_push_response(to, pd, command_status, qe);
    }
    zorv_free(pd);
    qe->proxydata = nullptr;
    qe->post_response = nullptr;
}

void smpp_push_response(connectorchild_t *to, const smpp_pd_t *pd, int command_status, QE *qe)
{
    char rbuf[SMPP_SMALLBUF_SIZE];
    smpp_op_t respop;
    smpp_op_init(&respop, rbuf, sizeof rbuf);
    respop.header.command_id = (unsigned)pd->operation | SMPP_RESP;
    respop.header.trn = pd->trn;
    respop.header.command_status = command_status;
    // the answering session's writer writes it (ct_add_pending): this runs
    // on whichever thread finished with the message or the report
    connectorthread_t *tct = connectorthread_create(to, 0);
    if (to == pd->cc)
        tct->session_no = pd->session_no;
    if (qe)
        smpp_add_message_id(tct, qe_id_i(qe), qe_id_s(qe), &respop);
    smpp_build_response(to, &respop);
    smpp_push_record(tct, &respop.header, &respop.data, nullptr);
    connectorthread_free(tct);
    smpp_op_clear(&respop);
}

int smpp_wholly_decimal(const char *text, int len, int maxdigits)
{
    if (!text || len <= 0 || len > maxdigits)
        return 0;
    for (int i = 0; i < len; i++)
        if (text[i] < '0' || text[i] > '9')
            return 0;
    return 1;
}

int smpp_print_hexid_int(char *buf, int64_t id)
{
    return snprintf(buf, QEID_SIZE, "%" PRIX64, (uint64_t)id);
}

int smpp_print_hexid(char *buf, QE *qe)
{
    return smpp_print_hexid_int(buf, qe ? qe_id_i(qe) : 0);
}

void smpp_add_message_id(connectorthread_t *ct, int64_t id, const char *idtext, smpp_op_t *respop)
{
    if (!respop || respop->header.command_id == SMPP_DELIVER_SM_RESP)
        return;
    vbuf_init(&respop->messageid);
    if (ct && ct->cc && hexid(ct->cc->connector)) {
        char buf[QEID_SIZE];
        smpp_print_hexid_int(buf, id);
        vbuf_append(&respop->messageid, buf);
    } else if (idtext) {
        vbuf_append(&respop->messageid, idtext);
    }
}

void smpp_hex_to_decimal(connectorthread_t *ct, vbuf_t *messageid)
{
    static const char *fn = "smpp_hex_to_decimal";
    if (!messageid || messageid->len == 0)
        return;
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    std::string hex(vbuf_notnull(messageid), messageid->len);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s hex decoding `%s', with length %d\n", fn, cc_name(cc),
          hex.c_str(), (int)hex.size());
    if (hex.size() > 32) {
        CCLOG(cc, XLOG_WARNING, "%s: %s cannot hex decode `%s', it is too long\n", fn,
              cc_name(cc), hex.c_str());
        return;
    }
    // an id that is not wholly hexadecimal is no number of the centre's
    // that this side could rewrite: read up to its first other character
    // it would match a different message's receipt
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        CCLOG(cc, XLOG_WARNING, "%s: %s cannot hex decode `%s', it is not hexadecimal\n", fn,
              cc_name(cc), hex.c_str());
        return;
    }
    char out[48];
    if (hex.size() < 16) {
        unsigned long v = strtoul(hex.c_str(), nullptr, 16);
        snprintf(out, sizeof out, "%lu", v);
        vbuf_init(messageid);
        vbuf_append(messageid, out);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s decoded into `%s'\n", fn, cc_name(cc), out);
        return;
    }
    // three pieces: the last 12 digits (low 48 bits), the 12 before them
    // (next 48 bits), what is in front (high 32 bits)
    size_t n = hex.size();
    auto piece = [&hex](size_t from, size_t to) {
        return (unsigned __int128)strtoull(hex.substr(from, to - from).c_str(), nullptr, 16);
    };
    size_t midfrom = n > 24 ? n - 24 : 0;
    unsigned __int128 low = piece(n - 12, n);
    unsigned __int128 mid = piece(midfrom, n - 12);
    unsigned __int128 high = midfrom > 0 ? piece(0, midfrom) : 0;
    unsigned __int128 v = (high << 96) | (mid << 48) | low;
    char rev[48];
    int k = 0;
    while (v > 0 && k < (int)sizeof rev) {
        rev[k++] = (char)('0' + (int)(v % 10));
        v /= 10;
    }
    int j = 0;
    while (k > 0)
        out[j++] = rev[--k];
    out[j] = '\0';
    vbuf_init(messageid);
    vbuf_append(messageid, out);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s decoded 128 bits into `%s'\n", fn, cc_name(cc), out);
}

} // extern "C"
