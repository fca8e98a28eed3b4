// The README's quick start, run the way a new user runs it: every command
// of its "sh" blocks, in order, from the top of a checkout, so that the
// README cannot drift from the scripts and the daemon.
//
// The checkout is a small copy under a temporary directory: scripts/run
// and etc/server.cfg as they are, the daemon and the management tools of
// this build in place of those in build/release, and stand-ins for the
// package installation and the build (both done already by whatever built
// this test). The sample's management port is replaced by a free one, in
// the copy of the sample and in the commands; the control segment's key
// comes from the environment (ZORV_SHMKEY), so that the daemon meets no
// other on the machine.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "testutil.h"

namespace {

using zorvtest::TempDir;

const std::string kSource = ZORV_SOURCE_DIR;
const std::string kZorvd = ZORV_BINARY_DIR "/zorvd";
const std::string kSamplePort = "7810";
// the tools the quick start runs against the daemon
const char *const kTools[] = {"zorvstat", "zorvsend", "zorvclient"};

int test_key()
{
    return 0x5e000000 | ((getpid() & 0xffff) << 8);
}

void remove_segment(int key)
{
    int id = shmget((key_t)key, 0, 0);
    if (id != -1)
        shmctl(id, IPC_RMID, nullptr);
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// The lines of the "sh" code blocks of the section "## Quick start", in
// order, without blank and comment lines.
std::vector<std::string> quickstart_commands(const std::string &readme)
{
    std::vector<std::string> commands;
    size_t start = readme.find("\n## Quick start\n");
    if (start == std::string::npos)
        return commands;
    size_t end = readme.find("\n## ", start + 1);
    bool in_block = false;
    for (std::string line : lines_of(readme.substr(start, end - start))) {
        line.erase(0, line.find_first_not_of(' '));
        if (!in_block) {
            in_block = line == "```sh";
            continue;
        }
        if (line.rfind("```", 0) == 0) {
            in_block = false;
            continue;
        }
        if (!line.empty() && line[0] != '#')
            commands.push_back(line);
    }
    return commands;
}

// Whether something listens on the loopback port, from the kernel's table
// (a probe connection would be a session in the connector's log).
bool listening(int port)
{
    char want[16];
    snprintf(want, sizeof want, ":%04X", port);
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        for (const std::string &line : lines_of(zorvtest::read_file(table))) {
            // "sl local_address rem_address st ...": state 0A is LISTEN
            std::vector<std::string> cols;
            size_t pos = 0;
            while ((pos = line.find_first_not_of(' ', pos)) != std::string::npos) {
                size_t e = line.find(' ', pos);
                cols.push_back(line.substr(pos, e == std::string::npos ? e : e - pos));
                pos = e;
            }
            if (cols.size() > 3 && cols[3] == "0A" && cols[1].size() > 5 &&
                cols[1].compare(cols[1].size() - 5, 5, want) == 0)
                return true;
        }
    }
    return false;
}

bool make_executable(const std::string &path, const std::string &text)
{
    return zorvtest::write_file(path, text) && chmod(path.c_str(), 0755) == 0;
}

// A checkout as far as the quick start needs one.
class Checkout {
public:
    Checkout() : key_(test_key())
    {
        port_ = zorvtest::free_tcp_port();
        for (const char *d : {"scripts", "etc", "bin", "build", "build/release"})
            EXPECT_EQ(mkdir(root_.file(d).c_str(), 0755), 0) << d;
        EXPECT_TRUE(make_executable(root_.file("scripts/run"),
                                    zorvtest::read_file(kSource + "/scripts/run")));
        // the packages and the build are there already: this test was built
        // (the stand-in notes what it was asked to install)
        EXPECT_TRUE(make_executable(root_.file("scripts/install-deps"),
                                    "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/../install-deps.args\"\n"
                                    "exit 0\n"));
        EXPECT_TRUE(make_executable(root_.file("bin/cmake"), "#!/bin/sh\nexit 0\n"));
        EXPECT_EQ(symlink(kZorvd.c_str(), root_.file("build/release/zorvd").c_str()), 0);
        for (const char *tool : kTools) {
            const std::string built = std::string(ZORV_BINARY_DIR "/") + tool;
            const std::string placed = root_.file(std::string("build/release/") + tool);
            EXPECT_EQ(symlink(built.c_str(), placed.c_str()), 0) << tool;
        }
        std::string sample = zorvtest::read_file(kSource + "/etc/server.cfg");
        EXPECT_NE(sample.find(":" + kSamplePort + "\n"), std::string::npos)
            << "the sample's management port";
        EXPECT_TRUE(zorvtest::write_file(root_.file("etc/server.cfg"),
                                         replace_all(sample, kSamplePort, port())));
        remove_segment(key_);
    }
    ~Checkout() { remove_segment(key_); }

