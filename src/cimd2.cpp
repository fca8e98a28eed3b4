// The CIMD2 session inside the connector framework: the protocol's set-up,
// the operations this side sends (with the choice of operation for a
// message part and their builders), and the dispatch of every operation
// read, with the server side's handlers and the client side's handling of
// responses. The frames themselves are the codec's (cimd2-op).
#include "cimd2.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <string>

#include "access.h"
#include "charset.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectoraddr.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorserve.h"
#include "connectorplugin.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorutil.h"
#include "connectorthread.h"
#include "csm.h"
#include "deadline.h"
#include "dlr.h"
#include "dlrtype.h"
#include "io.h"
#include "kwstore.h"
#include "log.h"
#include "pbuf.h"
#include "plugintype.h"
#include "profiling.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "routelog.h"
#include "scts-db.h"
#include "ssl.h"
#include "string.h"
#include "throttle.h"
#include "udh.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// A centre's login refusal in words for the operator: the error code's
// meaning and the code ("invalid login (CIMD2 error 100)").
std::string login_refusal_words(int code)
{
    static const struct {
        int code;
        const char *words;
    } known[] = {
        {1, "unexpected operation"},
        {2, "syntax error"},
        {3, "unsupported parameter error"},
        {4, "connection to SMS Center lost"},
        {5, "no response from SMS Center"},
        {6, "general system error"},
        {7, "cannot find information"},
        {8, "parameter formatting error"},
        {9, "requested operation failed"},
        {10, "temporary congestion error"},
        {100, "invalid login"},
        {101, "incorrect access type"},
        {102, "too many users with this login ID"},
        {103, "login refused by SMS Center"},
        {104, "invalid window size"},
        {105, "windowing disabled"},
        {106, "virtual SMS Center-based barring"},
        {107, "invalid subaddr"},
        {108, "alias account, login refused"},
    };
    char text[96];
    for (const auto &k : known)
        if (k.code == code) {
            snprintf(text, sizeof text, "%s (CIMD2 error %d)", k.words, code);
            return text;
        }
    snprintf(text, sizeof text, "refused (CIMD2 error %d)", code);
    return text;
}

// a read without the framework's deadline waits this long (tenths)
constexpr int READ_TENTHS = 10;
// the longest user-data header a peer can name (its hex is twice that)
constexpr int MAX_UDH = 256;

std::string text_of(const vbuf_t *v)
{
    return v && v->len > 0 ? std::string(v->ptr, v->len) : std::string();
}

const char *or_null(const std::string &s)
{
    return s.empty() ? nullptr : s.c_str();
}

void set_text(cimd2_op_t *op, int field, const std::string &value)
{
    if (!value.empty())
        cimd2_set_field(op, field, value.data(), (int)value.size());
}

// a time in the protocol's twelve digits, local time
std::string cimd2_time(time_t t)
{
    char area[32];
    vbuf_t v;
    vbuf_initbuf(&v, area, sizeof area);
    calc_prototime(&v, t, PROTOCOL_CIMD2, nullptr, 0);
    std::string s = text_of(&v);
    vbuf_freeptr(&v);
    return s;
}

bool is_smsci(const connectorchild_t *cc)
{
    return cc && cc->connector && cc->connector->subprotocol == SUBPROTOCOL_SMSCI;
}

int flags_of(connectorchild_t *cc, int index)
{
    return cc && cc->connector ? connector_getflags(cc->connector, index) : 0;
}

void set_error(cimd2_op_t *respop, int code, const char *text)
{
    respop->field_errorcode = code;
    vbuf_init(&respop->field_errortext);
    if (text)
        vbuf_append(&respop->field_errortext, text);
}

std::string session_user(connectorchild_t *cc)
{
    vbuf_t v;
    vbuf_init0(&v);
    connector_get_username(cc, &v);
    std::string s = text_of(&v);
    vbuf_freeptr(&v);
    return s;
}

// ---- packet numbers ----------------------------------------------------------------------

// The numbers of this side's requests on a CIMD2 session step by 2 modulo
// 256 from FIRST_TRN: 128 of them. A number is handed out only while no
// request of it waits for its answer, so that a lost answer never makes
// the next answer of that number settle the wrong request (trndata, under
// trnlock; reset on every new connection).
struct PacketNumbers {
    unsigned char busy[256];
};

void trninfo_init(connectorchild_t *cc)
{
    // made outside the lock: trnlock is a spin lock
    PacketNumbers *fresh = new PacketNumbers();
    mutex_lock(cc->trnlock);
    if (!cc->trndata) {
        cc->trndata = fresh;
        fresh = nullptr;
    }
    memset(((PacketNumbers *)cc->trndata)->busy, 0, sizeof(PacketNumbers::busy));
    mutex_unlock(cc->trnlock);
    delete fresh;
}

void trninfo_free(connectorchild_t *cc)
{
    mutex_lock(cc->trnlock);
    PacketNumbers *t = (PacketNumbers *)cc->trndata;
    cc->trndata = nullptr;
    mutex_unlock(cc->trnlock);
    delete t;
}

void clear_trn(connectorchild_t *cc, int trn)
{
    mutex_lock(cc->trnlock);
    if (PacketNumbers *t = (PacketNumbers *)cc->trndata)
        if (trn >= 0 && trn <= 255)
            t->busy[trn] = 0;
    mutex_unlock(cc->trnlock);
}

// A free number from the instance's next one on, marked busy; -1 when all
// 128 are waiting. Under trnlock.
int find_free_trn(connectorchild_t *cc)
{
    PacketNumbers *t = (PacketNumbers *)cc->trndata;
    int i = ((cc->trn % 256) + 256) % 256;
    for (int k = 0; k < 128; k++, i = (i + 2) % 256) {
        if (!t->busy[i]) {
            t->busy[i] = 1;
            cc->trn = (i + 2) % 256;
            return i;
        }
    }
    return -1;
}

