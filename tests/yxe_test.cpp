// The external-program connector's retry decision, through the framework's
// retry rules (no retry scheme configured): what the instance's retry
// flags and hold delay become for each failure an instance reports.
// zorv-real: yxe
#include <gtest/gtest.h>

#include <sys/time.h>

#include "connector.h"
#include "connectorutil.h"
#include "testutil.h"
#include "yxe.h"

namespace {

class YxeRetries : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override { connector_init(); }
    void TearDown() override { zorvtest::release_connectors(); }

    connectorchild_t *instance()
    {
        connector_t *c = connector_create("yxe");
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_YXE;
        yxe_func_setup(c);
        connconf_t *d = connector_conf_begin(c);
        d->retrytime = 30;
        connector_conf_publish(c);
        connector_add(c);
        connector_pins_drop();
        return connector_createchild(c);
    }
};

// A message failure (level 1) is retried except for the codes 1, 8 and 9;
// 127 (no program, or one ended by a signal) also counts against the
// instance. A failed connection to the helper (level 0, command 0) waits
// 5 s; other connection failures keep the connector's retry time.
TEST_F(YxeRetries, FlagsAndHoldDelayByFailure)
{
    struct Case {
        int level, command, status;
        int flags;
        long hold; // seconds
    };
    const Case cases[] = {
        {1, 1, 1, 0, 30},
        {1, 1, 8, 0, 30},
        {1, 1, 9, 0, 30},
        {1, 1, 2, RETRY_FLAG_RETRY, 30},
        {1, 1, 3, RETRY_FLAG_RETRY, 30},
        {1, 1, 126, RETRY_FLAG_RETRY, 30},
        {1, 1, 127, RETRY_FLAG_RETRY | RETRY_FLAG_CONNFAIL, 30},
        {0, 0, 111, RETRY_FLAG_RETRY | RETRY_FLAG_CONNFAIL, 5},
        {0, 2, 111, RETRY_FLAG_RETRY | RETRY_FLAG_CONNFAIL, 30},
    };
    connectorchild_t *cc = instance();
    ASSERT_NE(cc, nullptr);
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.level) + "/" + std::to_string(k.command) + "/" +
                     std::to_string(k.status));
        connector_update_retries(cc, k.level, k.command, k.status);
        EXPECT_EQ(cc->retryflags, k.flags);
        EXPECT_EQ(cc_getholddelay(cc).tv_sec, k.hold);
    }
}

} // namespace
