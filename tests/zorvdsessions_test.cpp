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
// - so do sessions that write their log-in one byte every 3 s, or its
//   first byte and then nothing: a frame or line begun before log-in has
//   no time beyond the log-in deadline (SMPP, UCP, CIMD2, OIS, SMTP);
// - one address holds at most half of a connector's instances in sessions
//   that have not logged in: 200 idle connections from 127.0.0.2 leave a
//   client from 127.0.0.1 served within 10 s every time (SMTP's are told
//   421), while a platform's binds opened at once from one address, also
//   when written 3 s after their connects (those over the share wait for
//   the earlier binds), and the sessions of an AUTHIP address, are all
//   served; a real client behind the same address as 4 silent sockets is
//   served within 12 s of each connect;
// - connections opened and closed at once give their instance back at
//   once: 500 of them and a log-in take less than 120 s (a few seconds
//   here; an instance held on to costs each about 2 s, some 1,000 s);
// - UCP and CIMD2 frames written in three pieces 1.5 s apart are read
//   whole and answered;
// - an OIS LOGIN with a wrong password is answered RESULT 1 before the
//   session ends, and every other operation before log-in RESULT 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
// an AUTHIP account that one session at a time may have
const char kLimitedAutoUsers[] = "auto u-secret AUTHIP=127.0.0.3 MAXSESSIONS=1\nalice secret\n";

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
    // from another loopback address when from is given
    explicit Raw(int port, const char *from = nullptr)
        : fd_(from ? zorvtest::socket_from(from, port, std::chrono::seconds(10))
                   : zorvtest::socket_to(port))
    {
    }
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

// What a hostile session sends before log-in: its protocol's keep-alive
// every 3 s; its log-in one byte every 3 s; or the beginning of its log-in
// (its first byte, or the row's begun) and then nothing.
enum class Hostile { keepalive, slow, mute };

// One protocol's row: how a session of it logs in (or asks for service)
// and what tells a real client that it was served, the keep-alive a
// hostile session sends before log-in, whether its connector answers a
// stalled request head with 408, what its hostile sessions do, and
// whether their end is the log-in deadline's (logged at INFO).
struct Row {
    std::string connector;
    std::string login;
    std::function<bool(const std::string &)> served;
    std::string keepalive;
    bool http = false;
    Hostile hostile = Hostile::keepalive;
    bool deadline_logged = true;
    std::string begun;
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
        zorvtest::write_file(gw_->dir().file("limitedauto"), kLimitedAutoUsers);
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

