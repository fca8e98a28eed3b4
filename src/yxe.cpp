// The external-program connector: the fork helper and its workers, which
// run in processes of their own, and the send loop of each instance, which
// talks to its worker over the helper's abstract socket.
#include "yxe.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "connector.h"
#include "connectoraddr.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorutil.h"
#include "log.h"
#include "process.h"
#include "profiling.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "shm.h"
#include "ssl.h"
#include "throttle.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// Module state: written once by yxehelper_init before any thread exists,
// read-only afterwards until yxehelper_shutdown, which runs after the
// instance threads are gone.
struct sockaddr_un g_addr;
socklen_t g_addrlen = 0;
pid_t g_helper = -1;
int g_listen = -1;
pid_t g_daemon = -1;

constexpr int kCmdWaitMs = 5000;  // a command byte or an integer
constexpr int kDataWaitMs = 10000; // a command's data
constexpr int kPathMax = 4095;
// what an instance may hand to the program on its standard input: far
// above any encoded message, it only keeps a broken peer from making the
// worker allocate without bound
constexpr int kInputMax = 16 << 20;

long long monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits for events on fd until the deadline (monotonic ms): 1 ready, 0
// timed out, -1 error.
int wait_fd(int fd, short events, long long deadline)
{
    for (;;) {
        long long left = deadline - monotonic_ms();
        if (left < 0)
            left = 0;
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, (int)(left > INT_MAX ? INT_MAX : left));
        if (rc > 0)
            return 1;
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// All n bytes within ms: 0, -1 (error or end of stream) or -2 (timed out).
int read_exact(int fd, void *buf, size_t n, int ms)
{
    char *p = (char *)buf;
    long long deadline = monotonic_ms() + ms;
    while (n > 0) {
        int w = wait_fd(fd, POLLIN, deadline);
        if (w == 0)
            return -2;
        if (w < 0)
            return -1;
        ssize_t r = read(fd, p, n);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0)
            return -1;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

int read_int(int fd, int32_t *value, int ms)
{
    return read_exact(fd, value, sizeof *value, ms);
}

// All n bytes to a socket (no SIGPIPE): 0 or -1.
int send_all(int fd, const void *buf, size_t n)
{
    const char *p = (const char *)buf;
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int send_int(int fd, int32_t value)
{
    return send_all(fd, &value, sizeof value);
}

// ---- the worker (a process forked by the helper) ----------------------------------------

// Every descriptor from 3 upwards, without relying on a table of them.
void close_from_3()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    struct rlimit rl;
    long max = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                   ? (long)rl.rlim_cur
                   : 65536;
    for (long fd = 3; fd < max; fd++)
        close((int)fd);
}

// The program's child: never returns.
[[noreturn]] void exec_child(const std::string &path, int in_read, int out_write)
{
    // the daemon ignores SIGPIPE and its threads block signals: the
    // program starts with the defaults
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(in_read, 0) < 0 || dup2(out_write, 1) < 0)
        _exit(127);
    close_from_3();
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    execv(path.c_str(), argv);
    _exit(127);
}

// Output of one run: the first YXE_MAX_OUTPUT bytes are kept, the rest is
// read and dropped so that the program never blocks on a full pipe.
// Returns false at the end of the stream.
bool drain(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) {
            size_t room = out->size() < (size_t)YXE_MAX_OUTPUT ? YXE_MAX_OUTPUT - out->size() : 0;
            out->append(buf, (size_t)r < room ? (size_t)r : room);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0; // EAGAIN: open, nothing now; 0: end of stream
    }
}

