// Delivery-report records in memory: the id and remote-id indexes, the
// lists ordered by creation, expiry and expiry-report time, admission, the
// size trim and the expiry sweep, and the cancel and modify searches over
// the records. See dlr.h for the threads and the busy locks.
#include "dlr.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "accesstype.h"
#include "connector.h"
#include "connectoraddr.h"
#include "connectordelete.h"
#include "connectorin.h"
#include "connectorout.h"
#include "dirinfo.h"
#include "dlr-db.h"
#include "dlrpending.h"
#include "dynconf3.h"
#include "log.h"
#include "minutegate.h"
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
#include "url.h"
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

// ---- the indexes and lists, in stripes ------------------------------------------------------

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

// Every reader and sender takes a record's lock several times a message,
// each time for a few hash look-ups: a waiter put to sleep at once costs
// more in thread switches than the section it waits for, so a waiter spins
// a moment before it sleeps.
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

// The records are kept in stripes by id, so that the messages and receipts
// of different records seldom meet on one lock; a record and every
// successor of its id live in one stripe. A stripe's lock (a busy lock)
// guards its indexes and lists and its records' busy and flags.
//
// The remote-id index is striped by its key, each stripe under a lock of
// its own, taken inside a record's busy lock (filing and unfiling) and
// never the other way round: a search copies a key's list under the index
// lock and weighs each record under the record's own lock.
//
// Lock order: one busy lock (or every busy lock in ascending order, the
// size trim only), then one index lock, then the store's write queue
// (dlr-db.h). A record's store writes are decided and queued under its
// busy lock and made once it is given up: the store's commit never holds
// one, so matching, holds and releases on other threads do not wait for
// the disk. No instance's user lock is taken inside either lock.
constexpr unsigned kStripes = 64;

// A search waiting for the release of a record another thread holds.
struct HeldWait {
    const dlr_t *d;
    bool woken = false;
};

// The times a record is ordered by change only while it is out of the
// list concerned.
struct alignas(64) Stripe {
    SpinningMutex lock;
    std::unordered_map<std::string, dlr_t *> ids;
    // the key each record is filed under in the remote-id index (its
    // remote id may change); a record is filed exactly while it is here
    std::unordered_map<const dlr_t *, std::string> filed;
    std::set<dlr_t *, ByCreated> trim;
    std::set<dlr_t *, ByExpires> expiry; // the live records
    std::set<dlr_t *, ByExpired> expired;
    // Records that a read removes, going once its stores are committed:
    // held once till then (no search takes them), still in the id index
    // and the lists, out of the remote-id index (the match took them).
    std::unordered_set<const dlr_t *> going;
    // expiry's size as last added to records_held
    long counted = 0;
    // Records a sweep's walk took out of one of its lists because another
    // held them, not held by the walk: the walk puts back those still here
    // when it ends; a record leaving memory leaves this too.
    std::unordered_multiset<const dlr_t *> aside;
    // the searches waiting for a record of the stripe to be released; woken
    // under the busy lock at each release of their record or its removal
    std::vector<HeldWait *> waits;
    std::condition_variable_any released;
};

// a record filed under a remote id, and the stripe it lives in
struct Filed {
    dlr_t *d;
    unsigned stripe;
};

struct alignas(64) RemoteStripe {
    SpinningMutex lock;
    // remote id without leading '0's -> the records filed under it
    std::unordered_map<std::string, std::vector<Filed>> remote;
};

Stripe stripes[kStripes];
RemoteStripe remotes[kStripes];

unsigned stripe_no(const char *id)
{
    return id ? (unsigned)(std::hash<std::string_view>()(id) % kStripes) : 0;
}

Stripe &stripe_of(const dlr_t *d)
{
    return stripes[stripe_no(d->id)];
}

RemoteStripe &remote_of(const std::string &key)
{
    return remotes[std::hash<std::string>()(key) % kStripes];
}

// the records held, as of the last change under a busy lock: the limits on
// new records read it without a lock
std::atomic<long> records_held{0};

void note_count_locked(Stripe &s)
{
    long now = (long)s.expiry.size();
    if (now != s.counted) {
        records_held.fetch_add(now - s.counted, std::memory_order_relaxed);
        s.counted = now;
    }
}
// The number of the newest queued store write: a record's writes, decided
// under its busy lock, are numbered in their order.
std::atomic<unsigned long long> writes_queued{0};

// Writes queued on this thread wait for dlr_commit_deferred while it is
// above 0.
thread_local int deferring = 0;
// this thread left writes queued at dlr_defer_end, for dlr_commit_owed
thread_local bool owed = false;

// A busy lock, held with cancellation off (a thread cancelled while it
// holds it would leave it held).
class StripeLock {
public:
    explicit StripeLock(Stripe &s) : stripe_(s), lock_(s.lock) {}
    StripeLock(const StripeLock &) = delete;
    StripeLock &operator=(const StripeLock &) = delete;
    Stripe &stripe() { return stripe_; }
    BusyLock &lock() { return lock_; }

private:
    Stripe &stripe_;
    zorv::NoCancel nc_;
    BusyLock lock_;
};

// A save of a record's newest state that did not reach the store leaves
// the record to be saved again at its next release, as before the save.
void write_failed(const char *id, unsigned long long version, int flags)
{
    Stripe &s = stripes[stripe_no(id)];
    StripeLock g(s);
    auto i = s.ids.find(id);
    if (i != s.ids.end() && i->second->write_version == version)
        i->second->flags |= DLR_FLAG_DIRTY | (flags & DLR_FLAG_IN_TC);
}

int commit_for_read(void *)
{
    return dlr_db_commit(write_failed);
}

// the records this thread's current read removes (Stripe::going)
thread_local std::vector<dlr_t *> going_here;

int commit_removals_for_read(void *);
void drop_removals_for_read(void *);

// Makes the store writes this thread queued (also deferred ones when
// forced), with no busy lock held; 0, or -1 when one failed.
int commit_queued(bool forced)
{
    if ((deferring > 0 && !forced) || !dlr_db_has_queued())
        return 0;
    // A reader taking a whole read commits its records' saves with the
    // read's stores, before any of the read's answers and before the other
    // stores: a sent message is ended only once its record knows the next
    // hop's id its receipt will carry. (Removals wait for the other
    // stores: remove_locked.) A message store that writes at once (a web
    // service) would have a new message stored before its record: the
    // saves are made at once beside it.
    if (!forced && qe_db_writes_join_reads()) {
        if (readbatch_t *rb = readbatch_current()) {
            if (!readbatch_joined(rb, commit_for_read, nullptr))
                readbatch_join_early(rb, commit_for_read, nullptr);
            return 0;
        }
    }
    return dlr_db_commit(write_failed);
}

// A record's busy lock; giving it up makes the store writes queued under
// it, unless the thread defers them.
class Busy {
public:
    explicit Busy(Stripe &s) : lock_(s) {}
    explicit Busy(const dlr_t *d) : lock_(stripe_of(d)) {}
    ~Busy() { commit(false); }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
    Stripe &stripe() { return lock_.stripe(); }
    BusyLock &lock() { return lock_.lock(); }
    int commit(bool forced)
    {
        if (lock_.lock().owns_lock())
            lock_.lock().unlock();
        return commit_queued(forced);
    }

private:
    StripeLock lock_;
};

// Queues the record's present state for the store; made when its busy
// lock is given up.
void queue_save_locked(dlr_t *d)
{
    d->write_version = writes_queued.fetch_add(1, std::memory_order_relaxed) + 1;
    dlr_db_queue_save(d, d->write_version);
}

void unfile_remote(Stripe &s, dlr_t *d)
{
    auto f = s.filed.find(d);
    if (f == s.filed.end())
        return;
    RemoteStripe &rs = remote_of(f->second);
    {
        std::lock_guard<SpinningMutex> g(rs.lock);
        auto r = rs.remote.find(f->second);
        if (r != rs.remote.end()) {
            auto &v = r->second;
            for (auto i = v.begin(); i != v.end(); ++i)
                if (i->d == d) {
                    v.erase(i);
                    break;
                }
            if (v.empty())
                rs.remote.erase(r);
        }
    }
    s.filed.erase(f);
}

