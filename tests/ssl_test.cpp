// ctest-labels: tsan
// TLS contexts and sessions against openssl s_server and s_client, with
// certificates made for the run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "io.h"
#include "log.h"
#include "logcapture.h"
#include "ssl.h"
#include "tcp.h"
#include "testutil.h"
#include "vbuf.h"

// The library's generator, made to fail on request: a machine without
// entropy for it.
namespace {
// Atomic because the library may ask for random bytes on any thread that runs a session, while a
// test sets the switch.
std::atomic<bool> rand_bytes_fails{false};
}

// A definition in the test program is found before the one in the shared library, so the library's
// own calls through the dynamic linker can be made to fail as well.
extern "C" int RAND_bytes(unsigned char *buf, int num)
{
    using fn_t = int (*)(unsigned char *, int);
    // RTLD_NEXT looks past this program, otherwise the lookup would find this very function and
    // recurse. The static is initialised once, also when several threads arrive together.
    static fn_t real = (fn_t)dlsym(RTLD_NEXT, "RAND_bytes");
    if (rand_bytes_fails)
        return 0;
    return real(buf, num);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zorvtest::ChildProcess;

// Measured on the steady clock, so that a change of the system time during a test does not distort
// a duration.
long ms_since(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Two CAs; a server certificate for localhost, good.test, other.test and
// 127.0.0.1 and a client certificate, both from the first CA; a client
// certificate from the second CA; broken and protected key files.
struct Certs {
    zorvtest::TempDir dir;
    std::string client_fp; // SHA-1, upper-case hex without colons
    std::string server_fp;
    // Stays false unless the script ran to its last line; NEED_CERTS checks it before a test uses
    // any of the files.
    bool ok = false;
    std::string path(const char *name) const { return dir.file(name); }

    Certs()
    {
        // set -e stops at the first command that fails, so "generated" is printed only if
        // everything before it worked. A .pem made by mk holds the certificate followed by its
        // key, which lets one file name serve for both; certonly.pem lacks the key and
        // mismatch.pem pairs the server's certificate with the client's key.
        const char *script = R"(set -e
cat > srv.ext <<EOF
basicConstraints=CA:FALSE
subjectAltName=DNS:localhost,DNS:good.test,DNS:other.test,IP:127.0.0.1
extendedKeyUsage=serverAuth
EOF
cat > cli.ext <<EOF
basicConstraints=CA:FALSE
extendedKeyUsage=clientAuth
EOF
for ca in ca ca2; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout $ca.key -out $ca.pem -days 2 -subj "/CN=Zorv Test $ca" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
done
mk() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout $1.key -out $1.csr -subj "/CN=$4"
  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial \
    -out $1.crt -days 2 -extfile $3
  cat $1.crt $1.key > $1.pem
}
mk server ca srv.ext localhost
mk client ca cli.ext client
mk client2 ca2 cli.ext client2
openssl pkey -in server.key -aes256 -passout pass:s3cret -out server_enc.key
cat server.crt server_enc.key > server_enc.pem
cp server.crt certonly.pem
cat server.crt client.key > mismatch.pem
openssl x509 -in client.crt -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' > client.fp
openssl x509 -in server.crt -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' > server.fp
echo generated
)";
        zorvtest::write_file(dir.file("gen.sh"), script);
        int status = -1;
        // Errors go to gen.err, not into the output that is searched, and NEED_CERTS shows that
        // file when something went wrong.
        std::string out =
            zorvtest::run_command("cd '" + dir.path() + "' && sh gen.sh 2>gen.err", &status);
        ok = status == 0 && out.find("generated") != std::string::npos;
        client_fp = zorvtest::read_file(dir.file("client.fp"));
        server_fp = zorvtest::read_file(dir.file("server.fp"));
        // The fingerprint files end in a line end that the values to compare with do not have. The
        // check for empty keeps back() from being called when a file was not written.
        while (!client_fp.empty() && client_fp.back() == '\n')
            client_fp.pop_back();
        while (!server_fp.empty() && server_fp.back() == '\n')
            server_fp.pop_back();
    }
};

// Generated at the first call and shared by the tests from then on, since making the keys for
// every test would be slow. Initialisation of a local static is also protected against two
// threads.
const Certs &certs()
{
    static Certs c;
    return c;
}

// A macro and not a function, because ASSERT_TRUE only returns from the function it stands in; in
// a helper the test would run on without certificates.
#define NEED_CERTS()                                                                        \
    ASSERT_TRUE(certs().ok) << zorvtest::read_file(certs().path("gen.err"))

// The connect function takes the port as text in a vbuf_t; this holds that text and frees it at
// the end of the scope.
struct Port {
    vbuf_t v;
    explicit Port(int port)
    {
        vbuf_init0(&v);
        vbuf_appendint(&v, port);
    }
    ~Port() { vbuf_freeptr(&v); }
    const vbuf_t *get() const { return &v; }
};

