/*
 * Converts XML push documents to WBXML inside WSP push PDUs, and reads such PDUs back into trees
 * that can be printed as XML. On the way out, wsp_parsexml builds a node tree and wsp_compile
 * tokenises it and puts the push header in front. On the way in, wsp_parse checks and decodes a
 * PDU into the same kind of tree, and wsp_dump prints it. Both directions use the token tables
 * made by wsp_init, so that must run first. The tables have no lock of their own; the user PIN has
 * one.
 */
#include "wsp.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "log.h"
#include "memory.h"
#include "pbuf.h"
#include "string.h"
#include "vbuf.h"
#include "wap.h"
#include "xmltext.h"

namespace {

const char PUBLICID_SI[] = "-//WAPFORUM//DTD SI 1.0//EN";
const char PUBLICID_SL[] = "-//WAPFORUM//DTD SL 1.0//EN";
const char PUBLICID_PROV[] = "-//WAPFORUM//DTD PROV 1.0//EN";

// Entity references a push initiator writes in its document are expanded
// here, by us, within these bounds; the parser itself substitutes nothing
// and loads nothing.
constexpr size_t ENTITY_MAX_BYTES = 1 << 20;

// Null until wsp_init and again after wsp_shutdown. Pointers returned by wbxml_findtable point
// into this list and end with it.
pbuf_t *tables;

// Guards userpin, which may be set while another thread compiles a document.
std::mutex userpin_lock;
std::string userpin = WSP_DEFAULT_USERPIN;

// ---- token tables ----------------------------------------------------

int tok(int page, int byte)
{
    // Page and byte make one number, so tok(1, 0x55) is 0x10055 and equal bytes on different pages
    // stay distinct.
    return (page << 16) | byte;
}

int tok_page(int token)
{
    return token >> 16;
}

int tok_byte(int token)
{
    return token & 0xFF;
}

// Destructor for the tag and value lists, which share one entry type; the attribute list needs its
// own because its entries also hold a prefix.
void free_token(void *p)
{
    wbxml_token_t *t = static_cast<wbxml_token_t *>(p);
    vbuf_freeptr(&t->name);
    zorv_free(t);
}

void free_attribute_token(void *p)
{
    wbxml_attribute_token_t *t = static_cast<wbxml_attribute_token_t *>(p);
    vbuf_freeptr(&t->name);
    vbuf_freeptr(&t->prefix);
    zorv_free(t);
}

void free_table(void *p)
{
    wbxml_symboltable_t *t = static_cast<wbxml_symboltable_t *>(p);
    vbuf_freeptr(&t->name);
    pbuf_free(t->tagnames);
    pbuf_free(t->attributes);
    pbuf_free(t->values);
    zorv_free(t);
}

// Collects one table. It has no destructor: the finished table leaves through t, and wsp_init
// hands it over to the global list.
struct TableBuilder {
    wbxml_symboltable_t *t;

    TableBuilder(int publicid, const char *name)
    {
        t = static_cast<wbxml_symboltable_t *>(zorv_calloc(1, sizeof(wbxml_symboltable_t)));
        t->publicid = publicid;
        vbuf_init0(&t->name);
        vbuf_append(&t->name, name);
        t->tagnames = pbuf_create(16, 16, free_token);
        t->attributes = pbuf_create(64, 64, free_attribute_token);
        t->values = pbuf_create(32, 32, free_token);
    }

    // Order within a list matters to the lookups: when a tag is not on the current page,
    // node_compile takes the last entry of that name.
    void add_token(pbuf_t *list, int page, int byte, const char *text)
    {
        wbxml_token_t *e = static_cast<wbxml_token_t *>(zorv_calloc(1, sizeof(wbxml_token_t)));
        e->token = tok(page, byte);
        vbuf_init0(&e->name);
        vbuf_append(&e->name, text);
        pbuf_append(list, e);
    }

    void tag(int page, int byte, const char *name) { add_token(t->tagnames, page, byte, name); }

    // Numbers the names upward from first, so inserting one in the middle shifts the bytes of all
    // that follow in the call.
    void tags(int page, int first, std::initializer_list<const char *> names)
    {
        for (const char *n : names)
            tag(page, first++, n);
    }

    // prefix is the start of the value that the token already stands for. An empty prefix makes a
    // token for the bare name, with the whole value written after it.
    void attr(int page, int byte, const char *name, const char *prefix = "", int flags = 0)
    {
        wbxml_attribute_token_t *e =
            static_cast<wbxml_attribute_token_t *>(zorv_calloc(1, sizeof(wbxml_attribute_token_t)));
        e->token = tok(page, byte);
        e->flags = flags;
        vbuf_init0(&e->name);
        vbuf_append(&e->name, name);
        vbuf_init0(&e->prefix);
        vbuf_append(&e->prefix, prefix);
        pbuf_append(t->attributes, e);
    }

    // consecutive tokens for one attribute name, each with its own value start
    void attrs(int page, int first, const char *name, std::initializer_list<const char *> prefixes)
    {
        for (const char *p : prefixes)
            attr(page, first++, name, p);
    }

