// Messages a peer hands to this side over SMPP: a client's submit_sm on an
// INCOMING connector and a centre's deliver_sm or data_sm on an OUTGOING
// one become message entries for the framework to route; a client's
// query_sm, cancel_sm and replace_sm act on the messages it sent.
//
// Everything here runs on the thread that dispatches the PDU. Connector
// settings come from the configuration block the thread has pinned.
#include "smpp.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "connector.h"
#include "connectoraddr.h"
#include "connectorin.h"
#include "connectorplugin.h"
#include "connectorqueue.h"
#include "connectorutil.h"
#include "dlr.h"
#include "log.h"
#include "pbuf.h"
#include "plugintype.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "routelog.h"
#include "string.h"
#include "throttle.h"
#include "udh.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"
#include "smpp-internal.h"

namespace {

constexpr int ESME_RINVMSGLEN = 0x01;
constexpr int ESME_RSYSERR = 0x08;
constexpr int ESME_RINVSRCADR = 0x0A;
constexpr int ESME_RINVDSTADR = 0x0B;
constexpr int ESME_RINVMSGID = 0x0C;
constexpr int ESME_RMSGQFUL = 0x14;
constexpr int ESME_RCANCELFAIL = 0x11;
constexpr int ESME_RREPLACEFAIL = 0x13;
constexpr int ESME_RINVUDH = 0xC0;

// the bits of a session user's permission mask this module looks at
constexpr int PERM_QUERY_ANY_USER = 0x40;

// the lowest and highest key of a TLV a client may pass through as is
constexpr int CUSTOM_TAG_FIRST = 0x1400;
constexpr int CUSTOM_TAG_LAST = 0x10000;

int flags0(connectorchild_t *cc)
{
    return cc ? connector_getflags(cc->connector, 0) : 0;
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

// Only the session's own messages are visible to a request, unless its
// user holds the permission to act on every user's.
bool owned_by_session(connectorchild_t *cc, const char *owner, int anyuser_perm)
{
    if (connector_havepermission(cc, anyuser_perm))
        return true;
    std::string user = session_user(cc);
    return !user.empty() && owner && user == owner;
}

// What storing a text changes on an entry, kept so that a refused text
// can leave the entry as it was.
class TextState {
public:
    explicit TextState(QE *qe)
        : message_(get(qe, QAP_OPTION_MESSAGE)),
          charcode_(qe_option_getint(qe, QAP_OPTION_CHARCODE, INT_MIN)),
          original_udh_(get(qe, QAP_OPTION_ORIGINAL_UDH)),
          udh_(qe->udh ? udh_duplicate(qe->udh) : nullptr), udh_state_(qe->udh_state),
          udh_flags_(qe->udh_flags)
    {
    }
    ~TextState() { udh_free(udh_); }
    TextState(const TextState &) = delete;
    TextState &operator=(const TextState &) = delete;

    void restore(QE *qe)
    {
        put(qe, QAP_OPTION_MESSAGE, message_);
        if (charcode_ == INT_MIN)
            qe_option_delete(qe, QAP_OPTION_CHARCODE);
        else
            qe_option_replaceint(qe, QAP_OPTION_CHARCODE, charcode_);
        put(qe, QAP_OPTION_ORIGINAL_UDH, original_udh_);
        udh_free(qe->udh);
        qe->udh = udh_;
        udh_ = nullptr;
        qe->udh_state = udh_state_;
        qe->udh_flags = udh_flags_;
    }

private:
    struct Value {
        bool present = false;
        std::string bytes;
    };
    static Value get(QE *qe, int key)
    {
        int len = 0;
        const char *v = qe_option_get2(qe, key, &len);
        return v ? Value{true, std::string(v, len > 0 ? (size_t)len : 0)} : Value{};
    }
    static void put(QE *qe, int key, const Value &v)
    {
        if (v.present)
            qe_option_replace2(qe, key, v.bytes.data(), (int)v.bytes.size());
        else
            qe_option_delete(qe, key);
    }

    Value message_;
    int charcode_;
    Value original_udh_;
    udh_t *udh_;
    qap_state_t udh_state_;
    uint8_t udh_flags_;
};

// registered_delivery -> the DLR option: the receipt bits give "always",
// "on failure" or "on success"; the intermediate bit adds its own bit
int dlr_from_registered_delivery(int rd)
{
    static const int receipt[4] = {0, 1, 8, 16};
    int v = receipt[rd & 0x03];
    if (rd & 0x10)
        v |= 2;
    return v;
}

// the numeric id of a query, or 0 when the text is not wholly a decimal
// number above 0
long long decimal_id(const std::string &s)
{
    return smpp_wholly_decimal(s.data(), (int)s.size(), 19) ? strtoll(s.c_str(), nullptr, 10) : 0;
}

// every pass-through TLV of the PDU as "tag:HEX"
void add_custom_options(QE *qe, smpp_op_t *op)
{
    for (int i = 0; i < op->oh.noptions; i++) {
        qap_option_t *o = op->oh.options[i];
        if (!o || qap_option_isdeleted(o) || o->key < CUSTOM_TAG_FIRST ||
            o->key > CUSTOM_TAG_LAST)
            continue;
        int len = 0;
        const char *v = qap_option_get2(o, &len);
        int n = v && len > 0 ? len : 0;
        std::string text = std::to_string(o->key) + ":";
        size_t at = text.size();
        text.resize(at + 2 * (size_t)n + 1);
        text.resize(at + (size_t)hex_encode2(&text[at], 2 * n + 1, v, n));
        qe_option_add(qe, QAP_OPTION_SMPPOPTION, text.c_str());
    }
}

// The fields of a message PDU onto the entry, up to the billing id, in the
// order the framework's later steps expect.
void copy_fields(connectorchild_t *cc, QE *qe, smpp_op_t *op, time_t now)
{
    connector_t *c = cc ? cc->connector : nullptr;
    const char *forced_st = connector_foption_get(c, QAP_OPTION_SERVICETYPEIN);
    if (forced_st && *forced_st)
        qe_option_replace(qe, QAP_OPTION_SERVICETYPE, forced_st);
    else if (op->service_type.len > 0)
        qe_option_replace2(qe, QAP_OPTION_SERVICETYPE, op->service_type.ptr,
                           (int)op->service_type.len);
    qe_parsedcs(qe, op->data_coding > 0 ? op->data_coding : 0);
    if (op->esm_class > 0) {
        if (op->esm_class & 0x80)
            qe_option_replaceint(qe, QAP_OPTION_REPLYPATH, 1);
        // the messaging mode is a request of a submitting client; a
        // centre's deliver_sm carries the message type there
        if ((op->esm_class & 0x03) && op->header.command_id != SMPP_DELIVER_SM)
            qe_option_replaceint(qe, QAP_OPTION_MESSAGEMODE, op->esm_class & 0x03);
    }
    if (op->source_sub_address.len > 0)
        qe_option_replace2(qe, QAP_OPTION_SOURCESUBADDRESS, op->source_sub_address.ptr,
                           (int)op->source_sub_address.len);
    if (op->dest_sub_address.len > 0)
        qe_option_replace2(qe, QAP_OPTION_DESTSUBADDRESS, op->dest_sub_address.ptr,
                           (int)op->dest_sub_address.len);
    if (op->sourceport >= 0)
        qe_option_replaceint(qe, QAP_OPTION_SOURCEPORT, op->sourceport);
    if (op->destport >= 0)
        qe_option_replaceint(qe, QAP_OPTION_DESTPORT, op->destport);
    if (op->priority_flag > 0)
        qe_option_replaceint(qe, QAP_OPTION_PRIORITY, 1);
    if (op->protocol_id > 0)
        qe_option_replaceint(qe, QAP_OPTION_PROTOCOLID, op->protocol_id);
    if (op->registered_delivery > 0)
        qe_option_replaceint(qe, QAP_OPTION_DLR,
                             dlr_from_registered_delivery(op->registered_delivery));
    if (op->schedule_delivery_time.len > 0) {
        std::string t = text_of(&op->schedule_delivery_time);
        int offset = smpp_parsevp(cc, t.c_str(), now);
        if (offset > 0)
            qe_option_replacetime(qe, QAP_OPTION_DELTIME, now + offset);
    }
    if (op->sar_total_segments >= 0)
        qe_option_replaceint(qe, QAP_OPTION_CONCATSMSMAX, op->sar_total_segments);
    if (op->sar_segment_seqnum >= 0)
        qe_option_replaceint(qe, QAP_OPTION_CONCATSMSSEQ, op->sar_segment_seqnum);
    if (op->sar_msg_ref_num >= 0)
        qe_option_replaceint(qe, QAP_OPTION_CONCATSMSREF, op->sar_msg_ref_num);
    if (op->dest_addr_subunit > 0)
        qe_option_replaceint(qe, QAP_OPTION_MSGCLASS, op->dest_addr_subunit - 1);
    int ussd = qap_oh_getint(&op->oh, SMPP_FIELD_USSDSERVICEOP, -1);
    if (ussd >= 0)
        qe_option_replaceint(qe, QAP_OPTION_SMPP_USSD_SERVICE_OP, ussd);
    if (op->its_session_info.len > 0)
        qe_option_replace2(qe, QAP_OPTION_ITSSESSIONINFO, op->its_session_info.ptr,
                           (int)op->its_session_info.len);
    // the first octet of a billing id says its format
    if (op->billing_id.len > 1)
        qe_option_replace2(qe, QAP_OPTION_BILLINGID, op->billing_id.ptr + 1,
                           (int)op->billing_id.len - 1);
}

} // namespace

extern "C" {

int smpp_parsevp(connectorchild_t *cc, const char *timebuf, time_t now)
{
    if (!timebuf)
        return -1;
    int yy = 0, mon = 0, dd = 0, hh = 0, mi = 0, ss = 0, tenths = 0, nn = 0;
    char p = 0;
    sscanf(timebuf, "%02d%02d%02d%02d%02d%02d%01d%02d%c", &yy, &mon, &dd, &hh, &mi, &ss, &tenths,
           &nn, &p);
    long long vp = 0;
    long long tzdiff = 0, tzadjust = 0;
    if (p == 'R') {
        // a year counts 372 days, a month 31
        vp = yy * 32140800LL + mon * 2678400LL + dd * 86400LL + hh * 3600LL + mi * 60LL + ss;
    } else if (p == '+' || p == '-') {
        tzdiff = nn * 900LL * (p == '-' ? -1 : 1);
        struct tm local_now {};
        localtime_r(&now, &local_now);
        struct tm tm {};
        tm.tm_year = (yy < 50 ? 2000 + yy : 1900 + yy) - 1900;
        tm.tm_mon = mon - 1;
        tm.tm_mday = dd;
        tm.tm_hour = hh;
        tm.tm_min = mi;
        tm.tm_sec = ss;
        tm.tm_isdst = local_now.tm_isdst;
        time_t t = mktime(&tm);
        tzadjust = local_now.tm_gmtoff;
        vp = (long long)t + tzadjust - tzdiff - (long long)now;
    }
    // an offset the int cannot hold is held at its end; the lowest value
    // stays the "no validity" marker, never a result
    if (vp > INT_MAX)
        vp = INT_MAX;
    if (vp <= INT_MIN)
        vp = INT_MIN + 1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s timebuf=%s xvp=%lu now=%lu type=%c tzdiff=%d tzadjust=%d => vp=%d\n",
          "smpp_parsevp", cc_name(cc), timebuf, (unsigned long)vp, (unsigned long)now,
          p ? p : ' ', (int)tzdiff, (int)tzadjust, (int)vp);
    return (int)vp;
}

int smpp_set_message(connectorthread_t *ct, QE *qe, const char *text, int len, int udhi)
{
    static const char *fn = "smpp_set_message";
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    int f0 = flags0(cc);
    if (!text)
        len = 0;
    int xlen = 0;
    int rc = 0;
    bool cdma = (f0 & CONN_F_CDMA) != 0;
    bool split = cdma || udhi;
    if (cdma) {
        rc = qe_update_udh(qe, text, &xlen, len, 1);
        CCLOG(cc, XLOG_DEBUG, "%s: %s cdma udhlen=%d\n", fn, cc_name(cc), xlen);
    } else if (udhi) {
        rc = qe_update_udh(qe, text, &xlen, len, 0);
        CCLOG(cc, XLOG_DEBUG, "%s: %s udhlen=%d\n", fn, cc_name(cc), xlen);
    }
    if (split) {
        // A client that says a header is there, and one that does not fit
        // the text or does not parse, sent a broken message: its octets
        // must not go out as text.
        if (rc != 0 && (xlen > 0 || !cdma))
            return ESME_RINVUDH;
        if (xlen > 0 && qe->udh)
            qe_option_replace2(qe, QAP_OPTION_ORIGINAL_UDH, text, xlen);
    }
    const char *rest = text ? text + xlen : "";
    int stored = connector_formatmessage_in(cc, qe, rest, len - xlen);
    if ((f0 & CONN_F_REJECT_EMPTY) && stored == 0) {
        const char *dest = qe_option_get(qe, QAP_OPTION_DESTADDR);
        if (dest)
            CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", fn,
                  cc_name(cc), dest);
        else
            CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message on the way in\n", fn,
                  cc_name(cc));
        return ESME_RINVMSGLEN;
    }
    return 0;
}

