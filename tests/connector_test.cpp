// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <future>
#include <map>
#include <functional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "accesstype.h"
#include "avl-pellan.h"
#include "connector.h"
#include "csm.h"
#include "currentconf.h"
#include "deadline.h"
#include "httptransport.h"
#include "list.h"
#include "ll.h"
#include "logcapture.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "notifier.h"
#include "periodiclog.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"
#include "testutil.h"

using zorvtest::neighbours;

namespace {

// Fixture for the tests that need no log service or worker threads of their own. The neighbours
// object records calls made to surrounding modules and hands out prepared answers; it is reset
// before every test, so call counts start at zero.
class ConnectorTest : public ::testing::Test {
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
        zorvtest::release_connectors();
    }

    // Registers a connector that still has the block made at creation. Tests that need other
    // values call configure afterwards, which replaces that block.
    static connector_t *make(const char *name, int type = CONNECTOR_TYPE_OUTGOING)
    {
        connector_t *c = connector_create(name);
        c->type = type;
        connector_add(c);
        return c;
    }

    // Builds and publishes a configuration block for c.
    template <class F> static void configure(connector_t *c, F fill)
    {
        // The draft belongs to the caller until it is published; after that it is the block other
        // threads read, so fill must do its work before and must not keep d for later changes.
        connconf_t *d = connector_conf_begin(c);
        fill(d);
        connector_conf_publish(c);
    }

    // connector_get_children returns a list that the caller frees; the instances in it stay with
    // their connector. The numbers come out in list order, which tests compare directly.
    static std::vector<int> instance_numbers(connector_t *c)
    {
        std::vector<int> out;
        pbuf_t *kids = connector_get_children(c);
        for (int i = 0; i < pbuf_size(kids); i++)
            out.push_back(((connectorchild_t *)pbuf_getat(kids, i))->instance);
        pbuf_free(kids);
        return out;
    }

    // What an ended instance's thread does: out of children, onto deathrow.
    static void retire_instance(connector_t *c, int no)
    {
        // The slot is emptied and not removed, so that the instances behind it keep their index;
        // this is what leaves a hole. Both lists and the count change under one hold of childlock,
        // so nobody sees an instance in neither list or a count that does not fit.
        mutex_lock(c->childlock);
        void *cc = pbuf_getat(c->children, no);
        pbuf_clearat(c->children, no);
        pbuf_append(c->deathrow, cc);
        c->current_instances--;
        mutex_unlock(c->childlock);
    }
};

// ---- registry -----------------------------------------------------------------------

TEST_F(ConnectorTest, LookupIgnoresTrailingBlanksOnly)
{
    connector_t *c = make("SMSC1");
    // Just blanks at the very end are dropped. "SMSC1 \t" fails because its last character is a
    // tab, which also shields the blank before it, and a name of blanks alone shrinks to an empty
    // one, which matches nothing.
    struct {
        const char *name;
        bool found;
    } cases[] = {
        {"SMSC1", true},     {"SMSC1 ", true},     {"SMSC1   ", true}, {"SMSC1\t", false},
        {"SMSC1 \t", false}, {" SMSC1", false},    {"SMSC", false},    {"SMSC12", false},
        {"", false},         {"   ", false},       {nullptr, false},
    };
    for (const auto &k : cases)
        EXPECT_EQ(connector_getbyname(k.name), k.found ? c : nullptr)
            << (k.name ? "'" + std::string(k.name) + "'" : "NULL");
}

TEST_F(ConnectorTest, ClosingConnectorIsHiddenFromLookupAndWalks)
{
    connector_t *gone = make("GONE");
    connector_t *kept = make("KEPT");
    for (connector_t *c : {gone, kept}) {
        connector_createchild(c);
        connector_createchild(c);
    }
    // CONN_F2_CLOSING lives in flag word 1. The connector stays registered, and getbyname2 with a
    // second argument of 1 still finds it; plain lookups and walks pass it over, so the walk below
    // sees two instances and not four.
    connector_setflags(gone, 1, CONN_F2_CLOSING);

    EXPECT_EQ(connector_getbyname("GONE"), nullptr);
    EXPECT_EQ(connector_getbyname2("GONE", 0), nullptr);
    EXPECT_EQ(connector_getbyname2("GONE", 1), gone);
    EXPECT_EQ(connector_getbyname2("KEPT", 0), kept);

    std::vector<connectorchild_t *> seen;
    connector_foreach([](connectorchild_t *cc, void *arg) {
        ((std::vector<connectorchild_t *> *)arg)->push_back(cc);
    }, &seen);
    ASSERT_EQ(seen.size(), 2u);
    for (connectorchild_t *cc : seen)
        EXPECT_EQ(cc->connector, kept);
}

TEST_F(ConnectorTest, ForeachCallbackMayLookUpWhileAWriterWaits)
{
    // A look-up inside the callback must not sit behind a waiting writer
    // while the walk holds the registry: the walk holds nothing.
    connector_t *c = make("A");
    connector_createchild(c);
    struct Arg {
        int found = 0;
    } arg;
    connector_foreach([](connectorchild_t *, void *p) {
        std::thread writer([] { connector_add(connector_create("LATE")); });
        // give the writer time to queue up behind any reader
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ((Arg *)p)->found += connector_getbyname("A") != nullptr;
        // The join happens inside the callback. If the walk held the registry, the writer would
        // wait for the walk and the walk for the writer, and the test would hang. LATE has no
        // instances, so the callback runs once, for A.
        writer.join();
    }, &arg);
    EXPECT_EQ(arg.found, 1);
    EXPECT_NE(connector_getbyname("LATE"), nullptr);
}

TEST_F(ConnectorTest, NewInstanceTakesTheLowestHole)
{
    // First row: instances 0, 1 and 2 exist, 1 is retired, and the next two get 1 and then 3, for
    // a count of 3 - 1 + 2 = 4. In the second row the holes 0 and 2 are filled in rising order
    // before 4 is opened.
    struct {
        int created;
        std::vector<int> retired;
        std::vector<int> next; // numbers of the instances created afterwards
    } cases[] = {
        {3, {1}, {1, 3}},
        {4, {0, 2}, {0, 2, 4}},
        {2, {}, {2}},
        {3, {2}, {2}}, // a trailing hole is the end
    };
    int k = 0;
    for (const auto &t : cases) {
        connector_t *c = make(("H" + std::to_string(k++)).c_str());
        for (int i = 0; i < t.created; i++)
            EXPECT_EQ(connector_createchild(c)->instance, i);
        for (int no : t.retired)
            retire_instance(c, no);
        for (int want : t.next) {
            connectorchild_t *cc = connector_createchild(c);
            EXPECT_EQ(cc->instance, want);
            EXPECT_EQ(connector_getchild(c, want), cc);
            EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_IDLE);
            ASSERT_NE(cc->info, nullptr);
            EXPECT_EQ(cc->info->instance, want);
        }
        EXPECT_EQ(c->current_instances, t.created - (int)t.retired.size() + (int)t.next.size());
    }
}

TEST_F(ConnectorTest, DummyInstanceIsMinusOneAndNeverAChild)
{
    connector_t *c = make("SMSC1");
    // The dummy belongs to the connector but is kept out of its children, so neither the list nor
    // a lookup of -1 gives it, and the first real instance still gets number 0.
    connectorchild_t *dummy = connector_getdummychild(c);
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(dummy->instance, -1);
    EXPECT_STREQ(dummy->nameno, "(SMSC1,-1)");
    EXPECT_EQ(dummy->bindtype, BINDTYPE_NONE);
    EXPECT_EQ(cc_getreaderstate(dummy), ZORVTHREADSTATE_DEAD);
    EXPECT_TRUE(instance_numbers(c).empty());
    EXPECT_EQ(connector_getchild(c, -1), nullptr);

    connectorchild_t *first = connector_createchild(c);
    EXPECT_STREQ(first->nameno, "(SMSC1,0)");
    EXPECT_EQ(instance_numbers(c), std::vector<int>{0});

    // An instance can be made without a connector and is then named with a placeholder. It is on
    // no list, so the test must destroy it itself.
    connectorchild_t *orphan = connectorchild_create(nullptr, 3);
    EXPECT_STREQ(orphan->nameno, "(<unknown>,3)");
    connectorchild_destroy(orphan);
}

TEST_F(ConnectorTest, ProtocolAndStateNames)
{
    // Two independent tables checked with one column of numbers: protocols and states share no
    // meaning for a value. They also differ for unknown values, where the protocol name is a null
    // pointer and the state name an empty string, so a caller must test the first before printing
    // it.
    struct {
        int value;
        const char *protocol, *state;
    } cases[] = {
        {0, "NONE", ""},    {1, "QAP", "CONN"},   {2, "HTTP", "IDLE"}, {3, "SMTP", "ERROR"},
        {4, "UCP", "DEAD"}, {5, "CIMD", ""},      {7, "TAP", ""},      {8, "SMPP", "BOUND"},
        {12, "cdr", ""},    {18, "CMG", ""},      {20, "ROUTE", ""},   {21, nullptr, ""},
        {-1, nullptr, ""},
    };
    for (const auto &k : cases) {
        const char *p = connector_getprotocolstr(k.value);
        if (k.protocol)
            EXPECT_STREQ(p, k.protocol) << k.value;
        else
            EXPECT_EQ(p, nullptr) << k.value;
        EXPECT_STREQ(connector_getstatestr(k.value), k.state) << k.value;
    }
}

TEST_F(ConnectorTest, FirstConfigurationFailureFreesTheConnector)
{
    // an unregistered connector is taken apart again (the address sanitizer
    // checks that nothing is left)
    connector_t *c = connector_create("BROKEN");
    configure(c, [](connconf_t *d) {
        d->note = xstrdup("x");
        d->notifiers = (notifiers_t *)zorv_malloc(8);
    });
    // A read leaves the calling thread with an implicit pin on the published block. The two frees
    // expected below show that connector_free gets both blocks released in spite of it.
    connector_option_getint(c, QAP_OPTION_VP, 0);
    connector_free(c);
    EXPECT_EQ(connector_getbyname("BROKEN"), nullptr);
    // the block published and the one made at creation
    EXPECT_EQ(neighbours().count("notifier_free"), 2);
}

