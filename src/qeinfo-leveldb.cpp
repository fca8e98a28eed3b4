// The route-log info records in the LevelDB database "qeinfo", chained in
// arrival order: "first" names the oldest record, "next-<id>" the record
// written after <id>, "last" the newest. A record joins the chain, and a
// trim cuts its oldest part, in one atomic batch each, so that after a
// crash the chain still starts at a record that exists and the next trim
// removes the oldest records.
//
// The per-message path holds count_lock only for the write of a batch:
// the read of an existing record and its encoding happen before, and the
// saves that meet write their records in one batch, in their order. The
// saves of one read's requests (readbatch.h) go as one set when the read
// commits. Its trim is handed to the trimmer thread: a trim walks the
// chain over every record beyond the size, a second's worth of messages
// at full speed, and the read's answers would wait for it.
// A trim walks the chain without it, one trim at a time, and takes it
// only to write its deletions; a thread that finds a trim running leaves
// the work to it.
//
// The records written lately are kept in memory as written (recent,
// qeinfo-cache.h): a later event of the message, or the status its final
// gives it, finds its record there instead of reading it back, and the
// write learns there that a record found absent is absent still. Every
// write and deletion of a record, and the copy's change with it, is made
// under count_lock.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "groupcommit.h"
#include "ldb.h"
#include "log.h"
#include "mutex.h"
#include "qeinfo-cache.h"
#include "qeinfo-db.h"
#include "qeinfo.h"
#include "queue.h"
#include "qap.h"
#include "readbatch.h"
#include "queuetype.h"
#include "storage.h"
#include "thread.h"
#include "vbuf.h"

