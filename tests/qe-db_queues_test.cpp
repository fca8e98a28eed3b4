// zorv-real: qe-db
// The message store behind the real connector queues: the save of all
// queues walks every user's queue, and what it wrote comes back into the
// same users' queues after a restart, on real hash files and LevelDB
// databases; with a message-store service, the queues hand the service
// their entries and take the next one from it over a loopback HTTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "confdir.h"
#include "connector.h"
#include "connectorqueue.h"
#include "list.h"
#include "logcapture.h"
#include "loopbackhttp.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "qe-db.h"
#include "queue.h"
#include "queuetype.h"
#include "service.h"
#include "testutil.h"
#include "vbuf.h"

using zorvtest::HttpRequest;
using zorvtest::HttpResponse;
using zorvtest::LoopbackHttpServer;

namespace {

struct Backend {
    const char *name;
    backend_t backend;
};
const Backend kBackends[] = {{"hash file", BACKEND_TC}, {"LevelDB", BACKEND_LEVELDB}};

struct timeval at(time_t s)
{
    struct timeval tv{};
    tv.tv_sec = s;
    return tv;
}

class QeDbQueuesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override
    {
        qe_db_getops(&saved_ops_);
        qe_get_hooks(&saved_hooks_);
        qe_db_install_hooks();
        connector_init();
        connectorqueue_set_persistfiles(1);
    }
    void TearDown() override
    {
        qe_db_shutdown();
        qe_db_setops(&saved_ops_, 1);
        zorvtest::release_connectors();
        qe_set_hooks(&saved_hooks_);
        zorvtest::set_spooldir("");
    }
    static connector_t *make(const char *name, int type = CONNECTOR_TYPE_OUTGOING)
    {
        connector_t *c = connector_create(name);
        c->type = type;
        connector_add(c);
        return c;
    }
    static QE *entry(const char *id, const char *user = nullptr)
    {
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_ID, id);
        qe_option_add(qe, QAP_OPTION_DESTADDR, "4711");
        if (user)
            qe_option_add(qe, QAP_OPTION_XUSERNAME, user);
        return qe;
    }
    // the ids in one of the connector's queues (" ": the general one)
    static std::vector<std::string> ids(connector_t *c, const char *user)
    {
        std::vector<std::string> out;
        list_t *list = connector_getqueue_for(c, nullptr, 0, user, nullptr);
        if (strcmp(user, " ") != 0 && list == c->queue)
            return out; // the user has no queue of their own
        list_foreach(
            list, [](void *qe, void *arg) {
                ((std::vector<std::string> *)arg)->push_back(((QE *)qe)->id_s);
            },
            &out);
        std::sort(out.begin(), out.end());
        return out;
    }
    qe_db_ops_t saved_ops_{};
    qe_hooks_t saved_hooks_{};
};

using Ids = std::vector<std::string>;

