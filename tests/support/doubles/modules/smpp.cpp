// Double of the SMPP module's calls from the connector framework (a test
// that names "smpp" on its "// zorv-real:" line links the module instead):
// the set-up installs the test protocol, so the framework's tests run it
// under PROTOCOL SMPP; the code-map calls are recorded and leave the block
// without a map.
#include "recorder.h"
#include "smpp.h"
#include "testproto.h"

using namespace zorvtest::recorder;

extern "C" {

void smpp_func_setup(struct connector_t *c) { rec(__func__, 0, c); testproto_func_setup(c); }
void populate_ucp_to_smpp_map(struct connector_t *c) { rec(__func__, 0, c); }
int smpp_read_ucp_to_smpp_map(struct connector_t *c, const char *f) { return (int)rec(__func__, 0, c, f); }
void smpp_cleanup_connector(struct connconf_t *b) { rec(__func__, 0, b); }
void smpp_cleanup(void) { rec(__func__, 0); }

} // extern "C"
