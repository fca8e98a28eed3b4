// Submission parameters of HTTP requests: form-encoded text and JSON
// objects filed by option keyword.
#include "httputil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <json-parser/json.h>
#include <string>

#include "charset.h"
#include "memory.h"
#include "qap.h"
#include "util.h"
#include "vbuf.h"

namespace {

// The reset before the append makes a repeated parameter replace the earlier value instead of
// growing it.
void set_value(vbuf_t *field, const char *value, int len)
{
    vbuf_init(field);
    vbuf_append2(field, value, len);
}

// Has the signature pbuf_create takes for its release callback. The destinations are buffers made
// one by one with vbuf_createbuf2, so the whole object goes, not just its contents.
void release_vbuf(void *v)
{
    vbuf_destroy((vbuf_t *)v);
}

// Decodes collected form text ("+" a blank, "%" and two hex digits a byte)
// into a string of its own.
std::string url_decoded(const std::string &text)
{
    std::string s = text;
    // Decoding works in place and returns the new length: "a%20b" shrinks from five bytes to
    // three, and the resize cuts the leftover tail. A negative result gives an empty string.
    int n = unescape_url(s.data(), (int)s.size());
    s.resize((size_t)(n < 0 ? 0 : n));
    return s;
}

// The keyword-table entry a parameter name stands for: the keyword
// itself, or an option key written wholly as a number ("2", "0x10"). A
// name that only begins with digits ("2 2", what is left before a value's
// unencoded "=") is none: read as its leading number it would set the
// source, add a destination or ask for a report from a message's text.
qap_kwh_t *keyword_of(const char *name)
{
    qap_kwh_t *kwh = qap_getkwh(name);
    // The comparison is exact, so a keyword in another letter case is not accepted here. A null
    // lookup result is passed on as null.
    if (!kwh || (kwh->keyword && strcmp(kwh->keyword, name) == 0))
        return kwh;
    if (!isdigit((unsigned char)name[0]))
        return nullptr;
    char *end = nullptr;
    // Base 0 accepts decimal, "0x" and leading-zero octal forms, and the whole name must be used
    // up: "0x10" ends at the terminator and passes, "2 2" stops at the blank, and "08" stops at
    // the 8 because it is read as octal.
    strtol(name, &end, 0);
    return end && *end == '\0' ? kwh : nullptr;
}

// A name under which a password is filed: its value reaches no log line.
bool secret_name(const std::string &name)
{
    const qap_kwh_t *k = keyword_of(name.c_str());
    return k && qap_is_secret_key(k->key);
}

// The value is decoded only here, after the text was split at "&" and "=", so an encoded "%26" or
// "%3D" stays part of the value. SOURCEADDR takes the path that converts UTF-8 to Latin-1, while
// the other names are filed with their bytes as they came.
void file_form_value(postdata_t *pd, const std::string &name, const std::string &collected)
{
    std::string value = url_decoded(collected);
    if (name == "SOURCEADDR")
        postdata_add_sourceaddr(pd, value.data(), (int)value.size());
    else
        postdata_add(pd, name.c_str(), value.data(), (int)value.size());
}

// Files one string member by its upper-case name. MESSAGE stays in UTF-8, SOURCEADDR is converted
// by its own function, and the rest is turned into Latin-1 first, with UDH then written as hex
// digits.
void file_json_string(postdata_t *pd, const std::string &name, const json_value *v)
{
    const char *text = v->u.string.ptr;
    int len = (int)v->u.string.length;
    if (name == "MESSAGE") {
        // the caller treats a JSON body as UTF-8 throughout
        postdata_add(pd, name.c_str(), text, len);
        return;
    }
    if (name == "SOURCEADDR") {
        postdata_add_sourceaddr(pd, text, len);
        return;
    }
    vbuf_t latin1;
    vbuf_init0(&latin1);
    xstrcharset2(text, len, CHARCODE_UTF8, CHARCODE_LATIN1, &latin1);
    if (name == "UDH") {
        vbuf_t hex;
        vbuf_init0(&hex);
        // A JSON string carries header bytes as characters up to U+00FF. FF arrives as the UTF-8
        // bytes C3 BF, the conversion makes it one byte again, and it is filed as two hex digits.
        vbuf_appendhex2(&hex, latin1.ptr, (int)latin1.len);
        postdata_add(pd, name.c_str(), hex.ptr, (int)hex.len);
        vbuf_freeptr(&hex);
    } else {
        postdata_add(pd, name.c_str(), latin1.ptr, (int)latin1.len);
    }
    vbuf_freeptr(&latin1);
}

} // namespace

