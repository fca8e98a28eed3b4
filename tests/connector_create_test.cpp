// ctest-labels: tsan
// Section processing and the creation of all connectors from configuration
// snapshots: the clean fixture, a table of accepted and refused sections,
// tables of the keys of sessions, access, authentication and message
// handling, refreshes that remove, revive and fail sections or keys, and
// refreshes under readers that never pause.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#define HAVE_ALLOCATOR_STATS 1
#endif

#include "avl-pellan.h"
#include "charset.h"
#include "confdir.h"
#include "connector.h"
#include "connectorqueue.h"
#include "dynconf3.h"
#include "flood.h"
#include "list.h"
#include "ll.h"
#include "logcapture.h"
#include "memory.h"
#include "neighbours.h"
#include "plugins.h"
#include "proxytype.h"
#include "qap.h"
#include "queue.h"
#include "ssl.h"
#include "tcdriver.h"
#include "testutil.h"
#include "throttle.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"

namespace {

using zorvtest::FakePlugin;
using zorvtest::neighbours;

// A pass phrase holding the characters that mislead address parsers.
const char *const kPassPhrase = "p/w@:%x";

// A server certificate with its key (server.pem), the same key protected
// by kPassPhrase (server_enc.pem), and a file that holds no key.
struct Certs {
    zorvtest::TempDir dir;
    bool ok = false;
    Certs()
    {
        const char *script = R"(set -e
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout server.key -out server.crt -days 2 -subj "/CN=localhost"
cat server.crt server.key > server.pem
openssl pkey -in server.key -aes256 -passout 'pass:p/w@:%x' -out server_enc.key
cat server.crt server_enc.key > server_enc.pem
echo "not a key" > notakey.pem
echo generated
)";
        zorvtest::write_file(dir.file("gen.sh"), script);
        int status = -1;
        std::string out =
            zorvtest::run_command("cd '" + dir.path() + "' && sh gen.sh 2>gen.err", &status);
        ok = status == 0 && out.find("generated") != std::string::npos;
    }
};

Certs *certs = nullptr;

// A base directory with a URL-handler library and the server of script
// handlers; @CERTS@ names the certificates' directory.
class Base : public zorvtest::ConfigDir {
public:
    Base()
    {
        set("CERTS", certs->dir.path());
        zorvtest::write_file(file("handler.so"), "library\n");
        zorvtest::write_file(file("perlserver"), "#!/bin/sh\n");
        chmod(file("perlserver").c_str(), 0755);
        // the files the keys of the fixtures name
        for (const char *name : {"users.txt", "charges.txt", "retry.txt", "routes.txt",
                                 "white.txt", "mapping.txt"})
            zorvtest::write_file(file(name), "");
        zorvtest::write_file(file("errors.map"), "1 2\n3 4\n");
    }
};

// An explicit pin on the connector's current block for one scope.
class Block {
public:
    explicit Block(connector_t *c) { conf_ = connector_pin(c, &pin_); }
    ~Block() { connector_unpin(&pin_); }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    const connconf_t *operator->() const { return conf_; }
    const connconf_t *get() const { return conf_; }

private:
    connector_pin_t pin_{};
    const connconf_t *conf_ = nullptr;
};

std::string str(const char *s)
{
    return s ? s : "(null)";
}

std::string option(connector_t *c, int key)
{
    connector_pin_t pin{};
    connector_pin(c, &pin);
    std::string v = str(connector_option_get(c, key));
    connector_unpin(&pin);
    return v;
}

int flags_of(connector_t *c, int index)
{
    return connector_getflags(c, index);
}

class CreateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        certs = new Certs;
        // Contexts without a CA file of their own load the system's trust
        // store at every run; a store of one certificate keeps a thousand
        // refreshes quick.
        setenv("SSL_CERT_FILE", certs->dir.file("server.crt").c_str(), 1);
        setenv("SSL_CERT_DIR", certs->dir.path().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete certs;
        certs = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(certs->ok) << "openssl could not make the certificates";
        neighbours().reset();
        connector_init();
        alpha_.functions = {PLUGIN_FUNC_BEFORE_ROUTE};
    }

    void TearDown() override { clear_registry(); }

    static void clear_registry()
    {
        zorvtest::release_connectors();
    }

    static std::string fixture(const char *name)
    {
        return zorvtest::read_file(std::string(ZORV_SOURCE_DIR "/tests/fixtures/") + name);
    }

    FakePlugin alpha_{"alpha"};
    FakePlugin beta_{"beta"};
};

// ---- the clean fixture ------------------------------------------------------------------

TEST_F(CreateTest, CleanFixtureVerifies)
{
    Base base;
    dynconf3_t *s = base.load(fixture("connectors-clean.cfg"));
    ASSERT_NE(s, nullptr);
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    int rc = connector_createall(s, 0, 1);
    std::string lines = log.end();
    ASSERT_EQ(rc, 0) << lines;

    const int IN = CONNECTOR_TYPE_INCOMING, OUT = CONNECTOR_TYPE_OUTGOING;
    struct Row {
        const char *keyword;
        protocol_t protocol;
        subprotocol_t sub;
        bool tls;
        std::vector<int> types;
    };
    const Row rows[] = {
        {"QAP", PROTOCOL_QAP, SUBPROTOCOL_DEFAULT, false, {IN}},
        {"HTTP", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, false, {IN, OUT}},
        {"HTTPS", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, true, {IN, OUT}},
        {"HTTP-SWAPCOM", PROTOCOL_HTTP, SUBPROTOCOL_SWAPCOM, false, {IN, OUT}},
        {"HTTP-MOBILEWAY", PROTOCOL_HTTP, SUBPROTOCOL_MOBILEWAY, false, {IN, OUT}},
        {"HTTP-DYNAMIC", PROTOCOL_HTTP, SUBPROTOCOL_DYNAMIC, false, {IN, OUT}},
        {"HTTP-SYNIVERSEHLR", PROTOCOL_HTTP, SUBPROTOCOL_SYNIVERSE_HLR, false, {IN, OUT}},
        {"HTTP-TYNTECHLR", PROTOCOL_HTTP, SUBPROTOCOL_TYNTEC_HLR, false, {IN, OUT}},
        {"HTTP-JSON", PROTOCOL_HTTP, SUBPROTOCOL_JSON, false, {IN, OUT}},
        {"SMTP", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, false, {IN, OUT}},
        {"SMTPS", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, true, {IN, OUT}},
        {"CIMD2", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, false, {IN, OUT}},
        {"CIMD2S", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, true, {IN, OUT}},
        {"SMSCI", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, false, {IN, OUT}},
        {"SMSCIS", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, true, {IN, OUT}},
        {"SMPP", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, false, {IN, OUT}},
        {"SMPPS", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, true, {IN, OUT}},
        {"UCP", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, false, {IN, OUT}},
        {"UCPS", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, true, {IN, OUT}},
        {"OIS", PROTOCOL_OIS, SUBPROTOCOL_DEFAULT, false, {IN, OUT}},
        {"GSM", PROTOCOL_GSM, SUBPROTOCOL_DEFAULT, false, {OUT}},
        {"YXE", PROTOCOL_YXE, SUBPROTOCOL_DEFAULT, false, {OUT}},
        {"MM1", PROTOCOL_MM1, SUBPROTOCOL_DEFAULT, false, {IN, OUT}},
        {"EAIF", PROTOCOL_EAIF, SUBPROTOCOL_DEFAULT, false, {IN, OUT}},
        {"MM7", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, false, {IN, OUT}},
        {"MM7-TMOBILE", PROTOCOL_MM7, SUBPROTOCOL_TMOBILE, false, {IN, OUT}},
        {"PAP", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, false, {IN, OUT}},
        {"PAP-PPG", PROTOCOL_PAP, SUBPROTOCOL_PPG, false, {IN, OUT}},
        {"CMGPAP", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, false, {IN, OUT}},
        {"DLL", PROTOCOL_DLL, SUBPROTOCOL_DEFAULT, false, {OUT}},
        {"ROUTE", PROTOCOL_ROUTE, SUBPROTOCOL_DEFAULT, false, {}},
    };
    int built = 0;
    for (const Row &r : rows) {
        std::string base_name;
        for (const char *p = r.keyword; *p; p++)
            base_name += (char)tolower((unsigned char)*p);
        std::vector<std::pair<std::string, int>> names;
        for (int t : r.types)
            names.emplace_back(base_name + (t == IN ? "-in" : "-out"), t);
        if (r.types.empty())
            names.emplace_back(base_name, OUT); // ROUTE is always OUTGOING
        for (const auto &[name, type] : names) {
            SCOPED_TRACE(name);
            connector_t *c = connector_getbyname(name.c_str());
            ASSERT_NE(c, nullptr);
            built++;
            EXPECT_EQ(c->protocol, r.protocol);
            EXPECT_EQ(c->subprotocol, r.sub);
            EXPECT_EQ(c->type, type);
            Block b(c);
            EXPECT_EQ(b->protocol, r.protocol);
            EXPECT_EQ(b->sslinfo != nullptr, r.tls);
            // every protocol with a set-up installed the test protocol
            bool has_setup = r.protocol != PROTOCOL_QAP && r.protocol != PROTOCOL_ROUTE &&
                             !(r.protocol >= PROTOCOL_MM1 && r.protocol <= PROTOCOL_CMGPAP);
            EXPECT_EQ(c->func_update_retries != nullptr, has_setup);
        }
    }
    EXPECT_EQ(built, 57);

    // plugins, throughput, URL handlers (the script's server from the
    // snapshot being applied, which is not current)
    connector_t *qap = connector_getbyname("qap-in");
    {
        Block b(qap);
        ASSERT_EQ(pbuf_size(b->plugins), 2);
        auto *u0 = (pluginusage_t *)pbuf_getat(b->plugins, 0);
        auto *u1 = (pluginusage_t *)pbuf_getat(b->plugins, 1);
        EXPECT_EQ(u0->pluginconfig, alpha_.config());
        EXPECT_EQ(u0->arg.len, 0u);
        EXPECT_EQ(u1->pluginconfig, beta_.config());
        EXPECT_EQ(std::string(u1->arg.ptr, u1->arg.len), "x");
    }
    EXPECT_TRUE(flags_of(qap, 1) & CONN_F2_ROUTEWORKER) << "alpha has a before-route hook";
    EXPECT_TRUE(flags_of(qap, 0) & CONN_F_ALLOWROUTE);
    EXPECT_NE(lines.find("connector_createone: Connector qap-in uses plugin call before_route()"),
              std::string::npos);
    {
        Block b(connector_getbyname("smpp-out"));
        EXPECT_EQ(throttle_getspeed(b->throttle, THROTTLETYPE_SEND), 50);
        EXPECT_EQ(throttle_getspeed(b->throttle, THROTTLETYPE_RECEIVE), 50);
        EXPECT_FALSE(flags_of(connector_getbyname("smpp-out"), 1) & CONN_F2_ROUTEWORKER);
    }
    {
        Block b(connector_getbyname("http-in"));
        ASSERT_EQ(pbuf_size(b->urlhandlers), 2);
        auto *h = (http_pluginconfig_t *)pbuf_getat(b->urlhandlers, 0);
        auto *pl = (http_pluginconfig_t *)pbuf_getat(b->urlhandlers, 1);
        EXPECT_EQ(str(h->filename), base.path() + "/handler.so");
        EXPECT_EQ(str(h->funcname), "serve");
        EXPECT_EQ(std::string(h->prefix.ptr, h->prefix.len), "/h");
        EXPECT_EQ(pl->lang, HTTP_PLUGIN_LANG_VRP);
        EXPECT_EQ(str(pl->vrp_server), base.path() + "/perlserver");
    }
    // values the address gives
    connector_t *out = connector_getbyname("http-out");
    EXPECT_EQ(option(out, QAP_OPTION_USERNAME), "zorv");
    {
        Block b(out);
        EXPECT_EQ(str(b->url), "/http-out");
        EXPECT_EQ(str(b->urlhost), "127.0.0.1");
        EXPECT_EQ(b->smscop, 3);
        EXPECT_EQ(b->messagelength, INT_MAX);
        EXPECT_EQ(b->maxmessagelength, INT_MAX) << "LONGMESSAGE x MESSAGELENGTH capped";
    }

    // delivery reports: what the protocol can bring back in each direction,
    // for SMTP what DSN asks for (smtp-out has it)
    const struct {
        const char *name;
        bool dlr;
    } reports[] = {
        {"qap-in", false},   {"http-in", false},  {"http-out", false},    {"smtp-in", false},
        {"smtp-out", true},  {"smtps-out", false}, {"cimd2-in", false},   {"cimd2-out", true},
        {"smsci-in", false}, {"smsci-out", true}, {"smpp-in", true},      {"smpp-out", true},
        {"ucp-in", false},   {"ucp-out", true},   {"ois-in", false},      {"ois-out", false},
        {"gsm-out", false},  {"yxe-out", false},  {"mm1-in", true},       {"mm7-out", true},
        {"pap-in", true},    {"cmgpap-out", true}, {"dll-out", true},     {"route", true},
    };
    for (const auto &r : reports) {
        connector_t *c = connector_getbyname(r.name);
        ASSERT_NE(c, nullptr) << r.name;
        EXPECT_EQ((flags_of(c, 1) & CONN_F2_DLR_SUPPORT) != 0, r.dlr) << r.name;
    }

    // the keys of the fixture took effect
    connector_t *smpp_out = connector_getbyname("smpp-out");
    {
        Block b(smpp_out);
        EXPECT_EQ(b->opsmaxpending, 10);
        EXPECT_EQ(b->mode, 1);
        EXPECT_EQ(b->interfaceversion, 0x34);
        EXPECT_EQ(b->supported_output_encodings, 0x30);
        EXPECT_EQ(b->longmessage, 6);
        EXPECT_EQ(b->longmode, QAP_LONGMODE_REJECT);
        EXPECT_EQ(pbuf_size(b->replacements), 2);
        EXPECT_EQ(pbuf_size(b->replacements_source), 1);
        EXPECT_EQ(str(b->masqkey), "ABCDE");
        EXPECT_EQ(b->error_limit_interval, 60);
        EXPECT_NE(b->flood_filter, nullptr);
        EXPECT_EQ(str(b->tz), "+01");
        EXPECT_EQ(b->dlr_text_format, 7);
        EXPECT_EQ(map_get(b->errorcode_map, 1, 0), 2);
        EXPECT_EQ(option(smpp_out, QAP_OPTION_USERNAME), "esme");
    }
    EXPECT_TRUE(flags_of(smpp_out, 0) & CONN_F_HEXID);
    connector_t *smpp_in = connector_getbyname("smpp-in");
    {
        Block b(smpp_in);
        ASSERT_NE(b->proxies, nullptr);
        EXPECT_EQ(pbuf_size(b->proxies->entries), 2);
        EXPECT_NE(b->valid_destaddr_in, nullptr);
        EXPECT_NE(b->wap_regexp_in, nullptr);
        EXPECT_EQ(option(smpp_in, QAP_OPTION_USERNAME), "zorv");
    }
    int csm = CONN_F3_CSM | CONN_F3_DLR_TO_SAME_IP;
    EXPECT_EQ(flags_of(smpp_in, 2) & csm, csm);
    {
        Block b(connector_getbyname("smtp-in"));
        EXPECT_EQ(pbuf_size(b->localdomains), 2);
        EXPECT_EQ(str(b->xauth), "CRAM-MD5");
        EXPECT_EQ(b->maxmessagelength, 100000);
        EXPECT_EQ(str(b->separator), "|");
    }
    {
        Block b(connector_getbyname("gsm-out"));
        EXPECT_EQ(b->conntype, CONNECTOR_CONNTYPE_MODEM);
        EXPECT_EQ(b->modem_bps, 19200);
    }
    {
        Block b(connector_getbyname("ucp-out"));
        EXPECT_EQ(b->keepalive, 30);
        EXPECT_EQ(b->idletimeout, 60);
        EXPECT_EQ(b->opsmaxpending, 50);
    }
    EXPECT_EQ(str(Block(connector_getbyname("mm7-out"))->interfaceversion_str), "REL-6-MM7-1-0");
    EXPECT_EQ(Block(connector_getbyname("cmgpap-out"))->instances, 1);
    EXPECT_EQ(Block(connector_getbyname("http-mobileway-in"))->instances, 1);
    EXPECT_EQ(str(Block(connector_getbyname("yxe-out"))->xauth), "(null)");
}

