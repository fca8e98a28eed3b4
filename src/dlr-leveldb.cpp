// Delivery-report records in LevelDB. An old hash file of the same store
// is read at start-up and drained: each of its records moves to LevelDB
// when it is saved again, and the file goes with its last record.
#include "dlr-leveldb.h"

#include <cstdio>
#include <cstring>

#include "dlr-tc.h"
#include "ldb.h"
#include "log.h"
#include "memory.h"
#include "periodiclog.h"
#include "storage.h"
#include "storehooks.h"
#include "vbuf.h"

namespace {

const char kName[] = "dlr";
ldb_t *dlr_ldb = nullptr;
// The batch of the group writes, cleared after each and kept with its
// room for the next: the back end is called for one group at a time.
ldb_batch_t *group_batch = nullptr;

// the record's copy in the old hash file goes, and the file with its last
void drop_hash_copy(dlr_t *dlr)
{
    if (!(dlr->flags & DLR_FLAG_IN_TC))
        return;
    dlr_tc_remove(dlr);
    dlr_tc_remove_if_empty();
}

struct LoadState {
    int readonly;
    int loaded = 0;
    int skipped = 0;
};

void load_one(const char *key, size_t keylen, const char *value, size_t valuelen, time_t now,
              void *arg)
{
    LoadState *st = (LoadState *)arg;
    dlr_t *dlr = dlr_create();
    dlr->id = xstrndup(key, (int)keylen);
    // fields decoded before a damaged part stay in the record
    storage_unpack_dlr(dlr, value, (int)valuelen);
    if (store_hooks.dlr_allow_load(dlr, now)) {
        // where copies lie is known only now, not from the stored flags
        dlr->flags = (dlr->flags & ~DLR_FLAG_IN_TC) | DLR_FLAG_IN_LDB;
        store_hooks.dlr_cache_from_load(dlr);
        st->loaded++;
    } else {
        dlr_free(dlr);
        st->skipped++;
        if (!st->readonly)
            ldb_update_record2(dlr_ldb, key, (int)keylen, nullptr);
    }
    char suffix[64];
    snprintf(suffix, sizeof suffix, ", %d loaded %d skipped", st->loaded, st->skipped);
    periodic_log("loading DLRs from the database", suffix);
}

} // namespace

extern "C" {

int dlr_leveldb_init(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", "dlr_leveldb_init");
    dlr_tc_init2(1);
    if (!dlr_ldb)
        dlr_ldb = ldb_open(kName);
    return dlr_ldb ? 0 : -1;
}

void dlr_leveldb_shutdown(void)
{
    dlr_tc_shutdown();
    xlog(XLOG_DEBUG, "%s: enter with db at %p\n", "dlr_leveldb_shutdown", (void *)dlr_ldb);
    ldb_close(dlr_ldb);
    dlr_ldb = nullptr;
    ldb_batch_free(group_batch);
    group_batch = nullptr;
}

int dlr_leveldb_save(dlr_t *dlr)
{
    if (!dlr || !dlr->id || !dlr_ldb)
        return -1;
    xlog(XLOG_DEBUG | LOGFAC_DLR, "%s: enter id %s\n", "dlr_leveldb_save", dlr->id);
    char inline_buf[1024];
    vbuf_t v;
    vbuf_initbuf(&v, inline_buf, sizeof inline_buf);
    storage_pack_dlr(&v, dlr);
    int rc = ldb_update_record2(dlr_ldb, dlr->id, -1, &v);
    vbuf_freeptr(&v);
    if (rc == 0) {
        dlr->flags |= DLR_FLAG_IN_LDB;
        drop_hash_copy(dlr);
    }
    return rc;
}

int dlr_leveldb_remove(dlr_t *dlr)
{
    if (!dlr || !dlr->id)
        return 0;
    drop_hash_copy(dlr);
    if (!(dlr->flags & DLR_FLAG_IN_LDB) || !dlr_ldb)
        return 0;
    xlog(XLOG_DEBUG | LOGFAC_DLR, "%s: enter id %s\n", "dlr_leveldb_remove", dlr->id);
    int rc = ldb_update_record2(dlr_ldb, dlr->id, -1, nullptr);
    if (rc == 0)
        dlr->flags &= ~DLR_FLAG_IN_LDB;
    return rc;
}

void dlr_leveldb_write(dlr_db_write_t *writes, int n)
{
    if (n <= 0)
        return;
    int rc = -1;
    if (dlr_ldb) {
        if (!group_batch)
            group_batch = ldb_batch_create();
        ldb_batch_t *b = group_batch;
        for (int i = 0; i < n; i++) {
            const dlr_db_write_t &w = writes[i];
            xlog(XLOG_DEBUG | LOGFAC_DLR, "%s: enter id %s\n",
                 w.value ? "dlr_leveldb_save" : "dlr_leveldb_remove", w.id);
            if (w.value)
                ldb_batch_put(b, w.id, -1, w.value, (int)w.len);
            else if (w.flags & DLR_FLAG_IN_LDB)
                ldb_batch_delete(b, w.id, -1);
        }
        rc = ldb_batch_count(b) > 0 ? ldb_batch_write(dlr_ldb, b) : 0;
        ldb_batch_clear(b);
    }
    bool dropped = false;
    for (int i = 0; i < n; i++) {
        dlr_db_write_t &w = writes[i];
        // a removal leaves a record without a LevelDB copy alone
        w.rc = w.value || (w.flags & DLR_FLAG_IN_LDB) ? rc : 0;
        // a save that failed leaves the hash-file copy: the record is still
        // to be saved from there
        if ((w.flags & DLR_FLAG_IN_TC) && (!w.value || w.rc == 0)) {
            dlr_t copy{};
            copy.id = (char *)w.id;
            copy.flags = DLR_FLAG_IN_TC;
            dlr_tc_remove(&copy);
            dropped = true;
        }
    }
    if (dropped)
        dlr_tc_remove_if_empty();
}

int dlr_leveldb_loadall(int readonly)
{
    xlog(XLOG_DEBUG, "%s: enter\n", "dlr_leveldb_loadall");
    if (!store_hooks.dlr_allow_load || !store_hooks.dlr_cache_from_load)
        return 0;
    dlr_tc_loadall(readonly);
    dlr_tc_remove_if_empty();
    LoadState st{readonly};
    ldb_foreach(dlr_ldb, load_one, &st);
    return 0;
}

} // extern "C"
