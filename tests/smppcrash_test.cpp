// The built daemon relaying SMPP under load while it is killed with SIGKILL
// and started again on the same stores: four clients bound to an INCOMING
// connector submit messages asking for receipts; an OUTGOING connector
// hands them to a centre of the test's own, which answers each and sends a
// receipt for it. Across the kills no message the daemon answered 0 is
// lost on its way to the centre, no receipt the daemon answered 0 is lost
// on its way back to the client, and a message or receipt comes twice
// only when a kill fell between its storing and its answer; never across
// an orderly end (a refresh or a stop), which answers what it stored and
// takes the answers to the receipts it wrote. A stop also ends a session
// whose client never closes, and the throttle's waits of a client's
// sessions: none answers a message 0 more than 0.5 s after the close of the
// INCOMING sessions. A receipt the centre sends again, its answer
// taken by a kill, makes no second report; on the LevelDB stores and on
// the hash files.
//
// Clients and centre are raw sockets on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crashcentre.h"
#include "gateway.h"
#include "logtest.h"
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
using Pdu = zorvtest::WirePdu;

namespace {

const std::string kSecret = "a-s3cret";

constexpr uint32_t kBindReceiver = 0x01, kBindTransmitter = 0x02, kBindTransceiver = 0x09,
                   kSubmitSm = 0x04, kDeliverSm = 0x05, kResp = 0x80000000;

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

int bound_client(int port, const std::atomic<bool> &stop, uint32_t bind = kBindTransceiver)
{
    return zorvtest::smpp_bound_client(port, "alice", kSecret, stop, bind);
}

bool handle_request(int fd, const Pdu &p, Ledger &ledger)
{
    return zorvtest::smpp_client_takes(fd, p, ledger);
}

constexpr int kClients = 4;
constexpr int kRounds = 20;
constexpr int kPerClientAndRound = 12;
constexpr int kWindow = 4;
// A round that ends in order: each client submits until its session closes
// (at most this many, a window at each pause: for longer than the stop's
// wait for the OUTGOING side), so that the end falls amid its requests, and
// takes its receipts on a receiver session of their own, each answered a
// while after it came (a slow client, well within the response time-out
// and the 5 s a closing session waits for answers), also once the daemon
// has closed its side. With a window of one receipt per session, the
// receivers always hold one: the stop's wait for what is outstanding runs
// out, and the end falls while each waits for its answer.
constexpr int kPerClientInOrderlyEnd = 400;
constexpr auto kOrderlyEndPace = 60ms;
constexpr auto kReceiptAnswerAfter = 2s;

// the rounds of a run: kRounds, or ZORV_CRASH_ROUNDS for a longer one
int rounds()
{
    static const int n = zorvtest::crash_rounds(kRounds);
    return n;
}

// takes and answers receipts on fd until stop is set or the daemon is gone
void take_receipts(int fd, const std::atomic<bool> &stop, Ledger &ledger)
{
    while (!stop) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 50) == 0)
            continue;
        Pdu p;
        if (!read_pdu(fd, &p, 5s) || !handle_request(fd, p, ledger))
            break;
    }
}

// takes receipts on fd as take_receipts, each answered kReceiptAnswerAfter
// after it came; every one that came is answered before it returns
void take_receipts_slowly(int fd, const std::atomic<bool> &stop, Ledger &ledger)
{
    using Clock = std::chrono::steady_clock;
    std::deque<std::pair<Clock::time_point, Pdu>> due;
    bool open = true;
    while ((open && !stop) || !due.empty()) {
        while (!due.empty() && due.front().first <= Clock::now()) {
            if (!handle_request(fd, due.front().second, ledger))
                return;
            due.pop_front();
        }
        if (!open || stop) {
            if (!due.empty())
                std::this_thread::sleep_until(due.front().first);
            continue;
        }
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 50) == 0)
            continue;
        Pdu p;
        if (!read_pdu(fd, &p, 5s))
            open = false;
        else if (p.id == kDeliverSm)
            due.emplace_back(Clock::now() + kReceiptAnswerAfter, p);
        else if (!handle_request(fd, p, ledger))
            open = false;
    }
}

void note_unanswered(Ledger &ledger, int n)
{
    std::lock_guard<std::mutex> g(ledger.lock);
    ledger.unanswered += n;
    ledger.unanswered_in[ledger.run] += n;
}

