// zorv-sql: real
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "fakedbplugin.h"
#include "pb.h"
#include "qap.h"
#include "sqltest.h"
#include "vbuf.h"

namespace {

// Runs phone-book requests through pb_action and pb_genlist_to and checks return codes, replies
// and the rows left in the database. Key and value pairs become a request, the reply is flattened
// to one line of text, and direct SQL shows what was really stored. Each test calls load first;
// those that need the pb and pbentry tables then create them before any request. Ids are compared
// literally, so the order of the successful inserts matters.
struct Opt {
    int key;
    std::string value;
};

// A request's options.
qap_oh_t *options(const std::vector<Opt> &opts)
{
    qap_oh_t *oh = qap_options_alloc(8);
    // The length is passed explicitly, so a value with a NUL inside, such as the three bytes of
    // "n\0l", goes in whole.
    for (const auto &o : opts)
        qap_option_add2(oh, o.key, o.value.data(), (int)o.value.size());
    return oh;
}

// the reply as "KEYWORD=value" items separated by blanks
std::string render(const qap_oh_t *oh)
{
    std::string s;
    for (int i = 0; i < oh->noptions; i++) {
        const qap_option_t *o = oh->options[i];
        // Slots can be empty or hold an option marked as deleted; neither may show up in the
        // compared text.
        if (!o || qap_option_isdeleted(o))
            continue;
        if (!s.empty())
            s += ' ';
        // An option without a buffer is rendered as "KEYWORD=" with nothing after it.
        s += std::string(qap_getkeyword(o->key)) + "=" +
             std::string(o->vbuf.ptr ? o->vbuf.ptr : "", o->vbuf.len);
    }
    return s;
}

const int PBID = QAP_OPTION_PBID, PBTYPE = QAP_OPTION_PBTYPE, PBNAME = QAP_OPTION_PBNAME,
          COMPANY = QAP_OPTION_COMPANY, NAME = QAP_OPTION_NAME, DESTADDR = QAP_OPTION_DESTADDR;

class PbTest : public zorvtest::SqlTest {
protected:
    // Returns void because ASSERT_TRUE needs that. A failure leaves only this helper, and the
    // calling test runs on.
    void tables(const std::string &prefix = "")
    {
        // as the shipped SQL makes them
        std::string err;
        ASSERT_TRUE(db_->create_tables(prefix, {"pb", "pbentry"}, &err)) << err;
    }
    // Every call builds its own request and frees it, so no options carry over. In the tests 0 is
    // success, 2 a missing option, 10 a refusal and 14 no database.
    int action(int op, const std::vector<Opt> &opts, const char *user, int admin)
    {
        qap_oh_t *oh = options(opts);
        int rc = pb_action(oh, op, user, admin);
        qap_options_free(oh);
        return rc;
    }
    // The outcome is read from the reply itself, where it appears as RETCODE, and request and
    // reply are separate lists that are both freed here.
    std::string list(const std::vector<Opt> &opts, const char *user, int admin)
    {
        qap_oh_t *oh = options(opts);
        qap_oh_t *reply = qap_options_alloc(8);
        pb_genlist_to(oh, user, admin, reply);
        std::string s = render(reply);
        qap_options_free(oh);
        qap_options_free(reply);
        return s;
    }
    // Columns are joined by commas and rows by " | ", with SQL NULL spelled out, so two rows of
    // two columns read "1,1 | 3,3".
    std::string rows(const std::string &sql)
    {
        std::string s;
        for (const auto &r : db_->query(sql)) {
            if (!s.empty())
                s += " | ";
            for (size_t i = 0; i < r.size(); i++)
                s += (i ? "," : "") + r[i].value_or("NULL");
        }
        return s;
    }
};

TEST_F(PbTest, MissingOptionsAndMissingDatabase)
{
    load("", false); // no system database
    // Without a database, 14 shows that a request passed all earlier checks. Missing options give
    // 2 before that, and a shared book (PBTYPE 1) asked for by a non-administrator gives 10.
    struct Case {
        int op;
        std::vector<Opt> opts;
        int want;
    } cases[] = {
        {PB_OP_CREATE, {{PBNAME, "n"}}, 2},
        {PB_OP_CREATE, {{PBTYPE, "0"}}, 2},
        {PB_OP_CREATE, {{PBTYPE, "1"}, {PBNAME, "n"}}, 10},
        {PB_OP_DELETE, {}, 2},
        {PB_OP_REMOVE, {{PBNAME, "n"}}, 2},
        {PB_OP_ADD, {{PBID, "1"}, {COMPANY, "c"}, {NAME, "n"}}, 2},
        {PB_OP_UPDATE, {{PBID, "1"}, {COMPANY, "c"}, {NAME, "n"}}, 2},
        {PB_OP_UPDATE, {{PBID, "1"}, {NAME, "n"}, {DESTADDR, "d"}}, 2},
        // complete requests: no database
        {PB_OP_CREATE, {{PBTYPE, "0"}, {PBNAME, "n"}}, 14},
        {PB_OP_DELETE, {{PBID, "1"}}, 14},
        {PB_OP_ADD, {{PBID, "1"}, {COMPANY, "c"}, {NAME, "n"}, {DESTADDR, "d"}}, 14},
        {PB_OP_UPDATE, {{PBID, "1"}, {COMPANY, "c"}, {NAME, "n"}, {DESTADDR, "d"}}, 14},
        {PB_OP_REMOVE, {{PBID, "1"}}, 14},
    };
    for (const Case &c : cases)
        EXPECT_EQ(action(c.op, c.opts, "alice", 0), c.want) << c.op << " " << c.opts.size();
    // Even an administrator gets an empty reply here, without a RETCODE.
    EXPECT_EQ(list({}, "alice", 1), "");
}

TEST_F(PbTest, BooksAndEntriesOfUsersAndAdministrators)
{
    load("");
    tables();
    // alice's private book, bob's private book, a shared book by the admin
    EXPECT_EQ(action(PB_OP_CREATE, {{PBTYPE, "0"}, {PBNAME, "alice's"}}, "alice", 0), 0);
    EXPECT_EQ(action(PB_OP_CREATE, {{PBTYPE, "0"}, {PBNAME, "bob's"}}, "bob", 0), 0);
    // The refused create must not use up an id: the next book is expected to get 3.
    EXPECT_EQ(action(PB_OP_CREATE, {{PBTYPE, "1"}, {PBNAME, "shared"}}, "alice", 0), 10);
    EXPECT_EQ(action(PB_OP_CREATE, {{PBTYPE, "1"}, {PBNAME, "shared"}}, "root", 1), 0);
    EXPECT_EQ(rows("SELECT pbid, pbtype, pbname, username FROM pb ORDER BY pbid"),
              "1,0,alice's,alice | 2,0,bob's,bob | 3,1,shared,root");

    // entries: own book yes; the shared book and bob's not for alice
    std::vector<Opt> entry = {{COMPANY, "Acme"}, {NAME, "Ann"}, {DESTADDR, "+4711"}};
    // Takes the vector by value, so entry and changed stay as they are and can be reused with
    // another PBID.
    auto with = [](std::vector<Opt> v, Opt o) {
        v.push_back(o);
        return v;
    };
    EXPECT_EQ(action(PB_OP_ADD, with(entry, {PBID, "1"}), "alice", 0), 0);
    EXPECT_EQ(action(PB_OP_ADD, with(entry, {PBID, "2"}), "bob", 0), 0);
    EXPECT_EQ(action(PB_OP_ADD, with(entry, {PBID, "3"}), "root", 1), 0);
    EXPECT_EQ(action(PB_OP_ADD, with(entry, {PBID, "3"}), "alice", 0), 10);
    EXPECT_EQ(action(PB_OP_ADD, with(entry, {PBID, "2"}), "alice", 0), 10);
    // A book that does not exist is answered with 10, just like one that belongs to somebody else.
    EXPECT_EQ(action(PB_OP_ADD, with(entry, {PBID, "99"}), "alice", 0), 10);
    std::vector<Opt> changed = {{COMPANY, "Acme"}, {NAME, "Ann B"}, {DESTADDR, "+4712"}};
    // Books 1 to 3 got one entry each in that order, so entry ids and book ids coincide from here
    // on.
    EXPECT_EQ(action(PB_OP_UPDATE, with(changed, {PBID, "1"}), "alice", 0), 0);
    EXPECT_EQ(action(PB_OP_UPDATE, with(changed, {PBID, "2"}), "alice", 0), 10);
    EXPECT_EQ(action(PB_OP_UPDATE, with(changed, {PBID, "3"}), "alice", 0), 10);
    EXPECT_EQ(action(PB_OP_REMOVE, {{PBID, "2"}}, "alice", 0), 10);
    EXPECT_EQ(action(PB_OP_DELETE, {{PBID, "2"}}, "alice", 0), 10);
    EXPECT_EQ(action(PB_OP_DELETE, {{PBID, "3"}}, "alice", 0), 10);
    EXPECT_EQ(rows("SELECT id, pbid, name, destaddr FROM pbentry ORDER BY id"),
              "1,1,Ann B,+4712 | 2,2,Ann,+4711 | 3,3,Ann,+4711");

    // listings: own and shared books; entries of own and shared books
    EXPECT_EQ(list({}, "alice", 0),
              "RETCODE=0 PBID=1 PBTYPE=0 PBNAME=alice's PBID=3 PBTYPE=1 PBNAME=shared");
    EXPECT_EQ(list({}, "root", 1), "RETCODE=0 PBID=1 PBTYPE=0 PBNAME=alice's PBID=2 PBTYPE=0 "
                                   "PBNAME=bob's PBID=3 PBTYPE=1 PBNAME=shared");
    // With a PBID the listing returns entries instead of books.
    EXPECT_EQ(list({{PBID, "3"}}, "alice", 0),
              "RETCODE=0 PBID=3 COMPANY=Acme NAME=Ann DESTADDR=+4711");
    // A refused listing holds the RETCODE alone, with no entries after it.
    EXPECT_EQ(list({{PBID, "2"}}, "alice", 0), "RETCODE=10");
    EXPECT_EQ(list({{PBID, "2"}}, "root", 1),
              "RETCODE=0 PBID=2 COMPANY=Acme NAME=Ann DESTADDR=+4711");

    // a deleted book leaves its entries; an administrator may change any
    EXPECT_EQ(action(PB_OP_DELETE, {{PBID, "1"}}, "alice", 0), 0);
    // Remove takes away an entry, not a book: book 2 is still in pb below, while entry 2 is gone.
    EXPECT_EQ(action(PB_OP_REMOVE, {{PBID, "2"}}, "root", 1), 0);
    EXPECT_EQ(rows("SELECT pbid FROM pb ORDER BY pbid"), "2 | 3");
    EXPECT_EQ(rows("SELECT id, pbid FROM pbentry ORDER BY id"), "1,1 | 3,3");
}

TEST_F(PbTest, HostileNamesStayTexts)
{
    load("");
    tables();
    // The explicit length 3 keeps the NUL and the letter after it; "\032" is octal, byte 26.
    std::string names[] = {"x'); DROP TABLE pb; --", "back\\slash", std::string("n\0l", 3),
                           "line\r\nfeed\032"};
    for (const auto &n : names) {
        EXPECT_EQ(action(PB_OP_CREATE, {{PBTYPE, "0"}, {PBNAME, n}}, "o'hara", 0), 0);
        // All four entries go into book 1, which the first pass has just created for the same
        // user.
        EXPECT_EQ(action(PB_OP_ADD, {{PBID, "1"}, {COMPANY, n}, {NAME, n}, {DESTADDR, "1"}},
                         "o'hara", 0),
                  0);
    }
    // Ordering by pbid gives the rows in the order of creation, so row i belongs to names[i].
    auto got = db_->query("SELECT pbname, username FROM pb ORDER BY pbid");
    // Stops the test on a wrong count, since the loop below indexes four rows.
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(got[i][0].value_or(""), names[i]);
        EXPECT_EQ(got[i][1].value_or(""), "o'hara");
    }
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM pbentry")[0][0].value_or(""), "4");
}

