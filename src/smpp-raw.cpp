// The raw relay of an SMPP session: a client's PDUs go to a partner
// instance bound to an SMS centre as they came, each with a sequence
// number of the partner's own, and what the centre sends comes back the
// same way. Binds, unbinds and enquire_links are handled on each side; the
// rest is not interpreted, only wrapped into entries of type raw.
//
// Each instance's map of sequence numbers (proxyinfo_t.trnmap) is read and
// changed only under that instance's relay lock.
#include <cstdio>
#include <cstring>
#include <string>

#include "access.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorutil.h"
#include "csm.h"
#include "deadline.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "pbuf.h"
#include "proxy.h"
#include "proxytype.h"
#include "qap.h"
#include "qstats.h"
#include "queue.h"
#include "queuetype.h"
#include "smpp-out.h"
#include "smpp.h"
#include "smpp-internal.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

constexpr int ESME_ROK = 0x00;
constexpr int ESME_RINVBNDSTS = 0x04;
constexpr int ESME_RINVPASWD = 0x0E;
constexpr int ESME_RINVSYSID = 0x0F;
constexpr int ESME_RINVSYSTYP = 0x53;
constexpr int ESME_RSYSERR = 0x08;
constexpr int ESME_RCANCELFAIL = 0x11;
constexpr int ESME_RREPLACEFAIL = 0x13;
constexpr int ESME_RQUERYFAIL = 0x67;

// the body buffer of a relayed PDU
constexpr int RAW_BODY_SIZE = 4096;

void op_free(void *op)
{
    smpp_op_free((smpp_op_t *)op);
}

void *op_dup(void *op)
{
    smpp_op_t *from = (smpp_op_t *)op;
    if (!from)
        return nullptr;
    smpp_op_t *copy = smpp_op_dup(from);
    copy->header = from->header;
    return copy;
}

// A header-only answer to op (its command with the response bit, its
// sequence number), logged and pushed: the push result.
int answer_header_only(connectorthread_t *ct, const smpp_op_t *op, int status)
{
    smpp_header_t h{};
    h.command_id = op->header.command_id | SMPP_RESP;
    h.command_status = status;
    h.trn = op->header.trn;
    smpp_pdudump(ct->cc, &h, nullptr, 0);
    return smpp_push_record(ct, &h, nullptr, nullptr);
}

// The mapping stored under trn, taken out of the instance's map; NULL
// when there is none. The caller owns it.
proxytrninfo_t *take_mapping(connectorchild_t *cc, int trn)
{
    proxyinfo_t *pi = cc->proxyinfo;
    if (!pi)
        return nullptr;
    proxytrninfo_t *t = nullptr;
    mutex_lock(pi->lock);
    int vsz = 0;
    const void *v = tcmapget(pi->trnmap, &trn, (int)sizeof trn, &vsz);
    if (v && vsz == (int)sizeof t) {
        memcpy(&t, v, sizeof t);
        tcmapout(pi->trnmap, &trn, (int)sizeof trn);
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s lookup trn %d got infop at %p\n", "smpp_process_raw",
          cc_name(cc), trn, (void *)t);
    mutex_unlock(pi->lock);
    return t;
}

// Stores t under trn; a mapping still there under that number (the
// numbers wrapped) is freed.
void put_mapping(connectorchild_t *cc, int trn, proxytrninfo_t *t)
{
    static const char *fn = "smpp_send_raw";
    proxyinfo_t *pi = cc->proxyinfo;
    mutex_lock(pi->lock);
    int vsz = 0;
    const void *v = tcmapget(pi->trnmap, &trn, (int)sizeof trn, &vsz);
    if (v && vsz == (int)sizeof(proxytrninfo_t *)) {
        proxytrninfo_t *old;
        memcpy(&old, v, sizeof old);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s clearing old proxytrninfo for key %d with trninfo at %p\n",
              fn, cc_name(cc), trn, (void *)old);
        proxytrninfo_free(old);
    }
    CCLOG(cc, XLOG_DEBUG2,
          "%s: %s saving mapping from %d to %d and target %s,%d with trninfo at %p\n", fn,
          cc_name(cc), t->trn, trn,
          t->entryinfo && t->entryinfo->connector && t->entryinfo->connector->name
              ? t->entryinfo->connector->name
              : "",
          t->entryinfo ? t->entryinfo->instance : -1, (void *)t);
    tcmapput(pi->trnmap, &trn, (int)sizeof trn, &t, (int)sizeof t);
    mutex_unlock(pi->lock);
}

