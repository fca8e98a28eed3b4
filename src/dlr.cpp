// Delivery-report records in memory: the id and remote-id indexes, the
// lists ordered by creation, expiry and expiry-report time, admission, the
// size trim and the expiry sweep, and the cancel and modify searches over
// the records. See dlr.h for the threads and the busy lock.
#include "dlr.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "accesstype.h"
#include "connector.h"
#include "connectoraddr.h"
#include "connectordelete.h"
#include "connectorin.h"
#include "dirinfo.h"
#include "dlr-db.h"
#include "dynconf3.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "pbuf.h"
#include "persist.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "qe-db.h"
#include "readbatch.h"
#include "sweep.h"
#include "connectorqueue.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"
#include "dlr-internal.h"

namespace {

const char *str(const char *s)
{
    return s ? s : "";
}

// an instance's lines are also written at its connector's DLR_LOGLEVEL
#define DLRLOG(cc, flags, ...)                                                                   \
    ((cc) ? xlog_cb(cc_logcb, (cc), nullptr, (flags), __VA_ARGS__) : xlog((flags), __VA_ARGS__))

bool empty(const char *s)
{
    return !s || !*s;
}

bool same(const char *a, const char *b)
{
    return strcmp(str(a), str(b)) == 0;
}

void set_text(char **field, const char *value)
{
    zorv_free(*field);
    *field = value ? xstrdup(value) : nullptr;
}

// the account logged in on an INCOMING instance, "" without one; read
// outside the busy lock (the user lock is never taken inside it)
std::string account_of(connectorchild_t *cc)
{
    vbuf_t user;
    vbuf_init0(&user);
    connector_get_username(cc, &user);
    std::string a = user.len > 0 ? std::string(user.ptr, (size_t)user.len) : std::string();
    vbuf_freeptr(&user);
    return a;
}

// ---- settings -------------------------------------------------------------------------

struct Settings {
    int maxsize = 1000000;
    int reject = 1005000;
    int vp = 3600;
    struct timeval delay = {1, 0};
    int expires_status = QAP_STATUS_UNKNOWN;
    int expires_error = -1;
    int persist = 1;
};

std::mutex settings_lock;
Settings settings;

Settings current_settings()
{
    std::lock_guard<std::mutex> g(settings_lock);
    return settings;
}

// ---- the indexes and lists, under the busy lock ---------------------------------------------

// ordered by a time, then the id in byte order; the address keeps two
// records of one id (an old one still held and its successor) apart
bool before(time_t x, time_t y, const dlr_t *a, const dlr_t *b)
{
    if (x != y)
        return x < y;
    int c = strcmp(str(a->id), str(b->id));
    if (c != 0)
        return c < 0;
    return std::less<const dlr_t *>()(a, b);
}
struct ByCreated {
    bool operator()(const dlr_t *a, const dlr_t *b) const { return before(a->created, b->created, a, b); }
};
struct ByExpires {
    bool operator()(const dlr_t *a, const dlr_t *b) const { return before(a->expires, b->expires, a, b); }
};
struct ByExpired {
    bool operator()(const dlr_t *a, const dlr_t *b) const { return before(a->expired, b->expired, a, b); }
};

// The times a record is ordered by change only while it is out of the
// list concerned.
struct State {
    std::unordered_map<std::string, dlr_t *> ids;
    // remote id without leading '0's -> the records filed under it
    std::unordered_map<std::string, std::vector<dlr_t *>> remote;
    // the key each record is filed under in remote (its remote id may change)
    std::unordered_map<const dlr_t *, std::string> filed;
    std::set<dlr_t *, ByCreated> trim;
    std::set<dlr_t *, ByExpires> expiry; // the live records
    std::set<dlr_t *, ByExpired> expired;
    // Records that a read removes, going once its stores are committed:
    // held once till then (no search takes them), still in the id index
    // and the lists, out of the remote-id index (the match took them).
    std::unordered_set<const dlr_t *> going;
};

// Lock order: the busy lock, then the store's write queue (dlr-db.h). A
// record's store writes are decided and queued under it, with its bytes
// and flags as they are then, and made once it is given up: the store's
// commit never holds it, so matching, holds and releases on other threads
// do not wait for the disk. No instance's user lock is taken inside it.
//
// Every reader and sender takes it several times a message, each time for
// a few hash look-ups: a waiter put to sleep at once costs more in thread
// switches than the section it waits for, so a waiter spins a moment
// before it sleeps.
class SpinningMutex {
public:
    SpinningMutex()
    {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~SpinningMutex() { pthread_mutex_destroy(&m_); }
    SpinningMutex(const SpinningMutex &) = delete;
    SpinningMutex &operator=(const SpinningMutex &) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }

private:
    pthread_mutex_t m_;
};

using BusyLock = std::unique_lock<SpinningMutex>;

SpinningMutex busy_lock;
State st;
// the records held, as of the last change under the busy lock: the limits
// on new records read it without the lock every message takes
std::atomic<long> records_held{0};

void note_count_locked()
{
    records_held.store((long)st.expiry.size(), std::memory_order_relaxed);
}
// the number of the newest queued store write; under the busy lock
unsigned long long writes_queued = 0;

// Writes queued on this thread wait for dlr_commit_deferred while it is
// above 0.
thread_local int deferring = 0;

// A save of a record's newest state that did not reach the store leaves
// the record to be saved again at its next release, as before the save.
void write_failed(const char *id, unsigned long long version, int flags)
{
    std::lock_guard<SpinningMutex> g(busy_lock);
    auto i = st.ids.find(id);
    if (i != st.ids.end() && i->second->write_version == version)
        i->second->flags |= DLR_FLAG_DIRTY | (flags & DLR_FLAG_IN_TC);
}

int commit_for_read(void *)
{
    return dlr_db_commit(write_failed);
}

// the records this thread's current read removes (State::going)
thread_local std::vector<dlr_t *> going_here;

int commit_removals_for_read(void *);
void drop_removals_for_read(void *);

// The busy lock, held with cancellation off (a thread cancelled while it
// holds it would leave it held). Giving it up makes the store writes
// queued under it, unless the thread defers them.
class Busy {
public:
    Busy() : lock_(busy_lock) {}
    ~Busy() { commit(false); }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
    BusyLock &lock() { return lock_; }
    // Gives the lock up and makes this thread's queued writes (also
    // deferred ones when forced); 0, or -1 when one failed.
    int commit(bool forced)
    {
        if (lock_.owns_lock())
            lock_.unlock();
        if ((deferring > 0 && !forced) || !dlr_db_has_queued())
            return 0;
        // A reader taking a whole read commits its records' saves with
        // the read's stores, before any of the read's answers and before
        // the other stores: a sent message is ended only once its record
        // knows the next hop's id its receipt will carry. (Removals wait
        // for the other stores: remove_locked.) A message store that
        // writes at once (the hash files) would have a new message on disk
        // before its record: the saves are made at once beside it.
        if (!forced && qe_db_writes_join_reads()) {
            if (readbatch_t *rb = readbatch_current()) {
                if (!readbatch_joined(rb, commit_for_read, nullptr))
                    readbatch_join_early(rb, commit_for_read, nullptr);
                return 0;
            }
        }
        return dlr_db_commit(write_failed);
    }

private:
    zorv::NoCancel nc_;
    BusyLock lock_;
};

// Queues the record's present state for the store; made when the busy
// lock is given up.
void queue_save_locked(dlr_t *d)
{
    d->write_version = ++writes_queued;
    dlr_db_queue_save(d, d->write_version);
}

void unfile_remote(dlr_t *d)
{
    auto f = st.filed.find(d);
    if (f == st.filed.end())
        return;
    auto r = st.remote.find(f->second);
    if (r != st.remote.end()) {
        auto &v = r->second;
        for (auto i = v.begin(); i != v.end(); ++i)
            if (*i == d) {
                v.erase(i);
                break;
            }
        if (v.empty())
            st.remote.erase(r);
    }
    st.filed.erase(f);
}

// under its remote id, unless it is filed already
void file_remote(dlr_t *d)
{
    const char *k = d->keyword_without_0;
    if (!empty(k) && !st.filed.count(d)) {
        st.remote[k].push_back(d);
        st.filed[d] = k;
    }
}

void cache_locked(dlr_t *d)
{
    const char *k = d->keyword;
    if (k)
        while (*k == '0')
            k++;
    d->keyword_without_0 = k;
    // a store that keeps the records itself finds sent ones there
    if (!d->id || (!dlr_db_queue_internally() && !empty(d->keyword)))
        return;
    st.ids[d->id] = d;
    auto f = st.filed.find(d);
    if (f != st.filed.end() && (!k || f->second != k))
        unfile_remote(d);
    file_remote(d);
    st.trim.erase(d);
    st.expiry.erase(d);
    st.trim.insert(d);
    st.expiry.insert(d);
    note_count_locked();
}

void unlist_locked(dlr_t *d)
{
    st.trim.erase(d);
    st.expiry.erase(d);
    st.expired.erase(d);
    note_count_locked();
    if (d->id) {
        auto i = st.ids.find(d->id);
        if (i != st.ids.end() && i->second == d)
            st.ids.erase(i);
    }
    unfile_remote(d);
}

// Gone: out of every index and list, its file and memory freed; the lock
// is given up meanwhile.
void forget_locked(dlr_t *d, BusyLock &lock)
{
    unlist_locked(d);
    lock.unlock();
    if (d->filename)
        dirinfo_unlink(d->dirinfo, d->filename);
    dlr_free(d);
    lock.lock();
}

// Removal: deferred to the last release while the record is held. The lock
// is given up while the file and the stored copy go.
void remove_locked(dlr_t *d, BusyLock &lock)
{
    if (d->busy > 0) {
        d->flags |= DLR_FLAG_FREE;
        return;
    }
    d->busy++;
    // after every earlier write of the record, before any of a successor
    // of the same id
    d->write_version = ++writes_queued;
    // A reader's read removes a record only once its other stores are
    // committed: a receipt's record goes once the report it made is
    // stored, else a kill between the two would leave the message to be
    // sent again and its next receipt without the record it is to find;
    // and a read whose stores failed leaves the record as it was, in
    // memory as in the store, for the receipt the peer sends again. A
    // message store that writes at once has stored the report already:
    // the removal follows it at once, or a kill before the read's end
    // left both, and the receipt sent again made a second report.
    readbatch_t *rb = readbatch_current();
    if (rb && qe_db_writes_join_reads()) {
        st.going.insert(d);
        going_here.push_back(d);
        if (!readbatch_joined(rb, commit_removals_for_read, nullptr)) {
            readbatch_join_late(rb, commit_removals_for_read, nullptr);
            readbatch_on_drop(rb, commit_removals_for_read, nullptr, drop_removals_for_read);
        }
        return;
    }
    dlr_db_queue_remove(d, d->write_version);
    forget_locked(d, lock);
}

void release_locked(dlr_t *d, BusyLock &lock)
{
    // only the last holder's release writes and removes
    if (d->busy <= 0 || --d->busy > 0)
        return;
    if (d->flags & DLR_FLAG_DIRTY)
        queue_save_locked(d);
    if (d->flags & DLR_FLAG_FREE)
        remove_locked(d, lock);
}

// The removals of the read's going records, once its other stores are
// committed. A removal is queued here, outside the order the record's
// writes were decided in: a successor of the same id that wrote since
// stands. A removal or save that fails here does not undo the read, whose
// reports are stored: a failed save is made again at the record's next
// release (write_failed), and a record whose removal failed is loaded
// again at the next start.
int commit_removals_for_read(void *)
{
    std::vector<dlr_t *> mine;
    mine.swap(going_here);
    {
        Busy b;
        for (dlr_t *d : mine) {
            auto live = d->id ? st.ids.find(d->id) : st.ids.end();
            if (live == st.ids.end() || live->second == d ||
                live->second->write_version < d->write_version)
                dlr_db_queue_remove(d, d->write_version);
            // its stored copy is gone: removed again later (it was still
            // held), it writes nothing over a successor's
            d->flags &= ~DLR_FLAG_STORED;
        }
    }
    Busy b;
    for (dlr_t *d : mine) {
        st.going.erase(d);
        if (--d->busy > 0) {
            // a sweep holds it a moment: it goes at that release
            d->flags = (d->flags | DLR_FLAG_FREE) & ~DLR_FLAG_DIRTY;
            continue;
        }
        forget_locked(d, b.lock());
    }
    return 0;
}

// The read's stores failed: its report messages were not stored, and the
// records they finished stay as they were before it, filed again under
// their remote ids (the match took them out), for the receipts the peer
// sends again; their stored copies were never touched.
void drop_removals_for_read(void *)
{
    std::vector<dlr_t *> mine;
    mine.swap(going_here);
    Busy b;
    for (dlr_t *d : mine) {
        st.going.erase(d);
        d->flags &= ~(DLR_FLAG_FREE | DLR_FLAG_REPORTED);
        // ended by the read's report; one that expired before stays ended
        if (!(d->flags & DLR_FLAG_EXPIRED))
            d->flags &= ~DLR_FLAG_FINAL;
        auto live = d->id ? st.ids.find(d->id) : st.ids.end();
        if (live != st.ids.end() && live->second == d) {
            file_remote(d);
        } else {
            // a successor of the same id took its place meanwhile: this one
            // leaves memory, the stored copy stays the successor's to write
            d->flags = (d->flags | DLR_FLAG_FREE) & ~(DLR_FLAG_STORED | DLR_FLAG_DIRTY);
        }
        release_locked(d, b.lock());
    }
}

dlr_t *extract_locked(const char *id, bool *known)
{
    auto i = st.ids.find(id);
    *known = i != st.ids.end();
    if (!*known)
        return nullptr;
    dlr_t *d = i->second;
    if (d->busy > 0 || (d->flags & DLR_FLAG_FREE))
        return nullptr;
    d->busy++;
    return d;
}

int save(dlr_t *d, int persist)
{
    Busy b;
    cache_locked(d);
    if (!persist)
        return 0;
    queue_save_locked(d);
    return b.commit(false);
}

// ---- connectors ---------------------------------------------------------------------------

// The configuration block of a connector, pinned for the life of the view.
class ConnView {
public:
    explicit ConnView(connector_t *c) : conf_(c ? connector_pin(c, &pin_) : nullptr), c_(c) {}
    ~ConnView()
    {
        if (conf_)
            connector_unpin(&pin_);
    }
    ConnView(const ConnView &) = delete;
    ConnView &operator=(const ConnView &) = delete;
    const connconf_t *conf() const { return conf_; }
    connector_t *connector() const { return c_; }

private:
    connector_pin_t pin_{};
    const connconf_t *conf_;
    connector_t *c_;
};

int expiry_status_of(const ConnView &v, const Settings &s)
{
    int status = v.conf() ? v.conf()->dlr_expires_status : 0;
    return (status > 0 ? status : s.expires_status) & 0xF;
}

// the session's user and permission mask (no user: empty)
std::string session_user(connectorchild_t *cc, int *perms)
{
    std::string user;
    *perms = 0;
    if (!cc || !cc->userlock)
        return user;
    mutex_lock(cc->userlock);
    if (cc->username)
        user = cc->username;
    if (cc->au) {
        *perms = cc->au->perms;
        if (user.empty() && cc->au->user)
            user = cc->au->user;
    }
    mutex_unlock(cc->userlock);
    return user;
}

// a search sees only the records of the session's user, every record with
// the permission to act on any user's messages
bool owned_by(const dlr_t *d, const std::string &user, int perms)
{
    if ((perms & DLR_PERM_ANY_USER) == DLR_PERM_ANY_USER)
        return true;
    return user == str(d->xusername);
}

struct Query {
    const char *sourceaddr, *destaddr, *keyword;
    connectorchild_t *cc;
};

// the record's id for the query, or NULL when it does not match
const char *matching_keyword(const Query &q, const dlr_t *d, bool outgoing)
{
    if (!empty(q.destaddr) && !same(q.destaddr, d->destaddrin->address.ptr) && d->destaddr &&
        !same(q.destaddr, d->destaddr))
        return nullptr;
    if (!empty(q.sourceaddr) && !empty(d->sourceaddr) && !same(q.sourceaddr, d->sourceaddr))
        return nullptr;
    const char *client = d->keywordin ? d->keywordin : d->keyword ? d->keyword : d->id;
    if (q.keyword && !same(q.keyword, client))
        return nullptr;
    if (outgoing && d->keyword)
        return d->keyword;
    return str(client);
}

const char *first_text(const char *a, const char *b, const char *c)
{
    return !empty(a) ? a : !empty(b) ? b : c;
}

// ---- creating records ----------------------------------------------------------------------

struct WalkArgs {
    dlr_t *d;
    const char *fn;
};

void take_option(qap_option_t *o, void *arg)
{
    WalkArgs *w = (WalkArgs *)arg;
    dlr_t *d = w->d;
    int len = 0;
    const char *v = qap_option_get2(o, &len);
    switch (o->key) {
    case QAP_OPTION_IMSI:
    case QAP_OPTION_MCC:
    case QAP_OPTION_MNC:
    case QAP_OPTION_MSC:
        qap_option_replace2(&d->options, o->key, v ? v : "", len > 0 ? len : 0);
        break;
    case QAP_OPTION_PART_ID: {
        if (!v)
            break;
        if (!d->parts)
            d->parts = pbuf_create(0, 0, nullptr);
        pbuf_append(d->parts, xstrndup(v, len > 0 ? len : 0));
        std::string part(v, len > 0 ? len : 0);
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: dlr for id %s now got %d extra parts: %s\n", w->fn,
             str(d->id), pbuf_size(d->parts), part.c_str());
        if (d->keywordin && part == d->keywordin) {
            zorv_free(d->keywordin);
            d->keywordin = nullptr;
        }
        break;
    }
    default:
        break;
    }
}

