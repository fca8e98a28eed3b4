// The SMTP connector's instance loop on a thread of its own against a
// scripted server on loopback TCP: queued entries go out on one session,
// a refused entry is followed by RSET and a refused RSET by a new session,
// the bounce ends the session with QUIT, and against servers that answer
// garbage, a line of a megabyte, a close in the middle of a reply or
// continuation lines without end every entry is settled exactly once; a
// refused connect settles its entry too; in mail-exchanger mode each
// domain's session ends before the next domain's begins. Through the
// framework's own settling: a 552 to the final dot fails its entry without
// a retry, and an entry without a mail domain fails with 501.
// zorv-real: smtp mapping
// zorv-wrap: connector_after_send connector_connect_error connector_terminateqe2
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorthread.h"
#include "childproc.h"
#include "dns.h"
#include "dynconf3.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "mutex.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "smtp.h"
#include "smtppeer.h"
#include "testutil.h"
#include "thread.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::SmtpPeer;

namespace {

// what the loop reported for each entry
struct Outcome {
    std::string id;
    int status;
    std::string text;
    bool sent;
};
std::mutex g_lock;
std::vector<Outcome> g_outcomes;
std::vector<std::pair<int, std::string>> g_connect_errors; // event, entry id
// entries ended by the framework: id, queue status, code, text
struct Ended {
    std::string id;
    int status, code;
    std::string text;
};
std::vector<Ended> g_ended;
// the results of sending go to the framework's own settling
std::atomic<bool> g_framework_settles{false};

std::vector<Outcome> outcomes()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_outcomes;
}

size_t settled()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_outcomes.size() + g_connect_errors.size();
}

} // namespace

extern "C" {

int __real_connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status,
                                vbuf_t *errbuf, int flags);
void __real_connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event,
                                   int event_flags, int status, int code, vbuf_t *errbuf);

int __wrap_connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status,
                                vbuf_t *errbuf, int flags)
{
    if (g_framework_settles)
        return __real_connector_after_send(ct, qe, operation, status, errbuf, flags);
    std::lock_guard<std::mutex> g(g_lock);
    g_outcomes.push_back({qe_id_s(qe), status, errbuf ? vbuf_notnull(errbuf) : "",
                          (flags & CONNECTOR_ALL_ACKED) != 0});
    qe_free0(qe);
    return 0;
}

// the failure is recorded and the entry settled; the session is the
// loop's to close
void __wrap_connector_connect_error(connectorchild_t *cc, QE *qe, connector_event_t event, int,
                                    int)
{
    if (!qe)
        return;
    // as the retry rules do, the entry stops being the instance's current
    mutex_lock(cc->queuelock);
    if (cc->qe == qe)
        cc->qe = nullptr;
    mutex_unlock(cc->queuelock);
    std::lock_guard<std::mutex> g(g_lock);
    g_connect_errors.push_back({(int)event, qe_id_s(qe)});
    qe_free0(qe);
}

void __wrap_connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event,
                                   int event_flags, int status, int code, vbuf_t *errbuf)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_ended.push_back({qe_id_s(qe), status, code, errbuf ? vbuf_notnull(errbuf) : ""});
    }
    __real_connector_terminateqe2(cc, qe, event, event_flags, status, code, errbuf);
}

} // extern "C"

namespace {

std::vector<Ended> ended()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_ended;
}

