// The connector queues: order, enqueue and its results, the message-store
// service mode, selection of the next entry (hold, binding, remote address,
// one/all requests, send permission, merge of parts, preferred routes, mail
// domains) and the operations on queued entries.
// zorv-wrap: qe_db_getid zorvcond_wait connector_log_qe qe_db_next periodic_entry qe_db_save
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accesstype.h"
#include "avl-pellan.h"
#include "charset.h"
#include "connector.h"
#include "connectorqueue.h"
#include "connectorutil.h"
#include "dns.h"
#include "list.h"
#include "ll.h"
#include "logcapture.h"
#include "memory.h"
#include "neighbours.h"
#include "orphans.h"
#include "proxytype.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "tree.h"
#include "udh.h"
#include "vbuf.h"
#include "testutil.h"

using zorvtest::neighbours;

// ---- seams -------------------------------------------------------------------------------

namespace {
// Starts at 1000 and is not set back between tests, so generated ids stay clear of the small ids
// the tests give by hand and differ from test to test. Tests compare with the id handed back, not
// with a fixed number.
int64_t g_nextid = 1000;
// A wait is recorded here instead of being slept, so a test can check the computed timeout to the
// millisecond. Emptied in SetUp.
std::vector<int> g_waits;            // milliseconds of every condition wait
std::vector<std::string> g_events;   // "event status flags id" of every event record
// The entries belong to the test until __wrap_qe_db_next hands them out. TearDown frees those
// still here.
std::vector<QE *> g_service;         // what the message-store service hands out, in order
} // namespace

extern "C" {
int __real_qe_db_getid(QE *qe);
// The call underneath runs first, so it is recorded and a failure set by a test comes through. An
// id is given only on result 0 and only to an entry that has none: entries from entry() keep
// theirs, and after a non-zero result the entry stays without an id.
int __wrap_qe_db_getid(QE *qe)
{
    int rc = __real_qe_db_getid(qe);
    if (rc == 0 && qe && !qe->id_s[0]) {
        qe->id_private = g_nextid++;
        snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)qe->id_private);
    }
    return rc;
}
// Returns at once with a fixed non-zero result, so a fetch with QE_MATCH_WAIT comes back to the
// test without any real time passing.
int __wrap_zorvcond_wait(zorvcond_t *, int msecs)
{
    g_waits.push_back(msecs);
    return 110;
}
void __wrap_connector_log_qe(connectorchild_t *, connector_event_t event, QE *qe,
                             logdata_t *record)
{
    // The record is freed below, so the fields a test may want are turned into text first. An
    // entry routed with id 1000 gives "5 8 0 1000".
    g_events.push_back(std::to_string((int)event) + " " + std::to_string(record->errcode) + " " +
                       std::to_string(record->flags) + " " + qe_id_s(qe));
    logdata_free(record);
}
void __wrap_periodic_entry(connectorchild_t *cc, int level, const vbuf_t *text)
{
    // The message text goes into the recorded arguments so that a test can search it. A null text
    // is recorded as empty, followed by the level.
    zorvtest::neighbours().call("periodic_entry", std::string(text ? vbuf_notnull(text) : "") +
                                                      (cc ? "" : "") + std::to_string(level));
}
// Values of the entry at its last save. They are copied because the entry may be released right
// after the write, when its pointer can no longer be read. SetUp does not reset them, so they mean
// something only after a save in the same test.
int g_saved_tries = -1;
time_t g_saved_hold = 0;
int __real_qe_db_save(connector_t *c, QE *qe, vbuf_t *buf);
int __wrap_qe_db_save(connector_t *c, QE *qe, vbuf_t *buf)
{
    g_saved_tries = qe ? qe->tries : -1;
    g_saved_hold = qe ? qe->holduntil.tv_sec : 0;
    return __real_qe_db_save(c, qe, buf);
}
QE *__real_qe_db_next(struct qe_match_t *m);
QE *__wrap_qe_db_next(struct qe_match_t *m)
{
    // Called for the record only; its result is dropped and the answer comes from g_service.
    __real_qe_db_next(m);
    if (g_service.empty())
        return nullptr;
    QE *qe = g_service.front();
    // Taken off the list before it is returned, so that TearDown does not free an entry the caller
    // now owns.
    g_service.erase(g_service.begin());
    return qe;
}
}

namespace {

std::string option(const QE *qe, int key)
{
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, (size_t)len) : "<none>";
}

// Makes an entry with a known id, set both as number and as text. Since id_s is filled, the
// wrapped qe_db_getid leaves it alone. The caller owns the entry until it queues it.
QE *entry(int64_t id, int qpriority = -1)
{
    QE *qe = qe_create_at(100);
    qe->id_private = id;
    snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)id);
    // A negative priority adds no option at all, which is how the tests get an entry with unset
    // priority.
    if (qpriority >= 0)
        qe_option_addint(qe, QAP_OPTION_QPRIORITY, qpriority);
    return qe;
}

// The second argument is in microseconds: at(104, 200000) is 104.2 seconds.
struct timeval at(time_t s, suseconds_t us = 0)
{
    struct timeval tv{};
    tv.tv_sec = s;
    tv.tv_usec = us;
    return tv;
}

class ConnectorQueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }
    void SetUp() override
    {
        // Answers and call counts live in one shared object, so they are cleared before each test;
        // otherwise a failure set by one test would reach the next.
        neighbours().reset();
        connector_init();
        g_waits.clear();
        g_events.clear();
        g_service.clear();
        // With -1 an entry without a route is refused instead of kept as an orphan. Tests that
        // want orphans raise it.
        orphans_maxsize = -1;
        connectorqueue_set_persistfiles(1);
    }
    void TearDown() override
    {
        // What the service never handed out still belongs to the test. The list is emptied
        // afterwards so that it holds no pointers to freed entries.
        for (QE *qe : g_service)
            qe_free(qe);
        g_service.clear();
        connectorqueue_set_hooks(nullptr);
        zorvtest::release_connectors();
    }
    // Creates and registers a connector with a published configuration. The copy target has to be
    // set between begin and publish, as that is the span in which the draft d is filled in.
    connector_t *make(const char *name, int type = CONNECTOR_TYPE_OUTGOING,
                      protocol_t protocol = PROTOCOL_YXE, const char *copy_to = nullptr)
    {
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = protocol;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        if (copy_to)
            d->copy_to = xstrdup(copy_to);
        connector_conf_publish(c);
        // The tests that capture log lines look for debug output, so both levels are raised for
        // all connectors made here.
        connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
        return c;
    }
    // Instances are numbered from 0 in order of creation, which the tests use when they bind an
    // entry or expect "(IN,0)" in a text. Without a user the instance keeps no name.
    connectorchild_t *child(connector_t *c, const char *user = nullptr)
    {
        connectorchild_t *cc = connector_createchild(c);
        if (user) {
            // The name is shared with other threads through userlock, so it is written under the
            // lock here too.
            mutex_lock(cc->userlock);
            cc->username = xstrdup(user);
            mutex_unlock(cc->userlock);
        }
        return cc;
    }
    // ids left in the queue, in queue order
    static std::vector<int64_t> ids(list_t *list)
    {
        // Walks the list without taking anything off, so it can be called between steps. The
        // callback is a plain function pointer and cannot capture, which is why the vector travels
        // through the argument.
        std::vector<int64_t> out;
        list_foreach(
            list, [](void *qe, void *arg) {
                ((std::vector<int64_t> *)arg)->push_back(((QE *)qe)->id_private);
            },
            &out);
        return out;
    }
    // entries taken by the instance until none is left
    static std::vector<int64_t> drain(connectorchild_t *cc, struct timeval now, int flags = 0)
    {
        // All fetches use the same fixed time, so entries held beyond it stay queued. Each entry
        // taken is freed here: a test must not use its pointer to an entry after draining it.
        // Without QE_MATCH_WAIT in flags the last, empty fetch does not wait.
        std::vector<int64_t> out;
        while (QE *qe = connector_getqeorwait(cc, flags, nullptr, &now, nullptr, nullptr)) {
            out.push_back(qe->id_private);
            qe_free(qe);
        }
        return out;
    }
};

// ---- queue order -------------------------------------------------------------------------

