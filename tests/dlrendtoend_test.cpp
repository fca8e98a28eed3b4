// Delivery receipts that clients send back, through the built daemon over
// loopback TCP: a client of an INCOMING connector, whatever its protocol
// (SMPP, UCP, CIMD2, MM1 here), may report only on messages the gateway
// delivered to its own account over that connector (the client then acts
// as a centre for the gateway); the receipts of an SMS centre of an
// OUTGOING connector match any record but those a client's own id named;
// push and mail peers still report the gateway's own pushes and mails; a
// centre that connects in, on an INCOMING connector with ALLOW_INJECT_DLR,
// reports as a centre does. A refresh's close waits for a report post in
// flight, and the sends it cuts short cost no try only the first time. A
// centre's final receipt that comes on one of its binds, or on another
// connector to it (a receive-only twin, the centre connecting in), before
// the gateway has handled the response that named the message still
// reports it, and one behind a slow reader waits while its bind reads on;
// a connector to the same centre under the same login takes the other's
// receipts at once, and centres under other logins keep their own.
//
// The centre is the test's own: it binds anyone, gives each submit_sm the
// next id the test named and sends a receipt when the test says so; so
// are the push proxy gateway (an HTTP server answering each push with its
// push id) and the mail server (offering DSN).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cimd2wire.h"
#include "gateway.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "loopbackhttp.h"
#include "serialserver.h"
#include "smppwire.h"
#include "smtppeer.h"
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

// the source and the destination of a submit_sm body
std::pair<std::string, std::string> addresses(const std::string &body)
{
    size_t at = body.find('\0') + 1 + 2; // service_type, source TON and NPI
    const size_t end = body.find('\0', at);
    std::pair<std::string, std::string> a;
    a.first = body.substr(at, end - at);
    at = end + 1 + 2;
    a.second = body.substr(at, body.find('\0', at) - at);
    return a;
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

// whether the daemon takes connections on port (within 30 s)
bool listening(int port)
{
    return eventually([&] {
        int fd = zorvtest::socket_to(port);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    }, 30s);
}

// connector name of gw has handled the response in which the next hop
// called its message id (its event log line is written once that id is
// stored)
bool settled(Gateway *gw, const std::string &name, const std::string &id)
{
    return eventually([&] {
        for (const std::string &l : zorvtest::split_lines(gw->log("connector." + name)))
            if (l.find(" SEND OK ") != std::string::npos &&
                l.find(" 064:" + id + " ") != std::string::npos)
                return true;
        return false;
    });
}

// the client's message from source (4711) to dest, with a receipt asked
// for (or registered_delivery rd): its id ("" when not taken)
std::string sends(Smpp *client, const std::string &dest, uint32_t seq, int rd = 1,
                  const std::string &source = "4711")
{
    WirePdu a;
    if (!client->call(0x4, seq, message_body(source, dest, 0, rd, "hello"), &a) || a.status != 0)
        return "";
    return a.body.substr(0, a.body.find('\0'));
}

// The SMS centre: binds, enquire_link and unbind answered; submit_sm
// answered with the next id the test gave (then "x1", "x2" ...), or, for
// a mute centre, never answered.
class Centre {
public:
    explicit Centre(bool mute = false) : mute_(mute)
    {
        server_.start([this](int fd) { serve(fd); });
    }
    ~Centre() { server_.stop(); }
    int port() const { return server_.port(); }
    int answered() const { return answered_; }
    // submit_sm received so far
    int submits() const { return submits_; }
    void give(const std::string &id)
    {
        std::lock_guard<std::mutex> g(lock_);
        ids_.push_back(id);
    }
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
            if (p.id == 0x4) {
                submits_++;
                if (mute_)
                    continue;
            }
            std::string body;
            if (p.id == 0x9 || p.id == 0x1 || p.id == 0x2)
                body = cs("centre");
            if (p.id == 0x4) {
                std::lock_guard<std::mutex> g(lock_);
                std::string id = "x" + std::to_string(answered_ + 1);
                if (!ids_.empty()) {
                    id = ids_.front();
                    ids_.pop_front();
                }
                body = cs(id);
            }
            server_.send(zorvtest::pdu(p.id | kResp, 0, p.seq, body));
            if (p.id == 0x4)
                answered_++;
        }
    }
    const bool mute_;
    std::deque<std::string> ids_;
    std::atomic<int> answered_{0}, submits_{0};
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

// The next CIMD2 frame on fd, from its code to its checksum; buf keeps
// what arrived after it.
bool read_cimd2(int fd, std::string *buf, std::string *frame)
{
    auto by = std::chrono::steady_clock::now() + 10s;
    size_t stx, etx;
    while ((stx = buf->find('\x02')) == std::string::npos ||
           (etx = buf->find('\x03', stx)) == std::string::npos)
        if (zorvtest::recv_some(fd, buf, by) <= 0)
            return false;
    *frame = buf->substr(stx + 1, etx - stx - 1);
    buf->erase(0, etx + 1);
    return true;
}

// A CIMD2 client logged in on port; -1 when the log-in was not accepted.
int cimd2_login(int port, const std::string &user, const std::string &password, std::string *buf)
{
    int fd = zorvtest::socket_to(port);
    std::string answer;
    if (fd < 0 || !zorvtest::send_all(fd, zorvtest::cimd2_frame(1, 1, {{10, user}, {11, password}})) ||
        !read_cimd2(fd, buf, &answer) || answer.compare(0, 3, "51:") != 0 ||
        answer.find("\t900:") != std::string::npos) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// An HTTP/1.0 POST to the loopback port: the whole answer, read to the
// close ("" when the connection fails).
std::string post(int port, const std::string &headers, const std::string &body)
{
    int fd = zorvtest::socket_to(port);
    if (fd < 0)
        return "";
    std::string all;
    if (zorvtest::send_all(fd, "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers +
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                   body)) {
        auto by = std::chrono::steady_clock::now() + 20s;
        while (zorvtest::recv_some(fd, &all, by) > 0) {
        }
    }
    close(fd);
    return all;
}

// what a PAP document's attribute holds ("" without one)
std::string attribute(const std::string &doc, const std::string &name)
{
    std::smatch m;
    return std::regex_search(doc, m, std::regex(name + "=\"([^\"]*)\"")) ? m[1].str() : "";
}

// the push id of a push as posted (its PAP document quoted-printable)
std::string pushid_of(std::string body)
{
    for (size_t at; (at = body.find("=3D")) != std::string::npos;)
        body.replace(at, 3, "=");
    return attribute(body, "push-id");
}

// The push proxy gateway: each push is answered as accepted under its own
// push id.
zorvtest::HttpResponse ppg(const zorvtest::HttpRequest &r)
{
    zorvtest::HttpResponse a;
    a.status = 202;
    a.headers = {{"Content-Type", "application/xml"}};
    a.body = "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
             "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n<pap>\n<push-response push-id=\"" +
             pushid_of(r.body) +
             "\" sender-address=\"ppg.test\">\n<response-result code=\"1001\" desc=\"Accepted\"/>\n"
             "</push-response>\n</pap>\n";
    return a;
}

// One daemon for the tables: INCOMING SMPP (IN), UCP (UIN), CIMD2 (CIN)
// and MM1 (MIN) connectors for alice and bob; an INCOMING SMPP connector
// with ALLOW_INJECT_DLR (CENTREIN) for the centre's own receipts, which it
// may also send by connecting in as smsc; the centre behind OUTGOING
// SMPP (C); pushes to the gateway (PUSH, to the test's push proxy
// gateway, whose result notifications come to PAPIN) and mails with DSN
// (MAIL, to the test's mail server, whose delivery status mails come to
// SMTPIN). 4917 goes to the centre, 555 to bob on IN, 4677 to PUSH, 4678
// to MAIL. carol's reports are posted (REPORTS, OUTGOING HTTP) to an
// application that answers each a second late. Two peers never answer a
// message: a mute centre (MUTE, OUTGOING SMPP, for 4919) and a mute
// application (HMUTE, OUTGOING HTTP, for 4920), each with MAXTRIES=2.
class DlrEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        centre_ = new Centre();
        mute_ = new Centre(true);
        slow_app_ = new zorvtest::LoopbackHttpServer([](const zorvtest::HttpRequest &) {
            std::this_thread::sleep_for(1s);
            return zorvtest::HttpResponse{};
        });
        mute_app_ = new zorvtest::LoopbackHttpServer();
        mute_app_->hold();
        if (mute_->port() <= 0 || !slow_app_->start() || !mute_app_->start())
            return;
        ppg_ = new zorvtest::LoopbackHttpServer(ppg);
        mta_ = new zorvtest::SmtpPeer([](const std::string &line) {
            zorvtest::SmtpPeer::Reply r;
            if (line.rfind("EHLO", 0) == 0)
                r.now = "250-mta.test\r\n250 DSN\r\n";
            else if (line == "DATA")
                r.now = "354 go on\r\n";
            else if (line == "QUIT")
                r.now = "221 bye\r\n", r.close = true;
            else
                r.now = "250 ok\r\n";
            return r;
        });
        if (centre_->port() <= 0 || !ppg_->start() || mta_->port() <= 0)
            return;
        smpp_port_ = zorvtest::free_tcp_port();
        centre_in_port_ = zorvtest::free_tcp_port();
        ucp_port_ = zorvtest::free_tcp_port();
        cimd2_port_ = zorvtest::free_tcp_port();
        mm1_port_ = zorvtest::free_tcp_port();
        pap_port_ = zorvtest::free_tcp_port();
        smtp_port_ = zorvtest::free_tcp_port();
        auto in = [](const std::string &name, const std::string &protocol, int port,
                     const std::string &extra) {
            return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol +
                   "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) + "\n" + extra +
                   ">\n";
        };
        std::string connectors =
            "ROUTING=routes\n" +
            in("IN", "SMPP", smpp_port_, "USERS=users\nINSTANCES=4\nDLR_SUPPORT=1\n") +
            in("CENTREIN", "SMPP", centre_in_port_, "USERS=users\nINSTANCES=2\nALLOW_INJECT_DLR=1\n") +
            in("UIN", "UCP", ucp_port_, "USERS=users\nINSTANCES=2\n") +
            in("CIN", "CIMD2", cimd2_port_, "USERS=users\nINSTANCES=2\n") +
            in("MIN", "MM1", mm1_port_, "USERS=users\nXAUTH=basic\nINSTANCES=2\n") +
            in("PAPIN", "PAP", pap_port_, "INSTANCES=2\n") +
            in("SMTPIN", "SMTP", smtp_port_, "INSTANCES=2\nDLR_IDSTRIP=2\n") +
            "CONNECTOR C <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
            std::to_string(centre_->port()) +
            "\nUSERNAME=gw\nPASSWORD=pw\nINSTANCES=1\nDLR_SUPPORT=1\n>\n"
            "CONNECTOR PUSH <\nPROTOCOL=PAP\nTYPE=OUTGOING\nADDRESS=" + ppg_->url("/pap") +
            "\nINSTANCES=1\n>\n"
            "CONNECTOR MAIL <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
            std::to_string(mta_->port()) +
            // (NODLR: the mail's id is noted when it is handed on)
            "\nINSTANCES=1\nDOMAIN=gw.test\nDSN=1\nNODLR=1\n>\n"
            "CONNECTOR REPORTS <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=" +
            slow_app_->url("/report") + "\nINSTANCES=1\nRETRYTIME=1\n>\n" +
            // a message waits for its answer as long as the test runs
            "CONNECTOR MUTE <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
            std::to_string(mute_->port()) +
            "\nUSERNAME=gw\nPASSWORD=pw\nINSTANCES=1\nMAXTRIES=2\nRETRYTIME=1\n"
            "OPSENTEXPIRES=600\n>\n"
            "CONNECTOR HMUTE <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=" +
            mute_app_->url("/send") +
            "\nINSTANCES=1\nMAXTRIES=2\nRETRYTIME=1\nIDLETIMEOUT=600\n>\n";
        gw_ = new Gateway(test_key(1), connectors,
                          "alice a-secret\nbob b-secret\ncarol c-secret ROUTEDLR=REPORTS\n"
                          "smsc s-secret\n");
        started_ = zorvtest::write_file(gw_->dir().file("routes"),
                                        "%4917 C\n%555 IN USERNAME=bob\n%4677 PUSH\n"
                                        "%4678 MAIL\n%4919 MUTE\n%4920 HMUTE\n") &&
                   gw_->start();
        for (int p : {smpp_port_, centre_in_port_, ucp_port_, cimd2_port_, mm1_port_, pap_port_,
                      smtp_port_})
            started_ = started_ && listening(p);
    }
    static void TearDownTestSuite()
    {
        if (gw_ && started_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
        }
        delete gw_;
        delete mta_;
        delete ppg_;
        delete mute_app_;
        delete slow_app_;
        delete mute_;
        delete centre_;
        gw_ = nullptr;
        mta_ = nullptr;
        ppg_ = nullptr;
        mute_app_ = nullptr;
        slow_app_ = nullptr;
        mute_ = nullptr;
        centre_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << (gw_ ? gw_->output() : ""); }
    // connector name has settled the message that the next hop called id
    // (its event log line is written once that id is stored)
    static bool settled(const std::string &name, const std::string &id)
    {
        return ::settled(gw_, name, id);
    }
    static std::string alice_sends(Smpp *alice, const std::string &dest)
    {
        return sends(alice, dest, ++seq_);
    }
    // the receipt alice gets next reports her message id with the state
    static void alice_gets(Smpp *alice, const std::string &id, const std::string &state)
    {
        WirePdu d;
        ASSERT_TRUE(alice->next_deliver(&d)) << gw_->log("general");
        std::string text = short_message(d.body);
        EXPECT_NE(text.find("stat:" + state), std::string::npos) << text;
        EXPECT_NE(text.find("id:" + id + " "), std::string::npos) << text;
    }

    static Centre *centre_, *mute_;
    static zorvtest::LoopbackHttpServer *ppg_, *slow_app_, *mute_app_;
    static zorvtest::SmtpPeer *mta_;
    static int smpp_port_, centre_in_port_, ucp_port_, cimd2_port_, mm1_port_, pap_port_,
        smtp_port_;
    static Gateway *gw_;
    static bool started_;
    static uint32_t seq_;
};

