#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "avl-pellan.h"
#include "connector.h"
#include "connectorplugin.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "pbuf.h"
#include "plugin.h"
#include "plugins.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

using zorvtest::FakePlugin;
using zorvtest::PluginCall;

class PluginChainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
        qap_init_options();
    }

    void SetUp() override
    {
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        c_ = connector_create("C");
        c_->type = CONNECTOR_TYPE_INCOMING;
        connector_add(c_);
        cc_ = connector_createchild(c_);
        first_.functions = {1, 2, 3, 4, 5, 8};
        second_.functions = {1, 2, 3, 4, 5, 8};
    }

    void TearDown() override
    {
        connector_pins_drop();
        connectors_clear();
        connectors_release_all();
        log_.reset();
    }

    // The connector's plugin list: each plugin with its argument text.
    void use(const std::vector<std::pair<FakePlugin *, std::string>> &plugins)
    {
        connconf_t *d = connector_conf_begin(c_);
        d->plugins = pbuf_create(4, 4, pluginusage_free);
        for (const auto &[p, arg] : plugins)
            pbuf_append(d->plugins, p->usage(arg));
        connector_conf_publish(c_);
        connector_pins_drop();
    }

    std::vector<std::string> events()
    {
        char stamp[LOG_STAMP_SIZE];
        size_t skip = (size_t)log_gettime(stamp, nullptr);
        std::vector<std::string> out;
        for (const auto &l : log_->lines("connector.C"))
            out.push_back(l.substr(skip));
        return out;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    FakePlugin first_{"first"};
    FakePlugin second_{"second"};
};

TEST_F(PluginChainTest, RouteIsCarriedAndReplaced)
{
    use({{&first_, "a=1"}, {&second_, ""}});
    first_.has_route = true;
    first_.route = "SMSC1";
    first_.route_data = "rd1";
    QE *qe = qe_create();

    // the second names none: the first one's route stands
    int code = -1;
    char *target = connector_plugin_route(cc_, qe, &code);
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target, "SMSC1");
    EXPECT_EQ(code, 0);
    zorv_free(target);
    auto calls = second_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, PLUGIN_FUNC_ROUTE);
    EXPECT_EQ(calls[0].route, "SMSC1");
    EXPECT_EQ(calls[0].route_data, "rd1");
    EXPECT_EQ(calls[0].ccarg, "");
    EXPECT_EQ(calls[0].qe, qe);
    EXPECT_EQ(calls[0].cc, cc_);
    ASSERT_EQ(first_.calls().size(), 1u);
    EXPECT_EQ(first_.calls()[0].ccarg, "a=1");
    EXPECT_EQ(first_.calls()[0].route, "");

    // the second names another: that one wins
    second_.has_route = true;
    second_.route = "SMSC2";
    target = connector_plugin_route(cc_, qe, &code);
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target, "SMSC2");
    zorv_free(target);

    // a response holder gets the last response with the route
    pluginresponse_t *r = nullptr;
    EXPECT_EQ(connector_plugin(cc_, PLUGIN_FUNC_ROUTE, qe, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->route, "SMSC2");
    zorv_free(r->route);
    pluginresponse_free(r);
    qe_free(qe);
}

TEST_F(PluginChainTest, RefusalStopsTheChainAndIsLogged)
{
    use({{&first_, ""}, {&second_, ""}});
    QE *qe = qe_create();
    for (int refusal : {5, 17}) {
        first_.result = refusal;
        pluginresponse_t *r = nullptr;
        EXPECT_EQ(connector_plugin(cc_, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &r), refusal);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->result, refusal);
        pluginresponse_free(r);
        // without a response holder nothing is logged
        EXPECT_EQ(connector_plugin(cc_, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr), refusal);
    }
    EXPECT_EQ(first_.calls().size(), 4u);
    EXPECT_TRUE(second_.calls().empty());
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "(0) RECEIVE ERR (info=\"5 first\") 025:1 061:8 118:3",
                            "(0) RECEIVE ERR (info=\"17 first\") 025:1 061:8 118:3",
                        }));
    qe_free(qe);
}

TEST_F(PluginChainTest, PluginsWithoutTheFunctionAreSkipped)
{
    use({{&first_, ""}, {&second_, ""}});
    first_.functions = {2};
    first_.result = 9; // would refuse, but is never asked
    second_.has_route = true;
    second_.route = "X";
    char *target = connector_plugin_route(cc_, nullptr, nullptr);
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target, "X");
    zorv_free(target);
    EXPECT_TRUE(first_.calls().empty());
    // a single usage is asked alone
    EXPECT_EQ(connector_call_single_plugin(cc_, nullptr, PLUGIN_FUNC_ROUTE, nullptr, nullptr), 0);
    pbuf_t *u = pbuf_create(1, 1, pluginusage_free);
    pbuf_append(u, first_.usage("one"));
    EXPECT_EQ(connector_call_single_plugin(cc_, (pluginusage_t *)pbuf_getat(u, 0),
                                           PLUGIN_FUNC_BEFORE_SEND, nullptr, nullptr),
              9);
    pbuf_free(u);
    ASSERT_EQ(first_.calls().size(), 1u);
    EXPECT_EQ(first_.calls()[0].ccarg, "one");
}

