// ctest-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "avl-pellan.h"
#include "connector.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorutil.h"
#include "db.h"
#include "dns.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "logtest.h"
#include "mariadb.h"
#include "memory.h"
#include "message.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "queuefakes.h"
#include "sqldb.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

using zorvtest::LogService;
using zorvtest::TempDir;

// Every event is also a database row when the profile exists.
const int all_events = 0xFFFF;

// Common base of the tests here. A fresh temporary directory and LogService go with each test, and
// connectors are made through make(), changed through configure() and given instances through
// instance(). What the code under test logged is then read back from the log files with events()
// and pdulines().
class ConnectorLogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }

    void SetUp() override
    {
        log_ = std::make_unique<LogService>(dir_.path());
        cc_loglevel = XLOG_INFO;
        connector_init();
    }

    void TearDown() override
    {
        // Tests point globalprofile at a local variable or at a fixture member, so it has to be
        // cleared before that object's memory is used for something else.
        globalprofile = nullptr;
        zorvtest::release_connectors();
        // The log service goes after the connectors, so that it still exists while they are being
        // released.
        log_.reset();
    }

    static connector_t *make(const char *name, int type = CONNECTOR_TYPE_OUTGOING)
    {
        // The type is set before connector_add, so the connector already has its final type when
        // it is added.
        connector_t *c = connector_create(name);
        c->type = type;
        connector_add(c);
        return c;
    }

    // Publishes a new block; the test thread's implicit pins go, as at the
    // end of a request, so that its next reads see the new block.
    template <class F> static void configure(connector_t *c, F fill)
    {
        // The changes are made to the block that connector_conf_begin returns, and count once
        // connector_conf_publish has run. A test that changes a setting midway has to come through
        // here again.
        connconf_t *d = connector_conf_begin(c);
        fill(d);
        connector_conf_publish(c);
        connector_pins_drop();
    }

    // instance n of c, creating the ones before it
    static connectorchild_t *instance(connector_t *c, int n)
    {
        // A lookup that finds nothing creates one more instance and tries again, so instance(c, 3)
        // on a new connector makes 0, 1, 2 and 3. An instance that exists already is returned as
        // it is.
        connectorchild_t *cc = nullptr;
        while (!(cc = connector_getchild(c, n)))
            connector_createchild(c);
        return cc;
    }

    // The event lines of the connector's file without their time stamps.
    std::vector<std::string> events(const std::string &name)
    {
        char stamp[LOG_STAMP_SIZE];
        size_t skip = (size_t)log_gettime(stamp, nullptr); // the stamp and its blank
        std::vector<std::string> out;
        // substr throws when its start lies beyond the end of the string, so a line shorter than
        // the stamp is kept whole behind a marker. It then shows up in the comparison instead of
        // ending the test with an exception.
        for (const auto &l : log_->lines("connector." + name))
            out.push_back(l.size() >= skip ? l.substr(skip) : "<short line> " + l);
        return out;
    }

    // The texts of the PDU log file's lines (after the stamp and level).
    std::vector<std::string> pdulines(const std::string &name)
    {
        return log_->texts("pdu." + name);
    }

    // Declared before log_, so the directory exists before the log service opens files in it and
    // is destroyed after it.
    TempDir dir_;
    std::unique_ptr<LogService> log_;
};

// Gives the calling thread's id in the form the connection lines use: 16 upper-case hex digits
// with leading zeros. It has to be called on the thread that does the logging.
std::string thread_hex()
{
    char b[32];
    snprintf(b, sizeof b, "%016lX", (unsigned long)pthread_self());
    return b;
}

// ---- event lines ---------------------------------------------------------------------

TEST_F(ConnectorLogTest, HeadOfTheLine)
{
    connector_t *c = make("C1");
    connectorchild_t *cc = instance(c, 0);
    // The info part appears when there is a reason text or when the event failed. Code 0 with "bye
    // now" gives info="0 bye now", and code 11 without OK gives info="11", while OK with code 0
    // and a null or empty reason gives no parentheses at all. 0x2FE sets eight bits, and its line
    // lists eight words.
    struct {
        connector_event_t event;
        int flags, errcode;
        const char *reason;
        std::string want;
    } cases[] = {
        {CONNECTOR_EVENT_LOGIN, LOGDATA_OK, 0, nullptr, "(0) LOGIN OK"},
        {CONNECTOR_EVENT_LOGIN, LOGDATA_OK, 0, "", "(0) LOGIN OK"},
        {CONNECTOR_EVENT_REJECT, 0, 11, nullptr, "(0) REJECT ERR (info=\"11\")"},
        {CONNECTOR_EVENT_REJECT, 0, 11, "", "(0) REJECT ERR (info=\"11\")"},
        {CONNECTOR_EVENT_REJECT, 0, 11, "x", "(0) REJECT ERR (info=\"11 x\")"},
        {CONNECTOR_EVENT_LOGOUT, LOGDATA_OK, 0, "bye now", "(0) LOGOUT OK (info=\"0 bye now\")"},
        {CONNECTOR_EVENT_DELETE, LOGDATA_OK | 0x2FE, 0, nullptr,
         "(0) DELETE OK (begin,end,query,delete,modify,dlr,notification,orphaned)"},
        {CONNECTOR_EVENT_EXPIRE, LOGDATA_END | LOGDATA_ORPHANED, 10, "too late",
         "(0) EXPIRE ERR (end,orphaned,info=\"10 too late\")"},
        {CONNECTOR_EVENT_CONNECT, LOGDATA_OK | LOGDATA_BEGIN, 0, nullptr, "(0) CONNECT OK (begin)"},
    };
    std::vector<std::string> want;
    for (const auto &k : cases) {
        // All cases go to the same file first and are compared as one list afterwards, so the
        // check also covers the order of the lines and that no extra ones were written.
        connector_log(XLOG_INFO, k.event, cc, logdata_create2(k.flags, k.errcode, k.reason));
        want.push_back(k.want);
    }
    EXPECT_EQ(events("C1"), want);
}

