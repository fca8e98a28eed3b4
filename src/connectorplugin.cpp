// A connector's plugins and URL handlers: configuration and calls (see
// connectorplugin.h).
#include "connectorplugin.h"

#include <cstring>
#include <string>
#include <vector>

#include "connectorutil.h"
#include "dynconf3.h"
#include "httpplugin.h"
#include "log.h"
#include "memory.h"
#include "pbuf.h"
#include "plugin.h"
#include "queue.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// A response's route is its reader's to take over; whoever frees a
// response that still holds one frees the route too.
void response_release(pluginresponse_t *r)
{
    if (!r)
        return;
    zorv_free(r->route);
    r->route = nullptr;
    pluginresponse_free(r);
}

// Each link from the usage to the queue's name may be missing, and the result is then the empty
// string. connector_plugincall can so hand it to the event record without a check of its own.
const char *plugin_name(const pluginusage_t *usage)
{
    const http_pluginconfig_t *c = usage ? usage->pluginconfig : nullptr;
    return c && c->queue && c->queue->name ? c->queue->name : "";
}

// Replaces the buffer's text. The length is zeroed and the terminator written first, so a null or
// empty p leaves an empty string and not the old text. For the same reason p must not point into
// v.
void set_text(vbuf_t *v, const char *p, size_t len)
{
    v->len = 0;
    if (v->ptr)
        v->ptr[0] = '\0';
    if (p && len > 0)
        vbuf_append2(v, p, (int)len);
}

// Runs the chain over the plugins of the instance's connector.
int run_chain(connectorchild_t *cc, pluginarg_t *arg)
{
    const connconf_t *conf = cc ? connector_conf(cc->connector) : nullptr;
    // An instance without plugins gives 0, the same answer as a chain in which no plugin objected.
    if (!conf || pbuf_size(conf->plugins) == 0)
        return 0;
    // The loop does not break on a refusal. connector_plugincall returns at once when arg->ret is
    // not 0, so with three plugins of which the second returns 5, the third is passed over and 5
    // is the result.
    for (int i = 0; i < pbuf_size(conf->plugins); i++) {
        pluginusage_t *u = (pluginusage_t *)pbuf_getat(conf->plugins, i);
        if (u)
            connector_plugincall(u, arg);
    }
    return arg->ret;
}

} // namespace

