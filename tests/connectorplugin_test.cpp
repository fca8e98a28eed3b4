// ctest-labels: tsan
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "avl-pellan.h"
#include "confdir.h"
#include "connector.h"
#include "connectorplugin.h"
#include "dynconf3.h"
#include "httpplugin.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "logcapture.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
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

// Drives the plugin calls of one incoming connector through its child, with two fakes that record
// what they were handed. Tests set the fakes' public fields between calls, so a setting stays in
// force until the test changes it.
class PluginChainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }

    void SetUp() override
    {
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        c_ = connector_create("C");
        c_->type = CONNECTOR_TYPE_INCOMING;
        connector_add(c_);
        cc_ = connector_createchild(c_);
        // Both fakes start with the same function codes. A test that narrows one of these sets
        // makes the chain pass over that plugin.
        first_.functions = {1, 2, 3, 4, 5, 8};
        second_.functions = {1, 2, 3, 4, 5, 8};
    }

    void TearDown() override
    {
        // Connectors are released while the log service still exists and before the fakes are
        // destroyed as members, because the connector's plugin list holds usages made by those
        // fakes.
        zorvtest::release_connectors();
        log_.reset();
    }

    // The connector's plugin list: each plugin with its argument text.
    void use(const std::vector<std::pair<FakePlugin *, std::string>> &plugins)
    {
        // The new list is filled completely between begin and publish, so a reader of the
        // published block finds either the earlier list or the whole new one. Dropping the pins
        // afterwards lets go of the earlier block.
        connconf_t *d = connector_conf_begin(c_);
        // The list owns its usages and frees them with pluginusage_free, so the usages need no
        // freeing in the tests.
        d->plugins = pbuf_create(4, 4, pluginusage_free);
        for (const auto &[p, arg] : plugins)
            pbuf_append(d->plugins, p->usage(arg));
        connector_conf_publish(c_);
        connector_pins_drop();
    }

    // Returns the connector's log lines without their time stamps, so that tests can compare them
    // as fixed text.
    std::vector<std::string> events()
    {
        char stamp[LOG_STAMP_SIZE];
        // Only the length of this fresh stamp is used. It relies on the logged stamps having that
        // same length, and substr would throw for a line shorter than it.
        size_t skip = (size_t)log_gettime(stamp, nullptr);
        std::vector<std::string> out;
        for (const auto &l : log_->lines("connector.C"))
            out.push_back(l.substr(skip));
        return out;
    }

    // Declared before the log service, so it is destroyed after it and the directory outlives the
    // log written there.
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    FakePlugin first_{"first"};
    FakePlugin second_{"second"};
};

TEST_F(PluginChainTest, RouteIsCarriedAndReplaced)
{
    // List order is call order: first_ is asked before second_, and what first_ answers becomes
    // input for second_.
    use({{&first_, "a=1"}, {&second_, ""}});
    first_.has_route = true;
    first_.route = "SMSC1";
    first_.route_data = "rd1";
    QE *qe = qe_create();

    // the second names none: the first one's route stands
    int code = -1;
    // The code was preset to -1, so a 0 afterwards proves that the call wrote it. The returned
    // string belongs to the caller and is released with zorv_free.
    char *target = connector_plugin_route(cc_, qe, &code);
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target, "SMSC1");
    EXPECT_EQ(code, 0);
    zorv_free(target);
    auto calls = second_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, PLUGIN_FUNC_ROUTE);
    // The route and its data come from first_'s answer, while the argument is second_'s own: "a=1"
    // must not leak into the next plugin's call.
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
    // first_ still answers SMSC1 here, so this shows a later plugin overriding an earlier one, not
    // merely filling a gap.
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
    // The route is released separately and before the response, since r is the only thing that
    // still points to it.
    zorv_free(r->route);
    pluginresponse_free(r);
    qe_free(qe);
}

