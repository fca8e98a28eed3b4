// Stand-in until the module's own issue lands (see orphans.h): the calls the
// connector framework makes. There is no orphan list yet: an entry handed
// over is freed, as its new owner would free it in the end.
#include "orphans.h"

#include "queue.h"

extern "C" {

void orphan_add(QE *qe, int) { qe_free(qe); }
void orphans_reroute(void) {}

void orphans_flush(int) {}
void orphans_foreach(orphans_func_t, void *, int) {}

} // extern "C"