TEST_F(ConnectorQueueTest, QueueOrderPriorityHoldRetryOffsetThenId)
{
    // The cases go from the strongest sort key to the weakest, with the stronger keys equal in
    // each. In the hold case the times are 50.0, 40.000005 and 40.000001, so the order is 3, 2, 1
    // and microseconds count.
    connector_t *c = make("OUT");
    connectorchild_t *cc = child(c);
    struct Case {
        const char *what;
        std::vector<QE *> in;
        std::vector<int64_t> out;
    };
    auto held = [](int64_t id, time_t s, suseconds_t us) {
        QE *qe = entry(id);
        qe->holduntil = at(s, us);
        return qe;
    };
    auto retried = [](int64_t id, int64_t offset) {
        QE *qe = entry(id);
        qe->retry_offset = offset;
        return qe;
    };
    // The entries of all cases are created here at once. Each passes to the queue when its case
    // runs.
    std::vector<Case> cases = {
        {"priorities 1, 3, 2", {entry(1, 1), entry(2, 3), entry(3, 2)}, {1, 3, 2}},
        {"unset priority is 3", {entry(1), entry(2, 2), entry(3, 4)}, {2, 1, 3}},
        {"hold time decides among equal priority",
         {held(1, 50, 0), held(2, 40, 5), held(3, 40, 1)},
         {3, 2, 1}},
        {"retry offset after hold time", {retried(1, 7), retried(2, 3), retried(3, 0)}, {3, 2, 1}},
        {"id last", {entry(9), entry(4), entry(6)}, {4, 6, 9}},
    };
    for (const Case &k : cases) {
        for (QE *qe : k.in)
            ASSERT_EQ(connector_add_to_user(c, qe, 0), 0) << k.what;
        EXPECT_EQ(ids(c->queue), k.out) << k.what;
        // Time 1000 is later than every hold time above, so the holds affect the order only. The
        // drain also empties the queue for the next case.
        EXPECT_EQ(drain(cc, at(1000)), k.out) << k.what;
    }
}

// ---- enqueue -----------------------------------------------------------------------------

TEST_F(ConnectorQueueTest, EntriesGoToTheirUsersQueue)
{
    // An incoming connector has a queue per user besides the general one, whose key is a single
    // space. An outgoing connector puts the entry in the general queue even when it names a user.
    connector_t *in = make("IN", CONNECTOR_TYPE_INCOMING);
    connector_t *out = make("OUT");
    // Created first, so alice is instance 0, the number the third case binds its entry to.
    connectorchild_t *alice = child(in, "alice");
    connectorchild_t *bob = child(in, "bob");
    struct Case {
        connector_t *c;
        const char *xuser;
        int instance;
        const char *queue; // key of the queue it lands in
    } cases[] = {
        {in, "alice", -1, "alice"},
        {in, "", -1, " "},
        {in, "alice", 0, " "}, // bound to alice's instance: the general queue
        {out, "alice", -1, " "},
    };
    int64_t id = 1;
    // The ids follow the order of the cases, 1 to 4; the checks after the loop rely on that.
    for (const Case &k : cases) {
        QE *qe = entry(id++);
        vbuf_append(&qe->xusername, k.xuser);
        qe->instance = k.instance;
        ASSERT_EQ(connector_addqe(k.c, qe), 0);
        list_t *queue = connector_getqueue_for(k.c, nullptr, 0, k.queue, nullptr);
        ASSERT_NE(queue, nullptr) << k.xuser;
        EXPECT_EQ(list_find(queue, qe), qe) << k.xuser << " on " << k.c->name;
    }
    // a user's instance sees its own queue, then the general one; another
    // user with no queue of its own sees the general queue only
    EXPECT_EQ(connectorchild_queuesize(alice), 3);
    // The count ignores bindings: bob's 2 are entries 2 and 3, although 3 is bound to alice's
    // instance and the drain below gives him only 2.
    EXPECT_EQ(connectorchild_queuesize(bob), 2);
    // Entries 1, 2 and 3 over all queues of IN. Entry 4 went to OUT.
    EXPECT_EQ(connector_queuesize(in, 0, 0), 3);
    // bob must drain before alice. Entry 2 is unbound and in the general queue, so alice would
    // take it as well.
    EXPECT_EQ(drain(bob, at(1000)), (std::vector<int64_t>{2}));
    EXPECT_EQ(drain(alice, at(1000)), (std::vector<int64_t>{1, 3}));
}

// Compares the result with the exact sequence of calls made, which shows how far an entry got
// before it was refused: with no id nothing is logged as routed, and with a failed store write the
// report record added before it is taken back.
TEST_F(ConnectorQueueTest, RoutedEntryResults)
{
    connector_t *in = make("IN", CONNECTOR_TYPE_INCOMING);
    connector_t *out = make("OUT");
    connectorchild_t *cc = child(in, "alice");
    struct Case {
        const char *what;
        connector_t *target;
        int orphans;      // orphans_maxsize
        int getid_fails;  // qe_db_getid answers non-zero
        int save_fails;   // qe_db_save answers non-zero
        int rc;
        const char *calls; // the neighbours called, in order
        int queued;
    } cases[] = {
        {"queued", out, -1, 0, 0, 0, "qe_db_getid routelog_add dlr_add qe_db_save", 1},
        {"no route, orphans off", nullptr, -1, 0, 0, 20, "periodic_entry", 0},
        {"no route, kept as orphan", nullptr, 100, 0, 0, 0, "qe_db_getid routelog_add orphan_add",
         0},
        {"no id", out, -1, 1, 0, 7, "qe_db_getid", 0},
        // the refused message's report record goes: nobody has its id
        {"store write fails", out, -1, 0, 1, 1,
         "qe_db_getid routelog_add dlr_add qe_db_save dlr_forget_unaccepted", 0},
    };
    for (const Case &k : cases) {
        // Forgets the calls and answers of the previous case, so that a failure set there does not
        // carry over and the sequence starts empty.
        neighbours().reset();
        g_events.clear();
        orphans_maxsize = k.orphans;
        if (k.getid_fails)
            neighbours().answer("qe_db_getid", 1);
        if (k.save_fails)
            neighbours().answer("qe_db_save", 1);
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, "123");
        // Set in every case, yet dlr_add is expected only where there is a target: an orphan gets
        // no report record at this point.
        qe->wants_dlr = 1;
        qeid_t id{};
        // The entry is given away here whatever the result, so the test reads the id from its own
        // copy and does not touch qe again.
        EXPECT_EQ(connector_addqe_and_log(cc, k.target, qe, 0, &id), k.rc) << k.what;
        // Only the calls named here are kept, joined by spaces. Other calls do not disturb the
        // comparison, while a changed order among these does.
        std::string calls;
        for (const auto &call : neighbours().calls())
            if (call.func == "qe_db_getid" || call.func == "routelog_add" ||
                call.func == "dlr_add" || call.func == "qe_db_save" ||
                call.func == "orphan_add" || call.func == "periodic_entry" ||
                call.func == "dlr_forget_unaccepted")
                calls += (calls.empty() ? "" : " ") + call.func;
        EXPECT_EQ(calls, k.calls) << k.what;
        EXPECT_EQ(list_size(out->queue), k.queued) << k.what;
        // An accepted entry leaves one event and one route record that agree on the status: 8 when
        // it has a target, 9 when it was kept as an orphan, which also sets flags to 2.
        if (k.rc == 0) {
            ASSERT_EQ(g_events.size(), 1u) << k.what;
            std::string status = k.target ? "8" : "9";
            std::string flags = k.target ? "0" : "2";
            EXPECT_EQ(g_events[0], "5 " + status + " " + flags + " " + id.s) << k.what;
            auto rl = neighbours().calls("routelog_add");
            ASSERT_EQ(rl.size(), 1u);
            EXPECT_NE(rl[0].args.find(", " + status + ", "), std::string::npos) << rl[0].args;
        }
        if (k.rc == 20) {
            auto pe = neighbours().calls("periodic_entry");
            ASSERT_EQ(pe.size(), 1u);
            EXPECT_NE(pe[0].args.find("message received on connector `(IN,0)' by user `alice' "
                                      "with source '123' has no valid route and is therefore "
                                      "rejected"),
                      std::string::npos)
                << pe[0].args;
        }
        // Empties the queue so that the next case counts from zero.
        while (QE *left = (QE *)list_extractfirst(out->queue))
            qe_free(left);
    }
}

