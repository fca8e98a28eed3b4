// ctest-labels: tsan
#include "dns.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include "avl-pellan.h"
#include "childproc.h"
#include "dynconf3.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "logcapture.h"
#include "memory.h"
#include "tcp.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

// Forty mail hosts with long names: the answer is far beyond 512 bytes.
const int BIG_MX = 40;
// The part that differs stands in the first label, so DNS name compression can share the suffix
// but not that label. With at least 23 bytes of it in each of 40 records, the names alone take
// over 900 bytes. Both long labels stay below the 63 bytes DNS allows.
std::string big_host(int i)
{
    return "mail-exchanger-number-" + std::to_string(i) +
           ".with-a-rather-long-label-to-fill-the-answer.big.test";
}

// A dnsmasq on a loopback port that answers for the names of the tests
// and nothing else; every query it receives is in its output.
class Dnsmasq {
public:
    // The port is free when it is picked, but another process can take it before dnsmasq binds it,
    // so up to five ports are tried. A program that cannot be launched at all ends the attempts at
    // once, as another port would not help.
    bool start(const std::string &dir)
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            port_ = zorvtest::free_tcp_port();
            // Built anew for each attempt because the port is part of it. With no upstream servers
            // and the test zone declared local, a name not listed here gets a negative answer
            // instead of being forwarded.
            std::vector<std::string> argv = {
                "dnsmasq", "--no-daemon", "--port=" + std::to_string(port_),
                "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                "--conf-file=/dev/null", "--log-queries", "--log-facility=-",
                "--local-ttl=300", "--local=/test/",
                // preferences 20 and 10, listed in the wrong order
                "--mx-host=mx.test,mxb.mx.test,20", "--mx-host=mx.test,mxa.mx.test,10",
                "--host-record=mxa.mx.test,192.0.2.10,2001:db8::10",
                "--host-record=mxb.mx.test,192.0.2.20",
                // two hosts of equal preference
                "--mx-host=tie.test,t1.tie.test,10", "--mx-host=tie.test,t2.tie.test,10",
                "--host-record=t1.tie.test,192.0.2.51", "--host-record=t2.tie.test,192.0.2.52",
                // no MX at all
                "--host-record=nomx.test,192.0.2.30,2001:db8::30",
                // a mail host that is an alias
                "--mx-host=cname.test,alias.cname.test,5",
                "--cname=alias.cname.test,real.cname.test",
                "--host-record=real.cname.test,192.0.2.40",
                // a mail host without any address, then one with
                "--mx-host=dead.test,nowhere.dead.test,1", "--mx-host=dead.test,mxa.mx.test,2"};
            // The preference equals the index, so host 0 is the preferred one. It is also the one
            // host of the forty that gets an address.
            for (int i = 0; i < BIG_MX; i++)
                argv.push_back("--mx-host=big.test," + big_host(i) + "," + std::to_string(i));
            argv.push_back("--host-record=" + big_host(0) + ",192.0.2.60");
            if (!proc_.start(argv, dir + "/dnsmasq.out"))
                return false;
            // Both conditions count: the start message must have appeared and the process must
            // still be there. Otherwise it is stopped and the next port is tried.
            if (proc_.wait_for_output("started", 5000) && proc_.running())
                return true;
            proc_.stop();
        }
        return false;
    }
    int port() const { return port_; }
    std::string log() const { return proc_.output(); }
    // Counts occurrences in the whole log since this dnsmasq started, so the text must be
    // specific: "query[MX] tie.test" counts MX questions, a bare name also matches replies. The
    // search advances by the length of the text, which therefore must not be empty.
    int queries(const std::string &what) const
    {
        std::string out = log();
        int n = 0;
        for (size_t p = 0; (p = out.find(what, p)) != std::string::npos; p += what.size())
            n++;
        return n;
    }

private:
    zorvtest::ChildProcess proc_;
    int port_ = 0;
};