// A message whose tries are used up ends with a line of its own after the
// failed try's: it names the reason in words, beside the code of the last
// failure (103) that the try left on the message.
TEST_F(ConnectorLogTest, AMessageEndedWithoutAnotherTrySaysWhy)
{
    connector_t *c = make("C1");
    connectorchild_t *cc = instance(c, 0);
    const struct {
        const char *what;
        int maxtries, tries, messagemode; // -1: not set
    } cases[] = {
        {"its MAXTRIES-th try failed", 3, 2, -1},
        {"a transaction-mode message, tried once", 0, 0, QAP_MESSAGEMODE_TRANSACTION},
    };
    for (const auto &k : cases) {
        // With MAXTRIES 3 and two tries counted so far, the failure reported now is the third,
        // which uses up the limit. In the second case the limit is 0, and transaction mode alone
        // ends the message.
        configure(c, [&](connconf_t *d) { d->qemaxtries = k.maxtries; });
        QE *qe = qe_create();
        qe->tries = k.tries;
        qe_option_addint(qe, QAP_OPTION_REASON, 88);
        if (k.messagemode >= 0)
            qe_option_addint(qe, QAP_OPTION_MESSAGEMODE, k.messagemode);
        // The entry is handed over here: the test neither reads nor frees it afterwards.
        connectorretry_retryqe(cc, qe);
    }
    const std::vector<std::string> got = events("C1");
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        // rfind with start position 0 can match at the very beginning only, so this is a test for
        // a prefix.
        EXPECT_EQ(got[i].rfind("(0) SEND ERR (info=\"0 maxtries reached\") 025:1 ", 0), 0u)
            << got[i];
        // The blank added at the end lets the option match as the last one on the line too, while
        // the blanks in the pattern keep a longer number such as 103:880 from matching.
        EXPECT_NE((got[i] + " ").find(" 103:88 "), std::string::npos) << got[i];
    }
}

// The number of the part comes from the qepdu_t and the total from the entry's PDUSEQMAX option,
// which together make pdu=2/3. The total also appears among the options as 133:3. No event is
// passed, as connector_log_qepdu logs a SEND.
TEST_F(ConnectorLogTest, SendOfAPartNamesItsNumber)
{
    connector_t *c = make("C1");
    connectorchild_t *cc = instance(c, 3);
    QE *qe = qe_create();
    qe_option_addint(qe, QAP_OPTION_PDUSEQMAX, 3);
    qepdu_t part{};
    part.seqno = 2;
    part.qe = qe;
    connector_log_qepdu(cc, &part, logdata_create1(LOGDATA_OK, 0));
    // a fresh entry carries MSGTYPE 1, STATUS 8 and QPRIORITY 3
    EXPECT_EQ(events("C1"),
              std::vector<std::string>{"(3) SEND OK (pdu=2/3) 025:1 061:8 118:3 133:3"});
    // Logging leaves the entry with the caller, who still has to free it.
    qe_free(qe);
}

// Logs one unchanged entry three times under different settings, so that each difference between
// the lines comes from the setting: numbered options first, then named ones, then numbered ones
// without the message text.
TEST_F(ConnectorLogTest, OptionsOfTheEntry)
{
    connector_t *c = make("C1");
    connectorchild_t *cc = instance(c, 0);
    // At most four bytes of the message are logged. HELLOWORLD becomes 48454C4C, the hex form of
    // HELL, while option 017 still gives the full length of 10. With a limit of 0, further down,
    // both 016 and 017 disappear from the line.
    configure(c, [](connconf_t *d) { d->logmessage = 4; });
    auto entry = [] {
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_DESTADDR, "4711");
        qe_option_add(qe, QAP_OPTION_MESSAGE, "HELLOWORLD");
        qe_option_add(qe, QAP_OPTION_HEADER, "skipped");
        // The keyword is logged in hex, so the two bytes "ab" appear as 6162.
        qe_option_add2(qe, QAP_OPTION_KEYWORD, "ab", 2);
        qe_option_add(qe, QAP_OPTION_PASSWORD, "p/@:%w");
        // The length of 6 includes the two zero bytes at the end. They must be dropped from the
        // line, which shows plain "tail".
        qe_option_add2(qe, QAP_OPTION_SUBJECT, "tail\0\0", 6);
        // The first byte is the length of the name: 3 for "abc", followed by the value "x y",
        // which makes 7 bytes. The line shows abc=x+y, with the blank turned into a plus sign. The
        // literal is split in two because a, b and c are hex digits and would otherwise be read as
        // part of the \x escape.
        qe_option_add2(qe, QAP_OPTION_CUSTOM_OPTION, "\x03" "abcx y", 7);
        // An option with an empty value leaves no trace on the line. The same is expected of
        // HEADER, although that one has a value.
        qe_option_add(qe, QAP_OPTION_ORIGIN, "");
        return qe;
    };
    QE *qe = entry();
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(LOGDATA_OK, 0));
    // The number selects the flag word and has to fit the constant: 0 goes with CONN_F_, 1 with
    // CONN_F2_ and 2 with CONN_F3_.
    connector_setflags(c, 2, CONN_F3_LOG_NAMES);
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(LOGDATA_OK, 0));
    connector_clearflags(c, 2, CONN_F3_LOG_NAMES);
    configure(c, [](connconf_t *d) { d->logmessage = 0; });
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(LOGDATA_OK, 0));
    qe_free(qe);

    std::vector<std::string> got = events("C1");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "(0) RECEIVE OK 008:4711 016:48454C4C 017:10 025:1 061:8 118:3 116:6162 "
                      "023:*** 111:tail 199:abc=x+y");
    // With names switched on, the length still appears as 017, while the other options of this
    // entry change to their names.
    EXPECT_EQ(got[1], "(0) RECEIVE OK DESTADDR:4711 MESSAGE:48454C4C 017:10 MSGTYPE:1 STATUS:8 "
                      "QPRIORITY:3 KEYWORD:6162 PASSWORD:*** SUBJECT:tail CUSTOM_OPTION:abc=x+y");
    EXPECT_EQ(got[2], "(0) RECEIVE OK 008:4711 025:1 061:8 118:3 116:6162 023:*** 111:tail "
                      "199:abc=x+y");
    // the secret is in no line, and no line holds a zero byte
    std::string file = zorvtest::read_file(log_->path("connector.C1"));
    EXPECT_EQ(file.find("p/@:%w"), std::string::npos);
    EXPECT_EQ(file.find('\0'), std::string::npos);
}

