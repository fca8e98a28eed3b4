// Doubles of the message store's calls (a test that names "qe-db" on its
// "// zorv-real:" line links the module instead): each call is recorded
// with its arguments and answers 0 or NULL unless the test answered it;
// the store keeps the queues in memory (1).
#include "qe-db.h"
#include "queue.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

int qe_db_getid(QE *qe) { return (int)rec(__func__, 0, qe); }
QE *qe_db_next(struct qe_match_t *m) { return recp<QE>(__func__, m); }
int qe_db_queue_internally(void) { return (int)rec(__func__, 1); }
int qe_db_writes_join_reads(void) { return (int)rec(__func__, 1); }
int qe_db_queuesize(struct connector_t *c) { return (int)rec(__func__, 0, c); }
int qe_db_queuesize_cc(struct connectorchild_t *cc, const char *u) { return (int)rec(__func__, 0, cc, u); }
int qe_db_collect(struct connectorchild_t *cc, qe_db_collect_func_t f, const char *c, const char *u, struct qe_match_t *m) { return (int)rec(__func__, 0, cc, (void *)f, c, u, m); }
QE *qe_db_extractid(struct connector_t *c, int n, int a, int s, const char *t) { return recp<QE>(__func__, c, n, a, s, t); }
QE *qe_db_find(struct qe_match_t *m) { return recp<QE>(__func__, m); }
int qe_db_move(struct connectorchild_t *cc, void *a) { return (int)rec(__func__, 0, cc, a); }
int qe_db_expire(void) { return (int)rec(__func__, 0); }
int qe_db_reroute(void *a) { return (int)rec(__func__, 0, a); }
// as the service's release: the memory goes, the stored copy stays
void qe_db_release(QE *qe) { rec(__func__, 0, qe); qe_free0(qe); }
int qe_db_remove(QE *qe, void *a) { return (int)rec(__func__, 0, qe, a); }
int qe_db_save(struct connector_t *c, QE *qe, vbuf_t *b) { return (int)rec(__func__, 0, c, qe, b); }
void qe_db_setbackend(backend_t b) { rec(__func__, 0, (int)b); }
void qe_db_use_service(struct service_t *s) { rec(__func__, 0, (void *)s); }
void qe_db_setops(const qe_db_ops_t *o, int q) { rec(__func__, 0, (const void *)o, q); }
void qe_db_getops(qe_db_ops_t *o) { rec(__func__, 0, (void *)o); }
int qe_db_init(void) { return (int)rec(__func__, 0); }
void qe_db_shutdown(void) { rec(__func__, 0); }
int qe_db_loadall(void) { return (int)rec(__func__, 0); }
int qe_export(FILE *f) { return (int)rec(__func__, 0, (void *)f); }
int qe_db_cleanup(void) { return (int)rec(__func__, 0); }
int qe_db_clear(void) { return (int)rec(__func__, 0); }
int qe_db_pack_and_store(struct connector_t *c, QE *qe, vbuf_t *b, qe_db_store_func_t) { return (int)rec(__func__, 0, c, qe, b); }
QE *qe_db_unpack_qe(const char *, int, time_t, vbuf_t *) { return recp<QE>(__func__); }
int qe_db_add_from_data(const char *, int, const char *, int, time_t, qe_db_load_func_t, void *, int) { return (int)rec(__func__, 0); }
int qe_db_save_all(void) { return (int)rec(__func__, 0); }

} // extern "C"
