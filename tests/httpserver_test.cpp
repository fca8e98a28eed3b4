// The HTTP server of the built daemon over loopback TCP: curl, jq and
// xmllint against INCOMING HTTP connectors for the dispatch and the three
// reply forms of /bin/send, the administration interface with and without
// each permission, Parlay X notifications and the refusals of hostile
// bodies; raw sockets of the test for what curl will not send (no Host,
// HEAD on a kept connection, pipelined requests, late headers and bodies);
// accounts in the program's MariaDB server for submissions that a user's
// credit pays only in part.
//
// One daemon serves every table of the suite; what it logged is read back
// from its log files at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <poll.h>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "gateway.h"
#include "loopbackclient.h"
#include "logtest.h"
#include "loopbackhttp.h"
#include "mariadb.h"
#include "testutil.h"

using namespace std::chrono_literals;
using zorvtest::Gateway;
using zorvtest::TempDir;

namespace {

// a password holding the characters that URLs, forms and logs treat apart
const std::string kSecret = "s3/c@r:e%t";
const std::string kEnvSecret = "env-s3cr3t";

int test_key(int n)
{
    return 0x5d000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

std::string q(const std::string &s)
{
    return zorvtest::url_encode(s);
}

// ---- curl -------------------------------------------------------------------------------------------------

struct Reply {
    int status = -1;
    std::string headers, body;
};

// curl with the given arguments (URL included); the status, the header
// block and the body as they came
Reply curl(const std::string &args, int seconds = 30)
{
    TempDir d;
    std::string cmd = "curl -s --max-time " + std::to_string(seconds) + " -D '" + d.file("h") + "' -o '" + d.file("b") +
                      "' -w '%{http_code}' " + args;
    Reply r;
    std::string code = zorvtest::run_command(cmd);
    r.status = atoi(code.c_str());
    r.headers = zorvtest::read_file(d.file("h"));
    r.body = zorvtest::read_file(d.file("b"));
    return r;
}

// 0 when the program accepts the text on its standard input
int check_with(const std::string &program, const std::string &text)
{
    TempDir d;
    zorvtest::write_file(d.file("in"), text);
    int status = -1;
    zorvtest::run_command(program + " < '" + d.file("in") + "' > /dev/null 2>&1", &status);
    return status;
}

bool valid_json(const std::string &t)
{
    return check_with("jq -e .", t) == 0;
}

bool valid_xml(const std::string &t)
{
    return check_with("xmllint --noout -", t) == 0;
}

std::string jq(const std::string &filter, const std::string &text)
{
    TempDir d;
    zorvtest::write_file(d.file("in"), text);
    return zorvtest::run_command("jq -r '" + filter + "' < '" + d.file("in") + "'");
}

// ---- the reply forms of a result list -----------------------------------------------------------------

struct Res {
    int code;
    std::string text;
    std::string id; // "" for none
};

std::string text_form(const std::vector<Res> &rs)
{
    std::string o;
    for (const Res &r : rs)
        o += (r.id.empty() ? "-1" : r.id) + "\n" + std::to_string(r.code) + "\n" + r.text + "\r\n";
    return o;
}

std::string json_escaped(const std::string &s)
{
    std::string o;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += (char)c;
        } else if (c == '\n') {
            o += "\\n";
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += (char)c;
        }
    }
    return o;
}

std::string json_form(const std::vector<Res> &rs)
{
    std::string o = "{\n\t\"results\": [";
    for (size_t i = 0; i < rs.size(); i++) {
        o += i ? ",\n\t{" : "\n\t{";
        o += "\n\t\t\"status\": \"" + std::to_string(rs[i].code) + "\"";
        if (!rs[i].id.empty())
            o += ",\n\t\t\"msgid\": \"" + rs[i].id + "\"";
        if (!rs[i].text.empty())
            o += ",\n\t\t\"statustext\": \"" + json_escaped(rs[i].text) + "\"";
        o += "\n\t}";
    }
    o += rs.empty() ? "]" : "\n\t]";
    return o + "\n}\r\n";
}

std::string xml_escaped(const std::string &s)
{
    std::string o;
    for (unsigned char c : s) {
        switch (c) {
        case '"': o += "&quot;"; break;
        case '&': o += "&amp;"; break;
        case '\'': o += "&apos;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        default:
            if (c < 32 || c > 127) {
                char b[8];
                snprintf(b, sizeof b, "&#x%X;", c);
                o += b;
            } else {
                o += (char)c;
            }
        }
    }
    return o;
}

std::string xml_form(const std::vector<Res> &rs)
{
    std::string o = "<response>\n  <results>\n";
    for (const Res &r : rs) {
        o += "    <result>\n      <status>" + std::to_string(r.code) + "</status>\n";
        if (!r.id.empty())
            o += "      <msgid>" + r.id + "</msgid>\n";
        if (!r.text.empty())
            o += "      <statustext>" + xml_escaped(r.text) + "</statustext>\n";
        o += "    </result>\n";
    }
    return o + "  </results>\n</response>\r\n";
}

// ---- raw connections ------------------------------------------------------------------------------------

struct RawReply {
    bool complete = false;
    int status = -1;
    std::string headers, body;
};

// A connection of the test's own: bytes written as they stand, answers
// read within a limit.
class Raw {
public:
    explicit Raw(int port) : fd_(zorvtest::socket_to(port)) {}
    ~Raw()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string &b)
    {
        return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size();
    }
    // the next answer: status line, headers, and the body (by length or
    // chunks; none when head_only)
    RawReply read(bool head_only = false, std::chrono::milliseconds limit = 20s)
    {
        RawReply r;
        auto end = std::chrono::steady_clock::now() + limit;
        size_t hend;
        while ((hend = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(end))
                return r;
        r.headers = buf_.substr(0, hend + 2);
        buf_.erase(0, hend + 4);
        r.status = atoi(r.headers.c_str() + 9);
        if (head_only) {
            r.complete = true;
            return r;
        }
        std::smatch m;
        if (std::regex_search(r.headers, m, std::regex("Content-Length: (\\d+)"))) {
            size_t n = std::stoul(m[1]);
            while (buf_.size() < n)
                if (!fill(end))
                    return r;
            r.body = buf_.substr(0, n);
            buf_.erase(0, n);
            r.complete = true;
            return r;
        }
        if (r.headers.find("Transfer-Encoding: chunked") != std::string::npos) {
            for (;;) {
                size_t le;
                while ((le = buf_.find("\r\n")) == std::string::npos)
                    if (!fill(end))
                        return r;
                size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
                while (buf_.size() < le + 2 + n + 2)
                    if (!fill(end))
                        return r;
                r.body += buf_.substr(le + 2, n);
                buf_.erase(0, le + 2 + n + 2);
                if (n == 0) {
                    r.complete = true;
                    return r;
                }
            }
        }
        // read to the close
        while (fill(end)) {
        }
        r.body = buf_;
        buf_.clear();
        r.complete = true;
        return r;
    }
    // true when the peer closes within the limit with no byte more
    bool closes(std::chrono::milliseconds limit = 20s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char b[4096];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n == 0)
                return buf_.empty();
            if (n < 0)
                return buf_.empty();
            buf_.append(b, (size_t)n);
        }
        return false;
    }
    const std::string &unread() const { return buf_; }

private:
    bool fill(std::chrono::steady_clock::time_point end)
    {
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char b[4096];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0)
                return false;
            buf_.append(b, (size_t)n);
            return true;
        }
        return false;
    }
    int fd_;
    std::string buf_;
};

// ---- the daemon -------------------------------------------------------------------------------------------

// An HLR service: the last digit of the number chooses the answer (a
// Syniverse status line), 9 answers after 35 s; every answer carries an id
// of its own.
const char *const kHlrStub = R"(
import sys, time, itertools, http.server, urllib.parse
ANSWERS = {"0": "0|OK|{id}|{n}|46||msc<&1|240|01", "1": "241|Absent|{id}|{n}|46||||",
           "2": "9|Unknown|{id}|{n}|46||||", "3": "5|Barred|{id}|{n}|46||||",
           "9": "0|OK|{id}|{n}|46||m|1|2"}
ids = itertools.count(1)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        n = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query).get("n", [""])[0]
        if n.endswith("9"):
            time.sleep(35)
        a = ANSWERS.get(n[-1:], ANSWERS["0"]).format(n=n, id="id%d" % next(ids))
        body = (a + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.daemon_threads = True
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
print("ready", flush=True)
s.serve_forever()
)";

// WEB: no basic authentication, destinations beginning 49 only. WEBX:
// basic authentication, reports injected by clients, custom options,
// empty messages refused. WEBC: sessions run by the state machine. WEBP:
// a before-receive plugin that lets messages in or refuses them by the
// last digit of the destination. WEBI: a platform's, reports injected
// and no basic authentication. B and C: management connectors the route
// list sends to (B holds what is submitted, C is the target of a move).
// OUT: an HTTP service that returns no reports, so that the record of a
// message sent there carries the message's own id as its remote id.
std::string config(int web, int webx, int webc, int webp, int webi, int b, int c, int hlr, int out)
{
    auto p = [](int port) { return "ADDRESS=127.0.0.1:" + std::to_string(port) + "\n"; };
    return "ROUTING=routes\n"
           "PLUGIN gate <\nLIBRARY=" ZORV_RECEIVEGATE "\nINSTANCES=2\n>\n"
           "CONNECTOR WEBC <\nPROTOCOL=HTTP\nTYPE=INCOMING\n" + p(webc) +
           "USERS=users\nINSTANCES=2\nCSM=1\n>\n"
           "CONNECTOR WEBP <\nPROTOCOL=HTTP\nTYPE=INCOMING\n" + p(webp) +
           "USERS=users\nINSTANCES=2\nPLUGIN=gate\n>\n"
           "CONNECTOR WEB <\nPROTOCOL=HTTP\nTYPE=INCOMING\n" + p(web) +
           "USERS=users\nINSTANCES=6\nVALID_DESTADDR_IN=^49\nPRE_SPLIT=0\nLOGLEVEL=DEBUG2\n>\n"
           "CONNECTOR WEBI <\nPROTOCOL=HTTP\nTYPE=INCOMING\n" + p(webi) +
           "USERS=users\nINSTANCES=2\nALLOW_INJECT_DLR=1\n>\n"
           "CONNECTOR WEBX <\nPROTOCOL=HTTP\nTYPE=INCOMING\n" + p(webx) +
           "USERS=users\nINSTANCES=6\nXAUTH=basic\nALLOW_INJECT_DLR=1\nALLOW_CUSTOM_OPTIONS_IN=1\n"
           "REJECT_EMPTY=1\n>\n"
           "CONNECTOR OUT <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:" +
           std::to_string(out) + "/sms\nINSTANCES=1\nNODLR=1\n>\n"
           "CONNECTOR B <\nPROTOCOL=QAP\nTYPE=INCOMING\n" + p(b) +
           "USERS=users\nINSTANCES=2\nPASSWORD=" + kSecret + "\n>\n"
           "CONNECTOR C <\nPROTOCOL=QAP\nTYPE=INCOMING\n" + p(c) + "USERS=users\nINSTANCES=2\n>\n"
           "CONNECTOR HLR <\nPROTOCOL=HTTP-SYNIVERSEHLR\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:" +
           std::to_string(hlr) + "/hlr?n={DESTADDR}\nINSTANCES=2\n"
           // the service's late answer still comes in, after the request gave up
           "IDLETIMEOUT=60\n>\n";
}

