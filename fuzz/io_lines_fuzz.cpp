// Lines and blocks a peer sends on a connection (protocol lines, modem
// responses), read over a real socket through each of the connection
// layer's readers until the peer's bytes are used up. The first two bytes
// choose a stop character and a buffer size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "deadline.h"
#include "fuzzutil.h"
#include "io.h"
#include "lock.h"
#include "vbuf.h"

namespace {

// the bytes written before the read: no more than a socket takes without
// a reader
constexpr size_t kSocketBytes = 64 * 1024;

struct Peer {
    int sv[2];
    Peer(const char *p, size_t n)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            abort();
        for (size_t off = 0; off < n;) {
            ssize_t w = write(sv[1], p + off, n - off);
            if (w <= 0)
                abort();
            off += (size_t)w;
        }
        shutdown(sv[1], SHUT_WR);
    }
    ~Peer()
    {
        close(sv[0]);
        close(sv[1]);
    }
    int fd() const { return sv[0]; }
};

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "%s\n", what);
    abort();
}

// Each read that succeeds takes at least one byte of the peer's: more
// successes than bytes would loop a caller for ever.
struct Guard {
    size_t left;
    bool more()
    {
        if (left-- == 0)
            fail("a reader keeps succeeding after the peer's bytes are used up");
        return true;
    }
};

deadline_t soon()
{
    deadline_t d;
    deadline_init(10, &d);
    return d;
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
    int stop = (int)(signed char)in.byte();
    int room = (int)(in.byte() % 64) + 1;
    const char *p = in.rest();
    size_t n = in.left();
    if (n > kSocketBytes)
        return 0;
    // a caller's array of exactly the size it gives
    char *buf = static_cast<char *>(malloc((size_t)room));
    deadline_t d = soon();

    {
        Peer peer(p, n);
        BUFF *fb = fb_create(peer.fd());
        Guard g{n + 1};
        for (int r; (r = nread_linet(fb, buf, room, &d)) >= 0 && g.more();) {
            // the whole buffer, or a line ended by its NUL
            if (r > room || (r < room && strlen(buf) != (size_t)r))
                fail("nread_linet: a result that does not match the buffer");
        }
        fb_destroy(fb);
    }
    {
        Peer peer(p, n);
        BUFF *fb = fb_create(peer.fd());
        vbuf_t v;
        vbuf_init0(&v);
        Guard g{n + 1};
        for (int i = 0; i < 3 && vbuf_readline(&v, fb, &d) >= 0 && g.more(); i++) {
        }
        vbuf_freeptr(&v);
        while (get_line(fb, buf, room) >= 0 && g.more()) {
        }
        fb_destroy(fb);
    }
    {
        Peer peer(p, n);
        FaxData *fd = fd_create();
        fd_fb_create(fd, peer.fd());
        vbuf_t v;
        vbuf_init0(&v);
        Guard g{n + 1};
        for (int i = 0, r; i < 3 && (r = fd_read_until(fd, &v, stop, room, &d)) >= 0 && g.more();
             i++) {
            if (r > room || r != (int)v.len)
                fail("fd_read_until: more than the limit, or a result that is not the length");
        }
        fd_skip_until(fd, '\n', &d);
        while (fd_read_line(fd, buf, room, &d) >= 0 && g.more()) {
        }
        vbuf_freeptr(&v);
        fd_free(fd);
    }
    free(buf);
    return 0;
}
