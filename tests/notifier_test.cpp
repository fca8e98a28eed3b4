// ctest-labels: tsan
// zorv-real: notifier
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avl-pellan.h"
#include "connector.h"
#include "connectorqueue.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "logcapture.h"
#include "memory.h"
#include "neighbours.h"
#include "notifier.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"
#include "testutil.h"

using zorvtest::neighbours;

namespace {

// The wall clock the notifiers read, set by the tests; while ticking, each
// read is a microsecond later than the one before, as a real clock may be.
std::atomic<long> clock_secs{1700000000};
// Counts clock reads while ticking is on. SetUp does not reset it, so tests may rely on later
// reads being later, not on a particular microsecond.
std::atomic<long> clock_ticks{0};
std::atomic<bool> ticking{false};

// Without ticking, reads within one clock_secs give the same time, so a test decides exactly when
// an interval is over. With ticking, the microseconds wrap to 0 after 999999 while the second
// stays, so time goes forward as long as fewer than a million reads are made.
void test_clock(struct timeval *now)
{
    now->tv_sec = clock_secs.load();
    now->tv_usec = ticking ? ++clock_ticks % 1000000 : 0;
}

// Builds the notifiers of NOTIFY values; NULL as notifier_create_from_list.
notifiers_t *parse(const std::vector<std::string> &values)
{
    // The lambda is the list's destructor for its vbufs. The list is freed before the notifiers
    // are returned, so what the tests read from them must not depend on it.
    pbuf_t *list = pbuf_create(4, 4, [](void *v) { vbuf_destroy((vbuf_t *)v); });
    for (const auto &v : values)
        pbuf_append(list, vbuf_createbuf(v.c_str()));
    notifiers_t *n = notifier_create_from_list(list);
    pbuf_free(list);
    return n;
}

// Borrows the first notifier of one type, or gives nullptr when parsing failed or that type has no
// list. The pointer is good until notifier_free is called on the whole set.
const notifier_t *first(const notifiers_t *all, int type)
{
    return all && all->lists[type] ? (const notifier_t *)pbuf_getat(all->lists[type], 0)
                                    : nullptr;
}

TEST(NotifierGrammar, ValuesParseOrFailWithTheirMessage)
{
    // The NotifierGrammar tests have no fixture, so each sets up the options itself before it
    // parses values that name them.
    qap_init_options();
    zorvtest::LogCapture logs(XLOG_DEBUG2);
    // One NOTIFY value and what it must become. The interval is in seconds: 5m gives 5 * 60 = 300,
    // 45s gives 45 and a bare 30 stays 30. For a refused value just the message is compared, so
    // its other fields are fillers.
    struct Case {
        const char *value;
        int type; // -1: refused
        int threshold, interval;
        // options holds the parsed options as KEY=value joined by one space, in their stored
        // order. message is a part of the log to be found, and nullptr skips that check.
        const char *connector, *destaddr, *options, *message;
    } cases[] = {
        {"STATECHANGE:5m:SMS:4670000001", NOTIFIER_STATE_CHANGE, 0, 300, "SMS", "4670000001", "",
         "has type 0 (value 0) and interval 300, notify via `SMS' to `4670000001'"},
        {"STATECHANGE:45s:SMS:467", NOTIFIER_STATE_CHANGE, 0, 45, "SMS", "467", "", nullptr},
        {"FLOOD:30:SMS:467", NOTIFIER_FLOOD, 0, 30, "SMS", "467", "", nullptr},
        {"QUEUESIZE>100:0:OUT 1:+4670", NOTIFIER_QUEUE_SIZE_OVER, 100, 0, "OUT 1", "+4670", "",
         nullptr},
        // options; an unfinished option value is taken as it is
        {"FLOOD:1m:SMS:467:PRIORITY=1,SOURCEADDR=Zorv GW", NOTIFIER_FLOOD, 0, 60, "SMS", "467",
         "PRIORITY=1 SOURCEADDR=Zorv GW", nullptr},
        {"FLOOD:1m:SMS:467:SOURCEADDR=a:b=c", NOTIFIER_FLOOD, 0, 60, "SMS", "467",
         "SOURCEADDR=a:b=c", nullptr},
        // an empty interval is 0 seconds, an empty threshold 0
        {"QUEUESIZE>:m:SMS:467", NOTIFIER_QUEUE_SIZE_OVER, 0, 0, "SMS", "467", "", nullptr},

        {"statechange:5m:SMS:467", -1, 0, 0, "", "", "", "unknown notifier type `statechange'"},
        {"QUEUESIZE:5:SMS:467", -1, 0, 0, "", "", "", "unknown notifier type `QUEUESIZE'"},
        {"FLOODS:5:SMS:467", -1, 0, 0, "", "", "", "unknown notifier type `FLOODS'"},
        {"STATECHANGE>5:5:SMS:467", -1, 0, 0, "", "", "", "unknown notifier type `STATECHANGE'"},
        {"QUEUESIZE>1x:5:SMS:467", -1, 0, 0, "", "", "",
         "invalid separator `x' after interval in `QUEUESIZE>1x:5:SMS:467'"},
        {"STATECHANGE:5h:SMS:467", -1, 0, 0, "", "", "",
         "unknown time unit h in `STATECHANGE:5h:SMS:467'"},
        {"STATECHANGE:5ms:SMS:467", -1, 0, 0, "", "", "",
         "invalid separator `s' after interval in `STATECHANGE:5ms:SMS:467'"},
        // a system option may not be set, nor an unknown one
        {"FLOOD:5:SMS:467:ROUTE=OTHER", -1, 0, 0, "", "", "", "invalid option name `ROUTE'"},
        {"FLOOD:5:SMS:467:NOSUCHOPTION=1", -1, 0, 0, "", "", "",
         "invalid option name `NOSUCHOPTION'"},
        {"FLOOD:5:SMS:467:PRIO-RITY=1", -1, 0, 0, "", "", "",
         "invalid character `-' in option name in `FLOOD:5:SMS:467:PRIO-RITY=1'"},
        // values that end too early
        {"FLOOD:5:SMS:467:", -1, 0, 0, "", "", "",
         "notifier config `FLOOD:5:SMS:467:' missing one or more fields"},
        {"FLOOD:5:SMS:467:PRIORITY=1,", -1, 0, 0, "", "", "", "missing one or more fields"},
        {"FLOOD:5:SMS", -1, 0, 0, "", "", "", "missing one or more fields"},
        {"FLOOD:5", -1, 0, 0, "", "", "", "missing one or more fields"},
        {"FLOOD", -1, 0, 0, "", "", "", "missing one or more fields"},
        {"QUEUESIZE>10", -1, 0, 0, "", "", "", "missing one or more fields"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // begin and end enclose a single parse, so a message logged for an earlier case cannot
        // satisfy this one.
        logs.begin();
        notifiers_t *all = parse({c.value});
        std::string log = logs.end();
        if (c.type < 0) {
            EXPECT_EQ(all, nullptr);
        } else {
            ASSERT_NE(all, nullptr);
            // The value must land in the list of its own type, and the lists of the other types
            // must stay NULL instead of being empty.
            for (int t = 0; t < NOTIFIER_TYPES; t++)
                EXPECT_EQ(all->lists[t] != nullptr, t == c.type) << t;
            const notifier_t *n = first(all, c.type);
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->value, c.threshold);
            EXPECT_EQ(n->interval, c.interval);
            EXPECT_STREQ(n->connector, c.connector);
            EXPECT_STREQ(n->destaddr, c.destaddr);
            std::string opts;
            for (int i = 0; i < n->oh.noptions; i++) {
                const qap_option_t *o = n->oh.options[i];
                opts += std::string(opts.empty() ? "" : " ") + qap_getkeyword(o->key) + "=" +
                        qap_option_get(o);
            }
            EXPECT_EQ(opts, c.options);
        }
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
        // For refused values this passes NULL, which notifier_free has to accept.
        notifier_free(all);
    }
}

TEST(NotifierGrammar, OneBadValueDropsEveryNotifier)
{
    qap_init_options();
    notifiers_t *all = parse({"STATECHANGE:5m:SMS:1", "FLOOD:1:SMS:2", "FLOOD:1:SMS:3"});
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->lists[NOTIFIER_QUEUE_SIZE_OVER], nullptr);
    ASSERT_EQ(pbuf_size(all->lists[NOTIFIER_FLOOD]), 2);
    // Notifiers of one type keep the order of their values: index 1 is the third value given, the
    // second FLOOD.
    EXPECT_STREQ(((const notifier_t *)pbuf_getat(all->lists[NOTIFIER_FLOOD], 1))->destaddr, "3");
    notifier_free(all);
    // Type names are case-sensitive, so flood is unknown, and the valid STATECHANGE before it is
    // given up too. The caller gets NULL, the same as for an empty or a NULL list, and not a
    // partial set.
    EXPECT_EQ(parse({"STATECHANGE:5m:SMS:1", "flood:1:SMS:2"}), nullptr);
    EXPECT_EQ(parse({}), nullptr);
    EXPECT_EQ(notifier_create_from_list(nullptr), nullptr);
}

