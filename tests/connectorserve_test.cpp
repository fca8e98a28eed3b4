// The serve loops over loopback TCP with the scripted peer: HOLD keeps
// entries queued until it is cleared, the first entry of a session waits
// DELAYFIRSTMESSAGE, an incoming client logs in, submits and logs out;
// which bind types may take entries, the wait of a full window, keep-alives
// and polls, the hold check, the ROUTE worker, and what becomes of an entry whose mail domain
// cannot be used or belongs to another session.
// zorv-wrap: connector_handle_received connector_usedomain zorvcond_wait xbwrite
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cond.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "csm.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "sendsession.h"
#include "testutil.h"
#include "thread.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::ScriptPeer;
using zorvtest::take_queued;
using zorvtest::SendSession;
using zorvtest::SendSettings;
using zorvtest::TestOp;
using zorvtest::Verb;

namespace {

std::string opt(const QE *qe, int key)
{
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, (size_t)len) : "<none>";
}

// The writes of the instance g_writes_of watches, with the sent records
// present as each began.
std::atomic<connectorchild_t *> g_writes_of{nullptr};
struct Write {
    std::string bytes;
    int records;
};
std::vector<Write> g_writes; // under g_writes_lock
std::mutex g_writes_lock;

// What reception was handed (the entry's id, destination and whether it
// still had a ROUTE option) and what it answers: codes in order, then 0.
std::mutex g_lock;
struct Received {
    std::string id, dest;
    bool had_route;
};
std::vector<Received> g_received;
std::vector<int> g_answers;

// What connector_usedomain does: 0 go on, -1 no domain, 1 the session of
// another domain was closed (the gentle close leaves the session IDLE).
std::atomic<int> g_usedomain{0};

// Waits on the watched condition are counted and return at once, as if
// their time ran out; all others wait.
std::atomic<zorvcond_t *> g_watched{nullptr};
std::atomic<int> g_watched_waits{0};

} // namespace

extern "C" {

int __real_zorvcond_wait(zorvcond_t *cond, int msecs);

int __real_xbwrite(BUFF *fb, const char *ptr, int size);
int __wrap_xbwrite(BUFF *fb, const char *ptr, int size)
{
    if (connectorchild_t *cc = g_writes_of.load()) {
        mutex_lock(cc->opssent_lock);
        int records = opsent_table_size(cc->opssent);
        mutex_unlock(cc->opssent_lock);
        std::lock_guard<std::mutex> g(g_writes_lock);
        g_writes.push_back({std::string(ptr, (size_t)size), records});
    }
    return __real_xbwrite(fb, ptr, size);
}

int __wrap_zorvcond_wait(zorvcond_t *cond, int msecs)
{
    if (cond && cond == g_watched.load()) {
        g_watched_waits++;
        return ETIMEDOUT;
    }
    return __real_zorvcond_wait(cond, msecs);
}

// Reception held (g_gate_closed) until the test opens it again.
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
bool g_gate_closed = false, g_gate_held = false; // under g_gate_lock

void close_gate()
{
    std::lock_guard<std::mutex> g(g_gate_lock);
    g_gate_closed = true;
    g_gate_held = false;
}

bool wait_held()
{
    std::unique_lock<std::mutex> l(g_gate_lock);
    return g_gate_cv.wait_for(l, 10s, [] { return g_gate_held; });
}

void open_gate()
{
    std::lock_guard<std::mutex> g(g_gate_lock);
    g_gate_closed = false;
    g_gate_cv.notify_all();
}

int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *id)
{
    {
        std::unique_lock<std::mutex> l(g_gate_lock);
        g_gate_held = g_gate_closed;
        g_gate_cv.notify_all();
        g_gate_cv.wait(l, [] { return !g_gate_closed; });
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_received.push_back({qe_id_s(qe), opt(qe, QAP_OPTION_DESTADDR),
                          qe_option_get(qe, QAP_OPTION_ROUTE) != nullptr});
    int rc = 0;
    if (!g_answers.empty()) {
        rc = g_answers.front();
        g_answers.erase(g_answers.begin());
    }
    if (id && rc == 0)
        snprintf(id->s, sizeof id->s, "ID%zu", g_received.size());
    qe_free(qe);
    return rc;
}

// As the mail-domain choice does with the current entry the caller made of
// the entry it took: fails it with 501 (no domain), or keeps it after
// closing the session of the other domain.
int __wrap_connector_usedomain(connectorthread_t *ct, struct domaininfo_t *)
{
    int what = g_usedomain.load();
    if (what == -1)
        connector_failcurrent(ct->cc);
    if (what == 1)
        cc_setstate(ct->cc, ZORVTHREADSTATE_IDLE);
    return what == 0 ? 0 : -1;
}

} // extern "C"

