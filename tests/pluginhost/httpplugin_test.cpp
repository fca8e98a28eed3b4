// HTTP plugins against a python web service started by the test: the JSON
// body of a call (byte for byte, and read by python's json), the target
// per function, the answers read back into the call, 404, other statuses,
// an unreachable service and a time-out, a call cut off because its
// instance ends, and the client's own settings (no redirect followed, no
// proxy taken from the environment, the TLS peer verified).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <thread>

#include "childproc.h"
#include "confdir.h"
#include "dlrtype.h"
#include "dynconf3.h"
#include "log.h"
#include "logcapture.h"
#include "logtest.h"
#include "memory.h"
#include "connector.h"
#include "plugin-http.h"
#include "plugin.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "vbuf.h"

using namespace std::chrono_literals;

namespace {

// Every POST is recorded (its path, its body, whether python's json reads
// it, the body parsed and written back by json) in the directory given;
// the first path segment picks the answer.
const char *const kStub = R"(
import sys, os, json, time, itertools, http.server
out = sys.argv[2]
seq = itertools.count(1)
ANSWERS = {
    "rewrite": (200, "result = 17\nqe.DESTADDR = 4799\nerrorcode=4\nerrormessage=no\nroute=r-new\n"
                     "route_data=\n  rd-next  \nqe.NOSUCHKEY=1\nerrormessage=x=y\ndlrinfo.mcc=262\nbogus=1\n"),
    "ok": (200, "result=0\n"),
    "gone": (404, "result=9\n"),
    "broken": (500, "result=9\n"),
    "moved": (302, "result=9\n"),
}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            parsed, valid = json.loads(body.decode("latin-1")), True
        except ValueError:
            parsed, valid = None, False
        n = os.path.join(out, "%04d." % next(seq))
        for name, text in (("path", self.path), ("valid", str(valid)),
                           ("parsed", json.dumps(parsed, sort_keys=True)),
                           ("type", str(self.headers.get("Content-Type")))):
            with open(n + name, "w") as f:
                f.write(text)
        with open(n + "body", "wb") as f:
            f.write(body)
        os.rename(n + "body", n + "done")
        mode = self.path.strip("/").split("/")[0]
        if mode == "slow":
            time.sleep(20)
        status, text = ANSWERS.get(mode, (200, "result=0\n"))
        data = text.encode()
        self.send_response(status)
        if status == 302:
            self.send_header("Location", "/rewrite/before_send")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.daemon_threads = True
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
print("ready", flush=True)
s.serve_forever()
)";

// the requests the stub recorded since the last call, as python read them
struct Seen {
    std::string path, body, type;
    bool valid = false;
    std::string parsed; // json.dumps of the parsed body, sorted keys
};

class HttpPluginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::Ports ports;
        port_ = ports.next();
        dead_port_ = ports.next();
        zorvtest::write_file(dir_->file("stub.py"), kStub);
        zorvtest::run_command("mkdir -p '" + dir_->file("seen") + "'");
        stub_ = new zorvtest::ChildProcess();
        stub_ok_ = stub_->start({"/usr/bin/python3", dir_->file("stub.py"), std::to_string(port_),
                                 dir_->file("seen")},
                                dir_->file("out")) &&
                   stub_->wait_for_output("ready", 20000);
    }
    static void TearDownTestSuite()
    {
        delete stub_;
        stub_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(stub_ok_);
        zorvtest::register_lists_and_options();
        zorvtest::run_command("rm -f '" + dir_->file("seen") + "'/*");
    }
    void TearDown() override
    {
        plugin_stop_all();
        plugin_shutdown();
    }
    static std::string base(int port) { return "http://127.0.0.1:" + std::to_string(port); }
    int load(const std::string &text)
    {
        dynconf3_t *dc3 = conf_.load(text);
        if (!dc3)
            return -2;
        int rc = plugin_createall(dc3);
        return rc == 0 ? plugins_start(dc3) : rc;
    }
    // in the order the stub took them
    static std::vector<Seen> seen()
    {
        std::vector<std::string> done;
        for (const auto &e : std::filesystem::directory_iterator(dir_->file("seen")))
            if (e.path().extension() == ".done")
                done.push_back(e.path().string());
        std::sort(done.begin(), done.end());
        std::vector<Seen> out;
        for (const std::string &d : done) {
            std::string f = d.substr(0, d.size() - 4);
            Seen s;
            s.body = zorvtest::read_file(d);
            s.path = zorvtest::read_file(f + "path");
            s.type = zorvtest::read_file(f + "type");
            s.valid = zorvtest::read_file(f + "valid") == "True";
            s.parsed = zorvtest::read_file(f + "parsed");
            out.push_back(s);
        }
        return out;
    }

    static zorvtest::TempDir *dir_;
    static zorvtest::ChildProcess *stub_;
    static bool stub_ok_;
    static int port_, dead_port_;
    zorvtest::ConfigDir conf_;
};

