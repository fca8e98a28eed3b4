// The SMPP load of the end-to-end benchmarks: a centre (Sink) that
// answers every submit_sm at once and may send a receipt for each, a
// client bind (smpp_client) that submits within a window of kWindow and
// counts responses and receipts, and the daemon's directory and
// connectors between them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
// the daemons' binds apart by.
inline std::string smpp_out(int port, const std::string &extra = "",
                            const std::string &user = "zorv")
{
    return "CONNECTOR OUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nINSTANCES=" + std::to_string(kBinds) +
           "\nSTATIC=1\nUSERNAME=" + user + "\nPASSWORD=outpw\nMODE=TRX\nINTERFACEVERSION=34\n"
           "WINDOWSIZE=" +
           std::to_string(kWindow) + "\nRETRYTIME=1\n" + extra + ">\n";
}

// ---- the sink: the SMS centre every OUTGOING instance binds to ------------------------------

// Answers every submit_sm at once (submit_sm_resp with an id of its own),
// optionally sends a delivery receipt for it, counts it, and notes which
// of the client's numbered texts it saw how often.
class Sink : public Server {
public:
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

private:
    // a bound session: others may write to it (split receipts) under its lock
    struct Bound {
        int fd;
        std::string system;
        std::shared_ptr<std::mutex> write;
    };
    void serve(int fd) override
    {
        std::string in, out, finals;
        uint32_t myseq = 1;
        long next_id = 0;
        bool gone = false;
        auto write = std::make_shared<std::mutex>();
        while (!stop_) {
            if (!read_some(fd, &in, 50))
                break;
            bool ok = each_pdu(&in, [&](uint32_t id, uint32_t, uint32_t seq, const char *b, size_t n) {
                switch (id) {
                case BIND_TRX:
                case 0x1:
                case 0x2: {
                    if (refuse_binds) {
                        // bind failed (0x0D); the session ends with it
                        std::string nack = pdu(id | RESP, seq, cs(""));
                        put_word(&nack, 8, 0x0D);
                        out += nack;
                        refused_binds++;
                        gone = true;
                        break;
                    }
                    out += pdu(id | RESP, seq, cs("benchsink"));
                    std::lock_guard<std::mutex> g(bound_lock_);
                    bound_.push_back({fd, std::string(b, strnlen(b, n)), write});
                    binds++;
                    break;
                }
                case SUBMIT: {
                    std::string msgid = std::to_string(++next_id) + "x" + std::to_string(fd);
                    out += pdu(SUBMIT | RESP, seq, cs(msgid));
                    SubmitSm sm;
                    if (!parse_submit(b, n, &sm))
                        break;
                    note(sm.text);
                    if (receipts && sm.receipt && split_receipts) {
                        out += zorvbench::smpp_receipt(myseq++, sm.src, sm.dst, msgid, "ENROUTE", 1);
                        finals += zorvbench::smpp_receipt(cross_seq_++, sm.src, sm.dst, msgid);
                    } else if (receipts && sm.receipt) {
                        out += zorvbench::smpp_receipt(myseq++, sm.src, sm.dst, msgid);
                    }
                    submits++;
                    break;
                }
                default:
                    answer_other(id, seq, &out);
                }
            });
            bool sent = true;
            if (!out.empty()) {
                std::lock_guard<std::mutex> g(*write);
                sent = send_all(fd, out);
            }
            if (!ok || !sent || gone)
                break;
            out.clear();
            // the intermediate receipts are out: now their finals
            if (!finals.empty() && !send_elsewhere(fd, finals))
                break;
            finals.clear();
        }
        std::lock_guard<std::mutex> g(bound_lock_);
        std::erase_if(bound_, [&](const Bound &x) { return x.fd == fd; });
    }
    // on another bind of fd's system id (fd's own when it has none)
    bool send_elsewhere(int fd, const std::string &pdus)
    {
        Bound to{fd, "", nullptr};
        {
            std::lock_guard<std::mutex> g(bound_lock_);
            std::string system;
            for (const Bound &x : bound_)
                if (x.fd == fd)
                    system = x.system, to = x;
            std::vector<Bound> others;
            for (const Bound &x : bound_)
                if (x.fd != fd && x.system == system)
                    others.push_back(x);
            if (!others.empty())
                to = others[rr_++ % others.size()];
        }
        if (!to.write)
            return true;
        std::lock_guard<std::mutex> g(*to.write);
        return send_all(to.fd, pdus) || to.fd != fd;
    }
    void note(const std::string &text)
    {
        std::lock_guard<std::mutex> g(seen_lock_);
        if (seen_.empty() || text.empty())
            return;
        char *e = nullptr;
        long i = strtol(text.c_str(), &e, 10);
        if (e && *e == '\0' && i >= 0 && (size_t)i < seen_.size() && seen_[(size_t)i] < 255)
            seen_[(size_t)i]++;
    }

