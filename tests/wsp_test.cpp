/*
 * Tests that turn XML documents into WAP push PDUs and PDUs back into trees and XML text.
 * Documents go through parse() into a wsp_t tree, then through wbxml_of() for the bare WBXML or
 * pdu_of() for the complete PDU; in the other direction parse_pdu() reads raw bytes into a tree
 * and dump_of() writes it as XML. Results are held against literal bytes, against a separate WBXML
 * decoder, and against a second trip through the module. The fixture sets the module up and shuts
 * it down around each test. A tree that a helper returns belongs to the test, which releases it
 * with wsp_free.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "log.h"
#include "logcapture.h"
#include "memory.h"
#include "testutil.h"
#include "vbuf.h"
#include "wap.h"
#include "wbxmlcheck.h"
#include "wsp.h"

// Takes the length from sizeof, so NUL bytes inside the literal are kept; the argument must
// therefore be a literal and not a pointer. A hex escape swallows every hex digit after it, which
// is why literals are split in places such as "\x03" "deals".
#define BIN(lit) std::string(lit, sizeof(lit) - 1)

namespace {

class Wsp : public ::testing::Test {
protected:
    void SetUp() override { wsp_init(); }
    void TearDown() override
    {
        // The PIN is module state that the MAC test changes. Clearing it here, even after a failed
        // assertion, brings back the default for the next test; it is done while the module is
        // still up.
        wsp_set_userpin(nullptr);
        wsp_shutdown();
    }
};

// The input buffer is destroyed before the tree is returned, so the tree must not point into it.
// The result is null when the document is refused.
wsp_t *parse(const std::string &xml)
{
    vbuf_t *v = vbuf_createbuf2(xml.data(), static_cast<int>(xml.size()));
    wsp_t *w = wsp_parsexml(v);
    vbuf_destroy(v);
    return w;
}

// Copies by length, not up to the first NUL, because WBXML ends its inline strings with NUL and
// has zero bytes in its header as well.
std::string wbxml_of(wsp_t *w)
{
    vbuf_t out;
    vbuf_init0(&out);
    wbxml_compile(w, &out);
    std::string s(out.ptr, out.len);
    vbuf_freeptr(&out);
    return s;
}

// Same document as wbxml_of(), but behind the push header: transaction id, PDU type, HeadersLen
// and content type.
std::string pdu_of(wsp_t *w)
{
    vbuf_t out;
    vbuf_init0(&out);
    wsp_compile(w, &out);
    std::string s(out.ptr, out.len);
    vbuf_freeptr(&out);
    return s;
}

// Makes mismatches readable and gives printable strings to compare. The loop variable is unsigned
// so that the shift cannot yield a negative index: byte 0xC3 gives index 12 and then 3, written
// "C3".
std::string hex(const std::string &s)
{
    static const char d[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) {
        if (!h.empty())
            h += ' ';
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char above 0x7F can be.
std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Gives the form used for comparing documents: elements with their attributes, text in square
// brackets, and no XML declaration or document type. Both sides of a comparison have to go through
// it.
std::string strip_doctype(const std::string &xml)
{
    return zorvtest::xml_shape(xml);
}

const char SI_DOC[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"http://www.wapforum.org/DTD/si.dtd\">\n"
    "<si>\n"
    "  <indication href=\"https://www.shop.com/deals/today\" si-id=\"42\" action=\"signal-high\"\n"
    "              created=\"2002-11-28T10:50:00Z\" si-expires=\"2010-06-30T00:00:00Z\">\n"
    "    Today only: 20% off at shop.com/\n"
    "  </indication>\n"
    "</si>\n";

const char SL_DOC[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" \"http://www.wapforum.org/DTD/sl.dtd\">\n"
    "<sl href=\"http://www.example.org/game.jad\" action=\"execute-low\"/>\n";

// NAME and ADDR occur under several characteristic types, and one characteristic is nested in
// another, so compiling this document has to move between attribute code pages.
const char PROV_DOC[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\"\n"
    "  \"http://www.wapforum.org/DTD/prov.dtd\">\n"
    "<wap-provisioningdoc version=\"1.0\">\n"
    "  <characteristic type=\"NAPDEF\">\n"
    "    <parm name=\"NAPID\" value=\"GPRS_NAP\"/>\n"
    "    <parm name=\"BEARER\" value=\"GSM-GPRS\"/>\n"
    "    <parm name=\"NAME\" value=\"Operator GPRS\"/>\n"
    "    <parm name=\"NAP-ADDRESS\" value=\"internet.example\"/>\n"
    "    <parm name=\"NAP-ADDRTYPE\" value=\"APN\"/>\n"
    "  </characteristic>\n"
    "  <characteristic type=\"APPLICATION\">\n"
    "    <parm name=\"NAME\" value=\"MMS\"/>\n"
    "    <parm name=\"APPID\" value=\"w4\"/>\n"
    "    <parm name=\"ADDR\" value=\"http://mms.example/\"/>\n"
    "    <parm name=\"AAUTHTYPE\" value=\"BASIC,DIGEST\"/>\n"
    "    <parm name=\"ADDRTYPE\" value=\"APPSRV\"/>\n"
    "    <characteristic type=\"APPADDR\">\n"
    "      <parm name=\"ADDR\" value=\"10.0.0.1\"/>\n"
    "    </characteristic>\n"
    "  </characteristic>\n"
    "  <characteristic type=\"PXLOGICAL\">\n"
    "    <parm name=\"PROXY-ID\" value=\"proxy1\"/>\n"
    "    <parm name=\"STARTPAGE\" value=\"http://example.com/\"/>\n"
    "  </characteristic>\n"
    "</wap-provisioningdoc>\n";

TEST_F(Wsp, ContentTypeNamesAndPublicIds)
{
    EXPECT_STREQ(wsp_getcontenttype(46), "application/vnd.wap.sic");
    EXPECT_STREQ(wsp_getcontenttype(48), "application/vnd.wap.slc");
    EXPECT_STREQ(wsp_getcontenttype(54), "application/vnd.wap.connectivity-wbxml");
    EXPECT_STREQ(wsp_getcontenttype(62), "application/vnd.wap.mms-message");
    // Not every number has a name here: 3 gives the wildcard type instead of null, and the reading
    // tests below expect the same for 0x201.
    EXPECT_STREQ(wsp_getcontenttype(3), "*/*");
    EXPECT_STREQ(wap_publicid_find(5), "-//WAPFORUM//DTD SI 1.0//EN");
    EXPECT_STREQ(wap_publicid_find(6), "-//WAPFORUM//DTD SL 1.0//EN");
    EXPECT_STREQ(wap_publicid_find(11), "-//WAPFORUM//DTD PROV 1.0//EN");
    // Public id 1 is the WBXML number for "unknown", so it names no language. The browser settings
    // table carries that number and is found by its content type instead, as the lookup below
    // shows.
    EXPECT_STREQ(wap_publicid_find(1), "unknown");
    ASSERT_NE(wbxml_findtable("-//WAPFORUM//DTD PROV 1.0//EN"), nullptr);
    EXPECT_EQ(wbxml_findtable("-//WAPFORUM//DTD PROV 1.0//EN")->publicid, 11);
    EXPECT_EQ(wbxml_findtable("application/x-wap-prov.browser-settings")->publicid, 1);
    // The lookup is case-sensitive: the same identifier in lower case finds nothing.
    EXPECT_EQ(wbxml_findtable("-//wapforum//dtd si 1.0//en"), nullptr);
    EXPECT_EQ(wbxml_findtable(nullptr), nullptr);
}

