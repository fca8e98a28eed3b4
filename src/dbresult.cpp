// Results of SQL statements (see dbresult.h).
#include "dbresult.h"

#include <strings.h>

#include "memory.h"
#include "pbuf.h"
#include "vbuf.h"

namespace {

// Holds the cells of an SQL result and hands them out row by row. dbresult_create starts with
// column names only, dbresult_setsize then makes empty cells, and dbresult_fetchrow walks the rows
// through the currow cursor. Sizing again frees the old cells first, so a row fetched before that
// must not be used afterwards.
void free_rows(dbresult_t *r)
{
    for (int i = 0; r->rows && i < r->nrows; i++) {
        for (int j = 0; r->rows[i] && j < r->nfields; j++)
            vbuf_destroy(r->rows[i][j]);
        zorv_free(r->rows[i]);
    }
    zorv_free(r->rows);
    r->rows = nullptr;
}

} // namespace

extern "C" {

dbresult_t *dbresult_create(void)
{
    dbresult_t *r = (dbresult_t *)zorv_calloc(1, sizeof *r);
    r->colnames = pbuf_create(8, 8, zorv_free);
    return r;
}

void dbresult_setsize(dbresult_t *result, int nrows, int nfields)
{
    if (!result)
        return;
    free_rows(result);
    result->nrows = nrows > 0 ? nrows : 0;
    result->nfields = nfields > 0 ? nfields : 0;
    result->currow = 0;
    if (result->nrows == 0)
        return;
    result->rows = (dbrow_t *)zorv_calloc((size_t)result->nrows, sizeof(dbrow_t));
    // The extra slot stays null unless a caller writes to it, so a row can be walked up to a null
    // pointer. free_rows stops at nfields and does not free what is put there.
    for (int i = 0; i < result->nrows; i++)
        result->rows[i] = (vbuf_t **)zorv_calloc((size_t)result->nfields + 1, sizeof(vbuf_t *));
}

vbuf_t **dbresult_fetchrow(dbresult_t *result)
{
    if (!result || !result->rows || result->currow < 0 || result->currow >= result->nrows)
        return nullptr;
    return result->rows[result->currow++];
}

void dbresult_free(dbresult_t *result)
{
    if (!result)
        return;
    free_rows(result);
    pbuf_free(result->colnames);
    zorv_free(result);
}

int dbresult_column(const dbresult_t *result, const char *name)
{
    if (!result || !name)
        return -1;
    for (int i = 0; i < pbuf_size(result->colnames); i++) {
        const char *n = (const char *)pbuf_getat(result->colnames, i);
        if (n && strcasecmp(n, name) == 0)
            return i;
    }
    return -1;
}

} // extern "C"