// ---- a table of sections ------------------------------------------------------------------

struct SectionCase {
    const char *what;
    const char *section; // keys of CONNECTOR t
    int result;          // of connector_createall(snapshot, 0, 1)
    const char *line;    // a log text the run writes ("" none checked)
    std::function<void(connector_t *)> check; // t (NULL when not built)
    const char *general = "SSL_KEYFILE=@CERTS@/server.pem\n";
};

TEST_F(CreateTest, SectionsAcceptedAndRefused)
{
    auto built = [](connector_t *c) { ASSERT_NE(c, nullptr); };
    auto none = [](connector_t *c) { EXPECT_EQ(c, nullptr); };
    const SectionCase cases[] = {
        {"SMTP port 587 asks for STARTTLS", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=mail.test:587\nINSTANCES=1",
         0, "connector_setaddress: connector t uses port 587, enabling STARTTLS",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->tls, 1);
             EXPECT_NE(b->sslinfo, nullptr);
             EXPECT_TRUE(flags_of(c, 2) & CONN_F3_STARTTLS);
             EXPECT_FALSE(flags_of(c, 2) & CONN_F3_TLS_CONNECT);
             EXPECT_EQ(b->maxmessagelength, 30000);
         }},
        {"SMTP port 465 is TLS from the start", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=mail.test:465\nINSTANCES=1",
         0, "connector_setaddress: connector t uses port 465, enabling TLS",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->tls, 0);
             EXPECT_NE(b->sslinfo, nullptr);
             EXPECT_TRUE(flags_of(c, 2) & CONN_F3_TLS_CONNECT);
         }},
        {"TLS FORCE", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=mail.test:25\nTLS=FORCE\nINSTANCES=1", 0,
         "connector_createone: using keyfile `' and password `'",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->tls, 2);
             EXPECT_NE(b->sslinfo, nullptr);
         }},
        {"TLS ALLOW", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=mail.test:25\nTLS=ALLOW\nINSTANCES=1", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->tls, 1);
         }},
        {"plain SMTP has no TLS", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=mail.test:25\nINSTANCES=1", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->tls, 0);
             EXPECT_EQ(b->sslinfo, nullptr);
             EXPECT_EQ(b->default_charcode_text_out, 3);
             EXPECT_TRUE(flags_of(c, 1) & CONN_F2_CHARCODE_CONVERT);
         }},
        {"VIRTUAL at start-up builds nothing", "VIRTUAL=1\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1", 0, "",
         none},
        {"no TYPE with no instances", "PROTOCOL=SMPP\nADDRESS=h:1", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(c->type, 0);
         }},
        {"SMPP defaults", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nINSTANCES=1", 0,
         "connector_createone: Configuring connector t, outgoing, protocol SMPP",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->interfaceversion, 34);
             EXPECT_EQ(b->supported_output_encodings, 0x31);
             EXPECT_EQ(b->addressinfo[CONN_ADDR_DEST].ton, 1);
             EXPECT_EQ(b->default_charcode_text_out, 1);
             EXPECT_EQ(flags_of(c, 1) & 0x1800000, 0x1800000);
             EXPECT_EQ(b->instances, 1);
         }},
        {"logging keys", "PROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\nLOGLEVEL=DEBUG\nLOG_NAMES=1\nLOGDB_EVENTS=LOGIN,MESSAGE\nROTATELOGS=1h",
         0, "connector_createone: connector t uses LOGDB_EVENTS mask 0x00003ffc",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(connector_get_loglevels(c, nullptr), XLOG_DEBUG);
             EXPECT_TRUE(flags_of(c, 2) & CONN_F3_LOG_NAMES);
             Block b(c);
             EXPECT_EQ(b->logdb_mask, 0x3ffc);
             EXPECT_EQ(b->rotate_params.secs, 3600);
             EXPECT_EQ(b->idletimeout, 60);
         }},
        {"LOGDB_EVENTS with a blank", "PROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\nLOGDB_EVENTS=CONNECT, LOGIN",
         0, "mask 0x0000000f", built},
        // refused: verification fails
        {"TYPE missing with instances", "PROTOCOL=SMPP\nADDRESS=h:1\nINSTANCES=2", 1,
         "connector_createone: TYPE is missing, connectorname t, exiting", none},
        {"HTTP-WS", "PROTOCOL=HTTP-WS\nTYPE=OUTGOING\nADDRESS=http://h/", 1,
         "connector_createone: Connector t uses protocol HTTP-WS, which is no longer supported. "
         "Consider using PROTOCOL=DLL instead.",
         none},
        {"TLS 3", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=mail.test:25\nTLS=3", 1,
         "connector_createone: t TLS type `3' invalid", none},
        {"MX on INCOMING", "PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=MX", 1,
         "connector_outok: ADDRESS=#MX only used for outgoing connectors, connectorname t, ignoring...",
         none},
        {"MX on MM7", "PROTOCOL=MM7\nTYPE=OUTGOING\nADDRESS=#MX", 1,
         "connector_validprotocol: t ADDRESS=#MX can only be used with SMTP, HTTP, CIMD2, UCP, SMPP "
         "and OIS",
         none},
        {"MX on SMTP OUTGOING", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=MX\nDOMAIN=zorv.test", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_TRUE(flags_of(c, 0) & CONN_F_MX);
             Block b(c);
             EXPECT_EQ(b->idletimeout, 300);
             ASSERT_NE(b->full_url, nullptr);
             EXPECT_EQ(std::string(b->full_url->port.ptr, b->full_url->port.len), "25");
         }},
        {"TLS is a key of SMTP", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nTLS=1", 1,
         "connector_valid_option: connector `t' has option `TLS', which can only be used with the "
         "protocols SMTP",
         [](connector_t *c) {
             // ignored, but the section is built
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->tls, 0);
         }},
        {"URLHANDLER on INCOMING SMPP", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\nURLHANDLER=/a:handler.so:f",
         1, "connector_createone: Invalid option URLHANDLER on connector t, supported for incoming HTTP only",
         none},
        {"PROTOCOL missing", "TYPE=OUTGOING\nADDRESS=h:1", 1,
         "connector_createone: PROTOCOL is missing, connectorname t, exiting", none},
        {"PROTOCOL unknown", "PROTOCOL=FOO\nTYPE=OUTGOING", 1,
         "connector_createone: Invalid protocol FOO, connectorname t, exiting", none},
        {"TYPE unknown", "PROTOCOL=SMPP\nTYPE=SIDEWAYS", 1,
         "connector_createone: unknown TYPE SIDEWAYS, connectorname t, exiting", none},
        {"QAP OUTGOING", "PROTOCOL=QAP\nTYPE=OUTGOING\nADDRESS=h:1", 1,
         "connector_createone: Protocol QAP cannot be OUTGOING, connectorname t", none},
        {"GSM INCOMING", "PROTOCOL=GSM\nTYPE=INCOMING", 1,
         "connector_createone: Protocol GSM cannot be INCOMING, connectorname t", none},
        {"ADDRESS missing", "PROTOCOL=SMPP\nTYPE=OUTGOING", 1,
         "connector_setaddress: ADDRESS is missing, connectorname t, exiting", none},
        {"port missing", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=smsc.test", 1,
         "connector_setaddress: ADDRESS is missing port number, connectorname t, exiting", none},
        {"INCOMING TLS without key file", "PROTOCOL=UCPS\nTYPE=INCOMING\nADDRESS=127.0.0.1:1", 1,
         "connector_createone: t Can't use SSL or TLS on an incoming connector without SSL_KEYFILE",
         none, ""},
        {"bad key file", "PROTOCOL=UCPS\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\nSSL_KEYFILE=@CERTS@/notakey.pem",
         1, "connector_createone: SSL configuration was not ok, skipping t", none},
        {"unknown plugin", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nPLUGIN=gamma", 1,
         "connector_loadplugin: Connector t, can't load plugin gamma", none},
        {"a blank after the comma is part of the name", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nPLUGIN=alpha, beta",
         1, "connector_loadplugin: Connector t, can't load plugin  beta", none},
        {"ROTATELOGS invalid", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nROTATELOGS=nonsense", 1,
         "connector_createone: connector t ROTATELOGS invalid syntax `nonsense'", none},
        {"LOGDB_EVENTS unknown", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nLOGDB_EVENTS=FOO", 1,
         "connector_createone: connector t has unknown LOGDB_EVENTS FOO, default to ALL", none},
    };
    for (const SectionCase &k : cases) {
        SCOPED_TRACE(k.what);
        {
        Base base;
        dynconf3_t *s = base.load(std::string(k.general) + "CONNECTOR t <\n" + k.section + "\n>\n");
        ASSERT_NE(s, nullptr);
        zorvtest::LogCapture log(XLOG_DEBUG2);
        log.begin();
        int rc = connector_createall(s, 0, 1);
        std::string lines = log.end();
        EXPECT_EQ(rc, k.result) << lines;
        if (*k.line) {
            EXPECT_NE(lines.find(k.line), std::string::npos) << lines;
        }
        if (k.result) {
            EXPECT_NE(lines.find("zorvd: Not able to create connectors."), std::string::npos);
        }
        k.check(connector_getbyname("t"));
        }
        clear_registry();
        connector_init();
    }
}

// ---- the keys of sessions, access, authentication and message handling -----------------

// The beginnings of the sections of the key tables.
const std::string kSmppOut = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nINSTANCES=1\n";
const std::string kSmppIn = "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\nINSTANCES=1\n";
const std::string kUcpOut = "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=h:1\nINSTANCES=1\n";
const std::string kCimd2Out = "PROTOCOL=CIMD2\nTYPE=OUTGOING\nADDRESS=h:1\nINSTANCES=1\n";
const std::string kOisOut = "PROTOCOL=OIS\nTYPE=OUTGOING\nADDRESS=h:1\nINSTANCES=1\n";
const std::string kHttpOut = "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://h:1/p\nINSTANCES=1\n";
const std::string kHttpIn = "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=http://127.0.0.1:1/\nINSTANCES=1\n";
const std::string kSmtpOut = "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=mail.test:25\nINSTANCES=1\n";
const std::string kSmtpIn = "PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\nINSTANCES=1\n";
const std::string kGsmOut = "PROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\n";
std::string kMmsIn(const std::string &protocol)
{
    return "PROTOCOL=" + protocol + "\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\nINSTANCES=1\n";
}
// an MMS server that asks its clients for Basic credentials, with its instances
void takes_basic(connector_t *c)
{
    ASSERT_NE(c, nullptr);
    Block b(c);
    EXPECT_EQ(str(b->xauth), "BASIC");
    EXPECT_EQ(b->instances, 1);
}

// One section of CONNECTOR t, run once in verification mode (its result,
// a text it logs and one it must not log) and once in a normal start-up,
// after which check sees the connector (NULL when the section fails even
// then: a failure that does not depend on verification mode).
struct KeyCase {
    const char *what;
    std::string section;
    int verify;        // result of verification mode: 0 passes, 1 fails
    const char *line;  // a text the verification run logs ("" none checked)
    std::function<void(connector_t *)> check;
    const char *general = "";                // general keys before the section
    std::function<void()> answers = nullptr; // the neighbours' answers of each run
    const char *absent = "";                 // a text no line may hold
};

std::string foption(connector_t *c, int key)
{
    connector_pin_t pin{};
    connector_pin(c, &pin);
    std::string v = str(connector_foption_get(c, key));
    connector_unpin(&pin);
    return v;
}

// an integer option, default or forced; -1 when missing
int int_option(connector_t *c, int key, bool forced)
{
    connector_pin_t pin{};
    connector_pin(c, &pin);
    int v = forced ? connector_foption_getint(c, key, -1) : connector_option_getint(c, key, -1);
    connector_unpin(&pin);
    return v;
}

std::vector<std::string> calls_of(const char *func)
{
    std::vector<std::string> out;
    for (const auto &call : neighbours().calls(func))
        out.push_back(call.args);
    return out;
}