int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp,
                       connectorchild_t *partner)
{
    static const char *fn = "smpp_handle_submit";
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    connector_t *c = cc ? cc->connector : nullptr;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter op 0x%02lx\n", fn, cc_name(cc),
          (unsigned long)op->header.command_id);
    throttle_control_cc(cc);
    if (connectors_totalqueuesizeexceeded(c, ct))
        return ESME_RMSGQFUL;

    QE *qe = connector_createqe(cc);
    int forced = 0;
    std::string source = text_of(&op->sourceaddr), dest = text_of(&op->destaddr);
    int rc = connector_setaddresses(cc, qe, source.c_str(), dest.c_str(), &forced);
    if (rc != 0) {
        qe_free0(qe);
        return rc == ADDR_RC_INVALID_DEST     ? ESME_RINVDSTADR
               : rc == ADDR_RC_INVALID_SOURCE ? ESME_RINVSRCADR
                                              : ESME_RSYSERR;
    }
    connector_setaddrton(c, qe, ADDR_SOURCE, ADDR_IN, forced ? -1 : op->sourceaddrton);
    connector_setaddrnpi(c, qe, ADDR_SOURCE, ADDR_IN, forced ? -1 : op->sourceaddrnpi);
    connector_setaddrton(c, qe, ADDR_DEST, ADDR_IN, op->destaddrton);
    connector_setaddrnpi(c, qe, ADDR_DEST, ADDR_IN, op->destaddrnpi);

    time_t now = xgetsecs2(fn);
    copy_fields(cc, qe, op, now);

    int vp = SMPP_QOS_UNSET;
    if (op->validity_period.len == 16) {
        std::string t = text_of(&op->validity_period);
        vp = smpp_parsevp(cc, t.c_str(), now);
    }
    if (vp == SMPP_QOS_UNSET)
        vp = op->qos_time_to_live;
    if (partner && vp != SMPP_QOS_UNSET)
        qe_option_replaceint(qe, QAP_OPTION_VP, vp);
    else
        connector_checkvp(cc, qe, vp == SMPP_QOS_UNSET ? INT_MIN : vp);

    unsigned len = 0;
    const char *text = smpp_op_message(op, &len);
    int udhi = op->esm_class > 0 && (op->esm_class & 0x40);
    rc = smpp_set_message(ct, qe, text, (int)len, udhi);
    if (rc != 0) {
        qe_free0(qe);
        return rc;
    }
    if (op->more_messages_to_send >= 0)
        qe_option_replaceint(qe, QAP_OPTION_MMS, op->more_messages_to_send);
    if (connector_getflags(c, 1) & CONN_F2_ALLOW_CUSTOM_OPTIONS_IN)
        add_custom_options(qe, op);

    rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr);
    if (rc != 0) {
        qe_free0(qe);
        return rc < 0 ? ESME_RSYSERR : rc;
    }
    resp->qe = qe;
    return 0;
}

