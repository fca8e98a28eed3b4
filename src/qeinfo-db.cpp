/*
 * Forwards route-log info calls through one table of function pointers, so callers need not know
 * which store holds the records. Replacing the table neither shuts down the old store nor opens
 * the new one, so the choice belongs before qeinfo_db_init.
 */
#include "qeinfo-db.h"

namespace {

const qeinfo_db_ops_t tc_ops = {qeinfo_tc_init, qeinfo_tc_shutdown, qeinfo_tc_update,
                                qeinfo_tc_set_status, qeinfo_tc_find, qeinfo_tc_trim, nullptr};
const qeinfo_db_ops_t leveldb_ops = {qeinfo_leveldb_init,       qeinfo_leveldb_shutdown,
                                     qeinfo_leveldb_update,     qeinfo_leveldb_set_status,
                                     qeinfo_leveldb_find,       qeinfo_leveldb_trim,
                                     nullptr};

qeinfo_db_ops_t ops = tc_ops; // the B+tree file until the setter runs

} // namespace

extern "C" {

void qeinfo_db_setbackend(backend_t backend)
{
    // Any other backend value leaves the current table in place.
    if (backend == BACKEND_TC)
        ops = tc_ops;
    else if (backend == BACKEND_LEVELDB)
        ops = leveldb_ops;
}

void qeinfo_db_setops(const qeinfo_db_ops_t *o)
{
    // Null empties the table: init then returns 0 as on success, find returns 0, and the other
    // calls do nothing.
    ops = o ? *o : qeinfo_db_ops_t{};
}

void qeinfo_db_getops(qeinfo_db_ops_t *o)
{
    if (o)
        *o = ops;
}

int qeinfo_db_init(void)
{
    return ops.init ? ops.init() : 0;
}

void qeinfo_db_shutdown(void)
{
    if (ops.shutdown)
        ops.shutdown();
}

void qeinfo_db_update(QE *qe, int status)
{
    if (ops.update)
        ops.update(qe, status);
}

void qeinfo_db_set_status(const char *id, int status)
{
    if (ops.set_status)
        ops.set_status(id, status);
}

int qeinfo_db_find(const char *id, qeinfo_t *record)
{
    return ops.find ? ops.find(id, record) : 0;
}

void qeinfo_db_trim(int maxsize, time_t now)
{
    if (ops.trim)
        ops.trim(maxsize, now);
}

void qeinfo_db_clear(void)
{
    // Null in both built-in tables, so only a table given to qeinfo_db_setops can make this act.
    if (ops.clear)
        ops.clear();
}

} // extern "C"
