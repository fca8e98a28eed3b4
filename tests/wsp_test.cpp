#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "memory.h"
#include "testutil.h"
#include "vbuf.h"
#include "wap.h"
#include "wbxmlcheck.h"
#include "wsp.h"

#define BIN(lit) std::string(lit, sizeof(lit) - 1)

namespace {

class Wsp : public ::testing::Test {
protected:
    void SetUp() override { wsp_init(); }
    void TearDown() override
    {
        wsp_set_userpin(nullptr);
        wsp_shutdown();
    }
};

wsp_t *parse(const std::string &xml)
{
    vbuf_t *v = vbuf_createbuf2(xml.data(), static_cast<int>(xml.size()));
    wsp_t *w = wsp_parsexml(v);
    vbuf_destroy(v);
    return w;
}

std::string wbxml_of(wsp_t *w)
{
    vbuf_t out;
    vbuf_init0(&out);
    wbxml_compile(w, &out);
    std::string s(out.ptr, out.len);
    vbuf_freeptr(&out);
    return s;
}

std::string pdu_of(wsp_t *w)
{
    vbuf_t out;
    vbuf_init0(&out);
    wsp_compile(w, &out);
    std::string s(out.ptr, out.len);
    vbuf_freeptr(&out);
    return s;
}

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

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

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
    EXPECT_STREQ(wsp_getcontenttype(3), "*/*");
    EXPECT_STREQ(wap_publicid_find(5), "-//WAPFORUM//DTD SI 1.0//EN");
    EXPECT_STREQ(wap_publicid_find(6), "-//WAPFORUM//DTD SL 1.0//EN");
    EXPECT_STREQ(wap_publicid_find(11), "-//WAPFORUM//DTD PROV 1.0//EN");
    EXPECT_STREQ(wap_publicid_find(1), "unknown");
    ASSERT_NE(wbxml_findtable("-//WAPFORUM//DTD PROV 1.0//EN"), nullptr);
    EXPECT_EQ(wbxml_findtable("-//WAPFORUM//DTD PROV 1.0//EN")->publicid, 11);
    EXPECT_EQ(wbxml_findtable("application/x-wap-prov.browser-settings")->publicid, 1);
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
    EXPECT_EQ(hex(doc.substr(0, 6)), "02 05 6A 00 45 C6");
    // the address: prefix token, host, ".com/" token, path
    std::string href = BIN("\x0F\x03shop\x00\x85\x03" "deals/today\x00");
    EXPECT_NE(doc.find(href), std::string::npos) << hex(doc);
    EXPECT_NE(doc.find(BIN("\x10\xC3\x04\x20\x10\x06\x30")), std::string::npos);
    EXPECT_NE(doc.find(BIN("\x0A\xC3\x06\x20\x02\x11\x28\x10\x50")), std::string::npos);
    EXPECT_EQ(zorvtest::xml_shape(zorvtest::wbxml2xml(doc)), strip_doctype(SI_DOC));

    std::string pdu = pdu_of(w);
    EXPECT_EQ(hex(pdu.substr(0, 4)), "00 06 01 AE");
    EXPECT_EQ(pdu.substr(4), doc);
    wsp_free(w);
}

TEST_F(Wsp, ServiceLoadingCompilesAndDecodesBack)
{
    wsp_t *w = parse(SL_DOC);
    ASSERT_NE(w, nullptr);
    w->transactionid = 9;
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
    EXPECT_EQ(hex(doc.substr(0, 4)), "03 0B 6A 00");
    // type APPLICATION exists in attribute page 1 only; NAME then stays there
    EXPECT_NE(doc.find(BIN("\x00\x01\x55\x01\x87\x07\x06\x03MMS\x00")),
              std::string::npos)
        << hex(doc);
    EXPECT_EQ(zorvtest::xml_shape(zorvtest::wbxml2xml(doc)), strip_doctype(PROV_DOC));
    wsp_free(w);
}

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
    for (const char *pin : {static_cast<const char *>(nullptr), "9876"}) {
        wsp_set_userpin(pin);
        wsp_t *w = parse(PROV_DOC);
        ASSERT_NE(w, nullptr);
        w->transactionid = 0x11;
        std::string pdu = pdu_of(w);
        std::string doc = wbxml_of(w);
        std::string mac = hmac_sha1_hex(pin ? pin : WSP_DEFAULT_USERPIN, doc);
        ASSERT_EQ(mac.size(), 40u);
        // tid, push, HeadersLen, value length 45, B6, SEC=USERPIN, MAC
        std::string want = BIN("\x11\x06\x2F\x1F\x2D\xB6\x91\x81\x92") + mac +
                           BIN("\x00") + doc;
        EXPECT_EQ(hex(pdu), hex(want)) << (pin ? pin : "default");
        wsp_free(w);
    }
}

