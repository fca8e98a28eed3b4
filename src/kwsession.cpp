// Keyword sessions: the record's creation and release. The session list
// and its store arrive with their issues.
#include "kwsession.h"

#include "memory.h"

extern "C" {

kwsession_t *kwsession_create0(void)
{
    return (kwsession_t *)zorv_calloc(1, sizeof(kwsession_t));
}

void kwsession_free2(kwsession_t *s, int)
{
    if (!s)
        return;
    routetarget_free(s->target);
    zorv_free(s->filename);
    zorv_free(s->sourceaddr);
    zorv_free(s->destaddr);
    zorv_free(s->uuid);
    zorv_free(s);
}

} // extern "C"
