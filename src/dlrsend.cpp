// The report message for the originator of a tracked message: built from
// the record and the incoming (or the gateway's own) report, offered to the
// plugins, sent or held back by the record's request value, handed to
// reception, and written to the route log either way. Runs on the thread
// that handles the report: a reader or worker, or the main loop for
// expiries. The record is held throughout; the busy lock is taken only for
// its flags and inside dlr_keepifneeded.
#include "dlr.h"

#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "connector.h"
#include "connectorin.h"
#include "connectorplugin.h"
#include "connectorutil.h"
#include "failure.h"
#include "httpserver.h"
#include "kwstore.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "proxy.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "routelog.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"
#include "dlr-internal.h"

namespace {

// an instance's lines are also written at its connector's DLR_LOGLEVEL
#define DLRLOG(cc, flags, ...)                                                                   \
    ((cc) ? xlog_cb(cc_logcb, (cc), nullptr, (flags), __VA_ARGS__) : xlog((flags), __VA_ARGS__))

const char *str(const char *s)
{
    return s ? s : "";
}

bool empty(const char *s)
{
    return !s || !*s;
}

bool filled(const vbuf_t &v)
{
    return v.ptr && v.len > 0;
}

std::string text_of(const vbuf_t &v)
{
    return filled(v) ? std::string(v.ptr, (size_t)v.len) : std::string();
}

// The originator's copy of the report, from the record's request value v
// and flags; logs why a report is held back.
bool wanted(connectorchild_t *cc, const dlr_t *d, int flags, int status, bool partner)
{
    static const char fn[] = "dlr_send2";
    int v = (int)d->status;
    int send;
    if (dlr_status_is_final(status)) {
        send = v & (DLR_VALUE_FINAL | DLR_VALUE_NOT_DELIVERED | DLR_VALUE_ONLY_DELIVERED);
        failure_update(d->destaddr, status == QAP_STATUS_DELIVERED);
    } else {
        send = v & DLR_VALUE_INTERMEDIATE;
    }
    if (flags & DLR_FLAG_EXPIRED) {
        DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s expired dlr\n", fn, cc_name(cc));
        send = 1;
    }
    if (flags & DLR_FLAG_FAKE) {
        DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s fake\n", fn, cc_name(cc));
        send = 0;
    }
    if (((v & DLR_VALUE_NOT_DELIVERED) && status == QAP_STATUS_DELIVERED) ||
        ((v & DLR_VALUE_ONLY_DELIVERED) && status != QAP_STATUS_DELIVERED)) {
        DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s dlr->status %d qapstatus %d => no dlr\n", fn,
               cc_name(cc), v, status);
        send = 0;
    }
    // a proxy partner always gets the report: it answers for the session
    if (partner)
        send = 1;
    return send > 0;
}

// the report's own fields, after SOURCEADDR
void add_report_fields(QE *qe, const dlrinfo_t *info)
{
    if (filled(info->err))
        qe_option_add2(qe, QAP_OPTION_REASONTEXT, info->err.ptr, info->err.len);
    if (info->mess && info->messlen >= 0)
        qe_option_add2(qe, QAP_OPTION_MESSAGE, info->mess, info->messlen);
    if (info->bufferedstatus > 0)
        qe_option_addint(qe, QAP_OPTION_BUFFEREDSTATUS, info->bufferedstatus);
    if (info->message_error > 0)
        qe_option_addint(qe, QAP_OPTION_MESSAGE_ERROR, info->message_error);
    if (info->network_error >= 0)
        qe_option_addint(qe, QAP_OPTION_NETWORK_ERROR, info->network_error);
    if (filled(info->infotext))
        qe_option_add2(qe, QAP_OPTION_SMPP_DLR_TEXT, info->infotext.ptr, info->infotext.len);
    const struct {
        int key;
        const vbuf_t *value;
    } network[] = {{QAP_OPTION_MCC, &info->mcc},
                   {QAP_OPTION_MNC, &info->mnc},
                   {QAP_OPTION_MSC, &info->msc},
                   {QAP_OPTION_IMSI, &info->imsi}};
    for (const auto &n : network)
        if (filled(*n.value))
            qe_option_replace2(qe, n.key, n.value->ptr, n.value->len);
}

