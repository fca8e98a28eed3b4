// The log service: admission by level, the log line, capture, the copy to
// standard output, the log queues with their files, and rotation by size
// and by time.
#include "thread.h"
#include "log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <tcutil.h>
#include <unistd.h>
#include <mutex>
#include <vector>

#include "charset.h"
#include "confhook.h"
#include "dynconf.h"
#include "memory.h"
#include "mutex.h"
#include "util.h"
#include "vbuf.h"
#include "version.h"

// The profiling switch belongs to the daemon's profiling; until that module
// is linked in, profiling is off.
extern "C" {
extern int profiling_enabled;
__attribute__((weak)) int profiling_enabled = 0;
}

namespace {

constexpr size_t logfile_buffer = 8192;

// A log file open for appending, with two buffers. Lines are copied into
// the active one under the log lock; a full one goes to the file from the
// writer that filled it once that writer has released the log lock, while
// the next lines fill the other. The file's io lock, taken after the queue
// lock, is held for every write to the file and for the exchange of the
// buffers, so the file receives the buffers in the order they were filled,
// and a close or a rename waits for a buffer still on its way.
struct LogFile {
    int fd = -1;
    char *active = nullptr;
    size_t used = 0;
    char *spare = nullptr;             // NULL while a writer writes it out (or never needed)
    std::atomic<size_t> inflight{0};   // bytes of that write
    mutex_t io = {PTHREAD_MUTEX_INITIALIZER};
};

// A full buffer (and a line too long for any buffer) that its writer
// writes after the log lock. The writer holds the file's io lock.
struct Handoff {
    LogFile *f = nullptr;
    int fd = -1;
    char *buf = nullptr;
    size_t len = 0;
    const char *extra = nullptr;
    size_t extralen = 0;
};

} // namespace

struct logqueue_t {
    int facility;
    char *arg;      // object name, or NULL
    char *logfile;  // main file; NULL when the log directory was unusable
    char *logfile2; // debug file (general facility only)
    mutex_t *lock;  // taken after the log lock, never before it
    LogFile file[2]; // main, debug
    time_t opened_at; // last time the streams were found usable; 0 after a time rotation
    // The fields below are written under the log lock only, but a writer
    // reads them before it takes the lock, to learn whether a rotation test
    // is due at all: the lock then covers little more than the write.
    std::atomic<time_t> rotated_at; // time-rotation mark: last one, 0 when it never rotated
    // the second of the last size rotation: apart from the time mark, so
    // that a size rotation just after a boundary does not hide the boundary
    std::atomic<time_t> sized_at;
    // Bytes of each file as far as we know them: its size when the stream
    // was opened plus what we handed the stream since. The size check asks
    // the file system only once this says the limit may be passed.
    std::atomic<int64_t> known[2];
    std::atomic<time_t> statted_at[2]; // last look at a file whose stream is closed
    std::atomic<bool> isopen[2];       // fp, fp2 open
};

