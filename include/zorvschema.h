/* The schema check and upgrade of zorvd: the schema version kept in the
 * system table of the system database (DBPROFILE), read at start-up to
 * refuse a schema that is too old or newer than the program's, and
 * brought up to the current version by --upgradedb (run after a
 * confirmation) and --upgradesql (printed).
 *
 * An upgrade that stopped part-way continues where it stopped when it is
 * run again: the version row holds the last step completed, and a change
 * that finds its column or index already there (or, for a drop, already
 * gone) counts as done.
 *
 * Start-up failures are reported through the daemon's start-up report
 * (pipelog); until the daemon's control module provides it, a hook stands
 * in for it. */
#ifndef ZORV_ZORVSCHEMA_H
#define ZORV_ZORVSCHEMA_H

#include <stdio.h>

#include "db.h"
#include "pbuf.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

#define ZORV_SCHEMA_CURRENT 46
/* versions from this one up to the current are old but usable */
#define ZORV_SCHEMA_OLDEST_USABLE 39

/* One queued statement. */
typedef struct db_cmd_t {
    int critical; /* a failure stops the run */
    vbuf_t sql;
    DBH *dbh;
} db_cmd_t;

void db_cmd_free(void *cmd);

/* The state of one run. */
typedef struct zorv_runsql_t {
    int status;   /* 0, or the failing statement's error code */
    int forreal;  /* 1 run, 0 print */
    char *badcmd; /* copy of the failing statement */
} zorv_runsql_t;

/* The start-up report: writes exitcode to the start pipe, logs the text at
 * level and shows it to the operator. */
typedef void (*zorv_pipelog_func_t)(int exitcode, int level, const char *text);
/* NULL restores the default: the text logged at level and printed on
 * standard output unless the log is copied there. */
void zorv_set_pipelog(zorv_pipelog_func_t func);
void zorv_pipelog(int exitcode, int level, const char *format, ...) ZORV_PRINTF(3, 4);

/* --yes: no confirmation is asked. */
void zorv_set_yes(int yes);
/* Where the upgrade asks and talks (NULL: standard input and error). */
void zorv_set_upgrade_streams(FILE *in, FILE *err);

/* The stored version into *version, -1 when none. */
void zorv_loadversions(int *version);
/* 0 run, -1 refuse; 0 without a system database. */
int zorv_versioncheck(void);
/* 0, -1 (no profile, no confirmation) or the failing statement's error
 * code; *any is 1 when the stored version was not current. */
int zorv_upgradeschema(int forreal, int *any);

/* statement builders (cmds: a pbuf_t of db_cmd_t) */
void zorv_append_describe(pbuf_t *cmds, DBH *dbh, const char *table);
void zorv_append_cmd(pbuf_t *cmds, DBH *dbh, int critical, const char *cmd, const char *table,
                     const char *args);
void zorv_set_version(pbuf_t *cmds, DBH *dbh, const char *key, int version);
/* Queues the statements from version `from` up to the current version;
 * nothing below -1 or above the last step. */
void zorv_queue_upgrade(pbuf_t *cmds, DBH *dbh, int from);
void zorv_runsql(db_cmd_t *cmd, zorv_runsql_t *state);

void zorv_unknown_schema(void);
void zorv_schematooold(int version);
void zorv_schematoonew(int version);
void zorv_schema_old_but_ok(int version);

ZORV_END_DECLS

#endif
