// zorv-real: routelist cmr
// Concatenated parts routed through a route list: the first part records
// the connector and the entry's target, and the later parts follow it
// whatever the list would choose by then.
#include <gtest/gtest.h>

#include <string>

#include "cmr.h"
#include "connector.h"
#include "kwsession.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "routelist.h"
#include "testutil.h"
#include "udh.h"

namespace {

// The limits are set between begin and publish; with -1 in both, a full queue can't sway which
// connector the list picks.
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

// Parts share reference 5, a total of 3 and the pair 111 to 222, so only seq tells them apart and
// they count as one message.
QE *part(int seq)
{
    QE *qe = qe_create();
    qe->udh = udh_create(0);
    qe->udh->concatref = 5;
    qe->udh->concatseq = seq;
    qe->udh->concatmax = 3;
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "111");
    qe_option_add(qe, QAP_OPTION_DESTADDR, "222");
    return qe;
}

std::string name(connector_t *c)
{
    // A null connector becomes "-", since building a std::string from a null pointer is undefined.
    return c ? connector_name(c) : "-";
}

TEST(RouteListCmr, LaterPartsFollowTheFirstWhileTheListMovesOn)
{
    zorvtest::register_lists_and_options();
    connector_init();
    routelist_init(0);
    connector_t *in = make("IN");
    connector_setflags(in, 0, CONN_F_CMR);
    connectorchild_t *cc = connector_createchild(in);
    make("B");
    make("C");
    zorvtest::TempDir dir;
    std::string file = dir.file("routes.txt");
    // The prefix 222 also matches 2229, so an unrelated message can take a turn in the same LB
    // rotation.
    ASSERT_TRUE(zorvtest::write_file(file, "%222 B,C LB USERNAME=u1,SET:SERVICETYPE=s1\n"));
    routelist_t *list = routelist_load(nullptr, file.c_str());
    // Loading by name only registers the list; its entries are read here, before the first
    // routing.
    routelist_loadall();

    QE *one = part(1);
    EXPECT_EQ(name(routelist_route(cc, list, one, nullptr)), "B");
    EXPECT_EQ(cmr_size(), 1);
    QE *other = qe_create();
    qe_option_add(other, QAP_OPTION_DESTADDR, "2229");
    EXPECT_EQ(name(routelist_route(cc, list, other, nullptr)), "C") << "the list moved on";
    // These calls get no list, and each part is built without a username or service type, so B, u1
    // and s1 can only come from what part 1 recorded.
    for (int seq : {2, 3}) {
        QE *p = part(seq);
        EXPECT_EQ(name(cmr_route(cc, p)), "B") << seq;
        EXPECT_STREQ(qe_option_get(p, QAP_OPTION_XUSERNAME), "u1");
        EXPECT_STREQ(qe_option_get(p, QAP_OPTION_SERVICETYPE), "s1");
        qe_free(p);
    }
    // Part 3 completes the message, so the record counted after part 1 is gone.
    EXPECT_EQ(cmr_size(), 0);
    qe_free(one);
    qe_free(other);
    cmr_destroy();
    routelist_shutdown();
    kwsessions_shutdown();
    zorvtest::release_connectors();
}

} // namespace
