// Stand-in of the pending-operation module (see connectorout.h): the
// creation and release of operations.
#include "connectorout.h"

#include "memory.h"
#include "vbuf.h"

extern "C" {

oppending_t *oppending_create(void)
{
    oppending_t *op = (oppending_t *)zorv_calloc(1, sizeof *op);
    vbuf_initbuf(&op->vbuf, op->databuf, OPPENDING_BUFSIZE);
    return op;
}

void oppending_free(void *p)
{
    oppending_t *op = (oppending_t *)p;
    if (!op)
        return;
    vbuf_freeptr(&op->vbuf);
    zorv_free(op);
}

} // extern "C"
