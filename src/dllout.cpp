// Stand-in until the module's own issue lands (see dllout.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "dllout.h"

extern "C" {

// nothing opens a library yet
void dll_close(void *) {}

} // extern "C"
