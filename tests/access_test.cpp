// zorv-sql: real
// zorv-acl: real
// zorv-access: real
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "access.h"
#include "avl-pellan.h"
#include "childproc.h"
#include "connector.h"
#include "connectorserve.h"
#include "credits.h"
#include "db.h"
#include "dynconf3.h"
#include "hmac-md5.h"
#include "io.h"
#include "ipaccess.h"
#include "list.h"
#include "ll.h"
#include "logcapture.h"
#include "log.h"
#include "memory.h"
#include "neighbours.h"
#include "periodiclog.h"
#include "readbatch.h"
#include "qap.h"
#include "queue.h"
#include "sqltest.h"
#include "ssl.h"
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
    ~Connector() { forget(&cc); }
    Connector(const Connector &) = delete;
    Connector &operator=(const Connector &) = delete;
    void client(const char *ip) { client(&cc, ip); }
    static void client(connectorchild_t *x, const char *ip)
    {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &sin.sin_addr);
        ipaddr_set(&x->remoteaddr, (const sockaddr *)&sin, sizeof sin);
        zorv_free(x->remoteip);
        x->remoteip = xstrdup(ip);
    }
    // ends the instance's login and frees what the instance owns
    static void forget(connectorchild_t *x)
    {
        connector_logout(x);
        zorv_free(x->remoteip);
        x->remoteip = nullptr;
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
        zorvtest::release_connectors();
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
// ---- logging in ------------------------------------------------------------------------

// A further instance of a connector, logged out when it goes.
struct Client {
    connectorchild_t cc{};
    Client(connector_t *c, const char *ip)
    {
        cc.connector = c;
        Connector::client(&cc, ip);
    }
    ~Client() { Connector::forget(&cc); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
};

// The password of the login tables, with the characters a printer might
// treat specially; its MD5 digest and a SHA-512 crypt text of it (made
// with `openssl passwd -6`).
const std::string kPassword = "p/@:%w0rd";
const std::string kMd5 = "cdbcbb2f0f1ce08df30a6920320a58fd";
const std::string kCrypt = "$6$Zr4nd0mS$QkbJiYlbYkG2O3YgZMfuCPVCXRWgjTh4MqCcs6PZJHIVw4pkP7HUJu4Yr0lA/"
                           "M2t4Mm6S6sfYXbXfysKOcBIw/";

// No trace of a secret in the lines.
void expect_no_secret(const std::string &log)
{
    for (const std::string &secret : {kPassword, std::string("w0rd"), kMd5, kCrypt,
                                       std::string("QkbJiYlbYkG2O3")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    std::string upper = kMd5;
    for (char &ch : upper)
        ch = (char)toupper((unsigned char)ch);
    EXPECT_EQ(log.find(upper), std::string::npos) << log;
}

// The CRAM-MD5 answer to a challenge under a secret: 32 lower-case hex digits.
std::string cram_digest(const std::string &challenge, const std::string &secret)
{
    unsigned char mac[16];
    hmac_md5(challenge.data(), (int)challenge.size(), secret.data(), (int)secret.size(), mac);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    return hex;
}

class LoginTest : public UsersFileTest {
protected:
    void SetUp() override
    {
        UsersFileTest::SetUp();
        periodic_init();
    }
    void TearDown() override
    {
        periodic_clear();
        UsersFileTest::TearDown();
    }
    int sessions(const char *name)
    {
        accessuser_t *au = in_->current(name);
        return au ? au->sessions : -1;
    }
};

TEST_F(LoginTest, FileAccountsCheckNameAndPassword)
{
    ASSERT_EQ(load("plain " + kPassword + " ADMIN\nmd5 md5:" + kMd5 + "\nMD5UP MD5:" +
                   [] {
                       std::string u = kMd5;
                       for (char &ch : u)
                           ch = (char)toupper((unsigned char)ch);
                       return u;
                   }() +
                   "\ncrypt other CRYPT_PASSWORD=" + kCrypt +
                   "\nbadcrypt " + kPassword + " CRYPT_PASSWORD=nonsense\n"),
              0);
    struct Case {
        const char *user;
        std::string password;
        int code;
    } cases[] = {
        {"plain", kPassword, 0},
        {"plain", "p/@:%w0r", 3},      // a prefix
        {"plain", kPassword + "x", 3}, // longer
        {"PLAIN", kPassword, 3},       // names are exact
        {"md5", kPassword, 0},
        {"MD5UP", kPassword, 0}, // the stored digest in any case
        {"md5", kMd5, 3},        // the digest itself is no password
        {"crypt", kPassword, 0},
        {"crypt", "other", 3}, // the crypt text decides, not the password field
        {"crypt", kCrypt, 3},
        {"badcrypt", kPassword, 3}, // a crypt text that cannot match refuses
        {"nobody", kPassword, 3},
        {"plain", "", 10},
        {"", kPassword, 10},
    };
    capture_->begin();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        EXPECT_EQ(accessuser_login(&in_->cc, c.user, c.password.c_str()), c.code);
        if (c.code == 0) {
            ASSERT_NE(in_->cc.au, nullptr);
            EXPECT_EQ(in_->cc.au, in_->current(c.user));
            EXPECT_STREQ(in_->cc.username, c.user);
            EXPECT_EQ(in_->cc.au->sessions, 1);
            EXPECT_EQ(cc_getstate(&in_->cc), ZORVTHREADSTATE_BOUND);
        } else {
            // a new attempt ends the earlier login
            EXPECT_EQ(in_->cc.au, nullptr);
            EXPECT_EQ(in_->cc.username, nullptr);
        }
        for (const char *u : {"plain", "md5", "crypt"})
            EXPECT_EQ(sessions(u), c.code == 0 && strcmp(u, c.user) == 0 ? 1 : 0) << u;
    }
    // every wrong password counted on its account since its last accepted
    // login; an unknown name and an empty password count on nobody
    for (auto [user, failed] : {std::pair{"plain", 2}, std::pair{"md5", 1},
                                std::pair{"MD5UP", 0}, std::pair{"crypt", 2},
                                std::pair{"badcrypt", 1}})
        EXPECT_EQ(in_->current(user)->failedlogins, failed) << user;
    std::string log = capture_->end();
    expect_no_secret(log);
    EXPECT_NE(log.find("accessuser_login2: Invalid login/password on connector IN from IP "
                       "192.0.2.10 by username nobody"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("accessuser_login2: Access denied on connector IN from IP 192.0.2.10\n"),
              std::string::npos)
        << log;

    // the permission mask follows the bound account
    EXPECT_EQ(access_getpermission(&in_->cc), 0);
    ASSERT_EQ(accessuser_login(&in_->cc, "plain", kPassword.c_str()), 0);
    EXPECT_EQ(access_getpermission(&in_->cc), ACCESS_ROLE_ADMIN);
    EXPECT_EQ(access_getpermission(nullptr), 0);
}

TEST_F(LoginTest, SessionLimitCountsFailuresAndLocks)
{
    ASSERT_EQ(load("lim pw MAXSESSIONS=1\n"), 0);
    accessuser_t *au = in_->current("lim");
    ASSERT_NE(au, nullptr);
    ASSERT_EQ(accessuser_login(&in_->cc, "lim", "pw"), 0);
    Client other(in_->c, "192.0.2.11");
    capture_->begin();
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(accessuser_login(&other.cc, "lim", "pw"), 10);
        EXPECT_EQ(au->failedlogins, i);
        EXPECT_EQ(au->lockeduntil, 0);
    }
    // a wrong password is a failed login like the others: the fourth locks
    time_t before = xgetsecs2("test");
    EXPECT_EQ(accessuser_login(&other.cc, "lim", "bad"), 3);
    EXPECT_EQ(au->failedlogins, 4);
    EXPECT_GE(au->lockeduntil, before + 60);
    std::string log = capture_->end();
    EXPECT_NE(log.find("Already have 1 sessions for user lim"), std::string::npos) << log;
    EXPECT_NE(log.find("Third failed login for lim"), std::string::npos) << log;
    // locked: refused without counting, even with the session free, and
    // answered as a wrong password whatever the password
    Connector::forget(&in_->cc);
    Connector::client(&in_->cc, "192.0.2.10");
    EXPECT_EQ(au->sessions, 0);
    EXPECT_EQ(accessuser_login(&in_->cc, "lim", "pw"), 3);
    EXPECT_EQ(accessuser_login(&in_->cc, "lim", "bad"), 3);
    EXPECT_EQ(au->failedlogins, 4);
    EXPECT_EQ(au->sessions, 0);
    // once the lock has passed the next accepted login resets the count
    au->lockeduntil = before - 1;
    EXPECT_EQ(accessuser_login(&in_->cc, "lim", "pw"), 0);
    EXPECT_EQ(au->failedlogins, 0);
    EXPECT_EQ(au->sessions, 1);
}

// A peer guessing passwords: thirty wrong ones, then the right one. The
// fourth wrong one locks the account; while the lock lasts every answer,
// the right password's too, is the answer to an unknown name, so that
// neither a guess nor the account's existence shows; the lock's end lets
// the right password in again.
TEST_F(LoginTest, GuessedPasswordsLockTheAccount)
{
    ASSERT_EQ(load("victim pw\n"), 0);
    accessuser_t *au = in_->current("victim");
    ASSERT_NE(au, nullptr);
    Client guesser(in_->c, "192.0.2.66");
    for (int i = 0; i < 30; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(accessuser_login(&guesser.cc, "victim", ("guess" + std::to_string(i)).c_str()),
                  3);
        EXPECT_EQ(accessuser_login(&guesser.cc, "nobody", "guess"), 3);
    }
    EXPECT_EQ(au->failedlogins, 4); // nothing counted while locked
    EXPECT_EQ(accessuser_login(&guesser.cc, "victim", "pw"), 3);
    EXPECT_EQ(guesser.cc.au, nullptr);
    EXPECT_EQ(au->sessions, 0);
    au->lockeduntil = xgetsecs2("test") - 1;
    EXPECT_EQ(accessuser_login(&guesser.cc, "victim", "pw"), 0);
    EXPECT_EQ(au->failedlogins, 0);
}

// A client guessing CRAM-MD5 digests (RFC 2195; the right one is the RFC's
// own example): each wrong digest is a failed login as a wrong password
// is, and the fourth locks the account, after which the right digest and
// the right password are answered as guesses are. An account that keeps
// only an MD5 digest or a crypt text has no key for a digest: refused, and
// nothing counted. The connector's own secret, when given, keys the digest.
TEST_F(LoginTest, GuessedDigestsLockTheAccount)
{
    ASSERT_EQ(load("tim tanstaaftanstaaf\nmd5 md5:" + kMd5 + "\ncrypt " + kPassword +
                   " CRYPT_PASSWORD=" + kCrypt + "\ngw own-pw\n"),
              0);
    const std::string challenge = "<1896.697170952@postoffice.reston.mci.net>";
    const std::string right = "b913a602c7eda7a495b4e6e7334d3890";
    ASSERT_EQ(cram_digest(challenge, "tanstaaftanstaaf"), right);
    accessuser_t *tim = in_->current("tim");
    ASSERT_NE(tim, nullptr);
    Client guesser(in_->c, "192.0.2.66");
    auto cram = [&](const char *user, const std::string &digest, const char *secret = nullptr) {
        return accessuser_login_digest(&guesser.cc, user, challenge.c_str(), digest.c_str(),
                                       secret);
    };
    for (int i = 1; i <= 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cram("tim", cram_digest(challenge, "guess" + std::to_string(i))), 3);
        EXPECT_EQ(tim->failedlogins, std::min(i, 4)); // nothing counted while locked
    }
    EXPECT_EQ(cram("tim", right), 3);
    EXPECT_EQ(accessuser_login(&guesser.cc, "tim", "tanstaaftanstaaf"), 3);
    EXPECT_EQ(cram("tim", std::string(right).replace(0, 1, "B")), 3);
    EXPECT_EQ(guesser.cc.au, nullptr);
    EXPECT_EQ(tim->sessions, 0);
    tim->lockeduntil = xgetsecs2("test") - 1;
    EXPECT_EQ(cram("tim", right), 0);
    EXPECT_EQ(guesser.cc.au, tim);
    EXPECT_EQ(tim->failedlogins, 0);
    EXPECT_EQ(tim->sessions, 1);

    for (const char *user : {"md5", "crypt"}) {
        SCOPED_TRACE(user);
        for (const std::string &key : {kPassword, kMd5, kCrypt, std::string("")})
            EXPECT_EQ(cram(user, cram_digest(challenge, key)), 3);
        EXPECT_EQ(in_->current(user)->failedlogins, 0);
    }
    EXPECT_EQ(cram("gw", cram_digest(challenge, "own-pw"), "conn-secret"), 3);
    EXPECT_EQ(cram("gw", cram_digest(challenge, "conn-secret"), "conn-secret"), 0);
    EXPECT_EQ(guesser.cc.au, in_->current("gw"));
    EXPECT_EQ(cram("nobody", cram_digest(challenge, "x")), 3);
}

TEST_F(LoginTest, CertificateBoundAccountNeedsTls)
{
    ASSERT_EQ(load("certy pw CERT_FINGERPRINT=0123456789ABCDEF0123456789ABCDEF01234567\n"), 0);
    capture_->begin();
    // a plain TCP client cannot show the certificate
    EXPECT_EQ(accessuser_login(&in_->cc, "certy", "pw"), 10);
    std::string log = capture_->end();
    EXPECT_NE(log.find("Invalid SSL certificate for user `certy'"), std::string::npos) << log;
    EXPECT_EQ(log.find("0123456789ABCDEF"), std::string::npos) << log;
}

// A client certificate shown over TLS (openssl s_client -cert) opens the
// account bound to its fingerprint, and only that one.
TEST_F(LoginTest, CertificateOverTlsOpensItsAccount)
{
    zorvtest::TempDir certs;
    const char *script = R"(set -e
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' > cli.ext
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.pem -days 2 -subj "/CN=Zorv Login CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
for who in server client; do
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout $who.key -out $who.csr -subj "/CN=$who"
  ext=""
  [ $who = client ] && ext="-extfile cli.ext"
  openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out $who.crt -days 2 $ext
  cat $who.crt $who.key > $who.pem
done
openssl x509 -in client.crt -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' > client.fp
echo generated
)";
    ASSERT_TRUE(zorvtest::write_file(certs.file("gen.sh"), script));
    int status = -1;
    std::string out = zorvtest::run_command("cd '" + certs.path() + "' && sh gen.sh 2>gen.err",
                                            &status);
    ASSERT_EQ(status, 0) << zorvtest::read_file(certs.file("gen.err"));
    std::string fp = zorvtest::read_file(certs.file("client.fp"));
    while (!fp.empty() && fp.back() == '\n')
        fp.pop_back();
    ASSERT_EQ(fp.size(), 40u);
    ASSERT_EQ(load("certy pw CERT_FINGERPRINT=" + fp +
                   "\nother pw CERT_FINGERPRINT=0000000000000000000000000000000000000000\n"),
              0);

    sslinfo_t *info = ssl_init(certs.file("server.pem").c_str(), nullptr,
                               certs.file("ca.pem").c_str(), 0);
    ASSERT_NE(info, nullptr);
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, (sockaddr *)&a, len), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(getsockname(lfd, (sockaddr *)&a, &len), 0);
    zorvtest::ChildProcess peer;
    ASSERT_TRUE(peer.start({"openssl", "s_client", "-connect",
                            "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "-ign_eof",
                            "-cert", certs.file("client.pem"), "-key", certs.file("client.pem")},
                           certs.file("s_client.log")));
    pollfd p = {lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    int fd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    in_->cc.FD = fd_create();
    fd_fb_create(in_->cc.FD, fd);
    ASSERT_EQ(fd_ssl_new(in_->cc.FD, info, 0, nullptr, nullptr, nullptr, nullptr), 1);

    capture_->begin();
    EXPECT_EQ(accessuser_login(&in_->cc, "other", "pw"), 10);
    EXPECT_EQ(accessuser_login(&in_->cc, "certy", "pw"), 0);
    std::string log = capture_->end();
    EXPECT_EQ(log.find(fp), std::string::npos) << log;

    Connector::forget(&in_->cc);
    Connector::client(&in_->cc, "192.0.2.10");
    fd_abort(in_->cc.FD);
    BUFF *fb = fd_fb_get_for_close(in_->cc.FD);
    fd_fb_release(in_->cc.FD, fb);
    fd_fb_release(in_->cc.FD, fb);
    fd_free(in_->cc.FD);
    in_->cc.FD = nullptr;
    close(lfd);
    peer.stop();
    sslinfo_free(info);
}

TEST_F(LoginTest, ReplacedAccountsTakeNoNewLogins)
{
    ASSERT_EQ(load("alice old\n"), 0);
    ASSERT_EQ(accessuser_login(&in_->cc, "alice", "old"), 0);
    accessuser_t *before = in_->cc.au;
    // a refresh changes the password while the old account still has its session
    ASSERT_EQ(load("alice new\n"), 0);
    EXPECT_EQ(in_->dead("alice"), 1);
    Client other(in_->c, "192.0.2.11");
    EXPECT_EQ(accessuser_login(&other.cc, "alice", "old"), 3);
    EXPECT_EQ(before->sessions, 1);
    EXPECT_EQ(accessuser_login(&other.cc, "alice", "new"), 0);
    EXPECT_EQ(other.cc.au, in_->current("alice"));
    Connector::forget(&in_->cc); // the old account's last session frees it
    EXPECT_EQ(in_->dead("alice"), 0);
}

TEST_F(LoginTest, LoginsOnManyThreadsCountExactly)
{
    ASSERT_EQ(load("many pw MAXSESSIONS=5\n"), 0);
    accessuser_t *au = in_->current("many");
    ASSERT_NE(au, nullptr);
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kThreads; i++)
        clients.push_back(std::make_unique<Client>(in_->c, "192.0.2.20"));
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            if (accessuser_login(&clients[i]->cc, "many", "pw") == 0)
                accepted++;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(accepted.load(), 5);
    EXPECT_EQ(au->sessions, 5);
    EXPECT_EQ(au->failedlogins, 3);
    clients.clear();
    EXPECT_EQ(au->sessions, 0);
}

