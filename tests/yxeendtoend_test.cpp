// The external-program connector of the built daemon: OUTGOING YXE
// connectors whose programs are small shell scripts written by the test.
// Messages are submitted by a management client (user alice, asking for
// a report) and routed by destination to the connectors; the report that
// comes back to alice tells how each message ended, and the scripts leave
// behind what they read and how often they ran.
//
// A daemon of its own shows the helper's life: a refresh that changes a
// connector's program, the helper reaped by the shut-down, a helper that
// ends once its daemon is killed with SIGKILL, and a foreign process that
// finds the helper's socket and is turned away.
// zorv-real: yxe
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gateway.h"
#include "io.h"
#include "logtest.h"
#include "qap.h"
#include "qapio.h"
#include "qapsession.h"
#include "testutil.h"
#include "yxe.h"

using namespace std::chrono_literals;
using zorvtest::count_matching;
using zorvtest::eventually;
using zorvtest::Gateway;

namespace {

const std::string kZorvd = ZORV_BINARY_DIR "/zorvd";

int test_key(int n)
{
    return 0x5f000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

// ---- a management session --------------------------------------------------------------------

using Frame = zorvtest::QapFrame;
using Options = zorvtest::QapOptions;
using Session = zorvtest::QapSession;

std::unique_ptr<Session> logged_in(int port)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        auto s = std::make_unique<Session>();
        if (s->open(port) && s->logon("alice", "a-secret"))
            return s;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

// Submissions and their reports: reports are taken as they come and kept
// by the id of the message they report on.
class Client {
public:
    explicit Client(int port) : s_(logged_in(port)) {}
    bool ok() const { return s_ != nullptr; }
    // the message's id, "" when refused
    std::string submit(const std::string &dest, const std::string &text)
    {
        Frame r = s_->call(QAP_OP_SENDMESSAGE, {{QAP_OPTION_SOURCEADDR, "4711"},
                                                {QAP_OPTION_DESTADDR, dest},
                                                {QAP_OPTION_MESSAGE, text},
                                                {QAP_OPTION_DLR, "1"}});
        return r.get(QAP_OPTION_RETCODE) == "0" ? r.get(QAP_OPTION_ID) : "";
    }
    // the report on id, op -1 when none came within limit
    Frame report(const std::string &id, std::chrono::seconds limit)
    {
        eventually([&] {
            if (reports_.count(id))
                return true;
            Frame f = s_->call(QAP_OP_GETFIRSTMESSAGE, {});
            if (!f.has(QAP_OPTION_ID))
                return false;
            s_->call(QAP_OP_CONFIRMMESSAGE,
                     {{QAP_OPTION_ID, f.get(QAP_OPTION_ID)}, {QAP_OPTION_RETCODE, "0"}});
            reports_[f.get(QAP_OPTION_ORIGID)] = f;
            return reports_.count(id) > 0;
        }, limit);
        return reports_.count(id) ? reports_[id] : Frame{};
    }

private:
    std::unique_ptr<Session> s_;
    std::map<std::string, Frame> reports_;
};

// ---- the programs ---------------------------------------------------------------------------

// Each script counts its runs in "<its path>.runs"; most keep what they
// read in "<its path>.in".
const char kCount[] = "echo run >> \"$0.runs\"\nn=$(wc -l < \"$0.runs\")\n";

struct Program {
    const char *connector;
    const char *dest;
    const char *script; // nullptr: the program does not exist
};

const Program kPrograms[] = {
    {"OK", "4900", "cat > \"$0.in\"\nprintf 'fine %s' \"$(wc -c < \"$0.in\")\"\nexit 0\n"},
    {"EIGHT", "4908", "cat > \"$0.in\"\nprintf 'no such subscriber'\nexit 8\n"},
    {"THREE", "4903", "cat > \"$0.in\"\n[ \"$n\" -lt 2 ] && exit 3\nexit 0\n"},
    {"TERM", "4915", "cat > \"$0.in\"\n[ \"$n\" -lt 2 ] && kill -TERM $$\nexit 0\n"},
    {"MISSING", "4927", nullptr},
    // leaves a process behind that holds its output open for a while
    {"BACKGROUND", "4920", "cat > /dev/null\n(sleep 30) &\nprintf 'left'\nexit 0\n"},
    // 1.5 MiB before its input is even looked at
    {"BIG", "4950", "head -c 200000 /dev/zero | tr '\\0' x\nexit 0\n"},
    // 1.5 MiB: more than the instance takes
    {"HUGE", "4951", "head -c 1572864 /dev/zero | tr '\\0' x\nexit 0\n"},
    // one instance, so that every message meets the same worker
    {"IDLE", "4960", "cat > /dev/null\nexit 0\n"},
    {"HANG", "4930", "[ \"$n\" -lt 2 ] && exec sleep 120\ncat > /dev/null\nexit 0\n"},
};

std::string path_of(const Gateway &gw, const Program &p)
{
    return gw.dir().file(std::string(p.connector) + ".sh");
}

int runs_of(const Gateway &gw, const Program &p)
{
    return count_matching(zorvtest::read_file(path_of(gw, p) + ".runs"), "run");
}

const char *const kUsers = "alice a-secret\n";

std::string qap_connector(int port)
{
    return "CONNECTOR A <\nPROTOCOL=QAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
           "\nUSERS=users\nINSTANCES=4\nROUTING=routes\n>\n";
}

std::string yxe_connector(const std::string &name, const std::string &address,
                          const std::string &extra = "")
{
    // the program's output is the report's text unless extra says otherwise
    // and there are two instances
    std::string response = extra.find("USE_RESPONSE") == std::string::npos ? "USE_RESPONSE=1\n" : "";
    std::string instances = extra.find("INSTANCES") == std::string::npos ? "INSTANCES=2\n" : "";
    return "CONNECTOR " + name + " <\nPROTOCOL=YXE\nTYPE=OUTGOING\nADDRESS=" + address +
           "\nRETRYTIME=1\n" + instances + response + extra + ">\n";
}

bool write_script(const std::string &path, const std::string &body)
{
    return zorvtest::write_file(path, "#!/bin/sh\n" + std::string(kCount) + body) &&
           chmod(path.c_str(), 0755) == 0;
}

// ---- the processes of a daemon ----------------------------------------------------------------

std::string proc_file(pid_t pid, const char *name)
{
    return zorvtest::read_file("/proc/" + std::to_string(pid) + "/" + name);
}

pid_t parent_of(pid_t pid)
{
    std::string stat = proc_file(pid, "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    char state = 0;
    int ppid = -1;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z')
        return -1;
    return ppid;
}

// a live (not zombie) process
bool alive(pid_t pid)
{
    return parent_of(pid) >= 0;
}

// the children of pid whose title starts with title
std::vector<pid_t> children_titled(pid_t pid, const std::string &title)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        pid_t p = atoi(e->d_name);
        if (p > 0 && parent_of(p) == pid && proc_file(p, "cmdline").rfind(title, 0) == 0)
            out.push_back(p);
    }
    closedir(d);
    return out;
}

// ---- the shared daemon -------------------------------------------------------------------------

class YxeEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        port_ = zorvtest::free_tcp_port();
        std::string connectors = qap_connector(port_);
        std::string routes;
        for (const Program &p : kPrograms) {
            // the report of a message cannot carry a MiB of text
            const std::string name = p.connector;
            std::string extra = !p.script        ? "MAXTRIES=2\n"
                                : name == "HUGE" ? "USE_RESPONSE=0\n"
                                : name == "IDLE" ? "INSTANCES=1\n"
                                                 : "";
            connectors += yxe_connector(p.connector, std::string(p.connector) + ".sh", extra);
            routes += std::string("%") + p.dest + " " + p.connector + "\n";
        }
        gw_ = new Gateway(test_key(1), connectors, std::string(kUsers));
        ASSERT_TRUE(zorvtest::write_file(gw_->dir().file("routes"), routes));
        for (const Program &p : kPrograms) {
            if (p.script) {
                ASSERT_TRUE(write_script(path_of(*gw_, p), p.script));
            }
        }
        ASSERT_TRUE(gw_->start()) << gw_->output() << gw_->log("general");
        client_ = new Client(port_);
        ASSERT_TRUE(client_->ok()) << gw_->log("debug");
    }
    static void TearDownTestSuite()
    {
        delete client_;
        client_ = nullptr;
        if (gw_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
            delete gw_;
            gw_ = nullptr;
        }
    }
    void SetUp() override
    {
        if (!gw_ || !client_ || !client_->ok())
            GTEST_SKIP() << "the shared daemon did not start";
    }
    static const Program &program(const std::string &connector)
    {
        for (const Program &p : kPrograms)
            if (connector == p.connector)
                return p;
        abort();
    }

    static int port_;
    static Gateway *gw_;
    static Client *client_;
};

