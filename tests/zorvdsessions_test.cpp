// The built daemon's INCOMING sessions against clients that do not behave,
// over loopback TCP, with one daemon for the suite:
// - sessions that never log in, sending their protocol's keep-alive every
//   3 s, hold every instance of their connector for 10 s and no longer, so
//   that a real client queued behind them logs in within 12 s (SMPP, also
//   with the per-session state machine, UCP, CIMD2, OIS, SMTP with AUTH
//   required); on HTTP and the MMS protocols a
//   connection whose request head is not whole within 10 s goes (with 408
//   when the head had begun); a session logged in by AUTHIP, and an SMTP
//   session without AUTH required, are still served after 15 s;
// - connections opened and closed at once give their instance back at
//   once: 500 of them and a log-in take less than 120 s (a few seconds
//   here; an instance held on to costs each about 2 s, some 1,000 s);
// - UCP and CIMD2 frames written in three pieces 1.5 s apart are read
//   whole and answered;
// - an OIS LOGIN with a wrong password is answered RESULT 1 before the
//   session ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cimd2wire.h"
#include "gateway.h"
#include "hexbytes.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "oiscentre.h"
#include "smppwire.h"
#include "testutil.h"
#include "ucpwire.h"

using namespace std::chrono_literals;
using zorvtest::cimd2_frame;
using zorvtest::Gateway;
using zorvtest::hex_upper;
using Clock = std::chrono::steady_clock;

