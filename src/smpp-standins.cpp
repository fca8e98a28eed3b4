// Weak stand-ins of the SMPP module's raw relay until its own code
// provides it: each logs at ERROR that it is not there and returns -1
// where the caller takes a negative result as a failure. The session itself
// works without them: binds, keep-alive, unbind and every answer.
#include "connector.h"
#include "connectorin.h"
#include "log.h"
#include "smpp.h"
#include "smpp-out.h"
#include "connectorlog-internal.h"

#define STANDIN __attribute__((weak))

namespace {


void missing(const char *fn, connectorchild_t *cc)
{
    CCLOG(cc, XLOG_ERROR, "%s: %s not available in this build\n", fn, cc_name(cc));
}

} // namespace

extern "C" {

STANDIN int smpp_process_raw(connectorthread_t *ct, smpp_op_t *)
{
    missing("smpp_process_raw", ct ? ct->cc : nullptr);
    return -1;
}

STANDIN int smpp_send_raw(connectorthread_t *ct, qepdu_t *, int)
{
    missing("smpp_send_raw", ct ? ct->cc : nullptr);
    return -1;
}

STANDIN int smpp_login_raw(connectorthread_t *ct, QE *)
{
    missing("smpp_login_raw", ct ? ct->cc : nullptr);
    return -1;
}

} // extern "C"
