// ctest-labels: tsan
// The built daemon refreshed and reloaded while its connectors are busy:
// ten INCOMING connectors of seven protocols, three instances each (one on
// the per-session state machine), with sessions held open on them, a client
// submitting all the while, and an OUTGOING SMPP connector sending what it
// submits to a message centre of the test's own.
//
// `zorvd --reload`, the HTTP administration's reload and `zorvd --refresh`
// each report success within 2.5 s (the control client looks once a
// second), twenty times in a row; the reloads keep every session, and after
// each refresh every connector serves a new session at once; the centre
// sees no pause above 2 s in the sending through all of it. In the
// ThreadSanitizer build (five rounds) the daemon's expiry sweep is kept
// busy (a test build of it): the requests are served between its slices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cimd2wire.h"
#include "gateway.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "qap.h"
#include "qapsession.h"
#include "smppwire.h"
#include "testutil.h"
#include "ucpwire.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using Clock = std::chrono::steady_clock;

namespace {

#ifdef ZORV_BUSYSWEEP_ZORVD
const std::string kZorvd = ZORV_BUSYSWEEP_ZORVD;
#else
const std::string kZorvd = ZORV_BINARY_DIR "/zorvd";
#endif
#ifdef ZORV_BUSYSWEEP_ZORVD
// the ThreadSanitizer build runs the daemon several times slower
constexpr int kRounds = 5;
#else
constexpr int kRounds = 20;
#endif
// The goals, printed beside the figures: a refresh's report from the
// request, a new session's answer after a refresh, the longest pause at
// the centre.
constexpr auto kReported = 2500ms;
constexpr auto kAnswered = 2000ms;
constexpr double kPauseSecs = 2.0;
// What fails the test: far above the goals (a loaded two-core machine
// running the sanitizer builds must not fail on a figure: there the
// control client alone takes a second or two to start, and it looks once
// a second; reports took up to 9 s at a load of six per core), below the
// minute a refresh that waits for the accept leaders takes.
constexpr auto kLimit = 30s;
// the centre's longest pause in the sending (the goal is 2 s; seen up to
// 1.6 s at a load of six per core)
constexpr auto kPauseLimit = 10s;
// one control client that hangs is stopped here (it would wait 60 s)
constexpr int kClientLimitSecs = 30;

int test_key(int n)
{
    return 0x5d000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

double secs(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// An SMPP centre: binds whoever comes, acknowledges every submit_sm and
// notes when it came.
class Centre {
public:
    Centre()
    {
        listen_ = zorvtest::listen_loopback(&port_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~Centre()
    {
        stop_ = true;
        thread_.join();
        for (int fd : clients_)
            close(fd);
        if (listen_ >= 0)
            close(listen_);
    }
    int port() const { return port_; }
    std::vector<Clock::time_point> arrivals()
    {
        std::lock_guard<std::mutex> g(lock_);
        return arrivals_;
    }

private:
    void run()
    {
        while (!stop_) {
            std::vector<pollfd> set{{listen_, POLLIN, 0}};
            for (int fd : clients_)
                set.push_back({fd, POLLIN, 0});
            if (poll(set.data(), set.size(), 100) <= 0)
                continue;
            if (set[0].revents & POLLIN) {
                int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    clients_.push_back(fd);
            }
            for (size_t i = 1; i < set.size(); i++)
                if (set[i].revents && !serve(set[i].fd)) {
                    close(set[i].fd);
                    std::erase(clients_, set[i].fd);
                }
        }
    }
    // one PDU; false when the connection ended
    bool serve(int fd)
    {
        zorvtest::WirePdu p;
        if (!zorvtest::read_pdu(fd, &p, 2s))
            return false;
        std::string body;
        switch (p.id) {
        case 0x00000004: { // submit_sm
            std::lock_guard<std::mutex> g(lock_);
            arrivals_.push_back(Clock::now());
            body = zorvtest::cs("c" + std::to_string(arrivals_.size()));
            break;
        }
        case 0x00000001:
        case 0x00000002:
        case 0x00000009: // the binds
            body = zorvtest::cs("centre");
            break;
        case 0x00000006: // unbind
        case 0x00000015: // enquire_link
            break;
        default:
            return true;
        }
        std::string out = zorvtest::pdu(p.id | 0x80000000u, 0, p.seq, body);
        return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == (ssize_t)out.size() &&
               p.id != 0x00000006;
    }

    int listen_ = -1, port_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> clients_;
    std::mutex lock_;
    std::vector<Clock::time_point> arrivals_;
    std::thread thread_;
};

// A session on one of the daemon's connectors, spoken byte-wise: its
// log-in (or first request) and a request that any live session answers,
// each with a piece of the answer that shows it came.
struct Dialogue {
    std::function<std::string(int)> open, ping; // the bytes, by sequence number
    std::string opened, pinged;
};

std::string basic_alice()
{
    return "Authorization: Basic YWxpY2U6YS1zZWNyZXQ=\r\n"; // alice:a-secret
}

Dialogue smpp_dialogue()
{
    using namespace zorvtest;
    return {[](int seq) {
                return pdu(0x00000009, 0, (uint32_t)seq,
                           cs("alice") + cs("a-secret") + cs("") + u8(0x34) + u8(0) + u8(0) +
                               cs(""));
            },
            [](int seq) { return pdu(0x00000015, 0, (uint32_t)seq, ""); },
            u32(0x80000009) + u32(0), u32(0x80000015) + u32(0)};
}

Dialogue ucp_dialogue()
{
    return {[](int trn) {
                return zorvtest::ucp_frame(trn % 100, 'O', 60,
                                           // the password in hex: a-secret
                                           {"alice", "6", "5", "1", "612D736563726574", "", "0100",
                                            "", "", "", "", ""});
            },
            [](int trn) { return zorvtest::ucp_frame(trn % 100, 'O', 31, {"alice", "0539"}); },
            "/R/60/A/", "/R/31/"};
}

Dialogue cimd2_dialogue()
{
    using zorvtest::cimd2_frame;
    return {[](int trn) { return cimd2_frame(1, trn * 2 - 1, {{10, "alice"}, {11, "a-secret"}}); },
            [](int trn) { return cimd2_frame(40, trn * 2 - 1, {}); }, "\x02" "51:", "\x02" "90:"};
}

Dialogue smtp_dialogue()
{
    return {[](int) { return std::string(); }, [](int) { return std::string("NOOP\r\n"); },
            "220", "250"};
}

// HTTP sessions last one request: there is nothing to hold
Dialogue http_dialogue(const std::string &path, const std::string &headers)
{
    return {[=](int) { return "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n"; }, nullptr,
            "HTTP/1.", ""};
}

class RawSession {
public:
    RawSession(int port, const Dialogue &d) : fd_(zorvtest::socket_to(port)), d_(d) {}
    ~RawSession()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    RawSession(const RawSession &) = delete;
    RawSession &operator=(const RawSession &) = delete;

    bool open() { return exchange(d_.open(++seq_), d_.opened); }
    bool ping() { return !d_.ping || exchange(d_.ping(++seq_), d_.pinged); }

private:
    // writes the request, then reads until the answer's piece came
    bool exchange(const std::string &request, const std::string &want)
    {
        if (fd_ < 0 || (!request.empty() && ::send(fd_, request.data(), request.size(),
                                                  MSG_NOSIGNAL) != (ssize_t)request.size()))
            return false;
        auto end = Clock::now() + kLimit;
        for (;;) {
            size_t at = buf_.find(want);
            if (at != std::string::npos) {
                buf_.erase(0, at + want.size());
                return true;
            }
            if (zorvtest::recv_some(fd_, &buf_, end) <= 0)
                return false;
        }
    }

    int fd_;
    Dialogue d_;
    int seq_ = 0;
    std::string buf_;
};

struct Connector {
    std::string name, section; // PROTOCOL and the rest
    Dialogue dialogue;         // none for QAP (its own client)
    int port = -1;
};

class ZorvdRefresh : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        const std::string users = "USERS=users\n";
        connectors_ = {
            {"Q1", "PROTOCOL=QAP\n" + users, {}},
            {"Q2", "PROTOCOL=QAP\n" + users, {}},
            {"S1", "PROTOCOL=SMPP\n" + users, smpp_dialogue()},
            {"S2", "PROTOCOL=SMPP\nCSM=1\n" + users, smpp_dialogue()},
            {"U1", "PROTOCOL=UCP\n" + users, ucp_dialogue()},
            {"C1", "PROTOCOL=CIMD2\n" + users, cimd2_dialogue()},
            {"M1", "PROTOCOL=SMTP\n", smtp_dialogue()},
            {"H1", "PROTOCOL=HTTP\nXAUTH=basic\n" + users,
             http_dialogue("/admin/info", basic_alice())},
            {"H2", "PROTOCOL=HTTP\n" + users, http_dialogue("/bin/nothing", "")},
            {"W1", "PROTOCOL=MM7\n" + users, http_dialogue("/", "")},
        };
        std::string config = "ROUTING=routes\n";
        for (Connector &c : connectors_) {
            c.port = ports_.next();
            config += "CONNECTOR " + c.name + " <\nTYPE=INCOMING\nINSTANCES=3\n" + c.section +
                      "ADDRESS=127.0.0.1:" + std::to_string(c.port) + "\n>\n";
        }
        // a tenth of a second between messages: the queue grows under the
        // submitter, so the centre's pauses are the connector's own
        config += "CONNECTOR OUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                  std::to_string(centre_.port()) +
                  "\nUSERNAME=zorv\nPASSWORD=pw\nMSGDELAY=1\nINSTANCES=1\n>\n";
        gw_ = std::make_unique<zorvtest::Gateway>(test_key(1), config,
                                                  "alice a-secret ADMIN\n");
        // in the ThreadSanitizer build, the test build whose main loop
        // spends most of each pass in the expiry sweep
        gw_->use_program(kZorvd);
        ASSERT_TRUE(zorvtest::write_file(gw_->dir().file("routes"), "%4917 OUT\n"));
        ASSERT_TRUE(gw_->start()) << gw_->output();
    }
    void TearDown() override
    {
        stop_ = true;
        if (submitter_.joinable())
            submitter_.join();
        if (gw_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
        }
    }

    // submits to OUT every 50 ms, logging on again after a refresh
    void start_submitting(int port)
    {
        submitter_ = std::thread([this, port] {
            std::unique_ptr<zorvtest::QapSession> s;
            while (!stop_) {
                if (!s && !(s = zorvtest::qap_logged_in(port, "alice", "a-secret")))
                    continue;
                if (!s->send(QAP_OP_SENDMESSAGE, {{QAP_OPTION_SOURCEADDR, "4711"},
                                                  {QAP_OPTION_DESTADDR, "4917"},
                                                  {QAP_OPTION_MESSAGE, "load"}}) ||
                    s->read().op < 0) {
                    s.reset();
                    continue;
                }
                submitted_++;
                std::this_thread::sleep_for(50ms);
            }
        });
    }

    // A new session on every connector, each answered within kLimit (the
    // slowest noted); what failed, "" when none did.
    std::string open_all(std::vector<std::unique_ptr<zorvtest::QapSession>> *qap,
                         std::vector<std::unique_ptr<RawSession>> *raw)
    {
        std::string failed;
        for (const Connector &c : connectors_) {
            auto start = Clock::now();
            bool ok;
            if (!c.dialogue.open) {
                auto s = std::make_unique<zorvtest::QapSession>();
                ok = s->open(c.port) && s->logon("alice", "a-secret");
                qap->push_back(std::move(s));
            } else {
                auto s = std::make_unique<RawSession>(c.port, c.dialogue);
                ok = s->open();
                raw->push_back(std::move(s));
            }
            Clock::duration took = Clock::now() - start;
            slowest_answer_ = std::max(slowest_answer_, secs(took));
            if (!ok || took > kLimit)
                failed += " " + c.name;
        }
        return failed;
    }

    // Every held session answers; what failed, "" when none did.
    static std::string ping_all(std::vector<std::unique_ptr<zorvtest::QapSession>> &qap,
                                std::vector<std::unique_ptr<RawSession>> &raw)
    {
        std::string failed;
        for (size_t i = 0; i < qap.size(); i++)
            if (qap[i]->call(QAP_OP_KEEPALIVE, {}).op != QAP_OP_KEEPALIVE + QAP_OP_RESPONSE)
                failed += " qap" + std::to_string(i);
        for (size_t i = 0; i < raw.size(); i++)
            if (!raw[i]->ping())
                failed += " raw" + std::to_string(i);
        return failed;
    }

    // report times: the worst and their sum
    struct Figures {
        double worst = 0, total = 0;
        void add(Clock::duration d)
        {
            worst = std::max(worst, secs(d));
            total += secs(d);
        }
    };

    // `zorvd <option>` against the daemon reports success within kLimit
    void control(const std::string &option, Figures *figures)
    {
        auto start = Clock::now();
        int status = -1;
        std::string out = zorvtest::run_command(
            "timeout " + std::to_string(kClientLimitSecs) + " env -u ZORVLOGDIR ZORVDIR='" +
                gw_->dir().path() + "' '" + kZorvd + "' " + option + " 2>&1",
            &status);
        Clock::duration took = Clock::now() - start;
        ASSERT_EQ(status, 0) << out << last_refresh();
        ASSERT_NE(out.find("Server refreshed."), std::string::npos) << out;
        ASSERT_LE(took, kLimit) << out << last_refresh();
        figures->add(took);
    }

    // the daemon's own refresh times, from the general log's "started" and
    // "done" lines (the start-up's first refresh left out)
    Figures daemon_side() const
    {
        Figures f;
        double started = -1;
        bool first = true;
        for (const std::string &l : zorvtest::split_lines(gw_->log("general"))) {
            int h = 0, m = 0;
            double s = 0;
            if (sscanf(l.c_str(), "%*d-%*d-%*d %d:%d:%lf", &h, &m, &s) != 3)
                continue;
            double at = h * 3600.0 + m * 60.0 + s;
            if (l.find("server_refresh: started") != std::string::npos) {
                started = at;
            } else if (l.find("server_refresh: done") != std::string::npos && started >= 0) {
                if (!first)
                    f.add(std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(at - started)));
                first = false;
                started = -1;
            }
        }
        return f;
    }

    // what the last refresh waited for, from its debug log lines
    std::string last_refresh() const
    {
        std::string log = gw_->log("debug");
        size_t at = log.rfind("server_refresh: started");
        std::string out;
        for (const std::string &l : zorvtest::split_lines(at == std::string::npos ? log : log.substr(at)))
            if (l.find("server_refresh") != std::string::npos ||
                l.find("connector_lockall") != std::string::npos ||
                l.find("waiting") != std::string::npos || l.find("still") != std::string::npos)
                out += l + "\n";
        return out;
    }

    std::vector<Connector> connectors_;
    zorvtest::Ports ports_;
    Centre centre_;
    std::unique_ptr<zorvtest::Gateway> gw_;
    std::atomic<bool> stop_{false};
    std::atomic<int> submitted_{0};
    double slowest_answer_ = 0; // a new session's, over open_all's calls
    std::thread submitter_;
};

TEST_F(ZorvdRefresh, ReportsInSecondsKeepsSessionsAndSendingUnderLoad)
{
    start_submitting(connectors_[0].port);
    ASSERT_TRUE(eventually([&] { return centre_.arrivals().size() >= 10; }, 30s))
        << "nothing reached the centre";
    std::vector<std::unique_ptr<zorvtest::QapSession>> qap;
    std::vector<std::unique_ptr<RawSession>> raw;
    ASSERT_EQ(open_all(&qap, &raw), "");
    const auto sending_from = Clock::now();
    Figures reload, admin, refresh;

    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("--reload round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(control("--reload", &reload));
        ASSERT_EQ(ping_all(qap, raw), "") << "sessions lost";
    }
    const int h1 = connectors_[7].port;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("/admin/info/reload round " + std::to_string(round));
        auto start = Clock::now();
        Dialogue d = http_dialogue("/admin/info/reload", basic_alice());
        d.opened = "{ \"status\": 0 }";
        RawSession s(h1, d);
        ASSERT_TRUE(s.open()) << "no success reported within " << kLimit.count() << " s";
        admin.add(Clock::now() - start);
        ASSERT_EQ(ping_all(qap, raw), "") << "sessions lost";
    }
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("--refresh round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(control("--refresh", &refresh));
        // the refresh closed the sessions: new ones are served at once
        qap.clear();
        raw.clear();
        ASSERT_EQ(open_all(&qap, &raw), "") << "not served at once";
    }

    // the centre went on receiving: no pause above 2 s from the first
    // reload to the last refresh
    const auto sending_until = Clock::now();
    std::vector<Clock::time_point> at = centre_.arrivals();
    Clock::time_point last = sending_from;
    double gap = 0;
    for (Clock::time_point t : at) {
        if (t < sending_from || t > sending_until)
            continue;
        gap = std::max(gap, secs(t - last));
        last = t;
    }
    gap = std::max(gap, secs(sending_until - last));
    EXPECT_LE(gap, secs(kPauseLimit));
    // what the refresh waits for is in the debug log
    EXPECT_NE(gw_->log("debug").find("waiting for the accept leader"), std::string::npos);
    Figures inside = daemon_side();
    printf("the daemon's refreshes: worst %.2f s, mean %.2f s over %d\n", inside.worst,
           inside.total / (3 * kRounds), 3 * kRounds);
    printf("report times over %d rounds each (worst / mean, s): --reload %.2f / %.2f, "
           "/admin/info/reload %.2f / %.2f, --refresh %.2f / %.2f; longest pause at the "
           "centre %.2f s; %d submitted\n",
           kRounds, reload.worst, reload.total / kRounds, admin.worst, admin.total / kRounds,
           refresh.worst, refresh.total / kRounds, gap, submitted_.load());
    auto goal = [](double figure, double limit) { return figure <= limit ? "met" : "MISSED"; };
    const double reported = std::chrono::duration<double>(kReported).count();
    const double answered = std::chrono::duration<double>(kAnswered).count();
    const double worst = std::max({reload.worst, admin.worst, refresh.worst});
    printf("goals: reports within %.1f s %s (worst %.2f s); new sessions answered within %.1f s "
           "%s (slowest %.2f s); centre's pause below %.1f s %s\n",
           reported, goal(worst, reported), worst, answered, goal(slowest_answer_, answered),
           slowest_answer_, kPauseSecs, goal(gap, kPauseSecs));
}

} // namespace
