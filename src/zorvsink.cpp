// zorvsink: a load-test peer. It plays the message-centre side of UCP,
// CIMD2 or SMPP, or the receiving side of SMTP, answers every message
// (after a random delay, or not at all), can send a delivery report and a
// reply with switched addresses for each, and stops the whole program
// when a client sends "exit" in place of a frame.
//
// Each listener thread serves one connection at a time; the accept mutex
// lets one thread at a time wait for a connection. A connection's replies
// are written by a writer thread of its own, in the order of their send
// times, so that two frames never interleave on the socket.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "string.h"
#include "util.h"
#include "version.h"

namespace {

const char *const sink_version = "1.0";
const char *progname = "zorvsink";

// Bounds of what a peer may send: an SMPP PDU (16 bytes of header and at
// most 65,536 of body), a CIMD2 frame, an SMTP line.
const uint32_t SMPP_MAX_LENGTH = 65552;
const size_t CIMD2_MAX_FRAME = 65536;
const size_t SMTP_MAX_LINE = 65536;

enum protocol_t { P_NONE, P_UCP, P_CIMD2, P_SMPP, P_SMTP };

// Filled by get_options before main creates a thread and only read afterwards, so the threads
// share it without a lock.
struct Settings {
    std::string port = "10000";
    int threads = 1;
    protocol_t protocol = P_NONE;
    bool dlr = false;
    // Seconds, with three uses in writer_push: the exclusive bound of a report's random delay, the
    // distance between repeated copies of a report, and part of the hold on the response when
    // dlrbeforereply is set.
    int dlrdelay = 0;
    int dlrmultiply = 1;
    // How many UCP 53 operations in a row ucp_dialog leaves unanswered before it answers one.
    int dlrskip = 0;
    bool dlrbeforereply = false;
    int responsedelay = 0;
    bool satreply = false;
    int satdelay = 0;
    // With N above 0, about one in N MSG_NORMAL frames is thrown away; 1 drops all of them and 0
    // turns dropping off.
    int random_drop_response = 0;
} settings;

// Set by a dialog that sees "exit". The listeners and main poll it; a dialog already running on
// another connection does not look at it and goes on until its own end.
std::atomic<int> stop_flag{0};
std::mutex count_lock; // the message counts of the thread sinks
int listen_fd = -1;
// Guards the wait for a connection in listen_for_mail. main also holds it while it creates the
// threads, so that none of them accepts early.
pthread_mutex_t accept_lock = PTHREAD_MUTEX_INITIALIZER;

// The numbers matter: data_t sorts by them when two frames are due in the same second, so a
// response goes out before a report and a report before a reply.
enum msgtype_t { MSG_NORMAL = 0, MSG_DLR = 1, MSG_SATREPLY = 2, MSG_NODELAY = 3 };

struct data_t {
    msgtype_t msgtype;
    time_t send_at;
    uint64_t seq; // order of queueing, for equal times and types
    std::string data;
    // Times are whole seconds, so ties are common. With a response and a report both due at 100,
    // the response goes first by its type; two responses due at 100 keep the order in which they
    // were queued, by seq.
    bool operator<(const data_t &o) const
    {
        if (send_at != o.send_at)
            return send_at < o.send_at;
        if (msgtype != o.msgtype)
            return msgtype < o.msgtype;
        return seq < o.seq;
    }
};

time_t now_secs()
{
    time_t s = 0;
    int ms = 0;
    xgettime(&s, &ms);
    return s;
}

// Used in two roles. A thread's sink, held in main's vector, carries threadno and a running nmails
// across connections and has no parent. A connection's sink lives on the stack of serve, points to
// the thread's one through parent, and carries the socket, the reply queue and the read buffer.
struct sink_t {
    int threadno = 0;
    int nmails = 0;
    time_t start = 0, stop = 0;
    int fd = -1;
    sink_t *parent = nullptr;
    // the connection's replies, for its writer
    std::mutex lock;
    std::condition_variable wake;
    // Sorted by due time, so begin() is the next frame to send. The dialog thread inserts and the
    // writer removes, both under lock.
    std::multiset<data_t> replies;
    uint64_t nextseq = 0;
    // Set by serve under lock once the dialog is over; the writer ends after its next pass.
    bool done = false;
    // reading
    std::vector<char> buf;
    // Index of the next unread byte: buf from pos to its end has been received but not consumed.
    // Only the dialog thread touches buf, pos and closed, so they need no lock.
    size_t pos = 0;
    bool closed = false;
};

// ---- reading --------------------------------------------------------------------------

// Waits up to ms for bytes; false on time-out or when the peer is gone.
bool fill(sink_t *s, int ms)
{
    // Once the peer has closed or recv has failed, no later call touches the socket again.
    if (s->closed)
        return false;
    // The space of consumed bytes is given back here. The readers call fill only when nothing is
    // left unread, so the buffer starts again from empty and holds at most one recv of 4096 bytes.
    if (s->pos > 0 && s->pos == s->buf.size()) {
        s->buf.clear();
        s->pos = 0;
    }
    struct pollfd p = {s->fd, POLLIN, 0};
    int rc;
    do
        rc = poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return false;
    char tmp[4096];
    ssize_t n;
    do
        n = recv(s->fd, tmp, sizeof tmp, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        s->closed = true;
        return false;
    }
    s->buf.insert(s->buf.end(), tmp, tmp + n);
    return true;
}

// One byte within ms: the byte, -1 on time-out, -2 when the peer is gone.
int read_byte(sink_t *s, int ms)
{
    // Buffered bytes are handed out first, even after the peer has closed; the negative codes come
    // only when the buffer is empty.
    if (s->pos == s->buf.size() && !fill(s, ms))
        return s->closed ? -2 : -1;
    // The cast keeps bytes from 0x80 up positive, so that they cannot be taken for the codes -1
    // and -2.
    return (unsigned char)s->buf[s->pos++];
}

// Up to n bytes within ms from the first wait; what arrived.
std::string read_n(sink_t *s, size_t n, int ms)
{
    std::string out;
    struct timespec t0;
    // The monotonic clock keeps the deadline right when the system time is changed.
    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (out.size() < n) {
        size_t avail = s->buf.size() - s->pos;
        if (avail > 0) {
            size_t take = std::min(avail, n - out.size());
            out.append(s->buf.data() + s->pos, take);
            s->pos += take;
            continue;
        }
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        // The nanosecond part may be negative and still add up. With ms 5000, a start at 10.9 s
        // and now at 12.1 s, it is 2 * 1000 - 800 = 1200 ms gone and 3800 left. The limit covers
        // the whole read, so a peer that trickles single bytes cannot stretch it.
        long left = ms - ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000);
        if (left <= 0 || !fill(s, (int)left))
            break;
    }
    return out;
}

