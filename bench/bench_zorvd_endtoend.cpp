// The daemon end to end through its management protocol, beside Kannel on
// the same machine in the same run.
//
// zorvd runs with its default stores and two management connectors: A,
// where alice's sessions submit (and fetch the delivery reports of what
// they sent), and B, where bob's sessions fetch and confirm what the route
// list queued for him. Sixteen sessions submit one message at a time,
// pipelined (a window of replies outstanding), or in BEGINBATCH batches;
// 4 or 16 sessions fetch and confirm. A message counts when bob has
// confirmed it; its latency runs from the moment its frame was written to
// the moment bob read it. Every row names the IDWINDOW of its daemon.
//
// Kannel 1.4.5 (Debian's bearerbox and smsbox, store-type spool) carries
// the same traffic from HTTP sendsms over 16 keep-alive connections to an
// SMPP sink of ours, which answers at once and sends a delivery receipt
// when asked; the receipts come back to an HTTP listener of ours through
// dlr-url. A Kannel message counts when the sink has it.
//
// Processor time is the children's utime+stime from /proc/<pid>/stat over
// the row, per message; cores are that time over the wall time, and the
// peak of it over 1-second samples. The last column ("bench") gives the
// cores this program's own clients and sinks used meanwhile: they share
// the machine with what they measure.
//
// Then the memory one queued message holds: --queued messages (default
// 1,000,000, also ZORV_BENCH_QUEUED) submitted for a user nobody fetches,
// the resident memory before and after, and every one of them fetched
// afterwards, each id exactly once. Queueing and fetching are each bounded
// by --queue-seconds (default 30); the counts say how many made it.
//
//   bench_zorvd_endtoend [--seconds S] [--queued N] [--queue-seconds S]
//                        [--rows TEXT] [--no-kannel]
//
// --seconds: submitting time per row (default 3; each row then waits at
// most 2 x S + 5 s for the fetching side); --rows: only the rows whose
// name holds TEXT (and no memory phase unless TEXT is "memory"). Each
// daemon's pid is printed when it starts, for a profiler to attach.
// Everything listens on loopback ports of its own; every child runs in a
// temporary directory and is killed at the end (ZORV_BENCH_KEEP keeps the
// directories).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../tests/support/hexbytes.h"
#include "benchnet.h"
#include "benchsmpp.h"
#include "benchutil.h"

using namespace std::chrono_literals;
using namespace zorvbench;
using zorvtest::hex_upper;

namespace {

const std::string kZorvd = ZORV_TOOL_DIR "/zorvd";
const int kSubmitters = 16;
const int kWindow = 32;
const int kBatch = 100;

// management operations and option keys (wire numbers)
enum {
    OP_LOGON = 1, OP_SEND = 2, OP_BEGINBATCH = 4, OP_ENDBATCH = 5, OP_GETFIRST = 29,
    OP_CONFIRM = 30, OP_RESP = 100
};
enum {
    K_ID = 1, K_SOURCEADDR = 2, K_DESTADDR = 8, K_MESSAGE = 16, K_DLR = 19, K_USERNAME = 22,
    K_PASSWORD = 23, K_MSGTYPE = 25, K_RETCODE = 40, K_QUEUESIZE = 86
};

long now_ns()
{
    return (long)std::chrono::duration_cast<std::chrono::nanoseconds>(
               Clock::now().time_since_epoch())
        .count();
}

// ---- processor time and memory from /proc ------------------------------------------------

double cpu_of(const std::vector<pid_t> &pids)
{
    double sum = 0;
    for (pid_t p : pids)
        sum += std::max(0.0, cpu_seconds(p));
    return sum;
}

// Processor time of a set of processes over a stretch of wall time, and
// the most cores they used in any 1-second sample of it.
class CpuMeter {
public:
    explicit CpuMeter(std::vector<pid_t> pids) : pids_(std::move(pids))
    {
        t0_ = Clock::now();
        cpu0_ = cpu_of(pids_);
        sampler_ = std::thread([this] {
            double last = cpu0_;
            auto tl = t0_;
            while (!stop_) {
                std::unique_lock<std::mutex> g(lock_);
                cv_.wait_for(g, 1s, [&] { return stop_.load(); });
                if (stop_)
                    break;
                double c = cpu_of(pids_);
                double dt = secs_since(tl);
                if (dt > 0.5)
                    peak_ = std::max(peak_, (c - last) / dt);
                last = c;
                tl = Clock::now();
            }
        });
    }
    ~CpuMeter() { finish(); }
    // ends the stretch; its processor seconds
    double finish()
    {
        if (sampler_.joinable()) {
            {
                std::lock_guard<std::mutex> g(lock_);
                stop_ = true;
            }
            cv_.notify_all();
            sampler_.join();
            cpu_ = cpu_of(pids_) - cpu0_;
            wall_ = secs_since(t0_);
        }
        return cpu_;
    }
    double wall() const { return wall_; }
    // the peak of the samples; the average when the stretch was shorter
    // than one sample
    double peak() const { return std::max(peak_, wall_ > 0 ? cpu_ / wall_ : 0); }

private:
    std::vector<pid_t> pids_;
    Clock::time_point t0_;
    double cpu0_ = 0, cpu_ = 0, wall_ = 0, peak_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable cv_;
    std::thread sampler_;
};

// ---- the management protocol, client side ------------------------------------------------

std::string unhex(const std::string &h)
{
    std::string out;
    auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char)(v(h[i]) << 4 | v(h[i + 1]));
    return out;
}

