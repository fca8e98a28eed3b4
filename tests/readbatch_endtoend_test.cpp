// The built daemon: the answers of the requests a session reads in one go
// are not held across a wait inside a later request of the same read. A
// client writes six requests in one write to an INCOMING connector (SMPP,
// UCP, CIMD2, HTTP: a pipelining client's /bin/send) whose THROUGHPUT_IN
// of 1 lets one a second pass: each answer leaves before the next
// request's wait, so the first comes at once and the others are spread
// over the five seconds the throttle takes, rather than all coming
// together at the end (the SMPP reader takes the first request alone: the
// others are read ahead after it). The same with a
// shared-library before-receive plugin that takes 300 ms a message: the
// first answer arrives before the last call of the plugin has ended. And
// what a throttled SMPP client that keeps its window full is written
// between its answers: its reports, on the classic loops and on the state
// machine alike.
//
// Clients are raw sockets on loopback; the SMS centre that writes the
// receipts is the test's own (crashcentre.h).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "childproc.h"
#include "cimd2wire.h"
#include "crashcentre.h"
#include "gateway.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "smppwire.h"
#include "testutil.h"
#include "ucpwire.h"

using namespace std::chrono_literals;
using zorvtest::cs;
using zorvtest::pdu;
using zorvtest::send_all;
using zorvtest::u8;