// The "exit" detector while looking for STX: the letters e, x, i, t seen
// in this order (other bytes between them ignored) stop the program.
// 1 at STX, 0 at "exit", a time-out or the end of the connection.
int wait_for_stx(sink_t *s, int &state)
{
    static const char word[] = "exit";
    for (;;) {
        // The 5 seconds count anew for each byte, but the callers take 0 as the end of the dialog,
        // so a peer that stays silent that long between frames is disconnected.
        int c = read_byte(s, 5000);
        if (c < 0)
            return 0;
        if (c == 0x02)
            return 1;
        // state belongs to the caller and lives as long as the connection, so the letters may be
        // spread over the gaps between several frames. Letters inside a frame do not count, as the
        // dialogs read those by other means. The match is case-sensitive.
        if (c == word[state] && ++state == 4) {
            stop_flag = 1;
            return 0;
        }
    }
}

// ---- replies ------------------------------------------------------------------------------

void writer_push(sink_t *s, msgtype_t type, const std::string &frame)
{
    const Settings &o = settings;
    // Only responses are dropped. A report or reply for the same message is pushed by a separate
    // call and still goes out.
    if (type == MSG_NORMAL && o.random_drop_response > 0 && random() % o.random_drop_response == 0)
        return;
    time_t now = now_secs();
    time_t at = now;
    switch (type) {
    case MSG_DLR:
        // The 2 * responsedelay puts the report behind the response. With dlrdelay 10 and
        // responsedelay 3, the response is due after 0 to 2 seconds and the report after 6 to 15.
        at += (o.dlrdelay > 0 ? random() % o.dlrdelay : 0) + 2 * o.responsedelay;
        break;
    case MSG_NORMAL:
        if (o.responsedelay > 0)
            at += random() % o.responsedelay;
        // Turns that order round by holding the response back. With the same 10 and 3 it is due
        // after 16 to 18 seconds, later than the 15 that the first copy of the report can take at
        // most.
        if (o.dlrbeforereply)
            at += o.dlrdelay + 2 * o.responsedelay;
        break;
    case MSG_SATREPLY:
        at += (o.satdelay > 0 ? random() % o.satdelay : 0) + o.responsedelay;
        break;
    case MSG_NODELAY:
        // Time 0 is in the past, so the frame is due at once and sorts ahead of the frames with a
        // real time that still wait in the queue.
        at = 0;
        break;
    }
    std::lock_guard<std::mutex> g(s->lock);
    // Only reports are multiplied; a dlrmultiply of 0 or less still gives one copy.
    int copies = type == MSG_DLR && o.dlrmultiply > 1 ? o.dlrmultiply : 1;
    // Copies follow at steps of dlrdelay: with dlrmultiply 3, dlrdelay 10 and a first copy at T,
    // they are due at T, T+10 and T+20. Without dlrdelay they share one second and leave in seq
    // order.
    for (int i = 0; i < copies; i++)
        s->replies.insert(data_t{type, at + (time_t)i * o.dlrdelay, s->nextseq++, frame});
    // The new frame may be due before the one the writer is waiting for, so the writer has to look
    // at the queue again.
    s->wake.notify_one();
}

// Writes all of it, waiting for room up to 5 s at a time; false on failure.
bool write_all(int fd, const std::string &d)
{
    size_t off = 0;
    while (off < d.size()) {
        // send may take only part of the data, so off advances by what was taken and the rest is
        // tried again. MSG_NOSIGNAL turns a closed peer into an error return instead of a signal.
        ssize_t n = send(fd, d.data() + off, d.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 5000) > 0)
                continue;
        }
        return false;
    }
    return true;
}

