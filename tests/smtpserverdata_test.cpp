// The SMTP server's session in-process, over a loopback connection: a
// peer writes a whole session and the entries handed to reception are
// read back. The clock is held, so that a whole mail's Received line is
// known to the byte (and read by Python's email package); the mail's own
// TON and NPI, the sender and subject put in front of the text in the
// text's character set, the receive throttle once per recipient, the
// credit check of an MMS and the timing of the commands that take long.
// zorv-real: smtpserver connectorin smtp mapping http mmsclient profiling
// zorv-wrap: xgetsecs2 connector_handle_received throttle_control_cc qe_db_getid
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "connectorthread.h"
#include "io.h"
#include "logcapture.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "profiling.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "readbatch.h"
#include "smtpserver.h"
#include "tcppair.h"
#include "testutil.h"
#include "vbuf.h"
#include "version.h"

using namespace std::chrono_literals;

std::atomic<time_t> g_fixed_now{0};

namespace {

// what reception was given: the options of each entry
struct Entry {
    std::map<int, std::string> opts;
    std::string opt(int key) const
    {
        auto it = opts.find(key);
        return it == opts.end() ? "<none>" : it->second;
    }
};
std::mutex g_lock;
std::vector<Entry> g_entries;
std::atomic<int> g_throttled{0};
std::atomic<int> g_nextid{5000};
// a store the entries' writes join: its commits and the entries each held
std::vector<int> g_commits;
int g_joined = 0;
std::atomic<bool> g_store_fails{false};
std::atomic<int> g_unbatched{0};

int test_store_commit(void *)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_commits.push_back(g_joined);
    g_joined = 0;
    return g_store_fails ? -1 : 0;
}

} // namespace

extern "C" {

time_t __real_xgetsecs2(const char *name);
time_t __wrap_xgetsecs2(const char *name)
{
    time_t t = g_fixed_now.load();
    return t ? t : __real_xgetsecs2(name);
}

int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *id)
{
    Entry e;
    for (int key : {QAP_OPTION_MESSAGE, QAP_OPTION_CHARCODE, QAP_OPTION_SOURCEADDRTON,
                    QAP_OPTION_SOURCEADDRNPI, QAP_OPTION_DESTADDRTON, QAP_OPTION_DESTADDRNPI,
                    QAP_OPTION_DESTADDR, QAP_OPTION_HEADER}) {
        int len = 0;
        const char *v = qe_option_get2(qe, key, &len);
        if (v)
            e.opts[key] = std::string(v, (size_t)len);
    }
    if (id) {
        memset(id, 0, sizeof *id);
        snprintf(id->s, sizeof id->s, "%s", qe_id_s(qe));
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_entries.push_back(e);
    }
    // a write of the entry, as the stores make it: in the read's batch
    // when there is one
    if (readbatch_t *rb = readbatch_current()) {
        if (!readbatch_joined(rb, test_store_commit, nullptr))
            readbatch_join(rb, test_store_commit, nullptr);
        std::lock_guard<std::mutex> g(g_lock);
        g_joined++;
    } else {
        g_unbatched++;
    }
    qe_free(qe);
    return 0;
}

void __real_throttle_control_cc(connectorchild_t *cc);
void __wrap_throttle_control_cc(connectorchild_t *cc)
{
    g_throttled++;
    __real_throttle_control_cc(cc);
}

int __wrap_qe_db_getid(QE *qe)
{
    int n = ++g_nextid;
    qe->id_private = n;
    snprintf(qe->id_s, sizeof qe->id_s, "%d", n);
    return 0;
}

} // extern "C"

