// Weak stand-ins for the pending-operation walks of the send window and the
// release of a session's unmatched report records, until their modules
// provide them. They walk the instance's two pending lists under their
// locks, as the real ones do, so the pending flush can be tested now.
#include "connector.h"
#include "connectorout.h"
#include "dlr.h"
#include "queue.h"

#include <cstring>

namespace {

void walk(mutex_t *lock, pbuf_t *list, int (*func)(oppending_t *, void *), void *arg)
{
    mutex_lock(lock);
    pbuf_t *keep = pbuf_create(8, 8, PBUF_NOFREE);
    while (pbuf_size(list) > 0) {
        oppending_t *op = (oppending_t *)pbuf_extractfirst(list);
        if (op && !func(op, arg))
            pbuf_append(keep, op);
    }
    for (int i = 0; i < pbuf_size(keep); i++)
        pbuf_append(list, pbuf_getat(keep, i));
    pbuf_free(keep);
    mutex_unlock(lock);
}

int same_entry(oppending_t *op, void *arg)
{
    QE *qe = (QE *)arg;
    if (!op->qepdu || !op->qepdu->qe || strcmp(qe_id_s(op->qepdu->qe), qe_id_s(qe)) != 0)
        return 0;
    qepdu_free(op->qepdu);
    oppending_free(op);
    return 1;
}

} // namespace

extern "C" {

__attribute__((weak)) void cc_foreach_pending(connectorchild_t *cc,
                                              int (*func)(oppending_t *op, void *arg), void *arg)
{
    if (!cc || !func)
        return;
    walk(cc->pending_messages_lock, cc->pending_messages, func, arg);
    walk(cc->pending_replies_lock, cc->pending_replies, func, arg);
}

__attribute__((weak)) void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe)
{
    if (cc && qe)
        cc_foreach_pending(cc, same_entry, qe);
}

__attribute__((weak)) void dlr_clear_unmatched(struct connectorchild_t *) {}

} // extern "C"
