#include "confhook.h"

#include <atomic>

#include "vbuf.h"

namespace {

using get_long_t = long (*)(dynconf3_t *, const char *, long);
using get_string_t = void (*)(dynconf3_t *, const char *, vbuf_t **);

// Installed once at start-up and read from any thread afterwards; atomics
// keep a test that swaps getters between cases free of data races.
std::atomic<get_long_t> hook_get_long{nullptr};
std::atomic<get_string_t> hook_get_string{nullptr};

} // namespace

extern "C" {

void confhook_set(const confhook_t *hook)
{
    hook_get_long.store(hook ? hook->get_long : nullptr);
    hook_get_string.store(hook ? hook->get_string : nullptr);
}

long confhook_get_long(dynconf3_t *dc3, const char *key, long defval)
{
    get_long_t f = hook_get_long.load();
    return f ? f(dc3, key, defval) : defval;
}

void confhook_get_string(dynconf3_t *dc3, const char *key, vbuf_t **vp)
{
    if (!vp)
        return;
    get_string_t f = hook_get_string.load();
    if (f) {
        f(dc3, key, vp);
        return;
    }
    if (*vp)
        vbuf_init(*vp);
    else
        *vp = vbuf_create(0, 0);
}

} // extern "C"
