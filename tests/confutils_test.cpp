#include "confutils.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dynconf3.h"
#include "log.h"
#include "logcapture.h"
#include "logtest.h"
#include "memory.h"
#include "pbuf.h"
#include "qap.h"
#include "testutil.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"

namespace {

class KeyTable : public testing::Test {
protected:
    static void SetUpTestSuite() { dc3_init_tables(); }
    static void TearDownTestSuite() { dc3_free_tables(); }
};

TEST_F(KeyTable, KeywordsPerSection)
{
    const struct {
        conf_section_no_t section;
        int keywords;
    } counts[] = {
        {CONF_SECTION_GENERAL, 100}, {CONF_SECTION_CONNECTOR, 307},
        {CONF_SECTION_CONNECTORGROUP, 2}, {CONF_SECTION_DB, 11},
        {CONF_SECTION_DOMAIN, 5}, {CONF_SECTION_PLUGIN, 10},
        {CONF_SECTION_SATPOOL, 7}, {CONF_SECTION_SERVICE, 2},
    };
    int total = 0;
    for (const auto &c : counts) {
        int n = 0;
        const char *const *kws = dc3_section_keywords(c.section, &n);
        EXPECT_EQ(n, c.keywords) << c.section;
        total += n;
        // every keyword resolves in its own section kind to a key with an entry
        for (int i = 0; i < n; i++) {
            conf_name_t name = dc3_lookup_keyword(c.section, kws[i]);
            EXPECT_NE(name, CONF_NO_NAME) << kws[i];
            EXPECT_NE(dc3_get_entry(name), nullptr) << kws[i];
        }
    }
    EXPECT_EQ(total, 444);
}

// The configuration reference (docs/configuration.md), which the README
// links, lists every keyword of the table under its section, and nothing
// else there: its key tables are what scripts/confdoc writes from the
// table and their descriptions today.
TEST_F(KeyTable, ReferenceListsEveryKey)
{
    const std::string root = ZORV_SOURCE_DIR;
    int status = -1;
    const std::string out =
        zorvtest::run_command("'" + root + "/scripts/confdoc' --check 2>&1", &status);
    EXPECT_EQ(status, 0) << out;

    const struct {
        conf_section_no_t section;
        const char *title;
    } sections[] = {
        {CONF_SECTION_GENERAL, "General keys (outside any section)"},
        {CONF_SECTION_CONNECTOR, "CONNECTOR sections"},
        {CONF_SECTION_CONNECTORGROUP, "CONNECTORGROUP sections"},
        {CONF_SECTION_DB, "DB sections"},
        {CONF_SECTION_DOMAIN, "DOMAIN sections"},
        {CONF_SECTION_PLUGIN, "PLUGIN sections"},
        {CONF_SECTION_SATPOOL, "SATPOOL sections"},
        {CONF_SECTION_SERVICE, "SERVICE sections"},
    };
    // the rows "| `KEYWORD` | type | default | meaning |" under each title
    // of the key tables (the prose before them has tables of its own)
    std::map<std::string, std::set<std::string>> listed;
    std::string title;
    bool in_tables = false;
    for (const std::string &line : zorvtest::split_lines(
             zorvtest::read_file(root + "/docs/configuration.md"))) {
        if (line.rfind("<!-- The key tables below", 0) == 0)
            in_tables = true;
        else if (line.rfind("<!-- end of the key tables", 0) == 0)
            in_tables = false;
        if (!in_tables)
            continue;
        if (line.rfind("### ", 0) == 0) {
            title = line.substr(4);
        } else if (line.rfind("| `", 0) == 0) {
            size_t end = line.find('`', 3);
            ASSERT_NE(end, std::string::npos) << line;
            EXPECT_TRUE(listed[title].insert(line.substr(3, end - 3)).second) << line;
        }
    }
    for (const auto &s : sections) {
        SCOPED_TRACE(s.title);
        int n = 0;
        const char *const *kws = dc3_section_keywords(s.section, &n);
        std::set<std::string> keys(kws, kws + n);
        EXPECT_EQ(listed[s.title], keys);
        listed.erase(s.title);
    }
    for (const auto &[t, rows] : listed)
        EXPECT_TRUE(rows.empty()) << "key rows under " << t;
    // and an operator finds it from the README
    EXPECT_NE(zorvtest::read_file(root + "/README.md").find("](docs/configuration.md)"),
              std::string::npos);
}

TEST_F(KeyTable, NumbersNamesAndAliases)
{
    const struct {
        conf_section_no_t section;
        const char *keyword;
        int number;
        const char *entry_name; // what the number's entry is called
    } cases[] = {
        {CONF_SECTION_CONNECTOR, "ACCESS", 1, "ACCESS"},
        {CONF_SECTION_CONNECTOR, "DCS_FOR_IA5", 38, "DCS_FOR_GSM7"},
        {CONF_SECTION_CONNECTOR, "DCS_FOR_GSM7", 38, "DCS_FOR_GSM7"},
        {CONF_SECTION_CONNECTOR, "DEFAULT_PROTOCOLID", 55, "REPLACEPID"},
        {CONF_SECTION_CONNECTOR, "REPLACEPID", 55, "REPLACEPID"},
        {CONF_SECTION_CONNECTOR, "INSTANCES", 131, "INSTANCES"},
        {CONF_SECTION_CONNECTOR, "LOGPDU", 181, "PDULOG"},
        {CONF_SECTION_CONNECTOR, "PDULOG", 181, "PDULOG"},
        {CONF_SECTION_CONNECTOR, "LOGPDUDB", 182, "PDULOGDB"},
        {CONF_SECTION_CONNECTOR, "QUEUE_USER", 303, "QUEUE_USER"},
        {CONF_SECTION_CONNECTORGROUP, "CONNECTOR", 304, "CONNECTOR"},
        {CONF_SECTION_CONNECTORGROUP, "TYPE", 305, "TYPE"},
        {CONF_SECTION_DB, "ADDRESS", 306, "ADDRESS"},
        {CONF_SECTION_DB, "INSTANCES", 310, "INSTANCES"},
        {CONF_SECTION_DB, "SOCKET", 315, "SOCKET"},
        {CONF_SECTION_DB, "USERNAME", 317, "USERNAME"},
        {CONF_SECTION_DOMAIN, "PORT", 323, "PORT"},
        {CONF_SECTION_PLUGIN, "INSTANCES", 328, "INSTANCES"},
        {CONF_SECTION_PLUGIN, "URL", 333, "URL"},
        {CONF_SECTION_SATPOOL, "ADDRESSRANGE", 334, "ADDRESSRANGE"},
        {CONF_SECTION_SATPOOL, "THREADED", 340, "THREADED"},
        {CONF_SECTION_SERVICE, "URL", 341, "URL"},
        {CONF_SECTION_SERVICE, "INSTANCES", 342, "INSTANCES"},
        {CONF_SECTION_GENERAL, "BACKEND", 343, "BACKEND"},
        {CONF_SECTION_GENERAL, "CONNECTOR_LOGLEVEL", CONF_GENERAL_CONNECTOR_LOGLEVEL,
         "CONNECTOR_LOGLEVEL"},
        {CONF_SECTION_GENERAL, "YXE_SOCKET_DIR", CONF_YXE_SOCKET_DIRECTORY, "YXE_SOCKET_DIR"},
        {CONF_SECTION_GENERAL, "LOGPDU", 405, "PDULOG"},
        {CONF_SECTION_GENERAL, "PDULOG", 405, "PDULOG"},
        {CONF_SECTION_GENERAL, "LOGPDUDB", 406, "PDULOGDB"},
        {CONF_SECTION_GENERAL, "WHITELIST", 437, "WHITELIST"},
        {CONF_SECTION_GENERAL, "WAP_PROV_USERPIN", 438, "WAP_PROV_USERPIN"},
        {CONF_SECTION_GENERAL, "CORVANE_SECRET", 439, "CORVANE_SECRET"},
        {CONF_SECTION_GENERAL, "CORVANE_MAX_SKEW", 440, "CORVANE_MAX_SKEW"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keyword);
        EXPECT_EQ((int)dc3_lookup_keyword(c.section, c.keyword), c.number);
        EXPECT_STREQ(dynconf3_get_keyname((conf_name_t)c.number), c.entry_name);
    }
    // a keyword belongs to its own section kind only
    EXPECT_EQ(dc3_lookup_keyword(CONF_SECTION_GENERAL, "PROTOCOL"), CONF_NO_NAME);
    EXPECT_EQ(dc3_lookup_keyword(CONF_SECTION_DB, "PROTOCOL"), CONF_NO_NAME);
    EXPECT_EQ(dc3_lookup_keyword(CONF_SECTION_CONNECTOR, "protocol"), CONF_NO_NAME);
    // numbers without a keyword
    EXPECT_EQ(dynconf3_get_keyname(CONF_DB_REPLICANAME), nullptr);
    EXPECT_EQ(dynconf3_get_keyname(CONF_DB_WRITE_CONCERN), nullptr);
    EXPECT_EQ(dynconf3_get_keyname(CONF_NO_NAME), nullptr);
    EXPECT_EQ(dynconf3_get_keyname(CONF_NAME_COUNT), nullptr);
}

TEST_F(KeyTable, TypesAndImportance)
{
    const struct {
        conf_name_t name;
        conf_type_t type;
        conf_importance_t importance;
    } cases[] = {
        {CONF_CONNECTORGROUP_CONNECTOR, CONF_TYPE_STRING, CONF_MANDATORY},
        {CONF_DB_TYPE, CONF_TYPE_STRING, CONF_MANDATORY},
        {CONF_SAT_ADDRESSRANGE, CONF_TYPE_STRING, CONF_MANDATORY},
        {CONF_SERVICE_URL, CONF_TYPE_ADDRESS, CONF_MANDATORY},
        {CONF_DNSTHREADS, CONF_TYPE_NON_NEGATIVE_INTEGER, CONF_UNUSED},
        {CONF_YXE_SOCKET_DIRECTORY, CONF_TYPE_DIRECTORY_NAME, CONF_UNUSED},
        {CONF_TTLMESSAGE, CONF_TYPE_BOOLEAN, CONF_UNUSED},
        {CONF_CONNECTOR_QUEUE_USER, CONF_TYPE_STRING, CONF_UNUSED},
        {CONF_CONNECTOR_OPS_MAXINCOMING, CONF_TYPE_INTEGER, CONF_UNUSED},
        {CONF_CONNECTOR_ADDRESS, CONF_TYPE_ADDRESS, CONF_OPTIONAL},
        {CONF_CONNECTOR_PASSWORD, CONF_TYPE_OPTIONAL_STRING, CONF_OPTIONAL},
        {CONF_CONNECTOR_INHERIT, CONF_TYPE_CONNECTOR_NAME, CONF_OPTIONAL},
        {CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, CONF_TYPE_TON, CONF_OPTIONAL},
        {CONF_CONNECTOR_FORCE_DESTADDRNPI, CONF_TYPE_NPI, CONF_OPTIONAL},
        {CONF_CONNECTOR_SSL_MIN_PROTO, CONF_TYPE_SSL_VERSION, CONF_OPTIONAL},
        {CONF_CONNECTOR_USERDB, CONF_TYPE_DATABASE_PROFILE, CONF_OPTIONAL},
        {CONF_CONNECTOR_MMS_TEXT_CHARSET, CONF_TYPE_CHARCODE, CONF_OPTIONAL},
        {CONF_DB_PORT, CONF_TYPE_PORT, CONF_OPTIONAL},
        {CONF_PLUGIN_SERVER, CONF_TYPE_EXECUTABLE_FILE, CONF_OPTIONAL},
        {CONF_DLR_DELAY, CONF_TYPE_FLOAT, CONF_OPTIONAL},
        {CONF_DLR_EXPIRES_STATUS, CONF_TYPE_STATUS, CONF_OPTIONAL},
        {CONF_SHMKEY, CONF_TYPE_NON_ZERO_INTEGER, CONF_OPTIONAL},
        {CONF_SAT_LOGLEVEL, CONF_TYPE_LOGLEVEL, CONF_OPTIONAL},
        {CONF_ROUTING, CONF_TYPE_FILE_NAME, CONF_OPTIONAL},
        {CONF_CORVANE_PEER, CONF_TYPE_ADDRESS, CONF_OPTIONAL},
    };
    for (const auto &c : cases) {
        const conf_entry_t *e = dc3_get_entry(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->type, c.type) << vbuf_tostring(&e->name);
        EXPECT_EQ(e->importance, c.importance) << vbuf_tostring(&e->name);
    }
    // exactly four mandatory keys, fourteen no longer used
    int mandatory = 0, unused = 0;
    for (int n = 1; n < CONF_NAME_COUNT; n++) {
        const conf_entry_t *e = dc3_get_entry((conf_name_t)n);
        if (e && e->importance == CONF_MANDATORY)
            mandatory++;
        if (e && e->importance == CONF_UNUSED)
            unused++;
    }
    EXPECT_EQ(mandatory, 4);
    EXPECT_EQ(unused, 14);
}

TEST_F(KeyTable, SecretsAreShownMasked)
{
    for (conf_name_t n : {CONF_CONNECTOR_PASSWORD, CONF_CONNECTOR_XAUTHPASSWORD,
                          CONF_CONNECTOR_SSL_PASSWORD, CONF_SSL_PASSWORD, CONF_DB_PASSWORD,
                          CONF_WAP_PROV_USERPIN, CONF_CORVANE_SECRET}) {
        EXPECT_TRUE(conf_is_secret_key(n));
        vbuf_t *v = vbuf_create(0, 0);
        conf_append_shown_value(v, n, "hunter2");
        EXPECT_STREQ(vbuf_tostring(v), "***");
        vbuf_destroy(v);
    }
    EXPECT_FALSE(conf_is_secret_key(CONF_CONNECTOR_USERNAME));
    vbuf_t *v = vbuf_create(0, 0);
    conf_append_shown_value(v, CONF_CONNECTOR_ADDRESS, "http://u:hunter2@smsc:80/");
    EXPECT_STREQ(vbuf_tostring(v), "http://***@smsc:80/");
    vbuf_init(v);
    conf_append_shown_value(v, CONF_CONNECTOR_USERNAME, "alice");
    EXPECT_STREQ(vbuf_tostring(v), "alice");
    vbuf_destroy(v);
}

// ---- value parsing and validation -----------------------------------------

// A bare snapshot being read at the general level: what conf_entry_set
// needs of the store.
class EntrySet : public KeyTable {
protected:
    void SetUp() override
    {
        conf_.values = dc3_values_create();
        logs_ = std::make_unique<zorvtest::LogCapture>(XLOG_DEBUG);
        saved_dir_ = zorvdir;
        zorvdir = xstrdup(dir_.path().c_str());
        zorvtest::write_file(dir_.file("routes.txt"), "4917 smsc\n");
        zorvtest::write_file(dir_.file("plain.sh"), "#!/bin/sh\n");
        zorvtest::write_file(dir_.file("server.sh"), "#!/bin/sh\n");
        chmod(dir_.file("plain.sh").c_str(), 0644);
        chmod(dir_.file("server.sh").c_str(), 0755);
    }
    void TearDown() override
    {
        pbuf_free(conf_.values);
        logs_.reset();
        zorv_free(zorvdir);
        zorvdir = saved_dir_;
    }
    // Sets the key as a line of the file (or the environment) would;
    // returns the result and the log lines written meanwhile.
    int set(conf_name_t name, const char *keyword, const char *value, std::string *log,
            int from_env = 0)
    {
        logs_->begin();
        int rc = conf_entry_set(&conf_, dc3_get_entry(name), keyword, name, value, from_env);
        *log = logs_->end();
        return rc;
    }
    const conf_value_t *value(conf_name_t name, int i = 0)
    {
        return (const conf_value_t *)pbuf_getat((pbuf_t *)pbuf_getat(conf_.values, name), i);
    }
    int count(conf_name_t name) { return pbuf_size((pbuf_t *)pbuf_getat(conf_.values, name)); }