    // a connector, beside a flood of idle connections, and how its client
    // is served
    struct TryCase {
        const char *connector;
        std::function<bool(Raw &, Clock::time_point)> serve;
    };
    struct TryResult {
        std::vector<double> tries; // seconds each took, -1: not served in time
        std::string heard;         // what the flood's connections read
        std::string first;         // what the first failed try read
    };
    // For each case in turn, starts on threads the flood of n connections
    // from flood_from until t0 + flood_for, and the client from try_from
    // served until t0 + try_for, each try within `within`; what they saw
    // goes to the case's result (results holds one for each case)
    static void start_tries(const std::vector<TryCase> &cases, std::vector<TryResult> *results,
                            std::vector<std::thread> *threads, Clock::time_point t0,
                            const char *flood_from, int n, Clock::duration flood_for,
                            const char *try_from, Clock::duration try_for,
                            Clock::duration within);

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
    {"SMPP_SLOW", "SMPP", "USERS=users\nINSTANCES=2\n"},
    {"SMPP_MUTE", "SMPP", "USERS=users\nINSTANCES=2\n"},
    {"UCP_SLOW", "UCP", "USERS=users\nINSTANCES=2\n"},
    {"UCP_MUTE", "UCP", "USERS=users\nINSTANCES=2\n"},
    {"CIMD2_SLOW", "CIMD2", "USERS=users\nINSTANCES=2\n"},
    {"CIMD2_MUTE", "CIMD2", "USERS=users\nINSTANCES=2\n"},
    {"OIS_SLOW", "OIS", "USERS=users\nINSTANCES=2\n"},
    {"OIS_MUTE", "OIS", "USERS=users\nINSTANCES=2\n"},
    {"SMTP_SLOW", "SMTP", "USERS=users\nXAUTH=PLAIN\nINSTANCES=2\n"},
    {"SMTP_MUTE", "SMTP", "USERS=users\nXAUTH=PLAIN\nINSTANCES=2\n"},
    {"SMTP_AUTH", "SMTP", "USERS=users\nXAUTH=LOGIN\nINSTANCES=2\n"},
    {"FLOOD_SMPP", "SMPP", "USERS=users\nINSTANCES=4\n"},
    {"FLOOD_SMTP", "SMTP",
     "USERS=users\nXAUTH=PLAIN\nINSTANCES=4\nREGEXP_DESTADDR_IN=s/@x\\.test//\n"},
    {"PLATFORM", "SMPP", "USERS=users\nINSTANCES=4\n"},
    {"AUTHIP4", "SMPP", "USERS=limitedauto\nINSTANCES=4\n"},
    {"SLOWBIND8", "SMPP", "USERS=users\nINSTANCES=8\n"},
    {"SLOWBIND4", "SMPP", "USERS=users\nINSTANCES=4\n"},
    {"NEIGHBOUR_SMPP", "SMPP", "USERS=users\nINSTANCES=8\n"},
    {"WAITED_SMPP", "SMPP", "USERS=users\nINSTANCES=4\n"},
    {"WAITED_QAP", "QAP", "USERS=users\nINSTANCES=4\n"},
    {"NEIGHBOUR_SMTP", "SMTP",
     "USERS=users\nXAUTH=PLAIN\nINSTANCES=8\nREGEXP_DESTADDR_IN=s/@x\\.test//\n"},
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
    std::vector<Row> table = {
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
    // the log-in written slowly, or begun and left, on each protocol that
    // logs in by a frame or a command line; SMPP ends a session whose
    // PDU header stalls for a second on its own
    const std::vector<std::pair<const char *, Hostile>> kinds = {{"_SLOW", Hostile::slow},
                                                                 {"_MUTE", Hostile::mute}};
    std::vector<Row> more;
    for (const Row &r : table) {
        const std::string name = r.connector;
        if (name != "SMPP" && name != "UCP" && name != "CIMD2" && name != "OIS" && name != "SMTP")
            continue;
        for (const auto &[suffix, hostile] : kinds) {
            Row row = r;
            row.hostile = hostile;
            row.deadline_logged = name != "SMPP";
            row.connector = name + suffix;
            more.push_back(row);
        }
    }
    table.insert(table.end(), more.begin(), more.end());
    // SMTP's AUTH LOGIN begun and its exchange left unanswered
    Row exchange;
    exchange.connector = "SMTP_AUTH";
    exchange.login = "EHLO client\r\nAUTH LOGIN\r\nYWxpY2U=\r\nc2VjcmV0\r\n"; // alice, secret
    exchange.served = [](const std::string &s) { return has(s, "235 "); };
    exchange.hostile = Hostile::mute;
    exchange.begun = "EHLO client\r\nAUTH LOGIN\r\n";
    table.push_back(exchange);
    return table;
}

// What one row saw.
struct Seen {
    bool served = false;           // the real client's answer came in time
    std::vector<double> closed_at; // each hostile session's end, seconds from its accept
    std::vector<std::string> got;  // what each hostile session read
    std::string client;            // what the real client read
};

// INSTANCES (2) hostile sessions that never log in, each from an address
// of its own (one address holds at most half of the instances before
// log-in), then a real client from 127.0.0.1 queued behind them. A row of
// keep-alives is served within 12 s; a row of slow or stalled log-ins,
// which today's fault kept for 30 s and more, within 20 s.
void run_row(const Row &row, int port, Seen *seen)
{
    const auto t0 = Clock::now();
    const char *from[] = {"127.0.0.2", "127.0.0.3"};
    std::vector<std::unique_ptr<Raw>> hostile;
    for (const char *address : from)
        hostile.push_back(std::make_unique<Raw>(port, address));
    seen->closed_at.assign(hostile.size(), -1);
    seen->got.assign(hostile.size(), "");
    std::vector<std::thread> threads;
    for (size_t i = 0; i < hostile.size(); i++)
        threads.emplace_back([&, i] {
            Raw &h = *hostile[i];
            auto closed = [&](Clock::time_point by) {
                if (!h.closed_by(by))
                    return false;
                seen->closed_at[i] = std::chrono::duration<double>(Clock::now() - t0).count();
                return true;
            };
            switch (row.hostile) {
            case Hostile::keepalive: {
                // the HTTP rows: one silent session, one that begins a request
                const bool send = !row.http || i == 1;
                while (Clock::now() - t0 < 20s) {
                    if (send && !h.send(row.keepalive))
                        break;
                    if (closed(Clock::now() + 3s))
                        break;
                }
                break;
            }
            case Hostile::slow:
                for (size_t k = 0; k < row.login.size() && Clock::now() - t0 < 25s; k++)
                    if (!h.send(row.login.substr(k, 1)) || closed(Clock::now() + 3s))
                        break;
                break;
            case Hostile::mute:
                h.send(row.begun.empty() ? row.login.substr(0, 1) : row.begun);
                closed(t0 + 25s);
                break;
            }
            seen->got[i] = h.got();
        });
    std::this_thread::sleep_for(500ms);
    Raw client(port);
    client.send(row.login);
    seen->served =
        client.read_until(row.served, t0 + (row.hostile == Hostile::keepalive ? 12s : 20s));
    seen->client = client.got();
    for (auto &t : threads)
        t.join();
}

// Sessions that never log in hold their connector's instances for 10 s
// at most, whatever they send meanwhile: a real client queued behind
// them is served within 12 s of their accept, on every protocol. Meanwhile
// the connector warns that connections wait. A log-in written one byte
// every 3 s, or begun and left, holds its instance no longer (within 20 s,
// where the frame's own time kept it 30 s and more). A session logged in
// by its address (AUTHIP) and an SMTP session of a connector without AUTH
// are still served after 15 s without a log-in.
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
        const bool keepalive = row.hostile == Hostile::keepalive;
        for (size_t h = 0; h < seen[i].closed_at.size(); h++) {
            if (keepalive) {
                EXPECT_GE(seen[i].closed_at[h], 9.5) << h;
                EXPECT_LE(seen[i].closed_at[h], 12.0) << h;
            } else {
                EXPECT_GT(seen[i].closed_at[h], 0) << h << " still open after 25 s";
                EXPECT_LE(seen[i].closed_at[h], 20.0) << h;
            }
            // an SMTP client is told before the close
            if (!keepalive && has(row.connector, "SMTP")) {
                EXPECT_TRUE(has(seen[i].got[h], "421 ")) << seen[i].got[h];
                EXPECT_FALSE(has(seen[i].got[h], "535 ")) << seen[i].got[h];
            }
        }
        if (row.http) {
            // the idle session is closed silently, the one that began a
            // request is told
            EXPECT_EQ(seen[i].got[0], "");
            EXPECT_TRUE(has(seen[i].got[1], "HTTP/1.1 408 ")) << seen[i].got[1];
        } else if (row.deadline_logged) {
            EXPECT_TRUE(
                logged(row.connector, "not logged in within 10 seconds of the connection, closed"));
        }
        if (keepalive) {
            EXPECT_TRUE(logged(row.connector, "every one of the 2 instances of connector " +
                                                  row.connector +
                                                  " serves a session, connections wait"));
        }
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
        // (from an address of their own: the client's address has no
        // sessions waiting for their log-in that would count against it;
        // the limit ends the connections too: with instances held on to,
        // the listener's backlog fills and connecting waits)
        for (int i = 0; i < 500 && Clock::now() - t0 < limit; i++) {
            int fd = zorvtest::socket_from("127.0.0.2", p, 10s);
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

// ---- one address's share of the instances ----------------------------------------------------

// A client that logs in and sends one message by: SMPP's bind and
// submit_sm answered, or SMTP's AUTH and a mail taken.
bool smpp_serve(Raw &c, Clock::time_point by)
{
    return c.send(smpp_bind("alice", "secret")) && c.read_until(smpp_answer(0x80000009, 0), by) &&
           c.send(smpp_submit(2)) && c.read_until(smpp_answer(0x80000004, 0), by);
}

bool smtp_serve(Raw &c, Clock::time_point by)
{
    auto line = [&](const char *what) {
        return [what](const std::string &s) { return has(s, what); };
    };
    return c.read_until(line("220 "), by) &&
           c.send("EHLO client\r\nAUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n") &&
           c.read_until(line("235 "), by) &&
           c.send("MAIL FROM:<a@b.example>\r\nRCPT TO:<4917@x.test>\r\nDATA\r\n") &&
           c.read_until(line("354 "), by) && c.send("Subject: hi\r\n\r\nhi\r\n.\r\n") &&
           c.read_until(line("250 Message accepted"), by);
}

// Keeps n connections from one address to a port open and idle until by,
// opening a new one in place of each the daemon closes (every 250 ms);
// what the closed ones read goes to *heard.
void flood(int port, const char *from, int n, Clock::time_point by, std::string *heard)
{
    std::vector<int> fds((size_t)n, -1);
    while (Clock::now() < by) {
        for (int &fd : fds) {
            if (fd >= 0) {
                char b[256];
                ssize_t r = recv(fd, b, sizeof b, MSG_DONTWAIT);
                if (r > 0)
                    heard->append(b, (size_t)r);
                if (r > 0 || (r < 0 && (errno == EAGAIN || errno == ENOTCONN)))
                    continue;
                close(fd);
            }
            fd = zorvtest::socket_from(from, port, 0ms);
        }
        std::this_thread::sleep_for(250ms);
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

// A client from the address from that is served by serve (it logs in and
// sends a message) again and again, a second between tries, from 0.5 s
// after t0 until a try would begin after t0 + until: the seconds each try
// took, -1 for one not served within `within` of its connect. What the
// first try not served read goes to *first.
std::vector<double> tries_in_turn(int port, const char *from,
                                  const std::function<bool(Raw &, Clock::time_point)> &serve,
                                  Clock::time_point t0, Clock::duration until,
                                  Clock::duration within, std::string *first)
{
    std::vector<double> tries;
    std::this_thread::sleep_for(500ms);
    while (Clock::now() < t0 + until) {
        const auto start = Clock::now();
        Raw c(port, from);
        const bool ok = c.ok() && serve(c, start + within);
        tries.push_back(ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1);
        if (!ok && first->empty())
            *first = "try " + std::to_string(tries.size()) + " read: " + hex_upper(c.got());
        std::this_thread::sleep_for(1s);
    }
    return tries;
}

void ZorvdSessions::start_tries(const std::vector<TryCase> &cases, std::vector<TryResult> *results,
                                std::vector<std::thread> *threads, Clock::time_point t0,
                                const char *flood_from, int n, Clock::duration flood_for,
                                const char *try_from, Clock::duration try_for,
                                Clock::duration within)
{
    for (size_t i = 0; i < cases.size(); i++) {
        const int p = port(cases[i].connector);
        TryResult *r = &(*results)[i];
        threads->emplace_back(flood, p, flood_from, n, t0 + flood_for, &r->heard);
        threads->emplace_back([&serve = cases[i].serve, r, p, try_from, t0, try_for, within] {
            r->tries = tries_in_turn(p, try_from, serve, t0, try_for, within, &r->first);
        });
    }
}

// 200 idle connections from 127.0.0.2, kept up for 24 s, hold at most half
// of a connector's 4 instances: the other half drain the listen queue, and
// a client from 127.0.0.1 that logs in and sends a message, again and
// again, is served within 10 s every time (where the flood filled the
// queue and no try was). The connections over the share are closed at
// once, told so on SMTP; the connector warns once, naming the address.
TEST_F(ZorvdSessions, IdleConnectionsFromOneAddressHoldHalfTheInstances)
{
    const std::vector<TryCase> cases = {{"FLOOD_SMPP", smpp_serve}, {"FLOOD_SMTP", smtp_serve}};
    std::vector<TryResult> results(cases.size());
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    // tries not served within 10 s fail
    start_tries(cases, &results, &threads, t0, "127.0.0.2", 200, 24s, "127.0.0.1", 14s, 10s);
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].connector);
        const TryResult &r = results[i];
        EXPECT_GE(r.tries.size(), 4u);
        for (size_t k = 0; k < r.tries.size(); k++)
            EXPECT_GE(r.tries[k], 0) << "try " << k << "; " << r.first;
        int warnings = 0;
        for (const std::string &l : zorvtest::split_lines(gw_->log("general")))
            if (has(l, std::string("(") + cases[i].connector + ",") &&
                has(l, "127.0.0.2 holds ") &&
                has(l, " sessions of connector " + std::string(cases[i].connector) +
                           " that have not logged in"))
                warnings++;
        EXPECT_EQ(warnings, 1);
    }
    EXPECT_TRUE(has(results[1].heard, "421 Too many connections from your address"))
        << results[1].heard;
}

// A platform behind one address opens as many connections at once as the
// connector has instances and writes each bind 3 s after its connect: the
// connections over the address's share wait for the earlier binds, and
// every one is bound (where those over the share were closed unanswered
// after 2 s), on 8 instances and on 4.
TEST_F(ZorvdSessions, APlatformsSlowBindsAreAllServed)
{
    const std::vector<std::pair<const char *, int>> cases = {{"SLOWBIND8", 8}, {"SLOWBIND4", 4}};
    std::vector<std::vector<std::string>> got(cases.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); i++)
        threads.emplace_back([&, i] {
            const auto &[connector, n] = cases[i];
            std::vector<std::unique_ptr<Raw>> binds;
            for (int k = 0; k < n; k++)
                binds.push_back(std::make_unique<Raw>(port(connector), "127.0.0.4"));
            std::this_thread::sleep_for(3s);
            for (auto &b : binds)
                b->send(smpp_bind("alice", "secret"));
            for (auto &b : binds) {
                const bool bound = b->read_until(smpp_answer(0x80000009, 0), Clock::now() + 10s);
                got[i].push_back(bound ? "bound" : "not bound: " + hex_upper(b->got()));
            }
        });
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < cases.size(); i++)
        for (size_t k = 0; k < got[i].size(); k++)
            EXPECT_EQ(got[i][k], "bound") << cases[i].first << " connection " << k;
}

