// The per-session state machine's step: what the worker of a CSM instance
// does in each state, its sleep, the side actions it chooses and the reads
// inside its event loop (see csm.h).
//
// Locking: the state action runs under the mutex of the instance's
// condition, which guards every field of csm_t. Everything that can call
// into the protocol or the framework's failure handling (logins, keep-
// alives, connects, writes, retries, closes) runs after the mutex is
// released, because those paths raise events of their own, and an event
// takes the same mutex.
#include "csm.h"

#include <sys/time.h>

#include <ctime>

#include <event2/event.h>

#include "connector.h"
#include "deadline.h"
#include "connectorconnect.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "io.h"
#include "log.h"
#include "memory.h"
#include "notifier.h"
#include "proxy.h"
#include "proxytype.h"
#include "qap.h"
#include "queue.h"
#include "ssl.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// the side actions of one step, performed in this order
enum : unsigned {
    A_KEEPALIVE = 1u << 0, // before the fetch: a keep-alive is written at once
    A_LOGIN = 1u << 1,     // csm_login toward login_next
    A_RETRY = 1u << 2,     // the entry of a failed connect to the retry rules
    A_ADD_SESSION = 1u << 3,
    A_FETCH = 1u << 4,
    A_LOOP = 1u << 5,
    A_CONNECT = 1u << 6,
    A_LISTEN = 1u << 7,
    A_REPLIES = 1u << 8,
    A_SEND = 1u << 9,
    A_EXPIRED = 1u << 10,
    A_SEND_ALL = 1u << 11,
    A_LOGOUT = 1u << 12,
    A_FAIL = 1u << 13,
    A_DISCONNECT = 1u << 14,
    A_GET_PROXY = 1u << 15,
    A_PROXY_EVENT = 1u << 16,
    A_NOTIFY = 1u << 17,
};

struct Step {
    unsigned actions = 0;
    bool sleep = false;
    bool loop = false;        // the event loop runs (when nothing is sent)
    bool session_counted = false; // the session was counted when it is closed
    QE *send = nullptr;       // taken from csm->qe for sending
    QE *fail = nullptr;       // taken from csm->qe to fail
    QE *retry = nullptr;      // taken from csm->qe for the retry rules
    QE *drop = nullptr;       // taken in IDLE for a pairing that is over
    bool was_paired = false;  // the session closed was in a pairing
    csm_state_t login_next = CSM_STATE_DISCONNECTED;
    csm_event_t proxy_event = CSM_EVENT_NONE;
    int loop_ms = 1000;               // the longest the event loop runs
    bool relayed_logout_given_up = false;
    long long relayed_logout_left_ms = -1; // -1: no relayed logout waits
};

// how long a session waits for the answer to its own logout
constexpr int LOGOUT_WAIT_S = PROXY_LOGOUT_WAIT_MS / 1000;

// A client's logout relayed to its partners: the milliseconds its answer
// is still waited for, or -1 when none waits. Once the wait is over the
// relay is taken back here, under the same lock under which a partner that
// ends takes it to answer the client: either the client is answered or
// its session ends without an answer, never an answer after the end.
long long take_back_late_relayed_logout(connectorchild_t *cc, bool *given_up)
{
    *given_up = false;
    proxyinfo_t *pi = cc->proxyinfo;
    if (!pi)
        return -1;
    mutex_lock(pi->lock);
    long long left = -1;
    if (pi->post_logout_response) {
        left = pi->logout_at_ms + PROXY_LOGOUT_WAIT_MS - deadline_now_ms();
        if (left <= 0) {
            pi->post_logout_response = nullptr;
            *given_up = true;
            left = 0;
        }
    }
    mutex_unlock(pi->lock);
    return left;
}


// The descriptor the read event watches; -1 without a connection.
int connection_fd(connectorchild_t *cc)
{
    BUFF *fb = fd_fb_get(cc->FD);
    int fd = fb ? fb->fd : -1;
    fd_fb_release(cc->FD, fb);
    return fd;
}

void free_read_event(csm_t *csm)
{
    if (csm->read_event) {
        event_free(csm->read_event);
        csm->read_event = nullptr;
    }
}

int pending_count(mutex_t *lock, pbuf_t *list)
{
    mutex_lock(lock);
    pbuf_compress(list);
    int n = pbuf_size(list);
    mutex_unlock(lock);
    return n;
}

