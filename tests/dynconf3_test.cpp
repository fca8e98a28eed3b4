// ctest-labels: tsan
#include "dynconf3.h"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "confhook.h"
#include "log.h"
#include "logcapture.h"
#include "matcher.h"
#include "memory.h"
#include "pbuf.h"
#include "testutil.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"

namespace {

// A base directory of its own, a controlled environment and a fresh
// module for every test.
class Store : public testing::Test {
protected:
    void SetUp() override
    {
        logs_ = std::make_unique<zorvtest::LogCapture>(XLOG_INFO);
        saved_dir_ = zorvdir;
        zorvdir = xstrdup(dir_.path().c_str());
        set_env({});
        dynconf3_init();
    }
    void TearDown() override
    {
        dynconf3_destroy();
        zorv_envp = nullptr;
        zorv_free(zorvdir);
        zorvdir = saved_dir_;
        logs_.reset();
    }
    // Must come before the first snapshot of the module is built.
    void set_env(const std::vector<std::string> &entries)
    {
        env_strings_ = entries;
        env_.clear();
        for (auto &s : env_strings_)
            env_.push_back(s.data());
        env_.push_back(nullptr);
        zorv_envp = env_.data();
    }
    void write(const std::string &name, const std::string &text)
    {
        ASSERT_TRUE(zorvtest::write_file(dir_.file(name), text));
    }
    std::string hostfile() const { return dynconf3_hostfile(); }
    // Builds a snapshot; the log lines written meanwhile go to *log.
    dynconf3_t *load(std::string *log = nullptr)
    {
        logs_->begin();
        dynconf3_t *conf = dynconf3_new();
        std::string out = logs_->end();
        if (log)
            *log = out;
        return conf;
    }
    static std::string text(dynconf3_t *conf, conf_name_t name)
    {
        vbuf_t *v = nullptr;
        dynconf3_get_string_value(conf, name, &v);
        std::string s = vbuf_tostring(v);
        vbuf_destroy(v);
        return s;
    }
    static std::string section_text(conf_section_t *s, conf_name_t name)
    {
        vbuf_t *v = nullptr;
        dynconf3_section_get_string_value(s, name, &v);
        std::string r = v ? vbuf_tostring(v) : "(none)";
        vbuf_destroy(v);
        return r;
    }
    static std::vector<std::string> texts(pbuf_t *p)
    {
        std::vector<std::string> out;
        for (int i = 0; i < pbuf_size(p); i++)
            out.push_back(vbuf_tostring((vbuf_t *)pbuf_getat(p, i)));
        return out;
    }
    static std::vector<std::string> general_list(dynconf3_t *conf, conf_name_t name)
    {
        pbuf_t *p = pbuf_create(0, 0, [](void *e) { vbuf_destroy((vbuf_t *)e); });
        dynconf3_append_pbuf(conf, name, CONF_TYPE_STRING, p);
        auto out = texts(p);
        pbuf_free(p);
        return out;
    }
    static std::vector<std::string> section_list(conf_section_t *s, conf_name_t name)
    {
        pbuf_t *p = pbuf_create(0, 0, [](void *e) { vbuf_destroy((vbuf_t *)e); });
        dynconf3_section_append_pbuf(s, name, CONF_TYPE_STRING, p);
        auto out = texts(p);
        pbuf_free(p);
        return out;
    }
    static bool has(const std::string &log, const std::string &line)
    {
        return log.find(line) != std::string::npos;
    }
    static int occurrences(const std::string &log, const std::string &what)
    {
        int n = 0;
        for (size_t pos = 0; (pos = log.find(what, pos)) != std::string::npos; pos += what.size())
            n++;
        return n;
    }

    zorvtest::TempDir dir_;
    std::vector<std::string> env_strings_;
    std::vector<char *> env_;
    std::unique_ptr<zorvtest::LogCapture> logs_;
    char *saved_dir_ = nullptr;
};

const char fixture_cfg[] = R"(# Zorv test configuration
 # a comment after one blank
=a line beginning with "=" is ignored
LOGLEVEL=DEBUG
DLRSSIZE=1000
DLRSSIZE=2000
MAXTOTALQUEUESIZE=0x10
SERVERNAME=gw#1
DLRMSG_DELIVERED=Your message was delivered # to the handset
DLRMSG_FAILED=a # b # c
NOEXPIRE=no
PERSISTDLRS=0
DEBUG
DNSTHREADS=4
LOGPDU=0
DLR_DELAY=2.5
DEFAULT_CHARCODE_TEXT=latin-1
DLR_EXPIRES_STATUS=DELIVERED
SSL_MIN_PROTO=TLS1_2
ROUTING=routes.txt
SSL_PASSWORD=Sslpass1
IP_ALLOW=10.0.0.0/8
IP_DENY=192.0.2.1
IP_DENY_2=192.0.2.2
IP_DENY_=192.0.2.3
IP_DENY=192.0.2.4 # the fourth
CORVANE_PEER=http://peer1:7000/
CORVANE_PEER_2=http://peer2:7000/

CONNECTOR base <
PROTOCOL=UCP
WINDOWSIZE=10
ACCESS=10.0.0.1
PASSWORD=Basepw1
>
CONNECTOR sms-out <   # the way out
INHERIT=base
PROTOCOL=UCP
ADDRESS=http://smsuser:Smspw1@smsc.example.com:2775/
ACCESS=10.0.0.2
ACCESS_1=10.0.0.3
REPLACEPID=0x7F
DEFAULT_SOURCEADDRTON=1
XAUTHPASSWORD=Xauth1
SSL_PASSWORD=Sslpass2
> trailing words end the section too
CONNECTOR base <
KEEPALIVE=30
>
CONNECTORGROUP grp <
CONNECTOR=sms-out
CONNECTOR=base
>
DB main <
TYPE=mysql
HOST=db.local
PASSWORD=Dbpass1
PORT=mysql
>
SATPOOL pool1 <
ADDRESSRANGE=1000-1999
>
SERVICE ws <
URL=|http://ws1.example.com/api|http://ws2.example.com/api|RR
>
DOMAIN example.com <
SESSIONS=2
PORT=smtp
>
PLUGIN p1 <
INSTANCES=2
CONNECTORS
>
CONNECTOR hostsec <
WINDOWSIZE=5
)";