// An address of another family, or one never filled in, gives an empty text, which then shows up
// as a mismatch in the comparisons.
std::string addr_text(const zorv_ipaddr_t &r)
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (r.addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &((const sockaddr_in *)&r.addr)->sin_addr, buf, sizeof buf);
    else if (r.addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &((const sockaddr_in6 *)&r.addr)->sin6_addr, buf, sizeof buf);
    return buf;
}

// One step of a walk over a domain's addresses.
struct Hop {
    int prio;
    std::string host, addr;
    // The length of the socket address as passed to the socket calls: 16 for IPv4 and 28 for IPv6.
    // It is compared too, because a right address with a wrong length could not be connected to.
    int addrlen;
    bool operator==(const Hop &o) const
    {
        return prio == o.prio && host == o.host && addr == o.addr && addrlen == o.addrlen;
    }
};
// Found by GoogleTest when a comparison of walks fails, so the hops are printed readably instead
// of as raw bytes.
std::ostream &operator<<(std::ostream &os, const Hop &h)
{
    return os << "{" << h.prio << " " << h.host << " " << h.addr << " " << h.addrlen << "}";
}

// The fixture object is made anew for each test, so every test has its own dnsmasq, an empty query
// log and an empty directory. Tests call dns_init or init_with themselves, since the table's
// content depends on the configuration given there.
class Dns : public testing::Test {
protected:
    // The list types are registered once for the suite, before a test builds a table on them.
    static void SetUpTestSuite()
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    }
    static void TearDownTestSuite() { list_clear_registrars(); }
    void SetUp() override
    {
        log_ = std::make_unique<zorvtest::LogCapture>(XLOG_DEBUG2);
        ASSERT_TRUE(dns_.start(dir_.path())) << dns_.log();
        ASSERT_EQ(dns_set_nameserver("127.0.0.1", dns_.port()), 0);
    }
    // The table has to go here: dns_init builds it once, so a table left over would be seen by the
    // next test, with the old entries. The name server setting is global as well and is put back.
    // The log capture ends last and so still covers the clean-up.
    void TearDown() override
    {
        dns_destroy();
        dns_cleanup_thread();
        dns_set_nameserver(nullptr, 0);
        log_.reset();
    }
    // The table from a configuration file of DOMAIN sections.
    void init_with(const std::string &cfg, std::string *log = nullptr)
    {
        // The configuration directory is a global pointer. It gets a heap copy that is freed
        // below, and the saved pointer is put back afterwards.
        char *saved = zorvdir;
        zorvdir = xstrdup(dir_.path().c_str());
        ASSERT_TRUE(zorvtest::write_file(dir_.file("server.cfg"), cfg));
        dynconf3_init();
        dynconf3_t *conf = dynconf3_new();
        ASSERT_NE(conf, nullptr);
        // Capturing starts after the configuration was read, so the text handed back is that of
        // dns_init alone.
        log_->begin();
        dns_init(conf);
        std::string text = log_->end();
        if (log)
            *log = text;
        // The configuration is dropped before the caller looks at the table, so what the tests
        // check is what dns_init took over from it.
        dynconf3_discard(conf);
        dynconf3_destroy();
        zorv_free(zorvdir);
        zorvdir = saved;
    }
    // The entry is unlocked before it is returned, which is fine for tests with a single thread;
    // the concurrent test locks for itself. For an empty name the result is null and goes through
    // the unlock too, just as a null port goes through vbuf_destroy.
    domaininfo_t *get(const char *name, const char *port = nullptr)
    {
        vbuf_t *p = port ? vbuf_createbuf(port) : nullptr;
        domaininfo_t *d = dns_getlockeddomain(name, p);
        vbuf_destroy(p);
        dns_domainunlock(d);
        return d;
    }
    // Every address the domain offers, first to last.
    std::vector<Hop> walk(domaininfo_t *d)
    {
        std::vector<Hop> hops;
        zorv_ipaddr_t r{};
        // The bound of 100 hops turns a walk that never ends into a failed comparison instead of a
        // hanging test.
        for (int ok = domain_get_first(d, &r); ok && hops.size() < 100;
             ok = domain_get_next(d, &r))
            hops.push_back({r.prio, vbuf_tostring(&r.name), addr_text(r), (int)r.addrlen});
        // One result is reused for the whole walk; its name buffer belongs to the caller and is
        // freed once at the end.
        vbuf_freeptr(&r.name);
        return hops;
    }
    zorvtest::TempDir dir_;
    Dnsmasq dns_;
    std::unique_ptr<zorvtest::LogCapture> log_;
};

