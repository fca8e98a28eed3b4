// SMPP sessions of the built daemon over loopback TCP, with third-party
// peers: the npm package smpp (0.5.1) as a client of INCOMING connectors
// and as the SMS centre of OUTGOING ones, Debian's Net::SMPP as a client
// and as a centre, and Kannel (bearerbox binding as an ESME, smsbox taking
// sendsms and calling its get-url); a raw socket for what no well-behaved
// peer sends. Messages relayed from client to centre are checked on what
// the centre received. Every session table runs against a connector
// with the classic session loops and one with the state machine (CSM).
//
// The daemon runs on a base directory of the test's own; what it logged is
// read back from its log files (general, connector.<name>, pdu.<name>).
// The peers print what they saw on their standard output (see
// tests/fixtures/smpp-peer.js, smpp-centre.pl and smpp-client.pl).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "gateway.h"
#include "logtest.h"
#include "loopbackhttp.h"
#include "smpppeer.h"
#include "smppwire.h"
#include "testutil.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::Gateway;
using zorvtest::TempDir;

using zorvtest::count_matching;

namespace {

const std::string &kPeer = zorvtest::kSmppPeer;
using zorvtest::have_npm_smpp;
using zorvtest::start_npm_centres;
const std::string kCentre = ZORV_SOURCE_DIR "/tests/fixtures/smpp-centre.pl";
const std::string kClient = ZORV_SOURCE_DIR "/tests/fixtures/smpp-client.pl";

// A password with the characters that URL and option-line printers mangle:
// it must reach no log in any form. Kannel's (who sends at most the 8
// octets SMPP allows) is a shorter one.
const std::string kSecret = "s3/c@r:e%t";
const std::string kKannelSecret = "k/@:%pw";

// a control-segment key of this process's own
int test_key(int n)
{
    return 0x5d000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

bool have_net_smpp()
{
    int status = -1;
    zorvtest::run_command("/usr/bin/perl -MNet::SMPP -e 1 2>/dev/null", &status);
    return status == 0;
}


// the secret in any form a log could hold it: as it stands, or as the hex
// dumps write it
bool holds_secret(const zorvtest::Gateway &gw)
{
    std::string all = gw.all_logs(), spaced, packed;
    for (unsigned char ch : kSecret) {
        char x[4];
        snprintf(x, sizeof x, "%02X", ch);
        spaced += std::string(x) + " ";
        packed += x;
    }
    return all.find(kSecret) != std::string::npos || all.find(spaced) != std::string::npos ||
           all.find(packed) != std::string::npos;
}

// the engine a connector runs its sessions with
enum class Engine { Classic, Csm };

std::string engine_name(const ::testing::TestParamInfo<Engine> &info)
{
    return info.param == Engine::Classic ? "Classic" : "Csm";
}

// ---- a raw client ---------------------------------------------------------------------------

using zorvtest::cs;
using zorvtest::u32;

// a PDU of the header's words and the body; length: command_length to
// announce (default: the real one)
std::string pdu(uint32_t id, uint32_t seq, const std::string &body = "", long length = -1)
{
    uint32_t len = length >= 0 ? (uint32_t)length : (uint32_t)(16 + body.size());
    return u32(len) + u32(id) + u32(0) + u32(seq) + body;
}

struct Pdu {
    uint32_t length = 0, id = 0, status = 0, seq = 0;
    std::string body;
};

class RawClient {
public:
    explicit RawClient(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, (sockaddr *)&a, sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string &bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    }
    // the next PDU; false at the end of the stream or after limit
    bool read(Pdu *p, std::chrono::milliseconds limit = 20s)
    {
        std::string head;
        if (!read_exactly(&head, 16, limit))
            return false;
        auto word = [&](int i) {
            const unsigned char *u = (const unsigned char *)head.data() + i * 4;
            return (uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3];
        };
        p->length = word(0);
        p->id = word(1);
        p->status = word(2);
        p->seq = word(3);
        p->body.clear();
        return p->length >= 16 && p->length < 100000 &&
               read_exactly(&p->body, p->length - 16, limit);
    }
    // everything until the peer closes (at most 20 s)
    std::string read_all()
    {
        std::string all = pending_;
        pending_.clear();
        auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            all.append(buf, (size_t)n);
        }
        return all;
    }
    // true when the gateway closed the connection within limit
    bool closed_by_peer(std::chrono::milliseconds limit = 20s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        char c;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = recv(fd_, &c, 1, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return true;
            pending_.push_back(c);
        }
        return false;
    }

private:
    bool read_exactly(std::string *out, size_t n, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (out->size() < n) {
            if (!pending_.empty()) {
                size_t take = std::min(n - out->size(), pending_.size());
                out->append(pending_, 0, take);
                pending_.erase(0, take);
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, (int)std::min<long long>(left.count(), 200)) <= 0)
                continue;
            char buf[4096];
            ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
            if (got <= 0)
                return false;
            out->append(buf, (size_t)got);
        }
        return true;
    }
    int fd_ = -1;
    std::string pending_;
};

