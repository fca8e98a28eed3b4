// Connector queues, taking the next entry to send, and the operations on
// queued entries (see connectorqueue.h).
#include "connectorqueue.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "access.h"
#include "accesstype.h"
#include "charset.h"
#include "confutils.h"
#include "connectorutil.h"
#include "csm.h"
#include "dlr.h"
#include "dns.h"
#include "dynconf3.h"
#include "kwstore.h"
#include "list.h"
#include "log.h"
#include "memory.h"
#include "notifier.h"
#include "orphans.h"
#include "pbuf.h"
#include "periodiclog.h"
#include "profiling.h"
#include "proxytype.h"
#include "qe-db.h"
#include "queue.h"
#include "queuetype.h"
#include "readbatch.h"
#include "routelog.h"
#include "string.h"
#include "tree.h"
#include "udh.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// Unset hooks are null, and each place that calls one tests it and has a fallback or does without.
// The struct is copied without a lock, so the hooks have to be in place before other threads use
// the queues.
connectorqueue_hooks_t g_hooks = {};
// On by default. Relaxed order is enough since no other data is published through the flag.
std::atomic<int> g_persist{1};

const char *conn_name_or_empty(const connector_t *c)
{
    return c && c->name ? c->name : "";
}

// a vbuf over a C string, for trie keys (not to be freed)
vbuf_t key_of(const char *s)
{
    vbuf_t v{};
    v.ptr = const_cast<char *>(s);
    v.len = (uint32_t)strlen(s);
    return v;
}

const char *or_empty(const char *s)
{
    return s ? s : "";
}

// NULL, the empty string and a single space all name the general queue. Two spaces would be taken
// as a user name.
bool is_general(const char *username)
{
    return !username || !*username || (username[0] == ' ' && username[1] == '\0');
}

// An entry without the option has priority 3. Smaller numbers come first in queuecompare.
int qpriority_of(const QE *qe)
{
    return qe_option_getint(qe, QAP_OPTION_QPRIORITY, 3);
}

// The order is that of queuecompare. The list owns its entries: those still in it when it is
// destroyed are freed by the given function.
list_t *new_queue()
{
    return list_create2(LISTTYPE_AVL_PELLAN, queuecompare, [](void *qe) { qe_free2((QE *)qe, 0); },
                        "connector_getqueue_for");
}

// Every queue of the connector, the general one first (its key " " comes
// before the user names in the trie's byte order). The queues live until
// the connector is freed, so the pointers stay valid without queuelock.
std::vector<list_t *> all_queues(connector_t *connector)
{
    std::vector<list_t *> out;
    if (!connector)
        return out;
    // The lock covers the walk of the trie, into which connector_getqueue_for may be adding a new
    // user's queue. The vector is a snapshot: a queue made after the unlock is not in it.
    mutex_lock(connector->queuelock);
    if (connector->queue)
        out.push_back(connector->queue);
    if (connector->queues)
        tree_foreach(
            connector->queues,
            [](void *list, void *arg) { ((std::vector<list_t *> *)arg)->push_back((list_t *)list); },
            &out);
    mutex_unlock(connector->queuelock);
    return out;
}

// The dummy instance stands in for the connector in log lines.
connectorchild_t *dummy_of(connector_t *connector)
{
    return connector ? connector->dummychild : nullptr;
}

// The entry is gone after this call. The hook takes it over, and without a hook it is freed with
// no event written.
void terminate(connectorchild_t *cc, QE *qe, connector_event_t event, int status)
{
    if (g_hooks.terminateqe)
        g_hooks.terminateqe(cc, qe, event, 0, status, 0);
    else
        qe_free(qe);
}

// 64 bits throughout, as the seconds times a million do not fit into 32. {2, 500000} becomes
// 2500000.
int64_t tv_usecs(const struct timeval &tv)
{
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

// Strictly before: equal times give false, so an entry held until exactly now is due.
bool tv_before(const struct timeval &a, const struct timeval &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

struct timeval now_tv()
{
    struct timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

} // namespace

extern "C" {

// ==== hooks and settings ===============================================================

void connectorqueue_set_hooks(const connectorqueue_hooks_t *hooks)
{
    // NULL puts back the empty set, and with it the fallbacks.
    if (hooks)
        g_hooks = *hooks;
    else
        g_hooks = connectorqueue_hooks_t{};
}

void connectorqueue_get_hooks(connectorqueue_hooks_t *hooks)
{
    if (hooks)
        *hooks = g_hooks;
}

void connectorqueue_set_persistfiles(int on)
{
    g_persist.store(on ? 1 : 0, std::memory_order_relaxed);
}

int connectorqueue_get_persistfiles(void)
{
    return g_persist.load(std::memory_order_relaxed);
}

// ==== queue order ======================================================================

int queuecompare(const void *a, const void *b)
{
    // Sorted by priority, then hold, then retry offset, then id. Priority 1 held until 100 comes
    // before priority 3 held until 50. These fields must not change while an entry is in a list,
    // or the tree could no longer find it; callers take it out, change it and insert it again.
    const QE *x = (const QE *)a, *y = (const QE *)b;
    // The same id means the same entry, whatever the other fields say, so this test goes first.
    if (x == y || x->id_private == y->id_private)
        return 0;
    int px = qpriority_of(x), py = qpriority_of(y);
    if (px != py)
        return px < py ? -1 : 1;
    if (x->holduntil.tv_sec != y->holduntil.tv_sec)
        return x->holduntil.tv_sec < y->holduntil.tv_sec ? -1 : 1;
    if (x->holduntil.tv_usec != y->holduntil.tv_usec)
        return x->holduntil.tv_usec < y->holduntil.tv_usec ? -1 : 1;
    // connector_get_retry_offset counts upwards, so among entries of equal priority and hold the
    // one retried last goes behind those retried before it.
    if (x->retry_offset != y->retry_offset)
        return x->retry_offset < y->retry_offset ? -1 : 1;
    return x->id_private < y->id_private ? -1 : 1;
}

void qe_mergeinfo_free(void *p)
{
    qe_mergeinfo_t *m = (qe_mergeinfo_t *)p;
    if (!m)
        return;
    // the parts belong to whoever took them out; only the record goes
    profiling_release(&m->profdata);
    zorv_free(m->parts);
    zorv_free(m);
}

// ==== finding a queue ==================================================================

list_t *connector_getqueue_for(connector_t *connector, QE *, int createit, const char *username,
                               list_t **list2)
{
    // Cleared before the first return, so the caller can test it after a failure too.
    if (list2)
        *list2 = nullptr;
    if (!connector || !connector->queuelock)
        return nullptr;
    list_t *list = nullptr;
    list_t *created = nullptr;
    bool general = is_general(username);
    // The general queue, once made, stays until the connector is freed:
    // found without queuelock, which every sender and enqueue of the
    // connector would take (it is stored with an atomic store under it).
    list = general ? __atomic_load_n(&connector->queue, __ATOMIC_ACQUIRE) : nullptr;
    if (!list) {
        mutex_lock(connector->queuelock);
        if (general) {
            // Looked at again under the lock: another thread may have made the queue since the
            // load above. Without this second look two queues could be made and the entries in one
            // of them lost from view.
            if (!connector->queue && createit) {
                created = new_queue();
                __atomic_store_n(&connector->queue, created, __ATOMIC_RELEASE);
            }
            list = connector->queue;
        } else {
            vbuf_t key = key_of(username);
            list = (list_t *)tree_getvalue(connector->queues, &key);
            if (!list && createit) {
                list = created = new_queue();
                tree_setvalue(connector->queues, &key, list);
            }
            // A reader on an INCOMING connector also serves the general queue. If the user has a
            // queue, that is returned with the general one in list2. If not, the general one is
            // returned and list2 stays NULL, so the same queue is not given twice.
            if (!createit && connector->type == CONNECTOR_TYPE_INCOMING) {
                if (list) {
                    if (list2)
                        *list2 = connector->queue;
                } else {
                    list = connector->queue;
                }
            }
        }
        mutex_unlock(connector->queuelock);
    }
    // Logged after the unlock, so that queuelock is not held while a line is written.
    connectorchild_t *dummy = dummy_of(connector);
    if (created)
        CCLOG(dummy, XLOG_DEBUG, "%s: %s creating new queue list at %p for user `%s'\n",
              "connector_getqueue_for", cc_name(dummy), (void *)created,
              general ? " " : username);
    // the size takes the queue's lock: CCLOG works it out only for a line
    // that is written
    CCLOG(dummy, XLOG_DEBUG2, "%s: %s done, returning list keyed `%s' at %p, size %d\n",
          "connector_getqueue_for", cc_name(dummy), general ? " " : username, (void *)list,
          list ? list_size(list) : 0);
    return list;
}

// Finds the queue by user name on INCOMING connectors; other types use the general queue. With qe
// the name is the entry's, for storing it, and without qe it is the session's, for reading.
list_t *connector_getqueue(connectorchild_t *cc, QE *qe, int createit, list_t **list2,
                           vbuf_t *usernamebuf)
{
    if (list2)
        *list2 = nullptr;
    if (!cc || !cc->connector)
        return nullptr;
    connector_t *connector = cc->connector;
    char space[128];
    vbuf_t user;
    vbuf_initbuf(&user, space, sizeof space);
    if (connector->type == CONNECTOR_TYPE_INCOMING) {
        if (qe) {
            // An entry bound to an instance goes to the general queue even if it carries a user
            // name; the instance number decides who sends it.
            if (qe->instance < 0 && qe->xusername.len > 0)
                vbuf_append2(&user, qe->xusername.ptr, (int)qe->xusername.len);
        } else {
            connector_get_username(cc, &user);
        }
    }
    // The caller's buffer is emptied first, so it holds just the name used for this lookup, or an
    // empty string for the general queue.
    if (usernamebuf) {
        usernamebuf->len = 0;
        if (usernamebuf->ptr)
            usernamebuf->ptr[0] = '\0';
        vbuf_append2(usernamebuf, user.ptr ? user.ptr : "", (int)user.len);
    }
    list_t *list = connector_getqueue_for(connector, qe, createit, vbuf_notnull(&user), list2);
    // Freed after the lookup, which reads the name from this buffer.
    vbuf_freeptr(&user);
    return list;
}

// ==== enqueue ==========================================================================

} // extern "C"

namespace {

// The queue an entry is to join; NULL (the entry freed) when there is none.
list_t *queue_for(connectorchild_t *cc, QE *qe)
{
    list_t *list = connector_getqueue(cc, qe, 1, nullptr, nullptr);
    if (!list)
        qe_free2(qe, 0);
    return list;
}

// An entry's write to the store, and then its place in the queue: apart,
// so that a read's entries join their queues only once the read's batch
// is stored (readbatch.h), where a sender may take them.
int store_for_list(connectorchild_t *cc, QE *qe, list_t *list, vbuf_t *buf, int saveit)
{
    CCLOG(cc, XLOG_DEBUG, "%s: %s adding qe %s at %p to list with %d entries\n",
          "connector_add_to_list", cc_name(cc), qe_id_s(qe), (void *)qe, list_size(list));
    // Saving is skipped when the caller does not want it and for an entry marked post_response.
    // After a return of -1 the entry no longer exists.
    if (saveit && !qe->post_response && qe_db_save(cc ? cc->connector : nullptr, qe, buf) != 0) {
        // the write failed: nothing of it is in the store
        qe_free2(qe, 0);
        return -1;
    }
    return 0;
}

void insert_in_list(connectorchild_t *cc, QE *qe, list_t *list)
{
    connector_t *connector = cc ? cc->connector : nullptr;
    time_t expires = qe_expire_at(qe);
    // expire_at holds the earliest expiry of the connector. An entry that expires at 300 lowers
    // 500 to 300, one that expires at 800 changes nothing, and an entry without an expiry is not
    // counted.
    if (expires > 0) {
        mutex_lock(connector->expire_at_lock);
        time_t before = connector->expire_at;
        bool lowered = expires < before;
        if (lowered)
            connector->expire_at = expires;
        mutex_unlock(connector->expire_at_lock);
        if (lowered)
            CCLOG(cc, XLOG_DEBUG, "%s: %s next expire changed from %ld to %ld\n",
                  "connector_add_to_list", cc_name(cc), (long)before, (long)expires);
    }
    // All that reads or changes the entry comes before the insertion. Once it is in the list,
    // another thread may take it, send it and free it.
    profiling_start(&qe->profdata);
    notify_queue_size(cc);
    list_insertx(list, qe);
}

} // namespace

extern "C" {

// Uses up the entry: queued on 0, freed on -1. The write to the store comes before the insertion,
// so no sender takes an entry whose write then fails.
int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *buf, int saveit)
{
    if (!qe)
        return 0;
    list_t *list = queue_for(cc, qe);
    if (!list)
        return -1;
    int rc = store_for_list(cc, qe, list, buf, saveit);
    if (rc == 0)
        insert_in_list(cc, qe, list);
    return rc;
}

} // extern "C"

namespace {

// An entry in an OUTGOING connector's shared queue that may go now and
// names no session's address: whichever instance looks first takes it.
bool any_instance_may_send(connector_t *connector, QE *qe)
{
    if (connector->type != CONNECTOR_TYPE_OUTGOING || qe->instance >= 0)
        return false;
    const int f0 = connector_getflags(connector, 0);
    // With CONN_F_MX an instance can take an entry only if the domain's sessions allow it, and
    // with CONN_F2_MERGE an entry may have to wait for its other parts. One woken instance might
    // so be unable to send, and all are told instead.
    if ((f0 & CONN_F_MX) || (connector_getflags(connector, 1) & CONN_F2_MERGE))
        return false;
    const char *ip = qe_option_get(qe, QAP_OPTION_REMOTEIP_OUT);
    if (ip && *ip)
        return false;
    // An entry still on hold is no work for one idle instance now, so it does not qualify.
    return !tv_before(now_tv(), qe->holduntil);
}

// The news of an entry in an internal queue: the instance it is bound
// to, one idle instance when any may send it now, else every instance.
void wake_for(connector_t *connector, connectorchild_t *cc, bool bound, bool anyone)
{
    if (bound)
        cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
    else if (anyone)
        connector_wakeup_one(connector);
    else
        connector_wakeup(connector, CSM_EVENT_ENTRY_IN_QUEUE);
}

// An entry of a read's batch, stored with it, joins its queue.
void insert_after_commit(void *a, void *b, int committed)
{
    auto *cc = (connectorchild_t *)a;
    QE *qe = (QE *)b;
    if (!committed) {
        // A report passed on for a proxy partner was not stored: its record
        // stays for the receipt the peer sends again, not finished as the
        // free hook would finish one whose report was answered.
        dlr_proxydata_unreported(qe);
        qe_free2(qe, 0);
        return;
    }
    connector_t *connector = cc->connector;
    // add_to_user passed either the instance the entry is bound to or the dummy one, so comparing
    // with the dummy recovers which it was.
    const bool bound = cc != connector_getdummychild(connector);
    // Worked out before the insertion, after which the entry may already be gone.
    bool anyone = !bound && any_instance_may_send(connector, qe);
    // found again rather than kept: the commit came between
    list_t *list = queue_for(cc, qe);
    if (!list)
        return;
    insert_in_list(cc, qe, list);
    wake_for(connector, cc, bound, anyone);
}

// wake 0: the caller selects on an instance of this connector holding its
// condition's mutex, and the entry is held, so nobody is woken
int add_to_user(connector_t *connector, QE *qe, int saveit, bool wake)
{
    // The entry is used up on every path: queued, handed to the store service or freed. The caller
    // must not touch it afterwards, whatever the result.
    if (!qe)
        return 0;
    if (!connector) {
        qe_free2(qe, 0);
        return -1;
    }
    // Bound entries, those flagged QE_FLAG_STORED_TC, and queries with their answers are kept in
    // this process's queues even when a store service holds the others.
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0);
    if (qe->instance >= 0 || (qe->flags & QE_FLAG_STORED_TC) || msgtype == QAP_MSGTYPE_QUERY ||
        msgtype == QAP_MSGTYPE_QUERY_RESP)
        qe->flags |= QE_FLAG_INTERNAL;
    // Resets what an earlier attempt left behind. With QE_FLAG_MERGING still set, qe_oktosend
    // would refuse the entry at every look; the part counters start again for the next sending.
    qe->flags &= ~QE_FLAG_MERGING;
    qe_option_replaceint(qe, QAP_OPTION_PDUSEQMAX, 0);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    char space[4096];
    vbuf_t buf;
    vbuf_initbuf(&buf, space, sizeof space);
    int rc;
    if ((qe->flags & QE_FLAG_INTERNAL) || qe_db_queue_internally()) {
        int instance = qe->instance;
        // If the instance is gone, the dummy stands in for the enqueue, but the entry keeps its
        // number. qe_oktosend then still reserves it for an instance with that number.
        connectorchild_t *cc = instance >= 0 ? connector_getchild(connector, instance) : nullptr;
        bool bound = cc != nullptr;
        if (!cc)
            cc = connector_getdummychild(connector);
        // With a store service an entry kept here is not written there: the
        // service would hand it to any instance, and its end (which removes
        // only fetched entries) would never take it out again.
        if (!qe_db_queue_internally())
            saveit = 0;
        // Without wake the entry is inserted at once, batch or not.
        readbatch_t *rb = wake ? readbatch_current() : nullptr;
        if (rb) {
            // stored with the read's batch, queued once that is written
            list_t *list = queue_for(cc, qe);
            rc = list ? store_for_list(cc, qe, list, &buf, saveit) : -1;
            // 0 from here means that the entry was accepted for the batch. It joins its queue in
            // insert_after_commit, which also does the waking.
            if (rc == 0)
                readbatch_after(rb, insert_after_commit, cc, qe);
        } else {
            // the entry may be taken and gone once inserted
            bool anyone = !bound && any_instance_may_send(connector, qe);
            rc = connector_add_to_list(cc, qe, &buf, saveit);
            if (rc == 0 && wake)
                wake_for(connector, cc, bound, anyone);
        }
        if (rc != 0)
            rc = -1;
    } else {
        // With a store service the entry is written whatever saveit says, and this process gives
        // up its copy. The woken instances fetch it from the service.
        rc = qe_db_save(connector, qe, &buf);
        qe_db_release(qe);
        if (rc == 0 && wake)
            connector_wakeup(connector, CSM_EVENT_ENTRY_IN_QUEUE);
    }
    vbuf_freeptr(&buf);
    return rc;
}

} // namespace

