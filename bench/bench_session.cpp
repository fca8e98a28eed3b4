// Entries through OUTGOING sessions, no store: entries queued on a
// connector of the test protocol are taken by the instances' session
// loops, sent within a window of 100 over loopback TCP to a sink that
// answers every submission at once, settled by the answers read on the
// instances' reader threads, and ended; with 1 and 8 instances.
//
// Baseline, in the same run: the same lines in a std::deque guarded by a
// std::mutex, taken by as many threads, each with a connection of its own
// to the same sink, writing up to 100 lines and then reading their
// answers.
//
// Both are timed from the queued entries (lines) to the last answer:
// making them, opening and closing connections lie outside.
// "bench_session <instances> <entries>" runs the sessions' part alone,
// once, for a profiler.
//
// An extra row: the instances run the per-session state machine (CSM) on
// their worker threads, which connect and log in to the sink themselves
// (before the clock starts), then read and write inside their event
// loops; its ratio is given against the baseline and against the classic
// session loops of the same run.
//
// Reading the ratios: the session path splits and encodes each entry,
// keeps a sent-operation record per part, matches each answer, settles the
// entry and frees it, and runs a reader and a worker per session; the
// baseline only moves bytes. The end of an entry is counted where the
// framework hands it to termination (the route log, reports and charges
// of termination are not measured here).
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "benchutil.h"
#include "charset.h"
#include "cond.h"
#include "connector.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorthread.h"
#include "csm.h"
#include "io.h"
#include "list.h"
#include "listtype.h"
#include "ll.h"
#include "avl-pellan.h"
#include "log.h"
#include "qap.h"
#include "queue.h"
#include "url.h"
#include "memory.h"
#include "testproto.h"
#include "thread.h"

namespace {

std::atomic<long> g_ended{0};
long g_target = 0; // entries of the running pass, set before its threads start
std::mutex g_done_lock;
std::condition_variable g_done;

} // namespace

extern "C" void __wrap_connector_terminateqe2(connectorchild_t *, QE *qe, connector_event_t, int,
                                              int, int, vbuf_t *)
{
    qe_free(qe);
    if (g_ended.fetch_add(1, std::memory_order_relaxed) + 1 == g_target) {
        std::lock_guard<std::mutex> g(g_done_lock);
        g_done.notify_all();
    }
}

// never called: only OUTGOING sessions run here
extern "C" int __wrap_qap_server(connectorthread_t *)
{
    return 0;
}

namespace {

// A loopback sink: answers every line "<trn> ..." with "<trn> RESP 0".
class Sink {
public:
    Sink()
    {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, (sockaddr *)&a, sizeof a);
        listen(lfd_, 64);
        socklen_t len = sizeof a;
        getsockname(lfd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
    }
    ~Sink()
    {
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
        for (auto &t : threads_)
            t.join();
        for (int fd : fds_)
            close(fd);
        close(lfd_);
    }
    // serves the next n connections made to the sink's port (the state
    // machine's instances connect by themselves)
    void accept_clients(int n)
    {
        for (int i = 0; i < n; i++) {
            int s = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0)
                return;
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fds_.push_back(s);
            threads_.emplace_back([s] { serve(s); });
        }
    }
    int port() const { return port_; }
    // a connected client socket; its server end is served on a thread
    int connect_client()
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port_);
        connect(fd, (sockaddr *)&a, sizeof a);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int s = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fds_.push_back(s);
        threads_.emplace_back([s] { serve(s); });
        return fd;
    }

private:
    static void serve(int fd)
    {
        char in[65536];
        std::string line, out;
        for (;;) {
            ssize_t n = read(fd, in, sizeof in);
            if (n <= 0)
                return;
            out.clear();
            for (ssize_t i = 0; i < n; i++) {
                if (in[i] != '\n') {
                    line.push_back(in[i]);
                    continue;
                }
                size_t blank = line.find(' ');
                if (blank != std::string::npos && line.compare(blank + 1, 4, "RESP") != 0) {
                    out.append(line, 0, blank);
                    out += " RESP 0\n";
                }
                line.clear();
            }
            size_t off = 0;
            while (off < out.size()) {
                ssize_t w = write(fd, out.data() + off, out.size() - off);
                if (w <= 0)
                    return;
                off += (size_t)w;
            }
        }
    }

    int lfd_ = -1, port_ = 0;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

const std::string kText = "Benchmark message text of a usual length, forty-odd bytes";

