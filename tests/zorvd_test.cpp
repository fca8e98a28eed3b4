// zorv-sql: real
// zorv-acl: real
// zorv-real: profiling connectorin sat merge
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <tchdb.h>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "confdir.h"
#include "connector.h"
#include "connectorqueue.h"
#include "db.h"
#include "dynconf3.h"
#include "log.h"
#include "logcapture.h"
#include "logtest.h"
#include "mariadb.h"
#include "memory.h"
#include "mysql.h"
#include "queue.h"
#include "queuetype.h"
#include "service.h"
#include "shm.h"
#include "sweep.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"
#include "zorvd.h"

namespace {

using zorvtest::ConfigDir;
using zorvtest::LogCapture;
using zorvtest::TempDir;

const std::string kZorvd = ZORV_BINARY_DIR "/zorvd";

// A control-segment key of this process's own (the daemon's tests run
// side by side with other test programs).
int test_key(int n)
{
    return 0x5b000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

std::string hex_key(int key)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08x", (unsigned)key);
    return b;
}

void remove_segment(int key)
{
    int id = shmget((key_t)key, 0, 0);
    if (id != -1)
        shmctl(id, IPC_RMID, nullptr);
}

bool segment_exists(int key)
{
    return shmget((key_t)key, 0, 0) != -1;
}

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs the built daemon with base and working directory dir.
Result run_zorvd(const std::string &dir, const std::vector<std::string> &args)
{
    TempDir errdir;
    std::string cmd = "cd '" + dir + "' && env -u ZORVLOGDIR ZORVDIR='" + dir + "' TZ=UTC '" +
                      kZorvd + "'";
    for (const auto &a : args)
        cmd += " '" + a + "'";
    cmd += " 2>'" + errdir.file("err") + "'";
    Result r;
    r.out = zorvtest::run_command(cmd, &r.status);
    r.err = zorvtest::read_file(errdir.file("err"));
    return r;
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    if (what.empty())
        return 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size())
        n++;
    return n;
}

// Polls cond every 100 ms until it holds or timeout_ms passed.
template <class F> bool eventually(F cond, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 100) {
        if (cond())
            return true;
        usleep(100 * 1000);
    }
    return cond();
}

// ==== command line ===========================================================================

struct CommandCase {
    std::vector<std::string> args;
    int status;
    const char *out; // a regular expression over all of standard output
    const char *err;
};

// The options are compared exactly and the last mode wins; --help and a
// refused option end the process at once. The help lines and --version
// start with the same banner.
TEST(ZorvdCommandLine, OptionsModesAndTexts)
{
    const std::string banner = "(-+)\nVANTREL \\d+\\.\\d+\\.\\d+\\.[0-9a-f]{6}/"
                               "\\d{4}-\\d\\d-\\d\\d \\([^)]+\\)\n\\1\n";
    const std::string hint = "Run \"zorvd --help\" for more information on options\\.\n";
    const std::string help = banner + "Syntax:\nzorvd \\[options\\]\n\nOptions:\n(--.*\n){15}";
    const std::string version =
        banner + "SSL support enabled, using OpenSSL version OpenSSL .*\\.\n--\n";
    const CommandCase cases[] = {
        {{"-version"}, 1, "Invalid option -version\n", ""},
        {{"--bogus"}, 1, "Invalid option --bogus\n", ""},
        {{"stray"}, 1, "Invalid option stray\nServer not started\\.\n", ""},
        {{"--seqno"}, 1, "", "Missing value for --seqno\n"},
        {{"--seqno", "12x"}, 1, "", "Invalid value for --seqno\n"},
        {{"--seqno", "9007199254740993", "-v"}, 0, "Seqno will restart at 9007199254740993\n", ""},
        {{"--seqno", "-1", "--version"}, 0, "Seqno will restart at -1\n", ""},
        {{"--version"}, 0, "", ""},
        {{"--stop", "--help"}, 0, "", ""},
        {{"-h"}, 0, "", ""},
    };
    for (const CommandCase &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        TempDir dir;
        Result r = run_zorvd(dir.path(), c.args);
        EXPECT_EQ(r.status, c.status);
        std::string out = c.out;
        if (out.rfind("Invalid option", 0) == 0) {
            // the hint follows the first line
            size_t nl = out.find('\n');
            out = out.substr(0, nl + 1) + hint + out.substr(nl + 1);
        }
        const std::string &last = c.args.back();
        if (last == "--help" || last == "-h")
            out += help;
        else if (last == "--version" || last == "-v")
            out += version;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(out))) << r.out;
        EXPECT_EQ(r.err, c.err);
    }

    TempDir dir;
    Result h = run_zorvd(dir.path(), {"--help"});
    EXPECT_NE(h.out.find("\n--verify       Check the configuration"), std::string::npos) << h.out;
    Result v = run_zorvd(dir.path(), {"--version"});
    auto lines = zorvtest::split_lines(h.out);
    auto vlines = zorvtest::split_lines(v.out);
    ASSERT_GE(lines.size(), 21u);
    ASSERT_GE(vlines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              std::vector<std::string>(vlines.begin(), vlines.begin() + 3));
    EXPECT_EQ(lines[0].size(), lines[1].size());
    // each option name padded to 15 columns, the description after it
    const std::regex padded("(--[a-z]+) +[^ ].*");
    EXPECT_EQ(lines[6], "Options:");
    for (size_t i = 7; i < lines.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, padded)) << lines[i];
        EXPECT_EQ(lines[i].find_first_not_of(' ', m[1].length()), 15u) << lines[i];
    }
}

struct OptionsCase {
    std::vector<const char *> args;
    int mode, keeptty, logstdout, fromcmd, level;
    long long seqno;
    int yes;
};

// The flags and settings each option leaves behind (the cases that do not
// end the process).
TEST(ZorvdCommandLine, OptionEffects)
{
    const OptionsCase cases[] = {
        {{"--debug"}, ZORVD_MODE_SERVER, 0, 1, 1, XLOG_DEBUG2, -1, 0},
        {{"-debug2", "--nostdout"}, ZORVD_MODE_SERVER, 0, 0, 1, XLOG_DEBUG2, -1, 0},
        {{"--version", "--stop"}, ZORVD_MODE_STOP, 0, 0, 0, XLOG_INFO, -1, 0},
        {{"-fg", "-reload"}, ZORVD_MODE_RELOAD, 1, 0, 0, XLOG_INFO, -1, 0},
        {{"--refresh"}, ZORVD_MODE_REFRESH, 0, 0, 0, XLOG_INFO, -1, 0},
        {{"-upgradedb", "--yes"}, ZORVD_MODE_UPGRADEDB, 1, 0, 0, XLOG_INFO, -1, 1},
        {{"--upgradesql"}, ZORVD_MODE_UPGRADESQL, 1, 0, 0, XLOG_INFO, -1, 0},
        {{"-verify"}, ZORVD_MODE_VERIFY, 0, 1, 0, XLOG_INFO, -1, 0},
        {{"--importxml"}, ZORVD_MODE_IMPORTXML, 0, 1, 0, XLOG_INFO, -1, 0},
        {{"-exportxml", "-nostdout"}, ZORVD_MODE_EXPORTXML, 0, 0, 0, XLOG_INFO, -1, 0},
        {{"--initdbconfig", "-testing"}, ZORVD_MODE_INITDBCONFIG, 0, 0, 0, XLOG_INFO, -1, 0},
        {{"-seqno", "4294967296"}, ZORVD_MODE_SERVER, 0, 0, 0, XLOG_INFO, 4294967296LL, 0},
        {{"--seqno", "-7"}, ZORVD_MODE_SERVER, 0, 0, 0, XLOG_INFO, -7, 0},
    };
    for (const OptionsCase &c : cases) {
        SCOPED_TRACE(c.args[0]);
        zorvdrunmode = ZORVD_MODE_SERVER;
        keeptty = logstdout = loglevelfromcmd = yes_entered = 0;
        seqno_start = -1;
        xloglevel = cc_loglevel = dlr_loglevel = XLOG_INFO;
        std::vector<char *> argv{(char *)"zorvd"};
        for (const char *a : c.args)
            argv.push_back((char *)a);
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_options((int)argv.size() - 1, argv.data()), (int)argv.size() - 1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(zorvdrunmode, c.mode);
        EXPECT_EQ(keeptty, c.keeptty);
        EXPECT_EQ(logstdout, c.logstdout);
        EXPECT_EQ(loglevelfromcmd, c.fromcmd);
        EXPECT_EQ(xloglevel.load(), c.level);
        EXPECT_EQ(cc_loglevel.load(), c.level);
        EXPECT_EQ(dlr_loglevel.load(), c.level);
        EXPECT_EQ((long long)seqno_start, c.seqno);
        EXPECT_EQ(yes_entered, c.yes);
    }
    // a word that is not an option ends the walk there
    char *argv[] = {(char *)"zorvd", (char *)"--fg", (char *)"word", (char *)"--stop", nullptr};
    zorvdrunmode = ZORVD_MODE_SERVER;
    EXPECT_EQ(get_options(4, argv), 2);
    EXPECT_EQ(zorvdrunmode, ZORVD_MODE_SERVER);
    zorvdrunmode = ZORVD_MODE_SERVER;
    keeptty = logstdout = loglevelfromcmd = yes_entered = for_testing = 0;
    seqno_start = -1;
    xloglevel = cc_loglevel = dlr_loglevel = XLOG_INFO;
}

// ==== back ends ==============================================================================

struct BackendCase {
    const char *name;
    const char *config;
    conf_name_t key;
    backend_t dflt;
    bool lookups;     // backend_from_key with both pointers (as zorv_backend_set)
    bool use_service; // zorv_backend_set with a use_service (message store)
    backend_t backend;
    const char *report; // text reported, "" none
};

backend_t set_to = BACKEND_NONE;
service_t *used = nullptr;
void record_backend(backend_t b)
{
    set_to = b;
}
void record_service(service_t *s)
{
    used = s;
}

