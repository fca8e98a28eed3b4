/*
 * Checks the growable byte buffer vbuf_t through GoogleTest: growth, ownership, escaping
 * appenders, edits, reading from files, and behaviour at the 4 GiB limit, plus a few checks of the
 * allocation wrappers. Most tests set up a vbuf on the stack, run operations on it, compare the
 * bytes and the returned length, and then release the storage with vbuf_freeptr. The text and edit
 * tests largely go through the helper appended(), which also checks the returned length and the
 * terminating NUL after the operation. Two rules recur: one byte beyond len is kept for the
 * terminator, and a refused operation leaves the contents as they were. The number caches behind
 * vbuf_appendint0 are shared between threads, so one test fills them concurrently. The largest
 * tests skip themselves when too little memory is free.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "charset.h"
#include "memory.h"
#include "string.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

// Takes len bytes rather than stopping at the first NUL, so embedded zero bytes take part in the
// comparisons.
std::string contents(const vbuf_t &v)
{
    return std::string(v.ptr, v.len);
}

// Storage grows as soon as length plus terminator reaches the size, not only when it exceeds it.
// With 16 inline bytes, 14 characters need 15 and stay. The 15th makes the need 16, which moves
// the text to one 32-byte heap chunk.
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

// The expected sizes follow from whole chunks. For {100, 0} the chunk is 50 and 100 bytes plus
// terminator take three chunks, 150. For {64, 100} a single chunk of 100 is enough. {10, 5} fits
// the inline 16 bytes, so only its chunk size is adjusted.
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
    // 31 bytes plus the terminator make the need of 32. An exact multiple of the chunk size still
    // takes one chunk more, hence 64 and not 32.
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
    // The buffer was filled with 'x' beforehand, so a NUL here can only come from vbuf_initbuf,
    // which must make the buffer read as an empty string.
    EXPECT_EQ(buf[0], '\0');
    std::string s18(18, 'a');
    vbuf_append(&v, s18.c_str());
    EXPECT_EQ(v.ptr, buf) << "18 bytes fit a 20-byte caller buffer";
    vbuf_appendbyte(&v, 'b');
    EXPECT_NE(v.ptr, buf) << "the 19th byte moves to the heap";
    // The flag has to go once the text is on the heap, because from then on the storage belongs to
    // the vbuf and must be released with it.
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
    // An appender returns the total length, not the number of bytes added, so a call that adds
    // nothing repeats the 3 already there.
    EXPECT_EQ(vbuf_append(&v, nullptr), 3);
    EXPECT_EQ(vbuf_append(&v, ""), 3);
    EXPECT_EQ(vbuf_append2(&v, "xyz", 0), 3);
    EXPECT_EQ(vbuf_append2(&v, nullptr, 5), 3);
    EXPECT_EQ(vbuf_appendbuf(&v, nullptr), 3);
    // A length of -1 means the source is measured up to its NUL: 3 bytes present plus 3 from "xyz"
    // give 6. A length of 0, above, adds nothing even though the source has text.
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
    // 8 bytes are stored and the maximum is 10, so only "ab" of the six characters is taken. The
    // result is the cut length and not an error code, so a caller notices the loss only by
    // comparing lengths.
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
    // vbuf_tostring gives a plain C string, which ends at the embedded NUL. Code that needs all 5
    // bytes must use ptr together with len.
    EXPECT_STREQ(vbuf_tostring(&v), "ab");
    EXPECT_EQ(contents(v), std::string("ab\0cd", 5));
    vbuf_freeptr(&v);
}

// The width counts the minus sign: -5 in width 3 becomes "-05", and in width 2 it is already full
// as "-5". A number wider than the width is written whole, and -1 asks for no padding. INT64_MIN
// is included because its magnitude does not fit in int64_t, so simply negating it would overflow.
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
    // Widths of 255 and more are refused and write nothing. That is why the next call, with the
    // largest accepted width of 254, returns exactly 254: 253 zeros at indexes 0 to 252 and the
    // '1' at index 253.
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
    // All four threads format the same values 0 to 999, so they meet on the same cache entries
    // while these are being filled. Each iteration has its own vbuf, which leaves the caches as
    // the state the threads share.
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
    // The same lookups must also work after explicit initialisation. The three calls give "07",
    // "045" and "45", which shows that one value is rendered according to the width asked for.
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

// An empty vbuf and a null one compare equal, and both sort after any text: comparing empty with
// "a" gives 1, and the reverse gives -1. Against a null C string an initialised empty vbuf is
// different: it gives -1 and not 0.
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

// A vbuf cleared with memset has a null ptr and no usable inline storage, yet the reading
// functions must accept it without an init call first.
TEST(Vbuf, ZeroFilledReadsAsEmpty)
{
    vbuf_t v;
    memset(&v, 0, sizeof v);
    EXPECT_EQ(vbuf_length(&v), 0);
    EXPECT_STREQ(vbuf_tostring(&v), "");
    EXPECT_STREQ(vbuf_notnull(&v), "");
    EXPECT_EQ(vbuf_nonempty_string(&v), nullptr);
    // For a null vbuf, vbuf_tostring passes the null on, while vbuf_notnull substitutes an empty
    // string. Callers that print the result directly need the second.
    EXPECT_EQ(vbuf_tostring(nullptr), nullptr);
    EXPECT_STREQ(vbuf_notnull(nullptr), "");
    // With ptr null the vbuf counts as a null string here, so the result is 0. An initialised
    // empty vbuf, whose ptr is set, gives -1 for the same call.
    EXPECT_EQ(vbuf_strcmp(&v, nullptr), 0);
}

TEST(Vbuf, Steal)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "hello");
    // "hello" lies in the array inside v, which cannot be given away, so the result has to be a
    // separate block. Either way the caller owns what it gets and releases it with zorv_free.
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
    // After its heap block is gone the vbuf must point at its inline array again, with the
    // matching size of 16. Otherwise the append further down would write into a block that now
    // belongs to the caller.
    EXPECT_EQ(v.ptr, v.abuf);
    EXPECT_EQ(v.size, 16u);
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(longtext, s);
    zorv_free(s);
    // No new init call comes before this append: a vbuf stays usable after its text has been
    // taken.
    vbuf_append(&v, "again");
    EXPECT_EQ(contents(v), "again");
    vbuf_freeptr(&v);
}

TEST(Vbuf, CreateVariantsAndSetvbuf)
{
    vbuf_t *v = vbuf_createbuf2("ab\0c", 4);
    EXPECT_EQ(vbuf_length(v), 4);
    // Five bytes are compared for a length of 4, so the terminator after the embedded NUL and the
    // 'c' is checked too.
    EXPECT_EQ(memcmp(v->ptr, "ab\0c", 5), 0);
    vbuf_destroy(v);

    v = vbuf_createbuf(nullptr);
    EXPECT_EQ(vbuf_length(v), 0);
    vbuf_destroy(v);

    vbuf_t *p = nullptr;
    // With a null pointer the function creates the vbuf and stores it in p. The second call finds
    // one and replaces its text, so the length is 2 and not 7.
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
    // Ownership of the block passes to the vbuf here, so the test never frees mine itself. The
    // recorded size is 6, equal to the length, which leaves no spare room to append into.
    vbuf_replaceptr(&v, mine, 6);
    EXPECT_EQ(v.len, 6u);
    EXPECT_EQ(v.size, 6u);
    vbuf_append(&v, " more"); // must grow the handed-over block
    EXPECT_EQ(contents(v), "owned! more");
    // Empties the vbuf and returns its storage for direct writing. The size has to be above 100,
    // not equal to it, so that the terminator still fits after 100 written bytes. The pointer
    // serves only until the storage is resized or released.
    char *w = vbuf_ensuredptr(&v, 100);
    EXPECT_EQ(v.len, 0u);
    EXPECT_GT(v.size, 100u);
    memset(w, 'z', 100);
    vbuf_freeptr(&v);
}

// The default of -99 differs from every parsed value in the table, so it shows when no number was
// found. Leading blanks and a sign are accepted, and text after the digits ends the number: "
// -7x" gives -7.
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
    // 9000000000 does not fit in 32 bits, so a result passed through an int on the way would
    // differ.
    vbuf_t *big = vbuf_createbuf("9000000000");
    EXPECT_EQ(vbuf_atoi64(big, 0), 9000000000LL);
    vbuf_destroy(big);
    EXPECT_EQ(vbuf_atoi(nullptr, 5), 5);
}

TEST(Vbuf, HexTable)
{
    EXPECT_EQ(std::string(vbuf_hex, 2), "00");
    // The table holds two characters per byte value, so the digits of byte b start at index 2 * b.
    // For 0xAB, which is 171, that is index 342.
    EXPECT_EQ(std::string(vbuf_hex + 2 * 0xAB, 2), "AB");
    EXPECT_EQ(std::string(vbuf_hex + 2 * 0xFF, 2), "FF");
    EXPECT_STREQ(basis_hex, "0123456789ABCDEF");
}

TEST(Memory, WrappersNeverReturnNull)
{
    void *p = zorv_malloc(0);
    ASSERT_NE(p, nullptr);
    // Plain realloc with size 0 may release the block and return null. The wrapper must give a
    // valid block instead, which still has to be freed.
    p = zorv_realloc(p, 0);
    ASSERT_NE(p, nullptr);
    zorv_free(p);
    // A null argument is handed through as null, unlike xstrndup just below, which allocates the
    // requested length plus a terminator even for a null source.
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
    // In this style the child process runs the test binary anew instead of continuing from a bare
    // fork, which matters in a program whose other tests start threads.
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

// ---- text appenders and edits ----------------------------------------------

namespace {

// Builds a string from byte values, including 0 and values above 0x7F. Taking ints avoids the
// narrowing errors that a braced list of char would raise for values such as 0xE9 where char is
// signed.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back((char)b);
    return s;
}

// Runs f on a fresh vbuf that already holds start, and returns the resulting bytes. It also
// demands that f return the new length, so operations with another result, such as vbuf_appendhex
// on a null string, have to be tested without it. A non-empty start shows that earlier text
// survives.
template <class F> std::string appended(F f, const char *start = "")
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, start);
    int r = f(&v);
    std::string out(v.ptr, v.len);
    EXPECT_EQ(r, (int)v.len) << "the result is the new length";
    EXPECT_EQ(v.ptr[v.len], '\0');
    vbuf_freeptr(&v);
    return out;
}

// Each input byte is taken as one character: 0xE9 becomes "&#xE9;". Control characters, NUL among
// them, become numeric references too, while 0x7F passes unchanged.
TEST(VbufAppend, XmlCharacterData)
{
    struct {
        std::string in, want;
    } cases[] = {
        {"a<b & 'c'", "a&lt;b &amp; &apos;c&apos;"},
        {B({0xE9}), "&#xE9;"},
        {"\t", "&#x9;"},
        {"\n", "&#xA;"},
        {B({0x7F}), B({0x7F})},
        {"\">", "&quot;&gt;"},
        {B({'a', 0x00, 'b'}), "a&#x0;b"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_appendcdata2(v, c.in.data(), (int)c.in.size()); }),
                  c.want);
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_appendcdata(v, "x<"); }, "p"), "px&lt;");
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_appendcdata(v, nullptr); }, "p"), "p");
    vbuf_t *other = vbuf_createbuf("&");
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_appendcdatabuf(v, other); }), "&amp;");
    vbuf_destroy(other);
    EXPECT_EQ(vbuf_appendcdata(nullptr, "a"), 0);

    // Without a byte order mark the pairs are read high byte first. The units 0xD83D and 0xDE00
    // form one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, written as a single reference.
    std::string u = B({0, 'A', 0x20, 0xAC, 0, '<', 0xD8, 0x3D, 0xDE, 0x00, 0, 0x0A});
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_append_ucs2_cdata2(v, u.data(), (int)u.size()); }),
              "A&#x20AC;&lt;&#x1F600;&#xA;");
    // The leading 0xFF 0xFE switches the reading to low byte first, so 0xAC 0x20 is 0x20AC. The
    // mark itself is not written out.
    std::string le = B({0xFF, 0xFE, 'A', 0, 0xAC, 0x20});
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_append_ucs2_cdata2(v, le.data(), (int)le.size()); }),
              "A&#x20AC;");
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_append_ucs2_cdata2(v, u.data(), 0); }, "p"), "p");

    // the maximum length cuts wherever it falls, inside an entity too
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_setmaxlen(&v, 4);
    vbuf_append(&v, "a");
    // One byte is present and three are left, so "&lt;" loses its semicolon. Text cut by a maximum
    // length may therefore not be well-formed XML.
    EXPECT_EQ(vbuf_appendcdata(&v, "<<"), 4);
    EXPECT_EQ(std::string(v.ptr, v.len), "a&lt");
    vbuf_freeptr(&v);
}

TEST(VbufAppend, Json)
{
    struct {
        std::string in, want;
    } cases[] = {
        {B({'a', 0x0A, '/', 0xE9}), "a\\n\\/\\u00E9"},
        {B({0x01}), "\\u0001"},
        {B({0x08, 0x09, 0x0C, 0x0D, '"', '\\'}), "\\b\\t\\f\\r\\\"\\\\"},
        {B({0x7F, 0x1F, 0x80}), "\x7F\\u001F\\u0080"},
        {B({'x', 0x00, 'y'}), "x\\u0000y"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_append_json(v, c.in.data(), (int)c.in.size()); }),
                  c.want);
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_append_json(v, "a/b", -1); }), "a\\/b");

    struct {
        uint32_t cp;
        std::string want;
    } chars[] = {{0x1F600, B({0xF0, 0x9F, 0x98, 0x80})}, {0x20AC, "\\u20AC"}, {0xE9, "\\u00E9"},
                 {'A', "A"},                             {0x110000, ""},       {0xFFFF, "\\uFFFF"}};
    for (const auto &c : chars)
        EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_append_json_from_ucs2_char(v, c.cp); }), c.want)
            << c.cp;

    std::string u = B({0, 'A', 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00, 0, '"'});
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_append_json_from_ucs2(v, u.data(), (int)u.size()); }),
              "A\\u20AC" + B({0xF0, 0x9F, 0x98, 0x80}) + "\\\"");
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_append_json_from_ucs2(v, u.data(), -2); }, "p"), "p");
}

TEST(VbufAppend, UrlAndHex)
{
    // Letters, digits and the underscore stay as they are, and a space becomes '+'. Hyphen, dot
    // and tilde are encoded too, which is stricter than many encoders but decodes to the same
    // text.
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_appendurldata(v, "a b-c.d_e"); }), "a+b%2Dc%2Ed_e");
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_appendurldata(v, "\xE9~Z9"); }), "%E9%7EZ9");
    std::string nul = B({'a', 0, 'b'});
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_appendurldata2(v, nul.data(), 3); }), "a%00b");

    // hex is written straight into the storage: the maximum length does not cut it
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_setmaxlen(&v, 2);
    std::string bytes = B({0x00, 0xAB});
    EXPECT_EQ(vbuf_appendhex2(&v, bytes.data(), 2), 4);
    EXPECT_EQ(std::string(v.ptr, v.len), "00AB");
    vbuf_freeptr(&v);
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_appendhex(v, "\x01z"); }), "017A");
    vbuf_init0(&v);
    vbuf_append(&v, "xy");
    EXPECT_EQ(vbuf_appendhex(&v, nullptr), 0) << "a NULL string gives 0";
    // The source is the vbuf's own text, and growing from 2 to 6 bytes must not spoil it before it
    // is read: 'x' is 0x78 and 'y' is 0x79. The total of 6 also shows that the null call before it
    // left "xy" in place, although it returned 0.
    EXPECT_EQ(vbuf_appendhex2(&v, v.ptr, 2), 6) << "a source inside the vbuf itself";
    EXPECT_EQ(std::string(v.ptr, v.len), "xy7879");
    vbuf_freeptr(&v);
}

// Python reads our JSON strings and form-URL texts back to the bytes we
// encoded (taken as ISO-8859-1).
TEST(VbufAppend, JsonAndUrlGoldenAgainstPython)
{
    zorvtest::TempDir dir;
    // The fixed seed gives the same data on each run, so a failure can be reproduced.
    std::mt19937 rng(12);
    std::string data;
    // About three quarters of the bytes fall in 0x20 to 0x7F and the rest anywhere in 0 to 255, so
    // plain and escaped bytes alternate often.
    for (int i = 0; i < 3000; i++)
        data.push_back((char)(rng() % 4 ? 0x20 + rng() % 0x60 : rng() & 0xFF));
    std::string json = appended([&](vbuf_t *v) { return vbuf_append_json(v, data.data(), (int)data.size()); });
    std::string url = appended([&](vbuf_t *v) { return vbuf_appendurldata2(v, data.data(), (int)data.size()); });
    // The appender writes only the body of a JSON string, so the quotes have to be added for
    // Python to parse it as a document.
    ASSERT_TRUE(zorvtest::write_file(dir.file("json"), "\"" + json + "\""));
    ASSERT_TRUE(zorvtest::write_file(dir.file("url"), url));
    int st = -1;
    zorvtest::run_command("python3 -c \"import sys, json, urllib.parse as u\n"
                          "d = sys.argv[1]\n"
                          "open(d + '/json.out', 'wb').write(json.loads(open(d + '/json', 'rb').read())"
                          ".encode('latin-1'))\n"
                          "open(d + '/url.out', 'wb').write(u.unquote_plus(open(d + '/url').read(), "
                          "encoding='latin-1').encode('latin-1'))\n\" " + dir.path(),
                          &st);
    ASSERT_EQ(st, 0);
    EXPECT_TRUE(zorvtest::read_file(dir.file("json.out")) == data);
    EXPECT_TRUE(zorvtest::read_file(dir.file("url.out")) == data);
    for (char c : url)
        EXPECT_TRUE(isalnum((unsigned char)c) || strchr("_+%", c)) << c;
}

TEST(VbufAppend, EscapedReplacingFiltered)
{
    // The escape character is doubled even though the set names only the quote. Without that, a
    // reader could not tell an escape from a literal backslash.
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_appendescaped(v, "it's a\\b", '\\', "'"); }),
              "it\\'s a\\\\b");
    std::string nul = B({'a', 0, 'b'});
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_appendescaped2(v, nul.data(), 3, '\\', nullptr); }),
              B({'a', '\\', 0, 'b'}));
    // with a maximum length the input is cut first, then the escapes count too
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_setmaxlen(&v, 6);
    vbuf_append(&v, "x");
    // Five bytes are left, so the input is first cut to "a'b'c". Escaping turns it into the seven
    // characters a\'b\'c, of which again five fit. The result therefore ends in a lone backslash,
    // whose partner has been cut off.
    EXPECT_EQ(vbuf_appendescaped(&v, "a'b'cdefg", '\\', "'"), 6);
    EXPECT_EQ(std::string(v.ptr, v.len), "xa\\'b\\");
    EXPECT_EQ(vbuf_appendescaped(&v, "z", '\\', "'"), 6);
    vbuf_freeptr(&v);

    // Matches are taken from left to right without overlap: in "aaa" the first "aa" becomes "b"
    // and one 'a' remains. An empty or null needle matches nothing, and a null replacement deletes
    // the matches.
    struct {
        const char *src, *needle, *repl, *want;
    } rep[] = {
        {"a/b/c", "/", "-", "a-b-c"}, {"aaa", "aa", "b", "ba"},   {"a/b", "", "-", "a/b"},
        {"a/b", nullptr, "-", "a/b"}, {"a//b", "/", nullptr, "ab"}, {"ab", "abc", "x", "ab"},
        {"xab", "ab", "yz", "xyz"},   {"abab", "ab", "", ""},
    };
    for (const auto &c : rep)
        EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_append_replacing(v, c.src, -1, c.needle, c.repl); }),
                  c.want)
            << c.src << " " << (c.needle ? c.needle : "NULL");
    vbuf_t *src = vbuf_createbuf("1,2");
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_appendbuf_replacing(v, src, ",", ", "); }), "1, 2");
    vbuf_destroy(src);
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_append_replacing(v, nullptr, -1, "a", "b"); }, "p"), "p");

    // Every CR goes, also the last one, which no LF follows.
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_appendstripcr2(v, "a\r\nb\r", 5); }), "a\nb");
    // Only ASCII letters change; byte 0xC9 stays although it is a capital letter in ISO-8859-1.
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_append_lower(v, "AbC\xC9-Z", -1); }), "abc\xC9-z");
    std::string big(1000, 'Q');
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_append_lower(v, big.data(), 1000); }),
              std::string(1000, 'q'));
}

// An appender given the vbuf's own contents as its source reads them while
// the storage grows: the result must equal that of a copy of the source.
TEST(VbufAppend, SourceInsideTheVbufItself)
{
    using Appender = std::function<int(vbuf_t *, const char *, int)>;
    struct Case {
        const char *name;
        Appender f;
    } cases[] = {
        {"append2", vbuf_append2},
        {"appendbuf", [](vbuf_t *v, const char *b, int n) {
             // The copied header owns nothing, so it must not be freed. In the reference run b is
             // a separate string and this header carries it; in the run on its own contents v
             // itself is passed as the source.
             vbuf_t other = *v; // the same storage seen through another header
             other.ptr = (char *)b;
             other.len = (uint32_t)n;
             return vbuf_appendbuf(v, v->ptr == b ? v : &other);
         }},
        {"cdata2", vbuf_appendcdata2},
        {"ucs2_cdata2", vbuf_append_ucs2_cdata2},
        {"json", vbuf_append_json},
        {"json_from_ucs2", vbuf_append_json_from_ucs2},
        {"urldata2", vbuf_appendurldata2},
        {"hex2", vbuf_appendhex2},
        {"escaped2", [](vbuf_t *v, const char *b, int n) { return vbuf_appendescaped2(v, b, n, '\\', "<"); }},
        {"replacing", [](vbuf_t *v, const char *b, int n) { return vbuf_append_replacing(v, b, n, "&", "and"); }},
        {"replacing, empty needle", [](vbuf_t *v, const char *b, int n) { return vbuf_append_replacing(v, b, n, "", "x"); }},
        {"stripcr2", vbuf_appendstripcr2},
        {"lower", vbuf_append_lower},
        {"base64", [](vbuf_t *v, const char *b, int n) { return xsto64(b, n, v); }},
        {"quoted-printable", [](vbuf_t *v, const char *b, int n) { return xtoqp(b, n, v); }},
        {"latin1 to ucs2", [](vbuf_t *v, const char *b, int n) { return conv_latin1_to_ucs2(b, n, v); }},
        {"latin1 to utf8", [](vbuf_t *v, const char *b, int n) { return xstrcharset2(b, n, CHARCODE_LATIN1, CHARCODE_UTF8, v); }},
    };
    // 20 bytes on the heap in 32 bytes of storage: every case grows it
    const std::string start = "A<b> & 'c'\r\n\xE9\x01xyz\tQ";
    for (const auto &c : cases) {
        vbuf_t want;
        vbuf_init0(&want);
        vbuf_append2(&want, start.data(), (int)start.size());
        // The expected result comes from a source in separate memory, which cannot move while want
        // grows.
        std::string copy = start;
        c.f(&want, copy.data(), (int)copy.size());

        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append2(&v, start.data(), (int)start.size());
        // With the text on the heap, growth can move the block and leave the source pointer
        // behind. Text in the inline array would not test that, because the array stays where it
        // is.
        ASSERT_NE(v.ptr, v.abuf);
        int r = c.f(&v, v.ptr, (int)v.len);
        EXPECT_EQ(contents(v), contents(want)) << c.name;
        EXPECT_EQ(r, (int)v.len) << c.name;
        vbuf_freeptr(&v);
        vbuf_freeptr(&want);
    }
}

TEST(VbufEdit, InsertAndReplaceHead)
{
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_insert(v, "ab"); }, "cd"), "abcd");
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_insert(v, nullptr); }, "cd"), "cd");
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_insert2(v, "ab", 0); }, "cd"), "cd");
    // Source and target are the same vbuf, so its bytes are moved while they are also being read.
    // The next check goes further and takes the source from the middle of the text.
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_insertbuf(v, v); }, "cd"), "cdcd");
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_insert2(v, v->ptr + 1, 2); }, "abc"), "bcabc");
    std::string long_head(100, 'h');
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_insert(v, long_head.c_str()); }, "t"), long_head + "t");
    EXPECT_EQ(vbuf_insert2(nullptr, "a", 1), 0);

    vbuf_t v;
    vbuf_init0(&v);
    vbuf_setmaxlen(&v, 5);
    vbuf_append(&v, "abc");
    // The inserted text is cut, not the old one: with 3 of 5 bytes used, "xy" fits in front of
    // "abc".
    EXPECT_EQ(vbuf_insert(&v, "xyz"), 5);
    EXPECT_EQ(std::string(v.ptr, v.len), "xyabc");
    EXPECT_EQ(vbuf_memset(&v, '-', 3), 5);
    vbuf_freeptr(&v);
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_memset(v, '-', 3); }, "a"), "a---");
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_memset(v, '-', -1); }, "a"), "a");

    // The first oldlen bytes give way to the head. A length of 10 on "ab" covers the whole text, a
    // negative one counts as 0, and a null head just removes. The last case needs more room than
    // the inline buffer has.
    struct {
        const char *start;
        int oldlen;
        const char *head, *want;
    } heads[] = {{"hello world", 5, "bye", "bye world"}, {"ab", 10, "xyz", "xyz"},
                 {"abc", 1, nullptr, "bc"},              {"abc", 0, "x", "xabc"},
                 {"abc", -4, "", "abc"},                 {"ab", 1, "0123456789012345678901234567890123456789", "0123456789012345678901234567890123456789b"}};
    for (const auto &c : heads) {
        vbuf_t *h = c.head ? vbuf_createbuf(c.head) : nullptr;
        EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_replacehead(v, c.oldlen, h); }, c.start), c.want);
        // h is null for the case without a head, so vbuf_destroy must accept null.
        vbuf_destroy(h);
    }
    // The head is the vbuf itself, so the full "ab" has to be taken before its first byte is
    // dropped: "ab" followed by the remaining "b".
    EXPECT_EQ(appended([](vbuf_t *v) { return vbuf_replacehead(v, 1, v); }, "ab"), "abb");
}

// Cuts beyond the end are harmless: removing 99 bytes of 3 empties the text, and a cut position
// after the end changes nothing. A prefix is removed only if it matches in full. Chopping works
// from the end and stops at the first character outside the set, so "1.500" becomes "1.5".
TEST(VbufEdit, CutsAndChops)
{
    struct {
        const char *start;
        std::function<int(vbuf_t *)> f;
        const char *want;
    } cases[] = {
        {"abcdef", [](vbuf_t *v) { return vbuf_truncatehead(v, 2); }, "cdef"},
        {"abc", [](vbuf_t *v) { return vbuf_truncatehead(v, 99); }, ""},
        {"abc", [](vbuf_t *v) { return vbuf_truncatehead(v, 3); }, ""},
        {"prefix.rest", [](vbuf_t *v) { return vbuf_truncate_prefix(v, "prefix."); }, "rest"},
        {"prefix.rest", [](vbuf_t *v) { return vbuf_truncate_prefix(v, "rest"); }, "prefix.rest"},
        {"ab", [](vbuf_t *v) { return vbuf_truncate_prefix(v, "abc"); }, "ab"},
        {"ab", [](vbuf_t *v) { return vbuf_truncate_prefix(v, nullptr); }, "ab"},
        {"abcdef", [](vbuf_t *v) { return vbuf_truncateat(v, v->ptr + 2); }, "ab"},
        {"abcdef", [](vbuf_t *v) { return vbuf_truncateat(v, v->ptr + 10); }, "abcdef"},
        {"1.500", [](vbuf_t *v) { return vbuf_chop(v, '0'); }, "1.5"},
        {"000", [](vbuf_t *v) { return vbuf_chop(v, '0'); }, ""},
        {"line \r\n\t", [](vbuf_t *v) { return vbuf_chop_all(v, " \r\n\t"); }, "line"},
        {"key=value", [](vbuf_t *v) { return vbuf_cuton(v, '='); }, "key"},
        {"key", [](vbuf_t *v) { return vbuf_cuton(v, '='); }, "key"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(appended(c.f, c.start), c.want) << c.start;
    EXPECT_EQ(vbuf_chop_all(nullptr, "a"), 0);
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "ab");
    // A null set returns 0 although the vbuf still holds 2 bytes, so this 0 must not be read as
    // the new length.
    EXPECT_EQ(vbuf_chop_all(&v, nullptr), 0);
    EXPECT_EQ(std::string(v.ptr, v.len), "ab");
    vbuf_append(&v, "c-\xE9z");
    // Changes the text in place and returns the string, not a length. Byte 0xE9 is left alone.
    EXPECT_STREQ(vbuf_toupper(&v), "ABC-\xE9Z");
    vbuf_freeptr(&v);
    EXPECT_EQ(vbuf_toupper(nullptr), nullptr);
    vbuf_t empty;
    vbuf_init0(&empty);
    EXPECT_EQ(vbuf_cuton(&empty, '='), 0);
    EXPECT_EQ(vbuf_cuton(nullptr, '='), 0);
}

TEST(VbufAppend, TimeAndAmount)
{
    // struct tm counts years from 1900 and months from 0, so 124 and 2 stand for March 2024.
    struct tm tm = {};
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_appendtm(v, &tm, 'T'); }), "2024-03-05T07:08:09");
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_appendtm(v, &tm, ' '); }), "2024-03-05 07:08:09");
    tm.tm_year = 200;
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_appendtm(v, &tm, '_'); }), "2100-03-05_07:08:09");
    EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_appendtm(v, nullptr, '_'); }, "p"), "p");

    // The second number counts billionths, so it is padded to nine digits before trailing zeros
    // are dropped: 50000000 reads as 050000000 and gives ".05". A negative amount carries the sign
    // in both parts. With a whole part of 0 only the fraction can supply it, as in "-0.5".
    struct {
        int i, d;
        const char *want;
    } amounts[] = {{3, 250000000, "3.25"}, {12, 0, "12"},     {12, 500000000, "12.5"},
                   {12, 50000000, "12.05"}, {0, 1, "0.000000001"}, {-1, -500000000, "-1.5"},
                   {0, -500000000, "-0.5"}, {-7, 0, "-7"},   {0, 0, "0"}};
    for (const auto &c : amounts) {
        amount_t a = {c.i, c.d};
        EXPECT_EQ(appended([&](vbuf_t *v) { return vbuf_appendamount(v, a); }), c.want);
    }
}

TEST(VbufRead, LinesAndFiles)
{
    zorvtest::TempDir dir;
    std::string path = dir.file("lines");
    std::string longline(3000, 'L');
    ASSERT_TRUE(zorvtest::write_file(path, "a\nbb\r\n" + longline + "\n" + B({'x', 0, 'y', '\n'}) + "\nlast"));
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    vbuf_t v;
    vbuf_init0(&v);
    // Each call replaces the previous line. The result is the line length without its newline, so
    // 0 means an empty line and -1 the end of the file; a loop must test for -1 and not for 0.
    EXPECT_EQ(vbuf_gets(&v, f), 1);
    EXPECT_EQ(std::string(v.ptr, v.len), "a");
    // The last argument 1 keeps the line end, so both CR and LF count: 4 bytes.
    EXPECT_EQ(vbuf_gets2(&v, f, 1), 4);
    EXPECT_EQ(std::string(v.ptr, v.len), "bb\r\n");
    EXPECT_EQ(vbuf_gets(&v, f), 3000) << "a line of any length";
    EXPECT_EQ(std::string(v.ptr, v.len), longline);
    EXPECT_EQ(vbuf_gets(&v, f), 1) << "bytes from a NUL on are dropped, the line still ends";
    EXPECT_EQ(std::string(v.ptr, v.len), "x");
    EXPECT_EQ(vbuf_gets(&v, f), 0) << "an empty line";
    EXPECT_EQ(vbuf_gets(&v, f), 4) << "the last line without a newline";
    EXPECT_EQ(std::string(v.ptr, v.len), "last");
    EXPECT_EQ(vbuf_gets(&v, f), -1);
    fclose(f);
    EXPECT_EQ(vbuf_gets(&v, nullptr), -1);

    // Since 31 is odd, i * 31 runs through all 256 byte values before repeating, so NUL, CR and LF
    // all occur in the data.
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 31);
    ASSERT_TRUE(zorvtest::write_file(dir.file("bin"), data));
    vbuf_append(&v, "old");
    EXPECT_EQ(vbuf_readfile(&v, dir.file("bin").c_str()), 5000);
    EXPECT_TRUE(std::string(v.ptr, v.len) == data);
    EXPECT_EQ(vbuf_readfile(&v, dir.file("missing").c_str()), -1);
    // A null path gives 0, while a file that cannot be opened gives -1. The length check that
    // follows shows that the vbuf is emptied all the same.
    EXPECT_EQ(vbuf_readfile(&v, nullptr), 0);
    EXPECT_EQ(v.len, 0u);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "piped", 5), 5);
    // The write end has to be closed before reading, or the reader would wait for more data
    // instead of seeing the end. Writing first is possible because five bytes fit in the pipe's
    // own buffer.
    close(fds[1]);
    EXPECT_EQ(vbuf_readfd(&v, fds[0]), 5) << "a descriptor without a size";
    EXPECT_EQ(std::string(v.ptr, v.len), "piped");
    close(fds[0]);
    vbuf_append(&v, "x");
    // A failed read still discards the old text, so the "x" appended just before is gone.
    EXPECT_EQ(vbuf_readfd(&v, -1), -1);
    EXPECT_EQ(v.len, 0u);
    vbuf_freeptr(&v);
    EXPECT_EQ(vbuf_readfd(nullptr, 0), -1);
}

// --- the 4 GiB limit ---------------------------------------------------------

constexpr unsigned long long GiB = 1ull << 30;

// Room for n more bytes would pass the 4 GiB that the size field can hold:
// the caller is told, and the vbuf stays as it was.
TEST(VbufLimit, EnsureBeyondTheLimitIsAnError)
{
    for (int initial : {0, 100}) { // inline, heap
        SCOPED_TRACE(initial);
        vbuf_t v;
        vbuf_init3(&v, initial, 0);
        vbuf_append(&v, "head");
        const char *ptr = v.ptr;
        uint32_t size = v.size;
        // With 4 bytes present and one for the terminator, the first value needs exactly 2^32 and
        // the second 2^32 + 4. In 32-bit arithmetic these wrap to 0 and 4, which would look as if
        // there were plenty of room.
        for (unsigned n : {UINT32_MAX - 4u, UINT32_MAX}) {
            EXPECT_EQ(vbuf_ensure(&v, n), -1) << n;
            EXPECT_EQ(v.ptr, ptr);
            EXPECT_EQ(v.size, size);
            EXPECT_EQ(contents(v), "head");
            EXPECT_EQ(v.ptr[v.len], '\0');
        }
        vbuf_freeptr(&v);
    }
}

// A vbuf that holds as much as its fields can describe (len one below a
// size of 4 GiB - 1): every appender and insert refuses with -1 and
// touches nothing. The fields are set by hand over a small buffer, so a
// write or a resize that should not happen lands outside it, where ASan
// sees it.
TEST(VbufLimit, FullVbufRefusesEveryAppend)
{
    // The '<' gives the escaping and replacing operations something to expand, so their longer
    // output is tried as well.
    static const char three[] = "a<b";
    // Big-endian units for 'a' and '<'. The array has no terminator, so its length of 4 is always
    // passed along.
    static const char ucs2[] = {0, 'a', 0, '<'};
    struct Case {
        const char *name;
        std::function<int(vbuf_t *)> op;
    } cases[] = {
        {"append2", [](vbuf_t *v) { return vbuf_append2(v, three, 3); }},
        {"appendbyte", [](vbuf_t *v) { return vbuf_appendbyte(v, 'x'); }},
        {"appendint", [](vbuf_t *v) { return vbuf_appendint(v, 123456); }},
        {"appendint cached", [](vbuf_t *v) { return vbuf_appendint0(v, 7, 2); }},
        {"memset", [](vbuf_t *v) { return vbuf_memset(v, 'x', 4); }},
        {"insert2", [](vbuf_t *v) { return vbuf_insert2(v, three, 3); }},
        {"appendhex2", [](vbuf_t *v) { return vbuf_appendhex2(v, three, 3); }},
        {"appendcdata2", [](vbuf_t *v) { return vbuf_appendcdata2(v, three, 3); }},
        {"append_json", [](vbuf_t *v) { return vbuf_append_json(v, three, 3); }},
        {"appendurldata2", [](vbuf_t *v) { return vbuf_appendurldata2(v, three, 3); }},
        {"appendescaped2", [](vbuf_t *v) { return vbuf_appendescaped2(v, three, 3, '\\', "<"); }},
        {"append_replacing", [](vbuf_t *v) { return vbuf_append_replacing(v, three, 3, "<", "&lt;"); }},
        {"appendstripcr2", [](vbuf_t *v) { return vbuf_appendstripcr2(v, three, 3); }},
        {"append_lower", [](vbuf_t *v) { return vbuf_append_lower(v, three, 3); }},
        {"append_ucs2_cdata2", [](vbuf_t *v) { return vbuf_append_ucs2_cdata2(v, ucs2, 4); }},
        {"base64", [](vbuf_t *v) { return xsto64(three, 3, v); }},
        {"latin1 to ucs2", [](vbuf_t *v) { return conv_latin1_to_ucs2(three, 3, v); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char store[16] = "stored";
        vbuf_t v;
        vbuf_init0(&v);
        v.ptr = store; // taken for heap storage: a resize would be an error
        v.size = UINT32_MAX;
        // The terminator would take the one byte left, so there is no room even for a single
        // character.
        v.len = UINT32_MAX - 1;
        EXPECT_EQ(c.op(&v), -1);
        EXPECT_EQ(v.ptr, store);
        EXPECT_EQ(v.size, UINT32_MAX);
        EXPECT_EQ(v.len, UINT32_MAX - 1);
        EXPECT_EQ(v.flags, 0u);
        // The vbuf is not released afterwards, because its ptr refers to this local array and not
        // to heap storage.
        EXPECT_STREQ(store, "stored");
    }
}

// Heap storage grows past 2 GiB (the sizes no longer pass through an int),
// and a length past INT_MAX is not taken for a negative one. The contents
// are not written out: the length is set by hand over the real storage,
// so that the test costs address space rather than memory.
TEST(VbufLimit, GrowsPast2GiB)
{
    if (zorvtest::memory_headroom() < 3 * GiB)
        GTEST_SKIP() << "needs about 3 GiB of free memory";
    vbuf_t *v = vbuf_create(100, 0);
    vbuf_append(v, "head");
    // The count is above INT_MAX and would be negative as an int. The result is still the current
    // length, 4.
    ASSERT_EQ(vbuf_ensure(v, (1u << 31) + 64), 4);
    // 4 bytes present plus 2^31 + 64 requested make 2^31 + 68. The size must exceed that to leave
    // room for the terminator.
    ASSERT_GT((uint64_t)v->size, (1ull << 31) + 68);
    EXPECT_EQ(contents(*v), "head");
    const uint32_t size = v->size;
    v->ptr[size - 1] = 'x'; // the storage is as large as the vbuf says (ASan)

    // This is 2147483651, four above INT_MAX. Read as an int it would be negative, and the calls
    // below would then misjudge the room left.
    v->len = 4u + INT_MAX;
    v->ptr[v->len] = '\0';
    // vbuf_ensurelen takes a total length and not extra room, so 100 is already covered.
    vbuf_ensurelen(v, 100);
    EXPECT_EQ(v->size, size) << "room for a total below the length is no growth";
    vbuf_append(v, "tail");
    EXPECT_EQ(v->len, 8u + INT_MAX);
    EXPECT_EQ(v->size, size) << "the room was there";
    // Compares five bytes, so the terminator behind "tail" is checked as well.
    EXPECT_EQ(std::string(v->ptr + v->len - 4, 5), std::string("tail\0", 5));
    EXPECT_EQ(std::string(v->ptr, 4), "head");
    vbuf_destroy(v);
}

// Filled to the last byte the size field allows; an append that would go
// further, even one whose output is half written when it finds no more
// room, leaves the contents as they were. (Length set by hand as above.)
TEST(VbufLimit, FillsUpToTheLimitAndNoFurther)
{
    if (zorvtest::memory_headroom() < 5 * GiB)
        GTEST_SKIP() << "needs about 5 GiB of free memory";
    vbuf_t *v = vbuf_create(100, 0);
    vbuf_append(v, "head");
    // The need is 4 + (UINT32_MAX - 6) + 1 = UINT32_MAX - 1. Rounding that up to whole chunks
    // would pass what the 32-bit size can hold.
    ASSERT_EQ(vbuf_ensure(v, UINT32_MAX - 6), 4);
    ASSERT_EQ(v->size, UINT32_MAX) << "the last chunk is cut at the limit";
    // Leaves 100 bytes of storage from len on: 99 for text and one for the terminator. The 'b'
    // written next marks the last byte before it, so that damage in front of the cut would show.
    v->len = UINT32_MAX - 100;
    v->ptr[v->len - 1] = 'b';
    v->ptr[v->len] = '\0';

    // 50 '<' fit the first estimate of 66 bytes, and 23 of them are
    // written as "&lt;" before the room runs out
    std::string lt(50, '<');
    // Fully escaped, the 50 characters need 200 bytes and only 99 are available. The function
    // finds this out midway and has to restore both the length and the terminator.
    EXPECT_EQ(vbuf_appendcdata2(v, lt.data(), (int)lt.size()), -1);
    EXPECT_EQ(v->len, UINT32_MAX - 100);
    EXPECT_EQ(v->ptr[v->len], '\0') << "the half-written output is cut off again";
    EXPECT_EQ(v->ptr[v->len - 1], 'b');

    EXPECT_EQ(vbuf_ensure(v, 100), -1);
    // 99 bytes and the terminator use exactly the 100 left. The returned length reads as -101 when
    // taken as an int, so above INT_MAX a caller must compare with -1 and not test for a negative
    // result.
    EXPECT_EQ(vbuf_ensure(v, 99), (int)(UINT32_MAX - 100)) << "exactly up to the limit";
    EXPECT_EQ(v->size, UINT32_MAX);
    std::string z(99, 'z');
    vbuf_append2(v, z.data(), (int)z.size());
    // The greatest possible length, since one byte is the terminator's. As an int it is -2, so no
    // valid length can be mistaken for the error value -1.
    EXPECT_EQ(v->len, UINT32_MAX - 1);
    EXPECT_EQ(v->ptr[v->len], '\0');
    EXPECT_EQ(v->ptr[v->len - 1], 'z');
    EXPECT_EQ(vbuf_appendbyte(v, 'x'), -1);
    EXPECT_EQ(vbuf_insert(v, "x"), -1);
    EXPECT_EQ(vbuf_append(v, "x"), -1);
    EXPECT_EQ(v->len, UINT32_MAX - 1);
    EXPECT_EQ(v->ptr[v->len], '\0');
    EXPECT_EQ(std::string(v->ptr, 4), "head");
    vbuf_destroy(v);
}

} // namespace
