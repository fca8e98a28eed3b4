// Mail composition with a fixed clock, byte for byte: the header block
// (From or To first, Date, encoded subjects, Message-ID, references, option
// lines and their defaults), header values and addresses in their encoded
// forms, delivery reports plain and RFC 3464, quoted-printable bodies and
// whole mail made safe for DATA. Debian's python3 reads the mails back with
// its email package: the same decoded headers and the report's tree, and no
// header that a display name tried to add.
// zorv-real: smtp
// zorv-wrap: xgetsecs2
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include "charset.h"
#include "connector.h"
#include "logtest.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "smtp.h"
#include "smtputil.h"
#include "testutil.h"
#include "vbuf.h"

// The composition reads the clock for its Date and Message-ID fields: held
// at the test's instant, so that a loaded machine whose second ticks over
// between the set-up and a case changes nothing.
std::atomic<time_t> g_fixed_now{0};

// With the linker's wrap option for xgetsecs2, calls to that name land in __wrap_xgetsecs2, and
// __real_xgetsecs2 reaches the program's own function. Both need extern "C", because the linker
// pairs them by their plain, unmangled names.
extern "C" time_t __real_xgetsecs2(const char *name);
extern "C" time_t __wrap_xgetsecs2(const char *name)
{
    // Loaded once, so that the test for zero and the value returned come from the same read even
    // if another thread changes the clock in between.
    time_t t = g_fixed_now.load();
    // Zero means that no instant is held: the call then goes to the real clock, which is the state
    // outside of a running ComposeTest case.
    return t ? t : __real_xgetsecs2(name);
}

namespace {

// The length comes from v.len and not from a terminating NUL, so a stray NUL byte in composed
// output would show up in a comparison instead of cutting it short.
std::string str(const vbuf_t &v)
{
    return std::string(vbuf_notnull(&v), v.len);
}

// Owns one vbuf_t for the length of a scope, so that a failed ASSERT, which returns early, still
// frees the buffer.
struct Buf {
    Buf() { vbuf_init0(&v); }
    explicit Buf(const std::string &s)
    {
        vbuf_init0(&v);
        vbuf_append2(&v, s.data(), (int)s.size());
    }
    ~Buf() { vbuf_freeptr(&v); }
    // A copy would share the buffer's memory and the two destructors would free it twice.
    Buf(const Buf &) = delete;
    std::string s() const { return str(v); }
    vbuf_t v;
};

// Every case starts with a fresh outgoing SMTP connector, a child of it to compose for, and a log
// in a temporary directory. Cases change the connector through configure() and the flag calls, and
// get their queue entries from entry(), which leaves the freeing to TearDown.
class ComposeTest : public ::testing::Test {
protected:
    // Runs once before the first case of the suite; the option numbers used with qe_option_add and
    // connector_option_add are registered here.
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        // Wed, 05 Mar 2025 09:04:00 UTC
        zorvtest::set_program_clock(zorvtest::utc_time(2025, 3, 5, 9, 4, 0));
        // The same instant as the program clock above. Both have to agree, since the expected Date
        // and Message-ID are fixed text; a new instant means changing kDate and kMsgId too.
        g_fixed_now = zorvtest::utc_time(2025, 3, 5, 9, 4, 0);
        connector_init();
        c_ = connector_create("mail-out");
        c_->type = CONNECTOR_TYPE_OUTGOING;
        c_->protocol = PROTOCOL_SMTP;
        connector_add(c_);
        // Publishes a first configuration with no default options, so that cases which never call
        // configure() themselves still have the host relay.example.
        configure({});
        cc_ = connector_createchild(c_);
    }

    void TearDown() override
    {
        // Hands the clock back to the real function, so that later suites in the same program do
        // not run at a standstill.
        g_fixed_now = 0;
        // Entries go first, then the connectors, and the log last, so that it is still there while
        // the others are being released.
        for (QE *qe : entries_)
            qe_free0(qe);
        zorvtest::release_connectors();
        log_.reset();
    }

