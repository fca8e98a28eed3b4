// ctest-labels: tsan
// zorv-real: dlr
// zorv-wrap: connector_handle_received connector_queue_extractid_anywhere dlr_send2 connector_responses_owed connector_receipts_owed_from connector_owed_walk
// Delivery-report records met by several threads at the busy lock: workers
// adding, updating, finishing and releasing while the sweep expires and
// trims and sessions search. No record may be lost or freed twice. A
// receipt whose record is out of reach for a moment waits for it, on its
// reader or set aside, and makes its report once; a centre's receipt takes
// its own connector's message before another centre's of the same id.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
#include "connectorout.h"
#include "connectorretry.h"
#include "currentconf.h"
#include "dlr-db.h"
#include "dlr.h"
#include "dlrpending.h"
#include "memory.h"
#include "mutex.h"
#include "neighbours.h"
#include "pbuf.h"
#include "qap.h"
#include "readbatch.h"
#include "queue.h"
#include "queuetype.h"
#include "logcapture.h"
#include "testutil.h"
#include "url.h"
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
// the reports made, in order: record id and status
std::vector<std::pair<std::string, int>> made_in_order;

// What the search asks of the responses owed, the test's own: runs once
// before the answer (a response handled just then), then the real count.
std::function<void()> on_owed_look;
// the looks at what every instance owes (the settling thread counts with one)
std::atomic<int> owed_walks{0};

void owed_look()
{
    std::function<void()> f;
    f.swap(on_owed_look);
    if (f)
        f();
}

// What the test does as a report is made (on the thread that makes it),
// before the report itself: set and cleared by the test while no receipt
// is in flight.
std::mutex report_hook_lock;
std::function<void(connectorchild_t *, dlr_t *, dlrinfo_t *)> report_hook;

void on_report(connectorchild_t *cc, dlr_t *dlr, dlrinfo_t *info)
{
    std::function<void(connectorchild_t *, dlr_t *, dlrinfo_t *)> f;
    {
        std::lock_guard<std::mutex> g(report_hook_lock);
        f = report_hook;
    }
    if (f)
        f(cc, dlr, info);
}

void set_report_hook(std::function<void(connectorchild_t *, dlr_t *, dlrinfo_t *)> f)
{
    std::lock_guard<std::mutex> g(report_hook_lock);
    report_hook = std::move(f);
}

// The answers to receipts set aside: the receipt's name and its outcome.
struct LaterAnswers {
    struct Got {
        std::string what;
        int outcome;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex lock;
    std::condition_variable came;
    std::vector<Got> got;
    void note(const std::string &what, int outcome)
    {
        std::lock_guard<std::mutex> g(lock);
        got.push_back({what, outcome, std::chrono::steady_clock::now()});
        came.notify_all();
    }
    // the outcome of what, once it came (-1 when none within limit), and
    // when it came
    int wait(const std::string &what, std::chrono::milliseconds limit,
             std::chrono::steady_clock::time_point *at = nullptr)
    {
        std::unique_lock<std::mutex> g(lock);
        int outcome = -1;
        came.wait_for(g, limit, [&] {
            for (auto &a : got)
                if (a.what == what) {
                    outcome = a.outcome;
                    if (at)
                        *at = a.at;
                    return true;
                }
            return false;
        });
        return outcome;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock);
        got.clear();
    }
};
LaterAnswers later_answers;

void answer_later(connectorchild_t *, void *arg, int outcome)
{
    later_answers.note((const char *)arg, outcome);
}

void spin_us(int us)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// a connector of the type whose records expire after 30 s; with an
// address, it reaches that centre under the login user
connector_t *records_connector(const char *name, int type, const char *address = nullptr,
                               const char *user = nullptr)
{
    connector_t *c = connector_create(name);
    c->type = type;
    connector_add(c);
    connconf_t *conf = connector_conf_begin(c);
    connector_option_addint(c, QAP_OPTION_DLREXPIRES, 30);
    if (address)
        conf->full_url = url_create(address);
    if (user)
        connector_option_add(c, QAP_OPTION_USERNAME, user);
    connector_conf_publish(c);
    return c;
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
    return records_connector(name, type);
}

} // namespace

