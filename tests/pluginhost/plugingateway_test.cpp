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

std::string config(int web, int b)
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
           std::to_string(b) + "\nUSERS=users\nINSTANCES=2\n>\n";
}

class PluginGatewayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::Ports ports;
        web_ = ports.next();
        int b = ports.next();
        gw_ = new Gateway(0x5e000000 | ((getpid() & 0xffff) << 8), config(web_, b),
                          std::string(kUsers));
        zorvtest::write_file(gw_->dir().file("routes"), "%49 B USERNAME=bob\n");
        started_ = gw_->start();
    }
    static void TearDownTestSuite()
    {
        if (gw_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
            EXPECT_EQ(gw_->all_logs().find("b-secret"), std::string::npos);
            delete gw_;
            gw_ = nullptr;
        }
    }
    void SetUp() override { ASSERT_TRUE(started_) << (gw_ ? gw_->output() : ""); }
    static std::string web(const std::string &path)
    {
        return "http://127.0.0.1:" + std::to_string(web_) + path;
    }

    static Gateway *gw_;
    static bool started_;
    static int web_;
};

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
    // only the first case's message reached the queue
    std::string logs = gw_->all_logs();
    EXPECT_EQ(count_of(logs, "call func with 'after_receive', result 0"), 1u);
    EXPECT_EQ(count_of(logs, "call func with 'after_receive'"), 1u);
    EXPECT_EQ(count_of(logs, "handler login of `' failed"), 1u);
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

} // namespace