// replies by command verb, as the test sets them; 250 otherwise
class Replies {
public:
    void set(std::string verb, SmtpPeer::Reply r)
    {
        std::lock_guard<std::mutex> g(lock_);
        map_[verb] = std::move(r);
    }
    SmtpPeer::Reply operator()(const std::string &line)
    {
        std::string verb = line.substr(0, line.find_first_of(" :"));
        std::lock_guard<std::mutex> g(lock_);
        auto it = map_.find(verb);
        if (it != map_.end())
            return it->second;
        if (verb == "DATA")
            return {"354 go ahead\r\n"};
        if (verb == "QUIT")
            return {"221 bye\r\n", "", 0, true};
        return {"250 ok\r\n"};
    }

private:
    std::mutex lock_;
    std::map<std::string, SmtpPeer::Reply> map_;
};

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
        connector_init();
        connectorout_install_hooks();
        connectorretry_install_hooks(nullptr);
        connectorqueue_set_persistfiles(0);
        peer_ = std::make_unique<SmtpPeer>(std::ref(replies_));
        ASSERT_GT(peer_->port(), 0);
        c_ = connector_create("mail-out");
        c_->type = CONNECTOR_TYPE_OUTGOING;
        c_->protocol = PROTOCOL_SMTP;
        connector_add(c_);
        smtp_func_setup(c_);
        connconf_t *d = connector_conf_begin(c_);
        d->instances = 1;
        d->idletimeout = 0;
        d->msgdelay = 0;
        d->supported_output_encodings = 0x28;
        d->full_url = url_create(("127.0.0.1:" + std::to_string(peer_->port())).c_str());
        connector_conf_publish(c_);
        connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
        cc_ = connector_createchild(c_);
        std::lock_guard<std::mutex> g(g_lock);
        g_outcomes.clear();
        g_connect_errors.clear();
        g_ended.clear();
        g_framework_settles = false;
    }

    void TearDown() override
    {
        stop();
        for (QE *qe : zorvtest::take_queued(c_))
            qe_free0(qe);
        connectorqueue_set_hooks(nullptr);
        qe_set_hooks(nullptr);
        connector_pins_drop();
        zorvtest::release_connectors();
        peer_.reset();
        log_.reset();
    }

    void start()
    {
        thread_ = std::thread([this] {
            connectorthread_t *ct = connectorthread_create(cc_, 0x2);
            ct_update(ct);
            smtp_serve(ct);
            connectorthread_free(ct);
            connector_pins_drop();
        });
    }

    void stop()
    {
        if (!thread_.joinable())
            return;
        cc_setflags(cc_, CC_F_TERMINATE);
        cc_wakeup(cc_, 0);
        thread_.join();
    }

    void queue(const std::string &id, const std::string &text = "hello")
    {
        QE *qe = qe_create();
        snprintf(qe->id_s, sizeof qe->id_s, "%s", id.c_str());
        qe->id_private = ++ids_;
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, "ann@x.test");
        qe_option_add(qe, QAP_OPTION_DESTADDR, "bob@y.test");
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, 1);
        qe_option_addint(qe, QAP_OPTION_CHARCODE, CHARCODE_LATIN1);
        qe_option_add2(qe, QAP_OPTION_MESSAGE, text.data(), (int)text.size());
        connector_add_to_user(c_, qe, 0);
    }

    int count(const std::string &text)
    {
        std::string t = peer_->transcript();
        int n = 0;
        for (size_t p = 0; (p = t.find(text, p)) != std::string::npos; p += text.size())
            n++;
        return n;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    Replies replies_;
    std::unique_ptr<SmtpPeer> peer_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    std::thread thread_;
    int ids_ = 0;
};

// Three entries on one session; a refused RCPT fails its entry with the
// code and "RCPT", and RSET follows; the session goes on.
TEST_F(ServeTest, EntriesShareASessionAndAFailureIsReset)
{
    replies_.set("RCPT", {"250 ok\r\n"});
    for (const char *id : {"e1", "e2", "e3"})
        queue(id);
    start();
    ASSERT_TRUE(zorvtest::eventually([&] { return outcomes().size() == 3; }));
    replies_.set("RCPT", {"550 no such user\r\n"});
    queue("e4");
    ASSERT_TRUE(zorvtest::eventually([&] { return outcomes().size() == 4; }));
    replies_.set("RCPT", {"250 ok\r\n"});
    queue("e5");
    ASSERT_TRUE(zorvtest::eventually([&] { return outcomes().size() == 5; }));
    ASSERT_TRUE(peer_->wait_for("RSET\n"));
    stop();
    auto got = outcomes();
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(got[(size_t)i].id, "e" + std::to_string(i + 1));
        EXPECT_EQ(got[(size_t)i].sent, i != 3) << i;
    }
    EXPECT_EQ(got[3].status, 550);
    EXPECT_EQ(got[3].text, "RCPT");
    EXPECT_EQ(peer_->connections(), 1);
    EXPECT_EQ(count("EHLO "), 1);
    EXPECT_EQ(count("DATA\n"), 4);
    EXPECT_EQ(count("RSET\n"), 1);
    EXPECT_EQ(peer_->mails().size(), 4u);
}

