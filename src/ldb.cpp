// Stand-in until the module's own issue lands (see ldb.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
// No LevelDB store opens in this build, so the LevelDB back end of the
// connector state store cannot start yet.
#include "ldb.h"

#include "vbuftype.h"

extern "C" {

ldb_t *ldb_open(const char *) { return nullptr; }
void ldb_close(ldb_t *) {}
int ldb_read_vbuf(ldb_t *, const vbuf_t *, vbuf_t *value)
{
    if (value) {
        value->len = 0;
        if (value->ptr)
            value->ptr[0] = '\0';
    }
    return 0;
}
int ldb_update_record(ldb_t *, const vbuf_t *, const vbuf_t *) { return 0; }

} // extern "C"