TEST_F(Wsp, ServiceIndicationCompilesAndDecodesBack)
{
    wsp_t *w = parse(SI_DOC);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->wellknown_contenttype, WSP_CT_APPL_SIC);
    EXPECT_EQ(vbuf_strcmp(&w->contenttype, "application/vnd.wap.sic"), 0);
    std::string doc = wbxml_of(w);
    // Header: version 1.2, public id 5, charset 0x6A (106, UTF-8), empty string table. Then the
    // tags: 0x45 is tag 5 with the content bit 0x40, and 0xC6 is tag 6 with both the attribute bit
    // 0x80 and the content bit.
    EXPECT_EQ(hex(doc.substr(0, 6)), "02 05 6A 00 45 C6");
    // the address: prefix token, host, ".com/" token, path
    std::string href = BIN("\x0F\x03shop\x00\x85\x03" "deals/today\x00");
    EXPECT_NE(doc.find(href), std::string::npos) << hex(doc);
    // Dates travel as opaque data, token C3 and a length, with two digits to a byte and trailing
    // zero fields cut off. The expiry at midnight shrinks to the four bytes 20 10 06 30; the
    // creation time loses only its zero seconds and keeps six, 20 02 11 28 10 50.
    EXPECT_NE(doc.find(BIN("\x10\xC3\x04\x20\x10\x06\x30")), std::string::npos);
    EXPECT_NE(doc.find(BIN("\x0A\xC3\x06\x20\x02\x11\x28\x10\x50")), std::string::npos);
    EXPECT_EQ(zorvtest::xml_shape(zorvtest::wbxml2xml(doc)), strip_doctype(SI_DOC));

    std::string pdu = pdu_of(w);
    // Transaction id 0 as none was set, type 06 for push, one header byte, and content type 46 as
    // a short integer: 0x2E with the high bit set is 0xAE.
    EXPECT_EQ(hex(pdu.substr(0, 4)), "00 06 01 AE");
    // The document was compiled once by itself and once inside the PDU, so this also shows that
    // compiling leaves the tree fit to be compiled again.
    EXPECT_EQ(pdu.substr(4), doc);
    wsp_free(w);
}

TEST_F(Wsp, ServiceLoadingCompilesAndDecodesBack)
{
    wsp_t *w = parse(SL_DOC);
    ASSERT_NE(w, nullptr);
    w->transactionid = 9;
    // The whole output is compared below. Tag 0x85 is tag 5 with attributes but without content,
    // so a single 01 at the end closes the attribute list and no further END follows for the
    // element.
    std::string doc = wbxml_of(w);
    // ".org/" is a value token of its own
    EXPECT_EQ(doc, BIN("\x02\x06\x6A\x00\x85\x0A\x03" "example\x00\x88\x03" "game.jad\x00\x05\x01"));
    EXPECT_EQ(zorvtest::xml_shape(zorvtest::wbxml2xml(doc)), strip_doctype(SL_DOC));
    EXPECT_EQ(hex(pdu_of(w).substr(0, 4)), "09 06 01 B0");
    wsp_free(w);
}

TEST_F(Wsp, ProvisioningSwitchesPagesAndDecodesBack)
{
    wsp_t *w = parse(PROV_DOC);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->wellknown_contenttype, WSP_CT_APPL_WAP_WBXML);
    std::string doc = wbxml_of(w);
    // This language is written as WBXML 1.3, unlike SI and SL with 1.2. The sequence looked for
    // next reads: switch to page 1, type APPLICATION (55), end of attributes, parm with attributes
    // (87), name NAME (07), value (06), inline string MMS.
    EXPECT_EQ(hex(doc.substr(0, 4)), "03 0B 6A 00");
    // type APPLICATION exists in attribute page 1 only; NAME then stays there
    EXPECT_NE(doc.find(BIN("\x00\x01\x55\x01\x87\x07\x06\x03MMS\x00")),
              std::string::npos)
        << hex(doc);
    EXPECT_EQ(zorvtest::xml_shape(zorvtest::wbxml2xml(doc)), strip_doctype(PROV_DOC));
    wsp_free(w);
}

// Computes the MAC directly with OpenSSL, so the expected value does not come from the module
// under test. hex() puts blanks between the bytes; they are removed because the PDU carries the
// digest's 20 bytes as 40 hex digits without a gap.
std::string hmac_sha1_hex(const std::string &key, const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(data.data()), data.size(), md, &n);
    std::string h = hex(std::string(reinterpret_cast<char *>(md), n));
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    return h;
}

TEST_F(Wsp, ConnectivityDocumentCarriesReproducibleMac)
{
    // Null selects the default PIN. The cast gives both list elements the type const char *,
    // without which the braced list would have no common element type.
    for (const char *pin : {static_cast<const char *>(nullptr), "9876"}) {
        wsp_set_userpin(pin);
        wsp_t *w = parse(PROV_DOC);
        ASSERT_NE(w, nullptr);
        w->transactionid = 0x11;
        std::string pdu = pdu_of(w);
        std::string doc = wbxml_of(w);
        // The key is the PIN's text and the data is the WBXML document alone, without any of the
        // push header, so the receiver can compute it from the PDU's body.
        std::string mac = hmac_sha1_hex(pin ? pin : WSP_DEFAULT_USERPIN, doc);
        // The lengths in the expected bytes depend on these 40 digits. The value length is 1 for
        // B6, 3 for the parameter bytes, 40 for the MAC and 1 for its NUL: 45, or 0x2D. HeadersLen
        // adds the 1F and the length byte itself, giving 47, or 0x2F.
        ASSERT_EQ(mac.size(), 40u);
        // tid, push, HeadersLen, value length 45, B6, SEC=USERPIN, MAC
        std::string want = BIN("\x11\x06\x2F\x1F\x2D\xB6\x91\x81\x92") + mac +
                           BIN("\x00") + doc;
        EXPECT_EQ(hex(pdu), hex(want)) << (pin ? pin : "default");
        wsp_free(w);
    }
}

