// Faults an operator meets on a first day, in words where the operator
// looks, with the built daemon on loopback:
// - a centre that refuses the log-in (SMPP, UCP, CIMD2) gives one WARNING
//   in the general log with the connector, the centre's address and the
//   refusal in words, however often it refuses within a minute;
// - a listener that cannot bind is named with its address and the error's
//   text in the general log, and on the terminal at start, which succeeds;
// - a centre or a system database that does not listen is named with the
//   error's words beside its number: in the general log for the centre, on
//   the terminal (where the start fails) for the database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "cimd2wire.h"
#include "gateway.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "smppwire.h"
#include "testutil.h"
#include "ucpwire.h"

using namespace std::chrono_literals;
using zorvtest::Gateway;

namespace {

int test_key(int n)
{
    return 0x5A000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

// A centre that answers every log-in with a refusal: answer(fd) reads the
// log-in from a new connection and writes the refusal; false ends that
// connection at once.
class RefusingCentre {
public:
    explicit RefusingCentre(std::function<bool(int)> answer) : answer_(std::move(answer))
    {
        fd_ = zorvtest::listen_loopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~RefusingCentre()
    {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }
    int refused() const { return refused_.load(); }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            if (answer_(c))
                refused_++;
            // the gateway closes after the refusal
            char buf[256];
            pollfd q{c, POLLIN, 0};
            for (int i = 0; i < 50 && !stop_ && poll(&q, 1, 100) >= 0; i++)
                if ((q.revents & POLLIN) && recv(c, buf, sizeof buf, 0) <= 0)
                    break;
            close(c);
        }
    }
    std::function<bool(int)> answer_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
    std::thread thread_;
};

bool smpp_refuse(int fd)
{
    zorvtest::WirePdu p;
    if (!zorvtest::read_pdu(fd, &p, 10s))
        return false;
    return zorvtest::send_all(fd, zorvtest::pdu(p.id | 0x80000000u, 0x0E, p.seq, zorvtest::cs("")));
}

bool ucp_refuse(int fd)
{
    zorvtest::UcpFrame f;
    if (!zorvtest::read_ucp_frame(fd, &f, 10s))
        return false;
    return zorvtest::send_all(fd, zorvtest::ucp_frame(f.trn, 'R', f.ot, {"N", "07", ""}));
}

bool cimd2_refuse(int fd)
{
    std::string in;
    char c;
    while (in.find('\x03') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 || recv(fd, &c, 1, 0) != 1)
            return false;
        in += c;
    }
    size_t stx = in.find('\x02');
    if (stx == std::string::npos || in.size() < stx + 7)
        return false;
    int trn = std::atoi(in.substr(stx + 4, 3).c_str());
    return zorvtest::send_all(fd, zorvtest::cimd2_frame(51, trn, {{900, "100"}}));
}

} // namespace

TEST(ZorvdFaults, CentresLoginRefusalInWordsOnceAMinute)
{
    RefusingCentre smpp(smpp_refuse), ucp(ucp_refuse), cimd2(cimd2_refuse);
    struct {
        const char *name, *protocol;
        const RefusingCentre *centre;
        const char *words;
    } rows[] = {
        {"SMSCSMPP", "SMPP", &smpp, "invalid password (ESME_RINVPASWD 0x0E)"},
        {"SMSCUCP", "UCP", &ucp, "authentication failure (UCP error 07)"},
        {"SMSCCIMD", "CIMD2", &cimd2, "invalid login (CIMD2 error 100)"},
    };
    std::string config;
    for (const auto &r : rows)
        config += std::string("CONNECTOR ") + r.name + " <\nPROTOCOL=" + r.protocol +
                  "\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + std::to_string(r.centre->port()) +
                  "\nINSTANCES=1\nSTATIC=1\nUSERNAME=zorv\nPASSWORD=wrong\nRETRYTIME=1\n"
                  "MAXFAILEDCONNECTS=0\n>\n";
    Gateway gw(test_key(1), config);
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");
    // a second refusal within the minute adds no line
    for (const auto &r : rows)
        EXPECT_TRUE(zorvtest::eventually([&] { return r.centre->refused() >= 3; }, 60s))
            << r.name << "\n" << gw.log(std::string("connector.") + r.name);
    const std::string general = gw.log("general");
    for (const auto &r : rows) {
        const std::string line = std::string("WARNING  connector_log_login_refused: connector ") +
                                 r.name + ": the centre at 127.0.0.1:" +
                                 std::to_string(r.centre->port()) + " refused the log-in: " +
                                 r.words;
        EXPECT_EQ(zorvtest::count_matching(general, line), 1) << line << "\n" << general;
    }
    EXPECT_EQ(gw.stop(), 0);
}