// A refused RSET aborts the session: the next entry comes on a new one.
// The bounce ends the session after its entry with QUIT.
TEST_F(ServeTest, RefusedResetAndBounceStartNewSessions)
{
    replies_.set("MAIL", {"451 later\r\n"});
    replies_.set("RSET", {"500 no\r\n"});
    queue("r1");
    start();
    ASSERT_TRUE(zorvtest::eventually([&] { return outcomes().size() == 1; }));
    // the entry is settled before the RSET goes out: the replies change
    // only once the refused RSET has closed the session
    ASSERT_TRUE(zorvtest::eventually([&] { return !connector_isconnected(cc_); }));
    replies_.set("MAIL", {"250 ok\r\n"});
    replies_.set("RSET", {"250 ok\r\n"});
    queue("r2");
    ASSERT_TRUE(zorvtest::eventually([&] { return outcomes().size() == 2; }));
    EXPECT_EQ(peer_->connections(), 2);
    cc_setflags(cc_, CC_F_BOUNCE);
    queue("r3");
    ASSERT_TRUE(zorvtest::eventually([&] { return outcomes().size() == 3; }));
    ASSERT_TRUE(peer_->wait_for("QUIT\n"));
    queue("r4");
    ASSERT_TRUE(zorvtest::eventually([&] { return outcomes().size() == 4; }));
    stop();
    auto got = outcomes();
    EXPECT_EQ(got[0].status, 451);
    EXPECT_EQ(got[0].text, "MAIL");
    for (size_t i = 1; i < 4; i++)
        EXPECT_TRUE(got[i].sent) << got[i].id;
    EXPECT_EQ(peer_->connections(), 3);
    EXPECT_EQ(cc_getflags(cc_) & CC_F_BOUNCE, 0);
}

// Servers that misbehave: each entry is settled once, nothing crashes.
TEST_F(ServeTest, BadServersSettleEachEntryOnce)
{
    const struct {
        const char *name;
        const char *verb; // the command answered badly
        SmtpPeer::Reply reply;
    } cases[] = {
        {"garbage to MAIL", "MAIL", {"garbage garbage\r\n"}},
        {"1 MB line to RCPT", "RCPT", {"250 " + std::string(1024 * 1024 + 16, 'x') + "\r\n"}},
        {"close mid-reply to DATA", "DATA", {"354-go\r\n", "", 0, true}},
        {"endless 250- lines to MAIL", "MAIL", {"", "", 0, false, true}},
    };
    start();
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        replies_.set(c.verb, c.reply);
        queue(c.name);
        n++;
        ASSERT_TRUE(zorvtest::eventually([&] { return settled() >= n; }, 60s));
        replies_.set(c.verb, {c.verb == std::string("DATA") ? "354 go\r\n" : "250 ok\r\n"});
    }
    // a greeting that refuses: the log-on fails the entry once
    peer_->set_greeting("554 not now\r\n");
    cc_setflags(cc_, CC_F_BOUNCE);
    queue("refused greeting");
    ASSERT_TRUE(zorvtest::eventually([&] { return settled() >= n + 1; }, 60s));
    std::this_thread::sleep_for(300ms);
    stop();
    std::lock_guard<std::mutex> g(g_lock);
    ASSERT_EQ(g_connect_errors.size(), 1u);
    EXPECT_EQ(g_connect_errors[0], std::make_pair((int)CONNECTOR_EVENT_LOGIN, std::string("refused greeting")));
    std::map<std::string, int> per_entry;
    for (const auto &o : g_outcomes) {
        per_entry[o.id]++;
        EXPECT_FALSE(o.sent) << o.id;
    }
    for (const auto &e : g_connect_errors)
        per_entry[e.second]++;
    for (const auto &c : cases)
        EXPECT_EQ(per_entry[c.name], 1) << c.name;
    EXPECT_EQ(per_entry.size(), std::size(cases) + 1);
}

