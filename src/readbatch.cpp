// The batch of one read (see readbatch.h).
#include "readbatch.h"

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
};

thread_local ThreadBatch tb;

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
    if (!readbatch_pending())
        return 0;
    // a thread cancelled half way would leave answers without their
    // entries, or entries queued without being stored
    zorv::NoCancel nc;
    const bool was_current = tb.current;
    tb.current = false;
    std::vector<readbatch_t::Join> joins;
    std::vector<readbatch_t::After> afters;
    joins.swap(tb.batch.joins);
    afters.swap(tb.batch.afters);
    // A phase after a failed one is not committed: a message whose report
    // record could not learn its next hop's id is not stored without it,
    // and a record is not removed for a report that was not stored.
    int rc = 0;
    for (int phase = 0; phase < 3; phase++) {
        const bool failed = rc != 0;
        for (const auto &j : joins) {
            if (j.phase != phase)
                continue;
            if (failed) {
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
    return rc;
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
    if (batch && action)
        batch->afters.push_back({action, a, b});
}

} // extern "C"
