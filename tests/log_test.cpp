// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "avl-pellan.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "periodiclog.h"
#include "testutil.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"

using zorvtest::FakeConfig;
using zorvtest::LogService;
using zorvtest::set_program_clock;
using zorvtest::TempDir;
using zorvtest::utc_time;
using zorvtest::ZoneGuard;

// Every rename of this program passes here, so that a test can count what
// a rotation costs.
std::atomic<long> renames{0};

extern "C" int rename(const char *from, const char *to) noexcept
{
    renames++;
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_asan = true;
#else
constexpr bool under_asan = false;
#endif

// Runs f on a thread of its own and waits up to secs seconds for it to
// return. A call that never returns (a lock left behind) cannot be cleaned
// up after, so the whole program ends with a message.
void must_return(const char *what, int secs, const std::function<void()> &f)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        f();
        done = true;
    });
    for (int i = 0; i < secs * 100 && !done.load(); i++)
        usleep(10000);
    if (!done.load()) {
        fprintf(stderr, "FAILED: %s did not return within %d seconds\n", what, secs);
        fflush(stderr);
        _exit(1);
    }
    t.join();
}

int accept_all(const void *, int)
{
    return 1;
}

int refuse_all(const void *, int)
{
    return 0;
}

// An external-process client as the log sees it.
struct FakeVrpClient {
    int loglevel;
    const char *name;
};

const char *fake_vrp_info(const vrp_client_t *client, int *loglevel)
{
    auto *c = (const FakeVrpClient *)client;
    *loglevel = c->loglevel;
    return c->name;
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Expected layout of one line: optional thread tag, optional level name,
// then the text.
struct Want {
    bool tag;
    const char *level; // nullptr: none
    std::string text;
};

void expect_lines(const LogService &log, const std::string &file, const std::vector<Want> &want,
                  const std::string &datetime_prefix)
{
    std::vector<std::string> got = log.lines(file);
    ASSERT_EQ(got.size(), want.size()) << file;
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} $)");
    for (size_t i = 0; i < want.size(); i++) {
        const std::string &line = got[i];
        ASSERT_GE(line.size(), 27u) << file << ": " << line;
        EXPECT_TRUE(std::regex_match(line.substr(0, 27), stamp)) << file << ": " << line;
        EXPECT_EQ(line.substr(0, datetime_prefix.size()), datetime_prefix) << file;
        size_t pos = 27;
        if (want[i].tag) {
            EXPECT_EQ(line.substr(pos, 19), zorvtest::thread_tag()) << file << ": " << line;
            pos += 19;
        }
        if (want[i].level) {
            EXPECT_EQ(line.substr(pos, 9), want[i].level) << file << ": " << line;
            pos += 9;
        }
        EXPECT_EQ(line.substr(pos), want[i].text) << file << ": " << line;
    }
}

class LogTest : public ::testing::Test {
protected:
    TempDir tmp;
    FakeConfig conf;
};

TEST_F(LogTest, EveryEntryPointWritesItsFileAndLayout)
{
    ZoneGuard zone("UTC0");
    set_program_clock(utc_time(2024, 3, 5, 10, 30, 0));
    LogService log(tmp.path());
    xloglevel = XLOG_DEBUG2;
    log_set_vrp_info(fake_vrp_info);
    FakeVrpClient client = {XLOG_INFO, "c1"};
    vbuf_t *group = vbuf_createbuf("g1");
    time_t now = xgetsecs2("test");

    struct Case {
        std::function<void()> write;
        std::vector<std::string> files;
        Want want;
    } cases[] = {
        // the first message above INFO switches the debug file on
        {[] { xlog(XLOG_DEBUG, "gen: debug %d\n", 1); }, {"debug"}, {true, "DEBUG    ", "gen: debug 1"}},
        {[] { xlog(XLOG_INFO, "gen: info %s\n", "x"); }, {"general", "debug"}, {true, "INFO     ", "gen: info x"}},
        {[] { xlog(LOGFAC_ORPHANS | XLOG_WARNING, "orph: w\n"); }, {"orphans"}, {false, "WARNING  ", "orph: w"}},
        {[] { xlog(LOGFAC_PROFILING | XLOG_INFO, "prof: p\n"); }, {"profiling"}, {true, nullptr, "prof: p"}},
        {[] { xlog(LOGFAC_CORVANE | XLOG_ERROR, "corv: e\n"); }, {"corvane"}, {true, "ERROR    ", "corv: e"}},
        {[] { xlog(LOGFAC_DLR | XLOG_INFO, "dlr: i\n"); }, {"general", "debug"}, {true, "INFO     ", "dlr: i"}},
        {[] { xlog(LOGFAC_SAT | XLOG_CRITICAL, "sat: c\n"); }, {"general", "debug"}, {true, "CRITICAL ", "sat: c"}},
        {[] { xlog(0xD0 | XLOG_DEBUG, "d0: x\n"); }, {"general"}, {false, "DEBUG    ", "d0: x"}},
        {[] { xlog_cb(accept_all, nullptr, nullptr, XLOG_FATAL, "cb: f\n"); }, {"general", "debug"}, {true, "FATAL    ", "cb: f"}},
        {[] { xlog_cb3(accept_all, nullptr, "smsc1", nullptr, LOGFAC_CONNECTOR | XLOG_INFO, "conn: %d\n", 7); }, {"connector.smsc1"}, {false, "INFO     ", "conn: 7"}},
        {[] { xlog_cb3(nullptr, nullptr, "smsc1", nullptr, LOGFAC_PDU | XLOG_DEBUG2, "pdu: 01 02\n"); }, {"pdu.smsc1"}, {false, "DEBUG2   ", "pdu: 01 02"}},
        {[] { xlog_cb2(accept_all, nullptr, "plug", LOGFAC_PLUGIN | XLOG_INFO, "plugin: i\n"); }, {"plugin.plug"}, {false, "INFO     ", "plugin: i"}},
        {[] { xlog_cb2(nullptr, nullptr, "x", LOGFAC_DLR | XLOG_INFO, "dlr2: i\n"); }, {"general", "debug"}, {true, "INFO     ", "dlr2: i"}},
        {[] { xlog_cb3(nullptr, nullptr, "prof1", nullptr, LOGFAC_DB | XLOG_ERROR, "db: e\n"); }, {"db.prof1"}, {true, nullptr, "db: e"}},
        {[] { xlog_cb3(nullptr, nullptr, "svc", nullptr, LOGFAC_SERVICE | XLOG_INFO, "svc: i\n"); }, {"service.svc"}, {true, nullptr, "svc: i"}},
        {[&] { xlog_group(group, "grp: %s\n", "member down"); }, {"group.g1"}, {true, nullptr, "grp: member down"}},
        {[&] { xlog_vrp((vrp_client_t *)&client, XLOG_INFO, "vrp: i\n"); }, {"vrp.c1"}, {true, nullptr, "vrp: i"}},
        {[&] { xlog_vrp((vrp_client_t *)&client, XLOG_DEBUG, "vrp: above the client's level\n"); }, {}, {}},
    };
    std::map<std::string, std::vector<Want>> want;
    for (auto &c : cases) {
        c.write();
        for (const auto &f : c.files)
            want[f].push_back(c.want);
    }
    xlogconnector(LOGFAC_CONNECTOR, "smsc2", nullptr, "raw event line, written as given\n", now);

    for (const auto &[file, lines] : want)
        expect_lines(log, file, lines, "2024-03-05 10:30:0");
    EXPECT_EQ(log.lines("connector.smsc2"),
              std::vector<std::string>{"raw event line, written as given"});
    // nothing else was created
    std::set<std::string> files;
    for (const auto &f : zorvtest::split_lines(zorvtest::run_command("ls " + tmp.path())))
        files.insert(f);
    std::set<std::string> expected = {"connector.smsc2"};
    for (const auto &w : want)
        expected.insert(w.first);
    EXPECT_EQ(files, expected);
    vbuf_destroy(group);
}

