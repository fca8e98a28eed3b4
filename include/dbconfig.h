/* Configuration held in the database: the cfg_ tables of the system
 * database exported, at every build of the connectors, as configuration
 * files in the server.cfg syntax under dbconfig/<stamp> in the base
 * directory, the stamp being the local time of the tables' last change,
 * and read into the snapshot being built; the link dbconfig/lastok names
 * the last set that worked. --initdbconfig goes the other way and copies
 * the CONNECTOR, PLUGIN and SATPOOL sections of the file configuration into
 * the tables.
 *
 * A stamp directory appears only complete: it is written under a
 * temporary name, synced and renamed into place, so an export that is
 * killed part-way leaves none. lastok is replaced by renaming a new link
 * over it. The files are written with mode 0600.
 *
 * These run on the thread that builds the connectors (start-up, refresh)
 * or on the main thread (--initdbconfig). */
#ifndef ZORV_DBCONFIG_H
#define ZORV_DBCONFIG_H

#include "dynconf3.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* Exports the tables into a stamp directory; the stamp in tmbuf (emptied
 * first; empty when the tables hold nothing). 0, 14 without a system
 * database or when a table cannot be read, else negative; tmbuf is empty
 * on failure. */
int dynconf_load_from_db(vbuf_t *tmbuf);
/* Reads the files of the stamp directory (of lastok without a stamp or
 * when the stamp directory does not open) into dc3: 0, -1 when neither
 * opens although a stamp was given, or the result of the first file that
 * fails. */
int dynconf_read_dbconfig(dynconf3_t *dc3, const vbuf_t *tmbuf);
/* Points lastok at the stamp. */
void dynconf_update_lastok(const vbuf_t *tmbuf);
/* Removes dbconfig/current (a missing one is no error). */
void dynconf_remove_current(void);
/* Records the stamp in zorvsystem as dbconfig_lastok (with "_" and the
 * node number when NODEID is set); failures are not reported. */
void dynconf3_update_dbconfig(dynconf3_t *dc3, const vbuf_t *tmbuf);
/* --initdbconfig: the sections of conf into the tables. The number of
 * statements that failed (each logged), -1 without a system database. */
int dynconf_init_dbconfig(dynconf3_t *conf);

/* The connector update with DBCONFIG set. update(snapshot, arg) builds
 * the connectors from a snapshot and returns 0 on success.
 * 1. Export (its failure is returned; nothing is built).
 * 2. Read the stamp directory into dc3 and update with it.
 * 3. When either failed: remove dbconfig/current, read lastok into a fresh
 *    snapshot of the captured environment, server.cfg and the per-host
 *    file (never into dc3, which holds the refused values), and update
 *    with that; its result counts.
 * 4. When step 2 succeeded with a stamp: lastok and zorvsystem record it.
 * *usedp receives the snapshot of the update that counts: dc3, the fresh
 * snapshot (the caller's to use or discard), or NULL when none was built.
 */
typedef int (*dynconf_update_func_t)(dynconf3_t *dc3, void *arg);
int dynconf_update_with_dbconfig(dynconf3_t *dc3, dynconf_update_func_t update, void *arg,
                                 dynconf3_t **usedp);

ZORV_END_DECLS

#endif
