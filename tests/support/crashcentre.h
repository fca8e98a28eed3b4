// What the tests that kill the built daemon under load (SIGKILL, then a
// start on the same stores) share: an SMPP centre of their own that its
// OUTGOING connector hands the messages to, the ledger of what clients and
// centre saw over all runs, the rounds of load each ended by a kill at a
// random moment, and the checks that nothing accepted was lost and that
// nothing came twice within one run.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway.h"
#include "smppwire.h"

namespace zorvtest {

// The fields of a submit_sm or deliver_sm body that the tests look at;
// text is the short_message, or the message_payload when the
// short_message is empty.
struct SmppMessage {
    int esm_class = 0;
    std::string text;
    std::map<unsigned, std::string> tlvs;
};

// the C-octet string at *at of b (into out when given); *at moves past it
bool take_cstring(const std::string &b, size_t *at, std::string *out = nullptr);
bool parse_smpp_message(const std::string &body, SmppMessage *m);
// a submit_sm or deliver_sm body of a 1-octet-length short_message
std::string smpp_message_body(int esm_class, const std::string &src, const std::string &dst,
                              int registered_delivery, const std::string &text);

// What clients and centre saw over all runs of one daemon. A message is
// known by its key: its text, unless the centre is told another.
struct CrashLedger {
    std::mutex lock;
    int run = 0;
    std::map<std::string, std::string> accepted; // key -> id the daemon answered it with
    std::map<std::string, int> accepted_in;      // id -> the run that accepted it
    std::map<std::string, int> answered_ids;     // id -> submissions answered with it
    std::map<int, int> refused;                  // status -> count
    int unanswered = 0;                          // submissions whose answer a kill took
    std::map<int, int> unanswered_in;            // run -> those of that run
    std::map<std::string, std::vector<int>> centre_got;      // key -> runs it reached the centre in
    std::map<std::string, std::string> centre_id_text;       // centre's id -> key
    std::map<std::string, int> receipts_taken;               // key -> receipts answered 0 to the centre
    std::map<std::string, std::vector<int>> client_receipts; // id -> runs a client got its receipt in
    int receipts_again = 0; // receipts the centre sent again, their answer taken by a kill
    std::set<std::string> receipted_again; // keys of the messages of those
    // ids of the messages a client got a report for, made from the
    // centre's first receipt or from one it sent again
    std::set<std::string> reported_first, reported_again;
    std::vector<std::string> errors;
};

// The centre: every connection the OUTGOING connector makes is served by a
// thread of its own until the daemon is gone. Each submit_sm is answered
// (after a pause, when one is set) with an id of the centre's; with
// receipts, a receipt for it follows at once. A receipt whose answer did
// not come before its session ended is sent again on the next session,
// after the bind, with the done date kReceiptAgainDone.
class SmppCentre {
public:
    struct Options {
        bool receipts = true;
        // a centre slower than the clients, so that messages wait queued
        std::chrono::microseconds pause{0};
        // a message's key from its text; "" for a text that is not as a
        // client sent it (an error in the ledger). None: the text itself.
        std::function<std::string(const std::string &)> key;
    };
    // on port, or on a port of its own with 0
    explicit SmppCentre(CrashLedger &ledger, int port = 0) : SmppCentre(ledger, port, Options{}) {}
    SmppCentre(CrashLedger &ledger, int port, Options options);
    ~SmppCentre();
    SmppCentre(const SmppCentre &) = delete;
    SmppCentre &operator=(const SmppCentre &) = delete;
    int port() const { return port_; }
    // connections open now
    int sessions() const { return open_; }

private:
    struct Receipt {
        std::string key, id;
    };
    void accept_loop();
    void serve(int fd);

