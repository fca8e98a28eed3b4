#include "dlr-db.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dlr-leveldb.h"
#include "dlr-tc.h"
#include "groupcommit.h"
#include "memory.h"
#include "storage.h"
#include "thread.h"
#include "vbuf.h"

namespace {

// The operations of each back end; the in-memory search of the
// delivery-report module answers extract for both.
const dlr_db_ops_t tc_ops = {
    .init = dlr_tc_init,
    .shutdown = dlr_tc_shutdown,
    .save = dlr_tc_save,
    .remove = dlr_tc_remove,
    .loadall = dlr_tc_loadall,
    .write = dlr_tc_write,
    .saved_flags = DLR_FLAG_IN_TC,
};
const dlr_db_ops_t leveldb_ops = {
    .init = dlr_leveldb_init,
    .shutdown = dlr_leveldb_shutdown,
    .save = dlr_leveldb_save,
    .remove = dlr_leveldb_remove,
    .loadall = dlr_leveldb_loadall,
    .write = dlr_leveldb_write,
    .saved_flags = DLR_FLAG_IN_LDB,
    .moved_flags = DLR_FLAG_IN_TC,
};

// The hash file is the default until the setter runs.
dlr_db_ops_t ops = tc_ops;
int queue_internally = 1;

// ---- the write queue ----------------------------------------------------------------------

// What a thread waits for: the number of its queued writes not yet made,
// and whether one of them failed. The thread that makes a write counts it
// off last thing; the owner reads the result once the count is 0 and
// keeps the ticket for its next writes.
struct Ticket {
    std::atomic<int> left{0};
    std::atomic<int> failed{0};
};

struct Queued {
    unsigned long long version = 0;
    bool remove = false;
    std::string value;
    int flags = 0;
    // the threads waiting for this record's writes, those of the older
    // writes merged into this one among them (a thread once per write)
    std::vector<Ticket *> tickets;
};

// One write as its caller hands it over; the value is copied when queued.
struct Write {
    unsigned long long version = 0;
    bool remove = false;
    const char *value = nullptr;
    size_t len = 0;
    int flags = 0;
};

using QueueMap = std::unordered_map<std::string, Queued>;

// Lock order: a caller's lock before queue_lock.
std::mutex queue_lock;
QueueMap queued; // under queue_lock: id -> newest write
// The entries of writes already made, with the room of their strings and
// lists, for the next writes to take instead of making entries of their
// own; the commit gives them back. Under queue_lock.
std::vector<QueueMap::node_type> spare;
// at most this many are kept: a burst's entries beyond them go
constexpr size_t kSpareMax = 1024;

// One commit at a time; threads that come while one is made wait and
// their writes go with the next.
struct Flush {};
zorv::GroupCommit<Flush> commits;

// The committing thread's own: the writes it takes from the queue (the
// queue's map and this one change places, each keeping its buckets), the
// back end's list of them and the entries it hands back. Used only under
// the commit lock.
QueueMap committing;
std::vector<dlr_db_write_t> commit_writes;
std::vector<QueueMap::node_type> commit_done;

// A thread's ticket, kept from one commit to the next; a thread that ends
// with writes still queued leaves it to them.
struct TicketHolder {
    Ticket *ticket = nullptr;
    ~TicketHolder()
    {
        if (ticket && ticket->left.load(std::memory_order_acquire) == 0)
            delete ticket;
    }
};
thread_local TicketHolder my_ticket;
// this thread queued writes since its last commit
thread_local bool queued_here = false;

void enqueue(const char *id, const Write &w)
{
    Ticket *&mine = my_ticket.ticket;
    if (!mine)
        mine = new Ticket;
    // the key looked up in a string of the thread's own, its room kept
    thread_local std::string key;
    key.assign(id);
    queued_here = true;
    std::lock_guard<std::mutex> g(queue_lock);
    mine->left.fetch_add(1, std::memory_order_relaxed);
    auto at = queued.find(key);
    if (at == queued.end()) {
        if (!spare.empty()) {
            QueueMap::node_type node = std::move(spare.back());
            spare.pop_back();
            node.key().assign(key);
            at = queued.insert(std::move(node)).position;
        } else {
            at = queued.try_emplace(key).first;
        }
        Queued &q = at->second;
        q.version = w.version;
        q.remove = w.remove;
        q.value.assign(w.value ? w.value : "", w.len);
        q.flags = w.flags;
        q.tickets.clear();
    } else if (Queued &q = at->second; w.version > q.version) {
        // the older write never reaches the store, but whatever it owed
        // the old hash file it still owes
        int moved = q.flags & ops.moved_flags;
        q.version = w.version;
        q.remove = w.remove;
        q.value.assign(w.value ? w.value : "", w.len);
        q.flags = w.flags | moved;
    } else {
        // an older state than the one waiting: the newer one stands
        q.flags |= w.flags & ops.moved_flags;
    }
    at->second.tickets.push_back(mine);
}

bool saves(void)
{
    return ops.save || ops.write;
}

// The removal of a record as write number version; false when the back
// end removes nothing or the record was never stored.
bool removal_of(const dlr_t *dlr, unsigned long long version, Write *w)
{
    if (!dlr || !dlr->id || !ops.remove || !(dlr->flags & DLR_FLAG_STORED))
        return false;
    w->version = version;
    w->remove = true;
    w->flags = dlr->flags;
    return true;
}

// a write without the back end's own batch: as a record of its own
void write_one(dlr_db_write_t *w)
{
    dlr_t *d = dlr_create();
    d->id = xstrdup(w->id);
    if (w->value)
        storage_unpack_dlr(d, w->value, (int)w->len);
    d->flags = w->flags;
    if (w->value)
        w->rc = ops.save ? ops.save(d) : 0;
    else
        w->rc = ops.remove ? ops.remove(d) : 0;
    dlr_free(d);
}

} // namespace

