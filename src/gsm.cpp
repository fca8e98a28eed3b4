// Stand-in until the module's own issue lands (see gsm.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "gsm.h"

extern "C" {

void gsm_func_setup(struct connector_t *) {}

} // extern "C"
