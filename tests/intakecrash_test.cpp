// The built daemon taking messages in over HTTP, SMTP, SMPP, UCP and the
// management protocol under load while it is killed with SIGKILL and
// started again on the same stores: four clients send to an INCOMING
// connector (HTTP: /bin/send on kept connections, a GET and a POST in one
// write; SMTP: 2 KB mails, MAIL, RCPT and DATA grouped in one write and
// the next group written behind the body; SMPP, UCP and the management
// protocol: windows of requests asking for receipts, written in one write,
// the receipts taken as they come, or on the management protocol fetched
// and confirmed after each window), which routes every message to an
// OUTGOING SMPP connector handing them to a centre of the test's own
// (which sends the receipts). Across the kills no message the daemon
// accepted (a 2xx answer with code 0; a 250 after the mail's data; an
// answer that accepts) is lost on its way to the centre, no receipt the
// daemon answered to the centre is lost on its way back to the client,
// and a message reaches the centre a second time only after a kill, and
// after each kill at most as many as the OUTGOING connector had sent and
// not yet settled; never after an orderly stop. An orderly end (a stop or
// a refresh) answers every message it stored, and gives no receipt again
// that it gave before. Management clients that fetch what is queued for
// them get no entry twice across a stop or a refresh.
//
// Clients and centre are sockets on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crashcentre.h"
#include "gateway.h"
#include "loopbackclient.h"
#include "qap.h"
#include "qapsession.h"
#include "smppwire.h"
#include "testutil.h"
#include "ucpwire.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zorvtest::CrashLedger;
using zorvtest::send_all;

