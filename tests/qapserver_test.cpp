// The management-protocol server over loopback TCP: raw frames, the
// deadline of a request, log-on and its reply, what a session may do
// before log-on, batches, the pull interface, the permission checks and
// the cluster report.
// zorv-real: qapserver job connectorin routelog http mmsclient
// zorv-sql: real
// zorv-acl: real
// zorv-access: real
// zorv-wrap: connector_retry_or_terminate connector_handle_received plugin_foreach xbwrite
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "access.h"
#include "charset.h"
#include "connector.h"
#include "list.h"
#include "pbuf.h"
#include "plugin.h"
#include "connectorout.h"
#include "connectorretry.h"
#include "connectorqueue.h"
#include "confdir.h"
#include "corvane.h"
#include "credits.h"
#include "io.h"
#include "log.h"
#include "logcapture.h"
#include "memory.h"
#include "neighbours.h"
#include "periodiclog.h"
#include "profiling.h"
#include "proxy.h"
#include "qap.h"
#include "qapio.h"
#include "qapserver.h"
#include "queue.h"
#include "routelog.h"
#include "sqltest.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"
#include "zorvd.h"

using zorvtest::neighbours;

namespace {

// what the daemon's refresh and server name answer in these tests
std::atomic<int> g_refreshes{0};
std::atomic<int> g_refresh_result{0};

// entries the intake handed to the framework, and settled entries
std::mutex g_lock;
std::vector<std::map<int, std::string>> g_received;
std::vector<int> g_retried; // status of each connector_retry_or_terminate

size_t received_count()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_received.size();
}

std::map<int, std::string> options_of(QE *qe)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 16);
    qe_copy_to_oh(qe, &oh);
    std::map<int, std::string> m;
    for (int i = 0; i < oh.noptions; i++) {
        int len = 0;
        const char *v = qap_option_get2(oh.options[i], &len);
        m[oh.options[i]->key] = v ? std::string(v, (size_t)len) : "";
    }
    qap_oh_destroy(&oh);
    return m;
}

} // namespace

extern "C" {

int zorvd_refresh(int closeall, struct connectorchild_t *initiator)
{
    (void)closeall;
    (void)initiator;
    g_refreshes++;
    xlog(XLOG_WARNING, "refresh: route list `r1' refused  \n");
    return g_refresh_result.load();
}

void zorvd_get_servername(vbuf_t *out)
{
    vbuf_append(out, "gw1");
}

// the plugins GETPLUGININFO walks; set by the test while no session runs
std::vector<http_pluginconfig_t *> g_plugins;
void __wrap_plugin_foreach(plugin_foreach_func_t func, void *arg)
{
    for (http_pluginconfig_t *p : g_plugins)
        func(p, arg);
}

// how long the framework takes to route a submission in a test
std::atomic<int> g_handle_delay_ms{0};

int __real_connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id);
int __wrap_connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id)
{
    (void)cc;
    if (int ms = g_handle_delay_ms.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_received.push_back(options_of(qe));
    }
    qe_free(qe);
    if (id) {
        id->i = 4711;
        snprintf(id->s, sizeof id->s, "4711");
    }
    return 0;
}

void __real_connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation,
                                         connector_event_t event, int event_flags, int status,
                                         const char *errbuf);
void __wrap_connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation,
                                         connector_event_t event, int event_flags, int status,
                                         const char *errbuf)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_retried.push_back(status);
    }
    __real_connector_retry_or_terminate(cc, qe, operation, event, event_flags, status, errbuf);
}

// the writes of the server thread whose sizes a test records
std::atomic<pthread_t> g_writer{};
std::atomic<bool> g_record_writes{false};
std::vector<int> g_write_sizes; // under g_lock
int __real_xbwrite(BUFF *fb, const char *ptr, int size);
int __wrap_xbwrite(BUFF *fb, const char *ptr, int size)
{
    // looked at before the write: the peer may start recording once it
    // has read what this write sends
    const bool record = g_record_writes.load() && pthread_equal(pthread_self(), g_writer.load());
    int n = __real_xbwrite(fb, ptr, size);
    if (record) {
        std::lock_guard<std::mutex> g(g_lock);
        g_write_sizes.push_back(n);
    }
    return n;
}

} // extern "C"

namespace {

// A reply as read by the client: code and options in order.
struct Reply {
    int op = -1;
    std::vector<std::pair<int, std::string>> options;
    std::string get(int key) const
    {
        for (const auto &o : options)
            if (o.first == key)
                return o.second;
        return "<none>";
    }
    int count(int key) const
    {
        int n = 0;
        for (const auto &o : options)
            n += o.first == key;
        return n;
    }
    std::vector<std::string> all(int key) const
    {
        std::vector<std::string> v;
        for (const auto &o : options)
            if (o.first == key)
                v.push_back(o.second);
        return v;
    }
    std::vector<int> keys() const
    {
        std::vector<int> k;
        for (const auto &o : options)
            k.push_back(o.first);
        return k;
    }
};

// A client of one session served by qap_server on its own thread.
class Session {
public:
    Session(connector_t *c)
    {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
        EXPECT_EQ(listen(l, 1), 0);
        EXPECT_EQ(getsockname(l, (sockaddr *)&a, &len), 0);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd_, (sockaddr *)&a, sizeof a), 0);
        int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        close(l);
        cc_ = connector_createchild(c);
        fd_fb_create(cc_->FD, s);
        cc_->remoteip = xstrdup("127.0.0.1");
        qap_fdconn_init(&conn_, fd_);
        ct_ = connectorthread_create(cc_, 0);
        // served as an accepted session is: its idle time counts from now
        cc_->lastop = ct_->now.tv_sec;
        server_ = std::thread([this] {
            g_writer = pthread_self();
            qap_server(ct_);
            // the instance closes the session when the loop returns
            fd_abort(cc_->FD);
            BUFF *fb = fd_fb_get_for_close(cc_->FD);
            fd_fb_release(cc_->FD, fb);
            fd_fb_release(cc_->FD, fb);
            done_ = true;
        });
    }
    ~Session()
    {
        shutdown(fd_, SHUT_RDWR);
        server_.join();
        connector_logout(cc_);
        connectorthread_free(ct_);
        close(fd_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void send(int op, const std::vector<std::pair<int, std::string>> &options = {})
    {
        qap_oh_t oh;
        qap_oh_init(&oh, 8);
        for (const auto &o : options)
            qap_option_add2(&oh, o.first, o.second.data(), (int)o.second.size());
        ASSERT_EQ(qap_conn_send_operation(&conn_.conn, op, &oh), 0);
        qap_oh_destroy(&oh);
    }
    void raw(const std::string &bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }
    Reply read(int tenths = 50)
    {
        qap_oh_t oh;
        qap_oh_init(&oh, 8);
        deadline_t dl;
        deadline_init(tenths, &dl);
        Reply r;
        r.op = qap_conn_read_operation_with_deadline(&conn_.conn, &oh, &dl);
        for (int i = 0; i < oh.noptions; i++) {
            int len = 0;
            const char *v = qap_option_get2(oh.options[i], &len);
            r.options.emplace_back(oh.options[i]->key, v ? std::string(v, (size_t)len) : "");
        }
        qap_oh_destroy(&oh);
        return r;
    }
    Reply call(int op, const std::vector<std::pair<int, std::string>> &options = {})
    {
        send(op, options);
        return read();
    }
    int logon(const char *user, const char *password)
    {
        Reply r = call(QAP_OP_LOGON, {{QAP_OPTION_USERNAME, user}, {QAP_OPTION_PASSWORD, password}});
        EXPECT_EQ(r.op, QAP_OP_LOGON + QAP_OP_RESPONSE);
        return atoi(r.get(QAP_OPTION_RETCODE).c_str());
    }
    // true when the server closed the session: end of data, no more bytes
    bool closed_without_reply(int ms = 5000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        char b;
        return recv(fd_, &b, 1, 0) == 0;
    }
    // no more bytes from the client: the server reads the end of data
    void half_close() { shutdown(fd_, SHUT_WR); }
    bool server_done() const { return done_; }
    connectorchild_t *cc() const { return cc_; }

private:
    int fd_ = -1;
    qap_fdconn_t conn_{};
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    std::thread server_;
    std::atomic<bool> done_{false};
};

std::string big(size_t n, char c)
{
    return std::string(n, c);
}

// MESSAGE travels as hexadecimal
std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((char)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

class QapServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override
    {
        neighbours().reset();
        connector_init();
        periodic_init();
        connectorqueue_set_persistfiles(1);
        g_refreshes = 0;
        g_refresh_result = 0;
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_received.clear();
            g_retried.clear();
        }
        in_ = make("QAPIN", CONNECTOR_TYPE_INCOMING, PROTOCOL_QAP);
        out_ = make("OUT", CONNECTOR_TYPE_OUTGOING, PROTOCOL_YXE);
        std::string users = dir_.file("users");
        ASSERT_TRUE(zorvtest::write_file(users, "alice secret\n"
                                                "root r00t ADMIN\n"
                                                "guest g GUEST\n"));
        // a configuration run builds its block afresh
        connconf_t *d = connector_conf_begin(in_);
        d->supported_output_encodings = 0x138;
        ASSERT_EQ(accessuser_load(in_, users.c_str()), 0);
        connector_conf_publish(in_);
        connector_pins_drop();
    }
    void TearDown() override
    {
        zorvtest::release_connectors();
        periodic_clear();
    }
    static connector_t *make(const char *name, int type, protocol_t protocol)
    {
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = protocol;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        if (protocol == PROTOCOL_QAP) // as the protocol's defaults give it
            d->supported_output_encodings = 0x138;
        connector_conf_publish(c);
        if (protocol == PROTOCOL_QAP)
            connector_setflags(c, 0, CONN_F_ALLOWROUTE);
        connector_pins_drop();
        return c;
    }
    // an entry queued on connector for user
    static void queue_for(connector_t *c, const char *user, const char *text)
    {
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_MESSAGE, text);
        qe_option_addint(qe, QAP_OPTION_CHARCODE, 32); // UTF-8, as received entries carry it
        qe_option_add(qe, QAP_OPTION_DESTADDR, "4917");
        qe_option_add(qe, QAP_OPTION_XUSERNAME, user);
        qe_option_add(qe, QAP_OPTION_USERNAME, user);
        ASSERT_EQ(qe_db_getid_for_test(qe), 0);
        ASSERT_EQ(connector_addqe(c, qe), 0);
    }
    static int qe_db_getid_for_test(QE *qe);

    zorvtest::TempDir dir_;
    connector_t *in_ = nullptr;
    connector_t *out_ = nullptr;
};

