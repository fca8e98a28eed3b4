// Route-log info records: the record's operations. Its store arrives with
// its issue.
#include "qeinfo.h"

#include <cstring>

#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"

extern "C" {

// The zero startsecs set here is what qeinfo_update takes as "no start time yet".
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

// Frees only what the record owns, so it suits one on the stack; qeinfo_free also releases the
// struct.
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

// Length decides before bytes: "99" sorts before "100", which memcmp alone would reverse.
int qeinfo_compare(const char *a, int alen, const char *b, int blen)
{
    if (alen != blen)
        return alen < blen ? -1 : 1;
    return alen > 0 ? memcmp(a, b, (size_t)alen) : 0;
}

void qeinfo_update(qeinfo_t *q, int status, QE *qe)
{
    if (!q)
        return;
    q->status = status;
    // Without an entry only the status changes.
    if (!qe)
        return;
    // A start time once set is kept by later updates.
    if (q->startsecs == 0)
        q->startsecs = qe_option_gettime(qe, QAP_OPTION_STARTSECS, 0);
    int len = 0;
    const char *user = qe_option_get2(qe, QAP_OPTION_XUSERNAME, &len);
    // With neither option present, the stored username stays.
    if (!user)
        user = qe_option_get2(qe, QAP_OPTION_USERNAME, &len);
    if (user) {
        vbuf_init(&q->username);
        vbuf_append2(&q->username, user, len);
    }
}

} // extern "C"
