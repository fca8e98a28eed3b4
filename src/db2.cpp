// Null SQL layer for the management tools: there is no database profile,
// so nothing is queried, written or quoted. Stands for the SQL modules
// (db, dbresult, mysql, dbplugin, pb, zorvschema, dbconfig).
#include "db.h"
#include "dbresult.h"
#include "pb.h"

extern "C" {

dbprofile_t *globalprofile = nullptr;

void db_appendquoted(DBH *, vbuf_t *, const qap_option_t *, qap_type_t) {}
void db_appendtablename(vbuf_t *, const char *) {}
void db_appendstring(DBH *, vbuf_t *, const char *) {}
void db_appendstring2(DBH *, vbuf_t *, const char *, int) {}
DBH *dbh_fetch(dbprofile_t *)
{
    return nullptr;
}
void dbh_run_sql(DBH *, const vbuf_t *) {}
dbresult_t *dbh_fetch_sql(DBH *, const vbuf_t *, int)
{
    return nullptr;
}
void dbh_release(DBH *) {}
void db_foreachprofile(db_profile_func_t, void *) {}
dbresult_t *db_fetch_sql(dbprofile_t *, const vbuf_t *)
{
    return nullptr;
}
dbresult_t *db_fetch_sql2(dbprofile_t *, const vbuf_t *, int)
{
    return nullptr;
}
dbprofile_t *db_findprofile(const char *)
{
    return nullptr;
}
int dbprofile_idle_instances(dbprofile_t *, dbinstance_info_t *, int)
{
    return 0;
}
vbuf_t **dbresult_fetchrow(dbresult_t *)
{
    return nullptr;
}
void dbresult_free(dbresult_t *) {}
// 14: no database (a change must not be reported as made)
int pb_action(const qap_oh_t *, int, const char *, int)
{
    return 14;
}
void pb_genlist_to(const qap_oh_t *, const char *, int, qap_oh_t *) {}

} // extern "C"