namespace {

std::vector<Received> received()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_received;
}

int count_verb(const std::vector<TestOp> &ops, Verb v)
{
    int n = 0;
    for (const auto &op : ops)
        n += op.verb == v ? 1 : 0;
    return n;
}

bool has_line(const std::vector<std::string> &lines, const std::string &text)
{
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// The settings of a connector with one instance (an instance numbered at
// or above INSTANCES ends its loop) and no idle time-out, plus the given
// ones.
SendSettings one_instance(std::function<void(connconf_t *)> more = nullptr)
{
    SendSettings s;
    s.configure = [more](connconf_t *d) {
        d->instances = 1;
        d->idletimeout = 0;
        if (more)
            more(d);
    };
    return s;
}

class ServeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        zorvthread_init();
    }
    static void TearDownTestSuite() { zorvthread_shutdown(); }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        xloglevel = cc_loglevel = XLOG_DEBUG2;
        connector_init();
        connectorout_install_hooks();
        connectorretry_install_hooks(nullptr);
        connectorqueue_set_persistfiles(0);
        std::lock_guard<std::mutex> g(g_lock);
        g_received.clear();
        g_answers.clear();
        g_usedomain = 0;
    }
    void TearDown() override
    {
        connectorqueue_set_hooks(nullptr);
        qe_set_hooks(nullptr);
        connector_pins_drop();
        zorvtest::release_connectors();
        log_.reset();
    }

    // The session loop of the instance on a thread of its own, ended by
    // the destructor (terminate, then join).
    class Loop {
    public:
        explicit Loop(connectorchild_t *cc) : cc_(cc)
        {
            thread_ = std::thread([this] {
                connectorthread_t *ct = connectorthread_create(cc_, 0x2);
                ct_update(ct);
                connector_sms_serve(ct);
                connectorthread_free(ct);
                connector_pins_drop();
                done_ = true;
            });
        }
        ~Loop() { stop(); }
        void stop()
        {
            if (!thread_.joinable())
                return;
            cc_setflags(cc_, CC_F_TERMINATE);
            cc_wakeup(cc_, 0);
            thread_.join();
        }
        bool done() const { return done_.load(); }

    private:
        connectorchild_t *cc_;
        std::atomic<bool> done_{false};
        std::thread thread_;
    };

    std::vector<std::string> debug_lines() const { return log_->lines("debug"); }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
};

// ---- the session loop ------------------------------------------------------------------------