extern "C" {

void pluginarg_init(pluginarg_t *arg, int function, connectorchild_t *cc)
{
    if (!arg)
        return;
    // ret has to start at 0, since connector_plugincall takes any other value as a chain that has
    // already ended. The route buffers in the request are for one call; the two beside it carry
    // the texts from plugin to plugin.
    memset(arg, 0, sizeof *arg);
    arg->request.function = function;
    arg->request.cc = cc;
    vbuf_init0(&arg->request.route);
    vbuf_init0(&arg->request.route_data);
    vbuf_init0(&arg->route);
    vbuf_init0(&arg->route_data);
}

void pluginarg_destroy(pluginarg_t *arg)
{
    if (!arg)
        return;
    // The argument owns request.vbuf and the four text buffers. The entry, the report data and a
    // response behind responsep are left alone: they belong to the caller.
    vbuf_destroy(arg->request.vbuf);
    arg->request.vbuf = nullptr;
    vbuf_freeptr(&arg->request.route);
    vbuf_freeptr(&arg->request.route_data);
    vbuf_freeptr(&arg->route);
    vbuf_freeptr(&arg->route_data);
}

// One step of a chain. A result other than 0 from an earlier plugin ends it, and the step reads
// and updates arg: ret, the response, and the route texts that the next plugin is to see.
void connector_plugincall(pluginusage_t *usage, pluginarg_t *arg)
{
    if (!usage || !arg || arg->ret != 0)
        return;
    // Tested before the earlier response is touched, so a plugin that lacks this function leaves
    // the response and the result as they were.
    if (!pluginconfig_have(usage->pluginconfig, arg->request.function))
        return;
    connectorchild_t *cc = arg->request.cc;
    // the route an earlier plugin named stays with the chain
    char *kept = nullptr;
    if (arg->responsep && *arg->responsep) {
        // The route is moved out first because response_release frees a route that is still in the
        // response.
        kept = (*arg->responsep)->route;
        (*arg->responsep)->route = nullptr;
        response_release(*arg->responsep);
        *arg->responsep = nullptr;
    }
    // Each plugin gets its own copy of the request. Its argument and the carried route texts are
    // added to that copy, so they do not pile up in arg->request for the plugins after it.
    pluginrequest_t *req = pluginrequest_dup(&arg->request);
    if (usage->arg.len > 0)
        req->ccarg = vbuf_createbuf2(usage->arg.ptr, (int)usage->arg.len);
    // What an earlier plugin left in arg->route and arg->route_data goes along, so a later plugin
    // can see the choice made so far and keep or replace it.
    if (arg->route.len > 0)
        vbuf_appendbuf(&req->route, &arg->route);
    if (arg->route_data.len > 0) {
        vbuf_appendbuf(&req->route_data, &arg->route_data);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s send previously set route_data `%s'\n",
              "connector_plugincall", cc_name(cc), arg->route_data.ptr);
    }
    arg->ret = plugin_call(usage->pluginconfig, req, arg->responsep);
    pluginresponse_t *r = arg->responsep ? *arg->responsep : nullptr;
    // A response without a route takes over the kept one; a response with its own makes the kept
    // one obsolete. If the first plugin names `north' and the second answers without a route, the
    // second response carries `north' to the caller.
    if (r) {
        if (!r->route)
            r->route = kept;
        else
            zorv_free(kept);
        // The response owns the text now or it has been freed, so the zorv_free after this block
        // must find nothing.
        kept = nullptr;
        set_text(&arg->route, r->route, r->route ? strlen(r->route) : 0);
        // Empty route data does not erase what was saved: data set by the first plugin still
        // reaches the third when the second says nothing about it.
        if (r->route_data.len > 0) {
            set_text(&arg->route_data, r->route_data.ptr, r->route_data.len);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s save route_data `%s'\n", "connector_plugincall",
                  cc_name(cc), arg->route_data.ptr);
        }
    }
    zorv_free(kept);
    // The event is written for a refusal in a chain whose caller asked for a response. The report
    // and result chains pass no responsep and so record none here.
    if (arg->responsep && cc && arg->ret != 0)
        connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, arg->request.qe,
                         logdata_create2(0, arg->ret, plugin_name(usage)));
}

// *responsep must be NULL or a valid response on entry, as the first plugin called releases what
// it finds there. What is in it on return belongs to the caller, route included.
int connector_plugin(connectorchild_t *cc, int function, QE *qe, pluginresponse_t **responsep)
{
    pluginarg_t arg;
    pluginarg_init(&arg, function, cc);
    arg.request.qe = qe;
    arg.responsep = responsep;
    int ret = run_chain(cc, &arg);
    pluginarg_destroy(&arg);
    return ret;
}

// Calls the given plugin without looking at the connector's list. A plugin that does not offer the
// function gives 0, like one that accepted.
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int function, QE *qe,
                                 pluginresponse_t **responsep)
{
    pluginarg_t arg;
    pluginarg_init(&arg, function, cc);
    arg.request.qe = qe;
    arg.responsep = responsep;
    connector_plugincall(usage, &arg);
    int ret = arg.ret;
    pluginarg_destroy(&arg);
    return ret;
}

// The returned name is the caller's to free. NULL stands for no response, a refusal, or a response
// that named no route; errorcode is set apart from 0 when a refusing response carries a code.
char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *errorcode)
{
    if (errorcode)
        *errorcode = 0;
    pluginresponse_t *r = nullptr;
    int ret = connector_plugin(cc, PLUGIN_FUNC_ROUTE, qe, &r);
    if (!r)
        return nullptr;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s return %d, outconnector `%s'\n", "connector_plugin_route",
          cc_name(cc), ret, r->route ? r->route : "");
    char *target = nullptr;
    if (ret == 0) {
        // Taken out of the response before response_release, which would otherwise free the text
        // that is being returned.
        target = r->route;
        r->route = nullptr;
    } else if (r->errorcode != 0 && errorcode) {
        *errorcode = r->errorcode;
    }
    response_release(r);
    return target;
}

// 0 lets the entry go. On a refusal the response's error code, if it has one, replaces the chain's
// result: result 1 with code 8 returns 8, result 1 with code 0 returns 1.
int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errormessage)
{
    pluginresponse_t *r = nullptr;
    int ret = connector_plugin(cc, PLUGIN_FUNC_BEFORE_SEND, qe, &r);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s return %d, response at %p, error code %d\n",
          "connector_plugin_before_send", cc_name(cc), ret, (void *)r, r ? r->errorcode : 0);
    // Emptied whatever the outcome, so a buffer used for several entries does not show the text of
    // an earlier refusal.
    if (errormessage)
        set_text(errormessage, nullptr, 0);
    if (ret != 0 && r && r->errorcode != 0) {
        if (errormessage && r->errormessage)
            vbuf_append(errormessage, r->errormessage);
        ret = r->errorcode;
    }
    response_release(r);
    return ret;
}

// No response is asked for and the result is dropped. A plugin that returns a value other than 0
// still keeps the later ones from being called. dlrinfo is lent for the length of the call.
void connector_plugin_dlr(connectorchild_t *cc, int function, struct dlrinfo_t *dlrinfo)
{
    pluginarg_t arg;
    pluginarg_init(&arg, function, cc);
    arg.request.dlrinfo = dlrinfo;
    run_chain(cc, &arg);
    pluginarg_destroy(&arg);
}

void connector_plugin_result(connectorchild_t *cc, int function, QE *qe, int status,
                             const char *text)
{
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter function %d qe %s status %d\n", "connector_plugin_result",
          cc_name(cc), function, qe ? qe_id_s(qe) : "", status);
    pluginarg_t arg;
    pluginarg_init(&arg, function, cc);
    arg.request.qe = qe;
    arg.request.result = status;
    // Null and empty text both leave request.vbuf NULL. Otherwise the buffer made here belongs to
    // arg, and pluginarg_destroy frees it after the last plugin.
    if (text && *text)
        arg.request.vbuf = vbuf_createbuf(text);
    run_chain(cc, &arg);
    pluginarg_destroy(&arg);
}

} // extern "C"

