// Stand-in of the connector queues (see connectorqueue.h): an order that
// keeps every entry distinct, and the release of a merge record.
#include "connectorqueue.h"

#include <cstdint>

#include "memory.h"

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

} // extern "C"