// A connector on HOLD keeps its session up and its entries queued; clearing
// the HOLD wakes the waiting instance and the entry goes out.
TEST_F(ServeTest, HoldStopsTakingAndClearingItSends)
{
    SendSession x(one_instance());
    connector_add_to_user(x.connector, x.entry("held"), 0);
    connector_hold(nullptr, x.connector, 1);
    Loop loop(x.cc);
    // the reader runs and the session stays up, but nothing is sent
    ASSERT_TRUE(eventually([&] { return cc_getreaderstate(x.cc) == ZORVTHREADSTATE_CONNECTED; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count_verb(x.peer.received(), Verb::SUBMIT), 0);
    EXPECT_EQ(connector_queuesize(x.connector, 0, 0), 1);
    EXPECT_EQ(cc_getstate(x.cc), ZORVTHREADSTATE_BOUND);

    connector_hold(nullptr, x.connector, 0);
    ASSERT_TRUE(x.peer.wait_received(1));
    TestOp op = x.peer.received()[0];
    EXPECT_EQ(op.verb, Verb::SUBMIT);
    EXPECT_EQ(op.text, "held");
    loop.stop();
    EXPECT_TRUE(has_line(debug_lines(), "no longer on hold"));
    // the session ended with the loop: reader joined, connection closed
    EXPECT_EQ(cc_getreaderstate(x.cc), ZORVTHREADSTATE_DEAD);
    EXPECT_EQ(cc_getstate(x.cc), ZORVTHREADSTATE_IDLE);
}

// Entries that wait in the queue when a pass takes the first go out with
// it: one write carries them all, in queue order, each with its sent
// record made before the write.
TEST_F(ServeTest, WaitingEntriesGoOutInOneWrite)
{
    SendSettings s = one_instance();
    s.window = 20;
    SendSession x(s);
    x.peer.set_default(Verb::SUBMIT, ScriptPeer::silent());
    for (int i = 0; i < 12; i++)
        connector_add_to_user(x.connector, x.entry("e" + std::to_string(i)), 0);
    connector_hold(nullptr, x.connector, 1);
    {
        std::lock_guard<std::mutex> g(g_writes_lock);
        g_writes.clear();
    }
    Loop loop(x.cc);
    ASSERT_TRUE(eventually([&] { return cc_getreaderstate(x.cc) == ZORVTHREADSTATE_CONNECTED; }));
    g_writes_of = x.cc;
    connector_hold(nullptr, x.connector, 0);
    ASSERT_TRUE(x.peer.wait_received(12));
    g_writes_of = nullptr;
    std::vector<TestOp> got = x.peer.received();
    ASSERT_EQ(got.size(), 12u);
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(got[(size_t)i].text, "e" + std::to_string(i));
    {
        std::lock_guard<std::mutex> g(g_writes_lock);
        ASSERT_EQ(g_writes.size(), 1u);
        EXPECT_EQ(g_writes[0].records, 12);
        EXPECT_EQ(std::count(g_writes[0].bytes.begin(), g_writes[0].bytes.end(), '\n'), 12);
    }
    loop.stop();
    connector_ccops_flush(x.cc);
    for (QE *qe : take_queued(x.connector))
        qe_free(qe);
}

// The entries of a pass are selected together, as many as the window has
// room for; when a long entry fills the window sooner, those the pass
// could not send go back to the queue in their places: the wire keeps the
// queue's order and every entry is either sent once or still queued.
TEST_F(ServeTest, EntriesTakenTogetherKeepOrderAndUnsentOnesGoBack)
{
    SendSettings s = one_instance();
    s.window = 6;
    SendSession x(s);
    x.peer.set_default(Verb::SUBMIT, ScriptPeer::silent());
    const std::string longtext = "e1" + std::string(398, 'x'); // three parts
    for (int i = 0; i < 10; i++)
        connector_add_to_user(x.connector, x.entry(i == 1 ? longtext : "e" + std::to_string(i)),
                              0);
    connector_hold(nullptr, x.connector, 1);
    Loop loop(x.cc);
    ASSERT_TRUE(eventually([&] { return cc_getreaderstate(x.cc) == ZORVTHREADSTATE_CONNECTED; }));
    connector_hold(nullptr, x.connector, 0);
    // e0, e1's three parts, e2 and e3 fill the window; nobody answers
    ASSERT_TRUE(x.peer.wait_received(6));
    loop.stop();
    std::vector<TestOp> got = x.peer.received();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].text, "e0");
    std::string joined;
    for (int i = 1; i <= 3; i++)
        joined += got[(size_t)i].text;
    EXPECT_NE(joined.find(std::string(100, 'x')), std::string::npos) << joined;
    EXPECT_EQ(got[4].text, "e2");
    EXPECT_EQ(got[5].text, "e3");
    // the end of the session gave the sent ones back: all ten are queued,
    // each once
    std::vector<std::string> queued;
    for (QE *qe : take_queued(x.connector)) {
        queued.push_back(opt(qe, QAP_OPTION_MESSAGE).substr(0, 2));
        qe_free(qe);
    }
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7",
                                                "e8", "e9"}));
}

// HOLD is set and cleared once: a second set or clear logs and wakes
// nothing more.
TEST_F(ServeTest, HoldChangesOnlyOnce)
{
    SendSession x;
    struct Step {
        int hold;
        bool expect_flag;
        const char *line; // logged by this step, or nullptr
    };
    const Step steps[] = {{1, true, "now on hold"}, {1, true, nullptr},
                          {0, false, "no longer on hold"}, {0, false, nullptr}};
    size_t seen_on = 0, seen_off = 0;
    for (const Step &s : steps) {
        connector_hold(x.cc, nullptr, s.hold);
        EXPECT_EQ((connector_getflags(x.connector, 0) & CONN_F_HOLD) != 0, s.expect_flag);
        size_t on = 0, off = 0;
        for (const auto &l : debug_lines()) {
            on += l.find("now on hold") != std::string::npos ? 1 : 0;
            off += l.find("no longer on hold") != std::string::npos ? 1 : 0;
        }
        size_t want_on = seen_on + (s.line && std::string(s.line) == "now on hold" ? 1 : 0);
        size_t want_off = seen_off + (s.line && std::string(s.line) == "no longer on hold" ? 1 : 0);
        EXPECT_EQ(on, want_on);
        EXPECT_EQ(off, want_off);
        seen_on = on;
        seen_off = off;
    }
}

// With DELAYFIRSTMESSAGE the first entry of a session is not sent before
// the instance's last operation plus that many seconds.
TEST_F(ServeTest, DelayFirstMessage)
{
    SendSession x(one_instance([](connconf_t *d) { d->delayfirstmessage = 2; }));
    connector_add_to_user(x.connector, x.entry("later"), 0);
    time_t lastop = time(nullptr);
    x.cc->lastop = lastop;
    Loop loop(x.cc);
    ASSERT_TRUE(x.peer.wait_received(1));
    time_t sent_at = time(nullptr);
    EXPECT_GE(sent_at, lastop + 2);
    mutex_lock(x.connector->reroutelock);
    EXPECT_EQ(x.connector->holduntil.tv_sec, lastop + 2);
    mutex_unlock(x.connector->reroutelock);
    EXPECT_EQ(x.peer.received()[0].text, "later");
}

