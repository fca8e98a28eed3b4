// Stand-in until the module's own issue lands (see connectorin.h): an entry
// stamped with the program clock and its connector, and the hand-over
// through the plain enqueue of the queue stand-in, so that nothing handed
// over is lost.
#include "connectorin.h"

#include <cstring>

#include "connectorqueue.h"
#include "orphans.h"
#include "qap.h"
#include "queue.h"
#include "util.h"

extern "C" {

QE *connector_createqe(connectorchild_t *cc)
{
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    QE *qe = qe_create_at2(secs, usecs);
    if (cc && cc->connector && cc->connector->name)
        qe_option_add(qe, QAP_OPTION_CONNECTOR, cc->connector->name);
    qe_option_addtime(qe, QAP_OPTION_STARTSECS, secs);
    qe_option_addint(qe, QAP_OPTION_STARTMSECS, usecs / 1000);
    return qe;
}

int connector_routeto(connectorchild_t *, QE *qe, int, connector_t *target, qeid_t *)
{
    if (!qe)
        return 0;
    if (!target) {
        orphan_add(qe, 0);
        return 0;
    }
    return connector_addqe(target, qe) == 0 ? 0 : 1;
}

} // extern "C"

// Stand-ins for the orphan list: without a route decision nothing can be
// routed again, so the entry stays an orphan; ending an entry frees it with
// its stored copy.
extern "C" {

int connector_doroute2(connectorchild_t *, QE *qe, int, qeid_t *)
{
    if (qe)
        orphan_add(qe, 0);
    return 0;
}

void connector_terminateqe(connectorchild_t *, QE *qe, int, int, int, int)
{
    qe_free2(qe, 1);
}

void connector_doexpire(QE *qe, connectorchild_t *)
{
    qe_free2(qe, 1);
}

// an entry matches its own user (USERNAME or XUSERNAME), or any user that
// is an administrator
int connector_isnodeid(QE *qe, void *arg)
{
    isnode_t *n = (isnode_t *)arg;
    if (!qe || !n)
        return 0;
    if (n->id && strcmp(n->id, qe_id_s(qe)) != 0)
        return 0;
    if (!(n->isadmin & 1)) {
        const char *user = n->username && n->username->ptr ? n->username->ptr : "";
        const char *own = qe_option_get(qe, QAP_OPTION_USERNAME);
        const char *xown = qe_option_get(qe, QAP_OPTION_XUSERNAME);
        if (!*user || !((own && strcmp(own, user) == 0) || (xown && strcmp(xown, user) == 0))) {
            n->qapstatus = 10;
            return 0;
        }
    }
    n->qapstatus = 0;
    return 1;
}

} // extern "C"
