// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avl-pellan.h"
#include "list.h"
#include "ll.h"
#include "memory.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

struct Item {
    int key;
    int id; // tells items with equal keys apart
};

Item *item(int key, int id)
{
    Item *it = (Item *)zorv_malloc(sizeof(Item));
    it->key = key;
    it->id = id;
    return it;
}

int by_key(const void *a, const void *b)
{
    int x = ((const Item *)a)->key, y = ((const Item *)b)->key;
    return x < y ? -1 : x > y;
}

std::mutex released_lock;
std::vector<int> released; // ids of items released by the list
void release(void *p)
{
    {
        std::lock_guard<std::mutex> g(released_lock);
        released.push_back(((Item *)p)->id);
    }
    zorv_free(p);
}

// Empties the list with list_extractfirst; returns the ids in order.
std::vector<int> drain(list_t *l)
{
    std::vector<int> ids;
    while (Item *it = (Item *)list_extractfirst(l)) {
        ids.push_back(it->id);
        zorv_free(it);
    }
    return ids;
}

std::vector<int> ids_of(pbuf_t *p)
{
    std::vector<int> ids;
    for (int i = 0; i < pbuf_size(p); i++) {
        Item *it = (Item *)pbuf_getat(p, i);
        ids.push_back(it->id);
        zorv_free(it);
    }
    return ids;
}

int key_is_even(void *p, void *)
{
    return ((Item *)p)->key % 2 == 0;
}

int key_equals(void *p, const void *arg)
{
    return ((Item *)p)->key == *(const int *)arg;
}

class List : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
        released.clear();
    }
    void TearDown() override { list_clear_registrars(); }
};