TEST_F(Dns, MailHostsInPreferenceOrderIPv6First)
{
    dns_init(nullptr);
    EXPECT_EQ(walk(get("mx.test")),
              (std::vector<Hop>{{10, "mxa.mx.test", "2001:db8::10", 28},
                                {10, "mxa.mx.test", "192.0.2.10", 16},
                                {20, "mxb.mx.test", "192.0.2.20", 16}}));
    // a host without any address is skipped
    EXPECT_EQ(walk(get("dead.test")),
              (std::vector<Hop>{{2, "mxa.mx.test", "2001:db8::10", 28},
                                {2, "mxa.mx.test", "192.0.2.10", 16}}));
}

TEST_F(Dns, EqualPreferencesKeepTheirOrderWhileCached)
{
    dns_init(nullptr);
    domaininfo_t *d = get("tie.test");
    zorv_ipaddr_t r{};
    ASSERT_EQ(domain_get_first(d, &r), 1);
    std::string first = vbuf_tostring(&r.name);
    ASSERT_EQ(pbuf_size(d->records), 2);
    auto *a = (mx_record_t *)pbuf_getat(d->records, 0);
    auto *b = (mx_record_t *)pbuf_getat(d->records, 1);
    // Equal preferences are ordered by the rnd value stored in the record. As it stays with the
    // cached record, the first host does not change from request to request.
    EXPECT_LT(a->rnd, b->rnd);
    EXPECT_EQ(first, a->name);
    // The server answers with 300 seconds; the margin of 100 leaves room for a slow run.
    EXPECT_GT(a->valid_until, time(nullptr) + 200); // the answer's time to live
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(domain_get_first(d, &r), 1);
        EXPECT_EQ(vbuf_tostring(&r.name), first);
    }
    // Six requests for the first address so far, yet one MX question: the other five were answered
    // from the records.
    EXPECT_EQ(dns_.queries("query[MX] tie.test"), 1);

    // expired records are asked for again
    for (int i = 0; i < pbuf_size(d->records); i++)
        ((mx_record_t *)pbuf_getat(d->records, i))->valid_until = time(nullptr) - 1;
    ASSERT_EQ(domain_get_first(d, &r), 1);
    EXPECT_EQ(dns_.queries("query[MX] tie.test"), 2);
    vbuf_freeptr(&r.name);
}

TEST_F(Dns, DomainWithoutMxIsItsOwnHostForAnHour)
{
    dns_init(nullptr);
    domaininfo_t *d = get("nomx.test");
    time_t before = time(nullptr);
    EXPECT_EQ(walk(d), (std::vector<Hop>{{0, "nomx.test", "2001:db8::30", 28},
                                         {0, "nomx.test", "192.0.2.30", 16}}));
    // the walk dropped the addresses; a new request makes the host again
    zorv_ipaddr_t r{};
    ASSERT_EQ(domain_get_first(d, &r), 1);
    ASSERT_EQ(pbuf_size(d->records), 1);
    auto *mx = (mx_record_t *)pbuf_getat(d->records, 0);
    // The lower bound uses a clock reading from before the request and the upper bound one from
    // after it, so a second that passes in between does not matter.
    EXPECT_GE(mx->valid_until, before + 3600);
    EXPECT_LE(mx->valid_until, zorvtest::wall_secs() + 3600);
    vbuf_freeptr(&r.name);

    // nothing at all: the own name was tried, then none
    EXPECT_EQ(walk(get("unknown.test")), std::vector<Hop>{});
}

