// The HTTP server of the built daemon under wrk (-t4 -c32 -d10s --latency,
// 32 kept connections):
// - /bin/send GET (USERNAME, PASSWORD, DESTADDR, MESSAGE) into zorvd with
//   its default durable stores, an INCOMING HTTP connector of 32 instances
//   routing every message to an OUTGOING HTTP connector whose loopback sink
//   (below) answers each request at once, against Kannel 1.4.5's sendsms ->
//   smsbox -> bearerbox (store-type spool, smsc smpp to an SMPP sink of
//   ours). Prints the accepted requests per second and the p99 latency of
//   both, the ratio (goal 3x) and whether each sink counted every accepted
//   message.
// - The server alone: GET /admin/info with Basic credentials against a
//   minimal keep-alive server on libevent's evhttp (one event base per
//   core, SO_REUSEPORT) answering the same JSON bytes (goal 0.5x).
//
//   bench_httpserver [--seconds S] [--rounds N] [--idwindow W] [--no-kannel]
//
// The two of each pair run in turns, N rounds (3 by default); the medians
// are compared.
//
// Everything listens on loopback ports of its own; every child (zorvd,
// Kannel's boxes, wrk) runs in a temporary directory and is stopped by its
// pid at the end.
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <event2/util.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "benchnet.h"
#include "benchsmpp.h"
#include "benchutil.h"

using namespace zorvbench;

