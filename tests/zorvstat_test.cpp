// zorvstat's tables against one running zorvd: a management connector, an
// SMPP connector with a queue limit holding 12 messages, one on hold, one
// forced closed, a load-balancing and a failover group; an operator logged
// on as alice meanwhile. The name column's width follows the terminal,
// shown in tmux panes of 100 and 70 columns.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "childproc.h"
#include "gateway.h"
#include "loopbackclient.h"
#include "logtest.h"
#include "testutil.h"
#include "tooltest.h"

using namespace std::chrono_literals;
using zorvtest::FakeQapServer;
using zorvtest::run_tool;
using zorvtest::TempDir;

namespace {

// A management session over a plain socket: frames written as they stand,
// replies read to their end byte.
class RawSession {
public:
    // A failed connect leaves fd_ negative. The constructor does not report it, so call() and the
    // destructor each test for it, and call() then returns "".
    explicit RawSession(int port) : fd_(zorvtest::socket_to(port)) {}
    ~RawSession()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // The descriptor has one owner. A copy would close the same number a second time, perhaps
    // after another socket had been given it.
    RawSession(const RawSession &) = delete;
    RawSession &operator=(const RawSession &) = delete;
    // the reply's bytes, "" when none came within 10 s
    std::string call(int op, const std::vector<std::string> &lines)
    {
        std::string f = FakeQapServer::frame(op, lines);
        // The frame must go out in a single write. A short count is treated like an error, as the
        // rest is not sent later.
        if (fd_ < 0 || write(fd_, f.data(), f.size()) != (ssize_t)f.size())
            return "";
        std::string reply;
        auto end = std::chrono::steady_clock::now() + 10s;
        // 0x03 ends a reply, which may arrive in several reads, so they are gathered until it
        // shows up. Polling in 100 ms slices lets the loop look at the 10 s limit even when the
        // peer stays silent.
        while (reply.find('\x03') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            // End of file or a read error stops the waiting early and returns what has been
            // gathered so far. Callers therefore look for a result field in the reply, not merely
            // for a reply that isn't empty.
            if (n <= 0)
                break;
            reply.append(buf, (size_t)n);
        }
        return reply;
    }

private:
    int fd_;
};

class ZorvStatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        port_ = zorvtest::free_tcp_port();
        // Nothing in this fixture listens on this port, so the outgoing connectors have no centre
        // to bind to and a's messages stay in its queue.
        int closed = zorvtest::free_tcp_port();
        // extra goes directly before the closing ">", so it is either empty, as for c, or ends
        // with a newline.
        auto out = [&](const char *name, const char *proto, const char *extra) {
            return std::string("CONNECTOR ") + name + " <\nPROTOCOL=" + proto +
                   "\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + std::to_string(closed) +
                   "\nINSTANCES=1\n" + extra + ">\n";
        };
        // The low 16 bits of the process id, moved up by four, vary this number between test
        // processes running at once: pid 0x1234 gives 0x5c412340. The shifted part is at most
        // 0xffff0, so it doesn't overlap the bits of the base.
        gw_ = new zorvtest::Gateway(
            0x5c400000 | ((getpid() & 0xffff) << 4),
            "CONNECTOR Q <\nPROTOCOL=QAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                std::to_string(port_) + "\nUSERS=users\nINSTANCES=4\nROUTING=routes\n>\n" +
                out("a", "SMPP", "USERNAME=x\nPASSWORD=y\nMAXQUEUESIZE=500\n") +
                out("b", "SMPP", "USERNAME=x\nPASSWORD=y\n") + out("c", "UCP", "") +
                "CONNECTORGROUP LBG <\nTYPE=LB\nCONNECTOR=a:2\nCONNECTOR=b:1\n>\n"
                "CONNECTORGROUP FO <\nTYPE=FAILOVER\nCONNECTOR=a\nCONNECTOR=c\n>\n",
            std::string("root r00t ADMIN\nalice secret\n"));
        // The batch's numbers all start with 4910 and so go to a. The file is in place before
        // start(), as the configuration names it in ROUTING.
        zorvtest::write_file(gw_->dir().file("routes"), "%4910 a\n");
        // A directory apart from the gateway's, whose client.cfg makes zorvsend and zorvstat log
        // on as root. The root lines in the instance output come from this.
        tools_ = new TempDir();
        zorvtest::write_file(tools_->file("client.cfg"), "HOST=127.0.0.1\nPORT=" +
                                                             std::to_string(port_) +
                                                             "\nUSERNAME=root\nPASSWORD=r00t\n");
        // Each early return here leaves started_ false, and SetUp() then fails every test of the
        // suite. What was created so far stays in the static pointers for TearDownTestSuite() to
        // release.
        if (!gw_->start())
            return;
        if (!zorvtest::eventually([] {
                int fd = zorvtest::socket_to(port_);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            }, 20s))
            return;
        // alice logs on first and stays: an instance's rates outlive its
        // session, and a session that came after the batch's may land on
        // the instance that carried it (a loaded machine's order)
        alice_ = new RawSession(port_);
        // 040:0 is the field of a successful reply. The newlines on both sides make the search
        // match the whole line and not part of another field.
        if (alice_->call(1, {"022:alice", "023:secret"}).find("\n040:0\n") == std::string::npos)
            return;
        // 12 messages for a, whose centre never answers
        std::string batch;
        // i is appended without padding, so the numbers run from 4910001 to 49100012, and the last
        // three are one digit longer than the rest.
        for (int i = 1; i <= 12; i++)
            batch += "491000" + std::to_string(i) + " message " + std::to_string(i) + "\n";
        zorvtest::write_file(tools_->file("batch"), batch);
        if (run_tool(tools_->path(), "zorvsend", {"--batch", tools_->file("batch")}).status != 0)
            return;
        // b on hold, c forced closed; alice stays logged on
        RawSession root(port_);
        if (root.call(1, {"022:root", "023:r00t"}).find("\n040:0\n") == std::string::npos ||
            root.call(27, {"059:b", "061:1"}).find("\n040:0\n") == std::string::npos ||
            root.call(34, {"059:c", "123:1"}).find("\n040:0\n") == std::string::npos)
            return;
        // The session ends here because ConnectorTable expects exactly one instance line for root,
        // that of zorvstat itself. The reply is not needed, and the socket closes when the
        // function returns.
        root.call(3, {});
        // the queue is counted once the batch's entries reached a
        started_ = zorvtest::eventually(
            [] { return table({}).find("12/500") != std::string::npos; }, 20s);
    }
    static void TearDownTestSuite()
    {
        // alice's socket is closed before the gateway stops. tools_ goes last, and clearing the
        // pointers leaves none dangling.
        delete alice_;
        alice_ = nullptr;
        if (gw_) {
            // EXPECT, not ASSERT: a bad exit status is recorded, but the deletes below still run.
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
        }
        delete gw_;
        gw_ = nullptr;
        delete tools_;
        tools_ = nullptr;
    }
    // A fatal failure in SetUp() keeps googletest from running the test body, so no table is
    // compared against a half-built fixture. The gateway's general log is printed as the reason.
    void SetUp() override { ASSERT_TRUE(started_) << (gw_ ? gw_->log("general") : ""); }

    // Runs zorvstat anew for each call, with a logon of its own that counts among Q's sessions
    // while the table is made. SetUpTestSuite() already uses it for polling, before started_ is
    // set.
    static std::string table(const std::vector<std::string> &args, int *status = nullptr)
    {
        zorvtest::ToolRun r = run_tool(tools_->path(), "zorvstat", args);
        if (status)
            *status = r.status;
        return r.out;
    }

    // googletest makes a new fixture object for each test, so whatever the tests share has to be
    // static. These pointers own their objects.
    static zorvtest::Gateway *gw_;
    static TempDir *tools_;
    static RawSession *alice_;
    static bool started_;
    static int port_;
};

