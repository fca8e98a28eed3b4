/* The per-session state machine of an instance whose connector sets CSM:
 * the record, its states, events and flags, and how an event changes them.
 *
 * Any thread raises events with csm_handle_event; the instance's worker
 * alone runs the machine (csm_run, which the step's module provides). The
 * worker sleeps either in its event loop (flag RUN_EVENT_LOOP), where an
 * event wakes it with a byte on the self-pipe, or on the instance's
 * condition, which an event signals. Every field of csm_t is read and
 * written under the mutex of that condition; csm_handle_event takes it, so
 * it must not be called with that mutex held. */
#ifndef ZORV_CSM_H
#define ZORV_CSM_H

#include <time.h>

#include "cond.h"
#include "queuetypedefs.h"
#include "thread.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct event_base;
struct event;
struct connectorthread_t;

typedef enum csm_state_t {
    CSM_STATE_IDLE = 0,
    CSM_STATE_LISTENING = 1,
    CSM_STATE_FAILED = 2,
    CSM_STATE_ERROR = 3,
    CSM_STATE_CONNECTING = 10,
    CSM_STATE_CONNECTED_OUT = 11,
    CSM_STATE_BIND_OUT = 12,
    CSM_STATE_BIND_SENT = 13,
    CSM_STATE_SET_BOUND = 14,
    CSM_STATE_CONNECTED_IN = 20,
    CSM_STATE_BOUND = 21,
    CSM_STATE_BOUND_SEND_REPLY = 22,
    CSM_STATE_ACTIVE = 30,
    CSM_STATE_SEND_PDUS = 31,
    CSM_STATE_WINDOW_FULL = 32,
    CSM_STATE_CLOSING_OUT = 40,
    CSM_STATE_UNBIND_SENT = 41,
    CSM_STATE_DISCONNECTED = 42,
    CSM_STATE_GET_PROXY_IN = 70,
    CSM_STATE_PROXY_SLAVE_BIND = 71,
    CSM_STATE_PROXY_SLAVE_BINDING = 72,
    CSM_STATE_PROXY_BEFORE_BIND = 73,
    CSM_STATE_PROXY_BIND_OUT = 74,
    CSM_STATE_PROXY_BIND_SENT = 75,
    CSM_STATE_PROXY_SLAVE_BOUND = 76,
    CSM_STATE_STOP_PROXY = 77,
    CSM_STATE_TERMINATED = 99,
} csm_state_t;

typedef enum csm_event_t {
    CSM_EVENT_NONE = 0,
    CSM_EVENT_ENTRY_IN_QUEUE = 1,
    CSM_EVENT_CONNECTED = 2,
    CSM_EVENT_GOT_BIND_REQUEST = 3,
    CSM_EVENT_GOT_BIND_RESPONSE = 4,
    CSM_EVENT_BIND_RESPONSE_SENT = 5,
    CSM_EVENT_GOT_MSG_RESPONSE = 6,
    CSM_EVENT_TIMEOUT_ETC = 7,
    CSM_EVENT_GOT_UNBIND_REQUEST = 8,
    CSM_EVENT_GOT_UNBIND_RESPONSE = 9,
    CSM_EVENT_READ_FATAL = 10,
    CSM_EVENT_GOT_FAILED_RESPONSE = 11,
    CSM_EVENT_BIND = 12,
    CSM_EVENT_UNBIND = 13,
    CSM_EVENT_UNBIND_SENT = 14,
    CSM_EVENT_OK_TO_CONNECT = 15,
    CSM_EVENT_SLAVE_IS_BOUND = 16,
    CSM_EVENT_ALL_PROXIES_GONE = 17,
    CSM_EVENT_DATA_TO_SEND = 18,
    CSM_EVENT_WINDOW_IS_FULL = 19,
    CSM_EVENT_TERMINATE = 20,
    CSM_EVENT_CAN_RECEIVE = 21,
} csm_event_t;

#define CSM_FLAG_TERMINATE 0x1
#define CSM_FLAG_PROXY 0x2
#define CSM_FLAG_PROXY_CAN_BIND 0x4
#define CSM_FLAG_BIND_RESPONSE_SENT 0x8
#define CSM_FLAG_ALL_PROXIES_GONE 0x10
#define CSM_FLAG_RUN_EVENT_LOOP 0x20
#define CSM_FLAG_UNBIND 0x40
#define CSM_FLAG_ADD_SESSION 0x80
#define CSM_FLAG_SESSION_OK 0x100