// A new record for a message through instance cc, held once and cached;
// NULL for a message without destination.
dlr_t *add0(connectorchild_t *cc, QE *qe, int value, const char *fn)
{
    const char *dest = qe_option_get(qe, QAP_OPTION_DESTADDR);
    if (!dest)
        return nullptr;
    Settings s = current_settings();
    dlr_t *d = dlr_create();
    d->id = xstrdup(qe_id_s(qe));
    d->status = (dlrvalue_t)(value & ~DLR_VALUE_TRACK);
    d->created = xgetsecs2(fn);
    d->delay = s.delay;
    d->destaddr = xstrdup(dest);
    const char *orig = qe_option_get(qe, QAP_OPTION_ORIGDESTADDR);
    vbuf_append(&d->destaddrin->address, orig ? orig : dest);
    d->destaddrin->ton = qe_option_getint(qe, QAP_OPTION_DESTADDRTON, 0);
    d->destaddrin->npi = qe_option_getint(qe, QAP_OPTION_DESTADDRNPI, 0);
    if (const char *src = qe_option_get(qe, QAP_OPTION_SOURCEADDR)) {
        d->sourceaddr = xstrdup(src);
        vbuf_append(&d->sourceaddrin->address, src);
    }
    d->sourceaddrin->ton = qe_option_getint(qe, QAP_OPTION_SOURCEADDRTON, 0);
    d->sourceaddrin->npi = qe_option_getint(qe, QAP_OPTION_SOURCEADDRNPI, 0);
    set_text(&d->xusername, qe_option_get(qe, QAP_OPTION_USERNAME));
    set_text(&d->pluginarg, qe_option_get(qe, QAP_OPTION_PLUGINARG));
    set_text(&d->keywordin, dlr_get_zorv_id(qe));
    WalkArgs w{d, fn};
    qe_foreach_option(qe, take_option, &w);

    connector_t *c = cc ? cc->connector : nullptr;
    ConnView view(c);
    if (cc && cc->userlock) {
        std::string delay_from;
        bool delayed = false;
        mutex_lock(cc->userlock);
        if (accessuser_t *au = cc->au) {
            if (!empty(au->routedlr))
                set_text(&d->route, au->routedlr);
            if (au->dlr_delay.tv_sec >= 0) {
                d->delay = au->dlr_delay;
                delayed = true;
                delay_from = str(au->user);
            }
        }
        if (c && (connector_getflags(c, 2) & CONN_F3_DLR_TO_SAME_IP))
            set_text(&d->remoteip, cc->remoteip);
        mutex_unlock(cc->userlock);
        // logged without the user lock
        if (delayed)
            DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s dlr %s gets delay %ld.%06ld from %s\n", fn,
                   cc_name(cc), d->id, (long)d->delay.tv_sec, (long)d->delay.tv_usec,
                   delay_from.c_str());
    }
    if (!d->route)
        set_text(&d->route, qe_option_get(qe, QAP_OPTION_ROUTEDLR));
    if (c)
        set_text(&d->connectorname, connector_name(c));
    d->expires = d->created + (c ? connector_option_getint(c, QAP_OPTION_DLREXPIRES, 262800) : 262800);
    const char *dlraddress = qe_option_get(qe, QAP_OPTION_DLRADDRESS);
    if (!dlraddress && c)
        dlraddress = connector_option_get(c, QAP_OPTION_DLRADDRESS);
    set_text(&d->dlraddress, dlraddress);
    set_text(&d->dlrpid, qe_option_get(qe, QAP_OPTION_DLRPID));

    d->flags = expiry_status_of(view, s) << 4;
    if (value & DLR_VALUE_TRACK)
        d->flags |= DLR_FLAG_FAKE;
    d->busy = 1;
    d->flags |= DLR_FLAG_DIRTY;
    if (qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) == QAP_MSGTYPE_HLR_LOOKUP)
        d->flags |= DLR_FLAG_HLR;
    Busy b;
    cache_locked(d);
    return d;
}