zorvtest::TempDir *HttpPluginTest::dir_ = new zorvtest::TempDir();
zorvtest::ChildProcess *HttpPluginTest::stub_ = nullptr;
bool HttpPluginTest::stub_ok_ = false;
int HttpPluginTest::port_ = 0;
int HttpPluginTest::dead_port_ = 0;

pluginrequest_t *request(int function, QE *qe = nullptr, dlrinfo_t *dlr = nullptr)
{
    pluginrequest_t *r = pluginrequest_create();
    r->function = function;
    r->qe = qe;
    r->dlrinfo = dlr;
    return r;
}

TEST_F(HttpPluginTest, TheBodyIsTheCallByteForByteAndValidJson)
{
    ASSERT_EQ(load("PLUGIN web <\nURL=" + base(port_) + "/ok/x//\n>\n"), 0);
    QE *qe = qe_create();
    qe_option_add(qe, qap_getkey("DESTADDR"), "4912345");
    qe_option_add(qe, qap_getkey("MESSAGE"), "say \"hi\"\\\n\x01");
    dlrinfo_t *dlr = dlrinfo_create();
    qap_oh_t oh;
    qap_oh_init(&oh, 2);
    qap_option_add(&oh, 0x4a, "dlr-value");
    dlr->oh = &oh;
    vbuf_append(&dlr->sourceaddr, "4711");
    vbuf_append(&dlr->destaddr, "4912345");
    pluginrequest_t *r = request(PLUGIN_FUNC_AFTER_DLR, qe, dlr);
    r->ccarg = vbuf_createbuf("arg \xe4");
    r->result = 3;
    vbuf_append(&r->route, "r0");
    EXPECT_EQ(plugin_call(plugin_find("web"), r, nullptr), 0);
    std::vector<Seen> s = seen();
    ASSERT_EQ(s.size(), 1u);
    // trailing slashes of the URL's path go, the function's name follows
    EXPECT_EQ(s[0].path, "/ok/x/after_dlr");
    EXPECT_EQ(s[0].type, "application/json");
    EXPECT_TRUE(s[0].valid) << s[0].body;
    // the entry's options in its order (an empty id is left out), every
    // value a JSON string, bytes taken as ISO-8859-1
    EXPECT_EQ(s[0].body,
              "{\n\"qe\": { \"DESTADDR\":\"4912345\",\"MESSAGE\":\"say \\\"hi\\\"\\\\\\n\\u0001\","
              "\"MSGTYPE\":\"1\",\"STATUS\":\"8\",\"QPRIORITY\":\"3\" },\n"
              "\"ccarg\":\"arg \\u00E4\",\n"
              "\"result\":\"3\",\n"
              "\"dlrinfo\": {\n\"0x4a\":\"dlr-value\",\"sourceaddr\":\"4711\",\"destaddr\":\"4912345\" },\n"
              "\"route\":\"r0\"\n}");
    EXPECT_EQ(s[0].parsed,
              "{\"ccarg\": \"arg \\u00e4\", \"dlrinfo\": {\"0x4a\": \"dlr-value\", \"destaddr\": \"4912345\", "
              "\"sourceaddr\": \"4711\"}, \"qe\": {\"DESTADDR\": \"4912345\", \"MESSAGE\": \"say \\\"hi\\\"\\\\\\n\\u0001\", "
              "\"MSGTYPE\": \"1\", \"QPRIORITY\": \"3\", \"STATUS\": \"8\"}, \"result\": \"3\", \"route\": \"r0\"}");
    qap_oh_destroy(&oh);
    dlr->oh = nullptr;
    dlrinfo_free(dlr);
    qe_free(qe);
}