// A real client behind the same address as 4 silent sockets (opened again
// whenever the daemon closes one), which hold that address's share of a
// connector of 8 instances: each of its tries, one after the other, is
// served within 12 s of its connect, once the sockets before it reach
// their log-in deadline (where it was closed after 2 s and then at once
// for a minute). Meanwhile, of 3 idle connections from one address on an
// SMPP and a management connector of 4 instances, the one that waited for
// the other two is closed within 18 s of its connect too: its connection's
// 10 s ran out while it waited, it has 5 more from being taken (not 10
// more, which held its instance over 20 s).
TEST_F(ZorvdSessions, ANeighbourOfSilentSocketsIsServedAtTheirDeadline)
{
    const std::vector<TryCase> cases = {{"NEIGHBOUR_SMPP", smpp_serve},
                                        {"NEIGHBOUR_SMTP", smtp_serve}};
    std::vector<TryResult> results(cases.size());
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    // the silent sockets are the flood; tries not served within 12 s fail
    start_tries(cases, &results, &threads, t0, "127.0.0.5", 4, 22s, "127.0.0.5", 12s, 12s);
    const std::vector<const char *> waited = {"WAITED_SMPP", "WAITED_QAP"};
    std::vector<std::vector<double>> idle_closed(waited.size(), std::vector<double>(3, -1));
    for (size_t i = 0; i < waited.size(); i++)
        threads.emplace_back([&, i] {
            std::vector<std::unique_ptr<Raw>> idle;
            for (int k = 0; k < 3; k++)
                idle.push_back(std::make_unique<Raw>(port(waited[i]), "127.0.0.6"));
            for (int k = 0; k < 3; k++)
                if (idle[k]->closed_by(t0 + 22s))
                    idle_closed[i][k] = std::chrono::duration<double>(Clock::now() - t0).count();
        });
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < waited.size(); i++) {
        const std::vector<double> &c = idle_closed[i];
        printf("%s: idle connections closed after %.1f s, %.1f s, %.1f s\n", waited[i], c[0],
               c[1], c[2]);
        for (size_t k = 0; k < c.size(); k++) {
            EXPECT_GT(c[k], 0) << waited[i] << " idle connection " << k << " open after 22 s";
            EXPECT_LE(c[k], 18.0) << waited[i] << " idle connection " << k;
        }
    }
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].connector);
        const TryResult &r = results[i];
        std::string took;
        for (double t : r.tries)
            took += t < 0 ? " not" : " " + std::to_string(t).substr(0, 4) + " s";
        printf("%s: tries served after%s\n", cases[i].connector, took.c_str());
        EXPECT_GE(r.tries.size(), 2u);
        EXPECT_EQ(std::count(r.tries.begin(), r.tries.end(), -1.0), 0) << r.first;
    }
}

