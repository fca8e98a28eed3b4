// Stand-in of the connector queues (see connectorqueue.h): an order that
// keeps every entry distinct, the release of a merge record, and entries
// put back into their connector's queue.
#include "connectorqueue.h"

#include <cstdint>

#include "list.h"
#include "memory.h"
#include "orphans.h"
#include "pbuf.h"
#include "queue.h"

extern "C" {

int queuecompare(const void *a, const void *b)
{
    uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

void qe_mergeinfo_free(void *mergeinfo)
{
    zorv_free(mergeinfo);
}

int connector_addqe(connector_t *connector, QE *qe)
{
    if (!qe)
        return 0;
    if (!connector || !connector->queue) {
        qe_free(qe);
        return -1;
    }
    mutex_lock(connector->queuelock);
    list_insertx(connector->queue, qe);
    mutex_unlock(connector->queuelock);
    return 0;
}

void connector_retryqe(connectorchild_t *cc, QE *qe)
{
    if (!qe)
        return;
    qe->tries++;
    connector_addqe(cc ? cc->connector : nullptr, qe);
}

int connector_queuesize(connector_t *connector, time_t, int)
{
    if (!connector || !connector->queue)
        return 0;
    mutex_lock(connector->queuelock);
    int n = list_size(connector->queue);
    mutex_unlock(connector->queuelock);
    return n;
}

static int take_every_entry(void *, void *)
{
    return 1;
}

void connector_reroute_queue(connector_t *connector, int orphan_unknown)
{
    if (!connector || !connector->queue || !orphan_unknown)
        return;
    mutex_lock(connector->queuelock);
    pbuf_t *entries = list_extractall(connector->queue, take_every_entry, nullptr);
    mutex_unlock(connector->queuelock);
    for (int i = 0; i < pbuf_size(entries); i++)
        orphan_add((QE *)pbuf_getat(entries, i), 1);
    pbuf_free(entries);
}

} // extern "C"
