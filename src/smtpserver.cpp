// The SMTP server of INCOMING SMTP connectors: one session per accepted
// connection, on the serving instance's thread. Anybody who can reach the
// port can talk to it, so every read is bounded (command lines, data
// lines, the whole mail, the number of recipients) and no secret a client
// sends reaches a log.
#include "smtpserver.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <poll.h>
#include <cerrno>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "access.h"
#include "charset.h"
#include "accesstype.h"
#include "address.h"
#include "connector.h"
#include "connectoraddr.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorplugin.h"
#include "connectorserver.h"
#include "connectorserve.h"
#include "connectorutil.h"
#include "deadline.h"
#include "dlr.h"
#include "dlrtype.h"
#include "io.h"
#include "ipaccess.h"
#include "log.h"
#include "mapping.h"
#include "mime.h"
#include "mm1.h"
#include "mmsclient.h"
#include "mutex.h"
#include "pbuf.h"
#include "profiling.h"
#include "punycode.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "readbatch.h"
#include "rfc822.h"
#include "smtp.h"
#include "ssl.h"
#include "string.h"
#include "throttle.h"
#include "util.h"
#include "vbuf.h"
#include "version.h"
#include "connectorlog-internal.h"

namespace {

constexpr int kCommandLineMax = 2048;   // bytes of one command line
constexpr int kAuthReadTenths = 3000;   // one answer inside AUTH
constexpr int kLineTenths = 3000;       // the rest of a command line begun
constexpr int kDataTenths = 3000;       // the whole mail
constexpr size_t kUserMax = 255;        // bytes of a user name
constexpr size_t kMaxRecipients = 1000; // per transaction
constexpr int kUdhMax = 2048;           // bytes of a UDH option's value
// A mail's lines are read in pieces of this size; the mail grows with what
// arrives, from a reserve of at most kDataReserveMax on the client's SIZE=
constexpr int kDataPiece = 16384;
constexpr size_t kDataReserveMax = 1 << 20;

const connconf_t *conf_of(const connectorchild_t *cc)
{
    return cc && cc->connector ? connector_conf(cc->connector) : nullptr;
}

// the bytes a mail may have: MAXMESSAGELENGTH, else 30000
int mail_limit(const connconf_t *conf)
{
    return conf && conf->maxmessagelength > 0 ? conf->maxmessagelength : 30000;
}

bool has_flag(const connectorchild_t *cc, int index, int flag)
{
    return cc && cc->connector && (connector_getflags(cc->connector, index) & flag);
}

std::string host_name()
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    host[63] = '\0';
    return host;
}

void vset(vbuf_t *v, const char *s, size_t len)
{
    vbuf_init(v);
    vbuf_append2(v, s, (int)len);
}

bool starts_icase(const char *line, const char *word)
{
    return strncasecmp(line, word, strlen(word)) == 0;
}

} // namespace

struct smtpsession_t {
    int seenauth = 0;
    int fromlocal = 0;
    int tls = 0;
    size_t approx_size = 0;
    vbuf_t ret;
    vbuf_t envid;
    address_t *from = nullptr;
    std::vector<address_t *> recipients;
    // the pieces of the mail's lines as they are read (kDataPiece bytes)
    std::vector<char> linebuf;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
};

