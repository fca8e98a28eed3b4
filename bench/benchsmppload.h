// The SMPP load of the end-to-end benchmarks: a centre (Sink) that
// answers every submit_sm at once and may send a receipt for each, a
// client bind (smpp_client) that submits within a window of kWindow and
// counts responses and receipts, and the daemon's directory and
// connectors between them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "benchnet.h"
#include "benchsmpp.h"

namespace zorvbench {

inline constexpr int kBinds = 4;
inline constexpr int kWindow = 100;
inline constexpr const char *kUser = "alice";
inline constexpr const char *kPass = "b3nchpw";

inline void put_word(std::string *s, size_t at, uint32_t v)
{
    std::string w = u32(v);
    s->replace(at, 4, w);
}

// ---- the daemon between them -------------------------------------------------------------

// A daemon's directory for the load: server.cfg with its SHMKEY and
// config, the load's account in users, and every message routed to OUT.
inline void write_load_dir(const TmpDir &dir, int key, const std::string &config)
{
    write_text(dir.file("server.cfg"), "SHMKEY=" + std::to_string(key) + "\n" + config);
    write_text(dir.file("users"), std::string(kUser) + " " + kPass + "\n");
    write_text(dir.file("routes"), "%4 OUT\n");
}

// The INCOMING connector the clients bind to; accounts: where it finds
// them.
inline std::string smpp_in(int port, const std::string &accounts = "USERS=users\n")
{
    return "CONNECTOR IN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\n" + accounts + "INSTANCES=" + std::to_string(kBinds * 2) +
           "\nWINDOWSIZE=" + std::to_string(kWindow) + "\nROUTING=routes\n>\n";
}

// The OUTGOING connector to the sink; user: the system id the sink tells
// the daemons' binds apart by; window: each bind's operations in flight.
inline std::string smpp_out(int port, const std::string &extra = "",
                            const std::string &user = "zorv", int window = kWindow)
{
    return "CONNECTOR OUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nINSTANCES=" + std::to_string(kBinds) +
           "\nSTATIC=1\nUSERNAME=" + user + "\nPASSWORD=outpw\nMODE=TRX\nINTERFACEVERSION=34\n"
           "WINDOWSIZE=" +
           std::to_string(window) + "\nRETRYTIME=1\n" + extra + ">\n";
}

// ---- the sink: the SMS centre every OUTGOING instance binds to ------------------------------

// What the receipts a centre wrote on the binds of one system id met while
// Sink::watch_receipts was set: each kind's writes and their answers,
// every answer's time from its write.
enum class ReceiptKind { Intermediate, Final, Unknown };
struct ReceiptTally {
    struct Of {
        long writes = 0;  // every write, the ones below included
        long again = 0;   // written again after an answer with an error
        long resent = 0;  // written again on a new bind after their session ended
        long ok = 0, refused = 0; // answered 0, answered with another status
        std::vector<double> ms;   // each answer's time after its write
    } of[3];
    // unanswered when their session ended, and the most of them (with
    // those still waiting for room in its window) one session left
    long left = 0, left_most = 0;
    // the most receipts left by ended sessions written again on one new
    // bind, and with them the most never written before (those that
    // waited for room in the window)
    long rewritten_most = 0, deferred_most = 0;
    // the answers the centre lost (Sink::lose_answers)
    long lost_answers = 0;
    // the receipts whose answers were lost written again at once on one
    // bind (Sink::resend_lost), and when
    long burst = 0;
    Clock::time_point burst_at{};
    // the numbered text of each final's message and when the answer came:
    // every final answered 0, and the answers to finals written again on a
    // new bind, 0 and otherwise
    std::vector<std::pair<long, Clock::time_point>> final_ok, resent_ok, resent_refused;
    // every final answered otherwise than 0: its text's number and when,
    // and how long the centre had written nothing on its bind before that
    // answer (the daemon's last read on that session was no earlier)
    std::vector<std::pair<long, Clock::time_point>> final_refused;
    std::vector<double> refused_quiet_ms;
    // the answers to receipts the centre read together in one read of a
    // bind: how many reads held any, and the answers in them
    long answer_reads = 0, answers_read = 0;
    int answers_one_read = 0;
    Of &operator[](ReceiptKind k) { return of[(int)k]; }
    const Of &operator[](ReceiptKind k) const { return of[(int)k]; }
};

// Answers every submit_sm at once (submit_sm_resp with an id of its own),
// optionally sends a delivery receipt for it, counts it, and notes which
// of the client's numbered texts it saw how often. The rows about receipts
// make it answer later, write finals in other orders or for ids it never
// gave, and watch the answers to its receipts.
class Sink : public Server {
public:
    // a final answered with an error is written again this long after the
    // answer, and so at most this many times
    static constexpr int kResendMs = 200, kResendAtMost = 10;