int YxeEndToEnd::port_ = 0;
Gateway *YxeEndToEnd::gw_ = nullptr;
Client *YxeEndToEnd::client_ = nullptr;

// lines of text that hold every one of the pieces
int lines_with(const std::string &text, const std::vector<std::string> &pieces)
{
    int n = 0;
    for (const std::string &l : zorvtest::split_lines(text)) {
        bool all = true;
        for (const std::string &p : pieces)
            all = all && l.find(p) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

// How each exit of the program settles the message: 0 delivers it, with the
// program's output as the report's text (USE_RESPONSE); 8 refuses it for
// good after one run; 3 has it retried, and the second run delivers it; a
// program ended by SIGTERM counts as 127, which marks the instance failing
// and retries the message; a program that does not exist is 127 too (here
// until MAXTRIES gives up); a program that leaves a background process
// holding its output open is settled by its own exit, with what it wrote,
// after the worker has waited a while for more. The messages of all cases
// are under way at once.
TEST_F(YxeEndToEnd, ExitStatusSettlesTheMessage)
{
    struct Case {
        const char *connector;
        int status;          // of the report
        int runs;            // of the program, in the end
        const char *text;    // of the report ("" none)
        const char *event;   // in the connector's event log
        const char *debug;   // in the instance's lines of the general log
    };
    const Case cases[] = {
        {"OK", QAP_STATUS_DELIVERED, 1, "fine ", "SEND OK (info=\"0 fine ", "exitstatus=0"},
        {"EIGHT", QAP_STATUS_FAILED, 1, "no such subscriber",
         "SEND ERR (info=\"8 no such subscriber\")", "exitstatus=8"},
        {"THREE", QAP_STATUS_DELIVERED, 2, "", "SEND ERR (info=\"3\")", "exitstatus=3"},
        {"TERM", QAP_STATUS_DELIVERED, 2, "", "SEND ERR (info=\"127\")", "rc 127"},
        {"MISSING", QAP_STATUS_FAILED, 0, "", "SEND ERR (info=\"127\")", "exitstatus=127"},
        {"BACKGROUND", QAP_STATUS_DELIVERED, 1, "left", "SEND OK (info=\"0 left\")", "exitstatus=0"},
    };
    std::map<std::string, std::string> ids;
    for (const Case &c : cases) {
        ids[c.connector] = client_->submit(program(c.connector).dest, "hello " + std::string(c.connector));
        ASSERT_NE(ids[c.connector], "") << c.connector;
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.connector);
        const std::string events = "connector." + std::string(c.connector);
        Frame r = client_->report(ids[c.connector], 60s);
        ASSERT_NE(r.op, -1) << gw_->log(events);
        EXPECT_EQ(r.get(QAP_OPTION_STATUS), std::to_string(c.status));
        if (*c.text) {
            EXPECT_EQ(r.get(QAP_OPTION_REASONTEXT).rfind(c.text, 0), 0u) << r.get(QAP_OPTION_REASONTEXT);
        }
        EXPECT_EQ(runs_of(*gw_, program(c.connector)), c.runs);
        // the log lines are written on their own thread and may follow the
        // report out on a loaded machine
        EXPECT_TRUE(eventually([&] { return count_matching(gw_->log(events), c.event) >= 1; }, 30s))
            << gw_->log(events);
        EXPECT_TRUE(eventually(
            [&] {
                return lines_with(gw_->log("debug"), {"(" + std::string(c.connector) + ",", c.debug}) >= 1;
            },
            30s))
            << gw_->log("debug");
    }
    // the program read the message: its addresses and text, a line each
    std::string in = zorvtest::read_file(path_of(*gw_, program("OK")) + ".in");
    EXPECT_NE(in.find("\t4900\n"), std::string::npos) << in;
    EXPECT_NE(in.find("\t4711\n"), std::string::npos) << in;
    EXPECT_EQ(client_->report(ids["OK"], 1s).get(QAP_OPTION_REASONTEXT), "fine " + std::to_string(in.size()));
    // the instance that ran the program killed by SIGTERM was marked failing
    EXPECT_GE(lines_with(gw_->log("debug"), {"connector_handle_failed: (TERM,", "rc 127"}), 1);
    EXPECT_GE(lines_with(gw_->log("debug"), {"yxe_update_retries: (TERM,", "status 127"}), 1);
}

// Programs that write more than a pipe holds before they read anything are
// not stuck on their full pipe: the worker drains the output while they
// run. The report carries the output as its text; of 1.5 MiB the instance
// keeps the first MiB (the rest is read and dropped).
TEST_F(YxeEndToEnd, LargeOutputIsDrainedAndCarried)
{
    std::string id = client_->submit(program("BIG").dest, "big");
    std::string huge = client_->submit(program("HUGE").dest, "huge");
    ASSERT_NE(id, "");
    ASSERT_NE(huge, "");
    Frame r = client_->report(id, 60s);
    ASSERT_NE(r.op, -1) << gw_->log("connector.BIG").substr(0, 2000);
    EXPECT_EQ(r.get(QAP_OPTION_STATUS), std::to_string(QAP_STATUS_DELIVERED));
    EXPECT_EQ(r.get(QAP_OPTION_REASONTEXT), std::string(200000, 'x'));
    Frame h = client_->report(huge, 60s);
    ASSERT_NE(h.op, -1) << gw_->log("connector.HUGE").substr(0, 2000);
    EXPECT_EQ(h.get(QAP_OPTION_STATUS), std::to_string(QAP_STATUS_DELIVERED));
    std::string debug = gw_->log("debug");
    EXPECT_EQ(lines_with(debug, {"(BIG,", "response buf has 200000 bytes"}), 1);
    EXPECT_EQ(lines_with(debug, {"(HUGE,", "response buf has 1048576 bytes"}), 1);
}

// The PDU log has a line for each message handed to a program: the
// program's path, then each field by its keyword.
TEST_F(YxeEndToEnd, PduLogNamesThePathAndTheFields)
{
    // the text, as the program gets it: in hexadecimal
    static const char kLogged[] = " MESSAGE:6C6F676765642074657874";
    std::string id = client_->submit(program("OK").dest, "logged text");
    ASSERT_NE(id, "");
    ASSERT_NE(client_->report(id, 60s).op, -1);
    const std::string line_start = "Write op:path:" + path_of(*gw_, program("OK")) + " ";
    std::vector<std::string> lines;
    for (const std::string &l : gw_->pdulines("OK"))
        if (l.find(line_start) != std::string::npos && l.find(kLogged) != std::string::npos)
            lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u) << gw_->log("pdu.OK");
    for (const char *field : {" DESTADDR:4900", " SOURCEADDR:4711", " CONNECTOR:A", kLogged})
        EXPECT_NE(lines[0].find(field), std::string::npos) << field << "\n" << lines[0];
}