TEST_F(LoginTest, AutomaticLoginByAddressAndPort)
{
    ASSERT_EQ(load("exact pw AUTHIP=10.0.0.5:40123\nhost pw AUTHIP=10.0.0.5\n"
                   "one pw MAXSESSIONS=1 AUTHIP=10.0.0.6\n"),
              0);
    struct Case {
        const char *ip;
        int port;
        const char *user; // NULL: not logged in
    } cases[] = {
        {"10.0.0.5", 40123, "exact"},
        {"10.0.0.5", 40124, "host"},
        {"10.0.0.7", 40123, nullptr},
        {"10.0.0.6", 1, "one"},
        {"10.0.0.6", 2, nullptr}, // at its session limit
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
        clients.push_back(std::make_unique<Client>(in_->c, c.ip));
        connectorchild_t *cc = &clients.back()->cc;
        access_autologin(cc, c.port);
        if (!c.user) {
            EXPECT_EQ(cc->au, nullptr);
            continue;
        }
        ASSERT_NE(cc->au, nullptr);
        EXPECT_EQ(cc->au, in_->current(c.user));
        EXPECT_STREQ(cc->username, c.user);
        EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_BOUND);
    }
    EXPECT_EQ(in_->current("one")->sessions, 1);
    clients.clear();
    EXPECT_EQ(in_->current("one")->sessions, 0);
    EXPECT_EQ(in_->current("exact")->sessions, 0);
}

