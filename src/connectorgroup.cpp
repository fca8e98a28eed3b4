// Stand-in of the connector groups (see connectorgroup.h): no group exists
// until the module's own issue lands.
#include "connectorgroup.h"

extern "C" {

int connectorgroup_create_all(dynconf3_t *, int) { return 0; }
connectorgroup_t *connectorgroup_get(const char *) { return nullptr; }

} // extern "C"
