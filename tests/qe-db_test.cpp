// zorv-real: qe-db
// zorv-wrap: connector_load_one tchdbput tchdbout
// The message store on real hash files and LevelDB databases: framing,
// save, remove, load, the rebuild of a file with corrupt records, the move
// of an old hash file's records to LevelDB, the export, and what survives
// a writer killed at a random point.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tchdb.h>
#include <unistd.h>
#include <vector>

#include "avl-pellan.h"
#include "confdir.h"
#include "connectorqueue.h"
#include "connector.h"
#include "list.h"
#include "ll.h"
#include "logcapture.h"
#include "neighbours.h"
#include "qap.h"
#include "qe-db.h"
#include "qe-leveldb.h"
#include "qe-tc.h"
#include "queue.h"
#include "queuetype.h"
#include "readbatch.h"
#include "seqno.h"
#include "storage.h"
#include "tcdriver.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

struct Loaded {
    std::string connector;
    std::string body; // the entry's option body as the store writes it
    int flags;
};
std::map<std::string, std::vector<Loaded>> loaded;
bool free_login = false;
// puts of this key are refused, as the library refuses a write
std::string refused_put;

std::string body_of(QE *qe)
{
    vbuf_t b;
    vbuf_init0(&b);
    storage_pack_qe(&b, qe);
    std::string s(b.ptr ? b.ptr : "", b.len);
    vbuf_freeptr(&b);
    return s;
}

// Aims a kill into the library's compaction of a hash file (see
// write_until_killed_while_compacting); NULL but in that writer.
struct CompactionAim {
    std::mt19937 r;
    timer_t timer{};
    int span = 0;                      // ticks the first compaction lasted
    TCHDB *volatile db = nullptr;      // of a call that may compact
    volatile sig_atomic_t ticks = 0;   // ticks of that call seen while compacting
    volatile sig_atomic_t kill_at = 0; // the tick to kill at; 0: only count
};
CompactionAim *aim = nullptr;
constexpr long kTickNs = 20000;

// A tick of the timer that runs during a call that may compact: the
// library clears its count of freed blocks as it begins to compact.
void compaction_tick(int)
{
    TCHDB *db = aim->db;
    if (db && __atomic_load_n(&db->dfcnt, __ATOMIC_RELAXED) == 0) {
        aim->ticks = aim->ticks + 1;
        if (aim->kill_at != 0 && aim->ticks >= aim->kill_at)
            kill(getpid(), SIGKILL);
    }
}

void set_ticks(long ns)
{
    itimerspec t{{0, ns}, {0, ns}};
    timer_settime(aim->timer, 0, &t, nullptr);
}

template <class F> bool aim_into_compaction(TCHDB *db, F call)
{
    if (!aim)
        return call();
    // The library compacts in the call that takes its count of freed
    // blocks past the unit; one call adds at most two.
    bool watched = db->dfunit > 0 && db->dfcnt > 0 && db->dfcnt + 2 > db->dfunit;
    if (watched) {
        aim->ticks = 0;
        aim->kill_at = aim->span > 0 ? 1 + (int)(aim->r() % (unsigned)aim->span) : 0;
        aim->db = db;
        set_ticks(kTickNs);
    }
    bool ok = call();
    if (watched) {
        set_ticks(0);
        aim->db = nullptr;
        if (aim->span == 0)
            aim->span = aim->ticks;
    }
    return ok;
}

} // namespace

// The queue module's start-up load: the test records what it is handed.
extern "C" int __wrap_connector_load_one(QE *qe, const char *name, void *)
{
    loaded[qe->id_s].push_back({name, body_of(qe), qe->flags});
    if (free_login && qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) == 18)
        qe_db_remove(qe, nullptr);
    qe_free2(qe, 0);
    return 0;
}

extern "C" bool __real_tchdbput(TCHDB *, const void *, int, const void *, int);
extern "C" bool __real_tchdbout(TCHDB *, const void *, int);

extern "C" bool __wrap_tchdbput(TCHDB *db, const void *k, int klen, const void *v, int vlen)
{
    if (!refused_put.empty() && refused_put == std::string((const char *)k, (size_t)klen))
        return false;
    return aim_into_compaction(db, [&] { return __real_tchdbput(db, k, klen, v, vlen); });
}

extern "C" bool __wrap_tchdbout(TCHDB *db, const void *k, int klen)
{
    return aim_into_compaction(db, [&] { return __real_tchdbout(db, k, klen); });
}

