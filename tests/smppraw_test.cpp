// The raw SMPP relay over loopback TCP: a client binds to an INCOMING SMPP
// connector whose PROXYRAW names two OUTGOING SMPP connectors (A and B,
// "/MULTI": a client session is paired with an instance of each), whose
// instances bind to scripted SMS centres of their own. What the client
// sends reaches a centre as it was, with the partner's own sequence number,
// and the answers come back with the client's; what a centre sends reaches
// the client with the client session's own number. Binds, unbinds and
// enquire_links are handled at each side. The client's bind is checked
// like a bind the gateway serves (interface version, credentials) before
// anything is relayed.
//
// Every connector runs on each session engine in turn: the classic worker
// with a reader thread, and the per-session state machine.
// zorv-real: smpp
// zorv-wrap: qe_db_getid smpp_push_record connector_getproxyinstance
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "cond.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorthread.h"
#include "csm.h"
#include "log.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "memory.h"
#include "mutex.h"
#include "accesstype.h"
#include "neighbours.h"
#include "pbuf.h"
#include "proxy.h"
#include "proxytype.h"
#include "qap.h"
#include "queue.h"
#include "seqno.h"
#include "serialserver.h"
#include "smpp-op.h"
#include "smpp.h"
#include "smppwire.h"
#include "testutil.h"
#include "thread.h"
#include "url.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::cs;
using zorvtest::eventually;
using zorvtest::u8;
using zorvtest::WirePdu;

extern "C" int __wrap_qe_db_getid(QE *qe)
{
    if (!qe || qe->id_s[0] != '\0')
        return 0;
    qeid_t id;
    if (xgetseqno(&id.i, id.s) != 0)
        return -1;
    qe_option_replace2(qe, QAP_OPTION_ID, id.s, (int)strlen(id.s));
    qe->id_private = id.i;
    return 0;
}

namespace {

// One answer handed to a client session on another thread (through a
// temporary context, neither the session's reader nor its writer), held at
// the door until the test lets it go: meanwhile the client that asked can
// go and the next one take its instance.
struct HeldAnswer {
    std::mutex lock;
    std::condition_variable changed;
    uint32_t command = 0;           // armed: the answer's command id
    connectorchild_t *cc = nullptr; // the instance it is for, once held
    bool held = false, released = false, handed = false;
};
HeldAnswer g_held;

// when set, the only client instance that is given partners: a session
// that begins on another is refused its log-in as when none is free
std::atomic<connectorchild_t *> g_paired_only{nullptr};

} // namespace

extern "C" int __real_connector_getproxyinstance(connectorchild_t *master);

extern "C" int __wrap_connector_getproxyinstance(connectorchild_t *master)
{
    connectorchild_t *only = g_paired_only.load();
    if (only && master != only)
        return 0;
    return __real_connector_getproxyinstance(master);
}

extern "C" int __real_smpp_push_record(connectorthread_t *ct, const smpp_header_t *header,
                                       const vbuf_t *body, qepdu_t *qepdu);

extern "C" int __wrap_smpp_push_record(connectorthread_t *ct, const smpp_header_t *header,
                                       const vbuf_t *body, qepdu_t *qepdu)
{
    bool mine = false;
    {
        std::unique_lock<std::mutex> g(g_held.lock);
        if (g_held.command != 0 && header && header->command_id == g_held.command && ct &&
            (ct->flags & 0x3) == 0 && ct->cc && ct->cc->connector &&
            ct->cc->connector->type == CONNECTOR_TYPE_INCOMING) {
            g_held.command = 0;
            g_held.cc = ct->cc;
            g_held.held = mine = true;
            g_held.changed.notify_all();
            g_held.changed.wait(g, [] { return g_held.released; });
        }
    }
    int rc = __real_smpp_push_record(ct, header, body, qepdu);
    if (mine) {
        std::lock_guard<std::mutex> g(g_held.lock);
        g_held.handed = true;
        g_held.changed.notify_all();
    }
    return rc;
}

namespace {

std::string bind_body(const std::string &user, const std::string &password, int version)
{
    return cs(user) + cs(password) + cs("") + u8(version) + u8(0) + u8(0) + cs("");
}

// submit_sm and deliver_sm share their layout
std::string message_body(const std::string &source, const std::string &dest,
                         const std::string &text)
{
    return cs("") + u8(1) + u8(1) + cs(source) + u8(1) + u8(1) + cs(dest) + u8(0) + u8(0) +
           u8(0) + cs("") + cs("") + u8(1) + u8(0) + u8(0) + u8(0) + u8((int)text.size()) + text;
}

std::string query_body(const std::string &id)
{
    return cs(id) + u8(1) + u8(1) + cs("4711");
}

// A scripted SMS centre: answers binds (with the status the test set for
// them), enquire_links, unbinds, submit_sm (with its own message id
// "<name>-<sequence number>") and query_sm; records every PDU it read; the
// test can write PDUs of its own on the current connection.
class Centre {
public:
    explicit Centre(std::string name) : name_(std::move(name))
    {
        server_.start([this](int fd) { serve(fd); });
    }
    ~Centre() { server_.stop(); }
    int port() const { return server_.port(); }
    void set_bind_status(uint32_t s) { bind_status_ = s; }
    // whether submit_sm is answered (a centre that keeps its answers)
    void set_answer_submits(bool on) { answer_submits_ = on; }
    std::vector<WirePdu> received() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return received_;
    }
    int count(uint32_t id) const
    {
        int n = 0;
        for (const WirePdu &p : received())
            n += p.id == id ? 1 : 0;
        return n;
    }
    // writes a PDU on the current connection: false without one
    bool send(const std::string &bytes) { return server_.send(bytes); }
    bool connected() const { return server_.connected(); }
    // ends the current connection, as a centre that goes away
    void drop() { server_.drop(); }

private:
    void serve(int fd)
    {
        while (!server_.stopping()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            WirePdu pdu;
            if (!zorvtest::read_pdu(fd, &pdu, 2000ms))
                return;
            {
                std::lock_guard<std::mutex> g(lock_);
                received_.push_back(pdu);
            }
            uint32_t status = 0;
            std::string body;
            switch (pdu.id) {
            case SMPP_BIND_TRANSCEIVER:
            case SMPP_BIND_TRANSMITTER:
            case SMPP_BIND_RECEIVER:
                status = bind_status_;
                body = status == 0 ? cs("centre" + name_) : "";
                break;
            case SMPP_SUBMIT_SM:
                if (!answer_submits_)
                    continue;
                body = cs(name_ + "-" + std::to_string(pdu.seq));
                break;
            case SMPP_QUERY_SM:
                body = cs(pdu.body.substr(0, pdu.body.find('\0'))) + cs("") + u8(2) + u8(0);
                break;
            case SMPP_ENQUIRE_LINK:
            case SMPP_UNBIND:
                break;
            default:
                continue; // responses and what a centre would refuse
            }
            std::string answer = zorvtest::pdu(pdu.id | SMPP_RESP, status, pdu.seq, body);
            if (!send(answer))
                return;
        }
    }

