/*
 * Exercises the AVL tree with small items whose key drives the ordering and whose seq number
 * identifies the individual item. The tree owns the items it is given and hands them to the
 * release callback, which logs their seq in the shared vector released before deleting them. The
 * Avl fixture empties that log and builds a fresh tree for each test, then destroys it afterwards.
 * After changes the tests combine the tree's own balance and order checks with check_links, which
 * inspects pointers, and walk, which lists the contents in order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "avl_bf.h"

namespace {

struct Item {
    int key;
    int seq; // insertion number, to tell equal keys apart
};

// Compares instead of subtracting, because the difference of two ints can overflow. The result is
// -1, 0 or 1.
int by_key(const void *a, const void *b)
{
    int x = ((const Item *)a)->key, y = ((const Item *)b)->key;
    return x < y ? -1 : x > y;
}

// Kept at namespace scope because the release callback gets the item and no context pointer.
std::vector<int> released; // seq numbers in release order
void release(void *p)
{
    released.push_back(((Item *)p)->seq);
    delete (Item *)p;
}

// Checks the links the balance and order checks do not see: parent
// pointers, the untouched nil sentinel and the cached minimum.
void check_links(avltree *t)
{
    // Inside the tree a missing child or parent is the address of this embedded sentinel, not a
    // null pointer. The cached minimum and avl_successor, on the other hand, use nullptr for
    // "none".
    avlnode *nil = &t->nil;
    ASSERT_EQ(nil->left, nil);
    ASSERT_EQ(nil->right, nil);
    ASSERT_EQ(nil->parent, nil);
    // t->root is a header node: the real top of the tree hangs on its left, and its right link
    // stays at the sentinel.
    ASSERT_EQ(t->root.right, nil);
    if (t->root.left == nil) {
        ASSERT_EQ(t->min, nullptr);
        return;
    }
    ASSERT_EQ(t->root.left->parent, &t->root);
    std::vector<avlnode *> stack{t->root.left};
    avlnode *leftmost = t->root.left;
    while (leftmost->left != nil)
        leftmost = leftmost->left;
    ASSERT_EQ(t->min, leftmost);
    while (!stack.empty()) {
        avlnode *n = stack.back();
        stack.pop_back();
        for (avlnode *c : {n->left, n->right})
            if (c != nil) {
                ASSERT_EQ(c->parent, n);
                stack.push_back(c);
            }
    }
}

// (key, seq) pairs in order, walked with avl_successor from min
std::vector<std::pair<int, int>> walk(avltree *t)
{
    std::vector<std::pair<int, int>> out;
    for (avlnode *n = t->min; n; n = avl_successor(t, n))
        out.emplace_back(((Item *)n->data)->key, ((Item *)n->data)->seq);
    return out;
}

class Avl : public ::testing::Test {
protected:
    void SetUp() override
    {
        released.clear();
        t = avl_create(by_key, release);
    }
    // A test that destroys the tree itself sets t to nullptr, so avl_destroy also gets called with
    // null here.
    void TearDown() override { avl_destroy(t); }
    avlnode *add(int key) { return avl_insert(t, new Item{key, seq++}); }
    avltree *t = nullptr;
    int seq = 0;
};

TEST_F(Avl, EqualKeysStayInInsertionOrder)
{
    for (int k : {5, 3, 5, 1, 5})
        add(k);
    using P = std::pair<int, int>;
    // The insertions got seq 0 to 4 in the order 5, 3, 5, 1, 5, so the three fives must come out
    // as 0, 2, 4.
    EXPECT_EQ(walk(t), (std::vector<P>{{1, 3}, {3, 1}, {5, 0}, {5, 2}, {5, 4}}));
    EXPECT_EQ(((Item *)t->min->data)->key, 1);

    // the oldest of equal smallest keys stays first
    add(0);
    add(0);
    EXPECT_EQ(((Item *)t->min->data)->seq, 5);
    avl_delete(t, t->min, 0);
    EXPECT_EQ(((Item *)t->min->data)->seq, 6);
    EXPECT_EQ(released, std::vector<int>{5});
    check_links(t);
}

TEST_F(Avl, DeletingMinAndTheOnlyNode)
{
    add(7);
    avlnode *only = t->min;
    ASSERT_NE(only, nullptr);
    // The last argument 1 keeps the item: it is returned to the caller, who then has to delete it.
    // With 0 the tree passes it to the release callback.
    Item *kept = (Item *)avl_delete(t, only, 1);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->key, 7);
    delete kept;
    EXPECT_EQ(t->min, nullptr);
    EXPECT_EQ(t->root.left, &t->nil);
    EXPECT_TRUE(released.empty()) << "keep hands the item back unreleased";
    check_links(t);

    for (int k : {4, 2, 6, 1, 3})
        add(k);
    for (int want : {1, 2, 3, 4, 6}) {
        ASSERT_EQ(((Item *)t->min->data)->key, want);
        avl_delete(t, t->min, 0);
        check_links(t);
        ASSERT_EQ(avl_check_height(t), 1);
    }
    EXPECT_EQ(t->min, nullptr);
    // Five and not six: the item kept above was never released.
    EXPECT_EQ(released.size(), 5u);
}

TEST_F(Avl, FindAndSuccessor)
{
    for (int k = 10; k <= 100; k += 10)
        add(k);
    // A search item needs only its key, since by_key ignores seq; it stays on the stack and is not
    // given to the tree.
    Item key{40, -1};
    avlnode *n = avl_find(t, &key);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(((Item *)n->data)->key, 40);
    key.key = 45;
    EXPECT_EQ(avl_find(t, &key), nullptr);

    avlnode *last = t->min;
    while (avl_successor(t, last))
        last = avl_successor(t, last);
    EXPECT_EQ(((Item *)last->data)->key, 100);
    EXPECT_EQ(avl_successor(t, last), nullptr);
}

// Deleting during an in-order walk: the walk goes on where the deletion
// says, so no item is skipped or seen twice, also when the deleted node
// had two children and now holds its successor's item.
TEST_F(Avl, DeleteAndContinueWalk)
{
    struct Case {
        const char *name;
        int count;
        bool (*remove)(int key);
    } cases[] = {
        {"every other", 64, [](int k) { return k % 2 == 0; }},
        {"all", 40, [](int) { return true; }},
        {"none", 20, [](int) { return false; }},
        {"runs of three", 100, [](int k) { return k % 7 < 3; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        avltree *tree = avl_create(by_key, release);
        for (int k = 0; k < c.count; k++)
            avl_insert(tree, new Item{k, k});
        std::vector<int> seen, left;
        int two_children = 0;
        avlnode *n = tree->min;
        while (n) {
            Item *it = (Item *)n->data;
            seen.push_back(it->key);
            if (c.remove(it->key)) {
                // Has to be read before the deletion, after which n may no longer exist. The
                // pointer saved in was is later compared but not followed.
                bool both = n->left != &tree->nil && n->right != &tree->nil;
                avlnode *next = nullptr;
                avlnode *was = n;
                avl_delete_and_continue(tree, n, 0, &next);
                if (both) {
                    two_children++;
                    EXPECT_EQ(next, was) << "continues on the same node";
                }
                n = next;
                ASSERT_EQ(avl_check_height(tree), 1);
                check_links(tree);
            } else {
                n = avl_successor(tree, n);
            }
        }
        std::vector<int> all(c.count);
        for (int k = 0; k < c.count; k++)
            all[k] = k;
        EXPECT_EQ(seen, all);
        for (auto &p : walk(tree))
            left.push_back(p.first);
        std::vector<int> want;
        for (int k = 0; k < c.count; k++)
            if (!c.remove(k))
                want.push_back(k);
        EXPECT_EQ(left, want);
        // Of the four cases only "every other" passes this filter, as it removes 0 and keeps 1.
        // Removing everything in order takes the current minimum each time, which has no left
        // child, so it cannot reach the two-children path.
        if (c.count >= 40 && c.remove(0) != c.remove(1)) {
            EXPECT_GT(two_children, 0) << "the case must exercise the two-children path";
        }
        avl_destroy(tree);
    }
}

// Random insertions and deletions against a reference multimap; after
// every step the tree is balanced, ordered and linked correctly.
TEST_F(Avl, RandomOperationsKeepTheInvariants)
{
    std::mt19937 rng(12345);
    std::multimap<int, int> ref; // key -> seq, equal keys in insertion order
    for (int step = 0; step < 4000; step++) {
        int op = (int)(rng() % 10);
        // Six draws in ten insert, so the tree grows on balance. An empty reference forces an
        // insertion, which also keeps the modulo by ref.size() below from dividing by zero.
        if (op < 6 || ref.empty()) {
            int key = (int)(rng() % 50);
            // The reference must record seq before add uses it and counts it up.
            ref.emplace(key, seq);
            add(key);
        } else {
            // delete a random present key (the node avl_find returns)
            auto it = ref.begin();
            std::advance(it, (long)(rng() % ref.size()));
            Item key{it->first, -1};
            avlnode *n = avl_find(t, &key);
            ASSERT_NE(n, nullptr);
            // Read before the deletion frees the item. Among equal keys avl_find may return a
            // different one than the iterator points at, so the reference entry to erase is looked
            // up by seq.
            int seq_gone = ((Item *)n->data)->seq;
            avl_delete(t, n, 0);
            auto range = ref.equal_range(it->first);
            for (auto r = range.first; r != range.second; ++r)
                if (r->second == seq_gone) {
                    ref.erase(r);
                    break;
                }
        }
        ASSERT_EQ(avl_check_height(t), 1) << "step " << step;
        ASSERT_EQ(avl_check_order(t, nullptr, nullptr), 1) << "step " << step;
        check_links(t);
        // A failed ASSERT inside check_links returns from that function only, so the test has to
        // stop itself.
        if (HasFatalFailure())
            return;
        if (step % 100 == 0) {
            std::vector<std::pair<int, int>> want(ref.begin(), ref.end());
            ASSERT_EQ(walk(t), want) << "step " << step;
        }
    }
}

TEST_F(Avl, ApplyOrdersAndStops)
{
    // This insertion order fills the tree level by level with 4 on top, so the expected visiting
    // orders follow without any rotation.
    for (int k : {4, 2, 6, 1, 3, 5, 7})
        add(k);
    struct Case {
        avltraversal order;
        std::vector<int> want;
    } cases[] = {
        {PREORDER, {4, 2, 1, 3, 6, 5, 7}},
        {INORDER, {1, 2, 3, 4, 5, 6, 7}},
        {POSTORDER, {1, 3, 2, 5, 7, 6, 4}},
    };
    for (const auto &c : cases) {
        std::vector<int> got;
        EXPECT_EQ(avl_apply(t, nullptr,
                            [](void *item, void *cookie) {
                                ((std::vector<int> *)cookie)->push_back(((Item *)item)->key);
                                return 0;
                            },
                            &got, c.order),
                  0);
        EXPECT_EQ(got, c.want) << c.order;
    }
    // the first non-zero result stops the visit and is returned
    int visits = 0;
    EXPECT_EQ(avl_apply(t, nullptr,
                        [](void *item, void *cookie) {
                            ++*(int *)cookie;
                            return ((Item *)item)->key == 3 ? 42 : 0;
                        },
                        &visits, INORDER),
              42);
    EXPECT_EQ(visits, 3);
    EXPECT_EQ(avl_check_order(t, nullptr, nullptr), 1);
    // The bounds are inclusive at the lower end: 2 fails because key 1 is in the tree, while 1
    // passes.
    Item lo{2, -1}, hi{9, -1};
    EXPECT_EQ(avl_check_order(t, &lo, &hi), 0) << "1 lies below the lower bound";
    lo.key = 1;
    EXPECT_EQ(avl_check_order(t, &lo, &hi), 1);
}

TEST_F(Avl, CheckHeightSeesAWrongBalance)
{
    for (int k : {2, 1, 3})
        add(k);
    EXPECT_EQ(avl_check_height(t), 1);
    // The top node has one leaf on either side, so its true balance factor is 0. The wrong value
    // is put back before the fixture destroys the tree.
    t->root.left->bf = 1;
    EXPECT_EQ(avl_check_height(t), 0);
    t->root.left->bf = 0;
}

TEST_F(Avl, PrintShowsTheTreeOnItsSide)
{
    for (int k : {2, 1, 3})
        add(k);
    testing::internal::CaptureStdout();
    avl_print(t, [](void *item) { printf("%d", ((Item *)item)->key); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n--\n"
              "        R: 3 (+0)\n"
              "T: 2 (+0)\n"
              "        L: 1 (+0)\n"
              "\nheight = 2\n");
    // Key 4 goes below 3, at depth two with eight spaces of indent per level. The right side of 2
    // is now one level deeper, which prints as +1.
    add(4);
    testing::internal::CaptureStdout();
    avl_print(t, [](void *item) { printf("%d", ((Item *)item)->key); });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("T: 2 (+1)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("                R: 4 (+0)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nheight = 3\n"), std::string::npos) << out;
}

TEST_F(Avl, DestroyReleasesEveryItemOnce)
{
    for (int k = 0; k < 30; k++)
        add(k % 4);
    avl_destroy(t);
    t = nullptr;
    // The order of release is left open, so the log is sorted first. A lost or doubly released
    // item would still break the match with 0 to 29.
    std::sort(released.begin(), released.end());
    std::vector<int> want(30);
    for (int i = 0; i < 30; i++)
        want[i] = i;
    EXPECT_EQ(released, want);
}

} // namespace
