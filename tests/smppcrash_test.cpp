// The built daemon relaying SMPP under load while it is killed with SIGKILL
// and started again on the same stores: four clients bound to an INCOMING
// connector submit messages asking for receipts; an OUTGOING connector
// hands them to a centre of the test's own, which answers each and sends a
// receipt for it. Across the kills no message the daemon answered 0 is
// lost on its way to the centre, no receipt the daemon answered 0 is lost
// on its way back to the client, a message or receipt comes twice only
// when a kill fell between its storing and its answer, and a receipt the
// centre sends again, its answer taken by a kill, makes no second report;
// on the LevelDB stores and on the hash files.
//
// Clients and centre are raw sockets on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
using zorvtest::take_cstring;
using zorvtest::u8;
using Centre = zorvtest::SmppCentre;
using Ledger = zorvtest::CrashLedger;
using Message = zorvtest::SmppMessage;
using Pdu = zorvtest::WirePdu;

namespace {

const std::string kSecret = "a-s3cret";

constexpr uint32_t kBindTransceiver = 0x09, kSubmitSm = 0x04, kDeliverSm = 0x05,
                   kUnbind = 0x06, kEnquireLink = 0x15, kResp = 0x80000000;

int test_key(int n)
{
    return 0x5e000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

// A daemon on a base directory of the test's own: INCOMING connector IN
// for alice, routing 4910 to OUTGOING connector OUT bound to the centre
// (out_extra: more of OUT's settings). The stores stay between runs.
class Gateway : public zorvtest::Gateway {
public:
    Gateway(int n, int centre_port, const std::string &extra, const std::string &out_extra = "")
        : Gateway(zorvtest::free_tcp_port(), n, centre_port, extra, out_extra)
    {
    }
    int port() const { return port_; }
    std::string log() const { return zorvtest::Gateway::log("general"); }

private:
    Gateway(int port, int n, int centre_port, const std::string &extra, const std::string &out_extra)
        : zorvtest::Gateway(test_key(n),
                            extra + "CONNECTOR IN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                                std::to_string(port) +
                                "\nUSERS=users\nINSTANCES=8\nROUTING=routes\n>\n"
                                "CONNECTOR OUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                                std::to_string(centre_port) +
                                "\nINSTANCES=1\nSTATIC=1\nUSERNAME=zorv\nPASSWORD=zpw\nMODE=TRX\n"
                                "INTERFACEVERSION=34\n" + out_extra + ">\n",
                            "alice " + kSecret + "\n", false),
          port_(port)
    {
        EXPECT_TRUE(zorvtest::write_file(dir().file("routes"), "%4910 OUT\n"));
    }
    int port_;
};

// A client session bound to IN as alice; -1 when no bind succeeded within a
// few seconds or stop was set.
int bound_client(int port, const std::atomic<bool> &stop)
{
    for (int attempt = 0; attempt < 100 && !stop; attempt++) {
        int fd = zorvtest::socket_to(port);
        if (fd >= 0) {
            std::string body = cs("alice") + cs(kSecret) + cs("") + u8(0x34) + u8(0) + u8(0) + cs("");
            Pdu r;
            if (send_all(fd, pdu(kBindTransceiver, 0, 1, body)) && read_pdu(fd, &r, 10s) &&
                r.id == (kBindTransceiver | kResp) && r.status == 0)
                return fd;
            close(fd);
        }
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

// Answers what the daemon sends a client that is not the awaited answer:
// a receipt is noted and answered 0. False when the session must end.
bool handle_request(int fd, const Pdu &p, Ledger &ledger)
{
    if (p.id == kDeliverSm) {
        Message m;
        std::string id;
        if (zorvtest::parse_smpp_message(p.body, &m) && (m.esm_class & 0x3c) == 0x04) {
            auto t = m.tlvs.find(0x001E);
            if (t != m.tlvs.end())
                id = t->second.substr(0, t->second.find('\0'));
        }
        std::lock_guard<std::mutex> g(ledger.lock);
        if (id.empty()) {
            ledger.errors.push_back("a client got a deliver_sm that is no receipt");
            return false;
        }
        if (!send_all(fd, pdu(kDeliverSm | kResp, 0, p.seq, cs(""))))
            return false;
        ledger.client_receipts[id].push_back(ledger.run);
        // made from the centre's first receipt or from one it sent again:
        // the done date's minutes tell
        size_t at = m.text.find("done date:");
        std::string done = at == std::string::npos ? "" : m.text.substr(at + 10, 10);
        const std::string again = zorvtest::kReceiptAgainDone;
        if (done.size() == 10 && done.compare(8, 2, again, 8, 2) == 0)
            ledger.reported_again.insert(id);
        else
            ledger.reported_first.insert(id);
        return true;
    }
    if (p.id == kEnquireLink)
        return send_all(fd, pdu(kEnquireLink | kResp, 0, p.seq, ""));
    if (p.id == kUnbind) {
        send_all(fd, pdu(kUnbind | kResp, 0, p.seq, ""));
        return false;
    }
    return (p.id & kResp) != 0;
}

constexpr int kClients = 4;
constexpr int kPerClientAndRound = 12;

constexpr int kWindow = 4;

// One client: kPerClientAndRound submissions asking for receipts, written
// kWindow at a time in one write (so that the daemon reads several in one
// go), each window's answers awaited before the next, then taking receipts
// until stop is set or the daemon is gone.
void client(int port, int who, int round, const std::atomic<bool> &stop, Ledger &ledger)
{
    int fd = bound_client(port, stop);
    if (fd < 0)
        return;
    uint32_t seq = 1;
    bool alive = true;
    for (int i = 0; i < kPerClientAndRound && !stop && alive; i += kWindow) {
        std::map<uint32_t, std::string> waiting; // sequence -> text
        std::string bytes;
        for (int k = i; k < i + kWindow && k < kPerClientAndRound; k++) {
            std::string text = "r" + std::to_string(round) + "c" + std::to_string(who) + "m" +
                               std::to_string(k);
            uint32_t mine = ++seq;
            waiting[mine] = text;
            bytes += pdu(kSubmitSm, 0, mine,
                         zorvtest::smpp_message_body(0, "4711", "4910" + std::to_string(who), 1, text));
        }
        if (!send_all(fd, bytes)) {
            std::lock_guard<std::mutex> g(ledger.lock);
            ledger.unanswered += (int)waiting.size();
            break;
        }
        while (!waiting.empty()) {
            Pdu p;
            if (!read_pdu(fd, &p, 10s)) {
                std::lock_guard<std::mutex> g(ledger.lock);
                ledger.unanswered += (int)waiting.size();
                alive = false;
                break;
            }
            auto w = waiting.find(p.seq);
            if (p.id == (kSubmitSm | kResp) && w != waiting.end()) {
                std::string text = w->second;
                waiting.erase(w);
                std::lock_guard<std::mutex> g(ledger.lock);
                if (p.status != 0) {
                    ledger.refused[(int)p.status]++;
                    continue;
                }
                std::string id = p.body.substr(0, p.body.find('\0'));
                ledger.accepted[text] = id;
                ledger.accepted_in[id] = ledger.run;
                ledger.answered_ids[id]++;
                continue;
            }
            if (!handle_request(fd, p, ledger)) {
                std::lock_guard<std::mutex> g(ledger.lock);
                ledger.unanswered += (int)waiting.size();
                alive = false;
                break;
            }
        }
    }
    while (alive && !stop) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 50) == 0)
            continue;
        Pdu p;
        if (!read_pdu(fd, &p, 5s) || !handle_request(fd, p, ledger))
            break;
    }
    close(fd);
}

// Everything settled: each accepted message reached the centre and each
// receipt the centre handed over reached a client.
bool settled(Ledger &ledger)
{
    std::lock_guard<std::mutex> g(ledger.lock);
    for (const auto &[text, id] : ledger.accepted) {
        if (!ledger.centre_got.count(text))
            return false;
        if (ledger.receipts_taken.count(text) && !ledger.client_receipts.count(id))
            return false;
    }
    return true;
}

class SmppCrash : public ::testing::Test {};

struct Stores {
    const char *name;
    int n; // the daemon's control segment key's own part
    const char *settings;
};

const Stores kStores[] = {
    {"LevelDB", 1, ""},
    {"HashFiles", 3, "BACKEND=TC\n"},
};

class SmppCrashOn : public ::testing::TestWithParam<Stores> {};

// 20 rounds on one set of stores, each ended by SIGKILL at a random moment
// (the last by an orderly stop); then a client takes the receipts still
// queued while the centre takes the messages still queued. The centre
// sends again the receipts whose answers the kills took: none of them
// makes a second report.
TEST_P(SmppCrashOn, KilledAndRestartedLosesNoMessageNorReceipt)
{
    const Stores &stores = GetParam();
    // a failure names its seed; ZORV_CRASH_SEED repeats the run's choices
    const unsigned seed = zorvtest::crash_seed();
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rnd(seed);
    Ledger ledger;
    Centre centre(ledger);
    ASSERT_GT(centre.port(), 0);
    Gateway g(stores.n, centre.port(), stores.settings);
    ASSERT_TRUE(zorvtest::run_crash_rounds(
        g, ledger, centre, rnd, 20, kClients,
        [&](int who, int round, const std::atomic<bool> &stop) {
            client(g.port(), who, round, stop, ledger);
        }));
    {
        std::lock_guard<std::mutex> lk(ledger.lock);
        ledger.run = 20;
    }
    ASSERT_TRUE(g.start()) << g.output() << g.log();
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        while (!stop) {
            int fd = bound_client(g.port(), stop);
            if (fd < 0)
                return;
            while (!stop) {
                pollfd pf{fd, POLLIN, 0};
                if (poll(&pf, 1, 50) == 0)
                    continue;
                Pdu p;
                if (!read_pdu(fd, &p, 5s) || !handle_request(fd, p, ledger))
                    break;
            }
            close(fd);
        }
    });
    EXPECT_TRUE(eventually([&] { return settled(ledger); }, 60s));
    // receipts still on their way have a moment to arrive twice
    std::this_thread::sleep_for(500ms);
    stop = true;
    drain.join();
    EXPECT_EQ(g.stop(), 0) << g.output();

    std::lock_guard<std::mutex> lk(ledger.lock);
    EXPECT_TRUE(ledger.errors.empty()) << ledger.errors.front();
    EXPECT_TRUE(ledger.refused.empty()) << "first refusal status " << ledger.refused.begin()->first;
    EXPECT_GT(ledger.accepted.size(), 100u);
    int unreceipted = 0, shared_ids = 0, strangers = 0;
    int carried = 0, receipts_carried = 0, repeated = 0;
    for (const auto &[text, id] : ledger.accepted) {
        shared_ids += ledger.answered_ids[id] > 1;
        auto at_centre = ledger.centre_got.find(text);
        if (at_centre != ledger.centre_got.end()) {
            carried += at_centre->second.front() > ledger.accepted_in[id];
            repeated += at_centre->second.size() > 1;
        }
        auto receipt = ledger.client_receipts.find(id);
        if (receipt != ledger.client_receipts.end())
            receipts_carried += receipt->second.front() > ledger.accepted_in[id];
        if (ledger.receipts_taken.count(text) && !ledger.client_receipts.count(id) &&
            unreceipted++ < 5)
            ADD_FAILURE() << "the receipt of " << text << " (" << id
                          << ") was taken from the centre, never given to a client";
    }
    const int lost = zorvtest::lost_on_the_way(ledger);
    int named = 0;
    const int twice = zorvtest::twice_in_a_run(ledger.centre_got, "message", &named) +
                      zorvtest::twice_in_a_run(ledger.client_receipts, "receipt of", &named);
    for (const auto &[text, runs] : ledger.centre_got)
        strangers += !ledger.accepted.count(text);
    int unknown_receipts = 0;
    for (const auto &[id, runs] : ledger.client_receipts)
        unknown_receipts += !ledger.accepted_in.count(id);
    // a receipt sent again matches its record only when the report of the
    // first was not stored
    int second_reports = 0;
    for (const std::string &id : ledger.reported_again)
        if (ledger.reported_first.count(id) && second_reports++ < 5)
            ADD_FAILURE() << id << " reported again for the receipt sent again";
    EXPECT_EQ(lost, 0) << "of " << ledger.accepted.size();
    EXPECT_EQ(unreceipted, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(second_reports, 0) << "of " << ledger.receipts_again << " receipts sent again";
    EXPECT_EQ(shared_ids, 0) << "ids given to two submissions";
    // a message nobody saw accepted is one whose answer a kill took
    EXPECT_LE(strangers, ledger.unanswered);
    EXPECT_LE(unknown_receipts, ledger.unanswered);
    // the kills fell amid the traffic: messages and receipts were still
    // queued when the daemon died
    EXPECT_GT(receipts_carried, 0);
    std::cout << stores.name << ": " << ledger.accepted.size() << " accepted, " << ledger.unanswered
              << " answers lost in kills (" << strangers << " of them at the centre), " << carried
              << " at the centre only after a restart, " << repeated << " twice there, "
              << receipts_carried << " receipts given after a restart, " << ledger.receipts_again
              << " receipts sent again by the centre (" << ledger.reported_again.size()
              << " reported from those), " << second_reports << " second reports\n";
}

