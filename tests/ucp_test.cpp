// The UCP module's code maps and notification texts through connector
// creation and refresh: the global network-error map with and without a
// proxied connector and its file, the message-error map, a connector's
// SMPP status -> EC and network-error maps, the order in which MERS texts
// are looked up, the global maps kept across a refresh (and published to
// readers that run meanwhile), the notification templates, FIRST_TRN of a
// UCP connector, and the session and window slots the set-up installs.
// zorv-real: ucp
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "confdir.h"
#include "connector.h"
#include "connectorout.h"
#include "dynconf3.h"
#include "log.h"
#include "mutex.h"
#include "logcapture.h"
#include "qap.h"
#include "tcdriver.h"
#include "testutil.h"
#include "ucp-op.h"
#include "ucp.h"
#include "vbuf.h"

namespace {

std::string str(const vbuf_t &v)
{
    return std::string(v.ptr ? v.ptr : "", v.len);
}

// "RSN/MERR" of a network error code, "-" when not found
std::string network(connectorchild_t *cc, int code)
{
    int rsn = -7, merr = -7;
    if (!ucp_from_network_error(cc, code, &rsn, &merr))
        return rsn == -7 && merr == -7 ? "-" : "touched";
    return std::to_string(rsn) + "/" + std::to_string(merr);
}

std::string message(int code)
{
    int rsn = -7, merr = -7;
    if (!ucp_from_message_error(code, &rsn, &merr))
        return rsn == -7 && merr == -7 ? "-" : "touched";
    return std::to_string(rsn) + "/" + std::to_string(merr);
}

std::string mers(connectorchild_t *cc, int merr)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "<");
    int found = append_mers(cc, &v, merr);
    std::string s = str(v).substr(1);
    vbuf_freeptr(&v);
    return found ? s : (s.empty() ? "-" : "appended without a hit");
}

// a template as "text{KEY}" pieces
std::string render(const acision_msg_t *m)
{
    if (!m)
        return "(none)";
    static const char *keys[] = {"", "{MOAD}", "{MRAD}", "{MERR}", "{MERS}", "{MSCTS}",
                                 "{MADD4}", "{MADT2}"};
    std::string s;
    for (int i = 0; i < m->nparts; i++)
        s += std::string("[") + (m->parts[i].text ? m->parts[i].text : "") + "]" +
             keys[m->parts[i].key];
    return s;
}

// EC and text of an SMPP status in the connector's published block
std::string ec_of(connector_t *c, int status)
{
    connector_pin_t pin{};
    const connconf_t *b = connector_pin(c, &pin);
    vbuf_t text;
    vbuf_init0(&text);
    int ec = map_get_int_string(b ? b->smpp_to_ucp_ec_map : nullptr, status, -1, &text);
    std::string s = std::to_string(ec) + (text.len ? " " + str(text) : "");
    vbuf_freeptr(&text);
    connector_unpin(&pin);
    return s;
}

const std::string kUcpIn = "CONNECTOR ucp-in <\nPROTOCOL=UCP\nTYPE=INCOMING\n"
                           "ADDRESS=127.0.0.1:1\nINSTANCES=1\n";
const std::string kUcpOut = "CONNECTOR ucp-out <\nPROTOCOL=UCP\nTYPE=OUTGOING\n"
                            "ADDRESS=127.0.0.1:2\nINSTANCES=1\n";
const std::string kSmppOut = "CONNECTOR smpp-out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\n"
                             "ADDRESS=127.0.0.1:3\nINSTANCES=1\n";

class UcpMapsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override
    {
        connector_init();
        ucp_cleanup();
    }
    void TearDown() override
    {
        zorvtest::release_connectors();
        ucp_cleanup();
    }

    // creates the connectors of text as the first run does
    bool create(const std::string &text)
    {
        dynconf3_t *dc3 = base_.load(text);
        return dc3 && connector_createall(dc3, 0, 1) == 0;
    }
    bool refresh(const std::string &text)
    {
        dynconf3_t *dc3 = base_.load(text);
        bool ok = dc3 && connector_createall(dc3, 1, 0) == 0;
        connector_pins_drop();
        return ok;
    }
    connectorchild_t *child(const char *name)
    {
        connector_t *c = connector_getbyname(name);
        if (!c)
            return nullptr;
        return connector_createchild(c);
    }
    std::string file(const std::string &name, const std::string &text)
    {
        zorvtest::write_file(base_.file(name), text);
        return name;
    }

    zorvtest::ConfigDir base_;
};

