#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "nodepool.h"

namespace {

// Nodes are distinct, aligned for pointers and writable over their whole
// size; freeing them all and destroying the pool leaks nothing (LSan).
TEST(NodePool, NodesAreDistinctAndUsable)
{
    for (int size : {1, 8, 24, 40, 100}) {
        SCOPED_TRACE(size);
        nodepool_t p;
        nodepool_init(&p, size);
        std::vector<unsigned char *> nodes;
        for (int i = 0; i < 1000; i++) {
            auto *n = (unsigned char *)nodepool_alloc(&p);
            ASSERT_EQ((uintptr_t)n % alignof(void *), 0u);
            std::fill(n, n + size, (unsigned char)i);
            nodes.push_back(n);
        }
        std::set<unsigned char *> unique(nodes.begin(), nodes.end());
        EXPECT_EQ(unique.size(), nodes.size());
        for (int i = 0; i < 1000; i++)
            for (int k = 0; k < size; k++)
                ASSERT_EQ(nodes[i][k], (unsigned char)i) << "a neighbour overwrote node " << i;
        for (auto *n : nodes)
            nodepool_free(&p, n);
        nodepool_destroy(&p);
    }
}

// A queue pattern (free the oldest, take a new one) runs in a bounded
// number of blocks however many nodes pass through.
TEST(NodePool, QueueReusesItsBlocks)
{
    nodepool_t p;
    nodepool_init(&p, 24);
    std::vector<void *> queue;
    for (int i = 0; i < 500; i++)
        queue.push_back(nodepool_alloc(&p));
    std::set<void *> addresses(queue.begin(), queue.end());
    for (int i = 0; i < 200000; i++) {
        nodepool_free(&p, queue.front());
        queue.erase(queue.begin());
        void *n = nodepool_alloc(&p);
        queue.push_back(n);
        addresses.insert(n);
    }
    // 500 live nodes need 8 blocks of 64; allow the current and the idle one
    EXPECT_LE(addresses.size(), 10u * 64u);
    for (void *n : queue)
        nodepool_free(&p, n);
    nodepool_destroy(&p);
}

// Random frees leave holes that later allocations fill before new blocks
// are taken.
TEST(NodePool, HolesAreFilledFirst)
{
    nodepool_t p;
    nodepool_init(&p, 40);
    std::mt19937 rng(7);
    std::vector<void *> live;
    std::set<void *> ever;
    for (int i = 0; i < 2000; i++) {
        live.push_back(nodepool_alloc(&p));
        ever.insert(live.back());
    }
    for (int round = 0; round < 50; round++) {
        std::shuffle(live.begin(), live.end(), rng);
        for (int i = 0; i < 1000; i++) {
            nodepool_free(&p, live.back());
            live.pop_back();
        }
        for (int i = 0; i < 1000; i++) {
            live.push_back(nodepool_alloc(&p));
            ever.insert(live.back());
        }
    }
    // never more than the blocks 2000 nodes need, plus the spare ones
    EXPECT_LE(ever.size(), (2000u / 64u + 3u) * 64u);
    for (void *n : live)
        nodepool_free(&p, n);
    nodepool_destroy(&p);
}

#ifdef __SANITIZE_ADDRESS__
TEST(NodePoolDeathTest, UseAfterFreeIsStillReported)
{
    nodepool_t p;
    nodepool_init(&p, 32);
    long *n = (long *)nodepool_alloc(&p);
    void *other = nodepool_alloc(&p); // keeps the block in use
    nodepool_free(&p, n);
    EXPECT_DEATH({ n[2] = 1; }, "use-after-poison");
    nodepool_free(&p, other);
    nodepool_destroy(&p);
}
#endif

} // namespace