// Sleeps until the earliest reply is due or a new one arrives; writes the
// due ones. Told to stop, it writes what is due by then and drops the rest.
void *writer_worker(void *arg)
{
    sink_t *s = (sink_t *)arg;
    std::unique_lock<std::mutex> g(s->lock);
    for (;;) {
        time_t now = now_secs();
        while (!s->replies.empty() && s->replies.begin()->send_at <= now) {
            // The frame is copied and erased before the lock is released, because a push during
            // the send may change the queue; no iterator is held across that gap.
            data_t d = *s->replies.begin();
            s->replies.erase(s->replies.begin());
            // A slow peer may block the send for long. Without the lock, the dialog can go on
            // queueing in the meantime.
            g.unlock();
            bool ok = write_all(s->fd, d.data);
            g.lock();
            if (!ok) {
                // After a failed write the queued frames are dropped, but the thread goes on until
                // serve sets done, since serve joins it.
                s->replies.clear();
                break;
            }
        }
        // Tested after the sending loop, so what is due when the dialog ends still goes out. The
        // answer to an SMPP unbind relies on this: it is queued as MSG_NODELAY just before the
        // dialog returns.
        if (s->done)
            break;
        if (s->replies.empty()) {
            s->wake.wait_for(g, std::chrono::seconds(1));
        } else {
            // The clock is read again because the sends above may have taken time; when the next
            // frame has come due meanwhile, the loop goes round without waiting. A wait is cut to
            // 1 second, and an early wake-up does no harm, as each pass checks the queue afresh.
            time_t wait = s->replies.begin()->send_at - now_secs();
            if (wait > 0)
                s->wake.wait_for(g, std::chrono::seconds(std::min<time_t>(wait, 1)));
        }
    }
    return nullptr;
}

// the message count of the connection and of its thread; the thread's new
// count
int count_message(sink_t *s)
{
    // The connection's own count is touched only by the thread that runs its dialog, so it stays
    // outside the lock.
    s->nmails++;
    std::lock_guard<std::mutex> g(count_lock);
    return ++s->parent->nmails;
}

std::string local_time(const char *fmt)
{
    time_t t = now_secs();
    struct tm tm;
    localtime_r(&t, &tm);
    char b[64];
    strftime(b, sizeof b, fmt, &tm);
    return b;
}

std::string hex_upper(const std::string &s)
{
    // Two digits for each byte and one place more for the end; the string is then cut to the count
    // that hex_encode2 returns, or to nothing when that is not positive.
    std::string h(2 * s.size() + 1, '\0');
    int n = hex_encode2(&h[0], (int)h.size(), s.data(), (int)s.size());
    h.resize(n > 0 ? (size_t)n : 0);
    return h;
}

// the fields of a UCP operation's data, "/"-joined
std::string ucp_join(const std::vector<std::string> &fields)
{
    std::string d;
    // Empty fields keep their separators, so a field's position survives: 33 fields always give 32
    // slashes.
    for (size_t i = 0; i < fields.size(); i++)
        d += (i ? "/" : "") + fields[i];
    return d;
}

// n separators give n + 1 pieces, empty ones included. Even an empty string gives one empty piece,
// so element 0 of the result always exists.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        f.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            return f;
        start = p + 1;
    }
}

// ---- UCP ------------------------------------------------------------------------------------

// STX, header with LEN, data, checksum over everything after STX, ETX
std::string ucp_frame(int trn, char o_r, const std::string &ot, const std::string &data)
{
    char head[32];
    // 14 is the header "TT/LLLLL/O/OT/", then come the data, its closing slash and two checksum
    // digits; STX and ETX are not counted. For the data "A/" it is 14 + 2 + 1 + 2 = 19, sent as
    // 00019.
    size_t len = 14 + data.size() + 1 + 2;
    snprintf(head, sizeof head, "%02d/%05zu/%c/%s/", trn % 100, len, o_r, ot.c_str());
    std::string body = std::string(head) + data + "/";
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", calc_checksum(body.data(), (int)body.size()));
    return "\x02" + body + cs + "\x03";
}

