/* Results of SQL statements.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/sqldb.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/dbresult.cpp. */
#ifndef ZORV_DBRESULT_H
#define ZORV_DBRESULT_H

#include <stdint.h>

#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct dbresult_t {
    int64_t error;     /* non-zero on failure; after an INSERT the new row's id */
    pbuf_t *colnames;  /* column names */
} dbresult_t;

/* the next row (one vbuf_t per column, NULL for SQL NULL), NULL after the last */
vbuf_t **dbresult_fetchrow(dbresult_t *result);
void dbresult_free(dbresult_t *result);

ZORV_END_DECLS

#endif
