// Stand-in until the module's own issue lands (see smpp.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "smpp.h"

extern "C" {

void smpp_func_setup(struct connector_t *) {}
void smpp_cleanup_connector(struct connconf_t *) {}

int smpp_read_ucp_to_smpp_map(struct connector_t *, const char *) { return 0; }

} // extern "C"