namespace {

const char kFirst[] = "first";
const char kLast[] = "last";
const char kNext[] = "next-";
// the records a trim deletes in one write under count_lock
constexpr int kTrimPiece = 512;

// Every new record begins with a look-up of its id, which is nearly always
// absent: the filter answers most of those without a search of the files.
constexpr int kBloomBitsPerKey = 10;

ldb_t *qeinfo_ldb = nullptr;
// count and last_id change together under count_lock (taken before the
// locks of recent, below)
mutex_t *count_lock = nullptr;
int count = 0;
std::string last_id;
// Raised under count_lock by every trim that deleted records. A record
// read as existing before a trim wrote its deletions may be gone: its
// save looks again.
std::atomic<unsigned long> trim_gen{0};
// one trim at a time; the second of the last one, read without it
std::mutex trim_lock;
std::atomic<time_t> last_trim{0};
// The old tree file: reads of it share this lock, its removal once empty
// takes it alone (its handle and lock go with it); once it is gone no
// read asks for it.
std::shared_mutex legacy_lock;
std::atomic<bool> legacy_open{false};
// the batch of a save, emptied and filled again under count_lock
ldb_batch_t *save_batch = nullptr;
// Under top_lock: the greatest decimal id that has a record or was ever
// written (in the records' id order, shorter first), "" when none. The
// message ids of this node grow, so a new message's id is nearly always
// above it and needs no look-up to be known new; any other id is read.
// Its own lock is held for a comparison only (inside count_lock when both
// are taken), so that asking does not wait for a write.
std::mutex top_lock;
std::string top_decimal;
// the records this run wrote lately, as written
zorv::QeinfoCache recent;

bool is_link_key(const char *key, size_t len)
{
    return (len == 5 && memcmp(key, kFirst, 5) == 0) || (len == 4 && memcmp(key, kLast, 4) == 0) ||
           (len >= 5 && memcmp(key, kNext, 5) == 0);
}

// a record key that is a decimal number without leading zeros
bool is_decimal(const char *key, size_t len)
{
    if (len == 0 || len > 20 || (key[0] == '0' && len > 1))
        return false;
    for (size_t i = 0; i < len; i++)
        if (key[i] < '0' || key[i] > '9')
            return false;
    return true;
}

// shorter first, then by bytes: numeric order for decimal keys
bool above_top(const char *key, size_t len)
{
    return top_decimal.empty() ||
           qeinfo_compare(key, (int)len, top_decimal.data(), (int)top_decimal.size()) > 0;
}

void note_key(const char *key, size_t len)
{
    if (!is_decimal(key, len))
        return;
    std::lock_guard<std::mutex> g(top_lock);
    if (above_top(key, len))
        top_decimal.assign(key, len);
}

// true when the id cannot have a record in the database; false means it
// must be read (the answer holds until the next save, which is made under
// count_lock)
bool known_absent(const char *id)
{
    size_t len = strlen(id);
    if (!is_decimal(id, len))
        return false;
    std::lock_guard<std::mutex> g(top_lock);
    return above_top(id, len);
}

void count_one(const char *key, size_t keylen, const char *, size_t, time_t, void *arg)
{
    if (!is_link_key(key, keylen)) {
        ++*(int *)arg;
        note_key(key, keylen);
    }
}

// 1 with value filled when the key has a non-empty value, 0 when it has
// none, -1 on a read error. The value is read into room on the stack, and
// an id is looked up as it comes, without a string made of it.
int read_key(const char *key, size_t len, std::string *value)
{
    char space[512];
    vbuf_t v;
    vbuf_initbuf(&v, space, (int)sizeof space);
    int rc = ldb_read_vbuf2(qeinfo_ldb, key, (int)len, &v);
    int out = rc != 0 ? -1 : v.len > 0 ? 1 : 0;
    if (out == 1 && value)
        value->assign(v.ptr, v.len);
    vbuf_freeptr(&v);
    return out;
}

int read_key(const std::string &key, std::string *value)
{
    return read_key(key.data(), key.size(), value);
}

int read_key(const char *key, std::string *value)
{
    return read_key(key, strlen(key), value);
}

// Whether LevelDB holds the id's record now; the answer holds until the
// next write, so the caller holds count_lock.
bool has_record(const char *id)
{
    return !known_absent(id) && read_key(id, nullptr) == 1;
}

int legacy_find(const char *id, qeinfo_t *record)
{
    if (!legacy_open.load(std::memory_order_acquire))
        return 0;
    std::shared_lock<std::shared_mutex> g(legacy_lock);
    return qeinfo_tc_find(id, record);
}

// The record from LevelDB, else from the old file; found_in_ldb says
// where, and absent_in_ldb (when given) that LevelDB had none (not a read
// error).
int read_record(const char *id, qeinfo_t *record, bool *found_in_ldb,
                bool *absent_in_ldb = nullptr)
{
    std::string v;
    *found_in_ldb = false;
    const int rc = read_key(id, &v);
    if (absent_in_ldb)
        *absent_in_ldb = rc == 0;
    if (rc == 1 && storage_unpack_qeinfo(record, v.data(), (int)v.size()) == 0) {
        *found_in_ldb = true;
        return 1;
    }
    return legacy_find(id, record);
}

// the stored form of a record
struct Packed {
    char space[256];
    vbuf_t value;
    explicit Packed(const qeinfo_t *record)
    {
        vbuf_initbuf(&value, space, (int)sizeof space);
        storage_pack_qeinfo(&value, record);
    }
    ~Packed() { vbuf_freeptr(&value); }
    Packed(const Packed &) = delete;
    Packed &operator=(const Packed &) = delete;
};

// One record waiting to be written, and how its write settles whether the
// record is new.
struct Save {
    enum Kind {
        kSave,   // qeinfo_leveldb_save: new when asked to be and not there
        kUpdate, // qeinfo_leveldb_update: as read, looked at again
        kStatus, // qeinfo_leveldb_set_status: only over a record that is there
    } kind;
    std::string id;
    size_t hash;       // of id, for its copy in recent
    std::string value; // the stored form
    // the record's fields, for its copy once written
    int status = 0;
    time_t startsecs = 0;
    std::string user;
    int increase = 0;       // kSave: asked to be new
    bool in_ldb = false;    // kUpdate, kStatus: read from LevelDB
    unsigned long gen = 0;  // kUpdate, kStatus: trim_gen before the read
    // kUpdate: LevelDB had no record when read, after recent's mark
    bool absent = false;
    uint64_t mark = 0;

