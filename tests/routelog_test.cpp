// The route log: its database form on the test MariaDB server (rows
// inserted once and then updated with only what changed, the status rule
// of relayed and unknown reports, the schema-40 columns, values and ids
// that hold quotes, ids that are not numbers) and its compact form in the
// info store on real files (trimmed to its size, off at size 0).
// zorv-sql: real
// zorv-real: routelog
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "currentconf.h"
#include "db.h"
#include "dlrtype.h"
#include "neighbours.h"
#include "qap.h"
#include "qeinfo-db.h"
#include "queue.h"
#include "queuetype.h"
#include "routelog.h"
#include "sqltest.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

// Drives the route log through its public calls and checks what reached storage. In the database
// half a test builds a message with message(), hands it to routelog_add or routelog_update, and
// reads the tables back with row(), option_rows() and body(), so that writing is checked apart
// from routelog_find. The compact half has no tables to query and looks through routelog_find by
// way of status(). Both halves rest on process-wide settings (configuration, schema number, store
// backend), which have to be in place before the first message is logged.
const char kUuid[] = "3fa85f64-5717-4562-b3fc-2c963f66afa6";

// Without idtext the decimal form of id is the message's id text. With idtext the text and the
// number are set apart, which makes ids such as a UUID possible; message(0, kUuid) is then a
// message with an id text but no number.
QE *message(int64_t id, const char *idtext = nullptr)
{
    QE *qe = qe_create_at(1700000000);
    if (idtext) {
        qe_option_add(qe, QAP_OPTION_ID, idtext);
        // Assigned after the option is added, so this number stands whatever adding the text did
        // to it.
        qe->id_private = id;
    } else {
        qe_option_add(qe, QAP_OPTION_ID, std::to_string(id).c_str());
    }
    return qe;
}

std::string text_of(const routelogentry_t *e, int key)
{
    int len = 0;
    const char *p = qap_oh_get2(&e->oh, key, &len);
    return p ? std::string(p, (size_t)len) : "<none>";
}

// Fixture for the database form. The setting is loaded first, then routelog_refresh and
// routelog_load take it up, and the tables are made last, so each test begins with empty ones.
class RouteLogDbTest : public zorvtest::SqlTest {
protected:
    void SetUp() override
    {
        zorvtest::SqlTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be asked for here before the database is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(load("ROUTELOGDB=1\n"), 0);
        routelog_refresh(conf_);
        routelog_load();
        ASSERT_EQ(routelog_usedb(), 1);
        tables(40);
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp skipped or failed, and then there may be no connection to
        // drop tables on.
        if (db_)
            drop({"routelog", "messagebody", "messageoption"});
        zorvtest::SqlTest::TearDown();
    }