namespace {

// What a killed writer reported over its pipe: "S <id> <text length>"
// after each save the store acknowledged, "R <id>" after each removal.
struct Reports {
    std::map<std::string, size_t> saved; // saved and not removed since
    std::vector<std::string> removed;
};

QE *killed_writer_entry(int i, size_t len)
{
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_ID, std::to_string(i).c_str());
    std::string text(len, (char)('a' + i % 26));
    qe_option_add(qe, QAP_OPTION_MESSAGE, text.c_str());
    return qe;
}

// Reads the pipe to its end (the writer's death) and parses the lines.
Reports read_reports(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    Reports r;
    size_t pos = 0;
    while (true) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            break;
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        char kind = line[0];
        std::string rest = line.substr(2);
        std::string id = rest.substr(0, rest.find(' '));
        if (kind == 'S') {
            r.saved[id] = std::stoul(rest.substr(rest.find(' ') + 1));
        } else {
            r.saved.erase(id);
            r.removed.push_back(id);
        }
    }
    return r;
}

struct Backend {
    const char *name;
    backend_t backend;
};
const Backend kBackends[] = {{"hash file", BACKEND_TC}, {"LevelDB", BACKEND_LEVELDB}};

class QeDbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }
    void SetUp() override
    {
        zorvtest::set_spooldir(spool_.path());
        connector_init();
        loaded.clear();
        free_login = false;
    }
    void TearDown() override
    {
        qe_db_shutdown();
        qe_db_setbackend(BACKEND_TC);
        for (QE *qe : entries_)
            qe_free2(qe, 0);
        zorvtest::release_connectors();
        zorvtest::set_spooldir("");
    }
    void open(backend_t b)
    {
        qe_db_shutdown();
        qe_db_setbackend(b);
        ASSERT_EQ(qe_db_init(), 0);
    }
    // A daemon restart as far as the store goes: what the load hands over.
    void restart(backend_t b)
    {
        open(b);
        loaded.clear();
        ASSERT_EQ(qe_db_loadall(), 0);
    }
    QE *entry(const std::string &id)
    {
        QE *qe = qe_create();
        if (!id.empty())
            qe_option_add(qe, QAP_OPTION_ID, id.c_str());
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, "4711");
        entries_.push_back(qe);
        return qe;
    }
    // A restart after a killed writer: every reported save is there with
    // its bytes, every reported removal is gone, and the file was not
    // moved aside as broken.
    void expect_reports_hold(backend_t b, const Reports &reports)
    {
        restart(b);
        EXPECT_FALSE(exists(zorvtest::tc_path("qe") + ".broken"));
        for (auto &[id, len] : reports.saved) {
            ASSERT_EQ(loaded[id].size(), 1u) << id;
            QE *qe = killed_writer_entry(std::stoi(id), len);
            EXPECT_EQ(loaded[id][0].body, body_of(qe)) << id;
            qe_free2(qe, 0);
        }
        for (const std::string &id : reports.removed)
            EXPECT_EQ(loaded.count(id), 0u) << id;
        qe_db_shutdown();
    }
    static connector_t *make(const char *name)
    {
        connector_t *c = connector_create(name);
        connector_add(c);
        return c;
    }
    zorvtest::TempDir spool_;
    std::vector<QE *> entries_;
};