// A worker ends by itself after 5 s without a command. The instance does
// not send to a worker that has been idle for that long, nor to one that
// is about to give up: it asks the helper for a new worker first, and the
// message goes to that one at the first attempt (never put back, never
// failed by a command lost on a worker that was ending).
TEST_F(YxeEndToEnd, IdleWorkerEndsAndTheNextMessageGetsANewOne)
{
    std::string first = client_->submit(program("IDLE").dest, "before");
    ASSERT_NE(client_->report(first, 60s).op, -1);
    std::vector<pid_t> helpers = children_titled(gw_->pid(), "zorvd - fork helper");
    ASSERT_EQ(helpers.size(), 1u);
    ASSERT_TRUE(eventually([&] { return children_titled(helpers[0], "zorvd - fork worker").empty(); },
                           30s));
    const int runs = runs_of(*gw_, program("IDLE"));
    const int errors = count_matching(gw_->log("connector.IDLE"), "SEND ERR");
    std::string id = client_->submit(program("IDLE").dest, "after");
    Frame r = client_->report(id, 60s);
    ASSERT_NE(r.op, -1) << gw_->log("connector.IDLE");
    EXPECT_EQ(r.get(QAP_OPTION_STATUS), std::to_string(QAP_STATUS_DELIVERED));
    EXPECT_EQ(runs_of(*gw_, program("IDLE")), runs + 1);
    EXPECT_EQ(count_matching(gw_->log("connector.IDLE"), "SEND ERR"), errors);
    std::string debug = gw_->log("debug");
    EXPECT_EQ(lines_with(debug, {"(IDLE,", "forking a new one"}), 1) << debug;
    EXPECT_EQ(lines_with(debug, {"(IDLE,", "wrote cmd FORK, got pid"}), 2) << debug;
    EXPECT_EQ(lines_with(debug, {"(IDLE,", "wrote RUN"}), 0) << debug;
}