void ucp_dialog(sink_t *s)
{
    int exitstate = 0;
    int skip = settings.dlrskip;
    int otrn = 0;
    auto next_trn = [&] {
        // Numbers for the operations sent from this side run from 1 to 99 and then start at 1
        // again, apart from the client's own numbers, which the responses repeat.
        otrn = otrn >= 99 ? 1 : otrn + 1;
        return otrn;
    };
    for (;;) {
        if (!wait_for_stx(s, exitstate))
            return;
        std::string h = read_n(s, 14, 5000);
        // Slashes in the wrong places mean that the stream is not at a frame, and the connection
        // ends without an answer.
        if (h.size() < 14 || h[2] != '/' || h[8] != '/' || h[10] != '/')
            return;
        int len = atoi(h.substr(3, 5).c_str());
        // LEN counts header, data and checksum: at least the header
        if (len < 14)
            return;
        // LEN leaves out the ETX, so what follows the 14 header bytes is len - 14 + 1. For a LEN
        // of 19 that is 6 bytes: "A/", the slash, two checksum digits and ETX. The five digits of
        // LEN also keep the read below 100,000 bytes.
        std::string rest = read_n(s, (size_t)len - 13, 10000);
        if (rest.size() < (size_t)len - 13)
            return;
        // The client's results for the reports and replies sent from here need no answer. They are
        // passed over only after the whole frame has been read, so the next search for STX starts
        // behind it.
        if (h[9] == 'R')
            continue;
        int trn = atoi(h.substr(0, 2).c_str());
        std::string ot = h.substr(11, 2);
        int op = atoi(ot.c_str());
        // the data: after the header, before "/" checksum ETX
        std::string data = rest.size() >= 4 ? rest.substr(0, rest.size() - 4) : std::string();
        if (op == 53) {
            // With dlrskip 2, the first two 53 operations get no response, the third gets one and
            // refills the counter, and so on.
            if (skip > 0) {
                skip--;
                continue;
            }
            skip = settings.dlrskip;
        }
        std::string result = "A/";
        if (op == 30 || op == 51 || op == 52) {
            std::string scts = local_time("%d%m%y%H%M%S");
            s->stop = now_secs();
            // The id is the thread's count, not the connection's, so it goes on rising over the
            // connections that one thread serves.
            int id = count_message(s);
            std::vector<std::string> f = split(data, '/');
            std::string sm = "0:" + scts + "-" + std::to_string(id);
            // result already ends in a slash, so this leaves an empty field between: "A//0:", the
            // time, "-" and the id.
            result += "/" + sm;
            writer_push(s, MSG_NORMAL, ucp_frame(trn, 'R', ot, result));
            // The fourth data field asks for the report; when it is missing, empty or starts with
            // "0", none is sent.
            if (settings.dlr && f.size() >= 4 && !f[3].empty() && f[3][0] > '0') {
                std::vector<std::string> r(33);
                r[0] = "0";
                r[1] = "0";
                // Drops the leading "0:", so the report names its message by the same time and id
                // as the response did.
                r[14] = sm.substr(2);
                r[15] = "0";
                r[16] = "000";
                r[17] = scts;
                r[18] = "3";
                writer_push(s, MSG_DLR, ucp_frame(next_trn(), 'O', "53", ucp_join(r)));
            }
            // A slash in the data means that split found at least two pieces, which the reply
            // needs as its two addresses.
            if (settings.satreply && data.find('/') != std::string::npos) {
                std::vector<std::string> r(33);
                // The first two fields change places, so the reply goes back to the sender of the
                // message.
                r[0] = f.size() > 1 ? f[1] : "";
                r[1] = f[0];
                r[18].assign(1, '3');
                r[20] = hex_upper("SAT-reply");
                writer_push(s, MSG_SATREPLY, ucp_frame(next_trn(), 'O', "51", ucp_join(r)));
            }
            continue;
        }
        // Operation 60 starts the clock for the rate that serve prints. Like the other operations
        // that carry no message, it gets a plain positive result.
        if (op == 60)
            s->start = now_secs();
        writer_push(s, MSG_NORMAL, ucp_frame(trn, 'R', ot, result));
    }
}

// ---- CIMD2 ------------------------------------------------------------------------------------

std::string cimd2_frame(const std::string &text)
{
    // Unlike in ucp_frame, STX is part of the text that the checksum covers.
    std::string f = "\x02" + text;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", calc_checksum(f.data(), (int)f.size()));
    return f + cs + "\x03";
}

void cimd2_field(std::string &text, const char *num, const std::string &value)
{
    // An empty value leaves the whole field out, number and tab included.
    if (!value.empty())
        text += std::string(num) + ":" + value + "\t";
}

// the value of a field of a CIMD2 body, found: whether present
bool cimd2_get(const std::string &body, const char *num, std::string *value)
{
    // The checksum digits after the last tab form a piece too short to pass for a field. If a
    // number occurs twice, the first one counts; if it is absent, *value stays as it was.
    for (const auto &f : split(body, '\t'))
        if (f.size() >= 4 && f.compare(0, 3, num) == 0 && f[3] == ':') {
            *value = f.substr(4);
            return true;
        }
    return false;
}

void cimd2_dialog(sink_t *s)
{
    int exitstate = 0;
    int counter = 0;
    for (;;) {
        if (!wait_for_stx(s, exitstate))
            return;
        // The head is the operation, a colon, a three-digit packet number and a tab. "03:007" and
        // its tab give op 3 and trn 7, and the response starts with "53:007".
        std::string h = read_n(s, 7, 5000);
        if (h.size() < 7)
            return;
        std::string body;
        for (;;) {
            int c = read_byte(s, 5000);
            // When the bytes stop before ETX, what has arrived is still handled as a frame; only
            // an empty body ends the connection here.
            if (c < 0) {
                if (body.empty())
                    return;
                break;
            }
            if (c == 0x03)
                break;
            body += (char)c;
            // a frame without end: the connection ends
            if (body.size() >= CIMD2_MAX_FRAME)
                return;
        }
        int op = atoi(h.substr(0, 2).c_str());
        int trn = atoi(h.substr(3, 3).c_str());
        // Operations above 50 are the client's answers to the packets sent from here, so they get
        // no answer in turn.
        if (op > 50)
            continue;
        char head[16];
        snprintf(head, sizeof head, "%02d:%03d\t", (op + 50) % 100, trn % 1000);
        std::string resp = head;
        switch (op) {
        case 1:
            s->start = now_secs();
            writer_push(s, MSG_NORMAL, cimd2_frame(resp));
            break;
        case 2:
            writer_push(s, MSG_NORMAL, cimd2_frame(resp));
            return;
        case 3:
        case 20: {
            std::string scts = local_time("%y%m%d%H%M%S");
            // Both operations count as messages, but only operation 3 gets the time stamp in its
            // response and can lead to a reply or report further down.
            if (op == 3)
                cimd2_field(resp, "060", scts);
            s->stop = now_secs();
            count_message(s);
            writer_push(s, MSG_NORMAL, cimd2_frame(resp));
            if (op != 3)
                break;
            std::string v;
            if (settings.satreply) {
                // Packets sent from this side have their own even numbers: 2, 4 and so on to 254,
                // then 0. Replies and reports draw on the same counter.
                counter = (counter + 2) % 256;
                std::string a21, a23;
                if (cimd2_get(body, "021", &a21) && cimd2_get(body, "023", &a23)) {
                    char rh[16];
                    snprintf(rh, sizeof rh, "03:%03d\t", counter);
                    std::string r = rh;
                    // Fields 021 and 023 change places; cimd2_get must have found both, or no
                    // reply is sent.
                    cimd2_field(r, "023", a21);
                    cimd2_field(r, "021", a23);
                    cimd2_field(r, "033", "SAT reply");
                    writer_push(s, MSG_SATREPLY, cimd2_frame(r));
                }
            }
            if (settings.dlr && cimd2_get(body, "056", &v) && atoi(v.c_str()) > 0) {
                counter = (counter + 2) % 256;
                char rh[16];
                snprintf(rh, sizeof rh, "23:%03d\t", counter);
                std::string r = rh;
                cimd2_field(r, "021", "0");
                // The same time stamp as in the response, by which the client can match the report
                // to its message.
                cimd2_field(r, "060", scts);
                cimd2_field(r, "061", "4");
                writer_push(s, MSG_DLR, cimd2_frame(r));
            }
            break;
        }
        // The operations up to 50 not handled above end the connection without an answer.
        default:
            return;
        }
    }
}