// The action of state s; the caller holds the condition's mutex.
void act(csm_t *csm, connectorthread_t *ct, csm_state_t s, Step *st)
{
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    switch (s) {
    case CSM_STATE_IDLE: {
        csm->flags &= CSM_FLAG_TERMINATE;
        st->loop = false;
        if (ct->connector_flags[1] & CONN_F2_BLOCKED) {
            st->sleep = true;
            break;
        }
        if (connector_held_at(c, &ct->now)) {
            st->sleep = true;
            break;
        }
        if (c->type == CONNECTOR_TYPE_INCOMING) {
            csm->state = CSM_STATE_LISTENING;
        } else if (conf && cc->instance < conf->persistent_instances &&
                   (ct->connector_flags[0] & CONN_F_STATIC)) {
            csm->state = CSM_STATE_CONNECTING;
        } else {
            // the condition's mutex is ours: the search must not take it
            csm->qe = ct_getqeorwait(ct, QE_MATCH_LOCKED, nullptr);
            if (csm->qe && cc_getproxystate(cc) == PROXY_FREE && proxy_entry_of_a_pairing(csm->qe)) {
                // Queued by a partner that had not yet seen the pairing
                // end: connected for, it would make a plain session that
                // no client ends. The next entry is looked at at once.
                st->drop = csm->qe;
                csm->qe = nullptr;
            } else if (csm->qe) {
                csm->state = CSM_STATE_CONNECTING;
            } else {
                st->sleep = true;
            }
        }
        break;
    }
    case CSM_STATE_LISTENING:
        st->actions |= A_LISTEN;
        break;
    case CSM_STATE_FAILED:
        if (csm->qe) {
            st->retry = csm->qe;
            csm->qe = nullptr;
            st->actions |= A_RETRY;
        }
        csm->state = CSM_STATE_IDLE;
        st->loop = false;
        break;
    case CSM_STATE_ERROR:
        if (ct->now.tv_sec < cc->maxfailedtime) {
            ct->next.tv_sec = cc->maxfailedtime;
            ct->next.tv_usec = 0;
            st->sleep = true;
        } else {
            csm->state = CSM_STATE_IDLE;
            csm->threadstate = ZORVTHREADSTATE_IDLE;
            st->actions |= A_NOTIFY;
        }
        break;
    case CSM_STATE_CONNECTING:
        st->actions |= A_CONNECT;
        break;
    case CSM_STATE_CONNECTED_OUT:
        // Connected for a pairing that has ended meanwhile, with no entry
        // and not a persistent instance: nothing is to be done on the
        // session, and logged in as a plain one it would hold the instance
        // from every later client.
        if (cc_getproxystate(cc) == PROXY_FREE && !csm->qe &&
            !(conf && cc->instance < conf->persistent_instances &&
              (ct->connector_flags[0] & CONN_F_STATIC))) {
            csm->state = CSM_STATE_DISCONNECTED;
            st->loop = false;
            break;
        }
        csm->flags |= CSM_FLAG_RUN_EVENT_LOOP;
        if (cc_getproxystate(cc) > 0) {
            csm->flags |= CSM_FLAG_PROXY;
            csm->state = CSM_STATE_PROXY_BEFORE_BIND;
        } else {
            csm->state = CSM_STATE_BIND_OUT;
        }
        csm->threadstate = ZORVTHREADSTATE_CONNECTED;
        st->actions |= A_NOTIFY;
        break;
    case CSM_STATE_BIND_OUT:
        st->actions |= A_LOGIN;
        st->login_next = CSM_STATE_BIND_SENT;
        st->loop = false;
        break;
    case CSM_STATE_BIND_SENT:
        break;
    case CSM_STATE_SET_BOUND:
        // nothing to wait for: ACTIVE acts at the next step at once
        csm->state = CSM_STATE_ACTIVE;
        csm->threadstate = ZORVTHREADSTATE_BOUND;
        st->actions |= A_NOTIFY;
        st->loop = false;
        break;
    case CSM_STATE_CONNECTED_IN:
        if (csm->flags & CSM_FLAG_ALL_PROXIES_GONE) {
            csm->flags &= ~CSM_FLAG_ALL_PROXIES_GONE;
            csm->state = CSM_STATE_DISCONNECTED;
        } else if (connector_login_overdue(cc, cc_getstate(cc) == ZORVTHREADSTATE_BOUND)) {
            // what was read before the deadline has been served already:
            // the event loop reads and answers before the next step
            csm->state = CSM_STATE_DISCONNECTED;
            st->loop = false;
        }
        break;
    case CSM_STATE_BOUND:
        if (csm->flags & CSM_FLAG_ADD_SESSION) {
            csm->flags &= ~CSM_FLAG_ADD_SESSION;
            csm->flags |= CSM_FLAG_SESSION_OK;
            st->actions |= A_ADD_SESSION;
        }
        if (csm->flags & CSM_FLAG_BIND_RESPONSE_SENT) {
            csm->flags &= ~CSM_FLAG_BIND_RESPONSE_SENT;
            csm->state = (csm->flags & CSM_FLAG_PROXY) ? CSM_STATE_BOUND_SEND_REPLY
                                                       : CSM_STATE_SET_BOUND;
            st->loop = false;
        } else if (!(csm->flags & CSM_FLAG_RUN_EVENT_LOOP)) {
            // the answer is not written yet: wait for its event, a second
            // at most, rather than coming straight back
            st->sleep = true;
        }
        break;
    case CSM_STATE_BOUND_SEND_REPLY:
        csm->state = CSM_STATE_SET_BOUND;
        st->actions |= A_REPLIES;
        st->loop = false;
        break;
    case CSM_STATE_ACTIVE: {
        bool proxy = (csm->flags & CSM_FLAG_PROXY) != 0;
        // the client's logout went to the partners, whose answer did not
        // come in time: the session ends without one
        if (st->relayed_logout_given_up) {
            csm->state = CSM_STATE_STOP_PROXY;
            st->loop = false;
            break;
        }
        if (csm->flags & CSM_FLAG_ALL_PROXIES_GONE) {
            csm->flags &= ~CSM_FLAG_ALL_PROXIES_GONE;
            csm->state = CSM_STATE_CLOSING_OUT;
            break;
        }
        if (c->type == CONNECTOR_TYPE_OUTGOING) {
            st->actions |= A_KEEPALIVE;
            if ((!proxy && connector_timedout(ct)) ||
                (proxy && (cc_getproxyflags(cc) & PROXYINFO_DISCONNECTING))) {
                csm->state = CSM_STATE_CLOSING_OUT;
                st->loop = false;
                break;
            }
        }
        if (ct->cc_flags & CC_F_CLOSE_AFTER_REPLIES) {
            csm->state = CSM_STATE_CLOSING_OUT;
            st->loop = false;
            break;
        }
        bindtype_t bt = cc_getbindtype(cc);
        if (!proxy && ((c->type == CONNECTOR_TYPE_OUTGOING && bt == BINDTYPE_RX) ||
                       (c->type == CONNECTOR_TYPE_INCOMING && bt == BINDTYPE_TX)))
            break; // nothing is sent on this session
        if (csm->qe) {
            st->send = csm->qe;
            csm->qe = nullptr;
            st->actions |= A_SEND;
        } else {
            st->actions |= A_FETCH | A_SEND;
        }
        st->actions |= A_SEND_ALL | A_EXPIRED;
        if (proxy)
            st->actions |= A_REPLIES;
        // the loop ends when the wait for the partners' answer does
        if (st->relayed_logout_left_ms >= 0 && st->relayed_logout_left_ms < st->loop_ms)
            st->loop_ms = (int)st->relayed_logout_left_ms + 1;
        break;
    }
    case CSM_STATE_SEND_PDUS: {
        bool messages = pending_count(cc->pending_messages_lock, cc->pending_messages) > 0;
        bool replies = pending_count(cc->pending_replies_lock, cc->pending_replies) > 0;
        if (messages)
            st->actions |= A_SEND_ALL;
        if (replies)
            st->actions |= A_REPLIES;
        st->actions |= A_EXPIRED;
        // Nothing left to write: ACTIVE takes the next entries at once.
        // Sleeping here would leave entries that waited for the window in
        // their queue for up to a second, as no event comes for them.
        st->loop = false;
        if (!messages && !replies)
            csm->state = CSM_STATE_ACTIVE;
        break;
    }
    case CSM_STATE_WINDOW_FULL:
        st->actions |= A_EXPIRED;
        break;
    case CSM_STATE_CLOSING_OUT:
        if (cc_getflags(cc) & CC_F_CLOSE_AFTER_REPLIES) {
            csm->state = CSM_STATE_DISCONNECTED;
            st->actions |= A_REPLIES | A_PROXY_EVENT;
        } else {
            csm->disconnect_after = ct->now.tv_sec + LOGOUT_WAIT_S;
            st->actions |= A_REPLIES | A_LOGOUT | A_PROXY_EVENT;
        }
        st->proxy_event = CSM_EVENT_UNBIND;
        st->loop = false;
        break;
    case CSM_STATE_UNBIND_SENT:
        st->loop = true;
        break;
    case CSM_STATE_DISCONNECTED:
        csm->disconnect_after = 0;
        free_read_event(csm);
        csm->flags &= ~CSM_FLAG_RUN_EVENT_LOOP;
        cc_drop_connection(cc);
        st->session_counted = (csm->flags & CSM_FLAG_SESSION_OK) != 0;
        st->was_paired = (csm->flags & CSM_FLAG_PROXY) != 0;
        csm->flags &= ~CSM_FLAG_SESSION_OK;
        st->fail = csm->qe;
        csm->qe = nullptr;
        csm->state = CSM_STATE_IDLE;
        // Not published idle here: an idle, unpaired instance may be
        // claimed by a master at once, and the session's pairing is ended
        // only by the disconnect below, which could end the new one half
        // way. The close publishes the instance idle (and notifies) once
        // the pairing is over.
        st->actions |= A_DISCONNECT | (st->fail ? (unsigned)A_FAIL : 0u);
        st->loop = false;
        break;
    case CSM_STATE_GET_PROXY_IN:
        st->actions |= A_GET_PROXY;
        st->loop = false;
        break;
    case CSM_STATE_PROXY_SLAVE_BIND:
        csm->state = CSM_STATE_PROXY_SLAVE_BINDING;
        st->actions |= A_PROXY_EVENT;
        st->proxy_event = CSM_EVENT_BIND;
        st->loop = false;
        break;
    case CSM_STATE_PROXY_SLAVE_BINDING:
        // A partner that refuses the log-in posts its answer and then lets
        // go: both may have come before this step, and the disconnect
        // drops whatever is still unwritten, that answer among it.
        st->actions |= A_REPLIES;
        if (csm->flags & CSM_FLAG_ALL_PROXIES_GONE) {
            csm->flags &= ~CSM_FLAG_ALL_PROXIES_GONE;
            csm->state = CSM_STATE_DISCONNECTED;
        }
        break;
    case CSM_STATE_PROXY_BEFORE_BIND:
        // a master that lets go before its client logged in leaves
        // nobody to tell this session to log in
        if (csm->flags & (CSM_FLAG_ALL_PROXIES_GONE | CSM_FLAG_UNBIND)) {
            csm->flags &= ~(CSM_FLAG_ALL_PROXIES_GONE | CSM_FLAG_UNBIND);
            csm->state = CSM_STATE_DISCONNECTED;
            st->loop = false;
        } else if (csm->flags & CSM_FLAG_PROXY_CAN_BIND) {
            csm->state = CSM_STATE_PROXY_BIND_OUT;
            st->loop = false;
        }
        break;
    case CSM_STATE_PROXY_BIND_OUT:
        st->actions |= A_LOGIN;
        st->login_next = CSM_STATE_PROXY_BIND_SENT;
        break;
    case CSM_STATE_PROXY_BIND_SENT:
        break;
    case CSM_STATE_PROXY_SLAVE_BOUND:
        csm->state = CSM_STATE_SET_BOUND;
        st->actions |= A_PROXY_EVENT;
        st->proxy_event = CSM_EVENT_SLAVE_IS_BOUND;
        st->loop = false;
        break;
    case CSM_STATE_STOP_PROXY:
        csm->state = CSM_STATE_DISCONNECTED;
        st->actions |= A_REPLIES | A_PROXY_EVENT;
        st->proxy_event = CSM_EVENT_UNBIND;
        st->loop = false;
        break;
    case CSM_STATE_TERMINATED:
    default:
        break;
    }
}