// A relayed session hands its messages to a partner session on the other connector. Three states
// in which the partner cannot take them give 11; connected with no closing flag gives 0.
TEST_F(ConnectorQueueTest, RelayedSessionWithPartnerGoneIsRefused)
{
    connector_t *in = make("IN", CONNECTOR_TYPE_INCOMING);
    connector_t *out = make("OUT");
    connectorchild_t *cc = child(in, "alice");
    connectorchild_t *partner = child(out);
    proxyinfo_t info{};
    info.flaglock = mutex_create2("test");
    info.lock = mutex_create2("test");
    // Holds the connector without owning it, so that pbuf_free below does not free OUT, which the
    // fixture releases.
    info.entries = pbuf_create(1, 1, PBUF_NOFREE);
    pbuf_append(info.entries, out);
    // The instance's own structure is put aside while the one on the stack is in use, and put back
    // before the test ends.
    proxyinfo_t *own = cc->proxyinfo;
    cc->proxyinfo = &info;
    struct Case {
        int state, flags, rc;
    } cases[] = {
        {PROXY_FREE, 0, 11},
        {PROXY_CONNECTED, PROXYINFO_LOGGED_OUT, 11},
        {PROXY_CONNECTED, PROXYINFO_DISCONNECTING, 11},
        {PROXY_CONNECTED, 0, 0},
    };
    proxyinfo_t pinfo{};
    pinfo.flaglock = mutex_create2("test");
    proxyinfo_t *partner_own = partner->proxyinfo;
    partner->proxyinfo = &pinfo;
    for (const Case &k : cases) {
        neighbours().reset();
        partner->proxy_state = k.state;
        pinfo.flags = k.flags;
        QE *qe = qe_create();
        // Binds the entry to the partner's instance, whose state and flags the cases vary.
        qe->instance = partner->instance;
        qe->wants_dlr = 1;
        EXPECT_EQ(connector_addqe_and_log(cc, out, qe, 0, nullptr), k.rc) << k.state;
        if (k.rc == 0) {
            // The last argument of the call is cut out after the final ", ". The expected 33 is
            // wants_dlr 1 plus 0x20, that is 1 + 32.
            auto dlr = neighbours().calls("dlr_add");
            ASSERT_EQ(dlr.size(), 1u);
            // the report request of a relayed entry carries 0x20
            EXPECT_EQ(dlr[0].args.substr(dlr[0].args.rfind(", ") + 2), "33");
        }
    }
    // Both pointers go back before the structures on the stack and their locks are gone, as
    // TearDown releases the instances afterwards.
    cc->proxyinfo = own;
    partner->proxyinfo = partner_own;
    pbuf_free(info.entries);
    mutex_destroy(info.flaglock);
    mutex_destroy(info.lock);
    mutex_destroy(pinfo.flaglock);
}

TEST_F(ConnectorQueueTest, CopyToQueuesACopyWithItsOwnId)
{
    make("COPY");
    connector_t *in = make("IN", CONNECTOR_TYPE_INCOMING, PROTOCOL_YXE, "COPY");
    connector_t *out = make("OUT");
    connectorchild_t *cc = child(in, "alice");
    QE *qe = qe_create();
    // The copy must not carry this option itself: its value 3 moves to ORIGINAL_DLR, and the id of
    // the entry it was made from goes to ORIGINAL_ID.
    qe_option_addint(qe, QAP_OPTION_DLR, 3);
    qe_option_add(qe, QAP_OPTION_MESSAGE, "hello");
    qeid_t id{};
    ASSERT_EQ(connector_addqe_and_log(cc, out, qe, 0, &id), 0);
    connector_t *copyc = connector_getbyname("COPY");
    ASSERT_EQ(list_size(copyc->queue), 1);
    // Taken off the queue, so it is the test's to free. This also leaves the copy queue empty,
    // which the check after the move counts on.
    QE *copy = (QE *)list_extractfirst(copyc->queue);
    EXPECT_STRNE(copy->id_s, id.s);
    EXPECT_EQ(option(copy, QAP_OPTION_ORIGINAL_ID), id.s);
    EXPECT_EQ(option(copy, QAP_OPTION_ORIGINAL_DLR), "3");
    EXPECT_EQ(option(copy, QAP_OPTION_DLR), "<none>");
    EXPECT_EQ(option(copy, QAP_OPTION_MESSAGE), "hello");
    qe_free(copy);
    // a move makes no copy
    QE *moved = qe_create();
    ASSERT_EQ(connector_addqe_and_log(cc, out, moved, ADDQE_FLAG_MOVE, nullptr), 0);
    EXPECT_EQ(list_size(copyc->queue), 0);
}

TEST_F(ConnectorQueueTest, ServiceModeKeepsOnlyBoundEntries)
{
    connector_t *c = make("OUT");
    child(c);
    // Answer 0 puts the connector in the mode where unbound entries go to the service instead of
    // the queue in memory.
    neighbours().answer("qe_db_queue_internally", 0);
    QE *unbound = entry(1);
    QE *bound = entry(2);
    bound->instance = 0;
    // The entry is written to the service and released from memory, so unbound must not be used
    // after this call.
    EXPECT_EQ(connector_add_to_user(c, unbound, 1), 0);
    EXPECT_EQ(neighbours().count("qe_db_release"), 1);
    EXPECT_EQ(connector_add_to_user(c, bound, 0), 0);
    // The bound entry stays in memory because only instance 0 here can send it, and it is marked
    // as internal.
    EXPECT_EQ(ids(c->queue), (std::vector<int64_t>{2}));
    EXPECT_TRUE(bound->flags & QE_FLAG_INTERNAL);
    // a failed write to the service is reported
    neighbours().answer("qe_db_save", 3);
    EXPECT_NE(connector_add_to_user(c, entry(3), 0), 0);
    // The first release was for entry 1, the second is for entry 3, so an entry whose write failed
    // is released too. The write is attempted although the last argument is 0.
    EXPECT_EQ(neighbours().count("qe_db_release"), 2);
}

// The sum is the local queue plus the service's count: 1 + 5 = 6. The count asked for at 100 is
// still used at 101 and asked for again at 102, when more than one second has passed.
TEST_F(ConnectorQueueTest, ServiceIsCountedAtMostOnceASecond)
{
    connector_t *c = make("OUT");
    neighbours().answer("qe_db_queuesize", 5);
    connector_add_to_user(c, entry(1), 0);
    struct Step {
        time_t now;
        int asked; // service counts so far
    } steps[] = {{100, 1}, {100, 1}, {101, 1}, {102, 2}, {102, 2}};
    for (const Step &s : steps) {
        EXPECT_EQ(connector_queuesize(c, s.now, 1), 6) << s.now;
        EXPECT_EQ(neighbours().count("qe_db_queuesize"), s.asked) << s.now;
    }
    // With 0 as last argument the service is left out, and just the one local entry counts.
    EXPECT_EQ(connector_queuesize(c, 200, 0), 1);
}

// The total over all connectors counts every user's queue and the
// service's count of each live connector, and leaves closing connectors out.
TEST_F(ConnectorQueueTest, TotalQueueSizeOverLiveConnectors)
{
    connector_t *in = make("IN", CONNECTOR_TYPE_INCOMING);
    connector_t *out = make("OUT");
    connector_t *closing = make("CLOSING");
    // Two entries for alice, one for bob and one in the general queue, so the total has to visit
    // three queues on IN.
    for (const char *user : {"alice", "alice", "bob", ""}) {
        QE *qe = entry(g_nextid++);
        vbuf_append(&qe->xusername, user);
        connector_add_to_user(in, qe, 0);
    }
    connector_add_to_user(out, entry(g_nextid++), 0);
    connector_add_to_user(closing, entry(g_nextid++), 0);
    connector_setflags(closing, 1, CONN_F2_CLOSING);
    // Four entries on IN and one on OUT; the one on CLOSING is not counted.
    EXPECT_EQ(connectors_totalqueuesize(100), 5);
    // two entries at the service for each connector asked
    neighbours().answer("qe_db_queuesize", 2);
    // The five entries plus 2 from the service for each of two connectors. The times 100, 200 and
    // 300 lie far enough apart that no earlier service count is reused.
    EXPECT_EQ(connectors_totalqueuesize(200), 9);
    EXPECT_EQ(neighbours().count("qe_db_queuesize"), 4); // IN and OUT, twice each
    connector_clearflags(closing, 1, CONN_F2_CLOSING);
    // CLOSING counts again: six local entries and 3 times 2 from the service.
    EXPECT_EQ(connectors_totalqueuesize(300), 12);
}

TEST_F(ConnectorQueueTest, FailedStoreWriteFreesTheEntry)
{
    connector_t *c = make("OUT");
    neighbours().answer("qe_db_save", 1);
    // The entry is given away even when the call fails, so no pointer to it is kept here.
    EXPECT_EQ(connector_add_to_user(c, entry(1), 1), -1);
    EXPECT_EQ(list_size(c->queue), 0);
    // without saving nothing is written
    EXPECT_EQ(connector_add_to_user(c, entry(2), 0), 0);
    EXPECT_EQ(list_size(c->queue), 1);
}

// ---- selection ---------------------------------------------------------------------------

