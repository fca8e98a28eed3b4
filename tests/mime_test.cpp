/*
 * Tests the MIME parser from whole mails down to single encoded words and charset conversions.
 * Most tests pass a byte string to parse(), look into the resulting tree of parts and free the
 * mail last, since the part pointers they hold belong to that tree. The sample mails are also read
 * by Python's email package; describe() and the script print the same text form, so a change to
 * one needs the same change in the other. Later tests cover refused input: text that cannot be
 * converted, and sizes, counts and depths just past their limits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "charset.h"
#include "mime.h"
#include "pbuf.h"
#include "qap.h"
#include "rfc822.h"
#include "testutil.h"
#include "vbuf.h"

// Takes the length from the array and drops only the final NUL, so embedded NULs survive:
// BIN("\x00" "A") has two bytes, where a plain std::string from the literal would be empty. It
// needs a literal; on a pointer sizeof would give the pointer's size.
#define BIN(lit) std::string(lit, sizeof(lit) - 1)

namespace {

class Mime : public ::testing::Test {
protected:
    // Runs once for the whole suite, not per test, so the tests share the option setup until the
    // last one has ended.
    static void SetUpTestSuite() { qap_init_options(); }
    static void TearDownTestSuite() { qap_options_shutdown(); }
};

// Empty input gives "-" so that a printed line never lacks its last field; the Python script
// writes the same mark with its "or" expressions.
std::string hex(const char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (size_t i = 0; i < n; i++) {
        // Where char is signed, 0xE9 is -23, and shifting that would give a negative index into
        // the digits.
        unsigned char c = static_cast<unsigned char>(p[i]);
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h.empty() ? "-" : h;
}

std::string hex(const std::string &s)
{
    return hex(s.data(), s.size());
}

// A null buffer reads as empty text, which lets callers pass the body of a container or of a mail
// without text. The length is taken from the buffer, so NUL bytes in UCS-2 text are kept.
std::string body_of(const vbuf_t *v)
{
    return v ? std::string(v->ptr, v->len) : std::string();
}

// Python reports content types in lower case while the parser keeps them as written, such as
// TEXT/PLAIN, so the type is folded before it is printed. The inner cast is needed because
// tolower() is defined only for unsigned char values and EOF.
std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Returns null when the parser refuses the mail; otherwise the caller ends it with
// mimemail_free(). The length goes along separately, so a message may hold NUL bytes. A maxsize of
// 0 leaves the bodies uncut.
mimemail_t *parse(const std::string &msg, int flags, int maxsize = 0)
{
    return mime_parse(msg.data(), static_cast<int>(msg.size()), maxsize, flags, nullptr);
}

mimepart_t *part_at(pbuf_t *list, int i)
{
    return static_cast<mimepart_t *>(pbuf_getat(list, i));
}

// The parse in the same form as the Python script prints it.
void describe_parts(pbuf_t *parts, int depth, std::string &out)
{
    // A null list prints nothing, the same as an empty one.
    for (int i = 0; parts && i < pbuf_size(parts); i++) {
        mimepart_t *p = part_at(parts, i);
        // A container and an empty leaf both show "-" in place of the bytes; they differ in the
        // content type and in the lines of depth + 1 that may follow a container.
        out += "part " + std::to_string(depth) + " " + lower(p->content_type ? p->content_type : "") +
               " " + (p->parts ? std::string("-") : hex(body_of(p->body))) + "\n";
        if (p->parts)
            describe_parts(p->parts, depth + 1, out);
    }
}

// The line order is subject, parts depth first, then text. Each line ends in a newline, the last
// one too, because Python's print() adds one there.
std::string describe(mimemail_t *mail)
{
    std::string out = "subject " + hex(body_of(&mail->subject)) + "\n";
    describe_parts(mail->parts, 0, out);
    out += "text " + hex(body_of(mail->body)) + "\n";
    return out;
}

// Python's email package reads the same bytes: the parts depth first with
// their decoded payloads, the decoded subject in UTF-8, and the body text:
// the text/plain parts in UTF-16BE (the UCS-2 target) and the
// application/octet-stream bytes without CR.
const char PY_SCRIPT[] = R"PY(
import sys, email
from email import policy
from email.header import decode_header, make_header

def walk(part, depth, out):
    if part.is_multipart():
        out.append("part %d %s -" % (depth, part.get_content_type()))
        for sub in part.get_payload():
            walk(sub, depth + 1, out)
    else:
        data = part.get_payload(decode=True) or b""
        out.append("part %d %s %s" % (depth, part.get_content_type(), data.hex() or "-"))

def texts(part, acc):
    if part.is_multipart():
        for sub in part.get_payload():
            texts(sub, acc)
    elif part.get_content_type() == "text/plain":
        data = part.get_payload(decode=True) or b""
        acc.append(data.decode(part.get_content_charset() or "latin-1").encode("utf-16-be"))
    elif part.get_content_type() == "application/octet-stream":
        acc.append((part.get_payload(decode=True) or b"").replace(b"\r", b""))

msg = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=policy.compat32)
out = []
subj = msg["Subject"]
subj = str(make_header(decode_header(subj))) if subj is not None else ""
out.append("subject %s" % (subj.encode("utf-8").hex() or "-"))
walk(msg, 0, out)
acc = []
texts(msg, acc)
out.append("text %s" % (b"".join(acc).hex() or "-"))
print("\n".join(out))
)PY";

// The mail goes through a file, not the command line, because it holds quotes, line breaks and
// other characters the shell would interpret.
std::string python_view(const std::string &msg)
{
    zorvtest::TempDir dir;
    zorvtest::write_file(dir.file("view.py"), PY_SCRIPT);
    zorvtest::write_file(dir.file("mail.eml"), msg);
    int status = -1;
    std::string out =
        zorvtest::run_command("python3 '" + dir.file("view.py") + "' '" + dir.file("mail.eml") + "'", &status);
    // EXPECT and not ASSERT: an ASSERT macro returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(status, 0) << out;
    return out;
}

// Nine header fields, a number PlainMailTree checks. The "=" at the end of the first body line is
// a soft line break, so the two lines decode to one.
const std::string PLAIN = BIN("From: Alice <alice@example.com>\r\n"
                              "To: bob@example.com; x=y\r\n"
                              "Subject: Re: =?iso-8859-1?q?Gr=F6n_bil?= i stan\r\n"
                              "X-Priority: 1 (Highest)\r\n"
                              "Message-ID: <m1@example.com>\r\n"
                              "References: <m0@example.com>\r\n"
                              "MIME-Version: 1.0\r\n"
                              "Content-Type: text/plain; charset=iso-8859-1\r\n"
                              "Content-Transfer-Encoding: quoted-printable\r\n"
                              "\r\n"
                              "Gr=F6n bil p=E5 v=E4gen, =\r\n"
                              "tack.\r\n");

// The preamble and the epilogue stand outside the delimiters and must not show up in a part or in
// the text. The subject and the first part are UTF-8 in base64.
const std::string MULTIPART = BIN("From: a@example.com\r\n"
                                  "Subject: =?UTF-8?B?w4VrZXJp?=\r\n"
                                  "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
                                  "\r\n"
                                  "This is the preamble.\r\n"
                                  "--b1\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "Content-Transfer-Encoding: base64\r\n"
                                  "\r\n"
                                  "SGVqIGTDpHIsIOKCrCAxMA==\r\n"
                                  "--b1\r\n"
                                  "Content-Type: image/gif; name=\"dot.gif\"\r\n"
                                  "Content-Transfer-Encoding: base64\r\n"
                                  "\r\n"
                                  "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7\r\n"
                                  "--b1--\r\n"
                                  "epilogue\r\n");

// Three levels: a related container holds an alternative, an attachment and a mixed container, and
// the first and last of these hold leaves of their own. The outer Content-Type is folded over two
// lines, with the type and start parameters on the second.
const std::string NESTED = BIN("From: mms@example.com\r\n"
                               "Subject: nested\r\n"
                               "Content-Type: multipart/related; boundary=outer;\r\n"
                               "  type=\"multipart/alternative\"; start=\"<alt>\"\r\n"
                               "\r\n"
                               "--outer\r\n"
                               "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
                               "Content-ID: <alt>\r\n"
                               "\r\n"
                               "--inner\r\n"
                               "Content-Type: text/plain; charset=us-ascii\r\n"
                               "\r\n"
                               "plain text\r\n"
                               "two lines\r\n"
                               "--inner\r\n"
                               "Content-Type: text/html; charset=utf-8\r\n"
                               "Content-Transfer-Encoding: quoted-printable\r\n"
                               "\r\n"
                               "<p>caf=C3=A9</p>\r\n"
                               "--inner--\r\n"
                               "\r\n"
                               "--outer\r\n"
                               "Content-Type: application/octet-stream\r\n"
                               "Content-Disposition: attachment; filename=\"pres.SMIL\"\r\n"
                               "\r\n"
                               "<smil></smil>\r\n"
                               "--outer\r\n"
                               "Content-Type: multipart/mixed; boundary=last\r\n"
                               "\r\n"
                               "--last\r\n"
                               "Content-Type: image/png\r\n"
                               "Content-ID: <img1>\r\n"
                               "Content-Transfer-Encoding: base64\r\n"
                               "\r\n"
                               "iVBORw0KGgo=\r\n"
                               "--last--\r\n"
                               "--outer--\r\n");

// Nine option headers, of which four options remain after the parse; OptionHeaders tells which and
// why. The mixed case of the prefix and of TEXT/PLAIN is part of the test.
const std::string OPTIONS = BIN("From: sender@example.com\r\n"
                                "Subject: options\r\n"
                                "X-ZORV-Option-MSGTYPE: 9\r\n"
                                "X-Zorv-Option-ROUTE: route-a\r\n"
                                "X-ZORV-Option-DESTADDR: 4670000000\r\n"
                                "X-ZORV-Option-ORIGIN: faked\r\n"
                                "X-ZORV-Option-ID: 77\r\n"
                                "X-ZORV-Option-6: 2948\r\n"
                                "X-ZORV-Option-UDH: 050003\r\n"
                                "X-ZORV-Option-UDH: 060004\r\n"
                                "X-ZORV-Option-nosuchkeyword: z\r\n"
                                "Content-Type: TEXT/PLAIN; charset=\"us-ascii\"\r\n"
                                "\r\n"
                                "body\r\n");

TEST_F(Mime, FixturesMatchPythonEmail)
{
    for (const std::string *msg : {&PLAIN, &MULTIPART, &NESTED, &OPTIONS}) {
        // UCS-2 is the target because the script encodes the texts as UTF-16BE; with another flag
        // the "text" lines would differ.
        mimemail_t *mail = parse(*msg, MIMEFLAG_UCS2);
        ASSERT_NE(mail, nullptr);
        EXPECT_EQ(describe(mail), python_view(*msg)) << *msg;
        mimemail_free(mail);
    }
}

TEST_F(Mime, PlainMailTree)
{
    mimemail_t *mail = parse(PLAIN, MIMEFLAG_LATIN1 | MIMEFLAG_SUBJECT);
    ASSERT_NE(mail, nullptr);
    EXPECT_STREQ(mail->from, "Alice <alice@example.com>");
    EXPECT_STREQ(mail->to, "bob@example.com"); // the main value ends at ';'
    // The subject comes out in UTF-8 whatever the target of the text: the same letter is C3 B6
    // here and F6 in the body below.
    EXPECT_EQ(body_of(&mail->subject), "Re: Gr\xC3\xB6n bil i stan");
    EXPECT_EQ(mail->priority, 1);
    EXPECT_STREQ(qap_oh_get(&mail->oh, QAP_OPTION_MESSAGEID), "<m1@example.com>");
    EXPECT_STREQ(qap_oh_get(&mail->oh, QAP_OPTION_REFERENCES), "<m0@example.com>");
    ASSERT_EQ(pbuf_size(mail->parts), 1);
    mimepart_t *p = part_at(mail->parts, 0);
    EXPECT_STREQ(p->content_type, "text/plain");
    EXPECT_EQ(p->parts, nullptr);
    // The part keeps its decoded bytes with CRLF, in the charset of the mail. The joined text in
    // mail->body is a converted copy, and there the CR is gone.
    EXPECT_EQ(body_of(p->body), "Gr\xF6n bil p\xE5 v\xE4gen, tack.\r\n");
    EXPECT_EQ(body_of(mail->body), "Gr\xF6n bil p\xE5 v\xE4gen, tack.\n");
    EXPECT_EQ(p->charset, CHARCODE_LATIN1);
    EXPECT_EQ(mail->charset, CHARCODE_LATIN1);
    ASSERT_EQ(pbuf_size(mail->headers), 9);
    // Field names are found without regard to case, and the part has a header list of its own
    // beside that of the mail.
    EXPECT_STREQ(rfc822_findheader(mail->headers, "x-priority")->value, "1 (Highest)");
    EXPECT_STREQ(rfc822_findheader(p->headers, "Content-Transfer-Encoding")->value, "quoted-printable");
    mimemail_free(mail);
}

TEST_F(Mime, MultipartWithUtf8TextToGsm)
{
    mimemail_t *mail = parse(MULTIPART, MIMEFLAG_GSM);
    ASSERT_NE(mail, nullptr);
    ASSERT_EQ(pbuf_size(mail->parts), 1);
    mimepart_t *top = part_at(mail->parts, 0);
    EXPECT_STREQ(top->content_type, "multipart/mixed");
    // A container has parts and no body; a leaf has it the other way round.
    EXPECT_EQ(top->body, nullptr);
    ASSERT_NE(top->parts, nullptr);
    ASSERT_EQ(pbuf_size(top->parts), 2);
    mimepart_t *text = part_at(top->parts, 0), *gif = part_at(top->parts, 1);
    // The part still holds UTF-8, because only mail->body receives the converted text.
    EXPECT_EQ(body_of(text->body), "Hej d\xC3\xA4r, \xE2\x82\xAC 10");
    EXPECT_STREQ(gif->content_type, "image/gif");
    EXPECT_STREQ(gif->name, "dot.gif");
    // 56 base64 characters without padding: 56 / 4 * 3 = 42 bytes.
    EXPECT_EQ(gif->body->len, 42u);
    // the text in GSM codes, as the charset module converts UTF-8
    vbuf_t *want = xstrcharset(text->body->ptr, static_cast<int>(text->body->len), CHARCODE_UTF8,
                               CHARCODE_GSM7);
    EXPECT_EQ(body_of(mail->body), body_of(want));
    // Spelled out so that the check does not rest on the charset module alone: a-umlaut is 0x7B in
    // the GSM alphabet. Nine bytes end just before the euro sign, which takes an escape pair.
    EXPECT_EQ(body_of(mail->body).substr(0, 9), "Hej d\x7Br, ");
    vbuf_destroy(want);
    // This names the code of the converted text, not of the part's own bytes, which were seen
    // above to be UTF-8 still.
    EXPECT_EQ(text->charset, CHARCODE_GSM7);
    EXPECT_EQ(mail->charset, CHARCODE_GSM7);
    EXPECT_EQ(body_of(&mail->subject), "\xC3\x85keri");
    mimemail_free(mail);
}

TEST_F(Mime, NestedTreeAndLookups)
{
    mimemail_t *mail = parse(NESTED, MIMEFLAG_NOCONVERT);
    ASSERT_NE(mail, nullptr);
    mimepart_t *related = part_at(mail->parts, 0);
    EXPECT_STREQ(related->content_type, "multipart/related");
    EXPECT_STREQ(related->related_type, "multipart/alternative");
    EXPECT_STREQ(related->related_start, "<alt>");
    ASSERT_EQ(pbuf_size(related->parts), 3);
    mimepart_t *alt = part_at(related->parts, 0);
    EXPECT_STREQ(alt->id, "<alt>");
    ASSERT_EQ(pbuf_size(alt->parts), 2);
    // The line break before a delimiter belongs to the delimiter, so the text keeps its inner CRLF
    // but has none at its end.
    EXPECT_EQ(body_of(part_at(alt->parts, 0)->body), "plain text\r\ntwo lines");
    EXPECT_EQ(body_of(part_at(alt->parts, 1)->body), "<p>caf\xC3\xA9</p>");
    mimepart_t *last = part_at(related->parts, 2);
    ASSERT_EQ(pbuf_size(last->parts), 1); // nothing after the nested closing delimiter
    // text of the text/plain part and the octet-stream bytes, CR removed
    EXPECT_EQ(body_of(mail->body), "plain text\ntwo lines<smil></smil>");
    // One code stands for the whole joined text, and here that text includes the octet-stream
    // bytes.
    EXPECT_EQ(mail->charset, CHARCODE_8BIT);

    // alternative counts as one: alternative, smil, png
    EXPECT_EQ(mime_countnamedleafs(mail->parts), 3);
    mimepart_t *smil = mime_findsmil(mail->parts);
    ASSERT_NE(smil, nullptr);
    EXPECT_STREQ(smil->name, "pres.SMIL");
    // The mail declares application/octet-stream, and the Python comparison expects that type
    // right after the parse. Once the part is found by its .SMIL name, it reads application/smil.
    EXPECT_STREQ(smil->content_type, "application/smil");
    // One lookup serves both keys: a Content-ID matches with or without its angle brackets, and a
    // file name matches in any case, so "PRES.smil" finds "pres.SMIL".
    EXPECT_EQ(mime_findpart(mail->parts, "<img1>"), part_at(last->parts, 0));
    EXPECT_EQ(mime_findpart(mail->parts, "img1"), part_at(last->parts, 0));
    EXPECT_EQ(mime_findpart(mail->parts, "PRES.smil"), smil);
    EXPECT_EQ(mime_findpart(mail->parts, "alt"), alt);
    EXPECT_EQ(mime_findpart(mail->parts, "nothing"), nullptr);
    mimemail_free(mail);
}

TEST_F(Mime, OptionHeaders)
{
    mimemail_t *mail = parse(OPTIONS, MIMEFLAG_GSM);
    ASSERT_NE(mail, nullptr);
    EXPECT_STREQ(qap_oh_get(&mail->oh, QAP_OPTION_MSGTYPE), "9");
    EXPECT_STREQ(qap_oh_get(&mail->oh, QAP_OPTION_ROUTE), "route-a");
    // The header gave the number 6 in place of a keyword.
    EXPECT_STREQ(qap_oh_get(&mail->oh, QAP_OPTION_SOURCEPORT), "2948");
    EXPECT_STREQ(qap_oh_get(&mail->oh, QAP_OPTION_UDH), "060004"); // replaced
    // DESTADDR, ORIGIN and ID are known options, but they are not taken from the headers of a
    // mail.
    EXPECT_EQ(qap_oh_get(&mail->oh, QAP_OPTION_DESTADDR), nullptr);
    EXPECT_EQ(qap_oh_get(&mail->oh, QAP_OPTION_ORIGIN), nullptr);
    EXPECT_EQ(qap_oh_get(&mail->oh, QAP_OPTION_ID), nullptr);
    // Nine headers, less the three not accepted, the unknown keyword and the first UDH that the
    // second replaced: 9 - 3 - 1 - 1 = 4.
    EXPECT_EQ(mail->oh.noptions, 4);
    // TEXT/PLAIN with a quoted charset is the text part
    mimepart_t *p = part_at(mail->parts, 0);
    EXPECT_STREQ(p->content_type, "TEXT/PLAIN");
    EXPECT_EQ(body_of(mail->body), "body\n");
    EXPECT_EQ(p->charset, CHARCODE_GSM7);
    mimemail_free(mail);
}

TEST_F(Mime, EmailParseKeepsRawBody)
{
    std::string msg = PLAIN;
    // The last argument is a character code that selects the target: 3 leads to MIMEFLAG_LATIN1,
    // and 0 in the second call leads to MIMEFLAG_NOCONVERT.
    mimemail_t *mail = mime_parse2(msg.data(), static_cast<int>(msg.size()), 0, QAP_MSGTYPE_EMAIL, 1, 1,
                                   nullptr, 3);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->mimeflags, MIMEFLAG_EMAIL | MIMEFLAG_LATIN1);
    // The email type builds no tree. The body stays as it came, still quoted-printable, and begins
    // with the blank line that ends the header; only the subject is decoded.
    EXPECT_EQ(pbuf_size(mail->parts), 0);
    EXPECT_EQ(body_of(mail->body), "\r\nGr=F6n bil p=E5 v=E4gen, =\r\ntack.\r\n");
    EXPECT_EQ(body_of(&mail->subject), "Re: Gr\xC3\xB6n bil i stan");
    mimemail_free(mail);

    mail = mime_parse2(msg.data(), static_cast<int>(msg.size()), 10, 1, 1, 1, "sep", 0);
    ASSERT_NE(mail, nullptr);
    // Type 1 brings the subject and sender flags, which the email type left out although the two
    // arguments after the type are the same.
    EXPECT_EQ(mail->mimeflags, MIMEFLAG_SUBJECT | MIMEFLAG_SENDER | MIMEFLAG_NOCONVERT);
    EXPECT_STREQ(mail->boundary, "sep");
    // The limit of 10 counts decoded bytes: these ten take twelve characters in the mail, where
    // =F6 stands for one byte.
    EXPECT_EQ(body_of(mail->body), "Gr\xF6n bil p"); // cut at maxsize
    mimemail_free(mail);
}

TEST_F(Mime, CharcodeFlags)
{
    // Codes 2, 32 and 99 share the flag of code 1, so a code without a flag of its own still gets
    // a target.
    struct {
        int code, flag;
    } cases[] = {{0, 128}, {1, 16}, {2, 16}, {3, 32}, {4, 64}, {32, 16}, {99, 16}};
    for (auto c : cases)
        EXPECT_EQ(mime_charcode2flag(c.code), c.flag) << c.code;
}

// Calls the conversion alone, on a mail that carries nothing but its flags. The code starts at
// -99, which no conversion in the table reports, so a case can tell that the code was left
// untouched.
std::string converted(int flags, const std::string &data, const char *charset, int *rc, int *code)
{
    mimemail_t *mail = mimemail_create();
    mail->mimeflags = flags;
    vbuf_t out;
    vbuf_init0(&out);
    *code = -99;
    *rc = mime_append_converted(&out, mail, data.data(), static_cast<int>(data.size()), charset, code);
    // The bytes are copied out before the buffer is released.
    std::string s(out.ptr, out.len);
    vbuf_freeptr(&out);
    mimemail_free(mail);
    return s;
}

TEST_F(Mime, CharsetConversionTable)
{
    // Five characters in ten bytes, high byte first. The c-caron is 01 0D, and its low byte equals
    // CR: removing CR byte by byte would break it and shift all that follows.
    const std::string ucs2 = BIN("\x00H\x00\xE9\x01\x0D\x00\r\x00\n"); // H, e-acute, c-caron, CR, LF
    // An rc of -1 comes with empty output and an untouched code; rc 0 with code -99 is text that
    // named no charset. A character the target lacks becomes a space, as c-caron does in GSM and
    // Latin-1. In GSM, "[" takes two bytes, 1B 3C, so output can be longer than input.
    struct Case {
        int flags;
        std::string data;
        const char *charset;
        int rc, code;
        std::string want;
    } cases[] = {
        {MIMEFLAG_GSM, "a\r\nb", nullptr, 0, -99, "a\nb"},
        {MIMEFLAG_GSM, "\xE9[", "ISO-8859-1", 0, 1, BIN("\x05\x1B\x3C")},
        {MIMEFLAG_LATIN1, "x\r\ny", "latin1", 0, 3, "x\ny"},
        {MIMEFLAG_UCS2, "A", "iso-8859-15", 0, 4, BIN("\x00" "A")},
        {MIMEFLAG_NOCONVERT, "A", "windows-1252", 0, 3, "A"},
        {MIMEFLAG_GSM, "a[\r\n", "us-ascii", 0, 1, BIN("a\x1B\x3C\n")},
        {MIMEFLAG_GSM, "\xC3\xA9", "UTF-8", 0, 1, BIN("\x05")},
        {MIMEFLAG_LATIN1, "\xC3\xA9", "utf8", 0, 3, "\xE9"},
        {MIMEFLAG_NOCONVERT, "\xC3\xA9", "utf-8", 0, 4, BIN("\x00\xE9")},
        {MIMEFLAG_GSM, "\x10", "gsm-7", 0, 1, "\x10"},
        {MIMEFLAG_LATIN1, "\x10" "A", "IA5", 0, 3, " A"},
        {MIMEFLAG_UCS2, "\x1B\x65", "ia5", 0, 4, BIN("\x20\xAC")},
        // UCS-2 text is converted, never dropped, and its CR bytes stay
        {MIMEFLAG_GSM, ucs2, "ucs-2", 0, 1, BIN("H\x05 \r\n")},
        {MIMEFLAG_LATIN1, ucs2, "UCS2", 0, 3, "H\xE9 \r\n"},
        {MIMEFLAG_UCS2, ucs2, "ISO-10646-UCS-2", 0, 4, ucs2},
        {MIMEFLAG_NOCONVERT, ucs2, "ucs-2", 0, 4, ucs2},
        // 8-bit bytes have no charset to convert from: a clear failure
        {MIMEFLAG_GSM, "\xFF", "8bit", -1, -99, ""},
        {MIMEFLAG_UCS2, "\xFF", "8bit", -1, -99, ""},
        {MIMEFLAG_NOCONVERT, "\xFF\r\n", "8bit", 0, 2, "\xFF\n"},
        {MIMEFLAG_GSM, "x", "koi8-r", -1, -99, ""},
    };
    for (const auto &c : cases) {
        int rc, code;
        std::string got = converted(c.flags, c.data, c.charset, &rc, &code);
        std::string what = std::string(c.charset ? c.charset : "none") + " flags " + std::to_string(c.flags);
        EXPECT_EQ(rc, c.rc) << what;
        EXPECT_EQ(code, c.code) << what;
        // Compared as hex so that a mismatch in control or NUL bytes can be read in the failure
        // message.
        EXPECT_EQ(hex(got), hex(c.want)) << what;
    }
}

TEST_F(Mime, UnconvertibleTextFailsTheParse)
{
    // The parse gives no mail at all here; it does not return one whose text is missing.
    for (const char *cs : {"koi8-r", "8bit"}) {
        std::string msg = std::string("Content-Type: text/plain; charset=") + cs + "\r\n\r\ntext\r\n";
        EXPECT_EQ(parse(msg, MIMEFLAG_GSM), nullptr) << cs;
    }
    // Only the body goes through BIN, since only it holds NUL bytes. This is the counterpart of
    // the two failures: UCS-2 can be converted, so "hi" arrives in GSM.
    std::string msg = "Content-Type: text/plain; charset=ucs-2\r\n\r\n" + BIN("\x00h\x00i");
    mimemail_t *mail = parse(msg, MIMEFLAG_GSM);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(body_of(mail->body), "hi");
    mimemail_free(mail);
}

TEST_F(Mime, EncodedWords)
{
    // An unknown charset leaves the decoded bytes as they are, unlike in a body, where it fails
    // the parse. An unknown encoding drops the word but keeps what follows it, and an unterminated
    // word drops the rest of the line.
    struct {
        const char *in, *want;
    } cases[] = {
        {"=?iso-8859-1?q?Gr=F6n_bil?=", "Gr\xC3\xB6n bil"},
        {"=?ISO-8859-1?B?R3L2bg==?=", "Gr\xC3\xB6n"},
        {"=?koi8-r?q?=E1?=", "\xE1"},
        {"a =?utf-8?q?=C3=A5?= =?utf-8?q?b?= c", "a \xC3\xA5 b c"},
        {"=?utf-8?x?abc?=tail", "tail"},
        {"plain ?= text =?", "plain ?= text =?"},
        {"before =?utf-8?q?unterminated", "before "},
        {"", ""},
    };
    vbuf_t v;
    vbuf_init0(&v);
    // The old content shows that a result replaces the buffer and is not appended. The buffer is
    // then reused for each case, so the empty input at the end must also clear it.
    vbuf_append(&v, "old");
    for (auto c : cases) {
        mime_decodeheader(c.in, &v);
        EXPECT_EQ(body_of(&v), c.want) << c.in;
    }
    vbuf_freeptr(&v);
}

TEST_F(Mime, MalformedStructureNeverFails)
{
    // The shape is the output of describe_parts(). A part without a type counts as text/plain, and
    // a multipart whose boundary is absent or never found stays a container with no children.
    // Without a closing delimiter the last part runs to the end of the input, so "two" (74776f) is
    // kept. Only the empty message has no part at all.
    struct Case {
        const char *what;
        std::string msg;
        std::string shape;
    } cases[] = {
        {"no content type", "Subject: x\r\n\r\nhello", "part 0 text/plain 68656c6c6f\n"},
        {"missing boundary", "Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\nhi\r\n--x--\r\n",
         "part 0 multipart/mixed -\n"},
        {"boundary never found", "Content-Type: multipart/mixed; boundary=zz\r\n\r\nbody\r\n",
         "part 0 multipart/mixed -\n"},
        {"no closing delimiter",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo",
         "part 0 multipart/mixed -\npart 1 text/plain 6f6e65\npart 1 text/plain 74776f\n"},
        {"headers only", "Subject: x\r\n", "part 0 text/plain -\n"},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        mimemail_t *mail = parse(c.msg, MIMEFLAG_NOCONVERT);
        ASSERT_NE(mail, nullptr) << c.what;
        std::string shape;
        describe_parts(mail->parts, 0, shape);
        EXPECT_EQ(shape, c.shape) << c.what;
        mimemail_free(mail);
    }
}

// Each level opens inside the one before, so depth 2 gives --b0, --b1, the text, --b1--, --b0--.
// The text is not counted as a level.
std::string nested_mail(int depth)
{
    std::string mail;
    for (int i = 0; i < depth; i++) {
        std::string b = "b" + std::to_string(i);
        mail += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
    }
    mail += "Content-Type: text/plain\r\n\r\ndeep";
    // The innermost level closes first. The CRLF goes before each delimiter and belongs to it, so
    // the text stays exactly "deep".
    for (int i = depth - 1; i >= 0; i--)
        mail += "\r\n--b" + std::to_string(i) + "--";
    return mail + "\r\n";
}

// Counts containers and follows the first child only, which is enough for nested_mail(), where
// each container has just one.
int depth_of(pbuf_t *parts)
{
    int d = 0;
    while (parts && pbuf_size(parts) > 0) {
        mimepart_t *p = part_at(parts, 0);
        if (!p->parts)
            break;
        parts = p->parts;
        d++;
    }
    return d;
}

TEST_F(Mime, BoundsAreEnforced)
{
    // The limit itself is still accepted, with the text at the bottom intact, and one level more
    // is refused.
    mimemail_t *ok = parse(nested_mail(MIME_MAX_DEPTH), MIMEFLAG_NOCONVERT);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(depth_of(ok->parts), MIME_MAX_DEPTH);
    EXPECT_EQ(body_of(ok->body), "deep");
    mimemail_free(ok);
    EXPECT_EQ(parse(nested_mail(MIME_MAX_DEPTH + 1), MIMEFLAG_NOCONVERT), nullptr);
    // a hostile depth is refused without walking down the stack
    EXPECT_EQ(parse(nested_mail(20000), MIMEFLAG_NOCONVERT), nullptr);

    // The lengths come from the constant, so if it changes the second string is still one
    // character too long.
    std::string b250(MIME_MAX_BOUNDARY, 'q'), b251(MIME_MAX_BOUNDARY + 1, 'q');
    // The delimiter is followed at once by a blank line, so the one part has no headers and the
    // body "x".
    auto with_boundary = [](const std::string &b) {
        return "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
               "\r\n\r\nx\r\n--" + b + "--\r\n";
    };
    mimemail_t *m = parse(with_boundary(b250), MIMEFLAG_NOCONVERT);
    ASSERT_NE(m, nullptr);
    // One child proves that the longest boundary is also found in the body, not merely accepted in
    // the header.
    EXPECT_EQ(pbuf_size(part_at(m->parts, 0)->parts), 1);
    mimemail_free(m);
    EXPECT_EQ(parse(with_boundary(b251), MIMEFLAG_NOCONVERT), nullptr);

    // "Subject: " adds nine characters to a value that already fills the limit, so the line is
    // over it.
    std::string longline = "Subject: " + std::string(RFC822_MAX_LINE, 'a') + "\r\n\r\nx";
    EXPECT_EQ(parse(longline, MIMEFLAG_NOCONVERT), nullptr);
    // Tests the size of a field, not of a line: 70 continuation lines of 1001 characters make one
    // value of about 70,000.
    std::string folded = "Subject: a\r\n";
    for (int i = 0; i < 70; i++)
        folded += " " + std::string(1000, 'b') + "\r\n";
    EXPECT_EQ(parse(folded + "\r\nx", MIMEFLAG_NOCONVERT), nullptr);
    std::string many;
    // The <= makes one field more than RFC822_MAX_FIELDS.
    for (int i = 0; i <= RFC822_MAX_FIELDS; i++)
        many += "X-F: " + std::to_string(i) + "\r\n";
    EXPECT_EQ(parse(many + "\r\nx", MIMEFLAG_NOCONVERT), nullptr);
    // the same bound holds inside a part
    std::string inner = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + many + "\r\nx\r\n--b--\r\n";
    EXPECT_EQ(parse(inner, MIMEFLAG_NOCONVERT), nullptr);
}

TEST_F(Mime, PartCreationMovesTheFields)
{
    pbuf_t *headers = nullptr;
    rfc822_addfield(&headers, "Content-Type", "image/png");
    rfc822_addfield(&headers, "Content-ID", "<i>");
    vbuf_t *body = vbuf_createbuf("png");
    mimepart_t *p = mimepart_create("image/png", "<i>", "i.png", nullptr, nullptr, body, headers);
    // The fields move to the part, but the emptied list remains the caller's, which is why it is
    // freed below.
    EXPECT_EQ(pbuf_size(headers), 0);
    ASSERT_EQ(pbuf_size(p->headers), 2);
    EXPECT_STREQ(rfc822_findheader(p->headers, "content-id")->value, "<i>");
    // The same pointer, not a copy: the part has taken the body over, so the test does not free
    // it.
    EXPECT_EQ(p->body, body);
    pbuf_free(headers);
    mimemail_freepart(p);
    // Both free functions must accept null, as a refused parse returns it.
    mimemail_freepart(nullptr);
    mimemail_free(nullptr);
}

} // namespace
