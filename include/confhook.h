/* Reading general keys of a configuration snapshot from the base library.
 *
 * The modules of the base library (spool directory, log levels, log files)
 * read a few general keys from the snapshot they are handed, but sit below
 * the configuration store in the build. The store installs its getters here
 * once at start-up; until it does, every read gives the caller's default
 * (an integer) or an empty text. */
#ifndef ZORV_CONFHOOK_H
#define ZORV_CONFHOOK_H

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct dynconf3_t dynconf3_t;

typedef struct confhook_t {
    /* integer value of a general key (log levels as their number, booleans
     * as 0/1); defval when the key has no value */
    long (*get_long)(dynconf3_t *dc3, const char *key, long defval);
    /* empties *vp (creating it when *vp is NULL) and appends the first text
     * of a general key; stays empty when the key has no value */
    void (*get_string)(dynconf3_t *dc3, const char *key, vbuf_t **vp);
} confhook_t;

/* Installs the getters (copied); NULL or NULL members restore the defaults.
 * Called before other threads read keys. */
void confhook_set(const confhook_t *hook);

long confhook_get_long(dynconf3_t *dc3, const char *key, long defval);
void confhook_get_string(dynconf3_t *dc3, const char *key, vbuf_t **vp);

ZORV_END_DECLS

#endif
