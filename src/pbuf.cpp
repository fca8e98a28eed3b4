/*
 * Keeps a growable array of pointers in which a null slot is a hole. The array's release function
 * settles ownership: PBUF_NOFREE leaves elements alone, null means zorv_free, and another function
 * is called for each element given up. Once func_sort is set, append and insert both become a
 * sorted insert that refuses equal elements. Slots from used up to allocated stay null, which lets
 * the code write past the end and shrink without further clearing. There is no locking here, so
 * callers that share an array must guard it themselves.
 */
#include "pbuf.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memory.h"
#include "ssl.h"

namespace {

void release_with(pbuf_func_free_t release, void *element)
{
    if (!element || release == PBUF_NOFREE)
        return;
    if (release)
        release(element);
    else
        zorv_free(element);
}

// Room for n more slots. Counts are computed in size_t and the slot array
// resized through the size_t wrapper; false, changing nothing, when the
// slots would pass what the int fields can count. A zero-filled embedded
// pbuf_t has chunk size 0: it grows by the smallest chunk.
bool grow(pbuf_t *p, size_t n)
{
    // Testing n by itself first keeps the sum below from wrapping round.
    if (n > (size_t)PBUF_MAXSLOTS)
        return false;
    size_t needed = (size_t)p->used + n;
    if (needed > (size_t)PBUF_MAXSLOTS)
        return false;
    // Strictly greater, so that a spare slot remains after the growth asked for, except at the
    // limit.
    if ((size_t)p->allocated > needed)
        return true;
    size_t chunk = p->chunksize < 8 ? 8 : (size_t)p->chunksize;
    // Rounds up to the next whole chunk above needed: with chunk 8, needed 7 gives 8 and needed 8
    // gives 16.
    int64_t newalloc = (int64_t)(chunk * (needed / chunk + 1));
    if (newalloc > PBUF_MAXSLOTS)
        newalloc = PBUF_MAXSLOTS; // the last chunk is cut at the limit, still >= needed
    // Reached only at the limit, when the array already has PBUF_MAXSLOTS slots and needs them
    // all.
    if (newalloc <= p->allocated)
        return true;
    p->ptr = (void **)zorv_realloc(p->ptr, (size_t)newalloc * sizeof(void *));
    // New slots must read as holes, as pbuf_putat looks at the old value of a slot beyond used.
    memset(p->ptr + p->allocated, 0, (size_t)(newalloc - p->allocated) * sizeof(void *));
    p->allocated = (int)newalloc;
    return true;
}

// Drops holes at the end only; those between elements stay, so indexes don't shift.
void trim(pbuf_t *p)
{
    while (p->used > 0 && !p->ptr[p->used - 1])
        p->used--;
}

// Releases the elements of slots [from, to) per the ownership rule and
// leaves the slots as holes.
void release_range(pbuf_t *p, int from, int to)
{
    for (int i = from; i < to; i++) {
        void *e = p->ptr[i];
        // The slot is emptied before the release, so a release function that looks at the array no
        // longer finds the element.
        p->ptr[i] = nullptr;
        release_with(p->func_free, e);
    }
}

// Slots that repeat a pointer held by an earlier slot become holes, so that
// an owning array that holds one pointer in several slots releases it once.
// Short arrays are compared in place without allocating; a long one is
// first checked for repeats in a sorted copy.
void drop_repeats(void **slots, int n)
{
    if (n < 2)
        return;
    if (n > 32) {
        std::vector<void *> sorted(slots, slots + n);
        std::sort(sorted.begin(), sorted.end());
        bool repeats = false;
        for (size_t i = 1; i < sorted.size() && !repeats; i++)
            repeats = sorted[i] && sorted[i] == sorted[i - 1]; // holes repeat harmlessly
        if (!repeats)
            return;
    }
    // The first slot keeps the pointer: A, B, A becomes A, B, hole.
    for (int i = 1; i < n; i++)
        for (int j = 0; slots[i] && j < i; j++)
            if (slots[j] == slots[i])
                slots[i] = nullptr;
}

int ptr_equal(void *element, void *arg)
{
    return element == arg;
}

// Finds the first slot not less than the element by halving. In 10, 20, 30 a new 25 goes to index
// 2, while a second 20 is refused with 0 and stays with the caller. The search doesn't skip holes,
// so the array must have none. func_sort gets the elements themselves, unlike the cmp of
// pbuf_sort.
int sorted_insert(pbuf_t *p, void *element)
{
    if (!grow(p, 1))
        return 0;
    int low = 0, high = p->used;
    while (low < high) {
        int mid = low + (high - low) / 2;
        if (p->func_sort(p->ptr[mid], element) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    if (low < p->used && p->func_sort(p->ptr[low], element) == 0)
        return 0;
    memmove(p->ptr + low + 1, p->ptr + low, (size_t)(p->used - low) * sizeof(void *));
    p->ptr[low] = element;
    p->used++;
    return 1;
}

void setup(pbuf_t *p, int size, int chunksize, pbuf_func_free_t func_free)
{
    memset(p, 0, sizeof *p);
    if (size <= 0)
        size = 1;
    // A size of 100 without a chunk size grows by 50; a size of 4 would give 2 and is raised to 8.
    if (chunksize <= 0)
        chunksize = size / 2;
    if (chunksize < 8)
        chunksize = 8;
    p->chunksize = chunksize;
    p->allocated = size;
    p->ptr = (void **)zorv_calloc((size_t)size, sizeof(void *));
    p->func_free = func_free;
}

} // namespace

extern "C" {

pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free)
{
    pbuf_t *p = (pbuf_t *)zorv_malloc(sizeof(pbuf_t));
    setup(p, size, chunksize, func_free);
    return p;
}

void pbuf_init(pbuf_t *p, int size, int chunksize, pbuf_func_free_t func_free)
{
    if (p)
        setup(p, size, chunksize, func_free);
}

void pbuf_clear(pbuf_t *p)
{
    if (!p)
        return;
    int n = p->used;
    // The array counts as empty before the first release function runs. The slot memory is kept
    // for reuse.
    p->used = 0;
    if (p->func_free != PBUF_NOFREE)
        drop_repeats(p->ptr, n);
    release_range(p, 0, n);
}

void pbuf_destroy(pbuf_t *p)
{
    if (!p)
        return;
    pbuf_clear(p);
    zorv_free(p->ptr);
    p->ptr = nullptr;
    p->allocated = 0;
}

void pbuf_free(pbuf_t *p)
{
    if (!p)
        return;
    pbuf_destroy(p);
    zorv_free(p);
}

int pbuf_size(const pbuf_t *p)
{
    return p ? p->used : 0;
}

int pbuf_append(pbuf_t *p, void *element)
{
    if (!p)
        return 0;
    if (p->func_sort)
        return sorted_insert(p, element);
    // The same test as in grow, made here to spare the call: with 8 slots, the append at used 6
    // fits and the one at used 7 grows the array.
    if (p->allocated - 1 <= p->used && !grow(p, 1))
        return 0;
    p->ptr[p->used++] = element;
    return 1;
}

int pbuf_insert(pbuf_t *p, void *element)
{
    if (!p)
        return 0;
    if (p->func_sort)
        return sorted_insert(p, element);
    if (!grow(p, 1))
        return 0;
    memmove(p->ptr + 1, p->ptr, (size_t)p->used * sizeof(void *));
    p->ptr[0] = element;
    p->used++;
    return 1;
}

// Copies the pointers and leaves the other array as it is, so both then hold the same elements and
// only one of them may own them. Holes are copied too unless this array is sorted. The count is
// returned for an unsorted array; a sorted one gives 0 whatever was inserted.
int pbuf_appendall(pbuf_t *p, const pbuf_t *other)
{
    if (!p || !other || other == p)
        return 0;
    if (p->func_sort) {
        // The set keeps its invariant: no holes and no equal elements; an
        // element equal to one already held stays with the other array.
        for (int i = 0; i < other->used; i++)
            if (other->ptr[i])
                sorted_insert(p, other->ptr[i]);
        return 0;
    }
    if (!grow(p, other->used))
        return 0;
    memcpy(p->ptr + p->used, other->ptr, (size_t)other->used * sizeof(void *));
    p->used += other->used;
    return other->used;
}

void *pbuf_getat(const pbuf_t *p, int index)
{
    if (!p || index < 0 || index >= p->used)
        return nullptr;
    return p->ptr[index];
}

// Replaces the element at the index and releases the old one. An index past the end leaves holes:
// with used 2, index 5 makes slots 2 to 4 holes and used 6. Putting null there again trims used
// back to 2.
int pbuf_putat(pbuf_t *p, int index, void *element)
{
    if (!p || index < 0)
        return 0;
    // in size_t: index - used + 1 passes INT_MAX for the index INT_MAX
    size_t slots = (size_t)index + 1;
    if (slots > (size_t)PBUF_MAXSLOTS)
        return 0;
    if (slots > (size_t)p->used && !grow(p, slots - (size_t)p->used))
        return 0;
    void *old = p->ptr[index];
    p->ptr[index] = element;
    if (index >= p->used)
        p->used = index + 1;
    // Storing the same pointer again must not release it.
    if (old && old != element)
        release_with(p->func_free, old);
    trim(p);
    return 1;
}

// Leaves a hole, so later elements keep their indexes, unlike pbuf_remove.
int pbuf_clearat(pbuf_t *p, int index)
{
    if (!p || index < 0 || index >= p->used || !p->ptr[index])
        return 0;
    void *e = p->ptr[index];
    p->ptr[index] = nullptr;
    release_with(p->func_free, e);
    trim(p);
    return 1;
}

// Gives null when slot 0 is a hole, even if elements follow. The removal packs the array and takes
// out every slot with this pointer.
void *pbuf_extractfirst(pbuf_t *p)
{
    if (!p || p->used == 0 || !p->ptr[0])
        return nullptr;
    void *e = p->ptr[0];
    pbuf_remove2(p, e, PBUF_NOFREE);
    return e;
}

// The last slot may be a hole, so null doesn't prove that the array is empty; loops should test
// pbuf_size.
void *pbuf_extractlast(pbuf_t *p)
{
    if (!p || p->used == 0)
        return nullptr;
    p->used--;
    void *e = p->ptr[p->used];
    p->ptr[p->used] = nullptr;
    return e;
}

void *pbuf_find(const pbuf_t *p, pbuf_func_find_t pred, const void *arg)
{
    if (!p || !pred)
        return nullptr;
    for (int i = 0; i < p->used; i++)
        if (p->ptr[i] && pred(p->ptr[i], arg))
            return p->ptr[i];
    return nullptr;
}

void *pbuf_find_rw(const pbuf_t *p, pbuf_func_find_rw_t pred, void *arg)
{
    if (!p || !pred)
        return nullptr;
    for (int i = 0; i < p->used; i++)
        if (p->ptr[i] && pred(p->ptr[i], arg))
            return p->ptr[i];
    return nullptr;
}

void pbuf_foreach(pbuf_t *p, pbuf_func_foreach_t func, void *arg)
{
    if (!p || !func)
        return;
    // used is read again on each turn, so elements that func appends are visited as well. If func
    // removes the current one, the next slides into its slot and is skipped.
    for (int i = 0; i < p->used; i++)
        if (p->ptr[i])
            func(p->ptr[i], arg);
}

void pbuf_foreach_ro(const pbuf_t *p, pbuf_func_foreach_ro_t func, const void *arg)
{
    if (!p || !func)
        return;
    for (int i = 0; i < p->used; i++)
        if (p->ptr[i])
            func(p->ptr[i], arg);
}

// The removals by match all end up here. Taking A from A, B, hole, C leaves B, C with pack, and
// hole, B, hole, C without it. pred runs while the array is half packed and must not use it.
int pbuf_removebyfunc2(pbuf_t *p, pbuf_func_find_rw_t pred, void *arg,
                       pbuf_func_free_t release, int pack)
{
    if (!p || !pred)
        return 0;
    // the removed elements are released once the array is consistent again;
    // unreleased ones need no list
    std::vector<void *> removed;
    int count = 0, out = 0;
    for (int i = 0; i < p->used; i++) {
        void *e = p->ptr[i];
        if (e && pred(e, arg)) {
            count++;
            if (release != PBUF_NOFREE)
                removed.push_back(e);
            p->ptr[i] = nullptr;
        } else if (pack) {
            if (e)
                p->ptr[out++] = e;
        }
    }
    if (pack) {
        for (int i = out; i < p->used; i++)
            p->ptr[i] = nullptr;
        p->used = out;
    }
    trim(p);
    // A pointer held in two slots counts twice in the result but is released once.
    drop_repeats(removed.data(), (int)removed.size());
    for (void *e : removed)
        release_with(release, e);
    return count;
}

int pbuf_removebyfunc(pbuf_t *p, pbuf_func_find_rw_t pred, void *arg)
{
    if (!p)
        return 0;
    return pbuf_removebyfunc2(p, pred, arg, p->func_free, 1);
}

int pbuf_removebyfunc_ro(pbuf_t *p, pbuf_func_find_t pred, const void *arg)
{
    if (!p || !pred)
        return 0;
    // Carries the const predicate and its argument through the single void pointer; it lives on
    // the stack, which suffices as the call ends before it does.
    struct Wrap {
        pbuf_func_find_t pred;
        const void *arg;
    } w{pred, arg};
    return pbuf_removebyfunc2(
        p, [](void *e, void *a) -> int {
            auto *ww = (Wrap *)a;
            return ww->pred(e, ww->arg);
        },
        &w, p->func_free, 1);
}

int pbuf_remove2(pbuf_t *p, void *element, pbuf_func_free_t release)
{
    if (!p || !element)
        return 0;
    return pbuf_removebyfunc2(p, ptr_equal, element, release, 1);
}

int pbuf_remove(pbuf_t *p, void *element)
{
    if (!p)
        return 0;
    return pbuf_remove2(p, element, p->func_free);
}

int pbuf_compress(pbuf_t *p)
{
    if (!p)
        return 0;
    int out = 0;
    for (int i = 0; i < p->used; i++)
        if (p->ptr[i])
            p->ptr[out++] = p->ptr[i];
    for (int i = out; i < p->used; i++)
        p->ptr[i] = nullptr;
    p->used = out;
    return 0;
}

// qsort hands cmp the addresses of two slots, not the elements, and holes are passed too, so cmp
// has to cope with null.
void pbuf_sort(pbuf_t *p, pbuf_func_sort_t cmp)
{
    if (!p || !cmp || p->used < 2)
        return;
    qsort(p->ptr, (size_t)p->used, sizeof(void *), cmp);
}

// Merges only neighbours, so sort with the same cmp first: 1, 1, 2, 1 becomes 1, 2, 1. The first
// of equal elements is kept, holes vanish, and cmp gets slot addresses as in pbuf_sort.
void pbuf_unique(pbuf_t *p, pbuf_func_sort_t cmp)
{
    if (!p || !cmp || p->used < 2)
        return;
    int out = 0;
    for (int i = 0; i < p->used; i++) {
        void *e = p->ptr[i];
        if (!e)
            continue;
        if (out > 0 && cmp(&p->ptr[out - 1], &e) == 0) {
            p->ptr[i] = nullptr;
            // The same pointer in two slots is still in use by the kept one.
            if (e != p->ptr[out - 1])
                release_with(p->func_free, e);
            continue;
        }
        p->ptr[out++] = e;
    }
    for (int i = out; i < p->used; i++)
        p->ptr[i] = nullptr;
    p->used = out;
}

// A positive amount shifts the elements up behind that many holes; a negative one releases that
// many slots at the front and closes the gap.
void pbuf_move(pbuf_t *p, int amount)
{
    if (!p || amount == 0)
        return;
    if (amount > 0) {
        if (!grow(p, amount))
            return;
        memmove(p->ptr + amount, p->ptr, (size_t)p->used * sizeof(void *));
        memset(p->ptr, 0, (size_t)amount * sizeof(void *));
        p->used += amount;
        return;
    }
    // Clamps to used: with 3 slots, -5 gives 3. Comparing first means the smallest int is never
    // negated.
    int n = amount < -p->used ? p->used : -amount;
    release_range(p, 0, n);
    memmove(p->ptr, p->ptr + n, (size_t)(p->used - n) * sizeof(void *));
    memset(p->ptr + p->used - n, 0, (size_t)n * sizeof(void *));
    p->used -= n;
}

int pbuf_randomize(pbuf_t *p)
{
    if (!p)
        return 0;
    if (p->used < 2)
        return p->used;
    for (int i = 0; i < p->used - 1; i++) {
        // j always lies behind i, so no element is swapped with itself and the modulus is at least
        // 1. With 3 slots, i = 0 picks 1 or 2, and i = 1 picks 2.
        int j = i + 1 + (int)(ssl_random() % (uint64_t)(p->used - i - 1));
        void *t = p->ptr[i];
        p->ptr[i] = p->ptr[j];
        p->ptr[j] = t;
    }
    return p->used - 1;
}

} // extern "C"