// The words FILE, TC and LEVELDB (exactly), BACKEND for every store
// without its own key, profiles and services by name where the caller
// looks them up, and a service only for a store that can be one.
TEST(ZorvdBackends, ChoiceFromKeys)
{
    const char *sections = "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=1\n>\n"
                           "SERVICE store <\nURL=http://127.0.0.1:1/store\n>\n";
    const BackendCase cases[] = {
        {"default", "", CONF_BACKEND_SEQNO, BACKEND_LEVELDB, false, false, BACKEND_LEVELDB, ""},
        {"scts default", "", CONF_BACKEND_SCTS, BACKEND_TC, true, false, BACKEND_TC, ""},
        {"TC everywhere", "BACKEND=TC\n", CONF_BACKEND_SEQNO, BACKEND_LEVELDB, false, false,
         BACKEND_TC, ""},
        {"FILE", "BACKEND_CONNECTORSTATE=FILE\n", CONF_BACKEND_CONNECTORSTATE, BACKEND_LEVELDB,
         false, false, BACKEND_TC, ""},
        {"key before BACKEND", "BACKEND=TC\nBACKEND_DLR=LEVELDB\n", CONF_BACKEND_DLR, BACKEND_TC,
         true, false, BACKEND_LEVELDB, ""},
        {"lower case is a name", "BACKEND_SEQNO=leveldb\n", CONF_BACKEND_SEQNO, BACKEND_LEVELDB,
         false, false, BACKEND_NONE,
         "zorvd: Can't find storage profile `leveldb' (BACKEND_SEQNO=leveldb names no section): "
         "BACKEND_SEQNO may name LEVELDB, TC or FILE\n"},
        // a profile's section where no profile is looked up: why it cannot
        // serve, here its server that is down
        {"profile not looked up", "BACKEND_SEQNO=main\n", CONF_BACKEND_SEQNO, BACKEND_LEVELDB,
         false, false, BACKEND_NONE,
         "zorvd: the server of database profile `main' cannot be reached at 127.0.0.1:1: "
         "Connection refused (BACKEND_SEQNO=main names a DB section, and no store lives in a "
         "database): BACKEND_SEQNO may name LEVELDB, TC or FILE\n"},
        // the refusal names the key the value came from, the section and
        // what the key may name instead
        {"profile", "BACKEND_DLR=main\n", CONF_BACKEND_DLR, BACKEND_LEVELDB, true, false,
         BACKEND_NONE,
         "zorvd: DB type MYSQL as storage backend is not supported (BACKEND_DLR=main names a DB "
         "section, and no store lives in a database): BACKEND_DLR may name LEVELDB, TC or FILE\n"},
        {"profile through BACKEND", "BACKEND=main\n", CONF_BACKEND_DLR, BACKEND_LEVELDB, true,
         false, BACKEND_NONE,
         "zorvd: DB type MYSQL as storage backend is not supported (BACKEND=main names a DB "
         "section, and no store lives in a database): BACKEND may name LEVELDB, TC or FILE\n"},
        {"message store on a profile", "BACKEND_QE=main\n", CONF_BACKEND_QE, BACKEND_LEVELDB,
         true, true, BACKEND_NONE,
         "zorvd: DB type MYSQL as storage backend is not supported (BACKEND_QE=main names a DB "
         "section, and no store lives in a database): BACKEND_QE may name LEVELDB, TC, FILE or "
         "a SERVICE section\n"},
        {"service for the message store", "BACKEND_QE=store\n", CONF_BACKEND_QE, BACKEND_LEVELDB,
         true, true, BACKEND_SERVICE, ""},
        {"service elsewhere", "BACKEND_DLR=store\n", CONF_BACKEND_DLR, BACKEND_LEVELDB, true,
         false, BACKEND_NONE,
         "zorvd: BACKEND %d does not support services (BACKEND_DLR=store names a SERVICE "
         "section): BACKEND_DLR may name LEVELDB, TC or FILE\n"},
    };
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    services_init();
    for (const BackendCase &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigDir dir;
        dynconf3_t *dc3 = dir.load(std::string(c.config) + sections);
        ASSERT_NE(dc3, nullptr);
        ASSERT_EQ(db_createall(dc3), 0);
        services_create_all(dc3);
        LogCapture cap(XLOG_INFO);
        cap.begin();
        set_to = BACKEND_NONE;
        used = nullptr;
        backend_t got;
        if (!c.lookups) {
            got = backend_from_key(dc3, c.key, c.dflt, nullptr, nullptr);
        } else {
            int rc = zorv_backend_set(dc3, c.key, c.dflt, c.use_service ? record_service : nullptr,
                                      record_backend);
            EXPECT_EQ(rc, c.backend == BACKEND_NONE ? -1 : 0);
            got = c.backend == BACKEND_SERVICE ? (used ? BACKEND_SERVICE : BACKEND_NONE) : set_to;
            if (c.backend == BACKEND_SERVICE) {
                EXPECT_EQ(used, service_find("store"));
                EXPECT_EQ(set_to, BACKEND_NONE);
            }
        }
        std::string out = zorvtest::log_texts(cap.end());
        EXPECT_EQ(got, c.backend);
        char report[512];
        snprintf(report, sizeof report, c.report, (int)c.key);
        if (*report)
            EXPECT_EQ(count_of(out, report), 1) << out;
        else
            EXPECT_EQ(out.find("zorvd:"), std::string::npos) << out;
        services_stop_all();
        services_cleanup();
        services_init();
        db_destroy();
    }
    services_cleanup();
    db_clear_registrars();
}

// ==== main loop ==============================================================================

// The configuration store on a directory whose server.cfg the test may
// rewrite, a current snapshot, and a control segment of the test's own.
class MainLoop : public testing::Test {
protected:
    void SetUp() override
    {
        saved_dir_ = zorvdir;
        saved_spool_ = spooldir;
        saved_envp_ = zorv_envp;
        zorvdir = xstrdup(dir_.path().c_str());
        // the stores a refresh opens are written here, not into the
        // working directory
        spooldir = xstrdup(dir_.path().c_str());
        zorv_envp = no_environment_;
        write_config("SERVERNAME=first\n");
        dynconf3_init();
        dynconf3_t *dc3 = dynconf3_new();
        ASSERT_NE(dc3, nullptr);
        dynconf3_use(dc3);
        key_ = test_key(40);
        shmptr = shm_create(key_, SHM_SIZE, 1);
        ASSERT_NE(shmptr, nullptr);
        zorvd_status_set(shmptr, ZORVD_STATUS_RUNNING);
    }
    void TearDown() override
    {
        zorvd_served_refresh_hook = nullptr;
        shm_destroy();
        remove_segment(key_);
        connectors_release_all();
        dynconf3_destroy();
        zorv_free(zorvdir);
        zorvdir = saved_dir_;
        zorv_free(spooldir);
        spooldir = saved_spool_;
        zorv_envp = saved_envp_;
    }
    void write_config(const std::string &text)
    {
        ASSERT_TRUE(zorvtest::write_file(dir_.file("server.cfg"), text));
    }
    std::string servername()
    {
        vbuf_t *v = nullptr;
        dynconf3_get_string_value(nullptr, CONF_SERVERNAME, &v);
        std::string s = v ? std::string(v->ptr, (size_t)v->len) : "";
        vbuf_destroy(v);
        return s;
    }

    TempDir dir_;
    int key_ = 0;

private:
    char *saved_dir_ = nullptr;
    char *saved_spool_ = nullptr;
    char **saved_envp_ = nullptr;
    char *no_environment_[1] = {nullptr};
};

void stop_meanwhile(int)
{
    zorvd_status_set(shmptr, ZORVD_STATUS_STOP);
}

void refresh_meanwhile(int)
{
    zorvd_status_set(shmptr, ZORVD_STATUS_REFRESH);
}

struct PassCase {
    const char *name;
    int request;
    bool broken; // server.cfg no longer loads
    void (*meanwhile)(int);
    int after;  // byte 0 after the pass
    int result; // byte 1 after the pass
    const char *servername;
};

// A refresh served through the segment writes its result into byte 1
// before byte 0 goes back to running; a request written while it was
// being served (a stop, another refresh) stays for the next pass, and a
// stop ends the loop there. A refused refresh leaves the snapshot that
// was in force.
TEST_F(MainLoop, ServedRefreshKeepsWhatArrivedMeanwhile)
{
    const PassCase cases[] = {
        {"reload applied", ZORVD_STATUS_RELOAD, false, nullptr, ZORVD_STATUS_RUNNING,
         ZORVD_REFRESH_APPLIED, "second"},
        {"refresh refused", ZORVD_STATUS_REFRESH, true, nullptr, ZORVD_STATUS_RUNNING,
         ZORVD_REFRESH_REFUSED, "first"},
        {"stop during a refresh", ZORVD_STATUS_REFRESH, false, stop_meanwhile,
         ZORVD_STATUS_STOP, ZORVD_REFRESH_APPLIED, "second"},
        {"refresh during a reload", ZORVD_STATUS_RELOAD, false, refresh_meanwhile,
         ZORVD_STATUS_REFRESH, ZORVD_REFRESH_APPLIED, "second"},
    };
    for (const PassCase &c : cases) {
        SCOPED_TRACE(c.name);
        write_config("SERVERNAME=first\n");
        ASSERT_EQ(zorvd_refresh(0, nullptr), 0);
        ASSERT_EQ(servername(), "first");
        write_config(c.broken ? "SERVERNAME=second\nDB nameless <\n>\n" : "SERVERNAME=second\n");
        zorvd_refresh_result_set(shmptr, ZORVD_REFRESH_PENDING);
        zorvd_status_set(shmptr, c.request);
        zorvd_served_refresh_hook = c.meanwhile;
        EXPECT_EQ(do_things(), 0);
        zorvd_served_refresh_hook = nullptr;
        EXPECT_EQ(zorvd_status_get(shmptr), c.after);
        EXPECT_EQ(zorvd_refresh_result_get(shmptr), c.result);
        EXPECT_EQ(servername(), c.servername);
        EXPECT_EQ(do_things(), c.after == ZORVD_STATUS_STOP ? -1 : 0);
        zorvd_status_set(shmptr, ZORVD_STATUS_RUNNING);
    }
}

// A sweep step that walks 100 connectors, 50 ms each (the slices of a
// busy gateway's expiry): a pass with nothing waiting runs it whole and
// names it in the log; a reload, a refresh or a stop written while it runs
// is taken up within 2 s, where the walk alone would hold it 5 s.
std::atomic<bool> slow_walk{false};
std::atomic<int> walked{0};

