// The reader thread of a message-centre session, its start and join, the
// hand-over of the failures it sees to the worker, and the interruptible
// read of the protocol readers. See connectorserve.h.
//
// Cancellation: the reader runs with cancellation off and lets it in only
// where it holds no lock, no entry and no buffer reference (between passes
// and in its pauses), so that a reader cancelled by a join that waited too
// long leaves nothing locked behind; its context goes in a cleanup handler.
#include "connectorserve.h"

#include <optional>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>

#include "connectorout.h"
#include "connectorretry.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "csm.h"
#include "io.h"
#include "log.h"
#include "proxy.h"
#include "proxytype.h"
#include "readbatch.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

std::atomic<int> g_join_rounds{300};
// tenths of a second a frame begun may wait for its next bytes
std::atomic<int> g_frame_piece_tenths{CC_FRAME_PIECE_TENTHS};

bool up(thread_state_t s)
{
    return s == ZORVTHREADSTATE_CONNECTED || s == ZORVTHREADSTATE_BOUND;
}

// The one point where a cancelled reader ends: it holds nothing here.
// The reader runs with cancellation off everywhere else. The frame keeps
// no addressable locals (and is not instrumented), so that the unwinding
// of a cancellation leaves no stale red zones of it behind on the stack.
__attribute__((noinline, no_sanitize("address"))) void cancel_point()
{
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

// a pause after which a cancelled reader ends
void reader_pause(unsigned ms)
{
    xpause(ms);
    cancel_point();
}

void set_session_idle(connectorchild_t *cc)
{
    if (up(cc_getstate(cc)))
        cc_setstate(cc, ZORVTHREADSTATE_IDLE);
}

// The session ends on the reader's word: the connection is aborted, the
// session goes idle and the entry being sent fails (the worker settles
// it at its next pass).
void end_session(connectorchild_t *cc)
{
    cc_setflags(cc, CC_F_ABORT);
    set_session_idle(cc);
    mutex_lock(cc->queuelock);
    QE *qe = cc->qe;
    cc->qe = nullptr;
    mutex_unlock(cc->queuelock);
    if (qe)
        connector_update_and_fail(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, -2);
}

// A read whose writes failed was not answered: its peer sends the
// requests again on its next session.
void log_unstored(connectorchild_t *cc, const char *fn)
{
    CCLOG(cc, XLOG_ERROR, "%s: %s the messages of a read could not be stored, session ends\n",
          fn, cc_name(cc));
}

// The session thread's read group: what it hands on before a wait.
struct GroupHook {
    zorv::ReadGroup::HandOn hand_on = nullptr;
    void *arg = nullptr;
    bool inside = false;
};
thread_local GroupHook t_group;

// A read's answers are not held across a wait of its thread: in the
// middle of a request (the batch current, so not inside its own commit)
// what the read holds is committed and handed on first, then the
// wake-ups gathered are made.
void read_wait_hook()
{
    GroupHook &g = t_group;
    if (!g.inside && readbatch_current() && readbatch_pending()) {
        // what the hand-on writes may wait in its turn
        g.inside = true;
        const int rc = readbatch_commit();
        if (g.hand_on)
            g.hand_on(g.arg, rc == 0);
        if (rc != 0)
            readbatch_fail();
        g.inside = false;
    }
    connector_wakegroup_flush();
}

// whether the instance is asked to end or its connector closes (rather
// than the peer having gone)
bool told_to_stop(const connectorthread_t *ct)
{
    return (ct->cc_flags & CC_F_TERMINATE) || (ct->connector_flags[1] & CONN_F2_CLOSING);
}

struct ReaderRun {
    connectorchild_t *cc;
    zorvthread_t *self;
    connectorthread_t *ct;
};

// The reader's leaving: the thread entry and the DEAD state are its own to
// clear only while the instance still records this reader (a join that
// gave up on it has cleared both, and a reader of a later session may run).
void reader_leave(ReaderRun *run)
{
    connectorchild_t *cc = run->cc;
    connectorthread_free(run->ct);
    run->ct = nullptr;
    mutex_lock(cc->readerlock);
    bool mine = cc->readerthread == run->self;
    if (mine)
        cc->readerthread = nullptr;
    mutex_unlock(cc->readerlock);
    if (mine)
        cc_setreaderstate(cc, ZORVTHREADSTATE_DEAD);
}

void reader_cleanup(void *arg)
{
    reader_leave((ReaderRun *)arg);
    connector_pins_drop();
    connector_thread_cancelled();
}

int run_reader(void *ptr, zorvthread_t *self)
{
    return connector_reader((connectorchild_t *)ptr, self);
}

} // namespace