// Nothing listens at the address: the connect's failure takes the entry.
TEST_F(ServeTest, RefusedConnectSettlesTheEntry)
{
    connconf_t *d = connector_conf_begin(c_);
    d->instances = 1;
    d->idletimeout = 0;
    d->supported_output_encodings = 0x28;
    d->full_url = url_create(("127.0.0.1:" + std::to_string(zorvtest::free_tcp_port())).c_str());
    connector_conf_publish(c_);
    queue("nobody home");
    start();
    ASSERT_TRUE(zorvtest::eventually([&] { return settled() >= 1; }));
    stop();
    std::lock_guard<std::mutex> g(g_lock);
    EXPECT_TRUE(g_outcomes.empty());
    ASSERT_EQ(g_connect_errors.size(), 1u);
    EXPECT_EQ(g_connect_errors[0],
              std::make_pair((int)CONNECTOR_EVENT_CONNECT, std::string("nobody home")));
}

// Mail-exchanger mode with dnsmasq answering MX for two domains (both on
// this host, at the port the DOMAIN section names): the session of the
// first domain ends with QUIT before the second domain is contacted.
TEST_F(ServeTest, MailExchangersPerDomain)
{
    zorvtest::ChildProcess dnsmasq;
    int dnsport = 0;
    for (int attempt = 0; attempt < 5 && !dnsport; attempt++) {
        int p = zorvtest::free_tcp_port();
        if (!dnsmasq.start({"dnsmasq", "--no-daemon", "--port=" + std::to_string(p),
                            "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                            "--no-hosts", "--conf-file=/dev/null", "--log-facility=-",
                            "--local=/test/", "--mx-host=one.test,mx.one.test,10",
                            "--host-record=mx.one.test,127.0.0.1",
                            "--mx-host=two.test,mx.two.test,10",
                            "--host-record=mx.two.test,127.0.0.1"},
                           dir_.file("dnsmasq.out")))
            GTEST_SKIP() << "dnsmasq not installed";
        if (dnsmasq.wait_for_output("started", 5000) && dnsmasq.running())
            dnsport = p;
        else
            dnsmasq.stop();
    }
    ASSERT_GT(dnsport, 0) << dnsmasq.output();
    ASSERT_EQ(dns_set_nameserver("127.0.0.1", dnsport), 0);
    char *saved = zorvdir;
    zorvdir = xstrdup(dir_.path().c_str());
    ASSERT_TRUE(zorvtest::write_file(dir_.file("server.cfg"),
                                     "DOMAIN * <\nPORT=" + std::to_string(peer_->port()) +
                                         "\n>\n"));
    dynconf3_init();
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    dns_init(conf);
    dynconf3_discard(conf);
    dynconf3_destroy();
    zorv_free(zorvdir);
    zorvdir = saved;
    connector_setflags(c_, 0, CONN_F_MX);

    queue("to-one");
    QE *second = qe_create();
    snprintf(second->id_s, sizeof second->id_s, "to-two");
    qe_option_add(second, QAP_OPTION_SOURCEADDR, "ann@x.test");
    qe_option_add(second, QAP_OPTION_DESTADDR, "carl@two.test");
    qe_option_addint(second, QAP_OPTION_MSGTYPE, 1);
    qe_option_addint(second, QAP_OPTION_CHARCODE, CHARCODE_LATIN1);
    qe_option_add(second, QAP_OPTION_MESSAGE, "second");
    // the first goes to one.test
    std::vector<QE *> q = zorvtest::take_queued(c_);
    ASSERT_EQ(q.size(), 1u);
    qe_option_replace(q[0], QAP_OPTION_DESTADDR, "bob@one.test");
    connector_add_to_user(c_, q[0], 0);
    connector_add_to_user(c_, second, 0);
    start();
    ASSERT_TRUE(zorvtest::eventually([&] { return outcomes().size() == 2; }, 60s))
        << peer_->transcript();
    stop();
    for (const auto &o : outcomes())
        EXPECT_TRUE(o.sent) << o.id;
    std::string t = peer_->transcript();
    size_t rcpt1 = t.find("RCPT TO:<bob@one.test>"), quit = t.find("QUIT"),
           rcpt2 = t.find("RCPT TO:<carl@two.test>");
    ASSERT_NE(rcpt1, std::string::npos) << t;
    ASSERT_NE(rcpt2, std::string::npos) << t;
    EXPECT_LT(rcpt1, quit) << t;
    EXPECT_LT(quit, rcpt2) << t;
    EXPECT_EQ(peer_->connections(), 2);
    dns_destroy();
    dns_set_nameserver(nullptr, 0);
}