    // the tables as the schema has them from version 23 on; the mcc and
    // mnc columns from version 40
    void tables(int schema)
    {
        // Dropping first lets a test call this again for another schema, as SetUp has already made
        // the tables for 40.
        drop({"routelog", "messagebody", "messageoption"});
        std::string mcc = schema >= 40 ? ", mcc INTEGER, mnc INTEGER, dlr_mcc INTEGER, "
                                         "dlr_mnc INTEGER"
                                       : "";
        ASSERT_TRUE(db_->exec(
            "CREATE TABLE routelog (msgid BIGINT NOT NULL PRIMARY KEY, status INTEGER, "
            "sourceaddr VARCHAR(64), sourceaddrton INTEGER, sourceaddrnpi INTEGER, destaddr "
            "VARCHAR(64), destaddrton INTEGER, destaddrnpi INTEGER, dlrvalue INTEGER, username "
            "VARCHAR(64), msgtype INTEGER, charcode INTEGER, inconnector VARCHAR(64), "
            "outconnector VARCHAR(64), smscid VARCHAR(64), starttime DATETIME, startsecs "
            "BIGINT, startmsecs INTEGER, endtime DATETIME, endsecs INTEGER, endmsecs INTEGER, "
            "note VARCHAR(255), reason VARCHAR(64), npdus INTEGER DEFAULT 1, origid INTEGER "
            "DEFAULT NULL, reasontext VARCHAR(255), lastdlrsecs INTEGER, lastdlrmsecs INTEGER, "
            "bufferedstatus INTEGER, charge NUMERIC(8,4), charge_cost NUMERIC(8,4), "
            "charge_reseller NUMERIC(8,4), charge_price_id INTEGER, charge_cost_price_id "
            "INTEGER, charge_reseller_price_id INTEGER" +
            mcc + ")"));
        // The primary key allows one body per message; a changed text has to replace the row, not
        // add a second.
        ASSERT_TRUE(db_->exec("CREATE TABLE messagebody (id BIGINT NOT NULL PRIMARY KEY, data "
                              "MEDIUMTEXT)"));
        // Nothing here stops two rows with the same id and optionkey, so a changed option that was
        // inserted again would show up as an extra row in option_rows().
        ASSERT_TRUE(db_->exec("CREATE TABLE messageoption (rowid BIGINT AUTO_INCREMENT PRIMARY "
                              "KEY, id BIGINT NOT NULL, optionkey INTEGER, data TEXT)"));
        // row() goes by this number when it picks its columns, so it has to match the table just
        // made: with 40 over a table for 39 the SELECT would name columns that do not exist.
        globalprofile_schema = schema;
    }

    // the columns of a routelog row by name, "NULL" for NULL; empty when
    // there is no row
    std::map<std::string, std::string> row(int64_t msgid)
    {
        std::vector<std::string> names = {
            "status",      "sourceaddr", "destaddr",    "username",
            "charcode",    "inconnector", "outconnector", "note",
            "reasontext",  "startsecs",  "UNIX_TIMESTAMP(starttime)", "endsecs",
            "lastdlrsecs", "bufferedstatus", "npdus",   "dlrvalue", "msgtype"};
        if (globalprofile_schema >= 40)
            names.insert(names.end(), {"mcc", "mnc"});
        std::string sql = "SELECT ";
        for (size_t i = 0; i < names.size(); i++)
            sql += (i ? ", " : "") + names[i];
        sql += " FROM routelog WHERE msgid=" + std::to_string(msgid);
        std::map<std::string, std::string> out;
        auto rows = db_->query(sql);
        // An empty map means no such row. Reading a column of it with [] gives "", which also
        // differs from "NULL", so checks for "" or for not-NULL go together with one on a definite
        // value such as the status.
        if (rows.size() != 1)
            return out;
        for (size_t i = 0; i < names.size(); i++)
            out[names[i]] = rows[0][i] ? *rows[0][i] : "NULL";
        return out;
    }
    // "key=data" of the message's option rows, in key order, but for the
    // queue priority every message carries
    std::vector<std::string> option_rows(int64_t id)
    {
        std::vector<std::string> out;
        for (auto &r : db_->query("SELECT optionkey, data FROM messageoption WHERE id=" +
                                  std::to_string(id) + " AND optionkey<>" +
                                  std::to_string(QAP_OPTION_QPRIORITY) +
                                  " ORDER BY optionkey, rowid"))
            out.push_back(*r[0] + "=" + (r[1] ? *r[1] : "NULL"));
        return out;
    }
    std::string body(int64_t id)
    {
        auto rows = db_->query("SELECT data FROM messagebody WHERE id=" + std::to_string(id));
        return rows.empty() ? "<none>" : rows[0][0] ? *rows[0][0] : "NULL";
    }
    int count(const std::string &table)
    {
        auto rows = db_->query("SELECT COUNT(*) FROM " + table);
        // COUNT(*) gives a row even for an empty table, so -1 means the query itself brought
        // nothing back, while 0 is a true count.
        return rows.empty() ? -1 : std::stoi(*rows[0][0]);
    }
};

