/*
 * Forwards the time-stamp calls through one shared table of function pointers, which starts as the
 * hash-file module's and can be replaced as a whole. A null slot makes its call do nothing, and
 * those that return a value then give 0.
 */
#include "scts-db.h"

#include "log.h"
#include "scts-tc.h"

namespace {

// The time-stamp table of the hash-file module serves both back-end values.
const scts_db_ops_t tc_ops = {
    .init = scts_tc_init,
    .shutdown = scts_tc_shutdown,
    .for_dest = scts_tc_for,
    .trim = scts_tc_trim,
};

scts_db_ops_t ops = tc_ops;

} // namespace

extern "C" {

void scts_db_setbackend(backend_t backend)
{
    if (backend == BACKEND_TC || backend == BACKEND_LEVELDB) {
        ops = tc_ops;
        return;
    }
    xlog(XLOG_INFO, "%s: selected value for BACKEND_SCTS isn't supported, using default TC\n",
         "scts_db_setbackend");
}

void scts_db_setops(const scts_db_ops_t *o)
{
    // The table is copied, so the caller need not keep its own. Null empties all slots.
    ops = o ? *o : scts_db_ops_t{};
}

void scts_db_getops(scts_db_ops_t *o)
{
    if (o)
        *o = ops;
}

int scts_db_init(void)
{
    return ops.init ? ops.init() : 0;
}

void scts_db_shutdown(void)
{
    if (ops.shutdown)
        ops.shutdown();
}

time_t scts_db_for(const vbuf_t *destaddr, time_t now)
{
    return ops.for_dest ? ops.for_dest(destaddr, now) : 0;
}

void scts_db_trim(void)
{
    if (ops.trim)
        ops.trim();
}

int scts_db_clear(void)
{
    return ops.clear ? ops.clear() : 0;
}

} // extern "C"
