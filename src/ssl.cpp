// TLS contexts and sessions over OpenSSL.
#include "ssl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "deadline.h"
#include "log.h"
#include "memory.h"
#include "periodiclog.h"
#include "util.h"
#include "vbuf.h"

namespace {

// Every entry point that touches the library goes through library_start(), so several threads may
// make the first call at once; the losers wait until the set-up has finished.
std::once_flag library_once;
// Filled in by library_start(). Until then it is -1, so session_lock() finds a lock only for
// sessions made after the set-up.
int session_lock_index = -1;
// Stays null when the method could not be allocated, and attach_socket() then falls back to the
// library's own socket BIO.
BIO_METHOD *socket_method = nullptr;

// The session's lock lives in the session's extra data and goes with it.
void free_session_lock(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *)
{
    mutex_destroy((mutex_t *)ptr);
}

// The library's socket writes use write(), which raises SIGPIPE when the
// peer has gone; sessions write with send and MSG_NOSIGNAL instead, so the
// process survives even where SIGPIPE is not ignored.
int socket_write_nosignal(BIO *b, const char *in, int inl)
{
    int fd = -1;
    BIO_get_fd(b, &fd);
    // A send that returns 0 does not set errno, and BIO_sock_should_retry looks at errno for 0 as
    // well as for -1. An EAGAIN left from an earlier call would make it look like a retry.
    errno = 0;
    int ret = (int)send(fd, in, (size_t)inl, MSG_NOSIGNAL);
    // Cleared first, so that a retry flag from the previous write does not make SSL_get_error call
    // a hard failure WANT_WRITE.
    BIO_clear_retry_flags(b);
    if (ret <= 0 && BIO_sock_should_retry(ret))
        BIO_set_retry_write(b);
    return ret;
}

void library_start()
{
    std::call_once(library_once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                             OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                         nullptr);
        // The registered callback runs inside SSL_free, so a session's lock needs no separate
        // release on any path that frees the session.
        session_lock_index =
            SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_session_lock);
        const BIO_METHOD *sock = BIO_s_socket();
        // Only the write differs from the stock socket method. Keeping the type BIO_TYPE_SOCKET
        // lets the library go on treating it as a BIO with a descriptor, and the other handlers
        // are copied because a new method starts with none.
        BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (m) {
            BIO_meth_set_write(m, socket_write_nosignal);
            BIO_meth_set_read(m, BIO_meth_get_read(sock));
            BIO_meth_set_puts(m, BIO_meth_get_puts(sock));
            BIO_meth_set_gets(m, BIO_meth_get_gets(sock));
            BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(sock));
            BIO_meth_set_create(m, BIO_meth_get_create(sock));
            BIO_meth_set_destroy(m, BIO_meth_get_destroy(sock));
            BIO_meth_set_callback_ctrl(m, BIO_meth_get_callback_ctrl(sock));
            // Published only once every handler is in place.
            socket_method = m;
        }
    });
}

// Attaches the socket to the session as SSL_set_fd does, with the socket
// method above; 1 on success.
int attach_socket(SSL *ssl, int fd)
{
    if (!socket_method)
        return SSL_set_fd(ssl, fd);
    BIO *bio = BIO_new(socket_method);
    if (!bio)
        return 0;
    // BIO_NOCLOSE leaves the descriptor with the caller: freeing the session does not close fd,
    // neither after a failed handshake nor in ssl_destroy().
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    // One BIO serves both directions. SSL_set_bio takes a single reference when both arguments are
    // the same, so there is nothing to free here afterwards.
    SSL_set_bio(ssl, bio, bio);
    return 1;
}

mutex_t *session_lock(SSL *s)
{
    return (mutex_t *)SSL_get_ex_data(s, session_lock_index);
}

// Holds the session's lock for one library call and the error queries
// that belong to it.
class SessionGuard {
public:
    // An SSL object must not be used by two threads at once. The guard has to span SSL_get_error
    // as well, since that looks at the state the last call left in the session. The session must
    // not be null, because its lock is fetched from it.
    explicit SessionGuard(SSL *s) : lock_(session_lock(s)) { mutex_lock(lock_); }
    ~SessionGuard() { mutex_unlock(lock_); }
    SessionGuard(const SessionGuard &) = delete;
    SessionGuard &operator=(const SessionGuard &) = delete;

private:
    mutex_t *lock_;
};

