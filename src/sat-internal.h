// Small readers the reply-address modules (sat.cpp, its stores) share.
#ifndef ZORV_SAT_INTERNAL_H
#define ZORV_SAT_INTERNAL_H

#include "connector.h"
#include "sat.h"
#include "vbuf.h"

namespace zorvsat {

// a byte string's text, "" when it has none
inline const char *txt(const vbuf_t *v)
{
    return v && v->ptr ? v->ptr : "";
}

inline const char *ccname(connectorchild_t *cc)
{
    return cc && cc->nameno ? cc->nameno : "";
}

// a refresh writes a pool's flags and lifetime while instances read them
inline int pool_flags(const satpool_t *p)
{
    return __atomic_load_n(&p->flags, __ATOMIC_RELAXED);
}

inline int pool_expire(const satpool_t *p)
{
    return __atomic_load_n(&p->expire, __ATOMIC_RELAXED);
}

} // namespace zorvsat

#endif
