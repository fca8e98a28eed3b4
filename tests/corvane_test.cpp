// The cluster over loopback: real nng sockets, real bytes, nodes in this
// process and hand-made senders and receivers standing in for peers and
// for hostile hosts.
// ctest-labels: tsan
#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "corvane.h"
#include "nngclose.h"
#include "qap.h"
#include "testutil.h"
#include "util.h"

namespace {

using zorvtest::eventually;
using zorvtest::TempDir;

// ---- bytes ----------------------------------------------------------------------

std::string i32(int32_t v)
{
    std::string s;
    corvane::append_i32(s, v);
    return s;
}

std::string field(int32_t number, const std::string &payload)
{
    std::string s;
    corvane::append_field(s, number, payload.data(), payload.size());
    return s;
}

std::string node(const std::string &url, int32_t nodeid, const std::string &sub = "")
{
    return url + std::string(1, '\0') + i32(nodeid) + sub;
}

std::string entry(int32_t nodeid, int32_t flags, double p, double n)
{
    std::string s = i32(nodeid) + i32(flags);
    corvane::append_f64(s, p);
    corvane::append_f64(s, n);
    return s;
}

std::string credit(const std::string &name, const std::string &entries)
{
    return field(CVN_FIELD_CREDIT, name + std::string(1, '\0') + entries);
}

std::string sha(const std::string &bytes)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char *>(d), sizeof d);
}

std::string hex(const std::string &bytes)
{
    static const char *x = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s.push_back(x[c >> 4]);
        s.push_back(x[c & 15]);
    }
    return s;
}

uint64_t now_us()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

struct Field {
    int32_t number;
    std::string payload;
};

// The fields of bytes (a message without its op byte, or a payload's tail).
std::vector<Field> fields_of(const std::string &bytes)
{
    std::vector<Field> out;
    size_t off = 0;
    while (bytes.size() - off >= 8) {
        auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + off);
        int32_t n = corvane::get_i32(p), len = corvane::get_i32(p + 4);
        if (len < 0 || (size_t)len > bytes.size() - off - 8)
            break;
        out.push_back({n, bytes.substr(off + 8, (size_t)len)});
        off += 8 + (size_t)len;
    }
    return out;
}

// ---- sockets standing in for peers ------------------------------------------------

struct Sender {
    nng_socket s = NNG_SOCKET_INITIALIZER;
    explicit Sender(const std::string &url)
    {
        EXPECT_EQ(nng_push0_open(&s), 0);
        // a send that cannot be handed over fails the test instead of
        // waiting for ever
        nng_socket_set_ms(s, NNG_OPT_SENDTIMEO, 10000);
        EXPECT_EQ(nng_dial(s, url.c_str(), nullptr, 0), 0);
    }
    ~Sender() { zorvtest::nng_close_bounded(s); }
    void send(const std::string &bytes)
    {
        ASSERT_EQ(nng_send(s, const_cast<char *>(bytes.data()), bytes.size(), 0), 0);
    }
};

struct Receiver {
    nng_socket s = NNG_SOCKET_INITIALIZER;
    std::string url;
    Receiver()
    {
        nng_listener l;
        EXPECT_EQ(nng_pull0_open(&s), 0);
        EXPECT_EQ(nng_listen(s, "tcp://127.0.0.1:0", &l, 0), 0);
        int port = 0;
        EXPECT_EQ(nng_listener_get_int(l, NNG_OPT_TCP_BOUND_PORT, &port), 0);
        url = "tcp://127.0.0.1:" + std::to_string(port);
        nng_socket_set_ms(s, NNG_OPT_RECVTIMEO, 10000);
    }
    ~Receiver() { zorvtest::nng_close_bounded(s); }
    std::string hostport() const { return url.substr(6); }
    std::optional<std::string> recv()
    {
        char *buf = nullptr;
        size_t len = 0;
        if (nng_recv(s, &buf, &len, NNG_FLAG_ALLOC) != 0)
            return std::nullopt;
        std::string m(buf, len);
        nng_free(buf, len);
        return m;
    }
};

// Steps the node until the receiver gets a message: the node's dial to it
// completes in the background, and a send before that fails and changes
// nothing.
std::optional<std::string> step_and_receive(corvane_t *gn, Receiver &r)
{
    nng_socket_set_ms(r.s, NNG_OPT_RECVTIMEO, 100);
    std::optional<std::string> m;
    for (int i = 0; i < 200 && !m; i++) {
        cvn_step(gn);
        m = r.recv();
    }
    nng_socket_set_ms(r.s, NNG_OPT_RECVTIMEO, 10000);
    return m;
}

// ---- nodes -------------------------------------------------------------------

struct Node {
    corvane_t *gn = nullptr;
    Node(const std::string &cfg, int32_t id, bool hold)
    {
        gn = cvn_init(cfg.c_str(), id, nullptr);
        if (gn && hold)
            cvn_worker_hold(gn, 1);
    }
    ~Node() { cvn_shutdown(&gn); }
    std::string url() const { return cvn_own_url(gn); }
    int state(const std::string &peer_url) const
    {
        int i = cvn_peer_find(gn, peer_url.c_str());
        cvn_peer_view_t v;
        return i >= 0 && cvn_peer_view(gn, i, &v) == 0 ? (int)v.state : -1;
    }
    int flags(const std::string &peer_url) const
    {
        int i = cvn_peer_find(gn, peer_url.c_str());
        cvn_peer_view_t v;
        return i >= 0 && cvn_peer_view(gn, i, &v) == 0 ? v.flags : -1;
    }
};

