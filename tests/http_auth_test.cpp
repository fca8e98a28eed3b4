// Authorising the callers of the HTTP server with the real accounts of a
// users file: the session's user, a password that is not the one the
// session logged in with, Basic credentials with the 401 that asks for
// them; and a password holding "/", "@", ":" and "%" sent in a query, a
// form, JSON and a Basic header, through both sides of the layer with every
// log at DEBUG2 and the PDU log in a file and a pdulog table, found in no
// line and no row in any of its forms.
// zorv-real: http
// zorv-sql: real
// zorv-acl: real
// zorv-access: real
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <vector>

#include "access.h"
#include "connector.h"
#include "db.h"
#include "http.h"
#include "httpreaders.h"
#include "log.h"
#include "logtest.h"
#include "mariadb.h"
#include "periodiclog.h"
#include "memory.h"
#include "sqltest.h"
#include "string.h"
#include "tcp.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

const std::string kSecret = "s3/c@r:e%t";

std::string url_encoded(const std::string &s)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_appendurldata2(&v, s.data(), (int)s.size());
    std::string out(v.ptr, v.len);
    vbuf_freeptr(&v);
    return out;
}

std::string base64(const std::string &s)
{
    vbuf_t v;
    vbuf_init0(&v);
    xsto64_oneline(s.data(), (int)s.size(), &v);
    std::string out(v.ptr, v.len);
    vbuf_freeptr(&v);
    return out;
}

// An INCOMING HTTP connector with the accounts of a users file, and an
// instance of it whose client is 127.0.0.1.
struct WebConnector {
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;

    // basic: XAUTH on, the callers' credentials come from Basic headers
    void make(const zorvtest::TempDir &dir, bool basic)
    {
        connector_init();
        c = connector_create("web");
        c->type = CONNECTOR_TYPE_INCOMING;
        c->protocol = PROTOCOL_HTTP;
        connector_add(c);
        ASSERT_TRUE(zorvtest::write_file(dir.file("users"), "alice " + kSecret + "\nbob other\n"));
        connconf_t *d = connector_conf_begin(c);
        d->idletimeout = 5;
        d->urlhost = xstrdup("127.0.0.1");
        if (basic)
            d->xauth = xstrdup("BASIC");
        ASSERT_EQ(accessuser_load(c, dir.file("users").c_str()), 0);
        connector_conf_publish(c);
        connector_pins_drop();
        cc = connector_createchild(c);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
        ipaddr_set(&cc->remoteaddr, (const sockaddr *)&sin, sizeof sin);
        cc->remoteip = xstrdup("127.0.0.1");
    }

    void release()
    {
        if (cc)
            connector_logout(cc);
        zorvtest::release_connectors();
        cc = nullptr;
    }
};

std::string logs_in(const std::string &path)
{
    logserver_flush();
    std::string all;
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return all;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.' && std::string(e->d_name) != "users")
            all += zorvtest::read_file(path + "/" + e->d_name);
    closedir(dir);
    return all;
}

class HttpAuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvtest::register_lists_and_options();
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        periodic_init();
    }

    void make(bool basic)
    {
        web_.make(dir_, basic);
        c_ = web_.c;
        cc_ = web_.cc;
    }

    void TearDown() override
    {
        server_.reset();
        web_.release();
        periodic_clear();
        log_.reset();
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    WebConnector web_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    std::unique_ptr<zorvtest::HttpReaderServer> server_;
};

// One kept connection, request after request: a password given is trusted
// only when it is the one the session logged in with.
TEST_F(HttpAuthTest, TheSessionsUserNeedsItsOwnPassword)
{
    make(false);
    const struct {
        const char *what;
        const char *user;
        std::string password;
        int rc, status;
        const char *authorised; // the name handed back
    } steps[] = {
        {"the first login", "alice", kSecret, 0, 0, "alice"},
        {"the same credentials again", "alice", kSecret, 0, 0, "alice"},
        {"no credentials: the session's user stays", nullptr, "", 0, 0, "alice"},
        {"the user name alone", "alice", "", 0, 0, "alice"},
        {"the session's user with a wrong password", "alice", "wrong", 3, 401, nullptr},
        {"after that the session has no user", nullptr, "", 10, 401, nullptr},
        {"the right password logs in again", "alice", kSecret, 0, 0, "alice"},
        {"another user logs in afresh", "bob", "other", 0, 0, "bob"},
        {"and the first one's password no longer passes", "alice", "other", 3, 401, nullptr},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        http_request_t *req = http_request_create();
        req->cc = cc_;
        char *who = nullptr;
        EXPECT_EQ(http_authorize(cc_, req, s.user, s.password.empty() ? nullptr : s.password.c_str(),
                                 nullptr, &who, nullptr),
                  s.rc);
        EXPECT_EQ(req->status, s.status);
        EXPECT_EQ(req->wwwprompt, 0);
        EXPECT_EQ(std::string(who ? who : "(none)"), std::string(s.authorised ? s.authorised : "(none)"));
        zorv_free(who);
        http_request_free(req);
    }
    // the session keeps a digest, never the password
    EXPECT_EQ(memmem(cc_->login_digest, sizeof cc_->login_digest, "other", 5), nullptr);
}