int QapServerTest::qe_db_getid_for_test(QE *qe)
{
    static std::atomic<int> next{1000};
    char id[32];
    snprintf(id, sizeof id, "%d", next++);
    qe_option_replace(qe, QAP_OPTION_ID, id);
    return 0;
}

TEST_F(QapServerTest, RawFramesThatEndTheSession)
{
    {
        SCOPED_TRACE("a first byte other than 0x02 ends the session without a reply");
        Session s(in_);
        s.raw("X013\n\x03");
        EXPECT_TRUE(s.closed_without_reply());
    }
    {
        SCOPED_TRACE("a frame cut short by the peer ends the session without a reply");
        Session s(in_);
        s.raw("\x02"
              "001\n022:alice\n");
        s.half_close();
        EXPECT_TRUE(s.closed_without_reply());
    }
    {
        SCOPED_TRACE("before log-on a frame may hold only so many option lines");
        Session s(in_);
        std::string frame = "\x02"
                            "013\n";
        for (int i = 0; i <= QAP_LOGON_MAX_OPTIONS; i++)
            frame += "097:x\n";
        frame += "\x03";
        s.raw(frame);
        EXPECT_TRUE(s.closed_without_reply());
    }
}

// A frame arriving in pieces (a slow link, TLS records) is read whole: its
// pieces may pause longer than the wait for a request's first byte, and a
// frame of half a megabyte gets the time it needs. Nothing of it is taken
// for the start of another frame.
TEST_F(QapServerTest, FramesArrivingInPiecesAreReadWhole)
{
    Session s(in_);
    auto in_pieces = [&](const std::string &frame, size_t pieces) {
        size_t step = (frame.size() + pieces - 1) / pieces;
        for (size_t at = 0; at < frame.size(); at += step) {
            if (at > 0)
                usleep(1300 * 1000); // longer than the wait for a first byte
            s.raw(frame.substr(at, step));
        }
    };
    // the LOGON in two writes, the second after the pause
    in_pieces("\x02"
              "001\n022:alice\n023:secret\n\x03",
              2);
    Reply r = s.read(100);
    EXPECT_EQ(r.op, QAP_OP_LOGON + QAP_OP_RESPONSE);
    EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "0");

    const std::string text = big(256 * 1024, 'm');
    std::string hex;
    for (char ch : text) {
        char b[3];
        snprintf(b, sizeof b, "%02X", (unsigned char)ch);
        hex += b;
    }
    in_pieces("\x02"
              "002\n008:4917\n016:" + hex + "\n\x03",
              4);
    // (the intake's text conversion of a quarter megabyte takes its time
    // under the sanitizers)
    Reply sent = s.read(1200);
    EXPECT_EQ(sent.op, QAP_OP_SENDMESSAGE + QAP_OP_RESPONSE);
    EXPECT_EQ(sent.get(QAP_OPTION_RETCODE), "0");
    {
        std::lock_guard<std::mutex> g(g_lock);
        ASSERT_EQ(g_received.size(), 1u);
        EXPECT_EQ(g_received[0][QAP_OPTION_MESSAGE].size(), text.size());
    }
    // the session goes on with the next frame
    EXPECT_EQ(s.call(QAP_OP_KEEPALIVE).get(QAP_OPTION_RETCODE), "6");
}

// Serving a request is no idle time: a submission the framework takes
// longer than IDLETIMEOUT to route leaves its session open for the next
// request; idle after it, the session is timed out.
TEST_F(QapServerTest, ServingARequestIsNoIdleTime)
{
    connconf_t *d = connector_conf_begin(in_);
    d->supported_output_encodings = 0x138;
    d->idletimeout = 2;
    ASSERT_EQ(accessuser_load(in_, dir_.file("users").c_str()), 0);
    connector_conf_publish(in_);
    connector_pins_drop();
    Session s(in_);
    ASSERT_EQ(s.logon("alice", "secret"), 0);
    g_handle_delay_ms = 3000;
    Reply r = s.call(QAP_OP_SENDMESSAGE, {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "41"}});
    g_handle_delay_ms = 0;
    EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "0");
    EXPECT_EQ(s.call(QAP_OP_KEEPALIVE).get(QAP_OPTION_RETCODE), "6");
    EXPECT_TRUE(s.closed_without_reply(10000));
}

TEST_F(QapServerTest, LogonReplyCarriesItsOptionsInOrder)
{
    struct Case {
        const char *user, *password;
        std::vector<int> keys;
        std::string perms, isadmin;
    } cases[] = {
        {"alice", "secret",
         {QAP_OPTION_RETCODE, QAP_OPTION_SYSTEMTYPE, QAP_OPTION_CHARCODE, QAP_OPTION_NAME,
          QAP_OPTION_REMOTEIP, QAP_OPTION_USERRESPONSECODE},
         "39", "<none>"},
        {"root", "r00t",
         {QAP_OPTION_RETCODE, QAP_OPTION_SYSTEMTYPE, QAP_OPTION_CHARCODE, QAP_OPTION_NAME,
          QAP_OPTION_REMOTEIP, QAP_OPTION_ISADMIN, QAP_OPTION_USERRESPONSECODE},
         std::to_string(0xbffff), "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        Session s(in_);
        Reply r = s.call(QAP_OP_LOGON, {{QAP_OPTION_USERNAME, c.user}, {QAP_OPTION_PASSWORD, c.password}});
        EXPECT_EQ(r.op, 101);
        EXPECT_EQ(r.keys(), c.keys);
        EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "0");
        EXPECT_EQ(r.get(QAP_OPTION_SYSTEMTYPE).rfind("ZORV", 0), 0u) << r.get(QAP_OPTION_SYSTEMTYPE);
        EXPECT_EQ(r.get(QAP_OPTION_SYSTEMTYPE).find('/'), std::string::npos);
        EXPECT_EQ(r.get(QAP_OPTION_CHARCODE), "UTF-8");
        EXPECT_EQ(r.get(QAP_OPTION_NAME), "gw1");
        EXPECT_EQ(r.get(QAP_OPTION_REMOTEIP), "127.0.0.1");
        EXPECT_EQ(r.get(QAP_OPTION_ISADMIN), c.isadmin);
        EXPECT_EQ(r.get(QAP_OPTION_USERRESPONSECODE), c.perms);
        // after log-on the session stays open and LOGOFF ends it
        Reply off = s.call(QAP_OP_LOGOFF);
        EXPECT_EQ(off.op, 103);
        EXPECT_EQ(off.get(QAP_OPTION_RETCODE), "0");
        EXPECT_TRUE(s.closed_without_reply());
    }
}

