#include "memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

namespace {

[[noreturn]] void out_of_memory(size_t size)
{
    // No allocation and no stdio buffering here: the heap is what failed.
    char msg[96];
    int n = snprintf(msg, sizeof msg, "zorv: out of memory allocating %zu bytes, aborting\n", size);
    if (n > 0) {
        ssize_t w = write(2, msg, (size_t)n < sizeof msg ? (size_t)n : sizeof msg - 1);
        (void)w;
    }
    abort();
}

} // namespace

extern "C" {

void *zorv_malloc(size_t size)
{
    // malloc(0) may answer NULL, which the callers would take for a failure
    void *p = malloc(size ? size : 1);
    if (!p)
        out_of_memory(size);
    return p;
}

void *zorv_calloc(size_t count, size_t size)
{
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (!p)
        out_of_memory(count * size);
    return p;
}

void *zorv_realloc(void *ptr, size_t size)
{
    // realloc(p, 0) frees p; our callers mean "keep a minimal block"
    void *p = realloc(ptr, size ? size : 1);
    if (!p)
        out_of_memory(size);
    return p;
}

void zorv_free(void *ptr)
{
    free(ptr);
}

char *xstrdup(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s);
    char *p = (char *)zorv_malloc(n + 1);
    memcpy(p, s, n + 1);
    return p;
}

void *xrealloc(void *ptr, int oldsize, int newsize)
{
    (void)oldsize;
    if (newsize < 0)
        out_of_memory((size_t)newsize);
    return zorv_realloc(ptr, (size_t)newsize);
}

char *xstrndup(const char *p, int length)
{
    if (length < 0)
        length = 0;
    char *s = (char *)zorv_malloc((size_t)length + 1);
    if (p && length > 0)
        memcpy(s, p, (size_t)length);
    else if (length > 0)
        memset(s, 0, (size_t)length);
    s[length] = '\0';
    return s;
}

int zorv_malloc_tune(void)
{
    // Fixed values also end the library's own adjustment of both limits,
    // which would raise the mapping limit to the largest block freed so
    // far and keep trimming at twice that.
    int ok = mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    ok &= mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    return ok ? 0 : -1;
}

} // extern "C"
