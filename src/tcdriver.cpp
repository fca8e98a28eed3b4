// Tokyo Cabinet store files, code maps and map walkers (see tcdriver.h).
#include "tcdriver.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "log.h"
#include "memory.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"

namespace {

// This sizes the bucket array of the hash stores and of the hash file beneath each B+ tree. The
// library applies it when it creates a file; an existing file keeps the count in its header.
constexpr int kBuckets = 1048576;
// The library defragments by itself only when a positive unit is set before the open.
constexpr int kDefragUnit = 256;
// the hash file's fixed header: a file shorter than this cannot be ours
constexpr off_t kHashHeaderSize = 256;
// It follows the extension, so store `a` is rebuilt as `a.hdb.new`. That is the same directory as
// `a.hdb`, which lets a plain rename replace the old file in one step.
const char kRecreateSuffix[] = ".new";

// File work (close, sync, unlink) runs with cancellation held off
// (zorv::NoCancel) while a store's lock is held: a cancelled thread must
// not leave the lock behind.
using zorv::NoCancel;

// With spooldir `/spool`, name `queue` and suffix `.hdb` this gives `/spool/queue.hdb`. Without a
// spooldir the path is relative to the working directory.
std::string store_path(const char *name, const char *suffix)
{
    std::string p;
    if (spooldir && *spooldir) {
        p = spooldir;
        p += '/';
    }
    p += name ? name : "";
    p += suffix;
    return p;
}

// The library opens its files without close-on-exec.
void set_cloexec(int fd)
{
    if (fd >= 0) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0)
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Whether a failed open means that the file's contents are invalid, as
// opposed to a refused mapping, a permission, lock or I/O error that
// leaves a sound file behind.
bool is_corrupt(int ecode, const std::string &path)
{
    // Bad metadata or a bad record header condemns the file whatever its size.
    if (ecode == TCEMETA || ecode == TCERHEAD)
        return true;
    // A read error alone may be the disk's fault, so it counts as corruption only when a regular
    // file is too short for the header: 100 bytes qualifies, 4096 does not.
    if (ecode == TCEREAD) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < kHashHeaderSize;
    }
    return false;
}

// Frees the store's name, so that a later open with creation starts an empty store. The rename
// replaces an earlier `.broken` file, so one is kept per store. A failed move is only logged.
void tc_move(const std::string &path)
{
    std::string broken = path + ".broken";
    xlog(XLOG_WARNING, "%s: moving `%s' to `%s'\n", "tc_move", path.c_str(), broken.c_str());
    if (rename(path.c_str(), broken.c_str()) != 0)
        xlog(XLOG_ERROR, "%s: could not move `%s': errno %d\n", "tc_move", path.c_str(), errno);
}

// A file that is already absent counts as removed and is not logged as an error.
void remove_file(const std::string &path)
{
    xlog(XLOG_DEBUG, "%s: removing `%s'\n", "tc_remove", path.c_str());
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        xlog(XLOG_ERROR, "%s: could not remove `%s': errno %d\n", "tc_remove", path.c_str(),
             errno);
}

// The library rolls an unfinished transaction back at the next open from
// its log "<file>.wal": the file's former size (8 bytes), then entries of
// an offset (8 bytes), a length (4 bytes, both big-endian) and that many
// bytes as they were before the change. A process killed while writing an
// entry leaves it cut short; the roll-back then restores the entries before
// it, which is all that was overwritten, but counts the log as failed and
// keeps the sizes of the file as the killed process left them, which no
// longer match the file it restored. Cutting the log after its last whole
// entry lets the roll-back finish.
void trim_transaction_log(const std::string &path)
{
    std::string wal = path + ".wal";
    // Without a log there is no roll-back to prepare, so a failed open ends the work quietly.
    int fd = open(wal.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 8) {
        // `end` is the offset just after the last entry known to be whole; it starts behind the
        // 8-byte file size. In a 152-byte log, a first entry of 100 bytes moves it to 8 + 12 + 100
        // = 120. If the next head promises 50 bytes, that entry would end at 182, past the log, so
        // the loop stops and the log is cut to 120.
        off_t end = 8;
        unsigned char head[12];
        while (end + 12 <= st.st_size && pread(fd, head, sizeof head, end) == 12) {
            // The length is put together byte by byte because it is big-endian whatever the host's
            // order. Each byte is widened first, so that the shift by 24 cannot reach a sign bit.
            uint32_t len = (uint32_t)head[8] << 24 | (uint32_t)head[9] << 16 |
                           (uint32_t)head[10] << 8 | (uint32_t)head[11];
            if (end + 12 + (off_t)len > st.st_size)
                break;
            end += 12 + (off_t)len;
        }
        if (end < st.st_size && ftruncate(fd, end) != 0)
            xlog(XLOG_ERROR, "%s: could not cut `%s': errno %d\n", "tc_init2", wal.c_str(),
                 errno);
    }
    close(fd);
}