// A secret option is a message option like any other, but the value never
// reaches a log line.
TEST(NotifierGrammar, SecretOptionsAreNotLogged)
{
    qap_init_options();
    // Contains a colon, which separates the fields earlier in a value, but no comma, since a comma
    // ends an option.
    const std::string secret = "s/e@c:r%et";
    zorvtest::LogCapture logs(XLOG_DEBUG2);
    logs.begin();
    // Three ways through the parser once the secret has been read: success, a bad option name
    // after it, and a value that ends after the comma. The last two have log messages that quote
    // the whole value, so each could give the secret away.
    notifiers_t *good = parse({"FLOOD:5:SMS:467:NEWPASSWORD=" + secret + ",PRIORITY=1"});
    notifiers_t *bad = parse({"FLOOD:5:SMS:467:NEWPASSWORD=" + secret + ",PRIO-RITY=1"});
    notifiers_t *cut = parse({"FLOOD:5:SMS:467:NEWPASSWORD=" + secret + ","});
    std::string log = logs.end();
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(cut, nullptr);
    EXPECT_STREQ(qap_oh_get(&first(good, NOTIFIER_FLOOD)->oh, QAP_OPTION_NEWPASSWORD),
                 secret.c_str());
    // Shows that the value was logged up to the secret. Without this the search below would also
    // pass on an empty log.
    EXPECT_NE(log.find("parse `FLOOD:5:SMS:467:NEWPASSWORD="), std::string::npos) << log;
    EXPECT_NE(log.find("missing one or more fields"), std::string::npos) << log;
    // The two fragments lie on either side of the colon, so a log line that hides just one part of
    // the secret is caught as well.
    for (const std::string &part : {secret, std::string("e@c"), std::string("r%et")})
        EXPECT_EQ(log.find(part), std::string::npos) << log;
    notifier_free(good);
}