TEST_F(RouteLogDbTest, InsertedOnceThenOnlyWhatChangedIsWritten)
{
    QE *qe = message(1001);
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "4670");
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4671");
    qe_option_add(qe, QAP_OPTION_MESSAGE, "Hi");
    qe_option_add(qe, QAP_OPTION_USERNAME, "alice");
    qe_option_add(qe, QAP_OPTION_CONNECTOR, "IN");
    qe_option_addtime(qe, QAP_OPTION_STARTSECS, 1700000000);
    qe_option_add(qe, QAP_OPTION_NOTE, "it's a \\ note");
    qe_option_add(qe, QAP_OPTION_PLUGINARG, "p'1");
    // The last two arguments switch on the body row and the option rows; with 0, 0 further down
    // neither is written.
    routelog_add(qe, QAP_STATUS_QUEUED, "OUT", 1, 1);

    auto r = row(1001);
    EXPECT_EQ(r["status"], "8");
    EXPECT_EQ(r["sourceaddr"], "4670");
    EXPECT_EQ(r["destaddr"], "4671");
    EXPECT_EQ(r["username"], "alice");
    EXPECT_EQ(r["inconnector"], "IN");
    EXPECT_EQ(r["outconnector"], "OUT");
    EXPECT_EQ(r["charcode"], "0") << "a message without CHARCODE gets 0";
    EXPECT_EQ(r["note"], "it's a \\ note");
    EXPECT_EQ(r["startsecs"], "1700000000");
    // Compared as seconds, since the text of a DATETIME depends on the time zone.
    EXPECT_EQ(r["UNIX_TIMESTAMP(starttime)"], "1700000000");
    // The body is stored as upper-case hex: 'H' is 48 and 'i' is 69, so "Hi" becomes 4869, and
    // "Ho" below becomes 486F.
    EXPECT_EQ(body(1001), "4869");
    // PLUGINARG is the one option here without a column or body of its own, so it alone becomes an
    // option row.
    EXPECT_EQ(option_rows(1001),
              std::vector<std::string>{std::to_string(QAP_OPTION_PLUGINARG) + "=p'1"});

    // added and changed between the calls: only these are written now
    qe_option_add(qe, QAP_OPTION_REASONTEXT, "ok");
    qe_option_add(qe, QAP_OPTION_KEYWORD, "kw");
    // This option already has a row, while KEYWORD above has none: the update has to change one
    // and insert the other, leaving exactly one row for each.
    qe_option_replace(qe, QAP_OPTION_PLUGINARG, "p2");
    qe_option_replace(qe, QAP_OPTION_MESSAGE, "Ho");
    qe_option_addtime(qe, QAP_OPTION_ENDSECS, 1700000050);
    routelog_update(qe, QAP_STATUS_DELIVERED, nullptr, 1, 1);
    r = row(1001);
    EXPECT_EQ(r["status"], "1");
    EXPECT_EQ(r["reasontext"], "ok");
    EXPECT_EQ(r["endsecs"], "1700000050");
    EXPECT_EQ(r["outconnector"], "OUT") << "no connector named: the column stays";
    EXPECT_EQ(body(1001), "486F");
    EXPECT_EQ(option_rows(1001),
              (std::vector<std::string>{std::to_string(QAP_OPTION_KEYWORD) + "=kw",
                                        std::to_string(QAP_OPTION_PLUGINARG) + "=p2"}));

    // a message already logged is updated by a second add, not inserted
    routelog_add(qe, QAP_STATUS_QUEUED, "OUT2", 1, 1);
    EXPECT_EQ(count("routelog"), 1);
    EXPECT_EQ(row(1001)["outconnector"], "OUT2");
    EXPECT_EQ(option_rows(1001).size(), 2u);

    // deleted options that had been written go
    qe_option_delete(qe, QAP_OPTION_NOTE);
    qe_option_delete(qe, QAP_OPTION_PLUGINARG);
    qe_option_delete(qe, QAP_OPTION_MESSAGE);
    routelog_update(qe, QAP_STATUS_DELIVERED, nullptr, 1, 1);
    // Each kind of storage loses its value in its own way: the column is set to NULL, the option
    // row is removed, and the body row goes as a whole.
    EXPECT_EQ(row(1001)["note"], "NULL");
    EXPECT_EQ(option_rows(1001),
              std::vector<std::string>{std::to_string(QAP_OPTION_KEYWORD) + "=kw"});
    EXPECT_EQ(body(1001), "<none>");
    qe_free2(qe, 0);
}