    CrashLedger &ledger_;
    Options options_;
    int fd_ = -1, port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<unsigned long> next_id_{100000};
    std::thread acceptor_;
    std::vector<std::thread> sessions_;
    std::mutex owed_lock_;
    std::vector<Receipt> owed_; // receipts to send again
};

// The done dates of the centre's receipts (YYMMDDhhmm): the first, and the
// one sent again; a report made from a receipt carries its done date.
constexpr const char *kReceiptDone = "2612150001";
constexpr const char *kReceiptAgainDone = "2612150002";

// An SMPP client's session bound as user (bind_transceiver, or the bind
// operation given); -1 when no bind succeeded within a few seconds or stop
// was set.
int smpp_bound_client(int port, const std::string &user, const std::string &password,
                      const std::atomic<bool> &stop, uint32_t bind = 0x09);

// What the daemon sends an SMPP client that is not the answer it awaits: a
// receipt is noted (client_receipts, by its receipted_message_id; in
// reported_first or reported_again by its done date) and answered 0, an enquire_link and an unbind answered. False when the
// session must end.
bool smpp_client_takes(int fd, const WirePdu &p, CrashLedger &ledger);

// the seed of a run's random choices: ZORV_CRASH_SEED when set, else a
// fresh one
unsigned crash_seed();

// A test's number of rounds: ZORV_CRASH_ROUNDS when set (a longer run by
// hand), else fallback.
int crash_rounds(int fallback);

// How run_crash_rounds ends a round: by SIGKILL at a random moment, or in
// order: by a refresh (`zorvd --refresh`; the daemon runs on into the next
// round) or by SIGTERM (whose exit status must be 0).
enum class RoundEnd { Kill, Refresh, Stop };
// the last round ends by a stop (the last ZORV_CRASH_STOPS rounds when it
// is set), the one before by a refresh (the ZORV_CRASH_REFRESHES before
// the stops when it is set), every other by a kill
RoundEnd round_end(int round, int rounds);
inline bool orderly_end(int round, int rounds)
{
    return round_end(round, rounds) != RoundEnd::Kill;
}
// How long the run after the last round may take to hand over what the
// rounds left queued: a minute for each round that ended by a stop, whose
// clients went on sending for the stop's seconds and whose receipts wait.
std::chrono::seconds settle_bound(int rounds);

// Rounds of load on one set of stores: each sets the ledger's run, starts
// the daemon (unless it runs on from the round before), runs load(who,
// round, stop) on `threads` threads and ends (round_end) 50 to 600 ms
// later, at random; then it waits for the load's threads and, once the
// daemon is gone, for the centre to have read all it wrote. False, with the
// failure added, when the daemon would not start, a refresh failed or the
// centre's sessions stayed.
bool run_crash_rounds(Gateway &g, CrashLedger &ledger, const SmppCentre &centre, std::mt19937 &rnd,
                      int rounds, int threads,
                      const std::function<void(int who, int round, const std::atomic<bool> &stop)> &load);

// The promises of an orderly end of round (a refresh or a stop): every
// message of the round that reached the centre was answered to its client
// (a message's key names its round after its first letter), and no receipt
// a client got in the round comes again in a later run. A failure for each
// that broke them (*named counts the failures written out, at most five);
// their number.
int unsettled_by_orderly_end(const CrashLedger &ledger, int round, int *named);

// A failure for each key seen twice within one run (a second copy comes
// only in a later run than the first: the kill of the first one's run fell
// between its storing and its answer); their number. *named counts the
// failures written out, at most five.
int twice_in_a_run(const std::map<std::string, std::vector<int>> &seen, const char *what,
                   int *named);

// A failure for each accepted message that never reached the centre (the
// first five named); their number.
int lost_on_the_way(const CrashLedger &ledger);

// Whether every accepted message reached the centre and every receipt the
// centre handed over reached a client, asked again and again while they
// settle. What is there stays there, so each look resumes at the first
// entry the last one found missing: a look from the start every 10 ms held
// the ledger's lock longer as the entries settled, and starved the client
// and the centre that fill the ledger under that lock (on a loaded machine
// the receipts a restarted daemon held drained ever slower, past the
// bound). A receipt handed over later for an entry passed already is found
// by the whole look made before the answer is yes.
class SettleWatch {
public:
    explicit SettleWatch(CrashLedger &ledger) : ledger_(ledger) {}
    bool operator()();

private:
    CrashLedger &ledger_;
    std::string resume_at_;
};

// Messages the centre got again in the run after a refresh (each named, up
// to five in all): the refresh's close waits for what is outstanding and
// opens no OUTGOING session until the connectors are built again.
int again_after_refresh(const CrashLedger &ledger, int rounds, int *named);

// The run's losses and copies by cause, for its summary line: messages
// and receipts lost, given twice after a kill, after an orderly end or
// within one run, and the answers a kill or an orderly end took. A key
// names its round after its first letter.
std::string tally_by_cause(const CrashLedger &ledger, int rounds);

} // namespace zorvtest
