/*
 * Sets up what the fuzz targets share: quiet logs and registered modules, a scratch directory,
 * exactly sized input copies and connections whose peer has already sent its bytes. Both
 * connection classes queue the bytes through pair_holding before anything reads them, and their
 * destructors close through close_connection. The log memory file and the scratch directory are
 * made on first use and kept for later calls. A file, directory or socket pair that cannot be made
 * aborts the run.
 */
#include "fuzzutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "avl-pellan.h"
#include "connector.h"
#include "io.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "qap.h"

namespace zorvfuzz {

void quiet_logs()
{
    // a log directory that cannot exist: the service reports it once on
    // standard error and then drops every line after formatting it
    setenv("ZORVLOGDIR", "/dev/null/zorv-fuzz", 1);
    logserver_alloc();
    xloglevel = XLOG_DEBUG2;
    cc_loglevel = XLOG_DEBUG2;
    dlr_loglevel = XLOG_DEBUG2;
    sat_loglevel = XLOG_DEBUG2;
    // to see what a target did with a crash input: ZORV_FUZZ_LOG=1
    const char *show = getenv("ZORV_FUZZ_LOG");
    logstdout = show && *show == '1';
}

namespace {

int memory_file = -1;

} // namespace

void LogLines::begin()
{
    if (memory_file < 0 && (memory_file = memfd_create("zorvfuzz-log", MFD_CLOEXEC)) < 0) {
        perror("memfd_create");
        abort();
    }
    // Truncating leaves the file offset where the last read ended; without the seek, new lines
    // would follow a gap of NULs.
    if (ftruncate(memory_file, 0) != 0 || lseek(memory_file, 0, SEEK_SET) != 0)
        abort();
    // Text still buffered belongs to the old standard output and would otherwise land in the
    // memory file.
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || dup2(memory_file, STDOUT_FILENO) < 0)
        abort();
    logstdout = 1;
}

std::string LogLines::end()
{
    // The last lines may still sit in stdio's buffer, so they must go out before descriptor 1 is
    // switched back.
    fflush(stdout);
    const char *show = getenv("ZORV_FUZZ_LOG");
    logstdout = show && *show == '1';
    if (dup2(saved_, STDOUT_FILENO) < 0)
        abort();
    close(saved_);
    saved_ = -1;
    std::string out;
    char buf[65536];
    if (lseek(memory_file, 0, SEEK_SET) != 0)
        abort();
    for (ssize_t n; (n = read(memory_file, buf, sizeof buf)) > 0;)
        out.append(buf, (size_t)n);
    if (show && *show == '1')
        fwrite(out.data(), 1, out.size(), stdout);
    return out;
}

namespace {

std::string made;

void remove_made()
{
    // With an error code a failed removal doesn't throw; an exception leaving an exit handler
    // would terminate the process.
    std::error_code ec;
    if (!made.empty())
        std::filesystem::remove_all(made, ec);
}

} // namespace

const std::string &tempdir()
{
    if (made.empty()) {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/zorvfuzz.XXXXXX";
        if (!mkdtemp(templ.data())) {
            perror("mkdtemp");
            abort();
        }
        made = templ;
        atexit(remove_made);
    }
    return made;
}

Copy::Copy(const char *p, size_t n) : p_(static_cast<char *>(malloc(n + 1))), n_(n)
{
    if (!p_)
        abort();
    // An empty input may come with a null pointer, which memcpy must not get even for zero bytes.
    if (n)
        memcpy(p_, p, n);
    p_[n] = '\0';
}

Copy::~Copy()
{
    free(p_);
}

void write_file(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    // fclose counts too, since buffered bytes may fail to reach the file only then.
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) {
        perror(path.c_str());
        abort();
    }
}

std::string text(const uint8_t *data, size_t size)
{
    return std::string(reinterpret_cast<const char *>(data), size);
}

void init_modules(bool framework)
{
    quiet_logs();
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    qap_init_options();
    if (framework)
        connector_init();
}

namespace {

// A socket pair with the bytes sent from the peer's end (*peer) towards
// ours, which is returned.
int pair_holding(const std::string &bytes, int *peer)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t off = 0;
    // Nobody reads the other end yet, so bytes beyond what the socket holds would make send wait
    // for ever.
    while (off < bytes.size()) {
        ssize_t n = send(sv[1], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            abort(); // the input fits the socket's buffer
        off += (size_t)n;
    }
    *peer = sv[1];
    return sv[0];
}

// the close sequence of a connection: the last reference closes it
void close_connection(FaxData *fd)
{
    BUFF *fb = fd_fb_get_for_close(fd);
    fd_fb_release(fd, fb);
    fd_fb_release(fd, fb);
}

} // namespace

PeerBytes::PeerBytes(const std::string &bytes) : cc_(new connectorchild_t{})
{
    int peer = -1;
    int ours = pair_holding(bytes, &peer);
    // Bytes already queued in a Unix stream socket outlive the sender's close.
    close(peer);
    cc_->FD = fd_create();
    fd_fb_create(cc_->FD, ours);
}

PeerBytes::~PeerBytes()
{
    close_connection(cc_->FD);
    fd_free(cc_->FD);
    delete cc_;
}

// Needs cc->FD to exist already; the instance and its FD stay the caller's.
PeerTalk::PeerTalk(connectorchild_t *cc, const std::string &bytes) : cc_(cc)
{
    int ours = pair_holding(bytes, &peer_);
    shutdown(peer_, SHUT_WR);
    reader_ = std::thread([fd = peer_] {
        char buf[65536];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
    });
    fd_fb_create(cc_->FD, ours);
}

PeerTalk::~PeerTalk()
{
    // This order matters: closing our end makes the thread's recv return, so join can finish, and
    // peer_ stays open while the thread uses it.
    close_connection(cc_->FD);
    reader_.join();
    close(peer_);
}

} // namespace zorvfuzz
