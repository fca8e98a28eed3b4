/*
 * Plays the SMPP centre and the SMPP clients around a gateway that is killed, refreshed or stopped
 * in rounds, and then counts what was lost or doubled. run_crash_rounds sets the ledger's run
 * number, starts the gateway, lets client threads load it and ends it; meanwhile SmppCentre and
 * smpp_client_takes note each message and receipt under that run number. The counting functions
 * compare those run lists afterwards. Sessions and clients write the ledger under its lock, but
 * the counting functions other than SettleWatch read it without locking, so they belong after the
 * writers have finished.
 */
#include "crashcentre.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopbackclient.h"
#include "smppwire.h"
#include "testutil.h"

namespace zorvtest {

namespace {

// A response carries its request's id with the top bit set: submit_sm 0x04 is answered by
// 0x80000004.
constexpr uint32_t kBindTransmitter = 0x02, kBindReceiver = 0x01, kBindTransceiver = 0x09,
                   kSubmitSm = 0x04, kDeliverSm = 0x05, kUnbind = 0x06, kEnquireLink = 0x15,
                   kResp = 0x80000000;
constexpr unsigned kMessagePayload = 0x0424;

} // namespace

// Reads the NUL-terminated field at *at and moves *at behind the terminator: from 0 in "ab\0c" it
// yields "ab" and leaves *at at 3. Without a terminator it returns false and changes nothing. A
// null out skips the field.
bool take_cstring(const std::string &b, size_t *at, std::string *out)
{
    size_t end = b.find('\0', *at);
    if (end == std::string::npos)
        return false;
    if (out)
        *out = b.substr(*at, end - *at);
    *at = end + 1;
    return true;
}

// Walks the body with one cursor, checking the remaining length before each fixed part is read. On
// false, m may already hold the fields read so far.
bool parse_smpp_message(const std::string &b, SmppMessage *m)
{
    size_t at = 0;
    if (!take_cstring(b, &at)) // service_type
        return false;
    // Two single-byte fields, type and numbering plan, precede each address.
    at += 2;
    if (at > b.size() || !take_cstring(b, &at)) // source
        return false;
    at += 2;
    if (at > b.size() || !take_cstring(b, &at)) // destination
        return false;
    if (at + 3 > b.size())
        return false;
    m->esm_class = (unsigned char)b[at];
    at += 3;
    if (!take_cstring(b, &at) || !take_cstring(b, &at)) // schedule, validity
        return false;
    if (at + 5 > b.size())
        return false;
    // The last of these five bytes is the text length; the unsigned cast keeps lengths above 127
    // from turning negative.
    size_t len = (unsigned char)b[at + 4];
    at += 5;
    if (at + len > b.size())
        return false;
    m->text = b.substr(at, len);
    at += len;
    // Each optional parameter is a two-byte tag, a two-byte length, both high byte first, and the
    // value: 04 24 00 05 announces five bytes of tag 0x0424. Fewer than four bytes left over are
    // ignored.
    while (at + 4 <= b.size()) {
        unsigned tag = (unsigned)(unsigned char)b[at] << 8 | (unsigned char)b[at + 1];
        size_t l = (size_t)(unsigned char)b[at + 2] << 8 | (unsigned char)b[at + 3];
        if (at + 4 + l > b.size())
            return false;
        m->tlvs[tag] = b.substr(at + 4, l);
        at += 4 + l;
    }
    // Long texts travel in this parameter with an empty text field, so callers find the text in
    // one place either way.
    auto payload = m->tlvs.find(kMessagePayload);
    if (m->text.empty() && payload != m->tlvs.end())
        m->text = payload->second;
    return true;
}

std::string smpp_message_body(int esm_class, const std::string &src, const std::string &dst,
                              int registered_delivery, const std::string &text)
{
    // The field order has to match parse_smpp_message. The length is read back there from a single
    // byte, so text must stay within 255 bytes.
    return cs("") + u8(1) + u8(1) + cs(src) + u8(1) + u8(1) + cs(dst) + u8(esm_class) + u8(0) +
           u8(0) + cs("") + cs("") + u8(registered_delivery) + u8(0) + u8(0) + u8(0) +
           u8((int)text.size()) + text;
}

SmppCentre::SmppCentre(CrashLedger &ledger, int port, Options options)
    : ledger_(ledger), options_(std::move(options))
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    socklen_t len = sizeof a;
    // With port 0 the kernel picks one, which getsockname then reports. port_ is set only when all
    // three calls succeed.
    if (bind(fd_, (sockaddr *)&a, sizeof a) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, (sockaddr *)&a, &len) == 0)
        port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first because it is the thread that appends to sessions_; only then can