TEST_F(Wsp, BrowserSettingsWithoutDoctype)
{
    const char xml[] =
        "<characteristics-list>"
        "<characteristic type=\"ADDRESS\"><parm name=\"BEARER\" value=\"GSM/CSD\"/>"
        "<parm name=\"PORT\" value=\"9201\"/><parm name=\"PROXY\" value=\"10.1.2.3\"/></characteristic>"
        "<characteristic type=\"NAME\"><parm name=\"NAME\" value=\"Op\"/></characteristic>"
        "</characteristics-list>";
    wsp_t *w = parse(xml);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->wellknown_contenttype, WSP_CT_BROWSER_SETTINGS);
    EXPECT_EQ(vbuf_strcmp(&w->contenttype, "application/x-wap-prov.browser-settings"), 0);
    std::string doc = wbxml_of(w);
    EXPECT_EQ(hex(doc.substr(0, 8)), "01 01 6A 00 45 C6 06 01");
    EXPECT_NE(doc.find(BIN("\x87\x12\x45\x01")), std::string::npos) << hex(doc);
    // libwbxml writes this language's names in upper case and calls the
    // root (token 05) CHARACTERISTIC-LIST
    std::string decoded = upper(zorvtest::xml_shape(zorvtest::wbxml2xml(doc, "OTA")));
    for (size_t at; (at = decoded.find("CHARACTERISTIC-LIST")) != std::string::npos;)
        decoded.replace(at, 19, "CHARACTERISTICS-LIST");
    EXPECT_EQ(decoded, upper(zorvtest::xml_shape(xml)));
    // general form: the content type as text
    std::string pdu = pdu_of(w);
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
        wsp_free(w);
    }
    vbuf_t out;
    vbuf_init0(&out);
    wsp_compile(nullptr, &out);
    wsp_t *empty = wsp_create();
    wsp_compile(empty, &out);
    EXPECT_EQ(out.len, 0u);
    wsp_free(empty);
    vbuf_freeptr(&out);
}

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
    ASSERT_TRUE(zorvtest::write_file(path, secret));
    std::string dtd = dir.file("evil.dtd");
    ASSERT_TRUE(zorvtest::write_file(dtd, "<!ENTITY viadtd \"" + secret + "\">"));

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
        EXPECT_EQ(pdu.find("TOPSECRET"), std::string::npos) << xml;
        wsp_free(w);
    }

    // internal entities are still expanded
    wsp_t *w = parse(docs[0]);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(zorvtest::xml_shape(zorvtest::wbxml2xml(wbxml_of(w))),
              "<si><indication href=\"http://a.com/\" si-id=\"fine\">[fine & more]</indication></si>");
    wsp_free(w);
}

TEST_F(Wsp, EntityExpansionIsBounded)
{
    std::string xml = "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"si.dtd\" [\n"
                      "<!ENTITY a0 \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">\n";
    for (int i = 1; i < 12; i++) {
        std::string p = "&a" + std::to_string(i - 1) + ";";
        xml += "<!ENTITY a" + std::to_string(i) + " \"" + p + p + p + p + p + p + p + p + "\">\n";
    }
    xml += "]>\n<si><indication href=\"http://a.com/\" si-id=\"&a11;\">&a11;</indication></si>";
    wsp_t *w = parse(xml);
    if (w) {
        std::string pdu = pdu_of(w);
        EXPECT_LT(pdu.size(), 4u << 20);
        wsp_free(w);
    }
}

} // namespace