namespace {

const std::string kZorvd = ZORV_TOOL_DIR "/zorvd";
const char *const kUser = "bench";
const char *const kPass = "b3nchpw";
// "bench:b3nchpw"
const char *const kBasic = "YmVuY2g6YjNuY2hwdw==";

// ---- sinks --------------------------------------------------------------------------------------

// The OUTGOING connector's peer: every request answered 200 at once on a
// kept connection, and counted.
class HttpSink : public Server {
public:
    ~HttpSink() override { stop(); }
    std::atomic<long> requests{0};

private:
    void serve(int fd) override
    {
        std::string in;
        while (!stop_) {
            if (!read_some(fd, &in, 50))
                break;
            for (;;) {
                size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos)
                    break;
                size_t body = 0;
                size_t cl = in.find("Content-Length:");
                if (cl == std::string::npos)
                    cl = in.find("content-length:");
                if (cl != std::string::npos && cl < end)
                    body = (size_t)atol(in.c_str() + cl + 15);
                if (in.size() < end + 4 + body)
                    break;
                in.erase(0, end + 4 + body);
                requests++;
                if (!send_all(fd, std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")))
                    return;
            }
        }
    }
};

// Kannel's centre: binds and submits answered at once, submits counted.
class SmppSink : public Server {
public:
    ~SmppSink() override { stop(); }
    std::atomic<long> submits{0};
    std::atomic<int> binds{0};

private:
    void serve(int fd) override
    {
        std::string in, out;
        long next_id = 0;
        while (!stop_) {
            if (!read_some(fd, &in, 50))
                break;
            bool ok = each_pdu(&in, [&](uint32_t id, uint32_t, uint32_t seq, const char *, size_t) {
                if (id == BIND_TRX || id == 0x1 || id == 0x2) {
                    out += pdu(id | RESP, seq, cs("benchsink"));
                    binds++;
                } else if (id == SUBMIT) {
                    out += pdu(SUBMIT | RESP, seq, cs(std::to_string(++next_id) + "k"));
                    submits++;
                } else {
                    answer_other(id, seq, &out);
                }
            });
            if (!ok || (!out.empty() && !send_all(fd, out)))
                break;
            out.clear();
        }
    }
};

// ---- wrk ----------------------------------------------------------------------------------------

struct WrkFigure {
    bool ran = false;
    long requests = 0, non2xx = 0, errors = 0;
    double seconds = 0, p99_ms = -1;
    long accepted() const { return requests - non2xx; }
    double rate() const { return seconds > 0 ? (double)accepted() / seconds : 0; }
};

double to_ms(const std::string &v)
{
    double x = atof(v.c_str());
    if (v.find("us") != std::string::npos)
        return x / 1000;
    if (v.find("ms") != std::string::npos)
        return x;
    if (v.find('s') != std::string::npos)
        return x * 1000;
    return x;
}

// wrk -t4 -c32 -d<S>s --latency against url (headers: extra -H lines),
// run as a child and stopped by its pid should it overrun its time.
WrkFigure run_wrk(const TmpDir &dir, const std::string &url, int seconds,
                  const std::vector<std::string> &headers)
{
    WrkFigure f;
    std::vector<std::string> argv = {"wrk", "-t4", "-c32", "-d" + std::to_string(seconds) + "s",
                                     "--latency", "--timeout", "5s"};
    for (const std::string &h : headers) {
        argv.push_back("-H");
        argv.push_back(h);
    }
    argv.push_back(url);
    Child wrk;
    std::string out = dir.file("wrk.out");
    if (!wrk.start(argv, out))
        return f;
    wait_until([&] { return !wrk.running(); }, seconds + 30);
    wrk.stop();
    std::string text = read_text(out);
    size_t p = text.find(" requests in ");
    if (p == std::string::npos) {
        printf("  wrk said:\n%s\n", text.c_str());
        return f;
    }
    size_t b = text.rfind('\n', p);
    f.requests = atol(text.c_str() + (b == std::string::npos ? 0 : b + 1));
    f.seconds = atof(text.c_str() + p + 13);
    size_t n = text.find("Non-2xx or 3xx responses:");
    if (n != std::string::npos)
        f.non2xx = atol(text.c_str() + n + 26);
    size_t e = text.find("Socket errors:");
    if (e != std::string::npos) {
        long c = 0, r = 0, w = 0, t = 0;
        sscanf(text.c_str() + e, "Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &c,
               &r, &w, &t);
        f.errors = c + r + w + t;
    }
    size_t l = text.find("     99%");
    if (l != std::string::npos) {
        char v[32] = {0};
        if (sscanf(text.c_str() + l, " 99%% %31s", v) == 1)
            f.p99_ms = to_ms(v);
    }
    f.ran = true;
    return f;
}

void describe(const char *what, const WrkFigure &f)
{
    printf("  %-44s %10.0f req/s accepted  p99 %8.2f ms  (%ld requests, %ld refused, %ld socket "
           "errors)\n",
           what, f.rate(), f.p99_ms, f.requests, f.non2xx, f.errors);
    fflush(stdout);
}

void target(const char *what, double value, double goal)
{
    printf("  target %-36s >= %.2f: %.2f (%s)\n", what, goal, value, value >= goal ? "met" : "MISSED");
    fflush(stdout);
}

// ---- the daemon ------------------------------------------------------------------------------------

int shm_key(int n)
{
    return 0x5e000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

class Daemon : public DaemonChild {
public:
    // idwindow: IDWINDOW, ids reserved per flush of the sequence file (0:
    // the daemon's built-in default, one)
    Daemon(int n, int web, int webx, int sink, int idwindow) : DaemonChild(shm_key(n))
    {
        std::string cfg = "SHMKEY=" + std::to_string(shm_key(n)) +
                          "\nLOGLEVEL=WARNING\nCONNECTOR_LOGLEVEL=WARNING\nROUTING=routes\n" +
                          (idwindow > 0 ? "IDWINDOW=" + std::to_string(idwindow) + "\n" : "") +
                          "CONNECTOR WEB <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                          std::to_string(web) +
                          "\nUSERS=users\nINSTANCES=32\n>\n"
                          "CONNECTOR WEBX <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                          std::to_string(webx) +
                          "\nUSERS=users\nINSTANCES=32\nXAUTH=basic\n>\n"
                          "CONNECTOR OUT <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:" +
                          std::to_string(sink) + "/sms\nINSTANCES=8\n>\n";
        write_text(dir().file("server.cfg"), cfg);
        write_text(dir().file("users"), std::string(kUser) + " " + kPass + " ADMIN\n");
        write_text(dir().file("routes"), "%49 OUT\n");
    }
    bool start() { return DaemonChild::start({kZorvd, "--fg"}, {"ZORVDIR=" + dir().path}); }
};

// ---- the evhttp yardstick -------------------------------------------------------------------------

struct EvServer {
    std::string body;
    std::vector<std::thread> threads;
    std::vector<event_base *> bases;
    int port = -1;

    static void handle(evhttp_request *req, void *arg)
    {
        EvServer *s = (EvServer *)arg;
        evkeyvalq *in = evhttp_request_get_input_headers(req);
        const char *auth = evhttp_find_header(in, "Authorization");
        if (!auth || strcmp(auth, (std::string("Basic ") + kBasic).c_str()) != 0) {
            evhttp_send_error(req, 401, nullptr);
            return;
        }
        evbuffer *out = evbuffer_new();
        evbuffer_add(out, s->body.data(), s->body.size());
        evhttp_send_reply(req, 200, "OK", out);
        evbuffer_free(out);
    }

    bool start(int n)
    {
        port = free_port();
        for (int i = 0; i < n; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 128) != 0) {
                close(fd);
                return false;
            }
            event_base *base = event_base_new();
            evhttp *http = evhttp_new(base);
            evhttp_set_gencb(http, handle, this);
            evhttp_accept_socket(http, fd);
            bases.push_back(base);
            threads.emplace_back([base, http] {
                event_base_dispatch(base);
                evhttp_free(http);
                event_base_free(base);
            });
        }
        return true;
    }
    void stop()
    {
        for (event_base *b : bases)
            event_base_loopbreak(b);
        for (auto &t : threads)
            t.join();
        threads.clear();
        bases.clear();
    }
};

// The median figure of several runs: accepted requests per second and p99.
struct Runs {
    std::vector<double> rates, p99s;
    long accepted = 0;
    void add(const WrkFigure &f)
    {
        if (!f.ran)
            return;
        rates.push_back(f.rate());
        p99s.push_back(f.p99_ms);
        accepted += f.accepted();
    }
    double rate() const { return median(rates); }
    double p99() const { return median(p99s); }
    void describe(const char *what) const
    {
        std::string each;
        for (double r : rates)
            each += (each.empty() ? "" : ", ") + std::to_string((long)r);
        printf("  %-44s median %10.0f req/s accepted  p99 %8.2f ms  (runs: %s)\n", what, rate(),
               p99(), each.c_str());
        fflush(stdout);
    }
};

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    // the bases are stopped from the main thread
    evthread_use_pthreads();
    double seconds = 10;
    int rounds = 3;
    // as the sample configuration sets it: a flush of the id file per
    // thousand ids, not per message (--idwindow 0 takes the built-in one)
    int idwindow = 1000;
    bool kannel = true;
    read_options(argc, argv,
                 {{"--seconds", [&](const char *v) { seconds = atof(v); }},
                  {"--rounds", [&](const char *v) { rounds = atoi(v); }},
                  {"--idwindow", [&](const char *v) { idwindow = atoi(v); }},
                  {"--no-kannel", [&](const char *) { kannel = false; }, true}});
    const int secs = seconds >= 1 ? (int)seconds : 1;
    if (rounds < 1)
        rounds = 1;
    if (access("/usr/bin/wrk", X_OK) != 0) {
        printf("bench_httpserver: wrk is not installed (scripts/install-deps installs it); "
               "nothing measured\n");
        return 0;
    }
    TmpDir tmp;