// The framework settles the results: a 552 to the final dot fails the
// entry for good (no second attempt however long the loop runs), RSET
// follows it on the same session, and the next entry is delivered on it.
TEST_F(ServeTest, RefusedMailEndsWithoutRetry)
{
    g_framework_settles = true;
    replies_.set(".", {"552 5.3.4 too big\r\n"});
    queue("big");
    start();
    ASSERT_TRUE(zorvtest::eventually([&] { return ended().size() == 1; }));
    ASSERT_TRUE(peer_->wait_for("RSET\n"));
    replies_.set(".", {"250 ok\r\n"});
    queue("small");
    ASSERT_TRUE(zorvtest::eventually([&] { return ended().size() == 2; }));
    std::this_thread::sleep_for(300ms); // time for a wrongful retry to show
    stop();
    auto got = ended();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, "big");
    EXPECT_EQ(got[0].status, QAP_STATUS_FAILED);
    EXPECT_EQ(got[0].code, 552);
    EXPECT_EQ(got[0].text, "DATA");
    EXPECT_EQ(got[1].id, "small");
    EXPECT_EQ(got[1].status, QAP_STATUS_DELIVERED);
    EXPECT_TRUE(zorvtest::take_queued(c_).empty());
    EXPECT_EQ(count("DATA\n"), 2);
    EXPECT_EQ(count("RSET\n"), 1);
    std::string t = peer_->transcript();
    EXPECT_LT(t.find("RSET\n"), t.rfind("MAIL FROM")) << t;
    EXPECT_EQ(peer_->connections(), 1);
}

// The queue hands out no entry without a mail domain in mail-exchanger
// mode; one that is the instance's current entry all the same (no domain
// was chosen for it) fails with 501 "Domain Missing" and no session is
// opened for it.
TEST_F(ServeTest, EntryWithoutMailDomainFails)
{
    g_framework_settles = true;
    connector_setflags(c_, 0, CONN_F_MX);
    queue("nodomain");
    std::vector<QE *> q = zorvtest::take_queued(c_);
    ASSERT_EQ(q.size(), 1u);
    qe_option_replace(q[0], QAP_OPTION_DESTADDR, "bob");
    mutex_lock(cc_->queuelock);
    cc_->qe = q[0];
    mutex_unlock(cc_->queuelock);
    start();
    ASSERT_TRUE(zorvtest::eventually([&] { return ended().size() == 1; }));
    std::this_thread::sleep_for(300ms);
    stop();
    auto got = ended();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, "nodomain");
    EXPECT_EQ(got[0].status, QAP_STATUS_FAILED);
    EXPECT_EQ(got[0].code, 501);
    EXPECT_EQ(got[0].text, "Domain Missing");
    EXPECT_TRUE(zorvtest::take_queued(c_).empty());
    EXPECT_EQ(peer_->connections(), 0);
}

} // namespace