extern "C" {

// The caller owns the result and returns it through postdata_free. The two lists own their
// elements through the callbacks given here, while the six buffers are part of the structure; a
// buffer added to it has to be listed both here and in postdata_free.
postdata_t *postdata_create(void)
{
    postdata_t *pd = (postdata_t *)zorv_calloc(1, sizeof(postdata_t));
    pd->dests = pbuf_create(4, 8, release_vbuf);
    pd->entries = pbuf_create(8, 8, pdentry_free);
    for (vbuf_t *v : {&pd->id, &pd->sourceaddr, &pd->username, &pd->password, &pd->message,
                      &pd->impersonated})
        vbuf_init0(v);
    return pd;
}

// Accepts null. The lists release their elements through the callbacks set in postdata_create; the
// embedded buffers give up only their contents, as the structure itself holds them.
void postdata_free(postdata_t *pd)
{
    if (!pd)
        return;
    pbuf_free(pd->dests);
    pbuf_free(pd->entries);
    for (vbuf_t *v : {&pd->id, &pd->sourceaddr, &pd->username, &pd->password, &pd->message,
                      &pd->impersonated})
        vbuf_freeptr(v);
    zorv_free(pd);
}

pdentry_t *pdentry_create(void)
{
    pdentry_t *e = (pdentry_t *)zorv_calloc(1, sizeof(pdentry_t));
    vbuf_init0(&e->value);
    return e;
}

// Serves as the release callback of the entries list, hence the untyped parameter. e->key is not
// freed: it is the pointer postdata_add got from the keyword lookup, not a copy, unlike keyname.
void pdentry_free(void *entry)
{
    pdentry_t *e = (pdentry_t *)entry;
    if (!e)
        return;
    zorv_free(e->keyname);
    vbuf_freeptr(&e->value);
    zorv_free(e);
}

// Files one parameter by its keyword. Destinations add up, the other known parameters keep the
// last value, and whatever has no field of its own becomes an entry. A negative length means
// terminated text; an empty value is dropped, so it cannot clear an earlier one.
void postdata_add(postdata_t *pd, const char *key, const char *value, int len)
{
    if (!pd || !key || !value || len == 0)
        return;
    if (len < 0)
        len = (int)strlen(value);
    qap_kwh_t *kwh = keyword_of(key);
    // 0 stands for a name without a keyword, which ends in the default branch and becomes a custom
    // entry.
    switch (kwh ? kwh->key : 0) {
    case QAP_OPTION_ID:
        set_value(&pd->id, value, len);
        return;
    case QAP_OPTION_SOURCEADDR:
        set_value(&pd->sourceaddr, value, len);
        return;
    case QAP_OPTION_DESTADDR:
        pbuf_append(pd->dests, vbuf_createbuf2(value, len));
        return;
    case QAP_OPTION_MESSAGE:
        set_value(&pd->message, value, len);
        return;
    case QAP_OPTION_USERNAME:
        set_value(&pd->username, value, len);
        return;
    case QAP_OPTION_PASSWORD:
        set_value(&pd->password, value, len);
        return;
    case QAP_OPTION_MSGTYPE: {
        // The value is bounded by len and need not end in a terminator there, so it is copied
        // before atoi reads it. Text that does not start with a number gives 0.
        std::string digits(value, (size_t)len);
        pd->msgtype = (qap_msgtype_t)atoi(digits.c_str());
        return;
    }
    case QAP_OPTION_IMPERSONATED:
        set_value(&pd->impersonated, value, len);
        return;
    default:
        break;
    }
    pdentry_t *e = pdentry_create();
    // An entry carries either the table's keyword or its own copy of the name, and the other one
    // stays null from the zeroed allocation. Readers tell a custom parameter by that.
    if (kwh)
        e->key = kwh;
    else
        e->keyname = xstrdup(key);
    vbuf_append2(&e->value, value, len);
    pbuf_append(pd->entries, e);
}

// Replaces the source address like set_value does, but takes the value as UTF-8 and stores
// Latin-1: the two bytes C3 A9 become the single byte E9. A negative length means terminated text,
// and an empty value leaves the old address in place.
void postdata_add_sourceaddr(postdata_t *pd, const char *value, int len)
{
    if (!pd || !value || len == 0)
        return;
    if (len < 0)
        len = (int)strlen(value);
    vbuf_init(&pd->sourceaddr);
    xstrcharset2(value, len, CHARCODE_UTF8, CHARCODE_LATIN1, &pd->sourceaddr);
}

// Splits the text in one pass: collected holds the raw bytes since the last separator, name the
// last decoded name. "DESTADDR=1&2&MESSAGE=hi" files destinations 1 and 2, then the text "hi".
// Null input gives null; any other text gives an object the caller frees, even when nothing could
// be filed.
postdata_t *postdata_parse(const char *data)
{
    if (!data)
        return nullptr;
    postdata_t *pd = postdata_create();
    std::string name, collected;
    bool have_name = false;
    // within the value of a password, up to the segment's end
    bool in_secret = false;
    // The loop has no end condition because the terminator has to go through the same branch as
    // "&"; that is what files the last segment.
    for (const char *p = data;; p++) {
        char c = *p;
        // Raw line breaks are skipped wherever they stand, so a wrapped body is joined again. Line
        // breaks belonging to a value must come encoded, and those survive because decoding
        // happens later.
        if (c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            // every "=" names what came before it, so a value holding "="
            // must encode it
            if (in_secret) {
                // A password holding an unencoded "=": what came before it
                // is a piece of the secret, not a name to file (and log, or
                // keep as a custom option); the rest of the value goes too.
                name.clear();
                have_name = false;
            } else if (collected.size() <= POSTDATA_MAX_NAME) {
                // In "a=b=c" the second "=" turns "b" into the name, so "c" is filed under "b" and
                // nothing under "a". The length limit counts the raw text, before decoding; a
                // longer piece leaves no name, and the text after it is dropped.
                name = url_decoded(collected);
                have_name = true;
                // Stays set until the next "&", so every further "=" of the segment lands in the
                // branch above. With a secret name P, "P=a=b=c" files nothing at all.
                in_secret = secret_name(name);
            } else {
                name.clear();
                have_name = false;
            }
            collected.clear();
        } else if (c == '&' || c == '\0') {
            // the name stays: a segment without "=" is one more value of it
            if (!collected.empty() && have_name && !name.empty())
                file_form_value(pd, name, collected);
            collected.clear();
            // Unlike the name, this mark ends with the segment; otherwise the "=" of the next
            // parameter would be taken for a part of the password and its name lost.
            in_secret = false;
            if (c == '\0')
                break;
        } else {
            collected += c;
        }
    }
    return pd;
}

// Returns null for null text, a negative length, a syntax error or a top level that is no object;
// otherwise the caller owns the result. Only integer and string members are filed. Real numbers,
// booleans, nulls, arrays and nested objects are passed over without an error.
postdata_t *postdata_parse_json(const char *text, int len)
{
    if (!text || len < 0)
        return nullptr;
    json_value *top = json_parse(text, (size_t)len);
    if (!top)
        return nullptr;
    if (top->type != json_object) {
        json_value_free(top);
        return nullptr;
    }
    postdata_t *pd = postdata_create();
    for (unsigned i = 0; i < top->u.object.length; i++) {
        const json_object_entry &m = top->u.object.values[i];
        std::string name(m.name, m.name_length);
        // Keywords are compared exactly and in upper case, so "message" has to become "MESSAGE"
        // first. Names of custom options are folded with them.
        for (char &ch : name)
            ch = (char)toupper((unsigned char)ch);
        const json_value *v = m.value;
        if (v->type == json_integer) {
            // Numbers are filed as decimal text like any form value, so a destination may be given
            // as 123 or as "123".
            std::string digits = std::to_string((long long)v->u.integer);
            postdata_add(pd, name.c_str(), digits.data(), (int)digits.size());
        } else if (v->type == json_string) {
            file_json_string(pd, name, v);
        }
    }
    // Only now, since the loop reads names and values straight out of the parsed tree.
    json_value_free(top);
    return pd;
}

} // extern "C"

// ==== request formats of the HTTP client connector ===========================================

#include <atomic>
#include <climits>
#include <mutex>
#include <strings.h>
#include <vector>

#include "connector.h"
#include "connectoraddr.h"
#include "connectorconnect.h"
#include "connectorout.h"
#include "connectorutil.h"
#include "http.h"
#include "log.h"
#include "message.h"
#include "mutex.h"
#include "queue.h"
#include "queuetype.h"
#include "udh.h"
#include "url.h"
#include "connectorlog-internal.h"