// Steps 3 to 7: the state action under the condition's mutex and the
// sleep; the state after them.
csm_state_t locked_part(csm_t *csm, connectorthread_t *ct, csm_state_t s, Step *st)
{
    static const char *fn = "csm_run";
    connectorchild_t *cc = ct->cc;
    zorvcond_lock(csm->cond);
    const thread_state_t published = ct->state;
    csm->threadstate = ct->state;
    if (csm->qe)
        CCLOG(cc, XLOG_DEBUG,
              "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x qe "
              "`%s' at %p\n",
              fn, cc_name(cc), (void *)csm, (int)s, csm_state_name(s), csm->flags,
              csm_flag_name(csm), ct->cc_flags, qe_id_s(csm->qe), (void *)csm->qe);
    else
        CCLOG(cc, XLOG_DEBUG,
              "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x\n",
              fn, cc_name(cc), (void *)csm, (int)s, csm_state_name(s), csm->flags,
              csm_flag_name(csm), ct->cc_flags);
    if (csm->disconnect_after != 0 && csm->disconnect_after < ct->now.tv_sec)
        csm->state = CSM_STATE_DISCONNECTED;
    bool acted = false;
    if (csm->flags & CSM_FLAG_TERMINATE) {
        switch (s) {
        case CSM_STATE_IDLE:
        case CSM_STATE_LISTENING:
        case CSM_STATE_ERROR:
        case CSM_STATE_CONNECTING:
            csm->state = CSM_STATE_TERMINATED;
            // an entry taken for a connect that will not be made goes back
            // to the retry rules rather than with the instance
            if (csm->qe) {
                st->fail = csm->qe;
                csm->qe = nullptr;
                st->actions |= A_FAIL;
            }
            acted = true;
            break;
        case CSM_STATE_CONNECTED_OUT:
        case CSM_STATE_BIND_OUT:
        case CSM_STATE_BIND_SENT:
        // a partner's session waits for its master's word or its login's
        // answer as the plain one waits for the answer
        case CSM_STATE_PROXY_BEFORE_BIND:
        case CSM_STATE_PROXY_BIND_SENT:
        case CSM_STATE_CONNECTED_IN:
        // a client's login whose answer is never reported would hold
        // the machine in BOUND for as long as the peer stays
        case CSM_STATE_BOUND:
            csm->state = CSM_STATE_DISCONNECTED;
            acted = true;
            break;
        case CSM_STATE_ACTIVE:
        case CSM_STATE_WINDOW_FULL:
            csm->state = CSM_STATE_CLOSING_OUT;
            acted = true;
            break;
        default:
            break;
        }
    }
    if (!acted) {
        st->loop = (csm->flags & CSM_FLAG_RUN_EVENT_LOOP) != 0;
        if ((csm->flags & CSM_FLAG_RUN_EVENT_LOOP) && !csm->read_event) {
            int fd = connection_fd(cc);
            if (fd < 0) {
                csm->state = CSM_STATE_STOP_PROXY;
                csm->flags &= ~CSM_FLAG_RUN_EVENT_LOOP;
                st->loop = false;
            } else {
                csm->read_event = event_new(csm->event_base, fd, EV_READ | EV_PERSIST,
                                            csm_read_data, ct);
                if (csm->read_event)
                    event_add(csm->read_event, nullptr);
                CCLOG(cc, XLOG_DEBUG2, "%s: %s created read event for fd %d at %p\n", fn,
                      cc_name(cc), fd, (void *)csm->read_event);
            }
        }
        if ((csm->flags & (CSM_FLAG_UNBIND | CSM_FLAG_ALL_PROXIES_GONE)) &&
            csm->state == CSM_STATE_CONNECTING) {
            // Nothing is connected yet, so there is nothing to log out of:
            // the attempt ends here. (A logout would go out on no
            // connection and wait its 5 s for an answer that cannot come.)
            csm->flags &= ~(CSM_FLAG_UNBIND | CSM_FLAG_ALL_PROXIES_GONE);
            csm->state = CSM_STATE_DISCONNECTED;
            st->loop = false;
            acted = true;
        } else if ((csm->flags & CSM_FLAG_UNBIND) &&
                   (csm->state == CSM_STATE_ACTIVE || csm->state == CSM_STATE_SEND_PDUS)) {
            csm->flags &= ~CSM_FLAG_UNBIND;
            csm->state = CSM_STATE_CLOSING_OUT;
            cc_setflags(cc, CC_F_CLOSING);
            st->loop = false;
        }
        if (!acted)
            act(csm, ct, s, st);
    }
    if (st->sleep && !st->loop)
        csm_wait(csm, ct);
    const csm_state_t now = csm->state;
    int notify = 0;
    if (csm->threadstate != published)
        cc_setstate2(cc, csm->threadstate, &notify);
    if (notify)
        st->actions |= A_NOTIFY;
    zorvcond_unlock(csm->cond);
    return now;
}

