// zorv-sql: real
// zorv-acl: real
// zorv-access: real
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "avl-pellan.h"
#include "connector.h"
#include "db.h"
#include "dynconf3.h"
#include "ipaccess.h"
#include "list.h"
#include "ll.h"
#include "logcapture.h"
#include "log.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "sqltest.h"
#include "testutil.h"
#include "throttle.h"
#include "tree.h"
#include "util.h"
#include "vbuf.h"

using zorvtest::neighbours;

namespace {

void register_lists()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
}

// A connector with its configuration runs, and an instance of it with a
// client address.
struct Connector {
    connector_t *c = nullptr;
    connectorchild_t cc{};

    explicit Connector(const char *name)
    {
        c = connector_create(name);
        c->type = CONNECTOR_TYPE_INCOMING;
        connector_add(c);
        cc.connector = c;
        client("192.0.2.10");
    }
    void client(const char *ip)
    {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &sin.sin_addr);
        ipaddr_set(&cc.remoteaddr, (const sockaddr *)&sin, sizeof sin);
    }
    // one configuration run: the users file, the database, or neither
    int load_file(const std::string &file)
    {
        connector_conf_begin(c);
        int rc = accessuser_load(c, file.c_str());
        connector_conf_publish(c);
        connector_pins_drop();
        return rc;
    }
    void use_db(const char *profile)
    {
        connector_conf_begin(c);
        connector_set_userdb(c, profile);
        connector_conf_publish(c);
        connector_pins_drop();
    }
    void no_accounts()
    {
        connector_conf_begin(c);
        connector_conf_publish(c);
        connector_pins_drop();
    }
    accessuserholder_t *holder() const
    {
        const connconf_t *conf = connector_conf(c);
        return conf ? conf->users : nullptr;
    }
    accessuser_t *current(const std::string &name) const
    {
        vbuf_t *k = vbuf_createbuf(name.c_str());
        accessuser_t *au = (accessuser_t *)tree_getvalue(holder()->accessusers, k);
        vbuf_destroy(k);
        return au;
    }
    int dead(const std::string &name) const
    {
        vbuf_t *k = vbuf_createbuf(name.c_str());
        pbuf_t *l = (pbuf_t *)tree_getvalue(holder()->deadusers, k);
        vbuf_destroy(k);
        return l ? pbuf_size(l) : 0;
    }
    // the value of an AUTHIP key: host and port
    accessuser_t *authip(const std::string &host, int port) const
    {
        std::string key = host;
        key += (char)(port >> 8);
        key += (char)(port & 0xff);
        vbuf_t *k = vbuf_createbuf2(key.data(), (int)key.size());
        accessuser_t *au = holder()->authip ? (accessuser_t *)tree_getvalue(holder()->authip, k)
                                            : nullptr;
        vbuf_destroy(k);
        return au;
    }
};

std::string sources(const accessuser_t *au)
{
    std::string s;
    for (int i = 0; i < pbuf_size(au->valid_source_addresses); i++)
        s += (i ? "," : "") + std::string((const char *)pbuf_getat(au->valid_source_addresses, i));
    return s;
}

// ---- the users file ---------------------------------------------------------------------

class UsersFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_lists();
        qap_init_options();
        neighbours().reset();
        capture_ = std::make_unique<zorvtest::LogCapture>(XLOG_DEBUG2);
        connector_init();
        in_ = std::make_unique<Connector>("IN");
    }
    void TearDown() override
    {
        in_.reset();
        connector_pins_drop();
        connectors_clear();
        connectors_release_all();
        capture_.reset();
        qap_options_shutdown();
    }
    std::string file(const std::string &text)
    {
        std::string path = dir_.file("users" + std::to_string(++files_));
        EXPECT_TRUE(zorvtest::write_file(path, text));
        return path;
    }
    // loads the text, the lines the load logged in *log
    int load(const std::string &text, std::string *log = nullptr)
    {
        std::string path = file(text);
        capture_->begin();
        int rc = in_->load_file(path);
        std::string lines = capture_->end();
        if (log)
            *log = lines;
        return rc;
    }

    zorvtest::TempDir dir_;
    int files_ = 0;
    std::unique_ptr<zorvtest::LogCapture> capture_;
    std::unique_ptr<Connector> in_;
};