TEST_F(QapServerTest, RefusedLogonClosesTheSession)
{
    Session s(in_);
    Reply r = s.call(QAP_OP_LOGON, {{QAP_OPTION_USERNAME, "alice"}, {QAP_OPTION_PASSWORD, "wrong"}});
    EXPECT_EQ(r.op, 101);
    EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "3");
    EXPECT_EQ(r.keys(), std::vector<int>{QAP_OPTION_RETCODE});
    EXPECT_TRUE(s.closed_without_reply());
}

TEST_F(QapServerTest, BeforeLogonNothingIsServed)
{
    Session s(in_);
    // every operation that submits, reads, changes or lists messages,
    // changes the gateway or tells about its sessions, plugins, groups and
    // cluster: 10, nothing done
    std::vector<int> refused = {2, 4, 6, 7, 8, 9, 10, 11};
    for (int op = 20; op <= 38; op++)
        refused.push_back(op);
    for (int op : refused) {
        SCOPED_TRACE(op);
        Reply r = s.call(op, {{QAP_OPTION_CONNECTOR, "OUT"},
                              {QAP_OPTION_DESTADDR, "4917"},
                              {QAP_OPTION_MESSAGE, "4142"},
                              {QAP_OPTION_QUEUESIZE, "1"},
                              {QAP_OPTION_DBNAME, "x"},
                              {QAP_OPTION_DBSQL, "DELETE FROM t"}});
        EXPECT_EQ(r.op, op + 100);
        EXPECT_EQ(r.keys(), std::vector<int>{QAP_OPTION_RETCODE});
        EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "10");
    }
    {
        SCOPED_TRACE("BEGINBATCH reads no batch: its jobs come as requests");
        s.send(QAP_OP_BEGINBATCH);
        s.send(QAP_OP_SENDMESSAGE, {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "41"}});
        Reply r1 = s.read(), r2 = s.read();
        EXPECT_EQ(r1.op, 104);
        EXPECT_EQ(r1.get(QAP_OPTION_RETCODE), "10");
        EXPECT_EQ(r2.op, 102);
        EXPECT_EQ(r2.get(QAP_OPTION_RETCODE), "10");
    }
    EXPECT_EQ(g_refreshes.load(), 0);
    EXPECT_EQ(received_count(), 0u);
    EXPECT_EQ(connector_queuesize(out_, 0, 0), 0);

    struct Answer {
        int op;
        std::string retcode; // "<none>": the reply has none
        int first_key;
    } answers[] = {
        {QAP_OP_LOGOFF, "6", QAP_OPTION_RETCODE},
        {QAP_OP_MODIFYMESSAGE, "6", QAP_OPTION_RETCODE},
        {QAP_OP_KEEPALIVE, "6", QAP_OPTION_RETCODE},
        {QAP_OP_GETROUTELOG, "6", QAP_OPTION_RETCODE},
        {QAP_OP_ENDBATCH, "6", QAP_OPTION_RETCODE},
        {39, "6", QAP_OPTION_RETCODE},
    };
    for (const Answer &a : answers) {
        SCOPED_TRACE(a.op);
        Reply r = s.call(a.op);
        EXPECT_EQ(r.op, a.op + 100);
        EXPECT_EQ(r.get(QAP_OPTION_RETCODE), a.retcode);
        if (a.first_key > 0) {
            ASSERT_FALSE(r.options.empty());
            EXPECT_EQ(r.options[0].first, a.first_key);
        }
    }
    // the session is still open: a log-on succeeds
    EXPECT_EQ(s.logon("alice", "secret"), 0);
}

TEST_F(QapServerTest, PermissionsOfTheLoggedInUser)
{
    struct Case {
        const char *user, *password;
        int op;
        std::vector<std::pair<int, std::string>> options;
        std::string retcode;
    } cases[] = {
        {"alice", "secret", QAP_OP_REFRESH, {}, "10"},
        {"alice", "secret", QAP_OP_RELOAD, {}, "10"},
        {"alice", "secret", QAP_OP_CONNECTORHOLD, {{QAP_OPTION_CONNECTOR, "OUT"}}, "10"},
        {"alice", "secret", QAP_OP_DBREQUEST, {{QAP_OPTION_DBNAME, "x"}, {QAP_OPTION_DBSQL, "SELECT 1"}}, "10"},
        {"alice", "secret", QAP_OP_MOVEMESSAGE, {{QAP_OPTION_CONNECTOR, "OUT"}, {QAP_OPTION_OUTCONNECTOR, "OUT"}}, "10"},
        {"alice", "secret", QAP_OP_FORCECLOSE, {}, "10"},
        {"root", "r00t", QAP_OP_CONNECTORHOLD, {}, "2"},
        {"root", "r00t", QAP_OP_CONNECTORHOLD, {{QAP_OPTION_CONNECTOR, "NONE"}}, "5"},
        {"root", "r00t", QAP_OP_DBREQUEST, {{QAP_OPTION_DBNAME, "x"}}, "5"},
        {"root", "r00t", QAP_OP_MOVEMESSAGE, {{QAP_OPTION_CONNECTOR, "OUT"}, {QAP_OPTION_OUTCONNECTOR, "NONE"}}, "5"},
        {"root", "r00t", QAP_OP_GETCONNECTORQUEUE, {}, "2"},
        {"root", "r00t", QAP_OP_QUERYMESSAGE, {}, "7"},
        {"root", "r00t", QAP_OP_RESCHEDULEMESSAGE, {}, "7"},
        {"root", "r00t", QAP_OP_DELETEMESSAGE, {{QAP_OPTION_CONNECTOR, "NONE"}}, "-1"},
        {"root", "r00t", QAP_OP_GETCONNECTORINFO, {{QAP_OPTION_CONNECTOR, "NONE"}}, "5"},
        {"root", "r00t", QAP_OP_GETDBINFO, {{QAP_OPTION_DBNAME, "NONE"}}, "5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " op " + std::to_string(c.op));
        Session s(in_);
        ASSERT_EQ(s.logon(c.user, c.password), 0);
        Reply r = s.call(c.op, c.options);
        EXPECT_EQ(r.op, c.op + 100);
        EXPECT_EQ(r.get(QAP_OPTION_RETCODE), c.retcode);
    }
    EXPECT_EQ(g_refreshes.load(), 0);
    {
        SCOPED_TRACE("hold and release by an administrator");
        Session s(in_);
        ASSERT_EQ(s.logon("root", "r00t"), 0);
        Reply r = s.call(QAP_OP_CONNECTORHOLD, {{QAP_OPTION_CONNECTOR, "OUT"}, {QAP_OPTION_STATUS, "1"}});
        EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "0");
        EXPECT_EQ(r.get(QAP_OPTION_STATUS), "1");
        EXPECT_TRUE(connector_getflags(out_, 0) & CONN_F_HOLD);
        r = s.call(QAP_OP_CONNECTORHOLD, {{QAP_OPTION_CONNECTOR, "OUT"}});
        EXPECT_EQ(r.get(QAP_OPTION_STATUS), "0");
        EXPECT_FALSE(connector_getflags(out_, 0) & CONN_F_HOLD);
    }
}

TEST_F(QapServerTest, RefreshReturnsItsResultAndTheLinesLoggedMeanwhile)
{
    zorvtest::LogCapture capture(XLOG_DEBUG2);
    Session s(in_);
    ASSERT_EQ(s.logon("root", "r00t"), 0);
    for (int result : {0, 5}) {
        SCOPED_TRACE(result);
        g_refresh_result = result;
        Reply r = s.call(QAP_OP_REFRESH);
        EXPECT_EQ(r.op, 107);
        ASSERT_FALSE(r.options.empty());
        EXPECT_EQ(r.options[0], std::make_pair((int)QAP_OPTION_RETCODE, std::to_string(result)));
        ASSERT_EQ(r.count(QAP_OPTION_MESSAGE), 1);
        std::string line = unhex(r.get(QAP_OPTION_MESSAGE));
        EXPECT_NE(line.find("route list `r1' refused"), std::string::npos) << line;
        EXPECT_NE(line.back(), ' ');
        EXPECT_NE(line.back(), '\n');
    }
    EXPECT_EQ(g_refreshes.load(), 2);
}

