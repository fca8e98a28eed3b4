/* The flood filter of a connector: at most so many received messages to
 * one destination address within an interval.
 *
 * A connector's FLOOD value makes the filter; every received message is
 * counted (refused ones too), and one over the limit is refused, the flood
 * is notified, the session is asked to close and the sending user is locked
 * for 30 seconds.
 *
 * Per destination the filter keeps a ring of the last count time stamps
 * (count = the maximum plus one) in a map keyed by the address, and all
 * entries sit in a list ordered by their last use, so that the entries of
 * quiet destinations are dropped from the old end.
 *
 * Locks: the filter's mutex guards the map, the list and every entry; all
 * instances of the connector share the filter. No other lock is taken while
 * it is held, and nothing is called back; the notifications of a refused
 * message are made after it is released. */
#ifndef ZORV_FLOOD_H
#define ZORV_FLOOD_H

#include <tcutil.h>
#include <time.h>

#include "mutex.h"
#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

/* the result for a refused destination, as the protocol modules report it */
#define FLOOD_REFUSED 8
/* seconds for which the sender of a flood is locked */
#define FLOOD_LOCK_SECONDS 30

typedef struct flood_entry_t {
    int next_ix;  /* ring position of the next write */
    time_t *times; /* count time stamps (seconds), zero at creation */
    struct flood_entry_t *prev, *next;
    vbuf_t key;   /* the destination address */
} flood_entry_t;

typedef struct flood_t {
    int count;        /* ring size per destination: the maximum plus one */
    int interval;     /* seconds */
    time_t last_trim; /* when the filter was last trimmed */
    mutex_t *lock;
    TCMAP *map;       /* address -> flood_entry_t * */
    /* head of the recency list (key "head"): next is the oldest entry,
     * prev the newest */
    flood_entry_t *list;
} flood_t;

/* Parses a FLOOD value, "interval[unit]:maximum" in the rotate-value
 * syntax; NULL when it does not parse, has fewer than two values, or a
 * value does not fit (an interval above INT_MAX seconds, a maximum of
 * INT_MAX or more). */
flood_t *flood_from_string(const char *text);
/* an empty filter (count and interval 0) */
flood_t *flood_create(void);
flood_entry_t *flood_entry_create(int count);
void flood_entry_free(flood_entry_t *entry);
/* the entry of key in the map, NULL when none; the caller holds the lock */
flood_entry_t *flood_entry_for(flood_t *flood, const char *key);
/* frees every entry, the map and the filter; no thread may be using it */
void flood_free(flood_t *flood);
/* 0 when the message may pass, FLOOD_REFUSED when it is refused (also for
 * a message without destination address while the connector has a
 * filter). now: program clock, seconds. The filter is the one of the
 * calling thread's pinned configuration block of the instance's connector. */
int flood_isok(struct connectorchild_t *cc, QE *qe, time_t now);
/* Drops the entries that have been quiet for longer than the interval plus
 * one second; at most once per second of now. Takes the lock (flood_isok
 * trims under the lock it holds already). */
void flood_trim(flood_t *flood, time_t now);
/* Diagnostic counts under the lock: entries in the map and the list's
 * length counted forwards and backwards. */
void flood_get_count(flood_t *flood, long *inmap, int *forward, int *backward);

ZORV_END_DECLS

#endif
