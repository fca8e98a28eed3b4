// Delivery-report records in a Tokyo Cabinet hash file. Every normal start
// rewrites the file with only the records that may stay: the kept records
// go to a rebuild file beside it, which replaces the old one only once it
// is complete on disk, so a crash at any point leaves the old file or the
// complete new one.
#include "dlr-tc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "periodiclog.h"
#include "storage.h"
#include "storehooks.h"
#include "tcdriver.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"

namespace {

const char kName[] = "dlr";

TCHDB *dlr_db = nullptr;
// Created at the first successful open and kept until shut-down, so that a
// thread waiting for it while the empty file goes finds it intact.
mutex_t *dlr_db_lock = nullptr;

std::string path_of(const char *name)
{
    vbuf_t v;
    vbuf_init0(&v);
    std::string p = tc_getdbpath(name, &v);
    vbuf_freeptr(&v);
    return p;
}

bool sync_path(const std::string &path, bool directory)
{
    int fd = open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void report_progress(int loaded, int skipped)
{
    char suffix[64];
    snprintf(suffix, sizeof suffix, ", %d loaded %d skipped", loaded, skipped);
    periodic_log("loading DLRs from the database", suffix);
}

// A write of record id that the library refused (dlr_db_lock held): said
// at ERROR, and whether it failed (a removal of a record that is not
// there did not).
bool write_failed(const char *id, bool save)
{
    const int ecode = tchdbecode(dlr_db);
    if (!save && ecode == TCENOREC)
        return false;
    xlog(XLOG_ERROR | LOGFAC_DLR, "%s: could not %s dlr %s: error %d: %s\n",
         save ? "dlr_tc_save" : "dlr_tc_remove", save ? "save" : "remove", id, ecode,
         tchdberrmsg(ecode));
    return true;
}

} // namespace

extern "C" {

int dlr_tc_init2(int flags)
{
    int rc = tc_init2(kName, &dlr_db, 0, (flags & 1) ? TC_INIT_EXISTING : 0);
    if (dlr_db && !dlr_db_lock)
        dlr_db_lock = mutex_create2("dlr_tc_init2");
    if (flags & 1)
        return 0;
    return rc;
}

int dlr_tc_init(void)
{
    return dlr_tc_init2(0);
}

void dlr_tc_shutdown(void)
{
    mutex_destroy(dlr_db_lock);
    dlr_db_lock = nullptr;
    tc_close(dlr_db);
    dlr_db = nullptr;
}

int dlr_tc_save(dlr_t *dlr)
{
    if (!dlr || !dlr->id)
        return -1;
    // Without the file nothing is kept: the record must not count as
    // stored, or it is gone after a restart.
    if (!dlr_db)
        return -1;
    xlog(XLOG_DEBUG | LOGFAC_DLR, "%s: enter id %s\n", "dlr_tc_save", dlr->id);
    char inline_buf[1024];
    vbuf_t v;
    vbuf_initbuf(&v, inline_buf, sizeof inline_buf);
    storage_pack_dlr(&v, dlr);
    int rc = 0;
    {
        zorv::NoCancel nc;
        mutex_lock(dlr_db_lock);
        if (!dlr_db) {
            mutex_unlock(dlr_db_lock);
            vbuf_freeptr(&v);
            return -1;
        }
        if (!tc_put(dlr_db, dlr->id, (int)strlen(dlr->id), v.ptr, v.len) &&
            write_failed(dlr->id, true))
            rc = -1;
        mutex_unlock(dlr_db_lock);
    }
    vbuf_freeptr(&v);
    // a record whose write failed keeps its flags: it is still to be saved
    if (rc == 0)
        dlr->flags |= DLR_FLAG_IN_TC;
    return rc;
}

int dlr_tc_remove(dlr_t *dlr)
{
    if (!dlr || !dlr->id || !dlr_db || !(dlr->flags & DLR_FLAG_IN_TC))
        return 0;
    xlog(XLOG_DEBUG | LOGFAC_DLR, "%s: enter id %s\n", "dlr_tc_remove", dlr->id);
    int rc = 0;
    zorv::NoCancel nc;
    mutex_lock(dlr_db_lock);
    if (dlr_db && !tc_out(dlr_db, dlr->id, (int)strlen(dlr->id)) && write_failed(dlr->id, false))
        rc = -1;
    mutex_unlock(dlr_db_lock);
    if (rc == 0)
        dlr->flags &= ~DLR_FLAG_IN_TC;
    return rc;
}

void dlr_tc_write(dlr_db_write_t *writes, int n)
{
    if (!writes || n <= 0)
        return;
    std::vector<tc_change_t> changes;
    std::vector<dlr_db_write_t *> made;
    changes.reserve((size_t)n);
    made.reserve((size_t)n);
    for (int i = 0; i < n; i++) {
        dlr_db_write_t &w = writes[i];
        w.rc = 0;
        // a removal leaves a record without a copy here alone
        if (!w.id || (!w.value && !(w.flags & DLR_FLAG_IN_TC)))
            continue;
        xlog(XLOG_DEBUG | LOGFAC_DLR, "%s: enter id %s\n",
             w.value ? "dlr_tc_save" : "dlr_tc_remove", w.id);
        changes.push_back({w.id, (int)strlen(w.id), w.value, (int)w.len});
        made.push_back(&w);
    }
    if (changes.empty())
        return;
    zorv::NoCancel nc;
    mutex_lock(dlr_db_lock);
    if (!dlr_db) {
        // nothing kept: a save must not count as stored
        for (dlr_db_write_t *w : made)
            w->rc = w->value ? -1 : 0;
    } else if (!tc_change_all(dlr_db, changes.data(), changes.size())) {
        // one of them failed and took the others with it: each on its own,
        // so that only the one that fails is reported
        for (size_t i = 0; i < changes.size(); i++) {
            dlr_db_write_t &w = *made[i];
            const tc_change_t &c = changes[i];
            const bool done = w.value ? tc_put(dlr_db, c.key, c.keylen, c.value, c.len)
                                      : tc_out(dlr_db, c.key, c.keylen);
            if (!done && write_failed(w.id, w.value != nullptr))
                w.rc = -1;
        }
    }
    mutex_unlock(dlr_db_lock);
}

void dlr_tc_remove_if_empty(void)
{
    if (dlr_db_lock)
        tc_close_and_remove_empty(&dlr_db, &dlr_db_lock, kName);
}

long long dlr_tc_count(void)
{
    zorv::NoCancel nc;
    mutex_lock(dlr_db_lock);
    long long n = dlr_db ? (long long)tchdbrnum(dlr_db) : 0;
    mutex_unlock(dlr_db_lock);
    return n;
}

int dlr_tc_loadall(int readonly)
{
    if (!dlr_db)
        return 0;
    // without a receiver every record would be dropped and the rebuild
    // would delete them from disk
    if (!store_hooks.dlr_allow_load || !store_hooks.dlr_cache_from_load)
        return 0;
    xlog(XLOG_DEBUG | LOGFAC_DLR, "%s: dlr database has %lld entries\n", "dlr_tc_loadall",
         (long long)tchdbrnum(dlr_db));
    TCHDB *rebuild = nullptr;
    if (!readonly) {
        // a rebuild file left by an interrupted start holds nothing of value
        tc_remove(DLR_TC_REBUILD_NAME);
        if (tc_init2(DLR_TC_REBUILD_NAME, &rebuild, 0, 0) != 0 || !rebuild) {
            xlog(XLOG_ERROR | LOGFAC_DLR,
                 "%s: could not open the rebuild file, loading without rebuilding\n",
                 "dlr_tc_loadall");
            tc_close(rebuild);
            rebuild = nullptr;
            readonly = 1;
        }
    }
    time_t now = xgetsecs2("dlr_tc_loadall");
    bool corrupt = false, copy_failed = false;
    int loaded = 0, skipped = 0;
    // a walk that stops at an unreadable record counts as a corrupt record:
    // the file is rebuilt from what was read
    if (!tc_walk_with(dlr_db, "dlr_tc_loadall", kName, [&](const char *key, int klen,
                                                           const char *value, int vlen) {
        dlr_t *dlr = dlr_create();
        dlr->id = xstrndup(key, klen);
        if (storage_unpack_dlr(dlr, value, vlen) != 0) {
            corrupt = true;
            skipped++;
            dlr_free(dlr);
        } else if (store_hooks.dlr_allow_load(dlr, now)) {
            if (rebuild && !copy_failed && !tchdbput(rebuild, key, klen, value, vlen)) {
                xlog(XLOG_ERROR | LOGFAC_DLR, "%s: could not copy dlr %s: error %d\n",
                     "dlr_tc_loadall", dlr->id, tchdbecode(rebuild));
                copy_failed = true;
            }
            // where copies lie is known only now, not from the stored flags
            dlr->flags = (dlr->flags & ~DLR_FLAG_IN_LDB) | DLR_FLAG_IN_TC;
            store_hooks.dlr_cache_from_load(dlr);
            loaded++;
        } else {
            skipped++;
            dlr_free(dlr);
        }
        report_progress(loaded, skipped);
    }))
        corrupt = true;
    int rc = 0;
    if (rebuild && copy_failed) {
        // an incomplete copy must never replace the file
        tc_close(rebuild);
        tc_remove(DLR_TC_REBUILD_NAME);
        rebuild = nullptr;
        readonly = 1;
    }
    if (rebuild) {
        std::string from = path_of(DLR_TC_REBUILD_NAME), to = path_of(kName);
        bool synced = tchdbsync(rebuild);
        tc_close(rebuild);
        synced = synced && sync_path(from, false);
        zorv::NoCancel nc;
        mutex_lock(dlr_db_lock);
        if (synced && rename(from.c_str(), to.c_str()) == 0) {
            sync_path(dir_of(to), true);
            tc_close(dlr_db);
            dlr_db = nullptr;
            mutex_unlock(dlr_db_lock);
            rc = dlr_tc_init();
        } else {
            mutex_unlock(dlr_db_lock);
            xlog(XLOG_ERROR | LOGFAC_DLR, "%s: could not replace `%s' by the rebuilt file\n",
                 "dlr_tc_loadall", to.c_str());
            unlink(from.c_str());
        }
    } else if (readonly && corrupt && store_hooks.dlr_flush) {
        // the file is rewritten from memory; it replaces the old one only
        // when every record was written again
        zorv::NoCancel nc;
        mutex_lock(dlr_db_lock);
        rc = tc_recreate(kName, &dlr_db);
        mutex_unlock(dlr_db_lock);
        if (rc == 0) {
            int flushed = store_hooks.dlr_flush(1);
            mutex_lock(dlr_db_lock);
            if (flushed != 0 || tc_recreate_complete(kName, &dlr_db) != 0) {
                tc_close(dlr_db);
                dlr_db = nullptr;
                rc = -1;
            }
            mutex_unlock(dlr_db_lock);
        }
        if (!dlr_db)
            dlr_tc_init();
    }
    xlog(XLOG_INFO | LOGFAC_DLR, "%s: loaded %lld entries\n", "dlr_tc_loadall", dlr_tc_count());
    return rc;
}

} // extern "C"
