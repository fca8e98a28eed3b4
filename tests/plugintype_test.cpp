/*
 * Checks the plugin call's two lookups between function numbers and names, and the life of its
 * request and response records. The lookup tests run through tables and need no set-up; the record
 * tests share a fixture that first registers the lists and options. They fill records by hand and
 * pass them through create, dup, clear and free, so a wrong owner shows up as a leak or a double
 * free as well as in the expectations.
 */
#include <gtest/gtest.h>

#include <string>

#include "list.h"
#include "memory.h"
#include "mutex.h"
#include "plugin.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

class PluginTypeTest : public ::testing::Test {
protected:
    void SetUp() override { zorvtest::register_lists_and_options(); }
};

TEST(PluginFunctionTest, NamesByNumber)
{
    // The lookup is not one to one: 35 and 36 share a name. Numbers without a name, 0 and -1
    // included, give the text "unknown" and not null.
    const struct {
        int number;
        const char *name;
    } cases[] = {
        {1, "before_receive"}, {2, "before_send"},    {7, "after_reload"},
        {8, "before_dlr"},     {10, "destroy_config"}, {11, "unknown"},
        {19, "unknown"},       {25, "db_appendid"},    {31, "unknown"},
        {32, "driver_set_message_status"},             {35, "transport_write"},
        {36, "transport_write"}, {38, "transport_read"}, {39, "url_handler"},
        {0, "unknown"},        {40, "unknown"},        {-1, "unknown"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(plugin_function_name(c.number), c.name) << c.number;
}

TEST(PluginFunctionTest, NumbersByName)
{
    // A shortened name finds the lowest number whose name begins with it: "before" gives 1,
    // before_receive, and not 2, before_send; the empty text gives 1 too. A length of 5 cuts
    // "routeXYZ" to "route", while -1 takes the whole text.
    const struct {
        const char *name;
        int len;
        int number;
    } cases[] = {
        {"route", -1, 5},        {"route_data", -1, -1},   {"after", -1, 3},
        {"before", -1, 1},       {"", -1, 1},              {"before_dlr", -1, -1},
        {"db_init", -1, -1},     {"url_handler", -1, -1},  {"transport_write", -1, 36},
        {"transport_read", -1, 38}, {"routeXYZ", 5, 5},     {"after_reload", -1, 7},
        {"driver_set_message_status", -1, 32},             {"create_configs", -1, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plugin_function_no(c.name, c.len), c.number) << c.name << "/" << c.len;
    EXPECT_EQ(plugin_function_no(nullptr, -1), -1);
}

TEST_F(PluginTypeTest, CreatedRequestIsWaitedForAndOwnsItsParts)
{
    pluginrequest_t *r = pluginrequest_create();
    ASSERT_NE(r->responseq, nullptr);
    ASSERT_NE(r->still_waiting_lock, nullptr);
    EXPECT_EQ(r->still_waiting, 1);
    EXPECT_EQ(r->route.len, 0u);
    // what the request owns goes with it (the sanitizer sees a leak)
    r->ccarg = vbuf_createbuf("arg");
    r->vbuf = vbuf_createbuf("data");
    vbuf_append(&r->route, "r1");
    vbuf_append(&r->route_data, "d1");
    list_insertx(r->responseq, pluginresponse_create());
    pluginrequest_free(r);
    pluginrequest_free(nullptr);
    pluginrequest_clear(nullptr);
}

TEST_F(PluginTypeTest, DupCopiesTheCallNotTheChain)
{
    pluginrequest_t tmpl;
    pluginrequest_init(&tmpl);
    tmpl.function = 3;
    tmpl.result = 4;
    // Any non-null address serves for these three pointers: the test compares them and does not
    // follow them.
    tmpl.qe = (QE *)&tmpl;
    tmpl.cc = (connectorchild_t *)&tmpl;
    tmpl.dlrinfo = (dlrinfo_t *)&tmpl;
    vbuf_append(&tmpl.route, "route");
    tmpl.ccarg = vbuf_createbuf("arg");
    // A buffer that exists but holds nothing has to become a null vbuf in the duplicate; a filled
    // one becomes a separate copy.
    for (const char *data : {"", "body"}) {
        vbuf_destroy(tmpl.vbuf);
        tmpl.vbuf = *data ? vbuf_createbuf(data) : vbuf_create(8, 8);
        pluginrequest_t *d = pluginrequest_dup(&tmpl);
        EXPECT_EQ(d->function, 3);
        EXPECT_EQ(d->result, 4);
        EXPECT_EQ((void *)d->qe, (void *)&tmpl);
        EXPECT_EQ((void *)d->cc, (void *)&tmpl);
        EXPECT_EQ((void *)d->dlrinfo, (void *)&tmpl);
        EXPECT_EQ(d->ccarg, nullptr);
        EXPECT_EQ(d->route.len, 0u);
        EXPECT_EQ(d->still_waiting, 1);
        EXPECT_NE(d->responseq, nullptr);
        EXPECT_NE(d->still_waiting_lock, tmpl.still_waiting_lock);
        if (*data) {
            ASSERT_NE(d->vbuf, nullptr);
            EXPECT_NE(d->vbuf, tmpl.vbuf);
            EXPECT_EQ(std::string(d->vbuf->ptr, d->vbuf->len), data);
        } else {
            EXPECT_EQ(d->vbuf, nullptr);
        }
        pluginrequest_free(d);
    }
    pluginrequest_clear(&tmpl);
}

TEST_F(PluginTypeTest, ResponseClearLeavesTheRouteToTheCaller)
{
    pluginresponse_t *r = pluginresponse_create();
    EXPECT_EQ(r->result, 0);
    r->errormessage = xstrdup("bad");
    r->route = xstrdup("kept");
    vbuf_append(&r->route_data, "x");
    r->appended = vbuf_createbuf("appended");
    char *route = r->route;
    pluginresponse_clear(r);
    EXPECT_EQ(r->errormessage, nullptr);
    EXPECT_EQ(r->route, route);
    EXPECT_EQ(r->route_data.len, 0u);
    // The route still belongs to the test, so it is freed here, before the record that points to
    // it.
    zorv_free(route);
    pluginresponse_free(r);
    pluginresponse_free(nullptr);
}

} // namespace
