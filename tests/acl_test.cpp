// ctest-labels: tsan
// zorv-acl: real
// Black and white lists of addresses: list files, look-ups, the check of
// an instance's received addresses with its reports, and checks while the
// general lists are replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "acl.h"
#include "avl-pellan.h"
#include "confdir.h"
#include "connector.h"
#include "dynconf3.h"
#include "ipaccess.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "logcapture.h"
#include "memory.h"
#include "message.h"
#include "periodiclog.h"
#include "qap.h"
#include "queue.h"
#include "security.h"
#include "tcp.h"
#include "vbuf.h"
#include "testutil.h"

namespace {

using zorvtest::LogCapture;
using zorvtest::split_lines;

// Other integers passed as a kind stand for no known kind in these tests: 5, 2 and 7 are used that
// way further down.
constexpr int SENDER = ACL_USER_SOURCEADDR;
constexpr int RECEIVER = ACL_USER_DESTADDR;

// Compares with npos because a match at the very start gives position 0, which must still count as
// found.
bool has(const std::string &log, const std::string &text)
{
    return log.find(text) != std::string::npos;
}

// The lists in lists_ belong to the fixture. A test that destroyed one of them itself would have
// it destroyed a second time in TearDown, so lists made in other ways are freed by the test that
// made them.
class AclTest : public ::testing::Test {
protected:
    // The test framework runs this once per suite, and SecurityTest inherits it, so in a full run
    // the registration happens again for the second suite in the same process.
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }
    void TearDown() override
    {
        // May meet nullptr, since load() also stores a failed result; acl_destroy() is called with
        // nullptr on purpose in a test below.
        for (acl_t *l : lists_)
            acl_destroy(l);
        // Runs after every test, also after those that never called security_refresh() or
        // ipaccess_refresh(), so both cleanups have to cope with nothing having been installed.
        security_cleanup();
        ipaccess_cleanup();
    }
    // A list of that kind from a file of text (relative to the base
    // directory); freed with the fixture.
    acl_t *load(const std::string &text, int type, const std::string &name = "list.txt")
    {
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
        // function has to return a list. A caller that cannot go on without the list must check it
        // itself.
        EXPECT_TRUE(zorvtest::write_file(dir_.file(name), text));
        acl_t *l = acl_load(name.c_str(), type);
        EXPECT_NE(l, nullptr);
        lists_.push_back(l);
        return l;
    }
    zorvtest::ConfigDir dir_;
    std::vector<acl_t *> lists_;
};

// ---- list files and look-ups ---------------------------------------------------------

