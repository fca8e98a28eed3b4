// ctest-labels: tsan
// zorv-real: dlr
// zorv-wrap: connector_handle_received connector_queue_extractid_anywhere dlr_send2
// Delivery-report records written by 8 threads at once, each record taken
// by one thread after another: intermediate reports (a save of the new
// state), final reports (the record goes) and new records under the ids of
// finished ones. The LevelDB store must hold each record's last state once
// the calls have returned: after a restart, and after a kill -9 of the
// process that made them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "currentconf.h"
#include "dlr-db.h"
#include "dlr.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "readbatch.h"
#include "storehooks.h"
#include "testutil.h"
#include "util.h"

extern "C" {
// nothing expires during the run
int __wrap_dlr_send2(struct connectorchild_t *, dlr_t *dlr, const char *, const char *,
                     dlrinfo_t *info, qeid_t *)
{
    dlr_keepifneeded(dlr, info ? info->status : 0);
    return 1;
}
int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *)
{
    qe_free(qe);
    return 0;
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

namespace {

const int kThreads = 8;
const int kRecords = 24;
const int kStepsPerThread = 400;

std::string id_of(int r)
{
    return "m" + std::to_string(r);
}

// What a record must hold: present or finished, and the step that wrote it
// last (its done date). Written only by the thread that holds the record.
struct Expected {
    bool present = true;
    long step = 0;
};

void add_record(int r)
{
    QE *qe = qe_create();
    snprintf(qe->id_s, sizeof qe->id_s, "%s", id_of(r).c_str());
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4917");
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
std::vector<Expected> run_threads()
{
    for (int r = 0; r < kRecords; r++)
        add_record(r);
    std::vector<Expected> expected(kRecords);
    std::vector<long> steps(kRecords, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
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
    // last done date is 7, "m3 -" for a finished one
    static std::string loaded_states()
    {
        std::string out;
        for (int r = 0; r < kRecords; r++) {
            out += id_of(r) + " ";
            if (dlr_t *d = dlr_extractbyid(id_of(r).c_str())) {
                out += std::to_string((long)d->donets);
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
        for (int r = 0; r < kRecords; r++)
            out += id_of(r) + " " +
                   (expected[r].present ? std::to_string(expected[r].step) : std::string("-")) +
                   "\n";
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
// none reaches the store before its commit, every one after it.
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
    // a reader's read batch holds its records' writes until the read is
    // committed, before its answers
    readbatch_open();
    readbatch_resume();
    add_record(4);
    EXPECT_EQ(saved.size(), 3u);
    readbatch_pause();
    EXPECT_TRUE(readbatch_pending());
    EXPECT_EQ(readbatch_commit(), 0);
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved.back(), "m4");
    readbatch_close();
    dlr_shutdown();
}

} // namespace
