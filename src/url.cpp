#include "url.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "log.h"
#include "memory.h"
#include "periodiclog.h"
#include "util.h"
#include "vbuf.h"

namespace {

constexpr size_t npos = std::string_view::npos;

struct span_t {
    size_t begin = 0;
    size_t end = 0;
    bool set = false;
};

// What one pass over an address (after its scheme) found; url_create fills
// its fields from it.
struct scan_t {
    bool invalid = false;
    span_t host, port, user, password;
    size_t path = npos;          // where the path begins
    size_t alternatives = npos;  // just after the "|" that starts the list
    size_t userinfo_end = npos;  // the last "@" taken as end of user information
};

scan_t scan_address(std::string_view s)
{
    scan_t r;
    int state = 1;
    size_t start = 0;
    span_t remembered;
    auto piece = [&](size_t end) { return span_t{start, end, true}; };
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        switch (state) {
        case 1: // host or user
            if (c == '/') {
                r.host = piece(i);
                r.path = i;
                return r;
            } else if (c == ':') {
                remembered = piece(i);
                state = 2;
                start = i + 1;
            } else if (c == '@') {
                r.user = piece(i);
                r.userinfo_end = i;
                start = i + 1;
            } else if (c == '[') {
                state = 3;
                start = i + 1;
            } else if (c == '|') {
                r.alternatives = i + 1;
                return r;
            }
            break;
        case 2: // port or password
            if (c == '/') {
                r.host = remembered;
                r.port = piece(i);
                r.path = i;
                return r;
            } else if (c == '@') {
                r.user = remembered;
                r.password = piece(i);
                r.userinfo_end = i;
                state = 1;
                start = i + 1;
            }
            break;
        case 3: // inside brackets
            if (c == ']') {
                remembered = piece(i);
                state = 4;
            }
            break;
        default: // after "]"
            if (c != ':') {
                r.invalid = true;
                return r;
            }
            state = 2;
            start = i + 1;
            break;
        }
    }
    if (state == 2) {
        r.host = remembered;
        r.port = piece(s.size());
    } else if (state == 1) {
        r.host = piece(s.size());
    }
    return r;
}

struct scheme_t {
    const char *prefix;
    const char *port;
    int ssl;
};

const scheme_t schemes[] = {
    {"http://", "80", 0},
    {"https://", "443", 1},
    {"mysql://", "3306", 0},
};

const scheme_t *find_scheme(std::string_view s)
{
    for (const auto &sc : schemes)
        if (s.substr(0, strlen(sc.prefix)) == sc.prefix)
            return &sc;
    return nullptr;
}

// The pieces of an alternatives list, split at every "|".
template <class F> void for_each_piece(std::string_view list, F f)
{
    for (;;) {
        size_t bar = list.find('|');
        if (bar == npos) {
            f(list, true);
            return;
        }
        f(list.substr(0, bar), false);
        list.remove_prefix(bar + 1);
    }
}

bool all_digits(std::string_view s)
{
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// What may follow the user information of an address: a host name, or an
// address in brackets, with an optional decimal port.
bool host_like(std::string_view seg)
{
    auto port = [](std::string_view p) { return !p.empty() && all_digits(p); };
    if (!seg.empty() && seg[0] == '[') {
        size_t close = seg.find(']');
        if (close == npos || seg.substr(1, close - 1).find_first_of("/@[") != npos)
            return false;
        std::string_view after = seg.substr(close + 1);
        return after.empty() || (after[0] == ':' && port(after.substr(1)));
    }
    size_t colon = seg.find(':');
    if (seg.substr(0, colon).find_first_of("/@[]") != npos)
        return false;
    return colon == npos || port(seg.substr(colon + 1));
}

// The length of a leading scheme of any name ("ftp://", "HTTP://"): the
// parser knows three and takes any other for a host, but the user
// information behind it is hidden all the same.
size_t any_scheme(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (isalnum((unsigned char)s[i]) || s[i] == '+' || s[i] == '-' ||
                            s[i] == '.'))
        i++;
    if (i == 0 || !isalpha((unsigned char)s[0]) || s.substr(i, 3) != "://")
        return 0;
    return i + 3;
}