const char fixture_host[] = R"(# continues the section left open in server.cfg
PROTOCOL=SMPP
>
LOGLEVEL=INFO
NODEID=7
IP_DENY=192.0.2.5
)";

const std::vector<std::string> fixture_env = {
    "ZORV_CONNECTOR_sms_DASH_out__PROTOCOL=SMPP",
    "ZORV_IP_ALLOW=1.1.1.1",
    "ZORV_DLRSSIZE=500",
    "ZORV_CONNECTOR_envonly__PROTOCOL=HTTP",
    "ZORV_BOGUS_KEY=1",
    "ZORV_NODEID=-3",
    "ZORVDIR=/nowhere",
    "ZORV_FOO_x__PROTOCOL=1",
    "ZORV_DB_main__PASSWORD=Envdbpass1",
    "ZORV_CONNECTOR_base__ACCESS=10.9.9.9",
    "PATH=/usr/bin",
};

class Fixture : public Store {
protected:
    void SetUp() override
    {
        Store::SetUp();
        set_env(fixture_env);
        write("routes.txt", "4917 sms-out\n");
        write("server.cfg", fixture_cfg);
        write(hostfile(), fixture_host);
        xloglevel = XLOG_DEBUG2;
        conf_ = load(&log_);
        xloglevel = XLOG_INFO;
        ASSERT_NE(conf_, nullptr) << log_;
    }
    void TearDown() override
    {
        dynconf3_discard(conf_);
        Store::TearDown();
    }
    dynconf3_t *conf_ = nullptr;
    std::string log_;
};

TEST_F(Fixture, GeneralKeys)
{
    // the first value read wins: the per-host LOGLEVEL=INFO comes too late
    EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_LOGLEVEL, 0), XLOG_DEBUG);
    // the environment wins over the file
    EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_DLRSSIZE, 0), 500);
    EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_MAXTOTALQUEUESIZE, 0), 16);
    EXPECT_EQ(text(conf_, CONF_SERVERNAME), "gw#1");
    EXPECT_EQ(text(conf_, CONF_DLRMSG_DELIVERED), "Your message was delivered");
    EXPECT_EQ(text(conf_, CONF_DLRMSG_FAILED), "a # b");
    EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_NOEXPIRE, 0), 1);
    EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_PERSISTDLRS, 1), 0);
    EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_DEBUG, 0), 1);
    // no longer used: accepted and not stored
    EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_DNSTHREADS, -7), -7);
    // the alias sets the same key
    EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_PDULOG, 1), 0);
    EXPECT_DOUBLE_EQ(dynconf3_get_float_value(conf_, CONF_DLR_DELAY, 0), 2.5);
    EXPECT_DOUBLE_EQ(dynconf3_get_float_value(conf_, CONF_PROFILING_THRESHOLD, 0.75), 0.75);
    EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_DEFAULT_CHARCODE_TEXT, 0), 3);
    EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_DLR_EXPIRES_STATUS, 0), 1);
    EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_SSL_MIN_PROTO, 0), 0x303);
    EXPECT_EQ(text(conf_, CONF_ROUTING), dir_.path() + "/routes.txt");
    EXPECT_EQ(text(conf_, CONF_SSL_PASSWORD), "Sslpass1");
    // a rejected environment value is absent, so the per-host file's applies
    EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_NODEID, 0), 7);
    EXPECT_EQ(text(conf_, CONF_TABLE_PREFIX), "");
}

TEST_F(Fixture, ListKeys)
{
    // once the environment set a key, file lines for it are skipped, list or not
    EXPECT_EQ(general_list(conf_, CONF_IP_ALLOW), (std::vector<std::string>{"1.1.1.1"}));
    // "_n" suffixes and repeated lines accumulate, the per-host file's last
    EXPECT_EQ(general_list(conf_, CONF_IP_DENY),
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4",
                                        "192.0.2.5"}));
    pbuf_t *urls = pbuf_create(0, 0, url_free);
    dynconf3_append_pbuf(conf_, CONF_CORVANE_PEER, CONF_TYPE_ADDRESS, urls);
    ASSERT_EQ(pbuf_size(urls), 2);
    EXPECT_STREQ(vbuf_tostring(&((url_t *)pbuf_getat(urls, 1))->host), "peer2");
    // any other type appends nothing
    dynconf3_append_pbuf(conf_, CONF_CORVANE_PEER, CONF_TYPE_INTEGER, urls);
    EXPECT_EQ(pbuf_size(urls), 2);
    pbuf_free(urls);
}