// Input already taken into the connection's buffer (or the TLS session's)
// and not yet read: the socket need not poll readable for it.
bool input_buffered(connectorchild_t *cc)
{
    BUFF *fb = fd_fb_get(cc->FD);
    const bool buffered =
        fb && fb->fd >= 0 && (fb->n > fb->rinx || (fb->ssl && ssl_pending(fb->ssl) > 0));
    fd_fb_release(cc->FD, fb);
    return buffered;
}

void run_event_loop(csm_t *csm, connectorthread_t *ct, int ms)
{
    CCLOG(ct->cc, XLOG_DEBUG2, "%s: %s run event loop with base at %p\n", "csm_run",
          cc_name(ct->cc), (void *)csm->event_base);
    zorvcond_lock(csm->cond);
    csm->loop_until_ms = deadline_now_ms() + ms;
    const bool watched = csm->read_event != nullptr;
    zorvcond_unlock(csm->cond);
    // A read of the last loop that ended early may have left whole
    // operations in the buffer, for which the socket polls readable no
    // more: they are read first, as if the socket had.
    if (watched && input_buffered(ct->cc))
        event_active(csm->read_event, EV_READ, 0);
    const struct timeval until = {ms / 1000, (ms % 1000) * 1000};
    event_base_loopexit(csm->event_base, &until);
    event_base_dispatch(csm->event_base);
    zorvcond_lock(csm->cond);
    csm->loop_until_ms = 0;
    zorvcond_unlock(csm->cond);
}