// The number of a request; with none free the worker waits (sending
// nothing) until an answer or an expiry frees one, -1 when it must stop.
// SMSCI numbers do not wrap, and a tool's context sends one request at a
// time: both simply count on.
int next_trn(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if (ct->state == ZORVTHREADSTATE_NULL || cc->connector->subprotocol == SUBPROTOCOL_SMSCI)
        return cc_trninc(cc);
    mutex_lock(cc->trnlock);
    bool table = cc->trndata != nullptr;
    mutex_unlock(cc->trnlock);
    if (!table)
        trninfo_init(cc);
    for (;;) {
        mutex_lock(cc->trnlock);
        int trn = find_free_trn(cc);
        mutex_unlock(cc->trnlock);
        if (trn >= 0)
            return trn;
        CCLOG(cc, XLOG_WARNING, "%s: %s no free packet number: waiting for an answer\n",
              "cimd2_push_op", cc_name(cc));
        ct_update2(ct, 1);
        if (ct_is_terminating(ct))
            return -1;
        xpause(1000);
    }
}

// The pending-write flags of an operation of this side.
int pending_flags(int code)
{
    int flags = 0;
    if (code == CIMD2_OP_LOGIN)
        flags |= OPPENDING_LOGIN;
    if (code == CIMD2_OP_LOGOUT)
        flags |= OPPENDING_LOGOUT;
    if (code == CIMD2_OP_SUBMIT_MESSAGE || code == CIMD2_OP_DELIVER_MESSAGE ||
        code == CIMD2_OP_DELIVER_STATUS_REPORT)
        flags |= OPPENDING_MESSAGE;
    if (code != CIMD2_OP_LOGOUT)
        flags |= OPPENDING_ACTIVITY;
    if (code <= CIMD2_RESPONSE_OFFSET)
        flags |= OPPENDING_WANTS_RESPONSE;
    return flags;
}

// A value goes on the wire unescaped: a TAB would end it, an ETX or CR the
// frame, and the other control bytes no peer reads as text. The name of
// the first text parameter holding one, or NULL.
const char *control_byte_in(const cimd2_op_t *op)
{
    static const struct {
        int field;
        vbuf_t cimd2_op_t::*member;
    } texts[] = {
        {CIMD2_FIELD_USERIDENTITY, &cimd2_op_t::field_useridentity},
        {CIMD2_FIELD_PASSWORD, &cimd2_op_t::field_password},
        {CIMD2_FIELD_DESTADDR, &cimd2_op_t::field_destaddr},
        {CIMD2_FIELD_ORIGADDR, &cimd2_op_t::field_origaddr},
        {CIMD2_FIELD_ORIGADDRALPHANUM, &cimd2_op_t::field_origaddr_alphanum},
        {CIMD2_FIELD_SCTS, &cimd2_op_t::field_scts},
        {CIMD2_FIELD_VPABS, &cimd2_op_t::field_vpabs},
        {CIMD2_FIELD_DELTIMEABS, &cimd2_op_t::field_deltimeabs},
        {CIMD2_FIELD_DISCHARGETIME, &cimd2_op_t::field_dischargetime},
    };
    for (const auto &t : texts) {
        const vbuf_t &v = op->*t.member;
        for (size_t i = 0; i < v.len; i++)
            if ((unsigned char)v.ptr[i] < 0x20)
                return cimd2_fieldname(t.field);
    }
    return nullptr;
}

// ---- builders --------------------------------------------------------------------------

// the part's originator: alphanumeric ones in their own parameter
void set_sourceaddr(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
    qepdu_t *part = arg->qepdu;
    std::string source = text_of(&part->sourceaddr);
    if (source.empty())
        return;
    int ton = connector_getaddrton(ct->cc->connector, part->qe, ADDR_SOURCE, ADDR_OUT,
                                   source.c_str());
    set_text(&arg->op,
             ton == ADDR_AUTOTYPE_ALPHANUMERIC ? CIMD2_FIELD_ORIGADDRALPHANUM
                                               : CIMD2_FIELD_ORIGADDR,
             source);
}

std::string udh_hex(const qepdu_t *part)
{
    if (!part->udh)
        return {};
    vbuf_t v;
    vbuf_init0(&v);
    udh_generatehex(part->udh, &v);
    std::string s = text_of(&v);
    vbuf_freeptr(&v);
    return s;
}

// 11 (the part is refused) for an empty part when the connector refuses those
int reject_if_empty(connectorthread_t *ct, const qepdu_t *part, const std::string &udh)
{
    connectorchild_t *cc = ct->cc;
    if (!(flags_of(cc, 0) & CONN_F_REJECT_EMPTY) || part->msg.len > 0 || !udh.empty())
        return 0;
    CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n",
          "cimd2_reject_if_empty", cc_name(cc), part->qe ? qe_id_s(part->qe) : "");
    return CONNECTOR_RC_INVALID_DATA;
}

int build_enquire(connectorthread_t *, cimd2_build_arg_t *arg)
{
    QE *qe = arg->qepdu->qe;
    const char *dest = qe_option_get(qe, QAP_OPTION_DESTADDR);
    const char *scts = qe_option_get(qe, QAP_OPTION_MESSAGEIDIN);
    set_text(&arg->op, CIMD2_FIELD_DESTADDR, dest ? dest : "");
    set_text(&arg->op, CIMD2_FIELD_SCTS, scts ? scts : "");
    return 0;
}

int build_cancel(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
    build_enquire(ct, arg);
    QE *qe = arg->qepdu->qe;
    bool dest = arg->op.field_destaddr.len > 0, scts = arg->op.field_scts.len > 0;
    int fallback = !dest ? 1 : scts ? 2 : 0;
    arg->op.field_cancelmode = qe_option_getint(qe, QAP_OPTION_CANCELMODE, fallback);
    return 0;
}

int build_status_report(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
    qepdu_t *part = arg->qepdu;
    QE *qe = part->qe;
    cimd2_op_t *op = &arg->op;
    set_text(op, CIMD2_FIELD_DESTADDR, text_of(&part->destaddr));
    const char *scts = qe_option_get(qe, QAP_OPTION_MESSAGEIDIN);
    set_text(op, CIMD2_FIELD_SCTS, scts ? scts : "");
    op->field_statuscode =
        cimd2_statusfromqap(qe_option_getint(qe, QAP_OPTION_STATUS, QAP_STATUS_UNKNOWN));
    op->field_statuserrorcode = op->field_statuscode == 1 || op->field_statuscode == 4 ? 0 : 20;
    time_t t = qe_option_gettime(qe, QAP_OPTION_DONETS, 0);
    if (t == 0)
        t = qe_option_gettime(qe, QAP_OPTION_SUBMITTS, 0);
    if (t == 0)
        t = ct->now.tv_sec;
    set_text(op, CIMD2_FIELD_DISCHARGETIME, cimd2_time(t));
    if (flags_of(ct->cc, 1) & CONN_F2_SOURCEADDR_IN_DLR)
        set_sourceaddr(ct, arg);
    return 0;
}