void smpp_handle_query(connectorchild_t *cc, smpp_op_t *query, connectorresp_t *resp)
{
    static const char *fn = "smpp_handle_query";
    smpp_op_t *respop = resp ? (smpp_op_t *)resp->respop : nullptr;
    if (!respop)
        return;
    std::string id = text_of(&query->messageid);
    long long n = decimal_id(id);
    if (n <= 0) {
        respop->header.command_status = ESME_RINVMSGID;
        return;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s smscid=%lld\n", fn, cc_name(cc), n);
    int status = QAP_STATUS_UNKNOWN;
    routelogentry_t *e = routelog_find(id.c_str());
    // another user's message is answered as one never seen: its state is
    // not the business of this session
    if (e && owned_by_session(cc, qap_oh_get(&e->oh, QAP_OPTION_USERNAME), PERM_QUERY_ANY_USER))
        status = qap_oh_getint(&e->oh, QAP_OPTION_STATUS, QAP_STATUS_UNKNOWN);
    else
        CCLOG(cc, XLOG_DEBUG2, "%s: %s can't find message %s\n", fn, cc_name(cc), id.c_str());
    if (e)
        routelogentry_free(e);
    vbuf_init(&respop->messageid);
    vbuf_append2(&respop->messageid, id.data(), (int)id.size());
    respop->message_state = smpp_statusfrommgp((unsigned)status);
    respop->error_code = 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", fn, cc_name(cc));
}

int smpp_handle_cancel(connectorchild_t *cc, smpp_op_t *op)
{
    static const char *fn = "smpp_handle_cancel";
    std::string source = text_of(&op->sourceaddr), dest = text_of(&op->destaddr),
                id = text_of(&op->messageid);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter source `%s' dest `%s' id `%s'\n", fn, cc_name(cc),
          source.c_str(), dest.c_str(), id.c_str());
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append2(&src, source.data(), (int)source.size());
    vbuf_append2(&dst, dest.data(), (int)dest.size());
    int rc = connector_formatsource(cc, &src, QAP_MSGTYPE_DELETE, nullptr);
    int status = 0;
    if (rc != 0) {
        connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                      logdata_create2(0, rc, text_of(&src).c_str()));
        status = ESME_RINVSRCADR;
    } else if ((rc = connector_formatdest(cc, nullptr, &dst, QAP_MSGTYPE_DELETE)) != 0) {
        connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                      logdata_create2(0, rc, text_of(&dst).c_str()));
        status = ESME_RINVDSTADR;
    }
    source = text_of(&src);
    dest = text_of(&dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    if (status != 0)
        return status;

    std::string desc;
    auto add = [&desc](const char *name, const std::string &v) {
        if (v.empty())
            return;
        if (!desc.empty())
            desc += ", ";
        desc += name + v;
    };
    add("sourceaddr=", source);
    add("destaddr=", dest);
    add("messageid=", id);
    if (desc.empty())
        return ESME_RCANCELFAIL;
    connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                  logdata_create2(LOGDATA_OK, 0, desc.c_str()));
    pbuf_t *forwarded = nullptr;
    // the store searches only the session user's records, unless the
    // user may cancel any user's
    pbuf_t *local = dlr_delete_qe(cc, source.empty() ? nullptr : source.c_str(),
                                  dest.empty() ? nullptr : dest.c_str(),
                                  id.empty() ? nullptr : id.c_str(), &forwarded);
    CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses, %d to forward\n", fn, cc_name(cc),
          local ? pbuf_size(local) : 0, forwarded ? pbuf_size(forwarded) : 0);
    if (forwarded && pbuf_size(forwarded) > 0)
        dlr_forward_cancel(cc, forwarded, op->sourceaddrton, op->sourceaddrnpi);
    pbuf_free(local);
    pbuf_free(forwarded);
    return 0;
}

