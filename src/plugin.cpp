// The plugin host (see plugin.h): the registry of PLUGIN sections, the
// worker threads of shared-library plugins, the calls with their time-out,
// reload signalling, stop and free.
#include "plugin.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "confutils.h"
#include "connector.h"
#include "dllout.h"
#include "dynconf3.h"
#include "httpplugin.h"
#include "list.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "pbuf.h"
#include "plugin-http.h"
#include "plugin-vrp.h"
#include "profiling.h"
#include "qstats.h"
#include "thread.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"

namespace {

using Clock = std::chrono::steady_clock;

// This bit is set on top of the worker's state value, so a comparison of the state has to mask it
// out first.
#define PLUGINTHREAD_STOP 0x40
// Set in the context's flags by a reload signal and cleared by whoever runs the context:
// plugin_work for a worker, call_via_pool for a pooled context.
#define PLUGINTHREAD_F_RELOAD 0x1

// A worker of a shared-library plugin: the record the queue lists, with
// the thread that runs it. The record comes first, so the queue's list of
// records gives the worker.
struct Worker {
    pluginthread_t t;
    // Ends either joined in worker_free or detached in stop_queue. Destroying a Worker whose
    // thread is still joinable would terminate the process.
    std::thread thread;
};

// The registry: plugins are added at start-up and refresh and freed only
// at shut-down, so a plugin found stays valid while the daemon runs. A
// refresh builds the new list aside and publishes it under the lock.
std::mutex registry_lock;
// Null until the first plugin_createall. The vector is const once published, so a reader that
// holds its own pointer can walk it without the lock while a refresh publishes another.
std::shared_ptr<const std::vector<http_pluginconfig_t *>> registry;

std::mutex settings_lock; // guards perl_server
std::string perl_server;
// In seconds. plugins_start stores a negative setting as 0, and with 0 call_via_worker takes just
// one last look for an answer instead of waiting.
int plugin_timeout = 900; // read atomically

// Copies the pointer under the lock and lets the caller walk the list outside it, so callbacks and
// long stops don't hold up other users of the registry.
std::shared_ptr<const std::vector<http_pluginconfig_t *>> plugins_now()
{
    std::lock_guard<std::mutex> g(registry_lock);
    return registry;
}

const char *queue_name(const http_pluginconfig_t *c)
{
    return c && c->queue && c->queue->name ? c->queue->name : "";
}

int instances_of(const http_pluginqueue_t *q)
{
    // The acquire pairs with the release stores in plugin_loadone and stop_queue, because calls
    // and workers read the count while it may be changed.
    return __atomic_load_n(&q->instances, __ATOMIC_ACQUIRE);
}

const char *cc_logname(connectorchild_t *cc)
{
    return cc && cc->connector && cc->connector->name ? cc->connector->name : "";
}

// ---- the library binding ------------------------------------------------------------------

struct Symbol {
    const char *name;
    int function; // 0: none
    size_t offset; // of the entry point's member in the queue
};
// Fits entries whose exported symbol has the same name as the queue member. The two thread
// functions differ from their members in name and are therefore spelled out in the table.
#define HOOK(n, f) {#n, f, offsetof(http_pluginqueue_t, n)}
const Symbol symbols[] = {
    {"create_config", 9, offsetof(http_pluginqueue_t, create_config)},
    {"destroy_config", 10, offsetof(http_pluginqueue_t, destroy_config)},
    HOOK(before_receive, 1), HOOK(before_route, 6), HOOK(before_send, 2), HOOK(after_send, 3),
    HOOK(before_dlr, 8), HOOK(after_dlr, 4), HOOK(after_reload, 7), HOOK(route, 5),
    {"plugin_thread_start", 0, offsetof(http_pluginqueue_t, thread_start)},
    {"plugin_thread_stop", 0, offsetof(http_pluginqueue_t, thread_stop)},
    HOOK(db_init, 20), HOOK(db_close, 21), HOOK(db_exec, 22), HOOK(db_appendquoted, 23),
    HOOK(db_appendsql, 24), HOOK(db_appendid, 25),
};
#undef HOOK

// Gives the member's address as a plain pointer slot, so that one loop in http_pluginconfig_bind
// can fill entry points of different function types.
void **entry_slot(http_pluginqueue_t *q, const Symbol &s)
{
    return (void **)((char *)q + s.offset);
}

// the entry point of a hook number, read under the configuration's lock
plugin_hook_t hook_of(http_pluginqueue_t *q, int function)
{
    switch (function) {
    case 1: return q->before_receive;
    case 2: return q->before_send;
    case 3: return q->after_send;
    case 4: return q->after_dlr;
    case 5: return q->route;
    case 6: return q->before_route;
    case 7: return q->after_reload;
    case 8: return q->before_dlr;
    case 20: return q->db_init;
    case 21: return q->db_close;
    case 22: return q->db_exec;
    case 23: return q->db_appendquoted;
    case 24: return q->db_appendsql;
    case 25: return q->db_appendid;
    // Numbers 9 and 10 also end here: the table uses them to mark presence only, and the
    // configuration functions are called directly through their queue members.
    default: return nullptr;
    }
}

// ---- one call -----------------------------------------------------------------------------

int make_call_c(pluginthread_t *t, pluginrequest_t *request, pluginresponse_t *response)
{
    static const char fn[] = "plugin_make_call_c";
    http_pluginconfig_t *c = t->config;
    http_pluginqueue_t *q = c->queue;
    mutex_lock(c->lock);
    // The library is opened on demand: a call finds the reload flag set, or a file name without an
    // open handle, and reloads before it looks for the hook.
    if (c->flags & HTTP_PLUGIN_FLAG_RELOAD || (!c->dllhandle && c->filename))
        http_pluginconfig_reload(c);
    // A plugin marked as failed or still without a library gives no hook, and the call then ends
    // as an unsupported function with result 0.
    plugin_hook_t hook = (c->flags & HTTP_PLUGIN_FLAG_FAILED) || !c->dllhandle
                             ? nullptr
                             : plugin_get_c_function(q, request->function);
    // Kept in a local because the configuration's handle may be replaced once the lock is
    // released, and dll_call_end must get the same handle as dll_call_begin.
    void *handle = c->dllhandle;
    // the library stays loaded until the call has ended
    if (hook && !dll_call_begin(handle))
        hook = nullptr;
    // The hook runs without the lock, so several workers can be inside the plugin at once and a
    // slow hook doesn't block pluginconfig_have.
    mutex_unlock(c->lock);
    if (!hook) {
        xlog(XLOG_DEBUG, "%s: %s Unsupported type %d\n", fn, cc_logname(request->cc),
             request->function);
        return 0;
    }
    xlog(XLOG_DEBUG2, "%s: %s calling plugin %s/%d function %d (%s)\n", fn,
         cc_logname(request->cc), q->name, t->instance, request->function,
         plugin_function_name(request->function));
    request->threadlocal = t->threadlocal;
    // Read before the hook runs, so both corrections below use one value even if a refresh changes
    // the offset during the call.
    int offset = __atomic_load_n(&q->offset, __ATOMIC_RELAXED);
    response->result = hook(q->config, request, response);
    dll_call_end(handle);
    // Moves only the plugin's own positive codes: with an offset of 1000, result 5 becomes 1005,
    // while 0 and negative results stay as they are.
    if (response->result > 0)
        response->result += offset;
    // Error codes move by twice the offset: with 1000, error code 5 becomes 2005, which keeps it
    // apart from a result 5 that becomes 1005.
    if (response->errorcode > 0)
        response->errorcode += 2 * offset;
    xlog(XLOG_DEBUG, "%s: %s Completed plugin call on queue %s/%d, function %d (%s), result %d\n",
         fn, cc_logname(request->cc), q->name, t->instance, request->function,
         plugin_function_name(request->function), response->result);
    return 1;
}

// Runs one request on the context t, in the calling thread, and gives a response the caller must
// free or pass on. The function number isn't checked here; callers do that with pluginconfig_have
// where they need to.
pluginresponse_t *make_call(pluginthread_t *t, pluginrequest_t *request)
{
    static const char fn[] = "plugin_make_call";
    http_pluginconfig_t *c = t->config;
    connectorchild_t *cc = request->cc;
    xlog(XLOG_DEBUG2,
         "%s: %s Got plugin call on queue %s/%d, function %d in lang %d, cc state %d flags "
         "0x%02x\n",
         fn, cc_logname(cc), queue_name(c), t->instance, request->function, c->lang,
         cc ? cc->instance : 0, cc ? (unsigned)__atomic_load_n(&cc->flags, __ATOMIC_RELAXED) : 0u);
    // A request without a connection, such as the one call_after_reload builds, gets no connection
    // information.
    request->ci = cc ? connectorchild_getinfo(cc) : nullptr;
    pluginresponse_t *response = pluginresponse_create();
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    // A language not listed leaves the response as it was created, so the caller still gets an
    // object to read and free.
    switch (c->lang) {
    case HTTP_PLUGIN_LANG_HTTP: plugin_http_make_call(t, request, response); break;
    case HTTP_PLUGIN_LANG_VRP: plugin_make_call_vrp(t, request, response); break;
    case HTTP_PLUGIN_LANG_C: make_call_c(t, request, response); break;
    default: break;
    }
    // the text only for a measurement that is written
    if (profiling_enabled) {
        std::string text = std::string("plugin ") + queue_name(c) + " function " +
                           plugin_function_name(request->function);
        profiling_complete(&prof, text.c_str());
    }
    profiling_release(&prof);
    return response;
}

// A db_append hook wrote into the request's own buffer: an answer in time
// hands the text to the caller with the response.
void hand_over_appended(pluginrequest_t *request, pluginresponse_t *response)
{
    // The range covers db_appendquoted, db_appendsql and db_appendid. The pointer is moved and not
    // copied: clearing it in the request leaves the response as the only holder when the request
    // is freed.
    if (response && request->function >= 23 && request->function <= 25) {
        response->appended = request->vbuf;
        request->vbuf = nullptr;
    }
}

// the route is not the response's own: whoever reads it takes it over
void discard_response(pluginresponse_t *response)
{
    if (!response)
        return;
    zorv_free(response->route);
    pluginresponse_free(response);
}

// the hook a context runs once after a reload, before its next call
void call_after_reload(pluginthread_t *t)
{
    // The request lives on the stack, so it is set up with init and released with clear, not with
    // pluginrequest_free. It has no connection.
    pluginrequest_t reload;
    pluginrequest_init(&reload);
    // Number 7 is after_reload. Its answer has no reader and is thrown away.
    reload.function = 7;
    discard_response(make_call(t, &reload));
    pluginrequest_clear(&reload);
}

// Gives the response to a caller that asked for it, frees it otherwise.
// Gives the call's result.
int deliver_response(pluginresponse_t *response, pluginresponse_t **responsep)
{
    // Read before the response may be freed below; a missing response counts as result 0.
    int result = response ? response->result : 0;
    if (responsep)
        *responsep = response;
    else
        discard_response(response);
    return result;
}

int give_response(pluginrequest_t *request, pluginresponse_t *response,
                  pluginresponse_t **responsep)
{
    // This has to come first, since deliver_response frees the response if the caller didn't ask
    // for it.
    hand_over_appended(request, response);
    return deliver_response(response, responsep);
}

// ---- workers ------------------------------------------------------------------------------

void *thread_start_of(http_pluginconfig_t *c, void *config)
{
    // Runs the library's thread start and gives what it returns, or null if there is no such
    // function or the library can't be held. The entry point and handle are read together under
    // the lock, the call itself is made outside it.
    mutex_lock(c->lock);
    plugin_thread_start_t start = c->queue->thread_start;
    void *handle = start ? c->dllhandle : nullptr;
    // Without a successful begin the library might be unloaded under the call, so the function is
    // then treated as absent.
    if (start && !dll_call_begin(handle))
        start = nullptr;
    mutex_unlock(c->lock);
    if (!start)
        return nullptr;
    void *local = start(config, c);
    dll_call_end(handle);
    return local;
}

void thread_stop_of(http_pluginconfig_t *c, void *local)
{
    // Mirrors thread_start_of. The stop function is called even if local is null, which is what a
    // context holds when the library has no start function.
    mutex_lock(c->lock);
    plugin_thread_stop_t stop = c->queue->thread_stop;
    void *handle = stop ? c->dllhandle : nullptr;
    if (stop && !dll_call_begin(handle))
        stop = nullptr;
    mutex_unlock(c->lock);
    if (!stop)
        return;
    stop(local);
    dll_call_end(handle);
}

// The body of a worker thread: it serves requests from the queue until it is told to stop or its
// instance number is no longer wanted, then marks itself dead for whoever joins it.
void plugin_work(Worker *w)
{
    static const char fn[] = "plugin_work";
    pluginthread_t *t = &w->t;
    http_pluginconfig_t *c = t->config;
    http_pluginqueue_t *q = c->queue;
    std::string name = q->name;
    xlog(XLOG_DEBUG2, "%s: running for queue %s instance %d\n", fn, name.c_str(), t->instance);
    // Done in the worker's own thread, so the library can tie what it creates here to this thread.
    t->threadlocal = thread_start_of(c, q->config);
    Clock::time_point made = Clock::now();
    for (;;) {
        // The queue lock comes before the worker's lock, the same order as in signal_reload and
        // stop_queue; taking them the other way round could deadlock. Both breaks below leave the
        // loop with the two locks still held.
        mutex_lock(q->lock);
        mutex_lock(t->lock);
        if (t->state & PLUGINTHREAD_STOP)
            break;
        // Numbers start at 0, so lowering the count from 4 to 2 ends instances 2 and 3 and leaves
        // 0 and 1 running.
        if (t->instance >= instances_of(q)) {
            xlog(XLOG_DEBUG, "%s: Plugin %s only wants %d instances, so instance %d exits\n", fn,
                 name.c_str(), instances_of(q), t->instance);
            break;
        }
        if (t->flags & PLUGINTHREAD_F_RELOAD) {
            // Both locks are let go before the hook, which may take long; signal_reload needs them
            // to poll the flag meanwhile.
            mutex_unlock(t->lock);
            mutex_unlock(q->lock);
            xlog(XLOG_DEBUG, "%s: Plugin %s instance %d reloads\n", fn, name.c_str(), t->instance);
            call_after_reload(t);
            // cleared after the call: the signaller waits for the hook to end
            mutex_lock(t->lock);
            t->flags &= ~PLUGINTHREAD_F_RELOAD;
            mutex_unlock(t->lock);
            continue;
        }
        mutex_unlock(t->lock);
        mutex_unlock(q->lock);
        // Waits at most a second, so an idle worker gets back to the stop, count and reload checks
        // above at least that often.
        auto *request = (pluginrequest_t *)list_timed_extractfirst(q->queue, 1000);
        if (!request)
            continue;
        mutex_lock(t->lock);
        t->cc = request->cc;
        mutex_unlock(t->lock);
        pluginresponse_t *response = make_call(t, request);
        mutex_lock(t->lock);
        t->cc = nullptr;
        mutex_unlock(t->lock);
        // This lock decides with call_via_worker who frees the request. Either the caller still
        // waits and gets request and response, or it has given up and the worker frees both.
        mutex_lock(request->still_waiting_lock);
        if (request->still_waiting) {
            hand_over_appended(request, response);
            // Inserted while the lock is held: a caller that takes the lock afterwards to give up
            // still finds the answer in its last look at the list.
            list_insertx(request->responseq, response);
            // the caller owns the request from here on
            mutex_unlock(request->still_waiting_lock);
        } else {
            mutex_unlock(request->still_waiting_lock);
            xlog(XLOG_DEBUG2, "%s: caller timedout, destroying the request and response objects\n",
                 fn);
            discard_response(response);
            pluginrequest_free(request);
        }
        time_t now;
        xgettime(&now, nullptr);
        qstats_inc(c->qstats, now);
        // Renews the library's thread data after about five minutes. The instance number staggers
        // it: instance 0 is due after 300 s, instance 3 after 303 s. The check comes after a
        // served request, so an idle worker keeps its data.
        if (Clock::now() - made > std::chrono::seconds(300 + t->instance)) {
            thread_stop_of(c, t->threadlocal);
            t->threadlocal = thread_start_of(c, q->config);
            made = Clock::now();
        }
    }
    // Releases the pair the loop held at its break.
    mutex_unlock(t->lock);
    mutex_unlock(q->lock);
    xlog(XLOG_DEBUG, "%s: worker of queue %s instance %d shuts down\n", fn, name.c_str(),
         t->instance);
    // The thread data is given back before the state turns dead, so a stop that sees a dead worker
    // knows its stop function has returned.
    thread_stop_of(c, t->threadlocal);
    t->threadlocal = nullptr;
    mutex_lock(t->lock);
    // Replaces the state but keeps a stop bit already set. After this the worker takes no further
    // lock, which lets compact_threads join it while holding the queue lock.
    t->state = (t->state & PLUGINTHREAD_STOP) | PLUGINTHREAD_STATE_DEAD;
    mutex_unlock(t->lock);
}

void worker_free(void *p)
{
    Worker *w = (Worker *)p;
    if (!w)
        return;
    // The join must come before the mutex is destroyed, because the worker's last step is to
    // unlock it.
    if (w->thread.joinable())
        w->thread.join();
    mutex_destroy(w->t.lock);
    delete w;
}

int worker_dead(Worker *w)
{
    mutex_lock(w->t.lock);
    // The stop bit may still be set beside the dead state, so it is masked out before the
    // comparison.
    int dead = (w->t.state & ~PLUGINTHREAD_STOP) == PLUGINTHREAD_STATE_DEAD;
    mutex_unlock(w->t.lock);
    return dead;
}

// Takes the ended workers off the list (under the queue lock): they are
// joined and freed.
void compact_threads(http_pluginqueue_t *q)
{
    // Walks from the end, so removing an entry doesn't move one that is still to be looked at.
    for (int i = pbuf_size(q->threads) - 1; i >= 0; i--) {
        Worker *w = (Worker *)pbuf_getat(q->threads, i);
        if (worker_dead(w)) {
            // Taken out without being freed by the buffer; worker_free does that, since the thread
            // must be joined first.
            pbuf_remove2(q->threads, w, PBUF_NOFREE);
            worker_free(w);
        }
    }
}

int start_threads(http_pluginconfig_t *c)
{
    static const char fn[] = "plugin_start_threads";
    // HTTP and external-process plugins run on the caller's thread with a pooled context and need
    // no workers.
    if (c->lang != HTTP_PLUGIN_LANG_C)
        return 0;
    http_pluginqueue_t *q = c->queue;
    mutex_lock(q->lock);
    // Ended workers go first, so that the count below is of workers that can still serve.
    compact_threads(q);
    int have = pbuf_size(q->threads);
    int want = instances_of(q);
    if (have == want) {
        mutex_unlock(q->lock);
        return 0;
    }
    // Nothing is stopped here: a surplus worker sees in plugin_work that its instance number is
    // too high and ends by itself.
    if (have > want) {
        xlog(XLOG_DEBUG, "%s: Plugin %s has %d threads, %d shut down.\n", fn, q->name, have,
             have - want);
        mutex_unlock(q->lock);
        return 0;
    }
    xlog(XLOG_INFO, "%s: Plugin %s has %d threads, creating %d %sones.\n", fn, q->name, have,
         want - have, "new ");
    // The plugin's configuration object is made once and shared by the workers. It has to exist
    // before the first one starts, because plugin_work passes it to the thread start.
    if (!q->config && q->create_config) {
        mutex_lock(c->lock);
        void *handle = c->dllhandle;
        int ok = dll_call_begin(handle);
        mutex_unlock(c->lock);
        if (ok) {
            q->config = q->create_config(q->name, c->configstr);
            dll_call_end(handle);
        }
    }
    int rc = 0;
    // Numbering goes on from the workers already there: with 2 present and 5 wanted, instances 2,
    // 3 and 4 are made.
    for (int i = have; i < want; i++) {
        Worker *w = new Worker;
        // Clears just the plain record; the std::thread member beside it has been constructed and
        // must not be overwritten.
        memset(&w->t, 0, sizeof w->t);
        w->t.state = PLUGINTHREAD_STATE_IDLE;
        w->t.instance = i;
        w->t.lock = mutex_create2(fn);
        w->t.config = c;
        try {
            // The new worker may call the library's thread start at once, but then waits for the
            // queue lock held here, so it takes no request before it is on the list.
            w->thread = std::thread(plugin_work, w);
        } catch (const std::exception &) {
            xlog(XLOG_ERROR, "%s: Plugin %s: cannot start worker %d\n", fn, q->name, i);
            // No thread runs on this record, so it is released directly. Workers started earlier
            // in the loop stay, and the caller gets -1.
            mutex_destroy(w->t.lock);
            delete w;
            rc = -1;
            break;
        }
        pbuf_append(q->threads, w);
    }
    mutex_unlock(q->lock);
    return rc;
}

// ---- pooled contexts ----------------------------------------------------------------------

// An external-process plugin's context owns a server process: its
// thread start runs the server and its stop ends it. No library is loaded,
// so there is no library to hold across the call.
void *pooled_vrp_start(http_pluginconfig_t *c)
{
    mutex_lock(c->lock);
    plugin_thread_start_t start = c->queue->thread_start;
    mutex_unlock(c->lock);
    return start ? start(c->queue->config, c) : nullptr;
}

void pooled_vrp_stop(http_pluginconfig_t *c, void *local)
{
    mutex_lock(c->lock);
    plugin_thread_stop_t stop = c->queue->thread_stop;
    mutex_unlock(c->lock);
    // A context whose server didn't start, or that had no start function, holds null and has
    // nothing to end.
    if (stop && local)
        stop(local);
}

// Despite the name no thread is started: it builds a context that a calling thread borrows from
// the pool for one call.
void *pooled_thread_create(void *arg)
{
    http_pluginconfig_t *c = (http_pluginconfig_t *)arg;
    // Zeroed memory gives a context without flags, connection or thread data, so one of another
    // language simply keeps a null threadlocal.
    auto *t = (pluginthread_t *)zorv_calloc(1, sizeof(pluginthread_t));
    t->state = PLUGINTHREAD_STATE_IDLE;
    t->lock = mutex_create2("pluginthread_for_pool");
    t->config = c;
    if (c->lang == HTTP_PLUGIN_LANG_HTTP)
        t->threadlocal = plugin_http_thread_start(c);
    else if (c->lang == HTTP_PLUGIN_LANG_VRP)
        t->threadlocal = pooled_vrp_start(c);
    return t;
}

void pooled_thread_free(void *p)
{
    auto *t = (pluginthread_t *)p;
    if (!t)
        return;
    // The language chooses the stop that matches the start in pooled_thread_create, and the config
    // is read here, so the plugin must outlive its pool.
    if (t->config->lang == HTTP_PLUGIN_LANG_HTTP)
        plugin_http_thread_stop(t->threadlocal);
    else if (t->config->lang == HTTP_PLUGIN_LANG_VRP)
        pooled_vrp_stop(t->config, t->threadlocal);
    mutex_destroy(t->lock);
    zorv_free(t);
}

void pooled_thread_reload(void *p, void *)
{
    auto *t = (pluginthread_t *)p;
    // Leaves the after_reload hook to the next call: call_via_pool sees the flag and runs the hook
    // on this context first.
    t->flags |= PLUGINTHREAD_F_RELOAD;
    // The HTTP client data and the server process are rebuilt at once, stop before start, so the
    // next call works with the current settings.
    if (t->config->lang == HTTP_PLUGIN_LANG_HTTP) {
        plugin_http_thread_stop(t->threadlocal);
        t->threadlocal = plugin_http_thread_start(t->config);
    }
    if (t->config->lang == HTTP_PLUGIN_LANG_VRP) {
        pooled_vrp_stop(t->config, t->threadlocal);
        t->threadlocal = pooled_vrp_start(t->config);
    }
}

// ---- loading ------------------------------------------------------------------------------

http_pluginqueue_t *queue_create(const char *name, int instances, http_pluginconfig_t *c)
{
    // The queue object already exists in the configuration; this fills it in and doesn't allocate
    // one.
    http_pluginqueue_t *q = c->queue;
    zorv_free(q->name);
    q->name = xstrdup(name);
    q->instances = instances;
    q->queue = list_create2(LISTTYPE_LL, nullptr, nullptr, "pluginq_create");
    // The buffer doesn't own the workers: they need a join before they are freed, see worker_free.
    q->threads = pbuf_create(4, 4, PBUF_NOFREE);
    q->lock = mutex_create2("pluginq_create");
    std::string poolname = std::string("plugin ") + name;
    // The pool is made whatever the language; a shared-library plugin uses the queue and the
    // workers instead. The configuration is passed as the argument of pooled_thread_create.
    q->thread_pool = pool_create(poolname.c_str(), instances, pooled_thread_create, c,
                                 pooled_thread_free);
    return q;
}

void set_text(char **to, vbuf_t *v)
{
    // An absent or empty setting becomes null, so readers need to test only the pointer. A caller
    // replacing text that others read must hold the lock they read it under.
    zorv_free(*to);
    *to = v && v->len > 0 ? xstrdup(vbuf_notnull(v)) : nullptr;
}

struct LoadState {
    // The list under construction, which isn't published yet, so sections can be added to it
    // without the registry lock.
    std::vector<http_pluginconfig_t *> *list;
    // Once non-zero, plugin_loadone skips the sections that are left, and plugin_createall returns
    // it.
    int rc;
    int loglevel; // the general LOGLEVEL (read before the walk, which holds the store's lock)
    std::string perl_server;
};

http_pluginconfig_t *find_in(const std::vector<http_pluginconfig_t *> &list, const char *name)
{
    // The match is exact and case-sensitive, and a null name finds nothing.
    for (http_pluginconfig_t *c : list)
        if (name && c->queue && c->queue->name && strcmp(c->queue->name, name) == 0)
            return c;
    return nullptr;
}

// Handles one PLUGIN section: it updates the plugin of that name in place or creates it, then
// picks its kind. A URL makes it an HTTP plugin; otherwise the library and server settings decide.
void plugin_loadone(const char *name, conf_section_t *section, void *arg)
{
    static const char fn[] = "plugin_loadone";
    LoadState *st = (LoadState *)arg;
    if (st->rc != 0)
        return;
    int instances = (int)dynconf3_section_get_long_value(section, CONF_PLUGIN_INSTANCES, 1);
    // A known plugin keeps its object, because callers hold pointers from plugin_find across a
    // refresh.
    http_pluginconfig_t *c = find_in(*st->list, name);
    bool created = false;
    if (c) {
        mutex_lock(c->queue->lock);
        // The workers aren't touched here: surplus ones end by themselves, and missing ones are
        // made by plugins_start.
        __atomic_store_n(&c->queue->instances, instances, __ATOMIC_RELEASE);
        pool_resize(c->queue->thread_pool, instances);
    } else {
        c = http_pluginconfig_create();
        queue_create(name, instances, c);
        // Both branches come out holding the queue lock; it is released before the return of the
        // URL branch or after the library branch.
        mutex_lock(c->queue->lock);
        created = true;
    }
    http_pluginqueue_t *q = c->queue;
    // calls read these while a refresh sets them
    __atomic_store_n(&q->offset, (int)dynconf3_section_get_long_value(section, CONF_PLUGIN_OFFSET, 0),
                     __ATOMIC_RELAXED);
    // Without an own setting the level follows the general one within 4 and 5: a general level of
    // 6 gives 5, a general level of 2 gives 4.
    __atomic_store_n(&c->loglevel,
                     (int)dynconf3_section_get_long_value(section, CONF_PLUGIN_LOGLEVEL,
                                                          st->loglevel > 4 ? 5 : 4),
                     __ATOMIC_RELAXED);
    vbuf_t *v = nullptr;
    // The old text is freed while it is replaced, so this runs under the configuration's lock.
    mutex_lock(c->lock);
    dynconf3_section_get_string_value(section, CONF_PLUGIN_CONNECTORS, &v);
    set_text(&c->connectors, v);
    mutex_unlock(c->lock);
    if (dynconf3_section_get_long_value(section, CONF_PLUGIN_GENERATE_TPDU, 0) > 0)
        __atomic_fetch_or(&q->flags, 1, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&q->flags, ~1, __ATOMIC_RELAXED);
    vbuf_destroy(v);
    v = nullptr;
    dynconf3_section_get_string_value(section, CONF_PLUGIN_URL, &v);
    // With a URL the function returns at the end of this block, so the config, database profile
    // and library settings are not read for such a plugin.
    if (v && v->len > 0) {
        url_t *url = url_create(vbuf_notnull(v));
        if (!url) {
            vbuf_t shown;
            vbuf_init0(&shown);
            // The address may carry a password, so the log gets the masked form.
            url_append_masked(&shown, vbuf_notnull(v));
            xlog(XLOG_WARNING, "%s: %s: cannot parse URL %s\n", fn, name, vbuf_notnull(&shown));
            vbuf_freeptr(&shown);
        } else {
            mutex_lock(c->lock);
            // a call may still post to the old address: it stays until
            // the plugin is freed (an unchanged one is kept as it is)
            if (c->url && c->url->ssl == url->ssl && vbuf_compare(&c->url->url, &url->url) == 0) {
                // The new object is dropped and the pointer is set to the present one, so the
                // assignment below changes nothing.
                url_free(url);
                url = c->url;
            } else if (c->url) {
                // The list is made on first use and owns its entries through url_free.
                if (!c->retired_urls)
                    c->retired_urls = pbuf_create(1, 4, url_free);
                pbuf_append(c->retired_urls, c->url);
            }
            c->url = url;
            mutex_unlock(c->lock);
            plugin_http_init(c);
        }
        vbuf_destroy(v);
        // Released before the plugin joins the list. If the URL didn't parse, a known plugin keeps
        // the address it had.
        mutex_unlock(q->lock);
        if (created)
            st->list->push_back(c);
        return;
    }
    vbuf_destroy(v);
    v = nullptr;
    // Held over both texts, so a reader under the same lock doesn't meet a new config string with
    // an old database profile.
    mutex_lock(c->lock);
    dynconf3_section_get_string_value(section, CONF_PLUGIN_CONFIG, &v);
    set_text(&c->configstr, v);
    vbuf_destroy(v);
    v = nullptr;
    dynconf3_section_get_string_value(section, CONF_PLUGIN_DBPROFILE, &v);
    set_text(&q->dbprofile, v);
    vbuf_destroy(v);
    v = nullptr;
    // The library name is set once; a later refresh keeps the file the plugin started with.
    bool have_file = c->filename != nullptr;
    mutex_unlock(c->lock);
    bool keep = true;
    if (!have_file) {
        dynconf3_section_get_string_value(section, CONF_PLUGIN_LIBRARY, &v);
        if (v && v->len > 0) {
            c->filename = xstrdup(vbuf_notnull(v));
            if (instances > 0) {
                vbuf_t *server = nullptr;
                dynconf3_section_get_string_value(section, CONF_PLUGIN_SERVER, &server);
                // Only the last suffix counts, so "filter.v2.pl" is taken as Perl. An explicit
                // server setting goes before the suffix, and a shared library is tried last.
                const char *dot = strrchr(c->filename, '.');
                const std::string &perl = st->perl_server;
                if (server && server->len > 0) {
                    plugin_vrp_init(c, vbuf_notnull(server));
                } else if (dot && strcmp(dot, ".pl") == 0) {
                    if (!perl.empty()) {
                        plugin_vrp_init(c, perl.c_str());
                    } else {
                        xlog(XLOG_ERROR, "%s: file %s is in perl which requires PERL_SERVER to be set\n",
                             fn, c->filename);
                        // Ends the walk: the remaining sections are skipped and plugin_createall
                        // reports the failure.
                        st->rc = -1;
                    }
                } else if (c->lang == 0) {
                    if (!http_pluginconfig_open(c))
                        keep = false;
                }
                vbuf_destroy(server);
            }
        }
        vbuf_destroy(v);
    }
    // Must be released before the code below, which may free the plugin together with its queue.
    mutex_unlock(q->lock);
    if (!keep) {
        // a plugin that was published stays; only a new one is dropped
        if (created) {
            http_pluginconfig_free(c);
            return;
        }
    }
    if (created)
        st->list->push_back(c);
}

// Asks each context of the plugin to run its after_reload hook. For a shared library it returns
// when the signalled workers have done so; pooled contexts are only marked and do it at their next
// call.
void signal_reload(http_pluginconfig_t *c)
{
    static const char fn[] = "plugin_signal_reload";
    http_pluginqueue_t *q = c->queue;
    if (c->lang == HTTP_PLUGIN_LANG_HTTP)
        plugin_http_init(c);
    if (c->lang == HTTP_PLUGIN_LANG_HTTP || c->lang == HTTP_PLUGIN_LANG_VRP) {
        pool_signal(q->thread_pool, pooled_thread_reload, nullptr);
        return;
    }
    if (c->lang != HTTP_PLUGIN_LANG_C)
        return;
    xlog(XLOG_DEBUG, "%s: signalling queue %s\n", fn, q->name);
    mutex_lock(q->lock);
    // Limits the signal to the wanted number of entries, as workers beyond the count leave instead
    // of reloading.
    int want = instances_of(q);
    for (int i = 0; i < pbuf_size(q->threads) && i < want; i++) {
        Worker *w = (Worker *)pbuf_getat(q->threads, i);
        mutex_lock(w->t.lock);
        if ((w->t.state & ~PLUGINTHREAD_STOP) != PLUGINTHREAD_STATE_DEAD)
            w->t.flags |= PLUGINTHREAD_F_RELOAD;
        mutex_unlock(w->t.lock);
    }
    mutex_unlock(q->lock);
    // Polls every 100 ms and lets go of the queue lock in between, since a worker needs that lock
    // to reach its reload check. A long hook makes this wait as long.
    for (;;) {
        bool pending = false;
        mutex_lock(q->lock);
        for (int i = 0; i < pbuf_size(q->threads) && i < want; i++) {
            Worker *w = (Worker *)pbuf_getat(q->threads, i);
            mutex_lock(w->t.lock);
            // a worker that ended never answers
            if ((w->t.flags & PLUGINTHREAD_F_RELOAD) &&
                (w->t.state & ~PLUGINTHREAD_STOP) != PLUGINTHREAD_STATE_DEAD)
                pending = true;
            mutex_unlock(w->t.lock);
        }
        mutex_unlock(q->lock);
        if (!pending)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    xlog(XLOG_DEBUG, "%s: queue %s done\n", fn, q->name);
}

// Hands the request to a worker and waits for the answer. The request belongs to the worker after
// a time-out, so it must not be used once 17 is returned for that reason.
int call_via_worker(http_pluginconfig_t *c, pluginrequest_t *request, pluginresponse_t **responsep)
{
    static const char fn[] = "plugin_call_via_worker";
    http_pluginqueue_t *q = c->queue;
    int timeout = __atomic_load_n(&plugin_timeout, __ATOMIC_ACQUIRE);
    const char *ccname = cc_logname(request->cc);
    xlog(XLOG_DEBUG, "%s: %s sending request to plugin %s, timeout %d s\n", fn, ccname, q->name,
         timeout);
    // Copied before the request is queued: after a time-out the worker may already have freed it
    // when the message below is written.
    int function = request->function;
    list_insertx(q->queue, request);
    pluginresponse_t *response = nullptr;
    // Each attempt waits up to one second, so a time-out of 900 means at most 900 attempts.
    for (int i = 0; i < timeout && !response; i++) {
        xlog(XLOG_DEBUG, "%s: %s waiting for plugin %s, attempt %d\n", fn, ccname, q->name, i + 1);
        response = (pluginresponse_t *)list_timed_extractfirst(request->responseq, 1000);
    }
    mutex_lock(request->still_waiting_lock);
    // Cleared under the lock the worker holds while it inserts. An answer that arrived after the
    // last attempt is therefore found by the extract below, and one that comes later is freed by
    // the worker.
    request->still_waiting = 0;
    if (!response)
        response = (pluginresponse_t *)list_extractfirst(request->responseq);
    mutex_unlock(request->still_waiting_lock);
    if (!response) {
        // the worker frees the request (and its late answer) when it ends
        xlog(XLOG_ERROR, "%s: %s Filter %s function %d didn't return properly!\n", fn, ccname,
             q->name, function);
        logserver_flush();
        if (responsep)
            *responsep = nullptr;
        // The code for a call that could not be carried out; the pool path and plugin_call use it
        // too.
        return 17;
    }
    xlog(XLOG_DEBUG2, "%s: %s Filter %s function %d returned %d\n", fn, ccname, q->name, function,
         response->result);
    // the worker already handed any appended text over with the response
    pluginrequest_free(request);
    return deliver_response(response, responsep);
}

// Makes the call in the caller's own thread on a context borrowed from the pool, so there is no
// time-out here. The request is freed on each way out.
int call_via_pool(http_pluginconfig_t *c, pluginrequest_t *request, pluginresponse_t **responsep)
{
    http_pluginqueue_t *q = c->queue;
    // the context this thread used last, if it is free: its client handle
    // and buffers were allocated and last touched here
    static thread_local struct {
        pool_t *pool;
        void *context;
    } last{};
    // One context is remembered per thread, not per plugin: a thread that alternates between two
    // plugins falls back to the plain fetch. The same happens while profiling is on.
    auto *t = (pluginthread_t *)(last.pool == q->thread_pool && !profiling_enabled
                                     ? pool_fetch_prefer(q->thread_pool, last.context)
                                     : pool_fetch(q->thread_pool));
    if (!t) {
        pluginrequest_free(request);
        return 17;
    }
    // plugin_call asked this already, but the answer may have changed while the thread waited for
    // a context, so it is asked again with the context in hand.
    if (request->function >= 1 && !pluginconfig_have(c, request->function)) {
        pool_release(q->thread_pool, t);
        pluginrequest_free(request);
        return 0;
    }
    if (t->flags & PLUGINTHREAD_F_RELOAD) {
        // Cleared before the hook, unlike in plugin_work, because no signaller waits for a pooled
        // context.
        t->flags &= ~PLUGINTHREAD_F_RELOAD;
        if (pluginconfig_have(c, 7))
            call_after_reload(t);
    }
    t->cc = request->cc;
    pluginresponse_t *response = make_call(t, request);
    t->cc = nullptr;
    // Noted before the release, after which another thread may already be using the context.
    last.pool = q->thread_pool;
    last.context = t;
    pool_release(q->thread_pool, t);
    // Comes before the request is freed, since appended text has to move from the request to the
    // response first.
    int result = give_response(request, response, responsep);
    time_t now;
    xgettime(&now, nullptr);
    qstats_inc(c->qstats, now);
    pluginrequest_free(request);
    return result;
}

// Ends what serves the plugin, workers or pooled contexts, but keeps the configuration and its
// queue, which plugin_shutdown frees.
void stop_queue(http_pluginconfig_t *c)
{
    static const char fn[] = "plugin_stopqueue";
    http_pluginqueue_t *q = c->queue;
    if (c->lang == HTTP_PLUGIN_LANG_C) {
        mutex_lock(q->lock);
        // From here plugin_call turns new calls away with 17, and workers find their number too
        // high.
        __atomic_store_n(&q->instances, 0, __ATOMIC_RELEASE);
        for (int i = 0; i < pbuf_size(q->threads); i++) {
            Worker *w = (Worker *)pbuf_getat(q->threads, i);
            mutex_lock(w->t.lock);
            w->t.state |= PLUGINTHREAD_STOP;
            mutex_unlock(w->t.lock);
        }
        mutex_unlock(q->lock);
        // Wakes idle workers, so they needn't wait out their second before they see the stop bit.
        // The short sleep after it lets them end before the first check.
        list_wakeup(q->queue);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mutex_lock(q->lock);
        while (pbuf_size(q->threads) > 0) {
            Worker *w = (Worker *)pbuf_getat(q->threads, 0);
            // Off the list before the wait, so the loop comes to its end even if this worker
            // doesn't.
            pbuf_remove2(q->threads, w, PBUF_NOFREE);
            // A worker takes the queue lock to reach its stop check, so waiting with it held would
            // keep the worker from ending.
            mutex_unlock(q->lock);
            // at most 10 s for a worker inside a hook; one that stays is
            // left running with its record
            Clock::time_point until = Clock::now() + std::chrono::seconds(10);
            while (!worker_dead(w) && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (worker_dead(w)) {
                worker_free(w);
            } else {
                xlog(XLOG_ERROR, "%s: %s worker %d did not end\n", fn, q->name, w->t.instance);
                // The Worker is not deleted, as its thread still uses the record. Detaching gives
                // up the join.
                w->thread.detach();
            }
            mutex_lock(q->lock);
        }
        mutex_unlock(q->lock);
        // Comes after the wait for the workers, because they pass this object to their hooks and
        // thread starts.
        if (q->config && q->destroy_config) {
            mutex_lock(c->lock);
            void *handle = c->dllhandle;
            int ok = dll_call_begin(handle);
            mutex_unlock(c->lock);
            if (ok) {
                q->destroy_config(q->config);
                dll_call_end(handle);
            }
        }
        // Cleared so that a second stop doesn't destroy the object again, and a later start makes
        // a new one.
        q->config = nullptr;
        xlog(XLOG_DEBUG, "%s: %s removed\n", fn, q->name);
    } else if (q->thread_pool) {
        // No new contexts are wanted once the size is 0, and the clear then empties the pool.
        pool_resize(q->thread_pool, 0);
        pool_clear(q->thread_pool);
    }
    xlog(XLOG_DEBUG2, "%s: Plugin queue %s stopped\n", fn, q->name);
}

} // namespace

extern "C" {

plugin_hook_t plugin_get_c_function(http_pluginqueue_t *queue, int function)
{
    // Lets 1 to 8 and 20 to 25 through; 0, 9 to 19 and anything above 25 have no hook. The caller
    // should hold the configuration's lock, as make_call_c and pluginconfig_have do.
    if (!queue || function < 1 || (function > 8 && function < 20) || function > 25)
        return nullptr;
    return hook_of(queue, function);
}

// Looks up the entry points in the open library and notes which exist. Each of them is optional: a
// missing one is stored as null, and the result is 1 even if none is found.
int http_pluginconfig_bind(http_pluginconfig_t *c)
{
    http_pluginqueue_t *q = c->queue;
    // Clears marks from an earlier binding, so a hook the new library lacks doesn't still count as
    // present.
    memset(c->functions, 0, sizeof c->functions);
    for (const Symbol &s : symbols) {
        void *p = dlsym(c->dllhandle, s.name);
        *entry_slot(q, s) = p;
        if (s.function)
            c->functions[s.function] = p ? 1 : 0;
    }
    return 1;
}

int plugin_createall(dynconf3_t *dc3)
{
    // Read before the walk and also passed on in LoadState, so plugin_loadone needs neither the
    // store nor the settings lock for it.
    std::string perl = dynconf3_string_value(dc3, CONF_PERL_SERVER);
    {
        std::lock_guard<std::mutex> g(settings_lock);
        perl_server = perl;
    }
    std::shared_ptr<const std::vector<http_pluginconfig_t *>> old = plugins_now();
    auto list = std::make_shared<std::vector<http_pluginconfig_t *>>();
    // Starts from the present plugins, so one whose section has gone from the configuration stays
    // listed and pointers to it remain valid.
    if (old)
        *list = *old;
    LoadState st{list.get(), 0, (int)dynconf3_get_long_value(dc3, CONF_LOGLEVEL, 4), perl};
    dynconf3_foreach_section(dc3, CONF_SECTION_PLUGIN, plugin_loadone, &st);
    // Published even if a section failed: the plugins handled up to then are in the list, and the
    // return value carries the error.
    std::lock_guard<std::mutex> g(registry_lock);
    registry = list;
    return st.rc;
}

// To be called after plugin_createall, which fills the registry it reads; with no registry it sets
// the time-out and returns 0.
int plugins_start(dynconf3_t *dc3)
{
    int timeout = (int)dynconf3_get_long_value(dc3, CONF_PLUGIN_TIMEOUT, 900);
    __atomic_store_n(&plugin_timeout, timeout < 0 ? 0 : timeout, __ATOMIC_RELEASE);
    auto list = plugins_now();
    if (!list)
        return 0;
    int rc = 0;
    // A plugin whose workers can't all be started doesn't keep the others from starting; it only
    // turns the result to -1.
    for (http_pluginconfig_t *c : *list)
        if (start_threads(c) != 0)
            rc = -1;
    // Workers just started are signalled as well, so after_reload also runs at start-up and not
    // only after a refresh.
    for (http_pluginconfig_t *c : *list)
        signal_reload(c);
    return rc;
}

http_pluginconfig_t *plugin_find(const char *name)
{
    auto list = plugins_now();
    // The pointer outlives the local list copy, because plugins are freed only by plugin_shutdown.
    return list && name ? find_in(*list, name) : nullptr;
}

int pluginconfig_have(const http_pluginconfig_t *config, int function)
{
    // The upper bound protects the index into the functions array below; negative numbers are
    // dealt with per language.
    if (!config || function > 25)
        return 0;
    // The const is cast away just to take the lock; the plugin itself isn't changed.
    http_pluginconfig_t *c = (http_pluginconfig_t *)config;
    // Stays 1 for a shared-library plugin whose library isn't open yet: the call goes ahead, and
    // make_call_c opens the library and finds out.
    int have = 1;
    mutex_lock(c->lock);
    switch (c->lang) {
    case HTTP_PLUGIN_LANG_HTTP:
    case HTTP_PLUGIN_LANG_VRP:
        have = function >= 0 ? c->functions[function] : 0;
        break;
    case HTTP_PLUGIN_LANG_C:
        if (c->dllhandle && c->queue)
            have = plugin_get_c_function(c->queue, function) ? 1 : 0;
        break;
    default:
        break;
    }
    mutex_unlock(c->lock);
    return have;
}

// Runs a request on a plugin and takes the request over on each path, so the caller must not use
// or free it afterwards. A response stored in responsep belongs to the caller; with a null
// responsep it is freed here and just the result comes back.
int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                pluginresponse_t **responsep)
{
    static const char fn[] = "plugin_call";
    if (responsep)
        *responsep = nullptr;
    if (!request)
        return 0;
    if (!config || !config->queue) {
        pluginrequest_free(request);
        return 0;
    }
    connectorchild_t *cc = request->cc;
    // A plugin without this hook has nothing to say about the request, so that is result 0 and not
    // an error.
    if (request->function >= 1 && !pluginconfig_have(config, request->function)) {
        pluginrequest_free(request);
        return 0;
    }
    // Without instances no worker would take the request and the caller would wait for the whole
    // time-out, so it is refused at once.
    if (instances_of(config->queue) <= 0) {
        if (cc)
            xlog(XLOG_ERROR, "%s: %s calls plugin %s which has no instances\n", fn,
                 cc_logname(cc), queue_name(config));
        else
            xlog(XLOG_ERROR, "%s: call of plugin %s which has no instances\n", fn,
                 queue_name(config));
        pluginrequest_free(request);
        return 17;
    }
    if (cc && ((cc_getflags(cc) & CC_F_TERMINATE) ||
               (cc->connector && (connector_getflags(cc->connector, 1) & CONN_F2_CLOSING)))) {
        xlog(XLOG_DEBUG, "%s: %s we're terminating\n", fn, cc_logname(cc));
        pluginrequest_free(request);
        return 17;
    }
    // The plugin's answer is a wait of this thread, whatever the plugin
    // does meanwhile: what the thread holds back for others (the answers
    // of a read under way) goes first.
    thread_before_wait();
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    // Saved for the profiling text, as the request is gone by then.
    int function = request->function;
    int result = 0;
    switch (config->lang) {
    case HTTP_PLUGIN_LANG_C: result = call_via_worker(config, request, responsep); break;
    case HTTP_PLUGIN_LANG_HTTP:
    case HTTP_PLUGIN_LANG_VRP: result = call_via_pool(config, request, responsep); break;
    // No path below frees the request for an unknown language, so it is done here and the result
    // stays 0.
    default: pluginrequest_free(request); break;
    }
    if (profiling_enabled) {
        std::string text = std::string("plugin ") + queue_name(config) + " function " +
                           plugin_function_name(function) + ", including queueing time";
        profiling_complete(&prof, text.c_str());
    }
    profiling_release(&prof);
    return result;
}

void plugin_foreach(plugin_foreach_func_t func, void *arg)
{
    // The local pointer keeps this list alive during the walk, and no lock is held while func
    // runs, so func may call plugin_find or plugin_call.
    auto list = plugins_now();
    if (list && func)
        for (http_pluginconfig_t *c : *list)
            func(c, arg);
}

void plugin_foreach_ro(plugin_foreach_func_t func, void *arg)
{
    plugin_foreach(func, arg);
}

// Calls func for the connectors in a list of names, or for those not closing if names is null.
// Named connectors are passed on even while closing, and an empty string selects none.
void plugin_foreach_connector(const char *names, plugin_connector_func_t func, void *arg)
{
    if (!func)
        return;
    // The buffer is this function's to free, which it does at the end.
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *conn = (connector_t *)pbuf_getat(all, i);
        if (!names) {
            if (!(connector_getflags(conn, 1) & CONN_F2_CLOSING))
                func(conn, arg);
            continue;
        }
        const char *p = names;
        size_t nlen = strlen(conn->name);
        while (*p) {
            // Commas and white space both separate, so "a, b" gives the names a and b without an
            // empty one between them.
            while (*p == ',' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
                p++;
            const char *e = p;
            while (*e && *e != ',' && *e != ' ' && *e != '\t' && *e != '\n' && *e != '\r')
                e++;
            // Compares whole names: for the list "ab, abc" and the connector "abc", the first name
            // fails on its length of 2 against 3 and the second matches.
            if (e > p && (size_t)(e - p) == nlen && strncmp(p, conn->name, nlen) == 0) {
                func(conn, arg);
                // Stops at the first match, so a connector named twice in the list is passed to
                // func once.
                break;
            }
            p = e;
        }
    }
    pbuf_free(all);
}

// The plugins stay registered after this, so plugin_find still works and calls are turned away by
// the instance count.
void plugin_stop_all(void)
{
    auto list = plugins_now();
    if (list)
        for (http_pluginconfig_t *c : *list)
            stop_queue(c);
}

void plugin_shutdown(void)
{
    std::shared_ptr<const std::vector<http_pluginconfig_t *>> list;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        // Takes the list out under the lock and frees outside it; from here plugin_find gives
        // null. No caller may still use a plugin pointer, since the objects are freed whoever
        // holds them.
        list.swap(registry);
    }
    if (list)
        for (http_pluginconfig_t *c : *list)
            http_pluginconfig_free(c);
    std::lock_guard<std::mutex> g(settings_lock);
    perl_server.clear();
}

} // extern "C"