// Before its log-in, an OIS client's operations are each answered under
// their own operation and trn with RESULT 1 (where all but the
// submissions were answered without a RESULT to wait for); the LOGIN
// after them is taken, and so is a SUBMITSM then.
TEST_F(ZorvdSessions, OisOperationsBeforeLogInAreRefused)
{
    const std::string submit =
        zorvtest::OisSubmit{.dest = "4917", .source = "4711", .smerefno = 7}.data();
    const int fd = zorvtest::socket_to(port("OIS"));
    ASSERT_GE(fd, 0);
    // SUBMITSM, STATUSREPORT, ENQUIRESM, EXTSUBMITSM, an unknown one
    const std::vector<std::pair<int, std::string>> before = {
        {0, submit}, {4, ""}, {5, ""}, {15, submit}, {200, "xyz"}};
    uint32_t trn = 1;
    for (const auto &[op, data] : before) {
        SCOPED_TRACE(op);
        ASSERT_TRUE(zorvtest::send_all(fd, zorvtest::ois_wire({trn, 0, op, data})));
        zorvtest::OisFrame a;
        ASSERT_TRUE(zorvtest::ois_read_frame(fd, &a, 5000));
        EXPECT_EQ(a.trn, trn);
        EXPECT_EQ(a.result, 1);
        EXPECT_EQ(a.op, op);
        EXPECT_EQ(hex_upper(a.data), "01");
        trn++;
    }
    ASSERT_TRUE(zorvtest::send_all(fd, ois_login("alice", "secret")));
    zorvtest::OisFrame a;
    ASSERT_TRUE(zorvtest::ois_read_frame(fd, &a, 5000));
    EXPECT_EQ(a.op, 13);
    EXPECT_EQ(hex_upper(a.data), "00");
    ASSERT_TRUE(zorvtest::send_all(fd, zorvtest::ois_wire({trn, 0, 0, submit})));
    ASSERT_TRUE(zorvtest::ois_read_frame(fd, &a, 5000));
    EXPECT_EQ(a.op, 0);
    ASSERT_FALSE(a.data.empty());
    EXPECT_EQ(a.data[0], 0) << hex_upper(a.data);
    close(fd);
}

