// Stand-in until the module's own issue lands (see ois.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "ois.h"

extern "C" {

void ois_func_setup(struct connector_t *) {}

} // extern "C"