Centre *DlrEndToEnd::centre_ = nullptr, *DlrEndToEnd::mute_ = nullptr;
zorvtest::LoopbackHttpServer *DlrEndToEnd::ppg_ = nullptr, *DlrEndToEnd::slow_app_ = nullptr,
                             *DlrEndToEnd::mute_app_ = nullptr;
zorvtest::SmtpPeer *DlrEndToEnd::mta_ = nullptr;
int DlrEndToEnd::smpp_port_ = 0, DlrEndToEnd::centre_in_port_ = 0, DlrEndToEnd::ucp_port_ = 0, DlrEndToEnd::cimd2_port_ = 0,
    DlrEndToEnd::mm1_port_ = 0, DlrEndToEnd::pap_port_ = 0, DlrEndToEnd::smtp_port_ = 0;
Gateway *DlrEndToEnd::gw_ = nullptr;
bool DlrEndToEnd::started_ = false;
uint32_t DlrEndToEnd::seq_ = 1;

// For each road a client may try: alice's message leaves through the
// centre, which names it; bob, another client of the same connectors,
// sends a receipt for that id: it is answered as an unmatched receipt is
// and touches nothing (logged at WARNING, once a minute per connector).
// alice's record is still there for the centre's own receipt, which is the
// only report she gets. The centre itself, bound on the INCOMING connector
// that ALLOW_INJECT_DLR makes a centre's road, reports on her message.
TEST_F(DlrEndToEnd, ForgedReceiptsTouchNoOtherAccountsMessage)
{
    auto alice = bound(smpp_port_, "alice", "a-secret");
    auto bob = bound(smpp_port_, "bob", "b-secret");
    auto centre_in = bound(centre_in_port_, "smsc", "s-secret");
    ASSERT_TRUE(alice && bob && centre_in) << gw_->log("general");
    struct Row {
        const char *road;
        std::function<void(const std::string &id)> forge; // sends and checks the answer
        bool centres = false; // the receipt is the centre's: alice gets it
    };
    const Row rows[] = {
        {"SMPP submit_sm with a receipt esm_class, twice",
         [&](const std::string &id) {
             for (int i = 0; i < 2; i++) {
                 WirePdu a;
                 ASSERT_TRUE(bob->call(0x4, ++seq_,
                                       message_body("4917", "4711", 0x04, 0,
                                                    receipt_text(id, "UNDELIV")),
                                       &a));
                 EXPECT_EQ(a.status, 0u);
             }
         }},
        {"UCP 53",
         [&](const std::string &id) {
             int ucp = ucp_login(ucp_port_, "bob", "b-secret");
             ASSERT_GE(ucp, 0);
             std::vector<std::string> f53(33);
             f53[0] = "4711", f53[1] = "4917", f53[14] = id, f53[15] = "2", f53[16] = "001";
             std::string op = zorvtest::ucp_frame(2, 'O', 53, f53);
             zorvtest::UcpFrame r;
             EXPECT_TRUE(zorvtest::send_all(ucp, op));
             EXPECT_TRUE(zorvtest::read_ucp_frame(ucp, &r, 10s));
             EXPECT_EQ(r.ot, 53);
             EXPECT_EQ(r.field(0), "A");
             close(ucp);
         }},
        {"CIMD2 23, deliver status report",
         [&](const std::string &id) {
             std::string buf, answer;
             int cimd2 = cimd2_login(cimd2_port_, "bob", "b-secret", &buf);
             ASSERT_GE(cimd2, 0);
             EXPECT_TRUE(zorvtest::send_all(
                 cimd2, zorvtest::cimd2_frame(23, 3, {{21, "4711"}, {60, id}, {61, "3"},
                                                       {62, "0"}, {63, "240101120100"}})));
             EXPECT_TRUE(read_cimd2(cimd2, &buf, &answer));
             EXPECT_EQ(answer.substr(0, 7), "73:003\t") << answer;
             close(cimd2);
         }},
        {"MM1 result notification (kind 148)",
         [&](const std::string &id) {
             const std::string pdu = std::string("\x8C\x94\x98t1", 5) + '\0' + "\x8B" + id + '\0' +
                                     "\x97" + "4711/TYPE=PLMN" + '\0' + "\x95\x80";
             std::string answer =
                 post(mm1_port_,
                      "Authorization: Basic Ym9iOmItc2VjcmV0\r\n"
                      "Content-Type: application/vnd.wap.mms-message\r\n",
                      pdu);
             EXPECT_EQ(answer.substr(0, 5), "HTTP/") << answer;
             EXPECT_EQ(answer.substr(answer.find(' ') + 1, 4), "202 ") << answer;
         }},
        {"SMPP deliver_sm of the centre bound on CENTREIN",
         [&](const std::string &id) {
             WirePdu a;
             ASSERT_TRUE(centre_in->call(
                 0x5, ++seq_, message_body("4917", "4711", 0x04, 0, receipt_text(id, "DELIVRD")),
                 &a));
             EXPECT_EQ(a.status, 0u);
         },
         true},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.road);
        const std::string remote = std::to_string(770 + n++);
        centre_->give(remote);
        const std::string alices_id = alice_sends(alice.get(), "4917");
        ASSERT_NE(alices_id, "");
        ASSERT_TRUE(settled("C", remote)) << gw_->log("connector.C");
        row.forge(remote);
        if (!row.centres) {
            ASSERT_TRUE(centre_->receipt("4917", "4711", receipt_text(remote, "DELIVRD")));
        }
        // (had a forged receipt matched, it would have finished her record
        // and come first, and the centre's receipt would have matched nothing)
        alice_gets(alice.get(), alices_id, "DELIVRD");
    }
    // Each centre protocol's client connector said it once, naming the
    // record's road and the key; the lines are written in order, CIMD2's
    // last of them.
    auto warnings = [](const std::string &connector) {
        int n = 0;
        for (const std::string &l : zorvtest::split_lines(gw_->log("general")))
            if (l.find("WARNING") != std::string::npos &&
                l.find("dlr_extract: " + connector + " receipt for remote id") != std::string::npos &&
                l.find("sent on to a next hop") != std::string::npos &&
                l.find("ALLOW_INJECT_DLR") != std::string::npos)
                n++;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return warnings("CIN") == 1; })) << gw_->log("general");
    EXPECT_EQ(warnings("IN"), 1) << gw_->log("general");
    EXPECT_EQ(warnings("UIN"), 1);
}

// bob takes a message for 555 from the gateway and answers its deliver_sm
// with id 55; his receipt for 55 reaches alice, who sent it.
TEST_F(DlrEndToEnd, ClientReportsOnWhatItWasGiven)
{
    auto alice = bound(smpp_port_, "alice", "a-secret");
    auto bob = bound(smpp_port_, "bob", "b-secret");
    ASSERT_TRUE(alice && bob) << gw_->log("general");
    const std::string alices_id = alice_sends(alice.get(), "555");
    ASSERT_NE(alices_id, "");
    WirePdu d;
    ASSERT_TRUE(bob->next_deliver(&d, "55"));
    EXPECT_EQ(short_message(d.body), "hello");
    ASSERT_TRUE(settled("IN", "55")) << gw_->log("connector.IN");

    WirePdu a;
    ASSERT_TRUE(bob->call(0x4, ++seq_, message_body("555", "4711", 0x04, 0,
                                                     receipt_text("55", "DELIVRD")), &a));
    EXPECT_EQ(a.status, 0u);
    alice_gets(alice.get(), alices_id, "DELIVRD");
}

// bob sends himself a message (routed back to him) and answers its
// deliver_sm with id 820; the centre then names alice's message 820 too.
// The centre's receipt for 820 is alice's; bob's record waits for his own
// receipt, which is the first report he gets.
TEST_F(DlrEndToEnd, ACentresReceiptIsNotTakenByAClientsId)
{
    auto alice = bound(smpp_port_, "alice", "a-secret");
    auto bob = bound(smpp_port_, "bob", "b-secret");
    ASSERT_TRUE(alice && bob) << gw_->log("general");
    WirePdu a, d;
    ASSERT_TRUE(bob->call(0x4, ++seq_, message_body("4712", "555", 0, 1, "to myself"), &a));
    ASSERT_EQ(a.status, 0u);
    const std::string bobs_id = a.body.substr(0, a.body.find('\0'));
    ASSERT_TRUE(bob->next_deliver(&d, "820"));
    EXPECT_EQ(short_message(d.body), "to myself");
    ASSERT_TRUE(settled("IN", "820")) << gw_->log("connector.IN");

    centre_->give("820");
    const std::string alices_id = alice_sends(alice.get(), "4917");
    ASSERT_NE(alices_id, "");
    ASSERT_TRUE(settled("C", "820")) << gw_->log("connector.C");
    ASSERT_TRUE(centre_->receipt("4917", "4711", receipt_text("820", "DELIVRD")));
    alice_gets(alice.get(), alices_id, "DELIVRD");

    ASSERT_TRUE(bob->call(0x4, ++seq_, message_body("555", "4712", 0x04, 0,
                                                     receipt_text("820", "EXPIRED")), &a));
    EXPECT_EQ(a.status, 0u);
    ASSERT_TRUE(bob->next_deliver(&d)) << gw_->log("general");
    std::string text = short_message(d.body);
    EXPECT_NE(text.find("stat:EXPIRED"), std::string::npos) << text;
    EXPECT_NE(text.find("id:" + bobs_id + " "), std::string::npos) << text;
}

// A receipt written to bob's session and not answered when `zorvd --refresh`
// closes that session was cut short by the gateway itself: it is no failed
// try, and it reaches bob at his next bind instead of the retry time (30 s)
// later. The cut attempt is in the connector's log.
TEST_F(DlrEndToEnd, ReceiptCutShortByARefreshComesAtTheNextBind)
{
    auto bob = bound(smpp_port_, "bob", "b-secret");
    ASSERT_TRUE(bob) << gw_->log("general");
    centre_->give("930");
    WirePdu a, d;
    ASSERT_TRUE(bob->call(0x4, ++seq_, message_body("4713", "4917", 0, 1, "report it"), &a));
    ASSERT_EQ(a.status, 0u);
    const std::string bobs_id = a.body.substr(0, a.body.find('\0'));
    ASSERT_TRUE(settled("C", "930")) << gw_->log("connector.C");
    ASSERT_TRUE(centre_->receipt("4917", "4713", receipt_text("930", "DELIVRD")));
    // the receipt comes, and bob keeps his answer
    do
        ASSERT_TRUE(bob->read(&d)) << gw_->log("connector.IN");
    while (d.id != 0x5);
    EXPECT_NE(short_message(d.body).find("id:" + bobs_id + " "), std::string::npos);

    int status = -1;
    std::string out = zorvtest::run_command("timeout 120 env -u ZORVLOGDIR ZORVDIR='" +
                                                gw_->dir().path() + "' '" ZORV_BINARY_DIR
                                                "/zorvd' --refresh 2>&1",
                                            &status);
    ASSERT_EQ(status, 0) << out;
    // the refresh ended bob's session
    ASSERT_TRUE(eventually([&] {
        WirePdu more;
        while (bob->read(&more, 100ms))
            ;
        return zorvtest::peer_gone(bob->fd());
    }, 30s)) << gw_->log("connector.IN");

    bob = bound(smpp_port_, "bob", "b-secret");
    ASSERT_TRUE(bob) << gw_->log("general");
    const auto bound_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(bob->next_deliver(&d)) << gw_->log("connector.IN");
    // (the retry time would have held it 30 s from the close)
    EXPECT_LT(std::chrono::steady_clock::now() - bound_at, 10s) << gw_->log("connector.IN");
    EXPECT_NE(short_message(d.body).find("id:" + bobs_id + " "), std::string::npos);
    EXPECT_NE(gw_->log("connector.IN").find("cut short"), std::string::npos)
        << gw_->log("connector.IN");
}

