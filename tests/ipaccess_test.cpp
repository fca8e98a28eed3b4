// ctest-labels: tsan
// zorv-acl: real
// zorv-wrap: getaddrinfo freeaddrinfo
// IP access lists: prefixes, the text form, the general lists and the
// local-host rule, and a client of a real dual-stack listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "confdir.h"
#include "dynconf3.h"
#include "ipaccess.h"
#include "log.h"
#include "logcapture.h"
#include "pbuf.h"
#include "tcp.h"
#include "vbuf.h"

// ---- resolver seam -------------------------------------------------------------------
//
// The name dual.zorv.test resolves to 127.0.0.1 and ::1, as a host with an
// A and an AAAA record would, whatever this machine's hosts file holds.
// Every other name goes to the real resolver.

extern "C" {
int __real_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res);
void __real_freeaddrinfo(struct addrinfo *res);
}

namespace {

const char *const kDualName = "dual.zorv.test";

std::mutex seam_lock;
// the joined lists: the last node of the first part to the second part
std::map<addrinfo *, addrinfo *> joints;

addrinfo *numeric(const char *text)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *res = nullptr;
    return __real_getaddrinfo(text, nullptr, &hints, &res) == 0 ? res : nullptr;
}

} // namespace

extern "C" int __wrap_getaddrinfo(const char *node, const char *service,
                                  const struct addrinfo *hints, struct addrinfo **res)
{
    if (!node || strcmp(node, kDualName) != 0)
        return __real_getaddrinfo(node, service, hints, res);
    addrinfo *v4 = numeric("127.0.0.1");
    addrinfo *v6 = numeric("::1");
    if (!v4 || !v6) {
        if (v4)
            __real_freeaddrinfo(v4);
        if (v6)
            __real_freeaddrinfo(v6);
        return EAI_NONAME;
    }
    addrinfo *tail = v4;
    while (tail->ai_next)
        tail = tail->ai_next;
    tail->ai_next = v6;
    std::lock_guard<std::mutex> g(seam_lock);
    joints[tail] = v6;
    *res = v4;
    return 0;
}

extern "C" void __wrap_freeaddrinfo(struct addrinfo *res)
{
    {
        std::lock_guard<std::mutex> g(seam_lock);
        for (addrinfo *a = res; a; a = a->ai_next) {
            auto it = joints.find(a);
            if (it == joints.end())
                continue;
            a->ai_next = nullptr; // each part goes back to the resolver that made it
            __real_freeaddrinfo(it->second);
            joints.erase(it);
            break;
        }
    }
    __real_freeaddrinfo(res);
}

namespace {

zorv_ipaddr_t ip(const char *text)
{
    zorv_ipaddr_t a{};
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        ipaddr_set(&a, (const sockaddr *)&v4, sizeof v4);
    } else if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        ipaddr_set(&a, (const sockaddr *)&v6, sizeof v6);
    } else {
        ADD_FAILURE() << "not an address: " << text;
    }
    return a;
}

// A list parsed from one text; the log lines written meanwhile.
struct Parsed {
    pbuf_t *list = nullptr;
    int rc = 0;
    std::string log;
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    Parsed(const char *text, zorvtest::LogCapture &logs)
    {
        logs.begin();
        rc = accessaddr_parse_to_pbuf(text, &list);
        log = logs.end();
    }
    ~Parsed() { pbuf_free(list); }
    int isok(const char *addr) const
    {
        zorv_ipaddr_t a = ip(addr);
        return ipaccess_isok(list, &a);
    }
};

bool has(const std::string &log, const std::string &text)
{
    return log.find(text) != std::string::npos;
}

// Lists resolve with AI_ADDRCONFIG: on a machine without an IPv6 address
// of its own even numeric IPv6 entries do not resolve.
bool ipv6_entries_resolve()
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *res = nullptr;
    if (getaddrinfo("::1", nullptr, &hints, &res) != 0)
        return false;
    freeaddrinfo(res);
    return true;
}