    zorvtest::TempDir dir_;
    dynconf3_t conf_{};
    std::unique_ptr<zorvtest::LogCapture> logs_;
    char *saved_dir_ = nullptr;
};

struct entry_case_t {
    conf_name_t name;
    const char *keyword;
    const char *value; // NULL: the line had no "="
    int rc;
    long long_value;
    std::optional<std::string> text; // the stored text, when the type keeps one
    std::string log; // expected message ("" when none)
};

TEST_F(EntrySet, ValuesByType)
{
    std::string base = dir_.path();
    const entry_case_t cases[] = {
        // BOOLEAN: false only for "0"
        {CONF_DEBUG, "DEBUG", nullptr, 0, 1, {}, ""},
        {CONF_DEBUG, "DEBUG", "", 0, 1, {}, ""},
        {CONF_DEBUG, "DEBUG", "0", 0, 0, {}, ""},
        {CONF_DEBUG, "DEBUG", "false", 0, 1, {}, ""},
        {CONF_DEBUG, "DEBUG", "no", 0, 1, {}, ""},
        {CONF_DEBUG, "DEBUG", "00", 0, 1, {}, ""},
        // OPTIONAL_STRING and STRING
        {CONF_CONNECTOR_FORCE_SERVICETYPE, "FORCE_SERVICETYPE", nullptr, 0, 0, "", ""},
        {CONF_SERVERNAME, "SERVERNAME", nullptr, -1, 0, {},
         "conf_entry_set: option `SERVERNAME' cannot be empty\n"},
        {CONF_SERVERNAME, "SERVERNAME", "", 0, 0, "", ""},
        {CONF_SERVERNAME, "SERVERNAME", " \"quoted\" # kept", 0, 0, " \"quoted\" # kept", ""},
        {CONF_CONNECTOR_INHERIT, "INHERIT", "no-such-connector", 0, 0, "no-such-connector", ""},
        {CONF_DBPROFILE, "DBPROFILE", "nowhere", 0, 0, "nowhere", ""},
        // INTEGER
        {CONF_CMREXPIRE, "CMREXPIRE", "", 0, 0, {}, ""},
        {CONF_CMREXPIRE, "CMREXPIRE", "010", 0, 8, {}, ""},
        {CONF_CMREXPIRE, "CMREXPIRE", "0x10", 0, 16, {}, ""},
        {CONF_CMREXPIRE, "CMREXPIRE", " 7", 0, 7, {}, ""},
        {CONF_CMREXPIRE, "CMREXPIRE", "-5", 0, -5, {}, ""},
        {CONF_CMREXPIRE, "CMREXPIRE", "12abc", -1, 0, {},
         "conf_entry_set: option `CMREXPIRE' has invalid integer value `12abc'\n"},
        {CONF_CMREXPIRE, "CMREXPIRE", "9223372036854775807", -1, 0, {},
         "conf_entry_set: option `CMREXPIRE' has invalid integer value `9223372036854775807'\n"},
        {CONF_CMREXPIRE, "CMREXPIRE", "99999999999999999999", -1, 0, {},
         "conf_entry_set: option `CMREXPIRE' has invalid integer value `99999999999999999999'\n"},
        {CONF_CMREXPIRE, "CMREXPIRE", "7 ", -1, 0, {},
         "conf_entry_set: option `CMREXPIRE' has invalid integer value `7 '\n"},
        // NON_NEGATIVE_INTEGER, NON_ZERO_INTEGER
        {CONF_DLRSSIZE, "DLRSSIZE", "0", 0, 0, {}, ""},
        {CONF_DLRSSIZE, "DLRSSIZE", "-1", -1, 0, {},
         "conf_entry_set: option `DLRSSIZE' has invalid integer value `-1'\n"},
        {CONF_DLRSSIZE, "DLRSSIZE", "many", -1, 0, {},
         "conf_entry_set: option `DLRSSIZE' has invalid integer value `many'\n"},
        {CONF_SHMKEY, "SHMKEY", "0x5a", 0, 90, {}, ""},
        {CONF_SHMKEY, "SHMKEY", "", -1, 0, {},
         "conf_entry_set: option `SHMKEY' has invalid integer value `'\n"},
        {CONF_SHMKEY, "SHMKEY", "0", -1, 0, {},
         "conf_entry_set: option `SHMKEY' has invalid integer value `0'\n"},
        // TON and NPI
        {CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, "DEFAULT_SOURCEADDRTON", "255", 0, 255, {}, ""},
        {CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, "DEFAULT_SOURCEADDRTON", "-1", -1, 0, {},
         "conf_entry_set: option `DEFAULT_SOURCEADDRTON' has invalid integer value `-1' (parsed "
         "as -1)\n"},
        {CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, "DEFAULT_SOURCEADDRTON", "256", -1, 0, {},
         "conf_entry_set: option `DEFAULT_SOURCEADDRTON' has invalid integer value `256' "
         "(parsed as 256)\n"},
        {CONF_CONNECTOR_FORCE_DESTADDRNPI, "FORCE_DESTADDRNPI", "isdn", -1, 0, {},
         "conf_entry_set: option `FORCE_DESTADDRNPI' has invalid integer value `isdn'\n"},
        // LOGLEVEL: upper-case names only; anything else is WARNING
        {CONF_LOGLEVEL, "LOGLEVEL", "DEBUG2", 0, 6, {}, ""},
        {CONF_LOGLEVEL, "LOGLEVEL", "DEBUG", 0, 5, {}, ""},
        {CONF_LOGLEVEL, "LOGLEVEL", "INFO", 0, 4, {}, ""},
        {CONF_LOGLEVEL, "LOGLEVEL", "WARNING", 0, 3, {}, ""},
        {CONF_LOGLEVEL, "LOGLEVEL", "ERROR", 0, 2, {}, ""},
        {CONF_LOGLEVEL, "LOGLEVEL", "CRITICAL", 0, 1, {}, ""},
        {CONF_LOGLEVEL, "LOGLEVEL", "debug", 0, 3, {}, ""},
        {CONF_LOGLEVEL, "LOGLEVEL", "5", 0, 3, {}, ""},
        // PORT: numbers without range check, or service names
        {CONF_DB_PORT, "PORT", "99999", 0, 99999, {}, ""},
        {CONF_DB_PORT, "PORT", "smtp", 0, 25, {}, ""},
        {CONF_DB_PORT, "PORT", "no-such-service", -1, 0, {},
         "conf_entry_set: option `PORT' has unrecognized port `no-such-service'\n"},
        // SSL_VERSION
        {CONF_SSL_MIN_PROTO, "SSL_MIN_PROTO", "SSL3", 0, 0x300, {}, ""},
        {CONF_SSL_MIN_PROTO, "SSL_MIN_PROTO", "TLS", 0, 0x301, {}, ""},
        {CONF_SSL_MIN_PROTO, "SSL_MIN_PROTO", "TLS1", 0, 0x301, {}, ""},
        {CONF_SSL_MIN_PROTO, "SSL_MIN_PROTO", "TLS1_1", 0, 0x302, {}, ""},
        {CONF_SSL_MIN_PROTO, "SSL_MIN_PROTO", "TLS1_2", 0, 0x303, {}, ""},
        {CONF_SSL_MIN_PROTO, "SSL_MIN_PROTO", "TLS1_3", 0, 0x304, {}, ""},
        {CONF_SSL_MIN_PROTO, "SSL_MIN_PROTO", "tls1_2", -1, 0, {},
         "conf_entry_set: option `SSL_MIN_PROTO' has invalid value `tls1_2'\n"},
        // STATUS: a bad one is logged and stored as UNKNOWN
        {CONF_DLR_EXPIRES_STATUS, "DLR_EXPIRES_STATUS", "DELIVERED", 0, 1, {}, ""},
        {CONF_DLR_EXPIRES_STATUS, "DLR_EXPIRES_STATUS", "5", 0, 5, {}, ""},
        {CONF_DLR_EXPIRES_STATUS, "DLR_EXPIRES_STATUS", "GONE", 0, 11, {},
         "conf_entry_set: option `DLR_EXPIRES_STATUS' has invalid value `GONE'\n"},
        {CONF_DLR_EXPIRES_STATUS, "DLR_EXPIRES_STATUS", "0", 0, 11, {},
         "conf_entry_set: option `DLR_EXPIRES_STATUS' has invalid value `0'\n"},
        // CHARCODE: a bad one is logged and stored as 0
        {CONF_DEFAULT_CHARCODE_TEXT, "DEFAULT_CHARCODE_TEXT", "UCS2", 0, 4, {}, ""},
        {CONF_DEFAULT_CHARCODE_TEXT, "DEFAULT_CHARCODE_TEXT", "ucs-2", 0, 4, {}, ""},
        {CONF_DEFAULT_CHARCODE_TEXT, "DEFAULT_CHARCODE_TEXT", "IA5", 0, 1, {}, ""},
        {CONF_DEFAULT_CHARCODE_TEXT, "DEFAULT_CHARCODE_TEXT", "gsm-7", 0, 1, {}, ""},
        {CONF_DEFAULT_CHARCODE_TEXT, "DEFAULT_CHARCODE_TEXT", "8bit", 0, 2, {}, ""},
        {CONF_DEFAULT_CHARCODE_TEXT, "DEFAULT_CHARCODE_TEXT", "ISO-8859-1", 0, 3, {}, ""},
        {CONF_DEFAULT_CHARCODE_TEXT, "DEFAULT_CHARCODE_TEXT", "utf-8", 0, 32, {}, ""},
        {CONF_DEFAULT_CHARCODE_TEXT, "DEFAULT_CHARCODE_TEXT", "16", 0, 16, {}, ""},
        {CONF_DEFAULT_CHARCODE_TEXT, "DEFAULT_CHARCODE_TEXT", "klingon", 0, 0, {},
         "conf_entry_set: option `DEFAULT_CHARCODE_TEXT' has invalid value `klingon'\n"},
        {CONF_DEFAULT_CHARCODE_TEXT, "DEFAULT_CHARCODE_TEXT", "-3", 0, 0, {},
         "conf_entry_set: option `DEFAULT_CHARCODE_TEXT' has invalid value `-3'\n"},
        // paths resolve under the base directory without trailing "/"
        {CONF_YXE_SOCKET_DIRECTORY, "YXE_SOCKET_DIR", "sock", 0, 0, base + "/sock", ""},
        {CONF_YXE_SOCKET_DIRECTORY, "YXE_SOCKET_DIR", "/var/x//", 0, 0, "/var/x", ""},
        {CONF_ROUTING, "ROUTING", "routes.txt", 0, 0, base + "/routes.txt", ""},
        {CONF_ROUTING, "ROUTING", "missing.txt", -1, 0, {},
         "conf_entry_set: option `ROUTING' refers to file `" + base +
             "/missing.txt', which cannot be opened (errno=2)\n"},
        {CONF_PERL_SERVER, "PERL_SERVER", "server.sh", 0, 0, base + "/server.sh", ""},
        {CONF_PERL_SERVER, "PERL_SERVER", "plain.sh", -1, 0, {},
         "conf_entry_set: option `PERL_SERVER' refers to file `" + base +
             "/plain.sh', which is not executable\n"},
        {CONF_PERL_SERVER, "PERL_SERVER", "nothere.sh", -1, 0, {},
         "conf_entry_set: option `PERL_SERVER' refers to file `" + base +
             "/nothere.sh', which cannot be opened (errno=2)\n"},
        // secrets are stored as given and never shown
        {CONF_CONNECTOR_PASSWORD, "PASSWORD", "hunter2", 0, 0, "hunter2", ""},
        {CONF_CONNECTOR_PASSWORD, "PASSWORD", nullptr, 0, 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + "=" + (c.value ? c.value : "(no value)"));
        pbuf_clear(conf_.values);
        std::string log;
        EXPECT_EQ(set(c.name, c.keyword, c.value, &log), c.rc);
        EXPECT_EQ(log, c.log);
        if (c.rc != 0) {
            EXPECT_EQ(count(c.name), 0);
            continue;
        }
        const conf_value_t *v = value(c.name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->long_value, c.long_value);
        EXPECT_EQ(v->flags, 0);
        if (c.text) {
            ASSERT_NE(v->string_value, nullptr);
            EXPECT_EQ(std::string(vbuf_tostring(v->string_value)), *c.text);
        } else {
            EXPECT_EQ(v->string_value, nullptr);
        }
    }
}

TEST_F(EntrySet, Decimals)
{
    const struct {
        const char *text;
        int rc;
        double value;
    } cases[] = {
        {"2.5", 0, 2.5}, {"1.5s", 0, 1.5}, {"abc", 0, 0.0}, {"", 0, 0.0}, {"-0.25", 0, -0.25},
        {"1e999", -1, 0},
    };
    for (const auto &c : cases) {
        pbuf_clear(conf_.values);
        std::string log;
        EXPECT_EQ(set(CONF_DLR_DELAY, "DLR_DELAY", c.text, &log), c.rc) << c.text;
        if (c.rc) {
            EXPECT_EQ(log, std::string("conf_entry_set: option `DLR_DELAY' has invalid decimal "
                                       "value `") +
                               c.text + "'\n");
            continue;
        }
        EXPECT_DOUBLE_EQ(value(CONF_DLR_DELAY)->float_value, c.value) << c.text;
        // the raw text is kept
        EXPECT_STREQ(vbuf_tostring(value(CONF_DLR_DELAY)->string_value), c.text);
    }
}

TEST_F(EntrySet, Addresses)
{
    std::string log;
    ASSERT_EQ(set(CONF_CORVANE_ME, "CORVANE_ME", "http://node:pw@10.0.0.1:7000/", &log), 0);
    const conf_value_t *v = value(CONF_CORVANE_ME);
    EXPECT_STREQ(vbuf_tostring(v->string_value), "http://node:pw@10.0.0.1:7000/");
    url_t *url = nullptr;
    refobj_t *ref = refcounter_get(v->url_value, (void **)&url);
    ASSERT_NE(ref, nullptr);
    EXPECT_STREQ(vbuf_tostring(&url->host), "10.0.0.1");
    EXPECT_STREQ(vbuf_tostring(&url->port), "7000");
    refobj_release(ref);

    // an address that gives no URL is still stored, its holder empty; the
    // message hides the user information
    pbuf_clear(conf_.values);
    ASSERT_EQ(set(CONF_CORVANE_ME, "CORVANE_ME", "https://node:pw@[::1]/x", &log), 0);
    EXPECT_NE(log.find("conf_entry_set: option `CORVANE_ME' has invalid address "
                       "`https://***@[::1]/x'\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("pw@"), std::string::npos) << log;
    v = value(CONF_CORVANE_ME);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->url_value, nullptr);
    EXPECT_EQ(refcounter_get(v->url_value, nullptr), nullptr);
}

// Once the environment gave a key its first value, file lines for it are
// skipped (list keys too); further environment values are kept.
TEST_F(EntrySet, EnvironmentValueComesFirst)
{
    std::string log;
    ASSERT_EQ(set(CONF_IP_ALLOW, "IP_ALLOW", "1.1.1.1", &log, 1), 0);
    ASSERT_EQ(set(CONF_IP_ALLOW, "IP_ALLOW_2", "2.2.2.2", &log), 0);
    EXPECT_EQ(log, "conf_entry_set: Option `IP_ALLOW_2' already set from the environment\n");
    ASSERT_EQ(set(CONF_IP_ALLOW, "IP_ALLOW", "3.3.3.3", &log, 1), 0);
    ASSERT_EQ(count(CONF_IP_ALLOW), 2);
    EXPECT_STREQ(vbuf_tostring(value(CONF_IP_ALLOW, 1)->string_value), "3.3.3.3");
    EXPECT_EQ(value(CONF_IP_ALLOW)->flags, CONF_VALUE_FROM_ENV);
    // a key first set by the file accumulates
    ASSERT_EQ(set(CONF_IP_DENY, "IP_DENY", "a", &log), 0);
    ASSERT_EQ(set(CONF_IP_DENY, "IP_DENY", "b", &log), 0);
    EXPECT_EQ(count(CONF_IP_DENY), 2);
}

// A readable file that the daemon does not own is accepted: opening it
// without updating the access time is refused (EPERM) for anyone but its
// owner, so the check falls back to a plain open. Run as another user when
// the tests run as root.
TEST_F(EntrySet, FileOwnedBySomeoneElse)
{
    struct stat st;
    ASSERT_EQ(stat("/etc/passwd", &st), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        if (getuid() == st.st_uid)
            _exit(3);
        int rc = conf_entry_set(&conf_, dc3_get_entry(CONF_WHITELIST), "WHITELIST",
                                CONF_WHITELIST, "/etc/passwd", 0);
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "cannot run as a user other than the file's owner";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