// ==== configuration ======================================================================

namespace {

const char *or_empty(const char *s)
{
    return s ? s : "";
}

// Two missing texts are equal, but a missing one differs from an empty one.
// http_pluginconfig_equal relies on this for records without a file or function name.
bool same_text(const char *a, const char *b)
{
    if (!a || !b)
        return !a && !b;
    return strcmp(a, b) == 0;
}

// A missing queue counts as one without workers. The acquire load pairs with the release store in
// connector_set_pluginconfigs.
int queue_instances(const http_pluginqueue_t *q)
{
    return q ? __atomic_load_n(&q->instances, __ATOMIC_ACQUIRE) : 0;
}

bool ends_with(const std::string &s, const char *suffix)
{
    size_t m = strlen(suffix);
    // The size is compared first, as s.size() - m would wrap around for a text shorter than the
    // suffix. Case counts: `x.PL' does not end with `.pl'.
    return s.size() >= m && s.compare(s.size() - m, m, suffix) == 0;
}

// the external-process server of the snapshot being applied ("" when none)
std::string perl_server()
{
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(connector_building_snapshot(), CONF_PERL_SERVER, &v);
    std::string s = v && v->ptr ? std::string(v->ptr, v->len) : std::string();
    vbuf_destroy(v);
    return s;
}

} // namespace

