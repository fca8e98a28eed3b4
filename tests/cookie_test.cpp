// Cookies: the header parser's edge cases (attributes, domains, paths,
// malformed texts, the RFC 6265 attributes that are passed over), expiry on
// the program clock, the Cookie and Set-Cookie writers, and Set-Cookie
// lines read by npm's tough-cookie for comparison.
// zorv-real: http
// zorv-wrap: xgetsecs2
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cookie.h"
#include "http.h"
#include "logcapture.h"
#include "log.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

// The cookies' clock stands still where a test sets it: lifetimes are
// compared to the second, and a clock that ran on could cross a second
// between two steps of a test on a loaded machine.
time_t g_frozen_clock = 0;

// These are the names of the linker's --wrap option: calls to xgetsecs2 from other objects land in
// __wrap_xgetsecs2, and __real_xgetsecs2 reaches the function itself. Both need C linkage, because
// the linker matches the plain symbol names.
extern "C" time_t __real_xgetsecs2(const char *name);
extern "C" time_t __wrap_xgetsecs2(const char *name)
{
    // A frozen time of 0 means that the real clock runs, so 0 itself cannot be set as a test time.
    return g_frozen_clock ? g_frozen_clock : __real_xgetsecs2(name);
}

namespace {

void set_cookie_clock(time_t t)
{
    g_frozen_clock = t;
}

// Owns a cookie jar for the length of a scope, so a failed ASSERT still frees it. Copying is
// deleted because two copies would free the same jar.
struct Jar {
    cookiejar_t *jar = cookiejar_create();
    ~Jar() { cookiejar_free(jar); }
    Jar() = default;
    Jar(const Jar &) = delete;
    Jar &operator=(const Jar &) = delete;
    int size() const { return pbuf_size(jar->cookies); }
    // The jar keeps ownership of the cookie; the pointer must not be used once the cookie is
    // removed or the jar freed.
    cookie_t *at(int i) const { return (cookie_t *)pbuf_getat(jar->cookies, i); }
    int parse(const char *text, const char *host = "www.example.com",
              const char *path = "/app/page")
    {
        return cookieparse(jar, text, host, path);
    }
};

// A std::string must not be built from a null pointer, so an unset field is shown as "(null)" and
// fails a comparison readably instead of crashing the test.
std::string str(const char *s)
{
    return s ? s : "(null)";
}

// A cookie as one line: name=value domain path flags version lifetime.
std::string shown(const cookie_t *c)
{
    // The expiry time is shown only as present or not, since its value depends on the clock. In
    // the flags number the tables show 1 for Discard, 2 for Secure, 4 for Domain and 8 for
    // Max-Age.
    return str(c->name) + "=" + str(c->value) + " " + str(c->domain) + " " + str(c->path) +
           " f" + std::to_string(c->flags) + " v" + std::to_string(c->version) +
           (c->vp ? " ttl" : "");
}

// Lists the cookies in jar order, so comparing the result checks number, order and content in one
// step.
std::vector<std::string> all(const Jar &j)
{
    std::vector<std::string> out;
    for (int i = 0; i < j.size(); i++)
        out.push_back(shown(j.at(i)));
    return out;
}

class CookieTest : public ::testing::Test {
protected:
    // The clock is a global, and a time left frozen would carry over into the next test.
    void TearDown() override { g_frozen_clock = 0; }
};

TEST_F(CookieTest, HeaderTextsIntoCookies)
{
    using V = std::vector<std::string>;
    // rc and cookies are separate results: 0 reports malformed text, but a cookie can also be
    // dropped while rc stays 1, as with "lonely" or "a=1; Foo". A cookie enters the jar when it is
    // complete. In "a=1, b=;" the comma finishes a, which stays although b then fails, whereas in
    // "a=1; b=2" the semicolon leaves the cookie open and the second pair takes its place.
    const struct {
        const char *what;
        const char *text;
        int rc;
        V cookies;
    } cases[] = {
        {"a plain cookie takes the request host and the path up to its last slash", "sid=abc", 1,
         {"sid=abc www.example.com /app/ f0 v0"}},
        {"a quoted value loses its quotes", "sid=\"a b;c\"", 1,
         {"sid=a b;c www.example.com /app/ f0 v0"}},
        {"Path, Max-Age and Version", "sid=1; Path=/x; Max-Age=60; Version=1", 1,
         {"sid=1 www.example.com /x f8 v1 ttl"}},
        {"a Domain with a leading dot that matches the host", "sid=1; Domain=.example.com", 1,
         {"sid=1 .example.com /app/ f4 v0"}},
        {"a leading $Version and $-attributes", "$Version=1; sid=1; $Path=/y", 1,
         {"sid=1 www.example.com /y f0 v1"}},
        {"two cookies separated by a comma", "a=1; Path=/p, b=2", 1,
         {"a=1 www.example.com /p f0 v0", "b=2 www.example.com /app/ f0 v0"}},
        {"a second pair after \";\" renames the cookie", "a=1; b=2", 1,
         {"b=2 www.example.com /app/ f0 v0"}},
        {"Secure after a value and a blank", "a=1; Secure ", 1,
         {"a=1 www.example.com /app/ f2 v0"}},
        {"Discard after a value and a blank", "a=1; Discard ", 1,
         {"a=1 www.example.com /app/ f1 v0"}},
        {"an empty value is malformed", "a=; Path=/", 0, {}},
        {"an empty value before a comma too", "a=,b=1", 0, {}},
        {"a word after a quoted value is malformed", "a=\"1\" x", 0, {}},
        {"cookies before the fault stay", "a=1, b=;", 0, {"a=1 www.example.com /app/ f0 v0"}},
        {"a name without a value is dropped", "lonely", 1, {}},
        {"a trailing unknown attribute drops the cookie", "a=1; Foo", 1, {}},
        {"an unterminated quote drops the cookie", "a=\"1", 1, {}},
        {"a trailing comma drops the cookie under construction", "a=1,", 1, {}},
        {"nothing at all", "", 1, {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Jar j;
        EXPECT_EQ(j.parse(k.text), k.rc);
        EXPECT_EQ(all(j), k.cookies);
    }
}

// A trailing Secure or HttpOnly ends the cookie (RFC 6265 servers end
// their lines so); Expires with its comma and blanks, HttpOnly and SameSite
// are passed over, never taken for the cookie's name.
TEST_F(CookieTest, AttributesOfRfc6265ServersArePassedOver)
{
    // A comma otherwise separates cookies, so the one in "Wed, 21 Oct" has to be read as part of
    // the date. Expires leaves the cookie without a lifetime; only the Max-Age line ends in "
    // ttl".
    const struct {
        const char *text;
        std::string want;
    } cases[] = {
        {"sid=abc; Path=/; Secure", "sid=abc www.example.com / f2 v0"},
        {"sid=abc; Path=/; HttpOnly", "sid=abc www.example.com / f0 v0"},
        {"sid=abc; Path=/; Secure; HttpOnly", "sid=abc www.example.com / f0 v0"},
        {"sid=abc; Expires=Wed, 21 Oct 2035 07:28:00 GMT; Path=/app",
         "sid=abc www.example.com /app f0 v0"},
        {"sid=abc; Path=/; Expires=Wed, 21 Oct 2035 07:28:00 GMT",
         "sid=abc www.example.com / f0 v0"},
        {"sid=abc; HttpOnly; Path=/", "sid=abc www.example.com / f0 v0"},
        {"sid=abc; SameSite=Lax; Path=/", "sid=abc www.example.com / f0 v0"},
        {"sid=abc; Max-Age=60; SameSite=Strict", "sid=abc www.example.com /app/ f8 v0 ttl"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        Jar j;
        EXPECT_EQ(j.parse(k.text), 1);
        EXPECT_EQ(all(j), std::vector<std::string>{k.want});
    }
}

TEST_F(CookieTest, DomainsAreCheckedAgainstTheSettingHost)
{
    zorvtest::LogCapture capture(XLOG_DEBUG);
    const struct {
        const char *domain;
        bool taken;
    } cases[] = {
        {".example.com", true},  {"example.com", false}, {".com", false},
        {".other.com", false},   {".www.example.com", false}, // a host of the domain's own length
        {".EXAMPLE.com", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.domain);
        Jar j;
        // This cookie is in the jar first, to show that a refused one neither empties the jar nor
        // disturbs what is there. It is parsed before capture.begin(), so the log holds only the
        // second call.
        j.parse("keep=1");
        capture.begin();
        std::string text = std::string("sid=1; Domain=") + k.domain;
        EXPECT_EQ(j.parse(text.c_str()), k.taken ? 1 : 0);
        std::string log = capture.end();
        // the other cookies of the jar stay
        ASSERT_EQ(j.size(), k.taken ? 2 : 1);
        EXPECT_STREQ(j.at(0)->name, "keep");
        // A refusal has to be traceable: the log names the domain, the cookie and the host that
        // tried to set it.
        if (!k.taken) {
            EXPECT_NE(log.find(std::string("Invalid domain ") + k.domain +
                               " for cookie sid from host www.example.com"),
                      std::string::npos)
                << log;
        }
    }
}

TEST_F(CookieTest, WhereACookieIsSent)
{
    Jar j;
    // d belongs to a domain and p to a single host. p has no Path, so "/shop/cart" is cut to
    // "/shop/".
    j.parse("d=1; Domain=.example.com; Path=/", "www.example.com", "/");
    j.parse("p=2", "www.example.com", "/shop/cart");
    // d reaches hosts with one label before the domain: a.example.com gets it, a.b.example.com and
    // example.com do not. The path of p ends in a slash, so "/shop/x?y=1" matches but "/shopping"
    // does not. $Domain is written only for d, the cookie that was set with a Domain.
    const struct {
        const char *host, *url, *want;
    } cases[] = {
        {"a.example.com", "/", "Cookie: d=\"1\";$Domain=\".example.com\"\r\n"},
        {"a.b.example.com", "/", ""},
        {"example.com", "/", ""},
        {"www.example.com", "/shop/x?y=1",
         "Cookie: d=\"1\";$Domain=\".example.com\";p=\"2\"\r\n"},
        {"www.example.com", "/shop/", "Cookie: d=\"1\";$Domain=\".example.com\";p=\"2\"\r\n"},
        {"www.example.com", "/shopping", "Cookie: d=\"1\";$Domain=\".example.com\"\r\n"},
        {"www.example.com", "/other", "Cookie: d=\"1\";$Domain=\".example.com\"\r\n"},
        // a request's Host names a port other than the scheme's: the
        // cookies of the host go all the same
        {"www.example.com:8080", "/shop/", "Cookie: d=\"1\";$Domain=\".example.com\";p=\"2\"\r\n"},
        {"a.example.com:8080", "/", "Cookie: d=\"1\";$Domain=\".example.com\"\r\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.host) + k.url);
        // Only host and url are filled in.
        http_request_t *req = http_request_create();
        vbuf_append(&req->host, k.host);
        vbuf_append(&req->url, k.url);
        vbuf_t out;
        vbuf_init0(&out);
        cookie_appendformatted(j.jar, req, &out);
        // vbuf_notnull turns a buffer nothing was written to into an empty string, which is what
        // the cases without a matching cookie compare with.
        EXPECT_EQ(std::string(vbuf_notnull(&out)), k.want);
        vbuf_freeptr(&out);
        http_request_free(req);
    }
}

TEST_F(CookieTest, RequestAndReplyLines)
{
    // The Max-Age values below are worked out from the clock, so it has to stand still from the
    // parsing on.
    set_cookie_clock(zorvtest::utc_time(2030, 1, 1, 12, 0, 0));
    Jar j;
    // Version decides how the cookies are grouped in the output: v, with version 1, gets a line of
    // its own, while p and t, with version 0, share the next one.
    j.parse("v=1; Version=1; Domain=.example.com; Path=/", "www.example.com", "/");
    j.parse("p=2; Path=/", "www.example.com", "/");
    j.parse("t=3; Max-Age=90; Path=/", "www.example.com", "/");
    http_request_t *req = http_request_create();
    vbuf_append(&req->host, "www.example.com:8080");
    vbuf_append(&req->url, "/a");
    vbuf_t out;
    vbuf_init0(&out);
    cookie_appendformattedreply(j.jar, req, &out);
    EXPECT_EQ(std::string(vbuf_notnull(&out)),
              "Set-Cookie: v=1;Domain=\".example.com\";Version=1\r\n"
              "Set-Cookie: p=2;Version=1;t=3;Version=1;Max-Age=90\r\n");
    // vbuf_init empties a buffer that is already in use, so each check sees only the lines of its
    // own call; vbuf_init0 is for the first use.
    vbuf_init(&out);
    vbuf_init(&req->host);
    vbuf_append(&req->host, "www.example.com");
    cookie_appendformatted(j.jar, req, &out);
    EXPECT_EQ(std::string(vbuf_notnull(&out)),
              "Cookie: $Version=\"1\";v=\"1\";$Domain=\".example.com\"\r\n"
              "Cookie: p=\"2\";t=\"3\"\r\n");
    // the time left, 0 once it has passed
    set_cookie_clock(zorvtest::utc_time(2030, 1, 1, 12, 1, 0));
    vbuf_init(&out);
    cookie_appendformattedreply(j.jar, req, &out);
    // 60 of the 90 seconds have passed, which leaves 30.
    EXPECT_NE(std::string(vbuf_notnull(&out)).find("t=3;Version=1;Max-Age=30\r\n"),
              std::string::npos);
    set_cookie_clock(zorvtest::utc_time(2030, 1, 1, 13, 0, 0));
    vbuf_init(&out);
    cookie_appendformattedreply(j.jar, req, &out);
    // An hour later the remainder would be negative and is written as 0. The cookie is still in
    // the jar to be written, because nothing here has called cookiejar_expire.
    EXPECT_NE(std::string(vbuf_notnull(&out)).find("t=3;Version=1;Max-Age=0\r\n"),
              std::string::npos);
    // no Host: no lines
    vbuf_init(&req->host);
    vbuf_init(&out);
    // With the host emptied there is nothing to match the cookies against, and the buffer stays
    // untouched.
    cookie_appendformattedreply(j.jar, req, &out);
    EXPECT_EQ(out.len, 0u);
    vbuf_freeptr(&out);
    http_request_free(req);
}

// Lifetimes beyond the clock's range (strtol saturates) neither overflow the
// expiry time nor turn into "no expiry": the long one stays, the one before
// the clock's start is gone at the next expiry.
TEST_F(CookieTest, LifetimesPastTheClocksRange)
{
    set_cookie_clock(zorvtest::utc_time(2030, 1, 1, 12, 0, 0));
    Jar j;
    // The number saturates at the largest long, and adding the current time to that would
    // overflow. The sum has to be limited so that the expiry still lies after now.
    j.parse("long=1; Max-Age=99999999999999999999999");
    // The negative counterpart must not end up as 0, because a vp of 0 means that the cookie does
    // not expire and this one would then stay for good.
    j.parse("past=1; Max-Age=-99999999999999999999999");
    // Both are in the jar at this point: parsing stores even a cookie whose time has passed, and
    // cookiejar_expire removes it.
    ASSERT_EQ(j.size(), 2);
    EXPECT_GT(j.at(0)->vp, zorvtest::utc_time(2030, 1, 1, 12, 0, 0));
    cookiejar_expire(j.jar);
    EXPECT_EQ(all(j), std::vector<std::string>{"long=1 www.example.com /app/ f8 v0 ttl"});
}

TEST_F(CookieTest, ExpiryReplacementFindAndRemove)
{
    set_cookie_clock(zorvtest::utc_time(2030, 1, 1, 12, 0, 0));
    Jar j;
    // Max-Age=0 puts the expiry at the current second, and the cookie goes at the next expiry, so
    // a cookie counts as expired when its time is reached, not only afterwards.
    j.parse("now=1; Max-Age=0");
    j.parse("later=1; Max-Age=60");
    j.parse("never=1");
    cookiejar_expire(j.jar);
    ASSERT_EQ(j.size(), 2);
    EXPECT_STREQ(j.at(0)->name, "later");
    // the same cookie again: the value and, with a lifetime, the expiry
    j.parse("later=2; Max-Age=600");
    // Parsing a known cookie again updates it in place, so the size stays 2 and the order is kept.
    // Without a Max-Age this one still has a vp of 0.
    j.parse("never=2");
    ASSERT_EQ(j.size(), 2);
    EXPECT_STREQ(j.at(0)->value, "2");
    EXPECT_STREQ(j.at(1)->value, "2");
    EXPECT_EQ(j.at(1)->vp, 0);
    // At 12:05 the first lifetime of 60 seconds would be over. That "later" is still there shows
    // that the second Max-Age moved its expiry to 12:10, and at 12:11 it goes.
    set_cookie_clock(zorvtest::utc_time(2030, 1, 1, 12, 5, 0));
    cookiejar_expire(j.jar);
    ASSERT_EQ(j.size(), 2);
    set_cookie_clock(zorvtest::utc_time(2030, 1, 1, 12, 11, 0));
    cookiejar_expire(j.jar);
    EXPECT_EQ(all(j), std::vector<std::string>{"never=2 www.example.com /app/ f0 v0"});

    // The lookup compares host, path and name exactly: "/app" does not find "/app/", and the
    // parent domain does not find the host's cookie. This differs from sending, where paths match
    // by prefix.
    cookie_t *c = cookiejar_find(j.jar, "www.example.com", "/app/", "never");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cookiejar_find(j.jar, "www.example.com", "/app", "never"), nullptr);
    EXPECT_EQ(cookiejar_find(j.jar, "example.com", "/app/", "never"), nullptr);
    // c belongs to the jar and must not be used after this call.
    cookiejar_remove(j.jar, c);
    EXPECT_EQ(j.size(), 0);
    // NULL objects do nothing
    cookiejar_expire(nullptr);
    cookiejar_free(nullptr);
    // A missing jar gives the same 0 as malformed text.
    EXPECT_EQ(cookieparse(nullptr, "a=1", "h", "/"), 0);
}

// Set-Cookie lines as npm's tough-cookie reads them: the same name and
// value, the same path where the line gives one, the same domain once our
// leading dot is removed.
TEST_F(CookieTest, SetCookieLinesReadAsToughCookieReadsThem)
{
    std::string root = zorvtest::run_command("npm root -g 2>/dev/null");
    // The command's output ends in a line break, which would otherwise end up inside the require
    // path and the command lines built from root.
    while (!root.empty() && (root.back() == '\n' || root.back() == '\r'))
        root.pop_back();
    int status = -1;
    // Loading the package is the real test for its presence, since npm prints a root directory
    // whether or not tough-cookie is in it. A failure of npm, node or the package skips the test.
    zorvtest::run_command("node -e \"require('" + root + "/tough-cookie')\" 2>/dev/null",
                          &status);
    if (root.empty() || status != 0)
        GTEST_SKIP() << "npm package tough-cookie not installed";
    // Each line gives exactly one cookie in both parsers. The Expires date in the past does no
    // harm, since neither side expires anything here: the lines are only read.
    const std::vector<std::string> lines = {
        "sid=abc123",
        "sid=abc123; Path=/app",
        "sid=abc123; Domain=.example.com; Path=/",
        "sid=abc123; Path=/; Secure",
        "sid=abc123; Path=/; HttpOnly",
        "lang=en-US; Path=/; Secure; HttpOnly",
        "id=a3fWa; Expires=Thu, 21 Oct 2021 07:28:00 GMT; Secure; HttpOnly",
        "sid=abc123; Expires=Wed, 21 Oct 2035 07:28:00 GMT; Path=/app",
        "lang=en-US; Max-Age=3600; Path=/; SameSite=Lax",
        "SESSION=x-y_z.1; path=/; domain=.example.com; HttpOnly",
        "a=b;Path=/x;Domain=.example.com",
        "theme=dark; Path=/settings; SameSite=Strict; Secure",
    };
    zorvtest::TempDir dir;
    std::string input, script = dir.file("parse.js");
    for (const auto &l : lines)
        input += l + "\n";
    ASSERT_TRUE(zorvtest::write_file(dir.file("lines.txt"), input));
    // The script takes the package directory and the file of lines as arguments and prints key,
    // value, path and domain separated by tabs, with "-" for a missing path or domain. A line it
    // cannot read gives a single "-", which then fails the check for four fields.
    ASSERT_TRUE(zorvtest::write_file(
        script, "const t = require(process.argv[2]);\n"
                "const lines = require('fs').readFileSync(process.argv[3], 'utf8')"
                ".split('\\n').filter(l => l.length);\n"
                "for (const l of lines) { const c = t.Cookie.parse(l);\n"
                "  console.log(c ? [c.key, c.value, c.path || '-', c.domain || '-'].join('\\t')"
                " : '-'); }\n"));
    std::string out = zorvtest::run_command("node " + script + " " + root + "/tough-cookie " +
                                                dir.file("lines.txt"),
                                            &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> theirs = zorvtest::split_lines(out);
    // Results are paired with lines by index, so a missing or extra output line would compare the
    // wrong cookies.
    ASSERT_EQ(theirs.size(), lines.size()) << out;
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(lines[i]);
        std::vector<std::string> f;
        size_t b = 0;
        // Takes the text before each tab; the rest after the last tab is added below.
        // "sid\tabc123\t/app\t-" has three tabs and so gives four fields.
        for (size_t e; (e = theirs[i].find('\t', b)) != std::string::npos; b = e + 1)
            f.push_back(theirs[i].substr(b, e - b));
        f.push_back(theirs[i].substr(b));
        ASSERT_EQ(f.size(), 4u) << theirs[i];
        Jar j;
        EXPECT_EQ(j.parse(lines[i].c_str(), "www.example.com", "/app/page"), 1);
        ASSERT_EQ(j.size(), 1);
        const cookie_t *c = j.at(0);
        EXPECT_EQ(str(c->name), f[0]);
        EXPECT_EQ(str(c->value), f[1]);
        // One line spells its attributes "path=" and "domain=", so the search for them runs on a
        // lower-case copy.
        std::string lower = lines[i];
        for (char &ch : lower)
            ch = (char)tolower((unsigned char)ch);
        // Without a Path in the line the two differ by design: ours fills in "/app/" from the
        // request, while the script prints "-".
        if (lower.find("path=") != std::string::npos) {
            EXPECT_EQ(str(c->path), f[2]);
        }
        if (lower.find("domain=") != std::string::npos) {
            std::string ours = str(c->domain);
            // ".example.com" is compared as "example.com"; a domain without the dot is taken
            // whole.
            EXPECT_EQ(ours.substr(ours[0] == '.' ? 1 : 0), f[3]);
        }
    }
}

} // namespace