// openssl s_server on a free loopback port, one connection, retried when
// another program took the port first.
struct SServer {
    ChildProcess proc;
    int port = -1;
    std::string log;
    bool start(const std::vector<std::string> &extra)
    {
        // Numbers the log files, so that output of an earlier server cannot satisfy a later wait
        // for "ACCEPT".
        static std::atomic<int> seq{0};
        log = certs().path(("s_server." + std::to_string(seq++) + ".log").c_str());
        // Between finding a free port and s_server binding it another process can take it, so a
        // server that does not report readiness is stopped and tried on a new port, up to five
        // times. A process that cannot be started at all is not retried.
        for (int attempt = 0; attempt < 5; attempt++) {
            port = zorvtest::free_tcp_port();
            // -naccept 1 ends s_server after one connection, which is why a test starts a new
            // server for every case.
            std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                             "127.0.0.1:" + std::to_string(port), "-naccept", "1",
                                             "-cert", certs().path("server.pem"), "-key",
                                             certs().path("server.pem")};
            argv.insert(argv.end(), extra.begin(), extra.end());
            if (!proc.start(argv, log))
                return false;
            // s_server prints ACCEPT once it is listening; connecting before that could be
            // refused.
            if (proc.wait_for_output("ACCEPT", 5000))
                return true;
            proc.stop();
        }
        return false;
    }
    std::string output() const { return proc.output(); }
};

// A TLS client connection of ours: the session on a connection object.
struct Client {
    FaxData *FD = fd_create();
    vbuf_t version;
    // Remains 0 when the TCP connection fails, so a test sees a failed connect and a failed
    // handshake the same way.
    int ok = 0;
    Client(sslinfo_t *info, int port, const char *host, zorv_func_stop_t stop = nullptr,
           void *obj = nullptr)
    {
        // Comes before the early return below, because the destructor frees this buffer in either
        // case.
        vbuf_init0(&version);
        Port p(port);
        int fd = tcp_make_connection_unblocked("127.0.0.1", p.get(), nullptr, 0, nullptr, nullptr, 5,
                                               nullptr, nullptr);
        if (fd < 0)
            return;
        fd_fb_create(FD, fd);
        // The 1 asks for the client side. host is the name the certificate is checked against and
        // the name sent to the server; stop and obj let a test break off the handshake.
        ok = fd_ssl_new(FD, info, 1, host, &version, stop, obj);
    }
    ~Client()
    {
        // Gives up the connection's handle before the object that holds it; the peer sees the end
        // of the connection here.
        fd_fb_release(FD, FD->fb);
        fd_free(FD);
        vbuf_freeptr(&version);
    }
    std::string ver() const { return vbuf_notnull(&version); }
};