void update_charge(dlr_t *d, QE *qe)
{
    const char *charge = qe_option_get(qe, QAP_OPTION_CHARGE);
    int pdus = qe_option_getint(qe, QAP_OPTION_PDUSEQMAX, 0);
    if (!empty(charge) && pdus != 0) {
        std::string v = std::to_string(pdus) + "*" + charge;
        qap_option_replace(&d->options, QAP_OPTION_ORIGINAL_CHARGE, v.c_str());
    } else {
        qap_option_delete(&d->options, QAP_OPTION_ORIGINAL_CHARGE);
    }
}

// ---- expiry ---------------------------------------------------------------------------------

void expire_one(dlr_t *d, time_t now, const Settings &s)
{
    static const char fn[] = "dlr_expire";
    if (d->status & DLR_VALUE_PROXIED) {
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: dlr at %p killed by proxy\n", fn, (void *)d);
        Busy b;
        d->flags |= DLR_FLAG_FREE;
        release_locked(d, b.lock());
        return;
    }
    {
        Busy b;
        st.trim.erase(d);
    }
    connector_t *c = d->connectorname ? connector_getbyname(d->connectorname) : nullptr;
    if (!c) {
        xlog(LOGFAC_DLR | XLOG_INFO, "%s: %s not found\n", fn, str(d->connectorname));
        // kept in the expired list: a late report can still finish it, and
        // the sweep of ancient records removes it
        Busy b;
        st.expired.erase(d);
        d->expired = now;
        st.expired.insert(d);
        release_locked(d, b.lock());
        return;
    }
    connectorchild_t *cc = connector_getdummychild(c);
    int status = (d->flags & DLR_FLAG_EXPSTATUS) >> 4;
    if (status == 0)
        status = s.expires_status;
    DLRLOG(cc, LOGFAC_DLR | XLOG_INFO, "%s: %s sending status %d for dlr %s\n", fn, cc_name(cc), status,
         str(d->id));
    {
        Busy b;
        d->flags |= DLR_FLAG_FINAL | DLR_FLAG_EXPIRED;
        st.expired.erase(d);
        d->expired = now;
        st.expired.insert(d);
    }
    dlrinfo_t *info = dlrinfo_create();
    info->status = status;
    info->received_at = now;
    info->cc = cc;
    if (s.expires_error >= 0)
        info->bufferedstatus = s.expires_error;
    // the report builder finishes the record
    dlr_send2(cc, d, nullptr, nullptr, info, nullptr);
    dlrinfo_free(info);
}