extern "C" {

int connector_add_to_user(connector_t *connector, QE *qe, int saveit)
{
    return add_to_user(connector, qe, saveit, true);
}

// saveit follows the global setting, as for entries that arrive in normal service.
int connector_addqe(connector_t *connector, QE *qe)
{
    if (!qe)
        return 0;
    return connector_add_to_user(connector, qe, connectorqueue_get_persistfiles());
}

// Sends a duplicate to the connector named by copy_to. Each failure on the way drops the copy
// alone; the original entry goes on unchanged.
void connector_submit_copy(connectorchild_t *cc, QE *qe)
{
    if (!cc || !cc->connector || !qe)
        return;
    const connconf_t *conf = connector_conf(cc->connector);
    if (!conf || !conf->copy_to || !*conf->copy_to)
        return;
    std::string name = conf->copy_to;
    connector_t *target = connector_getbyname(name.c_str());
    if (!target) {
        CCLOG(cc, XLOG_WARNING, "%s: %s cannot find connector %s\n", "connector_submit_copy",
              cc_name(cc), name.c_str());
        return;
    }
    QE *copy = qe_duplicate(qe);
    if (!copy)
        return;
    // The duplicate needs an id of its own, since queuecompare takes two entries with the same id
    // for one.
    if (qe_db_getid(copy) != 0) {
        qe_free(copy);
        return;
    }
    // The copy notes the original's id and report setting under separate options and loses its own
    // DLR option, so that the two messages can be matched later.
    qe_option_replace(copy, QAP_OPTION_ORIGINAL_ID, qe_id_s(qe));
    qe_option_replaceint(copy, QAP_OPTION_ORIGINAL_DLR, qe_option_getint(qe, QAP_OPTION_DLR, 0));
    qe_option_delete(copy, QAP_OPTION_DLR);
    CCLOG(cc, XLOG_INFO, "%s: %s copied message %s into message %s, routed to %s\n",
          "connector_submit_copy", cc_name(cc), qe_id_s(qe), qe_id_s(copy), name.c_str());
    // Queued directly and not through connector_addqe_and_log, which would make a copy of the
    // copy. Two connectors that name each other in copy_to therefore do not loop.
    connector_add_to_user(target, copy, connectorqueue_get_persistfiles());
}

// An INCOMING HTTP connector sends nothing: reports queued there for its
// clients (a /bin/send with DLRADDRESS) wait for ever. The operator hears
// of it once per connector, with the route that delivers them.
static void warn_unsent_reports(connectorchild_t *cc, connector_t *target, QE *qe)
{
    // The exchange comes last, so the mark is set just when all other conditions hold. The first
    // thread gets the old value 0 and logs; later ones get 1 and return.
    if (target->type != CONNECTOR_TYPE_INCOMING || target->protocol != PROTOCOL_HTTP ||
        qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) != QAP_MSGTYPE_DLR ||
        __atomic_exchange_n(&target->reports_warned, 1, __ATOMIC_ACQ_REL))
        return;
    const char *from = cc && cc->connector ? conn_name_or_empty(cc->connector) : "";
    xlog(XLOG_WARNING,
         "%s: report %s is queued on INCOMING HTTP connector %s, which sends nothing: set "
         "ROUTEDLR on connector %s (where the report arrived) to an OUTGOING HTTP connector, "
         "which posts reports to their DLRADDRESS\n",
         "connector_addqe_and_log", qe_id_s(qe), conn_name_or_empty(target), from);
}

// Takes an entry over completely, whatever is returned. 0 means queued or kept as an orphan,
// CONNECTOR_RC_INVALID_DATA that the relay partner is leaving, CONNECTOR_RC_NO_ROUTE that orphans
// are refused, 7 that no id could be had, and 1 that the target did not take it.
int connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                            qeid_t *id)
{
    if (!qe)
        return 0;
    int dlr_extra = 0;
    int proxystate = 0;
    // 1. a session relayed to a partner instance that is gone or going
    if (qe->instance >= 0 && cc && cc->proxyinfo) {
        // Only the answer is kept, so that this lock is released before the partner's locks are
        // taken. Further down threadlock and flaglock are likewise taken one after the other and
        // not nested.
        mutex_lock(cc->proxyinfo->lock);
        bool relays = pbuf_size(cc->proxyinfo->entries) > 0;
        mutex_unlock(cc->proxyinfo->lock);
        if (relays) {
            dlr_extra = 0x20;
            connectorchild_t *partner = target ? connector_getchild(target, qe->instance) : nullptr;
            if (partner) {
                mutex_lock(partner->threadlock);
                proxystate = partner->proxy_state;
                mutex_unlock(partner->threadlock);
                int pflags = 0;
                if (partner->proxyinfo) {
                    mutex_lock(partner->proxyinfo->flaglock);
                    pflags = partner->proxyinfo->flags;
                    mutex_unlock(partner->proxyinfo->flaglock);
                }
                // The entry is bound to the partner's instance number, so no other session could
                // send it. It is refused now instead of being left in a queue for a session that
                // has ended.
                if (proxystate == PROXY_FREE) {
                    CCLOG(cc, XLOG_WARNING, "%s: %s target %s has state %d proxy state FREE\n",
                          "connector_addqe_and_log", cc_name(cc), cc_name(partner),
                          (int)cc_getstate(partner));
                    qe_free(qe);
                    return CONNECTOR_RC_INVALID_DATA;
                }
                if (pflags & (PROXYINFO_LOGGED_OUT | PROXYINFO_DISCONNECTING)) {
                    CCLOG(cc, XLOG_WARNING,
                          "%s: %s target %s has state %d proxy state %d proxy flags 0x%02x\n",
                          "connector_addqe_and_log", cc_name(cc), cc_name(partner),
                          (int)cc_getstate(partner), proxystate, pflags);
                    qe_free(qe);
                    return CONNECTOR_RC_INVALID_DATA;
                }
            }
        }
    }
    // 2. no route
    int status = QAP_STATUS_QUEUED;
    if (!target) {
        // -1 turns the keeping of orphans off, and the message is rejected. With any other value
        // it goes on as an orphan, marked so for the event and the route log.
        if (orphans_maxsize == -1) {
            char space[512];
            vbuf_t user;
            vbuf_initbuf(&user, space, sizeof space);
            connector_get_username(cc, &user);
            std::string text = std::string("message received on connector `") + cc_name(cc) +
                               "' by user `" + vbuf_notnull(&user) + "' with source '" +
                               or_empty(qe_option_get(qe, QAP_OPTION_SOURCEADDR)) +
                               "' has no valid route and is therefore rejected";
            vbuf_t *t = vbuf_createbuf(text.c_str());
            // The operator's warning goes through the periodic log, while each single rejection is
            // written at debug level.
            periodic_entry(cc, XLOG_WARNING, t);
            vbuf_destroy(t);
            CCLOG(cc, XLOG_DEBUG,
                  "%s: %s message with source `%s' destination `%s' by username `%s' rejected, "
                  "no valid route found\n",
                  "connector_addqe_and_log", cc_name(cc),
                  or_empty(qe_option_get(qe, QAP_OPTION_SOURCEADDR)),
                  or_empty(qe_option_get(qe, QAP_OPTION_DESTADDR)), vbuf_notnull(&user));
            vbuf_freeptr(&user);
            qe_free(qe);
            return CONNECTOR_RC_NO_ROUTE;
        }
        flags |= ADDQE_FLAG_ORPHAN;
        status = QAP_STATUS_ORPHANED;
    }
    // 3. the id
    if (qe_db_getid(qe) != 0) {
        qe_free(qe);
        return 7;
    }
    // 4.
    CCLOG(cc, XLOG_DEBUG, "%s: %s routing qe %s with flags 0x%02x and proxy state %d to %s,%d\n",
          "connector_addqe_and_log", cc_name(cc), qe_id_s(qe), flags, proxystate,
          target ? conn_name_or_empty(target) : "orphan queue", qe->instance);
    // Copied out now, because the entry may be sent and freed by another thread before this
    // function returns.
    if (id) {
        id->i = qe_id_i(qe);
        snprintf(id->s, sizeof id->s, "%s", qe_id_s(qe));
    }
    // 5. - 7.
    if (qe->flags & QE_FLAG_PROXIED)
        qe->flags |= QE_FLAG_NOT_PERSISTED;
    if (target && cc && cc->connector && cc->connector->func_update_id)
        cc->connector->func_update_id(cc, target, qe);
    // An entry with extra destination addresses asks for no report. Both the field and the option
    // are cleared, so that what is stored agrees with what is in memory.
    if (qe->wants_dlr && qe_option_get(qe, QAP_OPTION_EXTRA_DESTADDR)) {
        qe->wants_dlr = 0;
        qe_option_replaceint(qe, QAP_OPTION_DLR, 0);
    }
    // 8. event, route log, copy
    if (!(flags & ADDQE_FLAG_MOVE)) {
        connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(flags, status));
        if (!(flags & ADDQE_FLAG_NO_ROUTELOG)) {
            int f3 = target ? connector_getflags(target, 2) : 0;
            routelog_add(qe, status, target ? conn_name_or_empty(target) : nullptr,
                         (f3 & CONN_F3_ENABLE_MESSAGEBODY) ? 1 : 0,
                         (f3 & CONN_F3_ENABLE_MESSAGEOPTION) ? 1 : 0);
        }
        connector_submit_copy(cc, qe);
    }
    // 9. orphans
    int persist = connectorqueue_get_persistfiles();
    // Orphans leave here, before a report request is registered and before the target's flags are
    // read.
    if (!target) {
        orphan_add(qe, persist);
        return 0;
    }
    // 10. - 11.
    if (qe->wants_dlr)
        dlr_add(cc, qe, qe->wants_dlr | dlr_extra);
    int inflags2 = cc && cc->connector ? connector_getflags(cc->connector, 1) : 0;
    // Either side can ask for the ids: the connector the message came in on or the one it goes out
    // on.
    if (((inflags2 & CONN_F2_SAVE_SMSCIDS_IN) ||
         (connector_getflags(target, 1) & CONN_F2_SAVE_SMSCIDS_OUT)) &&
        qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) == 1)
        kwstore_add(cc, qe, nullptr, nullptr, nullptr);
    warn_unsent_reports(cc, target, qe);
    // 12.
    char made[QEID_SIZE] = "";
    // Saved before the entry is handed over, since connector_add_to_user frees it on failure and
    // the id is still needed to drop the report record.
    if (qe->wants_dlr)
        snprintf(made, sizeof made, "%s", qe_id_s(qe));
    if (connector_add_to_user(target, qe, persist) == 0)
        return 0;
    // refused: nobody was given the id its record would report on
    if (*made)
        dlr_forget_unaccepted(made);
    return 1;
}

