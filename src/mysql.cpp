// The MySQL driver (see mysql.h).
#include "mysql.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mysql.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "charset.h"
#include "log.h"
#include "memory.h"
#include "util.h"
#include "vbuf.h"

namespace {

std::atomic<db_mysql_query_hook_t> query_hook{nullptr};
std::atomic<void *> query_hook_arg{nullptr};
std::atomic<db_mysql_pause_hook_t> pause_hook{nullptr};

constexpr int panic_secs = 15;
constexpr int budget_1047 = 60;

// Seconds on a clock that setting the system time does not move; opened_at is on this scale and
// cannot be compared with time().
time_t monotonic_secs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

void pause_ms(unsigned ms)
{
    if (db_mysql_pause_hook_t h = pause_hook.load())
        h(ms);
    else
        xpause(ms);
}

void library_init()
{
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Runs the statement through the hook if one is set, else on the server. A hook has to fill errnum
// when it fails, because db_mysql_exec picks its retry by that number.
int run_query(MYSQL *m, const char *sql, unsigned long len, unsigned *errnum)
{
    *errnum = 0;
    if (db_mysql_query_hook_t h = query_hook.load())
        return h(m, sql, len, errnum, query_hook_arg.load());
    int rc = mysql_real_query(m, sql, len);
    if (rc != 0)
        *errnum = mysql_errno(m);
    return rc;
}

// A statement that only reads: running it again after the connection was
// lost cannot change anything twice.
bool is_reading(const char *sql, size_t len)
{
    // Leading blanks and opening parentheses are skipped, so "(SELECT 1)" counts as reading. Any
    // other start, such as a comment or WITH, counts as changing.
    size_t i = 0;
    while (i < len && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n' ||
                       sql[i] == '('))
        i++;
    for (const char *w : {"SELECT", "SHOW", "DESCRIBE", "DESC"}) {
        size_t n = strlen(w);
        // The word must end here: "SELECT*" matches, "SELECTED" does not. The length test keeps
        // the comparison inside a statement shorter than the word.
        if (len - i >= n && strncasecmp(sql + i, w, n) == 0 &&
            (len - i == n || !((sql[i + n] >= 'A' && sql[i + n] <= 'Z') ||
                               (sql[i + n] >= 'a' && sql[i + n] <= 'z') ||
                               (sql[i + n] >= '0' && sql[i + n] <= '9') || sql[i + n] == '_')))
            return true;
    }
    return false;
}

// The null pointer makes db_mysql_ensured_connection reopen later. A MYSQL pointer the caller
// still holds is dangling after this.
void close_connection(DBH *dbh)
{
    if (dbh->dbh) {
        mysql_close((MYSQL *)dbh->dbh);
        dbh->dbh = nullptr;
    }
}

const char *text_or_empty(const char *s)
{
    return s ? s : "";
}

std::string shown(const vbuf_t *sql)
{
    vbuf_t v;
    vbuf_init3(&v, (int)sql->len + 16, 256);
    db_append_shown_sql(&v, sql->ptr, (int)sql->len);
    std::string s(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    return s;
}

void replace_field(char **field, const std::string &value)
{
    zorv_free(*field);
    *field = value.empty() ? nullptr : xstrdup(value.c_str());
}

} // namespace

extern "C" {

void db_mysql_set_query_hook(db_mysql_query_hook_t hook, void *arg)
{
    // The argument goes in first: run_query loads the hook before the argument, so a thread that
    // sees the new hook also finds its argument.
    query_hook_arg.store(arg);
    query_hook.store(hook);
}

void db_mysql_set_pause_hook(db_mysql_pause_hook_t hook)
{
    pause_hook.store(hook);
}

void db_mysql_register(dbprofile_t *profile)
{
    if (!profile)
        return;
    profile->func_init = db_mysql_init;
    profile->func_appendquoted = db_mysql_appendquoted;
    profile->func_appendsql = nullptr;
    profile->func_appendid = nullptr;
    profile->func_close = db_mysql_close;
    profile->func_exec = db_mysql_exec;
}

int db_mysql4_useutf8(MYSQL *mysql)
{
    static const char fn[] = "db_mysql4_useutf8";
    int rc = mysql_query(mysql, "SET CHARACTER SET UTF8");
    xlog(XLOG_DEBUG, "%s: Exec `%s' -> return code %d\n", fn, "SET CHARACTER SET UTF8", rc);
    if (rc == 0) {
        rc = mysql_query(mysql, "SET NAMES UTF8");
        xlog(XLOG_DEBUG, "%s: Exec `%s' -> return code %d\n", fn, "SET NAMES UTF8", rc);
    }
    // db_mysql_initprofile calls this before mysql_real_connect, so the option can still name the
    // character set for that connection. The nonzero result leaves profile->charset as it was.
    if (rc != 0)
        mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8");
    return rc;
}

MYSQL *db_mysql_initprofile(dbprofile_t *profile, url_t *url, int port)
{
    static const char fn[] = "db_mysql_initprofile";
    if (!url || !profile)
        return nullptr;
    library_init();
    MYSQL *m = mysql_init(nullptr);
    if (!m) {
        xlog(XLOG_ERROR, "%s: can't initialize mysql\n", fn);
        return nullptr;
    }
    my_bool reconnect = 1, verify = 0;
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    // the caller (db_mysql_init) holds the profile lock
    if (db_mysql4_useutf8(m) == 0)
        profile->charset = CHARCODE_UTF8;
    std::string host(vbuf_notnull(&url->host), url->host.len);
    std::string user = url->username.len > 0 ? std::string(url->username.ptr, url->username.len)
                                             : text_or_empty(profile->username);
    std::string password = url->password.len > 0
                               ? std::string(url->password.ptr, url->password.len)
                               : text_or_empty(profile->password);
    std::string dbname = text_or_empty(profile->dbname);
    // A path of "/shop" selects the database "shop"; "/" alone or no path keeps the profile's
    // dbname.
    if (url->path.len > 1 && url->path.ptr[0] == '/')
        dbname.assign(url->path.ptr + 1, url->path.len - 1);
    std::string socket = text_or_empty(profile->socket);
    xlog(XLOG_DEBUG2, "%s: Connecting to %s@%s:%d, %s/%s, socket `%s'\n", fn, dbname.c_str(),
         host.c_str(), port, user.c_str(), zorv_mask_secret(password.c_str()), socket.c_str());
    if (!mysql_real_connect(m, host.empty() ? nullptr : host.c_str(), user.c_str(),
                            password.c_str(), dbname.empty() ? nullptr : dbname.c_str(),
                            (unsigned)port, socket.empty() ? nullptr : socket.c_str(), 0)) {
        xlog(XLOG_ERROR, "%s: profile %s could not be opened, errno=%d, error=%s\n", fn,
             profile->name, mysql_errno(m), mysql_error(m));
        // The error text lives in the handle, so it has to be passed on before mysql_close frees
        // it.
        db_set_last_error_text(mysql_error(m));
        mysql_close(m);
        return nullptr;
    }
    // Written back only after a successful connect, so a failed address does not change the user,
    // password or database that the next address falls back on.
    replace_field(&profile->host, host);
    vbuf_init(&profile->port);
    vbuf_appendint(&profile->port, port);
    replace_field(&profile->username, user);
    replace_field(&profile->password, password);
    replace_field(&profile->dbname, dbname);
    return m;
}

MYSQL *db_mysql_init_with_url(dbprofile_t *profile, url_t *url)
{
    static const char fn[] = "db_mysql_init_with_url";
    std::string porttext(vbuf_notnull(&profile->port), profile->port.len);
    // atoi gives 0 for a service name or an empty port, which leads to the lookup below, while
    // "3307" connects directly.
    int port = atoi(porttext.c_str());
    if (port > 0)
        return db_mysql_initprofile(profile, url, port);
    std::string service = porttext.empty() ? "mysql" : porttext;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(nullptr, service.c_str(), &hints, &res);
    if (rc != 0) {
        if (service == "mysql")
            return db_mysql_initprofile(profile, url, 3306);
        xlog(XLOG_ERROR, "%s: Service lookup failure: %s\n", fn, gai_strerror(rc));
        return nullptr;
    }
    MYSQL *m = nullptr;
    // The lookup names no host, so just the port of each entry is used, turned from network byte
    // order; the host still comes from url. The first connection made ends the loop.
    for (struct addrinfo *a = res; a && !m; a = a->ai_next) {
        int p = 0;
        if (a->ai_family == AF_INET)
            p = ntohs(((struct sockaddr_in *)a->ai_addr)->sin_port);
        else if (a->ai_family == AF_INET6)
            p = ntohs(((struct sockaddr_in6 *)a->ai_addr)->sin6_port);
        if (p > 0)
            m = db_mysql_initprofile(profile, url, p);
    }
    freeaddrinfo(res);
    return m;
}

int db_mysql_init_url(url_t *url, void *arg)
{
    DBH *dbh = (DBH *)arg;
    MYSQL *m = db_mysql_init_with_url(dbh->profile, url);
    if (!m)
        return -1;
    dbh->dbh = m;
    return 0;
}

// Replaces the handle's connection with a new one and returns 0, or -1 if no address could be
// opened. It takes the profile lock itself, so the caller must not hold that one.
// db_mysql_ensured_connection calls it with dbh->lock held, which sets the order: dbh->lock first,
// then the profile lock.
int db_mysql_init(DBH *dbh)
{
    static const char fn[] = "db_mysql_init";
    if (!dbh || !dbh->profile) {
        xlog(XLOG_ERROR, "%s: No database handle\n", fn);
        return -1;
    }
    dbprofile_t *p = dbh->profile;
    mutex_lock(p->lock);
    close_connection(dbh);
    int rc = -1;
    int n = pbuf_size(p->addresses);
    // A socket is set, so there is one target: the first address, or its first alternative,
    // supplies host, user, password and database, and the port is passed as 0.
    if (n > 0 && p->socket) {
        url_t *u = (url_t *)pbuf_getat(p->addresses, 0);
        if (u && u->alternatives && pbuf_size(u->alternatives) > 0)
            u = (url_t *)pbuf_getat(u->alternatives, 0);
        if (MYSQL *m = db_mysql_initprofile(p, u, 0)) {
            dbh->dbh = m;
            rc = 0;
        }
    } else {
        for (int i = 0; i < n && rc != 0; i++)
            if (url_perform((url_t *)pbuf_getat(p->addresses, i), db_mysql_init_url, dbh))
                rc = 0;
    }
    if (rc == 0) {
        dbh->opened_at = monotonic_secs();
        xlog(XLOG_DEBUG, "%s profile %s ok\n", fn, p->name);
    }
    mutex_unlock(p->lock);
    return rc;
}

// Returns the connection with dbh->lock held, and the caller has to unlock it when done with the
// handle. There is no failure result: it tries until a connection opens or ends the process.
MYSQL *db_mysql_ensured_connection(DBH *dbh)
{
    static const char fn[] = "db_mysql_ensured_connection";
    mutex_lock(dbh->lock);
    bool asked = false;
    if (dbh->flags & DBH_FLAG_RECONNECT) {
        dbh->flags &= ~DBH_FLAG_RECONNECT;
        close_connection(dbh);
        asked = true;
    }
    if (dbh->dbh)
        return (MYSQL *)dbh->dbh;
    xlog(asked ? XLOG_DEBUG : XLOG_WARNING, "%s: NULL database handle, trying to reopen\n", fn);
    time_t start = monotonic_secs();
    for (;;) {
        time_t attempt = monotonic_secs();
        if (db_mysql_init(dbh) == 0) {
            // Replaces the time set by db_mysql_init with the start of the attempt, so the time
            // spent connecting counts as part of the connection's age.
            dbh->opened_at = attempt;
            return (MYSQL *)dbh->dbh;
        }
        // Tested after a failed attempt, in whole seconds: at a difference of 15 it pauses and
        // tries again, at 16 the process ends. dbh->lock stays held meanwhile, so other threads
        // wait for this handle.
        if (monotonic_secs() - start > panic_secs) {
            xlog(XLOG_CRITICAL, "%s: DB profile %s can't be reopened. Panic exit.\n", fn,
                 dbh->profile->name);
            // an orderly end of the process from whatever thread found
            // it: the logs are written out, and no exit handler runs
            // while other threads still use what it would tear down
            logserver_flush();
            _exit(1);
        }
        pause_ms(1000);
    }
}

// Runs one statement, repeating it after certain errors, and leaves the result in dbh->dbresult.
// err gets the return code of the last run, not the MySQL error number, which goes to
// db_set_last_error. Once the connection has been fetched, dbh->lock is held, and each way out has
// to release it.
int db_mysql_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err)
{
    static const char fn[] = "db_mysql_exec";
    int dummy = 0;
    if (!err)
        err = &dummy;
    if (!dbh || !dbh->profile) {
        xlog(XLOG_ERROR, "db_mysql_exec: No database handle\n");
        return -1;
    }
    if (!sql)
        return -1;
    xlog(XLOG_DEBUG2, "db_mysql_exec: enter\n");
    dbh->dbresult = nullptr;
    MYSQL *m = db_mysql_ensured_connection(dbh);
    unsigned long len = sql->len;
    const char *text = sql->ptr ? sql->ptr : "";
    int budget = budget_1047;
    bool deadlock_retried = false, reopened = false;
    unsigned first_errno = 0;
    int rc;
    for (;;) {
        unsigned en = 0;
        rc = run_query(m, text, len, &en);
        *err = rc;
        db_set_last_error(rc == 0 ? 0 : (int)en);
        if (rc == 0)
            break;
        // Kept for the final log line, since a retry can fail differently: 1213 followed by 2013
        // on an UPDATE logs errno=1213, while db_set_last_error ends with 2013.
        if (first_errno == 0)
            first_errno = en;
        std::string s = shown(sql);
        xlog(XLOG_INFO, "%s: got error %d for query `%s'\n", fn, (int)en, s.c_str());
        // Allows 60 repeats in one call, each on a reopened connection after a one-second pause;
        // the 61st such error is returned as a failure.
        if (en == 1047 && budget > 0) {
            budget--;
            xlog(XLOG_WARNING, "%s: got error 1047, will attempt %d more times, sql `%s'\n", fn,
                 budget, s.c_str());
            close_connection(dbh);
            // The lock must go before db_mysql_ensured_connection takes it again, and other
            // threads can use the handle during the pause. One of them may reopen it, so m is
            // fetched anew.
            mutex_unlock(dbh->lock);
            pause_ms(1000);
            m = db_mysql_ensured_connection(dbh);
            continue;
        }
        // Repeated once, without a pause and on the same connection; a second 1213 in the call is
        // returned as a failure.
        if (en == 1213 && !deadlock_retried) {
            deadlock_retried = true;
            xlog(XLOG_DEBUG, "%s: Got a deadlock, retrying operation.\n", fn);
            continue;
        }
        if (en == 2006 || en == 2013 || en == 4031) {
            // whatever happens next, this connection is gone
            close_connection(dbh);
            // One rerun per call. After 2006 or 4031 any statement is run again; after 2013 it may
            // already have taken effect on the server, so a SELECT is repeated but an INSERT is
            // not.
            bool again = !reopened && (en != 2013 || is_reading(text, len));
            if (!again) {
                if (en == 2013 && !reopened)
                    xlog(XLOG_WARNING,
                         "%s: connection lost while a changing statement ran; it is not run "
                         "again\n",
                         fn);
                break;
            }
            reopened = true;
            mutex_unlock(dbh->lock);
            m = db_mysql_ensured_connection(dbh);
            xlog(XLOG_WARNING, "db_mysql_exec: Database reopened.\n");
            continue;
        }
        break;
    }
    if (rc != 0) {
        std::string s = shown(sql);
        // After close_connection m points to freed memory, so mysql_error may be asked only while
        // dbh->dbh is still set.
        xlog(XLOG_ERROR, "%s: err=%d errno=%d: `%s', sql=`%s'\n", fn, rc, (int)first_errno,
             dbh->dbh ? mysql_error(m) : "connection lost", s.c_str());
        db_set_last_error_text(dbh->dbh ? mysql_error(m) : "connection lost");
        mutex_unlock(dbh->lock);
        return -1;
    }
    dbresult_t *r = dbresult_create();
    dbh->dbresult = r;
    r->nfields = (int)mysql_field_count(m);
    r->nrows = 0;
    // No columns means a statement without a result set, such as an INSERT. The insert id belongs
    // to the connection, so it is read before the unlock lets another thread run a statement.
    if (r->nfields == 0) {
        r->lastid = (int64_t)mysql_insert_id(m);
        mutex_unlock(dbh->lock);
        return 0;
    }
    MYSQL_RES *res = mysql_store_result(m);
    // The statement has columns, so null means a failure here; a query that finds nothing still
    // gives a result with zero rows.
    if (!res) {
        xlog(XLOG_ERROR, "%s: Resultset error\n", fn);
        dbresult_free(r);
        dbh->dbresult = nullptr;
        mutex_unlock(dbh->lock);
        return -1;
    }
    int nfields = r->nfields;
    dbresult_setsize(r, (int)mysql_num_rows(res), nfields);
    db_mysql_getcolnames(r, res);
    // Copied under the profile lock, as another handle of the same profile may be connecting and
    // setting it. dbh->lock is already held, the same order as when reopening; the reverse order
    // could deadlock.
    mutex_lock(dbh->profile->lock);
    int from = dbh->profile->charset;
    mutex_unlock(dbh->profile->lock);
    for (int i = 0; i < r->nrows; i++) {
        MYSQL_ROW row = mysql_fetch_row(res);
        unsigned long *lens = row ? mysql_fetch_lengths(res) : nullptr;
        // NULL and empty values are both skipped, so their cells stay as dbresult_setsize left
        // them. The lengths are passed because a value may contain zero bytes.
        for (int j = 0; row && j < nfields; j++)
            if (row[j] && lens[j] > 0)
                r->rows[i][j] = xstrcharset(row[j], (int)lens[j], from, charset);
    }
    xlog(XLOG_DEBUG, "%s: fetched %d rows\n", fn, r->nrows);
    mysql_free_result(res);
    mutex_unlock(dbh->lock);
    return 0;
}

void db_mysql_getcolnames(dbresult_t *result, void *res)
{
    if (!result || !res)
        return;
    MYSQL_RES *rs = (MYSQL_RES *)res;
    unsigned n = mysql_num_fields(rs);
    MYSQL_FIELD *fields = mysql_fetch_fields(rs);
    for (unsigned i = 0; i < n; i++)
        pbuf_append(result->colnames, xstrdup(fields[i].name ? fields[i].name : ""));
}

void db_mysql_appendquoted(DBH *dbh, vbuf_t *sql, const qap_option_t *option, qap_type_t type)
{
    if (!sql || !option)
        return;
    // only texts on a connection take the server's own escaping
    if (type != QAP_TYPE_STRING || !dbh) {
        db_appendquoted_plain(sql, option, type);
        return;
    }
    const char *value = option->vbuf.ptr ? option->vbuf.ptr : "";
    unsigned long len = option->vbuf.len;
    // Escaping can double each byte and adds a final null byte, so 3 bytes need up to 7.
    char *esc = (char *)zorv_malloc(len * 2 + 1);
    // The escaping depends on the connection's character set, so this may first have to reopen the
    // connection. The caller must not hold dbh->lock, which is taken here and released once m is
    // no longer needed.
    MYSQL *m = db_mysql_ensured_connection(dbh);
    unsigned long n = mysql_real_escape_string(m, esc, value, len);
    mutex_unlock(dbh->lock);
    vbuf_appendbyte(sql, '\'');
    // the escaped bytes are taken as ISO-8859-1 and sent as UTF-8
    xstrcharset2(esc, (int)n, CHARCODE_LATIN1, CHARCODE_UTF8, sql);
    vbuf_appendbyte(sql, '\'');
    zorv_free(esc);
}

void db_mysql_close(DBH *dbh)
{
    // A handle already closed is left alone, so closing twice does no harm.
    if (!dbh || !dbh->dbh)
        return;
    xlog(XLOG_DEBUG, "db_mysql_close: profile %s\n", dbh->profile ? dbh->profile->name : "");
    close_connection(dbh);
}

} // extern "C"