    std::string path() const { return root_.path(); }
    std::string file(const std::string &name) const { return root_.file(name); }
    std::string port() const { return std::to_string(port_); }
    int port_number() const { return port_; }
    int key() const { return key_; }

    // The environment of a user's shell in the checkout: no ZORVDIR, the
    // test's segment key, the stand-in cmake first on PATH.
    std::vector<std::string> env() const
    {
        const char *path = getenv("PATH");
        return {"env",
                "-u",
                "ZORVDIR",
                "-u",
                "ZORVLOGDIR",
                "ZORV_SHMKEY=" + std::to_string(key_),
                "PATH=" + root_.file("bin") + ":" + (path ? path : "/usr/bin:/bin")};
    }

    // Runs one command line with sh in the checkout: its exit status and
    // its standard output and error.
    int run(const std::string &command, std::string *out) const
    {
        const std::string script = root_.file("step.sh");
        zorvtest::write_file(script, command + "\n");
        std::string line = "cd '" + root_.path() + "' &&";
        for (const auto &e : env())
            line += " '" + e + "'";
        line += " timeout 120 sh '" + script + "' 2>&1";
        int status = -1;
        *out = zorvtest::run_command(line, &status);
        return status;
    }

private:
    TempDir root_;
    int key_;
    int port_ = 0;
};

// What the quick start promises at each of its steps, by a word of the
// command: the step must be there and show this.
struct Promise {
    const char *command; // a text of the command line
    const char *shows;   // a pattern found in its output; $id: the id zorvsend printed
    bool seen = false;