extern "C" {

// Loads one `name' or `name:argument' piece. The split is at the first colon, so `filter:a:b'
// gives the plugin `filter' the argument `a:b'.
int connector_loadplugin(connector_t *connector, pbuf_t *list, const char *piece, size_t len,
                         int *flags)
{
    // piece is a slice of a longer list and has no terminator at len, hence the copy.
    std::string text(piece ? piece : "", piece ? len : 0);
    size_t colon = text.find(':');
    std::string name = text.substr(0, colon);
    const char *arg = colon == std::string::npos ? nullptr : text.c_str() + colon + 1;
    http_pluginconfig_t *config = plugin_find(name.c_str());
    if (!config || !config->queue) {
        xlog(XLOG_ERROR, "%s: Connector %s, can't load plugin %s\n", "connector_loadplugin",
             conn_name(connector), name.c_str());
        return -1;
    }
    pluginusage_t *usage = pluginusage_create();
    usage->pluginconfig = config;
    if (arg) {
        vbuf_append(&usage->arg, arg);
        xlog(XLOG_DEBUG, "%s: Connector `%s' uses plugin `%s' with arg `%s'\n",
             "connector_loadplugin", conn_name(connector), name.c_str(), arg);
    } else {
        xlog(XLOG_DEBUG, "%s: Connector `%s' uses plugin `%s'\n", "connector_loadplugin",
             conn_name(connector), name.c_str());
    }
    pbuf_append(list, usage);
    // The bit is added and not cleared here, so after a whole list it tells whether at least one
    // of its plugins offers PLUGIN_FUNC_BEFORE_ROUTE. The caller chooses the starting value.
    if (flags && pluginconfig_have(config, PLUGIN_FUNC_BEFORE_ROUTE))
        *flags |= 0x1;
    return 0;
}

// Empty pieces are not skipped: `a,,b' is loaded as three pieces and an empty value as one.
// Plugins loaded before a failing piece stay in list, for the caller to discard.
int connector_loadpluginlist(connector_t *connector, pbuf_t *list, const char *value, int *flags)
{
    const char *p = value ? value : "";
    for (;;) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? (size_t)(comma - p) : strlen(p);
        if (connector_loadplugin(connector, list, p, len, flags) != 0)
            return -1;
        if (!comma)
            return 0;
        p = comma + 1;
    }
}

// All or nothing: one piece that cannot be loaded frees the list built so far. No values give an
// empty list, so NULL means failure. Bits already added to flags stay in either case.
pbuf_t *connector_loadplugins(connector_t *connector, const pbuf_t *values, int *flags)
{
    pbuf_t *list = pbuf_create(4, 4, pluginusage_free);
    for (int i = 0; i < pbuf_size(values); i++) {
        const vbuf_t *v = (const vbuf_t *)pbuf_getat(values, i);
        std::string value = v && v->ptr ? std::string(v->ptr, v->len) : std::string();
        if (connector_loadpluginlist(connector, list, value.c_str(), flags) != 0) {
            pbuf_free(list);
            return nullptr;
        }
    }
    return list;
}