namespace {

// Shared by the JSON and the percent escapes: the high four bits of a byte pick the first digit,
// the low four the second.
const char kHex[] = "0123456789ABCDEF";

// a member's prefix: " " before the first, ", " before every later one
const char *json_prefix(const vbuf_t *out)
{
    // Relies on the buffer starting with the single "{" of the object: a length of 1 means that no
    // member has been written yet.
    return out->len <= 1 ? " " : ", ";
}

// The name goes out as it stands, so it must already be fit for a JSON string. http_gendata_json
// escapes the names of options before they get here.
void json_name(vbuf_t *out, const char *prefix, const char *name)
{
    vbuf_append(out, prefix);
    vbuf_appendbyte(out, '"');
    vbuf_append(out, name);
    vbuf_append(out, "\": ");
}

// text of an option the flat message copied (its keyword for the pairs)
const char *option_keyword(int key)
{
    qap_kwh_t *kwh = qap_getkwhfromkey(key);
    return kwh && kwh->keyword ? kwh->keyword : nullptr;
}

// A custom option's name and value (length byte, name, value).
void custom_parts(const qap_option_t *o, std::string *name, std::string *value)
{
    int len = 0;
    const char *p = qap_option_get2(o, &len);
    if (!p || len <= 0) {
        name->clear();
        value->clear();
        return;
    }
    // The bytes 03 "fooba" split into the name "foo" and the value "ba". A length byte that claims
    // more than there is gets cut to the rest, which makes all of it the name and leaves the value
    // empty.
    int namelen = (unsigned char)p[0];
    if (namelen > len - 1)
        namelen = len - 1;
    name->assign(p + 1, (size_t)namelen);
    value->assign(p + 1 + namelen, (size_t)(len - 1 - namelen));
}

// Options the formats write from fields of their own: a copy among the
// other options would name them twice, the second time unconverted (the
// text) or as the submitter gave it (a user's credentials never go out).
bool written_by_format(int key)
{
    // Both the keyword pairs and the JSON format consult this list before copying options. A key
    // that gets a field of its own in either of them belongs here too, or it goes out twice.
    switch (key) {
    case QAP_OPTION_ID: case QAP_OPTION_SOURCEADDR: case QAP_OPTION_SOURCEADDRTON:
    case QAP_OPTION_SOURCEADDRNPI: case QAP_OPTION_SOURCEPORT: case QAP_OPTION_DESTADDR:
    case QAP_OPTION_DESTADDRTON: case QAP_OPTION_DESTADDRNPI: case QAP_OPTION_DESTPORT:
    case QAP_OPTION_UDH: case QAP_OPTION_MESSAGE: case QAP_OPTION_VP: case QAP_OPTION_DLR:
    case QAP_OPTION_DELTIME: case QAP_OPTION_USERNAME: case QAP_OPTION_PASSWORD:
    case QAP_OPTION_NEWPASSWORD: case QAP_OPTION_MSGTYPE: case QAP_OPTION_MSGCLASS:
    case QAP_OPTION_CHARCODE: case QAP_OPTION_PROTOCOLID: case QAP_OPTION_DCS:
    case QAP_OPTION_CONCATSMSREF: case QAP_OPTION_CONCATSMSSEQ: case QAP_OPTION_CONCATSMSMAX:
    case QAP_OPTION_DLRID: case QAP_OPTION_STATUS:
        return true;
    default:
        return false;
    }
}

// Adds the options that have no field of their own as "name=value" pairs, each followed by sep, so
// the last separator is left for the caller to remove. Deleted options and keys of zero or less
// are passed over.
void append_qap_options(vbuf_t *out, const char *sep, int seplen, const message_t *m)
{
    for (int i = 0; i < m->oh.noptions; i++) {
        const qap_option_t *o = m->oh.options[i];
        if (!o || o->key <= 0 || qap_option_isdeleted(o) || written_by_format(o->key))
            continue;
        if (o->key == QAP_OPTION_CUSTOM_OPTION) {
            // a submitter names it: encoded, so that it cannot add pairs
            std::string name, value;
            custom_parts(o, &name, &value);
            if (name.empty())
                continue;
            vbuf_appendurldata2(out, name.data(), (int)name.size());
            vbuf_appendbyte(out, '=');
            vbuf_appendurldata2(out, value.data(), (int)value.size());
            vbuf_append2(out, sep, seplen);
            continue;
        }
        // A keyword from the table is written without encoding, unlike a custom name; an option
        // with no keyword cannot be named to the receiver and is left out.
        const char *kw = option_keyword(o->key);
        if (!kw)
            continue;
        int len = 0;
        const char *v = qap_option_get2(o, &len);
        vbuf_append(out, kw);
        vbuf_appendbyte(out, '=');
        vbuf_appendurldata2(out, v, len);
        vbuf_append2(out, sep, seplen);
    }
}

// the connector's default option, NULL when not set or empty
const char *default_option(connector_t *c, int key)
{
    const char *v = c ? connector_option_get(c, key) : nullptr;
    return v && *v ? v : nullptr;
}

// Removes all trailing copies of c, not just one, and keeps the text terminated. On "&" this takes
// separators only, because an "&" inside an encoded value is already written as "%26".
void chop_trailing(vbuf_t *v, char c)
{
    while (v->len > 0 && v->ptr[v->len - 1] == c) {
        v->len--;
        v->ptr[v->len] = '\0';
    }
}

// converts value from its charset into UTF-8 (in place)
void to_utf8(std::string *value, int from)
{
    // Charset 0 is read as Latin-1 further down. UTF-8 input returns untouched, so naming the
    // conversion twice in a template does no harm as long as the caller updates its charset after
    // the first time.
    if (from == CHARCODE_UTF8 || value->empty())
        return;
    vbuf_t out;
    vbuf_init0(&out);
    xstrcharset2(value->data(), (int)value->size(), from == 0 ? CHARCODE_LATIN1 : from,
                 CHARCODE_UTF8, &out);
    value->assign(vbuf_notnull(&out), out.len);
    vbuf_freeptr(&out);
}

// 1 when the bytes are the contents of a JSON string as they stand: no
// double quote and no control byte unescaped, every backslash starting one
// of JSON's escapes
bool json_string_body(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char b = p[i];
        if (b < 0x20 || b == '"')
            return false;
        if (b != '\\')
            continue;
        // Steps onto the escaped character so that the loop does not judge it by itself: in a\"b
        // the quote is accepted, while a backslash as the last byte has nothing to escape and
        // fails.
        if (++i >= n)
            return false;
        if (p[i] == 'u') {
            for (size_t k = 1; k <= 4; k++)
                if (i + k >= n || !isxdigit(p[i + k]))
                    return false;
            i += 4;
        } else if (!strchr("\"\\/bfnrt", p[i]) || p[i] == 0) {
            // strchr also finds the terminator of its own list, so a zero byte after a backslash
            // needs the separate test to be refused.
            return false;
        }
    }
    return true;
}

// True when the message brings a URL of its own that leads away from the connector's address; the
// formats then leave out the connector's user name and password. A message without a URL gives
// false.
bool credentials_withheld(connectorthread_t *ct, QE *qe)
{
    return ct && ct->cc && qe && http_url_is_foreign(ct->cc->connector, qe->url);
}

} // namespace

extern "C" {

// Nothing is encoded here, so key and value must already be fit for a query. The pair ends in "&",
// which stays for the caller to remove.
void http_append(vbuf_t *out, const char *key, const char *value)
{
    if (!out || !key || !value)
        return;
    vbuf_append(out, key);
    vbuf_appendbyte(out, '=');
    vbuf_append(out, value);
    vbuf_appendbyte(out, '&');
}

// Two values mean "not set": the field's own default and INT_MIN. With a default of -1, a value of
// 0 is written, as in "MSGCLASS=0"; with a default of 0 it is left out.
void http_appendnondefault(vbuf_t *out, const char *keyword, int value, const char *sep,
                           int seplen, int defvalue)
{
    if (!out || value == defvalue || value == INT_MIN)
        return;
    vbuf_append(out, keyword);
    vbuf_appendbyte(out, '=');
    vbuf_appendint(out, value);
    vbuf_append2(out, sep, seplen);
}

void vbuf_append_json_int(vbuf_t *out, const char *prefix, const char *name, int value)
{
    json_name(out, prefix, name);
    vbuf_appendint(out, value);
}

// A skipped member leaves the buffer as it was, so the prefix worked out for it is simply unused
// and the next member gets the right one. A limit of -1 lets 0 through, for fields in which 0 is a
// real value.
void vbuf_append_json_int_if_larger_than(vbuf_t *out, const char *prefix, const char *name,
                                         int value, int limit)
{
    if (value > limit)
        vbuf_append_json_int(out, prefix, name, value);
}

// An absent or empty value leaves out the whole member, name included. The hex and opaque variants
// below differ: they write the member with an empty string.
void vbuf_append_json_string(vbuf_t *out, const char *prefix, const char *name,
                             const char *value, int len)
{
    if (!value || len == 0)
        return;
    if (len < 0)
        len = (int)strlen(value);
    json_name(out, prefix, name);
    vbuf_appendbyte(out, '"');
    vbuf_append_json(out, value, len);
    vbuf_appendbyte(out, '"');
}

void vbuf_append_json_vbuf(vbuf_t *out, const char *prefix, const char *name, const vbuf_t *value)
{
    if (value && value->len > 0)
        vbuf_append_json_string(out, prefix, name, value->ptr, (int)value->len);
}

void vbuf_append_json_vbuf_hex(vbuf_t *out, const char *prefix, const char *name,
                               const vbuf_t *value)
{
    json_name(out, prefix, name);
    vbuf_appendbyte(out, '"');
    if (value && value->len > 0)
        vbuf_appendhex2(out, value->ptr, (int)value->len);
    vbuf_appendbyte(out, '"');
}

// Copies text that already forms a valid JSON string body, and escapes it otherwise. The bytes say
// \"hi\" pass unchanged, while a bare quote in "hi" gets its backslash here. Once one byte fails
// the check the whole text counts as raw, so every backslash in it is doubled. Bytes from 0x80 up
// are copied without a check of the charset.
void vbuf_append_json_vbuf_opaque(vbuf_t *out, const char *prefix, const char *name,
                                  const vbuf_t *value)
{
    json_name(out, prefix, name);
    vbuf_appendbyte(out, '"');
    const unsigned char *p = value ? (const unsigned char *)value->ptr : nullptr;
    size_t n = value && p ? value->len : 0;
    if (json_string_body(p, n)) {
        // already escaped on its way into the connector's JSON charset
        vbuf_append2(out, (const char *)p, (int)n);
    } else {
        // a quote that would end the string early, or a stray backslash:
        // the text could add members, so it is escaped here
        for (size_t i = 0; i < n; i++) {
            unsigned char b = p[i];
            if (b == '"' || b == '\\') {
                vbuf_appendbyte(out, '\\');
                vbuf_appendbyte(out, (char)b);
            } else if (b < 0x20) {
                char esc[7] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF], 0};
                vbuf_append(out, esc);
            } else {
                vbuf_appendbyte(out, (char)b);
            }
        }
    }
    vbuf_appendbyte(out, '"');
}