// Sessions that have logged in, and those of an AUTHIP address, are not
// counted against their address: a platform's four binds opened at once
// from one address are all served on a connector of 4 instances, and so
// is a bind from an AUTHIP address that already holds two sessions not
// logged in (its account's one session taken by a third).
TEST_F(ZorvdSessions, LoggedInAndAuthipSessionsAreNotCounted)
{
    std::vector<std::unique_ptr<Raw>> platform;
    for (int i = 0; i < 4; i++)
        platform.push_back(std::make_unique<Raw>(port("PLATFORM"), "127.0.0.1"));
    for (auto &c : platform)
        ASSERT_TRUE(c->send(smpp_bind("alice", "secret")));
    for (size_t i = 0; i < platform.size(); i++)
        EXPECT_TRUE(platform[i]->read_until(smpp_answer(0x80000009, 0), Clock::now() + 10s))
            << i << ": " << hex_upper(platform[i]->got());

    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 3; i++)
        idle.push_back(std::make_unique<Raw>(port("AUTHIP4"), "127.0.0.3"));
    std::this_thread::sleep_for(500ms);
    Raw c(port("AUTHIP4"), "127.0.0.3");
    ASSERT_TRUE(c.send(smpp_bind("alice", "secret")));
    EXPECT_TRUE(c.read_until(smpp_answer(0x80000009, 0), Clock::now() + 10s))
        << hex_upper(c.got());
}

} // namespace
