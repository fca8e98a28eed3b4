// zorvdig against dnsmasq (Debian's dnsmasq-base, started by the test on
// its own port): in-process with the resolver pointed at it
// (dns_set_nameserver), cross-checked with dig, and the built tool in user,
// mount and network namespaces whose resolv.conf names a dnsmasq on port
// 53 there (skipped where the machine refuses namespaces).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "childproc.h"
#include "dns.h"
#include "testutil.h"
#include "zorvdig.h"

using zorvtest::TempDir;

namespace {

const std::string kTool = ZORV_BINARY_DIR "/zorvdig";

// the zone: two exchangers of preference 10 and 20, a domain without MX
// but with an address, one exchanger with IPv4 and IPv6 addresses, and
// nothing else under .test
const std::vector<std::string> kZone = {
    "--local=/test/",
    "--mx-host=two.test,mx1.two.test,10",
    "--mx-host=two.test,mx2.two.test,20",
    "--host-record=mx1.two.test,127.0.0.11",
    "--host-record=mx2.two.test,127.0.0.12",
    "--host-record=nomx.test,127.0.0.13",
    "--mx-host=six.test,mx6.six.test,5",
    "--host-record=mx6.six.test,127.0.0.14,fd00::14",
};

std::vector<std::string> dnsmasq_args(int port)
{
    std::vector<std::string> a = {"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv",
                                  "--no-hosts", "--no-poll", "--bind-interfaces",
                                  "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                                  "--pid-file=", "--user=root", "--group=root", "--log-facility=-"};
    a.insert(a.end(), kZone.begin(), kZone.end());
    return a;
}

std::string dig_print(const std::string &domain)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    zorvdig_print(domain.c_str(), f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

class ZorvdigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (system("command -v dnsmasq >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "dnsmasq missing";
        for (int attempt = 0; attempt < 5; attempt++) {
            port_ = zorvtest::free_tcp_port();
            dnsmasq_ = new zorvtest::ChildProcess();
            if (dnsmasq_->start(dnsmasq_args(port_), dir_->file("dnsmasq.log")) &&
                dnsmasq_->wait_for_output("started", 5000) && dnsmasq_->running())
                break;
            delete dnsmasq_;
            dnsmasq_ = nullptr;
        }
        ASSERT_NE(dnsmasq_, nullptr);
        ASSERT_EQ(dns_set_nameserver("127.0.0.1", port_), 0);
    }
    static void TearDownTestSuite()
    {
        dns_set_nameserver(nullptr, 0);
        delete dnsmasq_;
        dnsmasq_ = nullptr;
    }
    void SetUp() override
    {
        if (!dnsmasq_)
            GTEST_SKIP();
    }
    static std::string dig(const std::string &args)
    {
        return zorvtest::run_command("dig @127.0.0.1 -p " + std::to_string(port_) + " " + args +
                                     " +short 2>/dev/null");
    }
    static inline TempDir *dir_ = new TempDir();
    static inline zorvtest::ChildProcess *dnsmasq_ = nullptr;
    static inline int port_ = 0;
};

TEST_F(ZorvdigTest, TableOfExchangersInTheirOrder)
{
    struct Case {
        const char *domain;
        const char *table;
    } cases[] = {
        {"two.test", "PRIO  HOSTNAME      TYPE  IP\n"
                     "  10  mx1.two.test  A     127.0.0.11\n"
                     "  20  mx2.two.test  A     127.0.0.12\n"},
        // no MX: the domain itself with preference 0
        {"nomx.test", "PRIO  HOSTNAME   TYPE  IP\n"
                      "   0  nomx.test  A     127.0.0.13\n"},
        // an IP address as the domain
        {"192.0.2.7", "PRIO  HOSTNAME   TYPE  IP\n"
                      "   0  192.0.2.7  A     192.0.2.7\n"},
        // IPv6 before IPv4 for one exchanger
        {"six.test", "PRIO  HOSTNAME      TYPE  IP\n"
                     "   5  mx6.six.test  AAAA  fd00::14\n"
                     "   5  mx6.six.test  A     127.0.0.14\n"},
        {"none.test", "no hits of any kind\n"},
        // host column at least 8 wide
        {"1.2.3.4", "PRIO  HOSTNAME  TYPE  IP\n"
                    "   0  1.2.3.4   A     1.2.3.4\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dig_print(c.domain), c.table) << c.domain;
}

TEST_F(ZorvdigTest, AgreesWithDig)
{
    EXPECT_EQ(dig("two.test MX"), "20 mx2.two.test.\n10 mx1.two.test.\n");
    EXPECT_EQ(dig("mx1.two.test A"), "127.0.0.11\n");
    EXPECT_EQ(dig("mx6.six.test AAAA"), "fd00::14\n");
    EXPECT_EQ(dig("nomx.test MX"), "");
    EXPECT_EQ(dig("nomx.test A"), "127.0.0.13\n");
    EXPECT_EQ(dig("none.test A"), "");
}

TEST(Zorvdig, UsageWithoutDomain)
{
    int status = -1;
    std::string out = zorvtest::run_command(kTool + " 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "usage: " + kTool + " domain\n");
}

// The built tool uses the system's resolver only: run in namespaces of its
// own, with a resolv.conf naming a dnsmasq on port 53 there.
TEST(Zorvdig, BuiltToolThroughTheSystemResolver)
{
    if (system("unshare -Urmn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "user, mount and network namespaces refused";
    TempDir dir;
    ASSERT_TRUE(zorvtest::write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\n"));
    std::string zone;
    for (const auto &z : kZone)
        zone += " '" + z + "'";
    std::string script =
        "ip link set lo up || exit 90\n"
        "mount --bind " + dir.file("resolv.conf") + " /etc/resolv.conf || exit 91\n"
        "dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --no-poll --bind-interfaces "
        "--listen-address=127.0.0.1 --port=53 --pid-file= --user=root --group= --log-facility=-" + zone +
        " >" + dir.file("dnsmasq.log") + " 2>&1 &\n"
        "pid=$!\n"
        // -s: the shell may not have made the log file yet
        "i=0; while ! grep -qs started " + dir.file("dnsmasq.log") +
        " && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done\n" +
        kTool + " two.test; " + kTool + " nomx.test; " + kTool + " none.test\n"
        "kill $pid; wait $pid 2>/dev/null; exit 0\n";
    ASSERT_TRUE(zorvtest::write_file(dir.file("run.sh"), script));
    int status = -1;
    std::string out = zorvtest::run_command("unshare -Urmn sh " + dir.file("run.sh") + " 2>&1",
                                            &status);
    if (status != 0)
        GTEST_SKIP() << "namespace set-up refused: " << out;
    EXPECT_EQ(out, "PRIO  HOSTNAME      TYPE  IP\n"
                   "  10  mx1.two.test  A     127.0.0.11\n"
                   "  20  mx2.two.test  A     127.0.0.12\n"
                   "PRIO  HOSTNAME   TYPE  IP\n"
                   "   0  nomx.test  A     127.0.0.13\n"
                   "no hits of any kind\n");
}

} // namespace