// What follows a read in the event loop.
enum class AfterRead {
    READ_ON,      // input may be there: the next operation
    BACK_TO_LOOP, // nothing more has arrived: the loop waits for it
    END_LOOP,     // the loop ends, and the step acts
};

// A read that took this long waited (at a throttle, a plugin, a store), and
// so may the session's next ones for a while.
constexpr long long SLOW_READ_US = 1000;
constexpr long long SLOW_READS_REMEMBERED_MS = 1000;
// How long a wake-up waits at most for reads that do not wait: what has
// arrived in a burst (a window's responses) is read in one loop rather
// than at a step for each operation.
constexpr long long WAKE_WAITS_FOR_QUICK_READS_MS = 5;

// microseconds on the monotonic clock, to time a read
long long monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Decides what follows a read that took read_us (more_input: it may be
// followed by another). The loop ends when its time is up, or when an
// event has asked for the worker meanwhile (a report queued for the
// session, a response that opens the window, a close): at once when the
// session's reads wait, for the next read might keep it as long again;
// else once the wake-up has waited WAKE_WAITS_FOR_QUICK_READS_MS. The
// wake-up is taken here, with its byte when one was written, and the step
// that follows acts on it. Once the reads end, events write their byte to
// the self-pipe again.
AfterRead after_read(csm_t *csm, long long read_us, bool more_input)
{
    zorvcond_lock(csm->cond);
    const long long now = deadline_now_ms();
    if (read_us >= SLOW_READ_US)
        csm->slow_read_ms = now;
    const bool reads_wait =
        csm->slow_read_ms != 0 && now - csm->slow_read_ms < SLOW_READS_REMEMBERED_MS;
    const bool woken =
        csm->wake_since_ms != 0 &&
        (reads_wait || now - csm->wake_since_ms >= WAKE_WAITS_FOR_QUICK_READS_MS);
    const bool time_up = csm->loop_until_ms != 0 && now >= csm->loop_until_ms;
    const AfterRead next = woken || time_up ? AfterRead::END_LOOP
                           : more_input     ? AfterRead::READ_ON
                           : csm->wake_since_ms != 0 ? AfterRead::END_LOOP
                                                     : AfterRead::BACK_TO_LOOP;
    if (next != AfterRead::READ_ON) {
        csm->reading = 0;
        if (csm->wake_since_ms != 0 && next == AfterRead::END_LOOP) {
            if (csm->wake_in_pipe)
                csm_selfpipe_drain(csm->selfpipe[0]);
            csm->wake_since_ms = 0;
            csm->wake_in_pipe = 0;
        }
    }
    zorvcond_unlock(csm->cond);
    return next;
}

// The reads end on a session that has ended in them (a refused log-in, the
// peer's unbind, a fatal read): its wake-up ends the loop through the
// self-pipe, as an event outside the reads does, and the loop may look at
// the socket once more before that: what the peer wrote right after the
// answer may still be read before the step closes the connection (closed
// with input unread, the connection is reset, and the peer may lose the
// answer).
void reads_end_with_the_session(csm_t *csm)
{
    zorvcond_lock(csm->cond);
    csm->reading = 0;
    if (csm->wake_since_ms != 0 && !csm->wake_in_pipe)
        csm_selfpipe_write_locked(csm, "csm_do_read");
    zorvcond_unlock(csm->cond);
}

void raise(connectorchild_t *cc, csm_event_t event)
{
    csm_handle_event(cc->csm, event, nullptr);
}

void listen(csm_t *csm, connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s hanging on the connector lock\n", "csm_run", cc_name(cc));
    int go_on = cc_lock_connector(cc);
    int unlocked = 0;
    // An abort asked for the session before is not a reason not to listen:
    // it concerns a connection, and the next one accepted clears it. Taken
    // as one, the instance never polled again and stepped in a busy loop.
    const bool stop = (cc_getflags(cc) & (CC_F_PARKED | CC_F_TERMINATE)) ||
                      (connector_getflags(c, 1) & CONN_F2_CLOSING);
    if (go_on && !stop && cc_poll(cc, 1000, &unlocked) == 0) {
        const connconf_t *conf = connector_conf(c);
        zorvcond_lock(csm->cond);
        csm->threadstate = ZORVTHREADSTATE_CONNECTED;
        csm->flags |= CSM_FLAG_RUN_EVENT_LOOP;
        if (conf && conf->proxies) {
            csm->flags |= CSM_FLAG_PROXY;
            csm->state = CSM_STATE_GET_PROXY_IN;
        } else {
            csm->state = CSM_STATE_CONNECTED_IN;
        }
        zorvcond_unlock(csm->cond);
        notify_state_change(cc, cc_getstate(cc));
    }
    if (!unlocked)
        mutex_unlock(c->lock);
}

// Step 8: the chosen side actions, without the condition's mutex.
void side_actions(csm_t *csm, connectorthread_t *ct, Step *st)
{
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const unsigned a = st->actions;
    if (st->drop)
        connector_drop_entry(cc, st->drop, "csm_run");
    if (a & A_KEEPALIVE)
        ct_keepalive(ct);
    if (a & A_LOGIN)
        csm_login(csm, ct, st->login_next);
    if (a & A_RETRY)
        connector_retry_or_terminate(cc, st->retry, QAP_SMSCOP_SEND, CONNECTOR_EVENT_CONNECT, 0,
                                     1, nullptr);
    if (a & A_ADD_SESSION)
        cc_add_session(cc);
    QE *send = st->send;
    if ((a & A_FETCH) && !send)
        send = ct_getqeorwait(ct, 0, nullptr);
    if (st->loop && !send)
        run_event_loop(csm, ct, st->loop_ms);
    if (a & A_CONNECT)
        raise(cc, csm_connect(csm, ct) == 0 ? CSM_EVENT_CONNECTED : CSM_EVENT_READ_FATAL);
    if (a & A_LISTEN)
        listen(csm, ct);
    if (a & A_REPLIES)
        connector_send_replies(ct);
    if ((a & A_SEND) && send)
        ct_send_qe(ct, send);
    if ((a & A_EXPIRED) && connector_ccops_expired_closing(ct) != 0)
        raise(cc, CSM_EVENT_READ_FATAL);
    if ((a & A_SEND_ALL) && connector_send_all_messages(ct, nullptr) == -1)
        raise(cc, CSM_EVENT_WINDOW_IS_FULL);
    bool counted = st->session_counted;
    if (a & A_LOGOUT) {
        if ((a & A_DISCONNECT) && counted) {
            cc_remove_session(cc);
            counted = false;
        }
        if (c->func_logout) {
            c->func_logout(ct);
            raise(cc, CSM_EVENT_UNBIND_SENT);
        } else {
            raise(cc, CSM_EVENT_GOT_UNBIND_RESPONSE);
        }
    }
    if (a & A_FAIL)
        connector_update_and_fail(cc, st->fail, 0, CONNECTOR_EVENT_SEND, 0, -2);
    if (a & A_DISCONNECT) {
        // (a partner's own pairing may have ended already, on its centre's
        // unbind_resp, before the session closed: its queue still holds
        // what was queued for it meanwhile)
        if (cc_getproxystate(cc) > 0 || st->was_paired) {
            proxy_logout_reply(cc);
            // Entries queued to this instance for the pairing that has
            // just ended (a client's login or logout, its messages,
            // deliveries to the client) have nobody to go to: dropped, as
            // at the end of a classic proxied session; only entries bound
            // to the instance are taken.
            connector_drop_queued(cc, QE_MATCH_IGNORE_HOLD | QE_MATCH_BOUND_ONLY, "csm_run");
            // as at the end of a classic session: a master keeps its state
            // when it lets go of its partners, and nobody else frees it
            cc_clearproxyflag(cc, PROXYINFO_LOGGED_OUT | PROXYINFO_DISCONNECTING);
            cc_setproxystate(cc, PROXY_FREE);
        }
        if (counted)
            cc_remove_session(cc);
        connector_disconnect(cc);
        cc_clearflags(cc, CC_F_CLOSING);
    }
    if (a & A_GET_PROXY) {
        if (connector_getproxyinstance(cc)) {
            raise(cc, CSM_EVENT_CONNECTED);
            proxy_wakeup_all(cc, CSM_EVENT_OK_TO_CONNECT);
        } else {
            // the client's log-in is answered with a refusal, not with
            // silence
            if (c->func_refuse_login)
                c->func_refuse_login(ct);
            raise(cc, CSM_EVENT_READ_FATAL);
        }
    }
    if (a & A_PROXY_EVENT)
        proxy_wakeup_all(cc, st->proxy_event);
    if (a & A_NOTIFY)
        notify_state_change(cc, cc_getstate(cc));
}

csm_state_t read_state(csm_t *csm)
{
    zorvcond_lock(csm->cond);
    csm_state_t s = csm->state;
    zorvcond_unlock(csm->cond);
    return s;
}

} // namespace

