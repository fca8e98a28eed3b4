// The HTTP layer's server side over loopback TCP: a server made of the
// three readers and the reply writer (tests/support/httpreaders.h) is sent
// raw bytes and curl's requests. Request lines and their validation,
// content types, replies byte for byte, the bounds of the header block,
// chunked bodies, a GET that announces a body, and refused framing, each
// answered with a clear error and a closed connection.
// zorv-real: http
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "http.h"
#include "httpreaders.h"
#include "io.h"
#include "log.h"
#include "logtest.h"
#include "matcher.h"
#include "memory.h"
#include "pbuf.h"
#include "rfc822.h"
#include "testutil.h"
#include "vbuf.h"

using zorvtest::http_exchange;
using zorvtest::ReadRequest;
using zorvtest::without_date;

namespace {

std::string hex(size_t n)
{
    char b[32];
    snprintf(b, sizeof b, "%zx", n);
    return b;
}

class HttpServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        c_ = connector_create("web");
        c_->type = CONNECTOR_TYPE_INCOMING;
        c_->protocol = PROTOCOL_HTTP;
        connector_add(c_);
        connconf_t *d = connector_conf_begin(c_);
        d->idletimeout = 5;
        d->urlhost = xstrdup("www.example.com");
        connector_conf_publish(c_);
        connector_set_loglevels(c_, XLOG_DEBUG, XLOG_DEBUG);
        cc_ = connector_createchild(c_);
        name_ = http_servername(c_);
        server_ = std::make_unique<zorvtest::HttpReaderServer>(cc_);
        ASSERT_TRUE(server_->start());
    }

    void TearDown() override
    {
        server_.reset();
        zorvtest::release_connectors();
        log_.reset();
    }

    std::string exchange(const std::string &bytes)
    {
        return without_date(http_exchange(server_->port(), bytes));
    }

    // a text reply: chunked on a kept connection, else closed with a length
    // (or chunked still, as the request was: closing_chunked)
    std::string text_reply(const std::string &status, const std::string &body, bool keep,
                           bool closing_chunked = false)
    {
        std::string r = "HTTP/1.1 " + status + "\r\nDate: *\r\nServer: " + name_ +
                        "\r\nContent-Type: text/plain\r\n";
        if (closing_chunked)
            r += "Connection: close\r\n";
        if (keep || closing_chunked)
            return r + "Transfer-Encoding: chunked\r\n\r\n" +
                   (body.empty() ? "" : hex(body.size()) + "\r\n" + body + "\r\n") + "0\r\n\r\n";
        return r + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    // an error page, the connection closed after it
    std::string error_reply(const std::string &status, const std::string &message)
    {
        std::string body = status.rfind("501", 0) == 0
                                ? message
                                : "<html><body>Bad request.<br>" + message + "</body></html>\r\n";
        return "HTTP/1.1 " + status + "\r\nDate: *\r\nServer: " + name_ +
               "\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::string general_log()
    {
        logserver_flush();
        return zorvtest::read_file(log_->path("general"));
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    std::string name_;
    std::unique_ptr<zorvtest::HttpReaderServer> server_;
};

// ---- request lines --------------------------------------------------------------------------

TEST_F(HttpServerTest, RequestLinesAndTheirValidation)
{
    const struct {
        const char *what;
        std::string request;
        std::string url; // as read; "" when nothing is recorded to compare
        int protocol;
        bool answered_200; // else the error reply below
        std::string status, message;
    } cases[] = {
        {"a method in lower case is unknown", "get /x HTTP/1.1\r\nHost: h\r\n\r\n", "/x", 11,
         false, "501 Method not implemented",
         "<html><body>Method get not implemented.</body></html>\r\n"},
        {"the unknown word in the page is escaped", "<b>x /x HTTP/1.1\r\nHost: h\r\n\r\n", "/x",
         11, false, "501 Method not implemented",
         "<html><body>Method &lt;b&gt;x not implemented.</body></html>\r\n"},
        {"HTTP/1.1 needs a Host", "GET /x HTTP/1.1\r\n\r\n", "/x", 11, false, "400 Bad request",
         "HTTP/1.1 without hostname."},
        {"HTTP/1.0 does not", "GET /x HTTP/1.0\r\n\r\n", "/x", 10, true, "", ""},
        {"a version in lower case is still 1.1", "GET /x http/1.1\r\nHost: h\r\n\r\n", "/x", 11,
         true, "", ""},
        {"no version word is 1.0", "GET /x\r\n\r\n", "/x", 10, true, "", ""},
        {"an absolute target gives its path with the query",
         "GET http://www.example.com:8080/p/q?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n",
         "/p/q?x=1&y=2", 11, true, "", ""},
        {"a bare word gives /", "GET word HTTP/1.1\r\nHost: h\r\n\r\n", "/", 11, true, "", ""},
        {"a target that does not parse", "GET [::1 HTTP/1.1\r\nHost: h\r\n\r\n", "[::1", 11,
         false, "400 Bad request", "Invalid URI."},
        {"no target at all", "GET\r\n\r\n", "", 10, false, "400 Bad request", "Invalid URI."},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::string got = exchange(k.request);
        ASSERT_TRUE(server_->wait_closed(++n, 10000));
        if (k.answered_200) {
            std::string first = k.request.substr(0, k.request.find(' '));
            EXPECT_EQ(got, text_reply("200 OK", first + " " + k.url + "\n", k.protocol == 11));
        } else {
            EXPECT_EQ(got, error_reply(k.status, k.message));
        }
        auto reqs = server_->requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().url, k.url);
        EXPECT_EQ(reqs.back().protocol, k.protocol);
        EXPECT_EQ(reqs.back().connection, n);
    }
}

// A client that sends its request line in parts more than a second apart
// loses nothing of it: each one-second attempt goes on where the last one
// stopped.
TEST_F(HttpServerTest, ARequestLineInPartsKeepsItsBytes)
{
    std::string got = without_date(zorvtest::http_exchange_slowly(
        server_->port(), {"GET /sl", "ow HTTP/1.0\r\n\r\n"}, 1500));
    EXPECT_EQ(got, text_reply("200 OK", "GET /slow\n", false));
}

// ---- content types ------------------------------------------------------------------------------

TEST_F(HttpServerTest, ContentTypesAndCharsets)
{
    const struct {
        const char *type;
        int contenttype, charset;
        const char *logged; // a WARNING that names the charset, or nullptr
    } cases[] = {
        {"application/json", HTTP_CONTENTTYPE_JSON, 32, nullptr},
        {"Application/JSON; charset=ISO-8859-1", HTTP_CONTENTTYPE_JSON, 3, nullptr},
        {"application/json;charset=klingon", HTTP_CONTENTTYPE_JSON, 32,
         "unknown charset 'klingon', using UTF-8 instead"},
        {"application/json; foo=bar; charset=ucs2", HTTP_CONTENTTYPE_JSON, 4, nullptr},
        // the last charset named counts, UTF-8 as any other
        {"application/json; charset=ucs2; charset=utf-8", HTTP_CONTENTTYPE_JSON, 32, nullptr},
        {"application/json; charset=UTF-8; charset=ucs2", HTTP_CONTENTTYPE_JSON, 4, nullptr},
        {"application/json; charset=UTF-8x", HTTP_CONTENTTYPE_JSON, 32,
         "unknown charset 'UTF-8x', using UTF-8 instead"},
        {"application/vnd.wap.mms-message", HTTP_CONTENTTYPE_MM1_MESSAGE, -1, nullptr},
        // a form keeps the type the server set beforehand, its charset unread
        {"application/x-www-form-urlencoded; charset=UTF-8", HTTP_CONTENTTYPE_TEXT, -1, nullptr},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.type);
        std::string body = "{\"a\":1}";
        std::string got = exchange(std::string("POST /t HTTP/1.0\r\nContent-Type: ") + k.type +
                                   "\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body);
        ASSERT_TRUE(server_->wait_closed(++n, 10000));
        EXPECT_EQ(got, text_reply("200 OK", "POST /t\n" + body, false));
        ReadRequest r = server_->requests().back();
        EXPECT_EQ(r.request_contenttype, k.contenttype);
        EXPECT_EQ(r.charset, k.charset);
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(r.contentlength, (int)body.size());
        if (k.logged) {
            std::string log = general_log();
            EXPECT_NE(log.find(std::string("WARNING  http_parse_http_header_content_type: "
                                           "(web,0) ") + k.logged),
                      std::string::npos)
                << log;
        }
    }
}

// The Content-Type value is read without a regular expression; it must read
// every value as the configuration matchers' two patterns read it, odd ones
// too: a parameter name holding "=" or ";", missing values, white space of
// every kind, a line end inside the value, and values made of those pieces.
struct PatternReading {
    int contenttype, charset;
};

PatternReading read_by_patterns(const std::string &value)
{
    auto compile = [](int pattern) {
        int err;
        PCRE2_SIZE off;
        return pcre2_compile((PCRE2_SPTR)matcher_pattern_text(pattern), PCRE2_ZERO_TERMINATED, 0,
                             &err, &off, nullptr);
    };
    static pcre2_code *type_re = compile(REGEXP_MATCHER_VALUE_SEMI_REST);
    static pcre2_code *param_re = compile(REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST);
    pcre2_match_data *md = pcre2_match_data_create(8, nullptr);
    auto match = [md](pcre2_code *re, const std::string &text, std::string *g, int n) {
        int rc = pcre2_match(re, (PCRE2_SPTR)text.data(), text.size(), 0, PCRE2_ANCHORED, md,
                             nullptr);
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        for (int i = 0; rc > 0 && i < n; i++)
            g[i] = i < rc && ov[2 * i] != PCRE2_UNSET
                       ? text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])
                       : std::string();
        return rc > 0;
    };
    PatternReading out{HTTP_CONTENTTYPE_TEXT, -1};
    std::string g[4], p[5];
    if (match(type_re, value, g, 4)) {
        if (strcasecmp(g[1].c_str(), "application/json") == 0)
            out = {HTTP_CONTENTTYPE_JSON, CHARCODE_UTF8};
        else if (strcasecmp(g[1].c_str(), "application/vnd.wap.mms-message") == 0)
            out.contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
        std::string rest = out.contenttype == HTTP_CONTENTTYPE_TEXT ? "" : g[3];
        while (!rest.empty() && match(param_re, rest, p, 5)) {
            if (strcasecmp(p[1].c_str(), "charset") == 0) {
                int code = charcode_parse(p[2].c_str());
                out.charset = code < 0 ? CHARCODE_UTF8 : code;
            }
            rest = p[4];
        }
    }
    pcre2_match_data_free(md);
    return out;
}

