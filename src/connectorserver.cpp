// Stand-in of the session closing module (see connectorserver.h): the
// walkers that count instances while all connectors close. The reader
// join and the release of logout records come with the module's own issue.
#include "connectorserver.h"

#include "connectorout.h"

#include "log.h"

namespace {

// Callbacks that take one connector instance and a tally the caller owns, passed as a void
// pointer. They copy the fields they need under the instance's locks, release them, then decide
// and log on the copies. Tallies are only ever added to, without a lock, so the caller must
// initialise them and not run calls on the same tally in parallel.
int cc_logcb(const void *obj, int flags)
{
    return connectorchild_logcheck((const connectorchild_t *)obj, flags);
}

const char *cc_name(const connectorchild_t *cc)
{
    return cc && cc->nameno ? cc->nameno : "(<unknown>,-1)";
}

#define CCLOG(cc, level, ...) xlog_cb(cc_logcb, (cc), nullptr, (level), __VA_ARGS__)

// An idle or failed thread still counts as live here.
bool live(thread_state_t s)
{
    return s != ZORVTHREADSTATE_NULL && s != ZORVTHREADSTATE_DEAD;
}

} // namespace

extern "C" {

void cc_count_outstanding(connectorchild_t *cc, void *arg)
{
    int *count = (int *)arg;
    // Either pause flag alone is enough to leave the instance's sent operations out of the sum.
    if (!cc || !count || (cc_getflags(cc) & (CC_F_PAUSED_WORKER | CC_F_PAUSED_READER)))
        return;
    mutex_lock(cc->opssent_lock);
    int n = opsent_table_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    if (n > 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s opssent %d\n", "cc_count_outstanding", cc_name(cc), n);
        *count += n;
    }
}

void connectorchild_closeall2(connectorchild_t *cc, void *arg)
{
    connector_closing_t *ctx = (connector_closing_t *)arg;
    // The initiator is left out so that its own session does not add to the count.
    if (!cc || !ctx || cc == ctx->initiator)
        return;
    mutex_lock(cc->threadlock);
    thread_state_t state = cc->threadstate;
    thread_state_t rstate = cc->readerthreadstate;
    int flags = cc->flags;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter state 0x%02x reader state 0x%02x flags 0x%02x\n",
          "connectorchild_closeall2", cc_name(cc), state, rstate, flags);
    bool up = state == ZORVTHREADSTATE_CONNECTED || state == ZORVTHREADSTATE_BOUND;
    // With the worker paused but a requested reader pause not yet reached, the instance is not
    // parked and still counts.
    bool parked = (flags & CC_F_PAUSED_WORKER) &&
                  (!(flags & CC_F_PAUSE_READER) || (flags & CC_F_PAUSED_READER));
    if (up && !(flags & CC_F_WAIT_LEADER) && !parked) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not idle yet\n", "connectorchild_closeall2", cc_name(cc));
        ctx->count++;
    }
}

void cc_countalive(connectorchild_t *cc, void *arg)
{
    int *count = (int *)arg;
    if (!cc || !count)
        return;
    mutex_lock(cc->threadlock);
    thread_state_t state = cc->threadstate;
    thread_state_t rstate = cc->readerthreadstate;
    int flags = cc->flags;
    mutex_unlock(cc->threadlock);
    // Taken only after threadlock is released, so the two never nest; the pointer may be newer
    // than the states.
    mutex_lock(cc->readerlock);
    bool reader = cc->readerthread != nullptr;
    mutex_unlock(cc->readerlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s state %d readerstate %d flags 0x%04x\n", "cc_countalive",
          cc_name(cc), state, rstate, flags);
    // One sign of life suffices: two dead states with a reader pointer still set count as alive.
    bool alive = true;
    if (live(state))
        CCLOG(cc, XLOG_DEBUG2, "%s: %s is in state 0x%04x -> alive\n", "cc_countalive",
              cc_name(cc), state);
    else if (live(rstate))
        CCLOG(cc, XLOG_DEBUG2, "%s: %s reader is in state 0x%04x -> alive\n", "cc_countalive",
              cc_name(cc), rstate);
    else if (reader)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s reader thread pointer not NULL -> alive\n",
              "cc_countalive", cc_name(cc));
    else
        alive = false;
    if (alive) {
        (*count)++;
        cc_signalone(cc, nullptr);
    }
}

} // extern "C"
