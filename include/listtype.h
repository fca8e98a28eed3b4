/* The shared list type: one thread-safe interface in front of
 * interchangeable implementations registered by type number. */
#ifndef ZORV_LISTTYPE_H
#define ZORV_LISTTYPE_H

#include <pthread.h>
#include "mutex.h"
#include "pbuf.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef enum listtype_t {
    LISTTYPE_LL = 0,         /* doubly linked list: queues */
    LISTTYPE_AVL_PELLAN = 1, /* AVL tree by a compare function: sorted sets */
} listtype_t;

/* 0: equal; negative: a orders first */
typedef int (*list_compare_func_t)(const void *a, const void *b);
/* releases an item */
typedef void (*list_destroy_func_t)(void *item);
/* predicate of list_search and list_extractbyfunc: non-zero accepts */
typedef int (*list_find_func_t)(void *item, const void *arg);
/* A predicate's answer that also refuses every following item of the
 * refused one's group (see list_extractbyfunc_grouped). */
#define LIST_REFUSE_GROUP 2
/* predicate of list_extractall: non-zero accepts */
typedef int (*list_extract_func_t)(void *item, void *arg);
/* callback of list_foreach */
typedef void (*list_foreach_func_t)(void *item, void *arg);

typedef struct list_t list_t;

/* Creates the implementation object in list->list and fills the
 * operations; 0 on success. */
typedef int (*list_registrar_t)(list_t *list, list_compare_func_t compare);

struct list_t {
    int type; /* left 0 at creation; not read */
    /* Taken only by list_lock/list_unlock, for callers that need several
     * operations as one step. Lock order: permanentlock, then
     * singleoperationlock. */
    mutex_t *permanentlock;
    /* Taken by every operation for its own duration; the waits release it
     * while blocked. */
    mutex_t *singleoperationlock;
    pthread_cond_t nonempty; /* broadcast on news; waits use the monotonic clock */
    int isdirty;             /* news since the last extraction */
    void *list;              /* the implementation's object */
    list_destroy_func_t item_destroy_func; /* NULL: zorv_free */

    void (*func_destroy)(void *impl, list_destroy_func_t release);
    int (*func_size)(void *impl);
    int (*func_insert)(void *impl, void *item);
    int (*func_insertx)(void *impl, void *item);
    void *(*func_extractfirst)(void *impl);
    void (*func_foreach)(void *impl, list_foreach_func_t func, void *arg);
    void *(*func_xsearch)(void *impl, list_find_func_t pred, const void *arg);
    void *(*func_find)(void *impl, const void *key);
    void *(*func_extract)(void *impl, const void *key);
    void *(*func_extractbyfunc)(void *impl, list_find_func_t pred, const void *arg);
    pbuf_t *(*func_extractall)(void *impl, list_extract_func_t pred, void *arg);
    /* NULL: the list walks every item (see list_extractbyfunc_grouped) */
    void *(*func_extractbyfunc_grouped)(void *impl, list_find_func_t pred, const void *arg,
                                        list_compare_func_t group);
};

typedef struct list_registrarentry_t {
    listtype_t type;
    list_registrar_t registrar;
} list_registrarentry_t;

ZORV_END_DECLS

#endif
