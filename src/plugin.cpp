// Stand-in until the module's own issue lands (see plugin.h): the calls the
// connector framework makes. No plugin is loaded yet, so none offers a
// function and every call goes on; requests and records keep their
// ownership rules.
#include "plugin.h"

#include "memory.h"
#include "vbuf.h"

extern "C" {

// no plugin is loaded, so a connector naming one is refused
http_pluginconfig_t *plugin_find(const char *) { return nullptr; }

int pluginconfig_have(const http_pluginconfig_t *, int) { return 0; }

void plugin_foreach(plugin_foreach_func_t, void *) {}

int plugin_call(http_pluginconfig_t *, pluginrequest_t *request, pluginresponse_t **)
{
    pluginrequest_free(request);
    return 0;
}

} // extern "C"