// platform: logged in automatically from 127.0.0.2
const char *const kUsers = "alice s3/c@r:e%t ADMIN\n"
                           "bob b-secret\n"
                           "platform pl-secret AUTHIP=127.0.0.2\n";

class HttpServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::Ports ports;
        web_ = ports.next();
        webx_ = ports.next();
        webc_ = ports.next();
        webp_ = ports.next();
        webi_ = ports.next();
        int b = ports.next(), c = ports.next(), hlr = ports.next();
        sink_ = new zorvtest::LoopbackHttpServer();
        sink_ok_ = sink_->start();
        stub_ = new zorvtest::ChildProcess();
        zorvtest::write_file(stubdir_.file("hlr.py"), kHlrStub);
        stub_ok_ = stub_->start({"/usr/bin/python3", stubdir_.file("hlr.py"), std::to_string(hlr)},
                                stubdir_.file("out")) &&
                   stub_->wait_for_output("ready", 20000);
        // a secret given through the environment is shown as a notice
        setenv("ZORV_CONNECTOR_C__PASSWORD", kEnvSecret.c_str(), 1);
        gw_ = new Gateway(test_key(1), config(web_, webx_, webc_, webp_, webi_, b, c, hlr, sink_->port()), std::string(kUsers));
        zorvtest::write_file(gw_->dir().file("routes"),
                             "%4946 HLR\n%4919 OUT\n%49 B USERNAME=bob\n%48 C USERNAME=bob\n");
        started_ = gw_->start();
        unsetenv("ZORV_CONNECTOR_C__PASSWORD");
    }
    static void TearDownTestSuite()
    {
        if (gw_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
            std::string logs = gw_->all_logs();
            // a password in a target, a form, a header or the configuration
            // reaches no log line
            EXPECT_EQ(logs.find(kSecret), std::string::npos);
            EXPECT_EQ(logs.find(q(kSecret)), std::string::npos);
            EXPECT_EQ(logs.find(kEnvSecret), std::string::npos);
            // ... though the targets that carried it were logged, masked,
            // by the submission (DEBUG) and the dispatch (DEBUG2, on WEB)
            auto logged_masked = [&](const std::string &who) {
                for (size_t at = logs.find(who); at != std::string::npos; at = logs.find(who, at + 1)) {
                    size_t end = logs.find('\n', at);
                    std::string line = logs.substr(at, end == std::string::npos ? end : end - at);
                    if (line.find(" request /bin/send") != std::string::npos &&
                        line.find("PASSWORD=***") != std::string::npos)
                        return true;
                }
                return false;
            };
            EXPECT_TRUE(logged_masked("http_exec_send: (WEB,"));
            EXPECT_TRUE(logged_masked("http_process_request: (WEB,"));
            delete gw_;
            gw_ = nullptr;
        }
        if (sink_) {
            sink_->stop();
            delete sink_;
            sink_ = nullptr;
        }
        if (stub_) {
            stub_->stop();
            delete stub_;
            stub_ = nullptr;
        }
    }
    void SetUp() override
    {
        ASSERT_TRUE(started_) << (gw_ ? gw_->output() : "");
        ASSERT_TRUE(stub_ok_);
        ASSERT_TRUE(sink_ok_);
    }

    static std::string url(int port, const std::string &path)
    {
        return "'http://127.0.0.1:" + std::to_string(port) + path + "'";
    }
    static std::string send_query(const std::string &user = "alice")
    {
        return "USERNAME=" + user + "&PASSWORD=" + q(user == "alice" ? kSecret : "b-secret");
    }
    static std::string alice() { return "-u '" + std::string("alice:") + kSecret + "' "; }
    // the messages queued on the connectors the routes send to
    static long queued()
    {
        long n = 0;
        for (const char *c : {"B", "C"}) {
            Reply r = curl(alice() + url(webx_, std::string("/admin/queue/") + c));
            n += atol(jq(".queuesize", r.body).c_str());
        }
        return n;
    }
    static std::string bob() { return "-u 'bob:b-secret' "; }

    static Gateway *gw_;
    static bool started_;
    static zorvtest::ChildProcess *stub_;
    static zorvtest::LoopbackHttpServer *sink_;
    static bool sink_ok_;
    static bool stub_ok_;
    static TempDir stubdir_;
    static int web_, webx_, webc_, webp_, webi_;
};

Gateway *HttpServerTest::gw_ = nullptr;
zorvtest::ChildProcess *HttpServerTest::stub_ = nullptr;
zorvtest::LoopbackHttpServer *HttpServerTest::sink_ = nullptr;
bool HttpServerTest::sink_ok_ = false;
bool HttpServerTest::stub_ok_ = false;
TempDir HttpServerTest::stubdir_;
bool HttpServerTest::started_ = false;
int HttpServerTest::web_ = 0;
int HttpServerTest::webx_ = 0;
int HttpServerTest::webc_ = 0;
int HttpServerTest::webp_ = 0;
int HttpServerTest::webi_ = 0;

// ---- dispatch ---------------------------------------------------------------------------------------------

TEST_F(HttpServerTest, PathsAndExtensionsChooseTheEndpointAndTheReplyForm)
{
    struct Case {
        std::string path;
        int status;
        std::string content_type; // "" for a body that must be empty
    };
    const std::string ok = "?" + send_query() + "&DESTADDR=4917001&MESSAGE=hi";
    const Case cases[] = {
        {"/bin/send" + ok, 200, "text/plain"},
        {"/bin/send.txt" + ok, 200, "text/plain"},
        {"/bin/send.json" + ok, 200, "application/json"},
        {"/bin/send.xml" + ok, 200, "text/xml"},
        {"/parlayx.json", 404, ""},
        {"/nothing", 404, ""},
        {"/bin/sendx", 404, ""},
        {"/admin/info?" + send_query(), 401, "text/plain"}, // no session, no basic login
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Reply r = curl(url(web_, c.path));
        EXPECT_EQ(r.status, c.status);
        if (c.content_type.empty()) {
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_NE(r.headers.find("Content-Type: " + c.content_type), std::string::npos)
                << r.headers;
        }
        if (c.content_type == "application/json") {
            EXPECT_EQ(jq(".results[0].status", r.body), "0\n");
        }
        if (c.content_type == "text/xml") {
            EXPECT_TRUE(valid_xml(r.body)) << r.body;
            EXPECT_NE(r.body.find("<status>0</status>"), std::string::npos);
        }
        if (c.content_type == "text/plain" && c.status == 200) {
            EXPECT_TRUE(std::regex_match(r.body, std::regex("[0-9]+\n0\nOK\r\n"))) << r.body;
        }
    }
}

