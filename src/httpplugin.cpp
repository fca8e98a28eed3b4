// Stand-in until the module's own issue lands (see httpplugin.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
// No handler library can be loaded yet, so every URL handler is left out.
#include "httpplugin.h"

#include "memory.h"
#include "vbuf.h"

extern "C" {

http_pluginconfig_t *http_pluginconfig_create(void)
{
    http_pluginconfig_t *c = (http_pluginconfig_t *)zorv_calloc(1, sizeof *c);
    vbuf_init0(&c->prefix);
    c->queue = (http_pluginqueue_t *)zorv_calloc(1, sizeof *c->queue);
    c->queue->refs = 1;
    return c;
}

int http_pluginconfig_open(http_pluginconfig_t *) { return 0; }
void http_pluginconfig_checktimestamp(http_pluginconfig_t *) {}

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

void http_plugin_info_free(struct connectorchild_t *) {}

// no URL handler can be loaded yet: every request goes on to the paths of
// the HTTP server
__attribute__((weak)) int http_call_plugin(struct http_request_t *)
{
    return 0;
}

} // extern "C"
