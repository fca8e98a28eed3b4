// zorv-real: sat
// ctest-labels: tsan
// Reply-address pools on real Tokyo Cabinet and LevelDB files: address
// ranges, pool configuration, bindings made for sent messages and found
// again for replies, displacement in a full pool, expiry, restarts from the
// store, migration out of an old hash file, loading rules, the XML export
// and import, old spool files, and bindings made from many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <uuid/uuid.h>
#include <vector>

#include "accesstype.h"
#include "charset.h"
#include "confdir.h"
#include "connector.h"
#include "ldb.h"
#include "logcapture.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "persist.h"
#include "qap.h"
#include "queue.h"
#include "sat-db.h"
#include "sat-tc.h"
#include "sat.h"
#include "storage.h"
#include "storehooks_fake.h"
#include "tcdriver.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

using zorvtest::neighbours;

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

std::string str(const vbuf_t *v)
{
    return v && v->ptr ? std::string(v->ptr, v->len) : std::string();
}

std::string option(const QE *qe, int key)
{
    const char *p = qe_option_get(qe, key);
    return p ? p : "<none>";
}

std::vector<std::string> addresses_of(satpool_t *p)
{
    std::vector<std::string> v;
    for (int i = 0; i < pbuf_size(p->addresses); i++)
        v.push_back((const char *)pbuf_getat(p->addresses, i));
    return v;
}

// Keys of a hash file, listed by tchmgr in hexadecimal (sorted).
std::set<std::string> tc_hex_keys(const std::string &path)
{
    std::string out = zorvtest::run_command("tchmgr list -nl -px '" + path + "' 2>/dev/null");
    std::set<std::string> keys;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        std::string hex;
        for (char c : line)
            if (c != ' ')
                hex += (char)tolower((unsigned char)c);
        if (!hex.empty())
            keys.insert(hex);
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return keys;
}

// A stored reply-address record as the stores keep it.
struct Stored {
    std::string key, value;
};

Stored record(const char *pool, const char *destkey, const char *source, const char *sat,
              int64_t expire, size_t keylen = SATENTRY_UUID_SIZE)
{
    satentry_t *e = satentry_create();
    vbuf_append(&e->sourceaddr, source);
    vbuf_append(&e->sat_sourceaddr, sat);
    e->expire = expire;
    vbuf_t v;
    vbuf_init0(&v);
    storage_pack_sat(&v, e, destkey, pool);
    satentry_free(e);
    unsigned char u[16];
    uuid_generate(u);
    std::string key((const char *)u, 16);
    key.resize(keylen, 'k');
    Stored s{key, std::string(v.ptr, v.len)};
    vbuf_freeptr(&v);
    return s;
}

class SatTest : public ::testing::TestWithParam<backend_t> {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        neighbours().reset();
        connector_init();
        zorvtest::set_spooldir(spool_.path());
        sat_db_setbackend(GetParam());
        set_time_offset(0);
    }

    void TearDown() override
    {
        stop();
        set_time_offset(0);
        zorvtest::release_connectors();
        zorvtest::set_spooldir("");
        sat_db_setbackend(BACKEND_TC);
    }

    bool leveldb() const { return GetParam() == BACKEND_LEVELDB; }
    std::string hdb() const { return spool_.file("sat.hdb"); }
    std::string ldbdir() const { return spool_.file("leveldb/sat"); }

    void start(const std::string &cfg = kPools)
    {
        dynconf3_t *dc3 = conf_.load(cfg);
        ASSERT_NE(dc3, nullptr);
        ASSERT_EQ(satpool_createall(dc3, 1), 0);
        started_ = true;
    }

    void stop()
    {
        if (!started_)
            return;
        satpools_shutdown();
        satpools_free();
        started_ = false;
    }

    void restart(const std::string &cfg = kPools)
    {
        stop();
        start(cfg);
        ASSERT_EQ(sat_db_loadall(), 0);
    }

    // keys of the store in hexadecimal, read with the libraries' tools
    // while the store is closed
    std::set<std::string> stored_keys()
    {
        bool was = started_;
        stop();
        std::set<std::string> k = leveldb() ? zorvtest::ldb_hex_keys(ldbdir()) : tc_hex_keys(hdb());
        if (was)
            restart();
        return k;
    }

    // A connector whose sent messages get pool addresses from create and
    // whose received messages are looked up in the lookup pools.
    connectorchild_t *connector(const char *create, std::vector<const char *> lookup)
    {
        connector_t *c = connector_create("SATC");
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_YXE;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        d->satpool_create = satpool_find(create);
        d->satpool_lookup_in = pbuf_create(0, 0, PBUF_NOFREE);
        for (const char *n : lookup)
            pbuf_append(d->satpool_lookup_in, satpool_find(n));
        connector_conf_publish(c);
        return connector_getdummychild(c);
    }

    // Sends a message from source to dest; the source address it went out
    // with, or "rc=N" when it was refused.
    std::string send(connectorchild_t *cc, const char *source, const char *dest,
                     const char *id = "m1")
    {
        QE *qe = qe_create();
        snprintf(qe->id_s, sizeof qe->id_s, "%s", id);
        qe_option_add(qe, QAP_OPTION_SUBJECT, "hello");
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, source);
        vbuf_append(&d, dest);
        int rc = sat_create(cc, qe, 0, &s, &d);
        std::string out = rc ? "rc=" + std::to_string(rc) : str(&s);
        if (rc == 0) {
            EXPECT_EQ(option(qe, QAP_OPTION_ORIGSOURCEADDR), source);
        }
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        qe_free0(qe);
        return out;
    }

    struct Reply {
        int rc;
        std::string source, dest, origid, subject;
    };

    Reply reply(connectorchild_t *cc, const char *source, const char *dest,
                int msgtype = QAP_MSGTYPE_NORMAL)
    {
        QE *qe = qe_create();
        qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, msgtype);
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, source);
        vbuf_append(&d, dest);
        Reply r;
        r.rc = sat_restore(cc, qe, 1, &s, &d);
        r.source = str(&s);
        r.dest = str(&d);
        r.origid = option(qe, QAP_OPTION_ORIGID);
        r.subject = option(qe, QAP_OPTION_SUBJECT);
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        qe_free0(qe);
        return r;
    }

    static const std::string kPools;
    zorvtest::TempDir spool_;
    zorvtest::ConfigDir conf_;
    bool started_ = false;
};

