/* Shared-library loading (counted, under one lock) and the
 * library-driven connector, whose calls are still stand-ins. The
 * framework's tests answer these with the doubles of
 * tests/support/doubles/neighbours.cpp. */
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
/* dll_open with the library's symbols made visible to later libraries
 * (global 1) or kept to it (0) */
void *dll_open2(const char *file, int global);
/* Drops one use; the last unloads the library, once no call counted by
 * dll_call_begin runs in it any more (it waits for them). NULL allowed. */
void dll_close(void *handle);
/* A call into the library starts (1), or the handle is not open (0, and
 * no dll_call_end follows); a caller calls no close between the two. */
int dll_call_begin(void *handle);
void dll_call_end(void *handle);
/* the uses of an open handle, 0 when it is not open */
int dll_uses_of(void *handle);
int dll_vrp_open(struct connector_t *connector, const char *script, const char *configuration);
void dll_func_setup(struct connector_t *connector);
int dll_serve(struct connectorthread_t *ct);
/* Hands one received message to the instance's connector: 0, or 2 when it
 * was not taken (the message stays the caller's). */
int dll_dohandle_message(struct message_t *message, struct connectorchild_t *cc);

ZORV_END_DECLS

#endif