// A relayed response handed at once to the target instance's writer,
// through a temporary thread object, for session_no of that instance (the
// session its request was read on) only.
void write_response(connectorchild_t *cc, connector_t *target, int instance,
                    unsigned long long session_no, QE *qe)
{
    static const char *fn = "smpp_process_raw";
    connectorchild_t *to = connector_getchild(target, instance);
    // an instance without a session has nobody to write it to
    if (!to || cc_getstate(to) == ZORVTHREADSTATE_IDLE) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s target %s,%d is gone, dropping the response\n", fn,
              cc_name(cc), target && target->name ? target->name : "", instance);
        return;
    }
    int hlen = 0, blen = 0;
    const char *hdr = qe_option_get2(qe, QAP_OPTION_SMPP_PDU_HEADER, &hlen);
    const char *body = qe_option_get2(qe, QAP_OPTION_SMPP_PDU_BODY, &blen);
    if (!hdr || hlen != 16)
        return;
    smpp_header_t h;
    smpp_parse_header(hdr, &h);
    vbuf_t b;
    vbuf_init0(&b);
    if (body && blen > 0)
        vbuf_append2(&b, body, blen);
    h.datalen = (int)b.len;
    smpp_pdudump(to, &h, (smpp_op_t *)qe->op, 0);
    // The session that asked may end from now on and the instance serve
    // another client, who asked nothing and may have a request of the
    // same number: the number read with the request keeps the answer off
    // it (cc_add_pending).
    connectorthread_t *tct = connectorthread_create(to, 0);
    tct->session_no = session_no;
    smpp_push_record(tct, &h, &b, nullptr);
    connectorthread_free(tct);
    vbuf_freeptr(&b);
}

// step 1: a client binds
int client_bind(connectorthread_t *ct, smpp_op_t *op)
{
    static const char *fn = "smpp_process_raw";
    connectorchild_t *cc = ct->cc;
    char rbuf[SMPP_SMALLBUF_SIZE];
    smpp_op_t respop;
    smpp_op_init(&respop, rbuf, sizeof rbuf);
    respop.header.command_id = op->header.command_id | SMPP_RESP;
    respop.header.trn = op->header.trn;
    respop.header.command_status = ESME_ROK;
    connectorresp_t resp{0, nullptr, &respop};
    // The interface version, an existing bind and the client's credentials
    // are checked as for a bind this side serves: a relay carries the
    // gateway's own account at the centre, so only the gateway's users
    // may have it.
    smpp_do_login(cc, op, &resp);
    int status = respop.header.command_status;
    smpp_op_clear(&respop);
    if (status != ESME_ROK) {
        int rc = answer_header_only(ct, op, status);
        if (status == ESME_RINVPASWD)
            smpp_end_refused_login(ct);
        return rc != 0 ? 13 : 0;
    }
    std::string user(vbuf_notnull(&op->system_id), op->system_id.len);
    CCLOG(cc, XLOG_DEBUG, "%s: %s saving username `%s' and interfaceversion %d\n", fn,
          cc_name(cc), user.c_str(), cc->interfaceversion);
    connector_set_username(cc, user.empty() ? nullptr : user.c_str());
    QE *entry = smpp_build_raw_qe(ct, op, nullptr);
    return proxy_login(cc, entry, op->header.trn, smpp_post_login_response);
}

// step 5: the centre answered this partner's bind
int partner_bind_response(connectorthread_t *ct, smpp_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    int status = op->header.command_status;
    cc_clearproxyflag(cc, PROXYINFO_OWN_LOGIN);
    cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    cc_setbindtype(cc, BINDTYPE_TRX);
    int fatal = status == ESME_RINVPASWD || status == ESME_RINVSYSID || status == ESME_RINVSYSTYP;
    QE *entry = smpp_build_raw_qe(ct, op, nullptr);
    proxy_login_reply(cc, entry, fatal);
    csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, &status);
    return 0;
}

