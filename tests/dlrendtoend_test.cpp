// Delivery receipts that clients send back, through the built daemon over
// loopback TCP: a client of an INCOMING SMPP or UCP connector may report
// only on messages the gateway delivered to its own account over that
// connector (the client then acts as a centre for the gateway); the
// receipts of an SMS centre of an OUTGOING connector match as before.
//
// The centre is the test's own: it binds anyone, gives each submit_sm the
// next id of its list and sends a receipt when the test says so.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "gateway.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "serialserver.h"
#include "smppwire.h"
#include "testutil.h"
#include "ucpwire.h"

using namespace std::chrono_literals;
using zorvtest::cs;
using zorvtest::eventually;
using zorvtest::Gateway;
using zorvtest::WirePdu;

namespace {

int test_key(int n)
{
    return 0x5a000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

const uint32_t kResp = 0x80000000u;

// submit_sm and deliver_sm share the body layout up to the short message
std::string message_body(const std::string &src, const std::string &dst, int esm, int rd,
                         const std::string &text)
{
    return cs("") + zorvtest::B({1, 1}) + cs(src) + zorvtest::B({1, 1}) + cs(dst) +
           zorvtest::B({esm, 0, 0}) + cs("") + cs("") + zorvtest::B({rd, 0, 0, 0}) +
           zorvtest::u8((int)text.size()) + text;
}

std::string receipt_text(const std::string &id, const std::string &stat)
{
    return "id:" + id + " sub:001 dlvrd:001 submit date:2401011200 done date:2401011201 stat:" +
           stat + " err:000 text:";
}

// the short message of a deliver_sm or submit_sm body
std::string short_message(const std::string &body)
{
    size_t at = 0;
    auto skip_cstring = [&] { at = body.find('\0', at) + 1; };
    skip_cstring();           // service_type
    at += 2, skip_cstring();  // source
    at += 2, skip_cstring();  // destination
    at += 3;                  // esm_class, protocol_id, priority_flag
    skip_cstring(), skip_cstring();
    at += 4; // registered_delivery .. sm_default_msg_id
    if (at >= body.size())
        return "";
    size_t n = (unsigned char)body[at];
    return body.substr(at + 1, n);
}

// One SMPP connection of the test.
class Smpp {
public:
    explicit Smpp(int fd) : fd_(fd) {}
    ~Smpp()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool send(uint32_t id, uint32_t seq, const std::string &body, uint32_t status = 0)
    {
        std::lock_guard<std::mutex> g(write_);
        std::string p = zorvtest::pdu(id, status, seq, body);
        return ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL) == (ssize_t)p.size();
    }
    bool read(WirePdu *p, std::chrono::milliseconds limit = 20s)
    {
        return zorvtest::read_pdu(fd_, p, limit);
    }
    // the answer to a request (deliver_sm met on the way are kept)
    bool call(uint32_t id, uint32_t seq, const std::string &body, WirePdu *answer)
    {
        if (!send(id, seq, body))
            return false;
        while (read(answer)) {
            if (answer->id == (id | kResp) && answer->seq == seq)
                return true;
            if (answer->id == 0x5)
                delivered.push_back(*answer);
        }
        return false;
    }
    // the next deliver_sm, answered with message_id id
    bool next_deliver(WirePdu *p, const std::string &id = "")
    {
        if (!delivered.empty()) {
            *p = delivered.front();
            delivered.pop_front();
        } else {
            do {
                if (!read(p))
                    return false;
            } while (p->id != 0x5);
        }
        return send(0x5 | kResp, p->seq, cs(id));
    }
    int fd() const { return fd_; }
    std::deque<WirePdu> delivered;

private:
    int fd_;
    std::mutex write_;
};

std::unique_ptr<Smpp> bound(int port, const std::string &user, const std::string &password)
{
    auto s = std::make_unique<Smpp>(zorvtest::socket_to(port));
    WirePdu a;
    std::string body = cs(user) + cs(password) + cs("") + zorvtest::B({0x34, 0, 0}) + cs("");
    if (s->fd() < 0 || !s->call(0x9, 1, body, &a) || a.status != 0)
        return nullptr;
    return s;
}

// The SMS centre: binds, enquire_link and unbind answered; submit_sm
// answered with the next id of ids.
class Centre {
public:
    explicit Centre(std::vector<std::string> ids) : ids_(std::move(ids))
    {
        server_.start([this](int fd) { serve(fd); });
    }
    ~Centre() { server_.stop(); }
    int port() const { return server_.port(); }
    int answered() const { return answered_; }
    // a receipt on the gateway's session
    bool receipt(const std::string &src, const std::string &dst, const std::string &text)
    {
        std::lock_guard<std::mutex> g(lock_);
        return server_.send(zorvtest::pdu(0x5, 0, ++seq_, message_body(src, dst, 0x04, 0, text)));
    }

private:
    void serve(int fd)
    {
        while (!server_.stopping()) {
            // a PDU is waited for a moment at a time (the stop is looked at
            // between), and once begun read whole: a limit on the whole
            // read cut a PDU that a loaded machine brought in late in the
            // moment, and lost it
            if (!zorvtest::readable(fd, 200ms))
                continue;
            WirePdu p;
            if (!zorvtest::read_pdu(fd, &p, 10s)) {
                if (zorvtest::peer_gone(fd))
                    return;
                continue;
            }
            if (p.id & kResp)
                continue;
            std::string body;
            if (p.id == 0x9 || p.id == 0x1 || p.id == 0x2)
                body = cs("centre");
            if (p.id == 0x4)
                body = cs(ids_[(size_t)answered_ % ids_.size()]);
            server_.send(zorvtest::pdu(p.id | kResp, 0, p.seq, body));
            if (p.id == 0x4)
                answered_++;
        }
    }
    std::vector<std::string> ids_;
    std::atomic<int> answered_{0};
    std::mutex lock_;
    uint32_t seq_ = 0;
    zorvtest::SerialServer server_;
};

// A UCP client logged in on port; -1 when the log-in was not accepted.
int ucp_login(int port, const std::string &user, const std::string &password)
{
    int fd = zorvtest::socket_to(port);
    std::string f = zorvtest::ucp_frame(1, 'O', 60, zorvtest::ucp_login_fields(user, password));
    zorvtest::UcpFrame a;
    if (fd < 0 || ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != (ssize_t)f.size() ||
        !zorvtest::read_ucp_frame(fd, &a, 10s) || a.field(0) != "A") {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// One daemon for the table: INCOMING SMPP (IN) and UCP (UIN) connectors
// for alice and bob, and the centre behind OUTGOING SMPP (C); 4917 goes to
// the centre, 555 to bob on IN.
class DlrEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        centre_ = new Centre({"777"});
        if (centre_->port() <= 0)
            return;
        smpp_port_ = zorvtest::free_tcp_port();
        ucp_port_ = zorvtest::free_tcp_port();
        std::string connectors =
            "ROUTING=routes\n"
            "CONNECTOR IN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
            std::to_string(smpp_port_) +
            "\nUSERS=users\nINSTANCES=4\nDLR_SUPPORT=1\n>\n"
            "CONNECTOR UIN <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
            std::to_string(ucp_port_) +
            "\nUSERS=users\nINSTANCES=2\n>\n"
            "CONNECTOR C <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
            std::to_string(centre_->port()) +
            "\nUSERNAME=gw\nPASSWORD=pw\nINSTANCES=1\nDLR_SUPPORT=1\n>\n";
        gw_ = new Gateway(test_key(1), connectors, "alice a-secret\nbob b-secret\n");
        started_ = zorvtest::write_file(gw_->dir().file("routes"),
                                        "%4917 C\n%555 IN USERNAME=bob\n") &&
                   gw_->start();
    }
    static void TearDownTestSuite()
    {
        if (gw_ && started_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
        }
        delete gw_;
        delete centre_;
        gw_ = nullptr;
        centre_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << (gw_ ? gw_->output() : ""); }
    // connector name has settled the message that the next hop called id
    // (its event log line is written once that id is stored)
    static bool settled(const std::string &name, const std::string &id)
    {
        return eventually([&] {
            for (const std::string &l : zorvtest::split_lines(gw_->log("connector." + name)))
                if (l.find(" SEND OK ") != std::string::npos &&
                    l.find(" 064:" + id + " ") != std::string::npos)
                    return true;
            return false;
        });
    }

    static Centre *centre_;
    static int smpp_port_, ucp_port_;
    static Gateway *gw_;
    static bool started_;
};

Centre *DlrEndToEnd::centre_ = nullptr;
int DlrEndToEnd::smpp_port_ = 0, DlrEndToEnd::ucp_port_ = 0;
Gateway *DlrEndToEnd::gw_ = nullptr;
bool DlrEndToEnd::started_ = false;

// alice's message leaves through the centre, which names it 777; bob,
// another client of the same connectors, sends receipts for 777 over SMPP
// and over UCP: they are answered as unmatched receipts are and touch
// nothing. alice's record is still there for the centre's own receipt,
// which is the only report she gets.
TEST_F(DlrEndToEnd, ForgedReceiptsTouchNoOtherAccountsMessage)
{
    auto alice = bound(smpp_port_, "alice", "a-secret");
    auto bob = bound(smpp_port_, "bob", "b-secret");
    ASSERT_TRUE(alice && bob) << gw_->log("general");
    WirePdu a;
    ASSERT_TRUE(alice->call(0x4, 2, message_body("4711", "4917", 0, 1, "hello"), &a));
    ASSERT_EQ(a.status, 0u);
    const std::string alices_id = a.body.substr(0, a.body.find('\0'));
    ASSERT_TRUE(eventually([&] { return centre_->answered() == 1; }));
    ASSERT_TRUE(settled("C", "777")) << gw_->log("connector.C");

    ASSERT_TRUE(bob->call(0x4, 2, message_body("4917", "4711", 0x04, 0,
                                               receipt_text("777", "UNDELIV")), &a));
    EXPECT_EQ(a.status, 0u);
    int ucp = ucp_login(ucp_port_, "bob", "b-secret");
    ASSERT_GE(ucp, 0);
    std::vector<std::string> f53(33);
    f53[0] = "4711", f53[1] = "4917", f53[14] = "777", f53[15] = "2", f53[16] = "001";
    std::string op = zorvtest::ucp_frame(2, 'O', 53, f53);
    zorvtest::UcpFrame r;
    ASSERT_EQ(::send(ucp, op.data(), op.size(), MSG_NOSIGNAL), (ssize_t)op.size());
    ASSERT_TRUE(zorvtest::read_ucp_frame(ucp, &r, 10s));
    EXPECT_EQ(r.ot, 53);
    EXPECT_EQ(r.field(0), "A");
    close(ucp);

    ASSERT_TRUE(centre_->receipt("4917", "4711", receipt_text("777", "DELIVRD")));
    WirePdu d;
    ASSERT_TRUE(alice->next_deliver(&d)) << gw_->log("general");
    std::string text = short_message(d.body);
    EXPECT_NE(text.find("stat:DELIVRD"), std::string::npos) << text;
    // (had a forged receipt matched, it would have finished her record and
    // come first, and the centre's receipt would have matched nothing)
    EXPECT_NE(text.find("id:" + alices_id + " "), std::string::npos) << text;
}

// bob takes a message for 555 from the gateway and answers its deliver_sm
// with id 55; his receipt for 55 reaches alice, who sent it.
TEST_F(DlrEndToEnd, ClientReportsOnWhatItWasGiven)
{
    auto alice = bound(smpp_port_, "alice", "a-secret");
    auto bob = bound(smpp_port_, "bob", "b-secret");
    ASSERT_TRUE(alice && bob) << gw_->log("general");
    WirePdu a;
    ASSERT_TRUE(alice->call(0x4, 2, message_body("4711", "555", 0, 1, "for bob"), &a));
    ASSERT_EQ(a.status, 0u);
    const std::string alices_id = a.body.substr(0, a.body.find('\0'));
    WirePdu d;
    ASSERT_TRUE(bob->next_deliver(&d, "55"));
    EXPECT_EQ(short_message(d.body), "for bob");
    ASSERT_TRUE(settled("IN", "55")) << gw_->log("connector.IN");

    ASSERT_TRUE(bob->call(0x4, 3, message_body("555", "4711", 0x04, 0,
                                               receipt_text("55", "DELIVRD")), &a));
    EXPECT_EQ(a.status, 0u);
    ASSERT_TRUE(alice->next_deliver(&d)) << gw_->log("general");
    std::string text = short_message(d.body);
    EXPECT_NE(text.find("stat:DELIVRD"), std::string::npos) << text;
    EXPECT_NE(text.find("id:" + alices_id + " "), std::string::npos) << text;
}

} // namespace