// Waits until cond holds while stepping the nodes besides their workers.
// A worker steps once a second, and each turn of a greeting or a key
// exchange waits for the next step of one side; the test's steps take the
// node's lock as the worker's do, so the exchange is the same, only
// sooner. Keep-alives and the counters they carry stay paced by the
// clock, not by the steps.
template <class P> bool stepping_until(const std::vector<Node *> &nodes, P cond)
{
    return eventually([&] {
        for (Node *n : nodes)
            cvn_step(n->gn);
        return cond();
    });
}

struct Callback {
    std::string name;
    int32_t nodeid;
    uint32_t flags;
    double p, n;
    corvane_t *gn;
};

std::mutex cb_mutex;
std::vector<Callback> callbacks;

void record_cb(corvane_t *gn, const cvn_counter_value_t *v)
{
    std::lock_guard<std::mutex> g(cb_mutex);
    callbacks.push_back({v->name, v->nodeid, v->flags, v->p, v->n, gn});
}

size_t callbacks_for(corvane_t *gn)
{
    std::lock_guard<std::mutex> g(cb_mutex);
    size_t n = 0;
    for (const Callback &c : callbacks)
        n += c.gn == gn;
    return n;
}

// RSA key pairs made once for the whole program.
class CorvaneTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        keys_ = new TempDir;
        for (const char *k : {"a", "b", "c", "t"}) {
            int st = -1;
            std::string f = keys_->file(k);
            zorvtest::run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                                      f + ".pem 2>/dev/null && openssl pkey -in " + f +
                                      ".pem -pubout -out " + f + ".pub 2>/dev/null",
                                  &st);
            ASSERT_EQ(st, 0);
        }
    }
    static void TearDownTestSuite()
    {
        delete keys_;
        keys_ = nullptr;
    }
    void SetUp() override
    {
        // a node may take the address of one of an earlier test
        {
            std::lock_guard<std::mutex> g(cb_mutex);
            callbacks.clear();
        }
        cvn_set_secret(nullptr);
        cvn_set_max_skew(CVN_MAX_SKEW_DEFAULT);
    }
    void TearDown() override
    {
        cvn_set_secret(nullptr);
        set_time_offset(0);
    }
    static std::string key(const std::string &name) { return keys_->file(name); }
    static TempDir *keys_;
};

TempDir *CorvaneTest::keys_ = nullptr;

const auto *nng_env = ::testing::AddGlobalTestEnvironment(new zorvtest::NngEnvironment);

// Sends bytes, then a marker message from a fresh URL, and waits until the
// marker's peer exists: the bytes were handled before it (one pipe keeps
// the order).
void send_and_settle(Node &n, Sender &s, const std::string &bytes, int &marker,
                     const std::string &secret = "")
{
    s.send(bytes);
    std::string url = "tcp://127.0.0.1:" + std::to_string(40000 + marker++);
    std::string m = std::string(1, '\0') + field(CVN_FIELD_ME, node(url, 0));
    if (!secret.empty())
        corvane::append_auth(m, secret, now_us());
    s.send(m);
    ASSERT_TRUE(eventually([&] { return n.state(url) >= 0; }));
}

// ---- wire format -------------------------------------------------------------------

TEST_F(CorvaneTest, PlaintextBlocksAndCiphertextReadByOpenssl)
{
    struct Case {
        size_t fields;
        size_t block;
    } cases[] = {{0, 16}, {11, 16}, {12, 32}, {27, 32}, {28, 48}};
    TempDir dir;
    unsigned char key[CVN_AES_KEY_LEN];
    for (int i = 0; i < CVN_AES_KEY_LEN; i++)
        key[i] = (unsigned char)(0xa0 + i);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        std::string fields(c.fields, 'x');
        EXPECT_EQ(cvn_block_size(c.fields), c.block);
        std::string block = corvane::make_block(fields);
        ASSERT_EQ(block.size(), c.block);
        EXPECT_EQ(block.substr(0, 4), i32((int32_t)c.fields));
        EXPECT_EQ(block.substr(4, c.fields), fields);
        EXPECT_EQ(block.substr(4 + c.fields), std::string(c.block - 4 - c.fields, '\0'));

        std::string iv, ct;
        ASSERT_EQ(corvane::encrypt_fields(key, fields, iv, ct), 0);
        EXPECT_EQ(iv.size(), (size_t)CVN_IV_LEN);
        EXPECT_EQ(ct.size(), c.block + 16);
        ASSERT_TRUE(zorvtest::write_file(dir.file("ct"), ct));
        int st = -1;
        zorvtest::run_command("openssl enc -d -aes-128-cbc -K " +
                                  hex(std::string((char *)key, sizeof key)) + " -iv " + hex(iv) +
                                  " -in " + dir.file("ct") + " -out " + dir.file("pt"),
                              &st);
        ASSERT_EQ(st, 0);
        EXPECT_EQ(zorvtest::read_file(dir.file("pt")), block);
    }
}