namespace {

std::string latin1(const std::string &utf8)
{
    vbuf_t v;
    vbuf_init0(&v);
    xstrcharset2(utf8.data(), (int)utf8.size(), CHARCODE_UTF8, CHARCODE_LATIN1, &v);
    std::string r(vbuf_notnull(&v), v.len);
    vbuf_freeptr(&v);
    return r;
}

std::string to_utf8(const std::string &text, int charcode)
{
    vbuf_t v;
    vbuf_init0(&v);
    xstrcharset2(text.data(), (int)text.size(), charcode, CHARCODE_UTF8, &v);
    std::string r(vbuf_notnull(&v), v.len);
    vbuf_freeptr(&v);
    return r;
}

class SmtpServerDataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        g_entries.clear();
        g_commits.clear();
        g_joined = 0;
        g_store_fails = false;
        g_unbatched = 0;
        g_throttled = 0;
        g_fixed_now = 0;
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
    }

    void TearDown() override
    {
        g_fixed_now = 0;
        connector_pins_drop();
        zorvtest::release_connectors();
        log_.reset();
    }

    // An INCOMING SMTP connector configured by more (flags0: its first
    // flag word), one session of its instance over loopback: the peer's
    // bytes (a whole session ending in QUIT) written first, then the
    // server run to its end; what the peer read back.
    std::string session(const std::string &bytes,
                        const std::function<void(connconf_t *)> &more = {}, int flags0 = 0,
                        const std::function<void(int)> &drive = {})
    {
        connector_t *c = connector_create("SIN");
        c->type = CONNECTOR_TYPE_INCOMING;
        c->protocol = PROTOCOL_SMTP;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        d->protocol = PROTOCOL_SMTP;
        d->instances = 1;
        d->maxmessagelength = 30000;
        d->default_msgtype = QAP_MSGTYPE_NORMAL;
        if (more)
            more(d);
        connector_conf_publish(c);
        connector_pins_drop();
        if (flags0)
            connector_setflags(c, 0, flags0);
        connectorchild_t *cc = connector_createchild(c);
        cc->remoteip = xstrdup("127.0.0.1");
        // accepted now, as the framework marks a new connection
        cc->lastop = time(nullptr);
        zorvtest::TcpPair pair;
        EXPECT_GE(pair.ours, 0);
        if (pair.ours < 0)
            return "";
        fd_fb_create(cc->FD, pair.ours);
        connectorthread_t *ct = connectorthread_create(cc, 0x3);
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = send(pair.peer, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += (size_t)n;
        }
        auto run = std::async(std::launch::async, [ct] { return smtp_server(ct); });
        // a peer that talks while the server runs
        if (drive)
            drive(pair.peer);
        std::string got;
        auto end = std::chrono::steady_clock::now() + 20s;
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() < end) {
            pollfd p{pair.peer, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                if (run.wait_for(0s) == std::future_status::ready)
                    break;
                continue;
            }
            char tmp[4096];
            ssize_t n = recv(pair.peer, tmp, sizeof tmp, MSG_DONTWAIT);
            if (n <= 0)
                closed = n == 0;
            else
                got.append(tmp, (size_t)n);
        }
        // a session that did not end by itself is ended by the peer's close
        if (run.wait_for(0s) != std::future_status::ready)
            shutdown(pair.peer, SHUT_RDWR);
        EXPECT_EQ(run.wait_for(20s), std::future_status::ready);
        run.get();
        BUFF *fb = fd_fb_get_for_close(cc->FD);
        fd_fb_release(cc->FD, fb);
        fd_fb_release(cc->FD, fb);
        connectorthread_free(ct);
        return got;
    }

    static std::string mail(const std::vector<std::string> &rcpts, const std::string &data,
                            const std::string &from = "s@b.test")
    {
        std::string s = "EHLO c.test\r\nMAIL FROM:<" + from + ">\r\n";
        for (const std::string &r : rcpts)
            s += "RCPT TO:<" + r + ">\r\n";
        return s + "DATA\r\n" + data + "\r\n.\r\nQUIT\r\n";
    }

    static std::vector<Entry> entries()
    {
        std::lock_guard<std::mutex> g(g_lock);
        return g_entries;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
};