extern "C" {

smtpsession_t *smtpsession_create(connectorthread_t *ct)
{
    auto *s = new smtpsession_t;
    vbuf_init0(&s->ret);
    vbuf_init0(&s->envid);
    s->ct = ct;
    s->cc = ct ? ct->cc : nullptr;
    s->recipients.reserve(4);
    return s;
}

// the envelope: sender, recipients, RET and ENVID
void smtpsession_clear(smtpsession_t *s)
{
    address_free(s->from);
    s->from = nullptr;
    for (address_t *a : s->recipients)
        address_free(a);
    s->recipients.clear();
    vbuf_init(&s->ret);
    vbuf_init(&s->envid);
    s->fromlocal = 0;
}

void smtpsession_free(smtpsession_t *s)
{
    if (!s)
        return;
    smtpsession_clear(s);
    vbuf_freeptr(&s->ret);
    vbuf_freeptr(&s->envid);
    delete s;
}

int smtpsession_addto(smtpsession_t *s, address_t *addr)
{
    s->recipients.push_back(addr);
    return 0;
}

// Replies to pipelined commands (RFC 2920) are held while the client's
// next command line is already read in, and go out in one write when the
// session would wait for the client: one system call, and one wake-up of
// the client, per group of commands instead of one per reply. The
// session's thread holds its instance and its replies not yet written.
namespace {
struct HeldReplies {
    const connectorchild_t *cc = nullptr;
    std::string bytes;
};
thread_local HeldReplies *t_held = nullptr;
// set when a read of an AUTH exchange ran into the session's log-in
// deadline: the session ends with 421, not with an answer to the AUTH
thread_local bool t_auth_late = false;
} // namespace

static int reply(const connectorchild_t *cc, const char *text)
{
    if (t_held && t_held->cc == cc) {
        size_t len = strlen(text);
        if (len >= 3)
            smtp_pdudumpraw(const_cast<connectorchild_t *>(cc), text, (int)len - 2, 0);
        t_held->bytes.append(text, len);
        return 0;
    }
    return smtp_write(const_cast<connectorchild_t *>(cc), text, -1);
}

// writes the held replies, which are gone afterwards; 0, or -1 when the
// write failed
static int write_held(const connectorchild_t *cc)
{
    if (!t_held || t_held->cc != cc || t_held->bytes.empty())
        return 0;
    BUFF *fb = fd_fb_get(cc->FD);
    const int n = fb ? xbwrite(fb, t_held->bytes.data(), (int)t_held->bytes.size()) : -1;
    if (fb)
        fd_fb_release(cc->FD, fb);
    bool ok = n == (int)t_held->bytes.size();
    t_held->bytes.clear();
    return ok ? 0 : -1;
}

// The entries of the mails read since the replies last went out are
// stored together (readbatch.h): their stores' writes are committed once,
// before any reply that accepts them leaves. 0, or -1 when a store failed
// them: the held replies are dropped and the session ends, so that the
// client sends again every mail it has no answer for.
static int flush_replies(const connectorchild_t *cc)
{
    if ((readbatch_pending() || readbatch_failed()) && cc_read_commit() != 0) {
        CCLOG(const_cast<connectorchild_t *>(cc), XLOG_WARNING,
              "%s: %s the mails of a read could not be stored, session ended unanswered\n",
              "smtp_server", cc_name(cc));
        if (t_held)
            t_held->bytes.clear();
        return -1;
    }
    return write_held(cc);
}

// Before a wait in the middle of a mail (a throttle, a plugin) the read
// group has committed what the read holds: the replies held so far leave
// (stored 0: they were not stored, and are dropped; the next commit fails
// the session). A write that fails drops them too, and the session ends
// at its next read, which finds the peer gone.
static void hand_on_replies(void *arg, int stored)
{
    if (stored)
        write_held((const connectorchild_t *)arg);
    else if (t_held)
        t_held->bytes.clear();
}

// 1 when a whole line (ended by a line feed or NUL) waits in the read
// buffer
static bool line_buffered(const BUFF *fb)
{
    for (int i = fb->rinx; i < fb->n; i++)
        if (fb->rbuf[i] == '\n' || fb->rbuf[i] == '\0')
            return true;
    return false;
}

// Before a read: the held replies go out unless a whole line waits in the
// read buffer (then the read does not wait for the client). 0, or -1 when
// the write failed.
static int flush_before_read(const connectorchild_t *cc, const BUFF *fb)
{
    if (!t_held || t_held->bytes.empty())
        return 0;
    if (fb && line_buffered(fb))
        return 0;
    return flush_replies(cc);
}

int smtp_ok(const connectorchild_t *cc) { return reply(cc, "250 ok\r\n"); }
int smtp_handle_help(const connectorchild_t *cc) { return reply(cc, "214 No help available\r\n"); }
int smtp_handle_quit(const connectorchild_t *cc) { return reply(cc, "221 Closing connection\r\n"); }
int smtp_handle_vrfy(const connectorchild_t *cc)
{
    return reply(cc, "252 We will probably sort it out...\r\n");
}
int smtp_data_begin(const connectorchild_t *cc)
{
    return reply(cc, "354 Enter mail \".\" ends\r\n");
}
int smtp_err_dupmail(const connectorchild_t *cc)
{
    return reply(cc, "503 MAIL already received\r\n");
}
int smtp_err_syntax(const connectorchild_t *cc) { return reply(cc, "555 syntax error\r\n"); }
int smtp_err_denied(const connectorchild_t *cc) { return reply(cc, "591 access denied\r\n"); }
int smtp_err_mail(const connectorchild_t *cc) { return reply(cc, "503 Need MAIL first\r\n"); }
int smtp_err_rcpt(const connectorchild_t *cc) { return reply(cc, "503 Need RCPT first\r\n"); }
int smtp_err_size(const connectorchild_t *cc) { return reply(cc, "552 Invalid message size\r\n"); }
int smtp_err_cmd(const connectorchild_t *cc) { return reply(cc, "502 Command unrecognized\r\n"); }
int smtp_err_serverbusy(const connectorchild_t *cc)
{
    return reply(cc, "452 server busy or out of storage\r\n");
}

// 1 PLAIN, 2 LOGIN, 4 CRAM-MD5, 0 unknown
int smtp_parse_auth(const char *auth, int *authtype)
{
    int t = 0;
    if (auth && strncasecmp(auth, "PLAIN", 5) == 0)
        t = 1;
    else if (auth && strcasecmp(auth, "LOGIN") == 0)
        t = 2;
    else if (auth && strcasecmp(auth, "CRAM-MD5") == 0)
        t = 4;
    if (authtype)
        *authtype = t;
    return t;
}

int smtp_offer_auth(const connectorchild_t *cc)
{
    const connconf_t *conf = conf_of(cc);
    const char *xauth = conf ? conf->xauth : nullptr;
    std::string offer = xauth && smtp_parse_auth(xauth, nullptr) ? xauth : "CRAM-MD5 LOGIN PLAIN";
    std::string line = "250 AUTH " + offer + "\r\n";
    for (char &c : line)
        c = (char)toupper((unsigned char)c);
    return reply(cc, line.c_str());
}

static int hello_lines(const connectorchild_t *cc, const smtpsession_t *s, const char *clienthost,
                       bool ehlo)
{
    const connconf_t *conf = conf_of(cc);
    std::string first = "250-" + host_name() + " Hello";
    if (clienthost && *clienthost)
        first += std::string(" ") + clienthost;
    first += "\r\n";
    if (reply(cc, first.c_str()) || reply(cc, "250-8BITMIME\r\n") || reply(cc, "250-SMTPUTF8\r\n"))
        return -1;
    if (ehlo) {
        if (has_flag(cc, 0, CONN_F_DSN) && reply(cc, "250-DSN\r\n"))
            return -1;
        if (conf && conf->tls > 0 && !s->tls && reply(cc, "250-STARTTLS\r\n"))
            return -1;
        if (conf && conf->maxmessagelength > 0) {
            std::string size = "250-SIZE " + std::to_string(conf->maxmessagelength) + "\r\n";
            if (reply(cc, size.c_str()))
                return -1;
        }
    }
    if (conf && conf->xauth)
        return smtp_offer_auth(cc);
    return reply(cc, "250 ok\r\n");
}

int smtp_handle_ehlo(const smtpsession_t *s, const char *clienthost)
{
    CCLOG(s->cc, XLOG_DEBUG, "%s: %s from %s\n", "smtp_handle_ehlo", cc_name(s->cc), clienthost);
    return hello_lines(s->cc, s, clienthost, true);
}

int smtp_handle_helo(const smtpsession_t *s, const char *clienthost)
{
    const connconf_t *conf = conf_of(s->cc);
    CCLOG(s->cc, XLOG_DEBUG, "%s: %s from %s xauth = `%s'\n", "smtp_handle_helo", cc_name(s->cc),
          clienthost, conf && conf->xauth ? conf->xauth : "(null)");
    if (conf && conf->xauth)
        return hello_lines(s->cc, s, clienthost, false);
    std::string line = "250 " + host_name() + " Hello";
    if (clienthost && *clienthost)
        line += std::string(" ") + clienthost;
    line += "\r\n";
    return reply(s->cc, line.c_str());
}

int smtp_handle_rset(smtpsession_t *s)
{
    smtpsession_clear(s);
    return reply(s->cc, "250 Reset state\r\n");
}

// one line of an AUTH exchange, without its line end; false on a failed read
static bool read_auth_line(connectorchild_t *cc, std::string *out)
{
    deadline_t dl;
    deadline_init(kAuthReadTenths, &dl);
    // the exchange is the log-in itself: it has no time beyond its deadline
    const bool capped = connector_login_cap(cc, 0, &dl) != 0;
    if (flush_replies(cc) != 0)
        return false;
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return false;
    std::vector<char> buf(kCommandLineMax + 2);
    int n = nread_linet(fb, buf.data(), kCommandLineMax + 1, &dl);
    fd_fb_release(cc->FD, fb);
    if (n == -1 && capped && deadline_remains(&dl, nullptr) != 0)
        t_auth_late = true;
    if (n < 0 || n > kCommandLineMax)
        return false;
    out->assign(buf.data(), (size_t)n);
    return true;
}

static std::string from64(const std::string &text)
{
    vbuf_t v;
    vbuf_init0(&v);
    xsfrom64(text.c_str(), &v);
    std::string out(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    return out;
}

static std::string to64(const std::string &bytes)
{
    vbuf_t v;
    vbuf_init0(&v);
    xsto64_oneline(bytes.data(), (int)bytes.size(), &v);
    std::string out(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    return out;
}

static bool has_nul(const std::string &s)
{
    return s.find('\0') != std::string::npos;
}

int smtp_getvalidateduser(int authtype, connectorchild_t *cc, const char *buf, char *username)
{
    const char *fn = "smtp_getvalidateduser";
    const connconf_t *conf = conf_of(cc);
    username[0] = '\0';
    if (authtype == 1) {
        // the initial response only: no prompt for one
        size_t linelen = strlen(buf);
        if (linelen <= 11)
            return 3;
        std::string creds = from64(buf + 11);
        size_t a = creds.find('\0');
        if (a == std::string::npos)
            return 3;
        size_t b = creds.find('\0', a + 1);
        if (b == std::string::npos)
            return 3;
        std::string user = creds.substr(a + 1, b - a - 1);
        std::string pass = creds.substr(b + 1);
        CCLOG(cc, XLOG_DEBUG, "%s: %s Got username `%s', password `%s'\n", fn, cc_name(cc),
              user.c_str(), "***");
        if (user.size() > kUserMax || has_nul(pass))
            return 3;
        memcpy(username, user.c_str(), user.size() + 1);
        return accessuser_login(cc, user.c_str(), pass.c_str());
    }
    if (authtype == 2) {
        std::string answer;
        if (reply(cc, "334 VXNlcm5hbWU6\r\n") || !read_auth_line(cc, &answer))
            return 3;
        smtp_pdudumpraw(cc, "***", 3, 1);
        std::string user = from64(answer);
        CCLOG(cc, XLOG_DEBUG, "%s: %s Read username '%s'\n", fn, cc_name(cc), user.c_str());
        if (reply(cc, "334 UGFzc3dvcmQ6\r\n") || !read_auth_line(cc, &answer)) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s Read password, got n=%d\n", fn, cc_name(cc), -1);
            return 3;
        }
        smtp_pdudumpraw(cc, "***", 3, 1);
        CCLOG(cc, XLOG_DEBUG, "%s: %s Read password, got n=%d (%s)\n", fn, cc_name(cc),
              (int)answer.size(), "***");
        std::string pass = from64(answer);
        if (user.size() > kUserMax || has_nul(user) || has_nul(pass))
            return 3;
        if (conf && conf->authusername) {
            if (user != conf->authusername)
                return 3;
            if (conf->authpassword && pass != conf->authpassword)
                return 3;
        }
        memcpy(username, user.c_str(), user.size() + 1);
        return accessuser_login(cc, user.c_str(), pass.c_str());
    }
    if (authtype == 4) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        std::string challenge = "<" + std::to_string((int64_t)ssl_random()) + "." +
                                std::to_string((long)tv.tv_usec) + "@" + host_name() + ">";
        CCLOG(cc, XLOG_DEBUG, "%s: %s Offering '%s'\n", fn, cc_name(cc), challenge.c_str());
        std::string line = "334 " + to64(challenge) + "\r\n";
        std::string answer;
        if (reply(cc, line.c_str()) || !read_auth_line(cc, &answer))
            return 3;
        std::string decoded = from64(answer);
        CCLOG(cc, XLOG_DEBUG, "%s: %s Got reply '%s'\n", fn, cc_name(cc), decoded.c_str());
        size_t sp = decoded.find(' ');
        if (sp == std::string::npos)
            return 3;
        std::string user = decoded.substr(0, sp);
        std::string digest = decoded.substr(sp + 1);
        if (user.empty() || user.size() > kUserMax || has_nul(user) || has_nul(digest))
            return 3;
        // the connector's own log-on name answers with the connector's
        // secret (and has none without XAUTHPASSWORD); every other name with
        // its account's password. Either way the account decides, and counts
        // a wrong digest, as for a password.
        const char *secret = nullptr;
        if (conf && conf->authusername && user == conf->authusername) {
            if (!conf->authpassword)
                return 3;
            secret = conf->authpassword;
        }
        int rc = accessuser_login_digest(cc, user.c_str(), challenge.c_str(), digest.c_str(),
                                         secret);
        if (rc == 0)
            memcpy(username, user.c_str(), user.size() + 1);
        return rc;
    }
    return 3;
}

int smtp_handle_auth(connectorchild_t *cc, const char *line, smtpsession_t *s)
{
    const connconf_t *conf = conf_of(cc);
    const char *arg = line + 5;
    const char *xauth = conf ? conf->xauth : nullptr;
    int type = 0;
    if (xauth && smtp_parse_auth(xauth, &type)) {
        if (strncasecmp(arg, xauth, strlen(xauth)) != 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s Bad protocol '%s' != '%s'\n", "smtp_handle_auth",
                  cc_name(cc), "***", xauth);
            reply(cc, "504 Unsupported protocol\r\n");
            return -1;
        }
    } else {
        std::string method(arg, strcspn(arg, " "));
        if (!smtp_parse_auth(method.c_str(), &type) || (type == 1 && method.size() != 5)) {
            CCLOG(cc, XLOG_WARNING, "%s: %s Bad auth protcol '%s'\n", "smtp_handle_auth",
                  cc_name(cc), method.c_str());
            reply(cc, "504 Unsupported protocol\r\n");
            return -1;
        }
        // an initial response is taken for PLAIN only
        if (type != 1 && method.size() != strlen(arg)) {
            reply(cc, "504 Unsupported protocol\r\n");
            return -1;
        }
    }
    char username[kUserMax + 1];
    t_auth_late = false;
    if (smtp_getvalidateduser(type, cc, line, username) == 0) {
        s->seenauth = 1;
        return reply(cc, "235 Go Ahead\r\n");
    }
    // the session's loop closes it for its log-in deadline, with 421
    if (t_auth_late)
        return -1;
    reply(cc, "535 auth failure\r\n");
    return -1;
}

