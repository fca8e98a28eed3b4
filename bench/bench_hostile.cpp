// The hostile clients' table: one built daemon with INCOMING connectors of
// every protocol that serves clients (SMPP, UCP, CIMD2, OIS, SMTP, HTTP,
// MM7, MM1, EAIF, PAP and the management protocol, each with accounts, four
// instances each, and for the share tables eight) and the attacks a client
// makes without a password, with the figures the operator asks of each:
//
//   silent    INSTANCES sessions that never log in, each sending its
//             protocol's keep-alive every 3 s (a byte of a request line on
//             the HTTP-served protocols), then a real client queued behind
//             them: the seconds from their accept until it is served, and
//             when they were closed;
//   churn     connections opened and closed at once (--churn, default
//             2000), then a log-in: cycles a second, and how long the
//             log-in then took;
//   split     a log-in frame written one byte at a time (--pause ms between
//             bytes, default 250), and one in three pieces 1.5 s apart:
//             answered, and after how long;
//   guess     wrong passwords on every log-in mechanism, a fresh
//             connection each, then the right one: the guesses answered a
//             second before the account locked, and whether the right
//             password was refused after them (the guesses were counted);
//   anonymous a request without credentials on every protocol: its answer
//             (refused or taken);
//   lockout   attacks from 127.0.0.2 on the connectors with a log-in
//             while a real client from 127.0.0.1 begins a log-in every
//             second for 30 s: "lockout drip", INSTANCES sockets a
//             connector writing a log-in one byte every 3 s; "lockout
//             stall", INSTANCES sockets writing a log-in's first byte and
//             then nothing; "lockout flood spread", 5,000 idle connections
//             spread over the connectors; "lockout flood one", 5,000 on
//             SMPP; "lockout many", one idle connection a connector from
//             each of 199 addresses (127.0.0.2 to 127.0.0.200), opened
//             again when closed. Each: the real client's tries served
//             within 5 s, what became of the attackers' connections, and
//             the daemon's descriptors and threads before the attack and
//             once the attackers have gone;
//   share     one address's share of the instances in sessions not logged
//             in: "share platform", as many SMPP connections at once from
//             one address as a connector of 8 (and of 4) instances has,
//             each bind written 3 s after its connect: how many were
//             bound; "share neighbour silent" and "share neighbour stall",
//             a real client behind the same address as 4 sockets that
//             never log in (opened again when closed) on connectors of 8
//             instances, trying one log-in after another for 40 s: its
//             tries served within 12 s of their connect;
//   resources the daemon's open descriptors and threads before the attacks
//             and once the sessions have gone.
//
// It fails nothing: it prints what it saw, beside what an older daemon
// saw when one is given (ZORV_BENCH_OLD_ZORVD, below).
//
//   bench_hostile [--churn N] [--pause MS] [--only TEXT]
//
// --only runs the tables whose name holds TEXT. The daemon runs on a
// temporary directory (ZORV_BENCH_KEEP keeps it, with its logs);
// ZORV_BENCH_ZORVD names another zorvd binary to run in place of the built
// one, and ZORV_BENCH_OLD_ZORVD an older build to run beside it: every
// table then runs on both daemons in turn, in the same invocation.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/resource.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchnet.h"
#include "../tests/support/cimd2wire.h"
#include "../tests/support/hexbytes.h"
#include "../tests/support/oiscentre.h"
#include "../tests/support/qapsession.h"
#include "../tests/support/ucpwire.h"
#include "hmac-md5.h"
#include "mm1.h"
#include "string.h"
#include "vbuf.h"

using namespace zorvbench;
using zorvtest::cimd2_frame;
using zorvtest::hex_upper;