QE *make_entry(long i)
{
    QE *qe = qe_create();
    qe->id_private = i + 1;
    snprintf(qe->id_s, sizeof qe->id_s, "%ld", i + 1);
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "4711");
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4799");
    qe_option_addint(qe, QAP_OPTION_MSGTYPE, 1);
    qe_option_addint(qe, QAP_OPTION_CHARCODE, CHARCODE_8BIT);
    qe_option_add2(qe, QAP_OPTION_MESSAGE, kText.data(), (int)kText.size());
    return qe;
}

int g_made = 0;

// processor seconds of the whole process (all threads) so far
double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// processor seconds of the last pass's timed span
double g_pass_cpu = 0;

// Runs count entries through n instances and returns the seconds from the
// queueing of the first entry until the last one ended. Making the
// entries, opening the sessions and closing them lie outside that span:
// they are not the road measured.
// An OUTGOING test-protocol connector with window 100, its configuration
// begun and not yet published.
connector_t *new_connector(const char *prefix, int instances)
{
    std::string name = prefix + std::to_string(++g_made);
    connector_t *c = zorvtest::testproto_connector(name.c_str(), CONNECTOR_TYPE_OUTGOING);
    connconf_t *d = connector_conf_begin(c);
    d->conntype = CONNECTOR_CONNTYPE_TCP;
    d->instances = instances;
    d->opsmaxoutstanding = 100;
    d->opsmaxpending = 100;
    d->opsentexpires = 30;
    d->messagelength = 160;
    d->longmessage = 4;
    d->idletimeout = 0;
    d->msgdelay = 0;
    return c;
}

