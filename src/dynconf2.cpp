// Null configuration store for the tools: a tool reads no server.cfg, so
// every setting read takes the default its caller passes, no section is
// found and no text setting changes the caller's text.
#include "dynconf.h"
#include "dynconf3.h"
#include "serverrefresh.h"

extern "C" {

int dynconf_parse_rotate_values(const char *, const char *, int64_t[2], int *, char *)
{
    return 0;
}
int dynconf_time_unit(int)
{
    return 0;
}
int dynconf_size_unit(int)
{
    return 0;
}
int dynconf3_parsefile(dynconf3_t *, const char *, int)
{
    return 0;
}
double dynconf3_get_float_value(dynconf3_t *, conf_name_t, double default_value)
{
    return default_value;
}
long dynconf3_get_long_value(dynconf3_t *, conf_name_t, long default_value)
{
    return default_value;
}
void dynconf3_get_string_value(dynconf3_t *, conf_name_t, vbuf_t **) {}
long dynconf3_section_get_long_value(conf_section_t *, conf_name_t, long default_value)
{
    return default_value;
}
long dynconf3_section_get_long_value_or_empty(conf_section_t *, conf_name_t, long default_value,
                                              int *found)
{
    if (found)
        *found = 0;
    return default_value;
}
long dynconf3_section_get_long_value_without_inheritance(conf_section_t *, conf_name_t,
                                                         long default_value)
{
    return default_value;
}
void dynconf3_section_get_string_value(conf_section_t *, conf_name_t, vbuf_t **) {}
void dynconf3_section_get_string_value_or_empty(conf_section_t *, conf_name_t, vbuf_t **,
                                                int *found)
{
    if (found)
        *found = 0;
}
void dynconf3_section_append_pbuf(conf_section_t *, conf_name_t, conf_type_t, pbuf_t *) {}
void dynconf3_append_pbuf(dynconf3_t *, conf_name_t, conf_type_t, pbuf_t *) {}
conf_section_t *dynconf3_find_section(dynconf3_t *, conf_section_no_t, const char *)
{
    return nullptr;
}
void dynconf3_foreach_section(dynconf3_t *, conf_section_no_t, dynconf3_section_func_t, void *) {}

// The daemon's configuration refresh and the server name it keeps, which
// the management server's operations read: a tool serves no such operation.
void zorvd_get_servername(vbuf_t *) {}
// 1: no snapshot could be built (a tool has no configuration to refresh)
int zorvd_refresh(int, struct connectorchild_t *)
{
    return 1;
}

} // extern "C"
