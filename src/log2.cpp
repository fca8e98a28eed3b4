// The small logger of the file and test tools: a line goes to standard
// output with the program clock's time, nothing goes to files. Lines of
// two threads are not kept apart (zorvsink is the only threaded user).
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "log.h"
#include "periodiclog.h"
#include "util.h"
#include "vbuf.h"

extern "C" {

log_level_t xloglevel{XLOG_INFO};
// read by the level test of every xlog call; these lines go by xloglevel
log_level_t dlr_loglevel{XLOG_INFO};
log_level_t sat_loglevel{XLOG_INFO};

int log_gettime(char *buf, time_t *now)
{
    time_t secs = 0;
    int msecs = 0;
    xgettime(&secs, &msecs);
    struct tm tm;
    localtime_r(&secs, &tm);
    // the fields of a broken-down time fit their widths; the text is cut
    // at 23 characters all the same
    char text[96];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msecs);
    memcpy(buf, text, 23);
    buf[23] = '\0';
    if (now)
        *now = secs;
    return 24;
}

static void vwrite(int level, const char *fmt, va_list ap)
{
    if (level > xloglevel.load(std::memory_order_relaxed))
        return;
    char stamp[LOG_STAMP_SIZE];
    log_gettime(stamp, nullptr);
    printf("%s ", stamp);
    vprintf(fmt, ap);
    fflush(stdout);
}

void (xlog)(int flags, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vwrite(flags & XLOG_LEVELMASK, fmt, ap);
    va_end(ap);
}

void (xlog_cb)(xlog_callback_t, const void *, const rotate_params_t *, int flags, const char *fmt,
             ...)
{
    va_list ap;
    va_start(ap, fmt);
    vwrite(flags & XLOG_LEVELMASK, fmt, ap);
    va_end(ap);
}

void xlog_vrp(vrp_client_t *, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// A repeated message (a host name that does not resolve) is written each
// time at DEBUG, as the daemon writes a first occurrence: a tool runs too
// short for summaries.
void periodic_entry(connectorchild_t *, int level, const vbuf_t *text)
{
    xlog((level & LOGFAC_MASK) | XLOG_DEBUG, "%s\n", text && text->ptr ? text->ptr : "");
}

} // extern "C"
