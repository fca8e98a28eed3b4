/*
 * Implements a doubly linked list of item pointers, sorted when it has a compare function and
 * unsorted otherwise. ll_register builds the empty list and fills the function table of a list_t,
 * through which list.cpp reaches the rest. Insertions pick a position and leave the links to
 * link_before or link_after, while extractions find a node and pass it to unlink_node. No function
 * here takes a lock: apart from destruction, the calls from list.cpp run under its per-operation
 * lock.
 */
#include "ll.h"

#include "memory.h"

namespace {

inline ll_t *as_ll(void *impl)
{
    return (ll_t *)impl;
}

llnode_t *new_node(void *item)
{
    llnode_t *n = (llnode_t *)zorv_malloc(sizeof(llnode_t));
    n->prev = n->next = nullptr;
    n->data = item;
    return n;
}

// Links n before `before`; at the tail when before is NULL.
void link_before(ll_t *l, llnode_t *n, llnode_t *before)
{
    n->next = before;
    // Read before->prev before it is overwritten below; in the other order n would end up as its
    // own predecessor.
    n->prev = before ? before->prev : l->tail;
    if (n->prev)
        n->prev->next = n;
    else
        l->head = n;
    if (before)
        before->prev = n;
    else
        l->tail = n;
    l->size++;
}

// Links n after `after`; at the head when after is NULL.
void link_after(ll_t *l, llnode_t *n, llnode_t *after)
{
    n->prev = after;
    n->next = after ? after->next : l->head;
    if (n->next)
        n->next->prev = n;
    else
        l->tail = n;
    if (after)
        after->next = n;
    else
        l->head = n;
    l->size++;
}

// Frees the node, not the item, and hands the item back.
void *unlink_node(ll_t *l, llnode_t *n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        l->head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        l->tail = n->prev;
    l->size--;
    void *item = n->data;
    zorv_free(n);
    return item;
}

// Linear search from the head, also in a sorted list. Without a compare function the key must be
// the stored pointer itself, not an equal item.
llnode_t *find_node(ll_t *l, const void *key)
{
    for (llnode_t *n = l->head; n; n = n->next) {
        if (l->compare ? l->compare(n->data, key) == 0 : n->data == key)
            return n;
    }
    return nullptr;
}

llnode_t *find_node_by(ll_t *l, list_find_func_t pred, const void *arg)
{
    for (llnode_t *n = l->head; n; n = n->next)
        if (!pred || pred(n->data, arg))
            return n;
    return nullptr;
}

// Without a release function the items go to zorv_free, so they must then come from the matching
// allocator.
void ll_destroy(void *impl, list_destroy_func_t release)
{
    ll_t *l = as_ll(impl);
    llnode_t *n = l->head;
    while (n) {
        llnode_t *next = n->next;
        if (release)
            release(n->data);
        else
            zorv_free(n->data);
        zorv_free(n);
        n = next;
    }
    zorv_free(l);
}

int ll_size(void *impl)
{
    return as_ll(impl)->size;
}

// Stops at the first item not smaller than the new one: 5 put into 3, 5, 5, 8 lands before the
// first 5. An unsorted list gets it at the head, so ll_extractfirst returns the newest first.
int ll_insert(void *impl, void *item)
{
    ll_t *l = as_ll(impl);
    llnode_t *at = l->head;
    if (l->compare)
        while (at && l->compare(item, at->data) > 0)
            at = at->next;
    link_before(l, new_node(item), at);
    return 1;
}

// Walks back from the tail, so 5 put into 3, 5, 5, 8 lands after the second 5. Unsorted, it
// appends, which gives first-in, first-out order with ll_extractfirst.
int ll_insertx(void *impl, void *item)
{
    ll_t *l = as_ll(impl);
    llnode_t *at = l->tail;
    if (l->compare)
        while (at && l->compare(item, at->data) < 0)
            at = at->prev;
    link_after(l, new_node(item), at);
    return 1;
}

void *ll_extractfirst(void *impl)
{
    ll_t *l = as_ll(impl);
    return l->head ? unlink_node(l, l->head) : nullptr;
}

void ll_foreach(void *impl, list_foreach_func_t func, void *arg)
{
    if (!func)
        return;
    // n->next is read after func returns, so func must not remove the item's node.
    for (llnode_t *n = as_ll(impl)->head; n; n = n->next)
        func(n->data, arg);
}

void *ll_xsearch(void *impl, list_find_func_t pred, const void *arg)
{
    llnode_t *n = find_node_by(as_ll(impl), pred, arg);
    return n ? n->data : nullptr;
}

void *ll_find(void *impl, const void *key)
{
    llnode_t *n = find_node(as_ll(impl), key);
    return n ? n->data : nullptr;
}

void *ll_extract(void *impl, const void *key)
{
    ll_t *l = as_ll(impl);
    llnode_t *n = find_node(l, key);
    return n ? unlink_node(l, n) : nullptr;
}

void *ll_extractbyfunc(void *impl, list_find_func_t pred, const void *arg)
{
    ll_t *l = as_ll(impl);
    llnode_t *n = find_node_by(l, pred, arg);
    return n ? unlink_node(l, n) : nullptr;
}

pbuf_t *ll_extractall(void *impl, list_extract_func_t pred, void *arg)
{
    ll_t *l = as_ll(impl);
    pbuf_t *out = nullptr;
    llnode_t *n = l->head;
    while (n) {
        llnode_t *next = n->next;
        if (!pred || pred(n->data, arg)) {
            // Created at the first match, so the result is NULL when nothing was taken;
            // list_extractall wakes waiters only for a non-NULL result.
            if (!out)
                out = pbuf_create(4, 0, PBUF_NOFREE);
            pbuf_append(out, unlink_node(l, n));
        }
        n = next;
    }
    return out;
}

} // namespace

extern "C" {

int ll_register(list_t *list, list_compare_func_t compare)
{
    // Zeroed memory already is a valid empty list: no head, no tail, size 0.
    ll_t *l = (ll_t *)zorv_calloc(1, sizeof(ll_t));
    l->compare = compare;
    list->list = l;
    list->func_destroy = ll_destroy;
    list->func_size = ll_size;
    list->func_insert = ll_insert;
    list->func_insertx = ll_insertx;
    list->func_extractfirst = ll_extractfirst;
    list->func_foreach = ll_foreach;
    list->func_xsearch = ll_xsearch;
    list->func_find = ll_find;
    list->func_extract = ll_extract;
    list->func_extractbyfunc = ll_extractbyfunc;
    list->func_extractall = ll_extractall;
    // Zero tells create() in list.cpp that the list is usable; another value would make it free
    // the list_t.
    return 0;
}

} // extern "C"
