// Stand-in until the module's own issue lands (see profiling.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
// Nothing is measured in this build (profiling_enabled stays 0).
#include "profiling.h"

extern "C" {

void profiling_init(profiling_t *) {}
void profiling_start(profiling_t *) {}
void profiling_complete(profiling_t *, const char *) {}
void profiling_release(profiling_t *) {}

} // extern "C"
