// Stand-in until the module's own issue lands (see dllout.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "dllout.h"

extern "C" {

// No driver library is loaded in this build: the library-driven connector
// that would call it is not there yet.
void *dll_open(const char *) { return nullptr; }
void dll_close(void *) {}
int dll_vrp_open(struct connector_t *, const char *, const char *) { return 0; }
void dll_func_setup(struct connector_t *) {}
// nothing takes a message on this road yet: refused, so that no caller
// answers a peer as if it had been stored
__attribute__((weak)) int dll_dohandle_message(struct message_t *, struct connectorchild_t *)
{
    return 2;
}

} // extern "C"