// Where the user information of one address (scheme removed) ends: the
// "@" before the first host part that is followed by "/" or the end, or
// else the last "@". The scan's own result is not enough to hide a
// password: one holding "/" or "@" (or a user name holding "[") stops the
// scan early, and the rest of the secret would read as host, port or path.
// An "@" after a host part belongs to the path and stays visible. npos
// when there is none; never before what the scan took.
size_t userinfo_end(std::string_view s, const scan_t &r)
{
    size_t found = npos;
    size_t last_at = npos;
    size_t from = any_scheme(s); // where the part after the last "@" begins
    bool clean = true;           // no "/" in it yet
    for (size_t e = from;; e++) {
        if (e == s.size() || s[e] == '/') {
            if (clean && host_like(s.substr(from, e - from))) {
                found = last_at;
                break;
            }
            clean = false;
            if (e == s.size()) {
                found = last_at;
                break;
            }
        } else if (s[e] == '@') {
            last_at = e;
            from = e + 1;
            clean = true;
        }
    }
    if (r.userinfo_end != npos && (found == npos || found < r.userinfo_end))
        found = r.userinfo_end;
    return found;
}

void append_masked(vbuf_t *v, std::string_view address);

bool scheme_char(char c)
{
    return isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.';
}

// What follows the user information of an address (host, port, path) as
// it is, except the user information of further addresses written in it:
// two joined by "|" without the leading "|" of a list, or one in a query.
// Each begins at a scheme ("name://") and is masked as an address of its
// own.
void append_rest(vbuf_t *v, std::string_view s)
{
    for (size_t from = 0;;) {
        size_t sep = s.find("://", from);
        if (sep == npos)
            break;
        size_t b = sep;
        while (b > 0 && scheme_char(s[b - 1]))
            b--;
        while (b < sep && !isalpha((unsigned char)s[b]))
            b++;
        if (b == sep) {
            from = sep + 3;
            continue;
        }
        vbuf_append2(v, s.data(), (int)b);
        append_masked(v, s.substr(b));
        return;
    }
    vbuf_append2(v, s.data(), (int)s.size());
}

std::string masked_rest(std::string_view s)
{
    vbuf_t v;
    vbuf_init0(&v);
    append_rest(&v, s);
    std::string out(vbuf_tostring(&v), (size_t)vbuf_length(&v));
    vbuf_freeptr(&v);
    return out;
}

void append_piece(vbuf_t *v, std::string_view s, const scan_t &r)
{
    size_t end = userinfo_end(s, r);
    size_t scheme = any_scheme(s);
    if (end == npos || scheme < end) {
        // the address's own scheme is no further address
        vbuf_append2(v, s.data(), (int)scheme);
        s.remove_prefix(scheme);
        if (end != npos)
            end -= scheme;
    }
    if (end != npos) {
        vbuf_append(v, zorv_mask_secret("x"));
        s.remove_prefix(end);
    }
    append_rest(v, s);
}

void append_masked(vbuf_t *v, std::string_view address)
{
    const scheme_t *sc = find_scheme(address);
    if (sc) {
        size_t n = strlen(sc->prefix);
        vbuf_append2(v, address.data(), (int)n);
        address.remove_prefix(n);
    }
    scan_t r = scan_address(address);
    if (r.alternatives == npos) {
        append_piece(v, address, r);
        return;
    }
    // the label before the list, then every alternative on its own
    append_piece(v, address.substr(0, r.alternatives), r);
    for_each_piece(address.substr(r.alternatives), [&](std::string_view p, bool last) {
        append_masked(v, p);
        if (!last)
            vbuf_appendbyte(v, '|');
    });
}

