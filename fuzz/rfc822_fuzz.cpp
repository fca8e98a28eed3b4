// A header block from a peer: through a line source over the bytes, and
// through the connection layer's line reads over a real socket, with the
// look-ups and the header decoder that callers use on the fields.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "deadline.h"
#include "fuzzutil.h"
#include "io.h"
#include "mime.h"
#include "pbuf.h"
#include "rfc822.h"
#include "vbuf.h"

namespace {

struct Source {
    const char *p;
    size_t n;
    size_t pos = 0;
};

// The semantics of the connection reader: CR dropped, LF ends the line, the
// end of the bytes is a closed connection, also inside a line.
int readline(void *src, vbuf_t *line, int maxlen)
{
    auto *s = static_cast<Source *>(src);
    vbuf_init(line);
    for (;;) {
        if (s->pos >= s->n)
            return -2;
        char c = s->p[s->pos++];
        if (c == '\n')
            return (int)line->len;
        if (c == '\r')
            continue;
        if ((int)line->len >= maxlen)
            return RFC822_LINE_TOO_LONG;
        vbuf_appendbyte(line, c);
    }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields, in order; the bool is false when the reader gave no block.
std::pair<bool, Fields> fields_of(const pbuf_t *list)
{
    Fields f;
    for (int i = 0; list && i < pbuf_size(list); i++) {
        auto *h = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
        f.emplace_back(h->key, h->value);
    }
    return {list != nullptr, f};
}

void use(pbuf_t *list)
{
    if (!list)
        return;
    vbuf_t v;
    vbuf_init0(&v);
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
        mime_decodeheader(f->value, &v);
    }
    vbuf_freeptr(&v);
    rfc822_findheader(list, "subject");
    rfc822_findheaderornull(list, "");
    pbuf_free(list);
}

// the bytes written into one end of a socket pair before the read: no
// more than the socket takes without a reader
constexpr size_t kSocketBytes = 64 * 1024;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Source src{reinterpret_cast<const char *>(data), size};
    pbuf_t *from_source = rfc822_readheaders_from(readline, &src);
    auto want = fields_of(from_source);
    use(from_source);

    if (size > kSocketBytes)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    size_t off = 0;
    while (off < size) {
        ssize_t w = write(sv[1], data + off, size - off);
        if (w <= 0)
            abort();
        off += (size_t)w;
    }
    shutdown(sv[1], SHUT_WR);
    BUFF *fb = fb_create(sv[0]);
    deadline_t d;
    deadline_init(10, &d);
    pbuf_t *from_connection = rfc822_readheaders(fb, &d);
    // The connection reader is the same reader over the connection's line
    // read, which also ends a line at a NUL byte: without NULs the two
    // must agree.
    if (!memchr(data, '\0', size) && fields_of(from_connection) != want) {
        fprintf(stderr, "the connection reader and the line-source reader differ\n");
        abort();
    }
    use(from_connection);
    fb_destroy(fb);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
