// Doubles of the plugin host's calls (see plugins.h).
#include "plugins.h"

#include <map>

#include "memory.h"
#include "plugin.h"
#include "vbuf.h"

namespace {

// Answers the plugin host's calls from a registry that maps the address of each living
// FakePlugin's config to its object. The constructor enters the plugin and the destructor removes
// it, so a lookup by name or by config finds only plugins still registered. plugin_call looks the
// plugin up, records the request, then answers through the test's handler or from the preset
// fields. registry_lock guards the map alone; each plugin's recorded calls have a lock of their
// own.
std::mutex registry_lock;
std::map<const http_pluginconfig_t *, zorvtest::FakePlugin *> &registry()
{
    static std::map<const http_pluginconfig_t *, zorvtest::FakePlugin *> r;
    return r;
}

zorvtest::FakePlugin *find_by_name(const char *name)
{
    std::lock_guard<std::mutex> g(registry_lock);
    for (const auto &p : registry())
        if (name && p.second->name() == name)
            return p.second;
    return nullptr;
}

zorvtest::FakePlugin *find(const http_pluginconfig_t *config)
{
    std::lock_guard<std::mutex> g(registry_lock);
    auto it = registry().find(config);
    return it == registry().end() ? nullptr : it->second;
}

std::string text(const vbuf_t *v)
{
    return v && v->ptr ? std::string(v->ptr, v->len) : "";
}

void request_free(pluginrequest_t *r)
{
    pluginrequest_free(r);
}

// as the host does for an answer in time: a db_append hook's text goes to
// the caller with the response
void hand_appended(pluginrequest_t *request, pluginresponse_t *response)
{
    if (request->function >= 23 && request->function <= 25) {
        response->appended = request->vbuf;
        request->vbuf = nullptr;
    }
}

} // namespace

namespace zorvtest {

FakePlugin::FakePlugin(const std::string &name) : name_(name)
{
    // name_ is not changed after this and the class cannot be copied, so the pointer into its
    // buffer holds as long as the plugin.
    queue_.name = name_.data();
    config_.queue = &queue_;
    std::lock_guard<std::mutex> g(registry_lock);
    registry()[&config_] = this;
}

FakePlugin::~FakePlugin()
{
    std::lock_guard<std::mutex> g(registry_lock);
    registry().erase(&config_);
}

pluginusage_t *FakePlugin::usage(const std::string &arg)
{
    pluginusage_t *u = pluginusage_create();
    u->pluginconfig = &config_;
    vbuf_append2(&u->arg, arg.data(), (int)arg.size());
    return u;
}

std::vector<PluginCall> FakePlugin::calls() const
{
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
}

void FakePlugin::record(const PluginCall &c)
{
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(c);
}

} // namespace zorvtest

namespace zorvtest {

http_pluginconfig_t *fake_plugin_named(const char *name)
{
    std::lock_guard<std::mutex> g(registry_lock);
    for (auto &e : registry())
        if (name && e.second->name() == name)
            return e.second->config();
    return nullptr;
}

} // namespace zorvtest

extern "C" {

http_pluginconfig_t *plugin_find(const char *name)
{
    zorvtest::FakePlugin *p = find_by_name(name);
    return p ? p->config() : nullptr;
}

// Gives 0 for an unregistered config, and for a function above 25 even when the test listed it:
// with functions {23, 30}, 23 gives 1 and 30 gives 0.
int pluginconfig_have(const http_pluginconfig_t *config, int function)
{
    zorvtest::FakePlugin *p = find(config);
    return p && function <= 25 && p->functions.count(function) ? 1 : 0;
}

// Takes over the request on every path: it is released here whether or not a plugin serves it, so
// the caller must not touch it afterwards. An unserved call returns 0 and is not recorded.
int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                pluginresponse_t **responsep)
{
    zorvtest::FakePlugin *p = find(config);
    if (!request)
        return 0;
    if (!p || !pluginconfig_have(config, request->function)) {
        request_free(request);
        return 0;
    }
    // Recorded before the handler runs, since a handler may alter the request.
    p->record({request->function, text(request->ccarg), text(&request->route),
               text(&request->route_data), text(request->vbuf), request->result, request->qe,
               request->cc, request->dlrinfo});
    if (p->handler) {
        // The handler gets a response to fill even when respond is false; that response is then
        // freed here instead of handed on.
        pluginresponse_t *r = pluginresponse_create();
        int rc = p->handler(request, r);
        // Has to come between the handler and the release, so that the text has left the request
        // before it is released.
        hand_appended(request, r);
        request_free(request);
        if (responsep && p->respond)
            *responsep = r;
        else
            pluginresponse_free(r);
        return rc;
    }
    int result = p->result;
    request_free(request);
    // With respond false, *responsep stays as the caller set it.
    if (p->respond) {
        pluginresponse_t *r = pluginresponse_create();
        r->result = result;
        r->errorcode = p->errorcode;
        if (!p->errormessage.empty())
            r->errormessage = xstrdup(p->errormessage.c_str());
        if (p->has_route)
            r->route = xstrdup(p->route.c_str());
        vbuf_append2(&r->route_data, p->route_data.data(), (int)p->route_data.size());
        if (responsep) {
            *responsep = r;
        } else {
            zorv_free(r->route);
            pluginresponse_free(r);
        }
    }
    return result;
}

} // extern "C"

extern "C" {

// the start-up, refresh and shut-down calls: no PLUGIN section is read
int plugin_createall(dynconf3_t *) { return 0; }
int plugins_start(dynconf3_t *) { return 0; }
void plugin_stop_all(void) {}
void plugin_shutdown(void) {}

} // extern "C"
