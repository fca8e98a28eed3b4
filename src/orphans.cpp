// The orphan list. One module lock guards the list pointer and every step
// that needs several list operations at once; the list's own locks guard
// each single operation. Everything that may block or call into other
// modules (store writes, termination, routing) runs without the module
// lock, on entries already taken out of the list.
#include "orphans.h"

#include <atomic>
#include <mutex>

#include "confutils.h"
#include "connector.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "dynconf3.h"
#include "list.h"
#include "log.h"
#include "pbuf.h"
#include "qap.h"
#include "qe-db.h"
#include "queue.h"
#include "queuetype.h"
#include "readbatch.h"
#include "util.h"
#include "vbuf.h"

int orphans_maxsize = 10000;

namespace {

constexpr int kDefaultSize = 10000;
constexpr int kExpireEvery = 10; // a pass, then this many calls without one

// Guards `orphans` (the pointer and multi-step work on the list) and the
// fallback instance. Not a spin lock: orphans_foreach callers write the
// XML export under it. Taken before the list's own locks.
std::mutex lock;
list_t *orphans = nullptr;
// the instance "orphans,-1" of an unregistered connector "none": the
// termination and log lines of orphans whose receiving connector is gone
connector_t *fallback_connector = nullptr;
std::atomic<int> expire_countdown{0};

void free_qe(void *qe)
{
    qe_free((QE *)qe);
}

list_t *new_list()
{
    return list_create2(LISTTYPE_LL, nullptr, free_qe, "orphans");
}

// with the lock held
void ensure_locked()
{
    if (!orphans)
        orphans = new_list();
    if (!fallback_connector) {
        fallback_connector = connector_create("none");
        connectorchild_t *cc = fallback_connector->dummychild;
        cc->namenobuf.len = 0;
        vbuf_append(&cc->namenobuf, "orphans,-1");
        cc->nameno = cc->namenobuf.ptr;
    }
}

connectorchild_t *fallback_instance()
{
    lock.lock();
    ensure_locked();
    connectorchild_t *cc = fallback_connector->dummychild;
    lock.unlock();
    return cc;
}

// The base instance of the orphan's receiving connector, or the fallback.
connectorchild_t *home_instance(QE *qe)
{
    const char *name = qe_option_get(qe, QAP_OPTION_CONNECTOR);
    connector_t *c = name && *name ? connector_getbyname(name) : nullptr;
    connectorchild_t *cc = c ? connector_getdummychild(c) : nullptr;
    return cc ? cc : fallback_instance();
}

void terminate_orphaned(connectorchild_t *cc, QE *qe)
{
    connector_terminateqe(cc, qe, CONNECTOR_EVENT_EXPIRE, 0, QAP_STATUS_ORPHANED, 0);
}

struct Pred {
    orphans_func_t func;
    void *arg;
};

int pred_find(void *qe, const void *arg)
{
    const Pred *p = (const Pred *)arg;
    return p->func((QE *)qe, p->arg);
}

void pred_walk(void *qe, void *arg)
{
    const Pred *p = (const Pred *)arg;
    p->func((QE *)qe, p->arg);
}

int take_all(void *, void *)
{
    return 1;
}

int take_expired(void *item, void *arg)
{
    time_t at = qe_expire_at((const QE *)item);
    return at != 0 && at < *(const time_t *)arg;
}

bool on_hold(const QE *qe, const struct timeval &now)
{
    return tv_compare(&qe->holduntil, &now) > 0;
}

void for_each_entry(pbuf_t *entries, void (*func)(QE *qe, void *arg), void *arg)
{
    for (int i = 0; i < pbuf_size(entries); i++)
        func((QE *)pbuf_getat(entries, i), arg);
    pbuf_free(entries);
}

// Lists it; the oldest beyond the size are ended.
void list_orphan(QE *qe)
{
    pbuf_t *overflow = pbuf_create(4, 8, PBUF_NOFREE);
    lock.lock();
    ensure_locked();
    list_insertx(orphans, qe);
    while (list_size(orphans) > orphans_maxsize) {
        QE *oldest = (QE *)list_extractfirst(orphans);
        if (!oldest)
            break;
        pbuf_append(overflow, oldest);
    }
    lock.unlock();
    for_each_entry(
        overflow, [](QE *old, void *) { terminate_orphaned(home_instance(old), old); }, nullptr);
}

void list_after_commit(void *a, void *, int committed)
{
    QE *qe = (QE *)a;
    if (committed)
        list_orphan(qe);
    else
        qe_free2(qe, 0);
}

} // namespace

