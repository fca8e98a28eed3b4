// Merging of received parts: sets completed in any order, sets given up
// after MERGE_EXPIRES, repeated parts, a restart over the "merge" store,
// parts outside their set's numbering, and failing store writes with the
// order of the writes that keeps every taken part.
// zorv-real: merge qe-db connectorin
// zorv-wrap: qe_db_getid ldb_update_record2 qe_db_save
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "connector.h"
#include "connectorqueue.h"
#include "ldb.h"
#include "list.h"
#include "merge.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "thread.h"
#include "udh.h"
#include "util.h"
#include "vbuf.h"

using zorvtest::neighbours;

namespace {
std::atomic<long> g_next_id{5000};

// the writes of both stores in order: "put <id>" and "del <id>" in
// "merge", "save <id>" of the message store; a failing write writes nothing
std::mutex g_writes_lock;
std::vector<std::string> g_writes;
std::atomic<bool> g_fail_put{false}, g_fail_save{false};
void note(const std::string &w)
{
    std::lock_guard<std::mutex> g(g_writes_lock);
    g_writes.push_back(w);
}
} // namespace

extern "C" {
int __real_ldb_update_record2(ldb_t *store, const char *key, int keylen, const vbuf_t *value);
int __wrap_ldb_update_record2(ldb_t *store, const char *key, int keylen, const vbuf_t *value)
{
    bool put = value && value->len > 0;
    std::string k = key ? (keylen < 0 ? std::string(key) : std::string(key, (size_t)keylen)) : "";
    note((put ? "put " : "del ") + k);
    if (put && g_fail_put)
        return -1;
    return __real_ldb_update_record2(store, key, keylen, value);
}
// the message store (none is open here) takes every entry unless told
int __wrap_qe_db_save(struct connector_t *, QE *qe, vbuf_t *)
{
    note(std::string("save ") + qe_id_s(qe));
    return g_fail_save ? -1 : 0;
}

// ids without a sequence store
int __wrap_qe_db_getid(QE *qe)
{
    if (!qe || qe->id_s[0] != '\0')
        return 0;
    std::string id = std::to_string(g_next_id++);
    qe_option_replace(qe, QAP_OPTION_ID, id.c_str());
    return 0;
}
}

