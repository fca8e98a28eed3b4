// zorv-wrap: cimd2_func_setup
// Connectors whose protocol has no module to serve their sessions (an
// SMS-centre protocol whose set-up installs no reader of operations):
// refused at creation, at start and at refresh, with one ERROR line that
// names the connector and its protocol keyword, beside connectors that are
// served.
//
// Which set-up "installs nothing" is chosen here: CIMD2's while
// g_cimd2_bare is set.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "cimd2.h"
#include "confdir.h"
#include "connector.h"
#include "connectorserve.h"
#include "dynconf3.h"
#include "log.h"
#include "logcapture.h"
#include "neighbours.h"
#include "testutil.h"

namespace {

bool g_cimd2_bare = false;

} // namespace

extern "C" {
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
        g_cimd2_bare = true;
    }
    void TearDown() override
    {
        zorvtest::release_connectors();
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
    {"CIMD2", "OUTGOING"}, {"CIMD2", "INCOMING"}, {"SMSCI", "INCOMING"},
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
    dynconf3_t *after = base.load(kServed + section("modem", "CIMD2", "OUTGOING"));
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    std::string errors;
    ASSERT_EQ(create(before, 0, 0, &errors), 0) << errors;
    EXPECT_EQ(errors, "");
    connector_t *smpp = connector_getbyname("smpp");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(create(after, 1, 0, &errors), 0);
        EXPECT_EQ(errors, refusal("modem", "CIMD2"));
        EXPECT_EQ(connector_getbyname2("modem", 1), nullptr);
        EXPECT_EQ(connector_getbyname("smpp"), smpp);
        expect_served_exist();
    }
}

// Once the set-up installs the reader of operations the same section is
// created, with no ERROR line; so is a section of every other protocol.
TEST_F(ModuleTest, LandedModuleIsServed)
{
    g_cimd2_bare = false;
    std::vector<Unserved> all(std::begin(kUnserved), std::end(kUnserved));
    for (const Unserved &u : {Unserved{"YXE", "OUTGOING"}, Unserved{"GSM", "OUTGOING"},
                              Unserved{"SMTP", "OUTGOING"}, Unserved{"SMTP", "INCOMING"},
                              Unserved{"HTTP", "INCOMING"}, Unserved{"HTTP", "OUTGOING"}})
        all.push_back(u);
    for (const Unserved &u : all) {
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