    Save(Kind k, const char *key, const qeinfo_t *record);
    zorv::QeinfoCache::Key key() const { return {id, hash}; }
};

// The records of one writer (one save, or every save of a read's batch),
// in their order. It lives with its writer until rc is set.
struct SaveSet {
    std::vector<Save> saves;
    int rc = 0;
};

// Saves meet here: the writer whose set finds no write under way writes
// the sets that queued meanwhile with it, in one batch under count_lock.
zorv::GroupCommit<SaveSet> saves;

// Writes the records of sets and, for each new one, its link from the
// record before, with "last" once, in one batch: every record joins the
// chain with its link or not at all. Whether a record is new is settled
// here, where every write of a record is made; a record written earlier in
// the group is there.
void write_saves(const std::vector<SaveSet *> &sets)
{
    mutex_lock(count_lock);
    ldb_batch_t *batch = save_batch;
    ldb_batch_clear(batch);
    std::vector<const Save *> written;
    auto exists = [&written](const Save &op) {
        const std::string &id = op.id;
        for (const Save *w : written)
            if (w->id == id)
                return true;
        // no write is under way: a copy is the record in the database
        if (recent.find(op.key(), nullptr))
            return true;
        if (op.absent && recent.still_absent(op.key(), op.mark))
            return false;
        return has_record(id.c_str());
    };
    std::string last = last_id;
    int added = 0, puts = 0;
    for (SaveSet *set : sets) {
        for (Save &op : set->saves) {
            const std::string &id = op.id;
            int increase = 0;
            switch (op.kind) {
            case Save::kSave:
                if (op.increase && exists(op))
                    xlog(XLOG_DEBUG,
                         "%s: record `%s' already exists, clearing the increase flag\n",
                         "qeinfo_leveldb_save", id.c_str());
                else
                    increase = op.increase;
                break;
            case Save::kUpdate:
                // a record read as new that is no longer known to be absent
                // was written meanwhile (or its id is of another kind) and
                // is looked at again, as is one read as existing when a trim
                // wrote its deletions meanwhile
                increase = op.in_ldb ? 0 : 1;
                if (increase && exists(op))
                    increase = 0;
                else if (!increase && op.gen != trim_gen && !exists(op))
                    increase = 1;
                break;
            case Save::kStatus:
                // a record a trim removed meanwhile has no status to change
                if (op.in_ldb && op.gen != trim_gen && !exists(op))
                    continue;
                break;
            }
            // raised before the write: a failed write leaves a top that is
            // merely higher than needed, which only costs look-ups
            note_key(id.data(), id.size());
            ldb_batch_put(batch, id.data(), (int)id.size(), op.value.data(), (int)op.value.size());
            puts++;
            if (increase) {
                std::string link = last.empty() ? std::string(kFirst) : kNext + last;
                ldb_batch_put(batch, link.data(), (int)link.size(), id.data(), (int)id.size());
                last = id;
                added++;
            }
            written.push_back(&op);
        }
    }
    if (added > 0)
        ldb_batch_put(batch, kLast, 4, last.data(), (int)last.size());
    // no reader takes a copy while its record is being written
    for (const Save *op : written)
        recent.hold(op->key());
    int rc = 0;
    if (puts > 0)
        rc = qeinfo_save_fault && qeinfo_save_fault() ? -1 : ldb_batch_write(qeinfo_ldb, batch);
    ldb_batch_clear(batch);
    for (const Save *op : written) {
        if (rc == 0)
            recent.wrote(op->key(), op->status, op->startsecs, op->user);
        else
            recent.failed(op->key());
    }
    if (rc == 0 && added > 0) {
        count += added;
        last_id = last;
        xlog(XLOG_DEBUG, "%s: now there are %d records\n", "qeinfo_leveldb_save", count);
    }
    mutex_unlock(count_lock);
    for (SaveSet *set : sets)
        set->rc = rc;
}

// The saves of a read's batch (readbatch.h) and its trim, made once when
// the batch commits.
struct ThreadSaves {
    SaveSet set;
    int trim_max = 0;
    time_t trim_now = 0; // 0: no trim asked
};
thread_local ThreadSaves thread_saves;

void trim_now(int maxsize, time_t now);

// The thread that runs the trims the readers ask for, the latest ask
// covering the earlier ones. Started by the first ask, stopped and joined
// before the database closes; an ask left at the stop is made by the next
// run's first trim.
class Trimmer {
public:
    ~Trimmer() { stop(); }
    void ask(int maxsize, time_t now)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stopping_)
            return;
        maxsize_ = maxsize;
        if (now > now_)
            now_ = now;
        if (!worker_.joinable())
            worker_ = std::thread([this] { run(); });
        else
            wake_.notify_one();
    }
    // returns once every trim asked so far is made
    void settle()
    {
        std::unique_lock<std::mutex> g(lock_);
        idle_.wait(g, [this] { return !worker_.joinable() || (now_ == 0 && !busy_); });
    }
    void stop()
    {
        std::unique_lock<std::mutex> g(lock_);
        stopping_ = true;
        wake_.notify_one();
        std::thread worker = std::move(worker_);
        g.unlock();
        if (worker.joinable())
            worker.join();
        g.lock();
        now_ = 0;
        stopping_ = false;
        idle_.notify_all();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            wake_.wait(g, [this] { return stopping_ || now_ > 0; });
            if (stopping_)
                return;
            const int maxsize = maxsize_;
            const time_t now = now_;
            now_ = 0;
            busy_ = true;
            g.unlock();
            trim_now(maxsize, now);
            g.lock();
            busy_ = false;
            if (now_ == 0)
                idle_.notify_all();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::thread worker_;
    int maxsize_ = 0;
    time_t now_ = 0; // 0: nothing asked
    bool busy_ = false;
    bool stopping_ = false;
};
Trimmer trimmer;