// The global network-error map: built-in rows only when a connector has a
// PROXY list, then the rows of the general key's file over them; a file
// line with fewer than two numbers ends the file.
TEST_F(UcpMapsTest, GlobalNetworkErrorMap)
{
    const std::string proxied = kUcpIn + "CSM=1\nPROXY=smpp-out\n>\n" + kSmppOut + ">\n";
    const std::string plain = kUcpIn + ">\n" + kSmppOut + ">\n";
    const struct {
        const char *name;
        std::string config;
        std::vector<std::pair<int, std::string>> want;
    } cases[] = {
        {"proxied_no_file", proxied,
         {{46, "106/146"}, {11, "2/111"}, {240, "5/240"}, {70, "-"}, {0, "9/0"}, {44, "106/144"},
          {50, "210/150"}, {71, "107/171"}, {91, "10/191"}, {246, "10/246"}, {305, "10/305"},
          {35, "127/2"}, {52, "-"}, {247, "-"}}},
        {"not_proxied_no_file", plain, {{46, "-"}, {11, "-"}, {0, "-"}}},
        {"not_proxied_with_file",
         "SMPP_NEC_TO_UCP_MAP=nec.map\n" + plain,
         {{46, "1/2"}, {35, "127/0"}, {99, "-"}, {11, "-"}}},
        {"proxied_with_file", "SMPP_NEC_TO_UCP_MAP=nec.map\n" + proxied,
         {{46, "1/2"}, {35, "127/0"}, {11, "2/111"}, {99, "-"}}},
    };
    file("nec.map", "# network errors\n46 1 2\n35 127\nno numbers here\n99 9 9\n");
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(create(k.config));
        for (const auto &[code, want] : k.want)
            EXPECT_EQ(network(nullptr, code), want) << code;
        zorvtest::release_connectors();
        ucp_cleanup();
    }
}

// A connector being removed does not count as proxied.
TEST_F(UcpMapsTest, RemovedProxiedConnectorDoesNotCount)
{
    ASSERT_TRUE(create(kUcpIn + "CSM=1\nPROXY=smpp-out\n>\n" + kSmppOut + ">\n"));
    EXPECT_EQ(network(nullptr, 46), "106/146");
    ucp_cleanup();
    ASSERT_TRUE(refresh(kSmppOut + ">\n"));
    EXPECT_EQ(network(nullptr, 46), "-");
}

// A connector's own network-error map is looked at first.
TEST_F(UcpMapsTest, ConnectorNetworkErrorMapFirst)
{
    file("conn-nec.map", "46 7 8\n12 1\n");
    ASSERT_TRUE(create(kUcpIn + "CSM=1\nPROXY=smpp-out\nSMPP_NEC_TO_UCP_MAP=conn-nec.map\n>\n" + kUcpOut +
                       ">\n" + kSmppOut + ">\n"));
    connectorchild_t *in = child("ucp-in"), *out = child("ucp-out");
    ASSERT_TRUE(in && out);
    EXPECT_EQ(network(in, 46), "7/8");
    EXPECT_EQ(network(in, 12), "1/0");
    EXPECT_EQ(network(in, 11), "2/111");
    EXPECT_EQ(network(out, 46), "106/146");
    EXPECT_EQ(network(out, 12), "125/112");
    connector_pins_drop();
}

// The message-error map: built-in rows, the file's over them.
TEST_F(UcpMapsTest, MessageErrorMap)
{
    const struct {
        const char *name;
        std::string general;
        std::vector<std::pair<int, std::string>> want;
    } cases[] = {
        {"built_in", "",
         {{6, "106/12"}, {88, "109/37"}, {193, "127/2"}, {196, "127/2"}, {197, "-"},
          {254, "108/22"}, {255, "127/2"}, {69, "105/105"}, {9, "-"}}},
        {"with_file", "SMPP_ESME_TO_UCP_MAP=esme.map\n",
         {{88, "1/1"}, {300, "2/2"}, {6, "106/12"}}},
    };
    file("esme.map", "88 1 1\n300 2 2\n");
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(message(88), "-") << "no map before a UCP connector";
        ASSERT_TRUE(create(k.general + kUcpOut + ">\n"));
        for (const auto &[code, want] : k.want)
            EXPECT_EQ(message(code), want) << code;
        zorvtest::release_connectors();
        ucp_cleanup();
    }
}

