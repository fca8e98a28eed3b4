/* Database profiles, pooled connections and SQL execution.
 *
 * One profile per DB section of the configuration, named after the
 * section: its connection settings, a pool of connection handles (DBH)
 * made on demand up to INSTANCES, and six driver operations filled by the
 * driver that TYPE names, or by the plugin driver when the section names a
 * PLUGIN. On top of the drivers: run a statement on a pooled handle and get
 * a result back, quote values for SQL text, prefix table names.
 *
 * Values reach SQL text only through the quoting functions here (the
 * driver's escaping on a connection, or the built-in escaping, which
 * escapes every byte the server's escaping does); numbers only from
 * integers. Identifiers come from fixed tables only.
 *
 * Secrets: a literal appended with db_appendsecret, or by db_appendquoted
 * for an option of a password key (qap_is_secret_key), shows as '***' in
 * every log line of the appending thread that prints a statement holding
 * it (the database log, the debug and error lines of the drivers and of
 * the callers), whatever other statements ran in between; the thread keeps
 * its 64 most recent secret literals. The result record of
 * the database log masks the columns password, md5password and
 * crypt_password and the value of a configuration row whose keyname is a
 * password key.
 *
 * Threads: any thread may run statements; a handle is used by the thread
 * that fetched it until it releases it. The profile list has its own lock:
 * a refresh may add profiles while other threads look them up; it is
 * never held together with another lock, nor across a driver call or a
 * callback. Lock order: a handle's lock before its profile's lock (a
 * driver opens a connection holding both); a pool's lock before the
 * profile's lock (a new handle reads the profile's refresh count). */
#ifndef ZORV_DB_H
#define ZORV_DB_H

#include <stdint.h>
#include <time.h>

#include "dbresult.h"
#include "dynconf3.h"
#include "mutex.h"
#include "pbuf.h"
#include "pool.h"
#include "qap.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef enum db_type_t {
    DB_TYPE_MYSQL = 0
} db_type_t;

typedef enum db_state_t {
    DB_STATE_CLOSED = 0,
    DB_STATE_BOUND = 1,
    DB_STATE_ERROR = 2 /* the last open failed */
} db_state_t;

/* bit of DBH.flags: a configuration refresh asks for a reconnect */
#define DBH_FLAG_RECONNECT 0x1

/* SQL word codes of db_appendsql */
#define DB_SQL_DESCRIBE 1
#define DB_SQL_DATETIME 2
#define DB_SQL_VARCHAR 3

typedef struct DBH DBH;
typedef struct dbprofile_t dbprofile_t;

/* The six driver operations; any may be absent. */
typedef int (*db_func_init_t)(DBH *dbh);
typedef void (*db_func_appendquoted_t)(DBH *dbh, vbuf_t *sql, const qap_option_t *option,
                                       qap_type_t type);
typedef int (*db_func_appendsql_t)(DBH *dbh, vbuf_t *sql, int code);
typedef void (*db_func_appendid_t)(DBH *dbh, vbuf_t *sql, const char *table);
typedef void (*db_func_close_t)(DBH *dbh);
typedef int (*db_func_exec_t)(DBH *dbh, const vbuf_t *sql, int charset, int *err);

/* Fills a profile's driver operations; called with NULL once when its
 * registration is freed (drivers ignore NULL). */
typedef void (*db_registrar_t)(dbprofile_t *profile);

struct dbprofile_t {
    db_type_t type;
    int instances;     /* INSTANCES: the most handles the pool holds */
    int charset;       /* charset code of the database's texts (0 unknown) */
    char *dbtype;      /* the TYPE word */
    char *name;        /* the section name (the log file db.<name>) */
    char *host;        /* these five: the configured or last opened values */
    char *dbname;
    char *username;
    char *password;
    char *socket;
    char *pluginname;  /* PLUGIN, or NULL */
    mutex_t *lock;     /* guards the connection fields and charset */
    pbuf_t *addresses; /* url_t, owned: the addresses to try in order */
    vbuf_t port;       /* port text */
    pool_t *dbhs;      /* the handle pool, named after the profile */
    db_func_init_t func_init;
    db_func_appendquoted_t func_appendquoted;
    db_func_appendsql_t func_appendsql;
    db_func_appendid_t func_appendid;
    db_func_close_t func_close;
    db_func_exec_t func_exec;
    char *credit_service_name; /* CREDIT_SERVICE, or NULL */
    int generation;            /* raised by every refresh (under lock) */
};