TEST_F(PluginChainTest, RefusalStopsTheChainAndIsLogged)
{
    // first_ is the one that refuses, so any call recorded by second_ would mean the chain went on
    // after a refusal.
    use({{&first_, ""}, {&second_, ""}});
    QE *qe = qe_create();
    for (int refusal : {5, 17}) {
        first_.result = refusal;
        pluginresponse_t *r = nullptr;
        // A refusal still fills the response holder, so the caller has to free the response on
        // this path as well.
        EXPECT_EQ(connector_plugin(cc_, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &r), refusal);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->result, refusal);
        pluginresponse_free(r);
        // without a response holder nothing is logged
        EXPECT_EQ(connector_plugin(cc_, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr), refusal);
    }
    // Two refusal values times two calls each, with and without a response holder, give 4 calls.
    // Only the two calls with a holder appear in the log below.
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
    // The route function is not in this set, so first_ is passed over and its result 9 cannot stop
    // the chain before second_ names X.
    first_.functions = {2};
    first_.result = 9; // would refuse, but is never asked
    second_.has_route = true;
    second_.route = "X";
    // Both the queue entry and the place for the error code may be null.
    char *target = connector_plugin_route(cc_, nullptr, nullptr);
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target, "X");
    zorv_free(target);
    EXPECT_TRUE(first_.calls().empty());
    // a single usage is asked alone
    EXPECT_EQ(connector_call_single_plugin(cc_, nullptr, PLUGIN_FUNC_ROUTE, nullptr, nullptr), 0);
    // The list is here only to own the usage. It must live until the call returns, because the
    // call gets a bare pointer to an element.
    pbuf_t *u = pbuf_create(1, 1, pluginusage_free);
    pbuf_append(u, first_.usage("one"));
    EXPECT_EQ(connector_call_single_plugin(cc_, (pluginusage_t *)pbuf_getat(u, 0),
                                           PLUGIN_FUNC_BEFORE_SEND, nullptr, nullptr),
              9);
    pbuf_free(u);
    // The earlier route call skipped first_, so the direct call is the only one recorded, and it
    // carries the argument of its own usage, not that of the connector's list.
    ASSERT_EQ(first_.calls().size(), 1u);
    EXPECT_EQ(first_.calls()[0].ccarg, "one");
}

