// External server processes through the client: start, greeting, requests,
// replies, kill and reap, the arguments and environment a server gets, and
// the refusal of a process other than the started server. The server is
// the stand-in program of tests/support/vrpserver, told by a case file what
// to do; it records its arguments, environment and requests.
// ctest-labels: tsan
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "logtest.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"
#include "vrp-client.h"
#include "vrp.h"
#include "vrpwire.h"

namespace {

using zorvtest::LogService;
using zorvtest::TempDir;
using zorvtest::hex;
using zorvtest::unhex;
using zorvtest::vrp_encoded;

// One server's case file and what it recorded.
struct Case {
    TempDir dir;
    std::string file;
    explicit Case(const std::string &lines) : file(dir.file("case.pl"))
    {
        zorvtest::write_file(file, lines);
    }
    std::vector<std::string> record(const std::string &prefix) const
    {
        std::vector<std::string> out;
        std::ifstream in(file + ".rec");
        std::string l;
        while (std::getline(in, l))
            if (l.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l.substr(prefix.size()));
        return out;
    }
    std::vector<vrp_data_t *> requests() const
    {
        std::vector<vrp_data_t *> out;
        for (const auto &h : record("req ")) {
            std::string b = unhex(h);
            out.push_back(vrp_deserialize((const unsigned char *)b.data(), b.size()));
        }
        return out;
    }
};

class VrpClientTest : public ::testing::Test {
protected:
    TempDir logdir;
    std::unique_ptr<LogService> log;
    void SetUp() override { log = std::make_unique<LogService>(logdir.path()); }
    void TearDown() override { log.reset(); }
    vrp_client_t *client(const Case &c, const char *name = "plug")
    {
        vrp_client_t *cl = vrp_client_create(ZORV_VRPSERVER, name, c.file.c_str());
        EXPECT_NE(cl, nullptr);
        if (cl)
            cl->loglevel = 6;
        return cl;
    }
    // EXIT, then free
    static void stop(vrp_client_t *cl)
    {
        vrp_data_t *d = vrp_data_create(VRP_CMD_EXIT);
        EXPECT_EQ(vrp_cmd(cl, d, nullptr), 0);
        vrp_data_free(d);
        EXPECT_EQ(cl->pid, 0);
        vrp_client_free(cl);
    }
    std::string vrplog(const char *name)
    {
        logserver_flush();
        return zorvtest::read_file(log->path(std::string("vrp.") + name));
    }
};

int call(vrp_client_t *cl, vrp_cmd_t cmd, vrp_data_t **reply = nullptr)
{
    vrp_data_t *d = vrp_data_create(cmd);
    int rc = vrp_cmd(cl, d, reply);
    vrp_data_free(d);
    return rc;
}

TEST_F(VrpClientTest, FirstRequestStartsServerWithItsArgumentsAndEnvironment)
{
    vrp_data_t *r = vrp_data_create(VRP_CMD_CALL_RESP);
    r->result = 42;
    vrp_append_string(&r->args, "k", -1, "v", -1);
    Case c("mask 6\nreply " + hex(vrp_encoded(r)) + "\n");
    vrp_client_t *cl = client(c, "a/b/c");
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->pid, 0);
    EXPECT_EQ(std::string(cl->url.ptr).rfind("abstract://", 0), 0u);
    vrp_data_t *req = vrp_data_create(VRP_CMD_CALL);
    vbuf_append(&req->function_name, "before_send");
    vrp_data_t *reply = nullptr;
    EXPECT_EQ(vrp_cmd(cl, req, &reply), 0);
    vrp_data_free(req);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->result, 42);
    EXPECT_EQ(reply->function_mask, 6u); // the client's, from the greeting
    EXPECT_EQ(cl->function_mask, 6u);
    vrp_data_free(reply);
    int pid = cl->pid;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(c.record("argv "), (std::vector<std::string>{
                                     "0 zorvperl", std::string("1 ") + cl->url.ptr,
                                     "2 " + c.file, "3 a-b-c"}));
    EXPECT_EQ(c.record("env "), (std::vector<std::string>{
                                    std::string("ZORVDIR=") + zorv_basedir(), "ZORV=1"}));
    auto reqs = c.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]->cmd, VRP_CMD_CALL);
    EXPECT_STREQ(reqs[0]->function_name.ptr, "before_send");
    for (auto *q : reqs)
        vrp_data_free(q);
    // vrp_start finds it running and starts no other
    EXPECT_EQ(vrp_start(cl), 0);
    EXPECT_EQ(cl->pid, pid);
    stop(cl);
    std::string text = vrplog("a-b-c");
    EXPECT_NE(text.find("Started a server for `a-b-c' on file " + c.file + " with pid " +
                        std::to_string(pid)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Sending: { \"cmd\": 4, \"function_name\": \"before_send\" }"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Got back: { \"cmd\": 5, \"result\": 42, \"args\": { \"k\": \"v\" } }"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("exited with status 0"), std::string::npos) << text;
}

TEST_F(VrpClientTest, ServerProcessEdgeCases)
{
    // a refused greeting: its result, and the server kept for the next request
    {
        Case c("greet 1 7\n");
        vrp_client_t *cl = client(c);
        EXPECT_EQ(vrp_start(cl), 7);
        int pid = cl->pid;
        EXPECT_GT(pid, 0);
        EXPECT_EQ(call(cl, VRP_CMD_CALL), 0);
        EXPECT_EQ(cl->pid, pid);
        auto reqs = c.requests();
        EXPECT_EQ(reqs.size(), 1u);
        for (auto *q : reqs)
            vrp_data_free(q);
        stop(cl);
    }
    // a greeting of another command: 1
    {
        Case c("greet 5 0\n");
        vrp_client_t *cl = client(c);
        EXPECT_EQ(vrp_start(cl), 1);
        stop(cl);
    }
    // 3 and 5 are sent without a wait; EXIT starts nothing
    {
        Case c("");
        vrp_client_t *cl = client(c);
        EXPECT_EQ(call(cl, VRP_CMD_EXIT), 0);
        EXPECT_EQ(cl->pid, 0);
        EXPECT_TRUE(c.record("pid ").empty());
        EXPECT_EQ(call(cl, VRP_CMD_HELLO_WORLD), 0);
        EXPECT_EQ(call(cl, VRP_CMD_CALL_RESP), 0);
        EXPECT_EQ(call(cl, VRP_CMD_ALIVE), 0); // not a request: not sent
        EXPECT_EQ(call(cl, VRP_CMD_CALL), 0);  // the answer follows the others
        auto reqs = c.requests();
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[0]->cmd, VRP_CMD_HELLO_WORLD);
        EXPECT_EQ(reqs[1]->cmd, VRP_CMD_CALL_RESP);
        EXPECT_EQ(reqs[2]->cmd, VRP_CMD_CALL);
        for (auto *q : reqs)
            vrp_data_free(q);
        stop(cl);
    }
    // a reply's status is the result; a reply that does not decode is 1
    // and keeps the server
    {
        vrp_data_t *r = vrp_data_create(VRP_CMD_CALL_RESP);
        r->status = 4;
        Case c("reply " + hex(vrp_encoded(r)) + "\nreply 01\nreply ff00\n");
        vrp_client_t *cl = client(c);
        EXPECT_EQ(call(cl, VRP_CMD_CALL), 4);
        int pid = cl->pid;
        EXPECT_EQ(call(cl, VRP_CMD_CALL), 1);
        EXPECT_EQ(call(cl, VRP_CMD_CALL), 1);
        EXPECT_EQ(cl->pid, pid);
        EXPECT_EQ(call(cl, VRP_CMD_CALL), 0);
        stop(cl);
    }
    // a server that exits with status 3 between requests is logged and
    // replaced by a new one, which greets again
    {
        Case c("mask 2\nexitafter 1 3\n");
        vrp_client_t *cl = client(c, "ex");
        EXPECT_EQ(call(cl, VRP_CMD_CALL), 0);
        int first = cl->pid;
        // the server ends 100 ms after its answer
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(call(cl, VRP_CMD_CALL), 0);
        EXPECT_NE(cl->pid, first);
        EXPECT_GT(cl->pid, 0);
        EXPECT_EQ(c.record("pid ").size(), 2u);
        stop(cl);
        std::string text = vrplog("ex");
        EXPECT_NE(text.find("with pid " + std::to_string(first) + " exited with status 3"),
                  std::string::npos)
            << text;
    }
}

TEST_F(VrpClientTest, AnotherProcessDiallingFirstIsRefused)
{
    Case c("mask 2\n");
    vrp_client_t *cl = client(c);
    std::string out;
    int status = -1;
    // the impostor dials before the server exists and listens for 4 s
    std::thread impostor([&] {
        out = zorvtest::run_command(std::string("timeout 20 nngcat --pair0 --async --dial ") +
                                        cl->url.ptr + " --hex --recv-timeout 4 2>&1",
                                    &status);
    });
    EXPECT_TRUE(zorvtest::eventually([&] { return __atomic_load_n(&cl->refused, __ATOMIC_SEQ_CST) > 0; },
                                     std::chrono::seconds(10)));
    vrp_data_t *req = vrp_data_create(VRP_CMD_CALL);
    vbuf_append(&req->function_name, "secret-call");
    EXPECT_EQ(vrp_cmd(cl, req, nullptr), 0);
    vrp_data_free(req);
    impostor.join();
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_EQ(out.find("73656372"), std::string::npos) << out; // "secr" in hex
    auto reqs = c.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_STREQ(reqs[0]->function_name.ptr, "secret-call");
    vrp_data_free(reqs[0]);
    stop(cl);
}

// Every case here waits the full 20 s: they run side by side.
TEST_F(VrpClientTest, SilentServersAreKilledAfterTwentySeconds)
{
    Case silent("silent\n"), nogreet("nogreet\n"), ignores("ignore-exit\n");
    Case missing("");
    vrp_client_t *a = client(silent, "silent");
    vrp_client_t *b = client(nogreet, "nogreet");
    vrp_client_t *e = client(ignores, "ignores");
    vrp_client_t *m = vrp_client_create("/nonexistent/zorv-server", "missing", missing.file.c_str());
    ASSERT_TRUE(a && b && e && m);
    int a_first = 0, a_rc = -1, b_rc = -1, m_rc = -1, e_pid = 0;
    double e_secs = 0;
    std::vector<std::thread> ts;
    ts.emplace_back([&] {
        EXPECT_EQ(vrp_start(a), 0);
        a_first = a->pid;
        a_rc = call(a, VRP_CMD_CALL);
    });
    ts.emplace_back([&] { b_rc = vrp_start(b); });
    ts.emplace_back([&] { m_rc = call(m, VRP_CMD_CALL); });
    ts.emplace_back([&] {
        EXPECT_EQ(vrp_start(e), 0);
        e_pid = e->pid;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(call(e, VRP_CMD_EXIT), 0);
        e_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(a_rc, 1);
    EXPECT_EQ(a->pid, 0);
    EXPECT_EQ(b_rc, 1);
    EXPECT_EQ(b->pid, 0);
    EXPECT_EQ(m_rc, 1); // the program could not run: no greeting
    EXPECT_EQ(m->pid, 0);
    EXPECT_EQ(e->pid, 0);
    EXPECT_GE(e_secs, 19.0);
    EXPECT_LT(e_secs, 40.0);
    for (int pid : {a_first, e_pid})
        EXPECT_NE(kill(pid, 0), 0) << pid; // gone and reaped
    std::string text = vrplog("silent");
    EXPECT_NE(text.find("with pid " + std::to_string(a_first) + " was killed with signal 9"),
              std::string::npos)
        << text;
    EXPECT_NE(vrplog("ignores").find("was killed with signal 9"), std::string::npos);
    // the next request starts a new server
    EXPECT_EQ(vrp_start(a), 0);
    EXPECT_GT(a->pid, 0);
    EXPECT_NE(a->pid, a_first);
    stop(a);
    vrp_client_free(b);
    vrp_client_free(m);
    vrp_client_free(e);
}

} // namespace