class IpAccessTest : public ::testing::Test {
protected:
    void TearDown() override { ipaccess_cleanup(); }
    // makes the general keys of text the module's (a fresh snapshot)
    void refresh(const std::string &text)
    {
        dynconf3_t *dc3 = dir_.load(text);
        ASSERT_NE(dc3, nullptr);
        ipaccess_refresh(dc3);
    }
    zorvtest::ConfigDir dir_;
};

// ---- prefixes and the text form --------------------------------------------------------

TEST_F(IpAccessTest, PrefixesOfTheTextForm)
{
    zorvtest::LogCapture logs(XLOG_WARNING);
    const std::string invalid = "accessaddr_parse_to_pbuf: Invalid format: ";
    struct {
        const char *text;
        int entries;
        bool refused; // a piece was refused (rc -1 and its ERROR line)
        std::vector<std::pair<const char *, int>> checks;
    } cases[] = {
        {"10.1.0.0/16 192.168.5.7", 2, false,
         {{"10.1.200.3", 1}, {"10.1.0.0", 1}, {"192.168.5.7", 1}, {"192.168.5.8", 0},
          {"192.168.5.6", 0}, {"10.2.0.1", 0}}},
        // commas cut only when no blank follows
        {"10.1.0.0/20,10.2.0.0/16", 2, false,
         {{"10.1.15.255", 1}, {"10.1.16.0", 0}, {"10.2.200.1", 1}}},
        {"10.1.0.0,10.2.0.0 10.3.0.0", 1, true,
         {{"10.3.0.0", 1}, {"10.1.0.0", 0}, {"10.2.0.0", 0}}},
        // the first byte and the top 4 bits of the second
        {"10.16.0.0/12", 1, false,
         {{"10.16.0.0", 1}, {"10.31.255.255", 1}, {"10.32.0.1", 0}, {"10.15.255.255", 0}}},
        {"2001:db8::/32 ::1", 2, false,
         {{"2001:db8:ffff::1", 1}, {"2001:db9::1", 0}, {"::1", 1}, {"::2", 0},
          {"10.0.0.1", 0}}},
        {"0.0.0.0/0", 1, false, {{"203.0.113.9", 1}, {"::1", 0}}},
        // widths the address does not have are refused, not cut
        {"10.0.0.0/40", 0, true, {{"10.0.0.1", 0}, {"11.0.0.1", 0}}},
        {"2001:db8::/129", 0, true, {{"2001:db8::1", 0}}},
        {"10.0.0.0/-1", 0, true, {{"10.0.0.1", 0}}},
        // a slash without a number is no /0
        {"10.0.0.1/ 10.9.9.9", 1, true, {{"203.0.113.9", 0}, {"10.9.9.9", 1}}},
        // digits followed by other text keep the digits read
        {"10.0.0.0/8x", 1, false, {{"10.200.0.1", 1}, {"11.0.0.1", 0}}},
        // IPv4-mapped clients meet IPv4 prefixes as their IPv4 address, and
        // IPv6 prefixes of the mapped form as before
        {"127.0.0.0/8", 1, false,
         {{"::ffff:127.0.0.1", 1}, {"::ffff:128.0.0.1", 0}, {"::1", 0}}},
        {"::ffff:10.0.0.0/104", 1, false,
         {{"::ffff:10.1.2.3", 1}, {"::ffff:11.1.2.3", 0}, {"10.1.2.3", 0}}},
    };
    const bool v6 = ipv6_entries_resolve();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        if (!v6 && strchr(k.text, ':')) {
            GTEST_LOG_(INFO) << "IPv6 entries do not resolve here: skipped " << k.text;
            continue;
        }
        Parsed p(k.text, logs);
        EXPECT_EQ(pbuf_size(p.list), k.entries);
        EXPECT_EQ(p.rc, k.refused ? -1 : 0);
        EXPECT_EQ(has(p.log, invalid + k.text + ".\n"), k.refused) << p.log;
        for (const auto &[addr, want] : k.checks)
            EXPECT_EQ(p.isok(addr), want) << addr;
    }
}