// The body the service gets carries the connector's password; the copy
// written to the log shows "***" in its place.
TEST_F(HttpPluginTest, TheLoggedCopyMasksTheConnectorPassword)
{
    ASSERT_EQ(load("PLUGIN web <\nURL=" + base(port_) + "/ok\n>\n"), 0);
    connectorchild_t cc{};
    cc.instance = 2;
    connectorinfo_t ci{};
    ci.instance = 2;
    ci.loglevel = 5;
    ci.name = (char *)"OUT";
    vbuf_init0(&ci.username);
    vbuf_init0(&ci.password);
    vbuf_append(&ci.username, "u1");
    vbuf_append(&ci.password, "pw\"1");
    pluginrequest_t *r = request(PLUGIN_FUNC_BEFORE_SEND);
    r->cc = &cc;
    r->ci = &ci;
    const struct {
        int masked;
        const char *password;
    } cases[] = {{0, "pw\\\"1"}, {1, "***"}};
    for (const auto &c : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        plugin_http_append_request(&out, plugin_find("web"), r, c.masked);
        EXPECT_EQ(std::string(vbuf_notnull(&out)),
                  std::string("{\n\"result\":\"0\",\n\"connector\": { \"name\":\"OUT\",\"instance\":\"2\","
                              "\"loglevel\":\"5\",\"username\":\"u1\",\"password\":\"") +
                      c.password + "\" }\n}");
        vbuf_freeptr(&out);
    }
    r->cc = nullptr;
    r->ci = nullptr;
    pluginrequest_free(r);
    vbuf_freeptr(&ci.username);
    vbuf_freeptr(&ci.password);
}

TEST_F(HttpPluginTest, TheAnswerSetsResultRouteOptionsAndReportFields)
{
    ASSERT_EQ(load("PLUGIN web <\nURL=" + base(port_) + "/rewrite\nOFFSET=100\n>\n"), 0);
    QE *qe = qe_create();
    qe_option_add(qe, qap_getkey("DESTADDR"), "4912345");
    dlrinfo_t *dlr = dlrinfo_create();
    pluginresponse_t *resp = nullptr;
    zorvtest::LogCapture log(XLOG_DEBUG);
    log.begin();
    // OFFSET is for shared libraries only
    EXPECT_EQ(plugin_call(plugin_find("web"), request(PLUGIN_FUNC_AFTER_DLR, qe, dlr), &resp), 17);
    std::string lines = log.end();
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->errorcode, 4);
    EXPECT_STREQ(resp->errormessage, "no");
    EXPECT_STREQ(resp->route, "r-new");
    // an empty value takes the next line, without its blanks
    EXPECT_EQ(std::string(vbuf_notnull(&resp->route_data)), "rd-next");
    EXPECT_STREQ(qe_option_get(qe, qap_getkey("DESTADDR")), "4799");
    // "errormessage=x=y" names the key "17=x", which is none
    EXPECT_EQ(qe_option_get(qe, 17), nullptr);
    EXPECT_EQ(std::string(vbuf_notnull(&dlr->mcc)), "262");
    EXPECT_NE(lines.find("unknown message key NOSUCHKEY"), std::string::npos) << lines;
    // "errormessage=x=y" names the key "errormessage=x": the message stays
    EXPECT_NE(lines.find("unknown response key errormessage=x"), std::string::npos) << lines;
    EXPECT_NE(lines.find("unknown response key bogus"), std::string::npos) << lines;
    zorv_free(resp->route);
    pluginresponse_free(resp);
    dlrinfo_free(dlr);
    qe_free(qe);
}