// A node's key offer to a configured peer: the AES key opens with the
// peer's private key under OAEP, its digest is what the node accepts as
// confirmation, and a key that a message carries does not replace the
// configured one.
TEST_F(CorvaneTest, KeyOfferReadByOpensslAndConfirmed)
{
    Node a("127.0.0.1:0, rsa=" + key("a") + ".pem", 1, true);
    ASSERT_NE(a.gn, nullptr);
    Receiver r;
    ASSERT_EQ(cvn_contact(a.gn, (r.hostport() + ", rsa=" + key("t") + ".pub").c_str()), 0);
    Sender s(cvn_listen_url(a.gn));
    int marker = 0;
    // a host claiming the peer's URL with another key
    std::string other = zorvtest::read_file(key("c") + ".pub");
    send_and_settle(a, s,
                    std::string(1, '\0') +
                        field(CVN_FIELD_ME, node(r.url, 9, field(CVN_FIELD_RSA_KEY, other))),
                    marker);

    auto m = step_and_receive(a.gn, r);
    ASSERT_TRUE(m);
    ASSERT_GE(m->size(), 1u);
    EXPECT_EQ((*m)[0], CVN_OP_KEY_OFFER);
    auto fs = fields_of(m->substr(1));
    ASSERT_EQ(fs.size(), 2u);
    ASSERT_EQ(fs[0].number, CVN_FIELD_ME);
    EXPECT_EQ(fs[0].payload.substr(0, a.url().size() + 1), a.url() + std::string(1, '\0'));
    auto sub = fields_of(fs[0].payload.substr(a.url().size() + 5));
    ASSERT_EQ(sub.size(), 1u);
    EXPECT_EQ(sub[0].number, CVN_FIELD_RSA_KEY);
    int st = -1;
    std::string own_pub = zorvtest::run_command("openssl pkey -in " + key("a") + ".pem -pubout", &st);
    EXPECT_EQ(sub[0].payload, own_pub);
    ASSERT_EQ(fs[1].number, CVN_FIELD_AES_KEY);
    EXPECT_EQ(fs[1].payload.size(), 128u); // the modulus

    TempDir dir;
    ASSERT_TRUE(zorvtest::write_file(dir.file("k"), fs[1].payload));
    std::string aes = zorvtest::run_command(
        "openssl pkeyutl -decrypt -inkey " + key("t") +
            ".pem -pkeyopt rsa_padding_mode:oaep -in " + dir.file("k"),
        &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(aes.size(), 16u);
    EXPECT_EQ(a.state(r.url), CVN_PEER_STATE_CONTACTED);
    EXPECT_TRUE(a.flags(r.url) & CVN_PEER_KEY_OFFERED);

    send_and_settle(a, s,
                    std::string(1, CVN_OP_KEY_CONFIRM) + field(CVN_FIELD_ME, node(r.url, 9)) +
                        field(CVN_FIELD_RECIPIENT_AES_DIGEST, sha(aes)),
                    marker);
    EXPECT_TRUE(a.flags(r.url) & CVN_PEER_KEY_CONFIRMED);
}

// Messages that are cut short, refused or not unlocked: what was read
// before the fault stays, nothing after it is applied.
TEST_F(CorvaneTest, MalformedAndLockedMessages)
{
    Node n("127.0.0.1:0", 1, true);
    ASSERT_NE(n.gn, nullptr);
    Sender s(cvn_listen_url(n.gn));
    unsigned char zero_key[CVN_AES_KEY_LEN] = {};
    int marker = 0;
    int port = 30000;
    for (int i = 0; i < 8; i++) {
        std::string x = "tcp://127.0.0.1:" + std::to_string(port++);
        std::string y = "tcp://127.0.0.1:" + std::to_string(port++);
        std::string me = field(CVN_FIELD_ME, node(x, 5));
        std::string peer_y = field(CVN_FIELD_PEER, node(y, 6));
        std::string iv, ct;
        ASSERT_EQ(corvane::encrypt_fields(zero_key, peer_y, iv, ct), 0);
        std::string locked =
            field(CVN_FIELD_AES_INIT_VECTOR, iv) + field(CVN_FIELD_ENCRYPTED_DATA, ct);
        struct Case {
            const char *name;
            std::string bytes;
            bool x_known, y_known;
        } cases[] = {
            {"empty message", "", false, false},
            {"single byte 0", std::string(1, '\0'), false, false},
            {"op 5", std::string(1, 5) + me, false, false},
            {"short header", std::string(1, '\0') + me + "\x01\x00\x00", true, false},
            {"payload past the end", std::string(1, '\0') + me + i32(1) + i32(500) + "abc", true,
             false},
            {"negative length", std::string(1, '\0') + me + i32(1) + i32(-4), true, false},
            {"encrypted data without digest", std::string(1, CVN_OP_ENCRYPTED) + me + locked, true,
             false},
            {"digest of a key never handed over",
             std::string(1, CVN_OP_ENCRYPTED) + me +
                 field(CVN_FIELD_SENDER_AES_DIGEST,
                       sha(std::string((char *)zero_key, sizeof zero_key))) +
                 locked,
             true, false},
        };
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        send_and_settle(n, s, c.bytes, marker);
        EXPECT_EQ(n.state(x) >= 0, c.x_known);
        EXPECT_EQ(n.state(y) >= 0, c.y_known);
    }
    // a PEER field read in the clear from a known sender is learned
    send_and_settle(n, s,
                    std::string(1, '\0') + field(CVN_FIELD_ME, node("tcp://127.0.0.1:31000", 5)) +
                        field(CVN_FIELD_PEER, node("tcp://127.0.0.1:31001", 6)),
                    marker);
    EXPECT_EQ(n.state("tcp://127.0.0.1:31000"), CVN_PEER_STATE_GREET_BACK);
    EXPECT_EQ(n.state("tcp://127.0.0.1:31001"), CVN_PEER_STATE_PROSPECT);
    EXPECT_FALSE(n.flags("tcp://127.0.0.1:31001") & CVN_PEER_TRUSTED);
}

// Received counters: the tolerance, growth per sum, unusable values and
// partial entries.
TEST_F(CorvaneTest, ReceivedCountersMerge)
{
    Node n("127.0.0.1:0", 1, true);
    ASSERT_NE(n.gn, nullptr);
    cvn_set_counter_cb(n.gn, record_cb);
    Sender s(cvn_listen_url(n.gn));
    int marker = 0;
    const std::string me =
        std::string(1, '\0') + field(CVN_FIELD_ME, node("tcp://127.0.0.1:32000", 7));
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        std::string entries;
        size_t new_callbacks;
        double p, n; // stored afterwards
    } cases[] = {
        {"first value", entry(7, 0, 7.5, 0), 1, 7.5, 0},
        {"within tolerance", entry(7, 0, 7.50002, 0), 0, 7.5, 0},
        {"beyond tolerance", entry(7, 0, 7.5001, 0), 1, 7.5001, 0},
        {"lower values", entry(7, 0, 7, 0), 0, 7.5001, 0},
        {"n grows", entry(7, 0, 7.5001, 2), 1, 7.5001, 2},
        {"p grows, n lower", entry(7, 0, 9, 1), 1, 9, 2},
        {"negative n", entry(7, 0, 20, -1), 0, 9, 2},
        {"NaN p", entry(7, 0, nan, 3), 0, 9, 2},
        {"infinite n", entry(7, 0, 10, inf), 0, 9, 2},
        {"trailing partial entry", entry(7, 0, 11, 2) + entry(7, 0, 99, 99).substr(0, 20), 1, 11,
         2},
        {"name only", "", 0, 11, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = callbacks_for(n.gn);
        send_and_settle(n, s, me + credit("alice/charge_balance", c.entries), marker);
        EXPECT_EQ(callbacks_for(n.gn) - before, c.new_callbacks);
        double p = -1, nn = -1;
        ASSERT_EQ(cvn_get_counter(n.gn, "alice/charge_balance", 7, &p, &nn), 0);
        EXPECT_DOUBLE_EQ(p, c.p);
        EXPECT_DOUBLE_EQ(nn, c.n);
    }
    std::lock_guard<std::mutex> g(cb_mutex);
    EXPECT_EQ(callbacks.back().name, "alice/charge_balance");
    EXPECT_EQ(callbacks.back().nodeid, 7);
    EXPECT_DOUBLE_EQ(callbacks.back().p, 11);
}

// What a node sends of its counters to one peer, step by step: nothing to a
// peer without node id, unconfirmed entries, silence once confirmed, again
// after a local change, and one forced answer to a peer that pushed values
// without acknowledging ours.
TEST_F(CorvaneTest, CountersSentToAPeer)
{
    Node a("127.0.0.1:0", 1, true);
    ASSERT_NE(a.gn, nullptr);
    Receiver r;
    ASSERT_EQ(cvn_contact(a.gn, r.hostport().c_str()), 0);
    Sender s(cvn_listen_url(a.gn));
    int marker = 0;
    ASSERT_TRUE(step_and_receive(a.gn, r)); // greeting
    const std::string name = "bob/charge_balance";
    int offset = 0;
    auto from_r = [&](int32_t id, const std::string &extra) {
        send_and_settle(a, s, std::string(1, '\0') + field(CVN_FIELD_ME, node(r.url, id)) + extra,
                        marker);
    };
    // the credit entries of the next message a sends
    auto next_credit = [&]() -> std::vector<std::string> {
        // a second later on the program clock: a keep-alive is due
        set_time_offset(++offset);
        cvn_step(a.gn);
        auto m = r.recv();
        EXPECT_TRUE(m);
        std::vector<std::string> out;
        if (!m)
            return out;
        for (const Field &f : fields_of(m->substr(1)))
            if (f.number == CVN_FIELD_CREDIT) {
                std::string e = f.payload.substr(name.size() + 1);
                for (size_t i = 0; i + 24 <= e.size(); i += 24)
                    out.push_back(e.substr(i, 24));
            }
        return out;
    };
    cvn_counter_value_t v{name.c_str(), 1, 0, 5, 0};
    cvn_set_counter(a.gn, &v);

    from_r(0, "");
    ASSERT_EQ(a.state(r.url), CVN_PEER_STATE_ACTIVE);
    EXPECT_TRUE(next_credit().empty()) << "a peer with node id 0";

    from_r(9, "");
    EXPECT_EQ(next_credit(), std::vector<std::string>{entry(1, 0, 5, 0)});
    from_r(9, credit(name, entry(1, CVN_VALUE_CONFIRMATION, 5, 0)));
    EXPECT_TRUE(next_credit().empty()) << "confirmed";

    v.p = 6;
    cvn_set_counter(a.gn, &v);
    EXPECT_EQ(next_credit(), std::vector<std::string>{entry(1, 0, 6, 0)}) << "changed";
    from_r(9, credit(name, entry(1, CVN_VALUE_CONFIRMATION, 6, 0)));
    EXPECT_TRUE(next_credit().empty());

    from_r(9, credit(name, entry(1, 0, 6, 0)));
    EXPECT_EQ(next_credit(), std::vector<std::string>{entry(1, CVN_VALUE_CONFIRMATION, 6, 0)})
        << "forced";
    from_r(9, credit(name, entry(1, CVN_VALUE_CONFIRMATION, 6, 0)));
    EXPECT_TRUE(next_credit().empty()) << "a confirmation is not answered";
}

// Three real nodes with keys: the configured pair reach ACTIVE with
// confirmed keys and carry counters; a node learned from a trusted peer is
// trusted and greeted; a silent peer is paused and comes back.
TEST_F(CorvaneTest, NodesWithKeysOnLoopback)
{
    auto a = std::make_unique<Node>("127.0.0.1:0, rsa=" + key("a") + ".pem", 1, false);
    auto b = std::make_unique<Node>("127.0.0.1:0, rsa=" + key("b") + ".pem", 2, false);
    auto c = std::make_unique<Node>("127.0.0.1:0, rsa=" + key("c") + ".pem", 3, false);
    ASSERT_TRUE(a->gn && b->gn && c->gn);
    std::string au = a->url(), bu = b->url(), cu = c->url();
    cvn_set_counter_cb(b->gn, record_cb);
    ASSERT_EQ(cvn_contact(a->gn, (bu.substr(6) + ", rsa=" + key("b") + ".pub").c_str()), 0);
    ASSERT_EQ(cvn_contact(b->gn, (au.substr(6) + ", rsa=" + key("a") + ".pub").c_str()), 0);
    ASSERT_EQ(cvn_contact(a->gn, (cu.substr(6) + ", rsa=" + key("c") + ".pub").c_str()), 0);
    ASSERT_EQ(cvn_contact(c->gn, (au.substr(6) + ", rsa=" + key("a") + ".pub").c_str()), 0);

    auto confirmed = [](Node &n, const std::string &u) {
        return n.state(u) == CVN_PEER_STATE_ACTIVE && (n.flags(u) & CVN_PEER_KEY_CONFIRMED);
    };
    ASSERT_TRUE(stepping_until({a.get(), b.get(), c.get()},
                               [&] { return confirmed(*a, bu) && confirmed(*b, au); }));

    qap_oh_t oh;
    qap_oh_init(&oh, 8);
    qap_gencorvaneinfo_t info{0, 0, &oh};
    cvn_generate_qap(b->gn, &info);
    EXPECT_STREQ(qap_oh_get(&oh, QAP_OPTION_ADDRESS), bu.c_str());
    ASSERT_GE(oh.noptions, 8);
    EXPECT_EQ(oh.options[0]->key, QAP_OPTION_ADDRESS);
    EXPECT_STREQ(qap_option_get(oh.options[1]), "2");
    EXPECT_EQ(oh.options[2]->key, QAP_OPTION_INSTANCES);
    int i = 3;
    bool seen_a = false;
    while (i < oh.noptions) {
        ASSERT_EQ(oh.options[i]->key, QAP_OPTION_ID);
        std::string id = qap_option_get(oh.options[i]);
        std::string addr = qap_option_get(oh.options[i + 1]);
        std::string state = qap_option_get(oh.options[i + 2]);
        int j = i + 3;
        if (oh.options[j]->key == 225)
            j++;
        std::string mode = qap_option_get(oh.options[j]);
        if (addr == au) {
            seen_a = true;
            EXPECT_EQ(id, "1");
            EXPECT_EQ(state, "ACTIVE");
            EXPECT_EQ(oh.options[i + 3]->key, 225);
            EXPECT_EQ(mode, "RSA/AES");
        }
        i = j + 1;
    }
    EXPECT_TRUE(seen_a);
    qap_oh_destroy(&oh);
    EXPECT_GE(cvn_cluster_size(b->gn), 2);

    cvn_counter_value_t v{"carol/charge_balance", 1, 0, 12.25, 1.5};
    cvn_set_counter(a->gn, &v);
    ASSERT_TRUE(eventually([&] {
        double p = 0, n = 0;
        return cvn_get_counter(b->gn, v.name, 1, &p, &n) == 0 && p == 12.25 && n == 1.5;
    }));
    {
        std::lock_guard<std::mutex> g(cb_mutex);
        bool found = false;
        for (const Callback &cb : callbacks)
            found |= cb.gn == b->gn && cb.name == v.name && cb.nodeid == 1 && cb.p == 12.25;
        EXPECT_TRUE(found);
    }

    // b learns c from a, trusts it, gets its key and greets it
    ASSERT_TRUE(stepping_until({a.get(), b.get(), c.get()}, [&] {
        return (b->flags(cu) & CVN_PEER_TRUSTED) && b->flags(cu) > 0 && c->state(bu) >= 0;
    }));

    // a stops; b hears nothing for 6 s and pauses it
    a.reset();
    cvn_worker_hold(b->gn, 1);
    cvn_peer_age(b->gn, cvn_peer_find(b->gn, au.c_str()), 6);
    cvn_step(b->gn);
    EXPECT_EQ(b->state(au), CVN_PEER_STATE_SCHRODINGER);
    // a comes back at its address: its data brings b's view to GREET_BACK,
    // b's next steps to ACTIVE
    a = std::make_unique<Node>(au.substr(6) + ", rsa=" + key("a") + ".pem", 1, false);
    ASSERT_NE(a->gn, nullptr);
    ASSERT_EQ(cvn_contact(a->gn, (bu.substr(6) + ", rsa=" + key("b") + ".pub").c_str()), 0);
    // only a steps: a step of b would take it on to ACTIVE
    ASSERT_TRUE(stepping_until({a.get()}, [&] { return b->state(au) == CVN_PEER_STATE_GREET_BACK; }));
    // b's own worker, released, takes it on
    cvn_worker_hold(b->gn, 0);
    EXPECT_TRUE(eventually([&] { return b->state(au) == CVN_PEER_STATE_ACTIVE; }));
}

// With a cluster secret only authenticated, fresh messages are applied;
// forged ones leave peers and counters as they were.
TEST_F(CorvaneTest, SecretRefusesForgedTraffic)
{
    const std::string secret = "a/b@c:d%e-secret-of-the-cluster";
    cvn_set_secret(secret.c_str());
    Node n("127.0.0.1:0", 1, true);
    ASSERT_NE(n.gn, nullptr);
    cvn_set_counter_cb(n.gn, record_cb);
    TempDir dir;
    const std::string lu = cvn_listen_url(n.gn);
    const std::string su = "tcp://127.0.0.1:33000";
    const std::string me = std::string(1, '\0') + field(CVN_FIELD_ME, node(su, 7));
    auto signed_at = [&](std::string m, const std::string &key, uint64_t stamp) {
        corvane::append_auth(m, key, stamp);
        return m;
    };
    // sent by nngcat, a host outside the cluster
    auto nngcat = [&](const std::string &bytes) {
        ASSERT_TRUE(zorvtest::write_file(dir.file("m"), bytes));
        int st = -1;
        zorvtest::run_command("nngcat --push0 --dial " + lu + " --file " + dir.file("m") +
                                  " --send-timeout 5 2>&1",
                              &st);
        ASSERT_EQ(st, 0);
    };
    auto dropped = [&](const std::string &bytes) {
        long before = cvn_auth_drops(n.gn);
        nngcat(bytes);
        return eventually([&] { return cvn_auth_drops(n.gn) > before; });
    };
    const uint64_t t0 = now_us();
    std::string valid = signed_at(me, secret, t0);
    struct Case {
        const char *name;
        std::string bytes;
    } forged[] = {
        {"no auth field", me},
        {"wrong secret", signed_at(me, "another-secret-of-16-bytes", t0)},
        {"stamp 60 s old", signed_at(me, secret, t0 - 60000000u)},
        {"MAC over other bytes", signed_at(me, secret, t0).substr(0, me.size()) + "X" +
                                     signed_at(me, secret, t0).substr(me.size() + 1)},
    };
    for (const Case &c : forged) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(dropped(c.bytes));
        EXPECT_EQ(cvn_peer_count(n.gn), 0);
    }
    nngcat(valid);
    ASSERT_TRUE(eventually([&] { return n.state(su) >= 0; }));
    EXPECT_TRUE(dropped(valid)) << "replayed";

    // a valid MAC around an unusable value: the message is read, the value
    // is not applied
    const std::string zu = "tcp://127.0.0.1:33001";
    nngcat(signed_at(me +
                         credit("dave/charge_balance",
                                entry(7, 0, std::numeric_limits<double>::quiet_NaN(), 0)) +
                         field(CVN_FIELD_PEER, node(zu, 8)),
                     secret, t0 + 1));
    ASSERT_TRUE(eventually([&] { return n.state(zu) >= 0; }));
    EXPECT_EQ(cvn_get_counter(n.gn, "dave/charge_balance", 7, nullptr, nullptr), -1);
    EXPECT_EQ(callbacks_for(n.gn), 0u);
}

