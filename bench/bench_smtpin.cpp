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
// "bench_smtpin <mails> <rounds>" sends that many mails to each server in
// every round (default 5000 and 3).
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <cctype>
#include <cerrno>
#include <sys/time.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <algorithm>

#include "benchutil.h"
#include "childproc.h"
#include "loopbackclient.h"
#include "testutil.h"

namespace {

constexpr long kMails = 5000;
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
    // blocking read, so no poll goes before it.
    explicit Client(int fd) : fd_(fd)
    {
        timeval tv{kReplyMs / 1000, (kReplyMs % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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
    std::string body = "From: s@b.test\r\nTo: 1@x.test\r\nSubject: bench\r\n\r\n";
    while (body.size() < (size_t)kLength - 2) {
        body += std::string(70, 'x');
        body += "\r\n";
    }
    body.resize((size_t)kLength - 2);
    body += "\r\n.\r\n";
    const std::string group = "MAIL FROM:<s@b.test>\r\nRCPT TO:<1@x.test>\r\nDATA\r\n";
    const std::string body_group = body + group;
    if (c.reply() != 220 || !c.send("EHLO bench.test\r\n") || c.reply() != 250) {
        printf("  %s: no greeting or EHLO\n", name);
        return -1;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto limit = t0 + std::chrono::seconds(kRunSeconds);
    if (!c.send(group))
        return -1;
    for (long i = 0; i < count; i++) {
        int m = c.reply(), r = c.reply(), d = c.reply();
        if (m != 250 || r != 250 || d != 354) {
            printf("  %s: mail %ld: MAIL %d RCPT %d DATA %d\n", name, i, m, r, d);
            return -1;
        }
        if (!c.send(i + 1 < count ? body_group : body))
            return -1;
        int end = c.reply();
        if (end != 250) {
            printf("  %s: mail %ld: end of data %d\n", name, i, end);
            return -1;
        }
        if (std::chrono::steady_clock::now() > limit) {
            printf("  %s: over %d s after %ld mails\n", name, kRunSeconds, i + 1);
            return -1;
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.send("QUIT\r\n");
    c.reply();
    return s;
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

// One run of the built zorvd; idwindow: the ids reserved per write of the
// id file (0: the default of one, a flush to disk for every mail).
double run_zorvd(const zorvtest::TempDir &top, const char *name, long count, int idwindow,
                 int round)
{
    zorvtest::TempDir dir;
    (void)top;
    int port = zorvtest::free_tcp_port(), held = zorvtest::free_tcp_port();
    int key = 0x5e640000 | ((getpid() + round * 7 + idwindow) & 0xffff);
    std::string cfg = "SHMKEY=" + std::to_string(key) + "\n" +
                      (idwindow > 0 ? "IDWINDOW=" + std::to_string(idwindow) + "\n" : "") +
                      "CONNECTOR IN <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                      std::to_string(port) +
                      "\nINSTANCES=2\nROUTING=routes\n>\nCONNECTOR HELD <\nPROTOCOL=SMTP\n"
                      "TYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                      std::to_string(held) + "\nINSTANCES=1\n>\n";
    zorvtest::write_file(dir.file("server.cfg"), cfg);
    zorvtest::write_file(dir.file("routes"), "IN HELD\n");
    zorvtest::ChildProcess d;
    double r = 0;
    if (d.start({"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + dir.path(), kZorvd, "--fg"},
                dir.file("zorvd.out")) &&
        wait_accepts(port, d))
        r = rate(name, port, count);
    else
        printf("  zorvd did not start: %s\n", d.output().c_str());
    d.stop();
    return r;
}

double run_aiosmtpd(const zorvtest::TempDir &dir, long count)
{
    int port = zorvtest::free_tcp_port();
    zorvtest::ChildProcess p;
    double r = 0;
    if (p.start({"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-c", "aiosmtpd.handlers.Sink",
                 "-l", "127.0.0.1:" + std::to_string(port)},
                dir.file("aiosmtpd.out")) &&
        wait_accepts(port, p))
        r = rate("python3-aiosmtpd Sink", port, count);
    else
        printf("  aiosmtpd did not start: %s\n", p.output().c_str());
    p.stop();
    return r;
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
    printf("%ld mails of %d bytes on one session, MAIL/RCPT/DATA grouped (RFC 2920), "
           "%d interleaved rounds:\n",
           count, kLength, rounds);
    zorvtest::TempDir dir;

    // The servers take turns, round after round, so that a load of the
    // machine's other users falls on all of them alike; the medians are
    // compared. zorvd runs twice a round: as the sample configuration sets
    // it up (IDWINDOW 1000), and with the daemon's default of one id per
    // flush of the id file, which shows what that flush costs a mail.
    std::vector<double> zorvd, zorvd_flush, aio, sinks;
    for (int r = 0; r < rounds; r++) {
        printf(" round %d\n", r + 1);
        zorvd.push_back(run_zorvd(dir, "zorvd, IDWINDOW=1000", count, 1000, r));
        aio.push_back(run_aiosmtpd(dir, count));
        zorvd_flush.push_back(run_zorvd(dir, "zorvd, IDWINDOW=1 (flush per mail)", count, 0, r));
        sinks.push_back(run_sink(dir, count));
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
    return z > 0 && a > 0 ? 0 : 1;
}