TEST_F(ConnectorQueueTest, HeldEntryWaitsUntilItsHoldTime)
{
    connector_t *c = make("OUT");
    connectorchild_t *cc = child(c);
    QE *qe = entry(1);
    qe->holduntil = at(105, 0);
    connector_add_to_user(c, qe, 0);
    // The hold time is 105. At 104.2 there are 800 ms left and 801 are expected; at 104.9995 half
    // a millisecond is left and 1 is expected. The extra millisecond keeps the wait from ending
    // just before the entry is due. At 105 exactly the entry is due.
    struct Step {
        struct timeval now;
        int wait; // the milliseconds waited
        bool taken;
    } steps[] = {
        {at(100), 1000, false},
        {at(104, 200000), 801, false},
        {at(104, 999500), 1, false},
        {at(105), 0, true},
    };
    for (const Step &s : steps) {
        g_waits.clear();
        // The time by which the caller wants to wake anyway, one second ahead. At 100 it comes
        // before the hold time and gives the wait of 1000 ms.
        struct timeval next = at(s.now.tv_sec + 1, s.now.tv_usec);
        QE *got = connector_getqeorwait(cc, QE_MATCH_WAIT, nullptr, &s.now, nullptr, &next);
        EXPECT_EQ(got != nullptr, s.taken) << s.now.tv_sec << "." << s.now.tv_usec;
        if (got) {
            EXPECT_TRUE(g_waits.empty());
            qe_free(got);
            continue;
        }
        // On return next is the earlier of the caller's time and the hold time: 101 in the first
        // step, second 105 in the two after it.
        EXPECT_EQ(next.tv_sec, s.now.tv_sec + 1 < 105 ? s.now.tv_sec + 1 : 105);
        // The wait is made once per call. After it the fetch returns without an entry instead of
        // trying again.
        ASSERT_EQ(g_waits.size(), 1u);
        EXPECT_EQ(g_waits[0], s.wait) << s.now.tv_sec << "." << s.now.tv_usec;
    }
    // flag 0x2 ignores the hold time
    qe = entry(2);
    qe->holduntil = at(500);
    connector_add_to_user(c, qe, 0);
    EXPECT_EQ(drain(cc, at(100), QE_MATCH_IGNORE_HOLD), (std::vector<int64_t>{2}));
}

// Held entries of one priority (receipts waiting out their delay) do not
// hide due entries of later priorities, and the earliest hold of them all
// still sets the next fetch's time.
TEST_F(ConnectorQueueTest, HeldEntriesDoNotHideLaterPriorities)
{
    connector_t *c = make("OUT");
    connectorchild_t *cc = child(c);
    auto held = [](int64_t id, int prio, time_t s) {
        QE *qe = entry(id, prio);
        qe->holduntil = at(s);
        return qe;
    };
    // Since 17 and 50 share no factor, the 50 hold times 200 to 249 each occur once, and in an
    // order unlike that of the ids: i = 1 is held until 217, i = 3 until 201.
    for (int i = 0; i < 50; i++)
        connector_add_to_user(c, held(1 + i, 1, 200 + (i * 17) % 50), 0);
    connector_add_to_user(c, entry(101, 2), 0);
    connector_add_to_user(c, held(102, 3, 150), 0);
    connector_add_to_user(c, entry(103, 4), 0);
    QE *other = entry(104, 4); // bound to another instance: refused, not skipped
    other->instance = cc->instance + 1;
    connector_add_to_user(c, other, 0);
    connector_add_to_user(c, entry(105, 4), 0);
    // At 100 entries 101, 103 and 105 are due, and the earliest hold left is 150, that of entry
    // 102. At 150 that entry leaves and the earliest hold is 200, the start of priority 1.
    struct Step {
        time_t now;
        std::vector<int64_t> taken;
        time_t next; // of the fetch that found nothing
    } steps[] = {
        {100, {101, 103, 105}, 150},
        {150, {102}, 200},
    };
    for (const Step &s : steps) {
        std::vector<int64_t> got;
        // next starts later than any hold time, so the value that comes back is one found in the
        // queue. It is passed to every fetch, and the check reads it after the last, empty one.
        struct timeval now = at(s.now), next = at(1000);
        while (QE *qe = connector_getqeorwait(cc, 0, nullptr, &now, nullptr, &next)) {
            got.push_back(qe->id_private);
            qe_free(qe);
        }
        EXPECT_EQ(got, s.taken) << "at " << s.now;
        EXPECT_EQ(next.tv_sec, s.next) << "at " << s.now;
    }
    // the held priority comes out in hold order once due
    std::vector<int64_t> want;
    // Works out the ids by hold time: for each offset k it looks for the i that was held until 200
    // + k. Offset 0 gives id 1, offset 1 gives id 4.
    for (int k = 0; k < 50; k++)
        for (int i = 0; i < 50; i++)
            if ((i * 17) % 50 == k)
                want.push_back(1 + i);
    EXPECT_EQ(drain(cc, at(1000)), want);
    // Nobody here has the instance number entry 104 is bound to, so it is still queued after
    // everything else left.
    EXPECT_EQ(ids(c->queue), (std::vector<int64_t>{104}));
}

TEST_F(ConnectorQueueTest, BindingRemoteAddressAndDeliveryTime)
{
    // Instance one drains first with QE_MATCH_DELTIME, so entry 3 with its delivery time of 2000
    // stays at time 1000. Instance two then drains without the flag and gets it.
    connector_t *c = make("OUT");
    connectorchild_t *one = child(c);
    connectorchild_t *two = child(c);
    two->remoteip = xstrdup("10.0.0.2");
    QE *bound = entry(1);
    bound->instance = two->instance;
    QE *mine = entry(2);
    // Instance two has this address but was not added with cc_add_session, so the address reserves
    // nothing and instance one may take the entry.
    qe_option_add(mine, QAP_OPTION_REMOTEIP_OUT, "10.0.0.2");
    QE *deferred = entry(3);
    deferred->deltime = 2000;
    for (QE *qe : {bound, mine, deferred})
        connector_add_to_user(c, qe, 0);
    // instance 1 takes neither the entry bound to 2; a delivery time is
    // honoured only when asked for
    EXPECT_EQ(drain(one, at(1000), QE_MATCH_DELTIME), (std::vector<int64_t>{2}));
    EXPECT_EQ(drain(two, at(1000)), (std::vector<int64_t>{1, 3}));
    // only the bound ones with 0x40
    QE *free1 = entry(4);
    QE *bound2 = entry(5);
    bound2->instance = two->instance;
    connector_add_to_user(c, free1, 0);
    connector_add_to_user(c, bound2, 0);
    // Entry 4 has the lower id and would come first; the flag makes instance two pass it by and
    // leave it for one.
    EXPECT_EQ(drain(two, at(1000), QE_MATCH_BOUND_ONLY), (std::vector<int64_t>{5}));
    EXPECT_EQ(drain(one, at(1000)), (std::vector<int64_t>{4}));
}

