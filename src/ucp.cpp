// Stand-in until the module's own issue lands (see ucp.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "ucp.h"

extern "C" {

void ucp_func_setup(struct connector_t *) {}
void ucp_populate_network_tree(void) {}
void ucp_load_maps(struct connector_t *, const char *) {}
void ucp_cleanup_connector(struct connconf_t *) {}

int ucp_read_esme_to_ec_map(struct connector_t *, const char *) { return 0; }
int ucp_read_smpp_nec_to_ucp_map(struct connector_t *, const char *) { return 0; }
int ucp_read_merr_to_mers_map(struct connector_t *, const char *) { return 0; }

} // extern "C"