namespace {

const std::string kSecret = "w3b/p@ss:%";

constexpr int kClients = 4;
// a round's messages per client: more than fit between a start and the
// latest kill, so that every kill falls amid the traffic
constexpr int kPerClientAndRound = 400;
constexpr int kRounds = 20;

// the rounds of a run: kRounds, or ZORV_CRASH_ROUNDS for a longer one
int rounds()
{
    static const int n = zorvtest::crash_rounds(kRounds);
    return n;
}

// the stores' settings: the hash files with ZORV_CRASH_STORES=TC, else
// the LevelDB stores
std::string stores()
{
    const char *given = getenv("ZORV_CRASH_STORES");
    return given && std::string(given) == "TC" ? "BACKEND=TC\n" : "";
}

// The OUTGOING connector's sessions and window: after a kill, what they
// had sent and not settled may go again. That is a session's window, and
// the answers its reader took in one read (at most 32), whose entries
// leave the store together after the last of them while their slots in
// the window are free for the next messages already.
constexpr int kOutInstances = 2, kOutWindow = 4, kReadGroup = 32;
constexpr int kUnsettledAtMost = kOutInstances * (kOutWindow + kReadGroup);

int test_key(int n)
{
    return 0x57000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

// a connection to port, tried until it is taken or stop is set (-1)
int connection(int port, const std::atomic<bool> &stop)
{
    for (int attempt = 0; attempt < 200 && !stop; attempt++) {
        int fd = zorvtest::socket_to(port);
        if (fd >= 0)
            return fd;
        std::this_thread::sleep_for(25ms);
    }
    return -1;
}

// The daemon's side of a connection as lines and counted bodies, each read
// bounded.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer() { close(fd_); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    bool send(const std::string &bytes) { return send_all(fd_, bytes); }
    int fd() const { return fd_; }
    // the next line without its CRLF; false at the end of the stream or
    // after 10 s
    bool line(std::string *out)
    {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
            if (!fill())
                return false;
        *out = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return true;
    }
    bool bytes(size_t n, std::string *out)
    {
        while (buf_.size() < n)
            if (!fill())
                return false;
        *out = buf_.substr(0, n);
        buf_.erase(0, n);
        return true;
    }

private:
    bool fill() { return zorvtest::recv_some(fd_, &buf_, Clock::now() + 10s) > 0; }
    int fd_;
    std::string buf_;
};

// Runs session on one connection after another (a lost one is made
// again) until the client's kPerClientAndRound messages, which session
// counts in k, are sent or stop is set.
template <class Session>
void on_connections(int port, const std::atomic<bool> &stop, const int &k, Session session)
{
    while (k < kPerClientAndRound && !stop) {
        int fd = connection(port, stop);
        if (fd < 0)
            return;
        Peer peer(fd);
        session(peer);
    }
}

std::string tag_of(char intake, int round, int who, int k)
{
    return std::string(1, intake) + std::to_string(round) + "c" + std::to_string(who) + "m" +
           std::to_string(k);
}

void note_unanswered(CrashLedger &ledger, int n)
{
    std::lock_guard<std::mutex> g(ledger.lock);
    ledger.unanswered += n;
    ledger.unanswered_in[ledger.run] += n;
}

void note_accepted(CrashLedger &ledger, const std::string &key, const std::string &id)
{
    std::lock_guard<std::mutex> g(ledger.lock);
    ledger.accepted[key] = id;
    ledger.accepted_in[id] = ledger.run;
    ledger.answered_ids[id]++;
}

// ---- HTTP -------------------------------------------------------------------------------------

std::string send_request(bool post, int who, const std::string &text)
{
    std::string form = "USERNAME=web&PASSWORD=" + zorvtest::url_encode(kSecret) + "&DESTADDR=4910" +
                       std::to_string(who) + "&MESSAGE=" + zorvtest::url_encode(text);
    if (!post)
        return "GET /bin/send?" + form + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return "POST /bin/send HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form;
}

struct HttpAnswer {
    int status = 0;
    std::string body;
    bool closes = false;
};

// an answer with its body (counted by Content-Length, or in chunks);
// false when none came whole
bool read_answer(Peer &peer, HttpAnswer *a)
{
    std::string l;
    if (!peer.line(&l) || l.rfind("HTTP/1.1 ", 0) != 0)
        return false;
    a->status = atoi(l.c_str() + 9);
    long length = -1;
    bool chunked = false;
    while (peer.line(&l) && !l.empty()) {
        for (char &c : l)
            c = (char)tolower((unsigned char)c);
        if (l.rfind("content-length:", 0) == 0)
            length = atol(l.c_str() + 15);
        chunked = chunked || l == "transfer-encoding: chunked";
        a->closes = a->closes || l == "connection: close";
    }
    if (!l.empty())
        return false;
    if (!chunked)
        return length >= 0 && peer.bytes((size_t)length, &a->body);
    for (;;) {
        std::string chunk;
        if (!peer.line(&l))
            return false;
        const size_t n = strtoul(l.c_str(), nullptr, 16);
        if (!peer.bytes(n, &chunk) || !peer.line(&l) || !l.empty())
            return false;
        if (n == 0)
            return true;
        a->body += chunk;
    }
}

// One client: kPerClientAndRound messages, a GET and a POST written
// together on a kept connection, both answers read before the next two go;
// the answers a lost connection took are counted.
void http_client(int port, int who, int round, const std::atomic<bool> &stop, CrashLedger &ledger)
{
    int k = 0;
    on_connections(port, stop, k, [&](Peer &peer) {
        bool kept = true;
        while (kept && k < kPerClientAndRound && !stop) {
            std::vector<std::string> texts;
            std::string bytes;
            for (int j = 0; j < 2 && k < kPerClientAndRound; j++, k++) {
                texts.push_back(tag_of('h', round, who, k));
                bytes += send_request(j == 1, who, texts.back());
            }
            size_t answered = 0;
            if (peer.send(bytes)) {
                for (; answered < texts.size(); answered++) {
                    HttpAnswer a;
                    if (!read_answer(peer, &a))
                        break;
                    // the text form: the id, the code and the code's text
                    size_t eol = a.body.find('\n');
                    std::string id = a.body.substr(0, eol);
                    bool ok = a.status / 100 == 2 && eol != std::string::npos &&
                              a.body.compare(eol + 1, 2, "0\n") == 0 && !id.empty() && id != "-1";
                    if (ok) {
                        note_accepted(ledger, texts[answered], id);
                    } else {
                        std::lock_guard<std::mutex> g(ledger.lock);
                        ledger.refused[a.status]++;
                        ledger.errors.push_back("refused: " + std::to_string(a.status) + " " +
                                                a.body);
                    }
                    kept = kept && !a.closes;
                }
            }
            if (answered < texts.size()) {
                note_unanswered(ledger, (int)(texts.size() - answered));
                kept = false;
            }
        }
    });
}

// ---- SMTP -------------------------------------------------------------------------------------

// the mail's body after the tag: 2 KB of lines
const std::string &filler()
{
    static const std::string text = [] {
        std::string t;
        while (t.size() < 2000)
            t += "\r\nThe quick brown fox jumps over the lazy dog 0123456789 abcdefghijkl";
        return t;
    }();
    return text;
}

std::string mail_of(int who, const std::string &tag)
{
    return "From: <c" + std::to_string(who) + "@x.test>\r\nTo: <4910" + std::to_string(who) +
           "@x.test>\r\nSubject: crash\r\n\r\n" + tag + filler() + "\r\n.\r\n";
}

// the code of the next reply (its last line); -1 when none came
int reply(Peer &peer, std::string *last = nullptr)
{
    std::string l;
    do {
        if (!peer.line(&l) || l.size() < 3)
            return -1;
    } while (l.size() > 3 && l[3] == '-');
    if (last)
        *last = l;
    return atoi(l.substr(0, 3).c_str());
}

// One client: kPerClientAndRound mails of one recipient each, MAIL, RCPT
// and DATA written as one group, the body and the next group as one write;
// a mail whose data went and whose answer did not come is counted.
void smtp_client(int port, int who, int round, const std::atomic<bool> &stop, CrashLedger &ledger)
{
    const std::string group = "MAIL FROM:<c" + std::to_string(who) + "@x.test>\r\nRCPT TO:<4910" +
                              std::to_string(who) + "@x.test>\r\nDATA\r\n";
    int k = 0;
    on_connections(port, stop, k, [&](Peer &peer) {
        if (reply(peer) != 220 || !peer.send("EHLO crash.test\r\n") || reply(peer) != 250 ||
            !peer.send(group))
            return;
        while (k < kPerClientAndRound) {
            int m = reply(peer), r = reply(peer), d = reply(peer);
            if (m != 250 || r != 250 || d != 354) {
                if (m > 0 && r > 0 && d > 0) {
                    std::lock_guard<std::mutex> g(ledger.lock);
                    ledger.errors.push_back("MAIL " + std::to_string(m) + " RCPT " +
                                            std::to_string(r) + " DATA " + std::to_string(d));
                }
                break;
            }
            const std::string tag = tag_of('s', round, who, k++);
            const bool last = k == kPerClientAndRound || stop;
            std::string answer;
            int end = peer.send(mail_of(who, tag) + (last ? "QUIT\r\n" : group))
                          ? reply(peer, &answer)
                          : -1;
            if (end < 0) {
                note_unanswered(ledger, 1);
                break;
            }
            size_t at = answer.find("(id=");
            if (end == 250 && at != std::string::npos) {
                note_accepted(ledger, tag, answer.substr(at + 4, answer.find(')', at) - at - 4));
            } else {
                std::lock_guard<std::mutex> g(ledger.lock);
                ledger.refused[end]++;
                ledger.errors.push_back("end of data: " + answer);
            }
            if (last)
                break;
        }
    });
}

// The tag of a mail's text as the centre gets it (its lines end in a line
// feed); "" when the rest is not the mail's body as sent.
std::string tag_of_mail(const std::string &text)
{
    static const std::string rest = [] {
        std::string r;
        for (char c : filler())
            if (c != '\r')
                r += c;
        return r;
    }();
    size_t end = text.find('\n');
    if (end == std::string::npos || text.compare(end, std::string::npos, rest) != 0)
        return "";
    return text.substr(0, end);
}

// ---- SMPP -------------------------------------------------------------------------------------

// an SMPP password has 8 octets at most
const std::string kEsme = "esme", kEsmeSecret = "e5m/p@s:";

constexpr uint32_t kSubmitSm = 0x04, kResp = 0x80000000;
// requests written together: the daemon reads several in one go
constexpr int kWindow = 4;

// One client: kPerClientAndRound submit_sm asking for receipts, kWindow in
// one write, each window's answers awaited before the next; the receipts
// that come meanwhile are taken and answered.
void smpp_client(int port, int who, int round, const std::atomic<bool> &stop, CrashLedger &ledger)
{
    int k = 0;
    on_connections(port, stop, k, [&](Peer &peer) {
        const int fd = peer.fd();
        using zorvtest::cs;
        using zorvtest::pdu;
        using zorvtest::u8;
        std::string body = cs(kEsme) + cs(kEsmeSecret) + cs("") + u8(0x34) + u8(0) + u8(0) + cs("");
        zorvtest::WirePdu p;
        if (!peer.send(pdu(0x09, 0, 1, body)) || !zorvtest::read_pdu(fd, &p, 10s) ||
            p.id != (0x09 | kResp) || p.status != 0)
            return;
        uint32_t seq = 1;
        while (k < kPerClientAndRound && !stop) {
            std::map<uint32_t, std::string> waiting; // sequence -> tag
            std::string bytes;
            for (int j = 0; j < kWindow && k < kPerClientAndRound; j++, k++) {
                waiting[++seq] = tag_of('p', round, who, k);
                bytes += pdu(kSubmitSm, 0, seq,
                             zorvtest::smpp_message_body(0, "4711", "4910" + std::to_string(who), 1,
                                                         waiting[seq]));
            }
            if (!peer.send(bytes)) {
                note_unanswered(ledger, (int)waiting.size());
                return;
            }
            while (!waiting.empty()) {
                if (!zorvtest::read_pdu(fd, &p, 10s)) {
                    note_unanswered(ledger, (int)waiting.size());
                    return;
                }
                auto w = waiting.find(p.seq);
                if (p.id == (kSubmitSm | kResp) && w != waiting.end()) {
                    if (p.status == 0) {
                        note_accepted(ledger, w->second, p.body.substr(0, p.body.find('\0')));
                    } else {
                        std::lock_guard<std::mutex> g(ledger.lock);
                        ledger.refused[(int)p.status]++;
                        ledger.errors.push_back("submit_sm refused: " + std::to_string(p.status));
                    }
                    waiting.erase(w);
                } else if (!zorvtest::smpp_client_takes(fd, p, ledger)) {
                    note_unanswered(ledger, (int)waiting.size());
                    return;
                }
            }
        }
    });
}

// Takes the receipts the daemon still holds for the SMPP clients, on one
// session after another, until stop is set.
void smpp_receipts(int port, const std::atomic<bool> &stop, CrashLedger &ledger)
{
    while (!stop) {
        int fd = zorvtest::smpp_bound_client(port, kEsme, kEsmeSecret, stop);
        if (fd < 0)
            return;
        while (!stop) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 50) == 0)
                continue;
            zorvtest::WirePdu p;
            if (!zorvtest::read_pdu(fd, &p, 5s) || !zorvtest::smpp_client_takes(fd, p, ledger))
                break;
        }
        close(fd);
    }
}