TEST_F(AclTest, LinesOfAListFile)
{
    // Only messages logged between begin() and end() are returned, so each case sees the
    // complaints of its own load and not those of the case before.
    LogCapture logs(XLOG_WARNING);
    const int B = ACL_TYPE_BLACK, W = ACL_TYPE_WHITE;
    // Cases that leave out the last member get a null error, which is not neutral: it demands that
    // the load logs no "Invalid" line at all. The DROP case relies on this to show that an unknown
    // action word is not reported as an invalid action.
    struct {
        int type;
        const char *file;
        std::vector<std::tuple<const char *, int, acl_action_t>> checks; // address, kind, action
        const char *error;                                               // an ERROR line, or none
    } cases[] = {
        {B, "12345\tLOG\n", {{"12345", SENDER, ACL_ACCESS_LOG}, {"1234", SENDER, ACL_ACCESS_NONE}}},
        {B, "12345\tREJECT\n", {{"12345", SENDER, ACL_ACCESS_REJECT}}},
        {B, "12345 \t  LOG\n",
         {{"12345 ", SENDER, ACL_ACCESS_LOG}, {"12345", SENDER, ACL_ACCESS_NONE}}},
        // without a tab the action word is part of the address
        {B, "12345 REJECT\n",
         {{"12345", SENDER, ACL_ACCESS_NONE}, {"12345 REJECT", SENDER, ACL_ACCESS_REJECT}}},
        {W, "12345 LOG\n", {{"12345 LOG", SENDER, ACL_ACCESS_OK}}},
        // defaults of the kinds
        {B, "12345\n", {{"12345", SENDER, ACL_ACCESS_REJECT}}},
        {W, "12345\n", {{"12345", SENDER, ACL_ACCESS_OK}}},
        {W, "12345\tOK\n", {{"12345", SENDER, ACL_ACCESS_OK}}},
        {W, "12345\tLOG\n", {{"12345", SENDER, ACL_ACCESS_LOG}}},
        // the other list's word is forced to REJECT
        {B, "12345\tOK\n", {{"12345", SENDER, ACL_ACCESS_REJECT}},
         "acl_load_line: Invalid action `OK' for address `12345' forcing REJECT\n"},
        {W, "12345\tREJECT\n", {{"12345", SENDER, ACL_ACCESS_REJECT}},
         "acl_load_line: Invalid action `REJECT' for address `12345' forcing REJECT\n"},
        // a word that is no action leaves the line with its default
        {B, "12345\tDROP\n", {{"12345", SENDER, ACL_ACCESS_REJECT}}},
        // kinds
        {B, "12345\tREJECT\tdestaddr\n",
         {{"12345", RECEIVER, ACL_ACCESS_REJECT}, {"12345", SENDER, ACL_ACCESS_OK},
          {"99", SENDER, ACL_ACCESS_OK}, {"99", RECEIVER, ACL_ACCESS_NONE}}},
        {B, "12345\tREJECT DestAddr\n", {{"12345", RECEIVER, ACL_ACCESS_REJECT}}},
        {B, "12345\tLOG SOURCEADDR\n", {{"12345", SENDER, ACL_ACCESS_LOG}}},
        {B, "12345\tREJECT\treceiver\n",
         {{"12345", SENDER, ACL_ACCESS_REJECT}, {"12345", RECEIVER, ACL_ACCESS_OK}},
         "acl_load_line: Invalid usertype `receiver' for address `12345' forcing SOURCEADDR\n"},
        // patterns
        {B, "4670*\n",
         {{"46701234", SENDER, ACL_ACCESS_REJECT}, {"4670", SENDER, ACL_ACCESS_REJECT},
          {"4671", SENDER, ACL_ACCESS_NONE}, {"", SENDER, ACL_ACCESS_NONE}}},
        {W, "49[!0]??\tLOG\n",
         {{"49123", SENDER, ACL_ACCESS_LOG}, {"49023", SENDER, ACL_ACCESS_NONE}}},
        // no entry at all
        {W, "# nothing but a comment\n", {{"12345", SENDER, ACL_ACCESS_NONE}}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.file);
        logs.begin();
        // Every case writes the same list.txt again. Earlier lists stay in lists_ until TearDown,
        // so a list must not depend on its file once it is loaded.
        acl_t *l = load(k.file, k.type);
        std::string log = logs.end();
        ASSERT_NE(l, nullptr);
        // OK and NONE are different answers. A list whose entries are all of the other kind
        // answers OK: with only a destaddr line for 12345, the sender 99 gets OK. The receiver 99
        // gets NONE, because entries of its kind exist and none matches. A list without any entry
        // also answers NONE. The whitelist checks of an instance depend on this difference.
        for (const auto &[addr, kind, want] : k.checks)
            EXPECT_EQ(xacl_get(l, addr, kind), want) << addr << " kind " << kind;
        if (k.error)
            EXPECT_TRUE(has(log, k.error)) << log;
        else
            EXPECT_FALSE(has(log, "Invalid")) << log;
    }
}

TEST_F(AclTest, ALineThatDoesNotMatchStopsTheFile)
{
    LogCapture logs(XLOG_WARNING);
    logs.begin();
    // Row 2 begins with a tab and so has no address before it. Reading ends there: 111 is already
    // in the list and stays, 222 is never reached, and the caller still gets a list rather than
    // nullptr.
    acl_t *l = load("111\n\tstray\n222\n", ACL_TYPE_BLACK);
    std::string log = logs.end();
    EXPECT_EQ(xacl_get(l, "111", SENDER), ACL_ACCESS_REJECT);
    EXPECT_EQ(xacl_get(l, "222", SENDER), ACL_ACCESS_NONE);
    EXPECT_TRUE(has(log, "Parse failed on row 2")) << log;

    // No name gives no list, while a name whose file does not exist gives a list without entries.
    // In a whitelist that matters: an empty one rejects everything, a null one is not consulted.
    EXPECT_EQ(acl_load(nullptr, ACL_TYPE_BLACK), nullptr);
    acl_t *missing = acl_load("no-such-list.txt", ACL_TYPE_WHITE);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(xacl_get(missing, "1", SENDER), ACL_ACCESS_NONE);
    // Not made through load(), so the fixture does not know it.
    acl_destroy(missing);
    EXPECT_EQ(xacl_get(nullptr, "1", SENDER), ACL_ACCESS_NONE);
    EXPECT_EQ(xacl_get(l, nullptr, SENDER), ACL_ACCESS_NONE);
    acl_destroy(nullptr);
}

