/* Connection I/O: the buffered handle (BUFF) over a descriptor with an
 * optional TLS session, the reference-counted connection object (FaxData)
 * shared by an instance's threads, reads that wait only until a deadline,
 * and plain-descriptor helpers for pipes.
 *
 * Results of reads: the count delivered (0 or more); -1: the deadline
 * passed with nothing delivered, no deadline was given and nothing was
 * buffered (for the reads that say so), or a system error; -2: the
 * connection is gone (no handle, handle aborted, no descriptor, the peer
 * closed before anything was delivered, or the descriptor reported an
 * error, hang-up or invalidity).
 *
 * Writes either put every byte on the wire or fail: a write the system
 * accepts only in part is continued while the peer keeps taking bytes, up
 * to a total time; one that fails part-way breaks the handle for writes. */
#ifndef ZORV_IO_H
#define ZORV_IO_H

#include "deadline.h"
#include "mutex.h"
#include "ssl.h"
#include "tcp.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

#define BUFF_SIZE 4096

/* Capacity of a handle's read buffer: an empty buffer is filled with as
 * much as the system holds, up to this, in one read, so that a peer that
 * pipelines its requests costs one system call for several of them. */
#define BUFF_RBUF_SIZE 16384

/* Seconds a write without deadline waits for a peer that takes no byte at
 * all before it fails (the wait starts afresh whenever the peer takes
 * some), and seconds it may take in all, however the peer takes bytes. */
#define IO_WRITE_STALL_SECS 30
#define IO_WRITE_TOTAL_SECS 120

/* Bytes of one line read from a peer (vbuf_readline, fd_read_vbuf). */
#define IO_MAX_LINE (1024 * 1024)

typedef struct BUFF {
    int fd;              /* -1 when closed */
    int n;               /* bytes in rbuf */
    int rinx;            /* next unread byte; unread bytes run from rinx to n */
    char rbuf[BUFF_RBUF_SIZE];
    struct ssl_st *ssl; /* when set, all reads and writes go through it */
    /* References to this handle: its connection's owner plus one per
     * operation in progress; guarded by the connection object's lock. A
     * handle counts its own references so that one replaced by a newer
     * handle of the same connection is still closed by its last release. */
    int refcount;
    int flags; /* BUFF_FLAG_BROKEN */
    int owner_released; /* the owner's reference was given back; guarded like refcount */
} BUFF;

/* A write ended part-way: the peer holds part of a frame, so every later
 * write on the handle fails. */
#define BUFF_FLAG_BROKEN 0x1

#define FAXDATA_FLAG_ABORTED 0x1

typedef struct FaxData {
    BUFF *fb;           /* the current handle, owned, or NULL */
    int baud;           /* serial line speed */
    int databits;       /* 7 or 8 */
    int parity;         /* 'E'/'e' even, 'O'/'o' odd, anything else none */
    int message;        /* modem connector state */
    int refcount;       /* references to fb (a copy of fb->refcount) */
    int flags;          /* FAXDATA_FLAG_ABORTED: no new operation may start */
    char *line;         /* a modem line's device path, owned */
    char remote_id[64]; /* modem connector data */
    char msgtxt[256];   /* last modem response text */
    mutex_t lock;       /* guards fb, refcount and flags */
} FaxData;

/* Connection object and its handle.
 *
 * Closing a connection that other threads may still use: fd_abort, take a
 * reference with fd_fb_get_for_close and give back the owner's
 * (fd_fb_release_owner), then that one (fd_fb_release); the descriptor is
 * closed when the last operation in progress has released its reference
 * too. */
FaxData *fd_create(void);
/* Frees the handle (its descriptor is not closed), line, lock, object. */
void fd_free(FaxData *FD);
/* A new empty handle for fd with the owner's reference; flags cleared.
 * The handle it replaces is not touched while operations still hold it:
 * their last release closes its descriptor and frees it. The owner gives
 * its own reference to the old handle back first (the close sequence). */
void fd_fb_create(FaxData *FD, int fd);
/* The handle with one more reference, or NULL when aborted or none. */
BUFF *fd_fb_get(FaxData *FD);
/* The same, also when aborted. */
BUFF *fd_fb_get_for_close(FaxData *FD);
/* Gives a reference to fb back; fb's last one ends its TLS session, closes
 * its descriptor and frees it (and clears FD->fb when fb is still the
 * current handle). NULL does nothing. */
void fd_fb_release(FaxData *FD, BUFF *fb);
/* Gives the owner's reference to fb back, once: when two threads close one
 * connection (a session ending while a refresh closes it), the second close
 * gives back no reference that an operation in progress still holds. The
 * caller holds a reference of its own (fd_fb_get_for_close), which keeps fb
 * alive through the call and is given back after it. */
void fd_fb_release_owner(FaxData *FD, BUFF *fb);
void fd_abort(FaxData *FD);
/* 1 while fb is still FD's current handle and no close has been asked
 * for (fd_abort), looked at without the lock: for a reader that holds one
 * reference across several reads, to see a close before each of them as a
 * new reference would. */
int fd_fb_current(FaxData *FD, const BUFF *fb);

/* Operations on a connection object; each holds a reference while it runs
 * and returns -2 when none can be had. */

/* len < 0: the NUL-terminated text. 0 when every byte was written (also
 * for NULL text or length 0), -1 otherwise, -2 without connection. */