// What a peer may have put into a line: in the general log (DLR lines too)
// and the connector logs every byte below 0x20, 0x7F and every byte that
// is not valid UTF-8 is written as \xNN, so the file stays one line per
// message of UTF-8 text; the PDU log keeps its bytes, and so does a line
// marked as the gateway's own text.
TEST_F(LogTest, PeerBytesAreEscapedInGeneralAndConnectorLogs)
{
    LogService log(tmp.path());
    xloglevel = XLOG_DEBUG2;
    time_t now = xgetsecs2("test");
    const struct {
        std::string text, written;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"a\nforged line\r", "a\\x0Aforged line\\x0D"},
        {"tab\tdel\x7f bell\a", "tab\\x09del\\x7F bell\\x07"},
        {"utf-8 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 kept", "utf-8 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 kept"},
        {"stray \x80 lone \xc3 end", "stray \\x80 lone \\xC3 end"},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80 big \xf4\x90\x80\x80",
         "overlong \\xC0\\xAF surrogate \\xED\\xA0\\x80 big \\xF4\\x90\\x80\\x80"},
    };
    std::vector<std::string> general, dlr, events, pdus;
    for (const auto &c : cases) {
        xlog(XLOG_WARNING, "peer: `%.*s'\n", (int)c.text.size(), c.text.data());
        xlog(LOGFAC_DLR | XLOG_INFO, "dlr: `%.*s'\n", (int)c.text.size(), c.text.data());
        xlogconnector(LOGFAC_CONNECTOR, "c1", nullptr, ("event " + c.text + "\n").c_str(), now);
        xlog_cb3(nullptr, nullptr, "c1", nullptr, LOGFAC_PDU | XLOG_INFO, "pdu %.*s\n",
                 (int)c.text.size(), c.text.data());
        general.push_back("peer: `" + c.written + "'");
        dlr.push_back("dlr: `" + c.written + "'");
        events.push_back("event " + c.written);
        pdus.push_back("pdu " + c.text);
    }
    // the gateway's own text of several lines is written as it stands
    xlog(XLOG_ERROR | XLOG_OWN_TEXT, "own: first\n\tsecond\n");
    // one line per message, each ending in its text
    std::vector<std::string> got = log.lines("general");
    ASSERT_EQ(got.size(), 2 * std::size(cases) + 2);
    EXPECT_EQ(got.back(), "\tsecond");
    EXPECT_EQ(got[got.size() - 2].substr(got[got.size() - 2].size() - 10), "own: first");
    got.resize(2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        for (const auto &[line, want] : {std::pair{got[2 * i], general[i]}, {got[2 * i + 1], dlr[i]}})
            EXPECT_EQ(line.substr(line.size() - std::min(line.size(), want.size())), want);
    }
    EXPECT_EQ(log.lines("connector.c1"), events);
    std::string raw = zorvtest::read_file(tmp.file("pdu.c1"));
    for (const std::string &p : pdus)
        EXPECT_NE(raw.find(p), std::string::npos) << p;
}

TEST_F(LogTest, AdmissionTable)
{
    struct Case {
        const char *what;
        int loglevel, dlrlevel, satlevel;
        std::function<void()> write;
        const char *general, *debug; // expected last text in each file, "" none
    } cases[] = {
        {"DLR debug admitted by DLR_LOGLEVEL goes to debug only", 4, 5, 4,
         [] { xlog(LOGFAC_DLR | XLOG_DEBUG, "a\n"); }, "", "a"},
        {"DLR warning admitted by LOGLEVEL alone", 3, 2, 4,
         [] { xlog(LOGFAC_DLR | XLOG_WARNING, "b\n"); }, "b", ""},
        {"DLR refused by both", 2, 2, 4, [] { xlog(LOGFAC_DLR | XLOG_WARNING, "c\n"); }, "", ""},
        {"SAT admitted by SAT_LOGLEVEL", 2, 2, 3, [] { xlog(LOGFAC_SAT | XLOG_WARNING, "d\n"); }, "d", ""},
        {"general above LOGLEVEL", 3, 6, 6, [] { xlog(XLOG_INFO, "e\n"); }, "", ""},
        {"callback refuses a warning whatever LOGLEVEL", 6, 4, 4,
         [] { xlog_cb(refuse_all, nullptr, nullptr, XLOG_WARNING, "f\n"); }, "", ""},
        {"callback admits a debug message LOGLEVEL would drop", 2, 2, 2,
         [] { xlog_cb(accept_all, nullptr, nullptr, XLOG_DEBUG, "g\n"); }, "", "g"},
        {"xlog_cb: DLR rule admits what the callback refuses", 2, 4, 2,
         [] { xlog_cb(refuse_all, nullptr, nullptr, LOGFAC_DLR | XLOG_INFO, "h\n"); }, "h", ""},
        {"xlog_cb3 with a NULL callback always writes", 0, 0, 0,
         [] { xlog_cb3(nullptr, nullptr, "n", nullptr, XLOG_INFO, "i\n"); }, "i", ""},
        {"xlog_cb2 refused by its callback", 6, 6, 6,
         [] { xlog_cb2(refuse_all, nullptr, "n", XLOG_ERROR, "j\n"); }, "", ""},
    };
    for (const auto &c : cases) {
        TempDir dir;
        LogService log(dir.path());
        xloglevel = c.loglevel;
        dlr_loglevel = c.dlrlevel;
        sat_loglevel = c.satlevel;
        c.write();
        auto last_text = [&](const char *file) {
            auto lines = log.lines(file);
            if (lines.empty())
                return std::string();
            const std::string &l = lines.back();
            return l.substr(l.size() - 1);
        };
        EXPECT_EQ(last_text("general"), c.general) << c.what;
        EXPECT_EQ(last_text("debug"), c.debug) << c.what;
    }
}

TEST_F(LogTest, GroupWritesWhateverTheLevelAndLevelSevenHasNoName)
{
    LogService log(tmp.path());
    xloglevel = 0;
    vbuf_t *name = vbuf_createbuf("gold");
    xlog_group(name, "grp: written\n");
    vbuf_destroy(name);
    ASSERT_EQ(log.lines("group.gold").size(), 1u);
    EXPECT_EQ(log.lines("group.gold")[0].substr(27), zorvtest::thread_tag() + "grp: written");

    xlog(7, "seven: dropped at LOGLEVEL 6\n");
    xloglevel = 7;
    xlog(7, "seven: written\n");
    EXPECT_TRUE(log.lines("general").empty());
    ASSERT_EQ(log.lines("debug").size(), 1u);
    EXPECT_EQ(log.lines("debug")[0].substr(27), zorvtest::thread_tag() + "seven: written");
}

TEST_F(LogTest, NothingHappensOutsideTheServiceLife)
{
    setenv("ZORVLOGDIR", tmp.path().c_str(), 1);
    xlog(XLOG_ERROR, "before: x\n");
    xlogconnector(LOGFAC_CONNECTOR, "c", nullptr, "x\n", time(nullptr));
    logserver_flush();
    unsetenv("ZORVLOGDIR");
    {
        LogService log(tmp.path());
        xlog(XLOG_ERROR, "during: x\n");
    }
    xlog(XLOG_ERROR, "after: x\n");
    xlog_cb3(nullptr, nullptr, "n", nullptr, LOGFAC_PDU | XLOG_ERROR, "after: x\n");
    auto lines = zorvtest::split_lines(zorvtest::read_file(tmp.file("general")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("during: x"), std::string::npos);
    EXPECT_FALSE(exists(tmp.file("pdu.n")));
    EXPECT_FALSE(exists(tmp.file("connector.c")));
}

TEST_F(LogTest, StampWithoutYearPadsTheDay)
{
    ZoneGuard zone("UTC0");
    conf.set("LOGYEAR", "0");
    struct Case {
        time_t at;
        const char *prefix;
    } cases[] = {
        {utc_time(2024, 5, 7, 9, 5, 3), "May  7 09:05:0"},
        {utc_time(2024, 5, 17, 23, 59, 40), "May 17 23:59:4"},
        {utc_time(2023, 12, 1, 0, 0, 10), "Dec  1 00:00:1"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        LogService log(dir.path());
        logserver_initvalues(nullptr);
        set_program_clock(c.at);
        char buf[LOG_STAMP_SIZE];
        time_t now = 0;
        EXPECT_EQ(log_gettime(buf, &now), 23);
        EXPECT_EQ(strlen(buf), 22u);
        EXPECT_EQ(std::string(buf).substr(0, strlen(c.prefix)), c.prefix);
        EXPECT_GE(now, c.at);
        EXPECT_LE(now, c.at + 2);
        xlog(XLOG_INFO, "x: y\n");
        auto lines = log.lines("general");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, strlen(c.prefix)), c.prefix);
        EXPECT_EQ(lines[0][22], ' ');
        EXPECT_EQ(lines[0].substr(23), zorvtest::thread_tag() + "INFO     x: y");
    }
    conf.set("LOGYEAR", "1");
    LogService log(tmp.path());
    logserver_initvalues(nullptr);
    char buf[LOG_STAMP_SIZE];
    EXPECT_EQ(log_gettime(buf, nullptr), 27);
}

