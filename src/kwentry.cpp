// Keyword-store entries: creation, copy and release. Apart from the
// store's operations (kwstore.cpp), so that the stores and their tests use
// them while the framework's tests answer the store's calls with a double.
#include "kwstoretype.h"

#include <initializer_list>

#include "memory.h"

namespace {

char *dup_or_null(const char *s)
{
    return s ? xstrdup(s) : nullptr;
}

} // namespace

extern "C" {

kwentry_t *kwentry_create(void)
{
    return (kwentry_t *)zorv_calloc(1, sizeof(kwentry_t));
}

kwentry_t *kwentry_create_with_key(const char *key)
{
    kwentry_t *e = kwentry_create();
    e->key = dup_or_null(key);
    return e;
}

kwentry_t *kwentry_clone(const kwentry_t *src)
{
    if (!src)
        return nullptr;
    kwentry_t *e = kwentry_create_with_key(src->key);
    e->qeid_s = dup_or_null(src->qeid_s);
    e->source_out = dup_or_null(src->source_out);
    e->dest_out = dup_or_null(src->dest_out);
    e->kw = dup_or_null(src->kw);
    e->kw_out = dup_or_null(src->kw_out);
    e->sent_at = src->sent_at;
    e->dlr = src->dlr;
    return e;
}

void kwentry_free(void *p)
{
    kwentry_t *e = (kwentry_t *)p;
    if (!e)
        return;
    for (char *s : {e->key, e->source_in, e->dest_in, e->source_out, e->dest_out, e->kw,
                    e->kw_out, e->qeid_s})
        zorv_free(s);
    zorv_free(e);
}

} // extern "C"
