/*
 * Keeps a connector's blocked flag between runs, stored under the connector's name in LevelDB or
 * in a Tokyo Cabinet hash file. connectorstate_save copies the flag into a connectorstate_t, packs
 * it and writes the bytes to whichever stores are open; connectorstate_load reads LevelDB first,
 * falls back to the hash file and sets the flag again. With the LevelDB backend the hash file is
 * used just as long as it holds records. connectorstate_init creates tcdblock and so must run
 * before saves and loads, connectorstate_shutdown after them.
 */
#include "connectorstate.h"

#include <cstdlib>
#include <pthread.h>
#include <tchdb.h>

#include "connector.h"
#include "ldb.h"
#include "log.h"
#include "mutex.h"
#include "storage.h"
#include "tcdriver.h"
#include "vbuf.h"
#include "thread.h"
#include "connectorlog-internal.h"

namespace {

const char kStore[] = "connectorstate";

// Set by connectorstate_init and cleared by connectorstate_shutdown on the
// main thread, before and after every other use.
int backend = BACKEND_NONE;
ldb_t *ldb = nullptr;
// the hash file; read and changed under tcdblock (it goes when it empties)
TCHDB *tcdb = nullptr;
mutex_t *tcdblock = nullptr;

// Hash-file calls may write and sync: a cancelled thread must not leave
// tcdblock behind.
using zorv::NoCancel;

#define CSLOG(c, level, ...) xlog_cb(connector_logcb, (c), nullptr, (level), __VA_ARGS__)

// Removes the empty hash file; the caller holds tcdblock, which stays: a
// lock destroyed here could be the one another saver is waiting for.
void delete_if_empty_locked()
{
    // With another backend the hash file is the one store, so it stays open even when empty:
    // removing it would leave tcdb null, and saves would skip it without an error.
    if (backend != BACKEND_LEVELDB || !tcdb)
        return;
    mutex_t *held_by_caller = nullptr;
    tc_close_and_remove_empty(&tcdb, &held_by_caller, kStore);
}

} // namespace

extern "C" {

int connectorstate_init(int which)
{
    backend = which;
    int rc = tc_init2(kStore, &tcdb, 0, which == BACKEND_LEVELDB ? TC_INIT_EXISTING : 0);
    if (!tcdblock)
        tcdblock = mutex_create2("connectorstate_init");
    if (rc == 0) {
        NoCancel nc;
        mutex_lock(tcdblock);
        delete_if_empty_locked();
        mutex_unlock(tcdblock);
    }
    // For LevelDB the result of opening the hash file does not count: -1 comes back only if
    // ldb_open fails.
    if (which != BACKEND_LEVELDB)
        return rc;
    ldb = ldb_open(kStore);
    return ldb ? 0 : -1;
}

// Nothing may be saving or loading any more: ldb is closed without a lock, and tcdblock itself is
// destroyed at the end.
void connectorstate_shutdown(void)
{
    ldb_close(ldb);
    ldb = nullptr;
    mutex_lock(tcdblock);
    tc_close(tcdb);
    tcdb = nullptr;
    mutex_unlock(tcdblock);
    mutex_destroy(tcdblock);
    tcdblock = nullptr;
    backend = BACKEND_NONE;
}

void connectorstate_from_connector(connectorstate_t *state, connector_t *connector)
{
    if (!state)
        return;
    state->flags = 0;
    if (connector && (connector_getflags(connector, 1) & CONN_F2_BLOCKED))
        state->flags |= CONNECTORSTATE_BLOCKED;
}

void connectorstate_modify_connector(connector_t *connector, const connectorstate_t *state)
{
    if (!connector || !state)
        return;
    // Sets the flag but does not clear it: a state without CONNECTORSTATE_BLOCKED leaves a blocked
    // connector blocked.
    if (state->flags & CONNECTORSTATE_BLOCKED)
        connector_setflags(connector, 1, CONN_F2_BLOCKED);
}

int connectorstate_save(connector_t *connector)
{
    if (!connector || !connector->name)
        return 0;
    connectorstate_t state;
    connectorstate_from_connector(&state, connector);
    vbuf_t key, value;
    vbuf_init0(&key);
    vbuf_init0(&value);
    vbuf_append(&key, connector->name);
    storage_pack_connectorstate(&value, &state);
    CSLOG(connector, XLOG_DEBUG, "%s: %s encoded state into %d bytes\n", "connectorstate_save",
          connector->name, (int)value.len);
    int rc = 0;
    // A failure here is kept in rc and the hash file is still tried, so -1 means that at least one
    // open store did not take the state.
    if (ldb && ldb_update_record(ldb, &key, &value) != 0) {
        CSLOG(connector, XLOG_ERROR, "%s: %s could not save connector state in leveldb\n",
              "connectorstate_save", connector->name);
        rc = -1;
    }
    {
        NoCancel nc;
        mutex_lock(tcdblock);
        if (tcdb) {
            // An empty value has to remove the old record, not just skip the write:
            // connectorstate_load falls back to this file when LevelDB yields nothing, and a
            // leftover record could block the connector again.
            if (value.len == 0) {
                tc_out(tcdb, key.ptr, (int)key.len); // a missing record is no error
            } else if (!tc_put(tcdb, key.ptr, (int)key.len, value.ptr, (int)value.len)) {
                int ecode = tchdbecode(tcdb);
                CSLOG(connector, XLOG_ERROR,
                      "%s: %s could not save connector state: error %d: %s\n",
                      "connectorstate_save", connector->name, ecode, tchdberrmsg(ecode));
                rc = -1;
            }
            delete_if_empty_locked();
        }
        mutex_unlock(tcdblock);
    }
    vbuf_freeptr(&key);
    vbuf_freeptr(&value);
    return rc;
}

void connectorstate_load(connector_t *connector)
{
    if (!connector || !connector->name)
        return;
    CSLOG(connector, XLOG_DEBUG2, "%s: %s enter\n", "connectorstate_load", connector->name);
    vbuf_t key, value;
    vbuf_init0(&key);
    vbuf_init0(&value);
    vbuf_append(&key, connector->name);
    if (ldb)
        ldb_read_vbuf(ldb, &key, &value);
    if (value.len == 0) {
        NoCancel nc;
        mutex_lock(tcdblock);
        if (tcdb) {
            int sz = 0;
            void *v = tchdbget(tcdb, key.ptr, (int)key.len, &sz);
            if (v && sz > 0)
                vbuf_append2(&value, (const char *)v, sz);
            // tchdbget returns a malloc'd buffer, or null for a missing key; free takes both.
            free(v);
        }
        mutex_unlock(tcdblock);
    }
    if (value.len > 0) {
        CSLOG(connector, XLOG_DEBUG, "%s: %s found %d bytes\n", "connectorstate_load",
              connector->name, (int)value.len);
        connectorstate_t state{};
        if (storage_unpack_connectorstate(value.ptr, (int)value.len, &state) == 0)
            connectorstate_modify_connector(connector, &state);
    }
    vbuf_freeptr(&key);
    vbuf_freeptr(&value);
}

void connectorstate_delete_tcdb_if_empty(void)
{
    NoCancel nc;
    mutex_lock(tcdblock);
    delete_if_empty_locked();
    mutex_unlock(tcdblock);
}

} // extern "C"
