#include "ipaccess.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <vector>

#include "dynconf3.h"
#include "log.h"
#include "memory.h"
#include "refcount.h"
#include "vbuf.h"

namespace {

constexpr int initial_entries = 16;

// The general lists of one refresh, published together.
struct general_lists {
    pbuf_t *deny;  /* IP_DENY, or NULL */
    pbuf_t *allow; /* IP_ALLOW, or NULL */
};

void general_free(void *p)
{
    general_lists *g = (general_lists *)p;
    if (!g)
        return;
    pbuf_free(g->deny);
    pbuf_free(g->allow);
    zorv_free(g);
}

// Lives for the whole process: a check may come before the first refresh
// or after the shut-down's clean-up, and then finds no lists.
refcounter_t *holder()
{
    static refcounter_t *h = refcounter_create(nullptr, nullptr);
    return h;
}

std::atomic<int> permit_localhost{0};

bool debug_on()
{
    return xloglevel.load(std::memory_order_relaxed) >= XLOG_DEBUG;
}

unsigned full_width(int family)
{
    return family == AF_INET ? 32 : 128;
}

const unsigned char *address_bytes(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET)
        return (const unsigned char *)&((const sockaddr_in *)sa)->sin_addr;
    return (const unsigned char *)&((const sockaddr_in6 *)sa)->sin6_addr;
}

std::string numeric_text(const sockaddr *sa)
{
    char buf[INET6_ADDRSTRLEN];
    if ((sa->sa_family != AF_INET && sa->sa_family != AF_INET6) ||
        !inet_ntop(sa->sa_family, address_bytes(sa), buf, sizeof buf))
        return "?";
    return buf;
}

// A client address as the lists see it: the address itself and, for an
// IPv4-mapped IPv6 address, the IPv4 address it stands for.
struct client_address {
    sockaddr_storage addr{};
    sockaddr_in v4{};
    bool has_v4 = false;
    bool valid = false;

    explicit client_address(const zorv_ipaddr_t *ip)
    {
        if (!ip || ip->addrlen == 0 || ip->addrlen > sizeof addr)
            return;
        memcpy(&addr, &ip->addr, ip->addrlen);
        valid = true;
        if (addr.ss_family != AF_INET6 || ip->addrlen < sizeof(sockaddr_in6))
            return;
        const sockaddr_in6 *a6 = (const sockaddr_in6 *)&addr;
        if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr))
            return;
        v4.sin_family = AF_INET;
        v4.sin_port = a6->sin6_port;
        memcpy(&v4.sin_addr, a6->sin6_addr.s6_addr + 12, 4);
        has_v4 = true;
    }
    // what the local-host rule reads
    const sockaddr *effective() const
    {
        return has_v4 ? (const sockaddr *)&v4 : (const sockaddr *)&addr;
    }
};

// 1 when the address lies in the entry's prefix.
bool findaccess(const ipaccess_t *e, const sockaddr *sa)
{
    const char *fn = "ipaccess_findaccess";
    const sockaddr *ea = (const sockaddr *)&e->addr.addr;
    unsigned n = e->ipwidth / 8;
    unsigned r = e->ipwidth % 8;
    if (debug_on())
        xlog(XLOG_DEBUG, "%s: Comparing %u bytes from ip %s (family %d) with %s/%u (family %d)\n",
             fn, n, numeric_text(sa).c_str(), sa->sa_family, numeric_text(ea).c_str(),
             e->ipwidth, ea->sa_family);
    if (sa->sa_family != ea->sa_family)
        return false;
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) {
        xlog(XLOG_WARNING, "%s: unknown address family %d\n", fn, sa->sa_family);
        return false;
    }
    if (e->ipwidth > full_width(sa->sa_family))
        return false; // never made so; a list filled by hand must not read past the address
    const unsigned char *a = address_bytes(sa);
    const unsigned char *b = address_bytes(ea);
    if (memcmp(a, b, n) != 0)
        return false;
    if (r > 0) {
        unsigned char mask = (unsigned char)(0xFF << (8 - r));
        if ((a[n] & mask) != (b[n] & mask))
            return false;
    }
    return true;
}