TEST_F(LogTest, CaptureCollectsWarningsAndWorseWithoutPrefix)
{
    LogService log(tmp.path());
    EXPECT_EQ(log_get_captured(), nullptr);
    log_capture();
    xlog(XLOG_INFO, "cap: info\n");
    xlog(XLOG_WARNING, "cap: warning %d\n", 1);
    xlog(LOGFAC_ORPHANS | XLOG_ERROR, "cap: orphan error\n");
    vbuf_t *g = vbuf_createbuf("g");
    xlog_group(g, "cap: group is never captured\n");
    vbuf_destroy(g);
    std::thread other([] { xlog(XLOG_CRITICAL, "cap: from another thread\n"); });
    other.join();
    xlog_cb(refuse_all, nullptr, nullptr, XLOG_ERROR, "cap: refused\n");
    std::string big(3000, 'z');
    xlog(XLOG_ERROR, "cap: %s\n", big.c_str());
    pbuf_t *list = log_get_captured();
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < pbuf_size(list); i++)
        got.push_back((const char *)pbuf_getat(list, i));
    EXPECT_EQ(got, (std::vector<std::string>{"cap: warning 1\n", "cap: orphan error\n",
                                             "cap: from another thread\n", "cap: " + big + "\n"}));
    pbuf_free(list);
    xlog(XLOG_ERROR, "cap: after the end\n");
    EXPECT_EQ(log_get_captured(), nullptr);
    // long lines reach the file whole
    EXPECT_EQ(log.lines("general")[3].substr(55), "cap: " + big);
}

TEST_F(LogTest, CopyToStandardOutput)
{
    LogService log(tmp.path());
    logstdout = 1;
    testing::internal::CaptureStdout();
    xlog(XLOG_INFO, "out: line\n");
    xlogconnector(LOGFAC_CONNECTOR, "c", nullptr, "event text\n", xgetsecs2("test"));
    xlog(XLOG_DEBUG, "out: not admitted\n");
    std::string out = testing::internal::GetCapturedStdout();
    auto lines = zorvtest::split_lines(out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], log.lines("general")[0]);
    EXPECT_EQ(lines[1], "event text");
}

TEST_F(LogTest, LevelNamesAndLevelsFromConfiguration)
{
    struct Name {
        const char *text;
        int level;
    } names[] = {{"DEBUG2", 6}, {"DEBUG", 5},   {"INFO", 4},    {"WARNING", 3}, {"ERROR", 2},
                 {"CRITICAL", 1}, {"FATAL", 3}, {"debug", 3}, {"5", 3},       {"", 3}};
    for (const auto &n : names)
        EXPECT_EQ(getloglevelfromstr(n.text), n.level) << n.text;
    EXPECT_EQ(getloglevelfromstr(nullptr), -1);

    struct Case {
        std::map<std::string, std::string> keys;
        int fromcmd, first;
        int general, connector, dlr, sat;
    } cases[] = {
        {{}, 0, 1, 4, 4, 4, 4},
        {{{"LOGLEVEL", "2"}}, 0, 0, 2, 2, 2, 2},
        {{{"DEBUG", "1"}, {"LOGLEVEL", "2"}}, 0, 0, 6, 6, 6, 6},
        {{{"LOGLEVEL", "3"}, {"CONNECTOR_LOGLEVEL", "5"}, {"DLR_LOGLEVEL", "1"}, {"SAT_LOGLEVEL", "6"}},
         0, 0, 3, 5, 1, 6},
        {{{"LOGLEVEL", "1"}}, 1, 1, 9, 9, 9, 9}, // command-line levels survive the first read
        {{{"LOGLEVEL", "1"}}, 1, 0, 1, 1, 1, 1}, // but not a refresh
    };
    for (const auto &c : cases) {
        FakeConfig keys;
        for (const auto &[k, v] : c.keys)
            keys.set(k, v);
        xloglevel = cc_loglevel = dlr_loglevel = sat_loglevel = 9;
        log_setlevels(nullptr, c.fromcmd, c.first);
        EXPECT_EQ(xloglevel, c.general);
        EXPECT_EQ(cc_loglevel, c.connector);
        EXPECT_EQ(dlr_loglevel, c.dlr);
        EXPECT_EQ(sat_loglevel, c.sat);
    }
    xloglevel = cc_loglevel = dlr_loglevel = sat_loglevel = XLOG_INFO;
}

TEST_F(LogTest, DebugFileFollowsTheConfiguredLevels)
{
    LogService log(tmp.path());
    conf.set("LOGLEVEL", "4");
    conf.set("CONNECTOR_LOGLEVEL", "5");
    log_setlevels(nullptr, 0, 0);
    xlog(XLOG_INFO, "one\n"); // debug on: a level above INFO is configured
    conf.set("CONNECTOR_LOGLEVEL", "4");
    log_setlevels(nullptr, 0, 0);
    xlog(XLOG_INFO, "two\n");
    xloglevel = XLOG_DEBUG;
    xlog(XLOG_DEBUG, "three\n"); // switches it on again until the next read
    xlog(XLOG_INFO, "four\n");
    auto text = [](const std::vector<std::string> &lines) {
        std::vector<std::string> out;
        for (const auto &l : lines)
            out.push_back(l.substr(55));
        return out;
    };
    EXPECT_EQ(text(log.lines("general")), (std::vector<std::string>{"one", "two", "four"}));
    EXPECT_EQ(text(log.lines("debug")), (std::vector<std::string>{"one", "three", "four"}));
}

TEST_F(LogTest, RotationValues)
{
    struct Case {
        const char *text;
        int rc;
        rotate_params_t want;
    } cases[] = {
        {"100m:5", 2, {0, 104857600, 5}},
        {"1d", 1, {86400, 0, 7}},
        {"2h", 1, {7200, 0, 7}},
        {"1w", 1, {604800, 0, 7}},
        {"90", 1, {90, 0, 7}},
        {"10k:0", 2, {0, 10240, 1}}, // a count below 1 keeps one copy
        {"5:", 2, {0, 5, 1}},
        {"3G:2", 2, {0, 3221225472LL, 2}},
        {"5y", 1, {5, 0, 7}}, // unknown unit counts as 1
        {"99999999999w", 1, {INT_MAX, 0, 7}},
        {"144115188075855873w", 1, {INT_MAX, 0, 7}}, // 2^57 + 1 weeks: would wrap to one week
        {"9300000000000000000k:1", 2, {0, INT64_MAX, 1}},
        {"10MB", 0, {11, 12, 7}},
        {"0M", 0, {11, 12, 7}},
    };
    for (const auto &c : cases) {
        rotate_params_t p = {11, 12, 7};
        EXPECT_EQ(log_parse_rotate_values("ROTATELOGS", c.text, &p), c.rc) << c.text;
        EXPECT_EQ(p.secs, c.want.secs) << c.text;
        EXPECT_EQ(p.size, c.want.size) << c.text;
        EXPECT_EQ(p.count, c.want.count) << c.text;
    }
}

std::string big_line()
{
    return std::string(60, 'x');
}