// A connector's SMPP status -> EC map: the built-in rows in every run's
// block, the file's rows over them; the key means nothing on an SMPP
// connector.
TEST_F(UcpMapsTest, ConnectorSmppStatusToEc)
{
    file("ec.map", "12 99 not here\n500 7\n");
    const std::string with = kUcpOut + "SMPP_ESME_TO_UCP_EC_MAP=ec.map\n>\n" + kSmppOut + ">\n";
    // refused by a test run, passed over by a real one
    const std::string on_smpp = kUcpOut + "SMPP_ESME_TO_UCP_EC_MAP=ec.map\n>\n" + kSmppOut +
                                "SMPP_ESME_TO_UCP_EC_MAP=ec.map\n>\n";
    const std::string without = kUcpOut + ">\n" + kSmppOut + ">\n";
    ASSERT_TRUE(create(with));
    connector_t *u = connector_getbyname("ucp-out"), *s = connector_getbyname("smpp-out");
    ASSERT_TRUE(u && s);
    const struct {
        const char *step;
        std::string config; // "" for the first run
        std::vector<std::pair<int, std::string>> want;
    } steps[] = {
        {"first run", "", {{12, "99 not here"}, {500, "7"}, {1, "2"}, {103, "247"}, {50, "-1"}}},
        {"refresh without the file", without, {{12, "27"}, {500, "-1"}, {1, "2"}}},
        {"the file again", on_smpp, {{12, "99 not here"}, {500, "7"}, {255, "2"}}},
    };
    for (const auto &k : steps) {
        SCOPED_TRACE(k.step);
        if (!k.config.empty()) {
            ASSERT_TRUE(refresh(k.config));
        }
        for (const auto &[status, want] : k.want)
            EXPECT_EQ(ec_of(u, status), want) << status;
        EXPECT_EQ(ec_of(s, 12), "-1");
    }
    // the built-in rows, all of them
    const std::vector<std::pair<int, int>> rows = {
        {1, 2},    {2, 2},    {3, 4},    {4, 4},    {5, 7},     {6, 12},    {7, 2},   {8, 2},
        {10, 6},   {11, 6},   {13, 7},   {14, 7},   {15, 7},    {17, 27},   {19, 27}, {20, 104},
        {21, 103}, {51, 4},   {52, 6},   {64, 6},   {66, 2},    {67, 2},    {68, 2},  {69, 104},
        {72, 6},   {73, 6},   {80, 6},   {81, 6},   {83, 7},    {84, 2},    {85, 2},  {88, 104},
        {97, 22},  {98, 22},  {99, 27},  {100, 240}, {101, 241}, {102, 242}, {103, 247},
        {192, 2},  {196, 2},  {254, 22}, {255, 2},  {0, -1},    {9, -1},    {16, -1}, {18, -1},
        {65, -1},  {197, -1}};
    ASSERT_TRUE(refresh(without));
    for (const auto &[status, ec] : rows)
        EXPECT_EQ(ec_of(u, status), std::to_string(ec)) << status;
    connector_pins_drop();
}

