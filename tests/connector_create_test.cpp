// ctest-labels: tsan
// Section processing and the creation of all connectors from configuration
// snapshots: the clean fixture, a table of accepted and refused sections,
// refreshes that remove, revive and fail sections, and refreshes under
// readers that never pause.
#include <gtest/gtest.h>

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
#include "confdir.h"
#include "connector.h"
#include "connectorqueue.h"
#include "dynconf3.h"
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
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
        qap_init_options();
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
        connector_pins_drop();
        connectors_clear();
        connectors_release_all();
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
        {"MX on SMTP OUTGOING", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=MX", 0, "",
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
        {CONN_KEY_OUT, 0, 0, "connector `v' has option `MODE', which can only be used with outgoing connectors"},
        {0, CONN_PROTO(PROTOCOL_SMPP) | CONN_PROTO(PROTOCOL_CIMD2) | CONN_PROTO(PROTOCOL_HTTP), 0,
         "connector `v' has option `MODE', which can only be used with the protocols CIMD2 and HTTP and SMPP"},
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
    EXPECT_EQ(connector_valid_option(&cr, CONF_CONNECTOR_MODE, CONN_KEY_IN, 0), 0);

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