// ---- UCP --------------------------------------------------------------------------------------

// logs in on peer as the UCP clients' account
bool ucp_login(Peer &peer)
{
    zorvtest::UcpFrame f;
    const std::string login =
        zorvtest::ucp_frame(1, 'O', 60, zorvtest::ucp_login_fields(kEsme, kEsmeSecret));
    return peer.send(login) &&
           zorvtest::read_ucp_frame(peer.fd(), &f, 10s) && f.o_r == 'R' && f.ot == 60 &&
           f.field(0) == "A";
}

// A notification (53) acknowledged and noted by its message's recipient
// and time stamp; false when the acknowledgement could not be written.
bool ucp_takes_notification(Peer &peer, const zorvtest::UcpFrame &f, CrashLedger &ledger)
{
    if (!peer.send(zorvtest::ucp_frame(f.trn, 'R', 53, {"A", "", ""})))
        return false;
    std::lock_guard<std::mutex> g(ledger.lock);
    ledger.client_receipts[f.field(1) + ":" + f.field(14)].push_back(ledger.run);
    return true;
}

// One client: kPerClientAndRound operations 51 asking for notifications,
// kWindow in one write, each window's answers awaited before the next; the
// notifications (53) that come meanwhile are taken and acknowledged. A
// message is known to its client by its recipient and time stamp, which
// the 51's acknowledgement gives as AdC:SCTS and its 53 as OAdC and SCTS.
// The stamps of a recipient are told apart within one run of the daemon
// only: each round has recipients of its own.
void ucp_client(int port, int who, int round, const std::atomic<bool> &stop, CrashLedger &ledger)
{
    const std::string to = "4910" + std::to_string(who) + std::to_string(100 + round);
    int k = 0;
    on_connections(port, stop, k, [&](Peer &peer) {
        const int fd = peer.fd();
        zorvtest::UcpFrame f;
        if (!ucp_login(peer))
            return;
        int trn = 1;
        while (k < kPerClientAndRound && !stop) {
            std::map<int, std::string> waiting; // trn -> tag
            std::string bytes;
            for (int j = 0; j < kWindow && k < kPerClientAndRound; j++, k++) {
                trn = trn % 99 + 1;
                waiting[trn] = tag_of('u', round, who, k);
                std::vector<std::string> fields =
                    zorvtest::ucp_text_fields(to, "4711", waiting[trn]);
                fields[3] = "1"; // NRq
                fields[5] = "3"; // NT: delivered or not
                bytes += zorvtest::ucp_frame(trn, 'O', 51, fields);
            }
            if (!peer.send(bytes)) {
                note_unanswered(ledger, (int)waiting.size());
                return;
            }
            while (!waiting.empty()) {
                if (!zorvtest::read_ucp_frame(fd, &f, 10s)) {
                    note_unanswered(ledger, (int)waiting.size());
                    return;
                }
                auto w = waiting.find(f.trn);
                if (f.o_r == 'R' && f.ot == 51 && w != waiting.end()) {
                    if (f.field(0) == "A") {
                        note_accepted(ledger, w->second, f.field(2));
                    } else {
                        std::lock_guard<std::mutex> g(ledger.lock);
                        ledger.refused[atoi(f.field(1).c_str())]++;
                        ledger.errors.push_back("51 refused: " + f.raw);
                    }
                    waiting.erase(w);
                } else if (f.o_r == 'O' && f.ot == 53) {
                    if (!ucp_takes_notification(peer, f, ledger)) {
                        note_unanswered(ledger, (int)waiting.size());
                        return;
                    }
                } else {
                    std::lock_guard<std::mutex> g(ledger.lock);
                    ledger.errors.push_back("a UCP client got " + f.raw);
                }
            }
        }
    });
}