// step 7: anything else is relayed
int relay(connectorthread_t *ct, smpp_op_t *op, connector_t *preferred)
{
    static const char *fn = "smpp_process_raw";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const unsigned int command = op->header.command_id;
    const bool response = is_response(command);
    connector_t *target = nullptr;
    int instance = -1;
    unsigned long long session_no = 0;
    proxyentryinfo_t *info = nullptr;
    if (response) {
        proxytrninfo_t *t = take_mapping(cc, op->header.trn);
        if (!t) {
            // Only the session that sent the request may have its answer:
            // one chosen afresh would get another client's response.
            CCLOG(cc, XLOG_WARNING, "%s: %s no request with trn %d for command %lx, dropped\n",
                  fn, cc_name(cc), op->header.trn, (unsigned long)command);
            return -1;
        }
        if (t->entryinfo) {
            target = t->entryinfo->connector;
            instance = t->entryinfo->instance;
            session_no = t->entryinfo->session_no;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s found trn %d and target %s,%d in trninfo at %p\n", fn,
                  cc_name(cc), op->header.trn, target && target->name ? target->name : "",
                  instance, (void *)t);
        } else {
            CCLOG(cc, XLOG_WARNING, "%s: %s trninfo at %p has entryinfo NULL!\n", fn,
                  cc_name(cc), (void *)t);
        }
        op->header.trn = t->trn;
        proxytrninfo_free(t);
    } else {
        info = proxyentryinfo_create(cc);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s creating entryinfo with %s at %p\n", fn, cc_name(cc),
              cc_name(cc), (void *)info);
    }
    QE *entry = smpp_build_raw_qe(ct, op, info);
    if (!response)
        target = proxy_nextroutingtarget(cc, entry, &instance, preferred);
    if (!target) {
        CCLOG(cc, XLOG_INFO, "%s: %s no proxy connector!\n", fn, cc_name(cc));
        qe_free(entry);
        // A request about a message that only its partner can answer for,
        // while that partner cannot take it, would otherwise cost the
        // client a window slot until its own time-out.
        if (preferred && !response) {
            int status = command == SMPP_QUERY_SM     ? ESME_RQUERYFAIL
                         : command == SMPP_REPLACE_SM ? ESME_RREPLACEFAIL
                                                      : ESME_RCANCELFAIL;
            if (answer_header_only(ct, op, status) != 0)
                return 13;
        }
        return -1;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s command %lx status %x\n", fn, cc_name(cc),
          (unsigned long)command, (unsigned)op->header.command_status);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s created raw qe at %p with data size %d, routing to %s,%d\n",
          fn, cc_name(cc), (void *)entry, (int)op->data.len, target->name ? target->name : "",
          instance);
    if (!response) {
        qe_option_replaceint(entry, QAP_OPTION_INSTANCE, instance);
        qstats_inc(c->qstats, ct->now.tv_sec);
        qstats_inc(cc->qstats, ct->now.tv_sec);
        connector_addqe_and_log(cc, target, entry, 1025, nullptr);
        return 0;
    }
    write_response(cc, target, instance, session_no, entry);
    qe_free(entry);
    return 0;
}

} // namespace