// the source the originator knows, and what only a record adds
void add_record_source(QE *qe, const dlr_t *d)
{
    const typed_address_t *in = d->sourceaddrin;
    if (in && filled(in->address)) {
        qe_option_add2(qe, QAP_OPTION_SOURCEADDR, in->address.ptr, in->address.len);
        qe_option_addint(qe, QAP_OPTION_SOURCEADDRTON, in->ton);
        qe_option_addint(qe, QAP_OPTION_SOURCEADDRNPI, in->npi);
    } else if (d->sourceaddr) {
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, d->sourceaddr);
    }
    if (!empty(d->remoteip))
        qe_option_add(qe, QAP_OPTION_REMOTEIP_OUT, d->remoteip);
    int len = 0;
    const char *charge = qap_oh_get2(&d->options, QAP_OPTION_ORIGINAL_CHARGE, &len);
    if (charge)
        qe_option_replace2(qe, QAP_OPTION_ORIGINAL_CHARGE, charge, len);
    else
        qe_option_delete(qe, QAP_OPTION_ORIGINAL_CHARGE);
}

// The keyword-store keys of a report message, kept apart for when the
// message itself has been handed on.
struct ReportKeys {
    std::optional<std::string> source, dest, idin;
};

std::optional<std::string> copy_of(const char *v)
{
    return v ? std::optional<std::string>(v) : std::nullopt;
}

ReportKeys keys_of(QE *qedlr)
{
    return {copy_of(qe_option_get(qedlr, QAP_OPTION_SOURCEADDR)),
            copy_of(qe_option_get(qedlr, QAP_OPTION_DESTADDR)),
            copy_of(qe_option_get(qedlr, QAP_OPTION_MESSAGEIDIN))};
}

const char *ptr_of(const std::optional<std::string> &v)
{
    return v ? v->c_str() : nullptr;
}

int keep_or_remove(dlr_t *dlr, int status, const ReportKeys *keys)
{
    if (!dlr)
        return 1;
    // the record may be gone once it is finished
    std::string connectorname = str(dlr->connectorname);
    if (dlr_keepifneeded(dlr, status) != 0)
        return 1;
    connector_t *c = connectorname.empty() ? nullptr : connector_getbyname(connectorname.c_str());
    if (c && keys)
        kwstore_remove(c, ptr_of(keys->source), ptr_of(keys->dest), ptr_of(keys->idin));
    return 0;
}

// A record whose report message reception did not take: the report is
// still to come. Kept, like a record waiting for its next report (filed
// again under its remote id), for the peer's next report or its expiry,
// which reports again; when it already ended, for the sweep of old
// records. Either way the hold is given back.
void keep_unreported(dlr_t *dlr)
{
    dlr_clear_flags(dlr, DLR_FLAG_REPORTED);
    if (!(dlr_get_flags(dlr) & DLR_FLAG_FINAL))
        dlr_save(dlr);
    dlr_release(dlr);
}

// The answer record of the relayed report message that this thread is
// handing to reception right now: freed before reception returns, the
// message was not taken.
thread_local const dlr_response_t *handing_on = nullptr;

} // namespace

