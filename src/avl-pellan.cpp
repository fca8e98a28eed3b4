/*
 * Backs a list_t with a balanced tree, so that its items stay in compare order.
 * avl_pellan_register builds the tree and fills the list's function table; those functions then
 * receive the avl_pellan_t as impl. Lookups by key go straight to the tree, while visits and
 * conditional extractions fill in an avl_arg_t and share one walk. The item count is kept beside
 * the tree, so an insertion or removal has to update both.
 */
#include "avl-pellan.h"

#include "log.h"
#include "memory.h"

namespace {

inline avl_pellan_t *as_ap(void *impl)
{
    return (avl_pellan_t *)impl;
}

// The one in-order walk behind foreach and the extractions. Accepted
// items are appended to a->list when there is one; returns the first
// accepted item.
void *walk(avl_pellan_t *ap, avl_arg_t *a)
{
    avltree *t = ap->tree;
    avlnode *n = t->min;
    void *first = nullptr;
    while (n) {
        void *item = n->data;
        bool accepted;
        if (a->void_func) {
            a->void_func(item, a->arg);
            accepted = false; // a visit collects nothing
        } else if (a->func) {
            accepted = a->func(item, a->arg) != 0;
        } else if (a->compare_func) {
            int answer = a->compare_func(item, a->const_arg);
            if (answer == LIST_REFUSE_GROUP && a->group) {
                // The rest of this group is refused as well, so the walk jumps to the first item
                // of a later group by one descent from the root.
                n = avl_first_above(t, item, a->group);
                continue;
            }
            accepted = answer != 0;
        } else {
            // No callback at all accepts everything, so ap_extractall with a null pred empties the
            // list.
            accepted = true;
        }
        if (!accepted) {
            n = avl_successor(t, n);
            continue;
        }
        if (!first)
            first = item;
        if (a->list)
            pbuf_append(a->list, item);
        if (a->flags & AVL_ARG_REMOVE) {
            // Deleting may move the successor's item into n and free the successor's node, so the
            // place to go on must come from the deletion, not from an avl_successor call made
            // beforehand.
            avlnode *next = nullptr;
            avl_delete_and_continue(t, n, 1, &next);
            ap->size--;
            n = next;
        } else {
            n = avl_successor(t, n);
        }
        if (a->flags & AVL_ARG_FIRST)
            break;
    }
    return first;
}

void ap_destroy(void *impl, list_destroy_func_t release)
{
    (void)release; // the tree releases with the function captured at creation
    avl_pellan_t *ap = as_ap(impl);
    avl_destroy(ap->tree);
    zorv_free(ap);
}

int ap_size(void *impl)
{
    return as_ap(impl)->size;
}

int ap_insert(void *impl, void *item)
{
    avl_pellan_t *ap = as_ap(impl);
    if (!avl_insert(ap->tree, item))
        return 0;
    ap->size++;
    return 1;
}

void *ap_extractfirst(void *impl)
{
    avl_pellan_t *ap = as_ap(impl);
    if (!ap->tree->min)
        return nullptr;
    ap->size--;
    // With keep set to 1 the item goes to the caller and the tree does not release it.
    return avl_delete(ap->tree, ap->tree->min, 1);
}

void ap_foreach(void *impl, list_foreach_func_t func, void *arg)
{
    if (!func)
        return;
    avl_arg_t a = {};
    a.void_func = func;
    a.arg = arg;
    // The walk steps on from the visited node after func returns, so func must not remove items
    // from this list.
    walk(as_ap(impl), &a);
}

void *ap_find(void *impl, const void *key)
{
    avlnode *n = avl_find(as_ap(impl)->tree, key);
    return n ? n->data : nullptr;
}

void *ap_extract(void *impl, const void *key)
{
    avl_pellan_t *ap = as_ap(impl);
    avlnode *n = avl_find(ap->tree, key);
    if (!n)
        return nullptr;
    ap->size--;
    return avl_delete(ap->tree, n, 1);
}

// group NULL: every item is asked
void *ap_extractbyfunc_grouped(void *impl, list_find_func_t pred, const void *arg,
                               list_compare_func_t group)
{
    avl_arg_t a = {};
    a.flags = AVL_ARG_FIRST | AVL_ARG_REMOVE;
    a.compare_func = pred;
    a.const_arg = arg;
    a.group = group;
    // one item: nothing to collect, so no array is made per call
    return walk(as_ap(impl), &a);
}

void *ap_extractbyfunc(void *impl, list_find_func_t pred, const void *arg)
{
    return ap_extractbyfunc_grouped(impl, pred, arg, nullptr);
}

pbuf_t *ap_extractall(void *impl, list_extract_func_t pred, void *arg)
{
    avl_arg_t a = {};
    a.flags = AVL_ARG_REMOVE;
    a.func = pred;
    a.arg = arg;
    // Without a match the caller gets this array empty, not null.
    a.list = pbuf_create(4, 0, PBUF_NOFREE);
    walk(as_ap(impl), &a);
    return a.list;
}

} // namespace

extern "C" {

int avl_pellan_register(list_t *list, list_compare_func_t compare)
{
    if (!compare) {
        // the tree cannot order its items without one
        xlog(XLOG_ERROR, "%s: Internal error: a sorted list needs a compare function\n",
             "avl_pellan_register");
        return -1;
    }
    avl_pellan_t *ap = (avl_pellan_t *)zorv_calloc(1, sizeof(avl_pellan_t));
    // The release function is fixed here: changing list->item_destroy_func later does not reach
    // the tree. Without one, the items must be such that zorv_free can release them.
    ap->tree = avl_create(compare, list->item_destroy_func ? list->item_destroy_func : zorv_free);
    list->list = ap;
    list->func_destroy = ap_destroy;
    list->func_size = ap_size;
    list->func_insert = ap_insert;
    list->func_insertx = nullptr;
    list->func_extractfirst = ap_extractfirst;
    list->func_foreach = ap_foreach;
    list->func_xsearch = nullptr;
    list->func_find = ap_find;
    list->func_extract = ap_extract;
    list->func_extractbyfunc = ap_extractbyfunc;
    list->func_extractall = ap_extractall;
    list->func_extractbyfunc_grouped = ap_extractbyfunc_grouped;
    return 0;
}

} // extern "C"
