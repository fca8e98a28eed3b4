#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>

#include "avl-pellan.h"
#include "connector.h"
#include "connectorutil.h"
#include "currentconf.h"
#include "httptransport.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "logcapture.h"
#include "neighbours.h"
#include "qap.h"

using zorvtest::neighbours;

namespace {

const char *const kOwn = ZORV_DRV_OWN;
const char *const kHttp = ZORV_DRV_HTTP;
const char *const kNoSetup = ZORV_DRV_NOSETUP;

// funcexists 33 to 38 as a string of digits, transport_init first
std::string transport_marks(const protodriver_t *pd)
{
    std::string s;
    for (int i = DLL_FUNCNO_TRANSPORT_INIT; i <= DLL_FUNCNO_TRANSPORT_READ2; i++)
        s += pd->funcexists[i] ? '1' : '0';
    return s;
}

// funcexists 27 to 30: the four encoders
std::string encoder_marks(const protodriver_t *pd)
{
    std::string s;
    for (int i = DLL_FUNCNO_ENCODE_LOGIN; i <= DLL_FUNCNO_ENCODE_LOGOUT; i++)
        s += pd->funcexists[i] ? '1' : '0';
    return s;
}

void expect_http_transport(const protodriver_t *pd)
{
    EXPECT_EQ(transport_marks(pd), "110101"); // init, free, write2, read2
    EXPECT_EQ(pd->transport_init, &httptransport_init);
    EXPECT_EQ(pd->transport_free, &httptransport_free);
    EXPECT_EQ(pd->write2, &httptransport_write);
    EXPECT_EQ(pd->read2, &httptransport_read);
    EXPECT_EQ(pd->write, nullptr);
    EXPECT_EQ(pd->read, nullptr);
}

class DriverBindingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
        qap_init_options();
    }
    void SetUp() override
    {
        neighbours().reset();
        connector_init();
    }
    void TearDown() override
    {
        connector_pins_drop();
        connectors_clear();
        connectors_release_all();
    }
    // A DLL connector with a draft of its configuration open.
    static connconf_t *draft(const char *name, int instances = 1)
    {
        connector_t *c = connector_create(name);
        c->protocol = PROTOCOL_DLL;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        d->instances = instances;
        return d;
    }
};

// A library with driver_setup returning 0x1 brings its own transport: the
// table holds the library's functions and marks what it found.
TEST_F(DriverBindingTest, LibraryWithItsOwnTransport)
{
    connconf_t *d = draft("OWN");
    connector_t *c = d->connector;
    ASSERT_EQ(connector_openlibrary(c, kOwn, "account=1"), 1);
    ASSERT_NE(d->dllhandle, nullptr);
    EXPECT_EQ(zorvtest::dll_uses(kOwn), 1);
    protodriver_t *pd = d->protodriver;
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(pd->flags, DLL_FLAG_OWN_TRANSPORT);
    auto config = (const char *(*)(void))dlsym(d->dllhandle, "drv_config");
    ASSERT_NE(config, nullptr);
    EXPECT_STREQ(config(), "account=1");

    EXPECT_EQ(encoder_marks(pd), "1111");
    EXPECT_EQ(transport_marks(pd), "111111");
    // every entry is the library's own
    EXPECT_EQ(pd->shutdown(c), 1);
    EXPECT_EQ(pd->init(nullptr), 26);
    EXPECT_EQ(pd->func_free(nullptr), 2);
    EXPECT_EQ(pd->encodelogin(nullptr, nullptr), 27);
    EXPECT_EQ(pd->encodemessage(nullptr, nullptr), 28);
    EXPECT_EQ(pd->encodepoll(nullptr, nullptr), 29);
    EXPECT_EQ(pd->encodelogout(nullptr, nullptr), 30);
    EXPECT_EQ(pd->setmessagestatus(nullptr, nullptr, 0), 31);
    EXPECT_EQ(pd->setmessagestatus2, nullptr); // not looked up
    EXPECT_EQ(pd->transport_init(nullptr), 33);
    EXPECT_EQ(pd->transport_free(nullptr), 34);
    EXPECT_EQ(pd->write(nullptr, nullptr), 35);
    EXPECT_EQ(pd->write2(nullptr, nullptr), 36);
    EXPECT_EQ(pd->read(nullptr, nullptr, nullptr, nullptr), 37);
    EXPECT_EQ(pd->read2(nullptr, nullptr), 38);
    // the library's own transport stays
    connector_protodriver_setdefault(c);
    EXPECT_EQ(transport_marks(pd), "111111");
    EXPECT_EQ(neighbours().count("httptransport_init"), 0);

    // a second connector shares the loaded library; each block gives its
    // use back when it goes
    connconf_t *d2 = draft("OWN2");
    ASSERT_EQ(connector_openlibrary(d2->connector, kOwn, nullptr), 1);
    EXPECT_EQ(d2->dllhandle, d->dllhandle);
    EXPECT_EQ(zorvtest::dll_uses(kOwn), 2);
    connector_conf_abandon(d2->connector);
    EXPECT_EQ(zorvtest::dll_uses(kOwn), 1);
    connector_conf_publish(c);
    connector_clear(c, 0); // retires the published block
    EXPECT_EQ(zorvtest::dll_uses(kOwn), 0);
}