struct DBH {
    dbprofile_t *profile;
    int instance;         /* handles the pool held when this one was made */
    int flags;            /* DBH_FLAG_RECONNECT, guarded by lock */
    db_state_t state;
    void *dbh;            /* the driver's connection object, or NULL */
    dbresult_t *dbresult; /* result of the statement just run, not owned */
    mutex_t *lock;        /* held by the driver while it uses the connection */
    time_t opened_at;     /* monotonic seconds of the last successful open */
    int generation;       /* the profile's generation this handle has seen */
};

/* The system database (DBPROFILE) and its schema version (-1 until the
 * schema check has read it). */
extern dbprofile_t *globalprofile;
extern int globalprofile_schema;

/* ---- drivers ------------------------------------------------------------ */

void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar);
void db_clear_registrars(void);

/* ---- profiles ----------------------------------------------------------- */

/* Reads TABLE_PREFIX and creates a profile per DB section: 0, or -1 when a
 * section failed (the others are still created). */
int db_createall(dynconf3_t *dc3);
/* Re-reads every DB section: new INSTANCES (the pool follows it),
 * connection fields, a reconnect of every handle at its next use; new
 * sections become profiles. */
void db_reloadall(dynconf3_t *dc3);
/* Frees every profile and the table prefix; the handle pools are shut
 * down first. */
void db_destroy(void);
/* The first profile of that name; NULL for NULL. */
dbprofile_t *db_findprofile(const char *name);
/* For a DB section named `name` in the configuration, whether or not its
 * profile exists yet: 1, with its TYPE in *type and, when its server at
 * HOST and PORT cannot be reached, why in *unreachable ("HOST:PORT: the
 * error's text"; NULL when it can be, or when the section names no host);
 * 0 when there is no such section. The strings are new (zorv_free). */
int db_section_check(dynconf3_t *dc3, const char *name, char **type, char **unreachable);
/* Why a database server at host and port (NULL or "": 3306) cannot be
 * reached, after a connection try of 5 s at most: "HOST:PORT: the
 * error's text"; NULL when it can be, or for no host. A new string
 * (zorv_free). */
char *db_server_unreachable(const char *host, const char *port);
typedef void (*db_profile_func_t)(dbprofile_t *profile, void *arg);
/* func(profile, arg) for every profile in order, without the list lock. */
void db_foreachprofile(db_profile_func_t func, void *arg);
typedef void (*dbh_func_t)(DBH *dbh, void *arg);
/* func on every idle handle now and on every busy one as it comes back. */
void dbprofile_foreach_instance(dbprofile_t *profile, dbh_func_t func, void *arg);
/* One handle of a profile's pool as a status listing shows it. */
typedef struct dbinstance_info_t {
    int instance;
    db_state_t state;
} dbinstance_info_t;
/* The handles idle in the profile's pool now, at most cap of them: read
 * at once under the pool's lock, with nothing left behind for the busy
 * handles (unlike dbprofile_foreach_instance, whose function may run
 * later and replaces the pool's pending signal). Handles in use are left
 * out: their thread is changing them. Returns the number filled. */
int dbprofile_idle_instances(dbprofile_t *profile, dbinstance_info_t *out, int cap);
void dbprofile_lock(dbprofile_t *profile);
void dbprofile_unlock(dbprofile_t *profile);
/* The named service called CREDIT_SERVICE (read under the profile lock,
 * since a refresh replaces the name); NULL when unset or unknown. */
