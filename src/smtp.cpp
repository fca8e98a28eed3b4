// The SMTP client's command layer: replies, commands, log-on and the retry
// decision. The instance loop and the sending of one entry follow at the
// end of the file; the mail text comes from smtputil.
#include "smtp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "connector.h"
#include "connectorconnect.h"
#include "connectoraddr.h"
#include "charset.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "dns.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "hmac-md5.h"
#include "io.h"
#include "log.h"
#include "memory.h"
#include "profiling.h"
#include "qap.h"
#include "queuetype.h"
#include "smtputil.h"
#include "throttle.h"
#include "util.h"
#include "queue.h"
#include "string.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// Given to deadline_init in smtp_readcmd and so spanning a whole reply with its continuation
// lines, not one line. The limit for the final dot is ten times as long, since a server may
// process the complete mail before it answers.
constexpr int kReplyTenths = 300;      // one reply
constexpr int kDataReplyTenths = 3000; // the reply to the final dot
// Checked separately for the name and the password before anything is sent: 255 characters pass,
// 256 are refused.
constexpr size_t kMaxCredential = 255; // CRAM-MD5 user name and password

const connconf_t *conf_of(const connectorchild_t *cc)
{
    return cc && cc->connector ? connector_conf(cc->connector) : nullptr;
}

// a string of the connector's configuration, "" when unset
const char *or_empty(const char *s)
{
    return s ? s : "";
}

// Decides in smtp_update_retries whether a failure is charged to one mail domain or to the
// connection as a whole. Missing pointers count as not in MX mode.
bool mx_mode(const connectorchild_t *cc)
{
    return cc && cc->connector && (connector_getflags(cc->connector, 0) & CONN_F_MX);
}

// Dereferences cc->connector unchecked, so the caller has to have tested it; smtp_pdudumpraw does
// so on entry.
void write_pdu_line(connectorchild_t *cc, const vbuf_t *line)
{
    const connconf_t *conf = conf_of(cc);
    xlog_cb3(cc_logcb, cc, cc->connector->name, conf ? &conf->rotate_params : nullptr,
             LOGFAC_PDU | XLOG_INFO, "%s", vbuf_notnull(line));
}

// Writes buf and PDU-logs shown instead of the line (secrets masked);
// shown nullptr logs the line itself.
int write_shown(connectorchild_t *cc, const char *buf, int len, const char *shown)
{
    // A negative len asks for strlen, so binary or embedded-NUL data must come with its true
    // length.
    if (len < 0)
        len = buf ? (int)strlen(buf) : 0;
    // Nothing to write counts as success, even without a connection, because this test comes
    // before the FD check.
    if (len == 0)
        return 0;
    // Logging comes before the write, so the PDU log also shows a line that then fails to go out.
    // For an unmasked line the closing CR LF is cut off: "DATA" with its line end is 6 bytes and 4
    // are logged.
    if (shown)
        smtp_pdudumpraw(cc, shown, (int)strlen(shown), 0);
    else if (len >= 3)
        smtp_pdudumpraw(cc, buf, len - 2, 0);
    if (!cc || !cc->FD)
        return -1;
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return -1;
    // A partial write is a failure like an error return. The handle is released before the result
    // is judged, so both outcomes leave the get and release paired.
    int n = xbwrite(fb, buf, len);
    fd_fb_release(cc->FD, fb);
    return n == len ? 0 : -1;
}

// Sends one line, which must already end in CR LF, and reads the reply to it. The return value
// only tells whether the line was written: 0 with *cmd still -1 means that no usable reply came.
// Callers therefore have to look at *cmd as well, or at *cmd alone, since it is -1 after a failed
// write too.
int command(connectorchild_t *cc, const std::string &line, int *cmd, const char *shown = nullptr,
            vbuf_t *argbuf = nullptr)
{
    *cmd = -1;
    if (write_shown(cc, line.data(), (int)line.size(), shown) != 0)
        return -1;
    smtp_readcmd(cc, cmd, argbuf);
    return 0;
}

// the capability an extension line of a 250 reply announces
void read_extension(connectorchild_t *cc, const char *text, size_t len)
{
    // Works on a copy with a terminator, which strtoull below needs. The comparisons are exact and
    // case-sensitive; a line that matches none of them is ignored. Bits are only added here, and
    // smtp_helo is what clears them before a new EHLO.
    std::string t(text, len);
    if (t.compare(0, 4, "AUTH") == 0) {
        // the list after the keyword and one separator (blank or "=")
        size_t pos = 5;
        // Example: for "AUTH PLAIN LOGIN" the first word starts at 5 and ends at 10, the next
        // starts at 11 and ends at 16, the end of the text, and pos becomes 17, which stops the
        // loop. Two blanks in a row give an empty word that matches nothing. Unknown methods are
        // skipped.
        while (pos < t.size()) {
            size_t end = t.find(' ', pos);
            if (end == std::string::npos)
                end = t.size();
            std::string word = t.substr(pos, end - pos);
            if (word == "PLAIN")
                cc->authprotocols |= SMTP_AUTH_PLAIN;
            else if (word == "LOGIN")
                cc->authprotocols |= SMTP_AUTH_LOGIN;
            else if (word == "CRAM-MD5")
                cc->authprotocols |= SMTP_AUTH_CRAM;
            pos = end + 1;
        }
    } else if (t == "STARTTLS") {
        cc->authprotocols |= SMTP_EXT_STARTTLS;
    } else if (t == "SMTPUTF8") {
        cc->authprotocols |= SMTP_EXT_SMTPUTF8;
    } else if (t.compare(0, 5, "SIZE ") == 0 && t.size() > 5) {
        // Zero means that no limit is known: smtp_send then skips its size check and leaves SIZE
        // out of MAIL FROM. "SIZE 1000" gives 1000, while a bare "SIZE" does not reach this branch
        // and leaves the field at 0.
        cc->max_message_size = (size_t)strtoull(t.c_str() + 5, nullptr, 0);
    } else if (t == "DSN") {
        // DSN is taken up only when the connector's own flag allows it. Without the bit, smtp_mail
        // and smtp_rcpt leave out their RET, ENVID, NOTIFY and ORCPT parameters.
        if (connector_getflags(cc->connector, 0) & CONN_F_DSN)
            cc->authprotocols |= SMTP_EXT_DSN;
    }
}