TEST_F(Fixture, Sections)
{
    conf_section_t *out = dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, "sms-out");
    ASSERT_NE(out, nullptr);
    // set in the environment as sms_DASH_out; the file's PROTOCOL is skipped
    EXPECT_EQ(section_text(out, CONF_CONNECTOR_PROTOCOL), "SMPP");
    // inherited from base, also from base's second block
    EXPECT_EQ(section_text(out, CONF_CONNECTOR_WINDOWSIZE), "10");
    EXPECT_EQ(dynconf3_section_get_long_value(out, CONF_CONNECTOR_KEEPALIVE, 0), 30);
    EXPECT_EQ(dynconf3_section_get_long_value_without_inheritance(out, CONF_CONNECTOR_KEEPALIVE,
                                                                 -1),
              -1);
    EXPECT_EQ(section_text(out, CONF_CONNECTOR_DEFAULT_PROTOCOLID), "0x7F");
    EXPECT_EQ(dynconf3_section_get_long_value(out, CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, -1), 1);
    // list keys along the chain: the ancestor's values first; base's file
    // line is skipped because the environment set base's ACCESS
    EXPECT_EQ(section_list(out, CONF_CONNECTOR_ACCESS),
              (std::vector<std::string>{"10.9.9.9", "10.0.0.2", "10.0.0.3"}));
    refcounter_t *holder = dynconf3_section_get_url_value(out, CONF_CONNECTOR_ADDRESS);
    url_t *url = nullptr;
    refobj_t *ref = refcounter_get(holder, (void **)&url);
    ASSERT_NE(ref, nullptr);
    EXPECT_STREQ(vbuf_tostring(&url->host), "smsc.example.com");
    EXPECT_STREQ(vbuf_tostring(&url->port), "2775");
    EXPECT_STREQ(vbuf_tostring(&url->password), "Smspw1");
    refobj_release(ref);

    // a section of the environment alone
    conf_section_t *envonly = dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, "envonly");
    ASSERT_NE(envonly, nullptr);
    EXPECT_EQ(section_text(envonly, CONF_CONNECTOR_PROTOCOL), "HTTP");
    EXPECT_EQ(dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, "x"), nullptr);

    // the section left open in server.cfg continues in the per-host file
    conf_section_t *hostsec = dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, "hostsec");
    ASSERT_NE(hostsec, nullptr);
    EXPECT_EQ(section_text(hostsec, CONF_CONNECTOR_WINDOWSIZE), "5");
    EXPECT_EQ(section_text(hostsec, CONF_CONNECTOR_PROTOCOL), "SMPP");

    conf_section_t *grp = dynconf3_find_section(conf_, CONF_SECTION_CONNECTORGROUP, "grp");
    EXPECT_EQ(section_list(grp, CONF_CONNECTORGROUP_CONNECTOR),
              (std::vector<std::string>{"sms-out", "base"}));
    conf_section_t *db = dynconf3_find_section(conf_, CONF_SECTION_DB, "main");
    EXPECT_EQ(section_text(db, CONF_DB_PASSWORD), "Envdbpass1");
    EXPECT_EQ(dynconf3_section_get_long_value(db, CONF_DB_PORT, 0), 3306);
    EXPECT_EQ(section_text(db, CONF_DB_HOST), "db.local");
    conf_section_t *dom = dynconf3_find_section(conf_, CONF_SECTION_DOMAIN, "example.com");
    EXPECT_EQ(dynconf3_section_get_long_value(dom, CONF_DOMAIN_PORT, 0), 25);
    EXPECT_EQ(dynconf3_section_get_long_value(dom, CONF_DOMAIN_SESSIONS, 0), 2);
    conf_section_t *plugin = dynconf3_find_section(conf_, CONF_SECTION_PLUGIN, "p1");
    int found = 0;
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value_or_empty(plugin, CONF_PLUGIN_CONNECTORS, &v, &found);
    EXPECT_EQ(found, 1);
    EXPECT_STREQ(vbuf_tostring(v), "");
    vbuf_destroy(v);
    conf_section_t *ws = dynconf3_find_section(conf_, CONF_SECTION_SERVICE, "ws");
    ref = refcounter_get(dynconf3_section_get_url_value(ws, CONF_SERVICE_URL), (void **)&url);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(pbuf_size(url->alternatives), 2);
    EXPECT_TRUE(url->flags & URL_FLAG_ROUNDROBIN);
    refobj_release(ref);
    EXPECT_EQ(section_text(dynconf3_find_section(conf_, CONF_SECTION_SATPOOL, "pool1"),
                           CONF_SAT_ADDRESSRANGE),
              "1000-1999");
}

TEST_F(Fixture, WalksInOrderOfFirstAppearance)
{
    std::vector<std::string> names;
    auto collect = [](const char *name, conf_section_t *, void *arg) {
        ((std::vector<std::string> *)arg)->push_back(name);
    };
    dynconf3_foreach_section(conf_, CONF_SECTION_CONNECTOR, collect, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"sms-out", "envonly", "base", "hostsec"}));
    names.clear();
    dynconf3_foreach_section(conf_, CONF_SECTION_GENERAL, collect, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"general"}));

    // every set key of a section in ascending key order, values in order
    conf_section_t *out = dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, "sms-out");
    std::vector<std::pair<int, std::string>> seen;
    dynconf3_section_foreach_value(
        out,
        [](conf_value_t *value, conf_value_info_t *info) {
            auto *s = (std::vector<std::pair<int, std::string>> *)info->arg;
            s->emplace_back((int)info->name,
                            value->string_value ? vbuf_tostring(value->string_value) : "");
        },
        &seen);
    ASSERT_FALSE(seen.empty());
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_LE(seen[i - 1].first, seen[i].first);
    int access = 0;
    for (const auto &s : seen)
        access += s.first == CONF_CONNECTOR_ACCESS;
    EXPECT_EQ(access, 2); // its own values only: no INHERIT
}

TEST_F(Fixture, Messages)
{
    EXPECT_TRUE(has(log_, "dc3_add_value: unknown keyword `BOGUS_KEY'\n")) << log_;
    EXPECT_TRUE(has(log_, "conf_entry_set: option `NODEID' has invalid integer value `-3'\n"));
    EXPECT_TRUE(has(log_, "dc3_add_value: keyword `DNSTHREADS' is no longer used and can safely "
                          "be removed from the configuration\n"));
    EXPECT_TRUE(has(log_, "conf_entry_set: Option `PROTOCOL' already set from the environment\n"));
    EXPECT_TRUE(has(log_, "conf_entry_set: Option `IP_ALLOW' already set from the environment\n"));
    EXPECT_TRUE(has(log_, "dc3_add_value: set `SERVERNAME' (key " +
                              std::to_string(CONF_SERVERNAME) + ") to `gw#1'\n"));
    EXPECT_TRUE(has(log_, "dc3_add_value: set `DEBUG' (key " + std::to_string(CONF_DEBUG) +
                              ") to `(null)'\n"));
    EXPECT_TRUE(has(log_, "dc3_add_value: set `SSL_PASSWORD' (key " +
                              std::to_string(CONF_SSL_PASSWORD) + ") to `***'\n"));
    EXPECT_TRUE(has(log_, "dc3_add_value: set `ADDRESS' (key " +
                              std::to_string(CONF_CONNECTOR_ADDRESS) +
                              ") to `http://***@smsc.example.com:2775/'\n"));
    // no password of any kind shows in any line, at any level
    for (const char *secret :
         {"Sslpass1", "Sslpass2", "Basepw1", "Smspw1", "Xauth1", "Dbpass1", "Envdbpass1"})
        EXPECT_FALSE(has(log_, secret)) << secret << " leaked:\n" << log_;
}

