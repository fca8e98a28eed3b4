// Null reply-address pools for the management tools: no pool exists, so no
// address is replaced or restored. Stands for the pools, their entries and
// their stores (sat, satentry, sat-db, sat-tc, sat-leveldb).
#include "sat-db.h"
#include "sat.h"

extern "C" {

int sat_create(struct connectorchild_t *, QE *, int, vbuf_t *, vbuf_t *)
{
    return 0;
}
int sat_restore(struct connectorchild_t *, QE *, int, vbuf_t *, vbuf_t *)
{
    return 0;
}
satpool_t *satpool_find(const char *)
{
    return nullptr;
}
satentry_t *satentry_create(void)
{
    return nullptr;
}
void satentry_free(satentry_t *) {}
int sat_add_entry(satpool_t *, const char *, satentry_t *, time_t)
{
    return 0;
}
void sat_db_setbackend(backend_t) {}
int sat_db_save(satentry_t *)
{
    return 0;
}
int satentry_isexpired(satentry_t *, time_t)
{
    return 0;
}
void satentry_populate_from_qe(struct connectorchild_t *, QE *, satpool_t *, satentry_t *,
                               const vbuf_t *)
{
}
const char *sat_find_free_number(struct connectorchild_t *, satpool_t *, int, int *,
                                 int (*)(const char *, void *), void *)
{
    return nullptr;
}
void sat_buildkey(vbuf_t *, const char *, const char *) {}
int satpool_size(satpool_t *)
{
    return 0;
}
void satentry_remove(satentry_t *, int) {}
void satentry_copy_to_qe(struct connectorchild_t *, satpool_t *, satinfo_t *, satentry_t *) {}
void satentry_persist(satentry_t *, satarg_t *) {}
void sat_for_all_pools(void (*)(satpool_t *, void *), void *) {}
void satentry_expire(satentry_t *) {}

} // extern "C"
