// Stand-in until the module's own issue lands (see dbresult.h): no
// statement runs yet, so there is never a result to read or free.
#include "dbresult.h"

extern "C" {

vbuf_t **dbresult_fetchrow(dbresult_t *) { return nullptr; }
void dbresult_free(dbresult_t *) {}

} // extern "C"
