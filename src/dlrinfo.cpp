// The record types of delivery reports: the record kept per message, the
// incoming report and the message reference of cancel searches. Kept apart
// from the records' indexes (dlr.cpp) so that the stores and the tests that
// only build records do not link the indexes.
#include "dlr.h"

#include <initializer_list>

#include <cstring>

#include "connector.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "kwstoretype.h"
#include "log.h"
#include "memory.h"
#include "queue.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// an instance's lines are also written at its connector's DLR_LOGLEVEL
#define log_for(cc, flags, ...)                                                                  \
    ((cc) ? xlog_cb(cc_logcb, (cc), nullptr, (flags), __VA_ARGS__) : xlog((flags), __VA_ARGS__))

// The ton and npi left at zero by calloc are overwritten with the NOT_SET values, so an address
// nobody filled in doesn't pass for one with type 0.
typed_address_t *typed_address_create()
{
    typed_address_t *a = (typed_address_t *)zorv_calloc(1, sizeof(typed_address_t));
    a->ton = QAP_ADDRTON_NOT_SET;
    a->npi = QAP_ADDRNPI_NOT_SET;
    vbuf_init0(&a->address);
    return a;
}

void typed_address_free(typed_address_t *a)
{
    if (!a)
        return;
    vbuf_freeptr(&a->address);
    zorv_free(a);
}

} // namespace

extern "C" {

// Both typed addresses are allocated here, so they exist even while unfilled; the plain strings
// start as null. The caller owns the record and gives it back through dlr_free.
dlr_t *dlr_create(void)
{
    dlr_t *d = (dlr_t *)zorv_calloc(1, sizeof(dlr_t));
    d->sourceaddrin = typed_address_create();
    d->destaddrin = typed_address_create();
    // the option set starts without storage: most records carry none
    memset(&d->options, 0, sizeof d->options);
    return d;
}

void dlr_free(dlr_t *d)
{
    if (!d)
        return;
    // Each of these strings must be null or a heap copy owned by the record. keyword_without_0 is
    // left out because it points into keyword and has no storage of its own.
    for (char *s : {d->id, d->sourceaddr, d->destaddr, d->keyword, d->keywordin,
                    d->connectorname, d->route, d->xusername, d->dlraddress, d->dlrpid,
                    d->pluginarg, d->filename, d->remoteip, d->accepted_connector,
                    d->accepted_account})
        zorv_free(s);
    typed_address_free(d->sourceaddrin);
    typed_address_free(d->destaddrin);
    pbuf_free(d->parts);
    // The option set is embedded in the record, so only its contents are destroyed, and that must
    // come before the record itself is freed.
    qap_oh_destroy(&d->options);
    zorv_free(d);
}

// Keeps a copy of the keyword plus a pointer past its leading zeros: "00120" gives "120", and
// "000" gives an empty string, not null. A null or empty keyword clears both fields. Any pointer
// taken earlier from either field is invalid after the call.
void dlr_set_keyword(dlr_t *d, const char *keyword)
{
    if (!d)
        return;
    zorv_free(d->keyword);
    d->keyword = keyword && *keyword ? xstrdup(keyword) : nullptr;
    const char *k = d->keyword;
    if (k)
        while (*k == '0')
            k++;
    d->keyword_without_0 = k;
}

dlrinfo_t *dlrinfo_create(void)
{
    dlrinfo_t *info = (dlrinfo_t *)zorv_calloc(1, sizeof(dlrinfo_t));
    // These three start at -1 because calloc's 0 could be taken for a reported value.
    info->bufferedstatus = -1;
    info->network_error = -1;
    info->npdus = -1;
    // dlrinfo_free walks the same list, so a buffer added here must be added there too.
    for (vbuf_t *v : {&info->keyword, &info->err, &info->infotext, &info->mcc, &info->mnc,
                      &info->msc, &info->imsi, &info->sourceaddr, &info->destaddr,
                      &info->statustext, &info->service_type, &info->part_id})
        vbuf_init0(v);
    return info;
}

void dlrinfo_free(dlrinfo_t *info)
{
    if (!info)
        return;
    for (vbuf_t *v : {&info->keyword, &info->err, &info->infotext, &info->mcc, &info->mnc,
                      &info->msc, &info->imsi, &info->sourceaddr, &info->destaddr,
                      &info->statustext, &info->service_type, &info->part_id})
        vbuf_freeptr(v);
    zorv_free(info->mess);
    zorv_free(info->proxydata);
    // The callback runs only when both it and its argument are set, and it receives the argument
    // alone, not the report.
    if (info->later_free && info->later_arg)
        info->later_free(info->later_arg);
    zorv_free(info);
}

// Both strings are copied and null stays null. Unlike in dlr_set_keyword, an empty string is kept
// as an empty copy.
dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword)
{
    dlr_messageinfo_t *m = (dlr_messageinfo_t *)zorv_calloc(1, sizeof(dlr_messageinfo_t));
    m->id = id ? xstrdup(id) : nullptr;
    m->keyword = keyword ? xstrdup(keyword) : nullptr;
    return m;
}

// The entry's kw becomes the id and its kw_out the keyword. Strings are copied, so the result
// doesn't depend on the entry's lifetime. Flags stay zero, so freeing the result touches no queue
// unless DLR_MESSAGEINFO_LOCAL is set later.
dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(const kwentry_t *entry)
{
    if (!entry)
        return nullptr;
    dlr_messageinfo_t *m = dlr_messageinfo_create(entry->kw, entry->kw_out);
    m->sent_at = entry->sent_at;
    m->qeid_s = entry->qeid_s ? xstrdup(entry->qeid_s) : nullptr;
    return m;
}

// More than a destructor: for a reference flagged DLR_MESSAGEINFO_LOCAL that has an id, freeing it
// also pulls the message out of its connector's queue and ends it as deleted. Drop such a
// reference only when the message is meant to be cancelled.
void dlr_messageinfo_free(void *obj)
{
    static const char fn[] = "dlr_messageinfo_free";
    dlr_messageinfo_t *m = (dlr_messageinfo_t *)obj;
    if (!m)
        return;
    if (m->dlr)
        dlr_release(m->dlr);
    // This has to run before the strings are freed, since the id is both the search key and part
    // of the log lines.
    if ((m->flags & DLR_MESSAGEINFO_LOCAL) && m->id) {
        const char *name = cc_name(m->cc);
        log_for(m->cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s looking for qe %s\n", fn, name, m->id);
        connector_t *target = nullptr;
        int status = 0;
        // the search already checked the owner: any user's message is taken
        QE *qe = connector_queue_extractid_anywhere(m->id, nullptr, 1, &status, &target, nullptr);
        if (qe) {
            log_for(m->cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s got qe %p for id %s on connector `%s'\n", fn,
                 name, (void *)qe, m->id, target ? connector_name(target) : "");
            // The message is ended on behalf of the connector it was found on; m->cc stands in
            // when there is no target or it yields no dummy child.
            connectorchild_t *cc = target ? connector_getdummychild(target) : nullptr;
            connector_terminateqe(cc ? cc : m->cc, qe, CONNECTOR_EVENT_DELETE, 0,
                                  QAP_STATUS_DELETED, 0);
        }
    }
    for (char *s : {m->id, m->keyword, m->destaddr, m->sourceaddr, m->qeid_s})
        zorv_free(s);
    zorv_free(m);
}

} // extern "C"
