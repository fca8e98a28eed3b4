// The route-log info records in the B+tree file "qeinfo", kept in id order
// (qeinfo_compare) so that a trim removes the oldest ids from the low end.
// A change finds a record written lately in memory (qeinfo-cache.h)
// instead of reading it from the file under the lock every change waits
// for; the copies change with the file, under its lock. A new message's
// id, above every key of the file, is known absent without a read.
#include <atomic>
#include <cstring>
#include <string>
#include <tcbdb.h>

#include "log.h"
#include "mutex.h"
#include "qeinfo-cache.h"
#include "qeinfo-db.h"
#include "queue.h"
#include "queuetype.h"
#include "storage.h"
#include "tcdriver.h"
#include "thread.h"
#include "vbuf.h"

namespace {

// Every use of the handle is under qeinfo_tclock (taken before the locks
// of recent, below).
TCBDB *qeinfo_tcdb = nullptr;
mutex_t *qeinfo_tclock = nullptr;
// the records written lately, as written; kept when the file is the
// store, not when it is only read beside LevelDB
zorv::QeinfoCache recent;
// Under the lock: the greatest key of the file in its order (a trim takes
// only the lowest), "" for none; a key above it has no record.
std::string top_key;

bool above_top(const char *id)
{
    return qeinfo_compare(id, (int)strlen(id), top_key.data(), (int)top_key.size()) > 0;
}
// The second in which the file was last trimmed or found within its
// bound: every route-log entry asks, and asks again in that second only
// at the cost of this load, not of the lock every reader of the file takes.
std::atomic<time_t> last_trim{0};

int compare(const char *a, int alen, const char *b, int blen, void *)
{
    return qeinfo_compare(a, alen, b, blen);
}

// The record of id; the caller holds the lock. 1 when found.
int read_locked(const char *id, qeinfo_t *record)
{
    if (!qeinfo_tcdb || !id)
        return 0;
    int sz = 0;
    void *v = tcbdbget(qeinfo_tcdb, id, (int)strlen(id), &sz);
    if (!v)
        return 0;
    int ok = storage_unpack_qeinfo(record, (const char *)v, sz) == 0;
    tcfree(v);
    return ok;
}

void write_locked(const char *id, const qeinfo_t *record)
{
    vbuf_t value;
    vbuf_init0(&value);
    storage_pack_qeinfo(&value, record);
    // raised whatever the put's result: a key the file may hold
    if (above_top(id))
        top_key = id;
    if (tcbdbput(qeinfo_tcdb, id, (int)strlen(id), value.ptr, (int)value.len)) {
        recent.wrote(id, record);
    } else {
        recent.failed(id);
        int ecode = tcbdbecode(qeinfo_tcdb);
        xlog(XLOG_ERROR, "%s: could not save qeinfo for %s: error %d: %s\n", "qeinfo_tc_update",
             id, ecode, tcbdberrmsg(ecode));
    }
    vbuf_freeptr(&value);
}

void change(const char *id, int status, QE *qe, bool only_existing)
{
    qeinfo_t record;
    qeinfo_init(&record);
    zorv::NoCancel nc;
    mutex_lock(qeinfo_tclock);
    if (qeinfo_tcdb) {
        int found = recent.find(id, &record) || (!above_top(id) && read_locked(id, &record));
        if (found || !only_existing) {
            qeinfo_update(&record, status, qe);
            write_locked(id, &record);
        }
    }
    mutex_unlock(qeinfo_tclock);
    qeinfo_destroy(&record);
}

} // namespace

