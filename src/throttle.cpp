#include "throttle.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <pthread.h>
#include <string>

#include "accesstype.h"
#include "confutils.h"
#include "connector.h"
#include "dynconf3.h"
#include "log.h"
#include "memory.h"
#include "vbuf.h"
#include "thread.h"

namespace {

int monotonic_clock(struct timeval *now)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    now->tv_sec = ts.tv_sec;
    now->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
    return 0;
}

std::atomic<throttle_clock_t> clock_seam{monotonic_clock};

// The throttle's lock is held across the sleep, which is a cancellation
// point: a cancelled thread must not leave the lock behind.
using zorv::NoCancel;

const char *cc_label(const connectorchild_t *cc)
{
    return cc->nameno ? cc->nameno : "(<unknown>,-1)";
}

// How often a session's wait looks whether its session is being closed.
constexpr int kClosingLookMs = 10;

// A session being closed (lingering, aborted or told to end its thread)
// takes no more time of its client: the message in hand passes at once, so
// that its answer goes out with the close, not a throttle's period after it.
bool closing(connectorchild_t *cc)
{
    return cc && (cc_getflags(cc) & (CC_F_LINGER | CC_F_ABORT | CC_F_TERMINATE)) != 0;
}

struct timespec plus_ms(struct timespec t, long ms)
{
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Sleeps the whole delay, or until the session of the message (cc, none for
// a caller without one) is being closed; a signal does not let the message
// pass early. The milliseconds slept. The caller has handed on what its
// thread holds for others already (see throttle_check): nothing of that is
// done under the throttle's lock.
int sleep_ms(int ms, connectorchild_t *cc)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // without a session the wait is one sleep
    const int step = cc ? kClosingLookMs : ms;
    for (int slept = 0; slept < ms;) {
        if (closing(cc))
            return slept;
        slept = std::min(ms, slept + step);
        const struct timespec next = plus_ms(start, slept);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    return ms;
}

throttle1_t **ring_of(throttle_t *t, int type)
{
    return type == THROTTLETYPE_RECEIVE ? &t->throttle_in : &t->throttle_out;
}

// Milliseconds a message passing at now waits: the time left of the
// period since the slot of the message max positions earlier (the next
// slot), 0 for an empty slot; *d gets now less that slot in microseconds
// (its seconds and microseconds of the same sign). Nothing is recorded.
int64_t delay_of(const throttle1_t *t1, const struct timeval *now, int64_t *d)
{
    const struct timeval *slot = &t1->times[t1->next];
    *d = 0;
    if (slot->tv_sec == 0 && slot->tv_usec == 0)
        return 0;
    *d = ((int64_t)now->tv_sec - slot->tv_sec) * 1000000 + ((int64_t)now->tv_usec - slot->tv_usec);
    const int64_t dsec = *d / 1000000;
    const int64_t dusec = *d % 1000000;
    int64_t delay = 0;
    if (dsec < t1->period)
        delay = (t1->period - dsec) * 1000 - dusec / 1000;
    // a slot can lie ahead only by what earlier delays added, which is
    // bounded by the period; the clamp only guards the int
    return delay > INT_MAX ? INT_MAX : delay;
}

// Replaces the ring of one direction with one for speed (0 or more).
void replace_ring(throttle_t *t, int type, int speed)
{
    throttle1_t **slot = ring_of(t, type);
    throttle1_free(*slot);
    *slot = throttle1_create(speed);
}

} // namespace

extern "C" {

void throttle_set_clock(throttle_clock_t clock)
{
    clock_seam.store(clock ? clock : monotonic_clock);
}

// ==== one direction ====================================================================

throttle1_t *throttle1_create(int mps)
{
    if (mps > THROTTLE_MAX_SPEED || mps < 0)
        return nullptr;
    throttle1_t *t1 = (throttle1_t *)zorv_calloc(1, sizeof *t1);
    if (mps == 0) {
        t1->max = 1;
        t1->period = 2;
    } else {
        t1->max = mps;
        t1->period = 1;
    }
    t1->times = (struct timeval *)zorv_calloc((size_t)t1->max, sizeof *t1->times);
    return t1;
}

void throttle1_free(throttle1_t *t1)
{
    if (!t1)
        return;
    zorv_free(t1->times);
    zorv_free(t1);
}

void throttle1_increase_time(struct timeval *tv, int ms)
{
    if (!tv || ms <= 0)
        return;
    int64_t usec = (int64_t)tv->tv_usec + (int64_t)ms * 1000;
    tv->tv_sec += (time_t)(usec / 1000000);
    tv->tv_usec = (suseconds_t)(usec % 1000000);
}

int throttle1_pause_required(throttle1_t *t1, const struct timeval *now)
{
    if (!t1 || !now)
        return 0;
    int ix = t1->next;
    int64_t d = 0;
    const int64_t delay = delay_of(t1, now, &d);
    t1->next = (t1->next + 1) % t1->max;
    struct timeval *slot = &t1->times[ix];
    xlog(XLOG_DEBUG2,
         "%s: current ix %d next ix %d oldest %ld.%06ld now is %ld.%06ld => diff is %ld.%06ld "
         "period %d => delay %d\n",
         "throttle1_pause_required", ix, t1->next, (long)slot->tv_sec, (long)slot->tv_usec,
         (long)now->tv_sec, (long)now->tv_usec, (long)(d / 1000000), (long)(d % 1000000),
         t1->period, (int)delay);
    *slot = *now;
    throttle1_increase_time(slot, (int)delay);
    return (int)delay;
}

// ==== throttles ========================================================================

throttle_t *throttle_create0(void)
{
    throttle_t *t = (throttle_t *)zorv_calloc(1, sizeof *t);
    t->lock = mutex_create_spinlock2("throttle_create0");
    vbuf_init0(&t->typebuf);
    return t;
}

throttle_t *throttle_create(int speed_in, int speed_out)
{
    if (speed_in == -1 && speed_out == -1)
        return nullptr;
    throttle_t *t = throttle_create0();
    throttle_setspeed2(t, speed_in, speed_out);
    return t;
}

void throttle_setspeed2(throttle_t *t, int speed_in, int speed_out)
{
    if (!t)
        return;
    mutex_lock(t->lock);
    if (speed_in >= 0)
        replace_ring(t, THROTTLETYPE_RECEIVE, speed_in);
    if (speed_out >= 0)
        replace_ring(t, THROTTLETYPE_SEND, speed_out);
    mutex_unlock(t->lock);
}

throttle_t *throttle_setspeed(throttle_t *t, int type, int speed)
{
    if (!t)
        t = throttle_create0();
    mutex_lock(t->lock);
    replace_ring(t, type, speed);
    mutex_unlock(t->lock);
    return t;
}

throttle_t *throttle_update(throttle_t *t, int speed_in, int speed_out)
{
    if (!t)
        t = throttle_create0();
    mutex_lock(t->lock);
    const int types[2] = {THROTTLETYPE_RECEIVE, THROTTLETYPE_SEND};
    const int speeds[2] = {speed_in, speed_out};
    for (int i = 0; i < 2; i++) {
        if (speeds[i] < 0)
            continue;
        throttle1_t *t1 = *ring_of(t, types[i]);
        // the ring keeps its time stamps when its size stays
        if (!t1 || t1->max != speeds[i])
            replace_ring(t, types[i], speeds[i]);
    }
    mutex_unlock(t->lock);
    return t;
}

int throttle_getspeed(throttle_t *t, int type)
{
    if (!t)
        return -1;
    mutex_lock(t->lock);
    throttle1_t *t1 = *ring_of(t, type);
    int speed = t1 ? t1->max : -1;
    mutex_unlock(t->lock);
    return speed;
}

void throttle_destroy(throttle_t *t)
{
    if (!t)
        return;
    throttle_log_reset(t);
    throttle1_free(t->throttle_in);
    throttle1_free(t->throttle_out);
    mutex_destroy(t->lock);
    vbuf_freeptr(&t->typebuf);
    zorv_free(t);
}

void throttle_free(throttle_t *t)
{
    throttle_destroy(t);
}

void throttle_build_typebuf(vbuf_t *label, const char *connectorname, const char *username)
{
    if (!label)
        return;
    if (connectorname) {
        vbuf_append(label, "connector:");
        vbuf_append(label, connectorname);
    } else {
        vbuf_append(label, "user:");
        vbuf_append(label, username ? username : "");
    }
}

void throttle_log_reset(throttle_t *t)
{
    if (!t || t->throttle_state != THROTTLE_LOGGED)
        return;
    xlog(XLOG_INFO, "%s: sustained throttling reset (type=%s), active for %ld secs, %d messages\n",
         "throttle_log_reset", vbuf_notnull(&t->typebuf),
         (long)(t->throttle_last - t->throttle_start + 1), t->throttle_count);
    t->throttle_state = THROTTLE_NOT;
}

} // extern "C"

namespace {

// throttle_check for a message of session cc (none: of no session), whose
// wait ends when the session is being closed
void check(throttle_t *t, int type, const char *connectorname, const char *username,
           connectorchild_t *cc)
{
    if (!t)
        return;
    NoCancel nc;
    // The lock is held across the sleep: the threads of one throttle pass
    // one at a time. A thread that is to wait, for the lock or for its own
    // delay, first lets go what it holds for others (thread_before_wait: a
    // session commits the read it is in the middle of and hands its answers
    // on), outside the lock: held, they would wait for every session
    // queued at the lock, not for their own pass. A thread that passes at
    // once keeps its read whole.
    bool handed_on = false;
    if (!mutex_trylock(t->lock)) {
        thread_before_wait();
        handed_on = true;
        mutex_lock(t->lock);
    }
    const throttle_clock_t clock = clock_seam.load(std::memory_order_relaxed);
    throttle1_t *t1 = *ring_of(t, type);
    struct timeval now;
    if (!t1 || clock(&now) != 0) {
        mutex_unlock(t->lock);
        return;
    }
    int64_t d;
    if (!handed_on && delay_of(t1, &now, &d) > 0) {
        mutex_unlock(t->lock);
        thread_before_wait();
        mutex_lock(t->lock);
        // (the ring may have been replaced meanwhile)
        t1 = *ring_of(t, type);
        if (!t1 || clock(&now) != 0) {
            mutex_unlock(t->lock);
            return;
        }
    }
    int delay = throttle1_pause_required(t1, &now);
    if (delay <= 0) {
        // A free pass ends a warned episode. An episode not yet warned ends
        // only when the pass comes more than a period after the last delayed
        // message: a client that keeps a window outstanding gets a free pass
        // now and then while it is held back, and resetting on each of them
        // would never let the sustained warning come.
        if (t->throttle_state == THROTTLE_LOGGED)
            throttle_log_reset(t);
        else if (t->throttle_state == THROTTLE_ACTIVE && now.tv_sec - t->throttle_last > t1->period)
            t->throttle_state = THROTTLE_NOT;
        mutex_unlock(t->lock);
        return;
    }
    if (t->typebuf.len == 0)
        throttle_build_typebuf(&t->typebuf, connectorname, username);
    xlog(XLOG_DEBUG2, "%s: throttle %p type %d sleeps %d ms\n", "throttle_check", (void *)t, type,
         delay);
    if (t->throttle_state == THROTTLE_NOT) {
        t->throttle_start = now.tv_sec;
        t->throttle_state = THROTTLE_ACTIVE;
        t->throttle_count = 0;
        xlog(XLOG_DEBUG2, "%s: throttle %p activated at %ld\n", "throttle_check", (void *)t,
             (long)now.tv_sec);
    } else if (t->throttle_state == THROTTLE_ACTIVE) {
        long limit = dynconf3_get_long_value(nullptr, CONF_THROTTLE_WARNING_LIMIT, 10);
        if (now.tv_sec - t->throttle_start >= limit) {
            xlog(XLOG_WARNING, "%s: sustained (>%d secs) throttling active (type=%s)\n",
                 "throttle_check", (int)limit, vbuf_notnull(&t->typebuf));
            t->throttle_state = THROTTLE_LOGGED;
        }
    }
    t->throttle_count++;
    t->throttle_last = now.tv_sec;
    const int slept = sleep_ms(delay, cc);
    mutex_unlock(t->lock);
    if (slept < delay)
        xlog_cb([](const void *obj, int flags) {
            return connectorchild_logcheck((const connectorchild_t *)obj, flags);
        }, cc, nullptr, XLOG_DEBUG, "%s: %s closing, its wait ends after %d of %d ms\n",
                "throttle_check", cc_label(cc), slept, delay);
}

} // namespace

extern "C" {

void throttle_check(throttle_t *t, int type, const char *connectorname, const char *username)
{
    check(t, type, connectorname, username, nullptr);
}

void throttle_control(throttle_t *t, int type, const char *connectorname)
{
    throttle_check(t, type, connectorname, nullptr);
}

void throttle_control_cc(connectorchild_t *cc)
{
    if (!cc)
        return;
    xlog_cb([](const void *obj, int flags) {
        return connectorchild_logcheck((const connectorchild_t *)obj, flags);
    }, cc, nullptr, XLOG_DEBUG2, "%s: %s enter\n", "throttle_control_cc", cc_label(cc));
    // The account's throttle is taken under the locks and checked without
    // them: its wait must not hold up the account's other sessions.
    throttle_t *user_throttle = nullptr;
    std::string user;
    mutex_lock(cc->userlock);
    accessuser_t *au = cc->au;
    if (au) {
        mutex_lock(au->lock);
        user_throttle = au->throttle;
        if (au->user)
            user = au->user;
        mutex_unlock(au->lock);
    }
    mutex_unlock(cc->userlock);
    if (user_throttle)
        check(user_throttle, THROTTLETYPE_RECEIVE, nullptr, user.c_str(), cc);
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    if (conf && conf->throttle)
        check(conf->throttle, THROTTLETYPE_RECEIVE, c->name, nullptr, cc);
}

} // extern "C"