std::vector<std::pair<std::string, std::string>> pairs_of(const pbuf_t *list)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *r = (const replace_t *)pbuf_getat(list, i);
        out.emplace_back(std::string(r->oldstr.ptr ? r->oldstr.ptr : "", r->oldstr.len),
                         std::string(r->newstr.ptr ? r->newstr.ptr : "", r->newstr.len));
    }
    return out;
}

bool matches(const pcre2_code *code, const char *subject)
{
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
    int rc = pcre2_match(code, (PCRE2_SPTR)subject, PCRE2_ZERO_TERMINATED, 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
}

// the checks of a section that is built, and of one that fails in any mode
void made(connector_t *c)
{
    ASSERT_NE(c, nullptr);
}
void refused(connector_t *c)
{
    EXPECT_EQ(c, nullptr);
}

void CreateTestRunKeyCases(const std::vector<KeyCase> &cases,
                           const std::function<void()> &reset)
{
    for (const KeyCase &k : cases) {
        SCOPED_TRACE(k.what);
        for (int test : {1, 0}) {
            {
                Base base;
                neighbours().reset();
                if (k.answers)
                    k.answers();
                dynconf3_t *s = base.load(std::string("SSL_KEYFILE=@CERTS@/server.pem\n") +
                                          k.general + "CONNECTOR t <\n" + k.section + "\n>\n");
                ASSERT_NE(s, nullptr);
                zorvtest::LogCapture log(XLOG_DEBUG2);
                log.begin();
                int rc = connector_createall(s, 0, test);
                std::string lines = log.end();
                if (test) {
                    EXPECT_EQ(rc, k.verify) << lines;
                    if (*k.line) {
                        EXPECT_NE(lines.find(k.line), std::string::npos) << lines;
                    }
                    if (*k.absent) {
                        EXPECT_EQ(lines.find(k.absent), std::string::npos) << lines;
                    }
                } else {
                    EXPECT_EQ(rc, 0) << "outside verification mode a run never fails";
                    k.check(connector_getbyname("t"));
                }
            }
            reset();
        }
    }
}

TEST_F(CreateTest, KeysOfSessionsAccessAndAuthentication)
{
    const std::vector<KeyCase> cases = {
        // timing and the send window
        {"IDLETIMEOUT 20 with KEEPALIVE 30", kSmppOut + "KEEPALIVE=30\nIDLETIMEOUT=20", 1,
         "connector_createone: t The IDLETIMEOUT value (20) must be higher than the KEEPALIVE "
         "value (30), idletimeout will be changed to 40",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->idletimeout, 40);
             EXPECT_EQ(b->keepalive, 30);
         }},
        {"a KEEPALIVE at the top of the range raises IDLETIMEOUT to the top, not past it",
         kSmppOut + "KEEPALIVE=2147483647", 1, "idletimeout will be changed to 2147483647",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->idletimeout, INT_MAX);
         }},
        {"WINDOWSIZE 150 on UCP", kUcpOut + "WINDOWSIZE=150", 1,
         "connector_createone: t WINDOWSIZE can be at most 99 for a UCP connector. Lowering it "
         "to 99.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->opsmaxpending, 99);
             EXPECT_EQ(b->opsmaxoutstanding, 99);
         }},
        {"WINDOWSIZE 200 on CIMD2", kCimd2Out + "WINDOWSIZE=200", 1,
         "connector_createone: t WINDOWSIZE can be at most 127 for a CIMD2 connector. Lowering it "
         "to 127.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->opsmaxpending, 127);
             EXPECT_EQ(b->opsmaxoutstanding, 127);
         }},
        {"WINDOWSIZE 127 on CIMD2", kCimd2Out + "WINDOWSIZE=127", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->opsmaxoutstanding, 127);
         }},
        {"WINDOWSIZE 150 on SMPP", kSmppOut + "WINDOWSIZE=150", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->opsmaxpending, 150);
             EXPECT_EQ(b->opsmaxoutstanding, 150);
         }},
        {"WINDOWSIZE 150 on HTTP", kHttpOut + "WINDOWSIZE=150", 1,
         "connector_createone: t WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->opsmaxpending, 1);
             EXPECT_EQ(b->opsmaxoutstanding, 1);
         }},
        {"WINDOWSIZE auto on OIS", kOisOut + "WINDOWSIZE=auto", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_TRUE(flags_of(c, 1) & CONN_F2_WINDOWSIZE_AUTO);
             EXPECT_EQ(Block(c)->opsmaxpending, 1);
         }},
        {"WINDOWSIZE auto on HTTP", kHttpOut + "WINDOWSIZE=auto", 1,
         "connector_createone: t WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_FALSE(flags_of(c, 1) & CONN_F2_WINDOWSIZE_AUTO);
         }},
        {"WINDOWSIZE without digits", kSmppOut + "WINDOWSIZE=many", 1,
         "connector_createone: Connector t has non-numeric parameter `WINDOWSIZE': `many'",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->opsmaxpending, 1);
         }},
        {"WINDOWSIZE wins over OPS_MAXPENDING", kSmppOut + "OPS_MAXPENDING=20\nWINDOWSIZE=5", 0,
         "connector_createone: t OPS_MAXPENDING is obsolete. Please use WINDOWSIZE instead.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->opsmaxpending, 5);
             EXPECT_EQ(b->opsmaxoutstanding, 5);
         }},
        {"MSGDELAY in tenths of a second", kSmppOut + "MSGDELAY=5", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->msgdelay, 500);
         }},
        {"a MSGDELAY whose milliseconds pass the int range is capped", kSmppOut + "MSGDELAY=30000000",
         0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->msgdelay, INT_MAX);
         }},
        {"MESSAGELENGTH past the int range is capped, not wrapped to 160",
         kSmppOut + "MESSAGELENGTH=4294967456", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->messagelength, INT_MAX);
             EXPECT_EQ(b->maxmessagelength, INT_MAX);
         }},
        {"MODE TX", kSmppOut + "MODE=TX", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->mode, 1);
         }},
        {"MODE RX", kSmppOut + "MODE=RX", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->mode, 2);
         }},
        {"MODE TRX", kSmppOut + "MODE=TRX", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->mode, 3);
         }},
        {"MODE unknown", kSmppOut + "MODE=BOTH", 1,
         "connector_createone: Unrecognized MODE setting `BOTH' on connector t", refused},
        {"MODEM with INSTANCES 3", "PROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=3\nMODEM=/dev/ttyS1", 0,
         "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->instances, 1);
             EXPECT_EQ(b->conntype, CONNECTOR_CONNTYPE_MODEM);
             EXPECT_EQ(str(b->modem), "/dev/ttyS1");
             EXPECT_EQ(b->persistent_instances, 1);
         }},
        {"INITSTRING without MODEM", kGsmOut + "INITSTRING=ATZ", 1,
         "connector_createone: t INITSTRING only supported for MODEM connectors",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(str(Block(c)->initstring), "ATZ");
         }},
        {"MODEM_BPS the serial line does not know", kGsmOut + "MODEM=/dev/ttyS1\nMODEM_BPS=12345", 1,
         "connector_createone: Connector t has invalid MODEM_BPS value 12345, using the default "
         "9600",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->modem_bps, 9600);
         }},
        {"KEEPALIVE on a protocol without keep-alive",
         "PROTOCOL=QAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\nKEEPALIVE=30\nIDLETIMEOUT=60", 0,
         "connector_createone: option KEEPALIVE is not supported for protocol QAP on connector t",
         made},
        {"LOGDB_EVENTS LOGIN,MESSAGE", kSmppOut + "LOGDB_EVENTS=LOGIN,MESSAGE", 0,
         "connector_createone: connector t uses LOGDB_EVENTS mask 0x00003ffc",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->logdb_mask, 0x3ffc);
         }},
        {"LOGDB_EVENTS CONNECT, LOGIN", kSmppOut + "LOGDB_EVENTS=CONNECT, LOGIN", 0,
         "connector_createone: connector t uses LOGDB_EVENTS mask 0x0000000f",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->logdb_mask, 0xf);
         }},
        {"ERROR_LIMIT 60", kSmppOut + "ERROR_LIMIT=60", 1,
         "connector_createone: t ERROR_LIMIT value `60' is not in the form `interval:maxcount'",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->error_limit_interval, 0);
             EXPECT_EQ(b->error_limit_maxcount, 0);
         }},
        {"ERROR_LIMIT that does not parse", kSmppOut + "ERROR_LIMIT=soon", 1,
         "connector_createone: t Can't parse ERROR_LIMIT value `soon'", made},
        {"ERROR_LIMIT 1m:5", kSmppOut + "ERROR_LIMIT=1m:5", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->error_limit_interval, 60);
             EXPECT_EQ(b->error_limit_maxcount, 5);
         }},
        {"FLOOD 60", kSmppOut + "FLOOD=60", 1, "flood_from_string: parse `60'", refused},
        {"FLOOD 60:10", kSmppOut + "FLOOD=60:10", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             ASSERT_NE(b->flood_filter, nullptr);
             EXPECT_EQ(b->flood_filter->interval, 60);
             EXPECT_EQ(b->flood_filter->count, 11);
         }},
        {"THROUGHPUT with THROUGHPUT_OUT", kSmppOut + "THROUGHPUT=10\nTHROUGHPUT_OUT=20", 0,
         "connector_createone: t setting outgoing THROUGHPUT to 20",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(throttle_getspeed(b->throttle, THROTTLETYPE_RECEIVE), 10);
             EXPECT_EQ(throttle_getspeed(b->throttle, THROTTLETYPE_SEND), 20);
         }},
        {"FAILOVER_ALL with FAILOVER_ALL_TO_SELF", kSmppOut + "FAILOVER_ALL=t\nFAILOVER_ALL_TO_SELF=1",
         1,
         "connector_createone: t Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually "
         "exclusive, and can't both be set. FAILOVER_ALL ignored.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->failover_all, nullptr);
             EXPECT_TRUE(flags_of(c, 1) & CONN_F2_FAILOVER_ALL_TO_SELF);
         }},
        // CSM and what needs it
        {"DLR_TO_SAME_IP without CSM", kSmppIn + "DLR_TO_SAME_IP=1", 1,
         "connector_createone: t can not use DLR_TO_SAME_IP, as that requires CSM which is not set",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(flags_of(c, 2) & (CONN_F3_CSM | CONN_F3_DLR_TO_SAME_IP),
                       CONN_F3_DLR_TO_SAME_IP);
         }},
        {"DLR_TO_SAME_IP on a protocol without CSM", kSmtpIn + "DLR_TO_SAME_IP=1\nCSM=1", 1,
         "connector_createone: t can not use DLR_TO_SAME_IP, as that requires CSM which is not "
         "supported for SMTP",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_FALSE(flags_of(c, 2) & CONN_F3_CSM);
         }},
        {"DLR_TO_SAME_IP with CSM", kSmppIn + "CSM=1\nDLR_TO_SAME_IP=1", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             int both = CONN_F3_CSM | CONN_F3_DLR_TO_SAME_IP;
             EXPECT_EQ(flags_of(c, 2) & both, both);
         }},
        {"PROXY without CSM", kSmppIn + "PROXY=a", 1,
         "connector_createone: t can not relay its clients' logins under PROXY without CSM, which "
         "is not set: set CSM here and on the partner connectors, or use PROXYRAW",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_NE(Block(c)->proxies, nullptr);
         }},
        {"PROXY with CSM", kSmppIn + "CSM=1\nPROXY=a", 0, "", made},
        {"PROXYRAW without CSM", kSmppIn + "PROXYRAW=a", 0, "", made},
        {"CSM on HTTP-JSON is cleared", "PROTOCOL=HTTP-JSON\nTYPE=OUTGOING\nADDRESS=http://h:1/\nCSM=1",
         0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_FALSE(flags_of(c, 2) & CONN_F3_CSM);
         }},
        {"CSM with MESSAGES_PER_REQUEST 2 is cleared", kHttpOut + "MESSAGES_PER_REQUEST=2\nCSM=1", 0,
         "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_FALSE(flags_of(c, 2) & CONN_F3_CSM);
             EXPECT_EQ(Block(c)->messages_per_request, 2);
         }},
        // authentication
        {"XAUTH NTLM on SMTP", kSmtpOut + "USERNAME=u\nPASSWORD=p\nXAUTH=NTLM", 1,
         "connector_createone: Invalid XAUTH=NTLM for connector t, forcing CRAM-MD5",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(str(Block(c)->xauth), "CRAM-MD5");
         }},
        {"XAUTH NTLM on UCP", kUcpOut + "XAUTH=NTLM", 1, "connector_createone: t Invalid xauth NTLM",
         refused},
        {"XAUTH digest on HTTP", kHttpOut + "USERNAME=u\nXAUTH=digest", 1,
         "connector_createone: Invalid XAUTH=digest for connector t, forcing BASIC",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(str(Block(c)->xauth), "BASIC");
         }},
        {"an empty XAUTH on HTTP is BASIC", kHttpOut + "USERNAME=u\nXAUTH=", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(str(Block(c)->xauth), "BASIC");
         }},
        {"OUTGOING SMTP with user, password and port 587 logs in with LOGIN",
         "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=mail.test:587\nINSTANCES=1\nUSERNAME=u\nPASSWORD=p",
         0,
         "connector_createone: No XAUTH given for connector t, defaulting to LOGIN as TLS is set.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(str(b->xauth), "LOGIN");
             EXPECT_EQ(b->instances, 1);
         }},
        {"OUTGOING SMTP with a user name and no TLS", kSmtpOut + "USERNAME=u\nPASSWORD=p", 1,
         "connector_createone: Must use XAUTH for t when USERNAME present. Using default CRAM-MD5.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(str(b->xauth), "CRAM-MD5");
             EXPECT_EQ(b->instances, 1);
         }},
        {"XAUTHUSERNAME without XAUTHPASSWORD", kHttpOut + "XAUTHUSERNAME=x", 1,
         "connector_createone: Must use XAUTHPASSWORD for t when XAUTHUSERNAME present. "
         "Connector disabled.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->instances, 0);
             EXPECT_EQ(str(b->xauth), "");
             EXPECT_EQ(str(b->authusername), "x");
         }},
        {"XAUTHUSERNAME with PASSWORD", kHttpOut + "XAUTHUSERNAME=x\nXAUTHPASSWORD=y\nPASSWORD=p", 1,
         "connector_createone: PASSWORD ignored for t when XAUTHUSERNAME/XAUTHPASSWORD present.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->instances, 1);
         }},
        {"XAUTHUSERNAME with a colon", kHttpOut + "XAUTHUSERNAME=a:b\nXAUTHPASSWORD=c", 1,
         "connector_createone: Invalid character in XAUTHUSERNAME a:b, connector t", refused},
        {"XAUTH without a login", kHttpOut + "XAUTH=BASIC", 1,
         "connector_createone: Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for t "
         "when XAUTH present. Connector disabled.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->instances, 0);
         }},
        {"CMGPAP without XAUTH", "PROTOCOL=CMGPAP\nTYPE=OUTGOING\nADDRESS=http://u:p@h:1/c\nINSTANCES=1",
         1, "connector_createone: Must use XAUTH for CMGPAP connector t. Connector disabled.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->instances, 0);
         }},
        {"an INCOMING connector with XAUTH and no accounts", kHttpIn + "XAUTH=BASIC", 1,
         "connector_createone: Must use USERS/USERDB for t when XAUTH present. Connector disabled.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->instances, 0);
         }},
        {"an INCOMING SMTP connector with accounts and no XAUTH", kSmtpIn + "USERS=users.txt", 1,
         "connector_createone: Must use XAUTH for t when USERS/USERDB present. Using default "
         "CRAM-MD5.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(str(b->xauth), "CRAM-MD5");
             EXPECT_EQ(b->instances, 1);
         }},
        // the MMS servers likewise take Basic, one row per protocol
        {"an INCOMING MM7 connector with accounts and no XAUTH", kMmsIn("MM7") + "USERS=users.txt", 1,
         "connector_createone: Must use XAUTH for t when USERS/USERDB present. Using default BASIC.",
         takes_basic},
        {"an INCOMING PAP connector with accounts and no XAUTH", kMmsIn("PAP") + "USERDB=db", 1,
         "connector_createone: Must use XAUTH for t when USERS/USERDB present. Using default BASIC.",
         takes_basic},
        {"an INCOMING MM1 connector with accounts and no XAUTH", kMmsIn("MM1") + "USERS=users.txt", 1,
         "connector_createone: Must use XAUTH for t when USERS/USERDB present. Using default BASIC.",
         takes_basic},
        {"an INCOMING EAIF connector with accounts and no XAUTH", kMmsIn("EAIF") + "USERS=users.txt",
         1, "connector_createone: Must use XAUTH for t when USERS/USERDB present. Using default BASIC.",
         takes_basic},
        {"an INCOMING MM7 connector with accounts and XAUTH", kMmsIn("MM7") + "USERS=users.txt\nXAUTH=",
         0, "", takes_basic, "", nullptr, "Must use XAUTH"},
        {"an INCOMING MM7 connector without accounts", kMmsIn("MM7"), 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->xauth, nullptr);
         }},
        // accounts and access
        {"USERS with USERDB", kSmppIn + "USERS=users.txt\nUSERDB=db", 1,
         "connector_createone: Can't use both USERS and USERDB in connector <t>", refused},
        {"USERS and USERDB with USERDB_FORCE: the database wins",
         kSmppIn + "USERS=users.txt\nUSERDB=db\nUSERDB_FORCE=forced", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             auto dbs = calls_of("connector_set_userdb");
             ASSERT_EQ(dbs.size(), 1u);
             EXPECT_NE(dbs[0].find("\"forced\""), std::string::npos) << dbs[0];
             EXPECT_TRUE(calls_of("accessuser_load").empty());
         }},
        {"USERS_FORCE over USERS and USERDB", kSmppIn + "USERS=users.txt\nUSERDB=db\nUSERS_FORCE=charges.txt",
         0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             auto files = calls_of("accessuser_load");
             ASSERT_EQ(files.size(), 1u);
             EXPECT_NE(files[0].find("/charges.txt\""), std::string::npos) << files[0];
             EXPECT_TRUE(calls_of("connector_set_userdb").empty());
         }},
        {"a users file that loads with errors", kSmppIn + "USERS=users.txt", 1,
         "connector_createone: Errors when loading the users file ", made, "",
         [] { neighbours().answer("accessuser_load", -1); }},
        {"USERS on an OUTGOING connector", kSmppOut + "USERS=users.txt", 1,
         "connector_valid_option: connector `t' has option `USERS', which can only be used with "
         "incoming connectors",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_TRUE(calls_of("accessuser_load").empty());
         }},
        // accounts in a database: the two keys that batch their reads and
        // charges are named at INFO while one is missing
        {"USERDB without the batching keys", kSmppIn + "USERDB=db", 0,
         "connector_createone: Connector t keeps its accounts in a database without "
         "CACHE_USER_READS and BATCH_USER_UPDATES: every message reads its account's row and "
         "commits its charges at once; a busy gateway sets CACHE_USER_READS and "
         "BATCH_USER_UPDATES (docs/configuration.md, \"The database\")\n",
         made},
        {"USERDB_FORCE with CACHE_USER_READS", kSmppIn + "USERDB_FORCE=db\nCACHE_USER_READS=1", 0,
         "connector_createone: Connector t keeps its accounts in a database without "
         "BATCH_USER_UPDATES: every message commits its charges at once;",
         made},
        {"USERDB with BATCH_USER_UPDATES", kSmppIn + "USERDB=db\nBATCH_USER_UPDATES=1", 0,
         "connector_createone: Connector t keeps its accounts in a database without "
         "CACHE_USER_READS: every message reads its account's row;",
         made},
        {"USERDB with both batching keys",
         kSmppIn + "USERDB=db\nCACHE_USER_READS=1\nBATCH_USER_UPDATES=1", 0, "", made, "",
         nullptr, "keeps its accounts"},
        {"a users file needs neither", kSmppIn + "USERS=users.txt", 0, "", made, "", nullptr,
         "keeps its accounts"},
        {"neither USERS nor USERDB", kSmppIn, 0,
         "connector_createone: Connector t has neither USERS nor USERDB set, access does not "
         "require authentication. Consider restricting access using the ACCESS option.",
         made},
        {"ACCESS without accounts", kSmppIn + "ACCESS=127.0.0.1\nACCESS=10.0.0.0/8", 0,
         "connector_createone: Connector t has neither USERS nor USERDB set, access does not "
         "require authentication.\n",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_NE(Block(c)->aah, nullptr);
             auto parsed = calls_of("ipaccess_parse_vbufs");
             ASSERT_EQ(parsed.size(), 1u);
         },
         "", nullptr, "Consider restricting"},
        {"a UCP user name with /", kUcpOut + "USERNAME=a/b", 1,
         "connector_createone: t UCP usernames can't contain '/' characters", refused},
        {"a CIMD2 user name with a tab", "PROTOCOL=CIMD2\nTYPE=OUTGOING\nADDRESS=h:1\nUSERNAME=a\tb",
         1, "connector_createone: t CIMD2 usernames can't contain tab characters", refused},
        {"USERNAME and PASSWORD replace those of the address",
         "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://url:pw@h:1/p\nUSERNAME=key\nPASSWORD=kpw", 0,
         "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(option(c, QAP_OPTION_USERNAME), "key");
             EXPECT_EQ(option(c, QAP_OPTION_PASSWORD), "kpw");
         }},
        {"an OIS password is padded to 6 characters", kOisOut + "PASSWORD=abc", 0,
         "connector_createone: t OIS password must be 6 characters, padding with space",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(option(c, QAP_OPTION_PASSWORD), "abc   ");
         }},
        {"SYSTEM_ID is the INCOMING SMPP login", kSmppIn + "SYSTEM_ID=zorv\nSYSTEMTYPE=gw", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(option(c, QAP_OPTION_USERNAME), "zorv");
             EXPECT_EQ(option(c, QAP_OPTION_SYSTEMTYPE), "gw");
         }},
        {"LOCALDOMAINS alone", kSmtpIn + "LOCALDOMAINS=zorv.test", 1,
         "connector_createone: Connector t must use both LOCALDOMAINS and LOCALIPS, or neither",
         refused},
        {"LOCALDOMAINS and LOCALIPS",
         kSmtpIn + "LOCALDOMAINS=a.test, b.test c.test\nLOCALIPS=127.0.0.1/8, ::1", 0,
         "connector_parsedomains: Add local domain b.test",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             ASSERT_EQ(pbuf_size(b->localdomains), 3);
             EXPECT_EQ(str((const char *)pbuf_getat(b->localdomains, 2)), "c.test");
             EXPECT_NE(b->localips, nullptr);
             auto adds = calls_of("ipaccess_add");
             ASSERT_EQ(adds.size(), 2u);
             EXPECT_NE(adds[0].find("\"127.0.0.1\", 8"), std::string::npos) << adds[0];
             EXPECT_NE(adds[1].find("\"::1\", -1"), std::string::npos) << adds[1];
         }},
        {"LOCALIPS with a host name", kSmtpIn + "LOCALDOMAINS=a.test\nLOCALIPS=10.0.0.1 host", 1,
         "connector_parseips: Parse error at pos 9 in `10.0.0.1 host'", refused},
        {"LOCALIPS the IP list refuses", kSmtpIn + "LOCALDOMAINS=a.test\nLOCALIPS=10.0.0.300", 1,
         "connector_parseips: Can't parse address 10.0.0.300", refused, "",
         [] { neighbours().answer("ipaccess_add", -1); }},
        {"LOCALIPS without an entry", kSmtpIn + "LOCALDOMAINS=a.test\nLOCALIPS=, ,", 1,
         "connector_parseips: parsing local ips `, ,'", refused},
        {"DOMAIN missing on an MX connector", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=MX", 1,
         "connector_createone: Missing default domain for MX connector t", made},
        // protocol values
        {"INTERFACEVERSION 33", kSmppOut + "INTERFACEVERSION=33", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->interfaceversion, 33);
             EXPECT_TRUE(flags_of(c, 0) & CONN_F_HEXID);
             EXPECT_EQ(flags_of(c, 1) & (CONN_F2_HEXID | CONN_F2_INTERFACEVERSION), CONN_F2_HEXID | CONN_F2_INTERFACEVERSION);
         }},
        {"INTERFACEVERSION 0x34", kSmppOut + "INTERFACEVERSION=0x34", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->interfaceversion, 0x34);
             EXPECT_FALSE(flags_of(c, 0) & CONN_F_HEXID);
             EXPECT_EQ(flags_of(c, 1) & (CONN_F2_HEXID | CONN_F2_INTERFACEVERSION), CONN_F2_INTERFACEVERSION);
         }},
        {"INTERFACEVERSION abc", kSmppOut + "INTERFACEVERSION=abc", 1,
         "connector_createone: t INTERFACEVERSION value should be `33', `34' or `50' (without "
         "the quotes)",
         refused},
        {"INTERFACEVERSION of MM7", "PROTOCOL=MM7\nTYPE=OUTGOING\nADDRESS=http://h:1/\nINTERFACEVERSION=REL-6",
         0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(str(Block(c)->interfaceversion_str), "REL-6");
         }},
        {"USSD_SERVICE_OP 300", kSmppOut + "USSD_SERVICE_OP=300", 1,
         "connector_createone: t Value 300 for USSD_SERVICE_OP is invalid, must be between 0 and "
         "255.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->smpp_ussd_service_op, -1);
         }},
        {"QUOTEDSUBJECT of 3 characters", kSmtpOut + "QUOTEDSUBJECT=<<<", 1,
         "connector_createone: Invalid value for QUOTEDSUBJECT, must be a string with 2 "
         "characters",
         refused},
        {"PROXY", kSmppIn + "CSM=1\nPROXY=a b,c/LB", 0, "proxy_parse: add final entry for c",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             ASSERT_NE(b->proxies, nullptr);
             ASSERT_EQ(pbuf_size(b->proxies->entries), 3);
             EXPECT_EQ(str(((proxyentry_t *)pbuf_getat(b->proxies->entries, 1))->name), "b");
             EXPECT_EQ(b->proxies->flags, PROXYCONFIG_LB);
             EXPECT_TRUE(flags_of(c, 0) & CONN_F_CMR);
         }},
        {"PROXYRAW replaces PROXY", kSmppIn + "PROXY=a\nPROXYRAW=b,c", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             ASSERT_NE(b->proxies, nullptr);
             ASSERT_EQ(pbuf_size(b->proxies->entries), 2);
             EXPECT_EQ(b->proxies->flags, PROXYCONFIG_RAW | PROXYCONFIG_ROUNDROBIN);
         }},
        {"PROXY on an OUTGOING connector", kUcpOut + "PROXY=a", 1,
         "connector_valid_option: connector `t' has option `PROXY', which can only be used with "
         "incoming connectors",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->proxies, nullptr);
             EXPECT_FALSE(flags_of(c, 0) & CONN_F_CMR);
         }},
        {"a DLL connector without LIBRARY", "PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=0", 1,
         "connector_createone: No LIBRARY specified for DLL connector t, exiting", refused},
        {"a DLL connector with INSTANCES 0 binds nothing", "PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=0\nLIBRARY=handler.so",
         0, "", made},
    };
    CreateTestRunKeyCases(cases, [] {
        clear_registry();
        connector_init();
    });
}

