/* Growable arrays of pointers with an ownership rule fixed at creation,
 * holes (NULL slots) and an optional sorted-set mode. */
#ifndef ZORV_PBUF_H
#define ZORV_PBUF_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef void (*pbuf_func_free_t)(void *element);
typedef int (*pbuf_func_sort_t)(const void *a, const void *b);
typedef int (*pbuf_func_find_t)(void *element, const void *arg);
typedef int (*pbuf_func_find_ro_t)(const void *element, const void *arg);
typedef int (*pbuf_func_find_rw_t)(void *element, void *arg);
typedef void (*pbuf_func_foreach_t)(void *element, void *arg);
typedef void (*pbuf_func_foreach_ro_t)(void *element, const void *arg);

/* Ownership rule "not owned": elements are never released by the array. */
#define PBUF_NOFREE ((pbuf_func_free_t)-1)

/* The most slots an array holds (what its int fields can count), so the
 * highest index is PBUF_MAXSLOTS - 1. An operation that would need more
 * (pbuf_append, pbuf_insert, pbuf_appendall, pbuf_putat, pbuf_move) changes
 * nothing and, where it returns a count, returns 0; an element handed to
 * it stays the caller's. */
#define PBUF_MAXSLOTS 0x7fffffff

typedef struct pbuf_t {
    int used;      /* slots in use, holes included */
    int allocated; /* slots allocated */
    int chunksize; /* growth granularity in slots, at least 8 */
    void **ptr;
    pbuf_func_free_t func_free; /* NULL: zorv_free; PBUF_NOFREE: not owned */
    pbuf_func_sort_t func_sort; /* set after creation: the array is a sorted set */
} pbuf_t;

pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free);
void pbuf_init(pbuf_t *p, int size, int chunksize, pbuf_func_free_t func_free);
void pbuf_clear(pbuf_t *p);
void pbuf_destroy(pbuf_t *p);
void pbuf_free(pbuf_t *p);
int pbuf_size(const pbuf_t *p);
/* 1 when stored; 0 when a sorted set already holds an equal element (the
 * caller keeps ownership of the element) or p is NULL. */
int pbuf_append(pbuf_t *p, void *element);
int pbuf_insert(pbuf_t *p, void *element);
int pbuf_appendall(pbuf_t *p, const pbuf_t *other);
void *pbuf_getat(const pbuf_t *p, int index);
int pbuf_putat(pbuf_t *p, int index, void *element);
int pbuf_clearat(pbuf_t *p, int index);
void *pbuf_extractfirst(pbuf_t *p);
void *pbuf_extractlast(pbuf_t *p);
void *pbuf_find(const pbuf_t *p, pbuf_func_find_t pred, const void *arg);
void *pbuf_find_rw(const pbuf_t *p, pbuf_func_find_rw_t pred, void *arg);
void pbuf_foreach(pbuf_t *p, pbuf_func_foreach_t func, void *arg);
void pbuf_foreach_ro(const pbuf_t *p, pbuf_func_foreach_ro_t func, const void *arg);
int pbuf_removebyfunc2(pbuf_t *p, pbuf_func_find_rw_t pred, void *arg,
                       pbuf_func_free_t release, int pack);
int pbuf_removebyfunc(pbuf_t *p, pbuf_func_find_rw_t pred, void *arg);
int pbuf_removebyfunc_ro(pbuf_t *p, pbuf_func_find_t pred, const void *arg);
int pbuf_remove2(pbuf_t *p, void *element, pbuf_func_free_t release);
int pbuf_remove(pbuf_t *p, void *element);
int pbuf_compress(pbuf_t *p);
void pbuf_sort(pbuf_t *p, pbuf_func_sort_t cmp);
void pbuf_unique(pbuf_t *p, pbuf_func_sort_t cmp);
void pbuf_move(pbuf_t *p, int amount);
int pbuf_randomize(pbuf_t *p);

ZORV_END_DECLS

#endif
