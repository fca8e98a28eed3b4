/*
 * Keeps items in a height-balanced binary search tree with parent links, equal items in insertion
 * order. A node's bf is the height of its right subtree minus that of its left, and rests within
 * -1 to +1. Two sentinels inside the tree struct replace null links: nil stands for an absent
 * child, and root is a header whose left child is the real top node. Insertion links a leaf and
 * then retraces upwards; deletion retraces first and unlinks afterwards. Both repair overweight
 * nodes by rotation and keep min on the first node.
 */
#include "avl_bf.h"

#include <cstdio>

#include "memory.h"

namespace {

inline avlnode *nil_of(avltree *t)
{
    return &t->nil;
}

// Puts y where x hung below x's parent (the root sentinel included).
void replace_child(avltree *t, avlnode *x, avlnode *y)
{
    // For the top node p is the header, whose left is x, so y becomes the new top without a
    // special case.
    avlnode *p = x->parent;
    if (p->left == x)
        p->left = y;
    else
        p->right = y;
    if (y != nil_of(t))
        y->parent = p;
}

// Lifts x's right child y into x's place; y's left subtree, which sorts between the two, goes
// under x. The order of the items is unchanged, and bf is left to the caller.
void rotate_left(avltree *t, avlnode *x)
{
    avlnode *y = x->right;
    replace_child(t, x, y);
    x->right = y->left;
    if (y->left != nil_of(t))
        y->left->parent = x;
    y->left = x;
    x->parent = y;
}

void rotate_right(avltree *t, avlnode *x)
{
    avlnode *y = x->left;
    replace_child(t, x, y);
    x->left = y->right;
    if (y->right != nil_of(t))
        y->right->parent = x;
    y->right = x;
    x->parent = y;
}

// Repairs p, two levels heavier on the right; returns the subtree's new
// root. Serves insertion (c leans right or left) and deletion (c may also
// be balanced).
avlnode *repair_right_heavy(avltree *t, avlnode *p)
{
    avlnode *c = p->right;
    // Arises only in deletion: the subtree keeps its height, and the nonzero bf left at c tells
    // retrace_delete to stop.
    if (c->bf == 0) {
        rotate_left(t, p);
        c->bf = -1;
        p->bf = +1;
        return c;
    }
    if (c->bf == +1) {
        rotate_left(t, p);
        c->bf = 0;
        p->bf = 0;
        return c;
    }
    // g becomes the top; its left subtree goes to p and its right one to c. With b == +1 the left
    // one is a level shorter, so p ends at -1 and c at 0; with b == -1, p ends at 0 and c at +1.
    avlnode *g = c->left;
    signed char b = g->bf;
    rotate_right(t, c);
    rotate_left(t, p);
    g->bf = 0;
    p->bf = b == +1 ? -1 : 0;
    c->bf = b == -1 ? +1 : 0;
    return g;
}

// Mirror image of repair_right_heavy. Here g's left subtree goes to c and its right one to p, so
// the two final bf assignments change places.
avlnode *repair_left_heavy(avltree *t, avlnode *p)
{
    avlnode *c = p->left;
    if (c->bf == 0) {
        rotate_right(t, p);
        c->bf = +1;
        p->bf = -1;
        return c;
    }
    if (c->bf == -1) {
        rotate_right(t, p);
        c->bf = 0;
        p->bf = 0;
        return c;
    }
    avlnode *g = c->right;
    signed char b = g->bf;
    rotate_left(t, c);
    rotate_right(t, p);
    g->bf = 0;
    c->bf = b == +1 ? -1 : 0;
    p->bf = b == -1 ? +1 : 0;
    return g;
}

// Climbs while the subtree at child has grown by a level. Filling up a shorter side ends the
// climb, and so does a repair, which brings the subtree back to its height before the insertion.
void retrace_insert(avltree *t, avlnode *child)
{
    for (avlnode *p = child->parent; p != &t->root; child = p, p = p->parent) {
        if (child == p->left) {
            if (p->bf == +1) {
                p->bf = 0;
                return;
            }
            if (p->bf == 0) {
                p->bf = -1;
                continue;
            }
            repair_left_heavy(t, p);
            return;
        }
        if (p->bf == -1) {
            p->bf = 0;
            return;
        }
        if (p->bf == 0) {
            p->bf = +1;
            continue;
        }
        repair_right_heavy(t, p);
        return;
    }
}

// The subtree at child is about to lose one level (its node r leaves).
void retrace_delete(avltree *t, avlnode *child)
{
    avlnode *p = child->parent;
    while (p != &t->root) {
        if (child == p->left) {
            if (p->bf == -1) {
                // The taller side shrank, so this subtree loses a level too and the climb goes on.
                p->bf = 0;
            } else if (p->bf == 0) {
                p->bf = +1;
                return;
            } else {
                p = repair_right_heavy(t, p);
                if (p->bf == -1)
                    return;
            }
        } else {
            if (p->bf == +1) {
                p->bf = 0;
            } else if (p->bf == 0) {
                p->bf = -1;
                return;
            } else {
                p = repair_left_heavy(t, p);
                if (p->bf == +1)
                    return;
            }
        }
        child = p;
        p = p->parent;
    }
}

void destroy_subtree(avltree *t, avlnode *n)
{
    if (n == nil_of(t))
        return;
    // Children first, because the node's links are gone once it is freed.
    destroy_subtree(t, n->left);
    destroy_subtree(t, n->right);
    if (t->destroy)
        t->destroy(n->data);
    nodepool_free(&t->nodes, n);
}

int apply_subtree(avltree *t, avlnode *n, avltree_apply_func_t func, void *cookie,
                  avltraversal order)
{
    if (n == nil_of(t))
        return 0;
    int r;
    // A nonzero result from func ends the whole traversal and is handed up unchanged.
    if (order == PREORDER && (r = func(n->data, cookie)) != 0)
        return r;
    if ((r = apply_subtree(t, n->left, func, cookie, order)) != 0)
        return r;
    if (order == INORDER && (r = func(n->data, cookie)) != 0)
        return r;
    if ((r = apply_subtree(t, n->right, func, cookie, order)) != 0)
        return r;
    if (order == POSTORDER && (r = func(n->data, cookie)) != 0)
        return r;
    return 0;
}

// Height of the subtree, or -1 when a balance factor is wrong below.
int checked_height(avltree *t, avlnode *n)
{
    if (n == nil_of(t))
        return 0;
    int l = checked_height(t, n->left);
    int r = checked_height(t, n->right);
    if (l < 0 || r < 0)
        return -1;
    int d = r - l;
    if (d < -1 || d > 1 || d != n->bf)
        return -1;
    return 1 + (l > r ? l : r);
}

int plain_height(avltree *t, avlnode *n)
{
    if (n == nil_of(t))
        return 0;
    int l = plain_height(t, n->left);
    int r = plain_height(t, n->right);
    return 1 + (l > r ? l : r);
}

bool ordered(avltree *t, avlnode *n, void *lower, void *upper)
{
    if (n == nil_of(t))
        return true;
    // Only a result above 0 fails, so equal neighbours pass; a null bound means no limit on that
    // side.
    if (lower && t->compare(lower, n->data) > 0)
        return false;
    if (upper && t->compare(n->data, upper) > 0)
        return false;
    return ordered(t, n->left, lower, n->data) && ordered(t, n->right, n->data, upper);
}

void print_subtree(avltree *t, avlnode *n, int level, const char *label,
                   avltree_print_func_t print)
{
    if (n == nil_of(t))
        return;
    print_subtree(t, n->right, level + 1, "R", print);
    printf("%*s", level * 8, "");
    printf("%s: ", label);
    print(n->data);
    printf(" (%s%d)\n", n->bf >= 0 ? "+" : "", n->bf);
    print_subtree(t, n->left, level + 1, "L", print);
}

} // namespace