// carol's report is posted to her application, which takes a second to
// answer; a refresh closes the connectors meanwhile. The close waits for
// the answer (as for any OUTGOING operation in flight) instead of cutting
// the POST short: the report is posted once, and not again after the
// refresh (the application took it already).
TEST_F(DlrEndToEnd, ReportPostAnsweredLateDuringARefreshIsPostedOnce)
{
    auto carol = bound(smpp_port_, "carol", "c-secret");
    ASSERT_TRUE(carol) << gw_->log("general");
    centre_->give("940");
    WirePdu a;
    ASSERT_TRUE(carol->call(0x4, ++seq_, message_body("4714", "4917", 0, 1, "post it"), &a));
    ASSERT_EQ(a.status, 0u);
    ASSERT_TRUE(settled("C", "940")) << gw_->log("connector.C");
    const size_t before = slow_app_->request_count();
    ASSERT_TRUE(centre_->receipt("4917", "4714", receipt_text("940", "DELIVRD")));
    ASSERT_TRUE(slow_app_->wait_for_requests(before + 1, 30000))
        << gw_->log("connector.REPORTS");
    ASSERT_EQ(gw_->refresh(), 0) << gw_->log("general");
    // (RETRYTIME is 1 s: a post cut short came again within seconds)
    EXPECT_FALSE(slow_app_->wait_for_requests(before + 2, 8000))
        << "posted again\n" << gw_->log("connector.REPORTS");
    EXPECT_EQ(gw_->log("connector.REPORTS").find("SEND ERR"), std::string::npos)
        << gw_->log("connector.REPORTS");
}

// A send the gateway's own close cuts short is no try the first time, but
// the second cut of the same message counts one: against a peer that never
// answers, four refreshes send each message at most MAXTRIES (2) times and
// once more, never again at every refresh. Each refresh comes once the
// message is in flight again.
TEST_F(DlrEndToEnd, SendsCutByRefreshesCountATryFromTheSecondCut)
{
    auto alice = bound(smpp_port_, "alice", "a-secret");
    ASSERT_TRUE(alice) << gw_->log("general");
    struct Row {
        const char *peer;
        const char *dest;
        const char *connector;
        std::function<int()> sent;
    } rows[] = {
        {"an SMPP centre", "4919", "MUTE", [] { return mute_->submits(); }},
        {"an HTTP application", "4920", "HMUTE",
         [] { return (int)mute_app_->request_count(); }},
    };
    int first[2];
    for (int i = 0; i < 2; i++) {
        first[i] = rows[i].sent();
        WirePdu a;
        ASSERT_TRUE(
            alice->call(0x4, ++seq_, message_body("4711", rows[i].dest, 0, 0, "cut me"), &a));
        ASSERT_EQ(a.status, 0u);
    }
    const int kMaxTries = 2, kRefreshes = 4;
    for (int r = 0; r <= kRefreshes; r++) {
        // in flight again: a send for each cut so far, up to the last one
        for (int i = 0; i < 2; i++) {
            const int want = std::min(r + 1, kMaxTries + 1);
            EXPECT_TRUE(eventually([&] { return rows[i].sent() - first[i] >= want; }, 30s))
                << rows[i].peer << " after refresh " << r << "\n"
                << gw_->log(std::string("connector.") + rows[i].connector);
        }
        if (r < kRefreshes) {
            ASSERT_EQ(gw_->refresh(), 0) << gw_->log("general");
        }
    }
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(rows[i].peer);
        // (RETRYTIME is 1 s: another send came within seconds)
        EXPECT_FALSE(eventually([&] { return rows[i].sent() - first[i] > kMaxTries + 1; }, 8s))
            << gw_->log(std::string("connector.") + rows[i].connector);
        EXPECT_EQ(rows[i].sent() - first[i], kMaxTries + 1);
        const std::string log = gw_->log(std::string("connector.") + rows[i].connector);
        EXPECT_NE(log.find("no try counted"), std::string::npos) << log;
        EXPECT_NE(log.find("once more: try counted"), std::string::npos) << log;
    }
}

// The roads that are no client's still carry the reports of their peers:
// a push proxy gateway's result notification for the gateway's push, and
// a delivery status mail for its mail (a failure, which the gateway's own
// report of a mail handed on could not be), each reach alice, who sent
// them.
TEST_F(DlrEndToEnd, PushAndMailPeersReportTheGatewaysOwn)
{
    auto alice = bound(smpp_port_, "alice", "a-secret");
    ASSERT_TRUE(alice) << gw_->log("general");
    {
        SCOPED_TRACE("a PAP result notification");
        const std::string alices_id = alice_sends(alice.get(), "4677001");
        ASSERT_NE(alices_id, "");
        ASSERT_TRUE(ppg_->wait_for_requests(1, 20000)) << gw_->log("connector.PUSH");
        const std::string pushid = pushid_of(ppg_->requests().front().body);
        ASSERT_NE(pushid, "") << ppg_->requests().front().body;
        ASSERT_TRUE(settled("PUSH", pushid)) << gw_->log("connector.PUSH");
        const std::string notification =
            "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
            "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n<pap>\n"
            "<resultnotification-message push-id=\"" + pushid + "\" sender-address=\"ppg.test\" "
            "message-state=\"delivered\" code=\"1000\" desc=\"Delivered\">\n"
            "<address address-value=\"4677001/TYPE=PLMN\"/>\n"
            "</resultnotification-message>\n</pap>\n";
        std::string answer = post(pap_port_, "Content-Type: application/xml\r\n", notification);
        EXPECT_NE(answer.find("code=\"1001\""), std::string::npos) << answer;
        alice_gets(alice.get(), alices_id, "DELIVRD");
    }
    {
        SCOPED_TRACE("a delivery status mail");
        const std::string alices_id = alice_sends(alice.get(), "4678001");
        ASSERT_NE(alices_id, "");
        ASSERT_TRUE(mta_->wait_for("RCPT TO:", 20000)) << gw_->log("connector.MAIL");
        std::smatch m;
        const std::string transcript = mta_->transcript();
        ASSERT_TRUE(std::regex_search(transcript, m, std::regex("ENVID=([^ \n]+)"))) << transcript;
        const std::string envid = m[1];
        ASSERT_TRUE(std::regex_search(transcript, m, std::regex("RCPT TO:<([^>]+)>")))
            << transcript;
        const std::string rcpt = m[1];
        ASSERT_TRUE(eventually([&] {
            return gw_->log("connector.MAIL").find(" SEND OK ") != std::string::npos;
        })) << gw_->log("connector.MAIL");
        const std::string dsn =
            "From: mailer@mta.test\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b1\"\r\n\r\n"
            "--b1\r\nContent-Type: text/plain\r\n\r\ndelivered\r\n"
            "--b1\r\nContent-Type: message/delivery-status\r\n\r\n"
            "Reporting-MTA: dns; mta.test\r\nOriginal-Envelope-ID: " + envid + "\r\n\r\n"
            "Original-Recipient: rfc822;" + rcpt + "\r\nFinal-Recipient: rfc822;" + rcpt +
            "\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\n--b1--\r\n";
        int fd = zorvtest::socket_to(smtp_port_);
        ASSERT_GE(fd, 0);
        std::string got;
        size_t seen = 0;
        auto by = std::chrono::steady_clock::now() + 20s;
        // the next reply line, which must begin with code
        auto reply = [&](const std::string &code) {
            size_t eol;
            while ((eol = got.find("\r\n", seen)) == std::string::npos)
                if (zorvtest::recv_some(fd, &got, by) <= 0)
                    return false;
            bool ok = got.compare(seen, code.size(), code) == 0;
            seen = eol + 2;
            return ok;
        };
        EXPECT_TRUE(reply("220 ")) << got;
        for (const auto &[cmd, code] : std::vector<std::pair<std::string, std::string>>{
                 {"HELO mta.test\r\n", "250 "}, {"MAIL FROM:<>\r\n", "250 "},
                 {"RCPT TO:<" + rcpt + ">\r\n", "250 "}, {"DATA\r\n", "354 "},
                 {dsn + ".\r\n", "250 "}, {"QUIT\r\n", "221 "}}) {
            EXPECT_TRUE(zorvtest::send_all(fd, cmd));
            EXPECT_TRUE(reply(code)) << got;
        }
        close(fd);
        alice_gets(alice.get(), alices_id, "UNDELIV");
    }
}

// A centre the gateway binds to more than once: each bind is answered,
// and read, by a thread of its own, which also answers enquire_link and
// unbind and notes every submit_sm and every answer to the centre's own
// PDUs; the test answers the submits and sends receipts on the binds it
// chooses.
class ManyBinds {
public:
    // a PDU and the bind it came on (binds numbered in the order made)
    struct Noted {
        int bind = -1;
        WirePdu pdu;
    };
    ManyBinds()
    {
        listen_ = zorvtest::listen_loopback(&port_, 8);
        if (listen_ >= 0)
            accepter_ = std::thread([this] { accept_all(); });
    }
    ~ManyBinds()
    {
        stop_ = true;
        if (accepter_.joinable())
            accepter_.join();
        for (std::thread &t : readers_)
            t.join();
        for (auto &c : conns_)
            close(c->fd);
        if (listen_ >= 0)
            close(listen_);
    }
    int port() const { return port_; }
    // the binds up now; with as, those bound with that command
    // (0x1 bind_receiver, 0x2 bind_transmitter, 0x9 bind_transceiver)
    std::vector<int> bound(uint32_t as = 0)
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<int> up;
        for (size_t i = 0; i < conns_.size(); i++)
            if (conns_[i]->bound && !conns_[i]->gone && (as == 0 || conns_[i]->as == as))
                up.push_back((int)i);
        return up;
    }
    bool send(int bind, const std::string &bytes)
    {
        Conn *c;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (bind < 0 || (size_t)bind >= conns_.size())
                return false;
            c = conns_[(size_t)bind].get();
        }
        std::lock_guard<std::mutex> g(c->write);
        return zorvtest::send_all(c->fd, bytes);
    }
    uint32_t next_seq() { return ++seq_; }
    // the next submit_sm on any bind
    bool next_submit(Noted *n, std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock<std::mutex> g(lock_);
        if (!noted_.wait_for(g, limit, [&] { return !submits_.empty(); }))
            return false;
        *n = submits_.front();
        submits_.pop_front();
        return true;
    }
    // the answer to the centre's PDU seq on bind, within limit
    bool answer(int bind, uint32_t seq, WirePdu *a, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> g(lock_);
        auto it = answers_.end();
        noted_.wait_for(g, limit, [&] {
            it = std::find_if(answers_.begin(), answers_.end(), [&](const Noted &n) {
                return n.bind == bind && n.pdu.seq == seq;
            });
            return it != answers_.end();
        });
        if (it == answers_.end())
            return false;
        *a = it->pdu;
        answers_.erase(it);
        return true;
    }