TEST(HttpContentType, ReadsEveryValueAsTheMatcherPatternsDo)
{
    std::vector<std::string> values = {
        "application/json",
        "APPLICATION/JSON;CHARSET=ucs2",
        "application/json ; charset = ISO-8859-1 ",
        "application/json\t;\tcharset\t=\tucs2\t",
        "application/json; charset=ucs2;x=y", // the greedy name takes "charset=ucs2;x"
        "application/json; charset=ISO-8859-1;charset=ucs2",
        "application/json; a=b=c; charset=ucs2",
        "application/json;; charset=ucs2",
        "application/json; charset=",
        "application/json; =ucs2",
        "application/json; charset=\"ISO-8859-1\"",
        "application/json; charset=ucs2 ; charset=ISO-8859-1",
        "application/json;charset=ucs2\nx",
        "application/json;\ncharset=ucs2",
        "application/json;charset=\nucs2",
        "application/json\x0b;\x0c charset=ucs2\r",
        "application/jsonx; charset=ucs2",
        "application/vnd.wap.mms-message; charset=ISO-8859-1",
        "text/plain; charset=ISO-8859-1",
        "",
        " ",
        ";charset=ucs2",
        " application/json",
    };
    // values assembled from the pieces that matter to the patterns, a fixed
    // sequence so that a difference is found again
    const char *pieces[] = {"application/json", "charset", "=", ";", " ", "\t", "\n", "ucs2",
                            "ISO-8859-1", "x", "\"", "CharSet", "charset=ucs2", "x=y",
                            "CHARSET=ISO-8859-1"};
    unsigned seed = 12345;
    for (int i = 0; i < 3000; i++) {
        std::string v = i % 3 ? "application/json" : "";
        int n = 1 + (int)(seed % 9);
        for (int k = 0; k < n; k++) {
            seed = seed * 1103515245u + 12345u;
            v += pieces[(seed >> 16) % (sizeof pieces / sizeof pieces[0])];
        }
        values.push_back(v);
    }
    for (const std::string &v : values) {
        SCOPED_TRACE("value '" + v + "'");
        http_request_t *req = http_request_create();
        req->request_contenttype = HTTP_CONTENTTYPE_TEXT;
        http_parse_http_header_content_type(req, v.c_str());
        PatternReading want = read_by_patterns(v);
        EXPECT_EQ(req->request_contenttype, want.contenttype);
        EXPECT_EQ(req->charset, want.charset);
        http_request_free(req);
    }
}