TEST_F(CorvaneTest, SecretNodesTalkAndShortSecretStopsStart)
{
    cvn_set_secret("short");
    EXPECT_EQ(cvn_init("127.0.0.1:0", 1, nullptr), nullptr);

    cvn_set_secret("0123456789abcdef");
    Node a("127.0.0.1:0", 1, false), b("127.0.0.1:0", 2, false);
    ASSERT_TRUE(a.gn && b.gn);
    cvn_set_counter_cb(b.gn, record_cb);
    ASSERT_EQ(cvn_contact(a.gn, b.url().substr(6).c_str()), 0);
    ASSERT_EQ(cvn_contact(b.gn, a.url().substr(6).c_str()), 0);
    ASSERT_TRUE(stepping_until({&a, &b}, [&] {
        return a.state(b.url()) == CVN_PEER_STATE_ACTIVE && b.state(a.url()) == CVN_PEER_STATE_ACTIVE;
    }));
    cvn_counter_value_t v{"erin/charge_balance", 1, 0, 3, 0};
    cvn_set_counter(a.gn, &v);
    EXPECT_TRUE(eventually([&] { return callbacks_for(b.gn) > 0; }));
    EXPECT_EQ(cvn_auth_drops(a.gn) + cvn_auth_drops(b.gn), 0);
}

