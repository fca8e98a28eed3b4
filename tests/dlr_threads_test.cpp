// ctest-labels: tsan
// zorv-real: dlr
// zorv-wrap: connector_handle_received connector_queue_extractid_anywhere dlr_send2
// Delivery-report records met by several threads at the busy lock: workers
// adding, updating, finishing and releasing while the sweep expires and
// trims and sessions search. No record may be lost or freed twice.
#include <gtest/gtest.h>

#include <atomic>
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

namespace {

std::mutex expired_lock;
std::set<std::string> expired_ids;
std::atomic<int> cancels{0};

} // namespace

extern "C" {

int __wrap_dlr_send2(struct connectorchild_t *, dlr_t *dlr, const char *, const char *, dlrinfo_t *info,
                     qeid_t *)
{
    {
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
    zorvtest::register_lists_and_options();
    zorvtest::neighbours().reset();
    connector_init();
    dlr_db_setops(nullptr);
    {
        zorvtest::CurrentConfig conf("DLRSSIZE=100000\n");
        dlr_refresh(nullptr);
    }
    ASSERT_EQ(dlr_init(), 0);
    connector_t *c = connector_create("IN");
    c->type = CONNECTOR_TYPE_INCOMING;
    connector_add(c);
    connector_conf_begin(c);
    connector_option_addint(c, QAP_OPTION_DLREXPIRES, 30);
    connector_conf_publish(c);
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