    std::mutex seen_lock_;
    std::vector<uint8_t> seen_;
    std::mutex bound_lock_;
    std::vector<Bound> bound_;
    // the final receipts' sequence numbers, apart from each bind's own
    std::atomic<uint32_t> cross_seq_{0x40000000};
    std::atomic<unsigned> rr_{0};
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
};

struct Outcome {
    std::atomic<long> accepted{0}, refused{0}, receipts{0};
    std::atomic<int> bound{0};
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
    std::unordered_set<std::string> unreported, early;

    void accepted_id(const std::string &id)
    {
        std::lock_guard<std::mutex> g(ids_lock);
        if (early.erase(id))
            receipts++;
        else
            unreported.insert(id);
    }
    // a report's text ("id:<id> sub:..."): counted when it names a message
    // of this run, once
    void reported(const std::string &text)
    {
        if (text.compare(0, 3, "id:") != 0)
            return;
        std::string id = text.substr(3, text.find(' ') - 3);
        std::lock_guard<std::mutex> g(ids_lock);
        if (unreported.erase(id))
            receipts++;
        else
            early.insert(id);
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
    while (!bound && secs_since(t_bind) < 10 && read_some(fd, &in, 100))
        each_pdu(&in, [&](uint32_t id, uint32_t status, uint32_t, const char *, size_t) {
            bound = bound || (id == (BIND_TRX | RESP) && status == 0);
        });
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
// or load.receipt_limit has passed.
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
    std::vector<long> text_at(load.note_accepted ? sent_at.size() : 0);
    std::vector<double> lat;
    std::vector<long> accepted_texts;
    long sent = 0;
    uint32_t seq = 2;
    int outstanding = 0;
    const std::string fixed = "benchmark text of 32 characters!";
    auto t0 = Clock::now();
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
            if (load.note_accepted)
                text_at[seq % text_at.size()] = text_base + sent;
            seq = seq >= 0x7ffffff0 ? 2 : seq + 1;
            sent++;
            outstanding++;
        }
        if (!batch.empty() && !send_all(fd, batch))
            break;
        if ((sent >= load.per_bind || !in_time) && outstanding == 0)
            done_submitting();
        if (!submitting && !load.receipts)
            break;
        if (!submitting && out->submitting == 0 && out->receipts >= out->accepted)
            break;
        if (load.receipts && secs_since(t0) >= load.seconds + load.receipt_limit)
            break;
        if (!read_some(fd, &in, load.rate > 0 ? 1 : 50))
            break;
        std::string reply;
        each_pdu(&in, [&](uint32_t id, uint32_t status, uint32_t s, const char *b, size_t n) {
            if (id == (SUBMIT | RESP)) {
                outstanding--;
                if (status == 0)
                    out->accepted++;
                else
                    out->refused++;
                if (status == 0 && load.own_reports)
                    out->accepted_id(std::string(b, strnlen(b, n)));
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
            } else if (id == ENQUIRE) {
                reply += pdu(ENQUIRE | RESP, s, "");
            } else if (id == GENERIC_NACK) {
                outstanding--;
                out->refused++;
            }
        });
        if (!reply.empty() && !send_all(fd, reply))
            break;
    }
    done_submitting();
    send_all(fd, pdu(UNBIND, seq, ""));
    read_some(fd, &in, 200);
    close(fd);
    std::lock_guard<std::mutex> g(out->lat_lock);
    out->latencies_ms.insert(out->latencies_ms.end(), lat.begin(), lat.end());
    out->accepted_texts.insert(out->accepted_texts.end(), accepted_texts.begin(),
                               accepted_texts.end());
}

} // namespace zorvbench