void walk_slowly(const char *step)
{
    if (slow_walk && strcmp(step, "connector_checkexpire") == 0) {
        walked++;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST_F(MainLoop, SweepGivesWayToControlRequestsAndNamesItsSlowSteps)
{
    std::string config = "SERVERNAME=first\nEXPIRE_INTERVAL=1\n";
    for (int i = 0; i < 100; i++)
        config += "CONNECTOR r" + std::to_string(i) + " <\nPROTOCOL=ROUTE\nINSTANCES=0\n>\n";
    write_config(config);
    ASSERT_EQ(zorvd_refresh(1, nullptr), 0);
    sweep_slice_hook = walk_slowly;
    struct Restore {
        ~Restore()
        {
            slow_walk = false;
            sweep_slice_hook = nullptr;
        }
    } restore;

    {
        SCOPED_TRACE("nothing waits");
        LogCapture cap(XLOG_INFO);
        cap.begin();
        walked = 0;
        slow_walk = true;
        EXPECT_EQ(do_things(), 0);
        slow_walk = false;
        std::string out = zorvtest::log_texts(cap.end());
        EXPECT_EQ(walked.load(), 100);
        EXPECT_TRUE(std::regex_search(out, std::regex("do_things: connector_checkexpire took ([5-9]|[1-9][0-9]+)\\.[0-9] s\n")))
            << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("do_things: the pass took ([5-9]|[1-9][0-9]+)\\.[0-9] s\n")))
            << out;
    }

    // The time until the pass in the walk returns is what the fault costs:
    // the request is taken up a tenth of a second after it. How long the
    // refresh itself takes (100 connectors rebuilt) is the machine's.
    using Clock = std::chrono::steady_clock;
    for (int request : {ZORVD_STATUS_RELOAD, ZORVD_STATUS_REFRESH, ZORVD_STATUS_STOP}) {
        SCOPED_TRACE("request " + std::to_string(request));
        walked = 0;
        slow_walk = true;
        std::atomic<bool> stopped{false}, quit{false};
        std::mutex lock;
        std::vector<Clock::time_point> returns;
        std::thread loop([&] {
            while (!quit) {
                int rc = do_things();
                {
                    std::lock_guard<std::mutex> g(lock);
                    returns.push_back(Clock::now());
                }
                if (rc != 0) {
                    stopped = true;
                    return;
                }
            }
        });
        ASSERT_TRUE(zorvtest::eventually([] { return walked >= 10; }, std::chrono::seconds(60)));
        const Clock::time_point written = Clock::now();
        zorvd_status_set(shmptr, request);
        const bool served = zorvtest::eventually(
            [&] {
                return request == ZORVD_STATUS_STOP ? stopped.load()
                                                    : zorvd_status_get(shmptr) == ZORVD_STATUS_RUNNING;
            },
            std::chrono::seconds(60));
        const Clock::time_point done = Clock::now();
        slow_walk = false;
        quit = true;
        loop.join();
        EXPECT_TRUE(served);
        Clock::time_point gave_way = done;
        for (Clock::time_point t : returns)
            if (t > written) {
                gave_way = t;
                break;
            }
        const double held = std::chrono::duration<double>(gave_way - written).count();
        printf("request %d: the walk gave way %.2f s after it was written, served after %.2f s\n",
               request, held, std::chrono::duration<double>(done - written).count());
        EXPECT_LT(held, 2.0) << "the walk held the request";
        EXPECT_LT(walked.load(), 100) << "the walk did not stop";
        zorvd_status_set(shmptr, ZORVD_STATUS_RUNNING);
    }
}

// A refresh written again at every slice of the sweep, so that one waits
// before every unit of its work, pass after pass (an operator's loop of
// refreshes against a large store): each pass serves one, and the sweep
// still comes to its end, a whole pass after a few that gave way, named in
// the log. Entries long past their validity period expire within the 30 s
// (they never did: each pass gave way before the first connector).
void refresh_at_every_slice(const char *)
{
    zorvd_status_set(shmptr, ZORVD_STATUS_REFRESH);
}

std::atomic<int> refreshes_served{0};

// The sweep's and the refresh's hooks a test set, and the running status,
// put back whatever the test's end.
struct SweepHooksRestored {
    ~SweepHooksRestored()
    {
        sweep_slice_hook = nullptr;
        zorvd_served_refresh_hook = nullptr;
        zorvd_status_set(shmptr, ZORVD_STATUS_RUNNING);
    }
};

TEST_F(MainLoop, SweepEndsWhileRefreshesKeepComing)
{
    zorvtest::register_lists_and_options();
    std::string config = "SERVERNAME=first\nEXPIRE_INTERVAL=1\n";
    for (int i = 0; i < 4; i++)
        config += "CONNECTOR q" + std::to_string(i) + " <\nPROTOCOL=ROUTE\nINSTANCES=0\n>\n";
    write_config(config);
    ASSERT_EQ(zorvd_refresh(1, nullptr), 0);
    connector_t *c = connector_getbyname("q3");
    ASSERT_NE(c, nullptr);
    time_t now;
    int usecs;
    xgettime2(&now, &usecs);
    const int kEntries = 5;
    for (int i = 0; i < kEntries; i++) {
        QE *qe = qe_create();
        qe->id_private = 900 + i;
        snprintf(qe->id_s, sizeof qe->id_s, "%d", 900 + i);
        qe_option_replacetime(qe, QAP_OPTION_STARTSECS, now - 60);
        qe_option_addint(qe, QAP_OPTION_VP, 1);
        // (kept in the connector's own queue: the message store is a double)
        qe->flags |= QE_FLAG_INTERNAL;
        ASSERT_EQ(connector_addqe(c, qe), 0);
    }
    ASSERT_EQ(connector_queuesize(c, 0, 0), kEntries);
    SweepHooksRestored restore;
    refreshes_served = 0;
    zorvd_served_refresh_hook = [](int) { refreshes_served++; };
    sweep_slice_hook = refresh_at_every_slice;
    LogCapture cap(XLOG_WARNING);
    cap.begin();
    zorvd_status_set(shmptr, ZORVD_STATUS_REFRESH);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int passes = 0;
    while (connector_queuesize(c, 0, 0) > 0 && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(do_things(), 0);
        passes++;
    }
    sweep_slice_hook = nullptr;
    const std::string out = zorvtest::log_texts(cap.end());
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0) << "still queued after " << passes << " passes";
    EXPECT_EQ(refreshes_served.load(), passes) << "a pass that served no refresh";
    EXPECT_NE(out.find("do_things: the expiry sweep gave way to control requests 4 passes in a "
                       "row; this pass runs it to its end first\n"),
              std::string::npos)
        << out;
}

// A stop is not held by the whole pass that follows 4 passes that gave
// way to refreshes: written while that pass walks a backlog of expired
// entries over 100 connectors (100 ms a connector, as on a loaded gateway:
// 10 s a walk), it is served within 2 s, where the whole walk would hold it
// 9 s. The connectors the walk did not reach keep their entries, whole,
// and the next pass expires them.
std::atomic<int> slow_slices{0};
std::atomic<int> stop_at_slice{0};
std::chrono::steady_clock::time_point stop_written;

void stop_during_slow_walk(const char *step)
{
    if (strcmp(step, "connector_checkexpire") != 0)
        return;
    if (++slow_slices == stop_at_slice) {
        stop_written = std::chrono::steady_clock::now();
        zorvd_status_set(shmptr, ZORVD_STATUS_STOP);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(MainLoop, StopIsServedDuringAWholeSweep)
{
    zorvtest::register_lists_and_options();
    const int kConnectors = 100, kPerConnector = 20;
    std::string config = "SERVERNAME=first\nEXPIRE_INTERVAL=1\n";
    for (int i = 0; i < kConnectors; i++)
        config += "CONNECTOR b" + std::to_string(i) + " <\nPROTOCOL=ROUTE\nINSTANCES=0\n>\n";
    write_config(config);
    ASSERT_EQ(zorvd_refresh(1, nullptr), 0);
    SweepHooksRestored restore;
    // a pass with nothing waiting ends whatever sweep an earlier test left
    ASSERT_EQ(do_things(), 0);

    std::vector<connector_t *> conns;
    time_t now;
    int usecs;
    xgettime2(&now, &usecs);
    for (int i = 0; i < kConnectors; i++) {
        connector_t *c = connector_getbyname(("b" + std::to_string(i)).c_str());
        ASSERT_NE(c, nullptr);
        conns.push_back(c);
        for (int k = 0; k < kPerConnector; k++) {
            QE *qe = qe_create();
            qe->id_private = 10000 + i * kPerConnector + k;
            snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)qe->id_private);
            qe_option_replacetime(qe, QAP_OPTION_STARTSECS, now - 60);
            qe_option_addint(qe, QAP_OPTION_VP, 1);
            qe->flags |= QE_FLAG_INTERNAL;
            ASSERT_EQ(connector_addqe(c, qe), 0);
        }
    }
    auto queued = [&] {
        int full = 0, empty = 0, other = 0;
        for (connector_t *c : conns) {
            int n = connector_queuesize(c, 0, 0);
            (n == kPerConnector ? full : n == 0 ? empty : other)++;
        }
        return std::make_tuple(full, empty, other);
    };

    LogCapture cap(XLOG_WARNING);
    cap.begin();
    refreshes_served = 0;
    zorvd_served_refresh_hook = [](int) { refreshes_served++; };
    sweep_slice_hook = refresh_at_every_slice;
    zorvd_status_set(shmptr, ZORVD_STATUS_REFRESH);
    for (int pass = 0; pass < 4; pass++)
        ASSERT_EQ(do_things(), 0);
    ASSERT_EQ(refreshes_served.load(), 4);
    ASSERT_EQ(queued(), std::make_tuple(kConnectors, 0, 0)) << "the passes did not give way";

    slow_slices = 0;
    stop_at_slice = 10;
    sweep_slice_hook = stop_during_slow_walk;
    EXPECT_EQ(do_things(), 0);
    EXPECT_EQ(do_things(), -1);
    const double held =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_written).count();
    sweep_slice_hook = nullptr;
    const std::string out = zorvtest::log_texts(cap.end());
    ASSERT_NE(out.find("do_things: the expiry sweep gave way to control requests 4 passes in a "
                       "row; this pass runs it to its end first\n"),
              std::string::npos)
        << out;
    printf("the stop was served %.2f s after it was written, %d connectors walked\n", held,
           slow_slices.load());
    EXPECT_LT(held, 2.0) << "the whole sweep held the stop";
    // each connector the walk reached before the stop expired its entries,
    // and every other one still holds all of its own
    const int reached = slow_slices - 1;
    EXPECT_EQ(queued(), std::make_tuple(kConnectors - reached, reached, 0));

    zorvd_status_set(shmptr, ZORVD_STATUS_RUNNING);
    cap.begin(); // (a line per entry expired)
    EXPECT_EQ(do_things(), 0);
    cap.end();
    EXPECT_EQ(queued(), std::make_tuple(0, kConnectors, 0)) << "the next pass left entries";
}

// ==== the built daemon =======================================================================

