/* Shared-library loading and the library-driven connector.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/dllout.cpp for the
 * calls the framework makes. */
#ifndef ZORV_DLLOUT_H
#define ZORV_DLLOUT_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorthread_t;
struct connectorchild_t;
struct message_t;

/* Opens a shared library, shared between its users and counted: every
 * open of one file gives the same loader handle (for dlsym). NULL on
 * failure, with dlerror() giving the loader's error text. */
void *dll_open(const char *file);
/* drops one use; the last unloads the library; NULL allowed */
void dll_close(void *handle);
int dll_vrp_open(struct connector_t *connector, const char *script, const char *configuration);
void dll_func_setup(struct connector_t *connector);
int dll_serve(struct connectorthread_t *ct);
/* Hands one received message to the instance's connector: 0, or 2 when it
 * was not taken (the message stays the caller's). */
int dll_dohandle_message(struct message_t *message, struct connectorchild_t *cc);

ZORV_END_DECLS

#endif