zorvtest::Gateway *ZorvStatTest::gw_ = nullptr;
TempDir *ZorvStatTest::tools_ = nullptr;
RawSession *ZorvStatTest::alice_ = nullptr;
bool ZorvStatTest::started_ = false;
int ZorvStatTest::port_ = 0;

// Each average column is eight wide, and the blank that ends the text before it in a pattern is
// the first column's leading one. That is why kZeroAvgs starts with three blanks and not four.
const std::string kAvgs = "( +[0-9]+\\.[0-9]{2}){3}";
const std::string kZeroAvgs = "   0.00    0.00    0.00";

// every line of out matches its pattern, in order
void expect_lines(const std::string &out, const std::vector<std::string> &patterns,
                  const std::string &what)
{
    std::vector<std::string> lines = zorvtest::split_lines(out);
    // Checked first so that patterns[i] exists for every line. The ASSERT leaves only this helper,
    // so the caller goes on with its next case.
    ASSERT_EQ(lines.size(), patterns.size()) << what << "\n" << out;
    // regex_match has to cover the whole line, so trailing text fails too. The patterns are
    // regular expressions, hence the escaped star in IDLE\\*.
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
            << what << ": line " << i << "\n" << lines[i] << "\nagainst\n" << patterns[i];
}

// The connector table in both formats, its queue column (12/500 with a
// maximum, the count alone without), the hold and forced-close marks, the
// instance lines and the filters on them.
TEST_F(ZorvStatTest, ConnectorTable)
{
    // Q's used count and averages are left open, as they depend on the sessions and the batch just
    // sent. a's state is left open too, since it keeps trying a port where nobody answers; its
    // queue and zero averages are fixed.
    const std::string q1 = "Q      0 IN   QAP      4    [0-9] BOUND       0 " + kAvgs;
    const std::string a1 = "a      1 OUT  SMPP     1    0 [A-Z]* +12/500 " + kZeroAvgs;
    const std::string b1 = "b      2 OUT  SMPP     1    0 IDLE\\*       0 " + kZeroAvgs;
    const std::string c1 = "c      3 OUT  UCP      1    0 DEAD!       0 " + kZeroAvgs;
    // The names are one letter long and the output is no terminal, so the name column is two wide
    // and NAME is cut to NA.
    const std::string header1 = "NA INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M "
                                "AVG 15M";
    // With --nz only Q is left: a is dropped in spite of its 12 queued messages, so a queue alone
    // doesn't make a row active. With --entry the index counts the rows shown, which gives b 0
    // instead of 2. An unknown connector is reported in the output while the exit status stays 0.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } cases[] = {
        {"format 1", {}, {"Administrator: YES", header1, q1, a1, b1, c1}},
        {"format 2",
         {"--format", "2"},
         {"Administrator: YES",
          "NA TYPE PROTO INST INUSE USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M",
          "Q  IN   QAP      4     [0-9]    [0-9] BOUND       0 " + kAvgs,
          "a  OUT  SMPP     1     0    0 [A-Z]* +12/500 " + kZeroAvgs,
          "b  OUT  SMPP     1     0    0 IDLE\\*       0 " + kZeroAvgs,
          "c  OUT  UCP      1     0    0 DEAD!       0 " + kZeroAvgs}},
        {"active rows only", {"--nz"}, {"Administrator: YES", header1, q1}},
        {"one connector", {"--entry", "b"},
         {"Administrator: YES", header1,
          "b      0 OUT  SMPP     1    0 IDLE\\*       0 " + kZeroAvgs}},
        {"an unknown connector", {"--entry", "nosuch"},
         {"Administrator: YES", "Operation failed, err 5\\."}},
    };
    for (const Case &c : cases) {
        int status = -1;
        std::string out = table(c.args, &status);
        EXPECT_EQ(status, 0) << c.what << "\n" << out;
        expect_lines(out, c.lines, c.what);
    }

    // Instance lines (their number and averages move with the sessions):
    // with --detailed every session's, with --client only alice's under
    // every row, with --nz none that is idle.
    const std::regex alice("Instance: [0-9]+, state: BOUND, IP: 127\\.0\\.0\\.1, username: alice, "
                           "mps: 0\\.00 0\\.00 0\\.00");
    // root's rates are open because zorvstat's session may get the instance that carried the
    // batch, whose averages are still above zero.
    const std::regex root("Instance: [0-9]+, state: BOUND, IP: 127\\.0\\.0\\.1, username: root, "
                          "mps: [0-9]+\\.[0-9]{2} [0-9]+\\.[0-9]{2} [0-9]+\\.[0-9]{2}");
    // Matches connector rows only: the header starts with N and the instance lines with I.
    const std::regex row("[Qabc] +[0-3] .*");
    auto lines_of = [](const std::string &out, const std::regex &re) {
        std::vector<std::string> m;
        for (const std::string &l : zorvtest::split_lines(out))
            if (std::regex_match(l, re))
                m.push_back(l);
        return m;
    };
    // Two sessions are bound to Q at this point, alice's and the one zorvstat opened to ask.
    std::string out = table({"-x"});
    EXPECT_EQ(lines_of(out, alice).size(), 1u) << out;
    EXPECT_EQ(lines_of(out, root).size(), 1u) << out;
    EXPECT_EQ(lines_of(out, row).size(), 4u) << out;
    // The filter hides root's line but no connector, so the rows of a, b and c stay although none
    // of their instances match.
    out = table({"--client", "alice"});
    EXPECT_EQ(lines_of(out, alice).size(), 1u) << out;
    EXPECT_EQ(lines_of(out, std::regex("Instance: .*")).size(), 1u) << out;
    EXPECT_EQ(lines_of(out, row).size(), 4u) << out;
    // No count is expected for root's line here, since whether its instance is idle depends on
    // where the session landed.
    out = table({"--nz", "-x"});
    EXPECT_EQ(lines_of(out, alice).size(), 0u) << out;
    EXPECT_EQ(lines_of(out, std::regex(".*mps: 0\\.00 0\\.00 0\\.00")).size(), 0u) << out;
    EXPECT_EQ(lines_of(out, std::regex("No instances")).size(), 0u) << out;
    EXPECT_EQ(lines_of(out, row).size(), 1u) << out;
}