int commit_thread_saves(void *)
{
    ThreadSaves &t = thread_saves;
    if (!t.set.saves.empty())
        saves.run(&t.set, write_saves);
    t.set.saves.clear();
    if (t.trim_now > 0)
        trimmer.ask(t.trim_max, t.trim_now);
    t.trim_now = 0;
    // a route-log record is no reason to refuse the messages of the read
    return 0;
}

// the read's messages not stored (an earlier store of the read failed):
// neither are their route-log records
void drop_thread_saves(void *)
{
    thread_saves.set.saves.clear();
    thread_saves.trim_now = 0;
}

// the thread's set while it processes a read's requests, else NULL
SaveSet *batch_set()
{
    readbatch_t *rb = readbatch_current();
    if (!rb)
        return nullptr;
    if (!readbatch_joined(rb, commit_thread_saves, nullptr)) {
        readbatch_join(rb, commit_thread_saves, nullptr);
        readbatch_on_drop(rb, commit_thread_saves, nullptr, drop_thread_saves);
    }
    return &thread_saves.set;
}

int save(Save &&op)
{
    if (SaveSet *set = batch_set()) {
        set->saves.push_back(std::move(op));
        return 0;
    }
    SaveSet one;
    one.saves.push_back(std::move(op));
    saves.run(&one, write_saves);
    return one.rc;
}

// An entry that carries its start time and its user gives the whole record
// (qeinfo_update): the stored one need not be read back.
bool from_entry(QE *qe)
{
    return qe_option_gettime(qe, QAP_OPTION_STARTSECS, 0) > 0 &&
           (qe_option_get(qe, QAP_OPTION_XUSERNAME) || qe_option_get(qe, QAP_OPTION_USERNAME));
}

Save::Save(Kind k, const char *key, const qeinfo_t *record)
    : kind(k), id(key), hash(zorv::QeinfoCache::hash_of(id)), status(record->status),
      startsecs(record->startsecs)
{
    Packed p(record);
    value.assign(p.value.ptr ? p.value.ptr : "", p.value.len);
    if (record->username.len > 0)
        user.assign(record->username.ptr, record->username.len);
}

} // namespace