namespace {

int test_key(int n)
{
    return 0x59000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

// (OIS passwords have 6 characters)
const char kUsers[] = "alice secret\n";
const char kAutoUsers[] = "auto u-secret AUTHIP=127.0.0.1\n";

// ---- frames as the clients write them -----------------------------------------------------

std::string smpp_bind(const std::string &user, const std::string &password)
{
    using namespace zorvtest;
    return pdu(0x9, 0, 1, cs(user) + cs(password) + cs("") + u8(0x34) + u8(0) + u8(0) + cs(""));
}

std::string smpp_submit(uint32_t seq)
{
    using namespace zorvtest;
    return pdu(0x4, 0, seq,
               cs("") + u8(0) + u8(0) + cs("4711") + u8(1) + u8(1) + cs("4917") + u8(0) + u8(0) +
                   u8(0) + cs("") + cs("") + u8(0) + u8(0) + u8(0) + u8(0) + u8(2) + "hi");
}

std::string ois_login(const std::string &user, const std::string &password)
{
    std::string pw = password.substr(0, 6);
    pw.resize(6, ' ');
    zorvtest::OisFrame f;
    f.trn = 1;
    f.op = 13;
    f.data = std::string(1, (char)user.size()) + user + pw;
    return zorvtest::ois_wire(f);
}

// ---- a raw client ---------------------------------------------------------------------

class Raw {
public:
    explicit Raw(int port) : fd_(zorvtest::socket_to(port)) {}
    ~Raw()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Raw(const Raw &) = delete;
    Raw &operator=(const Raw &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string &s)
    {
        return fd_ >= 0 && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size();
    }
    // reads until pred holds for what came (true), the peer closes or the
    // time runs out (false); what came stays in got()
    bool read_until(const std::function<bool(const std::string &)> &pred, Clock::time_point by)
    {
        while (!pred(got_)) {
            if (fd_ < 0)
                return false;
            int n = zorvtest::recv_some(fd_, &got_, by);
            if (n == 0)
                closed_ = true;
            if (n <= 0)
                return false;
        }
        return true;
    }
    // waits until the peer closes (true) or by passes (false)
    bool closed_by(Clock::time_point by)
    {
        read_until([](const std::string &) { return false; }, by);
        return closed_;
    }
    const std::string &got() const { return got_; }
    void forget() { got_.clear(); }

private:
    int fd_;
    bool closed_ = false;
    std::string got_;
};

bool has(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

// an answer to an SMPP request with command id and status
std::function<bool(const std::string &)> smpp_answer(uint32_t id, uint32_t status)
{
    return [=](const std::string &s) {
        for (size_t at = 0; at + 16 <= s.size();) {
            uint32_t len = zorvtest::get32(s, at);
            if (len < 16)
                return false;
            if (zorvtest::get32(s, at + 4) == id && zorvtest::get32(s, at + 8) == status)
                return true;
            at += len;
        }
        return false;
    };
}

// ---- the rows of the hostile clients' table --------------------------------------------------

// One protocol's row: how a session of it logs in (or asks for service)
// and what tells a real client that it was served, the keep-alive a
// hostile session sends before log-in, and whether its connector answers
// a stalled request head with 408.
struct Row {
    const char *connector;
    std::string login;
    std::function<bool(const std::string &)> served;
    std::string keepalive;
    bool http = false;
};

class ZorvdSessions : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (auto &[name, protocol, extra] : kConnectors) {
            int p = zorvtest::free_tcp_port();
            while (used(p))
                p = zorvtest::free_tcp_port();
            ports_.push_back({name, p});
            config_ += std::string("CONNECTOR ") + name + " <\nPROTOCOL=" + protocol +
                       "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(p) + "\n" + extra +
                       ">\n";
        }
        gw_ = new Gateway(test_key(1), "ROUTING=routes\n" + config_, std::string(kUsers));
        zorvtest::write_file(gw_->dir().file("autousers"), kAutoUsers);
        std::string routes;
        for (auto &[name, port] : ports_)
            if (name != "SINK")
                routes += name + " SINK\n";
        zorvtest::write_file(gw_->dir().file("routes"), routes);
        ASSERT_TRUE(gw_->start()) << gw_->output() << gw_->log("general");
    }
    static void TearDownTestSuite()
    {
        if (gw_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
        }
        delete gw_;
        gw_ = nullptr;
    }
    static bool used(int port)
    {
        for (auto &p : ports_)
            if (p.second == port)
                return true;
        return false;
    }
    static int port(const std::string &name)
    {
        for (auto &p : ports_)
            if (p.first == name)
                return p.second;
        return 0;
    }
    // whether a line of the general log names an instance of the connector
    // and holds text
    static bool logged(const std::string &connector, const std::string &text)
    {
        for (const std::string &l : zorvtest::split_lines(gw_->log("general")))
            if (has(l, "(" + connector + ",") && has(l, text))
                return true;
        return false;
    }

    struct Connector {
        const char *name, *protocol, *extra;
    };
    static const std::vector<Connector> kConnectors;
    static std::vector<std::pair<std::string, int>> ports_;
    static std::string config_;
    static Gateway *gw_;
};

const std::vector<ZorvdSessions::Connector> ZorvdSessions::kConnectors = {
    {"SMPP", "SMPP", "USERS=users\nINSTANCES=2\n"},
    {"SMPPCSM", "SMPP", "USERS=users\nINSTANCES=2\nCSM=1\n"},
    {"UCP", "UCP", "USERS=users\nINSTANCES=2\n"},
    {"CIMD2", "CIMD2", "USERS=users\nINSTANCES=2\n"},
    {"OIS", "OIS", "USERS=users\nINSTANCES=2\n"},
    {"SMTP", "SMTP", "USERS=users\nXAUTH=PLAIN\nINSTANCES=2\n"},
    {"HTTP", "HTTP", "USERS=users\nINSTANCES=2\n"},
    {"MM7", "MM7", "INSTANCES=2\n"},
    {"MM1", "MM1", "INSTANCES=2\n"},
    {"EAIF", "EAIF", "INSTANCES=2\n"},
    {"PAP", "PAP", "INSTANCES=2\n"},
    {"AUTO", "SMPP", "USERS=autousers\nINSTANCES=1\n"},
    {"MAIL", "SMTP", "INSTANCES=1\n"},
    {"CHURN_SMPP", "SMPP", "USERS=users\nINSTANCES=2\n"},
    {"CHURN_UCP", "UCP", "USERS=users\nINSTANCES=2\n"},
    {"CHURN_CIMD2", "CIMD2", "USERS=users\nINSTANCES=2\n"},
    {"CHURN_OIS", "OIS", "USERS=users\nINSTANCES=2\n"},
    {"SINK", "QAP", "INSTANCES=1\n"},
};
std::vector<std::pair<std::string, int>> ZorvdSessions::ports_;
std::string ZorvdSessions::config_;
Gateway *ZorvdSessions::gw_ = nullptr;

std::vector<Row> rows()
{
    const std::string plain = "AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n"; // \0alice\0secret
    auto http_answered = [](const std::string &s) { return has(s, "\r\n\r\n"); };
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    return {
        {"SMPP", smpp_bind("alice", "secret"), smpp_answer(0x80000009, 0),
         zorvtest::pdu(0x15, 0, 7, "")},
        // the per-session state machine's sessions
        {"SMPPCSM", smpp_bind("alice", "secret"), smpp_answer(0x80000009, 0),
         zorvtest::pdu(0x15, 0, 7, "")},
        {"UCP", zorvtest::ucp_frame(1, 'O', 60, zorvtest::ucp_login_fields("alice", "secret")),
         [](const std::string &s) { return has(s, "/R/60/A/"); },
         zorvtest::ucp_frame(2, 'O', 31, {"0", "0539"})},
        {"CIMD2", cimd2_frame(1, 1, {{10, "alice"}, {11, "secret"}}),
         [](const std::string &s) { return has(s, "\x02" "51:001\t") && !has(s, "\t900:"); },
         cimd2_frame(40, 3, {})},
        {"OIS", ois_login("alice", "secret"),
         [](const std::string &s) {
             // a LOGIN_RESP (flag 1, operation 13) with RESULT 0
             return s.size() >= 11 && s[4] == 1 && s[5] == 13 && s[10] == 0;
         },
         // OIS has no keep-alive: an operation the server refuses
         zorvtest::ois_wire({5, 0, 5, ""})},
        {"SMTP", "EHLO client\r\n" + plain, [](const std::string &s) { return has(s, "235 "); },
         "NOOP\r\n"},
        {"HTTP", get, http_answered, "G", true},
        {"MM7", get, http_answered, "G", true},
        {"MM1", get, http_answered, "G", true},
        {"EAIF", get, http_answered, "G", true},
        {"PAP", get, http_answered, "G", true},
    };
}

// What one row saw.
struct Seen {
    bool served = false;           // the real client's answer came within 12 s
    std::vector<double> closed_at; // each hostile session's end, seconds from its accept
    std::vector<std::string> got;  // what each hostile session read
    std::string client;            // what the real client read
};

// INSTANCES (2) sessions that never log in, each sending the keep-alive
// every 3 s (a byte of a request line for HTTP), then a real client queued
// behind them.
void run_row(const Row &row, int port, Seen *seen)
{
    const auto t0 = Clock::now();
    std::vector<std::unique_ptr<Raw>> hostile;
    for (int i = 0; i < 2; i++)
        hostile.push_back(std::make_unique<Raw>(port));
    seen->closed_at.assign(hostile.size(), -1);
    seen->got.assign(hostile.size(), "");
    std::vector<std::thread> threads;
    for (size_t i = 0; i < hostile.size(); i++)
        threads.emplace_back([&, i] {
            Raw &h = *hostile[i];
            // the HTTP rows: one silent session, one that begins a request
            const bool send = !row.http || i == 1;
            while (Clock::now() - t0 < 20s) {
                if (send && !h.send(row.keepalive))
                    break;
                if (h.closed_by(Clock::now() + 3s)) {
                    seen->closed_at[i] = std::chrono::duration<double>(Clock::now() - t0).count();
                    break;
                }
            }
            seen->got[i] = h.got();
        });
    std::this_thread::sleep_for(500ms);
    Raw client(port);
    client.send(row.login);
    seen->served = client.read_until(row.served, t0 + 12s);
    seen->client = client.got();
    for (auto &t : threads)
        t.join();
}

// Sessions that never log in hold their connector's instances for 10 s
// at most, whatever they send meanwhile: a real client queued behind
// them is served within 12 s of their accept, on every protocol. Meanwhile
// the connector warns that connections wait. A session logged in by its
// address (AUTHIP) and an SMTP session of a connector without AUTH are
// still served after 15 s without a log-in.
TEST_F(ZorvdSessions, SessionsThatNeverLogInHoldNoInstance)
{
    const std::vector<Row> table = rows();
    std::vector<Seen> seen(table.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < table.size(); i++)
        threads.emplace_back(run_row, std::cref(table[i]), port(table[i].connector), &seen[i]);
    // an AUTHIP session that sends no bind: a submit_sm after 15 s is taken
    bool authip_served = false, mail_served = false;
    std::string authip_got, mail_got;
    threads.emplace_back([&] {
        Raw c(port("AUTO"));
        std::this_thread::sleep_for(15s);
        c.send(smpp_submit(2));
        authip_served = c.read_until(smpp_answer(0x80000004, 0), Clock::now() + 10s);
        authip_got = hex_upper(c.got());
    });
    // SMTP without AUTH required: 15 s between EHLO and MAIL are allowed
    threads.emplace_back([&] {
        Raw c(port("MAIL"));
        c.send("EHLO client\r\n");
        c.read_until([](const std::string &s) { return has(s, "250 "); }, Clock::now() + 10s);
        std::this_thread::sleep_for(15s);
        c.forget();
        c.send("MAIL FROM:<a@b.example>\r\n");
        mail_served = c.read_until([](const std::string &s) { return has(s, "250 ok"); },
                                   Clock::now() + 10s);
        mail_got = c.got();
    });
    for (auto &t : threads)
        t.join();

    for (size_t i = 0; i < table.size(); i++) {
        const Row &row = table[i];
        SCOPED_TRACE(row.connector);
        EXPECT_TRUE(seen[i].served) << "the client read: " << hex_upper(seen[i].client);
        for (size_t h = 0; h < seen[i].closed_at.size(); h++) {
            EXPECT_GE(seen[i].closed_at[h], 9.5) << h;
            EXPECT_LE(seen[i].closed_at[h], 12.0) << h;
        }
        if (row.http) {
            // the idle session is closed silently, the one that began a
            // request is told
            EXPECT_EQ(seen[i].got[0], "");
            EXPECT_TRUE(has(seen[i].got[1], "HTTP/1.1 408 ")) << seen[i].got[1];
        } else {
            EXPECT_TRUE(
                logged(row.connector, "not logged in within 10 seconds of the connection, closed"));
        }
        EXPECT_TRUE(logged(row.connector, std::string("every one of the 2 instances of connector ") +
                                              row.connector + " serves a session, connections wait"));
    }
    EXPECT_TRUE(authip_served) << authip_got;
    EXPECT_TRUE(mail_served) << mail_got;
}

// A client that connects and closes at once gives its instance back at
// once: 500 such connections, then a log-in answered, on each
// message-centre protocol. An instance held on after its client went
// costs each connection about 2 s (some 1,000 s for the 500); a loaded
// machine takes a few seconds more than a quiet one, never 120.
TEST_F(ZorvdSessions, ConnectionsClosedAtOnceFreeTheirInstanceAtOnce)
{
    const std::vector<Row> table = rows();
    const auto limit = 120s;
    for (const char *name : {"SMPP", "UCP", "CIMD2", "OIS"}) {
        SCOPED_TRACE(name);
        const Row *row = nullptr;
        for (const Row &r : table)
            if (std::string(r.connector) == name)
                row = &r;
        ASSERT_TRUE(row);
        const int p = port(std::string("CHURN_") + name);
        const auto t0 = Clock::now();
        int opened = 0;
        // (the limit ends the connections too: with instances held on to,
        // the listener's backlog fills and connecting waits)
        for (int i = 0; i < 500 && Clock::now() - t0 < limit; i++) {
            int fd = zorvtest::socket_to(p);
            if (fd >= 0) {
                opened++;
                close(fd);
            }
        }
        EXPECT_EQ(opened, 500);
        Raw client(p);
        client.send(row->login);
        const bool served = client.read_until(row->served, t0 + limit);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        printf("%s: %d connections opened and closed and a log-in answered in %.2f s\n", name,
               opened, took);
        EXPECT_TRUE(served) << hex_upper(client.got()) << " after " << took << " s";
    }
}

// UCP and CIMD2 frames that arrive in three pieces 1.5 s apart are read
// whole: the log-in and the submission after it are both answered.
TEST_F(ZorvdSessions, FramesInPiecesAreReadWhole)
{
    struct Case {
        const char *connector;
        std::string login, submit;
        std::function<bool(const std::string &)> logged_in, submitted;
    };
    const std::vector<Case> cases = {
        {"UCP", zorvtest::ucp_frame(1, 'O', 60, zorvtest::ucp_login_fields("alice", "secret")),
         zorvtest::ucp_frame(2, 'O', 51, zorvtest::ucp_text_fields("4917", "4711", "hi")),
         [](const std::string &s) { return has(s, "/R/60/A/"); },
         [](const std::string &s) { return has(s, "/R/51/A/"); }},
        {"CIMD2", cimd2_frame(1, 1, {{10, "alice"}, {11, "secret"}}),
         cimd2_frame(3, 3, {{21, "4917"}, {23, "4711"}, {33, "hi"}}),
         [](const std::string &s) { return has(s, "\x02" "51:001\t") && !has(s, "\t900:"); },
         [](const std::string &s) { return has(s, "\x02" "53:003\t") && !has(s, "\t900:"); }},
    };
    std::vector<std::string> got(cases.size());
    std::vector<int> answered(cases.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); i++)
        threads.emplace_back([&, i] {
            const Case &c = cases[i];
            Raw client(port(c.connector));
            for (const auto &[frame, done] : {std::pair{c.login, c.logged_in},
                                              std::pair{c.submit, c.submitted}}) {
                const size_t third = frame.size() / 3;
                for (size_t at = 0; at < frame.size(); at += third) {
                    client.send(frame.substr(at, std::min(third, frame.size() - at)));
                    std::this_thread::sleep_for(1500ms);
                }
                if (!client.read_until(done, Clock::now() + 5s))
                    break;
                answered[i]++;
            }
            got[i] = client.got();
        });
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(answered[i], 2) << cases[i].connector << ": " << hex_upper(got[i]);
}

// A LOGIN with a wrong password is answered (RESULT 1) before the OIS
// session ends.
TEST_F(ZorvdSessions, RefusedOisLoginIsAnsweredBeforeTheSessionEnds)
{
    Raw client(port("OIS"));
    ASSERT_TRUE(client.send(ois_login("alice", "wrong!")));
    EXPECT_TRUE(client.read_until(
        [](const std::string &s) { return s.size() >= 11 && s[4] == 1 && s[5] == 13; },
        Clock::now() + 5s))
        << hex_upper(client.got());
    ASSERT_GE(client.got().size(), 11u);
    EXPECT_EQ(client.got()[10], 1) << hex_upper(client.got());
    EXPECT_TRUE(client.closed_by(Clock::now() + 10s));
}

} // namespace
