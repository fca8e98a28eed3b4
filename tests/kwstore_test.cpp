// The keyword store over both back ends on real files: keys by the received
// addresses (the destination alone for CIMD2), entries recorded and then
// completed with the SMS centre's id, enquiries and cancellations that see
// forwarded messages and delete held ones only for their owner, the walk
// over one key's entries, and many threads adding to one key.
// ctest-labels: tsan
// zorv-real: kwstore
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accesstype.h"
#include "connector.h"
#include "connectorqueue.h"
#include "currentconf.h"
#include "dlr.h"
#include "kwstore-db.h"
#include "kwstore-tc.h"
#include "kwstore.h"
#include "list.h"
#include "logcapture.h"
#include "log.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "storage.h"
#include "storehooks.h"
#include "testutil.h"
#include "vbuf.h"

using zorvtest::neighbours;

namespace {

std::string str(const char *s)
{
    return s ? s : "<null>";
}

// A received message as the framework records it.
QE *message(int64_t id, const char *src, const char *dst, const char *kw, const char *user = "",
            const char *connector = nullptr)
{
    QE *qe = qe_create_at(100);
    qe->id_private = id;
    snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)id);
    if (src)
        qe_option_add(qe, QAP_OPTION_ORIGSOURCEADDR, src);
    if (dst)
        qe_option_add(qe, QAP_OPTION_ORIGDESTADDR, dst);
    if (kw)
        qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, kw);
    if (*user)
        qe_option_add(qe, QAP_OPTION_USERNAME, user);
    if (connector)
        qe_option_add(qe, QAP_OPTION_CONNECTOR, connector);
    qe_option_addint(qe, QAP_OPTION_DLR, 1);
    return qe;
}

// "kw>kw_out@qeid" of each entry, in order
std::vector<std::string> render(pbuf_t *entries)
{
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto *e = (kwentry_t *)pbuf_getat(entries, i);
        out.push_back(str(e->kw) + ">" + str(e->kw_out) + "@" + str(e->qeid_s));
    }
    pbuf_free(entries);
    return out;
}

class KwstoreTest : public ::testing::TestWithParam<backend_t> {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override
    {
        neighbours().reset();
        zorvtest::set_spooldir(spool_.path());
        connector_init();
        store_hooks.kwstore_process_record = kwstore_process_record;
        kwstore_maxentries = -1;
        kwstore_db_setbackend(GetParam());
        ASSERT_EQ(kwstore_init(), 0);
        ucp_ = make("UCPIN", CONNECTOR_TYPE_INCOMING, PROTOCOL_UCP);
        cimd_ = make("CIMDIN", CONNECTOR_TYPE_INCOMING, PROTOCOL_CIMD2);
        out_ = make("OUT", CONNECTOR_TYPE_OUTGOING, PROTOCOL_YXE);
    }
    void TearDown() override
    {
        kwstore_shutdown();
        kwstore_db_setbackend(BACKEND_NONE);
        store_hooks = store_hooks_t{};
        kwstore_maxentries = -1;
        zorvtest::release_connectors();
        zorvtest::set_spooldir("");
    }
    static connector_t *make(const char *name, int type, protocol_t protocol)
    {
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = protocol;
        connector_add(c);
        connector_conf_begin(c);
        connector_conf_publish(c);
        return c;
    }
    static connectorchild_t *child(connector_t *c, const char *user)
    {
        connectorchild_t *cc = connector_createchild(c);
        if (user) {
            mutex_lock(cc->userlock);
            cc->username = xstrdup(user);
            mutex_unlock(cc->userlock);
        }
        return cc;
    }
    // records a message received on cc and frees it
    static int record(connectorchild_t *cc, QE *qe)
    {
        int rc = kwstore_add(cc, qe, nullptr, nullptr, nullptr);
        qe_free2(qe, 0);
        return rc;
    }
    zorvtest::TempDir spool_;
    connector_t *ucp_ = nullptr, *cimd_ = nullptr, *out_ = nullptr;
};

