// Stand-in until the module's calls land (see plugin-http.h): an HTTP
// plugin offers no function, so every call to it goes on.
#include "plugin-http.h"

#include <cstring>

extern "C" {

void plugin_http_init(http_pluginconfig_t *config)
{
    if (!config)
        return;
    config->lang = HTTP_PLUGIN_LANG_HTTP;
    memset(config->functions, 0, sizeof config->functions);
}

void *plugin_http_thread_start(http_pluginconfig_t *)
{
    return nullptr;
}

void plugin_http_thread_stop(void *) {}

int plugin_http_make_call(pluginthread_t *, pluginrequest_t *, pluginresponse_t *)
{
    return 0;
}

} // extern "C"