TEST_F(List, QueueOrderOfTheLinkedList)
{
    struct Case {
        const char *name;
        int (*add)(list_t *, void *);
        std::vector<int> want;
    } cases[] = {
        {"insertx: first in, first out", list_insertx, {0, 1, 2, 3, 4}},
        {"insert: last in, first out", list_insert, {4, 3, 2, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        list_t *l = list_create2(LISTTYPE_LL, nullptr, nullptr, "test");
        ASSERT_NE(l, nullptr);
        for (int i = 0; i < 5; i++)
            c.add(l, item(100 - i, i)); // keys are ignored without compare
        EXPECT_EQ(list_size(l), 5);
        EXPECT_EQ(drain(l), c.want);
        EXPECT_EQ(list_size(l), 0);
        list_destroy(l);
    }
}

// With a compare function the linked list stays ascending: insert goes
// before equal items, insertx after them.
TEST_F(List, SortedLinkedListPlacesEqualItems)
{
    struct Case {
        const char *name;
        int (*add)(list_t *, void *);
        std::vector<int> want; // ids for keys 5,3,5,1,5,9 added as ids 0..5
    } cases[] = {
        {"insert", list_insert, {3, 1, 4, 2, 0, 5}},
        {"insertx", list_insertx, {3, 1, 0, 2, 4, 5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        list_t *l = list_create2(LISTTYPE_LL, by_key, nullptr, "test");
        int id = 0;
        for (int k : {5, 3, 5, 1, 5, 9})
            c.add(l, item(k, id++));
        EXPECT_EQ(drain(l), c.want);
        list_destroy(l);
    }
}

// An AVL list ordered by expiry time: equal times come out in insertion
// order, whichever insertion call was used.
TEST_F(List, SortedListKeepsInsertionOrderOfEqualKeys)
{
    for (auto add : {list_insert, list_insertx}) {
        list_t *l = list_create2(LISTTYPE_AVL_PELLAN, by_key, nullptr, "test");
        int id = 0;
        for (int expiry : {50, 30, 50, 10, 50, 30, 70})
            add(l, item(expiry, id++));
        EXPECT_EQ(list_size(l), 7);
        EXPECT_EQ(drain(l), (std::vector<int>{3, 1, 5, 0, 2, 4, 6}));
        list_destroy(l);
    }
}

TEST_F(List, UnknownTypeOrMissingCompareIsRefused)
{
    EXPECT_EQ(list_create2(7, by_key, nullptr, "test"), nullptr);
    EXPECT_EQ(list_create_fast(7, nullptr), nullptr);
    EXPECT_EQ(list_create2(-1, nullptr, nullptr, "test"), nullptr);
    EXPECT_EQ(list_create_fast(LISTTYPE_AVL_PELLAN, nullptr), nullptr);
    list_clear_registrars();
    EXPECT_EQ(list_create_fast(LISTTYPE_LL, nullptr), nullptr) << "nothing registered";
}

struct TypeCase {
    const char *name;
    int type;
};
const TypeCase both_types[] = {{"linked list", LISTTYPE_LL}, {"AVL list", LISTTYPE_AVL_PELLAN}};

TEST_F(List, ExtractAllResults)
{
    struct Case {
        const char *name;
        list_extract_func_t pred;
        std::vector<int> want_ids;  // collected, in list order
        std::vector<int> left_ids;  // still in the list
    } cases[] = {
        // keys 4,1,2,3 inserted as ids 0..3; sorted order is ids 1,2,3,0
        {"evens", key_is_even, {2, 0}, {1, 3}},
        {"none", [](void *, void *) { return 0; }, {}, {1, 2, 3, 0}},
        {"all", [](void *, void *) { return 1; }, {1, 2, 3, 0}, {}},
        {"no predicate takes all", nullptr, {1, 2, 3, 0}, {}},
    };
    for (const auto &t : both_types)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(t.name) + ": " + c.name);
            list_t *l = list_create2(t.type, by_key, nullptr, "test");
            int id = 0;
            for (int k : {4, 1, 2, 3})
                list_insertx(l, item(k, id++));
            pbuf_t *got = list_extractall(l, c.pred, nullptr);
            if (c.want_ids.empty() && t.type == LISTTYPE_LL) {
                EXPECT_EQ(got, nullptr) << "a linked list gives NULL when none is accepted";
            } else {
                ASSERT_NE(got, nullptr) << "an AVL list always gives an array";
                EXPECT_EQ(ids_of(got), c.want_ids);
                EXPECT_EQ(got->func_free, PBUF_NOFREE) << "the array does not own the items";
                pbuf_free(got);
            }
            EXPECT_EQ(list_size(l), (int)c.left_ids.size());
            EXPECT_EQ(drain(l), c.left_ids);
            list_destroy(l);
        }
}

TEST_F(List, LookupsAndSingleExtractions)
{
    for (const auto &t : both_types) {
        SCOPED_TRACE(t.name);
        list_t *l = list_create2(t.type, by_key, nullptr, "test");
        int id = 0;
        for (int k : {40, 10, 30, 20, 30})
            list_insertx(l, item(k, id++));
        Item key{30, -1};
        Item *found = (Item *)list_find(l, &key);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->key, 30);
        key.key = 35;
        EXPECT_EQ(list_find(l, &key), nullptr);
        EXPECT_EQ(list_extract(l, &key), nullptr);

        int want = 20;
        Item *s = (Item *)list_search(l, key_equals, &want);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->id, 3);
        EXPECT_EQ(list_size(l), 5) << "search leaves the item in place";

        key.key = 10;
        Item *x = (Item *)list_extract(l, &key);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->id, 1);
        zorv_free(x);
        // the first 30 in list order
        want = 30;
        Item *b = (Item *)list_extractbyfunc(l, key_equals, &want);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->id, 2);
        zorv_free(b);
        want = 99;
        EXPECT_EQ(list_extractbyfunc(l, key_equals, &want), nullptr);
        EXPECT_EQ(list_search(l, key_equals, &want), nullptr);

        std::vector<int> seen;
        list_foreach(
            l, [](void *p, void *arg) { ((std::vector<int> *)arg)->push_back(((Item *)p)->key); },
            &seen);
        EXPECT_EQ(seen, (std::vector<int>{20, 30, 40}));
        EXPECT_EQ(list_size(l), 3);
        list_destroy(l);
    }
}

