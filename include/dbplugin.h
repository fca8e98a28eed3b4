/* The plugin database driver: a profile whose DB section names a PLUGIN
 * is served by that plugin; every driver operation becomes a call of one
 * of the plugin's six database functions through the plugin host
 * (plugin_call).
 *
 * Requests carry the profile's host, database name, user name and
 * password as strings 0 to 3 (copies, freed after the call) and its port
 * as value1. For db_exec the request's vbuf is a copy of the statement;
 * for the three db_append functions it is the caller's buffer, which the
 * plugin appends to and the plugin host leaves alone. Rows come back as
 * db_row_t records in the response's data list, column names as strings
 * in data2. */
#ifndef ZORV_DBPLUGIN_H
#define ZORV_DBPLUGIN_H

#include "db.h"
#include "pbuf.h"
#include "plugintype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* the plugin functions of the database hooks */
#define PLUGIN_FUNC_DB_INIT 20
#define PLUGIN_FUNC_DB_CLOSE 21
#define PLUGIN_FUNC_DB_EXEC 22
#define PLUGIN_FUNC_DB_APPENDQUOTED 23
#define PLUGIN_FUNC_DB_APPENDSQL 24
#define PLUGIN_FUNC_DB_APPENDID 25

/* The return value of db_exec by which a plugin says it lost its
 * connection: the driver opens again and runs the statement once more. */
#define DB_PLUGIN_CONNECTION_LOST (-3)

/* Kept in a handle's dbh while the handle is open. */
typedef struct db_plugin_t {
    http_pluginqueue_t *plugin;
    void *handle; /* the plugin's own connection object */
    http_pluginconfig_t *pluginconfig;
} db_plugin_t;

/* One row of a db_exec response: one vbuf_t per column (owned). */
typedef struct db_row_t {
    pbuf_t *fields;
} db_row_t;

db_row_t *db_row_create(void);
/* untyped so that it serves as the release function of a row list */
void db_row_free(void *row);

void db_plugin_register(dbprofile_t *profile);
/* Fills a zeroed request for the function with the profile's strings
 * (a new list of copies that the caller frees after the call) and port. */
void db_plugin_initrequest(pluginrequest_t *request, int function, dbprofile_t *profile);
int db_plugin_init(DBH *dbh);
void db_plugin_close(DBH *dbh);
int db_plugin_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err);
void db_plugin_appendquoted(DBH *dbh, vbuf_t *sql, const qap_option_t *option, qap_type_t type);
int db_plugin_appendsql(DBH *dbh, vbuf_t *sql, int code);
void db_plugin_appendid(DBH *dbh, vbuf_t *sql, const char *table);

ZORV_END_DECLS

#endif