namespace {

// Holds cancellation off for a scope. Every stretch that holds a lock of
// the service (a file's io lock included) or counts as a writer and may
// reach a cancellation point (write, open, close, rename, mkdir) runs
// inside one, so that a thread cancelled while it logs leaves no lock
// behind; a pending cancellation acts at the thread's next cancellation
// point outside.
using zorv::NoCancel;

constexpr auto relaxed = std::memory_order_relaxed;

const char levelnames[7][10] = {"FATAL    ", "CRITICAL ", "ERROR    ", "WARNING  ",
                                "INFO     ", "DEBUG    ", "DEBUG2   "};

// The global log lock. Lock order: this lock, then a queue's lock, then
// the io lock of one of its files (which a writer keeps after it released
// the other two, to write a full buffer). The periodic-summary lock and the
// configuration store's lock are taken before it, never inside it. It is
// static so that a writer racing the end of the service never touches a
// destroyed lock.
mutex_t loglock = {PTHREAD_MUTEX_INITIALIZER};
// Makes logserver_alloc and logserver_free one after the other: the end of
// the service waits for writers without the log lock. Taken before it.
mutex_t lifelock = {PTHREAD_MUTEX_INITIALIZER};

// Everything below is guarded by loglock unless marked otherwise; the
// atomics are written under it and read without it by writers that only
// want to know whether something under the lock is due.
std::atomic<bool> alive{false};
TCMAP *queues = nullptr;
// The queues without an object name, by facility, once made: the busiest
// writers find them without the map or the lock.
std::atomic<logqueue_t *> unnamed[16];
// Counts the lives of the service, so that a queue a writer remembers from
// an earlier life is never taken for one of this life.
std::atomic<uint64_t> service_life{0};
bool logdir_set = false; // ZORVLOGDIR was set when the service was made
char *logdir_env = nullptr;
char *logdir = nullptr; // resolved when the first queue is made
bool logdir_checked = false;
rotate_params_t global_params = {0, 0, 0};
rotate_params_t debug_params = {0, 0, 0};
// What a writer reads of the two sets without the lock: the period and
// the size limits.
std::atomic<int> global_period{0};
std::atomic<int64_t> global_size{0};
std::atomic<int64_t> debug_size{0};
// The global rotation mark: 0 until the first sweep with a period sets it,
// which is after the daemon has applied its clock offset.
std::atomic<time_t> global_mark{0};
std::atomic<long> local_offset{0}; // UTC offset remembered with the global mark
bool flush_startup = true;
bool flush_nologserver = false;
bool debug_on = false;
// One capture per thread that asked for one. Never destroyed, so that a
// thread still logging while the process exits finds it intact.
struct Capture {
    pthread_t owner;
    pbuf_t *list;
};
std::vector<Capture> &captures = *new std::vector<Capture>();
// read by log_gettime without the lock: the stamp's layout only
std::atomic<bool> logyear{true};

std::atomic<log_sweep_walk_t> sweep_walks[LOG_WALK_COUNT];
std::atomic<log_vrp_info_t> vrp_info{nullptr};

// Sets one of the two sets of rotation parameters, and what writers read
// of it without the lock. Caller holds loglock.
void set_params(rotate_params_t *params, const rotate_params_t &value)
{
    *params = value;
    if (params == &global_params) {
        global_period.store(value.secs, relaxed);
        global_size.store(value.size, relaxed);
    } else {
        debug_size.store(value.size, relaxed);
    }
}

/* facilities */

bool named_facility(int fac)
{
    switch (fac) {
    case LOGFAC_CONNECTOR:
    case LOGFAC_VRP:
    case LOGFAC_PLUGIN:
    case LOGFAC_PDU:
    case LOGFAC_DB:
    case LOGFAC_SERVICE:
    case LOGFAC_GROUP:
        return true;
    default:
        return false;
    }
}

bool has_thread_tag(int fac)
{
    switch (fac) {
    case LOGFAC_GENERAL:
    case LOGFAC_VRP:
    case LOGFAC_PROFILING:
    case LOGFAC_DB:
    case LOGFAC_SERVICE:
    case LOGFAC_CORVANE:
    case LOGFAC_GROUP:
    case LOGFAC_DLR: // as general
    case LOGFAC_SAT:
        return true;
    default:
        return false;
    }
}

bool has_level_name(int fac)
{
    switch (fac) {
    case LOGFAC_VRP:
    case LOGFAC_PROFILING:
    case LOGFAC_DB:
    case LOGFAC_SERVICE:
    case LOGFAC_GROUP:
        return false;
    default:
        return true;
    }
}

// The queue a facility writes through. Every facility that lands in the
// general files shares the general queue, so that one file never has two
// streams whose buffered halves of lines could interleave.
int queue_facility(int fac)
{
    switch (fac) {
    case LOGFAC_DLR:
    case LOGFAC_SAT:
    case 0xD0:
    case 0xE0:
    case 0xF0:
        return LOGFAC_GENERAL;
    default:
        return fac;
    }
}

/* log directory and file names */

// Cut the directory part so that the whole path fits in 4,095 bytes.
char *make_path(const char *dir, const char *fmt_tail, const char *name)
{
    char tail[4096];
    snprintf(tail, sizeof tail, fmt_tail, name ? name : "");
    size_t taillen = strlen(tail);
    size_t dirlen = strlen(dir);
    if (dirlen + taillen > 4095)
        dirlen = taillen > 4095 ? 0 : 4095 - taillen;
    char *path = (char *)zorv_malloc(dirlen + taillen + 1);
    memcpy(path, dir, dirlen);
    memcpy(path + dirlen, tail, taillen + 1);
    return path;
}

// The directory of this service, checked once: created when missing and
// probed with a temporary file. false: this queue gets no file names.
bool choose_logdir()
{
    if (!logdir) {
        char path[4096];
        const char *base = zorv_basedir();
        if (logdir_set && logdir_env && logdir_env[0] == '/')
            snprintf(path, sizeof path, "%s", logdir_env);
        else if (logdir_set && logdir_env)
            snprintf(path, sizeof path, "%s/%s", base, logdir_env);
        else
            snprintf(path, sizeof path, "%s/log", base);
        logdir = xstrdup(path);
    }
    if (logdir_checked)
        return true;
    logdir_checked = true;
    // nothing may log here: the log lock is held
    switch (zorv_prepare_dir(logdir)) {
    case 0:
        return true;
    case -1:
        fprintf(stderr, "%s: Can't create log directory `%s'\n", "log_getfilename", logdir);
        return false;
    default:
        fprintf(stderr, "%s: Can't create files in the log directory `%s'\n", "log_getfilename",
                logdir);
        return false;
    }
}

void set_filenames(logqueue_t *q)
{
    if (!choose_logdir())
        return;
    const char *tail = nullptr;
    switch (q->facility) {
    case LOGFAC_GENERAL:
        q->logfile = make_path(logdir, "/general", nullptr);
        q->logfile2 = make_path(logdir, "/debug", nullptr);
        return;
    case LOGFAC_CONNECTOR:
        tail = "/connector.%s";
        break;
    case LOGFAC_VRP:
        tail = "/vrp.%s";
        break;
    case LOGFAC_ORPHANS:
        tail = "/orphans";
        break;
    case LOGFAC_PLUGIN:
        tail = "/plugin.%s";
        break;
    case LOGFAC_PDU:
        tail = "/pdu.%s";
        break;
    case LOGFAC_PROFILING:
        tail = "/profiling";
        break;
    case LOGFAC_DB:
        tail = "/db.%s";
        break;
    case LOGFAC_SERVICE:
        tail = "/service.%s";
        break;
    case LOGFAC_CORVANE:
        tail = "/corvane";
        break;
    case LOGFAC_GROUP:
        tail = "/group.%s";
        break;
    default:
        return;
    }
    q->logfile = make_path(logdir, tail, q->arg);
}

/* queues */

// Calls f with every queue of the registry. Caller holds loglock.
template <class F> void each_queue(F f)
{
    tcmapiterinit(queues);
    int ksiz;
    const void *kbuf;
    while ((kbuf = tcmapiternext(queues, &ksiz)) != nullptr) {
        int vsiz;
        logqueue_t *q;
        memcpy(&q, tcmapiterval(kbuf, &vsiz), sizeof q);
        f(q);
    }
}

/* log files */

// Every byte, or give up on an error other than an interruption: write
// errors are not reported to anybody.
void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= (size_t)w;
    }
}

bool file_open(const LogFile &f)
{
    return f.fd >= 0;
}

// What was handed to the file and is not on disk yet.
size_t file_pending(const LogFile &f)
{
    return f.used + f.inflight.load(relaxed);
}

// Writes what the active buffer holds. Caller holds loglock and the queue
// lock.
void file_flush(LogFile &f)
{
    if (f.fd < 0 || f.used == 0)
        return;
    mutex_lock(&f.io); // after a buffer still on its way
    write_all(f.fd, f.active, f.used);
    f.used = 0;
    mutex_unlock(&f.io);
}

// Caller holds loglock and the queue lock.
void file_close(LogFile &f)
{
    if (f.fd < 0)
        return;
    mutex_lock(&f.io);
    write_all(f.fd, f.active, f.used);
    close(f.fd);
    f.fd = -1;
    zorv_free(f.active);
    zorv_free(f.spare); // back from any writer: the io lock is ours
    f.active = f.spare = nullptr;
    f.used = 0;
    mutex_unlock(&f.io);
}

// Appends a line; when the active buffer has no room left, the buffer
// (and a line larger than any buffer) is handed to the caller to write
// after the log lock (file_handoff). Caller holds loglock and the queue
// lock.
void file_append(LogFile &f, const char *line, size_t len, Handoff *h)
{
    if (f.used + len <= logfile_buffer) {
        memcpy(f.active + f.used, line, len);
        f.used += len;
        return;
    }
    mutex_lock(&f.io); // the spare buffer is back once an earlier writer is done
    if (!f.spare) // first made by the first full buffer: a quiet file needs one only
        f.spare = (char *)zorv_malloc(logfile_buffer);
    h->f = &f;
    h->fd = f.fd;
    h->buf = f.active;
    h->len = f.used;
    f.active = f.spare;
    f.spare = nullptr;
    f.used = 0;
    if (len <= logfile_buffer) {
        memcpy(f.active, line, len);
        f.used = len;
    } else {
        h->extra = line;
        h->extralen = len;
    }
    f.inflight.store(h->len + h->extralen, relaxed);
}

// Writes a handed buffer out and gives it back; the caller holds the io
// lock (from file_append), nothing else needed.
void file_handoff(Handoff &h)
{
    if (!h.f)
        return;
    write_all(h.fd, h.buf, h.len);
    if (h.extra)
        write_all(h.fd, h.extra, h.extralen);
    h.f->spare = h.buf;
    h.f->inflight.store(0, relaxed);
    LogFile *f = h.f;
    h = Handoff();
    mutex_unlock(&f->io);
}

