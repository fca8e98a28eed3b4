// ctest-labels: tsan
// zorv-real: dlr
// zorv-wrap: connector_handle_received connector_queue_extractid_anywhere dlr_send2
// Delivery-report records written by 8 threads at once, each record taken
// by one thread after another: intermediate reports (a save of the new
// state), final reports (the record goes) and new records under the ids of
// finished ones. The LevelDB store must hold each record's last state once
// the calls have returned: after a restart, and after a kill -9 of the
// process that made them. A reader's read removes the records its receipts
// finish only with the read's reports stored, and not at all when they
// were not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connector.h"
#include "connectorqueue.h"
#include "currentconf.h"
#include "dlr-db.h"
#include "dlr.h"
#include "memory.h"
#include "neighbours.h"
#include "proxy.h"
#include "qe-db.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "readbatch.h"
#include "storehooks.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

// The message store the report messages go to, when a test sets one:
// written with the reader's read, as LevelDB is, or at once, as the hash
// files are; while fail is set its writes fail. made: the reports handed
// to it, by the id of their record.
struct ReportStore {
    bool fail = false;
    std::vector<std::string> made, pending, stored;
    // reports for a proxy partner are queued for it as reception queues
    // them (after the read's commit), on this connector
    connector_t *partner_queue = nullptr;
};
ReportStore *report_store = nullptr;

int commit_reports(void *arg)
{
    auto *store = (ReportStore *)arg;
    std::vector<std::string> written;
    written.swap(store->pending);
    if (store->fail)
        return -1;
    store->stored.insert(store->stored.end(), written.begin(), written.end());
    return 0;
}

void drop_reports(void *arg)
{
    ((ReportStore *)arg)->pending.clear();
}

} // namespace

extern "C" {
int __real_dlr_send2(struct connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr,
                     const char *destaddr, dlrinfo_t *info, qeid_t *id);
// nothing expires during the run; with a report store, the reports are
// made as the daemon makes them
int __wrap_dlr_send2(struct connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr,
                     const char *destaddr, dlrinfo_t *info, qeid_t *id)
{
    if (report_store)
        return __real_dlr_send2(cc, dlr, sourceaddr, destaddr, info, id);
    dlr_keepifneeded(dlr, info ? info->status : 0);
    return 1;
}
int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *)
{
    const char *origid = qe_option_get(qe, QAP_OPTION_ORIGID);
    std::string record = origid ? origid : "";
    ReportStore *store = report_store;
    readbatch_t *rb = readbatch_current();
    const bool with_read = rb && qe_db_writes_join_reads();
    const bool to_partner = store && with_read && store->partner_queue;
    if (!to_partner)
        qe_free(qe);
    if (!store)
        return 0;
    store->made.push_back(record);
    if (!with_read) {
        if (store->fail)
            return 1;
        store->stored.push_back(record);
        return 0;
    }
    if (!readbatch_joined(rb, commit_reports, store)) {
        readbatch_join(rb, commit_reports, store);
        readbatch_on_drop(rb, commit_reports, store, drop_reports);
    }
    store->pending.push_back(record);
    if (!to_partner)
        return 0;
    // queued for the partner once the read is stored, as reception does
    qe->flags |= QE_FLAG_INTERNAL;
    return connector_add_to_user(store->partner_queue, qe, 0) == 0 ? 0 : 1;
}
QE *__wrap_connector_queue_extractid_anywhere(const char *, const char *, int, int *status,
                                              connector_t **target, const char *)
{
    if (target)
        *target = nullptr;
    if (status)
        *status = 7;
    return nullptr;
}
} // extern "C"

// the stripe the records of an id live in
unsigned dlr_stripe_of_id(const char *id);

