/* Fixed-size node storage for the list implementations.
 *
 * Nodes are carved out of blocks. A queue that one thread fills and another
 * empties would otherwise pay a malloc and a cross-thread free per item,
 * inside the list's lock. New nodes come from the current block until it
 * is used up, then from a wholly free block (in a queue: one the consumer
 * has finished with, so the two sides do not work on the same block), then
 * from a block with holes, and only then from a new block. A wholly free
 * block is given back at once unless it is the one kept for the next
 * allocations. No locking: the owner's lock covers the pool. */
#ifndef ZORV_NODEPOOL_H
#define ZORV_NODEPOOL_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct nodeblock_t nodeblock_t;

typedef struct nodepool_t {
    int slotsize;          /* bytes per node slot, its block pointer included */
    nodeblock_t *current;  /* the block new nodes are taken from */
    nodeblock_t *partial;  /* other blocks with free and used nodes */
    nodeblock_t *idle;     /* one wholly free block kept */
} nodepool_t;

void nodepool_init(nodepool_t *pool, int nodesize);
/* an uninitialised node of nodesize bytes, aligned for any type */
void *nodepool_alloc(nodepool_t *pool);
void nodepool_free(nodepool_t *pool, void *node);
/* Gives the remaining blocks back; every node must have been freed. */
void nodepool_destroy(nodepool_t *pool);

ZORV_END_DECLS

#endif