// ---- replies ---------------------------------------------------------------------------------------

TEST_F(HttpServerTest, RepliesByteForByte)
{
    const std::string head = "HTTP/1.1 ";
    const std::string stamp = "\r\nDate: *\r\nServer: " + name_ + "\r\n";
    const struct {
        const char *what;
        std::function<void(http_request_t *)> set;
        std::string reply;
    } cases[] = {
        {"204: no length, no chunks, no body",
         [](http_request_t *r) { r->status = 204; },
         head + "204 No Content" + stamp + "Content-Type: text/plain\r\n\r\n"},
        {"401 asking for Basic credentials",
         [](http_request_t *r) {
             r->status = 401;
             r->wwwprompt = 1;
             vbuf_append(&r->statustext, "no");
         },
         head + "401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" + name_ + "\"" + stamp +
             "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nno\r\n0\r\n\r\n"},
        {"401 without the prompt",
         [](http_request_t *r) { r->status = 401; },
         head + "401 Unauthorized\r\nWWW-Authenticate: X-ZORV" + stamp +
             "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"402", [](http_request_t *r) { r->status = 402; },
         head + "402 Payment required" + stamp +
             "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"a status of no name", [](http_request_t *r) { r->status = 418; },
         head + "418 Unknown" + stamp +
             "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"a reason phrase of the request's own",
         [](http_request_t *r) {
             r->status = 202;
             r->statusline = "Queued";
         },
         head + "202 Queued" + stamp +
             "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"SOAP: UTF-8 on the wire, its length counted after the conversion, never chunked",
         [](http_request_t *r) {
             r->status = 200;
             r->response_contenttype = HTTP_CONTENTTYPE_SOAP;
             vbuf_append(&r->statustext, "caf\xE9");
         },
         head + "200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: 5\r\n\r\n"
                "caf\xC3\xA9"},
        {"JSON, chunked, no Date or Server",
         [](http_request_t *r) {
             r->status = 200;
             r->response_contenttype = HTTP_CONTENTTYPE_JSON;
             vbuf_append(&r->statustext, "{}");
         },
         head + "200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
                "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
        {"no type at all",
         [](http_request_t *r) {
             r->status = 200;
             r->response_contenttype = HTTP_CONTENTTYPE_NONE;
         },
         head + "200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"extra header lines after the framing",
         [](http_request_t *r) {
             r->status = 200;
             r->response_contenttype = HTTP_CONTENTTYPE_XML;
             vbuf_append(r->request_headers, "X-Extra: 1\r\n");
             vbuf_append(&r->statustext, "<a/>");
         },
         head + "200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: 4\r\n"
                "X-Extra: 1\r\n\r\n<a/>"},
        {"the request's cookies returned for its host without the port",
         [](http_request_t *r) { r->status = 200; },
         head + "200 OK" + stamp +
             "Content-Type: text/plain\r\nSet-Cookie: a=1;Version=1\r\n"
             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"forceclose: closed, with a length",
         [](http_request_t *r) {
             r->status = 200;
             r->forceclose = 1;
             vbuf_append(&r->statustext, "bye");
         },
         head + "200 OK" + stamp +
             "Content-Type: text/plain\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye"},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        server_->set_handler(k.set);
        // only the cookie case sends one
        std::string cookie = strstr(k.what, "cookies") ? "Cookie: a=1\r\n" : "";
        EXPECT_EQ(exchange("GET /r HTTP/1.1\r\nHost: www.example.com:8080\r\n" + cookie + "\r\n"),
                  k.reply);
        ASSERT_TRUE(server_->wait_closed(++n, 10000));
    }
}

// ---- the header block --------------------------------------------------------------------------------

TEST_F(HttpServerTest, HeaderFieldsAsRead)
{
    // names and values as the block gives them: a folded field joined with
    // its continuation lines, the white space after ":" dropped and the
    // rest kept
    std::vector<std::pair<std::string, std::string>> seen;
    std::mutex m;
    server_->set_handler([&](http_request_t *req) {
        std::lock_guard<std::mutex> g(m);
        for (int i = 0; i < pbuf_size(req->headers); i++) {
            auto *f = (rfc822_headerfield_t *)pbuf_getat(req->headers, i);
            seen.emplace_back(f->key, f->value);
        }
    });
    exchange("GET /h HTTP/1.0\r\nX-A: one\r\nX-Folded: two\r\n  three\r\n\tfour\r\n"
             "X-Empty:\r\nX-Blanks: \t five \r\nX-Colons: a:b: c\r\nX-Fold-One:\r\n \r\n\r\n");
    ASSERT_TRUE(server_->wait_closed(1, 10000));
    std::lock_guard<std::mutex> g(m);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"X-A", "one"},       {"X-Folded", "two  three\tfour"}, {"X-Empty", ""},
        {"X-Blanks", "five "}, {"X-Colons", "a:b: c"},            {"X-Fold-One", ""},
    };
    EXPECT_EQ(seen, want);
}