// A whole mail with the clock held: the Received line to the byte, in
// the zone's standard offset with its daylight-saving name, and Python's
// email package reads the stored mail: the Received field's recipient
// and instant, the headers and the body.
TEST_F(SmtpServerDataTest, ReceivedLineWithAFixedClock)
{
    const char *oldtz = getenv("TZ");
    std::string saved = oldtz ? oldtz : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    // Wed, 05 Mar 2025 09:04:07 UTC
    g_fixed_now = zorvtest::utc_time(2025, 3, 5, 9, 4, 7);
    std::string got = session(
        mail({"5@x.test"}, "From: s@b.test\r\nSubject: held\r\n\r\nline\r\n..dot"),
        [](connconf_t *d) { d->default_msgtype = QAP_MSGTYPE_EMAIL; });
    g_fixed_now = 0;
    if (oldtz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    ASSERT_NE(got.find("250 Message accepted (id="), std::string::npos) << got;
    std::vector<Entry> e = entries();
    ASSERT_EQ(e.size(), 1u);
    std::string m = e[0].opt(QAP_OPTION_MESSAGE);
    char version[VERSION_TEXT_SIZE];
    version_get(version, nullptr);
    const std::string id = std::to_string(g_nextid.load());
    const std::string want = "Received: from 127.0.0.1 by localhost (ZORV " + std::string(version) +
                             ") id " + id + "\r\n\tfor 5@x.test; 5 Mar 2025 10:04:07 +0100 (CEST)"
                             "\r\nFrom: s@b.test\r\nSubject: held\r\n\r\nline\r\n..dot";
    EXPECT_EQ(m, want);
    zorvtest::TempDir tmp;
    ASSERT_TRUE(zorvtest::write_file(tmp.file("mail"), m));
    std::string py = zorvtest::run_command(
        "/usr/bin/python3 -c \"import email,email.utils,sys; "
        "m=email.message_from_bytes(open(sys.argv[1],'rb').read()); "
        "r=m['Received']; print(r.split(';')[0].split()[-1]); "
        "print(int(email.utils.parsedate_to_datetime(r.split(';')[1].strip()).timestamp())); "
        "print(m['Subject']); print(m.get_payload().splitlines())\" '" +
        tmp.file("mail") + "'");
    EXPECT_EQ(py, "5@x.test\n" + std::to_string(zorvtest::utc_time(2025, 3, 5, 9, 4, 7)) +
                      "\nheld\n['line', '..dot']\n");
}

// What the mail gives its entries, one session per row: the text with
// sender and subject in front in the text's character set, the TON and
// NPI of the mail's options, the throttle per recipient, the credit of an
// MMS.
TEST_F(SmtpServerDataTest, MailDetails)
{
    const std::string subj = "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n";
    const std::string accepted1 = "250 Message accepted (id=";
    struct Row {
        const char *what;
        std::string session;
        std::function<void(connconf_t *)> conf;
        int flags0;
        std::string reply; // a line the replies hold
        std::function<void(const std::vector<Entry> &)> check;
        intptr_t credit = 0; // the credit check's answer
    };
    auto sepconf = [](connconf_t *d) {
        zorv_free(d->separator);
        d->separator = xstrdup("|");
    };
    const std::vector<Row> rows = {
        {"sender and subject in ISO-8859-1 before an ISO-8859-1 text",
         mail({"5@x.test"}, subj + "Content-Type: text/plain; charset=iso-8859-1\r\n\r\ncaf" +
                                std::string("\xe9")),
         sepconf, CONN_F_USESENDER | CONN_F_USESUBJECT, accepted1,
         [](const std::vector<Entry> &e) {
             ASSERT_EQ(e.size(), 1u);
             EXPECT_EQ(e[0].opt(QAP_OPTION_MESSAGE), latin1("s@b.test|Grüße|café"));
             EXPECT_EQ(e[0].opt(QAP_OPTION_CHARCODE), "3");
         }},
        {"a text without a character set: ISO-8859-1 in front, read as such",
         mail({"5@x.test"}, subj + "\r\nplain"), sepconf, CONN_F_USESUBJECT, accepted1,
         [](const std::vector<Entry> &e) {
             ASSERT_EQ(e.size(), 1u);
             // the entry keeps it in GSM: the conversion read ISO-8859-1
             EXPECT_EQ(e[0].opt(QAP_OPTION_CHARCODE), "1");
             EXPECT_EQ(to_utf8(e[0].opt(QAP_OPTION_MESSAGE), CHARCODE_GSM7), "Grüße|plain");
         }},
        {"a UTF-8 text, kept as UCS-2: sender and subject in UCS-2 too",
         mail({"5@x.test"},
              subj + "Content-Type: text/plain; charset=utf-8\r\n\r\n\xcf\x80 r\xc3\xa9sum\xc3\xa9",
              "\xc3\xa9@b.test"),
         sepconf, CONN_F_USESENDER | CONN_F_USESUBJECT, accepted1,
         [](const std::vector<Entry> &e) {
             ASSERT_EQ(e.size(), 1u);
             EXPECT_EQ(e[0].opt(QAP_OPTION_CHARCODE), "4");
             EXPECT_EQ(to_utf8(e[0].opt(QAP_OPTION_MESSAGE), CHARCODE_UCS2),
                       "\xc3\xa9@b.test|Grüße|\xcf\x80 r\xc3\xa9sum\xc3\xa9");
         }},
        {"TON and NPI from the mail's options",
         mail({"5@x.test"}, "X-ZORV-Option-SOURCEADDRTON: 5\r\nX-ZORV-Option-SOURCEADDRNPI: 0\r\n"
                            "X-ZORV-Option-DESTADDRTON: 1\r\nX-ZORV-Option-DESTADDRNPI: 1\r\n\r\nx"),
         {}, 0, accepted1,
         [](const std::vector<Entry> &e) {
             ASSERT_EQ(e.size(), 1u);
             EXPECT_EQ(e[0].opt(QAP_OPTION_SOURCEADDRTON), "5");
             EXPECT_EQ(e[0].opt(QAP_OPTION_SOURCEADDRNPI), "0");
             EXPECT_EQ(e[0].opt(QAP_OPTION_DESTADDRTON), "1");
             EXPECT_EQ(e[0].opt(QAP_OPTION_DESTADDRNPI), "1");
         }},
        {"TON and NPI: a forced value wins, a default fills in",
         mail({"5@x.test"}, "X-ZORV-Option-SOURCEADDRTON: 5\r\n\r\nx"),
         [](connconf_t *d) {
             d->addressinfo[CONN_ADDR_FORCED + CONN_ADDR_SOURCE + CONN_ADDR_IN].ton = 2;
             d->addressinfo[CONN_ADDR_DEFAULT + CONN_ADDR_DEST + CONN_ADDR_IN].npi = 9;
         },
         0, accepted1,
         [](const std::vector<Entry> &e) {
             ASSERT_EQ(e.size(), 1u);
             EXPECT_EQ(e[0].opt(QAP_OPTION_SOURCEADDRTON), "2");
             EXPECT_EQ(e[0].opt(QAP_OPTION_DESTADDRNPI), "9");
             EXPECT_EQ(e[0].opt(QAP_OPTION_DESTADDRTON), "<none>");
         }},
        {"no TON or NPI anywhere: none set", mail({"5@x.test"}, "\r\nx"), {}, 0, accepted1,
         [](const std::vector<Entry> &e) {
             ASSERT_EQ(e.size(), 1u);
             for (int k : {QAP_OPTION_SOURCEADDRTON, QAP_OPTION_SOURCEADDRNPI,
                           QAP_OPTION_DESTADDRTON, QAP_OPTION_DESTADDRNPI})
                 EXPECT_EQ(e[0].opt(k), "<none>") << k;
         }},
        {"the receive throttle: once per recipient",
         mail({"1@x.test", "2@x.test", "3@x.test"}, "\r\nthree"), {}, 0, accepted1,
         [](const std::vector<Entry> &e) {
             EXPECT_EQ(e.size(), 3u);
             EXPECT_EQ(g_throttled.load(), 3);
         }},
        {"MMS with credit: built and received",
         mail({"46700000001@x.test"}, "Content-Type: text/plain\r\n\r\nhello mms"),
         [](connconf_t *d) { d->default_msgtype = QAP_MSGTYPE_MMS; }, 0, accepted1,
         [](const std::vector<Entry> &e) {
             ASSERT_EQ(e.size(), 1u);
             EXPECT_NE(e[0].opt(QAP_OPTION_MESSAGE).find("hello mms"), std::string::npos);
             EXPECT_EQ(zorvtest::neighbours().count("access_checkcredit_for_pdus"), 1);
         }},
        {"MMS without credit: refused with the code, nothing received",
         mail({"46700000001@x.test", "46700000002@x.test"},
              "Content-Type: text/plain\r\n\r\nhello mms"),
         [](connconf_t *d) { d->default_msgtype = QAP_MSGTYPE_MMS; }, 0,
         "554 no valid recipients\r\n",
         [](const std::vector<Entry> &e) {
             EXPECT_EQ(e.size(), 0u);
             EXPECT_EQ(zorvtest::neighbours().count("access_checkcredit_for_pdus"), 2);
         },
         16},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        zorvtest::neighbours().reset();
        if (r.credit)
            zorvtest::neighbours().answer("access_checkcredit_for_pdus", r.credit);
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_entries.clear();
        }
        g_throttled = 0;
        std::string got = session(r.session, r.conf, r.flags0);
        EXPECT_NE(got.find(r.reply), std::string::npos) << got;
        r.check(entries());
        connector_pins_drop();
        zorvtest::release_connectors();
        connector_init();
    }
}