// ---- aggregate state ------------------------------------------------------------------

TEST_F(ConnectorTest, AggregateStateWithHoldAndBlocked)
{
    const int C = ZORVTHREADSTATE_CONNECTED, I = ZORVTHREADSTATE_IDLE, E = ZORVTHREADSTATE_ERROR,
              B = ZORVTHREADSTATE_BOUND, D = ZORVTHREADSTATE_DEAD;
    // The result is a base state plus 0x10 for hold and 0x1000 for blocked. A connected or bound
    // instance decides the base whatever the others are. Otherwise they must agree: {E, E} gives
    // ERROR but {E, I} gives DEAD. Blocking turns idle instances into DEAD, yet leaves a bound one
    // BOUND.
    struct {
        std::vector<int> states;
        bool hold, blocked;
        int want;
    } cases[] = {
        {{}, false, false, D},
        {{}, true, false, D + 0x10},
        {{C, I}, false, false, C},
        {{I, I}, false, true, D + 0x1000},
        {{I, I}, true, false, I + 0x10},
        {{I}, true, true, D + 0x10 + 0x1000},
        {{B, E}, false, false, B},
        {{B}, false, true, B + 0x1000},
        {{E, E}, false, false, E},
        {{E, I}, false, false, D},
        {{C, E, I}, true, false, C + 0x10},
        {{D, D}, false, false, D},
    };
    int k = 0;
    for (const auto &t : cases) {
        connector_t *c = make(("S" + std::to_string(k++)).c_str());
        for (int s : t.states) {
            connectorchild_t *cc = connector_createchild(c);
            int notify = 0;
            cc_setstate2(cc, s, &notify);
        }
        if (t.hold)
            connector_setflags(c, 0, CONN_F_HOLD);
        if (t.blocked)
            connector_setflags(c, 1, CONN_F2_BLOCKED);
        EXPECT_EQ(connector_getstate(c), t.want) << "case " << k - 1;
    }
    EXPECT_EQ(connector_getstate(nullptr), D);
}

// ---- instance state and flags ---------------------------------------------------------

TEST_F(ConnectorTest, StateChangesNotifyLogAndClearBounce)
{
    const int N = ZORVTHREADSTATE_NULL, C = ZORVTHREADSTATE_CONNECTED,
              I = ZORVTHREADSTATE_IDLE, E = ZORVTHREADSTATE_ERROR, D = ZORVTHREADSTATE_DEAD,
              B = ZORVTHREADSTATE_BOUND;
    // A notification needs a real change, and going from NULL to IDLE is not announced though it
    // is logged. The bounce bit is cleared on reaching IDLE, ERROR or DEAD and survives a move to
    // BOUND or CONNECTED, where the session it asks to close may still be there.
    struct {
        int from, to;
        bool notify, logs, bounce_left;
    } cases[] = {
        {N, I, false, true, false}, // the first IDLE is no change to announce
        {I, I, false, false, false}, // bounce goes even without a change
        {C, I, true, true, false},
        {I, E, true, true, false},
        {E, D, true, true, false},
        {D, D, false, false, false},
        {I, B, true, true, true},
        {B, C, true, true, true},
        {N, C, true, true, true},
    };
    zorvtest::LogCapture logs(XLOG_DEBUG2);
    connector_t *c = make("ST");
    connector_set_loglevels(c, XLOG_DEBUG, XLOG_DEBUG);
    connectorchild_t *cc = connector_createchild(c);
    for (const auto &t : cases) {
        // The starting state is written directly and not through cc_setstate, which would itself
        // log, notify and clear the bounce bit that the row is about.
        mutex_lock(cc->threadlock);
        cc->threadstate = t.from;
        cc->flags |= CC_F_BOUNCE;
        mutex_unlock(cc->threadlock);
        // Reset for every row, so that calls() below holds just the notifications of this one
        // state change.
        neighbours().reset();
        logs.begin();
        cc_setstate(cc, t.to);
        std::string text = logs.end();
        char line[96];
        snprintf(line, sizeof line, "cc_setstate2: (ST,0) state 0x%02x -> 0x%02x\n", t.from, t.to);
        EXPECT_EQ(text, t.logs ? std::string(line) : "") << t.from << "->" << t.to;
        auto calls = neighbours().calls("notify_state_change");
        EXPECT_EQ(calls.size(), t.notify ? 1u : 0u) << t.from << "->" << t.to;
        if (t.notify && !calls.empty()) {
            EXPECT_NE(calls[0].args.find(", " + std::to_string(t.to)), std::string::npos);
        }
        EXPECT_EQ((cc_getflags(cc) & CC_F_BOUNCE) != 0, t.bounce_left) << t.from << "->" << t.to;
        EXPECT_EQ(cc_getstate(cc), t.to);
    }
}

TEST_F(ConnectorTest, FlagWordsByIndex)
{
    connector_t *c = make("F");
    // The rows build on each other, since setting ORs bits into the word. An index outside 0 to 2
    // changes nothing, which is why rows four and five repeat the words of row three.
    struct {
        int index;
        int bits;
        int word[3]; // the three words after setting
    } cases[] = {
        {0, 0x80000, {0x80000, 0, 0}},
        {1, 0x2000400, {0x80000, 0x2000400, 0}},
        {2, 0x4, {0x80000, 0x2000400, 0x4}},
        {3, 0xff, {0x80000, 0x2000400, 0x4}},  // no fourth word
        {-1, 0xff, {0x80000, 0x2000400, 0x4}},
        {1, CONN_FLAG_TOPBIT, {0x80000, (int)(0x2000400u | 0x80000000u), 0x4}},
    };
    for (const auto &k : cases) {
        connector_setflags(c, k.index, k.bits);
        int all[3];
        connector_get_all_flags(c, all);
        for (int w = 0; w < 3; w++) {
            EXPECT_EQ(connector_getflags(c, w), k.word[w]) << k.index << " word " << w;
            EXPECT_EQ(all[w], k.word[w]);
        }
        // Reading follows the same rule as writing: the row's own index when it is out of range,
        // or else 3, must give 0.
        EXPECT_EQ(connector_getflags(c, k.index < 0 || k.index > 2 ? k.index : 3), 0);
    }
    connector_clearflags(c, 3, -1);
    EXPECT_EQ(connector_getflags(c, 0), 0x80000);
    connector_clearflags(c, 1, 0x400);
    EXPECT_EQ(connector_getflags(c, 1), (int)(0x2000000u | 0x80000000u));
    int none[3] = {1, 1, 1};
    // The array is filled with ones beforehand, so the zero result shows that a null connector
    // overwrites the three words and does not leave them as they were.
    connector_get_all_flags(nullptr, none);
    EXPECT_EQ(none[0] | none[1] | none[2], 0);
    EXPECT_EQ(connector_getflags(nullptr, 0), 0);
}

TEST_F(ConnectorTest, FlagConstantsHaveTheirBits)
{
    // the words a configuration run starts from, and their kept bits
    EXPECT_EQ(CONN_F_RESET | CONN_F_KEPT, 0xC00 | 0x80000);
    EXPECT_EQ(CONN_F2_RESET | CONN_F2_KEPT, 0x400000 | 0x2000000);
    EXPECT_EQ(CONN_F3_RESET | CONN_F3_KEPT, 0x20 | 0x4 | 0x40000 | 0x80000);
    // Compared as unsigned because bit 31 makes the constant negative when held in an int.
    EXPECT_EQ((unsigned)CONN_F_SYSTEM_OPTIONS, 0x80000000u);
    EXPECT_EQ((unsigned)CONN_F2_DLR_IGNORE_RECEIPTED_MESSAGE_ID, 0x80000000u);
    // every bit of flag word 0 is one key's
    unsigned w0[] = {CONN_F_MX, CONN_F_IGNOREMAXTOTALQUEUESIZE, CONN_F_PRESERVESAR,
                     CONN_F_UDHVIAOPTIONAL, CONN_F_CDMA, CONN_F_SUPPRESS_ZORVHEADERS,
                     CONN_F_MTBILLING, CONN_F_NOUSERMESSAGEREFERENCE, CONN_F_DLRIGNOREKEYWORD,
                     CONN_F_STATIC, CONN_F_NOBINARYMAPPING, CONN_F_NOUCS2MAPPING,
                     CONN_F_USESENDER, CONN_F_USESUBJECT, CONN_F_USEPRIORITY, CONN_F_USEDELTIME,
                     CONN_F_NODLR, CONN_F_CMR, CONN_F_FORCECLOSE, CONN_F_HOLD, CONN_F_GSMNOSCA,
                     CONN_F_PDULOG, CONN_F_HEXID, CONN_F_ALLOWROUTE, CONN_F_AUTOMATICTONNPI,
                     CONN_F_USESUBUNIT, CONN_F_SOURCEADDR_GSM, CONN_F_REJECT_EMPTY,
                     CONN_F_REVDLR, CONN_F_REVDLR_IN, CONN_F_DSN,
                     (unsigned)CONN_F_SYSTEM_OPTIONS};
    // The order of the table is the claim: the entry at index i must be the bit 1 << i.
    // CONN_F_STATIC stands at index 9 and so must be 0x200, CONN_F_HOLD at 19 and so 0x80000. A
    // constant that is moved, doubled or left out breaks the row it falls on.
    for (unsigned i = 0; i < 32; i++)
        EXPECT_EQ(w0[i], 1u << i) << i;
}