// At exit, as the C library does for its streams: what the buffers hold
// goes to the files, so that the lines before an exit() are not lost. A
// lock another thread keeps is not waited for long.
void flush_at_exit()
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    if (pthread_mutex_timedlock(&loglock.mutex, &until) != 0)
        return;
    if (alive.load()) {
        each_queue([](logqueue_t *q) {
            for (LogFile &f : q->file) {
                if (f.fd >= 0 && f.used > 0 && pthread_mutex_trylock(&f.io.mutex) == 0) {
                    write_all(f.fd, f.active, f.used);
                    f.used = 0;
                    mutex_unlock(&f.io);
                }
            }
        });
    }
    mutex_unlock(&loglock);
}

void close_streams(logqueue_t *q)
{
    for (int i = 0; i < 2; i++) {
        if (file_open(q->file[i])) {
            file_close(q->file[i]);
            q->isopen[i].store(false, relaxed);
        }
    }
}

void free_queue(logqueue_t *q)
{
    close_streams(q);
    zorv_free(q->arg);
    zorv_free(q->logfile);
    zorv_free(q->logfile2);
    mutex_destroy(q->lock);
    q->~logqueue_t();
    zorv_free(q);
}

// The queue of a facility and object name, created on first use and
// returned locked. Caller holds loglock.
logqueue_t *find_queue(int facility, const char *name)
{
    int fac = queue_facility(facility);
    bool named = named_facility(fac);
    if (!named) {
        if (logqueue_t *q = unnamed[fac >> 4].load(relaxed)) {
            mutex_lock(q->lock);
            return q;
        }
    }
    if (!name)
        name = "";
    size_t namelen = named ? strlen(name) : 0;
    char stackkey[256];
    char *key = namelen + 4 <= sizeof stackkey ? stackkey : (char *)zorv_malloc(namelen + 4);
    memcpy(key, &fac, 4);
    memcpy(key + 4, name, namelen);
    int vsiz = 0;
    logqueue_t *q = nullptr;
    const void *v = tcmapget(queues, key, (int)(namelen + 4), &vsiz);
    if (v && vsiz == (int)sizeof q) {
        memcpy(&q, v, sizeof q);
    } else {
        q = new (zorv_calloc(1, sizeof *q)) logqueue_t{};
        q->facility = fac;
        q->arg = named ? xstrdup(name) : nullptr;
        q->lock = mutex_create2("find_queue");
        set_filenames(q);
        tcmapput(queues, key, (int)(namelen + 4), &q, (int)sizeof q);
        if (!named)
            unnamed[fac >> 4].store(q, std::memory_order_release);
    }
    if (key != stackkey)
        zorv_free(key);
    mutex_lock(q->lock);
    return q;
}

/* finding a queue without the lock */

// Writers between their first look at the service and their last use of a
// queue they found without the lock. logserver_free frees the queues only
// once it has seen no writer left after the service ended, so such a queue
// stays valid for as long as its writer uses it. The count is spread over
// cache lines, so that threads logging side by side do not share one.
struct alignas(64) WriterCount {
    std::atomic<long> n{0};
};
WriterCount writers[16];
std::atomic<unsigned> writer_slots{0};

// Counts the calling thread as a writer for a scope. Cancellation must be
// off for the whole scope (a cancelled writer would be counted forever).
class Writing {
public:
    Writing() : count_(&writers[slot()].n)
    {
        count_->fetch_add(1); // before the look at alive: see logserver_free
    }
    ~Writing() { count_->fetch_sub(1, std::memory_order_release); }
    Writing(const Writing &) = delete;
    Writing &operator=(const Writing &) = delete;
    static bool service_alive() { return alive.load(); }

private:
    static unsigned slot()
    {
        thread_local unsigned mine = writer_slots.fetch_add(1, relaxed) % 16;
        return mine;
    }
    std::atomic<long> *count_;
};

void wait_for_writers()
{
    for (;;) {
        long n = 0;
        for (auto &w : writers)
            n += w.n.load();
        if (n == 0)
            return;
        usleep(100);
    }
}

// The named queues this thread wrote to lately, by a hash of facility and
// name, so that the next line to the same file needs neither the map nor
// the lock to find it.
struct CachedQueue {
    uint64_t life;
    logqueue_t *q;
};
constexpr size_t queue_cache_size = 16;
thread_local CachedQueue queue_cache[queue_cache_size];

size_t cache_slot(int fac, const char *name)
{
    uint32_t h = 2166136261u ^ (uint32_t)fac;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        h = (h ^ *p) * 16777619u;
    return h % queue_cache_size;
}

// The queue of a facility (as queue_facility gives it) and name when the
// calling thread finds it without the lock, else NULL. Only for a Writing
// thread that found the service alive.
logqueue_t *quick_queue(int fac, const char *name)
{
    if (!named_facility(fac))
        return unnamed[fac >> 4].load(std::memory_order_acquire);
    if (!name)
        name = "";
    const CachedQueue &c = queue_cache[cache_slot(fac, name)];
    if (c.q && c.life == service_life.load(relaxed) && c.q->facility == fac &&
        strcmp(c.q->arg, name) == 0)
        return c.q;
    return nullptr;
}

// The queue locked, found quickly before or looked up now (and remembered
// for the next line). Caller holds loglock and counts as a writer.
logqueue_t *lock_queue(logqueue_t *quick, int fac, const char *name)
{
    if (quick) {
        mutex_lock(quick->lock);
        return quick;
    }
    logqueue_t *q = find_queue(fac, name);
    if (named_facility(q->facility))
        queue_cache[cache_slot(q->facility, q->arg)] = {service_life.load(relaxed), q};
    return q;
}

/* streams */

bool open_append(logqueue_t *q, int i, const char *path)
{
    LogFile &f = q->file[i];
    // close-on-exec: no child inherits a log file
    f.fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (f.fd < 0)
        return false;
    struct stat st;
    q->known[i].store(fstat(f.fd, &st) == 0 ? (int64_t)st.st_size : 0, relaxed);
    f.active = (char *)zorv_malloc(logfile_buffer);
    f.used = 0;
    q->isopen[i].store(true, relaxed);
    return true;
}

// Opens the streams for a message of the given facility and level at now.
// *fresh tells whether a stream was (re)opened, which changes what is
// known of the file's size. Caller holds loglock and the queue lock.
bool open_queue(logqueue_t *q, int msgfac, int level, time_t now, bool *fresh)
{
    // a queue idle for more than 5 seconds reopens, so that a file renamed
    // or removed by an outside tool is replaced promptly
    if (now - q->opened_at > 5)
        close_streams(q);
    if (!file_open(q->file[0])) {
        if (!q->logfile)
            return false;
        *fresh = true;
        if (!open_append(q, 0, q->logfile))
            return false;
    }
    if (msgfac == LOGFAC_GENERAL) {
        if (level > XLOG_INFO)
            debug_on = true;
        if (debug_on && !file_open(q->file[1])) {
            if (!q->logfile2)
                return false;
            *fresh = true;
            if (!open_append(q, 1, q->logfile2))
                return false;
        }
    }
    q->opened_at = now;
    return true;
}