// The sweep walks the lists in batches, the lock given up between two, so
// that messages and receipts go on meanwhile and a control request waiting
// stops the walk; what the walk left is found again by the next pass.
constexpr size_t kSweepBatch = 256;

// Records met busy are kept aside, pinned, until the walk ends: put back at
// once they would be met again by the next batch.
template <class Set> struct Aside {
    Set *list;
    std::vector<dlr_t *> held;
    ~Aside()
    {
        if (held.empty())
            return;
        Busy b;
        for (dlr_t *d : held) {
            list->insert(d);
            release_locked(d, b.lock());
        }
    }
};

// false when it gave way
bool trim_records(const Settings &s)
{
    if (s.maxsize < 0)
        return true;
    Aside<decltype(st.trim)> aside{&st.trim, {}};
    for (;;) {
        if (sweep_slice("dlr_checkexpire"))
            return false;
        Busy b;
        for (size_t n = 0; n < kSweepBatch; n++) {
            if ((long)st.expiry.size() < s.maxsize || st.trim.empty())
                return true;
            dlr_t *d = *st.trim.begin();
            st.trim.erase(st.trim.begin());
            d->busy++;
            if (d->busy > 1 || (d->flags & DLR_FLAG_FREE)) {
                aside.held.push_back(d);
                continue;
            }
            d->flags |= DLR_FLAG_FREE;
            release_locked(d, b.lock());
        }
    }
}

// false when it gave way
bool expire_lists(time_t now, const Settings &s)
{
    static const char fn[] = "dlr_expire_lists";
    int removed = 0;
    bool done = false;
    {
        Aside<decltype(st.expired)> aside{&st.expired, {}};
        while (!done) {
            if (sweep_slice("dlr_checkexpire"))
                break;
            Busy b;
            for (size_t n = 0; n < kSweepBatch && !done; n++) {
                done = st.expired.empty();
                if (done)
                    break;
                dlr_t *d = *st.expired.begin();
                bool ancient = now > d->expires + 3600 || (d->expired > 0 && now > d->expired + 3600);
                done = !ancient;
                if (done)
                    break;
                if (d->busy > 0 || (d->flags & DLR_FLAG_FREE)) {
                    d->busy++;
                    st.expired.erase(st.expired.begin());
                    aside.held.push_back(d);
                } else {
                    remove_locked(d, b.lock());
                    removed++;
                }
            }
        }
    }
    if (removed)
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: removed %d ancient records\n", fn, removed);
    if (!done)
        return false;

    int expired = 0;
    done = false;
    {
        Aside<decltype(st.expiry)> aside{&st.expiry, {}};
        while (!done) {
            if (sweep_slice("dlr_checkexpire"))
                break;
            std::vector<dlr_t *> condemned;
            {
                Busy b;
                while (condemned.size() < kSweepBatch) {
                    done = st.expiry.empty() || (*st.expiry.begin())->expires > now;
                    if (done)
                        break;
                    dlr_t *d = *st.expiry.begin();
                    st.expiry.erase(st.expiry.begin());
                    d->busy++;
                    if (d->busy == 1 &&
                        !(d->flags & (DLR_FLAG_EXPIRED | DLR_FLAG_REPORTED | DLR_FLAG_FREE)))
                        condemned.push_back(d);
                    else
                        aside.held.push_back(d);
                }
                note_count_locked();
            }
            for (dlr_t *d : condemned)
                expire_one(d, now, s);
            expired += (int)condemned.size();
        }
    }
    if (expired > 0)
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: expired %d records\n", fn, expired);
    return done && trim_records(s);
}

// whether a record of id is there, held by another (or about to go)
bool held_elsewhere(const char *id)
{
    if (empty(id))
        return false;
    Busy b;
    auto i = st.ids.find(id);
    return i != st.ids.end() && (i->second->busy > 0 || (i->second->flags & DLR_FLAG_FREE));
}

void set_fake_for_qe(connectorchild_t *cc, QE *qe, bool fake)
{
    dlr_t *d = dlr_extractbyqe(qe);
    if (!d) {
        DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s done for qe %s, dlr not found\n", "dlr_setfakeforqe",
             cc_name(cc), qe_id_s(qe));
        return;
    }
    {
        Busy b;
        if (fake)
            d->flags |= DLR_FLAG_FAKE;
        else
            d->flags &= ~DLR_FLAG_FAKE;
    }
    dlr_save(d);
    dlr_release(d);
}

} // namespace

bool dlr_status_is_final(int status)
{
    switch (status) {
    case QAP_STATUS_DELIVERED:
    case QAP_STATUS_FAILED:
    case QAP_STATUS_DELETED:
    case QAP_STATUS_EXPIRED:
    case QAP_STATUS_REJECTED:
    case QAP_STATUS_CANCELED:
    case QAP_STATUS_ORPHANED:
        return true;
    default:
        return false;
    }
}

void dlr_set_flags(dlr_t *dlr, int bits)
{
    Busy b;
    dlr->flags |= bits;
}

void dlr_clear_flags(dlr_t *dlr, int bits)
{
    Busy b;
    dlr->flags &= ~bits;
}

int dlr_get_flags(dlr_t *dlr)
{
    Busy b;
    return dlr->flags;
}

void dlr_update_charge(dlr_t *dlr, QE *qe)
{
    update_charge(dlr, qe);
}

namespace {

void set_free_hook(void (*hook)(QE *))
{
    qe_hooks_t h;
    qe_get_hooks(&h);
    h.dlr_proxydata_free = hook;
    qe_set_hooks(&h);
}

} // namespace