// An incoming client logs in, submits (handed to reception, answered with
// its result code and id) and logs out; the session loop ends with the
// session and the reader is joined.
TEST_F(ServeTest, IncomingClientLogsInSubmitsAndLogsOut)
{
    SendSettings s = one_instance([](connconf_t *d) {
        d->authusername = xstrdup("client");
        d->authpassword = xstrdup("se/cr@t:%");
    });
    s.type = CONNECTOR_TYPE_INCOMING;
    SendSession x(s);
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_answers = {0, 20};
    }
    cc_setstate(x.cc, ZORVTHREADSTATE_CONNECTED);
    std::atomic<bool> served{false};
    std::thread server([&] {
        protocol_server(x.cc);
        connector_pins_drop();
        served = true;
    });
    auto op = [](int trn, Verb v) {
        TestOp o;
        o.trn = trn;
        o.verb = v;
        return o;
    };
    TestOp early = op(1, Verb::SUBMIT);
    early.dest = "4799";
    early.source = "4711";
    early.text = "too early";
    ASSERT_TRUE(eventually([&] { return cc_getreaderstate(x.cc) == ZORVTHREADSTATE_CONNECTED; }));
    ASSERT_TRUE(x.peer.send(early));
    TestOp wrong = op(2, Verb::LOGIN);
    wrong.user = "client";
    wrong.password = "wrong";
    ASSERT_TRUE(x.peer.send(wrong));
    TestOp login = op(3, Verb::LOGIN);
    login.user = "client";
    login.password = "se/cr@t:%";
    ASSERT_TRUE(x.peer.send(login));
    TestOp sub = op(4, Verb::SUBMIT);
    sub.dest = "4799";
    sub.source = "4711";
    sub.text = "hello";
    ASSERT_TRUE(x.peer.send(sub));
    TestOp refused = sub;
    refused.trn = 5;
    refused.dest = "4800";
    ASSERT_TRUE(x.peer.send(refused));
    ASSERT_TRUE(x.peer.wait_received(5));
    struct Want {
        int trn, code;
        std::string id;
    };
    const Want want[] = {{1, 3, ""}, {2, 1, ""}, {3, 0, ""}, {4, 0, "ID1"}, {5, 20, ""}};
    std::vector<TestOp> got = x.peer.received();
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(got[i].verb, Verb::RESP) << i;
        EXPECT_EQ(got[i].trn, want[i].trn) << i;
        EXPECT_EQ(got[i].code, want[i].code) << i;
        EXPECT_EQ(got[i].id, want[i].id) << i;
    }
    auto r = received();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].dest, "4799");
    EXPECT_EQ(r[1].dest, "4800");
    vbuf_t user;
    vbuf_init0(&user);
    connector_get_username(x.cc, &user);
    EXPECT_EQ(std::string(vbuf_notnull(&user)), "client");
    vbuf_freeptr(&user);

    ASSERT_TRUE(x.peer.send(op(6, Verb::LOGOUT)));
    ASSERT_TRUE(x.peer.wait_received(6));
    EXPECT_EQ(x.peer.received()[5].trn, 6);
    ASSERT_TRUE(eventually([&] { return served.load(); }));
    server.join();
    EXPECT_EQ(cc_getreaderstate(x.cc), ZORVTHREADSTATE_DEAD);
    EXPECT_EQ(cc_getstate(x.cc), ZORVTHREADSTATE_IDLE);
    for (const auto &l : debug_lines())
        EXPECT_EQ(l.find("se/cr@t"), std::string::npos) << l;
}