// A hash handle with the store tuning, not yet open; NULL after logging.
TCHDB *new_hash_handle(const char *name, int cachesize)
{
    TCHDB *db = tchdbnew();
    // The library accepts the mutex and tuning calls only before the file is opened, so callers
    // get the handle closed and open it themselves.
    if (!tchdbsetmutex(db)) {
        tchdbdel(db);
        xlog(XLOG_ERROR, "%s: could not set %s database for multi threading\n", "tc_init2", name);
        return nullptr;
    }
    // Both -1 arguments keep the library's defaults for alignment and the free-block pool, and
    // HDBTLARGE lets the file grow past 2 GB. A refusal is logged, and the handle is still used
    // with default tuning.
    if (!tchdbtune(db, kBuckets, -1, -1, HDBTLARGE))
        xlog(XLOG_ERROR, "%s: could not tune %s database\n", "tc_init2", name);
    // Zero or a negative size leaves the library's own mapping size in force; tc_recreate relies
    // on this by passing -1.
    if (cachesize > 0)
        tchdbsetxmsiz(db, cachesize);
    tchdbsetdfunit(db, kDefragUnit);
    return db;
}

// A rename survives a power loss only once the directory holding the name is synced too. The
// directory of `/spool/a.hdb` is `/spool`, that of `/a.hdb` is `/`, and that of a bare `a.hdb` is
// `.`.
bool sync_directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Works by path because its caller has closed the store's handle by then; the sync therefore also
// covers what closing wrote.
bool sync_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Runs `call` between begin and commit, and returns true only if both the call and the commit
// succeed. `call` must report failure through its result and leave the reason in the handle's
// error code, since that code decides between commit and abort.
template <class F> bool in_transaction(TCHDB *db, F call)
{
    if (!db || !tchdbtranbegin(db))
        return false;
    if (call())
        return tchdbtrancommit(db);
    // A record that is not there was not touched: committing keeps the
    // free-block pool, which an abort throws away.
    if (tchdbecode(db) == TCENOREC)
        tchdbtrancommit(db);
    else
        tchdbtranabort(db);
    // This is reached after the commit for a missing record as well, so tc_out reports false for a
    // key that was not there.
    return false;
}

// ---- code maps -----------------------------------------------------------------------------

void put_int_string(TCMAP *map, int key, int value, const char *text, size_t len)
{
    // An entry without text is just the int, the same form map_add stores, so map_get reads either
    // kind.
    if (!text || len == 0) {
        tcmapput(map, &key, sizeof key, &value, sizeof value);
        return;
    }
    // The int's raw bytes come first, then the text without a terminating zero: value 7 with text
    // `ab` takes 6 bytes where an int has 4. Readers must use the entry's size to find the end of
    // the text.
    std::string v((const char *)&value, sizeof value);
    v.append(text, len);
    tcmapput(map, &key, sizeof key, v.data(), (int)v.size());
}

