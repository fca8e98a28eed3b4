// Connection I/O: buffered handles, reference-counted connection objects,
// reads with deadlines and complete writes.
#include "io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "memory.h"
#include "thread.h"
#include "vbuf.h"

namespace {

// Descriptors that are not sockets (serial lines, pipes) are read and
// written in non-blocking mode, so that the waits, not the system call,
// decide how long an operation takes; so are TLS sessions, whose library
// calls read and write the socket itself. A failure is reported and the
// descriptor left to its owner, which may share it with other threads.
int make_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        xlog(XLOG_WARNING, "%s: fcntl(GETFL) on fd %d failed, errno=%d\n", "tcp_set_nonblocking",
             fd, errno);
        return -1;
    }
    if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        xlog(XLOG_WARNING, "%s: fcntl(SETFL) on fd %d failed, errno=%d\n", "tcp_set_nonblocking",
             fd, errno);
        return -1;
    }
    return 0;
}

// The wait of io_poll with the timeout in milliseconds (-1: none); until
// (may be NULL) ends retries after failed waits.
int poll_wait(int fd, bool for_writing, int timeout_ms, const deadline_t *until)
{
    const short want = for_writing ? POLLOUT : POLLIN;
    int failcount = 0;
    if (timeout_ms != 0)
        thread_before_wait();
    for (;;) {
        pollfd p = {fd, want, 0};
        int rc = poll(&p, 1, timeout_ms);
        int err = rc < 0 ? errno : 0;
        short bits = rc > 0 ? p.revents : 0;
        xlog(XLOG_DEBUG2,
             "%s: checked fd %d for %s with timeout %dms, got rc %d failmask 0x%02x match 0x%02x value 0x%02x errno %d failcount %d\n",
             "io_poll", fd, for_writing ? "writing" : "reading", timeout_ms, rc,
             bits & (POLLERR | POLLHUP | POLLNVAL), bits & want, bits, err, failcount);
        if (rc < 0) {
            if (err != EINTR && err != EAGAIN) {
                errno = err;
                return -1;
            }
            if (err == EAGAIN)
                usleep(1000);
            if (until && deadline_remains(until, nullptr) != 0)
                return 0;
            if (++failcount > 10)
                usleep(10000);
            continue;
        }
        if (rc == 0)
            return 0;
        if (bits & POLLNVAL) {
            errno = EBADF;
            return -2;
        }
        // Bytes that arrived before the peer hung up are still there to be
        // read; the read that follows sees the end or the error after them.
        if (!for_writing && (bits & POLLIN))
            return 1;
        if (bits & (POLLERR | POLLHUP)) {
            if (errno != EINPROGRESS)
                errno = EBADF;
            return -2;
        }
        return (bits & want) ? 1 : 0;
    }
}

// 1: input is ready; -1: the deadline passed (errno EINTR) or the wait
// failed; -2: error, hang-up or invalid descriptor.
int wait_input(BUFF *fb, const deadline_t *deadline)
{
    if (fb->ssl && ssl_pending(fb->ssl) > 0)
        return 1;
    if (!deadline)
        return poll_wait(fb->fd, false, -1, nullptr);
    struct timeval left;
    while (deadline_remains(deadline, &left) == 0) {
        int r = left.tv_usec != 0 ? io_poll(fb->fd, 0, 0, (int)left.tv_usec)
                                  : io_poll(fb->fd, 0, (int)left.tv_sec, 0);
        if (r == 1 || r < 0)
            return r;
    }
    errno = EINTR;
    return -1;
}

// One write that never blocks and cannot raise SIGPIPE: through the TLS
// session, or a send on a socket; descriptors that are not sockets are
// written in non-blocking mode.
int write_some(BUFF *fb, const char *p, int n, bool *not_socket)
{
    if (fb->ssl)
        return ssl_write(fb->ssl, p, n);
    if (!*not_socket) {
        ssize_t r = send(fb->fd, p, (size_t)n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0 || errno != ENOTSOCK)
            return (int)r;
        *not_socket = true;
        if (make_nonblocking(fb->fd) != 0)
            return -1;
    }
    return (int)write(fb->fd, p, (size_t)n);
}