// One client: kPerClientAndRound submissions asking for receipts (more in
// a round that ends in order), written kWindow at a time in one write (so
// that the daemon reads several in one go), each window's answers awaited
// before the next, then taking receipts until stop is set or the daemon is
// gone.
void client(int port, int who, int round, const std::atomic<bool> &stop, Ledger &ledger)
{
    const bool orderly = zorvtest::orderly_end(round, rounds());
    std::thread receiver;
    if (orderly)
        receiver = std::thread([&] {
            int fd = bound_client(port, stop, kBindReceiver);
            if (fd >= 0) {
                take_receipts_slowly(fd, stop, ledger);
                close(fd);
            }
        });
    int fd = bound_client(port, stop, orderly ? kBindTransmitter : kBindTransceiver);
    const int n = orderly ? kPerClientInOrderlyEnd : kPerClientAndRound;
    uint32_t seq = 1;
    bool alive = fd >= 0;
    for (int i = 0; i < n && !stop && alive; i += kWindow) {
        std::map<uint32_t, std::string> waiting; // sequence -> text
        std::string bytes;
        for (int k = i; k < i + kWindow && k < n; k++) {
            std::string text = "r" + std::to_string(round) + "c" + std::to_string(who) + "m" +
                               std::to_string(k);
            uint32_t mine = ++seq;
            waiting[mine] = text;
            bytes += pdu(kSubmitSm, 0, mine,
                         zorvtest::smpp_message_body(0, "4711", "4910" + std::to_string(who), 1, text));
        }
        if (orderly)
            std::this_thread::sleep_for(kOrderlyEndPace);
        if (!send_all(fd, bytes)) {
            note_unanswered(ledger, (int)waiting.size());
            break;
        }
        while (!waiting.empty()) {
            Pdu p;
            if (!read_pdu(fd, &p, 10s)) {
                note_unanswered(ledger, (int)waiting.size());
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
                note_unanswered(ledger, (int)waiting.size());
                alive = false;
                break;
            }
        }
    }
    if (alive)
        take_receipts(fd, stop, ledger);
    if (fd >= 0)
        close(fd);
    if (receiver.joinable())
        receiver.join();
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

// 20 rounds on one set of stores (ZORV_CRASH_ROUNDS), each ended by SIGKILL
// at a random moment (the last but one by a refresh, the last by an
// orderly stop, or the last ZORV_CRASH_STOPS by stops and the
// ZORV_CRASH_REFRESHES before them by refreshes); then a
// client takes the receipts still queued while the centre takes the
// messages still queued. The centre sends again the receipts whose
// answers the kills took: none of them makes a second report.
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
        g, ledger, centre, rnd, rounds(), kClients,
        [&](int who, int round, const std::atomic<bool> &stop) {
            client(g.port(), who, round, stop, ledger);
        }));
    {
        std::lock_guard<std::mutex> lk(ledger.lock);
        ledger.run = rounds();
    }
    ASSERT_TRUE(g.start()) << g.output() << g.log();
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        while (!stop) {
            int fd = bound_client(g.port(), stop);
            if (fd < 0)
                return;
            take_receipts(fd, stop, ledger);
            close(fd);
        }
    });
    EXPECT_TRUE(
        eventually(zorvtest::SettleWatch(ledger), zorvtest::settle_bound(rounds())));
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
    // an orderly end answers what it stored and takes the answers to the
    // receipts it wrote
    int unsettled = 0, kills = 0;
    for (int round = 0; round < rounds(); round++)
        if (zorvtest::orderly_end(round, rounds()))
            unsettled += zorvtest::unsettled_by_orderly_end(ledger, round, &named);
        else
            kills++;
    EXPECT_EQ(lost, 0) << "of " << ledger.accepted.size();
    EXPECT_EQ(unreceipted, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(second_reports, 0) << "of " << ledger.receipts_again << " receipts sent again";
    EXPECT_EQ(unsettled, 0);
    EXPECT_EQ(zorvtest::again_after_refresh(ledger, rounds(), &named), 0);
    EXPECT_EQ(shared_ids, 0) << "ids given to two submissions";
    // a message nobody saw accepted is one whose answer a kill took
    EXPECT_LE(strangers, ledger.unanswered);
    EXPECT_LE(unknown_receipts, ledger.unanswered);
    // the kills fell amid the traffic: messages and receipts were still
    // queued when the daemon died
    if (kills > 0) {
        EXPECT_GT(receipts_carried, 0);
    }
    std::cout << stores.name << " (seed " << seed << "): " << ledger.accepted.size()
              << " accepted, " << ledger.unanswered << " answers lost in kills (" << strangers
              << " of them at the centre), " << carried
              << " at the centre only after a restart, " << repeated << " twice there, "
              << receipts_carried << " receipts given after a restart, " << ledger.receipts_again
              << " receipts sent again by the centre (" << ledger.reported_again.size()
              << " reported from those), " << second_reports << " second reports\n"
              << stores.name << " by cause over " << rounds() << " rounds (" << kills
              << " kills): " << zorvtest::tally_by_cause(ledger, rounds()) << "\n";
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

// An orderly stop while a client holds its session open, answers nothing
// (a receipt waits for its answer) and never closes: the session waits
// for it no longer than its time, the stop ends, and the client sees the
// end of the stream behind the answer to its message, not a reset.
TEST_F(SmppCrash, OrderlyStopEndsASessionWhosePeerNeverCloses)
{
    Ledger ledger;
    Centre centre(ledger);
    ASSERT_GT(centre.port(), 0);
    Gateway g(3, centre.port(), "");
    ASSERT_TRUE(g.start()) << g.output() << g.log();
    std::atomic<bool> stop{false};
    int fd = bound_client(g.port(), stop);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, pdu(kSubmitSm, 0, 2,
                                 zorvtest::smpp_message_body(0, "4711", "49100", 1, "held"))));
    Pdu p;
    ASSERT_TRUE(read_pdu(fd, &p, 10s));
    EXPECT_EQ(p.id, kSubmitSm | kResp);
    EXPECT_EQ(p.status, 0u);
    ASSERT_TRUE(read_pdu(fd, &p, 10s));
    EXPECT_EQ(p.id, kDeliverSm) << "the receipt";
    EXPECT_EQ(g.stop(), 0) << g.output();
    char c;
    EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), 0) << strerror(errno);
    close(fd);
}

