// Minimal log service: writes admitted messages to standard error until the
// log files and queues take over.
#include "log.h"

#include <cstdarg>
#include <cstdio>

extern "C" {

int xloglevel = XLOG_INFO;
int cc_loglevel = XLOG_INFO;
int dlr_loglevel = XLOG_INFO;
int sat_loglevel = XLOG_INFO;

static void vwrite(const char *fmt, va_list ap)
{
    vfprintf(stderr, fmt, ap);
}

void xlog(int flags, const char *fmt, ...)
{
    int level = flags & XLOG_LEVELMASK;
    if (level > xloglevel)
        return;
    va_list ap;
    va_start(ap, fmt);
    vwrite(fmt, ap);
    va_end(ap);
}

void xlog_cb(xlog_callback_t callback, const void *obj, const rotate_params_t *rotate_params,
             int flags, const char *fmt, ...)
{
    (void)rotate_params;
    if (!callback || callback(obj, flags) != 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    vwrite(fmt, ap);
    va_end(ap);
}

} // extern "C"
