// The per-session state machine's model: the names of states, events and
// flags, the whole event table (new state, flags, wake-up by condition or
// self-pipe), the self-pipe ending a running event loop, and the fall-back
// to the classic loops when no descriptor is left for the self-pipe.
// zorv-wrap: zorvcond_signal_locked
#include <gtest/gtest.h>

#include <event2/event.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cond.h"
#include "connector.h"
#include "connectorthread.h"
#include "csm.h"
#include "logcapture.h"
#include "logtest.h"
#include "neighbours.h"
#include "testutil.h"
#include "thread.h"

using namespace std::chrono_literals;

using zorvtest::eventually;

namespace {
// Counts the signals sent on a condition through the wrapper below. Machine::set() zeroes it
// before each event, so a check can tell one wake-up from none. It is atomic because the count may
// be raised on a different thread from the one that reads it.
std::atomic<int> g_signals{0};
}

extern "C" {
// These names follow the linker's --wrap convention: a call to zorvcond_signal_locked from another
// object file lands in the __wrap_ function, and __real_ reaches the genuine one. The wrapper must
// pass the call on, because the sleeper in CsmWake depends on a signal really being delivered.
// Both need C linkage, or the linker would not find them by these names.
int __real_zorvcond_signal_locked(zorvcond_t *cond);
int __wrap_zorvcond_signal_locked(zorvcond_t *cond)
{
    g_signals++;
    return __real_zorvcond_signal_locked(cond);
}
}

namespace {

// Holds 27 states, each once. The tests that loop over all states rely on this list, and the 27 in
// the count that closes EventsThatActByState is its length, so a new state has to be added here
// and in that sum.
const csm_state_t kAllStates[] = {
    CSM_STATE_IDLE,          CSM_STATE_LISTENING,         CSM_STATE_FAILED,
    CSM_STATE_ERROR,         CSM_STATE_CONNECTING,        CSM_STATE_CONNECTED_OUT,
    CSM_STATE_BIND_OUT,      CSM_STATE_BIND_SENT,         CSM_STATE_SET_BOUND,
    CSM_STATE_CONNECTED_IN,  CSM_STATE_BOUND,             CSM_STATE_BOUND_SEND_REPLY,
    CSM_STATE_ACTIVE,        CSM_STATE_SEND_PDUS,         CSM_STATE_WINDOW_FULL,
    CSM_STATE_CLOSING_OUT,   CSM_STATE_UNBIND_SENT,       CSM_STATE_DISCONNECTED,
    CSM_STATE_GET_PROXY_IN,  CSM_STATE_PROXY_SLAVE_BIND,  CSM_STATE_PROXY_SLAVE_BINDING,
    CSM_STATE_PROXY_BEFORE_BIND, CSM_STATE_PROXY_BIND_OUT, CSM_STATE_PROXY_BIND_SENT,
    CSM_STATE_PROXY_SLAVE_BOUND, CSM_STATE_STOP_PROXY,    CSM_STATE_TERMINATED,
};

// A machine on a condition of its own; the self-pipe's bytes are counted
// by reading its read end.
class Machine {
public:
    // Members are initialised in the order they are declared, so cond_ has to stay declared before
    // csm: csm_create() is given the finished condition. csm may come out null, which is why the
    // tests assert on it before using the machine.
    Machine() : cond_(zorvcond_create()), csm(csm_create(cond_)) {}
    ~Machine()
    {
        // The machine goes first because it still holds a pointer to the condition. csm_free()
        // accepts null, so this also works after a failed csm_create().
        csm_free(csm);
        zorvcond_free(cond_);
    }
    // A copy would free the same machine and condition a second time.
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // Puts the machine straight into a state without raising an event. It also empties the pipe
    // and zeroes the signal count, so whatever is measured afterwards comes from the next event
    // alone. The pairing is left as it was, which the pairing test relies on.
    void set(csm_state_t state, int flags)
    {
        zorvcond_lock(cond_);
        csm->state = state;
        csm->flags = flags;
        // CONNECTED is the one event here that changes the thread state. Resetting it keeps a pass
        // from inheriting the value left by the pass before, and matches the default in Outcome.
        csm->threadstate = ZORVTHREADSTATE_IDLE;
        zorvcond_unlock(cond_);
        drain();
        g_signals = 0;
    }
    // bytes waiting in the self-pipe (read away)
    int drain()
    {
        char buf[64];
        int n = 0;
        ssize_t r;
        // The loop ends when read() finds the pipe empty and returns -1, which works only because
        // the read end is non-blocking; on a blocking descriptor this would hang. More than 64
        // waiting bytes simply take several rounds.
        while ((r = read(csm->selfpipe[0], buf, sizeof buf)) > 0)
            n += (int)r;
        return n;
    }