    std::string name_;
    std::atomic<uint32_t> bind_status_{0};
    std::atomic<bool> answer_submits_{true};
    mutable std::mutex lock_;
    std::vector<WirePdu> received_;
    zorvtest::SerialServer server_;
};

// A client of the INCOMING connector writing and reading PDUs.
class Client {
public:
    explicit Client(int port) : fd_(zorvtest::socket_to(port)) {}
    ~Client()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string &bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    }
    bool send(uint32_t id, uint32_t seq, const std::string &body = "", uint32_t status = 0)
    {
        return send(zorvtest::pdu(id, status, seq, body));
    }
    // the next PDU within limit
    bool read(WirePdu *p, std::chrono::milliseconds limit = 20s)
    {
        return zorvtest::read_pdu(fd_, p, limit);
    }
    // the next PDU of command id within limit (others skipped)
    bool read(uint32_t id, WirePdu *p, std::chrono::milliseconds limit = 20s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (!read(p, std::max(left, 1ms)))
                return false;
            if (p->id == id)
                return true;
        }
        return false;
    }
    // true once the gateway closed the connection (within limit); what
    // came before is dropped
    bool closed_by_gateway(std::chrono::milliseconds limit = 20s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[512];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return true;
        }
        return false;
    }

    // ends the connection with a reset, as a client that goes away without
    // an unbind
    void close_abruptly()
    {
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

enum class Engine { Classic, Csm };

class SmppRawTest : public ::testing::TestWithParam<Engine> {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        zorvthread_init();
        spool_ = new zorvtest::TempDir;
        zorvtest::set_spooldir(spool_->path());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_FILE), 0);
    }
    static void TearDownTestSuite()
    {
        qe_seqno_shutdown();
        zorvtest::set_spooldir("");
        delete spool_;
        spool_ = nullptr;
        zorvthread_shutdown();
    }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        xloglevel = cc_loglevel = XLOG_DEBUG;
        connector_init();
        connectorthread_set_hooks(nullptr);
        connectorout_install_hooks();
        connectorretry_install_hooks(nullptr);
        connectorqueue_set_persistfiles(0);
        connectorserve_install_hooks();
        connectoraccept_install_hooks();
        proxy_install_hooks();
        csm_install_hooks();
        start();
    }

    void TearDown() override
    {
        g_paired_only = nullptr;
        stop_all();
        if (HasFailure()) {
            std::vector<std::string> lines = zorvtest::split_lines(all_logs());
            for (size_t i = lines.size() > 400 ? lines.size() - 400 : 0; i < lines.size(); i++)
                printf("%s\n", lines[i].c_str());
        }
        connectorthread_set_hooks(nullptr);
        connectorqueue_set_hooks(nullptr);
        qe_set_hooks(nullptr);
        connector_pins_drop();
        zorvtest::release_connectors();
        a_.reset();
        b_.reset();
        log_.reset();
    }

    static void stop_all()
    {
        pbuf_t *all = connector_get_all();
        EXPECT_TRUE(eventually([&] {
            for (int i = 0; i < pbuf_size(all); i++) {
                connector_t *c = (connector_t *)pbuf_getat(all, i);
                pbuf_t *kids = connector_get_children(c);
                for (int j = 0; j < pbuf_size(kids); j++)
                    cc_signalone((connectorchild_t *)pbuf_getat(kids, j), nullptr);
                pbuf_free(kids);
            }
            for (int i = 0; i < pbuf_size(all); i++) {
                connector_t *c = (connector_t *)pbuf_getat(all, i);
                if (!c->childlock)
                    continue;
                mutex_lock(c->childlock);
                int n = c->current_instances;
                mutex_unlock(c->childlock);
                if (n != 0)
                    return false;
            }
            return true;
        }, 60000ms));
        pbuf_free(all);
        EXPECT_TRUE(eventually([] { return connector_threads_running() == 0; }, 60000ms));
    }

    static connector_t *smpp_connector(const char *name, int type)
    {
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = PROTOCOL_SMPP;
        connector_add(c);
        smpp_func_setup(c);
        return c;
    }

    // IN (PROXYRAW "A B/MULTI", INTERFACEVERSION 34) and the partners A
    // and B, each bound to a centre of its own whose message ids begin
    // with its MESSAGEID_PREFIX
    void start()
    {
        a_ = std::make_unique<Centre>("A");
        b_ = std::make_unique<Centre>("B");
        port_ = zorvtest::free_tcp_port();
        in_ = smpp_connector("IN", CONNECTOR_TYPE_INCOMING);
        connconf_t *d = connector_conf_begin(in_);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 2;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->idletimeout = 0;
        d->first_trn = 1000;
        d->interfaceversion = 34;
        // clients bind with the gateway's users
        d->users = (accessuser_holder_t *)zorv_calloc(1, sizeof(accessuser_holder_t));
        d->proxies = proxy_parse("A B/MULTI");
        d->proxies->flags |= PROXYCONFIG_RAW;
        std::string address = "127.0.0.1:" + std::to_string(port_);
        d->address = xstrdup(address.c_str());
        d->full_url = url_create(address.c_str());
        connector_conf_publish(in_);
        connector_setflags(in_, 1, CONN_F2_INTERFACEVERSION);
        if (GetParam() == Engine::Csm)
            connector_setflags(in_, 2, CONN_F3_CSM);
        int first = 100;
        for (auto [name, centre] : {std::pair<const char *, Centre *>{"A", a_.get()},
                                    std::pair<const char *, Centre *>{"B", b_.get()}}) {
            connector_t *out = smpp_connector(name, CONNECTOR_TYPE_OUTGOING);
            d = connector_conf_begin(out);
            d->conntype = CONNECTOR_CONNTYPE_TCP;
            d->instances = 1;
            d->opsmaxoutstanding = d->opsmaxpending = 10;
            d->opsentexpires = 10;
            d->messagelength = 160;
            d->longmessage = 4;
            d->retrytime = 1;
            d->qemaxtries = 1;
            d->maxfailedconnects = 1000;
            d->maxfailedsleep = 1;
            d->first_trn = first;
            first += 100;
            d->mode = BINDTYPE_TRX;
            d->interfaceversion = 34;
            d->idletimeout = 0;
            d->messageid_prefix = xstrdup((std::string(name) + "-").c_str());
            address = "127.0.0.1:" + std::to_string(centre->port());
            d->address = xstrdup(address.c_str());
            d->full_url = url_create(address.c_str());
            connector_option_add(out, QAP_OPTION_USERNAME, "esme");
            connector_option_add(out, QAP_OPTION_PASSWORD, "esmepw");
            connector_conf_publish(out);
            // a state machine's partners tell it when they are bound: both
            // sides run the same engine
            if (GetParam() == Engine::Csm)
                connector_setflags(out, 2, CONN_F3_CSM);
        }
        connector_pins_drop();
        connector_start_threads();
    }

    // every instance idle and unpaired again
    static bool all_free()
    {
        bool free = true;
        pbuf_t *all = connector_get_all();
        for (int i = 0; i < pbuf_size(all) && free; i++) {
            pbuf_t *kids = connector_get_children((connector_t *)pbuf_getat(all, i));
            for (int j = 0; j < pbuf_size(kids) && free; j++) {
                connectorchild_t *cc = (connectorchild_t *)pbuf_getat(kids, j);
                mutex_lock(cc->proxyinfo->lock);
                int partners = pbuf_size(cc->proxyinfo->entries);
                mutex_unlock(cc->proxyinfo->lock);
                free = partners == 0 && cc_getproxystate(cc) == PROXY_FREE &&
                       (cc->connector->type == CONNECTOR_TYPE_INCOMING ||
                        (cc_getstate(cc) == ZORVTHREADSTATE_IDLE &&
                         !(cc_getflags(cc) & (CC_F_ABORT | CC_F_CLOSING))));
            }
            pbuf_free(kids);
        }
        pbuf_free(all);
        return free;
    }

    // the client instance that is paired, or NULL
    connectorchild_t *paired_master()
    {
        for (int i = 0; i < 2; i++) {
            connectorchild_t *cc = connector_getchild(in_, i);
            if (cc && cc_getproxystate(cc) == PROXY_CONNECTED)
                return cc;
        }
        return nullptr;
    }

    // a client bound through the relay (bind_transceiver, sequence 1)
    std::unique_ptr<Client> bound_client()
    {
        auto c = std::make_unique<Client>(port_);
        EXPECT_TRUE(c->ok());
        EXPECT_TRUE(c->send(SMPP_BIND_TRANSCEIVER, 1, bind_body("alice", "secret", 0x34)));
        WirePdu p;
        EXPECT_TRUE(c->read(&p));
        EXPECT_EQ(p.id, SMPP_BIND_TRANSCEIVER_RESP);
        EXPECT_EQ(p.seq, 1u);
        EXPECT_EQ(p.status, 0u);
        // both partners bound: what the client sends may go to either
        EXPECT_TRUE(eventually([&] {
            for (const char *n : {"A", "B"}) {
                connectorchild_t *cc = connector_getchild(connector_getbyname(n), 0);
                if (!cc || cc_getstate(cc) != ZORVTHREADSTATE_BOUND ||
                    cc_getproxystate(cc) != PROXY_SLAVE)
                    return false;
            }
            return true;
        }));
        return c;
    }

    std::string all_logs() const { return zorvtest::run_command("cat '" + dir_.path() + "'/*"); }

    static zorvtest::TempDir *spool_;
    std::unique_ptr<Centre> a_, b_;
    connector_t *in_ = nullptr;
    int port_ = 0;
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
};