// A program that never ends is killed after 30 s; the signal counts as
// 127, the message is retried and the second run delivers it.
TEST_F(YxeEndToEnd, HungProgramIsKilledAfterThirtySeconds)
{
    auto begin = std::chrono::steady_clock::now();
    std::string id = client_->submit(program("HANG").dest, "hang");
    ASSERT_NE(id, "");
    Frame r = client_->report(id, 120s);
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_NE(r.op, -1) << gw_->log("connector.HANG");
    EXPECT_EQ(r.get(QAP_OPTION_STATUS), std::to_string(QAP_STATUS_DELIVERED));
    EXPECT_GE(took, 30s);
    EXPECT_EQ(runs_of(*gw_, program("HANG")), 2);
    std::string general = gw_->log("debug");
    EXPECT_EQ(lines_with(general, {"(HANG,", "still runs after 30 s, killing it"}), 1) << general;
    EXPECT_EQ(lines_with(general, {"(HANG,", "status=9, ifexited=0"}), 1) << general;
}

// ---- the helper's own life ------------------------------------------------------------------

// The inodes of the sockets a process holds open.
std::vector<std::string> socket_inodes(pid_t pid)
{
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        char target[256];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (sscanf(target, "socket:[%lu]", &inode) == 1)
            out.push_back(std::to_string(inode));
    }
    closedir(d);
    return out;
}

