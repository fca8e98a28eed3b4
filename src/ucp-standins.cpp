// Weak stand-ins of the UCP message handlers until
// the module's own code provides them. The session works without them:
// log-in, keep-alive, operation 51 and every answer. A handler stand-in
// logs at ERROR and leaves its result undecided, which the session sends
// as a refusal (EC 03), so a peer never hears that a message or report
// was taken when it was not.
#include "charset.h"
#include "connector.h"
#include "log.h"
#include "queue.h"
#include "ucp-op.h"
#include "ucp.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

#define STANDIN __attribute__((weak))

namespace {

void missing(const char *fn, connectorchild_t *cc)
{
    CCLOG(cc, XLOG_ERROR, "%s: %s not available in this build\n", fn, cc_name(cc));
}

} // namespace

extern "C" {

STANDIN void ucp_handle_submit(connectorthread_t *ct, ucp_op_t *, connectorresp_t *, int, int)
{
    missing("ucp_handle_submit", ct ? ct->cc : nullptr);
}

STANDIN void ucp_handle_modify(connectorthread_t *ct, ucp_op_t *, connectorresp_t *, int)
{
    missing("ucp_handle_modify", ct ? ct->cc : nullptr);
}

STANDIN void ucp_handle_inquiry(connectorchild_t *cc, ucp_op_t *, connectorresp_t *, int)
{
    missing("ucp_handle_inquiry", cc);
}

STANDIN void ucp_handle_delete(connectorchild_t *cc, ucp_op_t *, connectorresp_t *, int)
{
    missing("ucp_handle_delete", cc);
}

STANDIN int ucp_handle_dlr(connectorchild_t *cc, ucp_op_t *)
{
    missing("ucp_handle_dlr", cc);
    return -1;
}

} // extern "C"
