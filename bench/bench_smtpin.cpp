// Mail into an INCOMING SMTP connector: one client session sends mails of
// 2 KB grouped as RFC 2920 allows (MAIL, RCPT and DATA in one write; after
// the 354, the body, the final dot and the next group in one write), each
// reply read before the group's body goes, every wait bounded.
//
// Servers, in one run and with the same client: the built zorvd (an
// INCOMING SMTP connector with its default durable stores, the mail routed
// to an OUTGOING connector held on a closed port, so every mail becomes a
// stored, queued entry), Debian's python3-aiosmtpd with its Sink handler
// (the baseline; the goal is 5 times its rate) and Postfix's smtp-sink
// (for information: it keeps nothing).
//
// The headline row runs zorvd as the sample configuration sets it up,
// IDWINDOW 1000 (the id file flushed once per 1000 ids). A row for
// information runs it with the daemon's default of IDWINDOW 1, the id file
// flushed to disk before every mail's id is issued, and prints what that
// flush costs a mail.
//
// One session measures round trips more than a server. The row of 32
// sessions loads zorvd as operators do, 32 clients at once on threads of
// their own (each grouping its commands as above), beside aiosmtpd fed by
// the same 32 sessions; the timing starts once every session is greeted.
// It prints each server's processor time over the wall time, the cores
// the whole machine kept busy meanwhile and the load: the rates mean
// little without what else ran.
//
// "bench_smtpin <mails> <rounds> <mails a session>" sends that many mails
// to each server on one session in every round, and that many on each of
// the 32 sessions (default 5000, 3 and 500).
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <cctype>
#include <cerrno>
#include <sys/time.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "benchnet.h"
#include "benchutil.h"
#include "childproc.h"
#include "loopbackclient.h"
#include "testutil.h"