// Places an entry read back from the store. Login messages are discarded, entries whose connector
// is not found become orphans, and the others are queued again.
void connector_load_one(QE *qe, const char *connectorname, int *saveitp)
{
    if (!qe)
        return;
    if (qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) == QAP_MSGTYPE_LOGIN) {
        xlog(XLOG_WARNING, "%s: qe %s has message type login, which should not be restored\n",
             "connector_load_one", qe_id_s(qe));
        qe_free(qe);
        return;
    }
    dlr_report_loaded(qe);
    connector_t *c = connectorname && *connectorname ? connector_getbyname(connectorname) : nullptr;
    if (!c) {
        // an orphan is stored without a connector name
        if (connectorname && *connectorname)
            xlog(XLOG_WARNING, "%s: qe %s is orphaned, can't find connector `%s'\n",
                 "connector_load_one", qe_id_s(qe), connectorname);
        else
            xlog(XLOG_WARNING, "%s: qe %s is orphaned\n", "connector_load_one", qe_id_s(qe));
        orphan_add(qe, 0);
        return;
    }
    // Without saveitp the entry is queued without being written again.
    connector_add_to_user(c, qe, saveitp ? *saveitp : 0);
}

void connector_queue_delete(connectorthread_t *ct, QE *qe)
{
    // Clears the entry's slot among the collected parts and nothing else: it is neither freed nor
    // taken out of a queue here.
    connector_unmerge(ct ? ct->cc : nullptr, qe);
}

int64_t connector_get_retry_offset(connector_t *connector)
{
    if (!connector)
        return 0;
    mutex_lock(connector->retry_offset_lock);
    // The counter is raised before it is read, so each retry on a connector gets a larger number
    // than the one before. Without a connector the offset is 0.
    int64_t v = ++connector->retry_offset;
    mutex_unlock(connector->retry_offset_lock);
    return v;
}

void connector_retryqe(connectorchild_t *cc, QE *qe)
{
    if (!qe)
        return;
    // The hook replaces the whole retry, the counting of the attempt included.
    if (g_hooks.retryqe) {
        g_hooks.retryqe(cc, qe);
        return;
    }
    qe->tries++;
    connector_t *c = cc ? cc->connector : nullptr;
    // The offset is part of the sort order, so the entry must already be out of its queue. If cc
    // has no connector, the enqueue below frees the entry.
    qe->retry_offset = connector_get_retry_offset(c);
    connector_addqe(c, qe);
}

pbuf_t *connector_queues_lists(connector_t *connector)
{
    // The caller frees the container; the lists in it stay with the connector, hence PBUF_NOFREE.
    pbuf_t *out = pbuf_create(4, 8, PBUF_NOFREE);
    for (list_t *list : all_queues(connector))
        pbuf_append(out, list);
    return out;
}

// ==== sizes ============================================================================

int connectorqueue_sumsize(list_t **list, int count)
{
    // A null array and null places in it count as empty. The lists are measured one after the
    // other, so with other threads at work the sum is an approximation.
    int n = 0;
    for (int i = 0; list && i < count; i++)
        if (list[i])
            n += list_size(list[i]);
    return n;
}

// Adds up the queues in memory and, with plus_db, the entries in the store.
int connector_queuesize(connector_t *connector, time_t now, int plus_db)
{
    if (!connector)
        return 0;
    std::vector<list_t *> queues = all_queues(connector);
    int n = connectorqueue_sumsize(queues.data(), (int)queues.size());
    if (!plus_db)
        return n;
    mutex_lock(connector->queuesizelock);
    // The store's count is cached. Counted at 100, recount_at becomes 101: calls at 100 and 101
    // use the old number and the call at 102 counts anew. The lock is held during the count, so
    // callers that arrive together cause one count and not several.
    if (now > connector->recount_at) {
        connector->recount_at = now + 1;
        connector->queue_size = qe_db_queuesize(connector);
    }
    int db = connector->queue_size;
    mutex_unlock(connector->queuesizelock);
    if (db > 0) {
        connectorchild_t *dummy = dummy_of(connector);
        CCLOG(dummy, XLOG_DEBUG, "%s: %s found %d entries in the internal queues and %d in the database\n",
              "connector_queuesize", cc_name(dummy), n, db);
    }
    return n + db;
}

int connectors_totalqueuesize(time_t now)
{
    pbuf_t *all = connector_get_all();
    int n = 0;
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        // Closing connectors are left out of the total.
        if (c && !(connector_getflags(c, 1) & CONN_F2_CLOSING))
            n += connector_queuesize(c, now, 1);
    }
    pbuf_free(all);
    return n;
}

int connectorchild_queuesize(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    char space[128];
    vbuf_t user;
    vbuf_initbuf(&user, space, sizeof space);
    list_t *lists[2] = {nullptr, nullptr};
    // These are the lists the instance would send from, found without making a new one. When the
    // general queue stands in for the user's, the second place stays NULL, so it is not counted
    // twice.
    lists[0] = connector_getqueue(cc, nullptr, 0, &lists[1], &user);
    int n = connectorqueue_sumsize(lists, 2);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s list at %p and %p => total size %d\n",
          "connectorchild_queuesize", cc_name(cc), (void *)lists[0], (void *)lists[1], n);
    n += qe_db_queuesize_cc(cc, vbuf_notnull(&user));
    vbuf_freeptr(&user);
    return n;
}

// No lock is taken: other threads must have stopped using the connector. Destroying a list frees
// its entries, and the lists go before the trie, which is the way to reach them.
void connector_queues_free(connector_t *connector)
{
    if (!connector)
        return;
    if (connector->queues) {
        tree_foreach(
            connector->queues, [](void *list, void *) { list_destroy((list_t *)list); }, nullptr);
        tree_free(connector->queues);
        connector->queues = nullptr;
    }
    list_destroy(connector->queue);
    __atomic_store_n(&connector->queue, nullptr, __ATOMIC_RELEASE);
}

// ==== selection context ================================================================

void qe_match_init(connectorchild_t *cc, qe_match_t *match, const struct timeval *now, int flags)
{
    // Fills the context for one selection. Each call needs a matching qe_match_clear, which frees
    // the copied texts and gives back a domain session that was noted but not used.
    if (!match)
        return;
    *match = qe_match_t{};
    match->flags = flags;
    match->now = now ? *now : now_tv();
    match->deltime = (flags & QE_MATCH_DELTIME) ? match->now.tv_sec : 0;
    match->cc = cc;
    vbuf_init0(&match->username);
    if (!cc)
        return;
    mutex_lock(cc->threadlock);
    int proxystate = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    // A session in use by a relay may send just the entries that carry its instance number, so
    // unbound ones are closed to it.
    if (proxystate != PROXY_FREE)
        match->flags |= QE_MATCH_BOUND_ONLY;
    connector_get_username(cc, &match->username);
    connector_t *c = cc->connector;
    if (c) {
        // The window reaches at most 15 seconds past the oldest entry. With oldest 1000 it ends at
        // 1015 when now is 1100, and at 1010 when now is 1010. Without an oldest time it ends now.
        match->oldest.tv_sec = c->oldest;
        if (c->oldest && c->oldest + 15 <= match->now.tv_sec)
            match->newest.tv_sec = c->oldest + 15;
        else
            match->newest = match->now;
    }
    mutex_lock(cc->userlock);
    // Copied under userlock, so that the address can be compared later without the lock.
    if (cc->remoteip && *cc->remoteip)
        match->my_ip = xstrdup(cc->remoteip);
    mutex_unlock(cc->userlock);
    // the other sessions' addresses matter only to an instance with one
    if (match->my_ip) {
        match->other_ips = pbuf_create(4, 4, zorv_free);
        cc_get_other_ips(cc, match->other_ips);
    }
}

void qe_match_clear(qe_match_t *match)
{
    if (!match)
        return;
    if (match->result.domaininfo) {
        // a domain noted for a new session that nobody took
        domaininfo_t *d = match->result.domaininfo;
        // connector_domainok counted a session for the candidate. It is given back here, or the
        // domain would slowly reach its limit with sessions that do not exist.
        dns_domainlock(d);
        if (d->sessions > 0)
            d->sessions--;
        dns_domainunlock(d);
        match->result.domaininfo = nullptr;
        match->result.candidate = nullptr;
    }
    vbuf_freeptr(&match->username);
    pbuf_free(match->other_ips);
    match->other_ips = nullptr;
    zorv_free(match->my_ip);
    match->my_ip = nullptr;
}

int qe_oktosend(QE *qe, qe_match_t *m)
{
    if (!qe || !m || (qe->flags & QE_FLAG_MERGING))
        return 0;
    // A held entry is refused, but its time lowers *next if it is earlier, so the caller knows how
    // long to wait. The caller has to set *next to a later time first: a zero value is not
    // lowered.
    if (!(m->flags & QE_MATCH_IGNORE_HOLD) && tv_before(m->now, qe->holduntil)) {
        if (m->next && tv_before(qe->holduntil, *m->next))
            *m->next = qe->holduntil;
        return 0;
    }
    // With QE_MATCH_DELTIME an entry whose delivery time lies ahead is refused. A deltime of 0 or
    // less sets no limit.
    if ((m->flags & QE_MATCH_DELTIME) && qe->deltime > 0 && qe->deltime > m->deltime)
        return 0;
    // A bound entry goes to the instance with its number and no other. An unbound one goes to
    // whoever asks, except a session that takes bound entries only.
    if (qe->instance >= 0) {
        if (!m->cc || qe->instance != m->cc->instance)
            return 0;
    } else if (m->flags & QE_MATCH_BOUND_ONLY) {
        return 0;
    }
    if (m->my_ip) {
        const char *ip = qe_option_get(qe, QAP_OPTION_REMOTEIP_OUT);
        if (ip && *ip) {
            if (strcmp(ip, m->my_ip) == 0) {
                CCLOG(m->cc, XLOG_DEBUG, "%s: %s yes, qe `%s' is my dlr!\n", "qe_oktosend",
                      cc_name(m->cc), qe_id_s(qe));
                return 1;
            }
            // An address that belongs to another open session leaves the entry to that one. An
            // address that matches no open session does not hold the entry back: the loop ends and
            // it may go.
            for (int i = 0; i < pbuf_size(m->other_ips); i++) {
                const char *other = (const char *)pbuf_getat(m->other_ips, i);
                if (other && strcmp(other, ip) == 0) {
                    CCLOG(m->cc, XLOG_DEBUG, "%s: %s no, qe `%s' is for another connection\n",
                          "qe_oktosend", cc_name(m->cc), qe_id_s(qe));
                    return 0;
                }
            }
        }
    }
    return 1;
}

