#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "memory.h"
#include "vbuf.h"

namespace {

std::string contents(const vbuf_t &v)
{
    return std::string(v.ptr, v.len);
}

TEST(Vbuf, InlineBufferHolds14BytesThenGrowsToOneChunk)
{
    vbuf_t v;
    vbuf_init0(&v);
    EXPECT_EQ(v.size, 16u);
    EXPECT_EQ(v.chunksize, 32u);
    EXPECT_EQ(vbuf_append(&v, "abcdefghijklmn"), 14);
    EXPECT_EQ(v.ptr, v.abuf);
    EXPECT_EQ(vbuf_appendbyte(&v, 'o'), 15);
    EXPECT_NE(v.ptr, v.abuf);
    EXPECT_EQ(v.size, 32u);
    EXPECT_EQ(contents(v), "abcdefghijklmno");
    EXPECT_EQ(v.ptr[v.len], '\0');
    vbuf_freeptr(&v);
}

TEST(Vbuf, GrowthRule)
{
    struct Case {
        int size, chunk;
        uint32_t want_chunk, want_size;
    } cases[] = {
        {0, 0, 32, 16},      // inline
        {100, 0, 50, 150},   // chunk = size/2, grown by whole chunks
        {10, 5, 32, 16},     // small chunks raised to 32
        {32, 0, 32, 64},     // need of 33 rounds up to the next chunk
        {64, 100, 100, 100}, // one chunk covers it
    };
    for (const auto &c : cases) {
        vbuf_t v;
        vbuf_init3(&v, c.size, c.chunk);
        EXPECT_EQ(v.chunksize, c.want_chunk) << c.size << "/" << c.chunk;
        EXPECT_EQ(v.size, c.want_size) << c.size << "/" << c.chunk;
        EXPECT_EQ(v.len, 0u);
        vbuf_freeptr(&v);
    }
    // a need of exactly 32 with chunk size 32 gives 64
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_ensure(&v, 31);
    EXPECT_EQ(v.size, 64u);
    vbuf_freeptr(&v);
}

TEST(Vbuf, CallerBufferUsedUntilOutgrown)
{
    char buf[20];
    memset(buf, 'x', sizeof buf);
    vbuf_t v;
    vbuf_initbuf(&v, buf, sizeof buf);
    EXPECT_EQ(buf[0], '\0');
    std::string s18(18, 'a');
    vbuf_append(&v, s18.c_str());
    EXPECT_EQ(v.ptr, buf) << "18 bytes fit a 20-byte caller buffer";
    vbuf_appendbyte(&v, 'b');
    EXPECT_NE(v.ptr, buf) << "the 19th byte moves to the heap";
    EXPECT_EQ(v.flags & VBUF_FLAG_CALLERBUF, 0u);
    std::string s30 = s18 + "b" + std::string(11, 'c');
    vbuf_append(&v, "ccccccccccc");
    EXPECT_EQ(contents(v), s30);
    EXPECT_EQ(std::string(buf, 18), s18) << "the caller's buffer keeps what was written";
    vbuf_freeptr(&v); // frees only the heap storage (ASan checks buf is untouched)
}

TEST(Vbuf, NullAndEmptyAppendsChangeNothing)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "abc");
    EXPECT_EQ(vbuf_append(&v, nullptr), 3);
    EXPECT_EQ(vbuf_append(&v, ""), 3);
    EXPECT_EQ(vbuf_append2(&v, "xyz", 0), 3);
    EXPECT_EQ(vbuf_append2(&v, nullptr, 5), 3);
    EXPECT_EQ(vbuf_appendbuf(&v, nullptr), 3);
    EXPECT_EQ(vbuf_append2(&v, "xyz", -1), 6);
    EXPECT_EQ(contents(v), "abcxyz");
    EXPECT_EQ(vbuf_append(nullptr, "x"), 0);
    vbuf_freeptr(&v);
}

TEST(Vbuf, MaxlenCutsSilently)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_setmaxlen(&v, 10);
    vbuf_append(&v, "12345678");
    EXPECT_EQ(vbuf_append(&v, "abcdef"), 10);
    EXPECT_EQ(contents(v), "12345678ab");
    EXPECT_EQ(vbuf_append(&v, "z"), 10);
    EXPECT_EQ(vbuf_appendbyte(&v, 'z'), 10);
    EXPECT_EQ(vbuf_appendint(&v, 42), 10);
    EXPECT_EQ(contents(v), "12345678ab");
    vbuf_init(&v); // reset keeps maxlen
    EXPECT_EQ(vbuf_append(&v, "0123456789XYZ"), 10);
    vbuf_freeptr(&v);
}