// Encodes only what would break a query: blanks, control and non-ASCII bytes, and the characters &
// = # %. A comma passes, so a list of addresses keeps its shape. The input must be raw text, since
// "%" is encoded too and "a%20" would become "a%2520".
void http_append_query_safe(vbuf_t *out, const char *bytes, int len)
{
    if (!out || !bytes)
        return;
    for (int i = 0; i < len; i++) {
        unsigned char b = (unsigned char)bytes[i];
        if (b < 0x21 || b > 0x7E || b == '&' || b == '=' || b == '#' || b == '%') {
            char esc[4] = {'%', kHex[b >> 4], kHex[b & 0xF], 0};
            vbuf_append(out, esc);
        } else {
            vbuf_appendbyte(out, (char)b);
        }
    }
}

// Compares host and port only; the path plays no part. No URL counts as the connector's own
// address, while a connector without a known address makes any URL foreign, so credentials are
// held back in doubt.
int http_url_is_foreign(connector_t *connector, const url_t *url)
{
    if (!url)
        return 0;
    const connconf_t *conf = connector ? connector_conf(connector) : nullptr;
    const url_t *own = conf ? conf->full_url : nullptr;
    if (!own)
        return 1;
    if (strcasecmp(vbuf_notnull(&own->host), vbuf_notnull(&url->host)) != 0)
        return 1;
    // Ports are compared as text, so an empty port and an explicit one differ even where they
    // would mean the same.
    return strcmp(vbuf_notnull(&own->port), vbuf_notnull(&url->port)) != 0 ? 1 : 0;
}

// Writes the message as keyword pairs in a fixed order, each ending in sep, and leaves the last
// separator to the caller. A null ci leaves out the credentials, which is how a caller withholds
// them. The return value is 0 even when out or m is null and nothing was written.
int http_gendata_qap(vbuf_t *out, const char *sep, int seplen, connectorinfo_t *ci, message_t *m)
{
    if (!out || !m)
        return 0;
    if (ci && ci->username.len > 0) {
        vbuf_append(out, "USERNAME=");
        vbuf_appendurldata2(out, ci->username.ptr, (int)ci->username.len);
        vbuf_append2(out, sep, seplen);
    }
    if (ci && ci->password.len > 0) {
        vbuf_append(out, "PASSWORD=");
        vbuf_appendurldata2(out, ci->password.ptr, (int)ci->password.len);
        vbuf_append2(out, sep, seplen);
    }
    vbuf_append(out, "ID=");
    vbuf_appendurldata(out, m->id ? m->id : "");
    vbuf_append2(out, sep, seplen);
    if (m->sourceaddr.len > 0) {
        vbuf_append(out, "SOURCEADDR=");
        vbuf_appendurldata2(out, m->sourceaddr.ptr, (int)m->sourceaddr.len);
        vbuf_append2(out, sep, seplen);
    }
    if (m->destaddr.len > 0) {
        vbuf_append(out, "DESTADDR=");
        vbuf_appendurldata2(out, m->destaddr.ptr, (int)m->destaddr.len);
        vbuf_append2(out, sep, seplen);
    }
    // Each default is the value that means "not set" for its field. It is -1 for types, numbering
    // plans, class, ports and concatenation, where 0 has to reach the receiver, and 0 for the
    // others.
    http_appendnondefault(out, "SOURCEADDRTON", m->sourceaddr_ton, sep, seplen, -1);
    http_appendnondefault(out, "SOURCEADDRNPI", m->sourceaddr_npi, sep, seplen, -1);
    http_appendnondefault(out, "DESTADDRTON", m->destaddr_ton, sep, seplen, -1);
    http_appendnondefault(out, "DESTADDRNPI", m->destaddr_npi, sep, seplen, -1);
    http_appendnondefault(out, "DLR", m->dlr, sep, seplen, 0);
    http_appendnondefault(out, "PROTOCOLID", m->protocolid, sep, seplen, 0);
    http_appendnondefault(out, "VP", m->vp, sep, seplen, 0);
    // a message without a delivery time (-1) carries DELTIME=0
    http_appendnondefault(out, "DELTIME", m->deltime < 0 ? 0 : (int)m->deltime, sep, seplen, -1);
    http_appendnondefault(out, "MSGCLASS", m->msgclass, sep, seplen, -1);
    http_appendnondefault(out, "DCS", m->dcs, sep, seplen, 0);
    http_appendnondefault(out, "SOURCEPORT", m->sourceport, sep, seplen, -1);
    http_appendnondefault(out, "DESTPORT", m->destport, sep, seplen, -1);
    http_appendnondefault(out, "CONCATSMSREF", m->concatsmsref, sep, seplen, -1);
    http_appendnondefault(out, "CONCATSMSSEQ", m->concatsmsseq, sep, seplen, -1);
    http_appendnondefault(out, "CONCATSMSMAX", m->concatsmsmax, sep, seplen, -1);
    // The type is sent for delivery reports only, together with the id of the message reported on.
    // DLRID is written even when that id is empty, STATUS only when it is not 0.
    if (m->messagetype == QAP_MSGTYPE_DLR) {
        http_appendnondefault(out, "MSGTYPE", m->messagetype, sep, seplen, 0);
        vbuf_append(out, "DLRID=");
        vbuf_appendurldata2(out, vbuf_notnull(&m->messageid_in), (int)m->messageid_in.len);
        vbuf_append2(out, sep, seplen);
        http_appendnondefault(out, "STATUS", (int)m->status, sep, seplen, 0);
    }
    append_qap_options(out, sep, seplen, m);
    http_appendnondefault(out, "CHARCODE", m->charcode, sep, seplen, 0);
    if (m->udh.len > 0) {
        vbuf_append(out, "UDH=");
        vbuf_appendhex2(out, m->udh.ptr, (int)m->udh.len);
        vbuf_append2(out, sep, seplen);
    }
    vbuf_append(out, "MESSAGE=");
    // Binary and UCS-2 text go as hex digits, so UCS-2 "A", the bytes 00 41, becomes "0041". Other
    // charsets are URL-encoded, and the receiver needs the CHARCODE pair to tell the two forms
    // apart.
    if (m->charcode == CHARCODE_8BIT || m->charcode == CHARCODE_UCS2)
        vbuf_appendhex2(out, m->message.ptr, (int)m->message.len);
    else
        vbuf_appendurldata2(out, m->message.ptr, (int)m->message.len);
    vbuf_append2(out, sep, seplen);
    return 0;
}

// Unpacks the entry and writes its pairs either into the body, for codes 2 and 3, or behind "?" in
// the URL. When unpacking fails, the status it reported is returned, or CONNECTOR_RC_INVALID_DATA
// if it left 0, and the request is untouched.
int http_gendata_qap_all(int smscop, http_request_t *req, connectorthread_t *ct, QE *qe)
{
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    message_t *m = message_create();
    int status = 0;
    if (qe_unpack(ct, qe, m, &status) != 0) {
        message_free(m);
        return status ? status : CONNECTOR_RC_INVALID_DATA;
    }
    vbuf_t pairs;
    vbuf_init3(&pairs, 512, 512);
    // Null stands for "withhold": http_gendata_qap then writes neither USERNAME nor PASSWORD.
    connectorinfo_t *ci = credentials_withheld(ct, qe) ? nullptr : connectorchild_getinfo(cc);
    http_gendata_qap(&pairs, "&", 1, ci, m);
    chop_trailing(&pairs, '&');
    if (smscop == 2 || smscop == 3) {
        req->nmethod = HTTP_METHOD_POST;
        req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
        vbuf_appendbuf(req->data, &pairs);
    } else {
        req->nmethod = HTTP_METHOD_GET;
        vbuf_appendbyte(&req->url, '?');
        vbuf_appendbuf(&req->url, &pairs);
    }
    vbuf_freeptr(&pairs);
    message_free(m);
    http_pdudump(cc, req, 0, 0);
    return 0;
}