// The report of GETCORVANEINFO: a node alone gives its address, id and no
// peers; a configured peer that never sent shows no age and "RSA/-" with
// its key; a learned peer without key shows its age and "-".
TEST_F(CorvaneTest, ReportOfTheNodeAndItsPeers)
{
    Node n("127.0.0.1:0", 4, true);
    ASSERT_NE(n.gn, nullptr);
    auto report = [&]() {
        qap_oh_t oh;
        qap_oh_init(&oh, 8);
        qap_gencorvaneinfo_t info{0, 0, &oh};
        cvn_generate_qap(n.gn, &info);
        std::vector<std::string> out;
        for (int i = 0; i < oh.noptions; i++) {
            const char *v = qap_option_get(oh.options[i]);
            out.push_back(std::to_string(oh.options[i]->key) + "=" + (v ? v : ""));
        }
        qap_oh_destroy(&oh);
        return out;
    };
    auto opt = [](int key, const std::string &v) { return std::to_string(key) + "=" + v; };
    EXPECT_EQ(report(), (std::vector<std::string>{opt(QAP_OPTION_ADDRESS, n.url()),
                                                  opt(QAP_OPTION_ID, "4"),
                                                  opt(QAP_OPTION_INSTANCES, "0")}));

    Receiver r;
    ASSERT_EQ(cvn_contact(n.gn, (r.hostport() + ", rsa=" + key("t") + ".pub").c_str()), 0);
    Sender s(cvn_listen_url(n.gn));
    int marker = 0;
    const std::string x = "tcp://127.0.0.1:35000";
    send_and_settle(n, s, std::string(1, '\0') + field(CVN_FIELD_ME, node(x, 8)), marker);
    std::vector<std::string> got = report();
    // the node, the configured peer, the sender and the marker's peer
    ASSERT_EQ(got.size(), 3u + 4u + 5u + 5u);
    EXPECT_EQ(got[2], opt(QAP_OPTION_INSTANCES, "3"));
    EXPECT_EQ(got[3], opt(QAP_OPTION_ID, "0"));
    EXPECT_EQ(got[4], opt(QAP_OPTION_ADDRESS, r.url));
    EXPECT_EQ(got[5], opt(QAP_OPTION_STATE, "PROSPECT"));
    EXPECT_EQ(got[6], opt(QAP_OPTION_MODE, "RSA/-"));
    EXPECT_EQ(got[7], opt(QAP_OPTION_ID, "8"));
    EXPECT_EQ(got[8], opt(QAP_OPTION_ADDRESS, x));
    EXPECT_EQ(got[9], opt(QAP_OPTION_STATE, "GREET_BACK"));
    EXPECT_TRUE(got[10] == opt(225, "0") || got[10] == opt(225, "1")) << got[10];
    EXPECT_EQ(got[11], opt(QAP_OPTION_MODE, "-"));
}