    zorvcond_t *cond_;
    csm_t *csm;
};

// What one event should leave behind. RUN_EVENT_LOOP is kept out of flags because expect_event()
// adds it itself for the pass that needs it; a row that named it would fail the pass on the
// condition.
struct Outcome {
    csm_state_t state;
    int flags; // besides RUN_EVENT_LOOP
    bool wake;
    // Rows may leave this out, and then they demand that the event does not touch the thread
    // state.
    thread_state_t threadstate = ZORVTHREADSTATE_IDLE;
};

// Applies the event twice, once with the worker sleeping on the condition
// and once in its event loop, and checks the outcome and the way it was
// woken in both.
void expect_event(csm_state_t from, int flags, csm_event_t event, void *arg, const Outcome &want,
                  const std::string &what)
{
    Machine m;
    ASSERT_NE(m.csm, nullptr);
    // The loop value serves both as the flag bit to merge into the flags and as the yes or no for
    // which route is expected: 0 means the condition, the flag means the pipe.
    for (int loop : {0, CSM_FLAG_RUN_EVENT_LOOP}) {
        std::string label = what + (loop ? " (event loop)" : " (condition)");
        m.set(from, flags | loop);
        // The result is 1 even for an event that changes nothing in this state. It says that a
        // machine took the event, not that the event had an effect; 0 is what a null machine
        // gives.
        EXPECT_EQ(csm_handle_event(m.csm, event, arg), 1) << label;
        EXPECT_EQ(m.csm->state, want.state)
            << label << ": " << csm_state_name(m.csm->state) << " instead of "
            << csm_state_name(want.state);
        EXPECT_EQ(m.csm->flags, want.flags | loop) << label;
        EXPECT_EQ(m.csm->threadstate, want.threadstate) << label;
        // The pipe is emptied for both routes, so a byte written on the wrong route is caught too.
        // With want.wake true the event-loop pass must show 1 byte and 0 signals, the other pass 0
        // bytes and 1 signal; with want.wake false all four numbers are 0.
        int bytes = m.drain();
        if (loop) {
            EXPECT_EQ(bytes, want.wake ? 1 : 0) << label;
            EXPECT_EQ(g_signals.load(), 0) << label << ": no signal while the loop runs";
        } else {
            EXPECT_EQ(g_signals.load(), want.wake ? 1 : 0) << label;
            EXPECT_EQ(bytes, 0) << label << ": no pipe byte while sleeping on the condition";
        }
    }
}

std::string name(csm_state_t s)
{
    return csm_state_name(s);
}

// ---- names -------------------------------------------------------------------------------

TEST(CsmNames, StatesEventsAndFlags)
{
    struct Named {
        int value;
        const char *name;
    };
    // The numbers are written out instead of using the enum, so renumbering a state fails here.
    // The last four rows probe the gaps between the groups (4 and 43) and the values just outside
    // the range (-1 and 100).
    const Named states[] = {
        {0, "IDLE"},           {1, "LISTENING"},         {2, "FAILED"},
        {3, "ERROR"},          {10, "CONNECTING"},       {11, "CONNECTED_OUT"},
        {12, "BIND_OUT"},      {13, "BIND_SENT"},        {14, "SET_BOUND"},
        {20, "CONNECTED_IN"},  {21, "BOUND"},            {22, "BOUND_SEND_REPLY"},
        {30, "ACTIVE"},        {31, "SEND_PDUS"},        {32, "WINDOW_FULL"},
        {40, "CLOSING_OUT"},   {41, "UNBIND_SENT"},      {42, "DISCONNECTED"},
        {70, "GET_PROXY_IN"},  {71, "PROXY_SLAVE_BIND"}, {72, "PROXY_SLAVE_BINDING"},
        {73, "PROXY_BEFORE_BIND"}, {74, "PROXY_BIND_OUT"}, {75, "PROXY_BIND_SENT"},
        {76, "PROXY_SLAVE_BOUND"}, {77, "STOP_PROXY"},   {99, "TERMINATED"},
        {4, "unknown"},        {43, "unknown"},          {-1, "unknown"},
        {100, "unknown"},
    };
    for (const Named &n : states)
        EXPECT_STREQ(csm_state_name(n.value), n.name) << n.value;

    // The position in this array is the event's number, so the order matters. There are 22 names,
    // 0 to 21, which makes 22 the first number without one.
    const char *events[] = {
        "NONE",          "ENTRY_IN_QUEUE",      "CONNECTED",      "GOT_BIND_REQUEST",
        "GOT_BIND_RESPONSE", "BIND_RESPONSE_SENT", "GOT_MSG_RESPONSE", "TIMEOUT_ETC",
        "GOT_UNBIND_REQUEST", "GOT_UNBIND_RESPONSE", "READ_FATAL",  "GOT_FAILED_RESPONSE",
        "BIND",          "UNBIND",              "UNBIND_SENT",    "OK_TO_CONNECT",
        "SLAVE_IS_BOUND", "ALL_PROXIES_GONE",   "DATA_TO_SEND",   "WINDOW_IS_FULL",
        "TERMINATE",     "CAN_RECEIVE",
    };
    for (int i = 0; i < (int)(sizeof events / sizeof events[0]); i++)
        EXPECT_STREQ(csm_event_name(i), events[i]) << i;
    EXPECT_STREQ(csm_event_name(22), "unknown");
    EXPECT_STREQ(csm_event_name(-1), "unknown");

    Machine m;
    ASSERT_NE(m.csm, nullptr);
    // Names are joined in rising bit order, whatever order the bits are written in: 0x100 | 0x1
    // gives TERMINATE first. No flags at all gives a dash. Bit 0x200 lies above the nine named
    // ones and is left out of the text, so 0x200 | 0x40 reads just UNBIND.
    const Named flags[] = {
        {0, "-"},
        {0x1, "TERMINATE"},
        {0x2 | 0x8, "PROXY | BIND_RESPONSE_SENT"},
        {0x100 | 0x1, "TERMINATE | SESSION_OK"},
        {0x1ff, "TERMINATE | PROXY | PROXY_CAN_BIND | BIND_RESPONSE_SENT | ALL_PROXIES_GONE | "
                "RUN_EVENT_LOOP | UNBIND | ADD_SESSION | SESSION_OK"},
        {0x200 | 0x40, "UNBIND"},
    };
    for (const Named &f : flags) {
        zorvcond_lock(m.csm->cond);
        m.csm->flags = f.value;
        // The text is taken into a string of its own while the lock is still held, so the
        // comparison after the unlock does not depend on the machine any more.
        std::string got = csm_flag_name(m.csm);
        zorvcond_unlock(m.csm->cond);
        EXPECT_EQ(got, f.name) << std::hex << f.value;
    }
}

// ---- the event table ---------------------------------------------------------------------

TEST(CsmCreate, StartsIdleWithTheSelfPipeWatched)
{
    Machine m;
    ASSERT_NE(m.csm, nullptr);
    EXPECT_EQ(m.csm->state, CSM_STATE_IDLE);
    EXPECT_EQ(m.csm->threadstate, ZORVTHREADSTATE_IDLE);
    EXPECT_EQ(m.csm->flags, 0);
    EXPECT_EQ(m.csm->cond, m.cond_);
    EXPECT_EQ(m.csm->qe, nullptr);
    EXPECT_EQ(m.csm->read_event, nullptr);
    ASSERT_NE(m.csm->event_base, nullptr);
    ASSERT_NE(m.csm->selfpipe_event, nullptr);
    // A pending event has been added to the base and not merely created; without that the loop
    // would never notice a byte in the pipe.
    EXPECT_TRUE(event_pending(m.csm->selfpipe_event, EV_READ, nullptr));
    // Checked on both ends. Close-on-exec keeps the pipe out of programs the process starts, and
    // non-blocking mode lets a reader empty the pipe without getting stuck and a writer return
    // when it is full.
    for (int fd : m.csm->selfpipe) {
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    }
    EXPECT_EQ(csm_handle_event(nullptr, CSM_EVENT_TERMINATE, nullptr), 0)
        << "no machine: the caller signals the condition itself";
    // Must do nothing: Machine's destructor passes null here when the machine could not be made.
    csm_free(nullptr);
}

// The events that act in every state.
TEST(CsmEvents, EventsThatActInEveryState)
{
    struct Everywhere {
        csm_event_t event;
        int flag;  // set by the event
        bool wake; // in every state
    };
    const Everywhere rows[] = {
        {CSM_EVENT_BIND_RESPONSE_SENT, CSM_FLAG_BIND_RESPONSE_SENT, true},
        {CSM_EVENT_BIND, CSM_FLAG_PROXY_CAN_BIND, true},
        {CSM_EVENT_UNBIND, CSM_FLAG_UNBIND, true},
        {CSM_EVENT_TERMINATE, CSM_FLAG_TERMINATE, true},
    };
    // Each row starts with no flags, so the flags afterwards must be exactly the one bit the event
    // sets, with the state unchanged.
    for (csm_state_t s : kAllStates) {
        for (const Everywhere &r : rows)
            expect_event(s, 0, r.event, nullptr, {s, r.flag, r.wake},
                         name(s) + " " + csm_event_name(r.event));
        // Started with PROXY set to show that the flag survives and that proxying does not change
        // the target: the state becomes DISCONNECTED, where READ_FATAL would take many proxied
        // states to STOP_PROXY.
        expect_event(s, CSM_FLAG_PROXY, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr,
                     {CSM_STATE_DISCONNECTED, CSM_FLAG_PROXY, true}, name(s) + " GOT_UNBIND_REQUEST");
        // the partners' end is noted only where a session can exist
        bool sessionless = s == CSM_STATE_IDLE || s == CSM_STATE_LISTENING;
        // The flag is noted without a wake-up in every state, so a sleeping worker sees it only
        // when something else wakes it.
        expect_event(s, 0, CSM_EVENT_ALL_PROXIES_GONE, nullptr,
                     {s, sessionless ? 0 : CSM_FLAG_ALL_PROXIES_GONE, false},
                     name(s) + " ALL_PROXIES_GONE");
    }
}

TEST(CsmEvents, ReadFatalByStateAndProxying)
{
    // plain is the state reached without the PROXY flag, proxied the one reached with it.
    struct Row {
        csm_state_t from;
        csm_state_t plain, proxied;
    };
    // Only the exceptions are written out. In all five the PROXY flag makes no difference, and
    // CONNECTING is the one state that ends in FAILED.
    std::vector<Row> rows = {
        {CSM_STATE_CONNECTING, CSM_STATE_FAILED, CSM_STATE_FAILED},
        {CSM_STATE_BIND_OUT, CSM_STATE_DISCONNECTED, CSM_STATE_DISCONNECTED},
        {CSM_STATE_BIND_SENT, CSM_STATE_DISCONNECTED, CSM_STATE_DISCONNECTED},
        {CSM_STATE_SET_BOUND, CSM_STATE_DISCONNECTED, CSM_STATE_DISCONNECTED},
        {CSM_STATE_DISCONNECTED, CSM_STATE_DISCONNECTED, CSM_STATE_DISCONNECTED},
    };
    std::set<csm_state_t> special;
    for (const Row &r : rows)
        special.insert(r.from);
    // Fills in the 22 states not listed above, which makes 27 rows. ACTIVE, for example, goes to
    // DISCONNECTED when plain and to STOP_PROXY when proxied. The set is built beforehand because
    // the loop appends to the vector it was built from.
    for (csm_state_t s : kAllStates)
        if (!special.count(s))
            rows.push_back({s, CSM_STATE_DISCONNECTED, CSM_STATE_STOP_PROXY});
    for (const Row &r : rows) {
        expect_event(r.from, 0, CSM_EVENT_READ_FATAL, nullptr, {r.plain, 0, true},
                     name(r.from) + " READ_FATAL");
        expect_event(r.from, CSM_FLAG_PROXY, CSM_EVENT_READ_FATAL, nullptr,
                     {r.proxied, CSM_FLAG_PROXY, true}, name(r.from) + " READ_FATAL proxied");
    }
}

TEST(CsmEvents, DataToSendAndWindowIsFull)
{
    for (csm_state_t s : kAllStates) {
        // DATA_TO_SEND wakes an idle machine and starts sending on an active
        // one; in BOUND, WINDOW_FULL and the rest it does nothing at all
        Outcome data{s, 0, false};
        // An idle machine is woken but stays IDLE; only ACTIVE changes state on this event.
        if (s == CSM_STATE_IDLE)
            data.wake = true;
        if (s == CSM_STATE_ACTIVE)
            data = {CSM_STATE_SEND_PDUS, 0, true};
        expect_event(s, 0, CSM_EVENT_DATA_TO_SEND, nullptr, data, name(s) + " DATA_TO_SEND");
        // a full window waits for the next response without a wake-up
        bool fills = s == CSM_STATE_ACTIVE || s == CSM_STATE_SEND_PDUS;
        // A machine already in WINDOW_FULL falls under the other branch and is expected to stay as
        // it is, which comes to the same state.
        expect_event(s, 0, CSM_EVENT_WINDOW_IS_FULL, nullptr,
                     {fills ? CSM_STATE_WINDOW_FULL : s, 0, false}, name(s) + " WINDOW_IS_FULL");
    }
}

// A partner's word given with a pairing the instance is no longer in is
// ignored; given with its own pairing, or without one (a connector-wide
// close, say), it acts.
TEST(CsmEvents, PartnersWordsOfAnotherPairingAreIgnored)
{
    Machine m;
    ASSERT_NE(m.csm, nullptr);
    // The two variables differ in address and in value, so they cannot be taken for the same
    // pairing either way.
    unsigned long long current = 7, earlier = 6;
    m.csm->pairing = &current;
    struct Row {
        csm_event_t event;
        csm_state_t from;
        csm_state_t to;
        int flags;
    };
    const Row rows[] = {
        {CSM_EVENT_UNBIND, CSM_STATE_ACTIVE, CSM_STATE_ACTIVE, CSM_FLAG_UNBIND},
        {CSM_EVENT_BIND, CSM_STATE_PROXY_BEFORE_BIND, CSM_STATE_PROXY_BEFORE_BIND,
         CSM_FLAG_PROXY_CAN_BIND},
        {CSM_EVENT_ALL_PROXIES_GONE, CSM_STATE_ACTIVE, CSM_STATE_ACTIVE,
         CSM_FLAG_ALL_PROXIES_GONE},
        {CSM_EVENT_OK_TO_CONNECT, CSM_STATE_IDLE, CSM_STATE_CONNECTING, 0},
        {CSM_EVENT_SLAVE_IS_BOUND, CSM_STATE_PROXY_SLAVE_BINDING, CSM_STATE_BOUND, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(csm_event_name(r.event));
        // The foreign word comes first and must leave both the state and the flags alone. Since
        // set() keeps the pairing, the machine stays paired with current throughout.
        m.set(r.from, 0);
        csm_handle_event(m.csm, r.event, &earlier);
        EXPECT_EQ(m.csm->state, r.from);
        EXPECT_EQ(m.csm->flags, 0);
        for (unsigned long long *pairing : {&current, (unsigned long long *)nullptr}) {
            // The reset is needed between the two passes. OK_TO_CONNECT, for one, has already
            // moved IDLE to CONNECTING in the first pass, and without going back to IDLE the
            // second pass would find the wanted state even if its event did nothing.
            m.set(r.from, 0);
            csm_handle_event(m.csm, r.event, pairing);
            EXPECT_EQ(m.csm->state, r.to);
            EXPECT_EQ(m.csm->flags, r.flags);
        }
    }
    // The machine is destroyed after the local variables, as it was declared before them, so the
    // pointer to current is taken out before it would dangle.
    m.csm->pairing = nullptr;
}

// The events that act by state: every listed pair, and nothing for any
// other pair.
TEST(CsmEvents, EventsThatActByState)
{
    // Bind results passed by pointer: 0 counts as accepted, the non-zero value as refused. The
    // rows also show that a null pointer is treated like an accepted bind.
    static int accepted = 0, refused = 3;
    struct Row {
        csm_state_t from;
        int flags;
        csm_event_t event;
        void *arg;
        Outcome want;
    };
    const Row rows[] = {
        {CSM_STATE_IDLE, 0, CSM_EVENT_ENTRY_IN_QUEUE, nullptr, {CSM_STATE_IDLE, 0, true}},
        {CSM_STATE_IDLE, 0, CSM_EVENT_OK_TO_CONNECT, nullptr, {CSM_STATE_CONNECTING, 0, true}},
        // a new session forgets the flags of the last (claimed the moment
        // its close made it idle, before IDLE's step forgot them)
        {CSM_STATE_IDLE,
         CSM_FLAG_PROXY | CSM_FLAG_PROXY_CAN_BIND | CSM_FLAG_UNBIND | CSM_FLAG_ALL_PROXIES_GONE,
         CSM_EVENT_OK_TO_CONNECT, nullptr, {CSM_STATE_CONNECTING, 0, true}},
        {CSM_STATE_CONNECTING, 0, CSM_EVENT_CONNECTED, nullptr,
         {CSM_STATE_CONNECTED_OUT, 0, false, ZORVTHREADSTATE_CONNECTED}},
        {CSM_STATE_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, nullptr,
         {CSM_STATE_SET_BOUND, 0, true}},
        {CSM_STATE_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, &accepted,
         {CSM_STATE_SET_BOUND, 0, true}},
        {CSM_STATE_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, &refused,
         {CSM_STATE_DISCONNECTED, 0, true}},
        {CSM_STATE_CONNECTED_IN, 0, CSM_EVENT_GOT_BIND_RESPONSE, &accepted,
         {CSM_STATE_DISCONNECTED, 0, true}},
        {CSM_STATE_CONNECTED_IN, 0, CSM_EVENT_CAN_RECEIVE, nullptr,
         {CSM_STATE_CONNECTED_IN, CSM_FLAG_ADD_SESSION, false}},
        {CSM_STATE_CONNECTED_IN, 0, CSM_EVENT_GOT_BIND_REQUEST, nullptr,
         {CSM_STATE_BOUND, 0, true}},
        {CSM_STATE_CONNECTED_IN, CSM_FLAG_PROXY, CSM_EVENT_GOT_BIND_REQUEST, nullptr,
         {CSM_STATE_PROXY_SLAVE_BIND, CSM_FLAG_PROXY, true}},
        {CSM_STATE_BOUND, 0, CSM_EVENT_ENTRY_IN_QUEUE, nullptr, {CSM_STATE_BOUND, 0, true}},
        {CSM_STATE_ACTIVE, 0, CSM_EVENT_ENTRY_IN_QUEUE, nullptr, {CSM_STATE_ACTIVE, 0, true}},
        {CSM_STATE_ACTIVE, 0, CSM_EVENT_GOT_MSG_RESPONSE, nullptr, {CSM_STATE_ACTIVE, 0, true}},
        {CSM_STATE_SEND_PDUS, 0, CSM_EVENT_GOT_MSG_RESPONSE, nullptr,
         {CSM_STATE_SEND_PDUS, 0, true}},
        {CSM_STATE_WINDOW_FULL, 0, CSM_EVENT_GOT_MSG_RESPONSE, nullptr,
         {CSM_STATE_SEND_PDUS, 0, true}},
        {CSM_STATE_CLOSING_OUT, 0, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr,
         {CSM_STATE_DISCONNECTED, 0, false}},
        {CSM_STATE_CLOSING_OUT, 0, CSM_EVENT_UNBIND_SENT, nullptr,
         {CSM_STATE_UNBIND_SENT, 0, false}},
        {CSM_STATE_UNBIND_SENT, 0, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr,
         {CSM_STATE_DISCONNECTED, 0, true}},
        {CSM_STATE_GET_PROXY_IN, 0, CSM_EVENT_CONNECTED, nullptr,
         {CSM_STATE_CONNECTED_IN, 0, false}},
        {CSM_STATE_PROXY_SLAVE_BIND, 0, CSM_EVENT_SLAVE_IS_BOUND, nullptr,
         {CSM_STATE_BOUND, 0, true}},
        {CSM_STATE_PROXY_SLAVE_BINDING, 0, CSM_EVENT_SLAVE_IS_BOUND, nullptr,
         {CSM_STATE_BOUND, 0, true}},
        {CSM_STATE_PROXY_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, nullptr,
         {CSM_STATE_PROXY_SLAVE_BOUND, 0, true}},
        {CSM_STATE_PROXY_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, &accepted,
         {CSM_STATE_PROXY_SLAVE_BOUND, 0, true}},
        // a refused partner login closes the partner instead of binding it
        {CSM_STATE_PROXY_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, &refused,
         {CSM_STATE_DISCONNECTED, 0, true}},
    };
    // Holds state and event pairs, not rows. Several rows share a pair and differ only in flags or
    // argument, so the 25 rows collapse to 19 entries.
    std::set<std::pair<int, int>> listed;
    for (const Row &r : rows) {
        listed.insert({r.from, r.event});
        expect_event(r.from, r.flags, r.event, r.arg, r.want,
                     name(r.from) + " " + csm_event_name(r.event));
    }
    // every other pair of these events changes nothing and wakes nobody
    const csm_event_t by_state[] = {
        CSM_EVENT_NONE,          CSM_EVENT_ENTRY_IN_QUEUE,      CSM_EVENT_CONNECTED,
        CSM_EVENT_GOT_BIND_REQUEST, CSM_EVENT_GOT_BIND_RESPONSE, CSM_EVENT_GOT_MSG_RESPONSE,
        CSM_EVENT_TIMEOUT_ETC,   CSM_EVENT_GOT_UNBIND_RESPONSE, CSM_EVENT_GOT_FAILED_RESPONSE,
        CSM_EVENT_UNBIND_SENT,   CSM_EVENT_OK_TO_CONNECT,       CSM_EVENT_SLAVE_IS_BOUND,
        CSM_EVENT_CAN_RECEIVE,
    };
    int unlisted = 0;
    for (csm_state_t s : kAllStates)
        for (csm_event_t e : by_state) {
            if (listed.count({s, e}))
                continue;
            unlisted++;
            // The PROXY flag is set at the start so that an event which wrongly clears flags shows
            // up as well as one that sets them.
            expect_event(s, CSM_FLAG_PROXY, e, &accepted, {s, CSM_FLAG_PROXY, false},
                         name(s) + " " + csm_event_name(e) + " (not listed)");
        }
    // 27 states times 13 events is 351 pairs; less the 19 listed ones, 332 are left. The sum
    // guards against a pair dropping out unnoticed, and has to follow when a state, an event or a
    // newly listed pair is added.
    EXPECT_EQ(unlisted, 27 * 13 - 19);
}

// ---- waking a worker ---------------------------------------------------------------------

// A worker in the event loop leaves it when an event is raised: the
// self-pipe's callback drains the pipe and breaks the loop.
TEST(CsmWake, EventEndsTheEventLoopAndSignalsAWaitingWorker)
{
    Machine m;
    ASSERT_NE(m.csm, nullptr);
    m.set(CSM_STATE_ACTIVE, CSM_FLAG_RUN_EVENT_LOOP);
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        struct timeval limit = {20, 0};
        // The time limit is only a backstop. If the wake-up were lost the loop would still end
        // after 20 seconds, but by its exit timer and not by a break, and the check after the join
        // tells the two apart.
        event_base_loopexit(m.csm->event_base, &limit);
        event_base_dispatch(m.csm->event_base);
        ended = true;
    });
    // Gives the worker time to enter the loop. Should it be late, the byte simply stays in the
    // pipe and ends the loop as soon as it starts.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ended.load()) << "the loop waits on the pipe";
    csm_handle_event(m.csm, CSM_EVENT_ENTRY_IN_QUEUE, nullptr);
    // The event base is looked at only once the worker has finished with it.
    worker.join();
    EXPECT_TRUE(event_base_got_break(m.csm->event_base)) << "broken, not timed out";
    EXPECT_EQ(m.drain(), 0) << "the callback drained its byte";
    // events raised while nobody was in the loop leave one byte each; the
    // next pass of the loop drains them all at once and ends
    for (int i = 0; i < 3; i++)
        csm_handle_event(m.csm, CSM_EVENT_ENTRY_IN_QUEUE, nullptr);
    // RUN_EVENT_LOOP is still set from the start of the test, so the three events went to the pipe
    // although no loop was running. This pass runs on the test's own thread and must end at once.
    struct timeval limit = {20, 0};
    event_base_loopexit(m.csm->event_base, &limit);
    event_base_dispatch(m.csm->event_base);
    EXPECT_TRUE(event_base_got_break(m.csm->event_base)) << "broken, not timed out";
    EXPECT_EQ(m.drain(), 0) << "the callback drained every byte";