// Builds a text body of named sections, each closed by an empty line, with the class and the
// validity on the last lines. On CONNECTOR_RC_INVALID_DATA the body already holds the first
// sections, so the caller must not send it.
int http_gendata_mobileway(vbuf_t *body, connectorchild_t *cc, QE *qe, vbuf_t *destaddr)
{
    connector_t *c = cc ? cc->connector : nullptr;
    vbuf_append(body, "Version=2.0\nSubject=");
    vbuf_append(body, qe_id_s(qe));
    vbuf_append(body, "\n\n");
    if (destaddr && destaddr->len > 0) {
        vbuf_append(body, "[MSISDN]\nList=");
        vbuf_appendbuf(body, destaddr);
        vbuf_append(body, "\n\n");
    }
    vbuf_t text;
    vbuf_init0(&text);
    int charcode = connector_getcharcode(c, qe);
    // charcode goes in as the wanted charset and again by address, so the check below works with
    // whatever charset the conversion left there.
    connector_formatmessage_out(cc, qe, charcode, &charcode, &text);
    const char *given = nullptr;
    int givenlen = 0;
    qe_get_message(qe, &given, &givenlen);
    // Tested before the [MESSAGE] section is begun. Without it, a text that got lost in the
    // conversion would just leave the section out, and the message would go without it.
    if (connector_text_lost(qe, given ? givenlen : 0, charcode, &text)) {
        vbuf_freeptr(&text);
        return CONNECTOR_RC_INVALID_DATA;
    }
    if (text.len > 0) {
        vbuf_append(body, "[MESSAGE]\nText=");
        vbuf_appendbuf(body, &text);
        vbuf_append(body, "\n\n");
    }
    vbuf_freeptr(&text);
    // Remembers whether a class line was written, so that the newline stands between the two lines
    // and not after the last: "Class=0", newline, "ValidityPeriod=60m".
    bool line = false;
    if (const char *cls = qe_option_get(qe, QAP_OPTION_MSGCLASS)) {
        vbuf_append(body, "Class=");
        vbuf_append(body, cls);
        line = true;
    }
    int vp = connector_get_vp(c, qe);
    if (vp > 0 && vp != INT_MIN) {
        if (line)
            vbuf_appendbyte(body, '\n');
        vbuf_append(body, "ValidityPeriod=");
        // The division turns seconds into whole minutes and drops the rest: 3600 gives "60m" and
        // 90 gives "1m".
        vbuf_appendint(body, vp / 60);
        vbuf_appendbyte(body, 'm');
    }
    return 0;
}

// Appends the parameters to url, each ending in "&", with the last one cut at the end. The caller
// provides whatever stands before them, "?" included. After CONNECTOR_RC_INVALID_DATA the URL is
// only partly built and must not be used.
int http_gendata_swapcom(vbuf_t *url, connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr,
                         vbuf_t *destaddr)
{
    connector_t *c = cc ? cc->connector : nullptr;
    if (!http_url_is_foreign(c, qe ? qe->url : nullptr)) {
        if (const char *user = default_option(c, QAP_OPTION_USERNAME)) {
            vbuf_append(url, "UserName=");
            vbuf_appendurldata(url, user);
            vbuf_appendbyte(url, '&');
        }
        if (const char *pw = default_option(c, QAP_OPTION_PASSWORD)) {
            vbuf_append(url, "Password=");
            vbuf_appendurldata(url, pw);
            vbuf_appendbyte(url, '&');
        }
    }
    if (destaddr && destaddr->len > 0) {
        vbuf_append(url, "DA=");
        // The lighter encoding keeps a comma-separated list readable, while an "&" or "=" in an
        // address still cannot start another parameter.
        http_append_query_safe(url, destaddr->ptr, (int)destaddr->len);
        vbuf_appendbyte(url, '&');
    }
    if (sourceaddr && sourceaddr->len > 0) {
        vbuf_append(url, "SOA=");
        http_append_query_safe(url, sourceaddr->ptr, (int)sourceaddr->len);
        vbuf_appendbyte(url, '&');
    }
    int flags = 0;
    int cls = qe_option_getint(qe, QAP_OPTION_MSGCLASS, -1);
    // Classes 0 to 3 give 4, 12, 20 and 28; the mask keeps a larger class from reaching other
    // bits. The option's presence is tested rather than cls, because the default of -1 would give
    // (-8 & 24) + 4 = 28, the value of class 3.
    if (qe_option_get(qe, QAP_OPTION_MSGCLASS))
        flags = ((cls * 8) & 24) + 4;
    int charcode = connector_getcharcode(c, qe);
    // a header object that holds nothing is no header: the flag and the
    // field go only with header bytes
    vbuf_t udh;
    vbuf_init0(&udh);
    if (qe && qe->udh)
        udh_generate(qe->udh, &udh);
    if (charcode == CHARCODE_UCS2)
        flags += 16384;
    // Added once even when both conditions hold. The three parts share no bits, so adding them
    // works like combining flags: class 1, UCS-2 and a header give 12 + 16384 + 69632 = 86028.
    if (charcode == CHARCODE_8BIT || udh.len > 0)
        flags += 69632;
    vbuf_append(url, "Flags=");
    vbuf_appendint(url, flags);
    vbuf_appendbyte(url, '&');
    if (udh.len > 0) {
        vbuf_append(url, "UDH=");
        vbuf_appendhex2(url, udh.ptr, (int)udh.len);
        vbuf_appendbyte(url, '&');
    }
    vbuf_freeptr(&udh);
    if (qe_option_get(qe, QAP_OPTION_MESSAGE)) {
        vbuf_t text;
        vbuf_init0(&text);
        // A copy takes the charset the conversion reports, so charcode still agrees with the flags
        // already written when the form of Content is chosen below.
        int out = charcode;
        connector_formatmessage_out(cc, qe, charcode, &out, &text);
        const char *given = nullptr;
        int givenlen = 0;
        qe_get_message(qe, &given, &givenlen);
        if (connector_text_lost(qe, given ? givenlen : 0, out, &text)) {
            vbuf_freeptr(&text);
            return CONNECTOR_RC_INVALID_DATA;
        }
        vbuf_append(url, "Content=");
        // Only 8-bit data goes as hex digits here. UCS-2 is sent as URL-encoded bytes, unlike in
        // http_gendata_qap.
        if (charcode == CHARCODE_8BIT)
            vbuf_appendhex2(url, text.ptr, (int)text.len);
        else
            vbuf_appendurldata2(url, text.ptr, (int)text.len);
        vbuf_appendbyte(url, '&');
        vbuf_freeptr(&text);
    }
    chop_trailing(url, '&');
    return 0;
}

// Returns 0 when the message fits a format that carries text only. The first test that applies
// names the reason in the log. Concatenation alone passes; ports, other header elements, language
// tables and 8-bit data do not.
int http_text_only_check(connectorchild_t *cc, QE *qe)
{
    connector_t *c = cc ? cc->connector : nullptr;
    const udh_t *u = qe ? qe->udh : nullptr;
    const char *what = nullptr;
    if (qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL) == QAP_MSGTYPE_WAPPUSH)
        what = "a WAP push (8-bit data for application ports)";
    else if (u && (u->sourceport != -1 || u->destport != -1))
        what = "application ports in its header";
    else if (u && ((u->fields && pbuf_size(u->fields) > 0) || u->locking_table || u->shift_table))
        what = "a header element other than concatenation";
    else if (connector_getcharcode(c, qe) == CHARCODE_8BIT)
        what = "8-bit data";
    if (!what)
        return 0;
    // The template has no header field and Mobileway's body is lines of
    // text (an octet 0x0A ends a field): the message would arrive as
    // something else and be counted sent.
    CCLOG(cc, XLOG_WARNING,
          "%s: %s message %s holds %s, which format %s cannot carry: failed as undeliverable\n",
          "http_send", cc_name(cc), qe_id_s(qe), what,
          c && c->subprotocol == SUBPROTOCOL_MOBILEWAY ? "HTTP-MOBILEWAY" : "HTTP-DYNAMIC");
    return CONNECTOR_RC_INVALID_DATA;
}

