// Stand-in of the per-session state machine (see csm.h): the record's life
// cycle and the flag-setting events; the module's own issue replaces it.
#include "csm.h"

#include "memory.h"
#include "vbuf.h"

extern "C" {

csm_t *csm_create(zorvcond_t *cond)
{
    csm_t *csm = (csm_t *)zorv_calloc(1, sizeof *csm);
    csm->state = CSM_STATE_IDLE;
    csm->threadstate = ZORVTHREADSTATE_IDLE;
    csm->cond = cond;
    csm->selfpipe[0] = csm->selfpipe[1] = -1;
    vbuf_init0(&csm->flagbuf);
    return csm;
}

void csm_free(csm_t *csm)
{
    if (!csm)
        return;
    vbuf_freeptr(&csm->flagbuf);
    zorv_free(csm);
}

int csm_handle_event(csm_t *csm, csm_event_t event, void *arg)
{
    (void)arg;
    if (!csm)
        return 0;
    int flag = 0;
    switch (event) {
    case CSM_EVENT_TERMINATE:
        flag = CSM_FLAG_TERMINATE;
        break;
    case CSM_EVENT_UNBIND:
        flag = CSM_FLAG_UNBIND;
        break;
    case CSM_EVENT_BIND:
        flag = CSM_FLAG_PROXY_CAN_BIND;
        break;
    case CSM_EVENT_BIND_RESPONSE_SENT:
        flag = CSM_FLAG_BIND_RESPONSE_SENT;
        break;
    default:
        break;
    }
    zorvcond_lock(csm->cond);
    csm->flags |= flag;
    if (flag)
        zorvcond_signal_locked(csm->cond);
    zorvcond_unlock(csm->cond);
    return 1;
}

} // extern "C"
