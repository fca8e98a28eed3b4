// The route-log info records in the LevelDB database "qeinfo", chained in
// arrival order: "first" names the oldest record, "next-<id>" the record
// written after <id>, "last" the newest. A record joins the chain, and a
// trim cuts its oldest part, in one atomic batch each, so that after a
// crash the chain still starts at a record that exists and the next trim
// removes the oldest records.
#include <cstring>
#include <string>

#include "ldb.h"
#include "log.h"
#include "mutex.h"
#include "qeinfo-db.h"
#include "qeinfo.h"
#include "queue.h"
#include "queuetype.h"
#include "storage.h"
#include "thread.h"
#include "vbuf.h"

namespace {

const char kFirst[] = "first";
const char kLast[] = "last";
const char kNext[] = "next-";

// Every new record begins with a look-up of its id, which is nearly always
// absent: the filter answers most of those without a search of the files.
constexpr int kBloomBitsPerKey = 10;

ldb_t *qeinfo_ldb = nullptr;
// count, last_id and last_trim change together under count_lock
mutex_t *count_lock = nullptr;
int count = 0;
std::string last_id;
time_t last_trim = 0;
// the batch of a save, emptied and filled again under count_lock
ldb_batch_t *save_batch = nullptr;
// Under count_lock: the greatest decimal id that has a record or was ever
// written (in the records' id order, shorter first), "" when none. The
// message ids of this node grow, so a new message's id is nearly always
// above it and needs no look-up to be known new; any other id is read.
std::string top_decimal;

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
    if (is_decimal(key, len) && above_top(key, len))
        top_decimal.assign(key, len);
}

// true when the id cannot have a record in the database (the caller holds
// count_lock); false means it must be read
bool known_absent(const char *id)
{
    size_t len = strlen(id);
    return is_decimal(id, len) && above_top(id, len);
}

void count_one(const char *key, size_t keylen, const char *, size_t, time_t, void *arg)
{
    if (!is_link_key(key, keylen)) {
        ++*(int *)arg;
        note_key(key, keylen);
    }
}

// 1 with value filled when the key has a non-empty value, 0 when it has
// none, -1 on a read error.
int read_key(const std::string &key, std::string *value)
{
    vbuf_t v;
    vbuf_init0(&v);
    int rc = ldb_read_vbuf2(qeinfo_ldb, key.data(), (int)key.size(), &v);
    int out = rc != 0 ? -1 : v.len > 0 ? 1 : 0;
    if (out == 1 && value)
        value->assign(v.ptr, v.len);
    vbuf_freeptr(&v);
    return out;
}

// The record from LevelDB, else from the old file; found_in_ldb says where.
int read_record(const char *id, qeinfo_t *record, bool *found_in_ldb)
{
    std::string v;
    *found_in_ldb = false;
    if (read_key(id, &v) == 1 && storage_unpack_qeinfo(record, v.data(), (int)v.size()) == 0) {
        *found_in_ldb = true;
        return 1;
    }
    return qeinfo_tc_find(id, record);
}

// Writes the record and, for a new one (increase), its link from the
// record before and "last", in one batch; the caller holds count_lock.
int save_locked(const char *id, const qeinfo_t *record, int increase)
{
    char space[256];
    vbuf_t value;
    vbuf_initbuf(&value, space, (int)sizeof space);
    storage_pack_qeinfo(&value, record);
    ldb_batch_t *batch = save_batch;
    ldb_batch_clear(batch);
    int idlen = (int)strlen(id);
    // raised before the write: a failed write leaves a top that is merely
    // higher than needed, which only costs look-ups
    note_key(id, (size_t)idlen);
    ldb_batch_put(batch, id, idlen, value.ptr, (int)value.len);
    if (increase) {
        std::string link = last_id.empty() ? std::string(kFirst) : kNext + last_id;
        ldb_batch_put(batch, link.data(), (int)link.size(), id, idlen);
        ldb_batch_put(batch, kLast, 4, id, idlen);
    }
    int rc = ldb_batch_write(qeinfo_ldb, batch);
    ldb_batch_clear(batch);
    vbuf_freeptr(&value);
    if (rc == 0 && increase) {
        count++;
        last_id = id;
        xlog(XLOG_DEBUG, "%s: now there are %d records\n", "qeinfo_leveldb_save", count);
    }
    return rc;
}

} // namespace