// the decoded form of one Punycode label, appended as UTF-8; false when
// the label does not decode
int smtp_puny_decode_part(vbuf_t *decoded, const char *ptr, int part_len)
{
    std::vector<punycode_uint> cps((size_t)part_len + 1);
    punycode_uint n = (punycode_uint)part_len;
    if (punycode_decode((punycode_uint)part_len, ptr, &n, cps.data(), nullptr) !=
        punycode_success)
        return -1;
    for (punycode_uint i = 0; i < n; i++) {
        if (cps[i] > 0x10FFFF)
            return -1;
        vbuf_append_utf8(decoded, (int)cps[i]);
    }
    return 0;
}

void smtp_puny_decode(vbuf_t *addr)
{
    std::string a(vbuf_notnull(addr), addr->len);
    size_t at = a.find('@');
    if (at == std::string::npos)
        return;
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append2(&out, a.data(), (int)at + 1);
    size_t pos = at + 1;
    for (;;) {
        size_t dot = a.find('.', pos);
        size_t end = dot == std::string::npos ? a.size() : dot;
        std::string label = a.substr(pos, end - pos);
        if (label.size() >= 5 && label.compare(0, 4, "xn--") == 0) {
            vbuf_t part;
            vbuf_init0(&part);
            if (smtp_puny_decode_part(&part, label.c_str() + 4, (int)label.size() - 4) == 0)
                vbuf_appendbuf(&out, &part);
            vbuf_freeptr(&part);
        } else {
            vbuf_append2(&out, label.data(), (int)label.size());
        }
        if (dot == std::string::npos)
            break;
        vbuf_append2(&out, ".", 1);
        pos = dot + 1;
    }
    vset(addr, vbuf_notnull(&out), out.len);
    vbuf_freeptr(&out);
}

int smtp_addrparse(smtpsession_t *s, const char *arg, address_t *addr)
{
    const char *lt = strchr(arg, '<');
    if (!lt)
        return -1;
    const char *p = lt + 1;
    while (*p == ' ')
        p++;
    const char *gt = strchr(p, '>');
    if (!gt)
        return -1;
    std::string a(p, (size_t)(gt - p));
    while (!a.empty() && a.back() == ' ')
        a.pop_back();
    vset(&addr->formatted, a.data(), a.size());
    smtp_puny_decode(&addr->formatted);
    const char *q = gt + 1;
    for (;;) {
        while (*q == ' ')
            q++;
        if (!*q)
            break;
        const char *eq = strchr(q, '=');
        const char *blank = strchr(q, ' ');
        if (!eq || (blank && blank < eq))
            break;
        size_t klen = (size_t)(eq - q) + 1;
        const char *val = eq + 1;
        size_t vlen = strcspn(val, " ");
        CCLOG(s->cc, XLOG_DEBUG2, "%s: %s address arg (len %d) `%.*s' -> `%.*s'\n",
              "smtp_addrparse", cc_name(s->cc), (int)vlen, (int)klen, q, (int)vlen, val);
        std::string key(q, klen);
        std::string value(val, vlen);
        if (key == "RET=")
            vset(&s->ret, value.data(), value.size());
        else if (key == "ENVID=")
            vset(&s->envid, value.data(), value.size());
        else if (key == "NOTIFY=")
            addr->dlr = strncmp(value.c_str(), "NEVER", value.size()) == 0 ? 0 : 1;
        else if (key == "ORCPT=")
            vset(&addr->orig, value.data(), value.size());
        else if (key == "SIZE=")
            s->approx_size = (size_t)strtoull(value.c_str(), nullptr, 0);
        q = val + vlen;
    }
    return 0;
}

int smtp_samedomain(const char *a, const char *b)
{
    return a && b && strcmp(a, b) == 0;
}

int smtp_islocal(const connectorchild_t *cc, const char *address)
{
    const connconf_t *conf = conf_of(cc);
    if (!conf || !conf->localdomains)
        return 0;
    const char *at = strchr(address, '@');
    if (!at)
        return 1;
    for (int i = 0; i < pbuf_size(conf->localdomains); i++) {
        const char *d = (const char *)pbuf_getat(conf->localdomains, i);
        if (smtp_samedomain(at + 1, d))
            return 1;
    }
    return 0;
}