extern "C" {

QE *dlr_createqe(struct connector_t *connector, dlr_t *dlr, int status)
{
    static const char fn[] = "dlr_createqe";
    // the program clock falls back to whole seconds when the wall clock
    // cannot be read; a report is then not made at all
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        xlog(LOGFAC_DLR | XLOG_WARNING, "%s: cannot read the clock\n", fn);
        return nullptr;
    }
    time_t secs;
    int usecs;
    xgettime2(&secs, &usecs);
    struct timeval now;
    now.tv_sec = secs;
    now.tv_usec = usecs;
    struct timeval due = now;
    struct timeval delay = dlr ? dlr->delay : dlr_getdelay();
    tv_add(&due, &delay);
    QE *qe = qe_create_at_timeval(&due);
    if (dlr)
        xlog(LOGFAC_DLR | XLOG_INFO, "%s: %s dlr id %s\n", fn, str(connector_name(connector)),
             str(dlr->id));
    else
        xlog(LOGFAC_DLR | XLOG_INFO, "%s: %s dlr is NULL\n", fn, str(connector_name(connector)));
    if (connector)
        qe_option_add(qe, QAP_OPTION_CONNECTOR, connector_name(connector));
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_DLR);
    qe_option_replaceint(qe, QAP_OPTION_STATUS, status);
    qe_option_replacetime(qe, QAP_OPTION_STARTSECS, now.tv_sec);
    qe_option_replaceint(qe, QAP_OPTION_STARTMSECS, (int)(now.tv_usec / 1000));
    if (dlr) {
        if (dlr->xusername)
            qe_option_add(qe, QAP_OPTION_XUSERNAME, dlr->xusername);
        if (dlr->pluginarg)
            qe_option_add(qe, QAP_OPTION_PLUGINARG, dlr->pluginarg);
        if (!empty(dlr->keywordin))
            qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, dlr->keywordin);
        if (dlr->id)
            qe_option_add(qe, QAP_OPTION_ORIGID, dlr->id);
        const typed_address_t *in = dlr->destaddrin;
        if (in && filled(in->address))
            qe_option_add2(qe, QAP_OPTION_DESTADDR, in->address.ptr, in->address.len);
        if (in) {
            qe_option_addint(qe, QAP_OPTION_DESTADDRTON, in->ton);
            qe_option_addint(qe, QAP_OPTION_DESTADDRNPI, in->npi);
        }
        if (dlr->dlraddress)
            qe_option_add(qe, QAP_OPTION_DLRADDRESS, dlr->dlraddress);
        if (dlr->dlrpid)
            qe_option_add(qe, QAP_OPTION_DLRPID, dlr->dlrpid);
        if (dlr->submitted > 0)
            qe_option_addtime(qe, QAP_OPTION_SUBMITTS, dlr->submitted);
        if (dlr->donets > 0)
            qe_option_addtime(qe, QAP_OPTION_DONETS, dlr->donets);
        for (int i = 0; i < dlr->options.noptions; i++) {
            const qap_option_t *o = dlr->options.options[i];
            if (!o || qap_option_isdeleted(o))
                continue;
            int len = 0;
            const char *v = qap_option_get2(o, &len);
            qe_option_replace2(qe, o->key, v ? v : "", v ? len : 0);
        }
    }
    qe_option_replaceint(qe, QAP_OPTION_VP, dlr_getvp());
    if (dlr) {
        if (!empty(dlr->route)) {
            qe_option_replace(qe, QAP_OPTION_ROUTE, dlr->route);
        } else if (!empty(dlr->connectorname)) {
            xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: connector %s\n", fn, dlr->connectorname);
            qe_option_replace(qe, QAP_OPTION_ROUTEDLR, dlr->connectorname);
        }
    }
    return qe;
}

int dlr_keep_or_remove(QE *qedlr, dlr_t *dlr, int status)
{
    if (!qedlr)
        return keep_or_remove(dlr, status, nullptr);
    ReportKeys keys = keys_of(qedlr);
    return keep_or_remove(dlr, status, &keys);
}

void dlr_report_loaded(QE *qe)
{
    if (!qe || qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) != QAP_MSGTYPE_DLR)
        return;
    const int status = qe_option_getint(qe, QAP_OPTION_STATUS, 0);
    const char *id = qe_option_get(qe, QAP_OPTION_ORIGID);
    if (!dlr_status_is_final(status) || empty(id))
        return;
    dlr_t *dlr = dlr_extractbyid(id);
    if (!dlr)
        return;
    // a report of the record's own user, as the record made it
    const char *user = qe_option_get(qe, QAP_OPTION_XUSERNAME);
    if (strcmp(str(dlr->xusername), str(user)) != 0) {
        dlr_release(dlr);
        return;
    }
    xlog(LOGFAC_DLR | XLOG_INFO, "%s: dlr %s was finished by its stored report %s\n",
         "dlr_report_loaded", id, qe_id_s(qe));
    dlr_keep_or_remove(qe, dlr, status);
}

void dlr_proxydata_release(QE *q)
{
    dlr_response_t *r = q ? (dlr_response_t *)q->dlr_proxydata : nullptr;
    if (!r)
        return;
    // cleared first: the framework may call the hook again for this message
    q->dlr_proxydata = nullptr;
    q->dlr_post_response = nullptr;
    if (r == handing_on)
        keep_unreported(r->dlr);
    else
        dlr_keep_or_remove(q, r->dlr, r->status);
    zorv_free(r);
}

void dlr_proxydata_unreported(QE *q)
{
    dlr_response_t *r = q ? (dlr_response_t *)q->dlr_proxydata : nullptr;
    if (!r)
        return;
    q->dlr_proxydata = nullptr;
    q->dlr_post_response = nullptr;
    keep_unreported(r->dlr);
    zorv_free(r);
}

