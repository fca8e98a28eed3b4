// The MIME writer: exact bytes of its forms per connector protocol, the
// text conversions, values that must not break header lines, and the
// written mail read back by Python's email package.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "mime.h"
#include "pbuf.h"
#include "rfc822.h"
#include "string.h"
#include "testutil.h"
#include "vbuf.h"

// Takes the length from sizeof, so NUL bytes inside the literal survive: BIN("\0a") has two bytes,
// while std::string("\0a") would be empty. The argument must be a literal; with a char pointer,
// sizeof would give the size of the pointer.
#define BIN(lit) std::string(lit, sizeof(lit) - 1)

namespace {

// Parts are built with mimepart_create as the parser and the MMS splitter
// build them; a multipart is a part with a list of children.
mimepart_t *leaf(const char *type, const std::string &body, const char *name = nullptr,
                 const char *id = nullptr, int charset = 0)
{
    // The body goes in with its explicit length because image and UCS-2 bodies contain NUL bytes.
    // mimepart_create takes the id before the name, the reverse of this helper's own parameters.
    mimepart_t *p = mimepart_create(type, id, name, nullptr, nullptr,
                                    vbuf_createbuf2(body.data(), static_cast<int>(body.size())), nullptr);
    p->charset = charset;
    return p;
}

// The related type comes before the start value here, while mimepart_create wants them the other
// way round. A null type is passed on as it is, so tests can see which default the writer picks.
mimepart_t *multi(const char *type, std::vector<mimepart_t *> children, const char *related = nullptr,
                  const char *start = nullptr, const char *id = nullptr)
{
    mimepart_t *p = mimepart_create(type, id, nullptr, start, related, nullptr, nullptr);
    // mimemail_freepart is the list's free callback, so the children belong to the new part once
    // appended. Tests therefore release just the top part, and a child must not be put into two
    // trees.
    p->parts = pbuf_create(16, 16, mimemail_freepart);
    for (mimepart_t *c : children)
        pbuf_append(p->parts, c);
    return p;
}

mimepart_t *child(mimepart_t *p, int i)
{
    return static_cast<mimepart_t *>(pbuf_getat(p->parts, i));
}

// The two output buffers of one run, kept apart so tests can check what lands in which. mail() can
// join them without a separator: for a multipart, headers ends in CRLF and body opens with CRLF,
// which together make the blank line; for a single leaf, the CRLF opening body ends the unfinished
// type line.
struct Written {
    std::string headers, body;
    std::string mail() const { return "MIME-Version: 1.0\r\n" + headers + body; }
};

// Runs the writer once over a tree that stays with the caller. A null cc stands for writing
// without a connector. The default base "b" yields the boundaries b.1, b.2 and so on, one number
// per depth. The same tree may be written again, but an id the writer makes up stays in the part.
Written write(mimepart_t *top, const mime_conninfo_t *cc, const std::string &base = "b")
{
    vbuf_t headers, body, boundary;
    vbuf_init0(&headers);
    vbuf_init0(&body);
    vbuf_init0(&boundary);
    vbuf_append2(&boundary, base.data(), static_cast<int>(base.size()));
    // The members are set by position: nesting level, header buffer, body buffer, boundary buffer,
    // connector. Encoding changes this struct, so each run needs a new one.
    mimeinfo_t info{0, &headers, &body, &boundary, cc};
    mime_encodepart(top, &info);
    // The level has to be back at zero, or nested multiparts were not closed in step with their
    // opening.
    EXPECT_EQ(info.level, 0);
    // For a multipart the header target ends up as the body buffer, because the header blocks of
    // the children belong inside the body. A single leaf leaves the target alone.
    EXPECT_EQ(info.headers, top->parts ? &body : &headers);
    // Copied by length, since raw image bodies contain NUL bytes, and before the buffers are
    // released below.
    Written w{std::string(headers.ptr, headers.len), std::string(body.ptr, body.len)};
    vbuf_freeptr(&headers);
    vbuf_freeptr(&body);
    vbuf_freeptr(&boundary);
    return w;
}

// Expected text built with this helper depends on the project's own xsto64, so it shows that
// base64 is written in the right place rather than that the encoding is right. Literals such as
// "/9j/" and the decoding done by Python check the encoding itself.
std::string b64(const std::string &s)
{
    vbuf_t v;
    vbuf_init0(&v);
    xsto64(s.data(), static_cast<int>(s.size()), &v);
    std::string out(v.ptr, v.len);
    vbuf_freeptr(&v);
    return out;
}

// The MM7 form names a text part that has neither id nor name after its address. Printing the
// pointer with %p here gives the same text to compare with.
std::string ptr_id(const void *p)
{
    char s[32];
    snprintf(s, sizeof s, "%p", p);
    return s;
}

// The last member is the charset the connector wants for text; MM7 and MM7_UTF8 differ in nothing
// else. Some tests tell the connectors apart by the address of these constants, so a copy would
// not match.
const mime_conninfo_t MM7{"(mm7,0)", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, 0};
const mime_conninfo_t MM7_UTF8{"(mm7,0)", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, CHARCODE_UTF8};
const mime_conninfo_t PAP{"(pap,0)", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, 0};
// Same protocol as PAP; the subprotocol alone makes the writer send images and documents as raw
// bytes without a transfer encoding.
const mime_conninfo_t PPG{"(ppg,0)", PROTOCOL_PAP, SUBPROTOCOL_PPG, 0};
const mime_conninfo_t CMGPAP{"(cmg,0)", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, 0};
const mime_conninfo_t MAIL_UTF8{"(smtp,0)", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, CHARCODE_UTF8};

// PDF carries bytes above 0x7f and PNG carries NUL bytes, so a step that treats a body as a C
// string or as ASCII shows up in the comparisons.
const std::string PDF = BIN("%PDF-1.4\n\x80\x81\xff");
const std::string PNG = BIN("\x89PNG\r\n\x1a\n\0\0\0\rIHDR");

// ---- the documented examples, byte for byte ----------------------------------

TEST(MimeWriter, RelatedSmilAndImageWithoutInstance)
{
    mimepart_t *top = multi("multipart/related", {leaf("application/smil", "<smil/>"),
                                                  leaf("image/jpeg", "\xff\xd8\xff"),
                                                  leaf("application/pdf", PDF)});
    Written w = write(top, nullptr);
    EXPECT_EQ(w.headers, "Content-Type: multipart/related; boundary=\"b.1\"\r\n");
    // Each delimiter brings its own leading CRLF, so bodies are written without a line end of
    // their own. The three image bytes ff d8 ff fill exactly one base64 group, "/9j/", with no
    // padding. The PDF is the one part here marked as an attachment.
    EXPECT_EQ(w.body, "\r\n--b.1\r\n"
                      "Content-Type: application/smil\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n"
                      "\r\n"
                      "<smil/>"
                      "\r\n--b.1\r\n"
                      "Content-Type: image/jpeg\r\n"
                      "Content-Transfer-Encoding: base64\r\n"
                      "\r\n"
                      "/9j/"
                      "\r\n--b.1\r\n"
                      "Content-Type: application/pdf\r\n"
                      "Content-Disposition: attachment\r\n"
                      "Content-Transfer-Encoding: base64\r\n"
                      "\r\n" +
                          b64(PDF) +
                          "\r\n--b.1--\r\n");
    mimemail_freepart(top);
}

TEST(MimeWriter, NestedMultipartClosesBeforeTheOuterGoesOn)
{
    // The null type of the outer part has to come out as multipart/mixed.
    mimepart_t *top = multi(nullptr, {leaf("text/plain", "one"),
                                      multi("multipart/alternative", {leaf("text/plain", "two"),
                                                                      leaf("text/html", "<p>2</p>")}),
                                      leaf("image/gif", "GIF8")});
    Written w = write(top, nullptr);
    EXPECT_EQ(w.headers, "Content-Type: multipart/mixed; boundary=\"b.1\"\r\n");
    // The inner multipart shows no blank line after its Content-Type, because the CRLF that starts
    // "--b.2" supplies it. Its closing line ends in CRLF and the next outer delimiter starts with
    // one, hence the empty line between them. "GIF8" is four bytes, one more than a full group, so
    // its base64 ends in "==".
    EXPECT_EQ(w.body, "\r\n--b.1\r\n"
                      "Content-Type: text/plain\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n"
                      "\r\n"
                      "one"
                      "\r\n--b.1\r\n"
                      "Content-Type: multipart/alternative; boundary=\"b.2\"\r\n"
                      "\r\n--b.2\r\n"
                      "Content-Type: text/plain\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n"
                      "\r\n"
                      "two"
                      "\r\n--b.2\r\n"
                      "Content-Type: text/html\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n"
                      "\r\n"
                      "<p>2</p>"
                      "\r\n--b.2--\r\n"
                      "\r\n--b.1\r\n"
                      "Content-Type: image/gif\r\n"
                      "Content-Transfer-Encoding: base64\r\n"
                      "\r\n"
                      "R0lGOA=="
                      "\r\n--b.1--\r\n");
    mimemail_freepart(top);
}

TEST(MimeWriter, Mm7TextPartGetsAnIdAndALocation)
{
    // The same ASCII text goes through both MM7 connectors. Without a connector charset it needs
    // no label and goes as 7bit; with UTF-8 configured it is labelled and written quoted-printable
    // although "hello" would not need it.
    struct Case {
        const mime_conninfo_t *cc;
        const char *type_line, *encoding;
    } cases[] = {
        {&MM7, "Content-Type: text/plain\r\n", "7bit"},
        {&MM7_UTF8, "Content-Type: text/plain; charset=UTF-8\r\n", "quoted-printable"},
    };
    for (const Case &c : cases) {
        mimepart_t *top = multi("multipart/related", {leaf("text/plain", "hello")},
                                "text/plain", "<x>");
        const void *text = child(top, 0);
        Written w = write(top, c.cc);
        std::string id = ptr_id(text);
        // The writer stores the id it made in the part, so later runs and other readers of the
        // tree see the same value.
        EXPECT_STREQ(child(top, 0)->id, id.c_str());
        EXPECT_EQ(w.headers, "Content-Type: multipart/related; boundary=\"b.1\"; type=\"text/plain\"; "
                             "start=\"<x>\"\r\n");
        // The made-up id appears twice, bare in Content-Location and in angle brackets in
        // Content-Id.
        EXPECT_EQ(w.body, "\r\n--b.1\r\n" + std::string(c.type_line) + "Content-Location: " + id +
                              "\r\nContent-Transfer-Encoding: " + c.encoding + "\r\nContent-Id: <" + id +
                              ">\r\n\r\nhello\r\n--b.1--\r\n")
            << c.encoding;
        mimemail_freepart(top);
    }
}

TEST(MimeWriter, OwnHeaderFieldsComeFirstAndUnchanged)
{
    mimepart_t *text = leaf("text/plain", "x");
    // A Content-Type among the part's own fields does not replace the generated one: both lines
    // are expected, the own one first.
    rfc822_addfield(&text->headers, "Content-Type", "text/plain; charset=us-ascii");
    // The line break of the folded value is dropped and the blank after it stays, so "a;\n b" is
    // written as "a; b" on one line.
    rfc822_addfield(&text->headers, "X-Folded", "a;\n b");
    mimepart_t *top = multi(nullptr, {text});
    Written w = write(top, nullptr);
    EXPECT_EQ(w.body, "\r\n--b.1\r\n"
                      "Content-Type: text/plain; charset=us-ascii\r\n"
                      "X-Folded: a; b\r\n"
                      "Content-Type: text/plain\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n"
                      "\r\n"
                      "x"
                      "\r\n--b.1--\r\n");
    mimemail_freepart(top);
}

// ---- every leaf form by connector and type ---------------------------------------

TEST(MimeWriter, LeafFormsByConnector)
{
    // Each row fixes one leaf form. MM7 leaves carry a Content-Id, which falls back to the name
    // when no id is given, as with p.smil. CMGPAP adds a disposition: inline for text and images,
    // attachment for documents. A leaf without a type is sent as base64, and with a UTF-8
    // connector its text is converted first: 74 e9 becomes 74 c3 a9, which gives "dMOp" instead of
    // "dOk=".
    struct Case {
        const char *what;
        const mime_conninfo_t *cc;
        const char *type, *name, *id;
        std::string body;
        std::string want; // the leaf between the delimiters
    } cases[] = {
        {"application/xml is text", nullptr, "application/xml", nullptr, nullptr, "<a/>",
         "Content-Type: application/xml\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n<a/>"},
        {"disposition any case", nullptr, "Application/PDF", "d.pdf", "<d>", "%P",
         "Content-Type: Application/PDF; name=\"d.pdf\"\r\nContent-Disposition: attachment\r\n"
         "Content-Transfer-Encoding: base64\r\nContent-Id: <<d>>\r\n\r\nJVA="},
        {"SMIL is no attachment in any case", &PAP, "APPLICATION/SMIL", nullptr, nullptr, "<s/>",
         "Content-Type: APPLICATION/SMIL\r\nContent-Transfer-Encoding: base64\r\n\r\nPHMvPg=="},
        {"leaf without type, no instance", nullptr, nullptr, nullptr, nullptr, "t\xe9",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\ndOk="},
        {"leaf without type, UTF-8 connector", &MAIL_UTF8, nullptr, nullptr, nullptr, "t\xe9",
         "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\ndMOp"},
        {"text/plain elsewhere takes no charset", &MAIL_UTF8, "text/plain", nullptr, nullptr, "t\xe9",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nt=E9"},
        {"qp keeps a last blank", nullptr, "text/plain", nullptr, nullptr, "end ",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nend=20"},
        {"qp line breaks", nullptr, "text/plain", nullptr, nullptr, "a=b\r\nc",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=3Db\r\nc"},
        {"MM7 text/xml", &MM7, "text/xml", nullptr, "soap", "<x>\xe9</x>",
         "Content-Type: text/xml; charset=UTF-8\r\nContent-Transfer-Encoding: binary\r\n"
         "Content-Id: <soap>\r\n\r\n<x>\xc3\xa9</x>"},
        {"MM7 smil", &MM7, "application/smil", "p.smil", nullptr, "<smil/>",
         "Content-Type: application/smil; name=\"p.smil\"\r\nContent-Transfer-Encoding: binary\r\n"
         "Content-Id: <p.smil>\r\n\r\n<smil/>"},
        {"MM7 named text/plain", &MM7, "text/plain", "t.txt", "cid", "hi",
         "Content-Type: text/plain; name=\"t.txt\"\r\nContent-Location: t.txt\r\n"
         "Content-Transfer-Encoding: 7bit\r\nContent-Id: <cid>\r\n\r\nhi"},
        {"MM7 image", &MM7, "image/png", "i.png", nullptr, PNG,
         "Content-Type: image/png; name=\"i.png\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Id: <i.png>\r\n\r\n" + b64(PNG)},
        {"PAP image", &PAP, "image/png", nullptr, nullptr, PNG,
         "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64(PNG)},
        {"PAP-PPG image", &PPG, "image/png", "i.png", nullptr, PNG,
         "Content-Type: image/png; name=\"i.png\"\r\n\r\n" + PNG},
        {"PAP-PPG document", &PPG, "application/pdf", nullptr, "pdf", PDF,
         "Content-Type: application/pdf\r\nContent-Id: <pdf>\r\n\r\n" + PDF},
        {"CMGPAP image", &CMGPAP, "image/png", "i.png", nullptr, PNG,
         "Content-Type: image/png; name=\"i.png\"\r\nContent-Disposition: inline; filename=\"i.png\"\r\n"
         "Content-Transfer-Encoding: binary\r\n\r\n" + PNG},
        {"CMGPAP text", &CMGPAP, "text/plain", nullptr, nullptr, "hi",
         "Content-Type: text/plain\r\nContent-Disposition: inline\r\n\r\nhi"},
        {"CMGPAP document", &CMGPAP, "application/pdf", nullptr, nullptr, PDF,
         "Content-Type: application/pdf\r\nContent-Disposition: attachment\r\n\r\n" + PDF},
    };
    for (const Case &c : cases) {
        // The leaf is wrapped in a multipart so that its whole header block lands in the body
        // buffer; at the top level its type line would go to the header buffer.
        mimepart_t *top = multi(nullptr, {leaf(c.type, c.body, c.name, c.id)});
        Written w = write(top, c.cc);
        EXPECT_EQ(w.body, "\r\n--b.1\r\n" + c.want + "\r\n--b.1--\r\n") << c.what;
        mimemail_freepart(top);
    }
}

// Under MM7 an inner multipart gets a transfer encoding and, if it has one, its id. Unlike a leaf
// it is given no made-up id, as the Python test shows with its alternative part. The image inside
// has only a name, "g", and that serves as its Content-Id.
TEST(MimeWriter, Mm7NestedMultipartIsBinaryWithItsId)
{
    mimepart_t *top = multi("multipart/related",
                            {multi("multipart/alternative", {leaf("image/gif", "GIF8", "g")}, nullptr,
                                   nullptr, "alt")});
    Written w = write(top, &MM7);
    EXPECT_EQ(w.body, "\r\n--b.1\r\n"
                      "Content-Type: multipart/alternative; boundary=\"b.2\"\r\n"
                      "Content-Transfer-Encoding: binary\r\n"
                      "Content-Id: <alt>\r\n"
                      "\r\n--b.2\r\n"
                      "Content-Type: image/gif; name=\"g\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n"
                      "Content-Id: <g>\r\n"
                      "\r\n"
                      "R0lGOA=="
                      "\r\n--b.2--\r\n"
                      "\r\n--b.1--\r\n");
    mimemail_freepart(top);
}

// A single leaf at the top: its header line goes to the header buffer, the
// rest of its header block and its body to the body buffer.
TEST(MimeWriter, TopLevelLeafSplitsAfterItsTypeLine)
{
    mimepart_t *text = leaf("text/plain", "hi", "n");
    Written w = write(text, nullptr);
    // The line has no CRLF yet; the body buffer starts with it. Adding one here would end the
    // header block early once the two buffers are joined.
    EXPECT_EQ(w.headers, "Content-Type: text/plain; name=\"n\"");
    EXPECT_EQ(w.body, "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nhi");
    mimemail_freepart(text);
}

// ---- text conversion --------------------------------------------------------------

// The body a written text part carries, decoded from its transfer encoding.
std::string decoded_leaf(const std::string &body)
{
    // Expects the output of write() with the default base and a single leaf. The first empty line
    // ends the leaf's headers, and the last "--b.1--" ends its body. With "hi" as body the closing
    // mark lies 6 bytes after start, and 6 - 4 leaves the two bytes wanted.
    size_t start = body.find("\r\n\r\n");
    size_t end = body.rfind("\r\n--b.1--");
    EXPECT_NE(start, std::string::npos);
    std::string raw = body.substr(start + 4, end - start - 4);
    vbuf_t v;
    vbuf_init0(&v);
    // Only quoted-printable is undone; other bodies are taken as raw bytes, which suits 7bit and
    // binary but not base64. The search covers headers and text alike, so test bodies must not
    // contain that word themselves.
    if (body.find("quoted-printable") != std::string::npos)
        xfromqp(raw.c_str(), &v, 0);
    else
        vbuf_append2(&v, raw.data(), static_cast<int>(raw.size()));
    std::string out(v.ptr, v.len);
    vbuf_freeptr(&v);
    return out;
}

TEST(MimeWriter, TextIsMadeUtf8OnlyFromLatin1Ucs2AndGsm)
{
    // The part's charset says what its bytes are, the connector's what text should become. UCS-2
    // is read high byte first: 00 48, 00 e9, 20 ac turn into H, e-acute and the euro sign. An
    // unknown charset is treated as ISO-8859-1, while 8-bit data stays as it is. text/xml on MM7
    // is converted even though that connector sets no charset.
    struct Case {
        const char *what;
        const mime_conninfo_t *cc;
        const char *type;
        int charset;
        std::string in, out;
    } cases[] = {
        {"ISO-8859-1", &MM7_UTF8, "text/plain", CHARCODE_LATIN1, "Gr\xf6n", "Gr\xc3\xb6n"},
        {"unknown charset", &MM7_UTF8, "text/plain", CHARCODE_UNKNOWN, "caf\xe9", "caf\xc3\xa9"},
        {"UTF-8 unchanged", &MM7_UTF8, "text/plain", CHARCODE_UTF8, "\xe2\x82\xac \xc3\xa9",
         "\xe2\x82\xac \xc3\xa9"},
        {"UCS-2 converted", &MM7_UTF8, "text/plain", CHARCODE_UCS2, BIN("\0H\0\xe9\x20\xac"),
         "H\xc3\xa9\xe2\x82\xac"},
        {"GSM codes converted", &MM7_UTF8, "text/plain", CHARCODE_GSM7, "\x7b\x11", "\xc3\xa4_"},
        {"8-bit untouched", &MM7_UTF8, "text/plain", CHARCODE_8BIT, "\xff\xfe", "\xff\xfe"},
        {"text/xml UCS-2", &MM7, "text/xml", CHARCODE_UCS2, BIN("\0<\0\xe9\0>"), "<\xc3\xa9>"},
        {"no UTF-8 charset: nothing converted", &MM7, "text/plain", CHARCODE_LATIN1, "\xf6", "\xf6"},
        {"no instance: nothing converted", nullptr, "text/plain", CHARCODE_UCS2, BIN("\0a"), BIN("\0a")},
    };
    for (const Case &c : cases) {
        mimepart_t *top = multi(nullptr, {leaf(c.type, c.in, nullptr, "t", c.charset)});
        Written first = write(top, c.cc);
        EXPECT_EQ(decoded_leaf(first.body), c.out) << c.what;
        // the part keeps its bytes: a second run writes the same
        EXPECT_EQ(std::string(child(top, 0)->body->ptr, child(top, 0)->body->len), c.in) << c.what;
        // Had the first run converted the text in place, the second would convert it again and e9
        // would end up as four bytes instead of c3 a9.
        EXPECT_EQ(write(top, c.cc).body, first.body) << c.what;
        mimemail_freepart(top);
    }
}

// Without MMS_TEXT_CHARSET an MM7 text part keeps its bytes and is
// labelled with the charset they are in, quoted-printable; ASCII text needs
// no label; GSM text, which no receiver reads, goes as UTF-8.
TEST(MimeWriter, Mm7TextLabelledWithItsCharset)
{
    // The label follows the bytes, not the declared charset alone: "hello" marked ISO-8859-1 gets
    // none. UCS-2 keeps its bytes under the name UTF-16BE. The GSM row is the one whose bytes
    // change, 7e becoming c3 bc.
    struct Case {
        int charset;
        std::string in;
        const char *label; // "" for none
        const char *encoding;
        std::string out;
    } cases[] = {
        {CHARCODE_UTF8, "\xc3\xbc", "; charset=UTF-8", "quoted-printable", "\xc3\xbc"},
        {CHARCODE_LATIN1, "\xfc", "; charset=ISO-8859-1", "quoted-printable", "\xfc"},
        {CHARCODE_UNKNOWN, "\xfc", "; charset=ISO-8859-1", "quoted-printable", "\xfc"},
        {CHARCODE_UCS2, BIN("\0\xfc"), "; charset=UTF-16BE", "quoted-printable", BIN("\0\xfc")},
        {CHARCODE_GSM7, "\x7e", "; charset=UTF-8", "quoted-printable", "\xc3\xbc"},
        {CHARCODE_UTF8, "hello", "", "7bit", "hello"},
        {CHARCODE_LATIN1, "hello", "", "7bit", "hello"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        mimepart_t *top = multi(nullptr, {leaf("text/plain", c.in, nullptr, "t", c.charset)});
        Written w = write(top, &MM7);
        // The CRLF in the searched text matters for the rows with an empty label: it proves that
        // no charset parameter follows the type.
        EXPECT_NE(w.body.find("Content-Type: text/plain" + std::string(c.label) + "\r\n"),
                  std::string::npos)
            << w.body;
        EXPECT_NE(w.body.find(std::string("Content-Transfer-Encoding: ") + c.encoding), std::string::npos)
            << w.body;
        EXPECT_EQ(decoded_leaf(w.body), c.out);
        mimemail_freepart(top);
    }
}

// ---- values from outside --------------------------------------------------------------

TEST(MimeWriter, ValuesCannotAddHeaderLinesOrParameters)
{
    // Line breaks are placed in the type, the name, the id, and both the key and the value of an
    // own field, since each of these is copied into a header line.
    mimepart_t *evil = leaf("image/png\r\nX-Injected: type", PNG, "a\r\nX-Injected: name", "i\r\n\r\nbody");
    rfc822_addfield(&evil->headers, "X-Own\r\nX-Injected", "v\r\nX-Injected: value");
    mimepart_t *quoted = leaf("application/pdf", PDF, "q\"; filename=\"x.exe\\");
    mimepart_t *top = multi(nullptr, {evil, quoted}, "r\"\r\nX-Injected: related", "s\r\n");
    // The cast gives the list one element type; a bare nullptr next to the two pointers would not
    // compile.
    for (const mime_conninfo_t *cc : {static_cast<const mime_conninfo_t *>(nullptr), &MM7, &CMGPAP}) {
        Written w = write(top, cc);
        std::string all = w.headers + w.body;
        // The words themselves may remain in the output, joined to the line before them; what must
        // not happen is that they start a line. The next check also covers a bare LF.
        EXPECT_EQ(all.find("\r\nX-Injected"), std::string::npos) << all;
        EXPECT_EQ(all.find("\nX-Injected"), std::string::npos);
        // CR and LF are removed and nothing is put in their place, so the pieces run together. The
        // same beginning is expected for the three connectors because their differing fields come
        // after Content-Type.
        const std::string head = "\r\n--b.1\r\n"
                                 "X-OwnX-Injected: vX-Injected: value\r\n"
                                 "Content-Type: image/pngX-Injected: type; name=\"aX-Injected: name\"";
        EXPECT_EQ(w.body.substr(0, head.size()), head);
        EXPECT_NE(w.body.find("name=\"q\\\"; filename=\\\"x.exe\\\\\""), std::string::npos) << w.body;
    }
    mimemail_freepart(top);
}

// Boundaries of a long base are cut in the base, so depths stay apart.
TEST(MimeWriter, LongBoundaryBaseKeepsDepthsApart)
{
    // Of the 100 characters 77 are kept, and with ".1" or ".2" the boundary is 79 long. If the end
    // were cut off instead, both depths would have the same boundary and the inner closing line
    // would end the outer part too.
    std::string base(100, 'x');
    mimepart_t *top = multi(nullptr, {multi(nullptr, {leaf("text/plain", "in")})});
    Written w = write(top, nullptr, base);
    std::string b1 = std::string(77, 'x') + ".1", b2 = std::string(77, 'x') + ".2";
    EXPECT_EQ(w.headers, "Content-Type: multipart/mixed; boundary=\"" + b1 + "\"\r\n");
    EXPECT_NE(w.body.find("\r\n--" + b2 + "--\r\n\r\n--" + b1 + "--\r\n"), std::string::npos) << w.body;
    mimemail_freepart(top);
}

// ---- read back by Python's email package -------------------------------------------

// Debian's interpreter: its email package, not one of another installation.
const char PYTHON[] = "/usr/bin/python3";

// One line per part, depth first: depth, type, the name, filename, type
// and start parameters, the Content-ID, the header keys and the payload as
// the package decodes it.
const char PY_SCRIPT[] = R"PY(
import sys, email
from email import policy

def walk(part, depth, out):
    cid = part.get("Content-Id")
    fields = [depth, part.get_content_type(), part.get_param("name"), part.get_filename(),
              part.get_param("type"), part.get_param("start"), cid, ",".join(part.keys())]
    if part.is_multipart():
        fields.append("-")
        out.append("|".join(str(f) for f in fields))
        for sub in part.get_payload():
            walk(sub, depth + 1, out)
    else:
        fields.append((part.get_payload(decode=True) or b"").hex() or "-")
        out.append("|".join(str(f) for f in fields))
    for d in part.defects:
        out.append("defect %s" % type(d).__name__)

msg = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=policy.compat32)
out = []
walk(msg, 0, out)
print("\n".join(out))
)PY";

// Matches how the script prints a payload: lower-case digits, and "-" for an empty one. The loop
// uses unsigned char because a negative char would index outside the digit table.
std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h.empty() ? "-" : h;
}

// Returns what the script prints for a mail. The script adds a "defect" line for each problem the
// package reports, and no expected text has such a line, so a badly formed mail fails the
// comparison too.
std::string python_view(const std::string &mail)
{
    zorvtest::TempDir dir;
    zorvtest::write_file(dir.file("view.py"), PY_SCRIPT);
    zorvtest::write_file(dir.file("mail.eml"), mail);
    // Starts as a failure value, so a status that never gets set is not taken for success. Error
    // output is merged into the result, which puts a Python traceback into the test's message.
    int status = -1;
    std::string out = zorvtest::run_command(std::string(PYTHON) + " '" + dir.file("view.py") + "' '" +
                                                dir.file("mail.eml") + "' 2>&1",
                                            &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// Gives a null string the text that Python's str() prints for a missing value.
std::string py(const char *s)
{
    return s ? s : "None";
}

// What the package should see: the tree as built, the types, names and ids
// as given, and each body as expected (converted text where the part is
// written as UTF-8).
void expect_tree(mimepart_t *p, int depth, const std::map<const mimepart_t *, std::string> &bodies,
                 const std::map<const mimepart_t *, std::string> &keys, std::string &out)
{
    // Repeats the writer's defaults for a missing type: a multipart with a start value is
    // multipart/related, one without is multipart/mixed, and a leaf is text/plain.
    std::string type = p->content_type ? p->content_type
                       : p->parts      ? (p->related_start ? "multipart/related" : "multipart/mixed")
                                       : "text/plain";
    // Read from the part after it was written, because under MM7 the id may have been filled in by
    // the writer. Calling expect_tree before write() would expect "None" for those parts.
    std::string cid = p->id ? "<" + std::string(p->id) + ">" : "None";
    // The name is expected twice: get_filename() falls back to the name parameter when the
    // disposition has no filename. keys needs an entry for each part, since at() throws on a
    // missing one.
    out += std::to_string(depth) + "|" + type + "|" + py(p->name) + "|" + py(p->name) + "|" +
           py(p->related_type) + "|" + py(p->related_start) + "|" + cid + "|" + keys.at(p) + "|";
    if (p->parts) {
        out += "-\n";
        for (int i = 0; i < pbuf_size(p->parts); i++)
            expect_tree(child(p, i), depth + 1, bodies, keys, out);
    } else {
        // Only bodies that change on the way need an entry; for the others the part's own bytes
        // are the expectation.
        auto it = bodies.find(p);
        out += hex(it != bodies.end() ? it->second : std::string(p->body->ptr, p->body->len)) + "\n";
    }
}

class MimeWriterPython : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so a machine without the
        // interpreter reports a skip, not a failure.
        if (access(PYTHON, X_OK) != 0)
            GTEST_SKIP() << PYTHON << " is not installed (scripts/install-deps installs python3)";
    }
};

TEST_F(MimeWriterPython, TreeTypesNamesAndBodiesReadBack)
{
    // Holds each byte value once. The image uses it twice, 512 bytes, so its base64 is long and
    // ends in padding.
    std::string all_bytes;
    for (int i = 0; i < 256; i++)
        all_bytes += static_cast<char>(i);
    // Header keys expected for the top part; MIME-Version is put there by Written::mail(), not by
    // the writer.
    const std::string CTE = "MIME-Version,Content-Type";
    struct Run {
        const char *what;
        const mime_conninfo_t *cc;
        std::string base;
    } runs[] = {
        {"no instance", nullptr, "=_zorv_1"},
        {"MM7, UTF-8 text", &MM7_UTF8, "mm7-boundary"},
        {"PAP", &PAP, "pap"},
        {"long boundary base", nullptr, std::string(90, 'z')},
    };
    for (const Run &r : runs) {
        // The tree is built anew for each run, because ids stored by the MM7 run would otherwise
        // show up as Content-Id fields in the later ones. This part's name needs escaping of a
        // quote and a backslash, and its text ends in a blank that must survive.
        mimepart_t *latin = leaf("text/plain", "Gr\xf6n bil\r\np\xe5 v\xe4gen ", "t\"q\\.txt", nullptr,
                                 CHARCODE_LATIN1);
        mimepart_t *utf8 = leaf("text/plain", "\xe2\x82\xac 10", nullptr, "u@x", CHARCODE_UTF8);
        mimepart_t *ucs2 = leaf("text/plain", BIN("\0H\0\xe9\x20\xac"), "ucs.txt", nullptr, CHARCODE_UCS2);
        mimepart_t *smil = leaf("application/smil", "<smil><par/></smil>", "p.smil", "smil");
        mimepart_t *img = leaf("image/png", all_bytes + all_bytes, "img.png");
        mimepart_t *pdf = leaf("application/pdf", PDF, "doc.pdf");
        mimepart_t *xml = leaf("application/xml", "<a b=\"1\">x</a>");
        mimepart_t *alt = multi("multipart/alternative", {utf8, ucs2}, nullptr, nullptr, nullptr);
        // The type is left null while a start value is set, so the expected type is
        // multipart/related. The start value has brackets, the id of the SMIL part does not.
        mimepart_t *top = multi(nullptr, {smil, alt, latin, img, pdf, xml}, "application/smil", "<smil>");

        Written w = write(top, r.cc, r.base);
        std::map<const mimepart_t *, std::string> bodies;
        // The other runs have no charset set and leave the text bytes alone. The UTF-8 part needs
        // no entry, as it is not changed here either.
        if (r.cc == &MM7_UTF8) {
            bodies[latin] = "Gr\xc3\xb6n bil\r\np\xc3\xa5 v\xc3\xa4gen ";
            bodies[ucs2] = "H\xc3\xa9\xe2\x82\xac";
        }
        bool mm7 = r.cc == &MM7_UTF8;
        std::string leafkeys = mm7 ? "Content-Type,Content-Transfer-Encoding,Content-Id"
                                   : "Content-Type,Content-Transfer-Encoding";
        std::string textkeys = mm7 ? "Content-Type,Content-Location,Content-Transfer-Encoding,Content-Id"
                                   : "Content-Type,Content-Transfer-Encoding";
        // The keys are compared in the order written. Outside MM7 only the two leaves built with
        // an id, utf8 and smil, have a Content-Id; under MM7 each leaf has one, and text/plain
        // also gets a Content-Location.
        std::map<const mimepart_t *, std::string> keys = {
            {top, CTE}, {alt, mm7 ? "Content-Type,Content-Transfer-Encoding" : "Content-Type"},
            {utf8, mm7 ? textkeys : leafkeys + ",Content-Id"}, {ucs2, textkeys}, {latin, textkeys},
            {img, leafkeys}, {smil, leafkeys + (mm7 ? "" : ",Content-Id")},
            {pdf, mm7 ? "Content-Type,Content-Disposition,Content-Transfer-Encoding,Content-Id"
                      : "Content-Type,Content-Disposition,Content-Transfer-Encoding"},
            {xml, leafkeys}};
        std::string want;
        expect_tree(top, 0, bodies, keys, want);
        EXPECT_EQ(python_view(w.mail()), want) << r.what << "\n" << w.mail();
        mimemail_freepart(top);
    }
}

TEST_F(MimeWriterPython, NameWithLineBreaksAddsNoHeaderLine)
{
    // The first string is the name given below with its CR and LF characters taken out. The second
    // has to come back unchanged, which works only if its quotes were escaped.
    const std::string name = "a.txtX-Injected: yesnot the body", quoted = "q\"; name=\"other.png";
    struct Case {
        const mime_conninfo_t *cc;
        const char *textkeys, *imagekeys;
    } cases[] = {
        {nullptr, "X-Note,Content-Type,Content-Transfer-Encoding,Content-Id",
         "Content-Type,Content-Transfer-Encoding"},
        {&CMGPAP, "X-Note,Content-Type,Content-Disposition,Content-Id",
         "Content-Type,Content-Disposition,Content-Transfer-Encoding"},
    };
    for (const Case &c : cases) {
        mimepart_t *evil =
            leaf("text/plain", "body", "a.txt\r\nX-Injected: yes\r\n\r\nnot the body", "id\r\nX: 1");
        rfc822_addfield(&evil->headers, "X-Note", "one\r\nX-Injected: 2");
        mimepart_t *top = multi(nullptr, {evil, leaf("image/png", PNG, quoted.c_str())});
        Written w = write(top, c.cc);
        // Spelled out instead of using expect_tree, which would take the name and id from a part
        // that was given line breaks. An added header line would show up as an extra key, and a
        // header block ended early would change the payload.
        std::string want = "0|multipart/mixed|None|None|None|None|None|MIME-Version,Content-Type|-\n"
                           "1|text/plain|" + name + "|" + name + "|None|None|<idX: 1>|" + c.textkeys + "|" +
                           hex("body") + "\n" +
                           "1|image/png|" + quoted + "|" + quoted + "|None|None|None|" + c.imagekeys + "|" +
                           hex(PNG) + "\n";
        EXPECT_EQ(python_view(w.mail()), want) << w.mail();
        mimemail_freepart(top);
    }
}

} // namespace
