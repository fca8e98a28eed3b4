/* The daemon's control: its command line and run modes, the start-up
 * sequence with the choice of each store's back end, the main loop and the
 * shut-down, and the client side of --stop, --refresh and --reload (the
 * control segment is in shm.h). The configuration refresh, which sessions
 * run too, is in serverrefresh.h.
 *
 * Everything here runs on the main thread. */
#ifndef ZORV_ZORVD_H
#define ZORV_ZORVD_H

#include <stdint.h>
#include <stdio.h>

#include "db.h"
#include "dynconf3.h"
#include "mutex.h"
#include "serverrefresh.h"
#include "storage.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct service_t;

/* run modes (zorvdrunmode) */
enum {
    ZORVD_MODE_SERVER = 0,
    ZORVD_MODE_STOP = 1,
    ZORVD_MODE_REFRESH = 2, /* connectors closed and rebuilt */
    ZORVD_MODE_RELOAD = 3,  /* connectors stay open */
    ZORVD_MODE_UPGRADEDB = 4,
    ZORVD_MODE_UPGRADESQL = 5,
    ZORVD_MODE_VERIFY = 6,
    ZORVD_MODE_VERSION = 7,
    ZORVD_MODE_IMPORTXML = 8,
    ZORVD_MODE_EXPORTXML = 10,
    ZORVD_MODE_INITDBCONFIG = 12,
};

/* set by the command line */
extern int zorvdrunmode;
extern int keeptty;         /* do not detach from the terminal */
extern int yes_entered;     /* --yes */
extern int64_t seqno_start; /* --seqno; -1 none */
extern int for_testing;     /* --testing; nothing reads it */

/* set once at start-up */
extern int zorv_argc;
extern char **zorv_argv;
extern int persistfiles;
extern int persistdlrs;
extern int shmkey;
extern mutex_t *startlock;
extern int use_zorvuser_credits;
/* loglevelfromcmd, the settings taken again at every refresh, the refresh
 * itself and the texts it keeps are in serverrefresh.h */

/* ---- command line ------------------------------------------------------------- */

/* Parses the options: the index of the first argument that does not begin
 * with '-', argc when all were options. --help, --threadcount, an unknown
 * option and --seqno without a number end the process. */
int get_options(int argc, char **argv);
void print_program_help(void);
void print_program_info(void);
/* the thread-count probe (--threadcount) */
void zorv_countthreads(void);

/* ---- start-up and refresh ----------------------------------------------------------- */

/* The start-up sequence of the run mode and, in server mode, the main loop.
 * Owns dc3: makes it current (server mode) or discards it. 0 after a
 * normal stop and after --verify, --importxml, --exportxml that found
 * nothing wrong; 1 on any failure and always after --upgradedb,
 * --upgradesql and --initdbconfig. */
int run(dynconf3_t *dc3);
/* The back end named by the key (or by BACKEND when the key is empty):
 * BACKEND_TC for "FILE" or "TC", BACKEND_LEVELDB for "LEVELDB", the
 * default when both are empty; with servicep, BACKEND_SERVICE and the
 * service when a named service has that name. BACKEND_NONE (reported) for
 * a database profile (looked up only with dbprofilep) or an unknown
 * name. */
backend_t backend_from_key(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                           dbprofile_t **dbprofilep, struct service_t **servicep);
typedef void (*zorv_use_service_t)(struct service_t *service);
typedef void (*zorv_set_backend_t)(backend_t backend);
/* Hands the back end of the key to set_backend, or its service to
 * use_service (NULL: the store cannot be a service): 0, or -1 (reported). */
int zorv_backend_set(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                     zorv_use_service_t use_service, zorv_set_backend_t set_backend);
int load_sat_and_kwsession(void);
/* logs the threads the configuration will need */
void count_threads(void);
/* --exportxml: writes "zorv.xml" in the working directory; 0, or -1 when
 * the file already exists or could not be written (nothing is left) */
int export_spool(void);

/* ---- control segment clients, start pipe, signals ------------------------------------- */

/* For --stop, --refresh and --reload run without ZORVDIR: names on out the
 * configuration file looked for and that ZORVDIR chooses it. Nothing when
 * ZORVDIR is set. */
void zorvd_control_hint(FILE *out);
/* --stop: the process's exit code (0 stopped, not running or already
 * stopping; 1 refused or not stopped within a minute) */
int zorvd_signal_stop(void);
/* --refresh (closeall 1) and --reload: 0 when the daemon applied it */
int zorvd_signal_refresh(int closeall);
/* Server mode without --fg: forks; the parent waits for the child's
 * start-up report and ends with its code. Returns only in the child, or
 * when no pipe could be made. */
void disconnect_tty(void);
/* A start-up failure: its code and text to the waiting parent, the text to
 * the log at level. */
void pipelog(int exitcode, int level, const char *format, ...) ZORV_PRINTF(3, 4);
void setup_signals(void);
void caught_signal(int sig);

/* ---- main loop and shut-down ------------------------------------------------------------ */

/* One pass of the main loop: 0 to go on, -1 when a stop was requested. */
int do_things(void);
/* Tests only: called on the main thread after a refresh requested through
 * the control segment was served and before its result is written back. */
extern void (*zorvd_served_refresh_hook)(int status);
void cleanup(void);
void cleanup2(void);

ZORV_END_DECLS

#endif