// Closed lingering (by the gentle close of a stop or a refresh), an
// INCOMING session answers the request its reader is taking, drops those
// it reads afterwards, writes the end of the stream behind its last answer
// and reads on: the client's answer to the message the session wrote it,
// which came meanwhile, settles that entry; then the session ends.
TEST_F(ServeTest, ALingeringCloseAnswersWhatItTookThenReadsOnlyAnswers)
{
    SendSettings s = one_instance([](connconf_t *d) {
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->authusername = xstrdup("client");
        d->authpassword = xstrdup("pw");
    });
    s.type = CONNECTOR_TYPE_INCOMING;
    SendSession x(s);
    // the message the session writes is answered by the test, late
    x.peer.script(Verb::SUBMIT, {ScriptPeer::silent()});
    cc_setstate(x.cc, ZORVTHREADSTATE_CONNECTED);
    std::thread server([&] {
        protocol_server(x.cc);
        connector_pins_drop();
    });
    auto op = [](int trn, Verb v) {
        TestOp o;
        o.trn = trn;
        o.verb = v;
        o.dest = "4799";
        o.source = "4711";
        o.text = "m" + std::to_string(trn);
        return o;
    };
    ASSERT_TRUE(eventually([&] { return cc_getreaderstate(x.cc) == ZORVTHREADSTATE_CONNECTED; }));
    TestOp login = op(1, Verb::LOGIN);
    login.user = "client";
    login.password = "pw";
    ASSERT_TRUE(x.peer.send(login));
    ASSERT_TRUE(x.peer.wait_received(1));
    QE *qe = x.entry("for the client");
    qe_option_add(qe, QAP_OPTION_USERNAME, "client");
    connector_add_to_user(x.connector, qe, 0);
    cc_wakeup(x.cc, CSM_EVENT_ENTRY_IN_QUEUE);
    ASSERT_TRUE(x.peer.wait_received(2));
    const TestOp written = x.peer.received()[1];
    ASSERT_EQ(written.verb, Verb::SUBMIT);

    close_gate();
    for (int trn = 2; trn <= 4; trn++)
        ASSERT_TRUE(x.peer.send(op(trn, Verb::SUBMIT)));
    ASSERT_TRUE(wait_held()) << "the reader took the first request";
    EXPECT_EQ(cc_linger(x.cc), 1);
    TestOp answer;
    answer.trn = written.trn;
    answer.verb = Verb::RESP;
    ASSERT_TRUE(x.peer.send(answer));
    open_gate();
    server.join();

    std::vector<TestOp> got = x.peer.received();
    ASSERT_EQ(got.size(), 3u) << "the answer to the one request taken, then the end";
    EXPECT_EQ(got[2].verb, Verb::RESP);
    EXPECT_EQ(got[2].trn, 2);
    EXPECT_EQ(got[2].id, "ID1");
    EXPECT_EQ(received().size(), 1u);
    EXPECT_TRUE(take_queued(x.connector).empty()) << "the answered message is settled";
    EXPECT_EQ(cc_getflags(x.cc) & (CC_F_LINGER | CC_F_LINGER_READ | CC_F_LINGER_SHUT), 0);
    EXPECT_TRUE(has_line(debug_lines(), "read 3 operations"));
}

// ---- taking entries ---------------------------------------------------------------------------

// Only a session that may send takes entries: an OUTGOING session bound as
// receiver only and an INCOMING one bound as transmitter only leave them
// queued, as does a session not yet bound.
TEST_F(ServeTest, WhichSessionsTakeEntries)
{
    struct Case {
        int type;
        bindtype_t bindtype;
        thread_state_t state;
        bool takes;
    };
    const Case cases[] = {
        {CONNECTOR_TYPE_OUTGOING, BINDTYPE_RX, ZORVTHREADSTATE_BOUND, false},
        {CONNECTOR_TYPE_OUTGOING, BINDTYPE_TX, ZORVTHREADSTATE_BOUND, true},
        {CONNECTOR_TYPE_OUTGOING, BINDTYPE_TRX, ZORVTHREADSTATE_BOUND, true},
        {CONNECTOR_TYPE_OUTGOING, BINDTYPE_TRX, ZORVTHREADSTATE_CONNECTED, false},
        {CONNECTOR_TYPE_INCOMING, BINDTYPE_TX, ZORVTHREADSTATE_BOUND, false},
        {CONNECTOR_TYPE_INCOMING, BINDTYPE_RX, ZORVTHREADSTATE_BOUND, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.bindtype) + "/" +
                     std::to_string(c.state));
        SendSettings s;
        s.type = c.type;
        SendSession x(s);
        cc_setbindtype(x.cc, c.bindtype);
        cc_setstate(x.cc, c.state);
        // an INCOMING session takes the entries of its own user
        mutex_lock(x.cc->userlock);
        x.cc->username = xstrdup("u");
        mutex_unlock(x.cc->userlock);
        QE *qe = x.entry("one");
        qe_option_add(qe, QAP_OPTION_USERNAME, "u");
        connector_add_to_user(x.connector, qe, 0);
        connectorthread_t *ct = x.context(0x2);
        ct_update(ct);
        int docontinue = -1;
        EXPECT_EQ(connector_queue_message(ct, &docontinue), c.takes ? 1 : 0);
        EXPECT_EQ(docontinue, 0);
        if (c.takes) {
            ASSERT_TRUE(x.peer.wait_received(1));
            EXPECT_EQ(x.peer.received()[0].verb, Verb::SUBMIT);
        } else {
            std::vector<QE *> left = take_queued(x.connector);
            EXPECT_EQ(left.size(), 1u);
            for (QE *qe : left)
                qe_free(qe);
            EXPECT_EQ(x.sent_count(), 0);
        }
        connectorthread_free(ct);
        connector_ccops_flush(x.cc);
        for (QE *qe : take_queued(x.connector))
            qe_free(qe);
    }
}

