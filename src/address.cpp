/*
 * Creates an address record with preset type fields and two initialised text buffers, and frees it
 * again.
 */
#include "address.h"

#include "memory.h"
#include "vbuf.h"

extern "C" {

address_t *address_create(void)
{
    address_t *a = (address_t *)zorv_calloc(1, sizeof(address_t));
    a->msgtype = -1;
    a->addrtype = QAP_ADDRTYPE_PN;
    a->dlr = -1;
    vbuf_init0(&a->orig);
    vbuf_init0(&a->formatted);
    return a;
}

void address_free(void *p)
{
    address_t *a = (address_t *)p;
    if (!a)
        return;
    // Both buffers lie inside the record, so they go first.
    vbuf_freeptr(&a->orig);
    vbuf_freeptr(&a->formatted);
    zorv_free(a);
}

} // extern "C"
