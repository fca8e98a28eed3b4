// Weak stand-ins of calls the management server makes into modules other
// work provides (the instance threads' per-pass check, the HOLD switch,
// the retry of a failed entry, closing sessions, the cluster report). The real modules'
// definitions replace them; this file goes when they are all in.
#include "connector.h"
#include "connectorout.h"
#include "connectorserver.h"
#include "corvane.h"
#include "csm.h"
#include "qap.h"

extern "C" {

__attribute__((weak)) int ct_update_for_incoming(connectorthread_t *ct, int *dobreak,
                                                 int *docontinue)
{
    if (dobreak)
        *dobreak = 0;
    if (docontinue)
        *docontinue = 0;
    if (!ct || !ct->cc)
        return 0;
    ct_update2(ct, 1);
    if ((ct->cc_flags & CC_F_TERMINATE) || (ct->state & ZORVTHREADSTATE_STOP)) {
        if (dobreak)
            *dobreak = 1;
        return 1;
    }
    return 0;
}

__attribute__((weak)) void connector_hold(connectorchild_t *cc, connector_t *connector, int hold)
{
    if (!connector)
        connector = cc ? cc->connector : nullptr;
    if (!connector)
        return;
    if (hold) {
        connector_setflags(connector, 0, CONN_F_HOLD);
    } else {
        connector_clearflags(connector, 0, CONN_F_HOLD);
        connector_wakeup(connector, CSM_EVENT_ENTRY_IN_QUEUE);
    }
}

__attribute__((weak)) void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation,
                                                        connector_event_t event, int event_flags,
                                                        int status, const char *errbuf)
{
    (void)operation;
    (void)errbuf;
    connector_terminateqe(cc, qe, event, event_flags, QAP_STATUS_FAILED, status);
}

__attribute__((weak)) int connector_force_close(connector_t *connector, int mode, int instance,
                                               const char *username)
{
    (void)connector;
    (void)mode;
    (void)instance;
    (void)username;
    return 0;
}

__attribute__((weak)) int qap_gencorvaneinfo(connectorthread_t *ct, qap_oh_t *oh)
{
    (void)ct;
    (void)oh;
    return 0;
}

} // extern "C"
