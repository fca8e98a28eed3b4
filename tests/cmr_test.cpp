// ctest-labels: tsan
// zorv-real: cmr
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cmr.h"
#include "connector.h"
#include "currentconf.h"
#include "list.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "routelist.h"
#include "udh.h"
#include "util.h"
#include "testutil.h"

namespace {

// These tests record one part of a concatenated message with cmr_add_target and check that
// cmr_route sends the other parts to the same connector, with cmr_size showing when the entry
// ends. IN is the only connector flagged CONN_F_CMR, so cc is the child whose parts can follow an
// entry, while plaincc stands for a receiver without it. The add and route helpers free the
// message they are given; a test that inspects a message after routing calls cmr_route itself and
// frees it.
struct Cmr : ::testing::Test {
    connector_t *in = nullptr, *plain = nullptr, *b = nullptr, *c = nullptr;
    connectorchild_t *cc = nullptr, *plaincc = nullptr;
    routetarget_t *target = nullptr;

    connector_t *make(const char *name)
    {
        connector_t *x = connector_create(name);
        connector_add(x);
        return x;
    }
    void SetUp() override
    {
        zorvtest::register_lists_and_options();
        zorvtest::neighbours().reset();
        connector_init();
        in = make("IN");
        connector_setflags(in, 0, CONN_F_CMR);
        plain = make("PLAIN");
        b = make("B");
        c = make("C");
        cc = connectorchild_create(in, 1);
        plaincc = connectorchild_create(plain, 1);
        // the keyword entry's target: a user name and a SET: option given
        // twice
        target = routetarget_create();
        // The target owns its user name, so the initial one is freed first and the new one is a
        // heap copy.
        zorv_free(target->username);
        target->username = xstrdup("routed-user");
        pbuf_append(target->options, qap_option_create_string(QAP_OPTION_SERVICETYPE, "s1", 2));
        pbuf_append(target->options, qap_option_create_string(QAP_OPTION_SERVICETYPE, "s2", 2));
    }
    void TearDown() override
    {
        // Entries go while the connectors they point to still exist, and the children go before
        // their connectors.
        cmr_destroy();
        routetarget_free(target);
        connectorchild_destroy(cc);
        connectorchild_destroy(plaincc);
        zorvtest::release_connectors();
        qap_options_shutdown();
    }
    // The part carries its own SERVICETYPE, "own", so a test can tell whether a target's options
    // replace it or are merely added. The caller must free the result.
    static QE *part(int ref, int seq, int max, const char *source = "111", const char *dest = "222")
    {
        QE *qe = qe_create();
        qe->udh = udh_create(0);
        qe->udh->concatref = ref;
        qe->udh->concatseq = seq;
        qe->udh->concatmax = max;
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, source);
        qe_option_add(qe, QAP_OPTION_DESTADDR, dest);
        qe_option_add(qe, QAP_OPTION_SERVICETYPE, "own");
        return qe;
    }
    // the connector cmr_route gives the part, by name ("" for none)
    std::string route(QE *qe, connectorchild_t *from = nullptr)
    {
        connector_t *to = cmr_route(from ? from : cc, qe);
        std::string name = to ? to->name : "";
        qe_free(qe);
        return name;
    }
    // Without from the part counts as received on IN. The message is freed at once, so later
    // routing cannot depend on it.
    void add(QE *qe, connector_t *to, connector_t *from = nullptr, const routetarget_t *t = nullptr)
    {
        cmr_add_target(qe, from ? from : in, to, t);
        qe_free(qe);
    }
};

TEST_F(Cmr, LaterPartsFollowTheFirstWithItsTarget)
{
    add(part(7, 1, 3), b, nullptr, target);
    EXPECT_EQ(cmr_size(), 1);
    QE *two = part(7, 2, 3);
    EXPECT_EQ(cmr_route(cc, two), b);
    EXPECT_STREQ(qe_option_get(two, QAP_OPTION_XUSERNAME), "routed-user");
    std::vector<std::string> types;
    // Walking all options is needed because the key occurs twice; a single lookup could not show
    // that both values arrived in order.
    qe_foreach_option(
        two,
        [](qap_option_t *o, void *arg) {
            if (o->key == QAP_OPTION_SERVICETYPE)
                ((std::vector<std::string> *)arg)->push_back(qap_option_get(o));
        },
        &types);
    EXPECT_EQ(types, (std::vector<std::string>{"s1", "s2"})) << "the message's own value is replaced";
    qe_free(two);
    EXPECT_EQ(route(part(7, 3, 3)), "B");
    EXPECT_EQ(cmr_size(), 0) << "the last part ends the entry";
    EXPECT_EQ(route(part(7, 4, 3)), "");
}