// Caller holds loglock and the queue lock; a handed buffer is left in h
// for the caller to write after both.
void write_stream(logqueue_t *q, int i, const char *line, size_t len, Handoff *h)
{
    LogFile &f = q->file[i];
    q->known[i].store(q->known[i].load(relaxed) + (int64_t)len, relaxed);
    file_append(f, line, len, h);
    if (flush_startup || flush_nologserver) {
        file_handoff(*h);
        file_flush(f);
    }
}

/* rotation */

// Moves path to path.1, path.1 to path.2 ... keeping count copies. Only
// the copies that exist move: from path.1 up to the first missing number,
// which the shift fills (at the count the oldest copy goes instead). A
// large count thus costs what is on disk, not count renames, and a copy
// beyond a gap stays where it is.
void shift_copies(const char *path, int count)
{
    if (count < 1)
        count = 1;
    size_t n = strlen(path) + 16;
    char *from = (char *)zorv_malloc(n);
    char *to = (char *)zorv_malloc(n);
    int top = count;
    for (int i = 1; i < count; i++) {
        struct stat st;
        snprintf(to, n, "%s.%d", path, i);
        if (lstat(to, &st) != 0) {
            top = i;
            break;
        }
    }
    if (top == count) {
        snprintf(to, n, "%s.%d", path, count);
        unlink(to);
    }
    for (int i = top - 1; i >= 1; i--) {
        snprintf(from, n, "%s.%d", path, i);
        snprintf(to, n, "%s.%d", path, i + 1);
        rename(from, to);
    }
    snprintf(to, n, "%s.1", path);
    rename(path, to);
    zorv_free(from);
    zorv_free(to);
}

// Whether file i of the queue (0 main, 1 debug) is larger on disk than the
// limit. The disk size is what we know of the file less what still waits in
// the file's buffers; only when that passes the limit is the file itself
// looked at, so that a busy queue costs no system call per line.
bool over_limit(logqueue_t *q, int i, const char *path, int64_t limit, time_t now)
{
    if (limit <= 0)
        return false;
    const LogFile &f = q->file[i];
    bool open = file_open(f);
    if (open) {
        int64_t pending = (int64_t)file_pending(f);
        if (q->known[i].load(relaxed) - pending <= limit)
            return false;
    } else {
        // nothing of ours makes it grow: look once a second
        if (q->statted_at[i].load(relaxed) == now)
            return false;
        q->statted_at[i].store(now, relaxed);
    }
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    if ((int64_t)st.st_size > limit)
        return true;
    if (open) // the file shrank behind our back (truncated, replaced)
        q->known[i].store((int64_t)st.st_size + (int64_t)file_pending(f), relaxed);
    return false;
}

// Whether a write of len[i] bytes to file i may leave the queue to be
// rotated by size: only then is the test under the lock (size_rotate)
// run. Read without the lock, from what the last writer left; a NULL
// queue (not found without the lock) is always tested.
bool size_test_due(const logqueue_t *q, const rotate_params_t *params, const size_t len[2],
                   time_t now)
{
    if (!q)
        return true;
    if (q->sized_at.load(relaxed) == now)
        return false;
    const int64_t limit[2] = {params && params->size != 0 ? params->size : global_size.load(relaxed),
                              debug_size.load(relaxed)};
    for (int i = 0; i < 2; i++) {
        if (!(i == 0 ? q->logfile : q->logfile2) || limit[i] <= 0)
            continue;
        bool due = q->isopen[i].load(relaxed)
                       ? q->known[i].load(relaxed) + (int64_t)len[i] > limit[i]
                       : q->statted_at[i].load(relaxed) != now;
        if (due)
            return true;
    }
    return false;
}

// Size rotation after a write; true when a file was rotated. Caller holds
// loglock and the queue lock.
bool size_rotate(logqueue_t *q, const rotate_params_t *params, time_t now)
{
    if (q->sized_at.load(relaxed) == now)
        return false; // at most one size rotation per queue and second
    const rotate_params_t *p = params && params->size != 0 ? params : &global_params;
    bool rotated = false;
    if (q->logfile && over_limit(q, 0, q->logfile, p->size, now)) {
        close_streams(q);
        shift_copies(q->logfile, p->count);
        rotated = true;
    }
    if (q->logfile2 && over_limit(q, 1, q->logfile2, debug_params.size, now)) {
        close_streams(q);
        shift_copies(q->logfile2, debug_params.count);
        rotated = true;
    }
    if (rotated)
        q->sized_at.store(now, relaxed);
    return rotated;
}