TEST_F(ConnectorTest, RegisterInstanceCountsASessionOnce)
{
    connector_t *c = make("R");
    connectorchild_t *a = connector_createchild(c);
    connectorchild_t *b = connector_createchild(c);
    // Registration is remembered per instance: a repeat returns 0 and leaves the counts alone.
    // maxinuse is a high-water mark. It reaches 2 when b joins a and stays there after both have
    // gone, while inuse falls back to 0 and then rises to 1.
    struct {
        connectorchild_t *cc;
        bool reg; // register, else unregister
        int result, inuse, maxinuse;
    } steps[] = {
        {a, true, 1, 1, 1},  {a, true, 0, 1, 1},   {b, true, 1, 2, 2},
        {a, false, 1, 1, 2}, {a, false, 0, 1, 2},  {b, false, 1, 0, 2},
        {b, false, 0, 0, 2}, {a, true, 1, 1, 2},
    };
    int n = 0;
    for (const auto &s : steps) {
        int r = s.reg ? cc_register_instance(s.cc) : cc_unregister_instance(s.cc);
        int inuse = -1, maxinuse = -1;
        connector_instances_inuse(c, &inuse, &maxinuse);
        EXPECT_EQ(r, s.result) << "step " << n;
        EXPECT_EQ(inuse, s.inuse) << "step " << n;
        EXPECT_EQ(maxinuse, s.maxinuse) << "step " << n;
        n++;
    }
}

// bit 0x8 aborts the connection: a read blocked in another thread returns
TEST_F(ConnectorTest, AbortFlagEndsABlockedRead)
{
    connector_t *c = make("AB");
    connectorchild_t *cc = connector_createchild(c);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_fb_create(cc->FD, sv[0]);

    std::promise<void> started;
    auto reading = std::async(std::launch::async, [&] {
        deadline_t dl;
        // The read's own deadline of 120 seconds is far beyond the 30 seconds waited below, so a
        // read that returns in time was ended by the abort and not by its timeout.
        deadline_init_usecs(120, 0, &dl);
        char buf[64];
        started.set_value();
        return fd_read_line(cc->FD, buf, sizeof buf, &dl);
    });
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let it block in the read
    cc_setflags(cc, CC_F_ABORT);
    auto status = reading.wait_for(std::chrono::seconds(30));
    // When the read is still blocked, the peer's end is shut down to release it. The future's
    // destructor waits for its thread, so without this the failed assertion would sit here until
    // the read's deadline.
    if (status != std::future_status::ready)
        shutdown(sv[1], SHUT_RDWR); // let the test end
    ASSERT_EQ(status, std::future_status::ready) << "the read is still blocked";
    EXPECT_LT(reading.get(), 0);
    EXPECT_EQ(fd_write(cc->FD, "x", 1), -2); // nothing new starts
    char b;
    // Waits until the peer's end has something to report before reading. A read of 0 bytes is the
    // end of the stream, so the abort reached the connection itself and not just a flag in this
    // process.
    ASSERT_EQ(io_poll(sv[1], 0, 10, 0), 1);
    EXPECT_EQ(read(sv[1], &b, 1), 0); // the peer sees the end of the connection
    EXPECT_TRUE(cc_getflags(cc) & CC_F_ABORT);

    // closing as the framework does: a reference for the close, then the owner's
    BUFF *fb = fd_fb_get_for_close(cc->FD);
    ASSERT_NE(fb, nullptr);
    fd_fb_release(cc->FD, fb);
    fd_fb_release(cc->FD, fb);
    close(sv[1]);
}

TEST_F(ConnectorTest, TerminateWinsOverUnbindOnTheStateMachine)
{
    connector_t *c = make("CSM");
    connectorchild_t *cc = connector_createchild(c);
    // The state machine shares the instance's condition, so its flags are read and written under
    // that condition's lock, here as well as in the loop below.
    cc->csm = csm_create(cc->cond);
    // Bounce and close-after-replies both become an unbind request, but together with terminate
    // they add nothing: the machine sees the terminate flag alone. Failed and parked are no
    // business of the machine and leave its flags at 0.
    struct {
        int bits;
        int csmflags;
    } cases[] = {
        {CC_F_TERMINATE, CSM_FLAG_TERMINATE},
        {CC_F_TERMINATE | CC_F_BOUNCE, CSM_FLAG_TERMINATE},
        {CC_F_TERMINATE | CC_F_CLOSE_AFTER_REPLIES, CSM_FLAG_TERMINATE},
        {CC_F_BOUNCE, CSM_FLAG_UNBIND},
        {CC_F_CLOSE_AFTER_REPLIES, CSM_FLAG_UNBIND},
        {CC_F_FAILED, 0},
        {CC_F_PARKED, 0},
    };
    for (const auto &k : cases) {
        zorvcond_lock(cc->cond);
        cc->csm->flags = 0;
        zorvcond_unlock(cc->cond);
        // An argument of -1 has every bit set, so the whole instance word is emptied and the word
        // read at the end of the row is exactly k.bits.
        cc_clearflags(cc, -1);
        cc_setflags(cc, k.bits);
        zorvcond_lock(cc->cond);
        int got = cc->csm->flags;
        zorvcond_unlock(cc->cond);
        EXPECT_EQ(got, k.csmflags) << std::hex << k.bits;
        EXPECT_EQ(cc_getflags(cc), k.bits);
    }
}

TEST_F(ConnectorTest, ClearFlagsReturnsTheOldWordAndLogs)
{
    zorvtest::LogCapture logs(XLOG_DEBUG2);
    connector_t *c = make("CF");
    connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
    connectorchild_t *cc = connector_createchild(c);
    logs.begin();
    cc_setflags(cc, 0x12);
    // The return value is the word before the change, 0x12, while the word left behind is 0x10. A
    // caller can therefore tell whether the bit it cleared had been set.
    EXPECT_EQ(cc_clearflags(cc, 0x2), 0x12);
    EXPECT_EQ(logs.end(), "cc_setflags: (CF,0) 0x00 | 0x12 => 0x12\n"
                          "cc_clearflags: (CF,0) 0x12 & ~0x02 => 0x10\n");
    // a connector level below DEBUG2 keeps them out
    connector_set_loglevels(c, XLOG_DEBUG, XLOG_DEBUG);
    // The capture itself is still open to DEBUG2, so the silence below comes from the connector's
    // own level.
    logs.begin();
    cc_setflags(cc, 0x1);
    EXPECT_EQ(logs.end(), "");
}

// A peer's malformed input costs one WARNING line per instance and second;
// the next line counts the lines left out meanwhile. Another instance has
// its own allowance.
TEST_F(ConnectorTest, PeerFaultsAreOneWarningASecond)
{
    zorvtest::LogCapture logs(XLOG_INFO);
    connector_t *c = make("PF", CONNECTOR_TYPE_INCOMING);
    connectorchild_t *a = connector_createchild(c);
    connectorchild_t *b = connector_createchild(c);
    // start at the beginning of a second, so that the burst stays in it
    long long second = deadline_now_ms() / 1000;
    // Waits for the second to change. A burst that started late in a second could spill into the
    // next one and earn a second line.
    ASSERT_TRUE(zorvtest::eventually([&] { return deadline_now_ms() / 1000 != second; }));
    logs.begin();
    // Frame 0 is written and frames 1 to 4 are held back, so the next line of this instance, a
    // second later, ends in "and 4 more". Instance b writes its own frame 0 in the same second
    // because the allowance is kept per instance.
    for (int i = 0; i < 5; i++)
        cc_log_peer_fault(a, "%s: %s bad frame %d\n", "reader", "(PF,0)", i);
    cc_log_peer_fault(b, "%s: %s bad frame %d\n", "reader", "(PF,1)", 0);
    second = deadline_now_ms() / 1000;
    ASSERT_TRUE(zorvtest::eventually([&] { return deadline_now_ms() / 1000 != second; }));
    cc_log_peer_fault(a, "%s: %s bad frame %d\n", "reader", "(PF,0)", 5);
    EXPECT_EQ(logs.end(), "reader: (PF,0) bad frame 0\n"
                          "reader: (PF,1) bad frame 0\n"
                          "reader: (PF,0) bad frame 5 (and 4 more like it left out)\n");
}

TEST_F(ConnectorTest, ReaderFailureReachesTheWorkerOnce)
{
    connector_t *c = make("MF");
    connectorchild_t *cc = connector_createchild(c);
    // Without a queue entry there is nothing that could have failed, so the mark is not set and
    // the worker hears nothing.
    connector_mark_fail(cc, nullptr, 1, CONNECTOR_EVENT_SEND, 0);
    EXPECT_EQ(cc_getflags(cc) & CC_F_FAILED, 0);

    QE *qe = qe_create();
    connector_mark_fail(cc, qe, 1, CONNECTOR_EVENT_REJECT, 7);
    EXPECT_TRUE(cc_getflags(cc) & CC_F_FAILED);
    connectorthread_t *ct = connectorthread_create(cc, 2);
    // The handover from reader to worker: the mark raised CC_F_FAILED and stored its details in
    // the instance, and the worker picks them up at its safe point. ct_isfailed then answers 1
    // once and 0 afterwards, so one failure is handled one time.
    ct_update(ct);
    EXPECT_EQ(ct_isfailed(ct), 1);
    EXPECT_EQ(cc->failedstatus, 7);
    EXPECT_EQ(cc->failedevent, CONNECTOR_EVENT_REJECT);
    EXPECT_EQ(cc->failedlevel, 1);
    // The instance keeps the very pointer it was given and no copy, so the entry has to stay alive
    // until the worker is done with it; the test frees it at the end.
    EXPECT_EQ(cc->failedqe, qe);
    EXPECT_EQ(cc_getflags(cc) & CC_F_FAILED, 0);
    EXPECT_EQ(ct_isfailed(ct), 0);
    connectorthread_free(ct);
    qe_free(qe);
}