    // connector default options, QUOTEDSUBJECT and the host of ADDRESS
    void configure(const std::map<int, std::string> &defaults, const char *quoted = nullptr)
    {
        // The new settings are gathered between begin and publish and take effect together. A call
        // states the whole set a case wants, with an empty map for no defaults.
        connconf_t *d = connector_conf_begin(c_);
        d->urlhost = xstrdup("relay.example");
        if (quoted)
            d->quotedsubject = xstrdup(quoted);
        for (const auto &[k, v] : defaults)
            connector_option_add(c_, k, v.c_str());
        connector_conf_publish(c_);
        // cc_ was created before most calls of configure(); renewing the pins lets compositions
        // for that child see the configuration just published.
        connector_pins_renew();
    }

    // Makes a queue entry that the fixture frees. The options come from a std::map, so they are
    // added in ascending order of option number, whatever order a case writes them in, and one
    // option can occur only once. The id turns up in the Message-ID.
    QE *entry(const std::map<int, std::string> &options, const char *id = "1001")
    {
        QE *qe = qe_create();
        snprintf(qe->id_s, sizeof qe->id_s, "%s", id);
        for (const auto &[k, v] : options)
            qe_option_add(qe, k, v.c_str());
        entries_.push_back(qe);
        return qe;
    }

    // Runs smtp_genbasicheader on temporary buffers and returns a copy of the text, as the buffers
    // are freed on return. An empty string for from, to or subject stands for a field that was not
    // given.
    std::string header(QE *qe, const std::string &from, const std::string &to,
                       const std::string &subject, int dlr = 0)
    {
        Buf out, f(from), t(to), s(subject);
        smtp_genbasicheader(&out.v, cc_, qe, &f.v, &t.v, &s.v, dlr);
        return out.s();
    }

    // Declared first, so the zone is in force before SetUp runs and is restored after the other
    // members are gone.
    zorvtest::ZoneGuard zone_{"UTC"};
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    std::vector<QE *> entries_;
};

// Header lines are written with their CR LF in front, not behind. The first field of a block has
// none and the block ends without one, which lets the cases join these pieces in any order.
const char kDate[] = "\r\nDate: Wed, 05 Mar 2025 09:04:00 GMT";
// Built from the held instant, 2025-03-05 09:04:00 as 20250305090400, then the entry's id 1001.
// The host is the fallback used when no DOMAIN option is set.
const char kMsgId[] = "\r\nMessage-ID: <20250305090400.1001@localhost.localdomain>";

