// Answers of SMS centres to the built daemon's requests, over loopback TCP
// with centres of the test's own: a response settles a sent message only
// when it answers that message's request (SMPP, UCP and CIMD2 alike), and
// CIMD2 packet numbers are handed out only while free, so that a lost
// answer never makes a later answer settle the wrong message.
//
// Messages are put into the daemon over its management protocol; what a
// message did is read back from the connector's event log.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "cimd2wire.h"
#include "gateway.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "qap.h"
#include "qapsession.h"
#include "serialserver.h"
#include "smppwire.h"
#include "testutil.h"
#include "ucpwire.h"

using namespace std::chrono_literals;
using zorvtest::cimd2_packet;
using zorvtest::cs;
using zorvtest::eventually;
using zorvtest::Gateway;

namespace {

int test_key(int n)
{
    return 0x59000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

enum class Proto { Smpp, Ucp, Cimd2 };

// ---- CIMD2 frames -----------------------------------------------------------------------

// the next frame from fd: its code, packet number and parameters
bool read_cimd2(int fd, int *code, int *trn, std::string *params, std::chrono::milliseconds limit)
{
    std::string f;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char c;
        if (recv(fd, &c, 1, 0) <= 0)
            return false;
        if (c == '\x02')
            f.clear();
        f += c;
        if (c == '\x03' && f.size() >= 10 && f[0] == '\x02') {
            *code = std::stoi(f.substr(1, 2));
            *trn = std::stoi(f.substr(4, 3));
            *params = f.substr(8, f.size() - 11);
            return true;
        }
    }
    return false;
}

// ---- a centre --------------------------------------------------------------------------

// One request of a message, as the centre read it.
struct Request {
    int trn = 0;
    std::string text; // the message's text (CIMD2)
};

// A centre of one protocol on a loopback port: session requests (bind or
// login, keep-alive, unbind or logout) are answered; message requests are
// answered by the test's rule, or queued for the test to answer.
class Centre {
public:
    // answer: called for each message request; returns the bytes to
    // write ("" answers nothing now)
    using Rule = std::function<std::string(const Request &)>;

    Centre(Proto proto, Rule rule) : proto_(proto), rule_(std::move(rule))
    {
        server_.start([this](int fd) { serve(fd); });
    }
    ~Centre() { server_.stop(); }
    int port() const { return server_.port(); }
    bool write(const std::string &bytes) { return server_.send(bytes); }
    std::vector<Request> requests() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    // waits until n message requests were read
    bool wait_requests(size_t n, std::chrono::milliseconds limit = 20s) const
    {
        return eventually([&] { return requests().size() >= n; }, limit);
    }

private:
    void message(const Request &r)
    {
        std::string out;
        {
            std::lock_guard<std::mutex> g(lock_);
            requests_.push_back(r);
        }
        out = rule_(r);
        if (!out.empty())
            write(out);
    }
    void serve(int fd)
    {
        while (!server_.stopping()) {
            // a frame is waited for a moment at a time (the stop is looked
            // at between), and once begun read whole: a limit on the whole
            // read cut a frame that a loaded machine brought in late in
            // the moment, and lost it
            if (!zorvtest::readable(fd, 200ms))
                continue;
            if (proto_ == Proto::Smpp) {
                zorvtest::WirePdu p;
                if (!zorvtest::read_pdu(fd, &p, 10s)) {
                    if (zorvtest::peer_gone(fd))
                        return;
                    continue;
                }
                if (p.id == 0x4) {
                    message({(int)p.seq, ""});
                } else if (!(p.id & 0x80000000u)) {
                    std::string body = p.id == 0x9 || p.id == 0x2 || p.id == 0x1 ? cs("c") : "";
                    write(zorvtest::pdu(p.id | 0x80000000u, 0, p.seq, body));
                }
            } else if (proto_ == Proto::Ucp) {
                zorvtest::UcpFrame f;
                if (!zorvtest::read_ucp_frame(fd, &f, 10s)) {
                    if (zorvtest::peer_gone(fd))
                        return;
                    continue;
                }
                if (f.o_r != 'O')
                    continue;
                if (f.ot == 51) {
                    message({f.trn, ""});
                } else {
                    write(zorvtest::ucp_frame(f.trn, 'R', f.ot, {"A", ""}));
                }
            } else {
                int code = 0, trn = 0;
                std::string params;
                if (!read_cimd2(fd, &code, &trn, &params, 10s)) {
                    if (zorvtest::peer_gone(fd))
                        return;
                    continue;
                }
                if (code == 3) {
                    size_t at = params.find("033:");
                    std::string text =
                        at == std::string::npos ? "" : params.substr(at + 4, params.find('\t', at) - at - 4);
                    message({trn, text});
                } else if (code < 50) {
                    write(cimd2_packet(code + 50, trn, ""));
                }
            }
        }
    }