// An instance whose window was full when its pass began waits for a
// response only while the window is still full: a response that made room
// (and woke the instance before it waited) does not leave it sitting out
// the second; the next pass sends.
TEST_F(ServeTest, FullWindowWaitsOnlyWhileItIsFull)
{
    struct Case {
        const char *name;
        int answered; // responses read after the pass counted the window
        int waits;
    };
    const Case cases[] = {
        {"still full", 0, 1},
        {"a response made room", 1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SendSettings s;
        s.window = 2;
        SendSession x(s);
        cc_setbindtype(x.cc, BINDTYPE_TRX);
        cc_setstate(x.cc, ZORVTHREADSTATE_BOUND);
        for (int trn = 1; trn <= 2; trn++) {
            opsent_t *o = opsent_create();
            o->trn = trn;
            cc_opssent_append(x.cc, o);
        }
        connector_add_to_user(x.connector, x.entry("waits"), 0);
        connectorthread_t *ct = x.context(0x2);
        ct_update(ct);
        ASSERT_EQ(ct->opssent, 2);
        for (int trn = 1; trn <= k.answered; trn++) {
            // as response handling does: the record leaves, then the wake-up
            opsent_free(connector_queue_extractopsent(x.cc, trn, 0));
            cc_wakeup(x.cc, CSM_EVENT_GOT_MSG_RESPONSE);
        }
        g_watched = x.cc->cond;
        g_watched_waits = 0;
        int docontinue = -1;
        EXPECT_EQ(connector_queue_message(ct, &docontinue), 0);
        EXPECT_EQ(docontinue, 0);
        g_watched = nullptr;
        EXPECT_EQ(g_watched_waits.load(), k.waits);
        EXPECT_EQ(x.sent_count(), 2 - k.answered); // nothing was sent
        if (k.answered > 0) {
            ct_update(ct);
            EXPECT_EQ(connector_queue_message(ct, &docontinue), 1);
            ASSERT_TRUE(x.peer.wait_received(1));
            EXPECT_EQ(x.peer.received()[0].verb, Verb::SUBMIT);
        }
        connectorthread_free(ct);
        connector_ccops_flush(x.cc);
        for (QE *qe : take_queued(x.connector))
            qe_free(qe);
    }
}

// An entry for which no mail domain can be used goes to the retry rules
// with 501 "Domain Missing" and is never lost; an entry of another domain
// than the open session's waits, untried, as the instance's current entry
// for the session of its own domain instead of failing on the closed one.
TEST_F(ServeTest, EntriesWhoseDomainCannotBeUsedHere)
{
    SendSession x;
    connectorthread_t *ct = x.context(0x2);

    QE *nodomain = x.entry("no domain");
    connector_add_to_user(x.connector, nodomain, 0);
    g_usedomain = -1;
    ct_update(ct);
    int docontinue = 0;
    EXPECT_EQ(connector_queue_message(ct, &docontinue), 0);
    EXPECT_EQ(docontinue, 1);
    std::vector<QE *> back = take_queued(x.connector);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], nodomain);
    EXPECT_EQ(back[0]->tries, 1);
    EXPECT_EQ(x.cc->qe, nullptr);
    qe_free(back[0]);

    QE *other = x.entry("other domain");
    connector_add_to_user(x.connector, other, 0);
    g_usedomain = 1;
    ct_update(ct);
    docontinue = 0;
    EXPECT_EQ(connector_queue_message(ct, &docontinue), 0);
    EXPECT_EQ(docontinue, 1);
    EXPECT_EQ(x.cc->qe, other);
    EXPECT_EQ(other->tries, 0);
    EXPECT_EQ(x.sent_count(), 0);
    EXPECT_EQ(x.pending_messages(), 0);
    EXPECT_TRUE(take_queued(x.connector).empty());

    // the next session sends it first
    g_usedomain = 0;
    cc_setstate(x.cc, ZORVTHREADSTATE_BOUND);
    ct_update(ct);
    EXPECT_EQ(connector_queue_message(ct, &docontinue), 1);
    EXPECT_EQ(x.cc->qe, nullptr);
    ASSERT_TRUE(x.peer.wait_received(1));
    EXPECT_EQ(x.peer.received()[0].text, "other domain");
    connectorthread_free(ct);
    connector_ccops_flush(x.cc);
    for (QE *qe : take_queued(x.connector))
        qe_free(qe);
}