int smtp_handle_mail(smtpsession_t *s, const char *buf)
{
    connectorchild_t *cc = s->cc;
    const connconf_t *conf = conf_of(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s from %s\n", "smtp_handle_mail", cc_name(cc), buf);
    if (connectors_totalqueuesizeexceeded(cc->connector, s->ct)) {
        CCLOG(cc, XLOG_ERROR, "%s: %s Server Busy or Out Of Storage\n", "smtp_handle_mail",
              cc_name(cc));
        smtp_err_serverbusy(cc);
        return -1;
    }
    if (s->from) {
        smtp_err_dupmail(cc);
        return -1;
    }
    address_t *addr = address_create();
    if (smtp_addrparse(s, buf + 5, addr) != 0) {
        address_free(addr);
        smtp_err_syntax(cc);
        return -1;
    }
    const char *defsrc =
        conf ? conf->addressinfo[CONN_ADDR_DEFAULT + CONN_ADDR_SOURCE + CONN_ADDR_IN].address
             : nullptr;
    if (addr->formatted.len == 0 && defsrc)
        vset(&addr->formatted, defsrc, strlen(defsrc));
    s->fromlocal = smtp_islocal(cc, vbuf_notnull(&addr->formatted));
    bool allowed = true;
    if (s->fromlocal && conf && conf->localdomains)
        allowed = conf->localips && ipaccess_isok(conf->localips, &cc->remoteaddr);
    if (allowed && connector_formatsource(cc, &addr->formatted, conf ? conf->default_msgtype : 1,
                                          nullptr) == 0) {
        s->from = addr;
        return smtp_ok(cc);
    }
    address_free(addr);
    s->fromlocal = 0;
    smtp_err_denied(cc);
    return -1;
}

int smtp_handle_rcpt(smtpsession_t *s, const char *buf)
{
    connectorchild_t *cc = s->cc;
    const connconf_t *conf = conf_of(cc);
    CCLOG(cc, XLOG_DEBUG, "smtp_handle_rcpt: %s rcpt to %s\n", cc_name(cc), buf);
    if (!s->from) {
        smtp_err_mail(cc);
        return -1;
    }
    if (s->recipients.size() >= kMaxRecipients) {
        reply(cc, "452 Too many recipients\r\n");
        return -1;
    }
    address_t *addr = address_create();
    if (smtp_addrparse(s, buf + 5, addr) != 0) {
        address_free(addr);
        smtp_err_syntax(cc);
        return -1;
    }
    bool relay_ok = !conf || !conf->localdomains || s->fromlocal ||
                    smtp_islocal(cc, vbuf_notnull(&addr->formatted));
    if (!relay_ok || connector_formatdest(cc, nullptr, &addr->formatted,
                                          conf ? conf->default_msgtype : 1) != 0) {
        address_free(addr);
        smtp_err_denied(cc);
        return -1;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Add recipient %s\n", "smtp_handle_rcpt", cc_name(cc),
          vbuf_notnull(&addr->formatted));
    smtpsession_addto(s, addr);
    return smtp_ok(cc);
}


} // extern "C"

// ---- DATA ---------------------------------------------------------------------------

struct submitinfo_t {
    smtpsession_t *smtpsession = nullptr;
    int left = 0;
    std::vector<std::string> ids;
    mimemail_t *mail = nullptr;
    QE *qe = nullptr;
    int msgtype = 1;
    std::string msgbody;
    std::string received1, received2;
    bool has_received = false;
};

int smtp_data_end(const connectorchild_t *cc, const std::vector<std::string> &ids)
{
    bool any = false;
    for (const std::string &id : ids)
        any = any || (!id.empty() && id[0] != '-');
    if (!any)
        return reply(cc, "554 no valid recipients\r\n");
    std::string line = "250 Message accepted (id=";
    for (size_t i = 0; i < ids.size(); i++)
        line += (i ? "," : "") + ids[i];
    line += ")\r\n";
    return reply(cc, line.c_str());
}

// a header field of a whole mail, its From rewritten to the entry's sender
static void smtp_addheader(const rfc822_headerfield_t *h, const QE *qe, std::string *out)
{
    const char *name = h->key ? h->key : "";
    *out += name;
    *out += ": ";
    const char *src = qe_option_get(qe, QAP_OPTION_SOURCEADDR);
    if (strcasecmp(name, "From") == 0 && src && *src) {
        const char *full = qe_option_get(qe, QAP_OPTION_SOURCEFULLNAME);
        if (full && *full)
            *out += std::string(full) + " <" + src + ">";
        else
            *out += src;
    } else if (h->value) {
        *out += h->value;
    }
    *out += "\r\n";
}

static void smtp_addbody(QE *qe, const submitinfo_t *info)
{
    const bool headers = info->msgtype == QAP_MSGTYPE_EMAIL && info->mail &&
                         info->mail->headers && pbuf_size(info->mail->headers) > 0;
    if (!info->has_received && !headers) {
        // nothing goes before the text: the entry takes it as it is
        qe_option_replace2(qe, QAP_OPTION_MESSAGE, info->msgbody.data(),
                           (int)info->msgbody.size());
        return;
    }
    std::string msg;
    msg.reserve(info->msgbody.size() + 256);
    if (info->has_received) {
        const char *dest = qe_option_get(qe, QAP_OPTION_DESTADDR);
        msg += info->received1 + (dest ? dest : "") + info->received2;
    }
    if (headers) {
        for (int i = 0; i < pbuf_size(info->mail->headers); i++)
            smtp_addheader((const rfc822_headerfield_t *)pbuf_getat(info->mail->headers, i), qe,
                           &msg);
    }
    msg += info->msgbody;
    qe_option_replace2(qe, QAP_OPTION_MESSAGE, msg.data(), (int)msg.size());
}

static int smtp_handle_received(connectorchild_t *cc, QE *qe, submitinfo_t *info, vbuf_t *src,
                                vbuf_t *dst)
{
    CCLOG(cc, XLOG_DEBUG, "%s: %s destaddr=%s for qe at %p\n", "smtp_handle_received",
          cc_name(cc), vbuf_notnull(dst), (void *)qe);
    int rc = connector_setformattedaddresses(cc, qe, src, dst);
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    smtp_addbody(qe, info);
    pbuf_t *entries = pbuf_create(4, 4, PBUF_NOFREE);
    connector_event_t event = CONNECTOR_EVENT_CONNECT;
    rc = connector_pre_split(cc, qe, src, dst, entries, &event);
    if (rc != 0) {
        qe_free(qe);
        pbuf_free(entries);
        return rc;
    }
    int n = pbuf_size(entries);
    int i = 0;
    for (; i < n; i++) {
        QE *e = (QE *)pbuf_getat(entries, i);
        int prc = connector_plugin(cc, 1, e, nullptr);
        if (prc != 0) {
            rc = prc;
            qe_free(e);
            i++;
            break;
        }
        qeid_t id;
        memset(&id, 0, sizeof id);
        rc = connector_handle_received(cc, e, &id);
        if (rc != 0) {
            i++;
            break;
        }
        info->ids.push_back(id.s);
    }
    for (; i < n; i++)
        qe_free((QE *)pbuf_getat(entries, i));
    pbuf_free(entries);
    return rc;
}

static int smtp_handle_mms(connectorchild_t *cc, QE *qe, submitinfo_t *info, vbuf_t *src,
                           vbuf_t *dst)
{
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", "smtp_handle_mms", cc_name(cc));
    int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    rc = connector_setformattedaddresses(cc, qe, src, dst);
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    mms_fixaddresstypes(cc, qe);
    mms_encodebody(info->mail->parts, qe);
    // a body that could not be built is refused, not queued empty
    if (!qe_option_get(qe, QAP_OPTION_MESSAGE)) {
        qe_free(qe);
        return 11;
    }
    rc = connector_plugin(cc, 1, qe, nullptr);
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    qeid_t id;
    memset(&id, 0, sizeof id);
    rc = connector_handle_received(cc, qe, &id);
    if (rc == 0)
        info->ids.push_back(id.s);
    return rc;
}