private:
    struct Conn {
        int fd = -1;
        bool bound = false, gone = false;
        uint32_t as = 0; // the bind's command
        std::mutex write;
    };
    void accept_all()
    {
        while (!stop_) {
            if (!zorvtest::readable(listen_, 200ms))
                continue;
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> g(lock_);
            conns_.push_back(std::make_unique<Conn>());
            conns_.back()->fd = fd;
            int bind = (int)conns_.size() - 1;
            readers_.emplace_back([this, bind, fd] { serve(bind, fd); });
        }
    }
    void serve(int bind, int fd)
    {
        while (!stop_) {
            if (!zorvtest::readable(fd, 200ms))
                continue;
            WirePdu p;
            if (!zorvtest::read_pdu(fd, &p, 10s)) {
                if (zorvtest::peer_gone(fd))
                    break;
                continue;
            }
            if (p.id & kResp) {
                std::lock_guard<std::mutex> g(lock_);
                answers_.push_back({bind, p});
                noted_.notify_all();
            } else if (p.id == 0x4) {
                std::lock_guard<std::mutex> g(lock_);
                submits_.push_back({bind, p});
                noted_.notify_all();
            } else {
                const bool binding = p.id == 0x9 || p.id == 0x1 || p.id == 0x2;
                send(bind, zorvtest::pdu(p.id | kResp, 0, p.seq, binding ? cs("centre") : ""));
                std::lock_guard<std::mutex> g(lock_);
                conns_[(size_t)bind]->bound = binding || conns_[(size_t)bind]->bound;
                if (binding)
                    conns_[(size_t)bind]->as = p.id;
                if (p.id == 0x6)
                    break;
            }
        }
        std::lock_guard<std::mutex> g(lock_);
        conns_[(size_t)bind]->gone = true;
    }
    int listen_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> seq_{0};
    std::mutex lock_; // conns_ (the vector and the flags), submits_, answers_
    std::condition_variable noted_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::deque<Noted> submits_, answers_;
    std::thread accepter_;
    std::vector<std::thread> readers_;
};

// One daemon: alice on an INCOMING SMPP connector (IN), and an OUTGOING
// one (TWO) that keeps two binds to the centre, each with a window of one
// message, so that a second message goes out on the other bind while the
// first one's response is held back. The same centre also connects in
// with its receipts, as UCP (UCIN) or SMPP (SIN). A second centre (wide_,
// under another login) takes messages to 4916... over one bind with a
// window of sixteen (WIDE), a third (short_) those to 4914... over one
// bind (SHORT) that waits 3 s for a response (OPSENTEXPIRES), and a fourth
// (brief_) those to 4913... over one bind (BRIEF) that waits 1 s, tries a
// message once and keeps its session when a response does not come.
class ReceiptBeforeResponse : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        centre_ = new ManyBinds();
        wide_ = new ManyBinds();
        short_ = new ManyBinds();
        brief_ = new ManyBinds();
        port_ = zorvtest::free_tcp_port();
        ucp_port_ = zorvtest::free_tcp_port();
        smpp_in_port_ = zorvtest::free_tcp_port();
        if (centre_->port() <= 0 || wide_->port() <= 0 || short_->port() <= 0 ||
            brief_->port() <= 0)
            return;
        // the plugin holds an intermediate report's record for as long as
        // its message's destination says (slowreport.c)
        gw_ = new Gateway(
            test_key(2),
            "ROUTING=routes\nPLUGIN slow <\nLIBRARY=" ZORV_SLOWREPORT "\nINSTANCES=4\n>\n"
            "CONNECTOR IN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                std::to_string(port_) +
                "\nUSERS=users\nINSTANCES=2\nDLR_SUPPORT=1\n>\n"
                "CONNECTOR TWO <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                std::to_string(centre_->port()) +
                "\nUSERNAME=gw\nPASSWORD=pw\nMODE=TRX\nINSTANCES=2\nSTATIC=1\nWINDOWSIZE=1\n"
                "KEEPALIVE=5\nIDLETIMEOUT=600\nDLR_SUPPORT=1\nPLUGIN=slow\n>\n"
                // the same centre's UCP side, connecting in with its receipts
                "CONNECTOR UCIN <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                std::to_string(ucp_port_) +
                "\nUSERS=users\nINSTANCES=2\nALLOW_INJECT_DLR=1\n>\n"
                // and its SMPP side, binding in
                "CONNECTOR SIN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                std::to_string(smpp_in_port_) +
                "\nUSERS=users\nINSTANCES=2\nALLOW_INJECT_DLR=1\n>\n"
                "CONNECTOR WIDE <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                std::to_string(wide_->port()) +
                "\nUSERNAME=wide\nPASSWORD=pw\nMODE=TRX\nINSTANCES=1\nSTATIC=1\nWINDOWSIZE=16\n"
                "KEEPALIVE=300\nIDLETIMEOUT=600\nDLR_SUPPORT=1\nPLUGIN=slow\n>\n"
                "CONNECTOR SHORT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                std::to_string(short_->port()) +
                "\nUSERNAME=short\nPASSWORD=pw\nMODE=TRX\nINSTANCES=1\nSTATIC=1\nWINDOWSIZE=1\n"
                "OPSENTEXPIRES=3\nRETRYTIME=1\nKEEPALIVE=300\nIDLETIMEOUT=600\nDLR_SUPPORT=1\n>\n"
                "CONNECTOR BRIEF <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                std::to_string(brief_->port()) +
                "\nUSERNAME=brief\nPASSWORD=pw\nMODE=TRX\nINSTANCES=1\nSTATIC=1\nWINDOWSIZE=4\n"
                "OPSENTEXPIRES=1\nMAXTRIES=1\nNO_DISCONNECT_ON_EXPIRE=1\nKEEPALIVE=300\n"
                "IDLETIMEOUT=600\nDLR_SUPPORT=1\n>\n",
            "alice a-secret\nsmsc s-secret\n");
        started_ = zorvtest::write_file(gw_->dir().file("routes"),
                                        "%4917 TWO\n%4916 WIDE\n%4914 SHORT\n%4913 BRIEF\n") &&
                   gw_->start() && eventually([] {
                       return centre_->bound().size() == 2 && wide_->bound().size() == 1 &&
                              short_->bound().size() == 1 && brief_->bound().size() == 1;
                   }, 30s) &&
                   listening(port_) && listening(ucp_port_) && listening(smpp_in_port_);
    }
    static void TearDownTestSuite()
    {
        if (gw_ && started_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
        }
        delete gw_;
        delete centre_;
        delete wide_;
        delete short_;
        delete brief_;
        gw_ = nullptr;
        centre_ = nullptr;
        wide_ = nullptr;
        short_ = nullptr;
        brief_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << (gw_ ? gw_->output() : ""); }
    // the centre's receipt (DELIVRD unless said) for remote id on bind:
    // its sequence number
    static uint32_t receipt(int bind, const std::string &id, const std::string &stat = "DELIVRD")
    {
        uint32_t seq = centre_->next_seq();
        centre_->send(bind, zorvtest::pdu(0x5, 0, seq,
                                          message_body("4917", "4711", 0x04, 0,
                                                       receipt_text(id, stat))));
        return seq;
    }
    // the bind of the two that is not bind
    static int other_than(int bind)
    {
        const std::vector<int> up = centre_->bound();
        return up.size() == 2 && up[0] == bind ? up[1] : up[0];
    }
    // the centre's answer to submit with remote id
    static bool answers(const ManyBinds::Noted &submit, const std::string &remote)
    {
        return centre_->send(submit.bind,
                             zorvtest::pdu(0x4 | kResp, 0, submit.pdu.seq, cs(remote)));
    }
    // alice's next report: the id it names and its stat
    static bool report(Smpp *alice, std::string *id, std::string *stat)
    {
        WirePdu d;
        if (!alice->next_deliver(&d))
            return false;
        const std::string text = short_message(d.body);
        *id = text.substr(3, text.find(' ') - 3);
        const size_t at = text.find("stat:");
        *stat = at == std::string::npos ? "" : text.substr(at + 5, 7);
        return true;
    }

    static ManyBinds *centre_, *wide_, *short_, *brief_;
    static Gateway *gw_;
    static int port_, ucp_port_, smpp_in_port_;
    static bool started_;
};

ManyBinds *ReceiptBeforeResponse::centre_ = nullptr, *ReceiptBeforeResponse::wide_ = nullptr,
          *ReceiptBeforeResponse::short_ = nullptr, *ReceiptBeforeResponse::brief_ = nullptr;
Gateway *ReceiptBeforeResponse::gw_ = nullptr;
int ReceiptBeforeResponse::port_ = 0, ReceiptBeforeResponse::ucp_port_ = 0,
    ReceiptBeforeResponse::smpp_in_port_ = 0;
bool ReceiptBeforeResponse::started_ = false;

// alice's messages go out, one on each bind when there are two, and the
// centre holds their responses back. It sends each message's final
// receipt first, on the bind the message did not go out on, gives the
// gateway a moment (or, in one row, all the time it takes) to answer it,
// and only then answers the messages. A receipt the gateway answers with
// 0x64 (ESME_RX_T_APPN) the centre sends again once the responses are
// out, as centres do. Every final reaches alice. (Answered as unmatched at
// once, the receipts were lost: the response that names a message's id
// files its record, and it came too late for them.) A centre that writes
// again, after a reconnect, the receipts it had no answer for puts them
// ahead of the response on the message's bind: 200 of them, each taking
// that bind's reader 10 ms (the test plugin), two seconds in all. The
// final on the other bind waits while the message's bind reads on towards
// the response and is answered once it is handled, and no receipt is
// asked for again. (Given up a second after it was read, the final was
// answered 0x64: only its own bind's reading held it.)
TEST_F(ReceiptBeforeResponse, AFinalReceiptOnAnotherBindStillReports)
{
    auto alice = bound(port_, "alice", "a-secret");
    ASSERT_TRUE(alice) << gw_->log("general");
    const struct Row {
        const char *what;
        int messages;
        // how long the centre waits for the answers to its receipts before
        // it answers the messages; the first answer each receipt must get
        // (0x64: send it again; -1 any)
        std::chrono::milliseconds hold;
        int first;
        // the receipt comes on the message's own bind, before its response
        bool own_bind = false;
        // receipts written again ahead of the response, on the message's
        // bind, at once (the hold not waited)
        int resent = 0;
    } rows[] = {
        {"a final on the other bind before the response", 1, 300ms, -1},
        {"the response after the search's time: the receipt is asked for again", 1, 10s, 0x64},
        {"two finals crossing, each before its own response on the other's bind", 2, 300ms, -1},
        {"a final on its own bind before the response", 1, 300ms, -1, true},
        {"a final on the other bind, the response behind 200 receipts read slower than the "
         "search's second", 1, 0ms, 0, false, 200},
    };
    int n = 0, gone = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        struct Message {
            std::string alices, remote;
            ManyBinds::Noted submit;
            int receipt_bind = -1;
            uint32_t receipt_seq = 0;
            WirePdu answer;
            bool answered = false;
        };
        std::vector<Message> ms((size_t)row.messages);
        for (Message &m : ms) {
            m.remote = "rb" + std::to_string(++n);
            m.alices = sends(alice.get(), "4917", (uint32_t)n + 1);
            ASSERT_NE(m.alices, "");
            ASSERT_TRUE(centre_->next_submit(&m.submit)) << gw_->log("connector.TWO");
        }
        const std::vector<int> up = centre_->bound();
        ASSERT_EQ(up.size(), 2u);
        if (ms.size() == 2) {
            ASSERT_NE(ms[0].submit.bind, ms[1].submit.bind);
            ms[0].receipt_bind = ms[1].submit.bind;
            ms[1].receipt_bind = ms[0].submit.bind;
        } else if (row.own_bind) {
            ms[0].receipt_bind = ms[0].submit.bind;
        } else {
            ms[0].receipt_bind = ms[0].submit.bind == up[0] ? up[1] : up[0];
        }
        for (Message &m : ms)
            m.receipt_seq = receipt(m.receipt_bind, m.remote);
        for (Message &m : ms)
            if (row.resent == 0)
                m.answered = centre_->answer(m.receipt_bind, m.receipt_seq, &m.answer, row.hold);
        // (to 49169...: each read 10 ms late)
        std::vector<std::pair<int, uint32_t>> resent;
        for (Message &m : ms) {
            std::string ahead;
            for (int i = 0; i < row.resent; i++) {
                resent.emplace_back(m.submit.bind, centre_->next_seq());
                ahead += zorvtest::pdu(0x5, 0, resent.back().second,
                                       message_body("4916900000", "4711", 0x04, 0,
                                                    receipt_text("again" + std::to_string(++gone),
                                                                 "DELIVRD")));
            }
            ASSERT_TRUE(centre_->send(m.submit.bind,
                                      ahead + zorvtest::pdu(0x4 | kResp, 0, m.submit.pdu.seq,
                                                            cs(m.remote))));
        }
        for (Message &m : ms) {
            if (!m.answered) {
                ASSERT_TRUE(centre_->answer(m.receipt_bind, m.receipt_seq, &m.answer, 20s))
                    << gw_->log("general");
            }
            if (row.first >= 0) {
                EXPECT_EQ(m.answer.status, (uint32_t)row.first);
            }
            for (int again = 0; m.answer.status == 0x64 && again < 3; again++) {
                m.receipt_seq = receipt(m.receipt_bind, m.remote);
                ASSERT_TRUE(centre_->answer(m.receipt_bind, m.receipt_seq, &m.answer, 20s))
                    << gw_->log("general");
            }
            EXPECT_EQ(m.answer.status, 0u);
        }
        int again = 0;
        for (const auto &[bind, seq] : resent) {
            WirePdu a;
            ASSERT_TRUE(centre_->answer(bind, seq, &a, 20s)) << gw_->log("general");
            again += a.status == 0x64;
        }
        EXPECT_EQ(again, 0) << "receipts written again were asked for again";
        std::set<std::string> reported;
        for (size_t i = 0; i < ms.size(); i++) {
            WirePdu d;
            ASSERT_TRUE(alice->next_deliver(&d)) << gw_->log("general");
            std::string text = short_message(d.body);
            EXPECT_NE(text.find("stat:DELIVRD"), std::string::npos) << text;
            reported.insert(text.substr(0, text.find(' ')));
        }
        std::set<std::string> sent;
        for (const Message &m : ms)
            sent.insert("id:" + m.alices);
        EXPECT_EQ(reported, sent);
    }
    // With no response owed, a final for an id nobody was given is
    // answered as unmatched, not asked for again.
    WirePdu a;
    const int bind = centre_->bound().front();
    ASSERT_TRUE(centre_->answer(bind, receipt(bind, "nobody"), &a, 20s));
    EXPECT_EQ(a.status, 0u);
}