// A field line that another reader of the same bytes (a proxy before us)
// may take another way is refused with the connection: a name with white
// space or a control byte, an empty name, a line without ":" that does not
// continue a field. The body it announces is never read as a request, and
// no request of the connection reaches the handler. A folded field is
// still read, and its request answered.
TEST_F(HttpServerTest, FieldLinesReadOtherwiseByOthersAreRefused)
{
    const std::string smuggled = "GET /admin/info HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string length = std::to_string(smuggled.size());
    const std::string post = "POST /f HTTP/1.1\r\nHost: h\r\n";
    const struct {
        const char *what;
        std::string head;
    } cases[] = {
        {"a blank before the colon", "Content-Length : " + length + "\r\n"},
        {"a tab before the colon", "Content-Length\t: " + length + "\r\n"},
        {"Transfer-Encoding with a blank", "Transfer-Encoding : chunked\r\nContent-Length: " + length +
                                               "\r\n"},
        {"a line without colon", "Content-Length: " + length + "\r\nNoColon\r\n"},
        {"a line of one character", "X\r\nContent-Length: " + length + "\r\n"},
        {"an empty name", ": nameless\r\nContent-Length: " + length + "\r\n"},
        {"a control byte in the name", "X-A\x01B: 1\r\nContent-Length: " + length + "\r\n"},
        {"DEL in the name", "X-A\x7f: 1\r\nContent-Length: " + length + "\r\n"},
        {"a blank inside the name", "X A: 1\r\nContent-Length: " + length + "\r\n"},
        {"a bare CR inside a field", "X-A: y\rContent-Length: " + length + "\r\n"},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::string got = exchange(post + k.head + "\r\n" + smuggled);
        ASSERT_TRUE(server_->wait_closed(++n, 20000));
        EXPECT_EQ(got, error_reply("400 Bad request", "Invalid header."));
        auto reqs = server_->requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().url, "/f"); // nothing after it was read as a request
        EXPECT_EQ(reqs.back().headers_rc, -1);
        EXPECT_EQ(reqs.back().body_rc, -99); // the body never read
    }
    // the first field line begins with white space: nothing to continue
    std::string got = exchange("GET /f HTTP/1.1\r\n Host: h\r\n\r\n");
    ASSERT_TRUE(server_->wait_closed(++n, 20000));
    EXPECT_EQ(got, error_reply("400 Bad request", "Invalid header."));
    EXPECT_EQ(server_->requests().size(), (size_t)n);

    // a folded field with the length after it: the body is the body
    got = exchange(post + "X-Folded: a\r\n b\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(server_->wait_closed(++n, 20000));
    EXPECT_EQ(got, text_reply("200 OK", "POST /f\nabc", true));
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), (size_t)n);
    EXPECT_EQ(reqs.back().body, "abc");
    EXPECT_EQ(reqs.back().headers_rc, 0);
    // the general log names the refusal, never the peer's bytes
    std::string log = general_log();
    EXPECT_NE(log.find("header block refused: invalid field line"), std::string::npos) << log;
}