// Compares entire blocks, so the order of the lines and the absence of extra ones are checked
// along with the values.
TEST_F(ComposeTest, HeaderBlocks)
{
    // Some literals are split, as in "\x9F" "e aus": a hex escape takes every hex digit that
    // follows, so an e, a c or a 5 directly behind it would become part of the number.
    const struct {
        const char *name;
        // DCS "-1" and DLR "0" equal their defaults and give no line. PRIORITY gives two, the
        // option line and X-Priority. INREPLYTO is also put at the end of References: "<m0@x>" and
        // "<m1@x>" become "<m0@x> <m1@x>".
        std::map<int, std::string> options;
        // The subject picks its own charset. With u-umlaut, sharp s and o-umlaut it fits Latin-1
        // and becomes =FC, =DF and =F6; a euro sign lies outside Latin-1, so that subject goes out
        // as UTF-8 with =E2=82=AC. Blanks turn into underscores in both.
        const char *from, *to, *subject;
        int dlr;
        // In the last case CR and LF are dropped and not replaced, so "Eve" and the text after its
        // line end run together into one value, "EveX-ZORV-Option-ROUTE: evil", on a single line.
        std::string expected;
    } cases[] = {
        {"no sender: To first", {}, "", "b@y.test", "", 0,
         std::string("To: b@y.test") + kDate + kMsgId + "\r\nX-ZORV-Option-DESTADDR: b@y.test"},
        {"display names, ASCII subject, defaults give no line",
         {{QAP_OPTION_SOURCEFULLNAME, "Ann Smith"},
          {QAP_OPTION_DESTFULLNAME, "Bob"},
          {QAP_OPTION_DCS, "-1"},
          {QAP_OPTION_DLR, "0"}},
         "a@x.test", "b@y.test", "Hello there", 0,
         std::string("From: Ann Smith <a@x.test>\r\nTo: Bob <b@y.test>") + kDate +
             "\r\nSubject: Hello there" + kMsgId +
             "\r\nX-ZORV-Option-SOURCEADDR: a@x.test\r\nX-ZORV-Option-DESTADDR: b@y.test"
             "\r\nX-ZORV-Option-SOURCEFULLNAME: Ann Smith\r\nX-ZORV-Option-DESTFULLNAME: Bob"},
        {"Latin-1 subject, report request, class and DCS",
         {{QAP_OPTION_MSGCLASS, "1"}, {QAP_OPTION_DCS, "8"}}, "a@x.test", "b@y.test",
         "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln", 1,
         std::string("From: a@x.test\r\nTo: b@y.test") + kDate +
             "\r\nSubject: =?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=" + kMsgId +
             "\r\nX-ZORV-Option-DLR: 1\r\nX-ZORV-Option-MSGCLASS: 1\r\nX-ZORV-Option-DCS: 8"
             "\r\nX-ZORV-Option-SOURCEADDR: a@x.test\r\nX-ZORV-Option-DESTADDR: b@y.test"},
        {"UTF-8 subject, reply, user, priority",
         {{QAP_OPTION_INREPLYTO, "<m1@x>"},
          {QAP_OPTION_REFERENCES, "<m0@x>"},
          {QAP_OPTION_USERNAME, "alice"},
          {QAP_OPTION_PRIORITY, "1"}},
         "a@x.test", "b@y.test", "\xE2\x82\xAC" "5 f\xC3\xBCr dich", 0,
         std::string("From: a@x.test\r\nTo: b@y.test") + kDate +
             "\r\nSubject: =?UTF-8?Q?=E2=82=AC5_f=C3=BCr_dich?=" + kMsgId +
             "\r\nIn-Reply-To: <m1@x>\r\nReferences: <m0@x> <m1@x>"
             "\r\nX-ZORV-Option-SOURCEADDR: a@x.test\r\nX-ZORV-Option-DESTADDR: b@y.test"
             "\r\nX-ZORV-Option-USERNAME: alice\r\nX-ZORV-Option-PRIORITY: 1\r\nX-Priority: 1"},
        {"In-Reply-To alone ends References", {{QAP_OPTION_INREPLYTO, "<m1@x>"}}, "", "b@y.test",
         "", 0,
         std::string("To: b@y.test") + kDate + kMsgId +
             "\r\nIn-Reply-To: <m1@x>\r\nReferences: <m1@x>\r\nX-ZORV-Option-DESTADDR: b@y.test"},
        {"line ends of submitted values add no header",
         {{QAP_OPTION_SOURCEFULLNAME, "Eve\r\nX-ZORV-Option-ROUTE: evil"},
          {QAP_OPTION_USERNAME, "u\r\nBcc: all@x"},
          {QAP_OPTION_INREPLYTO, "<a>\nX-Injected: 1"}},
         "a@x.test", "b@y.test", "Hi\r\nX-ZORV-Option-DLR: 7", 0,
         std::string("From: EveX-ZORV-Option-ROUTE: evil <a@x.test>\r\nTo: b@y.test") + kDate +
             "\r\nSubject: HiX-ZORV-Option-DLR: 7" + kMsgId +
             "\r\nIn-Reply-To: <a>X-Injected: 1\r\nReferences: <a>X-Injected: 1"
             "\r\nX-ZORV-Option-SOURCEADDR: a@x.test\r\nX-ZORV-Option-DESTADDR: b@y.test"
             "\r\nX-ZORV-Option-USERNAME: uBcc: all@x"
             "\r\nX-ZORV-Option-SOURCEFULLNAME: EveX-ZORV-Option-ROUTE: evil"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new entry for every case, so no option is carried over from the one before.
        EXPECT_EQ(header(entry(c.options), c.from, c.to, c.subject, c.dlr), c.expected);
    }
}

TEST_F(ComposeTest, ConnectorDefaultsAndCustomOptions)
{
    // The entry below has no options and the call passes no subject, so the subject, the
    // Message-ID's host and the display name can only come from these defaults.
    configure({{QAP_OPTION_SUBJECT, "Default subject"},
               {QAP_OPTION_DOMAIN, "gw.example"},
               {QAP_OPTION_DESTFULLNAME, "Desk"}});
    QE *qe = entry({});
    // A custom option carries its name's length in the first byte: 5 for "X-Foo". What follows
    // those five characters is the value, here "bar" with a line end and a second header that must
    // not come through as one.
    const std::string custom = std::string("\x05X-Foo") + "bar\r\nX-Evil: 1";
    qe_option_add2(qe, QAP_OPTION_CUSTOM_OPTION, custom.data(), (int)custom.size());
    // With this flag the block loses its Date line, while the DESTADDR line stays. The second
    // argument selects the group of flags: 0 for the CONN_F_ names, 1 for the CONN_F2_ names.
    connector_setflags(c_, 0, CONN_F_SUPPRESS_ZORVHEADERS);
    const std::string head =
        "To: Desk <b@y.test>\r\nSubject: Default subject"
        "\r\nMessage-ID: <20250305090400.1001@gw.example>\r\nX-ZORV-Option-DESTADDR: b@y.test";
    // The entry already has its custom option here, yet no line for it appears until the flag
    // below allows it.
    EXPECT_EQ(header(qe, "", "b@y.test", ""), head);
    connector_setflags(c_, 1, CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT);
    EXPECT_EQ(header(qe, "", "b@y.test", ""), head + "\r\nX-ZORV-Option-X-Foo: barX-Evil: 1");
}

TEST_F(ComposeTest, HeaderValues)
{
    // Pure ASCII passes unchanged, even with = ? and _ in it. Once a value has to be encoded,
    // those marks must be escaped too: "x=", u-umlaut and "?" give x=3D=FC=3F. U+00FF is the last
    // character Latin-1 can hold; U+0100 beside it moves the whole value to UTF-8.
    const struct {
        // The split case in numbers: "=?ISO-8859-1?Q?" takes 15 characters and "?=" takes 2, which
        // leaves 58 of the 75 for text. The first word therefore holds 58 of the 70 letters, the
        // second the other 12 and =FC.
        std::string in, out;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"a=b?c_d", "a=b?c_d"},
        {"Gr\xC3\xBC\xC3\x9F" "e", "=?ISO-8859-1?Q?Gr=FC=DFe?="},
        {"\xC3\xBF\xC4\x80", "=?UTF-8?Q?=C3=BF=C4=80?="},
        {"caf\xE9 ok", "=?ISO-8859-1?Q?caf=E9_ok?="}, // not UTF-8: taken as Latin-1
        {"a\r\nb\xC3\xBC", "=?ISO-8859-1?Q?ab=FC?="},
        {"x=\xC3\xBC?", "=?ISO-8859-1?Q?x=3D=FC=3F?="},
        // split into words of at most 75 characters, never inside a character
        {std::string(70, 'a') + "\xC3\xBC",
         "=?ISO-8859-1?Q?" + std::string(58, 'a') + "?= =?ISO-8859-1?Q?" + std::string(12, 'a') +
             "=FC?="},
    };
    for (const auto &c : cases) {
        Buf out;
        smtp_append_value(&out.v, c.in.data(), (int)c.in.size());
        EXPECT_EQ(out.s(), c.out) << c.in;
    }
    // twenty euro signs: every word within 75 characters and whole signs
    std::string euros;
    // A euro sign is three bytes and nine characters once encoded. The UTF-8 frame takes 12
    // characters, so a word has room for 63, exactly seven signs, and twenty signs need at least
    // three words.
    for (int i = 0; i < 20; i++)
        euros += "\xE2\x82\xAC";
    Buf out;
    smtp_append_value(&out.v, euros.data(), (int)euros.size());
    std::string s = out.s(), all;
    size_t pos = 0;
    int words = 0;
    // Cuts the output at blanks. That is unambiguous because a blank inside an encoded word is
    // written as an underscore.
    while (pos < s.size()) {
        size_t end = s.find(' ', pos);
        if (end == std::string::npos)
            end = s.size();
        std::string w = s.substr(pos, end - pos);
        EXPECT_LE(w.size(), 75u) << w;
        // These two are ASSERTs because the substr below relies on the frame being there: 10
        // characters in front and 2 behind.
        ASSERT_EQ(w.compare(0, 10, "=?UTF-8?Q?"), 0) << w;
        ASSERT_EQ(w.substr(w.size() - 2), "?=");
        std::string body = w.substr(10, w.size() - 12);
        // A remainder would mean that a sign's three bytes were divided between two words, which a
        // reader decoding word by word would show as broken characters.
        EXPECT_EQ(body.size() % 9, 0u) << w;
        all += body;
        words++;
        pos = end + 1;
    }
    EXPECT_GT(words, 1);
    std::string expected;
    for (int i = 0; i < 20; i++)
        expected += "=E2=82=AC";
    EXPECT_EQ(all, expected);

    Buf opt;
    // The arguments are the value and then its default. A value equal to the default writes
    // nothing, and neither does INT32_MIN, which counts as not set even though the default is 0.
    // Only the DLR of 3 leaves a line.
    smtp_appendnondefault(&opt.v, "DCS", -1, -1);
    smtp_appendnondefault(&opt.v, "MSGCLASS", INT32_MIN, 0);
    smtp_appendnondefault(&opt.v, "DLR", 3, 0);
    EXPECT_EQ(opt.s(), "\r\nX-ZORV-Option-DLR: 3");
}

