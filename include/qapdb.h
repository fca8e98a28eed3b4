/* Column maps of the log tables: which options become which columns of the
 * connector-event and filter log tables, and in which value type. */
#ifndef ZORV_QAPDB_H
#define ZORV_QAPDB_H

#include "qap.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct qap_colinfo_t {
    int key;              /* option key; the column is its keyword in lower case */
    qap_type_t valuetype; /* type in which the value is written to the column */
} qap_colinfo_t;

typedef struct tableinfo_t {
    const char *name;
    const char *idname;
    const qap_colinfo_t *dbcols; /* ends with an entry of key 0 */
} tableinfo_t;

/* the maps, ended by an entry without name */
extern const tableinfo_t tableinfo[];

const tableinfo_t *tableinfo_find(const char *name);
const qap_colinfo_t *tableinfo_findcol(const tableinfo_t *ti, int key);

ZORV_END_DECLS

#endif