int fd_write(FaxData *FD, const char *ptr, int len);
int fd_write_vbuf(FaxData *FD, const vbuf_t *vbuf);
/* Into vbuf (cleared) up to stopchar (consumed, not stored) or exactly
 * maxlen bytes when stopchar has its top bit set (e.g. -1). Returns the
 * length of vbuf or a negative result. With a stop character and no
 * maxlen (< 0), more than IO_MAX_LINE bytes before it are refused like an
 * over-long line: -2, errno EMSGSIZE, vbuf empty. */
int fd_read_until(FaxData *FD, vbuf_t *vbuf, int stopchar, int maxlen,
                  const deadline_t *deadline);
/* fd_read_until on a handle the caller holds a reference to. */
int fb_read_until(BUFF *fb, vbuf_t *vbuf, int stopchar, int maxlen, const deadline_t *deadline);
/* Discards up to and including stopchar; 0 or a negative result. */
int fd_skip_until(FaxData *FD, int stopchar, const deadline_t *deadline);
int fd_read_line(FaxData *FD, char *buf, int maxlen, const deadline_t *deadline);
int fd_read_vbuf(FaxData *FD, vbuf_t *vbuf, const deadline_t *deadline);
/* Starts a TLS session on the handle's descriptor (fb_ssl_new); 1 on
 * success, else 0. */
int fd_ssl_new(FaxData *FD, sslinfo_t *sslinfo, int is_outgoing, const char *host,
               vbuf_t *ssl_version, zorv_func_stop_t stopfunc, void *obj);
/* 1 when the peer of a plain socket has closed the connection (a wait of
 * zero time); 0 otherwise, also for TLS handles and gone connections. */
int fb_is_closed(FaxData *FD);
/* 1 while bytes of the last read wait in the connection's buffer (their
 * use needs no system call), else 0. */
int fb_has_unread(FaxData *FD);

/* Handle operations. */
BUFF *fb_create(int fd);
/* Frees the handle without closing the descriptor. */
void fb_destroy(BUFF *fb);
/* Closes the descriptor; fd becomes -1. */
void xbclose(BUFF *fb);
/* 1 when the handle has a descriptor or a TLS session. */
int fb_isvalid(const BUFF *fb);
/* Starts a TLS session (ssl_new) on the handle's descriptor and attaches
 * it to the handle; 1 on success, else 0. Refused (logged) while bytes read
 * in plain text wait in the handle: a peer that sends them behind its
 * STARTTLS must not have them taken as having come over TLS. Code that
 * upgrades a handle it holds (STARTTLS) uses this, not ssl_new on fb->fd. */
int fb_ssl_new(BUFF *fb, sslinfo_t *sslinfo, int is_outgoing, const char *host,
               vbuf_t *ssl_version, zorv_func_stop_t stopfunc, void *obj);
/* Writes size bytes: size when all were written, the count written so far
 * when the peer took nothing for IO_WRITE_STALL_SECS, the write took
 * IO_WRITE_TOTAL_SECS or an error ended it, -1 when nothing could be
 * written or there is no descriptor. A write that ends part-way marks the
 * handle broken (BUFF_FLAG_BROKEN): every later write gives -1 (EPIPE). */
int xbwrite(BUFF *fb, const char *ptr, int size);
/* The same, giving up when the deadline passes (NULL: as xbwrite). */
int xbwritet(BUFF *fb, const char *ptr, int size, const deadline_t *deadline);
/* The stall and total limits of writes without deadline, in milliseconds;
 * 0 or less: the default (tests shorten them). */
void io_set_write_limits(int stall_ms, int total_ms);
/* Reads sz bytes (sz < 0: |sz| bytes, asking the system for at most |sz|
 * per read) before the deadline (NULL: no limit). Returns the count, which
 * is below the request when the peer closed or the deadline passed after
 * some bytes came, or a negative result. */
int xbreadt(BUFF *fb, char *ptr, int sz, const deadline_t *deadline);
/* One line byte by byte: CR dropped; LF or NUL ends it (NUL stored after
 * the text). Returns the characters stored; maxlength when the line fills
 * buf (no terminator written, the rest of the line unread); a negative
 * result. */
int nread_linet(BUFF *fb, char *buf, int maxlength, const deadline_t *deadline);
/* nread_linet with a deadline of 5 seconds. */
int nread_line(BUFF *fb, char *buf, int maxlength);
/* One line into vbuf (cleared first); its length or a negative result; 0
 * for a NULL vbuf. A line longer than IO_MAX_LINE is refused (logged):
 * -2 with errno EMSGSIZE and vbuf empty, the rest of the line unread. */
int vbuf_readline(vbuf_t *vbuf, BUFF *fb, const deadline_t *deadline);

/* Plain descriptors. */

/* 1 ready; 0 time-out; -2 error, hang-up or invalid descriptor (readable
 * data that is still there counts as ready); -1 the wait itself failed. */
int io_poll(int fd, int for_writing, int secs, int usecs);
/* Exactly size bytes, waiting in rounds of 60 seconds; after 20 reads that
 * returned nothing the bytes read so far; -1 on a read error; a negative
 * io_poll result. */
int nread(int fd, char *buf, int size);
/* All size bytes (size returned), waiting for writability in rounds of 5
 * seconds; -1 on a write error; a negative io_poll result. */
int nwrite(int fd, const char *buf, int size);

ZORV_END_DECLS

#endif