TEST_F(CreateTest, KeysOfMessageHandling)
{
    // the output encodings and the default output charset a case leaves
    auto out_charsets = [](int encodings, int charcode) {
        return [=](connector_t *c) {
            ASSERT_NE(c, nullptr);
            Block b(c);
            EXPECT_EQ(b->supported_output_encodings, encodings);
            EXPECT_EQ(b->default_charcode_text_out, charcode);
        };
    };
    const std::vector<KeyCase> cases = {
        // text charsets
        {"DEFAULT_CHARCODE_TEXT 3 on SMPP", kSmppOut + "DEFAULT_CHARCODE_TEXT=3", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->default_charcode_text_in, 3);
             EXPECT_EQ(b->default_charcode_text_in_soft, 3);
             EXPECT_EQ(b->default_charcode_text_out, 3);
             EXPECT_EQ(b->supported_output_encodings, 0x30);
             EXPECT_TRUE(flags_of(c, 1) & CONN_F2_CHARCODE_CONVERT);
         }},
        {"DEFAULT_CHARCODE_TEXT_OUT 4 on SMPP", kSmppOut + "DEFAULT_CHARCODE_TEXT_OUT=4", 1,
         "connector_createone: Connector t has invalid value 4 for DEFAULT_CHARCODE_TEXT/_OUT. "
         "The only valid values for protocol SMPP are GSM7 and LATIN1.",
         out_charsets(0x10, CHARCODE_GSM7),
         "", nullptr, "keeps the output encodings"},
        // a refused charset that would leave nothing to send with: the
        // protocol's encodings stay (else every text went out empty)
        {"DEFAULT_CHARCODE_TEXT_OUT UCS2 on HTTP", kHttpOut + "DEFAULT_CHARCODE_TEXT_OUT=UCS2", 1,
         "connector_createone: Connector t keeps the output encodings of protocol HTTP: "
         "DEFAULT_CHARCODE_TEXT/_OUT 4 would leave none.",
         out_charsets(0x28, CONN_UNSET)},
        {"DEFAULT_CHARCODE_TEXT_OUT UTF8 on UCP", kUcpOut + "DEFAULT_CHARCODE_TEXT_OUT=UTF8", 1,
         "connector_createone: Connector t keeps the output encodings of protocol UCP: "
         "DEFAULT_CHARCODE_TEXT/_OUT 32 would leave none.",
         out_charsets(0x11, CHARCODE_GSM7)},
        {"DEFAULT_CHARCODE_TEXT_IN 32 on HTTP", kHttpIn + "DEFAULT_CHARCODE_TEXT_IN=32", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->default_charcode_text_in, CHARCODE_UTF8);
             EXPECT_EQ(b->default_charcode_text_in_soft, CONN_UNSET);
             EXPECT_TRUE(flags_of(c, 1) & CONN_F2_CHARCODE_CONVERT);
         }},
        {"DEFAULT_CHARCODE_TEXT_IN 32 on SMPP", kSmppOut + "DEFAULT_CHARCODE_TEXT_IN=UTF8", 1,
         "connector_createone: Connector t has invalid value 32 for DEFAULT_CHARCODE_TEXT/_IN. "
         "The only valid values for protocol SMPP are GSM7 and LATIN1.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->default_charcode_text_in, CONN_UNSET);
             EXPECT_EQ(b->default_charcode_text_in_soft, CHARCODE_GSM7);
         }},
        {"CHARCODE_CONVERT 0 has the last word", kSmppOut + "DEFAULT_CHARCODE_TEXT=3\nCHARCODE_CONVERT=0",
         0, "connector_createone: t convert? no default_out 3 force_charcode 0 in_soft 3",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_FALSE(flags_of(c, 1) & CONN_F2_CHARCODE_CONVERT);
             EXPECT_EQ(Block(c)->default_charcode_text_out, 3);
         }},
        {"UTF-8 out on HTTP", kHttpOut + "DEFAULT_CHARCODE_TEXT_OUT=UTF8", 0, "",
         out_charsets(0x08, CHARCODE_UTF8)},
        {"UCS-2 out on YXE", "PROTOCOL=YXE\nTYPE=OUTGOING\nADDRESS=bin/x\nDEFAULT_CHARCODE_TEXT_OUT=UCS2",
         0, "",
         out_charsets(0x110, CHARCODE_UCS2)},
        {"HTTP-DYNAMIC sends UTF-8", "PROTOCOL=HTTP-DYNAMIC\nTYPE=OUTGOING\nADDRESS=http://h:1/", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->default_charcode_text_out, CHARCODE_UTF8);
             EXPECT_TRUE(flags_of(c, 1) & CONN_F2_CHARCODE_CONVERT);
         }},
        {"the general DEFAULT_CHARCODE_TEXT turns conversion on", kHttpOut, 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_TRUE(flags_of(c, 1) & CONN_F2_CHARCODE_CONVERT);
             EXPECT_EQ(Block(c)->default_charcode_text_out, CONN_UNSET);
         },
         "DEFAULT_CHARCODE_TEXT=LATIN1\n"},
        {"mapping flags", kSmppOut + "BINARYMAPPING=1", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(flags_of(c, 0) & (CONN_F_NOBINARYMAPPING | CONN_F_NOUCS2MAPPING),
                       CONN_F_NOUCS2MAPPING);
         }},
        {"a MAPPING that does not load", kSmppOut + "MAPPING=mapping.txt", 1, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->mapping, nullptr);
         }},
        {"a MAPPING that loads", kSmppOut + "MAPPING=mapping.txt", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_NE(Block(c)->mapping, nullptr);
         },
         "", [] { neighbours().answer("mapping_load", (intptr_t)zorv_calloc(1, 8)); }},
        {"CDMA sets both its bits", kSmppOut + "CDMA=1", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(flags_of(c, 0) & (CONN_F_CDMA | CONN_F_UDHVIAOPTIONAL),
                       CONN_F_CDMA | CONN_F_UDHVIAOPTIONAL);
         }},
        {"CDMA on UCP", kUcpOut + "CDMA=1", 1,
         "connector_valid_option: connector `t' has option `CDMA', which can only be used with "
         "the protocols SMPP",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_FALSE(flags_of(c, 0) & CONN_F_CDMA);
         }},
        // addresses
        {"REPLACEPREFIX values",
         kSmppOut + "REPLACEPREFIX=0/46, 00/\nREPLACEPREFIX=a\\,b/c\nREPLACEPREFIX_IN=abc\n"
                    "REPLACEPREFIX_SOURCEADDR=1/2/3\nREPLACEPREFIX_SOURCEADDR_IN=12/3\\",
         0, "connector_parsereplaceentry: Add `0' -> `46'",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             using P = std::pair<std::string, std::string>;
             EXPECT_EQ(pairs_of(b->replacements),
                       (std::vector<P>{{"0", "46"}, {"00", ""}, {"a,b", "c"}}));
             EXPECT_EQ(b->replacements_in, nullptr);
             EXPECT_EQ(pairs_of(b->replacements_source), (std::vector<P>{{"1", "2"}}));
             // the trailing backslash ends the entry: no byte past the value
             EXPECT_EQ(pairs_of(b->replacements_source_in), (std::vector<P>{{"12", "3"}}));
         }},
        {"VALID_DESTADDR_IN with two values", kSmppIn + "VALID_DESTADDR_IN=46[0-9]+\nVALID_DESTADDR_IN=4770",
         0, "connector_compile_regexplist: t valid destaddr `4770'",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             ASSERT_NE(b->valid_destaddr_in, nullptr);
             const struct {
                 const char *address;
                 bool valid;
             } addresses[] = {{"46701234567", true}, {"4770", true},      {"4771000", false},
                              {"0046701234", false}, {"+46701234", false}, {"", false}};
             for (const auto &a : addresses)
                 EXPECT_EQ(matches(b->valid_destaddr_in, a.address), a.valid) << a.address;
         }},
        {"VALID_DESTADDR_IN that does not compile", kSmppIn + "VALID_DESTADDR_IN=46(", 1,
         "connector_compile_regexplist: t compiled regexp `(46()' failed: error `", refused},
        {"MASQUERADE ABCDE:4", kSmppOut + "MASQUERADE=ABCDE:4", 0,
         "connector_createone: Connector t uses masquerade key ***, with prefix length 4",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(str(b->masqkey), "ABCDE");
             EXPECT_EQ(b->prefixlength, 4);
         },
         "", nullptr, "ABCDE"},
        {"MASQUERADE ABCDE", kSmppOut + "MASQUERADE=ABCDE", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->prefixlength, 0);
         }},
        {"MASQUERADE ABCD", kSmppOut + "MASQUERADE=ABCD", 1,
         "connector_createone: Connector t, MASQUERADE key must be 5 characters long.", refused},
        {"MASQUERADE ABCDE:", kSmppOut + "MASQUERADE=ABCDE:", 1,
         "connector_createone: Connector t, MASQUERADE key has invalid length part.", refused},
        {"forced and default addresses",
         kSmppOut + "FORCE_DESTADDR=4670\nFORCE_SOURCEADDRTON_IN=5\nDEFAULT_SOURCEADDR=zorv\n"
                    "DEFAULT_DESTADDRNPI_IN=9\nDEFAULT_SOURCEADDRTON=2\nAUTOMATICTONNPI=1",
         0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             const addressinfo_t *a = b->addressinfo;
             EXPECT_EQ(str(a[CONN_ADDR_FORCED + CONN_ADDR_DEST + CONN_ADDR_OUT].address), "4670");
             EXPECT_EQ(a[CONN_ADDR_FORCED + CONN_ADDR_SOURCE + CONN_ADDR_IN].ton, 5);
             EXPECT_EQ(str(a[CONN_ADDR_DEFAULT + CONN_ADDR_SOURCE + CONN_ADDR_OUT].address), "zorv");
             EXPECT_EQ(a[CONN_ADDR_DEFAULT + CONN_ADDR_DEST + CONN_ADDR_IN].npi, 9);
             EXPECT_EQ(a[CONN_ADDR_DEFAULT + CONN_ADDR_DEST + CONN_ADDR_OUT].ton, 1);
             // the automatic default follows the outgoing default source
             EXPECT_EQ(b->autotonnpi_default_ton, 2);
             EXPECT_EQ(b->autotonnpi_default_npi, 0);
             EXPECT_EQ(b->autotonnpi_shortcode_ton, 3);
             EXPECT_TRUE(flags_of(c, 0) & CONN_F_AUTOMATICTONNPI);
         }},
        {"the address substitutions of an incoming mail connector", kSmtpIn, 0,
         "connector_createone: t using default REGEXP_SOURCEADDR_IN `s/@.*//'",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             auto appended = calls_of("sublist_append");
             ASSERT_EQ(appended.size(), 2u);
             EXPECT_NE(appended[1].find("\"s/@.*//\""), std::string::npos) << appended[1];
         }},
        {"SATPOOL_CREATE unknown", kSmppOut + "SATPOOL_CREATE=p1", 1,
         "connector_createone: Connector t, can't find satpool p1", refused},
        {"SATPOOL_LOOKUP keeps the place of an unknown pool", kSmppOut + "SATPOOL_LOOKUP=p1\nSATPOOL_LOOKUP=p2",
         0, "connector_findsatpools: t can't find SAT pool p2",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             ASSERT_EQ(pbuf_size(b->satpool_lookup), 2);
             EXPECT_EQ(pbuf_getat(b->satpool_lookup, 1), nullptr);
         }},
        // message options
        {"default and forced options",
         kSmppOut + "REQUIREPREFIX=46\nREMOVEPREFIX=00\nSUBJECT=s\nFORCE_MESSAGE=m\nFORCE_PRIORITY=2\n"
                    "DLREXPIRES=3600\nTCPSOURCEPORT=4000\nFORCE_SERVICETYPE\nDEFAULT_DLRADDRESS=d",
         0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(option(c, QAP_OPTION_REQUIREPREFIX), "46");
             EXPECT_EQ(option(c, QAP_OPTION_REMOVEPREFIX), "00");
             EXPECT_EQ(option(c, QAP_OPTION_SUBJECT), "s");
             EXPECT_EQ(int_option(c, QAP_OPTION_DLREXPIRES, false), 3600);
             EXPECT_EQ(int_option(c, QAP_OPTION_TCPSOURCEPORT, false), 4000);
             EXPECT_EQ(option(c, QAP_OPTION_DLRADDRESS), "d");
             EXPECT_EQ(foption(c, QAP_OPTION_MESSAGE), "m");
             EXPECT_EQ(int_option(c, QAP_OPTION_PRIORITY, true), 2);
             EXPECT_EQ(foption(c, QAP_OPTION_SERVICETYPE), "");
         }},
        {"DEFAULT_MSGTYPE unknown", kSmppOut + "DEFAULT_MSGTYPE=TELEX", 1,
         "connector_createone: t Unrecognized DEFAULT_MSGTYPE `TELEX'",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->default_msgtype, QAP_MSGTYPE_NORMAL);
         }},
        {"PARSEMESSAGE with DEFAULT_MSGTYPE EMAIL", kSmtpIn + "PARSEMESSAGE=x\nDEFAULT_MSGTYPE=EMAIL",
         0, "connector_createone: Can't use PARSEMESSAGE with DEFAULT_MSGTYPE=EMAIL",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->instances, 0);
         }},
        // long messages and validity
        {"LONGMESSAGE 0", kSmppOut + "LONGMESSAGE=0", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->longmessage, 1);
         }},
        {"LONGMESSAGE 300", kSmppOut + "LONGMESSAGE=300", 0,
         "connector_createone: Value 300 for LONGMESSAGE on connector t too large, set to 255.",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(b->longmessage, 255);
             EXPECT_EQ(b->maxmessagelength, 255 * 160);
         }},
        {"LONGMODE FOO", kSmppOut + "LONGMODE=FOO", 1,
         "connector_createone: Unrecognized LONGMODE setting `FOO' on connector t", refused},
        {"LONGMODE REJECT", kSmppOut + "LONGMODE=REJECT", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->longmode, QAP_LONGMODE_REJECT);
         }},
        {"an empty FORCE_VP", kSmppOut + "FORCE_VP=", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->force_vp, -2);
         }},
        {"a FORCE_VP that is no number", kSmppOut + "FORCE_VP=soon", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->force_vp, CONN_UNSET);
         }},
        {"FORCE_VP 1440", kSmppOut + "FORCE_VP=1440", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->force_vp, 1440);
         }},
        // delivery reports
        {"DLR_TEXT_FORMAT 7", kSmppOut + "DLR_TEXT_FORMAT=7", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->dlr_text_format, 7);
         }},
        {"DLR_TEXT_FORMAT 8", kSmppOut + "DLR_TEXT_FORMAT=8", 1,
         "connector_createone: Invalid option value for DLR_TEXT_FORMAT on connector t, only "
         "0..6 allowed",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->dlr_text_format, 0);
         }},
        {"DLR_SUPPORT 0 on SMPP", kSmppOut + "DLR_SUPPORT=0", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_FALSE(flags_of(c, 1) & CONN_F2_DLR_SUPPORT);
         }},
        {"DLR_SUPPORT 1 on HTTP", kHttpOut + "DLR_SUPPORT=1", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_TRUE(flags_of(c, 1) & CONN_F2_DLR_SUPPORT);
         }},
        {"an ERRORCODE_MAP is read", kSmppOut + "ERRORCODE_MAP=errors.map", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(map_get(Block(c)->errorcode_map, 3, 0), 4);
         }},
        {"SMPPTZ from the general key", kSmppOut, 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(str(Block(c)->tz), "+02");
         },
         "SMPPTZ=+02\n"},
        {"SMPPTZ is only for SMPP", kUcpOut + "SMPPTZ=+03", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->tz, nullptr);
         }},
        {"AUTOWAPPUSH_IN", kSmppIn + "AUTOWAPPUSH_IN=1", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             ASSERT_NE(b->wap_regexp_in, nullptr);
             ASSERT_NE(b->wap_regexp_in_utf8, nullptr);
             EXPECT_TRUE(matches(b->wap_regexp_in, "see http://x.test/a"));
             EXPECT_FALSE(matches(b->wap_regexp_in, "no link"));
         }},
        {"the general PDULOG overrides the section", kSmppOut + "PDULOG=0", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_TRUE(flags_of(c, 0) & CONN_F_PDULOG);
         },
         "PDULOG=1\n"},
        {"ENABLE_MESSAGEBODY 0", kSmppOut + "ENABLE_MESSAGEBODY=0", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_FALSE(flags_of(c, 2) & CONN_F3_ENABLE_MESSAGEBODY);
             EXPECT_TRUE(flags_of(c, 2) & CONN_F3_ENABLE_MESSAGEOPTION);
         }},
    };
    CreateTestRunKeyCases(cases, [] {
        clear_registry();
        connector_init();
    });
}

