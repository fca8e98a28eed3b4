// What the connector objects and the section processing, kept in two
// files, share beyond the public header: the registry's set-up, the swap
// of a connector's configuration block and the tests of its flag words.
#ifndef ZORV_CONNECTOR_INTERNAL_H
#define ZORV_CONNECTOR_INTERNAL_H

#include "connector.h"

namespace connector_internal {

// Makes the registry's list and name tree if no connector made them yet.
void registry_ensure();

// Installs block as the connector's current configuration and returns a
// reference to the retired one, which the caller releases once it holds no
// lock (the release of its last pin frees it).
refobj_t *swap_block(connector_t *c, connconf_t *block);

} // namespace connector_internal

namespace {

using connector_internal::registry_ensure;
using connector_internal::swap_block;

inline int load_flags2(const connector_t *c)
{
    return __atomic_load_n(&c->flags2, __ATOMIC_ACQUIRE);
}

inline bool is_closing(const connector_t *c)
{
    return (load_flags2(c) & CONN_F2_CLOSING) != 0;
}

} // namespace

#endif
