// Null spool directory tree for the management tools: they keep no spool
// files.
#include "dirinfo.h"

extern "C" {

dirinfo_t *dirinfo_getfilename2(const char *, dirinfobase_t, const char *, int, const char *,
                                vbuf_t *, int)
{
    return nullptr;
}
void dirinfo_addchild(dirinfo_t *) {}
void dirinfo_unlink(dirinfo_t *, const char *) {}

} // extern "C"
