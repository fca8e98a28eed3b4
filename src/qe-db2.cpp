// Null message store for the management tools: entries are kept in memory
// only (qe_db_queue_internally says so); nothing is stored, found or
// counted. Stands for qe-db, qe-tc, qe-leveldb and service-qe.
#include "qe-db.h"

extern "C" {

void qe_db_setbackend(backend_t) {}
int qe_db_init(void)
{
    return 0;
}
void qe_db_shutdown(void) {}
// an entry gets no id from a tool; the daemon numbers what it accepts
int qe_db_getid(QE *)
{
    return 0;
}
int qe_db_save(struct connector_t *, QE *, vbuf_t *)
{
    return 0;
}
int qe_db_remove(QE *, void *)
{
    return 0;
}
int qe_db_loadall(void)
{
    return 0;
}
int qe_db_cleanup(void)
{
    return 0;
}
int qe_export(FILE *)
{
    return 0;
}
QE *qe_db_find(struct qe_match_t *)
{
    return nullptr;
}
// the queues are kept in memory
int qe_db_queue_internally(void)
{
    return 1;
}
int qe_db_writes_join_reads(void)
{
    return 0;
}
QE *qe_db_extractid(struct connector_t *, int, int, int, const char *)
{
    return nullptr;
}
void qe_db_release(QE *) {}
int qe_db_collect(struct connectorchild_t *, qe_db_collect_func_t, const char *, const char *,
                  struct qe_match_t *)
{
    return 0;
}
QE *qe_db_next(struct qe_match_t *)
{
    return nullptr;
}
int qe_db_queuesize(struct connector_t *)
{
    return 0;
}
int qe_db_queuesize_cc(struct connectorchild_t *, const char *)
{
    return 0;
}
int qe_db_move(struct connectorchild_t *, void *)
{
    return 0;
}
int qe_db_expire(void)
{
    return 0;
}
int qe_db_reroute(void *)
{
    return 0;
}

} // extern "C"