TEST_F(IpAccessTest, ResolveFailureNamesTheHostAndGoesOn)
{
    zorvtest::LogCapture logs(XLOG_WARNING);
    Parsed p("no-such-host.invalid 10.3.0.0", logs);
    EXPECT_EQ(pbuf_size(p.list), 1);
    EXPECT_TRUE(has(p.log, "ipaccess_add: getaddrinfo host `no-such-host.invalid' failed"))
        << p.log;
    EXPECT_TRUE(has(p.log, "accessaddr_parse_to_pbuf: Invalid format: "
                           "no-such-host.invalid 10.3.0.0.\n"));
    EXPECT_EQ(p.isok("10.3.0.0"), 1);
}

TEST_F(IpAccessTest, HostWithAAndAAAARecordsGivesAPrefixPerAddress)
{
    zorvtest::LogCapture logs(XLOG_INFO);
    struct {
        std::string text;
        std::vector<unsigned> widths; // of the IPv4 and the IPv6 entry
        std::vector<std::pair<const char *, int>> checks;
    } cases[] = {
        {kDualName, {32, 128}, {{"127.0.0.1", 1}, {"::1", 1}, {"127.0.0.2", 0}, {"::2", 0}}},
        {std::string(kDualName) + "/24", {24, 24},
         {{"127.0.0.200", 1}, {"127.0.1.1", 0}, {"::2", 1}, {"1::", 0}}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        Parsed p(k.text.c_str(), logs);
        ASSERT_EQ(pbuf_size(p.list), 2);
        const ipaccess_t *a = (const ipaccess_t *)pbuf_getat(p.list, 0);
        const ipaccess_t *b = (const ipaccess_t *)pbuf_getat(p.list, 1);
        EXPECT_EQ(a->addr.addr.ss_family, AF_INET);
        EXPECT_EQ(b->addr.addr.ss_family, AF_INET6);
        EXPECT_EQ((std::vector<unsigned>{a->ipwidth, b->ipwidth}), k.widths);
        for (const auto &[addr, want] : k.checks)
            EXPECT_EQ(p.isok(addr), want) << addr;
    }
    // a width only one of the addresses has refuses the whole piece
    Parsed p((std::string(kDualName) + "/64").c_str(), logs);
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(pbuf_size(p.list), 0);
}

TEST_F(IpAccessTest, ValuesOfAListParseIntoOneList)
{
    pbuf_t *values = pbuf_create(4, 0, (pbuf_func_free_t)vbuf_destroy);
    pbuf_append(values, vbuf_createbuf("10.0.0.0/8"));
    pbuf_append(values, vbuf_createbuf("192.0.2.1,192.0.2.2"));
    pbuf_t *list = pbuf_create(16, 0, nullptr);
    EXPECT_EQ(ipaccess_parse_vbufs(values, list), 0);
    EXPECT_EQ(pbuf_size(list), 3);
    EXPECT_EQ(ipaccess_parse_vbufs(values, nullptr), -1);
    zorv_ipaddr_t a = ip("192.0.2.2");
    EXPECT_EQ(ipaccess_isok(list, &a), 1);
    pbuf_free(list);
    pbuf_free(values);
}

// ---- the general lists and the local-host rule ---------------------------------------

TEST_F(IpAccessTest, GeneralListsAndTheLocalHostRule)
{
    if (!ipv6_entries_resolve())
        GTEST_SKIP() << "IPv6 entries do not resolve on this machine";
    pbuf_t *access = nullptr;
    ASSERT_EQ(accessaddr_parse_to_pbuf("10.0.0.0/8", &access), 0);
    refresh("PERMIT_LOCALHOST=1\nIP_DENY=::1\nIP_DENY=192.0.2.0/24\n"
            "IP_ALLOW=198.51.100.7\nIP_ALLOW=203.0.113.0/25 10.9.0.0/16\n");
    struct {
        const char *addr;
        int access, none;               // ipaccess_isok with the rule
        int access_norule;              // and without it (no list: always 0)
        int denied, allowed;
    } cases[] = {
        // the local host passes the connector's and the user's lists but
        // not IP_DENY
        {"::1", 1, 1, 0, 1, 0},
        {"127.0.0.1", 1, 1, 0, 0, 0},
        {"::ffff:127.0.0.1", 1, 1, 0, 0, 0},
        {"127.0.0.2", 0, 0, 0, 0, 0},
        {"10.1.2.3", 1, 0, 1, 0, 0},
        {"192.0.2.200", 0, 0, 0, 1, 0},
        {"::ffff:192.0.2.200", 0, 0, 0, 1, 0},
        {"198.51.100.7", 0, 0, 0, 0, 1},
        {"203.0.113.127", 0, 0, 0, 0, 1},
        {"203.0.113.128", 0, 0, 0, 0, 0},
        {"10.9.1.1", 1, 0, 1, 0, 1},
    };
    auto check = [&](bool rule) {
        for (const auto &k : cases) {
            SCOPED_TRACE(k.addr);
            zorv_ipaddr_t a = ip(k.addr);
            EXPECT_EQ(ipaccess_isok(access, &a), rule ? k.access : k.access_norule);
            EXPECT_EQ(ipaccess_isok(nullptr, &a), rule ? k.none : 0);
            EXPECT_EQ(ipaccess_globally_denied(&a), k.denied);
            EXPECT_EQ(ipaccess_globally_allowed(&a), k.allowed);
        }
    };
    check(true);
    // PERMIT_LOCALHOST 0 takes the rule away
    refresh("PERMIT_LOCALHOST=0\nIP_DENY=::1\nIP_DENY=192.0.2.0/24\n"
            "IP_ALLOW=198.51.100.7\nIP_ALLOW=203.0.113.0/25 10.9.0.0/16\n");
    check(false);
    // a refresh without the keys leaves no general list
    refresh("");
    zorv_ipaddr_t a = ip("192.0.2.200");
    EXPECT_EQ(ipaccess_globally_denied(&a), 0);
    ipaccess_cleanup();
    EXPECT_EQ(ipaccess_globally_denied(&a), 0);
    pbuf_free(access);
}

// ---- a client of a real dual-stack listener ----------------------------------------------

TEST_F(IpAccessTest, MappedClientOfADualStackListenerMeetsIPv4Entries)
{
    vbuf_t *port0 = vbuf_createbuf("0");
    fdinfo_t fi{};
    int rc = tcp_make_listener("::", port0, &fi);
    vbuf_destroy(port0);
    if (rc != 0)
        GTEST_SKIP() << "no IPv6 wildcard listener on this machine";
    ASSERT_EQ(fi.nfd, 1);
    sockaddr_in6 bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(fi.fds[0], (sockaddr *)&bound, &len), 0);

    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = bound.sin6_port;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c, (sockaddr *)&to, sizeof to), 0);
    char remoteip[64];
    zorv_ipaddr_t client{};
    int s = fd_accept(fi.fds[0], remoteip, sizeof remoteip, &client, nullptr, 0);
    ASSERT_GE(s, 0);
    EXPECT_STREQ(remoteip, "::ffff:127.0.0.1") << "the listener is dual-stack";

    refresh("IP_DENY=127.0.0.0/8\n");
    EXPECT_EQ(ipaccess_globally_denied(&client), 1);
    pbuf_t *access = nullptr;
    accessaddr_parse_to_pbuf("127.0.0.1", &access);
    EXPECT_EQ(ipaccess_isok(access, &client), 1);
    pbuf_free(access);

    close(s);
    close(c);
    close(fi.fds[0]);
    fdinfo_clear(&fi);
    vbuf_freeptr(&client.name);
}

} // namespace
