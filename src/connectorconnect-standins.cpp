// Weak stand-ins of the connect step, the mail-domain choice and the
// installation of a new connection, which the session loops call, until
// the module that opens sessions provides them; this file goes then.
#include "connectorconnect.h"

#include "connectorretry.h"
#include "cond.h"
#include "io.h"
#include "mutex.h"

extern "C" {

// connects nothing: waits on the instance's condition like an idle pass
__attribute__((weak)) int connector_connect_if_needed(connectorthread_t *ct, int isidle,
                                                      connector_dobreak_t *dobreak)
{
    if (dobreak)
        dobreak->dobreak = 0;
    if (!ct || !ct->cc || !isidle || ct->cc->connector->type != CONNECTOR_TYPE_OUTGOING)
        return 0;
    ct_drop_pins(ct);
    zorvcond_lock(ct->cc->cond);
    zorvcond_wait(ct->cc->cond, 1000);
    zorvcond_unlock(ct->cc->cond);
    return 1;
}

__attribute__((weak)) int connector_usedomain(connectorthread_t *ct, struct domaininfo_t *)
{
    (void)ct;
    return 0;
}

__attribute__((weak)) void cc_new_connection(connectorchild_t *cc, int fd)
{
    if (!cc)
        return;
    fd_fb_create(cc->FD, fd);
    mutex_lock(cc->trnlock);
    cc->trn = 1;
    mutex_unlock(cc->trnlock);
    cc->unbindreceived = 0;
    if (cc->connector && cc->connector->func_trninfo_init)
        cc->connector->func_trninfo_init(cc);
}

} // extern "C"
