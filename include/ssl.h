/* TLS contexts and sessions over OpenSSL.
 *
 * A context (sslinfo_t) is made per connector from one PEM file holding the
 * certificate chain and the private key, an optional pass phrase and an
 * optional CA file that is loaded again when it changes on disk. Sessions
 * run on connected sockets, as client or as server; their handshakes are
 * bounded in time and honour a stop callback.
 *
 * Clients always verify the server: against the CA file when one is
 * configured, else against the system's trust store, and against the host
 * name they connect to. Servers with a CA file require a valid client
 * certificate.
 *
 * A session may be used by one reading and one writing thread at the same
 * time: its operations take the session's own lock, and never block while
 * holding it because the sockets are in non-blocking mode. Failures are
 * logged with that lock held: the repeat summaries' and the log's locks
 * come after it. */
#ifndef ZORV_SSL_H
#define ZORV_SSL_H

#include <stdint.h>
#include <time.h>

#include "mutex.h"
#include "tcp.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct ssl_st;
struct ssl_ctx_st;
struct x509_store_st;

/* Seconds a handshake may take, as client and as server. */
#define SSL_HANDSHAKE_SECS 10

typedef struct sslinfo_t {
    struct ssl_ctx_st *sslctx; /* made for any TLS version */
    int min_proto;             /* minimum protocol version; 0: the library's */
    time_t current;            /* modification time of the CA file as loaded */
    char *caname;              /* full path of the CA file, or NULL */
    /* Guards castore and current: sessions starting in several threads
     * may find the CA file changed at the same moment. Held while the file
     * is loaded and its failure logged: the log's locks come after it. */
    mutex_t *lock;
    /* The trusted certificates of the CA file. A reload builds a new store
     * and swaps it in, so certificates removed from the file stop being
     * trusted; each session holds its own reference. */
    struct x509_store_st *castore;
} sslinfo_t;

/* A new context, or NULL (logged). Relative file names are taken below the
 * base directory. */
sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile,
                    int ssl_min_proto);
void sslinfo_free(sslinfo_t *info);
/* "SSL3" 0x300, "TLS"/"TLS1" 0x301, "TLS1_1" 0x302, "TLS1_2" 0x303,
 * "TLS1_3" 0x304; anything else (also NULL) 0. */
int ssl_version_by_name(const char *name);

/* Starts a session on the connected socket fd: as client when is_outgoing
 * (host sent as server name and checked against the certificate when
 * given), else as server. stopfunc(obj) is asked every second the
 * handshake waits. On success ssl_version (cleared first, may be NULL)
 * receives the protocol version and ": " and the cipher's name. The socket
 * is left in non-blocking mode. Returns the session or NULL. A connection
 * handle that has been read from is upgraded with fb_ssl_new (io.h), which
 * first makes sure no plain text waits in the handle. */
struct ssl_st *ssl_new(sslinfo_t *sslinfo, int fd, int is_outgoing, const char *host,
                       vbuf_t *ssl_version, zorv_func_stop_t stopfunc, void *obj);
void ssl_destroy(struct ssl_st *session);

/* Bytes read (> 0); 0 when the peer closed the session cleanly; -1 with
 * errno EAGAIN when the socket has nothing yet; -2 on a fatal error. */
int ssl_read(struct ssl_st *session, char *buf, int size);
/* size on success; -1 with errno EAGAIN when the socket takes nothing now
 * (call again with the same bytes); -2 on a fatal error. */
int ssl_write(struct ssl_st *session, const char *buf, int size);
/* Decrypted bytes not yet read. */
int ssl_pending(struct ssl_st *session);

/* 1 and the SHA-1 fingerprint of the peer's certificate as 40 upper-case
 * hex digits in cert (cleared first) when the peer sent one; else 0. */
int ssl_get_peer_cert(struct ssl_st *session, vbuf_t *cert);

/* 64 random bits from the library's generator, or from the system's
 * (getrandom) when the library's fails. */
uint64_t ssl_random(void);
/* size random bytes from the library's generator; 0, or -1 when it fails. */
int ssl_random_bytes(void *buf, int size);

ZORV_END_DECLS

#endif