TEST_F(UsersFileTest, LinesAndExtrasMakeAccounts)
{
    struct Want {
        std::string user, password;
        int perms, flags, maxsessions;
        std::string route, sources;
    };
    struct Case {
        const char *what;
        std::string text;
        int rc;
        std::vector<Want> present;
        std::vector<std::string> absent;
        std::string logged; // a text the load logged
    } cases[] = {
        {"name and password", "alice secret\n", 0, {{"alice", "secret", 0x27, 0, 0, "", ""}}, {}, ""},
        {"md5 digest in any case", "bob MD5:0123456789abcdef0123456789ABCDEF\n", 0,
         {{"bob", "0123456789abcdef0123456789ABCDEF", 0x27, 0x10, 0, "", ""}}, {}, ""},
        {"roles, limits, route", "carol pw ADMIN,MAXSESSIONS=2 ROUTE=out1\n", 0,
         {{"carol", "pw", 0xbffff, 0, 2, "out1", ""}}, {}, ""},
        {"role words ignore a value; RX", "g pw GUEST\ni pw INTERNAL=yes, MODE=RX\n", 0,
         {{"g", "pw", 0x3, 0, 0, "", ""}, {"i", "pw", 0xfffff, 0x40, 0, "", ""}}, {}, ""},
        {"a later line replaces", "alice one\nalice two ADMIN\n", 0,
         {{"alice", "two", 0xbffff, 0, 0, "", ""}}, {}, ""},
        {"valid sources", "f pw VALID_SOURCES=123|456\n", 0,
         {{"f", "pw", 0x27, 0, 0, "", "123,456"}}, {}, "found source `456'"},
        {"comments and blanks", "# users\n\n  \nh pw  # the h account\n", 0,
         {{"h", "pw", 0x27, 0, 0, "", ""}}, {}, ""},
        // a failing line stops the file; the lines before it stay
        {"value missing", "a pw\nd pw MAXSESSIONS\ne pw\n", -1, {{"a", "pw", 0x27, 0, 0, "", ""}},
         {"d", "e"}, "missing value for parameter `MAXSESSIONS', for user `d'"},
        {"source list ending in a bar", "g pw VALID_SOURCES=123|\n", -1, {}, {"g"}, "parsing `123|'"},
        {"mode other than RX", "m pw MODE=TX\n", -1, {}, {"m"}, "invalid MODE `TX' for user `m'"},
        {"unknown keyword", "k pw FOO=1\n", -1, {}, {"k"}, "Invalid keyword `FOO' for user k"},
        {"item without keyword", "k pw =1\n", -1, {}, {"k"}, "Invalid parameter `=1' for user k"},
        {"one word", "lonely\nx pw\n", -1, {}, {"lonely", "x"}, "Parse failed on row 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        EXPECT_EQ(load(c.text, &log), c.rc);
        for (const Want &w : c.present) {
            accessuser_t *au = in_->current(w.user);
            ASSERT_NE(au, nullptr) << w.user;
            EXPECT_STREQ(au->password, w.password.c_str());
            EXPECT_EQ(au->perms, w.perms);
            EXPECT_EQ(au->flags, w.flags);
            EXPECT_EQ(au->maxsessions, w.maxsessions);
            EXPECT_EQ(au->route ? au->route : "", w.route);
            EXPECT_EQ(sources(au), w.sources);
            EXPECT_EQ(au->userid, 0);
            EXPECT_EQ(au->auh, in_->holder());
        }
        for (const std::string &name : c.absent)
            EXPECT_EQ(in_->current(name), nullptr) << name;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

TEST_F(UsersFileTest, EveryExtraReachesItsField)
{
    routelist_t *list = (routelist_t *)zorv_malloc(8);
    satpool_t *pool = (satpool_t *)zorv_malloc(8);
    neighbours().answer("routelist_load", (intptr_t)list);
    neighbours().answer("satpool_find", (intptr_t)pool);
    ASSERT_EQ(load("u pw ROUTEDLR=d1 ROUTESAT=s1 ROUTING=routes.txt CLIENTCONFIG=cfg "
                   "THROUGHPUT_IN=5,THROUGHPUT_OUT=7 SATPOOL_CREATE=p1 FORCE_SOURCEADDR_IN=4711 "
                   "CERT_FINGERPRINT=AB12 MIN_VP=10 MAX_VP=abc DLR_DELAY=1.5 "
                   "CRYPT_PASSWORD=$6$salt$hash\n"
                   "t pw THROUGHPUT=3\n"),
              0);
    accessuser_t *u = in_->current("u");
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->routedlr, "d1");
    EXPECT_STREQ(u->routesat, "s1");
    EXPECT_EQ(u->routelist, list);
    EXPECT_STREQ(u->clientconfig, "cfg");
    EXPECT_EQ(throttle_getspeed(u->throttle, THROTTLETYPE_RECEIVE), 5);
    EXPECT_EQ(throttle_getspeed(u->throttle, THROTTLETYPE_SEND), 7);
    EXPECT_EQ(u->satpool_create, pool);
    EXPECT_STREQ(u->forcesourceaddr, "4711");
    EXPECT_STREQ(u->cert_fp, "AB12");
    EXPECT_EQ(u->min_vp, 10);
    EXPECT_EQ(u->max_vp, 0); // no number
    EXPECT_EQ(u->dlr_delay.tv_sec, 1);
    EXPECT_EQ(u->dlr_delay.tv_usec, 500000);
    EXPECT_STREQ(u->crypt_password, "$6$salt$hash");
    accessuser_t *t = in_->current("t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(throttle_getspeed(t->throttle, THROTTLETYPE_RECEIVE), 3);
    EXPECT_EQ(throttle_getspeed(t->throttle, THROTTLETYPE_SEND), 3);
    EXPECT_EQ(t->dlr_delay.tv_sec, -1);
    EXPECT_NE(neighbours().calls("routelist_load")[0].args.find("\"routes.txt\""),
              std::string::npos);
    EXPECT_EQ(neighbours().calls("satpool_find")[0].args, "\"p1\"");
    zorv_free(list);
    zorv_free(pool);
}

TEST_F(UsersFileTest, AutomaticLoginKeys)
{
    std::string log;
    EXPECT_EQ(load("u1 pw AUTHIP=10.0.0.5:0;10.0.0.6:2775;[2001:db8::1]:80;[2001:db8::2]\n"
                   "u4 pw AUTHIP=10.0.0.7:http;10.0.0.8:70000;10.0.0.9:-1\n"
                   "u2 pw AUTHIP=10.0.0.4;10.0.0.5\n"
                   "u3 pw\n",
                   &log),
              -1);
    accessuser_t *u1 = in_->current("u1");
    ASSERT_NE(u1, nullptr);
    EXPECT_EQ(in_->authip("10.0.0.6", 2775), u1);
    EXPECT_EQ(in_->authip("10.0.0.6", 0), nullptr);
    EXPECT_EQ(in_->authip("2001:db8::1", 80), u1);
    // a bracketed address needs a port
    EXPECT_EQ(in_->authip("2001:db8::2", 0), nullptr);
    EXPECT_NE(log.find("Can't parse IP:host `[2001:db8::2]'"), std::string::npos) << log;
    // a port that is no 16-bit number stands for no port at all
    ASSERT_NE(in_->current("u4"), nullptr);
    for (const char *bad : {"10.0.0.7:http", "10.0.0.8:70000", "10.0.0.9:-1"})
        EXPECT_NE(log.find("Can't parse IP:host `" + std::string(bad) + "'"), std::string::npos)
            << bad;
    for (const char *host : {"10.0.0.7", "10.0.0.8", "10.0.0.9"})
        EXPECT_EQ(in_->authip(host, 0), nullptr) << host;
    // the second claim of 10.0.0.5 fails u2's line and the file: the key
    // leads nowhere, u2 and its other key are gone, u3 was never read
    EXPECT_EQ(in_->authip("10.0.0.5", 0), ACCESSUSER_AUTHIP_AMBIGUOUS);
    EXPECT_EQ(in_->authip("10.0.0.4", 0), nullptr);
    EXPECT_EQ(in_->current("u2"), nullptr);
    EXPECT_EQ(in_->current("u3"), nullptr);
    EXPECT_NE(log.find("duplicate AUTHIP value 10.0.0.5 for user u2"), std::string::npos);
    EXPECT_NE(log.find("the first user with IP:port 10.0.0.5 is u1"), std::string::npos);

    // a refresh starts the keys afresh
    EXPECT_EQ(load("u2 pw AUTHIP=10.0.0.5\n"), 0);
    EXPECT_EQ(in_->authip("10.0.0.5", 0), in_->current("u2"));
    EXPECT_EQ(in_->authip("10.0.0.6", 2775), nullptr);
}

TEST_F(UsersFileTest, PasswordsReachNoLogLine)
{
    const std::string password = "p/@:%w0rd", crypt = "$6$s@lt/%:$h4sh";
    std::string log;
    EXPECT_EQ(load("alice " + password + " ADMIN,CRYPT_PASSWORD=" + crypt +
                       "\nbob md5:" + password + " MAXSESSIONS=1\n"
                       "carol " + password + " MAXSESSIONS\n",
                   &log),
              -1);
    EXPECT_NE(log.find("user=alice, password=***, extra=ADMIN,CRYPT_PASSWORD=***"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("var `CRYPT_PASSWORD' value `***'"), std::string::npos) << log;
    EXPECT_NE(log.find("missing value for parameter `MAXSESSIONS', for user `carol'"),
              std::string::npos);
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(log.find("w0rd"), std::string::npos) << log;
    EXPECT_EQ(log.find(crypt), std::string::npos) << log;
    EXPECT_EQ(log.find("h4sh"), std::string::npos) << log;
}

TEST_F(UsersFileTest, NoFileAndMissingFile)
{
    ASSERT_EQ(load("alice pw\n"), 0);
    connector_conf_begin(in_->c);
    EXPECT_EQ(accessuser_load(in_->c, nullptr), 0);
    connector_conf_publish(in_->c);
    connector_pins_drop();
    EXPECT_EQ(in_->current("alice"), nullptr);
    EXPECT_EQ(in_->load_file(dir_.file("missing")), -1);
    // outside a configuration run there is no holder to load
    EXPECT_EQ(accessuser_load(in_->c, dir_.file("missing").c_str()), -1);
}

TEST_F(UsersFileTest, RoutesToUndefinedConnectorsAreReported)
{
    Connector out("OUT");
    out.no_accounts();
    ASSERT_EQ(load("alice pw ROUTE=OUT ROUTEDLR=nowhere ROUTESAT=OUT\n"
                   "bob pw ROUTE=gone ROUTESAT=lost\n"),
              0);
    capture_->begin();
    accessuser_verify(in_->holder());
    std::string log = capture_->end();
    const char *want[] = {"Route DLR to undefined connector nowhere for user alice",
                          "Route to undefined connector gone for user bob",
                          "Route SAT replies to undefined connector lost for user bob"};
    for (const char *w : want)
        EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
    EXPECT_EQ(log.find("connector OUT"), std::string::npos) << log;
}

// Accounts in use survive refreshes: each is freed with its last session,
// whichever load it came from, also when a later block has no accounts.
TEST_F(UsersFileTest, RefreshesWhileSessionsHoldAccounts)
{
    ASSERT_EQ(load("alice one\nbob b\n"), 0);
    accessuserholder_t *h = in_->holder();
    accessuser_t *first = accessuser_getau(&in_->cc, "alice");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->sessions, 1);
    EXPECT_EQ(accessuser_getau(&in_->cc, "nobody"), nullptr);

    ASSERT_EQ(load("alice two\n"), 0);
    EXPECT_EQ(in_->holder(), h); // one holder across the refreshes
    accessuser_t *second = accessuser_getau(&in_->cc, "alice");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(accessuser_getau(&in_->cc, "alice"), second);
    EXPECT_EQ(second->sessions, 2);
    EXPECT_EQ(in_->dead("bob"), 0); // no session: freed

    ASSERT_EQ(load("alice three\n"), 0);
    EXPECT_EQ(in_->dead("alice"), 2);
    EXPECT_STREQ(first->password, "one");
    EXPECT_STREQ(second->password, "two");

    accessuser_release(&in_->cc, first);
    EXPECT_EQ(in_->dead("alice"), 1);
    accessuser_release(&in_->cc, second);
    EXPECT_EQ(in_->dead("alice"), 1);
    EXPECT_STREQ(second->password, "two");
    accessuser_release(&in_->cc, second);
    EXPECT_EQ(in_->dead("alice"), 0);
    ASSERT_NE(in_->current("alice"), nullptr);
    EXPECT_EQ(in_->current("alice")->sessions, 0);

    // the connector drops its users file while a session holds an account
    accessuser_t *third = accessuser_getau(&in_->cc, "alice");
    ASSERT_NE(third, nullptr);
    in_->no_accounts();
    EXPECT_EQ(in_->holder(), nullptr);
    EXPECT_STREQ(third->password, "three");
    accessuser_release(&in_->cc, third); // the holder goes with it
    accessuser_release(&in_->cc, nullptr);
}

TEST_F(UsersFileTest, SessionsAndRefreshesOnSeveralThreads)
{
    ASSERT_EQ(load("alice a\nbob b\n"), 0);
    std::atomic<int> found{0};
    auto worker = [&](const char *name) {
        for (int i = 0; i < 300; i++) {
            accessuser_t *au = accessuser_getau(&in_->cc, name);
            if (au) {
                found++;
                EXPECT_STREQ(au->user, name);
                accessuser_release(&in_->cc, au);
            }
            connector_pins_drop();
        }
    };
    std::thread t1(worker, "alice"), t2(worker, "bob"), t3(worker, "alice");
    for (int i = 0; i < 30; i++)
        in_->load_file(file(i % 2 ? "alice a\nbob b\n" : "alice a\n"));
    t1.join();
    t2.join();
    t3.join();
    EXPECT_GT(found.load(), 0);
    EXPECT_EQ(in_->dead("alice") + in_->dead("bob"), 0);
}

// ---- the user tables ----------------------------------------------------------------------

// Columns of the user table by the schema version that brought them.
const char *const user_columns =
    "userid INT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64), password VARCHAR(64), "
    "md5password VARCHAR(64), usergroup VARCHAR(16), creditssend VARCHAR(32), "
    "creditssenddec INT, charge_balance DECIMAL(12,2), charges VARCHAR(64), routing "
    "VARCHAR(64), clientconfig VARCHAR(64), mode VARCHAR(8), cert_fingerprint VARCHAR(64), "
    "min_vp INT, max_vp INT, dlr_delay VARCHAR(16), satpoolcreate VARCHAR(32), route "
    "VARCHAR(32), routedlr VARCHAR(32), routesat VARCHAR(32), forcesourceaddr VARCHAR(32), "
    "throughput INT, maxsessions INT, idletimeout INT, lockeduntil DATETIME, failedlogins INT";

class UserTableTest : public zorvtest::SqlTest {
protected:
    void SetUp() override
    {
        SqlTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        register_lists();
        neighbours().reset();
        connector_init();
        ASSERT_EQ(load(""), 0);
        ready_ = true;
    }
    void TearDown() override
    {
        if (ready_) {
            connector_pins_drop();
            connectors_clear();
            connectors_release_all();
            permit_localhost(false);
            ipaccess_cleanup();
        }
        SqlTest::TearDown();
    }
    // PERMIT_LOCALHOST as a refresh reads it
    void permit_localhost(bool on)
    {
        ASSERT_TRUE(zorvtest::write_file(base_.file("server.cfg"),
                                         on ? "PERMIT_LOCALHOST=1\n" : "\n"));
        dynconf3_t *snapshot = dynconf3_new();
        ASSERT_NE(snapshot, nullptr);
        ipaccess_refresh(snapshot);
        dynconf3_discard(snapshot);
    }
    // the user tables of that schema version
    void tables(int schema)
    {
        globalprofile_schema = schema;
        drop({"zorvuser", "zorvuseraccess"});
        std::string cols = user_columns;
        if (schema > 40)
            cols += ", expires_at DATETIME";
        if (schema > 41)
            cols += ", crypt_password VARCHAR(128)";
        if (schema > 45)
            cols += ", valid_sources VARCHAR(128)";
        ASSERT_TRUE(db_->exec("CREATE TABLE zorvuser (" + cols + ")"));
        ASSERT_TRUE(db_->exec("CREATE TABLE zorvuseraccess (userid INT, ipaddress INT UNSIGNED, "
                              "ipwidth INT, ipstr VARCHAR(64), connector VARCHAR(32))"));
    }
    void exec(const std::string &sql)
    {
        std::string err;
        ASSERT_TRUE(db_->exec(sql, &err)) << sql << ": " << err;
    }
    bool ready_ = false;
};

TEST_F(UserTableTest, SchemaGatesChooseTheColumns)
{
    struct Case {
        int table;  // the schema the table was made for
        int schema; // the version the system database reports
        bool expired;
        bool found;
        const char *crypt, *sources;
    } cases[] = {
        {40, 40, false, true, nullptr, ""},
        // the columns are asked for only from their versions on
        {40, 41, false, false, nullptr, ""},
        {41, 41, false, true, nullptr, ""},
        {41, 41, true, false, nullptr, ""},
        {41, 40, true, true, nullptr, ""},
        {45, 45, false, true, "$6$s$h", ""},
        {46, 45, false, true, "$6$s$h", ""},
        {46, 46, false, true, "$6$s$h", "11,22"},
    };
    Connector in("IN");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.table) + "/" + std::to_string(c.schema) +
                     (c.expired ? " expired" : ""));
        tables(c.table);
        std::string extra_cols, extra_vals;
        if (c.table > 40) {
            extra_cols += ", expires_at";
            extra_vals += c.expired ? ", NOW() - INTERVAL 1 HOUR" : ", NOW() + INTERVAL 1 HOUR";
        }
        if (c.table > 41) {
            extra_cols += ", crypt_password";
            extra_vals += ", '$6$s$h'";
        }
        if (c.table > 45) {
            extra_cols += ", valid_sources";
            extra_vals += ", '11|22'";
        }
        exec("INSERT INTO zorvuser (username, password" + extra_cols + ") VALUES ('ann', 'pw'" +
             extra_vals + ")");
        globalprofile_schema = c.schema;
        in.use_db("main");
        accessuser_t *au = accessuser_getau_db(&in.cc, "ann", nullptr, 0, 0);
        EXPECT_EQ(au != nullptr, c.found);
        if (au) {
            EXPECT_EQ(au->crypt_password ? au->crypt_password : "(none)",
                      std::string(c.crypt ? c.crypt : "(none)"));
            EXPECT_EQ(sources(au), c.sources);
        }
        accessuser_free(au);
    }
}

