// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "memory.h"
#include "refcount.h"

namespace {

// Records every release so a test can see who was freed and how often.
std::mutex freed_lock;
// Keyed by the object's text, so versions with equal text share one count. Reader threads add to
// it too, hence the lock.
std::map<std::string, int> freed;

// The text is the map key, so it has to be read before zorv_free. The inner scope gives up the
// lock before the memory is freed.
void release(void *p)
{
    {
        std::lock_guard<std::mutex> g(freed_lock);
        freed[(char *)p]++;
    }
    zorv_free(p);
}

// Looks up with find, since operator[] would add an entry for a name that was never freed.
int times_freed(const std::string &name)
{
    std::lock_guard<std::mutex> g(freed_lock);
    auto it = freed.find(name);
    return it == freed.end() ? 0 : it->second;
}

class RefCount : public ::testing::Test {
protected:
    // The map outlives each test and names such as "v1" recur, so counts left over would spoil the
    // next test.
    void SetUp() override { freed.clear(); }
};

TEST_F(RefCount, ReaderKeepsRetiredVersionUntilRelease)
{
    refcounter_t *c = refcounter_create(xstrdup("v1"), release);
    void *p = nullptr;
    refobj_t *held = refcounter_get(c, &p);
    ASSERT_NE(held, nullptr);
    EXPECT_STREQ((char *)p, "v1");

    refcounter_set(c, xstrdup("v2"), release);
    EXPECT_EQ(times_freed("v1"), 0) << "still referenced";
    EXPECT_STREQ((char *)p, "v1"); // usable (ASan would object otherwise)

    void *q = nullptr;
    refobj_t *now = refcounter_get(c, &q);
    EXPECT_STREQ((char *)q, "v2");
    refobj_release(now);
    EXPECT_EQ(times_freed("v2"), 0) << "current versions are never freed by a release";

    refobj_release(held);
    EXPECT_EQ(times_freed("v1"), 1) << "the last release of a retired version frees it";

    refcounter_free(c);
    EXPECT_EQ(times_freed("v2"), 1);
}

TEST_F(RefCount, UnreferencedVersionIsFreedBySet)
{
    refcounter_t *c = refcounter_create(xstrdup("v1"), release);
    // Taken and dropped at once, the reference leaves "v1" current but unheld, so the set below
    // has to free it itself.
    refobj_release(refcounter_get(c, nullptr));
    refcounter_set(c, xstrdup("v2"), release);
    EXPECT_EQ(times_freed("v1"), 1);
    refcounter_free(c);
    EXPECT_EQ(times_freed("v2"), 1);
}

TEST_F(RefCount, NoObjectGivesNullAndStoresNothing)
{
    struct Case {
        const char *name;
        bool create_empty;
    } cases[] = {{"created without object", true}, {"set to NULL", false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Only the second case creates a "v1", which is why the count after the loop is 1 and not
        // 2.
        refcounter_t *c = refcounter_create(k.create_empty ? nullptr : xstrdup("v1"), release);
        if (!k.create_empty)
            refcounter_set(c, nullptr, nullptr);
        // A non-null marker: a get that stored anything, even NULL, would change it.
        void *p = (void *)&k;
        EXPECT_EQ(refcounter_get(c, &p), nullptr);
        EXPECT_EQ(p, (void *)&k);
        refcounter_free(c);
    }
    EXPECT_EQ(times_freed("v1"), 1);
    EXPECT_EQ(refcounter_get(nullptr, nullptr), nullptr);
    refobj_release(nullptr);
    refcounter_set(nullptr, nullptr, nullptr);
    refcounter_free(nullptr);
}

// Without a free function the object is released with zorv_free (LeakSanitizer
// checks that it is released at all).
TEST_F(RefCount, PlainFreeWhenNoFunction)
{
    // The block holds no text, so the recording release function could not be used on it. The
    // reference outlives the counter here, which leaves the freeing to the last release.
    refcounter_t *c = refcounter_create(zorv_malloc(64), nullptr);
    refobj_t *o = refcounter_get(c, nullptr);
    refcounter_free(c);
    refobj_release(o);
}

// Readers take and release references while a writer keeps replacing the
// value: every version is freed exactly once, whoever ends up doing it.
TEST_F(RefCount, EveryVersionFreedOnceUnderContention)
{
    constexpr int versions = 2000;
    refcounter_t *c = refcounter_create(xstrdup("v0"), release);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; r++)
        readers.emplace_back([&] {
            while (!done) {
                void *p = nullptr;
                refobj_t *o = refcounter_get(c, &p);
                ASSERT_NE(o, nullptr);
                // Reading a byte touches the object while the reference is held, so a version
                // freed too early shows up under a sanitizer.
                ASSERT_EQ(((char *)p)[0], 'v');
                refobj_release(o);
            }
        });
    for (int v = 1; v <= versions; v++)
        refcounter_set(c, xstrdup(("v" + std::to_string(v)).c_str()), release);
    done = true;
    for (auto &t : readers)
        t.join();
    // Counted only after the joins, because a reader may still hold a retired version and free it
    // late. The sets replaced v0 to v1999; v2000 is still current and goes with the counter.
    for (int v = 0; v < versions; v++)
        ASSERT_EQ(times_freed("v" + std::to_string(v)), 1) << v;
    EXPECT_EQ(times_freed("v" + std::to_string(versions)), 0);
    refcounter_free(c);
    EXPECT_EQ(times_freed("v" + std::to_string(versions)), 1);
}

} // namespace