TEST_P(KwstoreTest, KeysFollowTheReceivingProtocol)
{
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_build_key(&key, "4670", "4671", 1);
    EXPECT_STREQ(vbuf_notnull(&key), "4670-4671");
    kwstore_build_key(&key, "4670", "4671", 0);
    EXPECT_STREQ(vbuf_notnull(&key), "4671");
    vbuf_freeptr(&key);

    connectorchild_t *ucp = child(ucp_, "alice");
    connectorchild_t *cimd = child(cimd_, "alice");
    EXPECT_EQ(record(ucp, message(1, "4670", "4671", "k1")), 0);
    EXPECT_EQ(record(cimd, message(2, "4670", "4672", "k2")), 0);
    // what each session finds: CIMD2 enquiries name no source address
    EXPECT_EQ(render(kwstore_get(ucp, "4670", "4671", nullptr)),
              std::vector<std::string>{"k1><null>@1"});
    EXPECT_EQ(render(kwstore_get(ucp, nullptr, "4671", nullptr)), std::vector<std::string>{});
    EXPECT_EQ(render(kwstore_get(cimd, nullptr, "4672", "k2")),
              std::vector<std::string>{"k2><null>@2"});
    EXPECT_EQ(render(kwstore_get(cimd, nullptr, "4672", "other")), std::vector<std::string>{});
    EXPECT_EQ(render(kwstore_get(cimd, nullptr, "4671", nullptr)), std::vector<std::string>{})
        << "the UCP message is keyed by source and destination";

    // what a message needs to be recorded
    struct Case {
        const char *what;
        connectorchild_t *cc;
        const char *src, *dst;
        int flags, want;
    } cases[] = {
        {"no received destination", ucp, "4670", nullptr, 0, -1},
        {"no received source, keyed by it", ucp, nullptr, "4671", 0, -1},
        {"no received source, CIMD2", cimd, nullptr, "4673", 0, 0},
        {"an earlier recording failed", ucp, "4670", "4671", QE_FLAG_KWSTORED, -1},
    };
    for (const Case &k : cases) {
        QE *qe = message(9, k.src, k.dst, "k9");
        qe->flags |= k.flags;
        EXPECT_EQ(record(k.cc, qe), k.want) << k.what;
    }
}

TEST_P(KwstoreTest, TheCentresIdCompletesTheEntryOfItsKeyword)
{
    connectorchild_t *ucp = child(ucp_, "alice");
    EXPECT_EQ(record(ucp, message(1, "4670", "4671", "A")), 0);
    EXPECT_EQ(record(ucp, message(2, "4670", "4671", "A")), 0);
    EXPECT_EQ(record(ucp, message(3, "4670", "4671", "B")), 0);

    // the response to the first part: no session, the connector named by
    // the message decides the key
    QE *qe = message(1, "4670", "4671", "A", "", "UCPIN");
    EXPECT_EQ(kwstore_add(nullptr, qe, "s-out", "d-out", "smsc-1"), 0);
    qe_free2(qe, 0);
    EXPECT_EQ(render(kwstore_get(ucp, "4670", "4671", nullptr)),
              (std::vector<std::string>{"A>smsc-1@1", "A>smsc-1@1", "B><null>@3"}));
    pbuf_t *got = kwstore_get(ucp, "4670", "4671", "A");
    ASSERT_EQ(pbuf_size(got), 2);
    auto *e = (kwentry_t *)pbuf_getat(got, 0);
    EXPECT_EQ(str(e->source_out) + " " + str(e->dest_out), "s-out d-out");
    EXPECT_EQ(e->dlr, 1);
    EXPECT_GT(e->sent_at, 0);
    pbuf_free(got);

    // an enquiry: the forwarded message is reported as forwarded, the held
    // one by its keyword
    pbuf_t *forwarded = nullptr;
    pbuf_t *held = kwstore_query(ucp, "4670", "4671", nullptr, &forwarded, 0);
    ASSERT_EQ(pbuf_size(held), 1);
    EXPECT_STREQ((const char *)pbuf_getat(held, 0), "B");
    EXPECT_EQ(pbuf_size(forwarded), 2);
    pbuf_free(held);
    pbuf_free(forwarded);
    // without a list for them, forwarded messages count as held
    held = kwstore_query(ucp, "4670", "4671", "A", nullptr, 0);
    EXPECT_EQ(pbuf_size(held), 2);
    pbuf_free(held);
    EXPECT_EQ(kwstore_query(ucp, "4670", "4679", nullptr, nullptr, 0), nullptr);
}