// Takes the notifications the daemon still holds for the UCP clients, on
// one session after another, until stop is set.
void ucp_receipts(int port, const std::atomic<bool> &stop, CrashLedger &ledger)
{
    while (!stop) {
        int fd = connection(port, stop);
        if (fd < 0)
            return;
        Peer peer(fd);
        if (!ucp_login(peer)) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        while (!stop) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 50) == 0)
                continue;
            zorvtest::UcpFrame f;
            if (!zorvtest::read_ucp_frame(fd, &f, 5s))
                break;
            if (f.o_r == 'O' && f.ot == 53) {
                if (!ucp_takes_notification(peer, f, ledger))
                    break;
            } else {
                std::lock_guard<std::mutex> g(ledger.lock);
                ledger.errors.push_back("a UCP client got " + f.raw);
            }
        }
    }
}

// ---- the management protocol ------------------------------------------------------------------

using zorvtest::QapFrame;
using zorvtest::QapSession;

// the account the management clients log on as
const std::string kQapUser = "qap";

// Fetches the reports queued for the session's user and confirms each at
// once, noting it by the id of the message it reports on, until none is
// left; false when the session broke or an answer was not as expected.
bool qap_takes_reports(QapSession &s, CrashLedger &ledger)
{
    for (;;) {
        QapFrame got = s.call(QAP_OP_GETFIRSTMESSAGE, {});
        if (got.op != QAP_OP_GETFIRSTMESSAGE + QAP_OP_RESPONSE)
            return false;
        if (got.get(QAP_OPTION_RETCODE) != "0") {
            std::lock_guard<std::mutex> g(ledger.lock);
            ledger.errors.push_back("GETFIRSTMESSAGE answered " + got.get(QAP_OPTION_RETCODE));
            return false;
        }
        if (!got.has(QAP_OPTION_ID))
            return true;
        {
            std::lock_guard<std::mutex> g(ledger.lock);
            if (got.get(QAP_OPTION_MSGTYPE) != "5")
                ledger.errors.push_back("a management client fetched an entry of type " +
                                        got.get(QAP_OPTION_MSGTYPE));
            ledger.client_receipts[got.get(QAP_OPTION_ORIGID)].push_back(ledger.run);
        }
        QapFrame done = s.call(QAP_OP_CONFIRMMESSAGE, {{QAP_OPTION_ID, got.get(QAP_OPTION_ID)},
                                                       {QAP_OPTION_RETCODE, "0"}});
        if (done.op != QAP_OP_CONFIRMMESSAGE + QAP_OP_RESPONSE)
            return false;
        if (done.get(QAP_OPTION_RETCODE) != "0") {
            std::lock_guard<std::mutex> g(ledger.lock);
            ledger.errors.push_back("confirmation answered " + done.get(QAP_OPTION_RETCODE));
            return false;
        }
    }
}

