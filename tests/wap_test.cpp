/*
 * Checks the WAP push encoders byte by byte, from single WSP integer and text forms up to complete
 * push PDUs. The encoders append to a vbuf_t, so run() gives each call a fresh buffer and returns
 * a plain byte vector to compare. Fragments are expected as literal bytes, with str_i() and cat()
 * assembling the longer ones. Composed pushes are also cut down to their WBXML body and decoded
 * with libwbxml, so an independent decoder has to agree with the tokens written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "memory.h"
#include "vbuf.h"
#include "wap.h"
#include "wbxmlcheck.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The range is bounded by len, not by a terminator, so zero bytes inside an encoding are kept and
// compared.
Bytes bytes_of(const vbuf_t &v)
{
    return Bytes(reinterpret_cast<const unsigned char *>(v.ptr),
                 reinterpret_cast<const unsigned char *>(v.ptr) + v.len);
}

// The bytes are copied out before the buffer is freed, so the result outlives it; f must not keep
// the pointer it is given.
Bytes run(const std::function<void(vbuf_t *)> &f)
{
    vbuf_t v;
    vbuf_init0(&v);
    f(&v);
    Bytes b = bytes_of(v);
    vbuf_freeptr(&v);
    return b;
}

// WBXML inline string: 0x03, the text, a closing zero. "hi" becomes 03 'h' 'i' 00.
Bytes str_i(const std::string &s)
{
    // built around the text: GCC 12's release build warns (falsely) on an
    // insert after a one-byte start
    Bytes b(s.begin(), s.end());
    b.insert(b.begin(), 0x03);
    b.push_back(0);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A uintvar holds seven bits per byte, high group first, with 0x80 set on all but the last: 128 is
// 1*128+0, so 81 00. A value length up to 30 is one byte; from 31 on, 0x1F announces a uintvar, so
// 200 = 1*128+72 gives 1F 81 48. A long integer is a byte count and big-endian bytes: 86400 is
// 0x015180, hence 03 01 51 80.
TEST(WapEncode, ValueForms)
{
    struct Case {
        const char *what;
        std::function<void(vbuf_t *)> f;
        Bytes want;
    } cases[] = {
        {"uintvar 0", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 0); }, {0x00}},
        {"uintvar 127", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 127); }, {0x7F}},
        {"uintvar 128", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 128); }, {0x81, 0x00}},
        {"uintvar 16384", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 16384); }, {0x81, 0x80, 0x00}},
        {"uintvar max", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 0xFFFFFFFFu); },
         {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"long 0", [](vbuf_t *v) { wap_encode_long_integer(v, 0); }, {0x01, 0x00}},
        {"long 86400", [](vbuf_t *v) { wap_encode_long_integer(v, 86400); }, {0x03, 0x01, 0x51, 0x80}},
        {"value length 30", [](vbuf_t *v) { wap_encode_value_length(v, 30); }, {0x1E}},
        {"value length 31", [](vbuf_t *v) { wap_encode_value_length(v, 31); }, {0x1F, 0x1F}},
        {"value length 200", [](vbuf_t *v) { wap_encode_value_length(v, 200); }, {0x1F, 0x81, 0x48}},
        {"short integer", [](vbuf_t *v) { wap_encode_short_integer(v, 0x2E); }, {0xAE}},
        {"short length", [](vbuf_t *v) { wap_encode_short_length(v, 0x85); }, {0x05}},
        {"text", [](vbuf_t *v) { wap_encode_text_string(v, "ab", -1); }, {'a', 'b', 0}},
        {"text high first byte", [](vbuf_t *v) { wap_encode_text_string(v, "\xC3\xA5", -1); },
         {0x7F, 0xC3, 0xA5, 0}},
        {"text with length", [](vbuf_t *v) { wap_encode_text_string(v, "abc", 2); }, {'a', 'b', 0}},
        {"text empty", [](vbuf_t *v) { wap_encode_text_string(v, "", -1); }, {0}},
        {"quoted", [](vbuf_t *v) { wap_encode_quoted_string(v, "ab", -1); }, {0x22, 'a', 'b', 0}},
        {"param text", [](vbuf_t *v) { wap_encode_parameter_value_text_value(v, "x", -1); },
         {0x22, 'x', 0}},
        {"param text NULL", [](vbuf_t *v) { wap_encode_parameter_value_text_value(v, nullptr, -1); },
         {0}},
        {"param text empty", [](vbuf_t *v) { wap_encode_parameter_value_text_value(v, "", -1); }, {0}},
        {"param int 127", [](vbuf_t *v) { wap_encode_parameter_value_integer_value(v, 127); }, {0xFF}},
        {"param int 128", [](vbuf_t *v) { wap_encode_parameter_value_integer_value(v, 128); },
         {0x01, 0x80}},
        {"param empty", [](vbuf_t *v) { wap_encode_parameter_value_empty(v); }, {0}},
        {"inline string", [](vbuf_t *v) { wap_append_inlinestr(v, "hi"); }, {0x03, 'h', 'i', 0}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.f), c.want) << c.what;
}

TEST(WapEncode, MultibyteAndVarintRoundTrip)
{
    unsigned char buf[8];
    EXPECT_EQ(wap_encode_multibyte(0, buf), 1);
    EXPECT_EQ(buf[0], 0);
    ASSERT_EQ(wap_encode_multibyte(0x010203, buf), 3);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 3}));

    // Most values sit at a change of length: 127/128 and 16383/16384 on both sides, and 2097151
    // (2^21-1) as the last that fits three bytes.
    for (uint32_t v : {0u, 1u, 127u, 128u, 300u, 16383u, 16384u, 2097151u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        Bytes b = run([v](vbuf_t *x) { wap_encode_uintvar_integer(x, v); });
        // Shows that decoding leaves the pointer exactly behind the value; without this byte, the
        // read of *p below would run past the vector.
        b.push_back(0x55); // the next field
        const unsigned char *p = b.data();
        EXPECT_EQ(wap_decode_varint(&p), v);
        EXPECT_EQ(*p, 0x55) << v;
    }
}

TEST(WapEncode, VarintReadStopsAfterFiveBytes)
{
    // Seven bytes carry the continuation bit, so only a cap on the length can stop the read at 5,
    // the most a 32-bit value needs. The decoded value is not checked.
    const unsigned char run_of_continuations[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    const unsigned char *p = run_of_continuations;
    wap_decode_varint(&p);
    EXPECT_EQ(p - run_of_continuations, 5);
}

// Digits are packed two to a byte after 0xC3 and a length, and trailing zero time fields are left
// out. 10:50:00 loses only its seconds (6 bytes), 00:00:00 the whole time (4 bytes), while
// 00:00:01 must keep the zeros before its last byte (7 bytes).
TEST(WapEncode, OpaqueDates)
{
    struct Case {
        const char *text;
        Bytes want;
    } cases[] = {
        {"2002-11-28T10:50:00Z", {0xC3, 0x06, 0x20, 0x02, 0x11, 0x28, 0x10, 0x50}},
        {"2010-06-30T00:00:00Z", {0xC3, 0x04, 0x20, 0x10, 0x06, 0x30}},
        {"2010-06-30T00:00:01Z", {0xC3, 0x07, 0x20, 0x10, 0x06, 0x30, 0x00, 0x00, 0x01}},
        {"123", {0xC3, 0x01, 0x12}}, // odd last digit dropped
        {"", {0xC3, 0x00}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run([&](vbuf_t *v) { wap_addopaque(v, c.text); }), c.want) << c.text;
}

TEST(WapEncode, HrefPrefixFoldedIntoAttribute)
{
    struct Case {
        const char *href;
        Bytes want;
    } cases[] = {
        {"http://www.example.org/x", cat({{0x0D}, str_i("example.org/x")})},
        {"http://example.org/", cat({{0x0C}, str_i("example.org/")})},
        {"https://www.bank.com/", cat({{0x0F}, str_i("bank.com/")})},
        {"https://bank.com/", cat({{0x0E}, str_i("bank.com/")})},
        {"ftp://example.org/", cat({{0x0B}, str_i("ftp://example.org/")})},
        {"HTTP://www.example.org/", cat({{0x0B}, str_i("HTTP://www.example.org/")})},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run([&](vbuf_t *v) { wap_appendhref(v, c.href, 0x0B); }), c.want) << c.href;
}

TEST(WapPush, HeaderForms)
{
    // Without parameters the content type is a lone short integer, 46|0x80 = 0xAE, and the header
    // length is 1.
    EXPECT_EQ(run([](vbuf_t *v) { wsp_buildheader_push(v, 0x2A, 46, nullptr, 0, nullptr, 0, nullptr); }),
              (Bytes{0x2A, 0x06, 0x01, 0xAE}));

    static const unsigned char utf8[] = {0x81, 0xEA};
    static const unsigned char hdr[] = {0xAF, 0x84}; // X-Wap-Application-Id: 4
    // Parameters put a value length before the type: 3 covers AE 81 EA. The header length 6 adds
    // that length byte and the two extra header bytes.
    EXPECT_EQ(run([](vbuf_t *v) { wsp_buildheader_push(v, 1, 46, nullptr, 2, utf8, 2, hdr); }),
              (Bytes{0x01, 0x06, 0x06, 0x03, 0xAE, 0x81, 0xEA, 0xAF, 0x84}));

    // A textual type is used in place of the number: "a/b" with its zero is 4 bytes, plus 2 of
    // parameters gives 6, and the length byte makes 7.
    EXPECT_EQ(run([](vbuf_t *v) { wsp_buildheader_push(v, 3, 0, "a/b", 2, utf8, 0, nullptr); }),
              (Bytes{0x03, 0x06, 0x07, 0x06, 'a', '/', 'b', 0x00, 0x81, 0xEA}));
}

// A push PDU's WBXML body: after transaction id, PDU type and the headers.
std::string body_of_push(const Bytes &pdu)
{
    const unsigned char *p = pdu.data() + 2;
    // The header length is itself a uintvar, so the read moves p past it before the headers are
    // skipped. For 07 06 04 ... the body begins at offset 7.
    uint32_t hl = wap_decode_varint(&p);
    p += hl;
    return std::string(reinterpret_cast<const char *>(p),
                       reinterpret_cast<const char *>(pdu.data() + pdu.size()));
}

TEST(WapPush, ServiceIndicationDecodesWithLibwbxml)
{
    wapdata_t *w = wapdata_create2(32);
    EXPECT_EQ(w->charset, 106);
    w->pushtype = WAP_PUSHTYPE_SI;
    w->id = 7;
    vbuf_append(&w->href, "http://www.example.com/news?id=1");
    w->si_id = xstrdup("msg-1");
    w->si_created = xstrdup("2002-11-28T10:50:00Z");
    w->si_expires = xstrdup("2010-06-30T00:00:00Z");
    w->si_desc = xstrdup("You have news");
    w->action = 0x07; // signal-medium
    Bytes pdu = run([w](vbuf_t *v) { wap_composepush(v, w); });
    wapdata_free(w);

    ASSERT_GE(pdu.size(), 7u);
    // Header length 4 covers 03 AE 81 EA; the last byte is charset 106 as a short integer,
    // 0x6A|0x80.
    EXPECT_EQ(Bytes(pdu.begin(), pdu.begin() + 7), (Bytes{0x07, 0x06, 0x04, 0x03, 0xAE, 0x81, 0xEA}));
    std::string body = body_of_push(pdu);
    // The explicit length is needed because the fourth byte, the empty string table's length, is
    // zero. In the tags, 0x40 marks content and 0x80 attributes: 0x45 has content only, 0xC6 both.
    EXPECT_EQ(body.substr(0, 6), std::string("\x02\x05\x6A\x00\x45\xC6", 6));
    std::string xml = zorvtest::wbxml2xml(body);
    ASSERT_FALSE(xml.empty());
    EXPECT_EQ(zorvtest::xml_shape(xml),
              "<si><indication href=\"http://www.example.com/news?id=1\" si-id=\"msg-1\""
              " action=\"signal-medium\" created=\"2002-11-28T10:50:00Z\""
              " si-expires=\"2010-06-30T00:00:00Z\">[You have news]</indication></si>");
}

TEST(WapPush, ServiceLoadingDecodesWithLibwbxml)
{
    // libwbxml converts only UTF-8 documents
    wapdata_t *w = wapdata_create2(32);
    w->pushtype = WAP_PUSHTYPE_SL;
    vbuf_append(&w->href, "https://example.net/app.jad");
    w->action = 0x06; // execute-high
    Bytes pdu = run([w](vbuf_t *v) { wap_composepush(v, w); });
    wapdata_free(w);
    EXPECT_EQ(pdu[4], 0xB0); // application/vnd.wap.slc
    std::string body = body_of_push(pdu);
    EXPECT_EQ(body, std::string("\x02\x06\x6A\x00\x85\x06\x0B\x03", 8) + "example.net/app.jad" +
                        std::string("\x00\x01", 2));
    EXPECT_EQ(zorvtest::xml_shape(zorvtest::wbxml2xml(body)),
              "<sl action=\"execute-high\" href=\"https://example.net/app.jad\"></sl>");
}

TEST(WapPush, AutomaticPushBodyWithoutOptionalFields)
{
    // the connector's automatic push: only the address is set
    wapdata_t *w = wapdata_create();
    EXPECT_EQ(w->charset, 4);
    EXPECT_EQ(w->action, -1);
    vbuf_append(&w->href, "example.org");
    Bytes body = run([w](vbuf_t *v) { wap_builddata_push(v, 2, 5, w); });
    wapdata_free(w);
    // The three 0x01 bytes end the attribute list, the inner element and the outer one. Unset id,
    // dates, text and the -1 action leave no bytes behind.
    EXPECT_EQ(body, cat({{0x02, 0x05, 0x04, 0x00, 0x45, 0xC6, 0x0B}, str_i("example.org"),
                         {0x01, 0x01, 0x01}}));

    wapdata_t *u = wapdata_create();
    // With no address either, the body is just the four header bytes, whose first two are the
    // arguments 1 and 9, and one 0x01.
    EXPECT_EQ(run([u](vbuf_t *v) { wap_builddata_push(v, 1, 9, u); }),
              (Bytes{0x01, 0x09, 0x04, 0x00, 0x01}));
    wapdata_free(u);
}

} // namespace