// REMOTEIP_OUT among the sessions of one user: an entry for this session's
// address is taken, one for the address of another open session of the user
// is left for it, one for an address without a session (or a session that
// has closed) goes to anyone.
TEST_F(ConnectorQueueTest, RemoteAddressOfAnotherSessionWaitsForIt)
{
    connector_t *c = make("OUT");
    // One user record shared by both instances is what makes them sessions of the same user. It
    // lives on the stack, so the instances must let go of it before the test returns.
    accessuser_t au{};
    au.user = const_cast<char *>("alice");
    connectorchild_t *one = child(c);
    connectorchild_t *two = child(c);
    struct Session {
        connectorchild_t *cc;
        const char *ip;
    } sessions[] = {{one, "10.0.0.1"}, {two, "10.0.0.2"}};
    for (const Session &s : sessions) {
        // Address and user are filled in, under the lock, before cc_add_session makes the session
        // known to selections.
        mutex_lock(s.cc->userlock);
        s.cc->remoteip = xstrdup(s.ip);
        s.cc->au = &au;
        mutex_unlock(s.cc->userlock);
        cc_add_session(s.cc);
    }
    // For instance one, entry 3 carries its own address and entry 2 an address nobody has. Entries
    // 1 and 4 are for the open session of two and stay queued.
    struct Queued {
        int64_t id;
        const char *ip;
    } queued[] = {{1, "10.0.0.2"}, {2, "10.9.9.9"}, {3, "10.0.0.1"}, {4, "10.0.0.2"}};
    for (const Queued &q : queued) {
        QE *qe = entry(q.id);
        qe_option_add(qe, QAP_OPTION_REMOTEIP_OUT, q.ip);
        connector_add_to_user(c, qe, 0);
    }
    // The log lines tell apart why an entry was passed by or taken, which the list of ids alone
    // does not show.
    zorvtest::LogCapture cap(XLOG_DEBUG2);
    cap.begin();
    EXPECT_EQ(drain(one, at(1000)), (std::vector<int64_t>{2, 3}));
    std::string lines = cap.end();
    EXPECT_NE(lines.find("qe_oktosend: (OUT,0) no, qe `1' is for another connection\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("qe_oktosend: (OUT,0) yes, qe `3' is my dlr!\n"), std::string::npos)
        << lines;
    EXPECT_EQ(drain(two, at(1000)), (std::vector<int64_t>{1, 4}));
    // the other session closes: an entry for its address is anyone's
    cc_remove_session(two);
    QE *late = entry(5);
    qe_option_add(late, QAP_OPTION_REMOTEIP_OUT, "10.0.0.2");
    connector_add_to_user(c, late, 0);
    EXPECT_EQ(drain(one, at(1000)), (std::vector<int64_t>{5}));
    cc_remove_session(one);
    for (const Session &s : sessions) {
        mutex_lock(s.cc->userlock);
        // au is about to go out of scope, so no instance may still point to it when the fixture
        // releases them.
        s.cc->au = nullptr;
        mutex_unlock(s.cc->userlock);
    }
}

// The addresses of a user's other sessions that a selection matches
// REMOTEIP_OUT with: a session that starts or ends on another thread
// counts for the very next selection after it, each time, also while
// sessions start and end during the selections.
TEST_F(ConnectorQueueTest, SelectionSeesEachSessionStartAndEnd)
{
    connector_t *c = make("OUT");
    accessuser_t au{};
    au.user = const_cast<char *>("alice");
    connectorchild_t *one = child(c), *two = child(c), *three = child(c), *four = child(c);
    connectorchild_t *anyone = child(c); // no address: takes whatever is left
    const std::pair<connectorchild_t *, const char *> logins[] = {
        {one, "10.0.0.1"}, {two, "10.0.0.2"}, {three, "10.0.0.3"}, {four, "10.0.0.4"}};
    for (const auto &[cc, ip] : logins) {
        mutex_lock(cc->userlock);
        cc->remoteip = xstrdup(ip);
        cc->au = &au;
        mutex_unlock(cc->userlock);
    }
    cc_add_session(one);
    // Runs the change on a thread of its own and joins it, so the change is complete before the
    // selection starts, yet was not made by the thread that selects.
    auto elsewhere = [](void (*f)(connectorchild_t *), connectorchild_t *cc) {
        return [f, cc] { std::thread(f, cc).join(); };
    };
    // Each step makes one change and lets one instance select. Once two has a session, one no
    // longer gets the entry for .2, and once three has one it gets neither; when they end, the
    // entries are anyone's again. A step with no change repeats the selection, to see that the
    // result holds.
    const struct {
        std::function<void()> change;
        connectorchild_t *asks;
        std::vector<int64_t> want; // of 1 for .2 and 2 for .3
    } steps[] = {
        {[] {}, one, {1, 2}},
        {elsewhere(cc_add_session, two), one, {2}},
        {[] {}, one, {2}},
        {elsewhere(cc_add_session, three), one, {}},
        {[] {}, two, {1}},
        {elsewhere(cc_remove_session, two), one, {1}},
        {elsewhere(cc_remove_session, three), one, {1, 2}},
        {elsewhere(cc_add_session, two), three, {2}},
        {elsewhere(cc_add_session, three), three, {2}},
        {elsewhere(cc_remove_session, two), three, {1, 2}},
        {elsewhere(cc_remove_session, three), three, {1, 2}},
    };
    int n = 0, id = 0;
    for (const auto &s : steps) {
        s.change();
        std::vector<int64_t> want;
        // Step n queues the ids 2n + 1 for .2 and 2n + 2 for .3.
        for (const char *ip : {"10.0.0.2", "10.0.0.3"}) {
            QE *qe = entry(++id);
            qe_option_add(qe, QAP_OPTION_REMOTEIP_OUT, ip);
            connector_add_to_user(c, qe, 0);
        }
        // Turns the 1 or 2 of the table into this step's id. After the second step's entries id is
        // 4, so 2 becomes 4 - 2 + 2 = 4.
        for (int64_t w : s.want)
            want.push_back(id - 2 + w);
        EXPECT_EQ(drain(s.asks, at(1000)), want) << "step " << n;
        // Removes what the asking instance left, so the next step starts with an empty queue.
        drain(anyone, at(1000));
        n++;
    }
    // sessions starting and ending on other threads while an instance
    // selects: an entry for an address whose session stays open throughout
    // is never taken by another one
    cc_add_session(two);
    // The threads hold a reference to this flag and must be joined before it goes out of scope.
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (connectorchild_t *cc : {three, four})
        churn.emplace_back([cc, &stop] {
            while (!stop.load()) {
                cc_add_session(cc);
                cc_remove_session(cc);
            }
        });
    QE *kept = entry(++id);
    qe_option_add(kept, QAP_OPTION_REMOTEIP_OUT, "10.0.0.2");
    connector_add_to_user(c, kept, 0);
    // The session of two stays open all the time, so the entry for its address may not reach one
    // in any of the 300 selections, whatever three and four do meanwhile.
    for (int i = 0; i < 300; i++)
        EXPECT_EQ(drain(one, at(1000)), std::vector<int64_t>{}) << "selection " << i;
    // The threads end here, before the last checks and before the user record is taken from the
    // instances they work on.
    stop = true;
    for (std::thread &t : churn)
        t.join();
    EXPECT_EQ(drain(two, at(1000)), std::vector<int64_t>{id});
    for (connectorchild_t *cc : {one, two})
        cc_remove_session(cc);
    for (const auto &[cc, ip] : logins) {
        mutex_lock(cc->userlock);
        // Also done for three and four, which were given the same record on the stack.
        cc->au = nullptr;
        mutex_unlock(cc->userlock);
    }
}

TEST_F(ConnectorQueueTest, OneAndAllRequests)
{
    connector_t *in = make("IN", CONNECTOR_TYPE_INCOMING);
    connectorchild_t *cc = child(in, "alice");
    QE *qe = entry(1);
    vbuf_append(&qe->xusername, "alice");
    connector_add_to_user(in, qe, 0);
    // With one entry queued, drain fetches twice, once to take it and once to find nothing. After
    // that neither request may be left, or the session would go on as if it had asked again.
    cc_setflags(cc, CC_F_DELIVER_ONE | CC_F_DELIVER_ALL);
    zorvtest::LogCapture cap(XLOG_DEBUG2);
    cap.begin();
    EXPECT_EQ(drain(cc, at(1000)), (std::vector<int64_t>{1}));
    std::string lines = cap.end();
    EXPECT_NE(lines.find("connectorchild_found: (IN,0) one message sent, clearing the ONE flag\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("connectorchild_found: (IN,0) all messages sent, clearing the ALL flag\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(cc_getflags(cc) & (CC_F_DELIVER_ONE | CC_F_DELIVER_ALL), 0);
}

// Each row sets up an instance, the connector's flags and the proxy state, and asks for the answer
// alone; no entry is queued. A receive-only user gets entries only after asking for them, and a
// session without a user on an incoming connector only through a connected proxy whose login was
// answered and which is not disconnecting.
TEST_F(ConnectorQueueTest, WhoMaySend)
{
    connector_t *in = make("IN", CONNECTOR_TYPE_INCOMING);
    connector_t *out = make("OUT");
    accessuser_t rx{};
    rx.flags = ACCESSUSER_FLAG_RX;
    proxyinfo_t info{};
    info.flaglock = mutex_create2("test");
    struct Case {
        const char *what;
        connector_t *c;
        const char *user;
        bool rxuser;
        // f0 and f1 go into the connector's flag words 0 and 1, ccflags into the instance's own
        // flags.
        int ccflags, f0, f1;
        int proxystate, proxyflags;
        int can;
    } cases[] = {
        {"outgoing", out, nullptr, false, 0, 0, 0, 0, 0, 1},
        {"blocked", out, nullptr, false, 0, 0, CONN_F2_BLOCKED, 0, 0, 0},
        {"on hold", out, nullptr, false, 0, CONN_F_HOLD, 0, 0, 0, 0},
        {"user", in, "alice", false, 0, 0, 0, 0, 0, 1},
        {"receive-only user", in, "alice", true, 0, 0, 0, 0, 0, 0},
        {"receive-only user asked for all", in, "alice", true, CC_F_DELIVER_ALL, 0, 0, 0, 0, 1},
        {"incoming without user", in, nullptr, false, 0, 0, 0, 0, 0, 0},
        {"connected proxy answered", in, nullptr, false, 0, 0, 0, PROXY_CONNECTED,
         PROXYINFO_LOGIN_ANSWERED, 1},
        {"connected proxy not answered", in, nullptr, false, 0, 0, 0, PROXY_CONNECTED, 0, 0},
        {"connected proxy failing", in, nullptr, false, 0, 0, 0, PROXY_CONNECTED,
         PROXYINFO_LOGIN_ANSWERED | PROXYINFO_DISCONNECTING, 0},
    };
    for (const Case &k : cases) {
        // A new instance for each row, so the flags and state of the instance need no clean-up in
        // between.
        connectorchild_t *cc = child(k.c, k.user);
        cc->au = k.rxuser ? &rx : nullptr;
        cc_setflags(cc, k.ccflags);
        cc->proxy_state = k.proxystate;
        info.flags = k.proxyflags;
        proxyinfo_t *own = cc->proxyinfo;
        // The structure on the stack stands in for the instance's own during the call, so that its
        // flags can be set freely.
        cc->proxyinfo = &info;
        connector_setflags(k.c, 0, k.f0);
        connector_setflags(k.c, 1, k.f1);
        EXPECT_EQ(connectorchild_can_send(cc), k.can) << k.what;
        // The connector is shared by several rows, so its flags are taken back; a hold left behind
        // would turn later answers into 0.
        connector_clearflags(k.c, 0, k.f0);
        connector_clearflags(k.c, 1, k.f1);
        cc->proxyinfo = own;
        cc->au = nullptr;
    }
    mutex_destroy(info.flaglock);
}

TEST_F(ConnectorQueueTest, HoldStopsSelectionExceptWhenDraining)
{
    connector_t *c = make("OUT");
    connectorchild_t *cc = child(c);
    connector_add_to_user(c, entry(1), 0);
    // The connector's flags are passed to cc_getnextqe as an array, so the hold is given here in
    // word 0 and not set on the connector.
    int flags[3] = {CONN_F_HOLD, 0, 0};
    struct timeval now = at(1000);
    EXPECT_EQ(cc_getnextqe(cc, 0, c->queue, nullptr, &now, flags, nullptr), nullptr);
    // The flag that ignores an entry's hold time also overrides a hold on the whole connector.
    QE *qe = cc_getnextqe(cc, QE_MATCH_IGNORE_HOLD, c->queue, nullptr, &now, flags, nullptr);
    ASSERT_NE(qe, nullptr);
    qe_free(qe);
}

TEST_F(ConnectorQueueTest, PreferredRouteTakesTheEntryBack)
{
    connector_t *here = make("HERE");
    connector_t *back = make("BACK");
    connector_t *down = make("DOWN");
    connectorchild_t *cc = child(here);
    // The state of a connector comes from its instances, so one bound instance makes BACK usable
    // and one in error makes DOWN unusable.
    cc_setstate(child(back), ZORVTHREADSTATE_BOUND);
    cc_setstate(child(down), ZORVTHREADSTATE_ERROR);
    QE *qe = entry(1);
    qe->preferredroute = pbuf_create(2, 2, PBUF_NOFREE);
    // DOWN comes first in the list but is in error, so the entry has to go past it, and past HERE
    // where it is queued, to reach BACK.
    pbuf_append(qe->preferredroute, down);
    pbuf_append(qe->preferredroute, here);
    pbuf_append(qe->preferredroute, back);
    connector_add_to_user(here, qe, 0);
    connector_add_to_user(here, entry(2), 0);
    // The low four bits hold the state compared here; other bits of the value are masked off.
    EXPECT_EQ(connector_getstate(back) & 0xf, ZORVTHREADSTATE_BOUND);
    // The move happens during the selection itself: entry 1 is not returned to HERE, and the same
    // drain goes on to entry 2.
    EXPECT_EQ(drain(cc, at(1000)), (std::vector<int64_t>{2}));
    EXPECT_EQ(ids(back->queue), (std::vector<int64_t>{1}));
    EXPECT_EQ(ids(down->queue), (std::vector<int64_t>{}));
}

// ---- merge -------------------------------------------------------------------------------

class MergeTest : public ConnectorQueueTest {
protected:
    // Parts with the same addresses and the same reference belong to one message, and seq gives
    // their place in it. With the defaults a message has three parts.
    QE *part(int64_t id, int seq, const char *text, int max = 3, int ref = 7)
    {
        QE *qe = entry(id);
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, "111");
        qe_option_add(qe, QAP_OPTION_DESTADDR, "222");
        qe_option_add(qe, QAP_OPTION_MESSAGE, text);
        qe_option_addint(qe, QAP_OPTION_CHARCODE, CHARCODE_LATIN1);
        qe->udh = udh_create(0);
        qe->udh->concatref = ref;
        qe->udh->concatmax = max;
        qe->udh->concatseq = seq;
        return qe;
    }
    // the merged entry or part, its part entries freed with it
    static void release(QE *qe)
    {
        // The list of parts is reached through the merged entry, so the parts are freed first and
        // the entry last.
        for (int i = 0; i < pbuf_size(qe->parts); i++)
            qe_free((QE *)pbuf_getat(qe->parts, i));
        qe_free(qe);
    }
};

TEST_F(MergeTest, PartsLeaveAsOneEntryInPartOrder)
{
    connector_t *c = make("OUT");
    connector_setflags(c, 1, CONN_F2_MERGE);
    connectorchild_t *cc = child(c);
    struct timeval now = at(1000);
    // Part 2 is queued before part 1, so that order of arrival and order of parts differ.
    connector_add_to_user(c, part(1, 2, "bb"), 0);
    connector_add_to_user(c, part(2, 1, "aa"), 0);
    // One fetch moves both parts from the queue to the part list and finds nothing to send. The
    // tree holds one node for the message, not one for each part.
    EXPECT_EQ(connector_getqeorwait(cc, 0, nullptr, &now, nullptr, nullptr), nullptr);
    EXPECT_EQ(list_size(c->queue), 0);
    EXPECT_EQ(tree_count(c->parts), 1);
    connector_add_to_user(c, part(3, 3, "cc"), 0);
    QE *merged = connector_getqeorwait(cc, 0, nullptr, &now, nullptr, nullptr);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(option(merged, QAP_OPTION_MESSAGE), "aabbcc");
    EXPECT_EQ(option(merged, QAP_OPTION_CHARCODE), std::to_string(CHARCODE_LATIN1));
    EXPECT_EQ(option(merged, QAP_OPTION_SOURCEADDR), "111");
    ASSERT_EQ(pbuf_size(merged->parts), 3);
    // Index 0 is entry 2, which carries part 1, and index 2 is entry 3: the list follows the part
    // numbers, not the ids.
    EXPECT_EQ(((QE *)pbuf_getat(merged->parts, 0))->id_private, 2);
    EXPECT_EQ(((QE *)pbuf_getat(merged->parts, 2))->id_private, 3);
    EXPECT_NE(merged->id_private, 0);
    // The merged entry no longer claims to be part of a longer message.
    EXPECT_EQ(merged->udh->concatmax, -1);
    EXPECT_EQ(tree_count(c->parts), 0);
    release(merged);
}

// The merged entry keeps the first part's header without its concatenation
// element; the log line gives that header's length with its length octet.
TEST_F(MergeTest, MergedLogLineGivesTheHeaderLength)
{
    // The lengths count one length octet, two octets of tag and length for the element, and its
    // data: 1 + 2 + 2 = 5 for two 8-bit ports and 1 + 2 + 4 = 7 for two 16-bit ports. Without an
    // element there is no length octet either, so 0.
    struct Case {
        const char *what;
        int port_tag, destport, sourceport;
        int udhlen;
    } cases[] = {
        {"no other element", UDH_IEI_PORTS16, -1, -1, 0},
        {"8-bit ports", UDH_IEI_PORTS8, 200, 201, 5},
        {"16-bit ports", UDH_IEI_PORTS16, 9200, 9201, 7},
    };
    connector_t *c = make("OUT");
    connector_setflags(c, 1, CONN_F2_MERGE);
    connectorchild_t *cc = child(c);
    struct timeval now = at(1000);
    int64_t id = 100;
    // A new reference for each case keeps its parts apart from those of the other cases.
    int ref = 20;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (int seq = 1; seq <= 2; seq++) {
            // Two parts of two characters each, hence the total length of 4 in the expected line.
            QE *qe = part(id++, seq, seq == 1 ? "ab" : "cd", 2, ref);
            qe->udh->port_tag = k.port_tag;
            qe->udh->destport = k.destport;
            qe->udh->sourceport = k.sourceport;
            connector_add_to_user(c, qe, 0);
        }
        ref++;
        zorvtest::LogCapture cap(XLOG_DEBUG2);
        // Both parts are already queued, so this single fetch collects and merges them, and its
        // log line falls within the capture.
        cap.begin();
        QE *merged = connector_getqeorwait(cc, 0, nullptr, &now, nullptr, nullptr);
        std::string lines = cap.end();
        ASSERT_NE(merged, nullptr);
        EXPECT_EQ(udh_length(merged->udh), k.udhlen);
        std::string want = "connector_merge: (OUT,0) QE `" + std::string(merged->id_s) +
                           "' has merged body from 2 parts, total length 4, udh length " +
                           std::to_string(k.udhlen) + "\n";
        EXPECT_NE(lines.find(want), std::string::npos) << lines;
        release(merged);
    }
}

TEST_F(MergeTest, DuplicateAndLonePartsLeaveAlone)
{
    connector_t *c = make("OUT");
    connector_setflags(c, 1, CONN_F2_MERGE);
    connectorchild_t *cc = child(c);
    struct timeval now = at(1000);
    connector_add_to_user(c, part(1, 2, "bb"), 0);
    EXPECT_EQ(connector_getqeorwait(cc, 0, nullptr, &now, nullptr, nullptr), nullptr);
    // a second part 2: the first leaves as it is, the second waits
    connector_add_to_user(c, part(2, 2, "BB"), 0);
    QE *old = connector_getqeorwait(cc, 0, nullptr, &now, nullptr, nullptr);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->id_private, 1);
    // An entry that leaves unmerged must not be marked as merging any more; it goes out as an
    // ordinary entry.
    EXPECT_FALSE(qe_ismerging(old));
    qe_free(old);
    // MERGE_EXPIRES (10 s) after the last part arrived the lone part leaves
    struct timeval later = at(1009);
    EXPECT_EQ(connector_getqeorwait(cc, 0, nullptr, &later, nullptr, nullptr), nullptr);
    later = at(1010);
    QE *lone = connector_getqeorwait(cc, 0, nullptr, &later, nullptr, nullptr);
    ASSERT_NE(lone, nullptr);
    EXPECT_EQ(lone->id_private, 2);
    EXPECT_FALSE(qe_ismerging(lone));
    qe_free(lone);
    EXPECT_EQ(tree_count(c->parts), 0);
}