extern "C" {

void connector_set_reader_join_rounds(int rounds)
{
    g_join_rounds.store(rounds > 0 ? rounds : 300);
}

void connector_set_frame_piece_tenths(int tenths)
{
    g_frame_piece_tenths.store(tenths > 0 ? tenths : CC_FRAME_PIECE_TENTHS);
}

// ---- start -------------------------------------------------------------------------------

void connector_start_reader(connectorthread_t *ct)
{
    static const char *fn = "connector_start_reader";
    if (!ct || !ct->cc)
        return;
    connectorchild_t *cc = ct->cc;
    if ((ct->cc_flags & CC_F_ABORT) || ct->reader_state != ZORVTHREADSTATE_DEAD || !up(ct->state))
        return;
    if (!cc->connector || !cc->connector->func_readoperation)
        return;
    mutex_lock(cc->readerlock);
    cc_setreaderstate(cc, ZORVTHREADSTATE_IDLE);
    if (connector_thread_start(run_reader, cc) != 0) {
        cc_setreaderstate(cc, ZORVTHREADSTATE_DEAD);
        mutex_unlock(cc->readerlock);
        CCLOG(cc, XLOG_ERROR, "%s: %s could not start the reader\n", fn, cc_name(cc));
        return;
    }
    mutex_unlock(cc->readerlock);
    ct->reader_state = ZORVTHREADSTATE_IDLE;
}

// ---- a read's batch ------------------------------------------------------------------------

int cc_read_commit(void)
{
    const int rc = readbatch_commit();
    connector_wakegroup_flush();
    return rc;
}

void cc_read_unstored(connectorchild_t *cc, const char *fn)
{
    log_unstored(cc, fn);
    end_session(cc);
}

zorv::ReadGroup::ReadGroup(HandOn hand_on, void *arg)
{
    connector_wakegroup_begin();
    readbatch_open();
    t_group = GroupHook{hand_on, arg, false};
    thread_set_wait_hook(read_wait_hook);
}

void zorv::ReadGroup::end()
{
    if (!on_)
        return;
    on_ = false;
    readbatch_close();
    connector_wakegroup_end();
    t_group = GroupHook{};
}

// ---- the reader --------------------------------------------------------------------------

int connector_reader(connectorchild_t *cc, zorvthread_t *thread)
{
    static const char *fn = "connector_reader";
    zorv::NoCancel nocancel;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter with readerthread %p\n", fn, cc_name(cc), (void *)thread);
    ReaderRun run{cc, thread, nullptr};
    mutex_lock(cc->readerlock);
    cc->readerthread = thread;
    mutex_unlock(cc->readerlock);
    run.ct = connectorthread_create(cc, 0x1);
    // a join that started before the entry was recorded asked to stop already
    mutex_lock(cc->threadlock);
    bool stop = (cc->flags & CC_F_ABORT) != 0;
    if (!stop)
        cc->readerthreadstate = ZORVTHREADSTATE_CONNECTED;
    mutex_unlock(cc->threadlock);
    connectorthread_t *ct = run.ct;
    pthread_cleanup_push(reader_cleanup, &run);
    connector_t *c = cc->connector;
    // Requests that wait whole in the connection's buffer are taken in a
    // row as one read: their stores' writes are made together, once after
    // the last of them, then their answers go out and their entries join
    // their queues (readbatch.h), then the wake-ups they call for are
    // made. The first answer is not held long: a read ends after
    // kGroupMax requests, or between two once that answer is kHeldMsMax
    // old, and a wait inside a request hands on what the read holds
    // before it (zorv::ReadGroup).
    constexpr int kGroupMax = 32;
    constexpr long kHeldMsMax = 5;
    const bool grouping = c->func_request_buffered != nullptr;
    int grouped = 0;
    std::optional<zorv::ReadGroup> group;
    if (grouping)
        group.emplace();
    // the read's writes stored, its answers and entries handed on; false
    // when a store failed them (nothing of the read was answered)
    auto settle = [&]() {
        grouped = 0;
        if (!grouping)
            return true;
        return cc_read_commit() == 0;
    };
    // the reader's exits (and a peer's logout or a close after the
    // replies) end the session anyway: a read they could not store is
    // only told
    auto settle_at_exit = [&]() {
        if (!settle())
            log_unstored(cc, fn);
    };
    while (!stop) {
        cancel_point();
        ct_update(ct);
        mutex_lock(cc->threadlock);
        cc->reader_alive_at = ct->now.tv_sec;
        mutex_unlock(cc->threadlock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Connector has state 0x%02x and reader state 0x%02x\n", fn,
              cc_name(cc), ct->state, ct->reader_state);
        if (!up(ct->state) || ct->reader_state == ZORVTHREADSTATE_IDLE) {
            settle_at_exit();
            break;
        }
        // the session closes lingering: the answers of what it took go out,
        // then it reads only its peer's answers
        if (ct->cc_flags & CC_F_LINGER) {
            if (!settle())
                cc_read_unstored(cc, fn);
            else
                connector_linger_read(ct);
            break;
        }
        if (ct_is_terminating(ct)) {
            settle_at_exit();
            // A peer that has gone takes its instance with it now: the
            // worker would see the end only at its next look, a second or
            // two later, while new clients wait to be accepted.
            if (!told_to_stop(ct))
                end_session(cc);
            break;
        }
        // The session is read between requests here, so a log-in read in
        // time has been answered before the deadline is looked at.
        if (connector_login_overdue(cc, ct->state == ZORVTHREADSTATE_BOUND)) {
            settle_at_exit();
            end_session(cc);
            break;
        }
        // A refresh may free what a held read refers to (the connectors
        // its entries are to join): the reader pauses for one only with
        // nothing held, which is at most the rest of the requests already
        // in its buffer away.
        if (!(grouping && readbatch_pending()))
            ct_checkrefresh(ct, 1);
        if (ct->cc_flags & CC_F_CLOSE_AFTER_REPLIES) {
            // the answers a read held are counted once handed on
            if (grouping && (readbatch_pending() || readbatch_failed())) {
                settle_at_exit();
                ct_update(ct);
            }
            if (ct->pending_replies == 0) {
                CCLOG(cc, XLOG_DEBUG2, "%s: %s bounce afterwards\n", fn, cc_name(cc));
                set_session_idle(cc);
                break;
            }
            CCLOG(cc, XLOG_DEBUG2, "%s: %s bounce soon\n", fn, cc_name(cc));
            reader_pause(100);
            continue;
        }
        if (__atomic_load_n(&cc->unbindreceived, __ATOMIC_ACQUIRE) != 0)
            settle_at_exit();
        if (ct_handle_unbind(ct))
            continue;
        deadline_t deadline;
        deadline_init(10, &deadline);
        // A session that logs in, relays or ends has its writes made and
        // its answers handed on as it goes: its requests wait on each other.
        const bool batched = grouping && cc_may_take_in_row(ct);
        // what the read before holds goes first, in order
        if (grouping && !batched && (readbatch_pending() || readbatch_failed()) && !settle()) {
            cc_read_unstored(cc, fn);
            break;
        }
        if (batched)
            readbatch_resume();
        int rc = c->func_readoperation(ct, &deadline);
        if (batched)
            readbatch_pause();
        if (grouping && (rc != 0 || ++grouped >= kGroupMax || readbatch_failed() ||
                         readbatch_held_ms() >= kHeldMsMax || !c->func_request_buffered(ct))) {
            if (!settle()) {
                if (rc == -2) {
                    log_unstored(cc, fn);
                } else {
                    cc_read_unstored(cc, fn);
                    break;
                }
            }
        }
        if (rc == 0) {
            connector_readok(cc);
        } else if (rc == -2) {
            end_session(cc);
            break;
        }
    }
    if (group)
        group->end();
    pthread_cleanup_pop(0);
    // later users of the instance's connection get none
    fd_abort(cc->FD);
    reader_leave(&run);
    mutex_lock(cc->threadlock);
    int state = cc->threadstate, rstate = cc->readerthreadstate, flags = cc->flags;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s terminating, final states %d/%d flags 0x%02x\n", fn, cc_name(cc),
          state, rstate, flags);
    connectorthread_hooks_t h;
    connectorthread_get_hooks(&h);
    if (h.proxy_disconnect_me)
        h.proxy_disconnect_me(cc);
    // The worker may be asleep in its wait for entries: woken, it closes
    // the session now rather than when it next looks, up to a second later,
    // and the instance is free for the next session (or pairing) at once.
    cc_wakeup(cc, CSM_EVENT_READ_FATAL);
    connector_pins_drop();
    return 1;
}