// Turns one line into one map entry, with the map's type choosing the format. A line lacking a
// required field returns -1 and adds nothing.
int map_reader(void *config, vbuf_t *line)
{
    map_t *map = (map_t *)config;
    const char *text = vbuf_tostring(line);
    int key = 0, value = 0, value2 = 0;
    // The `%[^\n]` conversions below have no width limit. A buffer as long as the whole line plus
    // its zero holds whatever they can match.
    std::string rest((size_t)line->len + 1, '\0');
    int n;
    switch (map->maptype) {
    case MAP_INT:
        n = sscanf(text, "%d %d", &key, &value);
        xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=%d\n", "map_reader", n, key, value);
        if (n < 2)
            return -1;
        map_add(map, key, value);
        return 0;
    case MAP_INT_INT:
        // The second value is optional: `5 10` stores 10 and 0 under key 5.
        n = sscanf(text, "%d %d %d", &key, &value, &value2);
        if (n < 3)
            value2 = 0;
        xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=%d value2=%d\n", "map_reader", n, key, value,
             value2);
        if (n < 2)
            return -1;
        map_add2(map, key, value, value2);
        return 0;
    case MAP_STRING:
        // The text runs to the end of the line, inner spaces included: `5 one two` stores `one
        // two` under key 5.
        n = sscanf(text, "%d %[^\n]", &key, rest.data());
        xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=`%s'\n", "map_reader", n, key,
             n >= 2 ? rest.c_str() : "");
        if (n < 2)
            return -1;
        tcmapput(map->map, &key, sizeof key, rest.c_str(), (int)strlen(rest.c_str()));
        return 0;
    case MAP_INT_STRING:
        // `5 7 abc` stores 7 followed by `abc`, while `5 7` stores the int alone.
        n = sscanf(text, "%d %d %[^\n]", &key, &value, rest.data());
        if (n < 3)
            rest[0] = '\0';
        xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=%d string=`%s'\n", "map_reader", n, key, value,
             rest.c_str());
        if (n < 2)
            return -1;
        map_add_int_string(map, key, value, rest.c_str());
        return 0;
    }
    return -1;
}

// The result points into the map's own memory, so it must be used or copied before the entry
// changes. `size` is not set on a miss, which is why callers start it at 0.
const char *map_lookup(const map_t *map, int code, int *size)
{
    if (!map || !map->map)
        return nullptr;
    return (const char *)tcmapget(map->map, &code, sizeof code, size);
}

// The hash and B+ tree files differ only in their library calls.
template <class DB> void close_db(DB *handle, bool (*close)(DB *), void (*del)(DB *))
{
    if (!handle)
        return;
    // Cancellation is held off across both calls, so a thread cannot end between closing the
    // handle and freeing it.
    NoCancel nc;
    close(handle);
    del(handle);
}

template <class DB>
void close_and_remove_if_empty(DB **handle, mutex_t **lock, const char *name, const char *ext,
                               uint64_t (*rnum)(DB *), bool (*close)(DB *), void (*del)(DB *))
{
    if (!handle || !name)
        return;
    mutex_t *l = lock ? *lock : nullptr;
    NoCancel nc;
    mutex_lock(l);
    // The count is taken under the lock, so a writer holding the same lock cannot add a record
    // between this test and the unlink. The handle is cleared before the lock is released, and
    // whoever takes it next must expect NULL.
    if (*handle && rnum(*handle) == 0) {
        close(*handle);
        del(*handle);
        *handle = nullptr;
        remove_file(store_path(name, ext));
    }
    mutex_unlock(l);
}

} // namespace