// level: ERROR for our own set-up, WARNING for a session a peer spoiled
void log_error_queue(const char *fn, int level = XLOG_ERROR)
{
    unsigned long e;
    // ERR_get_error removes each entry it returns, oldest first, so the loop leaves this thread's
    // queue empty for the next call.
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        xlog(level, "%s: %s\n", fn, text);
    }
}

// TLS failures of sessions recur with every retry of a peer: they go
// through the repeat summaries.
void report_repeated(const vbuf_t *text)
{
    periodic_entry(nullptr, LOGFAC_GENERAL, text);
}

// Turns one failed call into log entries and drains the error queue. kind is the SSL_get_error
// result, which has to be taken beforehand because it depends on that queue; sys_errno is the
// errno saved right after the call.
void report_session_error(const char *fn, int ret, int kind, int sys_errno)
{
    xlog(XLOG_DEBUG2, "%s: SSL_get_error(%d) returned %d\n", fn, ret, kind);
    if (kind == SSL_ERROR_ZERO_RETURN && ret == 0) {
        xlog(XLOG_DEBUG2, "%s: rc == SSL_ERROR_ZERO_RETURN, nothing more to report\n", fn);
        return;
    }
    // Common start of each entry. Note that rc shows kind and ret the call's own result: a read
    // that returned -1 with kind 1 and errno 104 begins "ssl_read: rc=1 ret=-1 errno=104".
    auto head = [&](vbuf_t *t) {
        vbuf_init0(t);
        vbuf_append(t, fn);
        vbuf_append(t, ": rc=");
        vbuf_appendint(t, kind);
        vbuf_append(t, " ret=");
        vbuf_appendint(t, ret);
        if (sys_errno > 0) {
            vbuf_append(t, " errno=");
            vbuf_appendint(t, sys_errno);
        }
    };
    bool queued = false;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        queued = true;
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        vbuf_t t;
        head(&t);
        vbuf_append(&t, " error=");
        vbuf_append(&t, text);
        report_repeated(&t);
        vbuf_freeptr(&t);
    }
    if (queued)
        return;
    // Looked at only after the queue proved empty, so an end of stream that comes with a queued
    // error is still reported above.
    if (kind == SSL_ERROR_SYSCALL && ret == 0) {
        xlog(XLOG_DEBUG2, "%s: ignoring SSL_ERROR_SYSCALL\n", fn);
        return;
    }
    vbuf_t t;
    head(&t);
    report_repeated(&t);
    vbuf_freeptr(&t);
}

int verify_callback(int ok, X509_STORE_CTX *ctx)
{
    // Only logs. Returning ok unchanged keeps the library's verdict; returning 1 here would accept
    // the certificate in spite of the error.
    if (!ok) {
        X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
        int err = X509_STORE_CTX_get_error(ctx);
        char subject[256];
        X509_NAME_oneline(cert ? X509_get_subject_name(cert) : nullptr, subject, sizeof subject);
        xlog(XLOG_DEBUG2, "%s: verify error:num=%d:%s:depth=%d:%s\n", "verify_callback", err,
             X509_verify_cert_error_string(err), X509_STORE_CTX_get_error_depth(ctx), subject);
    }
    return ok;
}

// The pass phrase is handed over only while the key is read; without one
// an encrypted key fails instead of prompting on a terminal.
int passphrase_callback(char *buf, int size, int, void *userdata)
{
    const char *password = (const char *)userdata;
    // A result of 0 makes the library give up on the key.
    if (!password || size <= 0)
        return 0;
    int n = (int)strlen(password);
    // Room is kept for the terminating NUL: with size 8, a pass phrase of 10 characters is cut to
    // 7.
    if (n > size - 1)
        n = size - 1;
    memcpy(buf, password, (size_t)n);
    buf[n] = '\0';
    return n;
}

// Absolute names are taken as they are; others are resolved against zorv_basedir(), not the
// current directory.
std::string full_path(const char *name)
{
    if (name[0] == '/')
        return name;
    return std::string(zorv_basedir()) + "/" + name;
}