TEST_F(LoginTest, ValidSourcesReplaceOtherSources)
{
    ASSERT_EQ(load("f pw VALID_SOURCES=123|456\ng pw\n"), 0);
    struct Case {
        const char *user, *source, *result;
    } cases[] = {
        {"f", "456", "456"}, {"f", "123", "123"}, {"f", "789", "123"},
        {"f", "4567", "123"}, {"g", "789", "789"}, // an empty list allows all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.source);
        vbuf_t *v = vbuf_createbuf(c.source);
        au_validate_source(in_->current(c.user), v);
        EXPECT_STREQ(vbuf_tostring(v), c.result);
        au_validate_source(nullptr, v);
        EXPECT_STREQ(vbuf_tostring(v), c.result);
        vbuf_destroy(v);
    }
}

TEST_F(LoginTest, WithoutHolderOnlyAnonymousPasses)
{
    in_->no_accounts();
    EXPECT_EQ(accessuser_login(&in_->cc, "", "x"), 0);
    EXPECT_EQ(in_->cc.au, nullptr);
    EXPECT_EQ(accessuser_login(&in_->cc, "someone", "x"), 10);
}

const char *const user_columns =
    "userid INT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64), password VARCHAR(64), "
    "md5password VARCHAR(64), usergroup VARCHAR(16), creditssend VARCHAR(32), "
    "creditssenddec INT, charge_balance DECIMAL(12,2), charges VARCHAR(64), routing "
    "VARCHAR(64), clientconfig VARCHAR(64), mode VARCHAR(8), cert_fingerprint VARCHAR(64), "
    "min_vp INT, max_vp INT, dlr_delay VARCHAR(16), satpoolcreate VARCHAR(32), route "
    "VARCHAR(32), routedlr VARCHAR(32), routesat VARCHAR(32), forcesourceaddr VARCHAR(32), "
    "throughput INT, maxsessions INT, idletimeout INT, lockeduntil DATETIME, failedlogins INT, "
    "lastlogin DATETIME, lastfailedlogin DATETIME, lastipstr VARCHAR(64), allowpostpaid INT "
    "DEFAULT 0, charge_balance_postpaid_limit DECIMAL(12,2)";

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
            zorvtest::release_connectors();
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

