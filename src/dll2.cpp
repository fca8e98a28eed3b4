// Library-driven connectors in the management tools: no driver is bound
// and no HTTP transport runs, but a shared library can still be loaded.
// Stands for the driver binding and the HTTP transport (dllout,
// httptransport).
#include <dlfcn.h>

#include "dllout.h"
#include "httptransport.h"
#include "log.h"

extern "C" {

// The loader's handle, or NULL after a DEBUG2 line with its error text.
void *dll_open2(const char *name, int global)
{
    void *h = dlopen(name, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!h) {
        const char *err = dlerror();
        xlog(XLOG_DEBUG2, "%s: dlopen %s returned %p: %s\n", "dll_open2", name ? name : "(null)",
             h, err ? err : "");
    }
    return h;
}
void *dll_open(const char *name)
{
    return dll_open2(name, 1);
}
// the library stays loaded: a tool ends soon, and code of it may still run
void dll_close(void *) {}
int dll_vrp_open(struct connector_t *, const char *, const char *)
{
    return 0;
}
void dll_func_setup(struct connector_t *) {}
int dll_serve(struct connectorthread_t *)
{
    return 0;
}
int httptransport_init(struct connectorchild_t *)
{
    return 0;
}
int httptransport_free(struct connectorchild_t *)
{
    return 0;
}
int httptransport_read(struct connectorchild_t *, struct dll_encoder_arg_t *)
{
    return 0;
}
int httptransport_write(struct connectorchild_t *, struct dll_encoder_arg_t *)
{
    return 0;
}

} // extern "C"
