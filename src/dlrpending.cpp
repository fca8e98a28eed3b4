// Receipts set aside while their records are out of reach, and the thread
// that settles them. See dlrpending.h.
#include "dlrpending.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "connector.h"
#include "connectorout.h"
#include "connectorserve.h"
#include "deadline.h"
#include "dlr.h"
#include "log.h"
#include "minutegate.h"
#include "profiling.h"
#include "qe-db.h"
#include "readbatch.h"
#include "thread.h"
#include "dlr-internal.h"
#include "connectorlog-internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often at most the receipts waiting for responses count again what
// is owed when operations written before them leave their sent tables
// (answered, expired, withdrawn, given back at a close): on a busy link
// that is hundreds of times a second. Between counts, and without such
// news, what a receipt waits for cannot have moved: it sleeps until its
// time is up (a second at most after the owing session's last step),
// when it counts once more before it gives up. (A receipt waiting for a
// held record is woken by the record's release, one whose record is filed
// by the note of its key; one whose record is filed under another text
// than the one searched, equal only as a number, or kept by a store of
// its own, finds it at its last look, when its time is up.)
constexpr auto kOwedEvery = std::chrono::milliseconds(10);
// What a refresh pause adds to an owed operation's expiry besides its
// OPSENTEXPIRES (connector_checkrefresh moves it to the pause's end plus
// both): a notification waiting for another session's response waits at
// most that session's OPSENTEXPIRES and this from its read.
constexpr int kPauseMarginS = 10;
// The receipts a connector may hold aside at least, whatever its windows:
// a burst of a few hundred milliseconds on a busy link, while one bind's
// reader lags behind the others, or what a centre sends again at once
// after a refresh or a restart (every final it holds unanswered, a couple
// of thousand) while the link's own finals keep waiting for their
// responses beside them: at half this a burst of 2,000 on a link of 10,000
// receipts a second met the bound, and new finals were refused for it.
// Past it a new one is not set aside (dlr_pending_search).
constexpr int kAsideFloor = 4096;
// the floor in force (tests set a smaller one)
std::atomic<int> aside_floor{kAsideFloor};

// Where a receipt aside stands. A new one, or one whose key was noted,
// looks at its next turn; one that waits does so for a record another
// thread holds, or for a response that could file its record; one
// examined for the last time is settled either way: its peer asked to
// send it again, or its report made (with found, or unmatched).
enum class Stage : unsigned char { Ready, WaitHeld, WaitOwed, Again, Report };

struct Pending {
    DlrSearch search;
    connectorchild_t *cc = nullptr;
    connector_t *connector = nullptr;
    // receipts of one remote id from one connector are settled in order
    std::string order_key;
    std::string keyword, failover, source, dest;
    bool has_source = false, has_dest = false;
    dlrinfo_t *info = nullptr;
    // the peer can be asked to send the report again (SMPP); else an
    // answer ends it (a UCP notification is acknowledged once)
    bool can_again = false;
    // the first of its line: the one of its remote id that looks
    bool head = false;
    // the settling thread works on it (the table's lock not held)
    bool in_hand = false;
    Stage stage = Stage::Ready;
    // when its time is up: the search's second, or later while what it
    // waits for is on its way (wait_on)
    Clock::time_point due;
    // the longest OPSENTEXPIRES (s) of the connectors whose sessions it
    // waited on for a response (wait_on)
    int owed_expires = 0;
    // the record its report is made with (held; none: it goes the
    // unmatched way)
    dlr_t *found = nullptr;
    // where the report module says how the report went
    int delayed = 0, refused = 0;
    // its place in Table::all
    std::list<Pending *>::iterator at;
};

