// TCP connections and listeners.
#include "tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <vector>

#include "log.h"
#include "memory.h"
#include "periodiclog.h"
#include "vbuf.h"

namespace {

constexpr int listen_backlog = 128;

// Resolver failures of connections recur as often as a peer is retried:
// they go through the repeat summaries instead of filling the log.
void report_repeated(const char *host, const char *port, const char *error)
{
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "getaddrinfo for ");
    vbuf_append(&text, host);
    if (port) {
        vbuf_append(&text, ":");
        vbuf_append(&text, port);
    }
    vbuf_append(&text, " failed: ");
    vbuf_append(&text, error);
    periodic_entry(nullptr, LOGFAC_GENERAL, &text);
    vbuf_freeptr(&text);
}

int resolve(const char *host, const char *port, bool passive, addrinfo **res)
{
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG | (passive ? AI_PASSIVE : 0);
    return getaddrinfo(host, port && *port ? port : nullptr, &hints, res);
}

// Numeric host and port texts of an address; the getnameinfo result.
int numeric(const sockaddr *sa, socklen_t len, char *host, size_t hostsize, char *serv,
            size_t servsize)
{
    host[0] = '\0';
    if (serv)
        serv[0] = '\0';
    return getnameinfo(sa, len, host, (socklen_t)hostsize, serv, (socklen_t)servsize,
                       NI_NUMERICHOST | NI_NUMERICSERV);
}

void close_keeping_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

const char *port_text(const vbuf_t *port)
{
    return port ? vbuf_notnull(port) : "";
}

// The outcome of one attempt: a descriptor, or a failure after which the
// next address may be tried, or a stop request that ends all attempts.
struct attempt_t {
    int fd = -1;
    bool stopped = false;
};