INSTANTIATE_TEST_SUITE_P(Stores, SmppCrashOn, ::testing::ValuesIn(kStores),
                         [](const ::testing::TestParamInfo<Stores> &info) {
                             return std::string(info.param.name);
                         });

// The status of a message as SMPP query_sm (message_state) and as the
// management protocol's QUERYMESSAGE (zorvclient's "query") give it.
struct Status {
    int smpp_status = -1, message_state = -1;
    std::string management;
    bool operator==(const Status &o) const
    {
        return smpp_status == o.smpp_status && message_state == o.message_state &&
               management == o.management;
    }
};

std::ostream &operator<<(std::ostream &os, const Status &s)
{
    return os << "query_sm status " << s.smpp_status << " state " << s.message_state
              << ", QUERYMESSAGE `" << s.management << "'";
}

constexpr uint32_t kQuerySm = 0x03;

// The statuses of ids: query_sm on the client's session fd, QUERYMESSAGE
// by one zorvclient run that asks for each in turn.
std::vector<Status> statuses_of(int fd, uint32_t *seq, const std::vector<std::string> &ids,
                                int mgmt_port)
{
    std::vector<Status> all(ids.size());
    std::string commands;
    for (size_t i = 0; i < ids.size(); i++) {
        Status &st = all[i];
        Pdu r;
        const uint32_t mine = ++*seq;
        if (send_all(fd, pdu(kQuerySm, 0, mine, cs(ids[i]) + u8(1) + u8(1) + cs("4711"))) &&
            read_pdu(fd, &r, 10s) && r.id == (kQuerySm | kResp) && r.seq == mine) {
            st.smpp_status = (int)r.status;
            size_t at = 0;
            if (take_cstring(r.body, &at) && take_cstring(r.body, &at) && at < r.body.size())
                st.message_state = (unsigned char)r.body[at];
        }
        commands += "query " + ids[i] + "\\n";
    }
    std::string out = zorvtest::run_command(
        "printf '" + commands + "' | timeout 60 " ZORV_BINARY_DIR "/zorvclient --host 127.0.0.1 "
        "--port " + std::to_string(mgmt_port) + " --username alice --password " + kSecret +
        " 2>&1");
    size_t at = 0;
    for (Status &st : all) {
        size_t found = std::min(out.find("Message status: ", at), out.find("No such message", at));
        if (found == std::string::npos) {
            st.management = out.substr(at);
            break;
        }
        at = out.find('\n', found);
        st.management = out.substr(found, at - found);
    }
    return all;
}