const char BROWSER_DOC[] =
    "<characteristics-list>"
    "<characteristic type=\"ADDRESS\"><parm name=\"BEARER\" value=\"GSM/CSD\"/>"
    "<parm name=\"PORT\" value=\"9201\"/><parm name=\"PROXY\" value=\"10.1.2.3\"/></characteristic>"
    "<characteristic type=\"NAME\"><parm name=\"NAME\" value=\"Op\"/></characteristic>"
    "</characteristics-list>";

// With no document type to go by, the language has to be recognised from the document itself.
TEST_F(Wsp, BrowserSettingsWithoutDoctype)
{
    const char *xml = BROWSER_DOC;
    wsp_t *w = parse(xml);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->wellknown_contenttype, WSP_CT_BROWSER_SETTINGS);
    EXPECT_EQ(vbuf_strcmp(&w->contenttype, "application/x-wap-prov.browser-settings"), 0);
    std::string doc = wbxml_of(w);
    // WBXML 1.1 with public id 1, UTF-8 and an empty string table; then the root with content
    // (45), characteristic with attributes and content (C6), the single token 06 for
    // type="ADDRESS", and the end of its attributes.
    EXPECT_EQ(hex(doc.substr(0, 8)), "01 01 6A 00 45 C6 06 01");
    // One token can stand for an attribute together with its value: after parm (87), 12 is
    // name="BEARER" and 45 is value="GSM/CSD". Both are below 0x80, so they are attribute starts
    // and not value tokens.
    EXPECT_NE(doc.find(BIN("\x87\x12\x45\x01")), std::string::npos) << hex(doc);
    // libwbxml writes this language's names in upper case and calls the
    // root (token 05) CHARACTERISTIC-LIST
    std::string decoded = upper(zorvtest::xml_shape(zorvtest::wbxml2xml(doc, "OTA")));
    // The loop ends because the replacement has an S before the hyphen and so no longer matches.
    // 19 is the length of the name searched for.
    for (size_t at; (at = decoded.find("CHARACTERISTIC-LIST")) != std::string::npos;)
        decoded.replace(at, 19, "CHARACTERISTICS-LIST");
    EXPECT_EQ(decoded, upper(zorvtest::xml_shape(xml)));
    // general form: the content type as text
    std::string pdu = pdu_of(w);
    // 1F announces a length that follows as a uintvar: 0x28 is 40, the 39 characters of the type
    // and its NUL. The comparison starts at offset 3, behind the transaction id, the type and a
    // HeadersLen of one byte.
    std::string ct = std::string("\x1F\x28") + "application/x-wap-prov.browser-settings" +
                     BIN("\x00");
    EXPECT_EQ(pdu.substr(3, ct.size()), ct);
    wsp_free(w);
}

TEST_F(Wsp, UnknownElementsAndAttributesAreLeftOut)
{
    const char xml[] =
        "<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" \"sl.dtd\">"
        "<si><indication href=\"x\" colour=\"red\"><bogus><item/>text</bogus>hello</indication></si>";
    wsp_t *w = parse(xml);
    ASSERT_NE(w, nullptr);
    // the SL table has none of these names except href: all is dropped
    EXPECT_EQ(wbxml_of(w), BIN("\x02\x06\x6A\x00"));
    // The same tree is now compiled as SI. That the names reappear shows that unknown ones are
    // filtered while compiling, not while parsing. The content type is emptied too, so that the
    // public identifier alone names the language. An unknown element goes with its whole subtree:
    // item is a known SI tag, yet it vanishes inside bogus, and so does the text there.
    vbuf_init(&w->publicid);
    vbuf_init(&w->contenttype);
    vbuf_append(&w->publicid, "-//WAPFORUM//DTD SI 1.0//EN");
    std::string doc = wbxml_of(w);
    EXPECT_EQ(zorvtest::xml_shape(zorvtest::wbxml2xml(doc)),
              "<si><indication href=\"x\">[hello]</indication></si>");
    wsp_free(w);
}

TEST_F(Wsp, BadDocumentsGiveNull)
{
    for (const char *xml : {"", "<si>", "not xml at all", "<?xml version=\"1.0\"?>"}) {
        wsp_t *w = parse(xml);
        EXPECT_EQ(w, nullptr) << xml;
        // Reached with null whenever the check above holds, so wsp_free has to accept null.
        wsp_free(w);
    }
    vbuf_t out;
    vbuf_init0(&out);
    // Neither a null tree nor a freshly created one without a root may write anything; both calls
    // share one buffer, and its length is checked once after them.
    wsp_compile(nullptr, &out);
    wsp_t *empty = wsp_create();
    wsp_compile(empty, &out);
    EXPECT_EQ(out.len, 0u);
    wsp_free(empty);
    vbuf_freeptr(&out);
}

// Every element is closed, so the document is well formed and depth is the only reason to refuse
// it. Refusal must come from parsing: a tree 100000 levels deep could exhaust the stack of any
// code that walks it recursively.
TEST_F(Wsp, DeepDocumentsAreRefusedByTheParser)
{
    std::string xml = "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"si.dtd\"><si>";
    for (int i = 0; i < 100000; i++)
        xml += "<item>";
    for (int i = 0; i < 100000; i++)
        xml += "</item>";
    EXPECT_EQ(parse(xml + "</si>"), nullptr);
}