struct Table {
    std::mutex lock;
    std::condition_variable wake; // the settling thread waits on it
    std::condition_variable done; // a session's end waits for one in hand
    // every receipt aside in the order read: the first is due first
    std::list<Pending *> all;
    // the receipts of each connector and remote id in the order read: only
    // the first of each looks
    std::unordered_map<std::string, std::deque<Pending *>> lines;
    std::unordered_map<std::string, int> keywords; // receipts aside per remote id
    std::unordered_set<std::string> noted;         // remote ids noted since the last pass
    std::unordered_map<const connector_t *, int> per_connector;
    bool woken = false, stop = false, running = false;
    std::thread thread;
};

// never destroyed: a thread may note a key while the process ends
Table &table()
{
    static Table *t = new Table;
    return *t;
}

std::atomic<int> aside{0};
std::atomic<int> owed_waits{0};
// The latest of the operations written when the receipts aside were read
// (DlrSearch's mark; 0: none aside): only an operation written no later
// can be one a receipt waits for. Raised under the table's lock before a
// receipt joins it, lowered after a pass to the receipts left.
std::atomic<unsigned long long> watch{0};
// Such an operation left its sent table since the last count of what is
// owed: one is due (set by the response handling without the lock; the
// first to set it wakes the settling thread, which clears it as it counts).
std::atomic<bool> owed_moved{false};

// the most a connector holds aside: at least the receipts its binds may
// have in flight, which a centre sends again at once after a refresh
int bound_of(connector_t *c)
{
    int n = aside_floor.load();
    connector_pin_t pin{};
    if (const connconf_t *conf = connector_pin(c, &pin)) {
        n = std::max(n, std::max(conf->opsmaxoutstanding, 1) * std::max(conf->instances, 1));
        connector_unpin(&pin);
    }
    return n;
}

// Sets the receipt's stage, keeping the count of those waiting for
// responses (which makes a handled response wake the settling thread).
void set_stage(Pending *p, Stage stage)
{
    if (p->stage == stage)
        return;
    if (p->stage == Stage::WaitOwed)
        owed_waits.fetch_sub(1);
    if (stage == Stage::WaitOwed)
        owed_waits.fetch_add(1);
    p->stage = stage;
}

// Takes the receipt out of the table; under the lock.
void forget_locked(Table &t, Pending *p)
{
    t.all.erase(p->at);
    auto l = t.lines.find(p->order_key);
    if (l != t.lines.end()) {
        auto &q = l->second;
        q.erase(std::find(q.begin(), q.end(), p));
        if (q.empty())
            t.lines.erase(l);
        else
            q.front()->head = true;
    }
    auto k = t.keywords.find(p->keyword);
    if (k != t.keywords.end() && --k->second <= 0)
        t.keywords.erase(k);
    auto c = t.per_connector.find(p->connector);
    if (c != t.per_connector.end() && --c->second <= 0)
        t.per_connector.erase(c);
    set_stage(p, Stage::Ready);
    aside.fetch_sub(1);
}

void drop(Pending *p)
{
    dlrinfo_free(p->info);
    delete p;
}

// The protocol's answer to a receipt aside, taken from its report before
// the report is freed on its way; given once.
class Answer {
public:
    explicit Answer(dlrinfo_t *info)
        : later_(info->later), arg_(info->later_arg), release_(info->later_free)
    {
        info->later_arg = nullptr;
    }
    ~Answer()
    {
        if (release_ && arg_)
            release_(arg_);
    }
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;
    void give(connectorchild_t *cc, int outcome)
    {
        if (later_)
            later_(cc, arg_, outcome);
    }

private:
    dlr_later_t later_;
    void *arg_;
    void (*release_)(void *);
};

// The report is to be made with the record found (held; none: it goes
// the unmatched way).
void to_report(Pending *p, dlr_t *d)
{
    if (d)
        dlr_search_found(p->search, d);
    p->found = d;
    set_stage(p, Stage::Report);
}