// A base directory for one daemon with a key of its own, and one for its
// clients holding only the key. The daemon is killed and the segment
// removed when the test ends, whatever happened.
class Daemon {
public:
    Daemon(int n, const std::string &config) : key_(test_key(n))
    {
        write_config(config);
        EXPECT_TRUE(zorvtest::write_file(client_.file("server.cfg"),
                                         "SHMKEY=" + std::to_string(key_) + "\n"));
    }
    ~Daemon()
    {
        for (pid_t pid : pids()) {
            kill(pid, SIGKILL);
            eventually([pid] { return kill(pid, 0) != 0; }, 10000);
        }
        remove_segment(key_);
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    void write_config(const std::string &config)
    {
        EXPECT_TRUE(zorvtest::write_file(dir_.file("server.cfg"),
                                         "SHMKEY=" + std::to_string(key_) + "\n" + config));
    }
    Result start(const std::vector<std::string> &args = {}) { return run_zorvd(dir_.path(), args); }
    // a server on the clients' directory, which holds the same key
    Result start_beside() { return run_zorvd(client_.path(), {}); }
    Result client(const std::string &option) { return run_zorvd(client_.path(), {option}); }
    int key() const { return key_; }
    const TempDir &dir() const { return dir_; }
    std::string log(const std::string &file = "general") const
    {
        return zorvtest::read_file(dir_.file("log/" + file));
    }

    // the daemons running on this base directory
    std::vector<pid_t> pids() const
    {
        std::vector<pid_t> found;
        char exe[PATH_MAX];
        if (!realpath(kZorvd.c_str(), exe))
            return found;
        DIR *d = opendir("/proc");
        if (!d)
            return found;
        const std::string mark = "ZORVDIR=" + dir_.path();
        while (struct dirent *e = readdir(d)) {
            pid_t pid = (pid_t)atoi(e->d_name);
            if (pid <= 0)
                continue;
            std::string base = "/proc/" + std::string(e->d_name);
            char link[PATH_MAX];
            ssize_t n = readlink((base + "/exe").c_str(), link, sizeof link - 1);
            if (n <= 0)
                continue;
            link[n] = '\0';
            if (std::string(link) != exe)
                continue;
            std::string env = zorvtest::read_file(base + "/environ");
            for (size_t pos = 0; pos < env.size();) {
                size_t end = env.find('\0', pos);
                if (end == std::string::npos)
                    end = env.size();
                if (env.compare(pos, end - pos, mark) == 0)
                    found.push_back(pid);
                pos = end + 1;
            }
        }
        closedir(d);
        return found;
    }

private:
    TempDir dir_, client_;
    int key_;
};

// The segment's line of ipcs -m, split into its columns.
std::vector<std::string> ipcs_columns(int key)
{
    std::string want = hex_key(key);
    for (const auto &line : zorvtest::split_lines(zorvtest::run_command("ipcs -m"))) {
        std::vector<std::string> cols;
        size_t pos = 0;
        while ((pos = line.find_first_not_of(' ', pos)) != std::string::npos) {
            size_t end = line.find(' ', pos);
            size_t len = end == std::string::npos ? std::string::npos : end - pos;
            cols.push_back(line.substr(pos, len));
            pos = end;
        }
        if (!cols.empty() && cols[0] == want)
            return cols;
    }
    return {};
}

// Started without --fg, the daemon leaves the terminal and its parent ends
// with 0 once the start-up reported success. Clients stop, refresh and
// reload it through the segment; a refused refresh is reported as such
// and the configuration in force stays; a second server on the key is
// refused; after the stop the segment is gone.
TEST(ZorvdDaemon, DetachedStartControlAndShutDown)
{
    Daemon d(1, "LOGLEVEL=DEBUG\n");
    Result r = d.start();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(d.pids().size(), 1u);
    auto cols = ipcs_columns(d.key());
    ASSERT_GE(cols.size(), 6u) << "no segment " << hex_key(d.key());
    EXPECT_EQ(cols[3], "600");
    EXPECT_EQ(cols[4], "1000");

    Result second = d.start();
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "Server could not be started: another zorvd is running on the base "
                          "directory " +
                              d.dir().path() + ".\n");
    // another directory with the same key finds the segment in use
    Result beside = d.start_beside();
    EXPECT_EQ(beside.status, 1);
    EXPECT_EQ(beside.out, "Server could not be started. Is it already running?\n"
                          "Permission denied to shared memory segment with key=" +
                              hex_key(d.key()) +
                              ".\nDisplay existing segments with \"ipcs -m\".\n");
    ASSERT_EQ(d.pids().size(), 1u);

    Result reload = d.client("--reload");
    EXPECT_EQ(reload.status, 0);
    EXPECT_TRUE(std::regex_match(reload.out,
                                 std::regex("Sending refresh signal to server\\.\\.\\. ok!\n"
                                            "Waiting for refresh to complete\\.\\.\\.\\.* ok!\n"
                                            "Server refreshed\\.\n")))
        << reload.out;

    // a DB section without its TYPE: the file no longer loads
    d.write_config("LOGLEVEL=INFO\nDB nameless <\n>\n");
    int before = count_of(d.log("debug"), "do_things: Enter");
    Result refused = d.client("--refresh");
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(std::regex_match(refused.out,
                                 std::regex("Sending refresh signal to server\\.\\.\\. ok!\n"
                                            "Waiting for refresh to complete\\.\\.\\.\\.* failed!\n"
                                            "Server could not be refreshed\\.\n")))
        << refused.out;
    // LOGLEVEL=DEBUG still in force: the loop's DEBUG lines go on
    EXPECT_TRUE(eventually(
        [&] { return count_of(d.log("debug"), "do_things: Enter") >= before + 3; }, 20000));
    d.write_config("LOGLEVEL=DEBUG\n");

    Result stop = d.client("--stop");
    EXPECT_EQ(stop.status, 0);
    EXPECT_TRUE(std::regex_match(
        stop.out, std::regex("About to stop zorvd server\\.\\.\\.\\.* ok!\nServer stopped\\.\n")))
        << stop.out;
    EXPECT_FALSE(segment_exists(d.key()));
    EXPECT_TRUE(eventually([&] { return d.pids().empty(); }, 30000));
    std::string log = d.log();
    EXPECT_EQ(count_of(log, "CRITICAL zorvd started"), 1) << log;
    EXPECT_EQ(count_of(log, "CRITICAL zorvd will shut down"), 1) << log;

    Result again = d.client("--stop");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "About to stop zorvd server... failed!\nIs server really running?\n");
    Result nothing = d.client("--reload");
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.out,
              "Sending refresh signal to server... failed!\nIs server really running?\n");
}

// Two daemons started at the same moment on one base directory: the one
// that finds the directory's lock taken ends with 1 and names the
// directory, before it touches the control segment; the other runs, and
// --stop still reaches it and stops it.
TEST(ZorvdDaemon, OneDaemonPerBaseDirectory)
{
    Daemon d(70, "");
    zorvtest::ChildProcess a, b;
    const std::vector<std::string> argv = {"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + d.dir().path(),
                                           kZorvd, "--fg"};
    ASSERT_TRUE(a.start(argv, d.dir().file("out-a")));
    ASSERT_TRUE(b.start(argv, d.dir().file("out-b")));
    ASSERT_TRUE(eventually([&] { return !a.running() || !b.running(); }, 60000));
    zorvtest::ChildProcess &loser = a.running() ? b : a;
    zorvtest::ChildProcess &winner = a.running() ? a : b;
    EXPECT_EQ(loser.wait(10000), 1);
    EXPECT_EQ(loser.output(), "Server could not be started: another zorvd is running on the "
                              "base directory " +
                                  d.dir().path() + ".\n");
    ASSERT_TRUE(eventually([&] { return count_of(d.log(), "zorvd started") == 1; }, 60000))
        << d.log();
    EXPECT_TRUE(winner.running());
    EXPECT_TRUE(segment_exists(d.key()));
    Result stop = d.client("--stop");
    EXPECT_EQ(stop.status, 0);
    EXPECT_TRUE(std::regex_match(
        stop.out, std::regex("About to stop zorvd server\\.\\.\\.\\.* ok!\nServer stopped\\.\n")))
        << stop.out;
    EXPECT_EQ(winner.wait(60000), 0) << winner.output();
    EXPECT_FALSE(segment_exists(d.key()));
}

// SIGTERM stops the daemon like --stop: the shut-down runs in full (the
// exit code also says the sanitizers found nothing to report) and the
// segment is gone. In the foreground nothing is forked.
TEST(ZorvdDaemon, SigtermShutsDownInOrder)
{
    Daemon d(2, "");
    zorvtest::ChildProcess p;
    ASSERT_TRUE(p.start({"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + d.dir().path(), kZorvd, "--fg"},
                        d.dir().file("out")));
    ASSERT_TRUE(eventually([&] { return count_of(d.log(), "zorvd started") == 1; }, 60000))
        << d.log();
    EXPECT_TRUE(segment_exists(d.key()));
    EXPECT_EQ(zorvtest::read_file(d.dir().file("out")), "");
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(60000), 0) << p.output();
    EXPECT_FALSE(segment_exists(d.key()));
    EXPECT_EQ(count_of(d.log(), "zorvd will shut down"), 1);
}