// Through a plugin profile with a table prefix: the new book's id is the
// prefix followed by the plugin's sequence expression.
TEST_F(PbTest, APluginsIdExpressionNamesTheNewBook)
{
    zorvtest::FakeDbPlugin plugin("seq", "inner");
    // Written without the prefix: with TABLE_PREFIX=zp_ it becomes zp_pb_next(), the function
    // created below.
    plugin.ids["pb"] = "pb_next()";
    load("TABLE_PREFIX=zp_\nDBPROFILE=main\n" + db_section("inner") +
             "DB main <\nTYPE=MYSQL\nPLUGIN=seq\n>\n",
         false);
    globalprofile = db_findprofile("main");
    ASSERT_NE(globalprofile, nullptr);
    tables("zp_");
    // Clears what an earlier run may have left, so that the CREATE statements do not meet existing
    // names.
    db_->exec("DROP FUNCTION IF EXISTS zp_pb_next");
    db_->exec("DROP SEQUENCE IF EXISTS zp_pb_seq");
    // Starting at 500 tells sequence ids apart from those the database gives itself, which start
    // at 1.
    ASSERT_TRUE(db_->exec("CREATE SEQUENCE zp_pb_seq START WITH 500"));
    std::string err;
    ASSERT_TRUE(db_->exec("CREATE FUNCTION zp_pb_next() RETURNS BIGINT RETURN NEXTVAL(zp_pb_seq)",
                          &err))
        << err;
    EXPECT_EQ(action(PB_OP_CREATE, {{PBTYPE, "0"}, {PBNAME, "seq"}}, "alice", 0), 0);
    EXPECT_EQ(action(PB_OP_CREATE, {{PBTYPE, "0"}, {PBNAME, "seq2"}}, "alice", 0), 0);
    // pbentry has no expression: the database gives the id
    EXPECT_EQ(action(PB_OP_ADD, {{PBID, "500"}, {COMPANY, "c"}, {NAME, "n"}, {DESTADDR, "d"}},
                     "alice", 0),
              0);
    // Consecutive ids show that the expression ran once per book; an extra evaluation would leave
    // a gap.
    EXPECT_EQ(rows("SELECT pbid, pbname FROM zp_pb ORDER BY pbid"), "500,seq | 501,seq2");
    EXPECT_EQ(rows("SELECT id, pbid FROM zp_pbentry"), "1,500");
    db_destroy(); // the plugin's connections go before the plugin
}

} // namespace