extern "C" {

int csm_run(connectorthread_t *ct)
{
    if (!ct || !ct->cc || !ct->cc->csm)
        return 0;
    connectorchild_t *cc = ct->cc;
    csm_t *csm = cc->csm;
    // this thread reads and writes the session: operations go out at once
    ct->flags = 3;
    connector_checkrefresh(cc, 0);
    connector_get_all_flags(cc->connector, ct->connector_flags);
    const csm_state_t s = read_state(csm);
    if (s == CSM_STATE_SEND_PDUS)
        ct_update(ct);
    else
        ct_update2(ct, 1);
    Step st;
    // read before the condition's mutex is taken: the partner list's lock
    // is never taken inside it
    if (cc->connector->type == CONNECTOR_TYPE_INCOMING && s != CSM_STATE_IDLE &&
        s != CSM_STATE_LISTENING)
        connector_warn_if_connections_wait(cc);
    if (s == CSM_STATE_ACTIVE && cc->connector->type == CONNECTOR_TYPE_INCOMING)
        st.relayed_logout_left_ms =
            take_back_late_relayed_logout(cc, &st.relayed_logout_given_up);
    const csm_state_t after = locked_part(csm, ct, s, &st);
    side_actions(csm, ct, &st);
    connector_pins_drop();
    return after == CSM_STATE_TERMINATED ? 0 : 1;
}

int csm_connect(csm_t *csm, connectorthread_t *ct)
{
    static const char *fn = "csm_connect";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    cc->lastop = time(nullptr);
    cc->nopssentsession = 0;
    cc_clearflags(cc, CC_F_ABORT);
    cc_register_instance(cc);
    zorvcond_lock(csm->cond);
    QE *qe = csm->qe;
    zorvcond_unlock(csm->cond);
    mutex_lock(cc->queuelock);
    cc->qe = qe;
    mutex_unlock(cc->queuelock);
    char *host = nullptr;
    vbuf_t port;
    vbuf_init0(&port);
    // a failed connect hands the current entry to the retry rules itself
    int fd = ct_make_connection(ct, nullptr, &host, &port);
    auto forget_entry = [&] {
        zorvcond_lock(csm->cond);
        csm->qe = nullptr;
        zorvcond_unlock(csm->cond);
    };
    if (fd < 0) {
        cc_unregister_instance(cc);
        // Settled entries left the current slot; one that is still there
        // (a failure that named no entry) stays the machine's, for FAILED
        // to hand to the retry rules.
        mutex_lock(cc->queuelock);
        bool settled = cc->qe != qe || !qe;
        if (cc->qe == qe)
            cc->qe = nullptr;
        mutex_unlock(cc->queuelock);
        if (settled)
            forget_entry();
        zorv_free(host);
        vbuf_freeptr(&port);
        return -1;
    }
    mutex_lock(cc->queuelock);
    if (cc->qe == qe)
        cc->qe = nullptr;
    mutex_unlock(cc->queuelock);
    cc_new_connection(cc, fd);
    vbuf_t version;
    vbuf_init0(&version);
    if (conf && conf->sslinfo && conf->tls != 1 && conf->tls != 2) {
        if (!fd_ssl_new(cc->FD, conf->sslinfo, 1, host ? host : "", &version, cc_stop_requested,
                        cc)) {
            // no session without the TLS the connector asks for
            CCLOG(cc, XLOG_DEBUG, "%s: %s TLS handshake failed\n", fn, cc_name(cc));
            connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13, host, nullptr,
                                        vbuf_notnull(&port), nullptr);
            forget_entry();
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, 13);
            cc_unregister_instance(cc);
            cc_drop_connection(cc);
            vbuf_freeptr(&version);
            zorv_free(host);
            vbuf_freeptr(&port);
            return -1;
        }
    }
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, host,
                                cc->inaddr.addrlen ? (const struct sockaddr *)&cc->inaddr.addr
                                                   : nullptr,
                                vbuf_notnull(&port), version.len ? version.ptr : nullptr);
    vbuf_freeptr(&version);
    zorv_free(host);
    vbuf_freeptr(&port);
    // a partner claimed for a client counts as connected from here on, as
    // on the classic connect path
    mutex_lock(cc->threadlock);
    if (cc->proxy_state == PROXY_CONNECTING)
        cc->proxy_state = PROXY_CONNECTED;
    mutex_unlock(cc->threadlock);
    if (conf && conf->waitdelay > 0)
        xpause((unsigned)conf->waitdelay * 100);
    return 0;
}

