// ctest-labels: tsan
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "avl-pellan.h"
#include "confdir.h"
#include "connector.h"
#include "connectorgroup.h"
#include "list.h"
#include "ll.h"
#include "neighbours.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"
#include "testutil.h"

using zorvtest::neighbours;

namespace {

std::string opt(const QE *qe, int key)
{
    const char *p = qe_option_get(qe, key);
    return p ? p : "<none>";
}

// Each test builds its own connectors and groups against a freshly initialised connector registry.
// Groups built by hand through group() are remembered in made_; those that a configuration run
// creates never get there, so TearDown has to clean up both kinds.
class GroupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }

    void SetUp() override
    {
        neighbours().reset();
        connector_init();
    }

    void TearDown() override
    {
        // Groups go before the connectors: their members refer to connectors, which
        // release_connectors then takes away.
        for (connectorgroup_t *g : made_)
            connectorgroup_free(g);
        connectorgroups_cleanup();
        zorvtest::release_connectors();
    }

    // A connector with one idle instance; state ERROR, blocked, closing or
    // full (MAXQUEUESIZE 0) on request.
    enum Kind { OK, BLOCKED, ERROR, CLOSING, FULL };
    // The kinds act at different places: ERROR is a state of the single instance, BLOCKED and
    // CLOSING are flags of the connector itself, and FULL is a limit in its configuration. A new
    // kind has to be set at the place where the selection looks for it.
    connector_t *make(const char *name, Kind kind = OK)
    {
        connector_t *c = connector_create(name);
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_YXE;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        // With a limit of 0 an empty queue already counts as full, so FULL needs no entries
        // queued. The other kinds get -1, under which they are not passed over as full.
        d->maxqueuesize = kind == FULL ? 0 : -1;
        d->maxqueuesize_soft = -1;
        connector_conf_publish(c);
        connectorchild_t *cc = connector_createchild(c);
        if (kind == ERROR)
            cc_setstate(cc, ZORVTHREADSTATE_ERROR);
        if (kind == BLOCKED)
            connector_setflags(c, 1, CONN_F2_BLOCKED);
        if (kind == CLOSING)
            connector_setflags(c, 1, CONN_F2_CLOSING);
        return c;
    }

    // Members are added in the order given, which is the order a FAILOVER group tries them in.
    // Weights are handed on unchecked, so that connectorgroup_add itself has to deal with values
    // such as 0, -3 or 5000.
    connectorgroup_t *group(connectorgroup_type_t type,
                            std::vector<std::pair<connector_t *, int>> members)
    {
        connectorgroup_t *g = connectorgroup_create();
        vbuf_setvbuf(&g->name, "G", 1);
        g->type = type;
        for (auto &m : members)
            connectorgroup_add(g, m.first, m.second);
        made_.push_back(g);
        return g;
    }

    // Asks for n targets in a row and joins their names, "-" meaning no target. The calls advance
    // the group's position, so a pattern holds from the start of a fresh group; it can be read
    // letter by letter as long as the usable members have names of one letter.
    static std::string picks(connectorgroup_t *g, int n)
    {
        std::string s;
        for (int i = 0; i < n; i++) {
            int err = 0;
            connector_t *c = connectorgroup_get_next_target(g, nullptr, &err);
            s += c ? connector_name(c) : "-";
        }
        return s;
    }

    std::vector<connectorgroup_t *> made_;
};

// The derived numbers have to match the members that were really taken. With weights 0, -3 and 6
// one member is left, so divisor, maximum and total are all 6. With 5000 and 999 the first is
// lowered to 999, which gives divisor 999 and total 1998.
TEST_F(GroupTest, WeightsAndDivisor)
{
    connector_t *a = make("A"), *b = make("B"), *c = make("C");
    struct {
        std::vector<std::pair<connector_t *, int>> members;
        int count, gcd, max, total;
    } cases[] = {
        {{{a, 2}, {b, 4}}, 2, 2, 4, 6},
        {{{a, 3}, {b, 1}}, 2, 1, 3, 4},
        {{{a, 0}, {b, -3}, {c, 6}}, 1, 6, 6, 6},   // weights below 1 ignored
        {{{a, 5000}, {b, 999}}, 2, 999, 999, 1998}, // lowered to 999
    };
    for (const auto &k : cases) {
        connectorgroup_t *g = group(CONNECTORGROUP_TYPE_LB, k.members);
        EXPECT_EQ(pbuf_size(g->items), k.count);
        EXPECT_EQ(g->gcd, k.gcd);
        EXPECT_EQ(g->max_weight, k.max);
        EXPECT_EQ(g->total_weight, k.total);
    }
    // The divisor of a number and 0 is the number itself, so a running divisor may start from 0.
    EXPECT_EQ(gcd(12, 18), 6);
    EXPECT_EQ(gcd(7, 0), 7);
}