TEST_F(PluginChainTest, RefusedRouteGivesNoTargetAndTheErrorCode)
{
    use({{&first_, ""}});
    first_.result = 20;
    first_.has_route = true;
    first_.route = "IGNORED";
    struct {
        int errorcode;
        int want;
    } cases[] = {{0, 0}, {42, 42}};
    for (const auto &k : cases) {
        first_.errorcode = k.errorcode;
        int code = -1;
        EXPECT_EQ(connector_plugin_route(cc_, nullptr, &code), nullptr);
        EXPECT_EQ(code, k.want);
    }
    // no response at all: no target, no code
    first_.respond = false;
    first_.result = 0;
    int code = -1;
    EXPECT_EQ(connector_plugin_route(cc_, nullptr, &code), nullptr);
    EXPECT_EQ(code, 0);
}

TEST_F(PluginChainTest, BeforeSendErrorText)
{
    use({{&first_, ""}});
    vbuf_t *text = vbuf_createbuf("left over");
    struct {
        int result, errorcode;
        const char *message;
        int want;
        std::string text;
    } cases[] = {
        {0, 0, nullptr, 0, ""},
        {0, 77, "ignored while accepted", 0, ""},
        {16, 0, "no code", 16, ""},
        {16, 88, "credit exhausted", 88, "credit exhausted"},
        {17, 89, nullptr, 89, ""},
    };
    for (const auto &k : cases) {
        first_.result = k.result;
        first_.errorcode = k.errorcode;
        first_.errormessage = k.message ? k.message : "";
        EXPECT_EQ(connector_plugin_before_send(cc_, nullptr, text), k.want) << k.result;
        EXPECT_EQ(std::string(vbuf_tostring(text)), k.text) << k.result;
    }
    vbuf_destroy(text);
}

TEST_F(PluginChainTest, ResultsAndReportsReachThePlugins)
{
    use({{&first_, "x"}, {&second_, ""}});
    QE *qe = qe_create();
    connector_plugin_result(cc_, PLUGIN_FUNC_AFTER_SEND, qe, 5, "expired in the queue");
    int dlrinfo = 0;
    connector_plugin_dlr(cc_, PLUGIN_FUNC_AFTER_DLR, (struct dlrinfo_t *)&dlrinfo);
    // a refusal of an after-send hook is not a received message's refusal
    first_.result = 3;
    connector_plugin_result(cc_, PLUGIN_FUNC_AFTER_SEND, qe, 1, nullptr);
    auto calls = first_.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].function, PLUGIN_FUNC_AFTER_SEND);
    EXPECT_EQ(calls[0].result, 5);
    EXPECT_EQ(calls[0].vbuf, "expired in the queue");
    EXPECT_EQ(calls[0].qe, qe);
    EXPECT_EQ(calls[1].function, PLUGIN_FUNC_AFTER_DLR);
    EXPECT_EQ(calls[1].dlrinfo, &dlrinfo);
    EXPECT_EQ(calls[1].qe, nullptr);
    EXPECT_EQ(calls[2].vbuf, "");
    EXPECT_EQ(second_.calls().size(), 2u);
    EXPECT_TRUE(events().empty());
    qe_free(qe);
}

TEST_F(PluginChainTest, NoPlugins)
{
    cc_loglevel = XLOG_DEBUG2;
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
    xloglevel = XLOG_DEBUG2;
    QE *qe = qe_create();
    pluginresponse_t *r = nullptr;
    EXPECT_EQ(connector_plugin(cc_, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &r), 0);
    EXPECT_EQ(r, nullptr);
    int code = -1;
    EXPECT_EQ(connector_plugin_route(cc_, qe, &code), nullptr);
    EXPECT_EQ(code, 0);
    vbuf_t *text = vbuf_createbuf("x");
    EXPECT_EQ(connector_plugin_before_send(cc_, qe, text), 0);
    EXPECT_EQ(text->len, 0u);
    vbuf_destroy(text);
    connector_plugin_result(cc_, PLUGIN_FUNC_AFTER_SEND, qe, 1, "t");
    connector_plugin_dlr(cc_, PLUGIN_FUNC_BEFORE_DLR, nullptr);
    EXPECT_EQ(connector_plugin(nullptr, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr), 0);
    qe_free(qe);
    // of the chain's own lines only the before-send one is written
    std::string debug = zorvtest::read_file(log_->path("debug"));
    EXPECT_NE(debug.find("connector_plugin_before_send: (C,0) return 0"), std::string::npos);
    EXPECT_EQ(debug.find("connector_plugin_route: "), std::string::npos);
    EXPECT_EQ(debug.find("connector_plugincall: "), std::string::npos);
}

} // namespace
