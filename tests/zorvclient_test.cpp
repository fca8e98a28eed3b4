// zorvclient driven like an operator, in a tmux pane against a running
// zorvd: keys typed, the screen read back, every wait bounded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "childproc.h"
#include "gateway.h"
#include "loopbackclient.h"
#include "logtest.h"
#include "qap.h"
#include "testutil.h"
#include "tooltest.h"

using namespace std::chrono_literals;
using zorvtest::run_tool;
using zorvtest::shell_quote;
using zorvtest::TempDir;

namespace {

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// One console in a tmux pane of its own server.
class Pane {
public:
    Pane(const std::string &zorvdir, int columns = 200)
    {
        tmux_ = "tmux -S " + shell_quote(dir_.file("sock")) + " ";
        std::string cmd = "env -u ZORVLOGDIR ZORVDIR=" + shell_quote(zorvdir) +
                          " " ZORV_BINARY_DIR "/zorvclient; echo \"exit status $?\"; sleep 120";
        zorvtest::run_command(tmux_ + "new-session -d -s cli -x " + std::to_string(columns) +
                              " -y 50 " + shell_quote(cmd) + " \\; set-option -t cli " +
                              "history-limit 5000");
    }
    ~Pane() { zorvtest::run_command(tmux_ + "kill-server 2>/dev/null"); }
    Pane(const Pane &) = delete;
    Pane &operator=(const Pane &) = delete;

    // everything the pane showed, wrapped lines joined
    std::string screen() const
    {
        return zorvtest::run_command(tmux_ + "capture-pane -p -J -S - -t cli");
    }
    // types the text and Enter
    void type(const std::string &text)
    {
        zorvtest::run_command(tmux_ + "send-keys -t cli -l " + shell_quote(text));
        zorvtest::run_command(tmux_ + "send-keys -t cli Enter");
    }
    // waits (10 s at most) until what shows once more than it did before
    // the last call, and returns the screen
    bool wait_for(const std::string &what, size_t times = 1)
    {
        return zorvtest::eventually([&] { return count_of(screen(), what) >= times; }, 10s);
    }
    // types the line and waits for the reply text
    bool command(const std::string &line, const std::string &reply)
    {
        size_t before = count_of(screen(), reply);
        type(line);
        return wait_for(reply, before + 1);
    }
    // the text from the last occurrence of marker to the next prompt, once
    // that prompt is shown (10 s at most; "" when it is not)
    std::string reply_block(const std::string &marker, const std::string &prompt)
    {
        std::string block;
        zorvtest::eventually(
            [&] {
                std::string s = screen();
                size_t at = s.rfind(marker);
                size_t end = at == std::string::npos ? at : s.find(prompt, at);
                if (end == std::string::npos)
                    return false;
                block = s.substr(at, end - at);
                return true;
            },
            10s);
        return block;
    }

private:
    TempDir dir_;
    std::string tmux_;
};

class ZorvClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        port_ = zorvtest::free_tcp_port();
        int closed = zorvtest::free_tcp_port();
        gw_ = new zorvtest::Gateway(
            0x5c500000 | ((getpid() & 0xffff) << 4),
            "CONNECTOR Q <\nPROTOCOL=QAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                std::to_string(port_) + "\nUSERS=users\nINSTANCES=4\nROUTING=routes\n>\n" +
                "CONNECTOR a <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                std::to_string(closed) + "\nUSERNAME=x\nPASSWORD=y\nINSTANCES=1\n>\n",
            std::string("root r00t ADMIN\nalice secret\n"));
        zorvtest::write_file(gw_->dir().file("routes"), "%4910 a\n");
        tools_ = new TempDir();
        zorvtest::write_file(tools_->file("client.cfg"), "HOST=127.0.0.1\nPORT=" +
                                                             std::to_string(port_) +
                                                             "\nUSERNAME=root\nPASSWORD=r00t\n");
        if (!gw_->start())
            return;
        started_ = zorvtest::eventually([] { return zorvtest::socket_to(port_) >= 0; }, 20s);
    }
    static void TearDownTestSuite()
    {
        if (gw_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
        }
        delete gw_;
        gw_ = nullptr;
        delete tools_;
        tools_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(started_) << (gw_ ? gw_->log("general") : "");
        if (zorvtest::run_command("command -v tmux").empty())
            GTEST_SKIP() << "tmux not installed";
    }
    std::string prompt(const std::string &context) const
    {
        return "127.0.0.1:" + std::to_string(port_) + " (" + context + ")> ";
    }

    static zorvtest::Gateway *gw_;
    static TempDir *tools_;
    static bool started_;
    static int port_;
};