// ---- SMPP -------------------------------------------------------------------------------------

void put32(std::string &b, uint32_t v)
{
    v = htonl(v);
    b.append((const char *)&v, 4);
}

std::string smpp_pdu(uint32_t id, uint32_t status, uint32_t seq, const std::string &body)
{
    std::string p;
    // The length field counts the 16 bytes of the header itself, so a PDU without a body has
    // length 16.
    put32(p, (uint32_t)(16 + body.size()));
    put32(p, id);
    put32(p, status);
    put32(p, seq);
    return p + body;
}

void put_tlv(std::string &b, uint16_t tag, const std::string &value)
{
    // The length has 16 bits on the wire, so a value must stay below 65,536 bytes; the callers
    // pass short texts.
    uint16_t t = htons(tag), l = htons((uint16_t)value.size());
    b.append((const char *)&t, 2);
    b.append((const char *)&l, 2);
    b += value;
}

// A C-octet string of the body at *pos; false when its NUL is missing.
bool cstr(const std::string &b, size_t *pos, std::string *out)
{
    // On failure *pos stays where it was. A null out skips the string, and octet below works the
    // same way for single bytes.
    size_t nul = b.find('\0', *pos);
    if (nul == std::string::npos)
        return false;
    if (out)
        *out = b.substr(*pos, nul - *pos);
    *pos = nul + 1;
    return true;
}

bool octet(const std::string &b, size_t *pos, int *out)
{
    if (*pos >= b.size())
        return false;
    if (out)
        *out = (unsigned char)b[*pos];
    (*pos)++;
    return true;
}

struct SmppMessage {
    std::string service_type, source, dest;
    int registered_delivery = 0;
    bool complete = false; // every field up to registered_delivery was there
};

// Reads the body field by field, with p moved on by cstr and octet. The conditions stop at the
// first field that is missing, and the early return then leaves complete false, so smpp_dialog
// sends no report or reply built from half a message.
SmppMessage smpp_walk(uint32_t id, const std::string &b)
{
    SmppMessage m;
    size_t p = 0;
    if (!cstr(b, &p, &m.service_type) || !octet(b, &p, nullptr) || !octet(b, &p, nullptr) ||
        !cstr(b, &p, &m.source))
        return m;
    if (id == 0x21) {
        // submit_multi: the number of destinations, then the first one
        int n = 0, flag = 0;
        if (!octet(b, &p, &n) || n < 1 || !octet(b, &p, &flag))
            return m;
        if (flag == 1) {
            if (!octet(b, &p, nullptr) || !octet(b, &p, nullptr) || !cstr(b, &p, &m.dest))
                return m;
        } else if (!cstr(b, &p, &m.dest)) {
            return m;
        }
        for (int i = 1; i < n; i++) {
            if (!octet(b, &p, &flag))
                return m;
            if (flag == 1 && !(octet(b, &p, nullptr) && octet(b, &p, nullptr)))
                return m;
            if (!cstr(b, &p, nullptr))
                return m;
        }
    } else if (!octet(b, &p, nullptr) || !octet(b, &p, nullptr) || !cstr(b, &p, &m.dest)) {
        return m;
    }
    if (id == 0x103) {
        // data_sm: esm_class comes before registered_delivery
        if (!octet(b, &p, nullptr))
            return m;
    } else if (!octet(b, &p, nullptr) || !octet(b, &p, nullptr) || !octet(b, &p, nullptr) ||
               !cstr(b, &p, nullptr) || !cstr(b, &p, nullptr)) {
        return m;
    }
    m.complete = octet(b, &p, &m.registered_delivery);
    return m;
}

std::string message_id(int threadno)
{
    uuid_t u;
    uuid_generate(u);
    // 16 bytes give 32 hex digits and a terminator. The thread's number, counted from 1, goes in
    // front: thread 0 gives ids of 33 characters that start with "1".
    char hex[33];
    hex_encode2(hex, sizeof hex, u, 16);
    return std::to_string(threadno + 1) + hex;
}