extern "C" {

int __wrap_dlr_send2(struct connectorchild_t *cc, dlr_t *dlr, const char *, const char *,
                     dlrinfo_t *info, qeid_t *)
{
    on_report(cc, dlr, info);
    if (!dlr) {
        unmatched++;
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(reports_lock);
        made_in_order.emplace_back(dlr->id, info->status);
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

int __real_connector_responses_owed(connectorchild_t *cc, unsigned long long mark,
                                    unsigned long long ticket, unsigned long long *ring);
unsigned long long __real_connector_receipts_owed_from(connector_t *c);

int __wrap_connector_responses_owed(connectorchild_t *cc, unsigned long long mark,
                                    unsigned long long ticket, unsigned long long *ring)
{
    owed_look();
    return __real_connector_responses_owed(cc, mark, ticket, ring);
}

unsigned long long __wrap_connector_receipts_owed_from(connector_t *c)
{
    owed_look();
    return __real_connector_receipts_owed_from(c);
}

void __real_connector_owed_walk(connector_t *const *only, size_t nonly, const unsigned *keys,
                                size_t nkeys, void (*func)(const connector_owed_t *, void *),
                                void *arg);

void __wrap_connector_owed_walk(connector_t *const *only, size_t nonly, const unsigned *keys,
                                size_t nkeys, void (*func)(const connector_owed_t *, void *),
                                void *arg)
{
    owed_walks++;
    owed_look();
    __real_connector_owed_walk(only, nonly, keys, nkeys, func, arg);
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
        made_in_order.clear();
        later_answers.clear();
        on_owed_look = nullptr;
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
    // The same receipt from a protocol that can answer it later (as SMPP
    // can, asking for it again when its record stays out of reach: again);
    // its answer comes to later_answers as name. True when it was set aside.
    // *asked_again, when given, says whether it was asked for again at once.
    static bool receipt_later(connectorchild_t *cc, const std::string &id, int status,
                              const std::string &name, bool again = true,
                              bool *asked_again = nullptr)
    {
        dlrinfo_t *info = dlrinfo_create();
        info->status = status;
        vbuf_append(&info->keyword, ("R" + id).c_str());
        int held = 0, delayed = 0;
        if (again)
            info->held = &held;
        info->delayed = &delayed;
        info->later = answer_later;
        info->later_arg = xstrdup(name.c_str());
        info->later_free = zorv_free;
        dlr_extract_and_send(cc, "4917", "4711", info, nullptr);
        if (asked_again)
            *asked_again = held != 0;
        return delayed != 0;
    }
    // A message asking every report whose response bind1 still owes: its
    // record has no remote id yet. The response (respond) files it.
    struct Owed {
        QE *qe = nullptr;
        opsent_t *op = nullptr;
        connectorchild_t *by = nullptr;
    };
    Owed sent_unanswered(const std::string &id, connectorchild_t *by = nullptr,
                         const char *dest = "4917")
    {
        if (!by)
            by = bind1;
        Owed o;
        o.by = by;
        o.qe = qe_create();
        snprintf(o.qe->id_s, sizeof o.qe->id_s, "%s", id.c_str());
        qe_option_add(o.qe, QAP_OPTION_DESTADDR, dest);
        dlr_add(by, o.qe, DLR_VALUE_FINAL | DLR_VALUE_INTERMEDIATE);
        dlr_setsubmitted_or_fake(by, o.qe, "4711", dest);
        o.op = opsent_create();
        o.op->trn = ++trn_;
        o.op->qepdu = qepdu_create();
        o.op->qepdu->qe = o.qe;
        o.op->qepdu->dlr = 1;
        o.op->qepdu->seqno = 1;
        mutex_lock(by->opssent_lock);
        opsent_table_append(by->opssent, o.op);
        mutex_unlock(by->opssent_lock);
        return o;
    }
    // The response to it: the record filed under R<id>, the operation
    // answered, and one more response counted as handled (a keep-alive's:
    // the count a search compares moves as with any response).
    void respond(Owed &o, const std::string &id)
    {
        connectorchild_t *by = o.by;
        dlr_update(by, o.qe, ("R" + id).c_str());
        opsent_t *keepalive = opsent_create();
        keepalive->trn = ++trn_;
        keepalive->operation = 99;
        mutex_lock(by->opssent_lock);
        opsent_t *op = opsent_table_extract_trn(by->opssent, o.op->trn, nullptr);
        opsent_table_append(by->opssent, keepalive);
        mutex_unlock(by->opssent_lock);
        opsent_free(op);
        connectorthread_t *ct = connectorthread_create(by, 0x1);
        connector_handle_response(ct, keepalive->trn, 99, 0, nullptr, 0, nullptr, 0);
        connectorthread_free(ct);
        qe_free(o.qe);
        o.qe = nullptr;
    }
    // The operation leaves the table unanswered, as at its expiry: its
    // message's record stays without a remote id.
    void expire(Owed &o)
    {
        mutex_lock(o.by->opssent_lock);
        opsent_t *op = opsent_table_extract_trn(o.by->opssent, o.op->trn, nullptr);
        mutex_unlock(o.by->opssent_lock);
        opsent_free(op);
        qe_free(o.qe);
        o.qe = nullptr;
    }
    // The session answers an operation written now (a later submit that
    // asked for no receipt): its reader is past what earlier receipts wait
    // for.
    void answer_an_operation(connectorchild_t *by)
    {
        opsent_t *later = opsent_create();
        mutex_lock(by->opssent_lock);
        later->trn = ++trn_;
        later->operation = 99;
        const int trn = later->trn;
        opsent_table_append(by->opssent, later);
        mutex_unlock(by->opssent_lock);
        connectorthread_t *ct = connectorthread_create(by, 0x1);
        connector_handle_response(ct, trn, 99, 0, nullptr, 0, nullptr, 0);
        connectorthread_free(ct);
    }
    // A final receipt for remote id R<id> to dest (NULL: none) on cc, set
    // aside when later (its answer then comes to later_answers as name):
    // whether it was set aside. again: its peer can be asked to send it
    // again (SMPP), else an answer ends it (UCP).
    static bool final_to(connectorchild_t *cc, const std::string &id, const char *dest,
                         bool later, const std::string &name = "", bool again = true)
    {
        dlrinfo_t *info = dlrinfo_create();
        info->status = QAP_STATUS_DELIVERED;
        vbuf_append(&info->keyword, ("R" + id).c_str());
        int held = 0, delayed = 0;
        if (later) {
            if (again)
                info->held = &held;
            info->delayed = &delayed;
            info->later = answer_later;
            info->later_arg = xstrdup(name.c_str());
            info->later_free = zorv_free;
        }
        dlr_extract_and_send(cc, "4711", dest, info, nullptr);
        return delayed != 0;
    }
    int trn_ = 0;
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
    // on the reader that read it, or set aside and answered once settled
    for (bool aside : {false, true})
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.holder) + (aside ? ", set aside" : ", on its reader"));
            const int kTrials = aside ? 200 : 500;
            int made = 0, taken = 0;
            for (int i = 0; i < kTrials; i++) {
                std::string id = "m" + std::to_string(n++);
                sent(id);
                std::atomic<bool> took{false};
                std::thread holder = row.hold(id, took);
                spin_us(10);
                if (!aside) {
                    receipt(bind2, id, QAP_STATUS_DELIVERED);
                } else if (receipt_later(bind2, id, QAP_STATUS_DELIVERED, id)) {
                    taken += later_answers.wait(id, std::chrono::seconds(30)) == DLR_LATER_TAKEN;
                } else {
                    taken++; // taken at once: answered by the reader
                }
                holder.join();
                made += (int)finals(id);
            }
            EXPECT_EQ(made, kTrials) << "final reports made of " << kTrials;
            if (aside) {
                EXPECT_EQ(taken, kTrials) << "receipts answered as taken";
            }
        }
    EXPECT_EQ(unmatched.load(), 0);
    // finished, the record is gone: a repeated final receipt is unmatched
    receipt(bind1, "m0", QAP_STATUS_DELIVERED);
    EXPECT_EQ(unmatched.load(), 1);
    EXPECT_EQ(finals("m0"), 1u);
}

