// Peer addresses written as URLs (configuration, management requests):
// parsed with their alternatives, printed masked, walked by failover and
// round robin; and the URL-encoded text decoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzutil.h"
#include "util.h"
#include "url.h"
#include "vbuf.h"

namespace {

// fails for the alternatives picked by the bits of *arg
int attempt(url_t *url, void *arg)
{
    unsigned *bits = static_cast<unsigned *>(arg);
    int rc = (*bits & 1) ? -1 : 0;
    *bits = *bits >> 1 | (*bits & 1) << 7;
    vbuf_length(&url->host);
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    unsigned bits = in.byte();
    zorvfuzz::Copy text(in.rest(), in.left());

    url_t *u = url_create(text.c_str());
    if (u) {
        for (int i = 0; i < 4; i++)
            url_perform(u, attempt, &bits);
        url_free(u);
    }
    vbuf_t v;
    vbuf_init0(&v);
    url_append_masked(&v, text.c_str());
    vbuf_freeptr(&v);

    // in place, as a request's parameters are decoded
    unescape_url(text.data(), (int)text.size());
    return 0;
}
