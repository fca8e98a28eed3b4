// The send path of a session (see connectorout.h): pending operations and
// sent-operation records, the send window, the splitting of entries into
// parts, the report request of a part, and the termination of entries.
#include "connectorout.h"
#include "connectorretry.h"

#include <cstddef>
#include <cstring>

#include "memory.h"
#include "vbuf.h"

extern "C" {

oppending_t *oppending_create(void)
{
    // every answer and report written takes one: its 4 KB of room are
    // used through the vbuf and need no zeroing
    oppending_t *op = (oppending_t *)zorv_malloc(sizeof *op);
    memset(op, 0, offsetof(oppending_t, databuf));
    vbuf_initbuf(&op->vbuf, op->databuf, OPPENDING_BUFSIZE);
    return op;
}

void oppending_free(void *p)
{
    oppending_t *op = (oppending_t *)p;
    if (!op)
        return;
    vbuf_freeptr(&op->vbuf);
    zorv_free(op);
}

} // extern "C"

// ---- splitting an entry into parts ------------------------------------------------

#include <pthread.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "connectoraddr.h"
#include "connectorserve.h"
#include "connectorutil.h"
#include "dlr.h"
#include "dlrpending.h"
#include "charset.h"
#include "log.h"
#include "mapping.h"
#include "mime.h"
#include "mutex.h"
#include "pbuf.h"
#include "proxy.h"
#include "proxytype.h"
#include "qap.h"
#include "queue.h"
#include "readbatch.h"
#include "thread.h"
#include "udh.h"
#include "connectorlog-internal.h"

namespace {

constexpr int MSGTYPE_DLR = 5;
constexpr int MSGTYPE_MAIL = 6;
constexpr int MSGTYPE_WAPPUSH = 9;
constexpr int MSGTYPE_DELETE = 14;
constexpr int MSGTYPE_DELETE_RESPONSE = 16;
constexpr int MSGTYPE_RAW = 19;

// whether the calling thread gathers its writes for cc in one (ct_batch_begin)
bool batch_for(const connectorchild_t *cc);

// The length of the next part of text from off: at most partlen octets.
// Cutting never splits a GSM escape from its character, a UCS-2 character
// or surrogate pair, or a CIMD2 special character; when a rule would leave
// the part empty the part keeps its full length, so that cutting always
// advances.
int64_t cut_length(const char *text, int64_t textlen, int64_t off, int64_t partlen, int charcode,
                   bool cimd2)
{
    int64_t len = textlen - off < partlen ? textlen - off : partlen;
    if (off + len >= textlen)
        return len;
    const unsigned char *p = (const unsigned char *)text + off;
    int64_t cut = len;
    if (charcode == CHARCODE_GSM7) {
        while (cut > 0 && p[cut - 1] == 0x1B)
            cut--;
    } else if (charcode == CHARCODE_UCS2) {
        int64_t fits = 0;
        for (;;) {
            int64_t w = fits + 1 < textlen - off && p[fits] >= 0xD8 && p[fits] <= 0xDF ? 4 : 2;
            if (fits + w > len)
                break;
            fits += w;
        }
        cut = fits;
    }
    if (cut <= 0)
        cut = len;
    if (cimd2) {
        int64_t c = cut;
        if (p[c - 1] == '_')
            c -= 1;
        else if (c >= 2 && p[c - 2] == '_')
            c -= 2;
        if (c > 0)
            cut = c;
    }
    return cut;
}

int64_t part_length(int charcode, int64_t maxoctets, int64_t udhlen)
{
    if (charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2)
        return maxoctets - udhlen;
    return (maxoctets - udhlen) * 8 / 7;
}

} // namespace

extern "C" {

qepdu_t *qepdu_create(void)
{
    qepdu_t *p = (qepdu_t *)zorv_calloc(1, sizeof *p);
    vbuf_init0(&p->sourceaddr);
    vbuf_init0(&p->destaddr);
    vbuf_initbuf(&p->msg, p->msgspace, QEPDU_MSGSIZE);
    return p;
}

void qepdu_free(void *arg)
{
    qepdu_t *p = (qepdu_t *)arg;
    if (!p)
        return;
    udh_free(p->udh);
    vbuf_freeptr(&p->sourceaddr);
    vbuf_freeptr(&p->destaddr);
    vbuf_freeptr(&p->msg);
    zorv_free(p);
}

int connector_disabled_downgrade(connector_t *connector, int charcode, const udh_t *udh)
{
    if (charcode != CHARCODE_UCS2 && charcode != CHARCODE_UTF8)
        return 0;
    if (!(connector_getflags(connector, 1) & CONN_F2_DISABLE_UCS2_DOWNGRADE))
        return 0;
    return !udh || udh->concatmax <= 1;
}

int connector_disabled_upgrade(connector_t *connector, int charcode, int allowed)
{
    if (charcode != CHARCODE_GSM7 && charcode != CHARCODE_LATIN1)
        return 0;
    return (allowed & 0x1A7) && !(connector_getflags(connector, 2) & CONN_F3_ENABLE_UCS2_UPGRADE);
}

int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *out,
                                int *charcode, int *message_flags)
{
    static const char fn[] = "cc_get_message_body_to_send";
    connector_t *connector = cc ? cc->connector : nullptr;
    const connconf_t *conf = connector_conf(connector);
    *charcode = connector_getcharcode(connector, qe);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter msgtype=%d charcode=%d\n", fn, cc_name(cc), msgtype,
          *charcode);
    const char *text = nullptr;
    int len = 0;
    int flags = qe_get_message(qe, &text, &len);
    if (message_flags)
        *message_flags = flags;
    int allowed = conf ? conf->supported_output_encodings : 0;
    std::string body;
    mimemail_t *mail = nullptr;
    switch (msgtype) {
    case MSGTYPE_MAIL: {
        int hlen = 0;
        const char *header = qe_option_get2(qe, QAP_OPTION_HEADER, &hlen);
        std::string joined(header ? header : "", header && hlen > 0 ? hlen : 0);
        joined += '\n';
        joined.append(text ? text : "", text && len > 0 ? len : 0);
        mail = mime_parse2(joined.data(), (int)joined.size(), 30000, msgtype, 0, 0, nullptr,
                           *charcode);
        if (!mail)
            return CONNECTOR_RC_INVALID_DATA;
        text = mail->body ? mail->body->ptr : "";
        len = mail->body ? (int)mail->body->len : 0;
        if (mail->charset > 0) {
            *charcode = mail->charset;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s using parsed charset %d for pdu's\n", fn, cc_name(cc),
                  *charcode);
        }
        break;
    }
    case MSGTYPE_WAPPUSH:
        *charcode = CHARCODE_8BIT;
        qe_option_replaceint(qe, QAP_OPTION_CHARCODE, CHARCODE_8BIT);
        if (qe_option_getint(qe, QAP_OPTION_SOURCEPORT, -1) <= 0)
            qe_option_replaceint(qe, QAP_OPTION_SOURCEPORT, 9200);
        if (qe_option_getint(qe, QAP_OPTION_DESTPORT, -1) <= 0)
            qe_option_replaceint(qe, QAP_OPTION_DESTPORT, 2948);
        if (out->len)
            vbuf_truncateat(out, out->ptr);
        vbuf_append2(out, text ? text : "", text ? len : 0);
        return 0;
    case MSGTYPE_DLR:
        if (len > 1)
            len = 1;
        break;
    default:
        break;
    }
    if (connector_disabled_downgrade(connector, *charcode, qe->udh)) {
        // packed GSM is a narrowing as much as the GSM default alphabet
        allowed &= ~(0x25 | QAP_ENCODING_GSM_PACKED);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s disabled downgrade for charcode %d, allowed outputs = 0x%02x\n",
              fn, cc_name(cc), *charcode, allowed);
    } else {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s enabled downgrade for charcode %d, allowed outputs = 0x%02x\n",
              fn, cc_name(cc), *charcode, allowed);
    }
    int original = qe_option_getint(qe, QAP_OPTION_ORIGINAL_CHARCODE, 0);
    if (connector_disabled_upgrade(connector, original, allowed)) {
        allowed &= ~0x18;
        CCLOG(cc, XLOG_DEBUG2,
              "%s: %s disabled upgrade for charcode %d, allowed outputs are now 0x%02x\n", fn,
              cc_name(cc), original, allowed);
    }
    int from = *charcode;
    int target = charcode_other(from, conf ? conf->default_charcode_text_out : CONN_UNSET);
    *charcode = connector_formatmessage2(connector, qe, from, target, allowed, MAPPINGTYPE_OUT,
                                         text ? text : "", text ? len : 0, out);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' with charcode %d (%s) will be sent with charcode %d (%s)\n",
          fn, cc_name(cc), qe_id_s(qe), from, charset_name(from), *charcode,
          charset_name(*charcode));
    const bool lost = connector_text_lost(qe, text ? len : 0, *charcode, out);
    mimemail_free(mail);
    return lost ? CONNECTOR_RC_INVALID_DATA : 0;
}