long utc_offset(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

// Periods are counted from the epoch in local time.
int64_t period_index(time_t t, long offset, int period)
{
    int64_t x = (int64_t)t + offset;
    int64_t i = x / period;
    if (x % period < 0)
        i--;
    return i;
}

bool boundary_passed(time_t mark, long offset, int period, time_t now)
{
    return period_index(mark, offset, period) < period_index(now, offset, period);
}

// The local date and time of the start of the period that contained mark:
// YYYYMMDDhhmmss, or YYYYMMDD for periods of a day or more.
void period_stamp(char out[16], time_t mark, long offset, int period)
{
    time_t start = (time_t)(period_index(mark, offset, period) * period - offset);
    vbuf_t v;
    vbuf_initbuf(&v, out, 16);
    gettimestamp(&v, start ? start : 1);
    if (period >= 86400)
        out[8] = '\0';
}

void rename_stamped(const char *path, const char *stamp)
{
    size_t n = strlen(path) + strlen(stamp) + 2;
    char *to = (char *)zorv_malloc(n);
    snprintf(to, n, "%s.%s", path, stamp);
    rename(path, to); // a missing file is skipped silently
    zorv_free(to);
}

// Caller holds loglock and the queue lock.
void time_rotate(logqueue_t *q, const char *stamp)
{
    close_streams(q);
    if (q->logfile)
        rename_stamped(q->logfile, stamp);
    if (q->logfile2)
        rename_stamped(q->logfile2, stamp);
    q->opened_at = 0;
}

// A boundary found by the sweep: the registries are walked with it by the
// next logserver_flush.
struct pending_sweep {
    bool due = false;
    time_t mark = 0; // the new global mark
    long offset = 0;
    int period = 0;
    char stamp[16] = {0};
};

void rotate_fixed(int fac, const pending_sweep &sw)
{
    logqueue_t *q = find_queue(fac, nullptr);
    time_rotate(q, sw.stamp);
    q->rotated_at.store(sw.mark, relaxed);
    mutex_unlock(q->lock);
}

// The walks of the registries still to run for a boundary; under loglock.
// Should a second boundary pass before they ran (the main loop stalled for
// a whole period), the first one's walks are kept: its stamp names the
// period in which the files were begun.
pending_sweep pending;

// The time-rotation sweep for now: the files without a registry rotate at
// once, the registries' walks are left for logserver_flush, which runs them
// with no lock held. Caller holds loglock.
void time_sweep(time_t now)
{
    int period = global_params.secs;
    if (period <= 0)
        return;
    if (global_mark.load(relaxed) == 0) {
        local_offset.store(utc_offset(now), relaxed);
        global_mark.store(now, relaxed);
        return;
    }
    if (!boundary_passed(global_mark.load(relaxed), local_offset.load(relaxed), period, now))
        return;
    pending_sweep sw;
    period_stamp(sw.stamp, global_mark.load(relaxed), local_offset.load(relaxed), period);
    sw.offset = utc_offset(now);
    local_offset.store(sw.offset, relaxed);
    global_mark.store(now, relaxed);
    sw.due = true;
    sw.mark = now;
    sw.period = period;
    for (int fac : {LOGFAC_GENERAL, LOGFAC_ORPHANS, LOGFAC_PROFILING, LOGFAC_CORVANE})
        rotate_fixed(fac, sw);
    if (!pending.due)
        pending = sw;
}

// Whether the sweep for now has something to do: read without the lock
// (the mark and the period change under it only), so that a writer takes
// the lock for the sweep only at a boundary; time_sweep tests again.
bool sweep_due(time_t now)
{
    int period = global_period.load(relaxed);
    if (period <= 0)
        return false;
    time_t mark = global_mark.load(relaxed);
    return mark == 0 || boundary_passed(mark, local_offset.load(relaxed), period, now);
}

// A queue's own time check with period (a connector event file): whether
// it is due, read without the lock; a NULL queue (not found without the
// lock) is always checked.
bool queue_time_due(const logqueue_t *q, int period, time_t now)
{
    if (period <= 0)
        return false;
    if (!q)
        return true;
    time_t mark = q->rotated_at.load(relaxed);
    return mark == 0 || boundary_passed(mark, local_offset.load(relaxed), period, now);
}

// The same check under loglock and the queue lock, rotating at a boundary.
void queue_time_rotate(logqueue_t *q, int period, time_t now)
{
    if (period <= 0)
        return;
    time_t mark = q->rotated_at.load(relaxed);
    if (mark == 0) {
        q->rotated_at.store(now, relaxed);
    } else if (boundary_passed(mark, local_offset.load(relaxed), period, now)) {
        char stamp[16];
        period_stamp(stamp, mark, local_offset.load(relaxed), period);
        time_rotate(q, stamp);
        q->rotated_at.store(now, relaxed);
    }
}

// Rotates one queue of a registry walk, unless it already rotated into the
// current period (a connector's own check may have been first).
void sweep_rotate_one(int facility, const char *name, void *ctx)
{
    const pending_sweep *sw = (const pending_sweep *)ctx;
    NoCancel nc;
    mutex_lock(&loglock);
    if (alive.load()) {
        logqueue_t *q = find_queue(facility, name);
        time_t mark = q->rotated_at.load(relaxed);
        if (mark == 0 || period_index(mark, sw->offset, sw->period) <
                             period_index(sw->mark, sw->offset, sw->period)) {
            time_rotate(q, sw->stamp);
            q->rotated_at.store(sw->mark, relaxed);
        }
        mutex_unlock(q->lock);
    }
    mutex_unlock(&loglock);
}

// Runs the registry walks of a sweep; never with a lock held.
void run_sweep_walks(pending_sweep *sw)
{
    if (!sw->due)
        return;
    for (auto &w : sweep_walks) {
        log_sweep_walk_t walk = w.load();
        if (walk)
            walk(sweep_rotate_one, sw);
    }
}

/* the line */

// width decimal digits of a non-negative value, zero-padded
void put_digits(char *p, int value, int width)
{
    for (int i = width - 1; i >= 0; i--) {
        p[i] = (char)('0' + value % 10);
        value /= 10;
    }
}

// A line in a stack buffer, on the heap when it does not fit.
struct Line {
    char stack[1024];
    char *ptr = stack;
    size_t len = 0;
    size_t textpos = 0; // where the caller's text begins
    ~Line()
    {
        if (ptr != stack)
            zorv_free(ptr);
    }
};

void append_thread_tag(char *p)
{
    pthread_t self = pthread_self();
    unsigned char bytes[sizeof self];
    memcpy(bytes, &self, sizeof self);
    *p++ = '|';
    for (unsigned char b : bytes) {
        *p++ = vbuf_hex[2 * b];
        *p++ = vbuf_hex[2 * b + 1];
    }
    *p++ = '|';
    *p = ' ';
}

void build_line(Line &line, time_t *now, int fac, int level, bool levelname, const char *fmt,
                va_list ap)
{
    size_t pos = (size_t)log_gettime(line.stack, now) - 1;
    line.stack[pos++] = ' ';
    if (has_thread_tag(fac)) {
        append_thread_tag(line.stack + pos);
        pos += 2 * sizeof(pthread_t) + 3;
    }
    if (levelname && level <= XLOG_DEBUG2) {
        memcpy(line.stack + pos, levelnames[level], 9);
        pos += 9;
    }
    line.textpos = pos;
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(line.stack + pos, sizeof line.stack - pos, fmt, ap);
    if (n < 0)
        n = 0;
    if ((size_t)n >= sizeof line.stack - pos) {
        line.ptr = (char *)zorv_malloc(pos + (size_t)n + 1);
        memcpy(line.ptr, line.stack, pos);
        vsnprintf(line.ptr + pos, (size_t)n + 1, fmt, ap2);
    }
    va_end(ap2);
    line.len = pos + (size_t)n;
}

// ---- peer bytes in the general and connector logs ----

// The length of the UTF-8 sequence at p (n bytes left) when it is valid and
// no control character, else 0.
size_t text_sequence(const unsigned char *p, size_t n)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return c >= 0x20 && c != 0x7F ? 1 : 0;
    return utf8_sequence_length(p, n);
}

// Text that may hold a peer's bytes, as the general and connector logs
// take it: every byte below 0x20, 0x7F and every byte that is not part of
// valid UTF-8 written as \xNN, so that a peer can neither break a line nor
// put anything but text into the file. The line feeds that end the text
// stay. False when nothing needed it (out untouched).
bool escape_peer_bytes(const char *text, size_t len, std::string *out)
{
    const unsigned char *p = (const unsigned char *)text;
    size_t end = len;
    while (end > 0 && p[end - 1] == '\n')
        end--;
    size_t i = 0;
    while (i < end) {
        size_t n = text_sequence(p + i, end - i);
        if (n == 0)
            break;
        i += n;
    }
    if (i == end)
        return false;
    out->assign(text, i);
    while (i < end) {
        size_t n = text_sequence(p + i, end - i);
        if (n > 0) {
            out->append(text + i, n);
            i += n;
        } else {
            char x[5] = {'\\', 'x', vbuf_hex[2 * p[i]], vbuf_hex[2 * p[i] + 1], 0};
            out->append(x, 4);
            i++;
        }
    }
    out->append(text + end, len - end);
    return true;
}

void escape_line(Line &line)
{
    std::string text;
    if (!escape_peer_bytes(line.ptr + line.textpos, line.len - line.textpos, &text))
        return;
    char *fresh = (char *)zorv_malloc(line.textpos + text.size() + 1);
    memcpy(fresh, line.ptr, line.textpos);
    memcpy(fresh + line.textpos, text.data(), text.size());
    fresh[line.textpos + text.size()] = '\0';
    if (line.ptr != line.stack)
        zorv_free(line.ptr);
    line.ptr = fresh;
    line.len = line.textpos + text.size();
}

