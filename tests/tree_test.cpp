/*
 * Checks a tree that maps byte-string keys to untyped pointers: lookup, replacement, removal,
 * extraction, walk order, and branch trimming. The helpers copy text in and out of the tree, while
 * a shared list records what the release callback frees, so tests can check which values were
 * released and in what order. Values given to a tree with that callback must be heap strings,
 * because the tree hands them back to be freed. Some tests also read node fields such as the slot
 * floor and the child list, so they depend on the internal layout as well as on the calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memory.h"
#include "pbuf.h"
#include "tree.h"
#include "vbuf.h"

namespace {

// Holds a key as a vbuf_t for one scope. The overloaded & yields the inner buffer, so &key can be
// passed straight to the tree calls. The length is given explicitly, which lets a key contain NUL
// bytes.
struct Key {
    vbuf_t v;
    explicit Key(const std::string &s)
    {
        vbuf_init0(&v);
        vbuf_append2(&v, s.data(), (int)s.size());
    }
    ~Key() { vbuf_freeptr(&v); }
    const vbuf_t *operator&() const { return &v; }
};

// Filled by release_rec and shared by all tests, hence cleared before each one by the fixture.
std::vector<std::string> released;
void release_rec(void *e)
{
    // The text is copied into the list before the memory goes.
    released.push_back((char *)e);
    zorv_free(e);
}

// Stores a heap copy the tree will own; a null value is passed on as null, which removes the key.
// The key buffer is freed on return, so the tree must not keep a pointer to it.
void set(tree_t *t, const std::string &k, const char *value)
{
    Key key(k);
    tree_setvalue(t, &key, value ? xstrdup(value) : nullptr);
}

const char *get(const tree_t *t, const std::string &k)
{
    Key key(k);
    return (const char *)tree_getvalue(t, &key);
}

// Collects the values in walk order. The lambda captures nothing, so that it converts to a plain
// function pointer; the vector travels through the void argument.
std::vector<std::string> walk(tree_t *t)
{
    std::vector<std::string> out;
    tree_foreach(t, [](void *v, void *a) { ((std::vector<std::string> *)a)->push_back((char *)v); },
                 &out);
    return out;
}

class Tree : public ::testing::Test {
protected:
    void SetUp() override { released.clear(); }
};

TEST_F(Tree, KeyAndPrefixAreIndependent)
{
    tree_t *t = tree_create(release_rec);
    set(t, "ab", "AB");
    set(t, "a", "A");
    EXPECT_STREQ(get(t, "ab"), "AB");
    EXPECT_STREQ(get(t, "a"), "A");
    EXPECT_EQ(get(t, "abc"), nullptr);
    EXPECT_EQ(get(t, "b"), nullptr);
    int count = -1;
    Key a("a");
    // Removing "a" must leave the longer "ab" alone, and count reports how many entries went: 1
    // here, 0 when repeated.
    tree_remove(t, &a, &count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(released, std::vector<std::string>{"A"});
    EXPECT_STREQ(get(t, "ab"), "AB");
    tree_remove(t, &a, &count);
    EXPECT_EQ(count, 0);
    tree_free(t);
    EXPECT_EQ(released, (std::vector<std::string>{"A", "AB"}));
}

// A node's slots start at its lowest first byte rounded down to a multiple of 16: 0x63 gives 0x60,
// then 0x41 lowers it to 0x40. The slots then run to 0x63, which is 36 of them. Byte 0x30 falls
// below the floor, and 0xff lies 191 above it, past the last slot.
TEST_F(Tree, FloorMovesDownBySixteens)
{
    tree_t *t = tree_create(release_rec);
    set(t, "c", "c"); // 0x63
    EXPECT_EQ(t->floor_ix, 0x60);
    set(t, "A", "A"); // 0x41
    EXPECT_EQ(t->floor_ix, 0x40);
    EXPECT_EQ(t->v.values->used, 0x63 - 0x40 + 1);
    EXPECT_STREQ(get(t, "c"), "c");
    EXPECT_STREQ(get(t, "A"), "A");
    EXPECT_EQ(get(t, "0"), nullptr) << "below the floor";
    EXPECT_EQ(get(t, "\xff"), nullptr) << "beyond the slots";
    tree_free(t);
}

TEST_F(Tree, StoringNullRemovesAndReplacingReleases)
{
    tree_t *t = tree_create(release_rec);
    set(t, "key", "one");
    set(t, "key", "two");
    EXPECT_EQ(released, std::vector<std::string>{"one"});
    set(t, "key", nullptr);
    EXPECT_EQ(released, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(get(t, "key"), nullptr);
    EXPECT_EQ(tree_count(t), 0);
    EXPECT_EQ(tree_trim(t), 1);
    tree_free(t);
}

// "ab" sits in the child under 'a', so it comes before the root's own values "a" and "b", which
// follow in byte order, not insertion order.
TEST_F(Tree, ForeachChildrenBeforeOwnValues)
{
    tree_t *t = tree_create(release_rec);
    set(t, "b", "b");
    set(t, "a", "a");
    set(t, "ab", "ab");
    EXPECT_EQ(walk(t), (std::vector<std::string>{"ab", "a", "b"}));
    EXPECT_EQ(tree_count(t), 3);
    tree_free(t);
}

TEST_F(Tree, EmptyKeyAndNewTrie)
{
    // No release callback, because the value stored below is a literal that must not be freed.
    tree_t *t = tree_create(nullptr);
    EXPECT_EQ(tree_count(t), 0);
    Key empty("");
    EXPECT_EQ(tree_getvalue(t, &empty), nullptr);
    // Storing under an empty key is ignored, so the count stays 0.
    tree_setvalue(t, &empty, (void *)"x");
    EXPECT_EQ(tree_count(t), 0);
    EXPECT_EQ(tree_getvalue(nullptr, &empty), nullptr);
    tree_free(t);
}

TEST_F(Tree, BinaryKeysAndCase)
{
    tree_t *t = tree_create(release_rec);
    set(t, std::string("a\0b", 3), "nul");
    set(t, "\xff\xfe", "high");
    set(t, "Name", "upper");
    EXPECT_STREQ(get(t, std::string("a\0b", 3)), "nul");
    EXPECT_EQ(get(t, "a"), nullptr);
    EXPECT_STREQ(get(t, "\xff\xfe"), "high");
    EXPECT_EQ(get(t, "name"), nullptr) << "keys compare byte for byte";
    tree_free(t);
}

int starts_with_x(void *v, void *)
{
    return ((char *)v)[0] == 'x';
}

TEST_F(Tree, ExtractHandsValuesBackUnreleased)
{
    for (tree_func_free_t rule : {(tree_func_free_t)release_rec, TREE_NOFREE}) {
        released.clear();
        tree_t *t = tree_create(rule);
        std::vector<char *> mine;
        for (const char *k : {"x1", "y1", "x2", "xy"}) {
            char *v = xstrdup(k);
            mine.push_back(v);
            Key key(k);
            tree_setvalue(t, &key, v);
        }
        pbuf_t *got = tree_extractbyfunc(t, starts_with_x, nullptr);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(pbuf_size(got), 3);
        // Extraction passes ownership to the caller, so the release callback must stay silent
        // under either rule.
        EXPECT_TRUE(released.empty());
        for (int i = 0; i < pbuf_size(got); i++)
            EXPECT_EQ(((char *)pbuf_getat(got, i))[0], 'x'); // still valid (ASan)
        EXPECT_EQ(tree_count(t), 1);
        // With no match left the result is null, not an empty list.
        EXPECT_EQ(tree_extractbyfunc(t, starts_with_x, nullptr), nullptr);
        for (int i = 0; i < pbuf_size(got); i++)
            zorv_free(pbuf_getat(got, i));
        pbuf_free(got);
        // Under TREE_NOFREE the tree leaves "y1" to the test, which must fetch it while the tree
        // still exists.
        if (rule == TREE_NOFREE)
            zorv_free(get(t, "y1") ? (void *)get(t, "y1") : nullptr);
        tree_free(t);
    }
}

TEST_F(Tree, RemoveByFuncReleases)
{
    tree_t *t = tree_create(release_rec);
    for (const char *k : {"x1", "y1", "x2", "x"})
        set(t, k, k);
    EXPECT_EQ(tree_removebyfunc(t, starts_with_x, nullptr), 3);
    EXPECT_EQ(released.size(), 3u);
    EXPECT_EQ(walk(t), std::vector<std::string>{"y1"});
    tree_free(t);
}

TEST_F(Tree, ManyKeysSurviveTrimming)
{
    // 1,000 keys added, every other one removed: the periodic trims must
    // free empty branches without losing live ones.
    tree_t *t = tree_create(release_rec);
    for (int i = 0; i < 1000; i++)
        set(t, "user" + std::to_string(i), std::to_string(i).c_str());
    // Keys are prefixes of one another, so removing "user2" must not disturb "user21".
    for (int i = 0; i < 1000; i += 2) {
        Key k("user" + std::to_string(i));
        tree_remove(t, &k, nullptr);
    }
    EXPECT_EQ(tree_count(t), 500);
    for (int i = 0; i < 1000; i++) {
        const char *v = get(t, "user" + std::to_string(i));
        if (i % 2)
            EXPECT_STREQ(v, std::to_string(i).c_str());
        else
            EXPECT_EQ(v, nullptr);
    }
    tree_clear(t);
    EXPECT_EQ(tree_count(t), 0);
    set(t, "again", "again");
    EXPECT_STREQ(get(t, "again"), "again");
    tree_free(t);
}

// An expiry walk: the callback removes entries while the walk is inside the
// nodes that hold them. Empty branches must outlive the walk (ASan sees a
// use after free otherwise) and go once it has ended.
TEST_F(Tree, ForeachCallbackMayRemoveEntries)
{
    struct Case {
        const char *name;
        std::vector<std::string> keys;
        // An empty string matches any value, since comparing zero characters gives equality.
        std::string doomed; // a value starting with it is removed
        bool by_func;       // through tree_removebyfunc rather than tree_remove
        // Listed in walk order, children first, because it is compared with walk() directly.
        std::vector<std::string> left;
    } cases[] = {
        {"every entry, the one shown", {"a", "ab", "abc", "b", "bcd"}, "", false, {}},
        {"some entries", {"x1", "y1", "x2", "xy", "y"}, "x", false, {"y1", "y"}},
        {"the last key of a long branch", {"conn", "connector7", "c"}, "connector", false,
         {"conn", "c"}},
        {"through a removal walk", {"a", "ab", "abc", "b"}, "a", true, {"b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        released.clear();
        tree_t *t = tree_create(release_rec);
        for (const auto &k : c.keys)
            set(t, k, k.c_str()); // the value is its own key
        struct Walk {
            tree_t *t;
            const Case *c;
            std::vector<std::string> seen;
        } w{t, &c, {}};
        tree_foreach(
            t,
            [](void *v, void *a) {
                auto *w = (Walk *)a;
                // Copied because the removal below frees the value while its text is still needed
                // for the key.
                std::string value = (char *)v;
                w->seen.push_back(value);
                if (value.compare(0, w->c->doomed.size(), w->c->doomed) != 0)
                    return;
                if (w->c->by_func) {
                    // The first value shown is "abc", and this call removes "abc", "ab" and "a"
                    // together, so the outer walk must pass over entries that vanished ahead of
                    // it.
                    tree_removebyfunc(
                        w->t,
                        [](void *v, void *prefix) {
                            return strncmp((char *)v, (char *)prefix, strlen((char *)prefix)) == 0
                                       ? 1
                                       : 0;
                        },
                        (void *)w->c->doomed.c_str());
                } else {
                    Key key(value);
                    int count = 0;
                    tree_remove(w->t, &key, &count);
                    EXPECT_EQ(count, 1);
                }
            },
            &w);
        EXPECT_EQ(released.size(), c.keys.size() - c.left.size());
        EXPECT_EQ(walk(t), c.left);
        for (const auto &k : c.left)
            EXPECT_STREQ(get(t, k), k.c_str());
        if (c.left.empty()) {
            EXPECT_EQ(pbuf_size(t->children), 0) << "the emptied branches went after the walk";
            EXPECT_EQ(tree_trim(t), 1);
        }
        tree_free(t);
    }
}

} // namespace