    Proto proto_;
    Rule rule_;
    mutable std::mutex lock_;
    std::vector<Request> requests_;
    zorvtest::SerialServer server_;
};

// the answers a test writes
std::string smpp_resp(uint32_t id, int seq, const std::string &body, uint32_t status = 0)
{
    return zorvtest::pdu(id, status, (uint32_t)seq, body);
}

// ---- the table: a wrong answer, then the right one --------------------------------------

class CentreAnswersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
};

// Each centre first answers a message's request with a response of another
// operation under the request's number: the gateway warns and keeps the
// message in flight. The right response then settles it; a CIMD2 99 (NACK)
// refuses it.
TEST_F(CentreAnswersTest, OnlyTheAnswerToItsRequestSettlesAMessage)
{
    Centre smpp(Proto::Smpp, [](const Request &) { return ""; });
    Centre ucp(Proto::Ucp, [](const Request &) { return ""; });
    Centre cimd2(Proto::Cimd2, [](const Request &) { return ""; });
    Centre cimd2b(Proto::Cimd2, [](const Request &) { return ""; });
    ASSERT_TRUE(smpp.port() > 0 && ucp.port() > 0 && cimd2.port() > 0 && cimd2b.port() > 0);
    const int qport = zorvtest::free_tcp_port();
    auto out = [](const char *name, const char *proto, int port, const char *extra) {
        return std::string("CONNECTOR ") + name + " <\nPROTOCOL=" + proto +
               "\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + std::to_string(port) +
               "\nINSTANCES=1\nSTATIC=1\n" + extra + ">\n";
    };
    Gateway gw(test_key(1),
               "ROUTING=routes\nCONNECTOR Q <\nPROTOCOL=QAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(qport) + "\nUSERS=users\nINSTANCES=2\n>\n" +
                   out("S", "SMPP", smpp.port(), "USERNAME=gw\nPASSWORD=pw\n") +
                   out("U", "UCP", ucp.port(), "") +
                   out("C", "CIMD2", cimd2.port(), "USERNAME=gw\nPASSWORD=pw\n") +
                   out("D", "CIMD2", cimd2b.port(), "USERNAME=gw\nPASSWORD=pw\n"),
               "alice a-secret\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "%491 S\n%492 U\n%493 C\n%494 D\n"));
    ASSERT_TRUE(gw.start()) << gw.output();
    auto alice = zorvtest::qap_logged_in(qport, "alice", "a-secret");
    ASSERT_TRUE(alice);
    auto submit = [&](const std::string &dest, const std::string &text) {
        auto r = alice->call(QAP_OP_SENDMESSAGE, {{QAP_OPTION_SOURCEADDR, "4711"},
                                                  {QAP_OPTION_DESTADDR, dest},
                                                  {QAP_OPTION_MESSAGE, text}});
        return r.get(QAP_OPTION_RETCODE) == "0";
    };
    auto events = [&](const std::string &name, const std::string &what) {
        return zorvtest::count_matching(gw.log("connector." + name), what);
    };
    auto warned = [&](const std::string &name, int trn) {
        std::string want = "(" + name + ",0) response of operation ";
        std::string number = " with trn " + std::to_string(trn) + " answers no request";
        for (const std::string &l : zorvtest::split_lines(gw.log("general")))
            if (l.find("WARNING") != std::string::npos && l.find(want) != std::string::npos &&
                l.find(number) != std::string::npos)
                return true;
        return false;
    };

    struct Case {
        const char *name, *dest;
        Centre *centre;
        std::function<std::string(int trn)> wrong, right;
        const char *outcome; // the event that settles the message
    } cases[] = {
        {"SMPP: an enquire_link_resp, then the submit_sm_resp", "4910", &smpp,
         [](int t) { return smpp_resp(0x80000015u, t, ""); },
         [](int t) { return smpp_resp(0x80000004u, t, cs("S1")); }, " SEND OK "},
        {"UCP: a result of 31, then of 51", "4920", &ucp,
         [](int t) { return zorvtest::ucp_frame(t, 'R', 31, {"A", ""}); },
         [](int t) { return zorvtest::ucp_frame(t, 'R', 51, {"A", "", "4920:010124120000"}); },
         " SEND OK "},
        {"CIMD2: an alive response, then 53", "4930", &cimd2,
         [](int t) { return cimd2_packet(90, t, ""); },
         [](int t) { return cimd2_packet(53, t, "060:240101120000\t"); }, " SEND OK "},
        {"CIMD2: a delivery-request response, then 99", "4940", &cimd2b,
         [](int t) { return cimd2_packet(55, t, "066:0\t"); },
         [](int t) { return cimd2_packet(99, t, "900:3\t"); }, " SEND ERR "},
    };
    // (the cases run side by side: the daemon writes its logs once a second)
    std::map<Centre *, size_t> seen;
    std::vector<int> trns, before;
    auto name_of = [](const Case &c) {
        return std::string(1, "?SUCD"[c.dest[2] - '0']);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        before.push_back(events(name_of(c), c.outcome));
        ASSERT_TRUE(submit(c.dest, c.name));
        ASSERT_TRUE(c.centre->wait_requests(++seen[c.centre])) << gw.log("general");
        trns.push_back(c.centre->requests().back().trn);
        ASSERT_TRUE(c.centre->write(c.wrong(trns.back())));
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(eventually([&] { return warned(name_of(c), trns[i]); })) << gw.log("general");
        EXPECT_EQ(events(name_of(c), c.outcome), before[i]) << "settled by the wrong response";
        ASSERT_TRUE(c.centre->write(c.right(trns[i])));
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(eventually([&] { return events(name_of(c), c.outcome) > before[i]; }))
            << gw.log("connector." + name_of(c));
    }
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// ---- CIMD2 packet numbers ---------------------------------------------------------------

// A centre that never answers the first message sent under packet number 1
// (the log-in took 1 before): 300 messages go out, none under a number whose
// request still waits, none twice.
TEST_F(CentreAnswersTest, Cimd2NumbersInFlightAreNotUsedAgain)
{
    std::mutex lock;
    std::set<int> in_flight;
    int reused = 0;
    bool lost = false;
    Centre centre(Proto::Cimd2, [&](const Request &r) {
        std::lock_guard<std::mutex> g(lock);
        if (in_flight.count(r.trn))
            reused++;
        if (r.trn == 1 && !lost) {
            lost = true;
            in_flight.insert(1);
            return std::string();
        }
        return cimd2_packet(53, r.trn, "060:240101120000\t");
    });
    ASSERT_GT(centre.port(), 0);
    const int qport = zorvtest::free_tcp_port();
    Gateway gw(test_key(2),
               "ROUTING=routes\nCONNECTOR Q <\nPROTOCOL=QAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(qport) +
                   "\nUSERS=users\nINSTANCES=2\n>\nCONNECTOR C <\nPROTOCOL=CIMD2\nTYPE=OUTGOING\n"
                   "ADDRESS=127.0.0.1:" +
                   std::to_string(centre.port()) +
                   "\nUSERNAME=gw\nPASSWORD=pw\nINSTANCES=1\nSTATIC=1\nWINDOWSIZE=10\n"
                   "OPSENTEXPIRES=600\n>\n",
               "alice a-secret\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "%49 C\n"));
    ASSERT_TRUE(gw.start()) << gw.output();
    auto alice = zorvtest::qap_logged_in(qport, "alice", "a-secret");
    ASSERT_TRUE(alice);
    const int n = 300;
    for (int i = 0; i < n; i++) {
        auto r = alice->call(QAP_OP_SENDMESSAGE, {{QAP_OPTION_SOURCEADDR, "4711"},
                                                  {QAP_OPTION_DESTADDR, "4917"},
                                                  {QAP_OPTION_MESSAGE, "m" + std::to_string(i)}});
        ASSERT_EQ(r.get(QAP_OPTION_RETCODE), "0") << i;
    }
    ASSERT_TRUE(centre.wait_requests(n, 60s)) << centre.requests().size();
    // a reused number would show late: its second answer gives a message back
    EXPECT_FALSE(centre.wait_requests(n + 1, 2s)) << "a message was sent twice";
    std::map<std::string, int> times;
    for (const Request &r : centre.requests())
        times[r.text]++;
    EXPECT_EQ(times.size(), (size_t)n);
    for (const auto &t : times)
        EXPECT_EQ(t.second, 1) << t.first;
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_TRUE(lost);
        EXPECT_EQ(reused, 0);
    }
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

} // namespace