    HttpSink sink;
    if (!sink.ok()) {
        fprintf(stderr, "bench_httpserver: no sink\n");
        return 1;
    }
    sink.start();
    int web = free_port(), webx = free_port();
    Daemon d(1, web, webx, sink.port(), idwindow);
    if (!d.start()) {
        fprintf(stderr, "bench_httpserver: zorvd did not start:\n%s\n", d.why().c_str());
        return 1;
    }
    printf("zorvd runs as pid %d\n", (int)d.pid());
    fflush(stdout);
    // Kannel runs beside it: the two are measured in turns, so that a change
    // in the machine's load (other builds share it) hits both alike
    SmppSink smpp;
    Kannel k;
    bool with_kannel = false;
    if (!kannel) {
        printf("  Kannel: skipped (--no-kannel)\n");
    } else if (access("/usr/sbin/bearerbox", X_OK) != 0 || access("/usr/sbin/smsbox", X_OK) != 0) {
        printf("  Kannel: skipped, bearerbox and smsbox (Debian kannel) not installed\n");
    } else {
        smpp.start();
        with_kannel = k.start(smpp.port(), smpp.binds, "");
        if (!with_kannel)
            printf("  Kannel: could not be set up on loopback; skipped\n");
    }
    printf("/bin/send GET, 32 kept connections, %d s each, %d rounds taken in turns:\n", secs,
           rounds);
    const std::string send_url = "http://127.0.0.1:" + std::to_string(web) +
                                 "/bin/send?USERNAME=" + kUser + "&PASSWORD=" + kPass +
                                 "&DESTADDR=4917000001&MESSAGE=benchmark+text";
    const std::string kannel_url = "http://127.0.0.1:" + std::to_string(k.sendsms) +
                                   "/cgi-bin/sendsms?username=bench&password=benchpw&from=4711"
                                   "&to=4917000001&text=benchmark+text";
    Runs ours, theirs;
    for (int round = 0; round < rounds; round++) {
        WrkFigure f = run_wrk(tmp, send_url, secs, {});
        describe("zorvd /bin/send -> HTTP sink", f);
        ours.add(f);
        if (with_kannel) {
            WrkFigure g = run_wrk(tmp, kannel_url, secs, {});
            describe("Kannel sendsms -> smsbox -> bearerbox -> SMPP", g);
            theirs.add(g);
        }
    }
    ours.describe("zorvd /bin/send -> HTTP sink");
    wait_until([&] { return sink.requests >= ours.accepted; }, 60);
    printf("  HTTP sink counted %ld of %ld accepted (%s)\n", sink.requests.load(), ours.accepted,
           sink.requests >= ours.accepted ? "every one" : "MISSING SOME");
    if (with_kannel) {
        theirs.describe("Kannel sendsms -> smsbox -> bearerbox -> SMPP");
        wait_until([&] { return smpp.submits >= theirs.accepted; }, 60);
        printf("  SMPP sink counted %ld of %ld accepted (%s)\n", smpp.submits.load(),
               theirs.accepted, smpp.submits >= theirs.accepted ? "every one" : "MISSING SOME");
        k.stop();
        report("zorvd /bin/send IDWINDOW " + std::to_string(idwindow > 0 ? idwindow : 1) +
                   " vs Kannel sendsms",
               ours.rate(), theirs.rate(), "Kannel 1.4.5");
        target("zorvd / Kannel", theirs.rate() > 0 ? ours.rate() / theirs.rate() : 0, 3);
    }
    smpp.stop();