// The search's time is up with its record still out of reach.
void give_up(Pending *p, const dlrfindarg_t &arg, bool held, DlrLook l)
{
    DlrSearch &s = p->search;
    if (!p->can_again && l == DlrLook::OtherOnly && !held) {
        // none of the connector's own came in time: another's, as before
        s.take_other = true;
        s.looked_once_more = true;
        dlr_t *d = nullptr;
        dlrfindarg_t again{};
        if (dlr_search_look(s, &d, &again) == DlrLook::Record) {
            to_report(p, d);
            return;
        }
    }
    dlr_search_gave_up(s, arg, held, p->can_again, held ? dlr_search_held_id(arg) : std::string());
    if (p->can_again)
        set_stage(p, Stage::Again);
    else
        to_report(p, nullptr);
}

// What the instances owe the receipts of one pass, read once, the first
// time a receipt asks (connector_owed_walk: each instance's sent table in
// one hold of its lock), whatever the number of receipts and destinations.
class OwedLook {
public:
    // Who owes a receipt a response that could file its record: an
    // instance of its connector that owes one written before it was read,
    // or, for a final with a destination, any OUTGOING connector's
    // instance that owes one to a message to that destination.
    struct Owing {
        bool any = false;
        // owed by an instance other than the receipt's own
        bool elsewhere = false;
        // the latest step towards it (monotonic ms) of an instance that
        // owes it and has not answered past it; -1 when none has
        long long progress = -1;
        // the longest OPSENTEXPIRES (s) of the connectors of the instances
        // that owe it
        int expires_s = 0;
    };
    // the receipts it will be asked about
    void expect(const DlrSearch &s)
    {
        if (std::find(connectors_.begin(), connectors_.end(), s.connector) == connectors_.end())
            connectors_.push_back(s.connector);
        if (s.keyed)
            keys_.push_back(s.dest_key);
    }
    Owing of(const DlrSearch &s)
    {
        read();
        Owing w;
        auto take = [&](const Inst &i) {
            w.any = true;
            if (i.cc != s.cc)
                w.elsewhere = true;
            w.expires_s = std::max(w.expires_s, i.expires_s);
            // an instance that answered an operation written after the
            // receipt was read is past what the receipt waits for
            if (i.answered <= s.mark)
                w.progress = std::max(w.progress, i.progress_ms);
        };
        auto c = by_connector_.find(s.connector);
        if (c != by_connector_.end())
            for (size_t n : c->second)
                if (insts_[n].oldest != 0 && insts_[n].oldest <= s.mark)
                    take(insts_[n]);
        if (s.keyed) {
            auto k = by_key_.find(s.dest_key);
            if (k != by_key_.end())
                for (const auto &o : k->second)
                    if (o.second <= s.mark)
                        take(insts_[o.first]);
        }
        return w;
    }
    bool owed(const DlrSearch &s) { return of(s).any; }

private:
    struct Inst {
        connectorchild_t *cc;
        unsigned long long oldest, answered;
        long long progress_ms;
        int expires_s;
    };
    void read()
    {
        if (read_)
            return;
        read_ = true;
        std::sort(keys_.begin(), keys_.end());
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
        connector_owed_walk(connectors_.data(), connectors_.size(), keys_.data(), keys_.size(),
                            &OwedLook::note, this);
    }
    // the connector's OPSENTEXPIRES, read once a look
    int expires_of(connector_t *c)
    {
        auto e = expires_.find(c);
        if (e != expires_.end())
            return e->second;
        int seconds = 30;
        connector_pin_t pin{};
        if (const connconf_t *conf = connector_pin(c, &pin)) {
            seconds = std::max(conf->opsentexpires, 0);
            connector_unpin(&pin);
        }
        expires_.emplace(c, seconds);
        return seconds;
    }
    static void note(const connector_owed_t *o, void *arg)
    {
        auto *self = static_cast<OwedLook *>(arg);
        const size_t n = self->insts_.size();
        self->insts_.push_back(
            {o->cc, o->oldest, o->answered, o->progress_ms, self->expires_of(o->connector)});
        self->by_connector_[o->connector].push_back(n);
        if (!o->outgoing)
            return;
        for (size_t i = 0; i < self->keys_.size(); i++)
            if (o->to[i] != 0)
                self->by_key_[self->keys_[i]].emplace_back(n, o->to[i]);
    }
    bool read_ = false;
    std::vector<connector_t *> connectors_;
    std::vector<unsigned> keys_;
    std::vector<Inst> insts_;
    std::unordered_map<const connector_t *, std::vector<size_t>> by_connector_;
    std::unordered_map<const connector_t *, int> expires_;
    // the OUTGOING instances that owe something to a key, with their oldest
    std::unordered_map<unsigned, std::vector<std::pair<size_t, unsigned long long>>> by_key_;
};