X509_STORE *load_store(const char *path)
{
    X509_STORE *store = X509_STORE_new();
    // Both a failed allocation and a failed load end in the free below, which accepts null. The
    // caller owns the store that is returned.
    if (store && X509_STORE_load_file(store, path) == 1)
        return store;
    X509_STORE_free(store);
    return nullptr;
}

// The CA store for a new session, loaded again first when the file has
// changed on disk; a reference the caller gives back. NULL without CA file.
X509_STORE *current_store(sslinfo_t *info)
{
    if (!info->caname)
        return nullptr;
    static const char *fn = "ssl_new";
    // Held across the check, the exchange and the added reference. Otherwise another thread could
    // replace and free the store between reading the pointer and taking the reference.
    mutex_lock(info->lock);
    struct stat st;
    // Any difference counts, not just a newer time, so putting back an older file also triggers a
    // reload.
    if (stat(info->caname, &st) == 0 && st.st_mtime != info->current) {
        xlog(XLOG_DEBUG, "%s: SSL_CTX_load_verify_locations reloading `%s'\n", fn, info->caname);
        X509_STORE *fresh = load_store(info->caname);
        if (fresh) {
            // Drops only the reference info holds. Sessions started earlier keep theirs and go on
            // with the old certificates.
            X509_STORE_free(info->castore);
            info->castore = fresh;
            // Moved on only after a successful load; a failed one leaves the old time, which is
            // what brings about the next attempt.
            info->current = st.st_mtime;
        } else {
            // the certificates loaded before stay in use; the next session
            // start tries again
            xlog(XLOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", fn, info->caname);
            log_error_queue(fn);
        }
    }
    X509_STORE *store = info->castore;
    if (store)
        X509_STORE_up_ref(store);
    mutex_unlock(info->lock);
    return store;
}

bool is_ip_literal(const char *host)
{
    // Sized for the longer IPv6 address, so it holds the result of either call.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// silent means that the time ran out or a stop was asked for before a single handshake step was
// tried, which only a server can see; ssl_new() then skips its error logging.
enum class Handshake { done, failed, silent };

// Runs the handshake on the non-blocking socket until it finishes, fails,
// the time is up or stopfunc asks to stop. A server waits for its peer to
// speak first; when the peer never does, nothing is reported.
Handshake handshake(SSL *ssl, int fd, bool client, zorv_func_stop_t stopfunc, const void *obj)
{
    const char *fn = "ssl_new";
    deadline_t deadline;
    deadline_init(SSL_HANDSHAKE_SECS * 10, &deadline);
    bool stepped = false;
    // A client has to send the first message, so it steps at once; waiting for input first would
    // leave both sides waiting.
    bool wait = !client;
    short want = POLLIN;
    for (;;) {
        if (wait) {
            struct timeval left;
            if (deadline_remains(&deadline, &left) != 0)
                break;
            // Rounded up, since a remainder under a millisecond would otherwise become a zero
            // timeout and a busy loop. With 1.2004 s left, 1000 + (200400 + 999) / 1000 gives 1201
            // ms.
            long ms = left.tv_sec * 1000 + (left.tv_usec + 999) / 1000;
            pollfd p = {fd, want, 0};
            // Waits at most a second at a time, so that stopfunc is asked about once a second even
            // while the peer sends nothing.
            int r = poll(&p, 1, (int)(ms > 1000 ? 1000 : ms));
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0) {
                if (stopfunc && stopfunc(obj))
                    break;
                continue;
            }
            // input came or the socket reports an error: the step tells
        }
        stepped = true;
        // SSL_get_error also looks at the thread's error queue; an old entry there would turn a
        // plain WANT_READ into a failure.
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl);
        // Saved before the log call, which may change errno.
        int sys_errno = errno;
        xlog(XLOG_DEBUG2, client ? "%s: SSL_connect returned %d\n" : "%s: SSL_accept returned %d\n",
             fn, rc);
        if (rc == 1)
            return Handshake::done;
        int kind = SSL_get_error(ssl, rc);
        // The library says which direction it is blocked on, and the next poll waits for just
        // that. Waiting for input while output is blocked could last until the deadline.
        if (kind == SSL_ERROR_WANT_READ) {
            want = POLLIN;
        } else if (kind == SSL_ERROR_WANT_WRITE) {
            want = POLLOUT;
        } else {
            report_session_error(fn, rc, kind, sys_errno);
            return Handshake::failed;
        }
        wait = true;
        // Asked after every step too, because a peer that keeps sending never lets the poll time
        // out.
        if (stopfunc && stopfunc(obj))
            break;
    }
    if (!stepped)
        return Handshake::silent;
    xlog(XLOG_DEBUG, "%s: handshake on fd %d not finished, giving up\n", fn, fd);
    return Handshake::failed;
}

} // namespace