// the list be walked. The listening socket is closed last, when no thread polls it.
SmppCentre::~SmppCentre()
{
    stop_ = true;
    acceptor_.join();
    for (auto &t : sessions_)
        t.join();
    close(fd_);
}

void SmppCentre::accept_loop()
{
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The short timeout lets the loop notice stop_ within about 100 ms even when nobody
        // connects.
        if (poll(&p, 1, 100) <= 0)
            continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            // Counted before the thread exists, so that the decrement at the end of serve cannot
            // come first.
            open_++;
            sessions_.emplace_back([this, c] { serve(c); });
        }
    }
}

namespace {

// the body of the centre's receipt for its message id
std::string receipt_body(const std::string &id, const char *done)
{
    std::string text = "id:" + id + " sub:001 dlvrd:001 submit date:2612150000 done date:" + done +
                       " stat:DELIVRD err:000 text:";
    // Tag 0x001E repeats the id with its terminator, hence the length of size + 1: id "7" takes
    // two bytes.
    return smpp_message_body(0x04, "4910", "4711", 0, text) + u16(0x001E) +
           u16((unsigned)id.size() + 1) + cs(id) + u16(0x0427) + u16(1) + u8(2);
}

} // namespace

// Serves one connection until the peer goes away, a submit_sm is refused or the centre stops.
// Receipts the peer has not answered by then move to owed_, and the next bind on any connection
// sends them again.
void SmppCentre::serve(int fd)
{
    using namespace std::chrono_literals;
    std::map<uint32_t, Receipt> pending; // receipt's sequence -> its message
    // Raised before each use, so the first receipt of a session has sequence 2.
    uint32_t seq = 1;
    while (!stop_) {
        WirePdu p;
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 100) == 0)
            continue;
        if (!read_pdu(fd, &p, 5s))
            break;
        std::string answer;
        if (p.id == kBindTransceiver || p.id == kBindReceiver || p.id == kBindTransmitter) {
            answer = pdu(p.id | kResp, 0, p.seq, cs("centre"));
            std::vector<Receipt> again;
            {
                std::lock_guard<std::mutex> g(owed_lock_);
                // Swapping under the lock gives each owed receipt to exactly one binding session.
                again.swap(owed_);
            }
            {
                std::lock_guard<std::mutex> g(ledger_.lock);
                ledger_.receipts_again += (int)again.size();
                for (const Receipt &r : again)
                    ledger_.receipted_again.insert(r.key);
            }
            for (const Receipt &r : again) {
                pending[++seq] = r;
                answer += pdu(kDeliverSm, 0, seq, receipt_body(r.id, kReceiptAgainDone));
            }
        } else if (p.id == kEnquireLink || p.id == kUnbind) {
            answer = pdu(p.id | kResp, 0, p.seq, "");
        } else if (p.id == kSubmitSm) {
            SmppMessage m;
            std::string key;
            if (parse_smpp_message(p.body, &m))
                key = options_.key ? options_.key(m.text) : m.text;
            // Ends the session without an answer, so the message is neither acknowledged nor
            // entered in centre_got.
            if (key.empty()) {
                std::lock_guard<std::mutex> g(ledger_.lock);
                ledger_.errors.push_back("centre: a submit_sm unreadable or not as sent: " +
                                         m.text.substr(0, 80));
                break;
            }
            std::string id = std::to_string(next_id_++);
            if (options_.pause.count() > 0)
                std::this_thread::sleep_for(options_.pause);
            {
                // Noted before the answer is sent. A message whose answer is lost in a kill is
                // therefore on record, and a copy sent in a later run appears as a second entry
                // under the same key.
                std::lock_guard<std::mutex> g(ledger_.lock);
                ledger_.centre_got[key].push_back(ledger_.run);
                ledger_.centre_id_text[id] = key;
            }
            answer = pdu(kSubmitSm | kResp, 0, p.seq, cs(id));
            if (options_.receipts) {
                // The receipt goes out in the same write as the submit_sm answer, directly behind
                // it.
                pending[++seq] = {key, id};
                answer += pdu(kDeliverSm, 0, seq, receipt_body(id, kReceiptDone));
            }
        } else if (p.id == (kDeliverSm | kResp)) {
            auto it = pending.find(p.seq);
            // Only a positive answer counts as taken. A refused receipt is still dropped from
            // pending and so is not sent again.
            if (it != pending.end() && p.status == 0) {
                std::lock_guard<std::mutex> g(ledger_.lock);
                ledger_.receipts_taken[it->second.key]++;
            }
            if (it != pending.end())
                pending.erase(it);
            continue;
        } else if (p.id & kResp) {
            continue;
        } else {
            // A request of an unknown kind gets a generic_nack with status 3, invalid command id,
            // and the session goes on.
            answer = pdu(0x80000000, 3, p.seq, "");
        }
        if (!send_all(fd, answer))
            break;
    }
    close(fd);
    {
        std::lock_guard<std::mutex> g(owed_lock_);
        for (auto &[seq_of, r] : pending)
            owed_.push_back(r);
    }
    // Lowered last, when owed_ already holds this session's receipts and its ledger entries are
    // written.
    open_--;
}

