#include "neighbours.h"
#include "plugins.h"
#include "recorder.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <tchdb.h>
#include <unistd.h>

#include "connectorstate.h"
#include "db.h"
#include "dbresult.h"
#include "dllout.h"
#include "dlr.h"
#include "filter.h"
#include "httpplugin.h"
#include "httpserver.h"
#include "httptransport.h"
#include "job.h"
#include "ldb.h"
#include "log.h"
#include "memory.h"
#include "merge.h"
#include "mmsclient.h"
#include "plugin.h"
#include "qapserver.h"
#include "qe-db.h"
#include "queue.h"
#include "routelist.h"
#include "sat.h"
#include "smtpserver.h"
#include "storage.h"
#include "tcdriver.h"
#include "vbuf.h"
#include "testproto.h"
#include "util.h"

namespace zorvtest {

void Neighbours::reset()
{
    std::lock_guard<std::mutex> g(lock_);
    // the storage goes too, so that a test can measure its memory
    std::vector<NeighbourCall>().swap(calls_);
    answers_.clear();
}

std::vector<NeighbourCall> Neighbours::calls(const std::string &func) const
{
    std::lock_guard<std::mutex> g(lock_);
    if (func.empty())
        return calls_;
    std::vector<NeighbourCall> out;
    for (const auto &c : calls_)
        if (c.func == func)
            out.push_back(c);
    return out;
}

int Neighbours::count(const std::string &func) const
{
    return (int)calls(func).size();
}

void Neighbours::answer(const std::string &func, intptr_t value)
{
    std::lock_guard<std::mutex> g(lock_);
    answers_[func] = value;
}

intptr_t Neighbours::call(const char *func, std::string args)
{
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back({func, std::move(args)});
    auto it = answers_.find(func);
    return it == answers_.end() ? recorder::kUnset : it->second;
}

Neighbours &neighbours()
{
    static Neighbours n;
    return n;
}

} // namespace zorvtest

namespace {

using namespace zorvtest::recorder;

// ---- the real stores and loader behind the doubles ----------------------------------

std::mutex real_lock;

std::string spooldir_now()
{
    std::lock_guard<std::mutex> g(real_lock);
    return spooldir ? spooldir : "";
}

// URL-handler records and queues of the plugin host's doubles, under real_lock
int handler_instances = 1;
int queues_made = 0;
int live_records = 0;
int live_queues = 0;
std::set<const void *> opened_records;
std::map<std::string, int> library_opens;

} // namespace

namespace zorvtest {

void set_spooldir(const std::string &dir)
{
    std::lock_guard<std::mutex> g(real_lock);
    zorv_free(spooldir);
    spooldir = dir.empty() ? nullptr : xstrdup(dir.c_str());
}

std::string ldb_path(const std::string &name)
{
    return spooldir_now() + "/leveldb/" + name;
}

std::string tc_path(const std::string &name)
{
    return spooldir_now() + "/" + name + ".hdb";
}

void set_urlhandler_instances(int instances)
{
    std::lock_guard<std::mutex> g(real_lock);
    handler_instances = instances;
}

HandlerCounts urlhandler_counts()
{
    std::lock_guard<std::mutex> g(real_lock);
    HandlerCounts n;
    n.records = live_records;
    n.queues = live_queues;
    for (const auto &l : library_opens)
        n.opens += l.second;
    return n;
}

int urlhandler_opens(const std::string &file)
{
    std::lock_guard<std::mutex> g(real_lock);
    auto it = library_opens.find(file);
    return it == library_opens.end() ? 0 : it->second;
}

} // namespace zorvtest