extern "C" {

// ---- life cycle -----------------------------------------------------------------------------

int dlr_init(void)
{
    {
        Busy b;
        st.ids.clear();
        st.remote.clear();
        st.filed.clear();
        st.trim.clear();
        st.expiry.clear();
        st.expired.clear();
        st.going.clear();
        note_count_locked();
    }
    int rc = dlr_db_init();
    if (rc == 0)
        dlrs_load();
    set_free_hook(dlr_proxydata_release);
    return rc;
}

void dlr_refresh(struct dynconf3_t *dc3)
{
    Settings s;
    s.maxsize = (int)dynconf3_get_long_value(dc3, CONF_DLRSSIZE, 1000000);
    s.reject = (int)dynconf3_get_long_value(dc3, CONF_DLRSSIZE_REJECT,
                                            s.maxsize < 0 ? -1 : s.maxsize + 5000);
    s.vp = (int)dynconf3_get_long_value(dc3, CONF_DLRVP, 3600);
    double delay = dynconf3_get_float_value(dc3, CONF_DLR_DELAY, 1.0);
    if (!(delay >= 0))
        delay = 1.0;
    s.delay.tv_sec = (time_t)std::floor(delay);
    s.delay.tv_usec = (suseconds_t)std::lround((delay - std::floor(delay)) * 1e6);
    if (s.delay.tv_usec >= 1000000) {
        s.delay.tv_sec++;
        s.delay.tv_usec -= 1000000;
    }
    s.expires_status = (int)dynconf3_get_long_value(dc3, CONF_DLR_EXPIRES_STATUS, QAP_STATUS_UNKNOWN);
    s.expires_error = (int)dynconf3_get_long_value(dc3, CONF_DLR_EXPIRES_ERROR, -1);
    s.persist =
        dynconf3_get_long_value(dc3, CONF_PERSISTDLRS, connectorqueue_get_persistfiles()) > 0;
    {
        std::lock_guard<std::mutex> g(settings_lock);
        settings = s;
    }
    xlog(LOGFAC_DLR | XLOG_INFO,
         "%s: dlrs_maxsize=%d dlrssize_reject=%d dlrvp=%d expires_status=%d expires_error=%d\n",
         "dlr_refresh", s.maxsize, s.reject, s.vp, s.expires_status, s.expires_error);
}

int dlr_getvp(void)
{
    return current_settings().vp;
}

struct timeval dlr_getdelay(void)
{
    return current_settings().delay;
}

int dlr_flush(int forced)
{
    if (!forced && current_settings().persist)
        return 0;
    std::vector<std::string> ids;
    {
        Busy b;
        ids.reserve(st.ids.size());
        for (auto &i : st.ids)
            ids.push_back(i.first);
    }
    // a bounded number of records' bytes waits in the queue at a time
    const size_t chunk = 1000;
    int rc = 0;
    for (size_t at = 0; at < ids.size(); at += chunk) {
        Busy b;
        for (size_t i = at; i < ids.size() && i < at + chunk; i++) {
            auto f = st.ids.find(ids[i]);
            // a record a read removes is written no more
            if (f != st.ids.end() && !st.going.count(f->second))
                queue_save_locked(f->second);
        }
        if (b.commit(true) != 0)
            rc = -1;
    }
    return rc;
}

void dlr_shutdown(void)
{
    // report messages freed from now on find no record to give back
    set_free_hook(nullptr);
    // every record once, also one that an index no longer names
    std::set<dlr_t *> all;
    {
        Busy b;
        all.insert(st.trim.begin(), st.trim.end());
        all.insert(st.expiry.begin(), st.expiry.end());
        all.insert(st.expired.begin(), st.expired.end());
        st.trim.clear();
        st.expiry.clear();
        st.expired.clear();
        note_count_locked();
    }
    dlr_flush(0);
    {
        Busy b;
        for (auto &i : st.ids)
            all.insert(i.second);
        for (auto &r : st.remote)
            all.insert(r.second.begin(), r.second.end());
        st.ids.clear();
        st.remote.clear();
        st.filed.clear();
        st.going.clear();
    }
    dlr_db_shutdown();
    for (dlr_t *d : all)
        dlr_free(d);
}

int dlr_export(FILE *fp)
{
    if (!fp)
        return -1;
    // the elements are made under the busy lock and written without it
    vbuf_t v;
    vbuf_init0(&v);
    {
        Busy b;
        for (auto &i : st.ids) {
            const dlr_t *d = i.second;
            vbuf_t *o = &v;
            vbuf_append(o, "<dlr>\n");
            persist_appendxml_string(o, "id", d->id);
            persist_appendxml_int(o, "status", (int)d->status);
            persist_appendxml_int(o, "flags", d->flags);
            persist_appendxml_time(o, "created", d->created);
            persist_appendxml_time(o, "expires", d->expires);
            persist_appendxml_time(o, "expired", d->expired);
            persist_appendxml_time(o, "submitted", d->submitted);
            persist_appendxml_time(o, "donets", d->donets);
            persist_appendxml_string(o, "sourceaddr", d->sourceaddr);
            persist_appendxml_vbuf(o, "sourceaddrin", &d->sourceaddrin->address);
            persist_appendxml_int(o, "sourceaddrton", d->sourceaddrin->ton);
            persist_appendxml_int(o, "sourceaddrnpi", d->sourceaddrin->npi);
            persist_appendxml_string(o, "destaddr", d->destaddr);
            persist_appendxml_vbuf(o, "destaddrin", &d->destaddrin->address);
            persist_appendxml_int(o, "destaddrton", d->destaddrin->ton);
            persist_appendxml_int(o, "destaddrnpi", d->destaddrin->npi);
            persist_appendxml_string(o, "keyword", d->keyword);
            persist_appendxml_string(o, "keywordin", d->keywordin);
            persist_appendxml_string(o, "connectorname", d->connectorname);
            persist_appendxml_string(o, "route", d->route);
            persist_appendxml_string(o, "xusername", d->xusername);
            persist_appendxml_string(o, "dlraddress", d->dlraddress);
            persist_appendxml_string(o, "dlrpid", d->dlrpid);
            persist_appendxml_string(o, "pluginarg", d->pluginarg);
            vbuf_append(o, "</dlr>\n");
        }
    }
    bool ok = v.len == 0 || fwrite(v.ptr, 1, (size_t)v.len, fp) == (size_t)v.len;
    vbuf_freeptr(&v);
    return ok && !ferror(fp) ? 0 : -1;
}

void dlr_defer_writes(void)
{
    deferring++;
}

int dlr_commit_deferred(void)
{
    if (deferring > 0)
        deferring--;
    return deferring > 0 ? 0 : dlr_db_commit(write_failed);
}

int dlr_count(void)
{
    Busy b;
    return (int)st.expiry.size();
}

void dlr_checkexpire_at(time_t now)
{
    static const char fn[] = "dlr_checkexpire";
    int t, e, x;
    {
        Busy b;
        t = (int)st.trim.size();
        e = (int)st.expiry.size();
        x = (int)st.expired.size();
    }
    bool any = t || e || x;
    // once a second while any record is kept: below the level operators
    // watch, or it buries the lines they alert on
    xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: enter, trimlist size %d expires %d expired %d\n", fn, t, e,
         x);
    if (any)
        expire_lists(now, current_settings());
}

void dlr_checkexpire(void)
{
    dlr_checkexpire_at(xgetsecs2("dlr_checkexpire"));
}

// ---- admission and loading -----------------------------------------------------------------

int dlr_allow_new(void)
{
    int reject = current_settings().reject;
    if (reject < 0)
        return 1;
    return records_held.load(std::memory_order_relaxed) < reject ? 1 : 0;
}

int dlr_allow_load(dlr_t *dlr, time_t now)
{
    if (!dlr || dlr->expires + 86400 < now)
        return 0;
    int maxsize = current_settings().maxsize;
    return maxsize < 0 || records_held.load(std::memory_order_relaxed) < maxsize ? 1 : 0;
}

void dlr_cache_from_load(dlr_t *dlr)
{
    if (!dlr)
        return;
    {
        Busy b;
        auto i = dlr->id ? st.ids.find(dlr->id) : st.ids.end();
        if (dlr->id && !(i != st.ids.end() && st.expiry.count(i->second))) {
            dlr->flags |= DLR_FLAG_STORED;
            dlr->busy = 0;
            cache_locked(dlr);
            return;
        }
    }
    dlr_free(dlr);
}

// ---- holding --------------------------------------------------------------------------------

int dlr_save(dlr_t *dlr)
{
    if (!dlr)
        return 0;
    return save(dlr, current_settings().persist);
}

void dlr_release(dlr_t *dlr)
{
    if (!dlr)
        return;
    Busy b;
    release_locked(dlr, b.lock());
}