int connector_split(connectorchild_t *cc, pbuf_t *parts, QE *qe, connector_event_t *event)
{
    static const char fn[] = "connector_split";
    connector_t *connector = cc ? cc->connector : nullptr;
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, 1);
    if (msgtype == MSGTYPE_RAW) {
        qepdu_t *p = qepdu_create();
        p->qe = qe;
        p->seqno = 1;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s created qepdu at %p for qe %s at %p\n", fn, cc_name(cc),
              (void *)p, qe_id_s(qe), (void *)qe);
        pbuf_append(parts, p);
        return 0;
    }
    const connconf_t *conf = connector_conf(connector);
    vbuf_t source, destination, text;
    vbuf_init0(&source);
    vbuf_init0(&destination);
    vbuf_init0(&text);
    int rc = connector_getaddresses(cc, qe, &source, &destination);
    if (rc != 0) {
        vbuf_freeptr(&source);
        vbuf_freeptr(&destination);
        return rc;
    }
    int dlr = connector_dlrvalue(cc, qe, vbuf_notnull(&source), vbuf_notnull(&destination));
    int charcode = 0, mflags = 0;
    rc = cc_get_message_body_to_send(cc, qe, msgtype, &text, &charcode, &mflags);
    if (rc != 0) {
        if (event)
            *event = CONNECTOR_EVENT_REJECT;
        vbuf_freeptr(&source);
        vbuf_freeptr(&destination);
        vbuf_freeptr(&text);
        return rc;
    }
    // 64 bits throughout: MESSAGELENGTH may be the integer maximum
    int64_t messagelength = conf ? conf->messagelength : 160;
    int longmessage = conf ? conf->longmessage : 4;
    int longmode = conf ? conf->longmode : QAP_LONGMODE_TRUNCATE;
    int64_t textlen = text.len;
    int64_t udhlen = qe->udh ? udh_length(qe->udh) : 0;
    int64_t maxoctets = messagelength * 7 / 8;
    CCLOG(cc, XLOG_DEBUG, "%s: %s msglen=%lld maxoctets=%lld udhlen=%lld charcode=%d\n", fn,
          cc_name(cc), (long long)textlen, (long long)maxoctets, (long long)udhlen, charcode);
    int64_t partlen = part_length(charcode, maxoctets, udhlen);
    if (textlen > partlen && qe->udh && qe->udh->concatref >= 0)
        partlen = textlen;
    if (textlen > partlen && longmessage > 1) {
        if (udhlen < 1)
            udhlen = 1;
        const udh_t *u = qe->udh;
        bool has_concat = u && u->concatref != -1 && (u->concatmax > 1 || (u->flags & 0x1));
        if (!has_concat)
            udhlen += 5;
        partlen = part_length(charcode, maxoctets, udhlen);
    }
    // no room for text after the header: also a length of 0 with text
    // left, which would never advance
    if (partlen < 0 || (partlen == 0 && textlen > 0)) {
        vbuf_freeptr(&source);
        vbuf_freeptr(&destination);
        vbuf_freeptr(&text);
        return CONNECTOR_RC_INVALID_UDH;
    }
    int ref;
    mutex_lock(refno_lock);
    if (textlen > partlen)
        refno = (refno + 1) % 256;
    ref = refno;
    mutex_unlock(refno_lock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s longmode=%d maxnpdus=%d messagelength=%lld maxpartlen=%lld\n",
          fn, cc_name(cc), longmode, longmessage, (long long)messagelength, (long long)partlen);

    bool cimd2 = connector && connector->protocol == PROTOCOL_CIMD2;
    int first = pbuf_size(parts);
    int made = 0;
    int64_t off = 0;
    rc = 0;
    do {
        if (made >= longmessage) {
            if (longmode == QAP_LONGMODE_REJECT) {
                if (event)
                    *event = CONNECTOR_EVENT_REJECT;
                rc = CONNECTOR_RC_TOO_MANY_PARTS;
            } else {
                connector_log_qe(cc, CONNECTOR_EVENT_TRUNCATE, qe,
                                 logdata_create2(0, 0, "Truncated"));
            }
            break;
        }
        int64_t len = cut_length(text.ptr, textlen, off, partlen, charcode, cimd2);
        qepdu_t *p = qepdu_create();
        if (mflags & QE_MESSAGE_NOT_PERSISTED)
            p->flags |= QEPDU_FLAG_NOT_PERSISTED;
        vbuf_append2(&p->sourceaddr, vbuf_notnull(&source), (int)source.len);
        vbuf_append2(&p->destaddr, vbuf_notnull(&destination), (int)destination.len);
        p->dlr = made == 0 ? dlr : 0;
        p->seqno = made + 1;
        vbuf_append2(&p->msg, text.ptr + off, (int)len);
        p->charcode = charcode;
        if (udhlen > 0)
            p->udh = qe->udh ? udh_duplicate(qe->udh) : udh_create(0);
        p->qe = qe;
        pbuf_append(parts, p);
        made++;
        off += len;
    } while (off < textlen);
    vbuf_freeptr(&source);
    vbuf_freeptr(&destination);
    vbuf_freeptr(&text);
    if (rc != 0)
        return rc;
    qe_option_replaceint(qe, QAP_OPTION_PDUSEQMAX, made);
    if (made > 1) {
        for (int i = 0; i < made; i++) {
            qepdu_t *p = (qepdu_t *)pbuf_getat(parts, first + i);
            if (!p->udh)
                break;
            if (p->udh->concatmax == -1) {
                p->udh->concatref = ref;
                p->udh->concatseq = i + 1;
                p->udh->concatmax = made;
            } else {
                p->udh->concatref = qe->udh->concatref;
                p->udh->concatseq = qe->udh->concatseq;
                p->udh->concatmax = qe->udh->concatmax;
            }
        }
    }
    return 0;
}

// ---- delivery-report decisions -----------------------------------------------------

int connector_generate_dlr(connector_t *connector, QE *qe, int status)
{
    if (!connector)
        return 1;
    int f2 = connector_getflags(connector, 1);
    if ((f2 & CONN_F2_DLR_SUPPORT) && qe_statusok(status))
        return 0;
    if (connector_getflags(connector, 0) & CONN_F_NODLR)
        return 0;
    if (qe && (qe->flags & QE_FLAG_PROXIED))
        return 0;
    return 1;
}

int connector_dlrsupport(connector_t *connector)
{
    if (!connector)
        return 0;
    switch (connector->protocol) {
    case PROTOCOL_QAP:
    case PROTOCOL_HTTP:
    case PROTOCOL_OIS:
    case PROTOCOL_GSM:
    case PROTOCOL_YXE:
    case PROTOCOL_FAX:
        return 0;
    case PROTOCOL_SMTP:
        return (connector_getflags(connector, 0) & CONN_F_DSN) ? 1 : 0;
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
        return connector->type == CONNECTOR_TYPE_OUTGOING ? 1 : 0;
    default:
        return 1;
    }
}

int connector_qap_status_after_send(connectorthread_t *ct, int flags)
{
    if (!(flags & CONNECTOR_ALL_ACKED))
        return QAP_STATUS_FAILED;
    return ct && (ct->connector_flags[1] & CONN_F2_DLR_SUPPORT) ? QAP_STATUS_RELAYED
                                                               : QAP_STATUS_DELIVERED;
}

int connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced)
{
    static const char fn[] = "connector_getdlrvalue";
    if (qe_option_get(qe, QAP_OPTION_ORIGINAL_DLR))
        return 0;
    const connconf_t *conf = connector_conf(cc ? cc->connector : nullptr);
    int force = conf ? conf->force_dlr_out : -1;
    if (force >= 0) {
        if (forced)
            *forced = 1;
        xlog(LOGFAC_DLR | XLOG_DEBUG2, "%s: %s force dlr %d\n", fn, cc_name(cc), force);
        return force;
    }
    int value = qe_option_getint(qe, QAP_OPTION_DLR, INT32_MIN);
    if (value != INT32_MIN) {
        xlog(LOGFAC_DLR | XLOG_DEBUG2, "%s: %s using QE->dlr %d\n", fn, cc_name(cc), value);
        return value;
    }
    value = conf ? conf->default_dlr_out : -1;
    xlog(LOGFAC_DLR | XLOG_DEBUG2, "%s: %s using default dlr %d\n", fn, cc_name(cc), value);
    return value;
}

int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *source, const char *destination)
{
    static const char fn[] = "connector_dlrvalue";
    if (cc && cc->proxyinfo) {
        mutex_lock(cc->proxyinfo->flaglock);
        int proxyflags = cc->proxyinfo->flags;
        mutex_unlock(cc->proxyinfo->flaglock);
        if (proxyflags & 0x8) // a relayed session: the partner decides
            return 0;
    }
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, 1);
    if (msgtype == MSGTYPE_DLR || msgtype == MSGTYPE_DELETE || msgtype == MSGTYPE_DELETE_RESPONSE)
        return 0;
    int forced = 0;
    int value = connector_getdlrvalue(cc, qe, &forced);
    if (value == 0)
        return 0;
    connector_t *connector = cc ? cc->connector : nullptr;
    int f0 = connector_getflags(connector, 0), f2 = connector_getflags(connector, 1);
    if ((value & 0x4) && (f2 & CONN_F2_SUPPRESS_FAKE_DLR)) {
        xlog(LOGFAC_DLR | XLOG_DEBUG2, "%s: %s ignore fake dlr value %d\n", fn, cc_name(cc),
             value);
        return 0;
    }
    // A message whose bytes join its sender's one write of the pass (a
    // protocol written from the pending lists) has its record's save made
    // before that write leaves (dlr_commit_owed in batch_write), with the
    // pass's other saves, not by a commit of its own per message. Other
    // protocols write their own bytes: the save is made before they do.
    const bool joins_write =
        cc && cc->connector && connector_sms_protocol(cc->connector->protocol) && batch_for(cc);
    if (joins_write)
        dlr_defer_writes();
    dlr_setsubmitted_or_fake(cc, qe, source, destination);
    if (joins_write)
        dlr_defer_end();
    if (forced || (f2 & CONN_F2_DLR_SUPPORT) || (f0 & CONN_F_NODLR))
        return value;
    return 0;
}

} // extern "C"

// ---- termination --------------------------------------------------------------------

#include "access.h"
#include "connectorqueue.h"
#include "routelog.h"
#include "util.h"