static void smtp_submitone(address_t *rcpt, submitinfo_t *info)
{
    smtpsession_t *s = info->smtpsession;
    connectorchild_t *cc = s->cc;
    info->left--;
    QE *qe = info->left == 0 ? info->qe : qe_duplicate(info->qe);
    if (info->left == 0)
        info->qe = nullptr;
    if (!qe) {
        info->ids.push_back("-5");
        return;
    }
    if (info->mail->subject.len > 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s saving subject `%s'\n", "smtp_submitone", cc_name(cc),
              vbuf_notnull(&info->mail->subject));
        qe_option_replace2(qe, QAP_OPTION_SUBJECT, info->mail->subject.ptr,
                           (int)info->mail->subject.len);
    }
    if (rcpt->dlr == 0 || rcpt->dlr == 1)
        qe_option_replaceint(qe, QAP_OPTION_DLR, rcpt->dlr);
    if (rcpt->orig.len > 0)
        qe_option_replace2(qe, QAP_OPTION_DLRADDRESS, rcpt->orig.ptr, (int)rcpt->orig.len);
    // every recipient is one message received: the rate holds per entry
    throttle_control_cc(cc);
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_appendbuf(&src, &s->from->formatted);
    vbuf_appendbuf(&dst, &rcpt->formatted);
    int rc = info->msgtype == QAP_MSGTYPE_MMS ? smtp_handle_mms(cc, qe, info, &src, &dst)
                                              : smtp_handle_received(cc, qe, info, &src, &dst);
    CCLOG(cc, XLOG_DEBUG, "%s: %s smtp_handle returned %d\n", "smtp_submitone", cc_name(cc), rc);
    if (rc != 0)
        info->ids.push_back("-" + std::to_string(rc < 0 ? 5 : rc));
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
}

// the hexadecimal UDH option with its length byte: 0, or -1 when it is
// not hexadecimal or too long
static int udh_with_length(const char *hex, std::string *out)
{
    size_t len = strlen(hex);
    if (len % 2 || len / 2 > (size_t)kUdhMax)
        return -1;
    std::string bytes;
    for (size_t i = 0; i < len; i += 2) {
        if (index_hex[(unsigned char)hex[i]] < 0 || index_hex[(unsigned char)hex[i + 1]] < 0)
            return -1;
        bytes += (char)hex_decode_one(hex + i);
    }
    if (bytes.empty())
        return -1;
    if ((size_t)(unsigned char)bytes[0] != bytes.size() - 1) {
        if (bytes.size() > 255)
            return -1;
        bytes.insert(bytes.begin(), (char)bytes.size());
    }
    *out = bytes;
    return 0;
}

// options of the mail's "X-ZORV-Option-" headers: 0, or -1 for a bad UDH
static int copy_mail_options(connectorchild_t *cc, QE *qe, const mimemail_t *mail, int *foundvp)
{
    const bool allowroute = has_flag(cc, 0, CONN_F_ALLOWROUTE);
    const bool custom = has_flag(cc, 1, CONN_F2_ALLOW_CUSTOM_OPTIONS_IN);
    for (int i = 0; i < mail->oh.noptions; i++) {
        const qap_option_t *o = mail->oh.options[i];
        if (!o || qap_option_isdeleted(o) || o->key <= 0)
            continue;
        int vlen = 0;
        const char *v = qap_option_get2(o, &vlen);
        switch (o->key) {
        case QAP_OPTION_SOURCEADDR:
        case QAP_OPTION_SOURCEADDRTON:
        case QAP_OPTION_SOURCEADDRNPI:
        case QAP_OPTION_DESTADDR:
        case QAP_OPTION_DESTADDRTON:
        case QAP_OPTION_DESTADDRNPI:
        case QAP_OPTION_CHARCODE:
            continue;
        case QAP_OPTION_UDH: {
            std::string udh;
            if (udh_with_length(v ? v : "", &udh) != 0)
                return -1;
            if (qe_update_udh(qe, udh.data(), nullptr, (int)udh.size(), 0) != 0 || !qe->udh)
                return -1;
            continue;
        }
        case QAP_OPTION_VP:
            *foundvp = qap_option_getint(o, INT_MIN);
            continue;
        case QAP_OPTION_ROUTE:
            if (allowroute)
                qe_option_add2(qe, o->key, v, vlen);
            continue;
        case QAP_OPTION_SMPPOPTION:
            if (custom)
                qe_option_replace2(qe, o->key, v, vlen);
            continue;
        default:
            break;
        }
        qap_kwh_t *kwh = qap_getkwhfromkey(o->key);
        if (kwh && qap_issystemkwh(kwh))
            continue;
        if (o->key < 229)
            qe_option_replace2(qe, o->key, v, vlen);
        else if (custom && vlen > 0)
            qe_option_add0(qe, qap_option_dup(o));
    }
    return 0;
}

static void received_halves(connectorchild_t *cc, const QE *qe, submitinfo_t *info)
{
    const char *domain = connector_option_get(cc->connector, QAP_OPTION_DOMAIN);
    char version[VERSION_TEXT_SIZE];
    version_get(version, nullptr);
    info->received1 = std::string("Received: from ") + (cc->remoteip ? cc->remoteip : "") +
                      " by " + (domain && *domain ? domain : "localhost") + " (ZORV " + version +
                      ") id " + qe_id_s(qe) + "\r\n\tfor ";
    time_t now = xgetsecs2("smtp_handle_data");
    tzset();
    struct tm tm;
    localtime_r(&now, &tm);
    long off = -timezone; // the standard time's offset, east positive
    char date[96];
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    snprintf(date, sizeof date, "; %d %s %d %02d:%02d:%02d %c%02ld%02ld", tm.tm_mday,
             months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
             off < 0 ? '-' : '+', labs(off) / 3600, (labs(off) % 3600) / 60);
    info->received2 = date;
    if (daylight && tzname[1] && *tzname[1])
        info->received2 += std::string(" (") + tzname[1] + ")";
    info->received2 += "\r\n";
    info->has_received = true;
}

// ---- delivery status reports --------------------------------------------------------

static std::string trim(const std::string &t)
{
    size_t a = t.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    size_t b = t.find_last_not_of(" \t\r\n");
    return t.substr(a, b - a + 1);
}

// the value of a field of a delivery-status block ("" when absent)
static bool dsn_field(const std::vector<std::string> &block, const char *name, std::string *value)
{
    size_t n = strlen(name);
    for (const std::string &l : block) {
        if (l.size() > n && strncasecmp(l.c_str(), name, n) == 0 && l[n] == ':') {
            *value = trim(l.substr(n + 1));
            return true;
        }
    }
    return false;
}

// The status a recipient's Action stands for: delivered or expanded 1,
// relayed 10, failed 3; delayed, or a word not known, no report (-1);
// without Action 1. Only the first word counts, case ignored, so that
// "failed (3)" reads as failed.
static int dsn_action_status(const std::vector<std::string> &block)
{
    std::string action;
    if (!dsn_field(block, "Action", &action))
        return QAP_STATUS_DELIVERED;
    std::string word = action.substr(0, action.find_first_of(" \t("));
    if (strcasecmp(word.c_str(), "delivered") == 0 || strcasecmp(word.c_str(), "expanded") == 0)
        return QAP_STATUS_DELIVERED;
    if (strcasecmp(word.c_str(), "relayed") == 0)
        return QAP_STATUS_RELAYED;
    if (strcasecmp(word.c_str(), "failed") == 0)
        return QAP_STATUS_FAILED;
    return -1;
}

// One message/delivery-status part: a report per recipient block.
static void smtp_dsn_findstatus(const mimepart_t *part, const smtpsession_t *s)
{
    connectorchild_t *cc = s->cc;
    const char *type = part->content_type ? part->content_type : "";
    CCLOG(cc, XLOG_DEBUG2, "%s: %s found part with type %s\n", "smtp_dsn_findstatus",
          cc_name(cc), type);
    if (part->parts) {
        for (int i = 0; i < pbuf_size(part->parts); i++)
            smtp_dsn_findstatus((const mimepart_t *)pbuf_getat(part->parts, i), s);
        return;
    }
    if (strncasecmp(type, "message/delivery-status", 23) != 0 || !part->body ||
        part->body->len == 0)
        return;
    // the blocks of the body: the message's fields, then one per recipient
    std::vector<std::vector<std::string>> blocks(1);
    std::string body(part->body->ptr, part->body->len);
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t eol = body.find('\n', pos);
        std::string line = body.substr(pos, eol == std::string::npos ? std::string::npos
                                                                      : eol - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (trim(line).empty()) {
            if (!blocks.back().empty())
                blocks.emplace_back();
        } else if ((line[0] == ' ' || line[0] == '\t') && !blocks.back().empty()) {
            blocks.back().back() += " " + trim(line);
        } else {
            blocks.back().push_back(line);
        }
        if (eol == std::string::npos)
            break;
        pos = eol + 1;
    }
    std::string envid;
    if (!dsn_field(blocks[0], "Original-Envelope-ID", &envid)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s could not find the original message id in:\n%s\n",
              "smtp_dsn_findstatus", cc_name(cc), body.c_str());
        return;
    }
    envid = envid.substr(0, envid.find_first_of(" \t"));
    if (envid.compare(0, 2, "QE") != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s message id doesn't start with QE: %.10s\n",
              "smtp_dsn_findstatus", cc_name(cc), envid.c_str());
        return;
    }
    for (size_t b = 1; b < blocks.size(); b++) {
        std::string rcpt;
        if (!dsn_field(blocks[b], "Original-Recipient", &rcpt)) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s could not find the original recipient in:\n%s\n",
                  "smtp_dsn_findstatus", cc_name(cc), body.c_str());
            continue;
        }
        if (strncasecmp(rcpt.c_str(), "rfc822;", 7) == 0)
            rcpt = trim(rcpt.substr(7));
        rcpt = rcpt.substr(0, rcpt.find_first_of(" \t"));
        int status = dsn_action_status(blocks[b]);
        CCLOG(cc, XLOG_DEBUG, "%s: %s report for `%s' to `%s': status %d\n",
              "smtp_dsn_findstatus", cc_name(cc), envid.c_str(), rcpt.c_str(), status);
        if (status < 0)
            continue;
        dlrinfo_t *info = dlrinfo_create();
        info->status = status;
        vbuf_append(&info->keyword, envid.c_str());
        dlr_extract_and_send(cc, nullptr, rcpt.c_str(), info, nullptr);
    }
}