// the body of an HTTP GET of path on the loopback port ("" on failure)
std::string http_get(int port, const std::string &path)
{
    RawClient c(port);
    if (!c.ok() || !c.send("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
        return "";
    return c.read_all();
}

std::string bind_body(const std::string &user, const std::string &password, int version)
{
    return cs(user) + cs(password) + cs("") + std::string(1, (char)version) + std::string(2, '\0') +
           cs("");
}

// ---- the INCOMING connectors -----------------------------------------------------------------

// One daemon for every INCOMING case: per engine a connector with
// INTERFACEVERSION=34 and one without the setting, each with SYSTEM_ID.
class SmppServeTest : public ::testing::TestWithParam<Engine> {
protected:
    static void SetUpTestSuite()
    {
        npm_ = have_npm_smpp();
        std::string connectors;
        const struct {
            const char *name;
            bool versioned, csm;
        } defs[] = {{"IN", true, false}, {"INCSM", true, true}, {"INV", false, false},
                    {"INVCSM", false, true}};
        std::set<int> used;
        for (const auto &d : defs) {
            int port = zorvtest::free_tcp_port();
            while (used.count(port) || port <= 0)
                port = zorvtest::free_tcp_port();
            used.insert(port);
            ports_[d.name] = port;
            connectors += std::string("CONNECTOR ") + d.name +
                          " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                          std::to_string(port) +
                          "\nUSERS=users\nINSTANCES=4\nSYSTEM_ID=zorvgw\n" +
                          (d.versioned ? "INTERFACEVERSION=34\n" : "") + (d.csm ? "CSM=1\n" : "") +
                          ">\n";
        }
        gateway_ = new Gateway(test_key(1), connectors,
                               "alice " + kSecret + "\nkannel " + kKannelSecret + "\n");
        started_ = gateway_->start();
    }
    static void TearDownTestSuite()
    {
        if (gateway_ && started_) {
            EXPECT_EQ(gateway_->stop(), 0) << gateway_->output();
        }
        delete gateway_;
        gateway_ = nullptr;
        ports_.clear();
    }
    void SetUp() override
    {
        ASSERT_TRUE(started_) << (gateway_ ? gateway_->output() + gateway_->log("general") : "");
    }

    // the connector of the engine: with INTERFACEVERSION=34, or without it
    static std::string connector(bool versioned = true)
    {
        std::string name = versioned ? "IN" : "INV";
        return GetParam() == Engine::Csm ? name + "CSM" : name;
    }

    // the npm client's lines for the steps against the connector
    std::vector<std::string> run_client(const std::string &name, const std::string &steps)
    {
        TempDir tmp;
        zorvtest::ChildProcess client;
        EXPECT_TRUE(client.start({"node", kPeer, "client", std::to_string(ports_[name]), steps},
                                 tmp.file("out")));
        EXPECT_GE(client.wait(90000), 0) << client.output();
        std::vector<std::string> lines;
        for (const std::string &l : zorvtest::split_lines(client.output()))
            if (!l.empty())
                lines.push_back(l);
        return lines;
    }

    static Gateway *gateway_;
    static bool started_;
    static bool npm_;
    static std::map<std::string, int> ports_;
};

Gateway *SmppServeTest::gateway_ = nullptr;
bool SmppServeTest::started_ = false;
bool SmppServeTest::npm_ = false;
std::map<std::string, int> SmppServeTest::ports_;

INSTANTIATE_TEST_SUITE_P(Engines, SmppServeTest, ::testing::Values(Engine::Classic, Engine::Csm),
                         engine_name);

// The session table with npm's smpp as the client: binds of every kind and
// version, a refused password, a second bind, requests before or outside a
// bind, an unknown command, an unanswered alert_notification, unbind, and
// a bind response the gateway never asked for. Each case lists every PDU
// the client received, and whether the gateway closed the session. A
// refusal for the bind is said once a connection, and of a connector's
// sessions the first of a minute: of 20 receivers that write a receipt
// each, one line, and the periodic summary counts the other 19.
TEST_P(SmppServeTest, SessionTableWithTheNpmClient)
{
    if (!npm_)
        GTEST_SKIP() << "npm package smpp 0.5.1 not installed (scripts/install-deps)";
    const std::string bind34 = R"({"system_id":"alice","password":")" + kSecret +
                               R"(","interface_version":52})";
    const std::string trx = R"(["bind_transceiver",)" + bind34 + "]";
    const std::string unbind = R"(["unbind"])";
    const std::string receipt =
        R"(["deliver_sm",{"source_addr":"4799","destination_addr":"4711","esm_class":4,)"
        R"("short_message":"id:77 sub:001 dlvrd:001 submit date:2601011200 )"
        R"(done date:2601011201 stat:DELIVRD err:000 text:hi"}])";
    const char *kReceiverRefusal =
        "DELIVER_SM refused with ESME_RINVBNDSTS: the peer bound as receiver, which may not send "
        "messages";
    struct Case {
        const char *name;
        bool versioned; // the connector with INTERFACEVERSION=34
        std::string steps;
        std::vector<std::string> received;
        std::string logged; // a general-log line's text, after the instance name
    };
    const Case cases[] = {
        {"transceiver bind", true, "[" + trx + "," + unbind + "]",
         {"pdu bind_transceiver_resp status=0 seq=1 len=28 system_id=zorvgw sc_interface_version=52",
          "pdu unbind_resp status=0 seq=2 len=16", "close", "end"}},
        {"transmitter bind", true, R"([["bind_transmitter",)" + bind34 + "]," + unbind + "]",
         {"pdu bind_transmitter_resp status=0 seq=1 len=28 system_id=zorvgw sc_interface_version=52",
          "pdu unbind_resp status=0 seq=2 len=16", "close", "end"}},
        {"receiver bind", true, R"([["bind_receiver",)" + bind34 + "]," + unbind + "]",
         {"pdu bind_receiver_resp status=0 seq=1 len=28 system_id=zorvgw sc_interface_version=52",
          "pdu unbind_resp status=0 seq=2 len=16", "close", "end"}},
        {"a 3.3 client gets no sc_interface_version", true,
         R"([["bind_transceiver",{"system_id":"alice","password":")" + kSecret +
             R"(","interface_version":51}],)" + unbind + "]",
         {"pdu bind_transceiver_resp status=0 seq=1 len=23 system_id=zorvgw",
          "pdu unbind_resp status=0 seq=2 len=16", "close", "end"}},
        {"wrong password: refused with an empty body, session closed", true,
         R"([["bind_transceiver",{"system_id":"alice","password":"wrong","interface_version":52}],["enquire_link"]])",
         {"pdu bind_transceiver_resp status=14 seq=1 len=16", "close", "end"}},
        {"version 5.0 above INTERFACEVERSION 34", true,
         R"([["bind_transceiver",{"system_id":"alice","password":")" + kSecret +
             R"(","interface_version":80}],)" + unbind + "]",
         {"pdu bind_transceiver_resp status=13 seq=1 len=16",
          "pdu unbind_resp status=0 seq=2 len=16", "close", "end"},
         "client connected with interfaceversion 50, maximum 34 is allowed"},
        {"version 5.0 without INTERFACEVERSION", false,
         R"([["bind_transceiver",{"system_id":"alice","password":")" + kSecret +
             R"(","interface_version":80}],)" + unbind + "]",
         {"pdu bind_transceiver_resp status=0 seq=1 len=28 system_id=zorvgw sc_interface_version=52",
          "pdu unbind_resp status=0 seq=2 len=16", "close", "end"}},
        {"a second bind, still bound", true,
         "[" + trx + "," + trx + R"(,["enquire_link"],)" + unbind + "]",
         {"pdu bind_transceiver_resp status=0 seq=1 len=28 system_id=zorvgw sc_interface_version=52",
          "pdu bind_transceiver_resp status=5 seq=2 len=16",
          "pdu enquire_link_resp status=0 seq=3 len=16", "pdu unbind_resp status=0 seq=4 len=16",
          "close", "end"}},
        {"submit_sm and enquire_link before the bind", true,
         R"([["submit_sm",{"destination_addr":"4799","short_message":"hi"}],["enquire_link"],)" +
             unbind + "]",
         {"pdu submit_sm_resp status=4 seq=1 len=16", "pdu enquire_link_resp status=4 seq=2 len=16",
          "pdu unbind_resp status=0 seq=3 len=16", "close", "end"}},
        {"submit_sm from a receiver", true,
         R"([["bind_receiver",)" + bind34 +
             R"(],["submit_sm",{"destination_addr":"4799","short_message":"hi"}],)" + unbind + "]",
         {"pdu bind_receiver_resp status=0 seq=1 len=28 system_id=zorvgw sc_interface_version=52",
          "pdu submit_sm_resp status=4 seq=2 len=16", "pdu unbind_resp status=0 seq=3 len=16",
          "close", "end"},
         "SUBMIT_SM refused with ESME_RINVBNDSTS: the peer bound as receiver"},
        {"a centre bound as receiver writes its receipts: each refused, and not said again "
         "within the minute of the connector's last line",
         true,
         R"([["bind_receiver",)" + bind34 + "]," + receipt + "," + receipt + "," + unbind + "]",
         {"pdu bind_receiver_resp status=0 seq=1 len=28 system_id=zorvgw sc_interface_version=52",
          "pdu deliver_sm_resp status=4 seq=2 len=16", "pdu deliver_sm_resp status=4 seq=3 len=16",
          "pdu unbind_resp status=0 seq=4 len=16", "close", "end"}},
        {"an unknown command: generic_nack with its sequence number", true,
         "[" + trx + R"(,["raw","000000100000009900000000000000aa"],)" + unbind + "]",
         {"pdu bind_transceiver_resp status=0 seq=1 len=28 system_id=zorvgw sc_interface_version=52",
          "pdu generic_nack status=3 seq=170 len=16", "pdu unbind_resp status=0 seq=2 len=16",
          "close", "end"}},
        {"alert_notification is not answered", true,
         "[" + trx +
             R"(,["quiet","alert_notification",{"source_addr":"4711","esme_addr":"4799"}],["enquire_link"],)" +
             unbind + "]",
         {"pdu bind_transceiver_resp status=0 seq=1 len=28 system_id=zorvgw sc_interface_version=52",
          "pdu enquire_link_resp status=0 seq=3 len=16", "pdu unbind_resp status=0 seq=4 len=16",
          "close", "end"}},
        {"a bind response to the gateway ends the login", true,
         R"([["bind_transceiver_resp",{"system_id":"x"}]])", {"close", "end"},
         "Invalid bind response from IP 127.0.0.1."},
    };
    // 20 receivers of the connector without INTERFACEVERSION, from raw
    // sockets, each writing a receipt; their summary is looked for at the
    // end, once the table has run through its window
    const int burst = ports_[connector(false)];
    const std::string receipt_body = cs("") + std::string(2, '\1') + cs("4799") +
                                     std::string(2, '\1') + cs("4711") + std::string("\x04\0\0", 3) +
                                     cs("") + cs("") + std::string(4, '\0') + "\x02id";
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE("receiver " + std::to_string(i));
        RawClient raw(burst);
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.send(pdu(0x1, 1, bind_body("alice", kSecret, 0x34))));
        Pdu p;
        ASSERT_TRUE(raw.read(&p));
        ASSERT_EQ(p.status, 0u);
        ASSERT_TRUE(raw.send(pdu(0x5, 2, receipt_body)));
        ASSERT_TRUE(raw.read(&p));
        EXPECT_EQ(p.id, 0x80000005u);
        EXPECT_EQ(p.status, 4u);
        ASSERT_TRUE(raw.send(pdu(0x6, 3)));
        ASSERT_TRUE(raw.read(&p));
        EXPECT_EQ(p.id, 0x80000006u);
        EXPECT_TRUE(raw.closed_by_peer());
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = connector(c.versioned);
        std::vector<std::string> got = run_client(name, c.steps);
        EXPECT_EQ(got, c.received);
        if (!c.logged.empty()) {
            std::string want = "(" + name + ",";
            EXPECT_TRUE(eventually([&] {
                for (const std::string &l : zorvtest::split_lines(gateway_->log("general")))
                    if (l.find(want) != std::string::npos && l.find(c.logged) != std::string::npos)
                        return true;
                return false;
            })) << c.logged;
        }
    }
    // The receipts row's refusals came within the minute of the submit
    // row's line: not said. The 20 receivers: one line, and the summary of
    // the other 19 (written once its window of 10 s has passed). The lines
    // of the rows after them are in the log, and every line before with them.
    auto said = [&](const std::string &name) {
        int n = 0;
        for (const std::string &l : zorvtest::split_lines(gateway_->log("general")))
            n += l.find("(" + name + ",") != std::string::npos &&
                 l.find(kReceiverRefusal) != std::string::npos;
        return n;
    };
    EXPECT_EQ(said(connector()), 0);
    EXPECT_EQ(said(connector(false)), 1);
    const std::string summary = "INFO     smpp_process: connector " + connector(false) +
                                ": a session's messages refused with ESME_RINVBNDSTS for its bind, "
                                "19 more times during the past ";
    EXPECT_TRUE(eventually(
        [&] { return gateway_->log("general").find(summary) != std::string::npos; }, 60s))
        << summary;
    // the unasked bind response counts as a failed login
    EXPECT_TRUE(eventually([&] {
        return gateway_->log("connector." + connector()).find("LOGIN ERR (info=\"3\")") !=
               std::string::npos;
    })) << gateway_->log("connector." + connector());
    // the password reached no log
    EXPECT_FALSE(holds_secret(*gateway_));
}