extern "C" {

void connector_terminateqepart(connectorchild_t *cc, QE *qe, connector_event_t event,
                               int event_flags, int status, int errorcode, vbuf_t *errbuf)
{
    static const char fn[] = "connector_terminateqepart";
    if (!qe)
        return;
    connector_t *connector = cc ? cc->connector : nullptr;
    bool silent = event_flags & CONNECTOR_TERMINATE_SILENT;
    int lflags = event_flags & ~CONNECTOR_TERMINATE_SILENT;
    qe_addendtime(qe);
    time_t now = xgetsecs2(fn);
    time_t start = qe_option_gettime(qe, QAP_OPTION_STARTSECS, now);
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s status %d event 0x%04x rc %d after %ld seconds\n", fn,
          cc_name(cc), qe_id_s(qe), status, (int)event, errorcode, (long)(now - start));
    int f3 = connector_getflags(connector, 2);
    routelog_update(qe, status, connector ? connector_name(connector) : "",
                    (f3 & CONN_F3_ENABLE_MESSAGEBODY) ? 1 : 0,
                    (f3 & CONN_F3_ENABLE_MESSAGEOPTION) ? 1 : 0);
    bool report = !silent && connector_generate_dlr(connector, qe, status);
    if (!silent) {
        const char *text = errbuf ? vbuf_notnull(errbuf) : nullptr;
        switch (status) {
        case QAP_STATUS_DELIVERED:
        case QAP_STATUS_RELAYED:
            connector_log_qe(cc, event, qe, logdata_create2(lflags | LOGDATA_OK, 0, text));
            break;
        case QAP_STATUS_DELETED:
            connector_log_qe(cc, CONNECTOR_EVENT_DELETE, qe,
                             logdata_create2(lflags | LOGDATA_OK, 0, text));
            report = true;
            break;
        case QAP_STATUS_EXPIRED:
            connector_log_qe(cc, CONNECTOR_EVENT_EXPIRE, qe,
                             logdata_create2(lflags | LOGDATA_OK, 0, text));
            break;
        default:
            connector_log_qe(cc, event, qe,
                             logdata_create2(lflags & ~LOGDATA_OK, errorcode, text));
            break;
        }
    }
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    if (report && msgtype != QAP_MSGTYPE_DELETE && msgtype != QAP_MSGTYPE_DELETE_RESP &&
        msgtype != QAP_MSGTYPE_MODIFY && msgtype != QAP_MSGTYPE_LOGIN)
        dlr_send(cc, qe, status, errorcode, errbuf);
    connector_queue_delete(nullptr, qe);
    if (cc && cc->opssent_lock) {
        // sent operations of this entry still waiting for an answer go
        // with it; they are freed after the lock is released
        pbuf_t *dropped = pbuf_create(2, 4, PBUF_NOFREE);
        mutex_lock(cc->opssent_lock);
        opsent_table_extract_if(
            cc->opssent, clear_same_qe, qe, dropped);
        mutex_unlock(cc->opssent_lock);
        for (int i = 0; i < pbuf_size(dropped); i++) {
            opsent_t *op = (opsent_t *)pbuf_getat(dropped, i);
            if (cc->connector && cc->connector->func_clear_trn)
                cc->connector->func_clear_trn(cc, op->trn);
            // a receipt aside waiting for its response counts again
            if (op->qepdu)
                dlr_pending_owed_left(op->number);
            opsent_free(op);
        }
        pbuf_free(dropped);
    }
    if (qe->dlr_post_response)
        qe->dlr_post_response(cc, qe, status);
    if (connector) {
        if (!silent)
            access_chargemore(cc, qe);
        // the instance no longer holds the entry it was sending
        if (cc->queuelock) {
            mutex_lock(cc->queuelock);
            if (cc->qe == qe)
                cc->qe = nullptr;
            mutex_unlock(cc->queuelock);
        }
    }
    qe_free(qe);
}

void connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event, int event_flags,
                            int status, int errorcode, vbuf_t *errbuf)
{
    static const char fn[] = "connector_terminateqe2";
    if (!qe)
        return;
    int nin = qe->merged_parts ? pbuf_size(qe->merged_parts) : 0;
    int nout = qe->parts ? pbuf_size(qe->parts) : 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter for qe at %p, id %s, %d parts in, %d parts out\n", fn,
          cc_name(cc), (void *)qe, qe_id_s(qe), nin, nout);
    // the received parts end first, silently; they leave the list as they go
    if (qe->merged_parts) {
        pbuf_t *in = qe->merged_parts;
        qe->merged_parts = nullptr;
        for (int i = 0; i < pbuf_size(in); i++)
            connector_terminateqe2(cc, (QE *)pbuf_getat(in, i), event,
                                   event_flags | CONNECTOR_TERMINATE_SILENT, status, errorcode,
                                   errbuf);
        in->func_free = PBUF_NOFREE;
        pbuf_free(in);
    }
    if (!qe->parts || pbuf_size(qe->parts) == 0) {
        connector_terminateqepart(cc, qe, event, event_flags, status, errorcode, errbuf);
        return;
    }
    connector_t *connector = cc ? cc->connector : nullptr;
    bool charge_sent = connector_getflags(connector, 2) & CONN_F3_CHARGE_SENT_PDUS;
    CCLOG(cc, XLOG_DEBUG2,
          "%s: %s charge all sent pdus, regardless of status? %s - %d npdus %d nacked\n", fn,
          cc_name(cc), charge_sent ? "yes" : "no", nout, (int)qe->npdusnaked);
    int refused, acked;
    if (charge_sent) {
        refused = qe->npdusnaked;
        acked = qe->npdusacked;
    } else if (errorcode != 0) {
        refused = nout;
        acked = 0;
    } else {
        refused = 0;
        acked = nout;
    }
    pbuf_t *out = qe->parts;
    qe->parts = nullptr;
    QE *first = (QE *)pbuf_getat(out, 0);
    if (first) {
        qe_option_replaceint(first, QAP_OPTION_PDUSEQMAX, refused + acked);
        first->npdusacked = (uint8_t)(acked > 255 ? 255 : acked);
        first->npdusnaked = (uint8_t)(refused > 255 ? 255 : refused);
    }
    for (int i = 0; i < pbuf_size(out); i++)
        connector_terminateqe2(cc, (QE *)pbuf_getat(out, i), event, event_flags, status,
                               errorcode, errbuf);
    out->func_free = PBUF_NOFREE;
    pbuf_free(out);
    // the container's parts own the stored records
    qe_free0(qe);
}

void connector_terminateqe(connectorchild_t *cc, QE *qe, connector_event_t event, int event_flags,
                           int status, int errorcode)
{
    connector_terminateqe2(cc, qe, event, event_flags, status, errorcode, nullptr);
}

void connector_doexpire(QE *qe, connectorchild_t *cc)
{
    connector_terminateqe(cc, qe, CONNECTOR_EVENT_EXPIRE, 0, QAP_STATUS_EXPIRED, 0);
}

void connector_delete_qe(connectorchild_t *cc, const char *id)
{
    static const char fn[] = "connector_delete_qe";
    CCLOG(cc, XLOG_DEBUG2, "%s: %s looking for qe %s\n", fn, cc_name(cc), id ? id : "");
    if (!id)
        return;
    int status = 0;
    connector_t *target = nullptr;
    QE *qe = connector_queue_extractid_anywhere(id, nullptr, 1, &status, &target, nullptr);
    if (!qe)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s got qe %p for id %s on connector %s\n", fn, cc_name(cc),
          (void *)qe, id, target ? connector_name(target) : "");
    connector_terminateqe(target ? connector_getdummychild(target) : cc, qe,
                          CONNECTOR_EVENT_DELETE, 0, QAP_STATUS_DELETED, 0);
}

} // extern "C"

// ---- received long messages, errors of relayed sessions -------------------------------

#include "tcdriver.h"

extern "C" {

int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *source,
                                vbuf_t *destination, pbuf_t *entries, connector_event_t *event)
{
    static const char fn[] = "connector_pre_split_to_pbuf";
    connector_t *connector = cc ? cc->connector : nullptr;
    if (!(connector_getflags(connector, 1) & CONN_F2_PRE_SPLIT)) {
        pbuf_append(entries, qe);
        return 0;
    }
    pbuf_t *parts = pbuf_create(4, 4, qepdu_free);
    int rc = connector_split(cc, parts, qe, event);
    if (rc != 0) {
        pbuf_free(parts);
        return rc;
    }
    int n = pbuf_size(parts);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe needs %d pdus\n", fn, cc_name(cc), n);
    // the copies are made before the entry itself changes
    std::vector<QE *> made;
    for (int i = 0; i < n; i++) {
        QE *e = qe;
        if (i < n - 1) {
            e = qe_duplicate(qe);
            connector_setformattedaddresses(cc, e, source, destination);
        }
        made.push_back(e);
    }
    for (int i = 0; i < n; i++) {
        QE *e = made[i];
        qepdu_t *p = (qepdu_t *)pbuf_getat(parts, i);
        e->id_private = 0;
        e->id_s[0] = '\0';
        CCLOG(cc, XLOG_DEBUG2, "%s: %s qe part %d gets %d bytes\n", fn, cc_name(cc), i + 1,
              (int)p->msg.len);
        qe_option_replace2(e, QAP_OPTION_MESSAGE, vbuf_notnull(&p->msg), (int)p->msg.len);
        qe_option_replaceint(e, QAP_OPTION_CHARCODE, p->charcode);
        udh_free(e->udh);
        e->udh = p->udh;
        p->udh = nullptr;
        pbuf_append(entries, e);
    }
    pbuf_free(parts);
    return 0;
}

int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination,
                        pbuf_t *entries, connector_event_t *event)
{
    int before = pbuf_size(entries);
    int rc = connector_pre_split_to_pbuf(cc, qe, source, destination, entries, event);
    if (rc != 0)
        return rc;
    int n = pbuf_size(entries) - before;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s request became %d qe's\n", "connector_pre_split", cc_name(cc),
          n);
    return access_checkcredit_for_pdus(cc, n, nullptr);
}

int connector_proxied_error(connectorchild_t *cc, int rc, int defvalue, vbuf_t *errmess)
{
    if (errmess && errmess->len)
        vbuf_truncateat(errmess, errmess->ptr);
    connectorchild_t *partner = connector_getmyproxycc(cc);
    if (!partner || !partner->connector || !cc || !cc->connector)
        return defvalue;
    protocol_t mine = cc->connector->protocol, theirs = partner->connector->protocol;
    if (mine == theirs)
        return rc;
    const connconf_t *conf = connector_conf(cc->connector);
    if (mine == PROTOCOL_SMPP && theirs == PROTOCOL_UCP)
        return map_get(conf ? conf->ucp_to_smpp_map : nullptr, rc, defvalue);
    if (mine == PROTOCOL_UCP && theirs == PROTOCOL_SMPP) {
        vbuf_t text;
        vbuf_init0(&text);
        int v = map_get_int_string(conf ? conf->smpp_to_ucp_ec_map : nullptr, rc, defvalue, &text);
        if (errmess && text.len)
            vbuf_append2(errmess, text.ptr, (int)text.len);
        vbuf_freeptr(&text);
        return v;
    }
    return defvalue;
}

} // extern "C"

// ---- the flat-message form ----------------------------------------------------------------

#include "connectoraddr.h"
#include "message.h"
#include "mm1.h"