const std::string SatTest::kPools = "SATPOOL three <\nADDRESSRANGE=100-102\n>\n"
                                    "SATPOOL threaded <\nADDRESSRANGE=200-202\nTHREADED=1\n>\n"
                                    "SATPOOL soft <\nADDRESSRANGE=300-301\nSOFTFAIL=1\n>\n"
                                    "SATPOOL ignore <\nADDRESSRANGE=400-401\nIGNORE_DESTADDR=1\n>\n";

// Three sources sending to one destination through a pool of three get
// the three addresses in order; the same source again reuses and renews
// its binding, and a reply renews the binding it used; a fourth source
// displaces the binding that expires first and takes its address. Replies
// to each pool address reach their own sender, also after a restart from
// the store, which holds one record per live binding.
TEST_P(SatTest, PoolOfThreeBindsReusesAndDisplaces)
{
    start();
    connectorchild_t *cc = connector("three", {"three"});
    set_time_offset(0);
    EXPECT_EQ(send(cc, "S1", "D"), "100");
    set_time_offset(100);
    EXPECT_EQ(send(cc, "S2", "D"), "101");
    set_time_offset(200);
    EXPECT_EQ(send(cc, "S3", "D"), "102");
    set_time_offset(300);
    EXPECT_EQ(send(cc, "S1", "D"), "100"); // reused and renewed
    set_time_offset(350);
    EXPECT_EQ(reply(cc, "D", "101").dest, "S2"); // renews S2's binding
    set_time_offset(400);
    EXPECT_EQ(send(cc, "S4", "D"), "102"); // S3's binding expired first
    EXPECT_EQ(send(cc, "S1", "E"), "100"); // another destination has its own addresses

    struct Case {
        const char *pool_address;
        const char *to;
    } cases[] = {{"100", "S1"}, {"101", "S2"}, {"102", "S4"}};
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "after a restart" : "before a restart");
        for (const Case &c : cases) {
            Reply r = reply(cc, "D", c.pool_address);
            EXPECT_EQ(r.rc, 0) << c.pool_address;
            EXPECT_EQ(r.dest, c.to) << c.pool_address;
            EXPECT_EQ(r.source, "D");
            EXPECT_EQ(r.subject, "Re: hello");
        }
        EXPECT_EQ(stored_keys().size(), 4u);
        zorvtest::release_connectors();
        restart();
        cc = connector("three", {"three"});
    }
    // after a restart a source still finds its own binding
    EXPECT_EQ(send(cc, "S2", "D"), "101");
}

// A THREADED pool gives every message a binding of its own, carrying the
// message's id, until the destination holds as many bindings as the pool
// has addresses; then the oldest gives way.
TEST_P(SatTest, ThreadedPoolBindsEveryMessage)
{
    start();
    connectorchild_t *cc = connector("threaded", {"threaded"});
    const char *ids[] = {"id-a", "id-b", "id-c", "id-d"};
    std::vector<std::string> got;
    for (int i = 0; i < 4; i++) {
        set_time_offset(i * 10);
        got.push_back(send(cc, "S", "D", ids[i]));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"200", "201", "202", "200"}));
    std::map<std::string, std::string> origid = {{"200", "id-d"}, {"201", "id-b"}, {"202", "id-c"}};
    for (auto &[addr, id] : origid) {
        Reply r = reply(cc, "D", addr.c_str());
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.dest, "S");
        EXPECT_EQ(r.origid, id) << addr;
    }
}