// Entries with binary, Latin-1 and 64-bit options come back byte for byte
// with the connector they were queued on; an orphan comes back without
// one; removed entries, entries without id and entries not to be stored
// do not come back.
TEST_F(QeDbTest, EntriesComeBackAsSaved)
{
    for (const Backend &be : kBackends) {
        SCOPED_TRACE(be.name);
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        open(be.backend);
        connector_t *c1 = make("c1");
        std::string binary;
        for (int i = 0; i < 256; i++)
            binary += (char)i;
        QE *bin = entry("101");
        qe_option_add2(bin, QAP_OPTION_MESSAGE, binary.data(), (int)binary.size());
        QE *latin = entry("102");
        qe_option_add(latin, QAP_OPTION_XUSERNAME, "J\xfcrgen \xe9t\xe9");
        QE *big = entry("103");
        qe_option_addint64(big, QAP_OPTION_CREDITS, 5000000000LL);
        QE *orphan = entry("104");
        QE *gone = entry("105");
        QE *noid = entry("");
        QE *transient = entry("107");
        transient->flags |= QE_FLAG_NOT_PERSISTED;
        for (QE *qe : {bin, latin, big, gone})
            ASSERT_EQ(qe_db_save(c1, qe, nullptr), 0);
        ASSERT_EQ(qe_db_save(nullptr, orphan, nullptr), 0);
        EXPECT_EQ(qe_db_save(c1, noid, nullptr), -1);
        EXPECT_EQ(qe_db_save(c1, transient, nullptr), 0);
        EXPECT_EQ(transient->flags & QE_FLAGS_STORED, 0);
        int stored = be.backend == BACKEND_TC ? QE_FLAG_STORED_TC : QE_FLAG_STORED_LEVELDB;
        EXPECT_EQ(bin->flags & QE_FLAGS_STORED, stored);
        EXPECT_EQ(qe_db_remove(gone, nullptr), 0);
        QE *never = entry("108"); // never stored: the store is not asked
        EXPECT_EQ(qe_db_remove(never, nullptr), 0);

        restart(be.backend);
        std::map<std::string, std::string> want = {
            {"101", "c1"}, {"102", "c1"}, {"103", "c1"}, {"104", ""}};
        EXPECT_EQ(loaded.size(), want.size());
        for (auto &[id, conn] : want) {
            SCOPED_TRACE(id);
            ASSERT_EQ(loaded[id].size(), 1u);
            EXPECT_EQ(loaded[id][0].connector, conn);
            EXPECT_EQ(loaded[id][0].flags & QE_FLAGS_STORED, stored);
        }
        EXPECT_EQ(loaded["101"][0].body, body_of(bin));
        EXPECT_EQ(loaded["102"][0].body, body_of(latin));
        EXPECT_EQ(loaded["103"][0].body, body_of(big));
        qe_db_shutdown();
    }
}

// What a read saves and removes on the hash file is written at the read's
// commit, in its order, as on LevelDB: nothing of it is in the file before
// (the entries join their queues only after it); a save and the removal
// of the same entry in one read leave nothing; an entry stored before the
// read goes. When an earlier phase of the read failed, nothing of it is
// written. (Each save and removal was a transaction of its own, made at
// once: the readers and the settling thread took the file's lock once a
// message.)
TEST_F(QeDbTest, AReadsWritesAreMadeAtItsCommit)
{
    for (bool early_fails : {false, true}) {
        SCOPED_TRACE(early_fails ? "an earlier phase failed" : "committed");
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        open(BACKEND_TC);
        connector_t *c1 = make(early_fails ? "c2" : "c1");
        QE *before = entry("301");
        ASSERT_EQ(qe_db_save(c1, before, nullptr), 0);
        ASSERT_EQ(qe_tc_count(), 1);
        readbatch_open();
        readbatch_resume();
        if (early_fails)
            readbatch_join_early(
                readbatch_current(), [](void *) { return -1; }, nullptr);
        QE *kept = entry("302"), *brief = entry("303");
        EXPECT_EQ(qe_db_save(c1, kept, nullptr), 0);
        EXPECT_EQ(qe_db_save(c1, brief, nullptr), 0);
        EXPECT_EQ(kept->flags & QE_FLAGS_STORED, QE_FLAG_STORED_TC);
        EXPECT_EQ(qe_tc_count(), 1) << "saved before the read's commit";
        EXPECT_EQ(qe_db_remove(brief, nullptr), 0);
        EXPECT_EQ(qe_db_remove(before, nullptr), 0);
        EXPECT_EQ(qe_tc_count(), 1) << "removed before the read's commit";
        readbatch_pause();
        EXPECT_EQ(readbatch_close(), early_fails ? -1 : 0);
        restart(BACKEND_TC);
        if (early_fails) {
            EXPECT_EQ(loaded.size(), 1u);
            EXPECT_EQ(loaded.count("301"), 1u);
        } else {
            EXPECT_EQ(loaded.size(), 1u);
            ASSERT_EQ(loaded["302"].size(), 1u);
            EXPECT_EQ(loaded["302"][0].body, body_of(kept));
        }
        qe_db_shutdown();
    }
}