int dlr_keepifneeded(dlr_t *dlr, int status)
{
    if (!dlr)
        return 1;
    {
        Busy b;
        if (dlr_status_is_final(status)) {
            dlr->flags |= DLR_FLAG_FINAL;
            // a heap address means nothing to an operator
            xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: oktoremove `%s' at %p\n", "dlr_keepifneeded",
                 str(dlr->id), (void *)dlr);
        }
        if (dlr->flags & DLR_FLAG_FINAL) {
            dlr->flags |= DLR_FLAG_FREE;
            dlr->flags &= ~DLR_FLAG_DIRTY;
            release_locked(dlr, b.lock());
            return 0;
        }
    }
    dlr_save(dlr);
    dlr_release(dlr);
    return 1;
}

dlr_t *dlr_extractbyid(const char *id)
{
    if (empty(id))
        return nullptr;
    bool known;
    {
        Busy b;
        dlr_t *d = extract_locked(id, &known);
        if (d || known)
            return d;
    }
    return dlr_db_extractbyid(id);
}

dlr_t *dlr_extractbyqe(QE *qe)
{
    if (!qe)
        return nullptr;
    int type = qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0);
    if (type == QAP_MSGTYPE_DLR || type == QAP_MSGTYPE_QUERY_RESP || type == QAP_MSGTYPE_MODIFY)
        return nullptr;
    return dlr_extractbyid(qe_id_s(qe));
}

void dlr_removeforqe(QE *qe)
{
    dlr_t *d = dlr_extractbyqe(qe);
    if (!d)
        return;
    Busy b;
    d->flags |= DLR_FLAG_FREE;
    release_locked(d, b.lock());
}

const char *dlr_get_zorv_id(QE *qe)
{
    if (!qe)
        return nullptr;
    if (const char *p = qe_option_get(qe, QAP_OPTION_PART_ID))
        return p;
    if (const char *m = qe_option_get(qe, QAP_OPTION_MESSAGEIDIN))
        return m;
    return qe_id_s(qe);
}

void dlr_clear_unmatched(struct connectorchild_t *) {}

// ---- records of messages --------------------------------------------------------------------

void dlr_add(struct connectorchild_t *cc, QE *qe, int value)
{
    static const char fn[] = "dlr_add";
    if (!qe)
        return;
    dlr_t *d = dlr_extractbyqe(qe);
    if (d) {
        const char *dest = qe_option_get(qe, QAP_OPTION_DESTADDR);
        const char *src = qe_option_get(qe, QAP_OPTION_SOURCEADDR);
        Busy b;
        d->status = (dlrvalue_t)(value & ~DLR_VALUE_TRACK);
        d->flags |= DLR_FLAG_DIRTY;
        d->flags &= ~DLR_FLAG_FREE;
        // the searches read the addresses under the lock
        if (dest)
            set_text(&d->destaddr, dest);
        if (src)
            set_text(&d->sourceaddr, src);
    } else {
        d = add0(cc, qe, value, fn);
        if (!d)
            return;
    }
    dlr_release(d);
}

void dlr_setsubmitted_or_fake(struct connectorchild_t *cc, QE *qe, const char *sourceaddr,
                              const char *destaddr)
{
    static const char fn[] = "dlr_setsubmitted_or_fake";
    if (!qe)
        return;
    int type = qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0);
    if (type == QAP_MSGTYPE_MODIFY)
        return;
    connector_t *c = cc ? cc->connector : nullptr;
    ConnView view(c);
    Settings s = current_settings();
    dlr_t *d = dlr_extractbyqe(qe);
    if (d) {
        Busy b;
        d->flags = (d->flags & ~DLR_FLAG_EXPSTATUS) | (expiry_status_of(view, s) << 4);
    } else if (type != QAP_MSGTYPE_DLR && held_elsewhere(qe_id_s(qe))) {
        // A report for an earlier send of the message holds its record (a
        // receipt the peer sent again, matched as the message goes out
        // again after a restart): a track-only record made now would take
        // its place, in memory and in the store, and the message's next
        // receipt would report nothing.
        DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s dlr %s is held, left as it is\n", fn,
               cc_name(cc), qe_id_s(qe));
        return;
    } else {
        d = add0(cc, qe, DLR_VALUE_FINAL, fn);
        if (!d)
            return;
        Busy b;
        d->flags |= DLR_FLAG_FAKE;
    }
    if (view.conf() && view.conf()->dlrminmatchlength > 0 && type != QAP_MSGTYPE_DLR) {
        Busy b;
        if (sourceaddr && !same(sourceaddr, d->sourceaddr)) {
            DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: update dlr %s sourceaddr `%s' -> `%s', sourceaddrin `%s'\n",
                 fn, str(d->id), str(d->sourceaddr), sourceaddr, str(d->sourceaddrin->address.ptr));
            set_text(&d->sourceaddr, sourceaddr);
        }
        if (destaddr && !same(destaddr, d->destaddr)) {
            DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: update dlr %s destaddr `%s' -> `%s', destaddrin `%s'\n",
                 fn, str(d->id), str(d->destaddr), destaddr, str(d->destaddrin->address.ptr));
            set_text(&d->destaddr, destaddr);
        }
    }
    d->submitted = xgetsecs2(fn);
    {
        Busy b;
        d->flags |= DLR_FLAG_DIRTY;
    }
    dlr_release(d);
}

} // extern "C"

namespace {

// Who took the message: the sending instance's connector and account and
// the kind of road a receipt for it may come back on.
struct AcceptedBy {
    std::string connector, account;
    int via = DLR_VIA_NONE;
};

AcceptedBy accepted_by(connectorchild_t *cc)
{
    AcceptedBy a;
    connector_t *c = cc ? cc->connector : nullptr;
    if (!c)
        return a;
    a.connector = str(connector_name(c));
    a.account = account_of(cc);
    if (c->type == CONNECTOR_TYPE_INCOMING)
        a.via = DLR_VIA_CLIENT;
    else if (c->protocol == PROTOCOL_PAP || c->protocol == PROTOCOL_CMGPAP)
        a.via = DLR_VIA_PAP;
    else if (c->protocol == PROTOCOL_SMTP && (connector_getflags(c, 0) & CONN_F_DSN))
        a.via = DLR_VIA_DSN;
    else
        a.via = DLR_VIA_OTHER;
    return a;
}

void update(connectorchild_t *cc, QE *qe, const char *remoteid, const AcceptedBy *by)
{
    static const char fn[] = "dlr_update";
    dlr_t *d = dlr_extractbyqe(qe);
    if (!d) {
        DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s dlr for QE %s at %p keyword `%s' not found\n", fn,
             cc_name(cc), qe ? qe_id_s(qe) : "", (void *)qe, str(remoteid));
        return;
    }
    {
        // the searches read the remote id and the note under the lock
        Busy b;
        zorv_free(d->keyword);
        d->keyword = empty(remoteid) ? nullptr : xstrdup(remoteid);
        if (by) {
            set_text(&d->accepted_connector, by->connector.empty() ? nullptr : by->connector.c_str());
            set_text(&d->accepted_account, by->account.empty() ? nullptr : by->account.c_str());
            d->accepted_via = by->via;
        }
    }
    update_charge(d, qe);
    if (pbuf_size(qe->parts) > 0) {
        pbuf_t *parts = pbuf_create(0, 0, nullptr);
        for (int i = 0; i < pbuf_size(qe->parts); i++)
            if (QE *part = (QE *)pbuf_getat(qe->parts, i))
                pbuf_append(parts, xstrdup(qe_id_s(part)));
        pbuf_free(d->parts);
        d->parts = parts;
    }
    dlr_save(d);
    bool dead;
    {
        Busy b;
        dead = (d->flags & DLR_FLAG_DEAD) != 0;
    }
    if (dead && d->keyword) {
        DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s dlr %s already dead, forward cancel for id `%s'\n", fn,
             cc_name(cc), str(d->id), d->keyword);
        dlr_messageinfo_t *ref = dlr_messageinfo_create(d->id, d->keyword);
        ref->destaddr = xstrdup(first_text(d->destaddr, d->destaddrin->address.ptr, ""));
        ref->sourceaddr = xstrdup(first_text(d->sourceaddr, d->sourceaddrin->address.ptr, ""));
        QE *del = connector_build_forward_delete_qe(cc, ref, -1, -1);
        dlr_messageinfo_free(ref);
        if (del)
            connector_routeto(cc, del, 1, cc ? cc->connector : nullptr, nullptr);
    }
    dlr_release(d);
}

} // namespace

extern "C" {

void dlr_update(struct connectorchild_t *cc, QE *qe, const char *remoteid)
{
    AcceptedBy by = accepted_by(cc);
    update(cc, qe, remoteid, &by);
}

void dlr_update_keyword(struct connectorchild_t *cc, QE *qe, const char *remoteid)
{
    update(cc, qe, remoteid, nullptr);
}

// ---- cancelling and modifying ------------------------------------------------------------------

pbuf_t *dlr_delete_qe(struct connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *keyword, pbuf_t **forwarded)
{
    static const char fn[] = "dlr_delete_qe";
    DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s enter, sourceaddr `%s', destaddr `%s', keyword `%s'\n", fn,
         cc_name(cc), str(sourceaddr), str(destaddr), str(keyword));
    pbuf_t *result = pbuf_create(0, 0, dlr_messageinfo_free);
    pbuf_t *fwd = pbuf_create(0, 0, dlr_messageinfo_free);
    std::vector<dlr_t *> fakes;
    int perms = 0;
    std::string user = session_user(cc, &perms);
    Query q{sourceaddr, destaddr, keyword, cc};
    {
        Busy b;
        for (auto &i : st.ids) {
            dlr_t *d = i.second;
            // a record held by a report in progress is passed over
            if (d->busy > 0 || (d->flags & DLR_FLAG_FREE) || !owned_by(d, user, perms))
                continue;
            const char *outid = matching_keyword(q, d, true);
            if (!outid)
                continue;
            d->busy++;
            dlr_messageinfo_t *ref = dlr_messageinfo_create(d->id, outid);
            ref->destaddr = xstrdup(str(first_text(d->destaddr, d->destaddrin->address.ptr, destaddr)));
            ref->sourceaddr =
                xstrdup(str(first_text(d->sourceaddr, d->sourceaddrin->address.ptr, sourceaddr)));
            if (d->keyword) {
                if (d->flags & DLR_FLAG_FAKE) {
                    d->flags |= DLR_FLAG_FREE;
                    fakes.push_back(d);
                } else {
                    ref->dlr = d;
                }
                pbuf_append(fwd, ref);
            } else {
                d->flags |= DLR_FLAG_DEAD;
                ref->flags = DLR_MESSAGEINFO_LOCAL;
                ref->dlr = d;
                ref->cc = cc;
                pbuf_append(result, ref);
            }
        }
    }
    dlr_db_delete(&q);
    DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s done, found %d records, %d forwarded, %d fake dlrs\n", fn,
         cc_name(cc), pbuf_size(result) + pbuf_size(fwd), pbuf_size(fwd), (int)fakes.size());
    for (dlr_t *d : fakes)
        dlr_release(d);
    if (forwarded)
        *forwarded = fwd;
    else
        pbuf_free(fwd);
    return result;
}

void dlr_forward_cancel(struct connectorchild_t *cc, pbuf_t *forwarded, int addrton, int addrnpi)
{
    for (int i = 0; i < pbuf_size(forwarded); i++) {
        dlr_messageinfo_t *ref = (dlr_messageinfo_t *)pbuf_getat(forwarded, i);
        if (!ref)
            continue;
        QE *qe = connector_build_forward_delete_qe(cc, ref, addrton, addrnpi);
        if (qe)
            connector_handle_received(cc, qe, nullptr);
    }
}

void dlr_delete_for_user(struct connectorthread_t *ct)
{
    static const char fn[] = "dlr_delete_for_user";
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    int perms = 0;
    std::string user = session_user(cc, &perms);
    if (user.empty())
        return;
    DLRLOG(cc, LOGFAC_DLR | XLOG_INFO, "%s: %s deleting messages for user `%s'\n", fn, cc_name(cc),
         user.c_str());
    struct Cancel {
        std::string source, dest, remoteid;
    };
    std::vector<Cancel> cancels;
    {
        Busy b;
        for (auto &r : st.remote)
            for (dlr_t *d : r.second) {
                if (!d->keyword || user != str(d->xusername))
                    continue;
                DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s matched username for dlr `%s' / `%s'\n", fn,
                     cc_name(cc), str(d->id), d->keyword);
                cancels.push_back({str(d->sourceaddr), str(d->destaddr), d->keyword});
            }
    }
    dlr_db_delete_for_user(cc);
    // the messages are made and routed with no lock of ours held
    for (const Cancel &c : cancels) {
        QE *qe = connector_createqe(cc);
        if (!qe)
            continue;
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_DELETE);
        vbuf_t src, dst;
        vbuf_init0(&src);
        vbuf_init0(&dst);
        vbuf_append(&src, c.source.c_str());
        vbuf_append(&dst, c.dest.c_str());
        connector_setformattedaddresses(cc, qe, &src, &dst);
        vbuf_freeptr(&src);
        vbuf_freeptr(&dst);
        qe_option_add(qe, QAP_OPTION_MESSAGEID, c.remoteid.c_str());
        DLRLOG(cc, LOGFAC_DLR | XLOG_INFO, "%s: %s cancel source `%s' dest `%s' smscid `%s\n", fn,
             cc_name(cc), c.source.c_str(), c.dest.c_str(), c.remoteid.c_str());
        connector_handle_received(cc, qe, nullptr);
    }
}

