// Submission parameters of HTTP requests: form-encoded text and JSON
// objects filed by option keyword.
#include "httputil.h"

#include <cctype>
#include <cstring>
#include <json-parser/json.h>
#include <string>

#include "charset.h"
#include "memory.h"
#include "qap.h"
#include "util.h"
#include "vbuf.h"

namespace {

void set_value(vbuf_t *field, const char *value, int len)
{
    vbuf_init(field);
    vbuf_append2(field, value, len);
}

void release_vbuf(void *v)
{
    vbuf_destroy((vbuf_t *)v);
}

// Decodes collected form text ("+" a blank, "%" and two hex digits a byte)
// into a string of its own.
std::string url_decoded(const std::string &text)
{
    std::string s = text;
    int n = unescape_url(s.data(), (int)s.size());
    s.resize((size_t)(n < 0 ? 0 : n));
    return s;
}

void file_form_value(postdata_t *pd, const std::string &name, const std::string &collected)
{
    std::string value = url_decoded(collected);
    if (name == "SOURCEADDR")
        postdata_add_sourceaddr(pd, value.data(), (int)value.size());
    else
        postdata_add(pd, name.c_str(), value.data(), (int)value.size());
}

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

void pdentry_free(void *entry)
{
    pdentry_t *e = (pdentry_t *)entry;
    if (!e)
        return;
    zorv_free(e->keyname);
    vbuf_freeptr(&e->value);
    zorv_free(e);
}

void postdata_add(postdata_t *pd, const char *key, const char *value, int len)
{
    if (!pd || !key || !value || len == 0)
        return;
    if (len < 0)
        len = (int)strlen(value);
    qap_kwh_t *kwh = qap_getkwh(key);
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
    if (kwh)
        e->key = kwh;
    else
        e->keyname = xstrdup(key);
    vbuf_append2(&e->value, value, len);
    pbuf_append(pd->entries, e);
}

void postdata_add_sourceaddr(postdata_t *pd, const char *value, int len)
{
    if (!pd || !value || len == 0)
        return;
    if (len < 0)
        len = (int)strlen(value);
    vbuf_init(&pd->sourceaddr);
    xstrcharset2(value, len, CHARCODE_UTF8, CHARCODE_LATIN1, &pd->sourceaddr);
}

postdata_t *postdata_parse(const char *data)
{
    if (!data)
        return nullptr;
    postdata_t *pd = postdata_create();
    std::string name, collected;
    bool have_name = false;
    for (const char *p = data;; p++) {
        char c = *p;
        if (c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            // every "=" names what came before it, so a value holding "="
            // must encode it
            if (collected.size() <= POSTDATA_MAX_NAME) {
                name = url_decoded(collected);
                have_name = true;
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
            if (c == '\0')
                break;
        } else {
            collected += c;
        }
    }
    return pd;
}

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
        for (char &ch : name)
            ch = (char)toupper((unsigned char)ch);
        const json_value *v = m.value;
        if (v->type == json_integer) {
            std::string digits = std::to_string((long long)v->u.integer);
            postdata_add(pd, name.c_str(), digits.data(), (int)digits.size());
        } else if (v->type == json_string) {
            file_json_string(pd, name, v);
        }
    }
    json_value_free(top);
    return pd;
}

} // extern "C"