// A final receipt for a message whose response another bind owes: the
// response comes while the search, having found no record, looks at what
// is still owed. Nothing is owed any more then, but the record is there:
// the search looks once more (the count of handled responses moved) and
// makes the report, on the receipt's reader and set aside alike. (Taken
// for unmatched, the receipt was answered and its report lost for good.)
TEST_F(DlrReceiptRaceTest, AResponseHandledWhileTheSearchLooksIsFound)
{
    for (bool aside : {false, true}) {
        SCOPED_TRACE(aside ? "set aside" : "on its reader");
        const std::string id = aside ? "between2" : "between1";
        Owed o = sent_unanswered(id);
        on_owed_look = [&] { respond(o, id); };
        if (aside) {
            // found on its reader, at its second look
            EXPECT_FALSE(receipt_later(bind2, id, QAP_STATUS_DELIVERED, id));
        } else {
            receipt(bind2, id, QAP_STATUS_DELIVERED);
        }
        EXPECT_EQ(finals(id), 1u);
        EXPECT_EQ(o.qe, nullptr) << "the response came during the search";
    }
    EXPECT_EQ(unmatched.load(), 0);
}

// A final whose record a response files after the reader's look found
// none and before the receipt joins those set aside: the filing's note
// finds nothing aside under its key. The connector owes another response
// meanwhile, for 2 s. The receipt looks once more in the settling thread's
// first pass and is reported within 100 ms of being set aside, whether its
// peer could be asked to send it again (SMPP) or not (UCP). (It waited for
// the other response instead: asked for again, or reported, a second or
// two later.)
TEST_F(DlrReceiptRaceTest, ARecordFiledBeforeTheReceiptIsSetAsideIsFound)
{
    using namespace std::chrono;
    for (bool again : {true, false}) {
        SCOPED_TRACE(again ? "asked for again (SMPP)" : "answered once (UCP)");
        const std::string id = again ? "filed1" : "filed2";
        Owed other = sent_unanswered("other" + id);
        Owed o = sent_unanswered(id);
        // the reader's look found nothing, and asks what is owed: the
        // response is handled just then
        on_owed_look = [&] { respond(o, id); };
        ASSERT_TRUE(final_to(bind2, id, "4917", true, id, again));
        const auto aside = steady_clock::now();
        EXPECT_EQ(o.qe, nullptr) << "the response came during the search";
        steady_clock::time_point at;
        const int outcome = later_answers.wait(id, 2s, &at);
        expire(other);
        EXPECT_EQ(outcome, DLR_LATER_TAKEN);
        if (outcome != -1) {
            EXPECT_LT(at - aside, 100ms) << "waited for the other response";
        }
        EXPECT_EQ(later_answers.wait(id, 30s), DLR_LATER_TAKEN);
        EXPECT_EQ(finals(id), 1u);
    }
    EXPECT_EQ(unmatched.load(), 0);
}

// A receipt set aside waits for its record without holding its reader: a
// receipt for another message is matched meanwhile. Released within the
// search's second, the record makes the report and the receipt is
// answered as taken; held on, the receipt is asked for again at the end of
// that second (or, where its protocol cannot ask, taken as unmatched), and
// no report is made. Two receipts of one remote id are settled in the
// order they were read.
TEST_F(DlrReceiptRaceTest, AReceiptAsideIsSettledWhenItsRecordIsReleased)
{
    using namespace std::chrono;
    struct Row {
        const char *what;
        milliseconds hold;
        bool again;  // the protocol can ask for the receipt again
        int outcome; // the receipt's answer
        bool made;   // its report made
    } rows[] = {
        {"released within the search's second", 300ms, true, DLR_LATER_TAKEN, true},
        {"held for two seconds", 2000ms, true, DLR_LATER_AGAIN, false},
        {"held for two seconds, no asking again", 2000ms, false, DLR_LATER_UNMATCHED, false},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string id = "held" + std::to_string(n), other = "other" + std::to_string(n);
        n++;
        sent(id);
        sent(other);
        std::atomic<bool> took{false}, released{false};
        steady_clock::time_point released_at;
        std::thread holder([&] {
            dlr_t *d = dlr_extractbyid(id.c_str());
            took = true;
            std::this_thread::sleep_for(row.hold);
            released_at = steady_clock::now();
            released = true;
            dlr_release(d);
        });
        while (!took.load())
            std::this_thread::yield();
        const auto read = steady_clock::now();
        ASSERT_TRUE(receipt_later(bind2, id, QAP_STATUS_DELIVERED, id, row.again));
        // the reader reads on
        EXPECT_FALSE(receipt_later(bind2, other, QAP_STATUS_DELIVERED, other));
        EXPECT_EQ(finals(other), 1u);
        EXPECT_FALSE(released.load()) << "the next receipt waited for the first";
        steady_clock::time_point at;
        EXPECT_EQ(later_answers.wait(id, 30s, &at), row.outcome);
        holder.join();
        if (row.outcome == DLR_LATER_TAKEN) {
            EXPECT_GE(at, released_at) << "answered before its record was released";
        } else {
            EXPECT_GE(at - read, 900ms) << "gave up before the search's second";
            EXPECT_LT(at, released_at) << "waited for the release after all";
        }
        EXPECT_EQ(finals(id), row.made ? 1u : 0u);
    }
    // an intermediate receipt and the final one, both read while the
    // record is held, make their reports in that order
    sent("order");
    std::atomic<bool> took{false};
    std::thread holder([&] {
        dlr_t *d = dlr_extractbyid("order");
        took = true;
        std::this_thread::sleep_for(100ms);
        dlr_release(d);
    });
    while (!took.load())
        std::this_thread::yield();
    ASSERT_TRUE(receipt_later(bind1, "order", QAP_STATUS_QUEUED, "order-queued"));
    ASSERT_TRUE(receipt_later(bind2, "order", QAP_STATUS_DELIVERED, "order-delivered"));
    EXPECT_EQ(later_answers.wait("order-delivered", 30s), DLR_LATER_TAKEN);
    EXPECT_EQ(later_answers.wait("order-queued", 30s), DLR_LATER_TAKEN);
    holder.join();
    std::vector<int> order;
    {
        std::lock_guard<std::mutex> g(reports_lock);
        for (auto &m : made_in_order)
            if (m.first == "order")
                order.push_back(m.second);
    }
    EXPECT_EQ(order, (std::vector<int>{QAP_STATUS_QUEUED, QAP_STATUS_DELIVERED}));
    // gone from the table once its pass has ended
    EXPECT_TRUE(zorvtest::eventually([] { return dlr_pending_total() == 0; }, 10s))
        << dlr_pending_total() << " receipts still aside";
}