// A message's password options written as option rows, inserted and then
// updated, reach no log line: the statements show them as '***'.
TEST_F(RouteLogDbTest, PasswordOptionRowsReachNoLogLine)
{
    // Short pieces split by punctuation: a password that was escaped or cut before it was logged
    // would no longer match as a whole, but a piece of it still would.
    const std::string pw = "Zq1/Wv2@Xk3:Yj4%Ut5";
    QE *qe = message(1201);
    qe_option_add(qe, QAP_OPTION_PASSWORD, pw.c_str());
    qe_option_add(qe, QAP_OPTION_PLUGINARG, "visible-arg");
    routelog_add(qe, QAP_STATUS_QUEUED, "OUT", 1, 1);
    // Replacing a logged option takes the UPDATE path, and the NEWPASSWORD added next takes the
    // INSERT path during an update, so the masking is tried in both.
    qe_option_replace(qe, QAP_OPTION_PASSWORD, ("new" + pw).c_str());
    qe_option_add(qe, QAP_OPTION_NEWPASSWORD, pw.c_str());
    routelog_update(qe, QAP_STATUS_DELIVERED, nullptr, 1, 1);
    qe_free2(qe, 0);
    // Only the log is masked; the table holds the real values.
    EXPECT_EQ(option_rows(1201),
              (std::vector<std::string>{std::to_string(QAP_OPTION_PASSWORD) + "=new" + pw,
                                        std::to_string(QAP_OPTION_NEWPASSWORD) + "=" + pw,
                                        std::to_string(QAP_OPTION_PLUGINARG) + "=visible-arg"}));
    std::string logs = all_logs();
    for (const char *piece : {"Zq1", "Wv2", "Xk3", "Yj4", "Ut5"})
        EXPECT_EQ(logs.find(piece), std::string::npos) << piece << "\n" << logs;
    // Shows that option statements are logged at all; with an empty log the searches above would
    // pass without proving anything.
    EXPECT_NE(logs.find("visible-arg"), std::string::npos);
    EXPECT_FALSE(lines_with("SET data='***' WHERE optionkey=" +
                            std::to_string(QAP_OPTION_PASSWORD))
                     .empty());
}

TEST_F(RouteLogDbTest, WhatEachMessageKindWrites)
{
    // neither text nor destination: destaddr '' and no body row
    QE *bare = message(2001);
    routelog_add(bare, QAP_STATUS_ORPHANED, nullptr, 1, 1);
    auto r = row(2001);
    EXPECT_EQ(r["status"], "9");
    EXPECT_EQ(r["destaddr"], "");
    EXPECT_EQ(r["outconnector"], "NULL");
    EXPECT_EQ(body(2001), "<none>");
    qe_free2(bare, 0);

    // query responses and tunnelled reports are never logged
    for (int type : {QAP_MSGTYPE_QUERY_RESP, QAP_MSGTYPE_TUNNEL_DLR}) {
        QE *q = message(2002);
        qe_option_addint(q, QAP_OPTION_MSGTYPE, type);
        routelog_add(q, QAP_STATUS_QUEUED, "OUT", 1, 1);
        // Both types use id 2002, which works because neither leaves a row behind.
        EXPECT_TRUE(row(2002).empty()) << type;
        qe_free2(q, 0);
    }

    // the XUSERNAME wins over USERNAME; text and options only when enabled
    QE *x = message(2003);
    qe_option_add(x, QAP_OPTION_USERNAME, "alice");
    qe_option_add(x, QAP_OPTION_XUSERNAME, "bob");
    qe_option_add(x, QAP_OPTION_MESSAGE, "Hi");
    qe_option_add(x, QAP_OPTION_PLUGINARG, "p");
    qe_option_addint(x, QAP_OPTION_CHARCODE, 2);
    // an OUTCONNECTOR option gives way to the connector named by the caller
    qe_option_add(x, QAP_OPTION_OUTCONNECTOR, "OLD");
    routelog_add(x, QAP_STATUS_QUEUED, "NEW", 0, 0);
    r = row(2003);
    EXPECT_EQ(r["username"], "bob");
    EXPECT_EQ(r["charcode"], "2");
    EXPECT_EQ(r["outconnector"], "NEW");
    EXPECT_EQ(body(2003), "<none>");
    EXPECT_TRUE(option_rows(2003).empty());

    // a part taken into a merged message is not updated
    x->flags |= QE_FLAG_MERGED_PART;
    routelog_update(x, QAP_STATUS_DELIVERED, nullptr, 1, 1);
    // Still 8, the queued status from the add, although the update asked for DELIVERED.
    EXPECT_EQ(row(2003)["status"], "8");
    qe_free2(x, 0);
}