// The word in parentheses follows from the entry's message type, since the flags passed are just
// LOGDATA_OK in every case. A query response is marked with the same word as a query, and a
// tunnelled DLR writes no line at all.
TEST_F(ConnectorLogTest, MessageTypesMarkOrSuppressTheLine)
{
    connector_t *c = make("C1");
    connectorchild_t *cc = instance(c, 0);
    struct {
        int msgtype;
        const char *want; // nullptr: not logged
    } cases[] = {
        {QAP_MSGTYPE_DLR, "(0) SEND OK (dlr) 025:5 061:8 118:3"},
        {QAP_MSGTYPE_QUERY_RESP, "(0) SEND OK (query) 025:15 061:8 118:3"},
        {QAP_MSGTYPE_DELETE_RESP, "(0) SEND OK (delete) 025:16 061:8 118:3"},
        {QAP_MSGTYPE_MODIFY, "(0) SEND OK (modify) 025:17 061:8 118:3"},
        {QAP_MSGTYPE_TUNNEL_DLR, nullptr},
        {QAP_MSGTYPE_NORMAL, "(0) SEND OK 025:1 061:8 118:3"},
    };
    std::vector<std::string> want;
    for (const auto &k : cases) {
        QE *qe = qe_create();
        // A fresh entry already carries MSGTYPE 1, so the value is replaced rather than added a
        // second time.
        qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, k.msgtype);
        connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe, logdata_create1(LOGDATA_OK, 0));
        qe_free(qe);
        // A suppressed type adds nothing to the expected list, so a line written for it by mistake
        // makes the lists differ.
        if (k.want)
            want.push_back(k.want);
    }
    EXPECT_EQ(events("C1"), want);
}

// Of the four events one may reach the file: the warning. An OK line without a reason leaves out
// its code, so all four would read alike, and it is the single element in the list that proves the
// other three were dropped.
TEST_F(ConnectorLogTest, LevelAndDriverFilters)
{
    connector_t *c = make("C1");
    connectorchild_t *cc = instance(c, 0);
    connector_set_loglevels(c, XLOG_WARNING, XLOG_WARNING);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
    connector_log(XLOG_WARNING, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 1));
    // Back to INFO, so that the next event can be dropped because of the driver's flag and not
    // because of its level.
    connector_set_loglevels(c, XLOG_INFO, XLOG_INFO);
    // a driver library that keeps its own event log
    configure(c, [](connconf_t *d) {
        d->protodriver = (protodriver_t *)zorv_calloc(1, sizeof(protodriver_t));
        d->protodriver->flags = 0x4;
    });
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 2));
    // Without an instance there is no connector to log for; the call has to return without writing
    // anything.
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, nullptr, logdata_create1(LOGDATA_OK, 3));
    EXPECT_EQ(events("C1"), std::vector<std::string>{"(0) LOGIN OK"});
}

// Four threads write 200 lines each into the same file. Lines that were lost or split would change
// the count of 800, and mixed ones would break the common ending.
TEST_F(ConnectorLogTest, ThreadsWriteWholeLines)
{
    connector_t *c = make("C1");
    const int threads = 4, per = 200;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        // Instances are created on the main thread before the thread that uses them starts, and
        // each thread logs through its own one.
        connectorchild_t *cc = instance(c, t);
        ts.emplace_back([cc] {
            for (int i = 0; i < per; i++)
                connector_log(XLOG_INFO, CONNECTOR_EVENT_SEND, cc,
                              logdata_create2(0, i, "a reason long enough to interleave"));
            // Pins belong to the thread that took them, so each thread gives up its own before it
            // ends. The test thread could not do this for it.
            connector_pins_drop();
        });
    }
    for (auto &t : ts)
        t.join();
    std::vector<std::string> got = events("C1");
    ASSERT_EQ(got.size(), (size_t)(threads * per));
    // The ending has 37 characters, counted from the blank before "a reason" up to the closing
    // quote and parenthesis. The number in front of it differs from line to line and is left out.
    for (const auto &l : got)
        EXPECT_EQ(l.substr(l.size() - 37), " a reason long enough to interleave\")") << l;
}

// ---- PDU log -------------------------------------------------------------------------

TEST_F(ConnectorLogTest, PduDestinations)
{
    connector_t *c = make("P");
    connectorchild_t *cc = instance(c, 0);
    // Just the name is filled in; the other members are zero. The object lives on the stack of
    // this test, which TearDown allows for by clearing globalprofile.
    dbprofile_t profile{.name = (char *)"main"};
    struct {
        // The file is chosen by a debug level or by PDULOG, either of which is enough. The
        // database needs PDULOGDB and is independent of the level: at INFO with that flag and a
        // profile, the result is LOGPDU_DB alone.
        int level;
        bool pdulog, pdulogdb, profile;
        int want;
    } cases[] = {
        {XLOG_INFO, false, false, false, 0},
        {XLOG_DEBUG, false, false, false, LOGPDU_FILE},
        {XLOG_DEBUG2, false, false, false, LOGPDU_FILE},
        {XLOG_INFO, true, false, false, LOGPDU_FILE},
        {XLOG_INFO, false, true, true, LOGPDU_DB},
        {XLOG_DEBUG, true, true, true, LOGPDU_FILE | LOGPDU_DB},
    };
    for (const auto &k : cases) {
        connector_set_loglevels(c, k.level, k.level);
        // One connector serves all cases, so the flags of the previous case are cleared before
        // those of this one are set.
        connector_clearflags(c, 0, CONN_F_PDULOG);
        connector_clearflags(c, 1, CONN_F2_PDULOGDB);
        if (k.pdulog)
            connector_setflags(c, 0, CONN_F_PDULOG);
        if (k.pdulogdb)
            connector_setflags(c, 1, CONN_F2_PDULOGDB);
        globalprofile = k.profile ? &profile : nullptr;
        EXPECT_EQ(connector_logpdu(cc), k.want) << k.level << k.pdulog << k.pdulogdb;
    }
}

// Four threads make 50 calls each, so 200 calls meet the missing profile. Exactly one may warn and
// none may return LOGPDU_DB. The flag is also taken off the connector, so later calls no longer
// ask for the database.
TEST_F(ConnectorLogTest, PduLogDbWithoutProfileWarnsOnceAcrossThreads)
{
    connector_t *c = make("P");
    connectorchild_t *cc = instance(c, 0);
    connector_setflags(c, 1, CONN_F2_PDULOGDB);
    // Capturing has to start before the threads do, or the one warning could be missed.
    log_capture();
    std::atomic<int> db{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            // Adds up just the database bit of each result, so a sum of 0 means that no call on
            // any thread chose the database.
            for (int i = 0; i < 50; i++)
                db += connector_logpdu(cc) & LOGPDU_DB;
            connector_pins_drop();
        });
    for (auto &t : ts)
        t.join();
    pbuf_t *warnings = log_get_captured();
    // Counts the captured entries that hold this text instead of expecting a fixed number of
    // entries, so other messages do not disturb the check.
    int n = 0;
    for (int i = 0; i < pbuf_size(warnings); i++)
        if (strstr((const char *)pbuf_getat(warnings, i),
                   "connector_logpdu: (P,0) LOGPDUDB requires a default DB profile"))
            n++;
    pbuf_free(warnings);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(db.load(), 0);
    EXPECT_EQ(connector_getflags(c, 1) & CONN_F2_PDULOGDB, 0);
    // PDUs now go to the file only when the level or PDULOG asks for it
    EXPECT_EQ(connector_logpdu(cc), 0);
    connector_setflags(c, 0, CONN_F_PDULOG);
    EXPECT_EQ(connector_logpdu(cc), LOGPDU_FILE);
}