TEST_F(Wsp, EntitiesNeverReadLocalFiles)
{
    zorvtest::TempDir dir;
    const std::string secret = "TOPSECRET-4711";
    std::string path = dir.file("secret.txt");
    // The files must really exist, or the checks below would pass merely because there was nothing
    // to read.
    ASSERT_TRUE(zorvtest::write_file(path, secret));
    std::string dtd = dir.file("evil.dtd");
    ASSERT_TRUE(zorvtest::write_file(dtd, "<!ENTITY viadtd \"" + secret + "\">"));

    // The first entry is used again at the end of the test, so it has to stay first and has to
    // remain a document that the parser accepts.
    std::string docs[] = {
        // external general entity in content and in an attribute
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"si.dtd\" [\n"
        "  <!ENTITY xxe SYSTEM \"file://" + path + "\">\n"
        "  <!ENTITY local \"fine\">\n"
        "]>\n"
        "<si><indication href=\"http://a.com/\" si-id=\"&local;\">&xxe;&local; &amp; more</indication></si>",
        // the same through a plain path
        "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"si.dtd\" [\n"
        "  <!ENTITY xxe SYSTEM \"" + path + "\">\n"
        "]>\n"
        "<si><indication href=\"http://a.com/\">x&xxe;</indication></si>",
        // an external parameter entity that would declare the entity
        "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"si.dtd\" [\n"
        "  <!ENTITY % ext SYSTEM \"" + dtd + "\"> %ext;\n"
        "]>\n"
        "<si><indication href=\"http://a.com/\">x&viadtd;</indication></si>",
        // the external DTD itself named as the system identifier
        "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"" + dtd + "\">\n"
        "<si><indication href=\"http://a.com/\">x&viadtd;</indication></si>",
    };
    for (const std::string &xml : docs) {
        wsp_t *w = parse(xml);
        if (!w)
            continue; // refusing the document is as good
        std::string pdu = pdu_of(w);
        EXPECT_EQ(pdu.find(secret), std::string::npos) << xml;
        // Looks for the beginning alone, so that a copy cut off part way is noticed too.
        EXPECT_EQ(pdu.find("TOPSECRET"), std::string::npos) << xml;
        wsp_free(w);
    }

    // internal entities are still expanded
    wsp_t *w = parse(docs[0]);
    // Here refusal is not good enough: the first document must parse. Its external entity adds
    // nothing to the text, while the internal one appears in both the attribute and the content.
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(zorvtest::xml_shape(zorvtest::wbxml2xml(wbxml_of(w))),
              "<si><indication href=\"http://a.com/\" si-id=\"fine\">[fine & more]</indication></si>");
    wsp_free(w);
}

// Entity expansion cannot blow a document up: nested entities that would
// expand to gigabytes are refused by the parser, and a few references to a
// large entity, which the parser accepts, are expanded only up to the
// module's bound (a megabyte of text for the whole document).
TEST_F(Wsp, EntityExpansionIsBounded)
{
    const std::string head = "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"si.dtd\" [\n";
    std::string nested = head + "<!ENTITY a0 \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">\n";
    // Each level refers eight times to the level below, so a11 stands for 8 to the 11th power,
    // about 8.6 billion, copies of a0, from a document of little more than a kilobyte.
    for (int i = 1; i < 12; i++) {
        std::string p = "&a" + std::to_string(i - 1) + ";";
        nested += "<!ENTITY a" + std::to_string(i) + " \"" + p + p + p + p + p + p + p + p + "\">\n";
    }
    nested += "]>\n<si><indication href=\"http://a.com/\" si-id=\"&a11;\">&a11;</indication></si>";

    // 64 KiB of text, twice in an attribute and 64 times in the element's
    // text: over 4 MiB when expanded in full
    std::string wide = head + "<!ENTITY big \"" + std::string(64 * 1024, 'x') + "\">\n" +
                       "<!ENTITY wide \"";
    // 32 references of 64 KiB make 2 MiB for each use of the outer entity, which the element's
    // text uses twice.
    for (int i = 0; i < 32; i++)
        wide += "&big;";
    wide += "\">\n]>\n<si><indication href=\"http://a.com/\" si-id=\"&big;&big;\">"
            "&wide;&wide;</indication></si>";

    {
        wsp_t *w = parse(nested);
        EXPECT_EQ(w, nullptr) << "nested expansion";
        wsp_free(w);
    }
    wsp_t *w = parse(wide);
    ASSERT_NE(w, nullptr) << "a few references to a large entity";
    std::string pdu = pdu_of(w);
    wsp_free(w);
    // The letter x occurs in neither the href nor the element and attribute names, so counting it
    // measures how much entity text was expanded.
    size_t xs = (size_t)std::count(pdu.begin(), pdu.end(), 'x');
    // the bound counts the document's other text (the href) as well
    EXPECT_GE(xs, (1u << 20) - 64) << "expanded up to the bound, not dropped";
    EXPECT_LE(xs, 1u << 20) << "expanded beyond the bound";
    // The 4096 bytes of slack cover what is not expanded text, such as the push header and the
    // tokens.
    EXPECT_LT(pdu.size(), (1u << 20) + 4096);
}

// ---- reading push PDUs back ---------------------------------------------

// The PDU in a heap block of exactly its size, so that AddressSanitizer
// sees any read past its end (a vbuf would have its NUL and spare room).
wsp_t *parse_pdu(const std::string &bytes)
{
    // Asks for one byte when the input is empty; in that case the block is not used and the reader
    // gets a vbuf without any storage.
    std::unique_ptr<char[]> block(new char[bytes.size() + (bytes.empty() ? 1 : 0)]);
    vbuf_t v;
    vbuf_init0(&v);
    if (!bytes.empty()) {
        // The bytes are copied in after vbuf_initbuf, so anything it may write to the block is
        // overwritten. The length is then set by hand, as there is no room for a terminating NUL.
        // The block is released on return, so the tree must keep its own copies.
        vbuf_initbuf(&v, block.get(), static_cast<int>(bytes.size()));
        memcpy(block.get(), bytes.data(), bytes.size());
        v.len = static_cast<uint32_t>(bytes.size());
    }
    return wsp_parse(&v);
}

std::string dump_of(const wsp_t *w)
{
    vbuf_t out;
    vbuf_init0(&out);
    wsp_dump(w, &out);
    std::string s(out.ptr, out.len);
    vbuf_freeptr(&out);
    return s;
}

// Encodes with seven bits to a byte, high bit set on all but the last: 200 becomes 81 48. It uses
// the module's own encoder and yields well-formed numbers only, so the tests of bad lengths spell
// their bytes out.
std::string uintvar(uint32_t v)
{
    vbuf_t out;
    vbuf_init0(&out);
    wap_encode_uintvar_integer(&out, v);
    std::string s(out.ptr, out.len);
    vbuf_freeptr(&out);
    return s;
}

// transaction id 1, Push, HeadersLen, the content type and headers, body
std::string push_pdu(const std::string &headers, const std::string &body)
{
    // HeadersLen counts the content type and the headers, not the body: with the single header
    // byte B0 the PDU starts 01 06 01 B0. It is computed here, so callers can pass a wrong length
    // only inside the headers.
    return BIN("\x01\x06") + uintvar(static_cast<uint32_t>(headers.size())) + headers + body;
}

// The search goes on behind the inserted text, so a replacement that contains the searched string
// is not replaced again. The searched string must not be empty, as it would match at every
// position without end.
std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

std::string bytes(const vbuf_t &v)
{
    return std::string(v.ptr, v.len);
}

// WBXML header of an SL document (public id 6, UTF-8, no string table)
const std::string SL_HEAD = BIN("\x02\x06\x6A\x00");
// WBXML header of an SI document
const std::string SI_HEAD = BIN("\x02\x05\x6A\x00");