// How long a receipt waits for a response that could file its record: its
// time is moved on while that response is on its way.
//  - A peer that can be asked to send it again (SMPP): one second after
//    the latest step an owing session made towards it (a response handled
//    to an operation written before the receipt was read, or a request of
//    the peer's other than a keep-alive, behind which the response may
//    stand), as long as that session has answered nothing written after
//    the receipt was read. A centre that writes its answers only once its
//    receipt is answered makes no step: it is asked again after a second.
//  - A notification that an answer ends (UCP: acknowledged as unmatched,
//    its report is lost): while another session owes the response, until
//    that response is handled, its operation expires or that session ends
//    (what is owed then shrinks), but at most the longest OPSENTEXPIRES of
//    the connectors whose sessions owe it, and the margin a refresh pause
//    adds, from its read: a pause moves the operations' expiry on, and
//    pauses that come often enough would hold it for ever. Owed on its own
//    session only, while that session reads anything, up to a second after
//    its last read.
void wait_on(Pending *p, const OwedLook::Owing &w, Clock::time_point now)
{
    if (!w.any)
        return;
    const long long now_ms = deadline_now_ms();
    Clock::time_point until = p->due;
    if (p->can_again) {
        if (w.progress >= 0)
            until = now + std::chrono::milliseconds(w.progress + kDlrSearchWaitMs - now_ms);
    } else if (w.elsewhere) {
        p->owed_expires = std::max(p->owed_expires, w.expires_s);
        const Clock::time_point bound =
            p->search.began + std::chrono::seconds(p->owed_expires + kPauseMarginS);
        until = std::min(now + std::chrono::milliseconds(kDlrSearchWaitMs), bound);
    } else {
        const long long read = __atomic_load_n(&p->cc->lastread_ms, __ATOMIC_ACQUIRE);
        until = now + std::chrono::milliseconds(read + kDlrSearchWaitMs - now_ms);
    }
    if (until > p->due)
        p->due = until;
}

// Why a receipt is taken in a pass: it is new or its key was noted (it
// looks); its time is up; or what is owed moved (it counts).
enum class Why { Look, Due, Count };

// What became of a receipt taken in a pass: settled, looked for its record
// and stays, or only counted what is owed (its time moved on while that is
// on its way).
enum class Fate { Settled, Stays, Counted };

Fate examine(Pending *p, Why why, OwedLook &owed)
{
    DlrSearch &s = p->search;
    const auto now = Clock::now();
    // who owes it, worked out once: the pass's look does not change
    std::optional<OwedLook::Owing> owing;
    auto owing_now = [&]() -> const OwedLook::Owing & {
        if (!owing)
            owing = owed.of(s);
        return *owing;
    };
    // a wait for responses that are still owed needs no look yet, unless
    // its key was noted: its last look comes when its time is up for good
    if (why != Why::Look && p->stage == Stage::WaitOwed && owing_now().any) {
        wait_on(p, owing_now(), now);
        if (now < p->due)
            return Fate::Counted;
    }
    dlr_t *d = nullptr;
    dlrfindarg_t arg{};
    DlrLook l = DlrLook::None;
    const DlrStep step = dlr_search_run(s, &d, &arg, &l, [&] { return owing_now().any; });
    if (step == DlrStep::Found) {
        to_report(p, d);
        return Fate::Settled;
    }
    if (step == DlrStep::Unmatched) {
        dlr_search_unmatched(s, arg);
        to_report(p, nullptr);
        return Fate::Settled;
    }
    if (step == DlrStep::WaitOwed)
        wait_on(p, owing_now(), now);
    if (now >= p->due) {
        give_up(p, arg, step == DlrStep::WaitHeld, l);
        return Fate::Settled;
    }
    set_stage(p, step == DlrStep::WaitOwed ? Stage::WaitOwed : Stage::WaitHeld);
    return Fate::Stays;
}

