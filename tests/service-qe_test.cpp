// The message store over a web service, against a loopback HTTP server
// playing the four paths: the exact request bodies, the reading of
// "/qe/next" replies, and entries with binary and Latin-1 values fetched
// back unchanged.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "avl-pellan.h"
#include "confdir.h"
#include "connector.h"
#include "list.h"
#include "ll.h"
#include "loopbackhttp.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "service-qe.h"
#include "service.h"
#include "vbuf.h"
#include "testutil.h"

using zorvtest::HttpRequest;
using zorvtest::HttpResponse;
using zorvtest::LoopbackHttpServer;

namespace {

class ServiceQeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }
    void SetUp() override
    {
        services_init();
        connector_init();
        server_.set_handler([this](const HttpRequest &r) { return answer(r); });
        ASSERT_TRUE(server_.start());
        dynconf3_t *dc3 = conf_.load("SERVICE store <\nURL=" + server_.url("") + "\n>\n");
        ASSERT_NE(dc3, nullptr);
        ASSERT_EQ(services_create_all(dc3), 0);
        ASSERT_NE(service_find("store"), nullptr);
        qe_service_set(service_find("store"));
        c1_ = connector_create("c1");
        connector_add(c1_);
        cc_.connector = c1_;
    }
    void TearDown() override
    {
        server_.stop();
        services_stop_all();
        services_cleanup();
        zorvtest::release_connectors();
    }
    // The server keeps the last stored entry and offers it as the next.
    HttpResponse answer(const HttpRequest &r)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (r.target == "/qe/store") {
            size_t a = r.body.find("\"qe\": ");
            size_t b = r.body.rfind(", \"connector\"");
            stored_ = r.body.substr(a + 6, b - a - 6);
            return {status_, "", {}};
        }
        if (r.target == "/qe/next")
            return {status_, next_.empty() ? stored_ : next_, {}};
        if (r.target.rfind("/qe/queuesize", 0) == 0)
            return {status_, "17\n", {}};
        return {status_, "", {}};
    }
    std::string last_body()
    {
        auto reqs = server_.requests();
        return reqs.empty() ? "" : reqs.back().body;
    }
    QE *entry(const char *id)
    {
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_ID, id);
        return qe;
    }
    std::mutex lock_;
    std::string stored_, next_;
    int status_ = 200;
    LoopbackHttpServer server_;
    zorvtest::ConfigDir conf_;
    connector_t *c1_ = nullptr;
    connectorchild_t cc_{};
};

TEST_F(ServiceQeTest, RequestBodies)
{
    QE *qe = entry("901");
    qe->retry_offset = 3;
    qe->holduntil.tv_sec = 1700000000;
    qe_option_add(qe, QAP_OPTION_XUSERNAME, "a\"b\x01\xe9");
    EXPECT_EQ(qe_service_save(c1_, qe, nullptr), 0);
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/qe/store");
    std::string body = reqs[0].body;
    EXPECT_EQ(body, "{ \"qe\": { \"retry_offset\": \"3\", \"hold_until\": \"1700000000\", "
                    "\"ID\": \"901\", \"MSGTYPE\": \"1\", \"STATUS\": \"8\", \"QPRIORITY\": \"3\", "
                    "\"XUSERNAME\": \"a\\\"b\\u0001\\u00E9\" }, \"connector\": \"c1\" }");

    qe->fetched_for = xstrdup("c1");
    EXPECT_EQ(qe_service_remove(qe), 0);
    EXPECT_EQ(last_body(), "{ \"qeid\": \"901\", \"connector\": \"c1\", \"username\": "
                           "\"a\\\"b\\u0001\\u00E9\" }")
        << last_body();

    QE *fetched = qe_service_next_for(&cc_, "u1");
    EXPECT_EQ(last_body(), "{ \"connector\": \"c1\", \"username\": \"u1\" }");
    ASSERT_NE(fetched, nullptr);
    EXPECT_TRUE(fetched->flags & QE_FLAG_FROM_SERVICE);
    EXPECT_STREQ(fetched->fetched_for, "c1");
    EXPECT_EQ(fetched->retry_offset, 3);
    EXPECT_EQ(fetched->holduntil.tv_sec, 1700000000);
    EXPECT_STREQ(qe_option_get(fetched, QAP_OPTION_XUSERNAME), "a\"b\x01\xe9");
    qe_service_release(fetched);
    qe_free2(qe, 0);
}