zorvtest::Gateway *ZorvClientTest::gw_ = nullptr;
TempDir *ZorvClientTest::tools_ = nullptr;
bool ZorvClientTest::started_ = false;
int ZorvClientTest::port_ = 0;

// A session at the console: the banner, a message sent with a quoted text,
// the connector context with its queue, hold and the refusals, the help
// text without line end, an over-long line, and quit.
TEST_F(ZorvClientTest, OperatorSession)
{
    // six messages before the console's own: seven wait in a's queue
    std::string batch;
    for (int i = 1; i <= 6; i++)
        batch += "491000" + std::to_string(i) + " queued " + std::to_string(i) + "\n";
    ASSERT_TRUE(zorvtest::write_file(tools_->file("batch"), batch));
    ASSERT_EQ(run_tool(tools_->path(), "zorvsend", {"--batch", tools_->file("batch")}).status, 0);

    Pane pane(tools_->path());
    ASSERT_TRUE(pane.wait_for(prompt("top"))) << pane.screen();
    std::string s = pane.screen();
    EXPECT_NE(s.find("Vantrel client\nType \"help\" for more information\nAdministrator: YES\n" +
                     prompt("top")),
              std::string::npos)
        << s;

    ASSERT_TRUE(pane.command("send 4910999 \"hello there\"", "Sent message ok, id="))
        << pane.screen();
    ASSERT_TRUE(pane.command("connector nosuch", "Invalid connector nosuch")) << pane.screen();
    ASSERT_TRUE(pane.command("connector a", prompt("connector a"))) << pane.screen();
    ASSERT_TRUE(pane.command("displayentries 3", "displayentries is now 3")) << pane.screen();
    // the queue is counted once every entry reached a
    ASSERT_TRUE(zorvtest::eventually(
        [&] { return pane.command("queue", "Displayed entries: 3 out of 7\n"); }, 20s))
        << pane.screen();
    std::vector<std::string> listing = zorvtest::split_lines(
        pane.reply_block("Displayed entries: 3 out of 7\n", prompt("connector a")));
    ASSERT_EQ(listing.size(), 4u) << pane.screen();
    for (size_t i = 1; i < 4; i++)
        EXPECT_EQ(listing[i].rfind("ID:", 0), 0u) << listing[i];

    ASSERT_TRUE(pane.command("hold 1", "Connector on hold.")) << pane.screen();
    ASSERT_TRUE(pane.command("hold ?", "Not supported")) << pane.screen();
    ASSERT_TRUE(pane.command("hold x", "Unknown status x.")) << pane.screen();
    // "?" changed nothing: still held
    zorvtest::ToolRun st = run_tool(tools_->path(), "zorvstat", {"--entry", "a"});
    EXPECT_NE(st.out.find("*"), std::string::npos) << st.out;
    ASSERT_TRUE(pane.command("connector a", "Not available in this context")) << pane.screen();
    ASSERT_TRUE(pane.command("hold 0", "Connector released.")) << pane.screen();
    ASSERT_TRUE(pane.command("top", prompt("top"))) << pane.screen();
    ASSERT_TRUE(pane.command("queue", "Not available in this context")) << pane.screen();
    ASSERT_TRUE(pane.command("reschedule 999999 0", "Message `999999' not found")) << pane.screen();
    ASSERT_TRUE(pane.command("frobnicate", "Unknown command `frobnicate'")) << pane.screen();

    // refused lines leave the console running
    ASSERT_TRUE(pane.command(std::string(300, 'x'), "Line too long")) << pane.screen();
    ASSERT_TRUE(pane.command("send 1 2 3 4 5 6 7 8 9 10 11", "Too many arguments"))
        << pane.screen();
    ASSERT_TRUE(pane.command("help orphans", "Display orphans.")) << pane.screen();

    // the last sentences have no line end: the prompt follows on their line
    ASSERT_TRUE(pane.command("help reschedule",
                             "The connector name can be added for efficiency." + prompt("top")))
        << pane.screen();
    ASSERT_TRUE(pane.command("quit", "Bye...\nexit status 0")) << pane.screen();

    // the message went as one MESSAGE, its blank included
    Pane check(tools_->path());
    ASSERT_TRUE(check.wait_for(prompt("top"))) << check.screen();
    ASSERT_TRUE(check.command("connector a", prompt("connector a"))) << check.screen();
    ASSERT_TRUE(check.command("queue", "Displayed entries: 7 out of 7")) << check.screen();
    s = check.reply_block("Displayed entries: 7 out of 7", prompt("connector a"));
    // the listing shows the text as its frame carried it, in hex
    EXPECT_NE(s.find("DESTADDR:4910999 MESSAGE:68656C6C6F207468657265 "), std::string::npos)
        << s;
    ASSERT_TRUE(check.command("quit", "Bye...")) << check.screen();
}