// A chain that loops back: the getters stop before the repeated section,
// which is reported once per snapshot.
TEST_F(Store, InheritChainsAndLoops)
{
    write("server.cfg", "CONNECTOR a <\nINHERIT=b\nACCESS=a1\n>\n"
                        "CONNECTOR b <\nINHERIT=c\nKEEPALIVE=7\nACCESS=b1\n>\n"
                        "CONNECTOR c <\nINHERIT=b\nMAXQUEUESIZE=9\nACCESS=c1\n>\n"
                        "CONNECTOR d <\nINHERIT=nobody\n>\n"
                        "CONNECTOR self <\nINHERIT=self\n>\n");
    dynconf3_t *conf = load();
    ASSERT_NE(conf, nullptr);
    conf_section_t *a = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "a");
    EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_KEEPALIVE, 0), 7);
    EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_MAXQUEUESIZE, 0), 9);
    logs_->begin();
    int found = 1;
    EXPECT_EQ(dynconf3_section_get_long_value_or_empty(a, CONF_CONNECTOR_IDLETIMEOUT, 42, &found),
              42);
    EXPECT_EQ(found, 0);
    dynconf3_section_get_long_value(a, CONF_CONNECTOR_IDLETIMEOUT, 42);
    EXPECT_EQ(section_list(a, CONF_CONNECTOR_ACCESS),
              (std::vector<std::string>{"c1", "b1", "a1"}));
    std::string log = logs_->end();
    EXPECT_EQ(log, "dc3_section_parent: INHERIT loop detected for connector `b'\n");

    // an unknown parent ends the chain quietly; a section inheriting itself loops
    conf_section_t *d = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "d");
    EXPECT_EQ(dynconf3_section_get_long_value(d, CONF_CONNECTOR_KEEPALIVE, -1), -1);
    conf_section_t *self = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "self");
    logs_->begin();
    EXPECT_EQ(section_text(self, CONF_CONNECTOR_PROTOCOL), "(none)");
    EXPECT_EQ(section_text(self, CONF_CONNECTOR_PROTOCOL), "(none)");
    log = logs_->end();
    EXPECT_EQ(log, "dc3_section_parent: INHERIT loop detected for connector `self'\n");

    // getters of text: "_or" gives the value, else the default, else NULL
    vbuf_t *def = vbuf_createbuf("fallback");
    vbuf_t *buf = nullptr;
    char *s = dynconf3_section_get_string_value_or(a, CONF_CONNECTOR_INHERIT, def, &buf);
    EXPECT_STREQ(s, "b");
    zorv_free(s);
    s = dynconf3_section_get_string_value_or(a, CONF_CONNECTOR_PROTOCOL, def, &buf);
    EXPECT_STREQ(s, "fallback");
    zorv_free(s);
    vbuf_init(def);
    EXPECT_EQ(dynconf3_section_get_string_value_or(a, CONF_CONNECTOR_PROTOCOL, def, &buf),
              nullptr);
    vbuf_destroy(def);
    vbuf_destroy(buf);
    dynconf3_discard(conf);
}

struct row_case_t {
    std::string lines;   // what comes after the two leading lines
    int row;             // the failing row
    std::string line;    // the failing line as reported
    std::string message; // the specific message before it ("" when none)
};

// Every rejected line stops the snapshot, with its own message and the
// file, row and text of the line; comment and blank lines count as rows.
TEST_F(Store, RejectedLinesReportTheirRow)
{
    write("plain.sh", "#!/bin/sh\n");
    const std::string d = dir_.path();
    const row_case_t cases[] = {
        {"DLRSSIZE=12abc\n", 3, "DLRSSIZE=12abc",
         "conf_entry_set: option `DLRSSIZE' has invalid integer value `12abc'\n"},
        {"DLRSSIZE=-1\n", 3, "DLRSSIZE=-1",
         "conf_entry_set: option `DLRSSIZE' has invalid integer value `-1'\n"},
        {"BOGUS=1\n", 3, "BOGUS=1", "dc3_add_value: unknown keyword `BOGUS'\n"},
        // blanks belong to the keyword
        {"LOGLEVEL = DEBUG\n", 3, "LOGLEVEL = DEBUG",
         "dc3_add_value: unknown keyword `LOGLEVEL '\n"},
        {" LOGLEVEL=DEBUG\n", 3, " LOGLEVEL=DEBUG", "dc3_add_value: unknown keyword ` LOGLEVEL'\n"},
        // two blanks before "#" make a keyword of one blank
        {"  # note\n", 3, "  # note", "dc3_add_value: unknown keyword ` '\n"},
        {"connector x <\n", 3, "connector x <", "dc3_add_value: unknown keyword `connector x <'\n"},
        {"FOO x <\n", 3, "FOO x <", ""},
        {"SERVERNAME\n", 3, "SERVERNAME", "conf_entry_set: option `SERVERNAME' cannot be empty\n"},
        {"ROUTING=missing.txt\n", 3, "ROUTING=missing.txt",
         "conf_entry_set: option `ROUTING' refers to file `" + d +
             "/missing.txt', which cannot be opened (errno=2)\n"},
        {"PERL_SERVER=plain.sh\n", 3, "PERL_SERVER=plain.sh",
         "conf_entry_set: option `PERL_SERVER' refers to file `" + d +
             "/plain.sh', which is not executable\n"},
        {"SSL_MIN_PROTO=TLS1.2\n", 3, "SSL_MIN_PROTO=TLS1.2",
         "conf_entry_set: option `SSL_MIN_PROTO' has invalid value `TLS1.2'\n"},
        {"DLR_DELAY=1e999\n", 3, "DLR_DELAY=1e999",
         "conf_entry_set: option `DLR_DELAY' has invalid decimal value `1e999'\n"},
        {"SHMKEY=0\n", 3, "SHMKEY=0",
         "conf_entry_set: option `SHMKEY' has invalid integer value `0'\n"},
        // a connector key outside a section is unknown there
        {"PROTOCOL=SMPP\n", 3, "PROTOCOL=SMPP", "dc3_add_value: unknown keyword `PROTOCOL'\n"},
        {"CONNECTOR c <\n\nDEFAULT_SOURCEADDRTON=-1\n", 5, "DEFAULT_SOURCEADDRTON=-1",
         "conf_entry_set: option `DEFAULT_SOURCEADDRTON' has invalid integer value `-1' "
         "(parsed as -1)\n"},
        {"CONNECTOR c <\nFORCE_DESTADDRNPI=256 # too big\n", 4, "FORCE_DESTADDRNPI=256 # too big",
         "conf_entry_set: option `FORCE_DESTADDRNPI' has invalid integer value `256' (parsed as "
         "256)\n"},
        {"DB d <\nTYPE=mysql\nPORT=no-such-service\n", 5, "PORT=no-such-service",
         "conf_entry_set: option `PORT' has unrecognized port `no-such-service'\n"},
        // after ">" the general keywords apply again
        {"DB d <\nTYPE=mysql\n>\nHOST=x\n", 6, "HOST=x", "dc3_add_value: unknown keyword `HOST'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        write("server.cfg", "# settings\nLOGLEVEL=INFO\n" + c.lines + "SERVERNAME=never read\n");
        std::string log;
        dynconf3_t *conf = load(&log);
        EXPECT_EQ(conf, nullptr);
        dynconf3_discard(conf);
        std::string failed = "config_reader_read: Parse failed on row " + std::to_string(c.row) +
                             " in file " + d + "/server.cfg: `" + c.line + "'\n";
        EXPECT_TRUE(has(log, failed)) << log;
        if (!c.message.empty()) {
            EXPECT_TRUE(has(log, c.message)) << log;
            EXPECT_LT(log.find(c.message), log.find(failed)) << log;
        }
    }
}

// Lines that look odd but are accepted, and values that are logged and
// replaced rather than rejected.
TEST_F(Store, AcceptedLineForms)
{
    write("server.cfg", "LOGLEVEL=DEBUG\r\n"
                        "SERVERNAME=a#b\r\n"
                        "DLRMSG_BUFFERED= kept blank # comment\n"
                        "DLRMSG_DELETED=\n"
                        "IP_ALLOW_0x1F=1\n"
                        "IP_ALLOW_+3=2\n"
                        "CONNECTOR a <\nPROTOCOL=UCP\n>\n"
                        "CONNECTOR a <\nPROTOCOL=SMPP\nWINDOWSIZE=3\n>\n"
                        ">\n"
                        "DEFAULT_CHARCODE_TEXT=klingon\n"
                        "DLR_EXPIRES_STATUS=GONE\n"
                        "CORVANE_ME=https://u:p@[::1]/x\n");
    std::string log;
    dynconf3_t *conf = load(&log);
    ASSERT_NE(conf, nullptr) << log;
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_LOGLEVEL, 0), XLOG_DEBUG);
    EXPECT_EQ(text(conf, CONF_SERVERNAME), "a#b");
    EXPECT_EQ(text(conf, CONF_DLRMSG_BUFFERED), " kept blank");
    EXPECT_EQ(text(conf, CONF_DLRMSG_DELETED), "");
    EXPECT_EQ(general_list(conf, CONF_IP_ALLOW), (std::vector<std::string>{"1", "2"}));
    conf_section_t *a = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "a");
    EXPECT_EQ(section_text(a, CONF_CONNECTOR_PROTOCOL), "UCP");
    EXPECT_EQ(section_text(a, CONF_CONNECTOR_WINDOWSIZE), "3");
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_DEFAULT_CHARCODE_TEXT, -1), 0);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_DLR_EXPIRES_STATUS, -1), 11);
    EXPECT_TRUE(has(log, "conf_entry_set: option `CORVANE_ME' has invalid address "
                         "`https://***@[::1]/x'\n"))
        << log;
    refcounter_t *holder = dynconf3_get_url_value(conf, CONF_CORVANE_ME);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(refcounter_get(holder, nullptr), nullptr);
    EXPECT_EQ(dynconf3_get_url_value(conf, CONF_CORVANE_LISTEN), nullptr);
    EXPECT_EQ(dynconf3_get_url_value(nullptr, CONF_CORVANE_ME), nullptr);
    dynconf3_discard(conf);
}