// One YXE_CMD_RUN: false when the instance can no longer be written to.
bool worker_run(int sock, const std::string &path, const std::string &input)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return send_int(sock, -1) == 0;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return send_int(sock, -1) == 0;
    }
    pid_t child = fork();
    if (child == 0)
        exec_child(path, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    if (child < 0) {
        // no child: the instance hears pid -1 and settles the message
        close(in[1]);
        close(out[0]);
        return send_int(sock, -1) == 0;
    }
    bool ok = send_int(sock, (int32_t)child) == 0;
    // The input is written while the output is read: a program that
    // writes much before it reads its input, or never reads it, must not
    // leave both pipes full.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    int infd = in[1];
    if (input.empty()) {
        close(infd);
        infd = -1;
    }
    std::string output;
    bool open_out = true;
    int status = 0;
    pid_t helper = getppid();
    for (;;) {
        struct pollfd p[3];
        int n = 0;
        p[n++] = {open_out ? out[0] : -1, POLLIN, 0};
        p[n++] = {infd, POLLOUT, 0};
        // a closed instance connection: nobody waits for this run any more
        p[n++] = {sock, POLLRDHUP, 0};
        int rc = poll(p, (nfds_t)n, 10);
        if (rc > 0 && open_out && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            open_out = drain(out[0], &output);
        if (rc > 0 && infd >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(infd, input.data() + written, input.size() - written);
            if (w > 0)
                written += (size_t)w;
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                // written whole, or the program closed its input
                close(infd);
                infd = -1;
            }
        }
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child)
            break;
        if (r < 0 && errno == ECHILD) {
            status = 126 << 8;
            break;
        }
        if ((rc > 0 && (p[2].revents & (POLLRDHUP | POLLHUP | POLLERR))) || getppid() != helper) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ok = false;
            break;
        }
    }
    if (infd >= 0)
        close(infd);
    if (ok)
        ok = send_int(sock, (int32_t)status) == 0;
    // What the program left in the pipe; a process it started in the
    // background may hold the pipe open for ever, so this ends after a
    // while with what came.
    long long deadline = monotonic_ms() + kDataWaitMs;
    while (ok && open_out && monotonic_ms() < deadline) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 10) > 0)
            open_out = drain(out[0], &output);
    }
    close(out[0]);
    if (ok)
        ok = send_int(sock, (int32_t)output.size()) == 0 &&
             (output.empty() || send_all(sock, output.data(), output.size()) == 0);
    return ok;
}

// A length and that many bytes of a command's data; false ends the worker.
bool read_data(int sock, int limit, std::string *data)
{
    int32_t n = 0;
    if (read_int(sock, &n, kCmdWaitMs) != 0 || n <= 0 || n > limit)
        return false;
    data->assign((size_t)n, '\0');
    return read_exact(sock, &(*data)[0], (size_t)n, kDataWaitMs) == 0;
}

void worker_serve(int sock)
{
    if (send_int(sock, (int32_t)getpid()) != 0)
        return;
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    pid_t parent = getppid();
    std::string path;
    while (getppid() == parent) {
        unsigned char cmd = 0;
        if (read_exact(sock, &cmd, 1, kCmdWaitMs) != 0)
            return;
        switch (cmd) {
        case YXE_CMD_EXIT:
            return;
        case YXE_CMD_PATH:
            if (!read_data(sock, kPathMax, &path) || send_int(sock, (int32_t)getpid()) != 0)
                return;
            break;
        case YXE_CMD_RUN: {
            std::string input;
            if (!read_data(sock, kInputMax, &input) || !worker_run(sock, path, input))
                return;
            break;
        }
        default:
            break;
        }
    }
}

// ---- the helper ---------------------------------------------------------------------------

void helper_loop()
{
    int live = 0;
    for (;;) {
        int status;
        while (waitpid(-1, &status, WNOHANG) > 0)
            live--;
        if (getppid() != g_daemon)
            return;
        struct pollfd p = {g_listen, POLLIN, 0};
        int rc = poll(&p, 1, 5000);
        if (rc <= 0)
            continue;
        int fd = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                continue;
            return;
        }
        // The name is abstract, and every local user can list it: only a
        // connection made by the daemon's own process is served.
        struct ucred peer;
        socklen_t len = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != g_daemon) {
            close(fd);
            continue;
        }
        unsigned char cmd = 0xff;
        if (read_exact(fd, &cmd, 1, kCmdWaitMs) == 0) {
            if (cmd == YXE_CMD_EXIT) {
                close(fd);
                while (live > 0) {
                    pid_t r = waitpid(-1, &status, 0);
                    if (r > 0)
                        live--;
                    else if (errno != EINTR)
                        break;
                }
                return;
            }
            if (cmd == YXE_CMD_FORK) {
                pid_t pid = fork();
                if (pid == 0) {
                    close(g_listen);
                    set_proc_title("zorvd - fork worker");
                    worker_serve(fd);
                    _exit(0);
                }
                if (pid > 0)
                    live++;
            }
        }
        close(fd);
    }
}