// A read whose transaction the file refuses writes nothing, and each of
// its saves and removals is told as one made at once would be.
TEST_F(QeDbTest, AReadTheFileRefusesTellsOfEachWrite)
{
    zorvtest::LogCapture logs(XLOG_INFO);
    open(BACKEND_TC);
    connector_t *c1 = make("c1");
    QE *gone = entry("401");
    ASSERT_EQ(qe_db_save(c1, gone, nullptr), 0);
    logs.begin();
    readbatch_open();
    readbatch_resume();
    QE *kept = entry("402"), *orphan = entry("403");
    EXPECT_EQ(qe_db_save(c1, kept, nullptr), 0);
    EXPECT_EQ(qe_db_save(nullptr, orphan, nullptr), 0);
    EXPECT_EQ(qe_db_remove(gone, nullptr), 0);
    refused_put = "403";
    readbatch_pause();
    EXPECT_EQ(readbatch_close(), -1);
    refused_put.clear();
    const std::string text = logs.end();
    for (const char *line : {"qe_tc_save: c1 could not save qe 402, errmsg=",
                             "qe_tc_save: could not save qe 403, errmsg=",
                             "qe_tc_remove: could not remove qe `401'"})
        EXPECT_EQ(zorvtest::count_matching(text, line), 1) << line << "\n" << text;
    restart(BACKEND_TC);
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.count("401"), 1u);
}

// Reads of eight threads commit at once, their writes going together in
// the file's transactions: each read's saves are there and its removals
// gone, in the order each read made them (a save then the removal of the
// same entry leaves nothing; saved, removed and saved again, it stays).
TEST_F(QeDbTest, ReadsCommittingTogetherKeepEachOnesWrites)
{
    open(BACKEND_TC);
    connector_t *c1 = make("c1");
    const int kThreads = 8, kReads = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, c1] {
            readbatch_open();
            for (int r = 0; r < kReads; r++) {
                readbatch_resume();
                const std::string base = std::to_string(1000 * (t + 1) + r);
                QE *kept = qe_create(), *gone = qe_create(), *back = qe_create();
                qe_option_add(kept, QAP_OPTION_ID, (base + "1").c_str());
                qe_option_add(gone, QAP_OPTION_ID, (base + "2").c_str());
                qe_option_add(back, QAP_OPTION_ID, (base + "3").c_str());
                qe_db_save(c1, kept, nullptr);
                qe_db_save(c1, gone, nullptr);
                qe_db_remove(gone, nullptr);
                qe_db_save(c1, back, nullptr);
                qe_db_remove(back, nullptr);
                qe_db_save(c1, back, nullptr);
                readbatch_pause();
                EXPECT_EQ(readbatch_commit(), 0);
                for (QE *qe : {kept, gone, back})
                    qe_free2(qe, 0);
            }
            readbatch_close();
        });
    for (auto &th : threads)
        th.join();
    restart(BACKEND_TC);
    EXPECT_EQ(loaded.size(), (size_t)(2 * kThreads * kReads));
    for (int t = 0; t < kThreads; t++)
        for (int r = 0; r < kReads; r++) {
            const std::string base = std::to_string(1000 * (t + 1) + r);
            EXPECT_EQ(loaded.count(base + "1"), 1u) << base;
            EXPECT_EQ(loaded.count(base + "2"), 0u) << base;
            EXPECT_EQ(loaded.count(base + "3"), 1u) << base;
        }
    qe_db_shutdown();
}

// A login entry is freed with its stored copy at the load and does not
// come back at the next one.
TEST_F(QeDbTest, LoginEntryIsDroppedWithItsRecord)
{
    for (const Backend &be : kBackends) {
        SCOPED_TRACE(be.name);
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        open(be.backend);
        QE *login = entry("201");
        qe_option_addint(login, QAP_OPTION_MSGTYPE, 18);
        ASSERT_EQ(qe_db_save(nullptr, login, nullptr), 0);
        free_login = true;
        restart(be.backend);
        EXPECT_EQ(loaded.count("201"), 1u);
        restart(be.backend);
        EXPECT_EQ(loaded.count("201"), 0u);
        qe_db_shutdown();
    }
}

