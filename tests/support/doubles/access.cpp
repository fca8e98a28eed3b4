// Doubles of the user accounts for the framework's tests, recorded like the
// other neighbours (neighbours.h). The accounts' own tests link the real
// module instead (see tests/CMakeLists.txt).
#include "neighbours.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "access.h"
#include "memory.h"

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

void access_autologin(struct connectorchild_t *cc, int p)
{
    rec(__func__, 0, (const void *)cc, p);
}
int access_authip_address(struct connectorchild_t *cc, int p)
{
    return (int)rec(__func__, 0, (const void *)cc, p);
}
void access_charge(struct connectorchild_t *cc)
{
    rec(__func__, 0, (const void *)cc);
}
void access_chargemore(struct connectorchild_t *cc, QE *qe)
{
    rec(__func__, 0, (const void *)cc, (const void *)qe);
}
// a session's login: accepted (0) unless the test answers a code
int accessuser_login(struct connectorchild_t *cc, const char *user, const char *password)
{
    return (int)rec(__func__, 0, (const void *)cc, user, password);
}
int access_checkcredit_for_pdus(struct connectorchild_t *cc, int n, const char *c)
{
    return (int)rec(__func__, 0, (const void *)cc, n, c);
}
int accessuser_login2(struct connectorchild_t *cc, const char *u, const char *p, const char *i,
                      int f, const char *c)
{
    // the password is a secret: the record shows whether one was given
    return (int)rec(__func__, 0, (const void *)cc, u, p ? (p[0] ? "***" : "") : (const char *)nullptr,
                    i, f, c);
}
// the digest is a secret as the password is: the record shows whether one was given
int accessuser_login_digest(struct connectorchild_t *cc, const char *u, const char *challenge,
                            const char *d, const char *s)
{
    return (int)rec(__func__, 0, (const void *)cc, u, challenge,
                    d ? (d[0] ? "***" : "") : (const char *)nullptr, s ? "***" : nullptr);
}
int access_getpermission(struct connectorchild_t *cc)
{
    return (int)rec(__func__, 0, (const void *)cc);
}
void access_lock_user(struct connectorchild_t *cc, int s)
{
    rec(__func__, 0, (const void *)cc, s);
}
accessuser_t *accessuser_getau(struct connectorchild_t *cc, const char *n)
{
    return (accessuser_t *)rec(__func__, 0, (const void *)cc, n);
}
// an account's check for the session (certificate, session limit, IP
// list): accepted (0) unless the test answers a code
int access_validate(struct connectorchild_t *cc, accessuser_t *au)
{
    return (int)rec(__func__, 0, (const void *)cc, (const void *)au);
}
void accessuser_release(struct connectorchild_t *cc, accessuser_t *au)
{
    rec(__func__, 0, (const void *)cc, (const void *)au);
}
int accessuser_load(struct connector_t *c, const char *f)
{
    return (int)rec(__func__, 0, (const void *)c, f);
}
void connector_set_userdb(struct connector_t *c, const char *p)
{
    rec(__func__, 0, (const void *)c, p);
}
void accessuser_verify(accessuser_holder_t *h)
{
    rec(__func__, 0, (const void *)h);
}
void accessuser_holder_free(accessuser_holder_t *h)
{
    rec(__func__, 0, (const void *)h);
    zorv_free(h);
}
void au_validate_source(accessuser_t *au, vbuf_t *s)
{
    rec(__func__, 0, (const void *)au, (const void *)s);
}

} // extern "C"