// Takes the length from the string, not from a terminator, because the AUTH PLAIN data contains
// NUL bytes. The result has to stay on one line: a line break inside it would end the SMTP command
// early. The text is copied out before the buffer is freed.
std::string b64(const std::string &bytes)
{
    vbuf_t v;
    vbuf_init0(&v);
    xsto64_oneline(bytes.data(), (int)bytes.size(), &v);
    std::string s(vbuf_notnull(&v), v.len);
    vbuf_freeptr(&v);
    return s;
}

// Log-on in a single step: the credentials travel with the command, and 235 is the one reply that
// counts as success. *cmd keeps the server's code for smtp_login to report, or -1 when nothing was
// sent or answered.
int auth_plain(connectorchild_t *cc, int *cmd)
{
    static const char *fn = "smtp_auth_plain";
    const char *user, *pass;
    smtp_get_username_password(cc->connector, &user, &pass);
    *cmd = -1;
    if (!user) {
        CCLOG(cc, XLOG_ERROR, "%s: %s No username!\n", fn, cc_name(cc));
        return -1;
    }
    // The three fields are authorization identity, user name and password, separated by NUL bytes;
    // the first two are both the user name. For user "bob" and password "pw" this is 3+1+3+1+2 =
    // 10 bytes. Adding the separator as a char keeps it, where a C string literal would end at it.
    std::string plain = std::string(user) + '\0' + user + '\0' + pass;
    std::string line = "AUTH PLAIN " + b64(plain) + "\r\n";
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Sending AUTH PLAIN ***\n", fn, cc_name(cc));
    // The masked text goes to the PDU log in place of the line, since base64 is readable by anyone
    // who has the log.
    if (command(cc, line, cmd, "AUTH PLAIN ***") != 0)
        return -1;
    return *cmd == 235 ? 0 : -1;
}

// A dialogue of three commands: the bare AUTH LOGIN and the user name must each be answered by
// 334, the password by 235. The order is fixed, name first, and the text of the server's prompts
// is not looked at. Another code ends the attempt at once and stays in *cmd.
int auth_login(connectorchild_t *cc, int *cmd)
{
    static const char *fn = "smtp_auth_login";
    const char *user, *pass;
    smtp_get_username_password(cc->connector, &user, &pass);
    *cmd = -1;
    if (!user) {
        CCLOG(cc, XLOG_ERROR, "%s: %s No username!\n", fn, cc_name(cc));
        return -1;
    }
    if (command(cc, "AUTH LOGIN\r\n", cmd) != 0)
        return -1;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Got cmd1 = %d\n", fn, cc_name(cc), *cmd);
    if (*cmd != 334)
        return -1;
    if (command(cc, b64(user) + "\r\n", cmd, "***") != 0)
        return -1;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Got cmd2 = %d\n", fn, cc_name(cc), *cmd);
    if (*cmd != 334)
        return -1;
    if (command(cc, b64(pass) + "\r\n", cmd, "***") != 0)
        return -1;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Got cmd3 = %d\n", fn, cc_name(cc), *cmd);
    return *cmd == 235 ? 0 : -1;
}

// Challenge and response: the server's 334 carries a base64 challenge, and the answer proves
// knowledge of the password through a keyed digest without sending the password itself. That is
// why smtp_login lets this method through when TLS was wanted but is not there.
int auth_cram(connectorchild_t *cc, int *cmd)
{
    static const char *fn = "smtp_auth_cram";
    const char *user, *pass;
    smtp_get_username_password(cc->connector, &user, &pass);
    *cmd = -1;
    if (!user) {
        CCLOG(cc, XLOG_ERROR, "%s: %s No username!\n", fn, cc_name(cc));
        return -1;
    }
    if (strlen(user) > kMaxCredential) {
        CCLOG(cc, XLOG_ERROR, "%s: %s Username too long (%d characters)\n", fn, cc_name(cc),
              (int)strlen(user));
        return -1;
    }
    if (strlen(pass) > kMaxCredential) {
        CCLOG(cc, XLOG_ERROR, "%s: %s Password too long (%d characters)\n", fn, cc_name(cc),
              (int)strlen(pass));
        return -1;
    }
    vbuf_t arg, challenge;
    vbuf_init0(&arg);
    vbuf_init0(&challenge);
    int rc = -1;
    // The reply text after "334 " lands in arg, still in base64. When the command fails or is
    // answered with another code, rc stays -1 and both buffers are still freed below.
    if (command(cc, "AUTH CRAM-MD5\r\n", cmd, nullptr, &arg) == 0 && *cmd == 334) {
        xsfrom64(vbuf_notnull(&arg), &challenge);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Got ticket `%s'\n", fn, cc_name(cc), vbuf_notnull(&challenge));
        unsigned char digest[16];
        hmac_md5(challenge.ptr, (int)challenge.len, pass, (int)strlen(pass), digest);
        // The answer is the user name, a blank and the 16 digest bytes as 32 lower-case hex
        // digits, so "bob" gives 3+1+32 = 36 characters before base64. A byte 0x3A becomes "3a":
        // high half first, then low half.
        std::string reply = std::string(user) + ' ';
        static const char hex[] = "0123456789abcdef";
        for (unsigned char b : digest) {
            reply += hex[b >> 4];
            reply += hex[b & 0xF];
        }
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Sending reply `%s'\n", fn, cc_name(cc), reply.c_str());
        if (command(cc, b64(reply) + "\r\n", cmd) == 0 && *cmd == 235)
            rc = 0;
    }
    vbuf_freeptr(&arg);
    vbuf_freeptr(&challenge);
    return rc;
}

