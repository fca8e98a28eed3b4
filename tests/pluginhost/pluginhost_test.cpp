// The plugin host with real shared-library plugins (built beside this
// test): loading, workers, the call time-out and who frees a late answer,
// reloads, refreshes under concurrent calls, and the library loader.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "confdir.h"
#include "db.h"
#include "dbplugin.h"
#include "dllout.h"
#include "dynconf3.h"
#include "httpplugin.h"
#include "log.h"
#include "logcapture.h"
#include "memory.h"
#include "pbuf.h"
#include "plugin.h"
#include "qap.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

using Clock = std::chrono::steady_clock;

// the test plugin's counters, read through the loader
int counter(const char *name)
{
    // RTLD_NOLOAD finds the library only if it is already in the process, so reading a counter
    // never loads it. The result is -1 while the plugin is unloaded or when it has no such symbol.
    // A successful dlopen still takes a reference, which dlclose gives back.
    void *h = dlopen(ZORV_TESTPLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return -1;
    auto f = (int (*)(void))dlsym(h, name);
    int n = f ? f() : -1;
    dlclose(h);
    return n;
}

// True while something in the process holds the library open. The probe drops its own reference at
// once, otherwise the check itself would keep the library resident.
bool loaded(const char *file)
{
    void *h = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

// The request is not freed here: it goes over to plugin_call, and after a time-out the worker may
// still be using it. A caller that passes responsep frees the response it gets.
int call(const char *plugin, int function, pluginresponse_t **responsep = nullptr)
{
    pluginrequest_t *r = pluginrequest_create();
    r->function = function;
    return plugin_call(plugin_find(plugin), r, responsep);
}

// Counts the workers that have not ended, or gives -1 for an unknown plugin. The queue's lock
// keeps the thread list still during the walk, and each thread's own lock is taken inside it to
// read the state.
int live_workers(const char *plugin)
{
    http_pluginconfig_t *c = plugin_find(plugin);
    if (!c)
        return -1;
    int n = 0;
    mutex_lock(c->queue->lock);
    for (int i = 0; i < pbuf_size(c->queue->threads); i++) {
        auto *t = (pluginthread_t *)pbuf_getat(c->queue->threads, i);
        mutex_lock(t->lock);
        // Only the low four bits are compared, so any higher bits set in the state do not matter;
        // the comparison adds 0 or 1.
        n += (t->state & 0xf) != PLUGINTHREAD_STATE_DEAD;
        mutex_unlock(t->lock);
    }
    mutex_unlock(c->queue->lock);
    return n;
}

// Each test starts from fresh options and a private configuration directory, and ends with every
// plugin stopped. The check in TearDown catches a library reference left behind, which would also
// carry the plugin's counters into the next test.
class PluginHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvtest::register_lists_and_options();
        dir_.set("LIB", ZORV_TESTPLUGIN);
        dir_.set("NOAFTER", ZORV_NOAFTER);
    }
    void TearDown() override
    {
        plugin_stop_all();
        plugin_shutdown();
        EXPECT_FALSE(loaded(ZORV_TESTPLUGIN));
    }
    // a PLUGIN section of the test plugin
    static std::string section(const std::string &name, const std::string &keys)
    {
        // The keys are pasted directly before the closing bracket, so each one needs its own
        // newline; an empty string gives a section with the library alone.
        return "PLUGIN " + name + " <\nLIBRARY=@LIB@\n" + keys + ">\n";
    }
    // Loads or refreshes the plugins from a configuration text. -2 means the text itself did not
    // load; otherwise the result is that of plugin_createall or, only when that gave 0, of
    // plugins_start. Calling it again without a shutdown in between is a refresh.
    int load(const std::string &text)
    {
        dynconf3_t *dc3 = dir_.load(text);
        if (!dc3)
            return -2;
        int rc = plugin_createall(dc3);
        if (rc == 0)
            rc = plugins_start(dc3);
        return rc;
    }
    zorvtest::ConfigDir dir_;
};

