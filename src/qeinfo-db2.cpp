// Null route log and route-log information store for the management
// tools: no message status is recorded or found. Stands for the route log
// (routelog) and the info records and their stores (qeinfo, qeinfo-db,
// qeinfo-tc, qeinfo-leveldb).
#include "qeinfo-db.h"
#include "routelog.h"

extern "C" {

void qeinfo_db_setbackend(backend_t) {}
int qeinfo_db_init(void)
{
    return 0;
}
void qeinfo_db_shutdown(void) {}
void qeinfo_db_update(QE *, int) {}
void qeinfo_db_set_status(const char *, int) {}
// 0: no record (the caller's record stays as it was)
int qeinfo_db_find(const char *, qeinfo_t *)
{
    return 0;
}
void qeinfo_db_trim(int, time_t) {}

void routelog_add(QE *, int, const char *, int, int) {}
void routelog_update(QE *, int, const char *, int, int) {}
void routelog_updatestatus(const char *, struct dlrinfo_t *, int, int) {}
void routelog_updatestatus_values(const char *, int, int, int) {}
routelogentry_t *routelog_find(const char *)
{
    return nullptr;
}
void routelogentry_free(routelogentry_t *) {}

} // extern "C"