int connectorchild_can_send(connectorchild_t *cc)
{
    if (!cc || !cc->connector)
        return 0;
    connector_t *c = cc->connector;
    // The checks run from the strongest down: a blocked connector, then one on hold, stops its
    // instances whatever their users or flags say.
    if (connector_getflags(c, 1) & CONN_F2_BLOCKED) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s FORCED_CLOSE is set, not sending anything\n",
              "connectorchild_can_send", cc_name(cc));
        return 0;
    }
    if (connector_getflags(c, 0) & CONN_F_HOLD) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s HOLD is set, not sending anything\n",
              "connectorchild_can_send", cc_name(cc));
        return 0;
    }
    // All that depends on the user is copied under one hold of userlock, so that name and access
    // flag belong together in the tests that follow.
    mutex_lock(cc->userlock);
    bool user = cc->username && *cc->username;
    std::string name = user ? cc->username : "";
    bool rx = user && cc->au && (cc->au->flags & ACCESSUSER_FLAG_RX);
    mutex_unlock(cc->userlock);
    if (user) {
        int f = cc_getflags(cc);
        // A one-off request for delivery overrides the RX restriction tested below. getqeorwait
        // clears the flags once they are served.
        if (f & (CC_F_DELIVER_ONE | CC_F_DELIVER_ALL)) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s ONE flag is %s, ALL flag is %s, send is ok\n",
                  "connectorchild_can_send", cc_name(cc),
                  (f & CC_F_DELIVER_ONE) ? "set" : "cleared",
                  (f & CC_F_DELIVER_ALL) ? "set" : "cleared");
            return 1;
        }
        if (rx) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s user %s is RX, send prohibited\n",
                  "connectorchild_can_send", cc_name(cc), name.c_str());
            return 0;
        }
        CCLOG(cc, XLOG_DEBUG2, "%s: %s yes, we can send\n", "connectorchild_can_send", cc_name(cc));
        return 1;
    }
    mutex_lock(cc->threadlock);
    int proxystate = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    int pflags = 0;
    if (cc->proxyinfo) {
        mutex_lock(cc->proxyinfo->flaglock);
        pflags = cc->proxyinfo->flags;
        mutex_unlock(cc->proxyinfo->flaglock);
    }
    // Without a user an outgoing instance may send. An incoming one may do so just as a relay:
    // connected, login answered and not disconnecting.
    bool outgoing = c->type != CONNECTOR_TYPE_INCOMING;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s proxy state %d, proxy flags 0x%02x, no user and type %s\n",
          "connectorchild_can_send", cc_name(cc), proxystate, pflags,
          outgoing ? "outgoing" : "incoming");
    if (outgoing)
        return 1;
    return proxystate == PROXY_CONNECTED && (pflags & PROXYINFO_LOGIN_ANSWERED) &&
                   !(pflags & PROXYINFO_DISCONNECTING)
               ? 1
               : 0;
}

// ==== mail-domain admission ============================================================

int connector_domainok(qe_match_t *m, QE *qe)
{
    // Returns 1 if the entry can go over the domain session the instance already has. Otherwise 0,
    // but the first entry that could open a new session is noted as candidate in m->result, for
    // mail_m to take if nothing better turns up.
    if (!m || !m->cc || !m->cc->connector || !qe)
        return 0;
    connectorchild_t *cc = m->cc;
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    std::string addr;
    // A configured subaddress decides the domain in place of the entry's destination.
    if (conf && conf->subaddress && *conf->subaddress)
        addr = conf->subaddress;
    else if (const char *d = qe_option_get(qe, QAP_OPTION_DESTADDR))
        addr = d;
    if (addr.empty())
        return 0;
    std::string domain, port;
    if (c->protocol == PROTOCOL_SMTP) {
        size_t at = addr.find('@');
        if (at != std::string::npos)
            domain = addr.substr(at + 1);
        else if (const char *d = connector_option_get(c, QAP_OPTION_DOMAIN))
            domain = d;
        if (domain.empty())
            return 0;
    } else {
        // The URL is parsed once and kept on the entry, so that later passes over the same queue
        // do not parse it again.
        if (!qe->url) {
            const char *dlraddress = qe_option_get(qe, QAP_OPTION_DLRADDRESS);
            if (dlraddress && *dlraddress)
                qe->url = url_create(dlraddress);
        }
        if (!qe->url)
            return 0;
        domain = vbuf_notnull(&qe->url->host);
        port = vbuf_notnull(&qe->url->port);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s checking with qe-domain %s on port %s\n", "connector_domainok",
          cc_name(cc), domain.c_str(), port.c_str());
    domaininfo_t *open = cc->domaininfo;
    if (open) {
        // The entry belongs to the open session if it was tied to that domain before, or if it has
        // no domain yet and the name matches without regard to case. An empty port matches
        // whatever port is open.
        bool mine = qe->domaininfo == open;
        if (!mine && !qe->domaininfo && open->domainname &&
            strcasecmp(open->domainname, domain.c_str()) == 0)
            mine = port.empty() || vbuf_strcmp(&open->port, port.c_str()) == 0;
        if (mine) {
            if (dns_throttleok(open, 1)) {
                // An earlier entry may have been noted for a new session. As this one needs none,
                // the session counted for it is given back.
                if (m->result.domaininfo) {
                    domaininfo_t *d = m->result.domaininfo;
                    dns_domainlock(d);
                    if (d->sessions > 0)
                        d->sessions--;
                    dns_domainunlock(d);
                    m->result.domaininfo = nullptr;
                    m->result.candidate = nullptr;
                }
                CCLOG(cc, XLOG_DEBUG, "%s: Mail to %s ok\n", "connector_domainok", domain.c_str());
                return 1;
            }
            CCLOG(cc, XLOG_DEBUG, "%s: %s No, too many emails to %s for now\n",
                  "connector_domainok", cc_name(cc), domain.c_str());
            return 0;
        }
    }
    // One candidate is enough for a selection. Further ones are refused without a count, so the
    // first in queue order stays the choice.
    if (m->result.domaininfo)
        return 0;
    domaininfo_t *d = qe->domaininfo;
    if (!d) {
        char space[32];
        vbuf_t pv;
        vbuf_initbuf(&pv, space, sizeof space);
        vbuf_append(&pv, port.c_str());
        d = dns_getlockeddomain(domain.c_str(), port.empty() ? nullptr : &pv);
        vbuf_freeptr(&pv);
        if (!d)
            return 0;
        // The domain arrives locked and is marked as used before the entry keeps the pointer. It
        // is unlocked and then locked again below, so that new and known domains go through the
        // same test.
        dns_usedomain(d);
        qe->domaininfo = d;
        dns_domainunlock(d);
    }
    dns_domainlock(d);
    // The session is counted in the same hold of the lock as the test. With a maximum of 2 and one
    // session open, two instances could otherwise both see a free place and open a third.
    if (d->sessions < d->maxsessions && dns_throttleok(d, 0)) {
        d->sessions++;
        m->result.domaininfo = d;
        m->result.candidate = qe;
    }
    dns_domainunlock(d);
    return 0;
}

int checkmailqe(QE *qe, qe_match_t *match)
{
    // The plain test goes first, so an entry that is held or meant for another instance reserves
    // no domain session.
    return qe_oktosend(qe, match) && connector_domainok(match, qe);
}

} // extern "C"

namespace {

// The grouping for list_extractbyfunc_grouped. It has to agree with the first key of queuecompare,
// or entries that are due would be passed over with a group they do not belong to.
int same_priority(const void *a, const void *b)
{
    int pa = qpriority_of((const QE *)a), pb = qpriority_of((const QE *)b);
    return pa < pb ? -1 : pa > pb ? 1 : 0;
}

// A queue orders an entry's priority first, then its hold: behind a held
// entry wait only later ones of its priority, all held as well. The
// fetches of a user's queue whose receipts wait out their delay would
// otherwise walk every one of them under the queue's lock, each fetch.
// The first held entry of a priority holds the earliest time of them, so
// the time of the next due entry stays right.
int pred_oktosend_skipheld(void *e, const void *arg)
{
    QE *qe = (QE *)e;
    auto *m = (qe_match_t *)const_cast<void *>(arg);
    // An entry that is being merged says nothing about those behind it, so it is refused alone, by
    // qe_oktosend, and does not end its group.
    if (!(qe->flags & QE_FLAG_MERGING) && !(m->flags & QE_MATCH_IGNORE_HOLD) &&
        tv_before(m->now, qe->holduntil)) {
        if (m->next && tv_before(qe->holduntil, *m->next))
            *m->next = qe->holduntil;
        return LIST_REFUSE_GROUP;
    }
    return qe_oktosend(qe, m);
}

QE *extract_oktosend(list_t *list, qe_match_t *m)
{
    return (QE *)list_extractbyfunc_grouped(list, pred_oktosend_skipheld, m, same_priority);
}

int pred_mail(void *qe, const void *m)
{
    // The const is cast away because the test writes to the context: the earliest hold and the
    // candidate.
    return checkmailqe((QE *)qe, (qe_match_t *)const_cast<void *>(m));
}

int pred_same(void *qe, const void *wanted)
{
    return qe == wanted;
}

// Looks in the queue in memory first and asks the store if that gives nothing, unless
// QE_MATCH_NO_DB is set. list may be NULL.
QE *idle_m(connectorchild_t *cc, list_t *list, qe_match_t *m)
{
    QE *qe = nullptr;
    if (list) {
        list_lock(list);
        qe = extract_oktosend(list, m);
        list_unlock(list);
    }
    if (!qe && !(m->flags & QE_MATCH_NO_DB))
        qe = qe_db_next(m);
    if (qe)
        CCLOG(cc, XLOG_DEBUG, "%s: %s id=%s\n", "connector_getidleqe", cc_name(cc), qe_id_s(qe));
    return qe;
}

// Puts back an entry fetched from the service that may not go now, without
// counting an attempt, held so that the next fetch does not return it at
// once.
void putback_unadmitted(connectorchild_t *cc, QE *qe, const struct timeval &now)
{
    struct timeval hold = cc_getholddelay(cc);
    if (hold.tv_sec < 1)
        hold = {1, 0};
    // At least one second is added, and the microseconds are carried over: 10.7 plus 1.5 gives 11
    // seconds and 1200000, which becomes 12.2.
    qe->holduntil.tv_sec = now.tv_sec + hold.tv_sec;
    qe->holduntil.tv_usec = now.tv_usec + hold.tv_usec;
    if (qe->holduntil.tv_usec >= 1000000) {
        qe->holduntil.tv_sec++;
        qe->holduntil.tv_usec -= 1000000;
    }
    add_to_user(cc->connector, qe, 1, false);
}

QE *mail_m(connectorchild_t *cc, list_t *list, domaininfo_t **domaininfo, qe_match_t *m)
{
    QE *qe = nullptr;
    if (list) {
        list_lock(list);
        // The first pass looks for an entry for the open domain. If there is none, the candidate
        // it noted is taken by its address. Both run under one hold of the list's lock, so no
        // other instance can take the candidate in between.
        qe = (QE *)list_extractbyfunc(list, pred_mail, m);
        if (!qe && m->result.candidate) {
            qe = (QE *)list_extractbyfunc(list, pred_same, m->result.candidate);
            if (qe) {
                if (domaininfo)
                    *domaininfo = m->result.domaininfo;
                m->result.domaininfo = nullptr; // the new session holds it now
            }
            m->result.candidate = nullptr;
        }
        list_unlock(list);
    }
    // at most as many fetches as the service may hand out in one selection
    for (int fetched = 0; !qe && !(m->flags & QE_MATCH_NO_DB) && fetched < 1000; fetched++) {
        QE *f = qe_db_next(m);
        if (!f)
            break;
        // An entry fetched from the service is judged alone: it fits the open session, it becomes
        // the candidate for a new one, or it is put back with a hold. It is then no longer in any
        // queue, so the candidate is used directly.
        if (checkmailqe(f, m)) {
            qe = f;
        } else if (m->result.candidate == f) {
            qe = f;
            if (domaininfo)
                *domaininfo = m->result.domaininfo;
            // The session count passes to the caller with the domain. Left here, qe_match_clear
            // would take it back while the session is in use.
            m->result.domaininfo = nullptr;
            m->result.candidate = nullptr;
        } else {
            putback_unadmitted(cc, f, m->now);
        }
    }
    if (qe)
        CCLOG(cc, XLOG_DEBUG, "%s: %s id=%s\n", "connector_getmailqe", cc_name(cc), qe_id_s(qe));
    return qe;
}

bool connector_usable(connector_t *c)
{
    if (!c || (connector_getflags(c, 1) & (CONN_F2_BLOCKED | CONN_F2_CLOSING)))
        return false;
    // The low four bits hold the state that is compared; the rest is masked off.
    int state = connector_getstate(c) & 0xf;
    return state == ZORVTHREADSTATE_CONNECTED || state == ZORVTHREADSTATE_IDLE ||
           state == ZORVTHREADSTATE_BOUND;
}

// An entry with preferred routes goes back to the first of them that can
// send now. Called with the instance's condition mutex held.
bool moved_back(connectorchild_t *cc, QE *qe)
{
    int nroutes = pbuf_size(qe->preferredroute);
    if (nroutes <= 0)
        return false;
    CCLOG(cc, XLOG_DEBUG, "%s: %s QE %s has %d preferred routes\n", "cc_getnextqe", cc_name(cc),
          qe_id_s(qe), nroutes);
    connector_t *back = nullptr;
    // The order of preference is kept: the first usable connector ends the search. The entry's
    // present connector is skipped, as moving it there would lead straight back to this point.
    for (int i = 0; i < nroutes && !back; i++) {
        connector_t *c = (connector_t *)pbuf_getat(qe->preferredroute, i);
        if (c && c != cc->connector && connector_usable(c))
            back = c;
    }
    if (!back)
        return false;
    CCLOG(cc, XLOG_INFO, "%s: %s QE %s moved back to %s\n", "cc_getnextqe", cc_name(cc),
          qe_id_s(qe), conn_name_or_empty(back));
    // The slot among the collected parts goes first, while the entry is still in this thread's
    // hands. After add_to_user it may be sent and freed.
    connector_unmerge(cc, qe);
    // not woken from here: this thread holds its own instance's condition
    // mutex, and an instance of the other connector may be moving an entry
    // back to this one; the other instances see the entry within their
    // one-second idle wait
    add_to_user(back, qe, connectorqueue_get_persistfiles(), false);
    return true;
}

} // namespace