// 1 when the mail is a delivery status report, handled and answered
static int smtp_checkdlr(smtpsession_t *s, const mimemail_t *mail, const std::string &text,
                         int charcode)
{
    connectorchild_t *cc = s->cc;
    const rfc822_headerfield_t *h = rfc822_findheader(mail->headers, "Content-Type");
    const char *ctype = h ? h->value : nullptr;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s headers->size=%d\n", "smtp_checkdlr", cc_name(cc),
          mail->headers ? pbuf_size(mail->headers) : 0);
    if (!ctype || strncasecmp(ctype, "multipart/report", 16) != 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not a multipart/report\n", "smtp_checkdlr", cc_name(cc));
        return 0;
    }
    mimemail_t *again = mime_parse2(text.data(), (int)text.size(), 2 * (int)text.size() + 1,
                                    QAP_MSGTYPE_NORMAL, 0, 0, nullptr, charcode);
    if (again) {
        int n = again->parts ? pbuf_size(again->parts) : 0;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s redone parsing found %d parts\n", "smtp_checkdlr",
              cc_name(cc), n);
        for (int i = 0; i < n; i++)
            smtp_dsn_findstatus((const mimepart_t *)pbuf_getat(again->parts, i), s);
        mimemail_free(again);
    }
    smtp_ok(cc);
    return 1;
}

// The sender or subject put in front of a mail's text (UTF-8, as the
// address and the decoded subject are) in the character set the text is
// in, so that the text's conversion reads the whole alike: ISO-8859-1 for
// a text in it or in no known set; GSM, UCS-2 or UTF-8 for a text in one
// of them, which ISO-8859-1 bytes in front would garble.
static std::string in_text_charset(const std::string &utf8, int charcode)
{
    int to = CHARCODE_LATIN1;
    if (charcode == CHARCODE_GSM7 || charcode == CHARCODE_UCS2)
        to = charcode;
    else if (charcode == CHARCODE_UTF8)
        return utf8;
    vbuf_t out;
    vbuf_init0(&out);
    xstrcharset2(utf8.data(), (int)utf8.size(), CHARCODE_UTF8, to, &out);
    std::string r(vbuf_notnull(&out), out.len);
    vbuf_freeptr(&out);
    return r;
}

// A line as nread_linet reads it (carriage returns dropped, ended by a
// line feed or NUL, at most maxlength bytes), taken from the read buffer
// in one pass when its end is there; otherwise byte by byte from the
// connection.
static int read_line(BUFF *fb, char *buf, int maxlength, const deadline_t *dl)
{
    const char *p = fb->rbuf + fb->rinx;
    const int avail = fb->n - fb->rinx;
    int i = 0;
    for (int k = 0; k < avail && maxlength > 0; k++) {
        const char c = p[k];
        if (c == '\n' || c == '\0' || (c != '\r' && i + 1 == maxlength)) {
            int n = i;
            if (c != '\n' && c != '\0')
                buf[n++] = c;
            else
                buf[n] = '\0';
            fb->rinx += k + 1;
            if (fb->rinx == fb->n)
                fb->rinx = fb->n = 0;
            return n;
        }
        if (c != '\r')
            buf[i++] = c;
    }
    return nread_linet(fb, buf, maxlength, dl);
}

// Room for need bytes in the mail: it doubles as it grows (never beyond
// the limit, which it cannot pass), so that a mail costs what it holds
// rather than what a mail may hold.
static void make_room(std::string *mail, size_t need, size_t maxlen)
{
    if (need <= mail->capacity())
        return;
    mail->reserve(std::max(need, std::min(2 * mail->capacity(), maxlen)));
}

// 0 the command was answered; -1 the session must end (read failed)
static int read_data(smtpsession_t *s, std::string *mail, bool *toolarge, int *rows,
                     size_t *bodybytes, bool *sawblank)
{
    connectorchild_t *cc = s->cc;
    const connconf_t *conf = conf_of(cc);
    const size_t maxlen = (size_t)mail_limit(conf);
    const int msgtype = conf ? conf->default_msgtype : 1;
    // what the client announced is a hint, not a promise: a reserve on it
    // alone is bounded
    mail->reserve(s->approx_size > 0 ? std::min({s->approx_size, maxlen, kDataReserveMax})
                                     : std::min<size_t>(4096, maxlen));
    deadline_t dl;
    deadline_init(kDataTenths, &dl);
    // the 354 goes before the client can send the mail
    if (flush_replies(cc) != 0)
        return -1;
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return -1;
    std::vector<char> &buf = s->linebuf;
    if (buf.size() < (size_t)kDataPiece + 1)
        buf.resize((size_t)kDataPiece + 1);
    bool first = true;
    for (;;) {
        // a line comes in pieces; one that fills the piece goes on
        int n = read_line(fb, buf.data(), kDataPiece, &dl);
        if (n < 0) {
            CCLOG(cc, XLOG_DEBUG, "smtp_handle_data: %s read error\n", cc_name(cc));
            fd_fb_release(cc->FD, fb);
            return -1;
        }
        (*rows)++;
        const char *piece = buf.data();
        size_t len = (size_t)n;
        if (len == 1 && piece[0] == '.')
            break;
        if (len == 0 && !*sawblank) {
            *sawblank = true;
            *bodybytes = 0;
        }
        const size_t before = mail->size();
        const bool first_line = first;
        size_t linelen = len;
        bool whole = n < kDataPiece;
        if (*toolarge || before + linelen + 2 > maxlen) {
            *toolarge = true;
        } else {
            if (len > 0 && piece[0] == '.' && msgtype != QAP_MSGTYPE_EMAIL) {
                piece++;
                len--;
            }
            make_room(mail, before + (first ? 0 : 2) + len, maxlen);
            if (!first)
                mail->append("\r\n");
            first = false;
            mail->append(piece, len);
        }
        while (!whole) {
            n = read_line(fb, buf.data(), kDataPiece, &dl);
            if (n < 0) {
                CCLOG(cc, XLOG_DEBUG, "smtp_handle_data: %s read error\n", cc_name(cc));
                fd_fb_release(cc->FD, fb);
                return -1;
            }
            whole = n < kDataPiece;
            linelen += (size_t)n;
            if (*toolarge)
                continue;
            if (before + linelen + 2 > maxlen) {
                // the mail goes beyond the limit here: the rest of the
                // line is read and dropped
                *toolarge = true;
                continue;
            }
            make_room(mail, mail->size() + (size_t)n, maxlen);
            mail->append(buf.data(), (size_t)n);
        }
        // a line and its line end (the first line's counts too)
        if (*sawblank && !*toolarge)
            *bodybytes += mail->size() - before + (first_line ? 2 : 0);
    }
    fd_fb_release(cc->FD, fb);
    return 0;
}