    // Value tokens must be 0x80 or above, because read_attributes takes lower bytes as the start
    // of a new attribute.
    void values(int page, int first, std::initializer_list<const char *> texts)
    {
        for (const char *v : texts)
            add_token(t->values, page, first++, v);
    }
};

wbxml_symboltable_t *build_si(void)
{
    TableBuilder b(5, PUBLICID_SI);
    b.tags(0, 0x05, {"si", "indication", "info", "item"});
    // Runs from 0x05 to 0x09, just below "created" at 0x0A.
    b.attrs(0, 0x05, "action", {"signal-none", "signal-low", "signal-medium", "signal-high", "delete"});
    // The opaque flag makes attribute_compile pack the date's digits instead of writing a string.
    b.attr(0, 0x0A, "created", "", WBXML_ATTR_OPAQUE);
    b.attr(0, 0x0B, "href");
    // Tokens 0x0C to 0x0F. wap_appendhref computes the same bytes as 0x0B plus 1 to 4, so the
    // order here must not change.
    b.attrs(0, 0x0C, "href", {"http://", "http://www.", "https://", "https://www."});
    b.attr(0, 0x10, "si-expires", "", WBXML_ATTR_OPAQUE);
    b.attr(0, 0x11, "si-id");
    b.attr(0, 0x12, "class");
    b.values(0, 0x85, {".com/", ".edu/", ".net/", ".org/"});
    return b.t;
}

wbxml_symboltable_t *build_sl(void)
{
    TableBuilder b(6, PUBLICID_SL);
    b.tag(0, 0x05, "sl");
    // Tokens 0x05 to 0x07. The plain href follows at 0x08, which is the base that
    // wap_builddata_push uses for SL.
    b.attrs(0, 0x05, "action", {"execute-low", "execute-high", "cache"});
    b.attr(0, 0x08, "href");
    b.attrs(0, 0x09, "href", {"http://", "http://www.", "https://", "https://www."});
    b.values(0, 0x85, {".com/", ".edu/", ".net/", ".org/"});
    return b.t;
}

wbxml_symboltable_t *build_prov(void)
{
    TableBuilder b(11, PUBLICID_PROV);
    // Page 0 has all three names, and the compiler starts there, so it never leaves page 0 for
    // tags. The entries on page 1 serve documents that are read.
    b.tags(0, 0x05, {"wap-provisioningdoc", "characteristic", "parm"});
    b.tags(1, 0x06, {"characteristic", "parm"});

    // attributes, code page 0
    b.attr(0, 0x45, "version");
    b.attr(0, 0x46, "version", "1.0");
    b.attr(0, 0x50, "type");
    b.attrs(0, 0x51, "type",
            {"PXLOGICAL", "PXPHYSICAL", "PORT", "VALIDITY", "NAPDEF", "BOOTSTRAP", "VENDORCONFIG",
             "CLIENTIDENTITY", "PXAUTHINFO", "NAPAUTHINFO", "ACCESS"});
    b.attr(0, 0x05, "name");
    b.attr(0, 0x06, "value");
    static const std::initializer_list<const char *> names0 = {
        "NAME", "NAP-ADDRESS", "NAP-ADDRTYPE", "CALLTYPE", "VALIDUNTIL", "AUTHTYPE", "AUTHNAME",
        "AUTHSECRET", "LINGER", "BEARER", "NAPID", "COUNTRY", "NETWORK", "INTERNET", "PROXY-ID",
        "PROXY-PROVIDER-ID", "DOMAIN", "PROVURL", "PXAUTH-TYPE", "PXAUTH-ID", "PXAUTH-PW",
        "STARTPAGE", "BASAUTH-ID", "BASAUTH-PW", "PUSHENABLED", "PXADDR", "PXADDRTYPE",
        "TO-NAPID", "PORTNBR", "SERVICE", "LINKSPEED", "DNLINKSPEED", "LOCAL-ADDR",
        "LOCAL-ADDRTYPE", "CONTEXT-ALLOW", "TRUST", "MASTER", "SID", "SOC", "WSP-VERSION",
        "PHYSICAL-PROXY-ID", "CLIENT-ID", "DELIVERY-ERR-SDU", "DELIVERY-ORDER", "TRAFFIC-CLASS",
        "MAX-SDU-SIZE", "MAX-BITRATE-UPLINK", "MAX-BITRATE-DNLINK", "RESIDUAL-BER",
        "SDU-ERROR-RATIO", "TRAFFIC-HANDL-PRIO", "TRANSFER-DELAY", "GUARANTEED-BITRATE-UPLINK",
        "GUARANTEED-BITRATE-DNLINK", "PXADDR-FQDN", "PROXY-PW", "PPGAUTH-TYPE"};
    // The 57 names fill 0x07 to 0x3F. One more would land on 0x40, which is a WBXML global token;
    // that is why the numbering goes on at 0x45.
    b.attrs(0, 0x07, "name", names0);
    b.attrs(0, 0x47, "name",
            {"PULLENABLED", "DNS-ADDR", "MAX-NUM-RETRY", "FIRST-RETRY-TIMEOUT", "REREG-THRESHOLD",
             "T-BIT"});
    b.attr(0, 0x4E, "name", "AUTH-ENTITY");
    b.attr(0, 0x4F, "name", "SPI");

    // attributes, code page 1
    b.attr(1, 0x50, "type");
    b.attr(1, 0x53, "type", "PORT");
    b.attrs(1, 0x55, "type",
            {"APPLICATION", "APPADDR", "APPAUTH", "CLIENTIDENTITY", "RESOURCE"});
    b.attr(1, 0x05, "name");
    b.attr(1, 0x06, "value");
    b.attr(1, 0x07, "name", "NAME");
    b.attr(1, 0x14, "name", "INTERNET");
    b.attr(1, 0x1C, "name", "STARTPAGE");
    b.attrs(1, 0x22, "name", {"TO-NAPID", "PORTNBR", "SERVICE"});
    b.attrs(1, 0x2E, "name",
            {"AACCEPT", "AAUTHDATA", "AAUTHLEVEL", "AAUTHNAME", "AAUTHSECRET", "AAUTHTYPE", "ADDR",
             "ADDRTYPE", "APPID", "APROTOCOL", "PROVIDER-ID", "TO-PROXY", "URI", "RULE"});

    // attribute values, code page 0
    b.values(0, 0x85, {"IPV4", "IPV6", "E164", "ALPHA", "APN", "SCODE", "TETRA-ITSI", "MAN"});
    b.values(0, 0x90,
             {"ANALOG-MODEM", "V.120", "V.110", "X.31", "BIT-TRANSPARENT",
              "DIRECT-ASYNCHRONOUS-DATA-SERVICE"});
    b.values(0, 0x9A, {"PAP", "CHAP", "HTTP-BASIC", "HTTP-DIGEST", "WTLS-SS", "MD5"});
    b.values(0, 0xA2,
             {"GSM-USSD", "GSM-SMS", "ANSI-136-GUTS", "IS-95-CDMA-SMS", "IS-95-CDMA-CSD",
              "IS-95-CDMA-PACKET", "ANSI-136-CSD", "ANSI-136-GPRS", "GSM-CSD", "GSM-GPRS",
              "AMPS-CDPD", "PDC-CSD", "PDC-PACKET", "IDEN-SMS", "IDEN-CSD", "IDEN-PACKET",
              "FLEX/REFLEX", "PHS-SMS", "PHS-CSD", "TETRA-SDS", "TETRA-PACKET", "ANSI-136-GHOST",
              "MOBITEX-MPAK", "CDMA2000-IX-SIMPLE-IP", "CDMA2000-IX-MOBILE-IP"});
    b.values(0, 0xC5, {"AUTOBAUDING"});
    b.values(0, 0xCA,
             {"CL-WSP", "CO-WSP", "CL-SEC-WSP", "CO-SEC-WSP", "CL-SEC-WTA", "CO-SEC-WTA",
              "OTA-HTTP-TO", "OTA-HTTP-TLS-TO", "OTA-HTTP-PO", "OTA-HTTP-TLS-PO"});
    b.values(0, 0xE0, {"AAA", "HA"});

    // attribute values, code page 1. The four separator and authentication
    // values sit at 0x90 to 0x93 as in the provisioning content standard:
    // 0x80 to 0x83 are the WBXML global tokens EXT_T_0 to STR_T in every
    // code page, so a handset would read them as extensions and a string
    // table reference instead of the values.
    b.values(1, 0x86, {"IPV6", "E164", "ALPHA"});
    b.values(1, 0x8D, {"APPSRV", "OBEX"});
    b.values(1, 0x90, {",", "HTTP-", "BASIC", "DIGEST"});
    return b.t;
}

wbxml_symboltable_t *build_browser(void)
{
    // This table is named by its content type, not by a public identifier, so it is found through
    // the contenttype field of a document.
    TableBuilder b(1, WSP_BROWSER_SETTINGS_TYPE);
    b.tags(0, 0x05, {"characteristics-list", "characteristic", "parm"});
    // There is no bare "type" token in this table, so a type that starts with none of the listed
    // texts is left out by attribute_compile.
    b.attrs(0, 0x06, "type", {"ADDRESS", "URL", "NAME"});
    b.attr(0, 0x10, "name");
    b.attr(0, 0x11, "value");
    b.attrs(0, 0x12, "name",
            {"BEARER", "PROXY", "PORT", "NAME", "PROXY_TYPE", "URL", "PROXY_AUTHNAME",
             "PROXY_AUTHSECRET", "SMS_SMSC_ADDRESS", "USSD_SERVICE_CODE", "GPRS_ACCESSPOINTNAME",
             "PPP_LOGINTYPE", "PROXY_LOGINTYPE"});
    b.attrs(0, 0x21, "name", {"CSD_DIALSTRING", "PPP_AUTHTYPE", "PPP_AUTHNAME", "PPP_AUTHSECRET"});
    b.attr(0, 0x28, "name", "CSD_CALLTYPE");
    b.attr(0, 0x29, "name", "CSD_CALLSPEED");
    // Whole values serve as prefixes here: value="GPRS" becomes the single byte 0x49, while a
    // value with no such entry uses 0x11 and an inline string.
    b.attrs(0, 0x45, "value", {"GSM/CSD", "GSM/SMS", "GSM/USSD", "IS-I36/CSD", "GPRS"});
    b.attrs(0, 0x60, "value", {"9200", "9201", "9202", "9203", "AUTOMATIC", "MANUAL"});
    b.attrs(0, 0x6A, "value",
            {"AUTO", "9600", "14400", "19200", "28800", "38400", "PAP", "CHAP", "ANALOGUE", "ISDN",
             "43200", "57600", "MSISDN_NO", "IPV4", "MS_CHAP"});
    b.attr(0, 0x7C, "type", "MMSURL");
    b.attr(0, 0x7D, "type", "ID");
    b.attr(0, 0x7E, "name", "ISP_NAME");
    b.attr(0, 0x7F, "type", "BOOKMARK");
    return b.t;
}

// ---- compiler ----------------------------------------------------------

void put_byte(vbuf_t *out, int b)
{
    vbuf_appendbyte(out, static_cast<char>(b & 0xFF));
}

bool vbuf_is(const vbuf_t *v, const vbuf_t *w)
{
    // Lengths are compared first, so memcmp stays within both buffers. Case matters.
    return v->len == w->len && memcmp(v->ptr, w->ptr, v->len) == 0;
}

bool starts_with(const char *s, size_t slen, const vbuf_t *prefix)
{
    // An empty prefix fits every value, which is how tokens for a bare attribute name come to be
    // candidates.
    return prefix->len <= slen && memcmp(s, prefix->ptr, prefix->len) == 0;
}

void switch_page(vbuf_t *out, int page)
{
    put_byte(out, WBXML_SWITCH_PAGE);
    put_byte(out, page);
}

// The rest of an attribute value: the longest value token of the current
// attribute page wherever one starts, the other characters as inline
// strings. A value token means something only in its own code page.
void compile_value(wsp_parseinfo_t *pi, const char *s, size_t len, vbuf_t *out)
{
    // In an SI document "example.com/a" becomes the inline string "example", the token 0x85 for
    // ".com/" and the inline string "a".
    const pbuf_t *values = pi->table->values;
    size_t run = 0; // start of the pending inline-string run
    size_t i = 0;
    while (i < len) {
        const wbxml_token_t *best = nullptr;
        for (int k = 0; k < pbuf_size(values); k++) {
            const wbxml_token_t *v = static_cast<const wbxml_token_t *>(pbuf_getat(values, k));
            // An empty token text would match everywhere without moving i forward, and the loop
            // would not end.
            if (!v || !v->name.len || tok_page(v->token) != pi->attribspace)
                continue;
            if (!starts_with(s + i, len - i, &v->name))
                continue;
            if (!best || v->name.len >= best->name.len)
                best = v;
        }
        // No token starts here, so the character joins the pending run, which is written when a
        // token or the end is reached.
        if (!best) {
            i++;
            continue;
        }
        if (i > run) {
            put_byte(out, WBXML_STR_I);
            vbuf_append2(out, s + run, static_cast<int>(i - run));
            put_byte(out, 0);
        }
        put_byte(out, tok_byte(best->token));
        i += best->name.len;
        run = i;
    }
    // What is left after the last token, or the whole value when no token occurred in it.
    if (len > run) {
        put_byte(out, WBXML_STR_I);
        vbuf_append2(out, s + run, static_cast<int>(len - run));
        put_byte(out, 0);
    }
}

// Returns whether anything was written; an attribute no token names is
// left out.
bool attribute_compile(wsp_parseinfo_t *pi, const attribute_t *a, vbuf_t *out)
{
    const pbuf_t *attrs = pi->table->attributes;
    const char *value = vbuf_notnull(&a->value);
    size_t vlen = a->value.len;
    // Best candidate on the current page and best on any other, each judged by the longest value
    // prefix.
    const wbxml_attribute_token_t *cur = nullptr, *other = nullptr;
    for (int k = 0; k < pbuf_size(attrs); k++) {
        const wbxml_attribute_token_t *t =
            static_cast<const wbxml_attribute_token_t *>(pbuf_getat(attrs, k));
        if (!t || !vbuf_is(&t->name, &a->name) || !starts_with(value, vlen, &t->prefix))
            continue;
        if (tok_page(t->token) == pi->attribspace) {
            if (!cur || t->prefix.len > cur->prefix.len)
                cur = t;
        } else if (!other || t->prefix.len > other->prefix.len) {
            other = t;
        }
    }
    const wbxml_attribute_token_t *t = cur;
    // A page switch costs two bytes, so another page wins only with a strictly longer prefix or
    // when the current page has no match. cur is not null in the second test, because the first
    // one catches that case.
    if (!t || (other && other->prefix.len > cur->prefix.len))
        t = other;
    if (!t)
        return false;
    // The page is kept in pi and stays in force for later attributes and elements, just as
    // read_attributes keeps it when reading.
    if (tok_page(t->token) != pi->attribspace) {
        pi->attribspace = tok_page(t->token);
        xlog(XLOG_DEBUG2, "%s: Switching to attrib space %d for attrib %s=%s\n", "attribute_compile",
             pi->attribspace, vbuf_notnull(&a->name), value);
        switch_page(out, pi->attribspace);
    }
    put_byte(out, tok_byte(t->token));
    const char *rest = value + t->prefix.len;
    size_t restlen = vlen - t->prefix.len;
    if (!restlen)
        return true;
    // Only a bare token is followed by the complete value, so only then can the date be packed.
    if (!t->prefix.len && (t->flags & WBXML_ATTR_OPAQUE)) {
        wap_addopaque2(out, rest, static_cast<int>(restlen));
        return true;
    }
    compile_value(pi, rest, restlen, out);
    return true;
}

// An element no table knows is left out with its subtree. The attribute
// and content flags are set only when something of the kind is written:
// an attribute list or content with nothing before its END is not WBXML.
void node_compile(wsp_parseinfo_t *pi, const node_t *n, vbuf_t *out)
{
    // A node without a name is text; flush_text and text_of create such nodes.
    if (!n->name.len) {
        put_byte(out, WBXML_STR_I);
        vbuf_append2(out, vbuf_notnull(&n->body), static_cast<int>(n->body.len));
        put_byte(out, 0);
        return;
    }
    const pbuf_t *tags = pi->table->tagnames;
    // Stops at a tag on the current page. Otherwise the search runs on and keeps the last match
    // from another page.
    const wbxml_token_t *found = nullptr;
    for (int k = 0; k < pbuf_size(tags); k++) {
        const wbxml_token_t *t = static_cast<const wbxml_token_t *>(pbuf_getat(tags, k));
        if (!t || !vbuf_is(&t->name, &n->name))
            continue;
        found = t;
        if (tok_page(t->token) == pi->tagspace)
            break;
    }
    if (!found)
        return;
    if (tok_page(found->token) != pi->tagspace) {
        pi->tagspace = tok_page(found->token);
        xlog(XLOG_DEBUG2, "%s: Switching to tag space %d for tag %s\n", "node_compile",
             pi->tagspace, vbuf_notnull(&n->name));
        switch_page(out, pi->tagspace);
    }
    // The tag byte comes first but its flags depend on what follows, so attributes and content are
    // compiled aside. Attributes go first because the page held in pi must change in the same
    // order as the bytes will be read.
    vbuf_t attrs, content;
    vbuf_init0(&attrs);
    vbuf_init0(&content);
    bool any_attr = false, any_child = false;
    for (int k = 0; n->attributes && k < pbuf_size(n->attributes); k++) {
        const attribute_t *a = static_cast<const attribute_t *>(pbuf_getat(n->attributes, k));
        if (a && attribute_compile(pi, a, &attrs))
            any_attr = true;
    }
    for (int k = 0; n->children && k < pbuf_size(n->children); k++) {
        const node_t *c = static_cast<const node_t *>(pbuf_getat(n->children, k));
        if (!c)
            continue;
        // A child that no table knows writes nothing; the content flag must not be set for it.
        int before = vbuf_length(&content);
        node_compile(pi, c, &content);
        if (vbuf_length(&content) > before)
            any_child = true;
    }
    // 0x80 announces attributes and 0x40 content: the SI tag indication, 0x06, becomes 0xC6 with
    // both, and si, 0x05, becomes 0x45 with content alone.
    put_byte(out, tok_byte(found->token) | (any_attr ? 0x80 : 0) | (any_child ? 0x40 : 0));
    if (any_attr) {
        vbuf_appendbuf(out, &attrs);
        put_byte(out, WBXML_END);
    }
    if (any_child) {
        vbuf_appendbuf(out, &content);
        put_byte(out, WBXML_END);
    }
    vbuf_freeptr(&attrs);
    vbuf_freeptr(&content);
}

int wbxml_version(int ct)
{
    // The ranges are tested from the top down, so each test can leave out its upper bound: 46
    // fails the first three and gives version 2.
    if (ct >= 64)
        return 5;
    if (ct >= 55)
        return 4;
    if (ct >= 53)
        return 3;
    if (ct >= 46)
        return 2;
    return 1;
}

std::string current_userpin()
{
    // Returns a copy, so the lock is not held while the MAC is computed.
    std::lock_guard<std::mutex> g(userpin_lock);
    return userpin;
}

// ---- XML reader ---------------------------------------------------------

bool all_space(const std::string &s)
{
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    return true;
}

void flush_text(node_t *node, std::string &text)
{
    // Drops the white space that only indents elements. Text with anything else in it is kept
    // whole, outer spaces included.
    if (!text.empty() && !all_space(text)) {
        node_t *t = node_create(nullptr);
        vbuf_append2(&t->body, text.data(), static_cast<int>(text.size()));
        node_addchild(node, t);
    }
    text.clear();
}

// The parser's own depth limit (no XML_PARSE_HUGE) bounds this recursion.
node_t *build_tree(xmlDocPtr doc, xmlNodePtr e, zorv::XmlTextBudget &budget)
{
    node_t *node = node_create(reinterpret_cast<const char *>(e->name));
    for (xmlAttrPtr a = e->properties; a; a = a->next) {
        // The budget is passed by reference through the whole recursion, so attributes and text of
        // all elements draw on one limit.
        std::string value;
        zorv::xml_gather_text(doc, a->children, value, budget);
        node_addattribute(node, reinterpret_cast<const char *>(a->name), value.c_str());
    }
    // Neighbouring text, CDATA and entity references gather in one string. A comment between them
    // does not split it: "a", a comment and "b" become "ab".
    std::string text;
    for (xmlNodePtr c = e->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            // The text before a child element must be stored first, or it would end up behind that
            // element.
            flush_text(node, text);
            node_addchild(node, build_tree(doc, c, budget));
        } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE ||
                   c->type == XML_ENTITY_REF_NODE) {
            // A shallow copy with its next link cut limits the call to this one node; its siblings
            // are handled by later turns of the loop. The copy's other pointers still belong to
            // doc, so nothing of it is freed.
            xmlNode one = *c;
            one.next = nullptr;
            zorv::xml_gather_text(doc, &one, text, budget);
        }
    }
    flush_text(node, text);
    return node;
}

} // namespace

