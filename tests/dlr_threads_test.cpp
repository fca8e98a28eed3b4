// ctest-labels: tsan
// zorv-real: dlr
// zorv-wrap: connector_handle_received connector_queue_extractid_anywhere dlr_send2
// Delivery-report records met by several threads at the busy lock: workers
// adding, updating, finishing and releasing while the sweep expires and
// trims and sessions search. No record may be lost or freed twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accesstype.h"
#include "connector.h"
#include "currentconf.h"
#include "dlr-db.h"
#include "dlr.h"
#include "memory.h"
#include "mutex.h"
#include "neighbours.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

std::mutex expired_lock;
std::set<std::string> expired_ids;
std::atomic<int> cancels{0};

// what the receipts made: final reports with their record, and receipts
// that found none
std::mutex reports_lock;
std::multiset<std::string> final_reports;
std::atomic<int> unmatched{0};
// an intermediate report holds its record this long (µs) while it is made,
// after telling the test it took it
std::atomic<int> intermediate_hold_us{0};
std::atomic<int> intermediate_taken{0};

void spin_us(int us)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// The records module with the settings given, and a connector of the type
// whose records expire after 30 s.
connector_t *records_and_connector(const char *settings, const char *name, int type)
{
    zorvtest::register_lists_and_options();
    zorvtest::neighbours().reset();
    connector_init();
    dlr_db_setops(nullptr);
    {
        zorvtest::CurrentConfig conf(settings);
        dlr_refresh(nullptr);
    }
    if (dlr_init() != 0)
        return nullptr;
    connector_t *c = connector_create(name);
    c->type = type;
    connector_add(c);
    connector_conf_begin(c);
    connector_option_addint(c, QAP_OPTION_DLREXPIRES, 30);
    connector_conf_publish(c);
    return c;
}

} // namespace

extern "C" {

int __wrap_dlr_send2(struct connectorchild_t *, dlr_t *dlr, const char *, const char *, dlrinfo_t *info,
                     qeid_t *)
{
    if (!dlr) {
        unmatched++;
        return 0;
    }
    if (info->status == QAP_STATUS_QUEUED) {
        intermediate_taken++;
        spin_us(intermediate_hold_us.load());
    } else if (info->received_at == 0) {
        // a receipt's report (an expiry carries its time)
        std::lock_guard<std::mutex> g(reports_lock);
        final_reports.insert(dlr->id);
    } else {
        // the same id may expire twice: a record that expired before its
        // message was sent is made again, track only, at sending time
        std::lock_guard<std::mutex> g(expired_lock);
        expired_ids.insert(dlr->id);
    }
    dlr_keepifneeded(dlr, info->status);
    return 1;
}

int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *)
{
    cancels++;
    qe_free(qe);
    return 0;
}

QE *__wrap_connector_queue_extractid_anywhere(const char *, const char *, int, int *status,
                                              connector_t **target, const char *)
{
    if (status)
        *status = 7;
    if (target)
        *target = nullptr;
    return nullptr;
}

} // extern "C"

