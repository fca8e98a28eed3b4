/* TCP connections and listeners: outgoing connections with a time limit and
 * a stop callback, listening sockets on every address of a host, accepting
 * connections, and the address record that carries a peer's address.
 *
 * All functions work on their own descriptors and may be called from any
 * thread. */
#ifndef ZORV_TCP_H
#define ZORV_TCP_H

#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* An IPv4 or IPv6 address with its port, the host name it was found under
 * and that host's mail-exchanger preference. A record that is all zero
 * bytes is a valid empty record (no address, empty name). */
typedef struct zorv_ipaddr_t {
    socklen_t addrlen;            /* length of addr; 0: none */
    struct sockaddr_storage addr; /* 128 bytes */
    vbuf_t name;
    uint16_t prio;
} zorv_ipaddr_t;

/* The listening sockets of one listener. */
typedef struct fdinfo_t {
    int nfd;
    int *fds; /* nfd descriptors, owned */
} fdinfo_t;

/* Non-zero tells a waiting operation to give up. */
typedef int (*zorv_func_stop_t)(const void *obj);

/* Connects to host:port, or to addr (its port set from port; addr is
 * modified) when addr is given. Binds first to sourceip and/or sourceport
 * when either is given (sourceport > 0). With timeout > 0 waits at most that
 * many seconds, asking stopfunc(obj) every second. The address connected
 * goes to actual_addr when given. Returns a connected, blocking descriptor
 * with TCP_NODELAY set, or -1 (errno tells why). */
int tcp_make_connection_unblocked(const char *host, const vbuf_t *port, const char *sourceip,
                                  int sourceport, zorv_ipaddr_t *addr,
                                  zorv_ipaddr_t *actual_addr, int timeout,
                                  zorv_func_stop_t stopfunc, void *obj);
/* The same without a time limit of their own and without stop callback. */
int tcp_make_connection3(const char *host, const vbuf_t *port, const char *sourceip,
                         int sourceport, zorv_ipaddr_t *addr);
int tcp_make_connection2(const char *host, const vbuf_t *port, const char *sourceip,
                         int sourceport);
int tcp_make_connection(const char *host, const vbuf_t *port);

/* Puts fd in non-blocking mode (nothing when it already is), the previous
 * flags into *flags when given; 0. On failure fd is CLOSED, the failure
 * logged, -1. */
int tcp_set_nonblocking(int fd, int *flags);

/* Listening sockets (backlog 128) on every address of host (NULL: the
 * wildcard addresses) and port; 0 when at least one could be opened, else
 * -1 with fdinfo cleared. */
int tcp_make_listener(const char *host, const vbuf_t *port, fdinfo_t *fdinfo);
/* The words a listener of ours logs when its address cannot be bound: at
 * WARNING in the general log, "FN: bind failed for [HOST]:PORT errno=N
 * (the error's text)" (HOST "*" for NULL or empty). */
void tcp_log_bind_failure(const char *fn, const char *host, const char *port, int error);
/* Accepts one connection on the listening fd; its descriptor or -1. The
 * peer's numeric address goes to remoteip (capacity ipsize), its port to
 * remoteport (capacity portsize, may be NULL), the address to ipaddr (may
 * be NULL). */
int fd_accept(int fd, char *remoteip, int ipsize, zorv_ipaddr_t *ipaddr, char *remoteport,
              int portsize);

/* Frees the array, nfd 0; the sockets stay open. */
void fdinfo_clear(fdinfo_t *fdinfo);
int fdinfo_isopen(const fdinfo_t *fdinfo);
/* Appends the descriptors as decimal numbers joined by "/". */
int fdinfo_print(const fdinfo_t *fdinfo, vbuf_t *v);
/* A new array (zorv_free) of one entry per socket waiting for input. */
struct pollfd *fdinfo_pollfd(const fdinfo_t *fdinfo, int *nfd);

/* Stores an address (NULL addr clears it); the name stays. */
void ipaddr_set(zorv_ipaddr_t *ipaddr, const struct sockaddr *addr, socklen_t addrlen);
/* Copies address and name. */
void ipaddr_copy(zorv_ipaddr_t *dest, const zorv_ipaddr_t *source);
/* 1 when both hold the same address bytes, port included; else 0. */
int ipaddr_compare(const zorv_ipaddr_t *a, const zorv_ipaddr_t *b);
/* The host name by reverse look-up, or the numeric address with numericonly
 * or when the look-up fails; "?, rc %d" when even that fails. Returns 0 or
 * the resolver's error code. */
int ipaddr_name(const zorv_ipaddr_t *addr, char *buf, int bufsize, int numericonly);
/* Dotted text of an IPv4 address into buf; returns buf. */
char *xinet_ntoa(struct in_addr in, char *buf, int size);

ZORV_END_DECLS

#endif
