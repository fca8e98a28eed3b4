// Double of the orphan list (a test that names "orphans" on its
// "// zorv-real:" line links the module instead): every call is recorded;
// an orphan handed over is freed, as the list would in the end.
#include "memory.h"
#include "orphans.h"
#include "queue.h"
#include "recorder.h"

using namespace zorvtest::recorder;

int orphans_maxsize = -1;

extern "C" {

struct list_t *orphans_init(void) { return recp<struct list_t>(__func__); }
void orphans_refresh(struct dynconf3_t *d) { rec(__func__, 0, d); }
void orphan_add(QE *qe, int s) { rec(__func__, 0, qe, s); qe_free(qe); }
void orphans_expire(void) { rec(__func__, 0); }
int orphans_clear(struct connectorchild_t *cc) { return (int)rec(__func__, 0, cc); }
QE *orphans_extract(orphans_func_t f, void *a) { return recp<QE>(__func__, (void *)f, a); }
void orphans_foreach(orphans_func_t f, void *a, int u) { rec(__func__, 0, (void *)f, a, u); }
void orphans_unlock(void) { rec(__func__, 0); }
int orphans_size(void) { return (int)rec(__func__, 0); }
void orphans_flush(int f) { rec(__func__, 0, f); }
void orphans_reroute(void) { rec(__func__, 0); }
void orphans_cleanup(void) { rec(__func__, 0); }

} // extern "C"
