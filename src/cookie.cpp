// HTTP cookies: the jar, the header parser (a character-by-character state
// machine), expiry and the Cookie and Set-Cookie writers.
#include "cookie.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <strings.h>

#include "http.h"
#include "log.h"
#include "memory.h"
#include "pbuf.h"
#include "util.h"
#include "vbuf.h"

namespace {

bool is_space(char c)
{
    return isspace((unsigned char)c) != 0;
}

// Attribute names are compared without regard to case over the length of
// the name found in the text.
bool attr_is(const char *name, int len, const char *word)
{
    return len > 0 && len <= (int)strlen(word) && strncasecmp(name, word, (size_t)len) == 0;
}

// The attributes RFC 6265 servers send that a cookie of RFC 2109 never
// had: whole words only, so that no cookie name is mistaken for them.
bool word_is(const char *name, int len, const char *word)
{
    return len == (int)strlen(word) && strncasecmp(name, word, (size_t)len) == 0;
}

void set_text(char **field, const char *p, int len)
{
    zorv_free(*field);
    *field = xstrndup(p, len);
}

cookie_t *cookie_new()
{
    return (cookie_t *)zorv_calloc(1, sizeof(cookie_t));
}

struct Parse {
    cookiejar_t *jar;
    const char *host;
    const char *path;
    cookie_t *cur = nullptr;
    int next = COOKIE_INVALID;
    bool to_semicolon = false; // Expires: its value runs to the next ";"
};

// Stores a value into the field the parser expects next; false when the
// value is refused.
bool store(Parse *ps, const char *p, int len)
{
    static const char *fn = "cookieparse";
    cookie_t *c = ps->cur;
    switch (ps->next) {
    case COOKIE_NAME:
        set_text(&c->name, p, len);
        return true;
    case COOKIE_VALUE:
        set_text(&c->value, p, len);
        return true;
    case COOKIE_PATH:
        set_text(&c->path, p, len);
        return true;
    case COOKIE_DOMAIN: {
        char *d = xstrndup(p, len);
        bool ok = d[0] == '.' && strchr(d + 1, '.') && cookie_domainmatch(d, ps->host);
        if (!ok) {
            xlog(XLOG_DEBUG, "%s: Invalid domain %s for cookie %s from host %s\n", fn, d,
                 c->name ? c->name : "", ps->host);
            zorv_free(d);
            return false;
        }
        zorv_free(c->domain);
        c->domain = d;
        c->flags |= COOKIE_FLAG_DOMAIN;
        return true;
    }
    case COOKIE_TTL: {
        char *t = xstrndup(p, len);
        long secs = strtol(t, nullptr, 10);
        zorv_free(t);
        // a lifetime past the clock's range lasts for ever, one before its
        // start is over at once (1: expired, as 0 would mean no expiry)
        time_t vp;
        if (__builtin_add_overflow(xgetsecs2(fn), secs, &vp))
            vp = secs > 0 ? std::numeric_limits<time_t>::max() : 1;
        else if (vp < 1)
            vp = 1;
        c->vp = vp;
        c->flags |= COOKIE_FLAG_TTL;
        return true;
    }
    case COOKIE_VERSION: {
        char *t = xstrndup(p, len);
        c->version = atoi(t);
        zorv_free(t);
        return true;
    }
    case COOKIE_IGNORED:
        return true;
    default:
        return false;
    }
}

void drop_current(Parse *ps)
{
    cookie_free(ps->cur);
    ps->cur = nullptr;
}

// The cookie under construction joins the jar: a cookie already there with
// the same domain, path and name takes its value (and its lifetime, when
// it has one) instead.
void add_current(Parse *ps)
{
    cookie_t *c = ps->cur;
    ps->cur = nullptr;
    if (!c)
        return;
    if (!c->name || !c->value) {
        cookie_free(c);
        return;
    }
    if (!c->domain)
        c->domain = xstrdup(ps->host);
    if (!c->path) {
        const char *slash = strrchr(ps->path, '/');
        c->path = slash ? xstrndup(ps->path, (int)(slash - ps->path) + 1) : xstrdup(ps->path);
    }
    cookie_t *old = cookiejar_find(ps->jar, c->domain, c->path, c->name);
    if (old) {
        zorv_free(old->value);
        old->value = c->value;
        c->value = nullptr;
        if (c->flags & COOKIE_FLAG_TTL) {
            old->vp = c->vp;
            old->flags |= COOKIE_FLAG_TTL;
        }
        cookie_free(c);
        return;
    }
    pbuf_append(ps->jar->cookies, c);
}

// An attribute name ends at "=" or white space; the state that follows
// when the attribute itself decides it, else -1.
int recognise(Parse *ps, const char *name, int len)
{
    cookie_t *c = ps->cur;
    ps->to_semicolon = false;
    if (attr_is(name, len, "Domain"))
        ps->next = COOKIE_DOMAIN;
    else if (attr_is(name, len, "Path"))
        ps->next = COOKIE_PATH;
    else if (attr_is(name, len, "Max-Age"))
        ps->next = COOKIE_TTL;
    else if (attr_is(name, len, "Version"))
        ps->next = COOKIE_VERSION;
    else if (attr_is(name, len, "Secure")) {
        c->flags |= COOKIE_FLAG_SECURE;
        return 6;
    } else if (attr_is(name, len, "Discard")) {
        c->flags |= COOKIE_FLAG_DISCARD;
        return 6;
    } else if (word_is(name, len, "HttpOnly")) {
        return 6;
    } else if (word_is(name, len, "SameSite")) {
        ps->next = COOKIE_IGNORED;
    } else if (word_is(name, len, "Expires")) {
        // a date such as "Wed, 21 Oct 2015 07:28:00 GMT": neither its comma
        // nor its blanks end it
        ps->next = COOKIE_IGNORED;
        ps->to_semicolon = true;
    } else {
        set_text(&c->name, name, len);
        ps->next = COOKIE_VALUE;
    }
    return -1;
}

// A flag attribute that ends the text ends the cookie with it.
bool trailing_flag(Parse *ps, const char *name, int len)
{
    if (attr_is(name, len, "Secure"))
        ps->cur->flags |= COOKIE_FLAG_SECURE;
    else if (attr_is(name, len, "Discard"))
        ps->cur->flags |= COOKIE_FLAG_DISCARD;
    else if (!word_is(name, len, "HttpOnly"))
        return false;
    return true;
}

bool quoted(const char *s, size_t len)
{
    return len >= 2 && s[0] == '"' && s[len - 1] == '"';
}

// The cookie's path (without the double quotes it may be written in) is a
// prefix of the request path.
bool path_matches(const char *cookiepath, const char *url)
{
    size_t len = strlen(cookiepath);
    if (quoted(cookiepath, len)) {
        cookiepath++;
        len -= 2;
    }
    return strncmp(url, cookiepath, len) == 0;
}

// Both lists of one jar for a host and path: versioned cookies and plain
// ones, each ";"-separated.
void format_lists(cookiejar_t *jar, const char *host, const char *url, bool reply,
                  vbuf_t *versioned, vbuf_t *plain)
{
    time_t now = reply ? xgetsecs2("cookie_appendformattedreply") : 0;
    for (int i = 0; i < pbuf_size(jar->cookies); i++) {
        const cookie_t *c = (const cookie_t *)pbuf_getat(jar->cookies, i);
        if (!c || !cookie_domainmatch(c->domain, host) || !path_matches(c->path, url))
            continue;
        vbuf_t *out = c->version ? versioned : plain;
        if (out->len > 0)
            vbuf_appendbyte(out, ';');
        vbuf_append(out, c->name);
        vbuf_appendbyte(out, '=');
        if (reply) {
            vbuf_append(out, c->value);
        } else {
            vbuf_appendbyte(out, '"');
            vbuf_append(out, c->value);
            vbuf_appendbyte(out, '"');
        }
        if (c->flags & COOKIE_FLAG_DOMAIN) {
            vbuf_append(out, reply ? ";Domain=\"" : ";$Domain=\"");
            vbuf_append(out, c->domain);
            vbuf_appendbyte(out, '"');
        }
        if (reply) {
            vbuf_append(out, ";Version=1");
            if (c->flags & COOKIE_FLAG_TTL) {
                vbuf_append(out, ";Max-Age=");
                vbuf_appendint64(out, c->vp > now ? (int64_t)(c->vp - now) : 0);
            }
        }
    }
}

// The host of a Host value: without its port, and with or without the
// brackets of an IPv6 address.
std::string host_of(const char *h, bool keep_brackets)
{
    if (h[0] == '[') {
        const char *end = strchr(h, ']');
        if (!end)
            return h;
        return keep_brackets ? std::string(h, (size_t)(end - h) + 1)
                             : std::string(h + 1, (size_t)(end - h) - 1);
    }
    const char *colon = strchr(h, ':');
    return colon ? std::string(h, (size_t)(colon - h)) : std::string(h);
}

} // namespace