// The "#" comment after a keyword or value is found in code; every line
// still reads as the whole line pattern, with its comment forms, reads it.
TEST_F(Store, LineGrammarAsTheFullPatternReadsIt)
{
    const char full[] = "(?:^#.*)|(>(?:\\s+#.*)?)|(?:([A-Z]+)\\s+([^\\s]+)\\s+<(?:\\s+#.*)?)|"
                        "(?:(?:([^=]+)(?:=(.*[^\\s]+))?)?(?:\\s+#.*))|(?:(?:([^=]+)(?:=(.*))?)?)";
    regexp_matcher_t m{};
    ASSERT_EQ(matcher_init_regexp(&m, full), 0);
    const char *const tokens[] = {"K", "KEY", "=", "#", " ", "  ", "\t", "\v", "a",
                                  ">", "<", "CONNECTOR", "x", "=v", " #", "# "};
    std::mt19937 rng(1234);
    vbuf_t *a = vbuf_create(0, 0), *b = vbuf_create(0, 0);
    std::map<int, int> kinds;
    for (int i = 0; i < 30000; i++) {
        std::string line;
        int n = (int)(rng() % 9);
        for (int t = 0; t < n; t++)
            line += tokens[rng() % (sizeof tokens / sizeof *tokens)];
        SCOPED_TRACE("line `" + line + "'");
        int rc = matcher_match_quiet(&m, line.c_str());
        ASSERT_GT(rc, 0);
        int kind = DC3_LINE_IGNORED, has = 0;
        std::string wa, wb;
        switch (rc - 1) {
        case 1:
            kind = DC3_LINE_END;
            break;
        case 2:
        case 3:
            kind = DC3_LINE_SECTION;
            wa = matcher_result(&m, 2);
            wb = matcher_result(&m, 3);
            break;
        case 4:
        case 5:
        case 6:
        case 7: {
            bool commented = rc - 1 <= 5;
            kind = DC3_LINE_KEY;
            wa = matcher_result(&m, commented ? 4 : 6);
            has = (rc - 1) % 2;
            if (has)
                wb = matcher_result(&m, commented ? 5 : 7);
            break;
        }
        default:
            break;
        }
        int got_has = -1;
        ASSERT_EQ(dc3_read_line(line.c_str(), a, b, &got_has), kind);
        kinds[kind]++;
        if (kind == DC3_LINE_SECTION || kind == DC3_LINE_KEY) {
            EXPECT_EQ(vbuf_tostring(a), wa);
            EXPECT_EQ(vbuf_tostring(b), wb);
        }
        if (kind == DC3_LINE_KEY) {
            EXPECT_EQ(got_has, has);
        }
    }
    EXPECT_EQ(kinds.size(), 4u); // every kind of line came up
    vbuf_destroy(a);
    vbuf_destroy(b);
    matcher_destroy(&m);
}