TEST_F(Wsp, PushPdusReadBackIntoTheirTrees)
{
    // Dates come back as the bare digits of their opaque bytes, without separators and without the
    // zero fields dropped in compiling, so the expected shape is adjusted to that.
    const std::string si_shape =
        replace_all(replace_all(zorvtest::xml_shape(SI_DOC), "2002-11-28T10:50:00Z", "200211281050"),
                    "2010-06-30T00:00:00Z", "20100630");
    struct {
        const char *xml;
        wsp_ct_t ct;
        const char *contenttype, *publicid;
        std::string shape;   // of the dump
        // The system identifier is not part of the WBXML, so the dump has to make one from the
        // root element's name. PROV_DOC named prov.dtd and comes back with
        // wap-provisioningdoc.dtd.
        std::string doctype; // the dump's second line
        // False for SI, whose dates the module shows as plain digits, and for browser settings,
        // whose names the other decoder writes differently.
        bool crosscheck;     // libwbxml decodes it to the same names
    } cases[] = {
        {SI_DOC, WSP_CT_APPL_SIC, "application/vnd.wap.sic", "-//WAPFORUM//DTD SI 1.0//EN", si_shape,
         "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"http://www.wapforum.org/DTD/si.dtd\">",
         false},
        {SL_DOC, WSP_CT_APPL_SLC, "application/vnd.wap.slc", "-//WAPFORUM//DTD SL 1.0//EN",
         zorvtest::xml_shape(SL_DOC),
         "<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" \"http://www.wapforum.org/DTD/sl.dtd\">",
         true},
        {PROV_DOC, WSP_CT_APPL_WAP_WBXML, "application/vnd.wap.connectivity-wbxml",
         "-//WAPFORUM//DTD PROV 1.0//EN", zorvtest::xml_shape(PROV_DOC),
         "<!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\" "
         "\"http://www.wapforum.org/DTD/wap-provisioningdoc.dtd\">",
         true},
        {BROWSER_DOC, static_cast<wsp_ct_t>(WSP_CT_BROWSER_SETTINGS),
         "application/x-wap-prov.browser-settings", "", zorvtest::xml_shape(BROWSER_DOC),
         "<!DOCTYPE characteristics-list SYSTEM "
         "\"http://www.wapforum.org/DTD/characteristics-list.dtd\">",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.contenttype);
        wsp_t *w = parse(c.xml);
        ASSERT_NE(w, nullptr);
        // Differs from the default of 0, so the check below shows that the id was really read.
        w->transactionid = 0x21;
        std::string pdu = pdu_of(w);
        std::string doc = wbxml_of(w);
        wsp_t *back = parse_pdu(pdu);
        ASSERT_NE(back, nullptr) << hex(pdu);
        EXPECT_EQ(back->transactionid, 0x21);
        EXPECT_EQ(back->pdutype, WSP_PDU_PUSH);
        EXPECT_EQ(back->wellknown_contenttype, c.ct);
        EXPECT_EQ(bytes(back->contenttype), c.contenttype);
        EXPECT_EQ(bytes(back->contenttype_params), bytes(w->contenttype_params));
        EXPECT_EQ(bytes(back->headers), "");
        EXPECT_EQ(bytes(back->publicid), c.publicid);
        // 106 is the registered number of UTF-8, the 0x6A in the WBXML header.
        EXPECT_EQ(back->charset, 106);
        // the same PDU again, the MAC of a connectivity document included
        EXPECT_EQ(hex(pdu_of(back)), hex(pdu));

        std::string dump = dump_of(back);
        EXPECT_EQ(dump.substr(0, dump.find('\n') + 1), "<?xml version=\"1.0\"?>\n");
        std::string second = dump.substr(dump.find('\n') + 1);
        EXPECT_EQ(second.substr(0, second.find('\n')), c.doctype);
        EXPECT_EQ(zorvtest::xml_shape(dump), c.shape) << dump;
        if (c.crosscheck) {
            EXPECT_EQ(zorvtest::xml_shape(dump), zorvtest::xml_shape(zorvtest::wbxml2xml(doc)));
        }
        // the dump is a document of ours again, with the same WBXML
        wsp_t *again = parse(dump);
        ASSERT_NE(again, nullptr) << dump;
        // For SI this needs the encoder to take the bare digits as a date too: 200211281050 must
        // become the same six opaque bytes as the original timestamp.
        EXPECT_EQ(hex(wbxml_of(again)), hex(doc));
        wsp_free(again);
        wsp_free(back);
        wsp_free(w);
    }
}

TEST_F(Wsp, PushPduContentTypeForms)
{
    const std::string mac = BIN("\x91\x81\x92") + std::string(40, 'A') + BIN("\x00");
    // Two bytes and 117 letters make 119; with the 19 bytes of the type's text and its NUL the
    // value is 138 bytes long, which as a uintvar takes two bytes, 81 0A.
    const std::string longparams = BIN("\x81\xEA") + std::string(117, 'p');
    struct {
        // One row for each way to write a content type. For example 05 02 02 01 81 EA AF 84 is a
        // value of five bytes: a long integer of two bytes, 0x201, and the parameters 81 EA; AF 84
        // lies beyond it and belongs to the headers. Text starting with a byte above 0x7F has the
        // quote 7F in front, which is not part of the type.
        const char *what;
        std::string header; // content type and headers
        int ct;
        std::string contenttype, params, headers;
    } cases[] = {
        {"short integer", BIN("\xB0"), 48, "application/vnd.wap.slc", "", ""},
        {"short integer, headers", BIN("\xB0\xAF\x84"), 48, "application/vnd.wap.slc", "",
         BIN("\xAF\x84")},
        {"text", BIN("application/vnd.wap.slc\x00"), 0, "application/vnd.wap.slc", "", ""},
        {"quoted text", BIN("\x7F\xC3\xA9/x\x00\xAF\x84"), 0, "\xC3\xA9/x", "", BIN("\xAF\x84")},
        {"browser settings text", BIN("application/x-wap-prov.browser-settings\x00"), 1,
         "application/x-wap-prov.browser-settings", "", ""},
        {"short length, number", BIN("\x03\xB0\x81\xEA"), 48, "application/vnd.wap.slc",
         BIN("\x81\xEA"), ""},
        {"short length, long integer", BIN("\x05\x02\x02\x01\x81\xEA\xAF\x84"), 0x201, "*/*",
         BIN("\x81\xEA"), BIN("\xAF\x84")},
        {"short length, text", BIN("\x07text/x\x00"), 0, "text/x", "", ""},
        {"general form, MAC", BIN("\x1F\x2D\xB6") + mac, 54,
         "application/vnd.wap.connectivity-wbxml", mac, ""},
        {"general form, two-byte length",
         BIN("\x1F\x81\x0A") + BIN("application/x-long\x00") + longparams + BIN("\xAF\x84"), 0,
         "application/x-long", longparams, BIN("\xAF\x84")},
    };
    // An sl element without attributes or content. Public id 6 selects the token table, so the
    // document can be read even where the content type, like text/x, says nothing about the
    // language.
    const std::string body = SL_HEAD + BIN("\x05");
    for (const auto &c : cases) {
        wsp_t *w = parse_pdu(push_pdu(c.header, body));
        ASSERT_NE(w, nullptr) << c.what;
        EXPECT_EQ(static_cast<int>(w->wellknown_contenttype), c.ct) << c.what;
        EXPECT_EQ(bytes(w->contenttype), c.contenttype) << c.what;
        EXPECT_EQ(hex(bytes(w->contenttype_params)), hex(c.params)) << c.what;
        EXPECT_EQ(hex(bytes(w->headers)), hex(c.headers)) << c.what;
        EXPECT_EQ(zorvtest::xml_shape(dump_of(w)), "<sl></sl>") << c.what;
        wsp_free(w);
    }
}