extern "C" {

QE *connector_getidleqe(connectorchild_t *cc, list_t *list, const struct timeval *now, int flags,
                        struct timeval *next)
{
    // One complete selection with its own context. The caller's next is lowered to the earliest
    // hold that was met.
    qe_match_t m;
    qe_match_init(cc, &m, now, flags);
    m.next = next;
    QE *qe = idle_m(cc, list, &m);
    qe_match_clear(&m);
    return qe;
}

QE *connector_getmailqe(connectorchild_t *cc, list_t *list, domaininfo_t **domaininfo,
                        const struct timeval *now, int flags, struct timeval *next)
{
    // Set to NULL first, so that a value on return means that the caller has to open a session to
    // that domain, already counted for it.
    if (domaininfo)
        *domaininfo = nullptr;
    qe_match_t m;
    qe_match_init(cc, &m, now, flags);
    m.next = next;
    QE *qe = mail_m(cc, list, domaininfo, &m);
    qe_match_clear(&m);
    return qe;
}

QE *cc_getnextqe(connectorchild_t *cc, int flags, list_t *list, domaininfo_t **domaininfo,
                 const struct timeval *now, const int *cflags, struct timeval *next)
{
    if (!cc || !cc->connector)
        return nullptr;
    // Three words of connector flags. Callers that hold a copy for their pass hand it in, which
    // keeps the pass on one set of settings; else they are read now.
    int f[3];
    if (cflags)
        memcpy(f, cflags, sizeof f);
    else
        connector_get_all_flags(cc->connector, f);
    if (!(flags & QE_MATCH_IGNORE_HOLD) && (f[0] & CONN_F_HOLD)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s connector on hold, returning NULL\n", "cc_getnextqe",
              cc_name(cc));
        return nullptr;
    }
    if (f[0] & CONN_F_USEDELTIME)
        flags |= QE_MATCH_DELTIME;
    struct timeval tnow = now ? *now : now_tv();
    qe_match_t m;
    qe_match_init(cc, &m, &tnow, flags);
    m.next = next;
    bool merge = (f[1] & CONN_F2_MERGE) != 0;
    QE *qe = nullptr;
    // Goes round until an entry can be sent or nothing is left. A part that waits for the others
    // and an entry moved back to a preferred route each lead to another round.
    for (;;) {
        // Parts whose time ran out go before new entries. They skip connector_merge, which would
        // otherwise begin to collect them again.
        qe = merge ? connector_merge_expired(cc, tnow.tv_sec) : nullptr;
        if (!qe) {
            qe = (f[0] & CONN_F_MX) ? mail_m(cc, list, domaininfo, &m) : idle_m(cc, list, &m);
            if (!qe)
                break;
            if (merge) {
                // What comes back may be another entry than the one put in: the merged message, or
                // an older part with the same number.
                qe = connector_merge(cc, qe, &tnow);
                if (!qe)
                    continue;
            }
        }
        if (moved_back(cc, qe)) {
            qe = nullptr;
            continue;
        }
        break;
    }
    qe_match_clear(&m);
    return qe;
}

namespace {

// ready: the instance looked at its queue, could send and found nothing
void wait_for_queue(connectorchild_t *cc, const struct timeval *now, const struct timeval *next,
                    bool ready)
{
    int msecs = 1000;
    // A zero time means that no held entry is waited for. With 250000 microseconds left the wait
    // is 251 ms; the extra one keeps it from ending just before the entry is due. A time already
    // past gives 1 ms, one further away than a second the usual 1000.
    if (next && (next->tv_sec || next->tv_usec)) {
        struct timeval tnow = now ? *now : now_tv();
        int64_t left = tv_usecs(*next) - tv_usecs(tnow);
        if (left < 1000000)
            msecs = (int)(left > 0 ? left / 1000 : 0) + 1;
    }
    // Marked before the wait counts this thread and compares the news: an
    // enqueue that finds the mark either signals this wait or was counted
    // before the comparison, which then does not wait.
    if (ready)
        __atomic_store_n(&cc->queuewait_ready, 1, __ATOMIC_SEQ_CST);
    zorvcond_wait(cc->cond, msecs);
    // taken by a wake-up meant for one idle instance: this one answers
    // for the news now
    if (ready && __atomic_exchange_n(&cc->queuewait_ready, 0, __ATOMIC_SEQ_CST) == 0)
        cc->queuewake_owed = 1;
}

} // namespace

void connector_waitfornext(connectorchild_t *cc, const struct timeval *now,
                           const struct timeval *next)
{
    // Passes false because the queue was not looked at. The instance is then not marked as ready
    // and does not take a wake-up meant for an idle sender.
    if (cc)
        wait_for_queue(cc, now, next, false);
}

} // extern "C"

namespace {

// connector_getqeorwait; with wakeups_seen, the instance's wake-up count
// when the caller's pass began
QE *getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domaininfo,
                const struct timeval *now, const int *cflags, struct timeval *next,
                const unsigned *wakeups_seen)
{
    if (domaininfo)
        *domaininfo = nullptr;
    if (!cc)
        return nullptr;
    // With QE_MATCH_LOCKED the caller already holds the condition's mutex and keeps it after the
    // return.
    if (!(flags & QE_MATCH_LOCKED))
        zorvcond_lock(cc->cond);
    QE *qe = nullptr;
    bool looked = false;
    if (!(flags & QE_MATCH_NOTHING) && connectorchild_can_send(cc)) {
        looked = true;
        list_t *list2 = nullptr;
        list_t *list = connector_getqueue(cc, nullptr, 0, &list2, nullptr);
        // Without a queue in memory there is nothing to select from, unless a store service holds
        // the entries.
        if (list || !qe_db_queue_internally())
            qe = cc_getnextqe(cc, flags, list, domaininfo, now, cflags, next);
        // The general queue comes second, after the user's own. The store was already asked in the
        // first call, so it is left out here.
        if (!qe && list2)
            qe = cc_getnextqe(cc, flags | QE_MATCH_NO_DB, list2, domaininfo, now, cflags, next);
    }
    if (!(flags & QE_MATCH_NOTHING)) {
        // The value returned by cc_clearflags shows whether the flag had been set. A request for
        // one message ends with an entry found, a request for all ends with a look that finds
        // none.
        if (qe) {
            if (cc_clearflags(cc, CC_F_DELIVER_ONE) & CC_F_DELIVER_ONE)
                CCLOG(cc, XLOG_DEBUG, "%s: %s one message sent, clearing the ONE flag\n",
                      "connectorchild_found", cc_name(cc));
        } else if (cc_clearflags(cc, CC_F_DELIVER_ALL) & CC_F_DELIVER_ALL) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s all messages sent, clearing the ALL flag\n",
                  "connectorchild_found", cc_name(cc));
        }
    }
    // A wake-up meant for one idle instance is settled by this look. One
    // that could not look (its session is not up, it may not send now)
    // hands it on before it waits again. One that looked and found nothing
    // it may send does not: what is left is held, bound to an instance
    // woken for it by name, or for another connection (every instance was
    // woken for that), and the wake-up would only go round the idle ones.
    bool relay = false;
    if (!(flags & QE_MATCH_LOCKED) && cc->queuewake_owed) {
        cc->queuewake_owed = 0;
        relay = !qe && !looked;
    } else if (looked) {
        cc->queuewake_owed = 0;
    }
    if (qe) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s read job %s with qe at %p\n", "connector_getqeorwait",
              cc_name(cc), qe_id_s(qe), (void *)qe);
        // Measured for queues in memory, where insert_in_list started the clock.
        if (profiling_enabled && qe_db_queue_internally()) {
            std::string text = std::string("queue time for message ") + qe_id_s(qe) + " on " +
                               conn_name_or_empty(cc->connector);
            profiling_complete(&qe->profdata, text.c_str());
        }
    } else {
        if (g_hooks.window_reset)
            g_hooks.window_reset(cc);
        // (a relay returns at once: the caller's next pass waits), and so
        // does a pass that was woken for something other than a queued
        // entry after it began (an answer handed to the writer after the
        // pass wrote its answers): its condition counted that news before
        // this look took its lock, and the wait would sit it out
        const bool woken_since = wakeups_seen &&
                                 __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST) != *wakeups_seen;
        if ((flags & QE_MATCH_WAIT) && !relay && !woken_since)
            wait_for_queue(cc, now, next, looked);
    }
    if (!(flags & QE_MATCH_LOCKED)) {
        zorvcond_unlock(cc->cond);
        // A group of entries woke one instance: loops that take one entry
        // at a time hand the news on while entries remain, so that the
        // other idle instances do not wait out their timed waits. (Not
        // under this instance's lock: the next one's is taken.)
        if (qe || relay) {
            // Sessions that take entries in groups ask for the waking to be put off. The mark in
            // pass_on_due tells them that it is still to be done.
            if (flags & QE_MATCH_PASS_ON_LATER)
                cc->pass_on_due = 1;
            else
                connector_pass_on_wakeup(cc);
        }
    }
    return qe;
}

} // namespace

extern "C" {

QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domaininfo,
                          const struct timeval *now, const int *cflags, struct timeval *next)
{
    return getqeorwait(cc, flags, domaininfo, now, cflags, next, nullptr);
}

// Takes up to max entries in one go and returns how many. They are out of the queue but not sent,
// so what the caller does not use must go back through connector_return_ahead.
int ct_take_ahead(connectorthread_t *ct, qe_ahead_t *ahead, int max)
{
    if (!ct || !ct->cc || !ahead)
        return 0;
    connectorchild_t *cc = ct->cc;
    // Set even if nothing is taken, which shows that the look was made in this pass.
    ahead->filled = 1;
    ahead->n = ahead->next = 0;
    ahead->list = nullptr;
    if (max > QE_AHEAD_MAX)
        max = QE_AHEAD_MAX;
    const int *f = ct->connector_flags;
    // the plain case only: everything else keeps its one-by-one selection
    if (max <= 0 || (f[0] & (CONN_F_MX | CONN_F_HOLD)) || (f[1] & CONN_F2_MERGE) ||
        !qe_db_queue_internally() || profiling_enabled)
        return 0;
    zorvcond_lock(cc->cond);
    // A session with a one-off delivery request is left to getqeorwait, which clears those flags
    // entry by entry.
    if (!(cc_getflags(cc) & (CC_F_DELIVER_ONE | CC_F_DELIVER_ALL)) &&
        connectorchild_can_send(cc)) {
        list_t *list2 = nullptr;
        list_t *list = connector_getqueue(cc, nullptr, 0, &list2, nullptr);
        // Just one queue may be involved, since ahead->list is the single place to which unused
        // entries return.
        if (list && !list2) {
            qe_match_t m;
            qe_match_init(cc, &m, &ct->now, (f[0] & CONN_F_USEDELTIME) ? QE_MATCH_DELTIME : 0);
            m.next = &ct->next;
            // the instances of a connector share this queue: one hold of
            // its lock for the pass, not one per entry
            list_lock(list);
            while (ahead->n < max) {
                QE *qe = extract_oktosend(list, &m);
                if (!qe)
                    break;
                ahead->qes[ahead->n++] = qe;
            }
            list_unlock(list);
            qe_match_clear(&m);
            ahead->list = list;
            // Entries moved back to a preferred route leave gaps that are closed here: of four
            // taken with the second moved, three remain, in order. This runs after the list's
            // unlock because a move takes the lock of another connector's queue.
            int kept = 0;
            for (int i = 0; i < ahead->n; i++) {
                QE *qe = ahead->qes[i];
                if (moved_back(cc, qe))
                    continue;
                CCLOG(cc, XLOG_DEBUG, "%s: %s read job %s with qe at %p\n", "connector_getqeorwait",
                      cc_name(cc), qe_id_s(qe), (void *)qe);
                ahead->qes[kept++] = qe;
            }
            ahead->n = kept;
        }
    }
    zorvcond_unlock(cc->cond);
    return ahead->n;
}

void connector_return_ahead(connectorchild_t *cc, qe_ahead_t *ahead)
{
    if (!cc || !ahead || ahead->next >= ahead->n)
        return;
    // Not sent, no attempt counted, still stored: each goes back to its old
    // place (the queue's order is total) as if never taken.
    for (int i = ahead->next; i < ahead->n; i++)
        list_insertx(ahead->list, ahead->qes[i]);
    // Marks all as handed back, so a second call does nothing.
    ahead->next = ahead->n;
    // the other instances may have found the queue empty meanwhile
    connector_wakeup(cc->connector, CSM_EVENT_ENTRY_IN_QUEUE);
}

void connector_pass_on_wakeup(connectorchild_t *cc)
{
    // On an OUTGOING connector the entries that any instance may send lie in the general queue, so
    // its size alone decides whether another instance is worth waking.
    if (!cc || !cc->connector || cc->connector->type != CONNECTOR_TYPE_OUTGOING)
        return;
    connector_t *connector = cc->connector;
    list_t *queue = __atomic_load_n(&connector->queue, __ATOMIC_ACQUIRE);
    if (queue && list_size(queue) > 0)
        connector_wakeup_one(connector);
}