extern "C" {

sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile,
                    int ssl_min_proto)
{
    static const char *fn = "ssl_init";
    xlog(XLOG_DEBUG, "%s: enter for keyfile `%s' and min proto %d\n", fn,
         keyfile ? keyfile : "(null)", ssl_min_proto);
    library_start();
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        xlog(XLOG_DEBUG, "%s: SSL CTX failed\n", fn);
        log_error_queue(fn);
        return nullptr;
    }
    // Zeroed memory matters here: the fail path hands a half-filled info to sslinfo_free(), and
    // members not yet set must be null.
    sslinfo_t *info = (sslinfo_t *)zorv_calloc(1, sizeof(sslinfo_t));
    info->sslctx = ctx;
    info->min_proto = ssl_min_proto;
    info->lock = mutex_create2(fn);
    // Lets a write that ended in EAGAIN be repeated from a different address. The bytes themselves
    // must still be the same.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_passwd_cb(ctx, passphrase_callback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);

    if (keyfile) {
        std::string path = full_path(keyfile);
        // Certificate chain and private key are read from the same PEM file.
        if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1) {
            xlog(XLOG_ERROR, "%s: Read cert failed %s\n", fn, path.c_str());
            goto fail;
        }
        SSL_CTX_set_default_passwd_cb_userdata(ctx, (void *)password);
        int keyok = SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM);
        // the context does not keep the caller's pass phrase
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
        if (keyok != 1) {
            xlog(XLOG_ERROR,
                 "%s: Could not read the private key from file `%s'. Is the `RSA PRIVATE KEY' section missing?\n",
                 fn, path.c_str());
            goto fail;
        }
        // Checks that the key belongs to the certificate loaded above.
        if (SSL_CTX_check_private_key(ctx) != 1) {
            xlog(XLOG_ERROR, "%s: Private key in file `%s' is invalid.\n", fn, path.c_str());
            goto fail;
        }
    }

    if (cafile) {
        std::string path = full_path(cafile);
        xlog(XLOG_DEBUG2, "%s: load root bundle from `%s'\n", fn, path.c_str());
        struct stat st;
        // The time is taken before the file is read. If the file changes during the load, the
        // stored time is the older one and current_store() loads it again.
        X509_STORE *store = stat(path.c_str(), &st) == 0 ? load_store(path.c_str()) : nullptr;
        if (!store) {
            xlog(XLOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", fn, path.c_str());
            goto fail;
        }
        info->castore = store;
        info->current = st.st_mtime;
        info->caname = xstrdup(path.c_str());
        // Without a CA file the context asks clients for no certificate. The second flag matters
        // only to servers, which then refuse a client that shows none.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        // clients then find no trusted certificate and refuse every server
        log_error_queue(fn);
    }
    return info;

fail:
    log_error_queue(fn);
    sslinfo_free(info);
    return nullptr;
}

void sslinfo_free(sslinfo_t *info)
{
    if (!info)
        return;
    // Live sessions hold their own references to the context and the store, so they may outlast
    // info. No ssl_new() may still be using info, as its lock goes too.
    SSL_CTX_free(info->sslctx);
    X509_STORE_free(info->castore);
    zorv_free(info->caname);
    mutex_destroy(info->lock);
    zorv_free(info);
}

int ssl_version_by_name(const char *name)
{
    static const struct {
        const char *name;
        int version;
    } table[] = {{"SSL3", 0x300},   {"TLS", 0x301},    {"TLS1", 0x301},
                 {"TLS1_1", 0x302}, {"TLS1_2", 0x303}, {"TLS1_3", 0x304}};
    // Names match exactly, including case. An unknown name gives 0 like a null one, and ssl_new()
    // takes a min_proto of 0 as no minimum of its own, so callers that want an error must check
    // for it.
    if (!name)
        return 0;
    for (const auto &e : table)
        if (!strcmp(name, e.name))
            return e.version;
    return 0;
}