// The other tables: database profiles (an unknown one named), plugins,
// groups with their weights, the cluster; a wrong format value.
TEST_F(ZorvStatTest, OtherTables)
{
    // Outputs are compared as exact text, blanks included. Weights appear for the LB group only.
    // With --corvane ahead of --groups the groups table is expected. A profile that isn't found
    // still exits with 0, a wrong option value with 1.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"unknown database profile", {"--db", "--entry", "nosuch"}, 0,
         "Administrator: YES\nDatabase profile `nosuch' not found\n"},
        {"groups", {"--groups"}, 0,
         "NAME  TYPE      CONNECTOR(s)\nLBG   LB        a:2, b:1\nFO    FAILOVER  a, c\n"},
        {"the first table option wins", {"--corvane", "--groups"}, 0,
         "NAME  TYPE      CONNECTOR(s)\nLBG   LB        a:2, b:1\nFO    FAILOVER  a, c\n"},
        {"plugins", {"--plugin"}, 0, "NAME  INST QSIZE  AVG 1M  AVG 5M AVG 15M\n"},
        {"cluster", {"--corvane"}, 0, "Corvane is not configured on this node.\n"},
        {"wrong format", {"--format", "3"}, 1, "The --format option value must be 1 or 2.\n"},
    };
    for (const Case &c : cases) {
        int status = -1;
        std::string out = table(c.args, &status);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
    }
}