// Binary and Latin-1 values come back byte for byte from the service.
TEST_F(ServiceQeTest, BinaryAndLatin1ValuesComeBackUnchanged)
{
    std::string binary;
    for (int i = 0; i < 256; i++)
        binary += (char)i;
    QE *qe = entry("902");
    qe_option_add2(qe, QAP_OPTION_MESSAGE, binary.data(), (int)binary.size());
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "J\xfcrgen");
    ASSERT_EQ(qe_service_save(c1_, qe, nullptr), 0);
    QE *back = qe_service_next_for(&cc_, "");
    ASSERT_NE(back, nullptr);
    int len = 0;
    const char *msg = qe_option_get2(back, QAP_OPTION_MESSAGE, &len);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(msg, (size_t)len), binary);
    EXPECT_STREQ(qe_option_get(back, QAP_OPTION_SOURCEADDR), "J\xfcrgen");
    EXPECT_STREQ(back->id_s, "902");
    qe_free2(back, 0);
    qe_free2(qe, 0);
}

TEST_F(ServiceQeTest, NextReplies)
{
    struct Case {
        const char *reply;
        bool entry;
        const char *message; // MESSAGE option, nullptr: none
        int64_t retry_offset, hold_until;
    } cases[] = {
        {"{}", false, nullptr, 0, 0},
        {"not json", false, nullptr, 0, 0},
        {"[1, 2]", false, nullptr, 0, 0},
        {"{ \"16\": \"by number\" }", true, "by number", 0, 0},
        {"{ \"MESSAGE\": [\"x\"], \"ID\": \"7\" }", true, nullptr, 0, 0},
        {"{ \"nosuchthing\": \"x\", \"MESSAGE\": \"m\" }", true, "m", 0, 0},
        {"{ \"retry_offset\": \"4\", \"hold_until\": \"99\" }", true, nullptr, 4, 99},
        {"{ \"retry_offset\": 5, \"hold_until\": 1700000001 }", true, nullptr, 5, 1700000001},
        {"{ \"MESSAGE\": \"a\\u00e9\\u20acb\" }", true, "a\xe9\xe2\x82\xac" "b", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        next_ = c.reply;
        QE *qe = qe_service_next_for(&cc_, "");
        ASSERT_EQ(qe != nullptr, c.entry);
        if (!qe)
            continue;
        const char *m = qe_option_get(qe, QAP_OPTION_MESSAGE);
        if (c.message)
            EXPECT_STREQ(m, c.message);
        else
            EXPECT_EQ(m, nullptr);
        EXPECT_EQ(qe->retry_offset, c.retry_offset);
        if (c.hold_until) { // else the creation time
            EXPECT_EQ(qe->holduntil.tv_sec, c.hold_until);
        }
        qe_free2(qe, 0);
    }
}

TEST_F(ServiceQeTest, QueueSizeAndFailures)
{
    connector_t *odd = connector_create("a b&c/\xe9");
    connector_add(odd);
    EXPECT_EQ(qe_service_queuesize(odd), 17);
    auto reqs = server_.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().target, "/qe/queuesize?connector=a%20b%26c%2F%E9");

    status_ = 500;
    QE *qe = entry("903");
    EXPECT_EQ(qe_service_save(c1_, qe, nullptr), 14);
    EXPECT_EQ(qe_service_queuesize(c1_), 0);
    EXPECT_EQ(qe_service_next_for(&cc_, ""), nullptr);
    EXPECT_EQ(qe_service_remove(qe), 0);
    qe_free2(qe, 0);
}

} // namespace