// Expands the URL template held in req->url: a backslash takes the next character literally, and
// "{NAME/encoding}" is replaced by a field of the message. With the text "AB", "t={MESSAGE/hex}"
// becomes "t=4142". If unpacking fails, the template stays as it was.
int http_gendata_dynamic(http_request_t *req, connectorthread_t *ct, QE *qe)
{
    static const char fn[] = "http_gendata_dynamic";
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    message_t *m = message_create();
    int status = 0;
    if (qe_unpack(ct, qe, m, &status) != 0) {
        message_free(m);
        return status ? status : CONNECTOR_RC_INVALID_DATA;
    }
    // Works on a copy, as req->url is overwritten with the result at the end.
    std::string tpl(vbuf_notnull(&req->url), req->url.len), out;
    size_t i = 0, n = tpl.size();
    while (i < n) {
        char c = tpl[i];
        if (c == '\\') {
            // "\{" gives a plain brace. A backslash as the last character has nothing to protect
            // and vanishes, and the step of two then ends the loop.
            if (i + 1 < n)
                out += tpl[i + 1];
            i += 2;
            continue;
        }
        if (c != '{') {
            out += c;
            i++;
            continue;
        }
        // a field: name, then encodings each after a "/", up to "}"
        size_t j = i + 1;
        std::string name;
        while (j < n && tpl[j] != '/' && tpl[j] != '}')
            name += tpl[j++];
        std::vector<std::string> encodings;
        while (j < n && tpl[j] == '/') {
            std::string enc;
            j++;
            while (j < n && tpl[j] != '/' && tpl[j] != '}')
                enc += tpl[j++];
            encodings.push_back(enc);
        }
        if (j >= n)
            break; // unclosed: dropped
        // Moved past the closing brace before the name is looked at, so an unknown field that is
        // skipped below expands to nothing and the scan goes on behind it.
        i = j + 1;
        std::string value;
        // The id and the addresses count as Latin-1; only the message text brings a charset of its
        // own.
        int charset = CHARCODE_LATIN1;
        if (name == "ID") {
            value = m->id ? m->id : "";
        } else if (name == "SOURCEADDR") {
            value.assign(vbuf_notnull(&m->sourceaddr), m->sourceaddr.len);
        } else if (name == "DESTADDR") {
            value.assign(vbuf_notnull(&m->destaddr), m->destaddr.len);
        } else if (name == "MESSAGE") {
            value.assign(vbuf_notnull(&m->message), m->message.len);
            charset = m->charcode;
        } else {
            CCLOG(cc, XLOG_WARNING, "%s: %s unknown field `%s' in URL template\n", fn,
                  cc_name(cc), name.c_str());
            continue;
        }
        bool hex = false;
        for (const std::string &e : encodings) {
            if (strcasecmp(e.c_str(), "utf8") == 0) {
                to_utf8(&value, charset);
                charset = CHARCODE_UTF8;
            } else if (strcasecmp(e.c_str(), "hex") == 0) {
                // Only noted here and carried out after the loop, so the order of the encodings
                // does not matter: for a Latin-1 byte E9 both "utf8/hex" and "hex/utf8" give the
                // digits of C3 A9.
                hex = true;
            } else {
                CCLOG(cc, XLOG_WARNING, "%s: %s unknown encoding `%s' in URL template\n", fn,
                      cc_name(cc), e.c_str());
            }
        }
        // A field without "hex" is URL-encoded even if the template asks for no encoding, so a
        // message's text cannot add parameters to the URL.
        vbuf_t enc;
        vbuf_init0(&enc);
        if (hex)
            vbuf_appendhex2(&enc, value.data(), (int)value.size());
        else
            vbuf_appendurldata2(&enc, value.data(), (int)value.size());
        out.append(vbuf_notnull(&enc), enc.len);
        vbuf_freeptr(&enc);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s template expanded to %zu bytes\n", fn, cc_name(cc),
          out.size());
    // Reset first, because the result replaces the template instead of following it.
    vbuf_init(&req->url);
    vbuf_append2(&req->url, out.data(), (int)out.size());
    message_free(m);
    http_pdudump(cc, req, 0, 0);
    return 0;
}

// Writes the message as one JSON object, such as { "id": "7", "message": "hi" }. Empty or unset
// fields are left out, but "message" is present even when empty. The request is a POST whatever
// method it had before. json_prefix needs req->data to be empty on entry.
int http_gendata_json(http_request_t *req, connectorthread_t *ct, QE *qe)
{
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    connector_t *c = cc ? cc->connector : nullptr;
    message_t *m = message_create();
    int status = 0;
    if (qe_unpack(ct, qe, m, &status) != 0) {
        message_free(m);
        return status ? status : CONNECTOR_RC_INVALID_DATA;
    }
    vbuf_t *out = req->data;
    vbuf_appendbyte(out, '{');
    vbuf_append_json_string(out, json_prefix(out), "id", m->id, -1);
    // Binary data cannot stand in a JSON string, so it goes as hex digits, with "charcode" in
    // front to tell the receiver. Other text goes through the opaque writer, which expects it
    // mostly escaped already.
    if (qe_option_getint(qe, QAP_OPTION_CHARCODE, 0) == CHARCODE_8BIT) {
        vbuf_append_json_string(out, json_prefix(out), "charcode", "8bit", 4);
        vbuf_append_json_vbuf_hex(out, json_prefix(out), "message", &m->message);
    } else {
        vbuf_append_json_vbuf_opaque(out, json_prefix(out), "message", &m->message);
    }
    vbuf_append_json_vbuf(out, json_prefix(out), "udh", &m->udh);
    vbuf_append_json_vbuf(out, json_prefix(out), "sourceaddr", &m->sourceaddr);
    vbuf_append_json_int_if_larger_than(out, json_prefix(out), "sourceaddrton", m->sourceaddr_ton, 0);
    vbuf_append_json_int_if_larger_than(out, json_prefix(out), "sourceaddrnpi", m->sourceaddr_npi, 0);
    vbuf_append_json_vbuf(out, json_prefix(out), "destaddr", &m->destaddr);
    vbuf_append_json_int_if_larger_than(out, json_prefix(out), "destaddrton", m->destaddr_ton, 0);
    vbuf_append_json_int_if_larger_than(out, json_prefix(out), "destaddrnpi", m->destaddr_npi, 0);
    // Class, ports and concatenation use a limit of -1 because 0 is a real value there. For the
    // types, plans, validity and report request 0 is left out.
    vbuf_append_json_int_if_larger_than(out, json_prefix(out), "msgclass", m->msgclass, -1);
    vbuf_append_json_int_if_larger_than(out, json_prefix(out), "vp", m->vp, 0);
    vbuf_append_json_int_if_larger_than(out, json_prefix(out), "dlr", m->dlr, 0);
    if (m->messagetype != QAP_MSGTYPE_NORMAL) {
        vbuf_append_json_int(out, json_prefix(out), "msgtype", m->messagetype);
        if (m->messagetype == QAP_MSGTYPE_DLR) {
            vbuf_append_json_vbuf(out, json_prefix(out), "origid", &m->messageid_in);
            // Written without a limit, so a report with status 0 still says so, unlike in the
            // keyword pairs.
            vbuf_append_json_int(out, json_prefix(out), "status", (int)m->status);
        }
    }
    vbuf_append_json_int_if_larger_than(out, json_prefix(out), "sourceport", m->sourceport, -1);
    vbuf_append_json_int_if_larger_than(out, json_prefix(out), "destport", m->destport, -1);
    vbuf_append_json_int_if_larger_than(out, json_prefix(out), "concatsmsref", m->concatsmsref, -1);
    vbuf_append_json_int_if_larger_than(out, json_prefix(out), "concatsmsseq", m->concatsmsseq, -1);
    vbuf_append_json_int_if_larger_than(out, json_prefix(out), "concatsmsmax", m->concatsmsmax, -1);
    for (int i = 0; i < m->oh.noptions; i++) {
        const qap_option_t *o = m->oh.options[i];
        if (!o || o->key <= 0 || qap_option_isdeleted(o) || written_by_format(o->key))
            continue;
        std::string name, value;
        if (o->key == QAP_OPTION_CUSTOM_OPTION) {
            custom_parts(o, &name, &value);
        } else if (const char *kw = option_keyword(o->key)) {
            name = kw;
            int len = 0;
            const char *v = qap_option_get2(o, &len);
            value.assign(v ? v : "", (size_t)(len > 0 ? len : 0));
        }
        // Covers options without a keyword too, since their name stays empty. An option with an
        // empty value is dropped here, whereas the keyword pairs write it as "name=".
        if (name.empty() || value.empty())
            continue;
        vbuf_t lower, quoted;
        vbuf_init0(&lower);
        vbuf_init0(&quoted);
        vbuf_append_lower(&lower, name.data(), (int)name.size());
        // json_name writes names unescaped and a custom name comes from the submitter, so a quote
        // in it has to be escaped here or it could end the name and add members.
        vbuf_append_json(&quoted, lower.ptr, (int)lower.len);
        vbuf_append_json_string(out, json_prefix(out), vbuf_notnull(&quoted), value.data(),
                                (int)value.size());
        vbuf_freeptr(&lower);
        vbuf_freeptr(&quoted);
    }
    // Credentials travel either in a request header or as members of the object, not both. For a
    // foreign address the connector is left out of the header call, so only a user name contained
    // in the message's own URL can lead to one.
    if (c && connector_uses_xauth(c)) {
        if (!credentials_withheld(ct, qe))
            http_genauth_basic(req, c, qe->url);
        else if (qe->url && qe->url->username.len > 0)
            http_genauth_basic(req, nullptr, qe->url);
    } else if (!credentials_withheld(ct, qe)) {
        if (const char *u = default_option(c, QAP_OPTION_USERNAME))
            vbuf_append_json_string(out, json_prefix(out), "username", u, -1);
        if (const char *p = default_option(c, QAP_OPTION_PASSWORD))
            vbuf_append_json_string(out, json_prefix(out), "password", p, -1);
    }
    vbuf_append(out, " }");
    req->nmethod = HTTP_METHOD_POST;
    req->request_contenttype = HTTP_CONTENTTYPE_JSON;
    message_free(m);
    http_pdudump(cc, req, 0, 0);
    return 0;
}

} // extern "C"