// A connector that nothing could serve (a library-driven one without its
// LIBRARY) is refused with one ERROR line instead of running a worker that
// logs, over and over, that it cannot work: the daemon stays up and its log
// stays small; -verify fails on the section.
TEST(ZorvdDaemon, ConnectorWithoutModuleIsRefusedOnce)
{
    const std::string config =
        "CONNECTOR lib <\nPROTOCOL=DLL\nTYPE=OUTGOING\nADDRESS=127.0.0.1:25\nINSTANCES=1\n>\n";
    const std::string refusal = "No LIBRARY specified for DLL connector lib, exiting";
    Daemon d(5, config);
    zorvtest::ChildProcess p;
    ASSERT_TRUE(p.start({"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + d.dir().path(), kZorvd, "--fg"},
                        d.dir().file("out")));
    ASSERT_TRUE(eventually([&] { return count_of(d.log(), "zorvd started") == 1; }, 60000))
        << d.log();
    size_t at_start = d.log().size();
    sleep(2);
    const std::string general = d.log();
    EXPECT_EQ(kill(p.pid(), 0), 0) << "the daemon stays up";
    EXPECT_EQ(count_of(general, refusal), 1) << general;
    EXPECT_EQ(count_of(general, " ERROR "), 1) << general;
    EXPECT_EQ(count_of(general, "serves this session"), 0) << general;
    EXPECT_LT(general.size(), at_start + 2048) << general;
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(60000), 0) << p.output();

    Daemon v(6, config);
    Result r = v.start({"-verify"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((v.log() + r.out + r.err).find(refusal), std::string::npos)
        << v.log() << r.out << r.err;
}

// "zorvd --stop" run on the daemon's own base directory shares its log
// files: once the daemon has gone it writes nothing more into them (its
// looks for the vanished segment once left an ERROR line there that read
// as the daemon's last word). The daemon's own last word is its closing
// line.
TEST(ZorvdDaemon, CleanStopLeavesNoLineInTheDaemonsLog)
{
    Daemon d(4, "LOGLEVEL=DEBUG\n");
    zorvtest::ChildProcess p;
    ASSERT_TRUE(p.start({"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + d.dir().path(), kZorvd, "--fg"},
                        d.dir().file("out")));
    ASSERT_TRUE(eventually([&] { return count_of(d.log(), "zorvd started") == 1; }, 60000))
        << d.log();
    Result stop = run_zorvd(d.dir().path(), {"--stop"});
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_EQ(p.wait(60000), 0) << p.output();
    const std::string general = d.log(), debug = d.log("debug");
    EXPECT_EQ(count_of(general, "zorvd will shut down"), 1) << general;
    EXPECT_EQ(count_of(general, " ERROR "), 0) << general;
    EXPECT_EQ(count_of(debug, "shm_create"), 0) << debug;
    // the stop ends with a closing line of its own, after everything else
    const std::string closing = " CRITICAL zorvd stopped\n";
    EXPECT_TRUE(general.size() > closing.size() &&
                general.compare(general.size() - closing.size(), closing.size(), closing) == 0)
        << general;
    EXPECT_LT(general.find("zorvd will shut down"), general.find("zorvd stopped")) << general;
}

// A users file with a line the daemon cannot read is a warning at start
// and at --reload (a failure only for --verify): the warning is printed on
// the terminal, with the reader's own text, and the exit status stays 0.
// Meanwhile the connector serves the accounts above that line, those from
// it on cannot log in; a reload of the mended file prints nothing more.
// So is a database profile that a refresh reads but does not put to use: a
// DB section new since the start, named at the refresh that adds it, and a
// DBPROFILE other than the start's, named at every refresh until a restart.
TEST(ZorvdDaemon, WhatARefreshLeavesOutIsAWarningOnTheTerminal)
{
    const int port = zorvtest::free_tcp_port();
    const std::string web = "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\n"
                            "ADDRESS=127.0.0.1:" + std::to_string(port) + "\nUSERS=users\n>\n";
    // (a profile whose server is never asked: nothing reads through it)
    const std::string with_db =
        "DBPROFILE=main\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=1\n>\n" + web;
    Daemon d(75, web);
    const std::string bad = "alice pw-a\nbob pw-b THROUGPUT=10\ncarol pw-c\n",
                      good = "alice pw-a\nbob pw-b THROUGHPUT=10\ncarol pw-c\n";
    const std::string warning = "Warning: connector web: config_reader_read: Parse failed on row 2 "
                                "in file " + d.dir().file("users") +
                                ": `bob *** THROUGPUT=10'\n";
    const std::string new_profile =
        "Warning: database profile main is new: a restart puts it to use\n";
    const std::string new_dbprofile =
        "Warning: DBPROFILE changed from `' to `main': a restart puts it to use\n";
    const std::regex refreshed("Sending refresh signal to server\\.\\.\\. ok!\n"
                               "Waiting for refresh to complete\\.\\.\\.\\.* ok!\n"
                               "Server refreshed\\.\n");
    // the answer of /bin/send to the account's message
    auto send_as = [&](const std::string &user) {
        return zorvtest::run_command("curl -s --max-time 30 'http://127.0.0.1:" +
                                     std::to_string(port) + "/bin/send?USERNAME=" + user +
                                     "&PASSWORD=pw-" + user.substr(0, 1) +
                                     "&DESTADDR=4917&MESSAGE=x'");
    };
    const std::regex taken("[0-9]+\n0\nOK\r\n"), refused("-1\n3\nLogin failed\r\n");
    const struct {
        const char *name;
        const std::string &config;
        const std::string &users;
        const char *option; // "" for the start
        std::string says;   // below the verdict
    } steps[] = {
        {"start", web, bad, "", warning},
        {"reload", web, bad, "--reload", warning},
        {"reload of the mended file", web, good, "--reload", ""},
        {"reload that adds a profile", with_db, good, "--reload", new_profile + new_dbprofile},
        {"refresh after it", with_db, good, "--refresh", new_dbprofile},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        d.write_config(step.config);
        ASSERT_TRUE(zorvtest::write_file(d.dir().file("users"), step.users));
        Result r = *step.option ? d.client(step.option) : d.start();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string out = r.out;
        if (*step.option) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(out, m, refreshed) && m.position(0) == 0) << out;
            out = m.suffix();
        }
        EXPECT_EQ(out, step.says);
        // carol, below the bad line, cannot log in
        const bool cut = step.says.find(warning) != std::string::npos;
        // (the listener may open after the parent has ended)
        EXPECT_TRUE(eventually([&] { return std::regex_match(send_as("alice"), taken); }, 20000));
        EXPECT_TRUE(std::regex_match(send_as("carol"), cut ? refused : taken));
    }
    // the general log has them too (a management session's refresh has no terminal)
    const std::string general = d.log();
    EXPECT_NE(general.find("WARNING  server_refresh: database profile main is new: a restart "
                           "puts it to use"),
              std::string::npos);
    Result stop = d.client("--stop");
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_TRUE(eventually([&] { return d.pids().empty(); }, 30000));
}

// ==== guard rails ==============================================================================

struct GuardRail {
    const char *name;
    std::string config; // general lines or sections
    const char *line;   // the message the daemon writes for it
    int verify_status;  // of --verify on this configuration alone
};

// Settings the daemon accepts but that leave something doing nothing in
// silence are named in a WARNING (a key of the other direction in the
// ERROR that ignores it, with what makes it count) by --verify, at start-up
// and at every refresh; the daemon still starts. --verify ends with its
// verdict and the count of the problems it reported, and writes nothing
// into the log files of a daemon running on the same base directory.
TEST(ZorvdGuardRails, NamedAtVerifyStartAndRefreshAndTheDaemonStillStarts)
{
    const std::string port = std::to_string(zorvtest::free_tcp_port());
    const std::string in = "CONNECTOR in <\nPROTOCOL=QAP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                           port + "\nUSERS=users\n>\n";
    const GuardRail rails[] = {
        {"a connector without instances", "CONNECTOR idle <\nPROTOCOL=ROUTE\nINSTANCES=0\n>\n",
         "WARNING  connector_createone: connector `idle' has INSTANCES=0: it runs no instance and "
         "shows DEAD (set INSTANCES=1 or more)\n",
         0},
        {"a ROUTE to no connector", "CONNECTOR r1 <\nPROTOCOL=ROUTE\nINSTANCES=1\nROUTE=nosuch\n>\n",
         "WARNING  connector_check_reference: r1 ROUTE target `nosuch' not found\n", 0},
        {"a connector's ROUTEDLR to no connector",
         "CONNECTOR r2 <\nPROTOCOL=ROUTE\nINSTANCES=1\nROUTEDLR=nosuch2\n>\n",
         "WARNING  connector_check_reference: r2 ROUTEDLR target `nosuch2' not found\n", 0},
        {"the general ROUTEDLR to no connector", "ROUTEDLR=nowhere\n",
         "WARNING  connector_createall: general ROUTEDLR target `nowhere' not found\n", 0},
        {"an account's ROUTE to no connector", in,
         "WARNING  accessuser_verify: Route to undefined connector ghost for user alice\n", 0},
        // the sample's SMPP example as it once was: no TYPE, no INSTANCES
        {"an outgoing key without TYPE",
         "CONNECTOR smsc1 <\nPROTOCOL=SMPP\nADDRESS=smsc.example.net:2775\nUSERNAME=zorv\n>\n",
         "ERROR    connector_valid_option: connector `smsc1' has option `USERNAME', which can only "
         "be used with outgoing connectors (set TYPE=OUTGOING)\n",
         1},
        {"an incoming key on an OUTGOING connector",
         "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:1\n"
         "SYSTEM_ID=gw\n>\n",
         "ERROR    connector_valid_option: connector `out' has option `SYSTEM_ID', which can only "
         "be used with incoming connectors (set TYPE=INCOMING)\n",
         1},
    };
    const std::string users = "alice changeme ROUTE=ghost\n";
    std::string all;
    int n = 60;
    for (const GuardRail &g : rails) {
        SCOPED_TRACE(g.name);
        all += g.config;
        Daemon v(n++, g.config);
        EXPECT_TRUE(zorvtest::write_file(v.dir().file("users"), users));
        Result r = v.start({"--verify"});
        EXPECT_EQ(r.status, g.verify_status) << r.out << r.err;
        EXPECT_NE(r.out.find(g.line), std::string::npos) << r.out;
        // its last line: the verdict and the count of its problems
        const std::regex verdict(std::string("\nConfiguration ") +
                                 (g.verify_status == 0 ? "valid" : "not valid") +
                                 ", [1-9][0-9]* problems? reported above\\.\n$");
        EXPECT_TRUE(std::regex_search(r.out, verdict)) << r.out;
    }

    // all of them at once: the daemon starts, names each, and again at a
    // refresh; --verify beside it leaves its log alone
    Daemon d(n++, all);
    EXPECT_TRUE(zorvtest::write_file(d.dir().file("users"), users));
    zorvtest::ChildProcess p;
    ASSERT_TRUE(p.start({"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + d.dir().path(), kZorvd, "--fg"},
                        d.dir().file("out")));
    ASSERT_TRUE(eventually([&] { return count_of(d.log(), "zorvd started") == 1; }, 60000))
        << d.log();
    for (const GuardRail &g : rails)
        EXPECT_EQ(count_of(d.log(), g.line), 1) << g.name << "\n" << d.log();
    Result refresh = d.client("--refresh");
    EXPECT_EQ(refresh.status, 0) << refresh.out;
    for (const GuardRail &g : rails)
        EXPECT_TRUE(eventually([&] { return count_of(d.log(), g.line) == 2; }, 10000))
            << g.name << "\n" << d.log();
    const std::string before = d.log();
    Result verify = d.start({"--verify"});
    EXPECT_EQ(verify.status, 1) << verify.out;
    EXPECT_NE(verify.out.find(rails[0].line), std::string::npos) << verify.out;
    EXPECT_EQ(kill(p.pid(), 0), 0) << "the daemon runs on";
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(60000), 0) << p.output();
    const std::string after = d.log();
    ASSERT_GE(after.size(), before.size());
    EXPECT_EQ(after.compare(0, before.size(), before), 0);
    for (const GuardRail &g : rails)
        EXPECT_EQ(count_of(after, g.line), 2) << g.name;
    EXPECT_EQ(count_of(after, "Configuration"), 0) << after;
}

// A configuration without a problem is called valid, in one line at the
// end; one that does not load is not. Two sections of one kind and name,
// which are read as one, are a problem named with both lines.
TEST(ZorvdGuardRails, VerifyVerdicts)
{
    struct Case {
        const char *config;
        int status;
        const char *last;
        const char *line; // a line the verification prints, or nullptr
    } cases[] = {
        {"CONNECTOR in <\nPROTOCOL=QAP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:9\n"
         "ACCESS=127.0.0.1\n>\n",
         0, "\nConfiguration valid.\n", nullptr},
        {"NOSUCHKEY=1\n", 3, "\nConfiguration not valid, 1 problem reported above.\n", nullptr},
        // (server.cfg's first line is the test's SHMKEY)
        {"CONNECTOR r <\nPROTOCOL=ROUTE\nINSTANCES=1\n>\nCONNECTOR r <\nPROTOCOL=ROUTE\n"
         "INSTANCES=2\n>\n",
         0, "\nConfiguration valid, 1 problem reported above.\n",
         "WARNING  dc3_parse_line: CONNECTOR section `r' at server.cfg line 6 repeats the one at "
         "server.cfg line 2: they are read as one, and the keys of the first win\n"},
    };
    int n = 80;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        Daemon v(n++, c.config);
        Result r = v.start({"--verify"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string last = c.last;
        EXPECT_TRUE(r.out.size() >= last.size() &&
                    r.out.compare(r.out.size() - last.size(), last.size(), last) == 0)
            << r.out;
        if (c.line) {
            EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        }
        EXPECT_FALSE(zorvtest::read_file(v.dir().file("log/general")).size() > 0)
            << "verification writes no log file";
    }
}

// Without ZORVDIR the control modes take the default base directory,
// seldom the one a daemon runs on: when they find no configuration or no
// server there they name the file they looked for and the variable that
// chooses it. With ZORVDIR set the texts stay as they were.
TEST(ZorvdDaemon, ControlWithoutZorvdirNamesTheFileLookedFor)
{
    const std::string hint = "Looked for the configuration in /etc/zorv/server.cfg; ZORVDIR "
                             "chooses the base directory of the server to control.\n";
    if (access("/etc/zorv/server.cfg", F_OK) == 0)
        GTEST_SKIP() << "this machine has /etc/zorv/server.cfg: a daemon may be running on it";
    TempDir dir;
    for (const char *mode : {"--stop", "--refresh", "--reload"}) {
        SCOPED_TRACE(mode);
        int status = -1;
        std::string out = zorvtest::run_command("cd '" + dir.path() +
                                                    "' && env -u ZORVDIR -u ZORVLOGDIR '" +
                                                    kZorvd + "' " + mode + " 2>&1",
                                                &status);
        EXPECT_EQ(status, 3);
        // (a complaint about the log directory it could not make may come first)
        const std::string last = "zorvd: the configuration under /etc/zorv did not load\n" + hint;
        EXPECT_TRUE(out.size() >= last.size() &&
                    out.compare(out.size() - last.size(), last.size(), last) == 0)
            << out;
    }

    // the configuration loaded, but no server holds its key: called in
    // this process, whose base directory does not come from ZORVDIR
    const char *env = getenv("ZORVDIR");
    std::string saved = env ? env : "";
    unsetenv("ZORVDIR");
    int saved_key = shmkey;
    shmkey = test_key(5);
    remove_segment(shmkey);
    testing::internal::CaptureStdout();
    int stop = zorvd_signal_stop();
    int refresh = zorvd_signal_refresh(1);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    shmkey = saved_key;
    if (env)
        setenv("ZORVDIR", saved.c_str(), 1);
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(refresh, -1);
    const std::string base = zorv_basedir();
    const std::string named = "Looked for the configuration in " + base +
                              "/server.cfg; ZORVDIR chooses the base directory of the server "
                              "to control.\n";
    EXPECT_EQ(out, "About to stop zorvd server... failed!\nIs server really running?\n" + named +
                       "Sending refresh signal to server... failed!\nIs server really running?\n" +
                       named);

    // with ZORVDIR the texts are the ones scripts know
    setenv("ZORVDIR", dir.path().c_str(), 1);
    shmkey = test_key(5);
    testing::internal::CaptureStdout();
    zorvd_signal_stop();
    fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    shmkey = saved_key;
    if (env)
        setenv("ZORVDIR", saved.c_str(), 1);
    else
        unsetenv("ZORVDIR");
    EXPECT_EQ(out, "About to stop zorvd server... failed!\nIs server really running?\n");
}

// The one-time queue file of an older installation ("queues.dat" in the
// base directory) is read at start-up, after the stored messages, its
// entry handed to the queues (an orphan here, which its line does not
// count) and stored once, and the file removed. Started again, the daemon
// brings the entry back from the message store, and the store's load line
// counts it.
TEST(ZorvdDaemon, StartUpLoadsTheOldQueueFile)
{
    Daemon d(3, "LOGLEVEL=DEBUG\n");
    ASSERT_TRUE(zorvtest::write_file(d.dir().file("queues.dat"), "1 5001\n"
                                                                 "59 NOWHERE\n"
                                                                 "8 4711\n"
                                                                 "16 6869\n"));
    zorvtest::ChildProcess p;
    ASSERT_TRUE(p.start({"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + d.dir().path(), kZorvd, "--fg"},
                        d.dir().file("out")));
    ASSERT_TRUE(eventually([&] { return count_of(d.log(), "zorvd started") == 1; }, 60000))
        << d.log();
    EXPECT_NE(access(d.dir().file("queues.dat").c_str(), F_OK), 0);
    const std::string log = d.log() + d.log("debug");
    EXPECT_NE(log.find("queues_loadfile: Loading queue from `"), std::string::npos) << log;
    EXPECT_NE(log.find("queues_insert: id=5001"), std::string::npos) << log;
    // the two load lines of a start, in their order (a second may pass
    // while it reads)
    auto loaded = [&](const std::string &store, const std::string &queue_file) {
        const std::regex lines("qe_db_loadall: " + store +
                               " entries brought back from the message store in [0-9]+ seconds\n"
                               "[\\s\\S]*?queues_load: Done in [01] seconds, " + queue_file +
                               " entries\n");
        std::string general = d.log();
        std::smatch m;
        int n = 0;
        while (std::regex_search(general, m, lines)) {
            n++;
            general = m.suffix();
        }
        return n;
    };
    // (loaded before the import, the store had nothing to give twice)
    EXPECT_EQ(loaded("0", "0"), 1) << d.log();
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(60000), 0) << p.output();

    zorvtest::ChildProcess again;
    ASSERT_TRUE(again.start({"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + d.dir().path(), kZorvd, "--fg"},
                            d.dir().file("out2")));
    ASSERT_TRUE(eventually([&] { return count_of(d.log(), "zorvd started") == 2; }, 60000))
        << d.log();
    EXPECT_EQ(loaded("1", "0"), 1) << d.log();
    kill(again.pid(), SIGTERM);
    EXPECT_EQ(again.wait(60000), 0) << again.output();
}

// A cluster without a shared secret is announced at start-up and at every
// refresh; one with a secret is not, and the secret is in no log.
TEST(ZorvdDaemon, UnauthenticatedClusterIsAnnounced)
{
    const std::string warning = "CORVANE_SECRET is not set: the Corvane cluster is unauthenticated";
    const std::string secret = "s3cr/et@cl:uster%0123456789";
    struct Case {
        const char *name;
        std::string config;
        int warnings_at_start;
    } cases[] = {
        {"no secret", "CORVANE_ME=127.0.0.1:7999\n", 1},
        {"with secret", "CORVANE_ME=127.0.0.1:7999\nCORVANE_SECRET=" + secret + "\n", 0},
        {"no cluster", "", 0},
    };
    int n = 60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d(n++, "LOGLEVEL=DEBUG2\n" + c.config);
        zorvtest::ChildProcess p;
        ASSERT_TRUE(p.start({"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + d.dir().path(), kZorvd, "--fg"},
                            d.dir().file("out")));
        ASSERT_TRUE(eventually([&] { return count_of(d.log(), "zorvd started") == 1; }, 60000))
            << d.log();
        EXPECT_EQ(count_of(d.log(), warning), c.warnings_at_start);
        Result r = d.client("--refresh");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(eventually([&] { return count_of(d.log(), warning) == 2 * c.warnings_at_start; },
                               20000))
            << d.log();
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.wait(60000), 0) << p.output();
        for (const char *f : {"general", "debug", "corvane"})
            EXPECT_EQ(d.log(f).find(secret), std::string::npos) << f;
        EXPECT_EQ(zorvtest::read_file(d.dir().file("out")).find(secret), std::string::npos);
    }
}

struct FailureCase {
    const char *name;
    const char *config;
    const char *text;
    bool fg;
};

// A start-up step that fails makes the waiting parent print the text and
// end with 1 (in the foreground the daemon prints it itself); the child
// removes its segment.
TEST(ZorvdDaemon, StartUpFailuresReachTheParent)
{
    const FailureCase cases[] = {
        {"failed-destination back-off", "FAIL_DESTADDR_MAX=3\n",
         "zorvd: Not able to set up the destination failure back-off, exiting.\n", false},
        {"in the foreground", "FAIL_DESTADDR_MAX=3\n",
         "zorvd: Not able to set up the destination failure back-off, exiting.\n", true},
        {"sequence back end", "BACKEND_SEQNO=leveldb\n",
         "zorvd: Can't find storage profile `leveldb' (BACKEND_SEQNO=leveldb names no section): "
         "BACKEND_SEQNO may name LEVELDB, TC or FILE\n",
         false},
        {"connector-state back end", "BACKEND_CONNECTORSTATE=state\n",
         "zorvd: Can't find storage profile `state' (BACKEND_CONNECTORSTATE=state names no "
         "section): BACKEND_CONNECTORSTATE may name LEVELDB, TC or FILE\n",
         false},
        {"every store on a database whose server is down",
         "BACKEND=main\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=1\n>\n",
         "zorvd: the server of database profile `main' cannot be reached at 127.0.0.1:1: "
         "Connection refused (BACKEND=main names a DB section, and no store lives in a "
         "database): BACKEND may name LEVELDB, TC or FILE\n",
         false},
        {"credits without a node", "USE_ZORVUSER_CREDIT=1\n",
         "zorvd: USE_ZORVUSER_CREDIT requires NODEID to be non-zero.\n", false},
        {"schema check", "DBPROFILE=main\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=1\n>\n",
         "zorvd: can't open database profile main\nzorvd: the server of database profile `main' "
         "cannot be reached at 127.0.0.1:1: Connection refused\n", false},
    };
    int n = 10;
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d(n++, c.config);
        Result r = c.fg ? d.start({"--fg"}) : d.start();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.text);
        EXPECT_TRUE(eventually([&] { return d.pids().empty(); }, 30000));
        EXPECT_FALSE(segment_exists(d.key()));
    }
}