// The abstract addresses /proc/net/unix may stand for on the line of one
// of the inodes: the kernel shows the name's zero bytes as '@', so each
// '@' after the first may be either.
std::vector<std::string> abstract_names(const std::vector<std::string> &inodes)
{
    std::vector<std::string> out;
    // a name has 108 bytes (the address's whole path field), and may hold
    // any byte, line feeds too: it is cut by its length, not by lines
    const size_t kName = sizeof(((struct sockaddr_un *)nullptr)->sun_path);
    std::string table = zorvtest::read_file("/proc/net/unix");
    for (const std::string &inode : inodes) {
        std::string key = " " + inode + " @";
        size_t at = table.find(key);
        if (at == std::string::npos || at + key.size() - 1 + kName > table.size())
            continue;
        std::string shown = table.substr(at + key.size() - 1, kName);
        std::vector<size_t> ats;
        for (size_t i = 1; i < shown.size(); i++)
            if (shown[i] == '@')
                ats.push_back(i);
        if (ats.size() > 10)
            continue;
        for (unsigned mask = 0; mask < (1u << ats.size()); mask++) {
            std::string name = shown;
            name[0] = '\0';
            for (size_t b = 0; b < ats.size(); b++)
                if (mask & (1u << b))
                    name[ats[b]] = '\0';
            out.push_back(name);
        }
    }
    return out;
}

