/*
 * Sends each keyword store operation through one table of function pointers, filled either by
 * choosing a back end or by handing in a whole table. Each wrapper tests its pointer first, so an
 * operation the table lacks does nothing and returns 0 or null, which a caller cannot tell from
 * success or an empty result. The table is shared and has no lock, so set it before other threads
 * use the store.
 */
#include "kwstore-db.h"

#include "kwstore-leveldb.h"
#include "kwstore-tc.h"

namespace {

// The operations of each back end.
const kwstore_db_ops_t tc_ops = {
    .init = kwstore_tc_init,
    .shutdown = kwstore_tc_shutdown,
    .refresh = kwstore_tc_refresh,
    .add = kwstore_tc_add,
    .get = kwstore_tc_get,
    .remove = kwstore_tc_remove,
    .get_entries = kwstore_tc_get_entries,
    .update_record = kwstore_tc_update_record,
};
// Neither table sets clear or expire, so these stay null and do nothing unless kwstore_db_setops
// supplies them.
const kwstore_db_ops_t leveldb_ops = {
    .init = kwstore_leveldb_init,
    .shutdown = kwstore_leveldb_shutdown,
    .refresh = kwstore_leveldb_refresh,
    .add = kwstore_leveldb_add,
    .get = kwstore_leveldb_get,
    .remove = kwstore_leveldb_remove,
    .get_entries = kwstore_leveldb_get_entries,
    .update_record = kwstore_leveldb_update_record,
};

kwstore_db_ops_t ops = {}; // nothing until the setter runs

} // namespace

extern "C" {

void kwstore_db_setbackend(backend_t backend)
{
    if (backend == BACKEND_TC) {
        ops = tc_ops;
    } else if (backend == BACKEND_LEVELDB) {
        ops = leveldb_ops;
    } else {
        // Any other back end switches the store off but keeps these two, which work on a handle
        // given by the caller.
        kwstore_db_ops_t kept = {};
        kept.get_entries = ops.get_entries;
        kept.update_record = ops.update_record;
        ops = kept;
    }
}

// The table is copied, so the caller's need not live on; null empties it.
void kwstore_db_setops(const kwstore_db_ops_t *o)
{
    ops = o ? *o : kwstore_db_ops_t{};
}

void kwstore_db_getops(kwstore_db_ops_t *o)
{
    if (o)
        *o = ops;
}

int kwstore_db_init(void)
{
    return ops.init ? ops.init() : 0;
}

void kwstore_db_shutdown(void)
{
    if (ops.shutdown)
        ops.shutdown();
}

void kwstore_db_refresh(dynconf3_t *dc3)
{
    if (ops.refresh)
        ops.refresh(dc3);
}

int kwstore_db_add(kwentry_t *entry, const char *source, const char *dest, const char *keyword,
                   int usesource)
{
    return ops.add ? ops.add(entry, source, dest, keyword, usesource) : 0;
}

pbuf_t *kwstore_db_get(const char *source, const char *dest, const char *keyword, int usesource)
{
    return ops.get ? ops.get(source, dest, keyword, usesource) : nullptr;
}

void kwstore_db_remove(const char *source, const char *dest, const char *keyword, int usesource)
{
    if (ops.remove)
        ops.remove(source, dest, keyword, usesource);
}

pbuf_t *kwstore_db_get_entries(void *handle, const char *key)
{
    return ops.get_entries ? ops.get_entries(handle, key) : nullptr;
}

int kwstore_db_update_record(void *handle, const char *key, const vbuf_t *value)
{
    return ops.update_record ? ops.update_record(handle, key, value) : 0;
}

int kwstore_db_clear(void)
{
    return ops.clear ? ops.clear() : 0;
}

int kwstore_db_expire(void)
{
    return ops.expire ? ops.expire() : 0;
}

} // extern "C"