// Keys bound to a direction or to protocols, set where they do not apply:
// ignored with their message, and verification fails. DSN belongs to SMTP
// (the client asks for reports, the server offers them); elsewhere it
// neither sets its bit nor turns on the default of DLR_SUPPORT. The
// connector's own log-on is read by OUTGOING connectors and the SMTP
// server.
TEST_F(CreateTest, KeysOutsideTheirDirectionOrProtocolAreIgnored)
{
    auto no_dsn = [](connector_t *c) {
        ASSERT_NE(c, nullptr);
        EXPECT_FALSE(flags_of(c, 0) & CONN_F_DSN);
    };
    const std::vector<KeyCase> cases = {
        {"DSN on OUTGOING SMTP", kSmtpOut + "DSN=1", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_TRUE(flags_of(c, 0) & CONN_F_DSN);
             EXPECT_TRUE(flags_of(c, 1) & CONN_F2_DLR_SUPPORT) << "SMTP reports with DSN";
         }},
        {"DSN on INCOMING SMTP: the server offers it", kSmtpIn + "DSN=1", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_TRUE(flags_of(c, 0) & CONN_F_DSN);
         }},
        {"XAUTHUSERNAME and XAUTHPASSWORD on INCOMING SMTP: the server's own log-on",
         kSmtpIn + "USERS=users.txt\nXAUTH=CRAM-MD5\nXAUTHUSERNAME=gw\nXAUTHPASSWORD=s3", 0, "",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             Block b(c);
             EXPECT_EQ(str(b->authusername), "gw");
             EXPECT_EQ(str(b->authpassword), "s3");
             EXPECT_EQ(b->instances, 1);
         }},
        {"DSN on INCOMING SMPP", kSmppIn + "DSN=1", 1,
         "connector_valid_option: connector `t' has option "
         "`DSN', which can only be used with outgoing connectors",
         no_dsn},
        {"XAUTHUSERNAME on INCOMING HTTP", kHttpIn + "XAUTHUSERNAME=gw", 1,
         "connector_valid_option: connector `t' has option "
         "`XAUTHUSERNAME', which can only be used with outgoing connectors",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->authusername, nullptr);
         }},
        {"DSN on OUTGOING SMPP", kSmppOut + "DSN=1", 1,
         "connector_valid_option: connector `t' has option "
         "`DSN', which can only be used with the protocols SMTP", no_dsn},
        {"DSN on OUTGOING HTTP", kHttpOut + "DSN=1", 1,
         "connector_valid_option: connector `t' has option "
         "`DSN', which can only be used with the protocols SMTP", no_dsn},
        {"USESENDER on OUTGOING SMTP", kSmtpOut + "USESENDER=1", 1,
         "connector_valid_option: connector `t' has option "
         "`USESENDER', which can only be used with incoming connectors",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_FALSE(flags_of(c, 0) & CONN_F_USESENDER);
         }},
        {"QUOTEDSUBJECT on INCOMING SMTP", kSmtpIn + "QUOTEDSUBJECT=<>", 1,
         "connector_valid_option: connector `t' has option "
         "`QUOTEDSUBJECT', which can only be used with outgoing connectors",
         made},
        {"HEXID on OUTGOING UCP", kUcpOut + "HEXID=1", 1,
         "connector_valid_option: connector `t' has option "
         "`HEXID', which can only be used with the protocols SMPP",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_FALSE(flags_of(c, 0) & CONN_F_HEXID);
         }},
        {"USSD_SERVICE_OP on INCOMING SMPP", kSmppIn + "USSD_SERVICE_OP=3", 1,
         "connector_valid_option: connector `t' has option "
         "`USSD_SERVICE_OP', which can only be used with outgoing connectors",
         [](connector_t *c) {
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(Block(c)->smpp_ussd_service_op, -1);
         }},
    };
    CreateTestRunKeyCases(cases, [] {
        clear_registry();
        connector_init();
    });
}