TEST(Vbuf, EmbeddedNulBytesCount)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "ab");
    EXPECT_EQ(vbuf_appendbyte(&v, 0), 3);
    vbuf_append(&v, "cd");
    EXPECT_EQ(vbuf_length(&v), 5);
    EXPECT_STREQ(vbuf_tostring(&v), "ab");
    EXPECT_EQ(contents(v), std::string("ab\0cd", 5));
    vbuf_freeptr(&v);
}

TEST(Vbuf, AppendInt0Table)
{
    struct Case {
        int64_t value;
        int width;
        const char *want;
    } cases[] = {
        {5, 2, "05"},       {-5, 3, "-05"},     {123, 2, "123"},
        {7, -1, "7"},       {0, -1, "0"},       {42, -1, "42"},
        {999, -1, "999"},   {1000, -1, "1000"}, {5, 3, "005"},
        {0, 2, "00"},       {99, 2, "99"},      {100, 2, "100"},
        {-5, 1, "-5"},      {-5, 2, "-5"},      {-123, 2, "-123"},
        {12, 0, "12"},      {12, 5, "00012"},   {-1, -1, "-1"},
        {INT64_MAX, -1, "9223372036854775807"},
        {INT64_MIN, -1, "-9223372036854775808"},
    };
    for (const auto &c : cases) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_appendint0(&v, c.value, c.width);
        EXPECT_EQ(contents(v), c.want) << c.value << " width " << c.width;
        vbuf_freeptr(&v);
    }
    vbuf_t v;
    vbuf_init0(&v);
    EXPECT_EQ(vbuf_appendint0(&v, 1, 300), 0);
    EXPECT_EQ(vbuf_appendint0(&v, 1, 255), 0);
    EXPECT_EQ(vbuf_appendint0(&v, 1, 254), 254);
    EXPECT_EQ(v.ptr[0], '0');
    EXPECT_EQ(v.ptr[253], '1');
    vbuf_freeptr(&v);
}

TEST(Vbuf, CachesWithAndWithoutInit)
{
    // Self-filling from several threads must give the right texts and no
    // race (the tools never call vbuf_init_cache).
    vbuf_cleanup();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([] {
            for (int i = 0; i < 1000; i++) {
                vbuf_t v;
                vbuf_init0(&v);
                vbuf_appendint0(&v, i, 3);
                char want[8];
                snprintf(want, sizeof want, "%03d", i);
                EXPECT_EQ(contents(v), want);
                vbuf_freeptr(&v);
            }
        });
    for (auto &t : ts)
        t.join();
    vbuf_init_cache();
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_appendint0(&v, 7, 2);
    vbuf_appendint0(&v, 45, 3);
    vbuf_appendint0(&v, 45, -1);
    EXPECT_EQ(contents(v), "0704545");
    vbuf_freeptr(&v);
    vbuf_cleanup();
}

TEST(Vbuf, CompareAndStrcmp)
{
    vbuf_t *empty = vbuf_create(0, 0);
    vbuf_t *a = vbuf_createbuf("a");
    vbuf_t *b = vbuf_createbuf("b");
    EXPECT_EQ(vbuf_compare(empty, a), 1);
    EXPECT_EQ(vbuf_compare(a, empty), -1);
    EXPECT_EQ(vbuf_compare(empty, nullptr), 0);
    EXPECT_EQ(vbuf_compare(nullptr, nullptr), 0);
    EXPECT_LT(vbuf_compare(a, b), 0);
    EXPECT_EQ(vbuf_strcmp(nullptr, nullptr), 0);
    EXPECT_EQ(vbuf_strcmp(nullptr, "x"), 1);
    EXPECT_EQ(vbuf_strcmp(empty, nullptr), -1);
    EXPECT_EQ(vbuf_strcmp(a, "a"), 0);
    EXPECT_GT(vbuf_strcmp(b, "a"), 0);
    vbuf_destroy(empty);
    vbuf_destroy(a);
    vbuf_destroy(b);
}

TEST(Vbuf, ZeroFilledReadsAsEmpty)
{
    vbuf_t v;
    memset(&v, 0, sizeof v);
    EXPECT_EQ(vbuf_length(&v), 0);
    EXPECT_STREQ(vbuf_tostring(&v), "");
    EXPECT_STREQ(vbuf_notnull(&v), "");
    EXPECT_EQ(vbuf_nonempty_string(&v), nullptr);
    EXPECT_EQ(vbuf_tostring(nullptr), nullptr);
    EXPECT_STREQ(vbuf_notnull(nullptr), "");
    EXPECT_EQ(vbuf_strcmp(&v, nullptr), 0);
}