namespace {

const int kThreads = 8;
const int kRecords = 24;
const int kStepsPerThread = 400;

// the ids of the records a run works on
std::vector<std::string> default_ids()
{
    std::vector<std::string> ids;
    for (int r = 0; r < kRecords; r++)
        ids.push_back("m" + std::to_string(r));
    return ids;
}
std::vector<std::string> ids = default_ids();

std::string id_of(int r)
{
    return ids[(size_t)r];
}

// What a record must hold: present or finished, and the step that wrote it
// last (its done date). Written only by the thread that holds the record.
struct Expected {
    bool present = true;
    long step = 0;
};

// records whose stored forms differ in length from one record to the next
bool values_of_many_lengths = false;

void add_record(int r)
{
    QE *qe = qe_create();
    snprintf(qe->id_s, sizeof qe->id_s, "%s", id_of(r).c_str());
    std::string dest = "4917";
    if (values_of_many_lengths)
        dest += std::string((size_t)(r * 37 % 200), '0');
    qe_option_add(qe, QAP_OPTION_DESTADDR, dest.c_str());
    dlr_add(nullptr, qe, DLR_VALUE_FINAL);
    qe_free(qe);
}

// Every thread takes the records in turn; a record held by another thread
// is passed over, as a second report for it would be. Each taken record
// gets the next step of its own count: most steps an intermediate report
// (the step saved as its done date), every seventh its final report (it
// goes) and a new record under the same id.
void work(std::vector<Expected> *expected, std::vector<long> *steps, int thread)
{
    for (int i = 0; i < kStepsPerThread; i++) {
        int r = (i * 7 + thread * 5) % kRecords;
        dlr_t *d = dlr_extractbyid(id_of(r).c_str());
        if (!d)
            continue;
        long step = ++(*steps)[r];
        if (step % 7 == 0) {
            (*expected)[r] = {false, step};
            EXPECT_EQ(dlr_keepifneeded(d, QAP_STATUS_DELIVERED), 0);
            // its successor is made before any other thread can find one
            (*expected)[r] = {true, 0};
            add_record(r);
        } else {
            d->donets = step;
            (*expected)[r] = {true, step};
            EXPECT_EQ(dlr_keepifneeded(d, QAP_STATUS_INPROCESS), 1);
        }
    }
}

// the records' expected states after all threads ended
std::vector<Expected> run_threads(int count = kThreads)
{
    for (int r = 0; r < kRecords; r++)
        add_record(r);
    std::vector<Expected> expected(kRecords);
    std::vector<long> steps(kRecords, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < count; t++)
        threads.emplace_back(work, &expected, &steps, t);
    for (auto &t : threads)
        t.join();
    return expected;
}

class DlrWriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvtest::register_lists_and_options();
        zorvtest::neighbours().reset();
        zorvtest::set_spooldir(spool_.path());
    }
    void TearDown() override
    {
        ids = default_ids();
        values_of_many_lengths = false;
        report_store = nullptr;
        readbatch_close();
        store_hooks.dlr_allow_load = nullptr;
        store_hooks.dlr_cache_from_load = nullptr;
        dlr_db_setbackend(BACKEND_TC);
        dlr_db_setops(nullptr);
        zorvtest::set_spooldir("");
    }
    // the records module on the LevelDB store of the spool directory
    static void open_records()
    {
        {
            zorvtest::CurrentConfig conf("PERSISTDLRS=1\n");
            dlr_refresh(nullptr);
        }
        dlr_db_setbackend(BACKEND_LEVELDB);
        store_hooks.dlr_allow_load = dlr_allow_load;
        store_hooks.dlr_cache_from_load = dlr_cache_from_load;
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_import(0), 0);
    }
    // the records as a restart finds them: "m3 7" for a record m3 whose
    // last done date is 7, "m3 -" for a finished one; with records of many
    // lengths, the destination's length follows ("m3 7 115")
    static std::string loaded_states()
    {
        std::string out;
        for (int r = 0; r < kRecords; r++) {
            out += id_of(r) + " ";
            if (dlr_t *d = dlr_extractbyid(id_of(r).c_str())) {
                out += std::to_string((long)d->donets);
                if (values_of_many_lengths)
                    out += " " + std::to_string(d->destaddr ? strlen(d->destaddr) : 0);
                dlr_release(d);
            } else {
                out += "-";
            }
            out += "\n";
        }
        return out;
    }
    static std::string expected_states(const std::vector<Expected> &expected)
    {
        std::string out;
        for (int r = 0; r < kRecords; r++) {
            out += id_of(r) + " " +
                   (expected[r].present ? std::to_string(expected[r].step) : std::string("-"));
            if (values_of_many_lengths && expected[r].present)
                out += " " + std::to_string(4 + r * 37 % 200);
            out += "\n";
        }
        return out;
    }
    zorvtest::TempDir spool_;
};