TEST_F(PluginHostTest, ResultsOffsetsAndMissingHooks)
{
    ASSERT_EQ(load(section("p0", "CONFIG=result=3\n") +
                   section("p103", "CONFIG=result=3\nOFFSET=103\n") +
                   section("p205", "CONFIG=result=0\nOFFSET=205\n") +
                   "PLUGIN only <\nLIBRARY=@NOAFTER@\n>\n"),
              0);
    // For p103 the library's 3 becomes 3 + 103 = 106, and the expected code 209 is 106 + 103. An
    // errorcode of -1 is a mark of this table: no response may come back. The plugin "only"
    // returns 5 but never touches its response, hence the code 0.
    const struct {
        const char *plugin;
        int function;
        int result;
        int errorcode;
    } cases[] = {
        {"p0", 2, 3, 3},
        {"p103", 2, 106, 209},   // positive results and codes move by the offset
        {"p205", 2, 0, 0},       // a result of 0 stays 0
        {"p0", 3, 0, -1},        // after_send is not in the library: not queued
        {"only", 1, 5, 0},
        {"only", 2, 0, -1},
    };
    for (const auto &c : cases) {
        pluginresponse_t *resp = nullptr;
        EXPECT_EQ(call(c.plugin, c.function, &resp), c.result) << c.plugin << " " << c.function;
        if (c.errorcode < 0) {
            EXPECT_EQ(resp, nullptr);
        } else {
            ASSERT_NE(resp, nullptr);
            EXPECT_EQ(resp->errorcode, c.errorcode) << c.plugin;
        }
        pluginresponse_free(resp);
    }
    EXPECT_EQ(plugin_find("nosuch"), nullptr);
    EXPECT_EQ(plugin_find(nullptr), nullptr);
    // availability: hooks by entry point, nothing above 25
    http_pluginconfig_t *only = plugin_find("only");
    // The library of "only" exports just before_receive, function 1, so each other number asked
    // for here has to be reported as absent.
    EXPECT_EQ(pluginconfig_have(only, 1), 1);
    EXPECT_EQ(pluginconfig_have(only, 2), 0);
    EXPECT_EQ(pluginconfig_have(only, 26), 0);
    EXPECT_EQ(plugin_get_c_function(only->queue, 9), nullptr);
    EXPECT_NE(plugin_get_c_function(plugin_find("p0")->queue, 25), nullptr);
}

TEST_F(PluginHostTest, LoadFailures)
{
    // In the first case "a" is registered before its error ends the load, so it is found while "b"
    // is never reached. In the second the bad library costs only its own section and the load goes
    // on to "b".
    const struct {
        const char *what;
        std::string text;
        int rc;
        std::vector<const char *> present, absent;
        const char *line;
    } cases[] = {
        {"perl without PERL_SERVER stops the load",
         "PLUGIN a <\nLIBRARY=@DIR@/script.pl\n>\n" + section("b", ""), -1, {"a"}, {"b"},
         "script.pl is in perl which requires PERL_SERVER to be set"},
        {"a library that does not open leaves no plugin",
         "PLUGIN gone <\nLIBRARY=@DIR@/notalib.so\n>\n" + section("b", ""), 0, {"b"}, {"gone"},
         "Can't open library"},
        {"INSTANCES 0 opens nothing", section("idle", "INSTANCES=0\n"), 0, {"idle"}, {}, nullptr},
    };
    zorvtest::write_file(dir_.file("notalib.so"), "not a library\n");
    zorvtest::write_file(dir_.file("script.pl"), "1;\n");
    for (const auto &c : cases) {
        // The capture has to begin before the load, since the expected lines are logged while it
        // runs.
        zorvtest::LogCapture log(XLOG_DEBUG);
        log.begin();
        EXPECT_EQ(load(c.text), c.rc) << c.what;
        std::string lines = log.end();
        for (const char *p : c.present)
            EXPECT_NE(plugin_find(p), nullptr) << c.what << ": " << p;
        for (const char *p : c.absent)
            EXPECT_EQ(plugin_find(p), nullptr) << c.what << ": " << p;
        if (c.line) {
            EXPECT_NE(lines.find(c.line), std::string::npos) << c.what << "\n" << lines;
        }
        // Each case needs an empty host: a refresh keeps plugins whose section is gone, so those
        // of one case would still be found in the next.
        plugin_stop_all();
        plugin_shutdown();
    }
}