// Peers as they are written in the configuration and as they name
// themselves: a configured address that differs as text from the URL the
// peer sends leaves two entries, the configured one never hearing from it;
// a configured peer that says it has no key of its own is greeted in the
// clear and offered no key.
TEST_F(CorvaneTest, ConfiguredPeersAndTheirOwnWords)
{
    Node n("127.0.0.1:0, rsa=" + key("a") + ".pem", 1, true);
    ASSERT_NE(n.gn, nullptr);
    Receiver other, plain;
    const std::string by_name = "tcp://localhost:" + other.url.substr(other.url.rfind(':') + 1);
    ASSERT_EQ(cvn_contact(n.gn, by_name.substr(6).c_str()), 0);
    ASSERT_EQ(cvn_contact(n.gn, (plain.hostport() + ", rsa=" + key("t") + ".pub").c_str()), 0);
    Sender s(cvn_listen_url(n.gn));
    int marker = 0;
    send_and_settle(n, s, std::string(1, '\0') + field(CVN_FIELD_ME, node(other.url, 2)), marker);
    send_and_settle(n, s,
                    std::string(1, '\0') +
                        field(CVN_FIELD_ME,
                              node(plain.url, 3, field(CVN_FIELD_I_HAVE_NO_RSA_KEY, ""))),
                    marker);
    EXPECT_TRUE(n.flags(plain.url) & CVN_PEER_NO_RSA_KEY);
    // steps until both greetings went out (a send before the dial completed
    // changes nothing)
    ASSERT_TRUE(eventually([&] {
        cvn_step(n.gn);
        return n.state(other.url) == CVN_PEER_STATE_ACTIVE &&
               n.state(plain.url) == CVN_PEER_STATE_ACTIVE;
    }));
    int configured = n.state(by_name);
    EXPECT_TRUE(configured == CVN_PEER_STATE_PROSPECT || configured == CVN_PEER_STATE_CONTACTED)
        << configured;
    // what the peer without a key got: plain greetings, never a key
    nng_socket_set_ms(plain.s, NNG_OPT_RECVTIMEO, 2000);
    int messages = 0;
    while (auto m = plain.recv()) {
        messages++;
        ASSERT_FALSE(m->empty());
        EXPECT_EQ((*m)[0], CVN_OP_PLAIN);
        for (const Field &f : fields_of(m->substr(1))) {
            EXPECT_NE(f.number, CVN_FIELD_AES_KEY);
            EXPECT_NE(f.number, CVN_FIELD_ENCRYPTED_DATA);
        }
        nng_socket_set_ms(plain.s, NNG_OPT_RECVTIMEO, 200);
    }
    EXPECT_GT(messages, 0);
    EXPECT_FALSE(n.flags(plain.url) & CVN_PEER_KEY_OFFERED);
}

