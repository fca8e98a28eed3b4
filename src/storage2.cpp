// Null record codec for the management tools: nothing is packed for a
// store, and nothing read from one is unpacked.
#include "storage.h"

extern "C" {

void storage_pack_qe(vbuf_t *, QE *) {}
// -1: nothing unpacked (no caller may take an empty result for a record)
int qe_unpack_options(QE *, const char *, int)
{
    return -1;
}
void storage_pack_dlr(vbuf_t *, const dlr_t *) {}
int storage_unpack_dlr(dlr_t *, const char *, int)
{
    return -1;
}
void storage_pack_sat(vbuf_t *, const satentry_t *, const char *, const char *) {}
satentry_t *storage_unpack_sat(const char *, int, vbuf_t *, vbuf_t *)
{
    return nullptr;
}
void storage_pack_kwsession(vbuf_t *, const kwsession_t *) {}
kwsession_t *storage_unpack_kwsession(const char *, int)
{
    return nullptr;
}
int storage_unpack_qeinfo(qeinfo_t *, const char *, int)
{
    return -1;
}
void storage_pack_connectorstate(vbuf_t *, const struct connectorstate_t *) {}
int storage_unpack_connectorstate(const char *, int, struct connectorstate_t *)
{
    return -1;
}
void storage_pack_kwentry(vbuf_t *, const kwentry_t *) {}

} // extern "C"
