// Doubles of the reply-address pools' calls (a test that names "sat" on its
// "// zorv-real:" line links the module instead): the look-up and the two
// entry points are recorded with their arguments and answer 0 or NULL
// unless the test answered them; bindings are made and released as the
// module does, so that the record codec and the spool can be tested.
#include <initializer_list>

#include "memory.h"
#include "recorder.h"
#include "sat.h"
#include "vbuf.h"

using namespace zorvtest::recorder;

extern "C" {

satpool_t *satpool_find(const char *n) { return recp<satpool_t>(__func__, n); }
int sat_create(struct connectorchild_t *cc, QE *qe, int i, vbuf_t *s, vbuf_t *d) { return (int)rec(__func__, 0, cc, qe, i, s, d); }
int sat_restore(struct connectorchild_t *cc, QE *qe, int i, vbuf_t *s, vbuf_t *d) { return (int)rec(__func__, 0, cc, qe, i, s, d); }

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