extern "C" {

avltree *avl_create(avltree_compare_func_t compare, avltree_destroy_func_t destroy)
{
    avltree *t = (avltree *)zorv_calloc(1, sizeof(avltree));
    t->compare = compare;
    t->destroy = destroy;
    avlnode *nil = nil_of(t);
    // These links point into the struct itself, so an avltree must not be copied or moved.
    t->nil.left = t->nil.right = t->nil.parent = nil;
    t->root.left = t->root.right = t->root.parent = nil;
    t->min = nullptr;
    nodepool_init(&t->nodes, (int)sizeof(avlnode));
    return t;
}

void avl_destroy(avltree *tree)
{
    if (!tree)
        return;
    destroy_subtree(tree, tree->root.left);
    nodepool_destroy(&tree->nodes);
    zorv_free(tree);
}

avlnode *avl_insert(avltree *tree, void *item)
{
    if (!tree)
        return nullptr;
    avlnode *nil = nil_of(tree);
    avlnode *p = &tree->root;
    avlnode *x = tree->root.left;
    bool left = true;
    while (x != nil) {
        p = x;
        // An equal item goes right, behind those already there: a 5 added to 3, 5, 7 lands between
        // the old 5 and the 7.
        left = tree->compare(item, x->data) < 0;
        x = left ? x->left : x->right;
    }
    avlnode *n = (avlnode *)nodepool_alloc(&tree->nodes);
    n->left = n->right = nil;
    n->parent = p;
    n->bf = 0;
    n->data = item;
    if (left)
        p->left = n;
    else
        p->right = n;
    // among equal smallest items the oldest stays first
    if (!tree->min || tree->compare(item, tree->min->data) < 0)
        tree->min = n;
    retrace_insert(tree, n);
    return n;
}

avlnode *avl_find(avltree *tree, const void *key)
{
    if (!tree)
        return nullptr;
    avlnode *x = tree->root.left;
    while (x != nil_of(tree)) {
        // Among equal items this finds the one met first on the way down, not necessarily the
        // oldest.
        int c = tree->compare(key, x->data);
        if (c == 0)
            return x;
        x = c < 0 ? x->left : x->right;
    }
    return nullptr;
}

avlnode *avl_first_above(avltree *tree, const void *key, avltree_compare_func_t group)
{
    if (!tree || !group)
        return nullptr;
    avlnode *x = tree->root.left, *found = nullptr;
    while (x != nil_of(tree)) {
        // group must agree with the tree's order. With items of groups 1, 1, 2, 3 and a key of
        // group 1, the search ends at the item of group 2.
        if (group(x->data, key) > 0) {
            found = x;
            x = x->left;
        } else {
            x = x->right;
        }
    }
    return found;
}

avlnode *avl_successor(avltree *tree, avlnode *node)
{
    if (!tree || !node)
        return nullptr;
    avlnode *nil = nil_of(tree);
    if (node->right != nil) {
        node = node->right;
        while (node->left != nil)
            node = node->left;
        return node;
    }
    // Without a right subtree, climb until coming up from a left child; reaching the header means
    // node held the last item.
    avlnode *p = node->parent;
    while (p != &tree->root && node == p->right) {
        node = p;
        p = p->parent;
    }
    return p == &tree->root ? nullptr : p;
}

void *avl_delete_and_continue(avltree *tree, avlnode *node, int keep, avlnode **next)
{
    if (!tree || !node)
        return nullptr;
    avlnode *nil = nil_of(tree);
    avlnode *succ = avl_successor(tree, node);
    void *item = node->data;
    avlnode *leaving;
    avlnode *cont;
    if (node->left == nil || node->right == nil) {
        leaving = node;
        cont = succ;
        // The first node has no left child, so only this branch can remove it.
        if (tree->min == node)
            tree->min = succ;
    } else {
        // the successor has no left child: it leaves, its item moves up
        leaving = succ;
        // Deleting 2 from 1, 2, 3 with 2 on top leaves the same node holding 3, and a pointer to
        // 3's former node is no longer valid.
        node->data = succ->data;
        cont = node;
    }
    // The retrace needs leaving still linked to tell which side of its parent shrinks; afterwards
    // nil may be there, and nil's parent is not kept up.
    retrace_delete(tree, leaving);
    avlnode *child = leaving->left != nil ? leaving->left : leaving->right;
    replace_child(tree, leaving, child);
    nodepool_free(&tree->nodes, leaving);
    if (next)
        *next = cont;
    if (keep)
        return item;
    if (tree->destroy)
        tree->destroy(item);
    return nullptr;
}

void *avl_delete(avltree *tree, avlnode *node, int keep)
{
    return avl_delete_and_continue(tree, node, keep, nullptr);
}

int avl_apply(avltree *tree, avlnode *start, avltree_apply_func_t func, void *cookie,
              avltraversal order)
{
    if (!tree || !func)
        return 0;
    // A start node limits the traversal to its own subtree; it does not continue to the end of the
    // tree.
    return apply_subtree(tree, start ? start : tree->root.left, func, cookie, order);
}

int avl_check_height(avltree *tree)
{
    if (!tree)
        return 0;
    return checked_height(tree, tree->root.left) >= 0 ? 1 : 0;
}

int avl_check_order(avltree *tree, void *lower, void *upper)
{
    if (!tree)
        return 0;
    return ordered(tree, tree->root.left, lower, upper) ? 1 : 0;
}

void avl_print(avltree *tree, avltree_print_func_t print)
{
    if (!tree || !print)
        return;
    printf("\n--\n");
    print_subtree(tree, tree->root.left, 0, "T", print);
    // A height of -1 is printed when some bf disagrees with the real heights.
    int h = avl_check_height(tree) ? plain_height(tree, tree->root.left) : -1;
    printf("\nheight = %d\n", h);
}

} // extern "C"