// What no well-behaved client sends, from a raw socket: a command_length
// below 16 or above 100016 is answered with generic_nack 2 and the
// connection ends (the body it announced cannot be told from the next
// header); a submit_sm whose source_addr has no NUL, or whose sm_length
// runs past its body, is answered with an empty submit_sm_resp of status
// ESME_RSYSERR or ESME_RINVMSGLEN, the parse error is logged at WARNING,
// and the session answers the next enquire_link; an unbind numbered 0
// still ends the session.
TEST_P(SmppServeTest, MalformedPdusFromARawSocket)
{
    const int port = ports_[connector()];
    const struct {
        const char *name;
        long length;
    } refused[] = {{"command_length 8", 8}, {"command_length 100017", 100017}};
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        RawClient raw(port);
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.send(pdu(0x15, 5, "", r.length)));
        Pdu p;
        ASSERT_TRUE(raw.read(&p));
        EXPECT_EQ(p.id, 0x80000000u);
        EXPECT_EQ(p.status, 2u);
        EXPECT_EQ(p.seq, 5u);
        EXPECT_EQ(p.length, 16u);
        EXPECT_TRUE(raw.closed_by_peer());
    }
    {
        // requests whose body does not parse are answered with their own
        // response, empty and with a status, and the session goes on
        RawClient raw(port);
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.send(pdu(0x9, 1, bind_body("alice", kSecret, 0x34))));
        Pdu p;
        ASSERT_TRUE(raw.read(&p));
        ASSERT_EQ(p.status, 0u);
        const struct {
            const char *name;
            std::string body;
            uint32_t status;
        } unparsed[] = {
            // service_type, ton, npi, then a source_addr that runs to the end
            {"source_addr without its NUL", cs("") + std::string(2, '\1') + "4711", 0x08},
            // every field, then an sm_length of 40 before 5 octets
            {"sm_length past the body",
             cs("") + std::string(2, '\1') + cs("4711") + std::string(2, '\1') + cs("4799") +
                 std::string(3, '\0') + cs("") + cs("") + std::string(4, '\0') + "\x28short",
             0x01},
        };
        uint32_t seq = 2;
        for (const auto &u : unparsed) {
            SCOPED_TRACE(u.name);
            ASSERT_TRUE(raw.send(pdu(0x4, seq, u.body)));
            ASSERT_TRUE(raw.send(pdu(0x15, seq + 1)));
            ASSERT_TRUE(raw.read(&p));
            EXPECT_EQ(p.id, 0x80000004u);
            EXPECT_EQ(p.seq, seq);
            EXPECT_EQ(p.status, u.status);
            EXPECT_EQ(p.length, 16u);
            ASSERT_TRUE(raw.read(&p));
            EXPECT_EQ(p.id, 0x80000015u);
            EXPECT_EQ(p.seq, seq + 1);
            EXPECT_EQ(p.status, 0u);
            seq += 2;
        }
        // a peer's malformed input is a WARNING, not an ERROR
        std::string want = "smpp_read_operation: (" + connector() + ",";
        EXPECT_TRUE(eventually([&] {
            for (const std::string &l : zorvtest::split_lines(gateway_->log("general")))
                if (l.find("WARNING") != std::string::npos && l.find(want) != std::string::npos &&
                    l.find("parse data failed for op 4 trn 2") != std::string::npos)
                    return true;
            return false;
        }));
        ASSERT_TRUE(raw.send(pdu(0x6, seq)));
        ASSERT_TRUE(raw.read(&p));
        EXPECT_EQ(p.id, 0x80000006u);
        EXPECT_TRUE(raw.closed_by_peer());
    }
    {
        SCOPED_TRACE("unbind numbered 0");
        RawClient raw(port);
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.send(pdu(0x9, 0, bind_body("alice", kSecret, 0x34))));
        Pdu p;
        ASSERT_TRUE(raw.read(&p));
        ASSERT_EQ(p.status, 0u);
        ASSERT_TRUE(raw.send(pdu(0x6, 0)));
        ASSERT_TRUE(raw.read(&p));
        EXPECT_EQ(p.id, 0x80000006u);
        EXPECT_EQ(p.seq, 0u);
        EXPECT_TRUE(raw.closed_by_peer());
    }
}

// Kannel's bearerbox binds as an ESME (smsc = smpp, transceiver mode) and
// stays bound through its enquire_links: its own status page shows the
// link online after several were answered, and it never unbound.
TEST_P(SmppServeTest, KannelStaysBound)
{
    if (access("/usr/sbin/bearerbox", X_OK) != 0)
        GTEST_SKIP() << "bearerbox (Debian kannel) not installed (scripts/install-deps)";
    const std::string name = connector();
    TempDir kdir;
    int admin = zorvtest::free_tcp_port();
    int box = zorvtest::free_tcp_port();
    while (box == admin)
        box = zorvtest::free_tcp_port();
    std::string conf = "group = core\nadmin-port = " + std::to_string(admin) +
                       "\nadmin-password = adm\nsmsbox-port = " + std::to_string(box) +
                       "\nlog-file = \"" + kdir.file("kannel.log") +
                       "\"\nlog-level = 0\nstore-type = spool\nstore-location = \"" +
                       kdir.file("store") + "\"\n\ngroup = smsbox\nbearerbox-host = 127.0.0.1\n\n" +
                       "group = smsc\nsmsc = smpp\nsmsc-id = zorv\nhost = 127.0.0.1\nport = " +
                       std::to_string(ports_[name]) +
                       "\ntransceiver-mode = true\nsystem-type = \"VMA\"\nsmsc-username = kannel\nsmsc-password = \"" +
                       kKannelSecret + "\"\ninterface-version = 34\nenquire-link-interval = 1\n";
    ASSERT_EQ(mkdir(kdir.file("store").c_str(), 0700), 0);
    ASSERT_TRUE(zorvtest::write_file(kdir.file("kannel.conf"), conf));
    size_t before = gateway_->pdulines(name).size();
    zorvtest::ChildProcess kannel;
    ASSERT_TRUE(kannel.start({"/usr/sbin/bearerbox", kdir.file("kannel.conf")}, kdir.file("out")));

    // from the bind on: requests read and their answers
    auto session = [&] {
        std::vector<std::string> all = gateway_->pdulines(name);
        return std::vector<std::string>(all.begin() + (long)std::min(before, all.size()), all.end());
    };
    auto count = [](const std::vector<std::string> &lines, const std::string &what) {
        int n = 0;
        for (const std::string &l : lines)
            n += l.find(what) != std::string::npos ? 1 : 0;
        return n;
    };
    eventually([&] {
        return count(session(), "Write op:0x80000015 (ENQUIRE_LINK_RESP) status:0") >= 3 ||
               !kannel.running();
    }, 60s);
    ASSERT_TRUE(kannel.running() && count(session(), "(ENQUIRE_LINK_RESP) status:0") >= 3)
        << gateway_->log("pdu." + name) << kannel.output() << zorvtest::read_file(kdir.file("kannel.log"));
    std::vector<std::string> lines = session();
    EXPECT_EQ(count(lines, "Write op:0x80000009 (BIND_TRANSCEIVER_RESP) status:0"), 1);
    EXPECT_EQ(count(lines, "(UNBIND)"), 0);
    EXPECT_EQ(count(lines, "(ENQUIRE_LINK_RESP) status:4"), 0);

    // Kannel's own view: the link is online
    std::string status = http_get(admin, "/status.txt?password=adm");
    EXPECT_NE(status.find("online"), std::string::npos) << status;
    kannel.stop();
    EXPECT_FALSE(holds_secret(*gateway_));
}

// ---- the OUTGOING connectors -----------------------------------------------------------------

