/*
 * Forwards each storage call to the back end chosen at run time, through a table of function
 * pointers. The current table, ops, is a file-wide copy of either tc_ops or leveldb_ops, and
 * sat_db_setbackend swaps it whole. The wrappers add no logic of their own beyond a test for a
 * null slot, so arguments and results pass through unchanged.
 */
#include "sat-db.h"

#include "sat-leveldb.h"
#include "sat-tc.h"

namespace {

// Both back ends share the index (lists, maps, expiry) of the hash-file
// module; they differ in where a record is written, deleted and loaded.
const sat_db_ops_t tc_ops = {
    .init = sat_tc_init,
    .shutdown = sat_tc_shutdown,
    .pool_init = sat_tc_pool_init,
    .pool_clear = sat_tc_pool_clear,
    .save = sat_tc_save,
    .save_data = sat_tc_save_data,
    .remove = sat_tc_remove,
    .remove_entry = sat_tc_remove_entry,
    .loadall = sat_tc_loadall,
    .expire = sat_tc_expire,
    .create = sat_tc_create,
    .restore = sat_tc_restore,
    .persist = sat_tc_persist,
    .add_if_new = sat_tc_add_if_new,
    .clear = nullptr,
};
// Only init, shutdown, save_data, remove_entry and loadall differ from tc_ops; the other filled
// slots point to the same sat_tc functions, so a change to one of those affects both back ends.
const sat_db_ops_t leveldb_ops = {
    .init = sat_leveldb_init,
    .shutdown = sat_leveldb_shutdown,
    .pool_init = sat_tc_pool_init,
    .pool_clear = sat_tc_pool_clear,
    .save = sat_tc_save,
    .save_data = sat_leveldb_save_data,
    .remove = sat_tc_remove,
    .remove_entry = sat_leveldb_remove_entry,
    .loadall = sat_leveldb_loadall,
    .expire = sat_tc_expire,
    .create = sat_tc_create,
    .restore = sat_tc_restore,
    .persist = sat_tc_persist,
    .add_if_new = sat_tc_add_if_new,
    .clear = nullptr,
};

sat_db_ops_t ops = tc_ops; // the hash file until the setter runs

} // namespace

extern "C" {

// Call this before sat_db_init: a later switch would send shutdown and record calls to a back end
// whose init never ran. The table is copied without a lock, and a value other than the two known
// ones keeps the current choice.
void sat_db_setbackend(backend_t backend)
{
    if (backend == BACKEND_TC)
        ops = tc_ops;
    else if (backend == BACKEND_LEVELDB)
        ops = leveldb_ops;
}

int sat_db_init(void)
{
    // A null slot yields 0, here and in the other wrappers that return int, so a caller can't tell
    // it from a back end that returned 0.
    return ops.init ? ops.init() : 0;
}

int sat_db_shutdown(void)
{
    return ops.shutdown ? ops.shutdown() : 0;
}

void sat_db_pool_init(satpool_t *pool)
{
    if (ops.pool_init)
        ops.pool_init(pool);
}

void sat_db_pool_clear(satpool_t *pool)
{
    if (ops.pool_clear)
        ops.pool_clear(pool);
}

int sat_db_save(satentry_t *entry)
{
    return ops.save ? ops.save(entry) : 0;
}

int sat_db_save_data(satentry_t *entry, const vbuf_t *data)
{
    return ops.save_data ? ops.save_data(entry, data) : 0;
}

int sat_db_remove(satentry_t *entry, int fromexpire)
{
    return ops.remove ? ops.remove(entry, fromexpire) : 0;
}

void sat_db_remove_entry(satentry_t *entry)
{
    if (ops.remove_entry)
        ops.remove_entry(entry);
}

int sat_db_loadall(void)
{
    return ops.loadall ? ops.loadall() : 0;
}

int sat_db_expire(time_t now)
{
    return ops.expire ? ops.expire(now) : 0;
}

int sat_db_create(struct connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const vbuf_t *destaddr, const char *destkey)
{
    return ops.create ? ops.create(cc, qe, pool, sourceaddr, destaddr, destkey) : 0;
}

void sat_db_restore(struct connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                    const char *destkey)
{
    if (ops.restore)
        ops.restore(cc, pool, info, destkey);
}

void sat_db_persist(satarg_t *arg)
{
    if (ops.persist)
        ops.persist(arg);
}

int sat_db_add_if_new(satpool_t *pool, const char *destkey, satentry_t *entry)
{
    return ops.add_if_new ? ops.add_if_new(pool, destkey, entry) : 0;
}

int sat_db_clear(void)
{
    // The clear slot is null in both tables, so this returns 0 whichever back end is set.
    return ops.clear ? ops.clear() : 0;
}

void sat_db_export(FILE *)
{
}

} // extern "C"
