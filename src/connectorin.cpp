// Stand-in until the module's own issue lands (see connectorin.h): an entry
// stamped with the program clock and its connector, and the hand-over
// through the plain enqueue of the queue stand-in, so that nothing handed
// over is lost.
#include "connectorin.h"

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