TEST_F(Wsp, PushPduOpaqueComesBackAsDigitPairs)
{
    // The bodies start at the si tag (45) and leave out its END, which is added when the PDU is
    // put together. Those with 86 have an indication without content, those with C6 one with
    // content.
    struct {
        std::string body;
        std::string shape;
    } cases[] = {
        // an SI date
        {BIN("\x45\x86\x0B\x03x\x00\x0A\xC3\x06\x20\x02\x11\x28\x10\x50\x01"),
         "<si><indication href=\"x\" created=\"200211281050\"></indication></si>"},
        // bytes that are not two decimal digits
        {BIN("\x45\x86\x0B\x03x\x00\x10\xC3\x02\xAB\x0C\x01"),
         "<si><indication href=\"x\" si-expires=\"AB0C\"></indication></si>"},
        // empty, and after an inline string in the same value
        {BIN("\x45\x86\x0A\xC3\x00\x11\x03id-\x00\xC3\x01\x42\x01"),
         "<si><indication created=\"\" si-id=\"id-42\"></indication></si>"},
        // in element content, joined to the text before it
        {BIN("\x45\xC6\x0B\x03x\x00\x01\x03on \x00\xC3\x02\x12\x34\x01"),
         "<si><indication href=\"x\">[on 1234]</indication></si>"},
    };
    for (const auto &c : cases) {
        wsp_t *w = parse_pdu(push_pdu(BIN("\xAE"), SI_HEAD + c.body + BIN("\x01")));
        ASSERT_NE(w, nullptr) << hex(c.body);
        EXPECT_EQ(zorvtest::xml_shape(dump_of(w)), c.shape);
        wsp_free(w);
    }
}

TEST_F(Wsp, PushPduUnsupportedTokenEndsTheRead)
{
    zorvtest::LogCapture logs(XLOG_WARNING);
    // The global tokens of WBXML except the four that the reader handles: SWITCH_PAGE (00), END
    // (01), inline string (03) and opaque data (C3).
    const unsigned char tokens[] = {0x02, 0x04, 0x40, 0x41, 0x42, 0x43, 0x44, 0x80,
                                    0x81, 0x82, 0x83, 0x84, 0xC0, 0xC1, 0xC2, 0xC4};
    for (unsigned char t : tokens) {
        std::string tok(1, static_cast<char>(t));
        // Bytes that follow the token, so that the refusal comes from the token itself and not
        // from the document ending there.
        std::string rest = BIN("\x05\x00\x00\x01\x01\x01");
        struct {
            const char *where;
            std::string body;
        } places[] = {
            {"before the root", tok + BIN("\x45") + rest},
            {"in content", BIN("\x45") + tok + rest},
            {"in an attribute", BIN("\x45\x86\x0B") + tok + rest},
        };
        for (const auto &p : places) {
            logs.begin();
            wsp_t *w = parse_pdu(push_pdu(BIN("\xAE"), SI_HEAD + p.body));
            std::string log = logs.end();
            EXPECT_EQ(w, nullptr) << int(t) << " " << p.where;
            EXPECT_EQ(log, "wsp_parse: unsupported token " + std::to_string(t) + "\n") << p.where;
            wsp_free(w);
        }
    }
}

TEST_F(Wsp, PushPduCutAtAnyByteIsRefused)
{
    zorvtest::LogCapture logs(XLOG_WARNING);
    std::vector<std::string> pdus;
    for (const char *xml : {SI_DOC, SL_DOC, PROV_DOC, static_cast<const char *>(BROWSER_DOC)}) {
        wsp_t *w = parse(xml);
        ASSERT_NE(w, nullptr);
        pdus.push_back(pdu_of(w));
        wsp_free(w);
    }
    // Adds forms that the compiled documents lack: a two-byte value length, headers behind the
    // content type, and opaque data in both an attribute and the content. The 119 letters again
    // bring the value to 138 bytes.
    pdus.push_back(push_pdu(BIN("\x1F\x81\x0A") + BIN("application/x-long\x00") +
                                std::string(119, 'p') + BIN("\xAF\x84"),
                            SI_HEAD + BIN("\x45\xC6\x0A\xC3\x02\x12\x34\x01\xC3\x01\x56\x01\x01")));
    for (const std::string &pdu : pdus) {
        // The complete PDU must be readable first; only then does a refused prefix show the effect
        // of the cut.
        wsp_t *whole = parse_pdu(pdu);
        ASSERT_NE(whole, nullptr) << hex(pdu);
        wsp_free(whole);
        logs.begin();
        for (size_t n = 0; n < pdu.size(); n++) {
            wsp_t *w = parse_pdu(pdu.substr(0, n));
            EXPECT_EQ(w, nullptr) << n << " of " << hex(pdu);
            wsp_free(w);
        }
        // one clear warning for each cut
        std::vector<std::string> lines = zorvtest::split_lines(logs.end());
        // There is one prefix for each length from 0 to one less than the full size, so the number
        // of warnings must equal the size of the PDU.
        EXPECT_EQ(lines.size(), pdu.size());
        for (const std::string &l : lines)
            EXPECT_EQ(l.rfind("wsp_parse: ", 0), 0u) << l;
    }
}

