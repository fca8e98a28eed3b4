// Null accounts for the management tools: a tool checks no user, charges
// nothing and refuses nothing; the daemon it talks to does all of that.
// Stands for the account and credit modules (access, credits).
#include "access.h"
#include "corvane.h"

extern "C" {

void access_autologin(struct connectorchild_t *, int) {}
// the tools have no AUTHIP accounts
int access_authip_address(struct connectorchild_t *, int)
{
    return 0;
}
void access_charge(struct connectorchild_t *) {}
void access_chargemore(struct connectorchild_t *, QE *) {}
// 0: enough credit
int access_checkcredit_for_pdus(struct connectorchild_t *, int, const char *)
{
    return 0;
}
void access_get_charge_balance(struct connectorchild_t *, vbuf_t *, const char *, const char *) {}
int access_getpermission(struct connectorchild_t *)
{
    return 0;
}
accessuser_t *accessuser_getau(struct connectorchild_t *, const char *)
{
    return nullptr;
}
void accessuser_holder_free(accessuser_holder_t *) {}
void accessuserholder_free(accessuserholder_t *) {}
int accessuser_load(struct connector_t *, const char *)
{
    return 0;
}
// 0: accepted
int accessuser_login(struct connectorchild_t *, const char *, const char *)
{
    return 0;
}
int accessuser_login2(struct connectorchild_t *, const char *, const char *, const char *, int,
                      const char *)
{
    return 0;
}
// 3: no account to prove (the tools hold none)
int accessuser_login_digest(struct connectorchild_t *, const char *, const char *, const char *,
                            const char *)
{
    return 3;
}
void accessuser_release(struct connectorchild_t *, accessuser_t *) {}
// 3: no account to validate (the tools hold none)
int access_validate(struct connectorchild_t *, accessuser_t *)
{
    return 3;
}
void accessuser_verify(accessuserholder_t *) {}
void au_validate_source(accessuser_t *, vbuf_t *) {}
void connector_set_userdb(struct connector_t *, const char *) {}
int qap_gencorvaneinfo(struct connectorthread_t *, qap_oh_t *)
{
    return 0;
}

} // extern "C"