namespace {

void count_record(const char *, size_t, const char *, size_t, time_t, void *arg)
{
    ++*(int *)arg;
}

class MergeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override
    {
        neighbours().reset();
        g_fail_put = false;
        g_fail_save = false;
        writes().clear();
        zorvtest::set_spooldir(spool_.path());
        connector_init();
        connectorqueue_set_persistfiles(0);
        out_ = make("OUT", CONNECTOR_TYPE_OUTGOING, 0, nullptr);
        in_ = make("IN", CONNECTOR_TYPE_INCOMING, CONN_F3_MERGE_IN, "OUT");
        cc_ = connector_createchild(in_);
        ct_ = connectorthread_create(cc_, 0);
        ct_update2(ct_, 1);
        open_store();
    }
    // the module's store, opened here so that the test reads what it holds
    void open_store()
    {
        neighbours().reset(); // an earlier answer names a closed store
        store_ = ldb_open("merge");
        ASSERT_NE(store_, nullptr);
        neighbours().answer("ldb_open", (intptr_t)store_);
        ASSERT_EQ(merge_in_open(), 0);
    }
    void TearDown() override
    {
        g_fail_put = false;
        g_fail_save = false;
        connectorqueue_set_persistfiles(0);
        drain();
        connectorthread_free(ct_);
        zorvtest::release_connectors();
        merge_in_cleanup();
        zorvtest::set_spooldir("");
    }
    static connector_t *make(const char *name, int type, int flags3, const char *route)
    {
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = PROTOCOL_YXE;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        if (route)
            d->route = vbuf_createbuf(route);
        connector_conf_publish(c);
        if (flags3)
            connector_setflags(c, 2, flags3);
        connector_pins_drop();
        return c;
    }
    // a received part: ref, seq of max, its text
    static QE *part(int ref, int seq, int max, const char *text)
    {
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, "4711");
        qe_option_add(qe, QAP_OPTION_DESTADDR, "4799");
        qe_option_add(qe, QAP_OPTION_MESSAGE, text);
        // the parser refuses a numbering out of range: such values are set
        // on a parsed header, as a peer's odd header may leave them
        const char h[] = {0x05, 0x00, 0x03, (char)ref, (char)2, (char)1};
        EXPECT_EQ(qe_update_udh(qe, h, nullptr, (int)sizeof h, 0), 0);
        if (qe->udh) {
            qe->udh->concatmax = max;
            qe->udh->concatseq = seq;
        }
        return qe;
    }
    int add(QE *qe, std::string *idin = nullptr)
    {
        char idbuf[64] = "";
        int rc = merge_in_add(ct_, qe, idbuf);
        if (idin)
            *idin = idbuf;
        return rc;
    }
    int records() const
    {
        int n = 0;
        ldb_foreach(store_, [](const char *k, size_t kl, const char *v, size_t vl, time_t t,
                               void *a) { count_record(k, kl, v, vl, t, a); },
                    &n);
        return n;
    }
    // the entries routed to OUT, taken off its queue
    std::vector<QE *> routed()
    {
        std::vector<QE *> v;
        QE *qe;
        while (out_->queue && (qe = (QE *)list_extractfirst(out_->queue)) != nullptr)
            v.push_back(qe);
        taken_.insert(taken_.end(), v.begin(), v.end());
        return v;
    }
    void drain()
    {
        routed();
        for (QE *qe : taken_) {
            if (qe->merged_parts)
                for (int i = 0; i < pbuf_size(qe->merged_parts); i++)
                    qe_free((QE *)pbuf_getat(qe->merged_parts, i));
            qe_free(qe);
        }
        taken_.clear();
    }
    static std::string text(QE *qe)
    {
        const char *t = nullptr;
        int len = 0;
        qe_get_message(qe, &t, &len);
        return t ? std::string(t, (size_t)len) : "";
    }
    static int count_option(QE *qe, int key)
    {
        qap_oh_t oh;
        qap_oh_init(&oh, 16);
        qe_copy_to_oh(qe, &oh);
        int n = 0;
        for (int i = 0; i < oh.noptions; i++)
            n += oh.options[i]->key == key;
        qap_oh_destroy(&oh);
        return n;
    }

    static std::vector<std::string> &writes() { return g_writes; }
    // where w stands in the writes so far (-1: not there)
    static long at(const std::string &w)
    {
        std::lock_guard<std::mutex> g(g_writes_lock);
        auto it = std::find(g_writes.begin(), g_writes.end(), w);
        return it == g_writes.end() ? -1 : (long)(it - g_writes.begin());
    }

    zorvtest::TempDir spool_;
    ldb_t *store_ = nullptr;
    connector_t *in_ = nullptr, *out_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    std::vector<QE *> taken_;
};

TEST_F(MergeTest, PartsInAnyOrderMakeOneMessage)
{
    std::string id2, id1;
    ASSERT_EQ(add(part(7, 2, 2, "world"), &id2), 1);
    EXPECT_EQ(id2.size(), 36u);
    EXPECT_TRUE(routed().empty());
    EXPECT_EQ(records(), 1);
    ASSERT_EQ(add(part(7, 1, 2, "hello "), &id1), 1);
    EXPECT_NE(id1, id2);
    std::vector<QE *> r = routed();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(text(r[0]), "hello world");
    EXPECT_EQ(count_option(r[0], QAP_OPTION_PART_ID), 2);
    EXPECT_EQ(qe_option_get(r[0], QAP_OPTION_MESSAGEIDIN), nullptr);
    ASSERT_NE(r[0]->udh, nullptr);
    EXPECT_EQ(r[0]->udh->concatmax, -1);
    ASSERT_NE(r[0]->merged_parts, nullptr);
    EXPECT_EQ(pbuf_size(r[0]->merged_parts), 2);
    EXPECT_EQ(records(), 0);
}

