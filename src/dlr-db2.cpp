// Null delivery-report store for the management tools: records stay in
// memory only (dlr_db_queue_internally says so) and nothing is stored or
// found. Stands for dlr-db, dlr-tc and dlr-leveldb.
#include "dlr-db.h"

extern "C" {

void dlr_db_setbackend(backend_t) {}
int dlr_db_init(void)
{
    return 0;
}
void dlr_db_shutdown(void) {}
int dlr_db_save(dlr_t *)
{
    return 0;
}
int dlr_db_remove(dlr_t *)
{
    return 0;
}
int dlr_db_loadall(int)
{
    return 0;
}
int dlr_db_cleanup(void)
{
    return 0;
}
// the records are kept in memory
int dlr_db_queue_internally(void)
{
    return 1;
}
dlr_t *dlr_db_extractbyid(const char *)
{
    return nullptr;
}
dlr_t *dlr_db_extract(void *, const char *, int)
{
    return nullptr;
}
int dlr_db_expire(void)
{
    return 0;
}
int dlr_db_delete(void *)
{
    return 0;
}
int dlr_db_delete_for_user(struct connectorchild_t *)
{
    return 0;
}
// nothing is stored, so nothing is queued
int dlr_db_queue_save(dlr_t *, unsigned long long)
{
    return 0;
}
int dlr_db_queue_remove(dlr_t *, unsigned long long)
{
    return 0;
}
int dlr_db_has_queued(void)
{
    return 0;
}
int dlr_db_commit(void (*)(const char *, unsigned long long, int))
{
    return 0;
}

} // extern "C"