// OUTGOING connectors bind to SMS centres, npm's smpp in server mode and
// Net::SMPP, on both engines: the bind command and the version octet come
// from MODE and INTERFACEVERSION (TRX with 33 binds as a transmitter with
// 0x33); a first bind refused with ESME_RINVPASWD goes to the framework's
// retry rules, which connect and bind again after RETRYTIME; the session is
// kept alive with enquire_link every KEEPALIVE; at shut-down it unbinds, is
// answered, and the connection closes. The PDU log shows the session in
// order, the password masked.
TEST(SmppCentreTest, BindKeepAliveAndUnbindAgainstThirdPartyCentres)
{
    const bool npm = have_npm_smpp(), perl = have_net_smpp();
    if (!npm && !perl)
        GTEST_SKIP() << "neither npm smpp 0.5.1 nor Net::SMPP installed (scripts/install-deps)";
    struct Row {
        const char *name;
        bool perl, csm;
        const char *mode;
        int version;
        int refuse_first;       // the centre's answer to the first bind
        const char *npm_bind;   // the bind npm's server reports
        unsigned perl_bind;     // the bind Net::SMPP reports
        int octet;              // the interface_version octet, in decimal
    };
    const Row rows[] = {
        {"NTRX", false, false, "TRX", 34, 14, "bind_transceiver", 0, 0x34},
        {"NTRX33", false, true, "TRX", 33, 14, "bind_transmitter", 0, 0x33},
        {"NRX", false, false, "RX", 34, 0, "bind_receiver", 0, 0x34},
        {"NTX", false, true, "TX", 34, 0, "bind_transmitter", 0, 0x34},
        {"PTRX", true, false, "TRX", 34, 14, nullptr, 0x9, 0x34},
        {"PTRXCSM", true, true, "TRX", 34, 0, nullptr, 0x9, 0x34},
    };
    TempDir tmp;
    // npm's centres in one process, one port each
    std::string plan;
    std::vector<const Row *> npm_rows;
    for (const Row &r : rows)
        if (!r.perl && npm) {
            plan += std::string(plan.empty() ? "" : ",") + R"({"refuse_first":)" +
                    std::to_string(r.refuse_first) + "}";
            npm_rows.push_back(&r);
        }
    zorvtest::ChildProcess npm_centres;
    std::map<std::string, int> port;
    std::map<std::string, std::unique_ptr<zorvtest::ChildProcess>> perl_centres;
    if (!npm_rows.empty()) {
        std::vector<int> ports = start_npm_centres(&npm_centres, "[" + plan + "]",
                                                   npm_rows.size(), tmp.file("npm"));
        ASSERT_EQ(ports.size(), npm_rows.size()) << npm_centres.output();
        for (size_t i = 0; i < ports.size(); i++)
            port[npm_rows[i]->name] = ports[i];
    }
    for (const Row &r : rows) {
        if (!r.perl || !perl)
            continue;
        auto c = std::make_unique<zorvtest::ChildProcess>();
        ASSERT_TRUE(c->start({"/usr/bin/perl", kCentre, std::to_string(r.refuse_first)},
                             tmp.file(r.name)));
        ASSERT_TRUE(c->wait_for_output("listening ", 30000)) << c->output();
        int p = -1;
        sscanf(c->output().c_str(), "listening %d", &p);
        port[r.name] = p;
        perl_centres[r.name] = std::move(c);
    }
    std::string connectors;
    for (const Row &r : rows) {
        if (!port.count(r.name))
            continue;
        connectors += std::string("CONNECTOR ") + r.name +
                      " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                      std::to_string(port[r.name]) + "\nINSTANCES=1\nSTATIC=1\nUSERNAME=zorv\n" +
                      "PASSWORD=" + kSecret + "\nMODE=" + r.mode +
                      "\nINTERFACEVERSION=" + std::to_string(r.version) +
                      "\nKEEPALIVE=1\nRETRYTIME=1\n" + (r.csm ? "CSM=1\n" : "") + ">\n";
    }
    Gateway gw(test_key(2), connectors, "");
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");

    // a centre's lines (npm's with their index taken out)
    auto centre_lines = [&](const Row &r) {
        std::vector<std::string> out;
        if (r.perl) {
            for (const std::string &l : zorvtest::split_lines(perl_centres[r.name]->output()))
                out.push_back(l);
            return out;
        }
        size_t i = 0;
        while (npm_rows[i] != &r)
            i++;
        std::string tag = " " + std::to_string(i);
        for (const std::string &l : zorvtest::split_lines(npm_centres.output())) {
            size_t sp = l.find(' ');
            if (sp != std::string::npos && l.compare(sp, tag.size() + 1, tag + " ") == 0)
                out.push_back(l.substr(0, sp) + l.substr(sp + tag.size()));
            else if (sp != std::string::npos && l.substr(sp) == tag)
                out.push_back(l.substr(0, sp));
        }
        return out;
    };
    auto count = [](const std::vector<std::string> &lines, const std::string &what) {
        int n = 0;
        for (const std::string &l : lines)
            n += l.find(what) != std::string::npos ? 1 : 0;
        return n;
    };
    auto link = [](const Row &r) { return std::string(r.perl ? "0x00000015" : "enquire_link "); };
    for (const Row &r : rows) {
        if (!port.count(r.name))
            continue;
        SCOPED_TRACE(r.name);
        // bound (after a refusal, again), and kept alive
        EXPECT_TRUE(eventually([&] { return count(centre_lines(r), link(r)) >= 2; }, 60s))
            << gw.log("general");
    }
    EXPECT_EQ(gw.stop(), 0) << gw.output();

    for (const Row &r : rows) {
        if (!port.count(r.name))
            continue;
        SCOPED_TRACE(r.name);
        const int sessions = r.refuse_first ? 2 : 1;
        EXPECT_TRUE(eventually([&] { return count(centre_lines(r), "closed") >= sessions; }));
        std::vector<std::string> seen = centre_lines(r);
        // the binds: command and version from MODE and INTERFACEVERSION,
        // the connector's credentials
        std::vector<std::string> binds;
        for (const std::string &l : seen)
            if (l.find(r.perl ? "0x0000000" : "bind_") != std::string::npos &&
                (r.perl ? l.find("system_id=") != std::string::npos : true))
                binds.push_back(l);
        ASSERT_EQ(binds.size(), (size_t)sessions);
        for (const std::string &b : binds) {
            if (r.perl) {
                char id[16];
                snprintf(id, sizeof id, "0x%08x", r.perl_bind);
                EXPECT_EQ(b.rfind(std::string("pdu ") + id, 0), 0u) << b;
            } else {
                EXPECT_EQ(b.rfind(std::string("pdu ") + r.npm_bind + " ", 0), 0u) << b;
            }
            EXPECT_NE(b.find("system_id=zorv "), std::string::npos) << b;
            EXPECT_NE(b.find("password=" + kSecret), std::string::npos) << b;
            EXPECT_NE(b.find("interface_version=" + std::to_string(r.octet)), std::string::npos)
                << b;
        }
        // a refused first bind: that session closed, a new one bound
        EXPECT_EQ(count(seen, "session"), sessions);
        // the last request of the session is the unbind, then it closes
        std::string last_request, after;
        for (const std::string &l : seen)
            if (l.rfind("pdu ", 0) == 0)
                last_request = l;
        EXPECT_NE(last_request.find(r.perl ? "0x00000006" : "unbind "), std::string::npos)
            << last_request;
        EXPECT_EQ(seen.empty() ? "" : seen.back().substr(0, 6), "closed");

        // our side of it, in order
        std::vector<std::string> pl = gw.pdulines(r.name);
        std::string bindname = r.octet == 0x33 || std::string(r.mode) == "TX"
                                   ? "BIND_TRANSMITTER"
                                   : std::string(r.mode) == "RX" ? "BIND_RECEIVER"
                                                                 : "BIND_TRANSCEIVER";
        std::vector<std::string> want;
        if (r.refuse_first)
            want = {"Connected to 127.0.0.1:", "Write op:0x0000000. \\(" + bindname + "\\) .*PASSWORD:\\*\\*\\*",
                    "Read op:0x8000000. \\(" + bindname + "_RESP\\) status:14 ", "Disconnected from"};
        for (const std::string &w :
             {std::string("Connected to 127.0.0.1:"),
              "Write op:0x0000000. \\(" + bindname + "\\) .*PASSWORD:\\*\\*\\*",
              "Read op:0x8000000. \\(" + bindname + "_RESP\\) status:0 "})
            want.push_back(w);
        size_t k = 0;
        std::vector<std::string> rest;
        for (const std::string &l : pl) {
            if (k < want.size()) {
                EXPECT_TRUE(std::regex_search(l, std::regex("^\\(" + std::string(r.name) +
                                                            ",0\\) " + want[k])))
                    << l << " should match " << want[k];
                k++;
            } else {
                rest.push_back(l);
            }
        }
        ASSERT_EQ(k, want.size());
        // then enquire_link answered, and unbind answered, then the close
        ASSERT_GE(rest.size(), 7u);
        for (size_t i = 0; i + 3 < rest.size(); i += 2) {
            EXPECT_NE(rest[i].find("Write op:0x00000015 (ENQUIRE_LINK) status:0"), std::string::npos)
                << rest[i];
            EXPECT_NE(rest[i + 1].find("Read op:0x80000015 (ENQUIRE_LINK_RESP) status:0"),
                      std::string::npos)
                << rest[i + 1];
        }
        EXPECT_NE(rest[rest.size() - 3].find("Write op:0x00000006 (UNBIND) status:0"),
                  std::string::npos)
            << rest[rest.size() - 3];
        EXPECT_NE(rest[rest.size() - 2].find("Read op:0x80000006 (UNBIND_RESP) status:0"),
                  std::string::npos)
            << rest[rest.size() - 2];
        EXPECT_NE(rest.back().find("Disconnected from"), std::string::npos) << rest.back();
        if (r.refuse_first) {
            EXPECT_NE(gw.log(std::string("connector.") + r.name).find("LOGIN ERR (info=\"14"),
                      std::string::npos)
                << gw.log(std::string("connector.") + r.name);
        }
    }
    EXPECT_FALSE(holds_secret(gw));
}

// ---- messages from a client through the gateway to a centre -----------------------------------

// the seconds since 1970 of an absolute SMPP time ("YYMMDDhhmmsstnnp", the
// local time and its offset from UTC in quarter hours); -1 when malformed
long smpp_time(const std::string &t)
{
    int f[6], tenths, quarters;
    char sign;
    if (t.size() != 16 ||
        sscanf(t.c_str(), "%2d%2d%2d%2d%2d%2d%1d%2d%c", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
               &tenths, &quarters, &sign) != 9 ||
        (sign != '+' && sign != '-'))
        return -1;
    struct tm tm {};
    tm.tm_year = f[0] + 100;
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    return (long)timegm(&tm) - (sign == '+' ? 1 : -1) * quarters * 900L;
}