extern "C" {

int qeinfo_leveldb_init(void)
{
    static const char fn[] = "qeinfo_leveldb_init";
    xlog(XLOG_DEBUG, "%s: enter\n", fn);
    qeinfo_tc_init2(1);
    if (!qeinfo_ldb)
        qeinfo_ldb = ldb_open_filtered("qeinfo", kBloomBitsPerKey);
    if (!qeinfo_ldb)
        return -1;
    qeinfo_tc_remove_if_empty();
    if (!count_lock)
        count_lock = mutex_create2(fn);
    if (!save_batch)
        save_batch = ldb_batch_create();
    count = 0;
    top_decimal.clear();
    ldb_foreach(qeinfo_ldb, count_one, &count);
    last_id.clear();
    read_key(kLast, &last_id);
    last_trim = 0;
    xlog(XLOG_DEBUG, "%s: restored last id `%s'\n", fn, last_id.c_str());
    xlog(XLOG_DEBUG, "%s: found %d records\n", fn, count);
    return 0;
}

void qeinfo_leveldb_shutdown(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", "qeinfo_leveldb_shutdown");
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
    last_id.clear();
    top_decimal.clear();
    count = 0;
}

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
    zorv::NoCancel nc;
    mutex_lock(count_lock);
    if (increase && !known_absent(id) && read_key(id, nullptr) == 1) {
        xlog(XLOG_DEBUG, "%s: record `%s' already exists, clearing the increase flag\n",
             "qeinfo_leveldb_save", id);
        increase = 0;
    }
    int rc = save_locked(id, record, increase);
    mutex_unlock(count_lock);
    return rc;
}

void qeinfo_leveldb_update(QE *qe, int status)
{
    if (!qe || !qeinfo_ldb)
        return;
    xlog(XLOG_DEBUG, "%s: enter for qe `%s' with status %d\n", "qeinfo_leveldb_update", qe->id_s,
         status);
    qeinfo_t record;
    qeinfo_init(&record);
    bool in_ldb = false;
    {
        // Every write of a record holds the lock, so a record read under
        // it is still (or still not) there at the write: one read tells
        // whether the record is new.
        zorv::NoCancel nc;
        mutex_lock(count_lock);
        if (known_absent(qe->id_s))
            qeinfo_tc_find(qe->id_s, &record); // only the old file may have it
        else
            read_record(qe->id_s, &record, &in_ldb);
        qeinfo_update(&record, status, qe);
        if (*qe->id_s)
            save_locked(qe->id_s, &record, in_ldb ? 0 : 1);
        mutex_unlock(count_lock);
    }
    qeinfo_destroy(&record);
}

void qeinfo_leveldb_set_status(const char *id, int status)
{
    if (!id || !qeinfo_ldb)
        return;
    qeinfo_t record;
    qeinfo_init(&record);
    bool in_ldb = false;
    if (read_record(id, &record, &in_ldb)) {
        qeinfo_update(&record, status, nullptr);
        qeinfo_leveldb_save(id, &record, 0);
    }
    qeinfo_destroy(&record);
}

void qeinfo_leveldb_trim(int maxsize, time_t now)
{
    static const char fn[] = "qeinfo_leveldb_trim";
    if (!qeinfo_ldb)
        return;
    zorv::NoCancel nc;
    mutex_lock(count_lock);
    if (last_trim >= now) {
        mutex_unlock(count_lock);
        return;
    }
    xlog(XLOG_DEBUG, "%s: enter with maxsize %d and current count %d\n", fn, maxsize, count);
    int excess = count - maxsize;
    if (excess > 0) {
        std::string cur;
        int rc = read_key(kFirst, &cur);
        xlog(XLOG_DEBUG, "%s: fetching record `%s' returned %d and data `%s'\n", fn, kFirst, rc,
             cur.c_str());
        ldb_batch_t *batch = ldb_batch_create();
        int removed = 0, misses = 0;
        while (removed < excess && rc >= 0 && !cur.empty()) {
            int r = read_key(cur, nullptr);
            if (r < 0)
                break;
            if (r == 1) {
                ldb_batch_delete(batch, cur.data(), (int)cur.size());
                removed++;
            } else if (++misses > 100) {
                xlog(XLOG_DEBUG, "%s: more than %d missing records, last one was `%s'\n", fn,
                     100, cur.c_str());
                break;
            }
            std::string link = kNext + cur, next;
            rc = read_key(link, &next);
            if (rc >= 0)
                ldb_batch_delete(batch, link.data(), (int)link.size());
            cur = rc == 1 ? next : std::string();
        }
        if (cur.empty()) {
            // the whole chain went: the next record starts it afresh
            ldb_batch_delete(batch, kFirst, 5);
            ldb_batch_delete(batch, kLast, 4);
        } else {
            ldb_batch_put(batch, kFirst, 5, cur.data(), (int)cur.size());
        }
        if (ldb_batch_write(qeinfo_ldb, batch) == 0) {
            count -= removed;
            if (cur.empty())
                last_id.clear();
        }
        ldb_batch_free(batch);
    }
    qeinfo_tc_trim(maxsize - count, now);
    qeinfo_tc_remove_if_empty();
    last_trim = now;
    mutex_unlock(count_lock);
}

} // extern "C"