TEST_F(PluginHostTest, NoInstancesAnswers17)
{
    ASSERT_EQ(load(section("idle", "INSTANCES=0\n")), 0);
    EXPECT_EQ(live_workers("idle"), 0);
    zorvtest::LogCapture log(XLOG_DEBUG);
    log.begin();
    // 17 comes from the host here, not from a hook: there is no worker to run one, and the null
    // dllhandle below shows that the library was not even opened.
    EXPECT_EQ(call("idle", 2), 17);
    std::string lines = log.end();
    EXPECT_NE(lines.find("which has no instances"), std::string::npos) << lines;
    EXPECT_EQ(plugin_find("idle")->dllhandle, nullptr);
}

TEST_F(PluginHostTest, TimeOutHandsTheLateAnswerToTheWorker)
{
    // Both upper limits lie below the hook's sleep, 4000 under 5000 and 250 under 300, so a caller
    // that waited for the hook to end would fail. The lower limit of 1900 shows that the two
    // seconds were really waited.
    const struct {
        int timeout;
        int sleep_ms;
        int min_ms, max_ms;
    } cases[] = {
        {2, 5000, 1900, 4000},
        {0, 300, 0, 250},  // no wait at all: the answer is not there yet
    };
    for (const auto &c : cases) {
        int finished = counter("tp_finished");
        ASSERT_EQ(load("PLUGIN_TIMEOUT=" + std::to_string(c.timeout) + "\n" +
                       section("slow", "CONFIG=sleep=" + std::to_string(c.sleep_ms) + "\n")),
                  0);
        // Before the load the library is normally out of the process and the counter reads -1. A
        // freshly loaded library counts from 0, so the wait below is for 1.
        if (finished < 0)
            finished = 0;
        zorvtest::LogCapture log(XLOG_DEBUG);
        log.begin();
        auto t0 = Clock::now();
        pluginresponse_t *resp = nullptr;
        EXPECT_EQ(call("slow", 2, &resp), 17) << c.timeout;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        std::string lines = log.end();
        EXPECT_EQ(resp, nullptr);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LE(ms, c.max_ms);
        EXPECT_NE(lines.find("Filter slow function 2 didn't return properly!"), std::string::npos);
        // the worker ends the call and frees request and answer (the leak
        // checker sees any left)
        EXPECT_TRUE(zorvtest::eventually([&] { return counter("tp_finished") == finished + 1; },
                                         std::chrono::seconds(10)));
        plugin_stop_all();
        plugin_shutdown();
    }
}

TEST_F(PluginHostTest, AfterReloadOncePerWorkerAndInstancesFollowRefresh)
{
    int reloads = 0;
    ASSERT_EQ(load(section("w", "INSTANCES=4\nCONFIG=sleep=300\n")), 0);
    reloads = counter("tp_reloads");
    EXPECT_EQ(reloads, 4); // before plugins_start returned
    EXPECT_EQ(live_workers("w"), 4);
    // The configuration is handed over once for the plugin, not once for each of the four workers.
    EXPECT_EQ(counter("tp_configs"), 1);
    // Taken before the refresh from four workers to two: the two that stay add two reloads, the
    // two that go add two stops.
    int stops = counter("tp_stops");
    ASSERT_EQ(load(section("w", "INSTANCES=2\nCONFIG=sleep=300\n")), 0);
    EXPECT_EQ(counter("tp_reloads"), reloads + 2);
    // Surplus workers may still be finishing when the refresh returns, so their end is waited for.
    EXPECT_TRUE(zorvtest::eventually([] { return live_workers("w") == 2; },
                                     std::chrono::seconds(5)));
    EXPECT_EQ(counter("tp_stops"), stops + 2);
    // two workers: four calls of 300 ms take two rounds
    auto t0 = Clock::now();
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; i++)
        callers.emplace_back([] { EXPECT_EQ(call("w", 2), 0); });
    for (auto &t : callers)
        t.join();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // Two rounds of 300 ms make about 600 ms. With all four workers still serving, the calls would
    // end after about 300 ms and miss the lower limit.
    EXPECT_GE(ms, 550);
    EXPECT_LT(ms, 3000);
}