// One frame: 0x02, the operation in three digits, a line feed, per
// option "key:value" and a line feed, 0x03. MESSAGE is given as hex.
void frame(std::string *out, int op, const std::vector<std::pair<int, std::string>> &opts)
{
    char num[16];
    snprintf(num, sizeof num, "\x02%03d\n", op);
    *out += num;
    for (const auto &o : opts) {
        snprintf(num, sizeof num, "%03d:", o.first);
        *out += num;
        *out += o.second;
        *out += '\n';
    }
    *out += '\x03';
}

// A reply as the bench needs it: the operation and the options it looks at.
struct Reply {
    int op = -1;
    int retcode = -1000;
    bool has_id = false;
    std::string id, message;
    int msgtype = -1;
    long queuesize = -1;
};

// One management session on a blocking socket; replies are read from a
// buffer, so requests may be pipelined.
class Session {
public:
    ~Session()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool open(int port)
    {
        fd_ = connect_to(port);
        return fd_ >= 0;
    }
    bool logon(const std::string &user, const std::string &pw)
    {
        std::string f;
        frame(&f, OP_LOGON, {{K_USERNAME, user}, {K_PASSWORD, pw}});
        if (!write(f))
            return false;
        Reply r;
        return next(&r, 10000) && r.op == OP_LOGON + OP_RESP && r.retcode == 0;
    }
    bool write(const std::string &bytes) { return send_all(fd_, bytes); }
    // the next reply within ms; false when none came or the frame was bad
    bool next(Reply *r, int ms)
    {
        auto t0 = Clock::now();
        for (;;) {
            size_t s = in_.find('\x02', pos_);
            size_t e = s == std::string::npos ? s : in_.find('\x03', s);
            if (e != std::string::npos) {
                parse(s + 1, e, r);
                pos_ = e + 1;
                if (pos_ > 65536 || pos_ == in_.size()) {
                    in_.erase(0, pos_);
                    pos_ = 0;
                }
                return r->op >= 0;
            }
            int left = ms - (int)(secs_since(t0) * 1000);
            if (left <= 0 || !read_some(fd_, &in_, left))
                return false;
        }
    }

private:
    void parse(size_t b, size_t e, Reply *r)
    {
        *r = Reply{};
        const char *p = in_.data() + b, *end = in_.data() + e;
        if (end - p < 3)
            return;
        r->op = atoi(std::string(p, 3).c_str());
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        p = nl ? nl + 1 : end;
        while (p < end) {
            nl = (const char *)memchr(p, '\n', (size_t)(end - p));
            const char *le = nl ? nl : end;
            const char *colon = (const char *)memchr(p, ':', (size_t)(le - p));
            if (colon) {
                int key = atoi(std::string(p, (size_t)(colon - p)).c_str());
                std::string_view v(colon + 1, (size_t)(le - colon - 1));
                switch (key) {
                case K_ID:
                    r->has_id = true;
                    r->id.assign(v);
                    break;
                case K_RETCODE:
                    r->retcode = atoi(std::string(v).c_str());
                    break;
                case K_MESSAGE:
                    r->message.assign(v);
                    break;
                case K_MSGTYPE:
                    r->msgtype = atoi(std::string(v).c_str());
                    break;
                case K_QUEUESIZE:
                    r->queuesize = atol(std::string(v).c_str());
                    break;
                }
            }
            p = le + 1;
        }
    }

    int fd_ = -1;
    std::string in_;
    size_t pos_ = 0;
};

std::unique_ptr<Session> logged_in(int port, const std::string &user, const std::string &pw)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        auto s = std::make_unique<Session>();
        if (s->open(port) && s->logon(user, pw))
            return s;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

// ---- the daemon --------------------------------------------------------------------------

