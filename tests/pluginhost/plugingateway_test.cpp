// The built daemon with plugins: URL handlers of an incoming HTTP
// connector (a C library built beside this test) asked with curl, and,
// end to end, a message whose sending an HTTP plugin (a python web service)
// refuses or lets through while a C plugin rewrites its destination.
//
// One daemon serves every table of the suite.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "gateway.h"
#include "testutil.h"

using namespace std::chrono_literals;
using zorvtest::Gateway;
using zorvtest::TempDir;

namespace {

struct Reply {
    int status = -1;
    std::string headers, body;
};

Reply curl(const std::string &url, int seconds = 30)
{
    TempDir d;
    std::string cmd = "curl -s --max-time " + std::to_string(seconds) + " -D '" + d.file("h") +
                      "' -o '" + d.file("b") + "' -w '%{http_code}' '" + url + "'";
    Reply r;
    r.status = atoi(zorvtest::run_command(cmd).c_str());
    r.headers = zorvtest::read_file(d.file("h"));
    r.body = zorvtest::read_file(d.file("b"));
    return r;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

const char *const kUsers = "bob b-secret\n";

// The web service of the HTTP plugin and the message centre OUT sends to:
// before_send refuses destination 4698 with 17; every message OUT sends
// is written to sms.log (its DESTADDR), every plugin body to plug.log.
const char *const kService = R"(
import sys, os, json, http.server, urllib.parse
out = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, text):
        data = text.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.startswith("/plug/"):
            call = json.loads(body.decode("latin-1"))
            with open(os.path.join(out, "plug.log"), "a") as f:
                f.write(json.dumps({"path": self.path, "call": call}) + "\n")
            dest = call.get("qe", {}).get("DESTADDR", "")
            self.answer("result = 17\n" if dest == "4698" else "result=0\n")
            return
        self.sms(body.decode())
    def do_GET(self):
        self.sms(urllib.parse.urlparse(self.path).query)
    def sms(self, query):
        q = urllib.parse.parse_qs(query)
        with open(os.path.join(out, "sms.log"), "a") as f:
            f.write(q.get("DESTADDR", [""])[0] + "\n")
        self.answer("OK\n")
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.daemon_threads = True
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
print("ready", flush=True)
s.serve_forever()
)";

std::string config(int web, int b, int service)
{
    auto h = [](const char *prefix, const char *func) {
        return std::string("URLHANDLER=") + prefix + ":" + ZORV_URLHANDLER + ":" + func + "\n";
    };
    return "ROUTING=routes\n"
           "CONNECTOR WEB <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(web) + "\nUSERS=users\nINSTANCES=4\n" + h("/uh/submit", "uh_submit") +
           h("/uh/report", "uh_report") + h("/uh/other", "uh_other") +
           ">\n"
           "CONNECTOR B <\nPROTOCOL=QAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(b) + "\nUSERS=users\nINSTANCES=2\n>\n"
           // the HTTP plugin sees the message first, then the C plugin
           // rewrites its destination
           "PLUGIN web <\nURL=http://127.0.0.1:" + std::to_string(service) + "/plug/\n>\n"
           "PLUGIN crew <\nLIBRARY=" + ZORV_TESTPLUGIN + "\nCONFIG=rewrite\n>\n"
           "CONNECTOR OUT <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:" +
           std::to_string(service) + "/sms\nINSTANCES=1\nUSERNAME=outuser\nPASSWORD=out-s3cret\n"
           "PLUGIN=web,crew\n>\n";
}

class PluginGatewayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::Ports ports;
        web_ = ports.next();
        int b = ports.next(), service = ports.next();
        zorvtest::write_file(svcdir_.file("service.py"), kService);
        service_ = new zorvtest::ChildProcess();
        started_ = service_->start({"/usr/bin/python3", svcdir_.file("service.py"),
                                    std::to_string(service), svcdir_.path()},
                                   svcdir_.file("out")) &&
                   service_->wait_for_output("ready", 20000);
        gw_ = new Gateway(0x5e000000 | ((getpid() & 0xffff) << 8), config(web_, b, service),
                          std::string(kUsers));
        zorvtest::write_file(gw_->dir().file("routes"), "%49 B USERNAME=bob\n%46 OUT\n");
        started_ = started_ && gw_->start();
    }
    static void TearDownTestSuite()
    {
        if (gw_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
            std::string logs = gw_->all_logs();
            for (const char *secret : {"b-secret", "out-s3cret"})
                EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
            delete gw_;
            gw_ = nullptr;
        }
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << (gw_ ? gw_->output() : ""); }
    static std::string web(const std::string &path)
    {
        return "http://127.0.0.1:" + std::to_string(web_) + path;
    }

    static Gateway *gw_;
    static bool started_;
    static int web_;
    static TempDir svcdir_;
    static zorvtest::ChildProcess *service_;
};

TempDir PluginGatewayTest::svcdir_;
zorvtest::ChildProcess *PluginGatewayTest::service_ = nullptr;
Gateway *PluginGatewayTest::gw_ = nullptr;
bool PluginGatewayTest::started_ = false;
int PluginGatewayTest::web_ = 0;

