// Stand-in until the module's own issue lands (see plugin-vrp.h): an
// external-process plugin offers no function and a handler takes nothing.
#include "plugin-vrp.h"

#include <cstring>

extern "C" {

int plugin_vrp_init(http_pluginconfig_t *config, const char *)
{
    if (!config)
        return -1;
    config->lang = HTTP_PLUGIN_LANG_VRP;
    memset(config->functions, 0, sizeof config->functions);
    return 0;
}

int plugin_make_call_vrp(pluginthread_t *, pluginrequest_t *, pluginresponse_t *)
{
    return 0;
}

int http_plugin_call_vrp(struct http_request_t *, http_pluginconfig_t *)
{
    return 0;
}

} // extern "C"
