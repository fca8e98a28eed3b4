// The keyword store in rotating Tokyo Cabinet hash files.
#include "kwstore-tc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "confutils.h"
#include "dynconf.h"
#include "log.h"
#include "mutex.h"
#include "storage.h"
#include "storehooks.h"
#include "tcdriver.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"

extern "C" {
// Keeps cross references in numbered Tokyo Cabinet files, where kwstore-1 takes the new entries
// and higher numbers are older. Adding appends to file 1, while updates and lookups walk the files
// from 1 upwards until the record hook reports a match. After an update the size of file 1 is
// checked, and if it is too large the files are renumbered and a new file 1 is opened. The open
// handle is shared under kwstore_lock and the older files under kwstore_older_lock, so
// kwstore_tc_init must run first to create both.
int kwstore_expires = 259200;
// The most entries a key may hold in the current file; zero or less means no limit.
int kwstore_maxentries = -1;
}

namespace {

const char kBase[] = "kwstore";
const char kCompanion[] = ".idx.sourcedest.lex";
const int64_t kDefaultSize = 536870912;
const int kDefaultCount = 5;

// Adding, searching and rotating touch this handle under kwstore_lock. It is null after a shutdown
// and for a moment during rotation.
TCHDB *kwstore_current = nullptr;
mutex_t *kwstore_lock = nullptr;       // the current file; taken first
mutex_t *kwstore_older_lock = nullptr; // the older files; after kwstore_lock
int64_t rotate_size = kDefaultSize;
int rotate_count = kDefaultCount;
time_t last_check = 0;
// Tells whether last_check holds a real time. Shutdown clears it, so the first check after a new
// init is not held back.
bool checked_once = false;

std::string store_name(int n)
{
    char b[32];
    snprintf(b, sizeof b, "%s-%d", kBase, n);
    return b;
}

// The path is copied into p before the buffer it was built in is freed.
std::string file_path(int n)
{
    vbuf_t v;
    vbuf_init0(&v);
    std::string p = tc_getdbpath(store_name(n).c_str(), &v);
    vbuf_freeptr(&v);
    return p;
}

bool file_exists(int n)
{
    struct stat st;
    return stat(file_path(n).c_str(), &st) == 0;
}

// Opens file 1 with extra mapped memory from 1,000 MiB down in steps of
// 100 MiB, then without; a refused size leaves the file in place.
int init_table()
{
    std::string name = store_name(1);
    for (int i = 0; i < 10; i++) {
        // The ten tries run from 1048576000 (i = 0) to 104857600 (i = 9); the call after the loop
        // asks for 0.
        int xmsiz = 1048576000 - i * 104857600;
        if (tc_init2(name.c_str(), &kwstore_current, xmsiz, 0) == 0 && kwstore_current) {
            xlog(XLOG_DEBUG, "%s: opened kwstore with xmsiz %d\n", "kwstore_init_table", xmsiz);
            return 0;
        }
        xlog(XLOG_DEBUG2, "%s: could not init kwstore with xmsiz %d\n", "kwstore_init_table",
             xmsiz);
    }
    if (tc_init2(name.c_str(), &kwstore_current, 0, 0) == 0 && kwstore_current) {
        xlog(XLOG_DEBUG, "%s: opened %s as db %p\n", "kwstore_init_table", name.c_str(),
             (void *)kwstore_current);
        return 0;
    }
    xlog(XLOG_CRITICAL, "%s: could not reopen kwstore, will now exit!\n", "kwstore_init_table");
    return -1;
}

int process(void *db, int cmd, const char *key, const char *kw, kwentry_t *entry, pbuf_t **found)
{
    if (!store_hooks.kwstore_process_record)
        return 0;
    return store_hooks.kwstore_process_record(db, cmd, key, kw, entry, found);
}

// The search over the files, newest first (update and get).
int process_all(int cmd, const char *key, const char *kw, kwentry_t *entry, pbuf_t **found)
{
    zorv::NoCancel nc;
    mutex_lock(kwstore_lock);
    xlog(XLOG_DEBUG2, "%s: entered lock %p db %p\n", "kwstore_process_all", (void *)kwstore_lock,
         (void *)kwstore_current);
    if (!kwstore_current) {
        mutex_unlock(kwstore_lock);
        return 0;
    }
    int matched = process(kwstore_current, cmd, key, kw, entry, found);
    // Released before the older files are opened, so that adding to file 1 need not wait for a
    // long search.
    mutex_unlock(kwstore_lock);
    int n = 1;
    if (!matched) {
        if (cmd == PROCESS_UPDATE)
            xlog(XLOG_INFO, "%s: no update in first, continuing\n", "kwstore_process_all");
        mutex_lock(kwstore_older_lock);
        // The walk ends at the first missing number, so the numbering must have no gaps.
        for (n = 2; file_exists(n); n++) {
            TCHDB *h = nullptr;
            if (tc_open(store_name(n).c_str(), &h) != 0 || !h) {
                xlog(XLOG_ERROR, "%s: open %s, failed\n", "kwstore_process_all",
                     file_path(n).c_str());
                // A file that does not open is passed over, and the search goes on with the next
                // number.
                continue;
            }
            matched = process(h, cmd, key, kw, entry, found);
            tc_close(h);
            if (matched) {
                if (cmd == PROCESS_UPDATE)
                    xlog(XLOG_INFO, "%s: update in %d ok\n", "kwstore_process_all", n);
                break;
            }
        }
        mutex_unlock(kwstore_older_lock);
    }
    xlog(XLOG_DEBUG2, "%s: exit i=%d\n", "kwstore_process_all", n);
    return matched;
}

void move_file(const std::string &from, const std::string &to)
{
    // A missing source file is no error, as a store may have no companion index.
    if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
        xlog(XLOG_ERROR, "%s: could not move %s to %s, errno %d\n", "kwstore_rotate_files",
             from.c_str(), to.c_str(), errno);
}

} // namespace

