// zorv-wrap: connector_loop_is_standin cimd2_func_setup
// Connectors whose protocol has no module to serve their sessions: refused
// at creation, at start and at refresh, with one ERROR line that names the
// connector and its protocol keyword, beside connectors that are served.
//
// The test binary links doubles of every protocol loop, so which modules
// "have not landed" is chosen here: a loop listed in g_unlanded is taken
// for its stand-in, and CIMD2's set-up installs nothing while g_cimd2_bare
// is set, as its stand-in does. The daemon's own test shows the real
// stand-ins detected.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cimd2.h"
#include "confdir.h"
#include "connector.h"
#include "connectorserve.h"
#include "dynconf3.h"
#include "gsm.h"
#include "http.h"
#include "httpserver.h"
#include "log.h"
#include "logcapture.h"
#include "neighbours.h"
#include "smtp.h"
#include "smtpserver.h"
#include "testutil.h"
#include "yxe.h"

namespace {

typedef int (*loop_t)(connectorthread_t *);
std::set<loop_t> g_unlanded;
bool g_cimd2_bare = false;

} // namespace

extern "C" {
int __real_connector_loop_is_standin(loop_t loop);
int __wrap_connector_loop_is_standin(loop_t loop)
{
    return g_unlanded.count(loop) ? 1 : __real_connector_loop_is_standin(loop);
}
void __real_cimd2_func_setup(struct connector_t *c);
void __wrap_cimd2_func_setup(struct connector_t *c)
{
    if (!g_cimd2_bare)
        __real_cimd2_func_setup(c);
}
}

namespace {

const std::string kServed = "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\n>\n"
                            "CONNECTOR qap <\nPROTOCOL=QAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:9\n>\n";

std::string section(const std::string &name, const std::string &keyword, const char *type)
{
    return "CONNECTOR " + name + " <\nPROTOCOL=" + keyword + "\nTYPE=" + type +
           "\nADDRESS=127.0.0.1:2775\nINSTANCES=1\n>\n";
}

class ModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override
    {
        zorvtest::neighbours().reset();
        connector_init();
        g_unlanded = {yxe_serve, gsm_serve, smtp_serve, smtp_server, http_server};
        g_cimd2_bare = true;
    }
    void TearDown() override
    {
        zorvtest::release_connectors();
        g_unlanded.clear();
        g_cimd2_bare = false;
    }
    // connector_createall under a capture of the ERROR lines only
    static int create(dynconf3_t *s, int update, int test, std::string *errors)
    {
        zorvtest::LogCapture log(XLOG_ERROR);
        log.begin();
        int rc = connector_createall(s, update, test);
        *errors = log.end();
        return rc;
    }
    static void expect_served_exist()
    {
        for (const char *name : {"smpp", "qap"})
            EXPECT_NE(connector_getbyname(name), nullptr) << name;
    }
};

struct Unserved {
    const char *keyword;
    const char *type;
};

const Unserved kUnserved[] = {
    {"YXE", "OUTGOING"},   {"GSM", "OUTGOING"},   {"SMTP", "OUTGOING"}, {"SMTP", "INCOMING"},
    {"CIMD2", "OUTGOING"}, {"SMSCI", "INCOMING"}, {"HTTP", "INCOMING"},
};

std::string refusal(const std::string &name, const std::string &keyword)
{
    return "connector_createone: no protocol module serves PROTOCOL=" + keyword +
           ", connectorname " + name + ", refused\n";
}

// At start the section is refused with its one ERROR line and nothing of
// it exists, while the served connectors beside it are created and the
// start goes on; in verification mode the same section fails the run.
TEST_F(ModuleTest, UnservedSectionIsRefusedAtStartBesideServedOnes)
{
    for (const Unserved &u : kUnserved) {
        SCOPED_TRACE(std::string(u.keyword) + " " + u.type);
        zorvtest::ConfigDir base;
        dynconf3_t *s = base.load(kServed + section("nomod", u.keyword, u.type));
        ASSERT_NE(s, nullptr);
        std::string errors;
        EXPECT_EQ(create(s, 0, 0, &errors), 0);
        EXPECT_EQ(errors, refusal("nomod", u.keyword));
        EXPECT_EQ(connector_getbyname2("nomod", 1), nullptr);
        expect_served_exist();
        zorvtest::release_connectors();
        connector_init();

        // verification adds its own summary of the failure after the line
        EXPECT_EQ(create(s, 0, 1, &errors), 1) << "verification fails";
        EXPECT_EQ(errors.rfind(refusal("nomod", u.keyword), 0), 0u) << errors;
        EXPECT_EQ(errors.find("no protocol module", refusal("nomod", u.keyword).size()), std::string::npos) << errors;
        EXPECT_EQ(connector_getbyname2("nomod", 1), nullptr);
        zorvtest::release_connectors();
        connector_init();
    }
}

// A refresh that adds such a section refuses it the same way and leaves
// the connectors in service as they were; the next refresh, with the
// section still there, refuses it again rather than creating it.
TEST_F(ModuleTest, RefreshAddingAnUnservedSectionRefusesIt)
{
    zorvtest::ConfigDir base;
    dynconf3_t *before = base.load(kServed);
    dynconf3_t *after = base.load(kServed + section("modem", "YXE", "OUTGOING"));
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    std::string errors;
    ASSERT_EQ(create(before, 0, 0, &errors), 0) << errors;
    EXPECT_EQ(errors, "");
    connector_t *smpp = connector_getbyname("smpp");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(create(after, 1, 0, &errors), 0);
        EXPECT_EQ(errors, refusal("modem", "YXE"));
        EXPECT_EQ(connector_getbyname2("modem", 1), nullptr);
        EXPECT_EQ(connector_getbyname("smpp"), smpp);
        expect_served_exist();
    }
}

// Once a module provides the loop (or the set-up installs the reader of
// operations) the same section is created, with no ERROR line.
TEST_F(ModuleTest, LandedModuleIsServed)
{
    g_unlanded.clear();
    g_cimd2_bare = false;
    for (const Unserved &u : kUnserved) {
        SCOPED_TRACE(std::string(u.keyword) + " " + u.type);
        zorvtest::ConfigDir base;
        dynconf3_t *s = base.load(kServed + section("landed", u.keyword, u.type));
        ASSERT_NE(s, nullptr);
        std::string errors;
        EXPECT_EQ(create(s, 0, 1, &errors), 0) << errors;
        EXPECT_EQ(errors, "");
        EXPECT_NE(connector_getbyname("landed"), nullptr);
        zorvtest::release_connectors();
        connector_init();
    }
}

} // namespace