// Covers the wording of the connection lines. An address with colons is put in brackets, a missing
// port is left out together with its colon, and a successful connect names the thread that handles
// it.
TEST_F(ConnectorLogTest, ConnectionLines)
{
    connector_t *c = make("P");
    connectorchild_t *cc = instance(c, 0);
    // At level INFO the PDU log file is not used unless this flag asks for it.
    connector_setflags(c, 0, CONN_F_PDULOG);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &a4.sin_addr);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &a6.sin6_addr);
    const std::string tid = ", handled by thread " + thread_hex();
    struct {
        connector_event_t event;
        // The sign of the error selects the wording: -111 is reported as errno 111, and 5 as QAP
        // error 5.
        int incoming, error;
        const char *ip;
        const sockaddr *addr;
        const char *port, *tls;
        std::string want; // "" nothing
    } cases[] = {
        {CONNECTOR_EVENT_CONNECT, 0, 0, "127.0.0.1", nullptr, "2775", nullptr,
         "(P,0) Connected to 127.0.0.1:2775" + tid},
        {CONNECTOR_EVENT_CONNECT, 1, 0, "::1", (const sockaddr *)&a6, "2775", "TLSv1.3",
         "(P,0) Incoming connection from [::1]:2775 accepted, using SSL protocol `TLSv1.3'" + tid},
        {CONNECTOR_EVENT_CONNECT, 0, 0, "smsc.example", (const sockaddr *)&a4, "2775", nullptr,
         "(P,0) Connected to smsc.example:2775 at 192.0.2.7" + tid},
        {CONNECTOR_EVENT_CONNECT, 0, 0, "192.0.2.7", (const sockaddr *)&a4, nullptr, nullptr,
         "(P,0) Connected to 192.0.2.7" + tid},
        {CONNECTOR_EVENT_CONNECT, 0, -111, "10.0.0.1", nullptr, "80", nullptr,
         "(P,0) Connection to 10.0.0.1:80 failed with errno 111"},
        {CONNECTOR_EVENT_CONNECT, 1, 5, "10.0.0.2", nullptr, nullptr, nullptr,
         "(P,0) Incoming connection from 10.0.0.2 rejected with QAP error 5"},
        {CONNECTOR_EVENT_CONNECT, 0, 0, nullptr, nullptr, nullptr, nullptr, "(P,0) Connected" + tid},
        {CONNECTOR_EVENT_DISCONNECT, 0, 0, "::1", nullptr, "2775", nullptr,
         "(P,0) Disconnected from [::1]:2775"},
        {CONNECTOR_EVENT_DISCONNECT, 1, 0, "", nullptr, nullptr, nullptr, "(P,0) Disconnected"},
        {CONNECTOR_EVENT_LOGIN, 0, 0, "127.0.0.1", nullptr, "1", nullptr, ""},
    };
    std::vector<std::string> want;
    // The LOGIN case has an empty want and so adds nothing to the list: that event must not
    // produce a connection line.
    for (const auto &k : cases) {
        connector_logpdu_connection(cc, k.event, k.incoming, k.error, k.ip, k.addr, k.port, k.tls);
        if (!k.want.empty())
            want.push_back(k.want);
    }
    EXPECT_EQ(pdulines("P"), want);

    // no destination, or a level below INFO: nothing is written
    connector_clearflags(c, 0, CONN_F_PDULOG);
    connector_logpdu_connection(cc, CONNECTOR_EVENT_DISCONNECT, 0, 0, "x", nullptr, nullptr, nullptr);
    connector_setflags(c, 0, CONN_F_PDULOG);
    connector_set_loglevels(c, XLOG_WARNING, XLOG_WARNING);
    connector_logpdu_connection(cc, CONNECTOR_EVENT_DISCONNECT, 0, 0, "y", nullptr, nullptr, nullptr);
    EXPECT_EQ(pdulines("P"), want);
}

// ---- database rows ----------------------------------------------------------------------

// The tests against the program's MariaDB server.
class ConnectorLogDbTest : public ConnectorLogTest {
protected:
    void SetUp() override
    {
        ConnectorLogTest::SetUp();
        db_ = zorvtest::test_mariadb();
        if (!db_)
            return;
        // Directs the program's own SQL connections to the test server. The db_ object is used
        // beside them to create the tables and to read the rows back.
        zorvtest::sql_target(db_->port(), db_->database());
        // the tables as the shipped SQL makes them: the connector log with
        // every column of the connectorlog map, and no other
        std::string err;
        ASSERT_TRUE(db_->create_tables("", {"connectorlog", "pdulog"}, &err)) << err;
        // Set once the tables exist, as the profile is what turns on database logging. It points
        // into the fixture, and the base TearDown clears it before the fixture is destroyed.
        globalprofile = &profile_;
    }

    // Checks first that the test left no SQL handle in use, then takes the database away, and
    // releases the connectors and the log last.
    void TearDown() override
    {
        if (db_) {
            EXPECT_EQ(zorvtest::sql_busy_handles(), 0);
        }
        zorvtest::sql_target(0, "");
        ConnectorLogTest::TearDown();
    }

    zorvtest::MariaDb *db_ = nullptr;
    dbprofile_t profile_{.name = (char *)"main"};
};