int ct_handle_unbind(connectorthread_t *ct)
{
    static const char *fn = "ct_handle_unbind";
    if (!ct || !ct->cc || __atomic_load_n(&ct->cc->unbindreceived, __ATOMIC_ACQUIRE) == 0)
        return 0;
    connectorchild_t *cc = ct->cc;
    ct_update(ct);
    int pflags = 0;
    if (cc->proxyinfo) {
        mutex_lock(cc->proxyinfo->flaglock);
        pflags = cc->proxyinfo->flags;
        mutex_unlock(cc->proxyinfo->flaglock);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s unbind=%d pending replies=%d proxy state %d flags 0x%02x\n", fn,
          cc_name(cc), __atomic_load_n(&cc->unbindreceived, __ATOMIC_ACQUIRE), ct->pending_replies,
          ct->proxy_state, pflags);
    if (ct->pending_replies == 0) {
        // the answer to the logout is written: the session ends here
        cc_setreaderstate(cc, ZORVTHREADSTATE_IDLE);
        cc_setbindtype(cc, BINDTYPE_RX);
        set_session_idle(cc);
        __atomic_store_n(&cc->unbindreceived, 0, __ATOMIC_RELEASE);
        connector_logout(cc);
    } else {
        reader_pause(100);
    }
    return 1;
}