class UserTableLoginTest : public UserTableTest {
protected:
    void SetUp() override
    {
        UserTableTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        periodic_init();
        tables(46);
        std::string md5up = kMd5;
        for (char &ch : md5up)
            ch = (char)toupper((unsigned char)ch);
        exec("INSERT INTO zorvuser (userid, username, password, md5password, crypt_password, "
             "usergroup, creditssend, maxsessions, expires_at, cert_fingerprint) VALUES "
             "(1, 'plain', '" + kPassword + "', NULL, NULL, 'user', '5', NULL, NULL, NULL),"
             "(2, 'md5', NULL, '" + md5up + "', NULL, 'user', '5', NULL, NULL, NULL),"
             "(3, 'crypt', 'other', NULL, '" + kCrypt + "', 'user', '5', NULL, NULL, NULL),"
             "(4, 'malformed', '" + kPassword + "', NULL, 'abc$def$', 'user', '5', NULL, NULL, NULL),"
             "(5, 'int', '" + kPassword + "', NULL, NULL, 'INTERNAL', '5', NULL, NULL, NULL),"
             "(6, 'adm', '" + kPassword + "', NULL, NULL, 'admin', '5', NULL, NULL, NULL),"
             "(7, 'target', 'unknowable', NULL, NULL, 'user', '5', NULL, NULL, NULL),"
             "(8, 'old', '" + kPassword + "', NULL, NULL, 'user', '5', NULL, NOW() - INTERVAL 1 DAY, NULL),"
             "(9, 'poor', '" + kPassword + "', NULL, NULL, 'user', '0', NULL, NULL, NULL),"
             "(10, 'lim', '" + kPassword + "', NULL, NULL, 'user', '5', 1, NULL, NULL),"
             "(11, 'certy', '" + kPassword + "', NULL, NULL, 'user', '5', NULL, NULL, 'AB12'),"
             "(12, 'blank', '" + kPassword + "', NULL, '', 'user', '5', NULL, NULL, NULL)");
        exec("INSERT INTO zorvuseraccess (userid, ipaddress, ipwidth, ipstr, connector) "
             "SELECT userid, NULL, 0, '0.0.0.0', '*' FROM zorvuser");
        in_ = std::make_unique<Connector>("IN");
        in_->use_db("main");
    }
    void TearDown() override
    {
        if (in_) {
            in_.reset();
            periodic_clear();
        }
        UserTableTest::TearDown();
    }
    std::string value(const std::string &sql)
    {
        auto rows = db_->query(sql);
        return rows.empty() || !rows[0][0] ? "NULL" : *rows[0][0];
    }
    // SELECTs the server has run: the difference across checks is their
    // readings of the row (nothing else selects meanwhile)
    long selects()
    {
        auto rows = db_->query("SHOW GLOBAL STATUS LIKE 'Com_select'");
        return rows.empty() || !rows[0][1] ? -1 : atol(rows[0][1]->c_str());
    }
    std::unique_ptr<Connector> in_;
};

TEST_F(UserTableLoginTest, PasswordFormsImpersonationAndRecords)
{
    struct Case {
        const char *user;
        std::string password;
        const char *impersonated;
        int code;
        const char *bound; // the account the instance is bound to
    } cases[] = {
        {"plain", kPassword, nullptr, 0, "plain"},
        {"plain", "wrong", nullptr, 10, nullptr}, // 10 on a database connector
        {"md5", kPassword, nullptr, 0, "md5"},
        {"crypt", kPassword, nullptr, 0, "crypt"},
        {"crypt", "other", nullptr, 10, nullptr},
        {"malformed", kPassword, nullptr, 10, nullptr}, // the password column is not tried
        {"blank", kPassword, nullptr, 0, "blank"},      // an empty crypt column is no crypt text
        {"int", kPassword, "target", 0, "target"},
        {"adm", kPassword, "target", 0, "adm"}, // ADMIN may not impersonate
        {"old", kPassword, nullptr, 10, nullptr},
        {"nobody", kPassword, nullptr, 10, nullptr},
        {"certy", kPassword, nullptr, 10, nullptr}, // plain TCP
        {"plain", kPassword, nullptr, 0, "plain"}, // again, after the others
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        EXPECT_EQ(accessuser_login2(&in_->cc, c.user, c.password.c_str(), c.impersonated, 0,
                                    nullptr),
                  c.code);
        if (!c.bound) {
            EXPECT_EQ(in_->cc.au, nullptr);
            continue;
        }
        ASSERT_NE(in_->cc.au, nullptr);
        EXPECT_STREQ(in_->cc.au->user, c.bound);
        EXPECT_STREQ(in_->cc.username, c.bound);
        EXPECT_EQ(in_->current(c.bound), in_->cc.au); // held while the session lasts
        EXPECT_EQ(in_->cc.au->sessions, 1);
        EXPECT_EQ(in_->cc.au->flags & ACCESSUSER_FLAG_TEMPORARY, ACCESSUSER_FLAG_TEMPORARY);
    }
    // the last login's session only; the temporary accounts of the others are gone
    EXPECT_EQ(in_->current("md5"), nullptr);
    EXPECT_EQ(in_->current("target"), nullptr);
    EXPECT_EQ(value("SELECT lastipstr FROM zorvuser WHERE userid=1"), "192.0.2.10");
    EXPECT_EQ(value("SELECT lastlogin IS NOT NULL FROM zorvuser WHERE userid=1"), "1");
    EXPECT_EQ(value("SELECT lastfailedlogin IS NOT NULL FROM zorvuser WHERE userid=11"), "1");
    EXPECT_EQ(value("SELECT failedlogins FROM zorvuser WHERE userid=11"), "1");
    EXPECT_EQ(value("SELECT lastlogin FROM zorvuser WHERE userid=7"), "NULL");
    expect_no_secret(all_logs());
}