TEST_F(LogTest, SizeRotationKeepsNumberedCopies)
{
    ZoneGuard zone("UTC0");
    time_t t = utc_time(2024, 3, 5, 10, 30, 0);
    set_program_clock(t);
    LogService log(tmp.path());
    conf.set("ROTATELOGS", "100:3");
    logserver_initvalues(nullptr);
    log_update_rotate_values(nullptr);
    // each second one rotation at most; lines of about 120 bytes
    for (int i = 1; i <= 5; i++) {
        set_program_clock(t + 10 * i);
        xlog(XLOG_INFO, "line %d %s\n", i, big_line().c_str());
    }
    // every write leaves the file over the limit; the running line that
    // starts each new file is not checked again within its second
    EXPECT_TRUE(exists(log.path("general.1")));
    EXPECT_TRUE(exists(log.path("general.2")));
    EXPECT_TRUE(exists(log.path("general.3")));
    EXPECT_FALSE(exists(log.path("general.4")));
    auto ends_with = [](const std::string &s, const std::string &tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    // a new general file begins with the running line; the newest copy is .1
    auto cur = log.lines("general");
    ASSERT_EQ(cur.size(), 1u);
    EXPECT_TRUE(std::regex_search(
        cur[0], std::regex(R"(INFO     zorvd running \(version \d+\.\d+\.\d+\.[0-9A-F]{6}/\d{4}-\d\d-\d\d, Linux.*\)$)")))
        << cur[0];
    auto one = log.lines("general.1");
    ASSERT_EQ(one.size(), 2u);
    EXPECT_TRUE(ends_with(one[1], "line 5 " + big_line()));
    auto three = log.lines("general.3");
    ASSERT_EQ(three.size(), 2u);
    EXPECT_TRUE(ends_with(three[1], "line 3 " + big_line()));
}

TEST_F(LogTest, SizeRotationOncePerSecondAndPerQueueParameters)
{
    LogService log(tmp.path());
    conf.set("ROTATELOGS", "100:2");
    log_update_rotate_values(nullptr);
    // five events in the same second: one rotation only, nothing lost
    time_t t = utc_time(2030, 1, 1, 0, 0, 0);
    for (int i = 0; i < 5; i++)
        xlogconnector(LOGFAC_CONNECTOR, "burst", nullptr,
                      ("event " + std::to_string(i) + " 0123456789012345678901234567890\n").c_str(), t);
    EXPECT_EQ(log.lines("connector.burst.1").size(), 3u);
    EXPECT_EQ(log.lines("connector.burst").size(), 2u);
    EXPECT_FALSE(exists(log.path("connector.burst.2")));

    // a PDU file with its own size limit, and one whose parameters are all
    // zero and so take the global ones
    rotate_params_t own = {0, 1000, 1};
    rotate_params_t zero = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        set_program_clock(utc_time(2030, 1, 1, 0, 1, 10 * i));
        xlog_cb3(nullptr, nullptr, "own", &own, LOGFAC_PDU | XLOG_INFO, "pdu %s\n", big_line().c_str());
        xlog_cb3(nullptr, nullptr, "zero", &zero, LOGFAC_PDU | XLOG_INFO, "pdu %s\n", big_line().c_str());
    }
    EXPECT_FALSE(exists(log.path("pdu.own.1")));
    EXPECT_EQ(log.lines("pdu.own").size(), 3u);
    EXPECT_TRUE(exists(log.path("pdu.zero.1")));
    EXPECT_TRUE(exists(log.path("pdu.zero.2")));
    // a connector event file with its own size
    rotate_params_t small = {0, 50, 1};
    for (int i = 0; i < 2; i++)
        xlogconnector(LOGFAC_CONNECTOR, "c", &small, "0123456789012345678901234567890123456789\n",
                      utc_time(2030, 1, 1, 0, 2, i));
    EXPECT_EQ(log.lines("connector.c.1").size(), 2u);
    EXPECT_FALSE(exists(log.path("connector.c")));
}

// The size compared is the file's size on disk: a file cut short behind
// our back is not rotated early, and lines still in the stream buffer do
// not count until they are flushed.
TEST_F(LogTest, SizeCheckFollowsTheFileOnDisk)
{
    LogService log(tmp.path());
    rotate_params_t p = {0, 300, 2};
    std::string line = std::string(99, 'e') + "\n"; // 100 bytes
    time_t t = utc_time(2030, 2, 1, 0, 0, 0);
    xlogconnector(LOGFAC_CONNECTOR, "cut", &p, line.c_str(), t);
    xlogconnector(LOGFAC_CONNECTOR, "cut", &p, line.c_str(), t + 1);
    ASSERT_EQ(truncate(log.path("connector.cut").c_str(), 0), 0); // an operator empties it
    xlogconnector(LOGFAC_CONNECTOR, "cut", &p, line.c_str(), t + 2);
    xlogconnector(LOGFAC_CONNECTOR, "cut", &p, line.c_str(), t + 3);
    EXPECT_FALSE(exists(log.path("connector.cut.1")));
    xlogconnector(LOGFAC_CONNECTOR, "cut", &p, line.c_str(), t + 4);
    xlogconnector(LOGFAC_CONNECTOR, "cut", &p, line.c_str(), t + 5); // 400 bytes on disk
    EXPECT_TRUE(exists(log.path("connector.cut.1")));

    log_enable_flushlogs();
    for (int i = 0; i < 5; i++)
        xlogconnector(LOGFAC_CONNECTOR, "buffered", &p, line.c_str(), t + 10 + i);
    EXPECT_FALSE(exists(log.path("connector.buffered.1"))); // nothing on disk yet
    logserver_flush();
    xlogconnector(LOGFAC_CONNECTOR, "buffered", &p, line.c_str(), t + 20);
    EXPECT_TRUE(exists(log.path("connector.buffered.1")));
    // closing the stream before the rename flushed the sixth line with the rest
    EXPECT_EQ(log.lines("connector.buffered.1").size(), 6u);
}