    ~Sink() override { stop(); }
    // counts of the numbered texts 0..n-1 from now on
    void track(long n)
    {
        std::lock_guard<std::mutex> g(seen_lock_);
        seen_.assign((size_t)n, 0);
    }
    // how often the numbered text i was seen
    int seen(long i)
    {
        std::lock_guard<std::mutex> g(seen_lock_);
        return i >= 0 && (size_t)i < seen_.size() ? seen_[(size_t)i] : 0;
    }
    // (ids seen once, ids seen more than once), of those from `from` up to
    // `to` (-1: all)
    std::pair<long, long> tally(long from = 0, long to = -1)
    {
        std::lock_guard<std::mutex> g(seen_lock_);
        long once = 0, more = 0;
        const size_t end = to < 0 ? seen_.size() : std::min(seen_.size(), (size_t)to);
        for (size_t i = (size_t)std::max(from, 0L); i < end; i++)
            once += seen_[i] == 1, more += seen_[i] > 1;
        return {once, more};
    }
    // what the receipts of the system id counted met since the last reset
    ReceiptTally receipt_tally()
    {
        std::lock_guard<std::mutex> g(receipts_lock_);
        return tally_;
    }
    // a fresh count, of the receipts on the binds of system from now on;
    // its receipts still unanswered (their room in the window given back),
    // or waiting for a new bind to be written again, are forgotten
    void reset_receipt_tally(const std::string &system)
    {
        std::lock_guard<std::mutex> g(receipts_lock_);
        tally_ = ReceiptTally{};
        counted_ = system;
        lose_fd_ = -1;
        std::erase_if(awaited_, [&](const auto &a) {
            if (a.second.system != system)
                return false;
            if (!a.second.room_given)
                a.second.line->in_flight--;
            return true;
        });
        left_.erase(system);
    }
    // the answers lost so far (lose_answers) since the last reset
    long lost_answers()
    {
        std::lock_guard<std::mutex> g(receipts_lock_);
        return tally_.lost_answers;
    }
    // The receipts of the counted system id whose answers were lost
    // (lose_answers) are written again, all at once, on one of its binds
    // (the one the first of them was written on), past the
    // receipt window, ahead of the answer to the next submit_sm read there
    // (its session then owes a response the daemon reads only behind
    // them), as a centre sends again what it never had an answer to. The
    // number of them (0: none lost).
    long resend_lost()
    {
        std::lock_guard<std::mutex> g(receipts_lock_);
        long n = 0;
        std::shared_ptr<Line> line;
        Clock::time_point first = Clock::time_point::max();
        for (const auto &[seq, a] : awaited_) {
            if (a.system != counted_ || !a.room_given)
                continue;
            n++;
            if (a.at < first) {
                first = a.at;
                line = a.line;
            }
        }
        if (line)
            line->resend_lost_due = true;
        return line ? n : 0;
    }
    // the receipts of system written and not answered yet, and those
    // waiting for a new bind to be written again on
    size_t receipts_awaited(const std::string &system)
    {
        std::lock_guard<std::mutex> g(receipts_lock_);
        size_t n = (size_t)std::count_if(awaited_.begin(), awaited_.end(), [&](const auto &a) {
            return a.second.system == system;
        });
        if (auto it = left_.find(system); it != left_.end())
            n += it->second.size();
        return n;
    }
    std::atomic<long> submits{0};
    std::atomic<int> binds{0};
    std::atomic<bool> receipts{false};
    // with receipts: an intermediate receipt (ENROUTE) on the submit's bind
    // and, right after it, the final one on another bind of the same
    // system id, as a centre with several binds sends them
    std::atomic<bool> split_receipts{false};
    // a centre that is down for its clients: every bind refused
    std::atomic<bool> refuse_binds{false};
    std::atomic<int> refused_binds{0};
    // each submit_sm answered this long after it was read, its receipts
    // right behind the answer (0: at once)
    std::atomic<int> answer_after_ms{0};
    // with receipts: after every this many, a final receipt for an id no
    // message was given (0: none)
    std::atomic<int> unknown_every{0};
    // with receipts: the final receipt written before the submit_sm_resp
    // that gives its id, on the same bind
    std::atomic<bool> final_first{false};
    // every receipt numbered by the sink and its answer awaited
    // (receipt_tally); the two below need it
    std::atomic<bool> watch_receipts{false};
    // a final answered with an error is written again on its bind
    // kResendMs later, kResendAtMost times at most, as centres do (those
    // still to be written again are dropped when it is cleared)
    std::atomic<bool> resend_refused{false};
    // the receipts a session left unanswered are written again on the next
    // bind of its system id, right behind the bind's response, as centres
    // do after a reconnect
    std::atomic<bool> resend_unanswered{false};
    // with resend_unanswered: those receipts are written on the new bind
    // when its first submit_sm is read, all at once whatever the receipt
    // window says, ahead of that submit's answer, so that the daemon reads
    // them while its session owes a response (the receipts after them wait
    // for room in the window)
    std::atomic<bool> resend_behind_submit{false};
    // with watched receipts: the next this many answers read on one bind of
    // the counted system id are lost, as answers a centre has not read when
    // the connection goes: their receipts stay unanswered for it (written
    // again after the session ends, with resend_unanswered), their room in
    // the window given back
    std::atomic<long> lose_answers{0};
    // with lose_answers: the answers are lost on every bind of the counted
    // system id, not on one alone
    std::atomic<bool> lose_on_every_bind{false};
    // with watched receipts: at most this many receipts unanswered on a
    // bind, the rest waiting in order, as a centre's window holds them;
    // the answers to the daemon's requests do not wait (0: no window)
    std::atomic<int> receipt_window{0};

