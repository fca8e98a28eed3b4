#include "tree.h"

#include <cstring>

#include "memory.h"

namespace {

constexpr int TRIM_EVERY = 100;

tree_t *node_create(tree_func_free_t func_free)
{
    tree_t *t = (tree_t *)zorv_calloc(1, sizeof(tree_t));
    t->floor_ix = -1;
    t->trimcounter = 0;
    t->func_free = func_free;
    return t;
}

pbuf_func_free_t value_rule(const tree_t *t)
{
    if (t->func_free == TREE_NOFREE)
        return PBUF_NOFREE;
    return (pbuf_func_free_t)t->func_free;
}

// Widens the node's range downwards so that byte b has a slot.
void make_room(tree_t *t, int b)
{
    int low = b & ~15;
    if (t->floor_ix == -1) {
        t->floor_ix = low;
    } else if (low < t->floor_ix) {
        pbuf_move(t->children, t->floor_ix - low);
        pbuf_move(t->v.values, t->floor_ix - low);
        t->floor_ix = low;
    }
}

// The tree_foreach walks running on this thread. A walk stands inside the
// nodes on its path; a change made from its callback (an expiry walk
// removes the entry it is shown) must not free them, so the trimming such
// a change is due waits until the walk of that trie ends.
struct Walking {
    const tree_t *root;
    bool trim_due;
    Walking *outer;
};
thread_local Walking *walking = nullptr;

Walking *walk_of(const tree_t *root)
{
    for (Walking *w = walking; w; w = w->outer)
        if (w->root == root)
            return w;
    return nullptr;
}

// One change passed through this node: every 100th (and the first) trims
// the empty subtrees below it, unless a walk stands in the trie (w); the
// counter is then left run out, and the walk trims when it ends.
void count_change(tree_t *t, Walking *w)
{
    int before = t->trimcounter;
    if (before > 1 || !w)
        t->trimcounter--;
    if (before <= 1) {
        if (w) {
            w->trim_due = true;
            return;
        }
        tree_trim(t);
        t->trimcounter = TRIM_EVERY;
    }
}

// Stores value (NULL: removes the entry); true when a value was stored under
// the key before.
bool store(tree_t *t, const unsigned char *key, size_t n, void *value, Walking *w)
{
    int b = key[0];
    if (value == nullptr && (t->floor_ix == -1 || b < t->floor_ix))
        return false; // nothing stored down this way
    make_room(t, b);
    int i = b - t->floor_ix;
    if (n == 1) {
        if (!t->v.values) {
            if (!value)
                return false;
            t->v.values = pbuf_create(4, 0, value_rule(t));
        }
        bool had = pbuf_getat(t->v.values, i) != nullptr;
        pbuf_putat(t->v.values, i, value);
        return had;
    }
    tree_t *child = (tree_t *)pbuf_getat(t->children, i);
    if (!child) {
        if (!value)
            return false;
        if (!t->children)
            t->children = pbuf_create(4, 0, tree_free);
        child = node_create(t->func_free);
        pbuf_putat(t->children, i, child);
    }
    bool had = store(child, key + 1, n - 1, value, w);
    if (!value)
        count_change(child, w);
    return had;
}

const tree_t *find_node(const tree_t *t, const unsigned char *key, size_t n)
{
    // walks to the node that holds the value slot of the key's last byte
    for (size_t k = 0; k + 1 < n; k++) {
        int b = key[k];
        if (t->floor_ix == -1 || b < t->floor_ix)
            return nullptr;
        t = (const tree_t *)pbuf_getat(t->children, b - t->floor_ix);
        if (!t)
            return nullptr;
    }
    return t;
}

void *lookup(const tree_t *t, const unsigned char *key, size_t n)
{
    const tree_t *node = find_node(t, key, n);
    if (!node)
        return nullptr;
    int b = key[n - 1];
    if (node->floor_ix == -1 || b < node->floor_ix)
        return nullptr;
    return pbuf_getat(node->v.values, b - node->floor_ix);
}

// The caller's predicate over the values, and where extracted values go
// (NULL: they are released).
struct Match {
    tree_func_find_t pred;
    void *arg;
    pbuf_t **out;
    Walking *walk; // the walk standing in the trie, if any
};

int accept(void *value, void *arg)
{
    auto *m = (Match *)arg;
    if (!m->pred(value, m->arg))
        return 0;
    if (m->out) {
        if (!*m->out)
            *m->out = pbuf_create(4, 0, PBUF_NOFREE);
        pbuf_append(*m->out, value);
    }
    return 1;
}

// Removes the values accepted by the predicate, node by node: a node's own
// values before its children. The others keep their slots. Returns the
// number removed.
int remove_matching(tree_t *t, Match *m)
{
    struct Walk {
        Match *m;
        int removed;
    } w{m, pbuf_removebyfunc2(t->v.values, accept, m, m->out ? PBUF_NOFREE : value_rule(t), 0)};
    pbuf_foreach(
        t->children,
        [](void *child, void *a) {
            auto *w = (Walk *)a;
            w->removed += remove_matching((tree_t *)child, w->m);
        },
        &w);
    count_change(t, m->walk);
    return w.removed;
}

// Children in ascending byte order first, then the node's own values. The
// arrays are read afresh at every slot, since the callback may change them.
void walk_node(tree_t *t, tree_func_foreach_t func, void *arg)
{
    struct Walk {
        tree_func_foreach_t func;
        void *arg;
    } w{func, arg};
    pbuf_foreach(
        t->children,
        [](void *child, void *a) {
            auto *w = (Walk *)a;
            walk_node((tree_t *)child, w->func, w->arg);
        },
        &w);
    pbuf_foreach(t->v.values, func, arg);
}

bool has_value(const tree_t *t)
{
    return pbuf_find(t->v.values, [](void *, const void *) { return 1; }, nullptr) != nullptr;
}

} // namespace