TEST_F(Cmr, EntriesAreKeyedAndCountedSoundly)
{
    // two senders, same reference and destination: separate entries
    add(part(9, 1, 2, "alice"), b);
    add(part(9, 1, 2, "bob"), c);
    EXPECT_EQ(cmr_size(), 2);
    EXPECT_EQ(route(part(9, 2, 2, "bob")), "C");
    EXPECT_EQ(route(part(9, 2, 2, "alice")), "B");
    EXPECT_EQ(cmr_size(), 0);

    // a repeated part counts once: it cannot end the entry early
    add(part(5, 1, 3), b);
    // Parts 1, 2 and 2 again make three calls but only two distinct parts of 3, so the entry stays
    // until part 3.
    EXPECT_EQ(route(part(5, 2, 3)), "B");
    EXPECT_EQ(route(part(5, 2, 3)), "B");
    EXPECT_EQ(cmr_size(), 1);
    EXPECT_EQ(route(part(5, 3, 3)), "B");
    EXPECT_EQ(cmr_size(), 0);

    // messages that never make or use an entry
    add(part(6, 1, 1), b);                // not concatenated
    // Reference 6 is used for all the refused cases, so the size of 0 covers them together.
    add(part(6, 1, 2), b, plain);         // received without CMR
    add(part(6, 1, 2), nullptr);          // no outgoing connector
    EXPECT_EQ(cmr_size(), 0);
    add(part(6, 1, 2), b);
    // An entry for this message exists, yet a part from PLAIN neither uses nor completes it: the
    // size is still 1 below.
    EXPECT_EQ(route(part(6, 2, 2), plaincc), "");
    QE *none = qe_create();
    EXPECT_EQ(cmr_route(cc, none), nullptr);
    qe_free(none);
    EXPECT_EQ(cmr_size(), 1);
}

TEST_F(Cmr, ARemovedConnectorLetsTheRestBeRoutedAfresh)
{
    add(part(3, 1, 3), b);
    connector_setflags(b, 1, CONN_F2_CLOSING);
    EXPECT_EQ(route(part(3, 2, 3)), "") << "the removed connector is not returned";
    // the router chose C for part two: part three follows it, and the entry
    // ends with it, as every part was counted
    add(part(3, 2, 3), c);
    // An entry started afresh for C would hold only parts 2 and 3 of 3 and remain; the size of 0
    // shows that part 1 still counts.
    EXPECT_EQ(route(part(3, 3, 3)), "C");
    EXPECT_EQ(cmr_size(), 0);
}

TEST_F(Cmr, ExpiryByLifetime)
{
    add(part(1, 1, 2), b);
    time_t now = get_timing_secs();
    EXPECT_EQ(cmr_expire_at(now + 1000, 0), 0) << "lifetime 0 keeps entries";
    {
        zorvtest::CurrentConfig conf("CMREXPIRE=0\n");
        cmr_expire();
    }
    EXPECT_EQ(cmr_size(), 1);
    EXPECT_EQ(cmr_expire_at(now + 60, 60), 0);
    // An entry goes only once its age exceeds the lifetime: 60 seconds of 60 keeps it, 61 drops
    // it. The result is the number dropped.
    EXPECT_EQ(cmr_expire_at(now + 61, 60), 1);
    EXPECT_EQ(cmr_size(), 0);
    EXPECT_EQ(cmr_expire_at(now + 61, 60), 0) << "an empty list";
}

TEST_F(Cmr, ThreadsRecordAndRouteTogether)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this, t] {
            for (int ref = 0; ref < 200; ref++) {
                // The thread number as sender keeps the threads' entries apart, although all use
                // references 0 to 199.
                std::string src = std::to_string(t);
                add(part(ref, 1, 3, src.c_str()), b, nullptr, target);
                // Part 3 comes before part 2 here, so the entry must end by the count of parts,
                // not on seeing the highest number.
                EXPECT_EQ(route(part(ref, 3, 3, src.c_str())), "B");
                EXPECT_EQ(route(part(ref, 2, 3, src.c_str())), "B");
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(cmr_size(), 0);
}

} // namespace