// Follows one failed SEND into both logs. It covers how the columns are filled from the instance,
// the message part and the entry's options, and which of them stay NULL.
TEST_F(ConnectorLogDbTest, ConnectorLogRowHoldsOnlyMappedColumnsAndNoEmptyTexts)
{
    connector_t *c = make("C1");
    connectorchild_t *cc = instance(c, 2);
    // A heap copy, because the string is stored in the instance and outlives this statement.
    cc->remoteip = xstrdup("10.1.2.3");
    configure(c, [](connconf_t *d) {
        // The mask has one bit for each event, at the position of the event's number. With the
        // SEND bit alone, the LOGIN below gets a line in the file but no row.
        d->logdb_mask = 1 << CONNECTOR_EVENT_SEND;
        d->logmessage = 4;
    });
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4711");
    // The quote has to arrive in the column unchanged, which fails if the text is put into the
    // statement without escaping.
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "it's");
    qe_option_add(qe, QAP_OPTION_MESSAGE, "HELLOWORLD");
    qe_option_add(qe, QAP_OPTION_SUBJECT, "no column for this");
    qe_option_add(qe, QAP_OPTION_IMSI, "");
    qe_option_add(qe, QAP_OPTION_REMOTEIP, "1.1.1.1"); // the instance's address wins
    // a key the entry carries twice is one column: the first value
    qe_option_add(qe, QAP_OPTION_VLR, "v1");
    qe_option_add(qe, QAP_OPTION_VLR, "v2");
    qe_option_addint(qe, QAP_OPTION_PDUSEQMAX, 2);
    qepdu_t part{};
    part.seqno = 1;
    part.qe = qe;
    time_t before = time(nullptr);
    connector_log_qepdu(cc, &part, logdata_create2(0, 11, "peer said no"));
    // not an event of the mask: no row
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
    qe_free(qe);

    std::string err;
    // UNIX_TIMESTAMP turns the stored time into seconds, so that it can be compared with time()
    // whatever time zone the server displays.
    auto rows = db_->query("SELECT instance, retcode, smscop, connector, remoteip, reason, "
                           "destaddr, sourceaddr, messagelen, msgtype, qpriority, pduseq, "
                           "pduseqmax, imsi, username, UNIX_TIMESTAMP(scts), vlr FROM connectorlog",
                           &err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(rows.size(), 1u);
    const auto &r = rows[0];
    EXPECT_EQ(r[0], "2");
    EXPECT_EQ(r[1], "11");
    EXPECT_EQ(r[2], "4");
    EXPECT_EQ(r[3], "C1");
    EXPECT_EQ(r[4], "10.1.2.3");
    // A NULL column arrives as an empty optional, so this has to hold before the value is read.
    ASSERT_TRUE(r[5]);
    // the reason is the head of the line
    EXPECT_NE(r[5]->find(" (2) SEND ERR (pdu=1/2,info=\"11 peer said no\")"), std::string::npos)
        << *r[5];
    // The destination address is an option and has a column of its own. The reason column must end
    // before the option list of the log line begins.
    EXPECT_EQ(r[5]->find("4711"), std::string::npos);
    EXPECT_EQ(r[6], "4711");
    EXPECT_EQ(r[7], "it's");
    // "10" is the length of the whole message, although just four bytes of its text may be logged.
    EXPECT_EQ(r[8], "10");
    EXPECT_EQ(r[9], "1");
    EXPECT_EQ(r[10], "3");
    EXPECT_EQ(r[11], "1");
    EXPECT_EQ(r[12], "2");
    EXPECT_EQ(r[13], std::nullopt); // an empty text is not written
    EXPECT_EQ(r[14], std::nullopt);
    ASSERT_TRUE(r[15]);
    // The time was taken somewhere between before and now. One second of tolerance on both sides
    // allows for rounding and for clocks read at slightly different moments.
    long scts = std::stol(*r[15]);
    EXPECT_GE(scts, before - 1);
    EXPECT_LE(scts, time(nullptr) + 1);
    EXPECT_EQ(r[16], "v1");
    // the file line was written as well
    EXPECT_EQ(events("C1").size(), 2u);
}