// Finals for ids nobody was given (a centre sends again after a restart
// what it had no answer for, or reports another node's messages) while the
// centre keeps one message's response back on the other bind. Only a
// message that asked for a receipt may still file a record: with one that
// asked none owed, each such final is unmatched at once; with one that
// asked owed, each waits aside for the search's second and is then asked
// for again, while its bind reads on: the bind's own message is answered
// and its receipt reported meanwhile. (Waiting on its reader, each final
// held its bind for that second, or until the response came.)
TEST_F(ReceiptBeforeResponse, FinalsWithoutARecordHoldNoBindUp)
{
    auto alice = bound(port_, "alice", "a-secret");
    ASSERT_TRUE(alice) << gw_->log("general");
    const struct Row {
        const char *what;
        int held_rd; // what the message whose response is kept back asked
        int finals;
    } rows[] = {
        {"the message owed asked no receipt", 0, 20},
        {"the message owed asked a receipt", 1, 5},
    };
    uint32_t seq = 100;
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NE(sends(alice.get(), "4917", ++seq, row.held_rd), "");
        ManyBinds::Noted held;
        ASSERT_TRUE(centre_->next_submit(&held)) << gw_->log("connector.TWO");
        const int bind = other_than(held.bind);
        if (row.held_rd == 0) {
            for (int i = 0; i < row.finals; i++) {
                const auto written = std::chrono::steady_clock::now();
                WirePdu a;
                ASSERT_TRUE(centre_->answer(bind, receipt(bind, "unknown" + std::to_string(++n)),
                                            &a, 20s));
                EXPECT_EQ(a.status, 0u);
                EXPECT_LT(std::chrono::steady_clock::now() - written, 500ms) << "final " << i;
            }
        } else {
            std::vector<uint32_t> finals;
            const auto written = std::chrono::steady_clock::now();
            for (int i = 0; i < row.finals; i++)
                finals.push_back(receipt(bind, "unknown" + std::to_string(++n)));
            // the bind's own message and its receipt meanwhile
            const std::string mine = sends(alice.get(), "4917", ++seq);
            ASSERT_NE(mine, "");
            ManyBinds::Noted own;
            ASSERT_TRUE(centre_->next_submit(&own)) << gw_->log("connector.TWO");
            EXPECT_EQ(own.bind, bind);
            const std::string remote = "own" + std::to_string(n);
            ASSERT_TRUE(answers(own, remote));
            WirePdu a;
            ASSERT_TRUE(centre_->answer(bind, receipt(bind, remote), &a, 20s));
            EXPECT_EQ(a.status, 0u);
            EXPECT_LT(std::chrono::steady_clock::now() - written, 700ms)
                << "the bind's own receipt waited behind the others";
            std::string id, stat;
            ASSERT_TRUE(report(alice.get(), &id, &stat)) << gw_->log("general");
            EXPECT_EQ(id, mine);
            EXPECT_EQ(stat, "DELIVRD");
            for (uint32_t f : finals) {
                ASSERT_TRUE(centre_->answer(bind, f, &a, 20s));
                EXPECT_EQ(a.status, 0x64u);
                const auto after = std::chrono::steady_clock::now() - written;
                EXPECT_GE(after, 900ms) << "asked for again before the search's second";
                EXPECT_LT(after, 5s);
            }
        }
        ASSERT_TRUE(answers(held, "held" + std::to_string(n)));
    }
}

// A final receipt whose record another thread holds for a while (here the
// report of the message's intermediate receipt, in a slow plugin on the
// other bind) waits aside, and its bind reads on: the response to the
// bind's own message, a message from the centre and that message's final
// receipt written behind it are handled at once. Released within the
// search's second, the record makes the report and the final is answered;
// held longer, the final is asked for again at that second, and reported
// when the centre sends it again.
TEST_F(ReceiptBeforeResponse, AFinalWaitingForAHeldRecordHoldsNoBindUp)
{
    auto alice = bound(port_, "alice", "a-secret");
    ASSERT_TRUE(alice) << gw_->log("general");
    const struct Row {
        const char *what;
        const char *dest; // its last four digits: the hold in ms
        std::chrono::milliseconds hold;
        uint32_t first; // the final's first answer
    } rows[] = {
        {"released within the search's second", "4917000700", 700ms, 0},
        {"held past it", "4917002500", 2500ms, 0x64},
    };
    uint32_t seq = 200;
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        n++;
        const std::string held = sends(alice.get(), row.dest, ++seq);
        ASSERT_NE(held, "");
        ManyBinds::Noted s1;
        ASSERT_TRUE(centre_->next_submit(&s1)) << gw_->log("connector.TWO");
        const std::string r1 = "hold" + std::to_string(n);
        ASSERT_TRUE(answers(s1, r1));
        const std::string mine = sends(alice.get(), "4917", ++seq);
        ASSERT_NE(mine, "");
        ManyBinds::Noted s2;
        ASSERT_TRUE(centre_->next_submit(&s2)) << gw_->log("connector.TWO");
        const int bind = s2.bind, slow = other_than(bind);
        // the intermediate receipt's report holds the record on the other bind
        const std::string mark = "slowreport: holding " + std::string(row.dest);
        const uint32_t enroute = receipt(slow, r1, "ENROUTE");
        ASSERT_TRUE(eventually([&] { return gw_->output().find(mark) != std::string::npos; }))
            << gw_->output();
        const auto written = std::chrono::steady_clock::now();
        const uint32_t final1 = receipt(bind, r1);
        const std::string r2 = "mine" + std::to_string(n);
        ASSERT_TRUE(answers(s2, r2));
        const uint32_t mo = centre_->next_seq();
        centre_->send(bind, zorvtest::pdu(0x5, 0, mo, message_body("4917", "4711", 0, 0, "hi")));
        const uint32_t final2 = receipt(bind, r2);
        WirePdu a;
        ASSERT_TRUE(centre_->answer(bind, mo, &a, 20s));
        ASSERT_TRUE(centre_->answer(bind, final2, &a, 20s));
        EXPECT_EQ(a.status, 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - written, 400ms)
            << "the bind waited for the held record";
        ASSERT_TRUE(centre_->answer(bind, final1, &a, 20s));
        EXPECT_EQ(a.status, row.first);
        const auto answered = std::chrono::steady_clock::now() - written;
        if (row.first == 0x64) {
            EXPECT_GE(answered, 900ms);
            EXPECT_LT(answered, row.hold);
        }
        ASSERT_TRUE(centre_->answer(slow, enroute, &a, 20s));
        if (row.first == 0x64) {
            // sent again once the record is free
            ASSERT_TRUE(centre_->answer(bind, receipt(bind, r1), &a, 20s));
            EXPECT_EQ(a.status, 0u);
        }
        std::set<std::pair<std::string, std::string>> reports;
        for (int i = 0; i < 2; i++) {
            std::string id, stat;
            ASSERT_TRUE(report(alice.get(), &id, &stat)) << gw_->log("general");
            reports.insert({id, stat});
        }
        EXPECT_EQ(reports, (std::set<std::pair<std::string, std::string>>{{held, "DELIVRD"},
                                                                           {mine, "DELIVRD"}}));
    }
}

// The same for the centre's UCP side connecting in: a notification (53)
// whose record is held waits aside and is acknowledged once its report is
// made, while the session's next notification is acknowledged at once.
TEST_F(ReceiptBeforeResponse, AUcpNotificationWaitingForAHeldRecordHoldsNoSessionUp)
{
    auto alice = bound(port_, "alice", "a-secret");
    ASSERT_TRUE(alice) << gw_->log("general");
    const std::string held = sends(alice.get(), "4917000710", 301);
    ASSERT_NE(held, "");
    ManyBinds::Noted s1;
    ASSERT_TRUE(centre_->next_submit(&s1)) << gw_->log("connector.TWO");
    ASSERT_TRUE(answers(s1, "uhold"));
    const std::string mine = sends(alice.get(), "4917", 302);
    ASSERT_NE(mine, "");
    ManyBinds::Noted s2;
    ASSERT_TRUE(centre_->next_submit(&s2)) << gw_->log("connector.TWO");
    ASSERT_TRUE(answers(s2, "umine"));
    int ucp = ucp_login(ucp_port_, "smsc", "s-secret");
    ASSERT_GE(ucp, 0) << gw_->log("general");
    const uint32_t enroute = receipt(s1.bind, "uhold", "ENROUTE");
    ASSERT_TRUE(eventually([&] {
        return gw_->output().find("slowreport: holding 4917000710") != std::string::npos;
    })) << gw_->output();
    auto notification = [](int trn, const std::string &id) {
        std::vector<std::string> f(33);
        f[0] = "4711", f[1] = "4917", f[14] = id, f[15] = "0", f[16] = "000";
        return zorvtest::ucp_frame(trn, 'O', 53, f);
    };
    const auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(zorvtest::send_all(ucp, notification(2, "uhold") + notification(3, "umine")));
    zorvtest::UcpFrame r;
    ASSERT_TRUE(zorvtest::read_ucp_frame(ucp, &r, 10s));
    EXPECT_EQ(r.trn, 3) << "the second notification waited for the first";
    EXPECT_LT(std::chrono::steady_clock::now() - written, 400ms);
    EXPECT_EQ(r.field(0), "A");
    ASSERT_TRUE(zorvtest::read_ucp_frame(ucp, &r, 10s));
    EXPECT_EQ(r.trn, 2);
    EXPECT_EQ(r.ot, 53);
    EXPECT_EQ(r.field(0), "A");
    close(ucp);
    WirePdu a;
    ASSERT_TRUE(centre_->answer(s1.bind, enroute, &a, 20s));
    std::set<std::pair<std::string, std::string>> reports;
    for (int i = 0; i < 2; i++) {
        std::string id, stat;
        ASSERT_TRUE(report(alice.get(), &id, &stat)) << gw_->log("general");
        reports.insert({id, stat});
    }
    EXPECT_EQ(reports, (std::set<std::pair<std::string, std::string>>{{held, "DELIVRD"},
                                                                       {mine, "DELIVRD"}}));
}