// No store lives in a database: every store key naming a DB section is
// refused by --verify with the text the start gives (the start is run for
// the keys verification used to pass, and fails with it); a web service
// stays the message store's choice, which verification calls valid.
TEST(ZorvdDaemon, VerifyRefusesEveryStoreTheStartRefuses)
{
    const std::string db = "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=1\n>\n";
    // the refusal names the key, the section, and what the key may name
    auto refused = [](const std::string &key) {
        return " (" + key + "=main names a DB section, and no store lives in a database): " +
               key + " may name " +
               (key == "BACKEND_QE" ? "LEVELDB, TC, FILE or a SERVICE section"
                                    : "LEVELDB, TC or FILE") +
               "\n";
    };
    auto not_supported = [&](const std::string &key) {
        return "zorvd: DB type MYSQL as storage backend is not supported" + refused(key);
    };
    // the stores asked before any profile exists (message ids, connector
    // state) look at the section instead: its server is down here, and its
    // failed connection is a line of its own
    auto unreachable = [&](const std::string &key) {
        return "zorvd: the server of database profile `main' cannot be reached at 127.0.0.1:1: "
               "Connection refused" +
               refused(key);
    };
    struct Case {
        const char *key;
        // asked before any profile exists: the server's failed connection
        // is a problem of its own
        bool asked_early;
        bool start; // compared with a start too: those verification used to pass
    } cases[] = {
        {"BACKEND", true, false},
        {"BACKEND_SEQNO", true, false},
        {"BACKEND_KWSESSION", false, true},
        {"BACKEND_SAT", false, true},
        {"BACKEND_DLR", false, false},
        {"BACKEND_SCTS", false, false},
        {"BACKEND_CONNECTORSTATE", true, true},
        {"BACKEND_QE", false, true},
        {"BACKEND_QEINFO", false, false},
        {"BACKEND_KWSTORE", false, false},
    };
    int n = 90;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const std::string text = c.asked_early ? unreachable(c.key) : not_supported(c.key);
        const char *problems = c.asked_early ? "2 problems" : "1 problem";
        Daemon d(n++, std::string(c.key) + "=main\n" + db);
        Result v = d.start({"--verify"});
        EXPECT_EQ(v.status, 1) << v.out << v.err;
        EXPECT_EQ(count_of(v.out, text), 1) << v.out;
        EXPECT_TRUE(std::regex_search(v.out, std::regex(std::string("\nConfiguration not valid, ") +
                                                        problems + " reported above\\.\n$")))
            << v.out;
        if (!c.start)
            continue;
        Result r = d.start();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, text);
        EXPECT_TRUE(eventually([&] { return d.pids().empty(); }, 30000));
    }
    Daemon s(n++, "BACKEND_QE=store\nSERVICE store <\nURL=http://127.0.0.1:1/store\n>\n" + db);
    Result v = s.start({"--verify"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    const std::string valid = "Configuration valid.\n";
    EXPECT_TRUE(v.out.size() >= valid.size() &&
                v.out.compare(v.out.size() - valid.size(), valid.size(), valid) == 0)
        << v.out;
}

// A hash file of the spool holding one record that no entry decodes
// from, and a directory where the load would write the file's sound
// records afresh: the load of that store fails.
void corrupt_store_that_cannot_be_rebuilt(const TempDir &base, const std::string &name)
{
    const std::string spool = base.file("spool");
    ASSERT_TRUE(mkdir(spool.c_str(), 0700) == 0 || errno == EEXIST);
    const std::string path = spool + "/" + name + ".hdb";
    TCHDB *h = tchdbnew();
    ASSERT_TRUE(tchdbopen(h, path.c_str(), HDBOWRITER | HDBOCREAT));
    ASSERT_TRUE(tchdbput(h, "bad", 3, "\x01\x02", 2));
    tchdbclose(h);
    tchdbdel(h);
    ASSERT_EQ(mkdir((path + ".new").c_str(), 0700), 0);
}

// The stores loaded after the first refresh: a load that fails makes the
// waiting parent print its text and end with 1; the child stops what the
// refresh started and removes its segment.
TEST(ZorvdDaemon, StoreLoadFailuresReachTheParent)
{
    struct Case {
        const char *name;
        const char *config;
        const char *store;
        const char *text;
    } cases[] = {
        {"message store", "BACKEND_QE=TC\n", "qe", "run: qe_db_loadall returned -1\n"},
        {"keyword sessions", "BACKEND_KWSESSION=TC\n", "kwsession",
         "Can't load the kwsession database.\n"},
        // the old hash file beside the LevelDB store: its entries cannot
        // be kept where their removals would go
        {"message store moving to LevelDB", "", "qe", "run: qe_db_loadall returned -1\n"},
        {"keyword sessions moving to LevelDB", "", "kwsession",
         "Can't load the kwsession database.\n"},
    };
    int n = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d(n++, c.config);
        corrupt_store_that_cannot_be_rebuilt(d.dir(), c.store);
        Result r = d.start();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, c.text);
        EXPECT_TRUE(eventually([&] { return d.pids().empty(); }, 30000));
        EXPECT_FALSE(segment_exists(d.key()));
        EXPECT_EQ(count_of(d.log(), "zorvd started"), 0);
    }
}

