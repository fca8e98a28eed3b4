// Concatenated-message routing. The entries live in one sorted list behind
// the module lock; look-up with counting, recording and expiry each run as
// one step under it. Targets are copied out under the lock and applied to
// the message outside it.
#include "cmr.h"

#include <bitset>
#include <cstring>
#include <mutex>

#include "confutils.h"
#include "connector.h"
#include "dynconf3.h"
#include "list.h"
#include "log.h"
#include "memory.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "udh.h"
#include "util.h"

namespace {

struct cmrentry_t {
    char *connectorname = nullptr; // owned
    char *sourceaddr = nullptr;    // owned, or NULL
    char *destaddr = nullptr;      // owned, or NULL
    int totpdus = 0;
    int pducount = 0;              // distinct parts seen
    int ref = 0;
    time_t starttime = 0;          // monotonic seconds
    routetarget_t *target = nullptr; // owned
    std::bitset<256> seen;         // part numbers counted
};

// Guards `cmrlist` and every entry in it.
std::mutex cmr_lock;
list_t *cmrlist = nullptr;

void cmr_free(void *p)
{
    cmrentry_t *e = (cmrentry_t *)p;
    if (!e)
        return;
    zorv_free(e->connectorname);
    zorv_free(e->sourceaddr);
    zorv_free(e->destaddr);
    routetarget_free(e->target);
    delete e;
}

int compare_text(const char *a, const char *b)
{
    if (!a || !b)
        return 0; // an absent address matches any
    return strcmp(a, b);
}

int cmrcompare(const void *pa, const void *pb)
{
    const cmrentry_t *a = (const cmrentry_t *)pa, *b = (const cmrentry_t *)pb;
    if (a->ref != b->ref)
        return a->ref < b->ref ? -1 : 1;
    int c = compare_text(a->sourceaddr, b->sourceaddr);
    return c ? c : compare_text(a->destaddr, b->destaddr);
}

// with cmr_lock held
list_t *list_locked()
{
    if (!cmrlist)
        cmrlist = list_create2(LISTTYPE_AVL_PELLAN, cmrcompare, cmr_free, "cmr");
    return cmrlist;
}

const udh_t *concat_header(const QE *qe)
{
    return qe && qe->udh && qe->udh->concatmax > 1 ? qe->udh : nullptr;
}

bool cmr_connector(connector_t *c)
{
    return c && (connector_getflags(c, 0) & CONN_F_CMR);
}

char *dup_or_null(const char *s)
{
    return s ? xstrdup(s) : nullptr;
}

// Counts part seq once; a part without a usable number counts every time.
void count_part(cmrentry_t *e, int seq)
{
    if (seq >= 1 && seq < (int)e->seen.size()) {
        if (e->seen.test(seq))
            return;
        e->seen.set(seq);
    }
    e->pducount++;
}

// The user name and SET: options of the target onto the message: a copy
// of a recorded target carries no URL and no plugin argument.
void apply_target(QE *qe, const routetarget_t *t)
{
    if (t->username && *t->username)
        qe_option_replace(qe, QAP_OPTION_XUSERNAME, t->username);
    routetarget_apply_options(qe, t, "cmr_route");
}

struct Key {
    cmrentry_t e;
    Key(const QE *qe, const udh_t *udh)
    {
        e.ref = udh->concatref;
        e.sourceaddr = (char *)qe_option_get((QE *)qe, QAP_OPTION_SOURCEADDR);
        e.destaddr = (char *)qe_option_get((QE *)qe, QAP_OPTION_DESTADDR);
    }
};

int older_than(void *item, void *arg)
{
    const time_t *limit = (const time_t *)arg;
    return ((cmrentry_t *)item)->starttime < *limit;
}

} // namespace

