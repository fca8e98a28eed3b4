// Stand-in until the module's own issue lands (see qe-db.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
// The queues are kept in memory, as with the file stores.
#include "qe-db.h"

#include "queue.h"

extern "C" {

int qe_db_save(struct connector_t *, QE *, vbuf_t *) { return 0; }
int qe_db_getid(QE *) { return 0; }
QE *qe_db_next(struct qe_match_t *) { return nullptr; }
int qe_db_queue_internally(void) { return 1; }
int qe_db_queuesize(struct connector_t *) { return 0; }
int qe_db_queuesize_cc(struct connectorchild_t *, const char *) { return 0; }
int qe_db_collect(struct connectorchild_t *, qe_db_collect_func_t, const char *, const char *,
                  struct qe_match_t *)
{
    return 0;
}
QE *qe_db_extractid(struct connector_t *, int, int, int, const char *) { return nullptr; }
QE *qe_db_find(struct qe_match_t *) { return nullptr; }
int qe_db_move(struct connectorchild_t *, void *) { return 0; }
void qe_db_release(QE *) {}

} // extern "C"