// Retries up to 100 times with 50 ms between attempts, which covers a gateway that is still
// starting. The caller owns the returned descriptor; -1 means that stop was set or the attempts
// ran out. The bind uses sequence number 1.
int smpp_bound_client(int port, const std::string &user, const std::string &password,
                      const std::atomic<bool> &stop, uint32_t bind)
{
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 100 && !stop; attempt++) {
        int fd = socket_to(port);
        if (fd >= 0) {
            std::string body = cs(user) + cs(password) + cs("") + u8(0x34) + u8(0) + u8(0) + cs("");
            WirePdu r;
            if (send_all(fd, pdu(bind, 0, 1, body)) && read_pdu(fd, &r, 10s) &&
                r.id == (bind | kResp) && r.status == 0)
                return fd;
            close(fd);
        }
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

// Handles one PDU for a client and returns whether its session should go on. Requests other than
// deliver_sm, enquire_link and unbind end it, while responses pass without action.
bool smpp_client_takes(int fd, const WirePdu &p, CrashLedger &ledger)
{
    if (p.id == kDeliverSm) {
        SmppMessage m;
        std::string id;
        // The mask keeps the message type bits: 0x04 and 0x44 both count as receipts, 0x00 does
        // not.
        if (parse_smpp_message(p.body, &m) && (m.esm_class & 0x3c) == 0x04) {
            auto t = m.tlvs.find(0x001E);
            if (t != m.tlvs.end())
                id = t->second.substr(0, t->second.find('\0'));
        }
        std::lock_guard<std::mutex> g(ledger.lock);
        if (id.empty()) {
            ledger.errors.push_back("a client got a deliver_sm that is no receipt");
            return false;
        }
        // Answered before it is noted, so a receipt whose answer could not be sent is not counted
        // as given to the client.
        if (!send_all(fd, pdu(kDeliverSm | kResp, 0, p.seq, cs(""))))
            return false;
        ledger.client_receipts[id].push_back(ledger.run);
        // made from the centre's first receipt or from one it sent again:
        // the done date's minutes tell
        size_t at = m.text.find("done date:");
        // "done date:" is 10 characters long and the date after it has 10 digits, YYMMDDhhmm, so
        // positions 8 and 9 are the minutes. A text without a full date counts as made from the
        // first receipt.
        std::string done = at == std::string::npos ? "" : m.text.substr(at + 10, 10);
        const std::string again = kReceiptAgainDone;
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

// Setting the variable repeats the random choices of an earlier run; text that is no number gives
// seed 0.
unsigned crash_seed()
{
    const char *given = getenv("ZORV_CRASH_SEED");
    return given ? (unsigned)strtoul(given, nullptr, 10) : std::random_device{}();
}

namespace {

int env_count(const char *name, int fallback)
{
    const char *given = getenv(name);
    // Unset, unreadable, zero and negative values all end in the fallback, so a count cannot be
    // switched off with 0.
    const int n = given ? atoi(given) : 0;
    return n > 0 ? n : fallback;
}

} // namespace

int crash_rounds(int fallback)
{
    return env_count("ZORV_CRASH_ROUNDS", fallback);
}

// Kills come first, then refreshes, then stops. With 10 rounds and both counts at 1, rounds 0 to 7
// are killed, 8 is refreshed and 9 is stopped. Stops take precedence when rounds are scarce: a
// single round is a stop, and no refresh happens.
RoundEnd round_end(int round, int rounds)
{
    const int stops = std::min(env_count("ZORV_CRASH_STOPS", 1), rounds);
    const int refreshes = std::min(env_count("ZORV_CRASH_REFRESHES", 1), rounds - stops);
    if (round >= rounds - stops)
        return RoundEnd::Stop;
    return round >= rounds - stops - refreshes ? RoundEnd::Refresh : RoundEnd::Kill;
}

// Allows a minute for each round that ends in a stop and at least one minute in total: three stops
// give 180 seconds.
std::chrono::seconds settle_bound(int rounds)
{
    int stops = 0;
    for (int round = 0; round < rounds; round++)
        stops += round_end(round, rounds) == RoundEnd::Stop;
    return std::chrono::seconds(60) * std::max(stops, 1);
}

bool run_crash_rounds(Gateway &g, CrashLedger &ledger, const SmppCentre &centre, std::mt19937 &rnd,
                      int rounds, int threads,
                      const std::function<void(int who, int round, const std::atomic<bool> &stop)> &load)
{
    using namespace std::chrono_literals;
    for (int round = 0; round < rounds; round++) {
        // the daemon hands the centre what the last kill left queued before
        // it reports itself started: that belongs to this run already
        {
            std::lock_guard<std::mutex> lk(ledger.lock);
            ledger.run = round;
        }
        // After a refresh the gateway may still be running, and then it is not started again.
        if (!g.running() && !g.start()) {
            ADD_FAILURE() << "round " << round << ": no start\n" << g.output() << g.log("general");
            return false;
        }
        // Drawn from the caller's generator, so the same seed gives the same sequence of run
        // lengths.
        const int end_after = std::uniform_int_distribution<int>(50, 600)(rnd);
        std::atomic<bool> stop{false};
        std::vector<std::thread> loads;
        // The threads hold a reference to this round's stop flag, so they must be joined before
        // the iteration ends.
        for (int who = 0; who < threads; who++)
            loads.emplace_back(load, who, round, std::cref(stop));
        std::this_thread::sleep_for(std::chrono::milliseconds(end_after));
        int refreshed = 0;
        switch (round_end(round, rounds)) {
        case RoundEnd::Kill:
            g.crash();
            break;
        case RoundEnd::Refresh:
            refreshed = g.refresh();
            break;
        case RoundEnd::Stop:
            EXPECT_EQ(g.stop(), 0) << g.output();
            break;
        }
        // Set only after the gateway was ended, so that the end strikes while clients are still
        // sending.
        stop = true;
        for (auto &t : loads)
            t.join();
        // Checked after the joins: returning earlier would destroy joinable threads, which
        // terminates the program.
        if (refreshed != 0) {
            ADD_FAILURE() << "round " << round << ": the refresh failed (" << refreshed << ")";
            return false;
        }
        // and the centre has read all the dead daemon wrote
        if (!g.running() && !eventually([&] { return centre.sessions() == 0; }, 20s)) {
            ADD_FAILURE() << "round " << round << ": the centre's sessions stay open";
            return false;
        }
    }
    return true;
}

// Counts messages and receipts that an orderly end of the given round left half done. named is
// shared between checks, so at most five failures are printed across all calls using the same
// counter, while the return value counts every case.
int unsettled_by_orderly_end(const CrashLedger &ledger, int round, int *named)
{
    int broken = 0;
    // A key is one character followed by its round number, so atoi from the second character on
    // gives 12 for "m12-5".
    for (const auto &[key, runs] : ledger.centre_got)
        if (atoi(key.c_str() + 1) == round && !ledger.accepted.count(key)) {
            broken++;
            if ((*named)++ < 5)
                ADD_FAILURE() << "message " << key.substr(0, 80) << " of the orderly end of round "
                              << round << " reached the centre, never answered to its client";
        }
    for (const auto &[id, runs] : ledger.client_receipts) {
        // Run lists grow in time order. For round 4, {4, 5} counts once; {4, 4} does not, being a
        // repeat within the run.
        auto in = std::find(runs.begin(), runs.end(), round);
        if (in != runs.end() && std::find_if(in, runs.end(), [&](int r) { return r > round; }) !=
                                    runs.end()) {
            broken++;
            if ((*named)++ < 5)
                ADD_FAILURE() << "receipt of " << id << " given in round " << round
                              << " and again after its orderly end";
        }
    }
    return broken;
}

// Compares each entry with the one before it, so every extra copy counts: {2, 2, 3} gives 1 and
// {2, 2, 2} gives 2.
int twice_in_a_run(const std::map<std::string, std::vector<int>> &seen, const char *what,
                   int *named)
{
    int twice = 0;
    for (const auto &[key, runs] : seen)
        for (size_t i = 1; i < runs.size(); i++)
            if (runs[i] <= runs[i - 1]) {
                twice++;
                if ((*named)++ < 5)
                    ADD_FAILURE() << what << " " << key.substr(0, 80) << " twice in run " << runs[i];
            }
    return twice;
}

int lost_on_the_way(const CrashLedger &ledger)
{
    int lost = 0;
    // lost is raised for each missing message, but only the first five are printed.
    for (const auto &[key, id] : ledger.accepted)
        if (!ledger.centre_got.count(key) && lost++ < 5)
            ADD_FAILURE() << "accepted " << key.substr(0, 80) << " as " << id
                          << ", never at the centre";
    return lost;
}

// Meant to be polled: true once every accepted message is at the centre and each receipt taken
// from the centre has reached the client.
bool SettleWatch::operator()()
{
    std::lock_guard<std::mutex> g(ledger_.lock);
    auto missing = [&](const std::string &key, const std::string &id) {
        return !ledger_.centre_got.count(key) ||
               (ledger_.receipts_taken.count(key) && !ledger_.client_receipts.count(id));
    };
    // Starts at the key that was missing last time, so repeated polls do not walk the settled
    // beginning of a long list again.
    for (auto it = ledger_.accepted.lower_bound(resume_at_); it != ledger_.accepted.end(); ++it)
        if (missing(it->first, it->second)) {
            resume_at_ = it->first;
            return false;
        }
    // A receipt taken since the earlier polls can make a key before resume_at_ unsettled again, so
    // success needs a full pass under the same lock.
    for (const auto &[key, id] : ledger_.accepted)
        if (missing(key, id)) {
            resume_at_ = key;
            return false;
        }
    return true;
}

int again_after_refresh(const CrashLedger &ledger, int rounds, int *named)
{
    int again = 0;
    // With 10 rounds and one refresh in round 8, {8, 9} counts and {7, 8} does not. Entries from
    // runs after the last round have no round end and are left out as a predecessor.
    for (const auto &[key, runs] : ledger.centre_got)
        for (size_t i = 1; i < runs.size(); i++)
            if (runs[i] > runs[i - 1] && runs[i - 1] < rounds &&
                round_end(runs[i - 1], rounds) == RoundEnd::Refresh) {
                again++;
                if ((*named)++ < 5)
                    ADD_FAILURE() << "message " << key.substr(0, 80) << " at the centre in run "
                                  << runs[i - 1] << " and again after its refresh";
            }
    return again;
}

// Sums up the ledger in one line and sorts repeated deliveries by how the run of the earlier copy
// ended. It reports no failures itself.
std::string tally_by_cause(const CrashLedger &ledger, int rounds)
{
    auto killed = [&](int run) {
        return run < rounds && round_end(run, rounds) == RoundEnd::Kill;
    };
    // copies: after the end of a killed run, a refreshed one or a stopped
    // one, within a run
    struct Twice {
        int kill = 0, refresh = 0, stop = 0, same = 0, items = 0;
        int kill_also = 0; // those after a kill for which also(key) holds
    };
    auto copies = [&](const std::map<std::string, std::vector<int>> &seen,
                      const std::function<bool(const std::string &)> &also) {
        Twice t;
        for (const auto &[key, runs] : seen) {
            // items counts keys, the other fields count neighbouring pairs: {3, 3, 5}, with run 3
            // killed, gives items 1, same 1 and kill 1.
            t.items += runs.size() > 1;
            for (size_t i = 1; i < runs.size(); i++) {
                const int before = runs[i - 1];
                if (runs[i] <= before) {
                    t.same++;
                } else if (killed(before)) {
                    t.kill++;
                    t.kill_also += also(key);
                } else if (before < rounds &&
                           round_end(before, rounds) == RoundEnd::Refresh) {
                    t.refresh++;
                } else {
                    // Also takes copies whose earlier run lies at or beyond rounds, since those
                    // have no kill or refresh to blame.
                    t.stop++;
                }
            }
        }
        return t;
    };
    int lost = 0, stored_unanswered_kill = 0, stored_unanswered_orderly = 0;
    int receipts_lost = 0, receipts_taken = 0;
    for (const auto &[key, id] : ledger.accepted) {
        lost += !ledger.centre_got.count(key);
        if (ledger.receipts_taken.count(key)) {
            receipts_taken++;
            // Only receipts the gateway acknowledged to the centre can be lost; those still
            // unacknowledged do not count.
            receipts_lost += !ledger.client_receipts.count(id);
        }
    }
    // Sorted by the round in the key, in which the message was made, and not by the run that
    // delivered it.
    for (const auto &[key, runs] : ledger.centre_got)
        if (!ledger.accepted.count(key))
            (killed(atoi(key.c_str() + 1)) ? stored_unanswered_kill : stored_unanswered_orderly)++;
    int orderly_unanswered = 0, kill_unanswered = 0;
    for (const auto &[run, n] : ledger.unanswered_in)
        (killed(run) ? kill_unanswered : orderly_unanswered) += n;
    // The extra condition matters for receipts alone, so messages pass one that never holds.
    const Twice m = copies(ledger.centre_got, [](const std::string &) { return false; });
    // a report made from the centre's first receipt and one from the
    // receipt it sent again
    int second_reports = 0;
    for (const std::string &id : ledger.reported_again)
        second_reports += ledger.reported_first.count(id) > 0;
    // a report given again after a kill: its client's answer was taken, or
    // (a second report) one copy was made from the receipt the centre sent
    // again; where the report does not tell which receipt made it (UCP),
    // those whose receipt the centre sent again may be either
    std::map<std::string, std::string> key_of; // id -> key
    // Client receipts are listed by id but receipted_again by key, so the accepted pairs are
    // turned round to link them.
    for (const auto &[key, id] : ledger.accepted)
        key_of[id] = key;
    const Twice r = copies(ledger.client_receipts, [&](const std::string &id) {
        auto k = key_of.find(id);
        return k != key_of.end() && ledger.receipted_again.count(k->second) > 0;
    });
    std::string out;
    auto add = [&](const std::string &name, long n) {
        // No comma is written at the start or directly behind an opening bracket.
        out += (out.empty() || out.back() == '[' ? "" : ", ") + name + " " + std::to_string(n);
    };
    out = "messages [";
    add("accepted", (long)ledger.accepted.size());
    add("lost", lost);
    add("unanswered by a kill", kill_unanswered);
    add("of those stored and delivered", stored_unanswered_kill);
    add("unanswered by an orderly end", orderly_unanswered);
    add("stored by an orderly end and never answered", stored_unanswered_orderly);
    add("twice at the centre", m.items);
    add("again after a kill", m.kill);
    add("again after a refresh", m.refresh);
    add("again after a stop", m.stop);
    add("twice in one run", m.same);
    out += "] receipts [";
    add("taken from the centre", receipts_taken);
    add("given to clients", (long)ledger.client_receipts.size());
    add("lost", receipts_lost);
    add("given twice", r.items);
    add("again after a kill", r.kill);
    add("of those with the receipt sent again", r.kill_also);
    add("again after a refresh", r.refresh);
    add("again after a stop", r.stop);
    add("twice in one run", r.same);
    add("sent again by the centre", ledger.receipts_again);
    add("reported from those", (long)ledger.reported_again.size());
    add("second reports", second_reports);
    out += "]";
    return out;
}

} // namespace zorvtest