attempt_t connect_one(const sockaddr *sa, socklen_t salen, int family, int type, int protocol,
                      const addrinfo *sources, int timeout, zorv_func_stop_t stopfunc,
                      const void *obj, const char *host, const char *port)
{
    static const char *fn = "tcp_make_connection_unblocked";
    attempt_t result;
    xlog(XLOG_DEBUG2, "%s: try connecting address with family %d type %d protocol %d addrlen %d\n",
         fn, family, type, protocol, (int)salen);
    // Child processes started later (plugins, external programs) must not
    // inherit connections: every socket is close-on-exec from the start.
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        xlog(XLOG_DEBUG, "%s: could not create socket, errno %d, testing next address\n", fn,
             errno);
        return result;
    }
    int oldflags = 0;
    if (timeout > 0 && tcp_set_nonblocking(fd, &oldflags) != 0)
        return result; // closed by tcp_set_nonblocking

    if (sources) {
        bool bound = false;
        for (const addrinfo *s = sources; s && !bound; s = s->ai_next) {
            xlog(XLOG_DEBUG2, "%s: try binding to address with family %d type %d protocol %d\n",
                 fn, s->ai_family, s->ai_socktype, s->ai_protocol);
            bound = bind(fd, s->ai_addr, s->ai_addrlen) == 0;
        }
        if (!bound) {
            xlog(XLOG_WARNING, "%s: bind failed for fd %d, errno=%d (%s)\n", fn, fd, errno,
                 strerror(errno));
            close_keeping_errno(fd);
            return result;
        }
    }

    char numhost[NI_MAXHOST];
    int gni = numeric(sa, salen, numhost, sizeof numhost, nullptr, 0);
    xlog(XLOG_DEBUG2, "%s: trying to connect to host %s port %s timeout %d (getnameinfo returned %d)\n",
         fn, numhost, port, timeout, gni);

    int rc;
    for (;;) {
        rc = connect(fd, sa, salen);
        xlog(XLOG_DEBUG, "%s: fd=%d port %s ret=%d errno=%d\n", fn, fd, port, rc,
             rc == 0 ? 0 : errno);
        if (rc == 0)
            break;
        if (errno == EISCONN) { // an interrupted connect that has completed since
            rc = 0;
            break;
        }
        if (errno != EINTR && errno != EALREADY)
            break;
        usleep(100 * 1000);
    }
    if (rc != 0 && errno != EINPROGRESS) {
        xlog(XLOG_DEBUG,
             "%s: connection to host %s port %s on fd %d failed with %d, errno %d (%s)\n", fn,
             host ? host : numhost, port, fd, rc, errno, strerror(errno));
        close_keeping_errno(fd);
        return result;
    }
    if (rc != 0) {
        // A refused or failed attempt shows as error bits on the socket, so
        // any event ends the wait and the socket's pending error decides.
        bool done = false;
        for (int round = 1; !done && (timeout <= 0 || round <= timeout);) {
            pollfd p = {fd, POLLOUT, 0};
            int r = poll(&p, 1, 1000);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                close_keeping_errno(fd);
                return result;
            }
            if (r == 0) {
                if (stopfunc && stopfunc(obj)) {
                    xlog(XLOG_DEBUG, "%s: connection to %s:%s interrupted\n", fn,
                         host ? host : numhost, port);
                    close(fd);
                    errno = EINTR;
                    result.stopped = true;
                    return result;
                }
                xlog(XLOG_DEBUG2, "%s: connection to %s:%s in progress (%d/%d secs)\n", fn,
                     host ? host : numhost, port, round, timeout);
                round++;
                continue;
            }
            int err = 0;
            socklen_t errlen = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) != 0) {
                xlog(XLOG_WARNING, "%s: getsockopt failed, errno=%d (%s)\n", fn, errno,
                     strerror(errno));
                close_keeping_errno(fd);
                return result;
            }
            if (err != 0) {
                // the number for scripts, the words for the operator
                xlog(XLOG_WARNING, "%s: connection to %s:%s failed, sockopt-error=%d (%s)\n", fn,
                     host ? host : numhost, port, err, strerror(err));
                close(fd);
                errno = err;
                return result;
            }
            if (!(p.revents & POLLOUT))
                continue; // no error and not connected yet: wait on
            done = true;
        }
        if (!done) {
            xlog(XLOG_DEBUG, "%s: connection to %s:%s timed out, errno=%d (%s)\n", fn,
                 host ? host : numhost, port, ETIMEDOUT, strerror(ETIMEDOUT));
            close(fd);
            errno = ETIMEDOUT;
            return result;
        }
    }

    if (timeout > 0 && fcntl(fd, F_SETFL, oldflags & ~O_NONBLOCK) != 0) {
        xlog(XLOG_WARNING, "%s: second fcntl(%d, SETFL) failed, errno=%d\n", fn, fd, errno);
        close_keeping_errno(fd);
        return result;
    }
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        xlog(XLOG_WARNING, "%s: setsockopt on fd %d failed with errno=%d\n", fn, fd, errno);
        close_keeping_errno(fd);
        return result;
    }
    result.fd = fd;
    return result;
}

void set_port(zorv_ipaddr_t *addr, int port)
{
    if (addr->addr.ss_family == AF_INET)
        ((sockaddr_in *)&addr->addr)->sin_port = htons((uint16_t)port);
    else if (addr->addr.ss_family == AF_INET6)
        ((sockaddr_in6 *)&addr->addr)->sin6_port = htons((uint16_t)port);
}