TEST_F(ConnectorTest, ShouldTerminate)
{
    connector_t *c = make("T");
    connectorchild_t *cc = connector_createchild(c);
    // Abort, parked and terminate each tell an instance to leave what it is doing, as does a
    // connector that is closing even if the instance has no flag of its own. Bounce and failed do
    // not count here.
    struct {
        int flags;
        bool closing;
        int want;
    } cases[] = {
        {0, false, 0},          {CC_F_ABORT, false, 1},    {CC_F_PARKED, false, 1},
        {CC_F_TERMINATE, false, 1}, {CC_F_BOUNCE, false, 0}, {CC_F_FAILED, false, 0},
        {0, true, 1},
    };
    for (const auto &k : cases) {
        cc_clearflags(cc, -1);
        cc_setflags(cc, k.flags);
        if (k.closing)
            connector_setflags(c, 1, CONN_F2_CLOSING);
        EXPECT_EQ(connector_shouldterminate(cc), k.want) << std::hex << k.flags;
        // Taken away again after the row, since the flag belongs to the connector and would
        // otherwise decide each row that follows.
        connector_clearflags(c, 1, CONN_F2_CLOSING);
    }
    EXPECT_EQ(connector_shouldterminate(nullptr), 0);
}

TEST_F(ConnectorTest, WakeupGoesToTheStateMachineOrTheCondition)
{
    connector_t *c = make("W");
    connectorchild_t *plain = connector_createchild(c);
    connectorchild_t *machine = connector_createchild(c);
    machine->csm = csm_create(machine->cond);
    // the plain instance's worker waits on its condition and is woken
    std::atomic<bool> waiting{false};
    auto waiter = std::async(std::launch::async, [&] {
        zorvcond_lock(plain->cond);
        // Set while the mutex is held. The test thread that sees it can therefore get the mutex
        // just when the wait has given it up, which closes the gap between saying that one waits
        // and waiting.
        waiting = true;
        int rc = zorvcond_wait(plain->cond, 30000);
        zorvcond_unlock(plain->cond);
        return rc;
    });
    while (!waiting)
        std::this_thread::yield();
    zorvcond_lock(plain->cond); // the waiter is inside its wait once we get the mutex
    zorvcond_unlock(plain->cond);
    // One call reaches both kinds of instance. The plain one is signalled on its condition and its
    // wait ends with 0; the one with a state machine gets the event recorded as a flag, so it is
    // not lost even though nobody is waiting there.
    connector_wakeup(c, CSM_EVENT_TERMINATE);
    EXPECT_EQ(waiter.get(), 0);
    zorvcond_lock(machine->cond);
    EXPECT_EQ(machine->csm->flags, CSM_FLAG_TERMINATE);
    zorvcond_unlock(machine->cond);
}

// The wake-up of a new entry reaches a waiting instance whether the
// connector's instances fit the wake-up's own snapshot or not, and for the
// queue's event (skipped for instances that do not wait) as for others.
TEST_F(ConnectorTest, WakeupReachesTheWaitingInstanceOfManyInstances)
{
    struct {
        int instances, event;
    } cases[] = {{3, CSM_EVENT_ENTRY_IN_QUEUE}, {40, CSM_EVENT_ENTRY_IN_QUEUE},
                 {40, CSM_EVENT_TERMINATE}};
    int n = 0;
    for (const auto &k : cases) {
        connector_t *c = make(("WM" + std::to_string(n++)).c_str());
        connectorchild_t *last = nullptr;
        // The waiter sits on the instance created last, number 39 in the large cases, so a wake-up
        // that stopped partway through the list would leave it waiting until its 30 seconds are
        // over.
        for (int i = 0; i < k.instances; i++)
            last = connector_createchild(c);
        std::atomic<bool> waiting{false};
        auto waiter = std::async(std::launch::async, [&] {
            zorvcond_lock(last->cond);
            waiting = true;
            int rc = zorvcond_wait(last->cond, 30000);
            zorvcond_unlock(last->cond);
            return rc;
        });
        while (!waiting)
            std::this_thread::yield();
        zorvcond_lock(last->cond);
        zorvcond_unlock(last->cond);
        connector_wakeup(c, k.event);
        EXPECT_EQ(waiter.get(), 0) << k.instances << " instances, event " << k.event;
    }
}

TEST_F(ConnectorTest, PermissionNeedsEveryBit)
{
    connector_t *c = make("P", CONNECTOR_TYPE_INCOMING);
    connectorchild_t *cc = connector_createchild(c);
    // The rule is that the granted mask must contain all requested bits: 0x41 covers 0x40, but
    // 0x40 does not cover 0x41. Asking for no bits succeeds even with an empty mask, whereas a
    // null instance is refused for the same question.
    struct {
        int mask, bits, want;
    } cases[] = {{0x40, 0x40, 1}, {0x41, 0x40, 1}, {0x40, 0x41, 0}, {0, 0x40, 0},
                 {0xbffff, 0x40, 1}, {0, 0, 1}};
    for (const auto &k : cases) {
        neighbours().answer("access_getpermission", k.mask);
        EXPECT_EQ(connector_havepermission(cc, k.bits), k.want) << k.mask << "/" << k.bits;
    }
    EXPECT_EQ(connector_havepermission(nullptr, 0), 0);
}

TEST_F(ConnectorTest, UsernameOnlyForIncomingConnectors)
{
    connector_t *in = make("IN", CONNECTOR_TYPE_INCOMING);
    connector_t *out = make("OUT", CONNECTOR_TYPE_OUTGOING);
    vbuf_t v;
    vbuf_init0(&v);
    // The old content shows that the call replaces the buffer and does not append to it. The
    // outgoing connector comes second, when the buffer holds the incoming one's name, so its empty
    // result means that the buffer was cleared.
    vbuf_append(&v, "stale");
    for (connector_t *c : {in, out}) {
        connectorchild_t *cc = connector_createchild(c);
        mutex_lock(cc->userlock);
        cc->username = xstrdup("alice");
        mutex_unlock(cc->userlock);
        connector_get_username(cc, &v);
        EXPECT_EQ(std::string(vbuf_notnull(&v)), c == in ? "alice" : "") << c->name;
    }
    vbuf_freeptr(&v);
}

// ---- option accessors -----------------------------------------------------------------