[[noreturn]] void helper_main()
{
    set_proc_title("zorvd - fork helper");
    xloglevel = 0;
    cc_loglevel = 0;
    // Nothing of the daemon's is the helper's business, and a helper that
    // outlives a crashed daemon by a few seconds must not keep its files
    // (the base directory's lock among them) open, nor its control segment
    // attached: either would refuse the daemon's restart.
    close_from_3();
    if (shmptr) {
        shm_detach(shmptr);
        shmptr = nullptr;
    }
    signal(SIGCHLD, SIG_DFL);
    g_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g_listen < 0)
        _exit(1);
    if (bind(g_listen, (const struct sockaddr *)&g_addr, g_addrlen) != 0)
        _exit(2);
    listen(g_listen, 5);
    helper_loop();
    set_proc_cleanup();
    // the daemon's exit handlers belong to the daemon
    _exit(0);
}

int connect_helper()
{
    if (g_addrlen == 0) {
        errno = ENOTCONN;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc;
    do {
        rc = connect(fd, (const struct sockaddr *)&g_addr, g_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// ---- the instance's side ----------------------------------------------------------------

struct Worker {
    int fd = -1;
    pid_t pid = -1;
    std::string path;       // the program path last sent
    long long last_use = 0; // monotonic ms of the last answer read
};

// A worker ends by itself after 5 s without a command. One that has been
// idle for nearly that long is not used again: a command sent just as it
// gives up would be lost, and with it the message (a RUN whose pid never
// comes fails the message for good).
constexpr long long kWorkerIdleMs = 4000;

void worker_close(Worker *w)
{
    if (w->fd >= 0)
        close(w->fd);
    w->fd = -1;
    w->pid = -1;
    w->path.clear();
}

void worker_kill(Worker *w)
{
    if (w->pid > 0)
        kill(w->pid, SIGKILL);
    worker_close(w);
}

// a worker that has ended: its connection reads as closed
bool worker_gone(const Worker *w)
{
    if (w->fd < 0)
        return true;
    struct pollfd p = {w->fd, POLLIN | POLLRDHUP, 0};
    int rc = poll(&p, 1, 0);
    return rc != 0; // readable (nothing is owed to us), hung up or failed
}

// Steps 2 and 3 of a message: a worker that runs path. 0, or -1 after the
// message went to the connect-error rules.
int worker_ready(connectorchild_t *cc, Worker *w, const char *path, QE *qe)
{
    static const char fn[] = "yxe_serve";
    if (w->fd >= 0 && (worker_gone(w) || monotonic_ms() - w->last_use >= kWorkerIdleMs)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s worker %d idle for %lld ms, forking a new one\n", fn,
              cc_name(cc), (int)w->pid, monotonic_ms() - w->last_use);
        unsigned char cmd = YXE_CMD_EXIT;
        send_all(w->fd, &cmd, 1);
        worker_close(w);
    }
    if (w->fd < 0) {
        w->path.clear();
        int fd = connect_helper();
        if (fd < 0) {
            int e = errno;
            CCLOG(cc, XLOG_WARNING, "%s: can't connect to YXE helper: %s\n", cc_name(cc),
                  strerror(e));
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, e);
            return -1;
        }
        unsigned char cmd = YXE_CMD_FORK;
        int32_t pid = -1;
        errno = 0;
        if (send_all(fd, &cmd, 1) != 0 || read_int(fd, &pid, kCmdWaitMs) != 0 || pid <= 0) {
            int e = errno ? errno : ECONNRESET;
            CCLOG(cc, XLOG_DEBUG, "%s: %s wrote cmd FORK, got pid %d\n", fn, cc_name(cc),
                  (int)pid);
            close(fd);
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, e);
            return -1;
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s wrote cmd FORK, got pid %d\n", fn, cc_name(cc), (int)pid);
        w->fd = fd;
        w->pid = pid;
        w->last_use = monotonic_ms();
    }
    if (w->path != path) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s switch cmd to %s\n", fn, cc_name(cc), path);
        unsigned char cmd = YXE_CMD_PATH;
        int32_t n = (int32_t)strlen(path);
        int32_t pid = -1;
        errno = 0;
        if (n <= 0 || n > kPathMax || send_all(w->fd, &cmd, 1) != 0 || send_int(w->fd, n) != 0 ||
            send_all(w->fd, path, (size_t)n) != 0 || read_int(w->fd, &pid, kCmdWaitMs) != 0 ||
            pid < 0) {
            int e = errno ? errno : EPROTO;
            worker_kill(w);
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, e);
            return -1;
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s path %s handled by pid %d\n", fn, cc_name(cc), path,
              (int)pid);
        w->path = path;
        w->last_use = monotonic_ms();
    }
    return 0;
}