void csm_login(csm_t *csm, connectorthread_t *ct, csm_state_t next)
{
    connector_t *c = ct->cc->connector;
    csm_state_t to = CSM_STATE_SET_BOUND;
    if (c->func_login)
        to = c->func_login(ct, nullptr) == 0 ? next : CSM_STATE_DISCONNECTED;
    zorvcond_lock(csm->cond);
    // an event of the login's own writing (a broken connection) wins
    if (csm->state == CSM_STATE_BIND_OUT || csm->state == CSM_STATE_PROXY_BIND_OUT)
        csm->state = to;
    zorvcond_unlock(csm->cond);
}

void csm_wait(csm_t *csm, connectorthread_t *ct)
{
    (void)csm;
    long ms = (long)(ct->next.tv_sec - ct->now.tv_sec) * 1000 +
              (long)(ct->next.tv_usec - ct->now.tv_usec) / 1000;
    int wait = (ms >= 1000 || ms < 0) ? 1000 : (int)ms + 1;
    CCLOG(ct->cc, XLOG_DEBUG2, "%s: %s wait for at most %d ms\n", "csm_wait", cc_name(ct->cc),
          wait);
    zorvcond_wait(csm->cond, wait);
}

void csm_read_data(int fd, short mask, void *arg)
{
    connectorthread_t *ct = (connectorthread_t *)arg;
    CCLOG(ct->cc, XLOG_DEBUG2, "%s: %s enter with mask 0x%02x for fd %d\n", "csm_read_data",
          cc_name(ct->cc), (unsigned)mask, fd);
    if (mask & EV_READ)
        csm_do_read(ct);
}