void dlr_modify(struct connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                const char *keyword, int value)
{
    static const char fn[] = "dlr_modify";
    int perms = 0;
    std::string user = session_user(cc, &perms);
    Query q{sourceaddr, destaddr, keyword, cc};
    Busy b;
    std::vector<dlr_t *> found;
    for (auto &i : st.ids) {
        dlr_t *d = i.second;
        if (owned_by(d, user, perms) && matching_keyword(q, d, false)) {
            d->busy++;
            found.push_back(d);
        }
    }
    DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s found %d matching dlr's\n", fn, cc_name(cc),
         (int)found.size());
    for (dlr_t *d : found) {
        if (value == 0)
            d->flags |= DLR_FLAG_FREE;
        else if (value & DLR_VALUE_TRACK)
            d->flags |= DLR_FLAG_FAKE;
        else
            d->flags &= ~DLR_FLAG_FAKE;
    }
    for (dlr_t *d : found)
        release_locked(d, b.lock());
}

void dlr_modify_status(struct connectorchild_t *cc, QE *qe, int wantdlr)
{
    if (!qe)
        return;
    int current = qe_option_getint(qe, QAP_OPTION_DLR, 0);
    DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s qe-dlr %d nrq+force/default %d\n", "dlr_modify_status",
         cc_name(cc), current, wantdlr);
    if (wantdlr == current)
        return;
    if ((wantdlr ^ current) & DLR_VALUE_TRACK) {
        set_fake_for_qe(cc, qe, (wantdlr & DLR_VALUE_TRACK) != 0);
        qe_option_replaceint(qe, QAP_OPTION_DLR, wantdlr);
    } else if (current == 0) {
        qe_option_replaceint(qe, QAP_OPTION_DLR, wantdlr);
        dlr_add(cc, qe, wantdlr);
    } else if (wantdlr == 0) {
        dlr_removeforqe(qe);
        qe_option_replaceint(qe, QAP_OPTION_DLR, 0);
    }
}

} // extern "C"

// ---- matching incoming reports -----------------------------------------------------------

