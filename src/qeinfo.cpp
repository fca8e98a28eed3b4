// Route-log info records: the record's operations. Its store arrives with
// its issue.
#include "qeinfo.h"

#include "memory.h"
#include "vbuf.h"

extern "C" {

void qeinfo_init(qeinfo_t *q)
{
    if (!q)
        return;
    q->status = 0;
    q->startsecs = 0;
    vbuf_init0(&q->username);
}

qeinfo_t *qeinfo_create(void)
{
    qeinfo_t *q = (qeinfo_t *)zorv_malloc(sizeof(qeinfo_t));
    qeinfo_init(q);
    return q;
}

void qeinfo_destroy(qeinfo_t *q)
{
    if (q)
        vbuf_freeptr(&q->username);
}

void qeinfo_free(qeinfo_t *q)
{
    if (!q)
        return;
    qeinfo_destroy(q);
    zorv_free(q);
}

} // extern "C"
