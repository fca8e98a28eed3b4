/* The calls the record stores make into the routing and delivery-report
 * modules while they load records: one table of function pointers, filled
 * by those modules at start-up (the tests fill it with fakes).
 *
 * A load whose receiving hook is unset loads nothing and changes no store:
 * without a receiver every record would be dropped and, with a rebuild,
 * deleted from disk. All hooks are called on the thread that runs the load
 * (the main thread at start-up), with no store lock held. */
#ifndef ZORV_STOREHOOKS_H
#define ZORV_STOREHOOKS_H

#include <time.h>

#include "dlrtype.h"
#include "kwsession.h"
#include "kwstoretype.h"
#include "pbuf.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct store_hooks_t {
    /* delivery reports: 1 when a loaded record may stay (not expired for
     * more than a day, record limit not reached) */
    int (*dlr_allow_load)(dlr_t *dlr, time_t now);
    /* takes over a loaded record into the in-memory index */
    void (*dlr_cache_from_load)(dlr_t *dlr);
    /* writes every record in memory to the store again (all: 1); 0 or -1 */
    int (*dlr_flush)(int all);
    /* keyword sessions: takes over a loaded session into the index; 0, or
     * -1 when refused (the session is then freed by the hook) */
    int (*kwsessions_add_entry)(kwsession_t *session);
    /* writes every session in memory to the store again; 0 or -1 */
    int (*kwsessions_save_all)(void);
    /* keyword store: one operation (kwstore_process_op_t) on the entry
     * list of key in the store handle db, reading and writing it back
     * through the back end's get_entries and update_record; 1 when an
     * entry with kw_in was met, else 0. Copies found by a get go to
     * *found (created on demand). */
    int (*kwstore_process_record)(void *db, int cmd, const char *key, const char *kw_in,
                                  kwentry_t *entry_in, pbuf_t **found);
} store_hooks_t;

extern store_hooks_t store_hooks;

ZORV_END_DECLS

#endif