// The centre also connects in with its receipts (UCP on UCIN, SMPP on SIN,
// each with ALLOW_INJECT_DLR) while the gateway submits over TWO, whose
// response to the message the centre holds back a moment. A final read
// there before TWO has handled that response waits for it, since TWO owes
// it for a message to the final's destination (its last four digits):
// then it is answered (the 53 acknowledged) and its message reported. A
// final for an id nobody was given to that destination waits alike and is
// then answered as unmatched; one to another destination waits for
// nothing, answered at once while the response stays owed. (Answered at
// once, the finals for the message were lost: the connector they came on
// owed nothing itself.) A 53's acknowledgement ends it, as no answer asks
// a UCP centre to send it again: it waits for as long as TWO owes the
// response, held 1.5 s, also while the bind that owes it reads receipts
// meanwhile, and is then reported within 5 s, the message sent once; one
// whose message's response never comes (over SHORT) is acknowledged as
// unmatched once that operation expires (3 s), not before. (Given up a
// second after it was read, those 53s were acknowledged as unmatched and
// the reports lost.) A final whose message is filed already takes it at
// once though WIDE holds back the response to an unrelated message to a
// handset with the same last four digits: a 53 is acknowledged and a
// deliver_sm answered 0 within 200 ms, and the message reported. (They
// waited for that response, the 53 until it came, the deliver_sm a second,
// to be answered 0x64.)
TEST_F(ReceiptBeforeResponse, AFinalOfACentreThatConnectsInWaitsForAResponseToItsDestination)
{
    auto alice = bound(port_, "alice", "a-secret");
    auto sin = bound(smpp_in_port_, "smsc", "s-secret");
    ASSERT_TRUE(alice && sin) << gw_->log("general");
    const int ucp = ucp_login(ucp_port_, "smsc", "s-secret");
    ASSERT_GE(ucp, 0) << gw_->log("general");
    const struct Row {
        const char *what;
        bool ucp;      // a 53 on UCIN, else a deliver_sm on SIN
        bool its_id;   // for the message's remote id, else for one nobody was given
        bool its_dest; // to the message's destination, else to another one
        // how long the centre keeps the response back
        std::chrono::milliseconds hold = 300ms;
        // the bind that owes it reads a receipt every 100 ms meanwhile
        bool reads_on = false;
        // the message goes over SHORT, whose centre never answers it
        bool never = false;
        // its message answered and filed at once, while WIDE holds back the
        // response to another message to a handset with the same last four
        // digits
        bool unrelated = false;
    } rows[] = {
        {"a UCP centre that connects in: a 53 for the message", true, true, true},
        {"an SMPP centre that binds in: a deliver_sm for the message", false, true, true},
        {"a final for an unknown id to the owed message's destination", false, false, true},
        {"a final for an unknown id to another destination", false, false, false},
        {"a 53 for the message, the response held 1.5 s", true, true, true, 1500ms},
        {"a 53 for the message, the response held 1.5 s while its bind reads receipts", true,
         true, true, 1500ms, true},
        {"a 53 whose message's response never comes", true, false, true, 0ms, false, true},
        {"a 53 for its filed message, WIDE owing a response to the same last four digits", true,
         true, true, 0ms, false, false, true},
        {"a deliver_sm for its filed message, WIDE owing a response to the same last four "
         "digits",
         false, true, true, 0ms, false, false, true},
    };
    uint32_t seq = 400;
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        n++;
        const std::string dest = (row.never ? "49140004" : "49170004") + std::to_string(10 + n);
        // the unrelated message: the last four digits of dest, not the fifth
        ManyBinds::Noted unrelated;
        if (row.unrelated) {
            ASSERT_NE(sends(alice.get(), "491699" + dest.substr(dest.size() - 4), ++seq), "");
            ASSERT_TRUE(wide_->next_submit(&unrelated)) << gw_->log("general");
        }
        const std::string mine = sends(alice.get(), dest, ++seq);
        ASSERT_NE(mine, "");
        ManyBinds *centre = row.never ? short_ : centre_;
        ManyBinds::Noted submit;
        ASSERT_TRUE(centre->next_submit(&submit)) << gw_->log("general");
        const std::string remote = "cin" + std::to_string(n);
        if (row.unrelated) {
            ASSERT_TRUE(answers(submit, remote));
            ASSERT_TRUE(settled(gw_, "TWO", remote)) << gw_->log("connector.TWO");
        }
        const std::string id = row.its_id ? remote : "nobody" + std::to_string(n);
        const std::string to = row.its_dest ? dest : "49170004" + std::to_string(20 + n);
        const int trn = 10 + n;
        const uint32_t final_seq = ++seq;
        const auto written = std::chrono::steady_clock::now();
        if (row.ucp) {
            std::vector<std::string> f(33);
            f[0] = "4711", f[1] = to, f[14] = id, f[15] = "0", f[16] = "000";
            ASSERT_TRUE(zorvtest::send_all(ucp, zorvtest::ucp_frame(trn, 'O', 53, f)));
        } else {
            ASSERT_TRUE(sin->send(0x5, final_seq,
                                  message_body(to, "4711", 0x04, 0, receipt_text(id, "DELIVRD"))));
        }
        // the final's answer within limit: the SMPP status, 0 for a UCP
        // acknowledgement
        auto answer = [&](std::chrono::milliseconds limit, uint32_t *status) {
            const auto by = std::chrono::steady_clock::now() + limit;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    by - std::chrono::steady_clock::now());
                if (left <= 0ms)
                    return false;
                if (row.ucp) {
                    zorvtest::UcpFrame r;
                    if (!zorvtest::read_ucp_frame(ucp, &r, left))
                        return false;
                    if (r.ot == 53 && r.trn == trn) {
                        *status = r.field(0) == "A" ? 0 : 1;
                        return true;
                    }
                } else {
                    WirePdu p;
                    if (!sin->read(&p, left))
                        return false;
                    if (p.id == (0x5 | kResp) && p.seq == final_seq) {
                        *status = p.status;
                        return true;
                    }
                }
            }
        };
        uint32_t status = ~0u;
        if (row.unrelated) {
            // (WIDE owes the unrelated response until it is given below)
            const bool got = answer(3s, &status);
            EXPECT_TRUE(got) << "waited for the unrelated message's response";
            EXPECT_LT(std::chrono::steady_clock::now() - written, 200ms)
                << "waited for the unrelated message's response\n"
                << gw_->log("general");
            EXPECT_EQ(status, 0u);
            ASSERT_TRUE(wide_->send(unrelated.bind, zorvtest::pdu(0x4 | kResp, 0, unrelated.pdu.seq,
                                                                  cs("unrelated" + remote))));
            if (!got) {
                ASSERT_TRUE(answer(20s, &status)) << gw_->log("general");
            }
            std::string reported, stat;
            EXPECT_TRUE(report(alice.get(), &reported, &stat)) << gw_->log("general");
            EXPECT_EQ(reported, mine);
            EXPECT_EQ(stat, "DELIVRD");
            continue;
        }
        if (!row.its_dest) {
            // (the response stays owed up to 3 s)
            ASSERT_TRUE(answer(3s, &status)) << gw_->log("general");
            EXPECT_LT(std::chrono::steady_clock::now() - written, 500ms)
                << "waited for a response to another destination";
            EXPECT_EQ(status, 0u);
            ASSERT_TRUE(answers(submit, remote));
            continue;
        }
        if (row.never) {
            // the operation expires 3 to 4 s after it was written, and its
            // session closes
            const bool early = answer(2500ms, &status);
            EXPECT_FALSE(early) << "acknowledged while the response that may file its message "
                                   "was still owed";
            if (!early) {
                ASSERT_TRUE(answer(20s, &status)) << gw_->log("general");
            }
            EXPECT_EQ(status, 0u);
            EXPECT_LT(std::chrono::steady_clock::now() - written, 8s)
                << "waited on past the operation's expiry";
            // the message goes out again, and is answered this time
            ManyBinds::Noted again;
            ASSERT_TRUE(short_->next_submit(&again, 30s)) << gw_->log("connector.SHORT");
            ASSERT_TRUE(short_->send(again.bind,
                                     zorvtest::pdu(0x4 | kResp, 0, again.pdu.seq, cs(remote))));
            continue;
        }
        bool early = false;
        std::vector<uint32_t> meanwhile;
        for (auto until = written + row.hold; !early;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left <= 0ms)
                break;
            if (row.reads_on)
                meanwhile.push_back(receipt(submit.bind, "meanwhile" + std::to_string(n) + "-" +
                                                              std::to_string(meanwhile.size())));
            early = answer(std::min(left, std::chrono::milliseconds(100)), &status);
        }
        EXPECT_FALSE(early) << "answered before the response that may file its message";
        ASSERT_TRUE(answers(submit, remote));
        if (!early) {
            ASSERT_TRUE(answer(20s, &status)) << gw_->log("general");
        }
        EXPECT_EQ(status, 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - written, 5s);
        for (uint32_t m : meanwhile) {
            WirePdu a;
            EXPECT_TRUE(centre_->answer(submit.bind, m, &a, 20s)) << gw_->log("general");
        }
        if (row.its_id) {
            std::string reported, stat;
            EXPECT_TRUE(report(alice.get(), &reported, &stat)) << gw_->log("general");
            EXPECT_EQ(reported, mine);
            EXPECT_EQ(stat, "DELIVRD");
        }
    }
    close(ucp);
    // each message went to the centre once
    ManyBinds::Noted twice;
    EXPECT_FALSE(centre_->next_submit(&twice, 500ms)) << "a message sent again";
}

// A 53 waiting for a response that another connector owes waits at most
// that connector's OPSENTEXPIRES and the 10 s a refresh pause adds, from
// its read, whatever the pauses do to the operation's expiry: BRIEF
// (OPSENTEXPIRES=1) never answers the message, and the configuration is
// reloaded (connectors kept open) right after the 53 is read, before the
// operation expires, and again 6 s later, each pause moving that expiry to
// its end + 11 s. The 53 is acknowledged as unmatched, with the give-up
// warning, 11 s after its read (1.5 s allowed for the way back), not before
// 10.5 s. (It waited until the operation expired, 17 s after the 53 at the
// least; reloads every 10 s held it for ever.)
TEST_F(ReceiptBeforeResponse, AUcpNotificationWaitsForAnotherSessionAtMostItsTimeOutAndTheMargin)
{
    auto alice = bound(port_, "alice", "a-secret");
    ASSERT_TRUE(alice) << gw_->log("general");
    const int ucp = ucp_login(ucp_port_, "smsc", "s-secret");
    ASSERT_GE(ucp, 0) << gw_->log("general");
    // the acknowledgement of the 53 numbered trn within limit
    auto acked = [&](int trn, std::chrono::milliseconds limit) {
        const auto by = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                by - std::chrono::steady_clock::now());
            zorvtest::UcpFrame r;
            if (left <= 0ms || !zorvtest::read_ucp_frame(ucp, &r, left))
                return false;
            if (r.ot == 53 && r.trn == trn) {
                EXPECT_EQ(r.field(0), "A");
                return true;
            }
        }
    };
    auto until = [](std::chrono::steady_clock::time_point t) {
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 t - std::chrono::steady_clock::now()));
    };
    uint32_t seq = 700;
    int trn = 60;
    ManyBinds::Noted submit;
    std::string id;
    std::chrono::steady_clock::time_point written;
    for (int attempt = 0;; attempt++) {
        ASSERT_LT(attempt, 3) << "each time the operation expired before the reload's pause";
        const std::string dest = "491300050" + std::to_string(attempt);
        const std::string mine = sends(alice.get(), dest, ++seq);
        ASSERT_NE(mine, "");
        ASSERT_TRUE(brief_->next_submit(&submit)) << gw_->log("general");
        id = "brief" + std::to_string(attempt);
        std::vector<std::string> f(33);
        f[0] = "4711", f[1] = dest, f[14] = id, f[15] = "0", f[16] = "000";
        written = std::chrono::steady_clock::now();
        ASSERT_TRUE(zorvtest::send_all(ucp, zorvtest::ucp_frame(++trn, 'O', 53, f)));
        int reloaded = -1;
        std::thread reload([&] { reloaded = gw_->reload(); });
        const bool early = acked(trn, 5s);
        reload.join();
        ASSERT_EQ(reloaded, 0) << gw_->log("general");
        if (!early)
            break;
        // The operation expired before the pause took BRIEF's session (the
        // reload served late, on a loaded machine): the message failed
        // (MAXTRIES=1), and the 53 with it. Its report is alice's.
        std::string reported, stat;
        EXPECT_TRUE(report(alice.get(), &reported, &stat)) << gw_->log("general");
        EXPECT_EQ(reported, mine);
    }
    // the operation is still owed (moved on to about 11 s from now)
    EXPECT_FALSE(acked(trn, until(written + 6s))) << "acknowledged while the response was owed";
    int reloaded = -1;
    std::thread reload([&] { reloaded = gw_->reload(); });
    const bool early = acked(trn, until(written + 10500ms));
    reload.join();
    ASSERT_EQ(reloaded, 0) << gw_->log("general");
    EXPECT_FALSE(early) << "acknowledged before its bound, while the response was owed";
    if (!early) {
        ASSERT_TRUE(acked(trn, 30s)) << gw_->log("general");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - written, 12500ms)
        << "waited past OPSENTEXPIRES + 10 s from its read\n"
        << gw_->log("general");
    // settled as the wait's end has it: the give-up warning
    EXPECT_TRUE(eventually([&] {
        return gw_->log("general").find("no record of remote id `" + id + "' after") !=
               std::string::npos;
    })) << gw_->log("general");
    // the response comes at last, and files the message
    ASSERT_TRUE(brief_->send(submit.bind,
                             zorvtest::pdu(0x4 | kResp, 0, submit.pdu.seq, cs("late" + id))));
    EXPECT_TRUE(settled(gw_, "BRIEF", "late" + id)) << gw_->log("connector.BRIEF");
    close(ucp);
}