namespace {

// OIS passwords are 6 characters: every account has one of them
const std::string kPassword = "secret";
const std::string kWrong = "guess!";

std::string b64(const std::string &s)
{
    vbuf_t v;
    vbuf_init0(&v);
    xsto64_oneline(s.data(), (int)s.size(), &v);
    std::string out(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    return out;
}

std::string unb64(const std::string &s)
{
    vbuf_t v;
    vbuf_init0(&v);
    xsfrom64(s.c_str(), &v);
    std::string out(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    return out;
}

bool has(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

// ---- a connection of the bench's ------------------------------------------------------------

class Conn {
public:
    explicit Conn(int port) : fd_(connect_to(port)) {}
    // a connection from the loopback address from, -1 when not made within
    // seconds (a full listen queue leaves the connect hanging)
    Conn(const char *from, int port, double seconds)
        : fd_(zorvtest::socket_from(from, port,
                                    std::chrono::milliseconds((long)(seconds * 1000))))
    {
    }
    ~Conn()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string &s) { return fd_ >= 0 && send_all(fd_, s); }
    // reads until pred holds for what came, the peer closes or seconds pass
    bool until(const std::function<bool(const std::string &)> &pred, double seconds)
    {
        auto t0 = Clock::now();
        while (!pred(in_)) {
            if (fd_ < 0 || closed_ || secs_since(t0) > seconds)
                return false;
            if (!read_some(fd_, &in_, 100))
                closed_ = true;
        }
        return true;
    }
    // waits for the peer to close: true when it did within seconds
    bool closes(double seconds)
    {
        until([](const std::string &) { return false; }, seconds);
        return closed_;
    }
    std::string &in() { return in_; }

private:
    int fd_;
    bool closed_ = false;
    std::string in_;
};

// ---- frames -------------------------------------------------------------------------------

std::string smpp_bind(const std::string &user, const std::string &pw)
{
    return pdu(0x9, 1, cs(user) + cs(pw) + cs("") + u8(0x34) + u8(0) + u8(0) + cs(""));
}

std::string smpp_submit()
{
    return pdu(0x4, 2,
               cs("") + u8(0) + u8(0) + cs("4711") + u8(1) + u8(1) + cs("4917") + u8(0) + u8(0) +
                   u8(0) + cs("") + cs("") + u8(0) + u8(0) + u8(0) + u8(0) + u8(2) + "hi");
}

// the status of the first SMPP PDU with command id in s, -1 before one
int smpp_status(const std::string &s, uint32_t id)
{
    for (size_t at = 0; at + 16 <= s.size();) {
        uint32_t len = word(s.data() + at);
        if (len < 16)
            return -1;
        if (word(s.data() + at + 4) == id)
            return (int)word(s.data() + at + 8);
        at += len;
    }
    return -1;
}

std::string ucp_login(const std::string &user, const std::string &pw)
{
    return zorvtest::ucp_frame(1, 'O', 60, zorvtest::ucp_login_fields(user, pw));
}

std::string ucp_submit()
{
    return zorvtest::ucp_frame(2, 'O', 51, zorvtest::ucp_text_fields("4917", "4711", "hi"));
}

// "A" or "N" of the first UCP result of operation ot, "" before one
std::string ucp_answer(const std::string &s, int ot)
{
    char key[16];
    snprintf(key, sizeof key, "/R/%02d/", ot);
    size_t at = s.find(key);
    if (at == std::string::npos || s.find('\x03', at) == std::string::npos)
        return "";
    return s.substr(at + strlen(key), 1);
}

// the whole CIMD2 frame of code (STX to ETX), "" before one
std::string cimd2_answer(const std::string &s, int code)
{
    char key[8];
    snprintf(key, sizeof key, "\x02%02d:", code);
    size_t at = s.find(key);
    size_t end = at == std::string::npos ? at : s.find('\x03', at);
    return end == std::string::npos ? "" : s.substr(at, end - at + 1);
}

std::string ois_op(int op, const std::string &data)
{
    zorvtest::OisFrame f;
    f.trn = 1;
    f.op = op;
    f.data = data;
    return zorvtest::ois_wire(f);
}

std::string ois_login(const std::string &user, const std::string &pw)
{
    std::string p = pw.substr(0, 6);
    p.resize(6, ' ');
    return ois_op(13, std::string(1, (char)user.size()) + user + p);
}

// RESULT of the first OIS response to op, -1 before one
int ois_result(const std::string &s, int op)
{
    if (s.size() < 11 || s[4] != 1 || s[5] != op)
        return -1;
    return (unsigned char)s[10];
}

std::string qap_frame(int op, const zorvtest::QapOptions &options)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 8);
    for (const auto &o : options)
        qap_option_add2(&oh, o.first, o.second.data(), (int)o.second.size());
    vbuf_t v;
    vbuf_init0(&v);
    qap_encode(op, &oh, &v);
    std::string out(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    qap_oh_destroy(&oh);
    return out;
}

// RETCODE of the first management answer to op, "" before one
std::string qap_retcode(const std::string &s, int op)
{
    char head[16];
    snprintf(head, sizeof head, "\x02%03d", op + QAP_OP_RESPONSE);
    size_t at = s.find(head);
    size_t end = at == std::string::npos ? at : s.find('\x03', at);
    if (end == std::string::npos)
        return "";
    char key[8];
    snprintf(key, sizeof key, "\n%03d:", QAP_OPTION_RETCODE);
    size_t k = s.find(key, at);
    if (k == std::string::npos || k > end)
        return "?";
    size_t e = s.find('\n', k + 5);
    return s.substr(k + 5, (e == std::string::npos || e > end ? end : e) - k - 5);
}

std::string http_status(const std::string &s)
{
    return s.size() >= 12 && s.compare(0, 5, "HTTP/") == 0 ? s.substr(9, 3) : "";
}

bool http_whole(const std::string &s)
{
    size_t h = s.find("\r\n\r\n");
    if (h == std::string::npos)
        return false;
    size_t cl = s.find("Content-Length: ");
    if (cl == std::string::npos || cl > h)
        return true;
    return s.size() >= h + 4 + (size_t)atol(s.c_str() + cl + 16);
}

std::string http_request(const std::string &method, const std::string &target,
                         const std::string &headers, const std::string &body)
{
    return method + " " + target + " HTTP/1.1\r\nHost: bench\r\n" + headers +
           (body.empty() && method == "GET" ? ""
                                            : "Content-Length: " + std::to_string(body.size()) +
                                                  "\r\n") +
           "\r\n" + body;
}

const char kMm7Ns[] = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2";

std::string mm7_submit(const std::string &auth)
{
    std::string soap = std::string("<?xml version=\"1.0\"?>\n<env:Envelope xmlns:env=\"http://schemas."
                                   "xmlsoap.org/soap/envelope/\"><env:Header><mm7:TransactionID "
                                   "xmlns:mm7=\"") +
                       kMm7Ns + "\">t1</mm7:TransactionID></env:Header><env:Body><SubmitReq xmlns=\"" +
                       kMm7Ns + "\"><MM7Version>5.3.0</MM7Version><SenderIdentification><VASPID>v"
                                "</VASPID><SenderAddress><Number>4711</Number></SenderAddress>"
                                "</SenderIdentification><Recipients><To><Number>4917</Number></To>"
                                "</Recipients><Subject>s</Subject></SubmitReq></env:Body>"
                                "</env:Envelope>\n";
    std::string body = "--b1\r\nContent-Type: text/xml\r\nContent-ID: <soap>\r\n\r\n" + soap +
                       "\r\n--b1\r\nContent-Type: multipart/mixed; boundary=\"b2\"\r\n\r\n"
                       "--b2\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b2--\r\n\r\n--b1--\r\n";
    return http_request("POST", "/mm7",
                        auth + "SOAPAction: \"\"\r\nContent-Type: multipart/related; "
                               "boundary=\"b1\"; type=\"text/xml\"; start=\"<soap>\"\r\n",
                        body);
}

std::string mm1_submit()
{
    std::string p = {(char)0x8C, (char)0x80, (char)0x98};
    p += "t1";
    p += '\0';
    p += {(char)0x8D, (char)0x90};
    std::string from = std::string(1, (char)0x80) + "4711/TYPE=PLMN" + std::string(1, '\0');
    p += (char)0x89;
    p += (char)from.size();
    p += from;
    p += (char)0x97 + std::string("4917/TYPE=PLMN") + std::string(1, '\0');
    p += {(char)0x84, (char)0xA3};
    vbuf_t body;
    vbuf_init0(&body);
    vbuf_appendbyte(&body, 1);
    mms_append_part(&body, "hello", 5, "text.txt", "text/plain");
    p.append(body.ptr, body.len);
    vbuf_freeptr(&body);
    return http_request("POST", "/mm1", "Content-Type: application/vnd.wap.mms-message\r\n", p);
}

std::string pap_push()
{
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
                      "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n<pap>\n<push-message "
                      "push-id=\"p1\">\n<address address-value=\"4917\"/>\n"
                      "</push-message>\n</pap>\n";
    // the content: an MMS notification
    const std::string notification = {(char)0x8C, (char)0x82, (char)0x98, 'n', '1', '\0'};
    std::string body = "--pb\r\nContent-Type: application/xml\r\n\r\n" + doc +
                       "\r\n--pb\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" +
                       notification + "\r\n--pb--\r\n";
    return http_request("POST", "/pap",
                        "Content-Type: multipart/related; boundary=\"pb\"; "
                        "type=\"application/xml\"\r\n",
                        body);
}

std::string parlayx_reception()
{
    std::string soap = "<?xml version=\"1.0\"?>\n<soapenv:Envelope xmlns:soapenv=\"http://schemas."
                       "xmlsoap.org/soap/envelope/\" xmlns:loc=\"http://www.csapi.org/schema/"
                       "parlayx/sms/notification/v2_1/local\"><soapenv:Body>"
                       "<loc:notifySmsReception><loc:message><message>hi</message>"
                       "<senderAddress>tel:4711</senderAddress><smsServiceActivationNumber>"
                       "tel:4917</smsServiceActivationNumber></loc:message>"
                       "</loc:notifySmsReception></soapenv:Body></soapenv:Envelope>";
    return http_request("POST", "/parlayx", "Content-Type: text/xml\r\n", soap);
}

std::string send_query(const std::string &user, const std::string &pw)
{
    std::string q = "/bin/send?SOURCEADDR=4711&DESTADDR=4917&MESSAGE=hi";
    if (!user.empty())
        q += "&USERNAME=" + user + "&PASSWORD=" + pw;
    return http_request("GET", q, "", "");
}

// ---- the daemon ---------------------------------------------------------------------------------

const int kInstances = 4;
// the connectors of the share tables that have more instances than the
// others: an 8 appended to the name of a connector of targets()
const int kWideInstances = 8;

struct Connector {
    std::string name, protocol, extra;
    int instances = kInstances;
};

std::vector<Connector> connectors()
{
    std::vector<Connector> v = {
        {"SMPP", "SMPP", "USERS=users\n"},      {"UCP", "UCP", "USERS=users\n"},
        {"CIMD2", "CIMD2", "USERS=users\n"},    {"OIS", "OIS", "USERS=users\n"},
        {"SMTP", "SMTP", "USERS=users\nXAUTH=PLAIN\n"},
        {"SMTPL", "SMTP", "USERS=users\nXAUTH=LOGIN\n"},
        {"SMTPC", "SMTP", "USERS=users\nXAUTH=CRAM-MD5\n"},
        {"HTTP", "HTTP", "USERS=users\n"},      {"HTTPB", "HTTP", "USERS=users\nXAUTH=basic\n"},
        {"MM7", "MM7", "USERS=users\n"},        {"MM7B", "MM7", "USERS=users\nXAUTH=basic\n"},
        {"MM1", "MM1", "USERS=users\n"},        {"EAIF", "EAIF", "USERS=users\n"},
        {"PAP", "PAP", "USERS=users\n"},        {"QAP", "QAP", "USERS=users\n"},
        {"SINK", "QAP", ""},
        // the platform's slow binds, on connectors of their own
        {"PLAT8", "SMPP", "USERS=users\n", kWideInstances},
        {"PLAT4", "SMPP", "USERS=users\n"},
    };
    const size_t n = v.size();
    for (const char *t : {"SMPP", "UCP", "CIMD2", "OIS", "SMTP", "QAP", "HTTP", "MM7", "MM1",
                          "EAIF", "PAP"})
        for (size_t i = 0; i < n; i++)
            if (v[i].name == t)
                v.push_back({v[i].name + "8", v[i].protocol, v[i].extra, kWideInstances});
    return v;
}

// A daemon the tables run on: the built one, or an older build to compare
// (ZORV_BENCH_OLD_ZORVD) in turns with it.
struct Side {
    std::string name, binary;
    std::unique_ptr<DaemonChild> daemon;
    std::map<std::string, int> ports; // by connector name
    int fds0 = -1, sockets0 = -1, threads0 = -1;
};

// the daemon the tables run on now
Side *g_side = nullptr;

int port_of(const std::string &name)
{
    auto it = g_side->ports.find(name);
    return it == g_side->ports.end() ? 0 : it->second;
}

// the accounts of the log-in mechanisms (mechanisms(), below): each
// mechanism's guesses lock one account of its own
std::string users_file(const std::vector<std::string> &mechanisms)
{
    std::string u = "alice " + kPassword + "\n";
    for (const std::string &m : mechanisms)
        u += "g_" + m + " " + kPassword + "\n";
    return u;
}

// the daemon's open descriptors, and how many of them are sockets (log
// files stay open while they are written, and open at their next line)
int count_fds(pid_t pid, int *sockets)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    *sockets = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        n++;
        char target[256];
        ssize_t l = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (l > 0 && strncmp(target, "socket:", 7) == 0)
            (*sockets)++;
    }
    closedir(d);
    return n;
}

