#include "dlr-db.h"

#include "dlr-leveldb.h"
#include "dlr-tc.h"

namespace {

// The operations of each back end; the in-memory search of the
// delivery-report module answers extract for both.
const dlr_db_ops_t tc_ops = {
    .init = dlr_tc_init,
    .shutdown = dlr_tc_shutdown,
    .save = dlr_tc_save,
    .remove = dlr_tc_remove,
    .loadall = dlr_tc_loadall,
};
const dlr_db_ops_t leveldb_ops = {
    .init = dlr_leveldb_init,
    .shutdown = dlr_leveldb_shutdown,
    .save = dlr_leveldb_save,
    .remove = dlr_leveldb_remove,
    .loadall = dlr_leveldb_loadall,
};

// The hash file is the default until the setter runs.
dlr_db_ops_t ops = tc_ops;
int queue_internally = 1;

} // namespace

extern "C" {

void dlr_db_setbackend(backend_t backend)
{
    ops.cleanup = nullptr;
    if (backend == BACKEND_TC)
        ops = tc_ops;
    else if (backend == BACKEND_LEVELDB)
        ops = leveldb_ops;
    else
        return;
    queue_internally = 1;
}

void dlr_db_setops(const dlr_db_ops_t *o)
{
    ops = o ? *o : dlr_db_ops_t{};
}

void dlr_db_getops(dlr_db_ops_t *o)
{
    if (o)
        *o = ops;
}

int dlr_db_init(void)
{
    return ops.init ? ops.init() : 0;
}

void dlr_db_shutdown(void)
{
    if (ops.shutdown)
        ops.shutdown();
}

int dlr_db_save(dlr_t *dlr)
{
    if (!ops.save || !dlr)
        return 0;
    int rc = ops.save(dlr);
    if (rc == 0) {
        dlr->flags |= DLR_FLAG_STORED;
        dlr->flags &= ~DLR_FLAG_DIRTY;
    }
    return rc;
}

dlr_t *dlr_db_extract(void *search, const char *keyword, int keylen)
{
    return ops.extract ? ops.extract(search, keyword, keylen) : nullptr;
}

int dlr_db_remove(dlr_t *dlr)
{
    if (!ops.remove || !dlr || !(dlr->flags & DLR_FLAG_STORED))
        return 0;
    return ops.remove(dlr);
}

int dlr_db_loadall(int readonly)
{
    return ops.loadall ? ops.loadall(readonly) : 0;
}

dlr_t *dlr_db_extractbyid(const char *id)
{
    return ops.extractbyid ? ops.extractbyid(id) : nullptr;
}

int dlr_db_cleanup(void)
{
    return ops.cleanup ? ops.cleanup() : 0;
}

int dlr_db_expire(void)
{
    return ops.expire ? ops.expire() : 0;
}

int dlr_db_delete(void *query)
{
    return ops.delete_query ? ops.delete_query(query) : 0;
}

int dlr_db_delete_for_user(struct connectorchild_t *cc)
{
    return ops.delete_for_user ? ops.delete_for_user(cc) : 0;
}

int dlr_db_clear(void)
{
    return ops.clear ? ops.clear() : 0;
}

int dlr_db_queue_internally(void)
{
    return queue_internally;
}

} // extern "C"