// A centre that writes again, after a restart, the finals it had no
// answer for, ahead of its responses to the gateway's newest submits: the
// responses a final may be waiting for on its own bind lie behind what
// that bind's reader has still to read. Here each of those finals takes
// the reader 10 ms (the test plugin's before_dlr), 200 of them about two
// seconds, longer than the search's second: each waits while the bind
// reads on towards the responses, and is answered as unmatched (0) once
// they are handled, none with 0x64. (Given up a second after it was
// read, the first half or so were answered 0x64, to be sent again.) A
// half-duplex centre, which writes its response only once its receipt is
// answered, still has its final answered 0x64 a second after its bind
// last read, and the bind stays up for the response. What the bind reads
// meanwhile that cannot bring that response nearer does not hold the
// final: responses to messages written after the final was read (the
// centre answers the newer ones first), or the centre's enquire_link every
// 100 ms; the final is still answered 0x64 within 2 s. (Held while its
// bind read anything, it waited as long as that went on, up to
// OPSENTEXPIRES.)
TEST_F(ReceiptBeforeResponse, AFinalWaitsWhileItsBindReadsOnTowardsTheResponse)
{
    auto alice = bound(port_, "alice", "a-secret");
    ASSERT_TRUE(alice) << gw_->log("general");
    const std::vector<int> up = wide_->bound();
    ASSERT_EQ(up.size(), 1u);
    const int bind = up[0];
    // what the centre writes on the bind while the final waits
    enum class Meanwhile { Nothing, LaterResponses, KeepAlives };
    const struct Row {
        const char *what;
        int finals, submits;
        bool half_duplex; // the responses only after the finals' answers
        Meanwhile meanwhile = Meanwhile::Nothing;
        // the final's answer (half-duplex) comes within this
        std::chrono::milliseconds within = 3s;
    } rows[] = {
        {"200 finals ahead of the responses to 10 submits, read slower than the second", 200, 10,
         false},
        {"a half-duplex centre: the response after the final's answer", 1, 1, true},
        {"the response held back while the centre answers later messages", 1, 1, true,
         Meanwhile::LaterResponses, 2s},
        {"the response held back while the centre sends enquire_link every 100 ms", 1, 1, true,
         Meanwhile::KeepAlives, 2s},
    };
    uint32_t seq = 500;
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::pair<ManyBinds::Noted, std::string>> submits;
        for (int i = 0; i < row.submits; i++) {
            ASSERT_NE(sends(alice.get(), "4916000" + std::to_string(100 + i), ++seq), "");
            ManyBinds::Noted s;
            ASSERT_TRUE(wide_->next_submit(&s)) << gw_->log("connector.WIDE");
            EXPECT_EQ(s.bind, bind);
            submits.emplace_back(s, "wide" + std::to_string(++n));
        }
        // (to 49169...: each read 10 ms late)
        std::string finals, responses;
        std::vector<uint32_t> seqs;
        for (int i = 0; i < row.finals; i++) {
            seqs.push_back(wide_->next_seq());
            finals += zorvtest::pdu(0x5, 0, seqs.back(),
                                    message_body("4916900000", "4711", 0x04, 0,
                                                 receipt_text("gone" + std::to_string(++n),
                                                              "DELIVRD")));
        }
        for (const auto &[s, remote] : submits)
            responses += zorvtest::pdu(0x4 | kResp, 0, s.pdu.seq, cs(remote));
        const auto written = std::chrono::steady_clock::now();
        if (row.half_duplex) {
            ASSERT_TRUE(wide_->send(bind, finals));
            WirePdu a;
            // (for 5 s at most: past the bound, to show a final held by it)
            bool answered = false;
            std::vector<uint32_t> keepalives;
            for (int i = 0; !answered && row.meanwhile != Meanwhile::Nothing &&
                            std::chrono::steady_clock::now() - written < 5s;
                 i++) {
                if (row.meanwhile == Meanwhile::LaterResponses) {
                    ASSERT_NE(sends(alice.get(), "4916000" + std::to_string(300 + i), ++seq, 0),
                              "");
                    ManyBinds::Noted later;
                    ASSERT_TRUE(wide_->next_submit(&later)) << gw_->log("connector.WIDE");
                    const std::string answer = zorvtest::pdu(
                        0x4 | kResp, 0, later.pdu.seq, cs("later" + std::to_string(++n)));
                    ASSERT_TRUE(wide_->send(bind, answer));
                } else {
                    keepalives.push_back(wide_->next_seq());
                    ASSERT_TRUE(wide_->send(bind, zorvtest::pdu(0x15, 0, keepalives.back(), "")));
                }
                answered = wide_->answer(bind, seqs[0], &a, 100ms);
            }
            if (!answered) {
                ASSERT_TRUE(wide_->answer(bind, seqs[0], &a, 20s)) << gw_->log("general");
            }
            const auto after = std::chrono::steady_clock::now() - written;
            EXPECT_EQ(a.status, 0x64u);
            EXPECT_GE(after, 900ms) << "asked for again before the search's second";
            EXPECT_LT(after, row.within)
                << "waited on past the second its bind came no nearer the response";
            for (uint32_t k : keepalives) {
                WirePdu r;
                EXPECT_TRUE(wide_->answer(bind, k, &r, 20s)) << "enquire_link unanswered";
            }
            ASSERT_TRUE(wide_->send(bind, responses));
        } else {
            ASSERT_TRUE(wide_->send(bind, finals + responses));
            int again = 0;
            for (uint32_t f : seqs) {
                WirePdu a;
                ASSERT_TRUE(wide_->answer(bind, f, &a, 30s)) << gw_->log("general");
                if (a.status == 0x64)
                    again++;
                else
                    EXPECT_EQ(a.status, 0u);
            }
            EXPECT_EQ(again, 0) << "finals asked for again\n" << gw_->log("general");
        }
        for (const auto &[s, remote] : submits)
            EXPECT_TRUE(settled(gw_, "WIDE", remote)) << gw_->log("connector.WIDE");
        // one session all along
        EXPECT_EQ(wide_->bound(), std::vector<int>{bind});
    }
}

} // namespace

namespace {

// Two centres that number their ids alike, each behind an OUTGOING
// connector of its own under its own login (WORLD for 4917..., UK for
// 4418... and for what comes from 4712), a pair of twins to a third
// centre under one login (TX binds as a transmitter and sends, RX binds as
// a receiver and only takes that centre's receipts), and two links to a
// fourth centre under one login (LINK1 for 49131..., LINK2 for 49132...,
// each with a window of two messages). A fifth centre has three
// transmitters under one login that each send a destination other than
// the one the message holds, and their receive-only twin (RX2): TXS
// restores it from the reply-address pool "back" (SATPOOL_LOOKUP: dave's
// messages take their source from that pool), TXF sends every message to
// 4912340088 (FORCE_DESTADDR), TXR sends 4947001 as 4912340099
// (REPLACEPREFIX). All are on 127.0.0.1: their logins tell the centres
// apart.
class TwoCentres : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (ManyBinds *&c : centres_)
            c = new ManyBinds();
        port_ = zorvtest::free_tcp_port();
        auto out = [](const std::string &name, ManyBinds *c, const std::string &user,
                      const std::string &mode, const std::string &window,
                      const std::string &extra = "") {
            return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                   std::to_string(c->port()) + "\nUSERNAME=" + user + "\nPASSWORD=pw\nMODE=" +
                   mode + "\nWINDOWSIZE=" + window +
                   "\nINSTANCES=1\nSTATIC=1\nKEEPALIVE=5\nIDLETIMEOUT=600\nDLR_SUPPORT=1\n" +
                   extra + ">\n";
        };
        gw_ = new Gateway(test_key(3),
                          "ROUTING=routes\nCONNECTOR IN <\nPROTOCOL=SMPP\nTYPE=INCOMING\n"
                          "ADDRESS=127.0.0.1:" +
                              std::to_string(port_) +
                              "\nUSERS=users\nINSTANCES=2\nDLR_SUPPORT=1\n>\n" +
                              out("WORLD", centres_[0], "world", "TRX", "1") +
                              out("UK", centres_[1], "uk", "TRX", "1") +
                              out("TX", centres_[2], "gw", "TX", "1") +
                              out("RX", centres_[2], "gw", "RX", "1") +
                              out("LINK1", centres_[3], "links", "TRX", "2") +
                              out("LINK2", centres_[3], "links", "TRX", "2") +
                              "SATPOOL back <\nADDRESSRANGE=4945000-4945009\n"
                              "IGNORE_DESTADDR=1\n>\n" +
                              out("TXS", centres_[4], "twins", "TX", "1", "SATPOOL_LOOKUP=back\n") +
                              out("TXF", centres_[4], "twins", "TX", "1",
                                  "FORCE_DESTADDR=4912340088\n") +
                              out("TXR", centres_[4], "twins", "TX", "1",
                                  "REPLACEPREFIX=4947001/4912340099\n") +
                              out("RX2", centres_[4], "twins", "RX", "1"),
                          "alice a-secret\ndave d-secret SATPOOL_CREATE=back\n");
        started_ = zorvtest::write_file(gw_->dir().file("routes"),
                                        "<4712 UK\n%4917 WORLD\n%4418 UK\n%4930 TX\n"
                                        "%49131 LINK1\n%49132 LINK2\n%4945 TXS\n%4948 TXS\n"
                                        "%4946 TXF\n%4947 TXR\n") &&
                   gw_->start() && eventually([] {
                       return centres_[0]->bound().size() == 1 &&
                              centres_[1]->bound().size() == 1 &&
                              centres_[2]->bound().size() == 2 &&
                              centres_[3]->bound().size() == 2 &&
                              centres_[4]->bound().size() == 4;
                   }, 30s) &&
                   listening(port_);
    }
    static void TearDownTestSuite()
    {
        if (gw_ && started_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
        }
        delete gw_;
        gw_ = nullptr;
        for (ManyBinds *&c : centres_) {
            delete c;
            c = nullptr;
        }
    }
    void SetUp() override { ASSERT_TRUE(started_) << (gw_ ? gw_->output() : ""); }
    // the centre's final receipt for remote id, reporting stat for dest,
    // written on its bind: its sequence number
    static uint32_t write_receipt(ManyBinds *c, int bind, const std::string &id,
                                  const std::string &dest, const std::string &stat)
    {
        const uint32_t seq = c->next_seq();
        c->send(bind, zorvtest::pdu(0x5, 0, seq,
                                    message_body(dest, "4711", 0x04, 0, receipt_text(id, stat))));
        return seq;
    }
    // the same, answered 0
    static bool receipt(ManyBinds *c, int bind, const std::string &id, const std::string &dest,
                        const std::string &stat)
    {
        const uint32_t seq = write_receipt(c, bind, id, dest, stat);
        WirePdu a;
        return c->answer(bind, seq, &a, 20s) && a.status == 0;
    }
    // the centre's response to submit, naming it remote
    static bool respond(ManyBinds *c, const ManyBinds::Noted &submit, const std::string &remote)
    {
        return c->send(submit.bind, zorvtest::pdu(0x4 | kResp, 0, submit.pdu.seq, cs(remote)));
    }
    // alice's next n reports: the stat of each message id
    static std::map<std::string, std::string> reports(Smpp *alice, size_t n)
    {
        std::map<std::string, std::string> reported;
        for (size_t i = 0; i < n; i++) {
            WirePdu d;
            if (!alice->next_deliver(&d)) {
                ADD_FAILURE() << "no report\n" << gw_->log("general");
                break;
            }
            const std::string text = short_message(d.body);
            const size_t at = text.find("stat:");
            reported[text.substr(3, text.find(' ') - 3)] =
                at == std::string::npos ? "" : text.substr(at + 5, 7);
        }
        return reported;
    }

    static ManyBinds *centres_[5];
    static Gateway *gw_;
    static int port_;
    static bool started_;
};