    // Told of every submit_sm the moment it is read, before its answer is
    // written: a centre's other side (its UCP session connecting in) may
    // deliver the message's receipt at once. submitted() runs on the
    // sink's session threads.
    struct SubmitWatch {
        virtual ~SubmitWatch() = default;
        virtual void submitted(const std::string &msgid, const SubmitSm &sm) = 0;
    };
    // from now on (null: none); once set to null, no call is left running
    // on the one it replaces when it returns
    void watch_submits(std::shared_ptr<SubmitWatch> w)
    {
        std::lock_guard<std::mutex> g(watch_lock_);
        watching_submits_ = w != nullptr;
        submit_watch_ = std::move(w);
    }

private:
    // what a receipt is, for its answer's count
    struct Tag {
        ReceiptKind kind = ReceiptKind::Final;
        long text = -1; // the numbered text of its message
        int again = 0;  // written before so many times
        bool resent = false;
    };
    // PDUs to write, the receipts among them marked while receipts are
    // watched: each is numbered when it is written
    struct Batch {
        std::string bytes;
        std::vector<std::pair<size_t, Tag>> marks;
        void add(const std::string &receipt, const Tag &tag, bool watch)
        {
            if (watch)
                marks.emplace_back(bytes.size(), tag);
            bytes += receipt;
        }
        void append(const Batch &b)
        {
            for (const auto &[at, tag] : b.marks)
                marks.emplace_back(at + bytes.size(), tag);
            bytes += b.bytes;
        }
        bool empty() const { return bytes.empty(); }
        void clear()
        {
            bytes.clear();
            marks.clear();
        }
    };
    // what a session writes later: submit_sm answers held back
    // (answer_after_ms), with what goes on another bind behind them, or a
    // receipt written again after an error (again)
    struct Due {
        Clock::time_point at;
        Batch here, elsewhere;
        bool again = false;
    };
    // a bound session's writing: others may write to it (split receipts)
    // under its lock while it is open; its receipts unanswered, and what
    // waits for room in its receipt window (under the lock)
    struct Line {
        std::mutex write;
        bool open = true;
        std::atomic<int> in_flight{0};
        Batch backlog;
        // when the centre last wrote on the bind
        std::atomic<Clock::rep> last_write{0};
        // the receipts whose answers were lost go out again at the next
        // submit_sm (resend_lost)
        std::atomic<bool> resend_lost_due{false};
    };
    // a receipt written and not answered yet (or, waiting for a new bind,
    // one never written: written false)
    struct Awaited {
        Clock::time_point at;
        int fd;
        std::string system;
        Tag tag;
        std::string pdu;
        std::shared_ptr<Line> line;
        bool written = true;
        // its answer was lost (lose_answers): its room in the window is back
        bool room_given = false;
    };
    struct Bound {
        int fd;
        std::string system;
        std::shared_ptr<Line> line;
    };
    static void hold(std::deque<Due> *held, Due d)
    {
        auto at = std::upper_bound(held->begin(), held->end(), d.at,
                                   [](Clock::time_point t, const Due &x) { return t < x.at; });
        held->insert(at, std::move(d));
    }
    void serve(int fd) override
    {
        std::string in, system;
        Batch out, finals;
        std::deque<Due> held;
        uint32_t myseq = 1;
        long next_id = 0;
        bool gone = false;
        // resend_behind_submit: what ended sessions left waits for the
        // first submit_sm
        bool left_due = false;
        auto line = std::make_shared<Line>();
        while (!stop_) {
            int wait_ms = 50;
            if (!held.empty())
                wait_ms = (int)std::clamp<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(held.front().at -
                                                                          Clock::now())
                            .count() + 1,
                    0, 50);
            if (!read_some(fd, &in, wait_ms))
                break;
            const bool watch = watch_receipts;
            int answers_now = 0;
            bool ok = each_pdu(&in, [&](uint32_t id, uint32_t status, uint32_t seq, const char *b,
                                        size_t n) {
                switch (id) {
                case BIND_TRX:
                case 0x1:
                case 0x2: {
                    if (refuse_binds) {
                        // bind failed (0x0D); the session ends with it
                        std::string nack = pdu(id | RESP, seq, cs(""));
                        put_word(&nack, 8, 0x0D);
                        out.bytes += nack;
                        refused_binds++;
                        gone = true;
                        break;
                    }
                    out.bytes += pdu(id | RESP, seq, cs("benchsink"));
                    system.assign(b, strnlen(b, n));
                    {
                        std::lock_guard<std::mutex> g(bound_lock_);
                        bound_.push_back({fd, system, line});
                    }
                    binds++;
                    if (resend_unanswered && resend_behind_submit)
                        left_due = true;
                    else if (resend_unanswered)
                        take_left(system, &out);
                    break;
                }
                case SUBMIT: {
                    std::string msgid = std::to_string(++next_id) + "x" + std::to_string(fd);
                    const std::string resp = pdu(SUBMIT | RESP, seq, cs(msgid));
                    SubmitSm sm;
                    if (!parse_submit(b, n, &sm)) {
                        out.bytes += resp;
                        break;
                    }
                    note(sm.text);
                    if (left_due) {
                        left_due = false;
                        Batch again;
                        take_left(system, &again);
                        // numbered now: written past the window
                        number(&again, fd, system, line);
                        out.bytes += again.bytes;
                    }
                    if (line->resend_lost_due.exchange(false)) {
                        Batch again;
                        take_lost(system, &again);
                        number(&again, fd, system, line);
                        out.bytes += again.bytes;
                    }
                    if (watching_submits_) {
                        std::lock_guard<std::mutex> g(watch_lock_);
                        if (submit_watch_)
                            submit_watch_->submitted(msgid, sm);
                    }
                    Due d;
                    const bool receipt = receipts && sm.receipt;
                    const Tag final_tag{ReceiptKind::Final, text_number(sm.text)};
                    if (receipt && final_first) {
                        d.here.add(zorvbench::smpp_receipt(myseq++, sm.src, sm.dst, msgid),
                                   final_tag, watch);
                        d.here.bytes += resp;
                    } else if (receipt && split_receipts) {
                        d.here.bytes += resp;
                        d.here.add(zorvbench::smpp_receipt(myseq++, sm.src, sm.dst, msgid,
                                                           "ENROUTE", 1),
                                   Tag{ReceiptKind::Intermediate, final_tag.text}, watch);
                        d.elsewhere.add(
                            zorvbench::smpp_receipt(cross_seq_++, sm.src, sm.dst, msgid),
                            final_tag, watch);
                    } else {
                        d.here.bytes += resp;
                        if (receipt)
                            d.here.add(zorvbench::smpp_receipt(myseq++, sm.src, sm.dst, msgid),
                                       final_tag, watch);
                    }
                    const int every = unknown_every;
                    if (receipt && every > 0 && ++unknowns_ % every == 0)
                        d.here.add(zorvbench::smpp_receipt(myseq++, sm.src, sm.dst,
                                                           "u" + std::to_string(next_id) + "x" +
                                                               std::to_string(fd)),
                                   Tag{ReceiptKind::Unknown}, watch);
                    if (const int after = answer_after_ms; after > 0) {
                        d.at = Clock::now() + std::chrono::milliseconds(after);
                        hold(&held, std::move(d));
                    } else {
                        out.append(d.here);
                        finals.append(d.elsewhere);
                    }
                    submits++;
                    break;
                }
                case DELIVER | RESP:
                    if (watch)
                        answered(seq, status, &held);
                    answers_now++;
                    break;
                default:
                    answer_other(id, seq, &out.bytes);
                }
            });
            if (watch && answers_now > 0) {
                std::lock_guard<std::mutex> g(receipts_lock_);
                if (system == counted_) {
                    tally_.answer_reads++;
                    tally_.answers_read += answers_now;
                    tally_.answers_one_read = std::max(tally_.answers_one_read, answers_now);
                }
            }
            // what was held back and is due now
            for (const auto now = Clock::now(); !held.empty() && held.front().at <= now;
                 held.pop_front()) {
                if (held.front().again && !resend_refused)
                    continue;
                out.append(held.front().here);
                finals.append(held.front().elsewhere);
            }
            bool sent = true;
            if (!out.empty() || receipt_window > 0) {
                std::lock_guard<std::mutex> g(line->write);
                sent = write_on(line, fd, system, &out);
            }
            if (!ok || !sent || gone)
                break;
            out.clear();
            // the intermediate receipts are out: now their finals
            if (!finals.empty() && !send_elsewhere(fd, system, line, &finals))
                break;
            finals.clear();
        }
        {
            std::lock_guard<std::mutex> g(line->write);
            line->open = false;
        }
        {
            std::lock_guard<std::mutex> g(bound_lock_);
            std::erase_if(bound_, [&](const Bound &x) { return x.fd == fd; });
        }
        session_ended(fd, system, line, held);
    }
    // on another bind of fd's system id (fd's own when it has none open)
    bool send_elsewhere(int fd, const std::string &own_system, const std::shared_ptr<Line> &own,
                        Batch *pdus)
    {
        for (int tries = 0; tries < 3; tries++) {
            Bound to{-1, "", nullptr};
            {
                std::lock_guard<std::mutex> g(bound_lock_);
                std::string system;
                for (const Bound &x : bound_)
                    if (x.fd == fd)
                        system = x.system;
                std::vector<Bound> others;
                for (const Bound &x : bound_)
                    if (x.fd != fd && x.system == system)
                        others.push_back(x);
                if (others.empty())
                    break;
                to = others[rr_++ % others.size()];
            }
            std::lock_guard<std::mutex> g(to.line->write);
            if (!to.line->open)
                continue;
            write_on(to.line, to.fd, to.system, pdus);
            return true;
        }
        std::lock_guard<std::mutex> g(own->write);
        return write_on(own, fd, own_system, pdus);
    }
    // Writes what the line has waiting and then the batch (taken) on fd, a
    // bind of system, under the line's lock: receipts as far as its receipt
    // window leaves room, the rest waiting in order; the other PDUs (the
    // answers to the daemon's requests) at once. False when the write
    // failed.
    bool write_on(const std::shared_ptr<Line> &line, int fd, const std::string &system,
                  Batch *batch)
    {
        const int window = receipt_window;
        Batch &wait = line->backlog;
        if (window <= 0 && wait.empty()) {
            number(batch, fd, system, line);
            return batch->empty() || written(line, send_all(fd, batch->bytes));
        }
        size_t room = window <= 0 ? SIZE_MAX
                                  : (size_t)std::max(0, window - line->in_flight.load());
        Batch now;
        // the receipts waiting first (nothing but receipts waits)
        const size_t n = std::min(room, wait.marks.size());
        const size_t cut = n < wait.marks.size() ? wait.marks[n].first : wait.bytes.size();
        now.bytes = wait.bytes.substr(0, cut);
        now.marks.assign(wait.marks.begin(), wait.marks.begin() + (long)n);
        wait.bytes.erase(0, cut);
        wait.marks.erase(wait.marks.begin(), wait.marks.begin() + (long)n);
        for (auto &m : wait.marks)
            m.first -= cut;
        room -= n;
        // then the batch's, none passing one that waits
        size_t pos = 0;
        for (const auto &[at, tag] : batch->marks) {
            now.bytes.append(batch->bytes, pos, at - pos);
            const size_t len = word(batch->bytes.data() + at);
            Batch &to = wait.empty() && room > 0 ? now : wait;
            if (&to == &now)
                room--;
            to.marks.emplace_back(to.bytes.size(), tag);
            to.bytes.append(batch->bytes, at, len);
            pos = at + len;
        }
        now.bytes.append(batch->bytes, pos, std::string::npos);
        batch->clear();
        number(&now, fd, system, line);
        return now.empty() || written(line, send_all(fd, now.bytes));
    }
    static bool written(const std::shared_ptr<Line> &line, bool ok)
    {
        line->last_write = Clock::now().time_since_epoch().count();
        return ok;
    }
    // The receipts of a batch about to be written on fd, a bind of system,
    // get numbers of their own, and their answers are awaited from now.
    void number(Batch *batch, int fd, const std::string &system,
                const std::shared_ptr<Line> &line)
    {
        if (batch->marks.empty())
            return;
        const auto now = Clock::now();
        std::lock_guard<std::mutex> g(receipts_lock_);
        for (const auto &[at, tag] : batch->marks) {
            const uint32_t seq = cross_seq_++;
            put_word(&batch->bytes, at + 12, seq);
            if (system == counted_) {
                ReceiptTally::Of &of = tally_[tag.kind];
                of.writes++;
                if (tag.resent)
                    of.resent++;
                else if (tag.again > 0)
                    of.again++;
            }
            awaited_[seq] = {now, fd, system, tag,
                             batch->bytes.substr(at, word(batch->bytes.data() + at)), line};
            line->in_flight++;
        }
        batch->marks.clear();
    }
    // A receipt's answer: counted, and a final refused is held to be
    // written again.
    void answered(uint32_t seq, uint32_t status, std::deque<Due> *held)
    {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> g(receipts_lock_);
        auto it = awaited_.find(seq);
        if (it == awaited_.end())
            return;
        if (lose_answers > 0 && it->second.system == counted_ && !it->second.room_given &&
            (lose_fd_ == -1 || lose_fd_ == it->second.fd || lose_on_every_bind)) {
            lose_fd_ = it->second.fd;
            lose_answers--;
            tally_.lost_answers++;
            it->second.room_given = true;
            it->second.line->in_flight--;
            return;
        }
        Awaited a = std::move(it->second);
        awaited_.erase(it);
        a.line->in_flight--;
        const bool counted = a.system == counted_;
        ReceiptTally::Of &of = tally_[a.tag.kind];
        if (counted) {
            of.ms.push_back(std::chrono::duration<double, std::milli>(now - a.at).count());
            (status == 0 ? of.ok : of.refused)++;
        }
        if (counted && status == 0 && a.tag.kind == ReceiptKind::Final)
            tally_.final_ok.emplace_back(a.tag.text, now);
        if (counted && status != 0 && a.tag.kind == ReceiptKind::Final) {
            tally_.final_refused.emplace_back(a.tag.text, now);
            const Clock::time_point last{Clock::duration(a.line->last_write.load())};
            tally_.refused_quiet_ms.push_back(
                std::chrono::duration<double, std::milli>(now - last).count());
        }
        if (counted && a.tag.resent && a.tag.kind == ReceiptKind::Final) {
            (status == 0 ? tally_.resent_ok : tally_.resent_refused).emplace_back(a.tag.text, now);
        }
        if (status != 0 && a.tag.kind != ReceiptKind::Intermediate && resend_refused &&
            a.tag.again < kResendAtMost) {
            Due d;
            d.at = now + std::chrono::milliseconds(kResendMs);
            d.again = true;
            Tag tag = a.tag;
            tag.again++;
            d.here.add(a.pdu, tag, true);
            hold(held, std::move(d));
        }
    }
    // The session is gone: its receipts not answered, those it held to
    // write again and those waiting for room in its window wait for the
    // next bind of its system id (or are forgotten); the submit_sm answers
    // it held back or had waiting are not given.
    void session_ended(int fd, const std::string &system, const std::shared_ptr<Line> &line,
                       const std::deque<Due> &held)
    {
        Batch waiting;
        {
            std::lock_guard<std::mutex> g(line->write);
            waiting = std::move(line->backlog);
        }
        std::lock_guard<std::mutex> g(receipts_lock_);
        const bool again = resend_unanswered && !system.empty();
        long left_here = (long)waiting.marks.size();
        if (again)
            for (const auto &[at, tag] : waiting.marks)
                left_[system].push_back({Clock::now(), fd, system, tag,
                                         waiting.bytes.substr(at, word(waiting.bytes.data() + at)),
                                         line, false});
        for (auto it = awaited_.begin(); it != awaited_.end();) {
            if (it->second.fd != fd) {
                ++it;
                continue;
            }
            if (system == counted_)
                tally_.left++;
            left_here++;
            if (again)
                left_[system].push_back(std::move(it->second));
            it = awaited_.erase(it);
        }
        for (const Due &d : held)
            if (d.again)
                left_here += (long)d.here.marks.size();
        if (system == counted_)
            tally_.left_most = std::max(tally_.left_most, left_here);
        for (const Due &d : held) {
            if (!d.again || !again)
                continue;
            for (const auto &[at, tag] : d.here.marks)
                left_[system].push_back({Clock::now(), fd, system, tag,
                                         d.here.bytes.substr(at, word(d.here.bytes.data() + at)),
                                         line});
        }
    }
    // the receipts left by ended sessions of system, written again on out
    void take_left(const std::string &system, Batch *out)
    {
        std::vector<Awaited> receipts;
        {
            std::lock_guard<std::mutex> g(receipts_lock_);
            auto it = left_.find(system);
            if (it == left_.end())
                return;
            receipts = std::move(it->second);
            left_.erase(it);
            if (system == counted_) {
                const long again = (long)std::count_if(receipts.begin(), receipts.end(),
                                                       [](const Awaited &a) { return a.written; });
                tally_.rewritten_most = std::max(tally_.rewritten_most, again);
                tally_.deferred_most =
                    std::max(tally_.deferred_most, (long)receipts.size() - again);
            }
        }
        for (const Awaited &a : receipts) {
            Tag tag = a.tag;
            tag.resent = tag.resent || a.written;
            out->add(a.pdu, tag, true);
        }
    }
    // the receipts of system whose answers were lost, to be written again:
    // no longer awaited under their old numbers
    void take_lost(const std::string &system, Batch *out)
    {
        std::vector<Awaited> lost;
        {
            std::lock_guard<std::mutex> g(receipts_lock_);
            for (auto it = awaited_.begin(); it != awaited_.end();) {
                if (it->second.system == system && it->second.room_given) {
                    lost.push_back(std::move(it->second));
                    it = awaited_.erase(it);
                } else {
                    ++it;
                }
            }
            if (!lost.empty() && lost.front().system == counted_) {
                tally_.burst += (long)lost.size();
                tally_.burst_at = Clock::now();
            }
        }
        // in the order they were first written
        std::sort(lost.begin(), lost.end(),
                  [](const Awaited &a, const Awaited &b) { return a.at < b.at; });
        for (const Awaited &a : lost) {
            Tag tag = a.tag;
            tag.resent = true;
            out->add(a.pdu, tag, true);
        }
    }
    // the number a numbered text carries (-1: none)
    static long text_number(const std::string &text)
    {
        char *e = nullptr;
        long i = text.empty() ? -1 : strtol(text.c_str(), &e, 10);
        return e && *e == '\0' && i >= 0 ? i : -1;
    }
    void note(const std::string &text)
    {
        std::lock_guard<std::mutex> g(seen_lock_);
        if (seen_.empty())
            return;
        long i = text_number(text);
        if (i >= 0 && (size_t)i < seen_.size() && seen_[(size_t)i] < 255)
            seen_[(size_t)i]++;
    }