int open_listener(const addrinfo *ai, bool *inuse)
{
    static const char *fn = "tcp_make_listener";
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        xlog(XLOG_WARNING, "%s: socket() failed with errno=%d\n", fn, errno);
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        xlog(XLOG_WARNING, "%s: setsockopt SO_REUSEADDR on fd %d failed errno=%d\n", fn, fd, errno);
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
        xlog(XLOG_WARNING, "%s: setsockopt SO_KEEPALIVE on fd %d failed with errno=%d\n", fn, fd,
             errno);
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        xlog(XLOG_WARNING, "%s: setsockopt TCP_NODELAY on fd %d failed with errno=%d\n", fn, fd,
             errno);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno == EADDRINUSE) {
            *inuse = true;
        } else {
            char numhost[NI_MAXHOST], numport[NI_MAXSERV];
            numeric(ai->ai_addr, ai->ai_addrlen, numhost, sizeof numhost, numport, sizeof numport);
            xlog(XLOG_WARNING,
                 "%s: can't bind to address `%s' port `%s' for fd %d, is it a local address? errno=%d (%s)\n",
                 fn, numhost, numport, fd, errno, strerror(errno));
        }
        close(fd);
        return -1;
    }
    if (listen(fd, listen_backlog) != 0) {
        xlog(XLOG_WARNING, "%s: listen on fd %d failed with errno=%d\n", fn, fd, errno);
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

extern "C" {

int tcp_set_nonblocking(int fd, int *flags)
{
    int old = fcntl(fd, F_GETFL, 0);
    if (old < 0) {
        xlog(XLOG_WARNING, "%s: fcntl(GETFL) on fd %d failed, errno=%d\n", "tcp_set_nonblocking",
             fd, errno);
        close_keeping_errno(fd);
        return -1;
    }
    if (flags)
        *flags = old;
    if (old & O_NONBLOCK)
        return 0;
    if (fcntl(fd, F_SETFL, old | O_NONBLOCK) != 0) {
        xlog(XLOG_WARNING, "%s: fcntl(SETFL) on fd %d failed, errno=%d\n", "tcp_set_nonblocking",
             fd, errno);
        close_keeping_errno(fd);
        return -1;
    }
    return 0;
}

int tcp_make_connection_unblocked(const char *host, const vbuf_t *port, const char *sourceip,
                                  int sourceport, zorv_ipaddr_t *addr,
                                  zorv_ipaddr_t *actual_addr, int timeout,
                                  zorv_func_stop_t stopfunc, void *obj)
{
    static const char *fn = "tcp_make_connection_unblocked";
    const char *portstr = port_text(port);
    addrinfo *sources = nullptr;
    if (sourceport > 0 || sourceip) {
        char sp[16];
        snprintf(sp, sizeof sp, "%d", sourceport);
        const char *service = sourceport > 0 ? sp : nullptr;
        int rc = resolve(sourceip, service, true, &sources);
        if (rc != 0) {
            report_repeated(sourceip ? sourceip : "0.0.0.0", service, gai_strerror(rc));
            errno = EADDRNOTAVAIL;
            return -1;
        }
    }

    int fd = -1;
    if (addr) {
        if (addr->addrlen == 0) {
            errno = EINVAL;
        } else {
            set_port(addr, atoi(portstr));
            attempt_t a = connect_one((const sockaddr *)&addr->addr, addr->addrlen,
                                      addr->addr.ss_family, SOCK_STREAM, 0, sources, timeout,
                                      stopfunc, obj, host, portstr);
            fd = a.fd;
            if (fd >= 0 && actual_addr && actual_addr != addr)
                ipaddr_copy(actual_addr, addr);
        }
    } else {
        addrinfo *res = nullptr;
        int rc = resolve(host, portstr, false, &res);
        if (rc != 0) {
            report_repeated(host ? host : "", portstr, gai_strerror(rc));
            freeaddrinfo(sources);
            errno = EHOSTUNREACH;
            return -1;
        }
        int count = 0;
        for (addrinfo *ai = res; ai; ai = ai->ai_next)
            count++;
        xlog(XLOG_DEBUG2, "%s: getaddrinfo %s:%s returned %d addresses\n", fn, host ? host : "",
             portstr, count);
        for (addrinfo *ai = res; ai; ai = ai->ai_next) {
            attempt_t a = connect_one(ai->ai_addr, ai->ai_addrlen, ai->ai_family, ai->ai_socktype,
                                      ai->ai_protocol, sources, timeout, stopfunc, obj, host,
                                      portstr);
            if (a.fd >= 0) {
                fd = a.fd;
                if (actual_addr)
                    ipaddr_set(actual_addr, ai->ai_addr, ai->ai_addrlen);
                break;
            }
            if (a.stopped)
                break;
        }
        int saved = errno;
        freeaddrinfo(res);
        errno = saved;
    }
    int saved = errno;
    freeaddrinfo(sources);
    errno = saved;
    return fd;
}

int tcp_make_connection3(const char *host, const vbuf_t *port, const char *sourceip,
                         int sourceport, zorv_ipaddr_t *addr)
{
    return tcp_make_connection_unblocked(host, port, sourceip, sourceport, addr, nullptr, 0,
                                         nullptr, nullptr);
}

int tcp_make_connection2(const char *host, const vbuf_t *port, const char *sourceip,
                         int sourceport)
{
    return tcp_make_connection3(host, port, sourceip, sourceport, nullptr);
}

int tcp_make_connection(const char *host, const vbuf_t *port)
{
    return tcp_make_connection3(host, port, nullptr, 0, nullptr);
}

void tcp_log_bind_failure(const char *fn, const char *host, const char *port, int error)
{
    xlog(XLOG_WARNING, "%s: bind failed for [%s]:%s errno=%d (%s)\n", fn,
         host && *host ? host : "*", port ? port : "", error, strerror(error));
}

int tcp_make_listener(const char *host, const vbuf_t *port, fdinfo_t *fdinfo)
{
    static const char *fn = "tcp_make_listener";
    const char *portstr = port_text(port);
    if (fdinfo)
        fdinfo_clear(fdinfo);
    addrinfo *res = nullptr;
    int rc = resolve(host, portstr, true, &res);
    if (rc != 0) {
        xlog(XLOG_WARNING, "%s: getaddrinfo host `%s' port %s failed errno=%d error %d: %s\n", fn,
             host ? host : "(null)", portstr, errno, rc, gai_strerror(rc));
        return -1;
    }
    // IPv6 first: a wildcard IPv6 socket also takes IPv4 connections on a
    // dual-stack host, and the IPv4 wildcard then finds its port in use
    // (noted, not an error). The other way round the IPv6 bind would fail
    // and the listener would serve IPv4 only.
    std::vector<const addrinfo *> order;
    for (const addrinfo *ai = res; ai; ai = ai->ai_next)
        if (ai->ai_family == AF_INET6)
            order.push_back(ai);
    for (const addrinfo *ai = res; ai; ai = ai->ai_next)
        if (ai->ai_family != AF_INET6)
            order.push_back(ai);
    xlog(XLOG_DEBUG2, "%s: host [%s] port %s returned %d results\n", fn, host ? host : "(null)",
         portstr, (int)order.size());

    std::vector<int> fds;
    bool inuse = false;
    for (const addrinfo *ai : order) {
        int fd = open_listener(ai, &inuse);
        if (fd >= 0)
            fds.push_back(fd);
    }
    freeaddrinfo(res);

    if (fds.empty()) {
        if (inuse)
            tcp_log_bind_failure(fn, host, portstr, EADDRINUSE);
        errno = inuse ? EADDRINUSE : errno;
        return -1;
    }
    if (!fdinfo) { // nobody to hand them to
        for (int fd : fds)
            close(fd);
        return -1;
    }
    fdinfo->nfd = (int)fds.size();
    fdinfo->fds = (int *)zorv_malloc(fds.size() * sizeof(int));
    memcpy(fdinfo->fds, fds.data(), fds.size() * sizeof(int));
    vbuf_t printed;
    vbuf_init0(&printed);
    fdinfo_print(fdinfo, &printed);
    xlog(XLOG_DEBUG, "%s: listening on %d sockets for [%s]:%s on fd%s %s\n", fn, fdinfo->nfd,
         host ? host : "(null)", portstr, fdinfo->nfd >= 2 ? "s" : "", vbuf_notnull(&printed));
    vbuf_freeptr(&printed);
    return 0;
}

int fd_accept(int fd, char *remoteip, int ipsize, zorv_ipaddr_t *ipaddr, char *remoteport,
              int portsize)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int nfd = accept4(fd, (sockaddr *)&ss, &len, SOCK_CLOEXEC);
    xlog(XLOG_DEBUG2, "%s: accept(%d) returned new fd %d with remote address size %d\n",
         "fd_accept", fd, nfd, nfd >= 0 ? (int)len : 0);
    if (nfd < 0)
        return -1;
    if (remoteip && ipsize > 0)
        remoteip[0] = '\0';
    if (remoteport && portsize > 0)
        remoteport[0] = '\0';
    if (ipaddr)
        ipaddr_set(ipaddr, (const sockaddr *)&ss, len);
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (numeric((const sockaddr *)&ss, len, host, sizeof host, serv, sizeof serv) == 0) {
        if (remoteip && ipsize > 0)
            snprintf(remoteip, (size_t)ipsize, "%s", host);
        if (remoteport && portsize > 0)
            snprintf(remoteport, (size_t)portsize, "%s", serv);
    }
    return nfd;
}

void fdinfo_clear(fdinfo_t *fdinfo)
{
    if (!fdinfo)
        return;
    zorv_free(fdinfo->fds);
    fdinfo->fds = nullptr;
    fdinfo->nfd = 0;
}

int fdinfo_isopen(const fdinfo_t *fdinfo)
{
    return fdinfo && fdinfo->nfd > 0;
}

int fdinfo_print(const fdinfo_t *fdinfo, vbuf_t *v)
{
    if (!v)
        return 0;
    for (int i = 0; fdinfo && i < fdinfo->nfd; i++) {
        if (i > 0)
            vbuf_appendbyte(v, '/');
        vbuf_appendint(v, fdinfo->fds[i]);
    }
    return vbuf_length(v);
}

struct pollfd *fdinfo_pollfd(const fdinfo_t *fdinfo, int *nfd)
{
    int n = fdinfo ? fdinfo->nfd : 0;
    if (nfd)
        *nfd = n;
    pollfd *p = (pollfd *)zorv_calloc((size_t)(n > 0 ? n : 1), sizeof(pollfd));
    for (int i = 0; i < n; i++) {
        p[i].fd = fdinfo->fds[i];
        p[i].events = POLLIN;
    }
    return p;
}

void ipaddr_set(zorv_ipaddr_t *ipaddr, const struct sockaddr *addr, socklen_t addrlen)
{
    if (!ipaddr)
        return;
    memset(&ipaddr->addr, 0, sizeof ipaddr->addr);
    if (!addr || addrlen == 0) {
        ipaddr->addrlen = 0;
        return;
    }
    if (addrlen > sizeof ipaddr->addr)
        addrlen = sizeof ipaddr->addr;
    memcpy(&ipaddr->addr, addr, addrlen);
    ipaddr->addrlen = addrlen;
    if (xloglevel >= XLOG_DEBUG2) {
        char host[NI_MAXHOST];
        numeric(addr, addrlen, host, sizeof host, nullptr, 0);
        xlog(XLOG_DEBUG2, "%s: saved address %s\n", "ipaddr_set", host);
    }
}

void ipaddr_copy(zorv_ipaddr_t *dest, const zorv_ipaddr_t *source)
{
    if (!dest || !source || dest == source)
        return;
    dest->addrlen = source->addrlen;
    memcpy(&dest->addr, &source->addr, sizeof dest->addr);
    vbuf_init(&dest->name);
    vbuf_appendbuf(&dest->name, &source->name);
}

int ipaddr_compare(const zorv_ipaddr_t *a, const zorv_ipaddr_t *b)
{
    if (!a || !b || a->addrlen != b->addrlen)
        return 0;
    return memcmp(&a->addr, &b->addr, a->addrlen) == 0;
}

int ipaddr_name(const zorv_ipaddr_t *addr, char *buf, int bufsize, int numericonly)
{
    if (!buf || bufsize <= 0)
        return EAI_FAIL;
    buf[0] = '\0';
    if (!addr) {
        snprintf(buf, (size_t)bufsize, "?, rc %d", EAI_FAIL);
        return EAI_FAIL;
    }
    int rc = -1;
    if (!numericonly)
        rc = getnameinfo((const sockaddr *)&addr->addr, addr->addrlen, buf, (socklen_t)bufsize,
                         nullptr, 0, NI_NAMEREQD);
    if (rc != 0)
        rc = getnameinfo((const sockaddr *)&addr->addr, addr->addrlen, buf, (socklen_t)bufsize,
                         nullptr, 0, NI_NUMERICHOST);
    if (rc != 0)
        snprintf(buf, (size_t)bufsize, "?, rc %d", rc);
    return rc;
}

char *xinet_ntoa(struct in_addr in, char *buf, int size)
{
    if (!buf || size <= 0)
        return buf;
    if (!inet_ntop(AF_INET, &in, buf, (socklen_t)size))
        buf[0] = '\0';
    return buf;
}

} // extern "C"