// Entries waiting in users' queues of an INCOMING connector are written by
// the save of all queues with their connector, and a restart puts each back
// into its user's queue once; a closing connector's entries are left out.
TEST_F(QeDbQueuesTest, SaveAllWalksEveryUsersQueue)
{
    for (const Backend &be : kBackends) {
        SCOPED_TRACE(be.name);
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        qe_db_setbackend(be.backend);
        ASSERT_EQ(qe_db_init(), 0);
        connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
        connector_t *out = make("out");
        connector_t *closing = make("closing");
        connector_setflags(closing, 1, CONN_F2_CLOSING);
        // queued without being stored: only the save of all writes them
        struct Queued {
            connector_t *c;
            QE *qe;
        } queued[] = {
            {in, entry("11", "alice")}, {in, entry("12", "alice")}, {in, entry("13", "bob")},
            {in, entry("14")},          {out, entry("15")},         {closing, entry("16")},
        };
        for (const Queued &q : queued)
            ASSERT_EQ(connector_add_to_user(q.c, q.qe, 0), 0);
        ASSERT_EQ(ids(in, "alice"), (Ids{"11", "12"}));
        EXPECT_EQ(qe_db_save_all(), 0);

        // a restart: the queues go from memory, the store loads them back
        qe_db_shutdown();
        zorvtest::release_connectors();
        connector_init();
        in = make("in", CONNECTOR_TYPE_INCOMING);
        out = make("out");
        ASSERT_EQ(qe_db_init(), 0);
        zorvtest::LogCapture cap(XLOG_INFO);
        cap.begin();
        ASSERT_EQ(qe_db_loadall(), 0);
        // the line an operator reads after a restart counts them
        EXPECT_NE(cap.end().find("qe_db_loadall: 5 entries brought back from the message store in "),
                  std::string::npos);
        EXPECT_EQ(ids(in, "alice"), (Ids{"11", "12"}));
        EXPECT_EQ(ids(in, "bob"), (Ids{"13"}));
        EXPECT_EQ(ids(in, " "), (Ids{"14"}));
        EXPECT_EQ(ids(out, " "), (Ids{"15"}));
        EXPECT_EQ(zorvtest::neighbours().count("orphan_add"), 0);

        // taken out and finished, they are gone from the store as well
        connectorchild_t *alice = connector_createchild(in);
        mutex_lock(alice->userlock);
        alice->username = xstrdup("alice");
        mutex_unlock(alice->userlock);
        struct timeval now = at(time(nullptr) + 10);
        int taken = 0;
        while (QE *qe = connector_getqeorwait(alice, 0, nullptr, &now, nullptr, nullptr)) {
            EXPECT_NE(qe->flags & QE_FLAGS_STORED, 0);
            qe_free(qe);
            taken++;
        }
        EXPECT_EQ(taken, 3); // alice's two and the general one
        qe_db_shutdown();
        zorvtest::release_connectors();
        connector_init();
        in = make("in", CONNECTOR_TYPE_INCOMING);
        out = make("out");
        ASSERT_EQ(qe_db_init(), 0);
        cap.begin();
        ASSERT_EQ(qe_db_loadall(), 0);
        EXPECT_NE(cap.end().find("qe_db_loadall: 2 entries brought back from the message store in "),
                  std::string::npos);
        EXPECT_EQ(ids(in, "alice"), Ids{});
        EXPECT_EQ(ids(in, " "), Ids{});
        EXPECT_EQ(ids(in, "bob"), (Ids{"13"}));
        EXPECT_EQ(ids(out, " "), (Ids{"15"}));
        qe_db_shutdown();
        zorvtest::release_connectors();
        connector_init();
    }
}