TEST_F(QapServerTest, SubmissionsOneByOneAndInABatch)
{
    Session s(in_);
    ASSERT_EQ(s.logon("alice", "secret"), 0);
    Reply r = s.call(QAP_OP_SENDMESSAGE, {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "hi"}});
    EXPECT_EQ(r.op, 102);
    EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "0");
    EXPECT_EQ(r.get(QAP_OPTION_ID), "4711");

    s.send(QAP_OP_BEGINBATCH);
    Reply begin = s.read();
    EXPECT_EQ(begin.op, 104);
    EXPECT_EQ(begin.get(QAP_OPTION_RETCODE), "0");
    // jobs of any code count as submissions and get no reply; the first
    // failing one gives the batch's result
    s.send(QAP_OP_SENDMESSAGE, {{QAP_OPTION_DESTADDR, "1"}, {QAP_OPTION_MESSAGE, "a"}});
    s.raw("junk between frames");
    s.send(QAP_OP_KEEPALIVE, {{QAP_OPTION_DESTADDR, "2"}, {QAP_OPTION_MESSAGE, "b"}});
    s.raw("\x02"
          "002\n016:ABC\n\x03"); // odd hex: 11
    s.send(QAP_OP_SENDMESSAGE, {{QAP_OPTION_DESTADDR, "3"}, {QAP_OPTION_MESSAGE, "c"}});
    s.send(QAP_OP_ENDBATCH);
    Reply end = s.read();
    EXPECT_EQ(end.op, 105);
    EXPECT_EQ(end.get(QAP_OPTION_RETCODE), "11");
    std::lock_guard<std::mutex> g(g_lock);
    ASSERT_EQ(g_received.size(), 4u);
    EXPECT_EQ(g_received[0][QAP_OPTION_MESSAGE], "hi");
    EXPECT_EQ(g_received[1][QAP_OPTION_MESSAGE], "a");
    EXPECT_EQ(g_received[2][QAP_OPTION_MESSAGE], "b");
    EXPECT_EQ(g_received[3][QAP_OPTION_MESSAGE], "c");
}

// A client that pipelines its requests gets the replies of one read in one
// write, in the order of the requests; a request whose reply is never held
// (here a connector listing) first lets out those held before it.
TEST_F(QapServerTest, PipelinedRequestsAreAnsweredInOneWrite)
{
    Session s(in_);
    ASSERT_EQ(s.logon("root", "r00t"), 0);
    auto frame = [](int op, const std::vector<std::pair<int, std::string>> &options) {
        qap_oh_t oh;
        qap_oh_init(&oh, 4);
        for (const auto &o : options)
            qap_option_add2(&oh, o.first, o.second.data(), (int)o.second.size());
        vbuf_t v;
        vbuf_init3(&v, 256, 256);
        EXPECT_EQ(qap_encode(op, &oh, &v), 0);
        std::string f(v.ptr, v.len);
        vbuf_freeptr(&v);
        qap_oh_destroy(&oh);
        return f;
    };
    const int ops[] = {QAP_OP_SENDMESSAGE, QAP_OP_SENDMESSAGE, QAP_OP_KEEPALIVE,
                       QAP_OP_SENDMESSAGE, QAP_OP_GETCONNECTORINFO, QAP_OP_SENDMESSAGE,
                       QAP_OP_KEEPALIVE};
    std::string burst;
    int n = 0;
    for (int op : ops)
        burst += op == QAP_OP_SENDMESSAGE
                     ? frame(op, {{QAP_OPTION_DESTADDR, "4917"},
                                  {QAP_OPTION_MESSAGE, "m" + std::to_string(n++)}})
                     : frame(op, {});
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_write_sizes.clear();
    }
    g_record_writes = true;
    s.raw(burst);
    for (int op : ops) {
        Reply r = s.read();
        EXPECT_EQ(r.op, op + QAP_OP_RESPONSE);
        if (op == QAP_OP_SENDMESSAGE) {
            EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "0");
        }
    }
    g_record_writes = false;
    EXPECT_EQ(received_count(), 4u);
    std::lock_guard<std::mutex> g(g_lock);
    // four held before the listing, its own write, two held after it
    EXPECT_EQ(g_write_sizes.size(), 3u);
    for (int w : g_write_sizes)
        EXPECT_GT(w, 0);
}

TEST_F(QapServerTest, OversizedBatchFrameEndsBatchAndSession)
{
    Session s(in_);
    ASSERT_EQ(s.logon("alice", "secret"), 0);
    s.send(QAP_OP_BEGINBATCH);
    EXPECT_EQ(s.read().op, 104);
    std::string frame = "\x02"
                        "002\n016:" +
                        big(QAP_MAX_FRAME + 16, 'A') + "\n\x03";
    s.raw(frame.substr(0, QAP_MAX_FRAME + 64));
    Reply end = s.read(100);
    EXPECT_EQ(end.op, 105);
    EXPECT_EQ(end.get(QAP_OPTION_RETCODE), "11");
    EXPECT_TRUE(s.closed_without_reply());
    EXPECT_EQ(received_count(), 0u);
}

TEST_F(QapServerTest, PullInterfaceFetchesConfirmsAndRetries)
{
    queue_for(in_, "alice", "first");
    queue_for(in_, "alice", "second");
    queue_for(in_, "root", "not alice's");
    Session s(in_);
    ASSERT_EQ(s.logon("alice", "secret"), 0);
    Reply f = s.call(QAP_OP_GETFIRSTMESSAGE);
    EXPECT_EQ(f.op, 129);
    EXPECT_EQ(f.get(QAP_OPTION_RETCODE), "0");
    EXPECT_EQ(f.get(QAP_OPTION_MESSAGE), "6669727374"); // hex on the wire
    std::string id = f.get(QAP_OPTION_ID);
    ASSERT_NE(id, "<none>");
    EXPECT_EQ(f.get(QAP_OPTION_QUEUESIZE), "1");

    EXPECT_EQ(s.call(QAP_OP_CONFIRMMESSAGE, {{QAP_OPTION_ID, "999999"}}).get(QAP_OPTION_RETCODE), "7");
    EXPECT_EQ(s.call(QAP_OP_CONFIRMMESSAGE).get(QAP_OPTION_RETCODE), "7");
    EXPECT_EQ(s.call(QAP_OP_GETFIRSTMESSAGE).get(QAP_OPTION_RETCODE), "6"); // still fetched
    Reply ok = s.call(QAP_OP_CONFIRMMESSAGE, {{QAP_OPTION_ID, id}, {QAP_OPTION_RETCODE, "0"}});
    EXPECT_EQ(ok.get(QAP_OPTION_RETCODE), "0");
    EXPECT_EQ(s.call(QAP_OP_CONFIRMMESSAGE, {{QAP_OPTION_ID, id}}).get(QAP_OPTION_RETCODE), "6");

    // the second entry is pushed; a reply without RETCODE retries it with 2
    Reply req = s.call(QAP_OP_REQUESTMESSAGE, {{QAP_OPTION_QUEUESIZE, "1"}});
    EXPECT_EQ(req.op, 126);
    EXPECT_EQ(req.get(QAP_OPTION_RETCODE), "0");
    Reply pushed = s.read();
    EXPECT_EQ(pushed.op, QAP_OP_SENDMESSAGE);
    EXPECT_EQ(pushed.get(QAP_OPTION_RETCODE), "0");
    EXPECT_EQ(pushed.get(QAP_OPTION_MESSAGE), "7365636F6E64");
    s.send(QAP_OP_SENDMESSAGE + QAP_OP_RESPONSE);
    // the next request is served after the push was settled
    EXPECT_EQ(s.call(QAP_OP_GETFIRSTMESSAGE).get(QAP_OPTION_RETCODE), "0");
    std::lock_guard<std::mutex> g(g_lock);
    EXPECT_EQ(g_retried, std::vector<int>{2});
}