// ==== keyword queues and the batched XML request =============================================

namespace {

// The keyword queues of every HTTP client connector, in creation order;
// guarded by g_kq_lock (made once by kq_init, under std::call_once). A
// queue holds the messages of one connector: a batch goes to the address
// and with the credentials of the connector its messages were routed to.
mutex_t *g_kq_lock = nullptr;
// Made by the first kq_findorcreate and null again after kq_cleanup, so it has to be tested under
// the lock before use. It owns its queues and frees one through kq_free when it is removed.
pbuf_t *g_kq_list = nullptr;
std::once_flag g_kq_once;

// Returns 0 for a match, like strcmp. Connectors are compared by pointer, so two connectors with
// the same keyword have separate queues.
int kq_cmpname(const keywordqueue_t *q, const connector_t *connector, const char *keyword)
{
    return q->connector == connector && strcmp(q->keyword, keyword) == 0 ? 0 : 1;
}

// The caller must hold g_kq_lock. New queues go to the end, which keeps the creation order that
// kq_extractold depends on.
keywordqueue_t *kq_findorcreate(const connector_t *connector, const char *keyword, time_t now)
{
    if (!g_kq_list)
        g_kq_list = pbuf_create(8, 8, kq_free);
    for (int i = 0; i < pbuf_size(g_kq_list); i++) {
        keywordqueue_t *q = (keywordqueue_t *)pbuf_getat(g_kq_list, i);
        if (kq_cmpname(q, connector, keyword) == 0)
            return q;
    }
    keywordqueue_t *q = kq_create(connector, keyword, now);
    pbuf_append(g_kq_list, q);
    return q;
}

void free_message_and_entry(void *p)
{
    message_t *m = (message_t *)p;
    if (!m)
        return;
    // The entry is released first, because its pointer is read from the message.
    if (m->qe)
        qe_free(m->qe);
    message_free(m);
}

// The tag is written as it stands and must be a fixed name; only the text is wrapped as character
// data.
void append_xml_element(vbuf_t *out, const char *tag, const char *text, int len)
{
    vbuf_appendbyte(out, '<');
    vbuf_append(out, tag);
    vbuf_appendbyte(out, '>');
    vbuf_appendcdata2(out, text, len);
    vbuf_append(out, "</");
    vbuf_append(out, tag);
    vbuf_appendbyte(out, '>');
}

} // namespace