int shm_key(int n)
{
    return 0x5d000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

// The built daemon on a directory of its own with its default stores:
// management connectors A (submitters, and the reports of what they sent)
// and B (the fetching side); destination 4917 goes to bob on B, 4918 to
// carol on B.
class Daemon : public DaemonChild {
public:
    Daemon(int key, long idwindow) : DaemonChild(key)
    {
        port_a_ = free_port();
        port_b_ = free_port();
        std::string cfg = "SHMKEY=" + std::to_string(key) + "\nIDWINDOW=" +
                          std::to_string(idwindow) + "\nROUTING=routes\n";
        for (auto [name, port] : {std::pair{"A", port_a_}, std::pair{"B", port_b_}})
            cfg += std::string("CONNECTOR ") + name + " <\nPROTOCOL=QAP\nTYPE=INCOMING\n" +
                   "ADDRESS=127.0.0.1:" + std::to_string(port) +
                   "\nUSERS=users\nINSTANCES=40\n>\n";
        write_text(dir().file("server.cfg"), cfg);
        write_text(dir().file("users"), "alice a-b3nch\nbob b-b3nch\ncarol c-b3nch\n");
        write_text(dir().file("routes"), "%4917 B USERNAME=bob\n%4918 B USERNAME=carol\n");
    }
    // pid() is the daemon's own: the child is env, which execs it
    bool start()
    {
        return DaemonChild::start(
            {"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + dir().path, kZorvd, "--fg"});
    }
    int port_a() const { return port_a_; }
    int port_b() const { return port_b_; }

private:
    int port_a_, port_b_;
};

// ---- rows --------------------------------------------------------------------------------

enum class Mode { One, Pipelined, Batch };

const char *mode_name(Mode m)
{
    return m == Mode::One ? "one at a time" : m == Mode::Pipelined ? "pipelined" : "batches";
}

struct Row {
    std::string name;
    long idwindow = 0;
    std::string mode;
    int submitters = 0, fetchers = 0;
    bool reports = false;
    double rate = 0, report_rate = 0, p50 = -1, p99 = -1, cpu_us = 0, cores = 0, peak = 0;
    double client_cores = 0; // the bench's own load clients and sinks, for information
    long accepted = 0, fetched = 0, nreports = 0, refused = 0;
};

struct Latencies {
    std::mutex lock;
    std::vector<double> ms;
    void add(std::vector<double> &mine)
    {
        std::lock_guard<std::mutex> g(lock);
        ms.insert(ms.end(), mine.begin(), mine.end());
    }
    void into(Row *row)
    {
        if (ms.empty())
            return;
        std::sort(ms.begin(), ms.end());
        row->p50 = ms[(size_t)((double)(ms.size() - 1) * 0.50)];
        row->p99 = ms[(size_t)((double)(ms.size() - 1) * 0.99)];
    }
};

struct Traffic {
    std::atomic<long> accepted{0}, refused{0}, fetched{0}, reports{0}, lost{0};
    std::atomic<bool> submitting{true}, stop_fetching{false};
    Latencies lat;
};

// One submitting session until the deadline: one request at a time, a
// window of kWindow replies outstanding, or batches of kBatch. The text
// carries the row's tag and the moment the frame was written.
void submitter(int port, Mode mode, bool reports, const std::string &tag, int who,
               Clock::time_point until, Traffic *t)
{
    auto s = logged_in(port, "alice", "a-b3nch");
    if (!s) {
        t->lost++;
        return;
    }
    long seq = 0;
    auto message = [&](std::string *out) {
        std::string text = tag + ":" + std::to_string(who) + ":" + std::to_string(seq) + ":" +
                           std::to_string(now_ns());
        std::vector<std::pair<int, std::string>> o = {
            {K_SOURCEADDR, "4711"},
            {K_DESTADDR, "4917" + std::to_string(100000 + (seq * 16 + who) % 900000)},
            {K_MESSAGE, hex_upper(text)}};
        if (reports)
            o.push_back({K_DLR, "1"});
        frame(out, OP_SEND, o);
        seq++;
    };
    Reply r;
    std::string out;
    int outstanding = 0;
    const int window = mode == Mode::Pipelined ? kWindow : 1;
    bool ok = true;
    while (ok && (Clock::now() < until || outstanding > 0)) {
        out.clear();
        if (mode == Mode::Batch) {
            frame(&out, OP_BEGINBATCH, {});
            if (!s->write(out) || !s->next(&r, 30000) || r.op != OP_BEGINBATCH + OP_RESP) {
                ok = false;
                break;
            }
            out.clear();
            for (int i = 0; i < kBatch; i++)
                message(&out);
            frame(&out, OP_ENDBATCH, {});
            if (!s->write(out) || !s->next(&r, 30000) || r.op != OP_ENDBATCH + OP_RESP) {
                ok = false;
                break;
            }
            if (r.retcode == 0)
                t->accepted += kBatch;
            else
                t->refused += kBatch; // at least one of them; the others cannot be told
            continue;
        }
        while (outstanding < window && Clock::now() < until) {
            message(&out);
            outstanding++;
        }
        if (!out.empty() && !s->write(out)) {
            ok = false;
            break;
        }
        // one reply at least, then whatever else is there already
        do {
            if (!s->next(&r, 30000) || r.op != OP_SEND + OP_RESP) {
                ok = false;
                break;
            }
            outstanding--;
            if (r.retcode == 0)
                t->accepted++;
            else
                t->refused++;
        } while (outstanding > 0 && Clock::now() >= until);
    }
    if (!ok)
        t->lost++;
}

// One fetching session: GETFIRSTMESSAGE, and for each entry its
// confirmation written together with the next GETFIRSTMESSAGE. Entries
// of the row (their text starts with tag) count, with their latency; the
// others are confirmed too (left from an earlier row). With reports set
// it counts delivery reports instead.
void fetcher(int port, const std::string &user, const std::string &pw, const std::string &tag,
             bool reports, Traffic *t)
{
    auto s = logged_in(port, user, pw);
    if (!s) {
        t->lost++;
        return;
    }
    std::vector<double> lat;
    std::string out, get;
    frame(&get, OP_GETFIRST, {});
    Reply r, c;
    bool ok = s->write(get);
    while (ok) {
        if (!s->next(&r, 30000) || r.op != OP_GETFIRST + OP_RESP) {
            ok = false;
            break;
        }
        if (!r.has_id) {
            if (t->stop_fetching)
                break;
            std::this_thread::sleep_for(1ms);
            ok = s->write(get);
            continue;
        }
        long now = now_ns();
        if (reports) {
            if (r.msgtype == 5)
                t->reports++;
        } else {
            std::string text = unhex(r.message);
            if (text.compare(0, tag.size() + 1, tag + ":") == 0) {
                size_t p = text.rfind(':');
                long sent = atol(text.c_str() + p + 1);
                lat.push_back((double)(now - sent) / 1e6);
                t->fetched++;
            }
        }
        out.clear();
        frame(&out, OP_CONFIRM, {{K_ID, r.id}, {K_RETCODE, "0"}});
        bool last = t->stop_fetching;
        if (!last)
            out += get;
        if (!s->write(out) || !s->next(&c, 30000) || c.op != OP_CONFIRM + OP_RESP ||
            c.retcode != 0) {
            ok = false;
            break;
        }
        if (last)
            break;
    }
    if (!ok)
        t->lost++;
    t->lat.add(lat);
}

// Waits until done(), at most bound_seconds from now and only while
// go_on(); the moment of the last arrival that was seen (when count()
// last changed, or the end when done) is what ends the measured time.
template <class Done, class Count, class GoOn>
Clock::time_point last_arrival(double bound_seconds, Done done, Count count, GoOn go_on)
{
    auto t_last = Clock::now();
    long seen = -1;
    auto bound = Clock::now() + span(bound_seconds);
    while (!done() && Clock::now() < bound && go_on()) {
        long n = count();
        if (n != seen) {
            seen = n;
            t_last = Clock::now();
        }
        std::this_thread::sleep_for(2ms);
    }
    if (done())
        t_last = Clock::now();
    return t_last;
}

// The rates and processor figures of a row whose counts are set, over
// wall seconds of traffic and the meters of the system under test and
// of this program's own clients.
void rates_into(Row *r, double wall, CpuMeter &meter, CpuMeter &client)
{
    double cpu = meter.finish();
    double client_cpu = client.finish();
    r->rate = wall > 0 ? (double)std::min(r->fetched, r->accepted) / wall : 0;
    r->report_rate = r->reports && wall > 0 ? (double)r->nreports / wall : 0;
    r->cpu_us = r->fetched > 0 ? cpu * 1e6 / (double)r->fetched : 0;
    r->cores = meter.wall() > 0 ? cpu / meter.wall() : 0;
    r->peak = meter.peak();
    r->client_cores = client.wall() > 0 ? client_cpu / client.wall() : 0;
}

// One row on a running daemon: the submitters for `seconds`, the fetchers
// until they have what was accepted (and the reports of it), at most
// 2 x seconds + 5 s after the submitters stopped.
Row run_row(Daemon &d, long idwindow, Mode mode, int fetchers, bool reports, double seconds,
            int serial)
{
    Row row;
    row.idwindow = idwindow;
    row.mode = mode_name(mode);
    row.submitters = kSubmitters;
    row.fetchers = fetchers;
    row.reports = reports;
    std::string tag = "r" + std::to_string(serial);
    Traffic t;
    std::vector<std::thread> fetch, submit;
    CpuMeter meter({d.pid()}), client({getpid()});
    auto t0 = Clock::now();
    for (int i = 0; i < fetchers; i++) {
        fetch.emplace_back(fetcher, d.port_b(), "bob", "b-b3nch", tag, false, &t);
        if (reports)
            fetch.emplace_back(fetcher, d.port_a(), "alice", "a-b3nch", tag, true, &t);
    }
    auto until = t0 + span(seconds);
    for (int i = 0; i < kSubmitters; i++)
        submit.emplace_back(submitter, d.port_a(), mode, reports, tag, i, until, &t);
    for (auto &th : submit)
        th.join();
    auto done = [&] {
        return t.fetched >= t.accepted && (!reports || t.reports >= t.accepted);
    };
    auto t_last = last_arrival(
        seconds * 2 + 5, done, [&] { return t.fetched + t.reports; }, [&] { return t.lost == 0; });
    double wall = std::chrono::duration<double>(t_last - t0).count();
    meter.finish();
    client.finish();
    t.stop_fetching = true;
    for (auto &th : fetch)
        th.join();
    row.accepted = t.accepted;
    row.refused = t.refused;
    row.fetched = t.fetched;
    row.nreports = t.reports;
    rates_into(&row, wall, meter, client);
    t.lat.into(&row);
    char name[160];
    snprintf(name, sizeof name, "zorvd IDWINDOW %ld, %s, %d+%d sessions%s", idwindow,
             row.mode.c_str(), kSubmitters, fetchers, reports ? ", reports" : "");
    row.name = name;
    if (t.lost > 0)
        printf("  %s: %ld sessions failed (log-on refused or a reply missing)\n", name,
               t.lost.load());
    if (!done())
        printf("  %s: cut at the bound: %ld accepted, %ld fetched, %ld reports\n", name,
               t.accepted.load(), t.fetched.load(), t.reports.load());
    return row;
}

void print_row(const Row &r)
{
    printf("  %-52s %9.0f %9.0f %8.2f %8.2f %9.1f %6.2f %6.2f %9ld %6.2f\n", r.name.c_str(), r.rate,
           r.report_rate, r.p50, r.p99, r.cpu_us, r.cores, r.peak, r.fetched, r.client_cores);
    fflush(stdout);
}

void print_head()
{
    printf("  %-52s %9s %9s %8s %8s %9s %6s %6s %9s %6s\n", "row", "msg/s", "reports/s", "p50 ms",
           "p99 ms", "us CPU/msg", "cores", "peak", "messages", "bench");
}

// ---- the memory a queued message holds ---------------------------------------------------

void memory_phase(long queued, double bound)
{
    printf("\nmemory: %ld messages queued for carol, whom nobody fetches for (IDWINDOW 1000, "
           "pipelined from %d sessions), at most %.0f s to queue and %.0f s to fetch\n",
           queued, kSubmitters, bound, bound);
    Daemon d(shm_key(9), 1000);
    if (!d.start()) {
        printf("  zorvd did not start:\n%s\n", d.why().c_str());
        return;
    }
    printf("  zorvd pid %d\n", (int)d.pid());
    // a moment for the daemon to settle before the first figure
    std::this_thread::sleep_for(1s);
    long rss0 = rss_kb(d.pid());
    std::mutex ids_lock;
    std::unordered_map<std::string, uint8_t> ids;
    ids.reserve((size_t)queued);
    std::atomic<long> next{0};
    auto until = Clock::now() + span(bound);
    auto t0 = Clock::now();
    std::vector<std::thread> subs;
    std::atomic<long> refused{0}, failed{0};
    for (int i = 0; i < kSubmitters; i++)
        subs.emplace_back([&] {
            auto s = logged_in(d.port_a(), "alice", "a-b3nch");
            if (!s) {
                failed++;
                return;
            }
            std::vector<std::string> mine;
            int outstanding = 0;
            Reply r;
            std::string out;
            for (;;) {
                out.clear();
                while (outstanding < kWindow && Clock::now() < until) {
                    long n = next++;
                    if (n >= queued) {
                        next--;
                        break;
                    }
                    const std::string text = "queued message " + std::to_string(n);
                    frame(&out, OP_SEND, {{K_SOURCEADDR, "4711"},
                                          {K_DESTADDR, "4918" + std::to_string(n % 1000000)},
                                          {K_MESSAGE, hex_upper(text)}});
                    outstanding++;
                }
                if (outstanding == 0)
                    break;
                if (!out.empty() && !s->write(out)) {
                    failed++;
                    break;
                }
                if (!s->next(&r, 30000) || r.op != OP_SEND + OP_RESP) {
                    failed++;
                    break;
                }
                outstanding--;
                if (r.retcode == 0 && r.has_id)
                    mine.push_back(r.id);
                else
                    refused++;
            }
            std::lock_guard<std::mutex> g(ids_lock);
            for (auto &id : mine)
                ids[id]++;
        });
    for (auto &th : subs)
        th.join();
    double took = secs_since(t0);
    long n = 0, dup = 0;
    for (auto &[id, c] : ids) {
        n += c;
        dup += c > 1;
    }
    // a moment for the stores' writers to settle
    std::this_thread::sleep_for(1s);
    long rss1 = rss_kb(d.pid());
    printf("  %ld of %ld accepted in %.1f s (%.0f msg/s)%s; %ld refused, %ld sessions failed, "
           "%ld ids given twice\n",
           n, queued, took, (double)n / took, n < queued ? " -- CUT by the time bound" : "",
           refused.load(), failed.load(), dup);
    double per = n > 0 ? (double)(rss1 - rss0) * 1024.0 / (double)n : 0;
    printf("  resident %ld kB -> %ld kB: %.1f bytes per queued message\n", rss0, rss1, per);
    zorvbench::result_line("zorvd resident bytes per queued message (" + std::to_string(n) +
                               " queued)",
                           per, "B", "none", 0);
    fflush(stdout);

    // carol takes them all
    std::atomic<long> got{0}, strangers{0}, again{0}, ffail{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> fetch;
    auto t1 = Clock::now();
    for (int i = 0; i < kSubmitters; i++)
        fetch.emplace_back([&] {
            auto s = logged_in(d.port_b(), "carol", "c-b3nch");
            if (!s) {
                ffail++;
                return;
            }
            std::string get, out;
            frame(&get, OP_GETFIRST, {});
            Reply r, c;
            if (!s->write(get))
                return;
            while (true) {
                if (!s->next(&r, 30000) || r.op != OP_GETFIRST + OP_RESP) {
                    ffail++;
                    return;
                }
                if (!r.has_id) {
                    if (stop || r.queuesize == 0)
                        return;
                    std::this_thread::sleep_for(1ms);
                    if (!s->write(get))
                        return;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> g(ids_lock);
                    auto it = ids.find(r.id);
                    if (it == ids.end())
                        strangers++;
                    else if (it->second++ != 1)
                        again++;
                }
                got++;
                out.clear();
                frame(&out, OP_CONFIRM, {{K_ID, r.id}, {K_RETCODE, "0"}});
                bool last = stop;
                if (!last)
                    out += get;
                if (!s->write(out) || !s->next(&c, 30000) || c.retcode != 0) {
                    ffail++;
                    return;
                }
                if (last)
                    return;
            }
        });
    wait_until([&] { return got >= n; }, bound);
    stop = true;
    for (auto &th : fetch)
        th.join();
    double fetched_in = secs_since(t1);
    long once = 0, missing = 0;
    for (auto &[id, c] : ids) {
        once += c == 2;
        missing += c == 1;
    }
    printf("  fetched %ld in %.1f s (%.0f msg/s): %ld of %ld ids exactly once, %ld not fetched%s, "
           "%ld more than once, %ld not among those accepted, %ld sessions failed %s\n",
           got.load(), fetched_in, (double)got / fetched_in, once, n, missing,
           missing > 0 ? " (CUT by the time bound)" : "", again.load(), strangers.load(),
           ffail.load(), again == 0 && strangers == 0 && missing == 0 ? "(all well)" : "(FAULT)");
    fflush(stdout);
}

// ---- Kannel ------------------------------------------------------------------------------

// The SMS centre Kannel binds to: every submit_sm answered at once with a
// decimal id, counted with its latency (the text is "k" and the moment the
// HTTP request was written), and a delivery receipt sent when the message
// asks for one.
class SmppSink : public Server {
public:
    std::atomic<long> submits{0}, receipts{0};
    std::atomic<int> binds{0};
    Latencies lat;
    ~SmppSink() override { stop(); }

private:
    void serve(int fd) override
    {
        std::string in, out;
        uint32_t myseq = 1;
        std::vector<double> mine;
        while (!stop_) {
            if (!read_some(fd, &in, 50))
                break;
            // a length no PDU has ends the whole sink, as a broken peer would
            if (!each_pdu(&in, [&](uint32_t id, uint32_t, uint32_t seq, const char *b, size_t n) {
                switch (id) {
                case BIND_TRX:
                case 0x1:
                case 0x2:
                    out += pdu(id | RESP, seq, cs("benchsink"));
                    binds++;
                    break;
                case SUBMIT: {
                    std::string msgid = std::to_string(next_id_++);
                    out += pdu(SUBMIT | RESP, seq, cs(msgid));
                    SubmitSm sm;
                    if (!parse_submit(b, n, &sm))
                        break;
                    if (sm.text.size() > 1 && sm.text[0] == 'k')
                        mine.push_back((double)(now_ns() - atol(sm.text.c_str() + 1)) / 1e6);
                    if (sm.receipt) {
                        out += zorvbench::smpp_receipt(myseq++, sm.src, sm.dst, msgid);
                        receipts++;
                    }
                    submits++;
                    break;
                }
                default:
                    answer_other(id, seq, &out);
                }
            }))
                stop_ = true;
            if (!out.empty() && !send_all(fd, out))
                break;
            out.clear();
            if (!mine.empty()) {
                lat.add(mine);
                mine.clear();
            }
        }
    }
    std::atomic<long> next_id_{1};
};

// The dlr-url Kannel's smsbox calls for every report: each GET answered
// 200 on a kept-alive connection and counted.
class DlrListener : public Server {
public:
    std::atomic<long> calls{0};
    ~DlrListener() override { stop(); }

private:
    void serve(int fd) override
    {
        std::string in;
        static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        while (!stop_) {
            if (!read_some(fd, &in, 50))
                break;
            std::string out;
            size_t e;
            while ((e = in.find("\r\n\r\n")) != std::string::npos) {
                in.erase(0, e + 4);
                calls++;
                out += ok;
            }
            if (!out.empty() && !send_all(fd, out))
                break;
        }
    }
};

std::string urlencode(const std::string &s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += (char)c;
        } else {
            snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

// One keep-alive connection to smsbox's sendsms, one request at a time
// until the deadline; a 202 counts as taken.
void sendsms_client(int port, int who, const std::string &dlr, Clock::time_point until,
                    std::atomic<long> *taken, std::atomic<long> *failed,
                    std::atomic<long> *connections)
{
    KeepAlive http(port);
    for (long i = 0; Clock::now() < until; i++) {
        if (!http.ready()) {
            failed->fetch_add(1);
            continue;
        }
        std::string to = "4917" + std::to_string(100000 + (i * 16 + who) % 900000);
        if (http.exchange(sendsms_get(to, "&text=k" + std::to_string(now_ns()) + dlr), until + 10s) &&
            http.answer().compare(9, 3, "202") == 0)
            taken->fetch_add(1);
        else
            failed->fetch_add(1);
    }
    connections->fetch_add(http.made());
}

// Kannel's bearerbox (an SMPP connection to our sink, store-type spool)
// and smsbox, driven by 16 sendsms connections; two rows, without and
// with a delivery report per message. Empty when Kannel could not run.
std::vector<Row> kannel_rows(double seconds)
{
    std::vector<Row> rows;
    SmppSink sink;
    DlrListener dlr;
    if (!sink.ok() || !dlr.ok())
        return rows;
    sink.start();
    dlr.start();
    Kannel kannel;
    if (!kannel.start(sink.port(), sink.binds, "dlr-storage = internal\n"))
        return rows;
    Child &bearerbox = kannel.bearerbox, &smsbox = kannel.smsbox;
    printf("Kannel: bearerbox pid %d, smsbox pid %d\n", (int)bearerbox.pid, (int)smsbox.pid);
    fflush(stdout);
    const std::string dlr_url =
        "&dlr-mask=1&dlr-url=" +
        urlencode("http://127.0.0.1:" + std::to_string(dlr.port()) + "/dlr?type=%d");
    for (int k = 0; k < 3; k++) {
        // the first run warms up; the last asks for reports
        double run_for = k == 0 ? 1.0 : seconds;
        bool reports = k == 2, warm = k == 0;
        long sink0 = sink.submits, dlr0 = dlr.calls;
        {
            std::lock_guard<std::mutex> g(sink.lat.lock);
            sink.lat.ms.clear();
        }
        std::atomic<long> taken{0}, failed{0}, connections{0};
        CpuMeter meter({bearerbox.pid, smsbox.pid}), client({getpid()});
        auto t0 = Clock::now();
        auto until = t0 + span(run_for);
        std::vector<std::thread> clients;
        for (int i = 0; i < 16; i++)
            clients.emplace_back(sendsms_client, kannel.sendsms, i, reports ? dlr_url : "", until,
                                 &taken, &failed, &connections);
        for (auto &t : clients)
            t.join();
        auto done = [&] {
            return sink.submits - sink0 >= taken && (!reports || dlr.calls - dlr0 >= taken);
        };
        auto t_last = last_arrival(
            run_for * 2 + 5, done, [&] { return sink.submits + dlr.calls; }, [] { return true; });
        double wall = std::chrono::duration<double>(t_last - t0).count();
        meter.finish();
        client.finish();
        if (warm)
            continue;
        Row r;
        r.name = reports ? "Kannel sendsms->SMPP, 16 connections, reports"
                         : "Kannel sendsms->SMPP, 16 connections";
        r.mode = "HTTP";
        r.submitters = 16;
        r.reports = reports;
        r.accepted = taken;
        r.refused = failed;
        r.fetched = sink.submits - sink0;
        r.nreports = dlr.calls - dlr0;
        rates_into(&r, wall, meter, client);
        {
            std::lock_guard<std::mutex> g(sink.lat.lock);
            sink.lat.into(&r);
        }
        printf("  %s: %ld requests over %ld connections\n", r.name.c_str(), taken + failed,
               connections.load());
        if (failed > 0 || !done())
            printf("  %s: %ld taken, %ld refused or failed, %ld at the sink, %ld reports%s\n",
                   r.name.c_str(), taken.load(), failed.load(), r.fetched, r.nreports,
                   done() ? "" : " (cut at the bound)");
        print_row(r);
        rows.push_back(r);
    }
    kannel.stop();
    sink.stop();
    dlr.stop();
    return rows;
}

// The table of every row, and the figures against Kannel and the goals.
void summarize(const std::vector<Row> &rows, const std::vector<Row> &krows)
{
    printf("\nend to end, load average %.2f (other builds share the machine)\n",
           zorvbench::load_average());
    print_head();
    for (const Row &r : rows)
        print_row(r);
    for (const Row &r : krows)
        print_row(r);
    fflush(stdout);

    auto find = [&](long idw, const char *mode, int fetchers, bool reports) -> const Row * {
        for (const Row &r : rows)
            if (r.idwindow == idw && r.mode == mode && r.fetchers == fetchers &&
                r.reports == reports)
                return &r;
        return nullptr;
    };
    const Row *kmsg = nullptr, *krep = nullptr;
    for (const Row &r : krows)
        (r.reports ? krep : kmsg) = &r;
    const Row *pipe = find(1000, "pipelined", 16, false);
    const Row *batch = find(1000, "batches", 16, false);
    const Row *prep = find(1000, "pipelined", 16, true);
    const Row *one = find(1, "pipelined", 16, false);
    if (pipe && kmsg)
        zorvbench::report("zorvd msg/s IDWINDOW 1000 pipelined 16+16 vs Kannel", pipe->rate,
                          kmsg->rate, "Kannel 1.4.5 sendsms");
    if (batch && kmsg)
        zorvbench::report("zorvd msg/s IDWINDOW 1000 batches 16+16 vs Kannel", batch->rate,
                          kmsg->rate, "Kannel 1.4.5 sendsms");
    if (prep && krep)
        zorvbench::report("zorvd reports/s IDWINDOW 1000 pipelined vs Kannel", prep->report_rate,
                          krep->report_rate, "Kannel 1.4.5 dlr-url");
    if (one && pipe)
        zorvbench::report("zorvd msg/s IDWINDOW 1 pipelined 16+16 vs IDWINDOW 1000", one->rate,
                          pipe->rate, "zorvd IDWINDOW 1000");
    if (pipe)
        zorvbench::result_line("zorvd cores at peak, IDWINDOW 1000 pipelined 16+16", pipe->peak,
                               "cores", "goal", 6);
    auto target = [](const char *what, double value, double goal, const char *unit) {
        printf("  target %-44s >= %.6g%s: %.3g%s (%s)\n", what, goal, unit, value, unit,
               value >= goal ? "met" : "MISSED");
    };
    if (pipe && kmsg && kmsg->rate > 0)
        target("zorvd / Kannel msg/s (pipelined)", pipe->rate / kmsg->rate, 3, "x");
    if (prep && krep && krep->report_rate > 0)
        target("zorvd / Kannel reports/s (pipelined)", prep->report_rate / krep->report_rate, 3,
               "x");
    if (pipe)
        target("zorvd cores at peak (pipelined, of 8)", pipe->peak, 6, "");
    if (one)
        printf("  zorvd IDWINDOW 1, 16+16 sessions pipelined: %.0f msg/s (the goal is 10x the "
               "rate measured before the id flushes were shared)\n",
               one->rate);
    fflush(stdout);

}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string only;
    EndToEndOptions opt{3, 30};
    opt.read(argc, argv, {{"--rows", [&](const char *v) { only = v; }}});
    const double seconds = opt.seconds;
    const long queued = opt.queued;
    const double queue_seconds = opt.queue_seconds;
    const bool kannel = opt.kannel;
    printf("zorvd end to end over its management protocol, beside Kannel: %d submitting "
           "sessions (window %d, batches of %d), %.0f s per row; load average %.2f\n",
           kSubmitters, kWindow, kBatch, seconds, zorvbench::load_average());
    fflush(stdout);
    auto wanted = [&](const std::string &name) {
        return only.empty() || name.find(only) != std::string::npos;
    };

    std::vector<Row> rows;
    int serial = 0;
    struct Plan {
        Mode mode;
        int fetchers;
        bool reports;
    };
    const std::vector<Plan> plan1000 = {
        {Mode::One, 16, false},      {Mode::Pipelined, 4, false}, {Mode::Pipelined, 16, false},
        {Mode::Batch, 4, false},     {Mode::Batch, 16, false},    {Mode::Pipelined, 16, true},
        {Mode::Batch, 16, true}};
    const std::vector<Plan> plan1 = {
        {Mode::One, 16, false}, {Mode::Pipelined, 16, false}, {Mode::Batch, 16, false},
        {Mode::Pipelined, 16, true}};
    for (long idw : {1000L, 1L}) {
        const auto &plan = idw == 1 ? plan1 : plan1000;
        std::vector<Plan> todo;
        for (const Plan &p : plan) {
            char name[160];
            snprintf(name, sizeof name, "zorvd IDWINDOW %ld, %s, %d+%d sessions%s", idw,
                     mode_name(p.mode), kSubmitters, p.fetchers, p.reports ? ", reports" : "");
            if (wanted(name))
                todo.push_back(p);
        }
        if (todo.empty())
            continue;
        Daemon d(shm_key((int)idw % 200), idw);
        if (!d.start()) {
            printf("zorvd did not start:\n%s\n", d.why().c_str());
            return 1;
        }
        printf("zorvd pid %d with IDWINDOW %ld\n", (int)d.pid(), idw);
        fflush(stdout);
        // a short warm-up: sessions, stores and queues in their steady state
        run_row(d, idw, Mode::Pipelined, 16, false, 1, serial++);
        for (const Plan &p : todo) {
            Row r = run_row(d, idw, p.mode, p.fetchers, p.reports, seconds, serial++);
            print_row(r);
            rows.push_back(r);
        }
    }

    // Kannel through a sink of ours, in the same run
    std::vector<Row> krows;
    if (!only.empty() && only.find("Kannel") == std::string::npos) {
    } else if (!kannel) {
        printf("Kannel: skipped (--no-kannel)\n");
    } else if (access("/usr/sbin/bearerbox", X_OK) != 0 || access("/usr/sbin/smsbox", X_OK) != 0) {
        printf("Kannel: skipped, bearerbox and smsbox (Debian's kannel) are not installed "
               "(scripts/install-deps)\n");
    } else {
        krows = kannel_rows(seconds);
        if (krows.empty())
            printf("Kannel: could not be set up on loopback; skipped\n");
    }

    if (!rows.empty() || !krows.empty())
        summarize(rows, krows);

    if (queued > 0 && (only.empty() || only == "memory"))
        memory_phase(queued, queue_seconds);
    return 0;
}