extern "C" {

void dlr_db_setbackend(backend_t backend)
{
    ops.cleanup = nullptr;
    if (backend == BACKEND_TC)
        ops = tc_ops;
    else if (backend == BACKEND_LEVELDB)
        ops = leveldb_ops;
    else
        return;
    queue_internally = 1;
}

void dlr_db_setops(const dlr_db_ops_t *o)
{
    ops = o ? *o : dlr_db_ops_t{};
}

void dlr_db_getops(dlr_db_ops_t *o)
{
    if (o)
        *o = ops;
}

int dlr_db_init(void)
{
    return ops.init ? ops.init() : 0;
}

void dlr_db_shutdown(void)
{
    if (ops.shutdown)
        ops.shutdown();
}

int dlr_db_save(dlr_t *dlr)
{
    if (!ops.save || !dlr)
        return 0;
    int rc = ops.save(dlr);
    if (rc == 0) {
        dlr->flags |= DLR_FLAG_STORED;
        dlr->flags &= ~DLR_FLAG_DIRTY;
    }
    return rc;
}

dlr_t *dlr_db_extract(void *search, const char *keyword, int keylen)
{
    return ops.extract ? ops.extract(search, keyword, keylen) : nullptr;
}

int dlr_db_remove(dlr_t *dlr)
{
    if (!ops.remove || !dlr || !(dlr->flags & DLR_FLAG_STORED))
        return 0;
    return ops.remove(dlr);
}

int dlr_db_loadall(int readonly)
{
    return ops.loadall ? ops.loadall(readonly) : 0;
}

dlr_t *dlr_db_extractbyid(const char *id)
{
    return ops.extractbyid ? ops.extractbyid(id) : nullptr;
}

int dlr_db_cleanup(void)
{
    return ops.cleanup ? ops.cleanup() : 0;
}

int dlr_db_expire(void)
{
    return ops.expire ? ops.expire() : 0;
}

int dlr_db_delete(void *query)
{
    return ops.delete_query ? ops.delete_query(query) : 0;
}

int dlr_db_delete_for_user(struct connectorchild_t *cc)
{
    return ops.delete_for_user ? ops.delete_for_user(cc) : 0;
}

int dlr_db_clear(void)
{
    return ops.clear ? ops.clear() : 0;
}

int dlr_db_queue_internally(void)
{
    return queue_internally;
}

int dlr_db_queue_save(dlr_t *dlr, unsigned long long version)
{
    if (!dlr || !dlr->id || !saves())
        return 0;
    char space[1024];
    vbuf_t v;
    vbuf_initbuf(&v, space, (int)sizeof space);
    storage_pack_dlr(&v, dlr);
    Write w;
    w.version = version;
    w.value = v.ptr ? v.ptr : "";
    w.len = v.len;
    w.flags = dlr->flags;
    enqueue(dlr->id, w);
    vbuf_freeptr(&v);
    dlr->flags = (dlr->flags & ~(DLR_FLAG_DIRTY | ops.moved_flags)) | DLR_FLAG_STORED | ops.saved_flags;
    return 1;
}

int dlr_db_queue_remove(dlr_t *dlr, unsigned long long version)
{
    Write w;
    if (!removal_of(dlr, version, &w))
        return 0;
    enqueue(dlr->id, w);
    return 1;
}

int dlr_db_has_queued(void)
{
    return queued_here ? 1 : 0;
}

int dlr_db_commit(void (*failed)(const char *id, unsigned long long version, int flags))
{
    Ticket *mine = my_ticket.ticket;
    if (!queued_here || !mine)
        return 0;
    struct Failed {
        std::string id;
        unsigned long long version;
        int flags;
    };
    std::vector<Failed> failures;
    auto commit = [&] {
        // everything queued goes, this thread's writes among it
        {
            std::lock_guard<std::mutex> g(queue_lock);
            committing.swap(queued);
        }
        if (committing.empty())
            return;
        std::vector<dlr_db_write_t> &writes = commit_writes;
        writes.clear();
        writes.reserve(committing.size());
        for (auto &[id, q] : committing)
            writes.push_back({id.c_str(), q.remove ? nullptr : q.value.data(), q.value.size(),
                              q.flags, 0});
        if (ops.write)
            ops.write(writes.data(), (int)writes.size());
        else
            for (dlr_db_write_t &w : writes)
                write_one(&w);
        size_t i = 0;
        for (auto &[id, q] : committing) {
            const dlr_db_write_t &w = writes[i++];
            if (w.rc != 0 && !q.remove)
                failures.push_back({id, q.version, q.flags});
            for (Ticket *t : q.tickets) {
                if (w.rc != 0)
                    t->failed.store(1, std::memory_order_relaxed);
                t->left.fetch_sub(1, std::memory_order_release);
            }
        }
        // the entries go back for the next writes; the map keeps its
        // buckets for the next commit
        while (!committing.empty())
            commit_done.push_back(committing.extract(committing.begin()));
        {
            std::lock_guard<std::mutex> g(queue_lock);
            while (!commit_done.empty() && spare.size() < kSpareMax) {
                spare.push_back(std::move(commit_done.back()));
                commit_done.pop_back();
            }
        }
        commit_done.clear();
    };
    // a thread whose writes another thread's commit took need not wait
    if (mine->left.load(std::memory_order_acquire) > 0) {
        Flush self;
        commits.run(&self, [&](const std::vector<Flush *> &) { commit(); });
    }
    // every write of this thread is made by now: by this commit or an
    // earlier one, which ended before it began
    mine->left.load(std::memory_order_acquire);
    int rc = mine->failed.exchange(0, std::memory_order_relaxed) ? -1 : 0;
    queued_here = false;
    if (failed)
        for (const Failed &f : failures)
            failed(f.id.c_str(), f.version, f.flags);
    return rc;
}

} // extern "C"