int ct_checkrefresh(connectorthread_t *ct, int isreader)
{
    if (!ct || !ct->cc)
        return 0;
    if (!connector_checkrefresh(ct->cc, isreader))
        return 0;
    ct_update(ct);
    return 1;
}

// ---- join ----------------------------------------------------------------------------------

void cc_closereader(connectorchild_t *cc)
{
    static const char *fn = "cc_closereader";
    if (!cc)
        return;
    mutex_lock(cc->readerlock);
    thread_state_t rstate = cc_getreaderstate(cc);
    // A reader started but not yet running has no entry recorded: it is
    // waited for all the same, or it would run on a closed session.
    if (!cc->readerthread &&
        (rstate == ZORVTHREADSTATE_NULL || rstate == ZORVTHREADSTATE_DEAD)) {
        mutex_unlock(cc->readerlock);
        return;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s Closing reader thread, readerstate 0x%02x, readerthread %p\n", fn,
          cc_name(cc), rstate, (void *)cc->readerthread);
    if (rstate != ZORVTHREADSTATE_NULL && rstate != ZORVTHREADSTATE_DEAD) {
        cc_signalreader(cc);
        int rounds = g_join_rounds.load();
        for (int i = 0; i < rounds; i++) {
            mutex_unlock(cc->readerlock);
            connector_checkrefresh(cc, 0);
            xpause(100);
            sched_yield();
            mutex_lock(cc->readerlock);
            rstate = cc_getreaderstate(cc);
            CCLOG(cc, XLOG_DEBUG, "%s: %s Reader thread is in state %d, with flags 0x%02x.\n", fn,
                  cc_name(cc), rstate, cc_getflags(cc));
            if (rstate == ZORVTHREADSTATE_DEAD)
                break;
        }
        if (rstate != ZORVTHREADSTATE_DEAD) {
            CCLOG(cc, XLOG_INFO, "%s: %s Closing reader thread failed, ended in state %d flags 0x%02x\n",
                  fn, cc_name(cc), rstate, cc_getflags(cc));
            if (cc->readerthread && cc->readerthread->thread)
                zorvthread_cancelpthread(*cc->readerthread->thread);
            cc_setreaderstate(cc, ZORVTHREADSTATE_DEAD);
        }
    }
    cc->readerthread = nullptr;
    mutex_unlock(cc->readerlock);
}

// ---- failures seen on the reader ---------------------------------------------------------

