#include "seqno.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <tchdb.h>
#include <unistd.h>
#include <uuid/uuid.h>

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
// counters, which an id inside the reserved window takes without it. A
// blocking mutex, not a spin lock: a new window's write and flush happen
// while it is held.
mutex_t *seqnolock = nullptr;
std::atomic<int64_t> seqno{0};      // last number issued
std::atomic<int64_t> seqno_last{0}; // upper end of the reserved window (not issued)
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
    if (!seqnolock)
        seqnolock = mutex_create2("qe_seqno_init");
    close_stores();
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
    // the counter. The counter is read before the window's end and a new
    // window is written and its end raised before the counter moves into
    // it, so an id is only taken below an end that is on disk; a counter
    // that wraps or reaches the end goes the locked way.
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
    do {
        cur = seqno.load();
        int restarted = 0;
        next = seqno_get_next(cur, &restarted);
        if (next >= seqno_last.load() || restarted) {
            int64_t bound = next + seqnowindow;
            if (persist_bound(bound) != 0) {
                // Nothing issued and nothing moved: the next call tries
                // again, and the bound on disk still covers every id
                // handed out.
                mutex_unlock(seqnolock);
                return -1;
            }
            seqno_last = bound;
        }
    } while (!seqno.compare_exchange_strong(cur, next));
    mutex_unlock(seqnolock);
    return next;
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
    seqnolock = nullptr;
}

} // extern "C"
