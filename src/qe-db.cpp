// Stand-in until the module's own issue lands (see qe-db.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "qe-db.h"

extern "C" {

int qe_db_save(struct connector_t *, QE *, vbuf_t *) { return 0; }

} // extern "C"