TEST_F(HttpServerTest, HeaderBlocksBeyondTheBoundsAreRefused)
{
    std::string many, wide;
    for (int i = 0; i < 2000; i++)
        many += "X-H" + std::to_string(i) + ": v\r\n";
    wide = "X-Wide: " + std::string(70000, 'w') + "\r\n";
    std::string folded = "X-Folded: a\r\n";
    for (int i = 0; i < 40; i++)
        folded += " " + std::string(2000, 'f') + "\r\n";
    const struct {
        const char *what;
        std::string headers, message;
    } cases[] = {
        {"2,000 fields", many, "Header too large."},
        {"one line of 70,000 bytes", wide, "Header too large."},
        {"a field folded beyond 64 KiB", folded, "Header too large."},
        {"a NUL in a value", std::string("X-Nul: a\0b\r\n", 12), "Invalid header."},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::string got = exchange("GET /h HTTP/1.1\r\nHost: h\r\n" + k.headers +
                                   "\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(server_->wait_closed(++n, 20000));
        EXPECT_EQ(got, error_reply("400 Bad request", k.message));
        auto reqs = server_->requests();
        EXPECT_EQ(reqs.back().headers_rc, -1);
        EXPECT_EQ(reqs.back().url, "/h"); // nothing after it was read as a request
    }
}

// A GET is answered without reading a body, so one it announces would be
// read as the next request: the answer closes the connection.
TEST_F(HttpServerTest, HeaderBlocksAtTheBoundsAreRead)
{
    // each bound taken to its last byte or field is read, one more refused
    auto fields = [](int n) {
        std::string h = "Host: h\r\n";
        for (int i = 1; i < n; i++)
            h += "X-H" + std::to_string(i) + ": v\r\n";
        return h;
    };
    // "X-W: " and the value: the line's length
    auto line = [](int len) { return "X-W: " + std::string((size_t)len - 5, 'w') + "\r\n"; };
    // "X-F: " 100 bytes, then a continuation line: the joined field's length
    auto folded = [](int len) {
        return "Host: h\r\nX-F: " + std::string(100, 'a') + "\r\n " +
               std::string((size_t)len - 106, 'b') + "\r\n";
    };
    const struct {
        const char *what;
        std::string headers;
        int rc;
        size_t longest; // the longest value read
    } cases[] = {
        {"1,000 fields", fields(RFC822_MAX_FIELDS), 0, 1},
        {"1,001 fields", fields(RFC822_MAX_FIELDS + 1), -1, 0},
        {"a line of 64 KiB", "Host: h\r\n" + line(RFC822_MAX_LINE), 0, RFC822_MAX_LINE - 5},
        {"a line of 64 KiB and one", "Host: h\r\n" + line(RFC822_MAX_LINE + 1), -1, 0},
        {"a folded field of 64 KiB", folded(RFC822_MAX_LINE), 0, RFC822_MAX_LINE - 5},
        {"a folded field of 64 KiB and one", folded(RFC822_MAX_LINE + 1), -1, 0},
    };
    size_t longest = 0;
    std::mutex m;
    server_->set_handler([&](http_request_t *req) {
        std::lock_guard<std::mutex> g(m);
        for (int i = 0; i < pbuf_size(req->headers); i++)
            longest = std::max(
                longest, strlen(((rfc822_headerfield_t *)pbuf_getat(req->headers, i))->value));
    });
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        {
            std::lock_guard<std::mutex> g(m);
            longest = 0;
        }
        exchange("GET /h HTTP/1.0\r\n" + k.headers + "\r\n");
        ASSERT_TRUE(server_->wait_closed(++n, 20000));
        EXPECT_EQ(server_->requests().back().headers_rc, k.rc);
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(longest, k.longest);
    }
}

TEST_F(HttpServerTest, EachRequestOfAConnectionStartsAfresh)
{
    // what one request brought (credentials, forwarded addresses, cookies,
    // a body beyond the storage a request keeps) is not seen by the next
    // on the same connection
    struct Seen {
        int fields;
        std::string url, host, body, user, remote_host, remote_port, soapaction;
        bool jar;
        int charset, contenttype;
    };
    std::vector<Seen> seen;
    std::mutex m;
    server_->set_handler([&](http_request_t *req) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back({pbuf_size(req->headers), zorvtest::text(&req->url), zorvtest::text(&req->host),
                        zorvtest::text(req->data), req->authusername ? req->authusername : "",
                        req->remote_host ? req->remote_host : "",
                        req->remote_port ? req->remote_port : "",
                        req->soapaction ? req->soapaction : "", req->jar != nullptr, req->charset,
                        req->request_contenttype});
    });
    const std::string body(100000, 'b');
    exchange("POST /a HTTP/1.1\r\nHost: one\r\nAuthorization: Basic dTpw\r\n"
             "X-Forwarded-For: 192.0.2.1\r\nX-Forwarded-SourcePort: 99\r\nSOAPAction: act\r\n"
             "Cookie: a=1\r\nContent-Type: application/json; charset=ISO-8859-1\r\n"
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
             "GET /b?x=1 HTTP/1.1\r\nHost: two\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(server_->wait_closed(1, 20000));
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].fields, 8);
    EXPECT_EQ(seen[0].body, body);
    EXPECT_EQ(seen[0].user, "u");
    EXPECT_EQ(seen[0].remote_host, "192.0.2.1");
    EXPECT_TRUE(seen[0].jar);
    const Seen &b = seen[1];
    EXPECT_EQ(b.fields, 2);
    EXPECT_EQ(b.url, "/b?x=1");
    EXPECT_EQ(b.host, "two");
    EXPECT_EQ(b.body, "");
    EXPECT_EQ(b.user, "");
    EXPECT_EQ(b.remote_host, "");
    EXPECT_EQ(b.remote_port, "");
    EXPECT_EQ(b.soapaction, "");
    EXPECT_FALSE(b.jar);
    EXPECT_EQ(b.charset, -1);
    EXPECT_EQ(b.contenttype, HTTP_CONTENTTYPE_TEXT); // the server loop's preset
}

