// The per-session state machine's record and its events (see csm.h).
#include "csm.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <event2/event.h>
#include <event2/thread.h>

#include <algorithm>
#include <mutex>

#include "deadline.h"
#include "log.h"
#include "memory.h"
#include "vbuf.h"

extern "C" {
// set once libevent's thread support and log callback are in place
int csm_libevent_initialized = 0;
}

namespace {

struct Name {
    int value;
    const char *name;
};

const Name kStates[] = {
    {CSM_STATE_IDLE, "IDLE"},
    {CSM_STATE_LISTENING, "LISTENING"},
    {CSM_STATE_FAILED, "FAILED"},
    {CSM_STATE_ERROR, "ERROR"},
    {CSM_STATE_CONNECTING, "CONNECTING"},
    {CSM_STATE_CONNECTED_OUT, "CONNECTED_OUT"},
    {CSM_STATE_BIND_OUT, "BIND_OUT"},
    {CSM_STATE_BIND_SENT, "BIND_SENT"},
    {CSM_STATE_SET_BOUND, "SET_BOUND"},
    {CSM_STATE_CONNECTED_IN, "CONNECTED_IN"},
    {CSM_STATE_BOUND, "BOUND"},
    {CSM_STATE_BOUND_SEND_REPLY, "BOUND_SEND_REPLY"},
    {CSM_STATE_ACTIVE, "ACTIVE"},
    {CSM_STATE_SEND_PDUS, "SEND_PDUS"},
    {CSM_STATE_WINDOW_FULL, "WINDOW_FULL"},
    {CSM_STATE_CLOSING_OUT, "CLOSING_OUT"},
    {CSM_STATE_UNBIND_SENT, "UNBIND_SENT"},
    {CSM_STATE_DISCONNECTED, "DISCONNECTED"},
    {CSM_STATE_GET_PROXY_IN, "GET_PROXY_IN"},
    {CSM_STATE_PROXY_SLAVE_BIND, "PROXY_SLAVE_BIND"},
    {CSM_STATE_PROXY_SLAVE_BINDING, "PROXY_SLAVE_BINDING"},
    {CSM_STATE_PROXY_BEFORE_BIND, "PROXY_BEFORE_BIND"},
    {CSM_STATE_PROXY_BIND_OUT, "PROXY_BIND_OUT"},
    {CSM_STATE_PROXY_BIND_SENT, "PROXY_BIND_SENT"},
    {CSM_STATE_PROXY_SLAVE_BOUND, "PROXY_SLAVE_BOUND"},
    {CSM_STATE_STOP_PROXY, "STOP_PROXY"},
    {CSM_STATE_TERMINATED, "TERMINATED"},
};

const char *const kEvents[] = {
    "NONE",          "ENTRY_IN_QUEUE",     "CONNECTED",           "GOT_BIND_REQUEST",
    "GOT_BIND_RESPONSE", "BIND_RESPONSE_SENT", "GOT_MSG_RESPONSE", "TIMEOUT_ETC",
    "GOT_UNBIND_REQUEST", "GOT_UNBIND_RESPONSE", "READ_FATAL",     "GOT_FAILED_RESPONSE",
    "BIND",          "UNBIND",             "UNBIND_SENT",         "OK_TO_CONNECT",
    "SLAVE_IS_BOUND", "ALL_PROXIES_GONE",  "DATA_TO_SEND",        "WINDOW_IS_FULL",
    "TERMINATE",     "CAN_RECEIVE",
};

// in the order the names are joined
const Name kFlags[] = {
    {CSM_FLAG_TERMINATE, "TERMINATE"},
    {CSM_FLAG_PROXY, "PROXY"},
    {CSM_FLAG_PROXY_CAN_BIND, "PROXY_CAN_BIND"},
    {CSM_FLAG_BIND_RESPONSE_SENT, "BIND_RESPONSE_SENT"},
    {CSM_FLAG_ALL_PROXIES_GONE, "ALL_PROXIES_GONE"},
    {CSM_FLAG_RUN_EVENT_LOOP, "RUN_EVENT_LOOP"},
    {CSM_FLAG_UNBIND, "UNBIND"},
    {CSM_FLAG_ADD_SESSION, "ADD_SESSION"},
    {CSM_FLAG_SESSION_OK, "SESSION_OK"},
};

void event_log_cb(int severity, const char *msg)
{
    (void)severity;
    xlog(XLOG_DEBUG2, "%s: libevent error: %s\n", "csm_event_log_cb", msg ? msg : "");
}

std::once_flag g_libevent_once;

void libevent_init()
{
    std::call_once(g_libevent_once, [] {
        event_set_log_callback(event_log_cb);
        evthread_use_pthreads();
        __atomic_store_n(&csm_libevent_initialized, 1, __ATOMIC_RELEASE);
    });
}

// Changes state and flags for one event; true when the worker is to be
// woken. The caller holds the condition's mutex.
bool from_a_partner(csm_event_t event)
{
    return event == CSM_EVENT_BIND || event == CSM_EVENT_UNBIND ||
           event == CSM_EVENT_OK_TO_CONNECT || event == CSM_EVENT_SLAVE_IS_BOUND ||
           event == CSM_EVENT_ALL_PROXIES_GONE;
}

bool apply(csm_t *csm, csm_event_t event, const void *arg)
{
    const csm_state_t s = csm->state;
    // A partner's word (given with the pairing it was in) about a pairing
    // the instance has left since: acted on, it would end or steer the
    // session the instance serves now, whose partners said nothing.
    if (arg && csm->pairing && from_a_partner(event) &&
        *(const unsigned long long *)arg != __atomic_load_n(csm->pairing, __ATOMIC_ACQUIRE))
        return false;
    // events that act whatever the state
    switch (event) {
    case CSM_EVENT_BIND_RESPONSE_SENT:
        csm->flags |= CSM_FLAG_BIND_RESPONSE_SENT;
        return true;
    case CSM_EVENT_GOT_UNBIND_REQUEST:
        csm->state = CSM_STATE_DISCONNECTED;
        return true;
    case CSM_EVENT_READ_FATAL:
        switch (s) {
        case CSM_STATE_CONNECTING:
            csm->state = CSM_STATE_FAILED;
            break;
        case CSM_STATE_BIND_OUT:
        case CSM_STATE_BIND_SENT:
        case CSM_STATE_SET_BOUND:
        case CSM_STATE_DISCONNECTED:
            csm->state = CSM_STATE_DISCONNECTED;
            break;
        default:
            csm->state = (csm->flags & CSM_FLAG_PROXY) ? CSM_STATE_STOP_PROXY
                                                        : CSM_STATE_DISCONNECTED;
            break;
        }
        return true;
    case CSM_EVENT_BIND:
        csm->flags |= CSM_FLAG_PROXY_CAN_BIND;
        return true;
    case CSM_EVENT_UNBIND:
        csm->flags |= CSM_FLAG_UNBIND;
        return true;
    case CSM_EVENT_ALL_PROXIES_GONE:
        if (s != CSM_STATE_IDLE && s != CSM_STATE_LISTENING)
            csm->flags |= CSM_FLAG_ALL_PROXIES_GONE;
        return false;
    case CSM_EVENT_DATA_TO_SEND:
        if (s == CSM_STATE_ACTIVE)
            csm->state = CSM_STATE_SEND_PDUS;
        return s == CSM_STATE_IDLE || s == CSM_STATE_ACTIVE;
    case CSM_EVENT_WINDOW_IS_FULL:
        if (s == CSM_STATE_ACTIVE || s == CSM_STATE_SEND_PDUS)
            csm->state = CSM_STATE_WINDOW_FULL;
        return false;
    case CSM_EVENT_TERMINATE:
        csm->flags |= CSM_FLAG_TERMINATE;
        return true;
    default:
        break;
    }
    // events that act by state; any other pair changes nothing
    switch (s) {
    case CSM_STATE_IDLE:
        if (event == CSM_EVENT_ENTRY_IN_QUEUE)
            return true;
        if (event == CSM_EVENT_OK_TO_CONNECT) {
            // a new session: IDLE's step, which forgets the last one's
            // flags, may not have run yet (a master claimed the instance
            // the moment its close made it idle); left, a partner's leave
            // to log in would let this one log in before its client has
            csm->flags &= CSM_FLAG_TERMINATE | CSM_FLAG_RUN_EVENT_LOOP;
            csm->state = CSM_STATE_CONNECTING;
            return true;
        }
        break;
    case CSM_STATE_CONNECTING:
        if (event == CSM_EVENT_CONNECTED) {
            csm->state = CSM_STATE_CONNECTED_OUT;
            csm->threadstate = ZORVTHREADSTATE_CONNECTED;
        }
        break;
    case CSM_STATE_BIND_SENT:
        if (event == CSM_EVENT_GOT_BIND_RESPONSE) {
            const int *result = (const int *)arg;
            csm->state = !result || *result == 0 ? CSM_STATE_SET_BOUND : CSM_STATE_DISCONNECTED;
            return true;
        }
        break;
    case CSM_STATE_CONNECTED_IN:
        if (event == CSM_EVENT_GOT_BIND_RESPONSE) {
            csm->state = CSM_STATE_DISCONNECTED;
            return true;
        }
        if (event == CSM_EVENT_CAN_RECEIVE)
            csm->flags |= CSM_FLAG_ADD_SESSION;
        if (event == CSM_EVENT_GOT_BIND_REQUEST) {
            csm->state =
                (csm->flags & CSM_FLAG_PROXY) ? CSM_STATE_PROXY_SLAVE_BIND : CSM_STATE_BOUND;
            return true;
        }
        break;
    case CSM_STATE_BOUND:
        return event == CSM_EVENT_ENTRY_IN_QUEUE;
    case CSM_STATE_ACTIVE:
        return event == CSM_EVENT_ENTRY_IN_QUEUE || event == CSM_EVENT_GOT_MSG_RESPONSE;
    case CSM_STATE_SEND_PDUS:
        return event == CSM_EVENT_GOT_MSG_RESPONSE;
    case CSM_STATE_WINDOW_FULL:
        if (event == CSM_EVENT_GOT_MSG_RESPONSE) {
            csm->state = CSM_STATE_SEND_PDUS;
            return true;
        }
        break;
    case CSM_STATE_CLOSING_OUT:
        if (event == CSM_EVENT_GOT_UNBIND_RESPONSE)
            csm->state = CSM_STATE_DISCONNECTED;
        else if (event == CSM_EVENT_UNBIND_SENT)
            csm->state = CSM_STATE_UNBIND_SENT;
        break;
    case CSM_STATE_UNBIND_SENT:
        if (event == CSM_EVENT_GOT_UNBIND_RESPONSE) {
            csm->state = CSM_STATE_DISCONNECTED;
            return true;
        }
        break;
    case CSM_STATE_GET_PROXY_IN:
        if (event == CSM_EVENT_CONNECTED)
            csm->state = CSM_STATE_CONNECTED_IN;
        break;
    case CSM_STATE_PROXY_SLAVE_BIND:
    case CSM_STATE_PROXY_SLAVE_BINDING:
        if (event == CSM_EVENT_SLAVE_IS_BOUND) {
            csm->state = CSM_STATE_BOUND;
            return true;
        }
        break;
    case CSM_STATE_PROXY_BIND_SENT:
        // a partner whose login was refused is not bound: it closes as any
        // refused session does (its master hears of it from the answer)
        if (event == CSM_EVENT_GOT_BIND_RESPONSE) {
            const int *result = (const int *)arg;
            csm->state = !result || *result == 0 ? CSM_STATE_PROXY_SLAVE_BOUND
                                                 : CSM_STATE_DISCONNECTED;
            return true;
        }
        break;
    default:
        break;
    }
    return false;
}

void close_pipe(int fds[2])
{
    for (int i = 0; i < 2; i++) {
        if (fds[i] >= 0)
            close(fds[i]);
        fds[i] = -1;
    }
}

} // namespace

