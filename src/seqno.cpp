#include "seqno.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <tchdb.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "cond.h"
#include "db.h"
#include "dynconf3.h"
#include "ldb.h"
#include "log.h"
#include "mutex.h"
#include "queuetypedefs.h"
#include "tcdriver.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"
#include "zorvd.h"

namespace {

const char SEQNO_KEY[] = "seqno";

// Guards every field below once the module is open, but for the two
// counters, which an id inside the durable window takes without it. A
// blocking mutex, not a spin lock: callers wait on it (through
// flush_done) while a bound is written and flushed, which happens with
// the lock released.
mutex_t *seqnolock = nullptr;
// The callers waiting for flush n wait on flush_done[n % 2] (with seqnolock
// held): the end of a flush wakes all of its own waiters but only one of
// those waiting for the next, which is to write it.
pthread_cond_t flush_done[2];
std::atomic<int64_t> seqno{0};      // last number taken (issued, or waiting for its flush)
std::atomic<int64_t> seqno_last{0}; // bound on disk for the current counter round; 0: none
// Group commit of the bound. A caller whose number lies at or beyond the
// bound on disk needs a flush that starts after it took the number: the
// bound such a flush writes (highest number taken + window) covers it. At
// most one flush runs at a time; the callers that take numbers meanwhile
// wait, and one of them writes the next bound for all of them. Flushes are
// numbered in order (the "ticket" a caller waits for).
bool flushing = false;
uint64_t flushes_begun = 0;
uint64_t flushes_done = 0;
uint64_t flushes_ok = 0;  // number of the last flush that succeeded
uint64_t counter_round = 0; // raised when the counter restarts at 1
uint64_t ok_round = 0;      // the counter round of the flush flushes_ok
long seqnowindow = 1;
int nodeid = 0;
int uuid_wanted = 0; // UUID configured
int use_uuid = 0;    // UUID in force (after the schema check)
int seqfd = -1;      // <spooldir>/seqno2
ldb_t *seq_ldb = nullptr;
TCHDB *seq_tcdb = nullptr;

std::string spool_path(const char *name)
{
    return std::string(spooldir ? spooldir : ".") + "/" + name;
}

// Leading decimal digits of a text; 0 when there are none.
int64_t leading_number(const char *s, size_t len)
{
    int64_t v = 0;
    for (size_t i = 0; i < len && s[i] >= '0' && s[i] <= '9'; i++) {
        if (v > (INT64_MAX - 9) / 10)
            break;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

int64_t read_seq_file(int fd)
{
    char buf[32];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = pread(fd, buf + got, sizeof buf - got, (off_t)got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    return leading_number(buf, got);
}

// First line of an old text file; 0 when absent or not a number.
int64_t read_text_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return 0;
    char line[64];
    int64_t v = 0;
    if (fgets(line, sizeof line, f))
        v = leading_number(line, strlen(line));
    fclose(f);
    xlog(XLOG_DEBUG2, "%s: got seqno %ld from `%s'\n", "qe_seqno_init", (long)v, path.c_str());
    return v;
}

int64_t read_tc_value(void)
{
    int sz = 0;
    void *v = tchdbget(seq_tcdb, SEQNO_KEY, (int)strlen(SEQNO_KEY), &sz);
    int64_t out = 0;
    if (v && sz == (int)sizeof(int64_t)) {
        memcpy(&out, v, sizeof out);
    } else if (v && sz == (int)sizeof(int32_t)) {
        int32_t n32;
        memcpy(&n32, v, sizeof n32);
        out = n32;
    }
    free(v);
    return out;
}

// Writes the bound over the start of the sequence file and flushes it.
// The old content is not truncated: a reader stops at the line feed.
int write_seq_file(int64_t bound)
{
    char text[32];
    int n = snprintf(text, sizeof text, "%" PRId64 "\n", bound);
    size_t done = 0;
    while (done < (size_t)n) {
        ssize_t w = pwrite(seqfd, text + done, (size_t)n - done, (off_t)done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        done += (size_t)w;
    }
    return fdatasync(seqfd) == 0 ? 0 : -1;
}

// Makes the bound durable; -1 when it is on no store that the next start
// reads (the sequence file, or the LevelDB store when the file is not open).
int persist_bound(int64_t bound)
{
    if (seqfd >= 0 && write_seq_file(bound) != 0) {
        xlog(XLOG_ERROR, "%s: could not write the sequence file: %s\n", "getseqno2",
             strerror(errno));
        return -1;
    }
    int kept = seqfd >= 0;
    if (seq_ldb) {
        char text[32];
        int n = snprintf(text, sizeof text, "%" PRId64, bound);
        vbuf_t value;
        vbuf_init0(&value);
        vbuf_append2(&value, text, n);
        int rc = ldb_update_record2(seq_ldb, SEQNO_KEY, (int)strlen(SEQNO_KEY), &value);
        vbuf_freeptr(&value);
        if (rc == 0) {
            kept = 1;
            if (seq_tcdb) {
                tchdbout(seq_tcdb, SEQNO_KEY, (int)strlen(SEQNO_KEY));
                tc_close_and_remove_empty(&seq_tcdb, nullptr, "seqno");
            }
        }
    }
    if (seq_tcdb) {
        int64_t v = bound;
        if (tchdbput(seq_tcdb, SEQNO_KEY, (int)strlen(SEQNO_KEY), &v, (int)sizeof v) &&
            tchdbsync(seq_tcdb))
            kept = 1;
    }
    if (!kept)
        xlog(XLOG_ERROR, "%s: no store took the sequence number\n", "getseqno2");
    return kept ? 0 : -1;
}

void close_stores(void)
{
    if (seq_ldb) {
        ldb_close(seq_ldb);
        seq_ldb = nullptr;
    }
    if (seq_tcdb) {
        tc_close(seq_tcdb);
        seq_tcdb = nullptr;
    }
    if (seqfd >= 0) {
        close(seqfd);
        seqfd = -1;
    }
}

} // namespace

extern "C" {

int64_t seqno_start = -1;

int seqno_nodeno(int64_t number)
{
    return (int)(number / SEQNO_NODE_FACTOR);
}

int64_t seqno_nodemask(int node)
{
    return (int64_t)node * SEQNO_NODE_FACTOR;
}

int64_t seqno_get_next(int64_t current, int *update_last)
{
    int64_t counter = current % SEQNO_NODE_FACTOR + 1;
    if (counter >= SEQNO_NODE_FACTOR) {
        counter = 1;
        if (update_last)
            *update_last = 1;
    }
    return counter + seqno_nodemask(nodeid);
}

int get_nodeid(dynconf3_t *dc3)
{
    long node = dynconf3_get_long_value(dc3, CONF_NODEID, 0);
    if (node > 8999) {
        xlog(XLOG_ERROR, "%s: NODEID can not be higher than 8999 => value %d ignored\n",
             "get_nodeid", (int)node);
        return 0;
    }
    return node < 0 ? 0 : (int)node;
}

int qe_seqno_get_nodeid(dynconf3_t *dc3)
{
    return get_nodeid(dc3);
}

int qe_seqno_init(dynconf3_t *dc3, backend_t backend)
{
    static const char fn[] = "qe_seqno_init";
    if (!seqnolock) {
        seqnolock = mutex_create2("qe_seqno_init");
        zorv_cond_init(&flush_done[0]);
        zorv_cond_init(&flush_done[1]);
    }
    close_stores();
    flushing = false;
    flushes_begun = flushes_done = flushes_ok = 0;
    counter_round = ok_round = 0;
    seqnowindow = dynconf3_get_long_value(dc3, CONF_IDWINDOW, 1);
    if (seqnowindow < 1)
        seqnowindow = 1;
    uuid_wanted = dynconf3_get_long_value(dc3, CONF_UUID, 0) != 0;
    use_uuid = 0;
    seqno = 0;
    seqno_last = 0;

    std::string seqpath = spool_path("seqno2");
    seqfd = open(seqpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (seqfd >= 0) {
        seqno = read_seq_file(seqfd);
        if (seqno > 0)
            xlog(XLOG_DEBUG, "%s: read seqno %ld from file `%s'\n", fn, (long)seqno,
                 seqpath.c_str());
    } else {
        xlog(XLOG_ERROR, "%s: could not open `%s': %s\n", fn, seqpath.c_str(), strerror(errno));
    }

    if (seqno <= 0 && backend == BACKEND_LEVELDB)
        seq_ldb = ldb_open2("seqno", nullptr, 0);

    if (seqno <= 0) {
        vbuf_t path;
        vbuf_init0(&path);
        tc_getdbpath("seqno", &path);
        bool exists = access(path.ptr, F_OK) == 0;
        if (exists && seqno_start >= 0) {
            unlink(path.ptr);
        } else if (exists) {
            if (tc_init2("seqno", &seq_tcdb, 0, TC_INIT_EXISTING | TC_INIT_KEEP_BROKEN) != 0 ||
                !seq_tcdb) {
                vbuf_freeptr(&path);
                if (seq_ldb) {
                    ldb_close(seq_ldb);
                    seq_ldb = nullptr;
                }
                if (seqfd >= 0) {
                    close(seqfd);
                    seqfd = -1;
                }
                return -1;
            }
            seqno = read_tc_value();
            xlog(XLOG_DEBUG, "%s: restored seqno %ld\n", fn, (long)seqno);
        }
        vbuf_freeptr(&path);
    }

    if (seqno_start >= 0) {
        seqno = seqno_start - 1;
    } else {
        if (seqno <= 0 && seq_ldb) {
            vbuf_t value;
            vbuf_init0(&value);
            ldb_read_vbuf2(seq_ldb, SEQNO_KEY, (int)strlen(SEQNO_KEY), &value);
            seqno = leading_number(value.ptr ? value.ptr : "", value.len);
            xlog(XLOG_DEBUG2, "%s: got value `%s' (length %d), current seqno is %ld\n", fn,
                 value.ptr ? value.ptr : "", (int)value.len, (long)seqno);
            vbuf_freeptr(&value);
            if (seqfd >= 0) {
                ldb_close(seq_ldb);
                seq_ldb = nullptr;
            }
        }
        if (seqno <= 0)
            seqno = read_text_file(spool_path("seqno"));
        if (seqno <= 0)
            seqno = read_text_file(std::string(zorv_basedir()) + "/seqno");
    }
    unlink(spool_path("seqno").c_str());
    unlink((std::string(zorv_basedir()) + "/seqno").c_str());
    if (seqno < 0)
        seqno = 0;

    nodeid = qe_seqno_get_nodeid(dc3);
    int oldnode = seqno_nodeno(seqno);
    if (nodeid != oldnode) {
        if (oldnode <= 0)
            xlog(XLOG_INFO, "%s: NODEID set to %d\n", fn, nodeid);
        else
            xlog(XLOG_INFO, "%s: NODEID changed from %d to %d\n", fn, oldnode, nodeid);
        seqno = seqno % SEQNO_NODE_FACTOR + seqno_nodemask(nodeid);
    }
    xlog(XLOG_DEBUG, "%s: next sequence no is %ld / 0x%04lx for node %d\n", fn, (long)seqno + 1,
         (unsigned long)(seqno + 1), nodeid);
    return 0;
}

void qe_seqno_schema_checked(int schema)
{
    if (!uuid_wanted)
        return;
    if (schema >= 46) {
        use_uuid = 1;
        return;
    }
    use_uuid = 0;
    xlog(XLOG_WARNING,
         "%s: global option UUID requires database schema 46 or later, but the database has "
         "schema %d. Please upgrade the schema or remove the UUID option. The UUID option is "
         "now ignored.",
         "qe_seqno_init", schema);
}

int64_t getseqno2(void)
{
    // Inside the window already on disk an id is one compare-and-swap of
    // the counter. The counter is read before the bound, and the bound is
    // only ever raised to a value on disk (or lowered to 0), so an id
    // taken this way lies below a bound that is on disk; a counter that
    // wraps or reaches the bound goes the locked way.
    int64_t cur = seqno.load();
    while (true) {
        int restarted = 0;
        int64_t next = seqno_get_next(cur, &restarted);
        if (restarted || next >= seqno_last.load())
            break;
        if (seqno.compare_exchange_weak(cur, next))
            return next;
    }
    zorv::NoCancel nc;
    mutex_lock(seqnolock);
    int64_t next;
    while (true) {
        cur = seqno.load();
        int restarted = 0;
        next = seqno_get_next(cur, &restarted);
        if (restarted) {
            // The old round's bound says nothing about the new numbers:
            // it is dropped before the counter moves, so that no caller
            // takes a new number below it without a flush.
            seqno_last = 0;
        } else if (next < seqno_last.load()) {
            if (seqno.compare_exchange_strong(cur, next)) {
                mutex_unlock(seqnolock);
                return next;
            }
            continue;
        }
        if (seqno.compare_exchange_strong(cur, next)) {
            if (restarted)
                counter_round++;
            break;
        }
    }
    // The number is taken but not yet covered: the next flush to start
    // covers it.
    const uint64_t ticket = flushes_begun + 1;
    const uint64_t round = counter_round;
    int64_t result = -1;
    while (true) {
        // Covered once a flush that started after the number was taken
        // succeeded in its round (its bound lies above the number), or
        // once the bound on disk of its round lies above it (a flush that
        // was running when it was taken, with a window above 1).
        if ((flushes_ok >= ticket && ok_round == round) ||
            (round == counter_round && next < seqno_last.load())) {
            result = next;
            break;
        }
        if (flushes_done >= ticket)
            break; // the flush meant for it failed: not issued
        if (flushing) {
            pthread_cond_wait(&flush_done[ticket % 2], &seqnolock->mutex);
            continue;
        }
        // No flush runs and none covered it yet: this caller writes the
        // bound for itself and for every number taken so far.
        flushing = true;
        const uint64_t mine = ++flushes_begun;
        const uint64_t flush_round = counter_round;
        const int64_t bound = seqno.load() + seqnowindow;
        mutex_unlock(seqnolock);
        int rc = persist_bound(bound);
        mutex_lock(seqnolock);
        flushing = false;
        flushes_done = mine;
        if (rc == 0) {
            flushes_ok = mine;
            ok_round = flush_round;
            if (flush_round == counter_round)
                seqno_last = bound;
        } else if (flush_round == counter_round) {
            // What the failed write left in the file is unknown: no
            // number counts as covered until a write succeeds again.
            seqno_last = 0;
        }
        // With a window of 1 no caller of the next flush is covered by
        // this one, and the first of them to wake writes it; with a larger
        // window some may be covered already.
        if (seqnowindow > 1)
            pthread_cond_broadcast(&flush_done[(mine + 1) % 2]);
        else
            pthread_cond_signal(&flush_done[(mine + 1) % 2]);
        pthread_cond_broadcast(&flush_done[mine % 2]);
    }
    mutex_unlock(seqnolock);
    return result;
}

int xgetseqno(int64_t *idp, char *idsp)
{
    int64_t number = getseqno2();
    if (number < 0)
        return -1;
    if (idp)
        *idp = number;
    if (idsp) {
        if (use_uuid) {
            uuid_t u;
            uuid_generate(u);
            uuid_unparse(u, idsp);
        } else {
            // the decimal digits, without the cost of a format
            char digits[24];
            int n = 0;
            uint64_t v = (uint64_t)number;
            do {
                digits[n++] = (char)('0' + v % 10);
                v /= 10;
            } while (v != 0);
            for (int i = 0; i < n; i++)
                idsp[i] = digits[n - 1 - i];
            idsp[n] = '\0';
        }
        xlog(XLOG_DEBUG2, "%s: return id %ld / `%s'\n", "xgetseqno", (long)number, idsp);
    }
    return 0;
}

void qe_seqno_shutdown(void)
{
    if (!seqnolock)
        return;
    {
        zorv::NoCancel nc;
        mutex_lock(seqnolock);
        // a flush in progress uses the stores without the lock
        while (flushing)
            pthread_cond_wait(&flush_done[flushes_begun % 2], &seqnolock->mutex);
        if (seq_ldb) {
            char text[32];
            int n = snprintf(text, sizeof text, "%" PRId64, seqno.load());
            vbuf_t value;
            vbuf_init0(&value);
            vbuf_append2(&value, text, n);
            ldb_update_record2(seq_ldb, SEQNO_KEY, (int)strlen(SEQNO_KEY), &value);
            vbuf_freeptr(&value);
            ldb_close(seq_ldb);
            seq_ldb = nullptr;
        }
        if (seq_tcdb) {
            int64_t v = seqno.load();
            tchdbput(seq_tcdb, SEQNO_KEY, (int)strlen(SEQNO_KEY), &v, (int)sizeof v);
            tc_close(seq_tcdb);
            seq_tcdb = nullptr;
        }
        if (seqfd >= 0) {
            close(seqfd);
            seqfd = -1;
        }
        mutex_unlock(seqnolock);
    }
    mutex_destroy(seqnolock);
    pthread_cond_destroy(&flush_done[0]);
    pthread_cond_destroy(&flush_done[1]);
    seqnolock = nullptr;
}

} // extern "C"
