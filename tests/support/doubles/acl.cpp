// Doubles of the address and IP access lists for the framework's tests,
// recorded like the other neighbours (neighbours.h). The lists' own tests
// link the real modules instead (see tests/CMakeLists.txt).
#include "neighbours.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "acl.h"
#include "ipaccess.h"
#include "memory.h"
#include "security.h"

namespace {

constexpr intptr_t kUnset = INTPTR_MIN;

std::string arg(const char *s)
{
    return s ? "\"" + std::string(s) + "\"" : "NULL";
}
std::string arg(int v)
{
    return std::to_string(v);
}
std::string arg(const void *p)
{
    char b[32];
    snprintf(b, sizeof b, "%p", p);
    return b;
}

// Records the call; the answer set for it, or dflt.
template <class... A> intptr_t rec(const char *func, intptr_t dflt, A... a)
{
    std::string s;
    int n = 0;
    ((s += (n++ ? ", " : "") + arg(a)), ...);
    intptr_t v = zorvtest::neighbours().call(func, s);
    return v == kUnset ? dflt : v;
}

} // namespace

extern "C" {

acl_t *acl_load(const char *f, int t)
{
    return (acl_t *)rec(__func__, 0, f, t);
}
void acl_destroy(acl_t *l)
{
    rec(__func__, 0, (const void *)l);
    zorv_free(l);
}
int security_docheck(struct connectorchild_t *cc, const char *a, int u)
{
    return (int)rec(__func__, 1, (const void *)cc, a, u);
}
int ipaccess_parse_vbufs(const pbuf_t *v, pbuf_t *l)
{
    return (int)rec(__func__, 0, (const void *)v, (const void *)l);
}
int ipaccess_add(pbuf_t *l, const char *a, int w)
{
    return (int)rec(__func__, 0, (const void *)l, a, w);
}
int ipaccess_isok(const pbuf_t *l, const zorv_ipaddr_t *a)
{
    return (int)rec(__func__, 1, (const void *)l, (const void *)a);
}
int ipaccess_globally_denied(const zorv_ipaddr_t *a)
{
    return (int)rec(__func__, 0, (const void *)a);
}
int ipaccess_globally_allowed(const zorv_ipaddr_t *a)
{
    return (int)rec(__func__, 0, (const void *)a);
}

} // extern "C"