// The receipts of one session settled in one pass: their reports are
// stored in one batch (one commit; a batch fails as a whole, and only its
// own session's), and only then are they answered. Where the message
// store writes each report at once (a web service), the records' writes
// do not join that batch: they are made together once the session's
// reports are stored, in one commit of the records' store instead of one
// each.
void settle_session(connectorchild_t *cc, const std::vector<Pending *> &ps)
{
    std::vector<std::pair<std::unique_ptr<Answer>, int>> answers;
    answers.reserve(ps.size());
    int reports = 0;
    for (Pending *p : ps)
        if (p->stage == Stage::Again)
            answers.emplace_back(std::make_unique<Answer>(p->info), DLR_LATER_AGAIN);
        else
            reports++;
    if (reports > 0) {
        zorv::ReadGroup group;
        const bool records_apart = !qe_db_writes_join_reads();
        if (records_apart)
            dlr_defer_writes();
        readbatch_resume();
        for (Pending *p : ps) {
            if (p->stage == Stage::Again)
                continue;
            dlrinfo_t *info = p->info;
            p->info = nullptr;
            info->delayed = &p->delayed;
            info->refused = &p->refused;
            auto answer = std::make_unique<Answer>(info);
            const int rc = dlr_report_finish(p->cc, p->found,
                                             p->has_source ? p->source.c_str() : nullptr,
                                             p->has_dest ? p->dest.c_str() : nullptr, info,
                                             nullptr, p->keyword, p->failover);
            p->found = nullptr;
            int outcome = DLR_LATER_TAKEN;
            if (p->refused)
                outcome = DLR_LATER_UNSTORED;
            else if (p->delayed)
                outcome = DLR_LATER_RELAYED;
            else if (rc == 0)
                outcome = DLR_LATER_UNMATCHED;
            answers.emplace_back(std::move(answer), outcome);
        }
        readbatch_pause();
        // a record whose write failed is saved again at its next release,
        // as after a write of its own
        if (records_apart)
            dlr_commit_deferred();
        const int rc = cc_read_commit();
        group.end();
        if (rc != 0) {
            CCLOG(cc, LOGFAC_DLR | XLOG_ERROR,
                  "%s: %s the reports of %d receipts could not be stored: asked for again\n",
                  "dlr_pending_settle", cc_name(cc), reports);
            for (auto &a : answers)
                if (a.second == DLR_LATER_TAKEN || a.second == DLR_LATER_UNMATCHED)
                    a.second = DLR_LATER_UNSTORED;
        }
    }
    for (auto &a : answers)
        a.first->give(cc, a.second);
}

// When the first receipt that waits its turn is due (a new one at once);
// max() when none. Under the lock.
Clock::time_point next_due_locked(const Table &t)
{
    auto at = Clock::time_point::max();
    for (const Pending *p : t.all)
        if (p->head && !p->in_hand)
            at = std::min(at, p->stage == Stage::Ready ? Clock::time_point::min() : p->due);
    return at;
}

// the latest mark of the receipts aside (0: none); under the lock
unsigned long long latest_mark_locked(const Table &t)
{
    unsigned long long m = 0;
    for (const Pending *p : t.all)
        m = std::max(m, p->search.mark);
    return m;
}