void smpp_dialog(sink_t *s)
{
    bool bound = false;
    uint32_t ownseq = 0;
    for (;;) {
        // the first four bytes on their own, so that "exit" acts at once
        std::string h = read_n(s, 4, 5000);
        if (h.empty())
            return;
        // As a length field these four letters would be 0x65786974, far above SMPP_MAX_LENGTH, so
        // no acceptable PDU can start with them.
        if (h.size() == 4 && h == "exit") {
            stop_flag = 1;
            return;
        }
        if (h.size() == 4)
            h += read_n(s, 12, 5000);
        if (h.size() < 16) {
            if (s->closed)
                return;
            continue;
        }
        uint32_t f[4];
        memcpy(f, h.data(), 16);
        uint32_t length = ntohl(f[0]), id = ntohl(f[1]), seq = ntohl(f[3]);
        // The lower bound must hold before 16 is subtracted below, as the unsigned difference
        // would otherwise wrap to a huge read; the upper one limits the memory that one PDU can
        // claim.
        if (length < 16 || length > SMPP_MAX_LENGTH)
            return;
        std::string body = read_n(s, length - 16, 5000);
        if (body.size() < length - 16)
            return;
        // The top bit of the command id marks a response, here to a report or reply sent earlier.
        // Its body has been read already, so the next PDU starts in the right place.
        if (id & 0x80000000u)
            continue;
        uint32_t rid = id | 0x80000000u;
        // Until one of the three bind requests (1, 2 or 9) arrives, each request is answered with
        // status 0 and an empty body, and nothing is counted as a message.
        if (!bound) {
            if (id == 1 || id == 2 || id == 9) {
                bound = true;
                s->start = now_secs();
                writer_push(s, MSG_NODELAY, smpp_pdu(rid, 0, seq, ""));
            } else {
                writer_push(s, MSG_NORMAL, smpp_pdu(rid, 0, seq, ""));
            }
            continue;
        }
        // submit_sm, deliver_sm and data_sm are the requests that carry a message.
        if (id == 4 || id == 5 || id == 0x103) {
            std::string msgid = message_id(s->parent->threadno);
            s->stop = now_secs();
            count_message(s);
            // The terminating NUL is part of the field. It is built as a string of one character,
            // because a "\0" literal would be read as an empty string. The response is queued
            // before the body is walked, so a body cut short still gets its message id.
            writer_push(s, MSG_NORMAL, smpp_pdu(rid, 0, seq, msgid + std::string(1, '\0')));
            SmppMessage m = smpp_walk(id, body);
            if (settings.dlr && m.complete && m.registered_delivery != 0) {
                std::string d = local_time("%y%m%d%H%M");
                char text[256];
                snprintf(text, sizeof text,
                         "id:%s sub:001 dlvrd:001 submit date:%s done date:%s stat:DELIVRD "
                         "err:000 text:",
                         msgid.c_str(), d.c_str(), d.c_str());
                std::string r = m.service_type + std::string(1, '\0');
                // Two zero bytes stand for the type and numbering plan of each address. The
                // destination of the message is written first, as the source of the report.
                r += std::string("\0\0", 2) + m.dest + std::string(1, '\0');
                r += std::string("\0\0", 2) + m.source + std::string(1, '\0');
                // esm_class 0x1c, then registered_delivery and data_coding, both 0. A data_sm has
                // no field for the text itself, so it follows as the optional parameter 0x0424.
                r += std::string("\x1c\0\0", 3);
                put_tlv(r, 0x0424, text);
                // This service type adds two parameters made of random digits. The first is three
                // digits and then at least two: 244 and 5 give "24405", 310 and 410 give "310410".
                if (m.service_type == "hlr") {
                    char v[32];
                    snprintf(v, sizeof v, "%03d%02d", (int)(100 + random() % 900),
                             (int)(1 + random() % 999));
                    put_tlv(r, 0x1400, v);
                    snprintf(v, sizeof v, "%05d", (int)(random() % 100000));
                    put_tlv(r, 0x1403, v);
                }
                writer_push(s, MSG_DLR, smpp_pdu(0x103, 0, ++ownseq, r));
            }
            if (settings.satreply && m.complete) {
                std::string r(1, '\0');
                r += std::string("\0\0", 2) + m.dest + std::string(1, '\0');
                r += std::string("\0\0", 2) + m.source + std::string(1, '\0');
                r += std::string("\0\0\0", 3);
                put_tlv(r, 0x0424, "SAT reply");
                writer_push(s, MSG_SATREPLY, smpp_pdu(0x103, 0, ++ownseq, r));
            }
            continue;
        }
        if (id == 6) {
            // Due at once, so the writer still sends it although the dialog ends with the next
            // statement.
            writer_push(s, MSG_NODELAY, smpp_pdu(rid, 0, seq, ""));
            return;
        }
        writer_push(s, MSG_NORMAL, smpp_pdu(rid, 0, seq, ""));
    }
}

// ---- SMTP ------------------------------------------------------------------------------------

// One line without its line end within ms; false on time-out, end of the
// connection or a line beyond SMTP_MAX_LINE.
bool read_line(sink_t *s, std::string *line, int ms)
{
    line->clear();
    for (;;) {
        // The bytes may come in any portions: each pass takes the buffer up to the newline, or all
        // of it, and only then waits for more. ms therefore limits each single wait, not the whole
        // line.
        size_t avail = s->buf.size() - s->pos;
        const char *p = s->buf.data() + s->pos;
        const char *nl = avail ? (const char *)memchr(p, '\n', avail) : nullptr;
        if (nl) {
            line->append(p, (size_t)(nl - p));
            s->pos += (size_t)(nl - p) + 1;
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            return line->size() <= SMTP_MAX_LINE;
        }
        line->append(p, avail);
        s->pos += avail;
        if (line->size() > SMTP_MAX_LINE || !fill(s, ms))
            return false;
    }
}