struct ssl_st *ssl_new(sslinfo_t *sslinfo, int fd, int is_outgoing, const char *host,
                       vbuf_t *ssl_version, zorv_func_stop_t stopfunc, void *obj)
{
    static const char *fn = "ssl_new";
    xlog(XLOG_DEBUG, "%s: enter sslinfo at %p fd %d for host `%s'\n", fn, (void *)sslinfo, fd,
         host ? host : "(null)");
    // Emptied before the first early return, so that after a failure the caller does not see an
    // old version text.
    if (ssl_version)
        vbuf_init(ssl_version);
    if (!sslinfo || !sslinfo->sslctx) {
        xlog(XLOG_DEBUG, "%s: null ctx gives null ssl\n", fn);
        return nullptr;
    }
    library_start();
    // OpenSSL seeds itself from the system; without entropy no session
    if (RAND_status() != 1) {
        xlog(XLOG_ERROR, "%s: Entropy is missing...\n", fn);
        return nullptr;
    }
    X509_STORE *store = current_store(sslinfo);
    SSL *ssl = SSL_new(sslinfo->sslctx);
    if (!ssl) {
        log_error_queue(fn);
        X509_STORE_free(store);
        return nullptr;
    }
    // Done before anything else uses the session, as SessionGuard expects to find the lock there.
    SSL_set_ex_data(ssl, session_lock_index, mutex_create2(fn));
    if (store) {
        SSL_set1_verify_cert_store(ssl, store);
        X509_STORE_free(store); // the session holds its own reference
    }
    if (sslinfo->min_proto)
        SSL_set_min_proto_version(ssl, sslinfo->min_proto);
    int rc = attach_socket(ssl, fd);
    xlog(XLOG_DEBUG2, "%s: SSL_set_fd returned %d\n", fn, rc);
    if (rc != 1)
        goto fail;

    if (is_outgoing) {
        // Replaces the mode inherited from the context: outgoing sessions verify the server even
        // when no CA file was given.
        SSL_set_verify(ssl, SSL_VERIFY_PEER, verify_callback);
        if (host && *host) {
            rc = (int)SSL_set_tlsext_host_name(ssl, host);
            if (rc != 1) {
                xlog(XLOG_DEBUG, "%s: SSL_set_tlsext_host_name with host `%s' returned %d\n", fn,
                     host, rc);
                goto fail;
            }
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            // Addresses are compared with the certificate's IP entries and names with its DNS
            // names, hence two calls. With no host given only the chain is verified, not whom it
            // names.
            rc = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host)
                                     : SSL_set1_host(ssl, host);
            if (rc != 1) {
                xlog(XLOG_DEBUG, "%s: cannot check the certificate for host `%s'\n", fn, host);
                goto fail;
            }
        }
        SSL_set_connect_state(ssl);
    } else {
        SSL_set_accept_state(ssl);
    }
    {
        // The handshake relies on calls that return instead of blocking, and ssl_read() and
        // ssl_write() on their EAGAIN. The descriptor stays non-blocking after this function, on
        // failure as well.
        int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
            xlog(XLOG_WARNING, "%s: fcntl on fd %d failed, errno=%d\n", fn, fd, errno);
            goto fail;
        }
    }
    switch (handshake(ssl, fd, is_outgoing != 0, stopfunc, obj)) {
    case Handshake::done:
        break;
    case Handshake::silent:
        SSL_free(ssl);
        return nullptr;
    case Handshake::failed:
        goto fail;
    }
    if (ssl_version) {
        // Gives a text such as "TLSv1.3: TLS_AES_256_GCM_SHA384".
        vbuf_append(ssl_version, SSL_get_version(ssl));
        const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
        const char *name = cipher ? SSL_CIPHER_get_name(cipher) : nullptr;
        if (name) {
            vbuf_append(ssl_version, ": ");
            vbuf_append(ssl_version, name);
            vbuf_chop(ssl_version, '\n');
        }
    }
    return ssl;

fail:
    log_error_queue(fn, XLOG_WARNING);
    SSL_free(ssl);
    return nullptr;
}