// What a writer does besides the line itself.
struct Write {
    int fac;                       // facility after rewriting
    int level;
    const char *name;              // object name, or NULL
    const rotate_params_t *params; // size check; NULL: the global ones
    bool levelname = true;
    bool own_text = false; // XLOG_OWN_TEXT
    bool capture = true;
    bool running_line = true; // "zorvd running" after a rotated general file
};

// Steps common to the printf-style writers, once admitted.
void write_message(const Write &w, const char *fmt, va_list ap)
{
    if (!alive.load(std::memory_order_relaxed))
        return;
    Line line;
    time_t now = 0;
    build_line(line, &now, w.fac, w.level, w.levelname, fmt, ap);
    if ((w.fac == LOGFAC_GENERAL || w.fac == LOGFAC_CONNECTOR) && !w.own_text)
        escape_line(line);
    bool rotated_general = false;
    {
        NoCancel nc;
        Writing writing;
        if (!Writing::service_alive())
            return;
        // everything but the write itself is worked out before the lock
        int qfac = queue_facility(w.fac);
        logqueue_t *quick = quick_queue(qfac, w.name);
        bool general = w.fac == LOGFAC_GENERAL;
        bool to_main = !(general && w.level > XLOG_INFO);
        const size_t lens[2] = {to_main ? line.len : 0, general ? line.len : 0};
        bool size_due = size_test_due(quick, w.params, lens, now);
        bool sweep = sweep_due(now);
        bool capture = w.capture && w.level <= XLOG_WARNING;

        mutex_lock(&loglock);
        if (!alive.load(relaxed)) {
            mutex_unlock(&loglock);
            return;
        }
        if (logstdout) {
            fwrite(line.ptr, 1, line.len, stdout);
            fflush(stdout);
        }
        if (capture)
            for (const Capture &c : captures)
                pbuf_append(c.list,
                            xstrndup(line.ptr + line.textpos, (int)(line.len - line.textpos)));
        if (lognofiles) {
            mutex_unlock(&loglock);
            return;
        }
        if (sweep)
            time_sweep(now);
        logqueue_t *q = lock_queue(quick, qfac, w.name);
        bool fresh = false;
        Handoff out[2];
        if (open_queue(q, w.fac, w.level, now, &fresh)) {
            if (general && debug_on && file_open(q->file[1]))
                write_stream(q, 1, line.ptr, line.len, &out[1]);
            if (to_main)
                write_stream(q, 0, line.ptr, line.len, &out[0]);
            if (size_due || fresh) {
                // a rotation closes the files: what they were handed goes first
                file_handoff(out[1]);
                file_handoff(out[0]);
                if (size_rotate(q, w.params, now) && q->facility == LOGFAC_GENERAL)
                    rotated_general = true;
            }
        }
        mutex_unlock(q->lock);
        mutex_unlock(&loglock);
        // a full buffer goes to its file with no lock but the file's held
        file_handoff(out[1]);
        file_handoff(out[0]);
    }
    if (rotated_general && w.running_line) {
        char version[VERSION_TEXT_SIZE];
        xlog(XLOG_INFO, "zorvd running (version %s, %s)\n", version_get(version, ZORV_VERSION),
             version_getos());
    }
}

// The caller's rotation parameters count for connector and PDU files only,
// and only when they say something.
const rotate_params_t *caller_params(int fac, const rotate_params_t *p)
{
    if ((fac == LOGFAC_CONNECTOR || fac == LOGFAC_PDU) && p && (p->secs != 0 || p->size != 0))
        return p;
    return nullptr;
}

} // namespace