TEST_F(PluginChainTest, RefusedRouteGivesNoTargetAndTheErrorCode)
{
    use({{&first_, ""}});
    first_.result = 20;
    first_.has_route = true;
    // A route given along with a refusal must not come back as the target, although the plugin did
    // name one.
    first_.route = "IGNORED";
    struct {
        int errorcode;
        // The plugin's error code is passed on as it is, including 0. A refusal without a code
        // therefore looks the same to the caller as no route: a null target and code 0.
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
    // The result goes back from 20 to 0, so the null target comes from the absent response and not
    // from a refusal. has_route is still set, which shows that the route is not taken from
    // elsewhere.
    first_.result = 0;
    int code = -1;
    EXPECT_EQ(connector_plugin_route(cc_, nullptr, &code), nullptr);
    EXPECT_EQ(code, 0);
}

TEST_F(PluginChainTest, BeforeSendErrorText)
{
    use({{&first_, ""}});
    // Starts with text in it to show that the call empties the buffer even when it has no message
    // to store.
    vbuf_t *text = vbuf_createbuf("left over");
    // Result 0 accepts and yields 0 whatever the code says, as with 0 and 77. For a refusal a
    // nonzero error code replaces the result, so 16 with 88 gives 88, while 16 with 0 gives 16.
    // The message is stored only when there is such a code, so "no code" is dropped.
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
        // Assigned on each pass, since the fake keeps its fields. The last row has no message and
        // would otherwise still answer "credit exhausted" from the row before it.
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
    // Only the address of this variable matters: it must reach the plugin unchanged, and its
    // contents have no meaning as a report.
    int dlrinfo = 0;
    connector_plugin_dlr(cc_, PLUGIN_FUNC_AFTER_DLR, (struct dlrinfo_t *)&dlrinfo);
    // a refusal of an after-send hook is not a received message's refusal
    first_.result = 3;
    // The result 3 set on first_ ends the chain there, so second_ sees two of the three calls. The
    // null text has to reach the plugin as an empty string.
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
    // The levels are raised before any call, so a line absent from the debug log was not written,
    // rather than being filtered out by its level.
    cc_loglevel = XLOG_DEBUG2;
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
    xloglevel = XLOG_DEBUG2;
    QE *qe = qe_create();
    pluginresponse_t *r = nullptr;
    // The fixture's use() is not called, so no plugin was put in the list. The chain then accepts
    // with 0 and leaves the holder null, which means there is nothing to free.
    EXPECT_EQ(connector_plugin(cc_, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &r), 0);
    EXPECT_EQ(r, nullptr);
    int code = -1;
    EXPECT_EQ(connector_plugin_route(cc_, qe, &code), nullptr);
    EXPECT_EQ(code, 0);
    vbuf_t *text = vbuf_createbuf("x");
    EXPECT_EQ(connector_plugin_before_send(cc_, qe, text), 0);
    // The text is cleared even though no plugin was asked, so a caller never sees an old message
    // after an accepted send.
    EXPECT_EQ(text->len, 0u);
    vbuf_destroy(text);
    connector_plugin_result(cc_, PLUGIN_FUNC_AFTER_SEND, qe, 1, "t");
    connector_plugin_dlr(cc_, PLUGIN_FUNC_BEFORE_DLR, nullptr);
    // A null child is accepted too and counts as having no plugins.
    EXPECT_EQ(connector_plugin(nullptr, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr), 0);
    qe_free(qe);
    // of the chain's own lines only the before-send one is written
    std::string debug = zorvtest::read_file(log_->path("debug"));
    EXPECT_NE(debug.find("connector_plugin_before_send: (C,0) return 0"), std::string::npos);
    EXPECT_EQ(debug.find("connector_plugin_route: "), std::string::npos);
    EXPECT_EQ(debug.find("connector_plugincall: "), std::string::npos);
}

// ---- configuration: PLUGIN and URLHANDLER --------------------------------------------------

class PluginConfigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }
    void SetUp() override
    {
        zorvtest::neighbours().reset();
        // The instance count is shared state outside the fixture, so it is set here and put back
        // in TearDown; one test changes it to 3 and to 0.
        zorvtest::set_urlhandler_instances(1);
        connector_init();
        // Plain text files, not loadable libraries. For these tests it matters that h1.so and
        // h2.so exist, in contrast to names such as missing.so.
        zorvtest::write_file(dir_.file("h1.so"), "library 1\n");
        zorvtest::write_file(dir_.file("h2.so"), "library 2\n");
    }
    void TearDown() override
    {
        zorvtest::release_connectors();
        zorvtest::set_urlhandler_instances(1);
    }

    // the connector w: an INCOMING HTTP connector with these URLHANDLER lines
    dynconf3_t *handlers(const std::vector<std::string> &lines)
    {
        std::string text = "CONNECTOR w <\nPROTOCOL=HTTP\nTYPE=INCOMING\n"
                           "ADDRESS=http://127.0.0.1:9000/\nINSTANCES=1\n";
        for (const auto &l : lines)
            text += "URLHANDLER=" + l + "\n";
        return dir_.load(text + ">\n");
    }

    // Prefix and function are copied, so they can be compared after their block has gone. The
    // queue is a bare pointer, compared for identity, and may be followed only while some block
    // still carries that queue.
    struct Handler {
        std::string prefix, func;
        http_pluginqueue_t *queue;
    };
    // Copies the handlers of a block in list order. The caller must keep the block pinned during
    // the call, because the records are read in place.
    static std::vector<Handler> installed(const connconf_t *conf)
    {
        std::vector<Handler> out;
        for (int i = 0; i < pbuf_size(conf->urlhandlers); i++) {
            auto *h = (http_pluginconfig_t *)pbuf_getat(conf->urlhandlers, i);
            // The prefix is read by pointer and length rather than as a terminated string, and a
            // missing function name becomes an empty one.
            out.push_back({std::string(h->prefix.ptr, h->prefix.len), h->funcname ? h->funcname : "",
                           h->queue});
        }
        return out;
    }

    zorvtest::ConfigDir dir_;
};