    std::mutex seen_lock_;
    std::vector<uint8_t> seen_;
    std::mutex bound_lock_;
    std::vector<Bound> bound_;
    // the final receipts' sequence numbers, apart from each bind's own, and
    // every receipt's while they are watched
    std::atomic<uint32_t> cross_seq_{0x40000000};
    std::atomic<unsigned> rr_{0};
    std::atomic<long> unknowns_{0};
    // lock order: a Line's write lock, then this one
    std::mutex receipts_lock_;
    ReceiptTally tally_;
    // the system id whose receipts tally_ counts
    std::string counted_;
    // the bind whose answers are lost (lose_answers; -1: none yet)
    int lose_fd_ = -1;
    std::unordered_map<uint32_t, Awaited> awaited_;
    // receipts of ended sessions, by system id, for its next bind
    std::unordered_map<std::string, std::vector<Awaited>> left_;
    std::atomic<bool> watching_submits_{false};
    std::mutex watch_lock_;
    std::shared_ptr<SubmitWatch> submit_watch_;
};

// ---- the load clients --------------------------------------------------------------------

struct Load {
    long per_bind = 0;    // messages per bind
    double seconds = 10;  // and no longer than this
    bool receipts = false;
    double rate = 0;      // per bind and second; 0: as fast as the window allows
    long first_text = -1; // numbered texts from here (-1: a fixed text)
    // with receipts: how long after the submitting ends the binds stay
    // open for the receipts still to come
    double receipt_limit = 60;
    // the numbered texts whose submit_sm was accepted go to
    // Outcome::accepted_texts
    bool note_accepted = false;
    // with receipts: only the reports of this run's own accepted messages
    // count, each once (Outcome::reported); others go to Outcome::early
    bool own_reports = false;
    // with own_reports and numbered texts: when each message's report came,
    // by its text's number (Outcome::reported_at)
    bool report_times = false;
    // a bind the daemon ends (a refresh ends every client's session) binds
    // again, until the run's time and its receipt time are up; what was in
    // flight on it stays unanswered
    bool rebind = false;
};

