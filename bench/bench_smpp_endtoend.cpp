// The gateway end to end: our own SMPP load client submits over 4 binds
// with a window of 100 each to the built zorvd (its default durable
// stores, message ids reserved IDWINDOW 1000 at a time as the sample
// configuration sets it), an INCOMING connector routes every message to an
// OUTGOING connector of 4 instances (window 100) bound to our own sink,
// which answers each submit_sm at once and counts it. The main rows run in
// rounds (3 by default) and print the medians, each run with the load
// average and the daemon's processor time (utime + stime from /proc over
// the run) a message and over the wall time (cores busy): the SMPP row;
// Kannel 1.4.5 (when Debian's kannel is installed) through a sink of its
// own, fed by 32 keep-alive sendsms connections as a user tuning Kannel
// for throughput would; the p99 and p99.9 submit-to-response latency at
// half the SMPP row's rate of the same round, and after the rounds at half
// the median rate on a daemon of the same binary started afresh (empty
// stores); receipts (the sink sends a delivery
// receipt per message): the clients submit for the run's time, then keep
// their binds until every accepted message has its receipt back, or
// --receipt-seconds (default 60) more have passed, which the row then says,
// and the rate is the receipts over the time until the last one (only
// reports of the run's own messages count, each once: those of an earlier
// run still queued for the user are said apart); split
// receipts: the same with the sink sending for every message an
// intermediate receipt (ENROUTE) on the submit's bind and at once the final
// one on another bind, as a centre with several binds does, and the row
// counts the final reports that reached the client. The rows about the
// centre's receipts, in each round too, run each on a daemon of its own
// (the same binary and IDWINDOW, its centre's binds under a system id of
// their own), so that what a slow run leaves behind holds up no other
// row. Their sink awaits the answer to each of its receipts, keeps at most
// --centre-window of them unanswered on a bind (default 100, the OUTGOING
// connector's window; 0: no limit; a centre's window: the receipts beyond
// it wait, in order, its answers to submit_sm do not), writes a final
// answered with an error (0x64) again 200 ms later, as centres do (10
// times at most), and tells each final's message by its numbered text;
// the clients wait 5 s at most for the last reports. unknown: the sink
// answers each submit_sm after 100 ms with the receipt behind it, 2,000
// messages a second offered for 4 s (the clients waiting 20 s at most for
// the last reports), once without and once with a final for an id no
// message was given after every 100th receipt: the reports a second a
// bind (over the time until the last one), the longest answer to a
// receipt and to an unknown id's final. split1: the split receipts on a
// daemon whose centre's binds take one operation at a time (WINDOWSIZE 1
// on the OUTGOING connector), 10,000 messages. finalfirst: each final
// written before the submit_sm_resp giving its id, on the same bind, 100
// messages a second for 4 s. Each of these two counts the finals sent
// (again or not), the final reports at the client, the missing ones and
// among them the lost (a final answered 0 a second or more before the
// clients left, and no report), and the finals answered 0 and otherwise.
// refresh: the split receipts at 3,000 messages a second for 6 s with
// `zorvd --refresh` 2 s into the run, the clients binding again and the
// sink writing the receipts the closed sessions left unanswered again on
// the next binds, counting besides the answers to those finals, 0 and
// 0x64, whose report had reached the client before the answer came, and
// the reports that came twice. firstrate: the clients as fast as their
// windows allow for 6 s (at most --seconds), once with each final written
// after its submit_sm_resp and once before it on the same bind (the order
// turning from round to round), on a daemon that times every operation in
// its profiling log (PROFILING_THRESHOLD=0): the receipts a second of
// each and their share (goal: final first 0.8 of final after at least),
// the counts, the settling thread's passes as that log times them (the
// longest; their time in all and a receipt settled; the reports of a pass
// that settled any), and the answers the centre read together on a bind.
// firsttc: the same on a daemon whose stores are hash files (BACKEND=TC),
// so that one invocation sets the two stores side by side (--only
// firstrate,firsttc). firstrefresh: final first at that rate
// with `zorvd --refresh` 2 s into the run; from 1 s before it the centre
// loses the answers to 1,000 receipts on one bind, as it does with the
// answers unread when a connection goes, and it writes every receipt the
// closed sessions left unanswered again on the first next bind of its
// system id, all at once past its window, when that bind's first
// submit_sm comes and ahead of its answer (the bind's session then owes a
// response the reader meets only behind them); its clients wait 30 s for
// the last reports. It counts the receipts written again on one bind
// (1,000 or more, fewer than the 4,096 a connector holds aside), the 0x64
// answers to finals whose report had reached the client before the
// answer (goal 0), the longest quiet of a bind (nothing written on it by
// the centre, so nothing read by the daemon) before a final's 0x64 (goal
// under 1.2 s), and the messages given to the centre more than once (goal
// 0). ucpin: the centre's other side connecting in, on an INCOMING UCP
// connector with ALLOW_INJECT_DLR, 4 sessions keeping at most 99 53s
// unanswered each, writes each message's 53 (delivered) the moment the
// sink reads its submit_sm, racing the submit_sm_resp, and writes one
// NACKed again 200 ms later; the clients as fast as in firstrate; the
// final reports at the client of the 53s written, and the lost (ACKed, no
// report). rxburst: a receive-only twin (an OUTGOING connector with
// MODE=RX and STATIC=1 receiving, one with MODE=TX sending, one bind each
// under one login) whose centre holds the answers to 400 messages, writes
// 2,000 finals for ids it never gave (as after a reconnect, for messages
// long reported) to their destinations at once on the receiving bind, and
// answers the messages 300 ms later: every final waits aside for those
// answers and goes unmatched (answered 0) once they are read. The finals
// settled a second from the answers to the last final's answer, the
// settling passes' time as the profiling log times them, and the finals
// answered 0x64; against the same burst on a transceiver (one bind that
// owes the answers and reads the finals ahead of them), each on a daemon
// and a centre of its own. The cost rows, each side on a daemon of its own
// (INCOMING connector of 8 instances and OUTGOING one of 4 binds, each
// window 100, the default LevelDB stores, the centre writing each final
// right behind its submit_sm_resp): plain and with every receipt counted,
// at the peak and paced at 3,000 messages a second, each run's daemon
// processor time (utime + stime) and thread switches (every thread's,
// voluntary and involuntary, those of threads that end in the run
// included: a context-switch counter per thread that the threads it starts
// inherit) over the messages done, and msg/s; the receipts at the peak one
// run of each side a round, the others two (this round's order, then the
// other way); each daemon quiet before each run; against the old daemon
// each figure's ratio is the median of the rounds' ratios (a round's runs
// of a side pooled), with its spread. parked: one receipt aside for 8 s
// (its centre holds the answer to its message, and every answer on that
// bind, stepping with an alert_notification every 250 ms) while two binds
// keep 200 submits in flight: how often the settling thread woke (its
// voluntary switches a second; the thread that appears when the daemon
// sets its first receipt aside) and the settling passes the profiling log
// times, those that settled nothing apart. firstburst: the final before
// its response at the full rate on each store (hash files, LevelDB), the
// daemons and this benchmark held to two cores (--burst-cores), the centre
// losing the answers to 2,000 finals (--burst-finals) and writing them
// again all at once on one bind ahead of an answer they then wait for: the
// finals settled a second, the longest wait, the other finals answered
// 0x64 meanwhile (the 2,048 receipts a connector holds aside at most) and
// whether the general log says that bound was met; hash files' rate
// against LevelDB's round by round. With ZORV_BENCH_OLD_ZORVD naming
// another zorvd binary, that one runs beside the built one with the same
// configuration, the two in turns (the order turning from round to round:
// with --rounds 4 each order twice), and the medians are set against each
// other (the receipts row says too whether the built one's median lies
// below the old one's slowest run; firstrate, firsttc and the cost rows
// give each figure's ratio as the median of the rounds' ratios). In each round too, the
// throttled intake: two sessions of one connector with THROUGHPUT_IN=25,
// each writing bursts of 50 submit_sm in
// one write at the same moment, every answer's time from its burst's write
// (p99, p50, and each session's first answer of each burst) and how long
// after its request's pass through the throttle each answer came. After
// the rounds, once: the same traffic through an in-process
// relay on our codec (decode, new sequence number, encode, responses mapped
// back; no store, no log) as the yardstick; a UCP client (operation 51,
// windowed) into an INCOMING UCP connector, measured against the SMPP
// median; for information the SMPP figure with the built-in IDWINDOW of 1
// (the sequence file written and flushed before every id, callers at the
// same moment sharing the flush), and the memory held per message queued
// for a connector whose centre is down (and every one of them reaching the
// centre exactly once when it comes up).
//
//   bench_smpp_endtoend [--messages N] [--queued N] [--seconds S] [--queue-seconds S]
//                       [--idwindow W] [--rounds R] [--receipt-seconds S]
//                       [--centre-window W] [--only PHASES] [--no-kannel]
//                       [--burst-cores C1,C2] [--burst-finals N]
//
// --messages: per measured run (default 200000, each run also stops after
// --seconds, default 10); --idwindow: the IDWINDOW of the measured daemons
// (default 1000; each row names it); --queued: messages held for the down
// connector (default 1000000, also from ZORV_BENCH_QUEUED; queueing them and
// delivering them each stop after --queue-seconds, by default 3 x
// --seconds and at least 30 s, and the counts say how many made it; that
// daemon reserves ids 10,000 at a time, so that the flush per id does not
// cap how many can be queued in the time). --only: a comma-separated choice
// of "default" (all the runs of the measured daemon: SMPP, relay, UCP,
// receipts, split receipts, latency, the rows about the centre's receipts,
// throttled) or any of those rows alone ("smpp", "relay", "ucp",
// "receipts", "split", "latency", "unknown", "split1", "finalfirst",
// "refresh", "firstrate", "firsttc", "firstrefresh", "ucpin", "rxburst",
// "throttled", "cost" (its four variants; "costplain" and "costreceipts"
// the plain or the receipts ones alone), "parked", "firstburst"; relay,
// UCP and latency need the SMPP row, which
// runs with them), "idwindow" (IDWINDOW 1), "queued", "kannel" (with
// the SMPP row) and "throttledreceipts" (a customer at its THROUGHPUT and
// its receipts, see throttled_receipts_row); all of them when not given.
// --burst-cores: the two cores firstburst's daemons run on, and this
// benchmark while that row runs (default: the last two this process may
// use); --burst-finals: the finals its centre writes again at once
// (default 2000). Everything
// listens on loopback ports of its own, every child runs in a temporary
// directory and is killed at the end; with ZORV_BENCH_KEEP set their
// directories (the daemons' logs) stay in /tmp, and
// ZORV_BENCH_DAEMON_CONFIG gives lines for the head of every measured
// daemon's server.cfg (PDULOG=1: their PDU logs). ZORV_BENCH_PRELOAD names a
// shared library loaded into every zorvd of the run (LD_PRELOAD), to weigh
// another allocator against the one it is linked with; ZORV_BENCH_ZORVD
// names another zorvd binary to run instead of the built one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "benchnet.h"
#include "benchproc.h"
#include "benchsmpp.h"
#include "benchsmppload.h"
#include "benchutil.h"

using namespace std::chrono_literals;
using namespace zorvbench;
using zorvbench::cs;
using zorvbench::pdu;
using zorvbench::u32;
using zorvbench::u8;

