// Stand-in until the module's own issue lands (see db.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
// Without database profiles there is no global profile and no connection,
// so nothing is ever quoted or run.
#include "db.h"

extern "C" {

dbprofile_t *globalprofile = nullptr;
int globalprofile_schema = 0;

void db_appendquoted(DBH *, vbuf_t *, const qap_option_t *, qap_type_t) {}
void db_appendstring(DBH *, vbuf_t *, const char *) {}
void db_appendstring2(DBH *, vbuf_t *, const char *, int) {}
void db_appendtablename(vbuf_t *, const char *) {}
dbresult_t *db_fetch_sql(dbprofile_t *, const vbuf_t *) { return nullptr; }
DBH *dbh_fetch(dbprofile_t *) { return nullptr; }
dbresult_t *dbh_fetch_sql(DBH *, const vbuf_t *, int) { return nullptr; }
void dbh_release(DBH *) {}
void dbh_run_sql(DBH *, const vbuf_t *) {}

} // extern "C"