extern "C" {

log_level_t xloglevel{XLOG_INFO};
log_level_t cc_loglevel{XLOG_INFO};
log_level_t dlr_loglevel{XLOG_INFO};
log_level_t sat_loglevel{XLOG_INFO};
int logstdout = 0;
int lognofiles = 0;

/* writers */

void (xlog)(int flags, const char *fmt, ...)
{
    int level = flags & XLOG_LEVELMASK;
    int fac = flags & LOGFAC_MASK;
    bool admit = level <= xloglevel.load(relaxed) ||
                 (fac == LOGFAC_DLR && level <= dlr_loglevel.load(relaxed)) ||
                 (fac == LOGFAC_SAT && level <= sat_loglevel.load(relaxed)) ||
                 (fac == LOGFAC_PROFILING && profiling_enabled);
    if (!admit || !alive.load(std::memory_order_relaxed))
        return;
    if (fac == LOGFAC_DLR || fac == LOGFAC_SAT)
        fac = LOGFAC_GENERAL;
    Write w{fac, level, nullptr, nullptr};
    w.levelname = has_level_name(fac);
    w.own_text = (flags & XLOG_OWN_TEXT) != 0;
    va_list ap;
    va_start(ap, fmt);
    write_message(w, fmt, ap);
    va_end(ap);
}

int xlog_cb_admits(xlog_callback_t callback, const void *obj, int flags)
{
    int level = flags & XLOG_LEVELMASK;
    int fac = flags & LOGFAC_MASK;
    bool admit = !callback || callback(obj, flags) == 1;
    admit = admit ||
            (fac == LOGFAC_DLR && level <= dlr_loglevel.load(std::memory_order_relaxed)) ||
            (fac == LOGFAC_SAT && level <= sat_loglevel.load(std::memory_order_relaxed));
    return admit && alive.load(std::memory_order_relaxed) ? 1 : 0;
}

void (xlog_cb)(xlog_callback_t callback, const void *obj, const rotate_params_t *rotate_params,
             int flags, const char *fmt, ...)
{
    if (!xlog_cb_admits(callback, obj, flags))
        return;
    int level = flags & XLOG_LEVELMASK;
    int fac = flags & LOGFAC_MASK;
    if (fac == LOGFAC_DLR || fac == LOGFAC_SAT)
        fac = LOGFAC_GENERAL;
    Write w{fac, level, nullptr, caller_params(fac, rotate_params)};
    w.levelname = has_level_name(fac);
    va_list ap;
    va_start(ap, fmt);
    write_message(w, fmt, ap);
    va_end(ap);
}

static void xlog_named(xlog_callback_t callback, const void *obj, const char *name,
                       const rotate_params_t *rotate_params, int flags, const char *fmt,
                       va_list ap)
{
    if (callback && callback(obj, flags) != 1)
        return;
    if (!alive.load(std::memory_order_relaxed))
        return;
    int level = flags & XLOG_LEVELMASK;
    int fac = flags & LOGFAC_MASK;
    if (fac == LOGFAC_DLR)
        fac = LOGFAC_GENERAL;
    Write w{fac, level, name, caller_params(fac, rotate_params)};
    w.levelname = has_level_name(fac);
    write_message(w, fmt, ap);
}

void xlog_cb2(xlog_callback_t callback, const void *obj, const char *name, int flags,
              const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xlog_named(callback, obj, name, nullptr, flags, fmt, ap);
    va_end(ap);
}

void xlog_cb3(xlog_callback_t callback, const void *obj, const char *name,
              const rotate_params_t *rotate_params, int flags, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xlog_named(callback, obj, name, rotate_params, flags, fmt, ap);
    va_end(ap);
}

void xlog_group(const vbuf_t *name, const char *fmt, ...)
{
    if (!alive.load(std::memory_order_relaxed))
        return;
    Write w{LOGFAC_GROUP, XLOG_INFO, vbuf_notnull(name), nullptr};
    w.levelname = false;
    w.capture = false;
    w.running_line = false;
    va_list ap;
    va_start(ap, fmt);
    write_message(w, fmt, ap);
    va_end(ap);
}

void xlog_vrp(vrp_client_t *client, int level, const char *fmt, ...)
{
    log_vrp_info_t info = vrp_info.load();
    if (!client || !info || !alive.load(std::memory_order_relaxed))
        return;
    int clientlevel = -1;
    const char *name = info(client, &clientlevel);
    if (level > clientlevel)
        return;
    Write w{LOGFAC_VRP, level & XLOG_LEVELMASK, name, nullptr};
    w.levelname = false;
    w.running_line = false;
    va_list ap;
    va_start(ap, fmt);
    write_message(w, fmt, ap);
    va_end(ap);
}

void xlogconnector(int flag, const char *name, const rotate_params_t *rotate_params,
                   const char *outstr, time_t now)
{
    if (!alive.load(std::memory_order_relaxed) || !outstr)
        return;
    size_t len = strlen(outstr);
    std::string escaped;
    if ((flag & LOGFAC_MASK) == LOGFAC_CONNECTOR && escape_peer_bytes(outstr, len, &escaped)) {
        outstr = escaped.c_str();
        len = escaped.size();
    }
    NoCancel nc;
    Writing writing;
    if (!Writing::service_alive())
        return;
    int fac = flag & LOGFAC_MASK;
    int qfac = queue_facility(fac);
    logqueue_t *quick = quick_queue(qfac, name);
    const rotate_params_t *size_params =
        rotate_params && rotate_params->size != 0 ? rotate_params : nullptr;
    const size_t lens[2] = {len, 0};
    bool size_due = size_test_due(quick, size_params, lens, now);
    bool sweep = sweep_due(now);
    int period = rotate_params && rotate_params->secs > 0 ? rotate_params->secs
                                                          : global_period.load(relaxed);
    bool time_due = queue_time_due(quick, period, now);

    mutex_lock(&loglock);
    if (!alive.load(relaxed)) {
        mutex_unlock(&loglock);
        return;
    }
    if (logstdout) {
        fwrite(outstr, 1, len, stdout);
        fflush(stdout);
    }
    if (lognofiles) {
        mutex_unlock(&loglock);
        return;
    }
    if (sweep)
        time_sweep(now);
    logqueue_t *q = lock_queue(quick, qfac, name);
    if (time_due) {
        // the period as the lock has it, should a refresh have changed it
        if (!(rotate_params && rotate_params->secs > 0))
            period = global_params.secs;
        queue_time_rotate(q, period, now);
    }
    bool fresh = false;
    Handoff out;
    bool opened = open_queue(q, fac, XLOG_INFO, now, &fresh);
    if (opened)
        write_stream(q, 0, outstr, len, &out);
    // the size is checked also when the file could not be opened
    if (size_due || fresh || !opened) {
        file_handoff(out); // a rotation closes the file: what it was handed goes first
        size_rotate(q, size_params, now);
    }
    mutex_unlock(q->lock);
    mutex_unlock(&loglock);
    file_handoff(out);
}

/* stamp, capture, levels */

int log_gettime(char *buf, time_t *now)
{
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    if (now)
        *now = secs;
    bool year = logyear.load(std::memory_order_relaxed);
    // the date and time change once a second: each thread keeps its last
    // broken-down second instead of asking the C library every line
    thread_local struct {
        time_t secs = -1;
        bool year = false;
        long zone = 0;
        char text[20];
        size_t len = 0;
    } cache;
    if (cache.secs != secs || cache.year != year || cache.zone != timezone) {
        struct tm tm;
        localtime_r(&secs, &tm);
        char *t = cache.text;
        if (year) {
            put_digits(t, tm.tm_year + 1900, 4);
            t[4] = '-';
            put_digits(t + 5, tm.tm_mon + 1, 2);
            t[7] = '-';
            put_digits(t + 8, tm.tm_mday, 2);
            t += 10;
        } else {
            static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
            memcpy(t, months + 3 * tm.tm_mon, 3);
            t[3] = ' ';
            t[4] = tm.tm_mday < 10 ? ' ' : (char)('0' + tm.tm_mday / 10);
            t[5] = (char)('0' + tm.tm_mday % 10);
            t += 6;
        }
        *t = ' ';
        put_digits(t + 1, tm.tm_hour, 2);
        t[3] = ':';
        put_digits(t + 4, tm.tm_min, 2);
        t[6] = ':';
        put_digits(t + 7, tm.tm_sec, 2);
        cache.len = (size_t)(t + 9 - cache.text);
        cache.secs = secs;
        cache.year = year;
        cache.zone = timezone;
    }
    memcpy(buf, cache.text, cache.len);
    char *p = buf + cache.len;
    *p++ = '.';
    put_digits(p, usecs, 6);
    p[6] = '\0';
    return (int)cache.len + 8;
}

void log_capture(void)
{
    pbuf_t *fresh = pbuf_create(100, 0, nullptr);
    pbuf_t *old = nullptr;
    pthread_t self = pthread_self();
    mutex_lock(&loglock);
    bool found = false;
    for (Capture &c : captures) {
        if (pthread_equal(c.owner, self)) {
            old = c.list;
            c.list = fresh;
            found = true;
            break;
        }
    }
    if (!found)
        captures.push_back({self, fresh});
    mutex_unlock(&loglock);
    pbuf_free(old); // its owner started afresh: nobody else can reach it
}

pbuf_t *log_get_captured(void)
{
    pbuf_t *list = nullptr;
    pthread_t self = pthread_self();
    mutex_lock(&loglock);
    for (size_t i = 0; i < captures.size(); i++) {
        if (pthread_equal(captures[i].owner, self)) {
            list = captures[i].list;
            captures.erase(captures.begin() + (long)i);
            break;
        }
    }
    mutex_unlock(&loglock);
    return list;
}

int getloglevelfromstr(const char *str)
{
    if (!str)
        return -1;
    xlog(XLOG_DEBUG, "Parsing log level `%s'\n", str);
    static const struct {
        const char *name;
        int level;
    } names[] = {{"DEBUG2", 6}, {"DEBUG", 5}, {"INFO", 4},
                 {"WARNING", 3}, {"ERROR", 2}, {"CRITICAL", 1}};
    for (const auto &n : names)
        if (!strcmp(str, n.name))
            return n.level;
    return XLOG_WARNING;
}

void log_setlevels(dynconf3_t *dc3, int fromcmd, int first)
{
    if (fromcmd && first)
        return;
    int general = confhook_get_long(dc3, "DEBUG", 0) > 0
                      ? XLOG_DEBUG2
                      : (int)confhook_get_long(dc3, "LOGLEVEL", XLOG_INFO);
    int connector = (int)confhook_get_long(dc3, "CONNECTOR_LOGLEVEL", general);
    int dlr = (int)confhook_get_long(dc3, "DLR_LOGLEVEL", general);
    int sat = (int)confhook_get_long(dc3, "SAT_LOGLEVEL", general);
    xloglevel = general;
    cc_loglevel = connector;
    dlr_loglevel = dlr;
    sat_loglevel = sat;
    mutex_lock(&loglock);
    debug_on = general > XLOG_INFO || connector > XLOG_INFO || dlr > XLOG_INFO || sat > XLOG_INFO;
    mutex_unlock(&loglock);
    xlog(XLOG_DEBUG, "%s: loglevels %d/%d/%d/%d\n", "log_setlevels", general, connector, dlr, sat);
}

/* the service */

void logserver_alloc(void)
{
    // the service logs nothing about itself while it is being made
    int level = xloglevel;
    xloglevel = -1;
    const char *env = getenv("ZORVLOGDIR");
    time_t now = xgetsecs2("logserver_alloc");
    long offset = utc_offset(now);
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { atexit(flush_at_exit); });
    mutex_lock(&lifelock);
    mutex_lock(&loglock);
    if (!alive.load()) {
        queues = tcmapnew();
        logdir_set = env != nullptr;
        logdir_env = env ? xstrdup(env) : nullptr;
        logdir = nullptr;
        logdir_checked = false;
        set_params(&global_params, {0, 0, 0});
        set_params(&debug_params, {0, 0, 0});
        global_mark.store(0, relaxed); // taken by the first sweep, on the shifted clock
        local_offset.store(offset, relaxed);
        service_life.fetch_add(1); // before alive: see quick_queue
        pending = pending_sweep();
        flush_startup = true;
        flush_nologserver = false;
        debug_on = false;
        logyear.store(true);
        alive.store(true);
    }
    mutex_unlock(&loglock);
    mutex_unlock(&lifelock);
    xloglevel = level;
}

