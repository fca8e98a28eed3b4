/* Database profiles, pooled connections and SQL text helpers.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of tests/support/doubles (sqldb.cpp:
 * the SQL calls, over a real MariaDB server; neighbours.cpp: the rest), and
 * the module's own issue provides them. Until then the daemon links the
 * stand-ins of src/db.cpp for the calls the framework makes. */
#ifndef ZORV_DB_H
#define ZORV_DB_H

#include <stdint.h>

#include "dynconf3.h"
#include "qap.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct DBH DBH;
typedef struct dbresult_t dbresult_t;

/* Of a database profile the framework reads only its name (the DB section;
 * it names the log file db.<name>). */
typedef struct dbprofile_t {
    char *name;
} dbprofile_t;

extern dbprofile_t *globalprofile;
extern int globalprofile_schema;

void db_appendquoted(DBH *connection, vbuf_t *sql, const qap_option_t *option, qap_type_t type);
void db_appendstring(DBH *dbh, vbuf_t *vbuf, const char *text);
void db_appendstring2(DBH *dbh, vbuf_t *vbuf, const char *text, int len);
void db_appendtablename(vbuf_t *vbuf, const char *name);
dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql);
typedef void (*db_profile_func_t)(dbprofile_t *profile, void *arg);
void db_foreachprofile(db_profile_func_t func, void *arg);
DBH *dbh_fetch(dbprofile_t *profile);
dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charset);
void dbh_release(DBH *dbh);
void dbh_run_sql(DBH *dbh, const vbuf_t *sql);
/* the general key NODEID (0 when above 8999, logged) */
int get_nodeid(dynconf3_t *dc3);

ZORV_END_DECLS

#endif
