/* The MySQL driver: database profiles of TYPE "MYSQL" on MySQL or MariaDB
 * servers through MariaDB Connector/C.
 *
 * It opens and reopens a handle's connection over the profile's address
 * list, runs statements with fixed retry rules for a server that is not
 * ready (1047), a deadlock (1213, run once more) and a lost connection
 * (2006, 4031: reopened and run once more; 2013: reopened, and only a
 * reading statement is run again, so that a change is never applied
 * twice), builds the results and quotes strings with the server's own
 * escaping. When a statement or a quoting needs a connection and the
 * server cannot be reached for more than 15 seconds, the driver logs
 * "Panic exit" at CRITICAL, flushes the logs and ends the process with
 * _exit(1): no atexit handler runs on the thread that found it.
 *
 * The handle lock is held from the start of a statement until its result
 * is built (released around the waits and reopens of the retry rules) and
 * while a string is escaped; the profile lock while a connection is
 * opened. */
#ifndef ZORV_MYSQL_H
#define ZORV_MYSQL_H

#include "db.h"
#include "url.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct st_mysql; /* MYSQL of the client library */

void db_mysql_register(dbprofile_t *profile);
int db_mysql_init(DBH *dbh);
/* the step of url_perform: arg is the DBH */
int db_mysql_init_url(url_t *url, void *arg);
struct st_mysql *db_mysql_init_with_url(dbprofile_t *profile, url_t *url);
struct st_mysql *db_mysql_initprofile(dbprofile_t *profile, url_t *url, int port);
/* 0 when both character-set statements succeeded */
int db_mysql4_useutf8(struct st_mysql *mysql);
/* a live connection, with the handle lock held (the caller releases it) */
struct st_mysql *db_mysql_ensured_connection(DBH *dbh);
int db_mysql_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err);
void db_mysql_appendquoted(DBH *dbh, vbuf_t *sql, const qap_option_t *option, qap_type_t type);
void db_mysql_getcolnames(dbresult_t *result, void *res);
void db_mysql_close(DBH *dbh);

/* Test seams: the query call (0 success; else the server's error number
 * in *errnum) and the pause between reopening attempts. NULL restores the
 * library call and the real pause. */
typedef int (*db_mysql_query_hook_t)(struct st_mysql *mysql, const char *sql, unsigned long len,
                                     unsigned *errnum, void *arg);
void db_mysql_set_query_hook(db_mysql_query_hook_t hook, void *arg);
typedef void (*db_mysql_pause_hook_t)(unsigned msecs);
void db_mysql_set_pause_hook(db_mysql_pause_hook_t hook);

ZORV_END_DECLS

#endif
