/* Byte-wise trie mapping the exact bytes of a vbuf_t to values. */
#ifndef ZORV_TREE_H
#define ZORV_TREE_H

#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef void (*tree_func_free_t)(void *value);
typedef int (*tree_func_find_t)(void *value, void *arg);
typedef void (*tree_func_foreach_t)(void *value, void *arg);

/* Ownership rule "not owned": values are never released by the trie. */
#define TREE_NOFREE ((tree_func_free_t)-1)

typedef struct tree_t {
    int floor_ix;     /* lowest byte value the arrays cover (multiple of 16), -1 before the first key byte */
    int trimcounter;  /* countdown to the next trimming of empty subtrees */
    pbuf_t *children; /* slot i: child for byte floor_ix + i */
    union {
        pbuf_t *values; /* slot i: value of the key ending in byte floor_ix + i */
        void *single;
    } v;
    tree_func_free_t func_free;
} tree_t;

tree_t *tree_create(tree_func_free_t func_free);
void tree_free(void *tree);
void tree_clear(tree_t *t);
int tree_setvalue(tree_t *t, const vbuf_t *key, void *value);
void *tree_getvalue(const tree_t *t, const vbuf_t *key);
int tree_remove(tree_t *t, const vbuf_t *key, int *count);
int tree_removebyfunc(tree_t *t, tree_func_find_t pred, void *arg);
/* Removes the accepted values without releasing them and hands them to the
 * caller in a new unowned array; NULL when none was accepted. */
pbuf_t *tree_extractbyfunc(tree_t *t, tree_func_find_t pred, void *arg);
/* Calls func for every value: a node's children in ascending byte order
 * first, then its own values, so a longer key comes before its prefixes.
 * The callback runs on the calling thread and may remove or replace
 * entries of the trie it walks, the one shown included (an expiry walk):
 * empty branches are trimmed once the walk has ended. An entry it adds
 * may or may not be shown, and may make the walk show another one twice.
 * It must not clear or free the trie. */
void tree_foreach(tree_t *t, tree_func_foreach_t func, void *arg);
int tree_count(tree_t *t);
int tree_trim(tree_t *t);

ZORV_END_DECLS

#endif