namespace {

constexpr long kMails = 5000;
constexpr int kSessions = 32;
constexpr long kMailsASession = 500;
constexpr int kConnectMs = 10000; // one connection made
constexpr int kLength = 2048;
constexpr int kReplyMs = 10000; // one reply
constexpr int kRunSeconds = 120; // one server's whole run

const std::string kZorvd = ZORV_TOOL_DIR "/zorvd";

bool accepts(int port)
{
    int fd = zorvtest::socket_to(port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

class Client {
public:
    // A reply waits at most kReplyMs: the receive time-out bounds each
    // blocking read, so no poll goes before it; a write that the server
    // does not take is bounded alike.
    explicit Client(int fd) : fd_(fd)
    {
        timeval tv{kReplyMs / 1000, (kReplyMs % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~Client()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool send(const std::string &bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += (size_t)n;
        }
        return true;
    }
    // the code of the next reply (its last line), -1 on time-out or close
    int reply()
    {
        for (;;) {
            size_t eol = buf_.find("\r\n", pos_);
            if (eol != std::string::npos) {
                const char *line = buf_.data() + pos_;
                const size_t len = eol - pos_;
                const bool more = len >= 4 && line[3] == '-';
                int code = -1;
                if (len >= 3 && isdigit((unsigned char)line[0]) &&
                    isdigit((unsigned char)line[1]) && isdigit((unsigned char)line[2]))
                    code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
                pos_ = eol + 2;
                if (pos_ == buf_.size()) {
                    buf_.clear();
                    pos_ = 0;
                }
                if (more)
                    continue;
                return code;
            }
            if (pos_ > 0) { // only a line begun is left
                buf_.erase(0, pos_);
                pos_ = 0;
            }
            char tmp[16384];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return -1;
            buf_.append(tmp, (size_t)n);
        }
    }

private:
    int fd_;
    std::string buf_;
    size_t pos_ = 0;
};

// A mail of kLength bytes with its final dot
std::string mail_body()
{
    std::string body = "From: s@b.test\r\nTo: 1@x.test\r\nSubject: bench\r\n\r\n";
    while (body.size() < (size_t)kLength - 2) {
        body += std::string(70, 'x');
        body += "\r\n";
    }
    body.resize((size_t)kLength - 2);
    body += "\r\n.\r\n";
    return body;
}

// The greeting and the EHLO; false (with the reason printed) when the
// server did not answer them.
bool open_session(const char *name, Client &c)
{
    if (c.reply() != 220 || !c.send("EHLO bench.test\r\n") || c.reply() != 250) {
        printf("  %s: no greeting or EHLO\n", name);
        return false;
    }
    return true;
}

// Sends count mails on a greeted session, each group of MAIL, RCPT and
// DATA in one write and the next group behind the body; false (with the
// reason printed) when the server refused or stalled, or the run went
// past limit. The session is ended with QUIT either way.
bool send_mails(const char *name, Client &c, long count,
                std::chrono::steady_clock::time_point limit)
{
    const std::string body = mail_body();
    const std::string group = "MAIL FROM:<s@b.test>\r\nRCPT TO:<1@x.test>\r\nDATA\r\n";
    const std::string body_group = body + group;
    if (!c.send(group))
        return false;
    for (long i = 0; i < count; i++) {
        int m = c.reply(), r = c.reply(), d = c.reply();
        if (m != 250 || r != 250 || d != 354) {
            printf("  %s: mail %ld: MAIL %d RCPT %d DATA %d\n", name, i, m, r, d);
            return false;
        }
        if (!c.send(i + 1 < count ? body_group : body))
            return false;
        int end = c.reply();
        if (end != 250) {
            printf("  %s: mail %ld: end of data %d\n", name, i, end);
            return false;
        }
        if (std::chrono::steady_clock::now() > limit) {
            printf("  %s: over %d s after %ld mails\n", name, kRunSeconds, i + 1);
            return false;
        }
    }
    c.send("QUIT\r\n");
    c.reply();
    return true;
}

// Sends count mails on one session; the seconds it took, or -1 (with the
// reason printed) when the server refused or stalled.
double run_session(const char *name, int port, long count)
{
    int fd = zorvtest::socket_to(port);
    if (fd < 0) {
        printf("  %s: no connection\n", name);
        return -1;
    }
    Client c(fd);
    if (!open_session(name, c))
        return -1;
    auto t0 = std::chrono::steady_clock::now();
    if (!send_mails(name, c, count, t0 + std::chrono::seconds(kRunSeconds)))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// the seconds every processor of the machine spent busy (not idle, not
// waiting for a disk) since boot; -1 when they cannot be read
double machine_busy_seconds()
{
    FILE *f = fopen("/proc/stat", "re");
    if (!f)
        return -1;
    unsigned long long v[8] = {};
    int got = fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                     &v[4], &v[5], &v[6], &v[7]);
    fclose(f);
    if (got < 5)
        return -1;
    unsigned long long busy = 0;
    for (int i = 0; i < 8; i++)
        if (i != 3 && i != 4) // idle, iowait
            busy += v[i];
    return (double)busy / (double)sysconf(_SC_CLK_TCK);
}

// A run of many sessions at once: its rate, the server's processor time
// over the wall time (cores busy), the whole machine's busy cores and the
// load when it ended (-1: not taken).
struct Many {
    double rate = 0, server_cores = -1, machine_cores = -1, load = -1;
};

// sessions clients at once, each on a thread of its own sending
// per_session mails; the clock runs from the moment every one of them is
// greeted to the last one's end. server: the server's process, whose
// processor time is taken.
Many run_sessions(const char *name, int port, int sessions, long per_session, pid_t server)
{
    std::mutex lock;
    std::condition_variable cv;
    int ready = 0, failed = 0;
    bool go = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; i++)
        threads.emplace_back([&] {
            int fd = zorvtest::socket_from("127.0.0.1", port, std::chrono::milliseconds(kConnectMs));
            std::unique_ptr<Client> c;
            bool ok = fd >= 0;
            if (!ok)
                printf("  %s: no connection\n", name);
            else {
                c = std::make_unique<Client>(fd);
                ok = open_session(name, *c);
            }
            {
                std::unique_lock<std::mutex> g(lock);
                (ok ? ready : failed)++;
                cv.notify_all();
                // the main thread lets them go, or gives up, within its
                // own bounded wait
                cv.wait(g, [&] { return go; });
                ok = ok && failed == 0;
            }
            if (ok &&
                !send_mails(name, *c, per_session,
                            std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds))) {
                std::lock_guard<std::mutex> g(lock);
                failed++;
            }
        });
    Many m;
    std::chrono::steady_clock::time_point t0;
    double cpu0 = -1, busy0 = -1;
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait_for(g, std::chrono::milliseconds(kConnectMs + 2 * kReplyMs),
                    [&] { return ready + failed == sessions; });
        if (ready + failed < sessions) {
            printf("  %s: %d of %d sessions greeted in time\n", name, ready, sessions);
            failed++;
        }
        t0 = std::chrono::steady_clock::now();
        cpu0 = zorvbench::cpu_seconds(server);
        busy0 = machine_busy_seconds();
        go = true;
        cv.notify_all();
    }
    for (auto &t : threads)
        t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu1 = zorvbench::cpu_seconds(server), busy1 = machine_busy_seconds();
    if (failed > 0 || s <= 0)
        return m;
    const long count = (long)sessions * per_session;
    m.rate = (double)count / s;
    if (cpu0 >= 0 && cpu1 >= cpu0)
        m.server_cores = (cpu1 - cpu0) / s;
    if (busy0 >= 0 && busy1 >= busy0)
        m.machine_cores = (busy1 - busy0) / s;
    m.load = zorvbench::load_average();
    printf("  %-40s %8.0f mails/s (%ld mails in %.2f s; server %.2f cores busy, machine %.2f of "
           "%u, load %.2f)\n",
           name, m.rate, count, s, m.server_cores, m.machine_cores,
           std::thread::hardware_concurrency(), m.load);
    fflush(stdout);
    return m;
}

bool wait_accepts(int port, zorvtest::ChildProcess &proc)
{
    for (int i = 0; i < 3000; i++) {
        if (accepts(port))
            return true;
        if (!proc.running())
            return false;
        usleep(20000);
    }
    return false;
}

double rate(const char *name, int port, long count)
{
    double s = run_session(name, port, count);
    if (s <= 0)
        return 0;
    double r = (double)count / s;
    printf("  %-40s %8.0f mails/s (%ld mails in %.2f s)\n", name, r, count, s);
    return r;
}

// How a server is fed: one session, or sessions at once, of count mails
// each.
struct Feed {
    int sessions;
    long count;
};

Many feed(const char *name, int port, const Feed &f, pid_t server)
{
    if (f.sessions > 1)
        return run_sessions(name, port, f.sessions, f.count, server);
    Many m;
    m.rate = rate(name, port, f.count);
    return m;
}

// One run of the built zorvd; idwindow: the ids reserved per write of the
// id file (0: the default of one, a flush to disk for every mail). It runs
// an instance for each session at once (at least two).
Many run_zorvd(const char *name, const Feed &f, int idwindow, int round)
{
    zorvtest::TempDir dir;
    int port = zorvtest::free_tcp_port(), held = zorvtest::free_tcp_port();
    int key = 0x5e640000 | ((getpid() + round * 7 + idwindow + (f.sessions > 1 ? 3 : 0)) & 0xffff);
    std::string cfg = "SHMKEY=" + std::to_string(key) + "\n" +
                      (idwindow > 0 ? "IDWINDOW=" + std::to_string(idwindow) + "\n" : "") +
                      "CONNECTOR IN <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                      std::to_string(port) + "\nINSTANCES=" + std::to_string(std::max(2, f.sessions)) +
                      "\nROUTING=routes\n>\nCONNECTOR HELD <\nPROTOCOL=SMTP\n"
                      "TYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                      std::to_string(held) + "\nINSTANCES=1\n>\n";
    zorvtest::write_file(dir.file("server.cfg"), cfg);
    zorvtest::write_file(dir.file("routes"), "IN HELD\n");
    zorvtest::ChildProcess d;
    Many m;
    if (d.start({"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + dir.path(), kZorvd, "--fg"},
                dir.file("zorvd.out")) &&
        wait_accepts(port, d))
        m = feed(name, port, f, d.pid());
    else
        printf("  zorvd did not start: %s\n", d.output().c_str());
    d.stop();
    return m;
}

Many run_aiosmtpd(const zorvtest::TempDir &dir, const char *name, const Feed &f)
{
    int port = zorvtest::free_tcp_port();
    zorvtest::ChildProcess p;
    Many m;
    if (p.start({"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-c", "aiosmtpd.handlers.Sink",
                 "-l", "127.0.0.1:" + std::to_string(port)},
                dir.file("aiosmtpd.out")) &&
        wait_accepts(port, p))
        m = feed(name, port, f, p.pid());
    else
        printf("  aiosmtpd did not start: %s\n", p.output().c_str());
    p.stop();
    return m;
}

// Postfix's smtp-sink, when installed (0 otherwise)
double run_sink(const zorvtest::TempDir &dir, long count)
{
    if (access("/usr/sbin/smtp-sink", X_OK) != 0)
        return 0;
    int port = zorvtest::free_tcp_port();
    std::vector<std::string> args = {"/usr/sbin/smtp-sink"};
    if (geteuid() == 0)
        args.insert(args.end(), {"-u", "nobody"});
    args.insert(args.end(), {"127.0.0.1:" + std::to_string(port), "256"});
    zorvtest::ChildProcess p;
    double r = 0;
    if (p.start(args, dir.file("sink.out")) && wait_accepts(port, p))
        r = rate("smtp-sink (keeps nothing)", port, count);
    else
        printf("  smtp-sink did not start: %s\n", p.output().c_str());
    p.stop();
    return r;
}

} // namespace

using zorvbench::median;

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const long count = argc >= 2 ? atol(argv[1]) : kMails;
    const int rounds = argc >= 3 ? std::max(1, atoi(argv[2])) : 3;
    const long per_session = argc >= 4 ? std::max(1L, atol(argv[3])) : kMailsASession;
    printf("%ld mails of %d bytes on one session, and %ld on each of %d sessions at once, "
           "MAIL/RCPT/DATA grouped (RFC 2920), %d interleaved rounds:\n",
           count, kLength, per_session, kSessions, rounds);
    zorvtest::TempDir dir;
    const Feed one{1, count}, many{kSessions, per_session};
    const std::string sessions = std::to_string(kSessions) + " sessions";
    const std::string zorvd_many_name = "zorvd, " + sessions + ", IDWINDOW=1000",
                      aio_many_name = "python3-aiosmtpd Sink, " + sessions;

    // The servers take turns, round after round, so that a load of the
    // machine's other users falls on all of them alike; the medians are
    // compared. zorvd runs twice a round on one session: as the sample
    // configuration sets it up (IDWINDOW 1000), and with the daemon's
    // default of one id per flush of the id file, which shows what that
    // flush costs a mail.
    std::vector<double> zorvd, zorvd_flush, aio, sinks;
    std::vector<double> zorvd_many, aio_many, zorvd_cores, aio_cores, machine_cores, loads;
    for (int r = 0; r < rounds; r++) {
        printf(" round %d\n", r + 1);
        zorvd.push_back(run_zorvd("zorvd, IDWINDOW=1000", one, 1000, r).rate);
        aio.push_back(run_aiosmtpd(dir, "python3-aiosmtpd Sink", one).rate);
        zorvd_flush.push_back(run_zorvd("zorvd, IDWINDOW=1 (flush per mail)", one, 0, r).rate);
        sinks.push_back(run_sink(dir, count));
        const Many zm = run_zorvd(zorvd_many_name.c_str(), many, 1000, r);
        const Many am = run_aiosmtpd(dir, aio_many_name.c_str(), many);
        zorvd_many.push_back(zm.rate);
        aio_many.push_back(am.rate);
        for (const Many *m : {&zm, &am})
            if (m->rate > 0) {
                machine_cores.push_back(m->machine_cores);
                loads.push_back(m->load);
            }
        if (zm.rate > 0)
            zorvd_cores.push_back(zm.server_cores);
        if (am.rate > 0)
            aio_cores.push_back(am.server_cores);
    }
    const double z = median(zorvd), zf = median(zorvd_flush), a = median(aio),
                 sink = median(sinks);
    printf(" medians: zorvd IDWINDOW=1000 %.0f, zorvd IDWINDOW=1 %.0f, aiosmtpd %.0f, "
           "smtp-sink %.0f mails/s; load %.2f\n",
           z, zf, a, sink, zorvbench::load_average());
    if (z > 0 && zf > 0)
        printf(" per mail: %.0f us with the id file flushed for every mail, %.0f us "
               "with IDWINDOW=1000; the flush costs %.0f us\n",
               1e6 / zf, 1e6 / z, 1e6 / zf - 1e6 / z);
    const double zm = median(zorvd_many), am = median(aio_many);
    printf(" medians, %d sessions: zorvd %.0f, aiosmtpd %.0f mails/s; cores busy: zorvd %.2f, "
           "aiosmtpd %.2f, the machine %.2f of %u; load %.2f during the runs, %.2f now\n",
           kSessions, zm, am, median(zorvd_cores), median(aio_cores), median(machine_cores),
           std::thread::hardware_concurrency(), median(loads), zorvbench::load_average());
    if (zm > 0 && !zorvd_cores.empty())
        printf(" per mail, %d sessions: zorvd %.0f us of processor time, aiosmtpd %.0f us\n",
               kSessions, median(zorvd_cores) / zm * 1e6,
               am > 0 && !aio_cores.empty() ? median(aio_cores) / am * 1e6 : 0.0);

    if (z > 0 && a > 0) {
        zorvbench::report("mails of 2 KB in, one session, IDWINDOW 1000", z, a, "aiosmtpd Sink");
        printf("  goal: 5x aiosmtpd; reached %.2fx\n", z / a);
    }
    if (zf > 0 && a > 0)
        zorvbench::report("mails of 2 KB in, one session, IDWINDOW 1 (information)", zf, a,
                          "aiosmtpd Sink");
    if (z > 0 && sink > 0)
        zorvbench::report("mails of 2 KB in, one session, IDWINDOW 1000 (information)", z, sink,
                          "smtp-sink");
    if (zm > 0 && am > 0) {
        zorvbench::report("mails of 2 KB in, " + sessions + ", IDWINDOW 1000", zm, am,
                          "aiosmtpd Sink");
        printf("  goal: 5x aiosmtpd; reached %.2fx\n", zm / am);
    }
    return z > 0 && a > 0 && zm > 0 && am > 0 ? 0 : 1;
}