// A stored MMS header field whose value is a text string travels without
// the string's terminator. An entry whose value the protocol cannot carry
// (a mail's header lines hold line feeds), or whose text converts into
// nothing (a lone octet of UCS-2), is answered 11 by either fetch, ended
// as undeliverable, and the next fetch gets the entry behind it.
TEST_F(QapServerTest, EntriesTheProtocolCannotCarryAreEndedNotRefetched)
{
    queue_for(in_, "alice", "mms");
    queue_for(in_, "alice", "mail");
    queue_for(in_, "alice", "after the mail");
    queue_for(in_, "alice", "lone octet");
    queue_for(in_, "alice", "mail again");
    queue_for(in_, "alice", "after the second mail");
    std::vector<QE *> all = zorvtest::take_queued(in_);
    ASSERT_EQ(all.size(), 6u);
    const std::string tid("\x98tx-1\0", 6), ctype("\x84\xA3", 2);
    for (QE *qe : all) {
        std::string text = qe_option_get(qe, QAP_OPTION_MESSAGE);
        if (text == "mms") {
            qe_option_add2(qe, QAP_OPTION_HEADER, tid.data(), (int)tid.size());
            qe_option_add2(qe, QAP_OPTION_HEADER, ctype.data(), (int)ctype.size());
        } else if (text.rfind("mail", 0) == 0) {
            qe_option_add(qe, QAP_OPTION_HEADER, "From: a@x.test\nTo: b@x.test");
        } else if (text == "lone octet") {
            qe_option_replace2(qe, QAP_OPTION_MESSAGE, "\xe2", 1);
            qe_option_replaceint(qe, QAP_OPTION_CHARCODE, CHARCODE_UCS2);
        }
        ASSERT_EQ(connector_addqe(in_, qe), 0);
    }
    Session s(in_);
    ASSERT_EQ(s.logon("alice", "secret"), 0);
    Reply mms = s.call(QAP_OP_GETFIRSTMESSAGE);
    EXPECT_EQ(mms.get(QAP_OPTION_RETCODE), "0");
    EXPECT_EQ(mms.get(QAP_OPTION_MESSAGE), "6D6D73");
    EXPECT_EQ(mms.all(QAP_OPTION_HEADER), (std::vector<std::string>{"\x98tx-1", ctype}));
    ASSERT_EQ(s.call(QAP_OP_CONFIRMMESSAGE, {{QAP_OPTION_ID, mms.get(QAP_OPTION_ID)},
                                            {QAP_OPTION_RETCODE, "0"}})
                  .get(QAP_OPTION_RETCODE),
              "0");

    Reply refused = s.call(QAP_OP_GETFIRSTMESSAGE);
    EXPECT_EQ(refused.op, 129);
    EXPECT_EQ(refused.get(QAP_OPTION_RETCODE), "11");
    EXPECT_EQ(refused.count(QAP_OPTION_ID), 0);
    Reply next = s.call(QAP_OP_GETFIRSTMESSAGE);
    EXPECT_EQ(next.get(QAP_OPTION_MESSAGE), "616674657220746865206D61696C"); // "after the mail"
    ASSERT_EQ(s.call(QAP_OP_CONFIRMMESSAGE, {{QAP_OPTION_ID, next.get(QAP_OPTION_ID)},
                                            {QAP_OPTION_RETCODE, "0"}})
                  .get(QAP_OPTION_RETCODE),
              "0");
    Reply lone = s.call(QAP_OP_GETFIRSTMESSAGE);
    EXPECT_EQ(lone.get(QAP_OPTION_RETCODE), "11");
    EXPECT_EQ(lone.count(QAP_OPTION_ID), 0);

    Reply req = s.call(QAP_OP_REQUESTMESSAGE, {{QAP_OPTION_QUEUESIZE, "1"}});
    EXPECT_EQ(req.op, 126);
    EXPECT_EQ(req.get(QAP_OPTION_RETCODE), "11");
    EXPECT_EQ(req.get(QAP_OPTION_QUEUESIZE), "1");
    req = s.call(QAP_OP_REQUESTMESSAGE, {{QAP_OPTION_QUEUESIZE, "1"}});
    EXPECT_EQ(req.get(QAP_OPTION_RETCODE), "0");
    Reply pushed = s.read();
    EXPECT_EQ(pushed.op, QAP_OP_SENDMESSAGE);
    EXPECT_EQ(pushed.get(QAP_OPTION_MESSAGE),
              "616674657220746865207365636F6E64206D61696C"); // "after the second mail"
    s.send(QAP_OP_SENDMESSAGE + QAP_OP_RESPONSE, {{QAP_OPTION_RETCODE, "0"}});
    EXPECT_EQ(s.call(QAP_OP_REQUESTMESSAGE, {{QAP_OPTION_QUEUESIZE, "0"}}).get(QAP_OPTION_QUEUESIZE),
              "0");
    // neither refused entry went to the retry rules: both were ended
    std::lock_guard<std::mutex> g(g_lock);
    EXPECT_TRUE(g_retried.empty());
}

// A session that ends between fetch and confirmation gives the entry back
// as it was: the user's next session fetches it again, and it never went
// to the retry rules (which, without a retry scheme, fail it).
TEST_F(QapServerTest, UnconfirmedFetchGoesBackWhenTheSessionEnds)
{
    queue_for(in_, "alice", "first");
    std::string id;
    {
        Session s(in_);
        ASSERT_EQ(s.logon("alice", "secret"), 0);
        id = s.call(QAP_OP_GETFIRSTMESSAGE).get(QAP_OPTION_ID);
        ASSERT_NE(id, "<none>");
    }
    Session s(in_);
    ASSERT_EQ(s.logon("alice", "secret"), 0);
    Reply again = s.call(QAP_OP_GETFIRSTMESSAGE);
    EXPECT_EQ(again.get(QAP_OPTION_ID), id);
    EXPECT_EQ(again.get(QAP_OPTION_MESSAGE), "6669727374");
    Reply ok = s.call(QAP_OP_CONFIRMMESSAGE, {{QAP_OPTION_ID, id}, {QAP_OPTION_RETCODE, "0"}});
    EXPECT_EQ(ok.get(QAP_OPTION_RETCODE), "0");
    std::lock_guard<std::mutex> g(g_lock);
    EXPECT_TRUE(g_retried.empty());
}

TEST_F(QapServerTest, QueueListingShowsOnlyTheUsersOwnEntries)
{
    queue_for(out_, "alice", "a1");
    queue_for(out_, "alice", "a2");
    queue_for(out_, "root", "r1");
    struct Case {
        const char *user, *password, *requser;
        int entries;
    } cases[] = {
        {"alice", "secret", nullptr, 2},
        {"alice", "secret", "root", 2}, // a USERNAME without 0x40 changes nothing
        {"root", "r00t", nullptr, 3},
        {"root", "r00t", "alice", 2},
        {"guest", "g", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " asking for " + (c.requser ? c.requser : "all"));
        Session s(in_);
        ASSERT_EQ(s.logon(c.user, c.password), 0);
        std::vector<std::pair<int, std::string>> o = {{QAP_OPTION_CONNECTOR, "OUT"}};
        if (c.requser)
            o.emplace_back(QAP_OPTION_USERNAME, c.requser);
        Reply r = s.call(QAP_OP_GETCONNECTORQUEUE, o);
        EXPECT_EQ(r.op, 108);
        EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "0");
        EXPECT_EQ(r.count(QAP_OPTION_MESSAGE), c.entries);
    }
}

TEST_F(QapServerTest, ProfilingNamesTheOperationAndWhatItConcerned)
{
    profiling_enabled = 1;
    {
        Session s(in_);
        ASSERT_EQ(s.logon("alice", "secret"), 0);
        s.call(QAP_OP_SENDMESSAGE, {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "41"}});
        s.call(QAP_OP_GETCONNECTORQUEUE, {{QAP_OPTION_CONNECTOR, "OUT"}});
    }
    profiling_enabled = 0;
    std::string all;
    for (const auto &c : neighbours().calls("profiling_complete"))
        all += c.args + "\n";
    for (const char *text : {"operation LOGON for user alice on (QAPIN,",
                             "operation SENDMESSAGE with message 4711 on (QAPIN,",
                             "operation GETCONNECTORQUEUE for connector OUT on (QAPIN,"})
        EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
}