struct service_t *db_get_credit_service(dbprofile_t *profile);

/* ---- handles and statements -------------------------------------------- */

/* A handle of the profile's pool, waiting while all are busy; NULL for a
 * NULL profile. */
DBH *dbh_fetch(dbprofile_t *profile);
/* NULL does nothing. */
void dbh_release(DBH *dbh);
/* Runs one statement through the driver and logs it with its result in
 * the profile's database log; the driver's return value (0 success), -1
 * for a NULL handle or statement or a profile without driver. */
int db_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err);
/* Runs one statement (converted from charset to the profile's charset
 * unless charset is 3); its result, which the caller frees, or NULL when
 * the statement is empty or failed. */
dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charset);
/* dbh_fetch_sql with charset 3, the result freed. */
void dbh_run_sql(DBH *dbh, const vbuf_t *sql);
dbresult_t *db_fetch_sql2(dbprofile_t *profile, const vbuf_t *sql, int charset);
dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql);
/* 0 when a result came back, -1 when not. */
int db_run_sql(dbprofile_t *profile, const vbuf_t *sql);
/* The server's error number of the last statement that failed on this
 * thread (0 when the driver gave none); drivers set it. */
int db_last_error(void);
void db_set_last_error(int errnum);
/* The driver's words for the last connection or statement that failed on
 * this thread ("" when it gave none); drivers set it. */
const char *db_last_error_text(void);
void db_set_last_error_text(const char *text);

/* ---- SQL text ------------------------------------------------------------ */

/* The option's value as an SQL literal of the type: through the driver
 * when it quotes, else built in. A NULL or deleted option gives NULL for
 * a string and 0 otherwise. The text of an option of a password key is a
 * secret (see above). */
void db_appendquoted(DBH *connection, vbuf_t *sql, const qap_option_t *option, qap_type_t type);
/* The bytes as a quoted SQL string; a NULL text appends nothing. */
void db_appendstring2(DBH *dbh, vbuf_t *vbuf, const char *text, int len);
void db_appendstring(DBH *dbh, vbuf_t *vbuf, const char *text);
/* db_appendstring2 for a secret (a password): the literal is masked in
 * every log line of the calling thread that shows a statement holding it. */
void db_appendsecret(DBH *dbh, vbuf_t *vbuf, const char *text, int len);
/* An SQL word (DB_SQL_...): the driver's, else the built-in one. */
void db_appendsql(DBH *dbh, vbuf_t *sql, int code);
/* What the driver gives for an explicit id column of a new row, or
 * nothing. */
void db_appendid(DBH *dbh, vbuf_t *sql, const char *table);
/* TABLE_PREFIX, then the name. */
void db_appendtablename(vbuf_t *vbuf, const char *name);
/* The built-in literal forms, for drivers: a string escaped as the server
 * escapes it (NUL, LF, CR, both quotes, backslash, Ctrl-Z) within single
 * quotes; a time as 'YYYY-MM-DD hh:mm:ss' in local time. */
void db_append_escaped(vbuf_t *sql, const char *text, int len);
void db_append_time(vbuf_t *sql, time_t t);
/* The value of an option as SQL without a driver's own quoting: numbers
 * as they are, times quoted, texts escaped and quoted (db_append_escaped). */
void db_appendquoted_plain(vbuf_t *sql, const qap_option_t *option, qap_type_t type);

/* ---- what logs show ------------------------------------------------------ */

/* Appends the statement as a log line may show it: the secret literals
 * this thread keeps stand as '***'. */
int db_append_shown_sql(vbuf_t *out, const char *sql, int len);
/* 1 for a result column whose texts are secrets (password, md5password,
 * crypt_password). */
int db_is_secret_column(const char *name);
/* 1 for a configuration keyword whose values are secrets. */
int db_is_secret_keyname(const char *keyname, int len);

/* the general key NODEID (0 when above 8999, logged) */
int get_nodeid(dynconf3_t *dc3);

ZORV_END_DECLS

#endif