// Exact addresses between patterns share one trie, the entries keep file
// order, and the first entry that matches decides.
TEST_F(AclTest, RunsOfExactAddressesFormOneEntryInFileOrder)
{
    // Six lines become three entries: a trie with 1001 and 1002, the pattern 10*, and a trie with
    // 1003 and 1004. The pattern has to split the runs, because merging 1003 into the first trie
    // would let it be found before 10* and change its answer from LOG to REJECT.
    acl_t *l = load("1001\tLOG\n1002\n1001\n10*\tLOG\n1003\n1004\n", ACL_TYPE_BLACK);
    // ASSERT, since the entries at 0, 1 and 2 are dereferenced below.
    ASSERT_EQ(pbuf_size(l->sourceaddrlist), 3);
    const aclentry_t *run = (const aclentry_t *)pbuf_getat(l->sourceaddrlist, 0);
    const aclentry_t *pattern = (const aclentry_t *)pbuf_getat(l->sourceaddrlist, 1);
    const aclentry_t *tail = (const aclentry_t *)pbuf_getat(l->sourceaddrlist, 2);
    ASSERT_NE(run->tree, nullptr);
    // An entry holds either a trie or a single address in user; the entry for 700 further down
    // shows the opposite case.
    EXPECT_EQ(run->user, nullptr);
    // Three lines fed this run, but the second 1001 overwrote the first one's action instead of
    // adding a node.
    EXPECT_EQ(tree_count(run->tree), 2);
    EXPECT_EQ(pattern->flags, ACL_ENTRY_WILDCARD);
    EXPECT_NE(tail->tree, nullptr) << "1003 and 1004 form the second run";
    // The array of a kind stays null as long as no line names that kind, so code that walks it
    // must allow for null.
    EXPECT_EQ(l->destaddrlist, nullptr);
    struct {
        const char *addr;
        acl_action_t want;
    } cases[] = {
        {"1001", ACL_ACCESS_REJECT}, // the repeated address replaced its action
        {"1002", ACL_ACCESS_REJECT},
        {"1003", ACL_ACCESS_LOG}, // the pattern comes first
        {"1099", ACL_ACCESS_LOG},
        {"100", ACL_ACCESS_LOG},
        {"200", ACL_ACCESS_NONE},
        {"10011", ACL_ACCESS_LOG},
    };
    // The trie matches whole addresses only. 10011 begins with the stored 1001 but is not found
    // there, and falls through to 10*, which gives LOG; 100 gets LOG the same way, as the star
    // also matches nothing.
    for (const auto &k : cases)
        EXPECT_EQ(xacl_get(l, k.addr, SENDER), k.want) << k.addr;

    // a single exact address after a pattern stays an entry of its own
    acl_t *m = acl_create(ACL_TYPE_WHITE);
    // The pattern goes in first, so it decides for 700 as well: the look-up below gives LOG
    // although the exact entry says OK.
    acl_add(m, "7*", ACL_ACCESS_LOG, SENDER);
    acl_add(m, "700", ACL_ACCESS_OK, SENDER);
    acl_add(m, "800", ACL_ACCESS_OK, 5); // no such kind
    // Two and not three: the address added with kind 5 was dropped without a trace, which is why
    // 800 is not found below.
    ASSERT_EQ(pbuf_size(m->sourceaddrlist), 2);
    const aclentry_t *single = (const aclentry_t *)pbuf_getat(m->sourceaddrlist, 1);
    EXPECT_STREQ(single->user, "700");
    EXPECT_EQ(single->tree, nullptr);
    EXPECT_EQ(xacl_get(m, "700", SENDER), ACL_ACCESS_LOG);
    EXPECT_EQ(xacl_get(m, "800", SENDER), ACL_ACCESS_NONE);
    acl_destroy(m);
}

