// Stand-in until the module's own issue lands (see httptransport.h): the
// calls the connector framework makes, doing nothing that a later module must
// undo. No driver library is bound in this build (see dllout.cpp), so nothing
// calls these yet.
#include "httptransport.h"

extern "C" {

int httptransport_init(struct connectorchild_t *) { return -1; }
int httptransport_free(struct connectorchild_t *) { return 0; }
int httptransport_read(struct connectorchild_t *, struct dll_encoder_arg_t *) { return 2; }
int httptransport_write(struct connectorchild_t *, struct dll_encoder_arg_t *) { return 2; }

} // extern "C"