    // ---- the server alone, and the bytes it answers for the yardstick ----------------------
    printf("GET /admin/info with Basic credentials, 32 kept connections, %d s each:\n", secs);
    std::string info_body;
    {
        int fd = connect_to(webx);
        std::string in;
        send_all(fd, "GET /admin/info HTTP/1.0\r\nHost: x\r\nAuthorization: Basic " +
                         std::string(kBasic) + "\r\n\r\n");
        while (read_some(fd, &in, 2000)) {
        }
        close(fd);
        size_t b = in.find("\r\n\r\n");
        info_body = b == std::string::npos ? "" : in.substr(b + 4);
    }
    std::string auth = std::string("Authorization: Basic ") + kBasic;
    EvServer ev;
    ev.body = info_body;
    unsigned cores = std::thread::hardware_concurrency();
    if (!ev.start(cores ? (int)cores : 2)) {
        fprintf(stderr, "bench_httpserver: evhttp server did not start\n");
        return 1;
    }
    Runs admin, evr;
    for (int round = 0; round < rounds; round++) {
        admin.add(run_wrk(tmp, "http://127.0.0.1:" + std::to_string(webx) + "/admin/info", secs,
                          {auth}));
        evr.add(run_wrk(tmp, "http://127.0.0.1:" + std::to_string(ev.port) + "/admin/info", secs,
                        {auth}));
    }
    ev.stop();
    admin.describe("zorvd GET /admin/info");
    evr.describe("libevent evhttp, one base per core");
    report("zorvd GET /admin/info vs evhttp", admin.rate(), evr.rate(), "libevent evhttp");
    target("zorvd / evhttp", evr.rate() > 0 ? admin.rate() / evr.rate() : 0, 0.5);
    sink.stop();
    return 0; // zorvd stopped by its pid as it goes

}