// Without DLR_SUPPORT a connector expects reports from its peer exactly
// when its protocol can bring them back: per protocol and direction, and
// for SMTP when the connector asks for delivery status notifications.
TEST_F(CreateTest, DeliveryReportSupportFollowsTheProtocol)
{
    Base base;
    dynconf3_t *s = base.load(fixture("connectors-clean.cfg"));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(connector_createall(s, 0, 1), 0);
    const struct {
        const char *name;
        bool reports;
    } cases[] = {
        {"qap-in", false},   {"http-in", false},     {"http-out", false},  {"https-out", false},
        {"http-json-out", false}, {"smtp-in", false}, {"smtp-out", true},  {"smtps-out", false},
        {"cimd2-in", false}, {"cimd2-out", true},    {"smsci-in", false},  {"smsci-out", true},
        {"ucp-in", false},   {"ucp-out", true},      {"ucps-out", true},   {"smpp-in", true},
        {"smpp-out", true},  {"ois-in", false},      {"ois-out", false},   {"gsm-out", false},
        {"yxe-out", false},  {"mm1-in", true},       {"mm7-out", true},    {"pap-out", true},
        {"cmgpap-out", true}, {"dll-out", true},     {"route", true},
    };
    for (const auto &k : cases) {
        connector_t *c = connector_getbyname(k.name);
        ASSERT_NE(c, nullptr) << k.name;
        EXPECT_EQ((flags_of(c, 1) & CONN_F2_DLR_SUPPORT) != 0, k.reports) << k.name;
    }
}

// The entries of prefix-replacement values, one value or several.
TEST_F(CreateTest, ReplacementEntries)
{
    using P = std::pair<std::string, std::string>;
    const struct {
        std::vector<std::string> values;
        std::vector<P> pairs;
    } cases[] = {
        {{"0/46, 00/"}, {{"0", "46"}, {"00", ""}}},
        {{"abc"}, {}},
        {{"a\\,b/c"}, {{"a,b", "c"}}},
        {{"1/2/3"}, {{"1", "2"}}},
        {{"1 2/3 4"}, {{"12", "34"}}},
        {{"x,5/6"}, {{"5", "6"}}},
        {{" , ,5/6,"}, {{"5", "6"}}},
        {{"\\//\\,"}, {{"/", ","}}},
        // a backslash at the end of a value ends its entry there
        {{"12/3\\"}, {{"12", "3"}}},
        {{"7\\"}, {}},
        {{"1/\\", "2/3"}, {{"1", ""}, {"2", "3"}}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.values[0]);
        pbuf_t *values = pbuf_create(4, 4, (pbuf_func_free_t)vbuf_destroy);
        for (const auto &v : k.values) {
            vbuf_t *b = vbuf_create(0, 0);
            vbuf_append2(b, v.data(), (int)v.size());
            pbuf_append(values, b);
        }
        pbuf_t *list = nullptr;
        connector_parsereplacelist(values, &list);
        if (k.pairs.empty()) {
            EXPECT_EQ(list, nullptr);
        } else {
            EXPECT_EQ(pairs_of(list), k.pairs);
        }
        if (list) {
            connector_clear_replacements(list);
            pbuf_free(list);
        }
        pbuf_free(values);
    }

    // one entry at a time: dropped entries and the end of the value
    const char *value = "x, 1/2";
    size_t pos = 0;
    replace_t *entry = nullptr;
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    EXPECT_EQ(connector_parsereplaceentry(value, &pos, &entry), 0);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(connector_parsereplaceentry(value, &pos, &entry), 1);
    ASSERT_NE(entry, nullptr);
    replace_destroy(entry);
    EXPECT_EQ(connector_parsereplaceentry(value, &pos, &entry), -1);
    EXPECT_EQ(pos, strlen(value));
    std::string lines = log.end();
    EXPECT_NE(lines.find("connector_parsereplaceentry: Ignore `x'"), std::string::npos) << lines;
    EXPECT_NE(lines.find("connector_parsereplaceentry: Add `1' -> `2'"), std::string::npos);
}

