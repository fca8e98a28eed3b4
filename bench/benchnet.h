// Loopback sockets, files and child processes for the end-to-end
// benchmarks, which run the built daemon and third-party peers beside
// clients and sinks of their own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchsmpp.h"

namespace zorvbench {

using Clock = std::chrono::steady_clock;

inline double secs_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class P> bool wait_until(P pred, double seconds)
{
    auto t0 = Clock::now();
    while (!pred()) {
        if (secs_since(t0) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---- sockets -------------------------------------------------------------------------------

// every byte, polling while the socket is full; false when the peer is gone
inline bool send_all(int fd, const char *p, size_t len)
{
    size_t off = 0;
    while (off < len) {
        ssize_t n = send(fd, p + off, len - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd pf = {fd, POLLOUT, 0};
            poll(&pf, 1, 100);
            continue;
        }
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

inline bool send_all(int fd, const std::string &bytes)
{
    return send_all(fd, bytes.data(), bytes.size());
}

// reads what is there (waiting at most ms); false when the peer is gone
inline bool read_some(int fd, std::string *buf, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, ms);
    if (rc <= 0)
        return rc == 0 || errno == EINTR;
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    buf->append(tmp, (size_t)n);
    return true;
}

inline int listen_on(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int port_of(int fd)
{
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, (sockaddr *)&a, &l);
    return ntohs(a.sin_port);
}

// A port handed out once per run: a port just closed may come back from
// the kernel for the next query, and two children must never share one.
inline int free_port()
{
    static std::mutex lock;
    static std::vector<int> given;
    std::lock_guard<std::mutex> g(lock);
    for (;;) {
        int fd = listen_on(0);
        int p = port_of(fd);
        close(fd);
        if (std::find(given.begin(), given.end(), p) == given.end()) {
            given.push_back(p);
            return p;
        }
    }
}

inline int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// ---- SMPP bytes ----------------------------------------------------------------------------

inline uint32_t word(const char *p)
{
    const unsigned char *u = (const unsigned char *)p;
    return (uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3];
}

// the C string at *p within end, stepping past it
inline std::string cstr(const char **p, const char *end)
{
    const char *s = *p;
    while (*p < end && **p)
        (*p)++;
    std::string out(s, (size_t)(*p - s));
    if (*p < end)
        (*p)++;
    return out;
}

// A deliver_sm with the delivery receipt of msgid (DELIVRD), its
// receipted_message_id and message_state as a centre sends it.
inline std::string smpp_receipt(uint32_t seq, const std::string &src, const std::string &dst,
                                const std::string &msgid)
{
    std::string text = "id:" + msgid +
                       " sub:001 dlvrd:001 submit date:2612150300 done date:2612150300 "
                       "stat:DELIVRD err:000 text:";
    std::string body = cs("") + u8(1) + u8(1) + cs(dst) + u8(1) + u8(1) + cs(src) + u8(4) + u8(0) +
                       u8(0) + cs("") + cs("") + u8(0) + u8(0) + u8(0) + u8(0) +
                       u8((int)text.size()) + text;
    body += std::string{0x00, 0x1e} + std::string{0, (char)(msgid.size() + 1)} + cs(msgid);
    body += std::string{0x04, 0x27, 0x00, 0x01, 0x02};
    return pdu(0x5, seq, body);
}

// ---- files and children --------------------------------------------------------------------

inline std::string read_text(const std::string &path)
{
    std::string out;
    if (FILE *f = fopen(path.c_str(), "re")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
    }
    return out;
}

inline bool write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "we");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// A directory under /tmp, removed with everything in it at the end; with
// ZORV_BENCH_KEEP set it stays (the children's logs) for a look.
struct TmpDir {
    std::string path;
    TmpDir()
    {
        char t[] = "/tmp/zorvbench-e2e-XXXXXX";
        if (mkdtemp(t))
            path = t;
    }
    ~TmpDir()
    {
        if (path.empty() || getenv("ZORV_BENCH_KEEP"))
            return;
        pid_t pid = fork();
        if (pid == 0) {
            execlp("rm", "rm", "-rf", "--", path.c_str(), (char *)nullptr);
            _exit(127);
        }
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    TmpDir(const TmpDir &) = delete;
    TmpDir &operator=(const TmpDir &) = delete;
    std::string file(const std::string &n) const { return path + "/" + n; }
};

// A child in a process group of its own, killed (group and all) when done.
struct Child {
    pid_t pid = -1;
    bool start(const std::vector<std::string> &argv, const std::string &outfile,
               const std::vector<std::string> &env = {})
    {
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            setpgid(0, 0);
            int fd = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
            dup2(devnull, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            for (const std::string &e : env)
                putenv(strdup(e.c_str()));
            std::vector<char *> a;
            for (const std::string &s : argv)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        setpgid(pid, pid);
        return true;
    }
    bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    void stop()
    {
        if (pid <= 0)
            return;
        kill(-pid, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
            usleep(50000);
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Child() { stop(); }
};

} // namespace zorvbench