void settler()
{
    Table &t = table();
    zorv::NoCancel nocancel;
    auto last_count = Clock::time_point::min();
    std::unique_lock<std::mutex> g(t.lock);
    while (!t.stop) {
        // A pass when a receipt is new or its key noted, when one is due,
        // or, at most once every kOwedEvery, when what is owed moved; else
        // sleep until the first is due (or the next count may be made).
        const auto now = Clock::now();
        const bool moved = owed_moved.load();
        const bool count = moved && now >= last_count + kOwedEvery;
        if (!t.woken && !count) {
            auto until = next_due_locked(t);
            if (until > now) {
                if (moved)
                    until = std::min(until, last_count + kOwedEvery);
                if (until == Clock::time_point::max())
                    t.wake.wait(g);
                else
                    t.wake.wait_until(g, until);
                continue;
            }
        }
        if (count) {
            last_count = now;
            owed_moved.store(false);
        }
        t.woken = false;
        // the first receipt aside of each remote id and connector: one
        // that is new or noted looks, one that is due or waits for
        // responses when what is owed moved counts
        std::vector<std::pair<Pending *, Why>> work;
        // in the order read: what was read first is settled (and
        // answered) first
        for (Pending *p : t.all) {
            if (!p->head || p->in_hand)
                continue;
            Why why;
            if (p->stage == Stage::Ready || (!t.noted.empty() && t.noted.count(p->keyword)))
                why = Why::Look;
            else if (now >= p->due)
                why = Why::Due;
            else if (count && p->stage == Stage::WaitOwed)
                why = Why::Count;
            else
                continue;
            p->in_hand = true;
            work.emplace_back(p, why);
        }
        t.noted.clear();
        if (work.empty())
            continue;
        g.unlock();
        // a pass's time and what it did, for the profiling log
        profiling_t prof{};
        const bool timed = profiling_enabled != 0;
        if (timed)
            profiling_start(&prof);
        OwedLook owed;
        for (auto &w : work)
            owed.expect(w.first->search);
        std::vector<Pending *> settled;
        size_t looked = 0;
        // what is settled, by session, each in the order it was examined
        std::vector<std::pair<connectorchild_t *, std::vector<Pending *>>> sessions;
        for (auto &w : work) {
            Pending *p = w.first;
            const Fate fate = examine(p, w.second, owed);
            if (fate == Fate::Counted)
                continue;
            looked++;
            if (fate != Fate::Settled)
                continue;
            settled.push_back(p);
            auto s = std::find_if(sessions.begin(), sessions.end(),
                                  [&](const auto &x) { return x.first == p->cc; });
            if (s == sessions.end())
                sessions.emplace_back(p->cc, std::vector<Pending *>{p});
            else
                s->second.push_back(p);
        }
        for (auto &[cc, ps] : sessions)
            settle_session(cc, ps);
        if (timed) {
            char text[160];
            if (looked > 0) {
                const size_t again = (size_t)std::count_if(
                    settled.begin(), settled.end(),
                    [](const Pending *p) { return p->stage == Stage::Again; });
                snprintf(text, sizeof text,
                         "dlr_pending_settle pass: %zu receipts looked at, %zu reports made, %zu "
                         "asked for again, %zu sessions",
                         looked, settled.size() - again, again, sessions.size());
            } else {
                // only counted what is owed: nothing looked for a record
                snprintf(text, sizeof text,
                         "dlr_pending_settle count: %zu receipts waiting for responses counted "
                         "what is owed",
                         work.size());
            }
            profiling_complete(&prof, text);
        }
        connector_pins_drop();
        g.lock();
        for (auto &w : work)
            w.first->in_hand = false;
        for (Pending *p : settled) {
            forget_locked(t, p);
            drop(p);
        }
        if (!settled.empty()) {
            // the next of a remote id looks at once
            t.woken = true;
            watch.store(latest_mark_locked(t));
        }
        t.done.notify_all();
    }
}