TEST_F(LogTest, DefaultRotationIsOneGibWithTenCopies)
{
    LogService log(tmp.path());
    log_update_rotate_values(nullptr);
    for (int i = 1; i <= 10; i++)
        zorvtest::write_file(log.path("general." + std::to_string(i)), std::to_string(i));
    // a sparse general file just below the limit
    zorvtest::write_file(log.path("general"), "");
    ASSERT_EQ(truncate(log.path("general").c_str(), 1073741824 - 10), 0);
    xlog(XLOG_INFO, "over: the limit now\n");
    struct stat st;
    ASSERT_EQ(stat(log.path("general.1").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 1073741824);
    EXPECT_EQ(zorvtest::read_file(log.path("general.2")), "1");
    EXPECT_EQ(zorvtest::read_file(log.path("general.10")), "9");
    EXPECT_FALSE(exists(log.path("general.11")));
    unlink(log.path("general.1").c_str());
}

TEST_F(LogTest, DebugFileSizeRotation)
{
    struct Case {
        const char *rotatelogs, *rotatelogs_debug;
        bool debug_rotated, general_rotated;
    } cases[] = {
        {"1d", "200:2", true, false},
        {"1d", "6h", false, false}, // the debug file follows only the period
        {"300:4", "", true, true},  // the debug file follows ROTATELOGS
    };
    for (const auto &c : cases) {
        TempDir dir;
        FakeConfig keys;
        keys.set("ROTATELOGS", c.rotatelogs);
        keys.set("ROTATELOGS_DEBUG", c.rotatelogs_debug);
        LogService log(dir.path());
        log_update_rotate_values(nullptr);
        xloglevel = XLOG_DEBUG;
        time_t t = xgetsecs2("test");
        xlog(XLOG_DEBUG, "%s\n", big_line().c_str()); // the debug file from now on
        for (int i = 1; i <= 8; i++) {
            set_program_clock(t + 2 * i);
            xlog(XLOG_INFO, "%s\n", big_line().c_str());
        }
        EXPECT_EQ(exists(log.path("debug.1")), c.debug_rotated) << c.rotatelogs_debug;
        EXPECT_EQ(exists(log.path("general.1")), c.general_rotated) << c.rotatelogs;
    }
}

// Registry walks that later modules install: they log while they run,
// which must not deadlock on the log lock.
std::atomic<int> walk_calls{0};

void connector_walk(log_rotate_func_t rotate, void *ctx)
{
    walk_calls++;
    xlog(XLOG_INFO, "walk: connectors\n");
    rotate(LOGFAC_CONNECTOR, "smsc1", ctx);
    rotate(LOGFAC_PDU, "smsc1", ctx);
    rotate(LOGFAC_VRP, "smsc1", ctx);
}

void group_walk(log_rotate_func_t rotate, void *ctx)
{
    rotate(LOGFAC_GROUP, "g1", ctx);
}

TEST_F(LogTest, TimeRotationAtPeriodBoundaries)
{
    struct Case {
        const char *zone;
        const char *period;
        time_t mark;    // when the service starts
        time_t before;  // a write that must not rotate
        time_t after;   // the write that rotates
        const char *stamp;
    } cases[] = {
        {"UTC0", "1h", utc_time(2024, 3, 5, 10, 30, 0), utc_time(2024, 3, 5, 10, 59, 50),
         utc_time(2024, 3, 5, 11, 0, 5), "20240305100000"},
        {"UTC0", "2h", utc_time(2024, 3, 5, 11, 30, 0), utc_time(2024, 3, 5, 11, 59, 50),
         utc_time(2024, 3, 5, 12, 0, 5), "20240305100000"},
        {"UTC0", "1d", utc_time(2024, 3, 5, 10, 30, 0), utc_time(2024, 3, 5, 23, 59, 50),
         utc_time(2024, 3, 6, 0, 0, 5), "20240305"},
        // local midnight two hours east of UTC
        {"<+02>-2", "1d", utc_time(2024, 3, 5, 10, 30, 0), utc_time(2024, 3, 5, 21, 59, 50),
         utc_time(2024, 3, 5, 22, 0, 5), "20240305"},
        // weeks count from the epoch: they start on Thursdays
        {"UTC0", "1w", utc_time(2024, 3, 6, 12, 0, 0), utc_time(2024, 3, 6, 23, 59, 50),
         utc_time(2024, 3, 7, 0, 0, 5), "20240229"},
        {"UTC0", "15m", utc_time(2024, 3, 5, 10, 31, 0), utc_time(2024, 3, 5, 10, 44, 50),
         utc_time(2024, 3, 5, 10, 45, 5), "20240305103000"},
    };
    for (const auto &c : cases) {
        ZoneGuard zone(c.zone);
        TempDir dir;
        FakeConfig keys;
        keys.set("ROTATELOGS", c.period);
        set_program_clock(c.mark);
        LogService log(dir.path());
        log_update_rotate_values(nullptr);
        log_set_sweep_walk(LOG_WALK_CONNECTORS, connector_walk);
        log_set_sweep_walk(LOG_WALK_GROUPS, group_walk);
        walk_calls = 0;
        xloglevel = XLOG_DEBUG;
        xlog(XLOG_DEBUG, "old: debug\n");
        xlog(LOGFAC_ORPHANS | XLOG_INFO, "old: orphans\n");
        xlog_cb3(nullptr, nullptr, "smsc1", nullptr, LOGFAC_PDU | XLOG_INFO, "old: pdu\n");
        set_program_clock(c.before);
        xlog(XLOG_INFO, "old: general\n");
        EXPECT_EQ(walk_calls.load(), 0) << c.period;
        set_program_clock(c.after);
        xlog(XLOG_INFO, "new: general\n");
        std::string s = std::string(".") + c.stamp;
        // the registries are walked by the next flush, not by the writer
        EXPECT_EQ(walk_calls.load(), 0) << c.period;
        logserver_flush();
        EXPECT_EQ(walk_calls.load(), 1) << c.period;
        logserver_flush();
        EXPECT_EQ(walk_calls.load(), 1) << c.period << ": one walk per boundary";
        static const std::regex prefix(R"(^.{26} (\|[0-9A-F]{16}\| )?([A-Z0-9]+ +)?)");
        auto text = [&](const std::string &file) {
            std::vector<std::string> out;
            for (const auto &l : log.lines(file))
                out.push_back(std::regex_replace(l, prefix, ""));
            return out;
        };
        EXPECT_EQ(text("general" + s), (std::vector<std::string>{"old: general"})) << c.period;
        EXPECT_EQ(text("debug" + s), (std::vector<std::string>{"old: debug", "old: general"}))
            << c.period;
        EXPECT_EQ(text("orphans" + s), (std::vector<std::string>{"old: orphans"})) << c.period;
        EXPECT_EQ(text("pdu.smsc1" + s), (std::vector<std::string>{"old: pdu"})) << c.period;
        // the new files hold what came after; the walk's own line included
        EXPECT_EQ(text("general"), (std::vector<std::string>{"new: general", "walk: connectors"}))
            << c.period;
        EXPECT_FALSE(exists(log.path("group.g1" + s))); // no file yet: nothing to rename
        EXPECT_FALSE(exists(log.path("general.1")));    // no size rotation
    }
}

TEST_F(LogTest, ConnectorOwnPeriodAndNoDoubleRotation)
{
    ZoneGuard zone("UTC0");
    conf.set("ROTATELOGS", "1h");
    time_t t0 = utc_time(2024, 3, 5, 10, 30, 0);
    set_program_clock(t0);
    LogService log(tmp.path());
    log_update_rotate_values(nullptr);
    log_set_sweep_walk(LOG_WALK_CONNECTORS, connector_walk);

    // a connector with its own period of one minute
    rotate_params_t minute = {60, 0, 0};
    xlogconnector(LOGFAC_CONNECTOR, "fast", &minute, "a\n", t0 + 5);   // sets the mark
    xlogconnector(LOGFAC_CONNECTOR, "fast", &minute, "b\n", t0 + 59);  // same minute
    xlogconnector(LOGFAC_CONNECTOR, "fast", &minute, "c\n", t0 + 61);  // next minute
    EXPECT_EQ(log.lines("connector.fast.20240305103000"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(log.lines("connector.fast"), (std::vector<std::string>{"c"}));

    // a connector following the global period, rotated by its own check
    // first: the sweep's walk must not rename its new file over the old one
    xlogconnector(LOGFAC_CONNECTOR, "smsc1", nullptr, "old\n", t0 + 100);
    time_t t1 = utc_time(2024, 3, 5, 11, 0, 10);
    set_program_clock(t1);
    // the event carries its own time: a second past the boundary
    xlogconnector(LOGFAC_CONNECTOR, "smsc1", nullptr, "new\n", t1);
    EXPECT_EQ(log.lines("connector.smsc1.20240305100000"), std::vector<std::string>{"old"});
    EXPECT_EQ(log.lines("connector.smsc1"), std::vector<std::string>{"new"});
}

TEST_F(LogTest, IdleFilesAreReopenedAfterFiveSeconds)
{
    LogService log(tmp.path());
    time_t t = utc_time(2031, 6, 1, 10, 0, 0);
    struct Case {
        int gap;
        bool reappears;
    } cases[] = {{5, false}, {6, true}};
    for (const auto &c : cases) {
        xlogconnector(LOGFAC_CONNECTOR, "c", nullptr, "first\n", t);
        unlink(log.path("connector.c").c_str()); // an operator removes the file
        xlogconnector(LOGFAC_CONNECTOR, "c", nullptr, "second\n", t + c.gap);
        EXPECT_EQ(exists(log.path("connector.c")), c.reappears) << c.gap;
        t += 100;
    }
}

TEST_F(LogTest, LogDirectoryChoice)
{
    char *saved = zorvdir;
    zorvdir = xstrdup(tmp.path().c_str());
    setenv("ZORVLOGDIR", "logs", 1);
    logserver_alloc();
    unsetenv("ZORVLOGDIR");
    xlog(XLOG_INFO, "relative\n");
    logserver_free();
    EXPECT_EQ(zorvtest::split_lines(zorvtest::read_file(tmp.file("logs/general"))).size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(tmp.file("logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    logserver_alloc(); // no ZORVLOGDIR: log under the base directory
    xlog(XLOG_INFO, "default\n");
    logserver_free();
    EXPECT_EQ(zorvtest::split_lines(zorvtest::read_file(tmp.file("log/general"))).size(), 1u);

    // an unusable directory: reported on standard error, nothing written
    zorvtest::write_file(tmp.file("plain"), "");
    setenv("ZORVLOGDIR", tmp.file("plain/sub").c_str(), 1);
    logserver_alloc();
    unsetenv("ZORVLOGDIR");
    testing::internal::CaptureStderr();
    xlog(XLOG_ERROR, "lost\n");
    std::string err = testing::internal::GetCapturedStderr();
    logserver_free();
    EXPECT_EQ(err, "log_getfilename: Can't create log directory `" + tmp.file("plain/sub") + "'\n");
    zorv_free(zorvdir);
    zorvdir = saved;
}

TEST_F(LogTest, FlushAndLongObjectNames)
{
    LogService log(tmp.path());
    log_enable_flushlogs(); // from now on lines wait in the stream buffers
    xlog(XLOG_INFO, "buffered\n");
    EXPECT_TRUE(log.lines("general").empty());
    logserver_flush();
    EXPECT_EQ(log.lines("general").size(), 1u);
    conf.set("NOLOGSERVER", "1");
    logserver_initvalues(nullptr);
    xlog(XLOG_INFO, "flushed at once\n");
    EXPECT_EQ(log.lines("general").size(), 2u);
    // an object name too long for a path is cut, not overflowed
    std::string name(5000, 'n');
    xlog_cb3(nullptr, nullptr, name.c_str(), nullptr, LOGFAC_PLUGIN | XLOG_INFO, "x\n");
}

// Many threads write through every path at once while files rotate; every
// line must arrive whole and none may be lost.
TEST_F(LogTest, ConcurrentWritersNeverInterleaveOrLoseLines)
{
    LogService log(tmp.path());
    conf.set("ROTATELOGS", "20k:1000");
    log_update_rotate_values(nullptr);
    log_capture();
    constexpr int threads = 8, per_thread = 400;
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
        while (!stop.load()) {
            logserver_flush();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([t] {
            std::string pad(t * 13 % 200, 'p');
            for (int i = 0; i < per_thread; i++) {
                xlog(XLOG_WARNING, "w%d: line %d %s end\n", t, i, pad.c_str());
                xlog_cb3(nullptr, nullptr, "shared", nullptr, LOGFAC_CONNECTOR | XLOG_INFO,
                         "c%d: line %d %s end\n", t, i, pad.c_str());
                if (i % 50 == 0)
                    set_time_offset(i / 50); // seconds move on, so rotations happen
            }
        });
    }
    for (auto &t : ts)
        t.join();
    stop = true;
    flusher.join();
    pbuf_t *captured = log_get_captured();
    EXPECT_EQ(pbuf_size(captured), threads * per_thread);
    pbuf_free(captured);
    logserver_flush();

    auto count_lines = [&](const std::string &base, const std::regex &re) {
        std::map<std::string, int> seen;
        for (const auto &f : zorvtest::split_lines(zorvtest::run_command("ls " + tmp.path()))) {
            if (f != base && f.rfind(base + ".", 0) != 0)
                continue;
            for (const auto &l : log.lines(f)) {
                if (l.find("zorvd running") != std::string::npos)
                    continue;
                std::smatch m;
                EXPECT_TRUE(std::regex_match(l, m, re)) << l;
                if (m.size() > 1)
                    seen[m[1]]++;
            }
        }
        return seen;
    };
    std::regex general(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \|[0-9A-F]{16}\| WARNING  (w\d+: line \d+) p* end)");
    std::regex conn(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} INFO     (c\d+: line \d+) p* end)");
    auto g = count_lines("general", general);
    auto c = count_lines("connector.shared", conn);
    EXPECT_EQ(g.size(), (size_t)threads * per_thread);
    EXPECT_EQ(c.size(), (size_t)threads * per_thread);
    for (const auto &[k, n] : g)
        EXPECT_EQ(n, 1) << k;
    EXPECT_TRUE(exists(log.path("general.1")));
}

// Sixteen threads write numbered lines to the general and debug files and
// to one connector event file while the program clock moves on, so that
// the debug and event files are rotated by size many times and all of them
// by time at the hour. Every line is found exactly once, whole, and each
// thread's lines follow one another in order: within every file, and
// across the files (each file holds one unbroken stretch of a thread's
// numbers).
TEST_F(LogTest, SixteenThreadsAcrossSizeAndTimeRotations)
{
    ZoneGuard zone("UTC0");
    conf.set("ROTATELOGS", "1h");
    conf.set("ROTATELOGS_DEBUG", "8k:100000");
    time_t t0 = utc_time(2024, 3, 5, 10, 59, 40);
    set_program_clock(t0);
    LogService log(tmp.path());
    logserver_initvalues(nullptr);
    log_update_rotate_values(nullptr);
    log_enable_flushlogs(); // lines wait in the stream buffers across rotations
    conf.set("LOGLEVEL", "5"); // the debug file receives every line from the first
    log_setlevels(nullptr, 0, 0);
    const rotate_params_t event_size = {0, 8192, 100000};
    const int base_offset = (int)(t0 - time(nullptr));

    constexpr int threads = 16, per_thread = 1500, lines_per_second = 400;
    std::atomic<long> written{0};
    std::mutex clock_lock;
    long clock_step = 0;
    // the clock moves one second per 400 lines, never backwards
    auto tick = [&] {
        long n = ++written;
        if (n % lines_per_second != 0)
            return;
        std::lock_guard<std::mutex> g(clock_lock);
        if (n / lines_per_second > clock_step) {
            clock_step = n / lines_per_second;
            set_time_offset(base_offset + (int)clock_step);
        }
    };
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
        while (!stop.load()) {
            logserver_flush();
            usleep(1000);
        }
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([&, t] {
            const std::string short_pad((size_t)(t * 7 % 60), 'p');
            const std::string long_pad(9000, 'p'); // longer than any buffer of a file
            for (int i = 0; i < per_thread; i++) {
                const std::string &pad = i % 97 == t ? long_pad : short_pad;
                switch (i % 3) {
                case 0: // the general and the debug file
                    xlog(XLOG_INFO, "t%d: %d %s end\n", t, i, pad.c_str());
                    break;
                case 1: // the debug file
                    xlog(XLOG_DEBUG, "t%d: %d %s end\n", t, i, pad.c_str());
                    break;
                default: { // the connector event file, as the event log stamps it
                    char stamp[LOG_STAMP_SIZE];
                    time_t now = 0;
                    log_gettime(stamp, &now);
                    std::string line = std::string(stamp) + " t" + std::to_string(t) + ": " +
                                       std::to_string(i) + " " + pad + " end\n";
                    xlogconnector(LOGFAC_CONNECTOR, "evt", &event_size, line.c_str(), now);
                    break;
                }
                }
                tick();
            }
        });
    }
    for (auto &t : ts)
        t.join();
    stop = true;
    flusher.join();
    logserver_flush();
    ASSERT_GE(clock_step, 30L) << "the clock passed the hour";

    // file -> thread -> its numbers in the order of the file
    using Seen = std::map<std::string, std::map<int, std::vector<int>>>;
    // the service's own lines: its start, the flusher's and the running line
    static const std::regex service_line("(zorvd running|logserver_flush: enter|log_setlevels: )");
    auto read_files = [&](const std::string &base, const std::regex &re, Seen &seen) {
        for (const auto &f : zorvtest::split_lines(zorvtest::run_command("ls " + tmp.path()))) {
            if (f != base && f.rfind(base + ".", 0) != 0)
                continue;
            for (const auto &l : log.lines(f)) {
                if (std::regex_search(l, service_line))
                    continue;
                std::smatch m;
                if (!std::regex_match(l, m, re)) {
                    ADD_FAILURE() << f << ": not one whole line: " << l;
                    continue;
                }
                seen[f][std::stoi(m[1])].push_back(std::stoi(m[2]));
            }
        }
    };
    auto check = [&](const char *what, const Seen &seen, const std::set<int> &kinds) {
        for (int t = 0; t < threads; t++) {
            std::vector<std::pair<int, int>> stretches; // first and last number per file
            std::vector<int> all;
            for (const auto &[file, by_thread] : seen) {
                auto it = by_thread.find(t);
                if (it == by_thread.end())
                    continue;
                const std::vector<int> &v = it->second;
                EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << what << " " << file << " t" << t;
                stretches.push_back({v.front(), v.back()});
                all.insert(all.end(), v.begin(), v.end());
            }
            std::sort(stretches.begin(), stretches.end());
            for (size_t k = 1; k < stretches.size(); k++)
                EXPECT_LT(stretches[k - 1].second, stretches[k].first)
                    << what << " t" << t << ": two files hold overlapping stretches";
            std::sort(all.begin(), all.end());
            std::vector<int> want;
            for (int i = 0; i < per_thread; i++)
                if (kinds.count(i % 3))
                    want.push_back(i);
            EXPECT_EQ(all, want) << what << " t" << t << ": every line exactly once";
        }
    };
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )";
    const std::string text = R"(t(\d+): (\d+) p* end)";
    Seen general, debug, events;
    read_files("general", std::regex(stamp + R"(\|[0-9A-F]{16}\| INFO     )" + text), general);
    read_files("debug", std::regex(stamp + R"(\|[0-9A-F]{16}\| (?:INFO |DEBUG)    )" + text),
               debug);
    read_files("connector.evt", std::regex(stamp + text), events);
    check("general", general, {0});
    check("debug", debug, {0, 1});
    check("events", events, {2});

    // the hour rotated every file once by time; the debug and event files
    // were also rotated by size, before and after the hour. Only the
    // general file is sure to have an hour's file: a size rotation of the
    // debug or event file by the last writer before the hour leaves no file
    // at the hour, and the time rotation skips a missing file (its lines
    // are in the numbered copies, which the checks above read). The hour's
    // file of the event file is shown by LateWriterNeverReplacesTheHourFile.
    const std::string hour = ".20240305100000";
    EXPECT_TRUE(exists(log.path("general" + hour)));
    for (const char *f : {"general", "debug", "connector.evt"})
        EXPECT_TRUE(exists(log.path(f))) << f;
    EXPECT_FALSE(exists(log.path("general.1")));
    EXPECT_TRUE(exists(log.path("debug.5")));
    EXPECT_TRUE(exists(log.path("connector.evt.5")));
}

// A connector's event lines carry the second their writer read before it
// took the lock, so a writer may arrive with a second from before the hour
// after another one rotated the file at the hour. Its size rotation must
// not pull the time mark back: a second time rotation into the same hour's
// name replaced the hour's file, and the lines in it were gone.
TEST_F(LogTest, LateWriterNeverReplacesTheHourFile)
{
    ZoneGuard zone("UTC0");
    conf.set("ROTATELOGS", "1h");
    set_program_clock(utc_time(2024, 3, 5, 10, 59, 50));
    LogService log(tmp.path());
    log_update_rotate_values(nullptr);
    const rotate_params_t event_size = {0, 100, 10}; // two lines pass the limit
    const time_t before = utc_time(2024, 3, 5, 10, 59, 50);
    const time_t late = utc_time(2024, 3, 5, 10, 59, 59); // read before the hour
    const time_t hour = utc_time(2024, 3, 5, 11, 0, 0);
    const struct {
        time_t now;
        const char *text;
    } writes[] = {
        {before, "a"},   // the hour's file
        {hour, "b"},     // rotates at the hour
        {late, "c"},     // passes the size limit: rotated by size
        {late, "d"},     // a new file, same late second
        {hour + 1, "e"}, // the mark still holds the hour: no second time rotation
    };
    for (const auto &w : writes) {
        std::string line = "event " + std::string(w.text) + " " + std::string(50, 'p') + "\n";
        xlogconnector(LOGFAC_CONNECTOR, "evt", &event_size, line.c_str(), w.now);
    }
    logserver_flush();
    std::map<std::string, int> seen;
    for (const auto &f : zorvtest::split_lines(zorvtest::run_command("ls " + tmp.path()))) {
        if (f.rfind("connector.evt", 0) != 0)
            continue;
        for (const auto &l : log.lines(f))
            seen[l.substr(6, 1)]++;
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}}));
    EXPECT_EQ(log.lines("connector.evt.20240305100000").size(), 1u);
}

