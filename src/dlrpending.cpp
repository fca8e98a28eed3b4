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
#include "readbatch.h"
#include "thread.h"
#include "dlr-internal.h"
#include "connectorlog-internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a receipt waiting for responses counts again what is owed,
// responses or not: an operation that expires or is given back at a close
// moves it without a response. (A receipt waiting for a held record is
// woken by the record's release; one whose record is filed under another
// text than the one searched, equal only as a number, or kept by a store
// of its own, finds it at its last look, when its time is up.)
constexpr auto kOwedEvery = std::chrono::milliseconds(10);
// The receipts a connector may hold aside at least, whatever its windows:
// a burst of a few hundred milliseconds on a busy link, while one bind's
// reader lags behind the others, or what a centre sends again at once
// after a refresh. Past it a new one is not set aside (dlr_pending_search).
constexpr int kAsideFloor = 2048;
// the floor in force (tests set a smaller one)
std::atomic<int> aside_floor{kAsideFloor};

struct Pending {
    DlrSearch search;
    connectorchild_t *cc = nullptr;
    connector_t *connector = nullptr;
    // receipts of one remote id from one connector are settled in order
    std::string order_key;
    std::string keyword, failover, source, dest;
    bool has_source = false, has_dest = false;
    dlrinfo_t *info = nullptr;
    // the peer can be asked to send the report again
    bool can_again = false;
    // looks at its next turn: new, or its key was noted
    bool ready = true;
    // the settling thread works on it (the table's lock not held)
    bool in_hand = false;
    // the first of its line: the one of its remote id that looks
    bool head = false;
    // waits for responses (not for a held record)
    bool owed_wait = false;
    // when its time is up: the search's second, or later while its own
    // session keeps reading towards a response it owes (examine)
    Clock::time_point due;
    // settled by the pass that examined it: the peer is asked to send it
    // again, or else its report is made with found (held; none: it goes
    // the unmatched way)
    bool again = false;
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
    bool woken = false, responses = false, stop = false, running = false;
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
    if (p->owed_wait)
        owed_waits.fetch_sub(1);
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
        p->again = true;
    else
        to_report(p, nullptr);
}

// The oldest operations the connectors owe, read once a pass.
class OwedCache {
public:
    // whether a response that could file the search's record is still
    // owed: by its connector (its own instance's too: the reader reads on),
    // or, for a final, by any OUTGOING connector for a message to its
    // destination
    bool owed(const DlrSearch &s)
    {
        auto i = oldest_.find(s.connector);
        if (i == oldest_.end())
            i = oldest_.emplace(s.connector, connector_receipts_owed_from(s.connector)).first;
        if (i->second != 0 && i->second <= s.mark)
            return true;
        if (!s.keyed)
            return false;
        auto k = to_.find(s.dest_key);
        if (k == to_.end())
            k = to_.emplace(s.dest_key, connector_receipts_owed_to(s.dest_key, nullptr)).first;
        return k->second != 0 && k->second <= s.mark;
    }

private:
    std::unordered_map<const connector_t *, unsigned long long> oldest_;
    std::unordered_map<unsigned, unsigned long long> to_;
};

// Whether the receipt's own session still owes a response that could file
// its record and keeps reading towards it: that response is behind what
// the session reads, and the receipt waits for it until the session has
// read nothing for the search's second (a centre that answers nothing
// more before its receipt is answered), or ends. Then its time is moved
// on to then.
bool session_reads_on(Pending *p, Clock::time_point now)
{
    const unsigned long long own = connector_receipts_owed_by(p->cc);
    if (own == 0 || own > p->search.mark)
        return false;
    const long long idle =
        deadline_now_ms() - __atomic_load_n(&p->cc->lastread_ms, __ATOMIC_ACQUIRE);
    if (idle >= kDlrSearchWaitMs)
        return false;
    p->due = now + std::chrono::milliseconds(kDlrSearchWaitMs - idle);
    return true;
}

// What became of a receipt looked at.
enum class Fate { Settled, Stays };

