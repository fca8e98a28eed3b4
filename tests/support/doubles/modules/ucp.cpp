// Double of the UCP module's calls from the connector framework and the
// daemon (a test that names "ucp" on its "// zorv-real:" line links the
// module instead): the set-up installs the test protocol, so the
// framework's tests run it under PROTOCOL UCP; the code-map and clean-up
// calls are recorded and leave the block without a map.
#include "recorder.h"
#include "testproto.h"
#include "ucp.h"

using namespace zorvtest::recorder;

extern "C" {

void ucp_func_setup(struct connector_t *c) { rec(__func__, 0, c); testproto_func_setup(c); }
void ucp_populate_network_tree(void) { rec(__func__, 0); }
void ucp_load_maps(struct connector_t *c, const char *f) { rec(__func__, 0, c, f); }
int ucp_read_esme_to_ec_map(struct connector_t *c, const char *f) { return (int)rec(__func__, 0, c, f); }
int ucp_read_smpp_nec_to_ucp_map(struct connector_t *c, const char *f) { return (int)rec(__func__, 0, c, f); }
int ucp_read_merr_to_mers_map(struct connector_t *c, const char *f) { return (int)rec(__func__, 0, c, f); }
void ucp_cleanup_connector(struct connconf_t *b) { rec(__func__, 0, b); }
int ucp_cleanup(void) { return (int)rec(__func__, 0); }

} // extern "C"