// A THREADED QUOTEDREPLY pool keeps what a reply needs, and the reply gets
// it in the right options: the full names exchanged, the subject answered,
// the text quoted as UTF-8, the threading ids, the sender's user and the
// reply route (never over a route the reply already has).
TEST_P(SatTest, ReplyCarriesWhatTheBindingKept)
{
    start("SATPOOL q <\nADDRESSRANGE=500-501\nTHREADED=1\nQUOTEDREPLY=1\n>\n");
    connectorchild_t *cc = connector("q", {"q"});
    QE *qe = qe_create();
    snprintf(qe->id_s, sizeof qe->id_s, "%s", "orig-1");
    qe_option_replaceint(qe, QAP_OPTION_CHARCODE, CHARCODE_LATIN1);
    struct {
        int key;
        const char *value;
    } sent[] = {
        {QAP_OPTION_MESSAGE, "caf\xe9"},        {QAP_OPTION_MESSAGEID, "<m1@x>"},
        {QAP_OPTION_REFERENCES, "<r0@x>"},      {QAP_OPTION_SOURCEFULLNAME, "Alice"},
        {QAP_OPTION_DESTFULLNAME, "Bob"},       {QAP_OPTION_SUBJECT, "lunch"},
        {QAP_OPTION_USERNAME, "alice"},         {QAP_OPTION_ROUTESAT, "back"},
    };
    for (auto &o : sent)
        qe_option_replace(qe, o.key, o.value);
    vbuf_t s, d;
    vbuf_init0(&s);
    vbuf_init0(&d);
    vbuf_append(&s, "A");
    vbuf_append(&d, "B");
    EXPECT_EQ(sat_create(cc, qe, 0, &s, &d), 0);
    EXPECT_EQ(str(&s), "500");
    qe_free0(qe);

    for (const char *own_route : {(const char *)nullptr, "own"}) {
        SCOPED_TRACE(own_route ? "reply with a route" : "reply without a route");
        QE *r = qe_create();
        if (own_route)
            qe_option_replace(r, QAP_OPTION_ROUTE, own_route);
        vbuf_init(&s);
        vbuf_init(&d);
        vbuf_append(&s, "B");
        vbuf_append(&d, "500");
        EXPECT_EQ(sat_restore(cc, r, 1, &s, &d), 0);
        EXPECT_EQ(str(&d), "A");
        struct {
            int key;
            std::string value;
        } got[] = {
            {QAP_OPTION_ORIGID, "orig-1"},          {QAP_OPTION_INREPLYTO, "<m1@x>"},
            {QAP_OPTION_REFERENCES, "<r0@x>"},      {QAP_OPTION_QUOTEDREPLY, "caf\xc3\xa9"},
            {QAP_OPTION_DESTFULLNAME, "Alice"},     {QAP_OPTION_SOURCEFULLNAME, "Bob"},
            {QAP_OPTION_SUBJECT, "Re: lunch"},      {QAP_OPTION_XUSERNAME, "alice"},
            {QAP_OPTION_ROUTE, own_route ? own_route : "back"},
        };
        for (auto &g : got)
            EXPECT_EQ(option(r, g.key), g.value) << "key " << g.key;
        qe_free0(r);
    }
    vbuf_freeptr(&s);
    vbuf_freeptr(&d);
}