// ---- keep-alives, polls, the hold check ------------------------------------------------------

std::atomic<int> g_keepalives{0}, g_polls{0};
int count_keepalive(connectorthread_t *)
{
    g_keepalives++;
    return 0;
}
int count_poll(connectorthread_t *, void *)
{
    g_polls++;
    return 0;
}

// A keep-alive goes on a bound session KEEPALIVE seconds after the last
// operation, and only from instances numbered below PERSISTENT_INSTANCES.
TEST_F(ServeTest, KeepAliveOnlyOnPersistentInstances)
{
    struct Case {
        int instance, keepalive, persistent, idle_secs;
        thread_state_t state;
        bool sends;
    };
    const Case cases[] = {
        {0, 60, 1, 61, ZORVTHREADSTATE_BOUND, true},
        {1, 60, 1, 61, ZORVTHREADSTATE_BOUND, false},
        {1, 60, 2, 61, ZORVTHREADSTATE_BOUND, true},
        {0, 60, 1, 30, ZORVTHREADSTATE_BOUND, false},
        {0, 60, 1, 61, ZORVTHREADSTATE_CONNECTED, false},
        {0, 0, 1, 61, ZORVTHREADSTATE_BOUND, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.instance) + "/" + std::to_string(c.keepalive) + "/" +
                     std::to_string(c.persistent) + "/" + std::to_string(c.idle_secs));
        SendSettings s;
        s.configure = [&c](connconf_t *d) {
            d->keepalive = c.keepalive;
            d->persistent_instances = c.persistent;
        };
        SendSession x(s);
        x.connector->func_keepalive = count_keepalive;
        connectorchild_t *cc = x.cc;
        if (c.instance == 1)
            cc = connector_createchild(x.connector);
        cc_setstate(cc, c.state);
        g_keepalives = 0;
        connectorthread_t *ct = connectorthread_create(cc, 0x2);
        ct_update(ct);
        cc->lastop = ct->now.tv_sec - c.idle_secs;
        ct_keepalive(ct);
        EXPECT_EQ(g_keepalives.load(), c.sends ? 1 : 0);
        EXPECT_EQ(cc->lastop, c.sends ? ct->now.tv_sec : ct->now.tv_sec - c.idle_secs);
        // and not again before the next period
        ct_keepalive(ct);
        EXPECT_EQ(g_keepalives.load(), c.sends ? 1 : 0);
        connectorthread_free(ct);
    }
}

// POLLRECEIVE polls a bound session every that many seconds; an unbound
// session is not polled, though a poll counts as due for the connect.
TEST_F(ServeTest, PollReceiveOnlyWhenBound)
{
    struct Case {
        int pollreceive, since_last;
        thread_state_t state;
        int checkonly;
        int rc;
        bool polls;
    };
    const Case cases[] = {
        {30, 31, ZORVTHREADSTATE_BOUND, 0, 1, true},
        {30, 10, ZORVTHREADSTATE_BOUND, 0, 0, false},
        {30, 31, ZORVTHREADSTATE_CONNECTED, 0, 0, false},
        {30, 31, ZORVTHREADSTATE_IDLE, 0, 0, false},
        {30, 31, ZORVTHREADSTATE_IDLE, 1, 1, false},
        {30, 10, ZORVTHREADSTATE_IDLE, 1, 0, false},
        {0, 31, ZORVTHREADSTATE_BOUND, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.pollreceive) + "/" + std::to_string(c.since_last) + "/" +
                     std::to_string(c.state) + "/" + std::to_string(c.checkonly));
        SendSettings s;
        s.configure = [&c](connconf_t *d) { d->pollreceive = c.pollreceive; };
        SendSession x(s);
        x.connector->func_pollreceive = count_poll;
        cc_setstate(x.cc, c.state);
        g_polls = 0;
        connectorthread_t *ct = x.context(0x2);
        ct_update(ct);
        x.cc->lastpollreceive = ct->now.tv_sec - c.since_last;
        EXPECT_EQ(check_pollreceive(ct, c.checkonly, nullptr), c.rc);
        EXPECT_EQ(g_polls.load(), c.polls ? 1 : 0);
        if (c.polls) {
            EXPECT_EQ(x.cc->lastpollreceive, ct->now.tv_sec);
        }
        connectorthread_free(ct);
    }
}