// On the user database a wrong password counts on the account's row like
// any refused login (the answer stays 10, as for an unknown name); the
// fourth locks the row, and the right password is refused while the lock
// lasts, with nothing more counted.
TEST_F(UserTableLoginTest, GuessedPasswordsLockTheRow)
{
    const std::string failed = "SELECT failedlogins FROM zorvuser WHERE userid=1";
    for (int i = 1; i <= 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(accessuser_login(&in_->cc, "plain", "guess"), 10);
        EXPECT_EQ(accessuser_login(&in_->cc, "nobody", "guess"), 10);
        EXPECT_EQ(value(failed), std::to_string(i));
    }
    EXPECT_EQ(value("SELECT lockeduntil IS NOT NULL FROM zorvuser WHERE userid=1"), "1");
    EXPECT_EQ(value("SELECT lastfailedlogin IS NOT NULL FROM zorvuser WHERE userid=1"), "1");
    EXPECT_EQ(accessuser_login(&in_->cc, "plain", kPassword.c_str()), 10);
    EXPECT_EQ(in_->cc.au, nullptr);
    EXPECT_EQ(accessuser_login(&in_->cc, "plain", "guess"), 10);
    EXPECT_EQ(value(failed), "4");
    // the lock over, the right password logs in and the count starts again
    exec("UPDATE zorvuser SET lockeduntil=NOW() - INTERVAL 1 MINUTE WHERE userid=1");
    EXPECT_EQ(accessuser_login(&in_->cc, "plain", kPassword.c_str()), 0);
    EXPECT_EQ(value(failed), "0");
    expect_no_secret(all_logs());
}

// CRAM-MD5 digests on the user database count on the account's row as
// wrong passwords do: the fourth wrong one locks the row, so that another
// connector of the same database refuses the right password while the lock
// lasts, and the right digest is refused too. A row with an MD5 digest or a
// crypt text takes no digest and counts nothing.
TEST_F(UserTableLoginTest, GuessedDigestsLockTheRow)
{
    const std::string challenge = "<77.1@gw.test>";
    auto cram = [&](connectorchild_t *cc, const char *user, const std::string &key) {
        return accessuser_login_digest(cc, user, challenge.c_str(),
                                       cram_digest(challenge, key).c_str(), nullptr);
    };
    const std::string failed = "SELECT failedlogins FROM zorvuser WHERE userid=";
    for (int i = 1; i <= 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cram(&in_->cc, "plain", "guess"), 10);
        EXPECT_EQ(value(failed + "1"), std::to_string(i));
    }
    Connector other("OTHER");
    other.use_db("main");
    EXPECT_EQ(accessuser_login(&other.cc, "plain", kPassword.c_str()), 10);
    EXPECT_EQ(cram(&in_->cc, "plain", kPassword), 10);
    EXPECT_EQ(in_->cc.au, nullptr);
    EXPECT_EQ(value(failed + "1"), "4");
    exec("UPDATE zorvuser SET lockeduntil=NOW() - INTERVAL 1 MINUTE WHERE userid=1");
    EXPECT_EQ(cram(&in_->cc, "plain", kPassword), 0);
    ASSERT_NE(in_->cc.au, nullptr);
    EXPECT_STREQ(in_->cc.au->user, "plain");
    EXPECT_EQ(value(failed + "1"), "0");
    for (const char *user : {"md5", "crypt"}) {
        SCOPED_TRACE(user);
        for (const std::string &key : {kPassword, kMd5, kCrypt, std::string("other")})
            EXPECT_EQ(cram(&other.cc, user, key), 10);
    }
    EXPECT_EQ(value(failed + "2"), "NULL");
    EXPECT_EQ(value(failed + "3"), "NULL");
    expect_no_secret(all_logs());
}

TEST_F(UserTableLoginTest, HeldAccountsCountSessionsAndCredits)
{
    // a second login of a held account is validated again, with the row re-read
    ASSERT_EQ(accessuser_login(&in_->cc, "lim", kPassword.c_str()), 0);
    accessuser_t *au = in_->cc.au;
    Client other(in_->c, "192.0.2.11");
    EXPECT_EQ(accessuser_login(&other.cc, "lim", kPassword.c_str()), 10);
    EXPECT_EQ(au->sessions, 1);
    EXPECT_EQ(value("SELECT failedlogins FROM zorvuser WHERE userid=10"), "1");
    // a credit check re-reads the row: the new limit applies to the next login
    exec("UPDATE zorvuser SET maxsessions=2 WHERE userid=10");
    EXPECT_EQ(access_checkcredit_for_pdus(&in_->cc, 1, nullptr), 0);
    EXPECT_EQ(au->maxsessions, 2);
    EXPECT_EQ(accessuser_login(&other.cc, "lim", kPassword.c_str()), 0);
    EXPECT_EQ(other.cc.au, au);
    EXPECT_EQ(au->sessions, 2);
    EXPECT_EQ(value("SELECT failedlogins FROM zorvuser WHERE userid=10"), "0");
    // so does the login of a held account: a lock set in the table refuses it
    exec("UPDATE zorvuser SET maxsessions=3, lockeduntil=NOW() + INTERVAL 1 HOUR WHERE "
         "userid=10");
    {
        Client third(in_->c, "192.0.2.12");
        EXPECT_EQ(accessuser_login(&third.cc, "lim", kPassword.c_str()), 10);
        EXPECT_EQ(au->sessions, 2);
    }

    // a credit refusal leaves the session count as it was
    ASSERT_EQ(accessuser_login(&in_->cc, "poor", kPassword.c_str()), 0);
    accessuser_t *poor = in_->cc.au;
    EXPECT_EQ(accessuser_login2(&other.cc, "poor", kPassword.c_str(), nullptr, 0, "creditssend"),
              16);
    EXPECT_EQ(other.cc.au, nullptr);
    EXPECT_EQ(poor->sessions, 1);
    EXPECT_EQ(in_->current("lim"), nullptr); // both its sessions ended
    // only credit columns reach the statement
    EXPECT_EQ(accessuser_login2(&other.cc, "plain", kPassword.c_str(), nullptr, 0,
                                "password) or (1"),
              10);
    EXPECT_EQ(accessuser_login2(&other.cc, "plain", kPassword.c_str(), nullptr, 0, "creditssend"),
              0);
    EXPECT_EQ(accessuser_login2(&other.cc, "poor", kPassword.c_str(), nullptr, 0, nullptr), 0);
    EXPECT_EQ(poor->sessions, 2);
    EXPECT_EQ(access_checkcredit_for_pdus(&other.cc, 1, nullptr), 16);
    EXPECT_FALSE(lines_with("Invalid credits on connector IN").empty());
}