// An address is rewritten in place. Only the domain has an ASCII form (xn--), so a local part
// outside ASCII can be sent only to a server that offers SMTPUTF8.
TEST_F(ComposeTest, AddressesForTheServer)
{
    const struct {
        const char *in;
        int offered; // SMTPUTF8 offered
        const char *out; // nullptr: refused
        bool needs_utf8;
    } cases[] = {
        {"user@example.com", 0, "user@example.com", false},
        {"user@b\xC3\xBC" "cher.example", 0, "user@xn--bcher-kva.example", false},
        {"user@mail.b\xC3\xBC" "cher.de", 0, "user@mail.xn--bcher-kva.de", false},
        {"j\xC3\xB6rg@example.com", 0, nullptr, false},
        {"j\xC3\xB6rg@b\xC3\xBC" "cher.de", SMTP_EXT_SMTPUTF8, "j\xC3\xB6rg@b\xC3\xBC" "cher.de",
         true},
        {"user@b\xC3\xBC" "cher.de", SMTP_EXT_SMTPUTF8, "user@b\xC3\xBC" "cher.de", true},
        {"user@example.com", SMTP_EXT_SMTPUTF8, "user@example.com", false},
        {"user@b\xFC" "cher.de", 0, nullptr, false}, // not UTF-8
        {"nodomain", 0, "nodomain", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // Assigning the whole field also clears the SMTP_EXT_NEED_UTF8 bit that the previous case
        // may have left on the shared child.
        cc_->authprotocols = c.offered;
        Buf addr(c.in);
        int ok = smtp_encode_addr(cc_, &addr.v);
        EXPECT_EQ(ok, c.out ? 1 : 0);
        // A refused address must be left as it was, so the input is the expected text there.
        EXPECT_EQ(addr.s(), c.out ? c.out : c.in);
        // The bit records that the address went through unconverted and depends on the extension;
        // a plain ASCII address does not set it even when the server offers SMTPUTF8.
        EXPECT_EQ((cc_->authprotocols & SMTP_EXT_NEED_UTF8) != 0, c.needs_utf8);
    }
}

TEST_F(ComposeTest, DeliveryReports)
{
    const std::map<int, std::string> report = {{QAP_OPTION_MSGTYPE, "5"},
                                               {QAP_OPTION_MESSAGEIDIN, "in-77"},
                                               {QAP_OPTION_DESTADDR, "b@y.test"},
                                               {QAP_OPTION_DLRADDRESS, "rfc822;orig@y.test"}};
    // Builds the expected report from what differs between the cases. relay.example is the host
    // set by configure(), Original-Recipient repeats DLRADDRESS as it is, and Final-Recipient puts
    // "rfc822;" in front of DESTADDR.
    auto dsn_body = [](const char *verb, const char *action, int status) {
        return std::string("--abc\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
                           "Your message (id in-77) ") +
               verb +
               " to\r\nrfc822;orig@y.test.\r\n\r\n--abc\r\nContent-Type: "
               "message/delivery-status\r\n\r\nReporting-MTA: dns; relay.example\r\n"
               "Original-Envelope-ID: in-77\r\n\r\nOriginal-Recipient: rfc822;orig@y.test\r\n"
               "Final-Recipient: rfc822;b@y.test\r\nAction: " +
               action + " (" + std::to_string(status) + ")\r\n\r\n--abc--\r\n";
    };
    const struct {
        const char *name;
        bool dsn;
        bool default_subject;
        // In a report, 1 reads as delivered and 10 as relayed, both under the success subject. 2
        // and the unknown 11 both give "failed" and the failure subject, with the number kept in
        // brackets behind the action.
        int status;
        std::string subject, body;
    } cases[] = {
        {"plain", false, false, 1, "Delivery receipt", "Message: in-77\r\nStatus: 1\r\n"},
        {"plain keeps the default subject", false, true, 2, "", "Message: in-77\r\nStatus: 2\r\n"},
        {"delivered", true, false, 1, "Delivery notification (success)",
         dsn_body("was successfully delivered", "delivered", 1)},
        {"relayed", true, false, 10, "Delivery notification (success)",
         dsn_body("was successfully delivered", "relayed", 10)},
        {"failed", true, false, 2, "Delivery notification (failure)",
         dsn_body("could not be delivered", "failed", 2)},
        {"unknown", true, false, 11, "Delivery notification (failure)",
         dsn_body("could not be delivered", "failed", 11)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // With a default subject on the connector the plain receipt leaves the subject buffer
        // empty, so that the default can apply when the header is written.
        configure(c.default_subject ? std::map<int, std::string>{{QAP_OPTION_SUBJECT, "Rcpt"}}
                                    : std::map<int, std::string>{});
        (c.dsn ? connector_setflags : connector_clearflags)(c_, 0, CONN_F_DSN);
        // A copy, so that a case's status does not stay behind in the shared set of options.
        auto opts = report;
        opts[QAP_OPTION_STATUS] = std::to_string(c.status);
        QE *qe = entry(opts);
        Buf msg, subject;
        smtp_builddlr(cc_, qe, &msg.v, &subject.v);
        EXPECT_EQ(subject.s(), c.subject);
        EXPECT_EQ(msg.s(), c.body);
    }
    // the MIME headers of a report
    connector_setflags(c_, 0, CONN_F_DSN);
    QE *qe = entry({{QAP_OPTION_MSGTYPE, "5"}, {QAP_OPTION_ORIGID, "o-1"}, {QAP_OPTION_STATUS, "1"}});
    connector_setflags(c_, 0, CONN_F_SUPPRESS_ZORVHEADERS);
    Buf out, to("b@y.test"), subject;
    // smtp_genheader writes the basic block, the MIME lines and the empty line that ends a header,
    // so a body can be appended directly. Its boundary=abc has to match the "--abc" lines that
    // smtp_builddlr puts into the body.
    smtp_genheader(&out.v, cc_, qe, nullptr, &to.v, &subject.v, CHARCODE_LATIN1, 0);
    EXPECT_EQ(out.s(), "To: b@y.test\r\nMessage-ID: <20250305090400.1001@localhost.localdomain>"
                       "\r\nX-ZORV-Option-DESTADDR: b@y.test\r\nX-ZORV-Option-ORIGID: o-1"
                       "\r\nX-ZORV-Option-CHARCODE: 3"
                       "\r\nMime-Version: 1.0\r\nX-ZORV-Option-MSGTYPE: 5\r\nX-ZORV-Option-ORIGID: o-1"
                       "\r\nX-ZORV-Option-STATUS: 1\r\nContent-Type: multipart/report; "
                       "report-type=delivery-status;\r\n\tboundary=abc"
                       "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
}

TEST_F(ComposeTest, TextBodiesAndWholeMail)
{
    connector_setflags(c_, 0, CONN_F_SUPPRESS_ZORVHEADERS);
    const std::string head = "To: b@y.test\r\nMessage-ID: <20250305090400.1001@localhost.localdomain>"
                             "\r\nX-ZORV-Option-DESTADDR: b@y.test";
    const std::string mime = "\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8"
                             "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    // 73 characters are where the encoder puts a soft line break ("=" and CR LF), even with no
    // text left to follow.
    const std::string line73(73, 'a');
    const struct {
        const char *name;
        const char *quoted;
        // A leading dot becomes =2E and the F of a leading "From " becomes =46, so neither starts
        // a line. A blank before a line end is kept from being stripped by a soft break after it.
        // Text without a final line end closes with "=", so the reader does not see a line end
        // that was never sent.
        std::string text, subject, body;
    } cases[] = {
        {"leading dot and From", nullptr, ".hidden\nFrom here\nend\n", "",
         "=2Ehidden\r\n=46rom here\r\nend\r\n"},
        {"73-character line", nullptr, line73, "", std::string(73, 'a') + "=\r\n"},
        {"blank before a line end", nullptr, "a \nb", "", "a =\r\n\r\nb="},
        {"quoted subject", "[]", "[Topic]rest", "Topic", "rest="},
        {"quoted subject, empty body", "[]", "[Topic]", "Topic", ""},
        {"no closing mark", "[]", "[Topic rest", "", "[Topic rest="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The two characters of the setting are the opening and closing mark. Text between them at
        // the start is cut from the body and used as the subject; without a closing mark the body
        // stays whole.
        configure({}, c.quoted);
        Buf data, to("b@y.test"), subject;
        smtp_composetext(&data.v, cc_, entry({}), nullptr, &to.v, &subject.v, CHARCODE_UTF8,
                         c.text.data(), (int)c.text.size(), 0);
        std::string subj = c.subject.empty() ? "" : "\r\nSubject: " + c.subject;
        std::string h = head;
        // The subject belongs directly before the Message-ID. For a case without one an empty
        // string is inserted, which changes nothing.
        h.insert(h.find("\r\nMessage-ID"), subj);
        EXPECT_EQ(data.s(), h + "\r\nX-ZORV-Option-CHARCODE: 32" + mime + c.body);
        // The subject found in the text is also handed back to the caller through the buffer that
        // was passed in empty.
        EXPECT_EQ(subject.s(), c.subject);
    }
    // Bare LF becomes CR LF and an existing CR LF stays single. A line that is only a dot would
    // end the DATA phase, so it is doubled, also when it is the whole text. A final line end is
    // dropped.
    const struct {
        std::string in, out;
    } whole[] = {
        {"Subject: x\n\nline\n.\nafter\n", "Subject: x\r\n\r\nline\r\n..\r\nafter"},
        {"a\r\n.\r\n.x\r\nb", "a\r\n..\r\n.x\r\nb"},
        {".", ".."},
        {"", ""},
    };
    for (const auto &w : whole) {
        Buf data;
        smtp_composewhole(&data.v, w.in.data(), (int)w.in.size());
        EXPECT_EQ(data.s(), w.out) << w.in;
    }
}

// Python's email package reads what was composed: decoded headers as sent,
// the report's multipart tree, and no header from a display name's CR LF.
TEST_F(ComposeTest, PythonReadsTheMailsBack)
{
    // Without the interpreter the case is reported as skipped, not as failed.
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "Debian's python3 not installed";
    Buf from("a@x.test"), to("b@y.test");
    std::vector<std::string> mails;
    {
        QE *qe = entry({{QAP_OPTION_SOURCEFULLNAME, "Ann\r\nBcc: evil@x"},
                        {QAP_OPTION_DCS, "8"}});
        // The euro sign forces UTF-8 and the sixty letters push the subject past one encoded word,
        // so Python must join several words back into one string without a gap.
        Buf data, subject("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC " + std::string(60, 'z'));
        const std::string text = "hello\n.dot line\nFrom me\n" + std::string(100, 'q') + "\n";
        smtp_composetext(&data.v, cc_, qe, &from.v, &to.v, &subject.v, CHARCODE_UTF8, text.data(),
                         (int)text.size(), 1);
        mails.push_back(data.s());
    }
    {
        // The flag stays on for the rest of the case, so the text mail had to be composed before
        // this block.
        connector_setflags(c_, 0, CONN_F_DSN);
        QE *qe = entry({{QAP_OPTION_MSGTYPE, "5"},
                        {QAP_OPTION_MESSAGEIDIN, "in-77"},
                        {QAP_OPTION_DESTADDR, "b@y.test"},
                        {QAP_OPTION_STATUS, "2"}});
        Buf data, body, subject;
        // The report comes first because it fills in the subject that the header needs; the body
        // is then appended behind the header.
        smtp_builddlr(cc_, qe, &body.v, &subject.v);
        smtp_genheader(&data.v, cc_, qe, &from.v, &to.v, &subject.v, CHARCODE_LATIN1, 0);
        vbuf_appendbuf(&data.v, &body.v);
        mails.push_back(data.s());
    }
    zorvtest::TempDir dir;
    // m.keys() lists the fields in their order in the mail, so an added header would be visible.
    // In the report, part 1 is the delivery-status part; its own block 0 is about the message and
    // block 1 about the recipient, where Action stands. walk() visits those two blocks as well,
    // which explains the two text/plain at the end of the tree.
    const char *script = R"PY(
import email, email.policy, sys
for name in sys.argv[1:]:
    m = email.message_from_bytes(open(name, 'rb').read(), policy=email.policy.default)
    print("headers=" + ",".join(m.keys()))
    print("Subject=%s|DCS=%s" % (m['Subject'], m['X-ZORV-Option-DCS']))
    print("tree=" + ",".join(p.get_content_type() for p in m.walk()))
    if not m.is_multipart():
        print("body=%r" % m.get_content())
    else:
        print("action=%s" % m.get_payload()[1].get_payload()[1]['Action'])
)PY";
    ASSERT_TRUE(zorvtest::write_file(dir.file("read.py"), script));
    std::string args;
    for (size_t i = 0; i < mails.size(); i++) {
        std::string f = dir.file("m" + std::to_string(i) + ".eml");
        ASSERT_TRUE(zorvtest::write_file(f, mails[i]));
        args += " " + f;
    }
    int status = -1;
    // stderr is joined in so that a Python traceback appears in the failure message.
    std::string out = zorvtest::run_command("/usr/bin/python3 " + dir.file("read.py") + args + " 2>&1",
                                            &status);
    ASSERT_EQ(status, 0) << out;
    // no Bcc from the display name's line end
    EXPECT_EQ(out,
              "headers=From,To,Date,Subject,Message-ID,X-ZORV-Option-DLR,X-ZORV-Option-DCS,"
              "X-ZORV-Option-SOURCEADDR,X-ZORV-Option-DESTADDR,X-ZORV-Option-SOURCEFULLNAME,"
              "X-ZORV-Option-CHARCODE,Mime-Version,Content-Type,Content-Transfer-Encoding\n"
              "Subject=Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC " +
                  std::string(60, 'z') +
                  "|DCS=8\n"
                  "tree=text/plain\n"
                  "body='hello\\r\\n.dot line\\r\\nFrom me\\r\\n" +
                  std::string(100, 'q') +
                  "\\r\\n'\n"
                  "headers=From,To,Date,Subject,Message-ID,X-ZORV-Option-SOURCEADDR,"
                  "X-ZORV-Option-DESTADDR,X-ZORV-Option-CHARCODE,Mime-Version,"
                  "X-ZORV-Option-MSGTYPE,X-ZORV-Option-ORIGID,X-ZORV-Option-STATUS,Content-Type,"
                  "Content-Transfer-Encoding\n"
                  "Subject=Delivery notification (failure)|DCS=None\n"
                  "tree=multipart/report,text/plain,message/delivery-status,text/plain,text/plain\n"
                  "action=failed (2)\n");
}

} // namespace