// a session on port logged on as user, tried until one is had or stop is
// set
std::unique_ptr<QapSession> qap_session(int port, const std::atomic<bool> &stop,
                                        const std::string &user = kQapUser)
{
    while (!stop) {
        auto s = std::make_unique<QapSession>();
        if (s->open(port) && s->logon(user, kSecret))
            return s;
        std::this_thread::sleep_for(25ms);
    }
    return nullptr;
}

// One client: kPerClientAndRound SENDMESSAGE asking for reports, kWindow
// written before their answers are read; after each window the reports
// queued meanwhile are fetched and confirmed.
void qap_client(int port, int who, int round, const std::atomic<bool> &stop, CrashLedger &ledger)
{
    int k = 0;
    while (k < kPerClientAndRound && !stop) {
        auto s = qap_session(port, stop);
        while (s && k < kPerClientAndRound && !stop) {
            std::vector<std::string> tags;
            for (int j = 0; j < kWindow && k < kPerClientAndRound; j++, k++) {
                tags.push_back(tag_of('q', round, who, k));
                if (!s->send(QAP_OP_SENDMESSAGE, {{QAP_OPTION_SOURCEADDR, "4711"},
                                                  {QAP_OPTION_DESTADDR, "4910" + std::to_string(who)},
                                                  {QAP_OPTION_MESSAGE, tags.back()},
                                                  {QAP_OPTION_DLR, "1"}}))
                    break;
            }
            size_t answered = 0;
            for (; answered < tags.size(); answered++) {
                QapFrame r = s->read();
                if (r.op != QAP_OP_SENDMESSAGE + QAP_OP_RESPONSE)
                    break;
                if (r.get(QAP_OPTION_RETCODE) == "0") {
                    note_accepted(ledger, tags[answered], r.get(QAP_OPTION_ID));
                } else {
                    std::lock_guard<std::mutex> g(ledger.lock);
                    ledger.refused[atoi(r.get(QAP_OPTION_RETCODE).c_str())]++;
                    ledger.errors.push_back("SENDMESSAGE refused: " + r.get(QAP_OPTION_RETCODE));
                }
            }
            if (answered < tags.size()) {
                note_unanswered(ledger, (int)(tags.size() - answered));
                break;
            }
            if (!qap_takes_reports(*s, ledger))
                break;
        }
    }
}

// Takes the reports the daemon still holds for the management clients, on
// one session after another, until stop is set.
void qap_receipts(int port, const std::atomic<bool> &stop, CrashLedger &ledger)
{
    while (auto s = qap_session(port, stop))
        while (!stop && qap_takes_reports(*s, ledger))
            std::this_thread::sleep_for(50ms);
}

// ---- the cases --------------------------------------------------------------------------------

struct Intake {
    const char *name;
    int n; // the daemon's control segment key's own part
    // the INCOMING connector IN on port, routing to OUT
    std::string (*connector)(int port);
    void (*client)(int port, int who, int round, const std::atomic<bool> &stop, CrashLedger &ledger);
    // the key of a message from its text at the centre (none: the text)
    std::string (*key)(const std::string &text);
    // the clients ask for receipts, which the centre sends; the clients
    // take those still held after the last round this way
    bool receipts;
    void (*take_receipts)(int port, const std::atomic<bool> &stop, CrashLedger &ledger);
};

// IN as the clients of most protocols meet it: accounts from the users file
std::string incoming_in(const std::string &protocol, int port)
{
    return "CONNECTOR IN <\nPROTOCOL=" + protocol + "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nUSERS=users\nINSTANCES=8\nROUTE=OUT\n>\n";
}

const Intake kIntakes[] = {
    {"Http", 1,
     [](int port) { return incoming_in("HTTP", port); },
     http_client, nullptr, false, nullptr},
    {"Smtp", 2,
     [](int port) {
         return "CONNECTOR IN <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                std::to_string(port) +
                "\nINSTANCES=8\nROUTE=OUT\nREGEXP_DESTADDR_IN=s/@x\\.test//\n>\n";
     },
     smtp_client, tag_of_mail, false, nullptr},
    {"Smpp", 4,
     [](int port) { return incoming_in("SMPP", port); },
     smpp_client, nullptr, true, smpp_receipts},
    {"Ucp", 5,
     [](int port) { return incoming_in("UCP", port); },
     ucp_client, nullptr, true, ucp_receipts},
    {"Qap", 6,
     [](int port) { return incoming_in("QAP", port); },
     qap_client, nullptr, true, qap_receipts},
};

std::string users()
{
    return "web " + kSecret + "\n" + kEsme + " " + kEsmeSecret + "\n" + kQapUser + " " + kSecret +
           "\n";
}

// OUT: SMPP to the centre on centre_port
std::string out_connector(int centre_port)
{
    return "CONNECTOR OUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(centre_port) + "\nINSTANCES=" + std::to_string(kOutInstances) +
           "\nWINDOWSIZE=" + std::to_string(kOutWindow) +
           // a mail goes whole, in message_payload
           "\nMESSAGELENGTH=4000\nSTATIC=1\nUSERNAME=zorv\nPASSWORD=zpw\nMODE=TRX\n>\n";
}

class IntakeCrash : public ::testing::TestWithParam<Intake> {};