struct ModeCase {
    const char *name;
    std::vector<std::string> args;
    const char *config;
    int status;
    const char *err;
};

// The maintenance modes run in the foreground and end with 1 when what
// they were asked to do did not happen.
TEST(ZorvdMaintenance, ModesEndWithTheirOutcome)
{
    const ModeCase cases[] = {
        {"verify", {"--verify"},
         "CONNECTOR in <\nPROTOCOL=QAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:9\n>\n", 0, ""},
        {"verify a broken section", {"--verify"}, "CONNECTOR in <\nPROTOCOL=NOSUCH\n>\n", 1, ""},
        // what the import found is in the log; the exit code says whether it
        // imported the file
        {"import without a file", {"--importxml"}, "", 1, ""},
        {"upgrade without DBPROFILE", {"--upgradedb"}, "", 1,
         "zorvd: The parameter DBPROFILE must be set in the server.cfg file.\n"},
        {"upgrade with an unknown profile", {"--upgradesql"}, "DBPROFILE=nope\n", 1,
         "zorvd: Can't find DB profile `nope'\n"},
        {"initdbconfig", {"--initdbconfig"}, "", 1, ""},
    };
    int n = 30;
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d(n++, c.config);
        Result r = d.start(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(segment_exists(d.key()));
    }
}

// --initdbconfig against the test server copies a connector section into
// the configuration tables; its password, holding "/", "@", ":" and "%",
// arrives there as it is and in no line the run writes: not on standard
// output or error, not in any log file (general, debug, the profile's
// database log), at the most detailed level.
TEST(ZorvdMaintenance, InitDbConfigLogsNoPassword)
{
    zorvtest::MariaDb *db = zorvtest::test_mariadb();
    if (!db)
        return;
    // the tables as the shipped SQL makes them
    std::string err;
    ASSERT_TRUE(db->create_tables("idc_", {"zorvsystem", "cfg_connectors", "cfg_connectoroptions"},
                                  &err))
        << err;
    const std::string pw = "Zq1/Wv2@Xk3:Yj4%Ut5";
    Daemon d(40, "DBPROFILE=main\nTABLE_PREFIX=idc_\n"
                 "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(db->port()) +
                 "\nUSERNAME=" + zorvtest::MariaDb::user() +
                 "\nPASSWORD=" + zorvtest::MariaDb::password() + "\nDBNAME=" + db->database() +
                 "\n>\n"
                 "CONNECTOR smsc <\nTYPE=OUTGOING\nPROTOCOL=UCP\nADDRESS=smsc.example:5000\n"
                 "USERNAME=gw\nPASSWORD=" + pw + "\n>\n");
    Result r = d.start({"--initdbconfig", "--debug"});
    auto rows = db->query("SELECT o.keyname, o.value FROM idc_cfg_connectoroptions o, "
                          "idc_cfg_connectors c WHERE o.connectorid = c.id AND c.name = 'smsc' "
                          "AND o.keyname IN ('PASSWORD', 'USERNAME') ORDER BY o.keyname");
    ASSERT_EQ(rows.size(), 2u) << r.out << r.err;
    EXPECT_EQ(rows[0][1].value_or(""), pw);
    EXPECT_EQ(rows[1][1].value_or(""), "gw");

    std::string lines = r.out + r.err;
    std::string files = zorvtest::run_command("ls '" + d.dir().file("log") + "'");
    for (const char *f : {"general", "debug", "db.main"})
        EXPECT_NE(files.find(f), std::string::npos) << files;
    std::istringstream names(files);
    for (std::string name; std::getline(names, name);)
        if (!name.empty())
            lines += d.log(name);
    EXPECT_NE(lines.find("Added 1 connector, 0 plugins, 0 sat pools to configuration in "
                         "database."),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("'PASSWORD', '***'"), std::string::npos) << lines;
    for (const char *piece : {"Zq1", "Wv2", "Xk3", "Yj4", "Ut5"})
        EXPECT_EQ(lines.find(piece), std::string::npos) << piece << "\n" << lines;
    db->exec("DROP TABLE IF EXISTS idc_zorvsystem, idc_cfg_connectors, idc_cfg_connectoroptions");
}