TEST_F(MergeTest, IncompleteSetGoesPartByPartAfterItExpires)
{
    ASSERT_EQ(add(part(9, 1, 3, "one")), 1);
    time_t now = 0;
    int ms = 0;
    xgettime(&now, &ms);
    merge_connector(in_, now + 5); // not yet expired
    EXPECT_TRUE(routed().empty());
    merge_connector(in_, now + 11); // MERGE_EXPIRES (10) later
    std::vector<QE *> r = routed();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(text(r[0]), "one");
    ASSERT_NE(r[0]->udh, nullptr);
    EXPECT_EQ(r[0]->udh->concatmax, 3); // its own header
    EXPECT_EQ(count_option(r[0], QAP_OPTION_PART_ID), 0);
    EXPECT_EQ(records(), 0);
}

TEST_F(MergeTest, RepeatedPartReplacesTheEarlier)
{
    ASSERT_EQ(add(part(3, 1, 2, "old ")), 1);
    ASSERT_EQ(add(part(3, 1, 2, "new ")), 1);
    EXPECT_EQ(records(), 1);
    ASSERT_EQ(add(part(3, 2, 2, "end")), 1);
    std::vector<QE *> r = routed();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(text(r[0]), "new end");
    EXPECT_EQ(records(), 0);
}

TEST_F(MergeTest, RestartRebuildsTheSetFromTheStore)
{
    ASSERT_EQ(add(part(4, 1, 2, "before ")), 1);
    EXPECT_EQ(records(), 1);
    // the daemon ends: the store closes first, the memory goes
    merge_in_cleanup();
    mutex_lock(in_->merge_in_lock);
    pbuf_clear(in_->merge_in_entries);
    mutex_unlock(in_->merge_in_lock);
    open_store();
    EXPECT_EQ(records(), 1);
    ASSERT_EQ(add(part(4, 2, 2, "after")), 1);
    std::vector<QE *> r = routed();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(text(r[0]), "before after");
    EXPECT_EQ(records(), 0);
}

TEST_F(MergeTest, PartsThatAreNotTaken)
{
    struct Case {
        const char *what;
        int seq, max;
        bool merge_in;
    } cases[] = {
        {"part 4 of 3", 4, 3, true},
        {"part 0 of 3", 0, 3, true},
        {"a single part", 1, 1, true},
        {"no MERGE_IN", 1, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.merge_in)
            connector_clearflags(in_, 2, CONN_F3_MERGE_IN);
        ct_update2(ct_, 1);
        QE *qe = part(5, c.seq, c.max, "x");
        EXPECT_EQ(add(qe), 0);
        qe_free(qe); // the caller's, as a normal message
        EXPECT_TRUE(routed().empty());
        EXPECT_EQ(records(), 0);
    }
}

TEST_F(MergeTest, UnroutableMessageIsRejectedAndLeavesNothing)
{
    connector_t *lone = make("LONE", CONNECTOR_TYPE_INCOMING, CONN_F3_MERGE_IN, nullptr);
    connectorchild_t *cc = connector_createchild(lone);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    ct_update2(ct, 1);
    char idbuf[64];
    ASSERT_EQ(merge_in_add(ct, part(8, 1, 2, "no "), idbuf), 1);
    ASSERT_EQ(merge_in_add(ct, part(8, 2, 2, "route"), idbuf), 1);
    // no route: the merged message and its parts end as rejected
    EXPECT_TRUE(routed().empty());
    EXPECT_EQ(connector_queuesize(lone, 0, 0), 0);
    EXPECT_EQ(records(), 0);
    connectorthread_free(ct);
}

TEST_F(MergeTest, WorkerRunsUntilAskedToStop)
{
    zorvthread_init();
    merge_in_cleanup(); // the fixture's store goes; init opens it again
    neighbours().reset();
    store_ = ldb_open("merge");
    neighbours().answer("ldb_open", (intptr_t)store_);
    ASSERT_EQ(merge_in_init(), 0);
    ASSERT_EQ(add(part(6, 1, 2, "kept ")), 1);
    usleep(1200 * 1000); // a pass of the worker leaves the unexpired set alone
    EXPECT_TRUE(routed().empty());
    ASSERT_EQ(add(part(6, 2, 2, "whole")), 1);
    merge_in_shutdown();
    merge_in_shutdown(); // already stopped: returns at once
    std::vector<QE *> r = routed();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(text(r[0]), "kept whole");
    EXPECT_EQ(records(), 0);
    zorvthread_shutdown();
}