// A connector holds a bounded number of receipts aside (here 16, more than
// its windows). Past it a new receipt is not set aside: the flooding
// session pays for its flood. Where its protocol can ask for it again it
// is, at once; where it cannot, the receipt waits for its record on its
// reader. Those already aside keep their time: the oldest still makes its
// report when its record is released. (The oldest was settled at once
// instead, as if its time were up: asked for again, or, on UCP, taken as
// unmatched and its report lost.)
TEST_F(DlrReceiptRaceTest, PastItsBoundAReceiptIsNotSetAside)
{
    using namespace std::chrono;
    const int kBound = 16;
    dlr_pending_set_floor(kBound);
    struct Floor {
        ~Floor() { dlr_pending_set_floor(0); }
    } floor;
    sent("full");
    dlr_t *d = dlr_extractbyid("full");
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < kBound; i++)
        ASSERT_TRUE(receipt_later(bind2, "full", QAP_STATUS_DELIVERED, "full" + std::to_string(i)));
    // one more that can be asked for again is, at once
    bool again = false;
    auto before = steady_clock::now();
    EXPECT_FALSE(receipt_later(bind2, "full", QAP_STATUS_DELIVERED, "one more", true, &again));
    EXPECT_TRUE(again);
    EXPECT_LT(steady_clock::now() - before, 500ms);
    // one that cannot waits on its reader for its record (held 300 ms)
    sent("reader");
    std::atomic<bool> took{false};
    std::thread holder([&] {
        dlr_t *r = dlr_extractbyid("reader");
        took = true;
        std::this_thread::sleep_for(300ms);
        dlr_release(r);
    });
    while (!took.load())
        std::this_thread::yield();
    before = steady_clock::now();
    EXPECT_FALSE(receipt_later(bind2, "reader", QAP_STATUS_DELIVERED, "reader", false, &again));
    EXPECT_FALSE(again);
    EXPECT_GE(steady_clock::now() - before, 250ms) << "did not wait for the record";
    holder.join();
    EXPECT_EQ(finals("reader"), 1u);
    EXPECT_EQ(dlr_pending_total(), kBound) << "those aside kept their place";
    // released, the record makes the oldest one's report; the rest find it
    // finished
    dlr_release(d);
    EXPECT_EQ(later_answers.wait("full0", 30s), DLR_LATER_TAKEN);
    for (int i = 1; i < kBound; i++)
        EXPECT_EQ(later_answers.wait("full" + std::to_string(i), 30s), DLR_LATER_UNMATCHED) << i;
    EXPECT_EQ(finals("full"), 1u);
    EXPECT_EQ(later_answers.wait("one more", 0ms), -1) << "answered later as well";
}

// A centre's receipts come on another connector than its messages' responses
// (a receive-only twin, a centre that connects in): a final that finds no
// record waits while any OUTGOING connector owes the response to a message
// to its destination, written before it was read, and makes its report
// once that response files the record, on its reader and set aside alike.
// A final to another destination, or without one, has nothing to wait for
// and is unmatched at once, however long the other connector owes. (It
// waited only for its own connector's responses: it was unmatched, and its
// report lost for good.)
TEST_F(DlrReceiptRaceTest, AFinalWaitsForAResponseAnotherConnectorOwesToItsDestination)
{
    using namespace std::chrono;
    connectorchild_t *rx = connector_createchild(records_connector("RX", CONNECTOR_TYPE_OUTGOING));
    const struct Row {
        const char *what;
        const char *dest; // the receipt's destination
        bool waits;
    } rows[] = {
        {"to the owed message's destination", "0049174917", true},
        {"to another destination", "4999", false},
        {"without a destination", nullptr, false},
    };
    int n = 0;
    for (bool aside : {false, true})
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (aside ? ", set aside" : ", on its reader"));
            const std::string id = "tw" + std::to_string(n++);
            Owed o = sent_unanswered(id, bind1, "4917");
            std::thread responder;
            // the response begins to be handled (it files the record first)
            std::atomic<bool> responding{false};
            if (row.waits)
                responder = std::thread([&] {
                    std::this_thread::sleep_for(200ms);
                    responding = true;
                    respond(o, id);
                });
            const int before = unmatched.load();
            const auto read = steady_clock::now();
            const bool set_aside = final_to(rx, id, row.dest, aside, id);
            if (row.waits) {
                if (aside) {
                    EXPECT_TRUE(set_aside);
                    EXPECT_EQ(later_answers.wait(id, 30s), DLR_LATER_TAKEN);
                }
                EXPECT_TRUE(responding.load()) << "answered before the response";
                responder.join();
                EXPECT_EQ(finals(id), 1u);
            } else {
                EXPECT_FALSE(set_aside);
                EXPECT_LT(steady_clock::now() - read, 500ms) << "waited for the response";
                EXPECT_EQ(unmatched.load(), before + 1);
                EXPECT_EQ(finals(id), 0u);
                respond(o, id);
            }
        }
}