// ---- URL handlers ---------------------------------------------------------------------------

TEST_F(PluginGatewayTest, UrlHandlersLogInSubmitAndAnswerWithTheirOwnFunction)
{
    const std::regex submitted("submitted id=([0-9A-Za-z]+) result=0 reply-before=0");
    struct Case {
        std::string path;
        int status;
        std::string body;       // exact, or "" for the submitted form
        bool submits;
        std::string type;       // a Content-Type the answer names, "" not checked
    } cases[] = {
        // a user: submitted, the second call gets the id and an emptied reply
        {"/uh/submit/a?user=bob&password=b-secret&to=4912345", 200, "", true, ""},
        // no user: nothing submitted, the first call's answer
        {"/uh/submit/b?to=4912346", 202, "first call, document /b?to=4912346", false, ""},
        // a wrong password: the same
        {"/uh/submit/c?user=bob&password=wrong&to=4912347", 202, "first call, document /c?user=bob&password=wrong&to=4912347",
         false, ""},
        // a user without options: nothing submitted, no second call
        {"/uh/submit/d?user=bob&password=b-secret", 202, "first call, document /d?user=bob&password=b-secret", false,
         ""},
        // the library's other function, behind its own prefix
        {"/uh/other/x", 203, "{\"handler\":\"other\"}", false, "application/json"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Reply r = curl(web(c.path));
        EXPECT_EQ(r.status, c.status);
        if (c.submits) {
            EXPECT_TRUE(std::regex_match(r.body, submitted)) << r.body;
        } else {
            EXPECT_EQ(r.body, c.body);
        }
        if (!c.type.empty()) {
            EXPECT_NE(r.headers.find(c.type), std::string::npos) << r.headers;
        }
    }
    // only the first case's message reached the queue (the log is written
    // behind the answers: read once every line is there)
    std::string logs;
    EXPECT_TRUE(zorvtest::eventually(
        [&] {
            logs = gw_->all_logs();
            return count_of(logs, "call func with 'after_receive'") >= 1 &&
                   count_of(logs, "handler login of `' failed") >= 2 &&
                   count_of(logs, "handler login of `bob' failed") >= 1;
        },
        10s));
    EXPECT_EQ(count_of(logs, "call func with 'after_receive', result 0"), 1u);
    EXPECT_EQ(count_of(logs, "call func with 'after_receive'"), 1u);
    // no user: the second case and the other function
    EXPECT_EQ(count_of(logs, "handler login of `' failed"), 2u);
    EXPECT_EQ(count_of(logs, "handler login of `bob' failed"), 1u);
}

TEST_F(PluginGatewayTest, UrlHandlerInjectsAReportOnlyForAStatusAboveZero)
{
    const struct {
        const char *kw;
        const char *status;
        bool injected;
    } cases[] = {{"kw-inject-2", "2", true}, {"kw-inject-0", "0", false}};
    for (const auto &c : cases) {
        Reply r = curl(web(std::string("/uh/report?user=bob&password=b-secret&kw=") + c.kw + "&dlr=" +
                           c.status));
        EXPECT_EQ(r.status, 200) << c.kw;
        EXPECT_EQ(r.body, "report taken") << c.kw;
    }
    // a report without login is not injected either
    curl(web("/uh/report?kw=kw-inject-nouser&dlr=2"));
    auto seen = [&](const char *kw) {
        return gw_->all_logs().find(std::string("handling incoming dlr from `4915550001' to "
                                                "`4915550002', smscid `") +
                                    kw + "'") != std::string::npos;
    };
    EXPECT_TRUE(zorvtest::eventually([&] { return seen("kw-inject-2"); }, 10s));
    EXPECT_FALSE(seen("kw-inject-0"));
    EXPECT_FALSE(seen("kw-inject-nouser"));
}

// ---- end to end -----------------------------------------------------------------------------

TEST_F(PluginGatewayTest, AnHttpPluginRefusesOneDestinationAndACPluginRewritesTheOther)
{
    for (const char *to : {"4612345", "4698"}) {
        Reply r = curl(web(std::string("/uh/submit/e?user=bob&password=b-secret&to=") + to));
        EXPECT_EQ(r.status, 200) << r.body;
    }
    // the message let through leaves with the C plugin's destination
    auto sent = [&] { return zorvtest::read_file(svcdir_.file("sms.log")); };
    EXPECT_TRUE(zorvtest::eventually([&] { return sent() == "4799\n"; }, 30s)) << sent();
    // the refused one was offered to the HTTP plugin but never sent
    auto plugged = [&] { return zorvtest::read_file(svcdir_.file("plug.log")); };
    EXPECT_TRUE(zorvtest::eventually(
        [&] { return plugged().find("\"DESTADDR\": \"4698\"") != std::string::npos; }, 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(sent(), "4799\n");
    std::string calls = plugged();
    EXPECT_NE(calls.find("\"path\": \"/plug/before_send\""), std::string::npos) << calls;
    // the service gets the connector's password; the log never does
    EXPECT_NE(calls.find("\"password\": \"out-s3cret\""), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"name\": \"OUT\""), std::string::npos) << calls;
}

} // namespace
