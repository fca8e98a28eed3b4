// zorv-real: routelist
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "confdir.h"
#include "connector.h"
#include "connectorgroup.h"
#include "kwsession-db.h"
#include "kwsession.h"
#include "storehooks.h"
#include "logcapture.h"
#include "log.h"
#include "neighbours.h"
#include "pbuf.h"
#include "plugins.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "routelist.h"
#include "testutil.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"

using zorvtest::neighbours;

namespace {

// A message as the router sees it; empty fields are absent.
struct Msg {
    std::string source, dest, keyword, in, destnetwork;
    int priority = -1;
};

class RouteListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        neighbours().reset();
        connector_init();
        // the lists install the release of the URLs they give entries
        qe_get_hooks(&saved_hooks_);
        qe_hooks_t none = saved_hooks_;
        none.url_free = nullptr;
        qe_set_hooks(&none);
        routelist_init(0);
        in_ = make("IN");
        incc_ = connector_createchild(in_);
        for (const char *n : {"A", "B", "C", "D"})
            make(n);
        connectorgroup_t *g = connectorgroup_get_new("G1");
        g->type = CONNECTORGROUP_TYPE_FAILOVER;
        connectorgroup_add(g, connector_getbyname("C"), 1);
        connectorgroup_add(g, connector_getbyname("D"), 1);
        mutex_unlock(g->lock);
    }

    void TearDown() override
    {
        for (QE *q : qes_)
            qe_free(q);
        qe_set_hooks(&saved_hooks_);
        routelist_shutdown();
        kwsessions_shutdown();
        connectorgroups_cleanup();
        zorvtest::release_connectors();
    }

    enum Kind { OK, BLOCKED, DEAD, CLOSING, FULL };
    connector_t *make(const char *name, Kind kind = OK)
    {
        connector_t *c = connector_create(name);
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_YXE;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        d->maxqueuesize = kind == FULL ? 0 : -1;
        d->maxqueuesize_soft = -1;
        connector_conf_publish(c);
        connectorchild_t *cc = connector_createchild(c);
        set(c, kind, cc);
        return c;
    }
    static void set(connector_t *c, Kind kind, connectorchild_t *cc = nullptr)
    {
        if (kind == DEAD)
            cc_setstate(cc, ZORVTHREADSTATE_DEAD);
        if (kind == BLOCKED)
            connector_setflags(c, 1, CONN_F2_BLOCKED);
        if (kind == CLOSING)
            connector_setflags(c, 1, CONN_F2_CLOSING);
    }

    // A list read from a file of that text.
    routelist_t *list(const std::string &text)
    {
        std::string path = dir_.file("routes" + std::to_string(files_++) + ".txt");
        EXPECT_TRUE(zorvtest::write_file(path, text));
        routelist_t *l = routelist_load(nullptr, path.c_str());
        routelist_loadall();
        return l;
    }

    QE *msg(const Msg &m)
    {
        QE *qe = qe_create();
        qes_.push_back(qe);
        if (!m.source.empty())
            qe_option_add(qe, QAP_OPTION_SOURCEADDR, m.source.c_str());
        if (!m.dest.empty())
            qe_option_add(qe, QAP_OPTION_DESTADDR, m.dest.c_str());
        if (!m.keyword.empty())
            qe_option_add(qe, QAP_OPTION_KEYWORD, m.keyword.c_str());
        if (!m.in.empty())
            qe_option_add(qe, QAP_OPTION_CONNECTOR, m.in.c_str());
        if (!m.destnetwork.empty())
            qe_option_add(qe, QAP_OPTION_DESTNETWORK, m.destnetwork.c_str());
        if (m.priority >= 0)
            qe_option_addint(qe, QAP_OPTION_PRIORITY, m.priority);
        return qe;
    }

    // The name of the connector chosen, "-" for none.
    std::string route(routelist_t *l, QE *qe, int *err = nullptr)
    {
        connector_t *c = routelist_route(incc_, l, qe, err);
        return c ? connector_name(c) : "-";
    }
    std::string route(routelist_t *l, const Msg &m, int *err = nullptr)
    {
        return route(l, msg(m), err);
    }

    zorvtest::TempDir dir_;
    int files_ = 0;
    connector_t *in_ = nullptr;
    connectorchild_t *incc_ = nullptr;
    std::vector<QE *> qes_;
    qe_hooks_t saved_hooks_{};
};

