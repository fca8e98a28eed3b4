// A node's OUTGOING session that logs out for its idle time sends nothing
// more on its way out: the built daemon between a client and a centre of
// the test's own.
//
// Clients and centres are raw sockets on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "crashcentre.h"
#include "gateway.h"
#include "loopbackclient.h"
#include "smppwire.h"
#include "testutil.h"

using namespace std::chrono_literals;
using zorvtest::cs;
using zorvtest::eventually;
using zorvtest::pdu;
using zorvtest::read_pdu;
using zorvtest::send_all;
using zorvtest::u8;
using Pdu = zorvtest::WirePdu;

namespace {

constexpr uint32_t kBindTransceiver = 0x09, kSubmitSm = 0x04, kEnquireLink = 0x15,
                   kUnbind = 0x06, kResp = 0x80000000;

int test_key(int n)
{
    return 0x5d000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

// A session bound to port as user: its socket, or -1 with the bind's
// status in *status (-1 when no answer came).
int bind_as(int port, const std::string &user, const std::string &password, int *status)
{
    *status = -1;
    int fd = zorvtest::socket_to(port);
    if (fd < 0)
        return -1;
    Pdu r;
    if (send_all(fd, pdu(kBindTransceiver, 0, 1,
                         cs(user) + cs(password) + cs("") + u8(0x34) + u8(0) + u8(0) + cs(""))) &&
        read_pdu(fd, &r, 20s) && r.id == (kBindTransceiver | kResp)) {
        *status = (int)r.status;
        if (r.status == 0)
            return fd;
    }
    close(fd);
    return -1;
}

constexpr int kNotAnswered = -1, kNotSent = -2;

// Submits the texts on fd, window at a time, and waits for their answers
// (answering what else the daemon sends); the status of each, kNotAnswered
// or kNotSent for the others. Stops at the end of the session or once stop
// is set.
std::vector<int> submit(int fd, const std::vector<std::string> &texts, size_t window,
                        const std::atomic<bool> &stop, std::vector<std::string> *ids = nullptr)
{
    std::vector<int> statuses(texts.size(), kNotSent);
    if (ids)
        ids->assign(texts.size(), "");
    uint32_t seq = 100;
    for (size_t i = 0; i < texts.size() && !stop; i += window) {
        std::map<uint32_t, size_t> waiting; // sequence -> index
        std::string bytes;
        for (size_t k = i; k < i + window && k < texts.size(); k++) {
            waiting[++seq] = k;
            statuses[k] = kNotAnswered;
            bytes += pdu(kSubmitSm, 0, seq,
                         zorvtest::smpp_message_body(0, "4711", "4910" + std::to_string(k), 0,
                                                     texts[k]));
        }
        if (!send_all(fd, bytes))
            return statuses;
        while (!waiting.empty()) {
            Pdu p;
            if (!read_pdu(fd, &p, 20s))
                return statuses;
            auto w = waiting.find(p.seq);
            if (p.id == (kSubmitSm | kResp) && w != waiting.end()) {
                statuses[w->second] = (int)p.status;
                if (ids)
                    (*ids)[w->second] = p.body.substr(0, p.body.find('\0'));
                waiting.erase(w);
            } else if (p.id == kEnquireLink) {
                send_all(fd, pdu(kEnquireLink | kResp, 0, p.seq, ""));
            } else if (p.id == kUnbind) {
                send_all(fd, pdu(kUnbind | kResp, 0, p.seq, ""));
                return statuses;
            }
        }
    }
    return statuses;
}

std::vector<std::string> texts(const std::string &tag, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.push_back(tag + "m" + std::to_string(i));
    return out;
}

// A centre that answers a logout only after a while, as a busy one may,
// and answers what it reads meanwhile; it notes each message and every
// submit_sm read on a session after that session's unbind.
class SlowLogoutCentre {
public:
    SlowLogoutCentre()
    {
        fd_ = zorvtest::listen_loopback(&port_, 8);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~SlowLogoutCentre()
    {
        stop_ = true;
        acceptor_.join();
        for (auto &t : sessions_)
            t.join();
        close(fd_);
    }
    int port() const { return port_; }
    int unbinds()
    {
        std::lock_guard<std::mutex> g(lock_);
        return unbinds_;
    }
    int after_unbind()
    {
        std::lock_guard<std::mutex> g(lock_);
        return after_unbind_;
    }
    std::map<std::string, int> got()
    {
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }

private:
    void accept_loop()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                sessions_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int fd)
    {
        bool unbound = false;
        uint32_t next_id = 1;
        while (!stop_) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 100) == 0)
                continue;
            Pdu p;
            if (!read_pdu(fd, &p, 5s))
                break;
            std::string answer;
            if (p.id == kBindTransceiver) {
                answer = pdu(p.id | kResp, 0, p.seq, cs("centre"));
            } else if (p.id == kEnquireLink) {
                answer = pdu(p.id | kResp, 0, p.seq, "");
            } else if (p.id == kUnbind) {
                {
                    std::lock_guard<std::mutex> g(lock_);
                    unbinds_++;
                }
                unbound = true;
                for (int i = 0; i < 20 && !stop_; i++)
                    std::this_thread::sleep_for(100ms);
                answer = pdu(p.id | kResp, 0, p.seq, "");
            } else if (p.id == kSubmitSm) {
                zorvtest::SmppMessage m;
                zorvtest::parse_smpp_message(p.body, &m);
                {
                    std::lock_guard<std::mutex> g(lock_);
                    got_[m.text]++;
                    after_unbind_ += unbound;
                }
                answer = pdu(p.id | kResp, 0, p.seq, cs(std::to_string(next_id++)));
            } else {
                continue;
            }
            if (!send_all(fd, answer))
                break;
        }
        close(fd);
    }

    int fd_ = -1, port_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> sessions_;
    std::mutex lock_;
    int unbinds_ = 0, after_unbind_ = 0;
    std::map<std::string, int> got_;
};