extern "C" {

// ---- nodes ---------------------------------------------------------------

node_t *node_create(const char *name)
{
    // The attribute and child lists stay null until the first entry is added, so code that walks a
    // tree must test for that. A null name gives a text node.
    node_t *n = static_cast<node_t *>(zorv_calloc(1, sizeof(node_t)));
    vbuf_init0(&n->name);
    vbuf_init0(&n->body);
    if (name)
        vbuf_append(&n->name, name);
    return n;
}

// Takes a void pointer because it is also the destructor of the child lists, so that freeing a
// node takes its whole subtree along. A child that was added to a parent must not be freed
// separately.
void node_free(void *node)
{
    node_t *n = static_cast<node_t *>(node);
    if (!n)
        return;
    pbuf_free(n->attributes);
    pbuf_free(n->children);
    vbuf_freeptr(&n->name);
    vbuf_freeptr(&n->body);
    zorv_free(n);
}

attribute_t *attribute_create(const char *name, const char *value)
{
    attribute_t *a = static_cast<attribute_t *>(zorv_calloc(1, sizeof(attribute_t)));
    vbuf_init0(&a->name);
    vbuf_init0(&a->value);
    vbuf_append(&a->name, name);
    vbuf_append(&a->value, value);
    return a;
}

// Destructor of the attribute lists made in node_addattribute.
void attribute_free(void *attribute)
{
    attribute_t *a = static_cast<attribute_t *>(attribute);
    if (!a)
        return;
    vbuf_freeptr(&a->name);
    vbuf_freeptr(&a->value);
    zorv_free(a);
}

void node_addattribute(node_t *node, const char *name, const char *value)
{
    if (!node)
        return;
    if (!node->attributes)
        node->attributes = pbuf_create(4, 8, attribute_free);
    // Appends without looking for an attribute of the same name, so duplicates stay side by side.
    // read_attributes relies on the new entry being the last one.
    pbuf_append(node->attributes, attribute_create(name, value));
}

void node_addchild(node_t *node, node_t *child)
{
    if (!node || !child)
        return;
    if (!node->children)
        node->children = pbuf_create(4, 8, node_free);
    // From here on the parent owns the child. If the call returned early because of a null node,
    // the child still belongs to the caller.
    pbuf_append(node->children, child);
}

// ---- tables --------------------------------------------------------------

void wsp_init(void)
{
    // A repeated call does nothing. Nothing locks this test, so start and shutdown must not
    // overlap with each other or with documents being processed.
    if (tables)
        return;
    tables = pbuf_create(4, 8, free_table);
    pbuf_append(tables, build_si());
    pbuf_append(tables, build_sl());
    pbuf_append(tables, build_prov());
    pbuf_append(tables, build_browser());
}

void wsp_shutdown(void)
{
    pbuf_free(tables);
    // Makes later lookups return null instead of using the freed list, and lets wsp_init build the
    // tables again.
    tables = nullptr;
}

void wsp_set_userpin(const char *pin)
{
    std::lock_guard<std::mutex> g(userpin_lock);
    // Null or an empty string brings the default PIN back. The change affects documents compiled
    // from now on.
    userpin = (pin && *pin) ? pin : WSP_DEFAULT_USERPIN;
}

const wbxml_symboltable_t *wbxml_findtable(const char *name)
{
    // Before wsp_init there are no tables, and the answer is the same as for an unknown name. The
    // result belongs to the list and must not be freed.
    if (!name || !tables)
        return nullptr;
    for (int i = 0; i < pbuf_size(tables); i++) {
        const wbxml_symboltable_t *t = static_cast<const wbxml_symboltable_t *>(pbuf_getat(tables, i));
        if (t && vbuf_strcmp(&t->name, name) == 0)
            return t;
    }
    return nullptr;
}

const char *wap_publicid_find(int id)
{
    // The browser settings table has number 1 but is not listed here, since it has no public
    // identifier text. read_wbxml compares the result with "unknown", so that word is part of the
    // contract.
    switch (id) {
    case 5:
        return PUBLICID_SI;
    case 6:
        return PUBLICID_SL;
    case 11:
        return PUBLICID_PROV;
    default:
        return "unknown";
    }
}

const char *wsp_getcontenttype(int ct)
{
    switch (ct) {
    case WSP_CT_APPL_SIC:
        return "application/vnd.wap.sic";
    case WSP_CT_APPL_SLC:
        return "application/vnd.wap.slc";
    case WSP_CT_APPL_WAP_WBXML:
        return "application/vnd.wap.connectivity-wbxml";
    case WSP_CT_APPL_MMS:
        return "application/vnd.wap.mms-message";
    // Numbers without a text here get the wildcard. wsp_parsexml fills in the browser settings
    // name itself for that reason.
    default:
        return "*/*";
    }
}

// ---- documents -----------------------------------------------------------

wsp_t *wsp_create(void)
{
    wsp_t *w = static_cast<wsp_t *>(zorv_calloc(1, sizeof(wsp_t)));
    w->pdutype = WSP_PDU_PUSH;
    // Charset 106 is UTF-8. wsp_parse overwrites it with the charset found in the document.
    w->charset = 106;
    vbuf_init0(&w->contenttype);
    vbuf_init0(&w->contenttype_params);
    vbuf_init0(&w->headers);
    vbuf_init0(&w->publicid);
    return w;
}

void wsp_free(wsp_t *wsp)
{
    if (!wsp)
        return;
    vbuf_freeptr(&wsp->contenttype);
    vbuf_freeptr(&wsp->contenttype_params);
    vbuf_freeptr(&wsp->headers);
    vbuf_freeptr(&wsp->publicid);
    // The document owns its tree, so a caller must not free the tree as well.
    node_free(wsp->tree);
    zorv_free(wsp);
}

wsp_t *wsp_parsexml(const vbuf_t *xml)
{
    if (!xml || !xml->ptr || !xml->len)
        return nullptr;
    // The document comes from a push initiator: no entity substitution by
    // the parser, no DTD loading, no network. An external entity therefore
    // never reads a file or a URL.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr doc = xmlReadMemory(xml->ptr, static_cast<int>(xml->len), nullptr, nullptr, options);
    if (!doc)
        return nullptr;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    wsp_t *wsp = wsp_create();
    const char *publicid = nullptr;
    // The identifier is taken from the DOCTYPE line; the DTD it names is not fetched.
    if (doc->intSubset && doc->intSubset->ExternalID)
        publicid = reinterpret_cast<const char *>(doc->intSubset->ExternalID);
    // A public identifier decides the content type. One that is none of the three known here is
    // still stored, while the content type number stays as wsp_create left it.
    if (publicid && *publicid) {
        xlog(XLOG_DEBUG2, "%s: public id %s\n", "wsp_parsexml", publicid);
        vbuf_append(&wsp->publicid, publicid);
        if (strcmp(publicid, PUBLICID_PROV) == 0)
            wsp->wellknown_contenttype = WSP_CT_APPL_WAP_WBXML;
        else if (strcmp(publicid, PUBLICID_SI) == 0)
            wsp->wellknown_contenttype = WSP_CT_APPL_SIC;
        else if (strcmp(publicid, PUBLICID_SL) == 0)
            wsp->wellknown_contenttype = WSP_CT_APPL_SLC;
        vbuf_append(&wsp->contenttype, wsp_getcontenttype(wsp->wellknown_contenttype));
    } else if (xmlStrcmp(root->name, reinterpret_cast<const xmlChar *>("characteristics-list")) == 0) {
        vbuf_append(&wsp->contenttype, WSP_BROWSER_SETTINGS_TYPE);
        wsp->wellknown_contenttype = static_cast<wsp_ct_t>(WSP_CT_BROWSER_SETTINGS);
    }
    // One allowance for the whole document, so many small entity references count together against
    // it.
    zorv::XmlTextBudget budget{ENTITY_MAX_BYTES};
    wsp->tree = build_tree(doc, root, budget);
    xmlFreeDoc(doc);
    return wsp;
}

void wbxml_compile(wsp_t *wsp, vbuf_t *out)
{
    if (!wsp || !out || !wsp->tree)
        return;
    // The public identifier has the first say and the content type the second; browser settings
    // are found by the second. When both fail, out is left untouched.
    const wbxml_symboltable_t *table = nullptr;
    if (wsp->publicid.len)
        table = wbxml_findtable(vbuf_tostring(&wsp->publicid));
    if (!table)
        table = wbxml_findtable(vbuf_notnull(&wsp->contenttype));
    if (!table)
        return;
    // Zeroing puts both code pages at 0, which is where a WBXML document starts; the compile
    // functions then track the switches.
    wsp_parseinfo_t pi = {};
    pi.charset = 106;
    pi.wsp = wsp;
    pi.table = table;
    put_byte(out, wbxml_version(wsp->wellknown_contenttype));
    // A number set in the document takes precedence over the table's own. For SI without one, the
    // bytes after the version are 05 6A 00: public id 5, charset 106 and an empty string table.
    wap_encode_uintvar_integer(out, static_cast<uint32_t>(wsp->publicid_token ? wsp->publicid_token
                                                                              : table->publicid));
    wap_encode_uintvar_integer(out, 106);
    put_byte(out, 0); // string table length
    node_compile(&pi, wsp->tree, out);
}

void wsp_compile(wsp_t *wsp, vbuf_t *out)
{
    if (!wsp || !out || !wsp->tree)
        return;
    xlog(XLOG_DEBUG2, "%s: top %s, contenttype %d/%s, publicid %s\n", "wsp_compile",
         vbuf_notnull(&wsp->tree->name), wsp->wellknown_contenttype,
         vbuf_notnull(&wsp->contenttype), vbuf_notnull(&wsp->publicid));
    // The document is compiled before the header, because the MAC in the header is computed over
    // its finished bytes.
    vbuf_t doc;
    vbuf_init0(&doc);
    wbxml_compile(wsp, &doc);

    int ct = wsp->wellknown_contenttype;
    if (ct == WSP_CT_APPL_WAP_WBXML) {
        std::string pin = current_userpin();
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdlen = 0;
        // HMAC-SHA1 over the WBXML, keyed with the PIN. The receiver can repeat it only with the
        // same PIN and exactly these bytes, so doc must not change after this point.
        HMAC(EVP_sha1(), pin.data(), static_cast<int>(pin.size()),
             reinterpret_cast<const unsigned char *>(vbuf_notnull(&doc)), doc.len, md, &mdlen);
        // Two hex digits per byte and a NUL. SHA-1 yields 20 bytes, so 40 digits are used.
        char mac[2 * EVP_MAX_MD_SIZE + 1];
        hex_encode2(mac, sizeof mac, md, static_cast<int>(mdlen));
        xlog(XLOG_DEBUG, "%s: Got %d bytes mac %s\n", "wsp_compile", static_cast<int>(mdlen), mac);
        vbuf_init(&wsp->contenttype_params);
        put_byte(&wsp->contenttype_params, 0x91); // SEC
        put_byte(&wsp->contenttype_params, 0x81); // USERPIN
        put_byte(&wsp->contenttype_params, 0x92); // MAC
        vbuf_append(&wsp->contenttype_params, mac);
        put_byte(&wsp->contenttype_params, 0);
    }

    vbuf_t hdr, value;
    vbuf_init0(&hdr);
    vbuf_init0(&value);
    // These two have no number that could be sent, so the name itself goes out as a NUL-terminated
    // text.
    bool textual = ct == WSP_CT_ANY || ct == WSP_CT_BROWSER_SETTINGS;
    if (textual) {
        vbuf_appendbuf(&value, &wsp->contenttype);
        put_byte(&value, 0);
    } else if (ct >= 128) {
        wap_encode_long_integer(&value, static_cast<uint64_t>(ct));
    } else {
        wap_encode_short_integer(&value, static_cast<unsigned int>(ct));
    }
    // A one-byte type without parameters stands alone: 62 is sent as just BE. Otherwise a length
    // must come first. With the MAC, a one-byte type and 44 parameter bytes make 45, written as 1F
    // 2D because it exceeds 30.
    if (wsp->contenttype_params.len || ct > 127 || ct == WSP_CT_BROWSER_SETTINGS) {
        vbuf_appendbuf(&value, &wsp->contenttype_params);
        // Must follow the appending of the parameters, since the length counts them too.
        wap_encode_value_length(&hdr, value.len);
    }
    vbuf_appendbuf(&hdr, &value);
    vbuf_appendbuf(&hdr, &wsp->headers);

    put_byte(out, wsp->transactionid);
    put_byte(out, WSP_PDU_PUSH);
    // HeadersLen covers the content type with its length prefix and the other headers, but not the
    // document, so a reader can jump straight to the body.
    wap_encode_uintvar_integer(out, hdr.len);
    vbuf_appendbuf(out, &hdr);
    vbuf_appendbuf(out, &doc);
    vbuf_freeptr(&hdr);
    vbuf_freeptr(&value);
    vbuf_freeptr(&doc);
}

} // extern "C"

