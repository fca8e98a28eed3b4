// Null plugin host for the management tools: no plugin is found, so no
// connector of a tool uses one and every hook goes on. Stands for the
// plugin host, its records and the plugin configurations (plugin,
// plugintype, httpplugin).
#include "httpplugin.h"
#include "memory.h"
#include "pbuf.h"
#include "plugin.h"
#include "vbuf.h"

extern "C" {

http_pluginconfig_t *plugin_find(const char *)
{
    return nullptr;
}
int pluginconfig_have(const http_pluginconfig_t *, int)
{
    return 0;
}
void plugin_foreach(plugin_foreach_func_t, void *) {}
void plugin_foreach_ro(plugin_foreach_func_t, void *) {}

// The call owns the request: it is released as the host would after the
// call, so that a caller's request is never lost or leaked.
int plugin_call(http_pluginconfig_t *, pluginrequest_t *request, pluginresponse_t **)
{
    if (request) {
        vbuf_destroy(request->ccarg);
        // the db_append functions (23 to 25) append to the caller's buffer
        if (request->function < 23 || request->function > 25)
            vbuf_destroy(request->vbuf);
        vbuf_freeptr(&request->route);
        vbuf_freeptr(&request->route_data);
        if (request->owns & PLUGINREQUEST_OWNS_STRINGS)
            pbuf_free(request->strings);
        if (request->owns & PLUGINREQUEST_OWNS_OPTION)
            qap_option_free(request->option);
        zorv_free(request);
    }
    return 0;
}
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *)
{
    return nullptr;
}
void pluginresponse_free(pluginresponse_t *) {}
pluginusage_t *pluginusage_create(void)
{
    return nullptr;
}
void pluginusage_free(void *) {}

// An empty configuration, not NULL: the URL-handler parser fills in what
// it creates. Its handler is never opened, so no request reaches it.
http_pluginconfig_t *http_pluginconfig_create(void)
{
    http_pluginconfig_t *c = (http_pluginconfig_t *)zorv_calloc(1, sizeof *c);
    vbuf_init0(&c->prefix);
    c->queue = (http_pluginqueue_t *)zorv_calloc(1, sizeof *c->queue);
    c->queue->refs = 1;
    return c;
}
void http_pluginqueue_hold(http_pluginqueue_t *queue)
{
    if (queue)
        __atomic_fetch_add(&queue->refs, 1, __ATOMIC_RELAXED);
}
void http_pluginqueue_release(http_pluginqueue_t *queue)
{
    if (queue && __atomic_sub_fetch(&queue->refs, 1, __ATOMIC_ACQ_REL) == 0) {
        zorv_free(queue->name);
        zorv_free(queue);
    }
}
void http_pluginconfig_free(void *config)
{
    http_pluginconfig_t *c = (http_pluginconfig_t *)config;
    if (!c)
        return;
    http_pluginqueue_release(c->queue);
    zorv_free(c->filename);
    zorv_free(c->funcname);
    zorv_free(c->vrp_server);
    vbuf_freeptr(&c->prefix);
    zorv_free(c);
}
void http_pluginconfig_checktimestamp(http_pluginconfig_t *) {}
// 0: the handler's library is not opened
int http_pluginconfig_open(http_pluginconfig_t *)
{
    return 0;
}
void http_plugin_info_free(struct connectorchild_t *) {}

} // extern "C"