extern "C" {

void smpp_set_pdu_header(smpp_header_t *header, QE *qe)
{
    if (!header || !qe)
        return;
    vbuf_t v;
    char buf[32];
    vbuf_initbuf(&v, buf, sizeof buf);
    smpp_build_header(&v, header, header->datalen + 16);
    qe_option_replace2(qe, QAP_OPTION_SMPP_PDU_HEADER, vbuf_notnull(&v), (int)v.len);
    vbuf_freeptr(&v);
}

void smpp_save_op_in_qe(connectorchild_t *, QE *qe, smpp_op_t *op)
{
    if (!qe || !op)
        return;
    if (qe->op && qe->op_free)
        qe->op_free(qe->op);
    smpp_op_t *copy = (smpp_op_t *)op_dup(op);
    // the copy only serves the PDU log: a bind's password is not kept
    vbuf_freeptr(&copy->password);
    vbuf_init0(&copy->password);
    copy->esm_class = op->esm_class;
    copy->data_coding = op->data_coding;
    copy->registered_delivery = op->registered_delivery;
    copy->interface_version = op->interface_version;
    copy->more_messages_to_send = op->more_messages_to_send;
    qe->op = copy;
    qe->op_free = op_free;
    qe->op_dup = op_dup;
}

void smpp_unpack_raw(connectorthread_t *ct, smpp_op_t *op, QE *qe)
{
    if (!ct || !op || !qe)
        return;
    const unsigned int command = op->header.command_id;
    qe_option_replaceint(qe, QAP_OPTION_SMSCOP, (int)(command & ~SMPP_RESP));
    if (op->more_messages_to_send > 0)
        qe_option_replaceint(qe, QAP_OPTION_MMS, op->more_messages_to_send);
    if (op->registered_delivery > 0)
        qe_option_replaceint(qe, QAP_OPTION_DLR, op->registered_delivery);
    if (op->data_coding > 0)
        qe_option_replaceint(qe, QAP_OPTION_DCS, op->data_coding);
    // the client's password is checked here and never relayed: the
    // partner binds with its own account
    qe_option_set_vbuf(qe, QAP_OPTION_USERNAME, &op->system_id);
    qe_option_set_vbuf(qe, QAP_OPTION_SOURCEADDR, &op->sourceaddr);
    qe_option_set_vbuf(qe, QAP_OPTION_DESTADDR, &op->destaddr);
    if (op->interface_version > 0)
        qe_option_replaceint(qe, QAP_OPTION_INTERFACEVERSION, op->interface_version);
    if (command == SMPP_SUBMIT_SM || command == SMPP_DELIVER_SM || command == SMPP_DATA_SM ||
        command == SMPP_REPLACE_SM) {
        unsigned len = 0;
        const char *text = smpp_op_message(op, &len);
        if (text && len > 0)
            smpp_set_message(ct, qe, text, (int)len,
                             op->esm_class >= 0 && (op->esm_class & 0x40) ? 1 : 0);
    }
}

QE *smpp_build_raw_qe(connectorthread_t *ct, smpp_op_t *op, proxyentryinfo_t *entryinfo)
{
    if (!ct || !ct->cc || !op) {
        proxyentryinfo_free(entryinfo);
        return nullptr;
    }
    connectorchild_t *cc = ct->cc;
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_RAW);
    // a bind's body holds the client's password and is never written on
    // (the partner's own bind stands for it): it is not kept
    bool bind = is_bind_request(op->header.command_id);
    smpp_header_t h = op->header;
    h.datalen = bind ? 0 : (int)op->data.len;
    smpp_set_pdu_header(&h, qe);
    if (!bind && op->data.len > 0)
        qe_option_replace2(qe, QAP_OPTION_SMPP_PDU_BODY, vbuf_notnull(&op->data),
                           (int)op->data.len);
    smpp_save_op_in_qe(cc, qe, op);
    smpp_unpack_raw(ct, op, qe);
    qe->entryinfo = entryinfo;
    return qe;
}

