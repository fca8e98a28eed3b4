/*
 * Keeps growable byte strings that stay NUL-terminated for C callers, and appends text to them raw
 * or encoded as decimal, hex, XML, JSON or URL data. A buffer starts on 16 bytes inside its own
 * structure or on memory lent by the caller, and moves to the heap once the contents outgrow that.
 * Plain appends meet in vbuf_append2, which grows storage through vbuf_ensure, while most encoders
 * write through a VbufSink and end with finish(). Growth can move the bytes, so pointers into a
 * buffer must be fetched again after a write. The cached decimal texts are the state that buffers
 * share between threads.
 */
#include "vbuf.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "charset.h"
#include "memory.h"
#include "string.h"
#include "vbufsink.h"

namespace {

// Shared empty string handed out where a buffer has no storage. It is writable only because the
// getters return char *; a byte stored here would show up for every other caller.
char nullbyte[1] = {0};

// Two- and three-digit texts. The daemon fills them before any thread
// exists; in the tools a slot is filled by the first call that needs it,
// and a thread that loses the race to fill a slot frees its own copy.
std::atomic<char *> vbuf_int2[100];
std::atomic<char *> vbuf_int3[1000];

// Two characters per byte value, high digit first: 0xAF is 175, so its text is 'A' at index 350
// and 'F' at 351.
constexpr auto make_hex_table()
{
    struct T {
        char c[512];
    } t{};
    const char *d = "0123456789ABCDEF";
    for (int i = 0; i < 256; i++) {
        t.c[2 * i] = d[i >> 4];
        t.c[2 * i + 1] = d[i & 15];
    }
    return t;
}
constexpr auto hex_table = make_hex_table();

// Tells whether this module owns the block and may free or reallocate it. The inline test compares
// against the structure's own address, so a vbuf_t copied byte by byte would still point at the
// old structure's abuf.
inline bool on_heap(const vbuf_t *v)
{
    return v->ptr && v->ptr != v->abuf && !(v->flags & VBUF_FLAG_CALLERBUF);
}

// A structure that was zero-filled and never initialised gets the inline
// buffer on its first write instead of dividing by a zero chunk size.
inline void ensure_initialised(vbuf_t *v)
{
    if (!v->ptr) {
        // vbuf_init0 clears the whole structure, so a cap set beforehand with vbuf_setmaxlen is
        // carried across.
        uint32_t maxlen = v->maxlen;
        vbuf_init0(v);
        v->maxlen = maxlen;
    }
}

// Room for n more bytes. A source that lies in the storage moves with it:
// the source's address in the storage as it is afterwards is returned;
// NULL when the room would pass the 4 GiB limit.
const char *ensure_following(vbuf_t *v, unsigned n, const char *source)
{
    // The offset has to be taken before vbuf_ensure, which may release the block that source
    // points into.
    ptrdiff_t off = zorv_internal::in_storage(v, source) ? source - v->ptr : -1;
    if (vbuf_ensure(v, n) == -1)
        return nullptr;
    return off >= 0 ? v->ptr + off : source;
}

// Digits of value, left-padded with '0' to width (the sign counts towards
// the width). Returns the number of characters written to out.
int format_decimal(char *out, int64_t value, int width)
{
    // Digits are produced from the last one backwards, so the text grows from the end of work
    // towards its start.
    char work[272];
    int pos = (int)sizeof work;
    bool neg = value < 0;
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit in
    // int64_t.
    uint64_t u = neg ? (uint64_t)0 - (uint64_t)value : (uint64_t)value;
    do {
        work[--pos] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    // One place is kept for the sign: -5 at width 3 is padded to "05" and becomes "-05". A width
    // of -1 adds no padding. The pos > 1 test below leaves a byte free for the minus.
    int pad = neg ? width - 1 : width;
    while ((int)sizeof work - pos < pad && pos > 1)
        work[--pos] = '0';
    if (neg)
        work[--pos] = '-';
    int n = (int)sizeof work - pos;
    memcpy(out, work + pos, (size_t)n);
    return n;
}

// Appends the shared text for value, creating it on first use. The width is also the number of
// bytes copied, so callers must pass a value that has no more digits than width.
int append_cached(vbuf_t *v, std::atomic<char *> *slot, int64_t value, int width)
{
    // Acquire pairs with the release in the exchange below: a thread that sees the pointer also
    // sees the characters behind it.
    char *s = slot->load(std::memory_order_acquire);
    if (!s) {
        char tmp[8];
        int n = format_decimal(tmp, value, width);
        char *fresh = xstrndup(tmp, n);
        char *expected = nullptr;
        if (slot->compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
            s = fresh;
        } else {
            zorv_free(fresh);
            // A failed exchange has stored the winner's pointer in expected, so the text to append
            // is already at hand.
            s = expected;
        }
    }
    return vbuf_append2(v, s, width);
}

} // namespace

extern "C" {

// Exported as a plain array, which cannot be initialised from another array, so the macros spell
// out all 512 elements. They are constants, so the table is ready before any dynamic initialiser
// runs. There is no terminating NUL.
const char vbuf_hex[512] = {
#define H(i) hex_table.c[i]
#define H8(i) H(i), H(i + 1), H(i + 2), H(i + 3), H(i + 4), H(i + 5), H(i + 6), H(i + 7)
#define H64(i) H8(i), H8(i + 8), H8(i + 16), H8(i + 24), H8(i + 32), H8(i + 40), H8(i + 48), H8(i + 56)
    H64(0), H64(64), H64(128), H64(192), H64(256), H64(320), H64(384), H64(448)
#undef H64
#undef H8
#undef H
};
const char basis_hex[17] = "0123456789ABCDEF";

// Sets up a fresh structure. Storage it may already hold is overwritten, not released, so a buffer
// in use has to go through vbuf_freeptr first.
void vbuf_init3(vbuf_t *v, int size, int chunksize)
{
    if (!v)
        return;
    memset(v, 0, sizeof *v);
    if (size < 16)
        size = 16;
    // Without a given chunk size, growth goes by half the initial size and at least 32 bytes. A
    // size of 100 gives chunks of 50, and the vbuf_ensure call below then allocates 150.
    if (chunksize <= 0)
        chunksize = size / 2;
    if (chunksize < 32)
        chunksize = 32;
    v->chunksize = (uint32_t)chunksize;
    v->ptr = v->abuf;
    // Requests of up to 16 bytes stay in the inline buffer and allocate nothing. The chunk size
    // must be set by now, because vbuf_ensure divides by it.
    v->size = 16;
    if (size > 16)
        vbuf_ensure(v, (unsigned)size);
}

void vbuf_init0(vbuf_t *v)
{
    vbuf_init3(v, 0, 0);
}

// Writes into the caller's memory until the contents outgrow it, then vbuf_ensure copies them to
// the heap. The lent buffer is not freed here and must stay valid as long as it is in use. A NULL
// buffer or a size of zero or less leaves the inline storage.
void vbuf_initbuf(vbuf_t *v, char *buffer, int size)
{
    if (!v)
        return;
    vbuf_init0(v);
    if (buffer && size > 0) {
        v->ptr = buffer;
        v->flags |= VBUF_FLAG_CALLERBUF;
        v->ptr[0] = '\0';
        v->size = (uint32_t)size;
    }
}

vbuf_t *vbuf_create(int size, int chunksize)
{
    vbuf_t *v = (vbuf_t *)zorv_malloc(sizeof(vbuf_t));
    vbuf_init3(v, size, chunksize);
    return v;
}

// With NULL bytes the result holds len zero bytes, which gives callers a cleared block of known
// length.
vbuf_t *vbuf_createbuf2(const char *bytes, int len)
{
    if (len < 0)
        len = 0;
    // Asking for len + 1 covers the NUL; at INT_MAX the addition would overflow, and the
    // vbuf_ensure call below makes up the missing byte.
    vbuf_t *v = vbuf_create(len < INT_MAX ? len + 1 : len, 0);
    vbuf_ensure(v, (unsigned)len);
    if (bytes)
        memcpy(v->ptr, bytes, (size_t)len);
    else
        memset(v->ptr, 0, (size_t)len);
    v->len = (uint32_t)len;
    v->ptr[len] = '\0';
    return v;
}

vbuf_t *vbuf_createbuf(const char *s)
{
    return vbuf_createbuf2(s, s ? (int)strlen(s) : 0);
}

// Releases the storage but not the structure. With ptr NULL the buffer can be used again: the next
// write passes through ensure_initialised and starts on the inline buffer, with maxlen still in
// force.
void vbuf_freeptr(vbuf_t *v)
{
    if (!v)
        return;
    if (on_heap(v))
        zorv_free(v->ptr);
    v->ptr = nullptr;
    v->len = 0;
    v->size = 0;
    v->flags = 0;
}

void vbuf_destroy(vbuf_t *v)
{
    if (!v)
        return;
    vbuf_freeptr(v);
    zorv_free(v);
}

// Empties the buffer and keeps its storage, so refilling it in a loop need not allocate each time.
// It does not set up an uninitialised structure: ptr must already be NULL or valid.
int vbuf_init(vbuf_t *v)
{
    if (!v)
        return 0;
    v->len = 0;
    if (v->ptr)
        v->ptr[0] = '\0';
    return 0;
}

// Sets a cap on the length; zero or less removes it. Contents already longer are not cut. Appends
// through vbuf_append2 silently drop what does not fit, whereas vbuf_ensure does not look at the
// cap. Here v must not be NULL.
void vbuf_setmaxlen(vbuf_t *v, int maxlen)
{
    v->maxlen = maxlen > 0 ? (uint32_t)maxlen : 0;
}

// Takes ownership of buffer, which must therefore come from an allocator whose blocks zorv_free
// and zorv_realloc accept. Size and length both become len and no NUL is written, so a caller who
// needs a C string must supply it.
int vbuf_replaceptr(vbuf_t *v, char *buffer, int len)
{
    if (!v)
        return 0;
    // ptr is about to be set, so ensure_initialised will no longer step in, and vbuf_ensure would
    // divide by a zero chunk size.
    if (!v->chunksize)
        v->chunksize = 32;
    if (on_heap(v))
        zorv_free(v->ptr);
    if (len < 0)
        len = 0;
    v->ptr = buffer;
    v->flags &= ~(uint32_t)VBUF_FLAG_CALLERBUF;
    v->size = (uint32_t)len;
    v->len = (uint32_t)len;
    return len;
}

// Hands the contents over as a string the caller owns and must release with zorv_free. The buffer
// is left empty and usable.
char *vbuf_steal(vbuf_t *v)
{
    if (!v)
        return nullptr;
    char *s;
    if (on_heap(v)) {
        s = v->ptr;
        // A heap block is given away without copying; returning to the inline buffer makes sure it
        // is not freed from here later.
        v->ptr = v->abuf;
        v->size = 16;
        v->flags &= ~(uint32_t)VBUF_FLAG_CALLERBUF;
        v->len = 0;
        v->abuf[0] = '\0';
        if (!v->chunksize)
            v->chunksize = 32;
        return s;
    }
    // Inline or lent storage cannot be given away, so the caller receives a copy and the buffer
    // keeps its storage.
    s = xstrndup(v->ptr, (int)v->len);
    vbuf_init(v);
    return s;
}

// Sizes are computed in 64 bits and the storage resized through the size_t
// wrapper: a vbuf may hold up to the 4 GiB its 32-bit size describes.
int vbuf_ensure(vbuf_t *v, unsigned n)
{
    if (!v)
        return 0;
    ensure_initialised(v);
    // The extra 1 is for the NUL. The test is strict, so 15 bytes in the 16-byte inline buffer
    // already cause a move to the heap.
    uint64_t need = (uint64_t)v->len + n + 1;
    if (v->size > need)
        return (int)v->len;
    if (need > UINT32_MAX)
        return -1; // the size field cannot describe it
    // Rounds up to whole chunks and always past need: 40 bytes held, 30 wanted and chunks of 32
    // give need 71 and a new size of 96. An exact need of 64 also gives 96.
    uint64_t newsize = (uint64_t)v->chunksize * (need / v->chunksize + 1);
    if (newsize > UINT32_MAX)
        newsize = UINT32_MAX; // the last chunk is cut at the limit, still >= need
    if (newsize <= v->size)
        return (int)v->len; // at the limit already, and room enough
    if (on_heap(v)) {
        v->ptr = (char *)zorv_realloc(v->ptr, (size_t)newsize);
    } else {
        // Inline or lent bytes cannot be reallocated, so they are copied to a new block. Clearing
        // the flag makes on_heap true, so this block is freed later.
        char *p = (char *)zorv_malloc((size_t)newsize);
        memcpy(p, v->ptr, v->size);
        v->ptr = p;
        v->flags &= ~(uint32_t)VBUF_FLAG_CALLERBUF;
    }
    v->size = (uint32_t)newsize;
    // Lengths above INT_MAX come out negative, so callers test for exactly -1. The longest length
    // that passes here, 4,294,967,294, converts to -2 and cannot be mistaken for the failure.
    return (int)v->len;
}

// Takes the total length wanted, where vbuf_ensure takes the extra bytes. A total below the
// present length asks for 0 more and shrinks nothing. The difference is taken in 64 bits because
// len can exceed INT_MAX.
int vbuf_ensurelen(vbuf_t *v, int total)
{
    if (!v)
        return 0;
    unsigned n = (int64_t)total > (int64_t)v->len ? (unsigned)(total - (int64_t)v->len) : 0;
    return vbuf_ensure(v, n);
}

// Empties the buffer and returns its storage for the caller to fill directly, with room for len
// bytes and a NUL. The length stays 0, so whoever writes there must set len and the terminator
// afterwards.
char *vbuf_ensuredptr(vbuf_t *v, int len)
{
    if (!v)
        return nullptr;
    ensure_initialised(v);
    vbuf_init(v);
    vbuf_ensure(v, len > 0 ? (unsigned)len : 0);
    return v->ptr;
}

// Replaces the contents of *pv, creating the buffer if there is none yet. A negative len means
// bytes is NUL-terminated.
int vbuf_setvbuf(vbuf_t **pv, const char *bytes, int len)
{
    if (!pv)
        return 0;
    if (len < 0)
        len = bytes ? (int)strlen(bytes) : 0;
    if (*pv)
        vbuf_init(*pv);
    else
        *pv = vbuf_create(len, 0);
    return vbuf_append2(*pv, bytes, len);
}

int vbuf_length(const vbuf_t *v)
{
    return v ? (int)v->len : 0;
}

// NULL comes back only for a NULL v; a buffer without storage reads as the empty string.
// vbuf_notnull gives the empty string in both cases.
char *vbuf_tostring(const vbuf_t *v)
{
    if (!v)
        return nullptr;
    return v->ptr ? v->ptr : nullbyte;
}

char *vbuf_notnull(const vbuf_t *v)
{
    if (!v || !v->ptr)
        return nullbyte;
    return v->ptr;
}

char *vbuf_nonempty_string(const vbuf_t *v)
{
    if (!v || !v->ptr || !v->len)
        return nullptr;
    return v->ptr;
}

// A missing side sorts after a present one, and two missing sides are equal. Comparison stops at
// the first NUL byte, even if len goes on.
int vbuf_strcmp(const vbuf_t *v, const char *s2)
{
    if (v && v->ptr)
        return s2 ? strcmp(v->ptr, s2) : -1;
    return s2 ? 1 : 0;
}

// Empty buffers count as missing here and sort last, whereas vbuf_strcmp compares an empty buffer
// with storage as "".
int vbuf_compare(const vbuf_t *one, const vbuf_t *other)
{
    bool e1 = !one || !one->ptr || !one->len;
    bool e2 = !other || !other->ptr || !other->len;
    if (e1 && e2)
        return 0;
    if (e1)
        return 1;
    if (e2)
        return -1;
    return strcmp(one->ptr, other->ptr);
}

// Text after the number is ignored, so "42abc" gives 42. defval is returned only when there is no
// storage or no number at the start, which strtol reports by leaving end at the beginning.
int vbuf_atoi(const vbuf_t *v, int defval)
{
    if (!v || !v->ptr)
        return defval;
    char *end;
    long r = strtol(v->ptr, &end, 10);
    if (end == v->ptr)
        return defval;
    return (int)r;
}

int64_t vbuf_atoi64(const vbuf_t *v, int64_t defval)
{
    if (!v || !v->ptr)
        return defval;
    char *end;
    long long r = strtoll(v->ptr, &end, 10);
    if (end == v->ptr)
        return defval;
    return (int64_t)r;
}

// The common path for appends. A negative len means a NUL-terminated source, and the source may
// lie in v's own storage. Returns the new length, or -1 with the contents unchanged when the 4 GiB
// limit would be passed.
int vbuf_append2(vbuf_t *v, const char *bytes, int len)
{
    if (!v)
        return 0;
    if (!bytes || len == 0)
        return (int)v->len;
    size_t n = len < 0 ? strlen(bytes) : (size_t)len;
    if (n == 0)
        return (int)v->len;
    if (v->maxlen) {
        if (v->len >= v->maxlen)
            return (int)v->len;
        // Only the part that fits under the cap is taken: with maxlen 10 and 8 bytes held, an
        // append of 5 adds 2.
        if (v->len + n > v->maxlen)
            n = v->maxlen - v->len;
    }
    if (n > UINT32_MAX)
        return -1;
    // The same strict test as in vbuf_ensure, made here so that the usual append needs no call. It
    // also sends a buffer without storage to be initialised.
    if (__builtin_expect(!v->ptr || (uint64_t)v->size <= (uint64_t)v->len + n + 1, 0)) {
        bytes = ensure_following(v, (unsigned)n, bytes);
        if (!bytes)
            return -1;
    }
    // Writing starts at the end of the contents, so a source inside them does not overlap the
    // target and memcpy is enough.
    memcpy(v->ptr + v->len, bytes, n);
    v->len += (uint32_t)n;
    v->ptr[v->len] = '\0';
    return (int)v->len;
}

int vbuf_append(vbuf_t *v, const char *s)
{
    return vbuf_append2(v, s, -1);
}

// Passing v itself as other is allowed and doubles the contents, because vbuf_append2 follows a
// source that moves with the storage.
int vbuf_appendbuf(vbuf_t *v, const vbuf_t *other)
{
    if (!v)
        return 0;
    if (!other || !other->ptr)
        return (int)v->len;
    return vbuf_append2(v, other->ptr, (int)other->len);
}

int vbuf_appendbyte(vbuf_t *v, char c)
{
    // the hot path of byte-by-byte appenders: no length cap, room left
    if (v && v->ptr && !v->maxlen && v->size > (uint64_t)v->len + 2) {
        // The 2 in the test stands for the new byte and the NUL, the margin vbuf_append2 demands
        // for one byte. Everything else, a cap included, takes the slower call below.
        v->ptr[v->len++] = c;
        v->ptr[v->len] = '\0';
        return (int)v->len;
    }
    return vbuf_append2(v, &c, 1);
}

// Appends value in decimal, zero-padded to width; -1 means no padding. A number longer than width
// is written in full, so 1234 at width 2 stays "1234". A width above 254 appends nothing.
int vbuf_appendint0(vbuf_t *v, int64_t value, int width)
{
    if (!v)
        return 0;
    if (width > 254)
        return (int)v->len;
    if (value >= 0) {
        if (width == 2 && value <= 99)
            return append_cached(v, &vbuf_int2[value], value, 2);
        if (width == 3 && value <= 999)
            return append_cached(v, &vbuf_int3[value], value, 3);
        if (width == -1) {
            // One digit needs its own case because slot 7 of the two-digit table holds "07". From
            // 10 up the padded and the plain text are the same, so the tables serve both.
            if (value <= 9) {
                char c = (char)('0' + value);
                return vbuf_append2(v, &c, 1);
            }
            if (value <= 99)
                return append_cached(v, &vbuf_int2[value], value, 2);
            if (value <= 999)
                return append_cached(v, &vbuf_int3[value], value, 3);
        }
    }
    char tmp[272];
    int n = format_decimal(tmp, value, width);
    return vbuf_append2(v, tmp, n);
}

int vbuf_appendint(vbuf_t *v, long value)
{
    return vbuf_appendint0(v, (int64_t)value, -1);
}

int vbuf_appendint64(vbuf_t *v, int64_t value)
{
    return vbuf_appendint0(v, value, -1);
}

// Runs every cached value through vbuf_appendint0 for the side effect of filling its slot; the
// text collected in scratch is thrown away.
void vbuf_init_cache(void)
{
    vbuf_t scratch;
    vbuf_init0(&scratch);
    for (int i = 0; i < 100; i++) {
        vbuf_init(&scratch);
        vbuf_appendint0(&scratch, i, 2);
    }
    for (int i = 0; i < 1000; i++) {
        vbuf_init(&scratch);
        vbuf_appendint0(&scratch, i, 3);
    }
    vbuf_freeptr(&scratch);
}

// Must not run while another thread appends integers, since append_cached copies from a slot's
// text without a lock. Each slot is left NULL, so a later append simply fills it again.
void vbuf_cleanup(void)
{
    for (auto &s : vbuf_int2)
        zorv_free(s.exchange(nullptr));
    for (auto &s : vbuf_int3)
        zorv_free(s.exchange(nullptr));
}

} // extern "C"

// ---- text appenders and edits ---------------------------------------------

namespace {

using zorv_internal::in_storage;
using zorv_internal::VbufSink;

// XML form of one character taken as a code point; returns the bytes
// written (at most 10: "&#x10FFFF;").
inline int cdata_char(char *o, unsigned cp)
{
    const char *ent = nullptr;
    switch (cp) {
    case '"': ent = "&quot;"; break;
    case '&': ent = "&amp;"; break;
    case '\'': ent = "&apos;"; break;
    case '<': ent = "&lt;"; break;
    case '>': ent = "&gt;"; break;
    default:
        // Tab, newline and other control characters are not passed through: 0x0A becomes "&#xA;".
        if (cp >= 0x20 && cp < 0x80) {
            o[0] = (char)cp;
            return 1;
        }
        break;
    }
    if (ent) {
        size_t n = strlen(ent);
        memcpy(o, ent, n);
        return (int)n;
    }
    char digits[8];
    int nd = 0;
    // Digits come out lowest first and are copied in reverse below: 0xE9 yields '9', 'E' and ends
    // as "&#xE9;".
    do {
        digits[nd++] = basis_hex[cp & 15];
        cp >>= 4;
    } while (cp && nd < 8);
    int k = 0;
    o[k++] = '&';
    o[k++] = '#';
    o[k++] = 'x';
    while (nd)
        o[k++] = digits[--nd];
    o[k++] = ';';
    return k;
}

// JSON form of one code point up to 0xFFFF; returns the bytes written.
inline int json_char(char *o, unsigned cp)
{
    char e = 0;
    switch (cp) {
    case 0x08: e = 'b'; break;
    case 0x09: e = 't'; break;
    case 0x0A: e = 'n'; break;
    case 0x0C: e = 'f'; break;
    case 0x0D: e = 'r'; break;
    case '"': e = '"'; break;
    case '/': e = '/'; break;
    case '\\': e = '\\'; break;
    default: break;
    }
    if (e) {
        o[0] = '\\';
        o[1] = e;
        return 2;
    }
    if (cp >= 0x20 && cp < 0x80) {
        o[0] = (char)cp;
        return 1;
    }
    o[0] = '\\';
    o[1] = 'u';
    o[2] = basis_hex[(cp >> 12) & 15];
    o[3] = basis_hex[(cp >> 8) & 15];
    o[4] = basis_hex[(cp >> 4) & 15];
    o[5] = basis_hex[cp & 15];
    return 6;
}

// A length given with NULL bytes is passed through as it is, so callers still have to test the
// pointer.
int input_length(const char *bytes, int len)
{
    return len < 0 ? (bytes ? (int)strlen(bytes) : 0) : len;
}

} // namespace

extern "C" {

// Each byte is escaped as a code point of its own, so UTF-8 input turns into one reference per
// byte. A negative len appends nothing here, unlike in vbuf_append2.
int vbuf_appendcdata2(vbuf_t *v, const char *bytes, int len)
{
    if (!v)
        return 0;
    if (!bytes || len <= 0)
        return (int)v->len;
    VbufSink s(v, (size_t)len + 16, bytes);
    const unsigned char *p = (const unsigned char *)bytes;
    for (int i = 0; i < len; i++) {
        // s.p is written to directly, so room for the longest form must be reserved before each
        // character.
        s.reserve(10);
        s.p += cdata_char(s.p, p[i]);
    }
    return s.finish();
}

int vbuf_appendcdata(vbuf_t *v, const char *s)
{
    return vbuf_appendcdata2(v, s, s ? (int)strlen(s) : 0);
}

int vbuf_appendcdatabuf(vbuf_t *v, const vbuf_t *other)
{
    if (!other || !other->ptr)
        return v ? (int)v->len : 0;
    return vbuf_appendcdata2(v, other->ptr, (int)other->len);
}

int vbuf_append_ucs2_cdata2(vbuf_t *v, const char *ucs2, int len)
{
    if (!v)
        return 0;
    if (!ucs2 || len <= 0)
        return (int)v->len;
    // len counts bytes and a UCS-2 unit has two, so half of it is the starting estimate; reserve
    // covers characters that need more.
    VbufSink s(v, (size_t)len / 2 + 16, ucs2);
    conv_t c;
    conv_init(&c, ucs2, len);
    int cp;
    while ((cp = get_ucs2(&c)) >= 0) {
        s.reserve(12);
        s.p += cdata_char(s.p, (unsigned)cp);
    }
    return s.finish();
}

int vbuf_append_json_from_ucs2_char(vbuf_t *v, uint32_t codepoint)
{
    if (!v)
        return 0;
    // Characters above 0xFFFF are written as UTF-8, not as a surrogate pair of escapes, and values
    // past 0x10FFFF append nothing.
    if (codepoint > 0xFFFF)
        return codepoint <= 0x10FFFF ? vbuf_append_utf8(v, (int)codepoint) : (int)v->len;
    char o[6];
    // json_char fills o while the arguments are evaluated, so the bytes are in place when
    // vbuf_append2 starts. Its longest form is exactly 6.
    return vbuf_append2(v, o, json_char(o, codepoint));
}

// Bytes from 0x80 up are escaped singly as code points 0x80 to 0xFF; sequences in UTF-8 are not
// decoded. No surrounding quotes are added.
int vbuf_append_json(vbuf_t *v, const char *bytes, int len)
{
    if (!v)
        return 0;
    len = input_length(bytes, len);
    if (!bytes || len <= 0)
        return (int)v->len;
    VbufSink s(v, (size_t)len + 16, bytes);
    const unsigned char *p = (const unsigned char *)bytes;
    for (int i = 0; i < len; i++) {
        s.reserve(6);
        s.p += json_char(s.p, p[i]);
    }
    return s.finish();
}

int vbuf_append_json_from_ucs2(vbuf_t *v, const char *ucs2, int len)
{
    if (!v)
        return 0;
    if (!ucs2 || len <= 0)
        return (int)v->len;
    VbufSink s(v, (size_t)len / 2 + 16, ucs2);
    conv_t c;
    conv_init(&c, ucs2, len);
    int cp;
    while ((cp = get_ucs2(&c)) >= 0) {
        s.reserve(6);
        unsigned u = (unsigned)cp;
        if (u <= 0xFFFF) {
            s.p += json_char(s.p, u);
        } else {
            // above the BMP: the UTF-8 bytes, unescaped
            s.p[0] = (char)(0xF0 | u >> 18);
            // U+1F600 comes out as F0 9F 98 80, within the six bytes reserved above.
            s.p[1] = (char)(0x80 | ((u >> 12) & 0x3F));
            s.p[2] = (char)(0x80 | ((u >> 6) & 0x3F));
            s.p[3] = (char)(0x80 | (u & 0x3F));
            s.p += 4;
        }
    }
    return s.finish();
}

// Space becomes '+'; ASCII letters, digits and '_' pass; any other byte becomes '%' and two hex
// digits. "a b/c" gives "a+b%2Fc", and '-' and '.' are encoded too.
int vbuf_appendurldata2(vbuf_t *v, const char *bytes, int len)
{
    if (!v)
        return 0;
    if (!bytes || len <= 0)
        return (int)v->len;
    VbufSink s(v, (size_t)len + 16, bytes);
    const unsigned char *p = (const unsigned char *)bytes;
    for (int i = 0; i < len; i++) {
        unsigned c = p[i];
        s.reserve(3);
        if (c == ' ') {
            s.put('+');
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_') {
            s.put((unsigned char)c);
        } else {
            s.put('%');
            s.put2((unsigned char)vbuf_hex[2 * c], (unsigned char)vbuf_hex[2 * c + 1]);
        }
    }
    return s.finish();
}

int vbuf_appendurldata(vbuf_t *v, const char *s)
{
    return vbuf_appendurldata2(v, s, s ? (int)strlen(s) : 0);
}

int vbuf_appendhex2(vbuf_t *v, const char *bytes, int len)
{
    if (!v)
        return 0;
    if (!bytes || len <= 0)
        return (int)v->len;
    // Output goes straight into the storage, so the full size is secured first and the source read
    // from where it lies afterwards. Twice the largest int still fits in 32 unsigned bits.
    const unsigned char *p = (const unsigned char *)ensure_following(v, (unsigned)len * 2, bytes);
    if (!p)
        return -1;
    char *o = v->ptr + v->len;
    for (int i = 0; i < len; i++) {
        o[2 * i] = vbuf_hex[2 * p[i]];
        o[2 * i + 1] = vbuf_hex[2 * p[i] + 1];
    }
    v->len += (uint32_t)len * 2;
    v->ptr[v->len] = '\0';
    return (int)v->len;
}

// A NULL s returns 0, not the current length as the other string appenders do.
int vbuf_appendhex(vbuf_t *v, const char *s)
{
    if (!s)
        return 0;
    return vbuf_appendhex2(v, s, (int)strlen(s));
}

int vbuf_appendescaped2(vbuf_t *v, const char *bytes, int len, char escape, const char *bad)
{
    if (!v)
        return 0;
    if (!bytes || len <= 0)
        return (int)v->len;
    if (v->maxlen) {
        if (v->len >= v->maxlen)
            return (int)v->len;
        // The cut is counted in source bytes, before any escape characters are added.
        if ((uint32_t)len > v->maxlen - v->len)
            len = (int)(v->maxlen - v->len);
    }
    bool special[256] = {};
    // NUL and the escape character itself are always escaped, whatever bad holds. With escape '\'
    // and bad "'", the text it's becomes it\'s.
    special[0] = true;
    special[(unsigned char)escape] = true;
    if (bad)
        for (const unsigned char *b = (const unsigned char *)bad; *b; b++)
            special[*b] = true;
    VbufSink s(v, (size_t)len + 16, bytes);
    const unsigned char *p = (const unsigned char *)bytes;
    for (int i = 0; i < len; i++) {
        s.reserve(2);
        if (special[p[i]])
            s.put((unsigned char)escape);
        s.put(p[i]);
    }
    return s.finish();
}

int vbuf_appendescaped(vbuf_t *v, const char *s, char escape, const char *bad)
{
    return vbuf_appendescaped2(v, s, s ? (int)strlen(s) : 0, escape, bad);
}

// Matches are taken from left to right without overlap, and inserted text is not searched again:
// "aaa" with "aa" replaced by "b" gives "ba". A NULL or empty replacement deletes the matches.
int vbuf_append_replacing(vbuf_t *v, const char *src, int len, const char *needle,
                          const char *replacement)
{
    if (!v)
        return 0;
    if (!src)
        return (int)v->len;
    len = input_length(src, len);
    if (len <= 0)
        return (int)v->len;
    size_t m = needle ? strlen(needle) : 0;
    // An empty needle would match at p each time without moving it on, and the loop below would
    // not end.
    if (m == 0)
        return vbuf_append2(v, src, len);
    size_t r = replacement ? strlen(replacement) : 0;
    VbufSink s(v, (size_t)len + 16, src);
    const char *p = src, *end = src + len;
    while (p < end) {
        const char *hit = (const char *)memmem(p, (size_t)(end - p), needle, m);
        size_t before = hit ? (size_t)(hit - p) : (size_t)(end - p);
        s.reserve(before + r);
        memcpy(s.p, p, before);
        s.p += before;
        if (!hit)
            break;
        if (r)
            memcpy(s.p, replacement, r);
        s.p += r;
        p = hit + m;
    }
    return s.finish();
}

int vbuf_appendbuf_replacing(vbuf_t *v, const vbuf_t *src, const char *needle,
                             const char *replacement)
{
    if (!src || !src->ptr)
        return v ? (int)v->len : 0;
    return vbuf_append_replacing(v, src->ptr, (int)src->len, needle, replacement);
}

int vbuf_appendstripcr2(vbuf_t *v, const char *bytes, int len)
{
    if (!v)
        return 0;
    if (!bytes || len <= 0)
        return (int)v->len;
    // Output is never longer than the input, so the room asked for here is enough and the loop
    // reserves nothing. Every carriage return is dropped, not just those before a newline.
    VbufSink s(v, (size_t)len + 1, bytes);
    for (int i = 0; i < len; i++)
        if (bytes[i] != '\r')
            s.put((unsigned char)bytes[i]);
    return s.finish();
}

// Only A to Z change, whatever the locale; bytes of multi-byte characters pass untouched.
int vbuf_append_lower(vbuf_t *v, const char *bytes, int len)
{
    if (!v)
        return 0;
    len = input_length(bytes, len);
    if (!bytes || len <= 0)
        return (int)v->len;
    VbufSink s(v, (size_t)len + 1, bytes);
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)bytes[i];
        s.put((unsigned char)(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
    return s.finish();
}

// Inserts at the front. Under a cap the inserted text is shortened, keeping its first bytes, and
// the existing contents stay whole.
int vbuf_insert2(vbuf_t *v, const char *bytes, int len)
{
    if (!v)
        return 0;
    if (!bytes || len <= 0)
        return (int)v->len;
    uint32_t n = (uint32_t)len;
    if (v->maxlen) {
        if (v->len >= v->maxlen)
            return (int)v->len;
        if (n > v->maxlen - v->len)
            n = v->maxlen - v->len;
    }
    if (in_storage(v, bytes)) { // the contents shift under it
        std::string copy(bytes, n);
        return vbuf_insert2(v, copy.data(), (int)n);
    }
    if (vbuf_ensure(v, n) == -1)
        return -1;
    // The extra byte moves the terminating NUL along with the contents; the two ranges may
    // overlap, so memmove is needed.
    memmove(v->ptr + n, v->ptr, (size_t)v->len + 1);
    memcpy(v->ptr, bytes, n);
    v->len += n;
    return (int)v->len;
}

int vbuf_insert(vbuf_t *v, const char *s)
{
    if (!s)
        return v ? (int)v->len : 0;
    return vbuf_insert2(v, s, (int)strlen(s));
}

int vbuf_insertbuf(vbuf_t *v, const vbuf_t *other)
{
    if (!other || !other->ptr)
        return v ? (int)v->len : 0;
    return vbuf_insert2(v, other->ptr, (int)other->len);
}

// Appends count copies of byte after the contents; unlike the C function, it overwrites nothing
// already there.
int vbuf_memset(vbuf_t *v, int byte, int count)
{
    if (!v)
        return 0;
    if (count <= 0)
        return (int)v->len;
    uint32_t n = (uint32_t)count;
    if (v->maxlen) {
        if (v->len >= v->maxlen)
            return (int)v->len;
        if (n > v->maxlen - v->len)
            n = v->maxlen - v->len;
    }
    if (vbuf_ensure(v, n) == -1)
        return -1;
    memset(v->ptr + v->len, byte, n);
    v->len += n;
    v->ptr[v->len] = '\0';
    return (int)v->len;
}

// Exchanges the first oldlen bytes for the contents of newhead; a missing newhead just removes
// them. "foobar" with oldlen 3 and head "xy" becomes "xybar", length 6 - 3 + 2 = 5. oldlen is held
// between 0 and the current length.
int vbuf_replacehead(vbuf_t *v, int oldlen, const vbuf_t *newhead)
{
    if (!v)
        return 0;
    if (!v->ptr)
        vbuf_ensure(v, 0);
    uint32_t old = oldlen <= 0 ? 0 : (uint32_t)oldlen > v->len ? v->len : (uint32_t)oldlen;
    std::string head;
    if (newhead && newhead->ptr)
        head.assign(newhead->ptr, newhead->len); // newhead may be v itself
    uint32_t nh = (uint32_t)head.size();
    // More room is needed only when the new head is longer; otherwise the unsigned difference
    // would wrap to a huge request.
    if (nh > old && vbuf_ensure(v, nh - old) == -1)
        return -1;
    memmove(v->ptr + nh, v->ptr + old, (size_t)(v->len - old) + 1);
    memcpy(v->ptr, head.data(), nh);
    v->len = v->len - old + nh;
    return (int)v->len;
}

int vbuf_truncatehead(vbuf_t *v, unsigned count)
{
    if (!v || !v->ptr)
        return 0;
    if (count >= v->len) {
        vbuf_init(v);
        return 0;
    }
    // One byte more than the remainder is moved so that the NUL comes along.
    memmove(v->ptr, v->ptr + count, (size_t)(v->len - count) + 1);
    v->len -= count;
    return (int)v->len;
}

// Removes the prefix once at most; a repeated prefix leaves its second copy in place.
int vbuf_truncate_prefix(vbuf_t *v, const char *prefix)
{
    if (!v || !v->ptr)
        return 0;
    if (!prefix)
        return (int)v->len;
    size_t n = strlen(prefix);
    if (n <= v->len && memcmp(v->ptr, prefix, n) == 0)
        return vbuf_truncatehead(v, (unsigned)n);
    return (int)v->len;
}

int vbuf_truncateat(vbuf_t *v, const char *position)
{
    if (!v || !v->ptr)
        return 0;
    // A position outside the contents, the end included, leaves the buffer as it is.
    if (position >= v->ptr && position < v->ptr + v->len) {
        v->len = (uint32_t)(position - v->ptr);
        v->ptr[v->len] = '\0';
    }
    return (int)v->len;
}

// Removes every trailing c, not just one, and can empty the buffer.
int vbuf_chop(vbuf_t *v, char c)
{
    if (!v || !v->ptr)
        return 0;
    while (v->len && v->ptr[v->len - 1] == c)
        v->len--;
    v->ptr[v->len] = '\0';
    return (int)v->len;
}

int vbuf_chop_all(vbuf_t *v, const char *set)
{
    if (!v || !set || !v->ptr)
        return 0;
    // The length leaves out the set's own terminator, so trailing NUL bytes in the buffer are not
    // taken for members of the set.
    size_t n = strlen(set);
    while (v->len && memchr(set, v->ptr[v->len - 1], n))
        v->len--;
    v->ptr[v->len] = '\0';
    return (int)v->len;
}

// Keeps what precedes the first c and drops c as well: "a,b,c" cut on ',' leaves "a". The search
// covers len bytes and does not stop at a NUL.
int vbuf_cuton(vbuf_t *v, char c)
{
    if (!v || !v->ptr || !v->len)
        return 0;
    const char *hit = (const char *)memchr(v->ptr, c, v->len);
    if (hit) {
        v->len = (uint32_t)(hit - v->ptr);
        v->ptr[v->len] = '\0';
    }
    return (int)v->len;
}

// Changes the storage in place, a to z only, and returns that storage rather than a copy.
char *vbuf_toupper(vbuf_t *v)
{
    if (!v)
        return nullptr;
    if (!v->ptr)
        return nullbyte;
    for (uint32_t i = 0; i < v->len; i++)
        if (v->ptr[i] >= 'a' && v->ptr[i] <= 'z')
            v->ptr[i] = (char)(v->ptr[i] - 32);
    return v->ptr;
}

// The full year is written: the same text as "20" and the year within the
// century for 2000 to 2099, and a true year outside them.
int vbuf_appendtm(vbuf_t *v, const struct tm *tm, char sep)
{
    if (!v)
        return 0;
    if (!tm)
        return (int)v->len;
    char buf[96];
    // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 5 print as 2024-01-05. Six ints of
    // at most 11 characters and five separators fit well within buf.
    int n = snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm->tm_year + 1900,
                     tm->tm_mon + 1, tm->tm_mday, sep, tm->tm_hour, tm->tm_min, tm->tm_sec);
    return vbuf_append2(v, buf, n);
}

int vbuf_appendamount(vbuf_t *v, amount_t amount)
{
    if (!v)
        return 0;
    char buf[48];
    int n = 0;
    // Either part may carry the sign, so a whole part of 0 with a fraction of -250000000 prints as
    // "-0.25".
    bool neg = amount.i < 0 || amount.d < 0;
    uint64_t whole = amount.i < 0 ? (uint64_t)(-(int64_t)amount.i) : (uint64_t)amount.i;
    uint64_t frac = amount.d < 0 ? (uint64_t)(-(int64_t)amount.d) : (uint64_t)amount.d;
    if (neg)
        buf[n++] = '-';
    n += snprintf(buf + n, sizeof buf - (size_t)n, "%llu", (unsigned long long)whole);
    if (frac) {
        // The fraction is printed as billionths in nine digits, keeping leading zeros: 50000000
        // gives ".050000000", trimmed to ".05". Trimming stops within the fraction because frac is
        // not zero.
        int f = snprintf(buf + n, sizeof buf - (size_t)n, ".%09llu", (unsigned long long)frac);
        n += f;
        while (buf[n - 1] == '0')
            n--;
    }
    return vbuf_append2(v, buf, n);
}

// Lines are read in pieces of at most 1,023 bytes; bytes of a piece from
// its first NUL on are dropped, but the line still ends at its newline.
int vbuf_gets2(vbuf_t *v, FILE *f, int keepnewline)
{
    if (!v || !f)
        return -1;
    vbuf_init(v);
    bool any = false, eol = false;
    char piece[1024];
    // Holding the stream lock for the whole line permits the unlocked reads and keeps other
    // threads from taking bytes out of its middle.
    flockfile(f);
    while (!eol) {
        int n = 0, c = EOF;
        while (n < 1023 && (c = getc_unlocked(f)) != EOF) {
            piece[n++] = (char)c;
            if (c == '\n')
                break;
        }
        if (n == 0)
            break;
        any = true;
        eol = piece[n - 1] == '\n';
        size_t keep = strnlen(piece, (size_t)n);
        vbuf_append2(v, piece, (int)keep);
        if (c == EOF)
            break;
    }
    funlockfile(f);
    // Only a stream with nothing left gives -1; an empty line returns 0, and a last line without a
    // newline is returned normally.
    if (!any)
        return -1;
    // The last byte is checked again because the newline may not have been stored, either after a
    // NUL in its piece or beyond the length cap.
    if (!keepnewline && eol && v->len && v->ptr[v->len - 1] == '\n')
        v->ptr[--v->len] = '\0';
    return (int)v->len;
}

int vbuf_gets(vbuf_t *v, FILE *f)
{
    return vbuf_gets2(v, f, 0);
}

// Replaces the contents with what remains to be read from fd, which stays open for the caller to
// close. The buffer is emptied first, so a failed fstat leaves no old contents behind.
int vbuf_readfd(vbuf_t *v, int fd)
{
    if (!v)
        return -1;
    vbuf_init(v);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    // The file size only saves repeated growth; how much is stored depends on what read returns,
    // so pipes and files that change size work too.
    if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (off_t)INT_MAX)
        vbuf_ensure(v, (unsigned)st.st_size);
    char buf[1024];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        // A signal that interrupts the read before any data arrives is not an end of input, so the
        // read is repeated.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        if (vbuf_append2(v, buf, (int)r) == -1) { // past 4 GiB: not a short read
            vbuf_init(v);
            return -1;
        }
    }
    return (int)v->len;
}

// A NULL path counts as an empty file and returns 0, while a file that cannot be opened returns
// -1; both leave the buffer empty.
int vbuf_readfile(vbuf_t *v, const char *path)
{
    if (!v)
        return -1;
    if (!path) {
        vbuf_init(v);
        return 0;
    }
    // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts
    // meanwhile.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vbuf_init(v);
        return -1;
    }
    int r = vbuf_readfd(v, fd);
    close(fd);
    return r;
}

// Passes the full length, so NUL bytes inside the contents do not end the data early. The result
// is whatever xsave returns.
int vbuf_save(const vbuf_t *v, const char *path)
{
    if (!v)
        return -1;
    return xsave(path, v->ptr ? v->ptr : "", (int)v->len);
}

} // extern "C"