// Stored entries whose connector is gone, and orphans (stored without a
// connector name), come back as orphans with their own log lines.
TEST_F(QeDbQueuesTest, EntriesWithoutTheirConnectorBecomeOrphans)
{
    zorvtest::TempDir spool;
    zorvtest::set_spooldir(spool.path());
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
    connector_t *gone = make("gone");
    QE *was_queued = entry("41");
    QE *orphan = entry("42");
    ASSERT_EQ(qe_db_save(gone, was_queued, nullptr), 0);
    ASSERT_EQ(qe_db_save(nullptr, orphan, nullptr), 0);
    qe_free2(was_queued, 0);
    qe_free2(orphan, 0);
    qe_db_shutdown();
    zorvtest::release_connectors();
    connector_init();
    zorvtest::neighbours().reset();
    ASSERT_EQ(qe_db_init(), 0);
    zorvtest::LogCapture cap(XLOG_DEBUG2);
    cap.begin();
    ASSERT_EQ(qe_db_loadall(), 0);
    std::string lines = cap.end();
    EXPECT_EQ(zorvtest::neighbours().count("orphan_add"), 2);
    EXPECT_NE(lines.find("connector_load_one: qe 41 is orphaned, can't find connector `gone'\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("connector_load_one: qe 42 is orphaned\n"), std::string::npos) << lines;
    // orphaned, they were brought back all the same
    EXPECT_NE(lines.find("qe_db_loadall: 2 entries brought back from the message store in "),
              std::string::npos)
        << lines;
}

// ---- the service as the queue ------------------------------------------------------------

class ServiceQueueTest : public QeDbQueuesTest {
protected:
    void SetUp() override
    {
        QeDbQueuesTest::SetUp();
        services_init();
        server_.set_handler([this](const HttpRequest &r) { return answer(r); });
        ASSERT_TRUE(server_.start());
        dynconf3_t *dc3 = conf_.load("SERVICE store <\nURL=" + server_.url("") + "\n>\n");
        ASSERT_NE(dc3, nullptr);
        ASSERT_EQ(services_create_all(dc3), 0);
        ASSERT_NE(service_find("store"), nullptr);
        qe_db_use_service(service_find("store"));
    }
    void TearDown() override
    {
        server_.stop();
        services_stop_all();
        services_cleanup();
        QeDbQueuesTest::TearDown();
    }
    // A queue at the service: "/qe/store" appends the stored entry, "/qe/next"
    // hands out the oldest one (or an empty object).
    HttpResponse answer(const HttpRequest &r)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (r.target == "/qe/store") {
            size_t a = r.body.find("\"qe\": ");
            size_t b = r.body.rfind(", \"connector\"");
            stored_.push_back(r.body.substr(a + 6, b - a - 6));
            return {200, "", {}};
        }
        if (r.target == "/qe/next") {
            if (stored_.empty())
                return {200, "{}", {}};
            std::string next = stored_.front();
            stored_.pop_front();
            return {200, next, {}};
        }
        if (r.target.rfind("/qe/queuesize", 0) == 0)
            return {200, std::to_string(stored_.size()) + "\n", {}};
        return {200, "", {}};
    }
    std::vector<HttpRequest> requests(const std::string &path)
    {
        std::vector<HttpRequest> out;
        for (const HttpRequest &r : server_.requests())
            if (r.target.rfind(path, 0) == 0)
                out.push_back(r);
        return out;
    }
    std::mutex lock_;
    std::deque<std::string> stored_;
    LoopbackHttpServer server_;
    zorvtest::ConfigDir conf_;
};

// An instance with a logged-in user asks the service for its next entry
// under its connector and user once its own queues are empty; the entry
// comes back whole, marked as fetched, and its end removes it from the
// service for that connector and user.
TEST_F(ServiceQueueTest, InstanceTakesItsNextEntryFromTheService)
{
    ASSERT_EQ(qe_db_queue_internally(), 0);
    connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
    connectorchild_t *cc = connector_createchild(in);
    mutex_lock(cc->userlock);
    cc->username = xstrdup("alice");
    mutex_unlock(cc->userlock);

    QE *qe = entry("21", "alice");
    qe_option_add(qe, QAP_OPTION_MESSAGE, "hello \xe9");
    ASSERT_EQ(connector_add_to_user(in, qe, 1), 0);
    EXPECT_EQ(ids(in, "alice"), Ids{});
    ASSERT_EQ(requests("/qe/store").size(), 1u);
    EXPECT_NE(requests("/qe/store")[0].body.find("\"connector\": \"in\""), std::string::npos);
    EXPECT_EQ(connector_queuesize(in, 100, 1), 1);

    // nothing from the service when the selection may not ask it
    struct timeval now = at(time(nullptr) + 10);
    EXPECT_EQ(connector_getqeorwait(cc, QE_MATCH_NO_DB, nullptr, &now, nullptr, nullptr), nullptr);
    EXPECT_TRUE(requests("/qe/next").empty());

    QE *got = connector_getqeorwait(cc, 0, nullptr, &now, nullptr, nullptr);
    auto next = requests("/qe/next");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].body, "{ \"connector\": \"in\", \"username\": \"alice\" }");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->id_s, "21");
    EXPECT_STREQ(qe_option_get(got, QAP_OPTION_MESSAGE), "hello \xe9");
    EXPECT_TRUE(got->flags & QE_FLAG_FROM_SERVICE);
    EXPECT_STREQ(got->fetched_for, "in");
    qe_free(got);
    auto removed = requests("/qe/remove");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].body,
              "{ \"qeid\": \"21\", \"connector\": \"in\", \"username\": \"alice\" }");

    // an empty answer is no entry
    EXPECT_EQ(connector_getqeorwait(cc, 0, nullptr, &now, nullptr, nullptr), nullptr);
    EXPECT_EQ(requests("/qe/next").size(), 2u);
}

// An entry bound to an instance stays in memory and is not written to the
// service: the service would hand it to any instance as well, and nothing
// would ever remove it there.
TEST_F(ServiceQueueTest, BoundEntryStaysInMemoryOnly)
{
    connector_t *out = make("out");
    connectorchild_t *cc = connector_createchild(out);
    QE *bound = entry("31");
    bound->instance = cc->instance;
    ASSERT_EQ(connector_add_to_user(out, bound, 1), 0);
    EXPECT_EQ(ids(out, " "), (Ids{"31"}));
    EXPECT_TRUE(requests("/qe/store").empty());

    struct timeval now = at(time(nullptr) + 10);
    QE *got = connector_getqeorwait(cc, 0, nullptr, &now, nullptr, nullptr);
    ASSERT_EQ(got, bound);
    qe_free(got);
    EXPECT_TRUE(requests("/qe/remove").empty());
    EXPECT_TRUE(requests("/qe/next").empty());
}

} // namespace