extern "C" {

int qeinfo_tc_init2(int flags)
{
    int rc = tc_init_b("qeinfo", &qeinfo_tcdb, 0, compare, flags & 1 ? TC_INIT_EXISTING : 0);
    if (rc == 0 && !qeinfo_tclock)
        qeinfo_tclock = mutex_create2("qeinfo_tc_init");
    if (rc == 0 && !(flags & 1))
        recent.start();
    if (rc == 0 && qeinfo_tcdb) {
        zorv::NoCancel nc;
        mutex_lock(qeinfo_tclock);
        top_key.clear();
        BDBCUR *cur = tcbdbcurnew(qeinfo_tcdb);
        int ksz = 0;
        if (tcbdbcurlast(cur)) {
            if (char *key = (char *)tcbdbcurkey(cur, &ksz)) {
                top_key.assign(key, (size_t)ksz);
                tcfree(key);
            }
        }
        tcbdbcurdel(cur);
        mutex_unlock(qeinfo_tclock);
    }
    return rc;
}

int qeinfo_tc_init(void)
{
    return qeinfo_tc_init2(0);
}

void qeinfo_tc_shutdown(void)
{
    if (qeinfo_tcdb) {
        tc_close_b(qeinfo_tcdb);
        qeinfo_tcdb = nullptr;
    }
    if (qeinfo_tclock) {
        mutex_destroy(qeinfo_tclock);
        qeinfo_tclock = nullptr;
    }
    recent.stop();
    top_key.clear();
    last_trim.store(0);
}

int qeinfo_tc_find(const char *id, qeinfo_t *record)
{
    if (!qeinfo_tcdb || !id || !record)
        return 0;
    xlog(XLOG_DEBUG, "%s: enter qeid `%s'\n", "qeinfo_tc_find", id);
    zorv::NoCancel nc;
    mutex_lock(qeinfo_tclock);
    int found = read_locked(id, record);
    mutex_unlock(qeinfo_tclock);
    return found;
}

void qeinfo_tc_update(QE *qe, int status)
{
    if (!qe || !qeinfo_tcdb)
        return;
    xlog(XLOG_DEBUG, "%s: enter qe `%s' status %d\n", "qeinfo_tc_update", qe->id_s, status);
    change(qe->id_s, status, qe, false);
}

void qeinfo_tc_set_status(const char *id, int status)
{
    if (!id || !qeinfo_tcdb)
        return;
    change(id, status, nullptr, true);
}

long qeinfo_tc_count(void)
{
    long n = -1;
    zorv::NoCancel nc;
    mutex_lock(qeinfo_tclock);
    if (qeinfo_tcdb)
        n = (long)tcbdbrnum(qeinfo_tcdb);
    mutex_unlock(qeinfo_tclock);
    return n;
}

void qeinfo_tc_trim(int maxsize, time_t now)
{
    static const char fn[] = "qeinfo_tc_trim";
    if (!qeinfo_tcdb || last_trim.load(std::memory_order_acquire) >= now)
        return;
    zorv::NoCancel nc;
    mutex_lock(qeinfo_tclock);
    if (!qeinfo_tcdb) {
        mutex_unlock(qeinfo_tclock);
        return;
    }
    if (last_trim.load(std::memory_order_relaxed) >= now) {
        xlog(XLOG_DEBUG, "%s: already trimmed this second\n", fn);
        mutex_unlock(qeinfo_tclock);
        return;
    }
    long long n = (long long)tcbdbrnum(qeinfo_tcdb);
    if (maxsize < 0)
        maxsize = 0;
    if (n <= maxsize) {
        xlog(XLOG_DEBUG, "%s: have %lld records, max limit is %d\n", fn, n, maxsize);
        last_trim.store(now, std::memory_order_release);
        mutex_unlock(qeinfo_tclock);
        return;
    }
    if (!tcbdbtranbegin(qeinfo_tcdb)) {
        int e = tcbdbecode(qeinfo_tcdb);
        xlog(XLOG_ERROR, "%s: could not start transaction: error %d: %s\n", fn, e,
             tcbdberrmsg(e));
        mutex_unlock(qeinfo_tclock);
        return;
    }
    xlog(XLOG_DEBUG, "%s: removing %lld records\n", fn, n - maxsize);
    BDBCUR *cur = tcbdbcurnew(qeinfo_tcdb);
    tcbdbcurfirst(cur);
    while ((long long)tcbdbrnum(qeinfo_tcdb) > maxsize) {
        int ksz = 0;
        char *key = (char *)tcbdbcurkey(cur, &ksz);
        // gone from memory whether or not the file lets it go: a record
        // without a copy is only read
        if (key)
            recent.removed(std::string_view(key, (size_t)ksz));
        if (!tcbdbcurout(cur)) {
            int e = tcbdbecode(qeinfo_tcdb);
            xlog(XLOG_ERROR, "%s: could not remove qeinfo for `%.*s': error %d: %s\n", fn,
                 key ? ksz : 0, key ? key : "", e, tcbdberrmsg(e));
            tcfree(key);
            break;
        }
        tcfree(key);
    }
    tcbdbcurdel(cur);
    if (tcbdbtrancommit(qeinfo_tcdb)) {
        last_trim.store(now, std::memory_order_release);
        xlog(XLOG_DEBUG, "%s: new record count is %lld\n", fn,
             (long long)tcbdbrnum(qeinfo_tcdb));
    } else {
        int e = tcbdbecode(qeinfo_tcdb);
        xlog(XLOG_ERROR, "%s: could not commit transaction: error %d: %s\n", fn, e,
             tcbdberrmsg(e));
    }
    mutex_unlock(qeinfo_tclock);
}

void qeinfo_tc_remove_if_empty(void)
{
    if (qeinfo_tclock)
        tc_close_and_remove_empty_b(&qeinfo_tcdb, &qeinfo_tclock, "qeinfo");
}

} // extern "C"