// A bound client submits to an INCOMING connector; its route list sends
// each message by destination prefix to an OUTGOING connector bound to a
// centre of its own, which prints every submit_sm and data_sm it received
// with its fields and options. The case table gives per destination what
// each received PDU must show: the text in the coding it left in, the
// header of each part of a long message or the sar options instead
// (UDHVIAOPTIONAL), validity, registered_delivery, service_type, a custom
// option, data_sm for an operation of 2 (DEFAULT_SMSCOP), and the
// centre's answers: its message id kept for receipt matching, 0x58 sent
// again after a second, 0x45 a final failure.
// perl: Net::SMPP is the client and every centre, else npm's smpp is
void relay_cases(bool perl)
{
    // the OUTGOING connectors, their settings and how their centres answer
    // (the centre's message ids: its id base and a count of its messages)
    const struct {
        const char *name, *prefix, *settings, *id_base, *statuses;
    } outs[] = {
        {"OUT", "4910", "", "c0a", ""},
        {"OUTU", "4920", "UDHVIAOPTIONAL=1\n", "d0b", ""},
        {"OUTD", "4930", "DEFAULT_SMSCOP=2\n", "e0c", ""},
        {"OUTR", "4940", "", "f0d", "88"},
        {"OUTF", "4950", "", "a0e", "69"},
    };
    const size_t n_outs = sizeof outs / sizeof outs[0];
    TempDir tmp;
    zorvtest::ChildProcess centres; // npm's, one process for all
    std::vector<std::unique_ptr<zorvtest::ChildProcess>> perl_centres;
    std::vector<int> ports;
    if (perl) {
        for (size_t i = 0; i < n_outs; i++) {
            auto c = std::make_unique<zorvtest::ChildProcess>();
            ASSERT_TRUE(c->start({"/usr/bin/perl", kCentre, "0", outs[i].id_base, outs[i].statuses},
                                 tmp.file(outs[i].name)));
            ASSERT_TRUE(c->wait_for_output("listening ", 30000)) << c->output();
            int p = -1;
            sscanf(c->output().c_str(), "listening %d", &p);
            ports.push_back(p);
            perl_centres.push_back(std::move(c));
        }
    } else {
        std::string plan;
        for (const auto &o : outs)
            plan += std::string(plan.empty() ? "" : ",") + R"({"id_base":")" + o.id_base +
                    R"(","statuses":[)" + o.statuses + "]}";
        ports = start_npm_centres(&centres, "[" + plan + "]", n_outs, tmp.file("npm"));
        ASSERT_EQ(ports.size(), n_outs) << centres.output();
    }
    // all that the centres printed, each line tagged with its centre's index
    auto centre_output = [&] {
        if (!perl)
            return centres.output();
        std::string all;
        for (size_t i = 0; i < perl_centres.size(); i++)
            for (const std::string &l : zorvtest::split_lines(perl_centres[i]->output()))
                all += l.rfind("msg 0 ", 0) == 0 ? "msg " + std::to_string(i) + l.substr(5) + "\n"
                       : l.rfind("pdu 0x00000009 ", 0) == 0
                           ? "pdu " + std::to_string(i) + " bind_transceiver \n"
                           : l + "\n";
        return all;
    };

    int in_port = zorvtest::free_tcp_port();
    std::string connectors = "CONNECTOR IN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                             std::to_string(in_port) +
                             "\nUSERS=users\nINSTANCES=2\nROUTING=routes\n"
                             "ALLOW_CUSTOM_OPTIONS_IN=1\n>\n";
    std::string routes;
    for (size_t i = 0; i < n_outs; i++) {
        connectors += std::string("CONNECTOR ") + outs[i].name +
                      " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                      std::to_string(ports[i]) +
                      "\nINSTANCES=1\nSTATIC=1\nUSERNAME=zorv\nPASSWORD=" + kSecret +
                      "\nMODE=TRX\nINTERFACEVERSION=34\nRETRYTIME=1\n" + outs[i].settings + ">\n";
        routes += std::string("%") + outs[i].prefix + " " + outs[i].name + "\n";
    }
    Gateway gw(test_key(perl ? 4 : 3), connectors, "alice " + kSecret + "\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), routes));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");
    // every centre's session bound
    ASSERT_TRUE(eventually([&] {
        std::string out = centre_output();
        for (size_t i = 0; i < n_outs; i++)
            if (out.find("pdu " + std::to_string(i) + " bind_transceiver ") == std::string::npos)
                return false;
        return true;
    }, 30s)) << centre_output() << gw.log("general");

    std::string text400; // 400 GSM characters: three parts of 153
    for (int i = 0; i < 400; i++) {
        char x[3];
        snprintf(x, sizeof x, "%02x", 'A' + i % 26);
        text400 += x;
    }
    struct Case {
        const char *name;
        int centre;         // the index of the OUTGOING connector in outs
        const char *dst;    // the destination: the route and the key of the case
        std::string fields; // the submit_sm's options beyond the addresses (JSON)
        std::vector<std::vector<std::string>> received; // per PDU: patterns it must match
        long vp = 0;        // an absolute validity this many seconds ahead (0: none checked)
        bool id_kept = false; // the centre's id is stored with the sent message
        int gap_ms = 0;       // at least this long between the PDUs received
    };
    const std::string head = R"(^msg \d+ submit_sm seq=\d+ )";
    const Case cases[] = {
        {"GSM text with validity, receipt, service type and custom option", 0, "49101",
         R"("data_coding":0,"short_message_hex":"4869200001021b65","service_type":"ABC",)"
         R"("validity_period":"000001000000000R","registered_delivery":1,"tlv_1401_hex":"abcd")",
         // "Hi @£$€": GSM leaves with DCS_FOR_IA5's default coding 1, the octets unchanged
         {{head + "dcs=1 esm=0 rd=1 st=ABC vp=\\d{12}0\\d\\d[+-] src=4711 dst=49101 "
                  "sm=4869200001021b65 ", " tlv_1401=abcd "}},
         86400, true},
        {"Latin-1 text that GSM cannot carry", 0, "49102",
         R"("data_coding":3,"short_message_hex":"e46ca9")",
         {{head + "dcs=3 esm=0 rd=0 st= vp= src=4711 dst=49102 sm=e46ca9 "}}},
        {"Latin-1 text that GSM can carry goes as GSM", 0, "49103",
         R"("data_coding":3,"short_message_hex":"e46c")",
         {{head + "dcs=1 esm=0 rd=0 st= vp= src=4711 dst=49103 sm=7b6c "}}},
        {"UCS-2 text", 0, "49104", R"("data_coding":8,"short_message_hex":"041004310020263a")",
         {{head + "dcs=8 esm=0 rd=0 st= vp= src=4711 dst=49104 sm=041004310020263a "}}},
        {"three parts with a header", 0, "49105",
         R"("data_coding":0,"message_payload_hex":")" + text400 + "\"",
         {{head + "dcs=1 esm=64 .* sm=050003([0-9a-f]{2})0301" + text400.substr(0, 306) + " "},
          {head + "dcs=1 esm=64 .* sm=050003([0-9a-f]{2})0302" + text400.substr(306, 306) + " "},
          {head + "dcs=1 esm=64 .* sm=050003([0-9a-f]{2})0303" + text400.substr(612) + " "}}},
        {"three parts with sar options", 1, "49201",
         R"("data_coding":0,"message_payload_hex":")" + text400 + "\"",
         {{head + "dcs=1 esm=0 .* sm=" + text400.substr(0, 306) + " ",
           " sar_msg_ref_num=\\d+ sar_segment_seqnum=1 sar_total_segments=3 "},
          {head + "dcs=1 esm=0 .* sm=" + text400.substr(306, 306) + " ",
           " sar_msg_ref_num=\\d+ sar_segment_seqnum=2 sar_total_segments=3 "},
          {head + "dcs=1 esm=0 .* sm=" + text400.substr(612) + " ",
           " sar_msg_ref_num=\\d+ sar_segment_seqnum=3 sar_total_segments=3 "}}},
        {"operation 2 goes as data_sm, the text in message_payload", 2, "49301",
         R"("data_coding":0,"short_message_hex":"4142")",
         {{R"(^msg \d+ data_sm seq=\d+ dcs=1 esm=0 rd=0 st= vp= src=4711 dst=49301 sm= )",
           " message_payload=4142 "}}},
        {"0x58 is sent again after a second", 3, "49401",
         R"("data_coding":0,"short_message_hex":"4142")",
         {{head + ".* dst=49401 sm=4142 .* answer=88:"}, {head + ".* dst=49401 sm=4142 .* answer=0:"}},
         0, false, 900},
        {"0x45 is final", 4, "49501", R"("data_coding":0,"short_message_hex":"4142")",
         {{head + ".* dst=49501 sm=4142 .* answer=69:"}}},
    };
    std::string requests;
    for (const Case &c : cases)
        requests += std::string(R"(,["submit_sm",{"source_addr":"4711","destination_addr":")") +
                    c.dst + "\"," + c.fields + "}]";
    zorvtest::ChildProcess client;
    if (perl)
        ASSERT_TRUE(client.start({"/usr/bin/perl", kClient, std::to_string(in_port), "alice", kSecret,
                                  "[" + requests.substr(1) + "]"},
                                 tmp.file("client")));
    else
        ASSERT_TRUE(client.start({"node", kPeer, "client", std::to_string(in_port),
                                  R"([["bind_transceiver",{"system_id":"alice","password":")" +
                                      kSecret + R"(","interface_version":52}])" + requests +
                                      R"(,["unbind"]])"},
                                 tmp.file("client")));
    ASSERT_GE(client.wait(60000), 0) << client.output();
    // every submission taken
    const size_t n_cases = sizeof cases / sizeof cases[0];
    EXPECT_EQ(count_matching(client.output(), "pdu submit_sm_resp status=0 "), (int)n_cases)
        << client.output();

    // what the centre of a case received for its destination
    auto received = [&](const Case &c) {
        std::vector<std::string> out;
        std::string tag = "msg " + std::to_string(c.centre) + " ";
        for (const std::string &l : zorvtest::split_lines(centre_output()))
            if (l.rfind(tag, 0) == 0 && l.find(std::string(" dst=") + c.dst + " ") != std::string::npos)
                out.push_back(l);
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(eventually([&] { return received(c).size() >= c.received.size(); }, 20s))
            << centre_output();
        std::vector<std::string> got = received(c);
        ASSERT_EQ(got.size(), c.received.size()) << centre_output();
        for (size_t i = 0; i < got.size(); i++)
            for (const std::string &pattern : c.received[i])
                EXPECT_TRUE(std::regex_search(got[i], std::regex(pattern)))
                    << got[i] << "\nshould match " << pattern;
        std::smatch m;
        if (c.vp) {
            ASSERT_TRUE(std::regex_search(got[0], m, std::regex(" vp=(\\S+) ")));
            long want = (long)time(nullptr) + c.vp;
            EXPECT_NEAR((double)smpp_time(m[1]), (double)want, 120) << m[1];
        }
        // the parts of one message share their reference
        if (got.size() > 1 && std::regex_search(got[0], m, std::regex("sm=050003(..)"))) {
            for (const std::string &l : got)
                EXPECT_NE(l.find("sm=050003" + m[1].str()), std::string::npos) << l;
        }
        for (size_t i = 1; i < got.size() && c.gap_ms; i++) {
            std::smatch a, b;
            ASSERT_TRUE(std::regex_search(got[i - 1], a, std::regex(" at=(\\d+)$")));
            ASSERT_TRUE(std::regex_search(got[i], b, std::regex(" at=(\\d+)$")));
            EXPECT_GE(std::stoll(b[1]) - std::stoll(a[1]), c.gap_ms);
        }
        if (c.id_kept) {
            ASSERT_TRUE(std::regex_search(got.back(), m, std::regex(" answer=0:(\\S+) ")));
            std::string id = m[1], conn = outs[c.centre].name;
            EXPECT_TRUE(eventually([&] {
                for (const std::string &l : zorvtest::split_lines(gw.log("connector." + conn)))
                    if (l.find("SEND OK") != std::string::npos &&
                        l.find(std::string(" 008:") + c.dst + " ") != std::string::npos &&
                        l.find(" 064:" + id + " ") != std::string::npos)
                        return true;
                return false;
            })) << gw.log("connector." + conn);
        }
    }
    // the refused message stays refused: nothing more reaches its centre
    std::this_thread::sleep_for(1500ms);
    for (const Case &c : cases)
        EXPECT_EQ(received(c).size(), c.received.size()) << c.name;
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    EXPECT_FALSE(holds_secret(gw));
}

TEST(SmppRelayTest, NpmClientToNpmCentres)
{
    if (!have_npm_smpp())
        GTEST_SKIP() << "npm package smpp 0.5.1 not installed (scripts/install-deps)";
    relay_cases(false);
}

TEST(SmppRelayTest, NetSmppClientToNetSmppCentres)
{
    if (!have_net_smpp())
        GTEST_SKIP() << "Net::SMPP not installed (scripts/install-deps)";
    relay_cases(true);
}

