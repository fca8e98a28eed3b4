#include "url.h"

#include <atomic>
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

// What one pass over an address (after its scheme) found. url_create fills
// its fields from it and the masking walks the same result, so the part
// that is hidden is exactly the part the parser takes for user and password.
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

void append_masked(vbuf_t *v, std::string_view address)
{
    const scheme_t *sc = find_scheme(address);
    if (sc) {
        size_t n = strlen(sc->prefix);
        vbuf_append2(v, address.data(), (int)n);
        address.remove_prefix(n);
    }
    scan_t r = scan_address(address);
    size_t from = 0;
    if (r.userinfo_end != npos) {
        vbuf_append(v, zorv_mask_secret("x"));
        from = r.userinfo_end;
    }
    if (r.alternatives == npos) {
        vbuf_append2(v, address.data() + from, (int)(address.size() - from));
        return;
    }
    vbuf_append2(v, address.data() + from, (int)(r.alternatives - from));
    for_each_piece(address.substr(r.alternatives), [&](std::string_view p, bool last) {
        append_masked(v, p);
        if (!last)
            vbuf_appendbyte(v, '|');
    });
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

int url_append_masked(vbuf_t *v, const char *address)
{
    if (!v)
        return 0;
    if (address)
        append_masked(v, address);
    return vbuf_length(v);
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
        for_each_piece(rest.substr(r.alternatives), [&](std::string_view p, bool last) {
            if (last && p == "RR") {
                url->flags |= URL_FLAG_ROUNDROBIN;
                return;
            }
            std::string text(p);
            url_t *alt = url_create(text.c_str());
            if (alt)
                pbuf_append(url->alternatives, alt);
        });
        url_t *first = (url_t *)pbuf_getat(url->alternatives, 0);
        if (first) {
            vbuf_init(&url->host);
            vbuf_appendbuf(&url->host, &first->host);
            vbuf_init(&url->port);
            vbuf_appendbuf(&url->port, &first->port);
        }
        xlog(XLOG_DEBUG2,
             "%s: got host `%s', port %s, username `%s', password `%s', path `%s', %d "
             "alternatives\n",
             "url_create", vbuf_tostring(&url->host), vbuf_tostring(&url->port),
             vbuf_tostring(&url->username), zorv_mask_secret(vbuf_tostring(&url->password)),
             vbuf_tostring(&url->path), pbuf_size(url->alternatives));
    } else {
        xlog(XLOG_DEBUG2,
             "%s: got host `%s', port %s, username `%s', password `%s', path `%s'\n", "url_create",
             vbuf_tostring(&url->host), vbuf_tostring(&url->port), vbuf_tostring(&url->username),
             zorv_mask_secret(vbuf_tostring(&url->password)), vbuf_tostring(&url->path));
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
