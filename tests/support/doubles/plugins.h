// Doubles of the plugin host's calls (plugin.h): plugins whose answers a
// test sets (plugin_find finds a living FakePlugin by its name), each call
// recorded with what the request carried, and the
// request, response and usage records with their ownership rules, so that
// a request not consumed or a response freed twice shows under the
// address sanitizer.
#pragma once
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "plugintype.h"

struct QE;
struct connectorchild_t;

namespace zorvtest {

struct PluginCall {
    int function;
    std::string ccarg;      // "" when none
    std::string route;      // the route handed on by earlier plugins
    std::string route_data;
    std::string vbuf;       // the data handed to the hook
    int result;             // the status handed to the hook
    QE *qe;
    connectorchild_t *cc;
    void *dlrinfo;
};

class FakePlugin {
public:
    explicit FakePlugin(const std::string &name);
    ~FakePlugin();
    FakePlugin(const FakePlugin &) = delete;
    FakePlugin &operator=(const FakePlugin &) = delete;

    http_pluginconfig_t *config() { return &config_; }
    const std::string &name() const { return name_; }
    // a usage of the plugin for a connector's list, with its argument text
    pluginusage_t *usage(const std::string &arg = "");

    // what the plugin does: the functions it offers, its result, and the
    // response it gives (none when respond is false)
    std::set<int> functions;
    int result = 0;
    bool respond = true;
    bool has_route = false;
    std::string route;
    std::string route_data;
    int errorcode = 0;
    std::string errormessage;
    // When set, the plugin's own answer (the database hooks): it reads the
    // request before the double releases it and fills the response, which
    // the double made; its return value is the call's. The answer fields
    // above are not used then.
    std::function<int(pluginrequest_t *request, pluginresponse_t *response)> handler;

    std::vector<PluginCall> calls() const;

    // used by the doubles
    void record(const PluginCall &c);

private:
    std::string name_;
    http_pluginqueue_t queue_{};
    http_pluginconfig_t config_{};
    mutable std::mutex lock_;
    std::vector<PluginCall> calls_;
};

// the live fake plugin of that name, NULL when none
http_pluginconfig_t *fake_plugin_named(const char *name);

} // namespace zorvtest