void ssl_destroy(struct ssl_st *session)
{
    // No other thread may be in a call on this session, since the lock it would hold or wait for
    // is destroyed here.
    SSL_free(session); // the session's lock goes with its extra data
}

int ssl_read(struct ssl_st *session, char *buf, int size)
{
    // Results: above 0 the bytes read, 0 for an orderly close or an empty request, -1 with EAGAIN
    // to try again later, and -2 with errno set when the session is finished.
    if (!session) {
        errno = EBADF;
        return -2;
    }
    if (size <= 0)
        return 0;
    SessionGuard guard(session);
    ERR_clear_error();
    int r = SSL_read(session, buf, size);
    if (r > 0)
        return r;
    int sys_errno = errno;
    int kind = SSL_get_error(session, r);
    // A read can be held up by output and a write by input, since the protocol sends messages of
    // its own. Both come back as EAGAIN, without telling the caller the direction.
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    report_session_error("ssl_read", r, kind, sys_errno);
    if (kind == SSL_ERROR_ZERO_RETURN)
        return 0;
    // fatal: the session cannot be used any more, so it is not retried
    errno = sys_errno > 0 && sys_errno != EAGAIN && sys_errno != EINTR ? sys_errno : EPROTO;
    return -2;
}

int ssl_write(struct ssl_st *session, const char *buf, int size)
{
    if (!session) {
        errno = EBADF;
        return -2;
    }
    if (size <= 0)
        return 0;
    SessionGuard guard(session);
    ERR_clear_error();
    int r = SSL_write(session, buf, size);
    if (r == size)
        return r;
    int sys_errno = errno;
    int kind = SSL_get_error(session, r);
    // After EAGAIN the library expects the same data again on the next call, so the caller must
    // keep it unchanged.
    if (r <= 0 && (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE)) {
        errno = EAGAIN;
        return -1;
    }
    report_session_error("ssl_write", r, kind, sys_errno);
    if (r > 0)
        return r;
    errno = sys_errno > 0 && sys_errno != EAGAIN && sys_errno != EINTR ? sys_errno : EPIPE;
    return -2;
}

int ssl_pending(struct ssl_st *session)
{
    if (!session)
        return 0;
    // Counts bytes already decrypted inside the session. A poll on the socket does not show them,
    // so a caller that waits for input needs to ask here first.
    SessionGuard guard(session);
    return SSL_pending(session);
}

int ssl_get_peer_cert(struct ssl_st *session, vbuf_t *cert)
{
    if (cert)
        vbuf_init(cert);
    if (!session)
        return 0;
    X509 *x;
    {
        // The lock is needed only to fetch the certificate. The call returns a reference of our
        // own, so the digest can be computed after the lock is released.
        SessionGuard guard(session);
        x = SSL_get1_peer_certificate(session);
    }
    if (!x)
        return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    int ok = X509_digest(x, EVP_sha1(), md, &n);
    X509_free(x);
    if (!ok)
        return 0;
    if (cert)
        vbuf_appendhex2(cert, (const char *)md, (int)n);
    // Returned with a null cert too, so a caller can simply ask whether the peer showed a
    // certificate.
    return 1;
}

uint64_t ssl_random(void)
{
    library_start();
    uint64_t r = 0;
    if (RAND_bytes((unsigned char *)&r, sizeof r) == 1)
        return r;
    // Never random(): unseeded it gives every process the same numbers.
    // The kernel's generator waits only until it is first seeded.
    size_t got = 0;
    // Continues after a short result or an interrupting signal until all eight bytes are filled.
    while (got < sizeof r) {
        ssize_t n = getrandom((char *)&r + got, sizeof r - got, 0);
        if (n > 0)
            got += (size_t)n;
        else if (n < 0 && errno != EINTR)
            break;
    }
    if (got < sizeof r)
        xlog(XLOG_ERROR, "%s: no random bytes from the system, errno=%d\n", "ssl_random", errno);
    return r;
}

int ssl_random_bytes(void *buf, int size)
{
    if (!buf || size <= 0)
        return 0;
    library_start();
    // The result is turned round from the library's 1 for success to 0, with -1 for failure.
    return RAND_bytes((unsigned char *)buf, size) == 1 ? 0 : -1;
}

} // extern "C"