void csm_do_read(connectorthread_t *ct)
{
    static const char *fn = "csm_do_read";
    connectorchild_t *cc = ct->cc;
    csm_t *csm = cc->csm;
    connector_t *c = cc->connector;
    if (!c->func_readoperation) {
        raise(cc, CSM_EVENT_READ_FATAL);
        return;
    }
    bool first = true;
    for (;;) {
        connector_checkrefresh(cc, 0);
        zorvcond_lock(csm->cond);
        const csm_state_t s = csm->state;
        // from here events that ask for the worker are noted for the check
        // after the read (after_read), not written to the self-pipe
        csm->reading = 1;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s csm at %p in state %d (%s) has flags 0x%02x (%s)\n", fn,
              cc_name(cc), (void *)csm, (int)s, csm_state_name(s), csm->flags,
              csm_flag_name(csm));
        zorvcond_unlock(csm->cond);
        deadline_t tenth;
        deadline_init(1, &tenth);
        const long long began = monotonic_us();
        int rc = c->func_readoperation(ct, first ? &tenth : nullptr);
        const long long took = monotonic_us() - began;
        first = false;
        if (read_state(csm) == CSM_STATE_DISCONNECTED) {
            reads_end_with_the_session(csm);
            return;
        }
        if (rc == -2) {
            raise(cc, CSM_EVENT_READ_FATAL);
            reads_end_with_the_session(csm);
            return;
        }
        if (rc == 0)
            connector_readok(cc);
        // Reading on while input kept coming (a client keeping its window
        // full, each of its messages waiting at its throttle inside the
        // read) held the step, and with it everything queued for the
        // session, for as long as the client kept writing.
        const AfterRead next = after_read(csm, took, rc != -1);
        if (next == AfterRead::END_LOOP)
            event_base_loopbreak(csm->event_base);
        if (next != AfterRead::READ_ON)
            return;
    }
}

void csm_install_hooks(void)
{
    connectorthread_hooks_t h;
    connectorthread_get_hooks(&h);
    h.csm_run = csm_run;
    connectorthread_set_hooks(&h);
}

} // extern "C"
