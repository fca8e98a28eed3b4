/* Results of SQL statements: the column names and the rows of one
 * statement, as a driver builds them and the callers read them.
 *
 * A result owns its rows and their texts; dbresult_free frees all of it. */
#ifndef ZORV_DBRESULT_H
#define ZORV_DBRESULT_H

#include <stdint.h>

#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* One row: nfields column texts, NULL for an SQL NULL and an empty value. */
typedef vbuf_t **dbrow_t;

typedef struct dbresult_t {
    int64_t lastid;   /* insert id after a statement without columns; 0 otherwise */
    int currow;       /* read cursor of dbresult_fetchrow; callers may set it to 0 */
    int err;          /* the driver's return code of the statement; 0 success */
    int nfields;      /* columns */
    int nrows;        /* rows */
    dbrow_t *rows;    /* nrows rows of nfields texts each, owned */
    pbuf_t *colnames; /* column names (owned strings) in column order */
    void *rs;         /* the driver's own result while the result is built */
} dbresult_t;

/* An empty result (no rows, no columns, no names yet). */
dbresult_t *dbresult_create(void);
/* Makes room for nrows rows of nfields empty columns each; the rows and
 * fields set before are freed. */
void dbresult_setsize(dbresult_t *result, int nrows, int nfields);
/* the next row, NULL after the last and for a NULL result */
vbuf_t **dbresult_fetchrow(dbresult_t *result);
/* NULL does nothing */
void dbresult_free(dbresult_t *result);
/* The index of a column by name (case-insensitive), -1 when absent. */
int dbresult_column(const dbresult_t *result, const char *name);

ZORV_END_DECLS

#endif