// ---- reading push PDUs back, printing trees --------------------------------

namespace {

// The PDU comes from outside: every length, offset and count is checked
// against the bytes that are really there before it is used, and any fault
// gives no tree at all. Nesting is bounded like the XML documents we read
// (libxml2 refuses elements deeper than 256 without XML_PARSE_HUGE); the
// reader keeps the open elements on a heap stack, never on the C stack.
constexpr size_t WBXML_MAX_DEPTH = 256;

const char WAP_DTD_BASE[] = "http://www.wapforum.org/DTD/";

const char PARSE[] = "wsp_parse";

// A window onto the PDU. pos never passes end, and the reading functions depend on that when they
// subtract the two. A copy with a smaller end restricts reading to one part while offsets still
// count from the start of the PDU.
struct Reader {
    const unsigned char *p; // the whole PDU: offsets in messages count from here
    size_t pos;
    size_t end; // reads stay below this
};

// Outside text in a log line: at most 64 printable bytes.
std::string printable(const unsigned char *s, size_t n)
{
    std::string out;
    // Bytes outside printable ASCII show as question marks, so received text cannot put line
    // breaks into the log.
    for (size_t i = 0; i < n && i < 64; i++)
        out += (s[i] >= 0x20 && s[i] < 0x7F) ? static_cast<char>(s[i]) : '?';
    if (n > 64)
        out += "...";
    return out;
}

std::string printable(const vbuf_t *v)
{
    return printable(reinterpret_cast<const unsigned char *>(vbuf_notnull(v)), v->len);
}

bool need(const Reader &r, size_t n, const char *what)
{
    // Compares with the difference rather than adding n to pos, because a sum could wrap for a
    // huge n.
    if (r.end - r.pos >= n)
        return true;
    xlog(XLOG_WARNING, "%s: %s cut short at offset %zu\n", PARSE, what, r.pos);
    return false;
}

bool read_byte(Reader &r, unsigned &b, const char *what)
{
    if (!need(r, 1, what))
        return false;
    b = r.p[r.pos++];
    return true;
}

// At most five bytes and 32 bits; wap_decode_varint cannot tell where its
// input ends, so it is not used on outside data.
bool read_uintvar(Reader &r, uint32_t &out, const char *what)
{
    size_t start = r.pos;
    uint32_t v = 0;
    for (int i = 0; i < 5; i++) {
        unsigned b;
        if (!read_byte(r, b, what))
            return false;
        // Tested before the shift, while the top seven bits are still there to be lost. 8F FF FF
        // FF 7F still passes and gives 0xFFFFFFFF; with 90 as its first byte it is refused.
        if (v > (UINT32_MAX >> 7)) {
            xlog(XLOG_WARNING, "%s: %s at offset %zu does not fit in 32 bits\n", PARSE, what,
                 start);
            return false;
        }
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80)) {
            // out is set only on success; on failure the caller's variable stays as it was.
            out = v;
            return true;
        }
    }
    xlog(XLOG_WARNING, "%s: %s at offset %zu is a uintvar of more than 5 bytes\n", PARSE, what,
         start);
    return false;
}