TEST_F(RouteLogDbTest, RelayedAndUnknownNeverOverwriteALowerStatus)
{
    // Every case is added as QUEUED, set to first, then given then. QUEUED gives way to RELAYED
    // and to ORPHANED, but DELIVERED stays against RELAYED and UNKNOWN, and INPROCESS stays
    // against ORPHANED. FAILED after DELIVERED and DELIVERED after RELAYED are written, so the
    // rule holds back only the vague statuses, not every later one.
    struct Case {
        int first, then, want;
        bool by_report; // the later status from a report, else from the message
    } cases[] = {
        {QAP_STATUS_QUEUED, QAP_STATUS_RELAYED, QAP_STATUS_RELAYED, true},
        {QAP_STATUS_DELIVERED, QAP_STATUS_RELAYED, QAP_STATUS_DELIVERED, true},
        {QAP_STATUS_DELIVERED, QAP_STATUS_UNKNOWN, QAP_STATUS_DELIVERED, false},
        {QAP_STATUS_INPROCESS, QAP_STATUS_ORPHANED, QAP_STATUS_INPROCESS, false},
        {QAP_STATUS_QUEUED, QAP_STATUS_ORPHANED, QAP_STATUS_ORPHANED, true},
        {QAP_STATUS_DELIVERED, QAP_STATUS_FAILED, QAP_STATUS_FAILED, true},
        {QAP_STATUS_RELAYED, QAP_STATUS_DELIVERED, QAP_STATUS_DELIVERED, false},
    };
    int64_t id = 3000;
    for (const Case &k : cases) {
        // A new id for each case, 3001 to 3007, so no case starts from the status another one
        // left.
        ++id;
        QE *qe = message(id);
        routelog_add(qe, QAP_STATUS_QUEUED, nullptr, 1, 1);
        routelog_update(qe, k.first, nullptr, 1, 1);
        // The report path gets only the id text and the values, not the message, so both ways of
        // setting a status are put to the rule.
        if (k.by_report)
            routelog_updatestatus_values(std::to_string(id).c_str(), k.then, -1, 0);
        else
            routelog_update(qe, k.then, nullptr, 1, 1);
        EXPECT_EQ(row(id)["status"], std::to_string(k.want)) << k.first << " then " << k.then;
        qe_free2(qe, 0);
    }
}

TEST_F(RouteLogDbTest, ReportStatusWritesItsValues)
{
    QE *qe = message(4001);
    routelog_add(qe, QAP_STATUS_QUEUED, nullptr, 1, 1);
    // The message is gone before the report comes, so the id alone has to lead to the row.
    qe_free2(qe, 0);
    // through the report record as the report module hands it over
    dlrinfo_t info{};
    info.status = QAP_STATUS_DELIVERED;
    info.bufferedstatus = 5;
    info.npdus = 3;
    routelog_updatestatus("4001", &info, 0, 0);
    auto r = row(4001);
    EXPECT_EQ(r["status"], "1");
    EXPECT_EQ(r["bufferedstatus"], "5");
    EXPECT_EQ(r["npdus"], "3");
    // The report's time is taken when it is written, so the test can only check that there is one.
    // A DELIVERED report sets it but leaves endsecs NULL.
    EXPECT_NE(r["lastdlrsecs"], "NULL");
    EXPECT_EQ(r["endsecs"], "NULL");
    // unknown values are left out; ORPHANED ends the message
    routelog_updatestatus_values("4001", QAP_STATUS_ORPHANED, -1, -1);
    r = row(4001);
    // The 5 and 3 of the first report survive, since -1 means unknown and must not be written over
    // them.
    EXPECT_EQ(r["bufferedstatus"], "5");
    EXPECT_EQ(r["npdus"], "3");
    EXPECT_NE(r["endsecs"], "NULL");
}