TEST_F(PluginConfigTest, UrlHandlersCarryTheirQueuesAcrossRefreshes)
{
    // /c and /d share library and function on purpose, to test how equal lines are paired on a
    // refresh. /e names a file that does not exist, so four of the five lines remain.
    dynconf3_t *a = handlers({"/a:h1.so:fa", "/b:h1.so:fb", "/c:h2.so:fc", "/d:h2.so:fc",
                              "/e:missing.so:fe"});
    dynconf3_t *b = handlers({"/a:h1.so:fa", "/b:h1.so:fx", "/c2:h2.so:fc", "/d2:h2.so:fc"});
    dynconf3_t *c = handlers({"/a:h1.so:fa"});
    ASSERT_EQ(connector_createall(a, 0, 1), 0) << "an unopenable library is left out";
    connector_t *w = connector_getbyname("w");
    ASSERT_NE(w, nullptr);
    std::string h1 = dir_.file("h1.so"), h2 = dir_.file("h2.so");

    connector_pin_t old_pin{};
    // This pin is held across the next refresh, so old must stay readable until it is unpinned
    // further down.
    const connconf_t *old = connector_pin(w, &old_pin);
    auto first = installed(old);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[3].prefix, "/d");
    zorvtest::HandlerCounts n = zorvtest::urlhandler_counts();
    EXPECT_EQ(n.records, 4);
    EXPECT_EQ(n.queues, 4);
    // Each record opens its library for itself: two lines on h1.so make two opens, not one shared
    // open.
    EXPECT_EQ(zorvtest::urlhandler_opens(h1), 2);
    EXPECT_EQ(zorvtest::urlhandler_opens(h2), 2);

    // a refresh while a reader still holds the old block
    zorvtest::set_urlhandler_instances(3);
    ASSERT_EQ(connector_createall(b, 1, 0), 0);
    connector_pin_t pin{};
    // Now pins the newly published block, while old_pin still holds the earlier one. The contents
    // are copied, so this pin can be released at once.
    auto second = installed(connector_pin(w, &pin));
    connector_unpin(&pin);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[0].prefix, "/a");
    EXPECT_EQ(second[0].queue, first[0].queue) << "an unchanged line keeps its worker queue";
    // Read atomically because the count lives in the queue, which the old and the new record
    // share, and not in the record itself.
    EXPECT_EQ(__atomic_load_n(&second[0].queue->instances, __ATOMIC_ACQUIRE), 3)
        << "with the instance count of the new line";
    EXPECT_EQ(second[1].func, "fx");
    EXPECT_NE(second[1].queue, first[1].queue) << "a changed function gets a new record";
    // two lines of one library and function pair one to one in order
    EXPECT_EQ(second[2].prefix, "/c2");
    // The prefix takes no part in the matching: /c became /c2 and /d became /d2, yet the queues
    // stay, since file and function are the same.
    EXPECT_EQ(second[2].queue, first[2].queue);
    EXPECT_EQ(second[3].prefix, "/d2");
    EXPECT_EQ(second[3].queue, first[3].queue);
    // the old block's records are untouched while it is read
    auto still = installed(old);
    EXPECT_EQ(still[1].prefix, "/b");
    EXPECT_EQ(still[1].func, "fb");
    EXPECT_EQ(still[1].queue, first[1].queue);
    n = zorvtest::urlhandler_counts();
    // Four old and four new records exist side by side. Three queues are shared between them, so
    // the fourth old queue and the one for fx bring the queues to 5.
    EXPECT_EQ(n.records, 8);
    EXPECT_EQ(n.queues, 5);
    // the old records and their libraries go with the old block
    connector_unpin(&old_pin);
    // With the last hold on the old block gone, its four records go as well. The queue of fb goes
    // with them, as no new record took it over, leaving 4 and 4.
    connector_pins_drop();
    n = zorvtest::urlhandler_counts();
    EXPECT_EQ(n.records, 4);
    EXPECT_EQ(n.queues, 4);
    EXPECT_EQ(zorvtest::urlhandler_opens(h1), 2);
    EXPECT_EQ(zorvtest::urlhandler_opens(h2), 2);

    // a removed line's record goes
    ASSERT_EQ(connector_createall(c, 1, 0), 0);
    connector_pins_drop();
    connector_pin(w, &pin);
    // Has to run before the unpin on the next line, which ends the right to read pin.conf.
    auto third = installed(pin.conf);
    connector_unpin(&pin);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].queue, first[0].queue);
    n = zorvtest::urlhandler_counts();
    EXPECT_EQ(n.records, 1);
    EXPECT_EQ(n.queues, 1);
    EXPECT_EQ(zorvtest::urlhandler_opens(h2), 0);

    // a handler in use whose queue has no instances fails the section
    zorvtest::set_urlhandler_instances(0);
    // Loads the same single line again so that the kept queue of /a takes the count 0. This load
    // still succeeds; the failure is expected from the next one.
    ASSERT_EQ(connector_createall(c, 1, 0), 0);
    zorvtest::LogCapture log(XLOG_DEBUG2);
    // Capturing starts only now, so the message found below must come from the failing load.
    log.begin();
    EXPECT_EQ(connector_createall(b, 1, 1), 1);
    std::string lines = log.end();
    // first[0].queue can still be followed here because the /a line was in every load and its
    // queue was carried along each time.
    EXPECT_NE(lines.find("connector_set_pluginconfigs: plugin `" + std::string(first[0].queue->name) +
                         "' is used, despite having no instances."),
              std::string::npos)
        << lines;
}

