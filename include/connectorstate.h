/* The connector state store: an operator's block of a connector kept
 * across restarts, keyed by the connector's name.
 *
 * The store is "connectorstate": with the LevelDB back end a LevelDB store,
 * plus the Tokyo Cabinet hash file of the same name as the older store,
 * whose states are read when LevelDB holds none and which is removed once
 * it is empty; with the Tokyo Cabinet back end the hash file alone.
 *
 * Opened once at start-up before connectors are created and closed at
 * shut-down, both on the main thread. Saves and loads may come from any
 * thread in between: the module lock (tcdblock) serialises every use of the
 * hash file, including its removal, and lives until connectorstate_shutdown;
 * LevelDB is used without a lock of ours. */
#ifndef ZORV_CONNECTORSTATE_H
#define ZORV_CONNECTORSTATE_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;

/* connectorstate_t.flags */
#define CONNECTORSTATE_BLOCKED 0x1

/* The persisted administrative state of a connector; flags 0 is "no state"
 * and packs to an empty value. */
typedef struct connectorstate_t {
    int flags;
} connectorstate_t;

/* backend: a backend_t (storage.h). 0, or -1 when the LevelDB store cannot
 * be opened; for the other back ends the result of opening the hash file. */
int connectorstate_init(int backend);
/* closes both stores and destroys the lock */
void connectorstate_shutdown(void);
/* Writes the connector's state (an empty state removes its record) to
 * every open store. 0, or -1 when a store write failed (logged at ERROR);
 * the other store is written all the same. */
int connectorstate_save(struct connector_t *connector);
/* Applies a stored state, if any: a stored block blocks the connector. */
void connectorstate_load(struct connector_t *connector);
/* With LevelDB in use: closes and removes the hash file when it holds no
 * records. */
void connectorstate_delete_tcdb_if_empty(void);
void connectorstate_from_connector(connectorstate_t *state, struct connector_t *connector);
/* sets the blocked bit when the state has it; a cleared bit unblocks nothing */
void connectorstate_modify_connector(struct connector_t *connector, const connectorstate_t *state);

ZORV_END_DECLS

#endif