http_pluginconfig_t *connector_parse_urlhandler(const char *value, pbuf_t *list)
{
    static const char *fn = "connector_parse_urlhandler";
    // prefix:library:function, each field a non-empty run without ':'; the
    // split stops at the first empty field
    std::string fields[3];
    int n = 0;
    const char *p = value ? value : "";
    // `/sms:lib/x.so:run' fills all three fields, `/sms::run' only the first. Text after a third
    // colon is ignored because the loop ends with the third field.
    while (n < 3) {
        const char *end = strchr(p, ':');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 0)
            break;
        fields[n++].assign(p, len);
        if (!end)
            break;
        p = end + 1;
    }
    xlog(XLOG_DEBUG, "%s: Got n=%d, prefix `%s', dllname `%s', func `%s'\n", fn, n,
         fields[0].c_str(), fields[1].c_str(), fields[2].c_str());
    // A relative library name is taken from the base directory: `lib/x.so' becomes the base
    // directory, a slash and `lib/x.so'.
    std::string file = fields[1];
    if (!file.empty() && file[0] != '/')
        file = std::string(zorv_basedir()) + "/" + file;
    // A record is made for a bad line too, marked HTTP_PLUGIN_FLAG_FAILED.
    // connector_append_nonfailed_configs drops such records later, so one bad line does not cost
    // the others.
    http_pluginconfig_t *r = http_pluginconfig_create();
    r->filename = file.empty() ? nullptr : xstrdup(file.c_str());
    r->funcname = fields[2].empty() ? nullptr : xstrdup(fields[2].c_str());
    vbuf_init(&r->prefix);
    vbuf_append(&r->prefix, fields[0].c_str());
    if (file.empty()) {
        r->flags |= HTTP_PLUGIN_FLAG_FAILED;
    } else if (ends_with(file, ".pl")) {
        // A Perl file is not opened here. It is run by the external server, whose address is
        // copied into the record, and without a server the line counts as failed.
        std::string server = perl_server();
        if (server.empty()) {
            xlog(XLOG_ERROR, "%s: file %s is in perl which requires PERL_SERVER to be set\n", fn,
                 file.c_str());
            r->flags |= HTTP_PLUGIN_FLAG_FAILED;
        } else {
            r->lang = HTTP_PLUGIN_LANG_VRP;
            r->vrp_server = xstrdup(server.c_str());
        }
    } else if (!http_pluginconfig_open(r)) {
        r->flags |= HTTP_PLUGIN_FLAG_FAILED;
    }
    // With a list the record belongs to the list and the returned pointer is only lent. Without
    // one the caller has to free it.
    if (list)
        pbuf_append(list, r);
    return r;
}

pbuf_t *connector_parse_urlhandlers(const pbuf_t *values)
{
    if (pbuf_size(values) == 0)
        return nullptr;
    pbuf_t *list = pbuf_create(4, 4, http_pluginconfig_free);
    for (int i = 0; i < pbuf_size(values); i++) {
        const vbuf_t *v = (const vbuf_t *)pbuf_getat(values, i);
        std::string value = v && v->ptr ? std::string(v->ptr, v->len) : std::string();
        connector_parse_urlhandler(value.c_str(), list);
    }
    return list;
}

// The prefix does not count. A handler whose prefix alone changed is thus the same plugin for
// connector_set_pluginconfigs and keeps its worker queue.
int http_pluginconfig_equal(const http_pluginconfig_t *a, const http_pluginconfig_t *b)
{
    if (!a || !b)
        return 0;
    return same_text(a->filename, b->filename) && same_text(a->funcname, b->funcname) ? 1 : 0;
}

int http_pluginconfig_should_remove(const http_pluginconfig_t *record)
{
    if (!record)
        return 0;
    xlog(XLOG_DEBUG2, "%s: plugin with config at %p in file `%s' has flags 0x%02x (remove = 0x%02x)\n",
         "http_pluginconfig_should_remove", (const void *)record, or_empty(record->filename),
         record->flags, HTTP_PLUGIN_FLAG_REMOVE);
    return (record->flags & HTTP_PLUGIN_FLAG_REMOVE) ? 1 : 0;
}

// Empties and frees new_records. Each record either moves to list or is freed, so the caller must
// not use the old container or a failed record afterwards.
void connector_append_nonfailed_configs(connector_t *connector, pbuf_t *list, pbuf_t *new_records)
{
    while (pbuf_size(new_records) > 0) {
        http_pluginconfig_t *r = (http_pluginconfig_t *)pbuf_extractfirst(new_records);
        if (!r)
            continue;
        if (!(r->flags & HTTP_PLUGIN_FLAG_FAILED))
            http_pluginconfig_checktimestamp(r);
        // Read after the timestamp check, so that a record which fails there is dropped like one
        // that failed while it was parsed.
        if (r->flags & HTTP_PLUGIN_FLAG_FAILED) {
            http_pluginconfig_free(r);
            continue;
        }
        xlog(XLOG_DEBUG2, "%s: %s url handler in `%s' with func `%s' has flags 0x%02x in config at %p\n",
             "connector_append_nonfailed_configs", conn_name(connector), or_empty(r->filename),
             or_empty(r->funcname), r->flags, (void *)r);
        pbuf_append(list, r);
    }
    pbuf_free(new_records);
}