namespace {

TEST(DlrThreads, WorkersSweepAndSearchesLoseNoRecord)
{
    connector_t *c = records_and_connector("DLRSSIZE=100000\n", "IN", CONNECTOR_TYPE_INCOMING);
    ASSERT_NE(c, nullptr);
    connectorchild_t *cc = connector_createchild(c);
    connectorchild_t *admin = connector_createchild(c);
    accessuser_t *au = (accessuser_t *)zorv_calloc(1, sizeof(accessuser_t));
    au->user = xstrdup("u0");
    au->perms = DLR_PERM_ANY_USER;
    au->dlr_delay.tv_sec = -1;
    admin->au = au;
    admin->username = xstrdup("u0");

    const int kWorkers = 6, kPerWorker = 300;
    std::mutex finished_lock;
    std::set<std::string> finished;
    std::atomic<bool> stop{false};
    time_t now = xgetsecs2("test");
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; w++)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWorker; i++) {
                std::string id = std::to_string(w) + "-" + std::to_string(i);
                std::string user = "u" + std::to_string(w % 2);
                QE *qe = qe_create();
                snprintf(qe->id_s, sizeof qe->id_s, "%s", id.c_str());
                qe_option_add(qe, QAP_OPTION_DESTADDR, "4917");
                qe_option_add(qe, QAP_OPTION_USERNAME, user.c_str());
                dlr_add(cc, qe, 1);
                dlr_setsubmitted_or_fake(cc, qe, "4711", "4917");
                dlr_update(cc, qe, ("R" + id).c_str());
                qe_free(qe);
                // every third record gets its final report, the others an
                // intermediate one and wait for expiry
                if (dlr_t *d = dlr_extractbyid(id.c_str())) {
                    int status = i % 3 == 0 ? QAP_STATUS_DELIVERED : QAP_STATUS_QUEUED;
                    if (dlr_keepifneeded(d, status) == 0) {
                        std::lock_guard<std::mutex> g(finished_lock);
                        finished.insert(id);
                    }
                }
            }
        });
    // the sweep, with every record due
    threads.emplace_back([&] {
        while (!stop.load())
            dlr_checkexpire_at(now + 1000);
    });
    // a session that searches, modifies and cancels by user
    threads.emplace_back([&] {
        connectorthread_t ct{};
        ct.cc = admin;
        while (!stop.load()) {
            pbuf_t *fwd = nullptr;
            pbuf_t *local = dlr_delete_qe(admin, nullptr, nullptr, "no such id", &fwd);
            EXPECT_EQ(pbuf_size(local) + pbuf_size(fwd), 0);
            pbuf_free(local);
            pbuf_free(fwd);
            dlr_modify(admin, "4711", nullptr, "no such id", 4);
            dlr_delete_for_user(&ct);
            dlr_allow_new();
        }
    });
    for (int w = 0; w < kWorkers; w++)
        threads[w].join();
    stop = true;
    for (size_t i = kWorkers; i < threads.size(); i++)
        threads[i].join();
    dlr_checkexpire_at(now + 1000);

    // every message's record was finished by its report or expired (a
    // record used after it was freed, or freed twice, is the sanitizers'
    // to find), and the last sweep left none
    int lost = 0, known = 0;
    for (int w = 0; w < kWorkers; w++)
        for (int i = 0; i < kPerWorker; i++) {
            std::string id = std::to_string(w) + "-" + std::to_string(i);
            if (dlr_t *d = dlr_extractbyid(id.c_str())) {
                known++;
                dlr_release(d);
            } else if (!finished.count(id) && !expired_ids.count(id)) {
                lost++;
            }
        }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(known, 0) << "the last sweep expired what was left";

    dlr_shutdown();
    admin->au = nullptr;
    zorv_free(au->user);
    zorv_free(au);
    zorvtest::release_connectors();
}

} // namespace

namespace {

// A centre's connector (its receipts may name any record the gateway sent
// on) with two binds, and records of messages sent over it.
class DlrReceiptRaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        connector_t *c = records_and_connector(settings(), "CENTRE", CONNECTOR_TYPE_OUTGOING);
        ASSERT_NE(c, nullptr);
        bind1 = connector_createchild(c);
        bind2 = connector_createchild(c);
        final_reports.clear();
        unmatched = 0;
        intermediate_taken = 0;
        intermediate_hold_us = 0;
    }
    void TearDown() override
    {
        intermediate_hold_us = 0;
        dlr_shutdown();
        zorvtest::release_connectors();
    }
    virtual const char *settings() { return "DLRSSIZE=100000\n"; }
    // a message asking every report, sent on with remote id R<id>
    void sent(const std::string &id)
    {
        QE *qe = qe_create();
        snprintf(qe->id_s, sizeof qe->id_s, "%s", id.c_str());
        qe_option_add(qe, QAP_OPTION_DESTADDR, "4917");
        dlr_add(bind1, qe, DLR_VALUE_FINAL | DLR_VALUE_INTERMEDIATE);
        dlr_setsubmitted_or_fake(bind1, qe, "4711", "4917");
        dlr_update(bind1, qe, ("R" + id).c_str());
        qe_free(qe);
    }
    static int receipt(connectorchild_t *cc, const std::string &id, int status)
    {
        dlrinfo_t *info = dlrinfo_create();
        info->status = status;
        vbuf_append(&info->keyword, ("R" + id).c_str());
        return dlr_extract_and_send(cc, "4917", "4711", info, nullptr);
    }
    size_t finals(const std::string &id)
    {
        std::lock_guard<std::mutex> g(reports_lock);
        return final_reports.count(id);
    }
    connectorchild_t *bind1 = nullptr, *bind2 = nullptr;
};