int build_deliver(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
    qepdu_t *part = arg->qepdu;
    QE *qe = part->qe;
    cimd2_op_t *op = &arg->op;
    std::string udh = udh_hex(part);
    set_text(op, CIMD2_FIELD_UDH, udh);
    if (int rc = reject_if_empty(ct, part, udh))
        return rc;
    set_text(op, CIMD2_FIELD_DESTADDR, text_of(&part->destaddr));
    set_sourceaddr(ct, arg);
    set_text(op, CIMD2_FIELD_SCTS, cimd2_time(qe_option_gettime(qe, QAP_OPTION_STARTSECS, 0)));
    cimd2_set_userdata(ct, op, part);
    int pid = connector_getprotocolid(ct->cc->connector, qe, -1);
    op->field_protocolid = pid >= 0 ? pid : -1;
    return 0;
}

int build_submit(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    qepdu_t *part = arg->qepdu;
    QE *qe = part->qe;
    cimd2_op_t *op = &arg->op;
    std::string udh = udh_hex(part);
    set_text(op, CIMD2_FIELD_UDH, udh);
    if (int rc = reject_if_empty(ct, part, udh))
        return rc;
    set_text(op, CIMD2_FIELD_DESTADDR, text_of(&part->destaddr));
    set_sourceaddr(ct, arg);
    if (connector_getpriovalue(cc, qe, 0, 1) > 0)
        op->field_priority = 1;
    cimd2_set_userdata(ct, op, part);

    time_t now = ct->now.tv_sec;
    int vp = connector_get_vp(c, qe);
    if (vp > 0) {
        if (flags_of(cc, 1) & CONN_F2_RELATIVE_VP)
            op->field_vprel = gsm340_calcvp(vp);
        else
            set_text(op, CIMD2_FIELD_VPABS, cimd2_time(now + vp));
    }
    if (!(flags_of(cc, 0) & CONN_F_USEDELTIME)) {
        time_t deltime = qe_option_gettime(qe, QAP_OPTION_DELTIME, -1);
        if (deltime != -1) {
            if (flags_of(cc, 2) & CONN_F3_RELATIVE_DELTIME) {
                time_t start = qe_option_gettime(qe, QAP_OPTION_STARTSECS, now);
                long long d = (long long)deltime - (long long)start;
                if (d > 0)
                    op->field_deltimerel = gsm340_calcvp(d > INT_MAX ? INT_MAX : (int)d);
            } else {
                set_text(op, CIMD2_FIELD_DELTIMEABS, cimd2_time(deltime));
            }
        }
    }
    int pid = connector_getprotocolid(c, qe, -1);
    op->field_protocolid = pid >= 0 ? pid : -1;
    if (qe_option_getint(qe, QAP_OPTION_REPLYPATH, 0) > 0)
        op->field_replypath = 1;
    int tariff = qe_option_getint(qe, QAP_OPTION_TARIFFCLASS, -1);
    op->field_tariff_class = tariff >= 0 ? tariff : -1;
    int service = qe_option_getint(qe, QAP_OPTION_SERVICEDESCRIPTION, -1);
    op->field_service_description = service >= 0 ? service : -1;
    int dlr = (int)part->dlr;
    op->field_status_report_req = (dlr & 0x2) ? 63 : dlr > 0 ? 62 : 0;
    return 0;
}

int build_login(connectorthread_t *ct, cimd2_build_arg_t *arg)
{
    connector_t *c = ct->cc->connector;
    const char *user = connector_option_get(c, QAP_OPTION_USERNAME);
    const char *password = connector_option_get(c, QAP_OPTION_PASSWORD);
    set_text(&arg->op, CIMD2_FIELD_USERIDENTITY, user ? user : "");
    set_text(&arg->op, CIMD2_FIELD_PASSWORD, password ? password : "");
    return 0;
}

int build_delivery_request(connectorthread_t *, cimd2_build_arg_t *arg)
{
    arg->op.field_dlrmode = 1;
    return 0;
}

// An operation without a part, built over a small buffer.
int push_simple(connectorthread_t *ct, int code, cimd2_build_op_t builder, const char *fn)
{
    if (!ct || !ct->cc)
        return -1;
    CCLOG(ct->cc, XLOG_DEBUG, "%s: %s\n", fn, cc_name(ct->cc));
    char buf[CIMD2_BUILDBUF_SIZE];
    cimd2_build_arg_t arg;
    cimd2_op_init(&arg.op, buf, sizeof buf);
    arg.qepdu = nullptr;
    int rc = cimd2_push_op(ct, code, builder, &arg);
    cimd2_op_clear(&arg.op);
    return rc;
}

// ---- server side handlers ----------------------------------------------------------------

// The refusal of a message: an answer that gives an id looks like an
// acceptance to a client, so a refused submit carries none.
int refuse(cimd2_op_t *respop, int code, const char *text)
{
    vbuf_init(&respop->field_destaddr);
    vbuf_init(&respop->field_scts);
    set_error(respop, code, text);
    return code;
}

// The text of USERDATA stored on the entry. Text in the GSM default
// alphabet (the coding scheme names no other charset, nor does the
// connector's DEFAULT_CHARCODE_TEXT_IN) is in the interface's 7-bit form
// and read as such; any other goes in as it came.
int userdata_in(connectorchild_t *cc, QE *qe, const vbuf_t *userdata)
{
    const char *bytes = vbuf_notnull(userdata);
    int len = (int)userdata->len;
    int charcode = qe_option_getint(qe, QAP_OPTION_CHARCODE, 0);
    const connconf_t *conf = connector_conf(cc->connector);
    if (charcode == CHARCODE_UNKNOWN && conf && conf->default_charcode_text_in > 0)
        charcode = conf->default_charcode_text_in;
    if (len == 0 || (charcode != CHARCODE_UNKNOWN && charcode != CHARCODE_GSM7))
        return connector_formatmessage_in(cc, qe, bytes, len);
    char area[1024];
    vbuf_t text;
    vbuf_initbuf(&text, area, sizeof area);
    qe_option_replaceint(qe, QAP_OPTION_CHARCODE, cimd2_text_read(bytes, len, &text));
    int n = connector_formatmessage_in(cc, qe, vbuf_notnull(&text), (int)text.len);
    vbuf_freeptr(&text);
    return n;
}