namespace {

// keys the flat message carries in fields of its own
bool unpack_skips(int key)
{
    switch (key) {
    case 2: case 3: case 4: case 8: case 9: case 10: case 18: case 19: case 20: case 28:
    case 38: case 43: case 116:
        return true;
    default:
        return false;
    }
}

struct UnpackCtx {
    message_t *m;
    bool custom;
};

void unpack_option(qap_option_t *o, void *arg)
{
    UnpackCtx *x = (UnpackCtx *)arg;
    if (!o || o->key <= 0 || qap_option_isdeleted(o) || unpack_skips(o->key))
        return;
    if (qap_issystemkwh(qap_getkwhfromkey(o->key)))
        return;
    if ((o->key == QAP_OPTION_SMPPOPTION || o->key == QAP_OPTION_CUSTOM_OPTION) && !x->custom)
        return;
    int len = 0;
    const char *v = qap_option_get2(o, &len);
    qap_option_add2(&x->m->oh, o->key, v ? v : "", len > 0 ? len : 0);
}

} // namespace

extern "C" {

int qe_unpack(connectorthread_t *ct, QE *qe, message_t *m, int *status)
{
    static const char fn[] = "qe_unpack";
    int dummy = 0;
    if (!status)
        status = &dummy;
    if (!qe || !m) {
        *status = 5;
        return 2;
    }
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    connector_t *connector = cc ? cc->connector : nullptr;
    int f0 = ct ? ct->connector_flags[0] : 0, f1 = ct ? ct->connector_flags[1] : 0;
    int rc = connector_getaddresses(cc, qe, &m->sourceaddr, &m->destaddr);
    if (rc != 0) {
        *status = rc;
        return 2;
    }
    m->messagetype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    bool mms = m->messagetype == QAP_MSGTYPE_MMS;
    if (mms) {
        mms_t *decoded = mms_createfromqe(qe);
        m->mmsbody = decoded ? decoded->body : nullptr;
    }
    if ((f1 & CONN_F2_SPLIT) && !mms) {
        if (!m->pdus)
            m->pdus = pbuf_create(4, 4, qepdu_free);
        rc = connector_split(cc, m->pdus, qe, nullptr);
        if (rc != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s error splitting message %s on the way out\n", fn,
                  cc_name(cc), qe_id_s(qe));
            *status = rc;
            return 2;
        }
        qepdu_t *first = (qepdu_t *)pbuf_getat(m->pdus, 0);
        m->charcode = first ? first->charcode : 0;
        m->dlr = first ? first->dlr : 0;
    } else {
        int charcode = connector_getcharcode(connector, qe);
        vbuf_t text;
        vbuf_init0(&text);
        connector_formatmessage_out(cc, qe, charcode, &charcode, &text);
        const char *given = nullptr;
        int givenlen = 0;
        qe_get_message(qe, &given, &givenlen);
        if (connector_text_lost(qe, given ? givenlen : 0, charcode, &text)) {
            vbuf_freeptr(&text);
            *status = CONNECTOR_RC_INVALID_DATA;
            return 2;
        }
        if (m->message.len)
            vbuf_truncateat(&m->message, m->message.ptr);
        vbuf_append2(&m->message, vbuf_notnull(&text), (int)text.len);
        vbuf_freeptr(&text);
        m->charcode = charcode;
        m->len = (int)m->message.len;
        m->dlr = connector_dlrvalue(cc, qe, vbuf_notnull(&m->sourceaddr),
                                    vbuf_notnull(&m->destaddr));
        if (qe->udh)
            udh_generate(qe->udh, &m->udh);
        m->udhlen = (int)m->udh.len;
        if (m->len == 0 && (f0 & CONN_F_REJECT_EMPTY)) {
            CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", fn,
                  cc_name(cc), qe_id_s(qe));
            *status = CONNECTOR_RC_INVALID_DATA;
            return 2;
        }
    }
    const char *src = vbuf_notnull(&m->sourceaddr), *dst = vbuf_notnull(&m->destaddr);
    m->sourceaddr_ton = (qap_addrton_t)connector_getaddrton(connector, qe, ADDR_SOURCE, ADDR_OUT, src);
    m->sourceaddr_npi = (qap_addrnpi_t)connector_getaddrnpi(connector, qe, ADDR_SOURCE, ADDR_OUT, src);
    m->destaddr_ton = (qap_addrton_t)connector_getaddrton(connector, qe, ADDR_DEST, ADDR_OUT, dst);
    m->destaddr_npi = (qap_addrnpi_t)connector_getaddrnpi(connector, qe, ADDR_DEST, ADDR_OUT, dst);
    zorv_free(m->id);
    m->id = xstrdup(qe_id_s(qe));
    int vp = connector_get_vp(connector, qe);
    if (vp != INT_MIN)
        m->vp = vp;
    int idlen = 0;
    const char *idin = qe_option_get2(qe, QAP_OPTION_MESSAGEIDIN, &idlen);
    if (idin)
        vbuf_append2(&m->messageid_in, idin, idlen);
    m->status = (qap_status_t)qe_option_getint(qe, QAP_OPTION_STATUS, 0);
    m->dcs = qe_calculate_dcs(ct, qe, m->charcode);
    int msgclass = qe_option_getint(qe, QAP_OPTION_MSGCLASS, -1);
    m->msgclass = msgclass < 0 ? -1 : (msgclass & 3);
    if (!(f0 & CONN_F_USEDELTIME))
        m->deltime = qe_option_gettime(qe, QAP_OPTION_DELTIME, m->deltime);
    m->protocolid = connector_getprotocolid(connector, qe, 0);
    int kwlen = 0;
    if (char *kw = connector_getkeyword(connector, qe, &kwlen)) {
        vbuf_append2(&m->keyword, kw, kwlen);
        zorv_free(kw);
    }
    if (f0 & CONN_F_UDHVIAOPTIONAL) {
        m->sourceport = qe_option_getint(qe, QAP_OPTION_SOURCEPORT, -1);
        m->destport = qe_option_getint(qe, QAP_OPTION_DESTPORT, -1);
        m->concatsmsref = qe_option_getint(qe, QAP_OPTION_CONCATSMSREF, -1);
        m->concatsmsseq = qe_option_getint(qe, QAP_OPTION_CONCATSMSSEQ, -1);
        m->concatsmsmax = qe_option_getint(qe, QAP_OPTION_CONCATSMSMAX, -1);
    }
    UnpackCtx x{m, (f1 & CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT) != 0};
    qe_foreach_option(qe, unpack_option, &x);
    m->qe = qe;
    return 0;
}

} // extern "C"

// ==== the sent-operation table ========================================================
//
// Records are linked in write order (for expiry and the close's flush) and
// hashed by transaction number into chains of the records that share a
// number, in write order. The hash is open addressing with linear probing
// and backward-shift deletion; one slot per distinct number, so that
// matching a response is one probe sequence whatever the window.

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "profiling.h"

struct opsent_table_t {
    struct Slot {
        int trn;
        opsent_t *head; // NULL: free slot
        opsent_t *tail;
    };
    Slot *slots = nullptr;
    size_t mask = 0;   // capacity - 1 (capacity a power of two)
    size_t used = 0;   // occupied slots
    int count = 0;     // records
    opsent_t *first = nullptr, *last = nullptr;
    // entries whose response is being handled outside the lock, with the
    // request to give them back once that is done (see connectorresponse),
    // and the lowest number of the records in hand whose responses may
    // file a report record
    struct InFlight {
        int count = 0;
        bool requeue = false;
        unsigned long long oldest = 0;
        // the destination key of the record in hand that files one
        unsigned key = 0;
        bool keyed = false;
    };
    std::unordered_map<QE *, InFlight> inflight;
    // the records that may file a report record, by their message's
    // destination key, each list in write order
    struct KeyList {
        opsent_t *first = nullptr, *last = nullptr;
    };
    std::unordered_map<unsigned, KeyList> bykey;
};

namespace {

// the operations written so far over every instance: a record's number
std::atomic<unsigned long long> written_ops{0};

size_t trn_hash(int trn, size_t mask)
{
    return ((uint32_t)trn * 2654435761u >> 7) & mask;
}

void table_grow(opsent_table_t *t)
{
    size_t cap = t->slots ? (t->mask + 1) * 2 : 16;
    auto *slots = (opsent_table_t::Slot *)zorv_calloc(cap, sizeof(opsent_table_t::Slot));
    size_t mask = cap - 1;
    if (t->slots) {
        for (size_t i = 0; i <= t->mask; i++) {
            if (!t->slots[i].head)
                continue;
            size_t j = trn_hash(t->slots[i].trn, mask);
            while (slots[j].head)
                j = (j + 1) & mask;
            slots[j] = t->slots[i];
        }
        zorv_free(t->slots);
    }
    t->slots = slots;
    t->mask = mask;
}

opsent_table_t::Slot *table_find(opsent_table_t *t, int trn)
{
    if (!t->slots)
        return nullptr;
    for (size_t i = trn_hash(trn, t->mask);; i = (i + 1) & t->mask) {
        if (!t->slots[i].head)
            return nullptr;
        if (t->slots[i].trn == trn)
            return &t->slots[i];
    }
}

// frees the slot and moves later members of its probe run back into place
void table_clear_slot(opsent_table_t *t, opsent_table_t::Slot *slot)
{
    size_t i = (size_t)(slot - t->slots);
    t->slots[i].head = t->slots[i].tail = nullptr;
    t->used--;
    for (size_t j = (i + 1) & t->mask; t->slots[j].head; j = (j + 1) & t->mask) {
        size_t home = trn_hash(t->slots[j].trn, t->mask);
        // j's entry may move into the hole i unless its home lies in (i, j]
        bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (stays)
            continue;
        t->slots[i] = t->slots[j];
        t->slots[j].head = t->slots[j].tail = nullptr;
        i = j;
    }
}

// Whether the response to op may file a report record: only the first part
// of a message that asked the next hop for a receipt names the remote id
// the record is filed under. A keep-alive, a log-in or a message without a
// receipt files nothing a receipt could be waiting for.
bool files_record(const opsent_t *op)
{
    return op->qepdu && op->qepdu->dlr != 0 && op->qepdu->seqno == 1;
}

// The destination a part's receipt will name: the one written on the
// wire (the part's, after the pool, forced address, prefix removal and
// replacements), or the entry's where the part carries none.
const char *wire_destination(const qepdu_t *part)
{
    if (part->destaddr.len > 0)
        return vbuf_notnull(&part->destaddr);
    return part->qe ? qe_option_get(part->qe, QAP_OPTION_DESTADDR) : nullptr;
}

// files a record that may file a report under its destination's key
void key_link(opsent_table_t *t, opsent_t *op)
{
    op->keyed = 0;
    op->key_prev = op->key_next = nullptr;
    if (!files_record(op) || !op->qepdu->qe ||
        !connector_dest_key(wire_destination(op->qepdu), &op->dest_key))
        return;
    opsent_table_t::KeyList &l = t->bykey[op->dest_key];
    op->keyed = 1;
    op->key_prev = l.last;
    if (l.last)
        l.last->key_next = op;
    else
        l.first = op;
    l.last = op;
}

void key_unlink(opsent_table_t *t, opsent_t *op)
{
    if (!op->keyed)
        return;
    auto it = t->bykey.find(op->dest_key);
    if (it != t->bykey.end()) {
        opsent_table_t::KeyList &l = it->second;
        if (op->key_prev)
            op->key_prev->key_next = op->key_next;
        else
            l.first = op->key_next;
        if (op->key_next)
            op->key_next->key_prev = op->key_prev;
        else
            l.last = op->key_prev;
        if (!l.first)
            t->bykey.erase(it);
    }
    op->keyed = 0;
    op->key_prev = op->key_next = nullptr;
}

void order_unlink(opsent_table_t *t, opsent_t *op)
{
    key_unlink(t, op);
    if (op->order_prev)
        op->order_prev->order_next = op->order_next;
    else
        t->first = op->order_next;
    if (op->order_next)
        op->order_next->order_prev = op->order_prev;
    else
        t->last = op->order_prev;
    op->order_prev = op->order_next = nullptr;
    t->count--;
}

// takes one record out of its number's chain
void chain_unlink(opsent_table_t *t, opsent_t *op)
{
    opsent_table_t::Slot *s = table_find(t, op->trn);
    if (!s)
        return;
    opsent_t *prev = nullptr;
    for (opsent_t *p = s->head; p; prev = p, p = p->trn_next) {
        if (p != op)
            continue;
        if (prev)
            prev->trn_next = p->trn_next;
        else
            s->head = p->trn_next;
        if (s->tail == p)
            s->tail = prev;
        p->trn_next = nullptr;
        break;
    }
    if (!s->head)
        table_clear_slot(t, s);
}

} // namespace

