/* The service-centre time-stamp store as the rest of the daemon sees it.
 * Both accepted back-end values keep the time stamps in memory; any other
 * value is logged and the default stays.
 *
 * scts_db_setbackend runs once on the main thread before scts_db_init; the
 * calls read the operations unlocked. */
#ifndef ZORV_SCTS_DB_H
#define ZORV_SCTS_DB_H

#include <time.h>

#include "storage.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct scts_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    /* a time stamp for this destination that no earlier one got */
    time_t (*for_dest)(const vbuf_t *destaddr, time_t now);
    void (*trim)(void);
    int (*clear)(void);
} scts_db_ops_t;

void scts_db_setbackend(backend_t backend);
void scts_db_setops(const scts_db_ops_t *ops);
void scts_db_getops(scts_db_ops_t *ops);

int scts_db_init(void);
void scts_db_shutdown(void);
/* 0 while no back end answers */
time_t scts_db_for(const vbuf_t *destaddr, time_t now);
void scts_db_trim(void);
int scts_db_clear(void);

ZORV_END_DECLS

#endif