// A record of only a connector name and 0x00 (and one without 0x00) makes
// the hash file be rebuilt with its sound records, which all load.
TEST_F(QeDbTest, CorruptHashRecordsRebuildTheFile)
{
    open(BACKEND_TC);
    QE *good = entry("301");
    ASSERT_EQ(qe_db_save(nullptr, good, nullptr), 0);
    qe_db_shutdown();
    TCHDB *h = nullptr;
    ASSERT_EQ(tc_init2("qe", &h, 0, TC_INIT_EXISTING), 0);
    ASSERT_TRUE(tchdbput(h, "302", 3, "c1\0", 3));
    ASSERT_TRUE(tchdbput(h, "303", 3, "no terminator", 13));
    tc_close(h);

    restart(BACKEND_TC);
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.count("301"), 1u);
    EXPECT_EQ(qe_tc_count(), 1);
    EXPECT_FALSE(exists(zorvtest::tc_path("qe") + ".broken"));
    restart(BACKEND_TC);
    EXPECT_EQ(loaded.size(), 1u);
}

// A record whose header cannot be read ends the walk through the hash
// file: the entries before it load, the file is rebuilt with them, and
// saves work again (the library refuses every change on a handle that met
// such a record).
TEST_F(QeDbTest, UnreadableHashRecordRebuildsTheFile)
{
    open(BACKEND_TC);
    for (const char *id : {"311", "312", "313"})
        ASSERT_EQ(qe_db_save(nullptr, entry(id), nullptr), 0);
    qe_db_shutdown();
    // The library's record header, 22 bytes for these sizes, starts with
    // the byte 0xc8 and is followed by the key.
    std::string path = zorvtest::tc_path("qe");
    std::string bytes = zorvtest::read_file(path);
    size_t key = bytes.find("312");
    while (key != std::string::npos && (key < 22 || bytes[key - 22] != '\xc8'))
        key = bytes.find("312", key + 1);
    ASSERT_NE(key, std::string::npos);
    bytes[key - 22] = 0;
    ASSERT_TRUE(zorvtest::write_file(path, bytes));

    restart(BACKEND_TC);
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.count("311"), 1u);
    EXPECT_EQ(qe_tc_count(), 1);
    EXPECT_FALSE(exists(path + ".broken"));
    EXPECT_EQ(qe_db_save(nullptr, entry("314"), nullptr), 0);
    restart(BACKEND_TC);
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.count("314"), 1u);
}

// An old hash file of two entries under LevelDB: both load; one saved
// again moves to LevelDB; after a restart each loads once; removing both
// deletes the hash file.
TEST_F(QeDbTest, OldHashFileMovesToLevelDB)
{
    open(BACKEND_TC);
    QE *a = entry("401");
    QE *b = entry("402");
    ASSERT_EQ(qe_db_save(nullptr, a, nullptr), 0);
    ASSERT_EQ(qe_db_save(nullptr, b, nullptr), 0);
    qe_db_shutdown();

    restart(BACKEND_LEVELDB);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded["401"][0].flags & QE_FLAGS_STORED, QE_FLAG_STORED_TC);
    a->flags = QE_FLAG_STORED_TC;
    b->flags = QE_FLAG_STORED_TC;
    qe_option_add(a, QAP_OPTION_XUSERNAME, "moved");
    ASSERT_EQ(qe_db_save(nullptr, a, nullptr), 0);
    EXPECT_EQ(a->flags & QE_FLAGS_STORED, QE_FLAG_STORED_LEVELDB);

    restart(BACKEND_LEVELDB);
    ASSERT_EQ(loaded.size(), 2u);
    ASSERT_EQ(loaded["401"].size(), 1u);
    ASSERT_EQ(loaded["402"].size(), 1u);
    EXPECT_EQ(loaded["401"][0].flags & QE_FLAGS_STORED, QE_FLAG_STORED_LEVELDB);
    EXPECT_EQ(loaded["401"][0].body, body_of(a));
    EXPECT_EQ(loaded["402"][0].flags & QE_FLAGS_STORED, QE_FLAG_STORED_TC);

    EXPECT_EQ(qe_db_remove(b, nullptr), 0);
    EXPECT_FALSE(exists(zorvtest::tc_path("qe")));
    EXPECT_EQ(qe_db_remove(a, nullptr), 0);
    restart(BACKEND_LEVELDB);
    EXPECT_TRUE(loaded.empty());
}

