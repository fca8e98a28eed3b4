// ctest-labels: tsan
// zorv-wrap: tchdbput tchdbtranbegin
// Tokyo Cabinet store files on disk (read back with the library's own
// tools), what happens to files that do not open, the removal of empty
// stores while other threads use them, recreating a store across a crash,
// several changes made as one transaction, code maps and map walkers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "logcapture.h"
#include "neighbours.h"
#include "tcdriver.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

// puts of this key fail, as a write the library refuses; the transactions
// begun on any handle, counted
std::string refused_key;
std::atomic<int> transactions{0};

} // namespace

extern "C" {
bool __real_tchdbput(TCHDB *hdb, const void *k, int ks, const void *v, int vs);
bool __wrap_tchdbput(TCHDB *hdb, const void *k, int ks, const void *v, int vs)
{
    if (!refused_key.empty() && refused_key == std::string((const char *)k, (size_t)ks))
        return false;
    return __real_tchdbput(hdb, k, ks, v, vs);
}
bool __real_tchdbtranbegin(TCHDB *hdb);
bool __wrap_tchdbtranbegin(TCHDB *hdb)
{
    transactions++;
    return __real_tchdbtranbegin(hdb);
}
}

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class TcDriverTest : public ::testing::Test {
protected:
    void SetUp() override { zorvtest::set_spooldir(spool_.path()); }
    void TearDown() override { zorvtest::set_spooldir(""); }
    std::string hdb(const std::string &name) const { return spool_.file(name + ".hdb"); }
    std::string bdb(const std::string &name) const { return spool_.file(name + ".bdb"); }
    // "key\tvalue" lines of a hash file, as the library's tool lists them
    static std::string tool_list(const std::string &tool, const std::string &path)
    {
        int status = -1;
        std::string out = zorvtest::run_command(tool + " list -pv -px " + path + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    static void put(TCHDB *h, const std::string &k, const std::string &v)
    {
        ASSERT_TRUE(tchdbput(h, k.data(), (int)k.size(), v.data(), (int)v.size()));
    }
    static std::string get(TCHDB *h, const std::string &k)
    {
        int n = 0;
        char *v = (char *)tchdbget(h, k.data(), (int)k.size(), &n);
        std::string s = v ? std::string(v, n) : "<none>";
        free(v);
        return s;
    }
    // a hash file of the given records, made and closed through the driver
    void make_store(const std::string &name, int records)
    {
        TCHDB *h = nullptr;
        ASSERT_EQ(tc_init2(name.c_str(), &h, 0, 0), 0);
        for (int i = 0; i < records; i++)
            put(h, "k" + std::to_string(i), "v" + std::to_string(i));
        tc_close(h);
    }
    zorvtest::TempDir spool_;
};

// Our files are plain Tokyo Cabinet files: the library's tools read what
// we wrote, binary bytes included, and the handles are close-on-exec.
TEST_F(TcDriverTest, FilesReadByTheLibraryTools)
{
    TCHDB *h = nullptr;
    ASSERT_EQ(tc_init2("qe", &h, 0, 0), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(fcntl(h->fd, F_GETFD) & FD_CLOEXEC);
    put(h, std::string("\x00\xff", 2), std::string("\x80\x81", 2));
    put(h, "id1", "value");
    tc_close(h);
    vbuf_t path;
    vbuf_init0(&path);
    EXPECT_EQ(std::string(tc_getdbpath("qe", &path)), hdb("qe"));
    vbuf_freeptr(&path);
    std::string listed = tool_list("tchmgr", hdb("qe"));
    EXPECT_NE(listed.find("00 FF\t80 81\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("69 64 31\t76 61 6C 75 65\n"), std::string::npos) << listed;

    TCBDB *b = nullptr;
    ASSERT_EQ(tc_init_b("qeinfo", &b, 0, tccmplexical, 0), 0);
    ASSERT_TRUE(tcbdbput2(b, "b", "2"));
    ASSERT_TRUE(tcbdbput2(b, "a", "1"));
    tc_close_b(b);
    EXPECT_EQ(tool_list("tcbmgr", bdb("qeinfo")), "61\t31\n62\t32\n");
}

// Which failures move a file aside: only contents the library finds
// invalid. Anything else leaves the file where it is and fails the open.
TEST_F(TcDriverTest, FilesThatDoNotOpen)
{
    zorvtest::LogCapture logs(XLOG_WARNING);
    std::string garbage(4096, '\0');
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = (char)(i * 7);
    struct Case {
        const char *what;
        std::string content; // written at the store's path ("" none)
        bool directory;      // a directory in the file's place
        bool older_broken;   // an older .broken file lies there already
        int flags;
        int rc;
        bool moved;
    } cases[] = {
        {"missing, existing files only", "", false, false, TC_INIT_EXISTING, 0, false},
        {"bad meta data", garbage, false, false, 0, -1, true},
        {"bad meta data, an older .broken file there", garbage, false, true, 0, -1, true},
        {"shorter than its header", "hello", false, false, 0, -1, true},
        {"bad meta data, never moved", garbage, false, false, TC_INIT_KEEP_BROKEN, -1, false},
        {"a directory in the file's place", "", true, false, 0, -1, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string name = "s" + std::to_string(n++);
        std::string path = hdb(name);
        if (c.older_broken) {
            ASSERT_TRUE(zorvtest::write_file(path + ".broken", "older"));
        }
        if (!c.content.empty()) {
            ASSERT_TRUE(zorvtest::write_file(path, c.content));
        }
        if (c.directory) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        }
        TCHDB *h = nullptr;
        logs.begin();
        EXPECT_EQ(tc_init2(name.c_str(), &h, 0, c.flags), c.rc) << c.what;
        std::string log = logs.end();
        EXPECT_EQ(h, nullptr) << c.what;
        EXPECT_EQ(exists(path), !c.moved && c.rc != 0) << c.what;
        if (c.rc != 0) {
            EXPECT_NE(log.find("tc_init2: could not open " + name + " database, path=" + path),
                      std::string::npos)
                << log;
        }
        if (!c.moved) {
            EXPECT_FALSE(exists(path + ".broken")) << c.what;
            EXPECT_EQ(log.find("tc_move"), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(zorvtest::read_file(path + ".broken"), c.content) << c.what;
        EXPECT_NE(log.find("tc_move: moving `" + path + "' to `" + path + ".broken'\n"),
                  std::string::npos)
            << log;
        // the next open starts an empty store
        ASSERT_EQ(tc_init2(name.c_str(), &h, 0, 0), 0) << c.what;
        EXPECT_EQ(tchdbrnum(h), 0u);
        tc_close(h);
    }
}

// A memory mapping the system refuses says nothing about the file: it stays
// in place with all its records. The refusal comes from an address-space
// limit set in a child process.
TEST_F(TcDriverTest, UnmappableSizeLeavesTheFile)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << "fork under ThreadSanitizer";
    make_store("qe", 10);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // what the process maps now, plus a little: a 1 GiB map does not fit
        long vm_kb = 0;
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0)
                vm_kb = atol(line.c_str() + 7);
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = (rlim_t)vm_kb * 1024 + (rlim_t)128 * 1024 * 1024;
        if (vm_kb == 0 || setrlimit(RLIMIT_AS, &lim) != 0)
            _exit(3);
        TCHDB *h = nullptr;
        int rc = tc_init2("qe", &h, 1 << 30, 0);
        _exit(rc == -1 && h == nullptr ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(exists(hdb("qe")));
    EXPECT_FALSE(exists(hdb("qe") + ".broken"));
    TCHDB *h = nullptr;
    ASSERT_EQ(tc_init2("qe", &h, 0, 0), 0);
    EXPECT_EQ(tchdbrnum(h), 10u);
    tc_close(h);
}

TEST_F(TcDriverTest, EmptyStoresAreRemoved)
{
    mutex_t *lock = mutex_create2("test");
    mutex_t *const original = lock;
    TCHDB *h = nullptr;
    ASSERT_EQ(tc_init2("dlr", &h, 0, 0), 0);
    put(h, "a", "1");
    tc_close_and_remove_empty(&h, &lock, "dlr");
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(exists(hdb("dlr")));
    tchdbout2(h, "a");
    tc_close_and_remove_empty(&h, &lock, "dlr");
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(exists(hdb("dlr")));
    // the lock lives on with the store: whoever waits for it finds it
    EXPECT_EQ(lock, original);
    EXPECT_EQ(mutex_lock(lock), 1);
    mutex_unlock(lock);
    tc_close_and_remove_empty(&h, &lock, "dlr"); // nothing left: nothing happens

    TCBDB *b = nullptr;
    ASSERT_EQ(tc_init_b("qeinfo", &b, 0, nullptr, 0), 0);
    ASSERT_TRUE(exists(bdb("qeinfo")));
    tc_close_and_remove_empty_b(&b, &lock, "qeinfo");
    EXPECT_EQ(b, nullptr);
    EXPECT_FALSE(exists(bdb("qeinfo")));

    // missing B+tree file with existing files only: no handle, no file
    ASSERT_EQ(tc_init_b("qeinfo", &b, 0, nullptr, TC_INIT_EXISTING), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_FALSE(exists(bdb("qeinfo")));
    mutex_destroy(lock);
}

// Savers use the store under its lock while another thread retires the
// empty file: none of them ever meets a destroyed lock or a closed handle.
TEST_F(TcDriverTest, ThreadsSaveWhileTheFileIsRetired)
{
    for (int round = 0; round < 5; round++) {
        mutex_t *lock = mutex_create2("test");
        TCHDB *h = nullptr;
        ASSERT_EQ(tc_init2("kwsession", &h, 0, 0), 0);
        for (int i = 0; i < 20; i++)
            put(h, "old" + std::to_string(i), "x");
        std::atomic<int> saved{0};
        std::vector<std::thread> savers;
        for (int t = 0; t < 4; t++)
            savers.emplace_back([&, t] {
                std::string k = "t" + std::to_string(t);
                for (int i = 0; i < 200; i++) {
                    mutex_lock(lock);
                    if (h) {
                        tchdbput(h, k.data(), (int)k.size(), "v", 1);
                        tchdbout(h, k.data(), (int)k.size());
                        saved++;
                    }
                    mutex_unlock(lock);
                }
            });
        std::thread retirer([&] {
            for (int i = 0; i < 20; i++) {
                std::string k = "old" + std::to_string(i);
                mutex_lock(lock);
                tchdbout(h, k.data(), (int)k.size());
                mutex_unlock(lock);
                tc_close_and_remove_empty(&h, &lock, "kwsession");
            }
        });
        for (auto &t : savers)
            t.join();
        retirer.join();
        EXPECT_EQ(h, nullptr);
        EXPECT_FALSE(exists(hdb("kwsession")));
        mutex_destroy(lock);
    }
}

TEST_F(TcDriverTest, RecreateReplacesTheFileWhenComplete)
{
    make_store("sat", 10);
    TCHDB *h = nullptr;
    ASSERT_EQ(tc_init2("sat", &h, 0, 0), 0);
    ASSERT_EQ(tc_recreate("sat", &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(tchdbrnum(h), 0u);
    put(h, "k1", "v1");
    put(h, "k2", "v2");
    // until completed the store's file is the old one, whole
    std::string before = tool_list("tchmgr", hdb("sat"));
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 10) << before;
    ASSERT_EQ(tc_recreate_complete("sat", &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(tchdbrnum(h), 2u);
    EXPECT_EQ(get(h, "k2"), "v2");
    EXPECT_FALSE(exists(hdb("sat") + ".new"));
    tc_close(h);
    std::string listed = tool_list("tchmgr", hdb("sat"));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2) << listed;
}

// A process killed inside a recreation leaves the old file with all its
// records, or the complete new one: never a store with records missing.
TEST_F(TcDriverTest, KilledInsideRecreate)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << "fork under ThreadSanitizer";
    const int kRecords = 200;
    make_store("dlr", kRecords);
    auto count_records = [&] {
        TCHDB *h = nullptr;
        EXPECT_EQ(tc_init2("dlr", &h, 0, TC_INIT_KEEP_BROKEN), 0);
        int n = h ? (int)tchdbrnum(h) : -1;
        tc_close(h);
        return n;
    };
    // killed after writing part of the records back
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TCHDB *h = nullptr;
        if (tc_init2("dlr", &h, 0, 0) != 0 || tc_recreate("dlr", &h) != 0)
            _exit(3);
        for (int i = 0; i < kRecords / 2; i++)
            tchdbput2(h, ("k" + std::to_string(i)).c_str(), "new");
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(count_records(), kRecords);

    // killed at a moment of the scheduler's choosing, again and again
    std::mt19937 rnd(42);
    for (int round = 0; round < 6; round++) {
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TCHDB *h = nullptr;
            if (tc_init2("dlr", &h, 0, 0) != 0)
                _exit(3);
            for (;;) {
                if (tc_recreate("dlr", &h) != 0)
                    _exit(4);
                for (int i = 0; i < kRecords; i++)
                    tchdbput2(h, ("k" + std::to_string(i)).c_str(), "v");
                if (tc_recreate_complete("dlr", &h) != 0)
                    _exit(5);
            }
        }
        usleep(20000 + rnd() % 200000);
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
        EXPECT_EQ(count_records(), kRecords) << round;
        EXPECT_FALSE(exists(hdb("dlr") + ".broken"));
    }
}

// A writer killed inside a transaction of tc_put leaves the library's log
// "<file>.wal"; the next open rolls the change back, and the file's sizes
// match what it restored. A kill while the writer logged its next change
// leaves that entry cut short, which the open ignores (nothing was
// overwritten for it yet).
TEST_F(TcDriverTest, KilledInsideATransaction)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << "fork under ThreadSanitizer";
    struct Case {
        const char *name;
        std::string cut_entry; // appended to the log after the kill
    };
    const Case cases[] = {
        {"whole log", ""},
        // offset 300, 64 bytes announced (big-endian), 30 written
        {"last entry cut short", std::string("\0\0\0\0\0\0\x01\x2c\0\0\0\x40", 12) +
                                     std::string(30, 'x')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        std::string path = spool.file("qe.hdb");
        make_store("qe", 3);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TCHDB *h = nullptr;
            if (tc_init2("qe", &h, 0, 0) != 0 || !tchdbtranbegin(h) ||
                !tchdbput2(h, "new", std::string(500, 'n').c_str()) || !tchdbout2(h, "k0"))
                _exit(3);
            raise(SIGKILL);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_TRUE(exists(path + ".wal"));
        {
            std::ofstream wal(path + ".wal", std::ios::app | std::ios::binary);
            wal << c.cut_entry;
        }
        TCHDB *h = nullptr;
        ASSERT_EQ(tc_init2("qe", &h, 0, 0), 0);
        EXPECT_EQ(tchdbrnum(h), 3u);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(tchdbfsiz(h), (uint64_t)st.st_size);
        EXPECT_EQ(get(h, "k0"), "v0");
        EXPECT_EQ(get(h, "new"), "<none>");
        EXPECT_FALSE(exists(path + ".wal"));
        EXPECT_TRUE(tc_put(h, "k3", 2, "v3", 2));
        tc_close(h);
        EXPECT_EQ(tool_list("tchmgr", path), "6B 30\t76 30\n6B 31\t76 31\n6B 32\t76 32\n6B 33\t76 33\n");
    }
    zorvtest::set_spooldir(spool_.path());
}

// Several records' changes in one transaction: all of them, or, when one
// is refused, none (a record deleted before the refused put is still
// there), the file as before and the handle still usable. A delete that
// finds nothing is no failure.
TEST_F(TcDriverTest, ChangesMadeAsOneTransaction)
{
    struct Change {
        std::string key;
        const char *value; // nullptr: delete
    };
    const struct Case {
        const char *name;
        std::vector<Change> changes;
        std::string refused;
        bool ok;
        std::string after; // every record afterwards, "key=value " each, in key order
    } cases[] = {
        {"puts, a put over a record and deletes",
         {{"a", "1"}, {"k1", "new"}, {"k0", nullptr}, {"none", nullptr}},
         "",
         true,
         "a=1 k1=new k2=v2 "},
        {"a delete, then a refused put",
         {{"k0", nullptr}, {"b", "2"}, {"bad", "x"}, {"c", "3"}},
         "bad",
         false,
         "k0=v0 k1=v1 k2=v2 "},
        {"nothing", {}, "", true, "k0=v0 k1=v1 k2=v2 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tc_remove("qe");
        make_store("qe", 3);
        TCHDB *h = nullptr;
        ASSERT_EQ(tc_init2("qe", &h, 0, 0), 0);
        std::vector<tc_change_t> changes;
        for (const Change &ch : c.changes)
            changes.push_back({ch.key.data(), (int)ch.key.size(), ch.value,
                               ch.value ? (int)strlen(ch.value) : 0});
        refused_key = c.refused;
        transactions = 0;
        EXPECT_EQ(tc_change_all(h, changes.data(), changes.size()), c.ok);
        EXPECT_EQ(transactions.load(), c.changes.empty() ? 0 : 1);
        refused_key.clear();
        std::string after;
        std::vector<std::string> keys;
        tc_walk_with(h, "test", "qe", [&](const char *k, int kl, const char *, int) {
            keys.emplace_back(k, (size_t)kl);
        });
        std::sort(keys.begin(), keys.end());
        for (const std::string &k : keys)
            after += k + "=" + get(h, k) + " ";
        EXPECT_EQ(after, c.after);
        EXPECT_TRUE(tc_put(h, "later", 5, "1", 1));
        tc_close(h);
        std::string listed = tool_list("tchmgr", hdb("qe"));
        EXPECT_NE(listed.find("6C 61 74 65 72\t31\n"), std::string::npos) << listed;
    }
}

// ---- code maps --------------------------------------------------------------------------

TEST_F(TcDriverTest, CodeMapFiles)
{
    zorvtest::LogCapture logs(XLOG_WARNING);
    struct Case {
        const char *what;
        maptype_t type;
        std::string text;
        int rc;
        std::function<void(map_t *)> check;
    } cases[] = {
        {"MAP_INT", MAP_INT, "# comment\n1 2\n\n3 -4   \n", 0,
         [](map_t *m) {
             EXPECT_EQ(map_get(m, 1, 99), 2);
             EXPECT_EQ(map_get(m, 3, 99), -4);
             EXPECT_EQ(map_get(m, 5, 99), 99);
         }},
        {"MAP_INT_INT with two numbers", MAP_INT_INT, "5 7\n6 8 9\n", 0,
         [](map_t *m) {
             int a = -1, b = -1;
             EXPECT_EQ(map_get_values(m, 5, &a, &b), 1);
             EXPECT_EQ(a, 7);
             EXPECT_EQ(b, 0);
             EXPECT_EQ(map_get_values(m, 6, &a, nullptr), 1);
             EXPECT_EQ(a, 8);
             EXPECT_EQ(map_get_values(m, 7, &a, &b), 0);
         }},
        {"MAP_INT_STRING without text", MAP_INT_STRING, "5 7\n6 8 some text\n", 0,
         [](map_t *m) {
             vbuf_t *t = vbuf_createbuf("junk");
             EXPECT_EQ(map_get_int_string(m, 5, -1, t), 7);
             EXPECT_EQ(vbuf_length(t), 0);
             EXPECT_EQ(map_get_int_string(m, 6, -1, t), 8);
             EXPECT_STREQ(vbuf_tostring(t), "some text");
             EXPECT_EQ(map_get_int_string(m, 9, -1, t), -1);
             EXPECT_STREQ(vbuf_tostring(t), "some text");
             vbuf_destroy(t);
         }},
        {"MAP_STRING", MAP_STRING, "3 the rest of the line\n4 ab\n", 0,
         [](map_t *m) {
             vbuf_t *t = vbuf_createbuf("> ");
             EXPECT_EQ(map_get_string(m, 3, t), 1);
             EXPECT_STREQ(vbuf_tostring(t), "> the rest of the line");
             EXPECT_EQ(map_get_string(m, 5, t), 0);
             // an entry shorter than an integer gives the default, buffer kept
             EXPECT_EQ(map_get_int_string(m, 4, -1, t), -1);
             EXPECT_STREQ(vbuf_tostring(t), "> the rest of the line");
             vbuf_destroy(t);
         }},
        {"a later line replaces a key", MAP_INT, "1 2\n1 3\n", 0,
         [](map_t *m) { EXPECT_EQ(map_get(m, 1, 0), 3); }},
        {"a bad third line keeps the two before it", MAP_INT, "1 2\n3 4\nfive 6\n7 8\n", -1,
         [](map_t *m) {
             EXPECT_EQ(map_get(m, 1, 0), 2);
             EXPECT_EQ(map_get(m, 3, 0), 4);
             EXPECT_EQ(map_get(m, 7, 0), 0);
         }},
        {"one number is a bad line", MAP_INT_STRING, "5\n", -1,
         [](map_t *m) { EXPECT_EQ(map_get(m, 5, -9), -9); }},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string file = spool_.file("map" + std::to_string(n++));
        ASSERT_TRUE(zorvtest::write_file(file, c.text));
        map_t *m = map_create(c.type);
        logs.begin();
        EXPECT_EQ(map_read(m, file.c_str()), c.rc) << c.what;
        std::string log = logs.end();
        if (c.rc != 0) {
            EXPECT_NE(log.find("Parse failed on row"), std::string::npos) << c.what << log;
        }
        c.check(m);
        map_free(m);
    }
    map_t *m = map_create(MAP_INT);
    EXPECT_EQ(map_read(m, spool_.file("missing").c_str()), -1);
    map_free(m);
    EXPECT_EQ(map_get(nullptr, 1, 42), 42);
    map_free(nullptr);
}

TEST_F(TcDriverTest, CodeMapBadLineNamesItsRow)
{
    zorvtest::LogCapture logs(XLOG_WARNING);
    std::string file = spool_.file("map");
    ASSERT_TRUE(zorvtest::write_file(file, "1 2\n3 4\nnone\n"));
    map_t *m = map_create(MAP_INT);
    logs.begin();
    EXPECT_NE(map_read(m, file.c_str()), 0);
    EXPECT_EQ(logs.end(),
              "config_reader_read: Parse failed on row 3 in file " + file + ": `none'\n");
    map_free(m);
}

TEST_F(TcDriverTest, MapWalkers)
{
    TCMAP *map = tcmapnew();
    int objects[3] = {1, 2, 3};
    for (int i = 0; i < 3; i++) {
        void *p = &objects[i];
        std::string key = "k" + std::to_string(i);
        tcmapput(map, key.c_str(), (int)key.size() + 1, &p, sizeof p);
    }
    tcmapput2(map, "not an object", "x");
    int sum = 0;
    tcmap_foreach(map, [](void *o, void *arg) { *(int *)arg += *(int *)o; }, &sum);
    EXPECT_EQ(sum, 6);
    std::vector<int> seen;
    tcmap_foreach_ro(map,
                     [](void *o, const void *arg) {
                         ((std::vector<int> *)arg)->push_back(*(int *)o);
                     },
                     &seen);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    tcmap_foreach(nullptr, [](void *, void *) {}, nullptr);
    tcmapdel(map);
}

} // namespace
