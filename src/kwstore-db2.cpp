// Null keyword store back end for the management tools: no cross
// reference is kept or found. Stands for kwstore-db, kwstore-tc and
// kwstore-leveldb.
#include "kwstore-db.h"
#include "kwstore-tc.h"

extern "C" {

// the defaults of the daemon's settings; nothing is stored against them
int kwstore_expires = 259200;
int kwstore_maxentries = -1;

void kwstore_db_setbackend(backend_t) {}
int kwstore_db_init(void)
{
    return 0;
}
void kwstore_db_shutdown(void) {}
void kwstore_db_refresh(dynconf3_t *) {}
int kwstore_db_add(kwentry_t *, const char *, const char *, const char *, int)
{
    return 0;
}
pbuf_t *kwstore_db_get(const char *, const char *, const char *, int)
{
    return nullptr;
}
void kwstore_db_remove(const char *, const char *, const char *, int) {}
pbuf_t *kwstore_db_get_entries(void *, const char *)
{
    return nullptr;
}
int kwstore_db_update_record(void *, const char *, const vbuf_t *)
{
    return 0;
}
void kwstore_tc_build_key(vbuf_t *, const char *, const char *, int) {}

} // extern "C"
