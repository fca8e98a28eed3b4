/* Group commit: writers of one store that find a write under way queue
 * theirs behind it; the writer that finds none makes every write queued
 * at that moment in one go, in order of arrival, and hands the queue on to
 * the first writer that came in meanwhile before it wakes the writers of
 * its group. Each writer returns only once its own write is made: the
 * store sees one write a group, and a writer sleeps at most once instead
 * of queueing on the store's lock and waking under it. */
#ifndef ZORV_GROUPCOMMIT_H
#define ZORV_GROUPCOMMIT_H

#ifdef __cplusplus
#include <cerrno>
#include <mutex>
#include <semaphore.h>
#include <vector>

#include "thread.h"

namespace zorv {

template <class Op>
class GroupCommit {
public:
    /* Makes op's write with those queued beside it: write_all(ops) gets
     * them in order of arrival, op among them, and sets each one's result
     * before it returns; run returns once op's result is set. */
    template <class WriteAll>
    void run(Op *op, WriteAll &&write_all)
    {
        // a writer that went away would leave its slot queued on a stack
        // that is gone
        NoCancel nc;
        Slot self;
        self.op = op;
        sem_init(&self.done, 0, 0);
        bool leading;
        {
            std::lock_guard<std::mutex> g(lock_);
            queue_.push_back(&self);
            leading = !writing_;
            writing_ = true;
        }
        if (!leading) {
            while (sem_wait(&self.done) != 0 && errno == EINTR) {
            }
            // lead is read only once posted, which orders it after the
            // write of it
            if (!self.lead) {
                sem_destroy(&self.done);
                return;
            }
        }
        // this writer writes the queue as it is now, its own op among it;
        // the queue takes the room of the list this thread emptied last
        // (a writer that writes again from inside write_all finds none
        // kept and makes its own)
        std::vector<Slot *> slots = std::move(kept_slots());
        std::vector<Op *> ops = std::move(kept_ops());
        slots.clear();
        ops.clear();
        {
            std::lock_guard<std::mutex> g(lock_);
            slots.swap(queue_);
        }
        ops.reserve(slots.size());
        for (Slot *s : slots)
            ops.push_back(s->op);
        write_all(ops);
        // the next group's write does not wait for this group's wake-ups
        Slot *next = nullptr;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (queue_.empty()) {
                writing_ = false;
            } else {
                next = queue_.front();
                next->lead = true;
            }
        }
        if (next)
            sem_post(&next->done);
        // a woken writer may return and take its slot with it at once
        for (Slot *s : slots)
            if (s != &self)
                sem_post(&s->done);
        sem_destroy(&self.done);
        slots.clear();
        ops.clear();
        kept_slots() = std::move(slots);
        kept_ops() = std::move(ops);
    }

private:
    struct Slot {
        Op *op = nullptr;
        bool lead = false;
        sem_t done;
    };
    // the lists a thread last wrote a group with, kept with their room for
    // its next group
    static std::vector<Slot *> &kept_slots()
    {
        static thread_local std::vector<Slot *> kept;
        return kept;
    }
    static std::vector<Op *> &kept_ops()
    {
        static thread_local std::vector<Op *> kept;
        return kept;
    }
    std::mutex lock_;
    std::vector<Slot *> queue_; // under lock_
    bool writing_ = false;      // under lock_: a writer is writing a group
};

} // namespace zorv
#endif

#endif
