// Keyword sessions in a Tokyo Cabinet hash file.
#include "kwsession-tc.h"

#include <cstring>
#include <uuid/uuid.h>

#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "periodiclog.h"
#include "storage.h"
#include "storehooks.h"
#include "tcdriver.h"
#include "thread.h"
#include "vbuf.h"

namespace {

const char kName[] = "kwsession";
// Null while no hash file is open. Saving, removing and loading then return 0, so an absent file
// is no error to their callers.
TCHDB *kws_db = nullptr;
// lives from the first successful open to shut-down
mutex_t *kws_db_lock = nullptr;

const char *text(const char *s)
{
    return s ? s : "";
}

} // namespace

extern "C" {

// The uuid is the record's key. Once made it is kept, so later saves overwrite the same record
// instead of adding one.
void kwsession_ensure_uuid(kwsession_t *s)
{
    if (s->uuid)
        return;
    s->uuid = (unsigned char *)zorv_malloc(KWSESSION_UUID_SIZE);
    uuid_generate(s->uuid);
}

// The session is handed to the hook and not touched afterwards, even when the hook refuses it, so
// the hook has to dispose of it.
int kwsession_db_add_from_data(const char *key, int keylen, const char *value, int length,
                               int flags)
{
    // keys written by this system are always the 16-byte uuid
    if (keylen != KWSESSION_UUID_SIZE || !store_hooks.kwsessions_add_entry)
        return -1;
    kwsession_t *s = storage_unpack_kwsession(value, length);
    if (!s)
        return -1;
    // Taking the uuid from the record's key makes later saves and removals of this session reach
    // the same record.
    s->uuid = (unsigned char *)zorv_malloc(KWSESSION_UUID_SIZE);
    memcpy(s->uuid, key, KWSESSION_UUID_SIZE);
    s->flags |= flags;
    periodic_log("loaded kwsession entry from the database", "");
    return store_hooks.kwsessions_add_entry(s) == 0 ? 0 : -1;
}

// With the lowest bit of flags set, only an existing file is wanted and the result is always 0;
// the LevelDB store starts this way when it looks for an old hash file. A call while the file is
// open leaves it open.
int kwsession_tc_init2(int flags)
{
    int rc = 0;
    if (!kws_db)
        rc = tc_init2(kName, &kws_db, 0, (flags & 1) ? TC_INIT_EXISTING : 0);
    if (kws_db && !kws_db_lock)
        kws_db_lock = mutex_create2("kwsession_tc_init2");
    return (flags & 1) ? 0 : rc;
}

int kwsession_tc_init(void)
{
    return kwsession_tc_init2(0);
}

// No other thread may still be using the store here, because the lock goes before the database it
// guards.
void kwsession_tc_shutdown(void)
{
    mutex_destroy(kws_db_lock);
    kws_db_lock = nullptr;
    tc_close(kws_db);
    kws_db = nullptr;
}

int kwsession_tc_save(kwsession_t *s)
{
    if (!s || !kws_db)
        return 0;
    kwsession_ensure_uuid(s);
    xlog(XLOG_DEBUG2, "%s: save entry from %s to %s\n", "kwsession_tc_save", text(s->sourceaddr),
         text(s->destaddr));
    char inline_buf[1024];
    vbuf_t v;
    vbuf_initbuf(&v, inline_buf, sizeof inline_buf);
    storage_pack_kwsession(&v, s);
    bool ok = true;
    {
        // Declared before the lock is taken and destroyed after it is released, so a thread is not
        // cancelled while it holds the mutex.
        zorv::NoCancel nc;
        mutex_lock(kws_db_lock);
        // kws_db is tested again because kwsession_tc_loadall can close and clear it under the
        // lock after the first, unlocked test.
        ok = kws_db && tc_put(kws_db, s->uuid, KWSESSION_UUID_SIZE, v.ptr, v.len);
        mutex_unlock(kws_db_lock);
    }
    vbuf_freeptr(&v);
    if (!ok) {
        xlog(XLOG_ERROR, "%s: could not save kwsession %.*s\n", "kwsession_tc_save",
             KWSESSION_UUID_SIZE, (const char *)s->uuid);
        return -1;
    }
    s->flags |= KWSESSION_FLAG_TC | KWSESSION_FLAG_LDB;
    return 0;
}

int kwsession_tc_remove(kwsession_t *s)
{
    if (!s || !kws_db || !s->uuid || !(s->flags & KWSESSION_FLAG_TC))
        return 0;
    xlog(XLOG_DEBUG, "%s: enter uuid at %p\n", "kwsession_tc_remove", (void *)s->uuid);
    bool ok;
    {
        zorv::NoCancel nc;
        mutex_lock(kws_db_lock);
        // A record that is already gone (TCENOREC) or a closed database counts as removed, so the
        // flag is cleared and the removal is not tried again.
        ok = !kws_db || tc_out(kws_db, s->uuid, KWSESSION_UUID_SIZE) ||
             tchdbecode(kws_db) == TCENOREC;
        mutex_unlock(kws_db_lock);
    }
    if (!ok) {
        xlog(XLOG_ERROR, "%s: could not remove kwsession\n", "kwsession_tc_remove");
        return -1;
    }
    s->flags &= ~KWSESSION_FLAG_TC;
    return 0;
}

void kwsession_tc_remove_if_empty(void)
{
    if (kws_db_lock)
        tc_close_and_remove_empty(&kws_db, &kws_db_lock, kName);
}

long long kwsession_tc_count(void)
{
    zorv::NoCancel nc;
    mutex_lock(kws_db_lock);
    long long n = kws_db ? (long long)tchdbrnum(kws_db) : 0;
    mutex_unlock(kws_db_lock);
    return n;
}

// One refused record, or a walk that stops early, leads to a rebuild of the whole file from the
// sessions in memory. Without the save_all hook the file stays as it is.
int kwsession_tc_loadall(void)
{
    if (!kws_db || !store_hooks.kwsessions_add_entry)
        return 0;
    xlog(XLOG_DEBUG2, "%s: enter\n", "kwsession_tc_loadall");
    bool refused = false;
    // a walk that stops at an unreadable record is rebuilt like a refusal
    if (!tc_walk_with(kws_db, "kwsession_tc_loadall", kName,
                      [&](const char *key, int klen, const char *value, int vlen) {
                          if (kwsession_db_add_from_data(key, klen, value, vlen,
                                                         KWSESSION_FLAG_TC) != 0)
                              refused = true;
                      }))
        refused = true;
    if (!refused || !store_hooks.kwsessions_save_all)
        return 0;
    // rewritten from memory; the new file replaces the old one only when
    // every session was written again
    zorv::NoCancel nc;
    mutex_lock(kws_db_lock);
    int rc = tc_recreate(kName, &kws_db);
    // The lock is dropped here because the saves made through the hook may take it again in
    // kwsession_tc_save.
    mutex_unlock(kws_db_lock);
    if (rc == 0) {
        rc = store_hooks.kwsessions_save_all();
        mutex_lock(kws_db_lock);
        if (rc != 0 || tc_recreate_complete(kName, &kws_db) != 0) {
            tc_close(kws_db);
            kws_db = nullptr;
            rc = -1;
        }
        mutex_unlock(kws_db_lock);
    }
    // The database is opened again by its normal name so that later saves have a store, but rc
    // still reports the failure.
    if (!kws_db)
        tc_init2(kName, &kws_db, 0, 0);
    return rc;
}

} // extern "C"