int connector_reader_has_failed(connectorthread_t *ct)
{
    static const char *fn = "connector_reader_has_failed";
    if (!ct || !ct->cc || !(ct->cc_flags & CC_F_FAILED))
        return 0;
    connectorchild_t *cc = ct->cc;
    ct_isfailed(ct);
    mutex_lock(cc->threadlock);
    QE *qe = cc->failedqe;
    cc->failedqe = nullptr;
    pbuf_t *more = cc->failedmore;
    cc->failedmore = nullptr;
    int level = cc->failedlevel, flags = cc->failedflags, status = cc->failedstatus;
    connector_event_t event = cc->failedevent;
    cc->failedstatus = 0;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s event=%d, status=%d\n", fn, cc_name(cc), (int)event, status);
    if (!more) {
        connector_update_and_fail(cc, qe, level, event, flags, status);
        return 1;
    }
    // several failures came before this pass: one settlement of the
    // session, every entry handed back
    pbuf_insert(more, qe);
    connector_update_and_fail_list(cc, more, level, event, flags, status);
    pbuf_free(more);
    return 1;
}

// ---- interruptible read ----------------------------------------------------------------------

int cc_interruptable_read(connectorchild_t *cc, vbuf_t *vbuf, int len, deadline_t *deadline)
{
    if (len <= 0)
        return 0;
    if (!cc || !vbuf)
        return -2;
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return -2;
    size_t want = vbuf->len + (size_t)len;
    vbuf_ensure(vbuf, (int)want + 1);
    struct timeval total{1, 0};
    if (deadline)
        deadline_remains(deadline, &total);
    if (total.tv_sec < 0 || total.tv_usec < 0)
        total = {0, 0};
    bool got_some = false;
    int result = 0;
    char buf[1024];
    for (;;) {
        struct timeval left{1, 0};
        if (deadline && deadline_remains(deadline, &left) != 0)
            break;
        // the slice ends at the next whole second of what remains, so that
        // the checks below run at least once a second
        deadline_t slice;
        if (left.tv_usec > 0)
            deadline_init_usecs(0, left.tv_usec, &slice);
        else
            deadline_init_usecs(left.tv_sec > 0 ? 1 : 0, 0, &slice);
        size_t missing = want - vbuf->len;
        int ask = (int)(missing < sizeof buf ? missing : sizeof buf);
        errno = 0;
        int n = xbreadt(fb, buf, -ask, &slice);
        if (n == -2) {
            result = -2;
            break;
        }
        if (n <= 0) {
            if (!deadline)
                break;
            if (errno == EINTR) {
                if (cc_getflags(cc) & CC_F_TERMINATE)
                    break;
                if (connector_checkrefresh(cc, 1))
                    deadline_init_usecs(left.tv_sec, left.tv_usec, deadline);
            }
            continue;
        }
        vbuf_append2(vbuf, buf, n);
        if (vbuf->len >= want)
            break;
        if (!got_some) {
            got_some = true;
            // the unit has begun to arrive: the rest gets the whole time
            if (deadline)
                deadline_init_usecs(total.tv_sec, total.tv_usec, deadline);
        }
    }
    fd_fb_release(cc->FD, fb);
    if (result == -2)
        return -2;
    return (int)(want - vbuf->len);
}

// ---- what the session's buffer holds -------------------------------------------------------

int cc_may_take_in_row(const connectorthread_t *ct)
{
    const connectorchild_t *cc = ct->cc;
    return !cc->csm && ct->state == ZORVTHREADSTATE_BOUND && ct->proxy_state == 0 &&
           !(ct->cc_flags & (CC_F_ABORT | CC_F_CLOSE_AFTER_REPLIES | CC_F_LINGER)) &&
           __atomic_load_n(&cc->unbindreceived, __ATOMIC_ACQUIRE) == 0;
}

int cc_frame_buffered(const connectorthread_t *ct, unsigned char start, unsigned char end,
                      int (*wanted)(const char *frame, size_t len))
{
    if (!cc_may_take_in_row(ct))
        return 0;
    connectorchild_t *cc = ct->cc;
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return 0;
    int whole = 0;
    const int n = fb->n - fb->rinx;
    const char *from = fb->rbuf + fb->rinx;
    if (n >= 2 && (unsigned char)from[0] == start) {
        if (const char *e = (const char *)memchr(from + 1, end, (size_t)n - 1))
            whole = wanted(from + 1, (size_t)(e - from - 1));
    }
    fd_fb_release(cc->FD, fb);
    return whole;
}