// A length read from the PDU, checked against what is left of it.
bool read_length(Reader &r, uint32_t &len, const char *what)
{
    size_t at = r.pos;
    if (!read_uintvar(r, len, what))
        return false;
    // Once this has passed, callers may add len to pos without another test.
    if (len > r.end - r.pos) {
        xlog(XLOG_WARNING, "%s: %s %u at offset %zu exceeds the %zu bytes left\n", PARSE, what, len,
             at, r.end - r.pos);
        return false;
    }
    return true;
}

// Bytes up to a NUL inside the reader's bounds; the NUL is consumed.
bool read_cstr(Reader &r, const char *&s, size_t &len, const char *what)
{
    // The search is limited to the window, so a NUL further on in the PDU does not count as the
    // end.
    const void *nul = memchr(r.p + r.pos, 0, r.end - r.pos);
    if (!nul) {
        xlog(XLOG_WARNING, "%s: %s at offset %zu has no end before offset %zu\n", PARSE, what,
             r.pos, r.end);
        return false;
    }
    // The text is not copied: s points into the PDU and len leaves the NUL out.
    s = reinterpret_cast<const char *>(r.p + r.pos);
    len = static_cast<size_t>(static_cast<const unsigned char *>(nul) - (r.p + r.pos));
    r.pos += len + 1;
    return true;
}