TEST_F(HttpServerTest, AGetAnnouncingABodyIsAnsweredThenClosed)
{
    // a closing reply keeps the transfer coding the request announced
    for (const auto &[announce, chunked] :
         {std::pair<std::string, bool>{"Content-Length: 5\r\n\r\nhello", false},
          {"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true}}) {
        SCOPED_TRACE(announce);
        size_t before = server_->requests().size();
        std::string got =
            exchange("GET /a HTTP/1.1\r\nHost: h\r\n" + announce + "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(got, text_reply("200 OK", "GET /a\n", false, chunked));
        auto reqs = server_->requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().body, "");
        EXPECT_EQ(reqs.back().forceclose, 1);
    }
    // a GET with a length of 0 keeps the connection
    std::string got = exchange("GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"
                               "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(got, text_reply("200 OK", "GET /a\n", true) + text_reply("200 OK", "GET /b\n", true));
}

// ---- bodies ---------------------------------------------------------------------------------------------

// A chunked body is decoded (its chunks would otherwise be read as the
// next request), within the body's deadline and HTTP_MAX_BODY; with a
// Content-Length too the chunks decide and the connection closes after.
TEST_F(HttpServerTest, ChunkedBodiesAreDecoded)
{
    const std::string chunks = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
    const struct {
        const char *what;
        std::string request;
        bool keep;
    } cases[] = {
        {"chunks with extensions and a trailer, then the next request",
         "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, true},
        {"the coding's name in another case",
         "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunks, true},
        {"chunks win over a Content-Length, and the connection closes",
         "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunks,
         false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        size_t before = server_->requests().size();
        std::string got = exchange(k.request + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string want = k.keep ? text_reply("200 OK", "POST /c\nhello world", true) +
                                        text_reply("200 OK", "GET /next\n", true)
                                  : text_reply("200 OK", "POST /c\nhello world", false, true);
        EXPECT_EQ(got, want);
        auto reqs = server_->requests();
        ASSERT_EQ(reqs.size(), before + (k.keep ? 2 : 1));
        EXPECT_EQ(reqs[before].body, "hello world");
        EXPECT_EQ(reqs[before].contentlength, 11);
    }
}

// Framing that cannot be trusted is answered 400 and the connection
// closed; a body cut short ends the connection without an answer. Nothing
// of such a request is ever read as the next one.
TEST_F(HttpServerTest, RefusedFramingIsAClearError)
{
    const std::string post = "POST /f HTTP/1.1\r\nHost: h\r\n";
    const std::string te = post + "Transfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char *what;
        std::string request;
        std::string message; // "" for no answer at all
    } cases[] = {
        {"Content-Length 99999999999", post + "Content-Length: 99999999999\r\n\r\nabc",
         "Content too large."},
        {"Content-Length over 16 MiB", post + "Content-Length: 16777217\r\n\r\nabc",
         "Content too large."},
        {"Content-Length -5", post + "Content-Length: -5\r\n\r\nabc", "Invalid Content-Length."},
        {"Content-Length abc", post + "Content-Length: abc\r\n\r\nabc", "Invalid Content-Length."},
        {"Content-Length +5", post + "Content-Length: +5\r\n\r\nabcde", "Invalid Content-Length."},
        {"two that differ", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef",
         "Invalid Content-Length."},
        {"a list in one", post + "Content-Length: 5, 5\r\n\r\nabcde", "Invalid Content-Length."},
        {"on a GET too", "GET /f HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
         "Invalid Content-Length."},
        {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "Unsupported Transfer-Encoding."},
        {"identity", post + "Transfer-Encoding: identity\r\n\r\n", "Unsupported Transfer-Encoding."},
        {"chunk size ffffffffffffffff", te + "ffffffffffffffff\r\nabc", "Invalid chunked body."},
        {"chunk size of 17 digits", te + "10000000000000005\r\nhello\r\n0\r\n\r\n",
         "Invalid chunked body."},
        {"chunk size zz", te + "zz\r\nabc", "Invalid chunked body."},
        {"an empty chunk size", te + "\r\nabc", "Invalid chunked body."},
        {"a chunk longer than its size", te + "3\r\nhello\r\n0\r\n\r\n", "Invalid chunked body."},
        {"a chunk-size line over 2048 characters", te + "1;" + std::string(3000, 'e') + "\r\n",
         "Invalid chunked body."},
        {"chunks over 16 MiB", te + "1000001\r\nabc", "Content too large."},
        {"a request line of 10 KB", "GET /" + std::string(10240, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
         "Request line too long."},
        {"a NUL in the request line", std::string("GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n", 31),
         "Invalid request line."},
        {"a bare CR in the request line", "GET /a\rb HTTP/1.1\r\nHost: h\r\n\r\n",
         "Invalid request line."},
        {"headers cut by the close", "GET /f HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n", ""},
        {"a short body, then the client closes", post + "Content-Length: 10\r\n\r\nabc", ""},
        {"a truncated chunk", te + "5\r\nhel", ""},
        {"chunks without their last one", te + "5\r\nhello\r\n", ""},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::string got = exchange(k.request);
        ASSERT_TRUE(server_->wait_closed(++n, 20000));
        EXPECT_EQ(got, k.message.empty() ? "" : error_reply("400 Bad request", k.message));
    }
    // none of them reached the handler: every recorded request failed a reader
    for (const ReadRequest &r : server_->requests()) {
        EXPECT_TRUE(r.headers_rc != 0 || r.body_rc != 0) << r.url;
        EXPECT_EQ(r.url.rfind("/f", 0) == 0 || r.url.rfind("/a", 0) == 0, true) << r.url;
    }
    // the body cut short: the bytes read, a negative count
    for (const ReadRequest &r : server_->requests())
        if (r.body_rc == -1 && r.contentlength < 0)
            return;
    ADD_FAILURE() << "no request with a negative count";
}

// ---- one connection read directly ------------------------------------------------------------------

// The readers on a connection object of their own over a socket pair, the
// writing end kept by the test.
class HttpDirectTest : public HttpServerTest {
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        mine_ = connector_createchild(c_);
        fresh_connection();
    }

    // a new socket pair as the connection, the one before closed
    void fresh_connection()
    {
        close_connection();
        if (sv_[1] >= 0)
            close(sv_[1]);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
        fd_fb_create(mine_->FD, sv_[0]);
        closed_ = false;
    }

    void TearDown() override
    {
        close_connection();
        if (sv_[1] >= 0)
            close(sv_[1]);
        HttpServerTest::TearDown();
    }

    // the close sequence of a connection others may still be reading
    void close_connection()
    {
        if (closed_ || sv_[0] < 0)
            return;
        closed_ = true;
        fd_abort(mine_->FD);
        BUFF *fb = fd_fb_get_for_close(mine_->FD);
        fd_fb_release(mine_->FD, fb);
        fd_fb_release(mine_->FD, fb);
    }

    void send_bytes(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t w = send(sv_[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(w, 0);
            done += (size_t)w;
        }
    }

    // true once our end of the pair is closed: the peer reads its end
    bool peer_sees_close()
    {
        for (int i = 0; i < 50; i++) {
            pollfd p = {sv_[1], POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                char c;
                ssize_t r = recv(sv_[1], &c, 1, MSG_DONTWAIT);
                if (r == 0)
                    return true;
                if (r < 0 && errno != EAGAIN)
                    return true;
            }
        }
        return false;
    }

    connectorchild_t *mine_ = nullptr;
    int sv_[2] = {-1, -1};
    bool closed_ = false;
};

// Pipelined requests of every size, sent at once, are read one after the
// other however they fall across the read buffer: request lines, header
// lines and bodies cut by its end, and a body longer than the buffer.
TEST_F(HttpDirectTest, PipelinedRequestsAcrossTheReadBuffer)
{
    struct Sent {
        std::string url, body;
    };
    std::vector<Sent> sent;
    std::string bytes;
    for (int i = 0; i < 240; i++) {
        std::string url = "/r" + std::to_string(i) + "?" + std::string((size_t)(i * 13) % 300, 'q');
        std::string body = i == 120 ? std::string(40000, 'B') : std::string((size_t)(i * 37) % 500, 'b');
        if (i % 3 == 0)
            body.clear();
        std::string req = (body.empty() ? "GET " : "POST ") + url + " HTTP/1.1\r\nHost: h\r\n" +
                          "X-Pad: " + std::string((size_t)(i * 7) % 90, 'x') + "\r\n";
        if (!body.empty())
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        bytes += req + "\r\n" + body;
        sent.push_back({url, body});
    }
    ASSERT_GT(bytes.size(), 4u * BUFF_RBUF_SIZE);
    std::thread writer([&] {
        send_bytes(bytes);
        shutdown(sv_[1], SHUT_WR);
    });
    size_t got = 0;
    for (;;) {
        int timeout = 0;
        http_request_t *req = http_read_requestline(mine_, &timeout);
        if (!req)
            break;
        deadline_t d;
        deadline_init(50, &d);
        ASSERT_EQ(http_read_headers(req, &d), 0) << got;
        ASSERT_EQ(http_readbody(req, &d, mine_->FD), 0) << got;
        ASSERT_LT(got, sent.size());
        EXPECT_EQ(zorvtest::text(&req->url), sent[got].url);
        EXPECT_EQ(zorvtest::text(req->data), sent[got].body) << got;
        http_request_free(req);
        got++;
    }
    writer.join();
    EXPECT_EQ(got, sent.size());
    // every reference a request took is back: only the owner's is left
    EXPECT_EQ(mine_->FD->refcount, 1);
}

// A close asked for while a request is being read is seen before the next
// part of it is read, and before the next request: nothing more is read,
// and the descriptor is closed once the request is let go. Without a close
// the next pipelined request is read as usual.
TEST_F(HttpDirectTest, ACloseBetweenThePartsOfARequestIsSeen)
{
    enum When { kNone, kAfterRequestLine, kAfterHeaders, kReplacedAfterHeaders, kAfterBody };
    struct Case {
        When when;
        int headers_rc, body_rc;
        bool next_read;
    } cases[] = {
        {kNone, 0, 0, true},
        {kAfterRequestLine, -1, -99, false},
        {kAfterHeaders, 0, -1, false},
        {kReplacedAfterHeaders, 0, -1, false},
        {kAfterBody, 0, 0, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.when);
        fresh_connection();
        send_bytes("POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                   "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
        int timeout = 0;
        http_request_t *req = http_read_requestline(mine_, &timeout);
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(zorvtest::text(&req->url), "/first");
        int other[2] = {-1, -1};
        if (k.when == kAfterRequestLine)
            close_connection();
        deadline_t d;
        deadline_init(20, &d);
        int hr = http_read_headers(req, &d);
        EXPECT_EQ(hr, k.headers_rc);
        if (k.when == kAfterHeaders)
            close_connection();
        if (k.when == kReplacedAfterHeaders) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
            send(other[1], "zzz", 3, MSG_NOSIGNAL);
            close_connection();
            closed_ = false;
            fd_fb_create(mine_->FD, other[0]);
        }
        int br = -99;
        if (hr == 0) {
            br = http_readbody(req, &d, mine_->FD);
            EXPECT_EQ(zorvtest::text(req->data), br == 0 ? "abc" : "");
        } else {
            EXPECT_EQ(req->forceclose, 1);
        }
        EXPECT_EQ(br, k.body_rc);
        if (k.when == kAfterBody)
            close_connection();
        http_request_free(req);
        if (k.when != kNone) {
            // the handle read from is closed: the last reference was the request's
            EXPECT_TRUE(peer_sees_close());
        }
        if (other[1] >= 0)
            shutdown(other[1], SHUT_WR);
        http_request_t *next = http_read_requestline(mine_, &timeout);
        EXPECT_EQ(next != nullptr, k.next_read);
        if (next) {
            EXPECT_EQ(zorvtest::text(&next->url), "/next");
        }
        http_request_free(next);
        if (k.when == kNone) {
            EXPECT_EQ(mine_->FD->refcount, 1);
        }
        if (other[1] >= 0)
            close(other[1]);
    }
}

// ---- curl --------------------------------------------------------------------------------------------------

class HttpCurlTest : public HttpServerTest {
protected:
    void SetUp() override
    {
        int status = -1;
        zorvtest::run_command("curl --version >/dev/null 2>&1", &status);
        if (status != 0)
            GTEST_SKIP() << "curl not installed";
        HttpServerTest::SetUp();
    }
    std::string url(const std::string &path)
    {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    std::string curl(const std::string &args)
    {
        return zorvtest::run_command("curl -s -S --max-time 20 " + args + " 2>&1");
    }
};

TEST_F(HttpCurlTest, BasicCredentials)
{
    EXPECT_EQ(curl("-u 'ruser:s3/c@r:e%t' " + url("/auth")), "GET /auth\n");
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].authuser, "ruser");
    EXPECT_EQ(server_->requests()[0].authpass, "s3/c@r:e%t");
}

TEST_F(HttpCurlTest, Http10)
{
    EXPECT_EQ(curl("--http1.0 " + url("/old?a=1")), "GET /old?a=1\n");
    ASSERT_TRUE(server_->wait_closed(1, 10000));
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].protocol, 10);
}

TEST_F(HttpCurlTest, TwoUrlsOnOneConnection)
{
    EXPECT_EQ(curl(url("/one") + " " + url("/two")), "GET /one\nGET /two\n");
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].connection, 1);
    EXPECT_EQ(reqs[1].connection, 1);
    EXPECT_EQ(reqs[1].url, "/two");
}

TEST_F(HttpCurlTest, AChunkedUploadIsOneBody)
{
    std::string body;
    for (int i = 0; i < 20000; i++)
        body += "line " + std::to_string(i) + "\n";
    std::string file = dir_.file("upload.txt");
    ASSERT_TRUE(zorvtest::write_file(file, body));
    std::string got = curl("-H 'Transfer-Encoding: chunked' -H 'Content-Type: text/plain' "
                           "--data-binary @" + file + " " + url("/up") + " -o " +
                           dir_.file("reply.txt"));
    EXPECT_EQ(got, "");
    EXPECT_EQ(zorvtest::read_file(dir_.file("reply.txt")), "POST /up\n" + body);
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].contentlength, (int)body.size());
    EXPECT_EQ(reqs[0].body, body);
}

} // namespace