int smtp_handle_data(smtpsession_t *s)
{
    connectorchild_t *cc = s->cc;
    const connconf_t *conf = conf_of(cc);
    if (!s->from) {
        smtp_err_mail(cc);
        return 0;
    }
    if (s->recipients.empty()) {
        smtp_err_rcpt(cc);
        return 0;
    }
    CCLOG(cc, XLOG_DEBUG, "smtp_handle_data: %s enter\n", cc_name(cc));
    if (smtp_data_begin(cc) != 0)
        return -1;
    // the mail's buffer lives as long as the command: a session holds no
    // mail's memory between its mails
    std::string mail;
    bool toolarge = false, sawblank = false;
    int rows = 0;
    size_t bodybytes = 0;
    if (read_data(s, &mail, &toolarge, &rows, &bodybytes, &sawblank) != 0)
        return -1;
    CCLOG(cc, XLOG_DEBUG, "smtp_handle_data: %s read %d rows\n", cc_name(cc), rows);
    if (connector_logpdu(cc)) {
        std::string logged = mail + "\r\n.";
        smtp_pdudumpraw(cc, logged.data(), (int)logged.size(), 1);
    }
    const int maxlen = mail_limit(conf);
    if (toolarge) {
        smtp_err_size(cc);
        smtpsession_clear(s);
        return 0;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s read %d/%d bytes in %d rows, maxmessagelength %d\n",
          "smtp_handle_data", cc_name(cc), (int)bodybytes, (int)mail.size(), rows, maxlen);
    if (has_flag(cc, 0, CONN_F_REJECT_EMPTY) && (!sawblank || bodybytes == 0)) {
        CCLOG(cc, XLOG_INFO, "%s: %s empty incoming message rejected\n", "smtp_handle_data",
              cc_name(cc));
        smtp_err_size(cc);
        smtpsession_clear(s);
        return 0;
    }
    if (!sawblank)
        mail.insert(0, "\r\n");
    int msgtype = conf ? conf->default_msgtype : 1;
    const int forced = conf && conf->force_charcode > 0 ? conf->force_charcode : 0;
    const char *separator = conf && conf->separator ? conf->separator : " ";
    mimemail_t *parsed = mime_parse2(mail.data(), (int)mail.size(), maxlen, msgtype,
                                     has_flag(cc, 0, CONN_F_USESUBJECT),
                                     has_flag(cc, 0, CONN_F_USESENDER), separator, forced);
    if (!parsed) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s fatal mime parse error.\n", "smtp_handle_data",
              cc_name(cc));
        smtp_err_syntax(cc);
        return 0;
    }
    if (smtp_checkdlr(s, parsed, mail, forced)) {
        mimemail_free(parsed);
        smtpsession_clear(s);
        return 0;
    }
    QE *qe = connector_createqe(cc);
    msgtype = qap_oh_getint(&parsed->oh, QAP_OPTION_MSGTYPE, msgtype);
    int charcode = parsed->charset ? parsed->charset
                                   : qap_oh_getint(&parsed->oh, QAP_OPTION_CHARCODE, forced);
    if (charcode) {
        qe_option_replaceint(qe, QAP_OPTION_CHARCODE, charcode);
        qe_option_replaceint(qe, QAP_OPTION_ORIGINAL_CHARCODE, charcode);
    }
    if (msgtype != 1)
        qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, msgtype);
    std::string text(parsed->body ? vbuf_notnull(parsed->body) : "",
                     parsed->body ? parsed->body->len : 0);
    CCLOG(cc, XLOG_DEBUG, "%s: %s maxlen=%d msglen=%d msgtype=%d charset=%d charcode=%d\n",
          "smtp_handle_data", cc_name(cc), maxlen, (int)text.size(), msgtype, parsed->charset,
          charcode);
    if (msgtype != QAP_MSGTYPE_DLR) {
        std::string prefix;
        if (has_flag(cc, 0, CONN_F_USESENDER))
            prefix = std::string(vbuf_notnull(&s->from->formatted), s->from->formatted.len) +
                     separator;
        if (has_flag(cc, 0, CONN_F_USESUBJECT) && parsed->subject.len > 0)
            prefix += std::string(vbuf_notnull(&parsed->subject), parsed->subject.len) + separator;
        if (!prefix.empty())
            text = in_text_charset(prefix, charcode) + text;
    }
    if (has_flag(cc, 0, CONN_F_USEPRIORITY) && parsed->priority > 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s priority %d\n", "smtp_handle_data", cc_name(cc),
              parsed->priority);
        qe_option_replaceint(qe, QAP_OPTION_PRIORITY, parsed->priority);
        qe_option_replaceint(qe, QAP_OPTION_QPRIORITY, 2);
    }
    submitinfo_t info;
    info.smtpsession = s;
    info.mail = parsed;
    info.msgtype = msgtype;
    if (msgtype == QAP_MSGTYPE_EMAIL) {
        // a whole mail keeps its bytes as transmitted: its header lines and
        // the Received line are added unconverted, so a text conversion
        // would leave the entry in two character sets
        info.msgbody = std::move(text);
        qe_option_replaceint(qe, QAP_OPTION_CHARCODE, CHARCODE_8BIT);
    } else if (msgtype != QAP_MSGTYPE_MMS) {
        int src = qe_option_getint(qe, QAP_OPTION_CHARCODE, 0);
        int dcti = conf ? conf->default_charcode_text_in : 0;
        int target = (src == 1 || src == 3) && (dcti == 1 || dcti == 3) ? dcti : src;
        vbuf_t out;
        vbuf_init0(&out);
        int used = connector_formatmessage2(cc->connector, qe, src, target,
                                            QAP_ENCODING_GSM_DEFAULT | QAP_ENCODING_UTF8 |
                                                QAP_ENCODING_UTF16 | QAP_ENCODING_LATIN1,
                                            MAPPINGTYPE_IN, text.data(), (int)text.size(), &out);
        info.msgbody.assign(vbuf_notnull(&out), out.len);
        vbuf_freeptr(&out);
        qe_option_replaceint(qe, QAP_OPTION_CHARCODE, used);
        CCLOG(cc, XLOG_DEBUG, "smtp_handle_data: %s msglen %d len %d\n", cc_name(cc),
              (int)text.size(), (int)info.msgbody.size());
    }
    // the mail's own TON and NPI; -1 leaves them to the connector
    connector_setaddrton(cc->connector, qe, ADDR_SOURCE, ADDR_IN,
                         qap_oh_getint(&parsed->oh, QAP_OPTION_SOURCEADDRTON, -1));
    connector_setaddrnpi(cc->connector, qe, ADDR_SOURCE, ADDR_IN,
                         qap_oh_getint(&parsed->oh, QAP_OPTION_SOURCEADDRNPI, -1));
    connector_setaddrton(cc->connector, qe, ADDR_DEST, ADDR_IN,
                         qap_oh_getint(&parsed->oh, QAP_OPTION_DESTADDRTON, -1));
    connector_setaddrnpi(cc->connector, qe, ADDR_DEST, ADDR_IN,
                         qap_oh_getint(&parsed->oh, QAP_OPTION_DESTADDRNPI, -1));
    int foundvp = INT_MIN;
    if (copy_mail_options(cc, qe, parsed, &foundvp) != 0) {
        smtp_err_syntax(cc);
        qe_free(qe);
        mimemail_free(parsed);
        return 0;
    }
    connector_checkvp(cc, qe, foundvp);
    if (msgtype == QAP_MSGTYPE_EMAIL && !has_flag(cc, 0, CONN_F_SUPPRESS_ZORVHEADERS))
        received_halves(cc, qe, &info);
    mutex_lock(cc->userlock);
    if (cc->au && cc->au->user) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s Verified user %s\n", "smtp_handle_data", cc_name(cc),
              cc->au->user);
        qe_option_replace(qe, QAP_OPTION_USERNAME, cc->au->user);
    }
    mutex_unlock(cc->userlock);
    if (s->ret.len > 0)
        qe_option_replace2(qe, QAP_OPTION_SMTP_RET, s->ret.ptr, (int)s->ret.len);
    if (s->envid.len > 0)
        qe_option_replace2(qe, QAP_OPTION_MESSAGEIDIN, s->envid.ptr, (int)s->envid.len);
    info.qe = qe;
    info.left = (int)s->recipients.size();
    // every recipient stays an entry of its own; their writes go in one
    // commit, made before the reply leaves (flush_replies)
    readbatch_resume();
    for (address_t *r : s->recipients)
        smtp_submitone(r, &info);
    readbatch_pause();
    if (info.qe)
        qe_free(info.qe);
    smtp_data_end(cc, info.ids);
    mimemail_free(parsed);
    smtpsession_clear(s);
    CCLOG(cc, XLOG_DEBUG, "smtp_handle_data: %s exit\n", cc_name(cc));
    return 0;
}