// On an INCOMING connector the logged-in user's pool wins over the
// connector's pool for received messages, and the user's reply route is
// kept unless the message names one of its own.
TEST_P(SatTest, IncomingUsesTheUsersPoolAndRoute)
{
    start();
    connector_t *c = connector_create("SATIN");
    c->type = CONNECTOR_TYPE_INCOMING;
    c->protocol = PROTOCOL_YXE;
    connector_add(c);
    connconf_t *conf = connector_conf_begin(c);
    conf->satpool_create_in = satpool_find("three");
    conf->satpool_lookup_in = pbuf_create(0, 0, PBUF_NOFREE);
    pbuf_append(conf->satpool_lookup_in, satpool_find("soft"));
    connector_conf_publish(c);
    connectorchild_t *cc = connector_getdummychild(c);
    ASSERT_NE(cc->userlock, nullptr);
    accessuser_t *au = (accessuser_t *)zorv_calloc(1, sizeof(accessuser_t));
    au->satpool_create = satpool_find("soft");
    au->routesat = xstrdup("userroute");

    struct Case {
        const char *what;
        bool user;
        const char *routesat, *source, *address, *route;
    } cases[] = {
        {"no user: the connector's pool", false, nullptr, "S1", "100", nullptr},
        {"the user's pool and route", true, nullptr, "S2", "300", "userroute"},
        {"the message's route wins", true, "msgroute", "S3", "301", "msgroute"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        mutex_lock(cc->userlock);
        cc->au = k.user ? au : nullptr;
        mutex_unlock(cc->userlock);
        QE *qe = qe_create();
        if (k.routesat)
            qe_option_replace(qe, QAP_OPTION_ROUTESAT, k.routesat);
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, k.source);
        vbuf_append(&d, "D");
        EXPECT_EQ(sat_create(cc, qe, 1, &s, &d), 0);
        EXPECT_EQ(str(&s), k.address);
        qe_free0(qe);
        if (k.route) {
            QE *r = qe_create();
            vbuf_init(&s);
            vbuf_init(&d);
            vbuf_append(&s, "D");
            vbuf_append(&d, k.address);
            EXPECT_EQ(sat_restore(cc, r, 1, &s, &d), 0);
            EXPECT_EQ(str(&d), k.source);
            EXPECT_EQ(option(r, QAP_OPTION_ROUTE), k.route);
            qe_free0(r);
        }
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
    }
    mutex_lock(cc->userlock);
    cc->au = nullptr;
    mutex_unlock(cc->userlock);
    zorv_free(au->routesat);
    zorv_free(au);
}

// A binding whose record cannot be written is still given out and stays in
// memory without a stored flag, and the log says so.
TEST(SatStoreFailure, UnwrittenBindingStaysWithoutStoredFlag)
{
    zorvtest::register_lists_and_options();
    neighbours().reset();
    connector_init();
    zorvtest::TempDir spool;
    zorvtest::set_spooldir(spool.path());
    sat_db_setbackend(BACKEND_TC);
    zorvtest::ConfigDir conf;
    dynconf3_t *dc3 = conf.load("SATPOOL p <\nADDRESSRANGE=100-101\n>\n");
    ASSERT_NE(dc3, nullptr);
    ASSERT_EQ(satpool_createall(dc3, 1), 0);
    sat_tc_shutdown(); // the file is gone from under the pool
    connector_t *c = connector_create("FAILC");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_YXE;
    connector_add(c);
    connconf_t *d = connector_conf_begin(c);
    d->satpool_create = satpool_find("p");
    connector_conf_publish(c);
    connectorchild_t *cc = connector_getdummychild(c);
    QE *qe = qe_create();
    vbuf_t s, dst;
    vbuf_init0(&s);
    vbuf_init0(&dst);
    vbuf_append(&s, "S1");
    vbuf_append(&dst, "D");
    zorvtest::LogCapture log(XLOG_ERROR);
    log.begin();
    EXPECT_EQ(sat_create(cc, qe, 0, &s, &dst), 0);
    std::string lines = log.end();
    EXPECT_EQ(str(&s), "100");
    EXPECT_NE(lines.find("sat_tc_save_data: could not save sat from `S1' to `D'"),
              std::string::npos)
        << lines;
    satpool_t *p = satpool_find("p");
    satlist_t *l = satpool_getlist(p, "D", 0);
    ASSERT_NE(l, nullptr);
    mutex_unlock(l->lock);
    satentry_t *e = (satentry_t *)list_extractfirst(l->list_expires);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags & (SATENTRY_FLAG_TC | SATENTRY_FLAG_LDB), 0);
    list_insert(l->list_expires, e);
    vbuf_freeptr(&s);
    vbuf_freeptr(&dst);
    qe_free0(qe);
    satpools_shutdown();
    satpools_free();
    zorvtest::release_connectors();
    zorvtest::set_spooldir("");
}

