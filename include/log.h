/* Logging: a flags word carries the level (bits 0-3) and the facility
 * (bits 4-7); the facility chooses the file, the level decides whether the
 * message is written.
 *
 * Every line goes through a log queue (one per facility and object name)
 * that owns the open streams of its files and their rotation state. The
 * layout of each line and the file names are read by the tools and by
 * operators: they are a contract.
 *
 * Every write, flush and rotation runs with cancellation held off, so a
 * thread cancelled while it logs leaves no lock of the service behind. The
 * files are opened close-on-exec. */
#ifndef ZORV_LOG_H
#define ZORV_LOG_H

#include <stdint.h>
#include <time.h>
#ifdef __cplusplus
#include <atomic>
#endif

#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

#define XLOG_FATAL 0
#define XLOG_CRITICAL 1
#define XLOG_ERROR 2
#define XLOG_WARNING 3
#define XLOG_INFO 4
#define XLOG_DEBUG 5
#define XLOG_DEBUG2 6
#define XLOG_LEVELMASK 0x0F
/* A line that is wholly the gateway's own text (an SQL statement to run, a
 * message of several lines): written as it stands. Without it the general
 * and connector logs write every byte below 0x20 (but the line feeds that
 * end the line), 0x7F and every byte that is not valid UTF-8 as \xNN, so
 * that a peer's bytes in a line can neither break nor forge lines. */
#define XLOG_OWN_TEXT 0x100

#define LOGFAC_GENERAL 0x00
#define LOGFAC_CONNECTOR 0x10
#define LOGFAC_VRP 0x20
#define LOGFAC_ORPHANS 0x30
#define LOGFAC_PLUGIN 0x40
#define LOGFAC_PDU 0x50
#define LOGFAC_DLR 0x60
#define LOGFAC_PROFILING 0x70
#define LOGFAC_SAT 0x80
#define LOGFAC_DB 0x90
#define LOGFAC_SERVICE 0xA0
#define LOGFAC_CORVANE 0xB0
#define LOGFAC_GROUP 0xC0
#define LOGFAC_MASK 0xF0

/* room log_gettime needs, the terminating NUL included */
#define LOG_STAMP_SIZE 27

typedef struct dynconf3_t dynconf3_t;
typedef struct vrp_client_t vrp_client_t;

/* One set of rotation parameters. */
typedef struct rotate_params_t {
    int secs;     /* period of time rotation in seconds; 0 = none */
    int64_t size; /* size limit in bytes; 0 = none */
    int count;    /* numbered copies kept by size rotation (at least 1 used) */
} rotate_params_t;

/* One destination (facility and object name) with its streams. */
typedef struct logqueue_t logqueue_t;

/* 1: write the message; anything else: drop it */
typedef int (*xlog_callback_t)(const void *obj, int flags);

/* The levels are read by every thread that logs while a refresh may change
 * them: they are atomic (relaxed reads suffice; a writer racing a refresh
 * sees the old or the new level). */
#ifdef __cplusplus
typedef std::atomic<int> log_level_t;
#else
typedef _Atomic int log_level_t;
#endif
extern log_level_t xloglevel;
extern log_level_t cc_loglevel;
extern log_level_t dlr_loglevel;
extern log_level_t sat_loglevel;
/* copy every written line to standard output */
extern int logstdout;
/* write, flush and rotate no log file: the lines go to standard output (with
 * logstdout) and to captures only. Set before the first line by a run that
 * must leave the log files of the base directory alone (--verify beside a
 * running daemon). */
extern int lognofiles;

/* Writers. All do nothing before logserver_alloc and after logserver_free. */
void xlog(int flags, const char *fmt, ...) ZORV_PRINTF(2, 3);
void xlog_cb(xlog_callback_t callback, const void *obj, const rotate_params_t *rotate_params,
             int flags, const char *fmt, ...) ZORV_PRINTF(5, 6);
/* 1 when xlog_cb with these arguments would write a line: callers on hot
 * paths test it first, so that the arguments of a line nobody reads (texts
 * built, counts taken under a lock) are never worked out. */
int xlog_cb_admits(xlog_callback_t callback, const void *obj, int flags);
void xlog_cb2(xlog_callback_t callback, const void *obj, const char *name, int flags,
              const char *fmt, ...) ZORV_PRINTF(5, 6);
void xlog_cb3(xlog_callback_t callback, const void *obj, const char *name,
              const rotate_params_t *rotate_params, int flags, const char *fmt, ...)
    ZORV_PRINTF(6, 7);
void xlog_group(const vbuf_t *name, const char *fmt, ...) ZORV_PRINTF(2, 3);
void xlog_vrp(vrp_client_t *client, int level, const char *fmt, ...) ZORV_PRINTF(3, 4);
/* writes outstr exactly as given (the connector event log) */
void xlogconnector(int flag, const char *name, const rotate_params_t *rotate_params,
                   const char *outstr, time_t now);

/* The line's time stamp into buf (LOG_STAMP_SIZE bytes at least); *now
 * receives the program clock's seconds. Returns the stamp's length with its
 * NUL: 27 with the year, 23 without. */
