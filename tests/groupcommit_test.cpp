// ctest-labels: tsan
// Group commit: writers on many threads, each write made once and in a
// group its writer waits for; groups of every size one after another
// through the lists the writing threads keep from group to group; and a
// writer that writes through another group commit of the same kind from
// inside its own group's write.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "groupcommit.h"

namespace {

struct Op {
    int thread = 0;
    int seq = 0;
    int result = 0;  // set by the write: the number of the group
    int written = 0; // times a group wrote it
};

// Every op is written exactly once, by a group that holds its writer's op,
// and a thread's ops reach the groups in the order it made them.
TEST(GroupCommit, EveryWriteOnceInAGroupItsWriterWaitsFor)
{
    zorv::GroupCommit<Op> commits;
    const int threads = 16, per = 400;
    std::mutex groups_lock;
    std::vector<std::vector<std::pair<int, int>>> groups; // under groups_lock
    std::vector<std::thread> ts;
    std::vector<int> bad(threads, 0);
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per; i++) {
                Op op;
                op.thread = t;
                op.seq = i;
                commits.run(&op, [&](const std::vector<Op *> &ops) {
                    std::lock_guard<std::mutex> g(groups_lock);
                    std::vector<std::pair<int, int>> group;
                    for (Op *o : ops) {
                        o->written++;
                        o->result = (int)groups.size() + 1;
                        group.emplace_back(o->thread, o->seq);
                    }
                    groups.push_back(group);
                });
                // its result is set when run returns, by a group of its own
                if (op.written != 1 || op.result == 0)
                    bad[t]++;
            }
        });
    for (auto &th : ts)
        th.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
    std::vector<int> next(threads, 0);
    for (const auto &group : groups)
        for (auto [t, seq] : group)
            ASSERT_EQ(seq, next[t]++) << "thread " << t;
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(next[t], per);
}

// A group's write that makes a write of its own through a second group
// commit of the same kind, on the same thread: both are made, and the
// outer group's list is intact after the inner one.
TEST(GroupCommit, AWriteInsideAGroupsWrite)
{
    zorv::GroupCommit<Op> outer, inner;
    const int threads = 8, per = 200;
    std::atomic<int> broken{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per; i++) {
                Op op;
                op.thread = t;
                op.seq = i;
                outer.run(&op, [&](const std::vector<Op *> &ops) {
                    std::vector<Op *> before = ops;
                    Op nested;
                    inner.run(&nested, [&](const std::vector<Op *> &in) {
                        for (Op *o : in)
                            o->written++;
                    });
                    if (nested.written != 1 || ops != before)
                        broken++;
                    for (Op *o : ops)
                        o->written++;
                });
                if (op.written != 1)
                    broken++;
            }
        });
    for (auto &th : ts)
        th.join();
    EXPECT_EQ(broken.load(), 0);
}

} // namespace