TEST_F(QapServerTest, ConnectorInfoListsConnectorsByNameWithTheirSessions)
{
    Session s(in_);
    ASSERT_EQ(s.logon("root", "r00t"), 0);
    Reply all = s.call(QAP_OP_GETCONNECTORINFO);
    EXPECT_EQ(all.op, 106);
    EXPECT_EQ(all.get(QAP_OPTION_RETCODE), "<none>");
    std::vector<std::string> names;
    size_t qapin = 0;
    for (size_t i = 0; i < all.options.size(); i++)
        if (all.options[i].first == QAP_OPTION_CONNECTOR) {
            names.push_back(all.options[i].second);
            if (all.options[i].second == "QAPIN")
                qapin = i;
        }
    EXPECT_EQ(names, (std::vector<std::string>{"OUT", "QAPIN"}));
    std::vector<int> head;
    for (size_t i = qapin; i < all.options.size() && head.size() < 11; i++)
        head.push_back(all.options[i].first);
    EXPECT_EQ(head, (std::vector<int>{QAP_OPTION_CONNECTOR, QAP_OPTION_TYPE, QAP_OPTION_PROTOCOL,
                                      QAP_OPTION_INSTANCES, QAP_OPTION_INSTANCES_INUSE,
                                      QAP_OPTION_MAXINSTANCES, QAP_OPTION_STATE, QAP_OPTION_QUEUESIZE,
                                      QAP_OPTION_QSTATS1, QAP_OPTION_QSTATS5, QAP_OPTION_QSTATS15}));
    // the logged-in session is the connector's busy instance
    Reply r;
    r.options.assign(all.options.begin() + (long)qapin, all.options.end());
    EXPECT_EQ(r.get(QAP_OPTION_TYPE), "1");
    EXPECT_EQ(r.get(QAP_OPTION_PROTOCOL), "1");
    EXPECT_EQ(r.get(QAP_OPTION_INSTANCE), "0");
    EXPECT_EQ(r.get(QAP_OPTION_USERNAME), "root");
    EXPECT_EQ(r.get(QAP_OPTION_REMOTEIP), "127.0.0.1");

    Reply one = s.call(QAP_OP_GETCONNECTORINFO, {{QAP_OPTION_CONNECTOR, "OUT"}});
    EXPECT_EQ(one.count(QAP_OPTION_CONNECTOR), 1);
    EXPECT_EQ(one.get(QAP_OPTION_CONNECTOR), "OUT");
    EXPECT_EQ(one.get(QAP_OPTION_TYPE), "2");
}

// QUERYMESSAGE looks in the route log (its info store file here) before
// the queues: the owner and a user who may query any message (0x40) get
// the logged values, another user is refused with 10, and an id the route
// log does not know is still found in the queues.
TEST_F(QapServerTest, QueryMessageAnswersFromTheRouteLogFirst)
{
    zorvtest::TempDir spool;
    zorvtest::set_spooldir(spool.path());
    ASSERT_EQ(routelog_init(nullptr), 0);
    struct Close {
        ~Close()
        {
            routelog_destroy();
            zorvtest::set_spooldir("");
        }
    } close;
    auto logged = [](const char *id, const char *user, int status) {
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_ID, id);
        qe_option_add(qe, QAP_OPTION_USERNAME, user);
        routelog_add(qe, QAP_STATUS_QUEUED, "OUT", 1, 1);
        qe_free(qe);
        routelog_updatestatus_values(id, status, -1, 0);
    };
    logged("7001", "alice", QAP_STATUS_DELIVERED);
    logged("7002", "root", QAP_STATUS_RELAYED);
    QE *queued = qe_create();
    qe_option_add(queued, QAP_OPTION_ID, "7100");
    qe_option_add(queued, QAP_OPTION_MESSAGE, "q");
    qe_option_add(queued, QAP_OPTION_DESTADDR, "4917");
    qe_option_add(queued, QAP_OPTION_USERNAME, "alice");
    ASSERT_EQ(connector_addqe(out_, queued), 0);

    const std::vector<int> logged_keys = {QAP_OPTION_STATUS, QAP_OPTION_USERNAME,
                                          QAP_OPTION_RETCODE};
    struct Case {
        const char *user, *password, *id, *retcode, *status;
        bool from_log;
    } cases[] = {
        {"alice", "secret", "7001", "0", "1", true},
        {"alice", "secret", "7002", "10", "<none>", false}, // root's message
        {"guest", "g", "7001", "10", "<none>", false},
        {"root", "r00t", "7001", "0", "1", true},
        {"root", "r00t", "7002", "0", "10", true},
        {"alice", "secret", "7100", "0", "8", false}, // not logged: found queued
        {"alice", "secret", "7999", "7", "<none>", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " asks for " + c.id);
        Session s(in_);
        ASSERT_EQ(s.logon(c.user, c.password), 0);
        Reply r = s.call(QAP_OP_QUERYMESSAGE, {{QAP_OPTION_ID, c.id}});
        EXPECT_EQ(r.op, QAP_OP_QUERYMESSAGE + QAP_OP_RESPONSE);
        EXPECT_EQ(r.get(QAP_OPTION_RETCODE), c.retcode);
        EXPECT_EQ(r.get(QAP_OPTION_STATUS), c.status);
        if (c.from_log) {
            EXPECT_EQ(r.keys(), logged_keys);
        } else if (std::string(c.retcode) != "0") {
            EXPECT_EQ(r.keys(), std::vector<int>{QAP_OPTION_RETCODE});
        }
    }
    // the query leaves the queued entry where it was
    EXPECT_EQ(connector_queuesize(out_, 0, 0), 1);
}

// GETPLUGININFO: per plugin with a request queue its name, workers,
// waiting requests and averages, then each worker's number and state and
// the connector it serves now; a URL handler (no queue) is left out; no
// RETCODE.
TEST_F(QapServerTest, PluginInfoListsEachPluginsWorkers)
{
    char name[] = "P1";
    mutex_t *lock = mutex_create2("test"), *tlock = mutex_create2("test");
    list_t *waiting = list_create_fast(LISTTYPE_LL, nullptr);
    int one = 1, two = 2;
    list_insert(waiting, &one);
    list_insert(waiting, &two);
    connectorchild_t *serving = connector_createchild(out_);
    pluginthread_t busy{}, idle{};
    busy.instance = 0;
    busy.state = 3;
    busy.cc = serving;
    busy.lock = tlock;
    idle.instance = 1;
    idle.state = PLUGINTHREAD_STATE_IDLE;
    idle.lock = tlock;
    pbuf_t *threads = pbuf_create(2, 2, PBUF_NOFREE);
    pbuf_append(threads, &busy);
    pbuf_append(threads, &idle);
    http_pluginqueue_t q{};
    q.name = name;
    q.instances = 2;
    q.queue = waiting;
    q.threads = threads;
    q.lock = lock;
    http_pluginconfig_t plugin{}, handler{};
    plugin.queue = &q;
    g_plugins = {&plugin, &handler};
    Session s(in_);
    ASSERT_EQ(s.logon("root", "r00t"), 0);
    Reply r = s.call(QAP_OP_GETPLUGININFO);
    g_plugins.clear();
    EXPECT_EQ(r.op, QAP_OP_GETPLUGININFO + QAP_OP_RESPONSE);
    using Options = std::vector<std::pair<int, std::string>>;
    const Options want = {{QAP_OPTION_NAME, "P1"},
                          {QAP_OPTION_INSTANCES, "2"},
                          {QAP_OPTION_QUEUESIZE, "2"},
                          {QAP_OPTION_QSTATS1, "0.00"},
                          {QAP_OPTION_QSTATS5, "0.00"},
                          {QAP_OPTION_QSTATS15, "0.00"},
                          {QAP_OPTION_INSTANCE, "0"},
                          {QAP_OPTION_STATE, "3"},
                          {QAP_OPTION_CONNECTORNAME, out_->name},
                          {QAP_OPTION_INSTANCE, "1"},
                          {QAP_OPTION_STATE, "2"}};
    EXPECT_EQ(r.options, want);
    pbuf_free(threads);
    while (list_extractfirst(waiting)) {
    }
    list_destroy(waiting);
    mutex_destroy(lock);
    mutex_destroy(tlock);
}

