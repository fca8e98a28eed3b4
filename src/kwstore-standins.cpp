// Weak stand-ins until the delivery-report module provides the message
// references (see dlr.h) that the keyword store hands out for messages
// already forwarded: the ids only, enough to forward a cancel.
#include "dlr.h"
#include "memory.h"
#include "vbuf.h"

extern "C" {

__attribute__((weak)) dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(kwentry_t *entry)
{
    if (!entry)
        return nullptr;
    dlr_messageinfo_t *m = (dlr_messageinfo_t *)zorv_calloc(1, sizeof(dlr_messageinfo_t));
    vbuf_init0(&m->keyword);
    vbuf_init0(&m->id);
    vbuf_init0(&m->destaddr);
    vbuf_init0(&m->sourceaddr);
    if (entry->kw)
        vbuf_append(&m->id, entry->kw);
    if (entry->kw_out)
        vbuf_append(&m->keyword, entry->kw_out);
    return m;
}

__attribute__((weak)) void dlr_messageinfo_free(void *obj)
{
    dlr_messageinfo_t *m = (dlr_messageinfo_t *)obj;
    if (!m)
        return;
    vbuf_freeptr(&m->keyword);
    vbuf_freeptr(&m->id);
    vbuf_freeptr(&m->destaddr);
    vbuf_freeptr(&m->sourceaddr);
    zorv_free(m);
}

} // extern "C"
