#include "nodepool.h"

#include <cstddef>

#include "memory.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr int SLOTS_PER_BLOCK = 64;

// A slot: the block it belongs to, then the node (or, while free, the
// next free slot of the block).
struct slot_t {
    nodeblock_t *block;
    union {
        slot_t *nextfree;
        void *node[1];
    };
};

constexpr size_t NODE_OFFSET = offsetof(slot_t, node);

// A free slot keeps its link; the rest of the node is off limits, so that
// AddressSanitizer still reports a node used after it was given back.
void poison_free(slot_t *s, int slotsize)
{
    POISON((char *)s + NODE_OFFSET + sizeof(void *), (size_t)slotsize - NODE_OFFSET - sizeof(void *));
}

} // namespace

struct nodeblock_t {
    nodeblock_t *prev; // in pool->partial
    nodeblock_t *next;
    slot_t *free;      // free slots of this block
    int used;          // slots handed out
    void *slots[1];    // SLOTS_PER_BLOCK slots of pool->slotsize bytes
};

namespace {

slot_t *slot_at(nodeblock_t *b, int slotsize, int i)
{
    return (slot_t *)((char *)b->slots + (size_t)i * (size_t)slotsize);
}

void partial_link(nodepool_t *p, nodeblock_t *b)
{
    b->prev = nullptr;
    b->next = p->partial;
    if (p->partial)
        p->partial->prev = b;
    p->partial = b;
}

void partial_unlink(nodepool_t *p, nodeblock_t *b)
{
    if (b->prev)
        b->prev->next = b->next;
    else
        p->partial = b->next;
    if (b->next)
        b->next->prev = b->prev;
    b->prev = b->next = nullptr;
}

nodeblock_t *new_block(int slotsize)
{
    nodeblock_t *b = (nodeblock_t *)zorv_malloc(offsetof(nodeblock_t, slots) +
                                                (size_t)SLOTS_PER_BLOCK * (size_t)slotsize);
    b->prev = b->next = nullptr;
    b->used = 0;
    b->free = nullptr;
    for (int i = SLOTS_PER_BLOCK - 1; i >= 0; i--) {
        slot_t *s = slot_at(b, slotsize, i);
        s->block = b;
        s->nextfree = b->free;
        b->free = s;
        poison_free(s, slotsize);
    }
    return b;
}

// Blocks go back to the allocator unpoisoned: it hands them out again.
void block_free(nodeblock_t *b, int slotsize)
{
    if (b)
        UNPOISON(b->slots, (size_t)SLOTS_PER_BLOCK * (size_t)slotsize);
    zorv_free(b);
}

} // namespace

extern "C" {

void nodepool_init(nodepool_t *pool, int nodesize)
{
    size_t align = alignof(void *);
    size_t size = NODE_OFFSET + (nodesize > 0 ? (size_t)nodesize : 1);
    pool->slotsize = (int)((size + align - 1) / align * align);
    pool->current = pool->partial = pool->idle = nullptr;
}

void *nodepool_alloc(nodepool_t *pool)
{
    nodeblock_t *b = pool->current;
    if (!b || !b->free) {
        // a used-up current block is in no list until a node comes back
        if (pool->idle) {
            b = pool->idle;
            pool->idle = nullptr;
        } else if (pool->partial) {
            b = pool->partial;
            partial_unlink(pool, b);
        } else {
            b = new_block(pool->slotsize);
        }
        pool->current = b;
    }
    slot_t *s = b->free;
    b->free = s->nextfree;
    b->used++;
    UNPOISON((char *)s + NODE_OFFSET, (size_t)pool->slotsize - NODE_OFFSET);
    return s->node;
}

void nodepool_free(nodepool_t *pool, void *node)
{
    if (!node)
        return;
    slot_t *s = (slot_t *)((char *)node - NODE_OFFSET);
    nodeblock_t *b = s->block;
    bool was_full = !b->free;
    s->nextfree = b->free;
    b->free = s;
    poison_free(s, pool->slotsize);
    b->used--;
    if (b == pool->current)
        return;
    if (b->used == 0) {
        // with more than one slot per block it got a hole before: partial
        if (!was_full)
            partial_unlink(pool, b);
        if (!pool->idle)
            pool->idle = b;
        else
            block_free(b, pool->slotsize);
        return;
    }
    if (was_full)
        partial_link(pool, b);
}

void nodepool_destroy(nodepool_t *pool)
{
    while (nodeblock_t *b = pool->partial) {
        partial_unlink(pool, b);
        block_free(b, pool->slotsize);
    }
    block_free(pool->current, pool->slotsize);
    block_free(pool->idle, pool->slotsize);
    pool->current = pool->idle = nullptr;
}

} // extern "C"