bool starts(const std::string &l, const char *word)
{
    // Compares the start of the line without regard to case: "MAIL FROM:<a>" matches "mail from",
    // and so does anything longer with that beginning.
    return strncasecmp(l.c_str(), word, strlen(word)) == 0;
}

void smtp_dialog(sink_t *s)
{
    writer_push(s, MSG_NODELAY, "220 Hi\r\n");
    // What the client is expected to send next: 0 its greeting, 1 the sender, 2 the recipient, 3
    // the data command, 4 lines of the message up to the single dot, 5 another sender or quit.
    // Other lines in states 0 to 2 are answered with Ok and leave the state alone.
    int state = 0;
    std::string line;
    const std::string ok = "250 Ok\r\n";
    while (read_line(s, &line, 30000)) {
        // A hyphen in fourth place, as in "250-", marks a line that is continued; it gets no
        // answer in any state.
        if (line.size() >= 4 && line[3] == '-')
            continue;
        bool leave = false;
        // The line still goes through the states below and gets the answer due there; only then
        // does the dialog end.
        if (starts(line, "exit")) {
            stop_flag = 1;
            leave = true;
        }
        if (starts(line, "rset")) {
            state = 0;
            writer_push(s, MSG_NODELAY, ok);
        } else {
            switch (state) {
            case 0:
                if (starts(line, "helo") || starts(line, "ehlo")) {
                    s->start = now_secs();
                    state = 1;
                }
                writer_push(s, MSG_NODELAY, ok);
                break;
            case 1:
                if (starts(line, "mail from"))
                    state = 2;
                writer_push(s, MSG_NODELAY, ok);
                break;
            case 2:
                if (starts(line, "rcpt to"))
                    state = 3;
                writer_push(s, MSG_NODELAY, ok);
                break;
            case 3:
                writer_push(s, MSG_NODELAY, "354 Ok\r\n");
                if (starts(line, "data")) {
                    // Counted when the data command arrives, before the message text has been
                    // read.
                    count_message(s);
                    state = 4;
                }
                break;
            case 4:
                if (line == ".") {
                    s->stop = now_secs();
                    // The one SMTP answer sent as MSG_NORMAL, so responsedelay and
                    // random_drop_response act on it alone.
                    writer_push(s, MSG_NORMAL, ok);
                    state = 5;
                }
                break;
            default:
                if (starts(line, "quit")) {
                    writer_push(s, MSG_NODELAY, ok);
                    leave = true;
                } else {
                    if (starts(line, "mail from"))
                        state = 2;
                    writer_push(s, MSG_NODELAY, ok);
                }
                break;
            }
        }
        if (leave)
            return;
    }
}

// ---- threads and main ------------------------------------------------------------------------

void serve(sink_t *thread, int fd)
{
    // On this stack, while the writer thread holds its address: the writer must be joined before
    // the function returns.
    sink_t conn;
    conn.parent = thread;
    conn.fd = fd;
    pthread_t writer;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    // Nothing can be answered without the writer, so if it cannot be created no dialog runs and
    // the connection is just closed.
    bool have_writer = pthread_create(&writer, &attr, writer_worker, &conn) == 0;
    pthread_attr_destroy(&attr);
    if (have_writer) {
        switch (settings.protocol) {
        case P_UCP:
            ucp_dialog(&conn);
            break;
        case P_CIMD2:
            cimd2_dialog(&conn);
            break;
        case P_SMPP:
            smpp_dialog(&conn);
            break;
        case P_SMTP:
            smtp_dialog(&conn);
            break;
        default:
            break;
        }
    }
    if (conn.nmails > 0) {
        long secs = (long)(conn.stop - conn.start);
        // Less than a second counts as one, to avoid a division by zero: 900 messages give 30 per
        // second over 30 seconds, and 900 when start and stop fall in the same second.
        fprintf(stderr, "%s: Read %d messages in %ld secs, %ld messages/s\n", "accept_connection",
                conn.nmails, secs, conn.nmails / (secs > 0 ? secs : 1));
    }
    if (have_writer) {
        {
            std::lock_guard<std::mutex> g(conn.lock);
            // Set under the lock, so the change cannot slip in between the writer's test of done
            // and its wait.
            conn.done = true;
            conn.wake.notify_one();
        }
        // The join comes before the close. Otherwise the writer could send on a descriptor number
        // that another thread has meanwhile been given for a new connection.
        pthread_join(writer, nullptr);
    }
    close(fd);
}

void *listen_for_mail(void *arg)
{
    sink_t *thread = (sink_t *)arg;
    while (!stop_flag) {
        pthread_mutex_lock(&accept_lock);
        struct pollfd p = {listen_fd, POLLIN, 0};
        int fd = -1;
        // stop_flag is tested again because the thread may have waited long for the lock. The poll
        // ends after a second at the latest, so an idle listener soon sees the flag.
        if (!stop_flag && poll(&p, 1, 1000) > 0)
            fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Released before the connection is served, so that another thread can wait for the next
        // one.
        pthread_mutex_unlock(&accept_lock);
        if (fd >= 0)
            serve(thread, fd);
    }
    return nullptr;
}

