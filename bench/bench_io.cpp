// Connection I/O over loopback TCP: bytes echoed through fd_write/xbreadt
// against plain read/write on blocking sockets in the same run, and TLS
// handshakes per second through ssl_new against blocking OpenSSL calls on
// the same contexts.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/ssl.h>

#include "benchutil.h"
#include "io.h"
#include "ssl.h"

namespace {

// The port is left at zero for bind, so the kernel picks a free one and getsockname reads it back.
// One thread can call connect_to and then accept_one, because the kernel completes a loopback
// connection into the listen backlog before anyone accepts it.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, (sockaddr *)&a, len) != 0 || listen(fd, 128) != 0) {
            perror("listen");
            exit(1);
        }
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    int connect_to() const
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
            perror("connect");
            exit(1);
        }
        // Without this, Nagle's algorithm could hold back a small block until earlier data is
        // acknowledged, and the echo figures would measure that wait.
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return s;
    }
    // Blocks until a connection is queued. The caller owns the returned descriptor and closes it.
    int accept_one() const
    {
        int s = accept(fd, nullptr, nullptr);
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return s;
    }
};

// A stream read may return less than was asked for, so this loops: a 16384-byte block arriving as
// 10000 and 6384 bytes takes two passes. End of stream or an error gives false, even part-way
// through a block, and p then holds only the bytes that had arrived.
bool read_full(int fd, char *p, int n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, (size_t)n);
        if (r <= 0)
            return false;
        p += r;
        n -= (int)r;
    }
    return true;
}

// The counterpart of read_full: a short write advances p and goes round again, and false means
// some of the block may already have been sent.
bool write_full(int fd, const char *p, int n)
{
    while (n > 0) {
        ssize_t r = write(fd, p, (size_t)n);
        if (r <= 0)
            return false;
        p += r;
        n -= (int)r;
    }
    return true;
}

// Blocks of `block` bytes per second, echoed by a server thread; the
// client writes from one thread and reads back in another, as a session's
// writer and reader threads do.
double echo_ours(int block)
{
    Listener l;
    int cfd = l.connect_to();
    int sfd = l.accept_one();
    FaxData *server = fd_create();
    fd_fb_create(server, sfd);
    // This thread outlives the single timed runs, which all share one connection. It stops at the
    // first read that yields less than a whole block.
    std::thread echo([&] {
        BUFF *fb = fd_fb_get(server);
        std::vector<char> buf((size_t)block);
        while (xbreadt(fb, buf.data(), block, nullptr) == block)
            if (fd_write(server, buf.data(), block) != 0)
                break;
        fd_fb_release(server, fb);
    });
    FaxData *client = fd_create();
    fd_fb_create(client, cfd);
    std::vector<char> out((size_t)block, 'x'), in((size_t)block);
    double ops = zorvbench::best_of(3, [&](long n) {
        // Writing all n blocks before reading any could deadlock: once the socket buffers fill in
        // both directions, the echo side blocks on its write and stops reading, and so the client
        // blocks too.
        std::thread writer([&] {
            for (long i = 0; i < n; i++)
                fd_write(client, out.data(), block);
        });
        BUFF *fb = fd_fb_get(client);
        // Reading back exactly n blocks leaves nothing in flight for the next run to mistake for
        // its own.
        for (long i = 0; i < n; i++)
            if (xbreadt(fb, in.data(), block, nullptr) != block)
                abort();
        fd_fb_release(client, fb);
        writer.join();
    });
    fd_fb_release(client, client->fb); // the echo thread sees the end
    // The echo thread uses server and block by reference, so it must end before server is released
    // and freed.
    echo.join();
    fd_fb_release(server, server->fb);
    fd_free(client);
    fd_free(server);
    return ops;
}

double echo_plain(int block)
{
    Listener l;
    int cfd = l.connect_to();
    int sfd = l.accept_one();
    std::thread echo([&] {
        std::vector<char> buf((size_t)block);
        while (read_full(sfd, buf.data(), block))
            if (!write_full(sfd, buf.data(), block))
                break;
    });
    std::vector<char> out((size_t)block, 'x'), in((size_t)block);
    double ops = zorvbench::best_of(3, [&](long n) {
        std::thread writer([&] {
            for (long i = 0; i < n; i++)
                write_full(cfd, out.data(), block);
        });
        for (long i = 0; i < n; i++)
            if (!read_full(cfd, in.data(), block))
                abort();
        writer.join();
    });
    // Closing only the write half gives the echo thread's read_full an end of stream. The
    // descriptors stay open until the join, as that thread still uses sfd.
    shutdown(cfd, SHUT_WR);
    echo.join();
    close(cfd);
    close(sfd);
    return ops;
}