extern "C" {

void kq_init(void)
{
    // Makes concurrent first callers share one lock. kq_extractfirst and kq_release do without
    // this call, as the queue they are given comes from an earlier one that made it.
    std::call_once(g_kq_once, [] { g_kq_lock = mutex_create2("kq_init"); });
}

// The list is detached under the lock and freed outside it, so the messages are released without
// blocking others. Claimed queues go as well, so no sender may still hold one. The lock stays, and
// a later kq_add starts a new list.
void kq_cleanup(void)
{
    if (!g_kq_lock)
        return;
    mutex_lock(g_kq_lock);
    pbuf_t *list = g_kq_list;
    g_kq_list = nullptr;
    mutex_unlock(g_kq_lock);
    pbuf_free(list);
}

keywordqueue_t *kq_create(const connector_t *connector, const char *keyword, time_t now)
{
    keywordqueue_t *q = (keywordqueue_t *)zorv_calloc(1, sizeof(keywordqueue_t));
    q->keyword = xstrdup(keyword ? keyword : "");
    q->connector = connector;
    q->first = now;
    // The list does not free its messages: extraction hands them to a batch, and kq_free releases
    // those that are left.
    q->messages = pbuf_create(8, 8, PBUF_NOFREE);
    return q;
}

void kq_free(void *queue)
{
    keywordqueue_t *q = (keywordqueue_t *)queue;
    if (!q)
        return;
    // messages still waiting at shut-down: their entries stay in the store
    while (pbuf_size(q->messages) > 0)
        free_message_and_entry(pbuf_extractfirst(q->messages));
    pbuf_free(q->messages);
    zorv_free(q->keyword);
    zorv_free(q);
}

// Queues the message under its keyword, or under the empty one if it has none, and the queue then
// owns it. A non-null result means this caller has claimed the queue and has to empty and release
// it. With maxsize 3, the third add returns the queue; a fourth before the release still queues
// its message but returns null.
keywordqueue_t *kq_add(message_t *m, const connector_t *connector, int maxsize, time_t now)
{
    kq_init();
    const char *kw = m && m->qe ? qe_option_get(m->qe, QAP_OPTION_KEYWORD) : nullptr;
    mutex_lock(g_kq_lock);
    keywordqueue_t *q = kq_findorcreate(connector, kw ? kw : "", now);
    // The age counts from the first message put into an empty queue. Later ones do not restart it,
    // so a steady trickle cannot delay a batch for ever.
    if (pbuf_size(q->messages) == 0)
        q->first = now;
    pbuf_append(q->messages, m);
    keywordqueue_t *claimed = nullptr;
    if (pbuf_size(q->messages) >= maxsize && !(q->flags & KQ_F_CLAIMED)) {
        q->flags |= KQ_F_CLAIMED;
        claimed = q;
    }
    mutex_unlock(g_kq_lock);
    return claimed;
}

// Claims a queue that has waited longer than KQ_MAX_AGE without filling up, under the same terms
// as kq_add: the caller empties and releases it. Null means that nothing is due, or that another
// sender holds the queue already.
keywordqueue_t *kq_extractold(const connector_t *connector, time_t now)
{
    kq_init();
    keywordqueue_t *claimed = nullptr;
    mutex_lock(g_kq_lock);
    for (int i = 0; g_kq_list && i < pbuf_size(g_kq_list); i++) {
        keywordqueue_t *q = (keywordqueue_t *)pbuf_getat(g_kq_list, i);
        if (q->connector != connector)
            continue;
        // only the connector's first queue; one further down waits until it
        // fills or becomes the first
        if (q->first > 0 && now - q->first > KQ_MAX_AGE && !(q->flags & KQ_F_CLAIMED) &&
            pbuf_size(q->messages) > 0) {
            q->flags |= KQ_F_CLAIMED;
            claimed = q;
        }
        break;
    }
    mutex_unlock(g_kq_lock);
    return claimed;
}

// Moves up to n messages, oldest first, to list and returns how many went: with n = 5 and three
// waiting, remaining ends at 2 and the result is 3. The messages then belong to the caller; this
// list no longer frees them.
int kq_extractfirst(keywordqueue_t *queue, pbuf_t *list, int n)
{
    if (!queue || !list)
        return 0;
    kqinfo_t info{n, list};
    mutex_lock(g_kq_lock);
    while (info.remaining > 0 && pbuf_size(queue->messages) > 0) {
        pbuf_append(info.list, pbuf_extractfirst(queue->messages));
        info.remaining--;
    }
    mutex_unlock(g_kq_lock);
    return n - info.remaining;
}

// Ends a claim. An empty queue is removed and freed, so the caller must not touch the pointer
// afterwards. Otherwise the mark is cleared, and the next full or overdue check can claim it
// again. The size is tested under the lock, so a message added meanwhile keeps the queue alive.
void kq_release(keywordqueue_t *queue)
{
    if (!queue)
        return;
    mutex_lock(g_kq_lock);
    if (pbuf_size(queue->messages) == 0) {
        // the list owns its queues: removing it there frees it
        pbuf_remove(g_kq_list, queue);
    } else {
        queue->flags &= ~KQ_F_CLAIMED;
    }
    mutex_unlock(g_kq_lock);
}

int kq_count(void)
{
    kq_init();
    mutex_lock(g_kq_lock);
    int n = g_kq_list ? pbuf_size(g_kq_list) : 0;
    mutex_unlock(g_kq_lock);
    return n;
}

void http_arcor_document(arcorinfo_t *info, pbuf_t *messages)
{
    vbuf_t *out = info->vbuf;
    char stamp[80];
    // tm_mon counts from 0 and tm_year from 1900, hence the corrections: month 2 and year 100
    // print as "03" and "2000". One stamp serves the whole batch.
    snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d.%02d.%02d", info->tm.tm_mday,
             info->tm.tm_mon + 1, info->tm.tm_year + 1900, info->tm.tm_hour, info->tm.tm_min,
             info->tm.tm_sec);
    vbuf_append(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MESSAGES>");
    for (int i = 0; i < pbuf_size(messages); i++) {
        message_t *m = (message_t *)pbuf_getat(messages, i);
        vbuf_append(out, "<SMS2HTTP_MSG><TIMESTAMP>");
        vbuf_append(out, stamp);
        vbuf_append(out, "</TIMESTAMP>");
        append_xml_element(out, "RECEIVER", m->destaddr.ptr, (int)m->destaddr.len);
        // Sender and origin are written only when known; the receiver and the text elements are
        // there for each message, even when empty.
        if (m->sourceaddr.len > 0)
            append_xml_element(out, "ORIGINATOR", m->sourceaddr.ptr, (int)m->sourceaddr.len);
        int len = 0;
        if (const char *origin = m->qe ? qe_option_get2(m->qe, QAP_OPTION_ORIGIN, &len) : nullptr)
            append_xml_element(out, "SOURCE_PRV", origin, len);
        vbuf_append(out, "<SMS TYPE=\"ALPHANUM\">");
        vbuf_appendcdata2(out, m->message.ptr, (int)m->message.len);
        vbuf_append(out, "</SMS></SMS2HTTP_MSG>");
    }
    vbuf_append(out, "</MESSAGES>");
}

// Sends a batch as one form post with the XML document in Content. Returns 0, or 13 for any
// failure to send. The messages are only read and still belong to the caller afterwards.
int http_send_arcor(connectorthread_t *ct, pbuf_t *messages, cookiejar_t *jar, vbuf_t *requestid)
{
    static const char fn[] = "http_send_arcor";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    // Function, unit and keyword are taken from this message and stand for the whole batch; an
    // empty batch simply goes without them.
    message_t *first = (message_t *)pbuf_getat(messages, 0);
    http_request_t *req = http_request_create();
    req->cc = cc;
    req->ct = ct;
    http_request_set_url(req, nullptr, c);
    req->nmethod = HTTP_METHOD_POST;
    req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    // Every value is encoded: the function and unit are options any
    // submitter sets, and none may add a parameter of its own.
    const struct {
        const char *name;
        const char *value;
    } query[] = {
        {"Mod", default_option(c, QAP_OPTION_ARCOR_MOD)},
        {"UserID", default_option(c, QAP_OPTION_USERNAME)},
        {"Password", default_option(c, QAP_OPTION_PASSWORD)},
        {"Func", first && first->qe ? qe_option_get(first->qe, QAP_OPTION_ARCOR_FUNC) : nullptr},
        {"Unit", first && first->qe ? qe_option_get(first->qe, QAP_OPTION_ARCOR_UNIT) : nullptr},
    };
    vbuf_appendbyte(&req->url, '?');
    for (const auto &q : query) {
        if (!q.value)
            continue;
        vbuf_append(&req->url, q.name);
        vbuf_appendbyte(&req->url, '=');
        vbuf_appendurldata(&req->url, q.value);
        vbuf_appendbyte(&req->url, '&');
    }
    // The order matters: "?Mod=a&" becomes "?Mod=a", while with no values the lone "?" is left for
    // the second call to take away.
    chop_trailing(&req->url, '&');
    chop_trailing(&req->url, '?'); // no value to pass
    vbuf_t xml;
    vbuf_init3(&xml, 256 * (pbuf_size(messages) + 1), 1024);
    arcorinfo_t info{};
    info.cc = cc;
    info.vbuf = &xml;
    // Uses the thread's own clock reading if it has one and asks the system otherwise.
    time_t now = ct->now.tv_sec ? ct->now.tv_sec : time(nullptr);
    localtime_r(&now, &info.tm);
    http_arcor_document(&info, messages);
    vbuf_t *body = req->data;
    // our own digits and dashes
    vbuf_append(body, "RequestID=");
    vbuf_append(body, vbuf_notnull(requestid));
    vbuf_append(body, "&Content=");
    vbuf_appendurldata2(body, xml.ptr, (int)xml.len);
    vbuf_appendbyte(body, '&');
    if (first && first->keyword.len > 0) {
        vbuf_append(body, "Keyword=");
        vbuf_appendurldata2(body, first->keyword.ptr, (int)first->keyword.len);
    }
    chop_trailing(body, '&');
    // The body holds an encoded copy by now, so the document can go before the request is sent.
    vbuf_freeptr(&xml);
    http_request_set_auth(req, c, nullptr);
    http_pdudump(cc, req, 0, 0);
    int forceclose = (connector_getflags(c, 0) & CONN_F_FORCECLOSE) ? 1 : 0;
    int rc = http_send_request(req, cc->FD, forceclose, jar) != 0 ? 13 : 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s done ret %d\n", fn, cc_name(cc), rc);
    http_request_free(req);
    return rc;
}

} // extern "C"