extern "C" {

// Source "123" and dest "456" give "123-456", or just "456" without use_source. Storing and
// looking up must pass the same use_source, or the keys differ and nothing is found.
void kwstore_tc_build_key(vbuf_t *key, const char *source, const char *dest, int use_source)
{
    vbuf_init(key);
    if (use_source) {
        vbuf_append(key, source ? source : "");
        vbuf_appendbyte(key, '-');
    }
    vbuf_append(key, dest ? dest : "");
}

int kwstore_tc_init(void)
{
    if (!kwstore_lock)
        kwstore_lock = mutex_create2("kwstore_tc_init");
    if (!kwstore_older_lock)
        kwstore_older_lock = mutex_create2("kwstore_tc_init");
    // With the file already open a repeated call changes nothing. After a failed open the locks
    // remain, and the next call tries the file again.
    if (kwstore_current)
        return 0;
    return init_table();
}

// No other thread may be using the store by now, since both locks are destroyed without being
// taken.
void kwstore_tc_shutdown(void)
{
    tc_close(kwstore_current);
    kwstore_current = nullptr;
    mutex_destroy(kwstore_lock);
    mutex_destroy(kwstore_older_lock);
    kwstore_lock = kwstore_older_lock = nullptr;
    checked_once = false;
}

void kwstore_tc_set_rotate(const char *text)
{
    // The defaults are set first, so text that cannot be parsed leaves them in force.
    rotate_count = kDefaultCount;
    rotate_size = kDefaultSize;
    if (!text || !*text)
        text = "500M:5";
    int64_t vals[2] = {0, 0};
    int nvals = 0;
    char unit = 0;
    if (dynconf_parse_rotate_values("KWSTORE_ROTATE_SIZE", text, vals, &nvals, &unit) == 0) {
        int64_t mult = dynconf_size_unit(unit);
        if (nvals >= 1)
            rotate_size = vals[0] * mult;
        // A count below 1 becomes 1, which means that rotation deletes file 1 and keeps no older
        // file.
        if (nvals == 2)
            rotate_count = vals[1] > 0 ? (int)vals[1] : 1;
    }
    xlog(XLOG_DEBUG, "%s: rotatesize %lld, count %d\n", "kwstore_tc_refresh",
         (long long)rotate_size, rotate_count);
}

void kwstore_tc_refresh(dynconf3_t *snapshot)
{
    vbuf_t *v = nullptr;
    if (snapshot)
        dynconf3_get_string_value(snapshot, CONF_KWSTORE_ROTATE_SIZE, &v);
    kwstore_tc_set_rotate(v ? vbuf_notnull(v) : nullptr);
    vbuf_destroy(v);
}

int64_t kwstore_tc_rotate_size(void)
{
    return rotate_size;
}

int kwstore_tc_rotate_count(void)
{
    return rotate_count;
}

// Takes no lock itself; kwstore_tc_add calls it with kwstore_lock held. The caller owns the
// returned list.
pbuf_t *kwstore_tc_get_entries(void *db, const char *key)
{
    if (!db || !key)
        return nullptr;
    int len = 0;
    char *value = (char *)tchdbget((TCHDB *)db, key, (int)strlen(key), &len);
    if (!value)
        return nullptr;
    pbuf_t *entries = storage_unpack_kwstore_entries(value, len, key);
    tcfree(value);
    return entries;
}

int kwstore_tc_update_record(void *db, const char *key, const vbuf_t *value)
{
    if (!db || !key)
        return -1;
    int len = value ? value->len : 0;
    xlog(XLOG_DEBUG, "%s: will put for key `%s' len=%d\n", "kwstore_tc_update_record", key, len);
    int klen = (int)strlen(key);
    // An empty value deletes the key. If the key was not there, tc_out fails with TCENOREC, and
    // that counts as success because the wanted state is reached.
    bool ok = len > 0 ? tc_put((TCHDB *)db, key, klen, value->ptr, len)
                      : (tc_out((TCHDB *)db, key, klen) || tchdbecode((TCHDB *)db) == TCENOREC);
    return ok ? 0 : -1;
}

int kwstore_tc_add(kwentry_t *entry, const char *, const char *, const char *kw, int)
{
    if (!entry || !entry->key)
        return -1;
    // An entry with kw_out replaces one recorded earlier, which may have moved to an older file by
    // now, hence the search over the files. The result is 0 even if nothing matched.
    if (entry->kw_out) {
        process_all(PROCESS_UPDATE, entry->key, kw, entry, nullptr);
        // Called with no lock held, as kwstore_check_rotate takes both itself.
        kwstore_check_rotate(xgetsecs2("kwstore_tc_add"));
        return 0;
    }
    char inline_buf[4096];
    vbuf_t v;
    vbuf_initbuf(&v, inline_buf, sizeof inline_buf);
    storage_pack_kwentry(&v, entry);
    int rc = 0;
    {
        zorv::NoCancel nc;
        mutex_lock(kwstore_lock);
        if (!kwstore_current) {
            rc = -1;
        } else {
            int held = -1;
            // Entries are unpacked and counted just when a limit is set, and in the current file
            // alone. With a limit of 100, a key holding 100 entries there refuses the next one
            // with -1.
            if (kwstore_maxentries > 0) {
                pbuf_t *list = kwstore_tc_get_entries(kwstore_current, entry->key);
                held = pbuf_size(list);
                pbuf_free(list);
            }
            if (kwstore_maxentries > 0 && held >= kwstore_maxentries) {
                xlog(XLOG_DEBUG, "%s: already %d records for key %s, new entry ignored\n",
                     "kwstore_tc_add", held, entry->key);
                // Appending to the value adds the entry without reading the ones before it, which
                // works because a value is packed entries one after another.
                rc = -1;
            } else if (!tc_putcat(kwstore_current, entry->key, (int)strlen(entry->key), v.ptr,
                                  v.len)) {
                xlog(XLOG_WARNING, "%s: putcat failed for key=%s with error %d\n",
                     "kwstore_tc_add", entry->key, tchdbecode(kwstore_current));
                rc = -1;
            }
        }
        mutex_unlock(kwstore_lock);
    }
    vbuf_freeptr(&v);
    return rc;
}

pbuf_t *kwstore_tc_get(const char *source, const char *dest, const char *kw, int use_source)
{
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_tc_build_key(&key, source, dest, use_source);
    pbuf_t *found = nullptr;
    process_all(PROCESS_GET, vbuf_notnull(&key), kw, nullptr, &found);
    vbuf_freeptr(&key);
    return found;
}

void kwstore_tc_remove(const char *, const char *, const char *, int) {}

// Expects the current file closed and both locks held, as in kwstore_check_rotate.
void kwstore_rotate_files(time_t now)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", "kwstore_rotate_files");
    int top = 0;
    while (file_exists(top + 1))
        top++;
    xlog(XLOG_DEBUG2, "%s: enter2 i=%d\n", "kwstore_rotate_files", top);
    // Goes from the highest number down, so that file n + 1 has been moved or deleted before file
    // n takes its name. Upwards, moving 1 to 2 would overwrite the old file 2.
    for (int n = top; n >= 1; n--) {
        std::string path = file_path(n);
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            continue;
        // With 259200 seconds, a file last written at 1000000 is deleted once now passes 1259200.
        // With a count of 5, file 5 is deleted and 4 becomes 5, so with the new file 1 there are
        // at most five.
        if ((time_t)st.st_mtime + kwstore_expires < now || n >= rotate_count) {
            unlink(path.c_str());
            unlink((path + kCompanion).c_str());
        } else {
            std::string to = file_path(n + 1);
            move_file(path, to);
            move_file(path + kCompanion, to + kCompanion);
        }
    }
}