// The service ends and starts again while threads write to files found
// without the lock: none of them touches a queue after it was freed, and
// the end returns.
TEST_F(LogTest, ServiceEndsWhileThreadsLog)
{
    auto log = std::make_unique<LogService>(tmp.path());
    std::atomic<bool> stop{false};
    std::atomic<long> lines{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
        ts.emplace_back([&, t] {
            std::string name = "c" + std::to_string(t % 3);
            while (!stop.load()) {
                xlog(XLOG_INFO, "life: general %d\n", t);
                xlog_cb3(nullptr, nullptr, name.c_str(), nullptr, LOGFAC_PDU | XLOG_INFO,
                         "life: pdu %d\n", t);
                xlogconnector(LOGFAC_CONNECTOR, name.c_str(), nullptr, "life: event\n",
                              xgetsecs2("test"));
                lines++;
            }
        });
    }
    for (int round = 0; round < 20; round++) {
        long before = lines.load();
        for (int i = 0; i < 10000 && lines.load() < before + 20; i++)
            usleep(1000);
        ASSERT_GE(lines.load(), before + 20) << "the writers stalled in round " << round;
        must_return("the end of the service while threads log", 20, [] { logserver_free(); });
        setenv("ZORVLOGDIR", tmp.path().c_str(), 1);
        logserver_alloc();
        unsetenv("ZORVLOGDIR");
    }
    stop = true;
    for (auto &t : ts)
        t.join();
    log.reset();
    EXPECT_TRUE(exists(tmp.file("general")));
}