// The expected patterns fit a threshold that starts at the highest weight and drops by the
// divisor, where members at or above it take a turn. For 2:4 the threshold is 4, then 2: B alone,
// then A and B, which gives BAB and repeats. For 3:1 it is 3, 2, 1: A, A, then A and B.
TEST_F(GroupTest, WeightedRoundRobinPatterns)
{
    connector_t *a = make("A"), *b = make("B"), *blocked = make("X", BLOCKED),
                *failed = make("E", ERROR);
    struct {
        const char *what;
        std::vector<std::pair<connector_t *, int>> members;
        const char *pattern;
    } cases[] = {
        {"3:1 interleaved", {{a, 3}, {b, 1}}, "AAABAAAB"},
        {"2:4", {{a, 2}, {b, 4}}, "BABBAB"},
        // the heavy member blocked: every message to the usable one, never
        // three of four to the blocked member
        {"1 and blocked 4", {{a, 1}, {blocked, 4}}, "AAAAAAAA"},
        {"failed member skipped", {{failed, 5}, {b, 1}}, "BBBB"},
    };
    // A new group per case starts the rotation at its beginning, though the same connectors serve
    // in several groups. The length of the pattern sets how many picks are made.
    for (const auto &k : cases)
        EXPECT_EQ(picks(group(CONNECTORGROUP_TYPE_LB, k.members), (int)strlen(k.pattern)),
                  k.pattern)
            << k.what;
}

// The choice falls in steps: the first usable member in order; failing that, a full or failed one;
// then a blocked one; a closing one not at all. So AB and CE give CE although AB stands first, and
// X1, AB and BB give AB.
TEST_F(GroupTest, FailoverChoiceFallbackAndPreferredRoutes)
{
    connector_t *a = make("A"), *ablocked = make("AB", BLOCKED), *afull = make("AF", FULL),
                *bfull = make("BF", FULL), *cerr = make("CE", ERROR), *b = make("B"),
                *c = make("C"), *x1 = make("X1", CLOSING), *x2 = make("X2", CLOSING),
                *bblocked = make("BB", BLOCKED);
    struct {
        const char *what;
        std::vector<connector_t *> members;
        const char *chosen;
        // A choice, even a fallback, sets the code to 0. When all members are closing the 99
        // stays, so a caller must look at the returned target and not at the code alone.
        int err;           // *err afterwards, set to 99 before
        const char *group; // GROUP option
        // Holds the members passed over ahead of a usable one, such as AB when B is taken. A
        // fallback leaves it empty: CE is chosen after AB was skipped, yet nothing is recorded.
        std::vector<std::string> preferred;
    } cases[] = {
        {"first usable", {a, b, c}, "A", 0, "G", {}},
        {"blocked first", {ablocked, b, c}, "B", 0, "G", {"AB"}},
        {"full and failed: fallback, err 0", {afull, bfull, cerr}, "AF", 0, "G", {}},
        {"full passed over", {afull, b}, "B", 0, "G", {"AF"}},
        {"blocked only when all are", {x1, ablocked, bblocked}, "AB", 0, "G", {}},
        {"failed member before a blocked one", {ablocked, cerr}, "CE", 0, "G", {}},
        {"all closing", {x1, x2}, "-", 99, "<none>", {}},
    };
    for (const auto &k : cases) {
        std::vector<std::pair<connector_t *, int>> m;
        for (connector_t *c : k.members)
            m.push_back({c, 1});
        connectorgroup_t *g = group(CONNECTORGROUP_TYPE_FAILOVER, m);
        QE *qe = qe_create();
        // A GROUP value left from earlier routing must not survive: it is replaced by the group's
        // name, or removed when no member can be chosen.
        qe_option_add(qe, QAP_OPTION_GROUP, "stale");
        int err = 99;
        connector_t *t = connectorgroup_get_next_target(g, qe, &err);
        EXPECT_EQ(t ? connector_name(t) : "-", std::string(k.chosen)) << k.what;
        EXPECT_EQ(err, k.err) << k.what;
        EXPECT_EQ(opt(qe, QAP_OPTION_GROUP), k.group) << k.what;
        std::vector<std::string> preferred;
        // The list may be null when nothing was passed over, hence the test before its size is
        // read.
        for (int i = 0; qe->preferredroute && i < pbuf_size(qe->preferredroute); i++)
            preferred.push_back(connector_name((connector_t *)pbuf_getat(qe->preferredroute, i)));
        EXPECT_EQ(preferred, k.preferred) << k.what;
        qe_free(qe);
    }
}