// An instance paired with a proxy peer names the peer's instance; one
// whose pairing is being taken apart (proxy state set, no peer left) says
// "disconnecting"; an unpaired one has no PROXY.
TEST_F(QapServerTest, ConnectorInfoNamesTheProxyPeer)
{
    connectorchild_t *peer = connector_createchild(out_);
    Session s(in_);
    ASSERT_EQ(s.logon("root", "r00t"), 0);
    proxyinfo_t *pi = s.cc()->proxyinfo;
    ASSERT_NE(pi, nullptr);
    auto set = [&](bool paired, int state) {
        mutex_lock(pi->lock);
        pbuf_clear(pi->entries);
        if (paired)
            pbuf_append(pi->entries, proxyentryinfo_create(peer));
        mutex_unlock(pi->lock);
        mutex_lock(s.cc()->threadlock);
        s.cc()->proxy_state = state;
        mutex_unlock(s.cc()->threadlock);
    };
    struct Case {
        bool paired;
        int state;
        std::string proxy;
    } cases[] = {
        {true, PROXY_CONNECTED, peer->nameno},
        {false, PROXY_CONNECTED, "disconnecting"},
        {false, PROXY_FREE, "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proxy);
        set(c.paired, c.state);
        Reply r = s.call(QAP_OP_GETCONNECTORINFO, {{QAP_OPTION_CONNECTOR, "QAPIN"}});
        EXPECT_EQ(r.get(QAP_OPTION_PROXY), c.proxy);
        if (c.proxy != "<none>") {
            // after the instance's user, before its averages
            std::vector<int> keys = r.keys();
            auto at = std::find(keys.begin(), keys.end(), (int)QAP_OPTION_PROXY);
            ASSERT_NE(at, keys.end());
            EXPECT_EQ(*(at - 1), QAP_OPTION_USERNAME);
            EXPECT_EQ(*(at + 1), QAP_OPTION_QSTATS1);
        }
    }
    set(false, PROXY_FREE);
}

TEST_F(QapServerTest, MoveAndDeleteQueuedEntries)
{
    connector_t *spare = make("SPARE", CONNECTOR_TYPE_OUTGOING, PROTOCOL_YXE);
    queue_for(out_, "alice", "a1");
    queue_for(out_, "alice", "a2");
    queue_for(out_, "root", "r1");
    Session s(in_);
    ASSERT_EQ(s.logon("root", "r00t"), 0);
    Reply moved = s.call(QAP_OP_MOVEMESSAGE, {{QAP_OPTION_CONNECTOR, "OUT"}, {QAP_OPTION_OUTCONNECTOR, "SPARE"}});
    EXPECT_EQ(moved.get(QAP_OPTION_RETCODE), "0");
    EXPECT_EQ(moved.get(QAP_OPTION_QUEUESIZE), "3"); // no ID: every entry
    EXPECT_EQ(connector_queuesize(spare, 0, 0), 3);
    EXPECT_EQ(connector_queuesize(out_, 0, 0), 0);

    Session a(in_);
    ASSERT_EQ(a.logon("alice", "secret"), 0);
    // alice's delete of a connector's queue ends only her own entries
    EXPECT_EQ(a.call(QAP_OP_DELETEMESSAGE, {{QAP_OPTION_CONNECTOR, "SPARE"}}).get(QAP_OPTION_RETCODE), "0");
    EXPECT_EQ(connector_queuesize(spare, 0, 0), 1);
    EXPECT_EQ(a.call(QAP_OP_DELETEMESSAGE, {{QAP_OPTION_CONNECTOR, "NONE"}}).get(QAP_OPTION_RETCODE), "-1");
}

// id and text of every entry in a connector's queues
static std::vector<std::pair<std::string, std::string>> queued_entries(connector_t *c)
{
    std::vector<std::pair<std::string, std::string>> out;
    pbuf_t *lists = connector_queues_lists(c);
    for (int i = 0; i < pbuf_size(lists); i++) {
        list_t *list = (list_t *)pbuf_getat(lists, i);
        list_lock(list);
        list_foreach(list, [](void *e, void *a) {
            auto *v = (std::vector<std::pair<std::string, std::string>> *)a;
            const char *text = qe_option_get((QE *)e, QAP_OPTION_MESSAGE);
            v->emplace_back(qe_id_s((QE *)e), text ? text : "");
        }, &out);
        list_unlock(list);
    }
    pbuf_free(lists);
    return out;
}

// MOVEMESSAGE naming ids: the queued one of two moves, the other is not
// found; the moved entry arrives on the target with its id and text, and
// a second move of it finds nothing left on the source.
TEST_F(QapServerTest, MoveByIdMovesTheQueuedEntry)
{
    connector_t *spare = make("SPARE", CONNECTOR_TYPE_OUTGOING, PROTOCOL_YXE);
    queue_for(out_, "alice", "a1");
    queue_for(out_, "alice", "a2");
    auto queued = queued_entries(out_);
    ASSERT_EQ(queued.size(), 2u);
    ASSERT_EQ(queued[1].second, "a2");
    const std::string id = queued[1].first;
    Session s(in_);
    ASSERT_EQ(s.logon("root", "r00t"), 0);
    Reply moved = s.call(QAP_OP_MOVEMESSAGE, {{QAP_OPTION_CONNECTOR, "OUT"},
                                              {QAP_OPTION_OUTCONNECTOR, "SPARE"},
                                              {QAP_OPTION_ID, "999999"},
                                              {QAP_OPTION_ID, id}});
    EXPECT_EQ(moved.op, QAP_OP_MOVEMESSAGE + QAP_OP_RESPONSE);
    EXPECT_EQ(moved.get(QAP_OPTION_RETCODE), "0");
    EXPECT_EQ(moved.get(QAP_OPTION_QUEUESIZE), "1");
    EXPECT_EQ(connector_queuesize(out_, 0, 0), 1);
    ASSERT_EQ(connector_queuesize(spare, 0, 0), 1);
    EXPECT_EQ(queued_entries(spare),
              (std::vector<std::pair<std::string, std::string>>{{id, "a2"}}));
    EXPECT_EQ(queued_entries(out_),
              (std::vector<std::pair<std::string, std::string>>{queued[0]}));

    Reply again = s.call(QAP_OP_MOVEMESSAGE, {{QAP_OPTION_CONNECTOR, "OUT"},
                                              {QAP_OPTION_OUTCONNECTOR, "SPARE"},
                                              {QAP_OPTION_ID, id}});
    EXPECT_EQ(again.get(QAP_OPTION_RETCODE), "0");
    EXPECT_EQ(again.get(QAP_OPTION_QUEUESIZE), "0");
    EXPECT_EQ(connector_queuesize(spare, 0, 0), 1);
}

TEST_F(QapServerTest, PasswordsReachNoLogLine)
{
    connector_setflags(in_, 0, CONN_F_PDULOG);
    zorvtest::LogCapture capture(XLOG_DEBUG2);
    capture.begin();
    const char *secret = "p/w@:%x";
    {
        Session s(in_);
        s.call(QAP_OP_LOGON, {{QAP_OPTION_USERNAME, "alice"}, {QAP_OPTION_PASSWORD, secret}});
    }
    {
        Session s(in_);
        ASSERT_EQ(s.logon("alice", "secret"), 0);
        s.call(QAP_OP_SENDMESSAGE, {{QAP_OPTION_DESTADDR, "4917"},
                                    {QAP_OPTION_MESSAGE, "41"},
                                    {QAP_OPTION_NEWPASSWORD, secret}});
    }
    // a client that writes the keyword in place of the key number, or a
    // password holding a zero byte (which ends the line there): the line
    // that does not parse ends the session, and its text is not logged
    for (const std::string &line : {"PASSWORD:" + std::string(secret),
                                    std::string("023:ab\0", 7) + secret}) {
        Session s(in_);
        s.raw("\x02"
              "001\n022:alice\n" +
              line + "\n\x03");
        EXPECT_TRUE(s.closed_without_reply());
    }
    std::string lines = capture.end();
    EXPECT_EQ(lines.find(secret), std::string::npos) << lines;
    EXPECT_EQ(lines.find("p/w@"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("secret"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Read op:1 (LOGON)"), std::string::npos) << lines;
    EXPECT_NE(lines.find("***"), std::string::npos) << lines;
}

// The cluster report: nothing but RETCODE while no cluster runs; with a
// node of two running, the node, then its peer once the peer answered, and
// RETCODE last. Like the other information operations it needs a log-on,
// of any user.
TEST_F(QapServerTest, CorvaneInfoReportsTheNodeAndItsPeer)
{
    Session guest(in_);
    ASSERT_EQ(guest.logon("guest", "g"), 0);
    Reply r = guest.call(QAP_OP_GETCORVANEINFO);
    EXPECT_EQ(r.op, QAP_OP_GETCORVANEINFO + QAP_OP_RESPONSE);
    EXPECT_EQ(r.keys(), std::vector<int>{QAP_OPTION_RETCODE});
    EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "0");

    corvane_t *peer = cvn_init("127.0.0.1:0", 5, nullptr);
    ASSERT_NE(peer, nullptr);
    const std::string peer_url = cvn_own_url(peer);
    zorvtest::ConfigDir conf;
    dynconf3_t *dc3 =
        conf.load("CORVANE_ME=127.0.0.1:0\nCORVANE_PEER=" + peer_url.substr(6) + "\n");
    ASSERT_NE(dc3, nullptr);
    neighbours().answer("get_nodeid", 3);
    user_ops_init(dc3);
    struct Stop {
        corvane_t **peer;
        ~Stop()
        {
            user_ops_shutdown();
            cvn_shutdown(peer);
        }
    } stop{&peer};

    // the peer answers the greeting when it steps: the test steps it besides
    // its worker, which steps once a second, and asks until it answered
    zorvtest::eventually([&] {
        cvn_step(peer);
        r = guest.call(QAP_OP_GETCORVANEINFO);
        return r.get(QAP_OPTION_STATE) == "ACTIVE";
    });
    {
        EXPECT_EQ(r.op, QAP_OP_GETCORVANEINFO + QAP_OP_RESPONSE);
        const std::vector<int> keys = {QAP_OPTION_ADDRESS, QAP_OPTION_ID,    QAP_OPTION_INSTANCES,
                                       QAP_OPTION_ID,      QAP_OPTION_ADDRESS, QAP_OPTION_STATE,
                                       225,                QAP_OPTION_MODE,  QAP_OPTION_RETCODE};
        ASSERT_EQ(r.keys(), keys);
        const std::string own = r.options[0].second;
        EXPECT_EQ(own.rfind("tcp://127.0.0.1:", 0), 0u) << own;
        EXPECT_NE(own, "tcp://127.0.0.1:0"); // the port it got
        EXPECT_EQ(r.options[1].second, "3");
        EXPECT_EQ(r.options[2].second, "1");
        EXPECT_EQ(r.options[3].second, "5");
        EXPECT_EQ(r.options[4].second, peer_url);
        EXPECT_EQ(r.options[5].second, "ACTIVE");
        // whole seconds since the peer's data, no keys given: no encryption
        const std::string age = r.options[6].second;
        EXPECT_TRUE(!age.empty() && age.find_first_not_of("0123456789") == std::string::npos)
            << age;
        EXPECT_EQ(r.options[7].second, "-");
        EXPECT_EQ(r.options[8].second, "0");
    }

    // once the cluster stops, the reply is RETCODE alone again
    user_ops_shutdown();
    r = guest.call(QAP_OP_GETCORVANEINFO);
    EXPECT_EQ(r.keys(), std::vector<int>{QAP_OPTION_RETCODE});
    EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "0");
}

// DBREQUEST against the test's MariaDB server: a statement that changes
// data answers the insert id, a query its column names and values in hex.
class QapDbTest : public zorvtest::SqlTest {
protected:
    void SetUp() override
    {
        zorvtest::SqlTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        zorvtest::register_lists_and_options();
        neighbours().reset();
        connector_init();
        periodic_init();
        in_ = connector_create("QAPDB");
        in_->type = CONNECTOR_TYPE_INCOMING;
        in_->protocol = PROTOCOL_QAP;
        connector_add(in_);
        std::string users = dir_.file("users");
        ASSERT_TRUE(zorvtest::write_file(users, "alice secret\nroot r00t ADMIN\n"));
        connector_conf_begin(in_);
        ASSERT_EQ(accessuser_load(in_, users.c_str()), 0);
        connector_conf_publish(in_);
        connector_pins_drop();
        started_ = true;
    }
    void TearDown() override
    {
        if (started_) {
            zorvtest::release_connectors();
            periodic_clear();
        }
        zorvtest::SqlTest::TearDown();
    }
    zorvtest::TempDir dir_;
    connector_t *in_ = nullptr;
    bool started_ = false;
};

TEST_F(QapDbTest, DbRequestChangesAndQueries)
{
    ASSERT_EQ(load(""), 0);
    drop({"qapdb"});
    ASSERT_TRUE(db_->exec("CREATE TABLE qapdb (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20))"));
    {
        Session s(in_);
        ASSERT_EQ(s.logon("alice", "secret"), 0);
        Reply r = s.call(QAP_OP_DBREQUEST, {{QAP_OPTION_DBNAME, "main"},
                                            {QAP_OPTION_DBSQL, "DELETE FROM qapdb"}});
        EXPECT_EQ(r.keys(), std::vector<int>{QAP_OPTION_RETCODE});
        EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "10"); // no 0x200
    }
    Session s(in_);
    ASSERT_EQ(s.logon("root", "r00t"), 0);
    const char *inserts[] = {"INSERT INTO qapdb (v) VALUES ('ab')", "INSERT INTO qapdb (v) VALUES ('z\\n')"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(inserts[i]);
        Reply r = s.call(QAP_OP_DBREQUEST, {{QAP_OPTION_DBNAME, "main"}, {QAP_OPTION_DBSQL, inserts[i]}});
        EXPECT_EQ(r.op, 128);
        EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "0");
        EXPECT_EQ(r.get(QAP_OPTION_ID), std::to_string(i + 1));
        EXPECT_EQ(r.count(QAP_OPTION_DBNAME), 0);
        EXPECT_EQ(r.count(QAP_OPTION_DBDATA), 0);
    }
    Reply q = s.call(QAP_OP_DBREQUEST, {{QAP_OPTION_DBNAME, "main"},
                                        {QAP_OPTION_DBSQL, "SELECT id, v FROM qapdb ORDER BY id"}});
    EXPECT_EQ(q.get(QAP_OPTION_RETCODE), "0");
    std::vector<std::pair<int, std::string>> want = {
        {QAP_OPTION_ID, "0"},       {QAP_OPTION_DBNAME, "id"}, {QAP_OPTION_DBNAME, "v"},
        {QAP_OPTION_DBDATA, "31"},  {QAP_OPTION_DBDATA, "6162"}, {QAP_OPTION_DBDATA, "32"},
        {QAP_OPTION_DBDATA, "7A0A"}, {QAP_OPTION_RETCODE, "0"}};
    EXPECT_EQ(q.options, want);
    EXPECT_EQ(s.call(QAP_OP_DBREQUEST, {{QAP_OPTION_DBNAME, "nope"}, {QAP_OPTION_DBSQL, "SELECT 1"}})
                  .get(QAP_OPTION_RETCODE),
              "5");
    EXPECT_NE(s.call(QAP_OP_DBREQUEST, {{QAP_OPTION_DBNAME, "main"}, {QAP_OPTION_DBSQL, "SELECT FROM"}})
                  .get(QAP_OPTION_RETCODE),
              "0");
    drop({"qapdb"});
}