// The records of a run that was not shut down (nothing flushed at the end)
// come back from the store with their last states.
TEST_F(DlrWriteTest, StoreHoldsLastStateOfEveryRecord)
{
    open_records();
    std::string want = expected_states(run_threads());
    // what the store holds, not what memory holds: with PERSISTDLRS the
    // shut-down writes nothing more, the records are dropped and read back
    dlr_shutdown();
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_import(0), 0);
    EXPECT_EQ(loaded_states(), want);
    dlr_shutdown();
}

// 16 threads on records that all share one lock, and on records spread
// over many: each record's last state reaches the store either way. The
// queued writes' entries are used again from write to write: with ids and
// stored forms of many lengths each write still stores its own.
TEST_F(DlrWriteTest, SixteenThreadsOnRecordsOfOneStripeAndOfMany)
{
    struct Case {
        const char *name;
        bool one_stripe;
        bool many_lengths;
    } cases[] = {{"one stripe", true, false},
                 {"many stripes", false, false},
                 {"ids and records of many lengths", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string prefix = c.one_stripe ? "one" : "many";
        ids.clear();
        std::vector<unsigned> seen;
        for (int n = 0; (int)ids.size() < kRecords; n++) {
            std::string id = prefix + std::to_string(n);
            if (c.many_lengths)
                id = std::string((size_t)(n * 7 % 30), 'x') + id;
            unsigned stripe = dlr_stripe_of_id(id.c_str());
            if (c.one_stripe ? stripe == dlr_stripe_of_id("one0")
                             : std::find(seen.begin(), seen.end(), stripe) == seen.end()) {
                ids.push_back(id);
                seen.push_back(stripe);
            }
        }
        values_of_many_lengths = c.many_lengths;
        open_records();
        std::string want = expected_states(run_threads(16));
        dlr_shutdown();
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_import(0), 0);
        EXPECT_EQ(loaded_states(), want);
        dlr_shutdown();
    }
}

// A process killed with SIGKILL once its calls have returned: every record
// the restart loads holds the state its last call gave it.
TEST_F(DlrWriteTest, KilledProcessLeavesLastStateOfEveryRecord)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "threads in a forked child are not followed by ThreadSanitizer";
#endif
    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(to_parent[0]);
        open_records();
        std::string states = expected_states(run_threads()) + "done\n";
        size_t at = 0;
        while (at < states.size()) {
            ssize_t n = write(to_parent[1], states.data() + at, states.size() - at);
            if (n <= 0)
                _exit(1);
            at += (size_t)n;
        }
        // killed here, with no shut-down
        for (;;)
            pause();
    }
    close(to_parent[1]);
    // the child's run takes about a second; one that never reports fails
    // the test after the bound
    std::string want;
    bool done = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {to_parent[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(to_parent[0], buf, sizeof buf);
        if (n <= 0)
            break;
        want.append(buf, (size_t)n);
        done = want.find("done\n") != std::string::npos;
    }
    close(to_parent[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ASSERT_TRUE(done) << "the child did not report its records";
    want.erase(want.find("done\n"));

    open_records();
    EXPECT_EQ(loaded_states(), want);
    dlr_shutdown();
}

// A reader that answers a whole read at once defers its records' writes:
// none reaches the store before its commit, every one after it. A sender
// owes its messages' saves to its pass's write: they wait for its commit
// of what it owes.
TEST_F(DlrWriteTest, DeferredWritesWaitForTheCommitOrTheRead)
{
    static std::vector<std::string> saved;
    saved.clear();
    dlr_db_ops_t ops{};
    ops.save = [](dlr_t *d) {
        saved.push_back(d->id);
        return 0;
    };
    dlr_db_setops(&ops);
    {
        zorvtest::CurrentConfig conf("PERSISTDLRS=1\n");
        dlr_refresh(nullptr);
    }
    ASSERT_EQ(dlr_init(), 0);
    dlr_defer_writes();
    add_record(1);
    add_record(2);
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(dlr_commit_deferred(), 0);
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"m1", "m2"}));
    // without deferring, each call returns with its write made
    add_record(3);
    EXPECT_EQ(saved.size(), 3u);
    // a sender's saves owed to its write: made at its commit of what it
    // owes, not inside a deferral still open, and once only
    dlr_defer_writes();
    add_record(5);
    dlr_defer_end();
    EXPECT_EQ(saved.size(), 3u);
    dlr_defer_writes();
    EXPECT_EQ(dlr_commit_owed(), 0);
    EXPECT_EQ(saved.size(), 3u) << "made inside an open deferral";
    dlr_defer_end();
    EXPECT_EQ(dlr_commit_owed(), 0);
    EXPECT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved.back(), "m5");
    EXPECT_EQ(dlr_commit_owed(), 0);
    EXPECT_EQ(saved.size(), 4u);
    // a reader's read batch holds its records' writes until the read is
    // committed, before its answers
    readbatch_open();
    readbatch_resume();
    add_record(4);
    EXPECT_EQ(saved.size(), 4u);
    readbatch_pause();
    EXPECT_TRUE(readbatch_pending());
    EXPECT_EQ(readbatch_commit(), 0);
    ASSERT_EQ(saved.size(), 5u);
    EXPECT_EQ(saved.back(), "m4");
    readbatch_close();
    dlr_shutdown();
}