// A reading of the account's row held before its statement: the wait hook
// of the checking thread (run just before the statement) says so and waits
// until it is let go.
struct HeldReading {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, go = false;
} held_reading;

void hold_reading()
{
    std::unique_lock<std::mutex> g(held_reading.m);
    held_reading.held = true;
    held_reading.cv.notify_all();
    held_reading.cv.wait(g, [] { return held_reading.go; });
}

// A check that met the held reading has come to its wait (or, wrongly, to
// a statement of its own): its thread's wait hook runs before either.
struct Arrived {
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false;
} second_check;

void note_arrival()
{
    std::lock_guard<std::mutex> g(second_check.m);
    second_check.arrived = true;
    second_check.cv.notify_all();
}

TEST_F(UserTableLoginTest, CachedReadsAndTheFloodLock)
{
    ASSERT_EQ(accessuser_login(&in_->cc, "plain", kPassword.c_str()), 0);
    // another session of the account: its checks run on a thread of their own
    Client other(in_->c, "192.0.2.11");
    ASSERT_EQ(accessuser_login(&other.cc, "plain", kPassword.c_str()), 0);
    ASSERT_EQ(other.cc.au, in_->cc.au);
    // prepaid: 5 credits for 5 parts, not for 6
    EXPECT_EQ(access_checkcredit_for_pdus(&in_->cc, 5, nullptr), 0);
    EXPECT_EQ(access_checkcredit_for_pdus(&in_->cc, 6, nullptr), 16);
    // Checks in one second. With CACHE_USER_READS the row is read at most
    // once a second for a credit column and part count: a want of credit
    // refuses unread every later check of its column with at least as many
    // parts, and a pass lets through unread those with at most as many (a
    // spent balance let the rest of its second through, and behind a
    // refusal of a large message every smaller one or one of another
    // column passed unread, second after second); the others read. A check
    // of the column and part count of a reading under way waits for it and
    // takes its verdict, whatever an earlier second's reading found (it
    // passed unread, and a spent balance went through every second); a
    // reading that failed is no verdict, and the next check reads.
    enum Meet { kAfter, kWhileReading, kAfterFailure };
    struct Case {
        const char *what;
        bool cached;
        const char *earlier; // the balance at a check of an earlier second; nullptr: none
        const char *first, *second; // the balance at the first check, at the others
        Meet meet;
        int first_code, second_code;
        int reads; // readings of the row by the checks of the second, the first included
        int first_parts = 1, second_parts = 1;
        const char *first_column = nullptr, *second_column = nullptr; // an HTTP request's
        int then = 1;           // checks after the first
        bool alternate = false; // every other one is of the first's column
    } cases[] = {
        {"every check reads", false, nullptr, "5", "0", kAfter, 0, 16, 2},
        {"a pass holds for the second", true, nullptr, "5", "0", kAfter, 0, 0, 1},
        {"every check reads a top-up", false, nullptr, "0", "5", kAfter, 16, 0, 2},
        {"a refusal holds for the second", true, nullptr, "0", "5", kAfter, 16, 16, 1},
        {"refused before a top-up, then a slow reading", true, "0", "5", "5", kWhileReading, 0,
         0, 1},
        {"a slow reading that refuses", true, "5", "0", "0", kWhileReading, 16, 16, 1},
        {"a failed reading", true, nullptr, "5", "5", kAfterFailure, 10, 0, 2},
        {"a failed reading, spent", true, nullptr, "0", "0", kAfterFailure, 10, 16, 2},
        {"a failed reading, every check reads", false, nullptr, "5", "5", kAfterFailure, 10, 0,
         2},
        {"every check reads, 6 parts then 1", false, nullptr, "5", "5", kAfter, 16, 0, 2, 6, 1},
        {"a refusal of 6 parts does not hold for 1: it reads", true, nullptr, "5", "5", kAfter,
         16, 0, 2, 6, 1},
        {"a refusal of 6 parts holds for 7", true, nullptr, "5", "9", kAfter, 16, 16, 1, 6, 7},
        {"spent: a refusal of 6 parts, then 1-part checks read once and are refused", true,
         nullptr, "0", "0", kAfter, 16, 16, 2, 6, 1, nullptr, nullptr, 100},
        {"3 left: a refusal of 6 parts, then 1-part checks read once and pass", true, nullptr,
         "3", "3", kAfter, 16, 0, 2, 6, 1, nullptr, nullptr, 100},
        {"a refusal of the account's condition does not hold for a column: it reads", true,
         nullptr, "0", "0", kAfter, 16, 16, 2, 1, 1, nullptr, "creditssend"},
        {"a column's refusal holds for its column", true, nullptr, "0", "5", kAfter, 16, 16, 1,
         1, 1, "creditssend", "creditssend"},
        {"spent: two columns alternating read once each", true, nullptr, "0", "0", kAfter, 16,
         16, 2, 1, 1, "creditssend", "creditssenddec", 99, true},
    };
    // in both credit columns the cases check
    auto balance = [&](const char *credits) {
        exec(std::string("UPDATE zorvuser SET creditssend='") + credits +
             "', creditssenddec=" + credits + " WHERE userid=1");
    };
    int offset = 0; // the program clock's, moved on for a later second
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        in_->c->flags3 = c.cached ? CONN_F3_CACHE_USER_READS : 0;
        int first = -1;
        std::vector<int> answers; // of the checks after the first
        long readings = -1;       // of the row by the checks of the second
        for (int tries = 0; tries < 10; tries++) {
            in_->cc.au->credit_check_at = 0;
            if (c.earlier) {
                balance(c.earlier);
                access_checkcredit_for_pdus(&in_->cc, 1, nullptr);
                set_time_offset(offset += 10);
            }
            balance(c.first);
            if (c.meet == kAfterFailure)
                exec("RENAME TABLE zorvuser TO zorvuser_away");
            answers.clear();
            long selects_before = selects();
            time_t t0 = xgetsecs2("test");
            if (c.meet == kWhileReading) {
                held_reading.held = held_reading.go = false;
                second_check.arrived = false;
                std::thread t([&] {
                    thread_set_wait_hook(hold_reading);
                    first = access_checkcredit_for_pdus(&other.cc, c.first_parts,
                                                        c.first_column);
                    thread_set_wait_hook(nullptr);
                });
                {
                    std::unique_lock<std::mutex> g(held_reading.m);
                    EXPECT_TRUE(held_reading.cv.wait_for(g, std::chrono::seconds(30),
                                                         [] { return held_reading.held; }));
                }
                // the first's reading has not begun its statement
                balance(c.second);
                int second = -1;
                std::thread t2([&] {
                    thread_set_wait_hook(note_arrival);
                    second = access_checkcredit_for_pdus(&in_->cc, c.second_parts,
                                                         c.second_column);
                    thread_set_wait_hook(nullptr);
                });
                bool arrived;
                {
                    std::unique_lock<std::mutex> g(second_check.m);
                    arrived = second_check.cv.wait_for(g, std::chrono::seconds(30),
                                                       [] { return second_check.arrived; });
                }
                EXPECT_TRUE(arrived) << "the second check neither waited nor read";
                {
                    std::lock_guard<std::mutex> g(held_reading.m);
                    held_reading.go = true;
                }
                held_reading.cv.notify_all();
                t.join();
                t2.join();
                answers.push_back(second);
                if (!arrived)
                    break;
            } else {
                first = access_checkcredit_for_pdus(&in_->cc, c.first_parts, c.first_column);
                if (c.meet == kAfterFailure)
                    exec("RENAME TABLE zorvuser_away TO zorvuser");
                balance(c.second);
                for (int i = 0; i < c.then; i++) {
                    bool theirs = c.alternate && i % 2 == 1;
                    answers.push_back(access_checkcredit_for_pdus(
                        &in_->cc, c.second_parts, theirs ? c.first_column : c.second_column));
                }
            }
            readings = selects() - selects_before;
            if (xgetsecs2("test") == t0)
                break; // all in one second
        }
        EXPECT_EQ(first, c.first_code);
        EXPECT_EQ(answers.size(), (size_t)c.then);
        EXPECT_EQ(std::count(answers.begin(), answers.end(), c.second_code), c.then)
            << "checks after the first answered otherwise than " << c.second_code;
        EXPECT_EQ(readings, c.reads);
    }
    set_time_offset(0);
    in_->c->flags3 = 0;
    balance("5");
    access_lock_user(&in_->cc, 30);
    EXPECT_EQ(value("SELECT lockeduntil > NOW() + INTERVAL 20 SECOND FROM zorvuser WHERE "
                    "userid=1"),
              "1");
    EXPECT_EQ(access_checkcredit_for_pdus(&in_->cc, 1, nullptr), 10);
    EXPECT_NE(cc_getflags(&in_->cc) & 0x10, 0);
}