// under the lock
void start_locked(Table &t)
{
    if (t.running)
        return;
    t.stop = false;
    t.running = true;
    t.thread = std::thread(settler);
}

// Whether the connector may set one more receipt aside. At its bound a
// receipt is not: the connector's sessions pay for their flood (every
// session of the connector alike: one bound is shared by all the centres
// that bind to it), and those already waiting keep their time. Said at
// WARNING once a minute.
bool room_for(connector_t *c, const DlrSearch &s, bool can_again)
{
    const int bound = bound_of(c);
    Table &t = table();
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.per_connector.find(c);
        if (it == t.per_connector.end() || it->second < bound)
            return true;
    }
    static zorv::MinuteGate said;
    xlog(LOGFAC_DLR | (said.open(s.cname.c_str()) ? XLOG_WARNING : XLOG_DEBUG),
         "%s: %s's sessions hold %d receipts waiting for their records, the connector's most: "
         "the receipt for remote id `%s' %s\n",
         "dlr_extract", s.cname.c_str(), bound, s.keyword.c_str(),
         can_again ? "is refused for now, to be sent again"
                   : "waits for its record on its reader");
    return false;
}

// Sets the receipt aside: it and its report are the table's from now on.
void add(Pending *p)
{
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    start_locked(t);
    t.per_connector[p->connector]++;
    t.keywords[p->keyword]++;
    auto &line = t.lines[p->order_key];
    line.push_back(p);
    p->head = line.size() == 1;
    // before it can be counted: a response to what it waits for from now
    // on makes a count due
    if (p->search.mark > watch.load())
        watch.store(p->search.mark);
    p->at = t.all.insert(t.all.end(), p);
    aside.fetch_add(1);
    t.woken = true;
    t.wake.notify_one();
}

// receipts of one remote id from one connector are settled in order
std::string order_key_of(const DlrSearch &s)
{
    std::string key = s.cname;
    key.push_back('\0');
    return key + s.keyword;
}

// whether a receipt of the search's remote id read earlier on its
// connector is aside
bool earlier_aside(const DlrSearch &s)
{
    if (aside.load() == 0)
        return false;
    const std::string key = order_key_of(s);
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    return t.lines.count(key) != 0;
}

} // namespace

dlr_t *dlr_pending_search(connectorchild_t *cc, const std::string &keyword,
                          const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
                          int injected, const std::string &failover, bool *set_aside)
{
    *set_aside = false;
    DlrSearch s;
    if (!dlr_search_make(&s, cc, keyword.c_str(), info, injected))
        return nullptr;
    // (one behind an earlier receipt of its id waits its turn unlooked)
    if (!earlier_aside(s)) {
        dlr_t *d = nullptr;
        dlrfindarg_t arg{};
        DlrLook l = DlrLook::None;
        OwedLook owed;
        owed.expect(s);
        const DlrStep step = dlr_search_run(s, &d, &arg, &l, [&] { return owed.owed(s); });
        if (step == DlrStep::Found) {
            dlr_search_found(s, d);
            return d;
        }
        if (step == DlrStep::Unmatched) {
            dlr_search_unmatched(s, arg);
            return nullptr;
        }
    }
    if (!room_for(s.connector, s, info->held != nullptr)) {
        if (info->held) {
            // a temporary error: the peer sends it again
            *info->held = 1;
            return nullptr;
        }
        return dlr_search_on_reader(s, info);
    }
    xlog(LOGFAC_DLR | XLOG_DEBUG,
         "%s: %s record of remote id `%s' out of reach: the receipt waits aside, its reader "
         "reads on\n",
         "dlr_extract", s.cname.c_str(), s.keyword.c_str());
    auto *p = new Pending;
    p->due = s.deadline;
    p->cc = cc;
    p->connector = s.connector;
    p->order_key = order_key_of(s);
    p->keyword = s.keyword;
    p->failover = failover;
    p->has_source = sourceaddr != nullptr;
    p->has_dest = destaddr != nullptr;
    if (sourceaddr)
        p->source = sourceaddr;
    if (destaddr)
        p->dest = destaddr;
    p->can_again = info->held != nullptr;
    // It looks once more in the settling thread's first pass: a response
    // that filed its record after the look above and before it joined the
    // table had no receipt aside to note. Only if that look finds nothing
    // either does it wait for the responses owed.
    set_stage(p, Stage::Ready);
    p->search = std::move(s);
    // the protocol answers it later; what pointed into the reader's
    // request is gone with it
    *info->delayed = 1;
    info->held = nullptr;
    info->delayed = nullptr;
    info->oh = nullptr;
    p->info = info;
    *set_aside = true;
    add(p);
    return nullptr;
}

