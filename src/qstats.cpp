// Stand-in until the module's own issue lands (see qstats.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "qstats.h"

#include "memory.h"

extern "C" {

// no statistics yet: NULL statistics are ignored by every caller
qstats_t *qstats_create(void) { return nullptr; }
void qstats_free(qstats_t *stats) { zorv_free(stats); }

} // extern "C"