// when a line of the daemon's log was written (its leading local date and
// time); none for a line without one
std::optional<std::chrono::system_clock::time_point> written_at(const std::string &line)
{
    std::tm t{};
    int micros = 0;
    if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
               &t.tm_min, &t.tm_sec, &micros) != 7)
        return std::nullopt;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&t)) + std::chrono::microseconds(micros);
}

// A stop while clients of a throttled account submit and take receipts,
// the centre answering at once: their sessions go on taking messages while
// the OUTGOING side waits for what is owed (the receipts' answers among it,
// 5 s at most), then the close of the INCOMING sessions ends the throttle's
// waits at once: each answers the request in hand and takes no new one. Two sessions at one message per two seconds: one sleeps in the
// account's throttle and the other waits for it, so without that a message
// was answered 0 two seconds and more after the close.
TEST_F(SmppCrash, StopEndsTheThrottlesWaitsWithTheIncomingClose)
{
    Ledger ledger;
    Centre centre(ledger);
    ASSERT_GT(centre.port(), 0);
    Gateway g(4, centre.port(), "LOGLEVEL=DEBUG\nCONNECTOR_LOGLEVEL=DEBUG\n");
    ASSERT_TRUE(zorvtest::write_file(g.dir().file("users"), "alice " + kSecret + " THROUGHPUT=0\n"));
    ASSERT_TRUE(g.start()) << g.output() << g.log();
    using Wall = std::chrono::system_clock;
    constexpr int kSessions = 2;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<Wall::time_point> accepted;
    std::atomic<int> started{0};
    std::vector<std::thread> clients;
    for (int who = 0; who < kSessions; who++)
        clients.emplace_back([&, who] {
            int fd = bound_client(g.port(), stop);
            if (fd < 0)
                return;
            // one submission at a time, until the session ends
            bool first = true;
            for (uint32_t seq = 2;; seq++) {
                const std::string text = "t" + std::to_string(who) + "m" + std::to_string(seq);
                if (!send_all(fd, pdu(kSubmitSm, 0, seq,
                                      zorvtest::smpp_message_body(0, "4711", "49100", 1, text))))
                    break;
                Pdu p;
                bool open = true;
                while ((open = read_pdu(fd, &p, 10s)) && !(p.id == (kSubmitSm | kResp) && p.seq == seq))
                    if (!(open = handle_request(fd, p, ledger)))
                        break;
                if (!open)
                    break;
                if (p.status == 0) {
                    std::lock_guard<std::mutex> hold(lock);
                    accepted.push_back(Wall::now());
                }
                if (first)
                    started++;
                first = false;
            }
            close(fd);
        });
    // every session has passed the throttle once: from now on one waits in
    // it and the other for it
    EXPECT_TRUE(eventually([&] { return started == kSessions; }, 30s));
    EXPECT_EQ(g.stop(), 0) << g.output();
    stop = true;
    for (std::thread &t : clients)
        t.join();
    std::optional<Wall::time_point> incoming_close;
    const std::string logs = g.all_logs();
    for (const std::string &l : zorvtest::split_lines(logs))
        if (l.find("connectorchild_closeall1: enter (IN,") != std::string::npos) {
            incoming_close = written_at(l);
            break;
        }
    ASSERT_TRUE(incoming_close.has_value()) << "no close of the INCOMING sessions in the log";
    EXPECT_NE(logs.find("closing, its wait ends after"), std::string::npos)
        << "no throttle's wait was ended by the close";
    for (const Wall::time_point &at : accepted)
        EXPECT_LE(std::chrono::duration<double>(at - *incoming_close).count(), 0.5)
            << "a submission answered 0 that long after the close of the INCOMING sessions";
}

} // namespace