int cc_input_waiting(connectorchild_t *cc)
{
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return 1;
    bool ready;
    if (fb->n > fb->rinx || fb->fd < 0)
        ready = true;
    else if (fb->ssl && ssl_pending(fb->ssl) > 0)
        ready = true;
    else
        ready = io_poll(fb->fd, 0, 0, 0) != 0;
    fd_fb_release(cc->FD, fb);
    return ready;
}

// ---- the rest of a frame -------------------------------------------------------------------

int cc_read_frame_until(connectorchild_t *cc, vbuf_t *vbuf, int stopchar, int maxlen)
{
    static const char *fn = "cc_read_frame_until";
    if (!vbuf || maxlen < 0)
        return -1;
    vbuf_init(vbuf);
    if (!cc)
        return -2;
    const bool has_stop = !((unsigned)stopchar & 0x80);
    const unsigned char stop = (unsigned char)stopchar;
    if (!has_stop && maxlen == 0)
        return 0;
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return -2;
    const int piece_tenths = g_frame_piece_tenths.load();
    deadline_t piece;
    deadline_init(piece_tenths, &piece);
    // a frame begun before log-in gets no time beyond the log-in deadline
    const long long login_by =
        connector_login_by_ms(cc, cc_getstate(cc) == ZORVTHREADSTATE_BOUND);
    int result = 0;
    for (;;) {
        // what the buffer holds is taken without a wait
        const int avail = fb->n - fb->rinx;
        if (avail > 0) {
            const char *from = fb->rbuf + fb->rinx;
            int take = std::min(avail, maxlen - (int)vbuf->len);
            bool hit = false;
            if (has_stop) {
                if (const char *p = (const char *)memchr(from, stop, (size_t)avail)) {
                    if (p - from < take) {
                        take = (int)(p - from);
                        hit = true;
                    }
                }
            }
            vbuf_append2(vbuf, from, take);
            fb->rinx += take + (hit ? 1 : 0);
            if (fb->rinx == fb->n)
                fb->rinx = fb->n = 0;
            if (hit || (int)vbuf->len >= maxlen) {
                // without its stop character within maxlen: -1, as fd_read_until
                result = hit || !has_stop ? (int)vbuf->len : -1;
                break;
            }
        }
        if (login_by > 0 && deadline_now_ms() >= login_by) {
            connector_login_overdue(cc, 0);
            result = -2;
            break;
        }
        // A wait of a second at most, so that a stop, a close or a pause
        // of the instance is seen; the frame's own time runs on meanwhile
        // and starts again with each arrival of bytes.
        struct timeval left;
        if (deadline_remains(&piece, &left) != 0) {
            CCLOG(cc, XLOG_WARNING,
                  "%s: %s a frame begun got no further bytes for %d seconds, session ends\n", fn,
                  cc_name(cc), piece_tenths / 10);
            result = -2;
            break;
        }
        deadline_t slice;
        if (left.tv_sec >= 1)
            deadline_init(10, &slice);
        else
            deadline_init_usecs(0, left.tv_usec, &slice);
        if (login_by > 0)
            connector_login_cap(cc, 0, &slice);
        char c;
        errno = 0;
        int n = xbreadt(fb, &c, 1, &slice);
        if (n == 1) {
            deadline_init(piece_tenths, &piece);
            if (has_stop && (unsigned char)c == stop) {
                result = (int)vbuf->len;
                break;
            }
            vbuf_append2(vbuf, &c, 1);
            if ((int)vbuf->len >= maxlen) {
                result = has_stop ? -1 : (int)vbuf->len;
                break;
            }
            continue;
        }
        if (n == -2 || !fd_fb_current(cc->FD, fb) || (cc_getflags(cc) & CC_F_TERMINATE)) {
            result = -2;
            break;
        }
        // a pause for a refresh is no silence of the peer's
        if (errno == EINTR && connector_checkrefresh(cc, 1))
            deadline_init(piece_tenths, &piece);
    }
    fd_fb_release(cc->FD, fb);
    return result;
}

} // extern "C"

std::string cc_remote_ip(connectorchild_t *cc)
{
    std::string ip;
    mutex_lock(cc->userlock);
    if (cc->remoteip)
        ip = cc->remoteip;
    mutex_unlock(cc->userlock);
    return ip;
}
