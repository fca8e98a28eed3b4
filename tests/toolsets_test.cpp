// The tools' link sets (cmake/modules.cmake): which modules each tool's
// link holds (read from the link maps the build writes), that no symbol is
// defined twice in a set, and that programs of both sets run: one of the
// management tools' set logs on to a real zorvd over the management
// protocol and off again, one of the file tools' set prints the small
// logger's stamp and the name tables.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "testutil.h"

using namespace std::chrono_literals;
using zorvtest::TempDir;

namespace {

const std::string kBin = ZORV_BINARY_DIR;
const std::string kLibDir = ZORV_BUILD_LIBDIR;

// library name -> modules taken from it, from a link map (GNU ld and mold
// both name archive members "lib<name>.a(<module>.cpp.o)")
std::map<std::string, std::set<std::string>> linked_modules(const std::string &program)
{
    std::map<std::string, std::set<std::string>> mods;
    std::string map = zorvtest::read_file(kBin + "/linkmaps/" + program + ".map");
    EXPECT_FALSE(map.empty()) << program;
    static const std::regex member(R"(lib(zorv[a-z0-9]*)\.a\(([A-Za-z0-9_-]+)\.cpp\.o\))");
    for (auto it = std::sregex_iterator(map.begin(), map.end(), member);
         it != std::sregex_iterator(); ++it)
        mods[(*it)[1]].insert((*it)[2]);
    return mods;
}

std::set<std::string> all_modules(const std::map<std::string, std::set<std::string>> &mods)
{
    std::set<std::string> all;
    for (const auto &[lib, m] : mods)
        all.insert(m.begin(), m.end());
    return all;
}

// the daemon-only modules no tool may link: stores and the record codec,
// the SQL layer, routing, plugins, the cluster
const std::vector<std::string> kDaemonOnly = {
    "qe-db", "qe-tc", "qe-leveldb", "service-qe", "dlr-db", "dlr-tc", "dlr-leveldb",
    "kwstore-db", "kwstore-tc", "kwstore-leveldb", "kwsession", "kwsession-db", "kwsession-tc",
    "kwsession-leveldb", "kwsession-file", "sat", "satentry", "sat-db", "sat-tc", "sat-leveldb",
    "scts-db", "scts-tc", "qeinfo", "qeinfo-db", "qeinfo-tc", "qeinfo-leveldb", "qeinfo-cache",
    "ldb", "storage", "persist", "connectorstate", "dirinfo", "seqno", "db", "dbresult", "mysql",
    "dbplugin", "pb", "zorvschema", "dbconfig", "routelog", "routelist", "routetarget",
    "cmr", "connectorgroup", "plugin", "plugintype", "httpplugin", "dllout",
    "httptransport", "access", "credits", "corvane", "dynconf", "dynconf3", "serverrefresh",
    "merge", "notifier", "flood", "csm", "csmstep", "httpserver"};

TEST(ToolLinkSets, FileToolsLinkTheBaseLibraryAndTheSecondSetOnly)
{
    for (const char *tool : {"zorvpdu", "zorvlfa", "zorvsink", "zorvdig", "zorvtest_fileset"}) {
        auto mods = linked_modules(tool);
        std::set<std::string> libs;
        for (const auto &[lib, m] : mods)
            libs.insert(lib);
        EXPECT_EQ(libs, (std::set<std::string>{"zorvbase", "zorvstubs2"})) << tool;
        std::set<std::string> all = all_modules(mods);
        for (const auto &m : all) {
            // no framework module (connectors, queues, sessions, the
            // management protocol), no daemon log or TLS
            EXPECT_FALSE(m.rfind("connector", 0) == 0 && m != "connector2") << tool << " " << m;
            for (const char *framework : {"queue", "qap", "qapio", "proxy", "log", "ssl",
                                          "periodiclog", "job", "orphans"})
                EXPECT_NE(m, framework) << tool;
        }
        for (const auto &m : kDaemonOnly)
            EXPECT_EQ(all.count(m), 0u) << tool << " links " << m;
        EXPECT_EQ(all.count("log2"), 1u) << tool;
    }
}

TEST(ToolLinkSets, ManagementSetLinksTheFrameworkWithTheFirstSet)
{
    for (const char *tool : {"zorvtest_mgmtset", "zorvclient", "zorvsend", "zorvstat"}) {
        auto mods = linked_modules(tool);
        std::set<std::string> all = all_modules(mods);
        // the framework is really there, answered by the null back end
        for (const char *m : {"connector", "connectorqueue", "qapio", "queue", "log", "access2",
                              "dynconf2", "qe-db2", "dlr-db2", "plugin2", "client"})
            EXPECT_EQ(all.count(m), 1u) << tool << " " << m;
        for (const auto &m : kDaemonOnly)
            EXPECT_EQ(all.count(m), 0u) << tool << " links " << m;
        for (const auto &[lib, m] : mods)
            EXPECT_TRUE(lib == "zorvframework" || lib == "zorvbase" || lib == "zorvacl" ||
                        lib == "zorvstubs1")
                << tool << " " << lib;
    }
    // the tools' own protocol clients are the daemon's modules
    auto send = all_modules(linked_modules("zorvsend"));
    for (const char *m : {"smpp", "ucp", "cimd2", "http"})
        EXPECT_EQ(send.count(m), 1u) << m;
}

// Strong definitions (text, data, bss, read-only) of every archive of a
// set: none may be defined by two members.
TEST(ToolLinkSets, NoSymbolIsDefinedTwiceInASet)
{
    const std::map<std::string, std::vector<std::string>> sets = {
        {"first", {"zorvframework", "zorvbase", "zorvacl", "zorvstubs1"}},
        {"second", {"zorvbase", "zorvstubs2"}},
    };
    for (const auto &[name, libs] : sets) {
        std::map<std::string, std::vector<std::string>> defined;
        for (const auto &lib : libs) {
            int status = -1;
            std::string out = zorvtest::run_command(
                "nm -A --defined-only -g " + kLibDir + "/lib" + lib + ".a 2>/dev/null", &status);
            ASSERT_EQ(status, 0) << lib;
            std::istringstream in(out);
            std::string line;
            while (std::getline(in, line)) {
                // "<archive>:<member>:<value> <type> <symbol>"
                std::istringstream f(line);
                std::string where, type, sym;
                f >> where >> type >> sym;
                where = where.substr(0, where.rfind(':'));
                if (sym.empty() || type.size() != 1 || !strchr("TDBRG", type[0]))
                    continue;
                defined[sym].push_back(where);
            }
        }
        ASSERT_GT(defined.size(), 100u) << name;
        for (const auto &[sym, where] : defined)
            EXPECT_EQ(where.size(), 1u) << name << " set: " << sym << " in " << where[0] << " and "
                                        << where[1];
    }
}

TEST(ToolLinkSets, FileSetLoggerAndNameTables)
{
    // 2026-01-02 09:05:03 UTC
    const long long secs = 1767344703;
    int status = -1;
    std::string out = zorvtest::run_command("TZ=UTC " + kBin + "/tests/zorvtest_fileset " +
                                                std::to_string(secs) + " 7",
                                            &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("stamp 2026-01-02 09:05:03.007 24 1767344703\n"), std::string::npos) << out;
    const char *names[] = {"UNK",  "QAP", "HTTP", "SMTP", "UCP",  "CIMD", "CIMD2",
                           "TAP",  "SMPP", "OIS", "GSM",  "YXE",  "cdr",  "FAX",
                           "MM1",  "EAIF", "MM7", "PAP",  "CMG",  "DLL",  "ROUTE"};
    for (int p = 0; p <= 20; p++)
        EXPECT_NE(out.find("protocol " + std::to_string(p) + " " + names[p] + "\n"),
                  std::string::npos)
            << p;
    // outside the tables: "UNK" and an empty text
    EXPECT_NE(out.find("protocol -1 UNK\n"), std::string::npos);
    EXPECT_NE(out.find("protocol 21 UNK\n"), std::string::npos);
    for (const char *s : {"state -1 []", "state 0 []", "state 1 [CONN]", "state 2 [IDLE]",
                          "state 3 [ERROR]", "state 4 [DEAD]", "state 5 []", "state 7 []",
                          "state 8 [BOUND]", "state 9 []"})
        EXPECT_NE(out.find(std::string(s) + "\n"), std::string::npos) << s;
    for (const char *t : {"type 0 UNK", "type 1 IN", "type 2 OUT", "type 3 UNK"})
        EXPECT_NE(out.find(std::string(t) + "\n"), std::string::npos) << t;
    EXPECT_NE(out.find("long 30\n"), std::string::npos);
    // INFO at the default level (facility bits ignored), DEBUG only after
    // the debug option
    EXPECT_NE(out.find("\n2026-01-02 09:05:03.007 info line\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("debug line"), std::string::npos);
    out = zorvtest::run_command("TZ=UTC " + kBin + "/tests/zorvtest_fileset " +
                                std::to_string(secs) + " 999 debug");
    EXPECT_NE(out.find("\n2026-01-02 09:05:03.999 debug line\n"), std::string::npos) << out;
}

// A daemon with one management connector whose users file holds alice.
class Daemon {
public:
    Daemon()
    {
        key_ = 0x5c100000 | ((getpid() & 0xffff) << 4);
        port_ = zorvtest::free_tcp_port();
        std::string config = "SHMKEY=" + std::to_string(key_) +
                             "\nCONNECTOR Q <\nPROTOCOL=QAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                             std::to_string(port_) + "\nUSERS=users\nINSTANCES=2\n>\n";
        EXPECT_TRUE(zorvtest::write_file(dir_.file("server.cfg"), config));
        EXPECT_TRUE(zorvtest::write_file(dir_.file("users"), "alice a-secret\n"));
    }
    ~Daemon()
    {
        if (child_.running() && child_.pid() > 0)
            kill(child_.pid(), SIGTERM);
        child_.wait(60000);
        int id = shmget((key_t)key_, 0, 0);
        if (id != -1)
            shmctl(id, IPC_RMID, nullptr);
    }
    bool start()
    {
        if (!child_.start({"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + dir_.path(), kBin + "/zorvd",
                           "--fg"},
                          dir_.file("out")))
            return false;
        return zorvtest::eventually(
                   [&] {
                       return zorvtest::read_file(dir_.file("log/general")).find("zorvd started") !=
                                  std::string::npos ||
                              !child_.running();
                   },
                   60s) &&
               child_.running();
    }
    int stop()
    {
        if (child_.running() && child_.pid() > 0)
            kill(child_.pid(), SIGTERM);
        return child_.wait(60000);
    }
    int port() const { return port_; }
    std::string log() const { return zorvtest::read_file(dir_.file("log/general")); }

private:
    TempDir dir_;
    int key_ = 0;
    int port_ = 0;
    zorvtest::ChildProcess child_;
};

TEST(ToolLinkSets, ManagementSetLogsOnToTheDaemonAndOff)
{
    Daemon d;
    ASSERT_TRUE(d.start()) << d.log();
    const std::string prog = kBin + "/tests/zorvtest_mgmtset 127.0.0.1 " + std::to_string(d.port());
    int status = -1;
    std::string out;
    // the listener may take a moment after the start line
    ASSERT_TRUE(zorvtest::eventually(
        [&] {
            out = zorvtest::run_command(prog + " alice a-secret 2>&1", &status);
            return out.find("connect failed") == std::string::npos;
        },
        20s));
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "logon 0\nlogoff 0 0\n") << d.log();
    out = zorvtest::run_command(prog + " alice wrong 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(out.rfind("logon 3\n", 0), 0u) << out;
    EXPECT_EQ(d.stop(), 0);
}

// The null back end's forms whose callers read 0 (or a record) as
// success report failure, and the configuration it creates for a URL
// handler is one the framework's parser can fill in (its library is never
// opened, so the handler stays failed).
TEST(ToolLinkSets, ManagementSetNullFormsReportFailure)
{
    int status = -1;
    std::string out =
        zorvtest::run_command(kBin + "/tests/zorvtest_mgmtset nullforms 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "urlhandlers 1 prefix /handler failed 1\n"
                   "qe_unpack_options -1\n"
                   "storage_unpack_dlr -1\n"
                   "storage_unpack_qeinfo -1\n"
                   "storage_unpack_connectorstate -1\n"
                   "pb_action 14\n"
                   "zorvd_refresh 1\n");
}

} // namespace