bool list_matches(const pbuf_t *list, const client_address &client)
{
    if (!client.valid)
        return false;
    int n = pbuf_size(list);
    for (int i = 0; i < n; i++) {
        const ipaccess_t *e = (const ipaccess_t *)pbuf_getat(list, i);
        if (!e)
            continue;
        // a mapped client meets the IPv4 entries as its IPv4 address
        if (client.has_v4 && e->addr.addr.ss_family == AF_INET) {
            if (findaccess(e, (const sockaddr *)&client.v4))
                return true;
            continue;
        }
        if (findaccess(e, (const sockaddr *)&client.addr))
            return true;
    }
    return false;
}

bool is_localhost(const client_address &client)
{
    if (!client.valid)
        return false;
    std::string text = numeric_text(client.effective());
    xlog(XLOG_DEBUG2, "%s: check ip address `%s'\n", "ipaccess_isok", text.c_str());
    return text == "127.0.0.1" || text == "::1";
}

// One piece of a list text: host, or host "/" width. False when it is
// refused.
bool parse_piece(const std::string &piece, pbuf_t *list)
{
    const char *fn = "accessaddr_parse_to_pbuf";
    std::string host = piece;
    int width = -1;
    size_t slash = piece.find('/');
    if (slash != std::string::npos) {
        host = piece.substr(0, slash);
        const char *digits = piece.c_str() + slash + 1;
        char *end = nullptr;
        errno = 0;
        long v = strtol(digits, &end, 10);
        if (end == digits)
            return false; // no width at all must not become /0, which holds every address
        if (*end || errno)
            xlog(XLOG_DEBUG, "%s: invalid number of bits in %s\n", fn, piece.c_str());
        if (v < 0 || v > 128)
            return false;
        width = (int)v;
    }
    xlog(XLOG_DEBUG, "%s: addr=%s bits=%d\n", fn, host.c_str(), width);
    return ipaccess_add(list, host.c_str(), width) == 0;
}

} // namespace

extern "C" {

ipaccess_t *ipaccess_create_raw(const struct sockaddr *addr, socklen_t addrlen, int width)
{
    if (!addr)
        return nullptr;
    int family = addr->sa_family;
    socklen_t need = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if ((family != AF_INET && family != AF_INET6) || addrlen < need ||
        addrlen > sizeof(sockaddr_storage))
        return nullptr;
    unsigned full = full_width(family);
    if (width > (int)full)
        return nullptr;
    ipaccess_t *e = (ipaccess_t *)zorv_calloc(1, sizeof *e);
    ipaddr_set(&e->addr, addr, addrlen);
    e->ipwidth = width < 0 ? full : (unsigned)width;
    xlog(XLOG_DEBUG2, "%s: adding address with length %d and width %d\n", "ipaccess_create_raw",
         (int)addrlen, (int)e->ipwidth);
    return e;
}

int ipaccess_add(pbuf_t *list, const char *address, int width)
{
    const char *fn = "ipaccess_add";
    if (!list || !address)
        return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ALL | AI_ADDRCONFIG;
    addrinfo *res = nullptr;
    errno = 0;
    int rc = getaddrinfo(address, nullptr, &hints, &res);
    if (rc != 0) {
        int err = errno;
        xlog(XLOG_WARNING, "%s: getaddrinfo host `%s' failed errno=%d error %d: %s\n", fn, address,
             err, rc, gai_strerror(rc));
        return -1;
    }
    // all or nothing: a width that does not fit one of the host's
    // addresses refuses the piece
    std::vector<ipaccess_t *> made;
    bool refused = false;
    for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        ipaccess_t *e = ipaccess_create_raw(ai->ai_addr, ai->ai_addrlen, width);
        if (!e) {
            xlog(XLOG_DEBUG, "%s: prefix width %d does not fit address family %d of `%s'\n", fn,
                 width, ai->ai_family, address);
            refused = true;
            break;
        }
        made.push_back(e);
    }
    freeaddrinfo(res);
    if (refused) {
        for (ipaccess_t *e : made)
            zorv_free(e);
        return -1;
    }
    for (ipaccess_t *e : made)
        pbuf_append(list, e);
    return 0;
}