TEST_F(HttpPluginTest, StatusesOtherThan2xxLeaveTheResultAnd404SwitchesTheFunctionOffUntilReload)
{
    ASSERT_EQ(load("PLUGIN gone <\nURL=" + base(port_) + "/gone\n>\n"
                   "PLUGIN broken <\nURL=" + base(port_) + "/broken\n>\n"
                   "PLUGIN moved <\nURL=" + base(port_) + "/moved\n>\n"),
              0);
    const struct {
        const char *plugin;
        int result;
        size_t posts; // requests the service saw
        const char *path;
    } cases[] = {
        {"gone", 0, 1, "/gone/before_send"},
        {"gone", 0, 0, ""},       // switched off: not posted again
        {"broken", 0, 1, "/broken/before_send"},
        {"moved", 0, 1, "/moved/before_send"}, // the redirect is not followed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plugin);
        zorvtest::run_command("rm -f '" + dir_->file("seen") + "'/*");
        EXPECT_EQ(plugin_call(plugin_find(c.plugin), request(PLUGIN_FUNC_BEFORE_SEND), nullptr),
                  c.result);
        std::vector<Seen> s = seen();
        ASSERT_EQ(s.size(), c.posts);
        if (c.posts) {
            EXPECT_EQ(s[0].path, c.path);
        }
    }
    EXPECT_FALSE(pluginconfig_have(plugin_find("gone"), PLUGIN_FUNC_BEFORE_SEND));
    EXPECT_TRUE(pluginconfig_have(plugin_find("gone"), PLUGIN_FUNC_AFTER_SEND));
    // a refresh offers it again
    ASSERT_EQ(load("PLUGIN gone <\nURL=" + base(port_) + "/gone\n>\n"), 0);
    zorvtest::run_command("rm -f '" + dir_->file("seen") + "'/*");
    EXPECT_EQ(plugin_call(plugin_find("gone"), request(PLUGIN_FUNC_BEFORE_SEND), nullptr), 0);
    EXPECT_EQ(seen().size(), 1u);
}

TEST_F(HttpPluginTest, AnUnreachableServiceGives13WithAWarningATimeOutWithout)
{
    // a proxy named by the environment is not used
    setenv("http_proxy", base(dead_port_).c_str(), 1);
    setenv("HTTP_PROXY", base(dead_port_).c_str(), 1);
    ASSERT_EQ(load("PLUGIN dead <\nURL=" + base(dead_port_) + "/x\n>\n"
                   "PLUGIN second <\nURL=|" + base(dead_port_) + "/x|" + base(port_) + "/ok\n>\n"
                   "PLUGIN slow <\nURL=" + base(port_) + "/slow\n>\n"),
              0);
    const struct {
        const char *plugin;
        int result;
        bool warning;
        int at_least_s;
    } cases[] = {
        {"dead", 13, true, 0},
        {"second", 0, false, 0}, // the next alternative answers
        {"slow", 13, false, 14},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plugin);
        zorvtest::LogCapture log(XLOG_DEBUG);
        log.begin();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(plugin_call(plugin_find(c.plugin), request(PLUGIN_FUNC_BEFORE_SEND), nullptr),
                  c.result);
        auto took = std::chrono::steady_clock::now() - t0;
        std::string lines = log.end();
        EXPECT_EQ(lines.find("got curl return code") != std::string::npos, c.warning) << lines;
        EXPECT_GE(took, std::chrono::seconds(c.at_least_s));
        EXPECT_LT(took, 30s);
    }
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
}

// A refresh that gives the plugin another URL while a call still posts to
// the old one: the call ends on its address (which stays until the plugin
// is freed), and the next call goes to the new one.
TEST_F(HttpPluginTest, ARefreshKeepsTheAddressOfACallInFlight)
{
    ASSERT_EQ(load("PLUGIN web <\nURL=" + base(port_) + "/slow\nINSTANCES=2\n>\n"), 0);
    int late = -1;
    std::thread call([&] { late = plugin_call(plugin_find("web"), request(PLUGIN_FUNC_BEFORE_SEND), nullptr); });
    ASSERT_TRUE(zorvtest::eventually([&] { return seen().size() == 1; }, 10s));
    ASSERT_EQ(load("PLUGIN web <\nURL=" + base(port_) + "/ok\nINSTANCES=2\n>\n"), 0);
    EXPECT_EQ(plugin_call(plugin_find("web"), request(PLUGIN_FUNC_BEFORE_SEND), nullptr), 0);
    call.join();
    EXPECT_EQ(late, 13); // the service's 20 s are more than the client waits
    std::vector<Seen> s = seen();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].path, "/slow/before_send");
    EXPECT_EQ(s[1].path, "/ok/before_send");
}