// GETDBINFO: per profile its name, type, database and configured
// connections, then every connection idle now by number with its state
// (1 open, 2 its last open failed); a profile nobody used has none yet.
TEST_F(QapDbTest, DbInfoListsEachProfilesConnections)
{
    ASSERT_EQ(load(db_section("spare") +
                   "DB down <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=1\nDBNAME=nowhere\nINSTANCES=2\n>\n"),
              0);
    Session s(in_);
    ASSERT_EQ(s.logon("root", "r00t"), 0);
    EXPECT_EQ(s.call(QAP_OP_DBREQUEST, {{QAP_OPTION_DBNAME, "main"}, {QAP_OPTION_DBSQL, "SELECT 1"}})
                  .get(QAP_OPTION_RETCODE),
              "0");
    EXPECT_NE(s.call(QAP_OP_DBREQUEST, {{QAP_OPTION_DBNAME, "down"}, {QAP_OPTION_DBSQL, "SELECT 1"}})
                  .get(QAP_OPTION_RETCODE),
              "0");
    using Options = std::vector<std::pair<int, std::string>>;
    auto profile = [](const char *name, const std::string &db, const Options &handles) {
        Options o = {{QAP_OPTION_NAME, name},
                     {QAP_OPTION_TYPE, "MYSQL"},
                     {QAP_OPTION_DBNAME, db},
                     {QAP_OPTION_INSTANCES, std::to_string(db_findprofile(name)->instances)}};
        o.insert(o.end(), handles.begin(), handles.end());
        return o;
    };
    const Options main = profile("main", db_->database(),
                                 {{QAP_OPTION_INSTANCE, "0"}, {QAP_OPTION_STATE, "1"}});
    const Options down = profile("down", "nowhere",
                                 {{QAP_OPTION_INSTANCE, "0"}, {QAP_OPTION_STATE, "2"}});
    const Options spare = profile("spare", db_->database(), {});
    struct Case {
        const char *dbname;
        Options want;
    } cases[] = {{"main", main}, {"down", down}, {"spare", spare}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dbname);
        Reply r = s.call(QAP_OP_GETDBINFO, {{QAP_OPTION_DBNAME, c.dbname}});
        EXPECT_EQ(r.op, QAP_OP_GETDBINFO + QAP_OP_RESPONSE);
        EXPECT_EQ(r.options, c.want);
    }
    // every profile in the order of the configuration, no RETCODE
    Options all = spare;
    all.insert(all.end(), down.begin(), down.end());
    all.insert(all.end(), main.begin(), main.end());
    EXPECT_EQ(s.call(QAP_OP_GETDBINFO).options, all);
}

} // namespace