int accessaddr_parse_to_pbuf(const char *text, pbuf_t **list)
{
    if (!list)
        return -1;
    if (!*list)
        *list = pbuf_create(initial_entries, 0, nullptr);
    if (!text)
        return 0;
    const std::string all = text;
    int rc = 0;
    size_t pos = 0;
    for (;;) {
        size_t cut = all.find_first_of(" \t", pos);
        if (cut == std::string::npos)
            cut = all.find(',', pos);
        std::string piece = all.substr(pos, cut == std::string::npos ? std::string::npos
                                                                     : cut - pos);
        if (!piece.empty() && !parse_piece(piece, *list)) {
            xlog(XLOG_ERROR, "%s: Invalid format: %s.\n", "accessaddr_parse_to_pbuf", text);
            rc = -1;
        }
        if (cut == std::string::npos)
            break;
        pos = cut + 1;
    }
    return rc;
}

int ipaccess_parse_vbufs(const pbuf_t *values, pbuf_t *list)
{
    if (!list)
        return -1;
    int rc = 0;
    int n = pbuf_size(values);
    for (int i = 0; i < n; i++) {
        const vbuf_t *v = (const vbuf_t *)pbuf_getat(values, i);
        if (v && accessaddr_parse_to_pbuf(vbuf_tostring(v), &list) != 0)
            rc = -1;
    }
    return rc;
}

int ipaccess_isok(const pbuf_t *list, const zorv_ipaddr_t *addr)
{
    client_address client(addr);
    if (permit_localhost.load(std::memory_order_relaxed) && is_localhost(client))
        return 1;
    return list_matches(list, client) ? 1 : 0;
}

int ipaccess_globally_denied(const zorv_ipaddr_t *addr)
{
    client_address client(addr);
    general_lists *g = nullptr;
    refobj_t *ref = refcounter_get(holder(), (void **)&g);
    int r = g && list_matches(g->deny, client) ? 1 : 0;
    refobj_release(ref);
    return r;
}

int ipaccess_globally_allowed(const zorv_ipaddr_t *addr)
{
    client_address client(addr);
    general_lists *g = nullptr;
    refobj_t *ref = refcounter_get(holder(), (void **)&g);
    int r = g && list_matches(g->allow, client) ? 1 : 0;
    refobj_release(ref);
    return r;
}

void ipaccess_refresh(struct dynconf3_t *dc3)
{
    permit_localhost.store(dynconf3_get_long_value(dc3, CONF_PERMIT_LOCALHOST, 0) > 0 ? 1 : 0,
                           std::memory_order_relaxed);
    general_lists *g = (general_lists *)zorv_calloc(1, sizeof *g);
    struct {
        conf_name_t key;
        pbuf_t **list;
    } keys[] = {{CONF_IP_DENY, &g->deny}, {CONF_IP_ALLOW, &g->allow}};
    for (auto &k : keys) {
        pbuf_t *values = pbuf_create(4, 0, (pbuf_func_free_t)vbuf_destroy);
        dynconf3_append_pbuf(dc3, k.key, CONF_TYPE_STRING, values);
        int n = pbuf_size(values);
        for (int i = 0; i < n; i++) {
            const vbuf_t *v = (const vbuf_t *)pbuf_getat(values, i);
            if (v)
                accessaddr_parse_to_pbuf(vbuf_tostring(v), k.list);
        }
        pbuf_free(values);
    }
    refcounter_set(holder(), g, general_free);
}

void ipaccess_cleanup(void)
{
    refcounter_set(holder(), nullptr, nullptr);
}

} // extern "C"
