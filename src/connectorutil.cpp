#include "connectorutil.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

#include "confutils.h"
#include "dllout.h"
#include "dynconf3.h"
#include "httptransport.h"
#include "log.h"
#include "memory.h"
#include "vbuf.h"

namespace {

int connector_logcb(const void *obj, int flags)
{
    return connector_logcheck((const connector_t *)obj, flags);
}

#define CULOG(c, level, ...) xlog_cb(connector_logcb, (c), nullptr, (level), __VA_ARGS__)

const char *loader_error()
{
    const char *e = dlerror();
    return e ? e : "unknown error";
}

template <class F> void lookup(void *handle, const char *name, F *out)
{
    void *p = dlsym(handle, name);
    *out = reinterpret_cast<F>(p);
}

bool ends_with(const char *s, const char *suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

void use_http_transport(protodriver_t *pd)
{
    pd->transport_init = httptransport_init;
    pd->transport_free = httptransport_free;
    pd->read2 = httptransport_read;
    pd->write2 = httptransport_write;
}

bool have_perl_server()
{
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(nullptr, CONF_PERL_SERVER, &v);
    bool have = v && v->len > 0;
    vbuf_destroy(v);
    return have;
}

int bind_script(connector_t *c, const char *name, const char *config)
{
    if (!have_perl_server()) {
        CULOG(c, XLOG_ERROR, "%s: %s uses perl which requires PERL_SERVER to be set\n",
              "connector_openlibrary", c->name);
        return 0;
    }
    if (!dll_vrp_open(c, name, config))
        return 0;
    connector_protodriver_setdefault(c);
    return 1;
}

int bind_library(connector_t *c, connconf_t *d, const char *name, const char *config)
{
    protodriver_t *pd = d->protodriver;
    void *handle = dll_open(name);
    if (!handle) {
        CULOG(c, XLOG_ERROR, "%s: %s Can't open library: %s\n", "connector_openlibrary", c->name,
              loader_error());
        return 0;
    }
    dlerror();
    dll_driver_setup_t setup = nullptr;
    lookup(handle, "driver_setup", &setup);
    if (!setup) {
        fprintf(stderr, "Can't find driver_setup: %s\n", loader_error());
        dll_close(handle);
        return 0;
    }
    d->dllhandle = handle;
    pd->flags = setup(config, c);
    lookup(handle, "driver_shutdown", &pd->shutdown);
    lookup(handle, "driver_init", &pd->init);
    lookup(handle, "driver_free", &pd->func_free);
    lookup(handle, "driver_encodelogin", &pd->encodelogin);
    lookup(handle, "driver_encodemessage", &pd->encodemessage);
    lookup(handle, "driver_encodepoll", &pd->encodepoll);
    lookup(handle, "driver_encodelogout", &pd->encodelogout);
    lookup(handle, "driver_setmessagestatus", &pd->setmessagestatus);
    pd->funcexists[DLL_FUNCNO_ENCODE_LOGIN] = pd->encodelogin != nullptr;
    pd->funcexists[DLL_FUNCNO_ENCODE_MESSAGE] = pd->encodemessage != nullptr;
    pd->funcexists[DLL_FUNCNO_ENCODE_POLL] = pd->encodepoll != nullptr;
    pd->funcexists[DLL_FUNCNO_ENCODE_LOGOUT] = pd->encodelogout != nullptr;
    if (pd->flags & DLL_FLAG_OWN_TRANSPORT) {
        lookup(handle, "transport_write", &pd->write);
        lookup(handle, "transport_write2", &pd->write2);
        lookup(handle, "transport_read", &pd->read);
        lookup(handle, "transport_read2", &pd->read2);
        lookup(handle, "transport_init", &pd->transport_init);
        lookup(handle, "transport_free", &pd->transport_free);
    } else {
        use_http_transport(pd);
    }
    pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] = pd->transport_init != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_FREE] = pd->transport_free != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] = pd->write != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2] = pd->write2 != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_READ] = pd->read != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_READ2] = pd->read2 != nullptr;
    return 1;
}

} // namespace

extern "C" {

int connector_openlibrary(connector_t *connector, const char *name, const char *config)
{
    connconf_t *d = connector_conf_draft(connector);
    if (!d)
        return 0;
    if (d->instances <= 0)
        return 1;
    // a second binding of the same draft gives the first one's use back
    if (d->dllhandle) {
        dll_close(d->dllhandle);
        d->dllhandle = nullptr;
    }
    if (!d->protodriver)
        d->protodriver = (protodriver_t *)zorv_calloc(1, sizeof *d->protodriver);
    memset(d->protodriver, 0, sizeof *d->protodriver);
    // section processing reports a missing LIBRARY itself
    if (!name || !*name)
        return 0;
    if (ends_with(name, ".pl"))
        return bind_script(connector, name, config);
    return bind_library(connector, d, name, config);
}

void connector_protodriver_setdefault(connector_t *connector)
{
    connconf_t *d = connector_conf_draft(connector);
    protodriver_t *pd = d ? d->protodriver : nullptr;
    if (!pd || pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] ||
        pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE])
        return;
    CULOG(connector, XLOG_DEBUG,
          "%s: %s neither transport_init nor transport_write found, using http\n",
          "connector_protodriver_setdefault", connector->name);
    use_http_transport(pd);
    pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] = 1;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_FREE] = 1;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2] = 1;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_READ2] = 1;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] = 0;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_READ] = 0;
}

} // extern "C"
