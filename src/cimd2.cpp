// Stand-in until the module's own issue lands (see cimd2.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "cimd2.h"

extern "C" {

void cimd2_func_setup(struct connector_t *) {}

} // extern "C"