// On a terminal the name column is its width less 66, between 14 and 30;
// --wide keeps the longest name plus one.
TEST_F(ZorvStatTest, NameWidthFollowsTheTerminal)
{
    if (zorvtest::run_command("command -v tmux").empty())
        GTEST_SKIP() << "tmux not installed";
    TempDir t;
    struct Case {
        int columns;
        const char *option;
        // Expected widths: 100 - 66 = 34 is cut to 30, 70 - 66 = 4 is raised to 14, and --wide
        // gives 1 + 1 = 2 for the one-letter names whatever the terminal.
        int width;
    } cases[] = {{100, "", 30}, {70, "", 14}, {100, "--wide", 2}};
    int n = 0;
    for (const Case &c : cases) {
        // a server of its own each time: a server being killed may still
        // answer on its socket
        const std::string tmux =
            "tmux -S " + zorvtest::shell_quote(t.file("sock" + std::to_string(n++))) + " ";
        // The sleep keeps the pane alive after zorvstat has ended; without it the session would
        // close and there would be no screen to capture.
        std::string cmd = "env -u ZORVLOGDIR ZORVDIR=" + zorvtest::shell_quote(tools_->path()) +
                          " " ZORV_BINARY_DIR "/zorvstat " + c.option + "; sleep 60";
        // cmd is quoted as a whole for the outer shell, on top of the quoting of the path inside
        // it, because tmux hands it to a second shell.
        zorvtest::run_command(tmux + "new-session -d -s stat -x " + std::to_string(c.columns) +
                              " -y 30 " + zorvtest::shell_quote(cmd));
        std::string screen;
        bool done = zorvtest::eventually(
            [&] {
                // -J joins wrapped lines again: at 70 columns a row takes 14 + 65 = 79 characters
                // and would otherwise be split. DEAD! stands in c's row, the last one, so the rows
                // checked below are on the screen by then.
                screen = zorvtest::run_command(tmux + "capture-pane -p -J -t stat");
                return screen.find("DEAD!") != std::string::npos;
            },
            30s);
        // Done before the ASSERT, which would leave the function and the server running.
        zorvtest::run_command(tmux + "kill-server 2>/dev/null");
        ASSERT_TRUE(done) << c.columns << "\n" << screen;
        std::string name = "NAME";
        // resize() cuts as well as pads: width 2 gives "NA", width 14 gives NAME and ten blanks.
        name.resize((size_t)c.width, ' ');
        std::string header = name + " INDEX TYPE";
        EXPECT_NE(screen.find("\n" + header), std::string::npos) << c.columns << "\n" << screen;
        // After the name come one separating blank and the index, right-aligned in five places.
        std::string row = "b" + std::string((size_t)c.width - 1, ' ') + "     2 OUT  SMPP";
        EXPECT_NE(screen.find("\n" + row), std::string::npos) << c.columns << "\n" << screen;
    }
}