// A part that cannot be kept in "merge" is not answered as taken: the
// caller handles it as a normal message, as it came (no id of the merge
// on it, no receive charge taken here), and nothing of it is held.
TEST_F(MergeTest, PartNotStoredIsNotTaken)
{
    g_fail_put = true;
    QE *qe = part(11, 1, 2, "lost?");
    qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, "peer-id");
    std::string idin = "x";
    int rc = add(qe, &idin);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(idin, "");
    EXPECT_EQ(at("put " + std::string(qe_id_s(qe))), 0);
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(neighbours().count("access_charge"), 0);
    ASSERT_NE(qe_option_get(qe, QAP_OPTION_MESSAGEIDIN), nullptr);
    EXPECT_STREQ(qe_option_get(qe, QAP_OPTION_MESSAGEIDIN), "peer-id");
    g_fail_put = false;
    // the next part of the set makes no merged message of one part
    ASSERT_EQ(add(part(11, 2, 2, "kept")), 1);
    EXPECT_TRUE(routed().empty());
    EXPECT_EQ(neighbours().count("access_charge"), 1);
    if (rc == 0)
        qe_free(qe); // the caller's
}

// The parts' records leave "merge" only after what they became is written
// to the message store: the merged message of a complete set, or each
// part of a set given up alone. A message the queue refuses (its store
// write fails) is gone with the refusal, its parts end with it (the leak
// check sees any left) and are reported rejected; their records go then.
TEST_F(MergeTest, PartRecordsGoOnlyAfterTheMessageIsStored)
{
    connectorqueue_set_persistfiles(1);
    {
        SCOPED_TRACE("a complete set");
        writes().clear();
        QE *p2 = part(12, 2, 2, "B");
        QE *p1 = part(12, 1, 2, "A");
        ASSERT_EQ(add(p2), 1);
        std::string id2 = qe_id_s(p2);
        ASSERT_EQ(add(p1), 1);
        std::string id1 = qe_id_s(p1);
        std::vector<QE *> r = routed();
        ASSERT_EQ(r.size(), 1u);
        long saved = at(std::string("save ") + qe_id_s(r[0]));
        ASSERT_GE(saved, 0);
        EXPECT_GT(at("del " + id1), saved);
        EXPECT_GT(at("del " + id2), saved);
        EXPECT_EQ(records(), 0);
    }
    {
        SCOPED_TRACE("a set given up");
        writes().clear();
        QE *p = part(13, 1, 3, "alone");
        ASSERT_EQ(add(p), 1);
        std::string id = qe_id_s(p);
        time_t now = 0;
        int ms = 0;
        xgettime(&now, &ms);
        merge_connector(in_, now + 11);
        ASSERT_EQ(routed().size(), 1u);
        long saved = at("save " + id);
        ASSERT_GE(saved, 0);
        EXPECT_GT(at("del " + id), saved);
        EXPECT_EQ(records(), 0);
    }
    {
        SCOPED_TRACE("the message store refuses the merged message");
        writes().clear();
        neighbours().reset();
        neighbours().answer("ldb_open", (intptr_t)store_);
        QE *p1 = part(14, 1, 2, "C");
        QE *p2 = part(14, 2, 2, "D");
        qe_option_addint(p1, QAP_OPTION_DLR, 1);
        ASSERT_EQ(add(p1), 1);
        std::string id1 = qe_id_s(p1);
        g_fail_save = true;
        const std::string id2 = std::to_string(g_next_id.load()); // p2 ends in add
        ASSERT_EQ(add(p2), 1);
        g_fail_save = false;
        EXPECT_TRUE(routed().empty());
        // a report for each part of the message, and the parts end with it
        std::vector<zorvtest::NeighbourCall> rejected = neighbours().calls("merge_report_rejected");
        ASSERT_EQ(rejected.size(), 2u);
        EXPECT_NE(rejected[0].args.find(id1), std::string::npos) << rejected[0].args;
        EXPECT_NE(rejected[1].args.find(id2), std::string::npos) << rejected[1].args;
        EXPECT_EQ(records(), 0);
    }
}

} // namespace