// ------------------------------------------------------------- handshakes

std::string make_certificate(const std::string &dir)
{
    // The && chain makes a failure of any step the command's status. -nodes leaves the key
    // unencrypted, so nothing asks for a passphrase, and the localhost subjectAltName matches the
    // name the clients verify.
    std::string cmd = "cd '" + dir +
                      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                      "-nodes -keyout key.pem -out cert.pem -days 1 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost >/dev/null 2>&1 && "
                      "cat cert.pem key.pem > server.pem";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "cannot make a certificate with openssl\n");
        exit(1);
    }
    return dir + "/server.pem";
}

// Each operation is a new TCP connection, a handshake and the teardown, one at a time. Both sides
// loop exactly n times, so the join returns. A failed handshake aborts the program, so it is never
// counted.
double handshakes_ours(sslinfo_t *server_info, sslinfo_t *client_info)
{
    Listener l;
    return zorvbench::best_of(3, [&](long n) {
        std::thread server([&] {
            for (long i = 0; i < n; i++) {
                int fd = l.accept_one();
                struct ssl_st *s = ssl_new(server_info, fd, 0, nullptr, nullptr, nullptr, nullptr);
                if (!s)
                    abort();
                ssl_destroy(s);
                close(fd);
            }
        });
        for (long i = 0; i < n; i++) {
            int fd = l.connect_to();
            struct ssl_st *s = ssl_new(client_info, fd, 1, "localhost", nullptr, nullptr, nullptr);
            if (!s)
                abort();
            ssl_destroy(s);
            close(fd);
        }
        server.join();
    });
}

// The same handshakes with the library's blocking calls and the same
// verification (CA store and host name).
double handshakes_plain(sslinfo_t *server_info, sslinfo_t *client_info)
{
    Listener l;
    return zorvbench::best_of(3, [&](long n) {
        std::thread server([&] {
            for (long i = 0; i < n; i++) {
                int fd = l.accept_one();
                SSL *s = SSL_new(server_info->sslctx);
                SSL_set_fd(s, fd);
                if (SSL_accept(s) != 1)
                    abort();
                SSL_free(s);
                close(fd);
            }
        });
        for (long i = 0; i < n; i++) {
            int fd = l.connect_to();
            SSL *s = SSL_new(client_info->sslctx);
            // The set1 call takes its own reference, so client_info keeps its store.
            SSL_set1_verify_cert_store(s, client_info->castore);
            SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
            SSL_set_tlsext_host_name(s, "localhost");
            // SSL_set_tlsext_host_name only sends the name to the server. This call makes the
            // certificate check compare it.
            SSL_set1_host(s, "localhost");
            SSL_set_fd(s, fd);
            if (SSL_connect(s) != 1)
                abort();
            // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is
            // closed separately.
            SSL_free(s);
            close(fd);
        }
        server.join();
    });
}

} // namespace

int main()
{
    // Writing to a connection the peer has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    for (int block : {64, 1024, 16384}) {
        double ours = echo_ours(block);
        double plain = echo_plain(block);
        std::string what = "echo " + std::to_string(block) + " B blocks, bytes/s";
        // The echo functions return blocks per second, so 1000 blocks of 64 bytes are reported as
        // 64000 bytes/s.
        zorvbench::report(what, ours * block, plain * block, "plain read/write");
    }

    // mkdtemp rewrites this array in place and returns a pointer to it, so dir is valid only as
    // long as templ is.
    char templ[] = "/tmp/bench_io.XXXXXX";
    char *dir = mkdtemp(templ);
    if (!dir)
        return 1;
    std::string pem = make_certificate(dir);
    sslinfo_t *server_info = ssl_init(pem.c_str(), nullptr, nullptr, 0);
    std::string ca = std::string(dir) + "/cert.pem";
    // The self-signed certificate is its own issuer, so the client can use it as the CA file.
    sslinfo_t *client_info = ssl_init(nullptr, nullptr, ca.c_str(), 0);
    if (!server_info || !client_info)
        return 1;
    double ours = handshakes_ours(server_info, client_info);
    double plain = handshakes_plain(server_info, client_info);
    zorvbench::report("TLS handshakes/s (ssl_new)", ours, plain, "blocking OpenSSL");
    // Both handshake measurements use these contexts, so they are freed only after the second.
    sslinfo_free(server_info);
    sslinfo_free(client_info);
    std::string rm = std::string("rm -rf '") + dir + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