extern "C" {

tree_t *tree_create(tree_func_free_t func_free)
{
    return node_create(func_free);
}

void tree_free(void *tree)
{
    tree_t *t = (tree_t *)tree;
    if (!t)
        return;
    pbuf_free(t->children);
    pbuf_free(t->v.values);
    zorv_free(t);
}

void tree_clear(tree_t *t)
{
    if (!t)
        return;
    pbuf_clear(t->children);
    pbuf_clear(t->v.values);
    t->floor_ix = -1;
}

int tree_setvalue(tree_t *t, const vbuf_t *key, void *value)
{
    if (!t || !key || !key->ptr || key->len == 0)
        return 0;
    Walking *w = walk_of(t);
    store(t, (const unsigned char *)key->ptr, key->len, value, w);
    if (!value)
        count_change(t, w);
    return 0;
}

void *tree_getvalue(const tree_t *t, const vbuf_t *key)
{
    if (!t || !key || !key->ptr || key->len == 0)
        return nullptr;
    return lookup(t, (const unsigned char *)key->ptr, key->len);
}

int tree_remove(tree_t *t, const vbuf_t *key, int *count)
{
    if (count)
        *count = 0;
    if (!t || !key || !key->ptr || key->len == 0)
        return 0;
    Walking *w = walk_of(t);
    int found = store(t, (const unsigned char *)key->ptr, key->len, nullptr, w);
    count_change(t, w);
    if (count)
        *count = found;
    return 0;
}

int tree_removebyfunc(tree_t *t, tree_func_find_t pred, void *arg)
{
    if (!t || !pred)
        return 0;
    Match m{pred, arg, nullptr, walk_of(t)};
    return remove_matching(t, &m);
}

pbuf_t *tree_extractbyfunc(tree_t *t, tree_func_find_t pred, void *arg)
{
    if (!t || !pred)
        return nullptr;
    pbuf_t *out = nullptr;
    Match m{pred, arg, &out, walk_of(t)};
    remove_matching(t, &m);
    return out;
}

void tree_foreach(tree_t *t, tree_func_foreach_t func, void *arg)
{
    if (!t || !func)
        return;
    if (walk_of(t)) { // a walk nested in a walk of the same trie
        walk_node(t, func, arg);
        return;
    }
    Walking here{t, false, walking};
    walking = &here;
    walk_node(t, func, arg);
    walking = here.outer;
    if (here.trim_due) {
        tree_trim(t);
        t->trimcounter = TRIM_EVERY;
    }
}

int tree_count(tree_t *t)
{
    int n = 0;
    tree_foreach(t, [](void *, void *a) { ++*(int *)a; }, &n);
    return n;
}

int tree_trim(tree_t *t)
{
    if (!t)
        return 0;
    // children whose subtrees hold no value go, the others keep their slots
    pbuf_removebyfunc2(
        t->children, [](void *child, void *) { return tree_trim((tree_t *)child); }, nullptr,
        tree_free, 0);
    return pbuf_size(t->children) == 0 && !has_value(t);
}

} // extern "C"
