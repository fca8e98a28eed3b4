/* Thread-safe lists: queues, sorted sets and priority queues of the whole
 * system, with blocking and timed extraction.
 *
 * Every operation is atomic under the list's per-operation lock; callbacks
 * and predicates run with that lock held and must not call back into the
 * same list. A NULL list makes every operation do nothing and give 0 or
 * NULL. Items belong to the list while inside it; extracting operations
 * hand them back unreleased; list_destroy releases what is left. */
#ifndef ZORV_LIST_H
#define ZORV_LIST_H

#include "listtype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* registry: every program registers LISTTYPE_LL with ll_register and
 * LISTTYPE_AVL_PELLAN with avl_pellan_register before creating lists */
void list_add_registrar(listtype_t type, list_registrar_t registrar);
void list_clear_registrars(void);

/* NULL (logged) for an unknown type. item_destroy NULL: zorv_free. */
list_t *list_create2(int type, list_compare_func_t compare, list_destroy_func_t item_destroy,
                     const char *creator);
list_t *list_create_fast(int type, list_compare_func_t compare);
/* releases the remaining items; no thread may be using the list */
void list_destroy(list_t *list);

int list_lock(list_t *list);
void list_unlock(list_t *list);
int list_size(list_t *list);
/* in the implementation's order (linked list: at the head without a
 * compare function) */
int list_insert(list_t *list, void *item);
/* from the tail end (linked list without compare: first in, first out) and
 * marks the list dirty */
int list_insertx(list_t *list, void *item);
void *list_extractfirst(list_t *list);
/* the first item, waiting at most msecs (<= 0: without limit) once when
 * the list is empty */
void *list_timed_extractfirst(list_t *list, int msecs);
/* 0 at once when the list is dirty; else one wait of at most msecs (<= 0:
 * without limit) giving 0 after a wake-up or ETIMEDOUT (110); then 1 when
 * the list holds items, and an empty list is marked clean. */
int list_timedwait(list_t *list, int msecs);
/* marks the list dirty and wakes every waiter */
void list_wakeup(list_t *list);
void list_setdirty(list_t *list, int flag);
void list_foreach(list_t *list, list_foreach_func_t func, void *arg);
void *list_search(list_t *list, list_find_func_t pred, const void *arg);
void *list_find(list_t *list, const void *key);
void *list_extract(list_t *list, const void *key);
void *list_extractbyfunc(list_t *list, list_find_func_t pred, const void *arg);
/* As list_extractbyfunc, for a predicate that may answer LIST_REFUSE_GROUP:
 * the item is refused, and so is every item after it that group, a
 * comparison coarser than the list's order, puts with it; a sorted list
 * goes on at the next group without visiting them. */
void *list_extractbyfunc_grouped(list_t *list, list_find_func_t pred, const void *arg,
                                 list_compare_func_t group);
/* The accepted items in a new unowned array the caller frees (the items
 * are the caller's). Linked list: NULL when none is accepted; AVL list:
 * an empty array. */
pbuf_t *list_extractall(list_t *list, list_extract_func_t pred, void *arg);

ZORV_END_DECLS

#endif