// Runs the notifiers on a connector SMS with one instance. The neighbours double records the calls
// made to other modules, and sent() turns the recorded hand-overs back into options. Each test
// starts at the same second with an empty record, so expected totals count from zero.
class NotifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }
    void SetUp() override
    {
        neighbours().reset();
        notifier_set_clock(test_clock);
        clock_secs = 1700000000;
        ticking = false;
        connector_init();
        sms_ = add("SMS");
        cc_ = connector_createchild(sms_);
    }
    void TearDown() override
    {
        notifier_set_clock(nullptr);
        zorvtest::release_connectors();
    }
    connector_t *add(const char *name)
    {
        connector_t *c = connector_create(name);
        connector_add(c);
        return c;
    }
    // Publishes a block with the notifiers of these NOTIFY values.
    void notify(connector_t *c, const std::vector<std::string> &values)
    {
        notifiers_t *n = parse(values);
        ASSERT_NE(n, nullptr);
        // The set passes to the configuration block that is published next, so neither this helper
        // nor the tests free it.
        connector_conf_begin(c)->notifiers = n;
        connector_conf_publish(c);
        connector_pins_drop();
    }
    // The notifications handed over: the target's name ("target") and the
    // entry's options by keyword.
    using Sent = std::map<std::string, std::string>;
    // Returns everything handed over since SetUp, so sizes are running totals. Arguments are split
    // at a comma followed by a space. A text such as (SMS,0) stays whole because no space follows
    // its comma, but an expected value containing both characters would be cut in two.
    std::vector<Sent> sent()
    {
        std::vector<Sent> out;
        for (const auto &call : neighbours().calls("connector_routeto")) {
            // cc, flags, "target", id, then KEY=value for each option
            std::vector<std::string> fields;
            for (size_t pos = 0;;) {
                size_t end = call.args.find(", ", pos);
                // For the last field end is npos, and substr then takes the rest of the string.
                fields.push_back(call.args.substr(pos, end - pos));
                if (end == std::string::npos)
                    break;
                pos = end + 2;
            }
            Sent s;
            s["target"] = fields.size() > 2 ? fields[2] : "";
            for (size_t i = 4; i < fields.size(); i++) {
                // Splits at the first equals sign, so a value may contain more of them.
                size_t eq = fields[i].find('=');
                s[fields[i].substr(0, eq)] = fields[i].substr(eq + 1);
            }
            out.push_back(s);
        }
        return out;
    }
    void queue(int n)
    {
        // straight into the queue: an enqueue would tell the notifiers itself
        for (int i = 0; i < n; i++) {
            QE *qe = qe_create();
            // Numbers restart at 1 with each call: queue(99) followed by queue(1) leaves two
            // entries numbered 1.
            qe->id_private = i + 1;
            list_insertx(sms_->queue, qe);
        }
    }
    connector_t *sms_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