// Lines still buffered when the process calls exit reach their files, as
// those of a C stream would.
TEST_F(LogTest, BufferedLinesReachTheFilesAtExit)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("ZORVLOGDIR", tmp.path().c_str(), 1);
        logserver_alloc();
        log_enable_flushlogs();
        xlog(XLOG_INFO, "before exit\n");
        xlogconnector(LOGFAC_CONNECTOR, "c", nullptr, "event before exit\n", xgetsecs2("test"));
        exit(0);
    }
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; i++) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            usleep(10000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto general = zorvtest::split_lines(zorvtest::read_file(tmp.file("general")));
    ASSERT_EQ(general.size(), 1u);
    EXPECT_NE(general[0].find("INFO     before exit"), std::string::npos) << general[0];
    EXPECT_EQ(zorvtest::read_file(tmp.file("connector.c")), "event before exit\n");
}

// Child processes (external programs, the fork helper) must not inherit
// the log files.
TEST_F(LogTest, LogFilesAreClosedOnExec)
{
    LogService log(tmp.path());
    xloglevel = XLOG_DEBUG;
    xlog(XLOG_DEBUG, "to the debug file\n");
    xlog(XLOG_INFO, "to the general file\n");
    xlogconnector(LOGFAC_CONNECTOR, "c", nullptr, "event\n", xgetsecs2("test"));
    char *real = realpath(tmp.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    std::string dir = std::string(real) + "/";
    free(real);
    int seen = 0;
    DIR *d = opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d)) {
        char link[4096];
        std::string fdpath = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(fdpath.c_str(), link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = '\0';
        if (std::string(link).rfind(dir, 0) != 0)
            continue;
        seen++;
        EXPECT_TRUE(fcntl(atoi(e->d_name), F_GETFD) & FD_CLOEXEC) << link;
    }
    closedir(d);
    EXPECT_EQ(seen, 3) << "general, debug and connector.c open";
}

// The daemon applies its clock offset after the log service exists. The
// first write on the shifted clock must neither rotate the files of the
// start nor rename the general file onto the copy an earlier run left for
// that period.
TEST_F(LogTest, RotationMarkIsTakenOnTheShiftedClock)
{
    ZoneGuard zone("UTC0");
    conf.set("ROTATELOGS", "1h");
    zorvtest::write_file(tmp.file("general.20240305100000"), "earlier run\n");
    set_program_clock(utc_time(2024, 3, 5, 10, 30, 0)); // the system clock
    LogService log(tmp.path());
    xlog(XLOG_INFO, "start-up line\n");
    set_program_clock(utc_time(2024, 3, 5, 11, 30, 0)); // TIME_OFFSET=60 applied
    logserver_initvalues(nullptr);
    log_update_rotate_values(nullptr);
    xlog(XLOG_INFO, "first line on the shifted clock\n");
    logserver_flush();
    EXPECT_EQ(log.lines("general.20240305100000"), std::vector<std::string>{"earlier run"});
    EXPECT_FALSE(exists(log.path("general.20240305110000")));
    EXPECT_EQ(log.lines("general").size(), 2u);

    // the next boundary of the shifted clock rotates as usual
    set_program_clock(utc_time(2024, 3, 5, 12, 0, 5));
    xlog(XLOG_INFO, "next hour\n");
    EXPECT_EQ(log.lines("general.20240305110000").size(), 2u);
    EXPECT_EQ(log.lines("general.20240305100000"), std::vector<std::string>{"earlier run"});
}

std::atomic<int> summary_walk_calls{0};

// A registry walk that reports through the repeat summaries, as a pool
// walk reports a busy pool.
void summary_walk(log_rotate_func_t rotate, void *ctx)
{
    summary_walk_calls++;
    vbuf_t *v = vbuf_createbuf("walk: every client of the pool is busy");
    periodic_entry(nullptr, LOGFAC_GENERAL, v);
    vbuf_destroy(v);
    rotate(LOGFAC_CONNECTOR, "smsc1", ctx);
}