extern "C" {

opsent_t *opsent_create(void)
{
    opsent_t *op = (opsent_t *)zorv_calloc(1, sizeof *op);
    profiling_init(&op->profdata);
    return op;
}

void opsent_free(void *p)
{
    opsent_t *op = (opsent_t *)p;
    if (!op)
        return;
    qepdu_free(op->qepdu);
    profiling_release(&op->profdata);
    zorv_free(op);
}

opsent_table_t *opsent_table_create(void)
{
    return new opsent_table_t;
}

void opsent_table_free(opsent_table_t *t)
{
    if (!t)
        return;
    for (opsent_t *op = t->first; op;) {
        opsent_t *next = op->order_next;
        opsent_free(op);
        op = next;
    }
    zorv_free(t->slots);
    delete t;
}

int opsent_table_size(const opsent_table_t *t)
{
    return t ? t->count : 0;
}

void opsent_table_append(opsent_table_t *t, opsent_t *op)
{
    if (!t || !op)
        return;
    // under the table's lock: the numbers rise along the write order
    op->number = written_ops.fetch_add(1, std::memory_order_acq_rel) + 1;
    op->order_next = nullptr;
    op->order_prev = t->last;
    if (t->last)
        t->last->order_next = op;
    else
        t->first = op;
    t->last = op;
    t->count++;
    key_link(t, op);
    op->trn_next = nullptr;
    if (opsent_table_t::Slot *s = table_find(t, op->trn)) {
        s->tail->trn_next = op;
        s->tail = op;
        return;
    }
    if (!t->slots || (t->used + 1) * 2 > t->mask + 1)
        table_grow(t);
    size_t i = trn_hash(op->trn, t->mask);
    while (t->slots[i].head)
        i = (i + 1) & t->mask;
    t->slots[i] = {op->trn, op, op};
    t->used++;
}

opsent_t *opsent_table_extract_trn(opsent_table_t *t, int trn, pbuf_t *others)
{
    if (!t)
        return nullptr;
    opsent_table_t::Slot *s = table_find(t, trn);
    if (!s)
        return nullptr;
    opsent_t *chain = s->head;
    table_clear_slot(t, s);
    opsent_t *first = chain;
    for (opsent_t *p = chain; p;) {
        opsent_t *next = p->trn_next;
        p->trn_next = nullptr;
        order_unlink(t, p);
        if (p != first) {
            if (others)
                pbuf_append(others, p);
            else
                opsent_free(p);
        }
        p = next;
    }
    return first;
}

opsent_t *opsent_table_first_trn(opsent_table_t *t, int trn)
{
    if (!t)
        return nullptr;
    opsent_table_t::Slot *s = table_find(t, trn);
    return s ? s->head : nullptr;
}

int opsent_table_extract_if(opsent_table_t *t, opsent_pred_t pred, void *arg, pbuf_t *out)
{
    if (!t || !pred)
        return 0;
    int n = 0;
    for (opsent_t *op = t->first; op;) {
        opsent_t *next = op->order_next;
        if (pred(op, arg)) {
            chain_unlink(t, op);
            order_unlink(t, op);
            if (out)
                pbuf_append(out, op);
            n++;
        }
        op = next;
    }
    return n;
}

void opsent_table_foreach(opsent_table_t *t, void (*func)(opsent_t *op, void *arg), void *arg)
{
    if (!t || !func)
        return;
    for (opsent_t *op = t->first; op; op = op->order_next)
        func(op, arg);
}

// ---- entries whose response is being handled (connectorresponse) ----------------------

} // extern "C"

extern "C" {

// The caller holds opssent_lock for each of these.
void opsent_table_claim(opsent_table_t *t, const opsent_t *op)
{
    QE *qe = op && op->qepdu ? op->qepdu->qe : nullptr;
    if (!t || !qe)
        return;
    opsent_table_t::InFlight &f = t->inflight[qe];
    f.count++;
    if (files_record(op) && (f.oldest == 0 || op->number < f.oldest)) {
        f.oldest = op->number;
        // as the record was keyed while it waited (key_link)
        f.keyed = connector_dest_key(wire_destination(op->qepdu), &f.key) != 0;
    }
}

// 1 when the entry was to be given back while its response was handled:
// the caller now gives it back
int opsent_table_release(opsent_table_t *t, QE *qe)
{
    if (!t || !qe)
        return 0;
    auto it = t->inflight.find(qe);
    if (it == t->inflight.end())
        return 0;
    if (--it->second.count > 0)
        return 0;
    bool requeue = it->second.requeue;
    t->inflight.erase(it);
    return requeue ? 1 : 0;
}

// 1 when a response of the entry is being handled: the handler gives it
// back when it is done, the caller must not
int opsent_table_defer_requeue(opsent_table_t *t, QE *qe)
{
    if (!t || !qe)
        return 0;
    auto it = t->inflight.find(qe);
    if (it == t->inflight.end())
        return 0;
    it->second.requeue = true;
    return 1;
}

unsigned long long opsent_table_oldest_receipt(const opsent_table_t *t)
{
    if (!t)
        return 0;
    unsigned long long oldest = 0;
    // in write order: the first that files a record is the oldest
    for (const opsent_t *op = t->first; op; op = op->order_next)
        if (files_record(op)) {
            oldest = op->number;
            break;
        }
    for (const auto &f : t->inflight)
        if (f.second.oldest != 0 && (oldest == 0 || f.second.oldest < oldest))
            oldest = f.second.oldest;
    return oldest;
}

} // extern "C"

namespace {

// The oldest owed operation that may file a record to each of the keys
// (sorted, each once) into to[i], 0 for none: the records waiting for
// their responses and those whose responses are in hand.
void oldest_receipts_to(const opsent_table_t *t, const unsigned *keys, size_t nkeys,
                        unsigned long long *to)
{
    for (size_t i = 0; i < nkeys; i++)
        to[i] = 0;
    auto index_of = [&](unsigned key) -> size_t {
        const unsigned *k = std::lower_bound(keys, keys + nkeys, key);
        return k != keys + nkeys && *k == key ? (size_t)(k - keys) : nkeys;
    };
    // whichever of the two is the smaller is walked
    if (t->bykey.size() < nkeys) {
        for (const auto &l : t->bykey) {
            const size_t i = index_of(l.first);
            if (i < nkeys && l.second.first)
                to[i] = l.second.first->number;
        }
    } else {
        for (size_t i = 0; i < nkeys; i++) {
            auto it = t->bykey.find(keys[i]);
            if (it != t->bykey.end() && it->second.first)
                to[i] = it->second.first->number;
        }
    }
    for (const auto &f : t->inflight) {
        if (!f.second.keyed || f.second.oldest == 0)
            continue;
        const size_t i = index_of(f.second.key);
        if (i < nkeys && (to[i] == 0 || f.second.oldest < to[i]))
            to[i] = f.second.oldest;
    }
}

} // namespace