TEST_F(NotifierTest, TextsOfTheThreeEvents)
{
    connector_t *ops = add("OPS");
    notify(sms_, {"STATECHANGE:0:OPS:4670001:PRIORITY=2", "QUEUESIZE>0:0:OPS:4670002",
                  "FLOOD:0:OPS:4670003"});
    notify_state_change(cc_, ZORVTHREADSTATE_DEAD);
    notify_flood(cc_, "4671234");
    // The username is set under userlock, the lock that goes with it, and as an allocated copy
    // that the instance keeps.
    mutex_lock(cc_->userlock);
    cc_->username = xstrdup("alice");
    mutex_unlock(cc_->userlock);
    // Even with interval 0 a notifier stays silent until the clock is past its last notification.
    // Without this step the second flood would fall on the same instant and be dropped.
    clock_secs++;
    notify_flood(cc_, "4675678");
    queue(2);
    // The size reported includes the message about to be queued: 2 entries in the list give 3 in
    // the text.
    notify_queue_size(cc_);
    struct Want {
        const char *dest, *message, *priority;
    } want[] = {
        {"4670001", "Connector instance (SMS,0) has new state DEAD.\n", "2"},
        {"4670003", "Flooding on (SMS,0) to destination 4671234.\n", nullptr},
        {"4670003", "Flooding by alice on (SMS,0) to destination 4675678.\n", nullptr},
        {"4670002", "Connector SMS has queue size 3.\n", nullptr},
    };
    std::vector<Sent> s = sent();
    ASSERT_EQ(s.size(), std::size(want));
    for (size_t i = 0; i < s.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s[i]["target"], "\"OPS\"");
        // The notifier sets ROUTE itself, from the connector field. A NOTIFY value that tries to
        // set it is refused.
        EXPECT_EQ(s[i]["ROUTE"], "OPS");
        EXPECT_EQ(s[i]["DESTADDR"], want[i].dest);
        EXPECT_EQ(s[i]["MESSAGE"], want[i].message);
        // PRIORITY was given to the first notifier alone and must not turn up in the notifications
        // of the others.
        EXPECT_EQ(s[i].count("PRIORITY"), want[i].priority ? 1u : 0u);
        if (want[i].priority) {
            EXPECT_EQ(s[i]["PRIORITY"], want[i].priority);
        }
    }
    (void)ops;
}

// STATECHANGE with 5m: DEAD and CONN within a minute give one notification;
// the next change after five minutes another.
TEST_F(NotifierTest, IntervalKeepsANotifierSilent)
{
    add("OPS");
    notify(sms_, {"STATECHANGE:5m:OPS:4670001"});
    // sent is the running total. The notification at 0 silences the notifier through 300, so 301
    // is the first second that notifies again. That one silences it through 601, so 400 is dropped
    // and 602 notifies.
    struct Step {
        long at;
        int state;
        int sent;
    } steps[] = {
        {0, ZORVTHREADSTATE_DEAD, 1},  {40, ZORVTHREADSTATE_CONNECTED, 1},
        {300, ZORVTHREADSTATE_DEAD, 1}, // not_before is not earlier than now
        {301, ZORVTHREADSTATE_CONNECTED, 2}, {400, ZORVTHREADSTATE_IDLE, 2},
        {602, ZORVTHREADSTATE_BOUND, 3},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.at);
        clock_secs = 1700000000 + s.at;
        notify_state_change(cc_, s.state);
        EXPECT_EQ((int)sent().size(), s.sent);
    }
    // The second notification carries the state reported at 301. The DEAD reported at 300 was
    // dropped, not kept for later.
    EXPECT_EQ(sent()[1]["MESSAGE"], "Connector instance (SMS,0) has new state CONN.\n");
    EXPECT_EQ(sent()[2]["MESSAGE"], "Connector instance (SMS,0) has new state BOUND.\n");
}

