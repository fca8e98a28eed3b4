// Weak stand-ins of the per-pass check of an incoming session and the HOLD
// switch that the management server calls, until the serve loops provide
// them; this file goes then.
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

} // extern "C"
