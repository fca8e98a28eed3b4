/* The daemon's configuration refresh: a snapshot applied to the running
 * system at start-up and at every later refresh, the connectors rebuilt
 * from it, and the settings and texts taken again each time.
 *
 * It is a library module, not part of the daemon's main module, because
 * the management server runs a refresh for its sessions: every program
 * that links the daemon's modules (the daemon, its tests, the fuzz
 * programs, the benchmarks) finds it there. The tools link dynconf2's null
 * forms of zorvd_refresh and zorvd_get_servername instead.
 *
 * zorvd_refresh runs on the main thread and on management or HTTP
 * administration session threads: one refresh runs at a time. */
#ifndef ZORV_SERVERREFRESH_H
#define ZORV_SERVERREFRESH_H

#include "dynconf3.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

/* set by the command line: the log levels came from --debug/--debug2, and a
 * refresh keeps them */
extern int loglevelfromcmd;

/* written by update_connectors */
extern int default_charcode_text;
extern int connector_log_names;

/* taken again at every refresh; written at the refresh and read by other
 * threads with atomic loads */
extern int maxtotalqueuesize;      /* -1: no limit */
extern int maxtotalqueuesize_soft; /* -1: no limit */
extern int disable_credits;
extern int no_expire;
extern int refresh_sleep;
/* SERVERNAME ("ZORV" when empty) of the last refresh, copied into out
 * (any thread) */
void zorvd_get_servername(vbuf_t *out);
/* Shut-down: release the kept text (nothing reads it any more). */
void zorvd_servername_clear(void);

/* (Re)creates plugins, reply-address pools and connectors from dc3, first
 * taking the configuration held in the database when DBCONFIG is set: 0
 * or a non-zero code. */
int update_connectors(dynconf3_t *dc3, int update, int testonly, int init_db);
int update_connectors_and_deps(dynconf3_t *dc3, int update, int testonly, int init_db);
/* Applies dc3 to the running system (first: at start-up): 0 or non-zero
 * when the connectors could not be rebuilt. initiator is the instance on
 * whose thread a session's refresh runs (NULL from the main thread). */
int server_refresh(dynconf3_t *dc3, int first, int closeall,
                   struct connectorchild_t *initiator);
/* The database profiles that the last refresh applied without putting
 * them to use, one line each ("Warning: database profile NAME is new: a
 * restart puts it to use", "Warning: DBPROFILE changed from `OLD' to
 * `NEW': a restart puts it to use"); "" when none, or when that refresh
 * failed. A new string (zorv_free). Any thread. */
char *server_refresh_restart_notice(void);
/* Builds a new snapshot and applies it: 0, 1 when no snapshot could be
 * built, else the result of server_refresh. Serialised by one lock. */
int zorvd_refresh(int closeall, struct connectorchild_t *initiator);

ZORV_END_DECLS

#endif