struct Outcome {
    std::atomic<long> accepted{0}, refused{0}, receipts{0};
    // with Load::own_reports: reports of a message already reported
    std::atomic<long> twice{0};
    std::atomic<int> bound{0}, rebinds{0};
    // the binds still submitting or waiting for their responses: a receipt
    // may come back on any bind of the user, so each bind waits until all
    // are done and every accepted message has its receipt
    std::atomic<int> submitting{0};
    std::mutex lat_lock; // guards the two below
    std::vector<double> latencies_ms;
    std::vector<long> accepted_texts; // with Load::note_accepted
    // with Load::own_reports: the ids accepted in this run and not reported
    // yet, and the ids reported before their acceptance was read (or never:
    // reports of an earlier run, still queued for the user)
    std::mutex ids_lock;
    std::unordered_set<std::string> unreported, early, done;
    // with Load::report_times: the numbered text of each accepted message
    // not reported yet, and when each text's report came (for a report
    // read before its acceptance: when the acceptance was read)
    std::unordered_map<std::string, long> text_of;
    std::unordered_map<long, Clock::time_point> reported_at;

    // text: the accepted message's numbered text (-1: not noted)
    void accepted_id(const std::string &id, long text = -1)
    {
        std::lock_guard<std::mutex> g(ids_lock);
        if (early.erase(id)) {
            receipts++;
            done.insert(id);
            if (text >= 0)
                reported_at[text] = Clock::now();
        } else {
            unreported.insert(id);
            if (text >= 0)
                text_of[id] = text;
        }
    }
    // a report's text ("id:<id> sub:..."): counted when it names a message
    // of this run, once
    void reported(const std::string &text)
    {
        if (text.compare(0, 3, "id:") != 0)
            return;
        std::string id = text.substr(3, text.find(' ') - 3);
        std::lock_guard<std::mutex> g(ids_lock);
        if (unreported.erase(id)) {
            receipts++;
            done.insert(id);
            if (auto t = text_of.find(id); t != text_of.end()) {
                reported_at[t->second] = Clock::now();
                text_of.erase(t);
            }
        } else if (done.count(id) || !early.insert(id).second) {
            twice++;
        }
    }
};

