#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "memory.h"
#include "pbuf.h"
#include "testutil.h"

namespace {

// Elements are single-letter heap strings; released ones are recorded.
std::vector<std::string> released;
void release_rec(void *e)
{
    released.push_back((char *)e);
    zorv_free(e);
}

char *el(const char *s)
{
    return xstrdup(s);
}

// Slot contents as text, holes shown as '_'.
std::string layout(const pbuf_t *p)
{
    std::string s;
    for (int i = 0; i < p->used; i++)
        s += p->ptr[i] ? (char *)p->ptr[i] : "_";
    return s;
}

pbuf_t *make(const char *letters)
{
    pbuf_t *p = pbuf_create(0, 0, release_rec);
    for (const char *c = letters; *c; c++) {
        if (*c == '_') {
            pbuf_append(p, nullptr); // a hole
        } else {
            char b[2] = {*c, 0};
            pbuf_append(p, el(b));
        }
    }
    return p;
}

class Pbuf : public ::testing::Test {
protected:
    void SetUp() override { released.clear(); }
};

TEST_F(Pbuf, GrowthBySlots)
{
    pbuf_t *p = pbuf_create(0, 0, PBUF_NOFREE);
    EXPECT_EQ(p->allocated, 1);
    EXPECT_EQ(p->chunksize, 8);
    static int x[20];
    pbuf_append(p, &x[0]);
    EXPECT_EQ(p->allocated, 8);
    for (int i = 1; i < 7; i++)
        pbuf_append(p, &x[i]);
    EXPECT_EQ(p->allocated, 8);
    pbuf_append(p, &x[7]);
    EXPECT_EQ(p->allocated, 16);
    pbuf_free(p);

    pbuf_t *q = pbuf_create(40, 0, PBUF_NOFREE);
    EXPECT_EQ(q->chunksize, 20);
    EXPECT_EQ(q->allocated, 40);
    pbuf_free(q);
}

TEST_F(Pbuf, PutatLeavesHolesThatWalksSkip)
{
    pbuf_t *p = pbuf_create(0, 0, release_rec);
    pbuf_putat(p, 5, el("x"));
    EXPECT_EQ(pbuf_size(p), 6);
    EXPECT_EQ(pbuf_getat(p, 2), nullptr);
    EXPECT_EQ(pbuf_getat(p, -1), nullptr);
    EXPECT_EQ(pbuf_getat(p, 6), nullptr);
    int visits = 0;
    pbuf_foreach(p, [](void *, void *a) { ++*(int *)a; }, &visits);
    EXPECT_EQ(visits, 1);
    // replacing releases the old element; storing NULL last shortens
    pbuf_putat(p, 5, el("y"));
    EXPECT_EQ(released, std::vector<std::string>{"x"});
    pbuf_putat(p, 5, nullptr);
    EXPECT_EQ(pbuf_size(p), 0);
    EXPECT_EQ(released, (std::vector<std::string>{"x", "y"}));
    pbuf_free(p);
}

TEST_F(Pbuf, ClearatTrimsTrailingHoles)
{
    pbuf_t *p = make("a_b");
    EXPECT_EQ(layout(p), "a_b");
    EXPECT_EQ(pbuf_clearat(p, 2), 1);
    EXPECT_EQ(pbuf_size(p), 1);
    EXPECT_EQ(pbuf_clearat(p, 1), 0);
    EXPECT_EQ(pbuf_clearat(p, 7), 0);
    EXPECT_EQ(released, std::vector<std::string>{"b"});
    pbuf_free(p);
    EXPECT_EQ(released, (std::vector<std::string>{"b", "a"}));
}

int is_letter(void *e, void *arg)
{
    return strcmp((char *)e, (const char *)arg) == 0;
}

TEST_F(Pbuf, RemoveByFuncPackAndHoles)
{
    struct Case {
        const char *start;
        const char *remove;
        int pack;
        const char *want;
    } cases[] = {
        {"abcd", "b", 0, "a_cd"},
        {"abcd", "d", 0, "abc"},
        {"abcd", "b", 1, "acd"},
        {"a_bc", "c", 1, "ab"},
        {"a_bc", "x", 0, "a_bc"},
    };
    for (const auto &c : cases) {
        released.clear();
        pbuf_t *p = make(c.start);
        int n = pbuf_removebyfunc2(p, is_letter, (void *)c.remove, nullptr, c.pack);
        EXPECT_EQ(layout(p), c.want) << c.start << " -" << c.remove << " pack " << c.pack;
        EXPECT_EQ(n, strcmp(c.start, c.want) == 0 ? 0 : 1);
        pbuf_free(p);
    }
}

TEST_F(Pbuf, RemoveReleasesPerRule)
{
    pbuf_t *p = make("ab");
    void *a = p->ptr[0];
    EXPECT_EQ(pbuf_remove(p, a), 1);
    EXPECT_EQ(released, std::vector<std::string>{"a"});
    void *b = p->ptr[0];
    EXPECT_EQ(pbuf_remove2(p, b, PBUF_NOFREE), 1);
    EXPECT_EQ(released.size(), 1u) << "-1 does not release";
    EXPECT_EQ(pbuf_size(p), 0);
    zorv_free(b);
    pbuf_free(p);
}

TEST_F(Pbuf, SamePointerInTwoSlotsIsReleasedOnce)
{
    pbuf_t *p = pbuf_create(0, 0, release_rec);
    char *x = el("x");
    pbuf_append(p, x);
    pbuf_append(p, el("y"));
    pbuf_append(p, x);
    EXPECT_EQ(pbuf_remove(p, x), 2);
    EXPECT_EQ(released, std::vector<std::string>{"x"});
    pbuf_append(p, p->ptr[0]);
    pbuf_clear(p);
    EXPECT_EQ(released, (std::vector<std::string>{"x", "y"}));
    // a long array, with holes, repeating one of its elements at the end
    released.clear();
    for (int i = 0; i < 40; i++)
        pbuf_append(p, i % 10 == 9 ? nullptr : el("e"));
    pbuf_append(p, p->ptr[3]);
    pbuf_clear(p);
    EXPECT_EQ(released.size(), 36u);
    EXPECT_EQ(pbuf_size(p), 0);
    pbuf_free(p);
}

TEST_F(Pbuf, Extract)
{
    pbuf_t *p = make("_ab");
    EXPECT_EQ(pbuf_extractfirst(p), nullptr) << "slot 0 is a hole";
    pbuf_compress(p);
    EXPECT_EQ(layout(p), "ab");
    char *a = (char *)pbuf_extractfirst(p);
    EXPECT_STREQ(a, "a");
    EXPECT_EQ(layout(p), "b");
    char *b = (char *)pbuf_extractlast(p);
    EXPECT_STREQ(b, "b");
    EXPECT_EQ(pbuf_size(p), 0);
    EXPECT_EQ(pbuf_extractlast(p), nullptr);
    EXPECT_TRUE(released.empty()) << "extracting never releases";
    zorv_free(a);
    zorv_free(b);
    pbuf_free(p);
}

int cmp_str(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}
int cmp_slot(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

TEST_F(Pbuf, SortedSet)
{
    pbuf_t *p = pbuf_create(0, 0, release_rec);
    p->func_sort = cmp_str;
    for (const char *s : {"m", "c", "x", "a", "p"})
        EXPECT_EQ(pbuf_append(p, el(s)), 1);
    EXPECT_EQ(layout(p), "acmpx");
    char *dup = el("m");
    EXPECT_EQ(pbuf_insert(p, dup), 0);
    EXPECT_EQ(layout(p), "acmpx");
    EXPECT_TRUE(released.empty()) << "an equal element stays the caller's";
    zorv_free(dup);

    pbuf_t *other = make("b_z");
    other->func_free = PBUF_NOFREE;
    EXPECT_EQ(pbuf_appendall(p, other), 0);
    EXPECT_EQ(layout(p), "abcmpxz");
    pbuf_free(other); // not owning: p holds b and z now
    pbuf_free(p);
}

TEST_F(Pbuf, AppendallCopiesHoles)
{
    pbuf_t *p = pbuf_create(0, 0, PBUF_NOFREE);
    pbuf_t *q = make("a_b");
    EXPECT_EQ(pbuf_appendall(p, q), 3);
    EXPECT_EQ(layout(p), "a_b");
    EXPECT_EQ(layout(q), "a_b");
    pbuf_free(p);
    pbuf_free(q);
}

TEST_F(Pbuf, SortAndUnique)
{
    pbuf_t *p = make("cabacb");
    pbuf_sort(p, cmp_slot);
    EXPECT_EQ(layout(p), "aabbcc");
    pbuf_unique(p, cmp_slot);
    EXPECT_EQ(layout(p), "abc");
    EXPECT_EQ(released, (std::vector<std::string>{"a", "b", "c"}));
    pbuf_free(p);
}

TEST_F(Pbuf, Move)
{
    pbuf_t *p = make("ab");
    pbuf_move(p, 2);
    EXPECT_EQ(layout(p), "__ab");
    pbuf_free(p);
    released.clear();
    p = make("abc");
    pbuf_move(p, -1);
    EXPECT_EQ(layout(p), "bc");
    EXPECT_EQ(released, std::vector<std::string>{"a"});
    pbuf_move(p, -5);
    EXPECT_EQ(pbuf_size(p), 0);
    pbuf_free(p);
}

TEST_F(Pbuf, RandomizeIsACyclicPermutation)
{
    pbuf_t *one = make("a");
    EXPECT_EQ(pbuf_randomize(one), 1);
    EXPECT_EQ(layout(one), "a");
    pbuf_free(one);
    pbuf_t *two = make("ab");
    EXPECT_EQ(pbuf_randomize(two), 1);
    EXPECT_EQ(layout(two), "ba");
    pbuf_free(two);
    for (int round = 0; round < 50; round++) {
        pbuf_t *p = make("abcdefg");
        EXPECT_EQ(pbuf_randomize(p), 6);
        std::string l = layout(p);
        std::set<char> seen(l.begin(), l.end());
        EXPECT_EQ(seen.size(), 7u);
        for (int i = 0; i < 7; i++)
            EXPECT_NE(l[i], "abcdefg"[i]) << "every element moves: " << l;
        pbuf_free(p);
    }
}

TEST_F(Pbuf, NullArrayIsHarmless)
{
    EXPECT_EQ(pbuf_size(nullptr), 0);
    EXPECT_EQ(pbuf_append(nullptr, nullptr), 0);
    EXPECT_EQ(pbuf_getat(nullptr, 0), nullptr);
    EXPECT_EQ(pbuf_extractfirst(nullptr), nullptr);
    EXPECT_EQ(pbuf_randomize(nullptr), 0);
    pbuf_free(nullptr);
    pbuf_t *p = make("ab");
    EXPECT_EQ(pbuf_find(p, nullptr, nullptr), nullptr);
    EXPECT_EQ(pbuf_removebyfunc(p, nullptr, nullptr), 0);
    EXPECT_STREQ((char *)pbuf_find_rw(p, is_letter, (void *)"b"), "b");
    pbuf_free(p);
}

// Indexes and counts past what the int fields can count are refused
// without overflowing: the array stays as it was and the element the
// caller's. A full array is faked over a small slot array, so that a
// write that should not happen lands outside it (ASan).
TEST_F(Pbuf, BeyondTheSlotLimitIsRefused)
{
    pbuf_t *p = make("ab");
    char *x = el("x");
    EXPECT_EQ(pbuf_putat(p, INT_MAX, x), 0);
    pbuf_move(p, INT_MAX);
    pbuf_move(p, PBUF_MAXSLOTS - 1);
    EXPECT_EQ(layout(p), "ab");
    EXPECT_TRUE(released.empty());

    pbuf_t *other = make("c");
    pbuf_t *sorted = pbuf_create(0, 0, release_rec);
    sorted->func_sort = [](const void *a, const void *b) { return strcmp((const char *)a, (const char *)b); };
    for (pbuf_t *full : {p, sorted}) {
        SCOPED_TRACE(full == p ? "unsorted" : "sorted");
        int used = full->used, allocated = full->allocated;
        full->used = full->allocated = PBUF_MAXSLOTS;
        EXPECT_EQ(pbuf_append(full, x), 0);
        EXPECT_EQ(pbuf_insert(full, x), 0);
        EXPECT_EQ(pbuf_appendall(full, other), 0);
        pbuf_move(full, 1);
        EXPECT_EQ(full->used, PBUF_MAXSLOTS);
        EXPECT_EQ(full->allocated, PBUF_MAXSLOTS);
        full->used = used;
        full->allocated = allocated;
    }
    EXPECT_EQ(layout(p), "ab");
    EXPECT_TRUE(released.empty());

    // the lowest negative move releases everything there is
    pbuf_move(p, INT_MIN);
    EXPECT_EQ(pbuf_size(p), 0);
    EXPECT_EQ(released, (std::vector<std::string>{"a", "b"}));

    // and below the limit the same calls work
    EXPECT_EQ(pbuf_putat(p, 3, x), 1);
    EXPECT_EQ(layout(p), "___x");
    pbuf_free(p);
    pbuf_free(other);
    pbuf_free(sorted);
}

// pbuf_putat at the edge indexes: PBUF_MAXSLOTS - 1 (INT_MAX - 1) is the
// highest slot there is, INT_MAX (== PBUF_MAXSLOTS) is one past it and is
// refused with 0 whatever the array holds, the array unchanged and the
// element the caller's. A zero-filled embedded pbuf_t (chunk size 0) grows
// by the smallest chunk. The full array is faked: used and allocated at the
// limit over a slot array of two, placed so that its first real slot is
// slot INT_MAX - 1 (only that slot and nothing beyond it may be touched;
// ASan reports anything else).
TEST_F(Pbuf, PutatAtTheEdgeIndexes)
{
    enum Kind { empty, one, hole_and_one, zeroed, full };
    const struct {
        const char *what;
        Kind kind;
        int index;
        int result;
        const char *after; // layout afterwards (the full array: its last slot)
    } rows[] = {
        {"INT_MAX, empty", empty, INT_MAX, 0, ""},
        {"PBUF_MAXSLOTS, empty", empty, PBUF_MAXSLOTS, 0, ""},
        {"INT_MAX, one element", one, INT_MAX, 0, "a"},
        {"PBUF_MAXSLOTS, a hole and an element", hole_and_one, PBUF_MAXSLOTS, 0, "_a"},
        {"INT_MAX, zero-filled", zeroed, INT_MAX, 0, ""},
        {"3, zero-filled", zeroed, 3, 1, "___x"},
        {"INT_MAX - 1, full", full, INT_MAX - 1, 1, "x"},
        {"INT_MAX, full", full, INT_MAX, 0, "z"},
        {"PBUF_MAXSLOTS, full", full, PBUF_MAXSLOTS, 0, "z"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        released.clear();
        pbuf_t zero{};
        pbuf_t *p = nullptr;
        void **real = nullptr;
        switch (row.kind) {
        case empty: p = make(""); break;
        case one: p = make("a"); break;
        case hole_and_one: p = make("_a"); break;
        case zeroed:
            p = &zero;
            p->func_free = release_rec;
            break;
        case full:
            p = make("");
            real = p->ptr;
            p->ptr = (void **)zorv_calloc(2, sizeof(void *));
            p->ptr[0] = el("z");
            p->ptr -= (PBUF_MAXSLOTS - 1);
            p->used = p->allocated = PBUF_MAXSLOTS;
            break;
        }
        char *x = el("x");
        EXPECT_EQ(pbuf_putat(p, row.index, x), row.result);
        if (row.kind == full) {
            void **slots = p->ptr + (PBUF_MAXSLOTS - 1);
            EXPECT_EQ(p->used, PBUF_MAXSLOTS);
            EXPECT_EQ(p->allocated, PBUF_MAXSLOTS);
            EXPECT_STREQ((char *)slots[0], row.after);
            EXPECT_EQ(slots[1], nullptr) << "nothing written past the last slot";
            zorv_free(slots[0]);
            zorv_free(slots);
            p->ptr = real;
            p->used = 0;
            p->allocated = 1;
            EXPECT_EQ(released, row.result ? std::vector<std::string>{"z"}
                                           : std::vector<std::string>{});
        } else {
            EXPECT_EQ(layout(p), row.after);
            EXPECT_TRUE(released.empty());
        }
        if (!row.result)
            zorv_free(x); // refused: still the caller's
        if (p == &zero)
            pbuf_destroy(p);
        else
            pbuf_free(p);
    }
}

// A slot array of more than 2 GiB: its size in bytes no longer passes
// through an int on the way to the allocator.
TEST_F(Pbuf, GrowsPast2GiBOfSlots)
{
    if (zorvtest::memory_headroom() < (3ull << 30))
        GTEST_SKIP() << "needs about 3 GiB of free memory";
    static int x;
    const int index = 1 << 28; // 2 GiB of pointers
    pbuf_t *p = pbuf_create(0, 0, PBUF_NOFREE);
    ASSERT_EQ(pbuf_putat(p, index, &x), 1);
    EXPECT_EQ(pbuf_size(p), index + 1);
    EXPECT_GT(p->allocated, index);
    EXPECT_EQ(pbuf_getat(p, index), &x);
    EXPECT_EQ(pbuf_getat(p, index - 1), nullptr);
    EXPECT_EQ(pbuf_getat(p, p->allocated - 1), nullptr) << "new slots are holes";
    // emptied by hand: a walk over 2^28 holes is slow under ASan
    p->ptr[index] = nullptr;
    p->used = 0;
    pbuf_free(p);
}

} // namespace