// ---- checks of an instance -----------------------------------------------------------

class SecurityTest : public AclTest {
protected:
    // The base class has no SetUp of its own to call. The child is made from the connector, so the
    // parent must exist first.
    void SetUp() override
    {
        connector_init();
        c_ = connector_create("IN");
        c_->type = CONNECTOR_TYPE_INCOMING;
        connector_add(c_);
        cc_ = connector_createchild(c_);
        // Must be a heap copy, because one test below releases it with zorv_free().
        cc_->remoteip = xstrdup("192.0.2.7");
    }
    void TearDown() override
    {
        // The connectors go first, along with the lists their configuration blocks own; the base
        // class then frees the fixture's lists and the general ones.
        zorvtest::release_connectors();
        AclTest::TearDown();
    }
    // Publishes the connector's lists (files of these texts; nullptr: none).
    void connector_lists(const char *black, const char *white)
    {
        // Both list fields are assigned on every call, also to nullptr, so no list of an earlier
        // case can remain. An empty text differs from nullptr: it makes a list without entries,
        // and a whitelist like that rejects everything.
        connconf_t *d = connector_conf_begin(c_);
        d->aclblack = black ? load_owned(black, ACL_TYPE_BLACK, "cblack.txt") : nullptr;
        d->aclwhite = white ? load_owned(white, ACL_TYPE_WHITE, "cwhite.txt") : nullptr;
        connector_conf_publish(c_);
        connector_pins_drop();
    }
    // The general lists of a snapshot naming files of these texts.
    void general_lists(const char *black, const char *white)
    {
        // With both texts null the configuration is empty, and refreshing from it removes the
        // general lists of the case before. Cases that expect no general list rely on that.
        std::string cfg;
        if (black) {
            zorvtest::write_file(dir_.file("gblack.txt"), black);
            cfg += "BLACKLIST=gblack.txt\n";
        }
        if (white) {
            zorvtest::write_file(dir_.file("gwhite.txt"), white);
            cfg += "WHITELIST=gwhite.txt\n";
        }
        dynconf3_t *dc3 = dir_.load(cfg);
        // A failure here leaves only this helper; the calling test runs on with the previous
        // general lists, but is already marked as failed.
        ASSERT_NE(dc3, nullptr);
        security_refresh(dc3);
    }
    acl_t *load_owned(const char *text, int type, const std::string &name)
    {
        // The result is kept out of lists_, as TearDown would otherwise destroy a list that the
        // configuration block frees too.
        zorvtest::write_file(dir_.file(name), text);
        return acl_load(name.c_str(), type); // the block owns it
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

// The report lines in a captured log.
std::vector<std::string> reports(const std::string &log)
{
    // The marker has to match the logged wording letter for letter. If the two drift apart this
    // returns nothing, and cases that expect no report would still pass.
    std::vector<std::string> out;
    for (const std::string &line : split_lines(log))
        if (has(line, " acccessing connector "))
            out.push_back(line);
    return out;
}

TEST_F(SecurityTest, DecisionOrderAndReports)
{
    LogCapture logs(XLOG_DEBUG);
    // The capture and the connector are both opened down to debug level, so that neither threshold
    // can hide a report.
    connector_set_loglevels(c_, XLOG_DEBUG, XLOG_DEBUG);
    const std::string from = " from IP 192.0.2.7 acccessing connector IN ";
    const std::string S = "Sender 12345" + from, R = "Receiver 12345" + from;
    // A result of 1 lets the address pass and 3 rejects it. A LOG from a blacklist is held until
    // both blacklists have been asked, so two of them give one report, the general one. It does
    // not decide: with 12345 logged by the connector's blacklist and a general whitelist holding
    // only 999, the look-up there gives NONE, and the result is 3 with both reports.
    struct {
        const char *what;
        const char *cblack, *gblack, *cwhite, *gwhite; // list texts; nullptr: no list
        int kind;
        int want;
        std::vector<std::string> reported;
    } cases[] = {
        {"nothing listed", nullptr, nullptr, nullptr, nullptr, SENDER, 1, {}},
        {"connector blacklist logs", "12345\tLOG\n", nullptr, nullptr, nullptr, SENDER, 1,
         {S + "logged by the Connector Blacklist"}},
        {"connector blacklist rejects", "12345\tREJECT\n", nullptr, nullptr, nullptr, SENDER, 3,
         {S + "rejected by the Connector Blacklist"}},
        {"general blacklist rejects", nullptr, "12345\tREJECT\n", nullptr, nullptr, SENDER, 3,
         {S + "rejected by the General Blacklist"}},
        {"the connector's rejection comes first", "12345\n", "12345\tLOG\n", nullptr, nullptr,
         SENDER, 3, {S + "rejected by the Connector Blacklist"}},
        {"a later LOG replaces an earlier one", "12345\tLOG\n", "12345\tLOG\n", nullptr, nullptr,
         SENDER, 1, {S + "logged by the General Blacklist"}},
        {"logged and then rejected", "12345\tLOG\n", nullptr, nullptr, "999\n", SENDER, 3,
         {S + "logged by the Connector Blacklist", S + "rejected by the General Whitelist"}},
        {"connector whitelist of receivers lets senders pass", nullptr, nullptr,
         "999\tOK\tdestaddr\n", nullptr, SENDER, 1, {}},
        {"and rejects receivers not listed", nullptr, nullptr, "999\tOK\tdestaddr\n", nullptr,
         RECEIVER, 3, {R + "rejected by the Connector Whitelist"}},
        {"connector whitelist logs and goes on", nullptr, nullptr, "12345\tLOG\tdestaddr\n",
         "999\tOK\tdestaddr\n", RECEIVER, 3,
         {R + "logged by the Connector Whitelist", R + "rejected by the General Whitelist"}},
        {"connector whitelist logs and passes", nullptr, nullptr, "12345\tLOG\n", nullptr,
         SENDER, 1, {S + "logged by the Connector Whitelist"}},
        {"general whitelist passes what it lists", nullptr, nullptr, "12345\n", "12345\n",
         SENDER, 1, {}},
        {"general whitelist logs", nullptr, nullptr, nullptr, "12345\tLOG\n", SENDER, 1,
         {S + "logged by the General Whitelist"}},
        {"an empty general whitelist rejects everything", nullptr, nullptr, nullptr, "",
         RECEIVER, 3, {R + "rejected by the General Whitelist"}},
        {"a forced REJECT in a whitelist rejects", nullptr, nullptr, "12345\tREJECT\n", nullptr,
         SENDER, 3, {S + "rejected by the Connector Whitelist"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // Both calls are needed in every case, since the connector and the general lists outlive a
        // single round of the loop.
        connector_lists(k.cblack, k.cwhite);
        general_lists(k.gblack, k.gwhite);
        periodic_init(); // every case's reports are first occurrences
        // Starts after the lists are in place, so messages from loading them stay out of the
        // captured text.
        logs.begin();
        int rc = security_docheck(cc_, "12345", k.kind);
        std::string log = logs.end();
        periodic_clear();
        EXPECT_EQ(rc, k.want);
        // Comparing whole vectors also fixes the order of the reports and catches one too many.
        EXPECT_EQ(reports(log), k.reported) << log;
    }
}

TEST_F(SecurityTest, AddressesThatAreNotChecked)
{
    LogCapture logs(XLOG_DEBUG);
    connector_set_loglevels(c_, XLOG_DEBUG, XLOG_DEBUG);
    // Set up so that any address that is really looked up would be refused. The star line counts
    // for senders only, but the empty whitelists refuse receivers as well. A result of 1 therefore
    // shows that the lists were not applied.
    connector_lists("*\n", "");
    general_lists("*\n", "");
    periodic_init();
    logs.begin();
    EXPECT_EQ(security_docheck(cc_, "", SENDER), 1);
    EXPECT_EQ(security_docheck(cc_, nullptr, RECEIVER), 1);
    EXPECT_EQ(security_docheck(cc_, "12345", 2), 1);
    EXPECT_EQ(reports(logs.end()), std::vector<std::string>{});
    // without a client address the report leaves the IP out
    zorv_free(cc_->remoteip);
    // Cleared so that releasing the connectors in TearDown does not free the same string again.
    cc_->remoteip = nullptr;
    logs.begin();
    EXPECT_EQ(security_docheck(cc_, "12345", SENDER), 3);
    EXPECT_EQ(reports(logs.end()),
              std::vector<std::string>{
                  "Sender 12345 acccessing connector IN rejected by the Connector Blacklist"});
    periodic_clear();
}

TEST_F(SecurityTest, RejectedMessageIsAnEventWithReasonAcl)
{
    LogCapture logs(XLOG_INFO);
    // Lists receivers only, so the same number as a sender gets OK from this list and passes.
    connector_lists("4670*\tREJECT\tdestaddr\n", nullptr);
    QE *qe = qe_create();
    // This option is what the event line has to repeat, checked below as 008:46701.
    qe_option_add(qe, QAP_OPTION_DESTADDR, "46701");
    message_t *msg = message_create();
    msg->qe = qe;
    // Sender and receiver are the same on purpose: only the kind passed to security_check() can
    // then make the results differ.
    vbuf_append(&msg->sourceaddr, "46701");
    vbuf_append(&msg->destaddr, "46701");
    struct {
        int kind, want;
        bool event;
    } cases[] = {{SENDER, 1, false}, {RECEIVER, 3, true}, {7, 1, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.kind);
        logs.begin();
        EXPECT_EQ(security_check(cc_, msg, k.kind), k.want);
        std::string log = logs.end();
        // Compares in both directions: a rejection must write the event, and a message that
        // passes, or a kind that is not checked, must not.
        EXPECT_EQ(has(log, ") REJECT ERR (info=\"3 acl\")"), k.event) << log;
        if (k.event) {
            EXPECT_TRUE(has(log, "008:46701")) << "the entry's options follow";
        }
    }
    // The contents, the message structure and the queue entry are released in three steps; the
    // message only points to the entry, which is freed last.
    message_destroy(msg);
    zorv_free(msg);
    qe_free(qe);
}

// ---- replacing the general lists while checks run ---------------------------------------

// Readers check all the time while the general lists are replaced: every
// version rejects the sender 111 and denies 10.1.1.1, so a reader that saw
// a list half built, emptied or freed would notice (or the sanitizers
// would).
TEST_F(SecurityTest, ChecksWhileTheGeneralListsAreReplaced)
{
    // Both files reject 111 along different paths: in the first it is a single entry, in the
    // second it sits in a trie with 110 and 112 behind a pattern that does not match it.
    zorvtest::write_file(dir_.file("a.txt"), "111\tREJECT\n");
    zorvtest::write_file(dir_.file("b.txt"), "4*\tLOG\n110\n111\n112\n");
    dynconf3_t *versions[] = {
        dir_.load("BLACKLIST=a.txt\nIP_DENY=10.0.0.0/8\n"),
        dir_.load("BLACKLIST=b.txt\nIP_DENY=10.1.0.0/16 192.0.2.0/24\nIP_DENY=10.0.0.0/8\n"),
    };
    ASSERT_NE(versions[0], nullptr);
    ASSERT_NE(versions[1], nullptr);
    // A version must be in force before the first reader starts, or its first checks would find
    // nothing listed and count as wrong.
    security_refresh(versions[0]);
    ipaccess_refresh(versions[0]);

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x0A010101); // 10.1.1.1
    zorv_ipaddr_t client{};
    ipaddr_set(&client, (const sockaddr *)&sa, sizeof sa);

    std::atomic<bool> stop{false};
    // The readers only count, and the counts are judged once after they have ended. checks goes up
    // once per round of two look-ups.
    std::atomic<int> wrong{0}, checks{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (security_docheck(cc_, "111", SENDER) != 3)
                    wrong++;
                if (ipaccess_globally_denied(&client) != 1)
                    wrong++;
                checks++;
            }
            // Called inside the reader, on its own thread, once its last check is done.
            connector_pins_drop();
        });
    // refreshes go on until the readers have checked a good many times
    for (int i = 0; i < 100 || checks.load() < 2000; i++) {
        // The loop ends only when there have been 100 rounds and 2000 checks: after 100 rounds
        // with 1500 checks it goes on. The same two snapshots are used again and again, so a
        // refresh must neither change nor free the one it is given.
        security_refresh(versions[i % 2]);
        ipaccess_refresh(versions[i % 2]);
    }
    stop = true;
    // The readers use locals of this test by reference, so they must all have ended before wrong
    // is read and the function returns.
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