TEST_F(RouteLogDbTest, NetworkCodesFollowTheSchemaVersion)
{
    for (int schema : {39, 40}) {
        // Makes the tables afresh, which also lets both rounds use id 5001.
        tables(schema);
        QE *qe = message(5001);
        qe_option_addint(qe, QAP_OPTION_MCC, 240);
        qe_option_addint(qe, QAP_OPTION_MNC, 7);
        routelog_add(qe, QAP_STATUS_QUEUED, nullptr, 1, 1);
        auto r = row(5001);
        // An INSERT naming mcc on the schema 39 table would fail and leave no row, so this catches
        // columns used too early.
        ASSERT_FALSE(r.empty()) << schema;
        auto opts = option_rows(5001);
        if (schema >= 40) {
            EXPECT_EQ(r["mcc"], "240");
            EXPECT_EQ(r["mnc"], "7");
            EXPECT_TRUE(opts.empty());
        } else {
            // Without the columns the codes are not lost: they fall back to option rows.
            EXPECT_EQ(opts, (std::vector<std::string>{std::to_string(QAP_OPTION_MCC) + "=240",
                                                      std::to_string(QAP_OPTION_MNC) + "=7"}));
        }
        qe_free2(qe, 0);
    }
}

TEST_F(RouteLogDbTest, FindGivesTheLoggedValues)
{
    QE *qe = message(6001);
    // A quote and a backslash have to survive both the INSERT and the reading back unchanged.
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "it's\\me");
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4671");
    qe_option_add(qe, QAP_OPTION_USERNAME, "alice");
    qe_option_addtime(qe, QAP_OPTION_STARTSECS, 1700000000);
    qe_option_addint(qe, QAP_OPTION_CHARCODE, 3);
    routelog_add(qe, QAP_STATUS_QUEUED, "OUT", 1, 1);
    // Gives the row its LASTDLRSECS, which the add alone does not provide, and moves the status
    // from 8 to 1.
    routelog_updatestatus_values("6001", QAP_STATUS_DELIVERED, -1, 0);
    qe_free2(qe, 0);

    routelogentry_t *e = routelog_find("6001");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->id, "6001");
    EXPECT_EQ(text_of(e, QAP_OPTION_STATUS), "1");
    EXPECT_EQ(text_of(e, QAP_OPTION_USERNAME), "alice");
    EXPECT_EQ(text_of(e, QAP_OPTION_SOURCEADDR), "it's\\me");
    EXPECT_EQ(text_of(e, QAP_OPTION_OUTCONNECTOR), "OUT");
    EXPECT_EQ(qap_oh_gettime(&e->oh, QAP_OPTION_STARTSECS, 0), 1700000000);
    EXPECT_EQ(qap_oh_getint(&e->oh, QAP_OPTION_CHARCODE, -1), 3);
    EXPECT_GT(qap_oh_gettime(&e->oh, QAP_OPTION_LASTDLRSECS, 0), 0);
    EXPECT_EQ(text_of(e, QAP_OPTION_REASON), "<none>") << "NULL columns are left out";
    for (int i = 0; i < e->oh.noptions; i++)
        EXPECT_EQ(e->oh.options[i]->state, QAP_STATE_SAVED) << e->oh.options[i]->key;
    // The caller owns the entry that routelog_find returns and has to free it.
    routelogentry_free(e);
    EXPECT_EQ(routelog_find("6002"), nullptr);
    EXPECT_EQ(routelog_find(nullptr), nullptr);
}