void connector_pass_on_owed_wakeup(connectorchild_t *cc)
{
    if (!cc || !cc->queuewake_owed)
        return;
    // Cleared before the news goes on, so that it is passed on once.
    cc->queuewake_owed = 0;
    connector_pass_on_wakeup(cc);
}

QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domaininfo)
{
    if (!ct)
        return nullptr;
    // The wake-up count is used only if the pass noted one at its start; an old number would make
    // getqeorwait return without waiting.
    return getqeorwait(ct->cc, flags, domaininfo, &ct->now, ct->connector_flags, &ct->next,
                       ct->wakeups_noted ? &ct->wakeups_seen : nullptr);
}

// ==== merging parts for sending ========================================================

} // extern "C"

namespace {

// the concatenation of an entry that may be merged: 1 with the values
bool merge_info(QE *qe, int *ref, int *seq, int *max)
{
    if (!qe || !qe->udh)
        return false;
    *ref = qe->udh->concatref;
    *seq = qe->udh->concatseq;
    *max = qe->udh->concatmax;
    // A usable set has at least two parts and a part number from 1 to that count. The three values
    // are written even when the answer is false.
    return *max >= 2 && *seq >= 1 && *seq <= *max;
}

std::string merge_key(QE *qe)
{
    // Source 100, destination 200, reference 7 and 3 parts give `100/200/7/3'. The part number is
    // left out, so that all parts of a message share the key. The entry must have a header; the
    // callers check that through merge_info.
    return std::string(or_empty(qe_option_get(qe, QAP_OPTION_SOURCEADDR))) + "/" +
           or_empty(qe_option_get(qe, QAP_OPTION_DESTADDR)) + "/" +
           std::to_string(qe->udh->concatref) + "/" + std::to_string(qe->udh->concatmax);
}

bool all_empty(const qe_mergeinfo_t *m)
{
    for (int i = 0; i < m->nparts; i++)
        if (m->parts[i])
            return false;
    return true;
}

int general_charcode()
{
    return (int)dynconf3_get_long_value(nullptr, CONF_DEFAULT_CHARCODE_TEXT, 0);
}

// The merged entry of the collected parts (in order); the parts stay as
// they are and are handed to the merged entry's part array.
QE *build_merged(connectorchild_t *cc, QE **parts, int nparts, const struct timeval *now,
                 profiling_t *profdata)
{
    QE *first = parts[0];
    // Built on a copy of the first part, whose other options thus apply to the whole message. The
    // text and the concatenation options are removed, as they describe one part only.
    QE *mq = qe_duplicate(first);
    mq->holduntil = *now;
    qe_option_delete(mq, QAP_OPTION_MESSAGE);
    qe_option_delete(mq, QAP_OPTION_CONCATSMSREF);
    qe_option_delete(mq, QAP_OPTION_CONCATSMSSEQ);
    qe_option_delete(mq, QAP_OPTION_CONCATSMSMAX);
    qe_db_getid(mq);
    // The record is moved, not shared: the source is cleared so that the later release of the
    // merge record does not release it a second time.
    mq->profdata = *profdata;
    *profdata = profiling_t{};
    // The array refers to the parts without owning them, so freeing the array does not free them.
    mq->parts = pbuf_create(nparts, 4, PBUF_NOFREE);
    for (int i = 0; i < nparts; i++)
        pbuf_append(mq->parts, parts[i]);

    // Looks at the codes the parts declare; parts without one are passed over. Text codes ask for
    // conversion and the last one seen is remembered. An unknown or 8-bit code ends the search and
    // is kept as the code for joined raw bytes.
    int binary = -1, lasttext = -1;
    bool convert = false;
    for (int i = 0; i < nparts; i++) {
        if (!qe_option_get(parts[i], QAP_OPTION_CHARCODE))
            continue;
        int code = qe_option_getint(parts[i], QAP_OPTION_CHARCODE, 0);
        if (code == CHARCODE_UNKNOWN || code == CHARCODE_8BIT) {
            binary = code;
            break;
        }
        convert = true;
        lasttext = code;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s forced charcode %d do_convert %s\n", "connector_merge",
          cc_name(cc), binary, convert ? "yes" : "no");
    vbuf_t body;
    vbuf_init0(&body);
    int deflt = general_charcode();
    for (int i = 0; i < nparts; i++) {
        const char *text = nullptr;
        int len = 0;
        qe_get_message(parts[i], &text, &len);
        if (!text || len <= 0)
            continue;
        // Each part is converted from its own code to UCS2, so parts in different codes can be
        // joined. Without text codes the bytes are joined unchanged.
        if (convert)
            xstrcharset2(text, len, qe_option_getint(parts[i], QAP_OPTION_CHARCODE, deflt),
                         CHARCODE_UCS2, &body);
        else
            vbuf_append2(&body, text, len);
    }
    const connconf_t *conf = connector_conf(cc->connector);
    int f2 = connector_getflags(cc->connector, 1);
    if (convert && lasttext == CHARCODE_UCS2 && (f2 & CONN_F2_DISABLE_UCS2_DOWNGRADE)) {
        qe_option_replaceint(mq, QAP_OPTION_CHARCODE, CHARCODE_UCS2);
        qe_option_replace2(mq, QAP_OPTION_MESSAGE, vbuf_notnull(&body), (int)body.len);
    } else if (convert) {
        // The code to aim for is that of the last text part, or, if that was UCS2, the connector's
        // outgoing default, or the general default when the connector has none. With a general 0
        // and an outgoing 3, a UCS2 message aims for 3.
        int wanted = deflt;
        if (conf && conf->default_charcode_text_out >= 0)
            wanted = conf->default_charcode_text_out;
        if (lasttext != CHARCODE_UCS2)
            wanted = lasttext;
        char *narrow = nullptr;
        int narrowlen = 0, code = CHARCODE_UCS2;
        // A text that cannot be expressed in the wanted code is sent as UCS2, so no character is
        // lost in the narrowing. xstrshrink reports the code it ended with, and that is the one
        // noted on the entry.
        if (xstrshrink(vbuf_notnull(&body), (int)body.len, &narrow, &narrowlen, wanted, &code) ==
                0 &&
            narrow) {
            qe_option_replaceint(mq, QAP_OPTION_CHARCODE, code);
            qe_option_replace2(mq, QAP_OPTION_MESSAGE, narrow, narrowlen);
        } else {
            qe_option_replaceint(mq, QAP_OPTION_CHARCODE, CHARCODE_UCS2);
            qe_option_replace2(mq, QAP_OPTION_MESSAGE, vbuf_notnull(&body), (int)body.len);
        }
        zorv_free(narrow);
    } else {
        // Raw bytes keep the binary code if a part declared one. If none did, the copy's own
        // options stand.
        if (binary >= 0)
            qe_option_replaceint(mq, QAP_OPTION_CHARCODE, binary);
        qe_option_replace2(mq, QAP_OPTION_MESSAGE, vbuf_notnull(&body), (int)body.len);
    }
    vbuf_freeptr(&body);
    return mq;
}

} // namespace

extern "C" {

int connector_shouldmerge(connectorchild_t *cc, QE *qe)
{
    // Silent when the connector does not merge at all; the cases below are logged, since there a
    // merge was to be expected.
    if (!cc || !cc->connector || !qe || !(connector_getflags(cc->connector, 1) & CONN_F2_MERGE))
        return 0;
    if (!qe->udh) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s has no udh, leaving\n", "connector_merge",
              cc_name(cc), qe_id_s(qe));
        return 0;
    }
    if (qe->udh->concatmax < 2) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s doesn't have multiple parts, leaving\n",
              "connector_merge", cc_name(cc), qe_id_s(qe));
        return 0;
    }
    int ref = 0, seq = 0, max = 0;
    if (!merge_info(qe, &ref, &seq, &max)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s has invalid concat info, leaving\n", "connector_merge",
              cc_name(cc), qe_id_s(qe));
        return 0;
    }
    return 1;
}

int connector_build_mergekey(connectorchild_t *, QE *qe, vbuf_t *key)
{
    int ref = 0, seq = 0, max = 0;
    if (!key || !merge_info(qe, &ref, &seq, &max))
        return -1;
    // Appended to what key already holds, so the caller passes an empty buffer. The text is the
    // one under which connector_merge files the parts.
    vbuf_append(key, merge_key(qe).c_str());
    return 0;
}

QE *connector_merge(connectorchild_t *cc, QE *qe, const struct timeval *now)
{
    // Four results: the entry itself if it is not to be merged, NULL while parts are missing, an
    // older part whose number came twice, or the merged message. On NULL the entry is kept in the
    // connector's part table.
    if (!connector_shouldmerge(cc, qe))
        return qe;
    connector_t *c = cc->connector;
    struct timeval tnow = now ? *now : now_tv();
    int ref = 0, seq = 0, max = 0;
    merge_info(qe, &ref, &seq, &max);
    // While set, qe_oktosend refuses the entry, so a collected part cannot also be selected for
    // sending.
    qe->flags |= QE_FLAG_MERGING;
    std::string k = merge_key(qe);
    vbuf_t key = key_of(k.c_str());
    // Each part puts the deadline off again. With the default of 10, a part at 100 sets 110 and
    // the next one at 106 sets 116.
    time_t expires = tnow.tv_sec + dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, 10);
    mutex_lock(c->mergelock);
    qe_mergeinfo_t *m = (qe_mergeinfo_t *)tree_getvalue(c->parts, &key);
    bool created = false;
    if (m) {
        m->expires = expires;
    } else {
        m = (qe_mergeinfo_t *)zorv_calloc(1, sizeof *m);
        m->nparts = max;
        m->expires = expires;
        // The first part's timing goes to the record and from there to the merged entry, which so
        // shows the time since the first part was queued.
        m->profdata = qe->profdata;
        qe->profdata = profiling_t{};
        m->parts = (QE **)zorv_calloc((size_t)max, sizeof *m->parts);
        tree_setvalue(c->parts, &key, m);
        created = true;
    }
    if (seq > m->nparts) {
        // a part numbered beyond the message's first-seen part count
        // cannot take a slot; it leaves alone
        mutex_unlock(c->mergelock);
        qe->flags &= ~QE_FLAG_MERGING;
        CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s has invalid concat info, leaving\n", "connector_merge",
              cc_name(cc), qe_id_s(qe));
        return qe;
    }
    if (created)
        CCLOG(cc, XLOG_DEBUG, "%s: %s creating new part list for qe %s\n", "connector_merge",
              cc_name(cc), qe_id_s(qe));
    // A part number seen before: the newer entry takes the place and the older one leaves on its
    // own, without the flag that would keep it from being sent.
    QE *old = m->parts[seq - 1];
    m->parts[seq - 1] = qe;
    if (old) {
        mutex_unlock(c->mergelock);
        CCLOG(cc, XLOG_DEBUG, "%s: %s part %d has already been seen, sending qe %s as is\n",
              "connector_merge", cc_name(cc), seq, qe_id_s(old));
        old->flags &= ~QE_FLAG_MERGING;
        return old;
    }
    // The first gap ends the call: the part stays in the table and the caller goes on with another
    // entry.
    for (int i = 0; i < m->nparts; i++) {
        if (!m->parts[i]) {
            mutex_unlock(c->mergelock);
            CCLOG(cc, XLOG_DEBUG, "%s: %s still hasn't got part %d\n", "connector_merge",
                  cc_name(cc), i + 1);
            return nullptr;
        }
    }
    int total = 0;
    for (int i = 0; i < m->nparts; i++) {
        int len = 0;
        qe_get_message(m->parts[i], nullptr, &len);
        total += len > 0 ? len : 0;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s Found all %d parts for qe %s, total length %d\n",
          "connector_merge", cc_name(cc), m->nparts, qe_id_s(qe), total);
    // Built while mergelock is held, since expiry or connector_unmerge in another thread could
    // take a part out of the record.
    QE *mq = build_merged(cc, m->parts, m->nparts, &tnow, &m->profdata);
    // Copied for the log line below: after tree_remove the record must not be read.
    int nparts = m->nparts;
    tree_remove(c->parts, &key, nullptr);
    mutex_unlock(c->mergelock);
    if (mq->udh) {
        // With -1 in these fields merge_info rejects the entry, so a merged message that comes
        // back for a retry is not collected again as a part.
        mq->udh->concatmax = -1;
        mq->udh->concatseq = -1;
        mq->udh->concatref = -1;
    }
    int len = 0;
    qe_get_message(mq, nullptr, &len);
    CCLOG(cc, XLOG_DEBUG, "%s: %s QE `%s' has merged body from %d parts, total length %d, udh length %d\n",
          "connector_merge", cc_name(cc), qe_id_s(mq), nparts, len, udh_length(mq->udh));
    return mq;
}