int kwstore_check_rotate(time_t now)
{
    // Limits the file checks: after one at second 100, calls up to 104 return at once and 105
    // checks again.
    if (checked_once && now - last_check <= 4)
        return 0;
    checked_once = true;
    last_check = now;
    xlog(XLOG_DEBUG2, "%s: enter\n", "kwstore_check_rotate");
    struct stat st;
    if (stat(file_path(1).c_str(), &st) != 0 || (int64_t)st.st_size <= rotate_size)
        return 0;
    xlog(XLOG_DEBUG, "%s: rotate_size exceeded\n", "kwstore_check_rotate");
    int rotated = 0;
    zorv::NoCancel nc;
    mutex_lock(kwstore_lock);
    mutex_lock(kwstore_older_lock);
    // The size is tested again under the locks, since another thread may have rotated between the
    // first test and here.
    if (stat(file_path(1).c_str(), &st) == 0 && (int64_t)st.st_size > rotate_size) {
        xlog(XLOG_INFO, "%s: will rotate\n", "kwstore_check_rotate");
        // Closed before the renaming, so that the handle does not go on writing to a file that has
        // become number 2.
        tc_close(kwstore_current);
        kwstore_current = nullptr;
        kwstore_rotate_files(now);
        // without a current file no message could be recorded any more
        if (init_table() != 0)
            exit(1);
        rotated = 1;
    }
    mutex_unlock(kwstore_older_lock);
    mutex_unlock(kwstore_lock);
    return rotated;
}

} // extern "C"