// Text-string: an optional 0x7F quote, the text, NUL.
bool read_text(Reader &r, const char *&s, size_t &len, const char *what)
{
    // The quote is there only to keep a first byte of 0x80 or more from being taken for a number,
    // so it is not part of the text.
    if (r.pos < r.end && r.p[r.pos] == 0x7F)
        r.pos++;
    return read_cstr(r, s, len, what);
}

void set_contenttype_number(wsp_t *wsp, uint32_t n)
{
    wsp->wellknown_contenttype = static_cast<wsp_ct_t>(n);
    vbuf_init(&wsp->contenttype);
    vbuf_append(&wsp->contenttype, wsp_getcontenttype(static_cast<int>(n)));
}

void set_contenttype_text(wsp_t *wsp, const char *s, size_t len)
{
    vbuf_init(&wsp->contenttype);
    vbuf_append2(&wsp->contenttype, s, static_cast<int>(len));
    // Text types have no number, so the browser settings name is recognised here. Any other name
    // stays available as text for the table lookup in read_wbxml.
    wsp->wellknown_contenttype = vbuf_strcmp(&wsp->contenttype, WSP_BROWSER_SETTINGS_TYPE) == 0
                                     ? static_cast<wsp_ct_t>(WSP_CT_BROWSER_SETTINGS)
                                     : WSP_CT_ANY;
}

// Content type in its three forms: a short integer, a text, or a value
// length with the type (number or text) and its parameters.
bool read_contenttype(Reader &h, wsp_t *wsp)
{
    if (!need(h, 1, "content type"))
        return false;
    // Only looked at, not consumed: in the text form this byte is already the first character.
    unsigned b = h.p[h.pos];
    const char *s;
    size_t len;
    if (b >= 0x80) {
        h.pos++;
        set_contenttype_number(wsp, b & 0x7F);
        return true;
    }
    if (b >= 32) {
        if (!read_text(h, s, len, "content type"))
            return false;
        set_contenttype_text(wsp, s, len);
        return true;
    }
    // 0 to 30 is the length itself, and 31 says that a uintvar with the length follows. In 03 AE
    // 81 EA the length is 3, the type 46 and the parameters 81 EA.
    uint32_t vlen = b;
    h.pos++;
    if (b == 31 && !read_uintvar(h, vlen, "content type length"))
        return false;
    if (vlen > h.end - h.pos) {
        xlog(XLOG_WARNING, "%s: content type length %u exceeds the %zu header bytes left\n", PARSE,
             vlen, h.end - h.pos);
        return false;
    }
    // v sees only the content type value. h moves past it at once, so the other headers start at
    // the right place however much of v is consumed.
    Reader v = h;
    v.end = h.pos + vlen;
    h.pos = v.end;
    if (!need(v, 1, "content type"))
        return false;
    unsigned m = v.p[v.pos];
    if (m >= 0x80) {
        v.pos++;
        set_contenttype_number(wsp, m & 0x7F);
    } else if (m >= 1 && m <= 30) {
        // long integer: content types registered beyond 127
        v.pos++;
        // More than four bytes would not fit into n.
        if (m > 4) {
            xlog(XLOG_WARNING, "%s: content type number of %u bytes\n", PARSE, m);
            return false;
        }
        if (!need(v, m, "content type"))
            return false;
        uint32_t n = 0;
        // Most significant byte first: 02 03 01 gives 0x301, or 769.
        for (unsigned i = 0; i < m; i++)
            n = (n << 8) | v.p[v.pos++];
        // The number is handed on as an int, so the upper half of the unsigned range is refused.
        if (n > INT32_MAX) {
            xlog(XLOG_WARNING, "%s: content type number %u out of range\n", PARSE, n);
            return false;
        }
        set_contenttype_number(wsp, n);
    } else if (m >= 32) {
        if (!read_text(v, s, len, "content type"))
            return false;
        set_contenttype_text(wsp, s, len);
    } else {
        // Reached for 0 and 31, which start neither a number nor a text.
        xlog(XLOG_WARNING, "%s: content type value begins with %u\n", PARSE, m);
        return false;
    }
    // Whatever is left in the value is kept as raw parameter bytes without being interpreted.
    vbuf_append2(&wsp->contenttype_params, reinterpret_cast<const char *>(v.p + v.pos),
                 static_cast<int>(v.end - v.pos));
    return true;
}

// Charsets whose texts end in more than one NUL byte: an inline string of
// theirs cannot be found by its first NUL.
bool wide_charset(uint32_t mib)
{
    switch (mib) {
    case 1000: // ISO-10646-UCS-2
    case 1001: // ISO-10646-UCS-4
    case 1013: // UTF-16BE
    case 1014: // UTF-16LE
    case 1015: // UTF-16
    case 1017: // UTF-32
    case 1018: // UTF-32BE
    case 1019: // UTF-32LE
        return true;
    default:
        return false;
    }
}

bool is_global(unsigned b)
{
    // True for 0x00 to 0x04, 0x40 to 0x44, 0x80 to 0x84 and 0xC0 to 0xC4. WBXML gives these the
    // same meaning on every code page, so the tables leave them free.
    return (b & 0x3F) < 5;
}

bool unsupported(unsigned b)
{
    // Returns false so that callers can report and fail in one statement.
    xlog(XLOG_WARNING, "%s: unsupported token %d\n", PARSE, static_cast<int>(b));
    return false;
}

// OPAQUE: the bytes as digit pairs, one pair per byte (the SI dates are
// packed that way); a nibble above 9 shows as its hexadecimal digit.
bool read_opaque(Reader &r, vbuf_t *into)
{
    uint32_t len;
    if (!read_length(r, len, "opaque length"))
        return false;
    // The bytes 20 24 05 01 come back as "20240501". Punctuation and the zero bytes that
    // wap_addopaque2 cut off are not restored.
    vbuf_appendhex2(into, reinterpret_cast<const char *>(r.p + r.pos), static_cast<int>(len));
    r.pos += len;
    return true;
}

// Text of an element goes to its last child when that is text already.
vbuf_t *text_of(node_t *parent)
{
    int n = parent->children ? pbuf_size(parent->children) : 0;
    node_t *last = n ? static_cast<node_t *>(pbuf_getat(parent->children, n - 1)) : nullptr;
    // Strings and opaque data that follow each other thus form one text node, even though they
    // were separate tokens.
    if (last && !last->name.len)
        return &last->body;
    node_t *t = node_create(nullptr);
    node_addchild(parent, t);
    return &t->body;
}

// Linear search for page and byte together; T is the tag and value entry or the attribute entry,
// which both have a token field. Gives null for a missing list or an unknown token.
template <typename T>
const T *find_token(const pbuf_t *list, int token)
{
    for (int k = 0; list && k < pbuf_size(list); k++) {
        const T *t = static_cast<const T *>(pbuf_getat(list, k));
        if (t && t->token == token)
            return t;
    }
    return nullptr;
}