// A final receipt arriving on one bind while the record is held on another
// thread (its intermediate receipt's report being made, a sender at work
// on it, a cancel or modify) waits for the release and makes its report:
// the centre does not send it again once it was answered. A record that
// is finished stays none to a repeated receipt.
TEST_F(DlrReceiptRaceTest, AFinalReceiptMeetingItsHeldRecordMakesItsReport)
{
    struct Row {
        const char *holder;
        // takes the record of id on another thread; returns once it holds it
        std::function<std::thread(const std::string &, std::atomic<bool> &)> hold;
    };
    const Row rows[] = {
        {"an intermediate receipt on the other bind",
         [this](const std::string &id, std::atomic<bool> &took) {
             intermediate_hold_us = 50;
             int before = intermediate_taken.load();
             std::thread t([this, id] { receipt(bind1, id, QAP_STATUS_QUEUED); });
             while (intermediate_taken.load() == before)
                 std::this_thread::yield();
             took = true;
             return t;
         }},
        {"a sender or a cancel holding it",
         [](const std::string &id, std::atomic<bool> &took) {
             std::thread t([id, &took] {
                 dlr_t *d = dlr_extractbyid(id.c_str());
                 took = true;
                 spin_us(50);
                 dlr_release(d);
             });
             while (!took.load())
                 std::this_thread::yield();
             return t;
         }},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.holder);
        const int kTrials = 500;
        int made = 0;
        for (int i = 0; i < kTrials; i++) {
            std::string id = "m" + std::to_string(n++);
            sent(id);
            std::atomic<bool> took{false};
            std::thread holder = row.hold(id, took);
            spin_us(10);
            receipt(bind2, id, QAP_STATUS_DELIVERED);
            holder.join();
            made += (int)finals(id);
        }
        EXPECT_EQ(made, kTrials) << "final reports made of " << kTrials;
    }
    EXPECT_EQ(unmatched.load(), 0);
    // finished, the record is gone: a repeated final receipt is unmatched
    receipt(bind1, "m0", QAP_STATUS_DELIVERED);
    EXPECT_EQ(unmatched.load(), 1);
    EXPECT_EQ(finals("m0"), 1u);
}

class DlrReceiptSweepTest : public DlrReceiptRaceTest {
protected:
    const char *settings() override { return "DLRSSIZE=40\n"; }
};

// With few records allowed, the trim and the expiry walk run all the time
// while receipts on two binds take records by remote id: every receipt is
// answered (a report, or none for a record the trim or expiry took), no
// record is used after it went, and nothing waits for ever (a watchdog ends
// the run when no receipt is answered for a long time).
TEST_F(DlrReceiptSweepTest, TrimAndExpiryWalkWhileReceiptsMatch)
{
    const int kMessages = 3000;
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    time_t now = xgetsecs2("test");
    std::thread watchdog([&] {
        int last = -1;
        auto since = std::chrono::steady_clock::now();
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            int a = answered.load();
            if (a != last) {
                last = a;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(60)) {
                fprintf(stderr, "no receipt answered for 60 s after %d\n", a);
                std::abort();
            }
        }
    });
    std::thread sweep([&] {
        // the trim at every pass, and every fourth pass every record is due
        for (int i = 0; !stop.load(); i++)
            dlr_checkexpire_at(i % 4 ? now : now + 1000);
    });
    // the final receipt of each message on the heels of its intermediate one
    std::atomic<int> sent_upto{-1};
    std::thread intermediate([&] {
        for (int i = 0; i < kMessages; i++) {
            std::string id = "s" + std::to_string(i);
            sent(id);
            sent_upto = i;
            receipt(bind1, id, QAP_STATUS_QUEUED);
            answered++;
        }
    });
    std::thread final_([&] {
        for (int i = 0; i < kMessages; i++) {
            while (sent_upto.load() < i)
                std::this_thread::yield();
            std::string id = "s" + std::to_string(i);
            receipt(bind2, id, QAP_STATUS_DELIVERED);
            answered++;
        }
    });
    intermediate.join();
    final_.join();
    stop = true;
    sweep.join();
    watchdog.join();
    EXPECT_EQ(answered.load(), 2 * kMessages);
    std::lock_guard<std::mutex> g(reports_lock);
    for (const std::string &id : final_reports)
        EXPECT_EQ(final_reports.count(id), 1u) << id << " reported twice";
    EXPECT_GT(final_reports.size(), 0u);
}

} // namespace