TEST_F(Dns, NumericDomainsNeedNoQuery)
{
    dns_init(nullptr);
    EXPECT_EQ(walk(get("192.0.2.1")), (std::vector<Hop>{{0, "192.0.2.1", "192.0.2.1", 16}}));
    EXPECT_EQ(walk(get("2001:db8::1")),
              (std::vector<Hop>{{0, "2001:db8::1", "2001:db8::1", 28}}));
    // made afresh at every request
    domaininfo_t *d = get("192.0.2.1");
    zorv_ipaddr_t r{};
    EXPECT_EQ(domain_get_first(d, &r), 1);
    EXPECT_EQ(domain_get_first(d, &r), 1);
    // The second request replaces the record of the first; if it were added, there would be two.
    EXPECT_EQ(pbuf_size(d->records), 1);
    vbuf_freeptr(&r.name);
    // The address is searched without a query type, so a question of any type for it would be
    // counted.
    EXPECT_EQ(dns_.queries("192.0.2.1"), 0);
    EXPECT_EQ(dns_.queries("2001:db8::1"), 0);
}

TEST_F(Dns, AliasedMailHostKeepsItsName)
{
    dns_init(nullptr);
    domaininfo_t *d = get("cname.test");
    EXPECT_EQ(walk(d), (std::vector<Hop>{{5, "alias.cname.test", "192.0.2.40", 16}}));
    zorv_ipaddr_t r{};
    ASSERT_EQ(domain_get_first(d, &r), 1);
    auto *mx = (mx_record_t *)pbuf_getat(d->records, 0);
    ASSERT_NE(mx->cname_value, nullptr);
    EXPECT_STREQ(mx->cname_value, "real.cname.test");
    vbuf_freeptr(&r.name);
}

TEST_F(Dns, LongAnswersAreParsed)
{
    dns_init(nullptr);
    domaininfo_t *d = get("big.test");
    zorv_ipaddr_t r{};
    ASSERT_EQ(domain_get_first(d, &r), 1);
    EXPECT_EQ(vbuf_tostring(&r.name), big_host(0));
    EXPECT_EQ(addr_text(r), "192.0.2.60");
    // All forty records are there, so the answer was not cut at 512 bytes, although one host alone
    // has an address.
    EXPECT_EQ(pbuf_size(d->records), BIG_MX);
    vbuf_freeptr(&r.name);
}

TEST_F(Dns, EntriesPerDomainAndPortWithoutRegardToCase)
{
    dns_init(nullptr);
    domaininfo_t *smtp = get("mx.test", "25");
    domaininfo_t *sub = get("mx.test", "587");
    EXPECT_NE(smtp, sub);
    EXPECT_STREQ(vbuf_tostring(&smtp->port), "25");
    EXPECT_STREQ(vbuf_tostring(&sub->port), "587");
    // The spelling differs from the one that made the entry, and the same pointer must come back:
    // a second entry would have its own limits and counters.
    EXPECT_EQ(get("MX.Test", "587"), sub);
    EXPECT_EQ(get("mx.TEST", "25"), smtp);
    // no port: the default port for a new domain, any entry for a known one
    domaininfo_t *other = get("other.test");
    EXPECT_STREQ(vbuf_tostring(&other->port), "25");
    domaininfo_t *any = get("mx.test");
    EXPECT_TRUE(any == smtp || any == sub);
    EXPECT_EQ(get(""), nullptr);
    EXPECT_EQ(get(nullptr), nullptr);
}

