// Calls of a connector's plugins (see connectorplugin.h).
#include "connectorplugin.h"

#include <cstring>

#include "connectorutil.h"
#include "log.h"
#include "memory.h"
#include "pbuf.h"
#include "plugin.h"
#include "queue.h"
#include "vbuf.h"

namespace {

int cc_logcb(const void *obj, int flags)
{
    return connectorchild_logcheck((const connectorchild_t *)obj, flags);
}

const char *cc_name(const connectorchild_t *cc)
{
    return cc && cc->nameno ? cc->nameno : "(<unknown>,-1)";
}

#define CCLOG(cc, level, ...) xlog_cb(cc_logcb, (cc), nullptr, (level), __VA_ARGS__)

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

const char *plugin_name(const pluginusage_t *usage)
{
    const http_pluginconfig_t *c = usage ? usage->pluginconfig : nullptr;
    return c && c->queue && c->queue->name ? c->queue->name : "";
}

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
    if (!conf || pbuf_size(conf->plugins) == 0)
        return 0;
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
    vbuf_destroy(arg->request.vbuf);
    arg->request.vbuf = nullptr;
    vbuf_freeptr(&arg->request.route);
    vbuf_freeptr(&arg->request.route_data);
    vbuf_freeptr(&arg->route);
    vbuf_freeptr(&arg->route_data);
}

void connector_plugincall(pluginusage_t *usage, pluginarg_t *arg)
{
    if (!usage || !arg || arg->ret != 0)
        return;
    if (!pluginconfig_have(usage->pluginconfig, arg->request.function))
        return;
    connectorchild_t *cc = arg->request.cc;
    // the route an earlier plugin named stays with the chain
    char *kept = nullptr;
    if (arg->responsep && *arg->responsep) {
        kept = (*arg->responsep)->route;
        (*arg->responsep)->route = nullptr;
        response_release(*arg->responsep);
        *arg->responsep = nullptr;
    }
    pluginrequest_t *req = pluginrequest_dup(&arg->request);
    if (usage->arg.len > 0)
        req->ccarg = vbuf_createbuf2(usage->arg.ptr, (int)usage->arg.len);
    if (arg->route.len > 0)
        vbuf_appendbuf(&req->route, &arg->route);
    if (arg->route_data.len > 0) {
        vbuf_appendbuf(&req->route_data, &arg->route_data);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s send previously set route_data `%s'\n",
              "connector_plugincall", cc_name(cc), arg->route_data.ptr);
    }
    arg->ret = plugin_call(usage->pluginconfig, req, arg->responsep);
    pluginresponse_t *r = arg->responsep ? *arg->responsep : nullptr;
    if (r) {
        if (!r->route)
            r->route = kept;
        else
            zorv_free(kept);
        kept = nullptr;
        set_text(&arg->route, r->route, r->route ? strlen(r->route) : 0);
        if (r->route_data.len > 0) {
            set_text(&arg->route_data, r->route_data.ptr, r->route_data.len);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s save route_data `%s'\n", "connector_plugincall",
                  cc_name(cc), arg->route_data.ptr);
        }
    }
    zorv_free(kept);
    if (arg->responsep && cc && arg->ret != 0)
        connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, arg->request.qe,
                         logdata_create2(0, arg->ret, plugin_name(usage)));
}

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
        target = r->route;
        r->route = nullptr;
    } else if (r->errorcode != 0 && errorcode) {
        *errorcode = r->errorcode;
    }
    response_release(r);
    return target;
}

int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errormessage)
{
    pluginresponse_t *r = nullptr;
    int ret = connector_plugin(cc, PLUGIN_FUNC_BEFORE_SEND, qe, &r);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s return %d, response at %p, error code %d\n",
          "connector_plugin_before_send", cc_name(cc), ret, (void *)r, r ? r->errorcode : 0);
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
    if (text && *text)
        arg.request.vbuf = vbuf_createbuf(text);
    run_chain(cc, &arg);
    pluginarg_destroy(&arg);
}

} // extern "C"