// The registries are walked with no caller's lock held: the write that
// crosses the boundary may hold the summary lock (or a registry's lock),
// which the walk itself needs.
TEST_F(LogTest, SweepWalksRunFromTheFlushWithNoCallersLockHeld)
{
    ZoneGuard zone("UTC0");
    conf.set("ROTATELOGS", "1h");
    set_program_clock(utc_time(2024, 3, 5, 10, 30, 0));
    LogService log(tmp.path());
    log_update_rotate_values(nullptr);
    periodic_init();
    log_set_sweep_walk(LOG_WALK_URLHANDLER_POOLS, summary_walk);
    summary_walk_calls = 0;
    xloglevel = XLOG_DEBUG;
    xlog(XLOG_INFO, "old: general\n");
    xlogconnector(LOGFAC_CONNECTOR, "smsc1", nullptr, "old event\n", xgetsecs2("test"));

    set_program_clock(utc_time(2024, 3, 5, 11, 0, 5));
    must_return("a first occurrence crossing the hour", 20, [] {
        vbuf_t *v = vbuf_createbuf("tls: handshake failed");
        periodic_entry(nullptr, LOGFAC_GENERAL, v);
        vbuf_destroy(v);
    });
    EXPECT_EQ(summary_walk_calls.load(), 0);
    must_return("the flush after the boundary", 20, [] { logserver_flush(); });
    EXPECT_EQ(summary_walk_calls.load(), 1);
    periodic_clear();

    EXPECT_EQ(log.lines("connector.smsc1.20240305100000"), std::vector<std::string>{"old event"});
    auto debug = log.lines("debug");
    auto has = [&](const std::string &text) {
        return std::any_of(debug.begin(), debug.end(), [&](const std::string &l) {
            return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
        });
    };
    EXPECT_TRUE(has("DEBUG    tls: handshake failed"));
    EXPECT_TRUE(has("DEBUG    walk: every client of the pool is busy"));
}

// A size rotation renames the copies that exist, not every number up to
// the configured count.
TEST_F(LogTest, SizeRotationShiftsOnlyTheCopiesThatExist)
{
    ZoneGuard zone("UTC0");
    time_t t = utc_time(2024, 3, 5, 10, 30, 0);
    set_program_clock(t);
    LogService log(tmp.path());
    conf.set("ROTATELOGS", "1k:1000000");
    logserver_initvalues(nullptr);
    log_update_rotate_values(nullptr);
    zorvtest::write_file(tmp.file("general.7"), "stray copy\n");
    std::string pad(1100, 'x');
    for (int i = 1; i <= 3; i++) {
        set_program_clock(t + 10 * i);
        long before = renames.load();
        xlog(XLOG_INFO, "big %d %s\n", i, pad.c_str()); // passes the limit: rotates
        // rotation i moves the i - 1 copies and the file itself
        EXPECT_EQ(renames.load() - before, i) << "rotation " << i;
    }
    for (int i = 1; i <= 3; i++)
        EXPECT_TRUE(exists(log.path("general." + std::to_string(i)))) << i;
    EXPECT_FALSE(exists(log.path("general.4")));
    auto oldest = log.lines("general.3");
    ASSERT_EQ(oldest.size(), 1u);
    EXPECT_NE(oldest[0].find("big 1 "), std::string::npos);
    // a copy beyond a gap is left alone
    EXPECT_EQ(log.lines("general.7"), std::vector<std::string>{"stray copy"});
}

// A refresh changes the levels while every other thread reads them.
TEST_F(LogTest, LevelsChangeWhileThreadsLog)
{
    LogService log(tmp.path());
    std::atomic<bool> stop{false};
    std::atomic<long> seen{0}, rounds{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++) {
        ts.emplace_back([&] {
            while (!stop.load()) {
                xlog(XLOG_DEBUG, "lv: debug\n");
                xlog(LOGFAC_DLR | XLOG_DEBUG, "lv: dlr\n");
                xlog_cb(refuse_all, nullptr, nullptr, LOGFAC_SAT | XLOG_DEBUG, "lv: sat\n");
                seen += cc_loglevel; // as the connector configuration reads it
                rounds++;
            }
        });
    }
    while (rounds.load() < 30)
        std::this_thread::yield();
    for (int i = 0; i < 200; i++) {
        const char *level = i % 2 ? "6" : "3";
        conf.set("LOGLEVEL", level);
        conf.set("CONNECTOR_LOGLEVEL", level);
        conf.set("DLR_LOGLEVEL", level);
        conf.set("SAT_LOGLEVEL", level);
        log_setlevels(nullptr, 0, 0);
    }
    stop = true;
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(xloglevel, 6);
    EXPECT_EQ(cc_loglevel, 6);
    EXPECT_EQ(dlr_loglevel, 6);
    EXPECT_EQ(sat_loglevel, 6);
    EXPECT_GT(seen.load(), 0);
}

// Two refreshes capture at once: each gets a list of its own with the
// warnings logged while it ran, and neither list is lost.
TEST_F(LogTest, TwoCapturesAtOnceEachGetTheirOwnList)
{
    LogService log(tmp.path());
    std::barrier sync(2);
    pbuf_t *got[2] = {nullptr, nullptr};
    auto refresh = [&](int i) {
        log_capture();
        sync.arrive_and_wait();
        xlog(XLOG_WARNING, "refresh %d: warning\n", i);
        sync.arrive_and_wait();
        got[i] = log_get_captured();
    };
    std::thread a(refresh, 0), b(refresh, 1);
    a.join();
    b.join();
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(got[i], nullptr) << i;
        std::vector<std::string> texts;
        for (int j = 0; j < pbuf_size(got[i]); j++)
            texts.push_back((const char *)pbuf_getat(got[i], j));
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, (std::vector<std::string>{"refresh 0: warning\n", "refresh 1: warning\n"}))
            << i;
        pbuf_free(got[i]);
    }
    EXPECT_EQ(log_get_captured(), nullptr) << "this thread captured nothing";
}

std::atomic<long> busy_rounds[4];

// A worker that logs through every path that takes the log locks, and
// can be cancelled only between its log calls.
int busy_logger(void *ptr, zorvthread_t *)
{
    int id = (int)(intptr_t)ptr;
    for (long i = 0;; i++) {
        xlog(XLOG_INFO, "busy %d: line %ld\n", id, i);
        xlog_cb3(nullptr, nullptr, "busy", nullptr, LOGFAC_CONNECTOR | XLOG_INFO,
                 "busy %d: connector line %ld\n", id, i);
        xlogconnector(LOGFAC_CONNECTOR, "events", nullptr, "busy: event\n", xgetsecs2("busy"));
        vbuf_t *v = vbuf_createbuf("busy: repeated");
        periodic_entry(nullptr, LOGFAC_GENERAL, v);
        vbuf_destroy(v);
        if (i % 8 == 0) {
            logserver_flush();
            periodic_flush();
        }
        busy_rounds[id]++;
        pthread_testcancel();
    }
    return 1;
}

// The shut-down cancels threads that are busy logging; a thread cancelled
// inside a write, a flush, a rotation or a summary must leave no lock
// behind for the threads that log after it.
TEST_F(LogTest, CancelledLoggersLeaveNoLockBehind)
{
    if (under_asan)
        GTEST_SKIP() << "the AddressSanitizer runtime cannot unwind a cancelled thread";
    LogService log(tmp.path());
    conf.set("ROTATELOGS", "2k:3"); // rotations reopen files all the time
    log_update_rotate_values(nullptr);
    periodic_init();
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    zorvthread_init();
    for (int i = 0; i < 4; i++) {
        busy_rounds[i] = 0;
        ASSERT_EQ(zorvthread_create(busy_logger, (void *)(intptr_t)i), 0);
    }
    for (int wait = 0; wait < 2000; wait++) {
        bool all = true;
        for (auto &r : busy_rounds)
            all = all && r.load() >= 50;
        if (all)
            break;
        usleep(10000);
    }
    must_return("zorvthread_shutdown", 60, [] { zorvthread_shutdown(); });
    must_return("xlog after the shut-down", 20, [] { xlog(XLOG_INFO, "after: the end\n"); });
    must_return("logserver_flush after the shut-down", 20, [] { logserver_flush(); });
    must_return("the summaries after the shut-down", 20, [] {
        periodic_flush();
        periodic_clear();
    });
    list_clear_registrars();
    // the line may have taken its file over the limit and so into general.1
    auto lines = log.lines("general");
    auto older = log.lines("general.1");
    lines.insert(lines.end(), older.begin(), older.end());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("INFO     after: the end") != std::string::npos;
    }));
}

} // namespace