// A loopback listening socket for our own server sessions.
struct Listen {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Listen()
    {
        // The port is left at zero, so the kernel picks a free one at bind and getsockname reads
        // it back. Connections are accepted into the queue from listen on, even before anyone
        // calls accept_one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, (sockaddr *)&a, len);
        listen(fd, 8);
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~Listen() { close(fd); }
    int accept_one(int timeout_ms = 5000) const
    {
        // Polls before accepting, so that a peer that never connects costs the timeout and returns
        // -1 instead of blocking the test for good.
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return -1;
        return accept(fd, nullptr, nullptr);
    }
};

std::vector<std::string> s_client_args(int port, const std::vector<std::string> &extra)
{
    // -ign_eof keeps s_client from leaving as soon as its standard input ends, which would close
    // the session before the test has used it.
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(port), "-ign_eof",
                                     "-servername", "localhost"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// The stop callback for handshakes. obj must point to a std::atomic<bool> that outlives the call,
// because another thread sets it meanwhile.
int stop_when_set(const void *obj)
{
    return ((const std::atomic<bool> *)obj)->load();
}

// ------------------------------------------------------------- contexts

TEST(SslVersion, ByName)
{
    // Names are matched exactly: lower case, unknown, empty and null all give 0. "TLS" alone means
    // the same as "TLS1". The numbers are the protocol versions as TLS itself writes them, 0x303
    // for TLS 1.2.
    const struct {
        const char *name;
        int version;
    } cases[] = {{"SSL3", 0x300},   {"TLS", 0x301},    {"TLS1", 0x301}, {"TLS1_1", 0x302},
                 {"TLS1_2", 0x303}, {"TLS1_3", 0x304}, {"tls1_2", 0},   {"TLS1_4", 0},
                 {"", 0},           {nullptr, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(ssl_version_by_name(c.name), c.version) << (c.name ? c.name : "NULL");
}

TEST(SslInit, KeyFilesPassPhrasesAndCaFiles)
{
    NEED_CERTS();
    const std::string missing = certs().path("missing.pem");
    const struct {
        const char *name;
        // An empty string here and in cafile is turned into a null pointer for the call, which is
        // how ssl_init is told that there is no such file.
        std::string keyfile; // "" for none
        const char *password;
        std::string cafile;
        // A context is made only if everything named could be used: an unreadable key, a key that
        // does not fit the certificate, or a CA file that exists but holds no certificate each
        // give null and no half-configured context.
        bool ok;
    } cases[] = {
        {"chain and key", certs().path("server.pem"), nullptr, "", true},
        {"with CA file", certs().path("server.pem"), nullptr, certs().path("ca.pem"), true},
        {"client without certificate", "", nullptr, "", true},
        {"missing key file", missing, nullptr, "", false},
        {"certificate without key", certs().path("certonly.pem"), nullptr, "", false},
        {"key of another certificate", certs().path("mismatch.pem"), nullptr, "", false},
        {"protected key, right pass phrase", certs().path("server_enc.pem"), "s3cret", "", true},
        {"protected key, wrong pass phrase", certs().path("server_enc.pem"), "wrong", "", false},
        {"protected key, no pass phrase", certs().path("server_enc.pem"), nullptr, "", false},
        {"missing CA file", certs().path("server.pem"), nullptr, missing, false},
        {"CA file without certificates", certs().path("server.pem"), nullptr,
         certs().path("srv.ext"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sslinfo_t *info = ssl_init(c.keyfile.empty() ? nullptr : c.keyfile.c_str(), c.password,
                                   c.cafile.empty() ? nullptr : c.cafile.c_str(), 0x303);
        EXPECT_EQ(info != nullptr, c.ok);
        if (info) {
            EXPECT_EQ(info->min_proto, 0x303);
            if (!c.cafile.empty()) {
                EXPECT_EQ(std::string(info->caname), c.cafile);
                struct stat st;
                stat(c.cafile.c_str(), &st);
                // The context remembers the CA file's modification time; it is what a later
                // session start can compare with to notice a replaced file.
                EXPECT_EQ(info->current, st.st_mtime);
            } else {
                EXPECT_EQ(info->caname, nullptr);
            }
        }
        // Also reached with null for the refused cases, so sslinfo_free has to accept it, as the
        // call after the loop checks once more.
        sslinfo_free(info);
    }
    sslinfo_free(nullptr);
}

TEST(SslInit, RelativeNamesAreFoundBelowTheBaseDirectory)
{
    NEED_CERTS();
    // With this set, a bare file name is looked up in the certificates' directory.
    setenv("ZORVDIR", certs().dir.path().c_str(), 1);
    sslinfo_t *info = ssl_init("server.pem", nullptr, "ca.pem", 0);
    ASSERT_NE(info, nullptr);
    // The full path is kept and not the name given, so that later reads of the file do not depend
    // on the variable, which is removed again below.
    EXPECT_EQ(std::string(info->caname), certs().path("ca.pem"));
    sslinfo_free(info);
    EXPECT_EQ(ssl_init("missing.pem", nullptr, nullptr, 0), nullptr);
    unsetenv("ZORVDIR");
}

// ------------------------------------------------- our client, s_server

TEST(TlsClient, VerifiesTheServerAgainstCaAndName)
{
    NEED_CERTS();
    const struct {
        const char *name;
        std::vector<std::string> server_args;
        const char *cafile; // nullptr: the system's trust store
        const char *host;
        int min_proto;
        bool ok;
        // Only the start is compared, as the cipher named behind it depends on what the two sides
        // agree on.
        const char *version; // prefix of the version text
    } cases[] = {
        {"verified by the CA file", {}, "ca.pem", "localhost", 0, true, "TLSv1.3: TLS_"},
        {"IP address checked", {}, "ca.pem", "127.0.0.1", 0, true, "TLSv1.3: "},
        {"wrong host name refused", {}, "ca.pem", "wrong.test", 0, false, ""},
        {"unknown CA refused", {}, "ca2.pem", "localhost", 0, false, ""},
        {"not in the system store", {}, nullptr, "localhost", 0, false, ""},
        {"minimum protocol enforced", {"-tls1_2"}, "ca.pem", "localhost", 0x304, false, ""},
        {"TLS 1.2 when allowed", {"-tls1_2"}, "ca.pem", "localhost", 0x303, true, "TLSv1.2: ECDHE-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SServer server;
        std::vector<std::string> args = c.server_args;
        // The reversed answer proves that data went through the server and back, which an echo on
        // our own side could not imitate.
        args.push_back("-rev"); // answers each line reversed
        ASSERT_TRUE(server.start(args)) << server.output();
        sslinfo_t *info = ssl_init(nullptr, nullptr,
                                   c.cafile ? certs().path(c.cafile).c_str() : nullptr, c.min_proto);
        ASSERT_NE(info, nullptr);
        {
            // The inner scope ends the client's connection before the context is freed below.
            Client client(info, server.port, c.host);
            EXPECT_EQ(client.ok, c.ok ? 1 : 0) << server.output();
            EXPECT_EQ(client.FD->fb->ssl != nullptr, c.ok);
            if (client.ok) {
                EXPECT_EQ(client.ver().rfind(c.version, 0), 0u) << client.ver();
                vbuf_t fp;
                vbuf_init0(&fp);
                EXPECT_EQ(ssl_get_peer_cert(client.FD->fb->ssl, &fp), 1);
                // Compared with the fingerprint that the openssl command computed, so the hash and
                // its upper-case form are checked against an independent source.
                EXPECT_EQ(std::string(vbuf_notnull(&fp)), certs().server_fp);
                EXPECT_EQ(fd_write(client.FD, "hello over tls\n", -1), 0);
                deadline_t d;
                deadline_init(50, &d);
                // "hello over tls" has 14 characters: the line end is neither counted nor stored.
                // The buffer that held the fingerprint is reused, and the line must replace it.
                EXPECT_EQ(fd_read_vbuf(client.FD, &fp, &d), 14);
                EXPECT_STREQ(vbuf_notnull(&fp), "slt revo olleh");
                vbuf_freeptr(&fp);
            }
        }
        sslinfo_free(info);
    }
}

TEST(TlsClient, SendsTheServerName)
{
    NEED_CERTS();
    for (const char *host : {"good.test", "other.test"}) {
        SCOPED_TRACE(host);
        SServer server;
        // -servername_fatal makes s_server break off the handshake when the client sends a name
        // other than good.test. The certificate also lists other.test, so the second run can only
        // fail through the server's refusal, which shows that the name was really sent.
        ASSERT_TRUE(server.start({"-rev", "-servername", "good.test", "-servername_fatal", "-cert2",
                                  certs().path("server.pem"), "-key2",
                                  certs().path("server.pem")}))
            << server.output();
        sslinfo_t *info = ssl_init(nullptr, nullptr, certs().path("ca.pem").c_str(), 0);
        {
            Client client(info, server.port, host);
            bool good = !strcmp(host, "good.test");
            EXPECT_EQ(client.ok, good ? 1 : 0); // the server refuses other names
        }
        // s_server writes its report out when the connection has ended
        server.proc.wait(3000);
        {
            // Checked for both hosts: the report names what the client sent even if the server
            // then refused it.
            EXPECT_NE(server.output().find(std::string("Hostname in TLS extension: \"") + host),
                      std::string::npos)
                << server.output();
        }
        sslinfo_free(info);
    }
}

// ------------------------------------------------- our server, s_client

TEST(TlsServer, ClientCertificatesAndProtocols)
{
    NEED_CERTS();
    // Giving a CA file to a server context turns on the demand for a client certificate: none at
    // all and one from the second CA are both refused. Without a CA file no certificate is
    // requested.
    const struct {
        const char *name;
        const char *cafile;
        int min_proto;
        std::vector<std::string> client_args;
        bool ok;
        bool has_cert;
    } cases[] = {
        {"client certificate fingerprint", "ca.pem", 0,
         {"-cert", certs().path("client.pem"), "-key", certs().path("client.pem")}, true, true},
        {"client without certificate refused", "ca.pem", 0, {}, false, false},
        {"client certificate of another CA refused", "ca.pem", 0,
         {"-cert", certs().path("client2.pem"), "-key", certs().path("client2.pem")}, false, false},
        {"no CA file, no certificate asked", nullptr, 0, {}, true, false},
        {"minimum protocol enforced", nullptr, 0x304, {"-tls1_2"}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sslinfo_t *info = ssl_init(certs().path("server.pem").c_str(), nullptr,
                                   c.cafile ? certs().path(c.cafile).c_str() : nullptr, c.min_proto);
        ASSERT_NE(info, nullptr);
        Listen l;
        ChildProcess peer;
        static int seq = 0;
        std::string log = certs().path(("s_client." + std::to_string(seq++) + ".log").c_str());
        // The listening socket exists already, so s_client can connect at once and waits in the
        // queue until accept_one takes it.
        ASSERT_TRUE(peer.start(s_client_args(l.port, c.client_args), log));
        int fd = l.accept_one();
        ASSERT_GE(fd, 0);
        FaxData *FD = fd_create();
        fd_fb_create(FD, fd);
        vbuf_t ver, fp;
        vbuf_init0(&ver);
        vbuf_init0(&fp);
        // The 0 asks for the server side, which has no host name to check. The handshake runs in
        // this thread while s_client, a separate process, does its half.
        EXPECT_EQ(fd_ssl_new(FD, info, 0, nullptr, &ver, nullptr, nullptr), c.ok ? 1 : 0)
            << peer.output();
        if (c.ok) {
            // A session without a client certificate returns 0 and leaves the fingerprint empty.
            EXPECT_EQ(ssl_get_peer_cert(FD->fb->ssl, &fp), c.has_cert ? 1 : 0);
            EXPECT_EQ(std::string(vbuf_notnull(&fp)), c.has_cert ? certs().client_fp : "");
            EXPECT_EQ(fd_write(FD, "greetings from the gateway\n", -1), 0);
            EXPECT_TRUE(peer.wait_for_output("greetings from the gateway", 3000)) << peer.output();
        }
        fd_fb_release(FD, FD->fb); // the client sees the end and leaves
        fd_free(FD);
        peer.wait(3000);
        vbuf_freeptr(&ver);
        vbuf_freeptr(&fp);
        sslinfo_free(info);
    }
}

// A CA file replaced on disk is loaded again at the next session start, and
// a CA taken out of it is no longer trusted.
TEST(TlsServer, CaFileReloadedWhenItChanges)
{
    NEED_CERTS();
    zorvtest::TempDir dir;
    const std::string cafile = dir.file("trusted.pem");
    // Puts a CA file in place the way an administrator's tool would: written under another name
    // and renamed over the old one, so that no reader meets a half-written file.
    auto install = [&](const char *from, int shift) {
        std::string tmp = cafile + ".new";
        ASSERT_TRUE(zorvtest::write_file(tmp, zorvtest::read_file(certs().path(from))));
        timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        // The file time has to differ from the one the context remembers. Whole steps of 10 and 20
        // seconds make that certain even when the steps run within the same second.
        times[0].tv_sec += shift;
        times[1] = times[0];
        // Set before the rename, so the file never appears under its final name with another time.
        // times[0] is the access time and times[1] the modification time.
        utimensat(AT_FDCWD, tmp.c_str(), times, 0);
        ASSERT_EQ(rename(tmp.c_str(), cafile.c_str()), 0);
    };
    install("ca2.pem", 0);
    sslinfo_t *info = ssl_init(certs().path("server.pem").c_str(), nullptr, cafile.c_str(), 0);
    ASSERT_NE(info, nullptr);
    const struct {
        const char *trusted; // CA file content before the session (nullptr: unchanged)
        int shift;
        bool ok;
    } steps[] = {{nullptr, 0, false}, {"ca.pem", 10, true}, {nullptr, 0, true}, {"ca2.pem", 20, false}};
    // The client's certificate comes from the first CA. The context starts with ca2.pem and
    // refuses it, accepts it once ca.pem is installed, still accepts it with the file unchanged,
    // and refuses it again after ca2.pem returns. The context itself is never rebuilt by the test.
    for (const auto &s : steps) {
        SCOPED_TRACE(s.trusted ? s.trusted : "unchanged");
        if (s.trusted)
            install(s.trusted, s.shift);
        Listen l;
        ChildProcess peer;
        ASSERT_TRUE(peer.start(s_client_args(l.port, {"-cert", certs().path("client.pem"), "-key",
                                                      certs().path("client.pem")}),
                               dir.file("s_client.log")));
        int fd = l.accept_one();
        ASSERT_GE(fd, 0);
        // Uses the session function directly on the descriptor. Destroying the session does not
        // close the socket, so the test does that itself, also when the result is null.
        struct ssl_st *session = ssl_new(info, fd, 0, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(session != nullptr, s.ok);
        ssl_destroy(session);
        close(fd);
        peer.wait(3000);
    }
    sslinfo_free(info);
}

// ------------------------------------------------ handshakes that stall

TEST(TlsHandshake, SilentPeersAreGivenUpOn)
{
    NEED_CERTS();
    sslinfo_t *server_info = ssl_init(certs().path("server.pem").c_str(), nullptr, nullptr, 0);
    sslinfo_t *client_info = ssl_init(nullptr, nullptr, certs().path("ca.pem").c_str(), 0);
    ASSERT_NE(server_info, nullptr);
    ASSERT_NE(client_info, nullptr);

    struct Outcome {
        bool null = false;
        long took = 0;
    };
    // our server, a peer that connects and says nothing: after the limit,
    // or about a second after the stop callback asks
    auto silent_client = [&](bool with_stop, Outcome *out) {
        // The listener, the silent client and the stop flag are local to the lambda, so the four
        // runs share nothing but the two contexts.
        Listen l;
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)l.port);
        connect(c, (sockaddr *)&a, sizeof a);
        int fd = l.accept_one();
        std::atomic<bool> stop{false};
        // Started in either case to keep the code the same; without a stop it ends at once.
        std::thread stopper([&] {
            if (with_stop) {
                std::this_thread::sleep_for(500ms);
                stop = true;
            }
        });
        auto t0 = Clock::now();
        struct ssl_st *s = ssl_new(server_info, fd, 0, nullptr, nullptr,
                                   with_stop ? stop_when_set : nullptr, &stop);
        out->took = ms_since(t0);
        out->null = s == nullptr;
        // Joined before the lambda returns, since the thread writes to the local stop flag.
        stopper.join();
        ssl_destroy(s);
        close(fd);
        close(c);
    };
    // our client, a server that accepts and never answers
    auto silent_server = [&](bool with_stop, Outcome *out) {
        Listen l;
        std::atomic<bool> stop{false};
        std::thread stopper([&] {
            if (with_stop) {
                std::this_thread::sleep_for(500ms);
                stop = true;
            }
        });
        auto t0 = Clock::now();
        // Nobody accepts this connection. The kernel completes it into the listener's queue, so
        // the connect succeeds and the client then waits for a TLS answer that does not come.
        Client client(client_info, l.port, "localhost", with_stop ? stop_when_set : nullptr, &stop);
        out->took = ms_since(t0);
        out->null = client.ok == 0;
        stopper.join();
    };
    // One slot per thread, read only after the joins, so no lock is needed. Run side by side, the
    // four cases take about as long as the longest of them.
    Outcome o[4];
    std::thread t1(silent_client, false, &o[0]);
    std::thread t2(silent_client, true, &o[1]);
    std::thread t3(silent_server, false, &o[2]);
    std::thread t4(silent_server, true, &o[3]);
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    for (int i : {0, 2}) {
        SCOPED_TRACE(i == 0 ? "server, no stop" : "client, no stop");
        EXPECT_TRUE(o[i].null);
        // Allows 100 ms below the limit for rounding and 3 seconds above it for a loaded machine.
        EXPECT_GE(o[i].took, SSL_HANDSHAKE_SECS * 1000 - 100);
        EXPECT_LT(o[i].took, SSL_HANDSHAKE_SECS * 1000 + 3000);
    }
    for (int i : {1, 3}) {
        SCOPED_TRACE(i == 1 ? "server, stopped" : "client, stopped");
        EXPECT_TRUE(o[i].null);
        EXPECT_GE(o[i].took, 450);
        // The flag is set at 500 ms. The handshake has to notice it within the next 1500 ms, well
        // ahead of its own limit.
        EXPECT_LT(o[i].took, 500 + 1500);
    }
    sslinfo_free(server_info);
    sslinfo_free(client_info);
}

// ------------------------------------------ both ends of ours, threads

// One reading and one writing thread on each end of a session at the same
// time, the receiving ends slow: every byte arrives in order.
TEST(TlsSession, ConcurrentReaderAndWriterMoveEveryByte)
{
    NEED_CERTS();
    sslinfo_t *server_info = ssl_init(certs().path("server.pem").c_str(), nullptr, nullptr, 0);
    sslinfo_t *client_info = ssl_init(nullptr, nullptr, certs().path("ca.pem").c_str(), 0);
    ASSERT_NE(server_info, nullptr);
    Listen l;
    FaxData *server = fd_create();
    int server_ok = 0;
    // Both halves of a handshake wait for each other, and the Client constructor returns only when
    // its half is done, so the server's half needs a thread of its own.
    std::thread accepter([&] {
        int fd = l.accept_one();
        fd_fb_create(server, fd);
        server_ok = fd_ssl_new(server, server_info, 0, nullptr, nullptr, nullptr, nullptr);
    });
    Client client(client_info, l.port, "localhost");
    // Must come before server_ok and server are read here; the join makes the other thread's
    // writes visible.
    accepter.join();
    ASSERT_EQ(client.ok, 1);
    ASSERT_EQ(server_ok, 1);

    const int frames = 300;
    auto frame = [](char who, int i) {
        std::string f = std::string(1, who) + std::to_string(i) + ":";
        // The length runs from 2000 to 4999 and the letter changes from frame to frame: frame 100
        // has 3700 % 3000 = 700 more than 2000, so 2700 letters, here w. A lost, doubled or
        // swapped frame therefore cannot match the one expected.
        f.append(2000 + (size_t)(i * 37) % 3000, (char)('a' + i % 26));
        return f + "\n";
    };
    auto writer = [&](FaxData *FD, char who, int *failures) {
        for (int i = 0; i < frames; i++) {
            std::string f = frame(who, i);
            if (fd_write(FD, f.data(), (int)f.size()) != 0)
                ++*failures;
        }
    };
    auto reader = [&](FaxData *FD, char who, int *mismatches) {
        vbuf_t line;
        vbuf_init0(&line);
        for (int i = 0; i < frames; i++) {
            deadline_t d;
            deadline_init(200, &d);
            int r = fd_read_vbuf(FD, &line, &d);
            std::string want = frame(who, i);
            // Reading a line drops its line end, so the expected text loses its own.
            want.pop_back();
            if (r < 0 || want != vbuf_notnull(&line))
                ++*mismatches;
            // Six short pauses, at frames 0, 50 and so on up to 250, let the writer run ahead so
            // that data piles up in the session.
            if (i % 50 == 0)
                std::this_thread::sleep_for(20ms); // a slow reader now and then
        }
        vbuf_freeptr(&line);
    };
    // A counter for each thread, added up only after the joins. The letters cross over: what the
    // client writes as c is read on the server, and s goes the other way.
    int wf1 = 0, wf2 = 0, m1 = 0, m2 = 0;
    std::thread a(writer, client.FD, 'c', &wf1);
    std::thread b(writer, server, 's', &wf2);
    std::thread c(reader, server, 'c', &m1);
    std::thread d(reader, client.FD, 's', &m2);
    a.join();
    b.join();
    c.join();
    d.join();
    EXPECT_EQ(wf1 + wf2, 0);
    EXPECT_EQ(m1, 0);
    EXPECT_EQ(m2, 0);

    // the peer closes: reads end with -2, not a retry until the deadline
    fd_fb_release(client.FD, client.FD->fb);
    // An empty handle takes the place of the one just released, because the Client destructor will
    // release FD->fb once more at the end of the test.
    fd_fb_create(client.FD, -1);
    vbuf_t v;
    vbuf_init0(&v);
    deadline_t dl;
    deadline_init(100, &dl);
    auto t0 = Clock::now();
    // -2 stands for the end of the connection, and the time check below shows that it was reported
    // promptly.
    EXPECT_EQ(fd_read_vbuf(server, &v, &dl), -2);
    EXPECT_LT(ms_since(t0), 5000);
    vbuf_freeptr(&v);
    fd_fb_release(server, server->fb);
    fd_free(server);
    sslinfo_free(server_info);
    sslinfo_free(client_info);
}

// A write far larger than the socket buffers to a peer that reads slowly:
// the session refuses it again and again until the peer has room, and
// every byte arrives.
TEST(TlsSession, LargeWriteToASlowReader)
{
    NEED_CERTS();
    sslinfo_t *server_info = ssl_init(certs().path("server.pem").c_str(), nullptr, nullptr, 0);
    sslinfo_t *client_info = ssl_init(nullptr, nullptr, certs().path("ca.pem").c_str(), 0);
    Listen l;
    FaxData *server = fd_create();
    int server_ok = 0;
    std::thread accepter([&] {
        int fd = l.accept_one();
        // Small buffers on both ends make the sender run into a full socket soon, whatever sizes
        // the system would choose by itself.
        int small = 32768;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        fd_fb_create(server, fd);
        server_ok = fd_ssl_new(server, server_info, 0, nullptr, nullptr, nullptr, nullptr);
    });
    Client client(client_info, l.port, "localhost");
    accepter.join();
    ASSERT_EQ(client.ok, 1);
    ASSERT_EQ(server_ok, 1);
    int small = 32768;
    setsockopt(client.FD->fb->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    std::string payload(6 << 20, '\0');
    // The pattern repeats every 241 bytes and shifts by one with each 64 KiB block. Since 241 does
    // not divide 65536, a block that is missing, repeated or moved gives different bytes.
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (char)(i % 241 + i / 65536);
    std::string got;
    std::thread slow([&] {
        // Takes a hold on the handle for the whole loop and reads raw bytes from it, as the
        // payload is not made of lines.
        BUFF *fb = fd_fb_get(server);
        std::vector<char> buf(20000);
        while (got.size() < payload.size()) {
            deadline_t d;
            deadline_init(100, &d);
            // Asks for no more than what is still due, so the last read does not wait for bytes
            // that will never come.
            int want = (int)std::min(buf.size(), payload.size() - got.size());
            int r = xbreadt(fb, buf.data(), want, &d);
            // An error or a timeout ends the loop, and the comparison of sizes after the join then
            // fails the test.
            if (r <= 0)
                break;
            got.append(buf.data(), (size_t)r);
            // Reads of at most 20000 bytes mean at least 315 rounds for the 6 MiB, each with this
            // pause, so the writer is held up again and again.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        fd_fb_release(server, fb);
    });
    EXPECT_EQ(fd_write(client.FD, payload.data(), (int)payload.size()), 0);
    slow.join();
    EXPECT_EQ(got.size(), payload.size());
    // EXPECT_TRUE on purpose: EXPECT_EQ would print both strings, megabytes of them, on a
    // mismatch.
    EXPECT_TRUE(got == payload);
    fd_fb_release(server, server->fb);
    fd_free(server);
    sslinfo_free(server_info);
    sslinfo_free(client_info);
}

TEST(TlsSession, PeerGoneIsAnErrorNotASignal)
{
    NEED_CERTS();
    sslinfo_t *server_info = ssl_init(certs().path("server.pem").c_str(), nullptr, nullptr, 0);
    sslinfo_t *client_info = ssl_init(nullptr, nullptr, certs().path("ca.pem").c_str(), 0);
    Listen l;
    FaxData *server = fd_create();
    int server_ok = 0;
    std::thread accepter([&] {
        int fd = l.accept_one();
        fd_fb_create(server, fd);
        server_ok = fd_ssl_new(server, server_info, 0, nullptr, nullptr, nullptr, nullptr);
    });
    Client client(client_info, l.port, "localhost");
    accepter.join();
    ASSERT_EQ(client.ok, 1);
    ASSERT_EQ(server_ok, 1);
    fd_fb_release(server, server->fb);
    // Under the default action a write to the closed connection that raised SIGPIPE would kill the
    // program, so merely reaching the check below is part of the result.
    signal(SIGPIPE, SIG_DFL); // a signal would end the test program here
    std::string frame(100000, 'z');
    int r = 0;
    // The first writes can still succeed, because the kernel takes the data before it learns that
    // the peer is gone. The pause gives that news time to arrive, and the loop stops at the first
    // failure.
    for (int i = 0; i < 10 && r == 0; i++) {
        r = fd_write(client.FD, frame.data(), (int)frame.size());
        std::this_thread::sleep_for(20ms);
    }
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(r, -1);
    fd_free(server);
    sslinfo_free(server_info);
    sslinfo_free(client_info);
}

// ------------------------------------------------------------- STARTTLS

void send_all(int fd, const std::string &s)
{
    // send may take only part of the data, so it is repeated from where it stopped. An error ends
    // the function quietly, as the peer may have closed on purpose.
    size_t off = 0;
    while (off < s.size()) {
        ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (r <= 0)
            return;
        off += (size_t)r;
    }
}

// Bytes a peer sends in plain text behind its STARTTLS (or behind the
// server's go-ahead) are not read as if they had come over TLS: the upgrade
// is refused while any of them wait in the handle.
TEST(StartTls, PlainTextAheadOfTheHandshakeRefusesTheUpgrade)
{
    NEED_CERTS();
    sslinfo_t *server_info = ssl_init(certs().path("server.pem").c_str(), nullptr, nullptr, 0);
    sslinfo_t *client_info = ssl_init(nullptr, nullptr, certs().path("ca.pem").c_str(), 0);
    ASSERT_NE(server_info, nullptr);
    ASSERT_NE(client_info, nullptr);
    const struct {
        const char *name;
        bool we_serve; // our end answers STARTTLS; else it sent STARTTLS
        // Sent with one call, so a second line usually arrives together with the first and is
        // already in our handle when the first line has been read.
        std::string plain; // what the peer sends before its handshake
        bool ok;
    } cases[] = {
        {"client pipelines a command", true, "STARTTLS\r\nRCPT TO:<x>\r\n", false},
        {"client waits for the answer", true, "STARTTLS\r\n", true},
        {"server pipelines a reply", false, "220 Ready to start TLS\r\n250 injected\r\n", false},
        {"server answers alone", false, "220 Ready to start TLS\r\n", true},
    };
    zorvtest::LogCapture logs(XLOG_WARNING);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Listen l;
        int dialer = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)l.port);
        // Succeeds before accept_one runs, because the kernel completes the connection into the
        // listener's queue; one thread can therefore hold both ends.
        ASSERT_EQ(connect(dialer, (sockaddr *)&a, sizeof a), 0);
        int accepted = l.accept_one();
        ASSERT_GE(accepted, 0);
        // The end that accepted is ours when we serve and the scripted peer's when we are the
        // client, so the TCP roles match the TLS roles.
        int ours = c.we_serve ? accepted : dialer;
        int peer = c.we_serve ? dialer : accepted;

        // the scripted peer: plain text, then (a client waits for the
        // answer first) its side of the handshake and one line over TLS
        std::thread script([&] {
            send_all(peer, c.plain);
            if (c.we_serve) {
                // One byte at a time up to the line end, so that nothing behind the answer is
                // taken away from the handshake.
                char ch;
                while (recv(peer, &ch, 1, 0) == 1 && ch != '\n') {
                }
            }
            // The peer takes the role opposite to ours: a client with a host to check when we
            // serve, a server otherwise. Where our end refuses the upgrade this handshake fails
            // and s is null.
            struct ssl_st *s = ssl_new(c.we_serve ? client_info : server_info, peer, c.we_serve,
                                       c.we_serve ? "localhost" : nullptr, nullptr, nullptr,
                                       nullptr);
            if (s) {
                ssl_write(s, "over tls\n", 9);
                pollfd p = {peer, POLLIN, 0};
                // Keeps the connection open until our end has read the line; the event that ends
                // the wait is our closing.
                poll(&p, 1, 5000); // until our end closes
            }
            ssl_destroy(s);
            close(peer);
        });

        FaxData *FD = fd_create();
        fd_fb_create(FD, ours);
        vbuf_t line;
        vbuf_init0(&line);
        deadline_t d;
        deadline_init(50, &d);
        ASSERT_GT(fd_read_vbuf(FD, &line, &d), 0);
        // Capturing starts only now, so that just the upgrade's own message is compared.
        logs.begin();
        int ok;
        if (c.we_serve) {
            EXPECT_STREQ(vbuf_notnull(&line), "STARTTLS");
            EXPECT_EQ(fd_write(FD, "220 Ready to start TLS\r\n", -1), 0);
            ok = fd_ssl_new(FD, server_info, 0, nullptr, nullptr, nullptr, nullptr);
        } else {
            // as the mail client upgrades the handle it holds
            EXPECT_STREQ(vbuf_notnull(&line), "220 Ready to start TLS");
            BUFF *fb = fd_fb_get(FD);
            // Works on the handle itself, the level below fd_ssl_new, and has to refuse waiting
            // plain text in the same way.
            ok = fb_ssl_new(fb, client_info, 1, "localhost", nullptr, nullptr, nullptr);
            fd_fb_release(FD, fb);
        }
        std::string logged = logs.end();
        EXPECT_EQ(ok, c.ok ? 1 : 0);
        EXPECT_EQ(FD->fb->ssl != nullptr, c.ok);
        if (c.ok) {
            EXPECT_EQ(logged, "");
            // "over tls" without its line end is 8 characters. It shows that after a clean upgrade
            // the same handle reads the decrypted data.
            EXPECT_EQ(fd_read_vbuf(FD, &line, &d), 8);
            EXPECT_STREQ(vbuf_notnull(&line), "over tls");
        } else {
            // The bytes still waiting once the first line was consumed: 13 for the RCPT line and
            // 14 for the reply, each with CR LF. The log message has to give exactly that number.
            const std::string injected = c.we_serve ? "RCPT TO:<x>\r\n" : "250 injected\r\n";
            EXPECT_EQ(logged, "fb_ssl_new: " + std::to_string(injected.size()) +
                                  " bytes of plain text came before the TLS handshake on fd " +
                                  std::to_string(ours) + ", TLS refused\n");
        }
        // Has to come before the join, because the script may be waiting in its handshake or its
        // poll until this end closes.
        fd_fb_release(FD, FD->fb); // the caller closes the connection
        script.join();
        fd_free(FD);
        vbuf_freeptr(&line);
    }
    sslinfo_free(server_info);
    sslinfo_free(client_info);
}

TEST(SslSession, NullContextAndNullSession)
{
    EXPECT_EQ(ssl_new(nullptr, 0, 1, "localhost", nullptr, nullptr, nullptr), nullptr);
    char buf[4];
    // Without a session, reads and writes give the same -2 as an ended connection, so callers need
    // no separate check for null.
    EXPECT_EQ(ssl_read(nullptr, buf, 4), -2);
    EXPECT_EQ(ssl_write(nullptr, buf, 4), -2);
    EXPECT_EQ(ssl_pending(nullptr), 0);
    vbuf_t v;
    vbuf_init0(&v);
    // Old content must not survive a failed lookup, or a caller could take it for the peer's
    // fingerprint.
    vbuf_append(&v, "stale");
    EXPECT_EQ(ssl_get_peer_cert(nullptr, &v), 0);
    EXPECT_EQ(vbuf_length(&v), 0);
    vbuf_freeptr(&v);
    ssl_destroy(nullptr);
}

TEST(SslRandom, NumbersAndBytes)
{
    uint64_t a = ssl_random(), b = ssl_random(), c = ssl_random();
    // Only three equal numbers fail the test, which for 64-bit random values practically does not
    // happen by chance.
    EXPECT_FALSE(a == b && b == c);
    unsigned char buf[64] = {};
    EXPECT_EQ(ssl_random_bytes(buf, sizeof buf), 0);
    int zeros = 0;
    for (unsigned char x : buf)
        zeros += x == 0;
    // Of 64 random bytes, a quarter of one is zero on average, so 16 is far out of reach by
    // chance, while a buffer that was not filled would count 64.
    EXPECT_LT(zeros, 16);
    EXPECT_EQ(ssl_random_bytes(buf, 0), 0);
}

// Without the library's generator the numbers still come from a seeded
// source: random() would hand every process the same sequence of 31-bit
// numbers.
TEST(SslRandom, SystemGeneratorWhenTheLibrarysFails)
{
    // Records what random() yields from this seed. The same seed is set again below, so numbers
    // drawn from random() alone would repeat the list exactly.
    srandom(1);
    std::vector<uint64_t> seeded;
    for (int i = 0; i < 8; i++)
        seeded.push_back((uint64_t)random());
    srandom(1);
    rand_bytes_fails = true;
    std::vector<uint64_t> got;
    for (int i = 0; i < 8; i++)
        got.push_back(ssl_random());
    unsigned char buf[8];
    // The two functions differ here: ssl_random_bytes reports the failure with -1, while
    // ssl_random still has to deliver a number.
    EXPECT_EQ(ssl_random_bytes(buf, sizeof buf), -1) << "the failure is in place";
    // Switched back before the checks, so that the rest of the program has its generator again
    // whatever their result.
    rand_bytes_fails = false;
    EXPECT_NE(got, seeded);
    bool high_bits = false;
    // random() yields 31 bits, so its values never reach the upper half. One number above 32 bits
    // is enough, and eight random 64-bit numbers without any are practically impossible.
    for (uint64_t v : got)
        high_bits = high_bits || (v >> 32) != 0;
    EXPECT_TRUE(high_bits) << "all eight within 32 bits: not 64 random bits";
}

} // namespace
