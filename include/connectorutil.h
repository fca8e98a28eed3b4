/* Binding a connector to its driver: a shared library named by LIBRARY, or
 * a script (a name ending in ".pl") run through the external-process
 * bridge. The binding fills the driver table (protodriver_t, connector.h)
 * of the configuration block being built, which the library-driven protocol
 * module calls; a driver without a transport of its own talks HTTP.
 *
 * Both functions work on the connector's open draft (connector_conf_begin)
 * during section processing, on the thread that runs it. The library's use
 * is held by the block (dllhandle) and given back when the block is freed. */
#ifndef ZORV_CONNECTORUTIL_H
#define ZORV_CONNECTORUTIL_H

#include "connector.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* protodriver_t.funcexists indexes; below 26 the plugin hook numbers */
#define DLL_FUNCNO_DRIVER_INIT 26
#define DLL_FUNCNO_ENCODE_LOGIN 27
#define DLL_FUNCNO_ENCODE_MESSAGE 28
#define DLL_FUNCNO_ENCODE_POLL 29
#define DLL_FUNCNO_ENCODE_LOGOUT 30
#define DLL_FUNCNO_SET_MESSAGE_STATUS 31
#define DLL_FUNCNO_SET_MESSAGE_STATUS2 32
#define DLL_FUNCNO_TRANSPORT_INIT 33
#define DLL_FUNCNO_TRANSPORT_FREE 34
#define DLL_FUNCNO_TRANSPORT_WRITE 35
#define DLL_FUNCNO_TRANSPORT_WRITE2 36
#define DLL_FUNCNO_TRANSPORT_READ 37
#define DLL_FUNCNO_TRANSPORT_READ2 38
#define DLL_FUNCNO_URLHANDLER 39

/* driver_setup's flags: the library brings its own transport functions */
#define DLL_FLAG_OWN_TRANSPORT 0x1

/* The library's required entry point: returns the flags. */
typedef int (*dll_driver_setup_t)(const char *config, connector_t *connector);

/* Binds the driver named by name (the LIBRARY value) with config (the
 * LIBRARY_CONFIG value, may be NULL). 1 when bound, or when nothing needs
 * binding (INSTANCES 0 or less); 0 on failure (logged), with no library
 * use left behind. */
int connector_openlibrary(connector_t *connector, const char *name, const char *config);
/* Installs the HTTP transport when the driver has neither transport_init
 * nor a transport write function. */
void connector_protodriver_setdefault(connector_t *connector);

ZORV_END_DECLS

#endif