// 20 rounds on one set of stores (ZORV_CRASH_ROUNDS; ZORV_CRASH_STORES=TC:
// the hash files), each ended by SIGKILL at a random moment (the last by an
// orderly stop, or the last ZORV_CRASH_STOPS by stops; the one before by a
// refresh, or the ZORV_CRASH_REFRESHES before the stops); then the daemon
// runs once more, the centre takes the messages still queued and the
// clients the receipts: none the daemon accepted is lost.
TEST_P(IntakeCrash, KilledAndRestartedLosesNoAcceptedMessage)
{
    const Intake &intake = GetParam();
    // a failure names its seed; ZORV_CRASH_SEED repeats the run's choices
    const unsigned seed = zorvtest::crash_seed();
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rnd(seed);
    CrashLedger ledger;
    zorvtest::SmppCentre::Options options;
    options.receipts = intake.receipts;
    options.pause = 2ms;
    if (intake.key)
        options.key = intake.key;
    zorvtest::SmppCentre centre(ledger, 0, options);
    ASSERT_GT(centre.port(), 0);
    const int port = zorvtest::free_tcp_port();
    zorvtest::Gateway g(test_key(intake.n),
                        stores() + intake.connector(port) + out_connector(centre.port()), users(),
                        false);
    ASSERT_TRUE(zorvtest::run_crash_rounds(
        g, ledger, centre, rnd, rounds(), kClients,
        [&](int who, int round, const std::atomic<bool> &stop) {
            intake.client(port, who, round, stop, ledger);
        }));
    {
        std::lock_guard<std::mutex> lk(ledger.lock);
        ledger.run = rounds();
    }
    ASSERT_TRUE(g.start()) << g.output() << g.log("general");
    std::atomic<bool> drained{false};
    std::thread drain;
    if (intake.take_receipts)
        drain = std::thread(intake.take_receipts, port, std::cref(drained), std::ref(ledger));
    EXPECT_TRUE(zorvtest::eventually(zorvtest::SettleWatch(ledger),
                                     zorvtest::settle_bound(rounds())));
    if (drain.joinable()) {
        // receipts still on their way have a moment to arrive twice
        std::this_thread::sleep_for(500ms);
        drained = true;
        drain.join();
    }
    EXPECT_EQ(g.stop(), 0) << g.output();

    std::lock_guard<std::mutex> lk(ledger.lock);
    EXPECT_TRUE(ledger.errors.empty()) << ledger.errors.front();
    EXPECT_TRUE(ledger.refused.empty()) << "first refusal " << ledger.refused.begin()->first;
    EXPECT_GT(ledger.accepted.size(), 200u);
    int shared_ids = 0, carried = 0, unreceipted = 0;
    for (const auto &[key, id] : ledger.accepted) {
        shared_ids += ledger.answered_ids[id] > 1;
        if (ledger.receipts_taken.count(key) && !ledger.client_receipts.count(id) &&
            unreceipted++ < 5)
            ADD_FAILURE() << "the receipt of " << key << " (" << id
                          << ") was taken from the centre, never given to a client";
        auto at_centre = ledger.centre_got.find(key);
        if (at_centre != ledger.centre_got.end())
            carried += at_centre->second.front() > ledger.accepted_in[id];
    }
    const int lost = zorvtest::lost_on_the_way(ledger);
    int named = 0;
    const int twice = zorvtest::twice_in_a_run(ledger.centre_got, "message", &named) +
                      zorvtest::twice_in_a_run(ledger.client_receipts, "receipt of", &named);
    // an orderly end answers what it stored and takes the answers to the
    // receipts it wrote
    int unsettled = 0, kills = 0;
    for (int round = 0; round < rounds(); round++)
        if (zorvtest::orderly_end(round, rounds()))
            unsettled += zorvtest::unsettled_by_orderly_end(ledger, round, &named);
        else
            kills++;
    // A message the centre got in a run and again later was unsettled when
    // that run ended: what the OUTGOING sessions had in flight then.
    std::map<int, int> again_after; // run -> messages of it that came again later
    std::map<int, int> strangers;   // run -> messages at the centre that nobody saw accepted
    int repeated = 0;
    for (const auto &[key, runs] : ledger.centre_got) {
        for (size_t i = 1; i < runs.size(); i++)
            again_after[runs[i - 1]] += runs[i] > runs[i - 1];
        repeated += runs.size() > 1;
        // the tag names the round that sent it
        if (!ledger.accepted.count(key))
            strangers[atoi(key.c_str() + 1)]++;
    }
    for (const auto &[run, n] : again_after)
        EXPECT_LE(n, kUnsettledAtMost) << "messages again after the end of run " << run;
    // an orderly stop or refresh lets every answer in first, and opens no
    // OUTGOING session meanwhile that it would then cut short
    for (int round = 0; round < rounds(); round++)
        if (zorvtest::orderly_end(round, rounds())) {
            EXPECT_EQ(again_after[round], 0) << "messages again after the orderly end of run "
                                             << round;
        }
    // one nobody saw accepted is one whose answer a kill took
    for (const auto &[run, n] : strangers)
        EXPECT_LE(n, ledger.unanswered_in[run]) << "unanswered in run " << run;
    EXPECT_EQ(lost, 0) << "of " << ledger.accepted.size();
    EXPECT_EQ(unreceipted, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(unsettled, 0);
    EXPECT_EQ(shared_ids, 0) << "ids given to two messages";
    // the kills fell amid the traffic: messages were still queued when the
    // daemon died, and answers were lost
    if (kills > 0) {
        EXPECT_GT(carried, 0);
        EXPECT_GT(ledger.unanswered, 0);
    }
    int stranger_count = 0, most_again = 0;
    for (const auto &[run, n] : strangers)
        stranger_count += n;
    for (const auto &[run, n] : again_after)
        most_again = std::max(most_again, n);
    std::cout << intake.name << " (seed " << seed << "): " << ledger.accepted.size() << " accepted, "
              << ledger.unanswered << " answers lost in kills (" << stranger_count
              << " of them at the centre), " << carried << " at the centre only after a restart, "
              << repeated << " there twice (" << most_again << " after one run's end at most, "
              << kUnsettledAtMost << " allowed)\n"
              << intake.name << " by cause over " << rounds() << " rounds (" << kills
              << " kills): " << zorvtest::tally_by_cause(ledger, rounds()) << "\n";
}

// An orderly stop while the OUTGOING sessions work through a queue the
// centre is slow to take: the sessions stop taking entries, take the
// answers of what they sent, log out and stay away, so that no message
// reaches the centre twice once the daemon runs again.
TEST(IntakeStop, SendsNothingTwiceAfterAnOrderlyStop)
{
    CrashLedger ledger;
    const int centre_port = zorvtest::free_tcp_port();
    auto slow = std::make_unique<zorvtest::SmppCentre>(
        ledger, centre_port, zorvtest::SmppCentre::Options{false, 25ms, nullptr});
    ASSERT_EQ(slow->port(), centre_port);
    const int port = zorvtest::free_tcp_port();
    zorvtest::Gateway g(test_key(3), kIntakes[0].connector(port) + out_connector(centre_port),
                        "web " + kSecret + "\n", false);
    ASSERT_TRUE(g.start()) << g.output() << g.log("general");
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int who = 0; who < 2; who++)
        clients.emplace_back(http_client, port, who, 0, std::cref(stop), std::ref(ledger));
    for (auto &t : clients)
        t.join();
    {
        std::lock_guard<std::mutex> lk(ledger.lock);
        ASSERT_EQ(ledger.accepted.size(), 2u * kPerClientAndRound);
    }
    // the sessions are at work, with far more queued than the centre
    // takes before the stop is done
    ASSERT_TRUE(zorvtest::eventually(
        [&] {
            std::lock_guard<std::mutex> lk(ledger.lock);
            return ledger.centre_got.size() >= 10;
        },
        20s));
    EXPECT_EQ(g.stop(), 0) << g.output();
    slow.reset();
    {
        std::lock_guard<std::mutex> lk(ledger.lock);
        EXPECT_LT(ledger.centre_got.size(), ledger.accepted.size()) << "nothing was left queued";
        ledger.run = 1;
    }
    zorvtest::SmppCentre fast(ledger, centre_port, zorvtest::SmppCentre::Options{false, {}, nullptr});
    ASSERT_EQ(fast.port(), centre_port);
    ASSERT_TRUE(g.start()) << g.output() << g.log("general");
    EXPECT_TRUE(zorvtest::eventually(
        [&] {
            std::lock_guard<std::mutex> lk(ledger.lock);
            return ledger.centre_got.size() == ledger.accepted.size();
        },
        60s));
    EXPECT_EQ(g.stop(), 0) << g.output();
    std::lock_guard<std::mutex> lk(ledger.lock);
    int again = 0;
    for (const auto &[key, runs] : ledger.centre_got)
        if (runs.size() > 1 && again++ < 5)
            ADD_FAILURE() << key << " reached the centre in runs " << runs.front() << " and "
                          << runs.back();
    EXPECT_EQ(again, 0);
    EXPECT_EQ(zorvtest::lost_on_the_way(ledger), 0);
}