// Long values load in time linear in their length (a pattern looking for
// a comment after the value would take minutes with the lock held); a line
// over the reader's bound fails the snapshot with its row.
TEST_F(Store, LongValuesLoadAndOverlongLinesFail)
{
    std::string letters(60000, 'q');
    std::string commented;
    for (int i = 0; i < 40000; i++)
        commented += "ab # ";
    commented += "end";
    write("server.cfg", "SERVERNAME=" + letters + "\nDLRMSG_DELIVERED=" + commented +
                            " # note\nDLRMSG_FAILED=" + commented + "\n");
    dynconf3_t *conf = load();
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(text(conf, CONF_SERVERNAME), letters);
    EXPECT_EQ(text(conf, CONF_DLRMSG_DELIVERED), commented);
    EXPECT_EQ(text(conf, CONF_DLRMSG_FAILED), commented.substr(0, commented.size() - 6));
    dynconf3_discard(conf);

    write("server.cfg", "NODEID=1\n# next\nSERVERNAME=" + std::string(1 << 20, 'q') + "\n");
    std::string log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(&log), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    std::string want = "config_reader_read: Line too long on row 3 in file " + dir_.path() +
                       "/server.cfg: more than " + std::to_string(CONFIG_LINE_MAX) + " bytes\n";
    EXPECT_EQ(log, want);
    EXPECT_EQ(err, want);
}

// The name of an environment entry ends at its first "=": a value holding
// "__" and "=" is the value, names no section and is not logged.
TEST_F(Store, EnvironmentValuesHoldingSeparators)
{
    const std::string pw = "Qx7/@:%__Rz8=Tk9";
    set_env({"ZORV_DB_main__PASSWORD=" + pw, "ZORV_DB_main__TYPE=mysql",
             "ZORV_SERVERNAME=a__b=c", "ZORV_CONNECTOR_c_DASH_1__NOTE=x__y=z"});
    write("server.cfg", "NODEID=1\n");
    xloglevel = XLOG_DEBUG2;
    std::string log;
    dynconf3_t *conf = load(&log);
    xloglevel = XLOG_INFO;
    ASSERT_NE(conf, nullptr) << log;
    conf_section_t *db = dynconf3_find_section(conf, CONF_SECTION_DB, "main");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(section_text(db, CONF_DB_PASSWORD), pw);
    int dbs = 0;
    dynconf3_foreach_section(
        conf, CONF_SECTION_DB, [](const char *, conf_section_t *, void *arg) { ++*(int *)arg; },
        &dbs);
    EXPECT_EQ(dbs, 1);
    EXPECT_EQ(text(conf, CONF_SERVERNAME), "a__b=c");
    conf_section_t *c = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "c-1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(section_text(c, CONF_CONNECTOR_NOTE), "x__y=z");
    EXPECT_TRUE(has(log, "dc3_add_value: set `PASSWORD' (key " + std::to_string(CONF_DB_PASSWORD) +
                             ") to `***'\n"))
        << log;
    for (const char *piece : {"Qx7", "Rz8", "Tk9"})
        EXPECT_FALSE(has(log, piece)) << piece << "\n" << log;
    dynconf3_discard(conf);
}

// A password holding "/", "@", ":" and "%" in every kind of place a
// configuration takes one, and in lines that fail: no piece of it reaches
// the log or standard error at any level.
TEST_F(Store, PasswordsNeverShown)
{
    const std::string pw = "Zq1/Wv2@Xk3:Yj4%Ut5";
    const char *const pieces[] = {"Zq1", "Wv2", "Xk3", "Yj4", "Ut5"};
    auto clean = [&](const std::string &out) {
        for (const char *piece : pieces)
            EXPECT_FALSE(has(out, piece)) << piece << " leaked:\n" << out;
    };
    set_env({"ZORV_DB_d__PASSWORD=" + pw, "ZORV_CONNECTOR_c__XAUTHPASSWORD=" + pw});
    write("server.cfg", "SSL_PASSWORD=" + pw + "\n"
                        "CORVANE_PEER=http://peer:" + pw + "@peer1:7000/\n"
                        "CONNECTOR c <\n"
                        "ADDRESS=http://alice:" + pw + "@smsc.example.com:2775/ # main\n"
                        "PASSWORD=" + pw + "\n"
                        "PROXY=http://proxy:" + pw + "@proxy.example.com:3128/\n"
                        ">\n"
                        "DB d <\nTYPE=mysql\nADDRESS=mysql://zorv:" + pw + "@db1/zorvdb\n>\n"
                        "SERVICE ws <\nURL=|http://al[ice:" + pw + "@ws1/api|https://bob:" + pw +
                        "@ws2/api|RR\n>\n");
    xloglevel = XLOG_DEBUG2;
    std::string log;
    testing::internal::CaptureStderr();
    dynconf3_t *conf = load(&log);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(conf, nullptr) << log;
    clean(log + err);
    EXPECT_TRUE(has(log, "to `http://***@smsc.example.com:2775/'\n")) << log;
    EXPECT_TRUE(has(log, "to `http://***@proxy.example.com:3128/'\n")) << log;
    EXPECT_TRUE(has(log, "to `|http://***@ws1/api|https://***@ws2/api|RR'\n")) << log;
    dynconf3_discard(conf);

    const row_case_t failing[] = {
        // an address outside its section is an unknown keyword
        {"ADDRESS=http://alice:" + pw + "@gw/x\n", 2, "ADDRESS=http://***@gw/x",
         "dc3_add_value: unknown keyword `ADDRESS'\n"},
        {"http://alice:" + pw + "@gw/x\n", 2, "http://***@gw/x",
         "dc3_add_value: unknown keyword `http://***@gw/x'\n"},
        {"CONNECTOR c <\nADDRESS =https://al[ice:" + pw + "@gw/x\n", 3,
         "ADDRESS =https://***@gw/x", "dc3_add_value: unknown keyword `ADDRESS '\n"},
        {"CONNECTOR c <\nINSTANCES=http://alice:" + pw + "@gw/x # wrong key\n", 3,
         "INSTANCES=http://***@gw/x # wrong key",
         "conf_entry_set: option `INSTANCES' has invalid integer value `http://***@gw/x'\n"},
        {"DB d <\nTYPE=mysql\nPORT=mysql://zorv:" + pw + "@db1/x\n", 4, "PORT=mysql://***@db1/x",
         "conf_entry_set: option `PORT' has unrecognized port `mysql://***@db1/x'\n"},
        {"CONNECTOR c <\nPASSWORD =" + pw + "\n", 3, "PASSWORD =***",
         "dc3_add_value: unknown keyword `PASSWORD '\n"},
    };
    for (const auto &c : failing) {
        SCOPED_TRACE(c.line);
        write("server.cfg", "# head\n" + c.lines);
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(&log), nullptr);
        err = testing::internal::GetCapturedStderr();
        std::string failed = "config_reader_read: Parse failed on row " + std::to_string(c.row) +
                             " in file " + dir_.path() + "/server.cfg: `" + c.line + "'\n";
        EXPECT_TRUE(has(log, c.message)) << log;
        EXPECT_TRUE(has(log, failed)) << log;
        EXPECT_EQ(err, failed);
        clean(log + err);
    }
    xloglevel = XLOG_INFO;
}

