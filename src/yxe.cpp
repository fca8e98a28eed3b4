// Stand-in until the module's own issue lands (see yxe.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "yxe.h"

extern "C" {

void yxe_func_setup(struct connector_t *) {}

} // extern "C"