extern "C" {

// ---- store files -----------------------------------------------------------------------------

const char *tc_getdbpath(const char *name, vbuf_t *buf)
{
    if (!buf)
        return nullptr;
    vbuf_init(buf);
    std::string p = store_path(name, ".hdb");
    vbuf_append2(buf, p.data(), (int)p.size());
    return vbuf_tostring(buf);
}

// Opens a hash store, creating it unless TC_INIT_EXISTING is given. With that flag a missing file
// returns 0 and leaves `*handle` NULL, so a caller must check the handle as well as the result.
int tc_init2(const char *name, TCHDB **handle, int cachesize, int flags)
{
    xlog(XLOG_DEBUG, "%s: open %s\n", "tc_init2", name ? name : "");
    if (!handle)
        return -1;
    *handle = nullptr;
    if (!name)
        return -1;
    TCHDB *db = new_hash_handle(name, cachesize);
    if (!db)
        return -1;
    std::string path = store_path(name, ".hdb");
    // This has to come before the open, because the open itself performs the roll-back from the
    // log.
    trim_transaction_log(path);
    int mode = HDBOWRITER | ((flags & TC_INIT_EXISTING) ? 0 : HDBOCREAT);
    if (tchdbopen(db, path.c_str(), mode)) {
        set_cloexec(db->fd);
        *handle = db;
        return 0;
    }
    // The error code lives in the handle and must be read before tchdbdel frees it.
    int ecode = tchdbecode(db);
    tchdbdel(db);
    if ((flags & TC_INIT_EXISTING) && ecode == TCENOFILE)
        return 0;
    xlog(XLOG_ERROR, "%s: could not open %s database, path=%s, error code %d\n", "tc_init2", name,
         path.c_str(), ecode);
    // The call fails even when the bad file is moved away; it is a later call that can create a
    // fresh store. TC_INIT_KEEP_BROKEN leaves the file in place under its name.
    if (!(flags & TC_INIT_KEEP_BROKEN) && is_corrupt(ecode, path))
        tc_move(path);
    return -1;
}

int tc_init(const char *name, TCHDB **handle, int cachesize)
{
    return tc_init2(name, handle, cachesize, 0);
}

// The B+ tree counterpart of tc_init2, with the same results for a missing file. The tree is
// ordered by `compare`, so a store must be opened with the same ordering each time.
int tc_init_b(const char *name, TCBDB **handle, int cachesize, TCCMP compare, int flags)
{
    xlog(XLOG_DEBUG, "%s: open %s\n", "tc_init_b", name ? name : "");
    if (!handle)
        return -1;
    *handle = nullptr;
    if (!name)
        return -1;
    TCBDB *db = tcbdbnew();
    if (!tcbdbsetmutex(db)) {
        tcbdbdel(db);
        xlog(XLOG_ERROR, "%s: could not set %s database for multi threading\n", "tc_init_b",
             name);
        return -1;
    }
    // Here the bucket count is the third argument; the -1 values before it keep the default
    // numbers of members per leaf and non-leaf page.
    if (!tcbdbtune(db, -1, -1, kBuckets, -1, -1, BDBTLARGE))
        xlog(XLOG_ERROR, "%s: could not tune %s database\n", "tc_init_b", name);
    if (cachesize > 0)
        tcbdbsetxmsiz(db, cachesize);
    tcbdbsetdfunit(db, kDefragUnit);
    // The order must be set before the open. A failure gives up the handle, since going on would
    // search and insert by the default order.
    if (compare && !tcbdbsetcmpfunc(db, compare, nullptr)) {
        tcbdbdel(db);
        xlog(XLOG_ERROR, "%s: could not set compare function for database %s\n", "tc_init_b",
             name);
        return -1;
    }
    std::string path = store_path(name, ".bdb");
    int mode = BDBOWRITER | ((flags & TC_INIT_EXISTING) ? 0 : BDBOCREAT);
    if (tcbdbopen(db, path.c_str(), mode)) {
        // The tree's file belongs to the hash database inside it, hence the descriptor one level
        // down.
        set_cloexec(db->hdb->fd);
        *handle = db;
        return 0;
    }
    int ecode = tcbdbecode(db);
    tcbdbdel(db);
    if ((flags & TC_INIT_EXISTING) && ecode == TCENOFILE)
        return 0;
    xlog(XLOG_ERROR, "%s: could not open %s database, path=%s, error code %d\n", "tc_init_b",
         name, path.c_str(), ecode);
    if (is_corrupt(ecode, path))
        tc_move(path);
    return -1;
}

// Opens an existing store only: a missing file is an error here. No mutex is set on the handle, so
// it must not be shared between threads.
int tc_open(const char *name, TCHDB **handle)
{
    if (!handle)
        return -1;
    *handle = nullptr;
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s.hdb", spooldir ? spooldir : "", name ? name : "");
    TCHDB *db = tchdbnew();
    // a cut path would name another file
    if (n < 0 || (size_t)n >= sizeof path || !tchdbopen(db, path, HDBOWRITER)) {
        tchdbdel(db);
        xlog(XLOG_ERROR, "%s: could not open %s database\n", "tc_open", name ? name : "");
        return -1;
    }
    set_cloexec(db->fd);
    *handle = db;
    return 0;
}

void tc_close(TCHDB *handle)
{
    close_db(handle, tchdbclose, tchdbdel);
}

void tc_close_b(TCBDB *handle)
{
    close_db(handle, tcbdbclose, tcbdbdel);
}

void tc_remove(const char *name)
{
    if (name)
        remove_file(store_path(name, ".hdb"));
}

void tc_close_and_remove_empty(TCHDB **handle, mutex_t **lock, const char *name)
{
    close_and_remove_if_empty(handle, lock, name, ".hdb", tchdbrnum, tchdbclose, tchdbdel);
}

void tc_close_and_remove_empty_b(TCBDB **handle, mutex_t **lock, const char *name)
{
    close_and_remove_if_empty(handle, lock, name, ".bdb", tcbdbrnum, tcbdbclose, tcbdbdel);
}

// Calls `func` for each record and returns 1 once the end is reached, or 0 if reading stopped
// early. Without a callback it still reads the records through, which tests that they are
// readable. The iterator is part of the handle, so two walks over one handle would disturb each
// other.
int tc_walk(TCHDB *handle, const char *fn, const char *name, tc_walk_func_t func, void *arg)
{
    if (!handle || !tchdbiterinit(handle))
        return 1;
    TCXSTR *k = tcxstrnew();
    TCXSTR *v = tcxstrnew();
    long n = 0;
    // Both buffers are refilled on each round, so the callback must copy whatever it wants to
    // keep.
    while (tchdbiternext3(handle, k, v)) {
        n++;
        if (func)
            func((const char *)tcxstrptr(k), tcxstrsize(k), (const char *)tcxstrptr(v),
                 tcxstrsize(v), arg);
    }
    tcxstrdel(k);
    tcxstrdel(v);
    // The iterator returns false at the end and on an error alike; only the code TCENOREC marks a
    // normal end.
    int ecode = tchdbecode(handle);
    if (ecode == TCENOREC)
        return 1;
    xlog(XLOG_ERROR, "%s: could not read past record %ld of %s, errmsg='%s'\n", fn ? fn : "tc_walk",
         n, name ? name : "", tchdberrmsg(ecode));
    return 0;
}

// First half of a rebuild: closes the store and hands back an empty one under the temporary name.
// The caller fills it and then calls tc_recreate_complete. The old file stays untouched until
// then, but its handle is gone, and `*handle` is NULL if the new file cannot be opened.
int tc_recreate(const char *name, TCHDB **handle)
{
    if (!handle || !name)
        return -1;
    xlog(XLOG_INFO, "%s: one or more records were corrupt or had expired, recreating `%s'\n",
         "tc_recreate", name);
    NoCancel nc;
    tc_close(*handle);
    *handle = nullptr;
    std::string path = store_path(name, ".hdb") + kRecreateSuffix;
    TCHDB *db = new_hash_handle(name, -1);
    if (!db)
        return -1;
    // a file left by an earlier attempt that did not complete starts empty
    if (!tchdbopen(db, path.c_str(), HDBOWRITER | HDBOCREAT | HDBOTRUNC)) {
        int ecode = tchdbecode(db);
        tchdbdel(db);
        xlog(XLOG_ERROR, "%s: could not open %s database, path=%s, error code %d\n", "tc_recreate",
             name, path.c_str(), ecode);
        return -1;
    }
    set_cloexec(db->fd);
    *handle = db;
    return 0;
}

// Second half of a rebuild: puts the filled file in the old one's place. After -1, `*handle` may
// still be open on the new file, in which case the call can be repeated, or it may be NULL.
int tc_recreate_complete(const char *name, TCHDB **handle)
{
    if (!handle || !*handle || !name)
        return -1;
    std::string path = store_path(name, ".hdb");
    std::string fresh = path + kRecreateSuffix;
    NoCancel nc;
    // The new file is complete on disk, header included, before it takes
    // the old one's name; the handle then opens it under that name, so the
    // library never works on a path that no longer names its file.
    if (!tchdbsync(*handle)) {
        xlog(XLOG_ERROR, "%s: could not sync `%s', error code %d\n", "tc_recreate",
             fresh.c_str(), tchdbecode(*handle));
        return -1;
    }
    tchdbclose(*handle);
    tchdbdel(*handle);
    *handle = nullptr;
    // Syncing before the rename means a crash leaves either the old file or the complete new one
    // under the store's name.
    if (!sync_file(fresh) || rename(fresh.c_str(), path.c_str()) != 0) {
        xlog(XLOG_ERROR, "%s: could not replace `%s': errno %d\n", "tc_recreate", path.c_str(),
             errno);
        // back to the new file, for the caller to try again or give up
        TCHDB *db = new_hash_handle(name, -1);
        // There is no HDBOCREAT here: if the new file has vanished, an empty one must not pass for
        // the rebuilt store.
        if (db && tchdbopen(db, fresh.c_str(), HDBOWRITER)) {
            set_cloexec(db->fd);
            *handle = db;
        } else if (db) {
            tchdbdel(db);
        }
        return -1;
    }
    sync_directory_of(path);
    // A failed open at this point must not move the freshly built file aside, hence
    // TC_INIT_KEEP_BROKEN.
    return tc_init2(name, handle, 0, TC_INIT_KEEP_BROKEN);
}

bool tc_put(TCHDB *handle, const void *key, int keylen, const void *value, int len)
{
    return in_transaction(handle, [&] { return tchdbput(handle, key, keylen, value, len); });
}

bool tc_out(TCHDB *handle, const void *key, int keylen)
{
    return in_transaction(handle, [&] { return tchdbout(handle, key, keylen); });
}

// Appends to the record's value, or creates the record when the key is new.
bool tc_putcat(TCHDB *handle, const void *key, int keylen, const void *value, int len)
{
    return in_transaction(handle, [&] { return tchdbputcat(handle, key, keylen, value, len); });
}

// Applies the changes in order as one transaction: if the second of three fails, the first is
// undone and the third is not tried.
bool tc_change_all(TCHDB *handle, const tc_change_t *changes, size_t n)
{
    if (n == 0)
        return true;
    if (!changes)
        return false;
    // a change that fails ends the transaction with the ones before it
    // undone (no record to delete is no failure here): the caller learns
    // which one failed by making them one by one
    return in_transaction(handle, [&] {
        for (size_t i = 0; i < n; i++) {
            const tc_change_t &c = changes[i];
            // A NULL value asks for deletion, while a non-NULL value with length 0 stores an empty
            // record.
            const bool ok = c.value ? tchdbput(handle, c.key, c.keylen, c.value, c.len)
                                    : tchdbout(handle, c.key, c.keylen) ||
                                          tchdbecode(handle) == TCENOREC;
            if (!ok)
                return false;
        }
        return true;
    });
}

// ---- code maps -------------------------------------------------------------------------------

map_t *map_create(int type)
{
    map_t *m = (map_t *)zorv_malloc(sizeof(map_t));
    // The type matters to map_reader alone; the lookups go by the size of the entry they find.
    m->maptype = (maptype_t)type;
    m->map = tcmapnew();
    return m;
}

void map_free(map_t *map)
{
    if (!map)
        return;
    tcmapdel(map->map);
    zorv_free(map);
}

// Entries are added to those already in the map, and a key that occurs again replaces its earlier
// entry.
int map_read(map_t *map, const char *file)
{
    if (!map || !file)
        return -1;
    return config_read(file, map, map_reader);
}

void map_add(map_t *map, int key, int value)
{
    if (map)
        tcmapput(map->map, &key, sizeof key, &value, sizeof value);
}

void map_add2(map_t *map, int key, int value1, int value2)
{
    if (!map)
        return;
    two_ints_t v{value1, value2};
    tcmapput(map->map, &key, sizeof key, &v, sizeof v);
}

void map_add_int_string(map_t *map, int key, int value, const char *text)
{
    if (map)
        put_int_string(map->map, key, value, text, text ? strlen(text) : 0);
}

int map_get(const map_t *map, int code, int defval)
{
    int size = 0;
    const char *v = map_lookup(map, code, &size);
    // An entry longer than an int is accepted and its leading int returned, so this also reads
    // entries that carry text.
    if (!v || size < (int)sizeof(int))
        return defval;
    int value;
    // Copied rather than read through a cast pointer, since the stored bytes need not be aligned
    // for an int.
    memcpy(&value, v, sizeof value);
    return value;
}

int map_get_values(const map_t *map, int code, int *value1, int *value2)
{
    int size = 0;
    const char *v = map_lookup(map, code, &size);
    if (!v)
        return 0;
    two_ints_t t{0, 0};
    // Copies no more than the entry holds: one made by map_add fills the first value and leaves
    // the second at 0.
    memcpy(&t, v, size < (int)sizeof t ? (size_t)(size > 0 ? size : 0) : sizeof t);
    if (value1)
        *value1 = t.i1;
    if (value2)
        *value2 = t.i2;
    return 1;
}

int map_get_string(const map_t *map, int code, vbuf_t *text)
{
    int size = 0;
    const char *v = map_lookup(map, code, &size);
    if (!v)
        return 0;
    // The text is appended to what the buffer holds, unlike in map_get_int_string, which resets it
    // first.
    if (text)
        vbuf_append2(text, v, size);
    return 1;
}

int map_get_int_string(const map_t *map, int code, int defval, vbuf_t *text)
{
    int size = 0;
    const char *v = map_lookup(map, code, &size);
    // When the default is returned, `text` is left as it was; it is reset only once an entry is
    // found.
    if (!v || size < (int)sizeof(int))
        return defval;
    int value;
    memcpy(&value, v, sizeof value);
    if (text) {
        vbuf_init(text);
        // The text is whatever follows the int: a 6-byte entry with a 4-byte int yields 2 bytes.
        if (size > (int)sizeof(int))
            vbuf_append2(text, v + sizeof(int), size - (int)sizeof(int));
    }
    return value;
}

// ---- walkers -------------------------------------------------------------------------------------

void tcmap_foreach(TCMAP *map, tcmap_func_t func, void *arg)
{
    if (!map || !func)
        return;
    // The iterator is kept in the map, so neither another thread nor the callback may start a
    // second walk over the same map meanwhile.
    tcmapiterinit(map);
    int ksize;
    const char *k;
    while ((k = (const char *)tcmapiternext(map, &ksize))) {
        int vsize = 0;
        const void *v = tcmapiterval(k, &vsize);
        void *object;
        // The entries of interest hold an object's pointer as their value; a value of another size
        // cannot be one and is skipped.
        if (vsize != (int)sizeof object)
            continue;
        memcpy(&object, v, sizeof object);
        func(object, arg);
    }
}

void tcmap_foreach_ro(TCMAP *map, tcmap_func_ro_t func, const void *arg)
{
    if (!map || !func)
        return;
    // Although the callback takes its argument as const, the walk still moves the map's iterator
    // and needs the same exclusion as tcmap_foreach.
    tcmapiterinit(map);
    int ksize;
    const char *k;
    while ((k = (const char *)tcmapiternext(map, &ksize))) {
        int vsize = 0;
        const void *v = tcmapiterval(k, &vsize);
        void *object;
        if (vsize != (int)sizeof object)
            continue;
        memcpy(&object, v, sizeof object);
        func(object, arg);
    }
}

} // extern "C"