int open_listener(const std::string &port)
{
    char *end = nullptr;
    long n = strtol(port.c_str(), &end, 10);
    // The whole text must be a number: *end is not NUL when something follows the digits, as in
    // "80x".
    if (port.empty() || *end || n < 0 || n > 65535)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets a restarted program bind the port while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((uint16_t)n);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void help()
{
    printf("Options:\n"
           "--port           Server port (default: 10000)\n"
           "--threads        Number of threads to create (default: 1)\n"
           "--protocol       Protocol to use (cimd2, smpp, smtp or ucp)\n"
           "--dlr            Generate a delivery report for each message (cimd2, smpp and ucp)\n"
           "--dlrdelay       Delay delivery reports up to specified amount of seconds (default: 0, "
           "no delay)\n"
           "--responsedelay  Delay responses up to specified amount of seconds (default: 0, no "
           "delay)\n"
           "--satreply       Generate a reply with switched addresses for each message (cimd2, "
           "smpp and ucp)\n"
           "--random_drop_response  Drop every nth response (on average)\n");
}

// 0 to go on, else the exit status (after --help: 0 through *done)
int get_options(int argc, char **argv, bool *done)
{
    Settings &o = settings;
    // Parsing ends at the first argument that does not start with a hyphen; values of options are
    // stepped over by the branches themselves.
    for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
        std::string a = argv[i];
        // i is captured by reference, so taking a value also moves the loop past it. atoi turns
        // text that is no number into 0.
        auto value = [&](int *out) {
            if (checkarg(argv[i], i, argc))
                return false;
            *out = atoi(argv[++i]);
            return true;
        };
        if (a == "--help") {
            version_info2("ZORVSINK", sink_version);
            help();
            *done = true;
            return 0;
        } else if (a == "--port") {
            if (checkarg(argv[i], i, argc))
                return 1;
            o.port = argv[++i];
        } else if (a == "--protocol") {
            if (checkarg(argv[i], i, argc))
                return 1;
            const char *p = argv[++i];
            // An unknown name leaves the protocol as it was, by default P_NONE, which main then
            // refuses as missing.
            o.protocol = strcasecmp(p, "ucp") == 0     ? P_UCP
                         : strcasecmp(p, "cimd2") == 0 ? P_CIMD2
                         : strcasecmp(p, "smpp") == 0  ? P_SMPP
                         : strcasecmp(p, "smtp") == 0  ? P_SMTP
                                                       : o.protocol;
        } else if (a == "--dlr") {
            o.dlr = true;
        } else if (a == "--dlrbeforereply") {
            o.dlrbeforereply = true;
        } else if (a == "--satreply") {
            o.satreply = true;
        } else if (a == "--threads") {
            if (!value(&o.threads))
                return 1;
        } else if (a == "--dlrdelay") {
            if (!value(&o.dlrdelay))
                return 1;
        } else if (a == "--dlrmultiply") {
            if (!value(&o.dlrmultiply))
                return 1;
        } else if (a == "--dlrskip") {
            if (!value(&o.dlrskip))
                return 1;
        } else if (a == "--responsedelay") {
            if (!value(&o.responsedelay))
                return 1;
        } else if (a == "--satdelay") {
            if (!value(&o.satdelay))
                return 1;
        } else if (a == "--random_drop_response") {
            if (!value(&o.random_drop_response))
                return 1;
            fprintf(stderr, "%s: Will throw away every %dth response\n", "get_options",
                    o.random_drop_response);
        } else {
            fprintf(stderr, "%s: Invalid option %s\n", progname, argv[i]);
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    progname = argv[0];
    bool done = false;
    int rc = get_options(argc, argv, &done);
    if (rc || done)
        return rc;
    version_info2("ZORVSINK", sink_version);
    fflush(stdout);
    if (settings.protocol == P_NONE) {
        fprintf(stderr, "%s: Missing protocol. Please use: \"--protocol [smtp|smpp|ucp|cimd2]\"\n",
                progname);
        printf("\nUse --help to see options.\n\n");
        return 1;
    }
    listen_fd = open_listener(settings.port);
    if (listen_fd < 0) {
        fprintf(stderr, "%s: Could not open listener on port %s\n", progname,
                settings.port.c_str());
        return 1;
    }
    // Held until the loop below is through, so the new threads all stop at this lock and no
    // connection is taken while others are still being created.
    pthread_mutex_lock(&accept_lock);
    int nthreads = std::max(settings.threads, 1);
    printf("%s: Starting %d threads on port %s\n", progname, nthreads, settings.port.c_str());
    fflush(stdout);
    // Each thread keeps a pointer to its element, so the vector gets its full size here and must
    // not be resized later.
    std::vector<sink_t> sinks(nthreads);
    for (int i = 0; i < nthreads; i++) {
        sinks[i].threadno = i;
        pthread_t t;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 512 * 1024);
        int e = pthread_create(&t, &attr, listen_for_mail, &sinks[i]);
        pthread_attr_destroy(&attr);
        // No further thread is tried after a failure; those already created go on to serve.
        if (e != 0) {
            fprintf(stderr, "%s: Could not create thread no %d\n", progname, i);
            break;
        }
        // No one joins the listeners; main only watches stop_flag.
        pthread_detach(t);
    }
    pthread_mutex_unlock(&accept_lock);
    while (!stop_flag)
        sleep(1);
    fprintf(stderr, "Got a signal to exit everything.\n");
    // Gives the other threads a last second in which to send and print.
    sleep(1);
    // _exit does not flush the stdio buffers, so it has to be done by hand.
    fflush(stdout);
    fflush(stderr);
    // the serving threads may still wait on their peers: the process ends
    // without waiting for them
    _exit(0);
}