// Messages read from one write of their client are queued (the centre is
// down), sent, and queued again after a SIGKILL: query_sm and QUERYMESSAGE
// answer for each from the route log as they do for a message taken
// alone, and the same after the kill as before it.
TEST_F(SmppCrash, QueriesAnswerAlikeQueuedSentAndAfterAKill)
{
    Ledger ledger;
    const int centre_port = zorvtest::free_tcp_port();
    const int mgmt_port = zorvtest::free_tcp_port();
    Gateway g(2, centre_port,
              "CONNECTOR mgmt <\nPROTOCOL=QAP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                  std::to_string(mgmt_port) + "\nUSERS=users\n>\n");
    ASSERT_TRUE(g.start()) << g.output() << g.log();
    std::atomic<bool> stop{false};
    int fd = bound_client(g.port(), stop);
    ASSERT_GE(fd, 0);
    // one write: the first alone, then a window of eight
    auto submit = [&](uint32_t first, int n, const std::string &tag) {
        std::string bytes;
        for (int k = 0; k < n; k++)
            bytes += pdu(kSubmitSm, 0, first + (uint32_t)k,
                         zorvtest::smpp_message_body(0, "4711", "49100", 0, tag + std::to_string(k)));
        EXPECT_TRUE(send_all(fd, bytes));
        std::vector<std::string> ids;
        for (int k = 0; k < n; k++) {
            Pdu r;
            EXPECT_TRUE(read_pdu(fd, &r, 10s));
            EXPECT_EQ(r.id, kSubmitSm | kResp);
            EXPECT_EQ(r.seq, first + (uint32_t)k) << "answers in the order of the requests";
            EXPECT_EQ(r.status, 0u);
            ids.push_back(r.body.substr(0, r.body.find('\0')));
        }
        return ids;
    };
    std::vector<std::string> ids = submit(2, 1, "alone");
    for (const std::string &id : submit(3, 8, "window"))
        ids.push_back(id);
    uint32_t seq = 100;
    auto all = [&] { return statuses_of(fd, &seq, ids, mgmt_port); };
    struct Phase {
        const char *name;
        Status expected;
    };
    const Phase queued{"queued", {0, 1, "Message status: QUEUED"}};
    const Phase sent{"sent", {0, 1, "Message status: RELAYED"}};
    std::vector<Status> before = all();
    for (size_t i = 0; i < ids.size(); i++)
        EXPECT_EQ(before[i], queued.expected) << queued.name << " " << ids[i];

    g.crash();
    close(fd);
    ASSERT_TRUE(g.start()) << g.output() << g.log();
    fd = bound_client(g.port(), stop);
    ASSERT_GE(fd, 0);
    std::vector<Status> after_kill = all();
    for (size_t i = 0; i < ids.size(); i++)
        EXPECT_EQ(after_kill[i], before[i]) << "after the kill " << ids[i];

    // the centre comes up, and the daemon meets it as it starts
    close(fd);
    EXPECT_EQ(g.stop(), 0) << g.output();
    Centre centre(ledger, centre_port);
    ASSERT_EQ(centre.port(), centre_port);
    ASSERT_TRUE(g.start()) << g.output() << g.log();
    fd = bound_client(g.port(), stop);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> lk(ledger.lock);
            return ledger.centre_got.size() == ids.size();
        },
        30s));
    // the answers are read until every delivery's save is there
    std::vector<Status> now;
    auto all_sent = [&] {
        now = all();
        for (const Status &st : now)
            if (!(st == sent.expected))
                return false;
        return true;
    };
    EXPECT_TRUE(eventually(all_sent, 20s));
    for (size_t i = 0; i < ids.size(); i++)
        EXPECT_EQ(now[i], sent.expected) << sent.name << " " << ids[i];
    close(fd);
    EXPECT_EQ(g.stop(), 0) << g.output();
}

} // namespace