// Two links to one centre (the same host and login, another port): a
// receipt that comes on the other link takes that link's message at once,
// though its own link owes a response: one centre's ids name one message.
// A centre with another login that numbers alike is another centre: its
// receipt waits for its own connector's response and reports on its own
// message. (The first waited out its own connector's responses too, and
// was asked for again at the second.)
TEST_F(DlrReceiptRaceTest, ALinkToTheSameCentreGivesItsRecordAtOnce)
{
    using namespace std::chrono;
    connectorchild_t *p1 = connector_createchild(
        records_connector("P1", CONNECTOR_TYPE_OUTGOING, "|127.0.0.1:2775|centre-b:2775", "gw"));
    connectorchild_t *p2 = connector_createchild(
        records_connector("P2", CONNECTOR_TYPE_OUTGOING, "CENTRE-B:2776", "gw"));
    connectorchild_t *q = connector_createchild(
        records_connector("Q", CONNECTOR_TYPE_OUTGOING, "127.0.0.1:2777", "other"));
    // p1's message, filed; p2 and q each owe a message of their own
    Owed first = sent_unanswered("p1msg", p1, "4917111");
    respond(first, "42");
    Owed p2msg = sent_unanswered("p2msg", p2, "4917222");
    Owed qmsg = sent_unanswered("qmsg", q, "4917333");
    zorvtest::LogCapture cap(XLOG_WARNING);
    cap.begin();
    const auto read = steady_clock::now();
    const bool set_aside = final_to(p2, "42", "4917111", true, "crossed");
    const auto took = steady_clock::now() - read;
    std::string lines = cap.end();
    EXPECT_FALSE(set_aside) << "set aside to wait";
    EXPECT_LT(took, 500ms) << "waited for its own connector's response";
    EXPECT_EQ(finals("p1msg"), 1u);
    // a record of the same centre is no other centre's: no warning
    EXPECT_EQ(lines.find("took message"), std::string::npos) << lines;
    // another centre's receipt for the id: q's own message, once filed
    EXPECT_TRUE(final_to(q, "42", "4917333", true, "other centre"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(later_answers.wait("other centre", 0ms), -1) << "did not wait for its own";
    respond(qmsg, "42");
    EXPECT_EQ(later_answers.wait("other centre", 30s), DLR_LATER_TAKEN);
    EXPECT_EQ(finals("qmsg"), 1u);
    respond(p2msg, "p2");
}

// A final waits for the response that could file its record for as long
// as the session that owes it is on its way to it, whichever session that
// is: its own, another bind of its connector, or (for a receive-only twin)
// another OUTGOING connector's. A step on that way is a request of the
// peer's other than a keep-alive (a receipt, a message: the response may
// stand behind it) or a response to an operation written before the
// receipt was read. An SMPP final is asked for again (0x64) a second after
// the last such step; a session that has answered an operation written
// after the receipt, or reads only keep-alives, is not on its way. A UCP
// notification, which an acknowledgement ends for good, waits while
// another session owes its response, until that response is handled or
// its operation leaves the table (expired); owed on its own session only,
// it keeps a second's wait after that session's last read. (Only the
// receipt's own session's reads counted, keep-alives and later answers
// included: finals owed on a sibling bind or to a twin were asked for again
// or acknowledged unmatched a second after they were read, and a session
// that never answered held them until OPSENTEXPIRES.)
TEST_F(DlrReceiptRaceTest, AFinalWaitsWhileTheSessionThatOwesItsResponseIsOnItsWay)
{
    using namespace std::chrono;
    connectorchild_t *rx = connector_createchild(records_connector("RX", CONNECTOR_TYPE_OUTGOING));
    enum Owes { kOwnBind, kOtherBind };
    enum On { kBind2, kTwin };
    // what the owing session reads meanwhile, every 50 ms, for 2.5 s
    enum Reads { kRequests, kLaterAnswers, kKeepAlives, kNothing };
    // how the owed operation ends: its response (after the reads, or at
    // 1.5 s when nothing is read), or it leaves the table at 1.5 s
    enum Ends { kResponse, kExpiry };
    const struct Row {
        const char *what;
        bool smpp; // can be asked for again
        Owes owes;
        On on;
        Reads reads;
        Ends ends;
        int outcome;
        // the answer comes after the owed operation ended, else between
        // 0.9 s and 2 s after the receipt was read
        bool after_end;
    } rows[] = {
        {"SMPP, its own bind reads receipts, then the response", true, kOwnBind, kBind2,
         kRequests, kResponse, DLR_LATER_UNMATCHED, true},
        {"SMPP, its own bind reads nothing more", true, kOwnBind, kBind2, kNothing, kExpiry,
         DLR_LATER_AGAIN, false},
        {"SMPP, its own bind answers later submits, the response never comes", true, kOwnBind,
         kBind2, kLaterAnswers, kExpiry, DLR_LATER_AGAIN, false},
        {"SMPP, its own bind reads keep-alives only", true, kOwnBind, kBind2, kKeepAlives,
         kExpiry, DLR_LATER_AGAIN, false},
        {"SMPP, the other bind reads receipts, then the response", true, kOtherBind, kBind2,
         kRequests, kResponse, DLR_LATER_TAKEN, true},
        {"SMPP, the twin's transmitter reads receipts, then the response", true, kOtherBind,
         kTwin, kRequests, kResponse, DLR_LATER_TAKEN, true},
        {"SMPP, the other bind answers later submits", true, kOtherBind, kBind2, kLaterAnswers,
         kExpiry, DLR_LATER_AGAIN, false},
        {"UCP, the other bind reads nothing, then the response", false, kOtherBind, kBind2,
         kNothing, kResponse, DLR_LATER_TAKEN, true},
        {"UCP, the twin's transmitter never answers", false, kOtherBind, kTwin, kNothing, kExpiry,
         DLR_LATER_UNMATCHED, true},
        {"UCP, its own bind reads nothing more", false, kOwnBind, kBind2, kNothing, kExpiry,
         DLR_LATER_UNMATCHED, false},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string id = "way" + std::to_string(n++);
        connectorchild_t *on = row.on == kTwin ? rx : bind2;
        connectorchild_t *owing = row.owes == kOwnBind ? bind2 : bind1;
        Owed o = sent_unanswered(id, owing, "4917");
        // the receipt itself
        connector_readok(on);
        connector_read_request(on);
        const auto read = steady_clock::now();
        // the record's own id when the response files it, else one it never
        // gets (the receipt then comes to nothing once nothing is owed)
        const bool files = row.on == kTwin || row.owes == kOtherBind;
        ASSERT_TRUE(final_to(on, files ? id : "gone" + id, "4917", true, id, row.smpp));
        const milliseconds reading = row.reads == kNothing ? 1500ms : 2500ms;
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            for (int i = 0; !stop.load() && steady_clock::now() - read < reading; i++) {
                std::this_thread::sleep_for(row.reads == kKeepAlives ? 100ms : 50ms);
                if (row.reads == kNothing)
                    continue;
                // as the session's reader notes every operation it reads
                connector_readok(owing);
                if (row.reads == kRequests)
                    connector_read_request(owing);
                else if (row.reads == kLaterAnswers)
                    answer_an_operation(owing);
            }
        });
        steady_clock::time_point at;
        if (row.after_end) {
            EXPECT_EQ(later_answers.wait(id, reading - 300ms), -1) << "answered meanwhile";
            reader.join();
            const auto ended = steady_clock::now();
            if (row.ends == kResponse)
                respond(o, id);
            else
                expire(o);
            EXPECT_EQ(later_answers.wait(id, 30s, &at), row.outcome);
            EXPECT_GE(at, ended);
        } else {
            EXPECT_EQ(later_answers.wait(id, 30s, &at), row.outcome);
            EXPECT_GE(at - read, 900ms);
            EXPECT_LT(at - read, 2000ms) << "waited past its second";
            stop = true;
            reader.join();
            if (row.ends == kResponse)
                respond(o, id);
            else
                expire(o);
        }
        if (row.outcome == DLR_LATER_TAKEN) {
            EXPECT_EQ(finals(id), 1u);
        }
    }
}