// One read that never blocks, likewise.
ssize_t read_some(BUFF *fb, char *p, int n, bool *not_socket)
{
    if (fb->ssl)
        return ssl_read(fb->ssl, p, n);
    if (!*not_socket) {
        ssize_t r = recv(fb->fd, p, (size_t)n, MSG_DONTWAIT);
        if (r >= 0 || errno != ENOTSOCK)
            return r;
        *not_socket = true;
        if (make_nonblocking(fb->fd) != 0)
            return -1;
    }
    return read(fb->fd, p, (size_t)n);
}

// Limits of writes without a deadline of their own, in milliseconds.
std::atomic<int> write_stall_ms{IO_WRITE_STALL_SECS * 1000};
std::atomic<int> write_total_ms{IO_WRITE_TOTAL_SECS * 1000};

void deadline_in_ms(int ms, deadline_t *d)
{
    deadline_init_usecs(ms / 1000, (long)(ms % 1000) * 1000, d);
}

// The earlier of two deadlines' remaining times; -1 once either passed.
int remaining(const deadline_t *a, const deadline_t *b, struct timeval *left)
{
    struct timeval la, lb;
    if (deadline_remains(a, &la) != 0 || (b && deadline_remains(b, &lb) != 0))
        return -1;
    *left = la;
    if (b && timercmp(&lb, &la, <))
        *left = lb;
    return 0;
}

int write_all(BUFF *fb, const char *ptr, int size, const deadline_t *deadline)
{
    if (!fb || (fb->fd < 0 && !fb->ssl)) {
        errno = EBADF;
        return -1;
    }
    if (!ptr || size <= 0)
        return 0;
    if (fb->flags & BUFF_FLAG_BROKEN) {
        // the peer has part of an earlier frame: another frame behind it
        // would be read as that frame's rest
        xlog(XLOG_DEBUG, "%s: wrote %d of %d, fd=%d, errno=%d\n", "xbwrite", 0, size, fb->fd,
             EPIPE);
        errno = EPIPE;
        return -1;
    }
    if (fb->ssl && fb->fd >= 0 && make_nonblocking(fb->fd) != 0)
        return -1;
    bool not_socket = false;
    // Without a deadline of the caller's, a peer that takes no byte for the
    // stall time ends the write, and so does the total time: a peer that
    // takes a byte now and then must not hold the writer for ever.
    deadline_t stall, total;
    const deadline_t *until = deadline;
    const deadline_t *overall = nullptr;
    if (!until) {
        deadline_in_ms(write_stall_ms.load(), &stall);
        deadline_in_ms(write_total_ms.load(), &total);
        until = &stall;
        overall = &total;
    }
    int done = 0;
    int err = 0;
    bool refused_while_writable = false;
    // A TLS session that refused a write holds part of a record that only
    // the same write, repeated, completes.
    bool tls_pending = false;
    while (done < size) {
        int r = write_some(fb, ptr + done, size - done, &not_socket);
        if (r > 0) {
            done += r;
            refused_while_writable = false;
            tls_pending = false;
            if (!deadline)
                deadline_in_ms(write_stall_ms.load(), &stall);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            err = r == 0 ? EPIPE : errno;
            break;
        }
        tls_pending = fb->ssl != nullptr;
        struct timeval left;
        if (remaining(until, overall, &left) != 0) {
            err = ETIMEDOUT;
            break;
        }
        long ms = left.tv_sec * 1000 + (left.tv_usec + 999) / 1000;
        // A TLS session that refuses a write on a writable socket waits for
        // input of its peer (a renegotiation): look for that, briefly.
        short want = POLLOUT;
        if (refused_while_writable) {
            want = POLLIN;
            ms = std::min(ms, 50L);
        }
        pollfd p = {fb->fd, want, 0};
        int w = poll(&p, 1, (int)std::min(ms, 1000L));
        if (w < 0 && errno != EINTR) {
            err = errno;
            break;
        }
        refused_while_writable = fb->ssl && w > 0 && want == POLLOUT && (p.revents & POLLOUT);
    }
    if (done != size) {
        xlog(XLOG_DEBUG, "%s: wrote %d of %d, fd=%d, errno=%d\n", "xbwrite", done, size, fb->fd,
             err);
        if (done > 0 || tls_pending)
            fb->flags |= BUFF_FLAG_BROKEN;
        errno = err;
        if (done == 0)
            return -1;
    }
    return done;
}