TEST_F(ConnectorTest, AccessorPrecedence)
{
    connector_t *c = make("OPT");
    // A value can live in a member of the block, such as route, or in one of two option sets,
    // default and forced. ROUTE is put in both the member and the default set with different
    // texts, so the result shows which place an accessor reads.
    configure(c, [](connconf_t *d) {
        d->route = vbuf_createbuf("ROUTEMEMBER");
        d->default_protocolid = vbuf_createbuf("65");
        d->force_protocolid = vbuf_createbuf("127");
        d->force_vp = -2;
        qap_option_add(&d->oh_default, QAP_OPTION_ROUTE, "OHROUTE");
        qap_option_add(&d->oh_default, QAP_OPTION_SUBJECT, "dflt");
        qap_option_addint(&d->oh_default, QAP_OPTION_DCS, 9);
        qap_option_add(&d->oh_default, QAP_OPTION_USERNAME, "user");
        qap_option_add(&d->oh_default, QAP_OPTION_PASSWORD, "pw");
        qap_option_addint(&d->oh_forced, QAP_OPTION_PRIORITY, 0);
        qap_option_add(&d->oh_forced, QAP_OPTION_ORIGIN, "forced");
    });
    connector_t *bare = make("BARE");
    configure(bare, [](connconf_t *d) { d->default_vp = 1440; });

    // One entry carries no options and the other has its own value for most of them, so each
    // accessor can be asked with and without competition from the entry.
    QE *plain = qe_create();
    QE *rich = qe_create();
    qe_option_add(rich, QAP_OPTION_ROUTE, "QEROUTE");
    qe_option_add(rich, QAP_OPTION_SUBJECT, "mine");
    qe_option_add(rich, QAP_OPTION_ORIGIN, "mine");
    qe_option_addint(rich, QAP_OPTION_PRIORITY, 1);
    qe_option_addint(rich, QAP_OPTION_DCS, 4);
    qe_option_add(rich, QAP_OPTION_PROTOCOLID, "64");

    auto s = [](const char *p) { return p ? std::string(p) : std::string("<null>"); };
    // The plain accessors read the connector's defaults. The qeoption ones ask the entry first and
    // then the default set, passing over the member. The fqeoption ones ask the forced values,
    // then the entry, then the defaults, where ROUTE comes from its member. The nonnull ones turn
    // a missing value into an empty string.
    struct {
        const char *what;
        std::string got, want;
    } cases[] = {
        {"ROUTE from its member, not the set", s(connector_option_get(c, QAP_OPTION_ROUTE)),
         "ROUTEMEMBER"},
        {"qeoption ROUTE ignores the member", s(connector_qeoption_get(c, plain, QAP_OPTION_ROUTE)),
         "OHROUTE"},
        {"qeoption prefers the entry", s(connector_qeoption_get(c, rich, QAP_OPTION_ROUTE)),
         "QEROUTE"},
        {"fqeoption: entry before default", s(connector_fqeoption_get(c, rich, QAP_OPTION_SUBJECT)),
         "mine"},
        {"fqeoption: default last", s(connector_fqeoption_get(c, plain, QAP_OPTION_SUBJECT)),
         "dflt"},
        {"fqeoption: forced first", s(connector_fqeoption_get(c, rich, QAP_OPTION_ORIGIN)),
         "forced"},
        {"fqeoption ROUTE uses the member", s(connector_fqeoption_get(c, plain, QAP_OPTION_ROUTE)),
         "ROUTEMEMBER"},
        {"forced PROTOCOLID from its member",
         s(connector_getprotocolid_string(c, rich, nullptr)), "127"},
        {"entry PROTOCOLID without forced", s(connector_getprotocolid_string(bare, rich, nullptr)),
         "64"},
        {"nothing anywhere", s(connector_fqeoption_get(bare, plain, QAP_OPTION_SUBJECT)), "<null>"},
        {"getnonnull", s(connector_option_getnonnull(bare, QAP_OPTION_SUBJECT)), ""},
        {"fgetnonnull", s(connector_foption_getnonnull(bare, QAP_OPTION_SUBJECT)), ""},
        {"NULL connector", s(connector_option_get(nullptr, QAP_OPTION_SUBJECT)), "<null>"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(k.got, k.want) << k.what;

    // Presence decides, not the value. A forced priority of 0 beats the entry's 1, and a forced VP
    // of -2 is returned as it is. The caller's default is used when no place has a value, or when
    // there is no connector.
    struct {
        const char *what;
        int got, want;
    } ints[] = {
        {"VP unset gives the default", connector_option_getint(c, QAP_OPTION_VP, 7), 7},
        {"VP from default_vp", connector_option_getint(bare, QAP_OPTION_VP, 7), 1440},
        {"forced VP -2 removes", connector_foption_getint(c, QAP_OPTION_VP, 7), -2},
        {"PROTOCOLID integer", connector_option_getint(c, QAP_OPTION_PROTOCOLID, -1), 65},
        {"forced 0 is a value", connector_fqeoption_getint(c, rich, QAP_OPTION_PRIORITY, 5), 0},
        {"entry when nothing forced", connector_fqeoption_getint(bare, rich, QAP_OPTION_DCS, 5), 4},
        {"default when the entry has none",
         connector_fqeoption_getint(c, plain, QAP_OPTION_DCS, 5), 9},
        {"defval when all absent", connector_fqeoption_getint(bare, plain, QAP_OPTION_DCS, 5), 5},
        {"getprotocolid forced", connector_getprotocolid(c, plain, -1), 127},
        {"getprotocolid defval", connector_getprotocolid(bare, plain, -1), -1},
        {"NULL connector", connector_option_getint(nullptr, QAP_OPTION_DCS, 3), 3},
    };
    for (const auto &k : ints)
        EXPECT_EQ(k.got, k.want) << k.what;

    connectorchild_t *cc = connector_createchild(c);
    connectorchild_t *bcc = connector_createchild(bare);
    QE *two = qe_create();
    qe_option_addint(two, QAP_OPTION_PRIORITY, 2);
    QE *x = qe_create();
    qe_option_addint(x, QAP_OPTION_XPRIORITY, 3);
    qe_option_addint(x, QAP_OPTION_PRIORITY, 1);
    // The last two arguments are the results for low and high priority, and an entry's PRIORITY
    // chooses between them: 1 gives 20, while 2 or none gives 10. XPRIORITY 3 and the forced
    // PRIORITY 0 are returned as numbers and not mapped. Forced values need the instance to find
    // the connector.
    struct {
        const char *what;
        int got, want;
    } prio[] = {
        {"PRIORITY 2 is low", connector_getpriovalue(bcc, two, 10, 20), 10},
        {"PRIORITY 1 is high", connector_getpriovalue(bcc, rich, 10, 20), 20},
        {"absent is low", connector_getpriovalue(bcc, plain, 10, 20), 10},
        {"XPRIORITY first", connector_getpriovalue(bcc, x, 10, 20), 3},
        {"forced PRIORITY wins", connector_getpriovalue(cc, x, 10, 20), 0},
        {"no instance: no forced value", connector_getpriovalue(nullptr, rich, 10, 20), 20},
    };
    for (const auto &k : prio)
        EXPECT_EQ(k.got, k.want) << k.what;

    // The login data handed out with the info come from the default option set of the published
    // block, so they follow the configuration and not the instance.
    connectorinfo_t *info = connectorchild_getinfo(cc);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, "OPT");
    EXPECT_EQ(std::string(vbuf_notnull(&info->username)), "user");
    EXPECT_EQ(std::string(vbuf_notnull(&info->password)), "pw");
    EXPECT_EQ(connectorchild_getinfo(nullptr), nullptr);
    for (QE *q : {plain, rich, two, x})
        qe_free(q);
}

TEST_F(ConnectorTest, InfoLevelFilter)
{
    // The facility bits are left out of the comparison, so a PDU line at INFO passes just like a
    // plain one. Without an info there is no level to compare with and the line is let through.
    connectorinfo_t info{};
    info.loglevel = XLOG_INFO;
    struct {
        int flags, want;
    } cases[] = {{XLOG_ERROR, 1}, {XLOG_INFO, 1}, {XLOG_DEBUG, 0}, {LOGFAC_PDU | XLOG_INFO, 1},
                 {LOGFAC_PDU | XLOG_DEBUG2, 0}};
    for (const auto &k : cases)
        EXPECT_EQ(connectorinfo_logcheck(&info, k.flags), k.want) << k.flags;
    EXPECT_EQ(connectorinfo_logcheck(nullptr, XLOG_DEBUG2), 1);
}

TEST_F(ConnectorTest, WritersChangeOnlyTheDraft)
{
    connector_t *c = make("DR");
    connector_option_add(c, QAP_OPTION_SUBJECT, "ignored"); // no run open: nothing
    EXPECT_EQ(connector_option_get(c, QAP_OPTION_SUBJECT), nullptr);
    connector_conf_begin(c);
    connector_option_add(c, QAP_OPTION_SUBJECT, "new");
    connector_foption_addint(c, QAP_OPTION_DCS, 8);
    // readers still see the published block
    EXPECT_EQ(connector_option_get(c, QAP_OPTION_SUBJECT), nullptr);
    // The read above pinned the old block for this thread. Until that pin is dropped, the thread
    // goes on reading the old values even after the new block is published.
    connector_pins_drop();
    connector_conf_publish(c);
    EXPECT_STREQ(connector_option_get(c, QAP_OPTION_SUBJECT), "new");
    EXPECT_EQ(connector_foption_getint(c, QAP_OPTION_DCS, -1), 8);
    connector_pins_drop();
    connector_conf_begin(c);
    // The deletion happens in the new draft, which is then thrown away, so the published SUBJECT
    // is still there.
    connector_option_delete(c, QAP_OPTION_SUBJECT);
    connector_conf_abandon(c); // a failed run publishes nothing
    EXPECT_STREQ(connector_option_get(c, QAP_OPTION_SUBJECT), "new");
}

TEST_F(ConnectorTest, ClearRetiresTheBlockAndKeepsRunTimeState)
{
    connector_t *c = make("CL");
    configure(c, [](connconf_t *d) {
        d->notifiers = (notifiers_t *)zorv_malloc(8);
        d->idletimeout = 99;
    });
    connector_setflags(c, 0, CONN_F_HOLD);
    connectorchild_t *cc = connector_createchild(c);
    connector_pin_t pin{};
    const connconf_t *held = connector_pin(c, &pin);
    connector_clear(c, 0);
    EXPECT_EQ(neighbours().count("notifier_free"), 1); // the block at creation
    EXPECT_EQ(held->idletimeout, 99);                  // still readable under the pin
    // The pin was the last thing that kept the retired block alive, so it is freed by this call
    // and held must not be used from here on.
    connector_unpin(&pin);
    EXPECT_EQ(neighbours().count("notifier_free"), 2);
    // Back to the default of 10 in place of 99. The clear replaces the configuration, while the
    // hold flag and the instance belong to the running connector and are left alone.
    EXPECT_EQ(connector_conf(c)->idletimeout, 10);
    EXPECT_EQ(connector_getflags(c, 0), CONN_F_HOLD);
    EXPECT_EQ(connector_getchild(c, 0), cc);
}

TEST_F(ConnectorTest, IdleWaitDropsThePinsAndTheNextUpdateTakesTheCurrentBlock)
{
    connector_t *c = make("IDLE");
    configure(c, [](connconf_t *d) { d->notifiers = (notifiers_t *)zorv_malloc(8); });
    connectorchild_t *cc = connector_createchild(c);
    connectorthread_t *ct = connectorthread_create(cc, 2);
    // The thread object pins the current block when it is created and keeps that one until its
    // next safe point, whatever is published meanwhile.
    const connconf_t *first = ct->pin.conf;
    configure(c, [](connconf_t *d) { d->opsmaxoutstanding = 7; });
    int before = neighbours().count("notifier_free");
    EXPECT_EQ(ct->pin.conf, first); // no safe point yet: the old block stays
    ct_drop_pins(ct);               // before an idle wait
    // The count rises by one at the moment the pin goes: the old block had been replaced already
    // and was waiting for its last reader. A thread that waited idle without this would keep an
    // outdated block, and whatever hangs on it, for the length of the wait.
    EXPECT_EQ(neighbours().count("notifier_free"), before + 1);
    ct_update(ct);
    EXPECT_EQ(ct->opsmaxoutstanding, 7);
    EXPECT_EQ(ct->pin.conf, connector_conf(c));
    connectorthread_free(ct);
}

TEST_F(ConnectorTest, UserBasesAreVerifiedForOpenConnectorsOnly)
{
    connector_t *open = make("OPEN", CONNECTOR_TYPE_INCOMING);
    connector_t *gone = make("GONE", CONNECTOR_TYPE_INCOMING);
    make("NOUSERS", CONNECTOR_TYPE_INCOMING);
    // Gives the connector a user base that is just an address. The verify call is recorded with
    // that address, so the test can tell whose base was checked.
    auto holder = [](connector_t *c) {
        accessuser_holder_t *h = (accessuser_holder_t *)zorv_malloc(8);
        configure(c, [h](connconf_t *d) { d->users = h; });
        return h;
    };
    accessuser_holder_t *h = holder(open);
    holder(gone);
    connector_setflags(gone, 1, CONN_F2_CLOSING);
    // Forgets the calls made while the connectors were being set up, so that one remaining call
    // means one verified base: the closing connector and the one without users are passed over.
    neighbours().reset();
    connector_verifyall();
    auto calls = neighbours().calls("accessuser_verify");
    ASSERT_EQ(calls.size(), 1u);
    char b[32];
    snprintf(b, sizeof b, "%p", (void *)h);
    EXPECT_EQ(calls[0].args, b);
}

std::atomic<int> driver_shutdowns{0};
int driver_shutdown(connector_t *) { return ++driver_shutdowns; }

TEST_F(ConnectorTest, DriverShutDownAndLibraryClosedWithItsBlock)
{
    connector_t *c = make("DLL");
    // The handle is a plain allocation used for its unique address, which is how closes() finds
    // the dll_close calls for it among others.
    void *handle = zorv_malloc(8);
    configure(c, [handle](connconf_t *d) {
        d->protodriver = (protodriver_t *)zorv_calloc(1, sizeof(protodriver_t));
        d->protodriver->shutdown = driver_shutdown;
        d->dllhandle = handle;
    });
    char b[32];
    snprintf(b, sizeof b, "%p", handle);
    auto closes = [&] {
        int n = 0;
        for (const auto &call : neighbours().calls("dll_close"))
            n += call.args == b;
        return n;
    };
    driver_shutdowns = 0;
    // Unloading happens in two stages. The driver's shutdown runs now, but the library stays open
    // as long as the block that names it may have readers; it is closed when the next publication
    // retires that block.
    connector_unload_plugins(c, nullptr);
    EXPECT_EQ(driver_shutdowns.load(), 1);
    EXPECT_EQ(closes(), 0);           // readers may still use it
    configure(c, [](connconf_t *) {}); // the refresh's new binding
    EXPECT_EQ(closes(), 1);
    zorv_free(handle);
}

// ---- sessions -------------------------------------------------------------------------

struct Users {
    accessuser_t au[3];
    // Fills in the user names alone; the other fields stay zero. login stores the address of an
    // element in the instance.
    Users()
    {
        const char *names[] = {"alice", "bob", "carol"};
        for (int i = 0; i < 3; i++) {
            au[i] = accessuser_t{};
            au[i].user = xstrdup(names[i]);
        }
    }
    ~Users()
    {
        for (auto &a : au)
            zorv_free(a.user);
    }
};

// Sets who is logged in and from where, under userlock, and releases the previous address. It does
// not touch the session counts: a test adds or removes the session itself, which lets it move an
// instance to another address while the old session still counts.
void login(connectorchild_t *cc, accessuser_t *au, const char *ip)
{
    mutex_lock(cc->userlock);
    cc->au = au;
    zorv_free(cc->remoteip);
    cc->remoteip = ip ? xstrdup(ip) : nullptr;
    mutex_unlock(cc->userlock);
}

// The strings are copied out before the list is freed. A set makes the comparison independent of
// the order in which addresses are found.
std::set<std::string> other_ips(connectorchild_t *cc)
{
    pbuf_t *list = pbuf_create(4, 8, nullptr);
    cc_get_other_ips(cc, list);
    std::set<std::string> out;
    for (int i = 0; i < pbuf_size(list); i++)
        out.insert((const char *)pbuf_getat(list, i));
    pbuf_free(list);
    return out;
}

// Takes userlock before sessions_lock, the first for the instance's user and address and the
// second for the records; other code that needs both must keep this order. The 0 asks for a lookup
// without creating, so -1 means no record and 0 a record whose sessions have ended.
int session_count(connectorchild_t *cc)
{
    mutex_lock(cc->userlock);
    mutex_lock(cc->connector->sessions_lock);
    zorvuser_ips_t *ir = zorvuser_ips_lookup_or_create(cc, 0);
    int n = ir ? ir->count : -1;
    mutex_unlock(cc->connector->sessions_lock);
    mutex_unlock(cc->userlock);
    return n;
}

TEST_F(ConnectorTest, SessionsPerUserAndAddress)
{
    Users u;
    connector_t *c = make("SESS", CONNECTOR_TYPE_INCOMING);
    struct {
        int user;
        const char *ip;
        int adds, removes;
    } sessions[] = {
        {0, "10.0.0.1", 2, 0}, {0, "10.0.0.2", 1, 0}, {0, "10.0.0.3", 1, 1}, {1, "10.0.0.4", 1, 0},
    };
    std::vector<connectorchild_t *> ccs;
    for (const auto &s : sessions) {
        connectorchild_t *cc = connector_createchild(c);
        login(cc, &u.au[s.user], s.ip);
        for (int i = 0; i < s.adds; i++)
            cc_add_session(cc);
        for (int i = 0; i < s.removes; i++)
            cc_remove_session(cc);
        ccs.push_back(cc);
    }
    EXPECT_EQ(session_count(ccs[0]), 2);
    EXPECT_EQ(session_count(ccs[2]), 0);
    EXPECT_EQ(other_ips(ccs[0]), (std::set<std::string>{"10.0.0.2"}));
    EXPECT_EQ(other_ips(ccs[1]), (std::set<std::string>{"10.0.0.1"}));
    EXPECT_EQ(other_ips(ccs[2]), (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(other_ips(ccs[3]), std::set<std::string>{});

    // no address, no user: nothing
    connectorchild_t *noip = connector_createchild(c);
    login(noip, &u.au[0], nullptr);
    cc_add_session(noip);
    EXPECT_EQ(other_ips(noip), std::set<std::string>{});
    connectorchild_t *nouser = connector_createchild(c);
    login(nouser, nullptr, "10.0.0.9");
    cc_add_session(nouser);
    // The add did nothing because a session is filed under a user, and this instance has none to
    // look up.
    EXPECT_EQ(session_count(nouser), -1);

    // a removal never creates a record
    connectorchild_t *fresh = connector_createchild(c);
    login(fresh, &u.au[2], "10.0.0.5");
    cc_remove_session(fresh);
    EXPECT_EQ(session_count(fresh), -1);
}

// A fetching thread asks for the other addresses at every pass: each
// answer follows the logins and logouts made since the last one, on its own
// connector only, and for the instance's user and address as they are now.
TEST_F(ConnectorTest, OtherAddressesFollowEveryChange)
{
    Users u;
    connector_t *c1 = make("OTHER1", CONNECTOR_TYPE_INCOMING);
    connector_t *c2 = make("OTHER2", CONNECTOR_TYPE_INCOMING);
    connectorchild_t *a = connector_createchild(c1);
    connectorchild_t *b = connector_createchild(c1);
    connectorchild_t *x = connector_createchild(c2);
    login(a, &u.au[0], "10.1.0.1");
    login(b, &u.au[0], "10.1.0.2");
    login(x, &u.au[0], "10.1.0.1");
    using Ips = std::set<std::string>;
    const struct {
        std::function<void()> change;
        connectorchild_t *asks;
        Ips want;
    } steps[] = {
        {[&] { cc_add_session(a); }, a, {}},
        {[&] { cc_add_session(b); }, a, {"10.1.0.2"}},
        {[] {}, a, {"10.1.0.2"}},
        {[&] { cc_add_session(x); }, x, {}}, // same user and address, other connector
        {[] {}, a, {"10.1.0.2"}},
        {[&] { cc_remove_session(b); }, a, {}},
        {[&] { login(a, &u.au[0], "10.1.0.3"); }, a, {"10.1.0.1"}}, // its address moved
        {[&] { login(a, &u.au[1], "10.1.0.3"); }, a, {}},           // another user
        {[&] { cc_add_session(b); }, b, {"10.1.0.1"}},
    };
    int n = 0;
    for (const auto &s : steps) {
        s.change();
        EXPECT_EQ(other_ips(s.asks), s.want) << "step " << n;
        n++;
    }
}

TEST_F(ConnectorTest, SessionsFromManyThreads)
{
    Users u;
    connector_t *c = make("MT", CONNECTOR_TYPE_INCOMING);
    const char *ips[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
    const int threads = 8, rounds = 300;
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([&, t] {
            // Made outside the connector's children, with a number of its own, so each thread has
            // an instance that nobody else touches; what the threads share are the connector's
            // session records.
            connectorchild_t *cc = connectorchild_create(c, 100 + t);
            for (int r = 0; r < rounds; r++) {
                // The user changes with a period of 3 and the address with one of 4, so the
                // threads keep meeting on the same records in changing combinations. Thread 1
                // starts with user 1 at index 7 % 4 = 3, while thread 0 starts with user 0 at
                // index 0.
                int user = (t + r) % 3;
                const char *ip = ips[(t * 7 + r) % 4];
                login(cc, &u.au[user], ip);
                cc_add_session(cc);
                // Whatever the other threads do meanwhile, an answer may hold just addresses from
                // the table and not the asker's own. Something else would mean a record read while
                // it was being changed or freed.
                for (const std::string &other : other_ips(cc))
                    if (other == ip || std::none_of(std::begin(ips), std::end(ips),
                                                    [&](const char *p) { return other == p; }))
                        bad++;
                cc_remove_session(cc);
            }
            // Detaches the user and frees the address before the instance goes, as the user
            // records belong to the test.
            login(cc, nullptr, nullptr);
            connectorchild_destroy(cc);
        });
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    connectorchild_t *probe = connectorchild_create(c, 99);
    for (auto &au : u.au)
        for (const char *ip : ips) {
            login(probe, &au, ip);
            // Each add was matched by a removal, so a record that is still there must be back at
            // 0; -1 stands for no record. A positive count would be a lost removal and a negative
            // one below that a lost add.
            int n = session_count(probe);
            EXPECT_TRUE(n == 0 || n == -1) << au.user << "@" << ip << " " << n;
            EXPECT_EQ(other_ips(probe), std::set<std::string>{});
        }
    login(probe, nullptr, nullptr);
    connectorchild_destroy(probe);
}

// ---- concurrency of the registry and of the configuration -----------------------------

TEST_F(ConnectorTest, LookupsWhileConnectorsAreAdded)
{
    const int n = 300, readers = 8;
    std::atomic<int> wrong{0};
    std::thread writer([&] {
        for (int i = 0; i < n; i++) {
            char name[16];
            snprintf(name, sizeof name, "C%03d", i);
            connector_add(connector_create(name));
        }
    });
    std::vector<std::thread> rs;
    for (int r = 0; r < readers; r++)
        rs.emplace_back([&, r] {
            for (int i = 0; i < n; i++) {
                char name[16];
                // Each reader starts 37 names further on than the one before, reader 3 at C111 for
                // example, so they look for names both ahead of and behind the writer.
                snprintf(name, sizeof name, "C%03d", (i + r * 37) % n);
                connector_t *c;
                // A null result just means that the writer has not come this far, so the reader
                // tries again. What counts as wrong is a connector found under a name that is not
                // its own.
                while (!(c = connector_getbyname(name)))
                    std::this_thread::yield();
                if (strcmp(connector_name(c), name) != 0)
                    wrong++;
                // A walk at every fiftieth name, six per reader, mixes registry walks with the
                // lookups and the additions.
                if (i % 50 == 0)
                    connector_foreach([](connectorchild_t *, void *) {}, nullptr);
            }
        });
    writer.join();
    for (auto &t : rs)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    pbuf_t *all = connector_get_all();
    EXPECT_EQ(pbuf_size(all), n);
    pbuf_free(all);
}

TEST_F(ConnectorTest, PinnedReadersNeverSeeAMixedBlock)
{
    connector_t *c = make("PIN");
    const int publications = 10000;
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0}, reads{0};
    std::mutex tokens_lock;
    std::vector<void *> tokens;

    // the two values always change together
    auto pair_ok = [&](connector_t *conn) {
        // Three separate reads that fit together because the calling thread's pin keeps them on
        // one block. Publication 7, for example, must give 7, 7 and "7". Before the first
        // publication the two numbers are -1 and there must be no text.
        int a = connector_option_getint(conn, QAP_OPTION_VP, -1);
        int b = connector_option_getint(conn, QAP_OPTION_DCS, -1);
        const char *s = connector_option_get(conn, QAP_OPTION_SUBJECT);
        reads++;
        return a == b && (a == -1 ? s == nullptr : s && atoi(s) == a);
    };
    std::vector<std::thread> rs;
    // one request per pin
    for (int r = 0; r < 3; r++)
        rs.emplace_back([&] {
            while (!done) {
                connector_pin_t pin{};
                connector_pin(c, &pin);
                if (!pair_ok(c))
                    mixed++;
                connector_unpin(&pin);
            }
        });
    // a long-lived pin renewed at each safe point, as an instance thread does
    for (int r = 0; r < 3; r++)
        rs.emplace_back([&, r] {
            connectorchild_t *cc = connectorchild_create(c, 50 + r);
            connectorthread_t *ct = connectorthread_create(cc, 2);
            while (!done) {
                // Here the pin is exchanged and not dropped: between two calls the thread stays on
                // one block, even if many newer ones are published.
                ct_update(ct);
                if (!pair_ok(c))
                    mixed++;
            }
            connectorthread_free(ct);
            connectorchild_destroy(cc);
        });
    // implicit pins dropped at the end of each request
    for (int r = 0; r < 2; r++)
        rs.emplace_back([&] {
            while (!done) {
                if (!pair_ok(c))
                    mixed++;
                // These readers take no pin themselves; the first read of a pass does it for them.
                // Without the drop they would stay on their first block for the whole test and
                // prove nothing about later ones.
                connector_pins_drop();
            }
        });

    for (int i = 0; i < publications; i++) {
        connconf_t *d = connector_conf_begin(c);
        d->default_vp = i;
        qap_option_addint(&d->oh_default, QAP_OPTION_DCS, i);
        qap_option_add(&d->oh_default, QAP_OPTION_SUBJECT, std::to_string(i).c_str());
        // A small allocation of its own marks each block, so that its address in a notifier_free
        // call tells that this block was freed.
        d->notifiers = (notifiers_t *)zorv_malloc(4);
        {
            std::lock_guard<std::mutex> g(tokens_lock);
            tokens.push_back(d->notifiers);
        }
        connector_conf_publish(c);
    }
    done = true;
    for (auto &t : rs)
        t.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(reads.load(), 0);

    // Every block was freed exactly once, the last one with the clear. The
    // allocator may hand a freed token's address out again, so each address
    // must be freed as often as it was handed to a block.
    connector_clear(c, 0);
    std::map<std::string, int> balance;
    for (void *t : tokens) {
        char b[32];
        snprintf(b, sizeof b, "%p", t);
        balance[b]++;
    }
    int freed = 0;
    // Calls with other arguments are passed over, such as that for the block made at creation,
    // which carried no token. What remains must be 10000 frees, and a balance of 0 per address
    // excludes one block freed twice while another was left.
    for (const auto &call : neighbours().calls("notifier_free"))
        if (balance.count(call.args)) {
            balance[call.args]--;
            freed++;
        }
    EXPECT_EQ(freed, publications);
    for (const auto &b : balance)
        EXPECT_EQ(b.second, 0) << b.first;
}

// ---- log hooks ------------------------------------------------------------------------

TEST_F(ConnectorTest, RepeatedMessagesOfAnInstancePassItsConnectorsFilter)
{
    zorvtest::LogCapture logs(XLOG_DEBUG2);
    periodic_init();
    connector_init(); // the hook, installed after the log service
    connector_t *c = make("PER");
    connectorchild_t *cc = connector_createchild(c);
    struct {
        int level;
        const char *text;
        bool written;
    } cases[] = {{XLOG_INFO, "per: first\n", false}, {XLOG_DEBUG, "per: second\n", true}};
    // The capture is open to DEBUG2 in both rows, so the connector's level makes the difference:
    // the repeated message is held back at INFO and written at DEBUG. The instance passed as first
    // argument is the way from the message to its connector.
    for (const auto &k : cases) {
        connector_set_loglevels(c, k.level, k.level);
        vbuf_t *v = vbuf_createbuf(k.text);
        logs.begin();
        periodic_entry(cc, 0, v);
        std::string got = logs.end();
        EXPECT_EQ(got.find(k.text) != std::string::npos, k.written) << got;
        vbuf_destroy(v);
    }
    periodic_clear();
}

TEST_F(ConnectorTest, RotationWalkSkipsConnectorsWithTheirOwnPeriod)
{
    using namespace zorvtest;
    ZoneGuard zone("UTC0");
    TempDir dir;
    FakeConfig keys;
    keys.set("ROTATELOGS", "1h");
    // The clock starts inside the hour from 10:00 to 11:00, and a rotated file is named after the
    // start of its period, hence the suffix 20240305100000 expected below.
    time_t t0 = utc_time(2024, 3, 5, 10, 30, 0);
    set_program_clock(t0);
    LogService log(dir.path());
    log_update_rotate_values(nullptr);
    connector_init();
    make("global");
    connector_t *own = make("own");
    // A period of its own, 60 seconds, takes this connector out of the walk that applies the
    // global hour.
    configure(own, [](connconf_t *d) { d->rotate_params.secs = 60; });
    connector_pins_drop();
    xlog_cb3(nullptr, nullptr, "global", nullptr, LOGFAC_PDU | XLOG_INFO, "old\n");
    xlog_cb3(nullptr, nullptr, "own", nullptr, LOGFAC_PDU | XLOG_INFO, "old\n");
    // Five seconds into the next hour. The rotation is not driven by a timer here: the next line
    // logged notices that the period is over and starts the walk. Nothing more is written for
    // "own", so its file keeps its name and its one line.
    set_program_clock(utc_time(2024, 3, 5, 11, 0, 5));
    xlog(XLOG_INFO, "tick\n");
    logserver_flush();
    EXPECT_EQ(log.lines("pdu.global.20240305100000").size(), 1u);
    EXPECT_TRUE(log.lines("pdu.own.20240305100000").empty());
    EXPECT_EQ(log.lines("pdu.own").size(), 1u);
}

// ---- driver-library binding ---------------------------------------------------------

const char *const kOwn = ZORV_DRV_OWN;
const char *const kHttp = ZORV_DRV_HTTP;
const char *const kNoSetup = ZORV_DRV_NOSETUP;

// funcexists 33 to 38 as a string of digits, transport_init first
std::string transport_marks(const protodriver_t *pd)
{
    std::string s;
    // The six numbers run init, free, write, write2, read, read2, so "110101" means that the older
    // write and read forms are absent.
    for (int i = DLL_FUNCNO_TRANSPORT_INIT; i <= DLL_FUNCNO_TRANSPORT_READ2; i++)
        s += pd->funcexists[i] ? '1' : '0';
    return s;
}

// funcexists 27 to 30: the four encoders
std::string encoder_marks(const protodriver_t *pd)
{
    std::string s;
    for (int i = DLL_FUNCNO_ENCODE_LOGIN; i <= DLL_FUNCNO_ENCODE_LOGOUT; i++)
        s += pd->funcexists[i] ? '1' : '0';
    return s;
}

// The HTTP module supplies just the newer forms write2 and read2. The older pointers must be null
// and unmarked, so that nobody calls a function the library may have left there.
void expect_http_transport(const protodriver_t *pd)
{
    EXPECT_EQ(transport_marks(pd), "110101"); // init, free, write2, read2
    EXPECT_EQ(pd->transport_init, &httptransport_init);
    EXPECT_EQ(pd->transport_free, &httptransport_free);
    EXPECT_EQ(pd->write2, &httptransport_write);
    EXPECT_EQ(pd->read2, &httptransport_read);
    EXPECT_EQ(pd->write, nullptr);
    EXPECT_EQ(pd->read, nullptr);
}

// Fixture for binding a driver library to a connector. connector_openlibrary works on the open
// draft, so the tests look at the draft's handle and driver table without publishing it, except
// where the life of the library use is the subject.
class DriverBindingTest : public ::testing::Test {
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
        zorvtest::release_connectors();
    }
    // A DLL connector with a draft of its configuration open.
    static connconf_t *draft(const char *name, int instances = 1)
    {
        // The draft is returned open, and its connector is reached through d->connector. One
        // instance is the default because a connector without instances would skip the binding.
        connector_t *c = connector_create(name);
        c->protocol = PROTOCOL_DLL;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        d->instances = instances;
        return d;
    }
};

// A library with driver_setup returning 0x1 brings its own transport: the
// table holds the library's functions and marks what it found.
TEST_F(DriverBindingTest, LibraryWithItsOwnTransport)
{
    connconf_t *d = draft("OWN");
    connector_t *c = d->connector;
    ASSERT_EQ(connector_openlibrary(c, kOwn, "account=1"), 1);
    ASSERT_NE(d->dllhandle, nullptr);
    EXPECT_EQ(zorvtest::dll_uses(kOwn), 1);
    protodriver_t *pd = d->protodriver;
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(pd->flags, DLL_FLAG_OWN_TRANSPORT);
    // Asks the loaded library itself which configuration text its setup was given, which shows
    // that the text arrived unchanged.
    auto config = (const char *(*)(void))dlsym(d->dllhandle, "drv_config");
    ASSERT_NE(config, nullptr);
    EXPECT_STREQ(config(), "account=1");

    EXPECT_EQ(encoder_marks(pd), "1111");
    EXPECT_EQ(transport_marks(pd), "111111");
    // every entry is the library's own
    EXPECT_EQ(pd->shutdown(c), 1);
    // Each function of this library returns a number of its own, so a pointer stored in the wrong
    // slot shows up as a wrong result, which a test for non-null would miss.
    EXPECT_EQ(pd->init(nullptr), 26);
    EXPECT_EQ(pd->func_free(nullptr), 2);
    EXPECT_EQ(pd->encodelogin(nullptr, nullptr), 27);
    EXPECT_EQ(pd->encodemessage(nullptr, nullptr), 28);
    EXPECT_EQ(pd->encodepoll(nullptr, nullptr), 29);
    EXPECT_EQ(pd->encodelogout(nullptr, nullptr), 30);
    EXPECT_EQ(pd->setmessagestatus(nullptr, nullptr, 0), 31);
    EXPECT_EQ(pd->setmessagestatus2, nullptr); // not looked up
    EXPECT_EQ(pd->transport_init(nullptr), 33);
    EXPECT_EQ(pd->transport_free(nullptr), 34);
    EXPECT_EQ(pd->write(nullptr, nullptr), 35);
    EXPECT_EQ(pd->write2(nullptr, nullptr), 36);
    EXPECT_EQ(pd->read(nullptr, nullptr, nullptr, nullptr), 37);
    EXPECT_EQ(pd->read2(nullptr, nullptr), 38);
    // the library's own transport stays
    connector_protodriver_setdefault(c);
    EXPECT_EQ(transport_marks(pd), "111111");
    EXPECT_EQ(neighbours().count("httptransport_init"), 0);

    // a second connector shares the loaded library; each block gives its
    // use back when it goes
    connconf_t *d2 = draft("OWN2");
    // Loading the same path again yields the same handle and raises the use count to 2. Each block
    // holds one use: the abandoned draft gives back its own, and the last goes when the published
    // block is retired by the clear.
    ASSERT_EQ(connector_openlibrary(d2->connector, kOwn, nullptr), 1);
    EXPECT_EQ(d2->dllhandle, d->dllhandle);
    EXPECT_EQ(zorvtest::dll_uses(kOwn), 2);
    connector_conf_abandon(d2->connector);
    EXPECT_EQ(zorvtest::dll_uses(kOwn), 1);
    connector_conf_publish(c);
    connector_clear(c, 0); // retires the published block
    EXPECT_EQ(zorvtest::dll_uses(kOwn), 0);
}

// Without flag 0x1 the transport is HTTP, whatever the library defines;
// a driver that claims its own transport but has none gets HTTP from
// connector_protodriver_setdefault.
TEST_F(DriverBindingTest, LibraryWithoutTransportTalksHttp)
{
    zorvtest::LogCapture logs(XLOG_DEBUG);
    connconf_t *d = draft("HTTP");
    connector_t *c = d->connector;
    ASSERT_EQ(connector_openlibrary(c, kHttp, nullptr), 1);
    protodriver_t *pd = d->protodriver;
    EXPECT_EQ(pd->flags, 0);
    // The marks and the pointers must agree: this library has the login and message encoders, so
    // the other two are unmarked and encodepoll is null.
    EXPECT_EQ(encoder_marks(pd), "1100");
    EXPECT_EQ(pd->encodelogin(nullptr, nullptr), 27);
    EXPECT_EQ(pd->encodepoll, nullptr);
    EXPECT_EQ(pd->shutdown, nullptr);
    expect_http_transport(pd);
    // the table's transport is the HTTP module's
    pd->transport_init(nullptr);
    pd->write2(nullptr, nullptr);
    EXPECT_EQ(neighbours().count("httptransport_init"), 1);
    EXPECT_EQ(neighbours().count("httptransport_write"), 1);

    connconf_t *d2 = draft("CLAIMS");
    connector_t *c2 = d2->connector;
    // With "1" as its configuration the same library reports the own-transport flag. The binding
    // then does not put HTTP in, and as the library has no transport functions to offer, the table
    // is left without a transport until setdefault fills the gap.
    ASSERT_EQ(connector_openlibrary(c2, kHttp, "1"), 1);
    protodriver_t *pd2 = d2->protodriver;
    EXPECT_EQ(pd2->flags, 1);
    EXPECT_EQ(transport_marks(pd2), "000000");
    logs.begin();
    connector_protodriver_setdefault(c2);
    EXPECT_EQ(logs.end(), "connector_protodriver_setdefault: CLAIMS neither transport_init nor "
                          "transport_write found, using http\n");
    expect_http_transport(pd2);
}

// A library without driver_setup is refused and closed again.
TEST_F(DriverBindingTest, LibraryWithoutDriverSetupIsRefused)
{
    connconf_t *d = draft("NOSETUP");
    // The missing function is reported on stderr and not through the log service, so the output is
    // captured there.
    testing::internal::CaptureStderr();
    EXPECT_EQ(connector_openlibrary(d->connector, kNoSetup, nullptr), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Can't find driver_setup: ", 0), 0u) << err;
    EXPECT_NE(err.find("driver_setup"), std::string::npos);
    EXPECT_EQ(d->dllhandle, nullptr);
    // One open matched by one close: the refusal comes after loading, so the library has to be
    // given back, and the draft must not keep its handle.
    EXPECT_EQ(neighbours().count("dll_open"), 1);
    EXPECT_EQ(neighbours().count("dll_close"), 1);
    EXPECT_EQ(zorvtest::dll_uses(kNoSetup), 0);
}

TEST_F(DriverBindingTest, UnloadableLibrary)
{
    zorvtest::LogCapture logs(XLOG_ERROR);
    connconf_t *d = draft("MISSING");
    logs.begin();
    EXPECT_EQ(connector_openlibrary(d->connector, "/nonexistent/libdriver.so", nullptr), 0);
    std::string log = logs.end();
    const std::string want =
        "connector_openlibrary: MISSING Can't open library: /nonexistent/libdriver.so";
    // Just the beginning of the line is compared, since the rest comes from the system's loader.
    EXPECT_EQ(log.rfind(want, 0), 0u) << log;
    EXPECT_EQ(d->dllhandle, nullptr);
}

// A connector without instances binds nothing, so an unloadable library is
// no failure.
TEST_F(DriverBindingTest, NoInstancesBindsNothing)
{
    // The draft has 0 instances, so the same path that fails in the test above is not even tried
    // and the result is success.
    connconf_t *d = draft("IDLE", 0);
    EXPECT_EQ(connector_openlibrary(d->connector, "/nonexistent/libdriver.so", nullptr), 1);
    EXPECT_EQ(neighbours().count("dll_open"), 0);
    EXPECT_EQ(d->dllhandle, nullptr);
}

// Script drivers run through the external-process bridge, which needs
// PERL_SERVER.
TEST_F(DriverBindingTest, ScriptDrivers)
{
    {
        zorvtest::LogCapture logs(XLOG_ERROR);
        connconf_t *d = draft("PERL");
        logs.begin();
        EXPECT_EQ(connector_openlibrary(d->connector, "/opt/drivers/smsc.pl", "x=1"), 0);
        EXPECT_EQ(logs.end(),
                  "connector_openlibrary: PERL uses perl which requires PERL_SERVER to be set\n");
        // The missing setting is noticed before anything is started: neither the bridge nor the
        // ordinary library loader is called.
        EXPECT_EQ(neighbours().count("dll_vrp_open"), 0);
        EXPECT_EQ(neighbours().count("dll_open"), 0);
    }
    zorvtest::CurrentConfig conf("PERL_SERVER=/bin/true\n");
    // The prepared answer stands for the bridge's result. A nonzero one counts as opened and the
    // binding succeeds; 0 makes it fail and leaves the table without a transport.
    struct {
        intptr_t bridge;
        int result;
    } cases[] = {{1, 1}, {0, 0}};
    for (const auto &k : cases) {
        neighbours().reset();
        neighbours().answer("dll_vrp_open", k.bridge);
        std::string name = "PERL" + std::to_string(k.bridge);
        connconf_t *d = draft(name.c_str());
        EXPECT_EQ(connector_openlibrary(d->connector, "/opt/drivers/smsc.pl", "x=1"), k.result);
        auto calls = neighbours().calls("dll_vrp_open");
        ASSERT_EQ(calls.size(), 1u);
        // The path and the configuration text are searched for behind the first argument, which is
        // not compared.
        EXPECT_NE(calls[0].args.find(", \"/opt/drivers/smsc.pl\", \"x=1\""), std::string::npos)
            << calls[0].args;
        if (k.result)
            expect_http_transport(d->protodriver); // the bridge's mask named no transport
        else
            EXPECT_EQ(transport_marks(d->protodriver), "000000");
    }
}

} // namespace