extern "C" {

list_t *orphans_init(void)
{
    lock.lock();
    orphans_maxsize = kDefaultSize;
    ensure_locked();
    list_t *l = orphans;
    lock.unlock();
    expire_countdown = 0;
    return l;
}

void orphans_refresh(dynconf3_t *snapshot)
{
    long size = dynconf3_get_long_value(snapshot, CONF_ORPHANSSIZE, kDefaultSize);
    if (size < 0)
        size = 0;
    if (size > 0x7fffffff)
        size = 0x7fffffff;
    lock.lock();
    orphans_maxsize = (int)size;
    lock.unlock();
    xlog(LOGFAC_ORPHANS | XLOG_DEBUG, "%s: orphans size=%d\n", __func__, (int)size);
}

void orphan_add(QE *qe, int saveit)
{
    if (!qe)
        return;
    xlog(LOGFAC_ORPHANS | XLOG_DEBUG, "%s: id %s, current list size %d\n", __func__, qe_id_s(qe),
         orphans_size());
    if (saveit)
        qe_db_save(nullptr, qe, nullptr);
    // A reader's read writes it with the read's other stores: listed only
    // once that is done, or a reroute could send it and delete its stored
    // copy before the read's commit wrote it back (sent again after a
    // restart). Not stored, it was never taken.
    readbatch_t *rb = saveit ? readbatch_current() : nullptr;
    if (rb)
        readbatch_after(rb, list_after_commit, qe, nullptr);
    else
        list_orphan(qe);
    xlog(LOGFAC_ORPHANS | XLOG_DEBUG2, "%s: exit\n", __func__);
}

void orphans_expire(void)
{
    if (expire_countdown.fetch_sub(1) > 0)
        return;
    expire_countdown = kExpireEvery;
    time_t now = xgetsecs2(nullptr);
    lock.lock();
    xlog(LOGFAC_ORPHANS | XLOG_DEBUG2, "%s: looking for expired orphans, current count is %d\n",
         __func__, list_size(orphans));
    pbuf_t *expired = orphans ? list_extractall(orphans, take_expired, &now) : nullptr;
    lock.unlock();
    connectorchild_t *cc = fallback_instance();
    for_each_entry(
        expired, [](QE *qe, void *arg) { connector_doexpire(qe, (connectorchild_t *)arg); }, cc);
}

void orphans_reroute(void)
{
    lock.lock();
    list_t *old = orphans;
    orphans = new_list();
    ensure_locked();
    lock.unlock();
    if (!old)
        return;
    struct timeval now{};
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    tv_assign2(&now, (long)secs, usecs);
    // the drained list is no longer reachable by any other thread
    for (QE *qe; (qe = (QE *)list_extractfirst(old)) != nullptr;) {
        if (on_hold(qe, now)) {
            lock.lock();
            list_insertx(orphans, qe);
            lock.unlock();
        } else {
            connector_doroute2(home_instance(qe), qe, 256, nullptr);
        }
    }
    list_destroy(old);
}

int orphans_clear(connectorchild_t *cc)
{
    pbuf_t *taken = nullptr;
    if (connector_havepermission(cc, 0xbffff)) {
        lock.lock();
        taken = orphans ? list_extractall(orphans, take_all, nullptr) : nullptr;
        lock.unlock();
    } else {
        vbuf_t user;
        vbuf_init0(&user);
        connector_get_username(cc, &user);
        isnode_t node{};
        node.username = &user;
        auto mine = [](void *qe, void *arg) { return connector_isnodeid((QE *)qe, arg); };
        lock.lock();
        taken = orphans ? list_extractall(orphans, mine, &node) : nullptr;
        lock.unlock();
        vbuf_freeptr(&user);
    }
    for_each_entry(
        taken, [](QE *qe, void *arg) { terminate_orphaned((connectorchild_t *)arg, qe); }, cc);
    return 0;
}

void orphans_flush(int flush)
{
    lock.lock();
    list_t *old = orphans;
    orphans = new_list();
    ensure_locked();
    connectorchild_t *cc = fallback_connector->dummychild;
    lock.unlock();
    queue_clear(cc, old, flush);
    list_destroy(old);
}

void orphans_foreach(orphans_func_t func, void *arg, int do_unlock)
{
    lock.lock();
    if (orphans && func) {
        Pred p{func, arg};
        list_foreach(orphans, pred_walk, &p);
    }
    if (do_unlock)
        lock.unlock();
}

void orphans_unlock(void)
{
    lock.unlock();
}

QE *orphans_extract(orphans_func_t func, void *arg)
{
    if (!func)
        return nullptr;
    Pred p{func, arg};
    lock.lock();
    QE *qe = orphans ? (QE *)list_extractbyfunc(orphans, pred_find, &p) : nullptr;
    lock.unlock();
    return qe;
}

int orphans_size(void)
{
    lock.lock();
    int n = list_size(orphans);
    lock.unlock();
    return n;
}

void orphans_cleanup(void)
{
    lock.lock();
    list_t *old = orphans;
    orphans = nullptr;
    connector_t *c = fallback_connector;
    fallback_connector = nullptr;
    lock.unlock();
    list_destroy(old);
    connector_free(c);
}

} // extern "C"
