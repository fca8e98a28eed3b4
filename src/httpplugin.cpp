// Plugin and URL-handler records and their library binding (see
// httpplugin.h).
#include "httpplugin.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "connector.h"
#include "dllout.h"
#include "dlr.h"
#include "dlrtype.h"
#include "http.h"
#include "httpserver.h"
#include "job.h"
#include "plugin-vrp.h"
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

// Every field starts at zero, so a new record has no flags, no loaded library and a timestamp of
// 0, which http_pluginconfig_checktimestamp reads as a file not seen before. The queue is a
// separate allocation with its own count, because it can outlive this record.
http_pluginconfig_t *http_pluginconfig_create(void)
{
    http_pluginconfig_t *c = (http_pluginconfig_t *)zorv_calloc(1, sizeof *c);
    vbuf_init0(&c->prefix);
    c->lock = mutex_create2("http_pluginconfig_create");
    c->qstats = qstats_create();
    c->queue = (http_pluginqueue_t *)zorv_calloc(1, sizeof *c->queue);
    // This is the record's own reference, which http_pluginconfig_free gives back through
    // http_pluginqueue_release.
    c->queue->refs = 1;
    return c;
}

// Returns 1 when the library, and the function if one is named, could be found, else 0. It
// overwrites dllhandle without closing what was there, so http_pluginconfig_reload retires the old
// handle first. It takes no lock itself: http_plugin_call_c reaches it with c->lock held.
int http_pluginconfig_open(http_pluginconfig_t *c)
{
    static const char fn[] = "http_pluginconfig_open";
    if (!c || !c->filename)
        return 0;
    void *handle = dll_open(c->filename);
    if (!handle) {
        // A failed load leaves no pointer into an earlier library, since a callback kept here
        // could lead into code that is no longer loaded.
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
            // The field is cleared before the handle is closed, so the record does not go on
            // naming a closed library.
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

// Returns 1 at once when a library is loaded and no reload is asked for. Otherwise it retires what
// is loaded and opens the file again; a failure sets HTTP_PLUGIN_FLAG_FAILED, which makes
// http_plugin_find_handler pass over the handler. http_plugin_call_c calls it with c->lock held.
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
    // The request is used up whether or not the load worked, so one changed file leads to one
    // attempt.
    c->flags &= ~HTTP_PLUGIN_FLAG_RELOAD;
    return ok;
}

// Only notes that a library file has changed; the loading is left to the next call through
// http_pluginconfig_reload. With timestamp 0 and a file time of 1000, it records 1000 and sets no
// flag; a later file time of 1060 sets HTTP_PLUGIN_FLAG_RELOAD.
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
    // The test is for equality, not for a newer time, so an older file put back in place is
    // reloaded too.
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
    // The retired handle is taken out under the lock but closed after it is released. The close
    // waits for running calls, and new requests need this lock in http_plugin_call_c meanwhile.
    void *dead = c->dead_dllhandle;
    c->dead_dllhandle = nullptr;
    mutex_unlock(c->lock);
    // waits for the calls still running in the retired library
    dll_close(dead);
}

void http_pluginqueue_hold(http_pluginqueue_t *queue)
{
    // Relaxed order is enough here, as the caller must already hold a reference that keeps the
    // queue alive. The release uses acquire and release order, so the last holder sees the others'
    // writes before it frees.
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
    // The pool is registered as "plugin " and the queue's name, so it has to be removed before the
    // name is freed below.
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
    // the handler's servers end with it; a client still out is ended when
    // it comes back
    if (c->vrp_pool) {
        // by name: at shut-down the registry may have freed the pool already
        char name[64];
        http_plugin_vrp_pool_name(c, name, sizeof name);
        pools_remove(name);
        c->vrp_pool = nullptr;
    }
    dll_close(c->dllhandle);
    dll_close(c->dead_dllhandle);
    zorv_free(c->filename);
    zorv_free(c->funcname);
    zorv_free(c->vrp_server);
    zorv_free(c->configstr);
    zorv_free(c->connectors);
    zorv_free(c->connector_name);
    url_free(c->url);
    pbuf_free(c->retired_urls);
    qstats_free(c->qstats);
    mutex_destroy(c->lock);
    vbuf_freeptr(&c->prefix);
    zorv_free(c);
}

