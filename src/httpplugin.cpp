// Plugin and URL-handler records and their library binding (see
// httpplugin.h).
#include "httpplugin.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "dllout.h"
#include "list.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "pbuf.h"
#include "plugin.h"
#include "pool.h"
#include "qstats.h"
#include "url.h"
#include "vbuf.h"

extern "C" {

http_pluginconfig_t *http_pluginconfig_create(void)
{
    http_pluginconfig_t *c = (http_pluginconfig_t *)zorv_calloc(1, sizeof *c);
    vbuf_init0(&c->prefix);
    c->lock = mutex_create2("http_pluginconfig_create");
    c->qstats = qstats_create();
    c->queue = (http_pluginqueue_t *)zorv_calloc(1, sizeof *c->queue);
    c->queue->refs = 1;
    return c;
}

int http_pluginconfig_open(http_pluginconfig_t *c)
{
    static const char fn[] = "http_pluginconfig_open";
    if (!c || !c->filename)
        return 0;
    void *handle = dll_open(c->filename);
    if (!handle) {
        c->dllhandle = nullptr;
        c->callback = nullptr;
        memset(c->functions, 0, sizeof c->functions);
        return 0;
    }
    c->dllhandle = handle;
    c->lang = HTTP_PLUGIN_LANG_C;
    // the symbols of a PLUGIN section's library; a URL handler has its one
    // function only
    if (!c->funcname && c->queue)
        http_pluginconfig_bind(c);
    if (c->funcname) {
        c->callback = (void (*)(void *))dlsym(handle, c->funcname);
        if (!c->callback) {
            xlog(XLOG_WARNING, "%s: Can't find function %s in library %s\n", fn, c->funcname,
                 c->filename);
            c->dllhandle = nullptr;
            dll_close(handle);
            return 0;
        }
        xlog(XLOG_DEBUG, "%s: loaded library %s with function %s\n", fn, c->filename,
             c->funcname);
    } else {
        xlog(XLOG_DEBUG, "%s: loaded library %s\n", fn, c->filename);
    }
    return 1;
}

int http_pluginconfig_reload(http_pluginconfig_t *c)
{
    if (!c)
        return 0;
    if (!(c->flags & HTTP_PLUGIN_FLAG_RELOAD) && c->dllhandle)
        return 1;
    if (c->dllhandle) {
        // The old library is closed before the new file is opened: the
        // loader hands back the loaded object for a path still open, and
        // a call may still run in it. The close waits for those calls, so
        // the new file is used once they have ended.
        void *old = c->dllhandle;
        c->dllhandle = nullptr;
        dll_close(c->dead_dllhandle);
        c->dead_dllhandle = nullptr;
        dll_close(old);
    }
    int ok = http_pluginconfig_open(c);
    if (!ok)
        c->flags |= HTTP_PLUGIN_FLAG_FAILED;
    c->flags &= ~HTTP_PLUGIN_FLAG_RELOAD;
    return ok;
}

void http_pluginconfig_checktimestamp(http_pluginconfig_t *c)
{
    static const char fn[] = "http_pluginconfig_checktimestamp";
    if (!c || !c->filename)
        return;
    struct stat sb;
    if (stat(c->filename, &sb) != 0) {
        xlog(XLOG_ERROR, "%s: file %s disappeared\n", fn, c->filename);
        mutex_lock(c->lock);
        c->flags |= HTTP_PLUGIN_FLAG_FAILED;
        mutex_unlock(c->lock);
        return;
    }
    mutex_lock(c->lock);
    if (sb.st_mtime == c->timestamp) {
        mutex_unlock(c->lock);
        xlog(XLOG_DEBUG2, "%s: file %s unchanged\n", fn, c->filename);
        return;
    }
    if (c->timestamp != 0)
        c->flags |= HTTP_PLUGIN_FLAG_RELOAD;
    xlog(XLOG_DEBUG2, "%s: file %s will be %s\n", fn, c->filename,
         c->timestamp ? "reloaded" : "loaded");
    c->timestamp = sb.st_mtime;
    void *dead = c->dead_dllhandle;
    c->dead_dllhandle = nullptr;
    mutex_unlock(c->lock);
    // waits for the calls still running in the retired library
    dll_close(dead);
}

void http_pluginqueue_hold(http_pluginqueue_t *queue)
{
    if (queue)
        __atomic_fetch_add(&queue->refs, 1, __ATOMIC_RELAXED);
}

static void request_destroy(void *request)
{
    pluginrequest_free((pluginrequest_t *)request);
}

void http_pluginqueue_release(http_pluginqueue_t *queue)
{
    if (!queue || __atomic_sub_fetch(&queue->refs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    // the workers have ended (plugin_stop_all); requests left waiting go
    if (queue->queue) {
        while (void *r = list_extractfirst(queue->queue))
            request_destroy(r);
        list_destroy(queue->queue);
    }
    pbuf_free(queue->threads);
    mutex_destroy(queue->lock);
    if (queue->thread_pool && queue->name)
        pools_remove((std::string("plugin ") + queue->name).c_str());
    zorv_free(queue->dbprofile);
    zorv_free(queue->name);
    zorv_free(queue);
}

void http_pluginconfig_free(void *config)
{
    http_pluginconfig_t *c = (http_pluginconfig_t *)config;
    if (!c)
        return;
    http_pluginqueue_release(c->queue);
    dll_close(c->dllhandle);
    dll_close(c->dead_dllhandle);
    zorv_free(c->filename);
    zorv_free(c->funcname);
    zorv_free(c->vrp_server);
    zorv_free(c->configstr);
    zorv_free(c->connectors);
    zorv_free(c->connector_name);
    url_free(c->url);
    qstats_free(c->qstats);
    mutex_destroy(c->lock);
    vbuf_freeptr(&c->prefix);
    zorv_free(c);
}

int http_pluginconfig_get_flags(http_pluginconfig_t *c)
{
    if (!c)
        return 0;
    mutex_lock(c->lock);
    int f = c->flags;
    mutex_unlock(c->lock);
    return f;
}

void http_pluginconfig_set_flags(http_pluginconfig_t *c, int bits)
{
    if (!c)
        return;
    mutex_lock(c->lock);
    c->flags |= bits;
    mutex_unlock(c->lock);
}

void http_plugin_info_free(struct connectorchild_t *) {}

// no URL handler can be loaded yet: every request goes on to the paths of
// the HTTP server
__attribute__((weak)) int http_call_plugin(struct http_request_t *)
{
    return 0;
}

} // extern "C"
