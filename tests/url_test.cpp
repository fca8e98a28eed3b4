// ctest-labels: tsan
#include "url.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "logcapture.h"
#include "periodiclog.h"
#include "util.h"
#include "vbuf.h"

namespace {

std::string str(const vbuf_t &v)
{
    return vbuf_tostring(&v);
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size())
        n++;
    return n;
}

struct parse_case_t {
    const char *address;
    bool valid;
    int ssl;
    const char *url, *host, *port, *path, *username, *password;
};

TEST(Url, ParseTable)
{
    const parse_case_t cases[] = {
        {"http://alice:s3cret@gw.example.com:8080/cgi/send?x=1", true, 0,
         "alice:s3cret@gw.example.com:8080/cgi/send?x=1", "gw.example.com", "8080",
         "/cgi/send?x=1", "alice", "s3cret"},
        {"http://gw.example.com/cgi", true, 0, "gw.example.com/cgi", "gw.example.com", "80",
         "/cgi", "", ""},
        {"http://gw.example.com", true, 0, "gw.example.com", "gw.example.com", "80", "/", "", ""},
        {"https://gw.example.com/api", true, 1, "gw.example.com/api", "gw.example.com", "443",
         "/api", "", ""},
        {"https://[2001:db8::1]:8443/api", true, 1, "[2001:db8::1]:8443/api", "2001:db8::1",
         "8443", "/api", "", ""},
        {"https://[2001:db8::1]:8443", true, 1, "[2001:db8::1]:8443", "2001:db8::1", "8443", "/",
         "", ""},
        // a bracketed address must be followed by ":"
        {"https://[2001:db8::1]/api", false, 0, "", "", "", "", "", ""},
        {"[::1]x", false, 0, "", "", "", "", "", ""},
        // a bracketed address that ends the text leaves the host empty
        {"https://[::1]", true, 1, "[::1]", "", "443", "/", "", ""},
        {"mysql://zorv:pw@db1:3307/zorvdb", true, 0, "zorv:pw@db1:3307/zorvdb", "db1", "3307",
         "/zorvdb", "zorv", "pw"},
        {"mysql://db1/zorvdb", true, 0, "db1/zorvdb", "db1", "3306", "/zorvdb", "", ""},
        // no scheme: no default port
        {"smsc.example.net", true, 0, "smsc.example.net", "smsc.example.net", "", "/", "", ""},
        {"smsc.example.net:2775", true, 0, "smsc.example.net:2775", "smsc.example.net", "2775",
         "/", "", ""},
        {"user@mx.example.org:25", true, 0, "user@mx.example.org:25", "mx.example.org", "25",
         "/", "user", ""},
        // schemes are matched exactly: upper case is no scheme
        {"HTTP://h", true, 0, "HTTP://h", "HTTP", "", "//h", "", ""},
        {"", true, 0, "", "", "", "/", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        url_t *u = url_create(c.address);
        if (!c.valid) {
            EXPECT_EQ(u, nullptr);
            continue;
        }
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->ssl, c.ssl);
        EXPECT_EQ(str(u->url), c.url);
        EXPECT_EQ(str(u->host), c.host);
        EXPECT_EQ(str(u->port), c.port);
        EXPECT_EQ(str(u->path), c.path);
        EXPECT_EQ(str(u->username), c.username);
        EXPECT_EQ(str(u->password), c.password);
        EXPECT_EQ(u->alternatives, nullptr);
        EXPECT_EQ(u->blocked_for, URL_BLOCKED_MIN);
        EXPECT_EQ(u->circuit_state, URL_CIRCUIT_CLOSED);
        url_free(u);
    }
    EXPECT_EQ(url_create(nullptr), nullptr);
    url_free(nullptr);
}