TEST_F(PluginConfigTest, UrlHandlerValuesSplitIntoThreeFields)
{
    // Splitting stops at the first empty field, so "/p::f" counts 1 and ":h1.so:f" counts 0, and
    // the later fields are not used. Text after a third colon is dropped: "f:more" gives f. A
    // relative file is placed in the configuration directory, an absolute one is kept. A missing
    // function alone does not mark the record as failed, but a missing or unopenable file does.
    struct {
        const char *value;
        int n;
        const char *prefix, *file, *func;
        bool failed;
    } cases[] = {
        {"/p:h1.so:f", 3, "/p", "@DIR@/h1.so", "f", false},
        {"/p:/abs/lib.so:f", 3, "/p", "/abs/lib.so", "f", true},
        {"/p:h1.so:f:more", 3, "/p", "@DIR@/h1.so", "f", false},
        {"/p:h1.so", 2, "/p", "@DIR@/h1.so", "", false},
        {"/p", 1, "/p", "", "", true},
        {"/p::f", 1, "/p", "", "", true},
        {":h1.so:f", 0, "", "", "", true},
        {"/p:s.pl:f", 3, "/p", "@DIR@/s.pl", "f", true}, // no PERL_SERVER
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.value);
        zorvtest::LogCapture log(XLOG_DEBUG2);
        log.begin();
        pbuf_t *list = pbuf_create(2, 2, http_pluginconfig_free);
        // The returned record belongs to the list, so r is valid only until the list is freed. A
        // failed value is still appended, marked by its flag, which is why the size is 1 in each
        // case.
        http_pluginconfig_t *r = connector_parse_urlhandler(k.value, list);
        std::string lines = log.end();
        ASSERT_EQ(pbuf_size(list), 1);
        EXPECT_NE(lines.find("connector_parse_urlhandler: Got n=" + std::to_string(k.n) + ", prefix `" +
                             k.prefix + "'"),
                  std::string::npos)
            << lines;
        EXPECT_EQ(std::string(r->prefix.ptr ? r->prefix.ptr : "", r->prefix.len), k.prefix);
        EXPECT_EQ(std::string(r->filename ? r->filename : ""), dir_.expand(k.file));
        EXPECT_EQ(std::string(r->funcname ? r->funcname : ""), k.func);
        EXPECT_EQ((r->flags & HTTP_PLUGIN_FLAG_FAILED) != 0, k.failed);
        if (std::string(k.file).find(".pl") != std::string::npos) {
            EXPECT_NE(lines.find("requires PERL_SERVER to be set"), std::string::npos);
        }
        pbuf_free(list);
    }
    // Two records are equal when file name and function name agree, and a name set on one side
    // only makes them differ. The literals are never freed, as these records are in no list.
    http_pluginconfig_t a{}, b{};
    EXPECT_TRUE(http_pluginconfig_equal(&a, &b)) << "both without names";
    a.filename = (char *)"x";
    EXPECT_FALSE(http_pluginconfig_equal(&a, &b));
    b.filename = (char *)"x";
    b.funcname = (char *)"f";
    EXPECT_FALSE(http_pluginconfig_equal(&a, &b));
    a.funcname = (char *)"f";
    EXPECT_TRUE(http_pluginconfig_equal(&a, &b));
    a.flags = HTTP_PLUGIN_FLAG_REMOVE;
    EXPECT_TRUE(http_pluginconfig_should_remove(&a));
    EXPECT_FALSE(http_pluginconfig_should_remove(&b));
}