// A predicate that refuses a whole group (here the hundreds of the key)
// at its first item: the sorted list goes on at the next group without
// asking the rest; the linked list asks each and refuses each; neither
// ever takes a refused group's item.
TEST_F(List, GroupedExtractionSkipsARefusedGroup)
{
    struct Ask {
        std::vector<int> refused_groups;
        int wanted; // accepted key in an unrefused group; -1: the group's first
        std::vector<int> asked;
    };
    auto pred = [](void *p, const void *arg) {
        auto *a = (Ask *)const_cast<void *>(arg);
        int key = ((Item *)p)->key;
        a->asked.push_back(key);
        for (int g : a->refused_groups)
            if (key / 100 == g)
                return LIST_REFUSE_GROUP;
        return a->wanted < 0 || key == a->wanted ? 1 : 0;
    };
    auto group = [](const void *a, const void *b) {
        int x = ((const Item *)a)->key / 100, y = ((const Item *)b)->key / 100;
        return x < y ? -1 : x > y;
    };
    struct Case {
        const char *what;
        std::vector<int> refused;
        int wanted;
        int taken;                    // key; -1: nothing
        std::vector<int> asked_avl;   // in the sorted tree
        size_t asked_linked;          // the linked list asks one by one
    } cases[] = {
        {"first group refused, a later key of the second", {1}, 203, 203,
         {100, 200, 201, 202, 203}, 14},
        {"two groups refused", {1, 2}, -1, 300, {100, 200, 300}, 21},
        {"every group refused", {1, 2, 3}, -1, -1, {100, 200, 300}, 30},
        {"the last group refused after a miss", {3}, 999, -1,
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 200, 201, 202, 203, 204, 205, 206,
          207, 208, 209, 300},
         30},
    };
    for (const auto &t : both_types) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(t.name) + ": " + k.what);
            list_t *l = list_create2(t.type, by_key, nullptr, "test");
            // inserted out of order, so the tree is not a plain chain
            for (int i = 0; i < 10; i++)
                for (int g : {3, 1, 2})
                    list_insertx(l, item(g * 100 + (i * 7) % 10, g * 100 + (i * 7) % 10));
            Ask a{k.refused, k.wanted, {}};
            Item *got = (Item *)list_extractbyfunc_grouped(l, pred, &a, group);
            EXPECT_EQ(got ? got->key : -1, k.taken);
            EXPECT_EQ(list_size(l), got ? 29 : 30);
            if (t.type == LISTTYPE_AVL_PELLAN)
                EXPECT_EQ(a.asked, k.asked_avl);
            else
                EXPECT_EQ(a.asked.size(), k.asked_linked);
            for (int g : k.refused)
                EXPECT_FALSE(got && got->key / 100 == g) << "taken from refused group " << g;
            zorv_free(got);
            list_destroy(l);
        }
    }
}

// Without a compare function a linked list finds an item by its pointer.
TEST_F(List, UnsortedLinkedListMatchesThePointer)
{
    list_t *l = list_create_fast(LISTTYPE_LL, nullptr);
    Item *a = item(1, 0), *b = item(1, 1);
    list_insertx(l, a);
    list_insertx(l, b);
    Item same_key{1, 1};
    EXPECT_EQ(list_find(l, &same_key), nullptr);
    EXPECT_EQ(list_find(l, b), b);
    EXPECT_EQ(list_extract(l, b), b);
    zorv_free(b);
    EXPECT_EQ(list_size(l), 1);
    list_destroy(l);
}

TEST_F(List, DestroyReleasesWhatIsLeft)
{
    for (const auto &t : both_types) {
        SCOPED_TRACE(t.name);
        released.clear();
        list_t *l = list_create2(t.type, by_key, release, "test");
        for (int i = 0; i < 4; i++)
            list_insertx(l, item(i, i));
        zorv_free(list_extractfirst(l));
        list_destroy(l);
        EXPECT_EQ(released.size(), 3u);
        // without a release function the items are freed plainly (LSan
        // reports them otherwise)
        l = list_create_fast(t.type, by_key);
        list_insertx(l, item(1, 1));
        list_destroy(l);
    }
}