// A stale copy in the old file of an id LevelDB holds too (a crash
// between the two writes) is dropped: the entry loads once, as LevelDB
// has it.
TEST_F(QeDbTest, IdInBothStoresLoadsOnceFromLevelDB)
{
    open(BACKEND_TC);
    QE *a = entry("501");
    ASSERT_EQ(qe_db_save(nullptr, a, nullptr), 0);
    qe_db_shutdown();
    open(BACKEND_LEVELDB);
    a->flags = 0; // as if the hash-file copy had been forgotten
    qe_option_add(a, QAP_OPTION_XUSERNAME, "newer");
    ASSERT_EQ(qe_db_save(nullptr, a, nullptr), 0);
    restart(BACKEND_LEVELDB);
    ASSERT_EQ(loaded["501"].size(), 1u);
    EXPECT_EQ(loaded["501"][0].body, body_of(a));
    EXPECT_FALSE(exists(zorvtest::tc_path("qe")));
}

TEST_F(QeDbTest, ExportWritesStoredEntries)
{
    for (const Backend &be : kBackends) {
        SCOPED_TRACE(be.name);
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        open(be.backend);
        QE *qe = entry("601");
        qe_option_add2(qe, QAP_OPTION_UDH, "\x05\x00\x03\xab\x02\x01", 6);
        ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
        std::string path = spool.file("export.xml");
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(qe_export(f), 0);
        fclose(f);
        std::string xml = zorvtest::read_file(path);
        EXPECT_NE(xml.find("<qe>\n"), std::string::npos) << xml;
        EXPECT_NE(xml.find("601"), std::string::npos) << xml;
        EXPECT_NE(xml.find("<udh encoding='hex'>050003AB0201</udh>"), std::string::npos) << xml;
        qe_db_shutdown();
    }
}

// The dispatch: neutral results without a back end, the service's flag.
TEST_F(QeDbTest, DispatchWithoutOperations)
{
    qe_db_ops_t saved;
    qe_db_getops(&saved);
    qe_db_setops(nullptr, 0);
    QE *qe = entry("701");
    qe->flags = QE_FLAG_FROM_SERVICE;
    EXPECT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    EXPECT_EQ(qe_db_remove(qe, nullptr), 0);
    EXPECT_EQ(qe_db_init() + qe_db_loadall() + qe_export(nullptr) + qe_db_cleanup() +
                  qe_db_queuesize(nullptr) + qe_db_queuesize_cc(nullptr, "u") + qe_db_expire() +
                  qe_db_reroute(nullptr) + qe_db_move(nullptr, nullptr) + qe_db_clear(),
              0);
    EXPECT_EQ(qe_db_next(nullptr), nullptr);
    EXPECT_EQ(qe_db_find(nullptr), nullptr);
    EXPECT_EQ(qe_db_extractid(nullptr, 0, 0, 0, "x"), nullptr);
    qe_db_release(qe);
    EXPECT_EQ(qe_db_queue_internally(), 0);
    qe_db_setops(&saved, 1);
    qe_db_setbackend(BACKEND_SERVICE);
    EXPECT_EQ(qe_db_queue_internally(), 0);
    qe_db_setbackend(BACKEND_LEVELDB);
    EXPECT_EQ(qe_db_queue_internally(), 1);
}

// Saving all queues writes every entry queued on a live connector under
// that connector's name; a closing connector's entries are left out.
TEST_F(QeDbTest, SaveAllWritesLiveQueues)
{
    open(BACKEND_LEVELDB);
    connector_t *live = make("live");
    connector_t *closing = make("closing");
    connector_setflags(closing, 1, CONN_F2_CLOSING);
    QE *a = qe_create();
    qe_option_add(a, QAP_OPTION_ID, "801");
    QE *b = qe_create();
    qe_option_add(b, QAP_OPTION_ID, "802");
    // queued without being stored, so that only the save of all writes them
    ASSERT_EQ(connector_add_to_user(live, a, 0), 0);
    ASSERT_EQ(connector_add_to_user(closing, b, 0), 0);
    EXPECT_EQ(qe_db_save_all(), 0);
    restart(BACKEND_LEVELDB);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded["801"][0].connector, "live");
}

// Ids: an entry without one gets the next number; one with an id keeps it.
TEST_F(QeDbTest, GetIdIssuesOnlyForEntriesWithout)
{
    zorvtest::ConfigDir conf;
    dynconf3_t *dc3 = conf.load("");
    ASSERT_NE(dc3, nullptr);
    ASSERT_EQ(qe_seqno_init(dc3, BACKEND_LEVELDB), 0);
    QE *fresh = entry("");
    QE *has = entry("42");
    EXPECT_EQ(qe_db_getid(fresh), 0);
    EXPECT_STREQ(fresh->id_s, "1");
    EXPECT_EQ(qe_id_i(fresh), 1);
    EXPECT_EQ(qe_db_getid(has), 0);
    EXPECT_STREQ(has->id_s, "42");
    qe_seqno_shutdown();
}

