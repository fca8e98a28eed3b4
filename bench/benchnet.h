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
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchsmpp.h"
// the plain loopback calls the end-to-end tests use (header only)
#include "../tests/support/loopbackclient.h"

namespace zorvbench {

using Clock = std::chrono::steady_clock;

inline double secs_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline Clock::duration span(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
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
    int fd = zorvtest::socket_to(port);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Threads that serve accepted connections until stopped; each connection
// is closed when its serve() returns. A derived class whose serve() uses
// members of its own calls stop() in its own destructor, so that no
// connection outlives them.
class Server {
public:
    explicit Server(int port = 0) : lfd_(listen_on(port)) {}
    virtual ~Server() { stop(); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    bool ok() const { return lfd_ >= 0; }
    int port() const { return port_of(lfd_); }
    void start()
    {
        acceptor_ = std::thread([this] {
            while (!stop_) {
                struct pollfd p = {lfd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                conns_.emplace_back([this, fd] {
                    serve(fd);
                    close(fd);
                });
            }
        });
    }
    void stop()
    {
        stop_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        for (auto &t : conns_)
            t.join();
        conns_.clear();
        if (lfd_ >= 0)
            close(lfd_);
        lfd_ = -1;
    }

protected:
    virtual void serve(int fd) = 0;
    std::atomic<bool> stop_{false};

private:
    int lfd_;
    std::thread acceptor_;
    std::vector<std::thread> conns_;
};

// Reads one HTTP answer into *in: its head, and as many bytes of body as
// its Content-Length says, so that the stream is left at the next answer.
// False when the peer went away or give_up passed first.
inline bool read_http_answer(int fd, std::string *in, Clock::time_point give_up)
{
    for (;;) {
        size_t end = in->find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t cl = in->find("Content-Length:");
            if (cl == std::string::npos)
                cl = in->find("content-length:");
            size_t need =
                end + 4 + (cl != std::string::npos ? (size_t)atol(in->c_str() + cl + 15) : 0);
            if (in->size() >= need)
                return true;
        }
        if (!read_some(fd, in, 100) || Clock::now() >= give_up)
            return false;
    }
}

// One keep-alive HTTP connection to a port on loopback, made again after
// the server closed it or an exchange failed.
class KeepAlive {
public:
    explicit KeepAlive(int port) : port_(port) {}
    ~KeepAlive() { drop(); }
    KeepAlive(const KeepAlive &) = delete;
    KeepAlive &operator=(const KeepAlive &) = delete;
    // a connection, made when there is none; false, after a short pause,
    // when none could be made
    bool ready()
    {
        if (fd_ >= 0)
            return true;
        if ((fd_ = connect_to(port_)) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
        }
        made_++;
        return true;
    }
    // writes req and reads its answer (answer()) by give_up; false when
    // either failed
    bool exchange(const std::string &req, Clock::time_point give_up)
    {
        in_.clear();
        bool ok = send_all(fd_, req) && read_http_answer(fd_, &in_, give_up);
        if (!ok || in_.find("Connection: close") != std::string::npos)
            drop();
        return ok;
    }
    const std::string &answer() const { return in_; }
    // how many connections were made
    long made() const { return made_; }

private:
    void drop()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    int port_;
    int fd_ = -1;
    long made_ = 0;
    std::string in_;
};

// ---- options -------------------------------------------------------------------------------

// "--name value" options, and "--name" flags alone, each handed to its
// setter (a flag's with null); anything else is passed over.
struct Option {
    const char *name;
    std::function<void(const char *)> set;
    bool flag = false;
};

inline void read_options(int argc, char **argv, const std::vector<Option> &opts)
{
    for (int i = 1; i < argc; i++)
        for (const Option &o : opts)
            if (argv[i] == std::string(o.name) && (o.flag || i + 1 < argc)) {
                o.set(o.flag ? nullptr : argv[++i]);
                break;
            }
}

// Whether a comma-separated --only choice, held as ",a,b," (empty: none
// given), takes name.
inline bool only_takes(const std::string &only, const std::string &name)
{
    return only.empty() || only.find("," + name + ",") != std::string::npos;
}

// Whether every name of such a choice is one of known.
inline bool only_known(const std::string &only, const std::vector<std::string> &known)
{
    for (size_t at = 1; at < only.size();) {
        const size_t comma = only.find(',', at);
        if (std::find(known.begin(), known.end(), only.substr(at, comma - at)) == known.end())
            return false;
        at = comma + 1;
    }
    return true;
}

// What both end-to-end benchmarks are told: seconds per run, how many
// messages to queue (also ZORV_BENCH_QUEUED) and for how long at most,
// and whether Kannel runs beside; own: the options of one of them alone.
struct EndToEndOptions {
    double seconds;
    double queue_seconds;
    long queued = 1000000;
    bool kannel = true;

    void read(int argc, char **argv, std::vector<Option> own)
    {
        if (const char *q = getenv("ZORV_BENCH_QUEUED"))
            queued = atol(q);
        own.push_back({"--seconds", [&](const char *v) { seconds = atof(v); }});
        own.push_back({"--queued", [&](const char *v) { queued = atol(v); }});
        own.push_back({"--queue-seconds", [&](const char *v) { queue_seconds = atof(v); }});
        own.push_back({"--no-kannel", [&](const char *) { kannel = false; }, true});
        read_options(argc, argv, own);
    }
};

// ---- the daemon's binaries ------------------------------------------------------------------

#ifdef ZORV_TOOL_DIR
// the built zorvd, or the binary ZORV_BENCH_ZORVD names
inline std::string zorvd_binary()
{
    const char *other = getenv("ZORV_BENCH_ZORVD");
    return other && *other ? other : ZORV_TOOL_DIR "/zorvd";
}
#endif

// the older zorvd ZORV_BENCH_OLD_ZORVD names to run beside the built one;
// null when none is named
inline const char *old_zorvd()
{
    const char *old = getenv("ZORV_BENCH_OLD_ZORVD");
    return old && *old ? old : nullptr;
}

// ---- SMPP bytes ----------------------------------------------------------------------------

inline constexpr uint32_t GENERIC_NACK = 0x80000000, BIND_TRX = 0x9, SUBMIT = 0x4, DELIVER = 0x5,
                          UNBIND = 0x6, ENQUIRE = 0x15, RESP = 0x80000000;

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

// the whole SMPP PDUs at the front of buf, each handed to f(id, status, seq,
// body, bodylen), and taken off; false at a length no PDU has
template <class F> bool each_pdu(std::string *buf, F f)
{
    size_t pos = 0;
    while (buf->size() - pos >= 16) {
        uint32_t len = word(buf->data() + pos);
        if (len < 16 || len > 70000)
            return false;
        if (buf->size() - pos < len)
            break;
        const char *p = buf->data() + pos;
        f(word(p + 4), word(p + 8), word(p + 12), p + 16, (size_t)len - 16);
        pos += len;
    }
    buf->erase(0, pos);
    return true;
}

// What a centre needs of a submit_sm: the addresses, whether a delivery
// receipt is asked for, and the text.
struct SubmitSm {
    std::string src, dst, text;
    bool receipt = false;
};

// false when the body is cut short before the text
inline bool parse_submit(const char *b, size_t n, SubmitSm *sm)
{
    const char *p = b, *end = b + n;
    cstr(&p, end); // service_type
    p += 2;
    sm->src = cstr(&p, end);
    p += 2;
    sm->dst = cstr(&p, end);
    if (p + 11 > end)
        return false;
    p += 3; // esm, pid, priority
    cstr(&p, end);
    cstr(&p, end);
    sm->receipt = p < end && ((unsigned char)*p & 1);
    p += 4; // rd, replace, dcs, default id
    int smlen = p < end ? (unsigned char)*p++ : 0;
    sm->text.assign(p, (size_t)std::max<long>(0, std::min<long>(smlen, end - p)));
    return true;
}

// How a centre answers what is neither a bind nor a submit_sm:
// enquire_link and unbind answered, any other request refused with a
// generic_nack, a response taken as it is.
inline void answer_other(uint32_t id, uint32_t seq, std::string *out)
{
    if (id == ENQUIRE || id == UNBIND)
        *out += pdu(id | RESP, seq, "");
    else if (!(id & RESP))
        *out += pdu(GENERIC_NACK, seq, "");
}

// A deliver_sm with the delivery receipt of msgid (DELIVRD, or the state
// given: its text and message_state, 1 ENROUTE, 2 DELIVERED), its
// receipted_message_id and message_state as a centre sends it.
inline std::string smpp_receipt(uint32_t seq, const std::string &src, const std::string &dst,
                                const std::string &msgid, const std::string &stat = "DELIVRD",
                                int state = 2)
{
    std::string text = "id:" + msgid +
                       " sub:001 dlvrd:001 submit date:2612150300 done date:2612150300 "
                       "stat:" + stat + " err:000 text:";
    std::string body = cs("") + u8(1) + u8(1) + cs(dst) + u8(1) + u8(1) + cs(src) + u8(4) + u8(0) +
                       u8(0) + cs("") + cs("") + u8(0) + u8(0) + u8(0) + u8(0) +
                       u8((int)text.size()) + text;
    body += std::string{0x00, 0x1e} + std::string{0, (char)(msgid.size() + 1)} + cs(msgid);
    body += std::string{0x04, 0x27, 0x00, 0x01, (char)state};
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

inline long rss_kb(pid_t pid)
{
    std::string s = read_text("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find("VmRSS:");
    return p == std::string::npos ? -1 : atol(s.c_str() + p + 6);
}

// utime + stime in seconds of a process or thread whose stat file is
// named (/proc/PID/stat, /proc/PID/task/TID/stat); -1 when it is gone
inline double stat_cpu_seconds(const std::string &file)
{
    std::string s = read_text(file);
    size_t p = s.rfind(')');
    if (p == std::string::npos)
        return -1;
    // fields after the command: state is field 3; utime 14 and stime 15
    const char *c = s.c_str() + p + 2;
    unsigned long ut = 0, st = 0;
    if (sscanf(c, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
        return -1;
    return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// utime + stime of a process in seconds; -1 when it is gone
inline double cpu_seconds(pid_t pid)
{
    return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

// The built daemon as a child on a temporary directory of its own, which
// it may be killed and started again on (spool, logs); its shared memory
// segment (shmkey) is removed when it is done.
class DaemonChild {
public:
    explicit DaemonChild(int shmkey) : key_(shmkey) {}
    ~DaemonChild()
    {
        child_.stop();
        int id = shmget((key_t)key_, 0, 0);
        if (id != -1)
            shmctl(id, IPC_RMID, nullptr);
    }
    DaemonChild(const DaemonChild &) = delete;
    DaemonChild &operator=(const DaemonChild &) = delete;
    const TmpDir &dir() const { return dir_; }
    // argv (the daemon in the foreground) and env as Child::start takes
    // them; true once the daemon has logged its start (one start more than
    // before), within 60 s. What it writes goes to "out", after a restart
    // to "out.N".
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
    {
        const size_t starts = started();
        if (!child_.start(argv, dir_.file(starts ? "out." + std::to_string(starts) : "out"), env))
            return false;
        return wait_until([&] { return started() > starts || !child_.running(); }, 60) &&
               child_.running();
    }
    // the daemon alone, at once, with no chance to tidy up
    void kill9()
    {
        if (child_.pid > 0) {
            kill(child_.pid, SIGKILL);
            waitpid(child_.pid, nullptr, 0);
            child_.pid = -1;
        }
    }
    pid_t pid() const { return child_.pid; }
    std::string log() const { return read_text(dir_.file("log/general")); }
    std::string why() const { return read_text(dir_.file("out")) + log(); }

private:
    // how often the general log says the daemon started
    size_t started() const
    {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find("zorvd started"); at != std::string::npos;
             at = l.find("zorvd started", at + 1))
            n++;
        return n;
    }
    int key_;
    TmpDir dir_;
    Child child_;
};

// Kannel's bearerbox, with one SMPP connection (smsc-id "sink") to a
// centre of ours, and smsbox with the sendsms user bench/benchpw, in a
// temporary directory of their own.
struct Kannel {
    TmpDir tmp;
    Child bearerbox, smsbox;
    int sendsms = -1;

    // Starts both: bearerbox until the centre has seen its bind (binds),
    // smsbox until it is connected to bearerbox, each within 30 s.
    // core_extra: more lines for the core group. False, with what they
    // wrote printed, when either did not come up.
    bool start(int centre_port, const std::atomic<int> &binds, const std::string &core_extra)
    {
        int admin = free_port(), box = free_port();
        sendsms = free_port();
        std::string conf =
            "group = core\nadmin-port = " + std::to_string(admin) +
            "\nadmin-password = adm\nsmsbox-port = " + std::to_string(box) + "\nlog-file = \"" +
            tmp.file("bearerbox.log") + "\"\nlog-level = 1\nstore-type = spool\nstore-location = \"" +
            tmp.file("store") + "\"\n" + core_extra + "\ngroup = smsbox\nbearerbox-host = "
            "127.0.0.1\nsendsms-port = " +
            std::to_string(sendsms) + "\nlog-file = \"" + tmp.file("smsbox.log") +
            "\"\nlog-level = 1\n\ngroup = sendsms-user\nusername = bench\npassword = benchpw\n"
            "max-messages = 1\n\ngroup = smsc\nsmsc = smpp\nsmsc-id = sink\nhost = 127.0.0.1\nport = " +
            std::to_string(centre_port) +
            "\ntransceiver-mode = true\nsystem-type = \"VMA\"\nsmsc-username = kannel\n"
            "smsc-password = kpw\ninterface-version = 34\nmax-pending-submits = 100\n";
        mkdir(tmp.file("store").c_str(), 0700);
        write_text(tmp.file("kannel.conf"), conf);
        if (!bearerbox.start({"/usr/sbin/bearerbox", tmp.file("kannel.conf")}, tmp.file("bb")) ||
            !wait_until([&] { return binds >= 1 || !bearerbox.running(); }, 30) || binds < 1) {
            printf("  Kannel's bearerbox did not bind:\n%s%s\n", read_text(tmp.file("bb")).c_str(),
                   read_text(tmp.file("bearerbox.log")).c_str());
            return false;
        }
        if (!smsbox.start({"/usr/sbin/smsbox", tmp.file("kannel.conf")}, tmp.file("sb")) ||
            !wait_until([&] {
                return read_text(tmp.file("smsbox.log")).find("Connected to bearerbox") !=
                           std::string::npos ||
                       !smsbox.running();
            }, 30) ||
            !smsbox.running()) {
            printf("  Kannel's smsbox did not start:\n%s%s\n", read_text(tmp.file("sb")).c_str(),
                   read_text(tmp.file("smsbox.log")).c_str());
            return false;
        }
        return true;
    }
    void stop()
    {
        smsbox.stop();
        bearerbox.stop();
    }
};

// A keep-alive sendsms request of the user Kannel is set up with, from
// 4711 to `to`; rest: the text and whatever else the query carries.
inline std::string sendsms_get(const std::string &to, const std::string &rest)
{
    return "GET /cgi-bin/sendsms?username=bench&password=benchpw&from=4711&to=" + to + rest +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
}

} // namespace zorvbench