    bool kept_by(const std::string &out, const std::string &id) const
    {
        return std::regex_search(out, std::regex(replace_all(shows, "$id", id)));
    }
};

bool runs_tool(const std::string &command)
{
    for (const char *tool : kTools)
        if (command.find(std::string("build/release/") + tool) != std::string::npos)
            return true;
    return false;
}

// Every command of the quick start runs, in order, and exits 0: the daemon
// starts from scripts/run (which installs the packages the daemon needs,
// not the tests' peers, and names the daemon's process id, its logs,
// its spool and how to stop it), its log shows it started, the management
// connector enabled by the README's edit takes zorvstat's log-on with the
// account of client.cfg and lists itself, a message zorvsend submits gets
// an id and is held, without a route, among the orphans zorvclient lists,
// and --stop ends the daemon with exit status 0.
TEST(QuickStart, ReadmeCommandsRunInOrder)
{
    const std::vector<std::string> commands =
        quickstart_commands(zorvtest::read_file(kSource + "/README.md"));
    ASSERT_GE(commands.size(), 3u) << "no quick start in README.md";
    EXPECT_EQ(commands.front(), "scripts/run");

    Checkout co;
    Promise promises[] = {
        {"tail build/run/log/general", "CRITICAL zorvd started"},
        {"--refresh", "Server refreshed\\.\n"},
        // mgmt's two instances, one of them zorvstat's own session
        {"zorvstat", "\nmgmt +0 IN +QAP +2 +1 BOUND +0 "},
        {"log/connector.mgmt", "CONNECT OK"},
        // the id and nothing else
        {"zorvsend 4711 'Hello from Zorv'", "^[0-9]+\n$"},
        // that id, held for alice with its text ("Hello from Zorv" in hex)
        {"echo orphans |",
         "\nDisplayed entries: 1 out of 1\nID:$id DESTADDR:4711 "
         "MESSAGE:48656C6C6F2066726F6D205A6F7276 USERNAME:alice "},
        {"--stop", "Server stopped\\.\n"},
    };
    std::string id; // the message id zorvsend printed
    zorvtest::ChildProcess daemon;
    pid_t daemon_pid = -1;
    for (const std::string &given : commands) {
        SCOPED_TRACE(given);
        const std::string command = replace_all(given, kSamplePort, co.port());
        if (command == "scripts/run") {
            // the first terminal: runs in the foreground until stopped
            auto argv = co.env();
            argv.push_back(co.file("scripts/run"));
            ASSERT_TRUE(daemon.start(argv, co.file("run.out")));
            daemon_pid = daemon.pid();
            ASSERT_TRUE(zorvtest::eventually(
                [&] {
                    return zorvtest::read_file(co.file("build/run/log/general"))
                               .find("zorvd started") != std::string::npos ||
                           !daemon.running();
                },
                std::chrono::seconds(60)));
            ASSERT_TRUE(daemon.running()) << daemon.output();
            continue;
        }
        // a user reads the answer of the refresh before logging on; the
        // test waits for the listener instead
        if (runs_tool(command)) {
            EXPECT_TRUE(zorvtest::eventually([&] { return listening(co.port_number()); },
                                             std::chrono::seconds(30)));
        }
        // the daemon writes its logs out once a second: a command that
        // only reads a log is read again until its line is there, as a
        // user would look again
        const bool reads = command.rfind("cat ", 0) == 0 || command.rfind("tail ", 0) == 0;
        std::string out;
        int status = -1;
        zorvtest::eventually(
            [&] {
                status = co.run(command, &out);
                if (!reads || status != 0)
                    return true;
                for (const Promise &p : promises)
                    if (command.find(p.command) != std::string::npos && !p.kept_by(out, id))
                        return false;
                return true;
            },
            std::chrono::seconds(30));
        EXPECT_EQ(status, 0) << out;
        for (Promise &p : promises) {
            if (command.find(p.command) == std::string::npos)
                continue;
            p.seen = true;
            EXPECT_TRUE(p.kept_by(out, id)) << p.shows << " in\n" << out;
        }
        std::smatch printed;
        if (command.find("zorvsend") != std::string::npos &&
            std::regex_match(out, printed, std::regex("([0-9]+)\n")))
            id = printed[1];
    }
    for (const Promise &p : promises)
        EXPECT_TRUE(p.seen) << "no command with " << p.command;
    // scripts/run installs what the daemon needs, not the tests' peers
    EXPECT_EQ(zorvtest::read_file(co.file("install-deps.args")), "--run\n");

    ASSERT_GT(daemon_pid, 0);
    EXPECT_EQ(daemon.wait(60000), 0) << daemon.output();
    const std::string banner = daemon.output();
    const std::string base = co.file("build/run");
    for (const std::string &line : {
             "zorvd starts in the foreground as process " + std::to_string(daemon_pid) + ", on " +
                 base + "/server.cfg.\n",
             "  Logs:  " + base + "/log (general, debug, connector.<name>, ...)\n",
             "  Spool: " + base + "/spool\n",
             "  Stop:  ZORVDIR=" + base + " " + co.file("build/release/zorvd") + " --stop\n",
             "         (from another terminal), or kill " + std::to_string(daemon_pid) +
                 " (SIGTERM).\n",
         }) {
        EXPECT_NE(banner.find(line), std::string::npos) << line << " in\n" << banner;
    }
    EXPECT_EQ(zorvtest::read_file(base + "/log/general").find(" ERROR "), std::string::npos);
}

// A second scripts/run keeps the configuration the user changed (the copy
// of the sample is made once), and the daemon it starts ignores Ctrl-C
// (SIGINT) and stops on SIGTERM, as the banner says.
TEST(QuickStart, RunAgainKeepsTheCopyAndIgnoresCtrlC)
{
    Checkout co;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        if (round == 1) {
            std::string out;
            ASSERT_EQ(co.run("echo SERVERNAME=changed-by-hand >> build/run/server.cfg", &out), 0)
                << out;
        }
        zorvtest::ChildProcess daemon;
        auto argv = co.env();
        argv.push_back(co.file("scripts/run"));
        ASSERT_TRUE(daemon.start(argv, co.file("run.out")));
        const pid_t pid = daemon.pid();
        ASSERT_TRUE(daemon.wait_for_output("zorvd starts in the foreground", 30000))
            << daemon.output();
        EXPECT_NE(daemon.output().find(round == 0 ? "Copied etc/server.cfg to build/run/server.cfg.\n"
                                                  : "Using build/run/server.cfg "),
                  std::string::npos)
            << daemon.output();
        const std::string general = co.file("build/run/log/general");
        auto started = [&] {
            std::string log = zorvtest::read_file(general);
            size_t n = 0;
            for (size_t pos = 0; (pos = log.find("zorvd started", pos)) != std::string::npos; pos++)
                n++;
            return n == (size_t)round + 1 || !daemon.running();
        };
        ASSERT_TRUE(zorvtest::eventually(started, std::chrono::seconds(60)));
        ASSERT_TRUE(daemon.running()) << daemon.output();
        if (round == 1) {
            EXPECT_NE(zorvtest::read_file(co.file("build/run/server.cfg"))
                          .find("SERVERNAME=changed-by-hand\n"),
                      std::string::npos);
            kill(pid, SIGINT);
            // still serving after the signal: a refresh through the segment
            // is answered by the main loop
            std::string out;
            EXPECT_EQ(co.run("ZORVDIR=$PWD/build/run build/release/zorvd --refresh", &out), 0)
                << out;
        }
        kill(pid, SIGTERM);
        EXPECT_EQ(daemon.wait(60000), 0) << daemon.output();
    }
}

} // namespace
