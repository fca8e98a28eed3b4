// The HTTP layer's client side: requests written byte for byte, and
// responses read from a handler of Debian's python3 http.server over
// loopback TCP: a Content-Length body, chunks with extensions, HTTP/1.1
// and HTTP/1.0 bodies read to the close, an interim 100, a body cut by a
// close, refused lengths and chunks, and cookies kept between requests.
// zorv-real: http
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "childproc.h"
#include "connector.h"
#include "http.h"
#include "io.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "tcp.h"
#include "url.h"
#include "tcppair.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

// The peer: raw responses per path from a BaseHTTPRequestHandler, which
// reads the requests (and their bodies) itself.
const char *const kPeer = R"PY(
import http.server, sys

RAW = {
    "/length": (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", False),
    "/chunks": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"5;ext=a\r\nhello\r\n6;x=\"y\"\r\n world\r\n0\r\nX-T: 1\r\n\r\n", False),
    "/close11": (b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nread to the end", True),
    "/close10": (b"HTTP/1.0 200 OK\r\nServer: old\r\n\r\nread to the end 1.0", True),
    "/continue": (b"HTTP/1.1 100 Continue\r\n\r\n"
                  b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", False),
    "/nocontent": (b"HTTP/1.1 204 No Content\r\n\r\n", False),
    "/cut": (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly some", True),
    "/cutchunk": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", True),
    "/huge": (b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nx", True),
    "/hugechunk": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\nx", True),
    "/badchunk": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nx", True),
    "/badlength": (b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nx", True),
    "/nostatus": (b"garbage\r\n\r\n", True),
    "/longheader": (b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 70000 + b"\r\nContent-Length: 0\r\n\r\n",
                    True),
    "/manyheaders": (b"HTTP/1.1 200 OK\r\n" + b"X-H: v\r\n" * 1001 + b"Content-Length: 0\r\n\r\n",
                     True),
    "/cookies": (b"HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Path=/; HttpOnly\r\n"
                 b"Set-Cookie: lang=en; Max-Age=600; Path=/app\r\n"
                 b"Set-Cookie2: v=2; Version=1; Path=/app\r\nContent-Length: 0\r\n\r\n", False),
}

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if "echo" in self.path:
            text = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items()).encode()
            text += b"body:" + body
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(text) + text)
            return
        raw, close = RAW[self.path]
        self.wfile.write(raw)
        self.wfile.flush()
        if close:
            self.close_connection = True

    do_GET = answer
    do_POST = answer

server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Drives http_send_request and http_read_reqresponse against a live Python server. SetUp publishes
// an outgoing connector, makes one child of it and starts the peer, whose printed port
// connect_peer then dials. A test calls connect_peer, then send and read_response in turn; both
// work on the buffer at cc_->FD and share jar_, so a cookie taken from one reply can go out with a
// later request. A response belongs to the test, which destroys it. The peer serves one connection
// at a time, so an old one must be closed before a new one is answered.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        // Checked before anything is created: a skip in SetUp still runs TearDown, which takes the
        // null log_ as the sign that there is nothing to release.
        if (access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "Debian's python3 not installed";
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        c_ = connector_create("web-out");
        c_->type = CONNECTOR_TYPE_OUTGOING;
        c_->protocol = PROTOCOL_HTTP;
        connector_add(c_);
        connconf_t *d = connector_conf_begin(c_);
        d->urlhost = xstrdup("127.0.0.1");
        // The cookies with Path=/app are judged against this path, of which /app is a prefix,
        // although the request that fetches them asks for /cookies.
        d->url = xstrdup("/app/page");
        connector_conf_publish(c_);
        connector_setflags(c_, 0, CONN_F_PDULOG);
        connector_set_loglevels(c_, XLOG_INFO, XLOG_INFO);
        cc_ = connector_createchild(c_);
        jar_ = cookiejar_create();
        ASSERT_TRUE(zorvtest::write_file(dir_.file("peer.py"), kPeer));
        ASSERT_TRUE(peer_.start({"/usr/bin/python3", dir_.file("peer.py")}, dir_.file("peer.out")));
        // The script prints this line after HTTPServer has bound and is listening, so a connect
        // made from here on cannot come too early. It binds port 0, which lets the system choose a
        // free port.
        ASSERT_TRUE(peer_.wait_for_output("PORT ", 20000)) << peer_.output();
        std::string out = peer_.output();
        // Skips the five characters of "PORT "; stoi then stops at the line end after the digits.
        port_ = std::stoi(out.substr(out.find("PORT ") + 5));
    }

    void TearDown() override
    {
        if (!log_)
            return;
        // Taken down roughly in reverse: the connection goes before the peer it leads to, and the
        // log service, made before the connectors, goes after them.
        disconnect();
        peer_.stop();
        cookiejar_free(jar_);
        zorvtest::release_connectors();
        log_.reset();
    }

    bool connect_peer()
    {
        // HTTPServer handles one connection until it closes, and a kept HTTP/1.1 connection does
        // not end by itself. With the old one left open, the new one would connect but its request
        // would get no answer.
        disconnect();
        vbuf_t port;
        vbuf_init0(&port);
        vbuf_appendint(&port, port_);
        int fd = tcp_make_connection("127.0.0.1", &port);
        // Freed before fd is tested, so both ways out leave nothing allocated.
        vbuf_freeptr(&port);
        if (fd < 0)
            return false;
        // From here the descriptor is reached through the buffer at cc_->FD; the fixture ends the
        // connection by releasing that buffer and does not call close itself.
        fd_fb_create(cc_->FD, fd);
        connected_ = true;
        return true;
    }

    void disconnect()
    {
        // Makes a call without a connection harmless: connect_peer calls this before its first
        // connection, and TearDown calls it whether or not the test connected.
        if (!connected_)
            return;
        BUFF *fb = fd_fb_get_for_close(cc_->FD);
        // Two releases for two calls: the get just above and the fd_fb_create in connect_peer.
        fd_fb_release(cc_->FD, fb);
        fd_fb_release(cc_->FD, fb);
        connected_ = false;
    }

    // sends a request for the path on the current connection
    int send(const std::string &path, const std::string &body = "", int protocol = 11)
    {
        http_request_t *req = http_request_create();
        // Takes Host and URL from the connector. The URL is then emptied and replaced by the
        // test's path; without the vbuf_init, "/length" would be appended to "/app/page" and the
        // peer has no entry for the result.
        http_request_set_url(req, nullptr, c_);
        vbuf_init(&req->url);
        vbuf_append(&req->url, path.c_str());
        // The version is written as two digits: 11 is HTTP/1.1 and 10 is HTTP/1.0.
        req->protocol = protocol;
        vbuf_append(req->data, body.c_str());
        int rc = http_send_request(req, cc_->FD, 0, jar_);
        http_request_free(req);
        return rc;
    }

    // A failed read also yields a response object, with a negative status, so the tests look at
    // its fields without a null check. Cookies in the reply are stored in jar_.
    http_response_t *read_response()
    {
        deadline_t d;
        deadline_init(100, &d);
        return http_read_reqresponse(cc_, cc_->FD, &d, jar_);
    }

    std::string body(const http_response_t *res)
    {
        // Built from pointer and length, so the comparison covers the whole body even if it holds
        // a NUL.
        return std::string(res->data->ptr, res->data->len);
    }

    // Declared before log_ and peer_, so it is destroyed after them: the log files and the script
    // live in this directory.
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    zorvtest::ChildProcess peer_;
    int port_ = 0;
    bool connected_ = false;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    cookiejar_t *jar_ = nullptr;
};

// Covers each way a body can end. In /chunks the extensions and the trailer vanish: 5 bytes
// "hello" and 6 bytes " world" give "hello world". /nocontent has neither length nor body and the
// peer keeps the connection open, so the reader must finish at the blank line instead of waiting
// for a close.
TEST_F(HttpClientTest, ResponsesReadFromPythonsServer)
{
    const struct {
        const char *path;
        // A status of -2 means the connection closed inside a body, and what had arrived is kept;
        // -1 means the reply was refused, with an empty body. forceclose is 1 where the body was
        // delimited by the close. For /nostatus, which has no version to read, protocol is
        // expected to be 10.
        int status, protocol, forceclose;
        std::string body;
    } cases[] = {
        {"/length", 200, 11, 0, "hello"},
        {"/chunks", 200, 11, 0, "hello world"},
        {"/close11", 200, 11, 1, "read to the end"},
        // a 1.0 body without a length is read to the close, not taken as empty
        {"/close10", 200, 10, 1, "read to the end 1.0"},
        {"/nocontent", 204, 11, 0, ""},
        {"/cut", -2, 11, 0, "only some"},
        {"/cutchunk", -2, 11, 0, "hel"},
        {"/huge", -1, 11, 0, ""},
        {"/hugechunk", -1, 11, 0, ""},
        {"/badchunk", -1, 11, 0, ""},
        {"/badlength", -1, 11, 0, ""},
        {"/nostatus", -1, 10, 0, ""},
        {"/longheader", -1, 11, 0, ""},
        {"/manyheaders", -1, 11, 0, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.path);
        // A new connection for each case, because several replies end in a close and the refused
        // ones can leave unread bytes that would be taken for the next reply.
        ASSERT_TRUE(connect_peer());
        ASSERT_EQ(send(k.path), 0);
        http_response_t *res = read_response();
        EXPECT_EQ(res->status, k.status);
        EXPECT_EQ(res->protocol, k.protocol);
        EXPECT_EQ(res->forceclose, k.forceclose);
        EXPECT_EQ(body(res), k.body);
        http_response_destroy(res);
    }
}

// A kept connection carries one response after the other; an interim 100
// comes back on its own and the final answer follows it.
TEST_F(HttpClientTest, AnInterimResponseThenTheAnswer)
{
    ASSERT_TRUE(connect_peer());
    ASSERT_EQ(send("/continue"), 0);
    // The peer writes both responses in one go, so this read must stop at the blank line after the
    // 100 and leave the rest in the buffer for the next read, which has no request of its own.
    http_response_t *res = read_response();
    EXPECT_EQ(res->status, 100);
    EXPECT_EQ(body(res), "");
    http_response_destroy(res);
    res = read_response();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(body(res), "ok");
    http_response_destroy(res);
    // the same connection serves the next request
    ASSERT_EQ(send("/length"), 0);
    // Shows that the reads before consumed exactly their own bytes: one too few or too many would
    // spoil this status line.
    res = read_response();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(body(res), "hello");
    http_response_destroy(res);
}

TEST_F(HttpClientTest, CookiesAreKeptAndSentBack)
{
    ASSERT_TRUE(connect_peer());
    ASSERT_EQ(send("/cookies"), 0);
    http_response_t *res = read_response();
    EXPECT_EQ(res->status, 200);
    http_response_destroy(res);
    // Two cookies from Set-Cookie and one from Set-Cookie2.
    ASSERT_EQ(pbuf_size(jar_->cookies), 3);
    // the connector's configured host and path set them
    const cookie_t *sid = cookiejar_find(jar_, "127.0.0.1", "/", "sid");
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(std::string(sid->value), "abc");
    ASSERT_NE(cookiejar_find(jar_, "127.0.0.1", "/app", "lang"), nullptr);

    // The path lies below both / and /app, so all three cookies apply. The peer answers a path
    // containing "echo" with the headers it received, one per line ending in a bare LF, followed
    // by the body.
    ASSERT_EQ(send("/app/echo", "payload"), 0);
    res = read_response();
    EXPECT_EQ(res->status, 200);
    std::string got = body(res);
    // The Set-Cookie2 cookie travels in a Cookie line of its own that starts with $Version; the
    // two plain ones share another line.
    EXPECT_NE(got.find("Cookie: $Version=\"1\";v=\"2\"\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Cookie: sid=\"abc\";lang=\"en\"\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Content-Length: 7\n"), std::string::npos) << got;
    EXPECT_NE(got.find("body:payload"), std::string::npos) << got;
    http_response_destroy(res);
    // elsewhere only the cookie of path /
    ASSERT_EQ(send("/echo"), 0);
    res = read_response();
    got = body(res);
    // /echo is not below /app, so lang must be gone; the line end right after sid shows that
    // nothing follows it.
    EXPECT_NE(got.find("Cookie: sid=\"abc\"\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("lang"), std::string::npos) << got;
    http_response_destroy(res);
}

// ---- requests as written -----------------------------------------------------------------------

class HttpRequestBytesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override
    {
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        c_ = connector_create("web-out");
        c_->type = CONNECTOR_TYPE_OUTGOING;
        c_->protocol = PROTOCOL_HTTP;
        connector_add(c_);
        connconf_t *d = connector_conf_begin(c_);
        d->urlhost = xstrdup("api.example.com");
        d->url = xstrdup("/send");
        // These credentials are not sent by themselves: the cases expect an Authorization line
        // only after a call that sets one.
        d->authusername = xstrdup("xuser");
        d->authpassword = xstrdup("xpass");
        d->xauth = xstrdup("");
        connector_conf_publish(c_);
        cc_ = connector_createchild(c_);
        ASSERT_GE(pair_.ours, 0);
        // The child writes to our end of the pair while received() reads the other end directly,
        // so no HTTP parser stands between the request and the comparison.
        fd_fb_create(cc_->FD, pair_.ours);
    }
    void TearDown() override
    {
        BUFF *fb = fd_fb_get_for_close(cc_->FD);
        // Again one release for the get and one for the create in SetUp.
        fd_fb_release(cc_->FD, fb);
        fd_fb_release(cc_->FD, fb);
        zorvtest::release_connectors();
        log_.reset();
    }
    // what the peer received
    std::string received()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        // MSG_DONTWAIT ends the loop once nothing more is queued, where a blocking recv would hang
        // on the open connection. It also drains the socket, so the next case starts empty.
        while ((n = recv(pair_.peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    zorvtest::TcpPair pair_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

TEST_F(HttpRequestBytesTest, RequestsByteForByte)
{
    const struct {
        const char *what;
        // A std::function and not a plain function pointer, since the case using the connector's
        // credentials captures this.
        std::function<void(http_request_t *)> build;
        int forceclose;
        std::string bytes;
    } cases[] = {
        {"a POST without a body carries no length, a type of NONE no type",
         [](http_request_t *r) { r->nmethod = HTTP_METHOD_POST; }, 0,
         "POST /send HTTP/1.1\r\nHost: api.example.com\r\n\r\n"},
        {"a form body",
         [](http_request_t *r) {
             // Content-Length and Content-Type appear because data and a type are set; the length
             // 3 is that of "a=1".
             r->nmethod = HTTP_METHOD_POST;
             r->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
             vbuf_append(r->data, "a=1");
         },
         0,
         "POST /send HTTP/1.1\r\nHost: api.example.com\r\nContent-Length: 3\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n\r\na=1"},
        {"closing on 1.1", [](http_request_t *) {}, 1,
         "GET /send HTTP/1.1\r\nHost: api.example.com\r\nConnection: close\r\n\r\n"},
        {"closing on 1.0 adds nothing", [](http_request_t *r) { r->protocol = 10; }, 1,
         "GET /send HTTP/1.0\r\nHost: api.example.com\r\n\r\n"},
        {"Basic credentials of the connector, then extra lines",
         [this](http_request_t *r) {
             // The credentials are kept apart from request_headers, yet are written ahead of the
             // lines appended there.
             http_request_set_auth(r, c_, nullptr);
             vbuf_append(r->request_headers, "X-A: 1\r\n");
         },
         0,
         "GET /send HTTP/1.1\r\nHost: api.example.com\r\nAuthorization: Basic eHVzZXI6eHBhc3M=\r\n"
         "X-A: 1\r\n\r\n"},
        {"credentials of a URL, long ones on one line",
         [](http_request_t *r) {
             // User name, colon and password make 36 + 1 + 49 = 86 bytes, which is 116 characters
             // in Base64. An encoder that wraps its lines would put a line break into the header.
             url_t *u = url_create("http://a-rather-long-user-name-for-the-test:"
                                   "and-an-even-longer-password-to-pass-72-characters@h/p");
             http_genauth_basic(r, nullptr, u);
             // The URL is freed before the request is sent, so the request must hold its own copy
             // of the credentials.
             url_free(u);
         },
         0,
         "GET /send HTTP/1.1\r\nHost: api.example.com\r\nAuthorization: Basic "
         "YS1yYXRoZXItbG9uZy11c2VyLW5hbWUtZm9yLXRoZS10ZXN0OmFuZC1hbi1ldmVuLWxvbmdlci1wYXNzd29yZC"
         "10by1wYXNzLTcyLWNoYXJhY3RlcnM=\r\n\r\n"},
        {"an unknown method is written as GET",
         [](http_request_t *r) { r->nmethod = HTTP_METHOD_UNKNOWN; }, 0,
         "GET /send HTTP/1.1\r\nHost: api.example.com\r\n\r\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        http_request_t *req = http_request_create();
        http_request_set_url(req, nullptr, c_);
        // Runs after http_request_set_url, so a case starts from a complete GET of /send and
        // changes just what it is about.
        k.build(req);
        // forceclose affects the header written, not the socket: later cases go on using the same
        // connection.
        EXPECT_EQ(http_send_request(req, cc_->FD, k.forceclose, nullptr), 0);
        EXPECT_EQ(received(), k.bytes);
        http_request_free(req);
    }
    http_request_t *req = http_request_create();
    // Without a buffer to write to, the send reports -1.
    EXPECT_EQ(http_send_request(req, nullptr, 0, nullptr), -1);
    http_request_free(req);
}

// HTTP_HEADERS is set by whoever submits a message: a value that would add
// a header of its own or change the request's framing is dropped.
TEST_F(HttpRequestBytesTest, MessageHeadersThatWouldSplitOrReframeAreDropped)
{
    QE *qe = qe_create();
    const std::string values[] = {
        "X-One: 1\r\n",                      // kept, its line end replaced
        "X-Two: 2",                          // kept
        "X-Evil: 1\r\nX-Injected: 2",        // a second header
        "X-Evil: 1\nHost: other",            // the same with a bare LF
        "X-Evil: 1\rX",                      // a bare CR
        std::string("X-Nul: a\0b", 10),      // a NUL
        "Content-Length: 0",                 // a second framing
        "transfer-encoding: chunked",
        "No colon here",
        "Bad Name: x",
        ": empty name",
    };
    // Added with an explicit length, so the NUL value arrives whole; cut at its NUL it would read
    // "X-Nul: a" and pass as a valid header.
    for (const std::string &v : values)
        qe_option_add2(qe, QAP_OPTION_HTTP_HEADERS, v.data(), (int)v.size());
    http_request_t *req = http_request_create();
    http_request_set_url(req, nullptr, c_);
    http_request_add_qe_headers(req, qe);
    // X-One came with a line end and X-Two without, and both finish with exactly one. A doubled
    // line end would be an empty line, ending the headers early and turning X-Two into body.
    EXPECT_EQ(std::string(req->request_headers->ptr, req->request_headers->len),
              "X-One: 1\r\nX-Two: 2\r\n");
    EXPECT_EQ(http_send_request(req, cc_->FD, 0, nullptr), 0);
    EXPECT_EQ(received(), "GET /send HTTP/1.1\r\nHost: api.example.com\r\nX-One: 1\r\nX-Two: 2\r\n\r\n");
    http_request_free(req);
    // Flushed first so that the warnings logged so far are in the file when it is read.
    logserver_flush();
    std::string general = zorvtest::read_file(log_->path("general"));
    size_t warnings = 0;
    // The p++ moves past the start of the last match, so each warning is counted once.
    for (size_t p = 0; (p = general.find("HTTP_HEADERS value dropped", p)) != std::string::npos; p++)
        warnings++;
    // Eleven values less the two kept.
    EXPECT_EQ(warnings, 9u) << general;
    qe_free(qe);

    // Authorization only where the request carries no credentials of its
    // own: the connector's Basic ones, set before the message's headers
    QE *auth = qe_create();
    qe_option_add(auth, QAP_OPTION_HTTP_HEADERS, "Authorization: Bearer t");
    // The same entry serves both rounds, each with a fresh request: without own credentials the
    // Bearer line is taken over, with them request_headers stays empty.
    for (bool own : {false, true}) {
        http_request_t *r = http_request_create();
        http_request_set_url(r, nullptr, c_);
        if (own)
            http_request_set_auth(r, c_, nullptr);
        http_request_add_qe_headers(r, auth);
        EXPECT_EQ(std::string(r->request_headers->ptr, r->request_headers->len),
                  own ? "" : "Authorization: Bearer t\r\n")
            << own;
        http_request_free(r);
    }
    qe_free(auth);
}

} // namespace