TEST_F(UserTableTest, RowsBecomeAccounts)
{
    tables(46);
    exec("INSERT INTO zorvuser (userid, username, password, md5password, usergroup, "
         "creditssend, creditssenddec, charge_balance, mode, min_vp, max_vp, dlr_delay, route, "
         "routesat, throughput, maxsessions, idletimeout, lockeduntil, failedlogins, "
         "expires_at) VALUES "
         "(1, 'adm', 'x', NULL, 'admin', '12.5', 250, NULL, 'RX', 5, NULL, '2.25', 'out1', '', "
         "9, 3, 60, '2030-01-02 03:04:05', 2, NULL),"
         "(2, 'op', 'x', 'ABCDEF', 'operator', NULL, NULL, 7.5, NULL, NULL, 20, NULL, NULL, "
         "NULL, NULL, NULL, NULL, NULL, NULL, NOW() + INTERVAL 1 DAY),"
         "(3, 'old', 'x', NULL, 'user', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
         "NULL, NULL, NULL, NULL, NULL, NOW() - INTERVAL 1 DAY),"
         "(4, 'GUESTY', 'x', NULL, 'Guest', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
         "NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
         "(5, 'int', 'x', NULL, 'INTERNAL', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
         "NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    Connector in("IN");
    in.use_db("main");
    struct Case {
        const char *name;
        bool found;
        int perms, flags, userid;
    } cases[] = {
        {"adm", true, 0xbffff, 0x01 | 0x40, 1}, {"op", true, 0x27, 0x20, 2},
        {"old", false, 0, 0, 0},                 {"GUESTY", true, 0x3, 0x01, 4},
        {"guesty", false, 0, 0, 0}, // the name must match exactly
        {"int", true, 0xfffff, 0x01, 5},         {"nobody", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        accessuser_t *au = accessuser_getau_db(&in.cc, c.name, nullptr, 0, 0);
        ASSERT_EQ(au != nullptr, c.found);
        if (!au)
            continue;
        EXPECT_EQ(au->perms, c.perms);
        EXPECT_EQ(au->flags, c.flags);
        EXPECT_EQ(au->userid, c.userid);
        EXPECT_STREQ(au->password, ""); // no password check asked
        accessuser_free(au);
    }
    accessuser_t *adm = accessuser_getau_db(&in.cc, "adm", nullptr, 0, 0);
    ASSERT_NE(adm, nullptr);
    EXPECT_EQ(adm->creditssend.i, 12);
    EXPECT_EQ(adm->creditssend.d, 250);
    EXPECT_EQ(adm->min_vp, 5);
    EXPECT_EQ(adm->max_vp, INT_MIN);
    EXPECT_EQ(adm->dlr_delay.tv_sec, 2);
    EXPECT_EQ(adm->dlr_delay.tv_usec, 250000);
    EXPECT_STREQ(adm->route, "out1");
    EXPECT_EQ(adm->routesat, nullptr);
    EXPECT_EQ(throttle_getspeed(adm->throttle, THROTTLETYPE_RECEIVE), 9);
    EXPECT_EQ(adm->maxsessions, 3);
    EXPECT_EQ(adm->idletimeout, 60);
    EXPECT_EQ(adm->lockeduntil, calc_parsetime("2030-01-02 03:04:05", 0));
    EXPECT_EQ(adm->failedlogins, 2);
    EXPECT_EQ(adm->access, nullptr);
    accessuser_free(adm);
    // with the password step asked for and no password given, the stored
    // form is kept
    accessuser_t *op = accessuser_getau_db(&in.cc, "op", nullptr, 0, 1);
    ASSERT_NE(op, nullptr);
    EXPECT_STREQ(op->password, "ABCDEF");
    EXPECT_EQ(op->flags, 0x20 | 0x10);
    EXPECT_EQ(op->min_vp, INT_MIN);
    EXPECT_EQ(op->max_vp, 20);
    EXPECT_EQ(op->dlr_delay.tv_sec, -1);
    accessuser_free(op);
}

TEST_F(UserTableTest, AddressRowsDecideAndTheLocalHostSkipsThem)
{
    tables(46);
    permit_localhost(true);
    exec("INSERT INTO zorvuser (userid, username) VALUES (1, 'net'), (2, 'any'), (3, 'other'), "
         "(4, 'none'), (5, 'num')");
    exec("INSERT INTO zorvuseraccess VALUES (1, NULL, 24, '192.0.2.0', 'IN'), "
         "(1, NULL, NULL, '198.51.100.7', 'IN'), (2, NULL, 0, '0.0.0.0', '*'), "
         "(3, NULL, 32, '192.0.2.10', 'OTHER'), (5, 3221225994, 32, '', 'IN')");
    Connector in("IN");
    in.use_db("main");
    auto prefixes = [](const accessuser_t *au) {
        return au && au->access ? pbuf_size(au->access) : -1;
    };
    struct Case {
        const char *client, *name;
        bool found;
        int prefixes; // -1: no list
    } cases[] = {
        {"192.0.2.10", "net", true, 2},   {"192.0.2.10", "any", true, 1},
        {"192.0.2.10", "other", false, 0}, {"192.0.2.10", "none", false, 0},
        {"192.0.2.10", "num", true, 1},
        // the local host under PERMIT_LOCALHOST: no join, no list
        {"127.0.0.1", "none", true, -1},  {"127.0.0.1", "other", true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.client) + " " + c.name);
        in.client(c.client);
        accessuser_t *au = accessuser_getau_db(&in.cc, c.name, nullptr, 1, 0);
        EXPECT_EQ(au != nullptr, c.found);
        if (au) {
            EXPECT_EQ(prefixes(au), c.prefixes);
            if (au->access) {
                EXPECT_EQ(ipaccess_isok(au->access, &in.cc.remoteaddr), 1);
            }
            EXPECT_EQ(au->access_loaded_at > 0, c.prefixes >= 0); // stamped when read
        }
        accessuser_free(au);
    }

    // without PERMIT_LOCALHOST the local host joins like any client
    permit_localhost(false);
    in.client("127.0.0.1");
    EXPECT_EQ(accessuser_getau_db(&in.cc, "none", nullptr, 1, 0), nullptr);
    accessuser_t *net = accessuser_getau_db(&in.cc, "net", nullptr, 1, 0);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(ipaccess_isok(net->access, &in.cc.remoteaddr), 0);

    // the list is read again once a second has passed
    time_t at = net->access_loaded_at;
    exec("DELETE FROM zorvuseraccess WHERE userid=1 AND ipwidth=24");
    accessuser_load_ipaccess(in.c, net, at);
    EXPECT_EQ(prefixes(net), 2);
    accessuser_load_ipaccess(in.c, net, at + 1);
    EXPECT_EQ(prefixes(net), 1);
    EXPECT_EQ(net->access_loaded_at, at + 1);
    accessuser_free(net);
}

TEST_F(UserTableTest, NamesAreQuotedByTheDatabaseLayer)
{
    tables(46);
    exec("INSERT INTO zorvuser (userid, username) VALUES (1, 'o''b\\\\r'), (2, 'plain')");
    exec("INSERT INTO zorvuseraccess VALUES (1, NULL, 32, '192.0.2.10', 'I''N\\\\'), "
         "(2, NULL, 32, '192.0.2.10', 'I''N\\\\')");
    ASSERT_EQ(db_->query("SELECT username FROM zorvuser WHERE userid=1")[0][0].value(),
              "o'b\\r");
    Connector in("I'N\\");
    in.use_db("main");
    struct Case {
        const char *name;
        bool found;
    } cases[] = {{"o'b\\r", true},
                 {"plain", true},
                 {"x' OR '1'='1", false},
                 {"plain' -- ", false},
                 {"plain\\", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int checkip : {0, 1}) {
            accessuser_t *au = accessuser_getau_db(&in.cc, c.name, nullptr, checkip, 0);
            EXPECT_EQ(au != nullptr, c.found) << checkip;
            if (au) {
                EXPECT_STREQ(au->user, c.name);
            }
            accessuser_free(au);
        }
    }
}

TEST_F(UserTableTest, TemporaryAccountsForRoutingAndInfo)
{
    tables(46);
    exec("INSERT INTO zorvuser (userid, username, charge_balance, routesat) VALUES "
         "(7, 'tmp', 1, 'satout'), (8, 'late', NULL, NULL)");
    exec("INSERT INTO zorvuseraccess VALUES (7, NULL, 0, '0.0.0.0', '*')");
    Connector in("IN");
    in.use_db("main");
    accessuser_t *a = accessuser_getau(&in.cc, "tmp");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->flags, 0x20 | 0x08);
    EXPECT_STREQ(a->routesat, "satout");
    EXPECT_EQ(in.current("tmp"), a);
    EXPECT_EQ(accessuser_getau(&in.cc, "tmp"), a); // the held one, no new read
    EXPECT_EQ(a->sessions, 2);
    // routing needs an address row (or the local host)
    EXPECT_EQ(accessuser_getau(&in.cc, "late"), nullptr);

    accessuser_t info;
    accessuser_init(&info);
    EXPECT_EQ(accessuser_getau_info(&in.cc, "late", &info), 0); // no address check
    EXPECT_EQ(info.userid, 8);
    EXPECT_EQ(info.flags, 0x01);
    EXPECT_STREQ(info.user, "late");
    EXPECT_EQ(accessuser_getau_info(&in.cc, "tmp", &info), 0);
    EXPECT_EQ(info.userid, 7);
    EXPECT_STREQ(info.user, "tmp");
    EXPECT_EQ(accessuser_getau_info(&in.cc, "nobody", &info), 0);
    EXPECT_EQ(info.userid, 7);
    EXPECT_EQ(accessuser_getau_info(&in.cc, nullptr, &info), -1);
    zorv_free(info.user);

    accessuser_release(&in.cc, a);
    EXPECT_EQ(in.current("tmp"), a);
    accessuser_release(&in.cc, a); // the last session frees it
    EXPECT_EQ(in.current("tmp"), nullptr);

    // a refresh while a temporary account is in use
    accessuser_t *b = accessuser_getau(&in.cc, "tmp");
    ASSERT_NE(b, nullptr);
    in.use_db("main");
    EXPECT_EQ(in.current("tmp"), nullptr);
    EXPECT_EQ(in.dead("tmp"), 1);
    accessuser_release(&in.cc, b);
    EXPECT_EQ(in.dead("tmp"), 0);

    // an unknown profile: nothing is found, and it is said
    in.use_db("nosuch");
    EXPECT_EQ(accessuser_getau(&in.cc, "tmp"), nullptr);
    EXPECT_FALSE(lines_with("Can't find dbqueue `nosuch'!").empty());
}

// Connectors without accounts answer nothing.
TEST(AccessWithoutHolder, LookUpsAnswerNothing)
{
    register_lists();
    connector_init();
    {
        Connector in("BARE");
        in.no_accounts();
        accessuser_t info;
        accessuser_init(&info);
        EXPECT_EQ(accessuser_getau(&in.cc, "x"), nullptr);
        EXPECT_EQ(accessuser_getau_db(&in.cc, "x", nullptr, 1, 1), nullptr);
        EXPECT_EQ(accessuser_getau_info(&in.cc, "x", &info), -1);
        EXPECT_EQ(accessuser_getau(nullptr, "x"), nullptr);
    }
    connector_pins_drop();
    connectors_clear();
    connectors_release_all();
}

} // namespace