// What the peer reads within wait, up to the length of want.
std::string read_for(int fd, size_t want, std::chrono::milliseconds wait)
{
    std::string got;
    auto end = std::chrono::steady_clock::now() + wait;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char tmp[4096];
        ssize_t n = recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (n <= 0)
            break;
        got.append(tmp, (size_t)n);
    }
    return got;
}

// Replies held for pipelined commands go out as soon as the server would
// wait for its client: behind the last whole line a client sent, also
// when part of a next line has come, and before the mail after DATA.
TEST_F(SmtpServerDataTest, PipelinedRepliesGoOutBeforeTheServerWaits)
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    host[63] = '\0';
    const std::string greet = "220 " + std::string(host) + " ESMTP\r\n";
    struct Row {
        const char *what;
        std::string first, want, rest;
    } rows[] = {
        {"two commands and part of a third", "NOOP\r\nRSET\r\nNO",
         "250 ok\r\n250 Reset state\r\n", "OP\r\nQUIT\r\n"},
        {"MAIL, RCPT and DATA in one write", "MAIL FROM:<s@b.test>\r\nRCPT TO:<5@x.test>\r\nDATA\r\n",
         "250 ok\r\n250 ok\r\n354 Enter mail \".\" ends\r\n", "\r\nbody\r\n.\r\nQUIT\r\n"},
        {"a command alone", "HELP\r\n", "214 No help available\r\n", "QUIT\r\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string greeting, early;
        std::string rest = session("", {}, 0, [&](int fd) {
            greeting = read_for(fd, greet.size(), 10s);
            send(fd, r.first.data(), r.first.size(), MSG_NOSIGNAL);
            // a server that held these replies would leave the peer
            // waiting here, until its own read gave up after a second
            early = read_for(fd, r.want.size(), 800ms);
            send(fd, r.rest.data(), r.rest.size(), MSG_NOSIGNAL);
        });
        EXPECT_EQ(greeting, greet);
        EXPECT_EQ(early, r.want);
        EXPECT_NE(rest.find("221 Closing connection\r\n"), std::string::npos) << rest;
    }
}

