/* User accounts, permissions and credits.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/access.cpp for the
 * calls the framework makes. */
#ifndef ZORV_ACCESS_H
#define ZORV_ACCESS_H

#include "accesstype.h"
#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;

void access_autologin(struct connectorchild_t *cc, int port);
void access_charge(struct connectorchild_t *cc);
void access_chargemore(struct connectorchild_t *cc, QE *qe);
/* 0, or a gateway result code (16: credit too low); NULL colname: default */
int access_checkcredit_for_pdus(struct connectorchild_t *cc, int npdus, const char *colname);
/* permission mask of the logged-in user, 0 without one (read under userlock) */
int access_getpermission(struct connectorchild_t *cc);
void access_lock_user(struct connectorchild_t *cc, int seconds);
accessuser_t *accessuser_getau(struct connectorchild_t *cc, const char *name);
void accessuser_release(struct connectorchild_t *cc, accessuser_t *au);
int accessuser_load(struct connector_t *connector, const char *file);
void connector_set_userdb(struct connector_t *connector, const char *profilename);
void accessuser_verify(accessuser_holder_t *holder);
/* releases a connector's user base with its configuration */
void accessuser_holder_free(accessuser_holder_t *holder);
void au_validate_source(accessuser_t *au, vbuf_t *sourceaddr);

ZORV_END_DECLS

#endif