    // sleeping on the condition: the event signals it
    m.set(CSM_STATE_WINDOW_FULL, 0);
    // Starts at a value other than 0, so the check below passes only if the wait itself returned
    // 0.
    std::atomic<int> rc{-1};
    std::atomic<bool> waiting{false};
    std::thread sleeper([&] {
        zorvcond_lock(m.cond_);
        // Set while the lock is held, and the lock is given up only inside the wait. Anyone who
        // sees this as true and then gets the lock finds the thread already waiting, so the
        // wake-up cannot fall in between.
        waiting = true;
        rc = zorvcond_wait(m.cond_, 20000);
        zorvcond_unlock(m.cond_);
    });
    while (!waiting)
        std::this_thread::sleep_for(1ms);
    csm_handle_event(m.csm, CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
    sleeper.join();
    EXPECT_EQ(rc.load(), 0) << "woken, not timed out";
    // The response reopens the window, so the worker wakes to a machine that is sending again.
    EXPECT_EQ(m.csm->state, CSM_STATE_SEND_PDUS);
}

// ---- no descriptors left -----------------------------------------------------------------

// Takes every descriptor the process may still open, with the soft limit
// lowered to just above those in use; gives them back when it ends.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft()
    {
        getrlimit(RLIMIT_NOFILE, &old_);
        int highest = 0;
        // Looks for the highest number in use; fcntl() fails on a number that is not open.
        for (int fd = 0; fd < 4096; fd++)
            if (fcntl(fd, F_GETFD) != -1)
                highest = fd;
        struct rlimit low = old_;
        // The limit is one more than the highest number allowed. With 9 as the highest in use it
        // becomes 13, which leaves 10, 11 and 12 plus any gaps below. Only the soft limit changes,
        // so it can be raised again without special rights.
        low.rlim_cur = (rlim_t)highest + 4;
        setrlimit(RLIMIT_NOFILE, &low);
        int fd;
        // open() always takes the lowest free number, so this fills the gaps as well and stops
        // when nothing is left. Lowering the limit first keeps the number of opens small.
        while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
            taken_.push_back(fd);
    }
    ~NoDescriptorsLeft()
    {
        for (int fd : taken_)
            close(fd);
        // The limit belongs to the whole process, so other threads cannot open anything either
        // while such an object lives. Keep its scope as short as possible.
        setrlimit(RLIMIT_NOFILE, &old_);
    }

private:
    struct rlimit old_{};
    std::vector<int> taken_;
};