std::string opt(const QE *qe, int key)
{
    const char *v = qe_option_get(qe, key);
    return v ? v : "<none>";
}

TEST_F(RouteListTest, MarkersAndPrefixForms)
{
    struct {
        const char *line;
        Msg m;
        const char *expect;
    } cases[] = {
        {"%4670 A", {"1", "467012"}, "A"},
        {"%4670 A", {"1", "4671"}, "-"},
        {">4670 A", {"1", "467012"}, "A"},
        {"<999 A", {"99912", "46"}, "A"},
        {"<999 A", {"12999", "46"}, "-"},
        // a source prefix is only tested on a message with a destination
        {"<999 A", {"99912", ""}, "-"},
        {"%=4670 A", {"1", "4670"}, "A"},
        {"%=4670 A", {"1", "46701"}, "-"},
        // plain prefixes compare letters without case
        {"%abc A", {"1", "ABCdef"}, "A"},
        // a glob covers the whole address
        {"%46*9 A", {"1", "4612349"}, "A"},
        {"%46*9 A", {"1", "46123490"}, "-"},
        {"%46?[0-3] A", {"1", "4672"}, "A"},
        // an expression is tested from the start of the address
        {"%/12+3 A", {"1", "12223x"}, "A"},
        {"%/12+3 A", {"1", "x1223"}, "-"},
        {"%/^7 A", {"1", "71"}, "A"},
        // an expression that does not compile is a plain prefix, '/' and all
        {"%/(x A", {"1", "/(xyz"}, "A"},
        {"%/(x A", {"1", "xyz"}, "-"},
        // a runaway expression ends at the shared limits as no match
        {"%/(a|aa)+$ A\n%a B", {"1", std::string(5000, 'a') + "!"}, "B"},
        // connector entries: a name, or an expression anchored at the start
        {"IN B", {"1", "46", "", "IN"}, "B"},
        {"IN B", {"1", "46", "", "OTHER"}, "-"},
        {"IN B", {"1", "46"}, "-"},
        {"I.* B", {"1", "46", "", "INX"}, "B"},
        {"I.* B", {"1", "46", "", "XIN"}, "-"},
        {"?PRIORITY=3 C", {"1", "46", "", "", "", 3}, "C"},
        {"?PRIORITY=3 C", {"1", "46", "", "", "", 2}, "-"},
        {"%46 D DESTNETWORK=net1", {"1", "46", "", "", "net1"}, "D"},
        {"%46 D DESTNETWORK=net1", {"1", "46", "", "", "net2"}, "-"},
        {"%46 D DESTNETWORK=net1", {"1", "46"}, "-"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(route(list(std::string(k.line) + "\n"), k.m), k.expect)
            << k.line << " dest=" << k.m.dest;
}

TEST_F(RouteListTest, PrefixFilesAndFirstMatchInFileOrder)
{
    std::string pf = dir_.file("prefixes.txt");
    ASSERT_TRUE(zorvtest::write_file(pf, "# numbers\n4655\n<77\n>4656 trailing words\n\n"));
    routelist_t *l = list("# comment\n%4650 A # to A\n@" + pf + " D\n%46 B\n" +
                          "@" + dir_.file("missing.txt") + " A\n%4 C\n");
    struct {
        Msg m;
        const char *expect;
    } cases[] = {
        {{"1", "46501"}, "A"}, {{"1", "46551"}, "D"}, {{"77", "4699"}, "D"},
        {{"1", "46561"}, "D"}, {{"1", "4699"}, "B"},
        // the entry of a missing prefix file never matches
        {{"1", "41"}, "C"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(route(l, k.m), k.expect) << k.m.source << "/" << k.m.dest;
}

TEST_F(RouteListTest, BadLinesAndOptions)
{
    zorvtest::LogCapture log(XLOG_DEBUG);
    std::string longname(256, 'X');
    struct {
        const char *why;
        std::string text;
        const char *expect;   // routing of 46 from IN
        const char *logged;   // a text the log holds
    } cases[] = {
        {"unmatched line skipped", "! x\n%46 A\n", "A", "Invalid format in file"},
        {"undefined connector selector dropped", "NOSUCH B\n%46 A\n", "A",
         "has incoming connector `NOSUCH', which is not defined"},
        {"bad selector expression dropped", "I[ B\n%46 A\n", "A",
         "Parse error of routing regexp I["},
        {"bad option drops the entry", "%46 B FOO=1\n%46 A\n", "A", "Unknown option FOO"},
        {"'=' missing", "%46 B KEYWORDSESSION\n%46 A\n", "A", "'=' missing"},
        {"name of 256 characters is unknown", "%46 B " + longname + "=1\n%46 A\n", "A",
         "Unknown option XXXX"},
        {"SET:ID refused", "%46 B SET:ID=5\n%46 A\n", "A", "Not allowed to set option ID"},
        {"SET: unknown key", "%46 B SET:NOSUCHKEY=5\n%46 A\n", "A",
         "Can't set unknown option NOSUCHKEY"},
        {"keyword without ':'", "%46 B KEYWORD=abc\n%46 A\n", "A", "Syntax error abc"},
        {"stray backslash at the end", "%46 B KEYWORD=*:ab\\\n%46 A\n", "A", "stray \\ in"},
        {"invalid URL", "%46 B URL=http://[::1]x/\n%46 A\n", "A", "invalid url"},
        {"unknown plugin ends the file", "%45 A\n!noplugin\n%46 B\n", "-",
         "cannot find plugin `noplugin'"},
        {"unknown targets keep the entry, which yields nothing", "%46 NOPE,NADA\n%46 A\n", "-",
         "route target connector `NOPE' not found in file"},
        {"group after a connector refused", "%46 A,G1\n", "A",
         "already contains individual connectors, can't add connector group `G1'"},
        {"connector after a group refused", "%46 G1,A\n", "C",
         "already contains a group, can't add individual connector `A'"},
        {"second group refused", "%46 G1,G1\n", "C",
         "already contains a group, can't add additional group `G1'"},
        {"bad condition line never matches", "?=3 B\n%46 A\n", "A",
         "can't parse condition line"},
    };
    for (const auto &k : cases) {
        log.begin();
        routelist_t *l = list(k.text);
        std::string got = route(l, Msg{"1", "46", "", "IN"});
        std::string lines = log.end();
        EXPECT_EQ(got, k.expect) << k.why;
        EXPECT_NE(lines.find(k.logged), std::string::npos) << k.why << "\n" << lines;
    }
    // a password in a refused line or address never reaches the log
    log.begin();
    list("! http://user:pa/ss@wo:r%d@host/\n%46 B URL=http://user:pa/ss@wo:r%d@[::1]x/\n");
    std::string lines = log.end();
    EXPECT_NE(lines.find("Invalid format"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("pa/ss"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("wo:r%d"), std::string::npos) << lines;
}

TEST_F(RouteListTest, KeywordsAndEscapes)
{
    struct {
        const char *option;
        Msg m;
        const char *expect;
    } cases[] = {
        {"KEYWORD=*:HELP", {"1", "46", "helpme"}, "B"},
        {"KEYWORD=*:HELP", {"1", "46", "HEL"}, "A"},
        {"KEYWORD=*:HELP", {"1", "46"}, "A"},
        {"KEYWORD=*:a\\20b", {"1", "46", "A Bc"}, "B"},
        {"KEYWORD=*:a\\\\b", {"1", "46", "a\\b"}, "B"},
        {"KEYWORD=*:a\\\\b", {"1", "46", "ab"}, "A"},
        {"KEYWORD=46?:X", {"1", "461", "x"}, "B"},
        {"KEYWORD=46?:X", {"1", "4612", "x"}, "A"},
        {"KEYWORD=*:*", {"1", "46"}, "B"},
        {"WEAKKEYWORD=*:STOP", {"1", "46", "stop"}, "B"},
    };
    for (const auto &k : cases) {
        routelist_t *l = list(std::string("%46 B ") + k.option + "\n%46 A\n");
        EXPECT_EQ(route(l, k.m), k.expect) << k.option << " kw=" << k.m.keyword;
    }
    // connector entries with a keyword: a failed keyword test goes on
    routelist_t *l = list("IN B KEYWORD=*:GO\nIN A\n");
    EXPECT_EQ(route(l, Msg{"1", "46", "go", "IN"}), "B");
    EXPECT_EQ(route(l, Msg{"1", "46", "no", "IN"}), "A");
}

TEST_F(RouteListTest, TargetOptionsReachTheMessage)
{
    routelist_t *l = list("%46 A,B USERNAME=bob,SET:PRIORITY=5 SET:KEYWORD=k1,SET:KEYWORD=k2,"
                          "PLUGINARG=p1 URL=http://h.test/x\n%47 B\n");
    QE *qe = msg({"1", "4601", "old"});
    qe_option_addint(qe, QAP_OPTION_PRIORITY, 1);
    ASSERT_EQ(route(l, qe), "A");
    EXPECT_EQ(opt(qe, QAP_OPTION_XUSERNAME), "bob");
    EXPECT_EQ(opt(qe, QAP_OPTION_PLUGINARG), "p1");
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_PRIORITY, -1), 5);
    // a key given twice ends with both values, the message's own gone
    std::vector<std::string> kws;
    for (int i = 0; i < qe->oh.noptions; i++) {
        qap_option_t *o = qe->oh.options[i];
        if (o && o->key == QAP_OPTION_KEYWORD && !(o->flags & QAP_OPTION_FLAG_DELETED)) {
            int len = 0;
            const char *v = qap_option_get2(o, &len);
            kws.emplace_back(v, len);
        }
    }
    EXPECT_EQ(kws, (std::vector<std::string>{"k1", "k2"}));
    ASSERT_NE(qe->url, nullptr);
    EXPECT_EQ(std::string(vbuf_notnull(&qe->url->host)), "h.test");
    // every message the entry routes gets its own copy
    QE *second = msg({"1", "4602"});
    ASSERT_EQ(route(l, second), "A");
    ASSERT_NE(second->url, nullptr);
    EXPECT_NE(second->url, qe->url);
    QE *other = msg({"1", "4701"});
    ASSERT_EQ(route(l, other), "B");
    EXPECT_EQ(other->url, nullptr);
    EXPECT_EQ(opt(other, QAP_OPTION_XUSERNAME), "<none>");
    // the routing is recorded for the later parts with the entry's target
    auto calls = neighbours().calls("cmr_add_target");
    ASSERT_EQ(calls.size(), 3u);
}

TEST_F(RouteListTest, PrecedenceWithAndWithoutSession)
{
    // (entries, does a session of the pair route to D, expected)
    struct {
        const char *why;
        const char *text;
        bool session;
        const char *expect;
    } cases[] = {
        {"weak keyword, no session", "%46 A WEAKKEYWORD=*:HI\n%46 B\n", false, "A"},
        {"weak keyword loses to the session", "%46 A WEAKKEYWORD=*:HI\n%46 B\n", true, "D"},
        // a '*' keyword is a '*' entry, weak or not
        {"weak '*' passed over with a session", "%46 A WEAKKEYWORD=*:*\n%46 B\n", true, "B"},
        {"'*' keyword, no session", "%46 A KEYWORD=*:*\n%46 B\n", false, "A"},
        {"'*' passed over with a session; the prefix beats it", "%46 A KEYWORD=*:*\n%46 B\n",
         true, "B"},
        {"strong keyword beats the session", "%46 A KEYWORD=*:HI\n%46 B\n", true, "A"},
        {"prefix beats the session", "%46 B\n", true, "B"},
        {"condition beats the session", "?PRIORITY=1 C\n%46 A KEYWORD=*:*\n", true, "C"},
        {"connector entry loses to a session found before", "%46 A KEYWORD=*:ZZ\nIN B\n", true,
         "D"},
        {"connector entry without a session", "%46 A KEYWORD=*:ZZ\nIN B\n", false, "B"},
        // the session is only looked up when a keyword is tested
        {"no keyword tested, no session", "IN B\n", true, "B"},
    };
    routetarget_t *t = routetarget_create();
    pbuf_append(t->outs, connector_getbyname("D"));
    for (const auto &k : cases) {
        kwsessions_shutdown();
        if (k.session)
            kwsession_add("111", "4600", t, 300);
        Msg m{"111", "4600", "hi", "IN"};
        m.priority = 1;
        EXPECT_EQ(route(list(k.text), m), k.expect) << k.why;
    }
    routetarget_free(t);
}

TEST_F(RouteListTest, KeywordSessionOpensAndIsFollowed)
{
    routelist_t *l = list("%46 A KEYWORD=*:JOIN KEYWORDSESSION=300\n%46 B WEAKKEYWORD=*:*\n");
    EXPECT_EQ(route(l, Msg{"111", "4600", "JOIN"}), "A");
    // later messages of the pair without keyword follow the session
    EXPECT_EQ(route(l, Msg{"111", "4600"}), "A");
    EXPECT_EQ(route(l, Msg{"222", "4600"}), "B");
    kwsession_t *s = kwsession_find("111", "4600");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->lifetime, 300);
    EXPECT_EQ(s->busy, 1); // only this hold: every routing released its own
    kwsession_release(s);
    // KEYWORDSESSION=0 opens none
    routelist_t *zero = list("%46 C KEYWORD=*:X KEYWORDSESSION=0\n%46 B WEAKKEYWORD=*:*\n");
    EXPECT_EQ(route(zero, Msg{"333", "4600", "X"}), "C");
    EXPECT_EQ(route(zero, Msg{"333", "4600"}), "B");
}

TEST_F(RouteListTest, SessionOfAGroupFollowsTheGroup)
{
    routelist_t *l = list("%46 G1 KEYWORD=*:JOIN KEYWORDSESSION=300\n%46 B WEAKKEYWORD=*:*\n");
    EXPECT_EQ(route(l, Msg{"111", "4600", "JOIN"}), "C");
    connector_setflags(connector_getbyname("C"), 1, CONN_F2_BLOCKED);
    // the session still routes into the group, which now picks its other member
    EXPECT_EQ(route(l, Msg{"111", "4600"}), "D");
}

// Sessions opened by routing are saved to the store on real files; after a
// restart (sessions flushed, the store closed, opened and loaded again)
// the pair routes as before. A session that followed a group kept no
// connector in the store and is dropped with a warning.
TEST_F(RouteListTest, SessionsRouteTheSameAfterARestart)
{
    // as the daemon hands the stores the sessions they load
    store_hooks_t saved = store_hooks;
    store_hooks.kwsessions_add_entry = kwsessions_add_entry;
    for (backend_t backend : {BACKEND_TC, BACKEND_LEVELDB}) {
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        kwsession_db_setbackend(backend);
        ASSERT_EQ(routelist_init(1), 0);
        routelist_t *l = list("%46 A KEYWORD=*:JOIN KEYWORDSESSION=300\n"
                              "%46 G1 KEYWORD=*:GRP KEYWORDSESSION=300\n%46 B WEAKKEYWORD=*:*\n");
        EXPECT_EQ(route(l, Msg{"111", "4600", "JOIN"}), "A");
        EXPECT_EQ(route(l, Msg{"222", "4600", "GRP"}), "C");
        kwsessions_shutdown();
        EXPECT_EQ(route(l, Msg{"111", "4600"}), "B") << "sessions are gone with the shut-down";

        zorvtest::LogCapture log(XLOG_WARNING);
        log.begin();
        ASSERT_EQ(routelist_init(1), 0);
        ASSERT_EQ(kwsessions_load(), 0);
        std::string lines = log.end();
        EXPECT_EQ(kwsessions_count(), 1) << backend;
        EXPECT_EQ(route(l, Msg{"111", "4600"}), "A") << backend;
        EXPECT_EQ(route(l, Msg{"222", "4600"}), "B") << backend;
        EXPECT_NE(lines.find("No connectors found, session 222 -> 4600 discarded"),
                  std::string::npos)
            << lines;
        kwsessions_shutdown();
        kwsession_db_setops(nullptr);
        zorvtest::set_spooldir("");
    }
    store_hooks = saved;

    // sessions of an old "kwsessions.dat" route as well
    routelist_t *l = list("%46 A KEYWORD=*:JOIN KEYWORDSESSION=300\n%46 B WEAKKEYWORD=*:*\n");
    std::string dat = dir_.file("kwsessions.dat");
    std::string expires = std::to_string(xgetsecs2(nullptr) + 600);
    ASSERT_TRUE(zorvtest::write_file(dat, "333\n4600\n" + expires +
                                              "\n0\n0\n-1\n0\n0\n0\nuser\n300\nC\n\n"));
    EXPECT_EQ(kwsessions_load_file(dat.c_str(), xgetsecs2(nullptr)), 1);
    EXPECT_EQ(route(l, Msg{"333", "4600"}), "C");
    EXPECT_EQ(route(l, Msg{"334", "4600"}), "B");
}

TEST_F(RouteListTest, LoadBalancingAndStates)
{
    connector_t *x = make("X"), *y = make("Y"), *z = make("Z");
    (void)x;
    (void)z;
    routelist_t *l = list("%46 X,Y,Z LB\n");
    std::string seq;
    for (int i = 0; i < 4; i++)
        seq += route(l, Msg{"1", "46"});
    EXPECT_EQ(seq, "XYZX");
    make("U");
    make("V", DEAD);
    make("W");
    // a fresh list: its target starts anew
    routelist_t *l2 = list("%46 U,V,W LB\n");
    seq.clear();
    for (int i = 0; i < 4; i++)
        seq += route(l2, Msg{"1", "46"});
    EXPECT_EQ(seq, "UWUW");
    (void)y;
}

TEST_F(RouteListTest, FirstUsableAndPreferredRoutes)
{
    make("P1", BLOCKED);
    connector_t *p2 = make("P2");
    make("P3");
    make("F1", FULL);
    make("F2", FULL);
    make("DD", DEAD);
    make("BB", BLOCKED);
    routelist_t *l = list("%461 P1,P2,P3\n%462 BB,DD\n%463 F1,BB,F2\n%464 P2,BB\n%465 F1,P3\n");
    // removed from the configuration after the list was read
    set(p2, CLOSING);
    QE *qe = msg({"1", "461"});
    EXPECT_EQ(route(l, qe), "P3");
    ASSERT_NE(qe->preferredroute, nullptr);
    std::string pref;
    for (int i = 0; i < pbuf_size(qe->preferredroute); i++)
        pref += std::string(connector_name((connector_t *)pbuf_getat(qe->preferredroute, i))) + ",";
    EXPECT_EQ(pref, "P1,P2,");
    struct {
        const char *dest;
        const char *expect;
        int err;
    } cases[] = {
        // nothing usable, none full: the first all the same
        {"462", "BB", 0},
        // every usable connector full: none, and 17
        {"463", "-", 17},
        // the first is closing: none
        {"464", "-", 0},
        {"465", "P3", 0},
    };
    for (const auto &k : cases) {
        int err = 0;
        EXPECT_EQ(route(l, Msg{"1", k.dest}, &err), k.expect) << k.dest;
        EXPECT_EQ(err, k.err) << k.dest;
    }
}

TEST_F(RouteListTest, PluginEntries)
{
    zorvtest::FakePlugin p("rp");
    p.functions = {PLUGIN_FUNC_ROUTE};
    routelist_t *l = list("%45 A\n!rp USERNAME=viaplugin\n%46 B\n");
    struct {
        int result;
        bool has_route;
        const char *route;
        const char *expect;
        int err;
    } cases[] = {
        {0, true, "C", "C", 0},
        {0, true, "G1", "-", 0}, // groups are not looked up; the entry's own target is empty
        {0, true, "NOPE", "-", 0},
        {0, false, "", "B", 0},
        {8, false, "", "-", 8},
    };
    for (const auto &k : cases) {
        p.result = k.result;
        p.has_route = k.has_route;
        p.route = k.route;
        int err = 0;
        QE *qe = msg({"1", "46"});
        EXPECT_EQ(route(l, qe, &err), k.expect) << k.route;
        EXPECT_EQ(err, k.err) << k.route;
        if (std::string(k.expect) == "C") {
            EXPECT_EQ(opt(qe, QAP_OPTION_XUSERNAME), "viaplugin");
        }
    }
    // an entry before the plugin's matches without calling it
    size_t before = p.calls().size();
    EXPECT_EQ(route(l, Msg{"1", "45"}), "A");
    EXPECT_EQ(p.calls().size(), before);
}

// The index of plain destination prefixes chooses exactly as the test of
// every entry in file order, over a list that mixes every kind of entry.
TEST_F(RouteListTest, IndexChoosesAsTheScanInOrder)
{
    std::mt19937 rng(29);
    auto digits = [&](int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += (char)('0' + rng() % 10);
        return s;
    };
    const char *to[] = {"A", "B", "C", "D", "G1", "B,A"};
    std::string pf = dir_.file("mixed-prefixes.txt");
    ASSERT_TRUE(zorvtest::write_file(pf, "4" + digits(2) + "\n<" + digits(2) + "\n"));
    std::string text;
    for (int i = 0; i < 400; i++) {
        std::string target = to[rng() % 6];
        switch (rng() % 12) {
        case 0: text += "%=" + digits(3) + " " + target + "\n"; break;
        case 1: text += "%" + digits(1) + "*" + digits(1) + " " + target + "\n"; break;
        case 2: text += "%/" + digits(1) + "[0-4]+" + digits(1) + " " + target + "\n"; break;
        case 3: text += "?PRIORITY=" + std::to_string(rng() % 4) + " " + target + "\n"; break;
        case 4: text += "%" + digits(2) + " " + target + " KEYWORD=*:K" + digits(1) + "\n"; break;
        case 5: text += "@" + pf + " " + target + "\n"; break;
        case 6: text += "<" + digits(2) + " " + target + "\n"; break;
        case 7: text += "%" + digits(2) + " " + target + " DESTNETWORK=n1\n"; break;
        default: text += (rng() % 2 ? "%" : ">") + digits(1 + rng() % 4) + " " + target + "\n";
        }
    }
    text += "IN B\n";
    routelist_t *l = list(text);
    for (int i = 0; i < 3000; i++) {
        Msg m{digits(4), digits(1 + rng() % 6), "k" + digits(1), rng() % 2 ? "IN" : ""};
        if (rng() % 2)
            m.destnetwork = "n1";
        m.priority = (int)(rng() % 5);
        routelist_use_index(0);
        std::string plain = route(l, m);
        routelist_use_index(1);
        EXPECT_EQ(route(l, m), plain) << m.dest;
    }
}

TEST_F(RouteListTest, RegistryAndRefresh)
{
    zorvtest::ConfigDir base;
    std::string file = base.file("global.txt");
    ASSERT_TRUE(zorvtest::write_file(file, "%46 A\n"));
    dynconf3_t *dc3 = base.load("ROUTING=" + file + "\n");
    ASSERT_NE(dc3, nullptr);
    routelist_refresh(dc3);
    ASSERT_NE(globalroutelist, nullptr);
    routelist_t *global = globalroutelist;
    EXPECT_EQ(std::string(routelist_filename(global)), file);
    EXPECT_EQ(routelists_get(file.c_str(), -1), global);
    EXPECT_EQ(routelists_get(file.c_str(), 3), nullptr);
    EXPECT_EQ(routelist_load(nullptr, file.c_str()), global); // shared by file name
    EXPECT_EQ(route(global, Msg{"1", "46"}), "A");
    // an edit is seen after the next refresh, by the same list object
    ASSERT_TRUE(zorvtest::write_file(file, "%46 B\n%47 C\n"));
    EXPECT_EQ(route(global, Msg{"1", "46"}), "A");
    routelist_refresh(dc3);
    EXPECT_EQ(globalroutelist, global);
    EXPECT_EQ(routelist_size(global), 2);
    EXPECT_EQ(route(global, Msg{"1", "46"}), "B");
    // a vanished file leaves the list empty until it is back
    ASSERT_EQ(unlink(file.c_str()), 0);
    routelist_refresh(dc3);
    EXPECT_EQ(routelist_size(global), 0);
    EXPECT_EQ(route(global, Msg{"1", "46"}), "-");
    EXPECT_EQ(routelist_loadall(), 1); // nothing left to read
    ASSERT_TRUE(zorvtest::write_file(file, "%46 C\n"));
    routelist_refresh(dc3);
    EXPECT_EQ(route(global, Msg{"1", "46"}), "C");
    // loading on demand: a list not loaded is read once
    routelist_t *user = routelist_load(nullptr, base.file("user.txt").c_str());
    EXPECT_EQ(routelist_loadall(), 0); // its file cannot be read
    ASSERT_TRUE(zorvtest::write_file(base.file("user.txt"), "%46 D\n"));
    EXPECT_EQ(routelist_loadit(user), 1); // loaded already (empty)
    EXPECT_EQ(route(user, Msg{"1", "46"}), "-");
    routelist_load(user, nullptr); // marks it to be read again
    EXPECT_EQ(routelist_loadit(user), 1);
    EXPECT_EQ(route(user, Msg{"1", "46"}), "D");
    routelist_clear(user);
    EXPECT_EQ(route(user, Msg{"1", "46"}), "-");
    int n = 0;
    routelists_foreach([](routelist_t *, void *a) { ++*(int *)a; }, &n);
    EXPECT_EQ(n, 2);
    // without ROUTING no global list
    routelist_refresh(base.load("SERVERNAME=x\n"));
    EXPECT_EQ(globalroutelist, nullptr);
    EXPECT_EQ(routelist_route(incc_, nullptr, msg({"1", "46"}), nullptr), nullptr);
}

} // namespace