// Everything from the worker's readiness to the message's settlement.
void send_one(connectorthread_t *ct, Worker *w, QE *qe, profiling_t *prof, vbuf_t *encoded,
              vbuf_t *response)
{
    static const char fn[] = "yxe_serve";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    const char *path = conf && conf->address ? conf->address : "";
    if (worker_ready(cc, w, path, qe) != 0)
        return;
    cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    if (conf && conf->throttle)
        throttle_control(conf->throttle, THROTTLETYPE_SEND, conn_name(c));
    if (connector_plugin_before_send2(cc, qe) != 0)
        return;
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    int rc = connector_getaddresses(cc, qe, &source, &dest);
    if (rc != 0) {
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        connector_retry_or_terminate(cc, qe, QAP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, rc,
                                     nullptr);
        return;
    }
    qe_option_replaceint(qe, QAP_OPTION_PDUSEQMAX, 1);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    rc = qe_print(ct, qe, encoded, &source, &dest);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    if (rc != 0) {
        // a text that converted into nothing would reach the program empty
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_REJECT, 0, QAP_STATUS_FAILED, rc);
        return;
    }
    yxe_pdudump(cc, vbuf_notnull(encoded));

    unsigned char cmd = YXE_CMD_RUN;
    errno = 0;
    if (send_all(w->fd, &cmd, 1) != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s wrote RUN to fd=%d, got rc=%d errno=%d\n", fn, cc_name(cc),
              w->fd, -1, errno);
        worker_kill(w);
        connector_addqe(c, qe);
        return;
    }
    int32_t n = (int32_t)encoded->len;
    errno = 0;
    if (send_int(w->fd, n) != 0 || send_all(w->fd, vbuf_notnull(encoded), encoded->len) != 0) {
        int e = errno ? errno : EPIPE;
        CCLOG(cc, XLOG_INFO, "%s: %s wrote RUN data to fd=%d, got rc=%d errno=%d\n", fn,
              cc_name(cc), w->fd, -1, e);
        worker_kill(w);
        connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, e);
        return;
    }
    int32_t child = -1;
    errno = 0;
    rc = read_int(w->fd, &child, kDataWaitMs);
    CCLOG(cc, XLOG_DEBUG, "%s: %s wait for process %d\n", fn, cc_name(cc), (int)child);
    if (rc != 0 || child < 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s kill helper process %d, got rc=%d errno=%d\n", fn,
              cc_name(cc), (int)w->pid, rc, errno);
        worker_kill(w);
        connector_retry_or_terminate(cc, qe, QAP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 1,
                                     nullptr);
        return;
    }
    int32_t status = 0;
    rc = read_int(w->fd, &status, 30000);
    if (rc == -2) {
        CCLOG(cc, XLOG_WARNING, "%s: %s process %d still runs after 30 s, killing it\n", fn,
              cc_name(cc), (int)child);
        if (child > 0)
            kill(child, SIGKILL);
        rc = read_int(w->fd, &status, 15000);
    }
    // the output's length and bytes, within one limit
    int32_t len = -1;
    if (rc == 0) {
        long long deadline = monotonic_ms() + 20000;
        rc = read_int(w->fd, &len, 20000);
        if (rc == 0 && (len < 0 || len > YXE_MAX_OUTPUT))
            rc = -3;
        vbuf_init(response);
        if (rc == 0 && len > 0) {
            char *p = vbuf_ensuredptr(response, len);
            long long left = deadline - monotonic_ms();
            rc = p ? read_exact(w->fd, p, (size_t)len, (int)(left > 0 ? left : 0)) : -1;
            if (rc == 0) {
                response->len = (uint32_t)len;
                response->ptr[len] = '\0';
            }
            CCLOG(cc, XLOG_DEBUG, "%s: %s response buf has %d bytes\n", fn, cc_name(cc), (int)len);
        }
    }
    if (rc != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s no answer from worker %d for process %d (rc=%d)\n", fn,
              cc_name(cc), (int)w->pid, (int)child, rc);
        worker_kill(w);
        connector_retry_or_terminate(cc, qe, QAP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 2,
                                     nullptr);
        return;
    }
    w->last_use = monotonic_ms();
    int exited = WIFEXITED(status) ? 1 : 0;
    int code = exited ? WEXITSTATUS(status) : 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s child %ld, status=%d, ifexited=%d, exitstatus=%d\n", fn,
          cc_name(cc), (long)child, (int)status, exited, code);
    if (profiling_enabled) {
        std::string text = std::string("sending message ") + qe_id_s(qe) + " on " + cc_name(cc);
        profiling_complete(prof, text.c_str());
    }
    vbuf_t *text = (ct->connector_flags[1] & CONN_F2_USE_RESPONSE) ? response : nullptr;
    if (exited && code == 0)
        connector_after_send(ct, qe, QAP_SMSCOP_SEND, 0, text, CONNECTOR_ALL_ACKED);
    else if (exited)
        connector_after_send(ct, qe, QAP_SMSCOP_SEND, code, text, 0);
    else
        connector_after_send(ct, qe, QAP_SMSCOP_SEND, 127, nullptr, 0);
}

} // namespace