// Takes the lock itself, which is why http_plugin_call_c, already holding it, reads h->flags
// directly.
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
    // Bits are only added; a flag cannot be cleared through this function.
    c->flags |= bits;
    mutex_unlock(c->lock);
}


} // extern "C"

// ==== URL handlers ==========================================================================

namespace {

// A connection's states of the URL handlers it used, one per handler:
// two handlers of one library each keep their own.
struct InfoList {
    // The records are owned by this list, which hangs on cc->plugininfo as an untyped pointer;
    // http_plugin_info_free frees both.
    std::vector<plugininfo_t *> infos;
};

// Identifies a handler by what it is rather than by its record's address, so a connection finds
// its state again after a refresh has made new records. Prefix "/app", file "x.so" and function
// "run" are joined in that order with line feeds; a missing name counts as empty.
std::string handler_key(const http_pluginconfig_t *h)
{
    std::string k(h->prefix.ptr ? h->prefix.ptr : "", h->prefix.len);
    k += '\n';
    k += h->filename ? h->filename : "";
    k += '\n';
    k += h->funcname ? h->funcname : "";
    return k;
}

// Keeps the allocated buffer for reuse and ends it at once, so that it also reads as empty through
// ptr.
void vbuf_empty(vbuf_t *v)
{
    v->len = 0;
    if (v->ptr)
        v->ptr[0] = '\0';
}

const char *cc_name(connectorchild_t *cc)
{
    return cc && cc->connector && cc->connector->name ? cc->connector->name : "";
}

const char *nonempty(const vbuf_t *v)
{
    return v && v->len > 0 ? vbuf_notnull(v) : nullptr;
}

} // namespace

