// The dispatch of the delivery-report, keyword-session, keyword and
// time-stamp stores: neutral results while an operation is unset, the
// setters' choices, and the flag tests in front of saving and removing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dlr-db.h"
#include "memory.h"
#include "kwsession-db.h"
#include "kwstore-db.h"
#include "log.h"
#include "logcapture.h"
#include "scts-db.h"

namespace {

std::vector<std::string> calls;
int save_result = 0;

int rec_int(const char *name)
{
    calls.push_back(name);
    return 7;
}

class StoreDispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        save_result = 0;
        dlr_db_getops(&dlr_saved_);
        kwsession_db_getops(&kws_saved_);
        kwstore_db_getops(&kwstore_saved_);
        scts_db_getops(&scts_saved_);
    }
    void TearDown() override
    {
        dlr_db_setops(&dlr_saved_);
        kwsession_db_setops(&kws_saved_);
        kwstore_db_setops(&kwstore_saved_);
        scts_db_setops(&scts_saved_);
    }
    dlr_db_ops_t dlr_saved_{};
    kwsession_db_ops_t kws_saved_{};
    kwstore_db_ops_t kwstore_saved_{};
    scts_db_ops_t scts_saved_{};
};

// Every call with no operation behind it does nothing and gives 0 or NULL.
TEST_F(StoreDispatchTest, UnsetOperationsGiveNeutralResults)
{
    dlr_db_setops(nullptr);
    kwsession_db_setops(nullptr);
    kwstore_db_setops(nullptr);
    scts_db_setops(nullptr);
    dlr_t dlr{};
    dlr.flags = DLR_FLAG_STORED | DLR_FLAG_DIRTY;
    kwsession_t s{};
    s.flags = KWSESSION_FLAG_FILE | KWSESSION_FLAG_TC | KWSESSION_FLAG_LDB;
    vbuf_t v{};
    EXPECT_EQ(dlr_db_init(), 0);
    EXPECT_EQ(dlr_db_save(&dlr), 0);
    EXPECT_EQ(dlr.flags, DLR_FLAG_STORED | DLR_FLAG_DIRTY); // nothing was written
    EXPECT_EQ(dlr_db_extract(nullptr, "k", 1), nullptr);
    EXPECT_EQ(dlr_db_remove(&dlr), 0);
    EXPECT_EQ(dlr_db_loadall(0), 0);
    EXPECT_EQ(dlr_db_extractbyid("1"), nullptr);
    EXPECT_EQ(dlr_db_cleanup() + dlr_db_expire() + dlr_db_delete(nullptr) +
                  dlr_db_delete_for_user(nullptr) + dlr_db_clear(),
              0);
    dlr_db_shutdown();
    EXPECT_EQ(kwsession_db_init() + kwsession_db_save(&s) + kwsession_db_remove(&s) +
                  kwsession_db_loadall() + kwsession_db_expire(1) + kwsession_db_cleanup() +
                  kwsession_db_clear(),
              0);
    EXPECT_EQ(kwsession_db_find("a", "b"), nullptr);
    kwsession_db_add("a", "b", nullptr, 1);
    kwsession_db_update(&s);
    kwsession_db_release(&s);
    kwsession_db_export(nullptr);
    kwsession_db_shutdown();
    EXPECT_EQ(kwstore_db_init() + kwstore_db_add(nullptr, "a", "b", "k", 0) +
                  kwstore_db_update_record(nullptr, "k", &v) + kwstore_db_clear() +
                  kwstore_db_expire(),
              0);
    EXPECT_EQ(kwstore_db_get("a", "b", "k", 0), nullptr);
    EXPECT_EQ(kwstore_db_get_entries(nullptr, "k"), nullptr);
    kwstore_db_remove("a", "b", "k", 0);
    kwstore_db_refresh(nullptr);
    kwstore_db_shutdown();
    EXPECT_EQ(scts_db_init() + scts_db_clear(), 0);
    EXPECT_EQ(scts_db_for(&v, 100), 0);
    scts_db_trim();
    scts_db_shutdown();
}