extern "C" {

int yxehelper_init(void)
{
    static const char fn[] = "yxehelper_init";
    memset(&g_addr, 0, sizeof g_addr);
    g_addr.sun_family = AF_UNIX;
    if (ssl_random_bytes(g_addr.sun_path, (int)sizeof g_addr.sun_path) != 0) {
        xlog(XLOG_ERROR, "%s: no random bytes for the helper's socket name\n", fn);
        return -1;
    }
    g_addr.sun_path[0] = '\0';
    g_addrlen = (socklen_t)sizeof g_addr;
    g_daemon = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        xlog(XLOG_ERROR, "%s: cannot fork the helper: %s\n", fn, strerror(errno));
        g_addrlen = 0;
        return -1;
    }
    if (pid == 0)
        helper_main();
    g_helper = pid;
    xlog(XLOG_DEBUG2, "%s: forked helper %d\n", fn, (int)pid);
    return 0;
}

void yxehelper_shutdown(void)
{
    static const char fn[] = "yxehelper_shutdown";
    if (g_addrlen == 0)
        return;
    int s = connect_helper();
    if (s >= 0) {
        unsigned char cmd = YXE_CMD_EXIT;
        send_all(s, &cmd, 1);
    }
    xlog(XLOG_DEBUG, "%s: shutting down the fork manager, s=%d\n", fn, s);
    if (s >= 0)
        close(s);
    int rc = 0, err = 0, status = 0;
    if (g_helper > 0) {
        bool ended = false;
        xpause(100);
        for (int i = 0; i < 15; i++) {
            rc = (int)waitpid(g_helper, &status, WNOHANG);
            err = rc < 0 ? errno : 0;
            if (rc == g_helper || (rc < 0 && err == ECHILD)) {
                ended = true;
                break;
            }
            if (rc < 0 && err != EINTR)
                break;
            xpause(1000);
        }
        if (!ended) {
            kill(g_helper, SIGKILL);
            rc = (int)waitpid(g_helper, &status, 0);
            err = rc < 0 ? errno : 0;
        }
        xlog(XLOG_DEBUG, "%s: yxehelper %d should now be dead, rc %d errno %d status %d\n", fn,
             (int)g_helper, rc, err, status);
    }
    g_helper = -1;
    g_addrlen = 0;
}