namespace {

// the value of a text that is a decimal number in full; false otherwise
bool whole_number(const char *s, long long *value)
{
    if (!s || !*s)
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (*end != '\0' || errno == ERANGE)
        return false;
    *value = v;
    return true;
}

// a record another search may not take
bool unavailable(dlrfindarg_t *arg, dlr_t *d)
{
    if (d->busy > 0 || (d->flags & DLR_FLAG_FREE))
        return true;
    if (!d->id) {
        if (!arg->id0)
            arg->id0 = d;
        return true;
    }
    return false;
}

// A record the peer of this search may not report on: none is foreign to
// an injection; a next hop's report may name any record but the ids
// clients gave (and records stored before the note, which carry none);
// every other road only what it took itself.
bool foreign(const dlrfindarg_t *arg, const dlr_t *d)
{
    if (arg->via == DLR_VIA_NONE)
        return false;
    if (arg->via == DLR_ROAD_NEXT_HOP)
        return d->accepted_via == DLR_VIA_CLIENT;
    if (d->accepted_via != arg->via)
        return true;
    return arg->via == DLR_VIA_CLIENT &&
           (!same(d->accepted_connector, arg->connector) || !same(d->accepted_account, arg->account));
}

// The road of the reports that arrive on an instance (see dlr_extract).
// Only the roads named here are no client's: any other connector, of
// whatever protocol, a later one too, is a client's.
int road_of(connectorchild_t *cc, int injected)
{
    if (injected)
        return DLR_VIA_NONE;
    connector_t *c = cc ? cc->connector : nullptr;
    if (c && c->type == CONNECTOR_TYPE_OUTGOING)
        return DLR_ROAD_NEXT_HOP;
    if (c && c->type == CONNECTOR_TYPE_INCOMING) {
        switch (c->protocol) {
        case PROTOCOL_PAP:
        case PROTOCOL_CMGPAP:
            return DLR_VIA_PAP;
        case PROTOCOL_SMTP:
            return DLR_VIA_DSN;
        default:
            break;
        }
    }
    return DLR_VIA_CLIENT;
}

} // namespace

extern "C" {

int dlr_matchend(const char *dlraddr, const char *argaddr)
{
    if (!dlraddr || !argaddr)
        return 0;
    size_t la = strlen(dlraddr), lb = strlen(argaddr);
    size_t n = 0;
    while (n < la && n < lb && dlraddr[la - 1 - n] == argaddr[lb - 1 - n])
        n++;
    return (int)n;
}

int dlr_isnode(dlrfindarg_t *arg, dlr_t *d)
{
    static const char fn[] = "dlr_isnode";
    if (arg->perfect)
        return 1;
    if (unavailable(arg, d) || foreign(arg, d) || !arg->keyword || !d->keyword_without_0)
        return 0;
    if (strcmp(d->keyword_without_0, arg->keyword) != 0) {
        long long v;
        if (!arg->keywordint || !whole_number(d->keyword_without_0, &v) || v == 0 ||
            v == LLONG_MAX || v == LLONG_MIN || v != arg->keywordint)
            return 0;
    }
    if (arg->minmatchlengthdest < 0 && arg->minmatchlengthsource < 0) {
        arg->perfect = d;
        return 1;
    }
    if (empty(arg->destaddr) || empty(d->destaddr))
        return 0;
    if (strcmp(arg->destaddr, d->destaddr) == 0) {
        arg->perfect = d;
        return 1;
    }
    int n = dlr_matchend(d->destaddr, arg->destaddr);
    if (n > arg->minmatchlengthdest) {
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: %d chars matched, minmatch is %d\n", fn, n,
             arg->minmatchlengthdest);
        arg->best = d;
        arg->minmatchlengthdest = n;
    }
    return 0;
}

int dlr_isnode_nokeyword(dlrfindarg_t *arg, dlr_t *d)
{
    static const char fn[] = "dlr_isnode_nokeyword";
    if (arg->perfect)
        return 1;
    if (unavailable(arg, d) || foreign(arg, d))
        return 0;
    if (empty(arg->sourceaddr) || empty(arg->destaddr) || empty(d->sourceaddr) ||
        empty(d->destaddr))
        return 0;
    if (strcmp(arg->sourceaddr, d->sourceaddr) == 0 && strcmp(arg->destaddr, d->destaddr) == 0) {
        arg->perfect = d;
        return 1;
    }
    int s = dlr_matchend(d->sourceaddr, arg->sourceaddr);
    int n = dlr_matchend(d->destaddr, arg->destaddr);
    if ((s > arg->minmatchlengthsource && n >= arg->minmatchlengthdest) ||
        (s >= arg->minmatchlengthsource && n > arg->minmatchlengthdest)) {
        arg->best = d;
        arg->minmatchlengthsource = s;
        arg->minmatchlengthdest = n;
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: at %d, sourcelen %d destlen %d\n", fn, 0, s, n);
    }
    return 0;
}

// runs under the busy lock (dlr_extract holds it)
dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *arg, const char *keyword, int keylen)
{
    static const char fn[] = "dlr_extract_in_kwmap";
    if (keyword && keylen > 0) {
        auto l = st.remote.find(std::string(keyword, (size_t)keylen));
        if (l == st.remote.end())
            return nullptr;
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: got pbuf %p with %d entries for keyword `%s'\n", fn,
             (void *)&l->second, (int)l->second.size(), keyword);
        for (dlr_t *d : l->second)
            if (arg->func(arg, d))
                break;
    } else {
        for (auto &l : st.remote) {
            for (dlr_t *d : l.second)
                if (arg->func(arg, d))
                    break;
            if (arg->perfect)
                break;
        }
    }
    dlr_t *found = arg->perfect ? arg->perfect : arg->best;
    if (found) {
        unfile_remote(found);
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: return dlr `%s' at %p\n", fn, str(found->id),
             (void *)found);
    }
    return found;
}

dlr_t *dlr_extract(struct connectorchild_t *cc, const char *keyword, dlrinfo_t *info,
                   int injected)
{
    static const char fn[] = "dlr_extract";
    dlrfindarg_t arg{};
    arg.info = info;
    arg.cc = cc;
    std::string src = info ? std::string(info->sourceaddr.ptr ? info->sourceaddr.ptr : "",
                                         (size_t)info->sourceaddr.len)
                           : std::string();
    std::string dst = info ? std::string(info->destaddr.ptr ? info->destaddr.ptr : "",
                                         (size_t)info->destaddr.len)
                           : std::string();
    arg.sourceaddr = src.c_str();
    arg.destaddr = dst.c_str();
    const char *cname = cc && cc->connector ? connector_name(cc->connector) : "";
    std::string account;
    arg.via = road_of(cc, injected);
    if (arg.via == DLR_VIA_CLIENT) {
        account = account_of(cc);
        arg.connector = cname;
        arg.account = account.c_str();
    }
    if (arg.via != DLR_VIA_NONE)
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: %s only records taken on road %d by `%s'\n", fn, cname,
             arg.via, account.c_str());
    xlog(LOGFAC_DLR | XLOG_INFO, "%s: %s sourceaddr=%s destaddr=%s keyword=%s\n", fn, cname,
         src.c_str(), dst.c_str(), str(keyword));
    int minmatch = 0;
    bool ignore = false;
    {
        ConnView v(cc ? cc->connector : nullptr);
        if (v.conf())
            minmatch = v.conf()->dlrminmatchlength;
        if (cc && cc->connector)
            ignore = (connector_getflags(cc->connector, 0) & CONN_F_DLRIGNOREKEYWORD) != 0;
    }
    arg.minmatchlengthdest = arg.minmatchlengthsource = minmatch - 1;
    arg.func = dlr_isnode;
    if (!empty(keyword)) {
        while (*keyword == '0')
            keyword++;
        if (!*keyword)
            return nullptr;
        arg.keyword = keyword;
        long long v;
        if (whole_number(keyword, &v) && v >= 1 && v <= LLONG_MAX - 1)
            arg.keywordint = v;
    }
    if (ignore) {
        arg.func = dlr_isnode_nokeyword;
        arg.keyword = nullptr;
        arg.keywordint = 0;
    }
    dlr_t *d;
    {
        Busy b;
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: %s enter for key `%s'/`%s'\n", fn, cname,
             str(arg.keyword), dst.c_str());
        d = dlr_db_extract(&arg, arg.keyword, arg.keyword ? (int)strlen(arg.keyword) : 0);
        if (!d)
            d = dlr_extract_in_kwmap(&arg, arg.keyword, arg.keyword ? (int)strlen(arg.keyword) : 0);
        if (d)
            d->busy++;
    }
    if (d)
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: found dlr `%s' at %p with flags 0x%02x\n", fn,
             str(d->id), (void *)d, d->flags);
    return d;
}

} // extern "C"