// The fields of an address as the parse trace shows them: any part of a
// field that lies in the user information is masked, so that a password
// the scan mistook for host, port or path is not shown either. The user
// name is shown when it is the plain first piece of the user information.
struct shown_t {
    std::string host, port, username, path;
};

shown_t show_fields(std::string_view s, const scan_t &r, const char *default_port)
{
    size_t end = userinfo_end(s, r);
    auto render = [&](const span_t &sp) -> std::string {
        if (!sp.set || sp.end <= sp.begin)
            return "";
        if (end == npos || sp.begin > end)
            return masked_rest(s.substr(sp.begin, sp.end - sp.begin));
        std::string out = zorv_mask_secret("x");
        if (sp.end > end)
            out.append(masked_rest(s.substr(end, sp.end - end)));
        return out;
    };
    shown_t f;
    f.host = render(r.host);
    f.port = r.port.set ? render(r.port) : default_port;
    if (r.user.set)
        f.username = r.user.begin == 0 && end == r.userinfo_end
                         ? std::string(s.substr(0, r.user.end))
                         : render(r.user);
    if (r.path != npos && r.path < s.size())
        f.path = render(span_t{r.path, s.size(), true});
    else
        f.path.assign(1, '/'); // (assigning "/" trips a false -Wrestrict at -O3)
    return f;
}

shown_t show_address(std::string_view address)
{
    const scheme_t *sc = find_scheme(address);
    if (sc)
        address.remove_prefix(strlen(sc->prefix));
    return show_fields(address, scan_address(address), sc ? sc->port : "");
}

void set_span(vbuf_t *v, std::string_view s, const span_t &sp)
{
    vbuf_init(v);
    if (sp.set)
        vbuf_append2(v, s.data() + sp.begin, (int)(sp.end - sp.begin));
}

std::atomic_ref<int> next_alternative_of(url_t *url)
{
    return std::atomic_ref<int>(url->next_alternative);
}

// One attempt through the address's circuit breaker.
int url_perform_one(url_t *url, url_func_t func, void *arg)
{
    bool allowed = true;
    bool retrying = false;
    mutex_lock(url->lock);
    if (url->circuit_state == URL_CIRCUIT_OPEN) {
        if (url->blocked_until < xgetsecs2("url_perform_one"))
            retrying = true;
        else
            allowed = false;
    }
    mutex_unlock(url->lock);
    vbuf_t shown;
    vbuf_init0(&shown);
    if (retrying) {
        url_append_masked(&shown, vbuf_tostring(&url->url));
        xlog(XLOG_DEBUG, "%s: url `%s' is worth trying again\n", "url_perform_one",
             vbuf_tostring(&shown));
    }
    if (!allowed) {
        vbuf_freeptr(&shown);
        return -1;
    }

    int rc = func(url, arg);

    mutex_lock(url->lock);
    int paused = 0;
    if (rc != 0) {
        url->blocked_for = url->blocked_for * 2 > URL_BLOCKED_MAX ? URL_BLOCKED_MAX
                                                                  : url->blocked_for * 2;
        url->blocked_until = xgetsecs2("url_perform_one") + url->blocked_for;
        url->circuit_state = URL_CIRCUIT_OPEN;
        paused = url->blocked_for;
    } else {
        if (url->blocked_for > URL_BLOCKED_MIN)
            url->blocked_for /= 2;
        url->circuit_state = URL_CIRCUIT_CLOSED;
    }
    mutex_unlock(url->lock);
    if (rc != 0) {
        // a lasting outage is written once and then summarised
        vbuf_init(&shown);
        vbuf_append(&shown, "URL `");
        url_append_masked(&shown, vbuf_tostring(&url->url));
        vbuf_append(&shown, "' is not working correctly, paused for ");
        vbuf_appendint(&shown, paused);
        vbuf_append(&shown, " seconds");
        periodic_entry(nullptr, LOGFAC_GENERAL, &shown);
    }
    vbuf_freeptr(&shown);
    return rc;
}

} // namespace

