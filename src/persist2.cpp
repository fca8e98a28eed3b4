// Null spool export and import for the management tools: they load no
// spool and write no XML export.
#include "persist.h"

extern "C" {

void persist_load(void) {}
int persist_export_int64(FILE *, const char *, int64_t)
{
    return 0;
}
int persist_export_int(FILE *, const char *, int)
{
    return 0;
}
int persist_export_time(FILE *, const char *, time_t)
{
    return 0;
}
int persist_export_string(FILE *, const char *, const char *)
{
    return 0;
}
void persist_appendxml_int(vbuf_t *, const char *, int) {}
void persist_appendxml_time(vbuf_t *, const char *, time_t) {}
void persist_appendxml_string(vbuf_t *, const char *, const char *) {}
void persist_appendxml_vbuf(vbuf_t *, const char *, const vbuf_t *) {}
void persist_appendint(vbuf_t *, const char *, int) {}
void persist_appendtime(vbuf_t *, const char *, time_t) {}
void persist_appendvbuf(vbuf_t *, const char *, const vbuf_t *) {}
void persist_appendstring(vbuf_t *, const char *, const char *, int) {}
// 0: the line holds no such value
int persist_parseint(const char *, const char *, int *)
{
    return 0;
}
int persist_parsestring(const char *, const char *, vbuf_t *)
{
    return 0;
}
int persist_parsetime(const char *, const char *, time_t *)
{
    return 0;
}

} // extern "C"