int handle_submit(connectorthread_t *ct, cimd2_op_t *op, connectorresp_t *resp, bool isdeliver)
{
    static const char *fn = "cimd2_handle_submit";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    cimd2_op_t *respop = (cimd2_op_t *)resp->respop;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", fn, cc_name(cc));
    throttle_control_cc(cc);
    if (connectors_totalqueuesizeexceeded(c, ct))
        return refuse(respop, 9, CIMD2_TEXT_QUEUE_FULL);

    QE *qe = connector_createqe(cc);
    std::string origaddr = text_of(&op->field_origaddr);
    std::string alpha = text_of(&op->field_origaddr_alphanum);
    std::string source;
    int sourceton = -1;
    if (!origaddr.empty()) {
        source = origaddr;
    } else if (!alpha.empty()) {
        source = alpha;
        sourceton = ADDR_AUTOTYPE_ALPHANUMERIC;
    }
    std::string dest = text_of(&op->field_destaddr);
    int forced = 0;
    int rc = connector_setaddresses(cc, qe, or_null(source), or_null(dest), &forced);
    if (rc != 0) {
        qe_free(qe);
        if (rc == ADDR_RC_INVALID_DEST)
            return refuse(respop, 300, CIMD2_TEXT_BAD_DEST);
        if (rc == ADDR_RC_INVALID_SOURCE)
            return refuse(respop, 306, CIMD2_TEXT_BAD_ORIG);
        return refuse(respop, 9, CIMD2_TEXT_ADDRESS);
    }
    connector_setaddrton(c, qe, ADDR_SOURCE, ADDR_IN, forced ? -1 : sourceton);
    connector_setaddrnpi(c, qe, ADDR_SOURCE, ADDR_IN, -1);
    connector_setaddrton(c, qe, ADDR_DEST, ADDR_IN, -1);
    connector_setaddrnpi(c, qe, ADDR_DEST, ADDR_IN, -1);

    time_t now = qe_option_gettime(qe, QAP_OPTION_STARTSECS, 0);
    if (isdeliver) {
        if (op->field_scts.len > 0)
            qe_option_replace2(qe, QAP_OPTION_MESSAGEIDIN, op->field_scts.ptr,
                               (int)op->field_scts.len);
    } else if (const char *d = qe_option_get(qe, QAP_OPTION_DESTADDR)) {
        // The message is named by destination and time stamp: two messages
        // to one destination within a second must not share a stamp, or an
        // enquiry or a cancel of one would reach the other too.
        vbuf_t dv;
        vbuf_init0(&dv);
        vbuf_append(&dv, d);
        time_t stamp = scts_db_for(&dv, now);
        vbuf_freeptr(&dv);
        std::string scts = cimd2_time(stamp != 0 ? stamp : now);
        set_text(respop, CIMD2_FIELD_DESTADDR, d);
        set_text(respop, CIMD2_FIELD_SCTS, scts);
        qe_option_replace(qe, QAP_OPTION_MESSAGEIDIN, scts.c_str());
    }
    if (op->field_status_report_req > 0)
        qe_option_replaceint(qe, QAP_OPTION_DLR, op->field_status_report_req == 63 ? 3 : 1);

    int vp = INT_MIN;
    if (op->field_vprel >= 0)
        vp = gsm340_parsevp(op->field_vprel);
    else if (op->field_vpabs.len > 0)
        vp = (int)(calc_parsetime(text_of(&op->field_vpabs).c_str(), PROTOCOL_CIMD2) - now);
    connector_checkvp(cc, qe, vp);

    time_t deltime = 0;
    if (op->field_deltimerel >= 0)
        deltime = now + gsm340_parsevp(op->field_deltimerel);
    else if (op->field_deltimeabs.len > 0)
        deltime = calc_parsetime(text_of(&op->field_deltimeabs).c_str(), PROTOCOL_CIMD2);
    if (deltime > now)
        qe_option_replacetime(qe, QAP_OPTION_DELTIME, deltime);

    if (op->field_protocolid >= 0)
        qe_option_replaceint(qe, QAP_OPTION_PROTOCOLID, op->field_protocolid);
    if (op->field_replypath > 0)
        qe_option_replaceint(qe, QAP_OPTION_REPLYPATH, 1);
    if (op->field_tariff_class >= 0)
        qe_option_replaceint(qe, QAP_OPTION_TARIFFCLASS, op->field_tariff_class);
    if (op->field_priority >= 1 && op->field_priority <= 4)
        qe_option_replaceint(qe, QAP_OPTION_PRIORITY, 1);
    if (op->field_service_description >= 0)
        qe_option_replaceint(qe, QAP_OPTION_SERVICEDESCRIPTION, op->field_service_description);
    if (op->field_dcs > 0)
        qe_parsedcs(qe, op->field_dcs);

    int udhlen = 0;
    if (op->field_udh.len > 0) {
        char bytes[MAX_UDH + 1];
        udhlen = hex_decode2(op->field_udh.ptr, bytes, sizeof bytes, (int)op->field_udh.len);
        if (udhlen > 0)
            qe_update_udh(qe, bytes, nullptr, udhlen, 0);
        if (udhlen <= 0 || !qe->udh) {
            qe_free(qe);
            return refuse(respop, 8, CIMD2_TEXT_BAD_UDH);
        }
        qe_option_replace2(qe, QAP_OPTION_ORIGINAL_UDH, bytes, udhlen);
    }

    int textlen;
    if (op->field_userdata_binary.len > 0) {
        std::string hex = text_of(&op->field_userdata_binary);
        std::string bytes(hex.size() / 2 + 1, '\0');
        int n = hex_decode2(hex.data(), bytes.data(), (int)bytes.size(), (int)hex.size());
        textlen = connector_formatmessage_in(cc, qe, bytes.data(), n > 0 ? n : 0);
    } else {
        textlen = userdata_in(cc, qe, &op->field_userdata);
    }
    if ((flags_of(cc, 0) & CONN_F_REJECT_EMPTY) && textlen == 0 && udhlen == 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", fn,
              cc_name(cc), dest.c_str());
        qe_free(qe);
        return refuse(respop, 8, CIMD2_TEXT_EMPTY);
    }
    rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr);
    if (rc != 0) {
        qe_free(qe);
        return refuse(respop, rc < 0 ? 9 : rc, CIMD2_TEXT_PLUGIN);
    }
    resp->qe = qe;
    return 0;
}