TEST_F(MergeTest, GivenBackPartLeavesThePartList)
{
    connector_t *c = make("OUT");
    connector_setflags(c, 1, CONN_F2_MERGE);
    connectorchild_t *cc = child(c);
    QE *p = part(1, 2, "bb");
    struct timeval now = at(1000);
    // Called directly, without the queue: the null result means the part was kept to wait for the
    // others.
    ASSERT_EQ(connector_merge(cc, p, &now), nullptr);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    // Takes the part out of the part list but does not free it. Without this step the list would
    // still point to p after the qe_free below.
    connector_queue_delete(ct, p);
    connectorthread_free(ct);
    EXPECT_EQ(tree_count(c->parts), 0);
    qe_free(p);
}

// ---- mail domains ------------------------------------------------------------------------

class MailTest : public ConnectorQueueTest {
protected:
    void SetUp() override
    {
        ConnectorQueueTest::SetUp();
        dns_init(nullptr);
    }
    void TearDown() override
    {
        // Instances can refer to domain records, so the connectors are released before the domain
        // table.
        ConnectorQueueTest::TearDown();
        dns_destroy();
    }
    QE *mail(int64_t id, const char *to)
    {
        QE *qe = entry(id);
        qe_option_add(qe, QAP_OPTION_DESTADDR, to);
        return qe;
    }
};