TEST_F(HttpServerTest, ConnectionHandling)
{
    // HTTP/1.1 without Host: 400 with the reason, then closed
    {
        Raw c(web_);
        ASSERT_TRUE(c.send("GET /bin/send HTTP/1.1\r\n\r\n"));
        RawReply r = c.read();
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find("HTTP/1.1 without hostname."), std::string::npos) << r.body;
        EXPECT_TRUE(c.closes());
    }
    // HEAD: the status line and headers, no body, the connection kept: the
    // next request on it is answered
    {
        Raw c(web_);
        ASSERT_TRUE(c.send("HEAD /bin/send HTTP/1.1\r\nHost: x\r\nX-Long: 1\r\n\r\n"));
        RawReply r = c.read(true);
        EXPECT_EQ(r.status, 501) << r.headers;
        ASSERT_TRUE(c.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
        RawReply next = c.read();
        EXPECT_EQ(next.status, 404) << next.headers << c.unread();
    }
    // a HEAD announcing a body that is not read: answered, then closed, so
    // that the body is never taken for a request
    {
        Raw c(web_);
        ASSERT_TRUE(c.send("HEAD /x HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"
                           "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
        RawReply r = c.read(true);
        EXPECT_EQ(r.status, 501);
        EXPECT_TRUE(c.closes());
    }
    // HTTP/1.0: answered, then closed
    {
        Raw c(web_);
        ASSERT_TRUE(c.send("GET /nothing HTTP/1.0\r\n\r\n"));
        RawReply r = c.read();
        EXPECT_EQ(r.status, 404);
        EXPECT_TRUE(c.closes());
    }
    // two requests written at once on one connection, both answered in
    // order; an empty POST takes its parameters from the query
    {
        Raw c(web_);
        std::string post = "POST /bin/send.json?" + send_query() +
                           "&DESTADDR=4917002&MESSAGE=x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
        ASSERT_TRUE(c.send(post + "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
        RawReply a = c.read(), b = c.read();
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(jq(".results[0].statustext", a.body), "OK\n") << a.body;
        EXPECT_EQ(b.status, 404);
    }
    // /bin/send requests written at once are answered in their order, each
    // with its own id, though their messages are stored together; a
    // request of another kind and a HEAD behind them are answered after
    // them
    {
        const int before = queued();
        Raw c(web_);
        ASSERT_TRUE(c.send("GET /bin/send?" + send_query() +
                           "&DESTADDR=4917010&MESSAGE=a HTTP/1.1\r\nHost: x\r\n\r\n"
                           "POST /bin/send?" + send_query() +
                           "&DESTADDR=4917012&MESSAGE=c HTTP/1.1\r\nHost: x\r\n"
                           "Content-Length: 0\r\n\r\n"
                           "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                           "HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n"));
        RawReply a = c.read(), d = c.read(), e = c.read(), f = c.read(true);
        // the taken ones carry their ids first
        auto taken = [](const RawReply &r) {
            const size_t nl = r.body.find('\n');
            return nl != std::string::npos && r.body.substr(0, nl) != "-1" &&
                   r.body.substr(nl) == "\n0\nOK\r\n";
        };
        EXPECT_TRUE(taken(a)) << a.body;
        EXPECT_TRUE(taken(d)) << d.body;
        EXPECT_NE(a.body, d.body);
        EXPECT_EQ(e.status, 404);
        EXPECT_EQ(f.status, 501) << f.headers;
        EXPECT_EQ(queued(), before + 2);
    }
    // a field name with a blank before its colon, as a lenient proxy may
    // pass it: refused with the connection, the body it announced never
    // read as a request nor the submission run
    {
        Raw c(web_);
        const std::string inner = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_TRUE(c.send("POST /bin/send.json?" + send_query() +
                           "&DESTADDR=4917004&MESSAGE=x HTTP/1.1\r\nHost: x\r\nContent-Length : " +
                           std::to_string(inner.size()) + "\r\n\r\n" + inner));
        RawReply r = c.read();
        EXPECT_EQ(r.status, 400) << r.headers << r.body;
        EXPECT_NE(r.body.find("Invalid header."), std::string::npos) << r.body;
        EXPECT_TRUE(c.closes()) << c.unread();
    }
}

// Sessions run by the state machine read their requests through the
// connector's read operation: answered as on the others, kept for the next
// request, closed after HTTP/1.0.
TEST_F(HttpServerTest, StateMachineSessionsServeRequests)
{
    const std::string send = "GET /bin/send.json?" + send_query() +
                             "&DESTADDR=4917011&MESSAGE=x HTTP/1.1\r\nHost: x\r\n\r\n";
    {
        Raw c(webc_);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(send));
        RawReply a = c.read();
        EXPECT_EQ(a.status, 200) << a.headers;
        EXPECT_EQ(jq(".results[0].statustext", a.body), "OK\n") << a.body;
        // the next one, a while later, on the same connection
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(c.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
        RawReply b = c.read();
        EXPECT_EQ(b.status, 404);
        // two written at once
        ASSERT_TRUE(c.send(send + "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
        RawReply d = c.read(), e = c.read();
        EXPECT_EQ(d.status, 200);
        EXPECT_EQ(e.status, 404);
    }
    {
        Raw c(webc_);
        ASSERT_TRUE(c.send("GET /nothing HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(c.read().status, 404);
        EXPECT_TRUE(c.closes());
    }
    {
        Raw c(webc_);
        ASSERT_TRUE(c.send("GET /bin/send HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(c.read().status, 400);
        EXPECT_TRUE(c.closes());
    }
    EXPECT_EQ(curl(alice() + url(webx_, "/admin/connector/B/clear")).body, "{}");
}

// Header lines that never end: the head has 10 s from the connection and
// is answered 408 when it is not whole by then; a body cut short (5 s): the
// connection closes without an answer.
TEST_F(HttpServerTest, LateHeadersAndBodiesCloseUnanswered)
{
    struct Case {
        std::string bytes;
        int seconds, status;
    };
    const Case cases[] = {
        {"GET /bin/send HTTP/1.1\r\nHost: x\r\n", 10, 408},
        {"POST /bin/send HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nUSERNAME=", 5, -1},
    };
    std::vector<std::thread> runs;
    std::vector<int> closed(2, 0), waited(2, 0), status(2, -1);
    for (size_t i = 0; i < 2; i++) {
        runs.emplace_back([&, i] {
            Raw c(web_);
            if (!c.send(cases[i].bytes))
                return;
            auto t0 = std::chrono::steady_clock::now();
            RawReply r = c.read(false, std::chrono::seconds(cases[i].seconds + 15));
            status[i] = r.status;
            closed[i] = c.closes(std::chrono::seconds(5)) ? 1 : 0;
            waited[i] = (int)std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        });
    }
    for (auto &t : runs)
        t.join();
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(status[i], cases[i].status);
        EXPECT_EQ(closed[i], 1);
        EXPECT_GE(waited[i], cases[i].seconds - 1);
    }
}

// ---- /bin/send ----------------------------------------------------------------------------------------------

// The refusals and their results, byte for byte in the three forms.
TEST_F(HttpServerTest, SendRefusalsInTheThreeForms)
{
    const std::string login = send_query();
    const std::string longudh(4100, 'A');
    struct Case {
        const char *name;
        int port;
        std::string query; // after "?"; "" for none
        int status;
        std::vector<Res> results;
    };
    const std::vector<Case> cases = {
        {"no parameters", 0, "", 200, {{2, "Mandatory parameters are missing"}}},
        {"wrong password", 0, "USERNAME=alice&PASSWORD=nope&DESTADDR=4917", 401, {{3, "Login failed"}}},
        {"no destination", 0, login + "&MESSAGE=x", 200, {{8, "Recipient (DESTADDR) is missing"}}},
        {"every destination refused", 0, login + "&DESTADDR=11&DESTADDR=12", 200,
         {{8, "Receiver (DESTADDR) 11 not allowed, rejected"},
          {8, "Receiver (DESTADDR) 12 not allowed, rejected"}}},
        {"destination with a newline", 0, login + "&DESTADDR=1%0A2", 200,
         {{8, "Receiver (DESTADDR) 1\n2 not allowed, rejected"}}},
        {"UDH not hexadecimal", 0, login + "&DESTADDR=4917&UDH=ZZ", 200,
         {{15, "Inconsistent UDH values:ZZ"}}},
        {"UDH over the bound", 0, login + "&DESTADDR=4917&UDH=" + longudh, 200,
         {{15, "Inconsistent UDH values:" + longudh}}},
        {"odd hexadecimal message", 0, login + "&DESTADDR=4917&CHARCODE=8BIT&MESSAGE=ABC", 200,
         {{11, "Invalid message data."}}},
        {"UDHI without a header", 0, login + "&DESTADDR=4917&UDHI=1&MESSAGE=hello", 200,
         {{15, "Inconsistent UDH values."}}},
        {"report without ALLOW_INJECT_DLR", 0, login + "&DESTADDR=4917&MSGTYPE=5&MESSAGE=x", 200,
         {{10, "Injecting delivery report not allowed"}}},
        {"empty message with REJECT_EMPTY", 1, login + "&DESTADDR=4917", 200,
         {{11, "Empty message body not allowed."}}},
        // taken as a report for the report road: no result of its own
        {"report with ALLOW_INJECT_DLR", 1,
         login + "&DESTADDR=4917&MSGTYPE=5&MESSAGE=x&ORIGID=r1&MESSAGESTATE=DELIVRD", 200, {}},
    };
    struct Form {
        std::string ext;
        std::string (*body)(const std::vector<Res> &);
    };
    const Form forms[] = {{"", text_form}, {".json", json_form}, {".xml", xml_form}};
    const long queued_before = queued();
    for (const Case &c : cases) {
        for (const Form &f : forms) {
            SCOPED_TRACE(std::string(c.name) + " " + f.ext);
            int port = c.port ? webx_ : web_;
            // XAUTH takes the credentials from the header
            std::string args = c.port ? alice() : "";
            // a long query goes as a form body: a request line has its bound
            TempDir d;
            if (c.query.size() > 2000) {
                zorvtest::write_file(d.file("body"), c.query);
                args += "--data-binary @'" + d.file("body") + "' ";
            }
            std::string target = "/bin/send" + f.ext +
                                 (c.query.empty() || c.query.size() > 2000 ? "" : "?" + c.query);
            Reply r = curl(args + url(port, target));
            EXPECT_EQ(r.status, c.status);
            std::string want = f.body(c.results);
            EXPECT_TRUE(r.body == want) << r.body.substr(0, 400) << "\nwanted\n" << want.substr(0, 400);
            if (f.ext == ".json") {
                EXPECT_TRUE(valid_json(r.body)) << r.body;
                if (std::string(c.name) == "destination with a newline") {
                    EXPECT_EQ(jq(".results[0].statustext", r.body),
                              "Receiver (DESTADDR) 1\n2 not allowed, rejected\n");
                }
            }
            if (f.ext == ".xml") {
                EXPECT_TRUE(valid_xml(r.body)) << r.body;
            }
        }
    }
    // a refused request leaves nothing behind in any queue
    EXPECT_EQ(queued(), queued_before);
}

// A request refused before its message was taken leaves a REJECT line in
// the connector's event log (connector.WEB, or connector.WEBX for the
// empty text it refuses), at INFO, with the reply's code and why: a
// mandatory parameter it lacks (naming the parameters written in lower or
// mixed case, and a log-in refused for want of credentials so written
// too), an empty text with REJECT_EMPTY, a text that is not the
// hexadecimal its character code asks, a user-data header that does not
// parse, a report injected where that is not allowed. The replies stay as
// they were.
TEST_F(HttpServerTest, RefusalsAreNamedInTheConnectorsLog)
{
    const struct {
        const char *name;
        std::string query; // after "?"
        int http;
        Res result;
        const char *info;  // of the event line, a pattern
        bool webx = false; // sent to WEBX (REJECT_EMPTY), with its basic authentication
    } cases[] = {
        {"no parameters", "", 200, {2, "Mandatory parameters are missing"},
         "2 mandatory parameter missing: DESTADDR \\(the request carries no parameters that "
         "can be read\\)"},
        {"no destination", send_query() + "&MESSAGE=x", 200, {8, "Recipient (DESTADDR) is missing"},
         "8 mandatory parameter missing: DESTADDR"},
        {"names in lower case", send_query() + "&destaddr=4917&Message=x&destaddr=4918", 200,
         {8, "Recipient (DESTADDR) is missing"},
         "8 mandatory parameter missing: DESTADDR; parameter names are upper case, taken for "
         "none: destaddr, Message"},
        // the credentials too: the log-in fails for want of them
        {"every name in lower case",
         "username=alice&password=" + q(kSecret) + "&destaddr=4917&message=x", 401,
         {10, "Login failed"},
         "10 login failed; parameter names are upper case, taken for none: username, password, "
         "destaddr, message"},
        {"no text with REJECT_EMPTY", "DESTADDR=4917", 200, {11, "Empty message body not allowed."},
         "11 empty message body not allowed \\(REJECT_EMPTY\\)", true},
        {"an empty text with REJECT_EMPTY", "DESTADDR=4917&MESSAGE=", 200,
         {11, "Empty message body not allowed."},
         "11 empty message body not allowed \\(REJECT_EMPTY\\)", true},
        {"odd hexadecimal text", send_query() + "&DESTADDR=4917&CHARCODE=8BIT&MESSAGE=ABC", 200,
         {11, "Invalid message data."},
         "11 invalid message data: MESSAGE is no even number of hexadecimal digits \\(character "
         "code 8BIT\\)"},
        {"UDH not hexadecimal", send_query() + "&DESTADDR=4917&UDH=ZZ", 200,
         {15, "Inconsistent UDH values:ZZ"},
         "15 inconsistent UDH values: the UDH parameter is no valid user-data header"},
        {"UDHI without a header", send_query() + "&DESTADDR=4917&UDHI=1&MESSAGE=hello", 200,
         {15, "Inconsistent UDH values."},
         "15 inconsistent UDH values: UDHI=1, but MESSAGE begins with no valid user-data header"},
        {"report without ALLOW_INJECT_DLR", send_query() + "&DESTADDR=4917&MSGTYPE=5&MESSAGE=x", 200,
         {10, "Injecting delivery report not allowed"},
         "10 injecting delivery report not allowed \\(ALLOW_INJECT_DLR is not set\\)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = "/bin/send" + (c.query.empty() ? "" : "?" + c.query);
        Reply r = curl(c.webx ? alice() + url(webx_, target) : url(web_, target));
        EXPECT_EQ(r.status, c.http);
        EXPECT_EQ(r.body, text_form({c.result}));
        const std::string log = c.webx ? "connector.WEBX" : "connector.WEB";
        const std::regex line(std::string("\\n[^\\n]* \\([0-9]+\\) REJECT ERR \\(info=\"") +
                              c.info + "\"\\)\\n");
        EXPECT_TRUE(zorvtest::eventually(
            [&] { return std::regex_search("\n" + gw_->log(log), line); }, 10s))
            << c.info << "\n" << gw_->log(log);
    }
}

// A before-receive plugin refusing some destinations of one request: one
// result per destination, in their order, the plugin's code and message
// (escaped in each form); the refused ones are not queued.
TEST_F(HttpServerTest, SendPluginRefusalsLineUpWithTheDestinations)
{
    const std::string login = send_query();
    struct Case {
        const char *name;
        std::string dests; // DESTADDR parameters
        std::vector<Res> results;
    };
    const Case cases[] = {
        {"code and message with a line feed and quotes", "&DESTADDR=4918002",
         {{42, "Plugin failed: no route\n\"here\""}}},
        {"negative answer takes the error code", "&DESTADDR=4918003", {{33, "Plugin failed: negative"}}},
        {"no message", "&DESTADDR=4918004", {{7, "Plugin failed"}}},
        {"three refusals, three results", "&DESTADDR=4918012&DESTADDR=4918014&DESTADDR=4918013",
         {{42, "Plugin failed: no route\n\"here\""}, {7, "Plugin failed"}, {33, "Plugin failed: negative"}}},
    };
    struct Form {
        std::string ext;
        std::string (*body)(const std::vector<Res> &);
    };
    const Form forms[] = {{"", text_form}, {".json", json_form}, {".xml", xml_form}};
    const long before = queued();
    for (const Case &c : cases) {
        for (const Form &f : forms) {
            SCOPED_TRACE(std::string(c.name) + " " + f.ext);
            Reply r = curl(url(webp_, "/bin/send" + f.ext + "?" + login + c.dests + "&MESSAGE=m"));
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, f.body(c.results));
            if (f.ext == ".json") {
                ASSERT_TRUE(valid_json(r.body)) << r.body;
                EXPECT_EQ(jq(".results[0].statustext", r.body),
                          c.results[0].text + "\n");
            }
            if (f.ext == ".xml") {
                EXPECT_TRUE(valid_xml(r.body)) << r.body;
            }
        }
    }
    EXPECT_EQ(queued(), before);
    // let in, refused, let in: the two taken have ids of their own and are
    // queued
    Reply r = curl(url(webp_, "/bin/send.json?" + login +
                                  "&DESTADDR=4918001&DESTADDR=4918002&DESTADDR=4918005&MESSAGE=m"));
    EXPECT_EQ(r.status, 500);
    ASSERT_TRUE(valid_json(r.body)) << r.body;
    EXPECT_EQ(jq("[.results[].status] | join(\",\")", r.body), "0,42,0\n");
    EXPECT_EQ(jq("[.results[] | has(\"msgid\")] | join(\",\")", r.body), "true,false,true\n");
    EXPECT_EQ(queued(), before + 2);
    EXPECT_EQ(curl(alice() + url(webx_, "/admin/connector/B/clear")).body, "{}");
}

TEST_F(HttpServerTest, SendResultsLineUpWithTheDestinations)
{
    // three destinations, the second refused by the connector's rules: the
    // others are taken with ids of their own, status 500
    Reply r = curl(url(web_, "/bin/send.json?" + send_query() +
                                 "&DESTADDR=4917101&DESTADDR=11&DESTADDR=4917102&MESSAGE=m"));
    EXPECT_EQ(r.status, 500);
    ASSERT_TRUE(valid_json(r.body)) << r.body;
    EXPECT_EQ(jq("[.results[].status] | join(\",\")", r.body), "0,8,0\n");
    std::string ids = jq("[.results[0].msgid, .results[2].msgid] | join(\",\")", r.body);
    EXPECT_TRUE(std::regex_match(ids, std::regex("[0-9]+,[0-9]+\n"))) << ids;
    EXPECT_NE(jq(".results[0].msgid", r.body), jq(".results[2].msgid", r.body));

    // two taken in text form: an id, 0 and OK each
    r = curl(url(web_, "/bin/send?" + send_query() + "&DESTADDR=4917103&DESTADDR=4917104&MESSAGE=m"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(std::regex_match(r.body, std::regex("[0-9]+\n0\nOK\r\n[0-9]+\n0\nOK\r\n"))) << r.body;

    // 10,000 destinations, all refused: one result each, nothing queued
    // (some 30 s of a loaded machine's time under the sanitizers: the
    // request has ten times that)
    std::string body = send_query();
    for (int i = 0; i < 10000; i++)
        body += "&DESTADDR=1" + std::to_string(i);
    TempDir d;
    zorvtest::write_file(d.file("body"), body);
    r = curl("--data-binary @'" + d.file("body") + "' " + url(web_, "/bin/send.json"), 300);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(jq(".results | length", r.body), "10000\n");
}

TEST_F(HttpServerTest, SendTakesJsonBodies)
{
    // ISO-8859-1 JSON is read after conversion; malformed JSON is a missing
    // parameter
    struct Case {
        std::string content_type, body;
        std::string status; // of the one result
    };
    const std::string login = "\"USERNAME\": \"alice\", \"PASSWORD\": \"" + kSecret + "\"";
    const Case cases[] = {
        {"application/json; charset=ISO-8859-1",
         "{" + login + ", \"DESTADDR\": \"4917201\", \"MESSAGE\": \"gr\xFC\xDF\"}", "0"},
        {"application/json", "{" + login + ", \"DESTADDR\": \"4917202\", \"MESSAGE\": \"x\"}", "0"},
        {"application/json", "{" + login + ", \"DESTADDR\": ", "2"},
        {"application/json", "[1, 2]", "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        TempDir d;
        zorvtest::write_file(d.file("body"), c.body);
        Reply r = curl("-H 'Content-Type: " + c.content_type + "' --data-binary @'" +
                       d.file("body") + "' " + url(web_, "/bin/send.json"));
        EXPECT_EQ(jq(".results[0].status", r.body), c.status + "\n") << r.body;
    }
}

// A value holding an unencoded "=" (MESSAGE=1+1=2, as a shell passes it)
// ends at it, and the text before it names a parameter of its own, no
// keyword: the message is still taken, without the text. The general log
// names the stray name at WARNING, the first of the connector's minute
// (WEBI; the second, within the minute, only at DEBUG), and says nothing
// where ALLOW_CUSTOM_OPTIONS_IN keeps such names (WEBX). A password holding
// "=" leaves no piece of itself in a name, a log or the queued message.
TEST_F(HttpServerTest, UnencodedEqualsIsNamedOnceAMinute)
{
    struct Case {
        const char *name;
        int port;
        std::string query;
        std::string stray; // the name logged as dropped
        const char *level; // of its line; nullptr for none
    };
    const Case cases[] = {
        {"text with =", webi_, send_query() + "&DESTADDR=4917301&MESSAGE=1+1=2", "1 1", "WARNING"},
        {"report URL with =, in the same minute", webi_,
         send_query() + "&DESTADDR=4917302&MESSAGE=m&DLRADDRESS=http://127.0.0.1:1/dlr?id=7",
         "http://127.0.0.1:1/dlr?id", "DEBUG"},
        // (read as its leading number, "2 2" would have set the source)
        {"kept as a custom option", webx_, "DESTADDR=4917303&MESSAGE=m&SERVICETYPE=2+2=4", "2 2",
         nullptr},
        {"password with =", webx_, "DESTADDR=4917304&MESSAGE=m&PASSWORD=pw-left=pw-right", "pw-left",
         nullptr},
    };
    const long before = queued();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = curl((c.port == webx_ ? alice() : "") + url(c.port, "/bin/send?" + c.query));
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(std::regex_match(r.body, std::regex("[0-9]+\n0\nOK\r\n"))) << r.body;
    }
    EXPECT_EQ(queued(), before + 4);
    const std::string last = "invalid key " + cases[1].stray + " dropped";
    ASSERT_TRUE(zorvtest::eventually([&] { return zorvtest::count_matching(gw_->log("debug"), last) > 0; }, 20s))
        << gw_->log("debug");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string what = "invalid key " + c.stray + " dropped";
        int warned = 0, debug = 0;
        for (const std::string &l : zorvtest::split_lines(gw_->log("debug"))) {
            if (l.find(what) == std::string::npos)
                continue;
            EXPECT_NE(l.find("http_exec_send: (WEBI,"), std::string::npos) << l;
            warned += l.find("| WARNING  ") != std::string::npos;
            debug += l.find("| DEBUG    ") != std::string::npos;
        }
        EXPECT_EQ(warned, c.level && std::string(c.level) == "WARNING" ? 1 : 0);
        EXPECT_EQ(debug, c.level && std::string(c.level) == "DEBUG" ? 1 : 0);
        // the WARNING reaches the general log (written out on its own
        // second, maybe after the debug log), the rest does not
        EXPECT_TRUE(zorvtest::eventually(
            [&] { return zorvtest::count_matching(gw_->log("general"), what) == warned; }, 20s))
            << gw_->log("general");
    }
    const std::string stored = curl(alice() + url(webx_, "/admin/queue/B")).body;
    for (const char *piece : {"pw-left", "pw-right"}) {
        EXPECT_EQ(gw_->all_logs().find(piece), std::string::npos) << piece;
        EXPECT_EQ(stored.find(piece), std::string::npos) << piece << "\n" << stored;
    }
    EXPECT_EQ(curl(alice() + url(webx_, "/admin/connector/B/clear")).body, "{}");
}

// A report injected by a client (ALLOW_INJECT_DLR) reaches the record of
// the message it reports on: the report message for the originator is
// queued for it; one that matches no record makes none.
TEST_F(HttpServerTest, InjectedReportReachesTheStoredRecord)
{
    auto reports = [&] {
        Reply r = curl(alice() + url(webx_, "/admin/queue/WEB"));
        return jq("[.queue[] | select(.msgtype == 5)] | length", r.body);
    };
    ASSERT_EQ(reports(), "0\n");
    const size_t sent_before = sink_->request_count();
    Reply s = curl(url(web_, "/bin/send.json?" + send_query() +
                                 "&DESTADDR=4919001&SOURCEADDR=4917999&DLR=1&MESSAGE=r"));
    ASSERT_EQ(jq(".results[0].status", s.body), "0\n") << s.body;
    std::string id = jq(".results[0].msgid", s.body);
    id.pop_back();
    // sent on: its record now carries the id as the remote id
    ASSERT_TRUE(zorvtest::eventually([&] { return sink_->request_count() > sent_before; }, 20s));
    std::this_thread::sleep_for(500ms);
    struct Case {
        const char *name;
        std::string origid;
        std::string reports; // report messages queued afterwards
    };
    const Case cases[] = {
        {"no such record", "999999999", "0\n"},
        {"the message's record", id, "1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = curl(alice() + url(webx_, "/bin/send.json?DESTADDR=4919001&SOURCEADDR=4917999"
                                            "&MSGTYPE=5&MESSAGESTATE=DELIVERED&MESSAGE=x&ORIGID=" + c.origid));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, json_form({}));
        if (c.reports == "0\n") {
            std::this_thread::sleep_for(1s);
            EXPECT_EQ(reports(), c.reports);
        } else {
            EXPECT_TRUE(zorvtest::eventually([&] { return reports() == c.reports; }, 20s))
                << curl(alice() + url(webx_, "/admin/queue/WEB")).body;
        }
    }
    Reply q = curl(alice() + url(webx_, "/admin/queue/WEB"));
    // for the user who sent the message, with the record's addresses
    EXPECT_EQ(jq(".queue[] | select(.msgtype == 5) | [.xusername, .sourceaddr, .destaddr] | "
                 "join(\",\")",
                 q.body),
              "alice,4917999,4919001\n")
        << q.body;
    EXPECT_EQ(curl(alice() + url(webx_, "/admin/connector/WEB/clear")).body, "{}");
}

// ---- /admin/ ----------------------------------------------------------------------------------------------------

TEST_F(HttpServerTest, AdminOperationsNeedTheirPermission)
{
    auto queuesize = [&](const std::string &name) {
        Reply r = curl(alice() + url(webx_, "/admin/queue/" + name));
        return jq(".queuesize", r.body);
    };
    // something queued on B to move or clear
    Reply s = curl(alice() + url(webx_, "/bin/send?DESTADDR=4917301&DESTADDR=4917302&MESSAGE=q"));
    ASSERT_EQ(s.status, 200) << s.body;
    const std::string before = queuesize("B");
    ASSERT_NE(before, "0\n");

    // bob, a user without the operators' bits: 401, empty, nothing changed
    for (const char *op : {"/info/reload", "/connector/B/hold", "/connector/B/unhold",
                           "/connector/B/release", "/connector/B/forceclose", "/connector/B/bounce",
                           "/connector/B/clear", "/connector/B/moveall/C"}) {
        SCOPED_TRACE(op);
        Reply r = curl(bob() + url(webx_, std::string("/admin") + op));
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(queuesize("B"), before);

    // alice, an administrator
    struct Case {
        std::string path;
        int status;
        std::string body; // "*": any valid JSON
    };
    const Case cases[] = {
        {"/info/reload", 200, "{ \"status\": 0 }"},
        {"/connector/B/hold", 200, "{}"},
        {"/connector/B/unhold", 200, "{}"},
        {"/connector/B/frobnicate", 200, "{ \"error\": \"Unknown operation frobnicate\" }"},
        {"/connector/B/moveall/NOPE", 404, ""},
        {"/connector/NOPE/hold", 404, ""},
        {"/queue/NOPE", 404, ""},
        {"/", 404, ""},
        {"/unknown", 404, ""},
        {"/satpools", 200, "{ \"list\": [ ] }"},
        {"/info", 200, "*"},
        {"/connectors", 200, "*"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // a refresh registers every listener again, seconds each
        Reply r = curl(alice() + url(webx_, "/admin" + c.path), 180);
        EXPECT_EQ(r.status, c.status);
        if (c.body == "*") {
            EXPECT_TRUE(valid_json(r.body)) << r.body;
        } else {
            EXPECT_EQ(r.body, c.body);
        }
    }
    EXPECT_EQ(queuesize("B"), before);
    Reply r = curl(alice() + url(webx_, "/admin/connectors"));
    EXPECT_EQ(jq("[.list[].name] | join(\",\")", r.body), "B,C,HLR,OUT,WEB,WEBC,WEBI,WEBP,WEBX\n");
    EXPECT_EQ(jq(".info.version | length > 0", curl(alice() + url(webx_, "/admin/info")).body),
              "true\n");

    // the move and the clear do what they say
    EXPECT_EQ(curl(alice() + url(webx_, "/admin/connector/B/moveall/C")).body, "{}");
    EXPECT_TRUE(zorvtest::eventually([&] { return queuesize("B") == "0\n"; }, 10s));
    EXPECT_NE(queuesize("C"), "0\n");
    EXPECT_EQ(curl(alice() + url(webx_, "/admin/connector/C/clear")).body, "{}");
    EXPECT_TRUE(zorvtest::eventually([&] { return queuesize("C") == "0\n"; }, 10s));

    // without credentials
    r = curl(url(webx_, "/admin/info"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "-1\n10\nLogin failed\r\n");
}

TEST_F(HttpServerTest, AdminQueueIsValidJsonWithAQuoteInAnAddress)
{
    Reply s = curl(alice() + url(webx_, "/bin/send?DESTADDR=" + q("4917\"401") +
                                            "&SOURCEADDR=" + q("a\\b\"c") + "&MESSAGE=q"));
    ASSERT_EQ(s.status, 200) << s.body;
    Reply r = curl(alice() + url(webx_, "/admin/queue/B"));
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(valid_json(r.body)) << r.body;
    EXPECT_NE(jq("[.queue[].destaddr] | index(\"4917\\\"401\")", r.body), "null\n") << r.body;
    // 25 more queued: the listing shows the first 10
    std::string many;
    for (int i = 0; i < 25; i++)
        many += "&DESTADDR=49175" + std::to_string(10 + i);
    s = curl(alice() + url(webx_, "/bin/send?MESSAGE=q" + many));
    ASSERT_EQ(s.status, 200);
    r = curl(alice() + url(webx_, "/admin/queue/B"));
    EXPECT_EQ(jq(".queue | length", r.body), "10\n") << r.body;
    EXPECT_EQ(curl(alice() + url(webx_, "/admin/connector/B/clear")).body, "{}");
}

TEST_F(HttpServerTest, AdminConfigShowsNoSecretAndReadsBack)
{
    Reply text = curl(alice() + url(webx_, "/admin/config"));
    EXPECT_EQ(text.status, 200);
    EXPECT_NE(text.headers.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_NE(text.body.find("\nPASSWORD=***"), std::string::npos) << text.body;
    EXPECT_NE(text.body.find("# PASSWORD set from the environment, value is hidden."),
              std::string::npos)
        << text.body;
    // a boolean: the key alone when set, "=0" when not
    EXPECT_NE(text.body.find("\nREJECT_EMPTY\n"), std::string::npos) << text.body;
    EXPECT_NE(text.body.find("\nPRE_SPLIT=0\n"), std::string::npos) << text.body;
    EXPECT_EQ(text.body.find(kSecret), std::string::npos);
    EXPECT_EQ(text.body.find(kEnvSecret), std::string::npos);
    // the text form has the configuration file's keys
    std::string file = zorvtest::read_file(gw_->dir().file("server.cfg"));
    auto keys = [](const std::string &t) {
        std::set<std::string> k;
        std::regex line("^([A-Z_0-9]+)(=|$)", std::regex::multiline);
        for (auto it = std::sregex_iterator(t.begin(), t.end(), line); it != std::sregex_iterator(); ++it)
            k.insert((*it)[1]);
        return k;
    };
    EXPECT_EQ(keys(text.body), keys(file)) << text.body;

    Reply json = curl(alice() + url(webx_, "/admin/config.json"));
    ASSERT_TRUE(valid_json(json.body)) << json.body;
    EXPECT_EQ(jq(".config.connectors.B.PASSWORD", json.body), "***\n");
    EXPECT_EQ(jq(".config.connectors.WEBX.REJECT_EMPTY", json.body), "1\n");
    EXPECT_EQ(jq(".config.connectors.WEB.PRE_SPLIT", json.body), "0\n");
    EXPECT_EQ(jq(".config.connectors.C.PASSWORD", json.body),
              "# PASSWORD set from the environment, value is hidden.\n");
    EXPECT_EQ(json.body.find(kSecret), std::string::npos);
}

// ---- /parlayx ----------------------------------------------------------------------------------------------

std::string envelope(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:loc=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">"
           "<soapenv:Body>" + body + "</soapenv:Body></soapenv:Envelope>";
}

std::string receipt(const std::string &status)
{
    return envelope("<loc:notifySmsDeliveryReceipt><loc:correlator>c-77</loc:correlator>"
                    "<loc:deliveryStatus><address>tel:4917555</address><deliveryStatus>" +
                    status + "</deliveryStatus></loc:deliveryStatus></loc:notifySmsDeliveryReceipt>");
}

const std::string kReceiptAnswer =
    "<?xml version=\"1.0\"?>\r\n"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:ns1=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">\r\n"
    "<soapenv:Body>\r\n"
    "<ns1:notifySmsDeliveryReceiptResponse></ns1:notifySmsDeliveryReceiptResponse>\r\n"
    "</soapenv:Body>\r\n</soapenv:Envelope>";

TEST_F(HttpServerTest, ParlayXNotifications)
{
    zorvtest::LoopbackHttpServer fetched;
    ASSERT_TRUE(fetched.start());
    const std::string external =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE e [<!ENTITY x SYSTEM \"" + fetched.url("/x") +
        "\"><!ENTITY f SYSTEM \"file:///etc/passwd\">]>\n" +
        receipt("&x;&f;").substr(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n").size());
    std::string laughs;
    // each level ten references of the one below
    laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE e [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; i++) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; j++)
            laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]>\n" + receipt("&l9;").substr(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n").size());
    struct Case {
        const char *name;
        std::string body; // "" posts nothing
        int status;         // 0: 200 or 404, as the XML reader takes it
        std::string answer; // "*": not checked
    };
    const Case cases[] = {
        {"delivered", receipt("DeliveredToTerminal"), 200, kReceiptAnswer},
        {"impossible", receipt("DeliveryImpossible"), 200, kReceiptAnswer},
        {"unknown status text", receipt("Whatever"), 200, kReceiptAnswer},
        {"no body", "", 400, ""},
        {"not XML", "this is not xml", 404, ""},
        {"root not an envelope", "<a><Body/></a>", 404, ""},
        {"external entities", external, 200, "*"},
        {"billion laughs", laughs, 0, "*"},
    };
    const long queued_before = queued();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        zorvtest::write_file(d.file("body"), c.body);
        std::string data = c.body.empty() ? "-X POST " : "--data-binary @'" + d.file("body") + "' ";
        Reply r = curl("-H 'Content-Type: text/xml' -H 'SOAPAction: \"\"' " + data +
                       url(web_, "/parlayx?" + send_query()));
        if (c.status) {
            EXPECT_EQ(r.status, c.status) << r.body;
        } else {
            EXPECT_TRUE(r.status == 200 || r.status == 404) << r.status;
        }
        if (c.answer != "*") {
            EXPECT_EQ(r.body, c.answer);
        }
    }
    EXPECT_EQ(fetched.request_count(), 0u);
    EXPECT_EQ(queued(), queued_before);
    // with XAUTH the platform logs in first
    Reply r = curl("--data-binary 'x' " + url(webx_, "/parlayx"));
    EXPECT_EQ(r.status, 401);
    r = curl(alice() + "--data-binary '" + receipt("DeliveredToTerminal") + "' " + url(webx_, "/parlayx"));
    EXPECT_EQ(r.status, 200);
    // a received message the connector refuses (its destination is not one
    // of VALID_DESTADDR_IN) gets no answer that says it was stored
    r = curl("--data-binary '" +
             envelope("<loc:notifySmsReception><loc:message><message>hi</message>"
                      "<senderAddress>tel:4917</senderAddress>"
                      "<smsServiceActivationNumber>tel:1234</smsServiceActivationNumber>"
                      "</loc:message></loc:notifySmsReception>") +
             "' " + url(web_, "/parlayx?" + send_query()));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
}

// when a log line was written, in seconds (its leading date and time)
double written_at(const std::string &line)
{
    std::tm t{};
    double seconds = 0;
    if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%lf", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
               &t.tm_min, &seconds) != 6)
        return 0;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return (double)timegm(&t) + seconds;
}

std::string reception(const std::string &number)
{
    return envelope("<loc:notifySmsReception><loc:message><message>hi</message>"
                    "<senderAddress>tel:4917</senderAddress><smsServiceActivationNumber>tel:" +
                    number + "</smsServiceActivationNumber></loc:message></loc:notifySmsReception>");
}

// On a connector with accounts and no XAUTH (WEB, and WEBI, a platform's)
// a Parlay X platform logs in before its document is read, as a look-up's
// client does: with USERNAME and PASSWORD in the query, or from the
// address of an AUTHIP account with nothing. An anonymous notification is
// refused with 401: its message is not queued and its receipt matches no
// record, though the record is there, as the same receipt sent logged in
// then shows. A receipt names any message by its id alone: it is taken
// only where reports may be injected (WEBI); on WEB a logged-in caller's
// receipt for alice's message is answered as one that matches nothing,
// leaves her record as it was, and is logged once a minute at most.
TEST_F(HttpServerTest, ParlayXCallersLogInOnAConnectorWithAccounts)
{
    auto reports = [&] {
        return jq("[.queue[] | select(.msgtype == 5)] | length",
                  curl(alice() + url(webx_, "/admin/queue/WEB")).body);
    };
    ASSERT_EQ(reports(), "0\n");
    // two messages sent on with a report asked for: their records carry
    // their own ids as the remote ids a receipt names
    const size_t sent_before = sink_->request_count();
    std::vector<std::string> ids;
    for (const char *dest : {"4919101", "4919102"}) {
        Reply s = curl(url(web_, "/bin/send.json?" + send_query() + "&DESTADDR=" + dest +
                                     "&SOURCEADDR=4917999&DLR=1&MESSAGE=r"));
        ASSERT_EQ(jq(".results[0].status", s.body), "0\n") << s.body;
        ids.push_back(jq(".results[0].msgid", s.body));
        ids.back().pop_back();
    }
    ASSERT_TRUE(zorvtest::eventually([&] { return sink_->request_count() >= sent_before + 2; }, 20s));
    std::this_thread::sleep_for(500ms);
    auto receipt_for = [&](size_t i) {
        return envelope("<loc:notifySmsDeliveryReceipt><loc:correlator>" + ids[i] +
                        "</loc:correlator><loc:deliveryStatus><address>tel:491910" +
                        std::to_string(i + 1) + "</address><deliveryStatus>DeliveredToTerminal"
                        "</deliveryStatus></loc:deliveryStatus></loc:notifySmsDeliveryReceipt>");
    };
    const std::string anonymous = url(web_, "/parlayx");
    const std::string with_query = url(web_, "/parlayx?" + send_query("bob"));
    const std::string from_authip = "--interface 127.0.0.2 " + anonymous;
    const std::string platform_anonymous = url(webi_, "/parlayx");
    const std::string platform_with_query = url(webi_, "/parlayx?" + send_query("bob"));
    const std::string platform_from_authip = "--interface 127.0.0.2 " + platform_anonymous;
    const std::string wrong = url(webi_, "/parlayx?USERNAME=bob&PASSWORD=wrong");
    struct Case {
        const char *name;
        std::string target, body;
        int status;
        long queued;         // messages queued by it
        std::string reports; // report messages queued afterwards
    };
    const Case cases[] = {
        {"anonymous reception", anonymous, reception("4917301"), 401, 0, "0\n"},
        {"anonymous receipt", platform_anonymous, receipt_for(0), 401, 0, "0\n"},
        {"receipt with a wrong password", wrong, receipt_for(0), 401, 0, "0\n"},
        {"reception logged in by the query", with_query, reception("4917302"), 200, 1, "0\n"},
        {"a logged-in caller without ALLOW_INJECT_DLR names another's id: record untouched",
         with_query, receipt_for(0), 200, 0, "0\n"},
        {"and from the AUTHIP address", from_authip, receipt_for(1), 200, 0, "0\n"},
        {"receipt logged in by the query", platform_with_query, receipt_for(0), 200, 0, "1\n"},
        {"reception from the AUTHIP address", from_authip, reception("4917303"), 200, 1, "1\n"},
        {"receipt from the AUTHIP address", platform_from_authip, receipt_for(1), 200, 0, "2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const long before = queued();
        TempDir d;
        zorvtest::write_file(d.file("body"), c.body);
        Reply r = curl("-H 'Content-Type: text/xml' --data-binary @'" + d.file("body") + "' " +
                       c.target);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 401) {
            EXPECT_EQ(r.body, "");
            std::this_thread::sleep_for(1s);
        } else if (c.body.find("notifySmsDeliveryReceipt") != std::string::npos) {
            EXPECT_EQ(r.body, kReceiptAnswer);
        }
        EXPECT_TRUE(zorvtest::eventually([&] { return reports() == c.reports; }, 20s)) << reports();
        EXPECT_EQ(queued(), before + c.queued);
    }
    // the refusals on WEB, here and before, each the first of its minute
    std::vector<std::string> lines;
    for (const std::string &l : zorvtest::split_lines(gw_->log("general")))
        if (l.find("WARNING") != std::string::npos &&
            l.find("http_exec_parlay: (WEB,") != std::string::npos &&
            l.find(") injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)") !=
                std::string::npos)
            lines.push_back(l);
    ASSERT_GE(lines.size(), 1u) << gw_->log("general");
    for (size_t i = 1; i < lines.size(); i++)
        EXPECT_GE(written_at(lines[i]) - written_at(lines[i - 1]), 59.0)
            << lines[i - 1] << "\n" << lines[i];
    EXPECT_EQ(curl(alice() + url(webx_, "/admin/connector/WEB/clear")).body, "{}");
}

// ---- /hlrlookup -----------------------------------------------------------------------------------------

std::string hlr_error(int code, const std::string &text)
{
    return "<lookupResponse>\n <error>\n  <errorcode>" + std::to_string(code) +
           "</errorcode>\n  <errtext>" + text + "</errtext>\n </error>\n</lookupResponse>\n";
}

// Look-ups routed to an HTTP-SYNIVERSEHLR connector and answered by the
// service through the report road; the errors of the service, of the
// request and of a service that answers too late.
TEST_F(HttpServerTest, HlrLookups)
{
    const std::string login = send_query();
    struct Case {
        std::string ext, query;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"", login + "&MSISDN=4946700", 200,
         "<lookupResponse>\n <subscriber>\n  <msisdn>4946700</msisdn>\n </subscriber>\n"
         " <hlr>\n  <mcc>240</mcc>\n  <mnc>01</mnc>\n </hlr>\n"
         " <location>\n  <msc>msc&lt;&amp;1</msc>\n </location>\n</lookupResponse>\n"},
        {".json", login + "&MSISDN=4946705", 200,
         "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"4946705\"\n\t\t},"
         "\n\t\t\"hlr\": {\n\t\t\t\"mcc\": \"240\",\n\t\t\t\"mnc\": \"01\"\n\t\t},"
         "\n\t\t\"location\": {\n\t\t\t\"msc\": \"msc<&1\"\n\t\t}\n\t}\n}"},
        // a number holding the characters of markup is escaped in both forms
        {"", login + "&MSISDN=" + q("4946<&0"), 200,
         "<lookupResponse>\n <subscriber>\n  <msisdn>4946&lt;&amp;0</msisdn>\n </subscriber>\n"
         " <hlr>\n  <mcc>240</mcc>\n  <mnc>01</mnc>\n </hlr>\n"
         " <location>\n  <msc>msc&lt;&amp;1</msc>\n </location>\n</lookupResponse>\n"},
        {"", login + "&MSISDN=4946711", 200, hlr_error(6, "Invalid MSISDN")},
        {"", login + "&MSISDN=4946712", 200, hlr_error(5, "Absent subscriber")},
        {"", login + "&MSISDN=4946713", 200, hlr_error(8, "Call barred")},
        {"", login, 200, hlr_error(1, "Unknown subscriber")},
        {".json", login, 200, hlr_error(1, "Unknown subscriber")},
        {"", "USERNAME=alice&PASSWORD=nope&MSISDN=4946714", 401, hlr_error(2, "Invalid user credentials")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        Reply r = curl(url(web_, "/hlrlookup" + c.ext + "?" + c.query), 60);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        if (c.ext == ".json" && c.status == 200 && c.body[0] == '{') {
            EXPECT_TRUE(valid_json(r.body)) << r.body;
        } else {
            EXPECT_TRUE(valid_xml(r.body)) << r.body;
        }
    }
    // no answer within 30 s: timed out; the answer that comes later finds
    // no request and is dropped, and the daemon goes on answering
    auto t0 = std::chrono::steady_clock::now();
    Reply late = curl(url(web_, "/hlrlookup?" + login + "&MSISDN=4946719"), 60);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 29s);
    EXPECT_EQ(late.body, hlr_error(7, "Lookup timed out"));
    std::this_thread::sleep_for(8s);
    Reply after = curl(url(web_, "/hlrlookup?" + login + "&MSISDN=4946706"), 60);
    EXPECT_NE(after.body.find("<msisdn>4946706</msisdn>"), std::string::npos) << after.body;
}

// A client idle on its kept connection after a request, on a session of
// the connection loop and on one run by the state machine: the daemon
// stops at once, it does not wait out the client's idle time.
TEST(HttpServerStop, IdleClientDoesNotHoldTheStop)
{
    for (const std::string mode : {"", "CSM=1\n"}) {
        SCOPED_TRACE(mode);
        zorvtest::Ports ports;
        int web = ports.next();
        Gateway gw(test_key(3), "CONNECTOR WEB <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                                    std::to_string(web) + "\nINSTANCES=1\n" + mode + ">\n");
        ASSERT_TRUE(gw.start()) << gw.output();
        Raw c(web);
        ASSERT_TRUE(c.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(c.read().status, 404);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(gw.stop(), 0) << gw.output();
        // the client's idle time is 30 s
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
        EXPECT_TRUE(c.closes(5s));
    }
}

// A received Parlay X message through a library-driven road that takes it
// (a test build of the daemon with an accepting double of that road): the
// message as read from the document, and the SOAP answer that says it was
// stored.
TEST(HttpServerParlayReception, AcceptedMessageIsAnswered)
{
    zorvtest::Ports ports;
    int web = ports.next();
    TempDir rec;
    setenv("ZORV_TEST_DLL_RECORD", rec.file("messages").c_str(), 1);
    Gateway gw(test_key(2),
               "CONNECTOR WEB <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(web) + "\nINSTANCES=2\n>\n");
    gw.use_program(ZORV_DLL_ZORVD);
    bool started = gw.start();
    unsetenv("ZORV_TEST_DLL_RECORD");
    ASSERT_TRUE(started) << gw.output();
    std::string answer = kReceiptAnswer;
    const std::string receipt_element = "notifySmsDeliveryReceiptResponse";
    for (size_t at; (at = answer.find(receipt_element)) != std::string::npos;)
        answer.replace(at, receipt_element.size(), "notifySmsReceptionResponse");
    struct Case {
        std::string message, sender, number;
        std::string recorded;
    };
    const Case cases[] = {
        {"hi", "tel:4917", "tel:1234", "4917|1234|32|hi"},
        {"gr\xC3\xBC\xC3\x9F &amp; &lt;3", "4918", "5678", "4918|5678|32|gr\xC3\xBC\xC3\x9F & <3"},
    };
    std::string want;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recorded);
        TempDir d;
        zorvtest::write_file(d.file("body"),
                             envelope("<loc:notifySmsReception><loc:correlator>k1</loc:correlator>"
                                      "<loc:message><message>" + c.message + "</message>"
                                      "<senderAddress>" + c.sender + "</senderAddress>"
                                      "<smsServiceActivationNumber>" + c.number +
                                      "</smsServiceActivationNumber></loc:message>"
                                      "</loc:notifySmsReception>"));
        Reply r = curl("-H 'Content-Type: text/xml' --data-binary @'" + d.file("body") +
                       "' 'http://127.0.0.1:" + std::to_string(web) + "/parlayx'");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, answer);
        EXPECT_TRUE(valid_xml(r.body)) << r.body;
        want += c.recorded + "\n";
    }
    EXPECT_EQ(zorvtest::read_file(rec.file("messages")), want);
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// Accounts in a user database whose credit (prepaid messages, or a balance
// paying the default charge) covers fewer messages than a submission's
// destinations: each destination gets a result of its own, the ones the
// credit still covers their message ids, the others 16 "Out of credits"
// (status 402), in each reply form; only the accepted ones are queued, and
// each of them, and nothing else, is taken off the credit.
TEST(HttpServerCredit, OutOfCreditDestinationsGetAResultEach)
{
    zorvtest::MariaDb *db = zorvtest::test_mariadb();
    if (!db)
        return;
    auto exec = [&](const std::string &sql) {
        std::string err;
        EXPECT_TRUE(db->exec(sql, &err)) << sql << ": " << err;
    };
    auto value = [&](const std::string &sql) {
        auto rows = db->query(sql);
        return rows.empty() || rows[0].empty() || !rows[0][0] ? std::string("NULL") : *rows[0][0];
    };
    std::string err;
    ASSERT_TRUE(db->make_user_tables("hc_", &err)) << err;
    // a prepaid account (no charge balance) and one with a balance, both
    // allowed in from loopback
    exec("INSERT INTO hc_zorvuser (userid, username, password, creditssend, charge_balance) "
         "VALUES (7, 'carol', 'c-secret', 0, NULL), (8, 'dave', 'd-secret', 0, 0)");
    exec("INSERT INTO hc_zorvuseraccess VALUES (7, 2130706433, 32, '127.0.0.1', 'WEB'), "
         "(8, 2130706433, 32, '127.0.0.1', 'WEB')");

    zorvtest::Ports ports;
    int web = ports.next(), adm = ports.next(), qap = ports.next();
    auto addr = [](int port) { return "ADDRESS=127.0.0.1:" + std::to_string(port) + "\n"; };
    Gateway gw(test_key(4),
               "DBPROFILE=main\nTABLE_PREFIX=hc_\nROUTING=routes\nDEFAULT_CHARGE=0.25\n"
               "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(db->port()) +
                   "\nUSERNAME=" + zorvtest::MariaDb::user() +
                   "\nPASSWORD=" + zorvtest::MariaDb::password() + "\nDBNAME=" + db->database() +
                   "\n>\n"
                   "CONNECTOR WEB <\nPROTOCOL=HTTP\nTYPE=INCOMING\n" + addr(web) +
                   "USERDB=main\nINSTANCES=2\n>\n"
                   "CONNECTOR ADM <\nPROTOCOL=HTTP\nTYPE=INCOMING\n" + addr(adm) +
                   "USERS=users\nXAUTH=basic\nINSTANCES=1\n>\n"
                   "CONNECTOR Q <\nPROTOCOL=QAP\nTYPE=INCOMING\n" + addr(qap) +
                   "USERS=users\nINSTANCES=1\n>\n",
               std::string("admin a-secret ADMIN\nbob b-secret\n"));
    zorvtest::write_file(gw.dir().file("routes"), "%49 Q USERNAME=bob\n");
    ASSERT_TRUE(gw.start()) << gw.output();

    const std::string admin = "-u 'admin:a-secret' 'http://127.0.0.1:" + std::to_string(adm);
    auto queued = [&] {
        return jq("[.queue[] | .destaddr + \"=\" + .id] | sort | join(\",\")",
                  curl(admin + "/admin/queue/Q'").body);
    };
    struct Form {
        std::string ext;
        std::string (*body)(const std::vector<Res> &);
        const char *id_pattern; // the message ids in the reply
    };
    const Form forms[] = {{"", text_form, "(?:^|\r\n)([0-9]+)\n0\n"},
                          {".json", json_form, "\"msgid\": \"([0-9]+)\""},
                          {".xml", xml_form, "<msgid>([0-9]+)</msgid>"}};
    struct Account {
        std::string name, password;
        std::string column; // what pays
        const char *paid[4]; // the column's value that pays for 0..3 messages
        std::string spent;   // the value when all is spent
        bool shows_balance;  // the JSON and XML answers end with the balance left
    };
    const Account accounts[] = {
        {"carol", "c-secret", "creditssend", {"0", "1", "2", "3"}, "0", false},
        {"dave", "d-secret", "charge_balance", {"0.0000", "0.2500", "0.5000", "0.7500"}, "0.0000",
         true},
    };
    // a result list's answer with the balance after the results
    auto with_balance = [](const std::string &ext, std::string body, const std::string &balance) {
        const std::string json_end = "\n\t]\n}\r\n", xml_end = "  </results>\n</response>\r\n";
        if (ext == ".json" && body.size() > json_end.size())
            body.replace(body.size() - json_end.size(), json_end.size(),
                         "\n\t],\n\t\"balance\": \"" + balance + "\"\n}\r\n");
        if (ext == ".xml" && body.size() > xml_end.size())
            body.replace(body.size() - xml_end.size(), xml_end.size(),
                         "  </results>\n  <balance>" + balance + "</balance>\n</response>\r\n");
        return body;
    };
    const std::vector<std::string> dests = {"4917601", "4917602", "4917603"};
    for (const Account &a : accounts) {
        for (int credit : {0, 1, 2, 3}) {
            for (const Form &f : forms) {
                SCOPED_TRACE(a.name + " " + std::to_string(credit) + " " + f.ext);
                exec("UPDATE hc_zorvuser SET " + a.column + " = " + a.paid[credit] +
                     " WHERE username = '" + a.name + "'");
                Reply r = curl("'http://127.0.0.1:" + std::to_string(web) + "/bin/send" + f.ext +
                               "?USERNAME=" + a.name + "&PASSWORD=" + a.password +
                               "&DESTADDR=" + dests[0] + "&DESTADDR=" + dests[1] +
                               "&DESTADDR=" + dests[2] + "&MESSAGE=m'");
                EXPECT_EQ(r.status, credit < 3 ? 402 : 200);
                std::vector<std::string> ids;
                const std::regex id_re(f.id_pattern);
                for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), id_re);
                     it != std::sregex_iterator(); ++it)
                    ids.push_back((*it)[1]);
                ASSERT_EQ(ids.size(), (size_t)credit) << r.body;
                std::vector<Res> want;
                std::string want_queued; // destination=id, sorted as the listing is
                for (size_t i = 0; i < dests.size(); i++) {
                    if ((int)i < credit) {
                        want.push_back({0, "OK", ids[i]});
                        want_queued += (want_queued.empty() ? "" : ",") + dests[i] + "=" + ids[i];
                    } else {
                        want.push_back({16, "Out of credits"});
                    }
                }
                EXPECT_EQ(r.body, a.shows_balance ? with_balance(f.ext, f.body(want), a.spent)
                                                  : f.body(want));
                if (f.ext == ".json") {
                    ASSERT_TRUE(valid_json(r.body)) << r.body;
                    const char *const codes[] = {"16,16,16\n", "0,16,16\n", "0,0,16\n", "0,0,0\n"};
                    EXPECT_EQ(jq("[.results[].status] | join(\",\")", r.body), codes[credit]);
                }
                if (f.ext == ".xml") {
                    EXPECT_TRUE(valid_xml(r.body)) << r.body;
                }
                // the accepted ones, and only they, are queued and paid for
                EXPECT_EQ(queued(), want_queued + "\n");
                EXPECT_EQ(value("SELECT " + a.column + " FROM hc_zorvuser WHERE username = '" +
                                a.name + "'"),
                          a.spent);
                EXPECT_EQ(curl(admin + "/admin/connector/Q/clear'").body, "{}");
                EXPECT_TRUE(zorvtest::eventually([&] { return queued() == "\n"; }, 10s));
            }
        }
    }
    // each refusal is logged with the user and the client's address (the
    // log is written out once a second)
    auto refusals_logged = [&](const std::string &user) {
        const std::string line = "Invalid credits for " + user + ", IP 127.0.0.1.";
        std::string logs = gw.log("general");
        size_t n = 0;
        for (size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1))
            n++;
        return n;
    };
    for (const Account &a : accounts) {
        EXPECT_TRUE(zorvtest::eventually([&] { return refusals_logged(a.name) == 9 + 6 + 3; }, 10s))
            << a.name << " " << refusals_logged(a.name);
    }
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    exec("DROP TABLE IF EXISTS hc_zorvsystem, hc_zorvuser, hc_zorvuseraccess");
}

// Reports for /bin/send callers reach their DLRADDRESS only through an
// OUTGOING HTTP connector named by ROUTEDLR on the connector the report
// arrives on. Without that route the reports wait in the INCOMING HTTP
// connector's queue, which sends nothing: the first one queued there gets
// one WARNING naming the connector and the route to set; with the route,
// the report is posted to DLRADDRESS.
TEST(HttpServerReports, SendCallersReportsNeedARouteToAnOutgoingHttpConnector)
{
    zorvtest::Ports ports;
    const int web = ports.next(), centre = ports.next();
    zorvtest::LoopbackHttpServer reports;
    ASSERT_TRUE(reports.start());
    TempDir sinkdir;
    zorvtest::ChildProcess sink;
    ASSERT_TRUE(sink.start({ZORV_BINARY_DIR "/zorvsink", "--port", std::to_string(centre),
                            "--protocol", "smpp", "--dlr"},
                           sinkdir.file("out")));
    ASSERT_TRUE(sink.wait_for_output("Starting", 10000)) << sink.output();
    auto config = [&] {
        return "ROUTING=routes\n"
               "CONNECTOR WEB <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(web) + "\nUSERS=users\nXAUTH=basic\nINSTANCES=2\n>\n"
               "CONNECTOR SMSC <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
               std::to_string(centre) + "\nUSERNAME=zorv\nPASSWORD=pw\nINSTANCES=1\n>\n"
               "CONNECTOR REPORTS <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=" + reports.url("/none") +
               "\nINSTANCES=1\n>\n";
    };
    Gateway gw(test_key(5), config(), std::string("carol c-secret\n"));
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "%4917 SMSC\n"));
    ASSERT_TRUE(gw.start()) << gw.output();
    const std::string warning = "is queued on INCOMING HTTP connector WEB, which sends nothing: set "
                                "ROUTEDLR on connector SMSC (where the report arrived) to an "
                                "OUTGOING HTTP connector";
    auto send = [&](int n) {
        std::string dlraddress = q(reports.url("/dlr?n=" + std::to_string(n)));
        Reply r = curl("-u 'carol:c-secret' 'http://127.0.0.1:" + std::to_string(web) +
                       "/bin/send?DESTADDR=491700" + std::to_string(n) + "&MESSAGE=m" +
                       std::to_string(n) + "&DLRADDRESS=" + dlraddress + "'");
        EXPECT_EQ(r.status, 200) << r.body;
    };
    auto reports_on_web = [&] {
        int n = 0;
        for (const std::string &l : zorvtest::split_lines(gw.log("connector.SMSC")))
            n += l.find(" RECEIVE OK (dlr)") != std::string::npos;
        return n;
    };
    auto count = [](const std::string &text, const std::string &what) {
        int n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++)
            n++;
        return n;
    };

    send(1);
    send(2);
    ASSERT_TRUE(zorvtest::eventually([&] { return reports_on_web() >= 2; }, 60s))
        << gw.log("connector.SMSC") << sink.output();
    EXPECT_TRUE(zorvtest::eventually([&] { return count(gw.log("general"), warning) >= 1; }, 20s))
        << gw.log("general");
    EXPECT_EQ(count(gw.log("general"), warning), 1) << "once per connector";
    EXPECT_EQ(reports.request_count(), 0u);

    // the route: the next report is posted to its DLRADDRESS
    std::string cfg = zorvtest::read_file(gw.dir().file("server.cfg"));
    const std::string login = "USERNAME=zorv\nPASSWORD=pw\n";
    ASSERT_NE(cfg.find(login), std::string::npos);
    cfg.insert(cfg.find(login) + login.size(), "ROUTEDLR=REPORTS\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("server.cfg"), cfg));
    int status = -1;
    std::string out = zorvtest::run_command("env -u ZORVLOGDIR ZORVDIR='" + gw.dir().path() + "' '" +
                                                ZORV_BINARY_DIR "/zorvd' --reload 2>&1",
                                            &status);
    ASSERT_EQ(status, 0) << out;
    send(3);
    ASSERT_TRUE(reports.wait_for_requests(1, 60000)) << gw.log("connector.REPORTS");
    zorvtest::HttpRequest posted = reports.requests()[0];
    EXPECT_EQ(posted.target.rfind("/dlr?n=3", 0), 0u) << posted.target;
    EXPECT_EQ(count(gw.log("general"), warning), 1);
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

} // namespace