extern "C" {

int qeinfo_leveldb_init(void)
{
    static const char fn[] = "qeinfo_leveldb_init";
    xlog(XLOG_DEBUG, "%s: enter\n", fn);
    qeinfo_tc_init2(1);
    legacy_open.store(qeinfo_tc_count() >= 0, std::memory_order_release);
    if (!qeinfo_ldb)
        qeinfo_ldb = ldb_open_filtered("qeinfo", kBloomBitsPerKey);
    if (!qeinfo_ldb)
        return -1;
    qeinfo_tc_remove_if_empty();
    legacy_open.store(qeinfo_tc_count() >= 0, std::memory_order_release);
    if (!count_lock)
        count_lock = mutex_create2(fn);
    if (!save_batch)
        save_batch = ldb_batch_create();
    recent.start();
    count = 0;
    {
        std::lock_guard<std::mutex> g(top_lock);
        top_decimal.clear();
    }
    ldb_foreach(qeinfo_ldb, count_one, &count);
    last_id.clear();
    read_key(kLast, &last_id);
    trim_gen.store(0);
    last_trim.store(0);
    xlog(XLOG_DEBUG, "%s: restored last id `%s'\n", fn, last_id.c_str());
    xlog(XLOG_DEBUG, "%s: found %d records\n", fn, count);
    return 0;
}

void qeinfo_leveldb_shutdown(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", "qeinfo_leveldb_shutdown");
    trimmer.stop();
    legacy_open.store(false);
    qeinfo_tc_shutdown();
    if (qeinfo_ldb) {
        ldb_close(qeinfo_ldb);
        qeinfo_ldb = nullptr;
    }
    if (count_lock) {
        mutex_destroy(count_lock);
        count_lock = nullptr;
    }
    ldb_batch_free(save_batch);
    save_batch = nullptr;
    recent.stop();
    last_id.clear();
    {
        std::lock_guard<std::mutex> g(top_lock);
        top_decimal.clear();
    }
    count = 0;
}

void qeinfo_leveldb_settle(void)
{
    trimmer.settle();
}

void (*qeinfo_trim_hook)(void) = nullptr;
int (*qeinfo_save_fault)(void) = nullptr;

int qeinfo_leveldb_count(void)
{
    zorv::NoCancel nc;
    mutex_lock(count_lock);
    int n = count;
    mutex_unlock(count_lock);
    return n;
}

int qeinfo_leveldb_find(const char *id, qeinfo_t *record)
{
    xlog(XLOG_DEBUG, "%s: enter for qe `%s'\n", "qeinfo_leveldb_find", id ? id : "");
    if (!id || !record || !qeinfo_ldb)
        return 0;
    std::string v;
    if (read_key(id, &v) != 1)
        return 0;
    xlog(XLOG_DEBUG, "%s: found qeinfo for `%s' with length %d\n", "qeinfo_leveldb_find", id,
         (int)v.size());
    return storage_unpack_qeinfo(record, v.data(), (int)v.size()) == 0;
}

int qeinfo_leveldb_save(const char *id, const qeinfo_t *record, int increase)
{
    if (!qeinfo_ldb || !id || !*id)
        return -1;
    Save op(Save::kSave, id, record);
    op.increase = increase;
    return save(std::move(op));
}

void qeinfo_leveldb_update(QE *qe, int status)
{
    if (!qe || !qeinfo_ldb)
        return;
    xlog(XLOG_DEBUG, "%s: enter for qe `%s' with status %d\n", "qeinfo_leveldb_update", qe->id_s,
         status);
    if (!*qe->id_s)
        return;
    qeinfo_t record;
    qeinfo_init(&record);
    bool in_ldb = false, absent = false;
    zorv::NoCancel nc;
    const unsigned long gen = trim_gen.load(std::memory_order_acquire);
    // before the look: a write made after it is told from one before
    const uint64_t mark = recent.mark();
    // the entry holds all the record would give: only whether it exists
    // is asked
    const bool whole = from_entry(qe);
    if (known_absent(qe->id_s)) {
        absent = true;
        legacy_find(qe->id_s, &record); // only the old file may have it
    } else if (recent.find(qe->id_s, whole ? nullptr : &record)) {
        in_ldb = true;
    } else if (whole) {
        const int rc = read_key(qe->id_s, nullptr);
        in_ldb = rc == 1;
        absent = rc == 0;
    } else {
        read_record(qe->id_s, &record, &in_ldb, &absent);
    }
    qeinfo_update(&record, status, qe);
    Save op(Save::kUpdate, qe->id_s, &record);
    qeinfo_destroy(&record);
    op.in_ldb = in_ldb;
    op.gen = gen;
    op.absent = absent;
    op.mark = mark;
    save(std::move(op));
}

void qeinfo_leveldb_set_status(const char *id, int status)
{
    if (!id || !qeinfo_ldb)
        return;
    qeinfo_t record;
    qeinfo_init(&record);
    bool in_ldb = false;
    zorv::NoCancel nc;
    const unsigned long gen = trim_gen.load(std::memory_order_acquire);
    int found = 0;
    if (recent.find(id, &record)) {
        found = 1;
        in_ldb = true;
    } else {
        found = read_record(id, &record, &in_ldb);
    }
    if (found && *id) {
        qeinfo_update(&record, status, nullptr);
        Save op(Save::kStatus, id, &record);
        op.in_ldb = in_ldb;
        op.gen = gen;
        save(std::move(op));
    }
    qeinfo_destroy(&record);
}

void qeinfo_leveldb_trim(int maxsize, time_t now)
{
    if (!qeinfo_ldb || last_trim.load(std::memory_order_acquire) >= now)
        return;
    // a read's records are trimmed once, after they are written
    if (batch_set()) {
        ThreadSaves &t = thread_saves;
        t.trim_max = maxsize;
        if (now > t.trim_now)
            t.trim_now = now;
        return;
    }
    trim_now(maxsize, now);
}

} // extern "C"