TEST(Vbuf, Steal)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "hello");
    char *s = vbuf_steal(&v);
    EXPECT_STREQ(s, "hello");
    EXPECT_NE(s, v.abuf);
    EXPECT_EQ(v.len, 0u);
    zorv_free(s);

    std::string longtext(100, 'q');
    vbuf_append(&v, longtext.c_str());
    char *heap = v.ptr;
    s = vbuf_steal(&v);
    EXPECT_EQ(s, heap) << "heap storage is handed over";
    EXPECT_EQ(v.ptr, v.abuf);
    EXPECT_EQ(v.size, 16u);
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(longtext, s);
    zorv_free(s);
    vbuf_append(&v, "again");
    EXPECT_EQ(contents(v), "again");
    vbuf_freeptr(&v);
}

TEST(Vbuf, CreateVariantsAndSetvbuf)
{
    vbuf_t *v = vbuf_createbuf2("ab\0c", 4);
    EXPECT_EQ(vbuf_length(v), 4);
    EXPECT_EQ(memcmp(v->ptr, "ab\0c", 5), 0);
    vbuf_destroy(v);

    v = vbuf_createbuf(nullptr);
    EXPECT_EQ(vbuf_length(v), 0);
    vbuf_destroy(v);

    vbuf_t *p = nullptr;
    EXPECT_EQ(vbuf_setvbuf(&p, "first", -1), 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(vbuf_setvbuf(&p, "xy", 2), 2);
    EXPECT_STREQ(vbuf_tostring(p), "xy");
    vbuf_destroy(p);
}

TEST(Vbuf, ReplaceptrAndEnsuredptr)
{
    vbuf_t v;
    vbuf_init0(&v);
    char *mine = xstrndup("owned!", 6);
    vbuf_replaceptr(&v, mine, 6);
    EXPECT_EQ(v.len, 6u);
    EXPECT_EQ(v.size, 6u);
    vbuf_append(&v, " more"); // must grow the handed-over block
    EXPECT_EQ(contents(v), "owned! more");
    char *w = vbuf_ensuredptr(&v, 100);
    EXPECT_EQ(v.len, 0u);
    EXPECT_GT(v.size, 100u);
    memset(w, 'z', 100);
    vbuf_freeptr(&v);
}

TEST(Vbuf, Atoi)
{
    struct Case {
        const char *text;
        int want;
    } cases[] = {{"42", 42}, {"  -7x", -7}, {"+3", 3}, {"abc", -99}, {"", -99}};
    for (const auto &c : cases) {
        vbuf_t *v = vbuf_createbuf(c.text);
        EXPECT_EQ(vbuf_atoi(v, -99), c.want) << c.text;
        vbuf_destroy(v);
    }
    vbuf_t *big = vbuf_createbuf("9000000000");
    EXPECT_EQ(vbuf_atoi64(big, 0), 9000000000LL);
    vbuf_destroy(big);
    EXPECT_EQ(vbuf_atoi(nullptr, 5), 5);
}

TEST(Vbuf, HexTable)
{
    EXPECT_EQ(std::string(vbuf_hex, 2), "00");
    EXPECT_EQ(std::string(vbuf_hex + 2 * 0xAB, 2), "AB");
    EXPECT_EQ(std::string(vbuf_hex + 2 * 0xFF, 2), "FF");
    EXPECT_STREQ(basis_hex, "0123456789ABCDEF");
}

TEST(Memory, WrappersNeverReturnNull)
{
    void *p = zorv_malloc(0);
    ASSERT_NE(p, nullptr);
    p = zorv_realloc(p, 0);
    ASSERT_NE(p, nullptr);
    zorv_free(p);
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    char *s = xstrndup(nullptr, 3);
    EXPECT_EQ(s[3], '\0');
    zorv_free(s);
    s = xstrndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    zorv_free(s);
}

TEST(MemoryDeathTest, FailedAllocationEndsTheProcessWithAMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // ASan answers an impossible size itself; allow either report.
    EXPECT_DEATH(
        {
            void *p = zorv_malloc((size_t)1 << 62);
            zorv_free(p);
        },
        "out of memory|requested allocation size|allocation-size-too-big");
}

} // namespace