extern "C" {

connector_t *cmr_route(connectorchild_t *cc, QE *qe)
{
    const udh_t *udh = concat_header(qe);
    if (!udh || !cc || !cmr_connector(cc->connector))
        return nullptr;
    Key key(qe, udh);
    char *name = nullptr;
    routetarget_t *target = nullptr;
    {
        std::lock_guard<std::mutex> g(cmr_lock);
        cmrentry_t *e = (cmrentry_t *)list_find(list_locked(), &key.e);
        if (e) {
            name = xstrdup(e->connectorname);
            target = routetarget_dup(e->target);
            count_part(e, udh->concatseq);
            if (e->pducount >= e->totpdus)
                cmr_free(list_extract(cmrlist, e));
        }
    }
    if (!name) {
        xlog(XLOG_DEBUG2, "%s: %s: no matching entry found for qe %s\n", __func__, cc->nameno,
             qe_id_s(qe));
        return nullptr;
    }
    xlog(XLOG_DEBUG, "%s: %s routing qe %s with destaddr `%s' to connector `%s'\n", __func__,
         cc->nameno, qe_id_s(qe), key.e.destaddr ? key.e.destaddr : "", name);
    apply_target(qe, target);
    routetarget_free(target);
    connector_t *c = connector_getbyname(name);
    zorv_free(name);
    return c;
}

void cmr_add_target(QE *qe, connector_t *in, connector_t *out, const routetarget_t *target)
{
    const udh_t *udh = concat_header(qe);
    if (!udh || !out || !cmr_connector(in))
        return;
    xlog(XLOG_DEBUG, "%s: %s add entry for qe %s to %s\n", __func__, in->name, qe_id_s(qe),
         out->name);
    Key key(qe, udh);
    std::lock_guard<std::mutex> g(cmr_lock);
    cmrentry_t *e = (cmrentry_t *)list_find(list_locked(), &key.e);
    if (e) {
        // a later part routed afresh (its recorded connector went away):
        // the parts still to come follow it, and the parts seen stay counted
        zorv_free(e->connectorname);
        e->connectorname = xstrdup(out->name);
        routetarget_free(e->target);
        e->target = routetarget_dup(target);
    } else {
        e = new cmrentry_t;
        e->connectorname = xstrdup(out->name);
        e->sourceaddr = dup_or_null(key.e.sourceaddr);
        e->destaddr = dup_or_null(key.e.destaddr);
        e->totpdus = udh->concatmax;
        e->ref = udh->concatref;
        e->starttime = get_timing_secs();
        e->target = routetarget_dup(target);
        list_insert(cmrlist, e);
    }
    count_part(e, udh->concatseq);
    if (e->pducount >= e->totpdus)
        cmr_free(list_extract(cmrlist, e));
}

void cmr_add(QE *qe, connector_t *in, connector_t *out)
{
    cmr_add_target(qe, in, out, nullptr);
}

int cmr_expire_at(time_t now, long lifetime)
{
    if (lifetime <= 0)
        return 0;
    time_t limit = now - lifetime;
    pbuf_t *expired = nullptr;
    {
        std::lock_guard<std::mutex> g(cmr_lock);
        if (!cmrlist || list_size(cmrlist) == 0)
            return 0;
        expired = list_extractall(cmrlist, older_than, &limit);
    }
    int n = pbuf_size(expired);
    for (int i = 0; i < n; i++)
        cmr_free(pbuf_getat(expired, i));
    pbuf_free(expired);
    if (n)
        xlog(XLOG_DEBUG, "%s: %d expired\n", "cmr_expire", n);
    return n;
}

void cmr_expire(void)
{
    cmr_expire_at(get_timing_secs(), dynconf3_get_long_value(nullptr, CONF_CMREXPIRE, 60));
}

int cmr_size(void)
{
    std::lock_guard<std::mutex> g(cmr_lock);
    return list_size(cmrlist);
}

void cmr_destroy(void)
{
    list_t *l;
    {
        std::lock_guard<std::mutex> g(cmr_lock);
        l = cmrlist;
        cmrlist = nullptr;
    }
    list_destroy(l);
}

} // extern "C"