TEST_P(KwstoreTest, ACancellationDeletesOnlyWhatTheSessionMayDelete)
{
    // alice's and bob's messages under one key, queued on OUT
    for (auto [id, user] : {std::pair<int64_t, const char *>{42, "alice"}, {43, "bob"}}) {
        QE *qe = message(id, nullptr, "4671", "X", user);
        ASSERT_EQ(kwstore_add(child(cimd_, user), qe, nullptr, nullptr, nullptr), 0);
        connector_add_to_user(out_, qe, 0);
    }
    struct Case {
        const char *what;
        const char *user;
        int permission;
        std::vector<int64_t> left;
    } cases[] = {
        {"a session without a user deletes nothing", nullptr, 0, {42, 43}},
        {"bob deletes his own", "bob", 0, {42}},
        {"the permission to delete any message", "carol", ACCESS_PERM_DELETEANY, {}},
    };
    for (const Case &k : cases) {
        neighbours().answer("access_getpermission", k.permission);
        pbuf_t *ids = kwstore_query(child(cimd_, k.user), nullptr, "4671", "X", nullptr, 1);
        EXPECT_EQ(pbuf_size(ids), 2) << k.what;
        pbuf_free(ids);
        std::vector<int64_t> left;
        list_foreach(
            out_->queue,
            [](void *qe, void *arg) {
                ((std::vector<int64_t> *)arg)->push_back(((QE *)qe)->id_private);
            },
            &left);
        EXPECT_EQ(left, k.left) << k.what;
    }
}

TEST_P(KwstoreTest, AFullKeyRefusesAndTheMessageIsNotTriedAgain)
{
    {
        zorvtest::CurrentConfig conf("KWSTORE_MAXENTRIES=2\nKWSTORE_EXPIRES=60\n");
        kwstore_refresh(nullptr);
    }
    EXPECT_EQ(kwstore_maxentries, 2);
    EXPECT_EQ(kwstore_expires, 60);
    connectorchild_t *ucp = child(ucp_, "alice");
    for (int i = 1; i <= 2; i++)
        EXPECT_EQ(record(ucp, message(i, "a", "b", "k")), 0);
    QE *third = message(3, "a", "b", "k");
    int rc = kwstore_add(ucp, third, nullptr, nullptr, nullptr);
    if (GetParam() == BACKEND_TC) {
        // the hash files hold a limit; LevelDB has none
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(third->flags & QE_FLAG_KWSTORED);
        kwstore_maxentries = -1;
        EXPECT_EQ(kwstore_add(ucp, third, nullptr, nullptr, nullptr), -1);
        pbuf_t *held = kwstore_get(ucp, "a", "b", nullptr);
        EXPECT_EQ(pbuf_size(held), 2);
        pbuf_free(held);
    } else {
        EXPECT_EQ(rc, 0);
    }
    qe_free2(third, 0);
    zorvtest::CurrentConfig defaults("\n");
    kwstore_refresh(nullptr);
    EXPECT_EQ(kwstore_maxentries, -1);
    EXPECT_EQ(kwstore_expires, 259200);
}

TEST_P(KwstoreTest, EightThreadsAddingToOneKeyLoseNothing)
{
    constexpr int kThreads = 8, kEach = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            connectorchild_t *cc = nullptr;
            for (int i = 0; i < kEach; i++) {
                std::string kw = std::to_string(t) + "-" + std::to_string(i);
                QE *qe = message(t * 1000 + i, "4670", "4671", kw.c_str());
                EXPECT_EQ(kwstore_add(cc, qe, nullptr, nullptr, nullptr), 0);
                qe_free2(qe, 0);
            }
        });
    for (auto &th : threads)
        th.join();
    pbuf_t *all = kwstore_get(nullptr, "4670", "4671", nullptr);
    EXPECT_EQ(pbuf_size(all), kThreads * kEach);
    pbuf_free(all);
}

INSTANTIATE_TEST_SUITE_P(Backends, KwstoreTest, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "HashFiles"
                                                                         : "LevelDb");
                         });

// ---- the walk over one key's entries ----------------------------------------------------------