// One final waits aside for the response its connector owes while the
// link stays busy: the other bind answers 300 messages written after the
// final was read, each response filing its own record. None of them can be
// what the final waits for: the settling thread does not count what is
// owed for them (at most once more, when the final's second is up and it
// is asked for again). (Each response handled woke the settling thread to
// count what every instance owes, hundreds of times a second.)
TEST_F(DlrReceiptRaceTest, ResponsesToLaterMessagesLeaveAReceiptAsideAlone)
{
    Owed owed = sent_unanswered("busy", bind1);
    ASSERT_TRUE(final_to(bind2, "gone-busy", "4917", true, "busy"));
    // its first pass has looked and counted
    ASSERT_TRUE(zorvtest::eventually([] { return owed_walks.load() >= 2; }))
        << owed_walks.load() << " looks at what is owed";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int before = owed_walks.load();
    connectorthread_t *ct = connectorthread_create(bind2, 0x1);
    for (int i = 0; i < 300; i++) {
        const std::string id = "later" + std::to_string(i);
        Owed o = sent_unanswered(id, bind2);
        connector_handle_response(ct, o.op->trn, 0, 0, ("R" + id).c_str(), 0, nullptr, 0);
        qe_free(o.qe);
        std::this_thread::yield();
    }
    connectorthread_free(ct);
    const int during = owed_walks.load() - before;
    EXPECT_LE(during, 2) << "looks at what is owed while later messages were answered";
    EXPECT_EQ(later_answers.wait("busy", std::chrono::seconds(30)), DLR_LATER_AGAIN);
    expire(owed);
    // the responses were handled: their records filed
    EXPECT_EQ(finals("later0"), 0u);
    for (const char *id : {"later0", "later299"}) {
        dlr_t *d = dlr_extractbyid(id);
        ASSERT_NE(d, nullptr) << id;
        EXPECT_STREQ(d->keyword, ("R" + std::string(id)).c_str());
        dlr_release(d);
    }
}