// Message ids arrive from clients (status queries, QUERYMESSAGE): an id that
// holds quotes or is a UUID text finds nothing and changes nothing, while
// the server would otherwise read '3fa8...' as the number 3.
TEST_F(RouteLogDbTest, IdsThatAreNoNumbersTouchNoRow)
{
    // Rows 3 and 5 are the bait: compared as numbers, the UUID text and "3 " would match 3, and
    // the texts that begin with 5 would match 5.
    ASSERT_TRUE(db_->exec("INSERT INTO routelog (msgid, status) VALUES (3, 8), (5, 8)"));
    // The two with quotes would match every row if they were put into a statement unescaped; the
    // second also tries a backslash before the quote. The empty id and the negative number have to
    // be turned away as well.
    const std::string ids[] = {kUuid, "5' OR '1'='1", "5\\' OR 1=1 -- ", "3 ", "-3", ""};
    for (const std::string &id : ids) {
        routelog_updatestatus_values(id.c_str(), QAP_STATUS_DELIVERED, 1, 2);
        EXPECT_EQ(routelog_find(id.c_str()), nullptr) << id;
    }
    EXPECT_EQ(row(3)["status"], "8");
    EXPECT_EQ(row(5)["status"], "8");
    EXPECT_EQ(count("routelog"), 2);

    // a message whose id text is a UUID is written under its number
    QE *qe = message(7, kUuid);
    qe_option_add(qe, QAP_OPTION_MESSAGE, "Hi");
    qe_option_add(qe, QAP_OPTION_PLUGINARG, "p");
    routelog_add(qe, QAP_STATUS_QUEUED, nullptr, 1, 1);
    routelog_update(qe, QAP_STATUS_DELIVERED, nullptr, 1, 1);
    EXPECT_EQ(row(7)["status"], "1");
    EXPECT_EQ(body(7), "4869");
    EXPECT_EQ(option_rows(7).size(), 1u);
    EXPECT_EQ(row(3)["status"], "8");
    // Row 3 is where the body would have gone if the UUID text had been used as the number.
    EXPECT_EQ(body(3), "<none>");
    qe_free2(qe, 0);

    // without a number nothing is written at all
    QE *nonum = message(0, kUuid);
    routelog_add(nonum, QAP_STATUS_QUEUED, nullptr, 1, 1);
    routelog_update(nonum, QAP_STATUS_DELIVERED, nullptr, 1, 1);
    // Three rows: the two inserted by hand and message 7.
    EXPECT_EQ(count("routelog"), 3);
    EXPECT_EQ(row(3)["status"], "8");
    qe_free2(nonum, 0);
}

TEST_F(RouteLogDbTest, SettingsAndAProfileThatIsMissing)
{
    EXPECT_EQ(routelog_size(), 100) << "the database form is never off";
    // Stands for a configuration that names no database profile. routelog_load then decides again,
    // turns the database form off and logs why.
    globalprofile = nullptr;
    routelog_load();
    EXPECT_EQ(routelog_usedb(), 0);
    EXPECT_FALSE(lines_with("Can't use ROUTELOGDB without DBPROFILE").empty());
}

// ---- the compact form ----------------------------------------------------------------------

class RouteLogCompactTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override
    {
        qap_init_options();
        zorvtest::set_spooldir(spool_.path());
    }
    void TearDown() override
    {
        // The store is closed before the spool directory setting is cleared and before spool_, a
        // member, is destroyed after TearDown.
        routelog_destroy();
        qeinfo_db_setbackend(BACKEND_TC);
        zorvtest::set_spooldir("");
    }
    // the old snapshot goes before the new one is made current
    void config(const std::string &cfg)
    {
        // Assigning alone would build the new snapshot first and destroy the old one afterwards,
        // so the old one's clean-up would run while the new one is current.
        conf_.reset();
        conf_ = std::make_unique<zorvtest::CurrentConfig>(cfg);
    }
    void start(backend_t backend, const std::string &cfg)
    {
        // Configuration and backend come before routelog_init, which starts the log with them.
        config(cfg);
        qeinfo_db_setbackend(backend);
        ASSERT_EQ(routelog_init(nullptr), 0);
    }
    // The number is 0, for which the database form writes nothing; the compact form goes by the id
    // text. A null user leaves USERNAME out.
    static void add(const std::string &id, time_t start, const char *user = "alice")
    {
        QE *qe = message(0, id.c_str());
        qe_option_addtime(qe, QAP_OPTION_STARTSECS, start);
        if (user)
            qe_option_add(qe, QAP_OPTION_USERNAME, user);
        routelog_add(qe, QAP_STATUS_QUEUED, "OUT", 1, 1);
        qe_free2(qe, 0);
    }
    static std::string status(const std::string &id)
    {
        routelogentry_t *e = routelog_find(id.c_str());
        // Status and user in one text, such as "8/alice", so a single comparison shows that a
        // status update kept the rest of the record.
        std::string s = e ? text_of(e, QAP_OPTION_STATUS) + "/" + text_of(e, QAP_OPTION_USERNAME)
                          : "none";
        // Also reached with a null entry when nothing was found.
        routelogentry_free(e);
        return s;
    }
    zorvtest::TempDir spool_;
    std::unique_ptr<zorvtest::CurrentConfig> conf_;
};

TEST_F(RouteLogCompactTest, TrimmedToItsSize)
{
    for (backend_t b : {BACKEND_TC, BACKEND_LEVELDB}) {
        // A directory for each backend, so the second does not meet the first one's files.
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        start(b, "ROUTELOGSIZE=3\n");
        EXPECT_EQ(routelog_size(), 3);
        // Ids 101 to 105 start at 1001 to 1005. With room for 3 records the two oldest, 101 and
        // 102, have to go.
        for (int i = 1; i <= 5; i++)
            add(std::to_string(100 + i), 1000 + i);
        EXPECT_EQ(status("101"), "none") << b;
        EXPECT_EQ(status("102"), "none") << b;
        EXPECT_EQ(status("105"), "8/alice") << b;
        routelog_updatestatus_values("105", QAP_STATUS_DELIVERED, -1, 0);
        EXPECT_EQ(status("105"), "1/alice") << b;
        // a status for an unknown id makes no record
        routelog_updatestatus_values("999", QAP_STATUS_DELIVERED, -1, 0);
        EXPECT_EQ(status("999"), "none") << b;
        // ids that would harm SQL are plain keys here
        add("a'b\\c", 2000, nullptr);
        EXPECT_EQ(status("a'b\\c"), "8/<none>") << b;
        // Closes the store while its directory still exists, as spool is removed at the end of
        // this round.
        routelog_destroy();
    }
}

TEST_F(RouteLogCompactTest, SizeZeroLogsAndFindsNothing)
{
    start(BACKEND_TC, "ROUTELOGSIZE=1000\n");
    add("1", 1000);
    EXPECT_EQ(status("1"), "8/alice");
    config("ROUTELOGSIZE=0\n");
    // The new size counts from this refresh on; loading the configuration is not relied on to
    // change it.
    routelog_refresh(nullptr);
    EXPECT_EQ(status("1"), "none") << "switched off, the store is not asked";
    // Both calls fall into the time the log is off and must leave no trace: once it is on again, 2
    // is not found and 1 still has status 8, not 1.
    add("2", 1001);
    routelog_updatestatus_values("1", QAP_STATUS_DELIVERED, -1, 0);
    config("ROUTELOGSIZE=1000\n");
    routelog_refresh(nullptr);
    EXPECT_EQ(status("2"), "none");
    EXPECT_EQ(status("1"), "8/alice");
    // the default size
    config("\n");
    routelog_refresh(nullptr);
    EXPECT_EQ(routelog_size(), 100000);
}

} // namespace
