// Named web services against a loopback HTTP server: the URLs requested,
// the result convention, failover with its pause, requests aborted for an
// ending instance, the bound on parallel requests, the service log, and the
// services of a configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "avl-pellan.h"
#include "childproc.h"
#include "connector.h"
#include "dynconf3.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "logcapture.h"
#include "loopbackhttp.h"
#include "memory.h"
#include "pool.h"
#include "qap.h"
#include "service.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

using zorvtest::HttpRequest;
using zorvtest::HttpResponse;
using zorvtest::LoopbackHttpServer;

namespace {

class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }
    void SetUp() override
    {
        services_init();
        connector_init();
        vbuf_init0(&resp_);
    }
    void TearDown() override
    {
        vbuf_freeptr(&resp_);
        services_stop_all();
        services_cleanup();
        zorvtest::release_connectors();
    }
    static std::string str(const vbuf_t *v) { return v->ptr ? std::string(v->ptr, v->len) : ""; }
    vbuf_t resp_;
};

TEST_F(ServiceTest, UrlsAndBodies)
{
    LoopbackHttpServer server([](const HttpRequest &r) {
        return HttpResponse{200, "{\"got\":\"" + r.target + "\"}", {}};
    });
    ASSERT_TRUE(server.start());
    struct Case {
        const char *base;
        const char *action;
        const char *args;
        const char *target;
    } cases[] = {
        {"/", "/qe/store", nullptr, "/qe/store"},
        {"", "/qe/store", "?id=7", "/qe/store?id=7"},
        {"/api///", "/credits/update", nullptr, "/api/credits/update"},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string name = "svc" + std::to_string(n++);
        service_t *s = service_create(name.c_str(), server.url(c.base).c_str(), 1);
        EXPECT_EQ(service_perform(s, nullptr, c.action, c.args, "{\"a\":1}", &resp_), 0) << c.base;
        EXPECT_EQ(str(&resp_), "{\"got\":\"" + std::string(c.target) + "\"}");
        service_free(s);
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto &r : reqs) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.body, "{\"a\":1}");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    // a GET without a body; the instance's own buffer takes the response
    service_t *s = service_create("get", server.url("/").c_str(), 1);
    EXPECT_EQ(service_perform(s, nullptr, "/qe/next", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(server.requests().back().method, "GET");
    EXPECT_EQ(server.requests().back().body, "");
    service_free(s);
}

TEST_F(ServiceTest, Results)
{
    int status = 200;
    std::string body;
    LoopbackHttpServer server([&](const HttpRequest &) { return HttpResponse{status, body, {}}; });
    ASSERT_TRUE(server.start());
    struct Case {
        int status;
        const char *body;
        int result;
    } cases[] = {
        {200, "{\"anything\":true}", 0}, {200, "", 0}, {201, "x", 0}, {399, "", 0},
        {400, "", -400},                 {404, "not here", -404}, {503, "", -503},
    };
    for (const auto &c : cases) {
        // a service of its own each time: a failure pauses the address
        service_t *s = service_create("r", server.url().c_str(), 1);
        status = c.status;
        body = c.body;
        EXPECT_EQ(service_perform(s, nullptr, "/x", nullptr, "{}", &resp_), c.result) << c.status;
        EXPECT_EQ(str(&resp_), c.body);
        service_free(s);
    }
    // nothing listens: could not connect
    int port = zorvtest::free_tcp_port();
    service_t *s = service_create("down", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    EXPECT_EQ(service_perform(s, nullptr, "/x", nullptr, nullptr, &resp_), 7);
    // its address is paused now: nothing is tried
    EXPECT_EQ(service_perform(s, nullptr, "/x", nullptr, nullptr, &resp_), 28);
    service_free(s);
    EXPECT_EQ(service_perform(nullptr, nullptr, "/x", nullptr, nullptr, &resp_), 28);
}

// A failing alternative is paused: the next requests go straight to the
// other one, and with every alternative paused nothing is tried.
TEST_F(ServiceTest, FailoverWithPause)
{
    LoopbackHttpServer bad([](const HttpRequest &) { return HttpResponse{500, "", {}}; });
    LoopbackHttpServer good;
    ASSERT_TRUE(bad.start());
    ASSERT_TRUE(good.start());
    service_t *s = service_create("fo", ("|" + bad.url("/") + "|" + good.url("/")).c_str(), 1);
    EXPECT_EQ(service_perform(s, nullptr, "/a", nullptr, "{}", &resp_), 0);
    EXPECT_EQ(bad.request_count(), 1u);
    EXPECT_EQ(good.request_count(), 1u);
    EXPECT_EQ(service_perform(s, nullptr, "/b", nullptr, "{}", &resp_), 0);
    EXPECT_EQ(bad.request_count(), 1u);
    EXPECT_EQ(good.request_count(), 2u);
    EXPECT_EQ(good.requests().back().target, "/b");
    service_free(s);

    LoopbackHttpServer bad2([](const HttpRequest &) { return HttpResponse{502, "", {}}; });
    ASSERT_TRUE(bad2.start());
    s = service_create("allbad", ("|" + bad.url("/") + "|" + bad2.url("/")).c_str(), 1);
    EXPECT_EQ(service_perform(s, nullptr, "/a", nullptr, nullptr, &resp_), -502);
    EXPECT_EQ(service_perform(s, nullptr, "/a", nullptr, nullptr, &resp_), 28);
    EXPECT_EQ(bad2.request_count(), 1u);
    service_free(s);
}

// A request made for an instance that starts ending is aborted with 42; it
// goes to no other alternative and pauses no address.
TEST_F(ServiceTest, AbortedForAnEndingInstance)
{
    LoopbackHttpServer slow, other;
    ASSERT_TRUE(slow.start());
    ASSERT_TRUE(other.start());
    connector_t *c = connector_create("SVC");
    connector_add(c);
    struct Case {
        const char *what;
        std::function<void(connectorchild_t *)> end;
    } cases[] = {
        {"instance terminating", [](connectorchild_t *cc) { cc_setflags(cc, CC_F_TERMINATE); }},
        {"connector removed",
         [](connectorchild_t *cc) { connector_setflags(cc->connector, 1, CONN_F2_CLOSING); }},
    };
    int round = 0;
    for (const auto &k : cases) {
        service_t *s =
            service_create(("ab" + std::to_string(round)).c_str(),
                           ("|" + slow.url("/") + "|" + other.url("/")).c_str(), 1);
        connectorchild_t *cc = connectorchild_create(c, round);
        slow.hold();
        std::atomic<int> result{-1};
        std::thread t([&] {
            vbuf_t r;
            vbuf_init0(&r);
            result = service_perform(s, cc, "/qe/next", nullptr, nullptr, &r);
            vbuf_freeptr(&r);
        });
        ASSERT_TRUE(slow.wait_for_requests((size_t)round + 1, 5000)) << k.what;
        k.end(cc);
        t.join();
        EXPECT_EQ(result.load(), 42) << k.what;
        EXPECT_EQ(other.request_count(), 0u) << k.what;
        connector_clearflags(c, 1, CONN_F2_CLOSING);
        connectorchild_destroy(cc);
        // the address is not paused: the next request goes to it again
        slow.release_all();
        EXPECT_EQ(service_perform(s, nullptr, "/qe/next", nullptr, nullptr, &resp_), 0) << k.what;
        EXPECT_EQ(other.request_count(), 0u) << k.what;
        round += 2;
        service_free(s);
    }
}

// With INSTANCES 2 a third simultaneous request waits until one of the two
// is done.
TEST_F(ServiceTest, ParallelRequestsBoundedByInstances)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    server.hold();
    service_t *s = service_create("par", server.url("/").c_str(), 2);
    std::atomic<int> done{0}, ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++)
        ts.emplace_back([&] {
            vbuf_t r;
            vbuf_init0(&r);
            if (service_perform(s, nullptr, "/x", nullptr, "{}", &r) == 0)
                ok++;
            done++;
            vbuf_freeptr(&r);
        });
    ASSERT_TRUE(server.wait_for_requests(2, 5000));
    // the third caller waits for an instance, not for the server
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(done.load(), 0);
    server.release_one();
    ASSERT_TRUE(server.wait_for_requests(3, 5000));
    server.release_all();
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(ok.load(), 3);
    EXPECT_EQ(server.max_in_flight(), 2);
    EXPECT_EQ(pool_size(s->instances), 2);
    service_free(s);
}

