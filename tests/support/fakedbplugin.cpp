/*
 * Serves a plugin's database requests from connections of an inner profile. The constructor hooks
 * serve into the plugin as its handler, and serve picks the action by function code. An open
 * returns a DBH as the handle, which later requests bring back and a close releases. The public
 * fields steer the answers, such as a refused open or a lost connection, while atomic counters
 * record the calls.
 */
#include "fakedbplugin.h"

#include "charset.h"
#include "db.h"
#include "dbplugin.h"
#include "dbresult.h"
#include "memory.h"
#include "pbuf.h"
#include "vbuf.h"

namespace zorvtest {

// The handler captures this, so the object must outlive every request made through plugin.
FakeDbPlugin::FakeDbPlugin(const std::string &name, const std::string &inner)
    : plugin(name), inner_(inner)
{
    plugin.functions = {20, 21, 22, 23, 24, 25};
    plugin.handler = [this](pluginrequest_t *rq, pluginresponse_t *rs) { return serve(rq, rs); };
}

int FakeDbPlugin::serve(pluginrequest_t *request, pluginresponse_t *response)
{
    DBH *inner = (DBH *)request->handle;
    switch (request->function) {
    case PLUGIN_FUNC_DB_INIT: {
        opens++;
        // The attempt is already counted in opens, so a refused open shows there too.
        if (refuse_open) {
            response->result = 1;
            response->errorcode = 2003;
            response->errormessage = xstrdup("cannot reach the server");
            return 1;
        }
        DBH *d = dbh_fetch(db_findprofile(inner_.c_str()));
        if (!d) {
            response->result = 1;
            return 1;
        }
        response->handle = d;
        response->value1 = charset;
        return 0;
    }
    case PLUGIN_FUNC_DB_CLOSE:
        closes++;
        dbh_release(inner);
        return 0;
    case PLUGIN_FUNC_DB_EXEC: {
        execs++;
        // Tested before the statement runs: a lost call counts in execs but never reaches the
        // database. With lose_connection at 2, two calls fail and the third runs.
        if (lose_connection > 0) {
            lose_connection--;
            return DB_PLUGIN_CONNECTION_LOST;
        }
        dbresult_t *r = dbh_fetch_sql(inner, request->vbuf, CHARCODE_LATIN1);
        if (!r) {
            response->result = 1;
            response->errorcode = db_last_error();
            response->errormessage = xstrdup("statement failed");
            return 1;
        }
        response->value1 = r->nrows;
        response->value2 = r->nfields;
        response->value3 = (int)r->lastid;
        // Names and rows are copied because r is freed before the return, while the response lives
        // on with the caller.
        response->data2 = pbuf_create(8, 8, nullptr);
        for (int j = 0; j < pbuf_size(r->colnames); j++)
            pbuf_append(response->data2, xstrdup((const char *)pbuf_getat(r->colnames, j)));
        response->data = pbuf_create(8, 8, db_row_free);
        while (vbuf_t **row = dbresult_fetchrow(r)) {
            db_row_t *out = db_row_create();
            // A null column still gets an entry, so field positions keep matching the column
            // names.
            for (int j = 0; j < r->nfields; j++)
                pbuf_append(out->fields,
                            row[j] ? vbuf_createbuf2(row[j]->ptr, (int)row[j]->len) : vbuf_create(0, 0));
            pbuf_append(response->data, out);
        }
        // Read after the fetch loop, so an error recorded during the fetches is reported as well.
        response->result = r->err;
        dbresult_free(r);
        return 0;
    }
    case PLUGIN_FUNC_DB_APPENDQUOTED:
        db_appendquoted(inner, request->vbuf, request->option, (qap_type_t)request->value1);
        return 0;
    case PLUGIN_FUNC_DB_APPENDSQL: {
        auto it = words.find(request->value1);
        // A word without an entry gives 1 and leaves the buffer untouched, whereas an id without
        // an entry, below, gives 0.
        if (it == words.end())
            return 1;
        vbuf_append(request->vbuf, it->second.c_str());
        return 0;
    }
    case PLUGIN_FUNC_DB_APPENDID: {
        const char *table = (const char *)pbuf_getat(request->strings, 4);
        auto it = ids.find(table ? table : "");
        if (it != ids.end())
            vbuf_append(request->vbuf, it->second.c_str());
        return 0;
    }
    default:
        return 0;
    }
}

} // namespace zorvtest
