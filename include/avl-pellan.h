/* AVL tree implementation of list_t (LISTTYPE_AVL_PELLAN): a sorted set or
 * priority queue ordered by the compare function, equal items in insertion
 * order. A compare function is required. */
#ifndef ZORV_AVL_PELLAN_H
#define ZORV_AVL_PELLAN_H

#include "avl_bf.h"
#include "listtype.h"
#include "pbuf.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct avl_pellan_t {
    avltree *tree;
    int size;
} avl_pellan_t;

#define AVL_ARG_FIRST 0x1  /* stop after the first accepted item */
#define AVL_ARG_REMOVE 0x2 /* remove accepted items */

/* argument of the in-order walk shared by foreach and the extractions */
typedef struct avl_arg_t {
    int flags;
    list_extract_func_t func;         /* predicate of extractall */
    list_find_func_t compare_func;    /* predicate of extractbyfunc */
    list_foreach_func_t void_func;    /* callback of foreach */
    void *arg;
    const void *const_arg;
    pbuf_t *list; /* collects the accepted items; NULL: not collected */
    /* set: compare_func's LIST_REFUSE_GROUP skips to the next group */
    list_compare_func_t group;
} avl_arg_t;

int avl_pellan_register(list_t *list, list_compare_func_t compare);

ZORV_END_DECLS

#endif
