// Stand-in until the module's own issue lands (see smtp.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "smtp.h"

extern "C" {

void smtp_func_setup(struct connector_t *) {}

} // extern "C"
