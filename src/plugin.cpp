// Stand-in until the module's own issue lands (see plugin.h): the calls the
// connector framework makes. No plugin is loaded yet, so none offers a
// function and every call goes on; requests and records keep their
// ownership rules.
#include "plugin.h"

#include "memory.h"
#include "pbuf.h"
#include "vbuf.h"

extern "C" {

// no plugin is loaded, so a connector naming one is refused
http_pluginconfig_t *plugin_find(const char *) { return nullptr; }

int pluginconfig_have(const http_pluginconfig_t *, int) { return 0; }

int plugin_call(http_pluginconfig_t *, pluginrequest_t *request, pluginresponse_t **)
{
    if (request) {
        vbuf_destroy(request->ccarg);
        // the db_append functions append to the caller's buffer
        if (request->function < 23 || request->function > 25)
            vbuf_destroy(request->vbuf);
        vbuf_freeptr(&request->route);
        vbuf_freeptr(&request->route_data);
        zorv_free(request);
    }
    return 0;
}

pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request)
{
    pluginrequest_t *r = (pluginrequest_t *)zorv_calloc(1, sizeof *r);
    vbuf_init0(&r->route);
    vbuf_init0(&r->route_data);
    if (!request)
        return r;
    r->function = request->function;
    r->cc = request->cc;
    r->qe = request->qe;
    r->result = request->result;
    r->dlrinfo = request->dlrinfo;
    if (request->vbuf && request->vbuf->len > 0)
        r->vbuf = vbuf_createbuf2(request->vbuf->ptr, (int)request->vbuf->len);
    return r;
}

void pluginresponse_free(pluginresponse_t *response)
{
    if (!response)
        return;
    zorv_free(response->errormessage);
    vbuf_freeptr(&response->route_data);
    pbuf_free(response->data);
    pbuf_free(response->data2);
    zorv_free(response);
}

pluginusage_t *pluginusage_create(void)
{
    pluginusage_t *u = (pluginusage_t *)zorv_calloc(1, sizeof *u);
    vbuf_init0(&u->arg);
    return u;
}

void pluginusage_free(void *usage)
{
    pluginusage_t *u = (pluginusage_t *)usage;
    if (!u)
        return;
    vbuf_freeptr(&u->arg);
    zorv_free(u);
}

} // extern "C"