// The shipped SQL loaded as docs/configuration.md says (the client, the
// prefix put in by sed) makes a database --upgradedb finds current; loaded
// again into a database of an older version it leaves that version, and
// --upgradedb --yes then brings the database to the current one.
TEST(ZorvdMaintenance, UpgradeOfADatabaseMadeFromTheShippedSql)
{
    zorvtest::MariaDb *db = zorvtest::test_mariadb();
    if (!db)
        return;
    std::vector<std::string> tables;
    for (const auto &st : zorvtest::shipped_schema("up_"))
        if (st.sql.rfind("CREATE", 0) == 0)
            tables.push_back("up_" + st.table);
    ASSERT_GT(tables.size(), 10u);
    auto drop_all = [&] {
        for (const std::string &t : tables)
            db->exec("DROP TABLE IF EXISTS " + t);
    };
    drop_all();
    const std::string script = zorvtest::run_command(
        "sed -E 's/^(CREATE TABLE IF NOT EXISTS|INSERT IGNORE INTO) /&up_/' '" ZORV_SOURCE_DIR
        "/etc/zorv.sql'");
    ASSERT_NE(script.find("CREATE TABLE IF NOT EXISTS up_zorvuser ("), std::string::npos);
    std::string out;
    ASSERT_EQ(db->client(script, &out), 0) << out;
    auto version = [&] {
        auto rows = db->query("SELECT value FROM up_zorvsystem WHERE keyname='zorvschema'");
        return rows.size() == 1 && rows[0][0] ? *rows[0][0] : "none";
    };
    EXPECT_EQ(version(), "46");
    Daemon d(41, "DBPROFILE=main\nTABLE_PREFIX=up_\n"
                 "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(db->port()) +
                 "\nUSERNAME=" + zorvtest::MariaDb::user() +
                 "\nPASSWORD=" + zorvtest::MariaDb::password() + "\nDBNAME=" + db->database() +
                 "\n>\n");
    Result r = d.start({"--upgradedb", "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zorvd: The database schema is already up-to-date.\n") << r.out;

    // a database of version 45, without the column 46 adds
    ASSERT_TRUE(db->exec("ALTER TABLE up_zorvuser DROP COLUMN valid_sources"));
    ASSERT_TRUE(db->exec("UPDATE up_zorvsystem SET value='45' WHERE keyname='zorvschema'"));
    ASSERT_EQ(db->client(script, &out), 0) << out;
    EXPECT_EQ(version(), "45");
    r = d.start({"--upgradedb", "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zorvd: Schema upgraded successfully. Now you can restart zorvd.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(version(), "46");
    EXPECT_EQ(db->query("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA='" +
                        db->database() +
                        "' AND TABLE_NAME='up_zorvuser' AND COLUMN_NAME='valid_sources'")[0][0]
                  .value_or(""),
              "1");
    drop_all();
}

// --exportxml writes a well-formed "zorv.xml" into the working directory,
// and never over an existing one: the second run ends with 1 and leaves
// the file as it was.
TEST(ZorvdMaintenance, ExportWritesOnceAndNeverOverwrites)
{
    TempDir dir;
    ASSERT_TRUE(zorvtest::write_file(dir.file("server.cfg"), ""));
    Result r = run_zorvd(dir.path(), {"--exportxml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string first = zorvtest::read_file(dir.file("zorv.xml"));
    ASSERT_FALSE(first.empty());
    int lint = -1;
    std::string lintout =
        zorvtest::run_command("xmllint --noout '" + dir.file("zorv.xml") + "' 2>&1", &lint);
    EXPECT_EQ(lint, 0) << lintout;

    ASSERT_TRUE(zorvtest::write_file(dir.file("zorv.xml"), first + "<!-- kept -->\n"));
    Result again = run_zorvd(dir.path(), {"--exportxml"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("export_spool: file `zorv.xml' already exists"), std::string::npos)
        << again.out;
    EXPECT_EQ(zorvtest::read_file(dir.file("zorv.xml")), first + "<!-- kept -->\n");
}

// --importxml reads "zorv.xml" of the working directory into the stores:
// a reply-address
// binding and a message come out of the next export, the binding byte for
// byte, and the XML's binary subject (hexadecimal) and markup survive. An
// external entity naming a local file is not expanded.
TEST(ZorvdMaintenance, ImportFillsTheStoresForTheNextExport)
{
    TempDir dir;
    ASSERT_TRUE(zorvtest::write_file(dir.file("server.cfg"),
                                     "SATPOOL p <\nADDRESSRANGE=100-102\n>\n"));
    ASSERT_TRUE(zorvtest::write_file(dir.file("secret.txt"), "TOPSECRET"));
    std::string expire = std::to_string(time(nullptr) + 86400);
    std::string sat = "<sat>\n <pool>p</pool>\n <destaddr>D</destaddr>\n <expire>" + expire +
                      "</expire>\n <sourceaddr>S&amp;1</sourceaddr>\n"
                      " <sat_sourceaddr>101</sat_sourceaddr>\n"
                      " <subject encoding='hex'>52653A2001FF</subject>\n</sat>\n";
    ASSERT_TRUE(zorvtest::write_file(
        dir.file("zorv.xml"),
        "<!DOCTYPE zorv [<!ENTITY x SYSTEM \"file://" + dir.file("secret.txt") + "\">]>\n"
        "<zorv>\n<qe>\n <id>4711</id>\n <sourceaddr>S2</sourceaddr>\n <destaddr>D2</destaddr>\n"
        " <username>&x;</username>\n</qe>\n" + sat + "</zorv>\n"));
    Result r = run_zorvd(dir.path(), {"--importxml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(rename(dir.file("zorv.xml").c_str(), dir.file("imported.xml").c_str()), 0);

    Result e = run_zorvd(dir.path(), {"--exportxml"});
    EXPECT_EQ(e.status, 0) << e.out << e.err;
    std::string out = zorvtest::read_file(dir.file("zorv.xml"));
    EXPECT_NE(out.find(sat), std::string::npos) << out;
    EXPECT_NE(out.find("<qe>\n <id>4711</id>\n <sourceaddr>S2</sourceaddr>\n <destaddr>D2</destaddr>\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("TOPSECRET"), std::string::npos) << out;
    int lint = -1;
    std::string lintout =
        zorvtest::run_command("xmllint --noout '" + dir.file("zorv.xml") + "' 2>&1", &lint);
    EXPECT_EQ(lint, 0) << lintout;
}

// Delivery-report records of the legacy file reach the store at the start
// and come out of the export; the export read by --importxml in another
// directory gives the same element in that directory's next export.
TEST(ZorvdMaintenance, DeliveryReportRecordsRoundTrip)
{
    TempDir dir;
    ASSERT_TRUE(zorvtest::write_file(dir.file("server.cfg"), ""));
    std::string now = std::to_string(time(nullptr));
    std::string later = std::to_string(time(nullptr) + 86400);
    ASSERT_TRUE(zorvtest::write_file(dir.file("dlrs.dat"), "!42\n!" + now + "\n!" + later +
                                                               "\n!491\n!ABC\n!7\n!smsc1\n!\n"
                                                               "!alice\n!16\n\n"));
    Result r = run_zorvd(dir.path(), {"--exportxml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(access(dir.file("dlrs.dat").c_str(), F_OK), 0);
    std::string out = zorvtest::read_file(dir.file("zorv.xml"));
    size_t at = out.find("<dlr>\n <id>42</id>\n");
    ASSERT_NE(at, std::string::npos) << out;
    std::string element = out.substr(at, out.find("</dlr>\n", at) + 7 - at);
    EXPECT_NE(element.find(" <keyword>ABC</keyword>\n"), std::string::npos) << element;
    EXPECT_EQ(element.find("<route>"), std::string::npos) << element;

    TempDir other;
    ASSERT_TRUE(zorvtest::write_file(other.file("server.cfg"), ""));
    ASSERT_TRUE(zorvtest::write_file(other.file("zorv.xml"), out));
    Result i = run_zorvd(other.path(), {"--importxml"});
    EXPECT_EQ(i.status, 0) << i.out << i.err;
    ASSERT_EQ(unlink(other.file("zorv.xml").c_str()), 0);
    Result e = run_zorvd(other.path(), {"--exportxml"});
    EXPECT_EQ(e.status, 0) << e.out << e.err;
    EXPECT_NE(zorvtest::read_file(other.file("zorv.xml")).find(element), std::string::npos);
}

// A spool with keyword sessions (one of the old session file, one with
// options from an import), a delivery report and a reply-address entry is
// exported; the export imported into a fresh base directory and exported
// there again gives the same file: the import reads every object, keyword
// sessions among them, and ends with 0. An import that stops at an object
// ends with 1.
TEST(ZorvdMaintenance, ExportImportExportKeepsEveryObject)
{
    const std::string config = "SATPOOL p <\nADDRESSRANGE=100-102\n>\n"
                               "CONNECTOR OUT <\nPROTOCOL=QAP\nTYPE=INCOMING\n"
                               "ADDRESS=127.0.0.1:9\n>\n";
    const std::string now = std::to_string(time(nullptr));
    const std::string later = std::to_string(time(nullptr) + 86400);
    TempDir first;
    ASSERT_TRUE(zorvtest::write_file(first.file("server.cfg"), config));
    ASSERT_TRUE(zorvtest::write_file(first.file("dlrs.dat"),
                                     "!42\n!" + now + "\n!" + later +
                                         "\n!491\n!ABC\n!7\n!smsc1\n!\n!alice\n!16\n\n"));
    ASSERT_TRUE(zorvtest::write_file(first.file("kwsessions.dat"),
                                     "4711\n4917\n" + later + "\n0\n0\n0\n0\n0\n0\nalice\n3600\nOUT\n\n"));
    ASSERT_TRUE(zorvtest::write_file(
        first.file("zorv.xml"),
        "<zorv>\n<sat>\n <pool>p</pool>\n <destaddr>D</destaddr>\n <expire>" + later +
            "</expire>\n <sourceaddr>S1</sourceaddr>\n <sat_sourceaddr>101</sat_sourceaddr>\n"
            "</sat>\n<keywordsession>\n <lifetime>7200</lifetime>\n <expires>" + later +
            "</expires>\n <sourceaddr>555</sourceaddr>\n <destaddr>666</destaddr>\n"
            " <username>bob</username>\n <out>OUT</out>\n"
            " <set>\n <key>30</key>\n <value encoding='hex'>4142</value>\n </set>\n"
            " <set>\n <key>31</key>\n <value encoding='hex'>00FF</value>\n </set>\n"
            "</keywordsession>\n</zorv>\n"));
    Result in = run_zorvd(first.path(), {"--importxml"});
    ASSERT_EQ(in.status, 0) << in.out << in.err;
    ASSERT_EQ(rename(first.file("zorv.xml").c_str(), first.file("imported.xml").c_str()), 0);
    Result out = run_zorvd(first.path(), {"--exportxml"});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    const std::string exported = zorvtest::read_file(first.file("zorv.xml"));
    EXPECT_EQ(count_of(exported, "<keywordsession>\n"), 2) << exported;
    EXPECT_EQ(count_of(exported, " <set>\n"), 2) << exported;
    EXPECT_EQ(count_of(exported, "<dlr>\n"), 1) << exported;
    EXPECT_EQ(count_of(exported, "<sat>\n"), 1) << exported;

    TempDir second;
    ASSERT_TRUE(zorvtest::write_file(second.file("server.cfg"), config));
    ASSERT_TRUE(zorvtest::write_file(second.file("zorv.xml"), exported));
    Result again = run_zorvd(second.path(), {"--importxml"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    ASSERT_EQ(unlink(second.file("zorv.xml").c_str()), 0);
    Result out2 = run_zorvd(second.path(), {"--exportxml"});
    ASSERT_EQ(out2.status, 0) << out2.out << out2.err;
    EXPECT_EQ(zorvtest::read_file(second.file("zorv.xml")), exported);

    // a session with an option without its key stops the import: 1
    TempDir third;
    ASSERT_TRUE(zorvtest::write_file(third.file("server.cfg"), config));
    ASSERT_TRUE(zorvtest::write_file(
        third.file("zorv.xml"),
        "<zorv>\n<keywordsession>\n <sourceaddr>1</sourceaddr>\n <destaddr>2</destaddr>\n"
        " <out>OUT</out>\n <set>\n <value encoding='hex'>41</value>\n </set>\n"
        "</keywordsession>\n</zorv>\n"));
    EXPECT_EQ(run_zorvd(third.path(), {"--importxml"}).status, 1);
}

// The time stamp of a log line (UTC); 0 when the line has none.
time_t stamp_of(const std::string &line)
{
    int y, mo, d, h, mi, s;
    if (sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.", &y, &mo, &d, &h, &mi, &s) != 6)
        return 0;
    return zorvtest::utc_time(y, mo, d, h, mi, s);
}

// TIME_OFFSET counts minutes: the daemon's clock runs an hour ahead of the
// system's with 60. The rotation mark is taken on that clock, so starting
// neither rotates the files nor renames the general file onto the copy of
// an earlier run.
TEST(Zorvd, TimeOffsetInMinutesStampsTheLogAndStartsNoRotation)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        Daemon d(50 + attempt, "TIME_OFFSET=60\nROTATELOGS=1h\n");
        time_t first = time(nullptr);
        for (int run = 0; run < 2; run++) {
            time_t before = time(nullptr);
            ASSERT_EQ(d.start().status, 0);
            time_t after = zorvtest::wall_secs();
            ASSERT_EQ(d.client("--stop").status, 0);
            auto lines = zorvtest::split_lines(d.log());
            std::string started;
            for (const auto &l : lines)
                if (l.find("zorvd will start (version ") != std::string::npos)
                    started = l;
            ASSERT_FALSE(started.empty());
            time_t stamp = stamp_of(started);
            EXPECT_GE(stamp, before + 3600) << started;
            EXPECT_LE(stamp, after + 3600) << started;
        }
        time_t last = time(nullptr);
        // the two runs straddle an hour of the shifted clock: a rotation
        // there is right, so try again
        if ((first + 3600) / 3600 != (last + 3600) / 3600)
            continue;
        std::string files = zorvtest::run_command("ls '" + d.dir().file("log") + "'");
        EXPECT_EQ(zorvtest::split_lines(files), std::vector<std::string>{"general"});
        EXPECT_EQ(count_of(d.log(), "CRITICAL zorvd will start (version "), 2)
            << "both runs' lines are kept";
        return;
    }
    FAIL() << "every attempt straddled an hour";
}

} // namespace