void yxe_func_setup(struct connector_t *connector)
{
    if (connector)
        connector->func_update_retries = yxe_update_retries;
}

void yxe_update_retries(connectorchild_t *cc, int level, int command, int status)
{
    if (!cc)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", "yxe_update_retries",
          cc_name(cc), level, command, status);
    if (level != 0) {
        if (status != 1 && status != 8 && status != 9)
            cc->retryflags |= RETRY_FLAG_RETRY;
        if (status == 127)
            cc->retryflags |= RETRY_FLAG_CONNFAIL;
    } else if (command == 0) {
        cc_setholddelay(cc, {5, 0});
    }
}

void yxe_pdudump(connectorchild_t *cc, const char *text)
{
    if (!cc || !cc->connector)
        return;
    int where = connector_logpdu(cc);
    if (!where)
        return;
    const connconf_t *conf = connector_conf(cc->connector);
    vbuf_t name, fields;
    vbuf_init0(&name);
    vbuf_init3(&fields, 256, 256);
    vbuf_append(&name, "path:");
    vbuf_append(&name, conf && conf->address ? conf->address : "");
    for (const char *line = text ? text : ""; *line;) {
        const char *end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) : strlen(line);
        const char *tab = (const char *)memchr(line, '\t', len);
        if (tab) {
            int key = atoi(line);
            const char *kw = qap_getkeyword(key);
            vbuf_append(&fields, " ");
            if (kw) {
                vbuf_append(&fields, kw);
            } else {
                vbuf_append(&fields, "?");
                vbuf_appendint(&fields, key);
            }
            vbuf_append(&fields, ":");
            const char *value = tab + 1;
            int vlen = (int)(line + len - value);
            if (qap_is_secret_key(key))
                vbuf_append(&fields, zorv_mask_secret(vlen > 0 ? "set" : nullptr));
            else
                vbuf_append2(&fields, value, vlen);
        }
        line += len;
        if (*line == '\n')
            line++;
    }
    if (where & LOGPDU_FILE)
        xlog_cb3(cc_logcb, cc, cc->connector->name, conf ? &conf->rotate_params : nullptr,
                 LOGFAC_PDU | XLOG_INFO, "%s Write op:%s%s\n", cc_name(cc), vbuf_notnull(&name),
                 vbuf_notnull(&fields));
    if (where & LOGPDU_DB)
        connector_logpdu_db(cc, 0, -1, -1, &name, &fields);
    vbuf_freeptr(&name);
    vbuf_freeptr(&fields);
}

int yxe_serve(connectorthread_t *ct)
{
    static const char fn[] = "yxe_serve";
    if (!ct || !ct->cc || !ct->cc->connector)
        return 0;
    connectorchild_t *cc = ct->cc;
    ct->flags = 0x3;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", fn, cc_name(cc));
    Worker worker;
    vbuf_t encoded, response;
    vbuf_init3(&encoded, 1024, 1024);
    vbuf_init3(&response, 256, 4096);
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        cc_unregister_instance(cc);
        if (cc_getstate(cc) == ZORVTHREADSTATE_BOUND)
            cc_setstate(cc, ZORVTHREADSTATE_IDLE);
        QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
        if (!qe)
            continue;
        cc_register_instance(cc);
        profiling_t prof;
        profiling_init(&prof);
        profiling_start(&prof);
        send_one(ct, &worker, qe, &prof, &encoded, &response);
        profiling_release(&prof);
        const connconf_t *conf = connector_conf(cc->connector);
        if (conf && conf->msgdelay > 0) {
            ct_drop_pins(ct);
            xpause((unsigned)conf->msgdelay);
        }
    }
    cc_unregister_instance(cc);
    if (worker.fd >= 0) {
        unsigned char cmd = YXE_CMD_EXIT;
        send_all(worker.fd, &cmd, 1);
    }
    worker_close(&worker);
    vbuf_freeptr(&encoded);
    vbuf_freeptr(&response);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", fn, cc_name(cc));
    return 1;
}

} // extern "C"