// A child saves and removes entries, reporting each finished call over a
// pipe, and is killed at a random point: every reported save is there
// with its bytes, every reported removal is gone, and the store opens.
TEST_F(QeDbTest, KilledWriterLosesNothingAcknowledged)
{
    std::mt19937 rng(20261213);
    for (const Backend &be : kBackends) {
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE(std::string(be.name) + " round " + std::to_string(round));
            zorvtest::TempDir spool;
            zorvtest::set_spooldir(spool.path());
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            unsigned seed = rng();
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(fds[0]);
                qe_db_setbackend(be.backend);
                if (qe_db_init() != 0 || write(fds[1], "ready\n", 6) != 6)
                    _exit(2);
                std::mt19937 r(seed);
                for (int i = 1;; i++) {
                    size_t len = r() % 300;
                    QE *qe = killed_writer_entry(i, len);
                    std::string id = std::to_string(i);
                    std::string line;
                    if (qe_db_save(nullptr, qe, nullptr) == 0)
                        line = "S " + id + " " + std::to_string(len) + "\n";
                    if (!line.empty() && r() % 3 == 0 && qe_db_remove(qe, nullptr) == 0)
                        line += "R " + id + "\n";
                    qe_free2(qe, 0);
                    if (!line.empty() && write(fds[1], line.data(), line.size()) < 0)
                        _exit(3);
                }
            }
            close(fds[1]);
            // the kill falls among the saves and removals, not into the
            // creation of the store
            char ready[6];
            ASSERT_EQ(read(fds[0], ready, sizeof ready), 6);
            usleep(rng() % 30000);
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            Reports reports = read_reports(fds[0]);
            close(fds[0]);
            ASSERT_NO_FATAL_FAILURE(expect_reports_hold(be.backend, reports));
        }
    }
}


// Tokyo Cabinet compacts a hash file inside the put or delete that takes
// its count of freed blocks past the unit (256), moving up to 513 records
// toward the start of the file. The writer saves entries and, after every
// other save, removes the oldest, so that the freed blocks lie before
// records still stored, as in a queue. The library calls of the store pass
// through aim_into_compaction, which counts the ticks of a 20 us timer
// that fall into the first compaction and kills the process at a random
// one of as many ticks into a later one.
[[noreturn]] void write_until_killed_while_compacting(int out, unsigned seed)
{
    qe_db_setbackend(BACKEND_TC);
    static CompactionAim a;
    a.r.seed(seed);
    struct sigaction sa {};
    sa.sa_handler = compaction_tick;
    sa.sa_flags = SA_RESTART;
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR2;
    if (qe_db_init() != 0 || sigaction(SIGUSR2, &sa, nullptr) != 0 ||
        timer_create(CLOCK_MONOTONIC, &ev, &a.timer) != 0)
        _exit(2);
    aim = &a;
    std::mt19937 r(seed);
    std::deque<QE *> stored;
    for (int i = 1; i < 1000000; i++) {
        size_t len = r() % 300;
        QE *qe = killed_writer_entry(i, len);
        if (qe_db_save(nullptr, qe, nullptr) != 0)
            _exit(3);
        stored.push_back(qe);
        std::string line = "S " + std::to_string(i) + " " + std::to_string(len) + "\n";
        if (r() % 2 == 0) {
            QE *oldest = stored.front();
            stored.pop_front();
            if (qe_db_remove(oldest, nullptr) != 0)
                _exit(3);
            line += "R " + std::string(oldest->id_s) + "\n";
            qe_free2(oldest, 0);
        }
        if (write(out, line.data(), line.size()) < 0)
            _exit(3);
    }
    _exit(4);
}

TEST_F(QeDbTest, WriterKilledWhileCompactingLosesNothingAcknowledged)
{
    std::mt19937 rng(20261214);
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        unsigned seed = rng();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            write_until_killed_while_compacting(fds[1], seed);
        }
        close(fds[1]);
        Reports reports = read_reports(fds[0]);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << std::hex << status;
        ASSERT_NO_FATAL_FAILURE(expect_reports_hold(BACKEND_TC, reports));
    }
}

} // namespace