TEST_F(Store, MandatoryKeys)
{
    write("server.cfg", "DB d1 <\nHOST=x\n>\nDB d2 <\nTYPE=mysql\n>\n"
                        "CONNECTORGROUP g <\nTYPE=x\n>\nSATPOOL s <\nEXPIRE=1\n>\n"
                        "SERVICE w <\nINSTANCES=1\n>\n");
    std::string log;
    EXPECT_EQ(load(&log), nullptr);
    const char *const missing[] = {
        "dc3_check_mandatory: section `g' is missing the mandatory option `CONNECTOR'\n",
        "dc3_check_mandatory: section `d1' is missing the mandatory option `TYPE'\n",
        "dc3_check_mandatory: section `s' is missing the mandatory option `ADDRESSRANGE'\n",
        "dc3_check_mandatory: section `w' is missing the mandatory option `URL'\n",
    };
    size_t last = 0;
    for (const char *m : missing) {
        size_t pos = log.find(m);
        ASSERT_NE(pos, std::string::npos) << m << log;
        EXPECT_GE(pos, last);
        last = pos;
    }
    EXPECT_EQ(occurrences(log, "is missing the mandatory option"), 4);
}

TEST_F(Store, FilesThatDoNotExist)
{
    xloglevel = XLOG_DEBUG;
    std::string log;
    EXPECT_EQ(load(&log), nullptr);
    EXPECT_TRUE(has(log, "config_reader_read: Could not load config file '" + dir_.path() +
                             "/server.cfg'\n"))
        << log;
    // the per-host file is optional
    write("server.cfg", "NODEID=1\n");
    dynconf3_t *conf = load(&log);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(dynconf3_parsefile(conf, "extra.cfg", 1), 0);
    EXPECT_EQ(dynconf3_parsefile(conf, "extra.cfg", 0), -1);
    // more files in the same syntax extend a snapshot before it is used
    write("extra.cfg", "NODEID=2\nIDWINDOW=5\n");
    EXPECT_EQ(dynconf3_parsefile(conf, "extra.cfg", 0), 0);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_NODEID, 0), 1);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_IDWINDOW, 0), 5);
    write("bad.cfg", "IDWINDOW=x\n");
    logs_->begin();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dynconf3_parsefile(conf, (dir_.path() + "/bad.cfg").c_str(), 0), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(logs_->end(), "config_reader_read: Parse failed on row 1 in file " +
                                      dir_.path() + "/bad.cfg: `IDWINDOW=x'\n"));
    dynconf3_discard(conf);
}

TEST_F(Store, EnvironmentIsCapturedOnce)
{
    set_env({"ZORV_NODEID=3", "ZORV_CONNECTOR_a__PROTOCOL=UCP"});
    write("server.cfg", "NODEID=1\n");
    dynconf3_t *first = load();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(dynconf3_get_long_value(first, CONF_NODEID, 0), 3);
    // later changes to the environment are not seen
    set_env({"ZORV_NODEID=4"});
    dynconf3_t *second = load();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(dynconf3_get_long_value(second, CONF_NODEID, 0), 3);
    EXPECT_NE(dynconf3_find_section(second, CONF_SECTION_CONNECTOR, "a"), nullptr);
    dynconf3_discard(first);
    dynconf3_discard(second);
}

// A refresh whose files do not load leaves the current snapshot in force.
TEST_F(Store, BrokenRefreshKeepsCurrent)
{
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, -1), -1);
    EXPECT_EQ(text(nullptr, CONF_SERVERNAME), "");
    EXPECT_EQ(dynconf3_activated_at(), 0);

    write("server.cfg", "NODEID=1\nSERVERNAME=first\nDLR_DELAY=0.5\n");
    dynconf3_t *conf = load();
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->activated_at, 0);
    dynconf3_use(conf);
    time_t stamp = dynconf3_activated_at();
    EXPECT_GT(stamp, 0);

    write("server.cfg", "NODEID=2\nSERVERNAME=second\nDLRSSIZE=-1\n");
    std::string log;
    EXPECT_EQ(load(&log), nullptr);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, -1), 1);
    EXPECT_EQ(text(nullptr, CONF_SERVERNAME), "first");
    EXPECT_DOUBLE_EQ(dynconf3_get_float_value(nullptr, CONF_DLR_DELAY, 0), 0.5);
    EXPECT_EQ(dynconf3_activated_at(), stamp);

    write("server.cfg", "NODEID=2\nSERVERNAME=second\n");
    dynconf3_t *next = load();
    ASSERT_NE(next, nullptr);
    // a snapshot that was refused by a module is discarded, the current stays
    dynconf3_discard(next);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, -1), 1);
    next = load();
    dynconf3_use(next);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, -1), 2);
    EXPECT_EQ(text(nullptr, CONF_SERVERNAME), "second");
    EXPECT_DOUBLE_EQ(dynconf3_get_float_value(nullptr, CONF_DLR_DELAY, 0.25), 0.25);
    EXPECT_GE(dynconf3_activated_at(), stamp);
    // using the current snapshot again changes nothing
    dynconf3_use(next);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, -1), 2);
}