// Without flag 0x1 the transport is HTTP, whatever the library defines;
// a driver that claims its own transport but has none gets HTTP from
// connector_protodriver_setdefault.
TEST_F(DriverBindingTest, LibraryWithoutTransportTalksHttp)
{
    zorvtest::LogCapture logs(XLOG_DEBUG);
    connconf_t *d = draft("HTTP");
    connector_t *c = d->connector;
    ASSERT_EQ(connector_openlibrary(c, kHttp, nullptr), 1);
    protodriver_t *pd = d->protodriver;
    EXPECT_EQ(pd->flags, 0);
    EXPECT_EQ(encoder_marks(pd), "1100");
    EXPECT_EQ(pd->encodelogin(nullptr, nullptr), 27);
    EXPECT_EQ(pd->encodepoll, nullptr);
    EXPECT_EQ(pd->shutdown, nullptr);
    expect_http_transport(pd);
    // the table's transport is the HTTP module's
    pd->transport_init(nullptr);
    pd->write2(nullptr, nullptr);
    EXPECT_EQ(neighbours().count("httptransport_init"), 1);
    EXPECT_EQ(neighbours().count("httptransport_write"), 1);

    connconf_t *d2 = draft("CLAIMS");
    connector_t *c2 = d2->connector;
    ASSERT_EQ(connector_openlibrary(c2, kHttp, "1"), 1);
    protodriver_t *pd2 = d2->protodriver;
    EXPECT_EQ(pd2->flags, 1);
    EXPECT_EQ(transport_marks(pd2), "000000");
    logs.begin();
    connector_protodriver_setdefault(c2);
    EXPECT_EQ(logs.end(), "connector_protodriver_setdefault: CLAIMS neither transport_init nor "
                          "transport_write found, using http\n");
    expect_http_transport(pd2);
}

// A library without driver_setup is refused and closed again.
TEST_F(DriverBindingTest, LibraryWithoutDriverSetupIsRefused)
{
    connconf_t *d = draft("NOSETUP");
    testing::internal::CaptureStderr();
    EXPECT_EQ(connector_openlibrary(d->connector, kNoSetup, nullptr), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Can't find driver_setup: ", 0), 0u) << err;
    EXPECT_NE(err.find("driver_setup"), std::string::npos);
    EXPECT_EQ(d->dllhandle, nullptr);
    EXPECT_EQ(neighbours().count("dll_open"), 1);
    EXPECT_EQ(neighbours().count("dll_close"), 1);
    EXPECT_EQ(zorvtest::dll_uses(kNoSetup), 0);
}

TEST_F(DriverBindingTest, UnloadableLibrary)
{
    zorvtest::LogCapture logs(XLOG_ERROR);
    connconf_t *d = draft("MISSING");
    logs.begin();
    EXPECT_EQ(connector_openlibrary(d->connector, "/nonexistent/libdriver.so", nullptr), 0);
    std::string log = logs.end();
    const std::string want =
        "connector_openlibrary: MISSING Can't open library: /nonexistent/libdriver.so";
    EXPECT_EQ(log.rfind(want, 0), 0u) << log;
    EXPECT_EQ(d->dllhandle, nullptr);
}

// A connector without instances binds nothing, so an unloadable library is
// no failure.
TEST_F(DriverBindingTest, NoInstancesBindsNothing)
{
    connconf_t *d = draft("IDLE", 0);
    EXPECT_EQ(connector_openlibrary(d->connector, "/nonexistent/libdriver.so", nullptr), 1);
    EXPECT_EQ(neighbours().count("dll_open"), 0);
    EXPECT_EQ(d->dllhandle, nullptr);
}

// Script drivers run through the external-process bridge, which needs
// PERL_SERVER.
TEST_F(DriverBindingTest, ScriptDrivers)
{
    {
        zorvtest::LogCapture logs(XLOG_ERROR);
        connconf_t *d = draft("PERL");
        logs.begin();
        EXPECT_EQ(connector_openlibrary(d->connector, "/opt/drivers/smsc.pl", "x=1"), 0);
        EXPECT_EQ(logs.end(),
                  "connector_openlibrary: PERL uses perl which requires PERL_SERVER to be set\n");
        EXPECT_EQ(neighbours().count("dll_vrp_open"), 0);
        EXPECT_EQ(neighbours().count("dll_open"), 0);
    }
    zorvtest::CurrentConfig conf("PERL_SERVER=/bin/true\n");
    struct {
        intptr_t bridge;
        int result;
    } cases[] = {{1, 1}, {0, 0}};
    for (const auto &k : cases) {
        neighbours().reset();
        neighbours().answer("dll_vrp_open", k.bridge);
        std::string name = "PERL" + std::to_string(k.bridge);
        connconf_t *d = draft(name.c_str());
        EXPECT_EQ(connector_openlibrary(d->connector, "/opt/drivers/smsc.pl", "x=1"), k.result);
        auto calls = neighbours().calls("dll_vrp_open");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_NE(calls[0].args.find(", \"/opt/drivers/smsc.pl\", \"x=1\""), std::string::npos)
            << calls[0].args;
        if (k.result)
            expect_http_transport(d->protodriver); // the bridge's mask named no transport
        else
            EXPECT_EQ(transport_marks(d->protodriver), "000000");
    }
}

} // namespace