// new_records is used up on every path, errors included. Returns -1 for missing arguments or an
// old handler whose queue has no workers, else 0.
int connector_set_pluginconfigs(connector_t *connector, pbuf_t **list, pbuf_t *new_records)
{
    static const char *fn = "connector_set_pluginconfigs";
    if (!connector || !list) {
        pbuf_free(new_records);
        return -1;
    }
    // the block in service: its records are read, never changed
    connector_pin_t pin{};
    const connconf_t *old = connector_pin(connector, &pin);
    const pbuf_t *old_list = old ? old->urlhandlers : nullptr;
    int n_old = pbuf_size(old_list);
    if (n_old == 0 && pbuf_size(new_records) == 0) {
        connector_unpin(&pin);
        pbuf_free(new_records);
        return 0;
    }
    xlog(XLOG_DEBUG, "%s: %s %d new handlers, old list at %p\n", fn, conn_name(connector),
         pbuf_size(new_records), (const void *)old_list);
    const connconf_t *draft = connector_conf_draft(connector);
    // If the new settings want instances, an old handler whose worker queue has none stops the
    // change before *list is touched.
    if (draft && draft->instances > 0) {
        for (int i = 0; i < n_old; i++) {
            const http_pluginconfig_t *o = (const http_pluginconfig_t *)pbuf_getat(old_list, i);
            if (o && o->queue && queue_instances(o->queue) == 0) {
                xlog(XLOG_ERROR, "%s: plugin `%s' is used, despite having no instances.\n", fn,
                     or_empty(o->queue->name));
                connector_unpin(&pin);
                pbuf_free(new_records);
                return -1;
            }
        }
    }
    if (!*list)
        *list = pbuf_create(4, 4, http_pluginconfig_free);
    // one to one in order: each old record serves at most one new line
    std::vector<bool> taken((size_t)n_old, false);
    for (int i = 0; i < pbuf_size(new_records); i++) {
        http_pluginconfig_t *r = (http_pluginconfig_t *)pbuf_getat(new_records, i);
        if (!r || (r->flags & HTTP_PLUGIN_FLAG_FAILED))
            continue;
        for (int j = 0; j < n_old; j++) {
            http_pluginconfig_t *o = (http_pluginconfig_t *)pbuf_getat(old_list, j);
            if (taken[(size_t)j] || !http_pluginconfig_equal(r, o))
                continue;
            taken[(size_t)j] = true;
            xlog(XLOG_DEBUG2, "%s: %s used file `%s' func `%s' before in config at %p\n", fn,
                 conn_name(connector), or_empty(r->filename), or_empty(r->funcname), (void *)o);
            // the worker queue (and its workers) carries on with the new record
            if (o->queue && o->queue != r->queue) {
                // The new record's own instance count is read before its queue is released, and
                // then set on the queue taken over. A changed count so takes effect on the old
                // queue. The extra hold is for the new record; the old one keeps its own until it
                // is freed.
                int instances = queue_instances(r->queue);
                http_pluginqueue_hold(o->queue);
                http_pluginqueue_release(r->queue);
                r->queue = o->queue;
                __atomic_store_n(&r->queue->instances, instances, __ATOMIC_RELEASE);
            }
            break;
        }
    }
    // The old records must not be read from here on. The new ones hold their queues themselves, so
    // they do not depend on the pin.
    connector_unpin(&pin);
    connector_append_nonfailed_configs(connector, *list, new_records);
    return 0;
}

} // extern "C"