int smpp_process_raw(connectorthread_t *ct, smpp_op_t *op)
{
    static const char *fn = "smpp_process_raw";
    if (!ct || !ct->cc || !op)
        return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *preferred = nullptr;
    switch (op->header.command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
        return client_bind(ct, op);
    case SMPP_QUERY_SM:
    case SMPP_REPLACE_SM:
    case SMPP_CANCEL_SM: {
        std::string id(vbuf_notnull(&op->messageid), op->messageid.len);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s cancel message id `%s'\n", fn, cc_name(cc), id.c_str());
        preferred = proxy_get_for_messageid(cc, id.c_str());
        break;
    }
    case SMPP_UNBIND:
        if (cc->csm) {
            smpp_post_unbind_response(cc, nullptr, op->header.trn, cc_session_no(cc));
            csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr);
            return proxy_logout(cc, nullptr, 0, nullptr);
        }
        return proxy_logout(cc, smpp_build_raw_qe(ct, op, nullptr), op->header.trn,
                            smpp_post_unbind_response);
    case SMPP_ENQUIRE_LINK:
        return answer_header_only(ct, op, ESME_ROK) != 0 ? 13 : 0;
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP:
        return partner_bind_response(ct, op);
    case SMPP_ENQUIRE_LINK_RESP:
        return 0;
    case SMPP_UNBIND_RESP: {
        int rc = proxy_logout_reply(cc);
        // A state machine waits for this answer to end the session; told
        // nothing, it would hold the instance until its logout wait runs
        // out, the wait meant for a centre that never answers.
        if (cc->csm)
            csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
        return rc;
    }
    default:
        break;
    }
    // A client whose bind was refused (a version above the connector's,
    // say) keeps its connection but is no one's: what it asks must not
    // reach a centre on the gateway's account.
    if (!is_response(op->header.command_id) && cc->connector &&
        cc->connector->type == CONNECTOR_TYPE_INCOMING &&
        cc_getstate(cc) != ZORVTHREADSTATE_BOUND) {
        CCLOG(cc, XLOG_WARNING, "%s: %s command %lx before a bind, not relayed\n", fn,
              cc_name(cc), (unsigned long)op->header.command_id);
        return answer_header_only(ct, op, ESME_RINVBNDSTS) != 0 ? 13 : 0;
    }
    return relay(ct, op, preferred);
}

int smpp_send_raw(connectorthread_t *ct, qepdu_t *qepdu, int maptrn)
{
    static const char *fn = "smpp_send_raw";
    if (!ct || !ct->cc || !qepdu || !qepdu->qe)
        return 0;
    connectorchild_t *cc = ct->cc;
    int pstate = cc_getproxystate(cc);
    if (pstate == 0 || !cc->proxyinfo)
        return 0;
    QE *qe = qepdu->qe;
    int state = cc_getstate(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter state %d proxy state %d flags 0%02x qe->op at %p\n", fn,
          cc_name(cc), state, pstate, cc_getproxyflags(cc), qe->op);
    // A request (only requests carry the session that sent them) of a
    // session that has ended since it was queued: whoever this instance
    // serves now is not its peer, and its answer would have nobody to go to.
    if (qe->entryinfo &&
        qe->entryinfo->pairing != __atomic_load_n(&cc->proxyinfo->pairing, __ATOMIC_ACQUIRE)) {
        CCLOG(cc, XLOG_INFO, "%s: %s qe %s was queued for an ended relay session, not sent\n", fn,
              cc_name(cc), qe_id_s(qe));
        qe->op_after_unlock = QE_OP_FREE;
        qepdu_free(qepdu);
        return 1;
    }
    if (state != ZORVTHREADSTATE_BOUND) {
        cc_setproxyflag(cc, PROXYINFO_OWN_LOGIN);
        smpp_login(ct, nullptr);
    }
    int hlen = 0, blen = 0;
    const char *hdr = qe_option_get2(qe, QAP_OPTION_SMPP_PDU_HEADER, &hlen);
    if (!hdr || hlen != 16)
        return 0;
    const char *body = qe_option_get2(qe, QAP_OPTION_SMPP_PDU_BODY, &blen);
    CCLOG(cc, XLOG_DEBUG,
          "%s: %s sending raw data for qe %s with body length %d from qepdu at %p in state %d\n",
          fn, cc_name(cc), qe_id_s(qe), blen, (void *)qepdu, state);
    smpp_header_t h;
    smpp_parse_header(hdr, &h);
    if (is_response(h.command_id))
        CCLOG(cc, XLOG_DEBUG2, "%s: %s sending op %x with status %d\n", fn, cc_name(cc),
              h.command_id, h.command_status);
    else
        CCLOG(cc, XLOG_DEBUG2, "%s: %s sending op %x\n", fn, cc_name(cc), h.command_id);
    if (is_bind_request(h.command_id)) {
        // the partner's own bind stands for the client's
        qe->op_after_unlock = QE_OP_AFTER_SEND;
        qepdu_free(qepdu);
        return 1;
    }

    connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe,
                     logdata_create1(h.command_status == 0 ? LOGDATA_OK : 0, h.command_status));
    if (h.command_id == SMPP_UNBIND)
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, 0));
    if (!is_response(h.command_id)) {
        int trn = cc_trninc(cc);
        if (maptrn) {
            put_mapping(cc, trn, proxytrninfo_create(h.trn, qe->entryinfo));
            qe->entryinfo = nullptr;
        }
        h.trn = trn;
    }
    char buf[RAW_BODY_SIZE];
    vbuf_t b;
    vbuf_initbuf(&b, buf, sizeof buf);
    if (body && blen > 0)
        vbuf_append2(&b, body, blen);
    h.datalen = (int)b.len;
    smpp_pdudump(cc, &h, (smpp_op_t *)qe->op, 0);
    smpp_push_record(ct, &h, &b, qepdu);
    vbuf_freeptr(&b);
    return 1;
}

int smpp_login_raw(connectorthread_t *ct, QE *qe)
{
    if (!ct || !qe || !qe_option_get(qe, QAP_OPTION_SMPP_PDU_HEADER))
        return 0;
    qepdu_t *part = qepdu_create();
    part->qe = qe;
    int rc = smpp_send_raw(ct, part, 0);
    if (rc != 1)
        qepdu_free(part);
    return rc;
}

void smpp_post_login_response(connectorchild_t *cc, QE *qe, int trn,
                              unsigned long long session_no)
{
    static const char *fn = "smpp_post_login_response";
    if (!cc)
        return;
    bindtype_t mode = cc_getbindtype(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s trn %d for mode %d\n", fn, cc_name(cc), trn, (int)mode);
    int status = ESME_RSYSERR;
    int hlen = 0;
    const char *hdr = qe ? qe_option_get2(qe, QAP_OPTION_SMPP_PDU_HEADER, &hlen) : nullptr;
    if (hdr && hlen == 16) {
        smpp_header_t h;
        smpp_parse_header(hdr, &h);
        status = h.command_status;
    }
    char rbuf[SMPP_SMALLBUF_SIZE];
    smpp_op_t respop;
    smpp_op_init(&respop, rbuf, sizeof rbuf);
    respop.header.command_id = mode == BINDTYPE_RX    ? SMPP_BIND_RECEIVER_RESP
                               : mode == BINDTYPE_TRX ? SMPP_BIND_TRANSCEIVER_RESP
                                                      : SMPP_BIND_TRANSMITTER_RESP;
    respop.header.command_status = status;
    respop.header.trn = trn;
    smpp_build_login_respop(cc, &respop);
    smpp_build_response(cc, &respop);
    // the partner answers on its own thread, while the client may have
    // gone and another taken the instance: for the session that asked only
    connectorthread_t *tct = connectorthread_create(cc, 0);
    tct->session_no = session_no;
    smpp_push_record(tct, &respop.header, &respop.data, nullptr);
    connectorthread_free(tct);
    smpp_op_clear(&respop);
    qe_free(qe);
    // a later session's state machine waits for its own answer
    if (cc_session_no(cc) == session_no)
        csm_handle_event(cc->csm, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
}

void smpp_post_unbind_response(connectorchild_t *cc, QE *qe, int trn,
                               unsigned long long session_no)
{
    if (!cc) {
        qe_free(qe);
        return;
    }
    smpp_header_t h{};
    h.command_id = SMPP_UNBIND_RESP;
    h.command_status = ESME_ROK;
    h.trn = trn;
    smpp_pdudump(cc, &h, nullptr, 0);
    // the last partner's answer comes on its own thread, while the client
    // may have gone and another taken the instance: the answer, and the
    // end of the session once it is written, are for the session that
    // asked only
    connectorthread_t *tct = connectorthread_create(cc, 0);
    tct->session_no = session_no;
    smpp_push_record(tct, &h, nullptr, nullptr);
    connectorthread_free(tct);
    cc_note_unbind_received(cc, trn, session_no);
    qe_free(qe);
}

} // extern "C"
