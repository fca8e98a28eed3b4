// Calls of a shared-library plugin's before_send (which goes on at once)
// from 8 threads: called directly, through a bare hand-off to 4 workers
// (a std::mutex + std::condition_variable queue, a condition variable per
// call for the answer), and through plugin_call to a plugin with 4
// workers. The goal is plugin_call at 0.75 of the bare hand-off's rate or
// better: the host adds the request's own list and lock, the response and
// the time-out's bookkeeping to the same two thread switches per call.
//
// Then calls of an HTTP plugin from 8 threads (8 pooled contexts) against
// raw libcurl POSTs of the same body on one reused handle per thread, both
// to one keep-alive responder on loopback built here. The goal is 0.8 of
// the raw rate or better: the host adds the body's writing, the pool and
// the answer's reading to the same exchange.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "confdir.h"
#include "dynconf3.h"
#include "list.h"
#include "ll.h"
#include "plugin-http.h"
#include "plugin.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

const int callers = 8;
const int workers = 4;

plugin_hook_t hook;

// n calls spread over the callers
template <class F> void spread(long n, F call)
{
    std::vector<std::thread> ts;
    for (int i = 0; i < callers; i++)
        ts.emplace_back([&, i] {
            for (long k = i; k < n; k += callers)
                call();
        });
    for (auto &t : ts)
        t.join();
}

void run_direct(long n)
{
    spread(n, [] {
        pluginrequest_t req{};
        pluginresponse_t resp{};
        req.function = 2;
        zorvbench::keep(hook(nullptr, &req, &resp));
    });
}

// the bare hand-off
struct Job {
    pluginrequest_t req{};
    pluginresponse_t resp{};
    bool done = false;
    std::mutex m;
    std::condition_variable cv;
};

void run_handoff(long n)
{
    std::mutex m;
    std::condition_variable cv;
    std::deque<Job *> q;
    bool stop = false;
    std::vector<std::thread> ws;
    for (int i = 0; i < workers; i++)
        ws.emplace_back([&] {
            for (;;) {
                Job *j;
                {
                    std::unique_lock<std::mutex> g(m);
                    cv.wait(g, [&] { return stop || !q.empty(); });
                    if (q.empty())
                        return;
                    j = q.front();
                    q.pop_front();
                }
                j->resp.result = hook(nullptr, &j->req, &j->resp);
                std::lock_guard<std::mutex> g(j->m);
                j->done = true;
                j->cv.notify_one();
            }
        });
    spread(n, [&] {
        Job j;
        j.req.function = 2;
        {
            std::lock_guard<std::mutex> g(m);
            q.push_back(&j);
        }
        cv.notify_one();
        std::unique_lock<std::mutex> g(j.m);
        j.cv.wait(g, [&] { return j.done; });
        zorvbench::keep(j.resp.result);
    });
    {
        std::lock_guard<std::mutex> g(m);
        stop = true;
    }
    cv.notify_all();
    for (auto &w : ws)
        w.join();
}

void run_plugin_call(long n, http_pluginconfig_t *c)
{
    spread(n, [c] {
        pluginrequest_t *r = pluginrequest_create();
        r->function = 2;
        zorvbench::keep(plugin_call(c, r, nullptr));
    });
}

// ---- HTTP plugins ----------------------------------------------------------------------------

// A keep-alive HTTP/1.1 responder on loopback: a thread per connection
// answers every request with "result=0".
class Responder {
public:
    Responder()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, (sockaddr *)&a, sizeof a) != 0 || listen(fd_, 64) != 0 ||
            getsockname(fd_, (sockaddr *)&a, &len) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                std::lock_guard<std::mutex> g(m_);
                conns_.emplace_back([c] { serve(c); });
            }
        });
    }
    ~Responder()
    {
        if (fd_ >= 0) {
            shutdown(fd_, SHUT_RDWR);
            acceptor_.join();
            close(fd_);
        }
        // the clients have closed their connections by now
        for (auto &t : conns_)
            t.join();
    }
    int port() const { return port_; }

private:
    static void serve(int c)
    {
        static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nresult=0\n";
        std::string in;
        char buf[16384];
        for (;;) {
            size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t body = 0, p = in.find("Content-Length:");
                if (p == std::string::npos)
                    p = in.find("content-length:");
                if (p != std::string::npos && p < end)
                    body = strtoul(in.c_str() + p + 15, nullptr, 10);
                if (in.size() >= end + 4 + body) {
                    in.erase(0, end + 4 + body);
                    if (write(c, answer, sizeof answer - 1) != (ssize_t)(sizeof answer - 1))
                        break;
                    continue;
                }
            }
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            in.append(buf, (size_t)n);
        }
        close(c);
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex m_;
    std::vector<std::thread> conns_;
};

size_t discard(char *, size_t size, size_t n, void *)
{
    return size * n;
}