// The attribute list of an element, up to its END.
bool read_attributes(Reader &r, wsp_parseinfo_t *pi, node_t *node)
{
    // The attribute that value tokens are added to; null until the first attribute token has been
    // read.
    attribute_t *cur = nullptr;
    for (;;) {
        size_t at = r.pos;
        unsigned b;
        if (!read_byte(r, b, "attribute list"))
            return false;
        if (b == WBXML_END)
            return true;
        if (b == WBXML_SWITCH_PAGE) {
            unsigned page;
            if (!read_byte(r, page, "code page switch"))
                return false;
            // The page outlives this element: a later attribute list goes on with the page that
            // was set here.
            pi->attribspace = static_cast<int>(page);
            continue;
        }
        // Below 0x80 a token starts an attribute; from 0x80 up it adds to the value of the current
        // one.
        if (b < 0x80 && !is_global(b)) {
            const wbxml_attribute_token_t *t = find_token<wbxml_attribute_token_t>(
                pi->table->attributes, tok(pi->attribspace, static_cast<int>(b)));
            if (!t) {
                xlog(XLOG_WARNING, "%s: unknown attribute token %d in code page %d at offset %zu\n",
                     PARSE, static_cast<int>(b), pi->attribspace, at);
                return false;
            }
            node_addattribute(node, vbuf_notnull(&t->name), vbuf_notnull(&t->prefix));
            cur = static_cast<attribute_t *>(
                pbuf_getat(node->attributes, pbuf_size(node->attributes) - 1));
            continue;
        }
        // String table references, entities, extensions and literals are refused; only inline
        // strings and opaque data are read.
        if (b != WBXML_STR_I && b != WBXML_OPAQUE && is_global(b))
            return unsupported(b);
        if (!cur) {
            xlog(XLOG_WARNING, "%s: attribute value before any attribute at offset %zu\n", PARSE,
                 at);
            return false;
        }
        if (b == WBXML_STR_I) {
            const char *s;
            size_t len;
            if (!read_cstr(r, s, len, "inline string"))
                return false;
            vbuf_append2(&cur->value, s, static_cast<int>(len));
        } else if (b == WBXML_OPAQUE) {
            if (!read_opaque(r, &cur->value))
                return false;
        } else {
            // Value tokens are looked up on the attribute page, since a switch inside the list
            // applies to both kinds.
            const wbxml_token_t *v = find_token<wbxml_token_t>(
                pi->table->values, tok(pi->attribspace, static_cast<int>(b)));
            if (!v) {
                xlog(XLOG_WARNING, "%s: unknown attribute value token %d in code page %d at offset %zu\n",
                     PARSE, static_cast<int>(b), pi->attribspace, at);
                return false;
            }
            vbuf_appendbuf(&cur->value, &v->name);
        }
    }
}

// The body from the first token to the root element's end. The root is
// created first and every later node is linked to its parent at once, so
// the caller frees whatever was built by freeing the root.
bool read_body(Reader &r, wsp_parseinfo_t *pi, node_t *&root)
{
    // These pointers are only borrowed; the tree under root owns the nodes. The loop ends when the
    // root has been read and no element is open, which is at once for a root without content.
    std::vector<node_t *> open; // elements whose content is being read
    while (!root || !open.empty()) {
        size_t at = r.pos;
        unsigned b;
        if (!read_byte(r, b, root ? "element content" : "document body"))
            return false;
        if (b == WBXML_SWITCH_PAGE) {
            unsigned page;
            if (!read_byte(r, page, "code page switch"))
                return false;
            pi->tagspace = static_cast<int>(page);
            continue;
        }
        if (is_global(b) && b != WBXML_END && b != WBXML_STR_I && b != WBXML_OPAQUE)
            return unsupported(b);
        // Before the root there is no element that could be closed or take text, and the code
        // below uses open.back() without a further test.
        if (is_global(b) && open.empty()) {
            xlog(XLOG_WARNING, "%s: token %d outside the root element at offset %zu\n", PARSE,
                 static_cast<int>(b), at);
            return false;
        }
        if (b == WBXML_END) {
            open.pop_back();
            continue;
        }
        if (b == WBXML_STR_I) {
            const char *s;
            size_t len;
            if (!read_cstr(r, s, len, "inline string"))
                return false;
            vbuf_append2(text_of(open.back()), s, static_cast<int>(len));
            continue;
        }
        if (b == WBXML_OPAQUE) {
            if (!read_opaque(r, text_of(open.back())))
                return false;
            continue;
        }
        // Counts the open ancestors, so an element at level 257 is refused even if it is empty.
        if (open.size() >= WBXML_MAX_DEPTH) {
            xlog(XLOG_WARNING, "%s: elements nested deeper than %zu at offset %zu\n", PARSE,
                 WBXML_MAX_DEPTH, at);
            return false;
        }
        // The two top bits are the attribute and content flags; the lower six are the tag, so C6
        // is looked up as 06.
        const wbxml_token_t *t =
            find_token<wbxml_token_t>(pi->table->tagnames, tok(pi->tagspace, static_cast<int>(b & 0x3F)));
        if (!t) {
            xlog(XLOG_WARNING, "%s: unknown tag token %d in code page %d at offset %zu\n", PARSE,
                 static_cast<int>(b & 0x3F), pi->tagspace, at);
            return false;
        }
        node_t *node = node_create(vbuf_notnull(&t->name));
        // Linked before its attributes are read, so that a failure there still leaves the node
        // where freeing the root reaches it.
        if (!root)
            root = node;
        else
            node_addchild(open.back(), node);
        // The attribute list comes directly after the tag byte and before the content, so it is
        // read to its END first.
        if ((b & 0x80) && !read_attributes(r, pi, node))
            return false;
        // Without the content flag no END follows for the element, so it must not be put on the
        // stack.
        if (b & 0x40)
            open.push_back(node);
    }
    // The document must fill the rest of the PDU exactly; leftover bytes count as a fault.
    if (r.pos != r.end) {
        xlog(XLOG_WARNING, "%s: %zu bytes after the root element at offset %zu\n", PARSE,
             r.end - r.pos, r.pos);
        return false;
    }
    return true;
}

bool read_wbxml(Reader &r, wsp_t *wsp)
{
    unsigned version;
    uint32_t publicid, index = 0, charset = 0, tbllen;
    if (!read_byte(r, version, "WBXML version") || !read_uintvar(r, publicid, "public id"))
        return false;
    // Public id 0 means that the identifier is a text in the string table, and its offset follows.
    if (publicid == 0 && !read_uintvar(r, index, "public id index"))
        return false;
    // WBXML 1.0 documents have no charset field
    if (version != 0 && !read_uintvar(r, charset, "charset"))
        return false;
    if (wide_charset(charset)) {
        xlog(XLOG_WARNING, "%s: charset %u is not supported\n", PARSE, charset);
        return false;
    }
    wsp->charset = static_cast<int>(charset);
    if (!read_length(r, tbllen, "string table length"))
        return false;
    // Remembers where the table begins and steps over it; read_length has made sure that it fits.
    size_t tbl = r.pos;
    r.pos += tbllen;

    // the index was read before the table it points into
    std::string pubtext;
    if (publicid == 0) {
        // The test of index comes first because tbllen - index would wrap otherwise. The text must
        // also end inside the table, not somewhere in the body.
        const void *nul = index < tbllen ? memchr(r.p + tbl + index, 0, tbllen - index) : nullptr;
        if (!nul) {
            xlog(XLOG_WARNING, "%s: public id at string table offset %u outside the table of %u bytes\n",
                 PARSE, index, tbllen);
            return false;
        }
        pubtext = reinterpret_cast<const char *>(r.p + tbl + index);
    } else if (strcmp(wap_publicid_find(static_cast<int>(publicid)), "unknown") != 0) {
        pubtext = wap_publicid_find(static_cast<int>(publicid));
    }
    vbuf_append2(&wsp->publicid, pubtext.data(), static_cast<int>(pubtext.size()));

    wsp_parseinfo_t pi = {};
    pi.charset = wsp->charset;
    pi.wsp = wsp;
    pi.table = pubtext.empty() ? nullptr : wbxml_findtable(pubtext.c_str());
    // Browser settings documents get here, since their number 1 has no text. It requires the
    // content type to have been read before the body.
    if (!pi.table)
        pi.table = wbxml_findtable(vbuf_notnull(&wsp->contenttype));
    if (!pi.table) {
        std::string id = publicid ? std::to_string(publicid)
                                  : printable(reinterpret_cast<const unsigned char *>(pubtext.data()),
                                              pubtext.size());
        xlog(XLOG_WARNING, "%s: no token table for public id %s and content type %s\n", PARSE,
             id.c_str(), printable(&wsp->contenttype).c_str());
        return false;
    }
    return read_body(r, &pi, wsp->tree);
}