/* Every field is read and written under the mutex of cond. */
typedef struct csm_t {
    int flags;
    csm_state_t state;
    thread_state_t threadstate; /* session state to publish; IDLE at first */
    time_t disconnect_after;
    zorvcond_t *cond;           /* the instance's condition, not owned */
    QE *qe;
    struct event_base *event_base;
    struct event *read_event;
    struct event *selfpipe_event;
    int selfpipe[2];
    vbuf_t flagbuf;
    /* the instance's pairing (proxyinfo_t.pairing), read atomically; NULL
     * for an instance that pairs with none */
    const unsigned long long *pairing;
    /* when an event asked for the worker, the oldest it has not taken yet
     * (monotonic milliseconds, deadline_now_ms); 0 for none. The reads of
     * the event loop end soon after (csm_do_read), or the self-pipe's
     * callback ends the loop. */
    long long wake_since_ms;
    /* a byte of that wake-up is in the self-pipe */
    int wake_in_pipe;
    /* the worker is inside its reads, which look at wake_since_ms after
     * each operation: an event then writes no byte to the self-pipe */
    int reading;
    /* when a read of the session last took a millisecond or more (it
     * waited at a throttle, a plugin, a store; monotonic milliseconds) */
    long long slow_read_ms;
    /* while the event loop runs: when its time is up (monotonic
     * milliseconds, deadline_now_ms); 0 outside it */
    long long loop_until_ms;
} csm_t;

/* A machine in state IDLE with the self-pipe watched by its own event base;
 * NULL (logged) when the pipe or the event base cannot be made: the
 * instance then runs the classic loops. The first call in the process
 * turns on libevent's thread support and log callback. */
csm_t *csm_create(zorvcond_t *cond);
/* frees the events, the event base and the pipe; NULL is ignored */
void csm_free(csm_t *csm);
/* Applies one event (arg: GOT_BIND_RESPONSE's result code, an int *, NULL
 * meaning accepted; for the events partners send each other (BIND, UNBIND,
 * OK_TO_CONNECT, SLAVE_IS_BOUND, ALL_PROXIES_GONE) the pairing they were
 * sent for, an unsigned long long *, which a machine now in another
 * pairing ignores) and wakes the worker when the event calls for it.
 * 1 when applied; 0 for a NULL machine, so that the caller falls back to
 * signalling the instance's condition. */
int csm_handle_event(csm_t *csm, csm_event_t event, void *arg);
/* the self-pipe's read callback: drains the pipe (no wake-up pending any
 * more) and ends the event loop that runs on the worker; takes the
 * condition's mutex */
void csm_read_selfpipe(int fd, short mask, void *csm);
/* The self-pipe: a byte for the wake-up pending, which ends the event loop
 * (under the condition's mutex; fn names the caller in a failure's line);
 * every byte in it read. */
void csm_selfpipe_write_locked(csm_t *csm, const char *fn);
void csm_selfpipe_drain(int fd);
/* One step of the worker (src/csmstep.cpp): the action of the current
 * state under the condition's mutex, at most a second of sleep (event loop
 * or condition), then the chosen side actions without the mutex. 0 once
 * the machine is TERMINATED (the worker leaves its loop), else 1. */
int csm_run(struct connectorthread_t *ct);
/* Connects an OUTGOING instance for the entry in csm->qe: 0, or -1 with
 * the failure settled (the entry handed to the retry rules once and
 * csm->qe cleared). A connector that asks for TLS gets it or no session:
 * a failed handshake ends the connect like a failed TCP connect. Called
 * without the condition's mutex. */
int csm_connect(csm_t *csm, struct connectorthread_t *ct);
/* Sends the login (func_login, no entry) and moves the machine to next,
 * or to DISCONNECTED when the protocol refuses at once; without func_login
 * to SET_BOUND. Called without the condition's mutex: a login written at
 * once may raise events. */
void csm_login(csm_t *csm, struct connectorthread_t *ct, csm_state_t next);
/* The step's sleep on the instance's condition (the caller holds its
 * mutex): up to ct->next, at most 1000 ms. */
void csm_wait(csm_t *csm, struct connectorthread_t *ct);
/* The connection's read callback inside the event loop (arg: the session
 * context) and the reads it makes: operation after operation while input
 * has arrived, until the loop's time is up or an event has asked for the
 * worker (wake_since_ms, taken here): at once when the session's reads
 * wait (a read took a millisecond or more within the last second), else
 * once the wake-up has waited 5 ms, so that a burst already there (a
 * window's responses) is read in one loop. Either way the loop ends and
 * the step acts, and what is left unread, in the socket or in the
 * connection's buffer, is read in the next loop. */
void csm_read_data(int fd, short mask, void *ct);
void csm_do_read(struct connectorthread_t *ct);
/* Puts csm_run into the instance threads' hooks (at start-up, before any
 * instance thread runs). */
void csm_install_hooks(void);
const char *csm_state_name(int state);
const char *csm_event_name(int event);
/* the names of the set flags joined by " | ", "-" for none; written into
 * the machine's flagbuf, so the caller holds the condition's mutex */
const char *csm_flag_name(csm_t *csm);

ZORV_END_DECLS

#endif
