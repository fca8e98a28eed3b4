/* Throttles: at most so many messages per second in one direction.
 *
 * A throttle holds a ring of time stamps per direction (receive and send):
 * each slot is the moment a message was allowed to pass, so any `max`
 * consecutive messages of a direction span at least `period` seconds. A
 * caller over the rate is made to sleep in throttle_check.
 *
 * Time stamps come from the monotonic clock (through the clock seam below),
 * so that a step of the wall clock neither leaves slots in the future nor
 * puts senders to sleep for the length of the step. The labels and state
 * times in the log lines are seconds of that clock.
 *
 * Locks: each throttle has its own mutex. throttle_check holds it across
 * its sleep, so the threads of one throttle pass one at a time, each after
 * its computed delay; cancellation is off meanwhile. While it is held only
 * the log, the configuration read of THROTTLE_WARNING_LIMIT and a
 * session's look at its own flags (its threadlock, briefly, see
 * throttle_control_cc) take locks of their own. Callers hold no lock of
 * theirs across throttle_check (see throttle_control_cc). A caller that
 * is to wait, because another holds the lock or because its own delay is
 * above 0, runs its thread's wait hook (thread_before_wait) before it
 * takes or waits for the lock, never under it: a session commits the read
 * it is in the middle of and hands its answers on there. A caller that
 * passes at once runs no hook. */
#ifndef ZORV_THROTTLE_H
#define ZORV_THROTTLE_H

#include <sys/time.h>
#include <time.h>

#include "mutex.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

#define THROTTLETYPE_SEND 0
#define THROTTLETYPE_RECEIVE 1

/* the highest speed that is limited; above it a direction is free */
#define THROTTLE_MAX_SPEED 1999

typedef enum throttle_state_t {
    THROTTLE_NOT = 0,    /* no message delayed since the last free pass */
    THROTTLE_ACTIVE = 1, /* delaying since throttle_start */
    THROTTLE_LOGGED = 2, /* delaying, and the sustained warning was given */
} throttle_state_t;

/* One direction: a ring of max time stamps (zero at creation). */
typedef struct throttle1_t {
    int max;    /* messages per period, at least 1 */
    int next;   /* ring index of the next slot */
    int period; /* seconds: 1, or 2 for a configured speed of 0 */
    struct timeval *times;
} throttle1_t;

typedef struct throttle_t {
    int throttle_count;               /* messages delayed since throttling became active */
    throttle_state_t throttle_state;
    time_t throttle_start;            /* when throttling became active (clock seconds) */
    time_t throttle_last;             /* when the last message was delayed */
    throttle1_t *throttle_in;         /* THROTTLETYPE_RECEIVE; NULL: free */
    throttle1_t *throttle_out;        /* THROTTLETYPE_SEND; NULL: free */
    mutex_t *lock;                    /* everything above and typebuf */
    vbuf_t typebuf;                   /* label of the warnings, built on first use */
} throttle_t;

/* The clock seam: fills *now and returns 0, or returns -1 when the clock
 * cannot be read (the check then lets the message pass unrecorded). The
 * default reads CLOCK_MONOTONIC. Tests and benchmarks install their own
 * before the threads that check start; NULL restores the default. */
typedef int (*throttle_clock_t)(struct timeval *now);
void throttle_set_clock(throttle_clock_t clock);

/* A ring for mps messages per second: NULL above THROTTLE_MAX_SPEED or
 * below 0; 0 gives one message per two seconds. */
throttle1_t *throttle1_create(int mps);
void throttle1_free(throttle1_t *t1);
/* Milliseconds the caller must wait before the message passes (0 or more);
 * records the message's passing time in the ring. */
int throttle1_pause_required(throttle1_t *t1, const struct timeval *now);
/* Adds ms milliseconds (0 or more) to tv. */
void throttle1_increase_time(struct timeval *tv, int ms);

throttle_t *throttle_create0(void);
/* NULL when both speeds are -1 */
throttle_t *throttle_create(int speed_in, int speed_out);
/* Replaces the ring of each direction whose speed is 0 or more (a speed
 * above THROTTLE_MAX_SPEED frees the direction). */
void throttle_setspeed2(throttle_t *t, int speed_in, int speed_out);
/* Replaces one direction's ring, creating the throttle when t is NULL. */
throttle_t *throttle_setspeed(throttle_t *t, int type, int speed);
/* Creates the throttle when t is NULL; a missing ring is created, an
 * existing one recreated only when its max differs from the speed. A
 * speed below 0 leaves its direction as it is. Safe while other threads
 * check the throttle (it waits for a sleeping check to pass). */
throttle_t *throttle_update(throttle_t *t, int speed_in, int speed_out);
/* max of the direction, -1 without throttle or ring */
int throttle_getspeed(throttle_t *t, int type);
/* Logs the reset when a warning was given, and frees everything. No
 * thread may be inside throttle_check. */
void throttle_destroy(throttle_t *t);
/* the release of a configuration block: throttle_destroy */
void throttle_free(throttle_t *t);

/* The throttling step: computes the delay of one message of that
 * direction and sleeps it with the throttle's lock held (the wait hook
 * run before, see above). Nothing for a
 * NULL throttle or a free direction. The label names the connector when
 * connectorname is given, else the user. */
void throttle_check(throttle_t *t, int type, const char *connectorname, const char *username);
void throttle_control(throttle_t *t, int type, const char *connectorname);
/* Receive throttling of one message received on an instance: the logged-in
 * account's throttle, then the connector's. The account's throttle is taken
 * under the instance's userlock and the account's lock, and both are
 * released before the wait, so a throttled sender stalls no other session
 * or route decision of the account. The account record stays alive through
 * the instance's reference to it (cc->au), which only the instance's own
 * session gives back, and the account module keeps its throttle for the
 * record's life (throttle_update changes only the rings). The connector's
 * throttle is read from the calling thread's pinned configuration block.
 * A wait ends, and the message passes, as soon as the instance is being
 * closed (instance flags CC_F_LINGER, CC_F_ABORT or CC_F_TERMINATE, looked
 * at every 10 ms of the sleep): the close of a stop or a refresh answers the
 * request in hand at once, not a throttle's period later. The time stamp
 * stays as if the message had waited its turn.
 * Called on the instance's session threads. */
void throttle_control_cc(struct connectorchild_t *cc);
/* In state THROTTLE_LOGGED: the reset line, and state THROTTLE_NOT. The
 * caller holds the throttle's lock (or is its only user). */
void throttle_log_reset(throttle_t *t);
/* "connector:" and the connector name when one is given, else "user:" and
 * the user name, appended to label */
void throttle_build_typebuf(vbuf_t *label, const char *connectorname, const char *username);

ZORV_END_DECLS

#endif