// What the Host header of a request to the address says: the port only
// when it is not the scheme's default, an IPv6 host in brackets.
TEST(Url, HostHeader)
{
    const struct {
        const char *address, *host;
    } cases[] = {
        {"http://gw.example.com/cgi", "gw.example.com"},
        {"http://gw.example.com:80/cgi", "gw.example.com"},
        {"http://gw.example.com:8080/cgi", "gw.example.com:8080"},
        {"https://gw.example.com/api", "gw.example.com"},
        {"https://gw.example.com:443/api", "gw.example.com"},
        {"https://gw.example.com:80/api", "gw.example.com:80"},
        {"https://[2001:db8::1]:8443/api", "[2001:db8::1]:8443"},
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {"smsc.example.net", "smsc.example.net"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        url_t *u = url_create(c.address);
        ASSERT_NE(u, nullptr);
        vbuf_t v;
        vbuf_init0(&v);
        url_append_hostheader(&v, u);
        EXPECT_EQ(str(v), c.host);
        vbuf_freeptr(&v);
        url_free(u);
    }
}

TEST(Url, Alternatives)
{
    url_t *u = url_create("|http://a.example:81/x|https://b.example|RR");
    ASSERT_NE(u, nullptr);
    ASSERT_NE(u->alternatives, nullptr);
    ASSERT_EQ(pbuf_size(u->alternatives), 2);
    EXPECT_TRUE(u->flags & URL_FLAG_ROUNDROBIN);
    // host and port come from the first alternative
    EXPECT_EQ(str(u->host), "a.example");
    EXPECT_EQ(str(u->port), "81");
    auto *b = (url_t *)pbuf_getat(u->alternatives, 1);
    EXPECT_EQ(str(b->host), "b.example");
    EXPECT_EQ(str(b->port), "443");
    EXPECT_EQ(b->ssl, 1);
    url_free(u);

    // a label before the first "|" is dropped; without RR it is failover;
    // an invalid alternative is left out
    u = url_create("pool|smsc1:2775|https://[::1]/bad|smsc2:2776");
    ASSERT_NE(u, nullptr);
    EXPECT_FALSE(u->flags & URL_FLAG_ROUNDROBIN);
    ASSERT_EQ(pbuf_size(u->alternatives), 2);
    EXPECT_EQ(str(((url_t *)pbuf_getat(u->alternatives, 1))->port), "2776");
    url_free(u);
}

TEST(Url, MaskedForPrinting)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"http://alice:s3cret@gw.example.com:8080/p", "http://***@gw.example.com:8080/p"},
        {"alice@host", "***@host"},
        {"a:b@c:d@host:1/x@y", "***@host:1/x@y"}, // "@" in the path is no user information
        {"http://gw.example.com/p", "http://gw.example.com/p"},
        {"|http://u:p@a|mysql://v:q@b:1/d|RR", "|http://***@a|mysql://***@b:1/d|RR"},
        {"lab:el@x|http://a", "***@x|http://a"},
        {"", ""},
        // passwords holding "/" or "@" and user names holding "[" end
        // before the host part, not where the scan stops
        {"http://alice:Se/cret@host/", "http://***@host/"},
        {"mysql://zorv:pa/ss@db1:3306/zorvdb", "mysql://***@db1:3306/zorvdb"},
        {"http://alice:p/@:%w@host:81/x", "http://***@host:81/x"},
        {"http://alice:p@ss@host/", "http://***@host/"},
        {"http://al[ice:pw@host/", "http://***@host/"},
        {"https://a:p/w@[::1]:8443/x", "https://***@[::1]:8443/x"},
        {"https://al[ice]x:pw@host/", "https://***@host/"}, // invalid, masked all the same
        {"|http://a:p/w@h1|mysql://al[b:q@h2/d|RR", "|http://***@h1|mysql://***@h2/d|RR"},
        // an "@" after a host part belongs to the path and stays
        {"http://gw.example.com/send?to=a@b.example", "http://gw.example.com/send?to=a@b.example"},
        {"http://gw:8080/send?to=a@b.example", "http://gw:8080/send?to=a@b.example"},
        {"http://u:p@gw/x@y", "http://***@gw/x@y"},
        {"[::1]:8080/a@b", "[::1]:8080/a@b"},
        // schemes the parser does not know, a password starting with "/"
        {"ftp://u:p/w@h/", "ftp://***@h/"},
        {"HTTP://u:p@h", "HTTP://***@h"},
        {"http://alice:/pw@host/", "http://***@host/"},
        // further addresses written inside one: "|"-joined without the
        // list's leading "|", or in a query
        {"http://a:pw@h1.example/|https://b:Rr2yWt@h2.example/",
         "http://***@h1.example/|https://***@h2.example/"},
        {"a:p@h1:1/|ftp://c:r/s@h3/|http://d:t@h4", "***@h1:1/|ftp://***@h3/|http://***@h4"},
        {"http://gw/cgi?next=http://u:p/w@h/x&to=HTTPS://v:q@k", "http://gw/cgi?next=http://***@h/x&to=HTTPS://***@k"},
        {"http://gw/x://y", "http://gw/x://y"},
    };
    for (const auto &c : cases) {
        vbuf_t *v = vbuf_create(0, 0);
        url_append_masked(v, c.in);
        EXPECT_EQ(std::string(vbuf_tostring(v)), c.out) << c.in;
        vbuf_destroy(v);
    }
    // in free text, the words that may carry a password
    const struct {
        const char *in, *out;
    } texts[] = {
        {"KEY=http://u:p/w@h/x rest", "KEY=http://***@h/x rest"},
        {"\t\"https://u:p@h/\" =mysql://v:q@d", "\t\"https://***@h/\" =mysql://***@d"},
        {"BAR=http://a:pw@h1.example/|https://b:Rr2yWt@h2.example/ x",
         "BAR=http://***@h1.example/|https://***@h2.example/ x"},
        {"mail x@y.example and a:b@c", "mail x@y.example and ***@c"},
        {"10M:5 12:30 a@b", "10M:5 12:30 a@b"},
        {"", ""},
    };
    for (const auto &c : texts) {
        vbuf_t *v = vbuf_create(0, 0);
        url_append_masked_text(v, c.in);
        EXPECT_EQ(std::string(vbuf_tostring(v)), c.out) << c.in;
        vbuf_destroy(v);
    }
    EXPECT_STREQ(zorv_mask_secret("x"), "***");
    EXPECT_STREQ(zorv_mask_secret(""), "");
    EXPECT_STREQ(zorv_mask_secret(nullptr), "");
}

