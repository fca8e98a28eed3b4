/* Doubly linked list implementation of list_t (LISTTYPE_LL).
 *
 * Without a compare function it is a queue: list_insertx appends at the
 * tail, list_insert puts the item at the head. With one it stays
 * ascending; list_insert puts a new item before equal ones, list_insertx
 * after them. Without a compare function find and extract match the item
 * pointer itself. */
#ifndef ZORV_LL_H
#define ZORV_LL_H

#include "listtype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct llnode_t {
    struct llnode_t *prev;
    struct llnode_t *next;
    void *data;
} llnode_t;

typedef struct ll_t {
    llnode_t *head;
    llnode_t *tail;
    int size;
    list_compare_func_t compare; /* may be NULL */
} ll_t;

int ll_register(list_t *list, list_compare_func_t compare);

ZORV_END_DECLS

#endif