// A db_append hook answering after the time-out writes nothing into the
// caller's buffer, and still reads what it was given (the table name, the
// option to quote) after the caller has freed its own.
TEST_F(PluginHostTest, LateAppendLeavesTheCallersBufferAlone)
{
    // The hook of "db" sleeps two seconds against a time-out of one, so its answer comes late;
    // "dbfast" runs the same library without a sleep and shows what a timely answer appends.
    ASSERT_EQ(load("PLUGIN_TIMEOUT=1\n" + section("db", "CONFIG=sleep=2000\n") +
                   section("dbfast", "")),
              0);
    const struct {
        const char *plugin;
        bool quoted; // db_appendquoted, else db_appendid
        const char *want; // the text appended, "" for none
    } cases[] = {
        {"db", false, ""},
        {"dbfast", false, "id_expr(tbl)"},
        {"db", true, ""},
        {"dbfast", true, "'v1'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.plugin) + (c.quoted ? " quoted" : " id"));
        int finished = counter("tp_finished");
        // The database handle is put together by hand: it needs only the plugin's configuration
        // and queue.
        db_plugin_t st{};
        st.pluginconfig = plugin_find(c.plugin);
        st.plugin = st.pluginconfig->queue;
        DBH dbh{};
        dbh.dbh = &st;
        vbuf_t *sql = vbuf_createbuf("SELECT ");
        if (c.quoted) {
            qap_option_t *o = qap_option_create_string(qap_getkey("DESTADDR"), "v1", 2);
            db_plugin_appendquoted(&dbh, sql, o, QAP_TYPE_STRING);
            qap_option_free(o);
        } else {
            std::string table = "tbl";
            db_plugin_appendid(&dbh, sql, table.c_str());
            // Growing the string invalidates the pointer c_str() gave, so a hook still reading the
            // caller's memory would not reliably find "tbl".
            table.assign(64, 'x');
        }
        // Copied as soon as the call returns and compared again once the hook has finished; a
        // difference would be a late write into the buffer.
        std::string got(sql->ptr, sql->len);
        // the answer, late or not, has been written by now
        EXPECT_TRUE(zorvtest::eventually([&] { return counter("tp_finished") == finished + 1; },
                                         std::chrono::seconds(10)));
        std::string now(sql->ptr, sql->len);
        EXPECT_EQ(got, now);
        // Only the start and the end of a timely result are compared, leaving open what separates
        // the two.
        if (*c.want) {
            EXPECT_EQ(now.substr(0, 7), "SELECT ");
            EXPECT_EQ(now.substr(now.size() - strlen(c.want)), c.want);
        } else {
            EXPECT_EQ(now, "SELECT ");
        }
        vbuf_destroy(sql);
    }
}

TEST_F(PluginHostTest, RefreshesUnderConcurrentCalls)
{
    const std::string base = section("keep", "INSTANCES=2\n");
    ASSERT_EQ(load(base), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; i++)
        callers.emplace_back([&, i] {
            // Callers 0, 3 and 6 use "keep", 1, 4 and 7 "extra1", 2 and 5 "extra2". The extras do
            // not exist until the first round has loaded them, hence the null check.
            const char *names[] = {"keep", "extra1", "extra2"};
            while (!stop.load()) {
                const char *n = names[i % 3];
                http_pluginconfig_t *c = plugin_find(n);
                if (c) {
                    pluginrequest_t *r = pluginrequest_create();
                    r->function = 2;
                    int rc = plugin_call(c, r, nullptr);
                    EXPECT_TRUE(rc == 0 || rc == 17) << rc;
                }
            }
        });
    for (int round = 0; round < 6; round++) {
        // Even rounds add the extra sections and odd ones drop them. The workers of "extra2"
        // change as well: 1 in round 0, 3 in round 2, 2 in round 4.
        std::string text = base;
        if (round % 2 == 0)
            text += section("extra1", "") + section("extra2", "INSTANCES=" +
                                                                std::to_string(1 + round % 3) + "\n");
        EXPECT_EQ(load(text), 0) << round;
    }
    stop = true;
    for (auto &t : callers)
        t.join();
    EXPECT_NE(plugin_find("extra1"), nullptr); // a dropped section stays loaded
}

TEST_F(PluginHostTest, ReplacedLibraryIsReopenedOnceTheOldCallsEnd)
{
    std::string lib = dir_.file("swap.so");
    // A copy of its own is used because the file gets replaced, and the other tests load the
    // original.
    std::filesystem::copy_file(ZORV_TESTPLUGIN, lib);
    dir_.set("SWAP", lib);
    ASSERT_EQ(load("PLUGIN s <\nLIBRARY=@SWAP@\nINSTANCES=2\nCONFIG=sleep=1200\n>\n"), 0);
    http_pluginconfig_t *c = plugin_find("s");
    http_pluginconfig_checktimestamp(c); // the time the file had when opened
    EXPECT_EQ(http_pluginconfig_get_flags(c) & HTTP_PLUGIN_FLAG_RELOAD, 0);
    int first = 0;
    Clock::time_point first_end;
    std::thread old_call([&] {
        first = call("s", 6);
        first_end = Clock::now();
    });
    // Gives the first call time to get into its hook, which sleeps 1200 ms, so that the file
    // changes while the old code is running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // the new build goes in beside and is renamed over the old file
    std::filesystem::copy_file(ZORV_TESTPLUGIN2, lib + ".new");
    // Times ten seconds ahead make the new file differ from the old one even if both were copied
    // within the same second.
    struct timespec later[2] = {{time(nullptr) + 10, 0}, {time(nullptr) + 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (lib + ".new").c_str(), later, 0), 0);
    // A rename only swaps the directory entry, and the old file stays intact for the call still
    // running in it. Writing over it in place would change code that is mapped.
    std::filesystem::rename(lib + ".new", lib);
    http_pluginconfig_checktimestamp(c);
    EXPECT_NE(http_pluginconfig_get_flags(c) & HTTP_PLUGIN_FLAG_RELOAD, 0);
    // Arrives while the first call is still asleep. With two instances it need not wait for a free
    // worker, so it is the reopening that has to hold it until the old call ends.
    int second = call("s", 6);
    Clock::time_point second_end = Clock::now();
    old_call.join();
    EXPECT_EQ(first, 1001);  // the old call ran to its end in the old library
    EXPECT_EQ(second, 1002); // the new file once the old call had ended
    EXPECT_GE(second_end, first_end);
    EXPECT_EQ(http_pluginconfig_get_flags(c) & (HTTP_PLUGIN_FLAG_RELOAD | HTTP_PLUGIN_FLAG_FAILED), 0);
}

TEST(DllLoaderTest, UnloadsAtTheLastCloseAfterTheCallsEnd)
{
    void *handles[2] = {};
    // Two threads open the library at the same moment and must share one handle with a use count
    // of 2, not get a handle each.
    std::thread a([&] { handles[0] = dll_open(ZORV_NOAFTER); });
    std::thread b([&] { handles[1] = dll_open(ZORV_NOAFTER); });
    a.join();
    b.join();
    ASSERT_NE(handles[0], nullptr);
    EXPECT_EQ(handles[0], handles[1]);
    EXPECT_EQ(dll_uses_of(handles[0]), 2);
    dll_close(handles[0]);
    EXPECT_TRUE(loaded(ZORV_NOAFTER));
    // a call in flight holds the last close back
    ASSERT_EQ(dll_call_begin(handles[1]), 1);
    std::atomic<bool> closed{false};
    // The close runs in its own thread because it blocks until dll_call_end; made here, it would
    // never return, as this thread is the one that ends the call.
    std::thread closer([&] {
        dll_close(handles[1]);
        closed = true;
    });
    // Long enough for a close that did not wait to have returned and unloaded the library.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(closed.load());
    EXPECT_TRUE(loaded(ZORV_NOAFTER));
    dll_call_end(handles[1]);
    EXPECT_TRUE(zorvtest::eventually([&] { return closed.load(); }, std::chrono::seconds(5)));
    closer.join();
    EXPECT_FALSE(loaded(ZORV_NOAFTER));
    EXPECT_EQ(dll_open("/nonexistent/lib.so"), nullptr);
    dll_close(nullptr);
}

} // namespace