void handle_enquire(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *respop)
{
    static const char *fn = "cimd2_handle_enquire_message_status";
    connectorchild_t *cc = ct->cc;
    std::string dest = text_of(&op->field_destaddr), scts = text_of(&op->field_scts);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for destaddr `%s' scts `%s'\n", fn, cc_name(cc),
          dest.c_str(), scts.c_str());
    if (dest.empty()) {
        set_error(respop, 400, CIMD2_TEXT_NO_DEST);
        return;
    }
    if (scts.empty()) {
        set_error(respop, 401, CIMD2_TEXT_NO_ID);
        return;
    }
    pbuf_t *forwarded = nullptr;
    pbuf_t *held = kwstore_query(cc, nullptr, dest.c_str(), scts.c_str(), &forwarded, 0);
    if (pbuf_size(held) > 0 && pbuf_getat(held, 0)) {
        set_text(respop, CIMD2_FIELD_DESTADDR, dest);
        set_text(respop, CIMD2_FIELD_SCTS, (const char *)pbuf_getat(held, 0));
        respop->field_statuscode = 1;
    } else if (pbuf_size(forwarded) > 0 && pbuf_getat(forwarded, 0)) {
        const dlr_messageinfo_t *m = (const dlr_messageinfo_t *)pbuf_getat(forwarded, 0);
        set_text(respop, CIMD2_FIELD_DESTADDR, dest);
        set_text(respop, CIMD2_FIELD_SCTS, m->id ? m->id : "");
        int status = QAP_STATUS_INPROCESS;
        if (routelogentry_t *e = m->id ? routelog_find(m->id) : nullptr) {
            int logged = qap_oh_getint(&e->oh, QAP_OPTION_STATUS, QAP_STATUS_INPROCESS);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s routelog changed status from %d to %d\n", fn,
                  cc_name(cc), status, logged);
            status = logged;
            routelogentry_free(e);
        }
        respop->field_statuscode = cimd2_statusfromqap(status);
        if (m->sent_at != 0)
            set_text(respop, CIMD2_FIELD_DISCHARGETIME, cimd2_time(m->sent_at));
    } else {
        set_error(respop, 7, CIMD2_TEXT_NOT_FOUND);
    }
    if (held)
        pbuf_free(held);
    if (forwarded)
        pbuf_free(forwarded);
}

void handle_delivery_request(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *respop)
{
    static const char *fn = "cimd2_handle_delivery_request";
    connectorchild_t *cc = ct->cc;
    int mode = op->field_dlrmode >= 0 ? op->field_dlrmode : 1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter mode %d\n", fn, cc_name(cc), mode);
    switch (mode) {
    case 0: {
        int n = connectorchild_queuesize(cc);
        CCLOG(cc, XLOG_DEBUG, "%s: %s return queue size %d\n", fn, cc_name(cc), n);
        respop->field_messagecount = n;
        break;
    }
    case 1:
        cc_setflags(cc, CC_F_DELIVER_ONE);
        break;
    case 2:
        cc_setflags(cc, CC_F_DELIVER_ALL);
        break;
    default:
        set_error(respop, 501, CIMD2_TEXT_BAD_MODE);
        break;
    }
}

void free_list(pbuf_t *list)
{
    if (list)
        pbuf_free(list);
}

void do_cancel(connectorthread_t *ct, const std::string &dest, const std::string &scts)
{
    static const char *fn = "cimd2_do_cancel";
    connectorchild_t *cc = ct->cc;
    pbuf_t *forwarded = nullptr;
    pbuf_t *held = dlr_delete_qe(cc, nullptr, dest.c_str(), or_null(scts), &forwarded);
    CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses, %d to forward\n", fn, cc_name(cc),
          pbuf_size(held), pbuf_size(forwarded));
    if (forwarded)
        dlr_forward_cancel(cc, forwarded, -1, -1);
    // freeing the held references deletes those messages
    free_list(held);
    free_list(forwarded);
    forwarded = nullptr;
    held = kwstore_query(cc, nullptr, dest.c_str(), or_null(scts), &forwarded, 1);
    CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses from kwstore, %d to forward\n", fn,
          cc_name(cc), pbuf_size(held), pbuf_size(forwarded));
    if (forwarded)
        dlr_forward_cancel(cc, forwarded, -1, -1);
    free_list(held);
    free_list(forwarded);
}

void handle_cancel(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *respop)
{
    static const char *fn = "cimd2_handle_cancel_message";
    connectorchild_t *cc = ct->cc;
    int mode = op->field_cancelmode;
    std::string dest = text_of(&op->field_destaddr), scts = text_of(&op->field_scts);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter mode %d dest `%s' scts `%s'\n", fn, cc_name(cc), mode,
          dest.c_str(), scts.c_str());
    switch (mode) {
    case 1: {
        std::string user = session_user(cc);
        pbuf_t *all = connector_get_all();
        for (int i = 0; i < pbuf_size(all); i++) {
            connector_t *c = (connector_t *)pbuf_getat(all, i);
            if (c && !(connector_getflags(c, 1) & CONN_F2_CLOSING))
                connector_deletemessages(c, user.c_str(), 0);
        }
        pbuf_free(all);
        dlr_delete_for_user(ct);
        break;
    }
    case 2:
    case 0:
        if (mode == 2 && scts.empty()) {
            set_error(respop, 600, CIMD2_TEXT_NO_SCTS);
            break;
        }
        if (dest.empty()) {
            set_error(respop, 601, CIMD2_TEXT_NO_DEST);
            break;
        }
        do_cancel(ct, dest, scts);
        break;
    default:
        set_error(respop, 602, CIMD2_TEXT_BAD_MODE);
        break;
    }
}