TEST(CsmCreate, NoSelfPipeWithoutDescriptors)
{
    zorvtest::LogCapture log(XLOG_DEBUG2);
    // Made before the descriptors are used up, so that csm_create() is the only call that meets
    // the shortage.
    zorvcond_t *cond = zorvcond_create();
    log.begin();
    csm_t *csm = nullptr;
    {
        // The inner scope ends right after the call, so the log is collected and the checks run
        // with descriptors available again.
        NoDescriptorsLeft none;
        csm = csm_create(cond);
    }
    std::string lines = log.end();
    EXPECT_EQ(csm, nullptr);
    EXPECT_NE(lines.find("csm_create: Too many connectors or instances defined, please increase "
                         "'ulimit -n'\n"),
              std::string::npos)
        << lines;
    // Normally null here and nothing happens; if a machine was made against expectation, it is
    // freed before the pointer is reused.
    csm_free(csm);
    // with descriptors again the machine is made
    csm = csm_create(cond);
    EXPECT_NE(csm, nullptr);
    csm_free(csm);
    zorvcond_free(cond);
}

// Guards g_classic, which worker threads fill while the test reads it.
std::mutex g_lock;
std::set<connectorchild_t *> g_classic; // instances that ran the classic loop

// Installed as the sms_serve hook; being called at all is the evidence that an instance took the
// classic path. The short timed wait keeps a worker that calls it again and again from spinning.
int classic_serve(connectorthread_t *ct)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_classic.insert(ct->cc);
    }
    zorvcond_lock(ct->cc->cond);
    zorvcond_wait(ct->cc->cond, 20);
    zorvcond_unlock(ct->cc->cond);
    return 0;
}

