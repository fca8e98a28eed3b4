// The management tools' connection layer, through the built tools: the
// settings file client.cfg, the command line over it, and every exit
// status of connecting and logging on, against a running zorvd, a closed
// port and a scripted management server for the replies a daemon does not
// give on demand.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "childproc.h"
#include "gateway.h"
#include "testutil.h"
#include "tooltest.h"

using zorvtest::FakeQapServer;
using zorvtest::run_tool;
using zorvtest::TempDir;

namespace {

class ClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        port_ = zorvtest::free_tcp_port();
        closed_ = zorvtest::free_tcp_port();
        while (closed_ == port_)
            closed_ = zorvtest::free_tcp_port();
        gw_ = new zorvtest::Gateway(0x5c200000 | ((getpid() & 0xffff) << 4),
                                    "CONNECTOR Q <\nPROTOCOL=QAP\nTYPE=INCOMING\n"
                                    "ADDRESS=127.0.0.1:" +
                                        std::to_string(port_) +
                                        "\nUSERS=users\nINSTANCES=4\n>\n",
                                    std::string("root r00t ADMIN\nalice secret\n"));
        started_ = gw_->start();
        // the listener may take a moment after the start line
        if (started_)
            started_ = zorvtest::eventually([] {
                TempDir d;
                zorvtest::write_file(d.file("client.cfg"), "HOST=127.0.0.1\n");
                return run_tool(d.path(), "zorvstat",
                                {"--port", std::to_string(port_), "--username", "root",
                                 "--password", "r00t"})
                           .status == 0;
            });
    }
    static void TearDownTestSuite()
    {
        if (gw_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
        }
        delete gw_;
        gw_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << (gw_ ? gw_->log("general") : ""); }

    // "@PORT@" the daemon's port, "@CLOSED@" a port nobody listens on
    static std::string expand(std::string s, int fake = 0)
    {
        auto rep = [&](const std::string &from, const std::string &to) {
            for (size_t p; (p = s.find(from)) != std::string::npos;)
                s.replace(p, from.size(), to);
        };
        rep("@PORT@", std::to_string(port_));
        rep("@CLOSED@", std::to_string(closed_));
        rep("@FAKE@", std::to_string(fake));
        return s;
    }

    static zorvtest::Gateway *gw_;
    static bool started_;
    static int port_, closed_;
};

zorvtest::Gateway *ClientTest::gw_ = nullptr;
bool ClientTest::started_ = false;
int ClientTest::port_ = 0;
int ClientTest::closed_ = 0;

const std::string kLogin = "USERNAME=root\nPASSWORD=r00t\n";

// A tool's expected output with "@CFG@" the settings file's path and
// "@EXPLAIN@" the line after the first of the explanation of a settings
// problem (the explanation's lines come first on standard error, then
// the tool's own text on standard output).
std::string explained(std::string out, const std::string &tool, const std::string &cfg)
{
    auto rep = [&](const std::string &from, const std::string &to) {
        for (size_t p; (p = out.find(from)) != std::string::npos;)
            out.replace(p, from.size(), to);
    };
    rep("@CFG@", cfg);
    size_t at = out.find("@EXPLAIN@");
    if (at != std::string::npos) {
        out.erase(at, 9);
        size_t eol = out.find('\n', at);
        out.insert(eol + 1, tool + ": the server and the account come from its HOST, PORT, "
                                   "USERNAME and PASSWORD lines (the file is read from ZORVDIR, "
                                   "default /etc/zorv), or from the options --host, --port, "
                                   "--username and --password.\n");
    }
    return out;
}

