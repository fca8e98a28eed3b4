// Stand-in until the module's own issue lands (see http.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "http.h"

extern "C" {

void http_func_setup(struct connector_t *) {}

} // extern "C"