// Reads the number of live instances under the connector's own lock. The test polls it until it is
// 0 to know that the worker has ended.
int current(connector_t *c)
{
    mutex_lock(c->childlock);
    int n = c->current_instances;
    mutex_unlock(c->childlock);
    return n;
}

// An instance of a CSM connector whose self-pipe cannot be made runs the
// classic loops; with descriptors to spare it gets its machine (and, with
// no step installed, its worker ends at once).
TEST(CsmCreate, InstanceWithoutSelfPipeRunsTheClassicLoops)
{
    zorvtest::register_lists_and_options();
    zorvthread_init();
    zorvtest::neighbours().reset();
    connector_init();
    // Every hook but sms_serve stays empty. The struct remains in scope until the hooks are taken
    // out again at the end of the test.
    connectorthread_hooks_t h{};
    h.sms_serve = classic_serve;
    connectorthread_set_hooks(&h);
    struct Case {
        const char *name;
        bool exhausted;
        bool classic;
    } cases[] = {{"NOFDS", true, true}, {"FDS", false, false}};
    for (const Case &k : cases) {
        connector_t *c = connector_create(k.name);
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_SMPP;
        connconf_t *d = connector_conf_begin(c);
        d->instances = 1;
        connector_conf_publish(c);
        connector_add(c);
        connector_setflags(c, 2, CONN_F3_CSM);
        connector_pins_drop();
        {
            // Held by pointer because only one of the two cases needs it. The block confines the
            // shortage to the registration; the connector is built before it, with descriptors to
            // spare.
            std::unique_ptr<NoDescriptorsLeft> none;
            if (k.exhausted)
                none = std::make_unique<NoDescriptorsLeft>();
            // Registration has to succeed in both cases: lacking a self-pipe changes how the
            // instance runs, not whether it starts.
            ASSERT_EQ(connector_register_outgoing(c), 0) << k.name;
        }
        // May be null in the FDS case, where the worker can be gone before this line is reached,
        // so the check on its machine is made only if the instance is still there.
        connectorchild_t *cc = connector_getchild(c, 0);
        if (k.classic) {
            ASSERT_NE(cc, nullptr);
            EXPECT_EQ(cc->csm, nullptr) << k.name;
            // The worker records itself on its own thread, so the entry may appear a little after
            // the registration returns.
            EXPECT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> g(g_lock);
                return g_classic.count(cc) > 0;
            })) << k.name;
            cc_signalone(cc, nullptr);
        } else if (cc) {
            EXPECT_NE(cc->csm, nullptr) << k.name;
        }
        // Waiting for the worker to end first means that no entry can still arrive when the set is
        // checked below.
        EXPECT_TRUE(eventually([&] { return current(c) == 0; })) << k.name;
        std::lock_guard<std::mutex> g(g_lock);
        // By now the instance may have been released, so the pointer serves only as a key and is
        // not followed. A null one counts as not classic, as the FDS case expects.
        EXPECT_EQ(g_classic.count(cc) > 0 && cc != nullptr, k.classic) << k.name;
        // Emptied so that the next case's instance, which might get the same address, is not
        // mistaken for this one.
        g_classic.clear();
    }
    // The hooks are withdrawn before the connectors are released, and thread support is shut down
    // last, the reverse of the set-up.
    connectorthread_set_hooks(nullptr);
    zorvtest::release_connectors();
    zorvthread_shutdown();
}

} // namespace