// With XAUTH the credentials are the Basic header's; a refusal asks for
// them with the server's name as the realm.
TEST_F(HttpAuthTest, BasicCredentialsAndTheirPrompt)
{
    make(true);
    connector_set_loglevels(c_, XLOG_DEBUG, XLOG_DEBUG);
    server_ = std::make_unique<zorvtest::HttpReaderServer>(cc_, [](http_request_t *req) {
        char *who = nullptr;
        // a user name of the request's own is not taken when XAUTH is on
        int rc = http_authorize(req->cc, req, "bob", "other", nullptr, &who, nullptr);
        if (rc == 0) {
            req->status = 200;
            vbuf_append(&req->statustext, who);
        }
        zorv_free(who);
    });
    ASSERT_TRUE(server_->start());
    std::string name = http_servername(c_);
    const struct {
        const char *what;
        std::string header;
        std::string reply;
    } cases[] = {
        {"right", "Authorization: Basic " + base64("alice:" + kSecret) + "\r\n",
         "HTTP/1.1 200 OK\r\nDate: *\r\nServer: " + name +
             "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 5\r\n\r\nalice"},
        {"wrong", "Authorization: Basic " + base64("alice:wrong") + "\r\n",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" + name +
             "\"\r\nDate: *\r\nServer: " + name +
             "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"none", "",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" + name +
             "\"\r\nDate: *\r\nServer: " + name +
             "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"no colon", "Authorization: Basic " + base64("alice") + "\r\n",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" + name +
             "\"\r\nDate: *\r\nServer: " + name +
             "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        connector_logout(cc_);
        EXPECT_EQ(zorvtest::without_date(
                      zorvtest::http_exchange(server_->port(), "GET /a HTTP/1.0\r\n" + k.header + "\r\n")),
                  k.reply);
    }
    // an unknown scheme is reported once with its name and the connector's
    std::string other = "Authorization: Bearer tok" + kSecret + "\r\n";
    zorvtest::http_exchange(server_->port(), "GET /a HTTP/1.0\r\n" + other + "\r\n");
    std::string logs = logs_in(dir_.path());
    EXPECT_NE(logs.find("Unknown authentication method `Bearer' on connector web"),
              std::string::npos)
        << logs;
}

// The password reaches no log file and no pdulog row, in any form: as it
// stands, URL-encoded, in Base64 with its user, in hexadecimal.
class HttpSecretsTest : public zorvtest::SqlTest {
protected:
    void SetUp() override
    {
        SqlTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        zorvtest::register_lists_and_options();
        periodic_init();
        ASSERT_EQ(load(""), 0);
        std::string err;
        ASSERT_TRUE(db_->create_tables("", {"pdulog"}, &err)) << err; // as the shipped SQL makes it
        web_.make(dir_, true);
        c_ = web_.c;
        cc_ = web_.cc;
        ready_ = true;
    }
    void TearDown() override
    {
        server_.reset();
        if (ready_) {
            web_.release();
            periodic_clear();
        }
        SqlTest::TearDown();
    }

    zorvtest::TempDir dir_;
    WebConnector web_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    std::unique_ptr<zorvtest::HttpReaderServer> server_;
    bool ready_ = false;
};

// The password reaches no log file and no pdulog row, in any form: as it
// stands, URL-encoded, in Base64 with its user, in hexadecimal.
TEST_F(HttpSecretsTest, APasswordIsInNoLogLineAndNoRow)
{
    zorvtest::MariaDb *db = db_;
    connector_setflags(c_, 1, CONN_F2_PDULOGDB);
    connector_setflags(c_, 0, CONN_F_PDULOG);
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);

    // the server logs each request as it comes, authorises its Basic
    // credentials and echoes its target and body
    server_ = std::make_unique<zorvtest::HttpReaderServer>(cc_, [](http_request_t *req) {
        http_pdudump(req->cc, req, 1, 0);
        char *who = nullptr;
        http_authorize(req->cc, req, nullptr, nullptr, nullptr, &who, nullptr);
        zorv_free(who);
        req->status = 200;
        vbuf_appendbuf(&req->statustext, &req->url);
        vbuf_appendbyte(&req->statustext, '\n');
        vbuf_appendbuf(&req->statustext, req->data);
    });
    ASSERT_TRUE(server_->start());

    const std::string enc = url_encoded(kSecret);
    const std::string basic = "Authorization: Basic " + base64("alice:" + kSecret) + "\r\n";
    const std::string json = R"({"username":"alice","Password":")" + kSecret + R"(","DLR":1})";
    const std::string form = "USERNAME=alice&password=" + enc + "&MESSAGE=hi";
    const std::string rest = "PASSWORD=x&" + enc + "&23=" + enc;
    const std::vector<std::string> raw = {
        "GET /bin/send?USERNAME=alice&PASSWORD=" + enc + "&MESSAGE=hi HTTP/1.0\r\n" + basic + "\r\n",
        "POST /bin/send HTTP/1.0\r\nContent-Length: " + std::to_string(form.size()) + "\r\n" +
            basic + "\r\n" + form,
        "POST /bin/send.json HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(json.size()) + "\r\n" + basic + "\r\n" + json,
        "POST /bin/send HTTP/1.0\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n\r\n" +
            rest,
        "GET /bin/send HTTP/1.0\r\nAuthorization: Basic " + base64("alice") + "\r\n\r\n",
    };
    for (const std::string &r : raw) {
        std::string reply = zorvtest::http_exchange(server_->port(), r);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    }

    // the client side: requests of each kind written, their echoes read
    connector_t *out = connector_create("web-out");
    out->type = CONNECTOR_TYPE_OUTGOING;
    out->protocol = PROTOCOL_HTTP;
    connector_add(out);
    connconf_t *d = connector_conf_begin(out);
    d->urlhost = xstrdup("127.0.0.1");
    d->url = xstrdup("/bin/send");
    d->xauth = xstrdup("");
    d->authusername = xstrdup("alice");
    d->authpassword = xstrdup(kSecret.c_str());
    connector_conf_publish(out);
    connector_setflags(out, 0, CONN_F_PDULOG);
    connector_setflags(out, 1, CONN_F2_PDULOGDB);
    connector_set_loglevels(out, XLOG_DEBUG2, XLOG_DEBUG2);
    connectorchild_t *occ = connector_createchild(out);
    const struct {
        std::string url, body;
        int type;
    } sends[] = {
        {"/bin/send?USERNAME=alice&PASSWORD=" + enc, "", HTTP_CONTENTTYPE_NONE},
        {"/bin/send", form, HTTP_CONTENTTYPE_FORMURLENCODED},
        {"/bin/send.json", json, HTTP_CONTENTTYPE_JSON},
    };
    for (const auto &s : sends) {
        vbuf_t port;
        vbuf_init0(&port);
        vbuf_appendint(&port, server_->port());
        int fd = tcp_make_connection("127.0.0.1", &port);
        vbuf_freeptr(&port);
        ASSERT_GE(fd, 0);
        fd_fb_create(occ->FD, fd);
        http_request_t *req = http_request_create();
        http_request_set_url(req, nullptr, out);
        vbuf_init(&req->url);
        vbuf_append(&req->url, s.url.c_str());
        req->protocol = 10;
        req->nmethod = s.body.empty() ? HTTP_METHOD_GET : HTTP_METHOD_POST;
        req->request_contenttype = (http_contenttype_t)s.type;
        vbuf_append(req->data, s.body.c_str());
        http_request_set_auth(req, out, nullptr);
        ASSERT_EQ(http_send_request(req, occ->FD, 0, nullptr), 0);
        deadline_t dl;
        deadline_init(100, &dl);
        http_response_t *res = http_read_reqresponse(occ, occ->FD, &dl, nullptr);
        EXPECT_EQ(res->status, 200);
        EXPECT_NE(std::string(res->data->ptr, res->data->len).find(s.body), std::string::npos);
        http_logpdu_response(occ, res);
        http_response_destroy(res);
        http_request_free(req);
        BUFF *fb = fd_fb_get_for_close(occ->FD);
        fd_fb_release(occ->FD, fb);
        fd_fb_release(occ->FD, fb);
    }
    server_.reset();

    std::string logs = all_logs();
    // the lines were written, with the secrets masked
    for (const char *shown : {"PASSWORD=***", "password=***", "\"Password\":\"***\"",
                              "Authorization: ***", "parse 'Authorization' -> '***'",
                              "rpass=***", "23=***"})
        EXPECT_NE(logs.find(shown), std::string::npos) << shown;
    std::vector<std::string> forms = {kSecret, enc, base64("alice:" + kSecret), base64(kSecret)};
    std::string lower = enc;
    for (char &ch : lower)
        ch = (char)tolower((unsigned char)ch);
    forms.push_back(lower);
    std::string spaced, packed;
    for (unsigned char ch : kSecret) {
        char x[4];
        snprintf(x, sizeof x, "%02X", ch);
        spaced += std::string(x) + " ";
        packed += x;
    }
    forms.push_back(spaced);
    forms.push_back(packed);
    for (const std::string &f : forms)
        EXPECT_EQ(logs.find(f), std::string::npos) << f;

    std::string err;
    auto rows = db->query("SELECT operation, pdu FROM pdulog", &err);
    ASSERT_EQ(err, "");
    EXPECT_GE(rows.size(), 10u);
    for (const auto &row : rows)
        for (const auto &col : row)
            for (const std::string &f : forms)
                EXPECT_EQ(col.value_or("").find(f), std::string::npos) << f << " in " << col.value_or("");
}

} // namespace