TEST_F(GroupTest, ConfigurationRunsAndLookUps)
{
    make("A");
    make("B");
    zorvtest::ConfigDir base;
    // B has no weight and gets 1, as the listing further down shows. NOPE is no connector and is
    // left out without failing the run.
    dynconf3_t *s1 = base.load("CONNECTORGROUP LBG <\n"
                               "TYPE=LB\n"
                               "CONNECTOR=A:3\n"
                               "CONNECTOR=B\n"
                               "CONNECTOR=NOPE:2\n"
                               ">\n"
                               "CONNECTORGROUP ODD <\n"
                               "TYPE=ROUNDROBIN\n"
                               "CONNECTOR=B\n"
                               ">\n");
    ASSERT_NE(s1, nullptr);
    EXPECT_NE(connectorgroup_create_all(s1, 1), 0) << "an unknown type fails verification";
    // Outside verification the unknown type is tolerated and ODD becomes a FAILOVER group.
    EXPECT_EQ(connectorgroup_create_all(s1, 0), 0);
    connectorgroup_t *lbg = connectorgroup_get("LBG");
    ASSERT_NE(lbg, nullptr);
    EXPECT_EQ(lbg->type, CONNECTORGROUP_TYPE_LB);
    EXPECT_EQ(pbuf_size(lbg->items), 2) << "the unknown connector is skipped";
    ASSERT_NE(connectorgroup_get("ODD"), nullptr);
    EXPECT_EQ(connectorgroup_get("ODD")->type, CONNECTORGROUP_TYPE_FAILOVER);

    // the management answer lists both groups with their members
    qap_oh_t oh;
    qap_oh_init(&oh, 8);
    EXPECT_EQ(qap_gengroupinfo(nullptr, &oh), 0);
    std::string listed;
    for (int i = 0; i < oh.noptions; i++) {
        qap_option_t *o = oh.options[i];
        const char *v = qap_option_get2(o, nullptr);
        listed += std::string(qap_getkeyword(o->key)) + "=" + (v ? v : "") + ";";
    }
    qap_oh_destroy(&oh);
    // TYPE is the numeric value of the group type, 0 for LB and 1 for FAILOVER. INSTANCE counts
    // the members from 0 within their group.
    EXPECT_EQ(listed, "NAME=LBG;TYPE=0;INSTANCE=0;CONNECTORNAME=A;PRIORITY=3;INSTANCE=1;"
                      "CONNECTORNAME=B;PRIORITY=1;NAME=ODD;TYPE=1;INSTANCE=0;CONNECTORNAME=B;"
                      "PRIORITY=1;");

    // a connector's name wins over a group's; a group yields a member
    QE *qe = qe_create();
    int err = 0;
    EXPECT_STREQ(connector_name(connector_get_routing_target("A", qe, &err)), "A");
    EXPECT_EQ(opt(qe, QAP_OPTION_GROUP), "<none>");
    EXPECT_NE(connector_get_routing_target("LBG", qe, &err), nullptr);
    EXPECT_EQ(opt(qe, QAP_OPTION_GROUP), "LBG");
    // An unknown name must also clear the GROUP that the look-up of LBG has just left in the same
    // entry.
    EXPECT_EQ(connector_get_routing_target("NONE", qe, &err), nullptr);
    EXPECT_EQ(opt(qe, QAP_OPTION_GROUP), "<none>");
    qe_free(qe);

    // a section gone from the next run hides its group; the object stays
    dynconf3_t *s2 = base.load("CONNECTORGROUP LBG <\nTYPE=FAILOVER\nCONNECTOR=B\n>\n");
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(connectorgroup_create_all(s2, 0), 0);
    EXPECT_EQ(connectorgroup_get("ODD"), nullptr);
    // The same object is reconfigured in place, so pointers taken before the second run stay
    // valid. Its members are replaced and not added to, and current goes back to -1, which starts
    // the rotation afresh.
    EXPECT_EQ(connectorgroup_get("LBG"), lbg);
    EXPECT_EQ(lbg->type, CONNECTORGROUP_TYPE_FAILOVER);
    EXPECT_EQ(lbg->current, -1);

    // the walk sees every group ever configured
    std::vector<std::string> walked;
    // The lambda captures nothing, because the callback is a plain function pointer; the result
    // vector travels through arg instead. ODD is still walked although connectorgroup_get no
    // longer finds it.
    connectorgroup_foreach(
        [](const char *name, pbuf_t *members, void *arg) {
            ((std::vector<std::string> *)arg)->push_back(std::string(name) + ":" +
                                                         std::to_string(pbuf_size(members)));
        },
        &walked);
    EXPECT_EQ(walked, (std::vector<std::string>{"LBG:1", "ODD:1"}));
}

} // namespace
