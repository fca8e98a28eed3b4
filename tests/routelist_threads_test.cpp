// ctest-labels: tsan
// zorv-real: routelist
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "confdir.h"
#include "connector.h"
#include "kwsession.h"
#include "qap.h"
#include "queue.h"
#include "routelist.h"
#include "testutil.h"

namespace {

connector_t *make(const char *name)
{
    connector_t *c = connector_create(name);
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_YXE;
    connector_add(c);
    connconf_t *d = connector_conf_begin(c);
    d->maxqueuesize = -1;
    d->maxqueuesize_soft = -1;
    connector_conf_publish(c);
    connector_createchild(c);
    return c;
}

// The text of one edition of the list: filler entries that never match
// the routed destinations, then the route of 46 to one connector.
std::string edition(const char *to, int filler)
{
    std::string s;
    for (int i = 0; i < filler; i++)
        s += "%99" + std::to_string(i) + " A KEYWORD=*:K" + std::to_string(i) + "\n";
    // keyword routings open sessions that later messages of the pair follow
    s += "?PRIORITY=9 A\n%/^47 A\n%46 " + std::string(to) + " KEYWORD=*:JOIN KEYWORDSESSION=60\n";
    s += "%46 " + std::string(to) + " WEAKKEYWORD=*:*\n%46 " + std::string(to) + " LB\n";
    return s;
}

// Routing threads never wait for a refresh and never see a half-read or
// freed list: every answer comes from an edition of the list (or from a
// keyword session one of them opened).
TEST(RouteListThreads, RoutingWhileTheListsAreRefreshed)
{
    zorvtest::register_lists_and_options();
    connector_init();
    routelist_init(0);
    connector_t *a = make("A"), *b = make("B"), *c = make("C");
    zorvtest::ConfigDir base;
    std::string file = base.file("routes.txt");
    ASSERT_TRUE(zorvtest::write_file(file, edition("B", 20)));
    dynconf3_t *dc3 = base.load("ROUTING=" + file + "\n");
    ASSERT_NE(dc3, nullptr);
    routelist_refresh(dc3);
    routelist_t *list = globalroutelist;
    ASSERT_NE(list, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<long> routed{0}, wrong{0};
    std::vector<std::thread> routers;
    for (int t = 0; t < 8; t++)
        routers.emplace_back([&, t] {
            while (!stop.load()) {
                QE *qe = qe_create();
                qe_option_add(qe, QAP_OPTION_SOURCEADDR, ("1" + std::to_string(t)).c_str());
                qe_option_add(qe, QAP_OPTION_DESTADDR, "4612345");
                if (routed.load() % 3 == 0)
                    qe_option_add(qe, QAP_OPTION_KEYWORD, "join");
                connector_t *got = routelist_route(nullptr, list, qe, nullptr);
                if (got != b && got != c)
                    wrong++;
                routed++;
                qe_free(qe);
            }
            connector_pins_drop();
        });
    for (int i = 0; i < 1000; i++) {
        ASSERT_TRUE(zorvtest::write_file(file, edition(i % 2 ? "B" : "C,B", 20 + i % 7)));
        routelist_refresh(dc3);
        ASSERT_EQ(globalroutelist, list); // the list keeps its identity
    }
    stop = true;
    for (auto &t : routers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(routed.load(), 0);
    (void)a;
    routelist_shutdown();
    kwsessions_shutdown();
    zorvtest::release_connectors();
}

} // namespace