extern "C" {

csm_t *csm_create(zorvcond_t *cond)
{
    static const char *fn = "csm_create";
    csm_t *csm = (csm_t *)zorv_calloc(1, sizeof *csm);
    csm->state = CSM_STATE_IDLE;
    csm->threadstate = ZORVTHREADSTATE_IDLE;
    csm->cond = cond;
    vbuf_init0(&csm->flagbuf);
    // The write end does not block either: a full pipe already holds a
    // wake-up, and an event is raised with the condition's mutex held,
    // which the worker may be waiting for.
    if (pipe2(csm->selfpipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        csm->selfpipe[0] = csm->selfpipe[1] = -1;
        xlog(XLOG_ERROR, "%s: Too many connectors or instances defined, please increase 'ulimit -n'\n",
             fn);
        csm_free(csm);
        return nullptr;
    }
    libevent_init();
    // the event base needs descriptors of its own, from the same budget
    csm->event_base = event_base_new();
    if (csm->event_base)
        csm->selfpipe_event = event_new(csm->event_base, csm->selfpipe[0], EV_READ | EV_PERSIST,
                                        csm_read_selfpipe, csm);
    if (!csm->selfpipe_event || event_add(csm->selfpipe_event, nullptr) != 0) {
        xlog(XLOG_ERROR, "%s: Too many connectors or instances defined, please increase 'ulimit -n'\n",
             fn);
        csm_free(csm);
        return nullptr;
    }
    return csm;
}

void csm_free(csm_t *csm)
{
    if (!csm)
        return;
    if (csm->read_event)
        event_free(csm->read_event);
    if (csm->selfpipe_event)
        event_free(csm->selfpipe_event);
    if (csm->event_base)
        event_base_free(csm->event_base);
    close_pipe(csm->selfpipe);
    vbuf_freeptr(&csm->flagbuf);
    zorv_free(csm);
}

int csm_handle_event(csm_t *csm, csm_event_t event, void *arg)
{
    if (!csm)
        return 0;
    zorvcond_lock(csm->cond);
    const int state = csm->state;
    if (arg)
        xlog(XLOG_DEBUG,
             "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) and arg at "
             "%p\n",
             "csm_handle_event", (void *)csm, state, csm_state_name(state), csm->flags,
             csm_flag_name(csm), (int)event, csm_event_name(event), arg);
    else
        xlog(XLOG_DEBUG,
             "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) \n",
             "csm_handle_event", (void *)csm, state, csm_state_name(state), csm->flags,
             csm_flag_name(csm), (int)event, csm_event_name(event));
    if (apply(csm, event, arg)) {
        if (csm->flags & CSM_FLAG_RUN_EVENT_LOOP) {
            // Noted for the worker's reads, which would otherwise go on while
            // it is wanted. Inside them it looks at the note after each
            // operation, so no byte is needed (the worker's own response
            // read there raises one of these for every response).
            if (csm->wake_since_ms == 0)
                csm->wake_since_ms = std::max(1LL, deadline_now_ms());
            if (!csm->reading)
                csm_selfpipe_write_locked(csm, "csm_handle_event");
        } else {
            zorvcond_signal_locked(csm->cond);
        }
    }
    zorvcond_unlock(csm->cond);
    return 1;
}

void csm_selfpipe_write_locked(csm_t *csm, const char *fn)
{
    const char byte = 0;
    csm->wake_in_pipe = 1;
    // EAGAIN: the pipe is full, so the loop is woken anyway
    if (write(csm->selfpipe[1], &byte, 1) < 0 && errno != EAGAIN)
        xlog(XLOG_DEBUG2, "%s: csm at %p self-pipe write failed: %s\n", fn, (void *)csm,
             strerror(errno));
}

void csm_selfpipe_drain(int fd)
{
    char buf[1024];
    while (read(fd, buf, sizeof buf) > 0)
        ;
}

void csm_read_selfpipe(int fd, short mask, void *arg)
{
    (void)mask;
    csm_t *csm = (csm_t *)arg;
    xlog(XLOG_DEBUG2, "%s: breaking the loop with csm at %p\n", "csm_read_selfpipe", arg);
    // drained under the mutex the events write under: no wake-up can be
    // left in the pipe with none noted pending
    if (csm && csm->cond)
        zorvcond_lock(csm->cond);
    csm_selfpipe_drain(fd);
    if (csm) {
        csm->wake_since_ms = 0;
        csm->wake_in_pipe = 0;
    }
    if (csm && csm->cond)
        zorvcond_unlock(csm->cond);
    if (csm && csm->event_base)
        event_base_loopbreak(csm->event_base);
}

const char *csm_state_name(int state)
{
    for (const Name &n : kStates)
        if (n.value == state)
            return n.name;
    return "unknown";
}

const char *csm_event_name(int event)
{
    if (event < 0 || event >= (int)(sizeof kEvents / sizeof kEvents[0]))
        return "unknown";
    return kEvents[event];
}

const char *csm_flag_name(csm_t *csm)
{
    if (!csm)
        return "-";
    vbuf_init(&csm->flagbuf);
    for (const Name &n : kFlags) {
        if (!(csm->flags & n.value))
            continue;
        if (vbuf_length(&csm->flagbuf) > 0)
            vbuf_append(&csm->flagbuf, " | ");
        vbuf_append(&csm->flagbuf, n.name);
    }
    return vbuf_length(&csm->flagbuf) > 0 ? vbuf_notnull(&csm->flagbuf) : "-";
}

} // extern "C"