// A pass reads the session's state once; a logout answered by the reader
// since then has left the session unbound, and neither a keep-alive nor a
// poll may follow the unbind (the centre saw enquire_link after
// unbind_resp when the answer came in the middle of a pass).
TEST_F(ServeTest, NoKeepAliveOrPollOnceTheSessionIsNoLongerBound)
{
    SendSettings s;
    s.configure = [](connconf_t *d) {
        d->keepalive = 60;
        d->persistent_instances = 1;
        d->pollreceive = 30;
    };
    SendSession x(s);
    x.connector->func_keepalive = count_keepalive;
    x.connector->func_pollreceive = count_poll;
    cc_setstate(x.cc, ZORVTHREADSTATE_BOUND);
    g_keepalives = 0;
    g_polls = 0;
    connectorthread_t *ct = x.context(0x2);
    ct_update(ct);
    ASSERT_EQ(ct->state, ZORVTHREADSTATE_BOUND);
    // the logout's answer read after the pass began
    cc_setstate(x.cc, ZORVTHREADSTATE_CONNECTED);
    x.cc->lastop = ct->now.tv_sec - 61;
    x.cc->lastpollreceive = ct->now.tv_sec - 31;
    ct_keepalive(ct);
    EXPECT_EQ(check_pollreceive(ct, 0, nullptr), 0);
    EXPECT_EQ(g_keepalives.load(), 0);
    EXPECT_EQ(g_polls.load(), 0);
    connectorthread_free(ct);
}

// The hold check pauses while holduntil lies ahead and reports it; once it
// has passed, an instance in ERROR becomes IDLE with its error cleared.
TEST_F(ServeTest, HoldCheckOfTheProtocolLoops)
{
    SendSession x(one_instance());
    connectorthread_t *ct = x.context(0x2);
    struct timeval now;
    gettimeofday(&now, nullptr);
    mutex_lock(x.connector->reroutelock);
    x.connector->holduntil = now;
    x.connector->holduntil.tv_sec += 30;
    mutex_unlock(x.connector->reroutelock);
    int dobreak = -1, docontinue = -1;
    EXPECT_EQ(ct_update_for_outgoing(ct, &dobreak, &docontinue), 1);
    EXPECT_EQ(dobreak, 0);
    EXPECT_EQ(docontinue, 1);
    EXPECT_EQ(ct_update_for_incoming(ct, &dobreak, &docontinue), 1);
    EXPECT_EQ(docontinue, 1);

    mutex_lock(x.connector->reroutelock);
    x.connector->holduntil = now;
    x.connector->holduntil.tv_sec -= 1;
    mutex_unlock(x.connector->reroutelock);
    cc_setstate(x.cc, ZORVTHREADSTATE_ERROR);
    x.cc->lasterror = 45;
    EXPECT_EQ(connector_blocked(x.cc, nullptr), 0);
    EXPECT_EQ(cc_getstate(x.cc), ZORVTHREADSTATE_IDLE);
    EXPECT_EQ(x.cc->lasterror, 0);

    // a terminating instance ends the protocol loops
    cc_setflags(x.cc, CC_F_TERMINATE);
    EXPECT_EQ(ct_update_for_outgoing(ct, &dobreak, &docontinue), 1);
    EXPECT_EQ(dobreak, 1);
    EXPECT_EQ(docontinue, 0);
    EXPECT_EQ(ct_update_for_incoming(ct, &dobreak, &docontinue), 1);
    EXPECT_EQ(dobreak, 1);
    connectorthread_free(ct);
}

// ---- the ROUTE worker --------------------------------------------------------------------------

// A ROUTE connector hands its queued entries to reception without their
// ROUTE option; an entry that cannot be routed anew is marked ORPHANED in
// the route log, the others are not.
TEST_F(ServeTest, RouteWorkerMarksOrphanedOnAFailedReroute)
{
    SendSettings s = one_instance();
    s.protocol = PROTOCOL_ROUTE;
    SendSession x(s);
    cc_setstate(x.cc, ZORVTHREADSTATE_IDLE);
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_answers = {20, 0};
    }
    QE *a = x.entry("a");
    qe_option_add(a, QAP_OPTION_ROUTE, "elsewhere");
    std::string ida = qe_id_s(a);
    QE *b = x.entry("b");
    std::string idb = qe_id_s(b);
    connector_add_to_user(x.connector, a, 0);
    connector_add_to_user(x.connector, b, 0);
    Loop loop(x.cc);
    ASSERT_TRUE(eventually([] { return received().size() == 2; }));
    loop.stop();
    auto r = received();
    EXPECT_EQ(r[0].id, ida);
    EXPECT_FALSE(r[0].had_route);
    EXPECT_EQ(r[1].id, idb);
    auto calls = zorvtest::neighbours().calls("routelog_updatestatus_values");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, "\"" + ida + "\", 9, -1, 0");
    EXPECT_EQ(cc_getstate(x.cc), ZORVTHREADSTATE_IDLE);
    EXPECT_TRUE(has_line(debug_lines(), "router_serve: " + std::string(x.cc->nameno) + " exit"));
}

} // namespace