void connector_unmerge(connectorchild_t *cc, QE *qe)
{
    int ref = 0, seq = 0, max = 0;
    if (!cc || !cc->connector || !qe || !(connector_getflags(cc->connector, 1) & CONN_F2_MERGE) ||
        !merge_info(qe, &ref, &seq, &max))
        return;
    connector_t *c = cc->connector;
    std::string k = merge_key(qe);
    vbuf_t key = key_of(k.c_str());
    mutex_lock(c->mergelock);
    qe_mergeinfo_t *m = (qe_mergeinfo_t *)tree_getvalue(c->parts, &key);
    // The slot is cleared only if it holds this very entry. Another part with the same key and
    // number may have taken its place, and that one has to stay.
    if (m && seq <= m->nparts && m->parts[seq - 1] == qe) {
        m->parts[seq - 1] = nullptr;
        // The last part to leave takes the record with it, so the table does not fill with empty
        // ones.
        if (all_empty(m))
            tree_remove(c->parts, &key, nullptr);
    }
    mutex_unlock(c->mergelock);
}

} // extern "C"

namespace {

// State of one walk over the part table. A walk releases one entry at most; found is both the
// result and the sign to skip the rest.
struct expired_walk_t {
    connectorchild_t *cc;
    time_t now;
    QE *found;
};

void expired_one(void *value, void *arg)
{
    expired_walk_t *w = (expired_walk_t *)arg;
    qe_mergeinfo_t *m = (qe_mergeinfo_t *)value;
    if (w->found)
        return;
    if (m->expires > w->now) {
        CCLOG(w->cc, XLOG_DEBUG2, "%s: %s entry at %p expires in %ld seconds\n",
              "connector_merge_expired", cc_name(w->cc), (void *)m, (long)(m->expires - w->now));
        return;
    }
    // Parts leave in order of their numbers, one per walk, and are sent as they are. The slot is
    // cleared, so the table no longer refers to an entry that is about to be sent.
    for (int i = 0; i < m->nparts; i++) {
        if (m->parts[i]) {
            w->found = m->parts[i];
            m->parts[i] = nullptr;
            w->found->flags &= ~QE_FLAG_MERGING;
            CCLOG(w->cc, XLOG_DEBUG, "%s: %s entry at %p releases qe `%s'\n",
                  "connector_merge_expired", cc_name(w->cc), (void *)m, qe_id_s(w->found));
            return;
        }
    }
}

int expired_empty(void *value, void *arg)
{
    qe_mergeinfo_t *m = (qe_mergeinfo_t *)value;
    // Both conditions are needed: a record whose parts are not all released still leads to entries
    // that would be lost with it.
    return m->expires <= *(time_t *)arg && all_empty(m);
}

} // namespace

extern "C" {

QE *connector_merge_expired(connectorchild_t *cc, time_t now)
{
    if (!cc || !cc->connector)
        return nullptr;
    connector_t *c = cc->connector;
    mutex_lock(c->mergelock);
    // Limits the walks to one a second when there is nothing to release. A walk at 100 that finds
    // nothing sets 101, so other calls within second 100 return here. While parts are being
    // released the limit is not moved, and the next call goes on at once.
    if (now < c->expire_merge_after) {
        mutex_unlock(c->mergelock);
        return nullptr;
    }
    expired_walk_t w{cc, now, nullptr};
    tree_foreach(c->parts, expired_one, &w);
    // part lists left empty by their expiry go
    tree_removebyfunc(c->parts, expired_empty, &now);
    if (!w.found)
        c->expire_merge_after = now + 1;
    mutex_unlock(c->mergelock);
    return w.found;
}

// ==== operations on queued entries =====================================================

int connector_isnodeid(void *item, const void *arg)
{
    QE *qe = (QE *)item;
    isnode_t *n = (isnode_t *)const_cast<void *>(arg);
    if (!qe || !n)
        return 0;
    xlog(XLOG_DEBUG, "%s: id=%s isadmin=%d qe->id=%s\n", "connector_isnodeid", or_empty(n->id),
         n->isadmin, qe_id_s(qe));
    // Without an id every entry passes this test, which connector_deletemessages uses to go
    // through a queue. An entry with another id leaves qapstatus as it was.
    if (n->id && strcmp(n->id, qe_id_s(qe)) != 0)
        return 0;
    // The lowest bit marks an administrator, who may take the entry whoever owns it.
    if (n->isadmin & 1) {
        n->qapstatus = 0;
        return 1;
    }
    const char *user = n->username ? vbuf_notnull(n->username) : "";
    if (!*user) {
        n->qapstatus = 10;
        return 0;
    }
    const char *owner = qe_option_get(qe, QAP_OPTION_USERNAME);
    // Ownership is proved by the user name option or by xusername. Otherwise status 10 is left for
    // the caller, which so can tell a foreign entry from one that does not exist.
    bool mine = (owner && strcmp(owner, user) == 0) ||
                (qe->xusername.len > 0 && vbuf_strcmp(&qe->xusername, user) == 0);
    if (!mine) {
        n->qapstatus = 10;
        return 0;
    }
    n->qapstatus = 0;
    return 1;
}

} // extern "C"

namespace {

// extraction by the rule of connector_isnodeid from the connector's queues
// (trie order), the first queue that yields ending the search
QE *extract_from_queues(connector_t *connector, isnode_t *n)
{
    for (list_t *list : all_queues(connector)) {
        list_lock(list);
        QE *qe = (QE *)list_extractbyfunc(list, connector_isnodeid, n);
        list_unlock(list);
        if (qe)
            return qe;
    }
    return nullptr;
}

int orphan_isnode(QE *qe, void *arg)
{
    return connector_isnodeid(qe, arg);
}

void fill_isnode(isnode_t *n, vbuf_t *user, const char *id, const char *username, int isadmin)
{
    vbuf_init0(user);
    if (username)
        vbuf_append(user, username);
    *n = isnode_t{};
    n->id = id;
    // The record points to user, which must outlive it and which the caller frees. 7 is the status
    // that remains when no entry has the id.
    n->username = user;
    n->isadmin = isadmin;
    n->qapstatus = 7;
}

} // namespace

extern "C" {

QE *connector_queue_extractid(connector_t *connector, const char *id, const char *username,
                              int isadmin, int *status)
{
    vbuf_t user;
    isnode_t n;
    fill_isnode(&n, &user, id, username, isadmin);
    // Without a connector the orphans are searched. With one, the search goes to the store service
    // if it holds the entries, else to the queues in memory. The entry found is out of its queue
    // and belongs to the caller.
    QE *qe;
    if (!connector)
        qe = orphans_extract(orphan_isnode, &n);
    else if (!qe_db_queue_internally())
        qe = qe_db_extractid(connector, 0, isadmin, 0, id);
    else
        qe = extract_from_queues(connector, &n);
    if (status)
        *status = qe ? 0 : n.qapstatus;
    vbuf_freeptr(&user);
    return qe;
}

QE *connector_queue_extractid_anywhere(const char *id, const char *username, int isadmin,
                                       int *status, connector_t **target,
                                       const char *connector_name)
{
    if (target)
        *target = nullptr;
    if (status)
        *status = 7;
    bool hint = connector_name && *connector_name;
    // The service is asked once, with the hinted connector or none, instead of connector by
    // connector.
    if (!qe_db_queue_internally()) {
        connector_t *c = hint ? connector_getbyname(connector_name) : nullptr;
        QE *qe = qe_db_extractid(c, 0, isadmin, 0, id);
        if (qe && status)
            *status = 0;
        if (qe && target)
            *target = c;
        return qe;
    }
    pbuf_t *all = nullptr;
    if (hint) {
        connector_t *c = connector_getbyname(connector_name);
        // A hint that names no connector ends the search with status 5 and does not widen it to
        // the others.
        if (!c) {
            if (status)
                *status = 5;
            return nullptr;
        }
        all = pbuf_create(1, 4, PBUF_NOFREE);
        pbuf_append(all, c);
    } else {
        all = connector_get_all();
    }
    QE *qe = nullptr;
    int st = 7;
    for (int i = 0; i < pbuf_size(all) && !qe; i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        // Closing connectors are passed over in a general search, but one that was named is
        // searched all the same.
        if (!c || (!hint && (connector_getflags(c, 1) & CONN_F2_CLOSING)))
            continue;
        int s = 7;
        qe = connector_queue_extractid(c, id, username, isadmin, &s);
        // A 7 from a later connector does not cover a more telling status. If the second connector
        // reports 10 and the third 7, the caller gets 10.
        if (qe || s != 7)
            st = s;
        if (qe && target)
            *target = c;
    }
    pbuf_free(all);
    if (status)
        *status = st;
    return qe;
}

QE *connector_extract(connector_t *connector, const char *id, const char *username, int isadmin,
                      int *err, int *status, connector_t **connp, const char *connector_name)
{
    connectorchild_t *dummy = dummy_of(connector);
    CCLOG(dummy, XLOG_DEBUG, "%s: %s id %s username %s isadmin %d, connectorhint `%s'\n",
          "connector_extract", cc_name(dummy), or_empty(id), or_empty(username), isadmin,
          or_empty(connector_name));
    if (connp)
        *connp = nullptr;
    int st = 7;
    connector_t *found = nullptr;
    QE *qe = connector_queue_extractid_anywhere(id, username, isadmin, &st, &found, connector_name);
    if (err)
        *err = st;
    // A status other than 7 means that the search has its answer, such as a foreign entry or an
    // unknown connector. The orphans are searched only after a plain 7.
    if (!qe && st != 7)
        return nullptr;
    if (!qe) {
        int ost = 7;
        qe = connector_queue_extractid(nullptr, id, username, isadmin, &ost);
        if (err)
            *err = qe ? 0 : ost;
        if (!qe)
            return nullptr;
        xlog(XLOG_DEBUG, "%s: id %s found as orphan with status %d\n", "connector_extract",
             qe_id_s(qe), QAP_STATUS_ORPHANED);
        // connp stays NULL for an orphan. The callers take that as the sign to return the entry
        // with orphan_add and not to a connector.
        if (status)
            *status = QAP_STATUS_ORPHANED;
        return qe;
    }
    // 11 is reported for an entry without a status option.
    int qs = qe_option_getint(qe, QAP_OPTION_STATUS, 11);
    CCLOG(dummy, XLOG_DEBUG, "%s: %s id %s found with status %d on connector `%s'\n",
          "connector_extract", cc_name(dummy), qe_id_s(qe), qs, conn_name_or_empty(found));
    if (status)
        *status = qs;
    if (connp)
        *connp = found;
    return qe;
}

int connector_query(connectorchild_t *cc, const char *id, qap_oh_t *oh, const char *username,
                    int isadmin)
{
    int err = 7, status = 0;
    connector_t *found = nullptr;
    // The entry is taken out for the time it takes to copy its options. It cannot be sent
    // meanwhile, and each path below has to put it back.
    QE *qe = connector_extract(cc ? cc->connector : nullptr, id, username, isadmin, &err, &status,
                               &found, nullptr);
    if (!qe) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s qe not found\n", "connector_query", cc_name(cc));
        return 7;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s with status %d found\n", "connector_query", cc_name(cc),
          qe_id_s(qe), status);
    if (oh) {
        qap_option_addint(oh, QAP_OPTION_STATUS, status);
        qe_copy_to_oh(qe, oh);
    }
    // Returned without another write, as nothing that is stored was meant to change. Priority,
    // hold, offset and id are as before, so it goes back to its old place in the order.
    if (found)
        connector_add_to_user(found, qe, 0);
    else
        orphan_add(qe, 0);
    return 0;
}

int connector_delete_message(connectorchild_t *cc, const char *id, const char *username,
                             int isadmin)
{
    int err = 7, status = 0;
    connector_t *found = nullptr;
    QE *qe = connector_extract(cc ? cc->connector : nullptr, id, username, isadmin, &err, &status,
                               &found, nullptr);
    if (!qe)
        return 7;
    // The event is written for the connector that held the entry, through its dummy instance. For
    // an orphan the requesting instance is used.
    connectorchild_t *on = found ? connector_getdummychild(found) : cc;
    terminate(on, qe, CONNECTOR_EVENT_DELETE, QAP_STATUS_DELETED);
    return err;
}

int connector_deletemessages(connector_t *connector, const char *username, int isadmin)
{
    if (!connector)
        return -1;
    connectorchild_t *dummy = connector_getdummychild(connector);
    // Takes out one matching entry at a time until none is left; each call starts again at the
    // first queue. Without an administrator's right just the user's own entries match, and the
    // others stay.
    for (;;) {
        int status = 7;
        QE *qe = connector_queue_extractid(connector, nullptr, username, isadmin, &status);
        if (!qe)
            break;
        terminate(dummy, qe, CONNECTOR_EVENT_DELETE, QAP_STATUS_DELETED);
    }
    return 0;
}

QE *connector_getqefromid(connectorchild_t *cc, const char *id)
{
    if (!cc || !cc->connector)
        return nullptr;
    char space[128];
    vbuf_t user;
    vbuf_initbuf(&user, space, sizeof space);
    connector_get_username(cc, &user);
    int status = 7;
    // Searched with the session's own user name and without administrator rights. The entry
    // returned is out of its queue and the caller's.
    QE *qe = connector_queue_extractid(cc->connector, id, vbuf_notnull(&user), 0, &status);
    vbuf_freeptr(&user);
    return qe;
}

} // extern "C"

