// The SQL layer's doubles over MariaDB Connector/C (see sqldb.h).
#include "sqldb.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <mysql.h>
#include <string>
#include <vector>

#include "db.h"
#include "dbresult.h"
#include "memory.h"
#include "pbuf.h"
#include "vbuf.h"

namespace {

// The double's handles are the layer's DBH records: dbh holds the
// connection, generation the target it was opened for.
MYSQL *conn(DBH *d)
{
    return (MYSQL *)d->dbh;
}

// Idle connections with the target they belong to; the functions below take lock to reach the
// other fields. generation rises with each sql_target call and a handle keeps the value it was
// opened under, which is how dbh_release tells a current connection from one to a former target.
// busy counts the handles given out.
struct Pool {
    std::mutex lock;
    int port = 0;
    std::string db;
    std::string prefix;
    int generation = 0;
    int busy = 0;
    std::vector<DBH *> idle;
    ~Pool()
    {
        for (DBH *d : idle) {
            mysql_close(conn(d));
            delete d;
        }
    }
};

Pool &pool()
{
    static Pool p;
    return p;
}

void close_handle(DBH *d)
{
    if (!d)
        return;
    mysql_close(conn(d));
    delete d;
}

void append_escaped(DBH *dbh, vbuf_t *sql, const char *text, size_t len)
{
    // Escaping at most doubles the text and the call adds a zero byte, hence len * 2 + 1. The 4
    // bytes of it's get a buffer of 9, normally come out as 5 with a backslash before the quote,
    // and take 7 in the statement with the quotes around them.
    std::string buf(len * 2 + 1, '\0');
    unsigned long n = dbh && dbh->dbh
                          ? mysql_real_escape_string(conn(dbh), buf.data(), text, (unsigned long)len)
                          : mysql_escape_string(buf.data(), text, (unsigned long)len);
    vbuf_appendbyte(sql, '\'');
    vbuf_append2(sql, buf.data(), (int)n);
    vbuf_appendbyte(sql, '\'');
}

} // namespace

namespace zorvtest {

void sql_target(int port, const std::string &db)
{
    std::vector<DBH *> old;
    {
        Pool &p = pool();
        std::lock_guard<std::mutex> g(p.lock);
        p.port = port;
        p.db = db;
        p.generation++;
        // The old handles leave the pool under the lock but are closed after it, so other threads
        // do not wait for mysql_close.
        old.swap(p.idle);
    }
    for (DBH *d : old)
        close_handle(d);
}

void sql_table_prefix(const std::string &prefix)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    p.prefix = prefix;
}

int sql_busy_handles()
{
    Pool &p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    return p.busy;
}

} // namespace zorvtest

extern "C" {

dbprofile_t *globalprofile = nullptr;
int globalprofile_schema = -1;

// Hands out the idle connection returned last, or opens a new one. Gives null for a null profile,
// for port 0 and when connecting fails; busy rises only when a handle is really given out.
DBH *dbh_fetch(dbprofile_t *profile)
{
    if (!profile)
        return nullptr;
    Pool &p = pool();
    int port, generation;
    std::string db;
    {
        std::lock_guard<std::mutex> g(p.lock);
        if (p.port == 0)
            return nullptr;
        if (!p.idle.empty()) {
            DBH *d = p.idle.back();
            p.idle.pop_back();
            p.busy++;
            return d;
        }
        // Copied so that connecting, which may take seconds, runs without the lock.
        port = p.port;
        db = p.db;
        generation = p.generation;
    }
    static std::once_flag once;
    // mysql_library_init is not thread-safe, so one thread runs it while the others wait before
    // their first mysql_init.
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL *m = mysql_init(nullptr);
    if (!m)
        return nullptr;
    unsigned timeout = 5;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // statements reach the server as ISO-8859-1 (dbh_run_sql's charset)
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "latin1");
    const char *user = getenv("ZORV_TEST_DB_USER");
    const char *password = getenv("ZORV_TEST_DB_PASSWORD");
    if (!mysql_real_connect(m, "127.0.0.1", user ? user : "", password ? password : "", db.c_str(),
                            (unsigned)port, nullptr, 0)) {
        mysql_close(m);
        return nullptr;
    }
    DBH *d = new DBH{};
    d->profile = profile;
    d->dbh = m;
    d->state = DB_STATE_BOUND;
    d->generation = generation;
    std::lock_guard<std::mutex> g(p.lock);
    p.busy++;
    return d;
}

void dbh_release(DBH *dbh)
{
    if (!dbh)
        return;
    Pool &p = pool();
    std::unique_lock<std::mutex> g(p.lock);
    p.busy--;
    dbh->dbresult = nullptr;
    // A handle opened at generation 1 and released after sql_target raised the pool to 2 still
    // leads to the former target, so it is closed and not pooled.
    if (dbh->generation == p.generation) {
        p.idle.push_back(dbh);
        return;
    }
    g.unlock();
    close_handle(dbh);
}

dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charset)
{
    (void)charset;
    if (!dbh || !sql || sql->len == 0)
        return nullptr;
    // a failed statement gives no result, as the layer's drivers do
    if (mysql_real_query(conn(dbh), sql->ptr, sql->len) != 0)
        return nullptr;
    MYSQL_RES *res = mysql_store_result(conn(dbh));
    // A null result set is normal for a statement without columns, such as an INSERT; when columns
    // were expected it means that fetching the rows failed.
    if (!res && mysql_field_count(conn(dbh)) != 0)
        return nullptr;
    dbresult_t *r = (dbresult_t *)zorv_calloc(1, sizeof *r);
    r->colnames = pbuf_create(8, 8, nullptr);
    if (!res) {
        r->lastid = (int64_t)mysql_insert_id(conn(dbh));
        return r;
    }
    r->nfields = (int)mysql_num_fields(res);
    MYSQL_FIELD *fields = mysql_fetch_fields(res);
    for (int j = 0; j < r->nfields; j++)
        pbuf_append(r->colnames, xstrdup(fields[j].name));
    // The extra element keeps the size above zero when the query finds no rows.
    r->rows = (dbrow_t *)zorv_calloc(mysql_num_rows(res) + 1, sizeof(dbrow_t));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long *lens = mysql_fetch_lengths(res);
        vbuf_t **cols = (vbuf_t **)zorv_calloc((size_t)r->nfields + 1, sizeof(vbuf_t *));
        // SQL NULL and an empty string both become a null cell, so a reader of the row cannot tell
        // them apart.
        for (int j = 0; j < r->nfields; j++)
            cols[j] = row[j] && lens[j] > 0 ? vbuf_createbuf2(row[j], (int)lens[j]) : nullptr;
        r->rows[r->nrows++] = cols;
    }
    mysql_free_result(res);
    return r;
}

void dbh_run_sql(DBH *dbh, const vbuf_t *sql)
{
    // A failed statement passes silently: its null result is accepted by dbresult_free.
    dbresult_free(dbh_fetch_sql(dbh, sql, 3));
}

dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql)
{
    DBH *dbh = dbh_fetch(profile);
    if (!dbh)
        return nullptr;
    dbresult_t *r = dbh_fetch_sql(dbh, sql, 3);
    // The client library's result set is already freed, so the connection can go back before the
    // caller reads the rows.
    dbh_release(dbh);
    return r;
}

// Steps forward through the rows and gives null after the last. The row still belongs to the
// result, so it must not be freed by the caller or used after dbresult_free.
vbuf_t **dbresult_fetchrow(dbresult_t *r)
{
    if (!r || !r->rows || r->currow >= r->nrows)
        return nullptr;
    return r->rows[r->currow++];
}

void dbresult_free(dbresult_t *r)
{
    if (!r)
        return;
    for (int i = 0; i < r->nrows; i++) {
        for (int j = 0; j < r->nfields; j++)
            vbuf_destroy(r->rows[i][j]);
        zorv_free(r->rows[i]);
    }
    zorv_free(r->rows);
    pbuf_free(r->colnames);
    zorv_free(r);
}

void db_foreachprofile(db_profile_func_t func, void *arg)
{
    if (func && globalprofile)
        func(globalprofile, arg);
}

void db_appendquoted(DBH *connection, vbuf_t *sql, const qap_option_t *option, qap_type_t type)
{
    if (!sql)
        return;
    // A missing or deleted option still writes a value, which keeps a value list complete: NULL
    // for a string, 0 for the other types, times included.
    if (!option || qap_option_isdeleted(option)) {
        vbuf_append(sql, type == QAP_TYPE_STRING ? "NULL" : "0");
        return;
    }
    switch (type) {
    case QAP_TYPE_INT:
        vbuf_appendint(sql, qap_option_getint(option, 0));
        break;
    case QAP_TYPE_INT64:
        vbuf_appendint64(sql, qap_option_getint64(option, 0));
        break;
    case QAP_TYPE_TIME: {
        time_t t = qap_option_gettime(option, 0);
        struct tm tm;
        // The time is written in the process's local time zone.
        localtime_r(&t, &tm);
        char buf[32];
        strftime(buf, sizeof buf, "'%Y-%m-%d %H:%M:%S'", &tm);
        vbuf_append(sql, buf);
        break;
    }
    case QAP_TYPE_STRING:
        append_escaped(connection, sql, option->vbuf.ptr ? option->vbuf.ptr : "", option->vbuf.len);
        break;
    default:
        break;
    }
}

void db_appendstring2(DBH *dbh, vbuf_t *vbuf, const char *text, int len)
{
    if (!vbuf || !text)
        return;
    // A negative len means that the text ends at its zero byte.
    append_escaped(dbh, vbuf, text, len < 0 ? strlen(text) : (size_t)len);
}

void db_appendstring(DBH *dbh, vbuf_t *vbuf, const char *text)
{
    if (text)
        db_appendstring2(dbh, vbuf, text, (int)strlen(text));
}

void db_appendtablename(vbuf_t *vbuf, const char *name)
{
    Pool &p = pool();
    std::string prefix;
    {
        std::lock_guard<std::mutex> g(p.lock);
        prefix = p.prefix;
    }
    vbuf_append(vbuf, prefix.c_str());
    vbuf_append(vbuf, name);
}

} // extern "C"