// A bind_transceiver of the load's account on port: the socket, or -1 when
// it was not bound within 10 s. What came after the response is left in
// *rest.
inline int smpp_bind(int port, std::string *rest = nullptr)
{
    int fd = connect_to(port);
    if (fd < 0)
        return -1;
    std::string in;
    send_all(fd, pdu(BIND_TRX, 1,
                     cs(kUser) + cs(kPass) + cs("") + u8(0x34) + u8(1) + u8(1) + cs("")));
    bool bound = false;
    auto t_bind = Clock::now();
    // the PDUs up to the response only: what the daemon writes right behind
    // it (reports it held for the account) is the caller's to answer
    while (!bound && secs_since(t_bind) < 10 && read_some(fd, &in, 100)) {
        while (!bound && in.size() >= 16) {
            const uint32_t len = word(in.data());
            if (len < 16 || len > 70000 || in.size() < len)
                break;
            bound = word(in.data() + 4) == (BIND_TRX | RESP) && word(in.data() + 8) == 0;
            in.erase(0, len);
        }
    }
    if (!bound) {
        close(fd);
        return -1;
    }
    if (rest)
        *rest = std::move(in);
    return fd;
}

// A submit_sm from 4711 to dst with text, asking for a delivery receipt
// or not.
inline std::string submit_sm(uint32_t seq, const std::string &dst, const std::string &text,
                             bool receipt)
{
    return pdu(SUBMIT, seq,
               cs("") + u8(1) + u8(1) + cs("4711") + u8(1) + u8(1) + cs(dst) + u8(0) + u8(0) +
                   u8(0) + cs("") + cs("") + u8(receipt ? 1 : 0) + u8(0) + u8(0) + u8(0) +
                   u8((int)text.size()) + text);
}

