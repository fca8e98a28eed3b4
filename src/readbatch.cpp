// The batch of one read (see readbatch.h).
#include "readbatch.h"

#include <time.h>

#include <vector>

#include "thread.h"

struct readbatch_t {
    struct Join {
        readbatch_commit_t commit;
        void *arg;
        int phase; // early 0, plain 1, late 2
        readbatch_drop_t drop;
    };
    struct After {
        readbatch_after_t action;
        void *a, *b;
    };
    std::vector<Join> joins;
    std::vector<After> afters;
};

namespace {

struct ThreadBatch {
    readbatch_t batch;
    bool open = false;
    bool current = false;
    // a commit made before the read ended failed (readbatch_fail)
    bool failed = false;
    // when the first action held since the last commit was queued; -1
    // while none is held
    long long held_since_ms = -1;
};

thread_local ThreadBatch tb;

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

extern "C" {

readbatch_t *readbatch_current(void)
{
    return tb.current ? &tb.batch : nullptr;
}

void readbatch_open(void)
{
    tb.open = true;
}

void readbatch_resume(void)
{
    tb.current = tb.open;
}

void readbatch_pause(void)
{
    tb.current = false;
}

int readbatch_pending(void)
{
    return tb.open && (!tb.batch.joins.empty() || !tb.batch.afters.empty());
}

int readbatch_commit(void)
{
    // A read that failed part of the way stays failed: the rest of it is
    // not answered either, and the session ends.
    const bool failed = tb.failed;
    tb.failed = false;
    if (!readbatch_pending())
        return failed ? -1 : 0;
    // a thread cancelled half way would leave answers without their
    // entries, or entries queued without being stored
    zorv::NoCancel nc;
    // not current while committing: what the commit's own work writes is
    // written at once, and a wait inside it commits nothing again
    const bool was_current = tb.current;
    tb.current = false;
    tb.held_since_ms = -1;
    std::vector<readbatch_t::Join> joins;
    std::vector<readbatch_t::After> afters;
    joins.swap(tb.batch.joins);
    afters.swap(tb.batch.afters);
    // A phase after a failed one is not committed: a message whose report
    // record could not learn its next hop's id is not stored without it,
    // and a record is not removed for a report that was not stored. A
    // commit that failed at a wait earlier in the read counts as such a
    // phase: the read's answers are already told it failed.
    int rc = failed ? -1 : 0;
    for (int phase = 0; phase < 3; phase++) {
        const bool failed_before = rc != 0;
        for (const auto &j : joins) {
            if (j.phase != phase)
                continue;
            if (failed_before) {
                if (j.drop)
                    j.drop(j.arg);
            } else if (j.commit(j.arg) != 0) {
                rc = -1;
            }
        }
    }
    for (const auto &a : afters)
        a.action(a.a, a.b, rc == 0 ? 1 : 0);
    // the vectors' room serves the next batch
    joins.clear();
    afters.clear();
    if (tb.batch.joins.empty() && tb.batch.afters.empty()) {
        tb.batch.joins.swap(joins);
        tb.batch.afters.swap(afters);
    }
    tb.current = was_current;
    return rc;
}

int readbatch_close(void)
{
    int rc = readbatch_commit();
    tb.open = false;
    tb.current = false;
    tb.failed = false;
    return rc;
}

void readbatch_fail(void)
{
    if (tb.open)
        tb.failed = true;
}

int readbatch_failed(void)
{
    return tb.failed ? 1 : 0;
}

long readbatch_held_ms(void)
{
    if (!tb.open || tb.held_since_ms < 0)
        return -1;
    return (long)(now_ms() - tb.held_since_ms);
}

void readbatch_join(readbatch_t *batch, readbatch_commit_t commit, void *arg)
{
    if (batch && commit)
        batch->joins.push_back({commit, arg, 1, nullptr});
}

void readbatch_join_early(readbatch_t *batch, readbatch_commit_t commit, void *arg)
{
    if (batch && commit)
        batch->joins.push_back({commit, arg, 0, nullptr});
}

void readbatch_join_late(readbatch_t *batch, readbatch_commit_t commit, void *arg)
{
    if (batch && commit)
        batch->joins.push_back({commit, arg, 2, nullptr});
}

void readbatch_on_drop(readbatch_t *batch, readbatch_commit_t commit, void *arg,
                       readbatch_drop_t drop)
{
    if (!batch)
        return;
    for (auto &j : batch->joins)
        if (j.commit == commit && j.arg == arg)
            j.drop = drop;
}

int readbatch_joined(readbatch_t *batch, readbatch_commit_t commit, void *arg)
{
    if (!batch)
        return 0;
    for (const auto &j : batch->joins)
        if (j.commit == commit && j.arg == arg)
            return 1;
    return 0;
}

void readbatch_after(readbatch_t *batch, readbatch_after_t action, void *a, void *b)
{
    if (!batch || !action)
        return;
    if (batch == &tb.batch && batch->afters.empty())
        tb.held_since_ms = now_ms();
    batch->afters.push_back({action, a, b});
}

} // extern "C"