// What a reply meets: no binding for its source (9), none for the pool
// address (8), a SOFTFAIL pool (passes unchanged), an address outside
// every pool (untouched, 0), and a delivery report whose source is the
// pool address (comes out reversed, to the original sender).
TEST_P(SatTest, RepliesWithoutBindingAndReports)
{
    start();
    connectorchild_t *cc = connector("three", {"soft", "three", "ignore"});
    EXPECT_EQ(send(cc, "S1", "D"), "100");
    struct Case {
        const char *what, *source, *dest;
        int msgtype, rc;
        const char *out_source, *out_dest;
    } cases[] = {
        {"unknown source", "X", "100", QAP_MSGTYPE_NORMAL, 9, "X", "100"},
        {"unbound pool address", "D", "102", QAP_MSGTYPE_NORMAL, 8, "D", "102"},
        {"softfail pool", "X", "300", QAP_MSGTYPE_NORMAL, 0, "X", "300"},
        {"outside every pool", "D", "999", QAP_MSGTYPE_NORMAL, 0, "D", "999"},
        {"reply", "D", "100", QAP_MSGTYPE_NORMAL, 0, "D", "S1"},
        {"report from the pool address", "100", "D", QAP_MSGTYPE_DLR, 0, "D", "S1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = reply(cc, c.source, c.dest, c.msgtype);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.source, c.out_source);
        EXPECT_EQ(r.dest, c.out_dest);
    }
}

// An IGNORE_DESTADDR pool binds a source whatever the destination.
TEST_P(SatTest, IgnoreDestaddrBindsPerSource)
{
    start();
    connectorchild_t *cc = connector("ignore", {"ignore"});
    EXPECT_EQ(send(cc, "S1", "D1"), "400");
    set_time_offset(10);
    EXPECT_EQ(send(cc, "S1", "D2"), "400");
    set_time_offset(20);
    EXPECT_EQ(send(cc, "S2", "D1"), "401");
    set_time_offset(30);
    EXPECT_EQ(send(cc, "S3", "D1"), "400"); // displaces S1, the earliest
    Reply r = reply(cc, "anyone", "401");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.dest, "S2");
}

// Two bindings with equal expiry times both stay in the expiry lists and
// go together; an empty per-destination list goes with its last binding,
// and a new message to it starts over at the first address.
TEST_P(SatTest, EqualExpiryTimesAndEmptyListsAtExpiry)
{
    start();
    satpool_t *p = satpool_find("three");
    ASSERT_NE(p, nullptr);
    time_t now = xgetsecs2("test");
    for (const char *src : {"S1", "S2"}) {
        satentry_t *e = satentry_create();
        vbuf_append(&e->sourceaddr, src);
        vbuf_append(&e->sat_sourceaddr, src[1] == '1' ? "101" : "102");
        e->expire = now + 50;
        ASSERT_EQ(sat_add_entry(p, "D", e, now), 0);
    }
    EXPECT_EQ(list_size(p->list_expires), 2);
    EXPECT_EQ(tree_count(p->entries), 1);
    satpools_expire();
    EXPECT_EQ(list_size(p->list_expires), 2);
    set_time_offset(50);
    satpools_expire();
    EXPECT_EQ(list_size(p->list_expires), 0);
    EXPECT_EQ(tree_count(p->entries), 0);
    EXPECT_TRUE(stored_keys().empty());
    connectorchild_t *cc = connector("three", {"three"});
    EXPECT_EQ(send(cc, "S9", "D"), "100");
}

// Loading applies the rules: a valid record joins its pool; an expired
// one, one whose key is not 16 bytes and one outside the pool's range are
// refused; one of an unknown pool stays stored for a later configuration.
// The hash file is rebuilt from what was accepted; LevelDB deletes only
// the expired record.
TEST_P(SatTest, LoadKeepsValidAndUnknownPoolRecords)
{
    time_t now = xgetsecs2("test");
    Stored valid = record("three", "D", "S1", "101", now + 3600);
    Stored expired = record("three", "D", "S2", "102", now - 1);
    Stored shortkey = record("three", "D", "S3", "100", now + 3600, 15);
    Stored outside = record("three", "E", "S4", "999", now + 3600);
    Stored unknown = record("gone", "D", "S5", "101", now + 3600);
    std::vector<Stored> all = {valid, expired, shortkey, outside, unknown};
    if (leveldb()) {
        ldb_t *db = ldb_open("sat");
        ASSERT_NE(db, nullptr);
        for (const Stored &s : all) {
            vbuf_t v;
            vbuf_init0(&v);
            vbuf_append2(&v, s.value.data(), (int)s.value.size());
            ASSERT_EQ(ldb_update_record2(db, s.key.data(), (int)s.key.size(), &v), 0);
            vbuf_freeptr(&v);
        }
        ldb_close(db);
    } else {
        TCHDB *db = tchdbnew();
        ASSERT_TRUE(tchdbopen(db, hdb().c_str(), HDBOWRITER | HDBOCREAT));
        for (const Stored &s : all)
            ASSERT_TRUE(tchdbput(db, s.key.data(), (int)s.key.size(), s.value.data(),
                                 (int)s.value.size()));
        tchdbclose(db);
        tchdbdel(db);
    }
    restart();
    connectorchild_t *cc = connector("three", {"three"});
    Reply r = reply(cc, "D", "101");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.dest, "S1");
    EXPECT_EQ(reply(cc, "D", "102").rc, 8);
    std::set<std::string> want = {zorvtest::hex(valid.key), zorvtest::hex(unknown.key)};
    if (leveldb()) {
        // refused records other than expired ones stay
        want.insert(zorvtest::hex(shortkey.key));
        want.insert(zorvtest::hex(outside.key));
    }
    EXPECT_EQ(stored_keys(), want);
}