// Encrypted data is opened one level deep: a block inside the block is not
// opened, so a message cannot make the reader recurse.
TEST_F(CorvaneTest, EncryptedDataNestsOneLevel)
{
    Node n("127.0.0.1:0, rsa=" + key("a") + ".pem", 1, true);
    ASSERT_NE(n.gn, nullptr);
    Sender s(cvn_listen_url(n.gn));
    int marker = 0;
    const std::string x = "tcp://127.0.0.1:36000";
    unsigned char k[CVN_AES_KEY_LEN];
    for (int i = 0; i < CVN_AES_KEY_LEN; i++)
        k[i] = (unsigned char)(0x30 + i);
    const std::string kstr((const char *)k, sizeof k);
    std::string handed;
    ASSERT_EQ(corvane::rsa_encrypt_pem(zorvtest::read_file(key("a") + ".pub"), k, sizeof k, handed),
              0);
    const std::string me = field(CVN_FIELD_ME, node(x, 5));
    send_and_settle(n, s, std::string(1, '\0') + me + field(CVN_FIELD_AES_KEY, handed), marker);
    ASSERT_TRUE(n.flags(x) & CVN_PEER_CONFIRM_DUE);

    auto locked = [&](const std::string &fields) {
        std::string iv, ct;
        EXPECT_EQ(corvane::encrypt_fields(k, fields, iv, ct), 0);
        return field(CVN_FIELD_SENDER_AES_DIGEST, sha(kstr)) + field(CVN_FIELD_AES_INIT_VECTOR, iv) +
               field(CVN_FIELD_ENCRYPTED_DATA, ct);
    };
    const std::string outer = "tcp://127.0.0.1:36001", inner = "tcp://127.0.0.1:36002";
    send_and_settle(n, s,
                    std::string(1, CVN_OP_ENCRYPTED) + me +
                        locked(field(CVN_FIELD_PEER, node(outer, 6)) +
                               locked(field(CVN_FIELD_PEER, node(inner, 7)))),
                    marker);
    EXPECT_GE(n.state(outer), 0);
    EXPECT_EQ(n.state(inner), -1);
}