TEST_F(MailTest, DomainsLimitSessionsAndTheOpenDomainComesFirst)
{
    connector_t *c = make("SMTP", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMTP);
    connector_setflags(c, 0, CONN_F_MX);
    connectorchild_t *one = child(c);
    connectorchild_t *two = child(c);
    connector_add_to_user(c, mail(1, "a@one.example"), 0);
    connector_add_to_user(c, mail(2, "b@two.example"), 0);
    connector_add_to_user(c, mail(3, "c@one.example"), 0);
    // The record comes back locked and has to be unlocked again. The pointer is kept for the
    // checks, and the old limit is put back at the end.
    domaininfo_t *d1 = dns_getlockeddomain("one.example", nullptr);
    int maxsessions = d1->maxsessions;
    d1->maxsessions = 1;
    dns_domainunlock(d1);
    struct timeval now = at(1000);
    // instance 1 has no session: the first entry's domain is noted for a
    // new session
    domaininfo_t *d = nullptr;
    QE *first = connector_getqeorwait(one, 0, &d, &now, nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id_private, 1);
    ASSERT_EQ(d, d1);
    // The fetch itself counted the session, before any connection exists, so that another instance
    // asking now already sees the limit reached.
    EXPECT_EQ(d1->sessions, 1);
    // The test does here what an instance does on opening its session. Later fetches by one then
    // prefer entries for this domain.
    one->domaininfo = d;
    // instance 2 may not open a second session to one.example
    domaininfo_t *d2 = nullptr;
    QE *second = connector_getqeorwait(two, 0, &d2, &now, nullptr, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->id_private, 2);
    ASSERT_NE(d2, nullptr);
    EXPECT_STREQ(d2->domainname, "two.example");
    // the open session takes its domain's entry, with no new session
    connector_add_to_user(c, mail(4, "d@three.example"), 0);
    domaininfo_t *d3 = nullptr;
    // Entry 3 is for one.example, the open session's domain. The limit of 1 does not stand in its
    // way, since no further session is needed: d3 stays null and the count stays at 1.
    QE *third = connector_getqeorwait(one, 0, &d3, &now, nullptr, nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->id_private, 3);
    EXPECT_EQ(d3, nullptr);
    EXPECT_EQ(d1->sessions, 1);
    // The session count is shared data, so it is read under the domain's lock.
    dns_domainlock(d2);
    int twosessions = d2->sessions;
    dns_domainunlock(d2);
    EXPECT_EQ(twosessions, 1);
    for (QE *qe : {first, second, third})
        qe_free(qe);
    d1->maxsessions = maxsessions;
    // Set by hand above, so it is cleared before the fixture releases the instance.
    one->domaininfo = nullptr;
}

TEST_F(MailTest, UnadmittedEntryFromTheServiceIsHeldNotCounted)
{
    connector_t *c = make("SMTP", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMTP);
    connector_setflags(c, 0, CONN_F_MX);
    connectorchild_t *cc = child(c);
    domaininfo_t *d1 = dns_getlockeddomain("full.example", nullptr);
    int maxsessions = d1->maxsessions;
    // With a limit of 0 no session may be opened, so an entry for this domain cannot be admitted.
    d1->maxsessions = 0;
    dns_domainunlock(d1);
    neighbours().answer("qe_db_queue_internally", 0);
    QE *fetched = mail(1, "x@full.example");
    // A value other than zero, so that the saved count shows both that it was kept and that it was
    // not raised.
    fetched->tries = 2;
    g_service.push_back(fetched);
    struct timeval now = at(1000);
    domaininfo_t *d = nullptr;
    EXPECT_EQ(connector_getqeorwait(cc, 0, &d, &now, nullptr, nullptr), nullptr);
    // written back to the service, not retried, and held
    auto saves = neighbours().calls("qe_db_save");
    ASSERT_EQ(saves.size(), 1u);
    // The entry has been released by now, so the values come from the copies made at the save. The
    // hold has to end at least one second after the fetch at 1000, or the service could hand the
    // entry out again at once.
    EXPECT_EQ(g_saved_tries, 2);
    EXPECT_GE(g_saved_hold, 1001);
    EXPECT_EQ(neighbours().count("qe_db_release"), 1);
    d1->maxsessions = maxsessions;
}

// ---- operations on queued entries ----------------------------------------------------------

