// Stand-in until the module's own issue lands (see storage.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "storage.h"

#include "memory.h"

extern "C" {

void map_free(map_t *map) { zorv_free(map); }
// no store keeps a connector state in this build (see ldb.cpp, tcdriver.cpp)
void storage_pack_connectorstate(vbuf_t *, const struct connectorstate_t *) {}
int storage_unpack_connectorstate(const char *, int, struct connectorstate_t *) { return -1; }

} // extern "C"
