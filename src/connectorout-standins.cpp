// Weak stand-ins of the failure, retry and closing module's entry points
// that the send window and the response handling call, until that module
// is linked in.
#include "connector.h"
#include "connectorqueue.h"
#include "connectorserver.h"
#include "io.h"

extern "C" {

__attribute__((weak)) void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int,
                                                        connector_event_t, int, int, vbuf_t *)
{
    connector_retryqe(cc, qe);
}

__attribute__((weak)) void connector_connect_error(connectorchild_t *cc, QE *, connector_event_t,
                                                   int, int)
{
    if (cc)
        cc->failedconnects++;
}

__attribute__((weak)) void connector_clearcurrent(connectorchild_t *cc, QE *qe)
{
    if (!cc || !cc->queuelock)
        return;
    mutex_lock(cc->queuelock);
    if (!qe || cc->qe == qe)
        cc->qe = nullptr;
    mutex_unlock(cc->queuelock);
}

__attribute__((weak)) void connector_gentleclose(connectorchild_t *cc)
{
    if (!cc)
        return;
    cc_setstate(cc, ZORVTHREADSTATE_IDLE);
    fd_abort(cc->FD);
}

} // extern "C"

// the delivery-report store's record of a remote id (its own module)
extern "C" __attribute__((weak)) void dlr_update(connectorchild_t *, QE *, const char *) {}