// QUEUESIZE>100 fires for the message that makes the queue 101 long.
TEST_F(NotifierTest, QueueSizeAboveTheThreshold)
{
    add("OPS");
    notify(sms_, {"QUEUESIZE>100:0:OPS:4670001"});
    queue(99);
    // 99 queued plus this one make 100, which is not above the threshold.
    notify_queue_size(cc_); // the 100th message
    EXPECT_EQ(sent().size(), 0u);
    queue(1);
    clock_secs++;
    notify_queue_size(cc_); // the 101st
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0]["MESSAGE"], "Connector SMS has queue size 101.\n");
}

// The hand-over of a notification to its own connector reports the growing
// queue again (the double does what the enqueue does): that report must not
// notify, or every notification would beget the next.
TEST_F(NotifierTest, ANotificationTriggersNoNotifier)
{
    // Both notifiers send through SMS, the connector they watch, so each hand-over makes its queue
    // grow.
    notify(sms_, {"QUEUESIZE>0:0:SMS:4670001", "STATECHANGE:0:SMS:4670002"});
    // With a still clock the nested report would carry the same time and be silent for that reason
    // alone. Ticking makes it later, so the test fails unless reports during a hand-over are
    // really ignored.
    ticking = true;
    notify_queue_size(cc_);
    EXPECT_EQ(sent().size(), 1u);
    // Makes the QUEUESIZE notifier due again, so the total of 2 shows that the hand-over of the
    // state change did not set it off.
    clock_secs++;
    notify_state_change(cc_, ZORVTHREADSTATE_ERROR);
    EXPECT_EQ(sent().size(), 2u);
    // and reports after the hand-over work again
    clock_secs++;
    notify_queue_size(cc_);
    EXPECT_EQ(sent().size(), 3u);
}

TEST_F(NotifierTest, NothingWithoutNotifiersOrSendingConnector)
{
    notify_state_change(cc_, ZORVTHREADSTATE_DEAD); // no notifiers at all
    notify_queue_size(nullptr);
    notify(sms_, {"STATECHANGE:0:NOWHERE:4670001"});
    notify_state_change(cc_, ZORVTHREADSTATE_DEAD); // the entry is freed
    notify_flood(cc_, "467");                        // no flood notifier
    EXPECT_EQ(neighbours().count("connector_routeto"), 0);
    // The one entry comes from the NOWHERE notifier: it is created before the missing connector is
    // noticed, and is never routed. The flood report adds none.
    EXPECT_EQ(neighbours().count("connector_createqe"), 1);
}

// Reports from many instance threads at once: one notification per
// notifier and interval.
TEST_F(NotifierTest, ConcurrentReportsNotifyOnce)
{
    add("OPS");
    notify(sms_, {"STATECHANGE:60:OPS:4670001", "STATECHANGE:60:OPS:4670002"});
    std::vector<connectorchild_t *> instances;
    for (int i = 0; i < 8; i++)
        instances.push_back(i ? connector_createchild(sms_) : cc_);
    std::vector<std::thread> threads;
    for (connectorchild_t *cc : instances)
        threads.emplace_back([cc] {
            // The clock stands still, so all 400 reports (8 threads with 50 each) fall within one
            // interval. Checking and renewing the silent time must be one step, or two threads
            // could both find the same notifier due.
            for (int i = 0; i < 50; i++)
                notify_state_change(cc, i % 2 ? ZORVTHREADSTATE_IDLE : ZORVTHREADSTATE_CONNECTED);
            // Each thread drops its pins before it ends, as notify() does after publishing.
            connector_pins_drop();
        });
    for (auto &t : threads)
        t.join();
    std::vector<Sent> s = sent();
    ASSERT_EQ(s.size(), 2u);
    // Compared as a set because the order in which the two notifiers are handed over may vary
    // between threads.
    std::set<std::string> dests = {s[0]["DESTADDR"], s[1]["DESTADDR"]};
    EXPECT_EQ(dests, (std::set<std::string>{"4670001", "4670002"}));
}

} // namespace
