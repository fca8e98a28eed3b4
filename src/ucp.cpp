// Stand-in until the module's own issue lands (see ucp.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "ucp.h"

extern "C" {

void ucp_func_setup(struct connector_t *) {}
void ucp_populate_network_tree(void) {}
void ucp_load_maps(struct connector_t *, const char *) {}
void ucp_cleanup_connector(struct connconf_t *) {}

} // extern "C"