TEST_F(Dns, DomainSectionsAndDefaults)
{
    std::string log;
    init_with("DOMAIN * <\nRETRYTIME=600\nMAILSPERMINUTE=5\n>\n"
              "DOMAIN slow.test <\nSESSIONS=2\nMAILSPERSESSION=3\nPORT=2525\n>\n",
              &log);
    EXPECT_NE(log.find("dns_init: Default domain maxsession=1, mps=0, mpp=5, retrytime=600 "
                       "port=25\n"),
              std::string::npos)
        << log;
    domaininfo_t *slow = get("slow.test");
    EXPECT_EQ(slow->flags & DOMAININFO_FLAG_CONFIGURED, DOMAININFO_FLAG_CONFIGURED);
    EXPECT_EQ(slow->maxsessions, 2);
    EXPECT_EQ(slow->mailspersession, 3);
    // Not set in the section of slow.test: this value and the retry time come from the "*"
    // section, while the port 2525 overrides the default of 25.
    EXPECT_EQ(slow->mailsperminute, 5);
    EXPECT_EQ(slow->retrytime, 600);
    EXPECT_STREQ(vbuf_tostring(&slow->port), "2525");
    // Follows from the inherited limit of 5 mails a minute, which needs the times of recent mails.
    EXPECT_NE(slow->minute_filter, nullptr);

    domaininfo_t *plain = get("plain.test");
    EXPECT_EQ(plain->flags, 0);
    EXPECT_EQ(plain->maxsessions, 1);
    EXPECT_EQ(plain->retrytime, 600);
    EXPECT_STREQ(vbuf_tostring(&plain->port), "25");
    // the table is built once
    dns_init(nullptr);
    // A rebuild from no configuration would have lost the section, so the same pointer shows that
    // the second call left the table alone.
    EXPECT_EQ(get("slow.test"), slow);
}

// Runs the throttle check and returns its result with the log text.
std::pair<int, std::string> throttle(zorvtest::LogCapture &log, domaininfo_t *d)
{
    log.begin();
    int ok = dns_throttleok(d, 1);
    return {ok, log.end()};
}

TEST_F(Dns, ThrottleTexts)
{
    init_with("DOMAIN * <\nRETRYTIME=300\n>\n"
              "DOMAIN one.test <\nMAILSPERSESSION=1\n>\n"
              "DOMAIN two.test <\nMAILSPERSESSION=2\n>\n"
              "DOMAIN minute.test <\nMAILSPERMINUTE=10\n>\n");
    time_t now = xgetsecs2("test");

    domaininfo_t *held = get("held.test");
    EXPECT_EQ(throttle(*log_, held), std::make_pair(1, std::string()));
    dns_pause(held);
    auto r = throttle(*log_, held);
    EXPECT_EQ(r.first, 0);
    // The pause lasts RETRYTIME, 300 seconds; 299 is accepted in case the clock moved on by a
    // second between the pause and the check.
    EXPECT_TRUE(r.second == "dns_throttleok: Domain held.test locked for another 300 seconds\n" ||
                r.second == "dns_throttleok: Domain held.test locked for another 299 seconds\n")
        << r.second;
    // One second beyond the pause, so the domain is open again. The clock is set back afterwards
    // because the cases below count from now.
    zorvtest::set_program_clock(now + 301);
    EXPECT_EQ(throttle(*log_, held).first, 1);
    zorvtest::set_program_clock(now);

    struct {
        const char *domain;
        int mails;
        const char *text;
    } per_session[] = {
        {"one.test", 1, "dns_throttleok: Domain one.test has already sent 1 mail this session\n"},
        {"two.test", 2, "dns_throttleok: Domain two.test has already sent 2 mails this session\n"},
    };
    for (auto &c : per_session) {
        domaininfo_t *d = get(c.domain);
        d->sessions = 1; // the framework's own count
        // Sends one mail less than the limit: none for one.test, one for two.test. The check must
        // still pass then, and refuse after the next mail.
        for (int i = 0; i < c.mails - 1; i++)
            dns_mailsent(d, now);
        EXPECT_EQ(throttle(*log_, d).first, 1) << c.domain;
        dns_mailsent(d, now);
        EXPECT_EQ(throttle(*log_, d), std::make_pair(0, std::string(c.text)));
        // the end of the last session starts the count afresh
        dns_domainrelease(d);
        // The release takes the session count from 1 to 0, and reaching 0 is what clears the mail
        // count.
        EXPECT_EQ(d->sessions, 0);
        EXPECT_EQ(d->mailsthissession, 0);
        EXPECT_EQ(throttle(*log_, d).first, 1);
    }

    domaininfo_t *m = get("minute.test");
    // the oldest is 58 seconds old, so a tick of the clock meanwhile
    // changes nothing
    for (int i = 0; i < 9; i++)
        dns_mailsent(m, now - 58 + i);
    // Nine mails, at now - 58 to now - 50, are one below the limit of ten, so there is room for
    // one more.
    EXPECT_EQ(throttle(*log_, m),
              std::make_pair(1, std::string("dns_throttleok: Domain minute.test can send at least "
                                            "one more message this minute.\n")));
    dns_mailsent(m, now);
    EXPECT_EQ(throttle(*log_, m),
              std::make_pair(0, std::string("dns_throttleok: Domain minute.test has already sent "
                                            "at least 10 emails the last minute, pausing.\n")));
    // once the oldest is 60 seconds old
    zorvtest::set_program_clock(now + 2);
    // At now + 2 the mail of now - 58 is 60 seconds old and no longer counts. Nine remain and the
    // domain may send again.
    EXPECT_EQ(throttle(*log_, m).first, 1);
    zorvtest::set_program_clock(now);
}