extern "C" {

unsigned long long opsent_table_oldest_receipt_to(const opsent_table_t *t, unsigned key)
{
    if (!t)
        return 0;
    unsigned long long oldest = 0;
    oldest_receipts_to(t, &key, 1, &oldest);
    return oldest;
}

unsigned long long opsent_table_oldest_receipts(const opsent_table_t *t, const unsigned *keys,
                                                size_t nkeys, unsigned long long *to)
{
    if (!t) {
        for (size_t i = 0; i < nkeys; i++)
            to[i] = 0;
        return 0;
    }
    oldest_receipts_to(t, keys, nkeys, to);
    return opsent_table_oldest_receipt(t);
}

int connector_dest_key(const char *destination, unsigned *key)
{
    if (!destination || !key)
        return 0;
    const size_t n = strlen(destination);
    if (n < 4)
        return 0;
    const unsigned char *p = (const unsigned char *)destination + n - 4;
    *key = (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
    return 1;
}

unsigned long long connector_ops_written(void)
{
    return written_ops.load(std::memory_order_acquire);
}

} // extern "C"

// ==== pending operations and the send window ============================================

#include <cerrno>
#include <ctime>

#include "connectorplugin.h"
#include "connectorserver.h"
#include "csm.h"
#include "io.h"
#include "profiling.h"
#include "throttle.h"

namespace {

bool session_up(thread_state_t s)
{
    return s == ZORVTHREADSTATE_CONNECTED || s == ZORVTHREADSTATE_BOUND;
}

const char *yesno(bool b)
{
    return b ? "yes" : "no";
}

void sleep_msecs(long ms)
{
    if (ms <= 0)
        return;
    thread_before_wait();
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}


// Once a part is queued, a flush sees the entry while this worker still
// holds it (and may retry it after a refused part). A flush asked for by
// another thread meanwhile is left to this worker until the send is over,
// and no send begins while a flush runs.
//
// The mark nests on its thread: a batch that holds bytes keeps it over the
// sends that fill it, so that a flush waits until those bytes are written
// (their records would otherwise be settled while the bytes still go out).
thread_local connectorchild_t *t_send_cc = nullptr;
thread_local int t_send_depth = 0;

void send_begin(connectorchild_t *cc)
{
    if (t_send_depth > 0 && t_send_cc == cc) {
        t_send_depth++;
        return;
    }
    mutex_lock(cc->queuelock);
    while (cc->flushing) {
        mutex_unlock(cc->queuelock);
        sleep_msecs(1);
        mutex_lock(cc->queuelock);
    }
    cc->sending = 1;
    cc->sender = pthread_self();
    mutex_unlock(cc->queuelock);
    t_send_cc = cc;
    t_send_depth = 1;
}

// send_begin without the wait: false while a flush runs (the caller may
// hold a pending list's lock, which that flush takes)
bool send_try_begin(connectorchild_t *cc)
{
    if (t_send_depth > 0 && t_send_cc == cc) {
        t_send_depth++;
        return true;
    }
    if (t_send_depth > 0)
        return false;
    mutex_lock(cc->queuelock);
    const bool free = !cc->flushing;
    if (free) {
        cc->sending = 1;
        cc->sender = pthread_self();
    }
    mutex_unlock(cc->queuelock);
    if (free) {
        t_send_cc = cc;
        t_send_depth = 1;
    }
    return free;
}

// Entries whose finishing operation (OPPENDING_FINISHES_ENTRY) this
// thread wrote from a pending list. The list's lock is held while it is
// written, and an entry's lock comes before a list's lock (a send holds
// the entry while it queues its parts): each is settled under its own
// lock once the list is let go.
thread_local std::vector<QE *> t_finished;

void settle_finished(connectorthread_t *ct)
{
    std::vector<QE *> done;
    done.swap(t_finished);
    for (QE *qe : done) {
        qe_lock(qe);
        qe->op_after_unlock = QE_OP_FREE;
        qe_unlock(qe, ct);
    }
}

void send_end(connectorchild_t *cc)
{
    if (t_send_depth > 1 && t_send_cc == cc) {
        t_send_depth--;
        return;
    }
    t_send_depth = 0;
    t_send_cc = nullptr;
    mutex_lock(cc->queuelock);
    cc->sending = 0;
    const int deferred = cc->flush_deferred;
    cc->flush_deferred = 0;
    mutex_unlock(cc->queuelock);
    if (deferred)
        connector_ccops_flush(cc);
}

// The open batch of this thread (see ct_batch_begin).
struct Batch {
    connectorchild_t *cc = nullptr;
    int depth = 0;
    // the send mark is held while the buffer holds bytes
    bool marked = false;
    // the last write failed: the rest of the batch is written directly
    // (and fails there, on the broken connection)
    bool failed = false;
    std::string bytes;
};
thread_local Batch t_batch;

bool batch_for(const connectorchild_t *cc)
{
    return t_batch.depth > 0 && t_batch.cc == cc && !t_batch.failed;
}

// Writes what the buffer holds. Every operation in it has its record (when
// it wants a response) in the sent-operation table already: on a failure
// they all stay there for the close's flush, which gives back each entry
// once, whatever part of the buffer reached the peer.
int batch_write(connectorchild_t *cc)
{
    static const char fn[] = "connector_send_pending";
    // the records of the messages it carries are saved before it leaves;
    // a save that fails is made again at the record's next release, as a
    // save made at once would be
    dlr_commit_owed();
    if (t_batch.bytes.empty())
        return 0;
    const int len = (int)t_batch.bytes.size();
    int written = -1, err = 0;
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb) {
        errno = 0;
        written = xbwrite(fb, t_batch.bytes.data(), len);
        err = errno;
        fd_fb_release(cc->FD, fb);
    } else {
        err = EBADF;
    }
    t_batch.bytes.clear();
    if (written == len)
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s writing a batch of %d bytes failed, ret %d, errno %d\n", fn,
          cc_name(cc), len, written, err);
    t_batch.failed = true;
    cc_setflags(cc, CC_F_ABORT);
    return -2;
}

// writes the buffer and lets go of the send mark (which may run a flush
// asked for meanwhile): only where no pending list's lock is held
int batch_flush(connectorchild_t *cc)
{
    int rc = batch_write(cc);
    if (t_batch.marked) {
        t_batch.marked = false;
        send_end(cc);
    }
    return rc;
}

} // namespace

extern "C" {

void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event)
{
    if (!cc || !op)
        return;
    bool message = op->flags & OPPENDING_WANTS_RESPONSE;
    mutex_t *lock = message ? cc->pending_messages_lock : cc->pending_replies_lock;
    mutex_lock(lock);
    // an answer for a session that has ended is not kept for a later one
    // (the number moves on under this lock: cc_new_connection)
    const bool stale = !message && op->session_no != 0 &&
                       op->session_no != __atomic_load_n(&cc->session_no, __ATOMIC_ACQUIRE);
    if (!stale)
        pbuf_append(message ? cc->pending_messages : cc->pending_replies, op);
    mutex_unlock(lock);
    if (stale) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s session %llu has ended, dropping its answer trn %d\n",
              "cc_add_pending", cc_name(cc), op->session_no, op->trn);
        oppending_free(op);
        return;
    }
    cc_wakeup(cc, event);
}

} // extern "C"

namespace {

// An answer of a read's batch goes to the writer once what it answers for
// is stored; an answer to requests whose writes failed is not sent (the
// session ends, and the peer sends them again).
void pending_after_commit(void *a, void *b, int committed)
{
    if (committed)
        cc_add_pending((connectorchild_t *)a, (oppending_t *)b, CSM_EVENT_DATA_TO_SEND);
    else
        oppending_free((oppending_t *)b);
}

} // namespace

extern "C" {

int ct_add_pending(connectorthread_t *ct, oppending_t *op)
{
    static const char fn[] = "ct_add_pending";
    if (!ct || !op) {
        oppending_free(op);
        return -1;
    }
    connectorchild_t *cc = ct->cc;
    // an answer given later, on another thread, is for its request's
    // session only
    if (ct->session_no != 0 && !(op->flags & OPPENDING_WANTS_RESPONSE) && !op->qepdu)
        op->session_no = ct->session_no;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s pdu %s a reply, ct is reader? %s writer? %s\n", fn, cc_name(cc),
          (op->flags & OPPENDING_WANTS_RESPONSE) ? "wants" : "does not want",
          yesno(ct->flags & 0x1), yesno(ct->flags & 0x2));
    if (ct->flags & 0x2) {
        connector_send_replies(ct);
        return connector_send_pending(ct, op, 1);
    }
    if (readbatch_t *rb = readbatch_current()) {
        readbatch_after(rb, pending_after_commit, cc, op);
        return 0;
    }
    cc_add_pending(cc, op, CSM_EVENT_DATA_TO_SEND);
    return 0;
}

int cc_opssent_append(connectorchild_t *cc, opsent_t *op)
{
    CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", "cc_opssent_append",
          cc_name(cc), (void *)cc->opssent_lock);
    profiling_start(&op->profdata);
    mutex_lock(cc->opssent_lock);
    opsent_table_append(cc->opssent, op);
    int n = opsent_table_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    return n;
}