TEST(Url, CreateNeverLogsThePassword)
{
    zorvtest::LogCapture logs(XLOG_DEBUG2);
    logs.begin();
    url_t *u = url_create("|http://alice:Pw0rd1@a.example/x|http://bob:Pw0rd2@b.example|RR");
    std::string log = logs.end();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(log.find("Pw0rd"), std::string::npos) << log;
    EXPECT_NE(log.find("url_create: Parsing `http://***@a.example/x'\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("url_create: got host `a.example', port 80, username `alice', password "
                       "`***', path `/x'\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("url_create: got host `a.example', port 80, username `', password `', "
                       "path `/', 2 alternatives\n"),
              std::string::npos)
        << log;
    url_free(u);
}

// An operation that fails or succeeds as told and counts its calls.
struct op_t {
    std::atomic<int> calls{0};
    bool fail = false;
};

int run_op(url_t *, void *arg)
{
    auto *op = (op_t *)arg;
    op->calls++;
    return op->fail ? -1 : 0;
}

// Every line that parsing and the pause after failures write about an
// address leaves out every piece of a password holding "/", "@", ":" and
// "%", also where the scan takes those pieces for host, port or path.
TEST(Url, PasswordPiecesNeverLogged)
{
    const std::string pw = "Zq1/Wv2@Xk3:Yj4%Ut5";
    const char *const pieces[] = {"Zq1", "Wv2", "Xk3", "Yj4", "Ut5"};
    const struct {
        std::string address;
        const char *shown; // a line that must be there
    } cases[] = {
        {"http://alice:" + pw + "@gw.example.com/cgi?x=1",
         "url_create: Parsing `http://***@gw.example.com/cgi?x=1'\n"},
        {"mysql://zorv:" + pw + "@db1:3306/zorvdb",
         "URL `***@db1:3306/zorvdb' is not working correctly, paused for 20 seconds\n"},
        {"https://al[ice:" + pw + "@[2001:db8::1]:8443/api",
         "url_create: got host `***@[2001:db8::1', port 8443, username `', password `', path "
         "`/api'\n"},
        {"|http://alice:" + pw + "@a.example/x|mysql://bob:" + pw + "@b.example/d|RR",
         "url_create: Parsing `|http://***@a.example/x|mysql://***@b.example/d|RR'\n"},
        {"alice:" + pw + "@smsc:2775", "url_create: got host `***', port ***, username `', "
                                       "password `', path `***@smsc:2775'\n"},
        {"http://alice:" + pw + "@a.example/|https://bob:" + pw + "@b.example/",
         "url_create: got host `***', port ***, username `', password `', path "
         "`***@a.example/|https://***@b.example/'\n"},
        {"http://alice:s3@a.example/|https://bob:" + pw + "@b.example/",
         "url_create: got host `a.example', port 80, username `alice', password `***', path "
         "`/|https://***@b.example/'\n"},
    };
    zorvtest::LogCapture logs(XLOG_DEBUG2);
    periodic_init();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        set_time_offset(0);
        op_t op;
        op.fail = true;
        logs.begin();
        url_t *u = url_create(c.address.c_str());
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(url_perform(u, run_op, &op), nullptr);
        set_time_offset(30); // past the pause: tried again, and paused again
        EXPECT_EQ(url_perform(u, run_op, &op), nullptr);
        std::string log = logs.end();
        url_free(u);
        EXPECT_NE(log.find(c.shown), std::string::npos) << log;
        EXPECT_NE(log.find("is worth trying again"), std::string::npos) << log;
        for (const char *piece : pieces)
            EXPECT_EQ(log.find(piece), std::string::npos) << piece << "\n" << log;
    }
    periodic_clear();
    set_time_offset(0);
}