TEST_F(Dns, SessionAndEntryCounters)
{
    dns_init(nullptr);
    vbuf_t *port = vbuf_createbuf("25");
    domaininfo_t *d = dns_getlockeddomain("count.test", port);
    ASSERT_NE(d, nullptr);
    dns_usedomain(d);
    dns_usedomain(d);
    dns_domainunlock(d);
    // Two uses, two entries. The first release below takes the count to 1 and logs nothing; the
    // second takes it to 0 and logs that the domain has no more entries. The entry itself stays
    // usable, as the calls after it show.
    EXPECT_EQ(d->entries, 2);
    log_->begin();
    dns_releasedomain(d);
    EXPECT_EQ(log_->end(), "");
    log_->begin();
    dns_releasedomain(d);
    EXPECT_EQ(log_->end(), "dns_releasedomain: No more entries for domain count.test\n");
    // a release without sessions changes nothing and leaves it unlocked
    dns_domainrelease(d);
    EXPECT_EQ(d->sessions, 0);
    // A result of 0 means the lock was free and is now held here, hence the unlock on the next
    // line.
    EXPECT_EQ(pthread_mutex_trylock(&d->lock->mutex), 0);
    pthread_mutex_unlock(&d->lock->mutex);
    vbuf_destroy(port);
}

TEST_F(Dns, ConcurrentLookupsOfManyDomains)
{
    dns_init(nullptr);
    const char *domains[] = {"mx.test", "tie.test", "nomx.test", "cname.test", "192.0.2.1"};
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; i++) {
                // Each thread passes over the five domains twice, starting one further than the
                // thread before it. Threads 0 and 5 start at the same domain, so they are likely
                // to meet on one entry.
                const char *name = domains[(t + i) % 5];
                domaininfo_t *d = dns_getlockeddomain(name, nullptr);
                dns_usedomain(d);
                // Raised under the domain's lock, as other threads change the same count.
                // dns_domainrelease below takes it back, as dns_releasedomain does for
                // dns_usedomain.
                d->sessions++;
                dns_domainunlock(d);
                zorv_ipaddr_t r{};
                // Called with the lock given up, so several threads can resolve the same entry at
                // once.
                if (domain_get_first(d, &r))
                    found++;
                vbuf_freeptr(&r.name);
                dns_throttleok(d, 1);
                dns_domainrelease(d);
                dns_releasedomain(d);
            }
            // Frees what the resolver keeps for this thread; the fixture's clean-up does so for
            // the main thread alone.
            dns_cleanup_thread();
        });
    for (auto &t : threads)
        t.join();
    // Six threads with ten lookups each, and all five names have an address, so not one lookup may
    // fail.
    EXPECT_EQ(found, 60);
}

} // namespace
