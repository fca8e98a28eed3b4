// The plugin database driver (see dbplugin.h).
#include "dbplugin.h"

#include <cstdlib>
#include <string>

#include "charset.h"
#include "log.h"
#include "memory.h"
#include "plugin.h"
#include "util.h"
#include "vbuf.h"

namespace {

// A request of our own making, with its string list kept apart: the
// plugin host consumes the request, the list stays ours.
struct Call {
    // Becomes null as soon as run() hands the request over, so handle, values and strings must all
    // be set before that.
    pluginrequest_t *request;
    pbuf_t *strings; // the request's, read and filled before the call
    // The request owns its strings (and a db_appendquoted option, copied):
    // a worker that answers after the caller gave up still reads them, and
    // whoever frees the request last frees them with it.
    explicit Call(int function, dbprofile_t *profile)
    {
        request = pluginrequest_create();
        db_plugin_initrequest(request, function, profile);
        // The list is created without a free function for its elements, so this flag is what ties
        // the copied texts to the request's lifetime.
        request->owns |= PLUGINREQUEST_OWNS_STRINGS;
        strings = request->strings;
    }
    // After run() the member is null, so a request is still held here only if the call was never
    // run.
    ~Call() { pluginrequest_free(request); }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    // the host takes the request over
    int run(http_pluginconfig_t *config, pluginresponse_t **responsep)
    {
        // The member is cleared before the call starts, because the destructor would otherwise
        // free a request that now belongs to the host.
        pluginrequest_t *r = request;
        request = nullptr;
        return plugin_call(config, r, responsep);
    }
    // A db_append call: the hook writes into a buffer of the request's own,
    // since a hook that answers after the caller gave up must not write
    // into the caller's buffer. The text reaches the caller only with an
    // answer in time. Gives the host's result.
    int append(http_pluginconfig_t *config, vbuf_t *to)
    {
        request->vbuf = vbuf_create(64, 256);
        pluginresponse_t *resp = nullptr;
        int rc = run(config, &resp);
        if (resp && resp->appended && resp->appended->len > 0)
            vbuf_appendbuf(to, resp->appended);
        // The route is released on its own, and before the response, since the pointer to it is
        // read from there.
        if (resp)
            zorv_free(resp->route);
        pluginresponse_free(resp);
        return rc;
    }
};

// Renders a statement for the log through db_append_shown_sql. The result is a std::string, so the
// temporary buffer can be freed here and the text reused for several log lines.
std::string shown(const vbuf_t *sql)
{
    vbuf_t v;
    vbuf_init3(&v, (int)sql->len + 16, 256);
    db_append_shown_sql(&v, sql->ptr, (int)sql->len);
    std::string s(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    return s;
}

void field_free(void *field)
{
    vbuf_destroy((vbuf_t *)field);
}

// Gives null both for a missing handle and for one that isn't open, so callers need a single test.
db_plugin_t *state_of(DBH *dbh)
{
    return dbh ? (db_plugin_t *)dbh->dbh : nullptr;
}

} // namespace

extern "C" {

// The field list gets field_free as its element destructor, so buffers appended to the row are
// freed together with the list.
db_row_t *db_row_create(void)
{
    db_row_t *r = (db_row_t *)zorv_calloc(1, sizeof *r);
    r->fields = pbuf_create(8, 8, field_free);
    return r;
}

// Takes a void pointer, which lets it serve as a list's element destructor too. The fields go
// first because the row holds the only pointer to them here.
void db_row_free(void *row)
{
    db_row_t *r = (db_row_t *)row;
    if (!r)
        return;
    pbuf_free(r->fields);
    zorv_free(r);
}

void db_plugin_register(dbprofile_t *profile)
{
    if (!profile)
        return;
    profile->func_init = db_plugin_init;
    profile->func_close = db_plugin_close;
    profile->func_exec = db_plugin_exec;
    profile->func_appendquoted = db_plugin_appendquoted;
    profile->func_appendsql = db_plugin_appendsql;
    profile->func_appendid = db_plugin_appendid;
}

// Lays out what each database call sends: strings 0 to 3 are host, database name, user name and
// password, and value1 is the port. Without a profile the list exists but stays empty. Hooks with
// a further argument append it behind these four or overwrite value1.
void db_plugin_initrequest(pluginrequest_t *request, int function, dbprofile_t *profile)
{
    if (!request)
        return;
    vbuf_init0(&request->route);
    vbuf_init0(&request->route_data);
    request->function = function;
    request->strings = pbuf_create(5, 8, nullptr);
    if (!profile)
        return;
    // copies: a refresh may replace the profile's texts during the call
    mutex_lock(profile->lock);
    // A null text is stored as an empty one, never skipped, since the plugin finds each text by
    // its position.
    for (const char *s : {profile->host, profile->dbname, profile->username, profile->password})
        pbuf_append(request->strings, xstrdup(s ? s : ""));
    request->value1 = atoi(vbuf_notnull(&profile->port));
    mutex_unlock(profile->lock);
}

// Opens the connection and returns 0, or -1 on failure. The state is attached to dbh only after
// the plugin reports result 0, so a non-null dbh->dbh means that an open succeeded.
int db_plugin_init(DBH *dbh)
{
    static const char fn[] = "db_plugin_init";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    if (!dbh || !dbh->profile)
        return -1;
    dbprofile_t *p = dbh->profile;
    if (!p->pluginname) {
        xlog(XLOG_ERROR, "%s: DB %s missing plugin name\n", fn, p->name);
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: %s connecting to plugin %s\n", fn, p->name, p->pluginname);
    http_pluginconfig_t *config = plugin_find(p->pluginname);
    if (!config) {
        xlog(XLOG_ERROR, "%s: DB %s can't find plugin %s\n", fn, p->name, p->pluginname);
        return -1;
    }
    // An earlier connection is closed before the new one is opened, as its state would be lost
    // when dbh->dbh is overwritten. A failed plugin lookup returns above and leaves it untouched.
    if (dbh->dbh)
        db_plugin_close(dbh);
    Call call(PLUGIN_FUNC_DB_INIT, p);
    {
        // The connection data is logged before run(), while the string list is still ours to read.
        pbuf_t *s = call.strings;
        xlog(XLOG_DEBUG2, "%s: Connecting to %s@%s:%d, %s/%s\n", fn,
             (const char *)pbuf_getat(s, 1), (const char *)pbuf_getat(s, 0),
             call.request->value1, (const char *)pbuf_getat(s, 2),
             zorv_mask_secret((const char *)pbuf_getat(s, 3)));
    }
    pluginresponse_t *resp = nullptr;
    int rc = call.run(config, &resp);
    if (!resp) {
        xlog(XLOG_ERROR, "%s: could not call init function for DB profile %s, result=%d\n", fn,
             p->name, rc);
        return -1;
    }
    if (resp->result != 0) {
        xlog(XLOG_ERROR, "%s: DB profile %s could not be opened, rc=%d, errno=%d, error=%s\n", fn,
             p->name, rc, resp->errorcode, resp->errormessage ? resp->errormessage : "");
        pluginresponse_free(resp);
        return -1;
    }
    db_plugin_t *st = (db_plugin_t *)zorv_calloc(1, sizeof *st);
    st->plugin = config->queue;
    st->handle = resp->handle;
    st->pluginconfig = config;
    dbh->dbh = st;
    mutex_lock(p->lock);
    // The plugin reports its character set in value1, with 0 meaning Latin-1. The profile is
    // shared, hence the lock; db_plugin_exec reads the value back under the same one.
    p->charset = resp->value1 != 0 ? resp->value1 : CHARCODE_LATIN1;
    mutex_unlock(p->lock);
    pluginresponse_free(resp);
    return 0;
}

// Frees the state whatever the plugin answers, even if it doesn't answer at all. A second call
// finds no state and returns at once.
void db_plugin_close(DBH *dbh)
{
    static const char fn[] = "db_plugin_close";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    db_plugin_t *st = state_of(dbh);
    if (!st)
        return;
    if (st->pluginconfig) {
        Call call(PLUGIN_FUNC_DB_CLOSE, dbh->profile);
        call.request->handle = st->handle;
        pluginresponse_t *resp = nullptr;
        int rc = call.run(st->pluginconfig, &resp);
        xlog(XLOG_DEBUG, "%s: close DB %s returned %d, status %d\n", fn, dbh->profile->name, rc,
             resp ? resp->result : 0);
        pluginresponse_free(resp);
    }
    zorv_free(st);
    dbh->dbh = nullptr;
}

// Runs one statement and returns 0 with the rows in dbh->dbresult, or a non-zero code without
// setting a result. After a run, err receives the plugin's status, or the host's code if there was
// no response.
int db_plugin_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err)
{
    static const char fn[] = "db_plugin_exec";
    int dummy = 0;
    if (!err)
        err = &dummy;
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    db_plugin_t *st = state_of(dbh);
    if (!st || !sql)
        return -1;
    dbprofile_t *p = dbh->profile;
    // A state without a handle is reopened first. That frees the old state, so st must be fetched
    // again afterwards.
    if (!st->handle) {
        db_plugin_close(dbh);
        int r = db_plugin_init(dbh);
        if (r != 0)
            return r;
        st = state_of(dbh);
    }
    std::string text = shown(sql);
    pluginresponse_t *resp = nullptr;
    int rc = 0;
    // Runs at most twice. If attempt 0 reports a lost connection, it reconnects and tries again;
    // if attempt 1 reports the same, the loop ends and that code goes to the caller. Each attempt
    // builds a new Call because the host has consumed the previous request.
    for (int attempt = 0; attempt < 2; attempt++) {
        Call call(PLUGIN_FUNC_DB_EXEC, p);
        call.request->handle = st->handle;
        call.request->vbuf = vbuf_createbuf2(sql->ptr ? sql->ptr : "", (int)sql->len);
        xlog(XLOG_DEBUG, "%s: %s run %s\n", fn, p->name, text.c_str());
        resp = nullptr;
        rc = call.run(st->pluginconfig, &resp);
        xlog(XLOG_DEBUG, "%s: %s exec `%s' returned %d, status %d, err %d: %s\n", fn, p->name,
             text.c_str(), rc, resp ? resp->result : 0, resp ? resp->errorcode : 0,
             resp && resp->errormessage ? resp->errormessage : "");
        if (rc != DB_PLUGIN_CONNECTION_LOST || attempt > 0)
            break;
        pluginresponse_free(resp);
        resp = nullptr;
        db_plugin_close(dbh);
        int r = db_plugin_init(dbh);
        if (r != 0)
            return r;
        // Closing freed the state st pointed to, and the next attempt needs the new handle.
        st = state_of(dbh);
    }
    *err = resp ? resp->result : rc;
    db_set_last_error(rc != 0 && resp ? resp->errorcode : 0);
    if (rc != 0) {
        pluginresponse_free(resp);
        return rc;
    }
    if (!resp)
        return -1;
    // The plugin may replace the handle with any statement; a null one keeps the current handle.
    if (resp->handle)
        st->handle = resp->handle;
    xlog(XLOG_DEBUG, "%s: %s returned %d, status %d, %d rows with %d cols\n", fn, p->name, rc,
         resp->result, resp->value1, resp->value2);
    dbresult_t *r = dbresult_create();
    if (resp->data2) {
        // The column names move into the result without copying. Clearing data2 keeps
        // pluginresponse_free from freeing a list the result now owns.
        pbuf_free(r->colnames);
        r->colnames = resp->data2;
        resp->data2 = nullptr;
    }
    // the counts come from the plugin: no more rows and columns than it
    // sent are made
    int nrows = resp->value1 > 0 ? resp->value1 : 0;
    if (nrows > pbuf_size(resp->data))
        nrows = pbuf_size(resp->data);
    // The column limit is the larger of the name count and the longest row used. With value2 = 5,
    // two names and rows of three and one fields, widest becomes 3 and so does nfields.
    int widest = pbuf_size(r->colnames);
    for (int i = 0; i < nrows; i++) {
        db_row_t *row = (db_row_t *)pbuf_getat(resp->data, i);
        if (row && pbuf_size(row->fields) > widest)
            widest = pbuf_size(row->fields);
    }
    int nfields = resp->value2 > 0 ? resp->value2 : 0;
    if (nfields > widest)
        nfields = widest;
    dbresult_setsize(r, nrows, nfields);
    r->lastid = resp->value3;
    mutex_lock(p->lock);
    int from = p->charset;
    mutex_unlock(p->lock);
    for (int i = 0; i < nrows; i++) {
        db_row_t *row = (db_row_t *)pbuf_getat(resp->data, i);
        xlog(XLOG_DEBUG2, "%s: copy row %d\n", fn, i);
        // Rows may be shorter than nfields or missing; their remaining cells stay as
        // dbresult_setsize left them, as do those of empty fields.
        for (int j = 0; row && j < nfields && j < pbuf_size(row->fields); j++) {
            vbuf_t *f = (vbuf_t *)pbuf_getat(row->fields, j);
            if (!f || f->len == 0)
                continue;
            // This affects just the log line, where a precision of 3 prints the asterisks; the
            // value itself is still converted and stored.
            bool secret = db_is_secret_column((const char *)pbuf_getat(r->colnames, j)) != 0;
            xlog(XLOG_DEBUG2, "%s: row %d field %d has length %d: %.*s\n", fn, i, j, (int)f->len,
                 secret ? 3 : (int)f->len, secret ? "***" : f->ptr);
            r->rows[i][j] = xstrcharset(f->ptr, (int)f->len, from, charset);
        }
    }
    dbh->dbresult = r;
    pluginresponse_free(resp);
    return 0;
}

void db_plugin_appendquoted(DBH *dbh, vbuf_t *sql, const qap_option_t *option, qap_type_t type)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", "db_plugin_appendquoted");
    db_plugin_t *st = state_of(dbh);
    if (!st || !sql)
        return;
    Call call(PLUGIN_FUNC_DB_APPENDQUOTED, dbh->profile);
    call.request->handle = st->handle;
    if (option) {
        call.request->option = qap_option_dup(option);
        call.request->owns |= PLUGINREQUEST_OWNS_OPTION;
    }
    // Replaces the port that db_plugin_initrequest stored in value1.
    call.request->value1 = (int)type;
    call.append(st->pluginconfig, sql);
}

// Returns 1 if the plugin offers the hook and the call gave 0, even when no text was added;
// otherwise 0.
int db_plugin_appendsql(DBH *dbh, vbuf_t *sql, int code)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", "db_plugin_appendsql");
    db_plugin_t *st = state_of(dbh);
    if (!st || !sql || !pluginconfig_have(st->pluginconfig, PLUGIN_FUNC_DB_APPENDSQL))
        return 0;
    Call call(PLUGIN_FUNC_DB_APPENDSQL, dbh->profile);
    call.request->handle = st->handle;
    call.request->value1 = code;
    return call.append(st->pluginconfig, sql) == 0 ? 1 : 0;
}

void db_plugin_appendid(DBH *dbh, vbuf_t *sql, const char *table)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", "db_plugin_appendid");
    db_plugin_t *st = state_of(dbh);
    if (!st || !sql || !pluginconfig_have(st->pluginconfig, PLUGIN_FUNC_DB_APPENDID))
        return;
    // the plugin writes into a buffer of its own: the table prefix goes
    // before its text, and only when there is one, so that a plugin
    // without an expression for the table leaves no lone prefix behind
    // for the caller to take for an id
    vbuf_t expr;
    vbuf_init0(&expr);
    Call call(PLUGIN_FUNC_DB_APPENDID, dbh->profile);
    call.request->handle = st->handle;
    // The table name becomes string 4, right after the four profile texts.
    pbuf_append(call.strings, xstrdup(table ? table : ""));
    call.append(st->pluginconfig, &expr);
    if (expr.len > 0) {
        db_appendtablename(sql, "");
        vbuf_appendbuf(sql, &expr);
    }
    vbuf_freeptr(&expr);
}

} // extern "C"