void dlr_post_response(struct connectorchild_t *cc1, QE *q, int dlrstatus)
{
    static const char fn[] = "dlr_post_response";
    if (!q)
        return;
    if (dlr_response_t *r = (dlr_response_t *)q->dlr_proxydata) {
        DLRLOG(cc1, LOGFAC_DLR | XLOG_DEBUG,
               "%s: %s enter for qe %s at %p proxydata at %p dlr at %p delivery status %d\n", fn,
               cc_name(cc1), qe_id_s(q), (void *)q, q->proxydata, (void *)r->dlr, dlrstatus);
        dlr_proxydata_release(q);
    }
    if (q->post_response) {
        DLRLOG(cc1, LOGFAC_DLR | XLOG_DEBUG, "%s: %s calling old post_response with proxydata %p\n",
               fn, cc_name(cc1), q->proxydata);
        q->post_response(cc1, q, 0);
    }
}

int dlr_send2(struct connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr,
              const char *destaddr, dlrinfo_t *info, qeid_t *id)
{
    static const char fn[] = "dlr_send2";
    if (!info) {
        dlr_release(dlr);
        return 0;
    }
    DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s enter\n", fn, cc_name(cc));
    int status = info->status;
    if (dlr && dlr->submitted == 0)
        dlr->submitted = xgetsecs2(fn);

    if (dlr && pbuf_size(dlr->parts) > 0) {
        DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s dlr has %d additional parts\n", fn,
               cc_name(cc), pbuf_size(dlr->parts));
        int rc = 0;
        for (int i = 0; i < pbuf_size(dlr->parts); i++) {
            const char *partid = (const char *)pbuf_getat(dlr->parts, i);
            dlr_t *part = dlr_extractbyid(partid);
            DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s qeid %s => dlr at %p\n", fn, cc_name(cc),
                   str(partid), (void *)part);
            if (!part)
                continue;
            if (part->submitted == 0)
                part->submitted = dlr->submitted;
            if (part->donets == 0)
                part->donets = dlr->donets;
            rc |= dlr_send2(cc, part, sourceaddr, destaddr, info, nullptr);
        }
        dlr_keepifneeded(dlr, status);
        return rc;
    }

    connector_t *connector = cc ? cc->connector : nullptr;
    QE *qe = dlr_createqe(connector, dlr, status);
    if (!qe) {
        // Not finished here: kept like a record waiting for its next report
        // (filed again under its remote id), or, when it already ended, left
        // to the sweep of old records. Either way the hold is given back.
        if (dlr && !(dlr_get_flags(dlr) & DLR_FLAG_FINAL))
            dlr_save(dlr);
        dlr_release(dlr);
        return 0;
    }
    if (dlr)
        add_record_source(qe, dlr);
    else if (sourceaddr)
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, sourceaddr);
    add_report_fields(qe, info);
    if (cc)
        connector_plugin_result(cc, 4, qe, status, nullptr);
    if (!dlr) {
        qe_free(qe);
        return 0;
    }

    int flags = dlr_get_flags(dlr);
    DLRLOG(cc, LOGFAC_DLR | XLOG_INFO,
           "%s: %s Update dlr, status=%d, dlrstatus=0x%x, source=%s, dest=%s/%s, kw=`%s'/`%s' "
           "flags=0x%02x\n",
           fn, cc_name(cc), status, (unsigned)dlr->status, str(sourceaddr), str(destaddr),
           str(dlr->destaddr), str(dlr->keyword), str(dlr->keywordin), flags);
    connectorchild_t *partner = connector_getmyproxycc(cc);
    // what is needed after the record may be gone
    std::string recordid = str(dlr->id);
    bool hlr = (flags & DLR_FLAG_HLR) != 0;

    if (!wanted(cc, dlr, flags, status, partner != nullptr)) {
        qe_free(qe);
        dlr_keepifneeded(dlr, status);
    } else {
        std::optional<ReportKeys> settle_after;
        const dlr_response_t *answer = nullptr;
        // the receipt's answer goes with the report message only when
        // someone can write it from there later
        bool answered_later = false;
        dlr_set_flags(dlr, DLR_FLAG_REPORTED);
        int proxystate = cc_getproxystate(cc);
        DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG,
               "%s: %s proxy state %d proxyinstance `%s' with proxydata at %p\n", fn, cc_name(cc),
               proxystate, partner ? cc_name(partner) : "", info->proxydata);
        if (partner || proxystate > 1) {
            // the partner's answer finishes the record (dlr_post_response)
            dlr_response_t *r = (dlr_response_t *)zorv_calloc(1, sizeof *r);
            r->dlr = dlr;
            r->status = status;
            answer = r;
            qe->dlr_proxydata = r;
            qe->dlr_post_response = dlr_post_response;
            answered_later = info->post_response && info->proxydata;
            qe->post_response = info->post_response;
            qe->proxydata = info->proxydata;
            info->proxydata = nullptr;
        } else {
            settle_after = keys_of(qe);
        }
        int refused = 0;
        if (hlr) {
            connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(0, 0));
            hlrlookup_reply(cc, qe);
        } else {
            // a relayed message refused here is freed before reception
            // returns, and its record kept by the free hook
            const dlr_response_t *outer = handing_on;
            handing_on = answer;
            refused = connector_handle_received(cc, qe, id);
            handing_on = outer;
            if (refused != 0 && info->refused)
                *info->refused = refused;
        }
        // The dispatcher holds its answer back only for a note that now
        // travels with a taken report message. One left behind (or freed
        // with a refused or looked-up message) is answered by the
        // dispatcher at once, or the peer would wait for it forever.
        if (answered_later && !hlr && refused == 0 && info->delayed)
            *info->delayed = 1;
        // The record leaves the store only once its report was handed on
        // (and stored with its queue): a daemon that dies in between sends
        // the report twice, never not at all. A report that was not taken
        // leaves the record for the next report or its expiry.
        if (settle_after) {
            if (refused == 0)
                keep_or_remove(dlr, status, &*settle_after);
            else
                keep_unreported(dlr);
        }
    }
    routelog_updatestatus(recordid.c_str(), info, 0, 0);
    DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s exit\n", fn, cc_name(cc));
    return 1;
}