void handle_dlr(connectorthread_t *ct, cimd2_op_t *op)
{
    static const char *fn = "cimd2_handle_dlr";
    connectorchild_t *cc = ct->cc;
    dlrinfo_t *info = dlrinfo_create();
    if (op->field_statuscode >= 0)
        info->status = cimd2_statustoqap(op->field_statuscode);
    if (op->field_dischargetime.len > 0) {
        std::string t = text_of(&op->field_dischargetime);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s got dischargetime `%s'\n", fn, cc_name(cc), t.c_str());
        info->ddate = calc_parsetime(t.c_str(), PROTOCOL_CIMD2);
    }
    if (op->field_statuserrorcode >= 0)
        vbuf_appendint(&info->err, op->field_statuserrorcode);
    if (op->field_scts.len > 0)
        vbuf_append2(&info->keyword, op->field_scts.ptr, (int)op->field_scts.len);
    std::string source = text_of(&op->field_origaddr);
    if (source.empty())
        source = text_of(&op->field_origaddr_alphanum);
    std::string dest = text_of(&op->field_destaddr);
    dlr_extract_and_send(cc, or_null(source), or_null(dest), info, nullptr);
}

void handle_enquire_resp(connectorthread_t *ct, cimd2_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    std::string dest = text_of(&op->field_destaddr), scts = text_of(&op->field_scts);
    std::string discharge = text_of(&op->field_dischargetime);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for destaddr `%s' scts `%s', with errorcode %d\n",
          "cimd2_handle_enquire_message_status_resp", cc_name(cc), dest.c_str(), scts.c_str(),
          op->field_errorcode);
    if (op->field_errorcode < 0) {
        std::string text;
        if (!dest.empty())
            text += "destaddr:" + dest + " ";
        if (!scts.empty())
            text += "scts:" + scts + " ";
        if (!discharge.empty())
            text += "dischargetime:" + discharge + " ";
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        connector_log(XLOG_INFO, CONNECTOR_EVENT_QUERY, cc,
                      logdata_create2(LOGDATA_OK, 0, text.c_str()));
    } else {
        std::string text = text_of(&op->field_errortext);
        connector_log(XLOG_INFO, CONNECTOR_EVENT_QUERY, cc,
                      logdata_create2(0, op->field_errorcode, text.c_str()));
    }
}

void append_prof(char *profcmd, int profsize, const char *a, const char *b)
{
    if (!profcmd || profsize <= 0)
        return;
    size_t used = strnlen(profcmd, (size_t)profsize);
    if ((int)used < profsize)
        snprintf(profcmd + used, (size_t)profsize - used, "%s%s", a, b);
}

// A message, a report, a link check or the response to one, whole: the
// reader takes it in a row with the one before (connector_reader). The
// frame between STX and ETX begins "CC:NNN" and a TAB.
int wanted_in_row(const char *f, size_t n)
{
    if (n < 7 || f[2] != ':' || f[6] != CIMD2_TAB || !isdigit((unsigned char)f[0]) ||
        !isdigit((unsigned char)f[1]))
        return 0;
    int op = (f[0] - '0') * 10 + (f[1] - '0');
    if (op >= CIMD2_RESPONSE_OFFSET)
        op -= CIMD2_RESPONSE_OFFSET;
    return op == CIMD2_OP_SUBMIT_MESSAGE || op == CIMD2_OP_DELIVER_MESSAGE ||
           op == CIMD2_OP_DELIVER_STATUS_REPORT || op == CIMD2_OP_ALIVE;
}

int request_buffered(connectorthread_t *ct)
{
    if (is_smsci(ct->cc))
        return 0;
    return cc_frame_buffered(ct, CIMD2_STX, CIMD2_ETX, wanted_in_row);
}

} // namespace

extern "C" {

// ==== set-up and the framework's operations =====================================================

void cimd2_func_setup(struct connector_t *connector)
{
    if (!connector)
        return;
    connector->func_keepalive = cimd2_op_keepalive;
    connector->func_login = cimd2_op_login;
    connector->func_logout = cimd2_op_logout;
    connector->func_pollreceive = cimd2_op_pollreceive;
    connector->func_readoperation = cimd2_readop;
    connector->func_request_buffered = request_buffered;
    connector->func_send = cimd2_send;
    connector->func_clear_trn = clear_trn;
    connector->func_trninfo_free = trninfo_free;
    connector->func_trninfo_init = trninfo_init;
    connector->func_update_id = nullptr;
    connector->func_update_retries = nullptr;
}

int cimd2_op_keepalive(connectorthread_t *ct)
{
    return push_simple(ct, CIMD2_OP_ALIVE, nullptr, "cimd2_op_keepalive");
}

int cimd2_op_login(connectorthread_t *ct, QE *)
{
    return push_simple(ct, CIMD2_OP_LOGIN, build_login, "cimd2_op_login");
}

int cimd2_op_logout(connectorthread_t *ct)
{
    int rc = push_simple(ct, CIMD2_OP_LOGOUT, nullptr, "cimd2_op_logout");
    if (ct && ct->cc)
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc, logdata_create1(LOGDATA_OK, rc));
    return rc;
}

int cimd2_op_pollreceive(connectorthread_t *ct, void *)
{
    push_simple(ct, CIMD2_OP_DELIVERY_REQUEST, build_delivery_request, "cimd2_op_pollreceive");
    return 0;
}

int cimd2_readop(connectorthread_t *ct, const deadline_t *deadline)
{
    static const char *fn = "cimd2_readop";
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
    char buf[CIMD2_READBUF_SIZE];
    cimd2_op_t op;
    cimd2_op_init(&op, buf, sizeof buf);
    int rc = cimd2_read_operation(cc, &op, &d);
    CCLOG(cc, XLOG_DEBUG, "%s: %s read_operation returned %d\n", fn, cc_name(cc), rc);
    if (rc == 0) {
        profiling_t prof;
        profiling_init(&prof);
        profiling_start(&prof);
        char profcmd[256];
        snprintf(profcmd, sizeof profcmd, "operation %s on %s", cimd2_opname(op.header.operation),
                 cc_name(cc));
        cimd2_process(ct, &op, profcmd, (int)sizeof profcmd);
        if (profiling_enabled)
            profiling_complete(&prof, profcmd);
        profiling_release(&prof);
    }
    cimd2_op_clear(&op);
    return rc;
}