namespace {

const std::string kSecret = "r3ad-w@it";

constexpr int kRequests = 6;

int test_key(int n)
{
    return 0x5b000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

// milliseconds on the monotonic clock, the daemon's and the test's alike
long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

enum class Proto { SMPP, UCP, CIMD2, HTTP };

// The next CIMD2 frame (STX to ETX, both left out), one octet at a time so
// that the next frame stays in the stream; false at the end of the stream
// or after limit.
bool read_cimd2_frame(int fd, std::string *frame, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    std::string raw;
    bool started = false;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char ch;
        if (recv(fd, &ch, 1, 0) <= 0)
            return false;
        if (!started) {
            started = ch == '\x02';
            continue;
        }
        if (ch == '\x03') {
            *frame = raw;
            return true;
        }
        raw += ch;
    }
    return false;
}

// The next HTTP response whole (its body counted by Content-Length, or in
// chunks) from the front of *buf, filled from fd: its status and body;
// false at the end of the stream or after limit.
bool read_http_answer(int fd, std::string *buf, int *status, std::string *body,
                      std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    auto fill = [&] { return zorvtest::recv_some(fd, buf, until) > 0; };
    size_t end;
    while ((end = buf->find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return false;
    std::string head = buf->substr(0, end + 2);
    buf->erase(0, end + 4);
    if (head.rfind("HTTP/1.1 ", 0) != 0)
        return false;
    *status = atoi(head.c_str() + 9);
    for (char &c : head)
        c = (char)tolower((unsigned char)c);
    body->clear();
    size_t at = head.find("\r\ncontent-length:");
    if (at != std::string::npos) {
        size_t n = strtoul(head.c_str() + at + 17, nullptr, 10);
        while (buf->size() < n)
            if (!fill())
                return false;
        *body = buf->substr(0, n);
        buf->erase(0, n);
        return true;
    }
    for (;;) {
        size_t eol;
        while ((eol = buf->find("\r\n")) == std::string::npos)
            if (!fill())
                return false;
        size_t n = strtoul(buf->c_str(), nullptr, 16);
        while (buf->size() < eol + 2 + n + 2)
            if (!fill())
                return false;
        *body += buf->substr(eol + 2, n);
        buf->erase(0, eol + 2 + n + 2);
        if (n == 0)
            return true;
    }
}

// A client session logged in as alice (an HTTP client names its account
// in each request): its socket, or -1.
int logged_in(Proto proto, int port)
{
    int fd = zorvtest::socket_to(port);
    if (fd < 0)
        return -1;
    bool in = false;
    switch (proto) {
    case Proto::HTTP:
        in = true;
        break;
    case Proto::SMPP: {
        std::string body = cs("alice") + cs(kSecret) + cs("") + u8(0x34) + u8(0) + u8(0) + cs("");
        zorvtest::WirePdu r;
        in = send_all(fd, pdu(0x09, 0, 1, body)) && zorvtest::read_pdu(fd, &r, 10s) &&
             r.id == 0x80000009 && r.status == 0;
        break;
    }
    case Proto::UCP: {
        zorvtest::UcpFrame f;
        in = send_all(fd, zorvtest::ucp_frame(1, 'O', 60,
                                              zorvtest::ucp_login_fields("alice", kSecret))) &&
             zorvtest::read_ucp_frame(fd, &f, 10s) && f.o_r == 'R' && f.ot == 60 &&
             f.field(0) == "A";
        break;
    }
    case Proto::CIMD2: {
        std::string f;
        in = send_all(fd, zorvtest::cimd2_frame(1, 1, {{10, "alice"}, {11, kSecret}})) &&
             read_cimd2_frame(fd, &f, 10s) && f.rfind("51:", 0) == 0 &&
             f.find("\t900:") == std::string::npos;
        break;
    }
    }
    if (!in) {
        close(fd);
        return -1;
    }
    return fd;
}

// n submissions to 4910..., in one string to be written at once
std::string requests(Proto proto, int n = kRequests)
{
    std::string out;
    for (int i = 0; i < n; i++) {
        const std::string dst = "491070" + std::to_string(i), text = "wait " + std::to_string(i);
        switch (proto) {
        case Proto::SMPP:
            out += pdu(0x04, 0, (uint32_t)(i + 2), zorvtest::smpp_message_body(0, "4711", dst, 0, text));
            break;
        case Proto::UCP:
            out += zorvtest::ucp_frame(i + 2, 'O', 51, zorvtest::ucp_text_fields(dst, "4711", text));
            break;
        case Proto::CIMD2:
            out += zorvtest::cimd2_frame(3, 2 * i + 3, {{21, dst}, {23, "4711"}, {33, text}});
            break;
        case Proto::HTTP:
            out += "GET /bin/send?USERNAME=alice&PASSWORD=" + zorvtest::url_encode(kSecret) +
                   "&DESTADDR=" + dst + "&MESSAGE=" + zorvtest::url_encode(text) +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            break;
        }
    }
    return out;
}

// The next answer to a submission (buf: what an HTTP client read ahead):
// true with ok telling whether it took the message; false when none came
// within limit.
bool next_answer(Proto proto, int fd, std::string *buf, bool *ok,
                 std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        switch (proto) {
        case Proto::SMPP: {
            zorvtest::WirePdu p;
            if (!zorvtest::read_pdu(fd, &p, left))
                return false;
            if (p.id == 0x80000004) {
                *ok = p.status == 0;
                return true;
            }
            if (p.id == 0x15) // an enquire_link, answered
                send_all(fd, pdu(0x80000015, 0, p.seq, ""));
            break;
        }
        case Proto::UCP: {
            zorvtest::UcpFrame f;
            if (!zorvtest::read_ucp_frame(fd, &f, left))
                return false;
            if (f.o_r == 'R' && f.ot == 51) {
                *ok = f.field(0) == "A";
                return true;
            }
            break;
        }
        case Proto::CIMD2: {
            std::string f;
            if (!read_cimd2_frame(fd, &f, left))
                return false;
            if (f.rfind("53:", 0) == 0) {
                *ok = f.find("\t900:") == std::string::npos;
                return true;
            }
            break;
        }
        case Proto::HTTP: {
            // the text form: the id, then the code and its text
            int status = 0;
            std::string body;
            if (!read_http_answer(fd, buf, &status, &body, left))
                return false;
            size_t eol = body.find('\n');
            *ok = status / 100 == 2 && eol != std::string::npos &&
                  body.compare(eol + 1, 2, "0\n") == 0;
            return true;
        }
        }
    }
    return false;
}

// An INCOMING connector of alice's on port, routing 4910 to OUT.
std::string incoming(const char *name, const char *protocol, int port, int instances,
                     const std::string &extra)
{
    return std::string("CONNECTOR ") + name + " <\nPROTOCOL=" + protocol +
           "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
           "\nUSERS=users\nINSTANCES=" + std::to_string(instances) + "\nROUTING=routes\n" +
           extra + ">\n";
}

// OUT, where the messages to 4910 queue for a centre that is not there
// (nobody listens on port nobody).
std::string unreachable_out(int nobody)
{
    return "CONNECTOR OUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(nobody) + "\nINSTANCES=1\n>\n";
}

// The daemon started with the route of 4910 to OUT; true once started.
bool start_queueing(zorvtest::Gateway &gw)
{
    return zorvtest::write_file(gw.dir().file("routes"), "%4910 OUT\n") && gw.start();
}

// the times the before-receive plugin logged the end of its calls
std::vector<long long> plugin_ends(const zorvtest::Gateway &gw)
{
    std::vector<long long> ends;
    for (const std::string &l : zorvtest::split_lines(gw.log("general"))) {
        size_t at = l.find("slowreceive: done at ");
        if (at != std::string::npos)
            ends.push_back(atoll(l.c_str() + at + 21));
    }
    return ends;
}

TEST(ReadBatchEndToEnd, AnswersAreNotHeldAcrossAWait)
{
    zorvtest::Ports ports;
    const int smpp = ports.next(), ucp = ports.next(), cimd2 = ports.next(),
              http = ports.next(), gated = ports.next(), nobody = ports.next();
    zorvtest::Gateway gw(test_key(1),
                         "PLUGIN slow <\nLIBRARY=" ZORV_SLOWRECEIVE "\nINSTANCES=1\n>\n" +
                             incoming("SIN", "SMPP", smpp, 2, "THROUGHPUT_IN=1\n") +
                             incoming("UIN", "UCP", ucp, 2, "THROUGHPUT_IN=1\n") +
                             incoming("CIN", "CIMD2", cimd2, 2, "THROUGHPUT_IN=1\n") +
                             incoming("HIN", "HTTP", http, 2, "THROUGHPUT_IN=1\n") +
                             incoming("PIN", "UCP", gated, 2, "PLUGIN=slow\n") +
                             unreachable_out(nobody),
                         "alice " + kSecret + "\n");
    ASSERT_TRUE(start_queueing(gw)) << gw.output() << gw.log("general");

    struct Row {
        const char *name;
        Proto proto;
        int port;
        bool plugin; // else the throttle
    } rows[] = {
        {"SMPP, throttled", Proto::SMPP, smpp, false},
        {"UCP, throttled", Proto::UCP, ucp, false},
        {"CIMD2, throttled", Proto::CIMD2, cimd2, false},
        {"HTTP, throttled", Proto::HTTP, http, false},
        {"UCP, a before-receive plugin of 300 ms", Proto::UCP, gated, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int fd = logged_in(r.proto, r.port);
        ASSERT_GE(fd, 0) << gw.log("general");
        const long long written = now_ms();
        ASSERT_TRUE(send_all(fd, requests(r.proto)));
        std::vector<long long> at;
        std::string read_ahead;
        for (int i = 0; i < kRequests; i++) {
            bool ok = false;
            if (!next_answer(r.proto, fd, &read_ahead, &ok, 30s))
                break;
            at.push_back(now_ms());
            EXPECT_TRUE(ok) << "answer " << i;
        }
        close(fd);
        ASSERT_EQ(at.size(), (size_t)kRequests) << gw.log("general");
        if (!r.plugin) {
            // one a second through the throttle: the first at once, the
            // second a second later, the last four seconds after that
            // (held, they came together at the end)
            const long long first = at.front() - written, spread = at.back() - at[1];
            EXPECT_LT(first, 1500) << "the first answer came after " << first << " ms";
            EXPECT_GE(spread, 2000) << "the answers after the first came within " << spread
                                    << " ms";
            continue;
        }
        // (the log's lines may come a moment after the answers)
        std::vector<long long> ends;
        EXPECT_TRUE(zorvtest::eventually([&] {
            ends = plugin_ends(gw);
            return ends.size() >= (size_t)kRequests;
        }));
        ASSERT_EQ(ends.size(), (size_t)kRequests) << gw.log("general");
        const long long last_end = *std::max_element(ends.begin(), ends.end());
        EXPECT_LT(at.front(), last_end)
            << "the first answer came " << at.front() - last_end
            << " ms after the plugin's last call ended";
    }
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// Two sessions of one connector with THROUGHPUT_IN=1, each writing a
// window in one write: the throttle lets one request of the two a second
// through, and each answer leaves within the batch's bound of its own pass,
// so the n-th answer of the two sessions together comes n seconds after
// the first, and the bound. A session that has to wait for the throttle's
// lock hands on its answers before it waits; held, an answer that passed
// at 1 s waited for the other session's whole sleep and left at 2 s.
TEST(ReadBatchEndToEnd, TwoSessionsOfOneThrottledConnectorEachAnsweredAtItsOwnPass)
{
    constexpr int kWindow = 4;
    // the answer's way from its pass (the read's stores, the write), with
    // the room a loaded machine needs; the fault costs a second
    constexpr long long kBoundMs = 500;
    zorvtest::Ports ports;
    const int smpp = ports.next(), ucp = ports.next(), nobody = ports.next();
    zorvtest::Gateway gw(test_key(2),
                         incoming("SIN", "SMPP", smpp, 3, "THROUGHPUT_IN=1\n") +
                             incoming("UIN", "UCP", ucp, 3, "THROUGHPUT_IN=1\n") +
                             unreachable_out(nobody),
                         "alice " + kSecret + "\n");
    ASSERT_TRUE(start_queueing(gw)) << gw.output() << gw.log("general");

    const struct {
        const char *name;
        Proto proto;
        int port;
    } rows[] = {{"SMPP", Proto::SMPP, smpp}, {"UCP", Proto::UCP, ucp}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        int fds[2] = {logged_in(r.proto, r.port), logged_in(r.proto, r.port)};
        ASSERT_GE(fds[0], 0) << gw.log("general");
        ASSERT_GE(fds[1], 0) << gw.log("general");
        std::mutex lock;
        std::vector<long long> at;
        int refused = 0;
        std::vector<std::thread> readers;
        for (int fd : fds)
            readers.emplace_back([&, fd] {
                std::string read_ahead;
                for (int i = 0; i < kWindow; i++) {
                    bool ok = false;
                    if (!next_answer(r.proto, fd, &read_ahead, &ok, 30s))
                        return;
                    std::lock_guard<std::mutex> g(lock);
                    at.push_back(now_ms());
                    refused += ok ? 0 : 1;
                }
            });
        for (int fd : fds)
            EXPECT_TRUE(send_all(fd, requests(r.proto, kWindow)));
        for (std::thread &t : readers)
            t.join();
        for (int fd : fds)
            close(fd);
        ASSERT_EQ(at.size(), (size_t)(2 * kWindow)) << gw.log("general");
        EXPECT_EQ(refused, 0);
        std::sort(at.begin(), at.end());
        for (size_t n = 1; n < at.size(); n++)
            EXPECT_LE(at[n] - at[0], (long long)n * 1000 + kBoundMs)
                << "answer " << n << " of the two sessions came " << at[n] - at[0]
                << " ms after the first";
    }
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}


// A client of an account at THROUGHPUT=10 keeps a window of 10 submit_sm
// full for 8 s on an INCOMING connector at WINDOWSIZE=10, and the centre
// writes each message's receipt right behind its answer: the reports reach
// the client while it submits (at least 90 % of those due: for the
// messages answered 2 s or more before it stopped, DLR_DELAY holding each
// report a second), and its messages are still answered at the throttle's
// rate. On the classic loops, and on the state machine (CSM=1), whose
// session read on for as long as the client kept writing and wrote it no
// report before it paused.
TEST(ReadBatchEndToEnd, AThrottledClientGetsItsReportsWhileItSubmits)
{
    constexpr int kRate = 10, kWindow = 10;
    constexpr long long kSubmitMs = 8000, kDueMs = 2000;
    zorvtest::CrashLedger ledger;
    zorvtest::SmppCentre centre(ledger);
    ASSERT_GT(centre.port(), 0);
    zorvtest::Ports ports;
    const int classic = ports.next(), csm = ports.next();
    zorvtest::Gateway gw(test_key(3),
                         incoming("SW", "SMPP", classic, 2, "WINDOWSIZE=10\n") +
                             incoming("SWCSM", "SMPP", csm, 2, "WINDOWSIZE=10\nCSM=1\n") +
                             "CONNECTOR OUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                             std::to_string(centre.port()) +
                             "\nINSTANCES=1\nSTATIC=1\nUSERNAME=zorv\nPASSWORD=zpw\nMODE=TRX\n"
                             "INTERFACEVERSION=34\n>\n",
                         "alice " + kSecret + " THROUGHPUT=" + std::to_string(kRate) + "\n");
    ASSERT_TRUE(start_queueing(gw)) << gw.output() << gw.log("general");

    const struct {
        const char *name;
        int port;
    } rows[] = {{"classic", classic}, {"state machine", csm}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        int fd = logged_in(Proto::SMPP, r.port);
        ASSERT_GE(fd, 0) << gw.log("general");
        std::vector<long long> answers;            // the accepted ones', in order
        std::map<std::string, long long> answered; // id -> when
        std::map<std::string, long long> reported; // id -> when its report came
        int outstanding = 0, refused = 0;
        uint32_t seq = 2;
        // the client's answer to what the daemon wrote; false when the
        // session is gone
        auto take = [&](const zorvtest::WirePdu &p) {
            const long long at = now_ms();
            if (p.id == 0x80000004) {
                outstanding--;
                std::string id;
                size_t from = 0;
                if (p.status != 0 || !zorvtest::take_cstring(p.body, &from, &id)) {
                    refused++;
                    return true;
                }
                answered[id] = at;
                return true;
            }
            if (p.id == 0x05) {
                zorvtest::SmppMessage m;
                if (zorvtest::parse_smpp_message(p.body, &m)) {
                    auto t = m.tlvs.find(0x001E);
                    if (t != m.tlvs.end())
                        reported.emplace(t->second.substr(0, t->second.find('\0')), at);
                }
                return send_all(fd, pdu(0x80000005, 0, p.seq, cs("")));
            }
            if (p.id == 0x15)
                return send_all(fd, pdu(0x80000015, 0, p.seq, ""));
            if (p.id == 0x06)
                send_all(fd, pdu(0x80000006, 0, p.seq, ""));
            // an unbind either way ends the session
            return p.id != 0x06 && p.id != 0x80000006;
        };
        // the next PDU, when one comes within 50 ms; false when the session
        // is gone
        auto next = [&](bool *got, zorvtest::WirePdu *p) {
            pollfd pf{fd, POLLIN, 0};
            *got = poll(&pf, 1, 50) > 0;
            return !*got || zorvtest::read_pdu(fd, p, 10s);
        };
        const long long stop = now_ms() + kSubmitMs;
        bool up = true;
        while (up && now_ms() < stop) {
            std::string window;
            for (; outstanding < kWindow; outstanding++, seq++)
                window += pdu(0x04, 0, seq,
                              zorvtest::smpp_message_body(0, "4711", "4910" + std::to_string(seq),
                                                          1, "report " + std::to_string(seq)));
            if (!window.empty() && !send_all(fd, window))
                break;
            bool got = false;
            zorvtest::WirePdu p;
            up = next(&got, &p) && (!got || take(p));
            if (got && p.id == 0x80000004 && p.status == 0)
                answers.push_back(now_ms());
        }
        // what is still owed an answer, then the unbind
        const long long drain_until = now_ms() + 30000;
        while (up && outstanding > 0 && now_ms() < drain_until) {
            bool got = false;
            zorvtest::WirePdu p;
            up = next(&got, &p) && (!got || take(p));
        }
        send_all(fd, pdu(0x06, 0, seq, ""));
        const long long unbind_until = now_ms() + 10000;
        while (up && now_ms() < unbind_until) {
            bool got = false;
            zorvtest::WirePdu p;
            up = next(&got, &p) && (!got || take(p));
        }
        close(fd);

        EXPECT_EQ(refused, 0);
        int due = 0, on_time = 0;
        for (const auto &[id, at] : answered) {
            if (at > stop - kDueMs)
                continue;
            due++;
            auto it = reported.find(id);
            on_time += it != reported.end() && it->second < stop ? 1 : 0;
        }
        EXPECT_GE(due, (int)(kRate * (kSubmitMs - kDueMs) / 1000) / 2)
            << "the daemon answered too few of the client's messages in time to count";
        EXPECT_GE(on_time * 10, due * 9)
            << on_time << " of the " << due
            << " reports due reached the client before it stopped submitting";
        // The rate over the client's own timeline: the span of each kRate
        // answers in a row after the throttle's first (which pass at once),
        // their median, robust to a stall of a loaded machine. The throttle
        // sets it; a session that left its reads for its writes too long
        // would answer slower.
        ASSERT_GT(answers.size(), (size_t)(3 * kRate)) << gw.log("general");
        std::vector<long long> spans;
        for (size_t i = 2 * kRate; i < answers.size(); i++)
            spans.push_back(answers[i] - answers[i - kRate]);
        std::nth_element(spans.begin(), spans.begin() + (long)spans.size() / 2, spans.end());
        const double rate = kRate * 1000.0 / (double)std::max(1LL, spans[spans.size() / 2]);
        EXPECT_NEAR(rate, kRate, kRate * 0.1) << "answered " << rate << " a second";
    }
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

} // namespace