// MERS: the global map, then the connector's, then the built-in texts.
TEST_F(UcpMapsTest, MersLookupOrder)
{
    file("g.map", "2 global two\n");
    file("c.map", "2 connector two\n4 connector four\n");
    ASSERT_TRUE(create("UCP_MERR_TO_MERS_MAP=g.map\n" + kUcpOut +
                       "UCP_MERR_TO_MERS_MAP=c.map\n>\n" + kUcpIn + ">\n"));
    connectorchild_t *out = child("ucp-out"), *in = child("ucp-in");
    ASSERT_TRUE(out && in);
    const struct {
        connectorchild_t *cc;
        int merr;
        std::string want;
    } cases[] = {
        {out, 2, "global two"},
        {out, 4, "connector four"},
        {in, 4, "Operation not allowed"},
        {nullptr, 4, "Operation not allowed"},
        {out, 6, "AdC not valid"},
        {out, 0, "unknown"},
        {out, 191, "invalid response received"},
        {out, 242, "ESME has returned status 0x66 ESME_RX_T_APP N or other status code not "
                   "mentioned in error 240 and 241"},
        {out, 65283, "VP exceeded"},
        {out, 7777, "-"},
        {out, 151, "-"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(mers(k.cc, k.merr), k.want) << k.merr;
    connector_pins_drop();
}

// A refresh neither rebuilds nor rereads the global maps and texts, even
// with other files and keys; a global MERR -> MERS map missing at first is
// read by the first run that names one.
TEST_F(UcpMapsTest, RefreshKeepsTheGlobalMaps)
{
    file("nec.map", "46 1 2\n");
    file("esme.map", "88 1 1\n");
    file("g.map", "2 global two\n");
    const std::string first = "SMPP_NEC_TO_UCP_MAP=nec.map\nSMPP_ESME_TO_UCP_MAP=esme.map\n"
                              "DLRMSG_FAILED=Failed @MRAD\n" + kUcpOut + ">\n";
    ASSERT_TRUE(create(first));
    auto state = [&] {
        return network(nullptr, 46) + " " + message(88) + " " + mers(nullptr, 2) + " " +
               render(ucp_get_acision_msg(nullptr, 3));
    };
    const std::string before = state();
    EXPECT_EQ(before, "1/2 1/1 Syntax error [Failed ]{MRAD}");
    file("nec.map", "46 5 5\n");
    file("esme.map", "88 5 5\n");
    ASSERT_TRUE(refresh("SMPP_NEC_TO_UCP_MAP=nec.map\nSMPP_ESME_TO_UCP_MAP=esme.map\n"
                        "DLRMSG_FAILED=Other @MOAD\n" + kUcpOut + ">\n" + kUcpIn +
                        "CSM=1\nPROXY=ucp-out\n>\n"));
    EXPECT_EQ(state(), before);
    // the first run naming a global MERR -> MERS file reads it, once
    ASSERT_TRUE(refresh("UCP_MERR_TO_MERS_MAP=g.map\n" + kUcpOut + ">\n"));
    EXPECT_EQ(mers(nullptr, 2), "global two");
    file("g.map", "2 changed\n");
    ASSERT_TRUE(refresh("UCP_MERR_TO_MERS_MAP=g.map\n" + kUcpOut + ">\n"));
    EXPECT_EQ(mers(nullptr, 2), "global two");
    // asked directly, the published map is not replaced either: readers
    // may hold it
    EXPECT_EQ(ucp_read_merr_to_mers_map(nullptr, base_.file("g.map").c_str()), 0);
    EXPECT_EQ(mers(nullptr, 2), "global two");
}

// Instance threads read the maps and texts while runs of the configuration
// publish the late global MERR -> MERS map and replace the connector's
// blocks.
TEST_F(UcpMapsTest, ReadersWhileRefreshesRun)
{
    file("g.map", "2 global two\n");
    file("c.map", "4 connector four\n");
    file("nec.map", "46 7 8\n");
    ASSERT_TRUE(create(kUcpOut + ">\n"));
    connectorchild_t *cc = child("ucp-out");
    ASSERT_NE(cc, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; t++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                vbuf_t v;
                vbuf_init0(&v);
                append_mers(cc, &v, 2);
                append_mers(cc, &v, 4);
                vbuf_freeptr(&v);
                int rsn, merr;
                ucp_from_network_error(cc, 46, &rsn, &merr);
                ucp_from_message_error(88, &rsn, &merr);
                render(ucp_get_acision_msg(cc, 5));
                connector_pins_drop();
                reads++;
            }
        });
    for (int i = 0; i < 6; i++) {
        std::string keys = i % 2 ? "UCP_MERR_TO_MERS_MAP=c.map\nSMPP_NEC_TO_UCP_MAP=nec.map\n" : "";
        ASSERT_TRUE(refresh("UCP_MERR_TO_MERS_MAP=g.map\n" + kUcpOut + keys + ">\n"));
    }
    ASSERT_TRUE(zorvtest::eventually([&] { return reads.load() > 100; }));
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(mers(cc, 2), "global two");
    EXPECT_EQ(mers(cc, 4), "connector four");
    EXPECT_EQ(network(cc, 46), "7/8");
    connector_pins_drop();
}

// ---- notification texts ---------------------------------------------------------------------

