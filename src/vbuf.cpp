#include "vbuf.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "memory.h"

namespace {

char nullbyte[1] = {0};

// Two- and three-digit texts. The daemon fills them before any thread
// exists; in the tools a slot is filled by the first call that needs it,
// and a thread that loses the race to fill a slot frees its own copy.
std::atomic<char *> vbuf_int2[100];
std::atomic<char *> vbuf_int3[1000];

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

[[noreturn]] void too_long(void)
{
    static const char msg[] = "zorv: byte string would exceed 4 GiB, aborting\n";
    ssize_t w = write(2, msg, sizeof msg - 1);
    (void)w;
    abort();
}

inline bool on_heap(const vbuf_t *v)
{
    return v->ptr && v->ptr != v->abuf && !(v->flags & VBUF_FLAG_CALLERBUF);
}

// A structure that was zero-filled and never initialised gets the inline
// buffer on its first write instead of dividing by a zero chunk size.
inline void ensure_initialised(vbuf_t *v)
{
    if (!v->ptr) {
        uint32_t maxlen = v->maxlen;
        vbuf_init0(v);
        v->maxlen = maxlen;
    }
}

// Digits of value, left-padded with '0' to width (the sign counts towards
// the width). Returns the number of characters written to out.
int format_decimal(char *out, int64_t value, int width)
{
    char work[272];
    int pos = (int)sizeof work;
    bool neg = value < 0;
    uint64_t u = neg ? (uint64_t)0 - (uint64_t)value : (uint64_t)value;
    do {
        work[--pos] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    int pad = neg ? width - 1 : width;
    while ((int)sizeof work - pos < pad && pos > 1)
        work[--pos] = '0';
    if (neg)
        work[--pos] = '-';
    int n = (int)sizeof work - pos;
    memcpy(out, work + pos, (size_t)n);
    return n;
}

int append_cached(vbuf_t *v, std::atomic<char *> *slot, int64_t value, int width)
{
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
            s = expected;
        }
    }
    return vbuf_append2(v, s, width);
}

} // namespace

extern "C" {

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

void vbuf_init3(vbuf_t *v, int size, int chunksize)
{
    if (!v)
        return;
    memset(v, 0, sizeof *v);
    if (size < 16)
        size = 16;
    if (chunksize <= 0)
        chunksize = size / 2;
    if (chunksize < 32)
        chunksize = 32;
    v->chunksize = (uint32_t)chunksize;
    v->ptr = v->abuf;
    v->size = 16;
    if (size > 16)
        vbuf_ensure(v, (unsigned)size);
}

void vbuf_init0(vbuf_t *v)
{
    vbuf_init3(v, 0, 0);
}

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

vbuf_t *vbuf_createbuf2(const char *bytes, int len)
{
    if (len < 0)
        len = 0;
    vbuf_t *v = vbuf_create(len + 1, 0);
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

int vbuf_init(vbuf_t *v)
{
    if (!v)
        return 0;
    v->len = 0;
    if (v->ptr)
        v->ptr[0] = '\0';
    return 0;
}

void vbuf_setmaxlen(vbuf_t *v, int maxlen)
{
    v->maxlen = maxlen > 0 ? (uint32_t)maxlen : 0;
}

int vbuf_replaceptr(vbuf_t *v, char *buffer, int len)
{
    if (!v)
        return 0;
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

char *vbuf_steal(vbuf_t *v)
{
    if (!v)
        return nullptr;
    char *s;
    if (on_heap(v)) {
        s = v->ptr;
        v->ptr = v->abuf;
        v->size = 16;
        v->flags &= ~(uint32_t)VBUF_FLAG_CALLERBUF;
        v->len = 0;
        v->abuf[0] = '\0';
        if (!v->chunksize)
            v->chunksize = 32;
        return s;
    }
    s = xstrndup(v->ptr, (int)v->len);
    vbuf_init(v);
    return s;
}

int vbuf_ensure(vbuf_t *v, unsigned n)
{
    if (!v)
        return 0;
    ensure_initialised(v);
    uint64_t need = (uint64_t)v->len + n + 1;
    if (v->size > need)
        return (int)v->len;
    uint64_t newsize = (uint64_t)v->chunksize * (need / v->chunksize + 1);
    if (newsize > UINT32_MAX)
        too_long();
    if (on_heap(v)) {
        v->ptr = (char *)xrealloc(v->ptr, (int)v->size, (int)newsize);
    } else {
        char *p = (char *)zorv_malloc((size_t)newsize);
        memcpy(p, v->ptr, v->size);
        v->ptr = p;
        v->flags &= ~(uint32_t)VBUF_FLAG_CALLERBUF;
    }
    v->size = (uint32_t)newsize;
    return (int)v->len;
}

int vbuf_ensurelen(vbuf_t *v, int total)
{
    if (!v)
        return 0;
    unsigned n = total > (int)v->len ? (unsigned)(total - (int)v->len) : 0;
    return vbuf_ensure(v, n);
}

char *vbuf_ensuredptr(vbuf_t *v, int len)
{
    if (!v)
        return nullptr;
    ensure_initialised(v);
    vbuf_init(v);
    vbuf_ensure(v, len > 0 ? (unsigned)len : 0);
    return v->ptr;
}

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

int vbuf_strcmp(const vbuf_t *v, const char *s2)
{
    if (v && v->ptr)
        return s2 ? strcmp(v->ptr, s2) : -1;
    return s2 ? 1 : 0;
}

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

int vbuf_atoi(const vbuf_t *v, int defval)
{
    if (!v || !v->ptr)
        return defval;
    char *end;
    errno = 0;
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
        if (v->len + n > v->maxlen)
            n = v->maxlen - v->len;
    }
    if (n > UINT32_MAX)
        too_long();
    if (__builtin_expect(!v->ptr || (uint64_t)v->size <= (uint64_t)v->len + n + 1, 0))
        vbuf_ensure(v, (unsigned)n);
    memcpy(v->ptr + v->len, bytes, n);
    v->len += (uint32_t)n;
    v->ptr[v->len] = '\0';
    return (int)v->len;
}

int vbuf_append(vbuf_t *v, const char *s)
{
    return vbuf_append2(v, s, -1);
}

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
    if (v && v->ptr && !v->maxlen && v->size > v->len + 2) {
        v->ptr[v->len++] = c;
        v->ptr[v->len] = '\0';
        return (int)v->len;
    }
    return vbuf_append2(v, &c, 1);
}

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

void vbuf_cleanup(void)
{
    for (auto &s : vbuf_int2)
        zorv_free(s.exchange(nullptr));
    for (auto &s : vbuf_int3)
        zorv_free(s.exchange(nullptr));
}

} // extern "C"