// The service log: each request and its outcome, the password of a URL's
// user part never in it.
TEST_F(ServiceTest, ServiceLogWithoutPassword)
{
    const std::string password = "p/a@s:s%1w";
    LoopbackHttpServer server([](const HttpRequest &) { return HttpResponse{200, "{\"ok\":1}", {}}; });
    ASSERT_TRUE(server.start());
    zorvtest::LogCapture logs(XLOG_DEBUG2);
    struct Case {
        std::string address;
    } cases[] = {
        {"http://user:" + password + "@127.0.0.1:" + std::to_string(server.port()) + "/"},
        {"http://user:pa%2Fss@127.0.0.1:" + std::to_string(server.port()) + "/"},
    };
    for (const auto &c : cases) {
        logs.begin();
        service_t *s = service_create("pw", c.address.c_str(), 1);
        service_perform(s, nullptr, "/qe/store", nullptr, "{\"id\":\"1\"}", &resp_);
        service_free(s);
        std::string log = logs.end();
        EXPECT_EQ(log.find(password), std::string::npos) << log;
        EXPECT_EQ(log.find("s:s%1w"), std::string::npos) << log;
        EXPECT_EQ(log.find("pa%2Fss"), std::string::npos) << log;
        EXPECT_NE(log.find("POST http://***@127.0.0.1:"), std::string::npos) << log;
        EXPECT_NE(log.find("/qe/store POSTDATA:{\"id\":\"1\"}\n"), std::string::npos) << log;
    }
    // the well-formed one reached the server and was logged with its answer
    logs.begin();
    service_t *s = service_create("plain", server.url("/").c_str(), 1);
    connector_t *c = connector_create("LOGGED");
    connector_add(c);
    connectorchild_t *cc = connectorchild_create(c, 3);
    EXPECT_EQ(service_perform(s, cc, "/qe/next", "?n=1", nullptr, &resp_), 0);
    service_free(s);
    connectorchild_destroy(cc);
    std::string log = logs.end();
    std::string url = server.url("/qe/next?n=1");
    EXPECT_NE(log.find("(LOGGED,3) GET " + url + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("(LOGGED,3) HTTP_STATUS:200 RESPONSE:{\"ok\":1}\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("service_perform_with_url: roundtrip to service `plain' at `" + url + "'"),
              std::string::npos)
        << log;
}

// The services of a configuration: one per SERVICE section, found by name;
// a second pass updates the URL and the number of instances in place.
TEST_F(ServiceTest, ServicesOfAConfiguration)
{
    LoopbackHttpServer one, two;
    ASSERT_TRUE(one.start());
    ASSERT_TRUE(two.start());
    zorvtest::TempDir dir;
    char *saved = zorvdir;
    zorvdir = xstrdup(dir.path().c_str());
    auto load = [&](const std::string &cfg) {
        ASSERT_TRUE(zorvtest::write_file(dir.file("server.cfg"), cfg));
        dynconf3_init();
        dynconf3_t *conf = dynconf3_new();
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(services_create_all(conf), 0);
        dynconf3_discard(conf);
        dynconf3_destroy();
    };
    load("SERVICE store <\nURL=" + one.url("/") + "\nINSTANCES=3\n>\n"
         "SERVICE credits <\nURL=" + two.url("/") + "\n>\n");
    service_t *store = service_find("store");
    service_t *credits = service_find("credits");
    ASSERT_NE(store, nullptr);
    ASSERT_NE(credits, nullptr);
    EXPECT_EQ(service_find("none"), nullptr);
    EXPECT_EQ(service_find(nullptr), nullptr);
    EXPECT_EQ(store->instances->maxsize, 3);
    EXPECT_EQ(credits->instances->maxsize, 1);
    EXPECT_EQ(service_perform(store, nullptr, "/qe/store", nullptr, "{}", &resp_), 0);
    EXPECT_EQ(one.request_count(), 1u);

    load("SERVICE store <\nURL=" + two.url("/") + "\nINSTANCES=2\n>\n");
    EXPECT_EQ(service_find("store"), store);
    EXPECT_EQ(store->instances->maxsize, 2);
    EXPECT_EQ(service_perform(store, nullptr, "/qe/store", nullptr, "{}", &resp_), 0);
    EXPECT_EQ(one.request_count(), 1u);
    EXPECT_EQ(two.request_count(), 1u);

    // stopped: no instance can be had any more
    services_stop_all();
    EXPECT_TRUE(store->state & SERVICE_STATE_STOPPED);
    EXPECT_EQ(service_perform(store, nullptr, "/qe/store", nullptr, "{}", &resp_), 28);
    EXPECT_EQ(two.request_count(), 1u);
    zorv_free(zorvdir);
    zorvdir = saved;
}

} // namespace