TEST(UcpTexts, TemplatesParse)
{
    zorvtest::LogCapture log(XLOG_WARNING);
    const struct {
        const char *in, *parts, *logged;
    } cases[] = {
        // the last name ends the text and is a field as well
        {"Failed: @MERS (@MERR) for @MRAD", "[Failed: ]{MERS}[ (]{MERR}[) for ]{MRAD}", ""},
        {"@MOAD", "[]{MOAD}", ""},
        {"", "", ""},
        {"plain text", "[plain text]", ""},
        {"@MSCTS on @MADD4 at @MADT2.", "[]{MSCTS}[ on ]{MADD4}[ at ]{MADT2}[.]", ""},
        // a name ends at the first character that is not an upper-case
        // letter or digit
        {"x@MRADy", "[x]{MRAD}[y]", ""},
        // an unknown name is logged and left out, its text stays
        {"A @FOO1 b @MRAD", "[A ][ b ]{MRAD}", "unknown keyword @FOO1"},
        {"mail@", "[mail]", "unknown keyword @ "},
        {"@mrad", "[][mrad]", "unknown keyword @ "},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.in);
        log.begin();
        acision_msg_t *m = acision_parse_msg(k.in);
        std::string lines = log.end();
        EXPECT_EQ(render(m), k.parts);
        if (*k.logged) {
            EXPECT_NE(lines.find(std::string("acision_parse_msg: ") + k.logged), std::string::npos)
                << lines;
        } else {
            EXPECT_EQ(lines.find("unknown keyword"), std::string::npos) << lines;
        }
        acision_msg_free(m);
    }
    acision_msg_t *none = acision_parse_msg(nullptr);
    EXPECT_EQ(none->nparts, 0);
    acision_msg_free(none);
    acision_msg_free(nullptr);
}

TEST_F(UcpMapsTest, TextsOfTheStatuses)
{
    EXPECT_EQ(ucp_get_acision_msg(nullptr, 1), nullptr) << "none before a UCP connector";
    const std::string delivered = "[Message for ]{MRAD}[, with identification ]{MSCTS}"
                                  "[ has been delivered on ]{MADD4}[ at ]{MADT2}[ (]{MOAD}[).]";
    const std::string buffered =
        "[Message for ]{MRAD}[, with identification ]{MSCTS}[ has been buffered (]{MOAD}[).]";
    const std::string deleted = "[Message for ]{MRAD}[, with identification ]{MSCTS}"
                                "[ could not be delivered, because it has been deleted (]{MOAD}"
                                "[).]";
    const std::string failed = "[Message for ]{MRAD}[, with identification ]{MSCTS}"
                               "[ could not be delivered (]{MOAD}[), because ]{MERS}"
                               "[ (code ]{MERR}[).]";
    ASSERT_TRUE(create(kUcpOut + ">\n"));
    const std::pair<int, std::string> want[] = {
        {1, delivered}, {2, buffered}, {8, buffered},  {10, buffered}, {3, failed},
        {5, failed},    {6, failed},   {7, failed},    {9, failed},    {11, failed},
        {4, deleted},   {0, "(none)"}, {12, "(none)"}, {-1, "(none)"}};
    for (const auto &[status, text] : want)
        EXPECT_EQ(render(ucp_get_acision_msg(nullptr, status)), text) << status;
    zorvtest::release_connectors();
    ucp_cleanup();
    // the general keys replace the texts they name
    ASSERT_TRUE(create("DLRMSG_FAILED=Failed: @MERS (@MERR) for @MRAD\nDLRMSG_DELIVERED=ok @MOAD\n" +
                       kUcpOut + ">\n"));
    EXPECT_EQ(render(ucp_get_acision_msg(nullptr, 6)), "[Failed: ]{MERS}[ (]{MERR}[) for ]{MRAD}");
    EXPECT_EQ(render(ucp_get_acision_msg(nullptr, 1)), "[ok ]{MOAD}");
    EXPECT_EQ(render(ucp_get_acision_msg(nullptr, 4)), deleted);
}

// ---- FIRST_TRN, set-up, clean-up ---------------------------------------------------------------

