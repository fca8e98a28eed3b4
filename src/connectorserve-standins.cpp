// Weak stand-in of the proxy pairing's look-up, until its module provides
// it, and the check of loop stand-ins that connector creation asks: every
// protocol module's loop has landed, so no loop is a stand-in any more.
#include "connector.h"
#include "proxy.h"

extern "C" {

int connector_loop_is_standin(int (*)(connectorthread_t *))
{
    return 0;
}

// no partner can be found without the proxy module
__attribute__((weak)) int connector_getproxyinstance(connectorchild_t *)
{
    return -1;
}

} // extern "C"