extern "C" {

// ---- storage back ends ----------------------------------------------------------
// (the SQL layer's doubles are in sqldb.cpp)

int __real_get_nodeid(dynconf3_t *dc3);
// The node number is the real module's unless a test answers it.
int __wrap_get_nodeid(dynconf3_t *dc3)
{
    intptr_t a;
    if (answered("get_nodeid", &a, dc3))
        return (int)a;
    return __real_get_nodeid(dc3);
}
// The stores are the real modules; the tests see their calls through the
// linker's --wrap (tests/CMakeLists.txt) and may answer in their place.
ldb_t *__real_ldb_open(const char *n);
void __real_ldb_close(ldb_t *s);
int __real_ldb_read_vbuf(ldb_t *s, const vbuf_t *k, vbuf_t *v);
int __real_ldb_update_record(ldb_t *s, const vbuf_t *k, const vbuf_t *v);
int __real_tc_init2(const char *n, TCHDB **h, int c, int f);
void __real_tc_close(TCHDB *h);
void __real_tc_close_and_remove_empty(TCHDB **h, mutex_t **l, const char *n);
int __real_rle_addout(routetarget_t *t, const char *n, const char *f);
filterlist_t *__real_filterlist_findbyname(const char *f);

ldb_t *__wrap_ldb_open(const char *n)
{
    intptr_t a;
    if (answered("ldb_open", &a, n))
        return (ldb_t *)a;
    return __real_ldb_open(n);
}
void __wrap_ldb_close(ldb_t *s)
{
    rec("ldb_close", 0, (void *)s);
    __real_ldb_close(s);
}
int __wrap_ldb_read_vbuf(ldb_t *s, const vbuf_t *k, vbuf_t *v)
{
    intptr_t a;
    if (answered("ldb_read_vbuf", &a, (void *)s, k, (void *)v))
        return (int)a;
    return __real_ldb_read_vbuf(s, k, v);
}
int __wrap_ldb_update_record(ldb_t *s, const vbuf_t *k, const vbuf_t *v)
{
    intptr_t a;
    if (answered("ldb_update_record", &a, (void *)s, k, v))
        return (int)a;
    return __real_ldb_update_record(s, k, v);
}
int __wrap_tc_init2(const char *n, TCHDB **h, int c, int f)
{
    intptr_t a;
    if (answered("tc_init2", &a, n, (void *)h, c, f))
        return (int)a;
    return __real_tc_init2(n, h, c, f);
}
void __wrap_tc_close(TCHDB *h)
{
    rec("tc_close", 0, (void *)h);
    __real_tc_close(h);
}
void __wrap_tc_close_and_remove_empty(TCHDB **h, mutex_t **l, const char *n)
{
    rec("tc_close_and_remove_empty", 0, (void *)h, (void *)l, n);
    __real_tc_close_and_remove_empty(h, l, n);
}

// ---- routing, delivery reports and accounting -----------------------------------------


// records the names the record codec adds to route targets
int __wrap_rle_addout(routetarget_t *t, const char *n, const char *f)
{
    intptr_t a;
    if (answered("rle_addout", &a, (void *)t, n, f))
        return (int)a;
    return __real_rle_addout(t, n, f);
}
// the real registry unless the test answers
filterlist_t *__wrap_filterlist_findbyname(const char *f)
{
    intptr_t a;
    if (answered("filterlist_findbyname", &a, f))
        return (filterlist_t *)a;
    return __real_filterlist_findbyname(f);
}

// ---- daemon control and management server ------------------------------------------------

// (the profiling calls are in profiling.cpp; the server's and the
// intake's in modules/qapserver.cpp and modules/job.cpp)

// ---- SMS-centre and modem protocols -------------------------------------------------------

// (the GSM module's, the modem and the YXE calls are in modules/gsm.cpp, modules/modem.cpp and
// modules/yxe.cpp)

// ---- HTTP, mail and MMS protocols ------------------------------------------------------------
// (the SMTP server's session is in modules/smtpserver.cpp)

int http_server(struct connectorthread_t *ct) { return (int)rec(__func__, 0, ct); }
int http_read_request_and_process(struct connectorthread_t *ct, const struct deadline_t *dl) { return (int)rec(__func__, -2, ct, dl); }
void hlrlookup_reply(struct connectorchild_t *cc, QE *qe) { rec(__func__, 0, cc, qe); qe_free(qe); }
int httptransport_init(struct connectorchild_t *cc) { return (int)rec(__func__, 0, cc); }
int httptransport_free(struct connectorchild_t *cc) { return (int)rec(__func__, 0, cc); }
int httptransport_read(struct connectorchild_t *cc, struct dll_encoder_arg_t *a) { return (int)rec(__func__, 2, cc, a); }
int httptransport_write(struct connectorchild_t *cc, struct dll_encoder_arg_t *a) { return (int)rec(__func__, 0, cc, a); }

// ---- plugins and external processes ------------------------------------------------------------
// (plugin calls, requests, responses and usages are in plugins.cpp)

void plugin_foreach_ro(plugin_foreach_func_t f, void *a) { rec(__func__, 0, (void *)f, a); }
void plugin_foreach(plugin_foreach_func_t f, void *a) { rec(__func__, 0, (void *)f, a); }
http_pluginconfig_t *http_pluginconfig_create(void)
{
    intptr_t a;
    if (answered(__func__, &a))
        return (http_pluginconfig_t *)a;
    http_pluginconfig_t *c = (http_pluginconfig_t *)zorv_calloc(1, sizeof *c);
    vbuf_init0(&c->prefix);
    c->queue = (http_pluginqueue_t *)zorv_calloc(1, sizeof *c->queue);
    c->queue->refs = 1;
    std::lock_guard<std::mutex> g(real_lock);
    c->queue->instances = handler_instances;
    c->queue->name = xstrdup(("urlhandler" + std::to_string(++queues_made)).c_str());
    live_records++;
    live_queues++;
    return c;
}
int http_pluginconfig_open(http_pluginconfig_t *c)
{
    intptr_t a;
    if (answered(__func__, &a, c))
        return (int)a;
    if (!c || !c->filename || access(c->filename, R_OK) != 0)
        return 0;
    std::lock_guard<std::mutex> g(real_lock);
    opened_records.insert(c);
    library_opens[c->filename]++;
    return 1;
}
void http_pluginconfig_checktimestamp(http_pluginconfig_t *c) { rec(__func__, 0, c); }
void http_pluginqueue_hold(http_pluginqueue_t *q)
{
    rec(__func__, 0, q);
    if (q)
        __atomic_fetch_add(&q->refs, 1, __ATOMIC_RELAXED);
}
void http_pluginqueue_release(http_pluginqueue_t *q)
{
    rec(__func__, 0, q);
    if (!q || __atomic_sub_fetch(&q->refs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    {
        std::lock_guard<std::mutex> g(real_lock);
        live_queues--;
    }
    zorv_free(q->name);
    zorv_free(q);
}
void http_pluginconfig_free(void *p)
{
    rec(__func__, 0, p);
    http_pluginconfig_t *c = (http_pluginconfig_t *)p;
    if (!c)
        return;
    {
        std::lock_guard<std::mutex> g(real_lock);
        if (opened_records.erase(c) && c->filename)
            library_opens[c->filename]--;
        live_records--;
    }
    http_pluginqueue_release(c->queue);
    zorv_free(c->filename);
    zorv_free(c->funcname);
    zorv_free(c->vrp_server);
    vbuf_freeptr(&c->prefix);
    zorv_free(c);
}
void http_plugin_info_free(struct connectorchild_t *cc) { rec(__func__, 0, cc); }
// (the library loader and the library-driven connector are in modules/dllout.cpp)
// A test linking the real library-driven connector without the external-
// process plugins binds no script driver; weak, so that modules/dllout.cpp
// and the real plugins' module answer instead where they are linked.
__attribute__((weak)) int dll_vrp_open(struct connector_t *c, const char *s, const char *g)
{
    return (int)rec(__func__, 0, c, s, g);
}

} // extern "C"
