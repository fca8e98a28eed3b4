/* The route log: the current status of every accepted message and the facts
 * status queries ask for later.
 *
 * Two forms, chosen by the general key ROUTELOGDB: one row per message in
 * the table routelog of the system database (DBPROFILE), with the text in
 * messagebody and further options in messageoption; or a compact record
 * (status, start time, user) per message in the route-log info store
 * (qeinfo-db.h), trimmed to ROUTELOGSIZE records. ROUTELOGSIZE 0 without
 * ROUTELOGDB switches the route log off.
 *
 * The database form writes only the options of a message that are new or
 * updated since its last write, and marks them saved; every value reaches
 * SQL through the database layer's quoting. Rows are addressed by the
 * message's number: an id text that is not a decimal number (a UUID) is
 * never compared with the numeric msgid column.
 *
 * Threads: add, update, updatestatus and find run on any thread (a
 * message's options are changed on the message, which its caller holds);
 * init, refresh, load and destroy on the main thread. */
#ifndef ZORV_ROUTELOG_H
#define ZORV_ROUTELOG_H

#include "qap.h"
#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct dynconf3_t dynconf3_t;
struct dlrinfo_t;

/* the answer of a look-up: the message id and the found values as options
 * (all marked saved) */
typedef struct routelogentry_t {
    char *id;
    qap_oh_t oh;
} routelogentry_t;

/* ROUTELOGSIZE (default 100000; 100 with ROUTELOGDB) and ROUTELOGDB */
void routelog_refresh(dynconf3_t *snapshot);
/* refresh; without ROUTELOGDB opens the info store and returns its result
 * (non-zero: the start fails) */
int routelog_init(dynconf3_t *snapshot);
/* With ROUTELOGDB: the global database profile and a handle from it must be
 * there, else the database form is turned off. Called after the stores are
 * open. */
void routelog_load(void);
/* closes the info store */
void routelog_destroy(void);

/* An accepted message (status QUEUED, or ORPHANED without target); a
 * message already logged is updated instead. Query responses (MSGTYPE 15)
 * and tunnelled reports (20) are not logged. */
void routelog_add(QE *qe, int status, const char *outconname, int enable_messagebody,
                  int enable_messageoption);
/* A new status of a logged message; nothing for a part taken into a merged
 * message. ORPHANED, RELAYED and UNKNOWN never overwrite a status below
 * QUEUED in the database. */
void routelog_update(QE *qe, int status, const char *outconname, int enable_messagebody,
                     int enable_messageoption);
/* The status of a delivery report for a message id (its status, buffered
 * status and part count); the last two arguments are unused (0). */
void routelog_updatestatus(const char *id, struct dlrinfo_t *info, int a, int b);
/* The same from the report's values; bufferedstatus < 0 and npdus <= 0 are
 * left out. */
void routelog_updatestatus_values(const char *id, int status, int bufferedstatus, int npdus);
/* The logged values of a message, NULL when unknown; freed with
 * routelogentry_free. */
routelogentry_t *routelog_find(const char *id);
/* NULL is ignored */
void routelogentry_free(routelogentry_t *entry);

/* the settings in force: ROUTELOGSIZE and whether the database form is on */
int routelog_size(void);
int routelog_usedb(void);

ZORV_END_DECLS

#endif
