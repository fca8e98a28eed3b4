// Reply-address bindings: creation and release. The pools themselves
// (sat.h) arrive with their issue.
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

// Stand-in until the pools arrive: weak, so that the pools' own definition
// here and the tests' doubles take its place. No pool is known yet.
__attribute__((weak)) satpool_t *satpool_find(const char *) { return nullptr; }

// The pools arrive with their issue: until then no entry is given a reply
// address or has one restored (weak, so that the tests' doubles answer).
__attribute__((weak)) int sat_create(struct connectorchild_t *, QE *, int, vbuf_t *, vbuf_t *)
{
    return 0;
}
__attribute__((weak)) int sat_restore(struct connectorchild_t *, QE *, int, vbuf_t *, vbuf_t *)
{
    return 0;
}

} // extern "C"