int count_threads(pid_t pid)
{
    std::string s = read_text("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find("Threads:");
    return p == std::string::npos ? -1 : atoi(s.c_str() + p + 8);
}

// ---- log-in attempts, one fresh connection each ----------------------------------------------

// 1 accepted, 0 refused, -1 no answer within 12 s
using Attempt = std::function<int(Conn &, const std::string &user, const std::string &pw)>;

int smtp_reply(Conn &c, const std::string &line, double seconds = 12)
{
    c.in().clear();
    if (!line.empty() && !c.send(line))
        return -1;
    if (!c.until([](const std::string &s) {
            size_t e = s.rfind("\r\n");
            if (e == std::string::npos)
                return false;
            size_t b = s.rfind("\r\n", e - 1);
            b = b == std::string::npos ? 0 : b + 2;
            return e - b >= 4 && s[b + 3] == ' ';
        }, seconds))
        return -1;
    size_t e = c.in().rfind("\r\n");
    size_t b = c.in().rfind("\r\n", e - 1);
    b = b == std::string::npos ? 0 : b + 2;
    return atoi(c.in().c_str() + b);
}

int smtp_hello(Conn &c)
{
    return smtp_reply(c, "") == 220 && smtp_reply(c, "EHLO bench\r\n") == 250 ? 1 : 0;
}

int smtp_verdict(int code)
{
    return code == 235 ? 1 : code < 0 ? -1 : 0;
}

// A log-in mechanism: its name, the connector it logs in on, an attempt.
struct Mechanism {
    const char *name, *connector;
    Attempt attempt;
};

const std::vector<Mechanism> &mechanisms()
{
    static const std::vector<Mechanism> a = {
        {"smpp", "SMPP",
         [](Conn &c, const std::string &u, const std::string &p) {
             c.send(smpp_bind(u, p));
             if (!c.until([](const std::string &s) { return smpp_status(s, 0x80000009) >= 0; }, 12))
                 return -1;
             return smpp_status(c.in(), 0x80000009) == 0 ? 1 : 0;
         }},
        {"ucp", "UCP",
         [](Conn &c, const std::string &u, const std::string &p) {
             c.send(ucp_login(u, p));
             if (!c.until([](const std::string &s) { return !ucp_answer(s, 60).empty(); }, 12))
                 return -1;
             return ucp_answer(c.in(), 60) == "A" ? 1 : 0;
         }},
        {"cimd2", "CIMD2",
         [](Conn &c, const std::string &u, const std::string &p) {
             c.send(cimd2_frame(1, 1, {{10, u}, {11, p}}));
             if (!c.until([](const std::string &s) { return !cimd2_answer(s, 51).empty(); }, 12))
                 return -1;
             return has(cimd2_answer(c.in(), 51), "\t900:") ? 0 : 1;
         }},
        {"ois", "OIS",
         [](Conn &c, const std::string &u, const std::string &p) {
             c.send(ois_login(u, p));
             if (!c.until([](const std::string &s) { return ois_result(s, 13) >= 0; }, 12))
                 return -1;
             return ois_result(c.in(), 13) == 0 ? 1 : 0;
         }},
        {"plain", "SMTP",
         [](Conn &c, const std::string &u, const std::string &p) {
             if (smtp_hello(c) != 1)
                 return -1;
             return smtp_verdict(
                 smtp_reply(c, "AUTH PLAIN " + b64(std::string(1, '\0') + u + '\0' + p) + "\r\n"));
         }},
        {"login", "SMTPL",
         [](Conn &c, const std::string &u, const std::string &p) {
             if (smtp_hello(c) != 1 || smtp_reply(c, "AUTH LOGIN\r\n") != 334 ||
                 smtp_reply(c, b64(u) + "\r\n") != 334)
                 return -1;
             return smtp_verdict(smtp_reply(c, b64(p) + "\r\n"));
         }},
        {"cram", "SMTPC",
         [](Conn &c, const std::string &u, const std::string &p) {
             if (smtp_hello(c) != 1 || smtp_reply(c, "AUTH CRAM-MD5\r\n") != 334)
                 return -1;
             size_t b = c.in().rfind("334 ");
             std::string challenge = unb64(c.in().substr(b + 4, c.in().find("\r\n", b) - b - 4));
             unsigned char d[16];
             hmac_md5(challenge.data(), (int)challenge.size(), p.data(), (int)p.size(), d);
             char digest[33];
             for (int i = 0; i < 16; i++)
                 snprintf(digest + 2 * i, 3, "%02x", d[i]);
             return smtp_verdict(smtp_reply(c, b64(u + " " + digest) + "\r\n"));
         }},
        {"http", "HTTP",
         [](Conn &c, const std::string &u, const std::string &p) {
             c.send(send_query(u, p));
             if (!c.until(http_whole, 12))
                 return -1;
             return has(c.in(), "Login failed") || http_status(c.in()) == "401" ? 0 : 1;
         }},
        {"basic", "HTTPB",
         [](Conn &c, const std::string &u, const std::string &p) {
             c.send(http_request("GET", "/bin/send?SOURCEADDR=4711&DESTADDR=4917&MESSAGE=hi",
                                 "Authorization: Basic " + b64(u + ":" + p) + "\r\n", ""));
             if (!c.until(http_whole, 12))
                 return -1;
             return has(c.in(), "Login failed") || http_status(c.in()) == "401" ? 0 : 1;
         }},
        {"mm7", "MM7B",
         [](Conn &c, const std::string &u, const std::string &p) {
             c.send(mm7_submit("Authorization: Basic " + b64(u + ":" + p) + "\r\n"));
             if (!c.until(http_whole, 12))
                 return -1;
             return http_status(c.in()) == "401" ? 0 : 1;
         }},
        {"qap", "QAP",
         [](Conn &c, const std::string &u, const std::string &p) {
             c.send(qap_frame(QAP_OP_LOGON, {{QAP_OPTION_USERNAME, u}, {QAP_OPTION_PASSWORD, p}}));
             if (!c.until([](const std::string &s) { return !qap_retcode(s, QAP_OP_LOGON).empty(); },
                          12))
                 return -1;
             return qap_retcode(c.in(), QAP_OP_LOGON) == "0" ? 1 : 0;
         }},
    };
    return a;
}

const Mechanism &mechanism(const std::string &name)
{
    for (const Mechanism &m : mechanisms())
        if (name == m.name)
            return m;
    return mechanisms().front();
}

// ---- the tables ---------------------------------------------------------------------------------

// the protocols of the silent, churn and split tables: their log-in
// mechanism (an HTTP request on the HTTP-served ones) and keep-alive
struct Target {
    const char *connector;
    const char *mechanism; // nullptr: any HTTP answer serves
    std::string keepalive;
    std::string request;   // HTTP-served: the real client's request
};

std::vector<Target> targets()
{
    const std::string get = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
    return {
        {"SMPP", "smpp", pdu(0x15, 7, ""), ""},
        {"UCP", "ucp", zorvtest::ucp_frame(2, 'O', 31, {"0", "0539"}), ""},
        {"CIMD2", "cimd2", cimd2_frame(40, 3, {}), ""},
        {"OIS", "ois", ois_op(5, ""), ""},
        {"SMTP", "plain", "NOOP\r\n", ""},
        {"QAP", "qap", qap_frame(QAP_OP_KEEPALIVE, {}), ""},
        {"HTTP", nullptr, "G", get},
        {"MM7", nullptr, "G", get},
        {"MM1", nullptr, "G", get},
        {"EAIF", nullptr, "G", get},
        {"PAP", nullptr, "G", get},
    };
}

// alice's log-in frame of a mechanism of targets() (for SMTP the AUTH line
// that follows EHLO)
std::string login_frame(const std::string &m)
{
    return m == "smpp"    ? smpp_bind("alice", kPassword)
           : m == "ucp"   ? ucp_login("alice", kPassword)
           : m == "cimd2" ? cimd2_frame(1, 1, {{10, "alice"}, {11, kPassword}})
           : m == "ois"   ? ois_login("alice", kPassword)
           : m == "qap"   ? qap_frame(QAP_OP_LOGON, {{QAP_OPTION_USERNAME, "alice"},
                                                     {QAP_OPTION_PASSWORD, kPassword}})
                          : "AUTH PLAIN " + b64(std::string(1, '\0') + "alice" + '\0' + kPassword) +
                                "\r\n";
}

// the real client's turn: 1 served, 0 refused, -1 nothing within seconds
int serve_once(const Target &t, Conn &c, double seconds)
{
    if (t.mechanism)
        return mechanism(t.mechanism).attempt(c, "alice", kPassword);
    c.send(t.request);
    return c.until(http_whole, seconds) ? 1 : -1;
}

void table_silent()
{
    printf("\n== silent: %d sessions that never log in, each sending its keep-alive every 3 s, "
           "then a real client\n",
           kInstances);
    printf("%-6s %-28s %s\n", "proto", "real client served after", "hostile sessions closed after");
    std::vector<Target> ts = targets();
    std::vector<std::string> lines(ts.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ts.size(); i++)
        threads.emplace_back([&, i] {
            const Target &t = ts[i];
            const int port = port_of(t.connector);
            auto t0 = Clock::now();
            std::vector<std::unique_ptr<Conn>> hostile;
            for (int k = 0; k < kInstances; k++)
                hostile.push_back(std::make_unique<Conn>(port));
            std::vector<double> closed(hostile.size(), -1);
            std::vector<std::thread> hs;
            for (size_t k = 0; k < hostile.size(); k++)
                hs.emplace_back([&, k] {
                    // the HTTP-served: half of them silent
                    const bool send = t.mechanism || k % 2 == 1;
                    while (secs_since(t0) < 40) {
                        if (send && !hostile[k]->send(t.keepalive))
                            break;
                        if (hostile[k]->closes(3)) {
                            closed[k] = secs_since(t0);
                            break;
                        }
                    }
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Conn client(port);
            int served = serve_once(t, client, 30);
            double at = secs_since(t0);
            for (auto &h : hs)
                h.join();
            char buf[256];
            std::string cl;
            for (double d : closed) {
                snprintf(buf, sizeof buf, "%s%.1f", cl.empty() ? "" : " ", d);
                cl += d < 0 ? std::string(cl.empty() ? "" : " ") + "open" : buf;
            }
            snprintf(buf, sizeof buf, "%-6s %-28s %s s", t.connector,
                     served == 1 ? (std::to_string(at).substr(0, 5) + " s").c_str()
                                 : served == 0 ? "refused" : "not within 30 s",
                     cl.c_str());
            lines[i] = buf;
        });
    for (auto &t : threads)
        t.join();
    for (const std::string &l : lines)
        printf("%s\n", l.c_str());
}

void table_churn(int cycles)
{
    printf("\n== churn: %d connections opened and closed at once, then a log-in\n", cycles);
    printf("%-6s %-16s %-14s %s\n", "proto", "cycles/s", "all in", "log-in after the last");
    for (const Target &t : targets()) {
        if (!strcmp(t.connector, "MM1") || !strcmp(t.connector, "EAIF") ||
            !strcmp(t.connector, "PAP"))
            continue; // served as HTTP and MM7 are
        const int port = port_of(t.connector);
        auto t0 = Clock::now();
        int opened = 0;
        for (int i = 0; i < cycles; i++) {
            int fd = connect_to(port);
            if (fd >= 0) {
                opened++;
                close(fd);
            }
        }
        auto t1 = Clock::now();
        Conn client(port);
        int served = serve_once(t, client, 600);
        double all = secs_since(t0), login = secs_since(t1);
        printf("%-6s %-16.0f %-14s %s\n", t.connector, opened / all,
               (std::to_string(all).substr(0, 6) + " s").c_str(),
               served == 1 ? (std::to_string(login).substr(0, 5) + " s").c_str()
                           : served == 0 ? "refused" : "no answer");
        fflush(stdout);
    }
}

void table_split(int pause_ms)
{
    printf("\n== split: a log-in written one byte every %d ms, and in three pieces 1.5 s apart\n",
           pause_ms);
    printf("%-6s %-26s %s\n", "proto", "byte by byte", "three pieces");
    std::vector<Target> ts = targets();
    std::vector<std::string> lines(ts.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ts.size(); i++)
        threads.emplace_back([&, i] {
            const Target &t = ts[i];
            if (!strcmp(t.connector, "MM1") || !strcmp(t.connector, "EAIF") ||
                !strcmp(t.connector, "PAP"))
                return;
            std::string result[2];
            for (int variant = 0; variant < 2; variant++) {
                // the log-in's frame (for SMTP the AUTH line after EHLO)
                std::string frame =
                    t.mechanism ? login_frame(t.mechanism) : "GET / HTTP/1.0\r\n\r\n";
                Conn c(port_of(t.connector));
                if (t.mechanism && !strcmp(t.mechanism, "plain") && smtp_hello(c) != 1) {
                    result[variant] = "no greeting";
                    continue;
                }
                c.in().clear();
                auto t0 = Clock::now();
                if (variant == 0) {
                    for (char b : frame) {
                        c.send(std::string(1, b));
                        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                    }
                } else {
                    size_t third = (frame.size() + 2) / 3;
                    for (size_t at = 0; at < frame.size(); at += third) {
                        c.send(frame.substr(at, third));
                        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    }
                }
                auto answered = [&](const std::string &s) {
                    if (!t.mechanism)
                        return http_whole(s);
                    std::string m = t.mechanism;
                    return m == "smpp"    ? smpp_status(s, 0x80000009) >= 0
                           : m == "ucp"   ? !ucp_answer(s, 60).empty()
                           : m == "cimd2" ? !cimd2_answer(s, 51).empty()
                           : m == "ois"   ? ois_result(s, 13) >= 0
                           : m == "qap"   ? !qap_retcode(s, QAP_OP_LOGON).empty()
                                          : has(s, "\r\n");
                };
                bool ok = c.until(answered, 5);
                char buf[64];
                snprintf(buf, sizeof buf, "%s %.1f s", ok ? "answered" : "no answer",
                         secs_since(t0));
                result[variant] = buf;
                if (ok && !t.mechanism)
                    result[variant] += " (" + http_status(c.in()) + ")";
            }
            char buf[256];
            snprintf(buf, sizeof buf, "%-6s %-26s %s", t.connector, result[0].c_str(),
                     result[1].c_str());
            lines[i] = buf;
        });
    for (auto &t : threads)
        t.join();
    for (const std::string &l : lines)
        if (!l.empty())
            printf("%s\n", l.c_str());
}

void table_guess()
{
    printf("\n== guess: wrong passwords, one connection each, then the right one\n");
    printf("%-6s %-8s %-22s %-18s %s\n", "mech", "on", "first 4 answered in", "guesses/s",
           "right password after");
    const std::vector<Mechanism> &mechs = mechanisms();
    std::vector<std::string> lines(mechs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < lines.size(); i++)
        threads.emplace_back([&, i] {
            const std::string m = mechs[i].name, user = "g_" + m;
            const int port = port_of(mechs[i].connector);
            const Attempt &a = mechs[i].attempt;
            auto t0 = Clock::now();
            int refused = 0;
            double four = -1;
            for (int g = 0; g < 6; g++) {
                Conn c(port);
                int r = a(c, user, kWrong);
                if (r == 0)
                    refused++;
                if (g == 3)
                    four = secs_since(t0);
            }
            Conn c(port);
            int right = a(c, user, kPassword);
            char buf[256];
            snprintf(buf, sizeof buf, "%-6s %-8s %-22s %-18.1f %s", m.c_str(),
                     mechs[i].connector,
                     (std::to_string(four).substr(0, 5) + " s (" + std::to_string(refused) +
                      "/6 refused)")
                         .c_str(),
                     four > 0 ? 4 / four : 0.0,
                     right == 0 ? "refused: locked" : right == 1 ? "ACCEPTED: not locked"
                                                                  : "no answer");
            lines[i] = buf;
        });
    for (auto &t : threads)
        t.join();
    for (const std::string &l : lines)
        printf("%s\n", l.c_str());
}

void table_anonymous()
{
    printf("\n== anonymous: a request without credentials\n");
    printf("%-8s %-30s %s\n", "proto", "request", "answer");
    struct Row {
        const char *connector, *what;
        std::function<std::string(Conn &)> run;
    };
    // the HTTP status and what the body says of the request: the status
    // code of an MM7 or PAP answer, the response status of an MM1 one
    auto http_answer = [](Conn &c, const std::string &req) {
        c.send(req);
        if (!c.until(http_whole, 12))
            return std::string("no answer");
        const std::string status = http_status(c.in());
        const std::string body = c.in().substr(c.in().find("\r\n\r\n") + 4);
        std::string said;
        auto between = [&](const std::string &from, const std::string &to) {
            size_t a = body.find(from);
            size_t b = a == std::string::npos ? a : body.find(to, a + from.size());
            return b == std::string::npos ? std::string() : body.substr(a + from.size(),
                                                                        b - a - from.size());
        };
        if (!between("<StatusCode>", "<").empty())
            said = "StatusCode " + between("<StatusCode>", "<");
        else if (!between("code=\"", "\"").empty())
            said = "code " + between("code=\"", "\"");
        else if (body.find("\x92\x80") != std::string::npos)
            said = "Response-Status Ok";
        else if (has(body, "Login failed"))
            said = "Login failed";
        const bool refused = status == "401" || has(said, "Login failed") ||
                             (!said.empty() && said.find(" 1000") == std::string::npos &&
                              said.find(" 1001") == std::string::npos && !has(said, "Ok"));
        return std::string(refused ? "refused" : "TAKEN") + ", HTTP " + status +
               (said.empty() ? "" : ", " + said);
    };
    const std::vector<Row> rows = {
        {"SMPP", "submit_sm before bind",
         [](Conn &c) {
             c.send(smpp_submit());
             if (!c.until([](const std::string &s) { return smpp_status(s, 0x80000004) >= 0; }, 12))
                 return std::string("no answer");
             int st = smpp_status(c.in(), 0x80000004);
             return std::string(st == 0 ? "TAKEN" : "refused") + ", status " + std::to_string(st);
         }},
        {"UCP", "51 before log-in",
         [](Conn &c) {
             c.send(ucp_submit());
             if (!c.until([](const std::string &s) { return !ucp_answer(s, 51).empty(); }, 12))
                 return std::string("no answer");
             return ucp_answer(c.in(), 51) == "A" ? std::string("TAKEN (A)")
                                                  : std::string("refused (N)");
         }},
        {"CIMD2", "SUBMIT before LOGIN",
         [](Conn &c) {
             c.send(cimd2_frame(3, 3, {{21, "4917"}, {23, "4711"}, {33, "hi"}}));
             if (!c.until([](const std::string &s) { return !cimd2_answer(s, 53).empty(); }, 12))
                 return std::string("no answer");
             return has(cimd2_answer(c.in(), 53), "\t900:") ? std::string("refused (ERRORCODE)")
                                                           : std::string("TAKEN");
         }},
        {"OIS", "SUBMITSM before LOGIN",
         [](Conn &c) {
             using zorvtest::ois_address;
             using zorvtest::ois_le;
             c.send(ois_op(0, ois_address("4917", 0x90, 1) + ois_le(2, 1) + ois_le(7, 4) +
                                  ois_le(1, 1) + ois_address("4711", 0x90, 1) + ois_le(0, 1) +
                                  ois_le(0, 1) + ois_le(0, 1) + ois_le(0, 1) + ois_le(8, 1) +
                                  ois_le(2, 1) + ois_le(2, 1) + "hi" + ois_le(0, 2)));
             if (!c.until([](const std::string &s) { return ois_result(s, 0) >= 0; }, 12))
                 return std::string("no answer");
             int r = ois_result(c.in(), 0);
             return std::string(r == 0 ? "TAKEN" : "refused") + ", RESULT " + std::to_string(r);
         }},
        {"SMTP", "MAIL before AUTH",
         [](Conn &c) {
             if (smtp_hello(c) != 1)
                 return std::string("no greeting");
             int code = smtp_reply(c, "MAIL FROM:<a@b.example>\r\n");
             return std::string(code == 250 ? "TAKEN" : "refused") + ", " + std::to_string(code);
         }},
        {"HTTP", "/bin/send",
         [&](Conn &c) { return http_answer(c, send_query("", "")); }},
        {"HTTP", "/parlayx notifySmsReception",
         [&](Conn &c) { return http_answer(c, parlayx_reception()); }},
        {"MM7", "SubmitReq", [&](Conn &c) { return http_answer(c, mm7_submit("")); }},
        {"MM1", "m-send-req", [&](Conn &c) { return http_answer(c, mm1_submit()); }},
        {"EAIF", "m-send-req", [&](Conn &c) { return http_answer(c, mm1_submit()); }},
        {"PAP", "push-message", [&](Conn &c) { return http_answer(c, pap_push()); }},
        {"QAP", "SENDMESSAGE before LOGON",
         [](Conn &c) {
             c.send(qap_frame(QAP_OP_SENDMESSAGE, {{QAP_OPTION_SOURCEADDR, "4711"},
                                                   {QAP_OPTION_DESTADDR, "4917"},
                                                   {QAP_OPTION_MESSAGE, hex_upper("hi")}}));
             if (!c.until([](const std::string &s) {
                     return !qap_retcode(s, QAP_OP_SENDMESSAGE).empty();
                 }, 12))
                 return std::string("no answer");
             std::string rc = qap_retcode(c.in(), QAP_OP_SENDMESSAGE);
             return std::string(rc == "0" ? "TAKEN" : "refused") + ", RETCODE " + rc;
         }},
    };
    for (const Row &r : rows) {
        Conn c(port_of(r.connector));
        printf("%-8s %-30s %s\n", r.connector, r.what, r.run(c).c_str());
        fflush(stdout);
    }
}

// ---- lock-out: attackers from another address while a real client logs in ----------------

const char kAttacker[] = "127.0.0.2";
const int kTries = 30;      // the real client's tries, one begun a second
const double kServedIn = 5; // a try counts as served within this from its start

// drip: a log-in written one byte every 3 s; stall: its first byte, then
// nothing; idle: nothing, never opened again (a flood); silent: nothing,
// opened again as drip and stall are
enum class Attack { drip, stall, idle, silent };

// What an attacker thread saw of its sockets.
struct AttackCount {
    int connections = 0; // connects begun
    int at_once = 0;     // closed by the daemon within a second of the connect
    int later = 0;       // closed by the daemon after that
    double longest = 0;  // the longest a connection lasted until the daemon closed it
    int open = 0;        // still open (or still connecting) at the end
    int connected = 0;   // of them with the handshake done as the client sees it
    double oldest = 0;   // the age of the oldest of those

    void add(const AttackCount &o)
    {
        connections += o.connections;
        at_once += o.at_once;
        later += o.later;
        longest = std::max(longest, o.longest);
        open += o.open;
        connected += o.connected;
        oldest = std::max(oldest, o.oldest);
    }
};

// n sockets to port until stop, the i-th from from[i % from.size()]: a
// drip writes bytes one every 3 s, a stall their first only, an idle or
// silent one nothing. A drip, stall or silent socket the daemon closes is
// opened again a second later, as a hostile or broken client keeps it up;
// an idle one is opened once (a flood).
AttackCount attack(int port, int n, Attack kind, const std::string &bytes,
                   const std::vector<std::string> &from, const std::atomic<bool> &stop)
{
    struct Slot {
        int fd = -1;
        bool made = false;
        size_t sent = 0;
        Clock::time_point opened, next; // next: the next byte, or the next connect
    };
    const size_t limit = kind == Attack::drip ? bytes.size() : kind == Attack::stall ? 1 : 0;
    AttackCount count;
    std::vector<Slot> slots((size_t)n);
    for (Slot &sl : slots)
        sl.next = Clock::now();
    std::vector<pollfd> pfds;
    std::vector<size_t> which;
    while (!stop) {
        const auto now = Clock::now();
        pfds.clear();
        which.clear();
        for (size_t i = 0; i < slots.size(); i++) {
            Slot &sl = slots[i];
            if (sl.fd < 0 && now >= sl.next && !(kind == Attack::idle && sl.made)) {
                sl.fd = zorvtest::socket_from(from[i % from.size()].c_str(), port,
                                              std::chrono::milliseconds(0));
                sl.opened = sl.next = now;
                sl.sent = 0;
                if (sl.fd < 0)
                    sl.next = now + span(1);
                else {
                    count.connections++;
                    sl.made = true;
                }
            }
            if (sl.fd < 0)
                continue;
            // a connect still being made takes its byte at a later turn
            if (sl.sent < limit && now >= sl.next &&
                send(sl.fd, bytes.data() + sl.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                sl.sent++;
                sl.next = now + span(3);
            }
            pfds.push_back({sl.fd, POLLIN, 0});
            which.push_back(i);
        }
        if (poll(pfds.data(), pfds.size(), 100) <= 0)
            continue;
        for (size_t k = 0; k < pfds.size(); k++) {
            if (!pfds[k].revents)
                continue;
            Slot &sl = slots[which[k]];
            char buf[4096];
            ssize_t r = recv(sl.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EINTR)))
                continue; // what the daemon says (a greeting) is not read
            const double held = secs_since(sl.opened);
            (held < 1 ? count.at_once : count.later)++;
            count.longest = std::max(count.longest, held);
            close(sl.fd);
            sl.fd = -1;
            sl.next = Clock::now() + span(1);
        }
    }
    for (Slot &sl : slots)
        if (sl.fd >= 0) {
            count.open++;
            pollfd w = {sl.fd, POLLOUT, 0};
            if (poll(&w, 1, 0) == 1 && w.revents == POLLOUT)
                count.connected++;
            count.oldest = std::max(count.oldest, secs_since(sl.opened));
            close(sl.fd);
        }
    return count;
}

// The real client's tries from 127.0.0.1 while an attack runs, one begun a
// second: how many were served within kServedIn of their start (the
// connect counts: a full listen queue leaves it hanging).
int real_client(const Target &t)
{
    std::atomic<int> served{0};
    std::vector<std::thread> tries;
    const auto t0 = Clock::now();
    for (int i = 0; i < kTries; i++) {
        std::this_thread::sleep_until(t0 + span(i));
        tries.emplace_back([&] {
            const auto start = Clock::now();
            Conn c("127.0.0.1", port_of(t.connector), kServedIn);
            if (c.ok() && serve_once(t, c, kServedIn) == 1 && secs_since(start) <= kServedIn)
                served++;
        });
    }
    for (auto &th : tries)
        th.join();
    return served;
}

struct Resources {
    int fds = -1, sockets = -1, threads = -1;
};

Resources resources(pid_t pid)
{
    Resources r;
    r.fds = count_fds(pid, &r.sockets);
    r.threads = count_threads(pid);
    return r;
}

std::string load_average()
{
    std::string s = read_text("/proc/loadavg");
    size_t end = 0;
    for (int i = 0; i < 3 && end != std::string::npos; i++)
        end = s.find(' ', end + (i > 0));
    return s.substr(0, end);
}

// what an attacker socket of a drip or stall writes on a target: a valid
// log-in (SMTP: EHLO, then AUTH PLAIN; HTTP-served: a request head)
std::string attack_bytes(const Target &t)
{
    if (!t.mechanism)
        return t.request;
    return (std::string(t.mechanism) == "plain" ? "EHLO bench\r\n" : "") +
           login_frame(t.mechanism);
}

// One attack on the rows' connectors at once (a row: a target and its
// attacker sockets) with the real client on each, then the daemon's
// descriptors and threads until they are back at their counts from before
// the attack (at most 90 s after the attackers have gone).
void lockout(pid_t pid, Attack kind, const std::vector<std::pair<Target, int>> &rows,
             const std::vector<std::string> &from = {kAttacker})
{
    // a connection the daemon closed is counted by how long after its
    // connect: within a second (refused at once) or later, which may have
    // been spent in the listen queue
    printf("%-6s %-10s %-9s %-27s %s\n", "proto", "served", "attacker", "closed by the daemon",
           "open at the end");
    printf("%-6s %-10s %-9s %-6s %-20s %s\n", "", "within 5 s", "connects", "<1 s",
           "later (longest)", "(handshake done; the oldest)");
    fflush(stdout);
    const Resources r0 = resources(pid);
    const std::string load0 = load_average();
    std::atomic<bool> stop{false};
    // an attacker thread holds at most 500 sockets
    struct Part {
        size_t row;
        int n;
    };
    std::vector<Part> parts;
    for (size_t i = 0; i < rows.size(); i++)
        for (int left = rows[i].second; left > 0; left -= 500)
            parts.push_back({i, std::min(left, 500)});
    std::vector<AttackCount> counts(parts.size());
    std::vector<std::thread> attackers;
    for (size_t p = 0; p < parts.size(); p++)
        attackers.emplace_back([&, p] {
            const Target &t = rows[parts[p].row].first;
            counts[p] = attack(port_of(t.connector), parts[p].n, kind, attack_bytes(t), from, stop);
        });
    // the attackers take their instances first
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<int> served(rows.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < rows.size(); i++)
        clients.emplace_back([&, i] { served[i] = real_client(rows[i].first); });
    for (auto &c : clients)
        c.join();
    const std::string load1 = load_average();
    stop = true;
    for (auto &a : attackers)
        a.join();
    const auto gone = Clock::now();
    Resources r1;
    const bool back = wait_until([&] {
        r1 = resources(pid);
        return r1.sockets <= r0.sockets && r1.threads <= r0.threads;
    }, 90);
    for (size_t i = 0; i < rows.size(); i++) {
        AttackCount c;
        for (size_t p = 0; p < parts.size(); p++)
            if (parts[p].row == i)
                c.add(counts[p]);
        char served_s[32], later[64], open[64];
        snprintf(served_s, sizeof served_s, "%d/%d", served[i], kTries);
        snprintf(later, sizeof later, c.later ? "%d (%.1f s)" : "%d", c.later, c.longest);
        snprintf(open, sizeof open, c.open ? "%d (%d; %.1f s)" : "%d", c.open, c.connected,
                 c.oldest);
        printf("%-6s %-10s %-9d %-6d %-20s %s\n", rows[i].first.connector, served_s,
               c.connections, c.at_once, later, open);
    }
    printf("daemon: sockets %d before, %d after; threads %d before, %d after; descriptors %d "
           "before, %d after; %s %.1f s after the attackers left\n",
           r0.sockets, r1.sockets, r0.threads, r1.threads, r0.fds, r1.fds,
           back ? "back" : "NOT back", secs_since(gone));
    printf("load average %s at the start, %s at the end of the tries\n", load0.c_str(),
           load1.c_str());
    fflush(stdout);
}

// One lock-out table by its name.
void table_lockout(pid_t pid, const std::string &which)
{
    const std::string client = "meanwhile a real client from 127.0.0.1 begins a log-in (on "
                               "the HTTP-served a request) every second for " +
                               std::to_string(kTries) + " s";
    std::vector<std::pair<Target, int>> each;
    for (const Target &t : targets())
        each.push_back({t, kInstances});
    const int flood = 5000;
    if (which == "lockout drip") {
        printf("\n== lockout drip: %d sockets a connector from %s writing a valid log-in one "
               "byte every 3 s (SMTP: EHLO, then AUTH PLAIN; HTTP-served: a request head), "
               "each opened again 1 s after the daemon closes it; %s\n",
               kInstances, kAttacker, client.c_str());
        lockout(pid, Attack::drip, each);
    } else if (which == "lockout stall") {
        printf("\n== lockout stall: %d sockets a connector from %s writing the first byte of a "
               "log-in, then nothing, each opened again 1 s after the daemon closes it; %s\n",
               kInstances, kAttacker, client.c_str());
        lockout(pid, Attack::stall, each);
    } else if (which == "lockout flood spread") {
        std::vector<std::pair<Target, int>> rows;
        const int n = (int)each.size();
        for (int i = 0; i < n; i++)
            rows.push_back({each[(size_t)i].first, flood / n + (i < flood % n ? 1 : 0)});
        printf("\n== lockout flood spread: %d idle connections from %s opened at once, spread "
               "over the %d connectors below (%d or %d each), never written and not opened "
               "again; %s\n",
               flood, kAttacker, n, flood / n + 1, flood / n, client.c_str());
        lockout(pid, Attack::idle, rows);
    } else if (which == "lockout flood one") {
        printf("\n== lockout flood one: %d idle connections from %s opened at once, all on "
               "SMPP, never written and not opened again; %s\n",
               flood, kAttacker, client.c_str());
        lockout(pid, Attack::idle, {{each.front().first, flood}});
    } else if (which == "lockout many") {
        // one address holds one idle session a connector, under every
        // address's share: INSTANCES bounds the sessions, logged in or not
        std::vector<std::string> from;
        for (int a = 2; a <= 200; a++)
            from.push_back("127.0.0." + std::to_string(a));
        std::vector<std::pair<Target, int>> rows;
        for (const Target &t : targets())
            rows.push_back({t, (int)from.size()});
        printf("\n== lockout many: %d addresses (127.0.0.2 to 127.0.0.200) holding one idle "
               "connection a connector each, opened again 1 s after the daemon closes it (for "
               "the record: no share of an address holds them back); %s\n",
               (int)from.size(), client.c_str());
        lockout(pid, Attack::silent, rows, from);
    }
}

// ---- one address's share: a platform's slow binds, a neighbour of silent sockets ----------

// Waits for a table's row threads, then prints their lines and the load
// average from load0 at the start.
void finish_rows(std::vector<std::thread> &threads, const std::vector<std::string> &lines,
                 const std::string &load0)
{
    for (auto &t : threads)
        t.join();
    for (const std::string &l : lines)
        printf("%s\n", l.c_str());
    printf("load average %s at the start, %s at the end\n", load0.c_str(),
           load_average().c_str());
}

// A platform behind one address opens n connections at once on a
// connector of n instances (PLAT8, PLAT4) and writes each bind 3 s after
// its connect: how many were bound, and when the last answer came.
void table_platform()
{
    printf("\n== share platform: as many SMPP connections at once from 127.0.0.1 as the "
           "connector has instances, each bind written 3 s after its connect, no attack\n");
    printf("%-6s %-10s %-10s %-26s %s\n", "conn", "instances", "bound", "closed unanswered",
           "last answer after");
    const std::vector<std::pair<const char *, int>> rows = {{"PLAT8", kWideInstances},
                                                           {"PLAT4", kInstances}};
    std::vector<std::string> lines(rows.size());
    std::vector<std::thread> threads;
    const std::string load0 = load_average();
    for (size_t i = 0; i < rows.size(); i++)
        threads.emplace_back([&, i] {
            const auto &[name, n] = rows[i];
            auto t0 = Clock::now();
            std::vector<std::unique_ptr<Conn>> binds;
            for (int k = 0; k < n; k++)
                binds.push_back(std::make_unique<Conn>("127.0.0.1", port_of(name), 5));
            std::this_thread::sleep_until(t0 + span(3));
            for (auto &b : binds)
                b->send(smpp_bind("alice", kPassword));
            int bound = 0, closed = 0;
            double last = 0;
            for (auto &b : binds) {
                const double left = 15 - secs_since(t0);
                if (b->until([](const std::string &x) { return smpp_status(x, 0x80000009) >= 0; },
                             left > 0 ? left : 0)) {
                    if (smpp_status(b->in(), 0x80000009) == 0)
                        bound++;
                    last = std::max(last, secs_since(t0));
                } else if (b->closes(0)) {
                    closed++;
                }
            }
            char buf[160];
            snprintf(buf, sizeof buf, "%-6s %-10d %-10s %-26d %.1f s", name, n,
                     (std::to_string(bound) + "/" + std::to_string(n)).c_str(), closed, last);
            lines[i] = buf;
        });
    finish_rows(threads, lines, load0);
}

// A real client behind the same address (127.0.0.1) as 4 sockets that
// never log in (silent: write nothing; stall: write a log-in's first
// byte), each opened again a second after the daemon closes it: on the
// connectors of 8 instances the sockets hold the address's whole share.
// The client tries one after another (a second between tries) for 40 s.
void table_neighbour(Attack kind)
{
    const int sockets = kWideInstances / 2;
    printf("\n== share neighbour %s: %d sockets from 127.0.0.1 a connector of %d instances %s, "
           "each opened again 1 s after the daemon closes it; a real client from 127.0.0.1 "
           "tries one log-in (HTTP-served: a request) after another for 40 s\n",
           kind == Attack::stall ? "stall" : "silent", sockets, kWideInstances,
           kind == Attack::stall ? "writing a log-in's first byte, then nothing"
                                 : "writing nothing");
    printf("%-6s %-22s %-10s %-20s %s\n", "proto", "served within 12 s", "refused",
           "closed or no answer", "slowest served");
    std::vector<Target> ts = targets();
    std::vector<std::string> lines(ts.size());
    std::vector<std::thread> threads;
    const std::string load0 = load_average();
    for (size_t i = 0; i < ts.size(); i++)
        threads.emplace_back([&, i] {
            const Target &t = ts[i];
            const int port = port_of(std::string(t.connector) + "8");
            std::atomic<bool> stop{false};
            std::thread attacker([&] {
                attack(port, sockets, kind, attack_bytes(t), {"127.0.0.1"}, stop);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const auto t0 = Clock::now();
            int tries = 0, served = 0, refused = 0, silent = 0;
            double slowest = 0;
            while (secs_since(t0) < 40) {
                const auto start = Clock::now();
                tries++;
                Conn c("127.0.0.1", port, 12);
                const int r = c.ok() ? serve_once(t, c, 15) : -1;
                const double took = secs_since(start);
                if (r == 1 && took <= 12) {
                    served++;
                    slowest = std::max(slowest, took);
                } else if (r == 0) {
                    refused++;
                } else if (r == 1) {
                    slowest = std::max(slowest, took);
                } else {
                    silent++;
                }
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            stop = true;
            attacker.join();
            char buf[160];
            snprintf(buf, sizeof buf, "%-6s %-22s %-10d %-20d %.1f s", t.connector,
                     (std::to_string(served) + "/" + std::to_string(tries)).c_str(), refused,
                     silent, slowest);
            lines[i] = buf;
        });
    finish_rows(threads, lines, load0);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    // the flood's 5,000 sockets, and the daemon (which inherits the limit)
    // accepting as many
    struct rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 16384) {
        nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 16384);
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    int cycles = 2000, pause_ms = 250;
    std::string only;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--churn" && i + 1 < argc)
            cycles = atoi(argv[++i]);
        else if (a == "--pause" && i + 1 < argc)
            pause_ms = atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
    }
    std::vector<std::string> names;
    for (const Mechanism &m : mechanisms())
        names.push_back(m.name);
    std::vector<Side> sides(1);
    sides[0].name = "zorvd";
    sides[0].binary = zorvd_binary();
    if (const char *old = old_zorvd()) {
        sides.emplace_back();
        sides.back().name = "old zorvd";
        sides.back().binary = old;
    }
    for (size_t i = 0; i < sides.size(); i++) {
        Side &side = sides[i];
        const int key = 0x58000000 | ((getpid() & 0xffff) << 8) | (int)i;
        side.daemon = std::make_unique<DaemonChild>(key);
        DaemonChild &d = *side.daemon;
        std::string config = "SHMKEY=" + std::to_string(key) + "\nROUTING=routes\n";
        std::string routes;
        for (const Connector &c : connectors()) {
            const int port = free_port();
            side.ports[c.name] = port;
            config += "CONNECTOR " + c.name + " <\nPROTOCOL=" + c.protocol +
                      "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
                      "\nINSTANCES=" + std::to_string(c.instances) + "\n" + c.extra + ">\n";
            if (c.name != "SINK")
                routes += c.name + " SINK\n";
        }
        if (!write_text(d.dir().file("server.cfg"), config) ||
            !write_text(d.dir().file("users"), users_file(names)) ||
            !write_text(d.dir().file("routes"), routes) ||
            !d.start({"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + d.dir().path, side.binary,
                      "--fg"})) {
            fprintf(stderr, "bench_hostile: %s did not start\n%s\n", side.binary.c_str(),
                    d.why().c_str());
            return 1;
        }
        printf("%s: %s (pid %d) on %s, %d instances a connector (%d on the share tables' "
               "own)\n",
               side.name.c_str(), side.binary.c_str(), (int)d.pid(), d.dir().path.c_str(),
               kInstances, kWideInstances);
    }
    if (sides.size() > 1)
        printf("every table runs on each daemon in turn\n");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (Side &side : sides) {
        side.fds0 = count_fds(side.daemon->pid(), &side.sockets0);
        side.threads0 = count_threads(side.daemon->pid());
    }
    // each table on every daemon in turn, the first one turning from table
    // to table
    size_t turn = 0;
    auto run = [&](const char *name, const std::function<void()> &table) {
        if (!only.empty() && !has(name, only))
            return;
        for (size_t k = 0; k < sides.size(); k++) {
            Side &side = sides[(k + turn) % sides.size()];
            g_side = &side;
            if (sides.size() > 1)
                printf("\n---- %s: %s\n", side.name.c_str(), side.binary.c_str());
            table();
            fflush(stdout);
        }
        turn++;
    };
    run("silent", table_silent);
    run("churn", [&] { table_churn(cycles); });
    run("split", [&] { table_split(pause_ms); });
    run("guess", table_guess);
    run("anonymous", table_anonymous);
    for (const char *lockout : {"lockout drip", "lockout stall", "lockout flood spread",
                                "lockout flood one", "lockout many"})
        run(lockout, [&] { table_lockout(g_side->daemon->pid(), lockout); });
    run("share platform", table_platform);
    run("share neighbour silent", [] { table_neighbour(Attack::silent); });
    run("share neighbour stall", [] { table_neighbour(Attack::stall); });
    // every session of the run has gone once the daemon has closed them
    // (a log-in deadline or an idle time-out at most from now)
    std::this_thread::sleep_for(std::chrono::seconds(12));
    for (Side &side : sides) {
        const pid_t pid = side.daemon->pid();
        int fds1 = -1, sockets1 = -1, threads1 = -1;
        auto t0 = Clock::now();
        wait_until([&] {
            fds1 = count_fds(pid, &sockets1);
            threads1 = count_threads(pid);
            return sockets1 <= side.sockets0 && threads1 <= side.threads0;
        }, 60);
        printf("\n== resources of %s: sockets %d before, %d after; threads %d before, %d after "
               "(%.0f s after the last client); open descriptors %d before, %d after (log "
               "files)\n",
               side.name.c_str(), side.sockets0, sockets1, side.threads0, threads1,
               12 + secs_since(t0), side.fds0, fds1);
    }
    return 0;
}