// Kannel both ways: an HTTP sendsms to Kannel's smsbox goes through its
// bearerbox (smsc = smpp, bound to an INCOMING connector) and a route to
// an OUTGOING connector's npm centre with its text and sender (coding 0
// and 2); a message that npm's client sends to a destination routed to
// Kannel's user leaves as deliver_sm on Kannel's session and reaches the
// get-url of Kannel's smsbox, a loopback HTTP sink, with text and sender.
// The centre returns a receipt per message: one Kannel asked for (dlr-mask
// 1) comes back to Kannel as deliver_sm, and Kannel calls its dlr-url on
// the sink reporting delivered for the id of our submit_sm_resp.
TEST(SmppRelayTest, KannelBothWays)
{
    if (access("/usr/sbin/bearerbox", X_OK) != 0 || access("/usr/sbin/smsbox", X_OK) != 0)
        GTEST_SKIP() << "bearerbox and smsbox (Debian kannel) not installed (scripts/install-deps)";
    if (!have_npm_smpp())
        GTEST_SKIP() << "npm package smpp 0.5.1 not installed (scripts/install-deps)";
    TempDir tmp;
    zorvtest::ChildProcess centres;
    std::vector<int> ports =
        start_npm_centres(&centres, R"([{"id_base":"k","receipts":true}])", 1, tmp.file("npm"));
    ASSERT_EQ(ports.size(), 1u) << centres.output();
    std::set<int> used;
    auto port = [&] {
        int p = zorvtest::free_tcp_port();
        while (p <= 0 || used.count(p))
            p = zorvtest::free_tcp_port();
        used.insert(p);
        return p;
    };
    int in_port = port(), admin = port(), box = port(), sendsms = port();
    Gateway gw(test_key(5),
               "CONNECTOR IN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(in_port) + "\nUSERS=users\nINSTANCES=2\nROUTING=routes\n>\n" +
                   "CONNECTOR OUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                   std::to_string(ports[0]) + "\nINSTANCES=1\nSTATIC=1\nUSERNAME=zorv\nPASSWORD=" +
                   kSecret + "\nMODE=TRX\nINTERFACEVERSION=34\n>\n",
               "alice " + kSecret + "\nkannel " + kKannelSecret + "\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"),
                                     "%4910 OUT\n%4960 IN USERNAME=kannel\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");

    zorvtest::LoopbackHttpServer sink;
    ASSERT_TRUE(sink.start());
    std::string conf =
        "group = core\nadmin-port = " + std::to_string(admin) +
        "\nadmin-password = adm\nsmsbox-port = " + std::to_string(box) + "\nlog-file = \"" +
        tmp.file("bearerbox.log") + "\"\nlog-level = 0\nstore-type = spool\nstore-location = \"" +
        tmp.file("store") + "\"\n\ngroup = smsbox\nbearerbox-host = 127.0.0.1\nsendsms-port = " +
        std::to_string(sendsms) + "\nlog-file = \"" + tmp.file("smsbox.log") +
        "\"\nlog-level = 0\n\ngroup = sendsms-user\nusername = tester\npassword = tpw\n\n" +
        "group = sms-service\nkeyword = default\ncatch-all = yes\nmax-messages = 0\nget-url = \"" +
        sink.url("/mo?text=%a&from=%p&to=%P") + "\"\n\n" +
        "group = smsc\nsmsc = smpp\nsmsc-id = zorv\nhost = 127.0.0.1\nport = " +
        std::to_string(in_port) +
        "\ntransceiver-mode = true\nsystem-type = \"VMA\"\nsmsc-username = kannel\nsmsc-password = \"" +
        kKannelSecret + "\"\ninterface-version = 34\nenquire-link-interval = 5\n";
    ASSERT_EQ(mkdir(tmp.file("store").c_str(), 0700), 0);
    ASSERT_TRUE(zorvtest::write_file(tmp.file("kannel.conf"), conf));
    zorvtest::ChildProcess bearerbox, smsbox;
    ASSERT_TRUE(bearerbox.start({"/usr/sbin/bearerbox", tmp.file("kannel.conf")}, tmp.file("bb")));
    // bound to us, and the smsbox taking requests
    ASSERT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.IN"), "(BIND_TRANSCEIVER_RESP) status:0") >= 1 ||
               !bearerbox.running();
    }, 30s) && bearerbox.running())
        << gw.log("pdu.IN") << zorvtest::read_file(tmp.file("bearerbox.log"));
    ASSERT_TRUE(smsbox.start({"/usr/sbin/smsbox", tmp.file("kannel.conf")}, tmp.file("sb")));
    // smsbox serves sendsms before it has reached bearerbox, and a request
    // taken then makes it abort
    ASSERT_TRUE(eventually([&] {
        return zorvtest::read_file(tmp.file("smsbox.log")).find("Connected to bearerbox") !=
                   std::string::npos ||
               !smsbox.running();
    }, 30s) && smsbox.running())
        << zorvtest::read_file(tmp.file("smsbox.log"));
    auto sent = [&](const std::string &query) {
        std::string answer;
        eventually([&] {
            answer = http_get(sendsms, "/cgi-bin/sendsms?username=tester&password=tpw&" + query);
            return answer.find(" 202 ") != std::string::npos || !smsbox.running();
        }, 30s);
        return answer;
    };

    // Kannel's callback for a receipt: its report type (1 delivered) and
    // the id our submit_sm_resp gave it
    std::string receipt_query = "from=4713&to=49103&coding=0&text=Receipt&dlr-mask=1&dlr-url=";
    for (unsigned char ch : sink.url("/dlr?type=%d&id=%F")) {
        char x[4];
        snprintf(x, sizeof x, "%%%02X", ch);
        receipt_query += isalnum(ch) ? std::string(1, (char)ch) : std::string(x);
    }
    // to the centre: sender and text as Kannel was given them; Kannel asks
    // for store and forward (messaging mode 3), which goes on to the centre
    const struct {
        const char *name, *query, *dst, *received;
    } out[] = {
        {"coding 0", "from=4711&to=49101&coding=0&text=Hello%20Kannel", "49101",
         "dcs=1 esm=3 rd=0 st= vp= src=4711 dst=49101 sm=48656c6c6f204b616e6e656c "},
        {"coding 2", "from=4712&to=49102&coding=2&charset=UTF-8&text=%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82",
         "49102", "dcs=8 esm=3 rd=0 st= vp= src=4712 dst=49102 sm=041f04400438043204350442 "},
        {"a receipt asked for", receipt_query.c_str(), "49103", "dcs=1 esm=3 rd=1 st= vp= src=4713 dst=49103 sm=52656365697074 "},
    };
    for (const auto &o : out) {
        SCOPED_TRACE(o.name);
        std::string answer = sent(o.query);
        ASSERT_NE(answer.find(" 202 "), std::string::npos)
            << answer << zorvtest::read_file(tmp.file("smsbox.log"));
        std::string want = std::string("dst=") + o.dst + " ";
        EXPECT_TRUE(eventually([&] { return count_matching(centres.output(), want) >= 1; }, 20s))
            << centres.output() << zorvtest::read_file(tmp.file("bearerbox.log"));
        for (const std::string &l : zorvtest::split_lines(centres.output())) {
            if (l.find(want) != std::string::npos) {
                EXPECT_NE(l.find(o.received), std::string::npos) << l;
            }
        }
    }

    // to Kannel: a deliver_sm on its session, its text and sender at the sink
    zorvtest::ChildProcess client;
    ASSERT_TRUE(client.start({"node", kPeer, "client", std::to_string(in_port),
                              R"([["bind_transceiver",{"system_id":"alice","password":")" + kSecret +
                                  R"(","interface_version":52}],["submit_sm",{"source_addr":"4799",)"
                                  R"("destination_addr":"49601","data_coding":0,)"
                                  R"("short_message_hex":"48656c6c6f206261636b"}],["unbind"]])"},
                             tmp.file("client")));
    ASSERT_GE(client.wait(60000), 0) << client.output();
    EXPECT_EQ(count_matching(client.output(), "pdu submit_sm_resp status=0 "), 1) << client.output();
    // the sink's requests to a path
    auto requests_to = [&](const std::string &path) {
        std::vector<std::string> targets;
        for (const zorvtest::HttpRequest &q : sink.requests())
            if (q.target.rfind(path, 0) == 0)
                targets.push_back(q.target);
        return targets;
    };
    ASSERT_TRUE(eventually([&] { return !requests_to("/mo?").empty(); }, 20s))
        << gw.log("pdu.IN") << zorvtest::read_file(tmp.file("smsbox.log"));
    EXPECT_EQ(requests_to("/mo?"), std::vector<std::string>{"/mo?text=Hello+back&from=4799&to=49601"});

    // the receipt: Kannel reports delivered for the id we answered it with
    ASSERT_TRUE(eventually([&] { return !requests_to("/dlr?").empty(); }, 20s))
        << gw.log("pdu.IN") << centres.output() << zorvtest::read_file(tmp.file("bearerbox.log"));
    std::string pdus = gw.log("pdu.IN");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        pdus, m, std::regex("\\((IN,\\d)\\) Read op:0x00000004 \\(SUBMIT_SM\\) status:0 trn:(\\d+) "
                            "[^\\n]*DESTADDR:49103 ")))
        << pdus;
    const std::string session = m[1].str(), trn = m[2].str();
    ASSERT_TRUE(std::regex_search(
        pdus, m, std::regex("\\(" + session + "\\) Write op:0x80000004 \\(SUBMIT_SM_RESP\\) status:0 trn:" +
                            trn + " datalen:\\d+ MESSAGEID:(\\S+)")))
        << pdus;
    const std::string id = m[1].str();
    // (the PDU log may be written after Kannel already called back)
    const std::regex receipt("Write op:0x00000005 \\(DELIVER_SM\\) [^\\n]*ESMCLASS:4 "
                             "MESSAGESTATE2:2 [^\\n]*RECEIPTEDMESSAGEID:" + id + " ");
    EXPECT_TRUE(eventually([&] { return std::regex_search(gw.log("pdu.IN"), receipt); }, 5s))
        << gw.log("pdu.IN");
    EXPECT_EQ(requests_to("/dlr?"), std::vector<std::string>{"/dlr?type=1&id=" + id});
    EXPECT_GE(count_matching(gw.log("pdu.IN"), "Write op:0x00000005 (DELIVER_SM)"), 1)
        << gw.log("pdu.IN");
    smsbox.stop();
    bearerbox.stop();
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    EXPECT_FALSE(holds_secret(gw));
}