TEST_F(ConnectorQueueTest, QueryAndDeleteByIdAndUser)
{
    connector_t *out = make("OUT");
    QE *qe = entry(42);
    qe_option_add(qe, QAP_OPTION_USERNAME, "alice");
    connector_add_to_user(out, qe, 0);
    connectorchild_t *cc = child(out);
    // The status tells the reasons apart: 10 for an entry of someone else, 7 for an unknown id, 5
    // for a hint naming a connector that does not exist. An empty user is refused unless isadmin
    // is set.
    struct Case {
        const char *id, *user;
        int isadmin;
        const char *hint;
        int status; // extraction status
    } cases[] = {
        {"42", "alice", 0, nullptr, 0},  {"42", "bob", 0, nullptr, 10}, {"42", "", 0, nullptr, 10},
        {"42", "", 1, nullptr, 0},       {"43", "alice", 0, nullptr, 7}, {"42", "alice", 0, "NONE", 5},
        {"42", "alice", 0, "OUT", 0},
    };
    for (const Case &k : cases) {
        int status = -1;
        connector_t *found = nullptr;
        QE *got = connector_queue_extractid_anywhere(k.id, k.user, k.isadmin, &status, &found,
                                                     k.hint);
        EXPECT_EQ(status, k.status) << k.id << " " << k.user << " " << (k.hint ? k.hint : "");
        EXPECT_EQ(got != nullptr, k.status == 0);
        if (got) {
            EXPECT_EQ(found, out);
            // A successful extraction takes the entry off the queue, so it is put back for the
            // cases that follow.
            connector_add_to_user(out, got, 0);
        }
    }
    // query puts it back; another user's message is not found
    qap_oh_t oh{};
    qap_oh_init(&oh, 8);
    // The query answers 7, the same as for an unknown id, where the extraction above gives 10. A
    // user cannot tell from it that the message exists.
    EXPECT_EQ(connector_query(cc, "42", &oh, "bob", 0), 7);
    EXPECT_EQ(connector_query(cc, "42", &oh, "alice", 0), 0);
    // The entry itself was put back, so qe is still valid. The answer carries its status option,
    // or 11 when it has none.
    EXPECT_EQ(qap_oh_getint(&oh, QAP_OPTION_STATUS, -1), qe_option_getint(qe, QAP_OPTION_STATUS, 11));
    qap_oh_destroy(&oh);
    EXPECT_EQ(list_size(out->queue), 1);
    EXPECT_EQ(connector_delete_message(cc, "42", "alice", 0), 0);
    EXPECT_EQ(list_size(out->queue), 0);
    // The first call removed the message, so a second one no longer finds the id.
    EXPECT_EQ(connector_delete_message(cc, "42", "alice", 0), 7);
}

TEST_F(ConnectorQueueTest, OrphanQueryReportsNineAndStaysOrphan)
{
    connectorchild_t *cc = child(make("OUT"));
    QE *orphan = entry(77);
    // The answer of the double is an integer, so the pointer is passed through intptr_t and comes
    // back as the extracted entry.
    neighbours().answer("orphans_extract", (intptr_t)orphan);
    qap_oh_t oh{};
    qap_oh_init(&oh, 8);
    EXPECT_EQ(connector_query(cc, "77", &oh, "", 1), 0);
    EXPECT_EQ(qap_oh_getint(&oh, QAP_OPTION_STATUS, -1), QAP_STATUS_ORPHANED);
    qap_oh_destroy(&oh);
    // The query takes the orphan out to read it and has to give it back, or asking for the status
    // would lose the message.
    auto back = neighbours().calls("orphan_add");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].args.substr(back[0].args.rfind(", ") + 2), "0");
}

TEST_F(ConnectorQueueTest, MoveRescheduleAndDeleteAll)
{
    connector_t *from = make("FROM");
    connector_t *to = make("TO");
    connectorchild_t *cc = child(from);
    connector_add_to_user(from, entry(1), 0);
    connector_add_to_user(from, entry(2), 0);
    // The ids are string literals, so the list must not free them.
    pbuf_t *idlist = pbuf_create(2, 2, PBUF_NOFREE);
    pbuf_append(idlist, (void *)"2");
    pbuf_append(idlist, (void *)"9");
    // an administrator's move: the doubles grant every permission when asked
    neighbours().answer("access_getpermission", 0xfffff);
    // The result counts the messages moved. Id 9 is not queued and is passed over without failing
    // the call.
    EXPECT_EQ(connector_movemessages(cc, from, to, idlist), 1);
    pbuf_free(idlist);
    EXPECT_EQ(ids(from->queue), (std::vector<int64_t>{1}));
    EXPECT_EQ(ids(to->queue), (std::vector<int64_t>{2}));

    connectorthread_t *ct = connectorthread_create(cc, 0);
    // A fixed time makes the new times exact: a delay of 60 seconds gives 5000 + 60 = 5060.
    ct->now = at(5000);
    QE *deferred = entry(3);
    deferred->deltime = 4000;
    qe_option_addtime(deferred, QAP_OPTION_DELTIME, 4000);
    connector_add_to_user(from, deferred, 0);
    EXPECT_EQ(ct_reschedule_message(ct, 1, "3", 60, "FROM"), 0);
    // The same entry stays queued and is changed in place, so the pointer can still be read. Hold
    // time and delivery option have to move together, otherwise the entry would report a time it
    // does not follow.
    EXPECT_EQ(deferred->holduntil.tv_sec, 5060);
    EXPECT_EQ(option(deferred, QAP_OPTION_DELTIME), "5060");
    // A delay of 0 means send now, so the delivery option is removed and not set to the present
    // time.
    EXPECT_EQ(ct_reschedule_message(ct, 1, "3", 0, "FROM"), 0);
    EXPECT_EQ(option(deferred, QAP_OPTION_DELTIME), "<none>");
    EXPECT_EQ(ct_reschedule_message(ct, 1, "99", 0, "FROM"), 7);
    connectorthread_free(ct);

    // A null connector is refused with -1. For a real one the result is 0 and not the number
    // deleted, though entries 1 and 3 both go.
    EXPECT_EQ(connector_deletemessages(nullptr, "", 1), -1);
    EXPECT_EQ(connector_deletemessages(from, "", 1), 0);
    EXPECT_EQ(list_size(from->queue), 0);
}

TEST_F(ConnectorQueueTest, ListingPassesTheLastEntriesAndCountsAll)
{
    connector_t *c = make("OUT");
    connectorchild_t *cc = child(c);
    // More entries than the limit of 10, so that the number returned and the number passed on
    // differ.
    for (int i = 1; i <= 25; i++) {
        QE *qe = entry(i);
        qe_option_add(qe, QAP_OPTION_USERNAME, "alice");
        connector_add_to_user(c, qe, 0);
    }
    QE *other = entry(26);
    qe_option_add(other, QAP_OPTION_USERNAME, "bob");
    connector_add_to_user(c, other, 0);
    neighbours().answer("access_getpermission", 0x40);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    std::vector<int64_t> seen;
    // The callback gets the last 10 matches in queue order, ids 16 to 25, while the result counts
    // all 25 entries of alice. The entry of bob is in neither.
    int n = connectorqueue_collect(
        ct, "OUT", "alice", 10,
        [](QE *qe, void *arg) {
            ((std::vector<int64_t> *)arg)->push_back(qe->id_private);
            return 0;
        },
        &seen);
    EXPECT_EQ(n, 25);
    EXPECT_EQ(seen, (std::vector<int64_t>{16, 17, 18, 19, 20, 21, 22, 23, 24, 25}));
    seen.clear();
    // An unknown connector name gives 0, and the null callback is not called.
    EXPECT_EQ(connectorqueue_collect(ct, "NONE", "", 10, nullptr, nullptr), 0);
    connectorthread_free(ct);
}

TEST_F(ConnectorQueueTest, FindByMessageCentreId)
{
    connector_t *c = make("OUT");
    QE *a = entry(1);
    qe_option_add(a, QAP_OPTION_MESSAGEIDIN, "X1");
    qe_option_add(a, QAP_OPTION_DESTADDR, "222");
    QE *b = entry(2);
    qe_option_add(b, QAP_OPTION_DESTADDR, "333");
    connector_add_to_user(c, a, 0);
    connector_add_to_user(c, b, 0);
    qe_match_t m{};
    m.id = (char *)"X1";
    m.dest = (char *)"999";
    // The id matches but the destination does not, so the entry is not taken. The search then goes
    // on to the store, as the count below shows.
    EXPECT_EQ(connector_find_qe(&m), nullptr);
    EXPECT_EQ(neighbours().count("qe_db_find"), 1);
    m.dest = (char *)"222";
    m.flags = QE_FIND_NEED_ID;
    // A match is taken off the queue, so it is the test's to free. The connector it was found on
    // comes back in m.target.
    EXPECT_EQ(connector_find_qe(&m), a);
    EXPECT_EQ(m.target, c);
    qe_free(a);
    m.dest = nullptr;
    // No destination is required now, but entry 1 is gone, and entry 2 has no message id, which
    // QE_FIND_NEED_ID still asks for.
    EXPECT_EQ(connector_find_qe(&m), nullptr);
}

} // namespace