extern "C" {

cookiejar_t *cookiejar_create(void)
{
    cookiejar_t *jar = (cookiejar_t *)zorv_calloc(1, sizeof(cookiejar_t));
    jar->cookies = pbuf_create(4, 4, cookie_free);
    return jar;
}

void cookiejar_free(cookiejar_t *jar)
{
    if (!jar)
        return;
    pbuf_free(jar->cookies);
    zorv_free(jar);
}

void cookie_free(void *cookie)
{
    cookie_t *c = (cookie_t *)cookie;
    if (!c)
        return;
    zorv_free(c->name);
    zorv_free(c->value);
    zorv_free(c->domain);
    zorv_free(c->path);
    zorv_free(c);
}

int cookie_domainmatch(const char *domain, const char *host)
{
    if (!domain || !host)
        return 0;
    if (strcmp(domain, host) == 0)
        return 1;
    size_t dl = strlen(domain), hl = strlen(host);
    if (hl <= dl || strcmp(host + hl - dl, domain) != 0)
        return 0;
    return memchr(host, '.', hl - dl) == nullptr;
}

int cookieparse(cookiejar_t *jar, const char *text, const char *requesthost,
                const char *requestpath)
{
    static const char *fn = "cookieparse";
    if (!jar || !text)
        return 0;
    Parse ps{jar, requesthost ? requesthost : "", requestpath ? requestpath : ""};
    int state = 0;
    int start = 0; // first character of the token being read
    bool bad = false;
    int i = 0;
    for (; text[i] && !bad; i++) {
        char ch = text[i];
        switch (state) {
        case 0:
            if (ps.cur) {
                if (ps.cur->value)
                    add_current(&ps);
                else
                    drop_current(&ps);
            }
            if (ch != ',' && !is_space(ch)) {
                start = i;
                state = 1;
            }
            break;
        case 1:
            if (ch == '=' || is_space(ch)) {
                ps.cur = cookie_new();
                ps.to_semicolon = false;
                int len = i - start;
                if (len <= 8 && strncmp(text + start, "$Version", (size_t)len) == 0) {
                    ps.next = COOKIE_VERSION;
                } else {
                    set_text(&ps.cur->name, text + start, len);
                    ps.next = COOKIE_VALUE;
                }
                state = ch == '=' ? 3 : 2;
            }
            break;
        case 2:
            if (ch == ',')
                state = 0;
            else if (ch == ';')
                state = 6;
            else if (ch == '=')
                state = 3;
            else if (!is_space(ch))
                bad = true;
            break;
        case 3:
            if (ch == ';' || ch == ',') {
                bad = true;
            } else if (ch == '"') {
                start = i + 1;
                state = 5;
            } else if (!is_space(ch)) {
                start = i;
                state = 4;
            }
            break;
        case 4:
            if (ch == ';' || (!ps.to_semicolon && (ch == ',' || is_space(ch)))) {
                if (!store(&ps, text + start, i - start)) {
                    bad = true;
                    break;
                }
                ps.to_semicolon = false;
                state = ch == ',' ? 0 : ch == ';' ? 6 : 7;
            }
            break;
        case 5:
            if (ch == '"') {
                if (!store(&ps, text + start, i - start)) {
                    bad = true;
                    break;
                }
                state = 7;
            }
            break;
        case 6:
            if (ch == ',') {
                state = 0;
            } else if (!is_space(ch)) {
                start = ch == '$' ? i + 1 : i;
                state = 8;
            }
            break;
        case 7:
            if (ch == ';')
                state = 6;
            else if (ch == ',')
                state = 0;
            else if (!is_space(ch))
                bad = true;
            break;
        case 8:
            if (ch == ';') {
                state = 6;
            } else if (ch == ',') {
                state = 0;
            } else if (ch == '=' || is_space(ch)) {
                int next = recognise(&ps, text + start, i - start);
                state = next >= 0 ? next : ch == '=' ? 3 : 2;
            }
            break;
        }
    }
    if (!bad) {
        switch (state) {
        case 4:
            if (store(&ps, text + start, i - start))
                add_current(&ps);
            else
                bad = true;
            break;
        case 6:
        case 7:
            add_current(&ps);
            break;
        case 8:
            if (trailing_flag(&ps, text + start, i - start))
                add_current(&ps);
            else
                drop_current(&ps);
            break;
        default:
            drop_current(&ps);
            break;
        }
    }
    if (bad) {
        // the text itself may carry a session's token: only where it broke
        drop_current(&ps);
        xlog(XLOG_DEBUG, "%s: Bad cookie string at offset %d\n", fn, i > 0 ? i - 1 : 0);
        return 0;
    }
    return 1;
}

void cookiejar_expire(cookiejar_t *jar)
{
    if (!jar)
        return;
    time_t now = xgetsecs2("cookiejar_expire");
    for (int i = 0; i < pbuf_size(jar->cookies); i++) {
        cookie_t *c = (cookie_t *)pbuf_getat(jar->cookies, i);
        if (c && c->vp > 0 && c->vp <= now)
            pbuf_clearat(jar->cookies, i);
    }
    pbuf_compress(jar->cookies);
}

void cookie_appendformatted(cookiejar_t *jar, http_request_t *req, vbuf_t *out)
{
    if (!jar || !req || !out)
        return;
    vbuf_t versioned, plain;
    vbuf_init0(&versioned);
    vbuf_init0(&plain);
    // the cookies were stored under the bare host name: the request's Host
    // value may name a port and bracket an IPv6 address
    const std::string host = host_of(vbuf_notnull(&req->host), false);
    format_lists(jar, host.c_str(), vbuf_notnull(&req->url), false, &versioned, &plain);
    if (versioned.len > 0) {
        vbuf_append(out, "Cookie: $Version=\"1\";");
        vbuf_appendbuf(out, &versioned);
        vbuf_append(out, "\r\n");
    }
    if (plain.len > 0) {
        vbuf_append(out, "Cookie: ");
        vbuf_appendbuf(out, &plain);
        vbuf_append(out, "\r\n");
    }
    vbuf_freeptr(&versioned);
    vbuf_freeptr(&plain);
}

void cookie_appendformattedreply(cookiejar_t *jar, http_request_t *req, vbuf_t *out)
{
    if (!jar || !req || !out || req->host.len == 0)
        return;
    // the Host value without its port ("[::1]:8080" keeps its brackets)
    const std::string host = host_of(vbuf_notnull(&req->host), true);
    vbuf_t versioned, plain;
    vbuf_init0(&versioned);
    vbuf_init0(&plain);
    format_lists(jar, host.c_str(), vbuf_notnull(&req->url), true, &versioned, &plain);
    for (vbuf_t *list : {&versioned, &plain}) {
        if (list->len == 0)
            continue;
        vbuf_append(out, "Set-Cookie: ");
        vbuf_appendbuf(out, list);
        vbuf_append(out, "\r\n");
    }
    vbuf_freeptr(&versioned);
    vbuf_freeptr(&plain);
}

cookie_t *cookiejar_find(cookiejar_t *jar, const char *domain, const char *path, const char *name)
{
    if (!jar || !domain || !path || !name)
        return nullptr;
    for (int i = 0; i < pbuf_size(jar->cookies); i++) {
        cookie_t *c = (cookie_t *)pbuf_getat(jar->cookies, i);
        if (c && strcmp(c->domain, domain) == 0 && strcmp(c->path, path) == 0 &&
            strcmp(c->name, name) == 0)
            return c;
    }
    return nullptr;
}

void cookiejar_remove(cookiejar_t *jar, cookie_t *cookie)
{
    if (!jar || !cookie)
        return;
    pbuf_remove(jar->cookies, cookie);
}

} // extern "C"