// Anything that is neither PLAIN nor LOGIN is named CRAM-MD5, so pass one of the three method bits
// and not a mask or 0.
const char *authname(int type)
{
    return type == SMTP_AUTH_PLAIN ? "PLAIN" : type == SMTP_AUTH_LOGIN ? "LOGIN" : "CRAM-MD5";
}

} // namespace

extern "C" {

// The log targets are bits, so one PDU can go to the file, to the database or to both. Text is
// copied with its given length because buf need not be terminated there. With no target set the
// call returns before it builds anything.
void smtp_pdudumpraw(connectorchild_t *cc, const char *buf, int len, int incoming)
{
    if (!cc || !cc->connector || !buf || len <= 0)
        return;
    int where = connector_logpdu(cc);
    if (!where)
        return;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append2(&text, buf, len);
    if (where & LOGPDU_FILE) {
        vbuf_t line;
        vbuf_init0(&line);
        vbuf_append(&line, cc_name(cc));
        vbuf_append(&line, incoming ? " Read " : " Write ");
        vbuf_appendbuf(&line, &text);
        vbuf_appendbyte(&line, '\n');
        write_pdu_line(cc, &line);
        vbuf_freeptr(&line);
    }
    if (where & LOGPDU_DB) {
        vbuf_t op;
        vbuf_init0(&op);
        connector_logpdu_db(cc, incoming, -1, -1, &op, &text);
        vbuf_freeptr(&op);
    }
    vbuf_freeptr(&text);
}

// Reads one reply, which may span several lines, and leaves its three-digit code in *cmd. The
// caller starts the deadline once and it covers the lines together, so a server cannot stretch the
// wait by sending one line at a time. Without a connection, or when the first line is missing or
// too short, *cmd is -1.
void smtp_readcmdt(connectorchild_t *cc, int *cmd, vbuf_t *argbuf, const deadline_t *deadline)
{
    *cmd = -1;
    if (!cc || !cc->FD)
        return;
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return;
    vbuf_t line;
    vbuf_init0(&line);
    for (int lines = 0;;) {
        connector_checkrefresh(cc, 0);
        int n = vbuf_readline(&line, fb, deadline);
        if (n < 4)
            break;
        smtp_pdudumpraw(cc, line.ptr, n, 1);
        // The line is counted after it was logged, so the one that breaks the limit still shows in
        // the PDU log. Resetting *cmd matters: it holds the code of the line before, which callers
        // would take for a complete reply.
        if (++lines > SMTP_MAX_REPLY_LINES) {
            // a reply without end is no reply: what follows it on the
            // connection can no longer be told apart
            *cmd = -1;
            break;
        }
        const char *p = line.ptr;
        int code = 0;
        // Builds the code digit by digit, for "250" as 2, 25, 250. A character that is not a digit
        // counts as 0, so a garbled line gives some other number that matches no expected code
        // rather than a read error.
        for (int i = 0; i < 3; i++)
            code = code * 10 + (p[i] >= '0' && p[i] <= '9' ? p[i] - '0' : 0);
        *cmd = code;
        // The buffer is started anew for each line, so after a multi-line reply it holds the text
        // of the last line only. A line with nothing behind the separator leaves it empty.
        if (argbuf) {
            vbuf_init(argbuf);
            if (n > 4)
                vbuf_append2(argbuf, p + 4, n - 4);
        }
        if (code == 250 && n > 4)
            read_extension(cc, p + 4, (size_t)(n - 4));
        // In SMTP a hyphen after the code announces another line: "250-SIZE 1000" goes on, "250
        // DSN" is the last. Stopping too early would leave lines behind that the next command
        // would read as its own reply.
        if (p[3] != '-')
            break;
    }
    vbuf_freeptr(&line);
    fd_fb_release(cc->FD, fb);
}

void smtp_readcmd(connectorchild_t *cc, int *cmd, vbuf_t *argbuf)
{
    deadline_t d;
    deadline_init(kReplyTenths, &d);
    smtp_readcmdt(cc, cmd, argbuf, &d);
}

int smtp_write(connectorchild_t *cc, const char *buf, int len)
{
    return write_shown(cc, buf, len, nullptr);
}

// An empty option is treated like an unset one, so EHLO and HELO are never sent without a name.
const char *smtp_getmydomain(const connector_t *connector)
{
    const char *d = connector ? connector_option_get(connector, QAP_OPTION_DOMAIN) : nullptr;
    return d && *d ? d : "localhost.localdomain";
}

// The configuration goes before the connector's option, each value on its own, so the name may
// come from one and the password from the other. Only a null pointer falls through: an empty
// string in the configuration wins over the option. *userp may end up null and must be tested;
// *passp is never null, so the log-on functions can use strlen on it.
void smtp_get_username_password(const connector_t *connector, const char **userp,
                                const char **passp)
{
    const connconf_t *conf = connector ? connector_conf(connector) : nullptr;
    const char *user = conf && conf->authusername ? conf->authusername : nullptr;
    if (!user && connector)
        user = connector_option_get(connector, QAP_OPTION_USERNAME);
    const char *pass = conf && conf->authpassword ? conf->authpassword : nullptr;
    if (!pass && connector)
        pass = connector_option_get(connector, QAP_OPTION_PASSWORD);
    *userp = user;
    *passp = pass ? pass : "";
}

// Returns the bit of the method to use, or 0 after logging why there is none. It judges by
// cc->authprotocols, so an EHLO must have been answered on this session, and after STARTTLS a
// second one.
int smtp_get_authtype(connectorchild_t *cc)
{
    static const char *fn = "smtp_get_authtype";
    const connconf_t *conf = conf_of(cc);
    const char *xauth = conf ? conf->xauth : nullptr;
    int offered = cc->authprotocols;
    if (!xauth || !*xauth) {
        // With no method named, the order is the preference: CRAM-MD5 first because it does not
        // send the password. A server offering LOGIN and PLAIN gets LOGIN.
        for (int t : {SMTP_AUTH_CRAM, SMTP_AUTH_LOGIN, SMTP_AUTH_PLAIN})
            if (offered & t)
                return t;
        CCLOG(cc, XLOG_ERROR,
              "%s: %s The contacted server does not support any of the AUTH methods we know "
              "about.\n",
              fn, cc_name(cc));
        return 0;
    }
    // A configured method is binding. If the server lacks it the result is 0, with no change to
    // another method that would send the password in a way nobody chose. The name is compared
    // without regard to case.
    for (int t : {SMTP_AUTH_PLAIN, SMTP_AUTH_LOGIN, SMTP_AUTH_CRAM}) {
        if (strcasecmp(xauth, authname(t)) != 0)
            continue;
        if (offered & t)
            return t;
        CCLOG(cc, XLOG_ERROR, "%s: %s Requested authorization method %s not supported by the server.\n",
              fn, cc_name(cc), authname(t));
        return 0;
    }
    CCLOG(cc, XLOG_ERROR, "%s: %s Unsupported authorization method: `%s'\n", fn, cc_name(cc),
          xauth);
    return 0;
}

int smtp_helo(connectorchild_t *cc, int *cmd, vbuf_t *domainbuf)
{
    static const char *fn = "smtp_helo";
    // What an earlier EHLO announced must not survive. The second call, after STARTTLS, depends on
    // this: only what the server says inside TLS may decide the log-on.
    cc->authprotocols = 0;
    cc->max_message_size = 0;
    *cmd = -1;
    const char *domain = smtp_getmydomain(cc->connector);
    int rc = command(cc, std::string("EHLO ") + domain + "\r\n", cmd);
    if (rc != 0 || *cmd != 250) {
        const connconf_t *conf = conf_of(cc);
        // Extensions are announced in the reply to EHLO alone, so a session that needs AUTH or TLS
        // cannot go on with HELO and fails here. Otherwise the older greeting is tried, and the
        // session runs without extensions.
        if (conf && (conf->xauth || conf->tls > 0)) {
            CCLOG(cc, XLOG_ERROR, "%s: %s ehlo failed, got %d\n", fn, cc_name(cc), *cmd);
            return -1;
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s ehlo failed, got %d\n", fn, cc_name(cc), *cmd);
        if (command(cc, std::string("HELO ") + domain + "\r\n", cmd) != 0)
            return -1;
        if (*cmd != 250) {
            CCLOG(cc, XLOG_ERROR, "%s: %s helo failed, got %d\n", fn, cc_name(cc), *cmd);
            return -1;
        }
    }
    if (domainbuf)
        vbuf_append(domainbuf, domain);
    return 0;
}

// The three exported forms drop the reply code; smtp_login calls the internal ones because it
// passes that code on.
int smtp_auth_plain(connectorchild_t *cc)
{
    int cmd;
    return auth_plain(cc, &cmd);
}

int smtp_auth_login(connectorchild_t *cc)
{
    int cmd;
    return auth_login(cc, &cmd);
}

int smtp_auth_cram(connectorchild_t *cc)
{
    int cmd;
    return auth_cram(cc, &cmd);
}

// Brings a fresh connection to the point where mail can be sent: greeting, EHLO, STARTTLS with a
// second EHLO if wanted, then AUTH. *err is 0 on success, otherwise the server's code, 454 for a
// TLS condition found here, or -1 when there is no code. It does not disconnect on failure;
// smtp_serve does that.
int smtp_login(connectorchild_t *cc, int *err)
{
    static const char *fn = "smtp_login";
    *err = -1;
    if (!cc || !cc->FD)
        return -1;
    const connconf_t *conf = conf_of(cc);
    const int tls = conf ? conf->tls : 0;
    // held through the greeting and STARTTLS, so that the TLS session is
    // attached to the live handle
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return -1;
    int cmd = -1;
    // A handle that already carries TLS when the greeting is read skips STARTTLS altogether and
    // counts as secure for the AUTH check below.
    bool secure = fb->ssl != nullptr;
    smtp_readcmd(cc, &cmd, nullptr);
    if (cmd != 220) {
        *err = cmd;
        fd_fb_release(cc->FD, fb);
        return -1;
    }
    if (smtp_helo(cc, &cmd, nullptr) != 0) {
        *err = cmd;
        fd_fb_release(cc->FD, fb);
        return -1;
    }
    if (tls > 0 && !secure) {
        if (!(cc->authprotocols & SMTP_EXT_STARTTLS)) {
            // The value 2 makes TLS compulsory and ends the log-on here. With 1 the session goes
            // on in clear, and the check before AUTH decides whether credentials may still be
            // sent.
            if (tls == 2) {
                CCLOG(cc, XLOG_ERROR, "%s: %s TLS not supported by remote server\n", fn,
                      cc_name(cc));
                *err = 454;
                fd_fb_release(cc->FD, fb);
                return -1;
            }
        } else {
            if (command(cc, "STARTTLS\r\n", &cmd) != 0 || cmd != 220) {
                CCLOG(cc, XLOG_ERROR, "%s: %s starttls failed, got %d\n", fn, cc_name(cc), cmd);
                *err = cmd;
                fd_fb_release(cc->FD, fb);
                return -1;
            }
            // the name announced and checked is the host connected to
            mutex_lock(cc->userlock);
            // Copied under userlock, so that the handshake below runs without the lock and with a
            // name that cannot change under it.
            std::string host = or_empty(cc->remoteip);
            mutex_unlock(cc->userlock);
            if (!fb_ssl_new(fb, conf->sslinfo, 1, host.empty() ? nullptr : host.c_str(), nullptr,
                            cc_stop_requested, cc)) {
                CCLOG(cc, XLOG_ERROR, "%s: %s TLS failed\n", fn, cc_name(cc));
                *err = 454;
                fd_fb_release(cc->FD, fb);
                return -1;
            }
            secure = true;
            // The server's earlier announcement came in clear and is void after the handshake.
            // Many servers offer AUTH only now, so without this second EHLO the choice of a method
            // would work from the wrong list.
            if (smtp_helo(cc, &cmd, nullptr) != 0) {
                *err = cmd;
                fd_fb_release(cc->FD, fb);
                return -1;
            }
        }
    }
    fd_fb_release(cc->FD, fb);
    // The handle was released just before, and the AUTH commands fetch it again for themselves. An
    // xauth that is set but empty still asks for a log-on and leaves the choice of method to
    // smtp_get_authtype.
    if (conf && conf->xauth) {
        int type = smtp_get_authtype(cc);
        if (type == 0)
            return -1;
        // TLS was asked for: a server that offers no STARTTLS (perhaps
        // because it was stripped on the way) is not sent the secret in
        // clear
        if (tls == 1 && !secure && type != SMTP_AUTH_CRAM) {
            CCLOG(cc, XLOG_ERROR,
                  "%s: %s server offers no STARTTLS: AUTH %s not sent in clear (set TLS 0 to "
                  "allow it)\n",
                  fn, cc_name(cc), authname(type));
            *err = 454;
            return -1;
        }
        int rc = type == SMTP_AUTH_LOGIN  ? auth_login(cc, &cmd)
                 : type == SMTP_AUTH_CRAM ? auth_cram(cc, &cmd)
                                          : auth_plain(cc, &cmd);
        if (rc != 0) {
            *err = cmd;
            return -1;
        }
    }
    *err = 0;
    cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    return 0;
}

// Opens the mail transaction. The optional parameters are added only for extensions recorded at
// EHLO, as a server without them may refuse the command. An empty from gives the null return path,
// and a data_length of 0 leaves SIZE out.
int smtp_mail(connectorchild_t *cc, const QE *qe, const vbuf_t *from, int *cmd, size_t data_length)
{
    static const char *fn = "smtp_mail";
    std::string line = "MAIL FROM:<";
    line.append(vbuf_notnull(from), from->len);
    line += '>';
    // A delivery report does not itself ask for reports, so the DSN parameters are left out for it
    // here and in smtp_rcpt.
    if ((cc->authprotocols & SMTP_EXT_DSN) &&
        qe_option_getint(qe, QAP_OPTION_MSGTYPE, 1) != QAP_MSGTYPE_DLR) {
        const char *ret = qe_option_get(qe, QAP_OPTION_SMTP_RET);
        line += " RET=";
        line += ret && *ret ? ret : "HDRS";
        line += " ENVID=";
        // The envelope id comes from the first of these that is not empty: the SCTS option, the
        // MESSAGEIDIN option, then "QE" followed by the entry's own id. The last always exists, so
        // ENVID is never sent without a value.
        const char *id = qe_option_get(qe, QAP_OPTION_SCTS);
        if (!id || !*id)
            id = qe_option_get(qe, QAP_OPTION_MESSAGEIDIN);
        if (id && *id) {
            line += id;
        } else {
            line += "QE";
            line += qe_id_s(qe);
        }
    }
    // Both bits are needed: the server offers the extension, and this entry's addresses call for
    // it. smtp_send clears the second bit before it encodes the addresses of each entry.
    if ((cc->authprotocols & SMTP_EXT_SMTPUTF8) && (cc->authprotocols & SMTP_EXT_NEED_UTF8))
        line += " SMTPUTF8";
    if (data_length)
        line += " SIZE=" + std::to_string(data_length);
    line += "\r\n";
    command(cc, line, cmd);
    if (*cmd == 250) {
        connector_readok(cc);
        return 0;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s last line returned cmd %d\n", fn, cc_name(cc), *cmd);
    return -1;
}

int smtp_rcpt(connectorchild_t *cc, const QE *qe, const vbuf_t *to, int *cmd, int dlr)
{
    static const char *fn = "smtp_rcpt";
    *cmd = -1;
    if (!to || to->len == 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s rcpt is null\n", fn, cc_name(cc));
        return -1;
    }
    std::string rcpt(vbuf_notnull(to), to->len);
    std::string line = "RCPT TO:<" + rcpt + ">";
    if ((cc->authprotocols & SMTP_EXT_DSN) &&
        qe_option_getint(qe, QAP_OPTION_MSGTYPE, 1) != QAP_MSGTYPE_DLR) {
        // NOTIFY=NEVER is sent explicitly when no report is wanted, because a server left without
        // the parameter may report failures on its own account.
        line += dlr <= 0 ? " NOTIFY=NEVER" : " NOTIFY=SUCCESS,FAILURE";
        const char *orcpt = qe_option_get(qe, QAP_OPTION_DLRADDRESS);
        line += " ORCPT=";
        line += orcpt && *orcpt ? orcpt : "rfc822;" + rcpt;
    }
    line += "\r\n";
    command(cc, line, cmd);
    if (*cmd == 250)
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s return cmd %d\n", fn, cc_name(cc), *cmd);
    return -1;
}

// Two replies are needed: 354 permits the content, and 250 after the final dot accepts the mail.
// The closing sequence is appended to the caller's buffer, so data cannot be passed in a second
// time.
int smtp_data(connectorchild_t *cc, vbuf_t *data, int *cmd)
{
    static const char *fn = "smtp_data";
    command(cc, "DATA\r\n", cmd);
    if (*cmd != 354) {
        CCLOG(cc, XLOG_ERROR, "%s: %s error %d\n", fn, cc_name(cc), *cmd);
        return -1;
    }
    vbuf_append(data, "\r\n.\r\n");
    // The result of the write needs no test: smtp_readcmdt sets *cmd to -1 before it reads, so the
    // 354 from above cannot be mistaken for the answer to the content.
    smtp_write(cc, vbuf_notnull(data), (int)data->len);
    deadline_t d;
    deadline_init(kDataReplyTenths, &d);
    smtp_readcmdt(cc, cmd, nullptr, &d);
    if (*cmd == 250)
        return 0;
    if (*cmd != 552 && *cmd != 554 && *cmd != 591)
        CCLOG(cc, XLOG_WARNING, "%s: %s strange return code %d\n", fn, cc_name(cc), *cmd);
    return -1;
}

int smtp_rset(connectorchild_t *cc)
{
    int cmd;
    if (command(cc, "RSET\r\n", &cmd) != 0)
        return -1;
    return cmd == 250 ? 0 : -1;
}

// The reply is read but does not matter, since the callers here disconnect next; the result is
// always 0.
int smtp_quit(connectorchild_t *cc)
{
    int cmd;
    command(cc, "QUIT\r\n", &cmd);
    return 0;
}

int smtp_logout(connectorthread_t *ct)
{
    if (!ct || !ct->cc)
        return 0;
    CCLOG(ct->cc, XLOG_DEBUG, "%s: %s logging out\n", "smtp_logout", cc_name(ct->cc));
    return smtp_quit(ct->cc);
}

// Turns a reply code into retry flags. Examples: 451 sets RETRY and PAUSE_DOMAIN with a hold
// delay; 552 clears RETRY and nothing sets it again; 0 or -1, where no server code exists, sets
// RETRY. The order counts, because the range tests run first and the special codes then add to
// their result.
void smtp_update_retries(connectorchild_t *cc, int level, int command, int status)
{
    if (!cc)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s level %d command %d status %d\n", "smtp_update_retries",
          cc_name(cc), level, command, status);
    if (status >= 400 && status <= 499) {
        cc->retryflags |= RETRY_FLAG_RETRY | RETRY_FLAG_PAUSE_DOMAIN;
        cc_setholddelay(cc, {300, 0});
    }
    if (status >= 500 && status <= 599)
        cc->retryflags &= ~RETRY_FLAG_RETRY;
    // These codes speak against the session more than against one mail. In MX mode only the
    // current domain is paused, as other domains use other servers; otherwise the connection is
    // marked as failed. So 454 keeps the RETRY set above, and 500 has lost it.
    if (status == 454 || status == 500 || status == 501) {
        cc->retryflags |= mx_mode(cc) ? RETRY_FLAG_PAUSE_DOMAIN : RETRY_FLAG_CONNFAIL;
        return;
    }
    if (status == 550)
        return;
    if (status < 500)
        cc->retryflags |= RETRY_FLAG_RETRY;
}

// Installs the two hooks through which the general connector code reaches this protocol's retry
// decision and log-out.
void smtp_func_setup(connector_t *connector)
{
    if (!connector)
        return;
    connector->func_update_retries = smtp_update_retries;
    connector->func_logout = smtp_logout;
}

// ---- sending one entry and the instance loop ----------------------------------------------

} // extern "C"

namespace {

constexpr int kDataCapacity = 64 * 1024;
constexpr int kAddressCapacity = 256;
// Size that set_err assumes for its target. The errbuf passed to smtp_send must have at least this
// many bytes; longer texts are cut to 71 characters plus the terminator.
constexpr size_t kErrText = 72;

void set_err(char *errbuf, const char *text)
{
    snprintf(errbuf, kErrText, "%s", text);
}

// The entry's data by message type; false (with the text) when it cannot
// be sent.
bool compose(connectorchild_t *cc, QE *qe, const vbuf_t *from, const vbuf_t *to, vbuf_t *data,
             dlrvalue_t *dlr, int *err, char *errbuf)
{
    static const char *fn = "smtp_send";
    connector_t *c = cc->connector;
    const int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    const int charcode = connector_getcharcode(c, qe);
    vbuf_t subject;
    vbuf_init0(&subject);
    int slen = 0;
    if (const char *s = qe_option_get2(qe, QAP_OPTION_SUBJECT, &slen))
        vbuf_append2(&subject, s, slen);
    bool ok = true;
    *dlr = 0;
    if (msgtype == QAP_MSGTYPE_DLR) {
        // The report's body is built first, in a buffer of its own, because smtp_builddlr is also
        // handed the subject that the header is then written from. In the finished mail the header
        // still comes first.
        vbuf_t body;
        vbuf_init0(&body);
        smtp_builddlr(cc, qe, &body, &subject);
        smtp_genheader(data, cc, qe, from, to, &subject, CHARCODE_LATIN1, 0);
        vbuf_appendbuf(data, &body);
        vbuf_freeptr(&body);
    } else {
        vbuf_t text;
        vbuf_init0(&text);
        int out = 0;
        connector_formatmessage_out(cc, qe, charcode, &out, &text);
        const char *given = nullptr;
        int givenlen = 0;
        qe_get_message(qe, &given, &givenlen);
        if (connector_text_lost(qe, given ? givenlen : 0, out, &text)) {
            // logged where it was converted; refused as an empty text is
            *err = 552;
            set_err(errbuf, "TEXT");
            ok = false;
        } else if (text.len == 0 && (connector_getflags(c, 0) & CONN_F_REJECT_EMPTY)) {
            CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", fn,
                  cc_name(cc), qe_id_s(qe));
            *err = 552;
            ok = false;
        } else {
            *dlr = connector_dlrvalue(cc, qe, vbuf_notnull(from), vbuf_notnull(to));
            CCLOG(cc, XLOG_DEBUG, "%s: %s charcode=%d charcode_out=%d msglen=%d\n", fn,
                  cc_name(cc), charcode, out, (int)text.len);
            // An EMAIL entry already holds a whole mail and gets neither the subject nor a header
            // from the fields here. The other types have theirs generated from the addresses and
            // the subject.
            if (msgtype == QAP_MSGTYPE_EMAIL) {
                smtp_composewhole(data, vbuf_notnull(&text), (int)text.len);
            } else if (msgtype == QAP_MSGTYPE_MMS) {
                smtp_mmstomime(data, cc, qe, from, to, &subject, *dlr);
                static const char tail[] = "\r\nMime-Version: 1.0\r\n";
                // The terminator is left out of the comparison, which makes n 21. Data ending in
                // exactly these bytes stopped right after the version header, with no content type
                // or part behind it.
                const size_t n = sizeof tail - 1;
                // no MIME written: an MMS without content is not sent
                if (data->len >= n && memcmp(data->ptr + data->len - n, tail, n) == 0) {
                    *err = 0;
                    set_err(errbuf, "MMS");
                    ok = false;
                }
            } else {
                smtp_composetext(data, cc, qe, from, to, &subject, out, vbuf_notnull(&text),
                                 (int)text.len, *dlr);
            }
        }
        vbuf_freeptr(&text);
    }
    vbuf_freeptr(&subject);
    return ok;
}

// Takes the instance's current entry (kept across a mail-domain switch).
QE *take_current(connectorchild_t *cc)
{
    mutex_lock(cc->queuelock);
    QE *qe = cc->qe;
    cc->qe = nullptr;
    mutex_unlock(cc->queuelock);
    return qe;
}

// Overwrites the slot without looking at it, so it must be empty; smtp_serve keeps to this by
// calling take_current first. While the entry lies there the loop must not use its own pointer, as
// other code may take the entry out.
void put_current(connectorchild_t *cc, QE *qe)
{
    mutex_lock(cc->queuelock);
    cc->qe = qe;
    mutex_unlock(cc->queuelock);
}

// The order matters: QUIT needs the open connection. Without a connection nothing is done.
void logout_and_disconnect(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if (!connector_isconnected(cc))
        return;
    smtp_logout(ct);
    connector_disconnect(cc);
    ct_update2(ct, 0x1);
}

} // namespace

