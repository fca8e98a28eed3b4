// Stand-in until the module's own issue lands (see ipaccess.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "ipaccess.h"

extern "C" {

int ipaccess_parse_vbufs(const pbuf_t *, pbuf_t *) { return 0; }
int ipaccess_add(pbuf_t *, const char *, int) { return 0; }

} // extern "C"
