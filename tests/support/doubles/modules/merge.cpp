// Double of the merging of received parts (a test that names "merge" on
// its "// zorv-real:" line links the module instead): the release of a
// connector's sets is recorded; a received part offered to the merge is
// recorded and not taken (0), unless the test answers 1, and then its id
// is "merged-part".
#include <cstdio>

#include "memory.h"
#include "merge.h"
#include "queue.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

void merge_in_info_free(void *r) { rec(__func__, 0, r); zorv_free(r); }

int merge_in_add(struct connectorthread_t *ct, QE *qe, char *idbuf)
{
    int taken = (int)rec(__func__, 0, ct, qe);
    if (taken && idbuf)
        snprintf(idbuf, 37, "%s", "merged-part");
    if (taken)
        qe_free(qe);
    return taken;
}

} // extern "C"