// A record whose header cannot be read ends the walk through the hash
// file: the bindings before it load, the file is rebuilt with them, and it
// takes bindings again (the library refuses every change on a handle that
// met such a record).
TEST_P(SatTest, UnreadableHashRecordRebuildsTheFile)
{
    if (leveldb())
        GTEST_SKIP() << "hash file only";
    time_t now = xgetsecs2("test");
    Stored first = record("three", "D", "S1", "101", now + 3600);
    Stored broken = record("three", "E", "S2", "102", now + 3600);
    Stored after = record("three", "F", "S3", "100", now + 3600);
    TCHDB *db = tchdbnew();
    ASSERT_TRUE(tchdbopen(db, hdb().c_str(), HDBOWRITER | HDBOCREAT));
    for (const Stored &s : {first, broken, after})
        ASSERT_TRUE(tchdbput(db, s.key.data(), (int)s.key.size(), s.value.data(),
                             (int)s.value.size()));
    tchdbclose(db);
    tchdbdel(db);
    ASSERT_TRUE(zorvtest::break_tc_record_header(hdb(), broken.key));

    restart();
    connectorchild_t *cc = connector("three", {"three"});
    Reply r = reply(cc, "D", "101");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.dest, "S1");
    std::string sat = send(cc, "S9", "G");
    ASSERT_EQ(sat.rfind("rc=", 0), std::string::npos) << sat;
    // the rebuilt file: the binding read before the broken record and the
    // new one (the pools are made again here: cc is gone)
    std::set<std::string> keys = stored_keys();
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.count(zorvtest::hex(first.key)), 1u);
}

// With LevelDB, the bindings of an old hash file move over: the file
// disappears once drained, and a restart finds them in LevelDB.
class SatMigrationTest : public SatTest {};

TEST_P(SatMigrationTest, OldHashFileDrainsIntoLevelDB)
{
    time_t now = xgetsecs2("test");
    Stored a = record("three", "D", "S1", "100", now + 3600);
    Stored b = record("three", "D", "S2", "101", now + 3600);
    Stored old = record("three", "D", "S3", "102", now - 10);
    TCHDB *db = tchdbnew();
    ASSERT_TRUE(tchdbopen(db, hdb().c_str(), HDBOWRITER | HDBOCREAT));
    for (const Stored &s : {a, b, old})
        ASSERT_TRUE(tchdbput(db, s.key.data(), (int)s.key.size(), s.value.data(),
                             (int)s.value.size()));
    tchdbclose(db);
    tchdbdel(db);
    restart();
    EXPECT_FALSE(exists(hdb()));
    EXPECT_EQ(stored_keys(), (std::set<std::string>{zorvtest::hex(a.key), zorvtest::hex(b.key)}));
    connectorchild_t *cc = connector("three", {"three"});
    EXPECT_EQ(reply(cc, "D", "100").dest, "S1");
    EXPECT_EQ(reply(cc, "D", "101").dest, "S2");
    EXPECT_FALSE(exists(hdb()));
}

// The <sat> elements of an export pass xmllint, import into an empty
// spool, and export again byte for byte, texts with Latin-1, control and
// markup bytes and an expiry time past 2038 included.
TEST_P(SatTest, XmlExportImportRoundTrip)
{
    start();
    connectorchild_t *cc = connector("threaded", {"threaded"});
    set_time_offset(0);
    EXPECT_EQ(send(cc, "S1", "D"), "200");
    satpool_t *p = satpool_find("threaded");
    satlist_t *l = satpool_getlist(p, "D", 0);
    ASSERT_NE(l, nullptr);
    mutex_unlock(l->lock);
    satentry_t *e = (satentry_t *)list_extractfirst(l->list_expires);
    ASSERT_NE(e, nullptr);
    list_extract(p->list_expires, e);
    vbuf_setvbuf(&e->subject, "Re: caf\xe9 <&> \x01\x02 end", 19);
    vbuf_setvbuf(&e->origmessage, "\x00\xff\n", 3);
    vbuf_setvbuf(&e->route, "r\"'", 3);
    e->expire = 4102444800; // past 2038: 64 bits
    list_insert(l->list_expires, e);
    list_insert(p->list_expires, e);

    persist_hooks_t saved = persist_hooks;
    persist_hooks = {};
    persist_hooks.sat_export = sat_export;
    persist_hooks.sat_add_entry = sat_add_entry;
    persist_hooks.satpools_persistall = satpools_persistall;
    zorvtest::TempDir out1, out2;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(out1.path().c_str()), 0);
    EXPECT_EQ(export_spool(), 0);
    std::string first = zorvtest::read_file(out1.file("zorv.xml"));
    int lint = -1;
    std::string lintout =
        zorvtest::run_command("xmllint --noout '" + out1.file("zorv.xml") + "' 2>&1", &lint);
    EXPECT_EQ(lint, 0) << lintout;
    EXPECT_NE(first.find("<sat>\n <pool>threaded</pool>\n <destaddr>D</destaddr>\n"
                         " <expire>4102444800</expire>\n"),
              std::string::npos)
        << first;

    // an empty spool: a fresh store with the same pools
    zorvtest::release_connectors();
    stop();
    zorvtest::run_command("rm -rf '" + spool_.path() + "'/*");
    start();
    ASSERT_EQ(sat_db_loadall(), 0);
    EXPECT_EQ(persist_importxml(), 0);
    ASSERT_EQ(chdir(out2.path().c_str()), 0);
    EXPECT_EQ(export_spool(), 0);
    EXPECT_EQ(zorvtest::read_file(out2.file("zorv.xml")), first);
    EXPECT_EQ(chdir(cwd), 0);
    persist_hooks = saved;
    // the import stored the binding: it survives a restart
    restart();
    cc = connector("threaded", {"threaded"});
    Reply r = reply(cc, "D", "200");
    EXPECT_EQ(r.dest, "S1");
    EXPECT_EQ(r.subject, std::string("Re: caf\xe9 <&> \x01\x02 end", 19));
}