TEST_F(PluginConfigTest, PluginValuesNameUsagesWithArguments)
{
    // The fakes are found by these names when the values are loaded, so they have to exist before
    // the first load.
    FakePlugin a("a"), b("b");
    connector_t *c = connector_create("p");
    // Names are split at commas and keep their order across several values. The first colon ends
    // the name and the rest is the argument, so "b:x:y" gives "x:y". Blanks are not trimmed, and
    // one empty or unknown name refuses the whole list, even if the others are good.
    struct {
        std::vector<std::string> values;
        std::vector<std::pair<std::string, std::string>> usages; // empty: refused
    } cases[] = {
        {{"a,b:x"}, {{"a", ""}, {"b", "x"}}},
        {{"a", "b:x:y"}, {{"a", ""}, {"b", "x:y"}}},
        {{"b:"}, {{"b", ""}}},
        {{"a, b"}, {}},
        {{"a,,b"}, {}},
        {{"a", "c"}, {}},
    };
    for (const auto &k : cases) {
        pbuf_t *values = pbuf_create(2, 2, (pbuf_func_free_t)vbuf_destroy);
        for (const auto &v : k.values)
            pbuf_append(values, vbuf_createbuf(v.c_str()));
        int flags = 0;
        pbuf_t *list = connector_loadplugins(c, values, &flags);
        // Freed before the usages are looked at, so their arguments must not point into the
        // configured values.
        pbuf_free(values);
        if (k.usages.empty()) {
            EXPECT_EQ(list, nullptr) << k.values[0];
            continue;
        }
        ASSERT_NE(list, nullptr) << k.values[0];
        ASSERT_EQ(pbuf_size(list), (int)k.usages.size());
        for (int i = 0; i < pbuf_size(list); i++) {
            auto *u = (pluginusage_t *)pbuf_getat(list, i);
            EXPECT_EQ(u->pluginconfig, (k.usages[i].first == "a" ? a : b).config());
            EXPECT_EQ(std::string(u->arg.ptr ? u->arg.ptr : "", u->arg.len), k.usages[i].second);
        }
        EXPECT_EQ(flags, 0);
        pbuf_free(list);
    }
    // Set before loading, because the flag is worked out while the values are loaded.
    b.functions = {PLUGIN_FUNC_BEFORE_ROUTE};
    pbuf_t *values = pbuf_create(2, 2, (pbuf_func_free_t)vbuf_destroy);
    pbuf_append(values, vbuf_createbuf("a,b"));
    int flags = 0;
    // Only the flag is of interest here, so the list is freed straight away.
    pbuf_free(connector_loadplugins(c, values, &flags));
    pbuf_free(values);
    EXPECT_EQ(flags, 1) << "a plugin with a before-route hook";
    // This connector was never passed to connector_add, so the test frees it itself.
    connector_free(c);
}

} // namespace
