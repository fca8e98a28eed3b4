// Double of the route lists (a test that names "routelist" on its
// "// zorv-real:" line links the module instead): every call is recorded
// and answers what the test set (NULL or 0). The route targets
// (src/routetarget.cpp) stay real.
#include "routelist.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

routelist_t *globalroutelist = nullptr;

int routelist_init(int k) { return (int)rec(__func__, 0, k); }
routelist_t *routelist_load(routelist_t *p, const char *f) { return recp<routelist_t>(__func__, p, f); }
int routelist_loadall(void) { return (int)rec(__func__, 0); }
int routelist_loadit(routelist_t *l) { return (int)rec(__func__, 0, l); }
void routelist_refresh(struct dynconf3_t *d) { rec(__func__, 0, d); }
void routelist_shutdown(void) { rec(__func__, 0); }
const char *routelist_filename(const routelist_t *l) { return recp<const char>(__func__, l); }
struct connector_t *routelist_route(struct connectorchild_t *cc, routelist_t *l, QE *qe, int *e) { return recp<struct connector_t>(__func__, cc, l, qe, e); }

} // extern "C"