// An old spool file becomes a binding of the pool it names and is deleted;
// a file naming an unknown pool is dropped and deleted too.
TEST_P(SatTest, OldSpoolFilesLoadAndGo)
{
    start();
    satpool_t *p = satpool_find("three");
    time_t now = xgetsecs2("test");
    std::string good = spool_.file("good"), bad = spool_.file("bad");
    ASSERT_TRUE(zorvtest::write_file(
        good, "poolname: three\ndestaddr: D\nsourceaddr: S7\nsat: 102\nsubject: Re: x\n"
              "origmessage: 6869\nexpire: " + std::to_string(now + 600) + "\n"));
    ASSERT_TRUE(zorvtest::write_file(
        bad, "poolname: gone\ndestaddr: D\nsourceaddr: S8\nsat: 101\nexpire: " +
                 std::to_string(now + 600) + "\n"));
    EXPECT_EQ(satentry_load(p, good.c_str(), now), 0);
    EXPECT_EQ(satentry_load(p, bad.c_str(), now), -1);
    EXPECT_FALSE(exists(good));
    EXPECT_FALSE(exists(bad));
    connectorchild_t *cc = connector("three", {"three"});
    Reply r = reply(cc, "D", "102");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.dest, "S7");
    EXPECT_EQ(reply(cc, "D", "101").rc, 8);
    EXPECT_EQ(stored_keys().size(), 1u); // written to the store when added
}

// Instances bind and restore concurrently while the main loop expires:
// every source of one destination gets a pool address of its own, the
// same source from two threads gets one binding, and every reply finds
// its own sender.
TEST_P(SatTest, ConcurrentBindingsNeverShareAnAddress)
{
    start("SATPOOL big <\nADDRESSRANGE=1000-1999\n>\n");
    connectorchild_t *cc = connector("big", {"big"});
    constexpr int kThreads = 8, kSources = 40;
    std::vector<std::vector<std::string>> got(kThreads);
    std::atomic<bool> stop_expiry{false};
    std::atomic<int> wrong{0};
    std::thread expiry([&] {
        while (!stop_expiry.load())
            satpools_expire();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSources; i++) {
                // sources are shared by pairs of threads
                std::string src = "S" + std::to_string((t / 2) * 1000 + i);
                got[t].push_back(send(cc, src.c_str(), "D"));
                Reply r = reply(cc, "D", got[t].back().c_str());
                if (r.rc != 0 || r.dest != src)
                    wrong++;
            }
            connector_pins_drop();
        });
    for (auto &th : threads)
        th.join();
    stop_expiry = true;
    expiry.join();
    EXPECT_EQ(wrong.load(), 0);
    std::map<std::string, std::string> owner;
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kSources; i++) {
            std::string src = "S" + std::to_string((t / 2) * 1000 + i);
            auto [it, fresh] = owner.emplace(got[t][i], src);
            EXPECT_EQ(it->second, src) << "address " << got[t][i] << " bound twice";
        }
    EXPECT_EQ(owner.size(), (size_t)(kThreads / 2 * kSources));
    satpool_t *p = satpool_find("big");
    EXPECT_EQ(list_size(p->list_expires), kThreads / 2 * kSources);
}