// ---- the session ----------------------------------------------------------------------

static bool starttls(smtpsession_t *s)
{
    connectorchild_t *cc = s->cc;
    const connconf_t *conf = conf_of(cc);
    if (reply(cc, "220 Ready to start TLS\r\n") != 0 || flush_replies(cc) != 0)
        return false;
    s->tls = 1;
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return false;
    // a command sent behind STARTTLS in clear is refused here: the
    // handshake does not start while such bytes wait
    int ok = fb_ssl_new(fb, conf ? conf->sslinfo : nullptr, 0, nullptr, nullptr,
                        cc_stop_requested, cc);
    fd_fb_release(cc->FD, fb);
    if (!ok) {
        cc_log_peer_fault(cc, "%s: %s TLS failed\n", "smtp_server", cc_name(cc));
        fd_abort(cc->FD);
        return false;
    }
    // what was said in clear is forgotten
    smtpsession_clear(s);
    s->seenauth = 0;
    s->approx_size = 0;
    return true;
}

// false when the session ends
static bool dispatch(smtpsession_t *s, const char *line)
{
    connectorchild_t *cc = s->cc;
    const connconf_t *conf = conf_of(cc);
    const int tls = conf ? conf->tls : 0;
    if (starts_icase(line, "EHLO ")) {
        s->approx_size = 0;
        return smtp_handle_ehlo(s, line + 5) == 0;
    }
    if (starts_icase(line, "HELO ")) {
        s->approx_size = 0;
        return smtp_handle_helo(s, line + 5) == 0;
    }
    if (starts_icase(line, "NOOP"))
        return smtp_ok(cc) == 0;
    if (starts_icase(line, "RSET"))
        return smtp_handle_rset(s) == 0;
    if (starts_icase(line, "HELP"))
        return smtp_handle_help(cc) == 0;
    if (starts_icase(line, "QUIT")) {
        smtp_handle_quit(cc);
        return false;
    }
    if (tls > 0 && !s->tls) {
        if (starts_icase(line, "STARTTLS"))
            return starttls(s);
        if (tls == 2)
            return reply(cc, "530 Must issue a STARTTLS command first\r\n") == 0;
    }
    if (conf && conf->xauth && !s->seenauth) {
        if (starts_icase(line, "AUTH ")) {
            smtp_handle_auth(cc, line, s);
            return true;
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s Not 'AUTH '\n", "smtp_server", cc_name(cc));
        return reply(cc, "530 Authentication required\r\n") == 0;
    }
    if (starts_icase(line, "MAIL ")) {
        smtp_handle_mail(s, line);
        return true;
    }
    if (starts_icase(line, "RCPT ")) {
        smtp_handle_rcpt(s, line);
        return true;
    }
    if (starts_icase(line, "DATA"))
        return smtp_handle_data(s) == 0;
    if (starts_icase(line, "VRFY"))
        return smtp_handle_vrfy(cc) == 0;
    return smtp_err_cmd(cc) == 0;
}

// whether an account is bound to the session (by AUTH or by AUTHIP)
static bool account_bound(connectorchild_t *cc)
{
    mutex_lock(cc->userlock);
    bool bound = cc->au != nullptr;
    mutex_unlock(cc->userlock);
    return bound;
}

extern "C" int smtp_server(connectorthread_t *ct)
{
    if (!ct || !ct->cc)
        return 0;
    connectorchild_t *cc = ct->cc;
    ct->flags |= 0x3;
    std::string greeting = "220 " + host_name() + " ESMTP\r\n";
    if (reply(cc, greeting.c_str()) != 0)
        return 0;
    smtpsession_t *s = smtpsession_create(ct);
    HeldReplies held;
    held.cc = cc;
    t_held = &held;
    zorv::ReadGroup read_group(hand_on_replies, cc);
    std::vector<char> buf(kCommandLineMax + 2);
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        // closing lingering: the command in hand has been answered, and the
        // client is told before its next one is read (RFC 5321 4.2.2)
        if (ct_lingering(ct)) {
            std::string closing = "421 " + host_name() +
                                  " Service not available, closing transmission channel\r\n";
            reply(cc, closing.c_str());
            break;
        }
        // A client that must AUTH has its time for it from the accept on,
        // whatever it sends meanwhile (NOOP and RSET are answered all the
        // same); looked at between commands, so an AUTH read in time is
        // answered. An account bound by AUTHIP at the accept counts.
        const bool logged_in = s->seenauth || account_bound(cc);
        if (connector_login_overdue(cc, logged_in)) {
            reply(cc, "421 Authentication timeout, closing connection\r\n");
            break;
        }
        if (docontinue)
            continue;
        deadline_t dl;
        deadline_init(10, &dl);
        BUFF *fb = fd_fb_get(cc->FD);
        if (!fb)
            break;
        if (flush_before_read(cc, fb) != 0) {
            fd_fb_release(cc->FD, fb);
            break;
        }
        // The pass ends after a second without a whole line, so that the
        // framework's checks run; a line begun meanwhile must survive
        // that, so the wait happens before any of it is taken. Once bytes
        // are there the line is read with the time a command has.
        if (!fb->ssl && fb->fd >= 0 && !line_buffered(fb)) {
            pollfd p{fb->fd, POLLIN, 0};
            int ready = poll(&p, 1, 1000);
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                fd_fb_release(cc->FD, fb);
                continue;
            }
            deadline_init(kLineTenths, &dl);
        }
        // before AUTH a line has no time beyond the log-in deadline
        connector_login_cap(cc, logged_in, &dl);
        int n = read_line(fb, buf.data(), kCommandLineMax + 1, &dl);
        fd_fb_release(cc->FD, fb);
        if (n == -1)
            continue;
        if (n < 0)
            break;
        if (n > kCommandLineMax) {
            reply(cc, "500 Line too long\r\n");
            break;
        }
        if (n == 0)
            continue;
        // the credentials of AUTH PLAIN reach no log
        const bool plain = starts_icase(buf.data(), "AUTH PLAIN ");
        const char *shown = plain ? "AUTH PLAIN ***" : buf.data();
        smtp_pdudumpraw(cc, shown, plain ? 14 : n, 1);
        __atomic_store_n(&cc->lastop, ct->now.tv_sec ? ct->now.tv_sec : time(nullptr),
                         __ATOMIC_RELAXED);
        const bool timed = profiling_enabled && (starts_icase(buf.data(), "STARTTLS") ||
                                                 starts_icase(buf.data(), "AUTH ") ||
                                                 starts_icase(buf.data(), "DATA"));
        profiling_t prof;
        profiling_init(&prof);
        if (timed)
            profiling_start(&prof);
        bool go_on = dispatch(s, buf.data());
        if (timed) {
            std::string what = std::string("incoming command ") + shown + " on " + cc_name(cc);
            profiling_complete(&prof, what.c_str());
        }
        profiling_release(&prof);
        if (!go_on)
            break;
    }
    flush_replies(cc);
    t_held = nullptr;
    if (cc_lingering(cc))
        connector_linger_end(ct);
    smtpsession_free(s);
    return 0;
}