// A save marks the record stored and clean only when the back end took
// it; only a stored record is removed from the back end.
TEST_F(StoreDispatchTest, DeliveryReportSaveAndRemoveFlags)
{
    dlr_db_ops_t ops{};
    ops.save = [](dlr_t *) { return save_result; };
    ops.remove = [](dlr_t *) { return rec_int("remove"); };
    dlr_db_setops(&ops);
    struct Case {
        int result;
        int flags_before;
        int flags_after;
    } cases[] = {
        {0, DLR_FLAG_DIRTY, DLR_FLAG_STORED},
        {0, DLR_FLAG_DIRTY | DLR_FLAG_IN_LDB, DLR_FLAG_STORED | DLR_FLAG_IN_LDB},
        {-1, DLR_FLAG_DIRTY, DLR_FLAG_DIRTY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        save_result = c.result;
        dlr_t dlr{};
        dlr.flags = c.flags_before;
        EXPECT_EQ(dlr_db_save(&dlr), c.result);
        EXPECT_EQ(dlr.flags, c.flags_after);
    }
    dlr_t unstored{}, stored{};
    stored.flags = DLR_FLAG_STORED;
    EXPECT_EQ(dlr_db_remove(&unstored), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(dlr_db_remove(&stored), 7);
    EXPECT_EQ(calls, std::vector<std::string>{"remove"});
    EXPECT_EQ(dlr_db_queue_internally(), 1);
}

// A record's queued writes: its newest state reaches the store, and an
// older state queued after a newer one never does; writes of one record
// that meet in the queue become its last one.
TEST_F(StoreDispatchTest, DeliveryReportQueueKeepsEachRecordsOrder)
{
    dlr_db_ops_t ops{};
    ops.save = [](dlr_t *d) {
        calls.push_back(std::string("save ") + d->id + " " + (d->keyword ? d->keyword : ""));
        return 0;
    };
    ops.remove = [](dlr_t *d) {
        calls.push_back(std::string("remove ") + d->id);
        return 0;
    };
    dlr_db_setops(&ops);
    struct Write {
        const char *id;
        unsigned long long version;
        const char *keyword; // NULL: remove
    };
    struct Case {
        const char *what;
        std::vector<Write> writes;
        std::vector<std::string> stored;
    } cases[] = {
        {"newer after older", {{"r", 1, "a"}, {"r", 2, "b"}}, {"save r b"}},
        {"older after newer", {{"r", 2, "b"}, {"r", 1, "a"}}, {"save r b"}},
        {"removal after a save", {{"r", 1, "a"}, {"r", 2, nullptr}}, {"remove r"}},
        {"older save after the removal", {{"r", 2, nullptr}, {"r", 1, "a"}}, {"remove r"}},
        {"a successor after the removal", {{"r", 1, nullptr}, {"r", 2, "b"}}, {"save r b"}},
        {"two records", {{"r", 3, "a"}, {"s", 1, "c"}, {"r", 2, "b"}}, {"save r a", "save s c"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        for (const Write &w : c.writes) {
            dlr_t *d = dlr_create();
            d->id = xstrdup(w.id);
            d->flags = DLR_FLAG_STORED;
            if (w.keyword) {
                dlr_set_keyword(d, w.keyword);
                EXPECT_EQ(dlr_db_queue_save(d, w.version), 1);
            } else {
                EXPECT_EQ(dlr_db_queue_remove(d, w.version), 1);
            }
            dlr_free(d);
        }
        EXPECT_TRUE(calls.empty()) << "nothing is written before the commit";
        EXPECT_EQ(dlr_db_commit(nullptr), 0);
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, c.stored);
        EXPECT_EQ(dlr_db_has_queued(), 0);
    }
}

// Queueing marks the record as a save does, at once; a failed save is
// reported to the caller and to the failure hook with the write's number
// and the flags it was queued with; a record never stored is not queued
// for removal.
TEST_F(StoreDispatchTest, DeliveryReportQueuedFlagsAndFailures)
{
    static std::vector<std::string> failed;
    failed.clear();
    dlr_db_ops_t ops{};
    ops.save = [](dlr_t *) { return save_result; };
    ops.remove = [](dlr_t *) { return rec_int("remove"); };
    ops.saved_flags = DLR_FLAG_IN_LDB;
    ops.moved_flags = DLR_FLAG_IN_TC;
    dlr_db_setops(&ops);
    auto hook = [](const char *id, unsigned long long version, int flags) {
        failed.push_back(std::string(id) + " " + std::to_string(version) + " " +
                         std::to_string(flags));
    };
    for (int result : {0, -1}) {
        SCOPED_TRACE(result);
        save_result = result;
        failed.clear();
        dlr_t *d = dlr_create();
        d->id = xstrdup("q");
        d->flags = DLR_FLAG_DIRTY | DLR_FLAG_IN_TC;
        EXPECT_EQ(dlr_db_queue_save(d, 4), 1);
        EXPECT_EQ(d->flags, DLR_FLAG_STORED | DLR_FLAG_IN_LDB);
        EXPECT_EQ(dlr_db_commit(hook), result);
        EXPECT_EQ(failed, result == 0 ? std::vector<std::string>{}
                                      : std::vector<std::string>{
                                            "q 4 " + std::to_string(DLR_FLAG_DIRTY | DLR_FLAG_IN_TC)});
        dlr_free(d);
    }
    dlr_t *unstored = dlr_create();
    unstored->id = xstrdup("u");
    EXPECT_EQ(dlr_db_queue_remove(unstored, 5), 0);
    EXPECT_EQ(dlr_db_has_queued(), 0);
    EXPECT_EQ(dlr_db_commit(hook), 0);
    EXPECT_TRUE(calls.empty());
    dlr_free(unstored);
}

// The spool file goes first when there is one; the back end hears only of
// sessions it holds.
TEST_F(StoreDispatchTest, KeywordSessionRemoval)
{
    kwsession_db_ops_t ops{};
    ops.remove = [](kwsession_t *) { return rec_int("remove"); };
    ops.file_remove = [](kwsession_t *) { calls.push_back("file"); };
    kwsession_db_setops(&ops);
    struct Case {
        int flags;
        int result;
        std::vector<std::string> calls;
    } cases[] = {
        {0, 0, {}},
        {KWSESSION_FLAG_FILE, 0, {"file"}},
        {KWSESSION_FLAG_TC, 7, {"remove"}},
        {KWSESSION_FLAG_LDB, 7, {"remove"}},
        {KWSESSION_FLAG_FILE | KWSESSION_FLAG_LDB, 7, {"file", "remove"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        calls.clear();
        kwsession_t s{};
        s.flags = c.flags;
        EXPECT_EQ(kwsession_db_remove(&s), c.result);
        EXPECT_EQ(calls, c.calls);
    }
    EXPECT_EQ(kwsession_db_remove(nullptr), 0);
}

// The setters' treatment of values they do not take.
TEST_F(StoreDispatchTest, SettersKeepOrClearOnOtherValues)
{
    // the delivery-report setter drops the clean-up whatever the value
    dlr_db_ops_t d{};
    d.cleanup = [] { return rec_int("cleanup"); };
    d.save = [](dlr_t *) { return 5; };
    dlr_db_setops(&d);
    dlr_db_setbackend(BACKEND_SERVICE);
    EXPECT_EQ(dlr_db_cleanup(), 0);
    dlr_t dlr{};
    EXPECT_EQ(dlr_db_save(&dlr), 5);

    // the keyword store keeps only the two per-handle operations
    kwstore_db_ops_t k{};
    k.init = [] { return rec_int("init"); };
    k.get_entries = [](void *, const char *) {
        calls.push_back("get_entries");
        return (pbuf_t *)nullptr;
    };
    k.update_record = [](void *, const char *, const vbuf_t *) { return rec_int("update"); };
    kwstore_db_setops(&k);
    kwstore_db_setbackend(BACKEND_NONE);
    EXPECT_EQ(kwstore_db_init(), 0);
    kwstore_db_get_entries(nullptr, "x");
    EXPECT_EQ(kwstore_db_update_record(nullptr, "x", nullptr), 7);
    EXPECT_EQ(calls, (std::vector<std::string>{"get_entries", "update"}));

    // the time stamps stay with the default, said in the log
    scts_db_ops_t s{};
    s.for_dest = [](const vbuf_t *, time_t now) { return now + 1; };
    scts_db_setops(&s);
    zorvtest::LogCapture cap(XLOG_INFO);
    cap.begin();
    scts_db_setbackend(BACKEND_MYSQL);
    std::string log = cap.end();
    EXPECT_NE(log.find("scts_db_setbackend: selected value for BACKEND_SCTS isn't supported, "
                       "using default TC\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(scts_db_for(nullptr, 10), 11);
}

} // namespace