extern "C" {

int url_append_hostheader(vbuf_t *v, const url_t *url)
{
    if (!v)
        return 0;
    if (!url)
        return vbuf_length(v);
    const bool ipv6 = url->host.len > 0 && memchr(url->host.ptr, ':', url->host.len) != nullptr;
    if (ipv6)
        vbuf_appendbyte(v, '[');
    vbuf_append2(v, url->host.ptr, (int)url->host.len);
    if (ipv6)
        vbuf_appendbyte(v, ']');
    const std::string_view port(url->port.ptr ? url->port.ptr : "", url->port.len);
    if (!port.empty() && port != (url->ssl ? "443" : "80")) {
        vbuf_appendbyte(v, ':');
        vbuf_append2(v, port.data(), (int)port.size());
    }
    return vbuf_length(v);
}

int url_append_masked(vbuf_t *v, const char *address)
{
    if (!v)
        return 0;
    if (address)
        append_masked(v, address);
    return vbuf_length(v);
}

int url_append_masked_text(vbuf_t *v, const char *text)
{
    if (!v)
        return 0;
    if (!text)
        return vbuf_length(v);
    std::string_view t(text);
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    // a value may be long: the words without a password are copied in
    // spans, and the text goes into the vbuf in one step
    std::string out;
    size_t copied = 0;
    vbuf_t masked;
    vbuf_init0(&masked);
    for (size_t i = 0; i < t.size();) {
        size_t j = i;
        while (j < t.size() && blank(t[j]) == blank(t[i]))
            j++;
        std::string_view w = t.substr(i, j - i);
        size_t word_start = i;
        i = j;
        // only a ":" before an "@" can be a password's
        size_t at = w.rfind('@');
        size_t colon = w.find(':');
        if (blank(w[0]) || at == npos || colon == npos || colon > at)
            continue;
        // a keyword and "=" stay in front of the address
        size_t eq = w.find('=');
        size_t key_end = w.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-");
        if (eq != npos && eq > 0 && key_end == eq) {
            w.remove_prefix(eq + 1);
            word_start += eq + 1;
        } else if (w.substr(colon, 3) == "://") {
            // so is what stands before a scheme ("=http://", a quote)
            size_t b = colon;
            while (b > 0 && (isalnum((unsigned char)w[b - 1]) || w[b - 1] == '+' ||
                             w[b - 1] == '-' || w[b - 1] == '.'))
                b--;
            w.remove_prefix(b);
            word_start += b;
        }
        out.append(t.substr(copied, word_start - copied));
        vbuf_init(&masked);
        append_masked(&masked, w);
        out.append(vbuf_tostring(&masked), (size_t)vbuf_length(&masked));
        copied = i;
    }
    vbuf_freeptr(&masked);
    out.append(t.substr(copied));
    return vbuf_append2(v, out.data(), (int)out.size());
}

url_t *url_create(const char *address)
{
    if (!address)
        return nullptr;
    vbuf_t shown;
    vbuf_init0(&shown);
    url_append_masked(&shown, address);
    xlog(XLOG_DEBUG, "%s: Parsing `%s'\n", "url_create", vbuf_tostring(&shown));
    vbuf_freeptr(&shown);

    std::string_view rest(address);
    const scheme_t *sc = find_scheme(rest);
    if (sc)
        rest.remove_prefix(strlen(sc->prefix));
    scan_t r = scan_address(rest);
    if (r.invalid)
        return nullptr;

    url_t *url = (url_t *)zorv_calloc(1, sizeof(url_t));
    url->circuit_state = URL_CIRCUIT_CLOSED;
    url->ssl = sc ? sc->ssl : 0;
    for (vbuf_t *v : {&url->url, &url->host, &url->port, &url->path, &url->username,
                      &url->password})
        vbuf_init0(v);
    vbuf_append2(&url->url, rest.data(), (int)rest.size());
    set_span(&url->host, rest, r.host);
    if (r.port.set)
        set_span(&url->port, rest, r.port);
    else if (sc)
        vbuf_append(&url->port, sc->port);
    set_span(&url->username, rest, r.user);
    set_span(&url->password, rest, r.password);
    if (r.path != npos && r.path < rest.size())
        vbuf_append2(&url->path, rest.data() + r.path, (int)(rest.size() - r.path));
    else
        vbuf_append(&url->path, "/");
    url->blocked_for = URL_BLOCKED_MIN;
    url->blocked_until = 0;
    url->lock = mutex_create2("url_create");

    if (r.alternatives != npos) {
        url->alternatives = pbuf_create(0, 0, url_free);
        std::string first_text;
        for_each_piece(rest.substr(r.alternatives), [&](std::string_view p, bool last) {
            if (last && p == "RR") {
                url->flags |= URL_FLAG_ROUNDROBIN;
                return;
            }
            std::string text(p);
            url_t *alt = url_create(text.c_str());
            if (!alt)
                return;
            if (pbuf_size(url->alternatives) == 0)
                first_text = text;
            pbuf_append(url->alternatives, alt);
        });
        url_t *first = (url_t *)pbuf_getat(url->alternatives, 0);
        shown_t shown_first;
        shown_first.port = vbuf_tostring(&url->port);
        if (first) {
            vbuf_init(&url->host);
            vbuf_appendbuf(&url->host, &first->host);
            vbuf_init(&url->port);
            vbuf_appendbuf(&url->port, &first->port);
            shown_first = show_address(first_text);
        }
        shown_t f = show_fields(rest.substr(0, r.alternatives), r, sc ? sc->port : "");
        xlog(XLOG_DEBUG2,
             "%s: got host `%s', port %s, username `%s', password `%s', path `%s', %d "
             "alternatives\n",
             "url_create", shown_first.host.c_str(), shown_first.port.c_str(),
             f.username.c_str(), zorv_mask_secret(vbuf_tostring(&url->password)),
             f.path.c_str(), pbuf_size(url->alternatives));
    } else {
        shown_t f = show_fields(rest, r, sc ? sc->port : "");
        xlog(XLOG_DEBUG2,
             "%s: got host `%s', port %s, username `%s', password `%s', path `%s'\n", "url_create",
             f.host.c_str(), f.port.c_str(), f.username.c_str(),
             zorv_mask_secret(vbuf_tostring(&url->password)), f.path.c_str());
    }
    return url;
}

void url_free(void *p)
{
    url_t *url = (url_t *)p;
    if (!url)
        return;
    for (vbuf_t *v : {&url->url, &url->host, &url->port, &url->path, &url->username,
                      &url->password})
        vbuf_freeptr(v);
    pbuf_free(url->alternatives);
    mutex_destroy(url->lock);
    zorv_free(url);
}

url_t *url_perform(url_t *url, url_func_t func, void *arg)
{
    if (!url || !func)
        return nullptr;
    if (!url->alternatives)
        return url_perform_one(url, func, arg) == 0 ? url : nullptr;
    int n = pbuf_size(url->alternatives);
    if (n <= 0)
        return nullptr;
    int start = next_alternative_of(url).load(std::memory_order_relaxed);
    if (start < 0 || start >= n)
        start = 0;
    for (int k = 0; k < n; k++) {
        int i = (start + k) % n;
        url_t *alt = (url_t *)pbuf_getat(url->alternatives, i);
        if (!alt || url_perform_one(alt, func, arg) != 0)
            continue;
        if (url->flags & URL_FLAG_ROUNDROBIN)
            next_alternative_of(url).store((i + 1) % n, std::memory_order_relaxed);
        return alt;
    }
    return nullptr;
}

} // extern "C"
