// Reply-address bindings: creation and release. Apart from the pools'
// operations (sat.cpp), so that the store, the spool and their tests use
// them while the framework's tests answer the pools' calls with a double.
#include "sat.h"

#include <initializer_list>

#include "memory.h"
#include "vbuf.h"

extern "C" {

satentry_t *satentry_create(void)
{
    satentry_t *e = (satentry_t *)zorv_calloc(1, sizeof(satentry_t));
    for (vbuf_t *v : {&e->sourceaddr, &e->sat_sourceaddr, &e->reference, &e->username,
                      &e->messageid, &e->destaddr, &e->filename})
        vbuf_init0(v);
    return e;
}

void satentry_free(satentry_t *e)
{
    if (!e)
        return;
    for (vbuf_t *v : {&e->sourceaddr, &e->sat_sourceaddr, &e->reference, &e->username,
                      &e->messageid, &e->destaddr, &e->filename})
        vbuf_freeptr(v);
    for (vbuf_t *v : {e->route, e->references, e->origmessage, e->sourcefullname,
                      e->destfullname, e->subject})
        vbuf_destroy(v);
    zorv_free(e->uuid);
    zorv_free(e);
}

} // extern "C"