// The settings file and the command line over it, and the exit status and
// text of each way of failing before or while connecting.
TEST_F(ClientTest, SettingsFileCommandLineAndExitStatuses)
{
    std::string p = std::to_string(port_);
    // the port text is appended line by line: two lines make one port
    std::string head = p.substr(0, 2), tail = p.substr(2);
    struct Case {
        const char *what;
        const char *tool;
        std::string cfg; // nullptr-like: "<none>" writes no file
        std::vector<std::string> args;
        int status;
        std::string out; // exact output
    } cases[] = {
        {"two PORT lines are one port", "zorvstat",
         "HOST=127.0.0.1\nPORT=" + head + "\nPORT=" + tail + "\n" + kLogin, {}, 0, ""},
        {"--port over the file", "zorvstat", "HOST=127.0.0.1\nPORT=@CLOSED@\n" + kLogin,
         {"--port", "@PORT@"}, 0, ""},
        {"options over the file's log-in", "zorvstat",
         "HOST=127.0.0.1\nPORT=@PORT@\nUSERNAME=nobody\nPASSWORD=none\n",
         {"--username", "root", "--password", "r00t"}, 0, ""},
        {"a line without = is skipped", "zorvstat",
         "HOST=127.0.0.1\nPORT=@PORT@\nUSERNAME\nPASSWORD=r00t\n", {}, 1,
         "@EXPLAIN@zorvstat: @CFG@ has no USERNAME line.\nUsername and password must be specified.\n"},
        {"a comment is no setting", "zorvstat",
         "HOST=127.0.0.1\nPORT=@PORT@\n#USERNAME=root\nPASSWORD=r00t\n", {}, 1,
         "@EXPLAIN@zorvstat: @CFG@ has no USERNAME line.\nUsername and password must be specified.\n"},
        {"keys are case-sensitive", "zorvstat",
         "HOST=127.0.0.1\nPORT=@PORT@\nusername=root\nPASSWORD=r00t\n", {}, 1,
         "@EXPLAIN@zorvstat: @CFG@ has no USERNAME line.\nUsername and password must be specified.\n"},
        {"no settings file, all given as options", "zorvstat", "<none>",
         {"--host", "127.0.0.1", "--port", "@PORT@", "--username", "root", "--password", "r00t"}, 0,
         ""},
        {"no host", "zorvstat", "PORT=@PORT@\n" + kLogin, {}, 2,
         "@EXPLAIN@zorvstat: @CFG@ has no HOST line.\nServer host missing.\n"},
        {"no port", "zorvstat", "HOST=127.0.0.1\n" + kLogin, {}, 2,
         "@EXPLAIN@zorvstat: @CFG@ has no PORT line.\nServer port missing.\n"},
        {"no password", "zorvsend", "HOST=127.0.0.1\nPORT=@PORT@\nUSERNAME=root\n",
         {"4711", "hi"}, 1,
         "@EXPLAIN@zorvsend: @CFG@ has no PASSWORD line.\nUsername and password must be specified.\n"},
        {"closed port", "zorvstat", "HOST=127.0.0.1\nPORT=@CLOSED@\n" + kLogin, {}, 3,
         "Could not connect to server, errno=111.\n"
         "Is it running and does it have a connector for me?\n"},
        {"unknown option", "zorvstat", "HOST=127.0.0.1\nPORT=@PORT@\n" + kLogin, {"--bogus"}, 4,
         "Invalid option --bogus\nRun \"zorvstat --help\" for more information on options.\n"
         "Wrong arguments\n"},
        {"option without its value", "zorvsend", "HOST=127.0.0.1\nPORT=@PORT@\n" + kLogin,
         {"--host"}, 1, "Option --host requires an argument.\n"},
        {"wrong password", "zorvsend", "HOST=127.0.0.1\nPORT=@PORT@\nUSERNAME=root\n",
         {"--password", "wrong", "4711", "hi"}, 5, "Authentication failed.\n"},
        {"option without its value", "zorvsend", "<none>", {"--host"}, 1,
         "Option --host requires an argument.\n"},
        {"wrong password, quiet", "zorvsend", "HOST=127.0.0.1\nPORT=@PORT@\nUSERNAME=root\n",
         {"--quiet", "--password", "wrong", "4711", "hi"}, 5, ""},
        {"a protocol the tools do not speak", "zorvsend",
         "HOST=127.0.0.1\nPORT=@PORT@\n" + kLogin, {"--protocol", "OIS", "4711", "hi"}, 6,
         "Protocol not supported.\n"},
    };
    for (const Case &c : cases) {
        TempDir d;
        if (c.cfg != "<none>") {
            ASSERT_TRUE(zorvtest::write_file(d.file("client.cfg"), expand(c.cfg)));
        }
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(expand(a));
        zorvtest::ToolRun r = run_tool(d.path(), c.tool, args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        if (c.status == 0 && std::string(c.tool) == "zorvstat") {
            EXPECT_EQ(r.out.rfind("Administrator: YES\n", 0), 0u) << c.what << "\n" << r.out;
        } else {
            EXPECT_EQ(r.out, explained(c.out, c.tool, d.file("client.cfg"))) << c.what;
        }
    }
}

// A settings file that is missing or cannot be read still ends the tools
// with status 4, but never in silence: standard error names the file, why
// it could not be used and the options that give the settings instead.
// --help needs no settings file.
TEST_F(ClientTest, UnusableSettingsFileIsExplained)
{
    struct Case {
        const char *what;
        const char *tool;
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {"missing", "zorvsend", {"4711", "hi"}, "does not exist"},
        {"missing", "zorvstat", {}, "does not exist"},
        {"missing", "zorvclient", {}, "does not exist"},
        {"a directory", "zorvstat", {}, "cannot be read (Is a directory)"},
        {"missing, some options given", "zorvsend", {"--host", "127.0.0.1", "4711", "hi"},
         "does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + ", " + c.what);
        TempDir d;
        if (std::string(c.what) == "a directory") {
            ASSERT_EQ(mkdir(d.file("client.cfg").c_str(), 0700), 0);
        }
        zorvtest::ToolRun r = run_tool(d.path(), c.tool, c.args);
        EXPECT_EQ(r.status, 4) << r.out;
        EXPECT_EQ(r.out, explained("@EXPLAIN@" + std::string(c.tool) + ": @CFG@ " + c.why + ".\n",
                                   c.tool, d.file("client.cfg")));
    }
    for (const char *tool : {"zorvclient", "zorvsend", "zorvstat"}) {
        SCOPED_TRACE(tool);
        TempDir d;
        zorvtest::ToolRun r = run_tool(d.path(), tool, {"--help"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Syntax:\n"), std::string::npos) << r.out;
    }
}

// Two PORT lines of 80 and 81 make the port 8081 (shown on that port when
// it is free on this machine).
TEST_F(ClientTest, PortLinesAppend)
{
    FakeQapServer server({FakeQapServer::frame(101, {"040:0", "105:1"}),
                          FakeQapServer::frame(106, {}), FakeQapServer::frame(103, {"040:0"})},
                         8081);
    if (server.port() != 8081)
        GTEST_SKIP() << "port 8081 is taken on this machine";
    TempDir d;
    ASSERT_TRUE(zorvtest::write_file(d.file("client.cfg"),
                                     "HOST=127.0.0.1\nPORT=80\nPORT=81\n" + kLogin));
    zorvtest::ToolRun r = run_tool(d.path(), "zorvstat", {});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("Administrator: YES\n", 0), 0u) << r.out;
    ASSERT_FALSE(server.received().empty());
    EXPECT_EQ(server.received()[0].get(22), "root");
}

// Each tool's help text follows the version banner and ends the run with
// status 0 before any connection; an unknown option names the tool.
TEST_F(ClientTest, HelpTextsAndUnknownOptions)
{
    struct Case {
        const char *tool;
        std::string syntax;
        std::string last_line;
    } cases[] = {
        {"zorvclient", "Syntax:\nzorvclient [options]\n\nOptions:\n--help ",
         "--password <password> Password for authentication\n"},
        {"zorvsend", "Syntax:\nzorvsend [options] recipient \"message\"\n\nOptions:\n--help ",
         "--debug                   Print debug info\n"},
        {"zorvstat", "Syntax:\nzorvstat [options]\n\nOptions:\n--host ",
         "--client|-c <name>    Show only connections by the given client\n"},
    };
    for (const Case &c : cases) {
        TempDir d;
        ASSERT_TRUE(
            zorvtest::write_file(d.file("client.cfg"), expand("HOST=127.0.0.1\nPORT=@CLOSED@\n")));
        zorvtest::ToolRun r = run_tool(d.path(), c.tool, {"--help"});
        EXPECT_EQ(r.status, 0) << c.tool << "\n" << r.out;
        EXPECT_EQ(r.out.rfind("-----", 0), 0u) << c.tool << "\n" << r.out;
        EXPECT_NE(r.out.find("-\n" + c.syntax), std::string::npos) << c.tool << "\n" << r.out;
        EXPECT_TRUE(r.out.size() >= c.last_line.size() &&
                    r.out.compare(r.out.size() - c.last_line.size(), std::string::npos,
                                  c.last_line) == 0)
            << c.tool << "\n" << r.out;
        std::vector<std::string> args = {"-x"};
        if (std::string(c.tool) == "zorvstat")
            args = {"--nosuch"};
        r = run_tool(d.path(), c.tool, args);
        EXPECT_EQ(r.status, 4) << c.tool << "\n" << r.out;
        EXPECT_EQ(r.out, "Invalid option " + args[0] + "\nRun \"" + c.tool +
                             " --help\" for more information on options.\nWrong arguments\n")
            << c.tool;
    }
}

// A host with a blank after "=" keeps the blank: it is another name, and
// the connection fails with status 3 (the same file without the blank
// connects).
TEST_F(ClientTest, HostKeepsItsLeadingBlank)
{
    for (const char *host : {" 127.0.0.1", "127.0.0.1"}) {
        TempDir d;
        ASSERT_TRUE(zorvtest::write_file(d.file("client.cfg"),
                                         expand("HOST=" + std::string(host) +
                                                "\nPORT=@PORT@\n" + kLogin)));
        zorvtest::ToolRun r = run_tool(d.path(), "zorvstat", {});
        if (host[0] == ' ') {
            EXPECT_EQ(r.status, 3) << r.out;
            EXPECT_EQ(r.out.rfind("Could not connect to server, errno=", 0), 0u) << r.out;
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
        }
    }
}

// Malformed settings lines are logged and skipped; comments and lines of
// two characters are skipped silently, and the lines after them still
// count (zorvsend runs the log service, whose general log shows them).
TEST_F(ClientTest, MalformedSettingsLinesAreLoggedAndSkipped)
{
    TempDir d;
    ASSERT_TRUE(zorvtest::write_file(d.file("client.cfg"),
                                     expand("HOST\nX=\n#NOPE=1\nFOO=bar\nHOST=127.0.0.1\n"
                                            "PORT=@PORT@\n" +
                                            kLogin)));
    zorvtest::ToolRun r = run_tool(d.path(), "zorvsend", {"--quiet", "4711", "hi"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::string log = zorvtest::read_file(d.file("log/general"));
    std::string path = d.file("client.cfg");
    EXPECT_NE(log.find("missing '=' in file `" + path + "' line 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown keyword in file " + path + " line 4: FOO\n"), std::string::npos)
        << log;
    for (const char *quiet : {" line 2", " line 3"})
        EXPECT_EQ(log.find(quiet), std::string::npos) << quiet << "\n" << log;
}

// The log-on replies a daemon gives only in states a test cannot make at
// will (no access, no credits, a reply without RETCODE, none at all), from
// a scripted server; ISADMIN decides the administrator line.
TEST_F(ClientTest, LogOnRepliesAndTheirExitStatus)
{
    struct Case {
        const char *what;
        std::vector<std::string> logon_lines; // {"-"}: the connection closes unanswered
        int status;
        std::string out;
    } cases[] = {
        {"no access", {"040:10"}, 5, "No access to server.\n"},
        {"no credits", {"040:16"}, 5, "Not enough credits.\n"},
        {"invalid log-in", {"040:3"}, 5, "Authentication failed.\n"},
        {"another code", {"040:99"}, 5, "Unknown error.\n"},
        {"no RETCODE counts as 2", {"105:1"}, 5, "Unknown error.\n"},
        {"no reply", {"-"}, 5, "No response from server.\n"},
        {"accepted, no administrator", {"040:0"}, 0, "Administrator: NO\n"},
        {"accepted, administrator", {"040:0", "105:1"}, 0, "Administrator: YES\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> script;
        if (c.logon_lines == std::vector<std::string>{"-"})
            script.push_back("");
        else
            script.push_back(FakeQapServer::frame(101, c.logon_lines));
        // the connector table's request and the log-off
        script.push_back(FakeQapServer::frame(106, {}));
        script.push_back(FakeQapServer::frame(103, {"040:0"}));
        FakeQapServer server(script);
        ASSERT_GT(server.port(), 0);
        TempDir d;
        ASSERT_TRUE(zorvtest::write_file(d.file("client.cfg"),
                                         "HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) +
                                             "\n" + kLogin));
        zorvtest::ToolRun r = run_tool(d.path(), "zorvstat", {});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.what;
        std::vector<zorvtest::QapFrame> got = server.received();
        ASSERT_FALSE(got.empty()) << c.what;
        EXPECT_EQ(got[0].op, 1) << c.what;
        EXPECT_EQ(got[0].get(22), "root") << c.what;
        EXPECT_TRUE(got[0].has(23)) << c.what;
        if (c.status == 0) {
            // the table's request, then the log-off
            ASSERT_EQ(got.size(), 3u) << c.what;
            EXPECT_EQ(got[1].op, 6);
            EXPECT_EQ(got[2].op, 3);
        }
    }
}

} // namespace
