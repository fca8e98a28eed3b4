/*
 * Forwards keyword-session storage calls to whichever back end is selected, through one shared
 * table of function pointers. The setters replace that table as a whole, and the other calls look
 * up their pointer in it at the moment they run. An operation the table leaves null does nothing
 * and yields 0 or a null session. The back end should be chosen before kwsession_db_init, because
 * a later switch would send the shutdown to a different back end than the one initialised.
 */
#include "kwsession-db.h"

#include "kwsession-file.h"
#include "kwsession-leveldb.h"
#include "kwsession-tc.h"

namespace {

// The operations of each back end. The hash-file and LevelDB record
// modules fill their rows; the keyword-session module's in-memory index
// answers add, find, update, release and expire for both, and the old
// spool file's removal is the file module's.
const kwsession_db_ops_t tc_ops = {
    .init = kwsession_tc_init,
    .shutdown = kwsession_tc_shutdown,
    .save = kwsession_tc_save,
    .remove = kwsession_tc_remove,
    .loadall = kwsession_tc_loadall,
    .file_remove = kwsession_file_remove,
};
const kwsession_db_ops_t leveldb_ops = {
    .init = kwsession_leveldb_init,
    .shutdown = kwsession_leveldb_shutdown,
    .save = kwsession_leveldb_save,
    .remove = kwsession_leveldb_remove,
    .loadall = kwsession_leveldb_loadall,
    .file_remove = kwsession_file_remove,
};

// A copy, not a pointer, so replacing it leaves the two constant tables intact.
kwsession_db_ops_t ops = tc_ops; // the hash file until the setter runs

} // namespace

extern "C" {

void kwsession_db_setbackend(backend_t backend)
{
    // Any other backend value keeps the current table.
    if (backend == BACKEND_TC)
        ops = tc_ops;
    else if (backend == BACKEND_LEVELDB)
        ops = leveldb_ops;
}

void kwsession_db_setops(const kwsession_db_ops_t *o)
{
    // The caller's table is copied and need not outlive the call. Null empties the table, turning
    // each operation into its default.
    ops = o ? *o : kwsession_db_ops_t{};
}

void kwsession_db_getops(kwsession_db_ops_t *o)
{
    if (o)
        *o = ops;
}

int kwsession_db_init(void)
{
    return ops.init ? ops.init() : 0;
}

void kwsession_db_shutdown(void)
{
    if (ops.shutdown)
        ops.shutdown();
}

int kwsession_db_save(kwsession_t *session)
{
    return ops.save ? ops.save(session) : 0;
}

int kwsession_db_remove(kwsession_t *session)
{
    if (!session)
        return 0;
    // Independent of the record removal below: a session flagged for both the file and a record
    // store has both removed. The result of the file removal is not reported.
    if ((session->flags & KWSESSION_FLAG_FILE) && ops.file_remove)
        ops.file_remove(session);
    // A session without a record-store flag has no record to remove, which counts as success.
    if (!(session->flags & (KWSESSION_FLAG_TC | KWSESSION_FLAG_LDB)) || !ops.remove)
        return 0;
    return ops.remove(session);
}

int kwsession_db_loadall(void)
{
    return ops.loadall ? ops.loadall() : 0;
}

void kwsession_db_add(const char *sourceaddr, const char *destaddr, struct routetarget_t *target,
                      int lifetime)
{
    if (ops.add)
        ops.add(sourceaddr, destaddr, target, lifetime);
}

kwsession_t *kwsession_db_find(const char *sourceaddr, const char *destaddr)
{
    // Callers must expect null both for no match and for a table without a find operation.
    return ops.find ? ops.find(sourceaddr, destaddr) : nullptr;
}

void kwsession_db_update(kwsession_t *session)
{
    if (ops.update)
        ops.update(session);
}

void kwsession_db_release(kwsession_t *session)
{
    if (ops.release)
        ops.release(session);
}

int kwsession_db_expire(time_t now)
{
    return ops.expire ? ops.expire(now) : 0;
}

int kwsession_db_cleanup(void)
{
    return ops.cleanup ? ops.cleanup() : 0;
}

int kwsession_db_clear(void)
{
    return ops.clear ? ops.clear() : 0;
}

void kwsession_db_export(FILE *)
{
}

} // extern "C"