// The log levels and rotation values are read from a snapshot through
// the hook that the store installs.
TEST_F(Store, LogSettingsFromTheSnapshot)
{
    write("server.cfg", "LOGLEVEL=ERROR\nCONNECTOR_LOGLEVEL=DEBUG\nSAT_LOGLEVEL=CRITICAL\n"
                        "ROTATELOGS=10M:3\nROTATELOGS_DEBUG=1d\n");
    dynconf3_t *conf = load();
    ASSERT_NE(conf, nullptr);
    log_setlevels(conf, 0, 1);
    EXPECT_EQ(xloglevel, XLOG_ERROR);
    EXPECT_EQ(cc_loglevel, XLOG_DEBUG);
    EXPECT_EQ(dlr_loglevel, XLOG_ERROR);
    EXPECT_EQ(sat_loglevel, XLOG_CRITICAL);
    xloglevel = XLOG_DEBUG;
    logs_->begin();
    log_update_rotate_values(conf);
    std::string log = logs_->end();
    EXPECT_TRUE(has(log, "log_parse_rotate_values: rotatelogsize 10485760 rotatelogcount 3\n"))
        << log;
    EXPECT_TRUE(has(log, "log_parse_rotate_values: rotatelogseconds = 86400\n")) << log;
    // DEBUG set makes everything DEBUG2
    write("server.cfg", "LOGLEVEL=ERROR\nDEBUG\n");
    dynconf3_t *debug = load();
    ASSERT_NE(debug, nullptr);
    log_setlevels(debug, 0, 0);
    EXPECT_EQ(xloglevel, XLOG_DEBUG2);
    dynconf3_discard(conf);
    dynconf3_discard(debug);
}

// The modules below the store read their general keys through the hook
// that the store installs.
TEST_F(Store, GettersForLowerModules)
{
    write("server.cfg", "LOGLEVEL=ERROR\nSPOOLDIR=/var/spool/zorv-test\n");
    dynconf3_t *conf = load();
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(confhook_get_long(conf, "LOGLEVEL", 3), XLOG_ERROR);
    EXPECT_EQ(confhook_get_long(conf, "NOSUCHKEY", 3), 3);
    EXPECT_EQ(confhook_get_long(nullptr, "LOGLEVEL", 3), 3); // none current yet
    dynconf3_use(conf);
    EXPECT_EQ(confhook_get_long(nullptr, "LOGLEVEL", 3), XLOG_ERROR);
    vbuf_t *v = nullptr;
    confhook_get_string(nullptr, "SPOOLDIR", &v);
    EXPECT_STREQ(vbuf_tostring(v), "/var/spool/zorv-test");
    confhook_get_string(nullptr, "NOSUCHKEY", &v);
    EXPECT_STREQ(vbuf_tostring(v), "");
    dynconf3_destroy();
    EXPECT_EQ(confhook_get_long(nullptr, "LOGLEVEL", 3), 3);
    vbuf_destroy(v);
    dynconf3_init();
}

TEST_F(Store, SampleConfigurationLoads)
{
    zorv_free(zorvdir);
    zorvdir = xstrdup(ZORV_SOURCE_DIR "/etc");
    std::string log;
    dynconf3_t *conf = load(&log);
    ASSERT_NE(conf, nullptr) << log;
    EXPECT_EQ(text(conf, CONF_SERVERNAME), "zorv-sample");
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_LOGLEVEL, 0), XLOG_INFO);
    EXPECT_EQ(text(conf, CONF_ROTATELOGS), "100M:10");
    int sections = 0;
    for (int k = 1; k < CONF_SECTION_COUNT; k++)
        dynconf3_foreach_section(
            conf, (conf_section_no_t)k, [](const char *, conf_section_t *, void *arg) {
                ++*(int *)arg;
            },
            &sections);
    EXPECT_EQ(sections, 0);
    dynconf3_discard(conf);
}

// Readers on other threads use the current snapshot through the getters
// while it is replaced again and again, sometimes by a broken file that
// must leave it in force.
TEST_F(Store, ReadersDuringRefreshes)
{
    const std::string variants[] = {
        "NODEID=1\nSERVERNAME=alpha\nDLR_DELAY=1.5\nCONNECTOR a <\nPROTOCOL=UCP\n>\n",
        "NODEID=2\nSERVERNAME=beta\nDLR_DELAY=2.5\nCONNECTOR a <\nPROTOCOL=SMPP\n>\n"
        "CONNECTOR b <\nINHERIT=a\n>\n",
        "NODEID=3\nSERVERNAME=broken\nDLRSSIZE=-1\n",
    };
    write("server.cfg", variants[0]);
    dynconf3_t *conf = load();
    ASSERT_NE(conf, nullptr);
    dynconf3_use(conf);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            vbuf_t *v = nullptr;
            while (!stop.load()) {
                long node = dynconf3_get_long_value(nullptr, CONF_NODEID, -1);
                if (node != 1 && node != 2)
                    bad++;
                dynconf3_get_string_value(nullptr, CONF_SERVERNAME, &v);
                std::string name = vbuf_tostring(v);
                if (name != "alpha" && name != "beta")
                    bad++;
                double d = dynconf3_get_float_value(nullptr, CONF_DLR_DELAY, 0);
                if (d != 1.5 && d != 2.5)
                    bad++;
                if (confhook_get_long(nullptr, "NODEID", -1) < 1)
                    bad++;
                int count = 0;
                dynconf3_foreach_section_type(
                    [](const char *, conf_section_t *s, void *arg) {
                        auto *t = (dynconf3_foreach_section_type_t *)arg;
                        if (t->section_no == CONF_SECTION_CONNECTOR &&
                            dynconf3_section_get_long_value(s, CONF_CONNECTOR_WINDOWSIZE, 1) == 1)
                            ++*(int *)t->arg;
                    },
                    &count);
                if (count < 1)
                    bad++;
                reads++;
            }
            vbuf_destroy(v);
        });
    // the reader's copy of failed lines on standard error is not wanted here
    logstdout = 0;
    testing::internal::CaptureStderr();
    int used = 0;
    for (int i = 0; i < 60; i++) {
        const std::string &text = variants[i % 3];
        write("server.cfg", text);
        dynconf3_t *next = dynconf3_new();
        if (i % 3 == 2) {
            EXPECT_EQ(next, nullptr);
            dynconf3_discard(next);
            continue;
        }
        ASSERT_NE(next, nullptr);
        dynconf3_use(next);
        used++;
    }
    while (reads.load() < 100)
        std::this_thread::yield();
    stop = true;
    for (auto &r : readers)
        r.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(used, 40);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, -1), 2);
}

} // namespace