// The connector name holds both kinds of quotes, and the PDU adds a backslash. All of them must
// come back exactly as they went in.
TEST_F(ConnectorLogDbTest, PduRowsForANameWithQuotes)
{
    const char *name = "a\"b'c";
    connector_t *c = make(name);
    connectorchild_t *cc = instance(c, 1);
    connector_setflags(c, 1, CONN_F2_PDULOGDB);
    vbuf_t *op = vbuf_createbuf("submit_sm");
    vbuf_t *pdu = vbuf_createbuf("00000010 it's \"quoted\" \\ done");
    // The argument after the instance chooses R for 1 and W for 0, followed by trn and status. A
    // value of -1 is stored as NULL, whereas a status of 0 is a real value and stored as 0. A null
    // PDU becomes an empty text.
    connector_logpdu_db(cc, 1, 7, 0, op, pdu);
    connector_logpdu_db(cc, 0, -1, -1, op, pdu);
    connector_logpdu_db(cc, 0, 8, -1, op, nullptr);
    // the connection line also makes a row: W, no trn, no status, empty PDU
    connector_logpdu_connection(cc, CONNECTOR_EVENT_DISCONNECT, 0, 0, "127.0.0.1", nullptr, "99",
                                nullptr);
    // The calls leave both buffers with the caller: they are used for three rows and destroyed
    // here.
    vbuf_destroy(op);
    vbuf_destroy(pdu);

    std::string err;
    auto rows = db_->query("SELECT rw, connector, instance, operation, trn, status, pdu, "
                           "TIMESTAMPDIFF(SECOND, created, NOW()), msecs FROM pdulog ORDER BY id",
                           &err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(rows.size(), 4u);
    using R = std::vector<std::optional<std::string>>;
    // Takes the first seven columns, which have fixed values. The last two depend on the time of
    // the run and are checked by range below.
    auto head = [](const zorvtest::SqlRow &r) { return R(r.begin(), r.begin() + 7); };
    EXPECT_EQ(head(rows[0]), (R{"R", name, "1", "submit_sm", "7", "0",
                                "00000010 it's \"quoted\" \\ done"}));
    EXPECT_EQ(head(rows[1]), (R{"W", name, "1", "submit_sm", std::nullopt, std::nullopt,
                                "00000010 it's \"quoted\" \\ done"}));
    EXPECT_EQ(head(rows[2]), (R{"W", name, "1", "submit_sm", "8", std::nullopt, ""}));
    EXPECT_EQ(head(rows[3]), (R{"W", name, "1", "Disconnected from 127.0.0.1:99", std::nullopt,
                                std::nullopt, ""}));
    for (const auto &r : rows) {
        ASSERT_TRUE(r[7] && r[8]);
        EXPECT_LE(std::abs(std::stol(*r[7])), 2); // local time, as the server reads it
        EXPECT_LT(std::stol(*r[8]), 1000);
    }
}

// When no database can be reached, the row is given up but the file line must still be written.
// The PDU call also passes null buffers, which it has to accept on this path.
TEST_F(ConnectorLogDbTest, NoConnectionNoRowButTheLine)
{
    connector_t *c = make("C1");
    connectorchild_t *cc = instance(c, 0);
    configure(c, [](connconf_t *d) { d->logdb_mask = all_events; });
    zorvtest::sql_target(0, "");
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
    connector_logpdu_db(cc, 1, 1, 1, nullptr, nullptr);
    // The target is set again before counting, so the zero counts also show that the lost rows
    // were not written as soon as the database was back.
    zorvtest::sql_target(db_->port(), db_->database());
    EXPECT_EQ(events("C1"), std::vector<std::string>{"(0) LOGIN OK"});
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM connectorlog")[0][0], "0");
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM pdulog")[0][0], "0");
}

// ---- retry schemes -----------------------------------------------------------------------

struct Rule {
    // A plain copy of a retryinfo_t with all numbers in one place, so that whole lists of rules
    // can be compared with ==.
    int level, clo, chi, elo, ehi, retrytime, connects, maxsleep;
    long hold_s, hold_us;
    int flags;
    bool operator==(const Rule &o) const
    {
        return level == o.level && clo == o.clo && chi == o.chi && elo == o.elo && ehi == o.ehi &&
               retrytime == o.retrytime && connects == o.connects && maxsleep == o.maxsleep &&
               hold_s == o.hold_s && hold_us == o.hold_us && flags == o.flags;
    }
};

// GoogleTest prints a Rule through this operator when a comparison fails. It has to be in the same
// namespace as Rule to be found.
std::ostream &operator<<(std::ostream &os, const Rule &r)
{
    return os << "{" << r.level << " " << r.clo << ".." << r.chi << " " << r.elo << ".." << r.ehi
              << " " << r.retrytime << " " << r.connects << " " << r.maxsleep << " " << r.hold_s
              << "." << r.hold_us << " " << r.flags << "}";
}

std::vector<Rule> rules_of(list_t *list)
{
    std::vector<Rule> out;
    // A lambda without captures converts to the function pointer that list_foreach needs. It
    // cannot reach out by itself, so the vector travels through the second argument.
    list_foreach(list, [](void *item, void *arg) {
        const retryinfo_t *r = (const retryinfo_t *)item;
        ((std::vector<Rule> *)arg)->push_back({r->level, r->command_low, r->command_high,
                                                r->error_low, r->error_high, r->retrytime,
                                                r->connects, r->maxsleep, (long)r->holddelay.tv_sec,
                                                (long)r->holddelay.tv_usec, r->flags});
    }, &out);
    return out;
}

// Adds scheme files to the log fixture. load() parses files into a rule list that the caller owns,
// and with_scheme() places such a list in a connector's block.
class RetrySchemeTest : public ConnectorLogTest {
protected:
    void TearDown() override
    {
        ConnectorLogTest::TearDown();
        // after the queued entries are freed: their URLs go through the fakes
        zorvtest::remove_queue_fakes();
    }

    // the rules of these files (written under the test's directory)
    list_t *load(const std::vector<std::pair<std::string, std::string>> &files)
    {
        // With vbuf_destroy as its free function the buffer owns the names, so pbuf_free below
        // releases them as well.
        pbuf_t *names = pbuf_create(4, 4, (pbuf_func_free_t)vbuf_destroy);
        for (const auto &[name, text] : files) {
            std::string path = dir_.file(name);
            // An empty text means that the file is not created though its name is still passed on.
            // A test gets a missing file that way.
            if (!text.empty())
                zorvtest::write_file(path, text);
            pbuf_append(names, vbuf_createbuf(path.c_str()));
        }
        list_t *l = connector_retryscheme_loadlist(names);
        pbuf_free(names);
        return l;
    }

    // a connector of the type whose block holds the rules of the files
    connector_t *with_scheme(const char *name, int type,
                             const std::vector<std::pair<std::string, std::string>> &files)
    {
        connector_t *c = make(name, type);
        list_t *l = load(files);
        // The list becomes part of the block and is not destroyed by the tests that use it this
        // way. The values 30, 3 and 60 are what an instance gets when no rule matches.
        configure(c, [l](connconf_t *d) {
            d->retryscheme = l;
            d->retrytime = 30;
            d->maxfailedconnects = 3;
            d->maxfailedsleep = 60;
        });
        return c;
    }

    // Gives the time from the first stamp to the second in seconds, with fractions. It is negative
    // when the second is the earlier one.
    static double seconds_between(const struct timeval &from, const struct timeval &to)
    {
        return (double)(to.tv_sec - from.tv_sec) + (double)(to.tv_usec - from.tv_usec) / 1e6;
    }
};

TEST_F(RetrySchemeTest, LinesOfAFile)
{
    // The columns are command, error, retry time, connects, longest sleep, hold delay and flags. C
    // means level 0; M or no letter means level 1. Numbers may be decimal, hex or octal, so
    // 017-0x20 is 15 to 32 and 010 is 8. A hold delay of 0.5 becomes 500000 microseconds. Columns
    // left out at the end count as 0, and comment and blank lines are skipped.
    list_t *l = load({{"scheme", "# connection failures\n"
                                 "C* * 60 3 300 30 5\n"
                                 "M51-59 0x10-0x1F 120\n"
                                 "017-0x20\t010 45 1 2 0.5 1   \n"
                                 "\n"
                                 "7 100 5\n"
                                 "8 -1 5 x 2 -3 y\n"}});
    const int any = RETRY_FLAG_ANY_COMMAND | RETRY_FLAG_ANY_ERROR;
    std::vector<Rule> want = {
        {0, 0, 0, 0, 0, 60, 3, 300, 30, 0, 5 | any},
        {1, 51, 59, 16, 31, 120, 0, 0, 0, 0, 0},
        {1, 15, 32, 8, 8, 45, 1, 2, 0, 500000, 1},
        {1, 7, 7, 100, 100, 5, 0, 0, 0, 0, 0},
        // unreadable numbers are 0, a negative hold delay none
        {1, 8, 8, -1, -1, 5, 0, 2, 0, 0, 0},
    };
    EXPECT_EQ(rules_of(l), want);
    connector_retryscheme_destroy(l);
}

// The second line of file "a" lacks its third column, the retry time. Reading stops there, so the
// 20 after it is never loaded. The missing file adds nothing, and "b" is still read, which leaves
// 10 and 30.
TEST_F(RetrySchemeTest, AShortLineEndsItsFileOnly)
{
    log_capture();
    list_t *l = load({{"a", "1 1 10\n5 100\n2 2 20\n"}, {"missing", ""}, {"b", "3 3 30\n"}});
    std::vector<int> times;
    for (const Rule &r : rules_of(l))
        times.push_back(r.retrytime);
    EXPECT_EQ(times, (std::vector<int>{10, 30}));
    connector_retryscheme_destroy(l);
    pbuf_t *w = log_get_captured();
    bool seen = false;
    for (int i = 0; i < pbuf_size(w); i++)
        seen |= strstr((const char *)pbuf_getat(w, i), "Parse failed on row 2 in file") != nullptr;
    pbuf_free(w);
    EXPECT_TRUE(seen);
}

// A protocol callback with results that are easy to recognise: level 1, command 11 and error 5
// give flags 0x41 and a hold delay of 11 + 5 = 16 seconds.
void set_flags_from_protocol(connectorchild_t *cc, int level, int command, int error)
{
    cc->retryflags = 0x40 | level;
    cc->holddelay.tv_sec = command + error;
}

// Rules are tried in file order and then in line order. Command 10 with error 5 stops at file "a",
// so the 99 in "b" is never used; error 6 passes that rule and takes the 22. A matching rule
// supplies all values, even its zeros, and does not fall back on the connector's.
TEST_F(RetrySchemeTest, FirstMatchingRuleWinsAcrossFiles)
{
    connector_t *c = with_scheme("R", CONNECTOR_TYPE_INCOMING,
                                 {{"a", "M10 5 11 4 40 0 1\n"},
                                  {"b", "M10 * 22\nM10 5 99\nC* * 33 1 1 0 4\n"}});
    connectorchild_t *cc = instance(c, 0);
    struct {
        int level, command, error;
        int retrytime, connects, maxsleep, flags;
    } cases[] = {
        {1, 10, 5, 11, 4, 40, 1},                         // file a
        {1, 10, 6, 22, 0, 0, RETRY_FLAG_ANY_ERROR},       // file b, first line
        {0, 99, 99, 33, 1, 1, 4 | RETRY_FLAG_ANY_ERROR | RETRY_FLAG_ANY_COMMAND},
        {1, 11, 5, 30, 3, 60, 0},                         // no rule: the connector's values
        {0, 11, 5, 33, 1, 1, 4 | RETRY_FLAG_ANY_ERROR | RETRY_FLAG_ANY_COMMAND},
    };
    for (const auto &k : cases) {
        // The same instance goes through all cases, so each call has to overwrite everything the
        // previous one left behind.
        connector_update_retries(cc, k.level, k.command, k.error);
        EXPECT_EQ(cc->retrytime, k.retrytime) << k.level << "/" << k.command << "/" << k.error;
        EXPECT_EQ(cc->maxfailedconnects, k.connects);
        EXPECT_EQ(cc->maxfailedsleep, k.maxsleep);
        EXPECT_EQ(cc->retryflags, k.flags);
        EXPECT_EQ(cc->lastlevel, k.level);
        EXPECT_EQ(cc->lastcommand, k.command);
        EXPECT_EQ(cc->lasterror, k.error);
    }
    // without a rule the protocol decides, when it has a say
    c->func_update_retries = set_flags_from_protocol;
    connector_update_retries(cc, 1, 11, 5);
    EXPECT_EQ(cc->retryflags, 0x41);
    EXPECT_EQ(cc->holddelay.tv_sec, 16);
    c->func_update_retries = nullptr;
    connector_update_retries(cc, 0, 1, 1); // matched by the C* rule
    // The callback left 16 seconds here. A matching rule without a hold delay has to reset that to
    // 0.
    EXPECT_EQ(cc->holddelay.tv_sec, 0);
    // A null instance must be ignored; returning at all is the whole check.
    connector_update_retries(nullptr, 0, 1, 1);
}

// A hold needs an outgoing connector and level 0. The M* rule asks for 30 seconds but must not
// hold anything, nor may the C1 rule on an incoming connector. Command 3 has no rule and takes the
// RETRYTIME of 30.
TEST_F(RetrySchemeTest, OnlyConnectionFailuresOfOutgoingConnectorsHoldTheConnector)
{
    const std::vector<std::pair<std::string, std::string>> scheme = {
        {"s", "C1 * 60 3 300 0.5 5\nC2 * 60 3 300 0 5\nM* * 60 3 300 30 1\n"}};
    struct {
        int type, level, command;
        double hold; // expected seconds from now; < 0: untouched
    } cases[] = {
        {CONNECTOR_TYPE_OUTGOING, 0, 1, 0.5},
        {CONNECTOR_TYPE_OUTGOING, 0, 3, 30}, // no rule: RETRYTIME
        {CONNECTOR_TYPE_OUTGOING, 0, 2, -1}, // a hold delay of 0
        {CONNECTOR_TYPE_OUTGOING, 1, 1, -1},
        {CONNECTOR_TYPE_INCOMING, 0, 1, -1},
        {CONNECTOR_TYPE_INCOMING, 0, 3, -1},
    };
    int n = 0;
    for (const auto &k : cases) {
        // Each case gets a new connector with a name of its own, so its hold starts at zero and 0
        // afterwards means untouched.
        connector_t *c = with_scheme(("H" + std::to_string(n++)).c_str(), k.type, scheme);
        connectorchild_t *cc = instance(c, 0);
        struct timeval before, after;
        // The call reads the clock somewhere between these two stamps. The hold must therefore end
        // at least k.hold seconds after the first and at most k.hold seconds after the second,
        // however slowly the test runs.
        gettimeofday(&before, nullptr);
        connector_update_retries(cc, k.level, k.command, 0);
        gettimeofday(&after, nullptr);
        // The hold time is read under reroutelock, and both of its fields are copied together.
        mutex_lock(c->reroutelock);
        struct timeval until = c->holduntil;
        mutex_unlock(c->reroutelock);
        if (k.hold < 0) {
            EXPECT_EQ(until.tv_sec, 0) << n;
            EXPECT_EQ(until.tv_usec, 0) << n;
        } else {
            EXPECT_GE(seconds_between(before, until), k.hold) << n;
            EXPECT_LE(seconds_between(after, until), k.hold) << n;
        }
    }
    // a later hold is never shortened
    connector_t *c = with_scheme("LATE", CONNECTOR_TYPE_OUTGOING, scheme);
    connectorchild_t *cc = instance(c, 0);
    struct timeval late;
    gettimeofday(&late, nullptr);
    // 1000 seconds ahead is well beyond the half second the C1 rule would set, so both fields must
    // stay as they are.
    late.tv_sec += 1000;
    c->holduntil = late;
    connector_update_retries(cc, 0, 1, 0);
    EXPECT_EQ(c->holduntil.tv_sec, late.tv_sec);
    EXPECT_EQ(c->holduntil.tv_usec, late.tv_usec);
}

// For a connector with the MX flag the pause falls on the mail domain. Flags 2 and 3 in a scheme
// pause it, 1 does not, and without a rule level 0 pauses it while level 1 does not.
TEST_F(RetrySchemeTest, MailExchangerConnectorPausesItsDomain)
{
    dns_init(nullptr);
    domaininfo_t *d = dns_getlockeddomain("example.org", nullptr);
    ASSERT_NE(d, nullptr);
    // The pause lasts as long as the domain's own retry time. 600 differs from the 60 and 30 in
    // the rules, so a pause taken from the wrong place is noticed.
    d->retrytime = 600;
    dns_domainunlock(d);
    struct {
        const char *scheme;
        int level;
        bool paused;
    } cases[] = {
        {"C* * 60 0 0 30 2\n", 0, true},
        {"C* * 60 0 0 30 1\n", 0, false},
        {"M* * 60 0 0 30 3\n", 1, true},
        {"# none\n", 0, true}, // the default of a connection failure pauses it
        {"# none\n", 1, false},
    };
    int n = 0;
    for (const auto &k : cases) {
        connector_t *c = with_scheme(("MX" + std::to_string(n++)).c_str(), CONNECTOR_TYPE_OUTGOING,
                                     {{"mx" + std::to_string(n), k.scheme}});
        connector_setflags(c, 0, CONN_F_MX);
        connectorchild_t *cc = instance(c, 0);
        cc->domaininfo = d;
        dns_domainlock(d);
        // All cases share the domain, so the hold of the previous one is removed first, under the
        // domain's lock.
        d->holduntil = 0;
        dns_domainunlock(d);
        time_t before = xgetsecs2("test");
        connector_update_retries(cc, k.level, 1, 1);
        time_t after = xgetsecs2("test");
        dns_domainlock(d);
        time_t until = d->holduntil;
        dns_domainunlock(d);
        if (k.paused) {
            EXPECT_GE(until, before + 600) << n;
            EXPECT_LE(until, after + 600) << n;
        } else {
            EXPECT_EQ(until, 0) << n;
        }
        // the connector itself is not held, whatever the level
        EXPECT_EQ(c->holduntil.tv_sec, 0) << n;
        // dns_destroy below runs before TearDown releases the connectors, so no instance may still
        // point to the domain by then.
        cc->domaininfo = nullptr;
    }
    dns_destroy();
}

// A failed entry goes back to its queue in every case, but not always as a counted try. It counts
// for a paused domain on an MX connector, for a proxied entry and for one with a URL; the last
// case shows that a connection failure alone does not count.
TEST_F(RetrySchemeTest, EntriesPutBack)
{
    // Needed for the entries with a URL. The fakes stay installed until TearDown has freed the
    // queued entries.
    zorvtest::install_queue_fakes();
    connector_t *mx = make("MX");
    connector_setflags(mx, 0, CONN_F_MX);
    connector_t *plain = make("PLAIN");
    connectorchild_t *mxcc = instance(mx, 0);
    connectorchild_t *cc = instance(plain, 0);
    struct {
        connectorchild_t *cc;
        int retryflags, qeflags;
        bool url, retried;
    } cases[] = {
        {mxcc, RETRY_FLAG_PAUSE_DOMAIN, 0, false, true},
        {mxcc, RETRY_FLAG_RETRY, 0, false, false},
        {cc, RETRY_FLAG_PAUSE_DOMAIN, 0, false, false},
        {cc, 0, QE_FLAG_PROXIED, false, true},
        {cc, 0, 0, true, true},
        {cc, RETRY_FLAG_RETRY | RETRY_FLAG_CONNFAIL, 0, false, false},
    };
    for (const auto &k : cases) {
        k.cc->retryflags = k.retryflags;
        QE *qe = qe_create();
        qe->flags |= k.qeflags;
        if (k.url)
            qe->url = zorvtest::fake_url();
        int before = list_size(k.cc->connector->queue);
        retryornotbusy(qe, k.cc);
        // the entry is queued either way; a retry counts the attempt
        EXPECT_EQ(list_size(k.cc->connector->queue), before + 1);
        EXPECT_EQ(qe->tries, k.retried ? 1 : 0) << k.retryflags << " " << k.qeflags << k.url;
    }
    // A null entry has to be ignored.
    retryornotbusy(nullptr, cc);
    message_t msg{};
    msg.qe = qe_create();
    // The call takes the entry out of the message and clears msg.qe, so the pointer is kept here
    // for the search in the queue.
    QE *qe = msg.qe;
    // queues order and find entries by their numeric id
    qe->id_private = 999;
    message_retryornotbusy(&msg, cc);
    EXPECT_EQ(msg.qe, nullptr);
    EXPECT_EQ(list_find(plain->queue, qe), qe);
}

// Two times are involved. The instance's maxfailedtime follows the latest call, so a pause of 10
// seconds after one of 60 brings it nearer. The connector's holduntil moves forward only and keeps
// the end of the longer pause.
TEST_F(RetrySchemeTest, PauseRaisesTheHoldOnly)
{
    connector_t *c = make("P");
    connectorchild_t *cc = instance(c, 0);
    time_t before = time(nullptr);
    connector_pause(cc, 60);
    time_t after = zorvtest::wall_secs();
    EXPECT_GE(cc->maxfailedtime, before + 60);
    EXPECT_LE(cc->maxfailedtime, after + 60);
    EXPECT_EQ(c->holduntil.tv_sec, cc->maxfailedtime);
    EXPECT_EQ(c->holduntil.tv_usec, 0);
    time_t held = cc->maxfailedtime;
    connector_pause(cc, 10);
    EXPECT_LE(cc->maxfailedtime, zorvtest::wall_secs() + 10);
    EXPECT_EQ(c->holduntil.tv_sec, held);
}

} // namespace