// The pause doubles from 10 to at most 300 seconds with each failure and
// halves with each success; attempts within a pause are refused without
// calling the operation. The program clock is moved with its offset.
TEST(Url, PauseAfterFailures)
{
    url_t *u = url_create("http://user:Secret9@smsc.example/");
    ASSERT_NE(u, nullptr);
    op_t op;
    int off = 0;
    set_time_offset(off);
    zorvtest::LogCapture logs(XLOG_DEBUG);
    periodic_init();
    op.fail = true;
    std::string all;
    for (int expected : {20, 40, 80, 160, 300, 300}) {
        SCOPED_TRACE(expected);
        op.calls = 0;
        logs.begin();
        EXPECT_EQ(url_perform(u, run_op, &op), nullptr);
        std::string log = logs.end();
        all += log;
        EXPECT_EQ(op.calls, 1);
        EXPECT_EQ(u->blocked_for, expected);
        EXPECT_EQ(u->circuit_state, URL_CIRCUIT_OPEN);
        // still within the pause: refused without a call
        set_time_offset(off + expected - 2);
        op.calls = 0;
        EXPECT_EQ(url_perform(u, run_op, &op), nullptr);
        EXPECT_EQ(op.calls, 0);
        off += expected + 2;
        set_time_offset(off);
    }
    // each pause is reported once in full; its repetition is summarised
    for (int p : {20, 40, 80, 160, 300})
        EXPECT_EQ(count(all, "URL `***@smsc.example/' is not working correctly, paused for " +
                                 std::to_string(p) + " seconds\n"),
                  1)
            << all;
    EXPECT_EQ(count(all, "url_perform_one: url `***@smsc.example/' is worth trying again\n"), 5)
        << all;
    EXPECT_EQ(all.find("Secret9"), std::string::npos) << all;
    op.fail = false;
    for (int expected : {150, 75, 37, 18, 9, 9}) {
        op.calls = 0;
        EXPECT_EQ(url_perform(u, run_op, &op), u);
        EXPECT_EQ(op.calls, 1);
        EXPECT_EQ(u->blocked_for, expected);
        EXPECT_EQ(u->circuit_state, URL_CIRCUIT_CLOSED);
    }
    op.fail = true;
    EXPECT_EQ(url_perform(u, run_op, &op), nullptr);
    EXPECT_EQ(u->blocked_for, 18);
    periodic_clear();
    set_time_offset(0);
    url_free(u);
    EXPECT_EQ(url_perform(nullptr, run_op, &op), nullptr);
}

// Tells which alternative served by its host name, failing for the hosts
// listed.
struct pick_t {
    std::vector<std::string> failing;
    std::vector<std::string> tried;
};

int pick(url_t *u, void *arg)
{
    auto *p = (pick_t *)arg;
    std::string h = vbuf_tostring(&u->host);
    p->tried.push_back(h);
    for (const auto &f : p->failing)
        if (f == h)
            return -1;
    return 0;
}

TEST(Url, FailoverAndRoundRobin)
{
    set_time_offset(0);
    url_t *fo = url_create("|a:1|b:2|c:3");
    pick_t p;
    // failover: always the first usable one
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(str(url_perform(fo, pick, &p)->host), "a");
    p.failing = {"a"};
    p.tried.clear();
    EXPECT_EQ(str(url_perform(fo, pick, &p)->host), "b");
    EXPECT_EQ(p.tried, (std::vector<std::string>{"a", "b"}));
    // a is paused now: skipped without a call
    p.tried.clear();
    EXPECT_EQ(str(url_perform(fo, pick, &p)->host), "b");
    EXPECT_EQ(p.tried, (std::vector<std::string>{"b"}));
    // all paused or failing: NULL
    p.failing = {"b", "c"};
    EXPECT_EQ(url_perform(fo, pick, &p), nullptr);
    url_free(fo);

    url_t *rr = url_create("|a:1|b:2|c:3|RR");
    p = pick_t{};
    std::string served;
    for (int i = 0; i < 7; i++)
        served += str(url_perform(rr, pick, &p)->host);
    EXPECT_EQ(served, "abcabca");
    // a failing member is skipped and the turn goes on after the one that served
    p.failing = {"c"};
    served.clear();
    for (int i = 0; i < 4; i++)
        served += str(url_perform(rr, pick, &p)->host);
    EXPECT_EQ(served, "baba");
    url_free(rr);
}

int fail_on_d(url_t *u, void *)
{
    return vbuf_strcmp(&u->host, "d") == 0 ? -1 : 0;
}

// Several threads share one address list, as connector instances do; one
// member fails and is paused while the others keep serving.
TEST(Url, ConcurrentCallers)
{
    set_time_offset(0);
    url_t *rr = url_create("|a:1|b:2|c:3|d:4|RR");
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; i++)
                if (url_perform(rr, fail_on_d, nullptr))
                    ok++;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 8000);
    auto *d = (url_t *)pbuf_getat(rr->alternatives, 3);
    EXPECT_EQ(d->circuit_state, URL_CIRCUIT_OPEN);
    int next = rr->next_alternative;
    EXPECT_GE(next, 0);
    EXPECT_LT(next, 4);
    url_free(rr);
}

} // namespace