// Character mode of fd_read_until: bytes one at a time up to the stop
// character, gathered in pieces.
int read_chars(BUFF *fb, vbuf_t *vbuf, bool has_stop, unsigned char stop, int maxlen,
               const deadline_t *deadline)
{
    char piece[BUFF_SIZE];
    int np = 0;
    int stored = 0;
    for (;;) {
        char c;
        if (fb->rinx < fb->n) {
            c = fb->rbuf[fb->rinx++];
            if (fb->rinx == fb->n)
                fb->rinx = fb->n = 0;
        } else if (!deadline) {
            return -1;
        } else {
            int r = xbreadt(fb, &c, 1, deadline);
            if (r < 0)
                return r;
            if (r == 0)
                return -1;
        }
        if (has_stop && (unsigned char)c == stop) {
            vbuf_append2(vbuf, piece, np);
            return vbuf_length(vbuf);
        }
        piece[np++] = c;
        stored++;
        if (np == (int)sizeof piece) {
            vbuf_append2(vbuf, piece, np);
            np = 0;
        }
        if (maxlen >= 0 && stored >= maxlen) {
            vbuf_append2(vbuf, piece, np);
            return -1; // no stop character within the limit
        }
        // without a limit of the caller's, a peer that never sends the stop
        // character must not take all our memory
        if (maxlen < 0 && stored > IO_MAX_LINE) {
            xlog(XLOG_WARNING, "%s: more than %d bytes without the stop character, refused\n",
                 "fd_read_until", IO_MAX_LINE);
            vbuf_init(vbuf);
            errno = EMSGSIZE;
            return -2;
        }
    }
}

// Block mode of fd_read_until: exactly maxlen bytes.
int read_block(BUFF *fb, vbuf_t *vbuf, int maxlen, const deadline_t *deadline)
{
    int need = maxlen;
    int avail = fb->n - fb->rinx;
    int take = std::min(avail, need);
    if (take > 0) {
        vbuf_append2(vbuf, fb->rbuf + fb->rinx, take);
        fb->rinx += take;
        if (fb->rinx == fb->n)
            fb->rinx = fb->n = 0;
        need -= take;
    }
    char step[BUFF_SIZE];
    while (need > 0) {
        if (!deadline)
            return -1;
        int r = xbreadt(fb, step, std::min(need, (int)sizeof step), deadline);
        if (r < 0)
            return r;
        if (r == 0)
            return -1;
        vbuf_append2(vbuf, step, r);
        need -= r;
    }
    return vbuf_length(vbuf);
}

BUFF *take_ref(FaxData *FD, bool for_close)
{
    if (!FD)
        return nullptr;
    mutex_lock(&FD->lock);
    BUFF *fb = FD->fb;
    if (fb && (for_close || !(FD->flags & FAXDATA_FLAG_ABORTED)))
        FD->refcount = ++fb->refcount;
    else
        fb = nullptr;
    mutex_unlock(&FD->lock);
    return fb;
}

// Gives back one reference; true for the last, after which the caller
// closes and frees the handle.
bool drop_ref(FaxData *FD, BUFF *fb)
{
    mutex_lock(&FD->lock);
    if (fb->refcount > 0)
        fb->refcount--;
    bool last = fb->refcount == 0;
    if (fb == FD->fb) {
        FD->refcount = fb->refcount;
        if (last)
            __atomic_store_n(&FD->fb, nullptr, __ATOMIC_RELEASE);
    }
    mutex_unlock(&FD->lock);
    return last;
}

void destroy_handle(BUFF *fb)
{
    ssl_destroy(fb->ssl);
    fb->ssl = nullptr;
    xbclose(fb);
    fb_destroy(fb);
}

// A reference to a connection's handle for the length of one operation.
// It is given back also when the thread is cancelled inside the operation
// (a reader that would not stop), so that the last reference still closes
// the descriptor.
class Borrowed {
public:
    explicit Borrowed(FaxData *FD) : FD_(FD), fb_(take_ref(FD, false)) {}
    ~Borrowed()
    {
        if (!FD_ || !fb_ || !drop_ref(FD_, fb_))
            return;
        // The last release closes the descriptor, a cancellation point that
        // must not act inside a destructor.
        int oldstate;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldstate);
        destroy_handle(fb_);
        pthread_setcancelstate(oldstate, nullptr);
    }
    Borrowed(const Borrowed &) = delete;
    Borrowed &operator=(const Borrowed &) = delete;
    operator BUFF *() const { return fb_; }
    BUFF *operator->() const { return fb_; }

