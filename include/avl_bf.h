/* AVL tree with balance factors, the sorted store behind the AVL list type.
 *
 * Three properties matter to the lists built on it: items that compare
 * equal stay in insertion order, the smallest node is cached so taking the
 * first item needs no search, and a node can be deleted in the middle of
 * an in-order walk, the deletion naming the node at which the walk goes
 * on. The tree does no locking of its own. */
#ifndef ZORV_AVL_BF_H
#define ZORV_AVL_BF_H

#include "nodepool.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef int (*avltree_compare_func_t)(const void *a, const void *b);
typedef void (*avltree_destroy_func_t)(void *item);
typedef void (*avltree_print_func_t)(void *item);
typedef int (*avltree_apply_func_t)(void *item, void *cookie);

typedef struct avlnode {
    struct avlnode *left;
    struct avlnode *right;
    struct avlnode *parent;
    signed char bf; /* height(right) - height(left): -1, 0 or +1 */
    void *data;
} avlnode;

typedef struct avltree {
    avltree_compare_func_t compare;
    avltree_print_func_t print; /* unused: printing takes its function */
    avltree_destroy_func_t destroy;
    avlnode root; /* sentinel above the real root, which is root.left */
    avlnode nil;  /* sentinel standing for every missing child */
    avlnode *min; /* node of the smallest item; NULL when empty */
    nodepool_t nodes; /* storage of the nodes */
} avltree;

typedef enum avltraversal { PREORDER = 0, INORDER = 1, POSTORDER = 2 } avltraversal;

avltree *avl_create(avltree_compare_func_t compare, avltree_destroy_func_t destroy);
/* releases every item with destroy (when set) and frees the tree */
void avl_destroy(avltree *tree);
/* An item equal to existing ones goes after them in order. */
avlnode *avl_insert(avltree *tree, void *item);
/* a node whose item compares equal to key, compare(key, item) */
avlnode *avl_find(avltree *tree, const void *key);
/* The first node in order whose item compares above key under group, a
 * comparison coarser than the tree's own (every item that orders before
 * another under the tree's compare function orders before or with it
 * under group); NULL when none does. */
avlnode *avl_first_above(avltree *tree, const void *key, avltree_compare_func_t group);
/* in-order successor; NULL after the largest node */
avlnode *avl_successor(avltree *tree, avlnode *node);
/* Deletes node. keep != 0: returns its item; else releases the item with
 * destroy and returns NULL. *next (when given) receives the node at which
 * an in-order walk continues. A node with two children stays in the tree
 * holding its successor's item, so a node pointer may hold another item
 * after a deletion. */
void *avl_delete_and_continue(avltree *tree, avlnode *node, int keep, avlnode **next);
void *avl_delete(avltree *tree, avlnode *node, int keep);
/* Visits the subtree at start (NULL: the whole tree) in the given order;
 * the first non-zero result of func stops the visit and is returned. */
int avl_apply(avltree *tree, avlnode *start, avltree_apply_func_t func, void *cookie,
              avltraversal order);
/* 1 when every balance factor is exact and within -1..+1 */
int avl_check_height(avltree *tree);
/* 1 when every item lies within [lower, upper] (NULL: unbounded) and each
 * subtree respects the item above it */
int avl_check_order(avltree *tree, void *lower, void *upper);
void avl_print(avltree *tree, avltree_print_func_t print);

ZORV_END_DECLS

#endif