INSTANTIATE_TEST_SUITE_P(Intakes, IntakeCrash, ::testing::ValuesIn(kIntakes),
                         [](const ::testing::TestParamInfo<Intake> &info) {
                             return std::string(info.param.name);
                         });

// Management clients fetching what is queued for them when the daemon is
// stopped or refreshed.
struct FetchCase {
    const char *name;
    int n; // the daemon's control segment key's own part
    // Stop (then a start), or Refresh asked by an administrator's
    // management session on the same connector
    zorvtest::RoundEnd end;
    // between an entry's fetch and its confirmation, until the end is over
    std::chrono::milliseconds pause;
};

const FetchCase kFetchCases[] = {
    {"ConfirmingAtOnceStopped", 7, zorvtest::RoundEnd::Stop, 0ms},
    {"PausingRefreshed", 8, zorvtest::RoundEnd::Refresh, 200ms},
};

class IntakeFetch : public ::testing::TestWithParam<FetchCase> {};

// alice queues messages for bob on the management connector; six sessions
// of bob fetch them one at a time and confirm each; the daemon is stopped
// and started again, or refreshed, while they are at it; then they take
// the rest. Every entry is handed out once: a session closed amid a fetch
// reads the confirmation of what it handed out. The administrator's
// session that asked for the refresh gets its answer and stays.
TEST_P(IntakeFetch, NoEntryHandedOutTwice)
{
    const FetchCase &c = GetParam();
    constexpr int kBacklog = 1200, kFetchers = 6, kSubmitWindow = 16;
    const int port = zorvtest::free_tcp_port();
    zorvtest::Gateway g(test_key(c.n),
                        "ROUTING=routes\nCONNECTOR IN <\nPROTOCOL=QAP\nTYPE=INCOMING\n"
                        "ADDRESS=127.0.0.1:" + std::to_string(port) +
                            "\nUSERS=users\nINSTANCES=8\n>\n",
                        "alice " + kSecret + "\nbob " + kSecret + "\nops " + kSecret + " ADMIN\n");
    ASSERT_TRUE(zorvtest::write_file(g.dir().file("routes"), "%4917 IN USERNAME=bob\n"));
    ASSERT_TRUE(g.start()) << g.output() << g.log("general");
    std::set<std::string> queued;
    {
        std::atomic<bool> never{false};
        auto alice = qap_session(port, never, "alice");
        ASSERT_TRUE(alice);
        for (int i = 0; i < kBacklog; i += kSubmitWindow) {
            for (int j = 0; j < kSubmitWindow; j++)
                ASSERT_TRUE(alice->send(QAP_OP_SENDMESSAGE,
                                        {{QAP_OPTION_SOURCEADDR, "4711"},
                                         {QAP_OPTION_DESTADDR, "4917"},
                                         {QAP_OPTION_MESSAGE, "m" + std::to_string(i + j)}}));
            for (int j = 0; j < kSubmitWindow; j++) {
                QapFrame r = alice->read();
                ASSERT_EQ(r.get(QAP_OPTION_RETCODE), "0") << r.op;
                queued.insert(r.get(QAP_OPTION_ID));
            }
        }
    }
    std::mutex lock;
    std::map<std::string, int> handed; // id -> fetches that handed it out
    std::set<std::string> confirmed;
    std::vector<std::string> errors;
    std::atomic<bool> ended{false}, done{false};
    auto fetcher = [&] {
        for (bool again = false; !done; again = true) {
            // A client whose session ended connects again after a second,
            // so that a refresh asked by a session, which waits for the
            // other sessions to end, is not held up by it.
            if (again)
                std::this_thread::sleep_for(1s);
            auto s = qap_session(port, done, "bob");
            while (s && !done) {
                QapFrame got = s->call(QAP_OP_GETFIRSTMESSAGE, {});
                if (got.op != QAP_OP_GETFIRSTMESSAGE + QAP_OP_RESPONSE)
                    break;
                if (got.get(QAP_OPTION_RETCODE) != "0") {
                    std::lock_guard<std::mutex> lk(lock);
                    errors.push_back("GETFIRSTMESSAGE answered " + got.get(QAP_OPTION_RETCODE));
                    break;
                }
                const std::string id = got.get(QAP_OPTION_ID);
                if (id.empty()) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lk(lock);
                    handed[id]++;
                }
                if (!ended)
                    std::this_thread::sleep_for(c.pause);
                QapFrame done_with = s->call(QAP_OP_CONFIRMMESSAGE,
                                             {{QAP_OPTION_ID, id}, {QAP_OPTION_RETCODE, "0"}});
                if (done_with.op != QAP_OP_CONFIRMMESSAGE + QAP_OP_RESPONSE)
                    break;
                std::lock_guard<std::mutex> lk(lock);
                if (done_with.get(QAP_OPTION_RETCODE) == "0")
                    confirmed.insert(id);
                else
                    errors.push_back("confirmation of " + id + " answered " +
                                     done_with.get(QAP_OPTION_RETCODE));
            }
        }
    };
    std::vector<std::thread> fetchers;
    for (int i = 0; i < kFetchers; i++)
        fetchers.emplace_back(fetcher);
    // the end falls amid the fetching
    EXPECT_TRUE(zorvtest::eventually(
        [&] {
            std::lock_guard<std::mutex> lk(lock);
            return handed.size() >= 2 * kFetchers;
        },
        30s));
    if (c.end == zorvtest::RoundEnd::Stop) {
        EXPECT_EQ(g.stop(), 0) << g.output();
        EXPECT_TRUE(g.start()) << g.output() << g.log("general");
    } else {
        std::atomic<bool> never{false};
        auto ops = qap_session(port, never, "ops");
        ASSERT_TRUE(ops);
        QapFrame r = ops->call(QAP_OP_REFRESH, {});
        EXPECT_EQ(r.op, QAP_OP_REFRESH + QAP_OP_RESPONSE);
        EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "0");
        EXPECT_EQ(ops->call(QAP_OP_KEEPALIVE, {}).op, QAP_OP_KEEPALIVE + QAP_OP_RESPONSE);
    }
    ended = true;
    EXPECT_TRUE(zorvtest::eventually(
        [&] {
            std::lock_guard<std::mutex> lk(lock);
            return confirmed.size() >= queued.size();
        },
        120s));
    done = true;
    for (auto &t : fetchers)
        t.join();
    EXPECT_EQ(g.stop(), 0) << g.output();
    std::lock_guard<std::mutex> lk(lock);
    EXPECT_TRUE(errors.empty()) << errors.front();
    int twice = 0, unknown = 0;
    for (const auto &[id, times] : handed) {
        if (times > 1 && twice++ < 5)
            ADD_FAILURE() << id << " handed out " << times << " times";
        unknown += !queued.count(id);
    }
    EXPECT_EQ(twice, 0) << "of " << handed.size();
    EXPECT_EQ(unknown, 0);
    EXPECT_EQ(confirmed.size(), queued.size());
}

INSTANTIATE_TEST_SUITE_P(Fetches, IntakeFetch, ::testing::ValuesIn(kFetchCases),
                         [](const ::testing::TestParamInfo<FetchCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