// What one pass settles is stored in one batch per session, and answered
// once it is stored: five receipts of connector A, whose store takes
// 300 ms a commit, are stored together, and B's receipt, read after them,
// is answered without waiting for five such stores. A's store failing
// asks A's receipts for again (nothing of them was stored), while B's
// batch is its own: B's is answered as taken. (Each report was stored on
// its own, one commit after the other, and B's waited for A's five when
// the pass took A's first.)
TEST_F(DlrReceiptRaceTest, ASessionsReportsAreStoredTogetherBeforeTheyAreAnswered)
{
    using namespace std::chrono;
    connectorchild_t *b = connector_createchild(records_connector("B", CONNECTOR_TYPE_OUTGOING));
    connectorchild_t *gate = connector_createchild(records_connector("G", CONNECTOR_TYPE_OUTGOING));
    connector_t *a = bind1->connector;
    static std::atomic<bool> fails{false};
    static std::atomic<int> commits{0};
    auto commit = [](void *) -> int {
        commits++;
        std::this_thread::sleep_for(300ms);
        return fails.load() ? -1 : 0;
    };
    // the pass that holds the gate's report lets the others gather
    std::mutex m;
    std::condition_variable cv;
    bool in_gate = false, open = false;
    set_report_hook([&](connectorchild_t *cc, dlr_t *d, dlrinfo_t *info) {
        if (d && strncmp(d->id, "gate", 4) == 0) {
            std::unique_lock<std::mutex> g(m);
            in_gate = true;
            cv.notify_all();
            cv.wait(g, [&] { return open; });
        } else if (cc && cc->connector == a) {
            if (readbatch_t *rb = readbatch_current()) {
                if (!readbatch_joined(rb, commit, nullptr))
                    readbatch_join(rb, commit, nullptr);
            } else if (commit(nullptr) != 0 && info->refused) {
                *info->refused = 1;
            }
        }
    });
    const struct Row {
        const char *what;
        bool fail;
        int a_outcome;
    } rows[] = {{"A's store takes 300 ms", false, DLR_LATER_TAKEN},
                {"A's store fails", true, DLR_LATER_UNSTORED}};
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        fails = row.fail;
        commits = 0;
        {
            std::lock_guard<std::mutex> g(m);
            in_gate = open = false;
        }
        const std::string k = std::to_string(n++);
        std::vector<std::string> as;
        for (int i = 0; i < 5; i++) {
            as.push_back("a" + k + "-" + std::to_string(i));
            Owed o = sent_unanswered(as.back(), bind1);
            respond(o, as.back());
        }
        const std::string bid = "b" + k, gid = "gate" + k;
        Owed ob = sent_unanswered(bid, b);
        respond(ob, bid);
        Owed og = sent_unanswered(gid, gate);
        respond(og, gid);
        // every record held, so that each receipt is set aside
        std::vector<dlr_t *> held;
        for (const std::string &id : as)
            held.push_back(dlr_extractbyid(id.c_str()));
        held.push_back(dlr_extractbyid(bid.c_str()));
        dlr_t *gate_record = dlr_extractbyid(gid.c_str());
        ASSERT_TRUE(final_to(gate, gid, "4917", true, gid));
        for (const std::string &id : as)
            ASSERT_TRUE(final_to(bind2, id, "4917", true, id));
        ASSERT_TRUE(final_to(b, bid, "4917", true, bid));
        dlr_release(gate_record);
        {
            std::unique_lock<std::mutex> g(m);
            ASSERT_TRUE(cv.wait_for(g, 30s, [&] { return in_gate; }));
        }
        for (dlr_t *d : held)
            dlr_release(d);
        const auto opened = steady_clock::now();
        {
            std::lock_guard<std::mutex> g(m);
            open = true;
        }
        cv.notify_all();
        steady_clock::time_point at;
        EXPECT_EQ(later_answers.wait(bid, 30s, &at), DLR_LATER_TAKEN);
        EXPECT_LT(at - opened, 1200ms) << "B's receipt waited for A's stores one by one";
        for (const std::string &id : as) {
            EXPECT_EQ(later_answers.wait(id, 30s, &at), row.a_outcome) << id;
            EXPECT_GE(at - opened, 300ms) << id << " answered before its store";
        }
        EXPECT_EQ(commits.load(), 1) << "A's reports in one commit";
        EXPECT_EQ(later_answers.wait(gid, 30s), DLR_LATER_TAKEN);
    }
    set_report_hook(nullptr);
}

// Where the message store writes each report at once (a web service) the
// records' writes do not join the read's batch: the settling thread makes
// those of one session's reports together, in one commit of the records'
// store rather than one each, after the reports and before any of them is
// answered.
TEST_F(DlrReceiptRaceTest, WhereReportsAreWrittenAtOnceASessionsRecordWritesAreOneCommit)
{
    using namespace std::chrono;
    // the records' store: each commit's removals, and the answers given
    // before it
    static std::mutex lock;
    static std::vector<std::vector<std::string>> removals;
    static std::vector<size_t> answered_before;
    dlr_db_ops_t ops{};
    ops.save = [](dlr_t *) { return 0; };
    ops.remove = [](dlr_t *) { return 0; };
    ops.write = [](dlr_db_write_t *w, int n) {
        std::vector<std::string> gone;
        for (int i = 0; i < n; i++) {
            w[i].rc = 0;
            if (!w[i].value)
                gone.push_back(w[i].id);
        }
        if (gone.empty())
            return;
        size_t answered;
        {
            std::lock_guard<std::mutex> g(later_answers.lock);
            answered = later_answers.got.size();
        }
        std::lock_guard<std::mutex> g(lock);
        removals.push_back(gone);
        answered_before.push_back(answered);
    };
    ops.saved_flags = DLR_FLAG_IN_TC;
    dlr_db_setops(&ops);
    zorvtest::neighbours().answer("qe_db_writes_join_reads", 0);
    connectorchild_t *gate = connector_createchild(records_connector("G", CONNECTOR_TYPE_OUTGOING));
    // the pass that holds the gate's report lets the others gather
    std::mutex m;
    std::condition_variable cv;
    bool in_gate = false, open = false;
    set_report_hook([&](connectorchild_t *, dlr_t *d, dlrinfo_t *) {
        if (d && strncmp(d->id, "gate", 4) == 0) {
            std::unique_lock<std::mutex> g(m);
            in_gate = true;
            cv.notify_all();
            cv.wait(g, [&] { return open; });
        }
    });
    std::vector<std::string> ids;
    for (int i = 0; i < 5; i++) {
        ids.push_back("h" + std::to_string(i));
        Owed o = sent_unanswered(ids.back(), bind1);
        respond(o, ids.back());
    }
    Owed og = sent_unanswered("gate", gate);
    respond(og, "gate");
    // every record held, so that each receipt is set aside
    std::vector<dlr_t *> held;
    for (const std::string &id : ids)
        held.push_back(dlr_extractbyid(id.c_str()));
    dlr_t *gate_record = dlr_extractbyid("gate");
    ASSERT_TRUE(final_to(gate, "gate", "4917", true, "gate"));
    for (const std::string &id : ids)
        ASSERT_TRUE(final_to(bind2, id, "4917", true, id));
    {
        std::lock_guard<std::mutex> g(lock);
        removals.clear();
        answered_before.clear();
    }
    dlr_release(gate_record);
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, 30s, [&] { return in_gate; }));
    }
    for (dlr_t *d : held)
        dlr_release(d);
    {
        std::lock_guard<std::mutex> g(m);
        open = true;
    }
    cv.notify_all();
    EXPECT_EQ(later_answers.wait("gate", 30s), DLR_LATER_TAKEN);
    for (const std::string &id : ids)
        EXPECT_EQ(later_answers.wait(id, 30s), DLR_LATER_TAKEN) << id;
    for (const std::string &id : ids)
        EXPECT_EQ(finals(id), 1u) << id;
    set_report_hook(nullptr);
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> bind2s;
    for (size_t i = 0; i < removals.size(); i++) {
        const auto &r = removals[i];
        if (std::find(r.begin(), r.end(), "gate") != r.end())
            continue;
        bind2s.insert(bind2s.end(), r.begin(), r.end());
        EXPECT_EQ(r.size(), ids.size()) << "the session's records removed one by one";
        EXPECT_EQ(answered_before[i], 1u) << "answered before its record's removal";
    }
    std::sort(bind2s.begin(), bind2s.end());
    EXPECT_EQ(bind2s, ids);
}