extern "C" {

// Sends one entry on a session that is logged on. The return value decides: 0 is success and
// leaves *err untouched, while -1 can go with an *err of 0 when no reply code fits. The entry
// stays with the caller in both cases, and so does the RSET after a failure.
int smtp_send(connectorchild_t *cc, QE *qe, int *err, char *errbuf)
{
    static const char *fn = "smtp_send";
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    char frombuf[kAddressCapacity], tobuf[kAddressCapacity];
    vbuf_t from, to, data;
    vbuf_initbuf(&from, frombuf, sizeof frombuf);
    vbuf_initbuf(&to, tobuf, sizeof tobuf);
    vbuf_init3(&data, kDataCapacity, kDataCapacity);
    int rc = -1;
    int cmd = -1;
    dlrvalue_t dlr = 0;
    int ar = connector_getaddresses(cc, qe, &from, &to);
    if (ar == 8) {
        *err = 553;
        set_err(errbuf, "DEST ADDRESS");
        goto done;
    }
    if (ar == 9) {
        *err = 591;
        set_err(errbuf, "SOURCE ADDRESS");
        goto done;
    }
    if (ar != 0) {
        *err = 0;
        goto done;
    }
    // Without this a need for UTF-8 from the previous entry would stick to the session and add
    // SMTPUTF8 to mails with plain addresses.
    cc->authprotocols &= ~SMTP_EXT_NEED_UTF8;
    if (!smtp_encode_addr(cc, &to)) {
        *err = 553;
        set_err(errbuf, "The server cannot accept this destination address");
        goto done;
    }
    if (from.len > 0) {
        const char *domain = connector_option_get(c, QAP_OPTION_DOMAIN);
        if (!memchr(from.ptr, '@', from.len) && domain && *domain) {
            vbuf_appendbyte(&from, '@');
            vbuf_append(&from, domain);
        }
        if (!smtp_encode_addr(cc, &from)) {
            *err = 591;
            set_err(errbuf, "The server cannot accept this sende address");
            goto done;
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s `%s' -> `%s'\n", fn, cc_name(cc), vbuf_notnull(&from),
          vbuf_notnull(&to));
    if (!compose(cc, qe, &from, &to, &data, &dlr, err, errbuf))
        goto done;
    // Refused here instead of after a useless transfer. With a limit of 1000, data of 1000 bytes
    // goes on and 1001 fails; the closing dot is not counted, as smtp_data appends it later.
    if (cc->max_message_size && data.len > cc->max_message_size) {
        *err = 0;
        set_err(errbuf, "SIZE");
        goto done;
    }
    // Changes the envelope only. The mail was composed before this point, so its header still
    // names the original recipient, and dlr was worked out for that recipient too.
    if (conf && conf->subaddress && *conf->subaddress) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s Replace destination with `%s'\n", fn, cc_name(cc),
              conf->subaddress);
        vbuf_init(&to);
        vbuf_append(&to, conf->subaddress);
    }
    if (smtp_mail(cc, qe, &from, &cmd, cc->max_message_size ? data.len : 0) != 0) {
        *err = cmd;
        set_err(errbuf, "MAIL");
        goto done;
    }
    if (smtp_rcpt(cc, qe, &to, &cmd, dlr) != 0) {
        *err = cmd;
        set_err(errbuf, "RCPT");
        goto done;
    }
    // A simulation has the server check sender and recipient for real, then drops the transaction
    // before DATA. No mail is delivered, but the entry is reported as sent.
    if (conf && conf->simulate > 0) {
        smtp_rset(cc);
        rc = 0;
        goto done;
    }
    if (smtp_data(cc, &data, &cmd) != 0) {
        *err = cmd;
        set_err(errbuf, "DATA");
        goto done;
    }
    rc = 0;
done:
    vbuf_freeptr(&from);
    vbuf_freeptr(&to);
    vbuf_freeptr(&data);
    return rc;
}

// The instance loop: each pass closes a stale session if need be, takes one entry, selects its
// domain, connects and logs on if needed, sends, and reports the result. An entry is held either
// in the local qe or in cc->qe, and it must be handed on before a pass ends, or it would be lost.
int smtp_serve(connectorthread_t *ct)
{
    static const char *fn = "smtp_serve";
    if (!ct || !ct->cc || !ct->cc->connector)
        return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ct->flags |= 0x3;
    profiling_t prof;
    profiling_init(&prof);
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        // an aborted session (a refused RSET: no QUIT on it), a bounce or
        // the idle time-out closes the session before the next entry
        if (connector_isconnected(cc) && connector_timedout(ct)) {
            if (!(cc_getflags(cc) & CC_F_ABORT))
                smtp_logout(ct);
            connector_disconnect(cc);
            cc_clearflags(cc, CC_F_ABORT | CC_F_BOUNCE);
            ct_update2(ct, 0x1);
            continue;
        }
        const bool mx = (connector_getflags(c, 0) & CONN_F_MX) != 0;
        // an entry kept for the mail domain it made current goes first
        domaininfo_t *domain = nullptr;
        QE *qe = take_current(cc);
        if (!qe)
            qe = ct_getqeorwait(ct, QE_MATCH_WAIT, &domain);
        if (!qe)
            continue;
        if (mx) {
            // another domain's session is closed first (QUIT), and no
            // domain at all fails the entry with 501 "Domain Missing"
            put_current(cc, qe);
            // A nonzero result starts a new pass, which finds an entry still in the slot before it
            // asks the queue. On success the slot may have been emptied meanwhile, hence the test
            // after taking it back.
            if (connector_usedomain(ct, domain) != 0)
                continue;
            qe = take_current(cc);
            if (!qe)
                continue;
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s read job %s, mx=%s, domain=%s\n", fn, cc_name(cc),
              qe_id_s(qe), mx ? "yes" : "no",
              cc->domaininfo && cc->domaininfo->domainname ? cc->domaininfo->domainname : "");
        if (ct_should_connect(ct)) {
            // The entry goes back into the slot for the connect, because the connect code finds it
            // there when it fails. Holding on to the local pointer as well would risk using an
            // entry that was already passed to the retry rules.
            put_current(cc, qe);
            if (connector_connect_ct(ct) != 0) {
                // A failed connect hands its current entry to the retry
                // rules; one still current (the back-off after failures
                // let no connect start) is taken first by the next pass.
                continue;
            }
            qe = take_current(cc);
            if (!qe)
                continue;
            int err = -1;
            if (smtp_login(cc, &err) != 0) {
                CCLOG(cc, XLOG_DEBUG, "%s: %s login failed with %d\n", fn, cc_name(cc), err);
                // Here the entry was already taken out of the slot, so it is passed on explicitly.
                // The connection may still be open after a refused log-on and is closed without
                // QUIT.
                connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0, 1);
                if (connector_isconnected(cc))
                    connector_disconnect(cc);
                ct_update2(ct, 0x1);
                continue;
            }
            ct->state = ZORVTHREADSTATE_BOUND;
        }
        const connconf_t *conf = connector_conf(c);
        if (conf)
            throttle_control(conf->throttle, THROTTLETYPE_SEND, connector_name(c));
        // With a nonzero result the entry is not sent, and the loop does not touch it again.
        if (connector_plugin_before_send2(cc, qe) != 0)
            continue;
        int err = 0;
        char errbuf[kErrText];
        memset(errbuf, 0, sizeof errbuf);
        char id[QEID_SIZE];
        snprintf(id, sizeof id, "%s", qe_id_s(qe));
        profiling_start(&prof);
        int rc = smtp_send(cc, qe, &err, errbuf);
        if (profiling_enabled) {
            std::string what = std::string("sending message ") + id + " on " + cc_name(cc);
            profiling_complete(&prof, what.c_str());
        }
        if (rc != 0) {
            vbuf_t text;
            vbuf_init0(&text);
            vbuf_append(&text, errbuf);
            // Hands the entry over with its code and text, so qe must not be used below this call.
            // It comes before the RSET, whose outcome concerns the session and not this entry.
            connector_after_send(ct, qe, 1, err, &text, 0);
            vbuf_freeptr(&text);
            // a session that cannot even reset is not trusted further
            if (smtp_rset(cc) != 0)
                cc_setflags(cc, CC_F_ABORT);
        } else {
            connector_after_send(ct, qe, 1, 0, nullptr, CONNECTOR_ALL_ACKED);
        }
        ct_update2(ct, 0x1);
        if (ct->cc_flags & CC_F_BOUNCE) {
            logout_and_disconnect(ct);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s bouncing\n", fn, cc_name(cc));
            cc_clearflags(cc, CC_F_BOUNCE);
        }
        cc->lastop = time(nullptr);
        conf = connector_conf(c);
        if (conf && conf->msgdelay > 0) {
            // The pins are given up before the wait, so that they are not held while the thread
            // sleeps. A msgdelay of 5 calls xpause with 500.
            ct_drop_pins(ct);
            xpause((unsigned)conf->msgdelay * 100);
        }
    }
    profiling_release(&prof);
    // an entry kept for a domain switch goes back to its queue
    if (QE *left = take_current(cc))
        connector_retryqe(cc, left);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", fn, cc_name(cc));
    return 1;
}

} // extern "C"