TEST_F(List, NullListDoesNothing)
{
    EXPECT_EQ(list_lock(nullptr), 0);
    list_unlock(nullptr);
    EXPECT_EQ(list_size(nullptr), 0);
    EXPECT_EQ(list_insert(nullptr, nullptr), 0);
    EXPECT_EQ(list_insertx(nullptr, nullptr), 0);
    EXPECT_EQ(list_extractfirst(nullptr), nullptr);
    EXPECT_EQ(list_timed_extractfirst(nullptr, 10), nullptr);
    EXPECT_EQ(list_timedwait(nullptr, 10), 0);
    list_wakeup(nullptr);
    list_foreach(nullptr, nullptr, nullptr);
    EXPECT_EQ(list_search(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(list_find(nullptr, nullptr), nullptr);
    EXPECT_EQ(list_extract(nullptr, nullptr), nullptr);
    EXPECT_EQ(list_extractbyfunc(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(list_extractall(nullptr, nullptr, nullptr), nullptr);
    list_destroy(nullptr);
}

// The dirty flag and the results of list_timedwait: 0 at once when there
// is news and nothing to take, 1 when items are there (at once after an
// insertion from the tail, after the full wait otherwise), ETIMEDOUT (110)
// when nothing happened.
TEST_F(List, TimedWaitResults)
{
    ASSERT_EQ(ETIMEDOUT, 110);
    struct Case {
        const char *name;
        void (*prepare)(list_t *);
        int msecs;
        int want;
        bool waits; // the full time passes
    } cases[] = {
        {"empty and clean", [](list_t *) {}, 300, 110, true},
        {"after insertx", [](list_t *l) { list_insertx(l, item(1, 1)); }, 5000, 1, false},
        {"after wakeup on an empty list", list_wakeup, 5000, 0, false},
        {"items but clean (insert leaves the flag)",
         [](list_t *l) { list_insert(l, item(1, 1)); }, 300, 1, true},
        {"items, extraction cleared the flag",
         [](list_t *l) {
             list_insertx(l, item(1, 1));
             list_insertx(l, item(2, 2));
             zorv_free(list_extractfirst(l));
         },
         300, 1, true},
        {"setdirty", [](list_t *l) { list_setdirty(l, 1); }, 5000, 0, false},
        {"setdirty cleared", [](list_t *l) {
             list_wakeup(l);
             list_setdirty(l, 0);
         }, 300, 110, true},
    };
    for (const auto &t : both_types)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(t.name) + ": " + c.name);
            list_t *l = list_create2(t.type, by_key, nullptr, "test");
            c.prepare(l);
            auto t0 = Clock::now();
            EXPECT_EQ(list_timedwait(l, c.msecs), c.want);
            long waited = ms_since(t0);
            if (c.waits) {
                EXPECT_GE(waited, c.msecs);
                EXPECT_LT(waited, c.msecs + 2000);
            } else {
                EXPECT_LT(waited, 1000);
            }
            list_destroy(l);
        }
}

// A wake-up on an empty list is used up by the wait that sees it.
TEST_F(List, WakeupIsConsumedOnce)
{
    list_t *l = list_create_fast(LISTTYPE_LL, nullptr);
    list_wakeup(l);
    EXPECT_EQ(list_timedwait(l, 5000), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(list_timedwait(l, 200), ETIMEDOUT);
    EXPECT_GE(ms_since(t0), 200);
    list_destroy(l);
}

// True once a thread sleeps on the list's condition (glibc keeps the
// number of waiters in the upper bits of __wrefs), so news sent afterwards
// cannot come before the wait.
bool someone_waits(list_t *l)
{
    for (int i = 0; i < 5000; i++) {
        {
            // reading the count under the list's lock keeps this test free of races
            mutex_lock(l->singleoperationlock);
            unsigned waiters = l->nonempty.__data.__wrefs >> 3;
            mutex_unlock(l->singleoperationlock);
            if (waiters > 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waiters blocked in a wait are released by news from another thread.
TEST_F(List, WaitersWakeOnNews)
{
    struct Case {
        const char *name;
        void (*news)(list_t *);
        int want_wait;       // list_timedwait result
        bool want_extracted; // list_timed_extractfirst gets an item
    } cases[] = {
        {"insertx", [](list_t *l) { list_insertx(l, item(1, 1)); }, 1, true},
        {"insert", [](list_t *l) { list_insert(l, item(1, 1)); }, 1, true},
        {"wakeup", list_wakeup, 0, false},
    };
    for (const auto &t : both_types)
        for (const auto &c : cases)
            for (int msecs : {0, 20000})
                for (bool extract : {false, true}) {
                    SCOPED_TRACE(std::string(t.name) + ": " + c.name + " " +
                                 std::to_string(msecs) + (extract ? " extract" : " wait"));
                    list_t *l = list_create2(t.type, by_key, nullptr, "test");
                    int rc = -1;
                    Item *got = nullptr;
                    long waited = 0;
                    std::thread waiter([&] {
                        auto t0 = Clock::now();
                        if (extract)
                            got = (Item *)list_timed_extractfirst(l, msecs);
                        else
                            rc = list_timedwait(l, msecs);
                        waited = ms_since(t0);
                    });
                    bool waiting = someone_waits(l);
                    c.news(l);
                    waiter.join();
                    ASSERT_TRUE(waiting);
                    EXPECT_LT(waited, 10000);
                    if (extract)
                        EXPECT_EQ(got != nullptr, c.want_extracted);
                    else
                        EXPECT_EQ(rc, c.want_wait);
                    zorv_free(got);
                    list_destroy(l);
                }
}

TEST_F(List, TimedExtractFirstOnAnEmptyList)
{
    for (const auto &t : both_types) {
        SCOPED_TRACE(t.name);
        list_t *l = list_create2(t.type, by_key, nullptr, "test");
        auto t0 = Clock::now();
        EXPECT_EQ(list_timed_extractfirst(l, 300), nullptr);
        long waited = ms_since(t0);
        EXPECT_GE(waited, 300);
        EXPECT_LT(waited, 2300);

        // it does not touch the dirty flag
        list_insertx(l, item(1, 1));
        zorv_free(list_timed_extractfirst(l, 300));
        EXPECT_EQ(list_timedwait(l, 5000), 0) << "still dirty";
        list_destroy(l);
    }
}

// A worker cancelled while it waits on a list must not leave the list
// locked for the threads that stay.
TEST_F(List, CancelledWaiterLeavesTheListUnlocked)
{
#ifdef __SANITIZE_ADDRESS__
    // This AddressSanitizer runtime trips over its own check when a thread
    // is cancelled through a C++ frame; the ThreadSanitizer build runs it.
    GTEST_SKIP() << "cancellation unwinding is not supported by this ASan runtime";
#endif
    for (int msecs : {0, 60000}) {
        SCOPED_TRACE(msecs);
        struct Arg {
            list_t *l;
            int msecs;
            std::atomic<bool> started{false};
        } arg{list_create_fast(LISTTYPE_LL, nullptr), msecs};
        pthread_t th;
        ASSERT_EQ(pthread_create(
                      &th, nullptr,
                      [](void *p) -> void * {
                          Arg *a = (Arg *)p;
                          a->started = true;
                          for (;;)
                              list_timedwait(a->l, a->msecs);
                          return nullptr;
                      },
                      &arg),
                  0);
        while (!arg.started)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_cancel(th);
        void *res = nullptr;
        pthread_join(th, &res);
        EXPECT_EQ(res, PTHREAD_CANCELED);
        EXPECT_EQ(pthread_mutex_trylock(&arg.l->singleoperationlock->mutex), 0);
        pthread_mutex_unlock(&arg.l->singleoperationlock->mutex);
        list_destroy(arg.l);
    }
}

// The permanent lock is independent of the per-operation lock: a caller
// that holds it can still run single operations.
TEST_F(List, PermanentLockAroundSeveralOperations)
{
    list_t *l = list_create_fast(LISTTYPE_LL, nullptr);
    ASSERT_EQ(list_lock(l), 1);
    list_insertx(l, item(1, 1));
    if (list_size(l) > 0)
        zorv_free(list_extractfirst(l));
    EXPECT_EQ(pthread_mutex_trylock(&l->permanentlock->mutex), EBUSY);
    list_unlock(l);
    EXPECT_EQ(list_size(l), 0);
    list_destroy(l);
}

// Several producers and consumers on one list: every item comes out
// exactly once. Consumers use every extracting operation.
TEST_F(List, ManyProducersAndConsumersLoseNothing)
{
    struct Case {
        const char *name;
        int type;
        int producers, consumers;
    } cases[] = {
        {"linked list 4x4", LISTTYPE_LL, 4, 4},
        {"AVL list 4x4", LISTTYPE_AVL_PELLAN, 4, 4},
        {"linked list 1x3", LISTTYPE_LL, 1, 3},
        {"AVL list 3x1", LISTTYPE_AVL_PELLAN, 3, 1},
    };
    constexpr int per_producer = 5000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        list_t *l = list_create2(c.type, by_key, nullptr, "test");
        const int total = c.producers * per_producer;
        std::vector<std::atomic<int>> seen(total);
        std::atomic<int> taken{0};
        auto note = [&](Item *it) {
            seen[it->id]++;
            taken++;
            zorv_free(it);
        };
        std::vector<std::thread> threads;
        for (int p = 0; p < c.producers; p++)
            threads.emplace_back([&, p] {
                for (int i = 0; i < per_producer; i++) {
                    int id = p * per_producer + i;
                    // few distinct keys: many equal items in the AVL list
                    Item *it = item(id % 17, id);
                    if (i % 3 == 2)
                        list_insert(l, it);
                    else
                        list_insertx(l, it);
                }
            });
        for (int k = 0; k < c.consumers; k++)
            threads.emplace_back([&, k] {
                int round = 0;
                while (taken.load() < total) {
                    round++;
                    if (round % 50 == 0) {
                        pbuf_t *all = list_extractall(l, key_is_even, nullptr);
                        for (int i = 0; i < pbuf_size(all); i++)
                            note((Item *)pbuf_getat(all, i));
                        pbuf_free(all);
                    } else if (round % 7 == 0) {
                        int want = round % 17;
                        if (Item *it = (Item *)list_extractbyfunc(l, key_equals, &want))
                            note(it);
                    } else if ((round + k) % 5 == 0) {
                        if (Item *it = (Item *)list_extractfirst(l))
                            note(it);
                        else
                            list_timedwait(l, 20);
                    } else if (Item *it = (Item *)list_timed_extractfirst(l, 20)) {
                        note(it);
                    }
                }
            });
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(taken.load(), total);
        int lost = 0, doubled = 0;
        for (int i = 0; i < total; i++) {
            lost += seen[i] == 0;
            doubled += seen[i] > 1;
        }
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(doubled, 0);
        EXPECT_EQ(list_size(l), 0);
        list_destroy(l);
    }
}

// With one consumer, a linked-list queue keeps each producer's order.
TEST_F(List, QueueKeepsEachProducersOrder)
{
    list_t *l = list_create_fast(LISTTYPE_LL, nullptr);
    constexpr int producers = 4, per_producer = 5000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; i++)
                list_insertx(l, item(p, i));
        });
    std::vector<int> next(producers, 0);
    int got = 0, out_of_order = 0;
    while (got < producers * per_producer) {
        Item *it = (Item *)list_timed_extractfirst(l, 100);
        if (!it)
            continue;
        out_of_order += it->id != next[it->key];
        next[it->key] = it->id + 1;
        got++;
        zorv_free(it);
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(out_of_order, 0);
    list_destroy(l);
}

} // namespace
