// Stand-in until the module's own issue lands (see access.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "access.h"

#include "memory.h"

extern "C" {

int access_getpermission(struct connectorchild_t *) { return 0; }
void access_lock_user(struct connectorchild_t *, int) {}
void accessuser_verify(accessuser_holder_t *) {}
void accessuser_holder_free(accessuser_holder_t *holder) { zorv_free(holder); }

int access_checkcredit_for_pdus(struct connectorchild_t *, int, const char *) { return 0; }
void au_validate_source(accessuser_t *, vbuf_t *) {}

} // extern "C"