namespace {

// The throttled intake: two sessions bound to one connector with
// THROUGHPUT_IN=kThrottledRate, each writing bursts of kThrottledBurst
// submit_sm in one write, the two at the same moment, each burst's answers
// awaited before the next. A burst starts once the throttle has been idle
// for more than its second, so that the requests of the two bursts pass in
// steps: the n-th of them (from 0, in the order they pass) at
// floor(n / kThrottledRate) s after the write. Each answer may then take
// only the read's batch bound after its pass, however the two sessions
// meet at the throttle's lock: the n-th answer of the two sessions together
// is as late as it comes after floor(n / kThrottledRate) s.
const int kThrottledRate = 25, kThrottledBurst = 50, kThrottledBursts = 3, kThrottledSessions = 2;

// One burst of one session, written at t0: each answer's time from t0 in
// lat, the first one's also in first; false when not all were answered.
bool throttled_burst(int fd, uint32_t *seq, Clock::time_point t0, std::vector<double> *lat,
                     std::vector<double> *first)
{
    std::string batch, in;
    for (int i = 0; i < kThrottledBurst; i++)
        batch += submit_sm((*seq)++, "4917100000", "throttled", false);
    if (!send_all(fd, batch))
        return false;
    int answers = 0;
    // the throttle's own time for the sessions' bursts, and as much again
    const double limit = 2.0 * kThrottledSessions * kThrottledBurst / kThrottledRate + 5;
    while (answers < kThrottledBurst && secs_since(t0) < limit && read_some(fd, &in, 50)) {
        std::string reply;
        each_pdu(&in, [&](uint32_t id, uint32_t, uint32_t s, const char *, size_t) {
            if (id == (SUBMIT | RESP)) {
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (answers++ == 0)
                    first->push_back(ms);
                lat->push_back(ms);
            } else if (id == ENQUIRE) {
                reply += pdu(ENQUIRE | RESP, s, "");
            }
        });
        if (!reply.empty() && !send_all(fd, reply))
            return false;
    }
    return answers == kThrottledBurst;
}

// The figures of the throttled row: every answer's time from its burst's
// write, each session's first answer of each burst, every answer's
// lateness after the earliest its pass could be (see above), and each
// burst's largest lateness.
struct ThrottledFigures {
    std::vector<double> lat, first, late, burst_late;
    void add(const ThrottledFigures &o)
    {
        for (auto v : {&ThrottledFigures::lat, &ThrottledFigures::first, &ThrottledFigures::late,
                       &ThrottledFigures::burst_late})
            (this->*v).insert((this->*v).end(), (o.*v).begin(), (o.*v).end());
    }
    // bursts with an answer more than half a second after its pass
    size_t held_bursts() const
    {
        return (size_t)std::count_if(burst_late.begin(), burst_late.end(),
                                     [](double ms) { return ms > 500; });
    }
};

void throttled_bursts(int port, int bursts, ThrottledFigures *out)
{
    int fds[kThrottledSessions];
    uint32_t seqs[kThrottledSessions];
    bool ok = true;
    for (int k = 0; k < kThrottledSessions; k++) {
        fds[k] = smpp_bind(port);
        seqs[k] = 2;
        ok = ok && fds[k] >= 0;
    }
    for (int b = 0; ok && b < bursts; b++) {
        // the throttle idle for more than its second
        std::this_thread::sleep_for(1200ms);
        const auto t0 = Clock::now();
        bool done[kThrottledSessions];
        ThrottledFigures of[kThrottledSessions];
        std::vector<std::thread> sessions;
        for (int k = 0; k < kThrottledSessions; k++)
            sessions.emplace_back([&, k] {
                done[k] = throttled_burst(fds[k], &seqs[k], t0, &of[k].lat, &of[k].first);
            });
        for (std::thread &t : sessions)
            t.join();
        std::vector<double> both;
        for (int k = 0; k < kThrottledSessions; k++) {
            ok = ok && done[k];
            out->add(of[k]);
            both.insert(both.end(), of[k].lat.begin(), of[k].lat.end());
        }
        std::sort(both.begin(), both.end());
        double latest = 0;
        for (size_t n = 0; n < both.size(); n++) {
            out->late.push_back(both[n] - 1000.0 * (double)(n / kThrottledRate));
            latest = std::max(latest, out->late.back());
        }
        out->burst_late.push_back(latest);
    }
    for (int k = 0; k < kThrottledSessions; k++) {
        if (fds[k] < 0)
            continue;
        std::string in;
        send_all(fds[k], pdu(UNBIND, seqs[k], ""));
        read_some(fds[k], &in, 200);
        close(fds[k]);
    }
}

// A UCP frame with its length and checksum.
std::string ucp_frame(int trn, char o_r, int ot, const std::vector<std::string> &fields)
{
    std::string data;
    for (const std::string &f : fields)
        data += f + "/";
    char head[32];
    int len = 2 + 1 + 5 + 1 + 1 + 1 + 2 + 1 + (int)data.size() + 2;
    snprintf(head, sizeof head, "%02d/%05d/%c/%02d/", trn, len, o_r, ot);
    std::string body = head + data;
    unsigned sum = 0;
    for (unsigned char ch : body)
        sum += ch;
    char ck[3];
    snprintf(ck, sizeof ck, "%02X", sum & 0xff);
    return "\x02" + body + ck + "\x03";
}

std::string hex_of(const std::string &s)
{
    std::string out;
    char x[3];
    for (unsigned char ch : s) {
        snprintf(x, sizeof x, "%02X", ch);
        out += x;
    }
    return out;
}

// One UCP session: log-in with operation 60, then operation 51 within a
// window of 99 transaction numbers.
void ucp_client(int port, const Load &load, Outcome *out)
{
    int fd = connect_to(port);
    if (fd < 0)
        return;
    std::string in;
    send_all(fd, ucp_frame(0, 'O', 60, {kUser, "6", "5", "1", hex_of(kPass), "", "0100", "", "",
                                        "", "", ""}));
    const int window = 99;
    long sent = 0;
    int outstanding = 0, trn = 1;
    bool bound = false, gone = false;
    const std::string msg = hex_of("benchmark text of 32 characters!");
    auto t0 = Clock::now();
    auto frames = [&](auto f) {
        size_t pos = 0;
        for (;;) {
            size_t s = in.find('\x02', pos), e = in.find('\x03', s == std::string::npos ? pos : s);
            if (s == std::string::npos || e == std::string::npos)
                break;
            f(in.substr(s + 1, e - s - 1));
            pos = e + 1;
        }
        in.erase(0, pos);
    };
    while (!gone && secs_since(t0) < load.seconds + 10) {
        if (bound) {
            if (secs_since(t0) >= load.seconds)
                break;
            std::string batch;
            while (outstanding < window && sent < load.per_bind) {
                std::string adc = "4917" + std::to_string(100000 + sent % 900000);
                std::vector<std::string> f(33);
                f[0] = adc;
                f[1] = "4711";
                f[18] = "3";
                f[20] = msg;
                batch += ucp_frame(trn, 'O', 51, f);
                trn = trn >= 99 ? 1 : trn + 1;
                sent++;
                outstanding++;
            }
            if (!batch.empty() && !send_all(fd, batch))
                break;
            if (sent >= load.per_bind && outstanding == 0)
                break;
        }
        if (!read_some(fd, &in, 50))
            gone = true;
        frames([&](const std::string &f) {
            if (f.size() < 14 || f[9] != 'R')
                return;
            int ot = atoi(f.substr(11, 2).c_str());
            bool ack = f.size() > 14 && f[14] == 'A';
            if (ot == 60) {
                if (ack) {
                    bound = true;
                    out->bound++;
                } else {
                    gone = true;
                }
            } else if (ot == 51) {
                outstanding--;
                if (ack)
                    out->accepted++;
                else
                    out->refused++;
            }
        });
    }
    close(fd);
}

// ---- the in-process relay ---------------------------------------------------------------------

// Each client connection gets a bind of its own to the sink; every PDU is
// decoded and encoded again with a sequence number of the relay's, and the
// answers go back under the client's number.
class Relay : public Server {
public:
    explicit Relay(int upstream) : up_port_(upstream) {}
    ~Relay() override { stop(); }

private:
    void serve(int cfd) override
    {
        int ufd = connect_to(up_port_);
        auto codec = std::make_unique<zorvbench::SmppRelay>();
        std::unordered_map<uint32_t, uint32_t> map;
        uint32_t next = 1;
        std::string cin, uin, cout, uout, copy;
        // the relay's own bind
        send_all(ufd, pdu(BIND_TRX, next++, cs("relay") + cs("pw") + cs("") + u8(0x34) + u8(1) +
                                                u8(1) + cs("")));
        while (!stop_ && ufd >= 0) {
            struct pollfd p[2] = {{cfd, POLLIN, 0}, {ufd, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            if ((p[0].revents & (POLLIN | POLLHUP)) && !read_some(cfd, &cin, 0))
                break;
            if ((p[1].revents & (POLLIN | POLLHUP)) && !read_some(ufd, &uin, 0))
                break;
            each_pdu(&cin, [&](uint32_t id, uint32_t, uint32_t seq, const char *b, size_t n) {
                if (id == BIND_TRX) {
                    cout += pdu(BIND_TRX | RESP, seq, cs("relay"));
                } else if (id == SUBMIT) {
                    std::string raw = pdu(id, seq, std::string(b, n));
                    codec->relay(raw, &copy);
                    put_word(&copy, 12, next);
                    map[next] = seq;
                    next = next >= 0x7ffffff0 ? 2 : next + 1;
                    uout += copy;
                } else if (id == UNBIND) {
                    cout += pdu(UNBIND | RESP, seq, "");
                } else if (id == ENQUIRE) {
                    cout += pdu(ENQUIRE | RESP, seq, "");
                }
            });
            each_pdu(&uin, [&](uint32_t id, uint32_t status, uint32_t seq, const char *b, size_t n) {
                if (id != (SUBMIT | RESP))
                    return;
                auto it = map.find(seq);
                if (it == map.end())
                    return;
                std::string raw = pdu(id, it->second, std::string(b, n));
                put_word(&raw, 8, status);
                map.erase(it);
                cout += raw;
            });
            if (!cout.empty() && !send_all(cfd, cout))
                break;
            if (!uout.empty() && !send_all(ufd, uout))
                break;
            cout.clear();
            uout.clear();
        }
        if (ufd >= 0)
            close(ufd);
    }

    int up_port_;
};

// ---- the daemon ---------------------------------------------------------------------------

// the built daemon (or binary) on a directory of its own
class Daemon : public DaemonChild {
public:
    Daemon(int key, const std::string &connectors, std::string binary = zorvd_binary())
        : DaemonChild(key), binary_(std::move(binary))
    {
        write_load_dir(dir(), key, connectors);
    }
    bool start()
    {
        std::vector<std::string> env = {"ZORVDIR=" + dir().path};
        // another allocator for the daemon alone, the load client keeping its own
        if (const char *pre = getenv("ZORV_BENCH_PRELOAD"); pre && *pre)
            env.push_back(std::string("LD_PRELOAD=") + pre);
        return DaemonChild::start({binary_, "--fg"}, env);
    }
    // `zorvd --refresh` of the same binary against it: the exit status
    // (0: refreshed; -1: not run)
    int refresh()
    {
        Child c;
        if (!c.start({binary_, "--refresh"}, dir().file("refresh.out"), {"ZORVDIR=" + dir().path}))
            return -1;
        int status = 0;
        const pid_t pid = c.pid;
        c.pid = -1;
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string binary_;
};

std::string ucp_in(int port)
{
    return "CONNECTOR UIN <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nUSERS=users\nINSTANCES=" + std::to_string(kBinds * 2) +
           "\nWINDOWSIZE=99\nROUTING=routes\n>\n";
}

std::string throttled_in(int port)
{
    return "CONNECTOR TIN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nUSERS=users\nINSTANCES=2\nTHROUGHPUT_IN=" +
           std::to_string(kThrottledRate) + "\nROUTING=routes\n>\n";
}

int shm_key(int n)
{
    return 0x5e000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

struct Figure {
    double rate = 0;
    long accepted = 0, refused = 0, counted = 0, receipts = 0;
    // reports that came in the run but name no message of it, and reports
    // of a message already reported
    long strays = 0, twice = 0;
    // binds the daemon ended and the clients made again
    int rebinds = 0;
    double p50_ms = -1, p99_ms = -1, p999_ms = -1;
    int bound = 0;
    double seconds = 0;
    // the daemon's processor time (utime + stime) a message done, in
    // microseconds, and that time over the run's wall time (-1: not taken)
    double cpu_us = -1, cores = -1;
    double load = -1;
    // the messages done (receipts counted where the run asks for them),
    // the daemon's processor time over the run in seconds, and, where the
    // run counts them, every thread switch of the daemon's (-1: not taken)
    long done = 0;
    double cpu_s = -1;
    long switches = -1;
    double switches_a_message() const
    {
        return switches >= 0 && done > 0 ? (double)switches / (double)done : -1;
    }
};

// how the daemons' thread switches were counted, in words (empty: not yet)
std::string switches_counted;

// Runs the clients (SMPP, or UCP) against port until they are done and the
// sink has counted what was accepted (or the time is up); with daemon > 0
// that process's processor time over the run is taken too, and with
// switches its thread switches. The clients count into *kept when given
// (for a look at it after the run).
Figure measure(int port, const Load &load, Sink *sink, bool ucp = false, pid_t daemon = -1,
               Outcome *kept = nullptr, bool switches = false)
{
    Outcome own;
    Outcome &out = kept ? *kept : own;
    out.submitting = kBinds;
    long sink0 = sink->submits;
    std::vector<std::thread> clients;
    ProcessSwitches sw;
    const bool counting = switches && daemon > 0 && sw.start(daemon);
    if (counting)
        switches_counted = sw.how();
    const double cpu0 = daemon > 0 ? cpu_seconds(daemon) : -1;
    auto t0 = Clock::now();
    for (int i = 0; i < kBinds; i++)
        clients.emplace_back([&, i] {
            if (ucp)
                ucp_client(port, load, &out);
            else
                smpp_client(port, load, load.first_text + (long)i * load.per_bind, &out);
        });
    for (auto &t : clients)
        t.join();
    wait_until([&] { return sink->submits - sink0 >= out.accepted; }, 10);
    double s = secs_since(t0);
    const double cpu1 = daemon > 0 ? cpu_seconds(daemon) : -1;
    const long switched = counting ? sw.read() : -1;
    Figure f;
    f.seconds = s;
    f.load = zorvbench::load_average();
    f.accepted = out.accepted;
    f.refused = out.refused;
    f.counted = sink->submits - sink0;
    f.receipts = out.receipts;
    f.strays = (long)out.early.size();
    f.twice = out.twice;
    f.rebinds = out.rebinds;
    f.bound = out.bound;
    long done = std::min(f.accepted, f.counted);
    if (load.receipts)
        done = std::min(done, f.receipts);
    f.rate = s > 0 ? (double)done / s : 0;
    f.done = done;
    f.switches = switched;
    if (cpu0 >= 0 && cpu1 >= cpu0) {
        f.cpu_s = cpu1 - cpu0;
        f.cpu_us = done > 0 ? (cpu1 - cpu0) * 1e6 / (double)done : -1;
        f.cores = s > 0 ? (cpu1 - cpu0) / s : -1;
    }
    if (!out.latencies_ms.empty()) {
        f.p50_ms = quantile(out.latencies_ms, 0.5);
        f.p99_ms = quantile(out.latencies_ms, 0.99);
        f.p999_ms = quantile(out.latencies_ms, 0.999);
    }
    return f;
}

void describe(const char *what, const Figure &f)
{
    printf("  %-40s %10.0f msg/s  (binds %d, accepted %ld, refused %ld, at the sink %ld, "
           "receipts %ld, %.1f s",
           what, f.rate, f.bound, f.accepted, f.refused, f.counted, f.receipts, f.seconds);
    if (f.cpu_us >= 0)
        printf(", %.1f us CPU a message, %.2f cores busy", f.cpu_us, f.cores);
    if (f.strays > 0)
        printf(", %ld reports of earlier runs", f.strays);
    printf(", load %.2f)\n", f.load);
    fflush(stdout);
}

void target(const char *what, double value, double goal, bool at_least, const char *unit)
{
    bool met = at_least ? value >= goal : value < goal;
    printf("  target %-36s %s %.6g %s: %.6g %s (%s)\n", what, at_least ? ">=" : "<", goal, unit,
           value, unit, met ? "met" : "MISSED");
    fflush(stdout);
}

// A ratio's goal, said as met or not: at least lo (lo > 0), at most hi
// (hi > 0), or both.
void ratio_target(const std::string &what, double ratio, double lo, double hi)
{
    const bool met = (lo <= 0 || ratio >= lo) && (hi <= 0 || ratio <= hi);
    char goal[48];
    if (lo > 0 && hi > 0)
        snprintf(goal, sizeof goal, "%.2f..%.2f", lo, hi);
    else if (lo > 0)
        snprintf(goal, sizeof goal, ">= %.2f", lo);
    else
        snprintf(goal, sizeof goal, "<= %.2f", hi);
    printf("  target %-52s %s: %.2f (%s)\n", what.c_str(), goal, ratio, met ? "met" : "MISSED");
    fflush(stdout);
}

// One HTTP client of Kannel's sendsms: keep-alive GET requests one after
// another; a 202 counts as taken.
void sendsms_client(int port, long count, double seconds, std::atomic<long> *taken,
                    std::atomic<long> *failed)
{
    KeepAlive http(port);
    auto t0 = Clock::now();
    auto give_up = t0 + span(seconds + 5);
    for (long i = 0; i < count && secs_since(t0) < seconds; i++) {
        if (!http.ready()) {
            failed->fetch_add(1);
            continue;
        }
        std::string to = "4917" + std::to_string(100000 + i % 900000);
        if (http.exchange(sendsms_get(to, "&text=benchmark+text"), give_up) &&
            http.answer().compare(0, 12, "HTTP/1.1 202") == 0)
            taken->fetch_add(1);
        else
            failed->fetch_add(1);
    }
}

// How many keep-alive connections feed Kannel's sendsms: one request at a
// time on each, so the count is what a user tuning Kannel for throughput
// sets on the client side.
const int kKannelConnections = 32;

// Kannel's bearerbox (smsc = smpp, bound to sink) and smsbox, sendsms
// requests from kKannelConnections keep-alive connections; the rate the
// sink counts. -1 when Kannel could not be set up.
double kannel_rate(long messages, double seconds)
{
    Sink sink;
    if (!sink.ok())
        return -1;
    sink.start();
    Kannel kannel;
    if (!kannel.start(sink.port(), sink.binds, ""))
        return -1;
    std::atomic<long> taken{0}, failed{0};
    std::vector<std::thread> clients;
    auto t0 = Clock::now();
    for (int i = 0; i < kKannelConnections; i++)
        clients.emplace_back([&] {
            sendsms_client(kannel.sendsms, messages / kKannelConnections, seconds, &taken, &failed);
        });
    for (auto &t : clients)
        t.join();
    wait_until([&] { return sink.submits >= taken; }, 10);
    double s = secs_since(t0);
    long done = std::min(taken.load(), sink.submits.load());
    printf("  %-40s %10.0f msg/s  (%d keep-alive connections, sendsms taken %ld, failed %ld, at "
           "the sink %ld, load %.2f)\n",
           "Kannel sendsms -> smsbox -> bearerbox -> SMPP", (double)done / s, kKannelConnections,
           taken.load(), failed.load(), sink.submits.load(), zorvbench::load_average());
    fflush(stdout);
    kannel.stop();
    return (double)done / s;
}

// ---- the rows about the centre's receipts -----------------------------------------------------

// unknown: the centre answers each submit_sm kSlowAnswerMs after it came,
// the receipt right behind the answer, and after every kUnknownEvery
// receipts writes a final for an id it never gave; kSlowRate messages a
// second offered in all for kSlowSeconds (at most --seconds), the centre's
// binds taking at most kBinds x kWindow / kSlowAnswerMs.
const int kSlowAnswerMs = 100, kUnknownEvery = 100;
const double kSlowRate = 2000, kSlowSeconds = 4;
// how long its clients wait for the last reports after their submitting
// (the rate counts the time until the last report, or until this is up)
const double kSlowReceiptLimit = 20;
// split1: the messages of a run, the clients as fast as their windows allow
const long kCountedMessages = 10000;
// finalfirst: kFirstRate messages a second for kFirstSeconds
const double kFirstRate = 100, kFirstSeconds = 4;
// the split1 daemons' OUTGOING window
const int kOneInFlight = 1;
// refresh: kRefreshRate messages a second in all for kRefreshSeconds, the
// refresh kRefreshAfter seconds into the run
const double kRefreshRate = 3000, kRefreshSeconds = 6, kRefreshAfter = 2;
// how long the clients of these rows wait after their submitting for the
// reports still to come: a report lost for good makes the run wait it out.
// On hash files the daemon takes finals faster than it hands their reports
// to the clients, and the reports of a full-rate run come up to 10 s or more
// after the last submit: a shorter wait counted them as missing
const double kRowReceiptLimit = 30;
// the receipts the centre leaves unanswered on a bind at most by default
// (--centre-window): the OUTGOING connector's window, which the daemon
// expects of its centres
const int kCentreWindow = kWindow;
// firstrate, firstrefresh, ucpin: the clients as fast as their windows
// allow for kFullSeconds (at most --seconds); firstrefresh refreshes
// kFullRefreshAfter into the run
const double kFullSeconds = 6, kFullRefreshAfter = 2;
// firstrate: the final before its response at least this share of the
// speed of the same centre writing it after the response
const double kFirstShare = 0.8;
// firstrefresh: the centre loses the answers to kLostAnswers receipts on
// one bind, read from kLoseBefore seconds before the refresh on, as a
// centre does with the answers it has not read when the connection goes
// (with the receipts its window leaves unanswered, 350 to 600 at the
// refresh, the new bind then gets 1,000 or more of them, fewer than the
// 4,096 a connector holds aside). A give-up (a final answered 0x64 after
// its wait) comes within kGiveUpAfterReadMs of the session's last read.
const long kLostAnswers = 1000;
// firstrefresh: how long its clients wait for the last reports (the
// reports of the seconds around the refresh come late: a report missing
// at the end is then lost, not late)
const double kRefreshReceiptLimit = 30;
const double kLoseBefore = 1, kGiveUpAfterReadMs = 1200;
// ucpin: the centre's UCP sessions into the daemon, and the operations one
// of them leaves unanswered at most
const int kUcpCentreSessions = kBinds, kUcpCentreWindow = 99;

// One run of these rows: the clients' figures and what the centre's
// receipts met.
struct ReceiptRun {
    Figure f;
    ReceiptTally t;
    // accepted messages whose final was answered 0 a second or more before
    // the clients left and whose report never came: lost for good (the
    // others missing at the end may still come)
    long lost = 0;
    // the answers with an error, and 0, to finals written again after
    // their session ended whose message's report had reached the client
    // before that answer came
    long refused_reported = 0, ok_reported = 0;
    // refresh: the refresh's exit status and time
    int refresh_status = -1;
    double refresh_s = 0;
    // the finals answered otherwise than 0 (sent again or not) whose
    // message's report had reached the client before that answer came
    long refused_made = 0;
    // with the centre counting what it is given: the numbered texts given
    // once and more than once
    long centre_once = 0, centre_twice = 0;
    // the settling thread's passes the daemon's general log told of over
    // the run (passes 0: it tells of none)
    struct Passes {
        // all of them, and those that settled a receipt
        long passes = 0, settling = 0, looked = 0, reports = 0, again = 0, most = 0;
        double longest_ms = 0;
        // the time of every pass together
        double total_ms = 0;
        void add(const Passes &o)
        {
            total_ms += o.total_ms;
            passes += o.passes;
            settling += o.settling;
            looked += o.looked;
            reports += o.reports;
            again += o.again;
            most = std::max(most, o.most);
            longest_ms = std::max(longest_ms, o.longest_ms);
        }
        // reports a pass that settled any
        double per_pass() const
        {
            return settling > 0 ? (double)reports / (double)settling : 0;
        }
        // the passes' time a report made or asked for again
        double ms_a_receipt() const
        {
            return reports + again > 0 ? total_ms / (double)(reports + again) : 0;
        }
        // what they were, in words; with the runs' time in seconds (above
        // 0), the share of it they took
        std::string text(double seconds = 0) const
        {
            if (passes == 0)
                return "the profiling log times no settling pass";
            char share[64] = "";
            if (seconds > 0)
                snprintf(share, sizeof share, "%.1f%% of the runs' time, ",
                         total_ms / 10 / seconds);
            char v[320];
            snprintf(v, sizeof v,
                     "settling passes %ld (%ld settled any), the longest %.1f ms, %.0f ms in all "
                     "(%s%.2f ms a receipt settled), %.1f reports a pass (most %ld), %ld asked "
                     "for again",
                     passes, settling, longest_ms, total_ms, share, ms_a_receipt(), per_pass(),
                     most, again);
            return v;
        }
    } passes;
    long missing() const { return std::max(0L, f.accepted - f.receipts); }
};

// The wall clock now, in seconds since the epoch (as the daemon's log
// lines are stamped).
double wall_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The time a log line of the daemon's starts with ("2026-12-18
// 03:47:49.274800", or without the year "Dec 18 03:47:49.274800", local
// time), in seconds since the epoch; -1 when it starts with none.
double log_line_time(const char *line)
{
    struct tm tm{};
    int usecs = 0;
    char mon[4] = "";
    if (sscanf(line, "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec, &usecs) == 7) {
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
    } else if (sscanf(line, "%3s %d %d:%d:%d.%d", mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                      &tm.tm_sec, &usecs) == 6 &&
               strlen(mon) == 3) {
        static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
        const char *m = strstr(months, mon);
        if (!m || (m - months) % 3 != 0)
            return -1;
        tm.tm_mon = (int)(m - months) / 3;
        const time_t now = time(nullptr);
        struct tm today;
        localtime_r(&now, &today);
        tm.tm_year = today.tm_year;
    } else {
        return -1;
    }
    tm.tm_isdst = -1;
    const time_t secs = mktime(&tm);
    return secs == (time_t)-1 ? -1 : (double)secs + usecs / 1e6;
}

// The settling thread's passes a daemon's profiling log tells of, each
// timed as "spent S s on: dlr_pending_settle pass: L receipts looked at,
// R reports made, A asked for again, N sessions" (PROFILING_THRESHOLD=0
// logs every one); with from >= 0 only those whose line is stamped from
// `from` up to `to` (seconds since the epoch).
ReceiptRun::Passes settle_passes(const std::string &path, double from = -1, double to = -1)
{
    ReceiptRun::Passes p;
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return p;
    char *line = nullptr;
    size_t cap = 0;
    const char *head = "on: dlr_pending_settle pass: ";
    while (getline(&line, &cap, f) > 0) {
        const char *spent = strstr(line, "spent "), *pass = strstr(line, head);
        double s = 0;
        long looked = 0, reports = 0, again = 0, sessions = 0;
        if (!spent || !pass || sscanf(spent, "spent %lfs", &s) != 1 ||
            sscanf(pass + strlen(head),
                   "%ld receipts looked at, %ld reports made, %ld asked for again, %ld sessions",
                   &looked, &reports, &again, &sessions) != 4)
            continue;
        if (from >= 0) {
            const double at = log_line_time(line);
            if (at < from || at > to)
                continue;
        }
        p.passes++;
        p.settling += reports + again > 0;
        p.looked += looked;
        p.reports += reports;
        p.again += again;
        p.most = std::max(p.most, reports);
        p.longest_ms = std::max(p.longest_ms, s * 1000);
        p.total_ms += s * 1000;
    }
    free(line);
    fclose(f);
    return p;
}

// The passes of a run, and the answers the centre read together (what
// can be seen of them from outside), on one line.
std::string passes_of(const ReceiptRun &r)
{
    char line[100];
    const ReceiptTally &t = r.t;
    snprintf(line, sizeof line, "answers read together on a bind %.1f (most %d)",
             t.answer_reads > 0 ? (double)t.answers_read / (double)t.answer_reads : 0.0,
             t.answers_one_read);
    return (r.passes.passes > 0 ? r.passes.text() + "; " : std::string()) + line;
}

// firstrefresh: the longest quiet before a final's 0x64 (ms; < 0: none)
std::string quiet_of(double ms)
{
    if (ms < 0)
        return "no final answered otherwise than 0";
    char line[120];
    snprintf(line, sizeof line, "the longest quiet on a bind before a final's 0x64 %.0f ms", ms);
    return line;
}

// ucpin: the centre's own connector, for its UCP sessions connecting in
std::string ucp_centre_in(int port)
{
    return "CONNECTOR CIN <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nUSERS=users\nINSTANCES=" + std::to_string(kBinds * 2) +
           "\nWINDOWSIZE=" + std::to_string(kUcpCentreWindow) +
           "\nALLOW_INJECT_DLR=1\nROUTING=routes\n>\n";
}

// ucpin: the centre's other side, as a large account's centre runs it: it
// connects in over UCP (an INCOMING connector with ALLOW_INJECT_DLR) and
// writes each message's delivery notification (53, delivered) on one of
// its sessions the moment the sink reads the submit_sm, racing the
// submit_sm_resp that gives the message's id. A 53 answered with a NACK is
// written again 200 ms later, 10 times at most, as the sink does with its
// SMPP finals.
class UcpCentre : public Sink::SubmitWatch {
public:
    struct Tally {
        long writes = 0, again = 0, acked = 0, nacked = 0;
        // each answer's time after its write
        std::vector<double> ms;
        // every 53 ACKed: its message's numbered text and when
        std::vector<std::pair<long, Clock::time_point>> acked_at;
    };
    explicit UcpCentre(int port) : port_(port) {}
    ~UcpCentre() override { stop(); }
    UcpCentre(const UcpCentre &) = delete;
    UcpCentre &operator=(const UcpCentre &) = delete;
    // every session logged in (operation 60); false when one was not
    bool start()
    {
        for (int i = 0; i < kUcpCentreSessions; i++) {
            sessions_.push_back(std::make_unique<Session>());
            Session &s = *sessions_.back();
            s.fd = log_in();
            s.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (s.fd < 0 || s.wake < 0)
                return false;
        }
        for (auto &s : sessions_)
            s->thread = std::thread([this, p = s.get()] { run(p); });
        return true;
    }
    void submitted(const std::string &msgid, const SubmitSm &sm) override
    {
        if (sessions_.empty())
            return;
        Session *s = sessions_[next_++ % sessions_.size()].get();
        pending_++;
        {
            std::lock_guard<std::mutex> g(s->lock);
            s->queue.push_back({text_of(sm.text), sm.src, sm.dst, msgid, 0, {}});
        }
        const uint64_t one = 1;
        if (write(s->wake, &one, sizeof one) < 0) {
            // the session looks again within 50 ms anyway
        }
    }
    // the 53s not answered with an ACK yet, and not given up
    long pending() const { return pending_; }
    Tally tally()
    {
        std::lock_guard<std::mutex> g(tally_lock_);
        return tally_;
    }
    void stop()
    {
        stop_ = true;
        for (auto &s : sessions_) {
            if (s->thread.joinable())
                s->thread.join();
            if (s->fd >= 0)
                close(s->fd);
            if (s->wake >= 0)
                close(s->wake);
        }
        sessions_.clear();
    }

private:
    struct Note {
        long text;
        std::string src, dst, id;
        int again;
        Clock::time_point due; // when a NACKed one is written again
    };
    struct Session {
        int fd = -1, wake = -1;
        std::mutex lock; // guards queue
        std::deque<Note> queue;
        std::thread thread;
    };
    static long text_of(const std::string &text)
    {
        char *e = nullptr;
        const long i = text.empty() ? -1 : strtol(text.c_str(), &e, 10);
        return e && *e == '\0' && i >= 0 ? i : -1;
    }
    // The whole UCP frames at the front of in, each handed to f(trn, ot,
    // ack) when it is a response, and taken off.
    template <class F> static void responses(std::string *in, F f)
    {
        size_t pos = 0;
        for (;;) {
            const size_t s = in->find('\x02', pos);
            const size_t e = s == std::string::npos ? s : in->find('\x03', s);
            if (e == std::string::npos)
                break;
            const std::string b = in->substr(s + 1, e - s - 1);
            if (b.size() >= 15 && b[9] == 'R')
                f(atoi(b.substr(0, 2).c_str()), atoi(b.substr(11, 2).c_str()), b[14] == 'A');
            pos = e + 1;
        }
        in->erase(0, pos);
    }
    int log_in()
    {
        int fd = connect_to(port_);
        if (fd < 0)
            return -1;
        send_all(fd, ucp_frame(0, 'O', 60, {kUser, "6", "5", "1", hex_of(kPass), "", "0100", "",
                                            "", "", "", ""}));
        std::string in;
        int ok = -1;
        const auto t0 = Clock::now();
        while (ok < 0 && secs_since(t0) < 10 && read_some(fd, &in, 100))
            responses(&in, [&](int, int ot, bool ack) {
                if (ot == 60)
                    ok = ack ? 1 : 0;
            });
        if (ok != 1) {
            close(fd);
            return -1;
        }
        return fd;
    }
    void run(Session *s)
    {
        std::map<int, std::pair<Note, Clock::time_point>> out; // by transaction number
        std::deque<Note> later;                                 // NACKed, by due time
        std::string in;
        int trn = 1;
        while (!stop_) {
            int wait_ms = 50;
            if (!later.empty())
                wait_ms = (int)std::clamp<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(later.front().due -
                                                                          Clock::now())
                            .count() + 1,
                    0, 50);
            struct pollfd p[2] = {{s->fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
            if (poll(p, 2, wait_ms) < 0 && errno != EINTR)
                break;
            if (p[1].revents & POLLIN) {
                uint64_t n;
                if (read(s->wake, &n, sizeof n) < 0) {
                    // nothing to take: woken already
                }
            }
            const auto now = Clock::now();
            if ((p[0].revents & (POLLIN | POLLHUP)) && !read_some(s->fd, &in, 0))
                break;
            responses(&in, [&](int t, int ot, bool ack) {
                auto it = out.find(t);
                if (ot != 53 || it == out.end())
                    return;
                Note n = std::move(it->second.first);
                const double ms =
                    std::chrono::duration<double, std::milli>(now - it->second.second).count();
                out.erase(it);
                std::lock_guard<std::mutex> g(tally_lock_);
                tally_.ms.push_back(ms);
                if (ack) {
                    tally_.acked++;
                    tally_.acked_at.emplace_back(n.text, now);
                    pending_--;
                } else {
                    tally_.nacked++;
                    if (n.again < 10) {
                        n.again++;
                        n.due = now + std::chrono::milliseconds(Sink::kResendMs);
                        later.push_back(std::move(n));
                    } else {
                        pending_--;
                    }
                }
            });
            // within the window: what is due again first, then the new ones
            std::vector<Note> ready;
            while (!later.empty() && later.front().due <= now &&
                   out.size() + ready.size() < (size_t)kUcpCentreWindow) {
                ready.push_back(std::move(later.front()));
                later.pop_front();
            }
            {
                std::lock_guard<std::mutex> g(s->lock);
                while (!s->queue.empty() && out.size() + ready.size() < (size_t)kUcpCentreWindow) {
                    ready.push_back(std::move(s->queue.front()));
                    s->queue.pop_front();
                }
            }
            if (ready.empty())
                continue;
            std::string batch;
            for (Note &n : ready) {
                while (out.count(trn))
                    trn = (trn + 1) % 100;
                std::vector<std::string> f(33);
                f[0] = n.src, f[1] = n.dst, f[14] = n.id, f[15] = "0", f[16] = "000";
                batch += ucp_frame(trn, 'O', 53, f);
                {
                    std::lock_guard<std::mutex> g(tally_lock_);
                    tally_.writes++;
                    if (n.again > 0)
                        tally_.again++;
                }
                out.emplace(trn, std::make_pair(std::move(n), Clock::now()));
                trn = (trn + 1) % 100;
            }
            if (!send_all(s->fd, batch))
                break;
        }
    }

    int port_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::atomic<unsigned> next_{0};
    std::atomic<long> pending_{0};
    std::atomic<bool> stop_{false};
    std::mutex tally_lock_;
    Tally tally_;
};

// ucpin: one run's figures
struct UcpInRun {
    Figure f;
    UcpCentre::Tally t;
    // ACKed a second or more before the clients left, and no report
    long lost = 0;
};

// the longest answer to a receipt of the kind over runs, in ms (-1: none)
double longest(const std::vector<ReceiptRun> &runs, ReceiptKind k)
{
    double m = -1;
    for (const ReceiptRun &r : runs)
        m = std::max(m, quantile(r.t[k].ms, 1));
    return m;
}

// every run's answer times to receipts of the kind, together
std::vector<double> answer_times(const std::vector<ReceiptRun> &runs, ReceiptKind k)
{
    std::vector<double> all;
    for (const ReceiptRun &r : runs)
        all.insert(all.end(), r.t[k].ms.begin(), r.t[k].ms.end());
    return all;
}

// The sums of a row's counts over its runs.
struct ReceiptSums {
    long accepted = 0, reports = 0, missing = 0, lost = 0, twice = 0, strays = 0;
    long finals = 0, again = 0, resent = 0, ok = 0, refused = 0, left = 0;
    long resent_ok = 0, resent_refused = 0, refused_reported = 0, ok_reported = 0;
    long enroute_refused = 0;
    explicit ReceiptSums(const std::vector<ReceiptRun> &runs)
    {
        for (const ReceiptRun &r : runs) {
            const ReceiptTally::Of &f = r.t[ReceiptKind::Final];
            accepted += r.f.accepted;
            reports += r.f.receipts;
            missing += r.missing();
            lost += r.lost;
            twice += r.f.twice;
            strays += r.f.strays;
            finals += f.writes - f.again - f.resent;
            again += f.again;
            resent += f.resent;
            ok += f.ok;
            refused += f.refused;
            left += r.t.left;
            resent_ok += (long)r.t.resent_ok.size();
            resent_refused += (long)r.t.resent_refused.size();
            refused_reported += r.refused_reported;
            ok_reported += r.ok_reported;
            enroute_refused += r.t[ReceiptKind::Intermediate].refused;
        }
    }
};

// The counts of a run (or of a row's runs) of split1, finalfirst or
// refresh, on one line.
std::string counts_of(const ReceiptSums &c)
{
    char line[512];
    snprintf(line, sizeof line,
             "finals sent %ld (again after an error %ld, after their session ended %ld); "
             "final reports at the client %ld of %ld accepted, %ld missing (%ld lost: answered "
             "0, no report), %ld twice%s; finals answered 0: %ld, otherwise (0x64): %ld; "
             "ENROUTE answered otherwise: %ld",
             c.finals, c.again, c.resent, c.reports, c.accepted, c.missing, c.lost, c.twice,
             c.strays > 0 ? (", " + std::to_string(c.strays) + " of earlier runs").c_str() : "",
             c.ok, c.refused, c.enroute_refused);
    return line;
}

// A run of the unknown row: the reports a second a bind, and the answers
// to the centre's receipts, those to finals of unknown ids apart.
void describe_unknown(const std::string &what, const ReceiptRun &r)
{
    const ReceiptTally::Of &k = r.t[ReceiptKind::Final], &u = r.t[ReceiptKind::Unknown];
    printf("  %-40s %10.0f receipts/s a bind (%.0f in all); answers to receipts: %.1f ms "
           "max, p99 %.1f ms, %ld otherwise than 0",
           what.c_str(), r.f.rate / kBinds, r.f.rate, quantile(k.ms, 1), quantile(k.ms, 0.99),
           k.refused);
    if (u.writes > 0)
        printf("; to finals of unknown ids (%ld written, %ld again): %.1f ms max, p99 %.1f ms, "
               "%ld answered 0, %ld otherwise",
               u.writes, u.again, quantile(u.ms, 1), quantile(u.ms, 0.99), u.ok, u.refused);
    printf("; reports %ld of %ld accepted, %.1f s, load %.2f\n", r.f.receipts, r.f.accepted,
           r.f.seconds, r.f.load);
    fflush(stdout);
}

// ---- firstburst: a centre's unanswered finals again, all at once, on two cores ----------------

// firstburst: the final written before its response at the full rate, as
// firstrate and firsttc, on daemons of their own on each store (hash files,
// LevelDB), every daemon and this benchmark (the clients and the centre)
// held to two cores (--burst-cores); kBurstLoseAfter into the run the
// centre loses the answers to the next burst_resent finals on its binds
// (as a centre does with answers it has not read), and once it has lost
// them (or kBurstLatest into the run) writes them again all at once on
// one bind, past its window, ahead of the answer to the next submit_sm it
// reads there: each waits aside for that answer. Their messages were
// reported when the daemon first answered them, so each is settled
// unmatched. The clients submit for kBurstRowSeconds and wait up to
// kRefreshReceiptLimit for the last reports. Figures: the finals written
// again settled a second (answered 0) from their write to the last one's
// answer, the longest wait (the last answer 0), those answered 0x64, the
// other finals answered 0x64 while they waited (the connector's bound of
// receipts aside: a final that must wait is then answered 0x64 at once),
// and whether the general log says the bound was met.
// (--burst-finals, 2,000 by default)
int burst_resent = 2000;
const double kBurstRowSeconds = 10, kBurstLoseAfter = 1, kBurstLatest = 7;
// the rows' daemons on each store, by the row daemon's name
const char *const kBurstStores[] = {"firstburst", "firstbursttc"};
std::string burst_store(const std::string &row)
{
    return row == "firstbursttc" ? "hash files" : "LevelDB";
}
// what the general log says when a connector's receipts aside meet the bound
const char *const kBoundLine = "the connector's most";

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

struct BurstRun {
    ReceiptRun run;
    long resent = 0, ok = 0, refused = 0, others_refused = 0;
    size_t bound_lines = 0;
    // the finals written again settled a second, and the last one's wait
    double rate = 0, longest_ms = -1;
};

// The figures of a run from the centre's tally.
BurstRun burst_figures(ReceiptRun run, size_t bound_lines)
{
    BurstRun b;
    const ReceiptTally &t = run.t;
    b.resent = t.burst;
    b.ok = (long)t.resent_ok.size();
    b.refused = (long)t.resent_refused.size();
    b.others_refused = t[ReceiptKind::Final].refused - b.refused;
    b.bound_lines = bound_lines;
    auto since = [&](Clock::time_point at) {
        return std::chrono::duration<double, std::milli>(at - t.burst_at).count();
    };
    double last_ok = -1;
    for (const auto &[text, at] : t.resent_ok)
        last_ok = std::max(last_ok, since(at));
    b.longest_ms = last_ok;
    for (const auto &[text, at] : t.resent_refused)
        b.longest_ms = std::max(b.longest_ms, since(at));
    b.rate = last_ok > 0 ? (double)b.ok * 1000 / last_ok : 0;
    b.run = std::move(run);
    return b;
}

void describe_burst(const std::string &what, const BurstRun &b, const std::string &cores)
{
    const ReceiptRun &r = b.run;
    printf("  %-40s %10.0f finals settled a second (%ld written again at once after their "
           "answers were lost: answered 0 %ld, 0x64 %ld); the longest wait %.0f ms; other "
           "finals answered 0x64 %ld, the bound in the general log: %s; the longest answer to "
           "any final %.0f ms; the traffic %.0f receipts/s, reports at the client %ld of %ld "
           "accepted; %s; cores %s, %.1f s, load %.2f\n",
           what.c_str(), b.rate, b.resent, b.ok, b.refused, b.longest_ms, b.others_refused,
           b.bound_lines > 0 ? "MET" : "not met", quantile(r.t[ReceiptKind::Final].ms, 1),
           r.f.rate, r.f.receipts, r.f.accepted, r.passes.text().c_str(), cores.c_str(),
           r.f.seconds, r.f.load);
    fflush(stdout);
}

// One daemon measured in the rounds: the built one, or the other binary
// ZORV_BENCH_OLD_ZORVD names, with the same configuration.
// The sink's receipts as the rows that count every answer want them (a
// window of the centre's, finals answered 0x64 sent again), and every mode
// of the sink's receipts back off when the row ends.
struct WatchedReceipts {
    WatchedReceipts(Sink &s, int window) : sink(s)
    {
        sink.receipts = true;
        sink.watch_receipts = true;
        sink.receipt_window = window;
        sink.resend_refused = true;
    }
    ~WatchedReceipts()
    {
        sink.resend_unanswered = false;
        sink.resend_behind_submit = false;
        sink.lose_answers = 0;
        sink.lose_on_every_bind = false;
        sink.resend_refused = false;
        sink.watch_receipts = false;
        sink.receipt_window = 0;
        sink.final_first = false;
        sink.split_receipts = false;
        sink.receipts = false;
    }
    WatchedReceipts(const WatchedReceipts &) = delete;
    WatchedReceipts &operator=(const WatchedReceipts &) = delete;
    Sink &sink;
};

struct Side {
    std::string name;
    std::unique_ptr<Daemon> daemon;
    int in_port = -1, uin_port = -1, tin_port = -1;
    // the same binary for each of the rows about the centre's receipts, so
    // that what one row leaves behind (reports still to come, receipts
    // still waited for) holds up no other row: by the row's name; the
    // sink tells their binds apart by their system ids
    struct RowDaemon {
        std::unique_ptr<Daemon> daemon;
        int port = -1;
        std::string system;
        // ucpin: the port of the centre's UCP connector
        int centre_port = -1;
    };
    std::map<std::string, RowDaemon> rows;
    // latency: at half the peak right after the peak's run; fresh: at half
    // the peak on a daemon of the same binary started afresh (empty stores)
    std::vector<Figure> smpp, latency, fresh, receipts, split;
    // the throttled row
    ThrottledFigures throttled;
    // the receipts rows: unknown (known: the same without unknown ids),
    // split1, finalfirst, refresh, firstrefresh
    std::vector<ReceiptRun> known, unknown, split1, finalfirst, refresh, firstrefresh;
    // firstrate and firsttc, by the row's name: the final written before
    // its response, and after it by the same centre
    struct FirstRuns {
        std::vector<ReceiptRun> first, after;
    };
    std::map<std::string, FirstRuns> first;
    std::vector<UcpInRun> ucpin;
    // the cost rows, by the variant's name: each round's runs
    std::map<std::string, std::vector<std::vector<Figure>>> cost;
    // firstburst, by the row daemon's name (its store)
    std::map<std::string, std::vector<BurstRun>> burst;
};

// firstrate and firsttc: what the rows' daemons are told of their stores,
// and what the rows' lines say of them
const char *const kHashFileStores = "BACKEND=TC\n";
std::string first_rate_stores(const std::string &name)
{
    return name == "firsttc" ? ", hash files" : "";
}

// The medians of firstrate or firsttc over the rounds: each side's receipts
// a second with the final before its response against after it, round by
// round (the load moves less between two runs back to back than over the
// rounds), and the settling passes the profiling log timed, which say
// where the settling thread's time went.
void first_rate_medians(std::vector<Side> &sides, const std::string &name, const std::string &idw)
{
    const bool with_old = sides.size() > 1;
    const std::string stores = first_rate_stores(name);
    std::vector<double> shares[2];
    ReceiptRun::Passes passes[2];
    for (size_t i = 0; i < sides.size(); i++) {
        const Side &side = sides[i];
        const Side::FirstRuns &runs = sides[i].first[name];
        std::vector<double> first, after;
        for (const ReceiptRun &x : runs.first)
            first.push_back(x.f.rate);
        for (const ReceiptRun &x : runs.after)
            after.push_back(x.f.rate);
        std::string each;
        for (size_t k = 0; k < first.size() && k < after.size(); k++) {
            shares[i].push_back(after[k] > 0 ? first[k] / after[k] : 0);
            char v[16];
            snprintf(v, sizeof v, "%.2f", shares[i].back());
            each += (each.empty() ? "" : ", ") + std::string(v);
        }
        ReceiptRun::Passes &p = passes[i];
        double slowest = -1, seconds = 0;
        long read = 0, reads = 0;
        int most_read = 0;
        for (const ReceiptRun &x : runs.first) {
            p.add(x.passes);
            slowest = std::max(slowest, quantile(x.t[ReceiptKind::Final].ms, 1));
            read += x.t.answers_read;
            reads += x.t.answer_reads;
            most_read = std::max(most_read, x.t.answers_one_read);
            seconds += x.f.seconds;
        }
        const std::string timed = p.text(seconds);
        printf("  %-40s %10.0f receipts/s with the final before its response (runs: %s), "
               "%.0f after it (runs: %s): %.2f of it (rounds: %s); %s; answers to finals "
               "before their response %.1f ms at most, answers read together on a bind "
               "%.1f (most %d)\n",
               (side.name + " final first, full rate" + stores + ", " + idw).c_str(),
               median(first), runs_list(first).c_str(), median(after), runs_list(after).c_str(),
               median(shares[i]), each.c_str(), timed.c_str(), slowest,
               reads > 0 ? (double)read / (double)reads : 0.0, most_read);
        printf("  %-40s over the rounds, final before its response: %s\n", "",
               counts_of(ReceiptSums(runs.first)).c_str());
        printf("  %-40s over the rounds, final after its response: %s\n", "",
               counts_of(ReceiptSums(runs.after)).c_str());
    }
    const std::string base = with_old ? "old zorvd" : "none";
    const std::string head = "zorvd final before its response, full rate" + stores + ", " + idw;
    zorvbench::result_line(head + ", receipts a second against the final after it",
                           median(shares[0]), "x", base, with_old ? median(shares[1]) : 0);
    target(("final first / final after, receipts a second" + stores).c_str(), median(shares[0]),
           kFirstShare, true, "");
    const ReceiptSums ours(sides[0].first[name].first);
    const ReceiptSums theirs(with_old ? sides[1].first[name].first : std::vector<ReceiptRun>{});
    zorvbench::result_line(head + ", final reports missing at the client", (double)ours.missing,
                           "finals", base, (double)theirs.missing);
    zorvbench::result_line(head + ", finals answered 0x64", (double)ours.refused, "finals", base,
                           (double)theirs.refused);
    if (passes[0].passes > 0) {
        zorvbench::result_line(head + ", the settling thread's longest pass",
                               passes[0].longest_ms, "ms", base, passes[1].longest_ms);
        zorvbench::result_line(head + ", reports a settling pass", passes[0].per_pass(),
                               "reports", base, passes[1].per_pass());
        zorvbench::result_line(head + ", the settling passes' time a receipt settled",
                               passes[0].ms_a_receipt(), "ms", base, passes[1].ms_a_receipt());
    }
    if (!with_old)
        return;
    // against the old daemon round by round: each round's run of the one
    // beside the other's
    const Side::FirstRuns &ours_runs = sides[0].first[name], &old_runs = sides[1].first[name];
    struct Of {
        const char *what;
        std::vector<ReceiptRun> Side::FirstRuns::*runs;
    } kinds[] = {{"final before its response", &Side::FirstRuns::first},
                 {"final after its response", &Side::FirstRuns::after}};
    for (const Of &k : kinds) {
        const std::vector<ReceiptRun> &a = ours_runs.*k.runs, &b = old_runs.*k.runs;
        Ratios rate, cpu;
        std::vector<double> ra, rb, ca, cb;
        for (size_t i = 0; i < a.size() && i < b.size(); i++) {
            rate.add(a[i].f.rate, b[i].f.rate);
            cpu.add(a[i].f.cpu_us, b[i].f.cpu_us);
            ra.push_back(a[i].f.rate);
            rb.push_back(b[i].f.rate);
            ca.push_back(a[i].f.cpu_us);
            cb.push_back(b[i].f.cpu_us);
        }
        printf("  %-40s new/old, the median of %zu rounds (lowest-highest): receipts a second "
               "%s (rounds: %s), CPU a message %s (rounds: %s)\n",
               (std::string(k.what) + stores).c_str(), rate.each.size(), rate.text().c_str(),
               rate.rounds().c_str(), cpu.text().c_str(), cpu.rounds().c_str());
        const std::string what = "zorvd " + std::string(k.what) + ", full rate" + stores + ", " +
                                 idw;
        zorvbench::result_line_ratio(what + ", receipts a second, new vs old zorvd (median of " +
                                         std::to_string(rate.each.size()) +
                                         " rounds' ratios, spread " + rate.spread() + ")",
                                     median(ra), "receipts/s", "old zorvd", median(rb),
                                     rate.mid());
        zorvbench::result_line_ratio(what + ", processor time a message, new vs old zorvd " +
                                         "(median of " + std::to_string(cpu.each.size()) +
                                         " rounds' ratios, spread " + cpu.spread() + ")",
                                     median(ca), "us", "old zorvd", median(cb), cpu.mid());
        ratio_target(std::string(k.what) + stores + ", receipts a second / old", rate.mid(), 1,
                     0);
    }
}

// ---- rxburst: a receive-only twin taking a burst of finals nobody's ------------------------

// rxburst: kBurstOwed messages are sent to the centre, which holds every
// answer; then it writes kBurstFinals finals for ids it never gave (as a
// centre writes again, after a reconnect, receipts whose reports were made
// long ago), each to the destination of one of the messages it holds, all
// at once on one bind, and answers the held messages kBurstHoldMs later.
// No record can be found for them: each waits aside for the answers owed
// to its destination, and goes unmatched (answered 0) once they are read.
// On the twin the finals come on a receive-only bind (MODE=RX) and the
// answers on its transmit-only twin (MODE=TX); on the transceiver both
// come on its one bind, the finals first.
const int kBurstOwed = 400, kBurstFinals = 2000, kBurstHoldMs = 300;
// how long a burst may take from its write to its last answer
const double kBurstLimit = 15;

// The centre of rxburst, for one daemon: binds of either kind under any
// system id, every submit_sm answered at once or, while holding, kept
// unanswered until release().
class BurstCentre : public Server {
public:
    ~BurstCentre() override { stop(); }
    // every bind the daemon makes, counted
    std::atomic<int> binds{0};
    // from now on the submit_sm are held unanswered (the answers to the
    // bursts of an earlier run are forgotten)
    void hold()
    {
        std::lock_guard<std::mutex> g(lock_);
        holding_ = true;
        held_.clear();
        answers_.clear();
        awaited_.clear();
    }
    size_t held()
    {
        std::lock_guard<std::mutex> g(lock_);
        return held_.size();
    }
    // kBurstFinals finals for ids never given, at once on the receiver's
    // bind (or, without one, the transceiver's), each to the destination
    // of a held message in turn; false without such a bind or held
    // message, or when the write failed
    bool burst(const std::string &tag)
    {
        std::shared_ptr<Line> to;
        std::string bytes;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (const auto &l : lines_)
                if (l->open && (l->kind == 0x1 || (!to && l->kind == BIND_TRX)))
                    to = l;
            if (!to || held_.empty())
                return false;
            burst_at_ = Clock::now();
            for (int i = 0; i < kBurstFinals; i++) {
                const Held &h = held_[(size_t)i % held_.size()];
                const uint32_t seq = next_seq_++;
                bytes += smpp_receipt(seq, h.src, h.dst, tag + "x" + std::to_string(i));
                awaited_.insert(seq);
            }
        }
        std::lock_guard<std::mutex> w(to->write);
        return send_all(to->fd, bytes);
    }
    // the held submit_sm answered, each on its bind; holding ends
    void release()
    {
        std::vector<Held> held;
        {
            std::lock_guard<std::mutex> g(lock_);
            holding_ = false;
            held.swap(held_);
            released_at_ = Clock::now();
        }
        std::map<Line *, std::pair<std::shared_ptr<Line>, std::string>> out;
        for (const Held &h : held) {
            auto &o = out[h.line.get()];
            o.first = h.line;
            o.second += pdu(SUBMIT | RESP, h.seq, cs(std::to_string(++ids_) + "b"));
        }
        for (auto &[_, o] : out) {
            std::lock_guard<std::mutex> w(o.first->write);
            if (o.first->open)
                send_all(o.first->fd, o.second);
        }
    }
    // the finals of the burst answered so far, and what was written
    struct Tally {
        long ok = 0, refused = 0;
        Clock::time_point burst, released, first, last;
        long answered() const { return ok + refused; }
    };
    Tally tally()
    {
        std::lock_guard<std::mutex> g(lock_);
        Tally t;
        t.burst = burst_at_;
        t.released = released_at_;
        for (const auto &[at, status] : answers_) {
            (status == 0 ? t.ok : t.refused)++;
            if (t.answered() == 1 || at < t.first)
                t.first = at;
            t.last = std::max(t.last, at);
        }
        return t;
    }

private:
    struct Line {
        int fd;
        uint32_t kind;
        std::mutex write;
        bool open = true;
    };
    struct Held {
        std::shared_ptr<Line> line;
        uint32_t seq;
        std::string src, dst;
    };
    void serve(int fd) override
    {
        auto line = std::make_shared<Line>();
        line->fd = fd;
        line->kind = 0;
        std::string in;
        while (!stop_ && read_some(fd, &in, 50)) {
            std::string out;
            const auto now = Clock::now();
            const bool ok = each_pdu(&in, [&](uint32_t id, uint32_t status, uint32_t seq,
                                              const char *b, size_t n) {
                if (id == 0x1 || id == 0x2 || id == BIND_TRX) {
                    out += pdu(id | RESP, seq, cs("burstcentre"));
                    line->kind = id;
                    std::lock_guard<std::mutex> g(lock_);
                    lines_.push_back(line);
                    binds++;
                } else if (id == SUBMIT) {
                    SubmitSm sm;
                    std::lock_guard<std::mutex> g(lock_);
                    if (holding_ && parse_submit(b, n, &sm))
                        held_.push_back({line, seq, sm.src, sm.dst});
                    else
                        out += pdu(SUBMIT | RESP, seq, cs(std::to_string(++ids_) + "b"));
                } else if (id == (DELIVER | RESP)) {
                    std::lock_guard<std::mutex> g(lock_);
                    if (awaited_.erase(seq))
                        answers_.emplace_back(now, status);
                } else {
                    answer_other(id, seq, &out);
                }
            });
            if (!out.empty()) {
                std::lock_guard<std::mutex> w(line->write);
                if (!send_all(fd, out))
                    break;
            }
            if (!ok)
                break;
        }
        std::lock_guard<std::mutex> w(line->write);
        line->open = false;
        std::lock_guard<std::mutex> g(lock_);
        std::erase(lines_, line);
        std::erase_if(held_, [&](const Held &h) { return h.line == line; });
    }

    std::mutex lock_; // guards what follows; a Line's write lock before it
    bool holding_ = false;
    std::vector<std::shared_ptr<Line>> lines_;
    std::vector<Held> held_;
    std::unordered_set<uint32_t> awaited_;
    std::vector<std::pair<Clock::time_point, uint32_t>> answers_;
    Clock::time_point burst_at_{}, released_at_{};
    uint32_t next_seq_ = 0x50000000;
    long ids_ = 0;
};

// rxburst's OUTGOING connectors to its centre: the receive-only twin's two
// (MODE=RX receiving, MODE=TX sending, one bind each under one login), or
// one transceiver. Their keep-alive keeps the binds up between the rounds:
// closed as idle (IDLETIMEOUT, 10 s) just as a burst comes, a bind leaves
// the finals it set aside unanswered, for the centre to send again, which
// this one does not.
std::string burst_out(const std::string &name, int port, const std::string &mode, int window)
{
    return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(port) +
           "\nINSTANCES=1\nSTATIC=1\nUSERNAME=burst\nPASSWORD=outpw\nMODE=" + mode +
           "\nINTERFACEVERSION=34\nWINDOWSIZE=" + std::to_string(window) +
           "\nRETRYTIME=1\nKEEPALIVE=5\nIDLETIMEOUT=60\n>\n";
}

// kBurstOwed messages submitted on one bind of the clients' account, each
// asking for a receipt, to destinations whose last four digits differ;
// the number accepted
long burst_submit(int port)
{
    std::string in;
    const int fd = smpp_bind(port, &in);
    if (fd < 0)
        return 0;
    long sent = 0, answered = 0, accepted = 0;
    uint32_t seq = 2;
    const auto t0 = Clock::now();
    while (answered < kBurstOwed && secs_since(t0) < 20) {
        std::string batch;
        while (sent < kBurstOwed && sent - answered < kWindow) {
            char dst[16];
            snprintf(dst, sizeof dst, "491730%04ld", sent);
            batch += submit_sm(seq++, dst, "burst", true);
            sent++;
        }
        if (!batch.empty() && !send_all(fd, batch))
            break;
        if (!read_some(fd, &in, 50))
            break;
        std::string reply;
        each_pdu(&in, [&](uint32_t id, uint32_t status, uint32_t s, const char *, size_t) {
            if (id == (SUBMIT | RESP)) {
                answered++;
                accepted += status == 0;
            } else if (id == DELIVER || id == ENQUIRE) {
                reply += pdu(id | RESP, s, id == DELIVER ? cs("") : "");
            }
        });
        if (!reply.empty())
            send_all(fd, reply);
    }
    send_all(fd, pdu(UNBIND, seq, ""));
    read_some(fd, &in, 200);
    close(fd);
    return accepted;
}

// rxburst on every side: the receive-only twin and the transceiver, each
// on a daemon and a centre of its own, a burst each a round.
class RxBurst {
public:
    // the sides' names and binaries, in the order of the sides; their
    // daemons' shared memory keys shm_key(key) and up
    bool start(const std::vector<std::pair<std::string, std::string>> &sides,
               const std::string &config_head, int key)
    {
        for (const auto &[name, binary] : sides) {
            for (bool twin : {true, false}) {
                auto r = std::make_unique<Run>();
                r->side = name;
                r->twin = twin;
                if (!r->centre.ok())
                    return false;
                r->centre.start();
                r->port = free_port();
                const std::string out =
                    twin ? burst_out("OUT", r->centre.port(), "TX", kBurstOwed) +
                               burst_out("OUTRX", r->centre.port(), "RX", kWindow)
                         : burst_out("OUT", r->centre.port(), "TRX", kBurstOwed);
                r->daemon = std::make_unique<Daemon>(
                    shm_key(key++),
                    config_head + "PROFILING_THRESHOLD=0\n" + smpp_in(r->port) + out,
                    binary);
                if (!r->daemon->start() ||
                    !wait_until([&] { return r->centre.binds >= (twin ? 2 : 1); }, 30)) {
                    printf("  rxburst: %s (%s) did not start or bind:\n%s\n", name.c_str(),
                           r->what().c_str(), r->daemon->why().c_str());
                    return false;
                }
                runs_.push_back(std::move(r));
            }
        }
        return true;
    }
    // one burst on each daemon, the sides in the order given
    void round(const std::vector<std::string> &order, int r)
    {
        for (const std::string &side : order)
            for (auto &run : runs_)
                if (run->side == side)
                    burst(*run, r);
    }
    void medians(const std::string &idw)
    {
        for (auto &run : runs_) {
            std::vector<double> rates, spans;
            ReceiptRun::Passes p;
            long ok = 0, refused = 0, written = 0;
            for (const Figures &f : run->rounds) {
                rates.push_back(f.rate);
                spans.push_back(f.settled_ms);
                p.add(f.passes);
                ok += f.t.ok;
                refused += f.t.refused;
                written += kBurstFinals;
            }
            printf("  %-40s %10.0f receipts/s settled after the answers (runs: %s); from the "
                   "answers to the last final's answer %.0f ms (runs: %s); %s; finals answered "
                   "0: %ld, otherwise (0x64): %ld, of %ld written\n",
                   (run->side + " burst of finals on " + run->what() + ", " + idw).c_str(),
                   median(rates), runs_list(rates).c_str(), median(spans),
                   runs_list(spans).c_str(), p.text().c_str(), ok, refused, written);
        }
        const Run *twin = find("zorvd", true), *trx = find("zorvd", false);
        const Run *old_twin = find("old zorvd", true), *old_trx = find("old zorvd", false);
        auto rate = [](const Run *r) {
            std::vector<double> v;
            for (const Figures &f : r ? r->rounds : std::vector<Figures>{})
                v.push_back(f.rate);
            return median(v);
        };
        auto passes = [](const Run *r) {
            ReceiptRun::Passes p;
            for (const Figures &f : r ? r->rounds : std::vector<Figures>{})
                p.add(f.passes);
            return p;
        };
        auto pass_ms = [&](const Run *r) {
            const ReceiptRun::Passes p = passes(r);
            const size_t n = r ? r->rounds.size() : 0;
            return n > 0 ? p.total_ms / (double)n : 0;
        };
        const std::string head = "zorvd " + std::to_string(kBurstFinals) +
                                 " finals nobody's on a receive-only twin owing answers, " + idw;
        zorvbench::result_line(head + ", receipts a second", rate(twin), "receipts/s",
                               "the same on a transceiver", rate(trx));
        zorvbench::result_line(head + ", the settling passes' time a burst", pass_ms(twin), "ms",
                               "the same on a transceiver", pass_ms(trx));
        zorvbench::result_line(head + ", the settling thread's longest pass",
                               passes(twin).longest_ms, "ms", "the same on a transceiver",
                               passes(trx).longest_ms);
        if (old_twin) {
            zorvbench::result_line(head + ", receipts a second, new vs old zorvd", rate(twin),
                                   "receipts/s", "old zorvd", rate(old_twin));
            zorvbench::result_line(head + ", the settling passes' time a burst, new vs old zorvd",
                                   pass_ms(twin), "ms", "old zorvd", pass_ms(old_twin));
            zorvbench::result_line("zorvd " + std::to_string(kBurstFinals) +
                                       " finals nobody's on a transceiver owing answers, " + idw +
                                       ", receipts a second, new vs old zorvd",
                                   rate(trx), "receipts/s", "old zorvd", rate(old_trx));
        }
    }

private:
    struct Figures {
        BurstCentre::Tally t;
        ReceiptRun::Passes passes;
        // the finals settled a second from the answers' release to the
        // last final's answer, and that time
        double rate = 0, settled_ms = 0;
    };
    struct Run {
        std::string side;
        bool twin = true;
        BurstCentre centre;
        int port = -1;
        std::unique_ptr<Daemon> daemon;
        std::vector<Figures> rounds;
        std::string what() const
        {
            return twin ? "a receive-only twin" : "a transceiver";
        }
    };
    const Run *find(const std::string &side, bool twin) const
    {
        for (const auto &r : runs_)
            if (r->side == side && r->twin == twin)
                return r.get();
        return nullptr;
    }
    void burst(Run &run, int r)
    {
        const std::string profiling = run.daemon->dir().file("log/profiling");
        run.centre.hold();
        const long accepted = burst_submit(run.port);
        // every message written to the centre before the finals are
        if (accepted < kBurstOwed ||
            !wait_until([&] { return run.centre.held() >= (size_t)kBurstOwed; }, 10)) {
            printf("  %-40s %ld of %d messages accepted, %zu held by the centre: no burst\n",
                   (run.side + " burst on " + run.what()).c_str(), accepted, kBurstOwed,
                   run.centre.held());
            run.centre.release();
            return;
        }
        if (truncate(profiling.c_str(), 0) != 0) {
            // none yet
        }
        const std::string tag = "r" + std::to_string(r) + (run.twin ? "t" : "x");
        if (!run.centre.burst(tag)) {
            printf("  %-40s the burst could not be written\n",
                   (run.side + " burst on " + run.what()).c_str());
            run.centre.release();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kBurstHoldMs));
        run.centre.release();
        wait_until([&] { return run.centre.tally().answered() >= kBurstFinals; }, kBurstLimit);
        Figures f;
        f.t = run.centre.tally();
        // the daemon's log lines of the passes that settled them, which it
        // writes a moment after the answers
        wait_until(
            [&] {
                f.passes = settle_passes(profiling);
                return f.passes.reports + f.passes.again >= f.t.answered();
            },
            3);
        const double ms =
            f.t.answered() > 0
                ? std::chrono::duration<double, std::milli>(f.t.last - f.t.released).count()
                : 0;
        f.settled_ms = std::max(0.0, ms);
        f.rate = f.settled_ms > 0 ? (double)f.t.answered() * 1000 / f.settled_ms : 0;
        const double first =
            f.t.answered() > 0
                ? std::chrono::duration<double, std::milli>(f.t.first - f.t.released).count()
                : -1;
        printf("  %-40s %10.0f receipts/s settled after the answers (%ld of %d answered: 0 %ld, "
               "otherwise %ld); the first answered %.0f ms and the last %.0f ms after the "
               "answers, %.0f ms after the burst; %s; load %.2f\n",
               (run.side + " burst of finals on " + run.what()).c_str(), f.rate, f.t.answered(),
               kBurstFinals, f.t.ok, f.t.refused, first, f.settled_ms,
               std::chrono::duration<double, std::milli>(f.t.last - f.t.burst).count(),
               f.passes.text().c_str(), zorvbench::load_average());
        fflush(stdout);
        run.rounds.push_back(f);
    }

    std::vector<std::unique_ptr<Run>> runs_;
};

// The medians of a side's runs of one row.
struct Medians {
    double rate = 0, cpu_us = -1, cores = -1, load = -1, p50 = -1, p99 = -1, p999 = -1;
    explicit Medians(const std::vector<Figure> &runs)
    {
        std::vector<double> r, c, k, l, p5, p9, p99x;
        for (const Figure &f : runs) {
            r.push_back(f.rate);
            l.push_back(f.load);
            if (f.cpu_us >= 0) {
                c.push_back(f.cpu_us);
                k.push_back(f.cores);
            }
            if (f.p99_ms >= 0) {
                p5.push_back(f.p50_ms);
                p9.push_back(f.p99_ms);
                p99x.push_back(f.p999_ms);
            }
        }
        rate = median(r);
        load = median(l);
        if (!c.empty()) {
            cpu_us = median(c);
            cores = median(k);
        }
        if (!p9.empty()) {
            p50 = median(p5);
            p99 = median(p9);
            p999 = median(p99x);
        }
    }
};

std::string rates_of(const std::vector<Figure> &runs)
{
    std::vector<double> rates;
    for (const Figure &f : runs)
        rates.push_back(f.rate);
    return runs_list(rates);
}


// ---- parked: one receipt aside while the customers keep their windows full --------------------

// parked: a customer's message asking for a receipt reaches the centre,
// which writes its final at once and holds its answer, and from then on
// every answer on that bind, writing an alert_notification on it every
// kParkStepMs (a request of the centre's other than a keep-alive: a step
// of the owing session towards the answer, so that the receipt waits
// aside on rather than being asked for again a second after it was read);
// meanwhile kParkClients binds keep their windows (kWindow each) full for
// kParkSeconds; then the answers come and the receipt is settled. Over
// those seconds: how often the settling thread woke (its voluntary
// switches: it is the thread the daemon starts when it sets its first
// receipt aside, found as the one thread that appears then), and the
// settling passes its profiling log times (PROFILING_THRESHOLD=0), those
// that settled nothing (no report made, none asked for again) apart.
const double kParkSeconds = 8;
const int kParkClients = 2, kParkStepMs = 250;

class ParkCentre : public Server {
public:
    ~ParkCentre() override { stop(); }
    std::atomic<int> binds{0};
    // the next submit_sm asking for a receipt is parked (the last one's
    // figures forgotten)
    void arm()
    {
        std::lock_guard<std::mutex> g(lock_);
        armed_ = true;
        park_ = nullptr;
        tally_ = Tally{};
    }
    struct Tally {
        bool parked = false;
        // the parked final's writes and its answers, 0 and otherwise; the
        // centre's steps (alert_notification) on the parking bind
        long writes = 0, ok = 0, refused = 0, steps = 0;
    };
    Tally tally()
    {
        std::lock_guard<std::mutex> g(lock_);
        return tally_;
    }
    // every answer held on the parking bind given, in order; the holding
    // and the steps end
    void release()
    {
        std::shared_ptr<Line> line;
        std::string out;
        {
            std::lock_guard<std::mutex> g(lock_);
            line = park_;
            if (!line)
                return;
            out.swap(line->held);
            line->holding = false;
        }
        std::lock_guard<std::mutex> w(line->write);
        if (line->open)
            send_all(line->fd, out);
    }

private:
    struct Line {
        int fd = -1;
        std::mutex write;
        bool open = true;
        // under the centre's lock: the answers held while parking
        bool holding = false;
        std::string held;
    };
    void serve(int fd) override
    {
        auto line = std::make_shared<Line>();
        line->fd = fd;
        std::string in;
        long ids = 0;
        auto next_step = Clock::now();
        Clock::time_point resend_at{};
        bool resend = false;
        while (!stop_ && read_some(fd, &in, 10)) {
            std::string out;
            const auto now = Clock::now();
            const bool ok = each_pdu(&in, [&](uint32_t id, uint32_t status, uint32_t seq,
                                              const char *b, size_t n) {
                if (id == BIND_TRX || id == 0x1 || id == 0x2) {
                    out += pdu(id | RESP, seq, cs("parkcentre"));
                    binds++;
                } else if (id == SUBMIT) {
                    SubmitSm sm;
                    const std::string msgid = std::to_string(++ids) + "p" + std::to_string(fd);
                    const std::string resp = pdu(SUBMIT | RESP, seq, cs(msgid));
                    std::lock_guard<std::mutex> g(lock_);
                    if (armed_ && parse_submit(b, n, &sm) && sm.receipt) {
                        armed_ = false;
                        park_ = line;
                        line->holding = true;
                        final_seq_ = next_seq_++;
                        final_ = smpp_receipt(final_seq_, sm.src, sm.dst, msgid);
                        out += final_;
                        line->held += resp;
                        tally_.parked = true;
                        tally_.writes++;
                        next_step = now + std::chrono::milliseconds(kParkStepMs);
                    } else if (line->holding) {
                        line->held += resp;
                    } else {
                        out += resp;
                    }
                } else if (id == (DELIVER | RESP)) {
                    std::lock_guard<std::mutex> g(lock_);
                    if (park_ == line && seq == final_seq_) {
                        (status == 0 ? tally_.ok : tally_.refused)++;
                        if (status != 0) {
                            resend = true;
                            resend_at = now + std::chrono::milliseconds(Sink::kResendMs);
                        }
                    }
                } else {
                    answer_other(id, seq, &out);
                }
            });
            {
                std::lock_guard<std::mutex> g(lock_);
                if (park_ == line && line->holding && now >= next_step) {
                    out += pdu(0x102, next_seq_++,
                               u8(1) + u8(1) + cs("4711") + u8(1) + u8(1) + cs("4711"));
                    tally_.steps++;
                    next_step = now + std::chrono::milliseconds(kParkStepMs);
                }
                if (resend && now >= resend_at && park_ == line) {
                    // a final asked for again is written again, as centres do
                    resend = false;
                    final_seq_ = next_seq_++;
                    put_word(&final_, 12, final_seq_);
                    out += final_;
                    tally_.writes++;
                }
            }
            if (!out.empty()) {
                std::lock_guard<std::mutex> w(line->write);
                if (!send_all(fd, out))
                    break;
            }
            if (!ok)
                break;
        }
        std::lock_guard<std::mutex> w(line->write);
        line->open = false;
    }

    std::mutex lock_; // guards what follows; a Line's write lock is not taken under it
    bool armed_ = false;
    std::shared_ptr<Line> park_;
    std::string final_;
    uint32_t final_seq_ = 0, next_seq_ = 0x60000000;
    Tally tally_;
};

// parked on every side, each on a daemon and a centre of its own.
class Parked {
public:
    // the sides' names and binaries, in the order of the sides; their
    // daemons' shared memory keys shm_key(key) and up
    bool start(const std::vector<std::pair<std::string, std::string>> &sides,
               const std::string &config_head, int key)
    {
        for (const auto &[name, binary] : sides) {
            auto r = std::make_unique<Run>();
            r->side = name;
            if (!r->centre.ok())
                return false;
            r->centre.start();
            r->port = free_port();
            r->daemon = std::make_unique<Daemon>(
                shm_key(key++),
                config_head + "PROFILING_THRESHOLD=0\n" + smpp_in(r->port) +
                    smpp_out(r->centre.port(), "", "parked"),
                binary);
            if (!r->daemon->start() || !wait_until([&] { return r->centre.binds >= kBinds; }, 30)) {
                printf("  parked: %s did not start or bind:\n%s\n", name.c_str(),
                       r->daemon->why().c_str());
                return false;
            }
            // warmed as the other daemons are: 2,000 messages, no receipts
            Outcome warm;
            std::vector<std::thread> clients;
            for (int i = 0; i < kParkClients; i++)
                clients.emplace_back([&] {
                    smpp_client(r->port, Load{2000 / kParkClients, 5, false, 0, -1}, 0, &warm);
                });
            for (auto &t : clients)
                t.join();
            runs_.push_back(std::move(r));
        }
        return true;
    }
    // one parking on each daemon, the sides in the order given
    void round(const std::vector<std::string> &order, int r)
    {
        for (const std::string &side : order)
            for (auto &run : runs_)
                if (run->side == side)
                    park(*run, r);
    }
    void medians(const std::string &idw)
    {
        for (auto &run : runs_) {
            std::vector<double> wakes, passes, idle;
            long again = 0;
            for (const Figures &f : run->rounds) {
                wakes.push_back(f.wakes);
                passes.push_back(f.seconds > 0 ? (double)f.passes.passes / f.seconds : 0);
                idle.push_back((double)(f.passes.passes - f.passes.settling));
                again += f.again;
            }
            printf("  %-40s %10.0f wakes a second of the settling thread (runs: %s); settling "
                   "passes %.0f a second, %.0f of them in the %.0f s settled nothing (runs: %s); "
                   "the receipt asked for again %ld times over the rounds\n",
                   (run->side + " one receipt aside, " + idw).c_str(), median(wakes),
                   runs_list(wakes).c_str(), median(passes), median(idle), kParkSeconds,
                   runs_list(idle).c_str(), again);
        }
        auto of = [&](const std::string &side, auto f) {
            std::vector<double> v;
            for (auto &run : runs_)
                if (run->side == side)
                    for (const Figures &x : run->rounds)
                        v.push_back(f(x));
            return median(v);
        };
        auto wakes = [](const Figures &f) { return f.wakes; };
        auto idle = [](const Figures &f) { return (double)(f.passes.passes - f.passes.settling); };
        const bool with_old = runs_.size() > 1;
        const std::string base = with_old ? "old zorvd" : "none";
        const std::string head = "zorvd one receipt aside, " +
                                 std::to_string(kParkClients * kWindow) +
                                 " submits in flight for 8 s, " + idw;
        zorvbench::result_line(head + ", the settling thread's wakes a second",
                               of("zorvd", wakes), "wakes/s", base,
                               with_old ? of("old zorvd", wakes) : 0);
        zorvbench::result_line(head + ", settling passes that settled nothing", of("zorvd", idle),
                               "passes", base, with_old ? of("old zorvd", idle) : 0);
        ratio_target("the settling thread's wakes a second, one receipt aside", of("zorvd", wakes),
                     0, 100);
        target("settling passes that settled nothing, one receipt aside", of("zorvd", idle), 1,
               false, "passes");
    }

private:
    struct Figures {
        // the settling thread's voluntary and involuntary switches a second
        double wakes = -1, involuntary = -1;
        double seconds = 0;
        ReceiptRun::Passes passes;
        long again = 0;
    };
    struct Run {
        std::string side;
        ParkCentre centre;
        int port = -1;
        std::unique_ptr<Daemon> daemon;
        // the settling thread, and how many threads appeared with it
        pid_t settler = -1;
        size_t appeared = 0;
        std::vector<Figures> rounds;
    };
    void park(Run &run, int r)
    {
        const std::string what = run.side + " one receipt aside";
        const pid_t pid = run.daemon->pid();
        std::string in;
        const int pfd = smpp_bind(run.port, &in);
        if (pfd < 0) {
            printf("  %-40s the customer could not bind\n", what.c_str());
            return;
        }
        const std::vector<pid_t> before = task_ids(pid);
        run.centre.arm();
        char dst[16];
        snprintf(dst, sizeof dst, "49179990%04d", r % 10000);
        send_all(pfd, submit_sm(2, dst, "parked", true));
        bool answered = false;
        auto reply = [&](uint32_t id, uint32_t, uint32_t s, const char *, size_t) {
            if (id == (SUBMIT | RESP))
                answered = true;
            else if (id == ENQUIRE)
                send_all(pfd, pdu(ENQUIRE | RESP, s, ""));
        };
        const auto t_sub = Clock::now();
        while (!answered && secs_since(t_sub) < 5 && read_some(pfd, &in, 50))
            each_pdu(&in, reply);
        if (!answered || !wait_until([&] { return run.centre.tally().parked; }, 5)) {
            printf("  %-40s the message was not answered or not parked\n", what.c_str());
            run.centre.release();
            close(pfd);
            return;
        }
        if (run.settler <= 0) {
            // the settling thread starts when the first receipt is set aside
            std::vector<pid_t> fresh;
            auto appeared = [&] {
                fresh.clear();
                for (pid_t t : task_ids(pid))
                    if (!std::binary_search(before.begin(), before.end(), t))
                        fresh.push_back(t);
                return !fresh.empty();
            };
            wait_until(appeared, 5);
            // any other new thread shows by now too
            std::this_thread::sleep_for(300ms);
            appeared();
            run.appeared = fresh.size();
            run.settler = fresh.empty() ? -1 : fresh.front();
            if (fresh.size() != 1)
                printf("  %-40s %zu threads appeared as the receipt was set aside; taking %d\n",
                       what.c_str(), fresh.size(), (int)run.settler);
        } else {
            std::this_thread::sleep_for(300ms);
        }
        const std::string profiling = run.daemon->dir().file("log/profiling");
        if (truncate(profiling.c_str(), 0) != 0) {
            // none yet
        }
        const Switches s0 = thread_switches(pid, run.settler);
        ProcessSwitches all;
        all.start(pid);
        const double cpu0 = cpu_seconds(pid);
        const double w0 = wall_now();
        const auto t0 = Clock::now();
        Outcome out;
        out.submitting = kParkClients;
        Load l;
        l.per_bind = 100000000;
        l.seconds = kParkSeconds;
        std::vector<std::thread> clients;
        for (int i = 0; i < kParkClients; i++)
            clients.emplace_back([&] { smpp_client(run.port, l, 0, &out); });
        for (auto &t : clients)
            t.join();
        const double w1 = wall_now();
        Figures f;
        f.seconds = secs_since(t0);
        const Switches s1 = thread_switches(pid, run.settler);
        const double cpu1 = cpu_seconds(pid);
        const long switched = all.read();
        all.stop();
        const ParkCentre::Tally held = run.centre.tally();
        run.centre.release();
        const bool settled = wait_until([&] { return run.centre.tally().ok > 0; }, 5);
        // the report at the customer
        bool reported = false;
        const auto t_rep = Clock::now();
        while (!reported && secs_since(t_rep) < 5 && read_some(pfd, &in, 50))
            each_pdu(&in, [&](uint32_t id, uint32_t, uint32_t s, const char *b, size_t n) {
                SubmitSm rep;
                if (id == DELIVER) {
                    reported = reported || (parse_submit(b, n, &rep) && rep.text.rfind("id:", 0) == 0);
                    send_all(pfd, pdu(DELIVER | RESP, s, cs("")));
                } else if (id == ENQUIRE) {
                    send_all(pfd, pdu(ENQUIRE | RESP, s, ""));
                }
            });
        send_all(pfd, pdu(UNBIND, 3, ""));
        read_some(pfd, &in, 200);
        close(pfd);
        // the daemon's log lines are written out once a second
        std::this_thread::sleep_for(1500ms);
        f.passes = settle_passes(profiling, w0, w1);
        const bool found = s0.ok() && s1.ok();
        if (found && f.seconds > 0) {
            f.wakes = (double)(s1.voluntary - s0.voluntary) / f.seconds;
            f.involuntary = (double)(s1.involuntary - s0.involuntary) / f.seconds;
        }
        f.again = held.refused;
        const long done = out.accepted;
        printf("  %-40s %10.0f wakes a second of the settling thread (thread %d: %ld voluntary, "
               "%ld involuntary switches in %.1f s); settling passes %ld (%.0f a second), %ld "
               "of them settled nothing, %ld receipts looked at; the receipt asked for again "
               "%ld times (written %ld times) while its answer was held, the centre's steps "
               "%ld; settled after the answers: %s, its report at the customer: %s; the "
               "customers %.0f msg/s (%ld accepted), the daemon %.1f us CPU and %.2f thread "
               "switches a message; load %.2f\n",
               what.c_str(), f.wakes, (int)run.settler,
               found ? s1.voluntary - s0.voluntary : -1L,
               found ? s1.involuntary - s0.involuntary : -1L, f.seconds, f.passes.passes,
               f.seconds > 0 ? (double)f.passes.passes / f.seconds : 0.0,
               f.passes.passes - f.passes.settling, f.passes.looked, held.refused, held.writes,
               held.steps, settled ? "yes" : "NO", reported ? "yes" : "NO",
               f.seconds > 0 ? (double)done / f.seconds : 0.0, done,
               done > 0 ? (cpu1 - cpu0) * 1e6 / (double)done : -1.0,
               done > 0 && switched >= 0 ? (double)switched / (double)done : -1.0,
               zorvbench::load_average());
        fflush(stdout);
        if (found)
            run.rounds.push_back(f);
    }

    std::vector<std::unique_ptr<Run>> runs_;
};

// ---- cost: the daemon's processor time and thread switches a message -----------------------

// The plain and the receipts rows on a daemon of their own for each side
// (an INCOMING connector of 8 instances with a window of 100, an OUTGOING
// one of 4 binds with a window of 100, the default LevelDB stores, the
// centre writing each final right behind its submit_sm_resp), at the peak
// (as fast as the windows allow) and paced at kPacedRate messages a
// second in all: each run's processor time (utime + stime) and thread
// switches (every thread's, voluntary and involuntary, those of threads
// that end within the run included) of the daemon over the messages done
// (with receipts: the receipts counted at the client). Against the old
// daemon, each figure's ratio is the median of the rounds' ratios (each
// round's runs of a side pooled: their time, switches and messages
// together), with its spread.
const double kPacedRate = 3000;
struct CostVariant {
    const char *name;
    bool receipts, paced;
    // runs of each side a round (two: in this round's order, then the
    // other way)
    int pairs;
    // the --only name that chooses it besides "cost"
    const char *only;
};
const CostVariant kCostVariants[] = {
    {"plain at the peak", false, false, 2, "costplain"},
    {"plain paced at 3,000 a second", false, true, 2, "costplain"},
    {"receipts at the peak", true, false, 1, "costreceipts"},
    {"receipts paced at 3,000 a second", true, true, 2, "costreceipts"},
};

// Waits, at most 5 s, until none of the daemons keeps more than a tenth
// of a core busy, so that what one run leaves behind (LevelDB's compaction
// after a receipts run at the peak) is not charged to the next.
void quiesce(const std::vector<pid_t> &pids)
{
    const auto t0 = Clock::now();
    while (secs_since(t0) < 5) {
        std::vector<double> before;
        for (pid_t p : pids)
            before.push_back(cpu_seconds(p));
        std::this_thread::sleep_for(300ms);
        double busiest = 0;
        for (size_t i = 0; i < pids.size(); i++)
            busiest = std::max(busiest, (cpu_seconds(pids[i]) - before[i]) / 0.3);
        if (busiest < 0.1)
            return;
    }
}

void describe_cost(const std::string &what, const Figure &f)
{
    printf("  %-40s %10.0f msg/s, %.1f us CPU a message, %.2f thread switches a message "
           "(accepted %ld, at the sink %ld, receipts %ld, %.1f s, %.2f cores busy, %ld switches, "
           "load %.2f)\n",
           what.c_str(), f.rate, f.cpu_us, f.switches_a_message(), f.accepted, f.counted,
           f.receipts, f.seconds, f.cores, f.switches, f.load);
    fflush(stdout);
}

// A side's runs of one round pooled: processor time and switches over the
// messages, the messages over the seconds.
struct CostPool {
    double cpu_us = -1, switches = -1, rate = 0;
    explicit CostPool(const std::vector<Figure> &runs)
    {
        double cpu = 0, seconds = 0;
        long done = 0, sw = 0;
        bool all_cpu = true, all_sw = true;
        for (const Figure &f : runs) {
            done += f.done;
            seconds += f.seconds;
            all_cpu = all_cpu && f.cpu_s >= 0;
            all_sw = all_sw && f.switches >= 0;
            cpu += std::max(0.0, f.cpu_s);
            sw += std::max(0L, f.switches);
        }
        if (done > 0 && !runs.empty()) {
            if (all_cpu)
                cpu_us = cpu * 1e6 / (double)done;
            if (all_sw)
                switches = (double)sw / (double)done;
        }
        rate = seconds > 0 ? (double)done / seconds : 0;
    }
};


// The cost rows over the rounds: each side's figures (the median of its
// rounds' pooled figures), and against the old daemon each figure's ratio,
// the median of the rounds' ratios with its spread, and the goals.
void cost_medians(std::vector<Side> &sides, const std::string &idw,
                  const std::function<bool(const CostVariant &)> &wanted)
{
    const bool with_old = sides.size() > 1;
    printf("  cost rows: the daemon's processor time (utime + stime) and thread switches "
           "(voluntary and involuntary, of every thread; %s) over the messages done; each "
           "round's runs of a side pooled\n",
           switches_counted.empty() ? "not counted" : switches_counted.c_str());
    for (const CostVariant &v : kCostVariants) {
        if (!wanted(v))
            continue;
        // each side's rounds, pooled
        std::vector<CostPool> pools[2];
        for (size_t i = 0; i < sides.size() && i < 2; i++) {
            std::vector<double> cpu, sw, rate;
            for (const std::vector<Figure> &round : sides[i].cost[v.name]) {
                if (round.empty())
                    continue;
                pools[i].emplace_back(round);
                cpu.push_back(pools[i].back().cpu_us);
                sw.push_back(pools[i].back().switches);
                rate.push_back(pools[i].back().rate);
            }
            printf("  %-40s %10.0f msg/s (rounds: %s), %.1f us CPU a message (rounds: %s), "
                   "%.2f thread switches a message\n",
                   (sides[i].name + " " + v.name).c_str(), median(rate),
                   runs_list(rate).c_str(), median(cpu), runs_list(cpu).c_str(), median(sw));
        }
        auto mid = [&](size_t i, double CostPool::*m) {
            std::vector<double> x;
            for (const CostPool &p : pools[i])
                x.push_back(p.*m);
            return median(x);
        };
        const std::string head = "zorvd " + std::string(v.name) + ", " + idw;
        if (!with_old) {
            zorvbench::result_line(head + ", processor time a message", mid(0, &CostPool::cpu_us),
                                   "us", "none", 0);
            zorvbench::result_line(head + ", thread switches a message",
                                   mid(0, &CostPool::switches), "switches", "none", 0);
            if (!v.paced)
                zorvbench::result_line(head + ", msg/s", mid(0, &CostPool::rate), "msg/s", "none",
                                       0);
            continue;
        }
        Ratios cpu, sw, rate;
        for (size_t r = 0; r < pools[0].size() && r < pools[1].size(); r++) {
            cpu.add(pools[0][r].cpu_us, pools[1][r].cpu_us);
            sw.add(pools[0][r].switches, pools[1][r].switches);
            rate.add(pools[0][r].rate, pools[1][r].rate);
        }
        printf("  %-40s new/old, the median of %zu rounds (lowest-highest): CPU a message %s "
               "(rounds: %s), thread switches a message %s (rounds: %s), msg/s %s (rounds: %s)\n",
               v.name, cpu.each.size(), cpu.text().c_str(), cpu.rounds().c_str(),
               sw.text().c_str(), sw.rounds().c_str(), rate.text().c_str(),
               rate.rounds().c_str());
        zorvbench::result_line_ratio(head + ", processor time a message, new vs old zorvd" +
                                         " (median of " + std::to_string(cpu.each.size()) +
                                         " rounds' ratios, spread " + cpu.spread() + ")",
                                     mid(0, &CostPool::cpu_us), "us", "old zorvd",
                                     mid(1, &CostPool::cpu_us), cpu.mid());
        zorvbench::result_line_ratio(head + ", thread switches a message, new vs old zorvd" +
                                         " (median of " + std::to_string(sw.each.size()) +
                                         " rounds' ratios, spread " + sw.spread() + ")",
                                     mid(0, &CostPool::switches), "switches", "old zorvd",
                                     mid(1, &CostPool::switches), sw.mid());
        if (!v.paced)
            zorvbench::result_line_ratio(head + ", msg/s, new vs old zorvd (median of " +
                                             std::to_string(rate.each.size()) +
                                             " rounds' ratios, spread " + rate.spread() + ")",
                                         mid(0, &CostPool::rate), "msg/s", "old zorvd",
                                         mid(1, &CostPool::rate), rate.mid());
        // the goals against the old head
        const std::string name = v.name;
        if (v.receipts && !v.paced) {
            ratio_target(name + ", CPU a message / old", cpu.mid(), 0, 0.85);
            ratio_target(name + ", msg/s / old", rate.mid(), 1.15, 0);
            ratio_target(name + ", thread switches a message / old", sw.mid(), 0, 0.8);
        } else if (v.receipts) {
            ratio_target(name + ", CPU a message / old", cpu.mid(), 0, 0.9);
        } else if (!v.paced) {
            ratio_target(name + ", CPU a message / old", cpu.mid(), 0.9, 1.1);
            ratio_target(name + ", msg/s / old", rate.mid(), 0.9, 1.1);
        }
    }
    fflush(stdout);
}

// firstburst over the rounds: each side's figures on each store, hash
// files' rate against LevelDB's round by round, and against the old daemon.
void burst_medians(std::vector<Side> &sides, const std::string &idw, const std::string &cores)
{
    const bool with_old = sides.size() > 1;
    auto rates = [](const std::vector<BurstRun> &runs) {
        std::vector<double> v;
        for (const BurstRun &b : runs)
            v.push_back(b.rate);
        return v;
    };
    auto longest = [](const std::vector<BurstRun> &runs) {
        double m = -1;
        for (const BurstRun &b : runs)
            m = std::max(m, b.longest_ms);
        return m;
    };
    auto bound = [](const std::vector<BurstRun> &runs) {
        long n = 0;
        for (const BurstRun &b : runs)
            n += b.others_refused;
        return n;
    };
    auto bound_lines = [](const std::vector<BurstRun> &runs) {
        size_t n = 0;
        for (const BurstRun &b : runs)
            n += b.bound_lines;
        return n;
    };
    const std::string head = "zorvd " + std::to_string(burst_resent) +
                             " unanswered finals again at once, final first, two cores, " + idw;
    for (Side &side : sides) {
        for (const char *store : kBurstStores) {
            const std::vector<BurstRun> &runs = side.burst[store];
            long resent = 0, ok = 0, refused = 0;
            for (const BurstRun &b : runs)
                resent += b.resent, ok += b.ok, refused += b.refused;
            printf("  %-40s %10.0f finals settled a second (runs: %s); the longest wait %.0f "
                   "ms; written again %ld, answered 0 %ld, 0x64 %ld; other finals answered "
                   "0x64 %ld, the bound in the general log %zu times; cores %s\n",
                   (side.name + " burst of finals again, " + burst_store(store)).c_str(),
                   median(rates(runs)), runs_list(rates(runs)).c_str(), longest(runs), resent, ok,
                   refused, bound(runs), bound_lines(runs), cores.c_str());
        }
        // hash files against LevelDB, round by round
        Ratios tc;
        const std::vector<BurstRun> &l = side.burst["firstburst"], &h = side.burst["firstbursttc"];
        for (size_t r = 0; r < l.size() && r < h.size(); r++)
            tc.add(h[r].rate, l[r].rate);
        printf("  %-40s hash files / LevelDB, finals settled a second: %s (rounds: %s)\n",
               side.name.c_str(), tc.text().c_str(), tc.rounds().c_str());
        if (&side == &sides[0]) {
            zorvbench::result_line_ratio(
                head + ", hash files against LevelDB, finals settled a second (median of " +
                    std::to_string(tc.each.size()) + " rounds' ratios, spread " + tc.spread() + ")",
                median(rates(h)), "receipts/s", "LevelDB", median(rates(l)), tc.mid());
            ratio_target("burst of finals again, hash files / LevelDB, settled a second",
                         tc.mid(), 0.8, 0);
        }
    }
    const std::string base = with_old ? "old zorvd" : "none";
    for (const char *store : kBurstStores) {
        const std::vector<BurstRun> &ours = sides[0].burst[store];
        const std::vector<BurstRun> none;
        const std::vector<BurstRun> &theirs = with_old ? sides[1].burst[store] : none;
        const std::string what = head + ", " + burst_store(store);
        if (with_old) {
            Ratios r;
            for (size_t k = 0; k < ours.size() && k < theirs.size(); k++)
                r.add(ours[k].rate, theirs[k].rate);
            zorvbench::result_line_ratio(what + ", finals settled a second, new vs old zorvd " +
                                             "(median of " + std::to_string(r.each.size()) +
                                             " rounds' ratios, spread " + r.spread() + ")",
                                         median(rates(ours)), "receipts/s", base,
                                         median(rates(theirs)), r.mid());
        } else {
            zorvbench::result_line(what + ", finals settled a second", median(rates(ours)),
                                   "receipts/s", base, 0);
        }
        zorvbench::result_line(what + ", the longest wait", std::max(0.0, longest(ours)), "ms",
                               base, std::max(0.0, longest(theirs)));
        zorvbench::result_line(what + ", other finals answered 0x64 (the bound)",
                               (double)bound(ours), "finals", base, (double)bound(theirs));
        target(("burst of finals again, " + burst_store(store) + ", other finals answered 0x64")
                   .c_str(),
               (double)bound(ours), 1, false, "finals");
        target(("burst of finals again, " + burst_store(store) + ", the bound in the log").c_str(),
               (double)bound_lines(ours), 1, false, "lines");
    }
    fflush(stdout);
}

// throttledreceipts: one customer bound to an INCOMING connector, its
// account at THROUGHPUT=10, keeping a window of 10 submit_sm full for 20 s
// against a centre of its own that writes each message's receipt right
// behind the submit_sm_resp; the reports the customer answers at once.
// The customer stops submitting after 20 s and unbinds once every
// accepted message has its report, or 2 s plus the report delay
// (DLR_DELAY=1) after its last answer. Each report's time is taken from
// the centre's write of its receipt, less the report delay. On a daemon of
// its own, once with WINDOWSIZE=10 on the INCOMING connector (goals: 95 %
// of the accepted messages' reports at the customer before it stops, each
// within 2 s, the submits answered at 10 a second within 10 %), once with
// the default window (1: the reports a second while it submits within 25 %
// of WINDOWSIZE x THROUGHPUT / its window, as the docs give them) and once
// with WINDOWSIZE=10 and CSM=1 (the goals of the first). false when the
// daemon did not come up.
bool throttled_receipts_row()
{
    constexpr int kRate = 10, kClientWindow = 10;
    constexpr double kSubmitSeconds = 20, kReportDelay = 1, kWithin = 2;
    // when the centre wrote each numbered text's receipt
    struct Written : Sink::SubmitWatch {
        std::mutex lock;
        std::unordered_map<long, Clock::time_point> at;
        void submitted(const std::string &, const SubmitSm &sm) override
        {
            char *e = nullptr;
            const long n = strtol(sm.text.c_str(), &e, 10);
            std::lock_guard<std::mutex> g(lock);
            if (e && *e == '\0')
                at[n] = Clock::now();
        }
        bool when(long n, Clock::time_point *t)
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = at.find(n);
            if (it == at.end())
                return false;
            *t = it->second;
            return true;
        }
    };
    Sink centre;
    if (!centre.ok())
        return false;
    auto written = std::make_shared<Written>();
    centre.receipts = true;
    centre.watch_submits(written);
    centre.start();
    // goals: the customer's reports keep pace (keep), they come at the
    // rate the docs give (rate)
    enum class Goal { keep, rate };
    struct Variant {
        const char *name, *keys;
        int window;
        Goal goal;
        int port = 0;
    } variants[] = {
        {"WINDOWSIZE=10", "WINDOWSIZE=10\n", 10, Goal::keep},
        {"default window", "", 1, Goal::rate},
        {"WINDOWSIZE=10, CSM=1", "WINDOWSIZE=10\nCSM=1\n", 10, Goal::keep},
    };
    std::string config = "DLR_DELAY=1\n";
    int n = 0;
    for (Variant &v : variants) {
        v.port = free_port();
        config += "CONNECTOR TR" + std::to_string(n++) +
                  " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                  std::to_string(v.port) + "\nUSERS=users\nINSTANCES=2\nROUTING=routes\n" +
                  v.keys + ">\n";
    }
    Daemon daemon(shm_key(0xd0), config + smpp_out(centre.port(), "", "throttledreceipts"));
    write_text(daemon.dir().file("users"),
               std::string(kUser) + " " + kPass + " THROUGHPUT=" + std::to_string(kRate) + "\n");
    if (!daemon.start() || !wait_until([&] { return centre.binds >= kBinds; }, 30)) {
        printf("  throttled receipts: zorvd did not come up:\n%s\n", daemon.why().c_str());
        return false;
    }
    printf("  throttled receipts: one bind, its account at THROUGHPUT=%d, a window of %d "
           "submit_sm kept full for %.0f s, the centre writing each receipt behind its answer, "
           "DLR_DELAY=%.0f; load %.2f\n",
           kRate, kClientWindow, kSubmitSeconds, kReportDelay, zorvbench::load_average());
    long text_base = 0;
    for (const Variant &v : variants) {
        std::string in;
        const int fd = smpp_bind(v.port, &in);
        if (fd < 0) {
            printf("  %-28s the customer could not bind\n", v.name);
            continue;
        }
        std::unordered_map<std::string, long> text_of; // accepted, not reported yet
        std::unordered_map<std::string, Clock::time_point> early; // reported before accepted
        std::vector<long> text_at(kClientWindow * 4);
        std::vector<double> late_ms; // each report after the centre's receipt + delay
        std::vector<Clock::time_point> reported_at;
        long sent = 0, accepted = 0, refused = 0, answered_in_time = 0, reports = 0,
             reports_in_time = 0, unplaced = 0;
        int outstanding = 0;
        uint32_t seq = 2;
        const auto t0 = Clock::now();
        const auto submit_end = t0 + span(kSubmitSeconds);
        auto last_answer = t0;
        auto report = [&](long text, Clock::time_point when) {
            reports++;
            reported_at.push_back(when);
            reports_in_time += when < submit_end;
            Clock::time_point receipt;
            if (written->when(text, &receipt))
                late_ms.push_back(
                    std::chrono::duration<double, std::milli>(when - receipt).count() -
                    kReportDelay * 1000);
            else
                unplaced++;
        };
        for (;;) {
            const bool submitting = Clock::now() < submit_end;
            std::string batch, reply;
            while (submitting && outstanding < kClientWindow) {
                const long text = text_base + sent++;
                batch += submit_sm(seq, "4917" + std::to_string(100000 + text % 900000),
                                   std::to_string(text), true);
                text_at[seq % text_at.size()] = text;
                seq++;
                outstanding++;
            }
            if (!batch.empty() && !send_all(fd, batch))
                break;
            if (!submitting && outstanding == 0 &&
                (text_of.empty() || secs_since(last_answer) >= kWithin + kReportDelay))
                break;
            if (secs_since(t0) > kSubmitSeconds + 60 || !read_some(fd, &in, 20))
                break;
            each_pdu(&in, [&](uint32_t id, uint32_t status, uint32_t s, const char *b, size_t len) {
                const auto now = Clock::now();
                if (id == (SUBMIT | RESP)) {
                    outstanding--;
                    last_answer = now;
                    if (status != 0) {
                        refused++;
                        return;
                    }
                    accepted++;
                    answered_in_time += now < submit_end;
                    const std::string msgid(b, strnlen(b, len));
                    const long text = text_at[s % text_at.size()];
                    if (auto e = early.find(msgid); e != early.end()) {
                        report(text, e->second);
                        early.erase(e);
                    } else {
                        text_of[msgid] = text;
                    }
                } else if (id == DELIVER) {
                    SubmitSm r;
                    if (parse_submit(b, len, &r) && r.text.compare(0, 3, "id:") == 0) {
                        const std::string msgid = r.text.substr(3, r.text.find(' ') - 3);
                        if (auto t = text_of.find(msgid); t != text_of.end()) {
                            report(t->second, now);
                            text_of.erase(t);
                        } else {
                            early[msgid] = now;
                        }
                    }
                    reply += pdu(DELIVER | RESP, s, cs(""));
                } else if (id == ENQUIRE || id == UNBIND) {
                    reply += pdu(id | RESP, s, "");
                }
            });
            if (!reply.empty() && !send_all(fd, reply))
                break;
        }
        send_all(fd, pdu(UNBIND, seq, ""));
        read_some(fd, &in, 200);
        close(fd);
        text_base += sent;
        const double answered_rate = (double)answered_in_time / kSubmitSeconds;
        const double report_rate = (double)reports_in_time / kSubmitSeconds;
        const double docs_rate = (double)v.window * kRate / kClientWindow;
        const double share = accepted > 0 ? 100.0 * (double)reports / (double)accepted : 0;
        const long within = (long)std::count_if(late_ms.begin(), late_ms.end(), [&](double ms) {
            return ms <= kWithin * 1000;
        });
        // what a customer that unbinds with its last answer would have had
        const long by_last_answer =
            (long)std::count_if(reported_at.begin(), reported_at.end(),
                                [&](Clock::time_point t) { return t <= last_answer; });
        printf("  %-28s answered %.2f/s (%ld accepted, %ld refused); reports at the customer "
               "%.2f/s while it submitted (WINDOWSIZE x THROUGHPUT / its window: %.2f/s), %ld "
               "by its last answer, %ld of %ld (%.1f %%) before it stopped, %ld within %.0f s of "
               "the receipt + DLR_DELAY; after the receipt + DLR_DELAY p50 %.0f ms, p99 %.0f ms, "
               "latest %.0f ms%s; load %.2f\n",
               v.name, answered_rate, accepted, refused, report_rate, docs_rate, by_last_answer,
               reports, accepted, share, within, kWithin, quantile(late_ms, 0.5),
               quantile(late_ms, 0.99), quantile(late_ms, 1),
               unplaced > 0 ? " (some without a receipt time)" : "", zorvbench::load_average());
        if (v.goal == Goal::rate)
            target("reports a second, off the docs' figure by",
                   100.0 * std::fabs(report_rate - docs_rate) / docs_rate, 25, false, "%");
        if (v.goal == Goal::keep) {
            target("reports before the customer stopped", share, 95, true, "%");
            target("reports later than 2 s after receipt+delay", (double)(reports - within), 1,
                   false, "");
            target("answered a second, off 10 by", 100.0 * std::fabs(answered_rate - kRate) / kRate,
                   10, false, "%");
            zorvbench::result_line(std::string("zorvd reports a second to a customer at "
                                               "THROUGHPUT=10, window 10, ") +
                                       v.name,
                                   report_rate, "msg/s", "its submits answered a second",
                                   answered_rate);
        }
        fflush(stdout);
    }
    centre.watch_submits(nullptr);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    long messages = 200000;
    // as the sample configuration sets it: the id file written and flushed
    // once per thousand ids (0: the built-in window of 1)
    int idwindow = 1000;
    int rounds = 3;
    double receipt_limit = 60;
    int centre_window = kCentreWindow;
    std::string only;
    // firstburst: the two cores its daemons and this benchmark are held to
    std::vector<int> burst_cores = last_cores(2);
    EndToEndOptions opt{10, -1};
    opt.read(argc, argv,
             {{"--messages", [&](const char *v) { messages = atol(v); }},
              {"--idwindow", [&](const char *v) { idwindow = atoi(v); }},
              {"--rounds", [&](const char *v) { rounds = std::max(1, atoi(v)); }},
              {"--receipt-seconds", [&](const char *v) { receipt_limit = atof(v); }},
              {"--centre-window", [&](const char *v) { centre_window = std::max(0, atoi(v)); }},
              {"--only", [&](const char *v) { only = "," + std::string(v) + ","; }},
              {"--burst-cores", [&](const char *v) { burst_cores = parse_cores(v); }},
              {"--burst-finals", [&](const char *v) { burst_resent = std::max(1, atoi(v)); }}});
    const double seconds = opt.seconds;
    const long queued = opt.queued;
    double queue_seconds = opt.queue_seconds;
    const bool kannel = opt.kannel;
    auto want = [&](const char *phase) { return only_takes(only, phase); };
    if (!only_known(only, {"default", "smpp", "relay", "ucp", "receipts", "split", "latency",
                           "unknown", "split1", "finalfirst", "refresh", "firstrate",
                           "firsttc", "firstrefresh", "ucpin", "rxburst", "idwindow", "queued",
                           "kannel", "throttled", "throttledreceipts", "cost", "costplain",
                           "costreceipts", "parked", "firstburst"})) {
        fprintf(stderr, "bench_smpp_endtoend: --only takes default, smpp, relay, ucp, "
                        "receipts, split, latency, unknown, split1, finalfirst, refresh, "
                        "firstrate, firsttc, firstrefresh, ucpin, rxburst, throttled, idwindow, "
                        "queued, kannel, throttledreceipts, cost, costplain, costreceipts, "
                        "parked, firstburst\n");
        return 2;
    }
    if (burst_cores.size() != 2) {
        fprintf(stderr, "bench_smpp_endtoend: --burst-cores takes two cores (e.g. 6,7)\n");
        return 2;
    }
    auto row = [&](const char *r) { return want("default") || want(r); };
    const bool with_kannel = want("kannel");
    const bool kannel_here = with_kannel && kannel && access("/usr/sbin/bearerbox", X_OK) == 0 &&
                             access("/usr/sbin/smsbox", X_OK) == 0;
    // the rows measured against the SMPP figure run it first
    const bool with_smpp =
        row("smpp") || row("relay") || row("ucp") || row("latency") || with_kannel;
    // the cost rows, each variant of them or all
    const bool with_cost = row("cost") || row("costplain") || row("costreceipts");
    auto cost_wanted = [&](const CostVariant &v) { return row("cost") || row(v.only); };
    // the rows on each side's first daemon
    const bool with_main = with_smpp || row("receipts") || row("split") || row("throttled");
    const bool with_daemon = with_main || row("unknown") || row("split1") ||
                             row("finalfirst") || row("refresh") || row("firstrate") ||
                             row("firsttc") || row("firstrefresh") || row("rxburst") ||
                             row("ucpin") || with_cost || row("parked") || row("firstburst");
    if (queue_seconds <= 0)
        queue_seconds = std::max(30.0, seconds * 3);
    signal(SIGPIPE, SIG_IGN);
    const std::string idw = "IDWINDOW " + std::to_string(idwindow > 0 ? idwindow : 1);
    const char *old_binary = old_zorvd();
    printf("end to end over loopback: %d binds x window %d on each side, at most %ld messages "
           "or %.0f s per run, zorvd with %s; %d rounds%s, medians; load average %.2f\n",
           kBinds, kWindow, messages, seconds, idw.c_str(), rounds,
           old_binary ? ", the built zorvd and ZORV_BENCH_OLD_ZORVD in turns" : "",
           zorvbench::load_average());
    if (old_binary)
        printf("  old zorvd: %s\n", old_binary);

    Sink sink;
    if (!sink.ok()) {
        printf("no loopback port for the sink\n");
        return 1;
    }
    sink.start();
    Load load;
    load.per_bind = messages / kBinds;
    load.seconds = seconds;
    load.receipt_limit = receipt_limit;
    // ZORV_BENCH_DAEMON_CONFIG: lines for the head of every measured
    // daemon's server.cfg (PDULOG=1 for a look at what they read and wrote)
    const char *more_config = getenv("ZORV_BENCH_DAEMON_CONFIG");
    const std::string config_head =
        (idwindow > 0 ? "IDWINDOW=" + std::to_string(idwindow) + "\n" : "") +
        (more_config && *more_config ? std::string(more_config) + "\n" : "");
    std::vector<Side> sides;
    auto add_side = [&](const std::string &name, int key, const std::string &binary) {
        Side side;
        side.name = name;
        side.in_port = free_port();
        side.uin_port = free_port();
        side.tin_port = free_port();
        side.daemon = std::make_unique<Daemon>(key, config_head + smpp_in(side.in_port) +
                                                        ucp_in(side.uin_port) +
                                                        throttled_in(side.tin_port) +
                                                        smpp_out(sink.port(), "", key == shm_key(1) ? "zorv" : "zorvold"),
                                               binary);
        sides.push_back(std::move(side));
    };
    add_side("zorvd", shm_key(1), zorvd_binary());
    if (old_binary)
        add_side("old zorvd", shm_key(4), old_binary);
    // the daemons of the rows about the centre's receipts (split1's
    // centre taking one operation at a time on each bind)
    int row_key = 20;
    std::vector<std::string> row_names;
    for (const char *name :
         {"unknown", "split1", "finalfirst", "refresh", "firstrate", "firsttc", "firstrefresh",
          "ucpin"})
        if (row(name))
            row_names.push_back(name);
    if (with_cost)
        row_names.push_back("cost");
    if (row("firstburst"))
        row_names.insert(row_names.end(), std::begin(kBurstStores), std::end(kBurstStores));
    for (const std::string &row_name : row_names) {
        const char *name = row_name.c_str();
        for (size_t i = 0; i < sides.size(); i++) {
            Side::RowDaemon &d = sides[i].rows[name];
            d.port = free_port();
            d.system = (i == 0 ? "new" : "old") + std::string(name);
            // ucpin: the centre's UCP side connects in
            std::string centre;
            if (std::string(name) == "ucpin") {
                d.centre_port = free_port();
                centre = ucp_centre_in(d.centre_port);
            }
            // firstrate, firsttc, firstburst: every settling pass timed in
            // the profiling log (and so every operation with a response);
            // firsttc and firstburst's twin: their stores in hash files
            std::string timed;
            if (row_name == "firstrate" || row_name == "firsttc" ||
                row_name.rfind("firstburst", 0) == 0)
                timed = "PROFILING_THRESHOLD=0\n";
            if (row_name == "firsttc" || row_name == "firstbursttc")
                timed += kHashFileStores;
            d.daemon = std::make_unique<Daemon>(
                shm_key(row_key++),
                config_head + timed + smpp_in(d.port) + centre +
                    smpp_out(sink.port(), "", d.system,
                             std::string(name) == "split1" ? kOneInFlight : kWindow),
                i == 0 ? zorvd_binary() : std::string(old_binary));
        }
    }
    auto named = [&](const std::string &what) { return what + ", " + idw; };
    if (with_daemon) {
        for (Side &side : sides) {
            std::vector<std::pair<Daemon *, int>> daemons;
            if (with_main)
                daemons.emplace_back(side.daemon.get(), side.in_port);
            for (auto &[name, d] : side.rows)
                daemons.emplace_back(d.daemon.get(), d.port);
            for (auto [daemon, port] : daemons) {
                const int binds0 = sink.binds;
                if (!daemon->start()) {
                    printf("%s did not start:\n%s\n", side.name.c_str(), daemon->why().c_str());
                    return 1;
                }
                if (!wait_until([&] { return sink.binds >= binds0 + kBinds; }, 30)) {
                    printf("the OUTGOING connector of %s did not bind to the sink (%d of %d)\n",
                           side.name.c_str(), sink.binds.load() - binds0, kBinds);
                    return 1;
                }
                Figure warm = measure(port, Load{2000, 5, false, 0, -1}, &sink);
                if (warm.bound != kBinds || warm.accepted == 0) {
                    printf("the clients of %s could not submit (bound %d, accepted %ld):\n%s\n",
                           side.name.c_str(), warm.bound, warm.accepted, daemon->why().c_str());
                    return 1;
                }
            }
            // firstburst's daemons on their two cores from now on
            for (const char *store : kBurstStores)
                if (auto it = side.rows.find(store); it != side.rows.end())
                    hold_to_cores(it->second.daemon->pid(), burst_cores);
        }
    }

    // rxburst and parked: their daemons and centres of their own
    std::vector<std::pair<std::string, std::string>> binaries = {{"zorvd", zorvd_binary()}};
    if (old_binary)
        binaries.emplace_back("old zorvd", old_binary);
    RxBurst rxburst;
    if (row("rxburst") && !rxburst.start(binaries, config_head, 60))
        return 1;
    Parked parked;
    if (row("parked") && !parked.start(binaries, config_head, 0x70))
        return 1;

    // The rounds: each side's SMPP row, Kannel's, each side's latency row,
    // each side's receipts row; the sides' order turns from round to round,
    // so that neither always runs first after a pause or right after the
    // other's receipts.
    std::vector<double> kannel_runs;
    for (int r = 0; with_daemon && r < rounds; r++) {
        std::vector<Side *> order;
        for (Side &side : sides)
            order.push_back(&side);
        if (r % 2)
            std::reverse(order.begin(), order.end());
        printf(" round %d of %d\n", r + 1, rounds);
        fflush(stdout);
        if (with_cost) {
            // the cost rows: each side's daemon of its own, as quiet as it
            // gets before each run
            std::vector<pid_t> quiet;
            for (Side &side : sides)
                quiet.push_back(side.rows["cost"].daemon->pid());
            for (const CostVariant &v : kCostVariants) {
                if (!cost_wanted(v))
                    continue;
                // two pairs: this round's order, then the other way
                std::vector<Side *> seq = order;
                if (v.pairs > 1)
                    seq.insert(seq.end(), order.rbegin(), order.rend());
                Load l = load;
                l.receipts = v.receipts;
                l.own_reports = v.receipts;
                if (v.paced) {
                    l.rate = kPacedRate / kBinds;
                    l.per_bind = (long)(l.rate * l.seconds) + 1;
                }
                for (Side *side : seq) {
                    quiesce(quiet);
                    Side::RowDaemon &d = side->rows["cost"];
                    sink.receipts = v.receipts;
                    Figure f = measure(d.port, l, &sink, false, d.daemon->pid(), nullptr, true);
                    sink.receipts = false;
                    describe_cost(named(side->name + " " + v.name), f);
                    if (v.receipts && f.receipts < f.accepted)
                        printf("  %-40s LIMIT: %ld of %ld receipts within %.0f s after the "
                               "submitting stopped\n",
                               "", f.receipts, f.accepted, receipt_limit);
                    auto &runs = side->cost[v.name];
                    runs.resize((size_t)r + 1);
                    runs[(size_t)r].push_back(f);
                }
            }
        }
        if (with_smpp) {
            for (Side *side : order) {
                Figure f = measure(side->in_port, load, &sink, false, side->daemon->pid());
                describe(named(side->name + " SMPP -> route -> SMPP").c_str(), f);
                side->smpp.push_back(f);
            }
        }
        if (kannel_here) {
            double k = kannel_rate(messages, seconds);
            if (k < 0)
                printf("  Kannel: could not be set up on loopback; this round has no figure\n");
            else
                kannel_runs.push_back(k);
        }
        if (row("latency")) {
            // latency at half the measured peak, before the receipts row:
            // receipts still queued for the client from it would be
            // delivered meanwhile
            for (Side *side : order) {
                Load half = load;
                half.rate = side->smpp.back().rate / 2 / kBinds;
                half.seconds = std::min(seconds, 5.0);
                half.per_bind = std::max(1L, (long)(half.rate * half.seconds));
                Figure f = measure(side->in_port, half, &sink, false, side->daemon->pid());
                printf("  %-40s %10.3f ms p99 (p99.9 %.3f ms, p50 %.3f ms) at %.0f msg/s "
                       "offered (%.0f achieved), load %.2f\n",
                       named(side->name + " submit -> submit_sm_resp").c_str(), f.p99_ms,
                       f.p999_ms, f.p50_ms, half.rate * kBinds, f.rate, f.load);
                fflush(stdout);
                side->latency.push_back(f);
            }
        }
        if (row("receipts")) {
            // a delivery receipt back to the client for every message, each
            // one counted: the rate is the receipts over the time until the
            // last one came
            sink.receipts = true;
            Load with_receipts = load;
            with_receipts.receipts = true;
            with_receipts.own_reports = true;
            for (Side *side : order) {
                Figure f = measure(side->in_port, with_receipts, &sink, false, side->daemon->pid());
                describe(named(side->name + " SMPP -> SMPP, every receipt back").c_str(), f);
                if (f.receipts < f.accepted)
                    printf("  %-40s LIMIT: %ld of %ld receipts within %.0f s after the "
                           "submitting stopped\n",
                           "", f.receipts, f.accepted, receipt_limit);
                side->receipts.push_back(f);
            }
            sink.receipts = false;
        }
        if (row("split")) {
            // for every message an intermediate receipt on its own bind and
            // at once the final one on another: each final must reach the
            // client (it asks for finals only)
            sink.receipts = true;
            sink.split_receipts = true;
            Load with_receipts = load;
            with_receipts.receipts = true;
            with_receipts.own_reports = true;
            for (Side *side : order) {
                Figure f = measure(side->in_port, with_receipts, &sink, false, side->daemon->pid());
                describe(named(side->name + " SMPP -> SMPP, ENROUTE + DELIVRD on two binds")
                             .c_str(),
                         f);
                printf("  %-40s final reports at the client: %ld of %ld accepted%s\n", "",
                       f.receipts, f.accepted,
                       f.receipts < f.accepted ? " (the rest not within the receipt time)" : "");
                side->split.push_back(f);
            }
            sink.split_receipts = false;
            sink.receipts = false;
        }
        // The rows about the centre's receipts: the sink numbers each of
        // its receipts and awaits the answer, and writes a final answered
        // with an error again, as centres do.
        // count_given: the centre counts how often it is given each
        // message of the run
        auto receipts_run = [&](const Side::RowDaemon &d, const Load &l, bool count_given = false) {
            // the answers to receipts of an earlier run, for a moment
            wait_until([&] { return sink.receipts_awaited(d.system) == 0; }, 10);
            sink.reset_receipt_tally(d.system);
            const long texts = l.per_bind * kBinds;
            if (count_given)
                sink.track(texts);
            // the profiling log of this run alone (firstrate's daemons time
            // every operation: a run writes hundreds of megabytes)
            const std::string profiling = d.daemon->dir().file("log/profiling");
            if (truncate(profiling.c_str(), 0) != 0) {
                // none yet, or not timed
            }
            ReceiptRun r;
            Outcome out;
            r.f = measure(d.port, l, &sink, false, d.daemon->pid(), &out);
            const auto left = Clock::now();
            // the answers to the last receipts
            wait_until([&] { return sink.receipts_awaited(d.system) == 0; }, 3);
            r.t = sink.receipt_tally();
            r.passes = settle_passes(profiling);
            if (truncate(profiling.c_str(), 0) != 0) {
                // none
            }
            if (count_given) {
                std::tie(r.centre_once, r.centre_twice) = sink.tally(0, texts);
                sink.track(0);
            }
            std::unordered_set<long> lost;
            std::unordered_set<long> accepted;
            for (const auto &[id, text] : out.text_of)
                accepted.insert(text);
            for (const auto &[text, at] : r.t.final_ok)
                if (accepted.count(text) && at + 1s <= left)
                    lost.insert(text);
            r.lost = (long)lost.size();
            // the answers whose final's report had reached the client
            auto reported = [&](const std::vector<std::pair<long, Clock::time_point>> &v) {
                long n = 0;
                for (const auto &[text, at] : v)
                    if (auto i = out.reported_at.find(text);
                        i != out.reported_at.end() && i->second <= at)
                        n++;
                return n;
            };
            r.refused_reported = reported(r.t.resent_refused);
            r.ok_reported = reported(r.t.resent_ok);
            r.refused_made = reported(r.t.final_refused);
            return r;
        };
        // numbered texts, so that a final at the sink and its report at the
        // client can be told to be one message's
        Load counted = load;
        counted.receipts = true;
        counted.own_reports = true;
        counted.receipt_limit = kRowReceiptLimit;
        counted.first_text = 0;
        counted.report_times = true;
        if (row("unknown")) {
            // every submit_sm answered after kSlowAnswerMs, its receipt
            // behind the answer; without and with a final for an unknown id
            // after every kUnknownEvery receipts
            WatchedReceipts watched(sink, centre_window);
            sink.answer_after_ms = kSlowAnswerMs;
            Load slow = counted;
            slow.receipt_limit = kSlowReceiptLimit;
            slow.seconds = std::min(seconds, kSlowSeconds);
            slow.rate = kSlowRate / kBinds;
            slow.per_bind = (long)(slow.rate * slow.seconds) + 1;
            for (Side *side : order)
                for (int every : {0, kUnknownEvery}) {
                    sink.unknown_every = every;
                    ReceiptRun r = receipts_run(side->rows["unknown"], slow);
                    describe_unknown(side->name + (every ? " receipts, 1 in 100 unknown"
                                                         : " receipts, none unknown"),
                                     r);
                    (every ? side->unknown : side->known).push_back(std::move(r));
                }
            sink.unknown_every = 0;
            sink.answer_after_ms = 0;
        }
        if (row("split1")) {
            // the split row on the daemons whose centre's binds take one
            // operation at a time
            WatchedReceipts watched(sink, centre_window);
            sink.split_receipts = true;
            Load one = counted;
            one.per_bind = kCountedMessages / kBinds;
            for (Side *side : order) {
                ReceiptRun r = receipts_run(side->rows["split1"], one);
                printf("  %-40s %10.0f msg/s, %s, %.1f s, load %.2f\n",
                       (side->name + " split, WINDOWSIZE 1").c_str(), r.f.rate,
                       counts_of(ReceiptSums({r})).c_str(), r.f.seconds, r.f.load);
                fflush(stdout);
                side->split1.push_back(std::move(r));
            }
        }
        if (row("finalfirst")) {
            // each final written before the submit_sm_resp giving its id,
            // on the same bind
            WatchedReceipts watched(sink, centre_window);
            sink.final_first = true;
            Load first = counted;
            first.seconds = std::min(seconds, kFirstSeconds);
            first.rate = kFirstRate / kBinds;
            first.per_bind = (long)(first.rate * first.seconds) + 1;
            for (Side *side : order) {
                ReceiptRun r = receipts_run(side->rows["finalfirst"], first);
                printf("  %-40s %10.0f msg/s, %s, %.1f s, load %.2f\n",
                       (side->name + " final before its response").c_str(), r.f.rate,
                       counts_of(ReceiptSums({r})).c_str(), r.f.seconds, r.f.load);
                fflush(stdout);
                side->finalfirst.push_back(std::move(r));
            }
        }
        if (row("refresh")) {
            // the split row with a refresh kRefreshAfter into the run: the
            // clients bind again, and the centre writes the receipts the
            // closed sessions left unanswered again on their next binds
            WatchedReceipts watched(sink, centre_window);
            sink.split_receipts = true;
            sink.resend_unanswered = true;
            Load fresh = counted;
            fresh.seconds = std::min(seconds, kRefreshSeconds);
            fresh.rate = kRefreshRate / kBinds;
            fresh.per_bind = (long)(fresh.rate * fresh.seconds) + 1;
            fresh.rebind = true;
            for (Side *side : order) {
                int status = -1;
                double took = 0;
                Side::RowDaemon &d = side->rows["refresh"];
                std::thread refresher([&] {
                    std::this_thread::sleep_for(span(kRefreshAfter));
                    const auto t0 = Clock::now();
                    status = d.daemon->refresh();
                    took = secs_since(t0);
                });
                ReceiptRun r = receipts_run(d, fresh);
                refresher.join();
                r.refresh_status = status;
                r.refresh_s = took;
                const ReceiptSums c({r});
                printf("  %-40s %10.0f msg/s, refreshed after %.0f s (status %d, %.1f s); "
                       "receipts left unanswered by closed sessions %ld, finals among them "
                       "sent again %ld: answered 0 %ld (of them %ld already reported at the "
                       "client), otherwise %ld (of them %ld already reported); %s; clients "
                       "bound again %d times, %.1f s, load %.2f\n",
                       (side->name + " split, refresh").c_str(), r.f.rate, kRefreshAfter, status,
                       took, c.left, c.resent, c.resent_ok, c.ok_reported, c.resent_refused,
                       c.refused_reported, counts_of(c).c_str(), r.f.rebinds, r.f.seconds,
                       r.f.load);
                fflush(stdout);
                side->refresh.push_back(std::move(r));
            }
        }
        // the clients as fast as their windows allow, numbered texts
        Load full = counted;
        full.seconds = std::min(seconds, kFullSeconds);
        // every final written before the submit_sm_resp giving its id,
        // on the same bind, at the full receipts rate; against the same
        // centre writing it after the response, on the same daemon (the
        // two runs' order turning from round to round): firstrate on the
        // daemon's default stores, firsttc on hash files
        for (const char *name : {"firstrate", "firsttc"}) {
            if (!row(name))
                continue;
            WatchedReceipts watched(sink, centre_window);
            for (Side *side : order) {
                Side::FirstRuns &runs = side->first[name];
                for (bool first : {r % 2 == 1, r % 2 == 0}) {
                    sink.final_first = first;
                    ReceiptRun run = receipts_run(side->rows[name], full);
                    const ReceiptTally::Of &f = run.t[ReceiptKind::Final];
                    printf("  %-40s %10.0f receipts/s, %s; answers to finals %.1f ms max, p99 "
                           "%.1f ms; %s; %.1f s, load %.2f\n",
                           (side->name + (first ? " final before its response, full"
                                                : " final after its response, full") +
                            first_rate_stores(name))
                               .c_str(),
                           run.f.rate, counts_of(ReceiptSums({run})).c_str(), quantile(f.ms, 1),
                           quantile(f.ms, 0.99), passes_of(run).c_str(), run.f.seconds,
                           run.f.load);
                    fflush(stdout);
                    (first ? runs.first : runs.after).push_back(std::move(run));
                }
            }
        }
        if (row("firstrefresh")) {
            // the same final before its response at the full rate, with a
            // refresh kFullRefreshAfter into the run: the clients bind
            // again, and the centre writes every receipt the closed
            // sessions left unanswered again on the first of its next binds
            WatchedReceipts watched(sink, centre_window);
            sink.final_first = true;
            sink.resend_unanswered = true;
            sink.resend_behind_submit = true;
            Load fresh = full;
            fresh.rebind = true;
            fresh.receipt_limit = kRefreshReceiptLimit;
            for (Side *side : order) {
                int status = -1;
                double took = 0;
                Side::RowDaemon &d = side->rows["firstrefresh"];
                std::thread refresher([&] {
                    std::this_thread::sleep_for(span(kFullRefreshAfter - kLoseBefore));
                    sink.lose_answers = kLostAnswers;
                    std::this_thread::sleep_for(span(kLoseBefore));
                    const auto t0 = Clock::now();
                    status = d.daemon->refresh();
                    took = secs_since(t0);
                });
                ReceiptRun run = receipts_run(d, fresh, true);
                refresher.join();
                sink.lose_answers = 0;
                run.refresh_status = status;
                run.refresh_s = took;
                const ReceiptSums c({run});
                printf("  %-40s %10.0f receipts/s, refreshed after %.0f s (status %d, %.1f s); "
                       "answers lost on one bind %ld; receipts left unanswered by closed "
                       "sessions %ld (one session at most %ld, with those it had not written "
                       "yet), written again on one bind at most %ld (and %ld not written "
                       "before); finals among them sent again %ld: answered 0 %ld, otherwise "
                       "%ld (of them %ld already reported); finals answered otherwise whose "
                       "report had reached the client %ld; %s; messages given to the centre "
                       "more than once %ld (once %ld); %s; clients bound again %d times, %.1f "
                       "s, load %.2f\n",
                       (side->name + " final first, refresh").c_str(), run.f.rate,
                       kFullRefreshAfter, status, took, run.t.lost_answers, c.left,
                       run.t.left_most, run.t.rewritten_most, run.t.deferred_most, c.resent,
                       c.resent_ok, c.resent_refused, c.refused_reported, run.refused_made,
                       quiet_of(quantile(run.t.refused_quiet_ms, 1)).c_str(), run.centre_twice,
                       run.centre_once, counts_of(c).c_str(), run.f.rebinds, run.f.seconds,
                       run.f.load);
                fflush(stdout);
                side->firstrefresh.push_back(std::move(run));
            }
        }
        if (row("ucpin")) {
            // the centre's UCP side connecting in, each message's 53 written
            // the moment the sink reads the submit_sm
            for (Side *side : order) {
                Side::RowDaemon &d = side->rows["ucpin"];
                auto centre = std::make_shared<UcpCentre>(d.centre_port);
                if (!centre->start()) {
                    printf("  %s: the centre's UCP sessions were not logged in\n%s\n",
                           side->name.c_str(), d.daemon->why().c_str());
                    continue;
                }
                sink.watch_submits(centre);
                UcpInRun run;
                Outcome out;
                run.f = measure(d.port, full, &sink, false, d.daemon->pid(), &out);
                const auto left = Clock::now();
                // the answers to the last 53s
                wait_until([&] { return centre->pending() == 0; }, 3);
                sink.watch_submits(nullptr);
                centre->stop();
                run.t = centre->tally();
                std::unordered_set<long> unreported;
                for (const auto &[id, text] : out.text_of)
                    unreported.insert(text);
                std::unordered_set<long> lost;
                for (const auto &[text, at] : run.t.acked_at)
                    if (unreported.count(text) && at + 1s <= left)
                        lost.insert(text);
                run.lost = (long)lost.size();
                printf("  %-40s %10.0f msg/s, final reports at the client %ld of %ld finals "
                       "written (53s; %ld written again after a NACK; %ld messages accepted), "
                       "%ld lost (ACKed, no report); 53s ACKed %ld, NACKed %ld, the longest "
                       "answer %.1f ms (p99 %.1f ms); %.1f s, load %.2f\n",
                       (side->name + " UCP centre connecting in").c_str(), run.f.rate,
                       run.f.receipts, run.t.writes - run.t.again, run.t.again, run.f.accepted,
                       run.lost, run.t.acked, run.t.nacked, quantile(run.t.ms, 1),
                       quantile(run.t.ms, 0.99), run.f.seconds, run.f.load);
                fflush(stdout);
                side->ucpin.push_back(std::move(run));
            }
        }
        if (row("rxburst")) {
            std::vector<std::string> names;
            for (Side *side : order)
                names.push_back(side->name);
            rxburst.round(names, r);
        }
        if (row("throttled")) {
            // two sessions' bursts, each in one write, into one throttle:
            // every answer's time from its burst's write
            for (Side *side : order) {
                ThrottledFigures f;
                throttled_bursts(side->tin_port, kThrottledBursts, &f);
                printf("  %-40s %10.0f ms p99 (p50 %.0f ms; after its pass %.0f ms max, %zu of "
                       "%zu bursts over 500 ms; first answer of a session's burst %.0f ms "
                       "median, %.0f ms max), %zu answers, load %.2f\n",
                       (side->name + " throttled burst -> answers").c_str(),
                       quantile(f.lat, 0.99), quantile(f.lat, 0.5), quantile(f.late, 1),
                       f.held_bursts(), f.burst_late.size(), median(f.first),
                       quantile(f.first, 1), f.lat.size(), zorvbench::load_average());
                fflush(stdout);
                side->throttled.add(f);
            }
        }
        if (row("parked")) {
            std::vector<std::string> names;
            for (Side *side : order)
                names.push_back(side->name);
            parked.round(names, r);
        }
        if (row("firstburst")) {
            // the final first at the full rate on two cores, the centre
            // writing burst_resent finals whose answers it lost again at
            // once; the stores in this round's order too
            HeldToCores held(burst_cores);
            WatchedReceipts watched(sink, centre_window);
            sink.final_first = true;
            Load b = counted;
            b.seconds = kBurstRowSeconds;
            b.receipt_limit = kRefreshReceiptLimit;
            std::vector<const char *> stores(std::begin(kBurstStores), std::end(kBurstStores));
            if (r % 2)
                std::reverse(stores.begin(), stores.end());
            for (const char *store : stores)
                for (Side *side : order) {
                    Side::RowDaemon &d = side->rows[store];
                    // the answers to receipts of an earlier run, for a moment
                    wait_until([&] { return sink.receipts_awaited(d.system) == 0; }, 10);
                    const size_t bound0 = count_of(d.daemon->log(), kBoundLine);
                    sink.lose_on_every_bind = true;
                    std::thread burster([&] {
                        std::this_thread::sleep_for(span(kBurstLoseAfter));
                        sink.lose_answers = burst_resent;
                        wait_until([&] { return sink.lost_answers() >= burst_resent; },
                                   kBurstLatest - kBurstLoseAfter);
                        sink.lose_answers = 0;
                        sink.resend_lost();
                    });
                    ReceiptRun run = receipts_run(d, b);
                    burster.join();
                    sink.lose_on_every_bind = false;
                    BurstRun f = burst_figures(std::move(run),
                                               count_of(d.daemon->log(), kBoundLine) - bound0);
                    describe_burst(side->name + " burst of finals again, " + burst_store(store), f,
                                   cores_text(burst_cores));
                    side->burst[store].push_back(std::move(f));
                }
        }
    }

    // The latency at half the peak on a daemon that has run nothing at full
    // speed: each binary started afresh, empty stores, warmed by the same
    // 2000 messages as the sides, as many runs as rounds.
    if (with_daemon && row("latency")) {
        for (size_t i = 0; i < sides.size(); i++) {
            Side &side = sides[i];
            const double peak = Medians(side.smpp).rate;
            const int port = free_port();
            Daemon fresh(shm_key(10 + (int)i),
                         config_head + smpp_in(port) + smpp_out(sink.port()),
                         i == 0 ? zorvd_binary() : std::string(old_binary));
            const int binds0 = sink.binds;
            if (!fresh.start() ||
                !wait_until([&] { return sink.binds >= binds0 + kBinds; }, 30)) {
                printf("  %s afresh did not start or bind:\n%s\n", side.name.c_str(),
                       fresh.why().c_str());
                continue;
            }
            measure(port, Load{2000, 5, false, 0, -1}, &sink);
            for (int r = 0; r < rounds; r++) {
                Load half = load;
                half.rate = peak / 2 / kBinds;
                half.seconds = std::min(seconds, 5.0);
                half.per_bind = std::max(1L, (long)(half.rate * half.seconds));
                Figure f = measure(port, half, &sink, false, fresh.pid());
                printf("  %-40s %10.3f ms p99 (p99.9 %.3f ms, p50 %.3f ms) at %.0f msg/s "
                       "offered, afresh, load %.2f\n",
                       named(side.name + " submit -> submit_sm_resp").c_str(), f.p99_ms,
                       f.p999_ms, f.p50_ms, half.rate * kBinds, f.load);
                fflush(stdout);
                side.fresh.push_back(f);
            }
        }
    }

    // the medians
    double smpp_rate = 0;
    if (with_daemon)
        printf(" medians of %d rounds\n", rounds);
    if (with_smpp) {
        for (Side &side : sides) {
            Medians m(side.smpp);
            printf("  %-40s %10.0f msg/s, %.1f us CPU a message, %.2f cores busy, load %.2f "
                   "(runs: %s)\n",
                   named(side.name + " SMPP -> route -> SMPP").c_str(), m.rate, m.cpu_us, m.cores,
                   m.load, rates_of(side.smpp).c_str());
        }
        Medians m(sides[0].smpp);
        smpp_rate = m.rate;
        target(named("zorvd SMPP->SMPP").c_str(), m.rate, 150000, true, "msg/s");
        zorvbench::result_line(named("zorvd SMPP->SMPP, processor time a message"), m.cpu_us,
                               "us", "target", 40);
        target("zorvd CPU a message, SMPP->SMPP", m.cpu_us, 40, false, "us");
        printf("  %-40s %.2f of %u cores busy (information)\n", "zorvd SMPP->SMPP",
               m.cores, std::thread::hardware_concurrency());
        if (sides.size() > 1) {
            Medians o(sides[1].smpp);
            zorvbench::report(named("zorvd SMPP->SMPP, new vs old zorvd"), m.rate, o.rate,
                              "old zorvd");
            printf("  %-40s %.1f against %.1f us CPU a message, %.2f against %.2f cores busy\n",
                   "new against old:", m.cpu_us, o.cpu_us, m.cores, o.cores);
        }
    }
    if (row("latency")) {
        for (Side &side : sides) {
            Medians m(side.latency);
            printf("  %-40s %10.3f ms p99 (p99.9 %.3f ms, p50 %.3f ms) at half the peak "
                   "after a full-speed run, load %.2f\n",
                   named(side.name + " submit -> submit_sm_resp").c_str(), m.p99, m.p999, m.p50,
                   m.load);
            if (!side.fresh.empty()) {
                Medians f(side.fresh);
                printf("  %-40s %10.3f ms p99 (p99.9 %.3f ms, p50 %.3f ms) at half the peak "
                       "afresh, load %.2f\n",
                       named(side.name + " submit -> submit_sm_resp").c_str(), f.p99, f.p999,
                       f.p50, f.load);
            }
        }
        Medians m(sides[0].latency);
        zorvbench::result_line(named("zorvd p99 submit->resp at half peak"), m.p99, "ms",
                               "target", 10);
        target("zorvd p99 at half peak", m.p99, 10, false, "ms");
        zorvbench::result_line(named("zorvd p99.9 submit->resp at half peak"), m.p999, "ms",
                               "none", 0);
        if (!sides[0].fresh.empty()) {
            Medians f(sides[0].fresh);
            zorvbench::result_line(named("zorvd p99 submit->resp at half peak, afresh"), f.p99,
                                   "ms", "target", 10);
            target("zorvd p99 at half peak afresh", f.p99, 10, false, "ms");
            zorvbench::result_line(named("zorvd p99.9 submit->resp at half peak, afresh"),
                                   f.p999, "ms", "none", 0);
        }
        if (sides.size() > 1) {
            Medians o(sides[1].latency);
            printf("  %-40s %.3f against %.3f ms p99, %.3f against %.3f ms p99.9\n",
                   "new against old:", m.p99, o.p99, m.p999, o.p999);
        }
    }
    if (row("receipts")) {
        for (Side &side : sides) {
            Medians m(side.receipts);
            printf("  %-40s %10.0f msg/s, %.1f us CPU a message, %.2f cores busy, load %.2f "
                   "(runs: %s)\n",
                   named(side.name + " SMPP -> SMPP, every receipt back").c_str(), m.rate,
                   m.cpu_us, m.cores, m.load, rates_of(side.receipts).c_str());
        }
        Medians m(sides[0].receipts);
        if (smpp_rate > 0)
            zorvbench::report(named("zorvd SMPP->SMPP, every receipt counted") + " vs without",
                              m.rate, smpp_rate, "zorvd SMPP->SMPP");
        target(named("zorvd with every receipt counted").c_str(), m.rate, 75000, true, "msg/s");
        if (sides.size() > 1) {
            // each round's two runs side by side: the machine's load moves
            // less between them than over the rounds
            std::vector<double> ratios;
            for (size_t r = 0; r < sides[0].receipts.size() && r < sides[1].receipts.size(); r++)
                if (sides[1].receipts[r].rate > 0)
                    ratios.push_back(sides[0].receipts[r].rate / sides[1].receipts[r].rate);
            std::string each;
            for (double v : ratios) {
                char x[16];
                snprintf(x, sizeof x, "%.2f", v);
                each += (each.empty() ? "" : ", ") + std::string(x);
            }
            printf("  %-40s %.2f median of the rounds' new/old (rounds: %s)\n", "new against old:",
                   median(ratios), each.c_str());
            // the old daemon's spread: its slowest and fastest run
            std::vector<double> old_rates;
            for (const Figure &f : sides[1].receipts)
                old_rates.push_back(f.rate);
            printf("  %-40s %.0f msg/s median against the old daemon's runs %.0f to %.0f: %s\n",
                   "new against old's spread:", m.rate, quantile(old_rates, 0),
                   quantile(old_rates, 1),
                   m.rate >= quantile(old_rates, 0) ? "not below its spread"
                                                    : "BELOW its spread");
            zorvbench::report(named("zorvd SMPP->SMPP, every receipt counted, new vs old zorvd"),
                              m.rate, Medians(sides[1].receipts).rate, "old zorvd");
        }
    }
    if (row("split")) {
        for (Side &side : sides) {
            Medians m(side.split);
            long finals = 0, accepted = 0;
            for (const Figure &f : side.split)
                finals += f.receipts, accepted += f.accepted;
            printf("  %-40s %10.0f msg/s (runs: %s); final reports at the client %ld of %ld "
                   "accepted over the rounds\n",
                   named(side.name + " SMPP -> SMPP, ENROUTE + DELIVRD on two binds").c_str(),
                   m.rate, rates_of(side.split).c_str(), finals, accepted);
        }
    }
    const bool with_old = sides.size() > 1;
    if (row("unknown")) {
        for (Side &side : sides) {
            std::vector<double> known, unknown;
            for (const ReceiptRun &r : side.known)
                known.push_back(r.f.rate / kBinds);
            for (const ReceiptRun &r : side.unknown)
                unknown.push_back(r.f.rate / kBinds);
            const std::vector<double> u = answer_times(side.unknown, ReceiptKind::Unknown);
            long refused = 0;
            for (const ReceiptRun &r : side.unknown)
                refused += r.t[ReceiptKind::Unknown].refused;
            printf("  %-40s %10.0f receipts/s a bind with 1 in %d finals unknown (runs: %s), "
                   "%.0f without (runs: %s); the longest answer to a receipt %.1f ms with, %.1f "
                   "ms without; to a final of an unknown id %.1f ms (p99 %.1f ms, %ld answered "
                   "otherwise than 0); centre answering after %d ms, %.0f msg/s offered (%.0f a "
                   "bind)\n",
                   named(side.name + " receipts, some unknown").c_str(), median(unknown),
                   kUnknownEvery, runs_list(unknown).c_str(), median(known),
                   runs_list(known).c_str(), longest(side.unknown, ReceiptKind::Final),
                   longest(side.known, ReceiptKind::Final), quantile(u, 1), quantile(u, 0.99),
                   refused, kSlowAnswerMs, kSlowRate, kSlowRate / kBinds);
        }
        auto rate = [](const std::vector<ReceiptRun> &runs) {
            std::vector<double> v;
            for (const ReceiptRun &r : runs)
                v.push_back(r.f.rate / kBinds);
            return median(v);
        };
        auto slowest = [](const std::vector<ReceiptRun> &runs) {
            return std::max({longest(runs, ReceiptKind::Final),
                             longest(runs, ReceiptKind::Unknown)});
        };
        const std::string what =
            named("zorvd receipts, centre answering after " + std::to_string(kSlowAnswerMs) +
                  " ms, 1 in " + std::to_string(kUnknownEvery) + " finals for unknown ids");
        zorvbench::result_line(what + ", receipts a second a bind", rate(sides[0].unknown),
                               "receipts/s", "without unknown ids", rate(sides[0].known));
        if (with_old)
            zorvbench::result_line(what + ", receipts a second a bind, new vs old zorvd",
                                   rate(sides[0].unknown), "receipts/s", "old zorvd",
                                   rate(sides[1].unknown));
        zorvbench::result_line(what + ", the longest answer to a receipt",
                               slowest(sides[0].unknown), "ms", with_old ? "old zorvd" : "none",
                               with_old ? slowest(sides[1].unknown) : 0);
    }
    // the counts of split1, finalfirst and refresh over the rounds
    auto counts_row = [&](const char *name, const std::string &what,
                          std::vector<ReceiptRun> Side::*runs) {
        if (!row(name))
            return;
        for (Side &side : sides) {
            const ReceiptSums c(side.*runs);
            printf("  %-40s over the rounds: %s\n", named(side.name + " " + what).c_str(),
                   counts_of(c).c_str());
            if (std::string(name) == "refresh")
                printf("  %-40s finals left unanswered by the closed sessions and sent again "
                       "%ld: answered 0 %ld (of them %ld already reported at the client), "
                       "otherwise %ld (of them %ld already reported)\n",
                       "", c.resent, c.resent_ok, c.ok_reported, c.resent_refused,
                       c.refused_reported);
        }
        const ReceiptSums ours(sides[0].*runs);
        const ReceiptSums theirs(with_old ? sides[1].*runs : std::vector<ReceiptRun>{});
        const std::string head = named("zorvd " + what);
        auto per_mille = [](long n, long finals) {
            return finals > 0 ? 1000.0 * (double)n / (double)finals : 0.0;
        };
        zorvbench::result_line(head + ", final reports missing at the client",
                               per_mille(ours.missing, ours.finals), "per 1000 finals",
                               with_old ? "old zorvd" : "none",
                               per_mille(theirs.missing, theirs.finals));
        zorvbench::result_line(head + ", finals lost (answered 0, no report)",
                               per_mille(ours.lost, ours.finals), "per 1000 finals",
                               with_old ? "old zorvd" : "none",
                               per_mille(theirs.lost, theirs.finals));
        zorvbench::result_line(head + ", finals answered 0x64",
                               per_mille(ours.refused, ours.finals), "per 1000 finals",
                               with_old ? "old zorvd" : "none",
                               per_mille(theirs.refused, theirs.finals));
        if (std::string(name) == "refresh") {
            zorvbench::result_line(head + ", 0x64 answers to finals sent again already reported",
                                   (double)ours.refused_reported, "finals",
                                   with_old ? "old zorvd" : "none", (double)theirs.refused_reported);
            zorvbench::result_line(head + ", final reports twice at the client",
                                   (double)ours.twice, "finals", with_old ? "old zorvd" : "none",
                                   (double)theirs.twice);
        }
    };
    counts_row("split1", "split, WINDOWSIZE 1", &Side::split1);
    counts_row("finalfirst", "final before its response", &Side::finalfirst);
    counts_row("refresh", "split, refresh", &Side::refresh);
    for (const char *name : {"firstrate", "firsttc"})
        if (row(name))
            first_rate_medians(sides, name, idw);
    if (row("rxburst"))
        rxburst.medians(idw);
    if (with_cost)
        cost_medians(sides, idw, cost_wanted);
    if (row("parked"))
        parked.medians(idw);
    if (row("firstburst"))
        burst_medians(sides, idw, cores_text(burst_cores));
    if (row("firstrefresh")) {
        struct Sum {
            ReceiptSums c;
            long left_most = 0, rewritten_most = 0, refused_made = 0, twice_given = 0;
            double quiet = -1;
            explicit Sum(const std::vector<ReceiptRun> &runs) : c(runs)
            {
                for (const ReceiptRun &x : runs) {
                    left_most = std::max(left_most, x.t.left_most);
                    rewritten_most = std::max(rewritten_most, x.t.rewritten_most);
                    refused_made += x.refused_made;
                    twice_given += x.centre_twice;
                    quiet = std::max(quiet, quantile(x.t.refused_quiet_ms, 1));
                }
            }
        };
        for (const Side &side : sides) {
            const Sum m(side.firstrefresh);
            printf("  %-40s over the rounds: receipts written again on one new bind at most "
                   "%ld (one closed session left at most %ld); finals sent again %ld: answered "
                   "0 %ld, otherwise %ld; finals answered otherwise whose report had reached "
                   "the client %ld; %s; messages given to the centre more than once %ld; %s\n",
                   named(side.name + " final first, refresh").c_str(), m.rewritten_most,
                   m.left_most, m.c.resent, m.c.resent_ok, m.c.resent_refused, m.refused_made,
                   quiet_of(m.quiet).c_str(), m.twice_given, counts_of(m.c).c_str());
        }
        const Sum ours(sides[0].firstrefresh);
        const Sum theirs(with_old ? sides[1].firstrefresh : std::vector<ReceiptRun>{});
        const std::string head = named("zorvd final first, refresh");
        const std::string base = with_old ? "old zorvd" : "none";
        zorvbench::result_line(head + ", 0x64 answers to finals already reported",
                               (double)ours.refused_made, "finals", base,
                               (double)theirs.refused_made);
        zorvbench::result_line(head + ", the longest quiet on a bind before a final's 0x64",
                               std::max(0.0, ours.quiet), "ms", base, std::max(0.0, theirs.quiet));
        zorvbench::result_line(head + ", messages given to the centre more than once",
                               (double)ours.twice_given, "messages", base,
                               (double)theirs.twice_given);
        target("receipts written again on one bind", (double)ours.rewritten_most, 1000, true,
               "receipts");
        target("0x64 answers to finals already reported", (double)ours.refused_made, 1, false,
               "finals");
        target("a final's 0x64 after the bind's last write", std::max(0.0, ours.quiet),
               kGiveUpAfterReadMs, false, "ms");
        target("messages given to the centre more than once", (double)ours.twice_given, 1, false,
               "messages");
    }
    if (row("ucpin")) {
        auto sums = [](const std::vector<UcpInRun> &runs) {
            struct {
                long sent = 0, reported = 0, lost = 0, nacked = 0, accepted = 0;
            } s;
            for (const UcpInRun &x : runs) {
                s.sent += x.t.writes - x.t.again;
                s.reported += x.f.receipts;
                s.lost += x.lost;
                s.nacked += x.t.nacked;
                s.accepted += x.f.accepted;
            }
            return s;
        };
        for (const Side &side : sides) {
            const auto s = sums(side.ucpin);
            std::vector<double> rates;
            for (const UcpInRun &x : side.ucpin)
                rates.push_back(x.f.rate);
            printf("  %-40s %10.0f msg/s (runs: %s); final reports at the client %ld of %ld "
                   "finals written (%ld messages accepted), %ld lost (ACKed, no report), %ld "
                   "NACKed\n",
                   named(side.name + " UCP centre connecting in").c_str(), median(rates),
                   runs_list(rates).c_str(), s.reported, s.sent, s.accepted, s.lost, s.nacked);
        }
        const auto ours = sums(sides[0].ucpin);
        const auto theirs = sums(with_old ? sides[1].ucpin : std::vector<UcpInRun>{});
        const std::string head = named("zorvd UCP centre connecting in");
        zorvbench::result_line(head + ", finals reported of those written",
                               ours.sent > 0 ? (double)ours.reported / (double)ours.sent : 0, "",
                               with_old ? "old zorvd" : "none",
                               theirs.sent > 0 ? (double)theirs.reported / (double)theirs.sent
                                               : 0);
        zorvbench::result_line(head + ", finals lost (ACKed, no report)", (double)ours.lost,
                               "finals", with_old ? "old zorvd" : "none", (double)theirs.lost);
    }
    if (row("throttled")) {
        // Every answer could leave as soon as its request passed the
        // throttle, which lets kThrottledRate a second through in steps:
        // the n-th request of the sessions' bursts together (from 0) passes
        // floor(n / kThrottledRate) s after the write, and its answer need
        // wait no more than the read's batch bound after that. Held while
        // the other session slept with the throttle's lock, answers that
        // had passed waited that sleep (up to a second) as well.
        printf("  throttled intake: THROUGHPUT_IN=%d, %d sessions on the connector, each "
               "writing bursts of %d submit_sm in one write at the same moment, %d bursts a "
               "round, each on an idle throttle; the n-th request of the bursts together passes "
               "floor(n / %d) s after the write, and 'after its pass' is how much later the n-th "
               "answer came\n",
               kThrottledRate, kThrottledSessions, kThrottledBurst, kThrottledBursts,
               kThrottledRate);
        for (Side &side : sides) {
            const ThrottledFigures &f = side.throttled;
            printf("  %-40s %10.0f ms p99, p90 %.0f ms, p50 %.0f ms; after its pass %.0f ms "
                   "p99, %.0f ms max, the latest of a burst %.0f ms median, %zu of %zu bursts "
                   "over 500 ms; first answer of a session's burst %.0f ms median, %.0f ms max "
                   "(%zu answers, %zu session bursts)\n",
                   (side.name + " throttled burst -> answers").c_str(), quantile(f.lat, 0.99),
                   quantile(f.lat, 0.9), quantile(f.lat, 0.5), quantile(f.late, 0.99),
                   quantile(f.late, 1), median(f.burst_late), f.held_bursts(),
                   f.burst_late.size(), median(f.first), quantile(f.first, 1), f.lat.size(),
                   f.first.size());
        }
        const bool old = sides.size() > 1 && !sides[1].throttled.lat.empty();
        const std::string what = "zorvd answers of a throttled burst (THROUGHPUT_IN=" +
                                 std::to_string(kThrottledRate) + ", " +
                                 std::to_string(kThrottledSessions) + " sessions), ";
        auto line = [&](const std::string &name, std::vector<double> ThrottledFigures::*v,
                        double q) {
            zorvbench::result_line(what + name, quantile(sides[0].throttled.*v, q), "ms",
                                   old ? "old zorvd" : "none",
                                   old ? quantile(sides[1].throttled.*v, q) : 0);
        };
        line("p99", &ThrottledFigures::lat, 0.99);
        line("p50", &ThrottledFigures::lat, 0.5);
        line("an answer after its pass, max", &ThrottledFigures::late, 1);
        line("the latest answer of a burst after its pass, median burst",
             &ThrottledFigures::burst_late, 0.5);
        zorvbench::result_line(what + "bursts with an answer over 500 ms after its pass",
                               (double)sides[0].throttled.held_bursts(), "bursts",
                               old ? "old zorvd" : "none",
                               old ? (double)sides[1].throttled.held_bursts() : 0);
        line("first answer of a session's burst, max", &ThrottledFigures::first, 1);
    }
    if (with_smpp && row("relay")) {
        // the in-process relay at the same binds and window
        Relay relay(sink.port());
        relay.start();
        Figure rel = measure(relay.port(), load, &sink);
        relay.stop();
        describe("in-process relay (codec, no store, no log)", rel);
        zorvbench::report(named("zorvd SMPP->route->SMPP") + " vs in-process relay", smpp_rate,
                          rel.rate, "in-process relay");
    }
    if (with_smpp && row("ucp")) {
        // UCP in, route, SMPP out
        Figure ucp = measure(sides[0].uin_port, load, &sink, true);
        describe(named("zorvd UCP -> route -> SMPP").c_str(), ucp);
        zorvbench::report(named("zorvd UCP->route->SMPP") + " vs SMPP->SMPP", ucp.rate, smpp_rate,
                          "zorvd SMPP->SMPP");
        target("UCP->SMPP / SMPP->SMPP", smpp_rate > 0 ? ucp.rate / smpp_rate : 0, 0.5, true, "");
    }
    // only the measured daemons' figures above; the rows below start their own
    for (Side &side : sides)
        side.daemon.reset();
    // the same with the built-in IDWINDOW of 1: every id written and flushed
    // to the sequence file before it is issued (information)
    if (want("idwindow")) {
        int idw_in = free_port();
        int binds0 = sink.binds;
        Daemon one(shm_key(3), smpp_in(idw_in) + smpp_out(sink.port()));
        if (one.start() && wait_until([&] { return sink.binds >= binds0 + kBinds; }, 30)) {
            measure(idw_in, Load{2000, 5, false, 0, -1}, &sink);
            Figure f = measure(idw_in, load, &sink);
            describe("zorvd SMPP -> SMPP, IDWINDOW 1", f);
            if (smpp_rate > 0)
                zorvbench::report("zorvd SMPP->SMPP IDWINDOW 1 vs " + idw, f.rate, smpp_rate,
                                  "zorvd " + idw);
        } else {
            printf("  zorvd with IDWINDOW 1 did not come up; skipped\n");
        }
    }

    // a throttled customer's receipts, on a daemon and centre of its own
    if (want("throttledreceipts") && !throttled_receipts_row())
        return 1;

    // memory: messages held for an OUTGOING connector whose centre is down
    if (queued > 0 && want("queued")) {
        // The centre is down in the sense that it refuses every bind: a
        // centre that is not listening at all would make the connector's
        // address wait out a growing pause (up to minutes) before it is
        // tried again, longer than this run may take. After three failed
        // log-ins a connector sleeps MAXFAILEDSLEEP (60 s by default); 1 s
        // keeps the run short.
        Sink centre;
        if (!centre.ok())
            return 1;
        centre.refuse_binds = true;
        centre.track(queued);
        centre.start();
        int held_in = free_port();
        Daemon held(shm_key(2), "IDWINDOW=10000\n" + smpp_in(held_in) +
                                    smpp_out(centre.port(), "MAXFAILEDSLEEP=1\n"));
        if (!held.start()) {
            printf("zorvd did not start:\n%s\n", held.why().c_str());
            return 1;
        }
        long rss0 = rss_kb(held.pid());
        Load q;
        q.per_bind = (queued + kBinds - 1) / kBinds;
        q.seconds = queue_seconds;
        q.first_text = 0;
        Outcome out;
        std::vector<std::thread> clients;
        auto t0 = Clock::now();
        for (int i = 0; i < kBinds; i++)
            clients.emplace_back([&, i] {
                Load mine = q;
                mine.per_bind = std::min(q.per_bind, queued - (long)i * q.per_bind);
                if (mine.per_bind > 0)
                    smpp_client(held_in, mine, (long)i * q.per_bind, &out);
            });
        for (auto &t : clients)
            t.join();
        double took = secs_since(t0);
        long rss1 = rss_kb(held.pid());
        long n = out.accepted;
        printf("  %-40s %ld of %ld accepted in %.1f s (%.0f msg/s); resident %ld kB -> %ld kB\n",
               "queued for a down OUTGOING connector", n, queued, took, (double)n / took, rss0, rss1);
        double per = n > 0 ? (double)(rss1 - rss0) * 1024.0 / (double)n : 0;
        printf("  %-40s %10.1f bytes resident per queued message (information)\n", "", per);
        printf("@result\t%s\t%s\t%.6g\t%s\t%s\t%.6g\t%.4f\t%.2f\n", program_invocation_short_name,
               "zorvd resident bytes per queued message", per, "B", "none", 0.0, 0.0,
               zorvbench::load_average());
        // the centre comes up
        printf("  %-40s %d binds refused meanwhile, %ld messages reached it\n", "centre down:",
               centre.refused_binds.load(), centre.submits.load());
        centre.refuse_binds = false;
        auto t1 = Clock::now();
        wait_until([&] { return centre.binds >= 1; }, queue_seconds);
        double to_bind = secs_since(t1);
        wait_until([&] { return centre.submits >= n; }, queue_seconds);
        // a moment for anything sent twice to show
        std::this_thread::sleep_for(500ms);
        auto [once, more] = centre.tally();
        double drained = secs_since(t1);
        printf("  %-40s bound after %.1f s; %ld of %ld ids once, %ld more than once, %ld PDUs, "
               "in %.1f s (%.0f msg/s) %s\n",
               "the connector comes up", to_bind, once, n, more, centre.submits.load(), drained,
               (double)centre.submits / drained,
               more > 0    ? "(SOME MORE THAN ONCE)"
               : once >= n ? "(every accepted one exactly once; any beyond were in flight when "
                             "the clients stopped)"
                           : "(the rest not delivered within the time limit)");
        fflush(stdout);
        centre.stop();
    }

    // Kannel through a sink of its own, in the rounds above
    if (!with_kannel) {
        // not asked for
    } else if (!kannel) {
        printf("  Kannel: skipped (--no-kannel)\n");
    } else if (!kannel_here) {
        printf("  Kannel: skipped, bearerbox and smsbox (Debian kannel) not installed "
               "(scripts/install-deps)\n");
    } else if (kannel_runs.empty()) {
        printf("  Kannel: could not be set up on loopback; skipped\n");
    } else {
        double k = median(kannel_runs);
        printf("  %-40s %10.0f msg/s (runs: %s)\n", "Kannel, median", k,
               runs_list(kannel_runs).c_str());
        zorvbench::report(named("zorvd SMPP->SMPP") + " vs Kannel sendsms (" +
                              std::to_string(kKannelConnections) + " keep-alive conns)->SMPP",
                          smpp_rate, k, "Kannel 1.4.5");
        target("zorvd / Kannel", k > 0 ? smpp_rate / k : 0, 10, true, "");
    }

    return 0;
}
