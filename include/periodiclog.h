/* Summaries of repeated log messages and progress counters of loaders.
 *
 * A message that recurs (a failing URL, a host name that does not resolve,
 * a TLS error) is written in full the first time only; later occurrences are
 * counted and reported as one summary line per window, and the window grows
 * while the message keeps coming. */
#ifndef ZORV_PERIODICLOG_H
#define ZORV_PERIODICLOG_H

#include <time.h>

#include "log.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct connectorchild_t connectorchild_t;

/* One record per distinct message text. */
typedef struct periodic_entry_t {
    int count;    /* occurrences counted since the last summary */
    int delta;    /* length of the current window in seconds (5 to 86,400) */
    int facility; /* facility bits of the first occurrence */
    time_t after; /* end of the current window; 0 for a new record */
} periodic_entry_t;

/* Most records the table holds. Texts that carry a peer's address can be
 * endless; past the cap a new text is written as a first occurrence every
 * time and not counted. Records idle for a day are dropped by
 * periodic_flush. */
#define PERIODIC_MAX_RECORDS 10000
#define PERIODIC_IDLE_SECS 86400

void periodic_init(void);
/* One occurrence of text for the instance cc (may be NULL); of level only
 * the facility bits are used. */
void periodic_entry(connectorchild_t *cc, int level, const vbuf_t *text);
void periodic_flush(void);
void periodic_clear(void);
/* Number of records held. */
int periodic_count(void);
/* One step of a loading loop; a NULL title ends the series. */
void periodic_log(const char *title, const char *suffix);

/* How a first occurrence for an instance is written: the connector module
 * gives the instance's level check, its object and its connector's rotation
 * parameters. Without it the text is written through xlog. */
typedef void (*periodic_instance_log_t)(connectorchild_t *cc, xlog_callback_t *callback,
                                        const void **obj, const rotate_params_t **params);
void periodic_set_instance_log(periodic_instance_log_t hook);

ZORV_END_DECLS

#endif