namespace {

struct move_t {
    // Set for a requester who may move entries of other users; user is then not compared.
    bool admin;
    std::string user;
    std::vector<std::string> *ids; // NULL: every entry
};

int move_pred(void *item, void *arg)
{
    QE *qe = (QE *)item;
    move_t *m = (move_t *)arg;
    // An empty id list means that all ids have been found, not that every entry is wanted; a null
    // pointer stands for that.
    if (m->ids && m->ids->empty())
        return 0;
    // Ownership is tested before the ids, so that a foreign entry does not use up the id that was
    // asked for.
    if (!m->admin) {
        const char *owner = qe_option_get(qe, QAP_OPTION_USERNAME);
        bool mine = !m->user.empty() &&
                    ((owner && m->user == owner) ||
                     (qe->xusername.len > 0 && vbuf_strcmp(&qe->xusername, m->user.c_str()) == 0));
        if (!mine)
            return 0;
    }
    if (m->ids) {
        for (size_t i = 0; i < m->ids->size(); i++) {
            if ((*m->ids)[i] == qe_id_s(qe)) {
                // Each id is struck off when it is found. The list shrinks as the walk goes on,
                // and connector_movemessages can stop once it is empty.
                m->ids->erase(m->ids->begin() + (long)i);
                return 1;
            }
        }
        return 0;
    }
    return 1;
}

} // namespace

extern "C" {

int connector_movemessages(connectorchild_t *cc, connector_t *fromconn, connector_t *toconn,
                           pbuf_t *ids)
{
    if (!fromconn)
        return 0;
    std::vector<std::string> idlist;
    // Taken from the container and not from idlist. A container that holds only null places thus
    // moves nothing, where counting the usable ids would turn the request into one for every
    // entry.
    bool useids = pbuf_size(ids) > 0;
    for (int i = 0; i < pbuf_size(ids); i++) {
        const char *s = (const char *)pbuf_getat(ids, i);
        if (!s)
            continue; // a hole names no id
        CCLOG(cc, XLOG_DEBUG, "%s: %s id_s=%s\n", "connector_movemessages", cc_name(cc), s);
        idlist.push_back(s);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s pbuf size=%d idmap size=%lld\n", "connector_movemessages",
          cc_name(cc), pbuf_size(ids), (long long)idlist.size());
    move_t m;
    m.admin = cc && connector_havepermission(cc, 0xbffff);
    char space[128];
    vbuf_t user;
    vbuf_initbuf(&user, space, sizeof space);
    connector_get_username(cc, &user);
    m.user = vbuf_notnull(&user);
    vbuf_freeptr(&user);
    m.ids = useids ? &idlist : nullptr;
    // The entries are gathered from all queues first and routed once no list is locked. Routing
    // takes queue locks of its own, and with the same connector as target an entry could otherwise
    // be met twice.
    std::vector<QE *> moved;
    for (list_t *list : all_queues(fromconn)) {
        if (useids && idlist.empty())
            break;
        CCLOG(cc, XLOG_DEBUG, "%s: %s queuesize=%d\n", "connector_movemessages", cc_name(cc),
              list_size(list));
        list_lock(list);
        pbuf_t *got = list_extractall(list, move_pred, &m);
        list_unlock(list);
        for (int i = 0; i < pbuf_size(got); i++)
            moved.push_back((QE *)pbuf_getat(got, i));
        pbuf_free(got);
    }
    for (QE *qe : moved) {
        if (g_hooks.remove_qe_from_pending)
            g_hooks.remove_qe_from_pending(cc, qe);
        // Routed with ADDQE_FLAG_MOVE, so that the receive event and the copy of a new message are
        // not repeated in the built-in path.
        if (g_hooks.routeto)
            g_hooks.routeto(cc, qe, ADDQE_FLAG_MOVE, toconn, nullptr);
        else
            connector_addqe_and_log(cc, toconn, qe, ADDQE_FLAG_MOVE, nullptr);
    }
    qe_db_move(cc, nullptr);
    xlog_cb(cc_logcb, cc, nullptr, XLOG_INFO, "%s: %s messages moved %d by user %s\n",
            "connector_movemessages", cc_name(cc), (int)moved.size(), m.user.c_str());
    // Counts the entries taken out, including those the new route may have refused.
    return (int)moved.size();
}

int ct_reschedule_message(connectorthread_t *ct, int isadmin, const char *id, int delay,
                          const char *connector_name)
{
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter id `%s' delay %d connector `%s'\n", "ct_reschedule_message",
          cc_name(cc), or_empty(id), delay, or_empty(connector_name));
    int err = 7, status = 0;
    connector_t *found = nullptr;
    QE *qe = connector_extract(cc ? cc->connector : nullptr, id,
                               ct ? vbuf_notnull(&ct->username) : "", isadmin, &err, &status,
                               &found, connector_name);
    if (!qe)
        return 7;
    struct timeval now = ct ? ct->now : now_tv();
    // Changed while the entry is out of its queue, because the hold is part of the sort order. At
    // 1000 a delay of 60 holds it until 1060; a delay of 0 or less makes it due at once.
    qe->holduntil.tv_sec = now.tv_sec + delay;
    qe->holduntil.tv_usec = now.tv_usec;
    if (qe->deltime > 0) {
        // An entry with a delivery time must not be kept back by the old one. Sending now removes
        // the option and sets deltime to -1, which qe_oktosend ignores; a later time is written to
        // the option.
        if (delay <= 0) {
            qe_option_delete(qe, QAP_OPTION_DELTIME);
            qe->deltime = -1;
        } else {
            qe_option_replacetime(qe, QAP_OPTION_DELTIME, qe->holduntil.tv_sec);
        }
    }
    // This time the entry is written again if saving is on, so that the new time outlives a
    // restart.
    if (found)
        connector_add_to_user(found, qe, connectorqueue_get_persistfiles());
    else
        orphan_add(qe, 1);
    return 0;
}

} // extern "C"

namespace {

struct find_t {
    qe_match_t *match;
};

int find_pred(void *item, const void *arg)
{
    QE *qe = (QE *)item;
    qe_match_t *m = (qe_match_t *)const_cast<void *>(arg);
    xlog(XLOG_DEBUG, "%s: check qe %s\n", "connector_find_qe", qe_id_s(qe));
    // Raw messages are never a match, whatever the other criteria say.
    if (qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) == QAP_MSGTYPE_RAW)
        return 0;
    // An entry with an incoming message id must have the wanted one. An entry without it is
    // refused only if the caller insists on an id.
    const char *in = qe_option_get(qe, QAP_OPTION_MESSAGEIDIN);
    if (in) {
        if (!m->id || strcmp(in, m->id) != 0)
            return 0;
    } else if (m->flags & QE_FIND_NEED_ID) {
        return 0;
    }
    // A destination is compared if both sides have one. For the source a missing value can be made
    // a reason to refuse, through QE_FIND_NEED_SOURCE.
    if (m->dest) {
        const char *d = qe_option_get(qe, QAP_OPTION_DESTADDR);
        if (d && strcmp(d, m->dest) != 0)
            return 0;
    }
    if (m->source) {
        const char *s = qe_option_get(qe, QAP_OPTION_SOURCEADDR);
        if (s ? strcmp(s, m->source) != 0 : (m->flags & QE_FIND_NEED_SOURCE) != 0)
            return 0;
    }
    // another user's entry is not even taken out of its queue: put back,
    // it would lose its place
    if (m->flags & QE_FIND_NEED_OWNER) {
        const char *owner = qe_option_get(qe, QAP_OPTION_USERNAME);
        if (!owner || m->username.len == 0 || vbuf_strcmp(&m->username, owner) != 0)
            return 0;
    }
    xlog(XLOG_DEBUG, "%s: qe %s matches\n", "connector_find_qe", qe_id_s(qe));
    return 1;
}

} // namespace

extern "C" {

QE *connector_find_qe(qe_match_t *match)
{
    if (!match)
        return nullptr;
    // Cleared first, so that a context used before does not end the loop at once or show an old
    // target.
    match->qe = nullptr;
    match->target = nullptr;
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all) && !match->qe; i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c || (connector_getflags(c, 1) & CONN_F2_CLOSING))
            continue;
        for (list_t *list : all_queues(c)) {
            list_lock(list);
            // The first match in connector and queue order is taken out, and the caller owns it.
            // It has to be queued again or ended, with target telling where it came from.
            QE *qe = (QE *)list_extractbyfunc(list, find_pred, match);
            list_unlock(list);
            if (qe) {
                match->qe = qe;
                match->target = c;
                break;
            }
        }
    }
    pbuf_free(all);
    // The store is asked last, when no queue in memory had a match.
    if (!match->qe)
        match->qe = qe_db_find(match);
    xlog(XLOG_DEBUG, "%s: leave with qe `%s'\n", "connector_find_qe",
         match->qe ? qe_id_s(match->qe) : "");
    return match->qe;
}

} // extern "C"

namespace {

// Gathers the entries for a listing in a ring. With maxsize 3 and entries a to e, last ends as d,
// e, c with head 2, and reading from head gives c, d, e. count is 5.
struct collect_t {
    bool admin;
    std::string requser; // the user whose entries are listed ("" admin: all)
    std::string own;     // the requester's own name
    int maxsize;
    int count;
    std::vector<QE *> last; // the last maxsize seen, in walk order (ring)
    size_t head;
};

bool visible(const collect_t *c, QE *qe)
{
    const char *owner = qe_option_get(qe, QAP_OPTION_USERNAME);
    // An administrator sees the entries of the user asked for, or all of them if no user was
    // named.
    if (c->admin)
        return c->requser.empty() || (owner && c->requser == owner);
    if (c->own.empty())
        return false;
    if (owner && c->own == owner)
        return true;
    // A report belongs to the user it is addressed to, even if the owner option names somebody
    // else or is missing.
    return qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) == QAP_MSGTYPE_DLR &&
           qe->xusername.len > 0 && vbuf_strcmp(&qe->xusername, c->own.c_str()) == 0;
}

void collect_one(void *item, void *arg)
{
    collect_t *c = (collect_t *)arg;
    QE *qe = (QE *)item;
    if (!visible(c, qe))
        return;
    // Counted before the limit is applied, so the caller learns how many entries there are and not
    // just how many are listed.
    c->count++;
    if (c->maxsize <= 0)
        return;
    if ((int)c->last.size() < c->maxsize) {
        c->last.push_back(qe);
    } else {
        c->last[c->head] = qe;
        // head points to the oldest entry kept, which is the next to be replaced once the ring is
        // full. The size is at least 1 here because a maxsize of 0 or less has returned above.
        c->head = (c->head + 1) % c->last.size();
    }
}

int collect_orphan(QE *qe, void *arg)
{
    collect_one(qe, arg);
    return 0;
}

} // namespace

extern "C" {

int connectorqueue_collect(connectorthread_t *ct, const char *connectorname, const char *username,
                           int maxsize, qe_match_foreach_t foreach_func, void *foreach_arg)
{
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter connector %s user %s\n", "connectorqueue_collect",
          cc_name(cc), or_empty(connectorname), or_empty(username));
    qe_match_t m;
    qe_match_init(cc, &m, ct ? &ct->now : nullptr, 0);
    m.maxsize = maxsize;
    m.foreach_func = foreach_func;
    m.foreach_arg = foreach_arg;
    collect_t c;
    c.admin = cc && connector_havepermission(cc, 0x40);
    c.own = ct ? vbuf_notnull(&ct->username) : "";
    // Without the permission the user asked for is ignored and the requester's own name used, so
    // nobody can list another user's entries by naming him.
    c.requser = c.admin ? or_empty(username) : c.own;
    c.maxsize = maxsize;
    c.count = 0;
    c.head = 0;
    m.isadmin = c.admin ? 1 : 0;
    // With a store service the listing is made there, and the queues in memory are not walked.
    if (!qe_db_queue_internally()) {
        int n = qe_db_collect(cc, foreach_func, connectorname, c.requser.c_str(), &m);
        qe_match_clear(&m);
        return n;
    }
    std::vector<list_t *> locked;
    bool orphans = false;
    if (connectorname && *connectorname) {
        connector_t *conn = connector_getbyname(connectorname);
        if (!conn) {
            qe_match_clear(&m);
            return 0;
        }
        // An administrator who named no user gets all queues. Otherwise the user's queue is
        // enough, or the general one if there is none; visible then sorts out the entries of
        // others.
        if (c.requser.empty()) {
            locked = all_queues(conn);
        } else {
            list_t *list = connector_getqueue_for(conn, nullptr, 0, c.requser.c_str(), nullptr);
            if (!list)
                list = conn->queue;
            if (list)
                locked.push_back(list);
        }
        // each walked queue stays locked until its entries are encoded
        for (list_t *list : locked) {
            list_lock(list);
            list_foreach(list, collect_one, &c);
        }
    } else {
        // No connector name means the orphans. Their lock is held past the walk, like those of the
        // queues, and released after the encoding.
        orphans = true;
        orphans_foreach(collect_orphan, &c, 0);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: encoding %d qe's\n", "connectorqueue_collect", (int)c.last.size());
    for (size_t i = 0; i < c.last.size(); i++) {
        // Starts at the oldest entry kept, so the listing comes out in queue order even after the
        // ring has wrapped.
        QE *qe = c.last[(c.head + i) % c.last.size()];
        if (foreach_func)
            foreach_func(qe, foreach_arg);
        else if (m.oh)
            qe_copy_to_oh(qe, m.oh);
    }
    // Unlocked only now, since the collected pointers are valid just as long as no sender can take
    // the entries. The locks are released in the reverse of the order in which they were taken.
    for (auto it = locked.rbegin(); it != locked.rend(); ++it)
        list_unlock(*it);
    if (orphans)
        orphans_unlock();
    qe_match_clear(&m);
    // The number of visible entries, which can exceed the number handed out: with a maxsize of 10
    // and 25 visible entries, 10 are encoded and 25 is returned.
    return c.count;
}

} // extern "C"