INSTANTIATE_TEST_SUITE_P(LevelDB, SatMigrationTest, ::testing::Values(BACKEND_LEVELDB));
INSTANTIATE_TEST_SUITE_P(Backends, SatTest, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const ::testing::TestParamInfo<backend_t> &i) {
                             return std::string(i.param == BACKEND_TC ? "TokyoCabinet"
                                                                      : "LevelDB");
                         });

// ---- address ranges and pool configuration ------------------------------------------

class SatPoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void TearDown() override
    {
        satpools_shutdown();
        satpools_free();
        zorvtest::set_spooldir("");
    }
};

// The range syntax, with the lines it logs.
TEST_F(SatPoolTest, AddressRanges)
{
    zorvtest::ConfigDir base; // the base directory of "@" files
    ASSERT_TRUE(zorvtest::write_file(base.file("pools.txt"), "# numbers\n700 701 # two\n\n@more.txt\n"));
    ASSERT_TRUE(zorvtest::write_file(base.file("more.txt"), "702-703\n"));
    ASSERT_TRUE(zorvtest::write_file(base.file("self.txt"), "800\n@self.txt\n801\n"));
    struct Case {
        const char *text;
        size_t count;
        const char *first, *last, *logged;
    } cases[] = {
        {"550-559", 10, "550", "559", ""},
        {"100,200 300", 3, "100", "300", ""},
        {"100-100", 1, "100", "100", "singleton range (100)"},
        {"99-100", 0, "", "", "Range limits 99 and 100 has different lengths, ignored!"},
        {"10- 12,20", 4, "10", "20", ""},
        {"5 7-", 1, "5", "5", ""},
        {"@pools.txt", 4, "700", "703", ""},
        {"@self.txt", 2, "800", "801", "includes itself"},
        {"46712345678-46798765432", 1000000, "46712345678", "46713345677",
         "very large address range (46712345678 - 46798765432), top set to 46713345677"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        zorvtest::LogCapture log(XLOG_DEBUG);
        log.begin();
        satpool_t *p = satpool_create("r");
        satpool_setaddresses(p, c.text);
        std::string lines = log.end();
        std::vector<std::string> a = addresses_of(p);
        std::sort(a.begin(), a.end());
        EXPECT_EQ(a.size(), c.count);
        if (!a.empty()) {
            EXPECT_EQ(a.front(), c.first);
            EXPECT_EQ(a.back(), c.last);
        }
        EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
        satpool_free(p);
    }
}

// Sections make pools with their flags and lifetimes; a section with no
// usable range fails the run but not the others; a refresh keeps the
// addresses and bindings of existing pools and takes their new settings.
TEST_F(SatPoolTest, ConfigurationAndRefresh)
{
    zorvtest::TempDir spool;
    zorvtest::set_spooldir(spool.path());
    sat_db_setbackend(BACKEND_TC);
    zorvtest::ConfigDir conf;
    dynconf3_t *first = conf.load("PERSISTFILES=0\n"
                                  "SATPOOL a <\nADDRESSRANGE=10-12\nEXPIRE=2\nTHREADED=1\n"
                                  "QUOTEDREPLY=1\n>\n"
                                  "SATPOOL bad <\nADDRESSRANGE=1-22\n>\n"
                                  "SATPOOL b <\nADDRESSRANGE=30\nSOFTFAIL=1\nRANDOM=1\n>\n");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(satpool_createall(first, 1), -1);
    satpool_t *a = satpool_find("a"), *b = satpool_find("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(satpool_find("bad"), nullptr);
    EXPECT_EQ(a->flags, SATPOOL_THREADED | SATPOOL_QUOTEDREPLY);
    EXPECT_EQ(a->expire, 120);
    EXPECT_EQ(b->flags, SATPOOL_SOFTFAIL | SATPOOL_RANDOM);
    EXPECT_EQ(b->expire, 4320 * 60);
    EXPECT_EQ(satpool_maxexpire, 4320 * 60);
    EXPECT_EQ(sat_get_persistfiles(), 0);
    EXPECT_TRUE(satpool_contains(a, "11"));
    EXPECT_FALSE(satpool_contains(a, "13"));

    dynconf3_t *second = conf.load("SATPOOL a <\nADDRESSRANGE=50-59\nEXPIRE=1\n>\n");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(satpool_createall(second, 1), 0);
    EXPECT_EQ(satpool_find("a"), a);
    EXPECT_EQ(addresses_of(a), (std::vector<std::string>{"10", "11", "12"}));
    EXPECT_EQ(a->flags, 0);
    EXPECT_EQ(a->expire, 60);
    EXPECT_EQ(satpool_maxexpire, 60);
    EXPECT_EQ(satpool_find("b"), b); // its section went; the pool stays
    EXPECT_EQ(sat_get_persistfiles(), 1);
}

} // namespace