// raw POSTs of the body, one handle per calling thread, reused
void run_raw_curl(long n, const std::string &url, const std::string &body)
{
    std::vector<std::thread> ts;
    for (int i = 0; i < callers; i++)
        ts.emplace_back([&, i] {
            CURL *h = curl_easy_init();
            curl_slist *hd = curl_slist_append(nullptr, "Content-Type: application/json");
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, hd);
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, (long)body.size());
            for (long k = i; k < n; k += callers)
                zorvbench::keep(curl_easy_perform(h));
            curl_easy_cleanup(h);
            curl_slist_free_all(hd);
        });
    for (auto &t : ts)
        t.join();
}

using zorvbench::median;

} // namespace

// "bench_plugin http" runs the HTTP part alone (for profiling it)
int main(int argc, char **argv)
{
    bool http_only = argc > 1 && std::string(argv[1]) == "http";
    zorvtest::register_lists_and_options();
    void *lib = dlopen(ZORV_BENCHPLUGIN, RTLD_NOW);
    if (!lib || !(hook = (plugin_hook_t)dlsym(lib, "before_send"))) {
        fprintf(stderr, "cannot load %s\n", ZORV_BENCHPLUGIN);
        return 1;
    }
    zorvtest::ConfigDir dir;
    dir.set("LIB", ZORV_BENCHPLUGIN);
    dynconf3_t *dc3 = dir.load("PLUGIN fast <\nLIBRARY=@LIB@\nINSTANCES=" +
                               std::to_string(workers) + "\n>\n");
    if (!dc3 || plugin_createall(dc3) != 0 || plugins_start(dc3) != 0) {
        fprintf(stderr, "cannot start the plugin\n");
        return 1;
    }
    http_pluginconfig_t *c = plugin_find("fast");
    // interleaved, so that a change in the machine's load hits all alike
    std::vector<double> direct, handoff, host;
    for (int round = 0; round < (http_only ? 0 : 5); round++) {
        direct.push_back(zorvbench::ops_per_second(run_direct));
        handoff.push_back(zorvbench::ops_per_second(run_handoff));
        host.push_back(zorvbench::ops_per_second([c](long n) { run_plugin_call(n, c); }));
    }
    if (!http_only) {
    double d = median(direct), h = median(handoff), p = median(host);
    printf("medians of 5 runs, %d calling threads: direct %.0f calls/s (%.0f ns), "
           "hand-off %.0f calls/s (%.0f ns), plugin_call %.0f calls/s (%.0f ns)\n",
           callers, d, 1e9 / d, h, 1e9 / h, p, 1e9 / p);
    zorvbench::report("plugin_call, 4 workers, 8 callers (goal 0.75x)", p, h,
                      "mutex+cv hand-off");
    zorvbench::report("direct call of the hook, 8 callers", d, h, "mutex+cv hand-off");
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        Responder responder;
        if (responder.port() <= 0) {
            fprintf(stderr, "cannot listen on loopback\n");
            return 1;
        }
        std::string base = "http://127.0.0.1:" + std::to_string(responder.port());
        dynconf3_t *dc3h = dir.load("PLUGIN fast <\nLIBRARY=@LIB@\nINSTANCES=" +
                                    std::to_string(workers) + "\n>\nPLUGIN web <\nURL=" + base +
                                    "/plug\nINSTANCES=" + std::to_string(callers) + "\n>\n");
        if (!dc3h || plugin_createall(dc3h) != 0 || plugins_start(dc3h) != 0) {
            fprintf(stderr, "cannot start the HTTP plugin\n");
            return 1;
        }
        http_pluginconfig_t *web = plugin_find("web");
        // the body the plugin sends for a before_send call
        pluginrequest_t *r = pluginrequest_create();
        r->function = 2;
        vbuf_t b;
        vbuf_init0(&b);
        plugin_http_append_request(&b, web, r, 0);
        std::string body(vbuf_notnull(&b), b.len);
        vbuf_freeptr(&b);
        pluginrequest_free(r);
        std::vector<double> raw, plugin;
        for (int round = 0; round < 5; round++) {
            raw.push_back(zorvbench::ops_per_second(
                [&](long n) { run_raw_curl(n, base + "/plug/before_send", body); }));
            plugin.push_back(zorvbench::ops_per_second([web](long n) { run_plugin_call(n, web); }));
        }
        double rw = median(raw), pl = median(plugin);
        printf("medians of 5 runs, %d calling threads: raw libcurl %.0f posts/s (%.0f ns), "
               "HTTP plugin %.0f calls/s (%.0f ns)\n",
               callers, rw, 1e9 / rw, pl, 1e9 / pl);
        zorvbench::report("HTTP plugin call, 8 callers (goal 0.8x)", pl, rw,
                          "raw libcurl POST");
        plugin_stop_all();
    }
    curl_global_cleanup();
    plugin_stop_all();
    plugin_shutdown();
    dlclose(lib);
    return 0;
}