int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op)
{
    static const char *fn = "smpp_handle_replace";
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    std::string id = text_of(&op->messageid), source = text_of(&op->sourceaddr);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter messageid=`%s' source=`%s'\n", fn, cc_name(cc),
          id.c_str(), source.c_str());
    if (id.empty())
        return ESME_RINVMSGID;
    qe_match_t match;
    qe_match_init(cc, &match, nullptr, QE_FIND_NEED_ID);
    match.id = &id[0];
    if (!source.empty()) {
        match.source = &source[0];
        match.flags |= QE_FIND_NEED_SOURCE;
    }
    // another user's entry is neither found nor moved: the request is
    // answered as for an id never queued
    if (!connector_havepermission(cc, DLR_PERM_ANY_USER))
        match.flags |= QE_FIND_NEED_OWNER;
    QE *qe = connector_find_qe(&match);
    connector_t *where = match.target ? match.target : (cc ? cc->connector : nullptr);
    qe_match_clear(&match);
    if (!qe)
        return ESME_RINVMSGID;
    // (an entry of the store, which the queues' match did not see)
    if (!owned_by_session(cc, qe_option_get(qe, QAP_OPTION_USERNAME), DLR_PERM_ANY_USER)) {
        connector_addqe(where, qe);
        return ESME_RINVMSGID;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s found qe %s\n", fn, cc_name(cc), qe_id_s(qe));
    unsigned len = 0;
    const char *text = smpp_op_message(op, &len);
    if (len > 0) {
        // Storing the text may be refused after the entry's text, header
        // and charset have been touched; the entry must then go back as it
        // was, and the client must not hear that its message was replaced.
        TextState before(qe);
        int rc = smpp_set_message(ct, qe, text, (int)len, 0);
        if (rc != 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s replace of qe %s refused (%d), entry kept\n", fn,
                  cc_name(cc), qe_id_s(qe), rc);
            before.restore(qe);
            connector_addqe(where, qe);
            return ESME_RREPLACEFAIL;
        }
    }
    dlr_modify_status(cc, qe, op->registered_delivery > 0 ? 1 : 0);
    connector_addqe(where, qe);
    return 0;
}

} // extern "C"
