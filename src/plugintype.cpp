// The records of plugin requests, responses and a connector's plugin
// usages: the connector framework, the plugin host and the tests' doubles
// of the host share them.
#include "plugintype.h"

#include "memory.h"
#include "pbuf.h"
#include "plugin.h"
#include "vbuf.h"

extern "C" {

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