TEST_F(Wsp, MalformedPushPdusAreRefused)
{
    const std::string sl = SL_HEAD + BIN("\x05");
    // 0x48 is item with content, and the ENDs balance the root and all items, so nothing but the
    // depth is wrong with this body.
    std::string deep = BIN("\x45") + std::string(100000, '\x48') + std::string(100001, '\x01');
    struct {
        const char *what;
        std::string pdu;
        // Part of the expected message. Offsets count from the start of the PDU: four bytes of
        // push header and four of WBXML header put the unknown tag at offset 8. The lengths sit on
        // both sides of the 32-bit limit: 90 80 80 80 00 is 2 to the 32nd power and does not fit,
        // while 8F FF FF FF 7F is 4294967295, which fits but exceeds the bytes at hand.
        const char *warning;
    } cases[] = {
        {"empty", "", "transaction id cut short at offset 0"},
        {"not a push", BIN("\x01\x07\x01\xB0") + sl, "PDU type 7 is not a push"},
        {"HeadersLen of six bytes", BIN("\x01\x06\x81\x81\x81\x81\x81\x01\xB0") + sl,
         "HeadersLen at offset 2 is a uintvar of more than 5 bytes"},
        {"HeadersLen beyond 32 bits", BIN("\x01\x06\x90\x80\x80\x80\x00\xB0") + sl,
         "HeadersLen at offset 2 does not fit in 32 bits"},
        {"absurd HeadersLen", BIN("\x01\x06\x8F\xFF\xFF\xFF\x7F\xB0") + sl,
         "HeadersLen 4294967295 at offset 2 exceeds the"},
        {"value length beyond the headers", push_pdu(BIN("\x1E\xB0"), sl),
         "content type length 30 exceeds the 1 header bytes left"},
        {"absurd general value length", push_pdu(BIN("\x1F\x8F\xFF\xFF\xFF\x7F\xB0"), sl),
         "content type length 4294967295 exceeds"},
        {"general value length of six bytes", push_pdu(BIN("\x1F\x81\x81\x81\x81\x81\x01\xB0"), sl),
         "content type length at offset 4 is a uintvar of more than 5 bytes"},
        {"content type text without its end", push_pdu("text/x", sl), "has no end"},
        {"empty content type value", push_pdu(BIN("\x00"), sl), "content type cut short"},
        {"content type value begins with 0", push_pdu(BIN("\x01\x00"), sl),
         "content type value begins with 0"},
        {"long content type number", push_pdu(BIN("\x06\x05\x01\x02\x03\x04\x05"), sl),
         "content type number of 5 bytes"},
        {"content type number too big", push_pdu(BIN("\x05\x04\xFF\xFF\xFF\xFF"), sl),
         "content type number 4294967295 out of range"},
        {"public id index beyond the table", push_pdu(BIN("\xB0"), BIN("\x02\x00\x28\x6A\x04" "abc\x00\x05")),
         "public id at string table offset 40 outside the table of 4 bytes"},
        {"public id index at the table's end", push_pdu(BIN("\xB0"), BIN("\x02\x00\x04\x6A\x04" "abc\x00\x05")),
         "public id at string table offset 4 outside the table of 4 bytes"},
        {"public id string without its end", push_pdu(BIN("\xB0"), BIN("\x02\x00\x00\x6A\x03" "abc\x05")),
         "public id at string table offset 0 outside the table of 3 bytes"},
        {"absurd string table length", push_pdu(BIN("\xB0"), BIN("\x02\x06\x6A\x8F\xFF\xFF\xFF\x7F\x05")),
         "string table length 4294967295"},
        {"public id of six bytes", push_pdu(BIN("\xB0"), BIN("\x02\x81\x81\x81\x81\x81\x06\x6A\x00\x05")),
         "public id at offset 5 is a uintvar of more than 5 bytes"},
        {"absurd opaque length",
         push_pdu(BIN("\xAE"), SI_HEAD + BIN("\x45\x86\x0A\xC3\x8F\xFF\xFF\xFF\x7F\x01\x01")),
         "opaque length 4294967295"},
        {"two-byte charset", push_pdu(BIN("\xB0"), BIN("\x02\x06\x87\x77\x00\x05")),
         "charset 1015 is not supported"},
        {"no table", push_pdu(BIN("\x83"), BIN("\x02\x09\x6A\x00\x05")),
         "no token table for public id 9 and content type */*"},
        {"unknown tag", push_pdu(BIN("\xB0"), SL_HEAD + BIN("\x06")),
         "unknown tag token 6 in code page 0 at offset 8"},
        {"unknown code page", push_pdu(BIN("\xB0"), SL_HEAD + BIN("\x00\x07\x05")),
         "unknown tag token 5 in code page 7"},
        {"unknown attribute", push_pdu(BIN("\xB0"), SL_HEAD + BIN("\x85\x20\x01")),
         "unknown attribute token 32 in code page 0"},
        {"unknown attribute value",
         push_pdu(BIN("\xAE"), SI_HEAD + BIN("\x45\x86\x0B\x90\x01\x01")),
         "unknown attribute value token 144 in code page 0"},
        {"value before any attribute", push_pdu(BIN("\xB0"), SL_HEAD + BIN("\x85\x03x\x00\x01")),
         "attribute value before any attribute"},
        {"text before the root", push_pdu(BIN("\xB0"), SL_HEAD + BIN("\x03x\x00\x05")),
         "token 3 outside the root element"},
        {"END before the root", push_pdu(BIN("\xB0"), SL_HEAD + BIN("\x01\x05")),
         "token 1 outside the root element"},
        {"no root element", push_pdu(BIN("\xB0"), SL_HEAD), "document body cut short"},
        {"bytes after the root", push_pdu(BIN("\xB0"), sl + BIN("\x05")),
         "1 bytes after the root element"},
        {"element without its END", push_pdu(BIN("\xAE"), SI_HEAD + BIN("\x45\x46")),
         "element content cut short"},
        {"deep nest", push_pdu(BIN("\xAE"), SI_HEAD + deep), "elements nested deeper than 256"},
    };
    zorvtest::LogCapture logs(XLOG_WARNING);
    for (const auto &c : cases) {
        logs.begin();
        wsp_t *w = parse_pdu(c.pdu);
        std::string log = logs.end();
        EXPECT_EQ(w, nullptr) << c.what;
        EXPECT_NE(log.find(c.warning), std::string::npos) << c.what << ": " << log;
        // Exactly one line: the error is reported where it is found and not again on the way out
        // of nested elements.
        EXPECT_EQ(zorvtest::split_lines(log).size(), 1u) << c.what << ": " << log;
        wsp_free(w);
    }
}