// One SMPP bind: bind_transceiver, then submit_sm within the window; every
// deliver_sm answered and counted. With receipts the bind stays open after
// its submitting until every message accepted on any bind has its receipt,
// or load.receipt_limit has passed; with load.rebind a bind the daemon
// ends is made again meanwhile.
inline void smpp_client(int port, const Load &load, long text_base, Outcome *out)
{
    bool submitting = true;
    auto done_submitting = [&] {
        if (submitting)
            out->submitting--;
        submitting = false;
    };
    struct AtExit {
        std::function<void()> f;
        ~AtExit() { f(); }
    } at_exit{done_submitting};
    std::string in;
    int fd = smpp_bind(port, &in);
    if (fd < 0)
        return;
    out->bound++;
    std::vector<Clock::time_point> sent_at(kWindow * 4);
    const bool note_texts = load.note_accepted || load.report_times;
    std::vector<long> text_at(note_texts ? sent_at.size() : 0);
    std::vector<double> lat;
    std::vector<long> accepted_texts;
    long sent = 0;
    uint32_t seq = 2;
    int outstanding = 0;
    const std::string fixed = "benchmark text of 32 characters!";
    auto t0 = Clock::now();
    // the bind ended by the daemon made again (load.rebind): true once it
    // is; what was in flight stays unanswered
    auto bind_again = [&] {
        if (!load.rebind)
            return false;
        close(fd);
        fd = -1;
        in.clear();
        outstanding = 0;
        while (fd < 0 && secs_since(t0) < load.seconds + load.receipt_limit) {
            fd = smpp_bind(port, &in);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (fd >= 0)
            out->rebinds++;
        return fd >= 0;
    };
    std::string batch;
    for (;;) {
        const bool in_time = secs_since(t0) < load.seconds;
        if (!in_time && !load.receipts)
            break;
        batch.clear();
        while (in_time && outstanding < kWindow && sent < load.per_bind) {
            if (load.rate > 0 && (double)sent > secs_since(t0) * load.rate)
                break;
            std::string text = load.first_text >= 0 ? std::to_string(text_base + sent) : fixed;
            std::string dst = "4917" + std::to_string(100000 + sent % 900000);
            batch += submit_sm(seq, dst, text, load.receipts);
            sent_at[seq % sent_at.size()] = Clock::now();
            if (note_texts)
                text_at[seq % text_at.size()] = text_base + sent;
            seq = seq >= 0x7ffffff0 ? 2 : seq + 1;
            sent++;
            outstanding++;
        }
        if (!batch.empty() && !send_all(fd, batch)) {
            if (bind_again())
                continue;
            break;
        }
        if ((sent >= load.per_bind || !in_time) && outstanding == 0)
            done_submitting();
        if (!submitting && !load.receipts)
            break;
        if (!submitting && out->submitting == 0 && out->receipts >= out->accepted)
            break;
        if (load.receipts && secs_since(t0) >= load.seconds + load.receipt_limit)
            break;
        if (!read_some(fd, &in, load.rate > 0 ? 1 : 50)) {
            if (bind_again())
                continue;
            break;
        }
        std::string reply;
        each_pdu(&in, [&](uint32_t id, uint32_t status, uint32_t s, const char *b, size_t n) {
            if (id == (SUBMIT | RESP)) {
                outstanding--;
                if (status == 0)
                    out->accepted++;
                else
                    out->refused++;
                if (status == 0 && load.own_reports)
                    out->accepted_id(std::string(b, strnlen(b, n)),
                                     load.report_times ? text_at[s % text_at.size()] : -1);
                if (status == 0 && load.note_accepted)
                    accepted_texts.push_back(text_at[s % text_at.size()]);
                if (load.rate > 0)
                    lat.push_back(std::chrono::duration<double, std::milli>(
                                      Clock::now() - sent_at[s % sent_at.size()])
                                      .count());
            } else if (id == DELIVER) {
                SubmitSm report;
                if (!load.own_reports)
                    out->receipts++;
                else if (parse_submit(b, n, &report))
                    out->reported(report.text);
                reply += pdu(DELIVER | RESP, s, cs(""));
            } else if (id == ENQUIRE || id == UNBIND) {
                reply += pdu(id | RESP, s, "");
            } else if (id == GENERIC_NACK) {
                outstanding--;
                out->refused++;
            }
        });
        if (!reply.empty() && !send_all(fd, reply)) {
            if (bind_again())
                continue;
            break;
        }
    }
    done_submitting();
    if (fd >= 0) {
        send_all(fd, pdu(UNBIND, seq, ""));
        read_some(fd, &in, 200);
        close(fd);
    }
    std::lock_guard<std::mutex> g(out->lat_lock);
    out->latencies_ms.insert(out->latencies_ms.end(), lat.begin(), lat.end());
    out->accepted_texts.insert(out->accepted_texts.end(), accepted_texts.begin(),
                               accepted_texts.end());
}

} // namespace zorvbench