// under its remote id, unless it is filed already
void file_remote(Stripe &s, dlr_t *d)
{
    const char *k = d->keyword_without_0;
    if (empty(k) || s.filed.count(d))
        return;
    std::string key(k);
    RemoteStripe &rs = remote_of(key);
    {
        std::lock_guard<SpinningMutex> g(rs.lock);
        rs.remote[key].push_back({d, (unsigned)(&s - stripes)});
    }
    s.filed.emplace(d, std::move(key));
    // a receipt set aside for it takes it now
    dlr_pending_note_key(k);
}

void cache_locked(Stripe &s, dlr_t *d)
{
    const char *k = d->keyword;
    if (k)
        while (*k == '0')
            k++;
    d->keyword_without_0 = k;
    // a store that keeps the records itself finds sent ones there
    if (!d->id || (!dlr_db_queue_internally() && !empty(d->keyword)))
        return;
    s.ids[d->id] = d;
    auto f = s.filed.find(d);
    if (f != s.filed.end() && (!k || f->second != k))
        unfile_remote(s, d);
    file_remote(s, d);
    // a record saved again keeps its place: its creation and expiry do not
    // move while it is listed, and taking it out to put it back cost a node
    // freed and one made in each set for every save
    s.trim.insert(d);
    s.expiry.insert(d);
    note_count_locked(s);
}

void wake_locked(Stripe &s, const dlr_t *d)
{
    bool any = false;
    for (HeldWait *w : s.waits)
        if (w->d == d) {
            w->woken = true;
            any = true;
        }
    if (any)
        s.released.notify_all();
}

void unlist_locked(Stripe &s, dlr_t *d)
{
    if (!s.waits.empty())
        wake_locked(s, d);
    s.aside.erase(d);
    s.trim.erase(d);
    s.expiry.erase(d);
    s.expired.erase(d);
    note_count_locked(s);
    if (d->id) {
        auto i = s.ids.find(d->id);
        if (i != s.ids.end() && i->second == d)
            s.ids.erase(i);
    }
    unfile_remote(s, d);
}