// The tables' walks over replies a daemon fixture cannot be made to give
// (states without a name, instance details, database connections, plugin
// threads, cluster peers, a lost reply), from a scripted server.
TEST(ZorvStatScripted, TablesOfScriptedReplies)
{
    // Replies are flat lists of tag:value in which order carries the structure: 059 or 100 opens a
    // row, 091 an instance or group member within it, and later fields belong to whichever was
    // opened last. So 088 is a connector's average before 091 and an instance's after it. 091:0
    // prints as instance 1 for connectors but as 0 for databases and plugins.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        // The reply's number, which is the request's plus 100: a reply of 106 answers request 6.
        int op;
        // In the connector states 083:25 is 16 + 9 and prints as 9*, a state without a name shown
        // by its number, and 083:4104 is 4096 + 8 and prints as BOUND!. Fields that are absent,
        // such as carol's address and rates, leave their part of the line out.
        std::vector<std::string> reply; // {"-"}: the server hangs up
        // Delays are whole units, rounded down: 200000 s is 2 days, 7300 s is 2 hours and 121 s is
        // 2 minutes, while 120 s is still shown in seconds. A peer without 225 shows never.
        std::string out;
    } cases[] = {
        {"connector rows and instance lines", {"-x"}, 106,
         {"059:X", "087:1", "084:8", "085:2", "175:1", "120:2", "083:25", "086:3", "088:1.50",
          "089:0.50", "090:0.25", "091:0", "083:8", "123:3", "034:10.0.0.1", "022:bob", "190:Y",
          "088:1.00", "089:0.00", "090:0.00", "091:1", "083:4104", "022:carol", "059:Z", "087:2",
          "084:4", "085:0", "083:4"},
         "Administrator: NO\n"
         "NA INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
         "X      0 IN   SMPP     2    2 9*          3    1.50    0.50    0.25\n"
         "Instance: 1, state: BOUND, MODE: TRX, IP: 10.0.0.1, username: bob, proxy: Y, mps: "
         "1.00 0.00 0.00\n"
         "Instance: 2, state: BOUND!, username: carol\n"
         "Z      1 OUT  UCP      0    0 DEAD        0 \n"
         "No instances\n"},
        {"inactive rows and lines left out", {"-x", "--nz"}, 106,
         {"059:X", "087:1", "084:8", "085:2", "088:1.50", "089:0.50", "090:0.25", "091:0",
          "083:8", "088:1.00", "091:1", "083:8", "088:0.00", "059:Z", "087:2", "088:0.00"},
         "Administrator: NO\n"
         "NA INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
         // no STATE: the column is left out with its blank
         "X      0 IN   SMPP     2    0      0    1.50    0.50    0.25\n"
         "Instance: 1, state: BOUND, mps: 1.00  \n"},
        {"lost reply: header only", {}, 106, {"-"},
         "Administrator: NO\n"
         "N INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"},
        {"database profiles", {"--db", "-x"}, 131,
         {"100:main", "087:mysql", "125:zorvdb", "085:2", "083:1", "091:0", "083:1", "091:1",
          "083:7", "100:spare", "087:pgsql", "125:x", "085:0"},
         "Administrator: NO\n"
         "NAME   INDEX TYPE       DBNAME   INST STATE\n"
         "main       0 mysql      zorvdb      2 BOUND  \n"
         "Instance: 0, state: BOUND\n"
         "Instance: 1, state: 7\n"
         "spare      1 pgsql      x           0        \n"
         "No instances\n"},
        {"plugins and their threads", {"--plugin", "-x"}, 136,
         {"100:hlr", "085:2", "086:5", "088:0.10", "089:0.20", "090:0.30", "091:0", "083:1",
          "082:IN1", "091:1", "100:longername", "085:1", "086:0"},
         "NAME        INST QSIZE  AVG 1M  AVG 5M AVG 15M\n"
         "hlr            2     5    0.10    0.20    0.30\n"
         " Instance 0, client IN1\n"
         " Instance 1\n"
         "longername     1     0 \n"},
        {"groups", {"--groups"}, 137,
         {"100:G1", "087:0", "091:0", "082:a", "032:2", "091:1", "082:b", "032:1", "100:G2",
          "087:1", "091:0", "082:c", "100:G3", "087:5"},
         "NAME  TYPE      CONNECTOR(s)\nG1    LB        a:2, b:1\nG2    FAILOVER  c\n"
         "G3              \n"},
        {"cluster peers", {"--corvane"}, 138,
         {"224:http://me:1", "001:3", "085:6", "001:5", "224:http://peer5:1", "083:ACTIVE",
          "225:200000", "123:RSA/AES", "001:7", "224:http://p7:1", "083:PROSPECT", "123:-",
          "001:9", "224:http://p9:1", "083:ACTIVE", "225:7300", "123:RSA/-", "001:11",
          "224:http://p11:1", "083:ARNOLD", "225:121", "123:-", "001:13", "224:http://p13:1",
          "083:ACTIVE", "225:1", "123:-", "001:15", "224:http://p15:1", "083:ACTIVE",
          "225:120", "123:-", "040:0"},
         "Corvane running for node 3 on http://me:1 with 6 peers.\n"
         "ID    URL             STATE        CRYPTO   DELAY\n"
         "5     http://peer5:1  ACTIVE       RSA/AES  2 days\n"
         "7     http://p7:1     PROSPECT     -        never\n"
         "9     http://p9:1     ACTIVE       RSA/-    2 hours\n"
         "11    http://p11:1    ARNOLD       -        2 minutes\n"
         "13    http://p13:1    ACTIVE       -        1 second\n"
         "15    http://p15:1    ACTIVE       -        120 seconds\n"},
        {"cluster of one", {"--corvane"}, 138, {"224:http://me:1", "001:3", "085:1", "040:0"},
         "Corvane running for node 3 on http://me:1 with 1 peer.\n"
         "ID    URL          STATE        CRYPTO   DELAY\n"},
        {"no cluster", {"--corvane"}, 138, {"040:0"}, "Corvane is not configured on this node.\n"},
    };
    for (const Case &c : cases) {
        // One scripted reply for each request, in order: logon, table, logoff. The requests are 1,
        // c.op - 100 and 3.
        std::vector<std::string> script = {FakeQapServer::frame(101, {"040:0"})};
        script.push_back(c.reply == std::vector<std::string>{"-"}
                             ? std::string()
                             : FakeQapServer::frame(c.op, c.reply));
        script.push_back(FakeQapServer::frame(103, {"040:0"}));
        // Each case gets a server and a client.cfg of its own, as the script fits one session and
        // the port differs.
        FakeQapServer server(script);
        TempDir d;
        ASSERT_TRUE(zorvtest::write_file(d.file("client.cfg"),
                                         "HOST=127.0.0.1\nPORT=" + std::to_string(server.port()) +
                                             "\nUSERNAME=u\nPASSWORD=p\n"));
        zorvtest::ToolRun r = run_tool(d.path(), "zorvstat", c.args);
        // Holds for the lost reply too: zorvstat prints the bare header and still exits with 0.
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
        EXPECT_EQ(r.out, c.out) << c.what;
        std::vector<zorvtest::QapFrame> got = server.received();
        // Only two requests are required, since after a hang-up the logoff may never arrive. The
        // ASSERT guards the access to got[1], the table request.
        ASSERT_GE(got.size(), 2u) << c.what;
        EXPECT_EQ(got[1].op, c.op - 100) << c.what;
    }
}

} // namespace