void dlr_send(struct connectorchild_t *cc, QE *qe, int status, int errorcode, vbuf_t *errbuf)
{
    static const char fn[] = "dlr_send";
    if (!qe)
        return;
    int type = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    std::string errtext = errbuf ? text_of(*errbuf) : std::string();
    DLRLOG(cc, LOGFAC_DLR | XLOG_INFO,
           "%s: %s QE=%s type=%d protostatus=%d errbuf=`%s' charge `%s'\n", fn, cc_name(cc),
           qe_id_s(qe), type, errorcode, errtext.c_str(), str(qe_option_get(qe, QAP_OPTION_CHARGE)));
    dlr_t *d = dlr_extractbyqe(qe);
    if (!d)
        return;
    if (type == QAP_MSGTYPE_DLR) {
        dlr_keepifneeded(d, status);
        return;
    }
    const char *source = qe_option_get(qe, QAP_OPTION_ORIGSOURCEADDR);
    if (!source)
        source = qe_option_get(qe, QAP_OPTION_SOURCEADDR);
    dlr_update_charge(d, qe);

    dlrinfo_t *info = dlrinfo_create();
    connector_t *c = cc ? cc->connector : nullptr;
    if (c && (connector_getflags(c, 1) & CONN_F2_SET_DLR_TEXT) && type == QAP_MSGTYPE_NORMAL) {
        int len = 0;
        const char *m = qe_option_get2(qe, QAP_OPTION_MESSAGE, &len);
        if (m && len > 0) {
            vbuf_append2(&info->infotext, m, len < 20 ? len : 20);
            std::string t = text_of(info->infotext);
            DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s sending dlr text `%s'\n", fn, cc_name(cc),
                   t.c_str());
        }
    }
    info->message_error = errorcode;
    if (!errtext.empty())
        vbuf_append(&info->err, errtext.c_str());
    info->status = status;
    if (d->keywordin)
        vbuf_append(&info->keyword, d->keywordin);
    const struct {
        int key;
        vbuf_t *into;
    } network[] = {{QAP_OPTION_IMSI, &info->imsi},
                   {QAP_OPTION_MSC, &info->msc},
                   {QAP_OPTION_MCC, &info->mcc},
                   {QAP_OPTION_MNC, &info->mnc}};
    for (const auto &n : network) {
        int len = 0;
        const char *v = qe_option_get2(qe, n.key, &len);
        if (v && len > 0)
            vbuf_append2(n.into, v, len);
    }
    const char *dest = qe_option_get(qe, QAP_OPTION_DESTADDR);
    if (source)
        vbuf_append(&info->sourceaddr, source);
    if (dest)
        vbuf_append(&info->destaddr, dest);
    if (cc)
        connector_plugin_dlr(cc, 8, info);
    dlr_send2(cc, d, source, dest, info, nullptr);
    dlrinfo_free(info);
}

} // extern "C"
