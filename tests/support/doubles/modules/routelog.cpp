// Double of the route log (a test that names "routelog" on its
// "// zorv-real:" line links the module instead): the framework's tests see
// the rows added and updated. routelog_find answers NULL unless set.
#include "memory.h"
#include "recorder.h"
#include "routelog.h"

using namespace zorvtest::recorder;

extern "C" {

void routelog_refresh(dynconf3_t *c) { rec(__func__, 0, c); }
int routelog_init(dynconf3_t *c) { return (int)rec(__func__, 0, c); }
void routelog_load(void) { rec(__func__, 0); }
void routelog_destroy(void) { rec(__func__, 0); }
void routelog_add(QE *qe, int s, const char *o, int b, int m) { rec(__func__, 0, qe, s, o, b, m); }
void routelog_update(QE *qe, int s, const char *o, int b, int m) { rec(__func__, 0, qe, s, o, b, m); }
void routelog_updatestatus(const char *id, struct dlrinfo_t *i, int a, int b) { rec(__func__, 0, id, i, a, b); }
void routelog_updatestatus_values(const char *id, int s, int b, int n) { rec(__func__, 0, id, s, b, n); }
routelogentry_t *routelog_find(const char *id) { return recp<routelogentry_t>(__func__, id); }
void routelogentry_free(routelogentry_t *e)
{
    rec(__func__, 0, e);
    if (!e)
        return;
    zorv_free(e->id);
    qap_oh_destroy(&e->oh);
    zorv_free(e);
}
int routelog_size(void) { return (int)rec(__func__, 0); }
int routelog_usedb(void) { return (int)rec(__func__, 0); }

} // extern "C"