void logserver_initvalues(dynconf3_t *dc3)
{
    // read before taking the log lock: the configuration store may log
    bool nologserver = confhook_get_long(dc3, "NOLOGSERVER", 0) > 0;
    bool year = confhook_get_long(dc3, "LOGYEAR", 1) > 0;
    mutex_lock(&loglock);
    set_params(&global_params, {0, 0, 0});
    flush_nologserver = nologserver;
    logyear.store(year);
    mutex_unlock(&loglock);
}

int log_parse_rotate_values(const char *parameter, const char *text, rotate_params_t *params)
{
    int64_t vals[2] = {0, 0};
    int n = 0;
    char unit = 0;
    if (!params || dynconf_parse_rotate_values(parameter, text, vals, &n, &unit) != 0)
        return 0;
    // the number as read (wrapped to 64 bits); a product beyond the field
    // is the largest value, never one wrapped into a short period or size
    uint64_t number = (uint64_t)vals[0], product;
    if (n == 1) {
        if (__builtin_mul_overflow(number, (uint64_t)dynconf_time_unit(unit), &product) ||
            product > INT_MAX)
            product = INT_MAX;
        params->secs = (int)product;
        params->size = 0;
        xlog(XLOG_DEBUG, "%s: rotatelogseconds = %d\n", "log_parse_rotate_values", params->secs);
    } else {
        if (__builtin_mul_overflow(number, (uint64_t)dynconf_size_unit(unit), &product) ||
            product > INT64_MAX)
            product = INT64_MAX;
        params->size = (int64_t)product;
        // a count below 1 would rename the file onto nothing: keep one copy
        params->count = vals[1] < 1 ? 1 : vals[1] > INT_MAX ? INT_MAX : (int)vals[1];
        params->secs = 0;
        xlog(XLOG_DEBUG, "%s: rotatelogsize %lld rotatelogcount %d\n", "log_parse_rotate_values",
             (long long)params->size, params->count);
    }
    return n;
}

void log_update_rotate_values(dynconf3_t *dc3)
{
    rotate_params_t p = {0, 1073741824, 10};
    vbuf_t *text = nullptr;
    confhook_get_string(dc3, "ROTATELOGS", &text);
    if (vbuf_length(text) > 0)
        log_parse_rotate_values("ROTATELOGS", vbuf_tostring(text), &p);
    mutex_lock(&loglock);
    set_params(&global_params, p);
    mutex_unlock(&loglock);
    confhook_get_string(dc3, "ROTATELOGS_DEBUG", &text);
    if (vbuf_length(text) > 0)
        log_parse_rotate_values("ROTATELOGS_DEBUG", vbuf_tostring(text), &p);
    mutex_lock(&loglock);
    set_params(&debug_params, p);
    mutex_unlock(&loglock);
    vbuf_destroy(text);
}

void log_enable_flushlogs(void)
{
    mutex_lock(&loglock);
    flush_startup = false;
    mutex_unlock(&loglock);
}

void logserver_flush(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", "logserver_flush");
    // no file of ours is open, and the files there may be another
    // process's: nothing to flush, nothing to rotate
    if (lognofiles)
        return;
    pending_sweep sw;
    {
        NoCancel nc;
        mutex_lock(&loglock);
        if (alive.load()) {
            each_queue([](logqueue_t *q) {
                mutex_lock(q->lock);
                file_flush(q->file[0]);
                file_flush(q->file[1]);
                mutex_unlock(q->lock);
            });
            time_sweep(xgetsecs2("logserver_flush"));
            // the walks of a boundary crossed by this or any earlier write
            sw = pending;
            pending = pending_sweep();
        }
        mutex_unlock(&loglock);
    }
    run_sweep_walks(&sw);
}

void logserver_free(void)
{
    NoCancel nc;
    mutex_lock(&lifelock);
    mutex_lock(&loglock);
    bool ending = alive.load();
    alive.store(false); // before the look at the writers: see Writing
    mutex_unlock(&loglock);
    if (!ending) {
        mutex_unlock(&lifelock);
        return;
    }
    // writers still busy with a queue they found without the lock finish
    // first; the rest see the service ended
    wait_for_writers();
    mutex_lock(&loglock);
    {
        pending = pending_sweep();
        each_queue(free_queue);
        tcmapdel(queues);
        queues = nullptr;
        for (auto &u : unnamed)
            u.store(nullptr, relaxed);
        zorv_free(logdir_env);
        zorv_free(logdir);
        logdir_env = nullptr;
        logdir = nullptr;
        logdir_set = false;
        logdir_checked = false;
    }
    mutex_unlock(&loglock);
    mutex_unlock(&lifelock);
}

void log_set_sweep_walk(int which, log_sweep_walk_t walk)
{
    if (which >= 0 && which < LOG_WALK_COUNT)
        sweep_walks[which].store(walk);
}

void log_set_vrp_info(log_vrp_info_t info)
{
    vrp_info.store(info);
}

} // extern "C"