// A quoting error ends the console.
TEST_F(ZorvClientTest, SyntaxErrorEndsTheConsole)
{
    Pane pane(tools_->path());
    ASSERT_TRUE(pane.wait_for(prompt("top"))) << pane.screen();
    ASSERT_TRUE(pane.command("send 4711 \"hello\"there", "Syntax error\nBye...\nexit status 0"))
        << pane.screen();
}

// The prompt holds a connector name of any length a line can carry.
TEST(ZorvClientScripted, PromptHoldsALongConnectorName)
{
    if (zorvtest::run_command("command -v tmux").empty())
        GTEST_SKIP() << "tmux not installed";
    using zorvtest::FakeQapServer;
    // the longest name a command line of 256 characters with its line end holds
    const std::string name(245, 'n');
    FakeQapServer server({FakeQapServer::frame(101, {"040:0"}),
                          FakeQapServer::frame(106, {"059:" + name}),
                          FakeQapServer::frame(103, {"040:0"})});
    TempDir d;
    ASSERT_TRUE(zorvtest::write_file(d.file("client.cfg"),
                                     "HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) +
                                         "\nUSERNAME=u\nPASSWORD=p\n"));
    Pane pane(d.path(), 300);
    const std::string base = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(pane.wait_for(base + " (top)> ")) << pane.screen();
    ASSERT_TRUE(pane.command("connector " + name, base + " (connector " + name + ")> "))
        << pane.screen();
    ASSERT_TRUE(pane.command("quit", "Bye...\nexit status 0")) << pane.screen();
}