// A client session of a PROXY connector is relayed to a session of the
// OUTGOING connector of its own (both on the state machine): its bind makes
// the partner bind to the centre (with the partner's credentials), and a
// submit_sm that the centre answers late and with 0x58 is answered to the
// client only then, with the centre's status.
TEST(SmppRelayTest, ProxiedSessionGetsTheCentresLateAnswer)
{
    if (!have_npm_smpp())
        GTEST_SKIP() << "npm package smpp 0.5.1 not installed (scripts/install-deps)";
    TempDir tmp;
    zorvtest::ChildProcess centres;
    std::vector<int> ports = start_npm_centres(
        &centres, R"([{"id_base":"p","statuses":[88,88,88,88,88,88],"delay_ms":1500}])", 1,
        tmp.file("npm"));
    ASSERT_EQ(ports.size(), 1u) << centres.output();
    int in_port = zorvtest::free_tcp_port();
    Gateway gw(test_key(6),
               "CONNECTOR IN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(in_port) + "\nUSERS=users\nINSTANCES=2\nPROXY=OUTP\nCSM=1\n>\n" +
                   "CONNECTOR OUTP <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                   std::to_string(ports[0]) + "\nINSTANCES=2\nUSERNAME=zorv\nPASSWORD=" + kSecret +
                   "\nMODE=TRX\nINTERFACEVERSION=34\nCSM=1\n>\n",
               "alice " + kSecret + "\n");
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");
    zorvtest::ChildProcess client;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.start({"node", kPeer, "client", std::to_string(in_port),
                              R"([["bind_transceiver",{"system_id":"alice","password":")" + kSecret +
                                  R"(","interface_version":52}],["submit_sm",{"source_addr":"4711",)"
                                  R"("destination_addr":"49101","data_coding":0,)"
                                  R"("short_message_hex":"4142"}],["unbind"]])"},
                             tmp.file("client")));
    ASSERT_GE(client.wait(60000), 0) << client.output();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(count_matching(client.output(), "pdu bind_transceiver_resp status=0 "), 1)
        << client.output() << gw.log("general");
    EXPECT_EQ(count_matching(centres.output(), "pdu 0 bind_transceiver status=0 seq=1 "), 1)
        << centres.output();
    EXPECT_EQ(count_matching(centres.output(), " system_id=zorv password=" + kSecret + " "), 1)
        << centres.output();
    EXPECT_EQ(count_matching(client.output(), "pdu submit_sm_resp status=88 "), 1)
        << client.output() << centres.output() << gw.log("general");
    EXPECT_GE(count_matching(centres.output(), "msg 0 submit_sm "), 1) << centres.output();
    EXPECT_GE(took, 1500ms);
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    EXPECT_FALSE(holds_secret(gw));
}

// The raw relay with npm's smpp on both sides: a client of an INCOMING
// connector whose PROXYRAW names two OUTGOING connectors (MULTI: each
// client session is paired with an instance of both), each bound to an npm
// centre whose message ids begin with the connector's MESSAGEID_PREFIX,
// and a third connector whose centre refuses the partner's bind. One
// daemon serves every case; each lists every PDU the client received and
// what the centres received in the meantime.
TEST(SmppRawRelayTest, NpmClientToNpmCentres)
{
    if (!have_npm_smpp())
        GTEST_SKIP() << "npm package smpp 0.5.1 not installed (scripts/install-deps)";
    TempDir tmp;
    zorvtest::ChildProcess centres;
    std::vector<int> ports = start_npm_centres(
        &centres,
        R"([{"id_base":"A-"},{"id_base":"B-"},{"refuse_first":14},)"
        R"({"deliver_after_bind":{"source_addr":"4799","destination_addr":"4711","short_message":"mo"}}])",
        4, tmp.file("npm"));
    ASSERT_EQ(ports.size(), 4u) << centres.output();
    // the INCOMING connectors' ports, and one where no centre listens
    std::set<int> used(ports.begin(), ports.end());
    auto fresh_port = [&] {
        int port = zorvtest::free_tcp_port();
        while (port <= 0 || used.count(port))
            port = zorvtest::free_tcp_port();
        used.insert(port);
        return port;
    };
    int in_port = fresh_port(), refused_port = fresh_port(), deliver_port = fresh_port(),
        lonely_port = fresh_port(), unreachable_port = fresh_port(), dead_port = fresh_port();
    auto outgoing = [&](const char *name, int port, const char *prefix) {
        return std::string("CONNECTOR ") + name +
               " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + std::to_string(port) +
               "\nINSTANCES=1\nUSERNAME=zorv\nPASSWORD=" + kSecret +
               "\nMODE=TRX\nINTERFACEVERSION=34\nRETRYTIME=1\nMESSAGEID_PREFIX=" + prefix + "\n>\n";
    };
    Gateway gw(test_key(7),
               "CONNECTOR IN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(in_port) +
                   "\nUSERS=users\nINSTANCES=2\nINTERFACEVERSION=34\nPROXYRAW=A B/MULTI\n>\n" +
                   "CONNECTOR INC <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(refused_port) +
                   "\nUSERS=users\nINSTANCES=1\nINTERFACEVERSION=34\nPROXYRAW=C\n>\n" +
                   "CONNECTOR IND <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(deliver_port) +
                   "\nUSERS=users\nINSTANCES=1\nINTERFACEVERSION=34\nPROXYRAW=D\n>\n" +
                   "CONNECTOR INZ <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(lonely_port) +
                   "\nUSERS=users\nINSTANCES=1\nINTERFACEVERSION=34\nPROXYRAW=NOSUCH\n>\n" +
                   "CONNECTOR INE <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(unreachable_port) +
                   "\nUSERS=users\nINSTANCES=1\nINTERFACEVERSION=34\nPROXYRAW=E\n>\n" +
                   outgoing("A", ports[0], "A-") + outgoing("B", ports[1], "B-") +
                   outgoing("C", ports[2], "C-") + outgoing("D", ports[3], "D-") +
                   outgoing("E", dead_port, "E-"),
               "alice " + kSecret + "\n");
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");

    auto hex = [](const std::string &bytes) {
        std::string h;
        for (unsigned char ch : bytes) {
            char x[3];
            snprintf(x, sizeof x, "%02x", ch);
            h += x;
        }
        return h;
    };
    // a submit_sm of the client's own sequence number 7
    const std::string submit7 =
        hex(pdu(0x00000004, 7,
                cs("") + std::string("\x01\x01", 2) + cs("4711") + std::string("\x01\x01", 2) +
                    cs("4799") + std::string(3, '\0') + cs("") + cs("") +
                    std::string(4, '\0') + std::string("\x02", 1) + "hi"));
    // a response to a request the gateway never sent
    const std::string stray = hex(pdu(0x80000005, 99, cs("")));
    const std::string bind = R"(["bind_transceiver",{"system_id":"alice","password":")" +
                             kSecret + R"(","interface_version":52}])";
    struct Case {
        const char *name;
        int port;
        std::string steps;
        std::vector<std::string> received; // the client's lines, each a regular expression
        std::vector<std::string> centre;   // what the centres printed meanwhile: expressions
        bool nothing_relayed = false;      // no PDU reached a centre
    };
    const Case cases[] = {
        {"relayed with the partner's numbers, answered with the client's and the centre's id",
         in_port,
         "[" + bind + R"(,["raw",")" + submit7 + R"("],["enquire_link"],)" +
             R"(["query_sm",{"message_id":"B-1","source_addr":"4711"}],)" +
             R"(["raw",")" + stray + R"("],["unbind"]])",
         {"pdu bind_transceiver_resp status=0 seq=1 len=22 sc_interface_version=52",
          "pdu submit_sm_resp status=0 seq=7 len=\\d+ message_id=([AB])-1",
          "pdu enquire_link_resp status=0 seq=2 len=16",
          "pdu query_sm_resp status=8 seq=3 len=16", "noanswer 99",
          "pdu unbind_resp status=0 seq=4 len=16", "close", "end"},
         {"pdu [01] bind_transceiver status=0 seq=\\d+ len=\\d+ system_id=zorv .*",
          "msg [01] submit_sm seq=\\d+ .*src=4711 dst=4799 sm=6869 .*answer=0:[AB]-1 .*",
          "pdu 1 query_sm status=0 seq=\\d+ len=\\d+"}},
        {"a wrong password: 14, nothing relayed", in_port,
         R"([["bind_transceiver",{"system_id":"alice","password":"wrong","interface_version":52}],["enquire_link"]])",
         {"pdu bind_transceiver_resp status=14 seq=1 len=16", "close", "end"}, {}, true},
        {"above INTERFACEVERSION: 13 with an empty body, nothing relayed", in_port,
         R"([["bind_transceiver",{"system_id":"alice","password":")" + kSecret +
             R"(","interface_version":80}],["submit_sm",{"destination_addr":"4799","short_message":"hi"}]])",
         {"pdu bind_transceiver_resp status=13 seq=1 len=16",
          "pdu submit_sm_resp status=4 seq=2 len=16", "end"},
         {}, true},
        {"the centre refuses the partner's bind: the client gets its 14", refused_port,
         "[" + bind + R"(,["enquire_link"]])",
         {"pdu bind_transceiver_resp status=14 seq=1 len=16", "close", "end"},
         {"pdu 2 bind_transceiver status=0 seq=\\d+ len=\\d+ system_id=zorv .*"}},
        {"the centre's deliver_sm reaches the client, its answer goes back", deliver_port,
         "[" + bind + R"(,["await_deliver",1],["unbind"]])",
         {"pdu bind_transceiver_resp status=0 seq=1 len=22 sc_interface_version=52",
          "pdu deliver_sm status=0 seq=\\d+ len=\\d+",
          "msg c deliver_sm seq=\\d+ .*src=4799 dst=4711 sm=6d6f",
          "pdu unbind_resp status=0 seq=2 len=16", "close", "end"},
         {"sent 3 deliver_sm seq=\\d+", "pdu 3 deliver_sm_resp status=0 seq=\\d+ len=17"}},
        // a session no partner can take is refused and ends: the client is
        // not left waiting for a bind answer that cannot come
        {"no partner connector: the bind is refused with 13, the session ends", lonely_port,
         "[" + bind + "]", {"pdu bind_transceiver_resp status=13 seq=1 len=16", "close", "end"},
         {}, true},
        {"the partner's centre is unreachable: the bind is not answered, the session ends",
         unreachable_port, "[" + bind + "]", {"close", "end"}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = centres.output().size();
        zorvtest::ChildProcess client;
        ASSERT_TRUE(client.start({"node", kPeer, "client", std::to_string(c.port), c.steps},
                                 tmp.file("client")));
        ASSERT_GE(client.wait(90000), 0) << client.output();
        std::vector<std::string> got;
        for (const std::string &l : zorvtest::split_lines(client.output()))
            if (!l.empty())
                got.push_back(l);
        // every log: a session that ends early is told apart only by its
        // connector's own lines
        ASSERT_EQ(got.size(), c.received.size()) << client.output() << [&] {
            // the daemon writes its logs out once a second
            std::this_thread::sleep_for(1500ms);
            return gw.all_logs();
        }();
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_TRUE(std::regex_match(got[i], std::regex(c.received[i])))
                << got[i] << " !~ " << c.received[i];
        // Each case's client session takes partner instances (one each) of
        // its own; the next may begin only once they are free again, or its
        // session would find none and end unanswered. A partner is free
        // once its session has closed, which its centre sees.
        EXPECT_TRUE(eventually([&] {
            std::string out = centres.output();
            for (int i = 0; i < 4; i++)
                if (count_matching(out, "session " + std::to_string(i) + "\n") !=
                    count_matching(out, "closed " + std::to_string(i) + "\n"))
                    return false;
            return true;
        }, 20s)) << centres.output();
        std::this_thread::sleep_for(300ms);
        std::string seen = centres.output().substr(before);
        for (const std::string &want : c.centre) {
            bool found = false;
            for (const std::string &l : zorvtest::split_lines(seen))
                found = found || std::regex_match(l, std::regex(want));
            EXPECT_TRUE(found) << want << "\n" << seen;
        }
        if (c.nothing_relayed) {
            EXPECT_EQ(seen.find("pdu "), std::string::npos) << seen;
        }
    }
    // the centre's deliver_sm was answered with the centre's own number
    std::smatch sent;
    std::string all = centres.output();
    ASSERT_TRUE(std::regex_search(all, sent, std::regex("sent 3 deliver_sm seq=(\\d+)"))) << all;
    EXPECT_EQ(count_matching(all, "pdu 3 deliver_sm_resp status=0 seq=" + sent[1].str() + " "), 1)
        << all;
    // the session without a partner refused the bind itself, the one whose
    // partner's centre is unreachable answered nothing, and the unreachable
    // centre is in the partner's log
    // (the daemon writes its logs out once a second; a loaded machine
    // writes them later)
    EXPECT_TRUE(eventually(
        [&] {
            return gw.log("pdu.INZ").find("BIND_TRANSCEIVER_RESP) status:13 ") !=
                   std::string::npos;
        },
        10s))
        << gw.log("pdu.INZ");
    EXPECT_EQ(gw.log("pdu.INE").find("BIND_TRANSCEIVER_RESP"), std::string::npos)
        << gw.log("pdu.INE");
    const std::string refused =
        "(E,0) Connection to 127.0.0.1:" + std::to_string(dead_port) + " failed";
    EXPECT_TRUE(eventually([&] { return gw.all_logs().find(refused) != std::string::npos; }, 5s))
        << gw.all_logs();
    // the stray response was dropped with a warning, not sent to a centre
    EXPECT_NE(gw.all_logs().find("no request with trn 99"), std::string::npos)
        << gw.log("general");
    EXPECT_EQ(gw.stop(), 0) << gw.output() << gw.all_logs();
    EXPECT_FALSE(holds_secret(gw));
}

} // namespace

