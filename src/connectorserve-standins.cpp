// Weak stand-ins of the protocol loops that the serve loops hand sessions
// to, and of the proxy pairing's look-up, until their modules provide
// them: each logs that nothing serves the session and returns. Each loop's stand-in is a named
// function the weak symbol aliases, so that connector creation can tell
// whether a module's loop replaced it and refuse a connector that nothing
// would serve, instead of running a worker that only logs.
#include "connector.h"
#include "dllout.h"
#include "http.h"
#include "httpserver.h"
#include "log.h"
#include "proxy.h"
#include "smtp.h"
#include "connectorlog-internal.h"

namespace {

int no_loop(const char *fn, connectorthread_t *ct)
{
    CCLOG(ct ? ct->cc : nullptr, XLOG_ERROR, "%s: %s no protocol module serves this session\n",
          fn, cc_name(ct ? ct->cc : nullptr));
    return 0;
}

} // namespace

extern "C" {

#define ZORV_LOOP_STANDIN(name)                                                                    \
    int standin_##name(connectorthread_t *ct) { return no_loop(#name, ct); }                       \
    int name(connectorthread_t *ct) __attribute__((weak, alias("standin_" #name)));

ZORV_LOOP_STANDIN(dll_serve)

#undef ZORV_LOOP_STANDIN

int connector_loop_is_standin(int (*loop)(connectorthread_t *))
{
    return loop == standin_dll_serve;
}

// no partner can be found without the proxy module
__attribute__((weak)) int connector_getproxyinstance(connectorchild_t *)
{
    return -1;
}

} // extern "C"