namespace {

void trim_now(int maxsize, time_t now)
{
    static const char fn[] = "qeinfo_leveldb_trim";
    if (!qeinfo_ldb || last_trim.load(std::memory_order_acquire) >= now)
        return;
    // a trim that runs covers this one: nobody waits for it
    std::unique_lock<std::mutex> running(trim_lock, std::try_to_lock);
    if (!running.owns_lock() || last_trim.load(std::memory_order_acquire) >= now)
        return;
    zorv::NoCancel nc;
    if (qeinfo_trim_hook)
        qeinfo_trim_hook();
    mutex_lock(count_lock);
    const int counted = count;
    mutex_unlock(count_lock);
    xlog(XLOG_DEBUG, "%s: enter with maxsize %d and current count %d\n", fn, maxsize, counted);
    int excess = counted - maxsize;
    if (excess > 0) {
        // The oldest part of the chain is read without the lock: saves
        // only add records at its other end and write a link from the
        // newest record, which the walk reaches only when it takes all.
        std::string cur, walked;
        int rc = read_key(kFirst, &cur);
        xlog(XLOG_DEBUG, "%s: fetching record `%s' returned %d and data `%s'\n", fn, kFirst, rc,
             cur.c_str());
        ldb_batch_t *batch = ldb_batch_create();
        // the records of the piece, and whether each has a copy in recent
        struct Cut {
            std::string id;
            size_t hash;
            bool held = false;
        };
        std::vector<Cut> cut;
        int removed = 0, misses = 0;
        bool at_end = false, walking = true;
        while (walking) {
            // The cut is written a piece at a time, each piece one atomic
            // batch that leaves "first" at a record that exists: the saves
            // wait for count_lock only while a piece is written, not for
            // the deletions of a whole second's records.
            int piece = 0;
            while (piece < kTrimPiece && removed < excess && rc >= 0 && !cur.empty()) {
                int r = read_key(cur, nullptr);
                if (r < 0) {
                    walking = false;
                    break;
                }
                if (r == 1) {
                    ldb_batch_delete(batch, cur.data(), (int)cur.size());
                    cut.push_back({cur, zorv::QeinfoCache::hash_of(cur)});
                    removed++;
                    piece++;
                } else if (++misses > 100) {
                    xlog(XLOG_DEBUG, "%s: more than %d missing records, last one was `%s'\n",
                         fn, 100, cur.c_str());
                    walking = false;
                    break;
                }
                std::string link = kNext + cur, next;
                rc = read_key(link, &next);
                if (rc >= 0)
                    ldb_batch_delete(batch, link.data(), (int)link.size());
                walked = cur;
                at_end = rc == 0;
                cur = rc == 1 ? next : std::string();
            }
            if (walking && (removed >= excess || rc < 0 || cur.empty()))
                walking = false;
            mutex_lock(count_lock);
            if (cur.empty() && at_end) {
                // a record saved since the walk read the end of the chain
                // follows the last one walked: the chain goes on from it
                std::string next;
                if (read_key(kNext + walked, &next) == 1)
                    cur = next;
            }
            if (cur.empty()) {
                // the whole chain went: the next record starts it afresh
                ldb_batch_delete(batch, kFirst, 5);
                ldb_batch_delete(batch, kLast, 4);
            } else {
                ldb_batch_put(batch, kFirst, 5, cur.data(), (int)cur.size());
            }
            for (Cut &c : cut)
                c.held = recent.hold({c.id, c.hash});
            const bool written = ldb_batch_write(qeinfo_ldb, batch) == 0;
            for (const Cut &c : cut) {
                if (!c.held)
                    continue;
                if (written)
                    recent.removed({c.id, c.hash});
                else
                    recent.kept({c.id, c.hash});
            }
            if (written) {
                count -= piece;
                if (cur.empty())
                    last_id.clear();
                if (piece > 0)
                    trim_gen++;
            }
            mutex_unlock(count_lock);
            cut.clear();
            ldb_batch_clear(batch);
            if (!written)
                break;
        }
        ldb_batch_free(batch);
    }
    if (legacy_open.load(std::memory_order_acquire)) {
        mutex_lock(count_lock);
        const int left = count;
        mutex_unlock(count_lock);
        std::unique_lock<std::shared_mutex> g(legacy_lock);
        qeinfo_tc_trim(maxsize - left, now);
        qeinfo_tc_remove_if_empty();
        legacy_open.store(qeinfo_tc_count() >= 0, std::memory_order_release);
    }
    last_trim.store(now, std::memory_order_release);
}

} // namespace