// An OUTGOING session that logs out after its idle time (a STATIC one binds
// again at once) takes nothing more while the centre has yet to answer the
// logout: a burst arriving then waits for the next session, where each
// message goes once. (Sent after the unbind, they came back to the retry
// rules 30 seconds later as failed attempts, and went twice when the centre
// had taken them.)
TEST(NodeSessions, ABurstMeetingAnIdleLogoutWaitsForTheNextSession)
{
    SlowLogoutCentre centre;
    ASSERT_GT(centre.port(), 0);
    const int port = zorvtest::free_tcp_port();
    zorvtest::Gateway node(
        test_key(9),
        "CONNECTOR IN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
            "\nUSERS=users\nINSTANCES=2\nROUTE=OUT\n>\n"
            "CONNECTOR OUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
            std::to_string(centre.port()) +
            "\nINSTANCES=1\nSTATIC=1\nIDLETIMEOUT=2\nWINDOWSIZE=10\nUSERNAME=node\n"
            "PASSWORD=npw\nMODE=TRX\n>\n",
        std::string("alice a-pw\n"));
    ASSERT_TRUE(node.start()) << node.output() << node.log("general");
    int status = -1;
    const int fd = bind_as(port, "alice", "a-pw", &status);
    ASSERT_GE(fd, 0) << "status " << status;
    ASSERT_TRUE(eventually([&] { return centre.unbinds() >= 1; }, 60s));
    const std::atomic<bool> never{false};
    const std::vector<std::string> burst = texts("burst", 20);
    EXPECT_EQ(submit(fd, burst, burst.size(), never), std::vector<int>(burst.size(), 0));
    EXPECT_TRUE(eventually([&] { return centre.got().size() == burst.size(); }, 60s));
    EXPECT_EQ(centre.after_unbind(), 0);
    for (const auto &[text, times] : centre.got())
        EXPECT_EQ(times, 1) << text;
    close(fd);
    EXPECT_EQ(node.stop(), 0) << node.output();
}

} // namespace