// Many sessions of a spent account checking at once, with CACHE_USER_READS:
// the checks that meet the second's reading of their column and part count
// wait for it and take its verdict (they passed unread, so that a spent
// balance went through every second, without end). The reading is held
// 50 ms by the checking threads' wait hook, which runs just before the
// statement (and before a wait for another's reading). A reading that
// brings no answer refuses its waiters, and the next check reads; sessions
// that log in for each check and out after it, as HTTP requests do, meet
// the reading alike.
TEST_F(UserTableLoginTest, ChecksMeetingAReadingWaitForIt)
{
    constexpr int kThreads = 8;
    in_->c->flags3 = CONN_F3_CACHE_USER_READS;
    struct Case {
        const char *what;
        bool fail;     // the reading brings no answer (the table is away)
        bool sessions; // each thread logs in before its check and out after it
        int rounds;
        int code;      // of every check
    } cases[] = {
        {"spent: every check refused, one reading", false, false, 1, 16},
        {"a failed reading refuses its waiters", true, false, 1, 10},
        {"sessions logged in for a check each, three rounds", false, true, 3, 16},
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kThreads; i++)
        clients.push_back(std::make_unique<Client>(in_->c, "192.0.2.20"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < c.rounds; round++) {
            std::vector<int> codes;
            long readings = -1;
            for (int tries = 0; tries < 10; tries++) {
                if (!c.sessions) {
                    for (auto &client : clients)
                        ASSERT_EQ(accessuser_login(&client->cc, "poor", kPassword.c_str()), 0);
                }
                if (c.fail)
                    exec("RENAME TABLE zorvuser TO zorvuser_away");
                std::mutex m;
                std::condition_variable cv;
                bool go = false;
                int logged_in = 0; // one after the other, so that they share the account
                codes.assign(kThreads, -1);
                std::vector<std::thread> threads;
                for (int i = 0; i < kThreads; i++)
                    threads.emplace_back([&, i] {
                        connectorchild_t *cc = &clients[i]->cc;
                        std::unique_lock<std::mutex> g(m);
                        if (c.sessions) {
                            cv.wait(g, [&] { return logged_in == i; });
                            EXPECT_EQ(accessuser_login2(cc, "poor", kPassword.c_str(), nullptr, 8,
                                                        nullptr),
                                      0);
                            logged_in++;
                            cv.notify_all();
                        }
                        cv.wait(g, [&] { return go; });
                        g.unlock();
                        thread_set_wait_hook(
                            [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
                        codes[i] = access_checkcredit_for_pdus(cc, 1, nullptr);
                        thread_set_wait_hook(nullptr);
                        if (c.sessions)
                            connector_logout(cc);
                    });
                if (c.sessions) {
                    std::unique_lock<std::mutex> g(m);
                    cv.wait(g, [&] { return logged_in == kThreads; });
                }
                // at a second's start, so that every check is of one second
                time_t then = xgetsecs2("test");
                while (xgetsecs2("test") == then)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                long before = selects();
                time_t t0 = xgetsecs2("test");
                {
                    std::lock_guard<std::mutex> g(m);
                    go = true;
                }
                cv.notify_all();
                for (std::thread &t : threads)
                    t.join();
                bool one_second = xgetsecs2("test") == t0;
                readings = selects() - before;
                if (c.fail) {
                    exec("RENAME TABLE zorvuser_away TO zorvuser");
                    // no verdict was kept: the next check of the second reads
                    long next = selects();
                    EXPECT_EQ(access_checkcredit_for_pdus(&clients[0]->cc, 1, nullptr), 16);
                    if (xgetsecs2("test") == t0) {
                        EXPECT_EQ(selects() - next, 1) << "the check after a failed reading";
                    }
                }
                if (!c.sessions)
                    for (auto &client : clients)
                        connector_logout(&client->cc);
                if (one_second)
                    break;
            }
            EXPECT_EQ(std::count(codes.begin(), codes.end(), c.code), kThreads)
                << "round " << round << ": checks answered otherwise than " << c.code;
            if (!c.fail) {
                EXPECT_EQ(readings, 1) << "readings of the row";
            }
        }
    }
    in_->c->flags3 = 0;
}

TEST_F(UserTableLoginTest, ChargesOnReceiptAndAfterSending)
{
    qap_init_options();
    credits_set_default_charge("1");
    ASSERT_EQ(accessuser_login(&in_->cc, "plain", kPassword.c_str()), 0);
    access_charge(&in_->cc); // one credit up front, written at once
    EXPECT_EQ(value("SELECT creditssend FROM zorvuser WHERE userid=1"), "4");
    struct Case {
        const char *what;
        int msgtype; // 0: none
        const char *charge;
        int pdus;
        const char *creditssend;
    } cases[] = {
        {"three parts at 1: two more", 0, nullptr, 3, "2"},
        {"a report is not charged", QAP_MSGTYPE_DLR, nullptr, 3, "2"},
        {"two parts at 1.5: two more", QAP_MSGTYPE_NORMAL, "1.5", 2, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_USERNAME, "plain");
        qe_option_add(qe, QAP_OPTION_CONNECTOR, "IN");
        qe_option_addint(qe, QAP_OPTION_PDUSEQMAX, c.pdus);
        if (c.msgtype)
            qe_option_addint(qe, QAP_OPTION_MSGTYPE, c.msgtype);
        if (c.charge)
            qe_option_add(qe, QAP_OPTION_CHARGE, c.charge);
        access_chargemore(&in_->cc, qe);
        qe_free(qe);
        EXPECT_EQ(value("SELECT creditssend FROM zorvuser WHERE userid=1"), c.creditssend);
    }
    // DISABLE_CREDITS: nothing at all
    credits_set_disabled(1);
    access_charge(&in_->cc);
    credits_set_disabled(0);
    EXPECT_EQ(value("SELECT creditssend FROM zorvuser WHERE userid=1"), "0");
    // the balance of a user, read through the instance's connector
    vbuf_t out;
    vbuf_init0(&out);
    access_get_charge_balance(&in_->cc, &out, "creditssend", "md5");
    EXPECT_STREQ(vbuf_tostring(&out), "5");
    access_get_charge_balance(&in_->cc, &out, nullptr, nullptr); // prepaid: no balance
    EXPECT_STREQ(vbuf_notnull(&out), "");
    vbuf_freeptr(&out);
    credits_set_default_charge("0.0001");
    Connector::forget(&in_->cc);
    qap_options_shutdown();
}

// The message store of a read: its commit's result.
int store_commit(void *arg)
{
    return *(int *)arg;
}

// The up-front charge of a message stored with a read (the requests a
// session reader took from one read of its connection) takes effect with
// the read's commit: nothing before it (a node killed before the commit
// has charged nothing), nothing for a read whose store fails, whether the
// charges are written at once or batched.
TEST_F(UserTableLoginTest, ChargesOfAReadComeWithItsCommit)
{
    credits_set_default_charge("1");
    ASSERT_EQ(accessuser_login(&in_->cc, "plain", kPassword.c_str()), 0);
    const std::string credits = "SELECT creditssend FROM zorvuser WHERE userid=1";
    struct Case {
        const char *what;
        bool batched;
        int store; // the message store's commit
        const char *after; // creditssend once the read is committed
    } cases[] = {
        {"stored", false, 0, "3"},
        {"not stored", false, -1, "5"},
        {"stored, batched", true, 0, "3"},
        {"not stored, batched", true, -1, "5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        exec("UPDATE zorvuser SET creditssend='5' WHERE userid=1");
        in_->c->flags3 = c.batched ? CONN_F3_BATCH_USER_UPDATES : 0;
        int rc = c.store;
        {
            zorv::ReadGroup group;
            readbatch_resume();
            for (int message = 0; message < 2; message++) {
                readbatch_t *rb = readbatch_current();
                if (!readbatch_joined(rb, store_commit, &rc))
                    readbatch_join(rb, store_commit, &rc);
                access_charge(&in_->cc);
            }
            readbatch_pause();
            user_ops_flush(0); // whatever is queued so far
            EXPECT_EQ(value(credits), "5") << "charged before the read was stored";
            EXPECT_EQ(cc_read_commit(), c.store);
        }
        user_ops_flush(0);
        EXPECT_EQ(value(credits), c.after);
    }
    // Charges written at once: the check of a read's next message reads
    // the balance after the read so far is committed, so a burst in one
    // read stops where the balance does, and the balance read for the
    // client's answer shows what the read spent.
    in_->c->flags3 = 0;
    exec("UPDATE zorvuser SET creditssend='2' WHERE userid=1");
    int rc = 0;
    std::vector<int> checks;
    std::string shown;
    {
        zorv::ReadGroup group;
        readbatch_resume();
        for (int message = 0; message < 3; message++) {
            checks.push_back(access_checkcredit_for_pdus(&in_->cc, 1, nullptr));
            if (checks.back() != 0)
                continue;
            readbatch_t *rb = readbatch_current();
            if (!readbatch_joined(rb, store_commit, &rc))
                readbatch_join(rb, store_commit, &rc);
            access_charge(&in_->cc);
            if (message == 1) {
                vbuf_t balance;
                vbuf_init0(&balance);
                access_get_charge_balance(&in_->cc, &balance, "creditssend", nullptr);
                shown = vbuf_notnull(&balance);
                vbuf_freeptr(&balance);
            }
        }
        readbatch_pause();
        EXPECT_EQ(cc_read_commit(), 0);
    }
    EXPECT_EQ(checks, (std::vector<int>{0, 0, 16}));
    EXPECT_EQ(shown, "0");
    EXPECT_EQ(value(credits), "0");
    credits_set_default_charge("0.0001");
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
    zorvtest::release_connectors();
}

} // namespace