// CSM is decided when the connector is created; a refresh only says so.
TEST_F(CreateTest, CsmStaysAsItWasCreated)
{
    Base base;
    dynconf3_t *on = base.load("CONNECTOR a <\n" + kSmppOut + "CSM=1\n>\n" +
                               "CONNECTOR b <\n" + kUcpOut + ">\n");
    dynconf3_t *off = base.load("CONNECTOR a <\n" + kSmppOut + ">\n" +
                                "CONNECTOR b <\n" + kUcpOut + "CSM=1\n>\n");
    ASSERT_EQ(connector_createall(on, 0, 1), 0);
    connector_t *a = connector_getbyname("a");
    connector_t *b = connector_getbyname("b");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(flags_of(a, 2) & CONN_F3_CSM);
    EXPECT_FALSE(flags_of(b, 2) & CONN_F3_CSM);
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    EXPECT_EQ(connector_createall(off, 1, 0), 0);
    std::string lines = log.end();
    EXPECT_NE(lines.find("connector_createone: a CSM cannot be changed at runtime, so it will "
                         "stay enabled"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("connector_createone: b CSM cannot be changed at runtime, so it will "
                         "stay disabled"),
              std::string::npos);
    EXPECT_TRUE(flags_of(a, 2) & CONN_F3_CSM);
    EXPECT_FALSE(flags_of(b, 2) & CONN_F3_CSM);
    // the same value again says nothing
    log.begin();
    EXPECT_EQ(connector_createall(on, 1, 0), 0);
    lines = log.end();
    EXPECT_EQ(lines.find("CSM cannot be changed"), std::string::npos) << lines;
}

// A refresh without the keys gives the connector what a connector that
// never had them holds.
TEST_F(CreateTest, RefreshWithoutAKeyReturnsItToItsDefault)
{
    Base base;
    const std::string many =
        "FORCE_DLR=1\nFORCE_VP=\nCMR=1\nLOGMESSAGE=20\nFORCE_CHARCODE=3\n"
        "NOUSERMESSAGEREFERENCE=1\nFORCE_DCS=8\nFORCE_DESTADDR=1\nFORCE_SOURCEADDRTON=5\n"
        "FORCE_MESSAGE=m\nTCPSOURCEIP=127.0.0.1\nINTERFACEVERSION=33\nMESSAGEID_PREFIX=p\n"
        "DLR_ERR_HEX=1\nMESSAGELENGTH=140\nROUTE=x\nROUTEDLR=y\nOPSENTEXPIRES=5\n"
        "DLRMINMATCHLENGTH=4\nDLRIGNOREKEYWORD=1\nRETRYSCHEME=retry.txt\nKEEPALIVE=20\nSTATIC=1\n"
        "PERSISTENT_INSTANCES=0\nADDRESSRANGE=46*\nPARSEMESSAGE=x\nPRESERVESAR=1\n"
        "USEDELTIME=1\nSUBJECT=s\nPOLLRECEIVE=9\nWAITFOR=ok\nWAITDELAY=3\nMAXFAILEDSLEEP=9\n"
        "RETRYTIME=9\nMAXTRIES=9\nMAXFAILEDCONNECTS=9\nDEFAULT_PROTOCOLID=1\nUSERNAME=u\n"
        "PASSWORD=p\nSYSTEMTYPE=st\nAUTHTON=1\nDOMAIN=d\nDEFAULT_CHARCODE_TEXT=3\nDEFAULT_DLR=1\n"
        "DEFAULT_MSGTYPE=MMS\nDEFAULT_QPRIORITY=1\nDEFAULT_SMSCOP=2\nDEFAULT_SOURCEADDR=s\n"
        "DEFAULT_DESTADDRTON=3\nDEFAULT_VP=60\nWINDOWSIZE=7\nOPS_MAXEXPIRED=2\nLONGMESSAGE=9\n"
        "REQUIREPREFIX=4\nREPLACEPREFIX=0/46\nREGEXP_MESSAGE=s/a/b/\nSERVICETYPE=W\n"
        "NOUCS2MAPPING=0\nUDHVIAOPTIONAL=1\nCDMA_NO_PORTS=1\nUSE_DCS4_FOR_8BIT=1\nLONGMODE=REJECT\n"
        "MODE=RX\nDELAYFIRSTMESSAGE=3\nMSGDELAY=2\nIDLETIMEOUT=99\nTHROUGHPUT=5\nSIMULATE=1\n"
        "FORCE_SERVICETYPE_IN=x\nIGNOREMAXTOTALQUEUESIZE=1\nFIRST_TRN=7\nMASQUERADE=ABCDE:2\n"
        "PLUGIN=beta\nFORCE_PRIORITY=1\nDLR_EXPIRES_STATUS=2\nFORCE_PROTOCOLID=3\nPDULOG=1\n"
        "PDULOGDB=1\nSENDERADDRESS=a\nREDIRECT=t2\nFAILOVER=t2\nFAILOVER_ALL_TO_SELF=1\nORIGIN=o\n"
        "AUTOMATICTONNPI=1\nAUTOMATICTONNPI_SHORTCODE_TON=1\nSOURCEADDR_GSM=1\nREJECT_EMPTY=1\n"
        "REVDLR=1\nREVDLR_IN=1\nROUTING=routes.txt\nMMS_TEXT_CHARSET=UTF8\nCHARGES=charges.txt\n"
        "NOCHARGEFAILED=1\nNODLR=1\nDLR_SUPPORT=0\nUSE_RESPONSE=1\nFORCE_DESTPORT_IN=1\n"
        "AUTOWAPPUSH_IN=1\nSMPPTZ=+1\nRELATIVE_VP=1\nRELATIVE_DELTIME=1\nMERGE=1\nMERGE_IN=1\n"
        "SPLIT=1\nSAVE_SMSCIDS=1\nSAVE_SMSCIDS_IN=1\nBILLING_PREFIX=3\nUCP_TO_SMPP_MAP=errors.map\n"
        "ERRORCODE_MAP=errors.map\nERROR_LIMIT=10:2\nUSSD_SERVICE_OP=3\nDLR_TEXT_FORMAT=3\n"
        "SET_DLR_TEXT=1\nSUPPRESS_FAKE_DLR=1\nALLOW_CUSTOM_OPTIONS_IN=0\nESMCLASS_CLEARMASK=3\n"
        "REROUTE_ON_FAIL=1\nDLR_FAILOVER=t2\nDLR_IDSTRIP=2\nMAXQUEUESIZE=9\nMAXQUEUESIZE_SOFT=8\n"
        "NOTE=n\nDISABLE_UCS2_DOWNGRADE=1\nENABLE_UCS2_UPGRADE=1\nCHARGE_SENT_PDUS=1\nMAX_VP=9\n"
        "FORCE_DCS_TEXT=1\nDBPROFILE=db\nFORCE_REPLACEIFPRESENT=1\nDLR_IGNORE_RECEIPTED_MESSAGE_ID=1\n"
        "DLL_IGNORE_TRANSPORT_STATUS=1\nNO_DISCONNECT_ON_EXPIRE=1\nSMPP_KEY_FOR_IMSI=9\n"
        "DCS_FOR_IA5=0\nDCS_FOR_LATIN1=0\nNOTIFY=n\nFLOOD=1:1\nENABLE_MESSAGEBODY=0\n"
        "ENABLE_MESSAGEOPTION=0\nCOPY_TO=t2\n";
    const std::string plain = "CONNECTOR t <\n" + kSmppOut + ">\n";
    const std::string other = "CONNECTOR t2 <\n" + kSmppOut + ">\n";
    dynconf3_t *full = base.load("CONNECTOR t <\n" + kSmppOut + many + ">\n" + other);
    dynconf3_t *bare = base.load(plain + other + "CONNECTOR ref <\n" + kSmppOut + ">\n");
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    int rc = connector_createall(full, 0, 1);
    std::string lines = log.end();
    ASSERT_EQ(rc, 0) << lines;
    connector_t *t = connector_getbyname("t");
    ASSERT_NE(t, nullptr);
    {
        Block b(t);
        EXPECT_EQ(b->messagelength, 140) << "the keys took effect";
        EXPECT_NE(b->flood_filter, nullptr);
    }
    ASSERT_EQ(connector_createall(bare, 1, 0), 0);
    connector_t *ref = connector_getbyname("ref");
    ASSERT_NE(ref, nullptr);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(flags_of(t, i), flags_of(ref, i)) << "flag word " << i;
    Block b(t), r(ref);
    const struct {
        const char *name;
        int connconf_t::*field;
    } ints[] = {
        {"logmessage", &connconf_t::logmessage},
        {"keepalive", &connconf_t::keepalive},
        {"idletimeout", &connconf_t::idletimeout},
        {"pollreceive", &connconf_t::pollreceive},
        {"mode", &connconf_t::mode},
        {"delayfirstmessage", &connconf_t::delayfirstmessage},
        {"msgdelay", &connconf_t::msgdelay},
        {"waitdelay", &connconf_t::waitdelay},
        {"simulate", &connconf_t::simulate},
        {"first_trn", &connconf_t::first_trn},
        {"persistent_instances", &connconf_t::persistent_instances},
        {"opsmaxpending", &connconf_t::opsmaxpending},
        {"opsmaxoutstanding", &connconf_t::opsmaxoutstanding},
        {"opsmaxexpired", &connconf_t::opsmaxexpired},
        {"opsentexpires", &connconf_t::opsentexpires},
        {"retrytime", &connconf_t::retrytime},
        {"qemaxtries", &connconf_t::qemaxtries},
        {"maxfailedconnects", &connconf_t::maxfailedconnects},
        {"maxfailedsleep", &connconf_t::maxfailedsleep},
        {"error_limit_interval", &connconf_t::error_limit_interval},
        {"error_limit_maxcount", &connconf_t::error_limit_maxcount},
        {"maxqueuesize", &connconf_t::maxqueuesize},
        {"maxqueuesize_soft", &connconf_t::maxqueuesize_soft},
        {"qpriority", &connconf_t::qpriority},
        {"interfaceversion", &connconf_t::interfaceversion},
        {"prefixlength", &connconf_t::prefixlength},
        {"smscop", &connconf_t::smscop},
        {"replace_if_present", &connconf_t::replace_if_present},
        {"billing_prefix", &connconf_t::billing_prefix},
        {"smpp_ussd_service_op", &connconf_t::smpp_ussd_service_op},
        {"esmclass_clearmask", &connconf_t::esmclass_clearmask},
        {"smpp_key_for_imsi", &connconf_t::smpp_key_for_imsi},
        {"default_charcode_text_in", &connconf_t::default_charcode_text_in},
        {"default_charcode_text_in_soft", &connconf_t::default_charcode_text_in_soft},
        {"default_charcode_text_out", &connconf_t::default_charcode_text_out},
        {"force_charcode", &connconf_t::force_charcode},
        {"supported_output_encodings", &connconf_t::supported_output_encodings},
        {"force_dcs", &connconf_t::force_dcs},
        {"force_dcs_text", &connconf_t::force_dcs_text},
        {"dcs_for_ia5", &connconf_t::dcs_for_ia5},
        {"dcs_for_latin1", &connconf_t::dcs_for_latin1},
        {"mms_charcode", &connconf_t::mms_charcode},
        {"default_msgtype", &connconf_t::default_msgtype},
        {"destport_in", &connconf_t::destport_in},
        {"messagelength", &connconf_t::messagelength},
        {"longmessage", &connconf_t::longmessage},
        {"longmode", &connconf_t::longmode},
        {"maxmessagelength", &connconf_t::maxmessagelength},
        {"default_vp", &connconf_t::default_vp},
        {"force_vp", &connconf_t::force_vp},
        {"max_vp", &connconf_t::max_vp},
        {"default_dlr_in", &connconf_t::default_dlr_in},
        {"default_dlr_out", &connconf_t::default_dlr_out},
        {"force_dlr_in", &connconf_t::force_dlr_in},
        {"force_dlr_out", &connconf_t::force_dlr_out},
        {"dlr_expires_status", &connconf_t::dlr_expires_status},
        {"dlrminmatchlength", &connconf_t::dlrminmatchlength},
        {"dlr_idstrip", &connconf_t::dlr_idstrip},
        {"dlr_text_format", &connconf_t::dlr_text_format},
        {"autotonnpi_shortcode_ton", &connconf_t::autotonnpi_shortcode_ton},
    };
    for (const auto &f : ints)
        EXPECT_EQ(b.get()->*f.field, r.get()->*f.field) << f.name;
    for (int i = 0; i < CONN_ADDR_COUNT; i++) {
        EXPECT_EQ(b->addressinfo[i].ton, r->addressinfo[i].ton) << i;
        EXPECT_EQ(b->addressinfo[i].address, nullptr) << i;
    }
    const struct {
        const char *name;
        char *connconf_t::*field;
    } strings[] = {
        {"addressrange", &connconf_t::addressrange}, {"masqkey", &connconf_t::masqkey},
        {"parsemessage", &connconf_t::parsemessage}, {"redirect", &connconf_t::redirect},
        {"failover", &connconf_t::failover},         {"waitfor", &connconf_t::waitfor},
        {"tz", &connconf_t::tz},                     {"messageid_prefix", &connconf_t::messageid_prefix},
        {"dlr_failover", &connconf_t::dlr_failover}, {"dbprofile_name", &connconf_t::dbprofile_name},
        {"note", &connconf_t::note},                 {"copy_to", &connconf_t::copy_to},
    };
    for (const auto &f : strings)
        EXPECT_EQ(b.get()->*f.field, nullptr) << f.name;
    const void *owned[] = {b->route,        b->default_protocolid, b->force_protocolid,
                           b->replacements, b->retryscheme,        b->plugins,
                           b->throttle,     b->wap_regexp_in,      b->errorcode_map,
                           b->flood_filter, b->proxies};
    for (const void *p : owned)
        EXPECT_EQ(p, nullptr);
    EXPECT_EQ(qap_oh_get(const_cast<qap_oh_t *>(&b->oh_default), QAP_OPTION_USERNAME), nullptr);
    EXPECT_EQ(qap_oh_get(const_cast<qap_oh_t *>(&b->oh_forced), QAP_OPTION_MESSAGE), nullptr);
}

TEST_F(CreateTest, ValidityMessagesNameTheDirectionAndProtocols)
{
    Base base; // the key table
    connector_t *c = connector_create("v");
    c->type = CONNECTOR_TYPE_INCOMING;
    c->protocol = PROTOCOL_UCP;
    connector_add(c);
    creation_t cr{};
    cr.connector = c;
    struct {
        int inout, protomask;
        int valid;
        const char *line;
    } cases[] = {
        {0, 0, 1, ""},
        {CONN_KEY_IN, CONN_PROTO(PROTOCOL_UCP), 1, ""},
        // the key's direction, and what makes the key count
        {CONN_KEY_OUT, 0, 0,
         "connector `v' has option `MODE', which can only be used with outgoing connectors (set "
         "TYPE=OUTGOING)\n"},
        {0, CONN_PROTO(PROTOCOL_SMPP) | CONN_PROTO(PROTOCOL_CIMD2) | CONN_PROTO(PROTOCOL_HTTP), 0,
         "connector `v' has option `MODE', which can only be used with the protocols CIMD2 and "
         "HTTP and SMPP\n"},
    };
    for (const auto &k : cases) {
        zorvtest::LogCapture log(XLOG_DEBUG2);
        log.begin();
        cr.test = 0;
        cr.rc = 0;
        EXPECT_EQ(connector_valid_option(&cr, CONF_CONNECTOR_MODE, k.inout, k.protomask), k.valid);
        EXPECT_EQ(cr.rc, 0) << "outside verification mode only a message";
        cr.test = 1;
        EXPECT_EQ(connector_valid_option(&cr, CONF_CONNECTOR_MODE, k.inout, k.protomask), k.valid);
        EXPECT_EQ(cr.rc, k.valid ? 0 : -1);
        std::string lines = log.end();
        if (*k.line) {
            EXPECT_NE(lines.find(k.line), std::string::npos) << lines;
        }
    }
    c->type = CONNECTOR_TYPE_OUTGOING;
    cr.test = 0;
    {
        zorvtest::LogCapture log(XLOG_DEBUG2);
        log.begin();
        EXPECT_EQ(connector_valid_option(&cr, CONF_CONNECTOR_MODE, CONN_KEY_IN, 0), 0);
        EXPECT_NE(log.end().find("connector `v' has option `MODE', which can only be used with "
                                 "incoming connectors (set TYPE=INCOMING)\n"),
                  std::string::npos);
    }

    EXPECT_EQ(connector_parse_charcode(c, "CHARCODE", "UTF-8"), 32);
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    EXPECT_LT(connector_parse_charcode(c, "CHARCODE", "EBCDIC"), 0);
    EXPECT_LT(connector_parse_charcode(nullptr, "CHARCODE", "EBCDIC"), 0);
    std::string lines = log.end();
    EXPECT_NE(lines.find("connector_parse_charcode: v has unknown value for CHARCODE: `EBCDIC'"),
              std::string::npos);
    EXPECT_NE(lines.find("connector_parse_charcode: unknown value for CHARCODE: `EBCDIC'"),
              std::string::npos);
}

// The pass phrase and a password in a refused address reach no log line.
TEST_F(CreateTest, SecretsAreMaskedInEveryLine)
{
    Base base;
    std::string cfg = std::string("SSL_PASSWORD=") + kPassPhrase + "\n" +
                      "CONNECTOR tls-in <\nPROTOCOL=SMTPS\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\n"
                      "SSL_KEYFILE=@CERTS@/server_enc.pem\n>\n"
                      "CONNECTOR bad <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=alice:s%:cr@[::1]z:2775\n>\n";
    dynconf3_t *s = base.load(cfg);
    ASSERT_NE(s, nullptr);
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    EXPECT_EQ(connector_createall(s, 0, 0), 0);
    std::string lines = log.end();
    connector_t *tls = connector_getbyname("tls-in");
    ASSERT_NE(tls, nullptr) << lines;
    EXPECT_NE(Block(tls)->sslinfo, nullptr) << "the protected key opens with the pass phrase";
    EXPECT_EQ(connector_getbyname("bad"), nullptr);
    EXPECT_NE(lines.find("' and password `***'"), std::string::npos) << lines;
    EXPECT_NE(lines.find("connector_setaddress: bad invalid address format `"), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find(kPassPhrase), std::string::npos) << lines;
    EXPECT_EQ(lines.find("p/w"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("s%:cr"), std::string::npos) << lines;
}

// ---- refreshes ---------------------------------------------------------------------------

TEST_F(CreateTest, RemovedSectionIsMarkedAndRevivedWithTheSameObject)
{
    Base base;
    const char *keep = "CONNECTOR keep <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nINSTANCES=2\n>\n";
    const char *gone = "CONNECTOR gone <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=h:2\nINSTANCES=3\n>\n";
    dynconf3_t *both = base.load(std::string(keep) + gone);
    dynconf3_t *one = base.load(keep);
    ASSERT_EQ(connector_createall(both, 0, 1), 0);
    connector_t *k = connector_getbyname("keep");
    connector_t *g = connector_getbyname("gone");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(connector_get_instances(g), 3);
    QE *qe = qe_create();
    connector_addqe(g, qe);

    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    neighbours().reset();
    EXPECT_EQ(connector_createall(one, 1, 0), 0);
    std::string lines = log.end();
    EXPECT_EQ(connector_getbyname("gone"), nullptr);
    EXPECT_EQ(connector_getbyname2("gone", 1), g);
    EXPECT_TRUE(flags_of(g, 1) & CONN_F2_CLOSING);
    EXPECT_EQ(connector_get_instances(g), 0);
    EXPECT_NE(lines.find("connector_reroute_if_gone: gone connector removed from config"),
              std::string::npos);
    auto orphaned = neighbours().calls("orphan_add");
    ASSERT_EQ(orphaned.size(), 1u) << "the queue of the removed connector was re-routed";
    char p[32];
    snprintf(p, sizeof p, "%p", (void *)qe);
    EXPECT_EQ(orphaned[0].args.rfind(p, 0), 0u);
    EXPECT_EQ(connector_getbyname("keep"), k);
    EXPECT_FALSE(flags_of(k, 1) & CONN_F2_CLOSING);
    EXPECT_EQ(connector_get_instances(k), 2);

    EXPECT_EQ(connector_createall(both, 1, 0), 0);
    connector_pins_drop();
    EXPECT_EQ(connector_getbyname("gone"), g) << "the same object comes back";
    EXPECT_FALSE(flags_of(g, 1) & CONN_F2_CLOSING);
    EXPECT_EQ(connector_get_instances(g), 3);
}

TEST_F(CreateTest, FailingSectionKeepsThePreviousConfigurationInService)
{
    Base base;
    const char *good = "CONNECTOR x <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=a.test:25\nINSTANCES=1\n"
                       "THROUGHPUT=10\nLOG_NAMES=1\nPLUGIN=beta\n>\n"
                       "CONNECTOR in <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=http://u:pw@127.0.0.1:9001/first\n"
                       "INSTANCES=1\n>\n";
    const char *bad = "CONNECTOR x <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=b.test:25\nINSTANCES=1\n"
                      "LOGLEVEL=DEBUG2\nTHROUGHPUT=20\nPLUGIN=alpha\nTLS=3\n>\n"
                      "CONNECTOR in <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:9002/second\n"
                      "INSTANCES=1\n>\n";
    dynconf3_t *s1 = base.load(good);
    dynconf3_t *s2 = base.load(bad);
    ASSERT_EQ(connector_createall(s1, 0, 1), 0);
    connector_t *x = connector_getbyname("x");
    connector_t *in = connector_getbyname("in");
    ASSERT_TRUE(x && in);
    int level = connector_get_loglevels(x, nullptr);
    connector_setflags(x, 0, CONN_F_HOLD);
    const connconf_t *before;
    {
        Block b(x);
        before = b.get();
    }
    // a refresh (the verification result shows the run's rc)
    EXPECT_EQ(connector_createall(s2, 1, 1), 1);
    EXPECT_EQ(connector_createall(s2, 1, 0), 0) << "a refresh never fails";
    {
        Block b(x);
        EXPECT_EQ(b.get(), before) << "the block in service stays";
        EXPECT_EQ(str(b->address), "a.test:25");
        EXPECT_EQ(throttle_getspeed(b->throttle, THROTTLETYPE_SEND), 10);
        ASSERT_EQ(pbuf_size(b->plugins), 1);
        EXPECT_EQ(((pluginusage_t *)pbuf_getat(b->plugins, 0))->pluginconfig, beta_.config());
    }
    EXPECT_TRUE(flags_of(x, 2) & CONN_F3_LOG_NAMES);
    EXPECT_TRUE(flags_of(x, 0) & CONN_F_HOLD);
    EXPECT_EQ(connector_get_loglevels(x, nullptr), level);
    EXPECT_EQ(connector_getbyname("x"), x);

    // the INCOMING connector keeps its protocol, type and listening address
    EXPECT_EQ(in->protocol, PROTOCOL_HTTP);
    EXPECT_EQ(in->type, CONNECTOR_TYPE_INCOMING);
    Block b(in);
    EXPECT_EQ(str(b->address), "http://u:pw@127.0.0.1:9001/first");
    EXPECT_EQ(str(b->url), "/first");
    EXPECT_EQ(std::string(b->full_url->port.ptr, b->full_url->port.len), "9001");
    EXPECT_EQ(option(in, QAP_OPTION_USERNAME), "u");
}

TEST_F(CreateTest, AdministrativeBitsSurviveARefresh)
{
    Base base;
    dynconf3_t *s = base.load("CONNECTOR a <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=m.test:587\nINSTANCES=1\n>\n");
    dynconf3_t *s25 = base.load("CONNECTOR a <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=m.test:25\nINSTANCES=1\n>\n");
    ASSERT_EQ(connector_createall(s, 0, 1), 0);
    connector_t *a = connector_getbyname("a");
    connector_setflags(a, 0, CONN_F_HOLD);
    connector_setflags(a, 1, CONN_F2_BLOCKED);
    ASSERT_EQ(connector_createall(s25, 1, 0), 0);
    EXPECT_TRUE(flags_of(a, 0) & CONN_F_HOLD);
    EXPECT_TRUE(flags_of(a, 1) & CONN_F2_BLOCKED);
    // the STARTTLS bit of the first address is kept, and with it TLS
    EXPECT_TRUE(flags_of(a, 2) & CONN_F3_STARTTLS);
    Block b(a);
    EXPECT_EQ(b->tls, 1);
    EXPECT_NE(b->sslinfo, nullptr);
    connector_clearflags(a, 1, CONN_F2_BLOCKED);
}

TEST_F(CreateTest, ReferencesBetweenConnectorsAreChecked)
{
    Base base;
    dynconf3_t *s = base.load("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\n>\n"
                              "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\n>\n");
    ASSERT_EQ(connector_createall(s, 0, 1), 0);
    connector_t *in = connector_getbyname("in");
    connector_t *out = connector_getbyname("out");
    // the keys that set these join section processing later: set them here
    connconf_t *d = connector_conf_begin(in);
    d->proxies = (proxyconfig_t *)zorv_calloc(1, sizeof *d->proxies);
    d->proxies->lock = mutex_create2("test");
    d->proxies->entries = pbuf_create(4, 4, nullptr);
    for (const char *name : {"out", "in", "nowhere"}) {
        proxyentry_t *e = (proxyentry_t *)zorv_calloc(1, sizeof *e);
        e->name = xstrdup(name);
        pbuf_append(d->proxies->entries, e);
    }
    d->failover = xstrdup("out");
    d->redirect = xstrdup("lost");
    connector_conf_publish(in);
    d = connector_conf_begin(out);
    d->copy_to = xstrdup("in");
    connector_conf_publish(out);
    connector_pins_drop();

    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    int rc = 0;
    connectors_check_references(&rc);
    std::string lines = log.end();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(lines.find("connector_proxy_ok: in PROXY target in must have TYPE=OUTGOING"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("PROXY target out"), std::string::npos);
    EXPECT_EQ(lines.find("PROXY target nowhere"), std::string::npos) << "unknown names are not reported here";
    EXPECT_NE(lines.find("connector_check_reference: in REDIRECT target `lost' not found"),
              std::string::npos);
    EXPECT_EQ(lines.find("FAILOVER target"), std::string::npos);
    EXPECT_EQ(lines.find("COPY_TO target"), std::string::npos);
}

// ---- refreshes under readers -----------------------------------------------------------------

// What a reader sees of the connectors s1, s2 and w1, which both fixtures
// configure differently; every value must come from the same fixture.
struct Seen {
    std::string user, url, host, plugin;
    int speed = -1;
    bool log_names = false;
    bool operator==(const Seen &o) const
    {
        return user == o.user && url == o.url && host == o.host && plugin == o.plugin &&
               speed == o.speed && log_names == o.log_names;
    }
};

const char *const kFixtureA =
    "SSL_KEYFILE=@CERTS@/server.pem\n"
    "CONNECTOR s1 <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://userA:pwA@host-a:8001/pathA\n"
    "INSTANCES=1\nTHROUGHPUT=10\nPLUGIN=alpha:A\nLOG_NAMES=1\n>\n"
    "CONNECTOR s2 <\nPROTOCOL=SMTPS\nTYPE=INCOMING\nADDRESS=127.0.0.1:2525\nINSTANCES=1\n"
    "SSL_MIN_PROTO=TLS1_2\n>\n"
    "CONNECTOR w1 <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=http://127.0.0.1:8080/\nINSTANCES=1\n"
    "URLHANDLER=/a:handler.so:fa\nURLHANDLER=/b:handler.so:fb\n>\n"
    "CONNECTOR flip <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nINSTANCES=1\n>\n";
const char *const kFixtureB =
    "SSL_KEYFILE=@CERTS@/server.pem\n"
    "CONNECTOR s1 <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://userB:pwB@host-b:8002/pathB\n"
    "INSTANCES=2\nTHROUGHPUT=20\nPLUGIN=beta:B\n>\n"
    "CONNECTOR s2 <\nPROTOCOL=SMTPS\nTYPE=INCOMING\nADDRESS=127.0.0.1:2525\nINSTANCES=1\n"
    "SSL_MIN_PROTO=TLS1_3\n>\n"
    "CONNECTOR w1 <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=http://127.0.0.1:8080/\nINSTANCES=1\n"
    "URLHANDLER=/a2:handler.so:fa\nURLHANDLER=/c:handler.so:fc\n>\n";

TEST_F(CreateTest, RefreshesUnderReadersThatNeverPause)
{
    Base base;
    dynconf3_t *a = base.load(kFixtureA);
    dynconf3_t *b = base.load(kFixtureB);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(connector_createall(a, 0, 1), 0);
    const Seen seen_a{"userA", "/pathA", "host-a", "alpha:A", 10, true};
    const Seen seen_b{"userB", "/pathB", "host-b", "beta:B", 20, false};
    std::string queue_a;
    {
        Block w(connector_getbyname("w1"));
        queue_a = ((http_pluginconfig_t *)pbuf_getat(w->urlhandlers, 0))->queue->name;
    }

    auto refresh = [&](int i) { connector_createall(i % 2 ? b : a, 1, 0); };
    // warm-up: library caches and the doubles' records settle
    for (int i = 0; i < 20; i++)
        refresh(i);
    connector_pins_drop();
    neighbours().reset();
#ifdef HAVE_ALLOCATOR_STATS
    size_t bytes_before = __sanitizer_get_current_allocated_bytes();
#endif

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<int> faults{0};
    std::vector<std::string> failures(8);
    auto reader = [&](int me) {
        auto fail = [&](const std::string &why) {
            if (faults++ == 0 || failures[me].empty())
                failures[me] = why;
        };
        while (!stop.load()) {
            for (const char *name : {"s1", "s2", "w1"}) {
                connector_t *c = connector_getbyname(name);
                if (!c) {
                    fail(std::string("missing connector ") + name);
                    continue;
                }
                connector_pin_t pin{};
                // the flag words and the block of one publication
                mutex_lock(c->flaglock);
                const connconf_t *conf = connector_pin(c, &pin);
                bool log_names = (c->flags3 & CONN_F3_LOG_NAMES) != 0;
                mutex_unlock(c->flaglock);
                if (!conf) {
                    fail("no block");
                    continue;
                }
                if (name[0] == 's' && name[1] == '1') {
                    Seen s;
                    s.user = str(connector_option_get(c, QAP_OPTION_USERNAME));
                    s.url = str(conf->url);
                    s.host = str(conf->urlhost);
                    s.speed = throttle_getspeed(conf->throttle, THROTTLETYPE_SEND);
                    s.log_names = log_names;
                    if (pbuf_size(conf->plugins) == 1) {
                        auto *u = (pluginusage_t *)pbuf_getat(conf->plugins, 0);
                        s.plugin = u->pluginconfig->queue->name + std::string(":") +
                                   std::string(u->arg.ptr, u->arg.len);
                    }
                    if (!(s == seen_a) && !(s == seen_b))
                        fail("s1 mixed: " + s.user + " " + s.url + " " + s.host + " " + s.plugin);
                } else if (name[1] == '2') {
                    int p = conf->sslinfo ? conf->sslinfo->min_proto : -1;
                    if (p != 0x303 && p != 0x304)
                        fail("s2 TLS context " + std::to_string(p));
                } else {
                    std::string prefixes;
                    for (int i = 0; i < pbuf_size(conf->urlhandlers); i++) {
                        auto *h = (http_pluginconfig_t *)pbuf_getat(conf->urlhandlers, i);
                        prefixes += std::string(h->prefix.ptr, h->prefix.len) + ";";
                        if (!h->queue || !h->queue->name)
                            fail("handler without queue");
                        else if (i == 0 && h->queue->name != queue_a)
                            fail("the kept line's queue changed");
                    }
                    if (prefixes != "/a;/b;" && prefixes != "/a2;/c;")
                        fail("w1 handlers " + prefixes);
                }
                connector_unpin(&pin);
                reads++;
            }
            connector_pins_drop();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back(reader, i);
    for (int i = 0; i < 1000; i++)
        refresh(i);
    stop = true;
    for (auto &t : threads)
        t.join();
    for (const auto &f : failures)
        EXPECT_EQ(f, "");
    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(reads.load(), 0);

    // fixture B is in force; the retired blocks, their handler records,
    // queues and libraries are gone
    connector_pins_drop();
    zorvtest::HandlerCounts n = zorvtest::urlhandler_counts();
    EXPECT_EQ(n.records, 2);
    EXPECT_EQ(n.queues, 2);
    EXPECT_EQ(n.opens, 2);
    neighbours().reset();
#ifdef HAVE_ALLOCATOR_STATS
    size_t bytes_after = __sanitizer_get_current_allocated_bytes();
    EXPECT_LT(bytes_after, bytes_before + 128 * 1024)
        << "before " << bytes_before << ", after " << bytes_after;
#endif
}

} // namespace