ManyBinds *TwoCentres::centres_[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
Gateway *TwoCentres::gw_ = nullptr;
int TwoCentres::port_ = 0;
bool TwoCentres::started_ = false;

// alice sends a message through each centre; both centres give it the same
// id. Each centre's receipt reports on the message it was given, whichever
// centre's receipt comes first: a delivered message is reported
// delivered, an undelivered one undelivered. The same when both messages
// go to one handset and the first centre's receipt comes before its
// response to its own message, the other centre's message with that id
// filed already: that receipt waits for its own connector's response,
// whose message it reports (the other centre, under another login, is
// another id space). (Matched by the id alone, a receipt took whichever
// message was filed first, and each report named the other message's
// outcome.)
TEST_F(TwoCentres, EachCentresReceiptReportsOnItsOwnMessage)
{
    auto alice = bound(port_, "alice", "a-secret");
    ASSERT_TRUE(alice) << gw_->log("general");
    const struct Row {
        const char *what;
        bool uk_first;
        // both to one handset, the first receipt before its own response
        bool owed = false;
    } rows[] = {{"the later message's centre reports first", true},
                {"the earlier message's centre reports first", false},
                {"to one handset, uk's receipt before its response, world's message filed", true,
                 true},
                {"to one handset, world's receipt before its response, uk's message filed", false,
                 true}};
    ManyBinds *world = centres_[0], *uk = centres_[1];
    uint32_t seq = 10;
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string remote = "5" + std::to_string(++n);
        const std::string world_dest = row.owed ? "4917123456" : "4917111",
                          uk_dest = row.owed ? "4917123456" : "4418222";
        // world's message first, then uk's (from 4712), both given the same
        // id; the first to report keeps its response back when owed
        const bool hold_world = row.owed && !row.uk_first, hold_uk = row.owed && row.uk_first;
        const std::string to_world = sends(alice.get(), world_dest, ++seq);
        ManyBinds::Noted sw;
        ASSERT_TRUE(world->next_submit(&sw));
        if (!hold_world) {
            ASSERT_TRUE(respond(world, sw, remote));
        }
        const std::string to_uk = sends(alice.get(), uk_dest, ++seq, 1, "4712");
        ManyBinds::Noted su;
        ASSERT_TRUE(uk->next_submit(&su));
        if (!hold_uk) {
            ASSERT_TRUE(respond(uk, su, remote));
        }
        ASSERT_NE(to_world, "");
        ASSERT_NE(to_uk, "");
        // the other centre's message filed before the first receipt comes
        if (row.owed) {
            const char *other = row.uk_first ? "WORLD" : "UK";
            ASSERT_TRUE(settled(gw_, other, remote)) << gw_->log(std::string("connector.") + other);
        }
        // world's delivered, uk's not
        auto world_reports = [&] { return receipt(world, sw.bind, remote, world_dest, "DELIVRD"); };
        auto uk_reports = [&] { return receipt(uk, su.bind, remote, uk_dest, "UNDELIV"); };
        if (row.owed) {
            ManyBinds *first = row.uk_first ? uk : world;
            const ManyBinds::Noted &held = row.uk_first ? su : sw;
            const uint32_t rs =
                write_receipt(first, held.bind, remote, row.uk_first ? uk_dest : world_dest,
                              row.uk_first ? "UNDELIV" : "DELIVRD");
            WirePdu a;
            const bool early = first->answer(held.bind, rs, &a, 300ms);
            EXPECT_FALSE(early) << "taken before its own message was filed";
            ASSERT_TRUE(respond(first, held, remote));
            if (!early) {
                ASSERT_TRUE(first->answer(held.bind, rs, &a, 20s)) << gw_->log("general");
            }
            EXPECT_EQ(a.status, 0u);
            ASSERT_TRUE(row.uk_first ? world_reports() : uk_reports());
        } else if (row.uk_first) {
            ASSERT_TRUE(uk_reports());
            ASSERT_TRUE(world_reports());
        } else {
            ASSERT_TRUE(world_reports());
            ASSERT_TRUE(uk_reports());
        }
        EXPECT_EQ(reports(alice.get(), 2),
                  (std::map<std::string, std::string>{{to_world, "DELIVRD"},
                                                      {to_uk, "UNDELIV"}}));
    }
    // the receive-only twin reports on what the transmitting one sent
    const std::string to_twin = sends(alice.get(), "4930333", ++seq);
    ASSERT_NE(to_twin, "");
    ManyBinds::Noted st;
    ASSERT_TRUE(centres_[2]->next_submit(&st));
    ASSERT_TRUE(respond(centres_[2], st, "5"));
    // the other connector owes it nothing to wait for: its receipt comes
    // once TX has read the answer that files the message (as a centre's
    // receipt does, a network's round trip later)
    ASSERT_TRUE(settled(gw_, "TX", "5")) << gw_->log("connector.TX");
    const std::vector<int> binds = centres_[2]->bound();
    ASSERT_EQ(binds.size(), 2u);
    const int rx = binds[0] == st.bind ? binds[1] : binds[0];
    ASSERT_TRUE(receipt(centres_[2], rx, "5", "4930333", "DELIVRD"));
    EXPECT_EQ(reports(alice.get(), 1),
              (std::map<std::string, std::string>{{to_twin, "DELIVRD"}}));
}

// The receive-only twin's final written at once, before TX has the
// response that files its message (the centre holds it 300 ms): it waits
// for that response, as TX owes it for a message to the final's
// destination, and then reports the twin's message; alone, and beside a
// centre that numbers alike and has a message with that id filed already,
// to a handset with the same last six digits or to the same handset, which
// its own receipt then reports. (Answered at once, the final was lost
// alone, and beside the other centre took that centre's message, whose own
// receipt then took the twin's.) The same for a transmitter that sends a
// destination other than the message's, whose final names the one sent
// (the response held 200 ms): restored from a reply-address pool, forced,
// or rewritten by a prefix replacement, each with other last four digits.
// (Owed under the message's own destination, the final found nothing owed
// to its own and was lost.)
TEST_F(TwoCentres, ATwinsFinalBeforeItsTransmittersResponseReportsItsMessage)
{
    auto alice = bound(port_, "alice", "a-secret");
    ASSERT_TRUE(alice) << gw_->log("general");
    const struct Row {
        const char *what;
        // beside a centre that numbers alike: WORLD (a handset with the same
        // last six digits), UK (the twin's handset, sent from 4712), none
        const char *beside;
        ManyBinds *twin;
        // the message's destination ("": the reply-address pool's address
        // dave's message was given) and the one sent
        const char *dest, *sent;
        std::chrono::milliseconds hold;
    } rows[] = {
        {"the twin alone", "", centres_[2], "4930123456", "4930123456", 300ms},
        {"beside a centre that numbers alike", "WORLD", centres_[2], "4930123456", "4930123456",
         300ms},
        {"beside a centre that numbers alike, both to one handset", "UK", centres_[2],
         "4930123456", "4930123456", 300ms},
        {"a destination restored from a reply-address pool", "", centres_[4], "", "4912340077",
         200ms},
        {"a forced destination", "", centres_[4], "4946001234", "4912340088", 200ms},
        {"a destination rewritten by a prefix replacement", "", centres_[4], "4947001",
         "4912340099", 200ms},
    };
    uint32_t seq = 30;
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ManyBinds *twin = row.twin;
        const std::string remote = "7" + std::to_string(++n);
        // the other centre's message, filed
        const bool beside = *row.beside != '\0', uk = std::string(row.beside) == "UK";
        ManyBinds *other = uk ? centres_[1] : centres_[0];
        const std::string other_dest = uk ? row.dest : "4917123456";
        std::string to_other;
        ManyBinds::Noted so;
        if (beside) {
            to_other = sends(alice.get(), other_dest, ++seq, 1, uk ? "4712" : "4711");
            ASSERT_NE(to_other, "");
            ASSERT_TRUE(other->next_submit(&so));
            ASSERT_TRUE(respond(other, so, remote));
            ASSERT_TRUE(settled(gw_, row.beside, remote))
                << gw_->log(std::string("connector.") + row.beside);
        }
        std::string dest = row.dest;
        if (dest.empty()) {
            // dave's message from the handset takes a pool address as its
            // source; a reply to that address goes back to the handset
            auto dave = bound(port_, "dave", "d-secret");
            ASSERT_TRUE(dave) << gw_->log("general");
            ASSERT_NE(sends(dave.get(), "4948000001", ++seq, 0, row.sent), "");
            ManyBinds::Noted sd;
            ASSERT_TRUE(twin->next_submit(&sd)) << gw_->log("general");
            dest = addresses(sd.pdu.body).first;
            ASSERT_TRUE(respond(twin, sd, "pool" + std::to_string(n)));
        }
        const std::string to_twin = sends(alice.get(), dest, ++seq);
        ASSERT_NE(to_twin, "");
        ManyBinds::Noted st;
        ASSERT_TRUE(twin->next_submit(&st)) << gw_->log("general");
        EXPECT_EQ(addresses(st.pdu.body).second, row.sent) << "the destination sent";
        const std::vector<int> rx = twin->bound(0x1);
        ASSERT_EQ(rx.size(), 1u);
        const uint32_t rs = write_receipt(twin, rx[0], remote, row.sent, "DELIVRD");
        WirePdu a;
        const bool early = twin->answer(rx[0], rs, &a, row.hold);
        EXPECT_FALSE(early) << "answered before the transmitter had the response";
        ASSERT_TRUE(respond(twin, st, remote));
        if (!early) {
            ASSERT_TRUE(twin->answer(rx[0], rs, &a, 20s)) << gw_->log("general");
        }
        EXPECT_EQ(a.status, 0u);
        std::map<std::string, std::string> want{{to_twin, "DELIVRD"}};
        if (beside) {
            ASSERT_TRUE(receipt(other, so.bind, remote, other_dest, "UNDELIV"));
            want[to_other] = "UNDELIV";
        }
        EXPECT_EQ(reports(alice.get(), want.size()), want);
    }
}

// Two connectors to one centre under one login (LINK1 and LINK2: one
// ADDRESS host, one USERNAME, as for priority or throughput), each
// keeping back the response to a message that asked for a receipt, and
// the centre delivering each of two other messages' finals on the other
// connector's bind: each final takes the other connector's message at
// once, their ids being one centre's, without waiting for the response
// its own connector owes. (Waiting for it, each was answered 0x64 a
// second later.)
TEST_F(TwoCentres, TwoLinksToOneCentreTakeEachOthersReceiptsAtOnce)
{
    auto alice = bound(port_, "alice", "a-secret");
    ASSERT_TRUE(alice) << gw_->log("general");
    ManyBinds *links = centres_[3];
    struct Link {
        const char *name, *held_dest, *dest;
        ManyBinds::Noted held, sent;
        std::string id, remote;
    } ls[] = {{"LINK1", "4913100001", "4913100002", {}, {}, "", "L1"},
              {"LINK2", "4913200001", "4913200002", {}, {}, "", "L2"}};
    uint32_t seq = 50;
    for (Link &l : ls) {
        ASSERT_NE(sends(alice.get(), l.held_dest, ++seq), "");
        ASSERT_TRUE(links->next_submit(&l.held)) << gw_->log(std::string("connector.") + l.name);
    }
    for (Link &l : ls) {
        l.id = sends(alice.get(), l.dest, ++seq);
        ASSERT_NE(l.id, "");
        ASSERT_TRUE(links->next_submit(&l.sent)) << gw_->log(std::string("connector.") + l.name);
        EXPECT_EQ(l.sent.bind, l.held.bind);
        ASSERT_TRUE(respond(links, l.sent, l.remote));
    }
    for (Link &l : ls) {
        ASSERT_TRUE(settled(gw_, l.name, l.remote)) << gw_->log(std::string("connector.") + l.name);
    }
    ASSERT_NE(ls[0].sent.bind, ls[1].sent.bind);
    // crossed: each message's final on the other link's bind
    const auto written = std::chrono::steady_clock::now();
    uint32_t rs[2];
    for (int i = 0; i < 2; i++)
        rs[i] = write_receipt(links, ls[1 - i].sent.bind, ls[i].remote, ls[i].dest, "DELIVRD");
    for (int i = 0; i < 2; i++) {
        WirePdu a;
        ASSERT_TRUE(links->answer(ls[1 - i].sent.bind, rs[i], &a, 20s)) << gw_->log("general");
        EXPECT_EQ(a.status, 0u) << ls[i].name << "'s message's final";
        EXPECT_LT(std::chrono::steady_clock::now() - written, 500ms)
            << ls[i].name << "'s message's final waited\n"
            << gw_->log("general");
    }
    EXPECT_EQ(reports(alice.get(), 2),
              (std::map<std::string, std::string>{{ls[0].id, "DELIVRD"}, {ls[1].id, "DELIVRD"}}));
    for (Link &l : ls) {
        ASSERT_TRUE(respond(links, l.held, l.remote + "h"));
    }
}

} // namespace