// ---- printing ----

// Characters XML allows in a public identifier literal.
bool pubid_ok(const vbuf_t *v)
{
    for (uint32_t i = 0; i < v->len; i++) {
        unsigned char c = static_cast<unsigned char>(v->ptr[i]);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // The test for zero is needed because strchr would find the terminating NUL of the list
        // and accept it.
        if (!alnum && (!c || !strchr(" \r\n-'()+,./:=?;!*#@$_%", c)))
            return false;
    }
    // An empty identifier is refused too, which makes wsp_dump write a SYSTEM declaration.
    return v->len > 0;
}

// Text as XML character data. An ISO-8859-1 document's bytes from 0x80
// up become character references; other documents are taken as UTF-8
// and keep those bytes.
void dump_text(vbuf_t *out, const vbuf_t *text, bool latin1)
{
    const char *s = vbuf_notnull(text);
    int n = static_cast<int>(text->len);
    if (latin1) {
        vbuf_appendcdata2(out, s, n);
        return;
    }
    // Takes turns between a run of ASCII, which goes through the escaping function, and a run of
    // higher bytes, which is copied unchanged. Either run may be empty; the two together always
    // move i forward.
    int i = 0;
    while (i < n) {
        int j = i;
        while (j < n && static_cast<unsigned char>(s[j]) < 0x80)
            j++;
        vbuf_appendcdata2(out, s + i, j - i);
        i = j;
        while (j < n && static_cast<unsigned char>(s[j]) >= 0x80)
            j++;
        vbuf_append2(out, s + i, j - i);
        i = j;
    }
}

void indent(vbuf_t *out, int depth)
{
    vbuf_appendbyte(out, '\n');
    vbuf_memset(out, ' ', 2 * depth);
}

int child_count(const node_t *n)
{
    return n->children ? pbuf_size(n->children) : 0;
}

// Children go on lines of their own unless the element holds text, whose
// white space would change.
bool pretty(const node_t *n)
{
    // Looks at direct children only. An element inside may still be laid out on separate lines
    // while its parent is not, and the other way round.
    for (int k = 0; k < child_count(n); k++) {
        const node_t *c = static_cast<const node_t *>(pbuf_getat(n->children, k));
        if (c && !c->name.len)
            return false;
    }
    return true;
}

// Writes the start tag; true when the element has children to follow.
bool start_tag(vbuf_t *out, const node_t *n, bool latin1)
{
    vbuf_appendbyte(out, '<');
    vbuf_appendbuf(out, &n->name);
    for (int k = 0; n->attributes && k < pbuf_size(n->attributes); k++) {
        const attribute_t *a = static_cast<const attribute_t *>(pbuf_getat(n->attributes, k));
        if (!a)
            continue;
        vbuf_appendbyte(out, ' ');
        vbuf_appendbuf(out, &a->name);
        vbuf_append(out, "=\"");
        dump_text(out, &a->value, latin1);
        vbuf_appendbyte(out, '"');
    }
    // Without children the tag closes itself, and the caller must write no end tag; the result
    // tells it so.
    if (!child_count(n)) {
        vbuf_append(out, "/>");
        return false;
    }
    vbuf_appendbyte(out, '>');
    return true;
}

} // namespace

extern "C" {

wsp_t *wsp_parse(const vbuf_t *pdu)
{
    if (!pdu || !pdu->ptr)
        return nullptr;
    // Lengths taken from the PDU are later cast to int, so this one test keeps all of those casts
    // in range.
    if (pdu->len > INT32_MAX) {
        xlog(XLOG_WARNING, "%s: PDU of %u bytes is too long\n", PARSE, pdu->len);
        return nullptr;
    }
    Reader r = {reinterpret_cast<const unsigned char *>(pdu->ptr), 0, pdu->len};
    wsp_t *wsp = wsp_create();
    unsigned tid, type;
    uint32_t hlen;
    // The && chain stops at the first failure, so tid, type and hlen are used only after they have
    // been read.
    bool ok = read_byte(r, tid, "transaction id") && read_byte(r, type, "PDU type");
    if (ok && type != WSP_PDU_PUSH) {
        xlog(XLOG_WARNING, "%s: PDU type %u is not a push\n", PARSE, type);
        ok = false;
    }
    ok = ok && read_length(r, hlen, "HeadersLen");
    if (ok) {
        wsp->transactionid = static_cast<unsigned char>(tid);
        wsp->pdutype = static_cast<unsigned char>(type);
        // h covers the headers alone, and r jumps to the byte after them. The body therefore
        // starts where HeadersLen says, not where the content type happened to end.
        Reader h = r;
        h.end = r.pos + hlen;
        r.pos = h.end;
        ok = read_contenttype(h, wsp);
        // read_contenttype has moved h past the content type, so the rest of the window is the
        // other headers, kept as raw bytes.
        if (ok)
            vbuf_append2(&wsp->headers, reinterpret_cast<const char *>(h.p + h.pos),
                         static_cast<int>(h.end - h.pos));
    }
    ok = ok && read_wbxml(r, wsp);
    // Frees a partly built tree as well, because read_body puts the root straight into wsp->tree.
    if (!ok) {
        wsp_free(wsp);
        return nullptr;
    }
    return wsp;
}

void wsp_dump(const wsp_t *wsp, vbuf_t *out)
{
    if (!wsp || !out || !wsp->tree || !wsp->tree->name.len)
        return;
    const node_t *root = wsp->tree;
    // Charset 4 is ISO-8859-1. Any other number, including the 0 of a document without a charset
    // field, is printed as UTF-8.
    bool latin1 = wsp->charset == 4;
    vbuf_append(out, "<?xml version=\"1.0\"?>\n<!DOCTYPE ");
    vbuf_appendbuf(out, &root->name);
    if (pubid_ok(&wsp->publicid)) {
        vbuf_append(out, " PUBLIC \"");
        vbuf_appendbuf(out, &wsp->publicid);
        vbuf_append(out, "\" \"");
    } else {
        vbuf_append(out, " SYSTEM \"");
    }
    vbuf_append(out, WAP_DTD_BASE);
    vbuf_appendbuf(out, &root->name);
    vbuf_append(out, ".dtd\">\n");

    // iterative: a tree built by hand may be deeper than any stack
    struct Frame {
        // One open element: next is the child to visit on returning to it, and pretty is worked
        // out once, when the element is opened.
        const node_t *n;
        int next;
        bool pretty;
    };
    std::vector<Frame> stack;
    // A root without children is already complete after its start tag; the stack then stays empty
    // and the loop does not run.
    if (start_tag(out, root, latin1))
        stack.push_back({root, 0, pretty(root)});
    while (!stack.empty()) {
        // This reference becomes invalid when push_back moves the stack, so f must not be used
        // after a child has been pushed.
        Frame &f = stack.back();
        int depth = static_cast<int>(stack.size());
        if (f.next < child_count(f.n)) {
            // next moves on before the child is opened, so the loop continues with the following
            // sibling once the child is closed.
            const node_t *c = static_cast<const node_t *>(pbuf_getat(f.n->children, f.next++));
            if (!c)
                continue;
            if (!c->name.len) {
                dump_text(out, &c->body, latin1);
                continue;
            }
            // The depth equals the number of open elements, so children of the root are indented
            // by two spaces.
            if (f.pretty)
                indent(out, depth);
            if (start_tag(out, c, latin1))
                stack.push_back({c, 0, pretty(c)});
            continue;
        }
        // All children are done. The end tag goes one level further out than the children, or
        // directly behind them when the element holds text.
        if (f.pretty)
            indent(out, depth - 1);
        vbuf_append(out, "</");
        vbuf_appendbuf(out, &f.n->name);
        vbuf_appendbyte(out, '>');
        stack.pop_back();
    }
    vbuf_appendbyte(out, '\n');
}

} // extern "C"