Fate examine(Pending *p, bool look, OwedCache &cache)
{
    DlrSearch &s = p->search;
    const auto now = Clock::now();
    bool up = now >= p->due;
    // a wait for responses that are still owed needs no look yet
    if (!look && !up && p->owed_wait && cache.owed(s))
        return Fate::Stays;
    dlr_t *d = nullptr;
    dlrfindarg_t arg{};
    DlrLook l = DlrLook::None;
    const DlrStep step = dlr_search_run(s, &d, &arg, &l, [&] { return cache.owed(s); });
    if (step == DlrStep::Found) {
        to_report(p, d);
        return Fate::Settled;
    }
    if (step == DlrStep::Unmatched) {
        dlr_search_unmatched(s, arg);
        to_report(p, nullptr);
        return Fate::Settled;
    }
    const bool owed_wait = step == DlrStep::WaitOwed;
    if (up && owed_wait && session_reads_on(p, now))
        up = false;
    if (up) {
        give_up(p, arg, step == DlrStep::WaitHeld, l);
        return Fate::Settled;
    }
    if (owed_wait != p->owed_wait)
        owed_waits.fetch_add(owed_wait ? 1 : -1);
    p->owed_wait = owed_wait;
    return Fate::Stays;
}

// The receipts of one session settled in one pass: their reports are
// stored in one batch (one commit; a batch fails as a whole, and only its
// own session's), and only then are they answered.
void settle_session(connectorchild_t *cc, const std::vector<Pending *> &ps)
{
    std::vector<std::pair<std::unique_ptr<Answer>, int>> answers;
    answers.reserve(ps.size());
    int reports = 0;
    for (Pending *p : ps)
        if (p->again)
            answers.emplace_back(std::make_unique<Answer>(p->info), DLR_LATER_AGAIN);
        else
            reports++;
    if (reports > 0) {
        zorv::ReadGroup group;
        readbatch_resume();
        for (Pending *p : ps) {
            if (p->again)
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

void settler()
{
    Table &t = table();
    zorv::NoCancel nocancel;
    auto last_count = Clock::now();
    std::unique_lock<std::mutex> g(t.lock);
    while (!t.stop) {
        // the first receipt read is due first; what is owed is counted
        // again every little while
        auto pred = [&] { return t.stop || t.woken || t.responses; };
        if (t.all.empty()) {
            t.wake.wait(g, pred);
        } else {
            const auto until = std::min(last_count + kOwedEvery, t.all.front()->due);
            t.wake.wait_until(g, until, pred);
        }
        if (t.stop)
            break;
        const auto now = Clock::now();
        const bool count = t.responses || now >= last_count + kOwedEvery;
        if (count)
            last_count = now;
        t.woken = t.responses = false;
        // the first receipt aside of each remote id and connector: one
        // that is due or noted looks, one waiting for responses counts
        std::vector<std::pair<Pending *, bool>> work;
        // in the order read: what was read first is settled (and
        // answered) first
        for (Pending *p : t.all) {
            if (!p->head || p->in_hand)
                continue;
            const bool look = p->ready || now >= p->due ||
                              (!t.noted.empty() && t.noted.count(p->keyword));
            if (!look && !(count && p->owed_wait))
                continue;
            p->ready = false;
            p->in_hand = true;
            work.emplace_back(p, look);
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
        OwedCache cache;
        std::vector<Pending *> settled;
        // what is settled, by session, each in the order it was examined
        std::vector<std::pair<connectorchild_t *, std::vector<Pending *>>> sessions;
        for (auto &w : work) {
            Pending *p = w.first;
            if (examine(p, w.second, cache) != Fate::Settled)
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
            const size_t again = (size_t)std::count_if(settled.begin(), settled.end(),
                                                       [](const Pending *p) { return p->again; });
            char text[160];
            snprintf(text, sizeof text,
                     "dlr_pending_settle pass: %zu receipts looked at, %zu reports made, %zu "
                     "asked for again, %zu sessions",
                     work.size(), settled.size() - again, again, sessions.size());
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
        // the next of a remote id looks at once
        if (!settled.empty())
            t.woken = true;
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
// receipt is not: the flooding session pays for its flood, and those
// already waiting keep their time. Said at WARNING once a minute.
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
         "%s: %s holds %d receipts waiting for their records, its most: the receipt for remote "
         "id `%s' %s\n",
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
    DlrStep step = DlrStep::WaitHeld; // behind an earlier receipt of its id
    if (!earlier_aside(s)) {
        dlr_t *d = nullptr;
        dlrfindarg_t arg{};
        DlrLook l = DlrLook::None;
        OwedCache cache;
        step = dlr_search_run(s, &d, &arg, &l, [&] { return cache.owed(s); });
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
    p->owed_wait = step == DlrStep::WaitOwed;
    if (p->owed_wait)
        owed_waits.fetch_add(1);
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

void dlr_pending_responses_moved(void)
{
    if (owed_waits.load() == 0)
        return;
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    t.responses = true;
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
        t.woken = t.responses = false;
    }
    for (Pending *p : left)
        drop(p);
}

} // extern "C"
