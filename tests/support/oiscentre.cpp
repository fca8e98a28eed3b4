/*
 * Plays the centre's side of OIS over TCP: frames are built and parsed as octet strings, and one
 * thread, in run(), accepts, reads and answers. Received octets gather in partial_, take_frame
 * cuts whole frames off it, and handle records them and writes the answers. lock_ guards the
 * connection, the scripted settings and the record shared with the test's threads, and changed_
 * wakes those waiting for a connection or a frame. The destructor stops the thread before closing
 * the descriptors.
 */
#include "oiscentre.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvtest {

namespace {

// 4 octets of trn, 1 of result, 1 of op, 2 that are not read and 2 of data length.
constexpr size_t HEADER = 10;

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool write_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

uint32_t get_le(const std::string &s, size_t at, int size)
{
    uint32_t v = 0;
    // The cast to unsigned char stops sign extension: 0x90 must not become 0xffffff90. Octets 05
    // 01 give 0x0105, which is 261.
    for (int i = 0; i < size; i++)
        v |= (uint32_t)(unsigned char)s[at + i] << (8 * i);
    return v;
}

// a whole frame at the front of buf: taken out into *f (true)
bool take_frame(std::string *buf, OisFrame *f)
{
    if (buf->size() < HEADER)
        return false;
    // The length field counts the data alone. On false buf is left as it was, so the caller can
    // append more and try again.
    size_t len = get_le(*buf, 8, 2);
    if (buf->size() < HEADER + len)
        return false;
    f->trn = get_le(*buf, 0, 4);
    f->result = (unsigned char)(*buf)[4];
    f->op = (unsigned char)(*buf)[5];
    f->data = buf->substr(HEADER, len);
    buf->erase(0, HEADER + len);
    return true;
}

} // namespace

std::string ois_le(uint32_t v, int size)
{
    std::string s;
    // Higher octets are dropped without notice: 300 in one octet becomes 44. An address may
    // therefore have at most 253 characters and a text 255.
    for (int i = 0; i < size; i++)
        s += (char)((v >> (8 * i)) & 0xff);
    return s;
}

std::string ois_wire(const OisFrame &f)
{
    return ois_le(f.trn, 4) + ois_le((uint32_t)f.result, 1) + ois_le((uint32_t)f.op, 1) +
           std::string(2, '\0') + ois_le((uint32_t)f.data.size(), 2) + f.data;
}

std::string ois_address(const std::string &addr, int type_byte, int plan_byte)
{
    return ois_le((uint32_t)addr.size() + 2, 1) + ois_le((uint32_t)type_byte, 1) +
           ois_le((uint32_t)plan_byte, 1) + addr;
}

std::string OisSubmit::data() const
{
    // vp is inserted as it stands and so must bring its own type octet; plan serves both
    // addresses.
    return ois_address(dest, dest_type, plan) + ois_le(2, 1) + ois_le(smerefno, 4) +
           ois_le((uint32_t)priority, 1) + ois_address(source, source_type, plan) + vp +
           ois_le(0, 1) + ois_le((uint32_t)srr, 1) + ois_le((uint32_t)pid, 1) +
           ois_le((uint32_t)options, 1) + ois_le((uint32_t)text.size(), 1) +
           ois_le((uint32_t)text.size(), 1) + text + ois_le(0, 2);
}

bool ois_read_frame(int fd, OisFrame *f, int limit_ms)
{
    std::string buf;
    long long until = now_ms() + limit_ms;
    for (;;) {
        if (take_frame(&buf, f))
            return true;
        long long left = until - now_ms();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0)
            continue;
        // one octet at a time: what follows the frame stays in the socket
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += c;
    }
}

OisCentre::OisCentre()
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the address lets the system choose a free port, which getsockname reads back.
    // After a failure here port() stays 0 and no thread runs.
    if (listen_fd_ < 0 || bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 ||
        listen(listen_fd_, 4) != 0 || getsockname(listen_fd_, (sockaddr *)&a, &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    thread_ = std::thread([this] { run(); });
}

OisCentre::~OisCentre()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    // The byte ends a poll in progress, which could otherwise last until its timeout of one
    // second.
    if (wake_[1] >= 0) {
        char c = 0;
        (void)!write(wake_[1], &c, 1);
    }
    if (thread_.joinable())
        thread_.join();
    if (conn_fd_ >= 0)
        close(conn_fd_);
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

void OisCentre::set_login_result(int result)
{
    std::lock_guard<std::mutex> g(lock_);
    login_result_ = result;
}

void OisCentre::set_smscrefno(uint32_t ref)
{
    std::lock_guard<std::mutex> g(lock_);
    smscrefno_ = ref;
}

bool OisCentre::send(const OisFrame &f)
{
    // The lock is held while writing, so a frame sent by the test cannot mix with an answer from
    // handle.
    std::lock_guard<std::mutex> g(lock_);
    return conn_fd_ >= 0 && write_all(conn_fd_, ois_wire(f));
}

std::vector<OisFrame> OisCentre::received() const
{
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

bool OisCentre::wait_received(size_t n, int wait_ms) const
{
    std::unique_lock<std::mutex> g(lock_);
    // Counts all frames since the start, not just those since the call.
    return changed_.wait_for(g, std::chrono::milliseconds(wait_ms),
                             [&] { return received_.size() >= n; });
}

bool OisCentre::wait_connected(int wait_ms) const
{
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(wait_ms),
                             [&] { return conn_fd_ >= 0; });
}

// called with lock_ held
void OisCentre::handle(int fd, const OisFrame &f)
{
    received_.push_back(f);
    changed_.notify_all();
    if (f.result != 0)
        return;
    OisFrame r;
    r.trn = f.trn;
    r.result = 1;
    r.op = f.op;
    if (f.op == 13) {
        if (login_result_ >= 0)
            r.data = ois_le((uint32_t)login_result_, 1);
    } else if (f.op == 0 || f.op == 15) {
        // 1 + 4 + 14 = 19 octets; the last 14 are the digit character 0, not zero octets.
        r.data = ois_le(0, 1) + ois_le(smscrefno_, 4) + std::string(14, '0');
    } else {
        return;
    }
    write_all(fd, ois_wire(r));
}

void OisCentre::run()
{
    char buf[4096];
    for (;;) {
        int conn;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stop_)
                return;
            // Copied so that poll and recv run without the lock. The copy stays valid because only
            // this thread changes conn_fd_ until it has been joined.
            conn = conn_fd_;
        }
        pollfd p[3] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {conn, POLLIN, 0}};
        int n = poll(p, conn >= 0 ? 3 : 2, 1000);
        if (n <= 0)
            continue;
        if (p[0].revents)
            continue; // stop_ is looked at above
        if (p[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> g(lock_);
                // A new client replaces the old one, and its stream must not start with the
                // other's unfinished frame.
                if (conn_fd_ >= 0)
                    close(conn_fd_);
                conn_fd_ = fd;
                partial_.clear();
                changed_.notify_all();
            }
            continue;
        }
        if (conn >= 0 && p[2].revents) {
            ssize_t got = ::recv(conn, buf, sizeof buf, 0);
            std::lock_guard<std::mutex> g(lock_);
            if (got <= 0) {
                if (got < 0 && errno == EINTR)
                    continue;
                close(conn_fd_);
                conn_fd_ = -1;
                changed_.notify_all();
                continue;
            }
            partial_.append(buf, (size_t)got);
            OisFrame f;
            // One read can bring several frames or only part of one; the rest waits in partial_
            // for the next read.
            while (take_frame(&partial_, &f))
                handle(conn, f);
        }
    }
}

} // namespace zorvtest