// ---- receipts ---------------------------------------------------------------------------------

using zorvtest::PeerReceipt;

// npm's smpp as the centre of OUTGOING connectors returns a receipt per
// submission (deliver_sm, esm_class 0x04, "id:<its id> ... stat:DELIVRD");
// npm's smpp as a client of INCOMING connectors submits with
// registered_delivery 1 and must get a receipt for each message: esm_class
// 0x04, coding 0, message_state 2 (delivered), receipted_message_id ending
// in NUL, and in text and option the id its submit_sm_resp carried. With
// HEXID on the OUTGOING connector the centre's hexadecimal ids are
// matched; with HEXID on the INCOMING one the client holds hexadecimal ids
// (enough messages that some of them, like "10", look decimal), with and
// without SAVE_SMSCIDS_IN. One daemon, one centre process.
TEST(SmppReceiptTest, NpmCentreReceiptsReachTheNpmClient)
{
    if (!have_npm_smpp())
        GTEST_SKIP() << "npm package smpp 0.5.1 not installed (scripts/install-deps)";
    struct Row {
        const char *name, *in_settings, *out_settings, *centre; // the centre's plan entry
        int messages;
        bool hex_client;
        const char *dcs = "1"; // the receipt's coding: DCS_FOR_IA5, 1 unless set
    };
    const Row rows[] = {
        {"plain, receipts in coding 0", "DCS_FOR_IA5=0\n", "", R"({"id_base":"c","receipts":true})",
         2, false, "0"},
        // such a centre names in its receipts the decimal numbers of its ids
        {"centre ids in hexadecimal", "", "HEXID=1\n",
         R"({"ids":["1F","A0"],"receipt_ids":["31","160"],"receipts":true})", 2, false},
        {"hexadecimal client", "HEXID=1\n", "", R"({"id_base":"h","receipts":true})", 20, true},
        {"hexadecimal client, centre ids saved", "HEXID=1\nSAVE_SMSCIDS_IN=1\n", "",
         R"({"id_base":"s","receipts":true})", 20, true},
    };
    const size_t n = sizeof rows / sizeof rows[0];
    TempDir tmp;
    zorvtest::ChildProcess centres;
    std::string plan;
    for (const Row &r : rows)
        plan += std::string(plan.empty() ? "" : ",") + r.centre;
    std::vector<int> ports = start_npm_centres(&centres, "[" + plan + "]", n, tmp.file("npm"));
    ASSERT_EQ(ports.size(), n) << centres.output();
    std::set<int> used(ports.begin(), ports.end());
    std::vector<int> in_ports;
    // receipts go out at once rather than after the default second
    std::string connectors = "DLR_DELAY=0\n";
    for (size_t i = 0; i < n; i++) {
        int port = zorvtest::free_tcp_port();
        while (port <= 0 || used.count(port))
            port = zorvtest::free_tcp_port();
        used.insert(port);
        in_ports.push_back(port);
        std::string k = std::to_string(i);
        connectors += "CONNECTOR IN" + k + " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                      std::to_string(port) + "\nUSERS=users\nINSTANCES=1\nROUTING=routes" + k +
                      "\n" + rows[i].in_settings + ">\n" + "CONNECTOR OUT" + k +
                      " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                      std::to_string(ports[i]) +
                      "\nINSTANCES=1\nSTATIC=1\nUSERNAME=zorv\nPASSWORD=" + kSecret +
                      "\nMODE=TRX\nINTERFACEVERSION=34\nRETRYTIME=1\n" + rows[i].out_settings +
                      ">\n";
    }
    Gateway gw(test_key(8), connectors, "alice " + kSecret + "\n");
    for (size_t i = 0; i < n; i++)
        ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes" + std::to_string(i)),
                                         "%49 OUT" + std::to_string(i) + "\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");
    ASSERT_TRUE(eventually([&] {
        return count_matching(centres.output(), " bind_transceiver ") >= (int)n;
    }, 30s)) << centres.output() << gw.log("general");

    for (size_t i = 0; i < n; i++) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.name);
        std::string steps = R"([["bind_transceiver",{"system_id":"alice","password":")" +
                            kSecret + R"(","interface_version":52}])";
        for (int m = 0; m < r.messages; m++)
            steps += R"(,["submit_sm",{"source_addr":"4711","destination_addr":"4910)" +
                     std::to_string(m) +
                     R"(","registered_delivery":1,"data_coding":0,"short_message_hex":"72656365697074"}])";
        steps += R"(,["await_deliver",)" + std::to_string(r.messages) + R"(],["unbind"]])";
        zorvtest::ChildProcess client;
        ASSERT_TRUE(client.start({"node", kPeer, "client", std::to_string(in_ports[i]), steps},
                                 tmp.file("client" + std::to_string(i))));
        ASSERT_GE(client.wait(90000), 0) << client.output();
        std::vector<std::string> answered;
        std::vector<PeerReceipt> receipts;
        zorvtest::parse_peer_client(client.output(), &answered, &receipts);
        ASSERT_EQ(answered.size(), (size_t)r.messages) << client.output();
        ASSERT_EQ(receipts.size(), (size_t)r.messages)
            << client.output() << centres.output() << gw.log("general");
        std::set<std::string> want(answered.begin(), answered.end()), got;
        bool decimal_looking = false;
        for (const PeerReceipt &d : receipts) {
            EXPECT_EQ(d.esm, "4");
            EXPECT_EQ(d.dcs, r.dcs);
            EXPECT_EQ(d.state, "2");
            EXPECT_TRUE(d.nul) << d.tlv;
            EXPECT_EQ(d.text_id, d.tlv);
            got.insert(d.tlv);
            if (r.hex_client) {
                EXPECT_TRUE(std::regex_match(d.tlv, std::regex("[0-9A-F]+"))) << d.tlv;
                decimal_looking = decimal_looking ||
                                  std::regex_match(d.tlv, std::regex("[0-9]*[1-9][0-9]*"));
            }
        }
        // each message's receipt names the id its submit_sm_resp gave
        EXPECT_EQ(got, want) << client.output();
        if (r.hex_client) {
            EXPECT_TRUE(decimal_looking) << client.output();
        }
    }
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    EXPECT_FALSE(holds_secret(gw));
}