int connector_send_pending2(connectorthread_t *ct, oppending_t *op, int check_windowsize,
                            int keep_unwritten, int *unwritten)
{
    static const char fn[] = "connector_send_pending";
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (unwritten)
        *unwritten = 0;
    if (cc->csm)
        CCLOG(cc, XLOG_DEBUG, "%s: %s ct->state 0x%02x\n", fn, cc_name(cc), ct->state);
    else
        CCLOG(cc, XLOG_DEBUG, "%s: %s ct->state 0x%02x reader_state 0x%02x\n", fn, cc_name(cc),
              ct->state, ct->reader_state);
    if (!session_up(ct->state)) {
        // from a pending list the operation waits at the head of its list
        // for the close's flush, which settles its entry
        if (keep_unwritten) {
            if (unwritten)
                *unwritten = 1;
        } else {
            oppending_free(op);
        }
        return -1;
    }
    bool wants = op->flags & OPPENDING_WANTS_RESPONSE;
    if (check_windowsize && wants && !(op->flags & OPPENDING_LOGOUT)) {
        mutex_lock(cc->opssent_lock);
        int sent = opsent_table_size(cc->opssent);
        mutex_unlock(cc->opssent_lock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s opssent size: %d, window size %d\n", fn, cc_name(cc), sent,
              ct->opsmaxoutstanding);
        if (sent >= ct->opsmaxoutstanding) {
            cc_add_pending(cc, op, CSM_EVENT_WINDOW_IS_FULL);
            return 0;
        }
        mutex_lock(cc->pending_messages_lock);
        pbuf_compress(cc->pending_messages);
        int pending = pbuf_size(cc->pending_messages);
        mutex_unlock(cc->pending_messages_lock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s pending messages: %d\n", fn, cc_name(cc), pending);
        if (pending > 0) {
            cc_add_pending(cc, op, CSM_EVENT_WINDOW_IS_FULL);
            return 0;
        }
    }
    bool message = op->flags & OPPENDING_MESSAGE;
    // the id named by a failure, noted before the part may be freed below
    const QE *idqe = message && op->qepdu ? op->qepdu->qe : nullptr;
    char id[sizeof idqe->id_s] = "";
    if (idqe) {
        memcpy(id, idqe->id_s, sizeof id);
        id[sizeof id - 1] = '\0';
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s writing %d bytes: operation=0x%02lx trn=%d flags=0x%02x\n", fn,
          cc_name(cc), (int)op->vbuf.len, op->operation, op->trn, op->flags);
    if (op->flags & OPPENDING_ACTIVITY)
        cc->lastop = ct->now.tv_sec;
    const connconf_t *conf = connector_conf(connector);
    // a throttle or a message delay paces the wire per operation: such an
    // operation goes out on its own, behind what the batch holds
    const bool paced = message && conf && (conf->throttle || conf->msgdelay > 0);
    if (paced && batch_for(cc))
        batch_write(cc);
    opsent_t *record = nullptr;
    if (wants) {
        if (message && conf && conf->throttle)
            throttle_control(conf->throttle, THROTTLETYPE_SEND, connector_name(connector));
        record = opsent_create();
        record->trn = op->trn;
        record->created = ct->now.tv_sec;
        record->expires = ct->now.tv_sec + (conf ? conf->opsentexpires : 30);
        record->operation = op->operation;
        record->qepdu = op->qepdu;
        if (op->flags & OPPENDING_LOGIN)
            record->flags |= OPSENT_LOGIN;
        if (op->flags & OPPENDING_LOGOUT)
            record->flags |= OPSENT_LOGOUT;
        ct->opssent = cc_opssent_append(cc, record);
    } else if (op->qepdu) {
        if ((op->flags & OPPENDING_FINISHES_ENTRY) && op->qepdu->qe) {
            QE *done = op->qepdu->qe;
            connector_clearcurrent(cc, done);
            if (keep_unwritten) {
                // from a pending list the entry is not locked here, and its
                // lock may not be taken inside the list's: settled once the
                // list is let go
                t_finished.push_back(done);
            } else {
                // written at once inside the send, which holds the entry
                done->op_after_unlock = QE_OP_FREE;
            }
        }
        qepdu_free(op->qepdu);
        op->qepdu = nullptr;
    }
    if (!paced && op->vbuf.len > 0 && batch_for(cc) && (t_batch.marked || send_try_begin(cc))) {
        // its record is made: the bytes join the batch
        t_batch.marked = true;
        t_batch.bytes.append(vbuf_notnull(&op->vbuf), op->vbuf.len);
        oppending_free(op);
        return t_batch.bytes.size() >= CT_BATCH_MAX_BYTES ? batch_write(cc) : 0;
    }
    // written at once (another thread holds the connection's send mark):
    // its record's save goes first all the same
    dlr_commit_owed();
    int len = (int)op->vbuf.len;
    int written = -1;
    int err = 0;
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb) {
        errno = 0;
        written = len > 0 ? xbwrite(fb, vbuf_notnull(&op->vbuf), len) : 0;
        err = errno;
        fd_fb_release(cc->FD, fb);
    } else {
        err = EBADF;
    }
    int result = 0;
    if (written != len) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s sending qe `%s' failed, ret %d, errno %d\n", fn, cc_name(cc),
              id, written, err);
        if (written > 0) {
            // The head of the operation is on the wire: it is never
            // written again on this connection. Its record stays for the
            // close's flush when it came from a pending list; written at
            // once, the caller settles the part. The session is closed.
            if (record && !keep_unwritten) {
                mutex_lock(cc->opssent_lock);
                opsent_table_extract_if(
                    cc->opssent, [](opsent_t *o, void *r) { return o == r ? 1 : 0; }, record,
                    nullptr);
                mutex_unlock(cc->opssent_lock);
                // the part goes back to the caller with the result
                record->qepdu = nullptr;
                opsent_free(record);
            }
            cc_setflags(cc, CC_F_ABORT);
            result = -2;
        } else {
            if (record) {
                mutex_lock(cc->opssent_lock);
                opsent_table_extract_if(
                    cc->opssent, [](opsent_t *o, void *r) { return o == r ? 1 : 0; }, record,
                    nullptr);
                mutex_unlock(cc->opssent_lock);
                // the part stays with the operation's owner
                record->qepdu = nullptr;
                opsent_free(record);
            }
            result = !fb || err == EPIPE || err == EBADF ? -2 : -1;
            if (keep_unwritten) {
                if (unwritten)
                    *unwritten = 1;
                return result;
            }
        }
    } else if (message && conf && conf->msgdelay > 0) {
        sleep_msecs(conf->msgdelay); // milliseconds already
    }
    oppending_free(op);
    return result;
}

void ct_batch_begin(connectorthread_t *ct)
{
    if (!ct || !ct->cc)
        return;
    if (t_batch.depth > 0 && t_batch.cc != ct->cc)
        return;
    if (t_batch.depth++ == 0) {
        t_batch.cc = ct->cc;
        t_batch.failed = false;
    }
}

int ct_batch_flush(connectorthread_t *ct)
{
    if (!ct || !ct->cc || t_batch.depth == 0 || t_batch.cc != ct->cc)
        return 0;
    int rc = batch_flush(ct->cc);
    return rc != 0 || t_batch.failed ? -2 : 0;
}

int ct_batch_end(connectorthread_t *ct)
{
    if (!ct || !ct->cc || t_batch.depth == 0 || t_batch.cc != ct->cc)
        return 0;
    int rc = ct_batch_flush(ct);
    if (--t_batch.depth == 0) {
        t_batch.cc = nullptr;
        t_batch.failed = false;
    }
    return rc;
}

int ct_batch_open(connectorthread_t *ct)
{
    return ct && batch_for(ct->cc) ? 1 : 0;
}

int connector_send_pending(connectorthread_t *ct, oppending_t *op, int check_windowsize)
{
    return connector_send_pending2(ct, op, check_windowsize, 0, nullptr);
}

int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_afterwards,
                            int *activity, int maxcount)
{
    pbuf_compress(list);
    while (pbuf_size(list) > 0) {
        oppending_t *op = (oppending_t *)pbuf_extractfirst(list);
        if (!op)
            break;
        int unwritten = 0;
        int rc = connector_send_pending2(ct, op, 0, 1, &unwritten);
        if (unwritten)
            pbuf_insert(list, op);
        if (rc == -2) {
            if (close_afterwards)
                *close_afterwards = 1;
            csm_handle_event(ct->cc->csm, CSM_EVENT_READ_FATAL, nullptr);
            break;
        }
        if (rc < 0)
            break;
        if (activity)
            *activity = 1;
        if (maxcount >= 0 && --maxcount <= 0)
            break;
    }
    pbuf_compress(list);
    return pbuf_size(list);
}

void connector_wait_replies_written(connectorthread_t *ct, int timeout_ms)
{
    if (!ct || !ct->cc || (ct->flags & 0x2))
        return;
    connectorchild_t *cc = ct->cc;
    // answers of the read under way are held until its writes are stored;
    // a read that could not be stored is not answered, and its session
    // ends as the reader ends it
    if (cc_read_commit() != 0) {
        cc_read_unstored(cc, "connector_wait_replies_written");
        return;
    }
    long long until = deadline_now_ms() + timeout_ms;
    for (;;) {
        mutex_lock(cc->pending_replies_lock);
        pbuf_compress(cc->pending_replies);
        int n = pbuf_size(cc->pending_replies);
        mutex_unlock(cc->pending_replies_lock);
        if (n == 0 || deadline_now_ms() >= until || (cc_getflags(cc) & CC_F_TERMINATE) ||
            fb_is_closed(cc->FD))
            return;
        xpause(10);
    }
}

int connector_send_replies(connectorthread_t *ct)
{
    static const char fn[] = "connector_send_replies";
    connectorchild_t *cc = ct->cc;
    int activity = 0, broken = 0;
    mutex_lock(cc->pending_replies_lock);
    pbuf_compress(cc->pending_replies);
    ct->pending_replies = pbuf_size(cc->pending_replies);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s ct->pending_replies %d\n", fn, cc_name(cc), ct->pending_replies);
    if (ct->pending_replies > 0)
        ct->pending_replies =
            connector_send_pendings(ct, cc->pending_replies, &broken, &activity, -1);
    // An empty list tells a thread waiting for its answers that they are
    // on the wire (connector_wait_replies_written): what a batch holds goes
    // out before the list is let go.
    if (activity && batch_for(cc) && batch_write(cc) != 0)
        broken = 1;
    mutex_unlock(cc->pending_replies_lock);
    settle_finished(ct);
    if (broken)
        connector_gentleclose(cc);
    return activity;
}

int connector_send_all_messages(connectorthread_t *ct, int *dobreak)
{
    static const char fn[] = "connector_send_all_messages";
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", fn, cc_name(cc),
          (void *)cc->opssent_lock);
    mutex_lock(cc->opssent_lock);
    int sent = opsent_table_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter sent %d window size %d\n", fn, cc_name(cc), sent,
          ct->opsmaxoutstanding);
    if (sent >= ct->opsmaxoutstanding)
        return -1;
    int activity = 0, broken = 0;
    // the record saves the pass owes go before its writes, not inside the
    // list's lock should the batch fill there
    dlr_commit_owed();
    mutex_lock(cc->pending_messages_lock);
    ct->pending_messages = connector_send_pendings(ct, cc->pending_messages, &broken, &activity,
                                                   ct->opsmaxoutstanding - sent);
    mutex_unlock(cc->pending_messages_lock);
    settle_finished(ct);
    if (broken && dobreak)
        *dobreak = 1;
    return activity ? 1 : 0;
}

int cc_trninc(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    connector_t *c = cc->connector;
    mutex_lock(cc->trnlock);
    int v = cc->trn;
    unsigned next;
    if (c && c->protocol == PROTOCOL_CIMD2) {
        next = (unsigned)v + 2u;
        if (c->subprotocol != SUBPROTOCOL_SMSCI)
            next %= 256u;
    } else {
        next = (unsigned)v + 1u;
    }
    int n = (int)next;
    if (c && c->protocol == PROTOCOL_SMPP && n < 0)
        n = 1;
    cc->trn = n;
    mutex_unlock(cc->trnlock);
    return v;
}

cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags)
{
    if (!cc)
        return nullptr;
    if (flags & CC_WINDOWSIZE_CREATE)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s init\n", "cc_windowsize_init", cc_name(cc));
    // made and freed outside the lock: nothing waits while it is held
    cc_windowsize_t *fresh = nullptr;
    if (flags & CC_WINDOWSIZE_CREATE) {
        fresh = (cc_windowsize_t *)zorv_calloc(1, sizeof *fresh);
        fresh->ws = 1;
        fresh->delta = 1;
    }
    mutex_lock(cc->threadlock);
    cc_windowsize_t *old = cc->wsinfo;
    cc->wsinfo = fresh;
    if (!(flags & CC_WINDOWSIZE_KEEPLOCK))
        mutex_unlock(cc->threadlock);
    zorv_free(old);
    return fresh;
}

void ct_update_windowsize(connectorthread_t *ct, opsent_t *)
{
    static const char fn[] = "ct_update_windowsize";
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    if (!cc || !(connector_getflags(cc->connector, 1) & CONN_F2_WINDOWSIZE_AUTO))
        return;
    cc_windowsize_t *fresh = nullptr;
    struct Step {
        bool measured = false, stepped = false, peak = false;
        int prev = 0, prevavg = 0, ws = 0, avg = 0, newws = 0;
        int usage[CC_WINDOWSIZE_MAX] = {};
    } step;
    mutex_lock(cc->threadlock);
    if (!cc->wsinfo) {
        // made outside the lock
        mutex_unlock(cc->threadlock);
        fresh = (cc_windowsize_t *)zorv_calloc(1, sizeof *fresh);
        fresh->ws = 1;
        fresh->delta = 1;
        mutex_lock(cc->threadlock);
        if (!cc->wsinfo) {
            cc->wsinfo = fresh;
            fresh = nullptr;
        }
    }
    cc_windowsize_t *w = cc->wsinfo;
    if (w->start == 0) {
        w->start = ct->now.tv_sec;
        w->start_msecs = (int)(ct->now.tv_usec / 1000);
        w->nops = 0;
    }
    w->nops++;
    // One step per measuring period: the size changes only when a period
    // ends, so that each size is measured over a whole period.
    if (ct->now.tv_sec - w->start > CC_WINDOWSIZE_PERIOD) {
        long long elapsed = (long long)(ct->now.tv_sec - w->start) * 1000 +
                            (ct->now.tv_usec / 1000 - w->start_msecs);
        long long per100 = elapsed / 100;
        int avg = per100 > 0 ? (int)(w->nops / per100 * 10) : 0;
        w->mps[w->ws] = avg;
        w->start = 0;
        step.measured = true;
        if (w->ws < 2) {
            w->delta = 1;
        } else {
            step.stepped = true;
            step.prev = w->ws - w->delta;
            step.prevavg = w->mps[step.prev];
            step.ws = w->ws;
            step.avg = w->mps[w->ws];
            if (w->mps[w->ws] < w->mps[w->ws - w->delta])
                w->delta = -w->delta;
        }
        w->usage[w->ws]++;
        w->ws += w->delta;
        if (w->ws > CC_WINDOWSIZE_MAX - 1) {
            w->ws = CC_WINDOWSIZE_MAX - 1;
            w->delta = 1;
        }
        step.newws = w->ws;
        if (w->ws > w->wsmax) {
            w->wsmax = w->ws;
            step.peak = true;
            for (int i = 1; i < w->wsmax && i < CC_WINDOWSIZE_MAX; i++)
                step.usage[i] = w->usage[i];
        }
    }
    mutex_unlock(cc->threadlock);
    zorv_free(fresh);
    if (step.stepped)
        CCLOG(cc, XLOG_DEBUG, "%s: %s ws %d gave avg %d new ws %d gave avg %d\n", fn, cc_name(cc),
              step.prev, step.prevavg, step.ws, step.avg);
    if (step.peak) {
        CCLOG(cc, XLOG_INFO, "%s: %s new window size peak of %d\n", fn, cc_name(cc), step.newws);
        for (int i = 1; i < step.newws; i++)
            CCLOG(cc, XLOG_DEBUG, "%s: %s used window size %d: %d times\n", fn, cc_name(cc), i,
                  step.usage[i]);
    }
}

int connector_send(connectorthread_t *ct, QE *qe, connector_event_t *event, vbuf_t *errormessage)
{
    static const char fn[] = "connector_send";
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "connector_send: %s enter\n", cc_name(cc));
    int rc = connector_plugin_before_send(cc, qe, errormessage);
    if (rc != 0) {
        if (event)
            *event = CONNECTOR_EVENT_PLUGIN;
        return rc;
    }
    pbuf_t *parts = pbuf_create(4, 4, PBUF_NOFREE);
    rc = connector_split(cc, parts, qe, event);
    qe_lock(qe);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    for (int i = 0; rc == 0 && i < pbuf_size(parts); i++) {
        qepdu_t *part = (qepdu_t *)pbuf_getat(parts, i);
        CCLOG(cc, XLOG_DEBUG, "%s: %s sending pdu %d\n", fn, cc_name(cc), i + 1);
        int r = connector && connector->func_send ? connector->func_send(ct, part) : -1;
        // taken (0) the part is the protocol's; refused it is freed here
        pbuf_putat(parts, i, nullptr);
        if (r < 0) {
            qepdu_free(part);
            rc = 13;
        } else if (r > 0) {
            qepdu_free(part);
            rc = r;
        }
    }
    // a deferred action settles the entry itself: no failure may touch it
    bool settled = qe->op_after_unlock != QE_OP_NONE;
    qe_unlock(qe, ct);
    for (int i = 0; i < pbuf_size(parts); i++)
        qepdu_free(pbuf_getat(parts, i));
    pbuf_free(parts);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit ret=0x%02x\n", fn, cc_name(cc), rc);
    return settled ? 0 : rc;
}

void ct_send_qe(connectorthread_t *ct, QE *qe)
{
    static const char fn[] = "ct_send_qe";
    connectorchild_t *cc = ct->cc;
    send_begin(cc);
    connector_event_t event = CONNECTOR_EVENT_SEND;
    vbuf_t message;
    vbuf_init0(&message);
    int rc = connector_send(ct, qe, &event, &message);
    if (rc != 0) {
        // Parts handed over before the refused one are written and await
        // their responses, or wait in the pending lists: they go now, or
        // the close's flush would give the entry back a second time (or
        // reach it once it is ended). When a response of it is in hand on
        // the reader, that handler gives it back; the instance still
        // learns of the failure.
        const int in_hand = cc_withdraw_entry(cc, qe);
        connector_retry_or_terminate(cc, in_hand ? nullptr : qe, QAP_SMSCOP_BEFORESEND, event, 0,
                                     rc, message.len ? vbuf_notnull(&message) : nullptr);
    } else {
        mutex_lock(cc->pending_messages_lock);
        pbuf_compress(cc->pending_messages);
        int n = pbuf_size(cc->pending_messages);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s ct->pending_messages %d => %d\n", fn, cc_name(cc),
              ct->pending_messages, n);
        ct->pending_messages = n;
        mutex_unlock(cc->pending_messages_lock);
        cc->nopssentsession++;
    }
    vbuf_freeptr(&message);
    send_end(cc);
}

void cc_foreach_pending(connectorchild_t *cc, cc_pending_pred_t func, void *arg)
{
    if (!cc || !func)
        return;
    mutex_t *locks[2] = {cc->pending_messages_lock, cc->pending_replies_lock};
    pbuf_t *lists[2] = {cc->pending_messages, cc->pending_replies};
    for (int l = 0; l < 2; l++) {
        mutex_lock(locks[l]);
        for (int i = 0; i < pbuf_size(lists[l]); i++) {
            oppending_t *op = (oppending_t *)pbuf_getat(lists[l], i);
            if (op && func(op, arg))
                pbuf_putat(lists[l], i, nullptr);
        }
        pbuf_compress(lists[l]);
        mutex_unlock(locks[l]);
    }
}

int cc_oppending_for_pdu(oppending_t *op, void *arg)
{
    QE *qe = (QE *)arg;
    if (!op || !op->qepdu || !op->qepdu->qe || !qe)
        return 0;
    QE *other = op->qepdu->qe;
    if (other != qe && (!qe->id_s[0] || strcmp(qe_id_s(other), qe_id_s(qe)) != 0))
        return 0;
    return 1;
}

namespace {
struct RemoveArg {
    connectorchild_t *cc;
    QE *qe;
};
int remove_for_qe(oppending_t *op, void *arg)
{
    RemoveArg *r = (RemoveArg *)arg;
    if (!cc_oppending_for_pdu(op, r->qe))
        return 0;
    CCLOG(r->cc, XLOG_DEBUG2, "%s: %s remove oppending for trn %d with qepdu at %p for qe `%s'\n",
          "cc_remove_qe_from_pending", cc_name(r->cc), op->trn, (void *)op->qepdu,
          qe_id_s(r->qe));
    qepdu_free(op->qepdu);
    op->qepdu = nullptr;
    oppending_free(op);
    return 1;
}
} // namespace