double session_pass(int instances, long count)
{
    double seconds = 0;
    {
        Sink sink;
        connector_t *c = new_connector("B", instances);
        connector_conf_publish(c);
        std::vector<connectorchild_t *> kids;
        for (int i = 0; i < instances; i++) {
            connectorchild_t *cc = connector_createchild(c);
            c->func_trninfo_init(cc);
            fd_fb_create(cc->FD, sink.connect_client());
            mutex_lock(cc->trnlock);
            cc->trn = 1;
            mutex_unlock(cc->trnlock);
            cc->lastop = time(nullptr);
            cc_setbindtype(cc, BINDTYPE_TRX);
            cc_setstate(cc, ZORVTHREADSTATE_BOUND);
            kids.push_back(cc);
        }
        g_ended = 0;
        g_target = count;
        std::vector<QE *> entries;
        entries.reserve((size_t)count);
        for (long i = 0; i < count; i++)
            entries.push_back(make_entry(i));
        auto t0 = std::chrono::steady_clock::now();
        double cpu0 = cpu_seconds();
        for (QE *qe : entries)
            connector_add_to_user(c, qe, 0);
        std::vector<std::thread> workers;
        for (connectorchild_t *cc : kids)
            workers.emplace_back([cc] {
                connectorthread_t *ct = connectorthread_create(cc, 0x2);
                ct_update(ct);
                connector_sms_serve(ct);
                connectorthread_free(ct);
                connector_pins_drop();
            });
        {
            // asleep while the instances work: a polling loop here would
            // take the processor from them
            std::unique_lock<std::mutex> g(g_done_lock);
            g_done.wait(g, [count] { return g_ended.load() >= count; });
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        g_pass_cpu = cpu_seconds() - cpu0;
        for (connectorchild_t *cc : kids) {
            cc_setflags(cc, CC_F_TERMINATE);
            cc_wakeup(cc, 0);
        }
        for (auto &t : workers)
            t.join();
        connector_pins_drop();
        connectors_clear();
    }
    return seconds;
}

double run_sessions(int instances)
{
    return zorvbench::best_of_timed(3, [instances](long count) {
        return session_pass(instances, count);
    });
}

int current_instances(connector_t *c)
{
    mutex_lock(c->childlock);
    int n = c->current_instances;
    mutex_unlock(c->childlock);
    return n;
}

bool all_active(connector_t *c, int instances)
{
    for (int i = 0; i < instances; i++) {
        connectorchild_t *cc = connector_getchild(c, i);
        if (!cc || !cc->csm)
            return false;
        zorvcond_lock(cc->cond);
        bool active = cc->csm->state == CSM_STATE_ACTIVE;
        zorvcond_unlock(cc->cond);
        if (!active)
            return false;
    }
    return true;
}

// The same through state-machine instances: their threads connect and log
// in to the sink first; the clock runs from the enqueue of the entries
// until the last one ended.
double run_csm_sessions(int instances)
{
    double best = 0;
    for (int rep = 0; rep < 3; rep++) {
        Sink sink;
        connector_t *c = new_connector("C", instances);
        connconf_t *d = connector_conf_begin(c);
        d->persistent_instances = instances;
        d->first_trn = 1;
        d->mode = 3;
        std::string address = "127.0.0.1:" + std::to_string(sink.port());
        d->address = xstrdup(address.c_str());
        d->full_url = url_create(address.c_str());
        connector_conf_publish(c);
        // static persistent instances connect without waiting for an entry
        connector_setflags(c, 0, CONN_F_STATIC);
        connector_setflags(c, 2, CONN_F3_CSM);
        connector_pins_drop();
        std::thread acceptor([&sink, instances] { sink.accept_clients(instances); });
        connector_register_outgoing(c);
        acceptor.join();
        while (!all_active(c, instances))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The entries wait on HOLD while they are queued (the classic run
        // queues them before its workers start); the clock runs from the
        // release of the HOLD until the last entry ended.
        long next_id = 0, n = 1000;
        double r = 0;
        for (;;) {
            connector_hold(nullptr, c, 1);
            g_ended = 0;
            g_target = n;
            for (long i = 0; i < n; i++)
                connector_add_to_user(c, make_entry(next_id++), 0);
            auto t0 = std::chrono::steady_clock::now();
            connector_hold(nullptr, c, 0);
            connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
            {
                std::unique_lock<std::mutex> g(g_done_lock);
                g_done.wait(g, [n] { return g_ended.load() >= n; });
            }
            double sec =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (sec >= 0.3) {
                r = (double)n / sec;
                break;
            }
            n = sec > 0.001 ? (long)((double)n * 0.3 / sec * 1.2) + 1 : n * 10;
        }
        if (r > best)
            best = r;
        for (int i = 0; i < instances; i++)
            cc_signalone(connector_getchild(c, i), nullptr);
        while (current_instances(c) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        connector_pins_drop();
        connectors_clear();
    }
    return best;
}

// The baseline: a deque of lines with a mutex, as many threads, window 100;
// timed as the sessions are, from the lines queued until the last answer
// was read.
double run_baseline(int threads)
{
    return zorvbench::best_of_timed(3, [threads](long count) {
        Sink sink;
        std::deque<std::string> q;
        std::mutex lock;
        for (long i = 0; i < count; i++)
            q.push_back(std::to_string(i % 99999999) + " SUBMIT 4799 4711 " + kText + " 0\n");
        std::vector<int> fds;
        for (int t = 0; t < threads; t++)
            fds.push_back(sink.connect_client());
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> ts;
        for (int fd : fds) {
            ts.emplace_back([&q, &lock, fd] {
                std::string batch;
                char buf[65536];
                for (;;) {
                    int n = 0;
                    batch.clear();
                    {
                        std::lock_guard<std::mutex> g(lock);
                        while (n < 100 && !q.empty()) {
                            batch += q.front();
                            q.pop_front();
                            n++;
                        }
                    }
                    if (n == 0)
                        break;
                    size_t off = 0;
                    while (off < batch.size()) {
                        ssize_t w = write(fd, batch.data() + off, batch.size() - off);
                        if (w <= 0)
                            return;
                        off += (size_t)w;
                    }
                    int answers = 0;
                    while (answers < n) {
                        ssize_t r = read(fd, buf, sizeof buf);
                        if (r <= 0)
                            return;
                        for (ssize_t i = 0; i < r; i++)
                            answers += buf[i] == '\n' ? 1 : 0;
                    }
                }
            });
        }
        for (auto &t : ts)
            t.join();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (int fd : fds)
            close(fd);
        return seconds;
    });
}

} // namespace

int main(int argc, char **argv)
{
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    qap_init_options();
    xloglevel = cc_loglevel = XLOG_ERROR;
    zorvthread_init();
    connector_init();
    connectorout_install_hooks();
    connectorretry_install_hooks(nullptr);
    connectorqueue_set_persistfiles(0);
    connectorserve_install_hooks();
    csm_install_hooks();
    if (argc == 3) {
        int n = atoi(argv[1]);
        long count = atol(argv[2]);
        double s = session_pass(n, count);
        printf("%ld entries through %d session(s): %.0f entries/s, %.1f us of processor time "
               "each\n",
               count, n, (double)count / s, g_pass_cpu * 1e6 / (double)count);
        connectors_release_all();
        zorvthread_shutdown();
        return 0;
    }
    for (int n : {1, 8}) {
        double ours = run_sessions(n);
        double csm = run_csm_sessions(n);
        double base = run_baseline(n);
        zorvbench::report("entries through " + std::to_string(n) + " session(s), window 100",
                          ours, base, "deque+mutex, same sink");
        zorvbench::report("  the same with CSM", csm, base, "deque+mutex, same sink");
        zorvbench::report("  the same with CSM", csm, ours, "classic session loops");
    }
    connectors_release_all();
    zorvthread_shutdown();
    return 0;
}