// A store of one key in memory, reached through the dispatch.
struct MemoryStore {
    static inline std::vector<kwentry_t *> held;
    static inline int writes = 0;
    static pbuf_t *get_entries(void *, const char *)
    {
        if (held.empty())
            return nullptr;
        pbuf_t *p = pbuf_create(0, 0, kwentry_free);
        for (kwentry_t *e : held)
            pbuf_append(p, kwentry_clone(e));
        return p;
    }
    static int update_record(void *, const char *key, const vbuf_t *value)
    {
        writes++;
        clear();
        pbuf_t *p = storage_unpack_kwstore_entries(value->ptr, (int)value->len, key);
        for (int i = 0; i < pbuf_size(p); i++)
            held.push_back(kwentry_clone((kwentry_t *)pbuf_getat(p, i)));
        pbuf_free(p);
        return 0;
    }
    static void clear()
    {
        for (kwentry_t *e : held)
            kwentry_free(e);
        held.clear();
    }
    static void fill(std::initializer_list<const char *> kws)
    {
        clear();
        int n = 0;
        for (const char *kw : kws) {
            kwentry_t *e = kwentry_create_with_key("k");
            e->kw = kw ? xstrdup(kw) : nullptr;
            e->qeid_s = xstrdup(std::to_string(++n).c_str());
            held.push_back(e);
        }
    }
    static std::vector<std::string> kws()
    {
        std::vector<std::string> out;
        for (kwentry_t *e : held)
            out.push_back(str(e->kw) + ">" + str(e->kw_out));
        return out;
    }
};

class KwstoreRecordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override
    {
        kwstore_db_ops_t ops{};
        ops.get_entries = MemoryStore::get_entries;
        ops.update_record = MemoryStore::update_record;
        kwstore_db_setops(&ops);
        MemoryStore::writes = 0;
    }
    void TearDown() override
    {
        kwstore_db_setops(nullptr);
        MemoryStore::clear();
    }
};

TEST_F(KwstoreRecordTest, EachOperationOnAKey)
{
    kwentry_t *in = kwentry_create_with_key("k");
    in->kw = xstrdup("A");
    in->kw_out = xstrdup("out");
    struct Case {
        const char *what;
        int cmd;
        const char *kw;
        int matched, writes, found;
        std::vector<std::string> after;
    } cases[] = {
        {"update replaces every entry of the keyword", PROCESS_UPDATE, "A", 1, 1, 0,
         {"A>out", "B><null>", "A>out", "<null>><null>"}},
        {"update of an unknown keyword", PROCESS_UPDATE, "Z", 0, 0, 0,
         {"A><null>", "B><null>", "A><null>", "<null>><null>"}},
        {"update without keyword changes nothing", PROCESS_UPDATE, nullptr, 0, 0, 0,
         {"A><null>", "B><null>", "A><null>", "<null>><null>"}},
        {"get of a keyword", PROCESS_GET, "A", 1, 0, 2,
         {"A><null>", "B><null>", "A><null>", "<null>><null>"}},
        {"get of all", PROCESS_GET, nullptr, 0, 0, 4,
         {"A><null>", "B><null>", "A><null>", "<null>><null>"}},
        {"remove of a keyword", PROCESS_REMOVE, "A", 1, 1, 0, {"B><null>", "<null>><null>"}},
        {"remove of all empties the key", PROCESS_REMOVE, nullptr, 0, 1, 0, {}},
    };
    for (const Case &k : cases) {
        MemoryStore::fill({"A", "B", "A", nullptr});
        MemoryStore::writes = 0;
        pbuf_t *found = nullptr;
        EXPECT_EQ(kwstore_process_record(nullptr, k.cmd, "k", k.kw, in, &found), k.matched)
            << k.what;
        EXPECT_EQ(MemoryStore::writes, k.writes) << k.what;
        EXPECT_EQ(pbuf_size(found), k.found) << k.what;
        EXPECT_EQ(MemoryStore::kws(), k.after) << k.what;
        pbuf_free(found);
    }
    kwentry_free(in);
    MemoryStore::clear();
    EXPECT_EQ(kwstore_process_record(nullptr, PROCESS_GET, "k", "A", nullptr, nullptr), 0)
        << "an absent key";
}

TEST_F(KwstoreRecordTest, LargeKeysWarnAtEachThousandFromThreeThousand)
{
    zorvtest::LogCapture log(XLOG_WARNING);
    struct Case {
        int size;
        bool warns;
    } cases[] = {{999, false}, {2000, false}, {2999, false}, {3000, true},
                 {3001, false}, {4000, true}};
    for (const Case &k : cases) {
        MemoryStore::clear();
        for (int i = 0; i < k.size; i++)
            MemoryStore::held.push_back(kwentry_create_with_key("k"));
        log.begin();
        kwstore_process_record(nullptr, PROCESS_GET, "k", "none", nullptr, nullptr);
        std::string text = log.end();
        std::string want = "large kwentries for key k, size=" + std::to_string(k.size);
        EXPECT_EQ(text.find(want) != std::string::npos, k.warns) << k.size << ": " << text;
    }
}

} // namespace
