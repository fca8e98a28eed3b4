// Weak stand-ins of the protocol loops that the serve loops hand sessions
// to, and of the proxy pairing's look-up, until their modules provide
// them: each logs that nothing serves the session and returns. (The modem
// calls have theirs in modem-standins.cpp.)
#include "connector.h"
#include "dllout.h"
#include "gsm.h"
#include "http.h"
#include "httpserver.h"
#include "log.h"
#include "mmsclient.h"
#include "proxy.h"
#include "smtp.h"
#include "smtpserver.h"
#include "yxe.h"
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

__attribute__((weak)) int http_serve(connectorthread_t *ct) { return no_loop("http_serve", ct); }
__attribute__((weak)) int smtp_serve(connectorthread_t *ct) { return no_loop("smtp_serve", ct); }
__attribute__((weak)) int gsm_serve(connectorthread_t *ct) { return no_loop("gsm_serve", ct); }
__attribute__((weak)) int yxe_serve(connectorthread_t *ct) { return no_loop("yxe_serve", ct); }
__attribute__((weak)) int mms_serve(connectorthread_t *ct) { return no_loop("mms_serve", ct); }
__attribute__((weak)) int dll_serve(connectorthread_t *ct) { return no_loop("dll_serve", ct); }
__attribute__((weak)) int http_server(connectorthread_t *ct) { return no_loop("http_server", ct); }
__attribute__((weak)) int smtp_server(connectorthread_t *ct) { return no_loop("smtp_server", ct); }

// no partner can be found without the proxy module
__attribute__((weak)) int connector_getproxyinstance(connectorchild_t *)
{
    return -1;
}

} // extern "C"