int cimd2_select_send_op(connectorthread_t *ct, const qepdu_t *qepdu)
{
    connector_t *c = ct && ct->cc ? ct->cc->connector : nullptr;
    const QE *qe = qepdu ? qepdu->qe : nullptr;
    const connconf_t *conf = connector_conf(c);
    int smscop = qe_option_getint(qe, QAP_OPTION_SMSCOP, conf ? conf->smscop : 1);
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, 1);
    if (smscop == QAP_SMSCOP_QUERY || msgtype == QAP_MSGTYPE_QUERY)
        return CIMD2_OP_ENQUIRE_MESSAGE_STATUS;
    if (smscop == QAP_SMSCOP_DELETE)
        return CIMD2_OP_CANCEL_MESSAGE;
    if (msgtype == QAP_MSGTYPE_DLR)
        return CIMD2_OP_DELIVER_STATUS_REPORT;
    if (c && c->type == CONNECTOR_TYPE_INCOMING)
        return CIMD2_OP_DELIVER_MESSAGE;
    return CIMD2_OP_SUBMIT_MESSAGE;
}

int cimd2_send(connectorthread_t *ct, qepdu_t *qepdu)
{
    if (!ct || !ct->cc || !qepdu || !qepdu->qe)
        return -1;
    int code = cimd2_select_send_op(ct, qepdu);
    cimd2_build_op_t builder = build_submit;
    switch (code) {
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS:
        builder = build_enquire;
        break;
    case CIMD2_OP_CANCEL_MESSAGE:
        builder = build_cancel;
        break;
    case CIMD2_OP_DELIVER_STATUS_REPORT:
        builder = build_status_report;
        break;
    case CIMD2_OP_DELIVER_MESSAGE:
        builder = build_deliver;
        break;
    default:
        break;
    }
    char buf[CIMD2_BUILDBUF_SIZE];
    cimd2_build_arg_t arg;
    cimd2_op_init(&arg.op, buf, sizeof buf);
    arg.qepdu = qepdu;
    int rc = cimd2_push_op(ct, code, builder, &arg);
    cimd2_op_clear(&arg.op);
    return rc;
}

// ==== sending ===================================================================================

int cimd2_push_op(connectorthread_t *ct, int operation, cimd2_build_op_t builder,
                  cimd2_build_arg_t *arg)
{
    if (!ct || !ct->cc || !arg)
        return -1;
    connectorchild_t *cc = ct->cc;
    arg->op.header.operation = operation;
    if (builder) {
        int rc = builder(ct, arg);
        if (rc != 0)
            return rc;
    }
    if (const char *field = control_byte_in(&arg->op)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s refusing %s: a control character in %s\n",
              "cimd2_push_op", cc_name(cc), cimd2_opname(operation), field);
        return CONNECTOR_RC_INVALID_DATA;
    }
    int trn = next_trn(ct);
    if (trn < 0)
        return -1;
    arg->op.header.trn = trn;
    cimd2_pdudump(cc, &arg->op, 0);
    return cimd2_push_buf(ct, &arg->op, arg->qepdu);
}

int cimd2_push_response(connectorthread_t *ct, cimd2_op_t *respop)
{
    if (!ct || !ct->cc || !respop)
        return -1;
    cimd2_pdudump(ct->cc, respop, 0);
    return cimd2_push_buf(ct, respop, nullptr);
}

int cimd2_push_buf(connectorthread_t *ct, const cimd2_op_t *op, qepdu_t *qepdu)
{
    if (!ct || !ct->cc || !op)
        return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    oppending_t *p = oppending_create();
    cimd2_encode_pdu(op, &p->vbuf, c ? c->subprotocol : 0);
    if (ct->state == ZORVTHREADSTATE_NULL) {
        // a tool's context: no worker writes for it
        int rc = fd_write_vbuf(cc->FD, &p->vbuf);
        oppending_free(p);
        return rc;
    }
    p->trn = op->header.trn;
    p->operation = (unsigned long)op->header.operation;
    p->qepdu = qepdu;
    p->flags = pending_flags(op->header.operation);
    return ct_add_pending(ct, p);
}

void cimd2_set_userdata(connectorthread_t *ct, cimd2_op_t *op, const qepdu_t *qepdu)
{
    connectorchild_t *cc = ct->cc;
    int charcode = qepdu->charcode;
    const char *bytes = vbuf_notnull(&qepdu->msg);
    int len = (int)qepdu->msg.len;
    if (charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2) {
        vbuf_init(&op->field_userdata_binary);
        if (len > 0) {
            // cimd2_add_hexfield's form, kept in the record for the PDU log
            for (int i = 0; i < len; i++) {
                static const char hex[] = "0123456789ABCDEF";
                unsigned char b = (unsigned char)bytes[i];
                vbuf_appendbyte(&op->field_userdata_binary, hex[b >> 4]);
                vbuf_appendbyte(&op->field_userdata_binary, hex[b & 0xF]);
            }
        }
    } else if (len > 0) {
        // GSM text goes in the interface's 7-bit form, which keeps every
        // character of the alphabet and its extension and no byte that
        // would break the frame (the codes of '@' or 'Ç' are 0x00, 0x09)
        char area[512];
        vbuf_t text;
        vbuf_initbuf(&text, area, sizeof area);
        if (charcode == CHARCODE_GSM7)
            cimd2_text_from_gsm(bytes, len, &text);
        else
            vbuf_append2(&text, bytes, len);
        const bool smsci = is_smsci(cc);
        for (size_t i = 0; i < text.len; i++) {
            unsigned char b = (unsigned char)text.ptr[i];
            if (b < 0x20 && b != '\n' && (b != '\r' || smsci))
                text.ptr[i] = ' ';
        }
        cimd2_set_field(op, CIMD2_FIELD_USERDATA, text.ptr, (int)text.len);
        vbuf_freeptr(&text);
    }
    op->field_dcs = qe_calculate_dcs(ct, qepdu->qe, charcode);
}

// ==== dispatch ==================================================================================