// The recipients of a mail are each an entry of their own, written in
// one store commit that is made before the mail's reply leaves; a commit
// that fails sends no reply that accepts the mail, and the session ends
// so that the client sends it again.
TEST_F(SmtpServerDataTest, AMailsEntriesAreStoredInOneCommitBeforeItsReply)
{
    const std::string first = mail({"1@x.test", "2@x.test", "3@x.test"}, "first");
    // the second mail follows in the same session, after the first's QUIT
    // is taken away
    const std::string bytes = first.substr(0, first.size() - 6) +
                              "MAIL FROM:<s@b.test>\r\nRCPT TO:<4@x.test>\r\n"
                              "RCPT TO:<5@x.test>\r\nDATA\r\nsecond\r\n.\r\nQUIT\r\n";
    struct Row {
        const char *what;
        bool fails;
        std::vector<int> commits;
        int accepted;
    } rows[] = {
        {"the stores write", false, {3, 2}, 2},
        {"a store's write fails", true, {3}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_entries.clear();
            g_commits.clear();
            g_joined = 0;
        }
        g_store_fails = r.fails;
        g_unbatched = 0;
        zorvtest::LogCapture log(XLOG_WARNING);
        log.begin();
        const std::string got = session(bytes);
        const std::string lines = log.end();
        std::vector<int> commits;
        {
            std::lock_guard<std::mutex> g(g_lock);
            commits = g_commits;
        }
        EXPECT_EQ(commits, r.commits);
        EXPECT_EQ(g_unbatched.load(), 0) << "an entry written outside the mail's commit";
        int accepted = 0;
        for (size_t at = 0; (at = got.find("250 Message accepted", at)) != std::string::npos; at++)
            accepted++;
        EXPECT_EQ(accepted, r.accepted) << got;
        EXPECT_EQ(got.find("221 Closing connection") != std::string::npos, !r.fails) << got;
        EXPECT_EQ(lines.find("the mails of a read could not be stored, session ended "
                             "unanswered") != std::string::npos,
                  r.fails)
            << lines;
    }
}