TEST_F(UcpMapsTest, FirstTrnOfUcpConnectors)
{
    const struct {
        const char *name;
        std::string section;
        int first_trn;
        const char *warning;
    } cases[] = {
        {"ucp_0", kUcpOut + "FIRST_TRN=0\n>\n", 1,
         "Connector ucp-out FIRST_TRN 0 is outside 1 to 99, using 1"},
        {"ucp_150", kUcpOut + "FIRST_TRN=150\n>\n", 1,
         "Connector ucp-out FIRST_TRN 150 is outside 1 to 99, using 1"},
        {"ucp_99", kUcpOut + "FIRST_TRN=99\n>\n", 99, ""},
        {"ucp_default", kUcpOut + ">\n", 1, ""},
        {"cimd2_keeps_its_own", "CONNECTOR ucp-out <\nPROTOCOL=CIMD2\nTYPE=OUTGOING\n"
                                "ADDRESS=127.0.0.1:2\nINSTANCES=1\nFIRST_TRN=150\n>\n",
         150, ""},
    };
    zorvtest::LogCapture log(XLOG_WARNING);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        log.begin();
        bool ok = create(k.section);
        std::string lines = log.end();
        ASSERT_TRUE(ok) << lines;
        connector_t *c = connector_getbyname("ucp-out");
        ASSERT_NE(c, nullptr);
        connector_pin_t pin{};
        const connconf_t *b = connector_pin(c, &pin);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->first_trn, k.first_trn);
        connector_unpin(&pin);
        if (*k.warning) {
            EXPECT_NE(lines.find(k.warning), std::string::npos) << lines;
        } else {
            EXPECT_EQ(lines.find("outside 1 to 99"), std::string::npos) << lines;
        }
        zorvtest::release_connectors();
    }
}

// The set-up gives a UCP connector the session's and the window's slots;
// the block's maps go with it.
TEST_F(UcpMapsTest, SetupSlotsAndCleanup)
{
    file("ec.map", "12 99\n");
    file("nec.map", "46 7 8\n");
    file("c.map", "4 four\n");
    ASSERT_TRUE(create(kUcpOut + "SMPP_ESME_TO_UCP_EC_MAP=ec.map\nSMPP_NEC_TO_UCP_MAP=nec.map\n"
                                 "UCP_MERR_TO_MERS_MAP=c.map\n>\n"));
    connector_t *c = connector_getbyname("ucp-out");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->func_trninfo_init, ucp_trninfo_init);
    EXPECT_EQ(c->func_clear_trn, ucp_clear_trn);
    EXPECT_EQ(c->func_keepalive, ucp_op_mt_alert);
    EXPECT_EQ(c->func_login, ucp_login);
    EXPECT_EQ(c->func_readoperation, ucp_readop);
    EXPECT_EQ(c->func_send, ucp_send);
    // no log-out, polling, id or retry hooks
    EXPECT_EQ(c->func_logout, nullptr);
    EXPECT_EQ(c->func_pollreceive, nullptr);
    EXPECT_EQ(c->func_update_id, nullptr);
    EXPECT_EQ(c->func_update_retries, nullptr);
    ASSERT_NE(c->func_trninfo_free, nullptr);
    connectorchild_t *cc = child("ucp-out");
    c->func_trninfo_init(cc);
    ASSERT_NE(cc->trndata, nullptr);
    mutex_lock(cc->trnlock);
    cc->trn = 7;
    int t = ucp_find_free_trn(cc);
    mutex_unlock(cc->trnlock);
    EXPECT_EQ(t, 7);
    c->func_clear_trn(cc, 7);
    c->func_trninfo_free(cc);
    EXPECT_EQ(cc->trndata, nullptr);

    connconf_t *d = connconf_create(c);
    ASSERT_NE(d, nullptr);
    d->smpp_to_ucp_ec_map = map_create(MAP_INT_STRING);
    d->smpp_nec_to_ucp_map = map_create(MAP_INT_INT);
    d->merr_to_mers_map = map_create(MAP_STRING);
    ucp_cleanup_connector(d);
    EXPECT_EQ(d->smpp_to_ucp_ec_map, nullptr);
    EXPECT_EQ(d->smpp_nec_to_ucp_map, nullptr);
    EXPECT_EQ(d->merr_to_mers_map, nullptr);
    connconf_free(d);
    ucp_cleanup_connector(nullptr);
    EXPECT_EQ(ucp_cleanup(), 0);
    EXPECT_EQ(ucp_cleanup(), 0);
    connector_pins_drop();
}

} // namespace