void cimd2_process(connectorthread_t *ct, cimd2_op_t *op, char *profcmd, int profsize)
{
    static const char *fn = "cimd2_process";
    if (!ct || !ct->cc || !ct->cc->connector || !op)
        return;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const int code = op->header.operation;
    const int trn = op->header.trn;

    char rbuf[CIMD2_RESPBUF_SIZE];
    cimd2_op_t respop;
    cimd2_op_init(&respop, rbuf, sizeof rbuf);
    connectorresp_t resp{0, nullptr, &respop};

    ct_update(ct);
    CCLOG(cc, XLOG_DEBUG, "%s: %s op %d (%s)\n", fn, cc_name(cc), code, cimd2_opname(code));
    cimd2_pdudump(cc, op, 1);

    const bool bound = ct->state == ZORVTHREADSTATE_BOUND;
    // a message or report of the peer's may stand ahead of a response it
    // owes, which receipts aside wait for; a keep-alive says nothing of it
    if (code < CIMD2_RESPONSE_OFFSET && code != CIMD2_OP_ALIVE)
        connector_read_request(cc);
    csm_event_t event = CSM_EVENT_NONE;
    int event_status = 0;
    void *event_arg = nullptr;

    switch (code) {
    case CIMD2_OP_LOGIN: {
        std::string user = text_of(&op->field_useridentity);
        std::string password = text_of(&op->field_password);
        if (profiling_enabled)
            append_prof(profcmd, profsize, " for ", user.c_str());
        if (accessuser_login(cc, or_null(user), or_null(password)) == 0) {
            if (cc_getstate(cc) != ZORVTHREADSTATE_BOUND)
                cc_setstate(cc, ZORVTHREADSTATE_BOUND);
            cc_setbindtype(cc, BINDTYPE_TRX);
            event = CSM_EVENT_GOT_BIND_REQUEST;
        } else {
            set_error(&respop, 100, CIMD2_TEXT_LOGIN);
        }
        break;
    }
    case CIMD2_OP_LOGOUT:
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, 0));
        event = CSM_EVENT_GOT_UNBIND_REQUEST;
        break;
    case CIMD2_OP_SUBMIT_MESSAGE:
    case CIMD2_OP_DELIVER_MESSAGE: {
        const connconf_t *conf = connector_conf(c);
        if (!bound || (conf && conf->mode == BINDTYPE_TX))
            set_error(&respop, 1, CIMD2_TEXT_NOT_BOUND);
        else if (cc_check_credits(cc) != 0)
            set_error(&respop, 9, CIMD2_TEXT_CREDITS);
        else
            handle_submit(ct, op, &resp, code == CIMD2_OP_DELIVER_MESSAGE);
        break;
    }
    // A session that has not logged in gets nothing of what its user's
    // messages are, nor a say over them.
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS:
        if (!bound)
            set_error(&respop, 1, CIMD2_TEXT_NOT_BOUND);
        else
            handle_enquire(ct, op, &respop);
        break;
    case CIMD2_OP_DELIVERY_REQUEST:
        if (!bound)
            set_error(&respop, 1, CIMD2_TEXT_NOT_BOUND);
        else
            handle_delivery_request(ct, op, &respop);
        break;
    case CIMD2_OP_CANCEL_MESSAGE:
        if (!bound)
            set_error(&respop, 1, CIMD2_TEXT_NOT_BOUND);
        else
            handle_cancel(ct, op, &respop);
        break;
    case CIMD2_OP_DELIVER_STATUS_REPORT:
        if (!bound)
            CCLOG(cc, XLOG_WARNING, "%s: %s status report from %s before login, not matched\n",
                  fn, cc_name(cc), cc_remote_ip(cc).c_str());
        else
            handle_dlr(ct, op);
        break;
    case CIMD2_OP_LOGIN_RESP:
        if (c->type == CONNECTOR_TYPE_INCOMING) {
            CCLOG(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", fn, cc_name(cc),
                  cc_remote_ip(cc).c_str());
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 1);
            cimd2_op_clear(&respop);
            return;
        }
        if (op->field_errorcode <= 0) {
            cc_setstate(cc, ZORVTHREADSTATE_BOUND);
            cc->failedconnects = 0;
            connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
            event_status = 0;
        } else {
            connector_log_login_refused(cc, login_refusal_words(op->field_errorcode).c_str());
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, op->field_errorcode);
            event_status = op->field_errorcode;
        }
        event = CSM_EVENT_GOT_BIND_RESPONSE;
        event_arg = &event_status;
        break;
    case CIMD2_OP_LOGOUT_RESP:
        cc_setreaderstate(cc, ZORVTHREADSTATE_IDLE);
        cc_setstate(cc, ZORVTHREADSTATE_CONNECTED);
        cc_setflags(cc, CC_F_ABORT);
        event = CSM_EVENT_GOT_UNBIND_RESPONSE;
        break;
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP:
        handle_enquire_resp(ct, op);
        break;
    default:
        break;
    }

    if (resp.qe) {
        qeid_t id;
        memset(&id, 0, sizeof id);
        QE *qe = resp.qe;
        resp.qe = nullptr;
        if (connector_handle_received(cc, qe, &id) != 0)
            refuse(&respop, 9, CIMD2_TEXT_REJECTED);
        else if (profiling_enabled && id.s[0])
            append_prof(profcmd, profsize, " with message ", id.s);
    }

    if (code < CIMD2_RESPONSE_OFFSET) {
        respop.header.operation = code + CIMD2_RESPONSE_OFFSET;
        respop.header.trn = trn;
        cimd2_push_response(ct, &respop);
    } else {
        int e = op->field_errorcode >= 0 ? op->field_errorcode : 0;
        // A general error or a negative acknowledgement refuses the request
        // of its packet number even when it names no error code.
        const bool refusal = code == CIMD2_OP_GENERAL_ERROR_RESPONSE || code == CIMD2_OP_NACK;
        if (refusal && e == 0)
            e = 1;
        std::string scts = text_of(&op->field_scts);
        std::string errtext = text_of(&op->field_errortext);
        connector_handle_response(ct, trn, (unsigned long)(code - CIMD2_RESPONSE_OFFSET), e,
                                  or_null(scts), e, or_null(errtext),
                                  (code == CIMD2_OP_LOGOUT_RESP ? CONNECTOR_RESPONSE_MAY_BE_GONE : 0) |
                                      (refusal ? CONNECTOR_RESPONSE_ANY_REQUEST : 0));
    }

    if (event != CSM_EVENT_NONE) {
        csm_handle_event(cc->csm, event, event_arg);
        if (event == CSM_EVENT_GOT_BIND_REQUEST)
            csm_handle_event(cc->csm, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    }
    if (code == CIMD2_OP_LOGOUT)
        __atomic_store_n(&cc->unbindreceived, trn != 0 ? trn : 1, __ATOMIC_RELEASE);
    cimd2_op_clear(&respop);
}

} // extern "C"