// A listener that cannot bind names its address and the error's text in
// the general log; the start still succeeds, and the connectors that could
// not listen are printed on the terminal.
TEST(ZorvdFaults, ListenerThatCannotBindIsNamedAtStart)
{
    int port = 0;
    const int taken = zorvtest::listen_loopback(&port);
    ASSERT_GE(taken, 0);
    int free_port = 0;
    const int probe = zorvtest::listen_loopback(&free_port);
    ASSERT_GE(probe, 0);
    close(probe);
    Gateway gw(test_key(2), "CONNECTOR BUSY <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                                std::to_string(port) +
                                "\nINSTANCES=1\n>\nCONNECTOR FREE <\nPROTOCOL=SMPP\nTYPE=INCOMING\n"
                                "ADDRESS=127.0.0.1:" +
                                std::to_string(free_port) + "\nINSTANCES=1\n>\n");
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");
    const std::string p = std::to_string(port);
    EXPECT_NE(gw.log("general").find("bind failed for [127.0.0.1]:" + p +
                                     " errno=98 (Address already in use)"),
              std::string::npos)
        << gw.log("general");
    EXPECT_TRUE(zorvtest::eventually([&] {
        return gw.output().find("Connector BUSY could not listen on 127.0.0.1:" + p +
                                ": Address already in use\n") != std::string::npos;
    }, 20s)) << gw.output();
    EXPECT_EQ(gw.output().find("Connector FREE"), std::string::npos) << gw.output();
    EXPECT_EQ(gw.stop(), 0);
    close(taken);
}

// A centre that is not listening: the general log gives the error's words
// beside its number, and the connector log's CONNECT line keeps its form
// (minus the number, and the host) for the tools that read it. A system
// database that is not listening: the start fails, and the terminal says
// where the server was looked for and why, below the line scripts know.
TEST(ZorvdFaults, ConnectionsRefusedInWords)
{
    // ports nobody listens on: connections to them are refused
    const std::string centre = std::to_string(zorvtest::free_tcp_port()),
                      db = std::to_string(zorvtest::free_tcp_port());
    struct {
        const char *name;
        std::string config;
        bool starts;
        std::string where; // a log file, or "" for the terminal
        std::string text;
    } rows[] = {
        {"centre", "CONNECTOR SMSC <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + centre +
                       "\nINSTANCES=1\nSTATIC=1\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\n>\n",
         true, "general",
         "WARNING  tcp_make_connection_unblocked: connection to 127.0.0.1:" + centre +
             " failed, sockopt-error=111 (Connection refused)\n"},
        {"centre, its connector log", "", true, "connector.SMSC",
         " CONNECT ERR (info=\"-111 127.0.0.1\")"},
        {"system database", "DBPROFILE=main\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + db + "\n>\n",
         false, "",
         "zorvd: can't open database profile main\nzorvd: the server of database profile `main' "
         "cannot be reached at 127.0.0.1:" + db + ": Connection refused\n"},
    };
    int n = 10;
    std::unique_ptr<Gateway> gw;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // a row without a configuration looks at the daemon before it
        if (!r.config.empty()) {
            if (gw && gw->running()) {
                EXPECT_EQ(gw->stop(), 0);
            }
            gw = std::make_unique<Gateway>(test_key(n++), r.config);
            EXPECT_EQ(gw->start(), r.starts) << gw->output() << gw->log("general");
        }
        if (r.where.empty()) {
            EXPECT_EQ(gw->stop(), 1);
            EXPECT_EQ(gw->output(), r.text);
        } else {
            EXPECT_TRUE(zorvtest::eventually(
                [&] { return gw->log(r.where).find(r.text) != std::string::npos; }, 30s))
                << gw->log(r.where);
        }
    }
}