// A call whose connector instance ends while the service is still
// answering is cut off by the client's progress check: 13 at once, not
// after the client's 15 s, and no warning (the end was asked for). The
// service did nothing wrong, so its address is not paused: the next
// case's call reaches it again.
TEST_F(HttpPluginTest, ACallOfAnEndingInstanceIsCutOffWith13AndNoWarning)
{
    ASSERT_EQ(load("PLUGIN slow <\nURL=" + base(port_) + "/slow\n>\n"), 0);
    connector_init();
    connector_t *conn = connector_create("ENDING");
    conn->type = CONNECTOR_TYPE_OUTGOING;
    connector_add(conn);
    connectorchild_t *cc = connector_createchild(conn);
    ASSERT_NE(cc, nullptr);
    const struct {
        const char *how;
        void (*end)(connectorchild_t *);
        void (*undo)(connectorchild_t *);
    } cases[] = {
        {"the instance terminates", [](connectorchild_t *c) { cc_setflags(c, CC_F_TERMINATE); },
         [](connectorchild_t *c) { cc_clearflags(c, CC_F_TERMINATE); }},
        {"its connector closes",
         [](connectorchild_t *c) { connector_setflags(c->connector, 1, CONN_F2_CLOSING); },
         [](connectorchild_t *c) { connector_clearflags(c->connector, 1, CONN_F2_CLOSING); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.how);
        zorvtest::run_command("rm -f '" + dir_->file("seen") + "'/*");
        zorvtest::LogCapture log(XLOG_DEBUG);
        log.begin();
        pluginrequest_t *r = request(PLUGIN_FUNC_BEFORE_SEND);
        r->cc = cc;
        int result = -1;
        auto t0 = std::chrono::steady_clock::now();
        std::thread call([&] { result = plugin_call(plugin_find("slow"), r, nullptr); });
        // the service holds the call for 20 s once it has the request
        bool posted = zorvtest::eventually([&] { return seen().size() == 1; }, 10s);
        k.end(cc);
        call.join();
        auto took = std::chrono::steady_clock::now() - t0;
        k.undo(cc);
        std::string lines = log.end();
        ASSERT_TRUE(posted) << lines;
        EXPECT_EQ(result, 13);
        EXPECT_LT(took, 8s);
        EXPECT_EQ(lines.find("got curl return code"), std::string::npos) << lines;
    }
    zorvtest::release_connectors();
}

// An https service whose certificate nobody signed: the client refuses the
// peer, so the call fails like an unreachable one (13, with the warning).
TEST_F(HttpPluginTest, AnHttpsServiceWithAnUnverifiedSelfSignedCertificateGives13)
{
    std::string key = dir_->file("tls.key"), crt = dir_->file("tls.crt");
    int status = -1;
    zorvtest::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + crt +
                              "' 2>/dev/null",
                          &status);
    ASSERT_EQ(status, 0);
    zorvtest::write_file(dir_->file("tls.py"), R"(
import sys, ssl, http.server
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        data = b"result=17\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.daemon_threads = True
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print("ready", flush=True)
s.serve_forever()
)");
    zorvtest::Ports ports;
    int port = ports.next();
    zorvtest::ChildProcess tls;
    ASSERT_TRUE(tls.start({"/usr/bin/python3", dir_->file("tls.py"), std::to_string(port), crt, key},
                          dir_->file("tls.out")) &&
                tls.wait_for_output("ready", 20000));
    ASSERT_EQ(load("PLUGIN tls <\nURL=https://127.0.0.1:" + std::to_string(port) + "/x\n>\n"), 0);
    zorvtest::LogCapture log(XLOG_DEBUG);
    log.begin();
    EXPECT_EQ(plugin_call(plugin_find("tls"), request(PLUGIN_FUNC_BEFORE_SEND), nullptr), 13);
    std::string lines = log.end();
    EXPECT_NE(lines.find("got curl return code " + std::to_string((int)CURLE_PEER_FAILED_VERIFICATION)),
              std::string::npos)
        << lines;
}

} // namespace