void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe)
{
    RemoveArg r{cc, qe};
    cc_foreach_pending(cc, remove_for_qe, &r);
}

QE *connector_queue_extractqe(list_t *list, QE *qe)
{
    if (!list || !qe)
        return nullptr;
    return (QE *)list_extractbyfunc(
        list, [](void *e, const void *arg) { return e == arg ? 1 : 0; }, qe);
}

} // extern "C"

// ==== hooks ===========================================================================

#include "connectorqueue.h"

namespace {

int after_send_hook(connectorthread_t *ct, QE *qe, int operation, int status, const char *text,
                    int flags)
{
    if (!ct || !ct->cc) {
        xlog(XLOG_ERROR, "%s: no session to settle message `%s' on\n", "connector_after_send",
             qe_id_s(qe));
        qe_free(qe);
        return 0;
    }
    vbuf_t buf;
    vbuf_init0(&buf);
    if (text)
        vbuf_append(&buf, text);
    int rc = connector_after_send(ct, qe, operation, status, text ? &buf : nullptr, flags);
    vbuf_freeptr(&buf);
    return rc;
}

void window_reset_hook(connectorchild_t *cc)
{
    if (!cc)
        return;
    int auto_window = connector_getflags(cc->connector, 1) & CONN_F2_WINDOWSIZE_AUTO;
    cc_windowsize_init(cc, auto_window ? CC_WINDOWSIZE_CREATE : 0);
}

} // namespace

extern "C" void connectorout_install_hooks(void)
{
    qe_hooks_t h;
    qe_get_hooks(&h);
    h.after_send = after_send_hook;
    h.queue_delete = connector_queue_delete;
    qe_set_hooks(&h);
    connectorqueue_hooks_t q;
    connectorqueue_get_hooks(&q);
    q.window_reset = window_reset_hook;
    q.remove_qe_from_pending = cc_remove_qe_from_pending;
    connectorqueue_set_hooks(&q);
}