// Two centres that number their ids alike: a receipt takes the message its
// own connector sent before another connector's of the same remote id,
// whichever was sent first, in either order of the receipts; while its own
// connector still owes the response that may file its message, it waits
// for it rather than take the other's. A receive-only connector's receipts
// still report on its transmit-only twin's messages (it sent none of its
// own), and a report taken from another connector for a plainly other
// destination is said at WARNING.
TEST(DlrTwoCentres, AReceiptTakesItsOwnCentresMessageFirst)
{
    connector_t *world = records_and_connector("DLRSSIZE=100000\n", "WORLD", CONNECTOR_TYPE_OUTGOING);
    ASSERT_NE(world, nullptr);
    auto make = [](const char *name) {
        return connector_createchild(records_connector(name, CONNECTOR_TYPE_OUTGOING));
    };
    connectorchild_t *w = connector_createchild(world), *uk = make("UK"), *tx = make("TX"),
                     *rx = make("RX");
    made_in_order.clear();
    unmatched = 0;
    auto sent = [](connectorchild_t *cc, const std::string &id, const std::string &dest,
                   const std::string &remote) {
        QE *qe = qe_create();
        snprintf(qe->id_s, sizeof qe->id_s, "%s", id.c_str());
        qe_option_add(qe, QAP_OPTION_DESTADDR, dest.c_str());
        dlr_add(cc, qe, DLR_VALUE_FINAL);
        dlr_setsubmitted_or_fake(cc, qe, "4711", dest.c_str());
        if (!remote.empty())
            dlr_update(cc, qe, remote.c_str());
        return qe;
    };
    // the record the receipt's report was made for
    auto reported = [](connectorchild_t *cc, const std::string &remote, const std::string &dest) {
        dlrinfo_t *info = dlrinfo_create();
        info->status = QAP_STATUS_DELIVERED;
        vbuf_append(&info->keyword, remote.c_str());
        dlr_extract_and_send(cc, "4711", dest.c_str(), info, nullptr);
        std::lock_guard<std::mutex> g(reports_lock);
        return made_in_order.empty() ? std::string() : made_in_order.back().first;
    };
    struct Row {
        const char *what;
        bool uk_first; // uk's receipt comes first
    } rows[] = {{"the later centre's receipt first", true},
                {"the earlier centre's receipt first", false}};
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string remote = "900" + std::to_string(n), a = "w" + std::to_string(n),
                          b = "u" + std::to_string(n);
        n++;
        qe_free(sent(w, a, "4917111", remote));
        qe_free(sent(uk, b, "4917222", remote));
        if (row.uk_first) {
            EXPECT_EQ(reported(uk, remote, "4917222"), b);
            EXPECT_EQ(reported(w, remote, "4917111"), a);
        } else {
            EXPECT_EQ(reported(w, remote, "4917111"), a);
            EXPECT_EQ(reported(uk, remote, "4917222"), b);
        }
    }
    // uk's own message is still being answered when its receipt comes
    // (on the reader: the search finds only world's, and uk's response
    // files its own meanwhile)
    qe_free(sent(w, "w-owed", "4917111", "9100"));
    QE *mine = sent(uk, "u-owed", "4917222", "");
    opsent_t *op = opsent_create();
    op->trn = 1;
    op->qepdu = qepdu_create();
    op->qepdu->qe = mine;
    op->qepdu->dlr = 1;
    op->qepdu->seqno = 1;
    connectorchild_t *uk2 = connector_createchild(uk->connector);
    mutex_lock(uk2->opssent_lock);
    opsent_table_append(uk2->opssent, op);
    mutex_unlock(uk2->opssent_lock);
    on_owed_look = [&] {
        dlr_update(uk2, mine, "9100");
        mutex_lock(uk2->opssent_lock);
        opsent_free(opsent_table_extract_trn(uk2->opssent, 1, nullptr));
        mutex_unlock(uk2->opssent_lock);
    };
    EXPECT_EQ(reported(uk, "9100", "4917222"), "u-owed");
    EXPECT_EQ(reported(w, "9100", "4917111"), "w-owed");
    qe_free(mine);
    // the twins: the receive-only one reports on what the other sent
    qe_free(sent(tx, "t1", "4917333", "7001"));
    EXPECT_EQ(reported(rx, "7001", "4917333"), "t1");
    // world's receipt for an id only uk gave, to another destination
    qe_free(sent(uk, "u-lone", "4917444", "9200"));
    zorvtest::LogCapture cap(XLOG_WARNING);
    cap.begin();
    EXPECT_EQ(reported(w, "9200", "4917555"), "u-lone");
    std::string lines = cap.end();
    EXPECT_NE(lines.find("took message `u-lone' to `4917444', sent over `UK'"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("DLRMINMATCHLENGTH"), std::string::npos) << lines;
    EXPECT_EQ(unmatched.load(), 0);
    dlr_shutdown();
    zorvtest::release_connectors();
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