// Shut-down while a sender keeps the receive thread busy. The sender speaks
// the socket library's TCP framing itself (header exchange, then 8-byte
// big-endian lengths), so that nothing of the library's sending side is
// left when the node goes away.
TEST_F(CorvaneTest, ShutdownWhileMessagesArrive)
{
    auto n = std::make_unique<Node>("127.0.0.1:0", 1, false);
    ASSERT_NE(n->gn, nullptr);
    std::string url = cvn_listen_url(n->gn);
    int port = atoi(url.substr(url.rfind(':') + 1).c_str());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (struct sockaddr *)&sa, sizeof sa), 0);
    const char header[8] = {0, 'S', 'P', 0, 0, 0x50, 0, 0}; // a push0 peer
    ASSERT_EQ(send(fd, header, sizeof header, MSG_NOSIGNAL), 8);
    std::atomic<bool> stop{false};
    std::thread t([&] {
        for (int i = 0; !stop; i++) {
            std::string m =
                std::string(1, '\0') +
                field(CVN_FIELD_ME, node("tcp://127.0.0.1:" + std::to_string(34000 + i % 50), 5)) +
                credit("x/charge_balance", entry(5, 0, i, 0));
            std::string frame;
            for (int b = 7; b >= 0; b--)
                frame.push_back((char)((uint64_t)m.size() >> (8 * b)));
            frame += m;
            if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != (ssize_t)frame.size())
                break;
        }
    });
    ASSERT_TRUE(eventually([&] { return cvn_peer_count(n->gn) > 3; }));
    // the socket library of this system (nng 1.5) can hang in the close of
    // a socket whose connection is being read at that moment: the sender
    // pauses, its unread messages still wait on the connection
    stop = true;
    t.join();
    n.reset();
    close(fd);
}

} // namespace