extern "C" {

plugininfo_t *plugininfo_create(void)
{
    return (plugininfo_t *)zorv_calloc(1, sizeof(plugininfo_t));
}

// How driverinfo is released depends on func_free: a function is called with it, null means
// zorv_free, and the value -1 means that it is left alone.
void plugininfo_free(plugininfo_t *info)
{
    if (!info)
        return;
    if (info->driverinfo && info->func_free != (void (*)(void *))-1) {
        if (info->func_free)
            info->func_free(info->driverinfo);
        else
            zorv_free(info->driverinfo);
    }
    zorv_free(info->key);
    zorv_free(info);
}

void http_plugin_info_free(struct connectorchild_t *cc)
{
    if (!cc)
        return;
    // The exchange takes the list off the connection in one step, so a second call finds null and
    // frees nothing twice.
    auto *list = (InfoList *)__atomic_exchange_n(&cc->plugininfo, nullptr, __ATOMIC_ACQ_REL);
    if (!list)
        return;
    for (plugininfo_t *i : list->infos)
        plugininfo_free(i);
    delete list;
}

// Returns the first handler in configured order whose prefix fits, not the longest: with "/a"
// listed before "/a/b", the target "/a/b/c" goes to "/a". Failed handlers are passed over, and a
// negative len means a terminated string.
http_pluginconfig_t *http_plugin_find_handler(struct connectorchild_t *cc, const char *document,
                                              int len)
{
    static const char fn[] = "http_plugin_find_handler";
    const connconf_t *conf = cc && cc->connector ? connector_conf(cc->connector) : nullptr;
    const pbuf_t *handlers = conf ? conf->urlhandlers : nullptr;
    if (!document)
        return nullptr;
    if (len < 0)
        len = (int)strlen(document);
    for (int i = 0; i < pbuf_size(handlers); i++) {
        auto *h = (http_pluginconfig_t *)pbuf_getat(handlers, i);
        if (!h || (http_pluginconfig_get_flags(h) & HTTP_PLUGIN_FLAG_FAILED))
            continue;
        // The length is compared first so that memcmp does not read past a document shorter than
        // the prefix. An empty prefix fits every document.
        if (h->prefix.len <= (uint32_t)len &&
            memcmp(document, vbuf_notnull(&h->prefix), h->prefix.len) == 0) {
            xlog(XLOG_DEBUG, "%s: %s using handler for prefix %s\n", fn, cc_name(cc),
                 vbuf_notnull(&h->prefix));
            return h;
        }
    }
    return nullptr;
}

plugininfo_t *http_plugin_find_or_create_info(struct connectorchild_t *cc, const char *document,
                                              int len)
{
    http_pluginconfig_t *h = http_plugin_find_handler(cc, document, len);
    if (!h)
        return nullptr;
    // only the connection's own thread adds to its list
    auto *list = (InfoList *)__atomic_load_n(&cc->plugininfo, __ATOMIC_ACQUIRE);
    if (!list) {
        list = new InfoList;
        __atomic_store_n(&cc->plugininfo, (void *)list, __ATOMIC_RELEASE);
    }
    std::string key = handler_key(h);
    for (plugininfo_t *i : list->infos) {
        if (key == i->key) {
            // the record of the configuration in service now
            i->config = h;
            return i;
        }
    }
    plugininfo_t *i = plugininfo_create();
    i->config = h;
    i->key = xstrndup(key.data(), (int)key.size());
    list->infos.push_back(i);
    return i;
}

// The defaults matter when a plugin function sets nothing: the answer is then a 200 of type text
// with an empty body.
http_plugindata_t *http_plugindata_create(void)
{
    auto *d = (http_plugindata_t *)zorv_calloc(1, sizeof(http_plugindata_t));
    for (vbuf_t *v : {&d->document, &d->body, &d->reply, &d->source, &d->dest, &d->keyword,
                      &d->reason, &d->message})
        vbuf_init0(v);
    qap_oh_init(&d->oh, 4);
    d->operation = HTTP_OPERATION_HANDLE_DATA;
    d->status = HTTP_STATUS_200_OK;
    d->contenttype = HTTP_CONTENTTYPE_TEXT;
    return d;
}

http_plugindata_t *http_plugindata_createfrom(struct http_request_t *req, int prefixlen)
{
    http_plugindata_t *d = http_plugindata_create();
    if (!req)
        return d;
    // The document is what follows the prefix, query included: prefix length 4 and target
    // "/app/x?a=1" give "/x?a=1". A target no longer than the prefix leaves it empty.
    if (prefixlen >= 0 && (uint32_t)prefixlen < req->url.len)
        vbuf_append2(&d->document, req->url.ptr + prefixlen, (int)req->url.len - prefixlen);
    int len = 0, type = 0;
    const char *body = http_request_get_data(req, &len, &type);
    if (body && len > 0)
        vbuf_append2(&d->body, body, len);
    return d;
}

void http_plugindata_free(http_plugindata_t *d)
{
    if (!d)
        return;
    for (vbuf_t *v : {&d->document, &d->body, &d->reply, &d->source, &d->dest, &d->keyword,
                      &d->reason, &d->message})
        vbuf_freeptr(v);
    qap_oh_destroy(&d->oh);
    vbuf_destroy(d->username);
    vbuf_destroy(d->password);
    zorv_free(d);
}

// Runs one request through a library function: load if needed, call it with the data, log in with
// the name it returned, submit what it filled in, and copy its answer into the request. When there
// is no usable function it returns with the request untouched, so the 404 set by http_action
// stands.
void http_plugin_call_c(struct http_request_t *req, http_pluginconfig_t *h)
{
    static const char fn[] = "http_plugin_call_c";
    connectorchild_t *cc = req->cc;
    mutex_lock(h->lock);
    xlog(XLOG_DEBUG2, "%s: %s handler %s function %s\n", fn, cc_name(cc),
         h->filename ? h->filename : "", h->funcname ? h->funcname : "");
    if (h->flags & HTTP_PLUGIN_FLAG_RELOAD || !h->dllhandle)
        http_pluginconfig_reload(h);
    void (*func)(void *) = (h->flags & HTTP_PLUGIN_FLAG_FAILED) ? nullptr : h->callback;
    void *handle = h->dllhandle;
    // the library stays loaded until the function has returned (a refresh
    // may drop the handler meanwhile)
    if (func && !dll_call_begin(handle))
        func = nullptr;
    // The lock is given up before the function runs, so a slow function does not hold up other
    // requests to this handler; dll_call_begin keeps the library in place instead.
    mutex_unlock(h->lock);
    if (!func)
        return;
    http_plugindata_t *d = http_plugindata_createfrom(req, (int)h->prefix.len);
    xlog(XLOG_DEBUG2, "%s: %s call func with 'handle_data'\n", fn, cc_name(cc));
    func(d);
    // nothing is submitted nor injected without a login the function asked for
    const char *user = nonempty(d->username);
    int rc = user ? http_authorize(cc, req, user, nonempty(d->password), nullptr, nullptr, nullptr)
                  : -1;
    if (rc == 0) {
        if (d->oh.noptions > 0) {
            qeid_t id{};
            // The submission's result becomes the status and the first reply is dropped, so the
            // second call writes the answer knowing the message id and the outcome.
            int result = job_to_queue(cc, &d->oh, &id, 1);
            snprintf(d->messageid, sizeof d->messageid, "%s", id.s);
            d->status = result;
            vbuf_empty(&d->reply);
            d->operation = HTTP_OPERATION_AFTER_RECEIVE;
            xlog(XLOG_DEBUG, "%s: %s call func with 'after_receive', result %d\n", fn,
                 cc_name(cc), result);
            func(d);
        }
        // Read after both calls, so a report can be asked for in the first or in the second one.
        if (d->dlrstatus > 0) {
            dlrinfo_t *info = dlrinfo_create();
            vbuf_appendbuf(&info->err, &d->reason);
            if (d->message.len > 0) {
                info->mess = xstrndup(d->message.ptr, (int)d->message.len);
                info->messlen = (int)d->message.len;
            }
            info->ddate = d->donedate;
            info->status = d->dlrstatus;
            vbuf_appendbuf(&info->keyword, &d->keyword);
            dlr_inject_and_send(cc, nonempty(&d->source), nonempty(&d->dest), info, nullptr);
        }
    } else {
        xlog(XLOG_DEBUG, "%s: %s handler login of `%s' failed (%d): nothing submitted\n", fn,
             cc_name(cc), user ? user : "", rc);
    }
    // Must come after the last call of func: from here on the library may be unloaded.
    dll_call_end(handle);
    req->status = d->status;
    req->transferencoding = (http_encoding_t)d->transferencoding;
    req->response_contenttype = (http_contenttype_t)d->contenttype;
    req->wwwprompt = 0;
    vbuf_empty(&req->statustext);
    vbuf_appendbuf(&req->statustext, &d->reply);
    http_plugindata_free(d);
}

// Returns 1 when a handler has taken the request and 0 when the built-in paths should look at it.
// http_process_request asks here first, so a handler's prefix wins over a path such as
// "/bin/send".
int http_call_plugin(struct http_request_t *req)
{
    static const char fn[] = "http_call_plugin";
    connectorchild_t *cc = req ? req->cc : nullptr;
    const connconf_t *conf = cc && cc->connector ? connector_conf(cc->connector) : nullptr;
    int n = conf ? pbuf_size(conf->urlhandlers) : 0;
    xlog(XLOG_DEBUG, "%s: %s has %d URL handlers\n", fn, cc_name(cc), n);
    if (n == 0)
        return 0;
    plugininfo_t *info = http_plugin_find_or_create_info(cc, req->url.ptr, (int)req->url.len);
    if (!info)
        return 0;
    http_pdudump(cc, req, 1, 0);
    http_pluginconfig_t *h = info->config;
    // Only the language is read under the lock; http_plugin_call_c takes the same lock itself.
    mutex_lock(h->lock);
    int lang = h->lang;
    mutex_unlock(h->lock);
    switch (lang) {
    case HTTP_PLUGIN_LANG_C: http_plugin_call_c(req, h); return 1;
    case HTTP_PLUGIN_LANG_VRP: http_plugin_call_vrp(req, h); return 1;
    default: return 0;
    }
}

} // extern "C"