// a connection to an abstract name, -1 when none listens there
int connect_abstract(const std::string &name)
{
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, name.data(), name.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// One daemon with one YXE connector:
//  - a process other than the daemon that finds the helper's name in
//    /proc/net/unix and asks it for a worker is closed on without an
//    answer, and no worker is forked for it; the daemon's own instances
//    are still served afterwards;
//  - a refresh that changes the connector's ADDRESS makes the next message
//    run the new program, after exactly one PATH with the new path;
//  - the shut-down stops the helper and reaps it.
TEST(YxeHelper, ForeignPeerRefusedRefreshSwitchesPathShutdownReaps)
{
    zorvtest::register_lists_and_options();
    int port = zorvtest::free_tcp_port();
    auto config = [&](const std::string &program) {
        return qap_connector(port) + yxe_connector("R", program);
    };
    Gateway gw(test_key(2), config("first.sh"), std::string(kUsers));
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "%4900 R\n"));
    ASSERT_TRUE(write_script(gw.dir().file("first.sh"), "cat > /dev/null\nexit 0\n"));
    ASSERT_TRUE(write_script(gw.dir().file("second.sh"), "cat > /dev/null\nexit 0\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");
    // a refresh ends the management sessions: a new one after it
    auto client = std::make_unique<Client>(port);
    ASSERT_TRUE(client->ok());
    auto delivered = [&](const char *text) {
        std::string id = client->submit("4900", text);
        Frame r = client->report(id, 60s);
        return r.get(QAP_OPTION_STATUS) == std::to_string(QAP_STATUS_DELIVERED);
    };
    ASSERT_TRUE(delivered("one")) << gw.log("debug");

    std::vector<pid_t> helpers = children_titled(gw.pid(), "zorvd - fork helper");
    ASSERT_EQ(helpers.size(), 1u);
    const pid_t helper = helpers[0];
    {
        SCOPED_TRACE("a foreign peer");
        std::vector<std::string> names = abstract_names(socket_inodes(helper));
        ASSERT_FALSE(names.empty());
        int fd = -1;
        for (const std::string &n : names)
            if (fd < 0)
                fd = connect_abstract(n);
        ASSERT_GE(fd, 0) << "no candidate name took a connection";
        size_t workers = children_titled(helper, "zorvd - fork worker").size();
        // closed on, maybe before the command is even written: the end of
        // the stream or a reset, and never a pid
        const char fork_cmd = YXE_CMD_FORK;
        send(fd, &fork_cmd, 1, MSG_NOSIGNAL);
        struct pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        char buf[8];
        EXPECT_LE(recv(fd, buf, sizeof buf, 0), 0);
        close(fd);
        EXPECT_EQ(children_titled(helper, "zorvd - fork worker").size(), workers);
    }
    ASSERT_TRUE(delivered("two")) << gw.log("debug");

    {
        SCOPED_TRACE("a refresh");
        ASSERT_TRUE(zorvtest::write_file(
            gw.dir().file("server.cfg"),
            zorvtest::read_file(gw.dir().file("server.cfg")).replace(
                zorvtest::read_file(gw.dir().file("server.cfg")).find("ADDRESS=first.sh"),
                strlen("ADDRESS=first.sh"), "ADDRESS=second.sh")));
        int status = -1;
        std::string out = zorvtest::run_command("env -u ZORVLOGDIR ZORVDIR='" + gw.dir().path() +
                                                    "' " + kZorvd + " --refresh 2>&1",
                                                &status);
        ASSERT_EQ(status, 0) << out;
        client = std::make_unique<Client>(port);
        ASSERT_TRUE(client->ok());
        EXPECT_TRUE(delivered("three")) << gw.log("connector.R");
        const std::string second = gw.dir().file("second.sh");
        EXPECT_EQ(count_matching(zorvtest::read_file(second + ".runs"), "run"), 1);
        EXPECT_EQ(count_matching(gw.log("debug"), "switch cmd to " + second), 1)
            << gw.log("debug");
        EXPECT_EQ(count_matching(gw.log("debug"), "path " + second + " handled by pid"), 1);
    }

    EXPECT_EQ(gw.stop(), 0) << gw.output();
    EXPECT_EQ(count_matching(gw.log("debug"), "yxehelper " + std::to_string(helper) +
                                                    " should now be dead, rc " +
                                                    std::to_string(helper) + " errno 0"),
              1)
        << gw.log("debug");
    EXPECT_FALSE(alive(helper));
}

// A daemon killed with SIGKILL while a program runs leaves nothing behind:
// the helper sees that its daemon is gone and ends, and the worker, whose
// instance went with the daemon, kills the program and ends too.
TEST(YxeHelper, KilledDaemonLeavesNoHelperWorkerOrProgram)
{
    zorvtest::register_lists_and_options();
    int port = zorvtest::free_tcp_port();
    Gateway gw(test_key(3), qap_connector(port) + yxe_connector("S", "sleeper.sh"),
               std::string(kUsers));
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "%4900 S\n"));
    const std::string script = gw.dir().file("sleeper.sh");
    ASSERT_TRUE(write_script(script, "echo $$ > \"$0.pid\"\nexec sleep 120\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");
    Client client(port);
    ASSERT_TRUE(client.ok());
    ASSERT_NE(client.submit("4900", "sleep"), "");
    ASSERT_TRUE(eventually([&] { return atoi(zorvtest::read_file(script + ".pid").c_str()) > 0; }, 30s))
        << gw.log("debug");
    const pid_t program = atoi(zorvtest::read_file(script + ".pid").c_str());
    std::vector<pid_t> helpers = children_titled(gw.pid(), "zorvd - fork helper");
    ASSERT_EQ(helpers.size(), 1u);
    std::vector<pid_t> workers = children_titled(helpers[0], "zorvd - fork worker");
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_TRUE(alive(program));

    ASSERT_EQ(kill(gw.pid(), SIGKILL), 0);
    for (pid_t p : {helpers[0], workers[0], program})
        EXPECT_TRUE(eventually([&] { return !alive(p); }, 20s)) << p;
}

} // namespace