private:
    FaxData *FD_;
    BUFF *fb_;
};

} // namespace

extern "C" {

FaxData *fd_create(void)
{
    FaxData *FD = (FaxData *)zorv_calloc(1, sizeof(FaxData));
    pthread_mutex_init(&FD->lock.mutex, nullptr);
    return FD;
}

void fd_free(FaxData *FD)
{
    if (!FD)
        return;
    fb_destroy(FD->fb);
    zorv_free(FD->line);
    pthread_mutex_destroy(&FD->lock.mutex);
    zorv_free(FD);
}

void fd_fb_create(FaxData *FD, int fd)
{
    if (!FD)
        return;
    BUFF *fresh = fb_create(fd);
    fresh->refcount = 1;
    mutex_lock(&FD->lock);
    BUFF *old = FD->fb;
    // stored atomically for fd_fb_current, which looks without the lock
    __atomic_store_n(&FD->fb, fresh, __ATOMIC_RELEASE);
    __atomic_store_n(&FD->flags, 0, __ATOMIC_RELEASE);
    FD->refcount = 1;
    // An operation still in progress on the old handle (a reader during a
    // reconnect) keeps it alive; its release closes and frees it.
    bool orphan = old && old->refcount <= 0;
    mutex_unlock(&FD->lock);
    if (orphan)
        fb_destroy(old);
}

BUFF *fd_fb_get(FaxData *FD)
{
    return take_ref(FD, false);
}

BUFF *fd_fb_get_for_close(FaxData *FD)
{
    return take_ref(FD, true);
}

void fd_fb_release(FaxData *FD, BUFF *fb)
{
    if (!FD || !fb)
        return;
    if (drop_ref(FD, fb))
        destroy_handle(fb);
}

void fd_fb_release_owner(FaxData *FD, BUFF *fb)
{
    if (!FD || !fb)
        return;
    mutex_lock(&FD->lock);
    bool owned = !fb->owner_released;
    fb->owner_released = 1;
    mutex_unlock(&FD->lock);
    if (owned)
        fd_fb_release(FD, fb);
}

int fd_fb_current(FaxData *FD, const BUFF *fb)
{
    if (!FD || !fb)
        return 0;
    return __atomic_load_n(&FD->fb, __ATOMIC_ACQUIRE) == fb &&
           !(__atomic_load_n(&FD->flags, __ATOMIC_ACQUIRE) & FAXDATA_FLAG_ABORTED);
}

void fd_abort(FaxData *FD)
{
    if (!FD)
        return;
    mutex_lock(&FD->lock);
    __atomic_fetch_or(&FD->flags, FAXDATA_FLAG_ABORTED, __ATOMIC_RELEASE);
    mutex_unlock(&FD->lock);
}

int fd_write(FaxData *FD, const char *ptr, int len)
{
    if (!ptr)
        return 0;
    if (len < 0)
        len = (int)strlen(ptr);
    if (len == 0)
        return 0;
    Borrowed fb(FD);
    if (!fb)
        return -2;
    return xbwrite(fb, ptr, len) == len ? 0 : -1;
}

int fd_write_vbuf(FaxData *FD, const vbuf_t *vbuf)
{
    if (!vbuf)
        return 0;
    return fd_write(FD, vbuf_notnull(vbuf), vbuf_length(vbuf));
}

int fd_read_until(FaxData *FD, vbuf_t *vbuf, int stopchar, int maxlen, const deadline_t *deadline)
{
    if (!vbuf)
        return -1;
    vbuf_init(vbuf);
    Borrowed fb(FD);
    if (!fb)
        return -2;
    return fb_read_until(fb, vbuf, stopchar, maxlen, deadline);
}

int fb_read_until(BUFF *fb, vbuf_t *vbuf, int stopchar, int maxlen, const deadline_t *deadline)
{
    if (!vbuf)
        return -1;
    vbuf_init(vbuf);
    if (!fb)
        return -2;
    bool has_stop = !((unsigned)stopchar & 0x80);
    // Room for the whole block at once, but a length announced by a peer
    // reserves memory only as far as bytes actually come. With a stop
    // character the limit is only a ceiling: most reads end far below it
    // and must not leave a caller's own storage for it.
    if (maxlen >= 0 && !has_stop)
        vbuf_ensure(vbuf, (unsigned)std::min(maxlen, 1 << 20));
    return has_stop || maxlen < 0
               ? read_chars(fb, vbuf, has_stop, (unsigned char)stopchar, maxlen, deadline)
               : read_block(fb, vbuf, maxlen, deadline);
}

int fd_skip_until(FaxData *FD, int stopchar, const deadline_t *deadline)
{
    Borrowed fb(FD);
    if (!fb)
        return -2;
    const unsigned char stop = (unsigned char)stopchar;
    int r = 0;
    for (;;) {
        if (fb->rinx < fb->n) {
            const char *from = fb->rbuf + fb->rinx;
            const char *hit = (const char *)memchr(from, stop, (size_t)(fb->n - fb->rinx));
            if (hit) {
                fb->rinx = (int)(hit - fb->rbuf) + 1;
                if (fb->rinx == fb->n)
                    fb->rinx = fb->n = 0;
                break;
            }
            fb->rinx = fb->n = 0;
        }
        char c;
        r = xbreadt(fb, &c, 1, deadline);
        if (r < 0)
            break;
        r = 0;
        if ((unsigned char)c == stop)
            break;
    }
    return r;
}

int fd_read_line(FaxData *FD, char *buf, int maxlen, const deadline_t *deadline)
{
    Borrowed fb(FD);
    if (!fb) {
        if (buf && maxlen > 0)
            buf[0] = '\0';
        return -2;
    }
    return nread_linet(fb, buf, maxlen, deadline);
}

int fd_read_vbuf(FaxData *FD, vbuf_t *vbuf, const deadline_t *deadline)
{
    vbuf_init(vbuf);
    Borrowed fb(FD);
    if (!fb)
        return -2;
    return vbuf_readline(vbuf, fb, deadline);
}

int fd_ssl_new(FaxData *FD, sslinfo_t *sslinfo, int is_outgoing, const char *host,
               vbuf_t *ssl_version, zorv_func_stop_t stopfunc, void *obj)
{
    Borrowed fb(FD);
    if (!fb)
        return 0;
    return fb_ssl_new(fb, sslinfo, is_outgoing, host, ssl_version, stopfunc, obj);
}

int fb_is_closed(FaxData *FD)
{
    Borrowed fb(FD);
    if (!fb)
        return 0;
    int closed = 0;
    if (!fb->ssl && fb->fd >= 0) {
        int r = io_poll(fb->fd, 0, 0, 0);
        if (r == 1 && fb->n < BUFF_RBUF_SIZE) {
            // a byte that came is kept for the next read
            ssize_t k = recv(fb->fd, fb->rbuf + fb->n, 1, MSG_DONTWAIT);
            if (k < 0 && errno == ENOTSOCK)
                k = read(fb->fd, fb->rbuf + fb->n, 1);
            if (k > 0)
                fb->n += (int)k;
            else if (k == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                closed = 1;
        } else if (r == -2) {
            closed = 1;
        }
    }
    if (closed)
        xlog(XLOG_DEBUG, "%s: fb %p for fd %d return %s\n", "fb_is_closed", (void *)(BUFF *)fb,
             fb->fd, "true");
    return closed;
}

int fb_has_unread(FaxData *FD)
{
    Borrowed fb(FD);
    return fb && fb->rinx < fb->n ? 1 : 0;
}

BUFF *fb_create(int fd)
{
    BUFF *fb = (BUFF *)zorv_calloc(1, sizeof(BUFF));
    fb->fd = fd;
    return fb;
}

void fb_destroy(BUFF *fb)
{
    zorv_free(fb);
}

void xbclose(BUFF *fb)
{
    if (!fb || fb->fd < 0)
        return;
    close(fb->fd);
    fb->fd = -1;
}

int fb_isvalid(const BUFF *fb)
{
    return fb && (fb->fd >= 0 || fb->ssl);
}

int fb_ssl_new(BUFF *fb, sslinfo_t *sslinfo, int is_outgoing, const char *host,
               vbuf_t *ssl_version, zorv_func_stop_t stopfunc, void *obj)
{
    if (!fb)
        return 0;
    // Bytes that came in plain text behind the command that asked for TLS
    // (STARTTLS injection) would otherwise be read later as if the session
    // had carried them.
    int buffered = fb->n - fb->rinx;
    if (buffered > 0) {
        xlog(XLOG_WARNING, "%s: %d bytes of plain text came before the TLS handshake on fd %d, TLS refused\n",
             "fb_ssl_new", buffered, fb->fd);
        return 0;
    }
    struct ssl_st *session = ssl_new(sslinfo, fb->fd, is_outgoing, host, ssl_version, stopfunc, obj);
    if (session)
        fb->ssl = session;
    return session ? 1 : 0;
}

void io_set_write_limits(int stall_ms, int total_ms)
{
    write_stall_ms = stall_ms > 0 ? stall_ms : IO_WRITE_STALL_SECS * 1000;
    write_total_ms = total_ms > 0 ? total_ms : IO_WRITE_TOTAL_SECS * 1000;
}

int xbwrite(BUFF *fb, const char *ptr, int size)
{
    return write_all(fb, ptr, size, nullptr);
}

int xbwritet(BUFF *fb, const char *ptr, int size, const deadline_t *deadline)
{
    return write_all(fb, ptr, size, deadline);
}

int xbreadt(BUFF *fb, char *ptr, int sz, const deadline_t *deadline)
{
    static const char *fn = "xbreadt";
    if (!fb) {
        xlog(XLOG_DEBUG, "%s: socket is closing down\n", fn);
        return -2;
    }
    if (fb->fd < 0 && !fb->ssl) {
        xlog(XLOG_WARNING, "%s: no socket\n", fn);
        return -2;
    }
    int want = sz < 0 ? -sz : sz;
    if (want <= 0)
        return 0;
    // the buffer alone satisfies most byte-wise reads: no system call
    int avail = fb->n - fb->rinx;
    if (avail >= want) {
        memcpy(ptr, fb->rbuf + fb->rinx, (size_t)want);
        fb->rinx += want;
        if (fb->rinx == fb->n)
            fb->rinx = fb->n = 0;
        return want;
    }
    const int chunk = sz > 0 ? BUFF_RBUF_SIZE : std::min(want, BUFF_RBUF_SIZE);
    if (fb->ssl && fb->fd >= 0 && make_nonblocking(fb->fd) != 0)
        return -2;

    int delivered = 0;
    bool timedout = false;
    bool not_socket = false;
    int last_errno = 0;
    for (;;) {
        avail = fb->n - fb->rinx;
        if (avail >= want)
            break;
        if (avail > 0) {
            memcpy(ptr + delivered, fb->rbuf + fb->rinx, (size_t)avail);
            delivered += avail;
            want -= avail;
        }
        fb->n = fb->rinx = 0;
        if (deadline_remains(deadline, nullptr) != 0) {
            timedout = true;
            break;
        }
        // Input that is already there is taken without waiting; the wait
        // comes when the system has nothing yet. A remainder of a buffer's
        // size or more goes straight to the caller: it never reads beyond
        // the request, so nothing needs keeping, and large blocks are not
        // copied twice.
        const bool direct = sz > 0 && want >= BUFF_SIZE;
        char *into = direct ? ptr + delivered : fb->rbuf;
        const int ask = direct ? want : chunk;
        ssize_t r = read_some(fb, into, ask, &not_socket);
        if (r > 0) {
            if (direct) {
                delivered += (int)r;
                want -= (int)r;
                if (want == 0)
                    return delivered;
            } else {
                fb->n = (int)r;
                fb->rinx = 0;
            }
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int w = wait_input(fb, deadline);
            if (w == 1)
                continue;
            int e = errno;
            xlog(XLOG_DEBUG2, "%s: iopoll returns %d at %d for fd %d, errno=%d\n", fn, w, delivered,
                 fb->fd, e);
            // bytes already moved to the caller are not dropped: the count
            // below the request tells the caller the read is incomplete
            if (delivered > 0)
                return delivered;
            errno = e;
            if (w == -2 || e == EBADF)
                return -2;
            return -1;
        }
        last_errno = r == 0 ? 0 : errno;
        break;
    }

    avail = fb->n - fb->rinx;
    if (avail == 0 && want > 0 && !timedout && last_errno != EINTR) {
        if (delivered > 0) {
            xlog(XLOG_DEBUG2, "%s: last read returned 0, but we have read %d, so returning that\n",
                 fn, delivered);
            return delivered;
        }
        xlog(XLOG_DEBUG, "%s: fb->n %d and size %d => return -2 and errno=%d on fd %d\n", fn,
             fb->n, sz, last_errno, fb->fd);
        errno = last_errno;
        return -2;
    }
    if (avail >= want) {
        memcpy(ptr + delivered, fb->rbuf + fb->rinx, (size_t)want);
        fb->rinx += want;
        if (fb->rinx == fb->n)
            fb->rinx = fb->n = 0;
        return delivered + want;
    }
    if (avail == 0 && !timedout)
        return -2;
    return delivered > 0 ? delivered : -1;
}

int nread_linet(BUFF *fb, char *buf, int maxlength, const deadline_t *deadline)
{
    if (maxlength > 0)
        buf[0] = '\0';
    if (!fb)
        return -2;
    if (maxlength <= 0)
        return 0;
    int i = 0;
    for (;;) {
        char c;
        int r = xbreadt(fb, &c, 1, deadline);
        if (r < 0)
            return r;
        if (r == 0 || c == '\n' || c == '\0') {
            buf[i] = '\0';
            return i;
        }
        if (c == '\r')
            continue;
        buf[i++] = c;
        if (i == maxlength)
            return maxlength;
    }
}

int nread_line(BUFF *fb, char *buf, int maxlength)
{
    deadline_t deadline;
    deadline_init(50, &deadline);
    return nread_linet(fb, buf, maxlength, &deadline);
}

int vbuf_readline(vbuf_t *vbuf, BUFF *fb, const deadline_t *deadline)
{
    if (!vbuf)
        return 0;
    vbuf_init(vbuf);
    char piece[1024 + 1];
    for (;;) {
        int r = nread_linet(fb, piece, 1024, deadline);
        if (r < 0)
            return r;
        // long lines grow by doubling, not by the byte string's chunks
        if (vbuf->size - vbuf->len - 1 < (uint32_t)r)
            vbuf_ensure(vbuf, std::max((unsigned)r, vbuf->len));
        vbuf_append2(vbuf, piece, r);
        // a peer that never ends its line must not take all our memory
        if (vbuf_length(vbuf) > IO_MAX_LINE) {
            xlog(XLOG_WARNING, "%s: line longer than %d bytes, refused\n", "vbuf_readline",
                 IO_MAX_LINE);
            vbuf_init(vbuf);
            errno = EMSGSIZE;
            return -2;
        }
        if (r < 1024)
            return vbuf_length(vbuf);
    }
}

int io_poll(int fd, int for_writing, int secs, int usecs)
{
    if (secs < 0)
        secs = 0;
    if (usecs < 0)
        usecs = 0;
    deadline_t until;
    deadline_init_usecs(secs, usecs, &until);
    long ms = (long)secs * 1000 + (usecs + 999) / 1000;
    if (ms > INT32_MAX)
        ms = INT32_MAX;
    return poll_wait(fd, for_writing != 0, (int)ms, &until);
}

int nread(int fd, char *buf, int size)
{
    int got = 0;
    int empty = 0;
    while (got < size) {
        int r = io_poll(fd, 0, 60, 0);
        if (r < 0)
            return r;
        if (r == 0)
            continue;
        ssize_t k = read(fd, buf + got, (size_t)(size - got));
        if (k > 0) {
            got += (int)k;
        } else if (k == 0) {
            if (++empty >= 20)
                return got;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
    }
    return got;
}

int nwrite(int fd, const char *buf, int size)
{
    int done = 0;
    while (done < size) {
        int r = io_poll(fd, 1, 5, 0);
        if (r < 0)
            return r;
        if (r == 0)
            continue;
        ssize_t k = send(fd, buf + done, (size_t)(size - done), MSG_NOSIGNAL);
        if (k < 0 && errno == ENOTSOCK)
            k = write(fd, buf + done, (size_t)(size - done));
        if (k > 0) {
            done += (int)k;
        } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        } else {
            xlog(XLOG_DEBUG2, "%s: write returned %d errno %d\n", "nwrite", (int)k, errno);
            return -1;
        }
    }
    return done;
}

} // extern "C"