zorvtest::TempDir *SmppRawTest::spool_ = nullptr;

INSTANTIATE_TEST_SUITE_P(Engines, SmppRawTest, ::testing::Values(Engine::Classic, Engine::Csm),
                         [](const ::testing::TestParamInfo<Engine> &i) {
                             return i.param == Engine::Csm ? std::string("Csm")
                                                           : std::string("Classic");
                         });

// the centre that got the last PDU of id, and that PDU
struct Got {
    Centre *centre = nullptr;
    WirePdu pdu;
};

// One client session per case on one set-up; each case ends its session
// and the instances are free again before the next.
TEST_P(SmppRawTest, ClientSessionsAreRelayedToTheirCentres)
{
    auto find = [&](uint32_t id, size_t a_before, size_t b_before) {
        Got g;
        for (auto [centre, before] : {std::pair<Centre *, size_t>{a_.get(), a_before},
                                      std::pair<Centre *, size_t>{b_.get(), b_before}}) {
            std::vector<WirePdu> got = centre->received();
            for (size_t i = before; i < got.size(); i++)
                if (got[i].id == id) {
                    g.centre = centre;
                    g.pdu = got[i];
                }
        }
        return g;
    };
    struct Case {
        const char *name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a submit_sm leaves with the partner's number, its answer returns with the client's",
         [&] {
             auto c = bound_client();
             size_t a0 = a_->received().size(), b0 = b_->received().size();
             std::string body = message_body("4711", "4799", "hello");
             ASSERT_TRUE(c->send(SMPP_SUBMIT_SM, 7, body));
             WirePdu resp;
             ASSERT_TRUE(c->read(SMPP_SUBMIT_SM_RESP, &resp));
             EXPECT_EQ(resp.seq, 7u);
             EXPECT_EQ(resp.status, 0u);
             Got g = find(SMPP_SUBMIT_SM, a0, b0);
             ASSERT_NE(g.centre, nullptr);
             EXPECT_EQ(g.pdu.body, body);
             // the partners number from 100 (A) and 200 (B)
             EXPECT_TRUE(g.pdu.seq >= 100 && g.pdu.seq < 300) << g.pdu.seq;
             std::string id = (g.centre == a_.get() ? "A-" : "B-") + std::to_string(g.pdu.seq);
             EXPECT_EQ(resp.body, cs(id));
             // one submission reached one centre
             EXPECT_EQ(a_->count(SMPP_SUBMIT_SM) + b_->count(SMPP_SUBMIT_SM), 1);
         }},
        {"a centre's deliver_sm reaches the client with its number, the answer the centre with "
         "the centre's",
         [&] {
             auto c = bound_client();
             size_t a0 = a_->received().size();
             std::string body = message_body("4799", "4711", "mo text");
             ASSERT_TRUE(a_->send(zorvtest::pdu(SMPP_DELIVER_SM, 0, 555, body)));
             WirePdu d;
             ASSERT_TRUE(c->read(SMPP_DELIVER_SM, &d));
             EXPECT_EQ(d.body, body);
             // the client session numbers from 1000
             EXPECT_GE(d.seq, 1000u);
             ASSERT_TRUE(c->send(SMPP_DELIVER_SM_RESP, d.seq, cs("")));
             ASSERT_TRUE(eventually([&] { return find(SMPP_DELIVER_SM_RESP, a0, 0).centre; }));
             Got g = find(SMPP_DELIVER_SM_RESP, a0, 0);
             EXPECT_EQ(g.centre, a_.get());
             EXPECT_EQ(g.pdu.seq, 555u);
             EXPECT_EQ(g.pdu.body, cs(""));
         }},
        {"enquire_link is answered by the gateway", [&] {
             auto c = bound_client();
             int before = a_->count(SMPP_ENQUIRE_LINK) + b_->count(SMPP_ENQUIRE_LINK);
             ASSERT_TRUE(c->send(SMPP_ENQUIRE_LINK, 9));
             WirePdu p;
             ASSERT_TRUE(c->read(SMPP_ENQUIRE_LINK_RESP, &p));
             EXPECT_EQ(p.seq, 9u);
             EXPECT_EQ(p.status, 0u);
             EXPECT_EQ(p.length, 16u);
             // a submission after it: had the enquire_link been relayed, it
             // would have reached a centre first
             ASSERT_TRUE(c->send(SMPP_SUBMIT_SM, 10, message_body("1", "2", "x")));
             ASSERT_TRUE(c->read(SMPP_SUBMIT_SM_RESP, &p));
             EXPECT_EQ(a_->count(SMPP_ENQUIRE_LINK) + b_->count(SMPP_ENQUIRE_LINK), before);
         }},
        {"unbind is answered with status 0 and ends the session", [&] {
             auto c = bound_client();
             const std::string answered = " (GOT_UNBIND_RESPONSE) ";
             int before = zorvtest::count_matching(all_logs(), answered);
             ASSERT_TRUE(c->send(SMPP_UNBIND, 11));
             WirePdu p;
             ASSERT_TRUE(c->read(SMPP_UNBIND_RESP, &p));
             EXPECT_EQ(p.seq, 11u);
             EXPECT_EQ(p.status, 0u);
             EXPECT_TRUE(c->closed_by_gateway());
             // each partner's session ends on its centre's unbind_resp, not
             // on the logout wait that covers a centre that never answers
             if (GetParam() == Engine::Csm) {
                 ASSERT_TRUE(eventually([&] { return all_free(); }, 30s));
                 EXPECT_GE(zorvtest::count_matching(all_logs(), answered), before + 2)
                     << all_logs();
             }
         }},
        {"a query_sm goes to the partner whose prefix the id has", [&] {
             auto c = bound_client();
             // twice each way: round robin alone would send one of each
             // pair to the other centre
             int seq = 20;
             for (const char *id : {"A-1", "A-2", "B-1", "B-2"}) {
                 size_t a0 = a_->received().size(), b0 = b_->received().size();
                 ASSERT_TRUE(c->send(SMPP_QUERY_SM, seq, query_body(id)));
                 WirePdu p;
                 ASSERT_TRUE(c->read(SMPP_QUERY_SM_RESP, &p)) << id;
                 EXPECT_EQ(p.seq, (uint32_t)seq);
                 EXPECT_EQ(p.body.substr(0, p.body.find('\0')), id);
                 Got g = find(SMPP_QUERY_SM, a0, b0);
                 EXPECT_EQ(g.centre, id[0] == 'A' ? a_.get() : b_.get()) << id;
                 seq++;
             }
         }},
        {"a response no request asked for is dropped", [&] {
             auto c = bound_client();
             int a0 = (int)a_->received().size(), b0 = (int)b_->received().size();
             ASSERT_TRUE(c->send(SMPP_DELIVER_SM_RESP, 4242, cs("")));
             // the session goes on; nothing reached a centre
             WirePdu p;
             ASSERT_TRUE(c->send(SMPP_ENQUIRE_LINK, 12));
             ASSERT_TRUE(c->read(SMPP_ENQUIRE_LINK_RESP, &p));
             EXPECT_EQ((int)a_->received().size(), a0);
             EXPECT_EQ((int)b_->received().size(), b0);
             EXPECT_TRUE(eventually([&] {
                 return all_logs().find("no request with trn 4242") != std::string::npos;
             }, 5s));
         }},
        {"without a partner a submit_sm gets no answer", [&] {
             auto c = bound_client();
             connectorchild_t *master = paired_master();
             ASSERT_NE(master, nullptr);
             // the partners go away from under the session
             mutex_lock(master->proxyinfo->lock);
             pbuf_clear(master->proxyinfo->entries);
             mutex_unlock(master->proxyinfo->lock);
             int a0 = a_->count(SMPP_SUBMIT_SM), b0 = b_->count(SMPP_SUBMIT_SM);
             ASSERT_TRUE(c->send(SMPP_SUBMIT_SM, 13, message_body("1", "2", "x")));
             ASSERT_TRUE(eventually([&] {
                 return all_logs().find("no proxy connector!") != std::string::npos;
             }, 10s));
             ASSERT_TRUE(c->send(SMPP_ENQUIRE_LINK, 14));
             WirePdu p;
             ASSERT_TRUE(c->read(&p));
             EXPECT_EQ(p.id, SMPP_ENQUIRE_LINK_RESP) << "the submit_sm was answered";
             EXPECT_EQ(a_->count(SMPP_SUBMIT_SM) + b_->count(SMPP_SUBMIT_SM), a0 + b0);
             // the partners were taken from the session's list only: they
             // are ended with it
             for (const char *n : {"A", "B"})
                 proxy_disconnect(connector_getchild(connector_getbyname(n), 0));
         }},
        {"a query_sm whose partner cannot take it is answered with 0x67", [&] {
             auto c = bound_client();
             connectorchild_t *master = paired_master();
             ASSERT_NE(master, nullptr);
             // the partner of the id's prefix is gone from under the
             // session (an instance that does not exist); the other is fine
             auto point_a_to = [&](int instance) {
                 mutex_lock(master->proxyinfo->lock);
                 for (int i = 0; i < pbuf_size(master->proxyinfo->entries); i++) {
                     auto *e = (proxyentryinfo_t *)pbuf_getat(master->proxyinfo->entries, i);
                     if (e && e->connector == connector_getbyname("A"))
                         e->instance = instance;
                 }
                 mutex_unlock(master->proxyinfo->lock);
             };
             point_a_to(7);
             int before = a_->count(SMPP_QUERY_SM) + b_->count(SMPP_QUERY_SM);
             ASSERT_TRUE(c->send(SMPP_QUERY_SM, 22, query_body("A-9")));
             WirePdu p;
             bool answered = c->read(&p, 10s);
             point_a_to(0);
             ASSERT_TRUE(answered) << "the query_sm got no answer";
             EXPECT_EQ(p.id, SMPP_QUERY_SM_RESP);
             EXPECT_EQ(p.seq, 22u);
             EXPECT_EQ(p.status, 0x67u);
             EXPECT_EQ(p.length, 16u);
             // not sent to the other centre instead
             EXPECT_EQ(a_->count(SMPP_QUERY_SM) + b_->count(SMPP_QUERY_SM), before);
         }},
        {"requests left unanswered when the session ends leave no mapping behind", [&] {
             auto c = bound_client();
             a_->set_answer_submits(false);
             b_->set_answer_submits(false);
             int before = a_->count(SMPP_SUBMIT_SM) + b_->count(SMPP_SUBMIT_SM);
             ASSERT_TRUE(c->send(SMPP_SUBMIT_SM, 30, message_body("1", "2", "kept")));
             ASSERT_TRUE(eventually(
                 [&] { return a_->count(SMPP_SUBMIT_SM) + b_->count(SMPP_SUBMIT_SM) > before; }));
             // and a deliver_sm the client never answers
             ASSERT_TRUE(a_->send(zorvtest::pdu(SMPP_DELIVER_SM, 0, 556, message_body("9", "8", "mo"))));
             WirePdu d;
             ASSERT_TRUE(c->read(SMPP_DELIVER_SM, &d));
             c.reset();
             ASSERT_TRUE(eventually([&] { return all_free(); }, 30s));
             a_->set_answer_submits(true);
             b_->set_answer_submits(true);
             for (const char *n : {"IN", "A", "B"}) {
                 pbuf_t *kids = connector_get_children(connector_getbyname(n));
                 for (int j = 0; j < pbuf_size(kids); j++) {
                     connectorchild_t *cc = (connectorchild_t *)pbuf_getat(kids, j);
                     mutex_lock(cc->proxyinfo->lock);
                     uint64_t left = tcmaprnum(cc->proxyinfo->trnmap);
                     mutex_unlock(cc->proxyinfo->lock);
                     EXPECT_EQ(left, 0u) << n << "," << cc->instance;
                 }
                 pbuf_free(kids);
             }
         }},
        {"a session whose partners are all gone ends: the state machine unbinds it first",
         [&] {
             auto c = bound_client();
             if (GetParam() == Engine::Csm) {
                 // (a session still finishing its log-in ends without one)
                 connectorchild_t *m = paired_master();
                 ASSERT_NE(m, nullptr);
                 ASSERT_TRUE(eventually([&] {
                     zorvcond_lock(m->csm->cond);
                     bool active = m->csm->state == CSM_STATE_ACTIVE;
                     zorvcond_unlock(m->csm->cond);
                     return active;
                 }));
             }
             a_->drop();
             b_->drop();
             if (GetParam() == Engine::Csm) {
                 WirePdu u;
                 ASSERT_TRUE(c->read(SMPP_UNBIND, &u, 10s));
                 ASSERT_TRUE(c->send(SMPP_UNBIND_RESP, u.seq));
             }
             EXPECT_TRUE(c->closed_by_gateway(10s));
         }},
        {"clients that bind and leave at once, one after the other, each have their bind "
         "answered",
         [&] {
             // Each arrives while the partners still end the last client's
             // pairing: it waits for them, and is refused with 13 only when
             // they are not free in time, never closed unanswered.
             int bound = 0;
             for (int i = 0; i < 20; i++) {
                 Client c(port_);
                 ASSERT_TRUE(c.ok());
                 ASSERT_TRUE(c.send(SMPP_BIND_TRANSCEIVER, 1, bind_body("alice", "secret", 0x34)));
                 WirePdu p;
                 ASSERT_TRUE(c.read(&p)) << "client " << i << " was closed without an answer";
                 EXPECT_EQ(p.id, SMPP_BIND_TRANSCEIVER_RESP) << i;
                 EXPECT_EQ(p.seq, 1u) << i;
                 EXPECT_TRUE(p.status == 0 || p.status == 0x0D) << i << ": " << p.status;
                 if (p.status == 0x0D) {
                     EXPECT_EQ(p.length, 16u) << "a refusal has an empty body";
                 }
                 bound += p.status == 0 ? 1 : 0;
                 c.close_abruptly();
             }
             EXPECT_GT(bound, 0);
             // once the last pairing is over the next client is bound
             ASSERT_TRUE(eventually([&] { return all_free(); }, 30s));
             bound_client();
         }},
        {"a centre refusing the partner's bind with 0x0E refuses the client's and ends it",
         [&] {
             a_->set_bind_status(0x0E);
             b_->set_bind_status(0x0E);
             Client c(port_);
             ASSERT_TRUE(c.ok());
             ASSERT_TRUE(c.send(SMPP_BIND_TRANSMITTER, 3, bind_body("alice", "secret", 0x34)));
             WirePdu p;
             ASSERT_TRUE(c.read(&p));
             EXPECT_EQ(p.id, SMPP_BIND_TRANSMITTER_RESP);
             EXPECT_EQ(p.seq, 3u);
             EXPECT_EQ(p.status, 0x0Eu);
             EXPECT_EQ(p.length, 16u);
             EXPECT_TRUE(c.closed_by_gateway());
             a_->set_bind_status(0);
             b_->set_bind_status(0);
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        k.run();
        ASSERT_TRUE(eventually([&] { return all_free(); }, 30s)) << k.name;
    }
}

// What is refused before anything is relayed: a client above
// INTERFACEVERSION (13) and one whose credentials the gateway refuses (14,
// and the session ends). No centre sees a bind for either.
TEST_P(SmppRawTest, RefusedClientBindsRelayNothing)
{
    struct Case {
        const char *name;
        int version;
        intptr_t login; // accessuser_login's answer
        uint32_t status;
        bool ends;
    };
    const Case cases[] = {
        {"interface version above the connector's", 0x50, 0, 0x0D, false},
        {"credentials refused", 0x34, 1, 0x0E, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        zorvtest::neighbours().answer("accessuser_login", k.login);
        int binds = a_->count(SMPP_BIND_TRANSCEIVER) + b_->count(SMPP_BIND_TRANSCEIVER);
        {
            Client c(port_);
            ASSERT_TRUE(c.ok());
            ASSERT_TRUE(c.send(SMPP_BIND_TRANSCEIVER, 5, bind_body("alice", "wrong", k.version)));
            WirePdu p;
            ASSERT_TRUE(c.read(&p));
            EXPECT_EQ(p.id, SMPP_BIND_TRANSCEIVER_RESP);
            EXPECT_EQ(p.seq, 5u);
            EXPECT_EQ(p.status, k.status);
            EXPECT_EQ(p.length, 16u) << "a refusal has an empty body";
            if (k.ends) {
                EXPECT_TRUE(c.closed_by_gateway());
            }
        }
        ASSERT_TRUE(eventually([&] { return all_free(); }, 30s));
        EXPECT_EQ(a_->count(SMPP_BIND_TRANSCEIVER) + b_->count(SMPP_BIND_TRANSCEIVER), binds);
    }
}

// Holds the next answer of a command handed to a client session on another
// thread (g_held) from arm() until release(), which waits until it has been
// handed over; the destructor lets it go whatever happened.
class AnswerHold {
public:
    ~AnswerHold() { release(); }
    void arm(uint32_t command)
    {
        std::lock_guard<std::mutex> g(g_held.lock);
        g_held.command = command;
        g_held.cc = nullptr;
        g_held.held = g_held.released = g_held.handed = false;
    }
    // the instance the answer is for, once it is held; NULL when none came
    connectorchild_t *wait_held()
    {
        std::unique_lock<std::mutex> g(g_held.lock);
        g_held.changed.wait_for(g, 20s, [] { return g_held.held; });
        return g_held.cc;
    }
    // true once a held answer has been handed over (or none was held)
    bool release()
    {
        std::unique_lock<std::mutex> g(g_held.lock);
        g_held.command = 0;
        g_held.released = true;
        g_held.changed.notify_all();
        return !g_held.held ||
               g_held.changed.wait_for(g, 20s, [] { return g_held.handed; });
    }
};

// An answer to a client's request that is handed over on a partner's
// thread after the client has gone and the next client's session has begun
// on the same instance is not written on it: that client asked nothing, and
// may have a request of the same number. The next session goes on. The
// answers: a submit_sm's, relayed from a centre; the bind's, from the first
// partner that is bound; the unbind's, once the last partner has gone (the
// classic engine only: a state machine answers an unbind at once).
TEST_P(SmppRawTest, AnswersForAnEndedSessionStayOffTheNext)
{
    struct Case {
        const char *name;
        uint32_t answer;
        bool classic_only;
    };
    const Case cases[] = {
        {"a submit_sm's relayed answer", SMPP_SUBMIT_SM_RESP, false},
        {"the answer to the bind", SMPP_BIND_TRANSCEIVER_RESP, false},
        {"the answer to the unbind", SMPP_UNBIND_RESP, true},
    };
    auto pdu_name = [](const WirePdu &p) {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%08x/%u", (unsigned)p.id, (unsigned)p.seq);
        return std::string(buf);
    };
    // a partner the next client can be paired with
    auto partner_free = [] {
        for (const char *n : {"A", "B"}) {
            connectorchild_t *cc = connector_getchild(connector_getbyname(n), 0);
            if (cc && cc_getstate(cc) == ZORVTHREADSTATE_IDLE &&
                cc_getproxystate(cc) == PROXY_FREE &&
                !(cc_getflags(cc) & (CC_F_ABORT | CC_F_CLOSING)))
                return true;
        }
        return false;
    };
    // a connection from this address that waits for the next client's is
    // not held back for its share of the instances
    zorvtest::neighbours().answer("access_authip_address", 1);
    for (const Case &k : cases) {
        if (k.classic_only && GetParam() != Engine::Classic)
            continue;
        SCOPED_TRACE(k.name);
        {
            AnswerHold hold;
            std::unique_ptr<Client> first;
            if (k.answer == SMPP_BIND_TRANSCEIVER_RESP) {
                hold.arm(k.answer);
                first = std::make_unique<Client>(port_);
                ASSERT_TRUE(first->ok());
                ASSERT_TRUE(
                    first->send(SMPP_BIND_TRANSCEIVER, 77, bind_body("alice", "secret", 0x34)));
            } else {
                first = bound_client();
                hold.arm(k.answer);
                if (k.answer == SMPP_SUBMIT_SM_RESP)
                    ASSERT_TRUE(first->send(SMPP_SUBMIT_SM, 77, message_body("1", "2", "x")));
                else
                    ASSERT_TRUE(first->send(SMPP_UNBIND, 77));
            }
            connectorchild_t *x = hold.wait_held();
            ASSERT_NE(x, nullptr) << "no answer was handed over";
            connectorchild_t *y = connector_getchild(in_, x->instance == 0 ? 1 : 0);
            ASSERT_NE(y, nullptr);
            first->close_abruptly();
            ASSERT_TRUE(eventually(
                [&] { return cc_getstate(x) == ZORVTHREADSTATE_IDLE && partner_free(); }, 30s));

            // The next client on that instance: when the other instance
            // takes the first connection (given no partner, it waits for a
            // bind to refuse), the second is that instance's.
            g_paired_only = x;
            std::vector<std::unique_ptr<Client>> clients;
            Client *next = nullptr;
            for (int i = 0; i < 2 && !next; i++) {
                const unsigned long long xs = cc_session_no(x), ys = cc_session_no(y);
                clients.push_back(std::make_unique<Client>(port_));
                ASSERT_TRUE(clients.back()->ok());
                ASSERT_TRUE(eventually(
                    [&] { return cc_session_no(x) != xs || cc_session_no(y) != ys; }));
                if (cc_session_no(x) != xs)
                    next = clients.back().get();
            }
            g_paired_only = nullptr;
            ASSERT_NE(next, nullptr);
            ASSERT_TRUE(next->send(SMPP_BIND_TRANSCEIVER, 1, bind_body("alice", "secret", 0x34)));
            WirePdu p;
            ASSERT_TRUE(next->read(&p));
            EXPECT_EQ(p.id, SMPP_BIND_TRANSCEIVER_RESP);
            EXPECT_EQ(p.seq, 1u);
            ASSERT_EQ(p.status, 0u);

            ASSERT_TRUE(hold.release()) << "the held answer was never handed over";
            // handed over now: had it been queued, it would come before this
            ASSERT_TRUE(next->send(SMPP_ENQUIRE_LINK, 12));
            std::vector<std::string> others;
            bool answered = false;
            while (!answered && next->read(&p, 10s)) {
                if (p.id == SMPP_ENQUIRE_LINK_RESP && p.seq == 12)
                    answered = true;
                else
                    others.push_back(pdu_name(p));
            }
            EXPECT_EQ(others, std::vector<std::string>{}) << "written on the next session";
            EXPECT_TRUE(answered) << "the next session was ended";
            // its own request of the same number gets its own answer
            ASSERT_TRUE(next->send(SMPP_SUBMIT_SM, 77, message_body("1", "2", "y")));
            ASSERT_TRUE(next->read(&p));
            EXPECT_EQ(p.id, SMPP_SUBMIT_SM_RESP);
            EXPECT_EQ(p.seq, 77u);
            EXPECT_EQ(p.status, 0u);
        }
        ASSERT_TRUE(eventually([&] { return all_free(); }, 30s)) << k.name;
    }
}

// PDUs that are cut short, of no known command or answers to nothing: each
// is logged and dropped (or relayed as it is), the session goes on, and
// nothing leaks (the sanitizer's leak check at exit).
TEST_P(SmppRawTest, OddPdusOnARawSessionAreLoggedAndLeakNothing)
{
    auto c = bound_client();
    const std::string odd[] = {
        // submit_sm whose body ends inside the destination
        zorvtest::pdu(SMPP_SUBMIT_SM, 0, 30, cs("") + u8(1) + u8(1) + cs("4711") + u8(1)),
        // a command id nobody defines: relayed as it is
        zorvtest::pdu(0x00000777, 0, 31, "xyz"),
        // a generic_nack and a submit_sm_resp nothing asked for
        zorvtest::pdu(SMPP_GENERIC_NACK, 3, 32, ""),
        zorvtest::pdu(SMPP_SUBMIT_SM_RESP, 0, 33, cs("nothing")),
        // query_sm without a body
        zorvtest::pdu(SMPP_QUERY_SM, 0, 34, ""),
    };
    for (const std::string &bytes : odd)
        ASSERT_TRUE(c->send(bytes));
    ASSERT_TRUE(c->send(SMPP_ENQUIRE_LINK, 40));
    WirePdu p;
    ASSERT_TRUE(c->read(SMPP_ENQUIRE_LINK_RESP, &p));
    EXPECT_EQ(p.seq, 40u);
    // the session still relays
    ASSERT_TRUE(c->send(SMPP_SUBMIT_SM, 41, message_body("1", "2", "after")));
    ASSERT_TRUE(c->read(SMPP_SUBMIT_SM_RESP, &p));
    EXPECT_EQ(p.seq, 41u);
    EXPECT_EQ(p.status, 0u);
    std::string logs = all_logs();
    EXPECT_NE(logs.find("no request with trn 33"), std::string::npos);
    EXPECT_NE(logs.find("no request with trn 32"), std::string::npos);
    ASSERT_TRUE(c->send(SMPP_UNBIND, 42));
    ASSERT_TRUE(c->read(SMPP_UNBIND_RESP, &p));
    EXPECT_TRUE(c->closed_by_gateway());
    EXPECT_TRUE(eventually([&] { return all_free(); }, 30s));
}

} // namespace

namespace {

// What a relay entry keeps of a PDU: a submit_sm's octets whole, with the
// header announcing them; a bind's system_id, but not its password, which
// would otherwise sit in clear in an entry that is queued and logged (the
// partner binds with its own account).
TEST_P(SmppRawTest, ARelayEntryKeepsThePduButNotABindsPassword)
{
    connectorchild_t *cc = connector_getchild(in_, 1);
    ASSERT_NE(cc, nullptr);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    struct Case {
        const char *name;
        uint32_t id;
        std::string body;
        bool keeps_body;
    };
    const Case cases[] = {
        {"submit_sm", SMPP_SUBMIT_SM, message_body("4711", "4799", "hello"), true},
        {"bind_transceiver", SMPP_BIND_TRANSCEIVER, bind_body("alice", "secret", 0x34), false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        char buf[SMPP_DATABUF_SIZE];
        smpp_op_t op;
        smpp_op_init(&op, buf, sizeof buf);
        op.header.command_id = k.id;
        op.header.trn = 17;
        op.header.datalen = (int)k.body.size();
        vbuf_append2(&op.data, k.body.data(), (int)k.body.size());
        ASSERT_EQ(smpp_parse_data(cc, &op), 0);
        QE *qe = smpp_build_raw_qe(ct, &op, nullptr);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0), QAP_MSGTYPE_RAW);
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_SMSCOP, 0), (int)k.id);
        int hlen = 0, blen = 0;
        const char *h = qe_option_get2(qe, QAP_OPTION_SMPP_PDU_HEADER, &hlen);
        ASSERT_EQ(hlen, 16);
        std::string header(h, 16);
        EXPECT_EQ(zorvtest::get32(header, 0), 16u + (k.keeps_body ? k.body.size() : 0));
        EXPECT_EQ(zorvtest::get32(header, 4), k.id);
        EXPECT_EQ(zorvtest::get32(header, 12), 17u);
        const char *b = qe_option_get2(qe, QAP_OPTION_SMPP_PDU_BODY, &blen);
        if (k.keeps_body) {
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(std::string(b, (size_t)blen), k.body);
            EXPECT_STREQ(qe_option_get(qe, QAP_OPTION_DESTADDR), "4799");
        } else {
            EXPECT_EQ(b, nullptr);
            EXPECT_STREQ(qe_option_get(qe, QAP_OPTION_USERNAME), "alice");
            EXPECT_EQ(qe_option_get(qe, QAP_OPTION_PASSWORD), nullptr);
            ASSERT_NE(qe->op, nullptr);
            EXPECT_EQ(((smpp_op_t *)qe->op)->password.len, 0u);
        }
        // a copy of the entry has a parsed PDU of its own
        QE *copy = qe_duplicate(qe);
        EXPECT_NE(copy->op, qe->op);
        qe_free(copy);
        qe_free(qe);
        smpp_op_clear(&op);
    }
    connectorthread_free(ct);
}

} // namespace