// Each command's request and the texts of its replies, from a scripted
// server (standard input is not a terminal: no prompt is printed); a
// forceclose without reply ends the console.
TEST(ZorvClientScripted, CommandRequestsAndReplies)
{
    using zorvtest::FakeQapServer;
    auto f = [](int op, std::vector<std::string> lines) { return FakeQapServer::frame(op, lines); };
    auto hexof = [](const std::string &t) {
        static const char *d = "0123456789ABCDEF";
        std::string h;
        for (unsigned char c : t)
            h += std::string(1, d[c >> 4]) + d[c & 15];
        return h;
    };
    const std::string status2 = qap_getstatusstr(2);
    struct Step {
        std::string line;
        std::string reply; // "" none expected (no request)
        std::string out;
        int op = 0;                                   // the request's operation
        std::vector<std::pair<int, std::string>> has; // options it carries
    } steps[] = {
        {"refresh", f(107, {"040:0", "016:" + hexof("warning one"), "016:" + hexof("error two")}),
         "Server refreshed\nwarning one\nerror two\n", 7},
        {"reload", f(132, {"040:10"}), "Permission denied\n", 32},
        {"delete 0x10", f(111, {"040:7"}), "No such message\n", 11, {{1, "16"}}},
        {"delete 5", f(111, {"040:5"}), "Could not delete messages for connector 5\n", 11},
        {"query 12", f(110, {"061:2", "040:0"}), "Message status: " + status2 + "\n", 10,
         {{1, "12"}}},
        {"send 4711", "", "send requires two arguments (recipient and message)\n"},
        {"send 4711 hello there", f(102, {"001:9"}), "Problem sending\n", 2,
         {{8, "4711"}, {16, hexof("hello")}}},
        {"send 4711 \"\"", f(102, {"040:16"}), "Problem sending message (16)\n", 2,
         {{16, ""}}},
        {"routelog", f(114, {"040:6"}), "No entries in queue\n", 14, {{86, "10"}}},
        {"orphans bob", f(109, {"040:0", "001:1", "008:4711", "014:00", "001:2", "115:x", "086:2"}),
         "Displayed entries: 2 out of 2\nID:1 DESTADDR:4711 \nID:2 \n", 9, {{22, "bob"}}},
        {"reschedule 55 10 X", f(135, {"040:7"}),
         "Message `55' not found on connector `X'\n", 35, {{1, "55"}, {20, "10"}, {59, "X"}}},
        {"reschedule 55", "", "Usage: reschedule messageid delay [connector]\n"},
        {"move Y", "", "Not available in this context\n"},
        {"connector X", f(106, {"059:X"}), "", 6, {{59, "X"}}},
        {"move Y", f(133, {"040:0", "086:4"}), "Moved 4 messages\n", 33, {{59, "X"}, {60, "Y"}}},
        {"deleteall", f(111, {"040:5"}), "Could not delete messages for connector X\n", 11,
         {{59, "X"}}},
        {"hold 1", f(127, {"040:10"}), "Permission denied\n", 27, {{59, "X"}, {61, "1"}}},
        {"queue", f(108, {"040:0", "086:0"}), "No entries in queue\n", 8, {{59, "X"}}},
        {"instances", "", ""},
        {"forceclose 2 /bob", f(134, {"040:0"}), "Close returned status 0\n", 34,
         {{59, "X"}, {123, "2"}, {119, "bob"}}},
        {"forceclose 0 3", "", "Close returned status -1\n", 34, {{91, "3"}}},
        {"help", "", "never run\n"},
    };
    std::vector<std::string> script = {f(101, {"040:0"})};
    std::string input, expected = "Vantrel client\nType \"help\" for more information\n"
                                   "Administrator: NO\n";
    for (const Step &st : steps) {
        input += st.line + "\n";
        if (st.line == "help")
            break;
        if (st.line == "forceclose 0 3")
            script.push_back(""); // the server hangs up
        else if (!st.reply.empty())
            script.push_back(st.reply);
        expected += st.out;
    }
    expected += "Bye...\n";
    FakeQapServer server(script);
    TempDir d;
    ASSERT_TRUE(zorvtest::write_file(d.file("client.cfg"),
                                     "HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) +
                                         "\nUSERNAME=root\nPASSWORD=r00t\n"));
    ASSERT_TRUE(zorvtest::write_file(d.file("in"), input));
    zorvtest::ToolRun r = run_tool(d.path(), "zorvclient", {}, d.file("in"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, expected);
    std::vector<zorvtest::QapFrame> got = server.received();
    size_t i = 1; // after the LOGON
    for (const Step &st : steps) {
        if (st.op == 0)
            continue;
        ASSERT_LT(i, got.size()) << st.line;
        EXPECT_EQ(got[i].op, st.op) << st.line;
        for (const auto &[key, value] : st.has)
            EXPECT_EQ(got[i].get(key), value) << st.line << " key " << key;
        i++;
    }
}

} // namespace