// A record given its remote id, as the next hop's answer gives it.
void add_sent_record(int r, const char *remoteid)
{
    add_record(r);
    QE *qe = qe_create();
    snprintf(qe->id_s, sizeof qe->id_s, "%s", id_of(r).c_str());
    dlr_update_keyword(nullptr, qe, remoteid);
    qe_free(qe);
}

// a delivery receipt for remoteid as the reader of cc hands it on
void deliver_receipt(const char *remoteid, connectorchild_t *cc = nullptr)
{
    dlrinfo_t *info = dlrinfo_create();
    info->status = QAP_STATUS_DELIVERED;
    vbuf_append(&info->keyword, remoteid);
    // (on a road open to every record: a next hop's needs a connector)
    dlr_inject_and_send(cc, "4711", "4917", info, nullptr);
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> removed;

// a store that keeps nothing but the removals it was asked for (its saves
// fail with saves_fail)
bool saves_fail = false;
void use_counting_store()
{
    removed.clear();
    saves_fail = false;
    dlr_db_ops_t ops{};
    ops.save = [](dlr_t *) { return saves_fail ? -1 : 0; };
    ops.remove = [](dlr_t *d) {
        removed.push_back(d->id);
        return 0;
    };
    dlr_db_setops(&ops);
    zorvtest::CurrentConfig conf("PERSISTDLRS=1\n");
    dlr_refresh(nullptr);
}

// A receipt's report goes to a message store that fails its first write
// and takes the next, one written with the reader's read (LevelDB) or one
// that writes at once (the hash files). A report not stored leaves its
// record as it was: in memory, found by its remote id for the receipt the
// peer sends again, and in the store, its spool file too. The receipt sent
// again makes the report once; its record leaves the store once the report
// is stored: after the read's commit, or right after the report. A report
// for a proxy partner leaves its record open until the partner answers it
// (here: its queue goes), and one whose read was not stored keeps it too.
TEST_F(DlrWriteTest, ReceiptSentAgainAfterItsReportFailedReportsOnce)
{
    struct Case {
        const char *name;
        int joins_reads;
        int failed_read; // the read's commit when the report was not stored
        bool proxied;
    } cases[] = {
        {"message store written with the read", 1, -1, false},
        {"message store written at once", 0, 0, false},
        {"a report for a proxy partner, written with the read", 1, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zorvtest::neighbours().answer("qe_db_writes_join_reads", c.joins_reads);
        use_counting_store();
        ASSERT_EQ(dlr_init(), 0);
        ReportStore store;
        report_store = &store;
        connectorchild_t *via = nullptr;
        if (c.proxied) {
            connector_init();
            connector_t *partner = connector_create("PARTNER");
            partner->type = CONNECTOR_TYPE_INCOMING;
            connector_add(partner);
            store.partner_queue = partner;
            via = connector_createchild(partner);
            cc_setproxystate(via, 2);
        }
        add_sent_record(1, "R1");
        const std::string file = spool_.file("m1.dlr");
        ASSERT_TRUE(zorvtest::write_file(file, "spool copy\n"));
        {
            dlr_t *d = dlr_extractbyid("m1");
            ASSERT_NE(d, nullptr);
            d->filename = xstrdup(file.c_str());
            dlr_release(d);
        }
        // a read of one receipt; the removals made before its commit
        size_t removed_first = 0;
        auto read = [&] {
            readbatch_open();
            readbatch_resume();
            deliver_receipt("R1", via);
            readbatch_pause();
            removed_first = removed.size();
            return readbatch_commit();
        };
        store.fail = true;
        EXPECT_EQ(read(), c.failed_read);
        EXPECT_EQ(store.made, std::vector<std::string>{"m1"});
        EXPECT_TRUE(store.stored.empty());
        EXPECT_TRUE(removed.empty()) << "the record left the store";
        EXPECT_TRUE(exists(file)) << "the spool copy went";

        store.fail = false;
        EXPECT_EQ(read(), 0);
        EXPECT_EQ(store.made, (std::vector<std::string>{"m1", "m1"})) << "not found again";
        EXPECT_EQ(store.stored, std::vector<std::string>{"m1"});
        if (c.proxied) {
            EXPECT_TRUE(removed.empty()) << "finished before the partner answered";
            // the partner's queue goes with its report: the record is
            // finished as by the partner's answer
            zorvtest::release_connectors();
            via = nullptr;
            removed_first = 0;
        }
        EXPECT_EQ(removed, std::vector<std::string>{"m1"});
        EXPECT_EQ(removed_first, c.joins_reads ? 0u : 1u) << "removed before the read's commit";
        EXPECT_FALSE(exists(file));
        // the receipt a third time: no record, no report
        EXPECT_EQ(read(), 0);
        EXPECT_EQ(store.made.size(), 2u);
        EXPECT_EQ(store.stored.size(), 1u);
        report_store = nullptr;
        readbatch_close();
        dlr_shutdown();
    }
}

// A read of submissions whose stores fail: the records dlr_add made for
// its messages leave memory and store (their clients were never given the
// ids, and an expiry would report on them; they would count toward
// DLRSSIZE_REJECT), whether the messages' write failed or the records' own
// before it; a record the read only updated stays as it was.
TEST_F(DlrWriteTest, RecordsMadeForTheMessagesOfAFailedReadGo)
{
    struct Case {
        const char *name;
        bool records_fail;
    } cases[] = {
        {"the messages' write fails", false},
        {"the records' own write fails", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zorvtest::neighbours().answer("qe_db_writes_join_reads", 1);
        use_counting_store();
        ASSERT_EQ(dlr_init(), 0);
        add_record(5);
        saves_fail = c.records_fail;
        ReportStore messages;
        messages.fail = true;
        readbatch_open();
        readbatch_resume();
        add_record(1);
        add_record(5);
        // the read's messages, stored with it
        readbatch_join(readbatch_current(), commit_reports, &messages);
        readbatch_pause();
        EXPECT_EQ(readbatch_commit(), -1);
        EXPECT_EQ(dlr_extractbyid("m1"), nullptr) << "the record of a refused message stayed";
        dlr_t *kept = dlr_extractbyid("m5");
        EXPECT_NE(kept, nullptr) << "a record the read only updated went";
        dlr_release(kept);
        EXPECT_EQ(dlr_count(), 1);
        if (!c.records_fail) {
            EXPECT_EQ(removed, std::vector<std::string>{"m1"}) << "its stored copy stayed";
        }
        readbatch_close();
        dlr_shutdown();
        saves_fail = false;
    }
}

// A read's receipt finishes a record; before the read is committed another
// thread makes a new record under the same id (a message sent again) and
// stores it. The read's removal, queued at its commit, was decided before
// that save: the store keeps the new record.
TEST_F(DlrWriteTest, ReadsRemovalYieldsToANewerRecordOfTheSameId)
{
    use_counting_store();
    ASSERT_EQ(dlr_init(), 0);
    add_sent_record(1, "R1");
    readbatch_open();
    readbatch_resume();
    dlr_t *d = dlr_extractbyid("m1");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dlr_keepifneeded(d, QAP_STATUS_DELIVERED), 0);
    readbatch_pause();
    std::thread other([] { add_record(1); });
    other.join();
    EXPECT_EQ(readbatch_commit(), 0);
    EXPECT_TRUE(removed.empty()) << "the new record's stored copy was removed";
    dlr_t *now = dlr_extractbyid("m1");
    EXPECT_NE(now, nullptr);
    dlr_release(now);
    readbatch_close();
    dlr_shutdown();
}

} // namespace