TEST_F(Wsp, PushPduNestingUpToTheBound)
{
    // root plus 255 items is the deepest document read
    std::string body = SI_HEAD + BIN("\x45") + std::string(255, '\x48') + BIN("\x03z\x00") +
                       std::string(256, '\x01');
    wsp_t *w = parse_pdu(push_pdu(BIN("\xAE"), body));
    ASSERT_NE(w, nullptr);
    std::string dump = dump_of(w);
    // The dump indents by two blanks a level, so the innermost of the 255 items, with the root at
    // level 0, stands behind 510 blanks.
    EXPECT_NE(dump.find(std::string(2 * 255, ' ') + "<item>z</item>"), std::string::npos);
    wsp_t *again = parse(dump);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(hex(wbxml_of(again)), hex(body));
    wsp_free(again);
    wsp_free(w);
}

TEST_F(Wsp, PushPduPublicIdFromTheStringTable)
{
    const std::string browser = BIN("application/x-wap-prov.browser-settings\x00");
    struct {
        const char *what;
        // A public id of 0 means that an offset into the string table follows. In the first row
        // the table has 0x1C, or 28, bytes: 27 characters and the NUL. In the second the offset 4
        // skips "junk". Both use content type 83, which names no language, so the table has to be
        // found through the string.
        std::string header, wbxml;
        const char *publicid;
        const char *doctype;
    } cases[] = {
        {"at the start", BIN("\x83"),
         BIN("\x02\x00\x00\x6A\x1C-//WAPFORUM//DTD SI 1.0//EN\x00\x45\x86\x0B\x03x\x00\x01\x01"),
         "-//WAPFORUM//DTD SI 1.0//EN",
         "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"http://www.wapforum.org/DTD/si.dtd\">"},
        {"inside", BIN("\x83"),
         BIN("\x02\x00\x04\x6A\x20junk-//WAPFORUM//DTD SI 1.0//EN\x00\x45\x86\x0B\x03x\x00\x01\x01"),
         "-//WAPFORUM//DTD SI 1.0//EN",
         "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"http://www.wapforum.org/DTD/si.dtd\">"},
        // unknown identifier: the table comes from the content type
        {"unknown", browser, BIN("\x01\x00\x00\x6A\x05-//X\x00\x05"), "-//X",
         "<!DOCTYPE characteristics-list PUBLIC \"-//X\" "
         "\"http://www.wapforum.org/DTD/characteristics-list.dtd\">"},
        // not a public identifier XML allows: left out of the document type
        {"not XML", browser, BIN("\x01\x00\x00\x6A\x05\"><x\x00\x05"), "\"><x",
         "<!DOCTYPE characteristics-list SYSTEM "
         "\"http://www.wapforum.org/DTD/characteristics-list.dtd\">"},
    };
    for (const auto &c : cases) {
        wsp_t *w = parse_pdu(push_pdu(c.header, c.wbxml));
        ASSERT_NE(w, nullptr) << c.what;
        EXPECT_EQ(bytes(w->publicid), c.publicid) << c.what;
        std::string dump = dump_of(w);
        std::string second = dump.substr(dump.find('\n') + 1);
        EXPECT_EQ(second.substr(0, second.find('\n')), c.doctype) << c.what;
        // The dump must still be readable XML, also for the identifier that contains a quote and
        // angle brackets.
        EXPECT_NE(zorvtest::xml_shape(dump), "") << dump;
        wsp_free(w);
    }
}

TEST_F(Wsp, PushPduOfWbxml10HasNoCharset)
{
    // version 0: public id, string table, body; no charset between them
    std::string doc = BIN("\x00\x05\x00\x45\xC6\x0B\x03x\x00\x01\x03hi\x00\x01\x01");
    wsp_t *w = parse_pdu(push_pdu(BIN("\xAE"), doc));
    ASSERT_NE(w, nullptr);
    // 0 records that the document named no charset.
    EXPECT_EQ(w->charset, 0);
    EXPECT_EQ(zorvtest::xml_shape(dump_of(w)), "<si><indication href=\"x\">[hi]</indication></si>");
    EXPECT_EQ(zorvtest::xml_shape(dump_of(w)), zorvtest::xml_shape(zorvtest::wbxml2xml(doc)));
    wsp_free(w);
}

TEST_F(Wsp, DumpEscapesTextByTheDocumentCharset)
{
    struct {
        const char *what;
        // 4 is the registered number of ISO-8859-1 and 0x6A that of UTF-8.
        std::string charset;     // uintvar
        std::string text;        // as in the document
        const char *written;     // in the dump
        std::string utf8;        // read back
    } cases[] = {
        {"ISO-8859-1", BIN("\x04"), "caf\xE9 <&>\"'", "caf&#xE9; &lt;&amp;&gt;&quot;&apos;",
         "caf\xC3\xA9 <&>\"'"},
        {"UTF-8", BIN("\x6A"), "caf\xC3\xA9 <&>", "caf\xC3\xA9 &lt;&amp;&gt;", "caf\xC3\xA9 <&>"},
    };
    for (const auto &c : cases) {
        // The same string serves as the si-id value and as the element's text, so both places are
        // checked for the same escaping.
        std::string str = BIN("\x03") + c.text + BIN("\x00");
        std::string doc = BIN("\x02\x05") + c.charset + BIN("\x00\x45\xC6\x11") + str +
                          BIN("\x01") + str + BIN("\x01\x01");
        wsp_t *w = parse_pdu(push_pdu(BIN("\xAE"), doc));
        ASSERT_NE(w, nullptr) << c.what;
        std::string dump = dump_of(w);
        EXPECT_NE(dump.find(std::string("si-id=\"") + c.written + "\">" + c.written + "</indication>"),
                  std::string::npos)
            << c.what << ": " << dump;
        // The dump declares no encoding, so XML readers take it as UTF-8. A lone Latin-1 byte E9
        // would be invalid there; written as a character reference it comes back as the two bytes
        // C3 A9.
        wsp_t *again = parse(dump);
        ASSERT_NE(again, nullptr) << dump;
        // Goes down the tree by position: the first child of si is the indication, whose first
        // attribute is si-id and whose first child is the text node. pbuf_getat does not know the
        // element type, hence the casts.
        const node_t *ind = static_cast<const node_t *>(pbuf_getat(again->tree->children, 0));
        const attribute_t *id = static_cast<const attribute_t *>(pbuf_getat(ind->attributes, 0));
        const node_t *text = static_cast<const node_t *>(pbuf_getat(ind->children, 0));
        EXPECT_EQ(bytes(id->value), c.utf8) << c.what;
        EXPECT_EQ(bytes(text->body), c.utf8) << c.what;
        wsp_free(again);
        wsp_free(w);
    }
    // A null tree and one without a root both give empty text, with not even the XML declaration.
    EXPECT_EQ(dump_of(nullptr), "");
    wsp_t *empty = wsp_create();
    EXPECT_EQ(dump_of(empty), "");
    wsp_free(empty);
}

} // namespace