int log_gettime(char *buf, time_t *now);
/* Collecting the texts of WARNING and worse messages of every thread, into
 * a list of the calling thread's own: captures of several threads (two
 * management refreshes) run side by side, each receiving every such line
 * written while it runs. A second log_capture of the same thread starts its
 * list afresh. */
void log_capture(void);
/* Ends the calling thread's capture and returns its list (NULL when the
 * thread has none); the caller owns the list and its strings (pbuf_free). */
pbuf_t *log_get_captured(void);
int getloglevelfromstr(const char *str);
void log_setlevels(dynconf3_t *dc3, int fromcmd, int first);

#ifdef __cplusplus
/* False when xlog(flags, ...) is sure to drop the line at the levels set
 * now; lines of the profiling facility are left to xlog. */
static inline bool xlog_admits(int flags)
{
    const int level = flags & XLOG_LEVELMASK;
    switch (flags & LOGFAC_MASK) {
    case LOGFAC_DLR:
        if (level <= dlr_loglevel.load(std::memory_order_relaxed))
            return true;
        break;
    case LOGFAC_SAT:
        if (level <= sat_loglevel.load(std::memory_order_relaxed))
            return true;
        break;
    case LOGFAC_PROFILING:
        return true;
    default:
        break;
    }
    return level <= xloglevel.load(std::memory_order_relaxed);
}

/* Every xlog and xlog_cb call tests the level before its arguments are
 * worked out: on the per-message paths most lines are below the level
 * written, and their arguments (texts built, options looked up, names
 * found) cost more than the line's test. So the arguments of a dropped
 * line are not evaluated at all and must not be relied on for what they
 * do; the flags (and xlog_cb's callback and object) are evaluated once.
 * `(xlog)(...)` calls the function itself. */
#define xlog(flags, ...)                                                                         \
    __extension__({                                                                              \
        const int zorv_xlog_flags_ = (flags);                                                    \
        if (xlog_admits(zorv_xlog_flags_))                                                       \
            xlog(zorv_xlog_flags_, __VA_ARGS__);                                                 \
    })
#define xlog_cb(callback, obj, rotate_params, flags, ...)                                         \
    __extension__({                                                                              \
        const xlog_callback_t zorv_xlog_cb_ = (callback);                                        \
        const void *const zorv_xlog_obj_ = (obj);                                                \
        const int zorv_xlog_cb_flags_ = (flags);                                                 \
        if (xlog_cb_admits(zorv_xlog_cb_, zorv_xlog_obj_, zorv_xlog_cb_flags_))                  \
            xlog_cb(zorv_xlog_cb_, zorv_xlog_obj_, (rotate_params), zorv_xlog_cb_flags_,         \
                    __VA_ARGS__);                                                                \
    })
#endif

/* The log service. */
void logserver_alloc(void);
void logserver_initvalues(dynconf3_t *dc3);
void log_update_rotate_values(dynconf3_t *dc3);
/* 1 (a period) or 2 (a size and count) values parsed into params; 0 on a
 * syntax error, params unchanged. */
int log_parse_rotate_values(const char *parameter, const char *text, rotate_params_t *params);
void log_enable_flushlogs(void);
/* Flushes every stream, runs the time-rotation sweep and then the registry
 * walks of a boundary passed since the last call. */
void logserver_flush(void);
void logserver_free(void);

/* Registries walked when the files are rotated by time. The modules that
 * own them (connectors, URL-handler pools, plugins, database profiles,
 * connector groups) install a walk that calls rotate(facility, name, ctx)
 * for each queue of theirs that follows the global period.
 *
 * A write that crosses a period boundary rotates the general, orphans,
 * profiling and corvane files at once and leaves the walks to the next
 * logserver_flush (the daemon's main loop calls it every second): they run
 * on the thread that calls logserver_flush, after the log lock is released,
 * never inside a log call. So a walk may take its registry's lock, log
 * (repeat summaries included) and wait for a pool client; the one rule is
 * that logserver_flush is not called with a lock held that a walk takes.
 * rotate takes the log lock itself. */
typedef void (*log_rotate_func_t)(int facility, const char *name, void *ctx);
typedef void (*log_sweep_walk_t)(log_rotate_func_t rotate, void *ctx);
enum {
    LOG_WALK_CONNECTORS = 0,
    LOG_WALK_URLHANDLER_POOLS = 1,
    LOG_WALK_PLUGINS = 2,
    LOG_WALK_DBPROFILES = 3,
    LOG_WALK_GROUPS = 4,
    LOG_WALK_COUNT = 5
};
/* NULL removes the walk. */
void log_set_sweep_walk(int which, log_sweep_walk_t walk);

/* What xlog_vrp reads of an external-process client: its name (the file
 * vrp.<name>) and, through *loglevel, the highest level it writes. The
 * client module installs it; without it xlog_vrp writes nothing. */
typedef const char *(*log_vrp_info_t)(const vrp_client_t *client, int *loglevel);
void log_set_vrp_info(log_vrp_info_t info);

ZORV_END_DECLS

#endif