// Gone: out of every index and list, its file and memory freed; the lock
// is given up meanwhile.
void forget_locked(dlr_t *d, BusyLock &lock)
{
    unlist_locked(stripe_of(d), d);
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
    d->write_version = writes_queued.fetch_add(1, std::memory_order_relaxed) + 1;
    // A reader's read removes a record only once its other stores are
    // committed: a receipt's record goes once the report it made is
    // stored, else a kill between the two would leave the message to be
    // sent again and its next receipt without the record it is to find;
    // and a read whose stores failed leaves the record as it was, in
    // memory as in the store, for the receipt the peer sends again. A
    // message store that writes at once has stored the report already:
    // the removal is queued now, not at the read's end (a kill before
    // that left both, and the receipt sent again made a second report),
    // and made with the thread's next commit of the records' store: on a
    // reader at once; for receipts settled aside, once their session's
    // reports of the pass are stored (one commit for all their records).
    // A kill inside such a pass leaves records whose reports are stored:
    // a final report still in the message store finishes its record at
    // the next start, but one delivered meanwhile does not, and its
    // receipt, sent again, reports a second time.
    readbatch_t *rb = readbatch_current();
    if (rb && qe_db_writes_join_reads()) {
        stripe_of(d).going.insert(d);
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

void release_locked(Stripe &s, dlr_t *d, BusyLock &lock)
{
    if (d->busy <= 0)
        return;
    // a search waiting for the record weighs it again
    if (!s.waits.empty())
        wake_locked(s, d);
    // only the last holder's release writes and removes
    if (--d->busy > 0)
        return;
    // as does a receipt set aside for it
    dlr_pending_note_key(d->keyword_without_0);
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
    for (dlr_t *d : mine) {
        Stripe &s = stripe_of(d);
        StripeLock g(s);
        auto live = d->id ? s.ids.find(d->id) : s.ids.end();
        if (live == s.ids.end() || live->second == d ||
            live->second->write_version < d->write_version)
            dlr_db_queue_remove(d, d->write_version);
        // its stored copy is gone: removed again later (it was still
        // held), it writes nothing over a successor's
        d->flags &= ~DLR_FLAG_STORED;
    }
    commit_queued(false);
    for (dlr_t *d : mine) {
        Stripe &s = stripe_of(d);
        StripeLock g(s);
        s.going.erase(d);
        if (--d->busy > 0) {
            // another holds it a moment: it goes at that release
            d->flags = (d->flags | DLR_FLAG_FREE) & ~DLR_FLAG_DIRTY;
            continue;
        }
        forget_locked(d, g.lock());
    }
    commit_queued(false);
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
    for (dlr_t *d : mine) {
        Stripe &s = stripe_of(d);
        StripeLock g(s);
        s.going.erase(d);
        d->flags &= ~(DLR_FLAG_FREE | DLR_FLAG_REPORTED);
        // ended by the read's report; one that expired before stays ended
        if (!(d->flags & DLR_FLAG_EXPIRED))
            d->flags &= ~DLR_FLAG_FINAL;
        auto live = d->id ? s.ids.find(d->id) : s.ids.end();
        if (live != s.ids.end() && live->second == d) {
            file_remote(s, d);
        } else {
            // a successor of the same id took its place meanwhile: this one
            // leaves memory, the stored copy stays the successor's to write
            d->flags = (d->flags | DLR_FLAG_FREE) & ~(DLR_FLAG_STORED | DLR_FLAG_DIRTY);
        }
        release_locked(g.stripe(), d, g.lock());
    }
    commit_queued(false);
}

dlr_t *extract_locked(Stripe &s, const char *id, bool *known)
{
    auto i = s.ids.find(id);
    *known = i != s.ids.end();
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
    Busy b(d);
    cache_locked(b.stripe(), d);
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
    Busy b(d);
    cache_locked(b.stripe(), d);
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

// ---- records of messages not accepted ------------------------------------------------------

// the id of the record the last dlr_add on this thread made ("" when it
// made none)
thread_local std::string made_here;

// A record made for a message that was not accepted after all: its client
// was never given the id, so the record leaves memory and store (at its
// last release when another holds it), or at its expiry it would report
// on an id nobody knows, and it would count toward DLRSSIZE_REJECT.
// made: the record dlr_add made, or NULL for whichever has the id.
void forget_unaccepted(const char *id, const dlr_t *made)
{
    Stripe &st = stripes[stripe_no(id)];
    Busy b(st);
    auto i = st.ids.find(id);
    if (i == st.ids.end() || (made && i->second != made))
        return;
    dlr_t *d = i->second;
    if (d->flags & DLR_FLAG_FREE)
        return;
    xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: record %s of a message not accepted removed\n",
         "dlr_forget_unaccepted", id);
    d->flags = (d->flags | DLR_FLAG_FREE) & ~DLR_FLAG_DIRTY;
    if (d->busy == 0)
        remove_locked(d, b.lock());
}

// the after-action of a read for a record dlr_add made in it
void forget_after_read(void *a, void *b, int committed)
{
    char *id = (char *)a;
    if (!committed)
        forget_unaccepted(id, (const dlr_t *)b);
    zorv_free(id);
}

// ---- expiry ---------------------------------------------------------------------------------

void expire_one(dlr_t *d, time_t now, const Settings &s)
{
    static const char fn[] = "dlr_expire";
    if (d->status & DLR_VALUE_PROXIED) {
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: dlr at %p killed by proxy\n", fn, (void *)d);
        Busy b(d);
        d->flags |= DLR_FLAG_FREE;
        release_locked(b.stripe(), d, b.lock());
        return;
    }
    Stripe &st = stripe_of(d);
    {
        Busy b(st);
        st.trim.erase(d);
    }
    connector_t *c = d->connectorname ? connector_getbyname(d->connectorname) : nullptr;
    if (!c) {
        xlog(LOGFAC_DLR | XLOG_INFO, "%s: %s not found\n", fn, str(d->connectorname));
        // kept in the expired list: a late report can still finish it, and
        // the sweep of ancient records removes it
        Busy b(st);
        st.expired.erase(d);
        d->expired = now;
        st.expired.insert(d);
        release_locked(b.stripe(), d, b.lock());
        return;
    }
    connectorchild_t *cc = connector_getdummychild(c);
    int status = (d->flags & DLR_FLAG_EXPSTATUS) >> 4;
    if (status == 0)
        status = s.expires_status;
    DLRLOG(cc, LOGFAC_DLR | XLOG_INFO, "%s: %s sending status %d for dlr %s\n", fn, cc_name(cc), status,
         str(d->id));
    {
        Busy b(st);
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

// Records met busy are kept out of the list until the walk ends: put back
// at once they would be met again by the next batch. The walk does not hold
// them, so a receipt's search may take one meanwhile, and a record that
// leaves memory meanwhile is skipped (Stripe::aside).
template <class Set> struct Aside {
    Set Stripe::*list;
    std::vector<std::pair<const dlr_t *, unsigned>> held;
    // under the stripe's busy lock, d just taken out of the list
    void keep(Stripe &s, dlr_t *d)
    {
        s.aside.insert(d);
        held.emplace_back(d, (unsigned)(&s - stripes));
    }
    ~Aside()
    {
        for (auto &[d, at] : held) {
            Stripe &s = stripes[at];
            StripeLock g(s);
            auto i = s.aside.find(d);
            if (i == s.aside.end())
                continue;
            s.aside.erase(i);
            (s.*list).insert(const_cast<dlr_t *>(d));
            // back among the live records that admission counts
            note_count_locked(s);
        }
    }
};

// Walks the stripes in turn, kSweepBatch records a batch: step(stripe,
// lock) takes the front record of the stripe's list under its lock and
// says whether it found one due. after() runs after each batch with no
// lock held. False when the walk gave way.
template <class Step, class After> bool walk_stripes(Step step, After after)
{
    unsigned at = 0;
    while (at < kStripes) {
        if (sweep_slice("dlr_checkexpire"))
            return false;
        size_t n = 0;
        while (at < kStripes && n < kSweepBatch) {
            bool more = true;
            {
                Busy b(stripes[at]);
                while (n < kSweepBatch && (more = step(stripes[at], b.lock())))
                    n++;
            }
            if (!more)
                at++;
        }
        after();
    }
    return true;
}

// The oldest records go first, over every stripe: the batch is chosen
// with every busy lock held (in their order) and removed stripe by stripe.
// False when it gave way.
bool trim_records(const Settings &s)
{
    if (s.maxsize < 0)
        return true;
    Aside<decltype(Stripe::trim)> aside{&Stripe::trim, {}};
    for (;;) {
        if (sweep_slice("dlr_checkexpire"))
            return false;
        std::vector<dlr_t *> victims;
        bool done = false;
        {
            zorv::NoCancel nc;
            for (Stripe &st : stripes)
                st.lock.lock();
            long live = 0;
            for (Stripe &st : stripes)
                live += (long)st.expiry.size();
            while (victims.size() < kSweepBatch) {
                Stripe *oldest = nullptr;
                for (Stripe &st : stripes)
                    if (!st.trim.empty() &&
                        (!oldest || ByCreated()(*st.trim.begin(), *oldest->trim.begin())))
                        oldest = &st;
                done = live < s.maxsize || !oldest;
                if (done)
                    break;
                dlr_t *d = *oldest->trim.begin();
                oldest->trim.erase(oldest->trim.begin());
                if (d->busy > 0 || (d->flags & DLR_FLAG_FREE)) {
                    aside.keep(*oldest, d);
                    continue;
                }
                d->busy++;
                d->flags |= DLR_FLAG_FREE;
                if (oldest->expiry.count(d))
                    live--;
                victims.push_back(d);
            }
            for (unsigned i = kStripes; i-- > 0;)
                stripes[i].lock.unlock();
        }
        for (dlr_t *d : victims) {
            StripeLock g(stripe_of(d));
            release_locked(g.stripe(), d, g.lock());
        }
        commit_queued(false);
        if (done)
            return true;
    }
}

// false when it gave way
bool expire_lists(time_t now, const Settings &s)
{
    static const char fn[] = "dlr_expire_lists";
    int removed = 0;
    bool done;
    {
        Aside<decltype(Stripe::expired)> aside{&Stripe::expired, {}};
        done = walk_stripes(
            [&](Stripe &st, BusyLock &lock) {
                if (st.expired.empty())
                    return false;
                dlr_t *d = *st.expired.begin();
                bool ancient = now > d->expires + 3600 || (d->expired > 0 && now > d->expired + 3600);
                if (!ancient)
                    return false;
                if (d->busy > 0 || (d->flags & DLR_FLAG_FREE)) {
                    st.expired.erase(st.expired.begin());
                    aside.keep(st, d);
                } else {
                    remove_locked(d, lock);
                    removed++;
                }
                return true;
            },
            [] {});
    }
    if (removed)
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: removed %d ancient records\n", fn, removed);
    if (!done)
        return false;

    int expired = 0;
    {
        Aside<decltype(Stripe::expiry)> aside{&Stripe::expiry, {}};
        std::vector<dlr_t *> condemned;
        done = walk_stripes(
            [&](Stripe &st, BusyLock &) {
                if (st.expiry.empty() || (*st.expiry.begin())->expires > now)
                    return false;
                dlr_t *d = *st.expiry.begin();
                st.expiry.erase(st.expiry.begin());
                note_count_locked(st);
                if (d->busy == 0 &&
                    !(d->flags & (DLR_FLAG_EXPIRED | DLR_FLAG_REPORTED | DLR_FLAG_FREE))) {
                    d->busy++;
                    condemned.push_back(d);
                } else {
                    aside.keep(st, d);
                }
                return true;
            },
            [&] {
                for (dlr_t *d : condemned)
                    expire_one(d, now, s);
                expired += (int)condemned.size();
                condemned.clear();
            });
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
    Stripe &st = stripes[stripe_no(id)];
    Busy b(st);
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
        Busy b(d);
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
    Busy b(dlr);
    dlr->flags |= bits;
}

void dlr_clear_flags(dlr_t *dlr, int bits)
{
    Busy b(dlr);
    dlr->flags &= ~bits;
}

int dlr_get_flags(dlr_t *dlr)
{
    Busy b(dlr);
    return dlr->flags;
}

unsigned dlr_stripe_of_id(const char *id)
{
    return stripe_no(id);
}

void dlr_update_charge(dlr_t *dlr, QE *qe)
{
    update_charge(dlr, qe);
}

namespace {

// the three lists' lengths over every stripe
struct ListSizes {
    int trim = 0, expiry = 0, expired = 0;
};
ListSizes list_sizes()
{
    ListSizes n;
    for (Stripe &st : stripes) {
        StripeLock g(st);
        n.trim += (int)st.trim.size();
        n.expiry += (int)st.expiry.size();
        n.expired += (int)st.expired.size();
    }
    return n;
}

void clear_remotes()
{
    for (RemoteStripe &rs : remotes) {
        std::lock_guard<SpinningMutex> g(rs.lock);
        rs.remote.clear();
    }
}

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
    for (Stripe &st : stripes) {
        Busy b(st);
        st.ids.clear();
        st.filed.clear();
        st.trim.clear();
        st.expiry.clear();
        st.expired.clear();
        st.going.clear();
        st.aside.clear();
        note_count_locked(st);
    }
    clear_remotes();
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
    for (Stripe &st : stripes) {
        StripeLock g(st);
        for (auto &i : st.ids)
            ids.push_back(i.first);
    }
    // a bounded number of records' bytes waits in the queue at a time
    const size_t chunk = 1000;
    int rc = 0;
    for (size_t at = 0; at < ids.size(); at += chunk) {
        for (size_t i = at; i < ids.size() && i < at + chunk; i++) {
            Stripe &st = stripes[stripe_no(ids[i].c_str())];
            StripeLock g(st);
            auto f = st.ids.find(ids[i]);
            // a record a read removes is written no more
            if (f != st.ids.end() && !st.going.count(f->second))
                queue_save_locked(f->second);
        }
        if (commit_queued(true) != 0)
            rc = -1;
    }
    return rc;
}

void dlr_shutdown(void)
{
    // the sessions have ended: no receipt aside is answered any more
    dlr_pending_shutdown();
    // report messages freed from now on find no record to give back
    set_free_hook(nullptr);
    // every record once, also one that an index no longer names
    std::set<dlr_t *> all;
    for (Stripe &st : stripes) {
        Busy b(st);
        all.insert(st.trim.begin(), st.trim.end());
        all.insert(st.expiry.begin(), st.expiry.end());
        all.insert(st.expired.begin(), st.expired.end());
        st.trim.clear();
        st.expiry.clear();
        st.expired.clear();
        note_count_locked(st);
    }
    dlr_flush(0);
    for (Stripe &st : stripes) {
        Busy b(st);
        for (auto &i : st.ids)
            all.insert(i.second);
        for (auto &f : st.filed)
            all.insert(const_cast<dlr_t *>(f.first));
        st.ids.clear();
        st.filed.clear();
        st.going.clear();
        st.aside.clear();
    }
    clear_remotes();
    dlr_db_shutdown();
    for (dlr_t *d : all)
        dlr_free(d);
}

int dlr_export(FILE *fp)
{
    if (!fp)
        return -1;
    // the elements are made under the busy locks and written without them
    vbuf_t v;
    vbuf_init0(&v);
    for (Stripe &st : stripes) {
        Busy b(st);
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

void dlr_defer_end(void)
{
    if (deferring > 0)
        deferring--;
    if (dlr_db_has_queued())
        owed = true;
}

int dlr_commit_owed(void)
{
    if (!owed || deferring > 0)
        return 0;
    owed = false;
    return dlr_db_commit(write_failed);
}

int dlr_count(void)
{
    return list_sizes().expiry;
}

void dlr_checkexpire_at(time_t now)
{
    static const char fn[] = "dlr_checkexpire";
    const ListSizes n = list_sizes();
    const int t = n.trim, e = n.expiry, x = n.expired;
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
        Stripe &st = stripe_of(dlr);
        Busy b(st);
        auto i = dlr->id ? st.ids.find(dlr->id) : st.ids.end();
        if (dlr->id && !(i != st.ids.end() && st.expiry.count(i->second))) {
            dlr->flags |= DLR_FLAG_STORED;
            dlr->busy = 0;
            cache_locked(st, dlr);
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
    Busy b(dlr);
    release_locked(b.stripe(), dlr, b.lock());
}

int dlr_keepifneeded(dlr_t *dlr, int status)
{
    if (!dlr)
        return 1;
    {
        Busy b(dlr);
        if (dlr_status_is_final(status)) {
            dlr->flags |= DLR_FLAG_FINAL;
            // a heap address means nothing to an operator
            xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: oktoremove `%s' at %p\n", "dlr_keepifneeded",
                 str(dlr->id), (void *)dlr);
        }
        if (dlr->flags & DLR_FLAG_FINAL) {
            dlr->flags |= DLR_FLAG_FREE;
            dlr->flags &= ~DLR_FLAG_DIRTY;
            release_locked(b.stripe(), dlr, b.lock());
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
        Stripe &st = stripes[stripe_no(id)];
        Busy b(st);
        dlr_t *d = extract_locked(st, id, &known);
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
    Busy b(d);
    d->flags |= DLR_FLAG_FREE;
    release_locked(b.stripe(), d, b.lock());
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

void dlr_clear_unmatched(struct connectorchild_t *cc)
{
    dlr_pending_session_end(cc);
}

// ---- records of messages --------------------------------------------------------------------

void dlr_add(struct connectorchild_t *cc, QE *qe, int value)
{
    static const char fn[] = "dlr_add";
    made_here.clear();
    if (!qe)
        return;
    dlr_t *d = dlr_extractbyqe(qe);
    if (d) {
        const char *dest = qe_option_get(qe, QAP_OPTION_DESTADDR);
        const char *src = qe_option_get(qe, QAP_OPTION_SOURCEADDR);
        Busy b(d);
        d->status = (dlrvalue_t)(value & ~DLR_VALUE_TRACK);
        d->flags |= DLR_FLAG_DIRTY;
        d->flags &= ~DLR_FLAG_FREE;
        // the searches read the addresses under the lock
        if (dest)
            set_text(&d->destaddr, dest);
        if (src)
            set_text(&d->sourceaddr, src);
        release_locked(b.stripe(), d, b.lock());
        return;
    } else {
        d = add0(cc, qe, value, fn);
        if (!d)
            return;
        made_here = d->id;
        // Made for a message of the read: should the read's stores fail,
        // its client was never given the id, and the record goes again.
        readbatch_t *rb = readbatch_current();
        if (rb && qe_db_writes_join_reads())
            readbatch_after(rb, forget_after_read, xstrdup(d->id), d);
    }
    dlr_release(d);
}

void dlr_forget_unaccepted(const char *id)
{
    if (empty(id) || made_here != id)
        return;
    made_here.clear();
    forget_unaccepted(id, nullptr);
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
        Busy b(d);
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
        Busy b(d);
        d->flags |= DLR_FLAG_FAKE;
    }
    if (view.conf() && view.conf()->dlrminmatchlength > 0 && type != QAP_MSGTYPE_DLR) {
        Busy b(d);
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
    Busy b(d);
    d->flags |= DLR_FLAG_DIRTY;
    release_locked(b.stripe(), d, b.lock());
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
    // the record's own fields are written by its holder alone; the saved
    // bytes carry them
    update_charge(d, qe);
    if (pbuf_size(qe->parts) > 0) {
        pbuf_t *parts = pbuf_create(0, 0, nullptr);
        for (int i = 0; i < pbuf_size(qe->parts); i++)
            if (QE *part = (QE *)pbuf_getat(qe->parts, i))
                pbuf_append(parts, xstrdup(qe_id_s(part)));
        pbuf_free(d->parts);
        d->parts = parts;
    }
    int persist = current_settings().persist;
    bool dead;
    {
        // the searches read the remote id and the note under the lock, and
        // the record is filed under its new remote id in the same hold
        Busy b(d);
        zorv_free(d->keyword);
        d->keyword = empty(remoteid) ? nullptr : xstrdup(remoteid);
        if (by) {
            set_text(&d->accepted_connector, by->connector.empty() ? nullptr : by->connector.c_str());
            set_text(&d->accepted_account, by->account.empty() ? nullptr : by->account.c_str());
            d->accepted_via = by->via;
        }
        cache_locked(b.stripe(), d);
        if (persist)
            queue_save_locked(d);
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
    for (Stripe &st : stripes) {
        Busy b(st);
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
    // every record filed under a remote id
    for (Stripe &st : stripes) {
        Busy b(st);
        for (auto &f : st.filed) {
            const dlr_t *d = f.first;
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
    int count = 0;
    for (Stripe &st : stripes) {
        Busy b(st);
        std::vector<dlr_t *> found;
        for (auto &i : st.ids) {
            dlr_t *d = i.second;
            if (owned_by(d, user, perms) && matching_keyword(q, d, false)) {
                d->busy++;
                found.push_back(d);
            }
        }
        count += (int)found.size();
        for (dlr_t *d : found) {
            if (value == 0)
                d->flags |= DLR_FLAG_FREE;
            else if (value & DLR_VALUE_TRACK)
                d->flags |= DLR_FLAG_FAKE;
            else
                d->flags &= ~DLR_FLAG_FAKE;
        }
        for (dlr_t *d : found)
            release_locked(b.stripe(), d, b.lock());
    }
    DLRLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s found %d matching dlr's\n", fn, cc_name(cc), count);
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

// A record no search takes: finished, or going once its read is stored
// (a receipt sent again for it is unmatched), or without id.
bool unavailable(dlrfindarg_t *arg, dlr_t *d)
{
    if (d->flags & DLR_FLAG_FREE)
        return true;
    if (!d->id) {
        if (!arg->id0)
            arg->id0 = d;
        return true;
    }
    return false;
}

// Whether a matching record may be chosen now. One another thread holds (a
// report being made for it, a send, a cancel) is noted instead, so that
// the search waits for its release rather than calling the receipt
// unmatched; an exact match noted so outweighs every partial one.
bool takeable(dlrfindarg_t *arg, dlr_t *d, bool perfect)
{
    if (d->busy == 0)
        return true;
    if (!arg->held || (perfect && !arg->held_perfect)) {
        arg->held = d;
        arg->held_perfect = perfect ? 1 : 0;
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

// whether the connector named is one of the search's peers
bool is_peer(const dlrfindarg_t *arg, const char *connector)
{
    if (empty(connector))
        return false;
    for (int i = 0; i < arg->npeers; i++)
        if (strcmp(arg->peers[i], connector) == 0)
            return true;
    return false;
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
        case PROTOCOL_SMPP:
        case PROTOCOL_UCP:
        case PROTOCOL_CIMD2:
        case PROTOCOL_OIS:
            // the operator says the peer is a centre the gateway sends to
            if (connector_getflags(c, 1) & CONN_F2_ALLOW_INJECT_DLR)
                return DLR_ROAD_NEXT_HOP;
            break;
        default:
            break;
        }
    }
    return DLR_VIA_CLIENT;
}

// the kind of road a record's message went, for an operator
const char *road_words(int via)
{
    switch (via) {
    case DLR_VIA_CLIENT:
        return "delivered to a client of an INCOMING connector";
    case DLR_VIA_PAP:
        return "pushed over a PAP connector";
    case DLR_VIA_DSN:
        return "mailed with DSN";
    case DLR_VIA_OTHER:
        return "sent on to a next hop over an OUTGOING connector";
    default:
        return "of no road noted";
    }
}

// A receipt refused only because its record lies on another road is said
// at WARNING, at most once a minute per connector: it is what an operator
// sees of a centre that connects in without ALLOW_INJECT_DLR.
void warn_other_road(connectorchild_t *cc, const char *cname, const dlrfindarg_t &arg)
{
    static zorv::MinuteGate said;
    if (!said.open(cname))
        return;
    connector_t *c = cc ? cc->connector : nullptr;
    bool centre_may = c && c->type == CONNECTOR_TYPE_INCOMING &&
                      (c->protocol == PROTOCOL_SMPP || c->protocol == PROTOCOL_UCP ||
                       c->protocol == PROTOCOL_CIMD2 || c->protocol == PROTOCOL_OIS);
    xlog(LOGFAC_DLR | XLOG_WARNING,
         "%s: %s receipt for remote id `%s' names a message %s, on which receipts arriving "
         "here may not report: not matched%s\n",
         "dlr_extract", cname, str(arg.keyword), road_words(arg.foreign_via),
         centre_may ? " (ALLOW_INJECT_DLR on this connector makes its peer's receipts a "
                      "centre's, which report on what was sent on through it)"
                    : "");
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
    if (unavailable(arg, d) || !arg->keyword || !d->keyword_without_0)
        return 0;
    if (strcmp(d->keyword_without_0, arg->keyword) != 0) {
        long long v;
        if (!arg->keywordint || !whole_number(d->keyword_without_0, &v) || v == 0 ||
            v == LLONG_MAX || v == LLONG_MIN || v != arg->keywordint)
            return 0;
    }
    if (foreign(arg, d)) {
        // told apart from none: the operator may have meant this road
        if (!arg->foreign)
            arg->foreign_via = d->accepted_via;
        arg->foreign++;
        return 0;
    }
    const bool any_destination = arg->minmatchlengthdest < 0 && arg->minmatchlengthsource < 0;
    if (any_destination && arg->own && !same(d->accepted_connector, arg->own)) {
        // Another connector's message: centres that number their ids alike
        // hand out the same ids, and one of the receipt's own goes first,
        // then one of a connector to the same centre under the same login.
        if (is_peer(arg, d->accepted_connector)) {
            if (!arg->peer)
                arg->peer = d;
        } else {
            if (!arg->other)
                arg->other = d;
            // A centre that connects in has no messages of its own: one to
            // the receipt's handset (the four characters a response owed
            // to it is waited for by) is the one to take, at once.
            if (arg->alike_first && !arg->alike && !empty(arg->destaddr) &&
                !empty(d->destaddr) && dlr_matchend(d->destaddr, arg->destaddr) >= 4)
                arg->alike = d;
        }
        return 0;
    }
    if (any_destination ||
        (!empty(arg->destaddr) && !empty(d->destaddr) && strcmp(arg->destaddr, d->destaddr) == 0)) {
        if (!takeable(arg, d, true))
            return 0;
        arg->perfect = d;
        return 1;
    }
    if (empty(arg->destaddr) || empty(d->destaddr))
        return 0;
    int n = dlr_matchend(d->destaddr, arg->destaddr);
    if (n > arg->minmatchlengthdest) {
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: %d chars matched, minmatch is %d\n", fn, n,
             arg->minmatchlengthdest);
        // the best partial match so far, or, held, none to take yet
        arg->best = takeable(arg, d, false) ? d : nullptr;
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
        if (!takeable(arg, d, true))
            return 0;
        arg->perfect = d;
        return 1;
    }
    int s = dlr_matchend(d->sourceaddr, arg->sourceaddr);
    int n = dlr_matchend(d->destaddr, arg->destaddr);
    if ((s > arg->minmatchlengthsource && n >= arg->minmatchlengthdest) ||
        (s >= arg->minmatchlengthsource && n > arg->minmatchlengthdest)) {
        arg->best = takeable(arg, d, false) ? d : nullptr;
        arg->minmatchlengthsource = s;
        arg->minmatchlengthdest = n;
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: at %d, sourcelen %d destlen %d\n", fn, 0, s, n);
    }
    return 0;
}

} // extern "C"

namespace {

// The records filed under the key (with no key: every filed record), as
// the index has them now.
void candidates(const char *keyword, int keylen, std::vector<Filed> *out)
{
    out->clear();
    if (keyword && keylen > 0) {
        std::string key(keyword, (size_t)keylen);
        RemoteStripe &rs = remote_of(key);
        std::lock_guard<SpinningMutex> g(rs.lock);
        auto l = rs.remote.find(key);
        if (l != rs.remote.end())
            *out = l->second;
        return;
    }
    for (RemoteStripe &rs : remotes) {
        std::lock_guard<SpinningMutex> g(rs.lock);
        for (auto &l : rs.remote)
            out->insert(out->end(), l.second.begin(), l.second.end());
    }
}

// Whether d is (still) a record of the stripe filed under the key (any
// key without one); looked up by address, never read before it is known
// live. Under the stripe's busy lock.
bool still_filed(Stripe &st, const dlr_t *d, const char *keyword, int keylen)
{
    auto f = st.filed.find(d);
    return f != st.filed.end() &&
           (!keyword || keylen <= 0 || f->second.compare(0, std::string::npos, keyword, (size_t)keylen) == 0);
}

// Waits, at most until the deadline, for the release or removal of the
// record the search noted held. True when the search is to be made again;
// false when the time is up, with the record's id in *id. (A report being
// made for a record or a send lasts micro- to milliseconds, a store's
// commit a few; past the search's second, kDlrSearchWaitMs, the record is
// taken to stay held: a report passed to a proxy partner holds it until
// the partner answers.)
bool wait_for_release(const dlrfindarg_t &arg, const char *keyword, int keylen,
                      std::chrono::steady_clock::time_point deadline, std::string *id)
{
    // what the thread holds back for others (a read's answers) is not kept
    // waiting with it
    thread_before_wait();
    if (arg.held_stripe >= kStripes) {
        // a record a store keeps itself: nothing to be woken by, look again
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    }
    Stripe &st = stripes[arg.held_stripe];
    StripeLock g(st);
    // looked up by address: read only once known live
    const dlr_t *d = arg.held;
    if (!still_filed(st, d, keyword, keylen) || d->busy == 0 || (d->flags & DLR_FLAG_FREE))
        return true;
    HeldWait w{d};
    st.waits.push_back(&w);
    while (!w.woken &&
           st.released.wait_until(g.lock(), deadline) != std::cv_status::timeout) {
    }
    st.waits.erase(std::find(st.waits.begin(), st.waits.end(), &w));
    if (w.woken)
        return true;
    // neither released nor removed: still live
    *id = str(d->id);
    return false;
}

// How long a receipt waiting for other instances' responses sleeps at
// most before it looks again: a response wakes it at once, but an
// operation that expires or is given back at a close does not.
constexpr long kOwedLookMs = 10;
// How long a ring of instances waiting for each other's responses must
// stay as it is before its latest wait gives way: a wait whose record was
// just filed shows as waiting until its thread has looked again.
constexpr long kStuckMs = 50;

// A centre with several binds may send a message's receipt on one bind as
// soon as it has answered the message on another: the receipt may then be
// read before the instance the answer came to has handled it and filed the
// record under the remote id the answer named. A next hop's final receipt
// whose search finds no record therefore waits while other instances of
// its connector owe responses to operations written before the search
// began that may file a record, and looks again after each response,
// until its record is there, none of those is owed any more (the receipt
// is then unmatched as before), or the search's time is up. An
// intermediate receipt does not wait: its final one follows, and one that
// comes after its final (the binds read at different paces) has no record
// left to wait for; waiting, it would hold its connection's reader up for
// nothing. This is the wait of a reader that answers each receipt before
// it reads on; a protocol that may answer later sets the receipt aside
// instead (dlrpending.h).
class OwedResponses {
public:
    OwedResponses(connectorchild_t *cc, unsigned long long mark)
        : cc_(cc && cc->connector ? cc : nullptr), mark_(mark),
          seen_(connector_responses_handled())
    {
    }
    ~OwedResponses()
    {
        if (ticket_)
            connector_receipt_wait_end(cc_);
    }
    OwedResponses(const OwedResponses &) = delete;
    OwedResponses &operator=(const OwedResponses &) = delete;

    // Whether another instance still owes a response that could file the
    // record (CONNECTOR_OWED_NONE, CONNECTOR_OWED or CONNECTOR_OWED_STUCK):
    // of the search's connector, or of any OUTGOING connector for a final
    // to the destination of its message.
    int owed(const DlrSearch &s)
    {
        state_ = cc_ ? connector_responses_owed(cc_, mark_, ticket_, &ring_now_)
                     : CONNECTOR_OWED_NONE;
        if (state_ == CONNECTOR_OWED_NONE && dlr_search_owed_elsewhere(s, s.cc))
            state_ = CONNECTOR_OWED;
        return state_;
    }
    // After owed() found one owed: waits for the next response (or a
    // moment). False when the time is up, or this wait gives way in a ring.
    bool wait(std::chrono::steady_clock::time_point deadline)
    {
        if (!ticket_) {
            // What the thread holds back for others (a read's answers) is
            // not kept waiting with it. Only then does it count as waiting:
            // a thread still writing its read's stores moves on by itself.
            thread_before_wait();
            ticket_ = connector_receipt_wait_begin(cc_, mark_);
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (state_ == CONNECTOR_OWED_STUCK) {
            if (ring_now_ != ring_)
                ring_ = ring_now_, ring_since_ = now;
            else if (now - ring_since_ >= std::chrono::milliseconds(kStuckMs))
                return false; // this wait gives way
        } else {
            ring_ = 0;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (left <= 0)
            return false;
        connector_wait_for_response(&seen_, std::min<long>((long)left, kOwedLookMs));
        return true;
    }
    bool waited() const { return ticket_ != 0; }

private:
    connectorchild_t *cc_;
    const unsigned long long mark_;
    unsigned long long seen_;
    unsigned long long ticket_ = 0;
    int state_ = CONNECTOR_OWED_NONE;
    // the ring of waits this one is the latest of, and since when
    unsigned long long ring_ = 0, ring_now_ = 0;
    std::chrono::steady_clock::time_point ring_since_;
};

// The search's record, held. It stays filed: a receipt for it meanwhile
// (the final one on the heels of an intermediate one) finds it held and
// waits, instead of finding nothing.
dlr_t *claim_locked(dlr_t *d)
{
    d->busy++;
    xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: return dlr `%s' at %p\n", "dlr_extract_in_kwmap", str(d->id),
         (void *)d);
    return d;
}

// ---- connectors that share a peer ----

// What makes two connectors one peer: OUTGOING, with the same USERNAME,
// and an ADDRESS host text in common (any alternative; names compared as
// written, not resolved, and without the port: a centre's transmitter and
// receiver binds often take different ports). Such connectors reach one
// centre under one login, whose ids are one space: a receive-only twin, or
// two links for priority or throughput. Two simulators on one host with
// one login count as one peer too (DLRMINMATCHLENGTH tells them apart).
struct PeerKey {
    bool outgoing = false;
    std::string user;
    std::vector<std::string> hosts;
};

PeerKey peer_key_of(connector_t *c)
{
    PeerKey k;
    if (!c || c->type != CONNECTOR_TYPE_OUTGOING)
        return k;
    ConnView v(c);
    const connconf_t *conf = v.conf();
    if (!conf || !conf->full_url)
        return k;
    k.outgoing = true;
    int len = 0;
    const char *user = qap_oh_get2(&conf->oh_default, QAP_OPTION_USERNAME, &len);
    if (user && len > 0)
        k.user.assign(user, (size_t)len);
    auto add = [&](const url_t *u) {
        if (u && u->host.ptr && u->host.len > 0)
            k.hosts.emplace_back(u->host.ptr, (size_t)u->host.len);
    };
    add(conf->full_url);
    for (int i = 0; i < pbuf_size(conf->full_url->alternatives); i++)
        add((const url_t *)pbuf_getat(conf->full_url->alternatives, i));
    return k;
}

bool same_peer(const PeerKey &a, const PeerKey &b)
{
    if (!a.outgoing || !b.outgoing || a.user != b.user)
        return false;
    for (const std::string &x : a.hosts)
        for (const std::string &y : b.hosts)
            if (strcasecmp(x.c_str(), y.c_str()) == 0)
                return true;
    return false;
}

// The peers of each connector, derived again once the connectors' settings
// have changed (connector_conf_generation).
class PeerCache {
public:
    std::shared_ptr<const DlrPeers> of(connector_t *c)
    {
        if (!c || c->type != CONNECTOR_TYPE_OUTGOING)
            return nullptr;
        const unsigned long gen = connector_conf_generation();
        std::lock_guard<std::mutex> g(lock_);
        if (!valid_ || gen != gen_) {
            rebuild();
            gen_ = gen;
            valid_ = true;
        }
        auto it = of_.find(str(connector_name(c)));
        return it == of_.end() ? nullptr : it->second;
    }

private:
    void rebuild()
    {
        of_.clear();
        std::vector<std::pair<std::string, PeerKey>> keys;
        pbuf_t *all = connector_get_all();
        for (int i = 0; i < pbuf_size(all); i++) {
            connector_t *c = (connector_t *)pbuf_getat(all, i);
            PeerKey k = peer_key_of(c);
            if (k.outgoing)
                keys.emplace_back(str(connector_name(c)), std::move(k));
        }
        pbuf_free(all);
        for (const auto &a : keys) {
            auto peers = std::make_shared<DlrPeers>();
            for (const auto &b : keys)
                if (&a != &b && a.first != b.first && same_peer(a.second, b.second))
                    peers->names.push_back(b.first);
            if (peers->names.empty())
                continue;
            for (const std::string &n : peers->names)
                peers->ptrs.push_back(n.c_str());
            of_[a.first] = std::move(peers);
        }
    }
    std::mutex lock_;
    bool valid_ = false;
    unsigned long gen_ = 0;
    std::unordered_map<std::string, std::shared_ptr<const DlrPeers>> of_;
};

PeerCache peer_cache;

} // namespace

// ---- a receipt's search -----------------------------------------------------------------

bool dlr_search_make(DlrSearch *s, struct connectorchild_t *cc, const char *keyword,
                     dlrinfo_t *info, int injected)
{
    static const char fn[] = "dlr_extract";
    *s = DlrSearch();
    dlrfindarg_t &arg = s->start;
    s->cc = cc;
    s->connector = cc ? cc->connector : nullptr;
    arg.info = info;
    arg.cc = cc;
    if (info) {
        s->src.assign(info->sourceaddr.ptr ? info->sourceaddr.ptr : "",
                      info->sourceaddr.ptr ? (size_t)info->sourceaddr.len : 0);
        s->dst.assign(info->destaddr.ptr ? info->destaddr.ptr : "",
                      info->destaddr.ptr ? (size_t)info->destaddr.len : 0);
    }
    s->cname = s->connector ? str(connector_name(s->connector)) : "";
    arg.via = road_of(cc, injected);
    if (arg.via == DLR_VIA_CLIENT)
        s->account = account_of(cc);
    if (arg.via != DLR_VIA_NONE)
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: %s only records taken on road %d by `%s'\n", fn,
             s->cname.c_str(), arg.via, s->account.c_str());
    xlog(LOGFAC_DLR | XLOG_INFO, "%s: %s sourceaddr=%s destaddr=%s keyword=%s\n", fn,
         s->cname.c_str(), s->src.c_str(), s->dst.c_str(), str(keyword));
    int minmatch = 0;
    bool ignore = false;
    {
        ConnView v(s->connector);
        if (v.conf())
            minmatch = v.conf()->dlrminmatchlength;
        if (s->connector)
            ignore = (connector_getflags(s->connector, 0) & CONN_F_DLRIGNOREKEYWORD) != 0;
    }
    arg.minmatchlengthdest = arg.minmatchlengthsource = minmatch - 1;
    arg.func = dlr_isnode;
    bool keyed = false;
    if (!empty(keyword)) {
        while (*keyword == '0')
            keyword++;
        if (!*keyword)
            return false;
        s->keyword = keyword;
        keyed = true;
        long long v;
        if (whole_number(keyword, &v) && v >= 1 && v <= LLONG_MAX - 1)
            arg.keywordint = v;
    }
    if (ignore) {
        arg.func = dlr_isnode_nokeyword;
        keyed = false;
        s->keyword.clear();
        arg.keywordint = 0;
    }
    s->keylen = keyed ? (int)s->keyword.size() : 0;
    xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: %s enter for key `%s'/`%s'\n", fn, s->cname.c_str(),
         s->keyword.c_str(), s->dst.c_str());
    const bool next_hop = arg.via == DLR_ROAD_NEXT_HOP;
    // a next hop's receipt finds its own connector's messages first
    s->final_next_hop = next_hop && info && dlr_status_is_final(info->status);
    s->prefer_own = next_hop && keyed && minmatch <= 0;
    if (s->prefer_own)
        s->peers = peer_cache.of(s->connector);
    // the next hop's road on an INCOMING connector: a centre that connects
    // in (ALLOW_INJECT_DLR), whose messages all went over other connectors
    s->alike_first = s->prefer_own && s->connector && s->connector->type == CONNECTOR_TYPE_INCOMING;
    // a final without a destination waits for no other connector
    s->keyed = s->final_next_hop && connector_dest_key(s->dst.c_str(), &s->dest_key) != 0;
    s->mark = connector_ops_written();
    s->began = std::chrono::steady_clock::now();
    s->deadline = s->began + std::chrono::milliseconds(kDlrSearchWaitMs);
    return true;
}

bool dlr_search_owed_elsewhere(const DlrSearch &s, struct connectorchild_t *except)
{
    if (!s.keyed)
        return false;
    const unsigned long long o = connector_receipts_owed_to(s.dest_key, except);
    return o != 0 && o <= s.mark;
}

DlrLook dlr_search_look(DlrSearch &s, dlr_t **out, dlrfindarg_t *res)
{
    dlrfindarg_t &arg = *res;
    arg = s.start;
    arg.sourceaddr = s.src.c_str();
    arg.destaddr = s.dst.c_str();
    arg.keyword = s.keylen > 0 ? s.keyword.c_str() : nullptr;
    if (arg.via == DLR_VIA_CLIENT) {
        arg.connector = s.cname.c_str();
        arg.account = s.account.c_str();
    }
    arg.own = s.prefer_own ? s.cname.c_str() : nullptr;
    arg.peers = s.peers ? s.peers->ptrs.data() : nullptr;
    arg.npeers = s.peers ? (int)s.peers->ptrs.size() : 0;
    arg.take_other = s.take_other ? 1 : 0;
    arg.alike_first = s.alike_first ? 1 : 0;
    arg.held_stripe = kStripes; // a store's own record unless the index says otherwise
    s.before = connector_responses_handled();
    *out = nullptr;
    dlr_t *d = dlr_db_extract(&arg, arg.keyword, s.keylen);
    if (d) {
        Busy b(d);
        d->busy++;
        *out = d;
        return DlrLook::Record;
    }
    d = dlr_extract_in_kwmap(&arg, arg.keyword, s.keylen);
    if (d) {
        *out = d;
        return DlrLook::Record;
    }
    if (arg.held)
        return DlrLook::Held;
    if (arg.other)
        return DlrLook::OtherOnly;
    return DlrLook::None;
}

namespace {

// The step after a look that found l (not Record); owed() says whether a
// response that could file the record is still owed, asked only for a
// look that may wait for one (another connector's records only, or none
// for a next hop's final receipt).
DlrStep step_after(DlrSearch &s, DlrLook l, const std::function<bool()> &owed)
{
    if (l == DlrLook::Held)
        return DlrStep::WaitHeld;
    if (l != DlrLook::OtherOnly && !(l == DlrLook::None && s.final_next_hop))
        return DlrStep::Unmatched;
    if (owed())
        return DlrStep::WaitOwed;
    // Nothing that could file the record is owed now. A response that
    // filed it after the look began counted itself before it showed as
    // answered: the count moved, and one more look finds it.
    if (!s.looked_once_more && connector_responses_handled() != s.before) {
        s.looked_once_more = true;
        return DlrStep::LookAgain;
    }
    if (l == DlrLook::OtherOnly) {
        // none of the connector's own will come: another's, as before
        s.take_other = true;
        s.looked_once_more = true;
        return DlrStep::LookAgain;
    }
    return DlrStep::Unmatched;
}

} // namespace

DlrStep dlr_search_run(DlrSearch &s, dlr_t **out, dlrfindarg_t *arg, DlrLook *look,
                       const std::function<bool()> &owed)
{
    // each kind of look again is made once: the rounds end before this
    DlrStep step = DlrStep::LookAgain;
    for (int round = 0; round < 4 && step == DlrStep::LookAgain; round++) {
        *look = dlr_search_look(s, out, arg);
        step = *look == DlrLook::Record ? DlrStep::Found : step_after(s, *look, owed);
    }
    return step == DlrStep::LookAgain ? DlrStep::Unmatched : step;
}

std::string dlr_search_held_id(const dlrfindarg_t &arg)
{
    if (!arg.held || arg.held_stripe >= kStripes)
        return std::string();
    Stripe &st = stripes[arg.held_stripe];
    StripeLock g(st);
    const dlr_t *d = arg.held;
    if (!still_filed(st, d, arg.keyword, arg.keyword ? (int)strlen(arg.keyword) : 0) ||
        d->busy == 0 || (d->flags & DLR_FLAG_FREE))
        return std::string();
    return str(d->id);
}

void dlr_search_gave_up(const DlrSearch &s, const dlrfindarg_t &arg, bool held, bool again,
                        const std::string &held_id)
{
    static const char fn[] = "dlr_extract";
    const char *what = again ? "the peer is asked to send the report again" : "report not matched";
    if (held) {
        xlog(LOGFAC_DLR | XLOG_WARNING,
             "%s: %s record `%s' of remote id `%s' still held by another after %d ms: %s\n", fn,
             s.cname.c_str(), held_id.c_str(), str(arg.keyword), kDlrSearchWaitMs, what);
        return;
    }
    // Its record may still be filed by a response its connector owes:
    // unmatched, the report would be lost for good.
    static zorv::MinuteGate said;
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - s.began)
                  .count();
    const unsigned long long own = connector_receipts_owed_from(s.connector);
    std::string who = "its connector still owes responses to messages sent before it";
    if (!(own != 0 && own <= s.mark) && dlr_search_owed_elsewhere(s, nullptr))
        who = "another OUTGOING connector still owes a response to a message to `" + s.dst +
              "' sent before it";
    xlog(LOGFAC_DLR | (said.open(s.cname.c_str()) ? XLOG_WARNING : XLOG_INFO),
         "%s: %s no record of remote id `%s' after %ld ms while %s: %s\n", fn, s.cname.c_str(),
         str(arg.keyword), ms, who.c_str(), what);
}

void dlr_search_unmatched(const DlrSearch &s, const dlrfindarg_t &arg)
{
    if (arg.foreign)
        warn_other_road(s.cc, s.cname.c_str(), arg);
}

void dlr_search_found(const DlrSearch &s, dlr_t *d)
{
    static const char fn[] = "dlr_extract";
    int flags;
    {
        Busy b(d);
        flags = d->flags;
    }
    xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: found dlr `%s' at %p with flags 0x%02x\n", fn, str(d->id),
         (void *)d, flags);
    // the holder reads the record's own fields
    if (!s.prefer_own || same(d->accepted_connector, s.cname.c_str()))
        return;
    if (s.peers && std::find(s.peers->names.begin(), s.peers->names.end(),
                             str(d->accepted_connector)) != s.peers->names.end())
        return;
    // Another connector's message: right for a receive-only twin or a
    // centre that connects in, wrong when two centres gave one id. A
    // destination plainly not the receipt's says the latter.
    if (s.dst.empty() || empty(d->destaddr) || dlr_matchend(d->destaddr, s.dst.c_str()) >= 4)
        return;
    static zorv::MinuteGate said;
    if (!said.open(s.cname.c_str()))
        return;
    xlog(LOGFAC_DLR | XLOG_WARNING,
         "%s: %s receipt for remote id `%s' to `%s' took message `%s' to `%s', sent over `%s': "
         "none sent over %s holds that id. Where two centres hand out the same ids, "
         "DLRMINMATCHLENGTH on both connectors makes the destination decide\n",
         fn, s.cname.c_str(), s.keyword.c_str(), s.dst.c_str(), str(d->id), str(d->destaddr),
         empty(d->accepted_connector) ? "an unnoted connector" : d->accepted_connector,
         s.cname.c_str());
}

extern "C" {

// Each candidate is weighed under its own busy lock. An exact match is
// taken in the same hold; the best partial one is weighed again when it is
// taken, and the search is made again (a few times at most) when another
// took it meanwhile. A match another holds is left noted in arg (held,
// held_stripe) when nothing as good could be taken.
dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *arg, const char *keyword, int keylen)
{
    static const char fn[] = "dlr_extract_in_kwmap";
    const dlrfindarg_t start = *arg;
    std::vector<Filed> cands;
    for (int round = 0; round < 4; round++) {
        *arg = start;
        candidates(keyword, keylen, &cands);
        if (keyword && keylen > 0) {
            if (cands.empty())
                return nullptr;
            xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: got %d entries for keyword `%s'\n", fn,
                 (int)cands.size(), keyword);
        }
        unsigned best_stripe = 0;
        for (const Filed &c : cands) {
            Stripe &st = stripes[c.stripe];
            StripeLock g(st);
            if (!still_filed(st, c.d, keyword, keylen))
                continue;
            const dlr_t *best = arg->best;
            const dlr_t *held = arg->held;
            const dlr_t *other = arg->other;
            const dlr_t *peer = arg->peer;
            const dlr_t *alike = arg->alike;
            if (arg->func(arg, c.d))
                return claim_locked(arg->perfect);
            if (arg->best != best)
                best_stripe = c.stripe;
            if (arg->held != held)
                arg->held_stripe = c.stripe;
            if (arg->other != other)
                arg->other_stripe = c.stripe;
            if (arg->peer != peer)
                arg->peer_stripe = c.stripe;
            if (arg->alike != alike)
                arg->alike_stripe = c.stripe;
        }
        // an exact match that another holds is waited for
        if (arg->held_perfect)
            return nullptr;
        // None of the receipt's own connector's: the first of a connector
        // with the same peer, else, for a centre that connects in, the
        // first to the receipt's handset, else (when it may) the first
        // other one. Taken in a hold of its own, weighed again; one held
        // meanwhile is waited for, one gone meanwhile makes the search
        // again.
        dlr_t *noted = arg->best                        ? nullptr
                       : arg->peer                      ? arg->peer
                       : arg->alike                     ? arg->alike
                       : arg->other && arg->take_other ? arg->other
                                                        : nullptr;
        if (noted) {
            const unsigned stripe = noted == arg->peer    ? arg->peer_stripe
                                    : noted == arg->alike ? arg->alike_stripe
                                                          : arg->other_stripe;
            Stripe &st = stripes[stripe];
            StripeLock g(st);
            if (!still_filed(st, noted, keyword, keylen))
                continue;
            dlrfindarg_t again = start;
            again.own = nullptr;
            if (again.func(&again, noted))
                return claim_locked(noted);
            if (again.held == noted) {
                arg->held = noted;
                arg->held_perfect = 1;
                arg->held_stripe = stripe;
                return nullptr;
            }
            continue;
        }
        if (!arg->best)
            return nullptr;
        dlr_t *d = arg->best;
        Stripe &st = stripes[best_stripe];
        StripeLock g(st);
        if (still_filed(st, d, keyword, keylen)) {
            dlrfindarg_t again = start;
            if (again.func(&again, d) || again.best == d)
                return claim_locked(d);
            if (again.held == d) {
                // taken by another meanwhile: waited for like any held one
                arg->best = nullptr;
                arg->held = d;
                arg->held_perfect = again.held_perfect;
                arg->held_stripe = best_stripe;
                return nullptr;
            }
        }
    }
    return nullptr;
}

dlr_t *dlr_extract(struct connectorchild_t *cc, const char *keyword, dlrinfo_t *info,
                   int injected)
{
    DlrSearch s;
    if (!dlr_search_make(&s, cc, keyword, info, injected))
        return nullptr;
    return dlr_search_on_reader(s, info);
}

} // extern "C"

dlr_t *dlr_search_on_reader(DlrSearch &s, dlrinfo_t *info)
{
    dlr_t *d = nullptr;
    dlrfindarg_t arg{};
    DlrLook l = DlrLook::None;
    std::string held_id;
    bool held_out = false, owed_out = false;
    OwedResponses owed(s.cc, s.mark);
    const std::function<bool()> owed_now = [&] { return owed.owed(s) != CONNECTOR_OWED_NONE; };
    for (;;) {
        const DlrStep step = dlr_search_run(s, &d, &arg, &l, owed_now);
        if (step == DlrStep::WaitHeld) {
            if (wait_for_release(arg, arg.keyword, s.keylen, s.deadline, &held_id))
                continue;
            held_out = true;
        } else if (step == DlrStep::WaitOwed) {
            const bool first = !owed.waited();
            if (owed.wait(s.deadline)) {
                if (first)
                    xlog(LOGFAC_DLR | XLOG_DEBUG,
                         "%s: %s no record of remote id `%s' yet: waiting for the responses "
                         "other instances owe\n",
                         "dlr_extract", s.cname.c_str(), str(arg.keyword));
                continue;
            }
            // its time is up, or its ring gave way: another connector's
            // record is taken as before, or the report is not matched
            if (l == DlrLook::OtherOnly && !(info && info->held)) {
                s.take_other = true;
                s.looked_once_more = true;
                continue;
            }
            owed_out = true;
        }
        break;
    }
    if (d) {
        dlr_search_found(s, d);
    } else if (held_out || owed_out) {
        const bool again = info && info->held;
        dlr_search_gave_up(s, arg, held_out, again, held_id);
        if (again)
            *info->held = 1;
    } else {
        dlr_search_unmatched(s, arg);
    }
    return d;
}