extern "C" {

void dlr_pending_note_key(const char *key)
{
    if (aside.load() == 0 || !key || !*key)
        return;
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    std::string k(key);
    if (!t.keywords.count(k))
        return;
    t.noted.insert(std::move(k));
    t.woken = true;
    t.wake.notify_one();
}

void dlr_pending_owed_left(unsigned long long number)
{
    // written after every receipt aside was read: none waits for it
    if (number == 0 || number > watch.load())
        return;
    // a count is due already: the settling thread makes it in its time
    if (owed_moved.load(std::memory_order_relaxed) || owed_moved.exchange(true))
        return;
    // With no receipt waiting for responses the flag stays for the pass
    // that sets one waiting: a response between that pass's count and the
    // receipt's wait is counted after it.
    if (owed_waits.load() == 0)
        return;
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    t.wake.notify_one();
}

void dlr_pending_session_end(struct connectorchild_t *cc)
{
    if (!cc || aside.load() == 0)
        return;
    Table &t = table();
    std::vector<Pending *> gone;
    {
        std::unique_lock<std::mutex> g(t.lock);
        t.done.wait(g, [&] {
            return std::none_of(t.all.begin(), t.all.end(),
                                [&](const Pending *p) { return p->cc == cc && p->in_hand; });
        });
        for (auto i = t.all.begin(); i != t.all.end();) {
            Pending *p = *i++;
            if (p->cc == cc) {
                forget_locked(t, p);
                gone.push_back(p);
            }
        }
        if (t.all.empty())
            watch.store(0);
    }
    if (gone.empty())
        return;
    CCLOG(cc, LOGFAC_DLR | XLOG_INFO,
          "%s: %s session ended with %d receipts waiting for their records, unanswered: the "
          "peer sends them again\n",
          "dlr_pending_session_end", cc_name(cc), (int)gone.size());
    for (Pending *p : gone)
        drop(p);
}

int dlr_pending_count(struct connectorchild_t *cc)
{
    if (aside.load() == 0)
        return 0;
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    return (int)std::count_if(t.all.begin(), t.all.end(),
                              [&](const Pending *p) { return p->cc == cc; });
}

int dlr_pending_total(void)
{
    return aside.load();
}

void dlr_pending_set_floor(int n)
{
    aside_floor.store(n > 0 ? n : kAsideFloor);
}

void dlr_pending_shutdown(void)
{
    Table &t = table();
    std::thread th;
    std::vector<Pending *> left;
    {
        std::lock_guard<std::mutex> g(t.lock);
        if (t.running) {
            t.stop = true;
            t.running = false;
            th = std::move(t.thread);
            t.wake.notify_all();
        }
    }
    if (th.joinable())
        th.join();
    {
        std::lock_guard<std::mutex> g(t.lock);
        while (!t.all.empty()) {
            Pending *p = t.all.front();
            forget_locked(t, p);
            left.push_back(p);
        }
        t.noted.clear();
        t.woken = false;
        watch.store(0);
        owed_moved.store(false);
    }
    for (Pending *p : left)
        drop(p);
}

} // extern "C"
