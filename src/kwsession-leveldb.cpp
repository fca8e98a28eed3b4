// Keyword sessions in LevelDB, draining an old hash file of the same store.
#include "kwsession-leveldb.h"

#include "kwsession-tc.h"
#include "ldb.h"
#include "log.h"
#include "storage.h"
#include "storehooks.h"
#include "vbuf.h"

namespace {

const char kName[] = "kwsession";
ldb_t *kws_ldb = nullptr;

void drop_hash_copy(kwsession_t *s)
{
    if (!(s->flags & KWSESSION_FLAG_TC))
        return;
    kwsession_tc_remove(s);
    kwsession_tc_remove_if_empty();
}

void load_one(const char *key, size_t keylen, const char *value, size_t valuelen, time_t, void *)
{
    // sessions that do not decode are skipped and stay in the database
    kwsession_db_add_from_data(key, (int)keylen, value, (int)valuelen, KWSESSION_FLAG_LDB);
}

const char *text(const char *s)
{
    return s ? s : "";
}

} // namespace

extern "C" {

int kwsession_leveldb_init(void)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", "kwsession_leveldb_init");
    kwsession_tc_init2(1);
    if (!kws_ldb)
        kws_ldb = ldb_open(kName);
    return kws_ldb ? 0 : -1;
}

void kwsession_leveldb_shutdown(void)
{
    xlog(XLOG_DEBUG, "%s: enter with db at %p\n", "kwsession_leveldb_shutdown", (void *)kws_ldb);
    kwsession_tc_shutdown();
    ldb_close(kws_ldb);
    kws_ldb = nullptr;
}

int kwsession_leveldb_save(kwsession_t *s)
{
    if (!s || !kws_ldb)
        return -1;
    kwsession_ensure_uuid(s);
    xlog(XLOG_DEBUG2, "%s: save entry from %s to %s\n", "kwsession_leveldb_save",
         text(s->sourceaddr), text(s->destaddr));
    char inline_buf[1024];
    vbuf_t v;
    vbuf_initbuf(&v, inline_buf, sizeof inline_buf);
    storage_pack_kwsession(&v, s);
    int rc = ldb_update_record2(kws_ldb, (const char *)s->uuid, KWSESSION_UUID_SIZE, &v);
    vbuf_freeptr(&v);
    if (rc == 0) {
        drop_hash_copy(s);
        s->flags &= ~KWSESSION_FLAG_TC;
        s->flags |= KWSESSION_FLAG_LDB;
    }
    return rc;
}

int kwsession_leveldb_remove(kwsession_t *s)
{
    xlog(XLOG_DEBUG, "%s: enter uuid at %p\n", "kwsession_leveldb_remove",
         s ? (void *)s->uuid : nullptr);
    if (!s || !s->uuid)
        return 0;
    drop_hash_copy(s);
    if (!kws_ldb || !(s->flags & KWSESSION_FLAG_LDB))
        return 0;
    int rc = ldb_update_record2(kws_ldb, (const char *)s->uuid, KWSESSION_UUID_SIZE, nullptr);
    if (rc == 0)
        s->flags &= ~KWSESSION_FLAG_LDB;
    return rc;
}

int kwsession_leveldb_loadall(void)
{
    if (!store_hooks.kwsessions_add_entry)
        return 0;
    // Sessions of the old file that could not be kept in it stay marked as
    // stored there, where their removals would never arrive: the start
    // fails, as it does on the hash file alone.
    int rc = kwsession_tc_loadall() == 0 ? 0 : -1;
    kwsession_tc_remove_if_empty();
    ldb_foreach(kws_ldb, load_one, nullptr);
    return rc;
}

} // extern "C"