// A command line that comes in pieces, with pauses longer than the
// server's one-second passes between them, is read whole: no piece is
// lost to a pass that ended.
TEST_F(SmtpServerDataTest, CommandLineInPiecesWithPauses)
{
    const std::vector<std::vector<std::string>> cases = {
        {"NO", "OP\r\n"},
        {"MAIL FROM:<", "s@b.test>", "\r\n"},
    };
    const std::vector<std::string> want = {"250 ok\r\n", "250 ok\r\n"};
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        std::string rest = session("", {}, 0, [&](int fd) {
            read_for(fd, 1, 10s);
            for (const std::string &piece : cases[i]) {
                send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(1300ms);
            }
            std::string got = read_for(fd, want[i].size(), 10s);
            // the greeting's rest may come first
            EXPECT_NE(got.find(want[i]), std::string::npos) << got;
            send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
        });
        EXPECT_EQ(rest.find("502"), std::string::npos) << rest;
    }
}

// With profiling on, DATA and AUTH are timed under their command line, the
// credentials of AUTH PLAIN left out; other commands are not timed.
TEST_F(SmtpServerDataTest, ProfilingOfLongCommands)
{
    zorvtest::LogCapture log(XLOG_DEBUG);
    profiling_configure(0);
    log.begin();
    std::string got = session("EHLO c.test\r\nAUTH PLAIN AGFsaWNlAFNlY3JldC05\r\n"
                              "MAIL FROM:<s@b.test>\r\nRCPT TO:<5@x.test>\r\nDATA\r\n\r\nx\r\n"
                              ".\r\nQUIT\r\n",
                              [](connconf_t *d) { d->xauth = xstrdup("PLAIN"); });
    std::string lines = log.end();
    profiling_configure(-1);
    EXPECT_NE(got.find("235 Go Ahead"), std::string::npos) << got;
    EXPECT_NE(got.find("250 Message accepted"), std::string::npos) << got;
    EXPECT_NE(lines.find("on: incoming command DATA on (SIN,0)"), std::string::npos) << lines;
    EXPECT_NE(lines.find("on: incoming command AUTH PLAIN *** on (SIN,0)"), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("AGFsaWNl"), std::string::npos);
    EXPECT_EQ(lines.find("incoming command EHLO"), std::string::npos);
    EXPECT_EQ(lines.find("incoming command MAIL"), std::string::npos);
}

} // namespace
