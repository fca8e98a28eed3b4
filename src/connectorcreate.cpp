// Turns the connector sections of a configuration into connectors, at start, refresh and
// verification. connector_createall reads the general keys into one creation_t and hands each
// section to connector_createone, which fills a draft block (cr->conf) and draft flag words
// (cr->flags) through a fixed order of steps; later steps override defaults and test what earlier
// ones stored. Only when every step returns true does publish_section put block and flags in
// service together; otherwise a new connector is freed and a known one keeps its published block.
// Afterwards connectors without a section are marked closing and rerouted, and referenced names
// are checked.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "connector.h"

#include <atomic>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <pcre2.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "access.h"
#include "accesstype.h"
#include "acl.h"
#include "charset.h"
#include "cimd2.h"
#include "config.h"
#include "confutils.h"
#include "connectorgroup.h"
#include "connectorout.h"
#include "connectorplugin.h"
#include "connectorqueue.h"
#include "connectorserve.h"
#include "connectorserver.h"
#include "connectorstate.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "csm.h"
#include "dllout.h"
#include "dynconf.h"
#include "dynconf3.h"
#include "errorfilter.h"
#include "filter.h"
#include "flood.h"
#include "gsm.h"
#include "http.h"
#include "httpplugin.h"
#include "httptransport.h"
#include "ipaccess.h"
#include "lock.h"
#include "mapping.h"
#include "memory.h"
#include "merge.h"
#include "notifier.h"
#include "ois.h"
#include "orphans.h"
#include "periodiclog.h"
#include "plugin.h"
#include "pool.h"
#include "proxy.h"
#include "qstats.h"
#include "queue.h"
#include "routelist.h"
#include "sat.h"
#include "smpp.h"
#include "smtp.h"
#include "ssl.h"
#include "storage.h"
#include "subst.h"
#include "tcdriver.h"
#include "throttle.h"
#include "ucp.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"
#include "vrp-client.h"
#include "yxe.h"
#include "connector-internal.h"
#include "connectorlog-internal.h"

// ==== section processing ================================================================

namespace {

// the snapshot a configuration run on this thread applies
thread_local dynconf3_t *tl_building = nullptr;

// the general ROUTEDLR of the last run (read by any thread)
std::mutex routedlr_lock;
std::string routedlr_name;

// The users files that did not load in the last run, a terminal line each
// by connector name. The connector serves on with the accounts read up to
// the failure, which only the general log said; the daemon prints these
// where the operator who started or reloaded it looks.
std::mutex users_failures_lock;
// connector_createall empties the map at the start of each run, so a line lasts until the next
// one. As the map is ordered by name, connector_users_failures returns the lines sorted by
// connector.
std::map<std::string, std::string> users_failures;
// a line of the users file shown in a warning is cut to this
constexpr size_t kUsersFailureMax = 400;

// Prefers the reader's own account of what went wrong and words a general one when it left none.
// The reader's text is handed over by the take call, so it is freed here once copied. A reason
// longer than 400 bytes is cut and gets three dots, which keeps one broken line of a users file
// from filling the operator's terminal.
void note_users_failure(const connector_t *c, const std::string &file)
{
    char *why = config_reader_take_failure();
    std::string text = why ? why : "Errors when loading the users file " + file;
    zorv_free(why);
    if (text.size() > kUsersFailureMax)
        text = text.substr(0, kUsersFailureMax) + "...";
    const std::string name = c && c->name ? c->name : "";
    std::lock_guard<std::mutex> g(users_failures_lock);
    users_failures[name] = "Warning: connector " + name + ": " + text + "\n";
}

// The three groups below do not overlap and together fill bits 0 to 13 (0x3 | 0xC | 0x3FF0 =
// 0x3FFF). ALL also sets bits 14 and 15, which no combination of the other words reaches, so
// naming all three is not the same mask as ALL.
constexpr int LOGDB_ALL_EVENTS = 0xFFFF;
constexpr int LOGDB_CONNECT = 0x3;
constexpr int LOGDB_LOGIN = 0xC;
constexpr int LOGDB_MESSAGE = 0x3FF0;

// One accepted PROTOCOL text and what it selects. The tls member is a wish that the keyword itself
// carries: read_protocol copies it to the connector's protocol_tls, which is how a refresh still
// knows of it without looking the keyword up again.
struct ProtocolKeyword {
    const char *keyword;
    protocol_t protocol;
    subprotocol_t sub;
    bool tls;
};

// Several keywords share a protocol and differ in subprotocol or in the TLS wish. The comparison
// in find_protocol is of the whole text and minds the case, so "smpp" finds nothing and a new
// connector with it is refused. A new row also needs a set-up case in protocol_setup if its module
// has one.
const ProtocolKeyword protocol_keywords[] = {
    {"QAP", PROTOCOL_QAP, SUBPROTOCOL_DEFAULT, false},
    {"HTTP", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, false},
    {"HTTPS", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, true},
    {"HTTP-SWAPCOM", PROTOCOL_HTTP, SUBPROTOCOL_SWAPCOM, false},
    {"HTTP-MOBILEWAY", PROTOCOL_HTTP, SUBPROTOCOL_MOBILEWAY, false},
    {"HTTP-DYNAMIC", PROTOCOL_HTTP, SUBPROTOCOL_DYNAMIC, false},
    {"HTTP-SYNIVERSEHLR", PROTOCOL_HTTP, SUBPROTOCOL_SYNIVERSE_HLR, false},
    {"HTTP-TYNTECHLR", PROTOCOL_HTTP, SUBPROTOCOL_TYNTEC_HLR, false},
    {"HTTP-JSON", PROTOCOL_HTTP, SUBPROTOCOL_JSON, false},
    {"SMTP", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, false},
    {"SMTPS", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, true},
    {"CIMD2", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, false},
    {"CIMD2S", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, true},
    {"SMSCI", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, false},
    {"SMSCIS", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, true},
    {"SMPP", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, false},
    {"SMPPS", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, true},
    {"UCP", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, false},
    {"UCPS", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, true},
    {"OIS", PROTOCOL_OIS, SUBPROTOCOL_DEFAULT, false},
    {"GSM", PROTOCOL_GSM, SUBPROTOCOL_DEFAULT, false},
    {"YXE", PROTOCOL_YXE, SUBPROTOCOL_DEFAULT, false},
    {"MM1", PROTOCOL_MM1, SUBPROTOCOL_DEFAULT, false},
    {"EAIF", PROTOCOL_EAIF, SUBPROTOCOL_DEFAULT, false},
    {"MM7", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, false},
    {"MM7-TMOBILE", PROTOCOL_MM7, SUBPROTOCOL_TMOBILE, false},
    {"PAP", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, false},
    {"PAP-PPG", PROTOCOL_PAP, SUBPROTOCOL_PPG, false},
    {"CMGPAP", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, false},
    {"DLL", PROTOCOL_DLL, SUBPROTOCOL_DEFAULT, false},
    {"ROUTE", PROTOCOL_ROUTE, SUBPROTOCOL_DEFAULT, false},
};

const ProtocolKeyword *find_protocol(const char *keyword)
{
    for (const auto &p : protocol_keywords)
        if (strcmp(p.keyword, keyword) == 0)
            return &p;
    return nullptr;
}

// Relies on the order of protocol_t: every value from PROTOCOL_MM1 to PROTOCOL_CMGPAP counts as
// MMS. A protocol added between those two would get the MMS treatment of addresses, XAUTH,
// encodings and default message type.
bool is_mms(protocol_t p)
{
    return p >= PROTOCOL_MM1 && p <= PROTOCOL_CMGPAP;
}

// the output encodings a protocol may send (a bit set), -1: unchanged
int output_encodings(protocol_t p, subprotocol_t sub)
{
    // The set is only a starting point: keys_charsets later takes bits out of it or adds one
    // according to DEFAULT_CHARCODE_TEXT_OUT. With -1 protocol_defaults leaves the block's reset
    // value alone, which happens for ROUTE and for protocols that are neither listed nor MMS.
    switch (p) {
    case PROTOCOL_HTTP:
        return sub == SUBPROTOCOL_JSON ? 0x140 : 0x28;
    case PROTOCOL_SMTP:
    case PROTOCOL_DLL:
        return 0x28;
    case PROTOCOL_UCP:
    case PROTOCOL_OIS:
        return 0x11;
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
        return 0x31;
    case PROTOCOL_GSM:
        return 0x12;
    case PROTOCOL_QAP:
    case PROTOCOL_YXE:
        return 0x138;
    case PROTOCOL_ROUTE:
        return -1;
    default:
        return is_mms(p) ? 0x30 : -1;
    }
}

// The set-up of the protocol operation slots, made once when the connector
// is created: the slots, the protocol and the type never change while the
// connector exists, so threads read them without a lock.
void protocol_setup(connector_t *c)
{
    // Called from two places, both at the first creation only: read_protocol for every protocol
    // but HTTP, and protocol_defaults for HTTP, whose set-up has to wait until TYPE is known. A
    // protocol without a case gets nothing here, and module_serves decides afterwards whether the
    // connector can be accepted.
    switch (c->protocol) {
    case PROTOCOL_HTTP:
        http_func_setup(c);
        break;
    case PROTOCOL_SMTP:
        smtp_func_setup(c);
        break;
    case PROTOCOL_CIMD2:
        cimd2_func_setup(c);
        break;
    case PROTOCOL_SMPP:
        smpp_func_setup(c);
        break;
    case PROTOCOL_UCP:
        ucp_func_setup(c);
        break;
    case PROTOCOL_OIS:
        ois_func_setup(c);
        break;
    case PROTOCOL_GSM:
        gsm_func_setup(c);
        break;
    case PROTOCOL_YXE:
        yxe_func_setup(c);
        break;
    case PROTOCOL_DLL:
        dll_func_setup(c);
        break;
    default:
        break;
    }
}

// Copies by length rather than to the first zero byte, and takes a null pointer or a buffer
// without storage as an empty text. The general strings in creation_t may be null when their key
// is not set, so callers can pass them without a test of their own.
std::string vtext(const vbuf_t *v)
{
    return v && v->ptr ? std::string(v->ptr, v->len) : std::string();
}

// A string key: true when present, its text in *out.
bool read_text(conf_section_t *section, conf_name_t key, std::string *out)
{
    // The found value tells a key that is present but empty from one that is absent, and callers
    // depend on that: an empty FORCE_VP, for one, has a meaning of its own. *out is overwritten in
    // both cases, so a default must be assigned after the call, as read_tls does for the password,
    // not put in *out before it.
    vbuf_t *v = nullptr;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(section, key, &v, &found);
    *out = vtext(v);
    vbuf_destroy(v);
    return found != 0;
}

// When the key is absent, *out receives def. connector_set_flag and connector_update_if_set build
// on this: they pass the present value as the default, so that storing the result without a test
// changes nothing.
bool read_long(conf_section_t *section, conf_name_t key, long def, long *out)
{
    int found = 0;
    *out = dynconf3_section_get_long_value_or_empty(section, key, def, &found);
    return found != 0;
}

// Keeps a configured number that an int cannot hold at the nearest limit instead of letting the
// conversion wrap: 3000000000 becomes 2147483647 and not a negative number, which many settings
// would read as unset or off.
int clamp_int(long v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

// The old text is freed before the new one is copied, so value must not point into the text that
// *field holds. Null clears the field. Since the field is freed here, it must hold null or memory
// that zorv_free may take, never a literal.
void set_owned(char **field, const char *value)
{
    zorv_free(*field);
    *field = value ? xstrdup(value) : nullptr;
}

void set_hostheader(connconf_t *d, const url_t *url)
{
    vbuf_t v;
    vbuf_init0(&v);
    url_append_hostheader(&v, url);
    set_owned(&d->hostheader, vbuf_notnull(&v));
    vbuf_freeptr(&v);
}

// A check that is a warning in normal operation fails the section in
// verification mode.
bool fails_in_test(creation_t *cr)
{
    // Meant to stand in an if right after the complaint was logged. Outside verification it
    // returns false and changes nothing, so the caller goes on with the corrected or default
    // value; in verification it records the failure in cr->rc, which makes the whole run fail, and
    // tells the caller to give up the section.
    if (!cr->test)
        return false;
    cr->rc = -1;
    return true;
}

// the protocols of a protomask in the order the messages name them
std::string add_proto(int protomask)
{
    // the protocols past UCP were left out of the list once, which then
    // named fewer protocols than a key takes
    static const protocol_t order[] = {PROTOCOL_CIMD2, PROTOCOL_DLL,  PROTOCOL_YXE,
                                       PROTOCOL_GSM,   PROTOCOL_HTTP, PROTOCOL_MM7,
                                       PROTOCOL_SMPP,  PROTOCOL_SMTP, PROTOCOL_UCP,
                                       PROTOCOL_QAP,   PROTOCOL_OIS,  PROTOCOL_MM1,
                                       PROTOCOL_PAP,   PROTOCOL_CMGPAP};
    // The order of the names comes from the table, not from the mask: for P_UCP | P_SMPP the text
    // has SMPP first and UCP second. A bit whose protocol is not in the table is left out of the
    // text without notice, so a protocol that a key starts to accept must be listed here as well.
    std::string out;
    for (protocol_t p : order) {
        if (!(protomask & CONN_PROTO(p)))
            continue;
        if (!out.empty())
            out += " and ";
        out += connector_getprotocolstr(p);
    }
    return out;
}

// Takes a comma-separated list and adds up the groups it recognises; unknown words add nothing,
// and 0 means that nothing was recognised. Only the beginning of a word is compared, without
// regard to case, so "connections" counts as CONNECT. For "login, message" the result is 0xC |
// 0x3FF0 = 0x3FFC.
int logdb_events_mask(const std::string &value)
{
    int mask = 0;
    size_t pos = 0;
    // After a comma at the very end, pos equals the size. substr accepts that position and yields
    // an empty token, which the starts test refuses, and the loop then ends because no further
    // comma is found.
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        std::string token = value.substr(pos, comma == std::string::npos ? std::string::npos
                                                                         : comma - pos);
        size_t start = token.find_first_not_of(" \t");
        token = start == std::string::npos ? "" : token.substr(start);
        auto starts = [&](const char *word) {
            return !token.empty() && strncasecmp(token.c_str(), word, strlen(word)) == 0;
        };
        if (starts("CONNECT"))
            mask |= LOGDB_CONNECT;
        else if (starts("LOGIN"))
            mask |= LOGDB_LOGIN;
        else if (starts("MESSAGE"))
            mask |= LOGDB_MESSAGE;
        else if (starts("ALL"))
            mask |= LOGDB_ALL_EVENTS;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return mask;
}

// Steps 3 and 4: the draft's start and the logging keys.
bool read_logging(conf_section_t *section, creation_t *cr)
{
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    long v;
    read_long(section, CONF_CONNECTOR_LOGLEVEL, cc_loglevel.load(), &v);
    cr->loglevel = (int)v;
    read_long(section, CONF_CONNECTOR_DLR_LOGLEVEL, dlr_loglevel.load(), &v);
    cr->dlr_loglevel = (int)v;
    std::string text;
    if (read_text(section, CONF_CONNECTOR_ROTATELOGS, &text) &&
        !log_parse_rotate_values("ROTATELOGS", text.c_str(), &d->rotate_params)) {
        xlog(XLOG_ERROR, "%s: connector %s ROTATELOGS invalid syntax `%s'\n",
             "connector_createone", c->name, text.c_str());
        // Wipes whatever the parser may have stored before it gave up, so that a value that is
        // half read does not take effect when the section goes on outside verification.
        d->rotate_params = rotate_params_t{};
        if (fails_in_test(cr))
            return false;
    }
    // The section's CONNECTORLOGDB wins over the general one and switches between all events and
    // none. LOGDB_EVENTS further down then replaces the mask, so a section that names events gets
    // them logged even when CONNECTORLOGDB is 0.
    read_long(section, CONF_CONNECTOR_CONNECTORLOGDB, cr->connectorlogdb, &v);
    d->logdb_mask = v > 0 ? LOGDB_ALL_EVENTS : 0;
    // The general setting goes into the word first, because connector_set_flag takes the bit as it
    // stands for its default. That way a section without the key inherits the general value, and a
    // section with LOG_NAMES=0 can still turn it off.
    if (cr->connectorlog_names)
        cr->flags[2] |= CONN_F3_LOG_NAMES;
    connector_set_flag(section, CONF_CONNECTOR_LOG_NAMES, &cr->flags[2], CONN_F3_LOG_NAMES);
    if (!read_text(section, CONF_CONNECTOR_LOGDB_EVENTS, &text))
        text = vtext(cr->logdb_events);
    // The general LOGDB_EVENTS is consulted only when the section has no such key. A key that is
    // present but empty therefore hides the general one and leaves the mask that CONNECTORLOGDB
    // gave.
    if (!text.empty()) {
        int mask = logdb_events_mask(text);
        if (mask != 0) {
            xlog(XLOG_DEBUG, "%s: connector %s uses LOGDB_EVENTS mask 0x%08x\n",
                 "connector_createone", c->name, (unsigned)mask);
            d->logdb_mask = mask;
        } else {
            xlog(XLOG_ERROR, "%s: connector %s has unknown LOGDB_EVENTS %s, default to ALL\n",
                 "connector_createone", c->name, text.c_str());
            d->logdb_mask = LOGDB_ALL_EVENTS;
            if (fails_in_test(cr))
                return false;
        }
    }
    return true;
}

// Step 6: PROTOCOL, at the first creation (a refresh only renews the
// HTTPS wish).
bool read_protocol(conf_section_t *section, creation_t *cr, int *tls_wanted)
{
    // *tls_wanted is a wish that the steps may raise but do not lower: the keyword raises it here,
    // the address in apply_address, and the TLS and SSL keys in read_tls, which finally acts on
    // it. Its starting value comes from connector_createone.
    connector_t *c = cr->connector;
    std::string text;
    read_text(section, CONF_CONNECTOR_PROTOCOL, &text);
    if (!cr->first) {
        // The keyword stays as it was first read, and with it its wish for
        // TLS; only HTTP takes the HTTPS wish from the section again.
        if (c->protocol == PROTOCOL_HTTP ? text == "HTTPS" : c->protocol_tls != 0)
            *tls_wanted = 1;
        return true;
    }
    if (text.empty()) {
        xlog(XLOG_ERROR, "%s: PROTOCOL is missing, connectorname %s, exiting\n",
             "connector_createone", c->name);
        return false;
    }
    if (text == "HTTP-WS") {
        xlog(XLOG_ERROR,
             "%s: Connector %s uses protocol HTTP-WS, which is no longer supported. Consider "
             "using PROTOCOL=DLL instead.\n",
             "connector_createone", c->name);
        return false;
    }
    const ProtocolKeyword *p = find_protocol(text.c_str());
    if (!p) {
        xlog(XLOG_ERROR, "%s: Invalid protocol %s, connectorname %s, exiting\n",
             "connector_createone", text.c_str(), c->name);
        return false;
    }
    c->protocol = p->protocol;
    c->subprotocol = p->sub;
    // connector_createone copied the protocol into the draft when it was still unknown for a new
    // connector. The draft has to learn it here, before later steps and the publication use it.
    cr->conf->protocol = p->protocol;
    c->protocol_tls = p->tls ? 1 : 0;
    if (p->tls)
        *tls_wanted = 1;
    if (p->protocol == PROTOCOL_MM7)
        set_owned(&cr->conf->interfaceversion_str,
                  p->sub == SUBPROTOCOL_TMOBILE ? "REL-5-MM7-1-3" : "REL-5-MM7-1-2");
    // HTTP sets up after TYPE
    if (p->protocol != PROTOCOL_HTTP)
        protocol_setup(c);
    return true;
}

// Step 7: TYPE, at the first creation.
bool read_type(conf_section_t *section, creation_t *cr)
{
    connector_t *c = cr->connector;
    if (!cr->first)
        return true;
    // A ROUTE connector is outgoing whatever the section says, and its TYPE key is not even read.
    // This comes before the check for a missing TYPE, so such a section need not have one.
    if (c->protocol == PROTOCOL_ROUTE) {
        c->type = CONNECTOR_TYPE_OUTGOING;
        return true;
    }
    std::string text;
    if (!read_text(section, CONF_CONNECTOR_TYPE, &text) || text.empty()) {
        // Without TYPE a connector that runs no instance is let through with type 0, which is
        // neither direction, so keys bound to a direction are refused for it. The test depends on
        // INSTANCES having been stored in the draft before this step, as connector_createone does.
        if (cr->conf->instances <= 0) {
            c->type = 0;
            return true;
        }
        xlog(XLOG_ERROR, "%s: TYPE is missing, connectorname %s, exiting\n",
             "connector_createone", c->name);
        return false;
    }
    if (text == "INCOMING") {
        c->type = CONNECTOR_TYPE_INCOMING;
    } else if (text == "OUTGOING") {
        c->type = CONNECTOR_TYPE_OUTGOING;
    } else {
        xlog(XLOG_ERROR, "%s: unknown TYPE %s, connectorname %s, exiting\n",
             "connector_createone", text.c_str(), c->name);
        return false;
    }
    return true;
}

// Step 8a, at the first creation, once the protocol is set up (HTTP's
// after TYPE): a connector whose protocol module has not landed would run
// a worker that finds nothing to serve its sessions, over and over; it is
// refused instead, and is accepted by itself once the module is linked.
bool module_serves(conf_section_t *section, const connector_t *c)
{
    if (connector_protocol_served(c))
        return true;
    std::string keyword;
    read_text(section, CONF_CONNECTOR_PROTOCOL, &keyword);
    xlog(XLOG_ERROR, "%s: no protocol module serves PROTOCOL=%s, connectorname %s, refused\n",
         "connector_createone", keyword.c_str(), c->name);
    return false;
}

void set_ton_npi(connconf_t *d, int index, int ton, int npi)
{
    d->addressinfo[index].ton = ton;
    d->addressinfo[index].npi = npi;
}

// Step 8: the defaults of the protocol and the direction.
bool protocol_defaults(creation_t *cr)
{
    // Runs at a refresh as well as at the first creation, because every draft starts from reset
    // values and would otherwise lose the protocol's defaults. What is set here must come before
    // read_keys, whose keys replace it. The one thing limited to the first creation is the set-up
    // of the HTTP slots.
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    const char *protoname = connector_getprotocolstr(c->protocol);
    int enc = output_encodings(c->protocol, c->subprotocol);
    if (enc >= 0)
        d->supported_output_encodings = enc;
    // These two HTTP forms start with delivery reports off. It is a default like the others:
    // keys_reports_and_driver reads NODLR later, and NODLR=0 in the section clears the bit again.
    if (c->subprotocol == SUBPROTOCOL_SYNIVERSE_HLR || c->subprotocol == SUBPROTOCOL_TYNTEC_HLR)
        cr->flags[0] |= CONN_F_NODLR;
    if (c->type == CONNECTOR_TYPE_OUTGOING) {
        if (c->protocol == PROTOCOL_QAP) {
            xlog(XLOG_ERROR, "%s: Protocol %s cannot be OUTGOING, connectorname %s\n",
                 "connector_createone", protoname, c->name);
            return false;
        }
        if (c->protocol == PROTOCOL_HTTP)
            d->smscop = 3;
        if (c->protocol == PROTOCOL_SMTP) {
            d->default_charcode_text_out = CHARCODE_LATIN1;
            cr->flags[1] |= CONN_F2_CHARCODE_CONVERT;
        }
        // The SMSCI form of CIMD2 opens with a prompt, and the two directions mirror each other:
        // an outgoing connector waits for ">" after the connect (connector_connect2 does the
        // waiting), and an incoming one has ">" and a line end as its prompt. WAITFOR and PROMPT
        // in the section replace these texts.
        if (c->subprotocol == SUBPROTOCOL_SMSCI && c->protocol == PROTOCOL_CIMD2)
            set_owned(&d->waitfor, ">");
    } else if (c->type == CONNECTOR_TYPE_INCOMING) {
        // A first value for every incoming connector. The second switch below runs later and
        // lowers it to 30 for HTTP, so an incoming HTTP connector does not end up with 60.
        // IDLETIMEOUT in the section overrides both.
        d->idletimeout = 60;
        if (c->subprotocol == SUBPROTOCOL_SMSCI && c->protocol == PROTOCOL_CIMD2)
            set_owned(&d->prompt, ">\n");
        if (c->protocol == PROTOCOL_GSM || c->protocol == PROTOCOL_YXE ||
            c->protocol == PROTOCOL_FAX || c->protocol == PROTOCOL_DLL) {
            xlog(XLOG_ERROR, "%s: Protocol %s cannot be INCOMING, connectorname %s\n",
                 "connector_createone", protoname, c->name);
            return false;
        }
    }
    xlog(XLOG_DEBUG2, "%s: Configuring connector %s, %s, protocol %s\n", "connector_createone",
         c->name, c->type == CONNECTOR_TYPE_INCOMING ? "incoming" : "outgoing", protoname);
    // Starting values for the automatic choice of number type and plan. keys_routing_targets
    // replaces each of them when its own key is present, and fills in the default pair, which is
    // missing here because it depends on keys that are read in between.
    d->autotonnpi_shortcode_ton = 3;
    d->autotonnpi_shortcode_npi = 0;
    d->autotonnpi_alphanumeric_ton = 5;
    d->autotonnpi_alphanumeric_npi = 0;
    // An index into addressinfo is the sum of three choices: default or forced, source or
    // destination, out or in. The same sums are written out in keys_forced_values and
    // keys_defaults, so the constants must stay such that each combination gives a different
    // entry.
    const int src_out = CONN_ADDR_DEFAULT + CONN_ADDR_SOURCE + CONN_ADDR_OUT;
    const int dst_out = CONN_ADDR_DEFAULT + CONN_ADDR_DEST + CONN_ADDR_OUT;
    switch (c->protocol) {
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
    case PROTOCOL_OIS:
        d->default_charcode_text_in_soft = CHARCODE_GSM7;
        d->default_charcode_text_out = CHARCODE_GSM7;
        set_ton_npi(d, src_out, 0, 0);
        set_ton_npi(d, dst_out, 0, 0);
        break;
    case PROTOCOL_GSM:
        set_ton_npi(d, dst_out, 0, 0);
        break;
    default:
        break;
    }
    switch (c->protocol) {
    case PROTOCOL_QAP:
        cr->flags[0] |= CONN_F_ALLOWROUTE;
        break;
    case PROTOCOL_HTTP:
        if (cr->first)
            protocol_setup(c);
        if (c->subprotocol == SUBPROTOCOL_MOBILEWAY)
            set_owned(&d->xauth, "basic");
        d->idletimeout = 30;
        // With this as the length of one part, the product that connector_createone makes for
        // maxmessagelength no longer fits an int. It is computed in 64 bits there and capped, so
        // an outgoing HTTP connector ends up without a practical limit unless the section sets
        // one.
        if (c->type == CONNECTOR_TYPE_OUTGOING)
            d->messagelength = INT_MAX;
        break;
    case PROTOCOL_UCP:
        ucp_load_maps(c, cr->ucp_merr_to_mers_map && cr->ucp_merr_to_mers_map->len > 0
                             ? vbuf_tostring(cr->ucp_merr_to_mers_map)
                             : nullptr);
        break;
    case PROTOCOL_CIMD2:
        cr->flags[1] |= CONN_F2_RELATIVE_VP;
        break;
    case PROTOCOL_SMPP:
        d->interfaceversion = 34;
        // Replaces the 0 and 0 that the first switch gave SMPP destinations, while the source
        // entry keeps its zeros. The order of the two switches matters here: swapped, the general
        // values would win.
        set_ton_npi(d, dst_out, 1, 1);
        cr->flags[1] |= CONN_F2_ALLOW_CUSTOM_OPTIONS_IN | CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT;
        break;
    case PROTOCOL_GSM:
        cr->flags[2] &= ~CONN_F3_GSMNOSCA_IN;
        break;
    case PROTOCOL_YXE:
        d->idletimeout = 30;
        cr->flags[1] |= CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT;
        break;
    default:
        if (is_mms(c->protocol))
            d->default_msgtype = QAP_MSGTYPE_MMS;
        break;
    }
    return true;
}

// the port of an address as a number, -1 when it has none
long url_port(const url_t *url)
{
    // The whole port text has to be a number: "80" gives 80, while "80x" and an address without a
    // port both give -1. Callers take a negative result as no port and skip their checks.
    if (!url || url->port.len == 0)
        return -1;
    char *end = nullptr;
    long port = strtol(vbuf_tostring(&url->port), &end, 10);
    return end && *end == '\0' ? port : -1;
}

// For log lines only. An address may carry a user name and password, and even one that cannot be
// parsed as a URL is not printed raw but goes through url_append_masked first.
std::string masked_address(const std::string &text)
{
    vbuf_t v;
    vbuf_init0(&v);
    url_append_masked(&v, text.c_str());
    std::string out = vtext(&v);
    vbuf_freeptr(&v);
    return out;
}

// Step 9 on the address text (ADDRESS of the section, or for a connector
// that keeps its first address, that address).
int apply_address(creation_t *cr, bool has_address, const std::string &address,
                  bool has_sub, const std::string &subaddress, int *tls_wanted)
{
    static const char *fn = "connector_setaddress";
    // Returns 0 when the draft has what the connector needs and -1 when the section must be
    // refused. It writes to the draft, to the draft flag words and to the login options, not to
    // the published block, so a refusal halfway leaves a running connector as it was.
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    protocol_t p = c->protocol;
    if (p == PROTOCOL_SMTP && has_sub)
        set_owned(&d->subaddress, subaddress.c_str());
    if (has_address && (address == "MX" || address == "#MX")) {
        if (!connector_outok(c, "ADDRESS=#MX"))
            return -1;
        int mask = CONN_PROTO(PROTOCOL_SMTP) | CONN_PROTO(PROTOCOL_HTTP) |
                   CONN_PROTO(PROTOCOL_CIMD2) | CONN_PROTO(PROTOCOL_UCP) |
                   CONN_PROTO(PROTOCOL_SMPP) | CONN_PROTO(PROTOCOL_OIS);
        if (!connector_validprotocol(cr, c, "ADDRESS=#MX", mask,
                                     "SMTP, HTTP, CIMD2, UCP, SMPP and OIS"))
            return -1;
        cr->flags[0] |= CONN_F_MX;
        set_owned(&d->address, address.c_str());
        d->full_url = url_create("localhost:25");
        return 0;
    }
    if (!has_address || address.empty()) {
        // These three can do without an address. They return before any URL is made, so full_url
        // stays null for them, and code that reads it has to allow for that, as url_port does.
        if (p == PROTOCOL_GSM || p == PROTOCOL_DLL || p == PROTOCOL_ROUTE)
            return 0;
        xlog(XLOG_ERROR, "%s: ADDRESS is missing, connectorname %s, exiting\n", fn, c->name);
        return -1;
    }
    // Here the address is a path, not a URL. A relative one is put under the gateway's base
    // directory, so that it does not depend on the directory the process was started from. The
    // empty address was refused above, so looking at the first character is defined. No full_url
    // is made.
    if (p == PROTOCOL_YXE) {
        std::string path = address;
        if (path[0] != '/')
            path = std::string(zorv_basedir()) + "/" + path;
        set_owned(&d->address, path.c_str());
        return 0;
    }
    url_t *url = url_create(address.c_str());
    if (!url) {
        xlog(XLOG_ERROR, "%s: %s invalid address format `%s'\n", fn, c->name,
             masked_address(address).c_str());
        return -1;
    }
    d->full_url = url;
    set_owned(&d->address, address.c_str());
    if (p == PROTOCOL_HTTP || p == PROTOCOL_DLL || is_mms(p)) {
        if (has_sub && p != PROTOCOL_DLL)
            xlog(XLOG_WARNING, "%s: connector %s, SUBADDRESS is obsolete\n", fn, c->name);
        if (url->ssl)
            *tls_wanted = 1;
        set_owned(&d->url, vbuf_tostring(&url->path));
        set_owned(&d->urlhost, vbuf_tostring(&url->host));
        set_hostheader(d, url);
        // A login inside the address becomes the connector's login options. The USERNAME and
        // PASSWORD keys are read later, in keys_access_and_sessions, and replace these rather than
        // adding a second value, because the first option of a kind is the one that counts.
        if (url->username.len > 0)
            connector_option_add(c, QAP_OPTION_USERNAME, vbuf_tostring(&url->username));
        if (url->password.len > 0)
            connector_option_add(c, QAP_OPTION_PASSWORD, vbuf_tostring(&url->password));
        // Splits where the connection goes from what the request names. The connect still uses
        // full_url, which came from ADDRESS, while path, host and host header are now taken from
        // SUBADDRESS. This serves a centre that is reached through another host. The parsed
        // SUBADDRESS is only needed for these copies and is freed at once.
        if (p != PROTOCOL_DLL && has_sub && c->type == CONNECTOR_TYPE_OUTGOING) {
            url_t *sub = url_create(subaddress.c_str());
            if (!sub) {
                xlog(XLOG_ERROR, "%s: connector %s, Neither SUBADDRESS nor ADDRESS is a proper URL\n",
                     fn, c->name);
                return -1;
            }
            set_owned(&d->url, vbuf_tostring(&sub->path));
            set_owned(&d->urlhost, vbuf_tostring(&sub->host));
            set_hostheader(d, sub);
            xlog(XLOG_DEBUG2, "%s: %s using path `%s'\n", fn, c->name, d->url);
            url_free(sub);
        }
        return 0;
    }
    // The protocols that get this far have no usual port to fall back on here, so an address that
    // gives only a host is refused.
    if (url->port.len == 0) {
        xlog(XLOG_ERROR, "%s: ADDRESS is missing port number, connectorname %s, exiting\n", fn,
             c->name);
        return -1;
    }
    // The two well-known mail ports choose how TLS starts. On 465 the session is encrypted from
    // the first byte, so d->tls stays 0 and connector_connect2 sets TLS up right after the
    // connect. On 587 it begins in clear and changes over by STARTTLS; d->tls = 1 makes
    // connector_connect2 leave the handshake to the protocol. Other ports change nothing.
    if (p == PROTOCOL_SMTP) {
        long port = url_port(url);
        if (port == 465) {
            cr->flags[2] |= CONN_F3_TLS_CONNECT;
            *tls_wanted = 1;
            xlog(XLOG_DEBUG, "%s: connector %s uses port 465, enabling TLS\n", fn, c->name);
        } else if (port == 587) {
            d->tls = 1;
            cr->flags[2] |= CONN_F3_STARTTLS;
            *tls_wanted = 1;
            xlog(XLOG_DEBUG, "%s: connector %s uses port 587, enabling STARTTLS\n", fn, c->name);
        }
    }
    return 0;
}

// Step 10: TLS.
bool read_tls(conf_section_t *section, creation_t *cr, int tls_wanted)
{
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    std::string text;
    if (read_text(section, CONF_CONNECTOR_TLS, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_TLS, 0, CONN_PROTO(PROTOCOL_SMTP))) {
        // Accepts ALLOW or FORCE in any case, or their numbers 1 and 2. Everything else ends as a
        // value the test below refuses: an empty text gives 0, "2x" is reset to 0 because
        // characters follow the number, and TLS=0 is refused as well. Leaving the key out is the
        // way to have no TLS here.
        long value = 0;
        if (strcasecmp(text.c_str(), "ALLOW") == 0) {
            value = 1;
        } else if (strcasecmp(text.c_str(), "FORCE") == 0) {
            value = 2;
        } else {
            char *end = nullptr;
            value = text.empty() ? 0 : strtol(text.c_str(), &end, 10);
            if (end && *end != '\0')
                value = 0;
        }
        if (value != 1 && value != 2) {
            xlog(XLOG_ERROR, "%s: %s TLS type `%s' invalid\n", "connector_createone", c->name,
                 text.c_str());
            return false;
        }
        d->tls = (int)value;
        tls_wanted = 1;
    }
    // SSL can only add to the wish. SSL=0 does not take back what the protocol keyword, the
    // address or its port asked for.
    long v;
    if (read_long(section, CONF_CONNECTOR_SSL, 0, &v) && v > 0)
        tls_wanted = 1;
    std::string keyfile, password, cafile;
    read_text(section, CONF_CONNECTOR_SSL_KEYFILE, &keyfile);
    if (!read_text(section, CONF_CONNECTOR_SSL_PASSWORD, &password))
        password = vtext(cr->ssl_password);
    read_text(section, CONF_CONNECTOR_SSL_CAFILE, &cafile);
    xlog(XLOG_DEBUG2, "%s: using keyfile `%s' and password `%s'\n", "connector_createone",
         keyfile.c_str(), zorv_mask_secret(password.c_str()));
    // A key file named in the section is enough to ask for TLS, even without any other wish. The
    // general SSL_KEYFILE is not: it is consulted just below, after this test, so setting it does
    // not turn every connector into a TLS one.
    if (!tls_wanted && keyfile.empty())
        return true;
    if (keyfile.empty())
        keyfile = vtext(cr->ssl_keyfile);
    // A TLS server must present a certificate, so an incoming connector needs a key file from the
    // section or the general keys. An outgoing one acts as the client and may go without, in which
    // case ssl_init gets a null name.
    if (c->type == CONNECTOR_TYPE_INCOMING && keyfile.empty()) {
        xlog(XLOG_ERROR, "%s: %s Can't use SSL or TLS on an incoming connector without SSL_KEYFILE\n",
             "connector_createone", c->name);
        return false;
    }
    // The test is on the key's presence, not its value, so an explicit SSL_MIN_PROTO=0 in the
    // section overrides a general minimum instead of falling back to it.
    long min_proto;
    if (!read_long(section, CONF_CONNECTOR_SSL_MIN_PROTO, 0, &min_proto))
        min_proto = dynconf3_get_long_value(cr->dc3, CONF_SSL_MIN_PROTO, 0);
    // The result is what connector_connect2 looks at to decide on a handshake: a block without
    // sslinfo connects in clear. Empty texts are passed as null so that ssl_init can tell a
    // setting that was not given. A failure refuses the section rather than going on without
    // encryption.
    d->sslinfo = ssl_init(keyfile.empty() ? nullptr : keyfile.c_str(),
                          password.empty() ? nullptr : password.c_str(),
                          cafile.empty() ? nullptr : cafile.c_str(), (int)min_proto);
    if (!d->sslinfo) {
        xlog(XLOG_ERROR, "%s: SSL configuration was not ok, skipping %s\n", "connector_createone",
             c->name);
        return false;
    }
    return true;
}

// The INCOMING address of the first creation, from the published block.
bool kept_address(connector_t *c, std::string *address, bool *has_sub, std::string *sub)
{
    // The pin keeps the published block from being released while its strings are copied. The
    // copies are needed because nothing of that block may be used after the unpin. Returns false
    // when there is no block or it has no address, and then *address is left alone.
    connector_pin_t pin{};
    const connconf_t *old = connector_pin(c, &pin);
    bool has = old && old->address;
    if (has)
        *address = old->address;
    *has_sub = old && old->subaddress;
    if (*has_sub)
        *sub = old->subaddress;
    connector_unpin(&pin);
    return has;
}

// ---- step 12: the keys of the section ---------------------------------------------------

constexpr int P_QAP = CONN_PROTO(PROTOCOL_QAP);
constexpr int P_HTTP = CONN_PROTO(PROTOCOL_HTTP);
constexpr int P_SMTP = CONN_PROTO(PROTOCOL_SMTP);
constexpr int P_UCP = CONN_PROTO(PROTOCOL_UCP);
constexpr int P_CIMD2 = CONN_PROTO(PROTOCOL_CIMD2);
constexpr int P_SMPP = CONN_PROTO(PROTOCOL_SMPP);
constexpr int P_OIS = CONN_PROTO(PROTOCOL_OIS);
constexpr int P_GSM = CONN_PROTO(PROTOCOL_GSM);
constexpr int P_YXE = CONN_PROTO(PROTOCOL_YXE);
constexpr int P_MM1 = CONN_PROTO(PROTOCOL_MM1);
constexpr int P_MM7 = CONN_PROTO(PROTOCOL_MM7);
constexpr int P_PAP = CONN_PROTO(PROTOCOL_PAP);
constexpr int P_CMGPAP = CONN_PROTO(PROTOCOL_CMGPAP);
constexpr int P_DLL = CONN_PROTO(PROTOCOL_DLL);
// the protocols with a send window of their own
constexpr int P_WINDOW = P_UCP | P_CIMD2 | P_SMPP | P_OIS;
// every protocol but the external program's
constexpr int P_NOT_YXE = ((1 << PROTOCOL_COUNT) - 1) & ~P_YXE;

// The entry whose number type and plan keys_routing_targets takes as the default pair of the
// automatic choice.
const int SRC_OUT = CONN_ADDR_DEFAULT + CONN_ADDR_SOURCE + CONN_ADDR_OUT;

// What one section's keys tell the checks made after later keys.
struct KeyState {
    bool accounts = false;     // USERS, USERDB or a force key gave accounts
    bool userdb = false;       // the accounts are in a user database
    bool has_domain = false;   // DOMAIN
    // Both are set only when the key was present and accepted for this connector's direction and
    // protocol. A key that was refused counts as absent, so check_authentication does not build on
    // a name that was never stored.
    bool has_xauthuser = false;
    bool has_xauthpass = false;
};

// An integer text to its end (blanks before it allowed), in the given base.
bool parse_long(const std::string &text, int base, long *out)
{
    // Unlike leading_number, it insists on the whole text: "34" is taken, "34 " and an empty text
    // are not, and a number beyond the range of long is refused through errno, which is cleared
    // first because strtol sets it only on failure. In base 0, as used for INTERFACEVERSION, a 0x
    // prefix means hexadecimal and a leading zero octal.
    const char *s = text.c_str();
    while (*s == ' ' || *s == '\t')
        s++;
    if (!*s)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, base);
    if (errno != 0 || !end || *end != '\0')
        return false;
    *out = v;
    return true;
}

// The leading decimal digits of text (after blanks), capped at INT_MAX;
// false when there are none.
bool leading_number(const char *s, int *out)
{
    // Stops at the first character that is no digit, so "10/s" gives 10, while "-5" and an empty
    // text give false and leave *out alone. Use parse_long where anything after the number should
    // count as an error.
    while (*s == ' ' || *s == '\t')
        s++;
    if (!isdigit((unsigned char)*s))
        return false;
    int64_t v = 0;
    for (; isdigit((unsigned char)*s); s++) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX)
            v = INT_MAX + (int64_t)1; // stays above the cap; no wrap however long
    }
    *out = v > INT_MAX ? INT_MAX : (int)v;
    return true;
}

// Every value of a list key (vbuf_t texts); the caller frees the array.
pbuf_t *section_values(conf_section_t *section, conf_name_t key)
{
    // The entries are owned by the array and go with it, so whatever a parser keeps must be its
    // own copy. An absent key gives an empty array, not null; callers test the size and must free
    // it on every way out, including the early returns.
    pbuf_t *values = pbuf_create(4, 4, (pbuf_func_free_t)vbuf_destroy);
    dynconf3_section_append_pbuf(section, key, CONF_TYPE_STRING, values);
    return values;
}

// A string field with a default of its own: replaced only when the key is
// present.
bool string_if_present(conf_section_t *section, conf_name_t key, char **field)
{
    // Differs from connector_set_string in what an absent key does: here the field keeps its
    // value, there it is cleared. Fields that protocol_defaults may have filled, such as waitfor,
    // have to be read with this one.
    std::string text;
    if (!read_text(section, key, &text))
        return false;
    set_owned(field, text.c_str());
    return true;
}

// A vbuf_t field that stays NULL when the key is absent.
void vbuf_if_present(conf_section_t *section, conf_name_t key, vbuf_t **field)
{
    // Null and empty remain different: an absent key leaves the field as it was, and a key with an
    // empty text creates an empty buffer. Any text already in the buffer is dropped first, so
    // reading a key twice does not join the two values.
    std::string text;
    if (!read_text(section, key, &text))
        return;
    if (!*field)
        *field = vbuf_create(0, 0);
    vbuf_init(*field);
    vbuf_append2(*field, text.data(), (int)text.size());
}

// An integer key as a default or forced integer option.
void int_option(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                int protomask, int option, bool forced)
{
    // A forced option and a default one go to separate lists of the connector. The key is looked
    // up first and its use checked second, because the check logs an error and must not speak up
    // for a key the section does not have.
    long v;
    if (!read_long(section, key, 0, &v) || !connector_valid_option(cr, key, inout, protomask))
        return;
    if (forced)
        connector_foption_addint(cr->connector, option, clamp_int(v));
    else
        connector_option_addint(cr->connector, option, clamp_int(v));
}

// A text that replaces what the address or an earlier key gave (the first
// option of a key is the one that counts).
void replace_option(connector_t *c, int option, const std::string &text)
{
    connector_option_delete(c, option);
    connector_option_add(c, option, text.c_str());
}

bool option_set(const connconf_t *d, int option)
{
    return qap_oh_get(const_cast<qap_oh_t *>(&d->oh_default), option) != nullptr;
}

// The per-session state machine is a matter of the protocol module.
bool csm_possible(const connector_t *c)
{
    switch (c->protocol) {
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
        return true;
    // Of the HTTP forms this leaves the default one and the dynamic one. keys_last adds a further
    // condition, at most one message per request.
    case PROTOCOL_HTTP:
        return c->subprotocol != SUBPROTOCOL_MOBILEWAY && c->subprotocol != SUBPROTOCOL_SWAPCOM &&
               c->subprotocol != SUBPROTOCOL_SYNIVERSE_HLR &&
               c->subprotocol != SUBPROTOCOL_TYNTEC_HLR && c->subprotocol != SUBPROTOCOL_JSON;
    default:
        return false;
    }
}

// Whether the protocol can bring reports back from its peer: the default
// of DLR_SUPPORT. The DSN bit is the one being built.
bool dlr_support_default(const connector_t *c, int flags0)
{
    switch (c->protocol) {
    case PROTOCOL_QAP:
    case PROTOCOL_HTTP:
    case PROTOCOL_OIS:
    case PROTOCOL_GSM:
    case PROTOCOL_YXE:
    case PROTOCOL_FAX:
        return false;
    // Reads the word being built, not the connector's published flags, so the DSN key must have
    // been read before: connector_createone does it ahead of the address, long before
    // keys_reports_and_driver asks here.
    case PROTOCOL_SMTP:
        return (flags0 & CONN_F_DSN) != 0;
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
        return c->type != CONNECTOR_TYPE_INCOMING;
    default:
        return true;
    }
}

// The route lists of the block in service: the loader may hand them on.
void previous_routelists(connector_t *c, routelist_t **routing, routelist_t **redirect)
{
    // The pointers are handed out beyond the pin. They belong to the published block, which stays
    // in service until publish_section replaces it at the end of this same section, so they may be
    // used while the section is read and must not be kept any longer.
    connector_pin_t pin{};
    const connconf_t *old = connector_pin(c, &pin);
    *routing = old ? old->routelist : nullptr;
    *redirect = old ? old->redirect_routelist : nullptr;
    connector_unpin(&pin);
}

// FORCECLOSE to DLRIGNOREKEYWORD.
bool keys_forced_values(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f0 = &cr->flags[0], *f1 = &cr->flags[1];
    std::string text;
    long v;
    connector_set_flag2(s, cr, CONF_CONNECTOR_FORCECLOSE, 0, P_HTTP | P_DLL, f0, CONN_F_FORCECLOSE);
    // One key for both directions, and one for each that overrides it: with FORCE_DLR=1 and
    // FORCE_DLR_IN=0, received messages get 0 and sent ones 1. -1 remains where no key was given,
    // so that a forced 0 can be told from no forcing.
    int force_dlr = -1;
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DLR, &force_dlr);
    d->force_dlr_in = d->force_dlr_out = force_dlr;
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DLR_IN, &d->force_dlr_in);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DLR_OUT, &d->force_dlr_out);
    if (read_text(s, CONF_CONNECTOR_FORCE_VP, &text)) {
        // empty: received messages lose their validity period; a text that
        // is no number leaves the setting unset
        if (text.empty())
            d->force_vp = -2;
        else if (parse_long(text, 10, &v))
            d->force_vp = clamp_int(v);
    }
    connector_set_flag(s, CONF_CONNECTOR_CMR, f0, CONN_F_CMR);
    if (read_text(s, CONF_CONNECTOR_PROMPT, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_PROMPT, CONN_KEY_IN, 0))
        set_owned(&d->prompt, (text + "\n").c_str());
    connector_update_if_set(s, CONF_CONNECTOR_LOGMESSAGE, &d->logmessage);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_CHARCODE, &d->force_charcode);
    connector_set_flag2(s, cr, CONF_CONNECTOR_NOUSERMESSAGEREFERENCE, 0, P_SMPP, f0,
                        CONN_F_NOUSERMESSAGEREFERENCE);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DCS, &d->force_dcs);

    const int FORCED = CONN_ADDR_FORCED;
    const int SRC = CONN_ADDR_SOURCE, DST = CONN_ADDR_DEST;
    const int OUT = CONN_ADDR_OUT, IN = CONN_ADDR_IN;
    // A key without a suffix sets the entry for sent messages and the one ending in _IN that for
    // received messages; neither stands in for the other. Entries whose key is absent keep their
    // reset value.
    addressinfo_t *a = d->addressinfo;
    string_if_present(s, CONF_CONNECTOR_FORCE_DESTADDR, &a[FORCED + DST + OUT].address);
    string_if_present(s, CONF_CONNECTOR_FORCE_DESTADDR_IN, &a[FORCED + DST + IN].address);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DESTADDRTON, &a[FORCED + DST + OUT].ton);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DESTADDRTON_IN, &a[FORCED + DST + IN].ton);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DESTADDRNPI, &a[FORCED + DST + OUT].npi);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DESTADDRNPI_IN, &a[FORCED + DST + IN].npi);
    string_if_present(s, CONF_CONNECTOR_FORCE_SOURCEADDR, &a[FORCED + SRC + OUT].address);
    string_if_present(s, CONF_CONNECTOR_FORCE_SOURCEADDR_IN, &a[FORCED + SRC + IN].address);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_SOURCEADDRTON, &a[FORCED + SRC + OUT].ton);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_SOURCEADDRTON_IN, &a[FORCED + SRC + IN].ton);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_SOURCEADDRNPI, &a[FORCED + SRC + OUT].npi);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_SOURCEADDRNPI_IN, &a[FORCED + SRC + IN].npi);
    connector_set_foption(s, cr, CONF_CONNECTOR_FORCE_MESSAGE, QAP_OPTION_MESSAGE);

    int_option(s, cr, CONF_CONNECTOR_TCPSOURCEPORT, CONN_KEY_OUT, P_NOT_YXE,
               QAP_OPTION_TCPSOURCEPORT, false);
    connector_set_option2(s, cr, CONF_CONNECTOR_TCPSOURCEIP, CONN_KEY_OUT, P_NOT_YXE,
                          QAP_OPTION_TCPSOURCEIP);
    for (conf_name_t key : {CONF_CONNECTOR_PROXY, CONF_CONNECTOR_PROXYRAW}) {
        if (!read_text(s, key, &text) ||
            !connector_valid_option(cr, key, CONN_KEY_IN, P_UCP | P_SMPP))
            continue;
        // PROXYRAW replaces a PROXY value
        proxyconfig_free(d->proxies);
        d->proxies = proxy_parse(text.c_str());
        if (d->proxies && key == CONF_CONNECTOR_PROXYRAW)
            d->proxies->flags |= PROXYCONFIG_RAW;
        *f0 |= CONN_F_CMR;
    }
    if (read_text(s, CONF_CONNECTOR_INTERFACEVERSION, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_INTERFACEVERSION, 0, P_SMPP | P_MM7)) {
        if (c->protocol == PROTOCOL_SMPP) {
            // Base 0 means that "34" is the decimal number 34, the form the default in
            // protocol_defaults uses too. A text that is no number fails the section in normal
            // operation as well, since no usable setting would be left to go on with.
            if (!parse_long(text, 0, &v)) {
                xlog(XLOG_ERROR,
                     "%s: %s INTERFACEVERSION value should be `33', `34' or `50' (without the "
                     "quotes)\n",
                     fn, c->name);
                return false;
            }
            d->interfaceversion = clamp_int(v);
            *f1 |= CONN_F2_INTERFACEVERSION;
            // Versions up to 33 switch on hexadecimal message ids, one bit in each of two flag
            // words. The HEXID key is read further down and can still undo this, so the two must
            // not change places.
            if (v <= 33) {
                *f0 |= CONN_F_HEXID;
                *f1 |= CONN_F2_HEXID;
            }
        } else {
            set_owned(&d->interfaceversion_str, text.c_str());
        }
    }
    connector_set_string(s, cr, CONF_CONNECTOR_MESSAGEID_PREFIX, &d->messageid_prefix);
    // Message ids have their hexadecimal bit in two words. connector_set_flag2 changes the first,
    // and the block then copies it to the second, so that the two agree whenever the key is given.
    // An absent or refused key leaves both as INTERFACEVERSION set them.
    if (connector_set_flag2(s, cr, CONF_CONNECTOR_HEXID, 0, P_SMPP, f0, CONN_F_HEXID)) {
        if (*f0 & CONN_F_HEXID)
            *f1 |= CONN_F2_HEXID;
        else
            *f1 &= ~CONN_F2_HEXID;
    }
    connector_set_flag2(s, cr, CONF_CONNECTOR_DLR_ERR_HEX, 0, P_SMPP, f1, CONN_F2_DLR_ERR_HEX);
    if (connector_set_string(s, cr, CONF_CONNECTOR_MODEM, &d->modem)) {
        // one serial line carries one session
        d->conntype = CONNECTOR_CONNTYPE_MODEM;
        // Lowers a higher number but leaves 0 alone, so a connector configured to run nothing is
        // not started by its MODEM key. It has to happen before keys_access_and_sessions, which
        // takes the number of persistent instances from this field.
        if (d->instances > 1)
            d->instances = 1;
    }
    connector_update_if_set(s, CONF_CONNECTOR_MESSAGELENGTH, &d->messagelength);
    // Looks at d->modem, which the MODEM key just above has set or cleared, so the two keys must
    // be read in this order. Outside verification the complaint is all that happens and the text
    // stays stored.
    if (connector_set_string(s, cr, CONF_CONNECTOR_INITSTRING, &d->initstring) && !d->modem) {
        xlog(XLOG_ERROR, "%s: %s INITSTRING only supported for MODEM connectors\n", fn, c->name);
        if (fails_in_test(cr))
            return false;
    }
    vbuf_if_present(s, CONF_CONNECTOR_ROUTE, &d->route);
    connector_set_option(s, cr, CONF_CONNECTOR_ROUTEDLR, QAP_OPTION_ROUTEDLR);
    connector_set_string(s, cr, CONF_CONNECTOR_DYNAMIC_DLR_ROUTE, &d->dynamic_dlr_route);
    connector_update_if_set(s, CONF_CONNECTOR_OPSENTEXPIRES, &d->opsentexpires);
    int_option(s, cr, CONF_CONNECTOR_DLREXPIRES, 0, 0, QAP_OPTION_DLREXPIRES, false);
    connector_update_if_set(s, CONF_CONNECTOR_DLRMINMATCHLENGTH, &d->dlrminmatchlength);
    connector_set_flag(s, CONF_CONNECTOR_DLRIGNOREKEYWORD, f0, CONN_F_DLRIGNOREKEYWORD);
    return true;
}

// Returns false only in verification. In normal operation a users file with errors is reported in
// the log and through note_users_failure, and the caller still treats the connector as one with
// accounts, so that it does not turn into an open one because its file was faulty.
bool load_users(creation_t *cr, const std::string &file)
{
    connector_t *c = cr->connector;
    // a failure an earlier read of this thread left is not this file's
    zorv_free(config_reader_take_failure());
    if (accessuser_load(c, file.c_str()) != 0) {
        xlog(XLOG_ERROR, "%s: Errors when loading the users file %s for connector %s\n",
             "connector_createone", file.c_str(), c->name);
        note_users_failure(c, file);
        if (fails_in_test(cr))
            return false;
    }
    return true;
}

// USERS to DOMAIN: accounts, access, sessions and the login values.
bool keys_access_and_sessions(conf_section_t *s, creation_t *cr, KeyState *st)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f0 = &cr->flags[0];
    std::string text;

    // accounts: a force key wins, USERDB_FORCE over everything
    std::string users, userdb, users_force, userdb_force;
    // A key counts when it is present and the connector is incoming. On any other connector it is
    // reported by connector_valid_option and then handled as if it were not there.
    auto incoming = [&](conf_name_t key, std::string *out) {
        return read_text(s, key, out) && connector_valid_option(cr, key, CONN_KEY_IN, 0);
    };
    // All four keys are read before any of them is chosen, so a misplaced one is reported even if
    // another would have won. The chain below gives USERDB_FORCE the first place, then
    // USERS_FORCE. The test for USERS together with USERDB comes after them, so a force key also
    // settles that conflict.
    bool has_users = incoming(CONF_CONNECTOR_USERS, &users);
    bool has_userdb = incoming(CONF_CONNECTOR_USERDB, &userdb);
    bool has_users_force = incoming(CONF_CONNECTOR_USERS_FORCE, &users_force);
    bool has_userdb_force = incoming(CONF_CONNECTOR_USERDB_FORCE, &userdb_force);
    if (has_userdb_force) {
        connector_set_userdb(c, userdb_force.c_str());
        st->accounts = st->userdb = true;
    } else if (has_users_force) {
        if (!load_users(cr, users_force))
            return false;
        st->accounts = true;
    } else if (has_users && has_userdb) {
        xlog(XLOG_ERROR, "%s: Can't use both USERS and USERDB in connector <%s>\n", fn, c->name);
        return false;
    } else if (has_users) {
        if (!load_users(cr, users))
            return false;
        st->accounts = true;
    } else if (has_userdb) {
        connector_set_userdb(c, userdb.c_str());
        st->accounts = st->userdb = true;
    }

    pbuf_t *values = section_values(s, CONF_CONNECTOR_RETRYSCHEME);
    if (pbuf_size(values) > 0)
        d->retryscheme = connector_retryscheme_loadlist(values);
    pbuf_free(values);
    values = section_values(s, CONF_CONNECTOR_ACCESS);
    if (pbuf_size(values) > 0 &&
        connector_valid_option(cr, CONF_CONNECTOR_ACCESS, CONN_KEY_IN, 0)) {
        d->aah = pbuf_create(4, 4, nullptr);
        ipaccess_parse_vbufs(values, d->aah);
    }
    pbuf_free(values);
    // Needs both the accounts and the ACCESS list, which is why it stands after them. An incoming
    // connector without accounts lets its peers in without a login; if ACCESS limits the addresses
    // that is only worth a note, otherwise it is a warning.
    if (c->type == CONNECTOR_TYPE_INCOMING && !st->accounts) {
        if (d->aah)
            xlog(XLOG_INFO,
                 "%s: Connector %s has neither USERS nor USERDB set, access does not require "
                 "authentication.\n",
                 fn, c->name);
        else
            xlog(XLOG_WARNING,
                 "%s: Connector %s has neither USERS nor USERDB set, access does not require "
                 "authentication. Consider restricting access using the ACCESS option.\n",
                 fn, c->name);
    }

    connector_update_if_set(s, CONF_CONNECTOR_KEEPALIVE, &d->keepalive);
    // The slot was filled, or left empty, by the protocol's set-up. Without it the interval stays
    // stored and has no one to act on it, which is why the log says so; the section is not refused
    // for it.
    if (d->keepalive > 0 && !c->func_keepalive)
        xlog(XLOG_WARNING, "%s: option KEEPALIVE is not supported for protocol %s on connector %s\n",
             fn, connector_getprotocolstr(c->protocol), c->name);
    connector_set_flag2(s, cr, CONF_CONNECTOR_STATIC, CONN_KEY_OUT, 0, f0, CONN_F_STATIC);
    // By default every instance counts as persistent; this is taken after MODEM may have lowered
    // the number. connector_should_connect_now uses it together with STATIC: an instance whose
    // number lies below this value connects at once, the others wait for something to send or to
    // poll for.
    d->persistent_instances = d->instances;
    connector_update_if_set(s, CONF_CONNECTOR_PERSISTENT_INSTANCES, &d->persistent_instances);
    xlog(XLOG_DEBUG2, "%s: Connector %s will try to keep %d connections alive\n", fn, c->name,
         d->persistent_instances);
    connector_set_string2(s, cr, CONF_CONNECTOR_ADDRESSRANGE, CONN_KEY_OUT, P_SMPP,
                          &d->addressrange);
    connector_set_string(s, cr, CONF_CONNECTOR_PARSEMESSAGE, &d->parsemessage);
    connector_set_flag(s, CONF_CONNECTOR_PRESERVESAR, f0, CONN_F_PRESERVESAR);
    if (read_text(s, CONF_CONNECTOR_WHITELIST, &text))
        d->aclwhite = acl_load(text.c_str(), ACL_TYPE_WHITE);
    if (read_text(s, CONF_CONNECTOR_BLACKLIST, &text))
        d->aclblack = acl_load(text.c_str(), ACL_TYPE_BLACK);
    connector_set_flag2(s, cr, CONF_CONNECTOR_USEPRIORITY, CONN_KEY_IN, P_SMTP, f0,
                        CONN_F_USEPRIORITY);
    connector_set_flag2(s, cr, CONF_CONNECTOR_USESENDER, CONN_KEY_IN, P_SMTP, f0, CONN_F_USESENDER);
    connector_set_flag2(s, cr, CONF_CONNECTOR_USESUBJECT, CONN_KEY_IN, P_SMTP, f0,
                        CONN_F_USESUBJECT);
    connector_set_flag(s, CONF_CONNECTOR_USEDELTIME, f0, CONN_F_USEDELTIME);
    if (read_text(s, CONF_CONNECTOR_SEPARATOR, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_SEPARATOR, CONN_KEY_IN, P_SMTP))
        set_owned(&d->separator, text.c_str());
    connector_set_option(s, cr, CONF_CONNECTOR_SUBJECT, QAP_OPTION_SUBJECT);
    connector_set_option(s, cr, CONF_CONNECTOR_SOURCEFULLNAME, QAP_OPTION_SOURCEFULLNAME);
    connector_set_option(s, cr, CONF_CONNECTOR_DESTFULLNAME, QAP_OPTION_DESTFULLNAME);
    if (read_text(s, CONF_CONNECTOR_QUOTEDSUBJECT, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_QUOTEDSUBJECT, CONN_KEY_OUT, P_SMTP)) {
        if (text.size() != 2) {
            xlog(XLOG_ERROR,
                 "%s: Invalid value for QUOTEDSUBJECT, must be a string with 2 characters\n", fn);
            return false;
        }
        set_owned(&d->quotedsubject, text.c_str());
    }
    connector_update_if_set(s, CONF_CONNECTOR_POLLRECEIVE, &d->pollreceive);
    string_if_present(s, CONF_CONNECTOR_WAITFOR, &d->waitfor);
    // This delay and the next are given in tenths of a second: connector_connect2 multiplies them
    // by 100 for a pause in milliseconds, so 15 waits 1500 ms. The first follows the connect and
    // the second goes before it.
    connector_update_if_set(s, CONF_CONNECTOR_WAITDELAY, &d->waitdelay);
    connector_update_if_set(s, CONF_CONNECTOR_WAITBEFORECONNECT, &d->waitbeforeconnect);
    connector_update_if_set(s, CONF_CONNECTOR_MAXFAILEDSLEEP, &d->maxfailedsleep);
    connector_update_if_set(s, CONF_CONNECTOR_RETRYTIME, &d->retrytime);
    connector_update_if_set(s, CONF_CONNECTOR_MAXTRIES, &d->qemaxtries);
    connector_update_if_set(s, CONF_CONNECTOR_MAXFAILEDCONNECTS, &d->maxfailedconnects);
    connector_set_option2(s, cr, CONF_CONNECTOR_AUTHCODE, 0, P_UCP, QAP_OPTION_AUTHCODE);
    vbuf_if_present(s, CONF_CONNECTOR_DEFAULT_PROTOCOLID, &d->default_protocolid);

    // the login: a key replaces what the address gave
    if (read_text(s, CONF_CONNECTOR_USERNAME, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_USERNAME, CONN_KEY_OUT, 0)) {
        // A slash separates the fields of a UCP message, and a tab the parameters of a CIMD2
        // message. A name containing the separator would shift everything after it, so the section
        // is refused instead of sending a login that the centre reads differently.
        if (c->protocol == PROTOCOL_UCP && text.find('/') != std::string::npos) {
            xlog(XLOG_ERROR, "%s: %s UCP usernames can't contain '/' characters\n", fn, c->name);
            return false;
        }
        if (c->protocol == PROTOCOL_CIMD2 && text.find('\t') != std::string::npos) {
            xlog(XLOG_ERROR, "%s: %s CIMD2 usernames can't contain tab characters\n", fn,
                 c->name);
            return false;
        }
        replace_option(c, QAP_OPTION_USERNAME, text);
    }
    if (read_text(s, CONF_CONNECTOR_PASSWORD, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_PASSWORD, CONN_KEY_OUT, 0)) {
        // The field has a fixed width of six: "abcd" is sent as "abcd" followed by two blanks. The
        // warning lets the operator see why the centre receives a different text from the one
        // configured.
        if (c->protocol == PROTOCOL_OIS && text.size() != 6) {
            xlog(XLOG_WARNING, "%s: %s OIS password must be 6 characters, padding with space\n",
                 fn, c->name);
            if (text.size() < 6)
                text.append(6 - text.size(), ' ');
        }
        replace_option(c, QAP_OPTION_PASSWORD, text);
    }
    // For an incoming SMPP connector this text goes into the same option as the user name of an
    // outgoing one. The two keys belong to opposite directions, so they cannot compete within a
    // section.
    if (read_text(s, CONF_CONNECTOR_SYSTEM_ID, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_SYSTEM_ID, CONN_KEY_IN, P_SMPP))
        replace_option(c, QAP_OPTION_USERNAME, text);
    connector_set_option(s, cr, CONF_CONNECTOR_SYSTEMTYPE, QAP_OPTION_SYSTEMTYPE);
    connector_set_option2(s, cr, CONF_CONNECTOR_AUTHNPI, 0, P_UCP | P_SMPP, QAP_OPTION_AUTHNPI);
    connector_set_option2(s, cr, CONF_CONNECTOR_AUTHTON, 0, P_UCP | P_SMPP, QAP_OPTION_AUTHTON);
    st->has_domain = connector_set_option(s, cr, CONF_CONNECTOR_DOMAIN, QAP_OPTION_DOMAIN) != 0;
    // CONN_F_MX was set while the address was read, so the address step has to come before the
    // keys. The missing domain only draws a warning in normal operation and fails the section in
    // verification.
    if (!st->has_domain && c->protocol == PROTOCOL_SMTP && (*f0 & CONN_F_MX)) {
        xlog(XLOG_WARNING, "%s: Missing default domain for MX connector %s\n", fn, c->name);
        if (fails_in_test(cr))
            return false;
    }
    return true;
}

// DEFAULT_CHARCODE_TEXT, _IN and _OUT: the charsets assumed for received
// and used for sent text, narrowing the encodings the connector may send.
bool keys_charsets(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f1 = &cr->flags[1];
    const protocol_t p = c->protocol;
    const char *pname = connector_getprotocolstr(p);
    const bool http = p == PROTOCOL_HTTP;
    const bool dll_or_yxe = p == PROTOCOL_DLL || p == PROTOCOL_YXE;
    int in = 0, out = 0;
    bool has_in = false, has_out = false;
    // The key without a suffix sets both directions, and the two below then replace one each. With
    // only DEFAULT_CHARCODE_TEXT_IN given, has_out stays false, and neither the output charset nor
    // the encodings are touched.
    if (connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, &in)) {
        out = in;
        has_in = has_out = true;
    }
    // The call stands to the left of the || on purpose. Written the other way round, has_in would
    // already be true when the general key was given, the call would be skipped, and
    // DEFAULT_CHARCODE_TEXT_IN would be ignored without a message.
    has_in = connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN, &in) || has_in;
    has_out = connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT, &out) || has_out;
    if (has_in) {
        if (in == CHARCODE_GSM7 || in == CHARCODE_LATIN1) {
            d->default_charcode_text_in = in;
            d->default_charcode_text_in_soft = in;
            *f1 |= CONN_F2_CHARCODE_CONVERT;
        } else if (in == CHARCODE_UTF8 && (http || dll_or_yxe)) {
            // UTF-8 changes the charset assumed for received text but not the soft one, which
            // keeps what protocol_defaults gave. GSM7 and Latin-1 above set both.
            d->default_charcode_text_in = in;
            *f1 |= CONN_F2_CHARCODE_CONVERT;
        } else {
            xlog(XLOG_WARNING,
                 "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_IN. The only "
                 "valid values for protocol %s are %s.\n",
                 fn, c->name, in, pname,
                 http || dll_or_yxe ? "GSM7, LATIN1 and UTF8" : "GSM7 and LATIN1");
            if (fails_in_test(cr))
                return false;
        }
    }
    if (has_out && !(http && c->subprotocol == SUBPROTOCOL_JSON)) {
        // A reference into the draft: the switch narrows the connector's set in place, before it
        // is known whether the charset is allowed for this protocol. protocol_enc keeps the set as
        // it was for the one case below in which it must be put back.
        int &enc = d->supported_output_encodings;
        const int protocol_enc = enc;
        bool allowed = false;
        // Example for SMPP, which starts with 0x31: GSM7 clears 0x20 and leaves 0x11; Latin-1
        // clears 0x1 and 0x4, makes sure of 0x20 and leaves 0x30. For HTTP, starting with 0x28,
        // UTF-8 clears 0x20 and leaves 0x08. A number that has no case changes nothing and is
        // reported as invalid.
        switch (out) {
        case CHARCODE_GSM7:
            enc &= ~0x20;
            allowed = true;
            break;
        case CHARCODE_LATIN1:
            enc = (enc & ~0x5) | 0x20;
            allowed = true;
            break;
        case CHARCODE_UCS2:
            enc &= ~0x2F;
            allowed = dll_or_yxe;
            break;
        case CHARCODE_UTF8:
            enc &= ~0x31;
            allowed = http || dll_or_yxe;
            break;
        default:
            break;
        }
        if (allowed) {
            d->default_charcode_text_out = out;
            *f1 |= CONN_F2_CHARCODE_CONVERT;
        } else {
            // the encodings stay narrowed
            xlog(XLOG_WARNING,
                 "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_OUT. The only "
                 "valid values for protocol %s are %s.\n",
                 fn, c->name, out, pname,
                 http         ? "GSM7, LATIN1 and UTF8"
                 : dll_or_yxe ? "GSM7, LATIN1, UTF8 and UCS2"
                              : "GSM7 and LATIN1");
            // Narrowed to nothing, every text would be encoded into
            // nothing and go out empty, reported as sent: the protocol's
            // own encodings stay instead.
            if (enc == 0 && protocol_enc != 0) {
                // Example: UTF-8 on an SMPP connector clears 0x31 from 0x31, which leaves 0, so
                // 0x31 is restored. UCS2 on the same connector leaves 0x10, which is not empty, so
                // that narrowing stays although the value was refused as the default charset.
                enc = protocol_enc;
                xlog(XLOG_WARNING,
                     "%s: Connector %s keeps the output encodings of protocol %s: "
                     "DEFAULT_CHARCODE_TEXT/_OUT %d would leave none.\n",
                     fn, c->name, pname, out);
            }
            if (fails_in_test(cr))
                return false;
        }
    }
    if (http && c->subprotocol == SUBPROTOCOL_DYNAMIC && !has_out) {
        // UTF-8 by default, as DEFAULT_CHARCODE_TEXT_OUT=UTF8 would give:
        // with HTTP's encodings left, Latin-1 would win over it
        d->default_charcode_text_out = CHARCODE_UTF8;
        // HTTP starts with 0x28, so 0x08 is what remains, the same set that the UTF-8 case above
        // gives.
        d->supported_output_encodings &= ~0x31;
        *f1 |= CONN_F2_CHARCODE_CONVERT;
    }
    if (http && c->subprotocol == SUBPROTOCOL_JSON)
        *f1 |= CONN_F2_CHARCODE_CONVERT;
    // The general DEFAULT_CHARCODE_TEXT only switches conversion on here; its value is not copied
    // to this connector. All these bits are provisional, because CHARCODE_CONVERT in
    // keys_reports_and_driver is read later and decides.
    if (cr->default_charcode_text > 0)
        *f1 |= CONN_F2_CHARCODE_CONVERT;
    return true;
}

// DEFAULT_DLR to DEFAULT_VP: delivery-report requests, message type and
// the default addresses.
bool keys_defaults(conf_section_t *s, creation_t *cr, KeyState *st)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    std::string text;
    // Follows the pattern of FORCE_DLR, except that the value without any key is 0 and not -1:
    // DEFAULT_DLR sets both directions, and the keys ending in _IN and _OUT override one each.
    int dlr = 0;
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DLR, &dlr);
    d->default_dlr_in = d->default_dlr_out = dlr;
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DLR_IN, &d->default_dlr_in);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DLR_OUT, &d->default_dlr_out);
    connector_set_option(s, cr, CONF_CONNECTOR_DEFAULT_DLRADDRESS, QAP_OPTION_DLRADDRESS);
    connector_set_option(s, cr, CONF_CONNECTOR_DEFAULT_DLRPID, QAP_OPTION_DLRPID);
    if (read_text(s, CONF_CONNECTOR_DEFAULT_MSGTYPE, &text)) {
        if (text == "NORMAL" || text == "SMS") {
            d->default_msgtype = QAP_MSGTYPE_NORMAL;
        } else if (text == "EMAIL") {
            d->default_msgtype = QAP_MSGTYPE_EMAIL;
        } else if (text == "MMS") {
            d->default_msgtype = QAP_MSGTYPE_MMS;
        } else if (text == "FAX") {
            d->default_msgtype = QAP_MSGTYPE_FAX;
        } else {
            xlog(XLOG_ERROR, "%s: %s Unrecognized DEFAULT_MSGTYPE `%s'\n", fn, c->name,
                 text.c_str());
            // An unknown word does not refuse the section in normal operation: the type falls back
            // to normal messages, and the checks below then work with that.
            d->default_msgtype = QAP_MSGTYPE_NORMAL;
            if (fails_in_test(cr))
                return false;
        }
        if (d->parsemessage && d->default_msgtype != QAP_MSGTYPE_NORMAL &&
            d->default_msgtype != QAP_MSGTYPE_MMS) {
            xlog(XLOG_WARNING, "%s: Can't use PARSEMESSAGE with DEFAULT_MSGTYPE=%s\n", fn,
                 text.c_str());
            // The connector stays configured but gets no instances, since connector_get_instances
            // returns this field. parsemessage was read by keys_access_and_sessions, so that step
            // has to run before this one.
            d->instances = 0;
        }
    }
    // Uses the result of the DOMAIN key that keys_access_and_sessions left in KeyState, and the
    // message type settled just above. It only warns, in verification too.
    if (c->type == CONNECTOR_TYPE_INCOMING && c->protocol == PROTOCOL_SMTP &&
        d->default_msgtype == QAP_MSGTYPE_EMAIL && !st->has_domain)
        xlog(XLOG_WARNING, "%s: Missing domain name for incoming SMTP connector %s\n", fn,
             c->name);
    connector_set_flag2(s, cr, CONF_CONNECTOR_SUPPRESS_ZORVHEADERS, 0, P_SMTP, &cr->flags[0],
                        CONN_F_SUPPRESS_ZORVHEADERS);
    connector_set_string2(s, cr, CONF_CONNECTOR_MIMEBOUNDARY, CONN_KEY_OUT,
                          P_SMTP | P_MM7 | P_PAP | P_CMGPAP, &d->mimeboundary);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_QPRIORITY, &d->qpriority);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_SMSCOP, &d->smscop);

    const int DEF = CONN_ADDR_DEFAULT;
    const int SRC = CONN_ADDR_SOURCE, DST = CONN_ADDR_DEST;
    const int OUT = CONN_ADDR_OUT, IN = CONN_ADDR_IN;
    addressinfo_t *a = d->addressinfo;
    string_if_present(s, CONF_CONNECTOR_DEFAULT_SOURCEADDR, &a[DEF + SRC + OUT].address);
    string_if_present(s, CONF_CONNECTOR_DEFAULT_SOURCEADDR_IN, &a[DEF + SRC + IN].address);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, &a[DEF + SRC + OUT].ton);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_SOURCEADDRTON_IN, &a[DEF + SRC + IN].ton);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI, &a[DEF + SRC + OUT].npi);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI_IN, &a[DEF + SRC + IN].npi);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DESTADDRTON, &a[DEF + DST + OUT].ton);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DESTADDRTON_IN, &a[DEF + DST + IN].ton);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DESTADDRNPI, &a[DEF + DST + OUT].npi);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DESTADDRNPI_IN, &a[DEF + DST + IN].npi);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_VP, &d->default_vp);
    return true;
}

// WINDOWSIZE: a number of operations, or "auto" for a window that adapts.
bool read_windowsize(creation_t *cr, const std::string &text)
{
    // Returns false only when something was complained about and the run is a verification.
    // Otherwise a value that is too large is lowered and an unusable one leaves the window at what
    // it was before.
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    const bool windowed = (P_WINDOW & CONN_PROTO(c->protocol)) != 0;
    bool complaint = false;
    if (text == "auto") {
        if (windowed) {
            // Sets only a flag and no number. ct_make_connection reads the flag at each connect
            // and has the adapting window created for the new session.
            cr->flags[1] |= CONN_F2_WINDOWSIZE_AUTO;
        } else {
            xlog(XLOG_DEBUG, "%s: %s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n",
                 fn, c->name);
            complaint = true;
        }
    } else {
        int n = 0;
        if (!leading_number(text.c_str(), &n)) {
            xlog(XLOG_WARNING, "%s: Connector %s has non-numeric parameter `%s': `%s'\n", fn,
                 c->name, "WINDOWSIZE", text.c_str());
            complaint = true;
        } else {
            // A UCP window uses the transaction numbers 1 to 99, so there cannot be more than 99
            // requests waiting for their answers. WINDOWSIZE=150 becomes 99 and counts as a
            // complaint, which fails a verification although normal operation goes on.
            if (c->protocol == PROTOCOL_UCP && n > 99) {
                xlog(XLOG_WARNING,
                     "%s: %s WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to "
                     "99.\n",
                     fn, c->name);
                n = 99;
                complaint = true;
            }
            // one of CIMD2's 128 packet numbers of the gateway's parity
            // stays free for the request after a lost answer
            if (c->protocol == PROTOCOL_CIMD2 && c->subprotocol != SUBPROTOCOL_SMSCI && n > 127) {
                xlog(XLOG_WARNING,
                     "%s: %s WINDOWSIZE can be at most 127 for a CIMD2 connector. Lowering it to "
                     "127.\n",
                     fn, c->name);
                n = 127;
                complaint = true;
            }
            if (windowed) {
                d->opsmaxpending = d->opsmaxoutstanding = n;
            } else {
                xlog(XLOG_WARNING,
                     "%s: %s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n", fn,
                     c->name);
                complaint = true;
            }
        }
    }
    return !(complaint && fails_in_test(cr));
}

bool read_masquerade(creation_t *cr, const std::string &text)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    // The form is a key of five characters, optionally followed by a colon and a number: "abcde:4"
    // gives the key abcde and the length 4, "abcde" alone the length 0. The first character after
    // the colon must be a digit, because leading_number by itself would skip blanks; "abcde:" is
    // refused.
    size_t colon = text.find(':');
    std::string key = colon == std::string::npos ? text : text.substr(0, colon);
    if (key.size() != 5) {
        xlog(XLOG_ERROR, "%s: Connector %s, MASQUERADE key must be 5 characters long.\n", fn,
             c->name);
        return false;
    }
    int prefixlength = 0;
    if (colon != std::string::npos) {
        const char *p = text.c_str() + colon + 1;
        if (!isdigit((unsigned char)*p) || !leading_number(p, &prefixlength)) {
            xlog(XLOG_ERROR, "%s: Connector %s, MASQUERADE key has invalid length part.\n", fn,
                 c->name);
            return false;
        }
    }
    set_owned(&d->masqkey, key.c_str());
    d->prefixlength = prefixlength;
    // the key unlocks the masqueraded addresses: it stays out of the log
    xlog(XLOG_DEBUG, "%s: Connector %s uses masquerade key %s, with prefix length %d\n", fn,
         c->name, zorv_mask_secret(key.c_str()), prefixlength);
    return true;
}

// OPS_MAXPENDING to the end of the keys of message texts (USE_DCS4_FOR_8BIT).
bool keys_window_and_texts(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f0 = &cr->flags[0], *f1 = &cr->flags[1], *f2 = &cr->flags[2];
    std::string text;
    long v;
    static const struct {
        conf_name_t key;
        const char *text;
    } obsolete[] = {
        {CONF_CONNECTOR_OPS_MAXPENDING,
         "%s: %s OPS_MAXPENDING is obsolete. Please use WINDOWSIZE instead.\n"},
        {CONF_CONNECTOR_OPS_MAXOUTSTANDING,
         "%s: %s OPS_MAXOUTSTANDING is obsolete. Please use WINDOWSIZE instead.\n"},
    };
    // Both old keys set both limits, and if both are given the second one in the table wins. They
    // are read before WINDOWSIZE so that the current key overrides them when a section still
    // carries all three.
    for (const auto &o : obsolete) {
        if (!read_long(s, o.key, 0, &v) || !connector_valid_option(cr, o.key, 0, P_WINDOW))
            continue;
        xlog(XLOG_WARNING, o.text, fn, c->name);
        d->opsmaxpending = d->opsmaxoutstanding = clamp_int(v);
    }
    if (read_text(s, CONF_CONNECTOR_WINDOWSIZE, &text) && !read_windowsize(cr, text))
        return false;
    connector_set_int2(s, cr, CONF_CONNECTOR_OPS_MAXEXPIRED, 0, P_WINDOW, &d->opsmaxexpired);
    // Kept between 1 and 255: 0 and negative values become 1, 300 becomes 255. The number is later
    // multiplied by messagelength to give the longest message when MAXMESSAGELENGTH is not set, so
    // a 0 would leave no room for any text.
    if (read_long(s, CONF_CONNECTOR_LONGMESSAGE, 4, &v)) {
        if (v > 255) {
            xlog(XLOG_DEBUG, "%s: Value %d for LONGMESSAGE on connector %s too large, set to 255.\n",
                 fn, clamp_int(v), c->name);
            v = 255;
        }
        d->longmessage = v < 1 ? 1 : (int)v;
    }
    connector_set_option(s, cr, CONF_CONNECTOR_REQUIREPREFIX, QAP_OPTION_REQUIREPREFIX);
    connector_set_option(s, cr, CONF_CONNECTOR_REQUIREPREFIX_SOURCEADDR,
                         QAP_OPTION_REQUIREPREFIX_SOURCEADDR);
    connector_set_option(s, cr, CONF_CONNECTOR_REMOVEPREFIX, QAP_OPTION_REMOVEPREFIX);
    connector_set_option(s, cr, CONF_CONNECTOR_REMOVEPREFIX_SOURCEADDR,
                         QAP_OPTION_REMOVEPREFIX_SOURCEADDR);
    const struct {
        conf_name_t key;
        pbuf_t **list;
    } replacements[] = {
        {CONF_CONNECTOR_REPLACEPREFIX, &d->replacements},
        {CONF_CONNECTOR_REPLACEPREFIX_IN, &d->replacements_in},
        {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR, &d->replacements_source},
        {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN, &d->replacements_source_in},
    };
    // Each list stays null if its key is absent or yields no usable entry, as
    // connector_parsereplacelist creates it with the first one. The array of texts can be freed
    // right after, since the entries are built from copies.
    for (const auto &r : replacements) {
        pbuf_t *values = section_values(s, r.key);
        connector_parsereplacelist(values, r.list);
        pbuf_free(values);
    }
    // an incoming mail's addresses lose their domain unless the section says otherwise
    const bool mail_in = c->type == CONNECTOR_TYPE_INCOMING && c->protocol == PROTOCOL_SMTP &&
                         d->default_msgtype == QAP_MSGTYPE_NORMAL;
    const struct {
        conf_name_t key;
        sublist_t **list;
        const char *default_text; // logged when the default is used
    } sublists[] = {
        {CONF_CONNECTOR_REGEXP_MESSAGE, &d->regexp_message, nullptr},
        {CONF_CONNECTOR_REGEXP_KEYWORD, &d->regexp_keyword, nullptr},
        {CONF_CONNECTOR_REGEXP_SOURCEADDR, &d->regexp_sourceaddr, nullptr},
        {CONF_CONNECTOR_REGEXP_SOURCEADDR_IN, &d->regexp_sourceaddr_in,
         "%s: %s using default REGEXP_SOURCEADDR_IN `s/@.*//'\n"},
        {CONF_CONNECTOR_REGEXP_DESTADDR, &d->regexp_destaddr, nullptr},
        {CONF_CONNECTOR_REGEXP_DESTADDR_IN, &d->regexp_destaddr_in,
         "%s: %s using default REGEXP_DESTADDR_IN `s/@.*//'\n"},
    };
    // The default applies only if the key is absent and the connector takes in mail as normal
    // messages; it turns 123@domain into 123. mail_in needs default_msgtype, which keys_defaults
    // has settled by now. A section that sets its own expression gets only that one and must
    // remove the domain itself if it wants that.
    for (const auto &l : sublists) {
        pbuf_t *values = section_values(s, l.key);
        if (pbuf_size(values) > 0) {
            connector_parseregexplist(values, l.list);
        } else if (l.default_text && mail_in) {
            xlog(XLOG_DEBUG, l.default_text, fn, c->name);
            *l.list = sublist_append(*l.list, "s/@.*//", -1);
        }
        pbuf_free(values);
    }
    connector_set_flag2(s, cr, CONF_CONNECTOR_GSMNOSCA, 0, P_GSM, f0, CONN_F_GSMNOSCA);
    connector_set_flag2(s, cr, CONF_CONNECTOR_GSMNOSCA_IN, 0, P_GSM, f2, CONN_F3_GSMNOSCA_IN);
    connector_set_string2(s, cr, CONF_CONNECTOR_GSMSTORE, 0, P_GSM, &d->gsmstore);
    connector_set_option2(s, cr, CONF_CONNECTOR_SERVICETYPE, 0, P_SMPP, QAP_OPTION_SERVICETYPE);
    if (read_text(s, CONF_CONNECTOR_MAPPING, &text)) {
        d->mapping = mapping_load(text.c_str());
        if (!d->mapping && fails_in_test(cr))
            return false;
    }
    connector_set_flag(s, CONF_CONNECTOR_NOUCS2MAPPING, f0, CONN_F_NOUCS2MAPPING);
    // The positive key is read after the negative one and can only clear the bit: UCS2MAPPING=1
    // wins over NOUCS2MAPPING=1, while UCS2MAPPING=0 changes nothing. BINARYMAPPING below works in
    // the same way.
    if (read_long(s, CONF_CONNECTOR_UCS2MAPPING, 0, &v) && v > 0)
        *f0 &= ~CONN_F_NOUCS2MAPPING;
    connector_set_flag(s, CONF_CONNECTOR_NOBINARYMAPPING, f0, CONN_F_NOBINARYMAPPING);
    if (read_long(s, CONF_CONNECTOR_BINARYMAPPING, 0, &v) && v > 0)
        *f0 &= ~CONN_F_NOBINARYMAPPING;
    connector_set_flag2(s, cr, CONF_CONNECTOR_UDHVIAOPTIONAL, 0, P_HTTP | P_SMPP, f0,
                        CONN_F_UDHVIAOPTIONAL);
    connector_set_flag2(s, cr, CONF_CONNECTOR_USESUBUNIT, 0, P_SMPP, f0, CONN_F_USESUBUNIT);
    // One value moves two bits together. As CDMA is read after UDHVIAOPTIONAL, it decides that bit
    // as well whenever the key is present.
    connector_set_flag2(s, cr, CONF_CONNECTOR_CDMA, 0, P_SMPP, f0,
                        CONN_F_CDMA | CONN_F_UDHVIAOPTIONAL);
    connector_set_flag2(s, cr, CONF_CONNECTOR_CDMA_NO_PORTS, 0, P_SMPP, f1, CONN_F2_CDMA_NO_PORTS);
    connector_set_flag(s, CONF_CONNECTOR_USE_DCS4_FOR_8BIT, f1, CONN_F2_USE_DCS4_FOR_8BIT);
    return true;
}

// MAXMESSAGELENGTH to the throughput: long messages, bind mode, timing.
bool keys_long_messages_and_timing(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    std::string text;
    long v;
    connector_set_int2(s, cr, CONF_CONNECTOR_MAXMESSAGELENGTH, CONN_KEY_IN, P_SMTP,
                       &d->maxmessagelength);
    // A word that is not known refuses the section in normal operation too, and so it is for MODE
    // below: there is no value to fall back on that could be taken as what the operator meant.
    if (read_text(s, CONF_CONNECTOR_LONGMODE, &text)) {
        if (text == "TRUNCATE") {
            d->longmode = QAP_LONGMODE_TRUNCATE;
        } else if (text == "REJECT") {
            d->longmode = QAP_LONGMODE_REJECT;
        } else {
            xlog(XLOG_WARNING, "%s: Unrecognized LONGMODE setting `%s' on connector %s\n", fn,
                 text.c_str(), c->name);
            return false;
        }
    }
    if (read_text(s, CONF_CONNECTOR_MODE, &text)) {
        if (text == "TRX") {
            d->mode = BINDTYPE_TRX;
        } else if (text == "TX") {
            d->mode = BINDTYPE_TX;
        } else if (text == "RX") {
            d->mode = BINDTYPE_RX;
        } else {
            xlog(XLOG_WARNING, "%s: Unrecognized MODE setting `%s' on connector %s\n", fn,
                 text.c_str(), c->name);
            return false;
        }
    }
    connector_update_if_set(s, CONF_CONNECTOR_DELAYFIRSTMESSAGE, &d->delayfirstmessage);
    if (read_long(s, CONF_CONNECTOR_MSGDELAY, 0, &v)) {
        // tenths of a second to milliseconds, capped rather than wrapped
        d->msgdelay = v <= 0 ? 0 : v > INT_MAX / 100 ? INT_MAX : (int)(v * 100);
    }
    connector_update_if_set(s, CONF_CONNECTOR_IDLETIMEOUT, &d->idletimeout);
    // A session that counts as idle before its next keepalive is due would be closed although the
    // keepalive is there to hold it. Example: KEEPALIVE=60 on an incoming SMPP connector meets the
    // default idle time of 60 and raises it to 70, even if the section has no IDLETIMEOUT. The sum
    // is formed in 64 bits so that it cannot overflow.
    if (d->keepalive > 0 && d->idletimeout > 0 && d->idletimeout <= d->keepalive) {
        int64_t raised = (int64_t)d->keepalive + 10;
        int to = raised > INT_MAX ? INT_MAX : (int)raised;
        xlog(XLOG_WARNING,
             "%s: %s The IDLETIMEOUT value (%d) must be higher than the KEEPALIVE value (%d), "
             "idletimeout will be changed to %d\n",
             fn, c->name, d->idletimeout, d->keepalive, to);
        d->idletimeout = to;
        if (fails_in_test(cr))
            return false;
    }
    // -1 stands for a direction without a limit of its own. THROUGHPUT sets both, and the two keys
    // after it override one each: THROUGHPUT_IN=10 alone calls throttle_create(10, -1). If both
    // stay negative no throttle is created, and the pointer remains as the reset draft has it.
    int speed_in = -1, speed_out = -1;
    if (read_long(s, CONF_CONNECTOR_THROUGHPUT, 0, &v)) {
        speed_in = speed_out = clamp_int(v);
        xlog(XLOG_DEBUG, "%s: %s setting THROUGHPUT to %d\n", fn, c->name, speed_in);
    }
    if (read_long(s, CONF_CONNECTOR_THROUGHPUT_IN, 0, &v)) {
        speed_in = clamp_int(v);
        xlog(XLOG_DEBUG, "%s: %s setting incoming THROUGHPUT to %d\n", fn, c->name, speed_in);
    }
    if (read_long(s, CONF_CONNECTOR_THROUGHPUT_OUT, 0, &v)) {
        speed_out = clamp_int(v);
        xlog(XLOG_DEBUG, "%s: %s setting outgoing THROUGHPUT to %d\n", fn, c->name, speed_out);
    }
    if (speed_in >= 0 || speed_out >= 0)
        d->throttle = throttle_create(speed_in, speed_out);
    if (read_long(s, CONF_CONNECTOR_SIMULATE, 0, &v))
        d->simulate = v > 0 ? 1 : 0;
    return true;
}

// The direction DSN, XAUTHUSERNAME and XAUTHPASSWORD belong to: the SMTP
// server offers DSN and takes the connector's own log-on as well, so an
// INCOMING SMTP connector reads them too; everywhere else they are keys of
// OUTGOING connectors.
int smtp_server_or_out(const creation_t *cr)
{
    const connector_t *c = cr->connector;
    return c->protocol == PROTOCOL_SMTP && c->type == CONNECTOR_TYPE_INCOMING ? 0 : CONN_KEY_OUT;
}

// XAUTHUSERNAME, XAUTHPASSWORD and XAUTH: the authentication method, as
// far as it is known before the remaining keys.
bool keys_xauth(conf_section_t *s, creation_t *cr, KeyState *st)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    const protocol_t p = c->protocol;
    std::string text;
    if (read_text(s, CONF_CONNECTOR_XAUTHUSERNAME, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_XAUTHUSERNAME, smtp_server_or_out(cr), 0)) {
        // Basic authentication joins name and password with a colon and the receiver splits at the
        // first one, so a name that contains a colon could not be told apart from the password.
        if (text.find(':') != std::string::npos) {
            xlog(XLOG_DEBUG, "%s: Invalid character in XAUTHUSERNAME %s, connector %s\n", fn,
                 text.c_str(), c->name);
            return false;
        }
        set_owned(&d->authusername, text.c_str());
        st->has_xauthuser = true;
    }
    if (read_text(s, CONF_CONNECTOR_XAUTHPASSWORD, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_XAUTHPASSWORD, smtp_server_or_out(cr), 0)) {
        set_owned(&d->authpassword, text.c_str());
        st->has_xauthpass = true;
    }
    if (read_text(s, CONF_CONNECTOR_XAUTH, &text)) {
        xlog(XLOG_DEBUG2, "%s: connector `%s' got xauth `%s'\n", fn, c->name, text.c_str());
        // What XAUTH may say depends on the protocol. HTTP, DLL and the MMS protocols know only
        // Basic, so an empty value means that, and any other word is replaced by it with an error.
        // SMTP takes PLAIN, LOGIN or CRAM-MD5, and an empty value stays empty. For all other
        // protocols the key refuses the section.
        const bool basic_only = p == PROTOCOL_HTTP || p == PROTOCOL_DLL || is_mms(p);
        if (basic_only) {
            if (text.empty()) {
                text = "BASIC";
            } else if (strcasecmp(text.c_str(), "BASIC") != 0) {
                xlog(XLOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing BASIC\n", fn,
                     text.c_str(), c->name);
                text = "BASIC";
                if (fails_in_test(cr))
                    return false;
            }
        } else if (p == PROTOCOL_SMTP) {
            xlog(XLOG_DEBUG, "%s: %s Using xauth `%s'\n", fn, c->name, text.c_str());
            if (!text.empty() && strcasecmp(text.c_str(), "PLAIN") != 0 &&
                strcasecmp(text.c_str(), "LOGIN") != 0 &&
                strcasecmp(text.c_str(), "CRAM-MD5") != 0) {
                xlog(XLOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing CRAM-MD5\n", fn,
                     text.c_str(), c->name);
                text = "CRAM-MD5";
                if (fails_in_test(cr))
                    return false;
            }
        } else {
            xlog(XLOG_ERROR, "%s: %s Invalid xauth %s\n", fn, c->name, text.c_str());
            return false;
        }
        set_owned(&d->xauth, text.c_str());
    } else if (c->type == CONNECTOR_TYPE_OUTGOING && p == PROTOCOL_SMTP &&
               (option_set(d, QAP_OPTION_USERNAME) || st->has_xauthuser) &&
               (option_set(d, QAP_OPTION_PASSWORD) || st->has_xauthpass) &&
               (d->tls > 0 || d->sslinfo)) {
        // An outgoing mail connector with a name and a password over TLS gets LOGIN without being
        // asked. This can be decided here because TLS was settled before the keys. Without TLS
        // nothing is chosen at this point, and check_authentication falls back to CRAM-MD5 for a
        // connector that has USERNAME but neither of the XAUTH login keys.
        set_owned(&d->xauth, "LOGIN");
        xlog(XLOG_DEBUG, "%s: No XAUTH given for connector %s, defaulting to %s as %s is set.\n",
             fn, c->name, "LOGIN", d->tls > 0 ? "TLS" : "SSL");
    }
    // The empty text means that authentication is wanted but no method was named.
    // check_authentication tests for null and so treats it as set, and connector_uses_xauth takes
    // an empty method as Basic.
    if ((st->has_xauthuser || st->has_xauthpass) && !d->xauth)
        set_owned(&d->xauth, "");
    return true;
}

// The authentication rules that need every key: the method against the
// login values and the accounts. A connector that cannot log in as
// configured is built without instances.
bool check_authentication(creation_t *cr, const KeyState &st)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    const protocol_t p = c->protocol;
    const bool username = option_set(d, QAP_OPTION_USERNAME);
    const bool password = option_set(d, QAP_OPTION_PASSWORD);
    // The two marks have different effects. disabled takes away the instances, in normal operation
    // too, and leaves a connector that is configured but runs nothing. complaint matters only in
    // verification, where it fails the section. Every disabled case below is also a complaint, but
    // not the other way round.
    bool disabled = false, complaint = false;
    if (c->type != CONNECTOR_TYPE_INCOMING) {
        if (d->xauth) {
            if (st.has_xauthuser && !st.has_xauthpass) {
                xlog(XLOG_ERROR,
                     "%s: Must use XAUTHPASSWORD for %s when XAUTHUSERNAME present. Connector "
                     "disabled.\n",
                     fn, c->name);
                disabled = complaint = true;
            }
            if (st.has_xauthuser && password) {
                // With a separate XAUTH login the ordinary PASSWORD has no part in the
                // authentication. It is reported because an operator who set both probably expects
                // it to count, but the connector goes on.
                xlog(XLOG_WARNING,
                     "%s: PASSWORD ignored for %s when XAUTHUSERNAME/XAUTHPASSWORD present.\n", fn,
                     c->name);
                complaint = true;
            }
            if (!st.has_xauthuser && !username && !password) {
                xlog(XLOG_ERROR,
                     "%s: Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for %s when "
                     "XAUTH present. Connector disabled.\n",
                     fn, c->name);
                disabled = complaint = true;
            }
        } else if (p == PROTOCOL_SMTP && username) {
            set_owned(&d->xauth, "CRAM-MD5");
            xlog(XLOG_ERROR, "%s: Must use XAUTH for %s when USERNAME present. Using default %s.\n",
                 fn, c->name, d->xauth);
            complaint = true;
        } else if (p == PROTOCOL_CMGPAP) {
            xlog(XLOG_ERROR, "%s: Must use XAUTH for CMGPAP connector %s. Connector disabled.\n",
                 fn, c->name);
            disabled = complaint = true;
        }
    } else if (st.accounts) {
        // A server with accounts logs its clients in. Without a method the
        // SMTP server takes CRAM-MD5, and the MMS servers Basic: left
        // without one they would route whatever anyone posts.
        const char *method = d->xauth ? nullptr
                             : p == PROTOCOL_SMTP ? "CRAM-MD5"
                             : is_mms(p)          ? "BASIC"
                                                  : nullptr;
        if (method) {
            set_owned(&d->xauth, method);
            xlog(XLOG_WARNING,
                 "%s: Must use XAUTH for %s when USERS/USERDB present. Using default %s.\n", fn,
                 c->name, d->xauth);
            complaint = true;
        }
    } else if (d->xauth) {
        // A method without accounts has nothing to check a login against, so no client could ever
        // get in. Such a connector is configured without instances instead of listening in vain.
        xlog(XLOG_ERROR, "%s: Must use USERS/USERDB for %s when XAUTH present. Connector disabled.\n",
             fn, c->name);
        disabled = complaint = true;
    }
    if (disabled)
        d->instances = 0;
    return !(complaint && fails_in_test(cr));
}

// VASID to FORCE_PROTOCOLID.
bool keys_local_and_pools(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f0 = &cr->flags[0], *f1 = &cr->flags[1];
    std::string text;
    long v;
    connector_set_string2(s, cr, CONF_CONNECTOR_VASID, CONN_KEY_OUT, P_MM7, &d->vasid);
    connector_set_string2(s, cr, CONF_CONNECTOR_VASPID, CONN_KEY_OUT, P_MM7, &d->vaspid);
    connector_set_foption(s, cr, CONF_CONNECTOR_FORCE_SERVICETYPE, QAP_OPTION_SERVICETYPE);
    connector_set_foption(s, cr, CONF_CONNECTOR_FORCE_SERVICETYPE_IN, QAP_OPTION_SERVICETYPEIN);
    connector_set_flag2(s, cr, CONF_CONNECTOR_MTBILLING, 0, P_UCP, f0, CONN_F_MTBILLING);
    std::string domains, ips;
    bool has_domains = read_text(s, CONF_CONNECTOR_LOCALDOMAINS, &domains) &&
                       connector_valid_option(cr, CONF_CONNECTOR_LOCALDOMAINS, CONN_KEY_IN, P_SMTP);
    bool has_ips = read_text(s, CONF_CONNECTOR_LOCALIPS, &ips) &&
                   connector_valid_option(cr, CONF_CONNECTOR_LOCALIPS, CONN_KEY_IN, P_SMTP);
    // The two lists only make sense together. The comparison also catches a section in which just
    // one of the keys was present, and it refuses it in normal operation as well.
    if (has_domains != has_ips) {
        xlog(XLOG_ERROR, "%s: Connector %s must use both LOCALDOMAINS and LOCALIPS, or neither\n",
             fn, c->name);
        return false;
    }
    if (has_domains) {
        d->localdomains = connector_parsedomains(domains.c_str());
        d->localips = connector_parseips(ips.c_str());
        // Both parsers return null for a text without any entry, and connector_parseips also for
        // one it cannot read. Either way the section is refused. A list that was already built
        // belongs to the draft and goes with it.
        if (!d->localdomains || !d->localips)
            return false;
    }
    connector_set_flag(s, CONF_CONNECTOR_IGNOREMAXTOTALQUEUESIZE, f0,
                       CONN_F_IGNOREMAXTOTALQUEUESIZE);
    // cc_new_connection gives this number to every new session as its first transaction number, so
    // it is used again after each reconnect and not only at the start.
    connector_update_if_set(s, CONF_CONNECTOR_FIRST_TRN, &d->first_trn);
    // a UCP window holds the numbers 1 to 99, and 0 reads as a full window
    if (c->protocol == PROTOCOL_UCP && (d->first_trn < 1 || d->first_trn > 99)) {
        xlog(XLOG_WARNING, "%s: Connector %s FIRST_TRN %d is outside 1 to 99, using 1\n", fn,
             c->name, d->first_trn);
        d->first_trn = 1;
    }
    if (read_text(s, CONF_CONNECTOR_MASQUERADE, &text) && !read_masquerade(cr, text))
        return false;

    pbuf_t *values = section_values(s, CONF_CONNECTOR_PLUGIN);
    if (pbuf_size(values) > 0) {
        int flags = 0;
        d->plugins = connector_loadplugins(c, values, &flags);
        // Null means that the plugins could not be loaded, and the section is refused rather than
        // run without them. The array of names has to be freed on this way out as well.
        if (!d->plugins) {
            pbuf_free(values);
            return false;
        }
        if (flags & 0x1) {
            xlog(XLOG_DEBUG, "%s: Connector %s uses plugin call before_route()\n", fn, c->name);
            *f1 |= CONN_F2_ROUTEWORKER;
        }
    }
    pbuf_free(values);

    const struct {
        conf_name_t key;
        satpool_t **pool;
    } creators[] = {
        {CONF_CONNECTOR_SATPOOL_CREATE, &d->satpool_create},
        {CONF_CONNECTOR_SATPOOL_CREATE_IN, &d->satpool_create_in},
    };
    for (const auto &k : creators) {
        if (!read_text(s, k.key, &text))
            continue;
        *k.pool = satpool_find(text.c_str());
        // A pool in which entries are to be created must exist, so an unknown name refuses the
        // section. The lookup keys below are milder: connector_findsatpools only logs an unknown
        // name and keeps an empty place for it.
        if (!*k.pool) {
            xlog(XLOG_ERROR, "%s: Connector %s, can't find satpool %s\n", fn, c->name,
                 text.c_str());
            return false;
        }
    }
    const struct {
        conf_name_t key;
        pbuf_t **pools;
    } lookups[] = {
        {CONF_CONNECTOR_SATPOOL_LOOKUP, &d->satpool_lookup},
        {CONF_CONNECTOR_SATPOOL_LOOKUP_IN, &d->satpool_lookup_in},
    };
    for (const auto &k : lookups) {
        values = section_values(s, k.key);
        if (pbuf_size(values) > 0)
            *k.pools = connector_findsatpools(c, values);
        pbuf_free(values);
    }
    if (read_long(s, CONF_CONNECTOR_FORCE_PRIORITY, 0, &v))
        connector_foption_addint(c, QAP_OPTION_PRIORITY, clamp_int(v));
    connector_update_if_set(s, CONF_CONNECTOR_DLR_EXPIRES_STATUS, &d->dlr_expires_status);
    vbuf_if_present(s, CONF_CONNECTOR_FORCE_PROTOCOLID, &d->force_protocolid);
    return true;
}

// PDULOG to SCAADDRNPI: logs, routing targets, automatic TON and NPI.
bool keys_routing_targets(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f0 = &cr->flags[0], *f1 = &cr->flags[1];
    // the general keys force PDU logging on
    connector_set_flag(s, CONF_CONNECTOR_PDULOG, f0, CONN_F_PDULOG);
    if (cr->pdulog > 0)
        *f0 |= CONN_F_PDULOG;
    connector_set_flag(s, CONF_CONNECTOR_PDULOGDB, f1, CONN_F2_PDULOGDB);
    if (cr->pdulogdb > 0)
        *f1 |= CONN_F2_PDULOGDB;
    connector_set_option(s, cr, CONF_CONNECTOR_SENDERADDRESS, QAP_OPTION_SENDERADDRESS);
    connector_set_string(s, cr, CONF_CONNECTOR_REDIRECT, &d->redirect);
    connector_set_string(s, cr, CONF_CONNECTOR_FAILOVER, &d->failover);
    connector_set_string(s, cr, CONF_CONNECTOR_FAILOVER_ALL, &d->failover_all);
    connector_set_flag(s, CONF_CONNECTOR_FAILOVER_ALL_TO_SELF, f1, CONN_F2_FAILOVER_ALL_TO_SELF);
    if ((*f1 & CONN_F2_FAILOVER_ALL_TO_SELF) && d->failover_all) {
        xlog(XLOG_ERROR,
             "%s: %s Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive, and "
             "can't both be set. FAILOVER_ALL ignored.\n",
             fn, c->name);
        set_owned(&d->failover_all, nullptr);
        if (fails_in_test(cr))
            return false;
    }
    connector_set_option(s, cr, CONF_CONNECTOR_ORIGIN, QAP_OPTION_ORIGIN);
    connector_set_option(s, cr, CONF_CONNECTOR_QUOTEDREPLY_SEPARATOR,
                         QAP_OPTION_QUOTEDREPLY_SEPARATOR);
    connector_set_flag2(s, cr, CONF_CONNECTOR_ALLOWROUTE, CONN_KEY_IN, 0, f0, CONN_F_ALLOWROUTE);
    connector_set_flag(s, CONF_CONNECTOR_AUTOMATICTONNPI, f0, CONN_F_AUTOMATICTONNPI);
    connector_update_if_set(s, CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_TON,
                            &d->autotonnpi_shortcode_ton);
    connector_update_if_set(s, CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_NPI,
                            &d->autotonnpi_shortcode_npi);
    connector_update_if_set(s, CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_TON,
                            &d->autotonnpi_alphanumeric_ton);
    connector_update_if_set(s, CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_NPI,
                            &d->autotonnpi_alphanumeric_npi);
    // Taken from the default source address as it stands now, that is with DEFAULT_SOURCEADDRTON
    // and DEFAULT_SOURCEADDRNPI already applied by keys_defaults. With DEFAULT_SOURCEADDRTON=1 and
    // no key of its own, the automatic choice falls back to 1 too. Moved before keys_defaults,
    // this would pick up the protocol's value instead.
    d->autotonnpi_default_ton = d->addressinfo[SRC_OUT].ton;
    d->autotonnpi_default_npi = d->addressinfo[SRC_OUT].npi;
    connector_update_if_set(s, CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_TON,
                            &d->autotonnpi_default_ton);
    connector_update_if_set(s, CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI,
                            &d->autotonnpi_default_npi);
    connector_set_int2(s, cr, CONF_CONNECTOR_MESSAGES_PER_REQUEST, CONN_KEY_OUT, P_HTTP,
                       &d->messages_per_request);
    connector_set_flag2(s, cr, CONF_CONNECTOR_SOURCEADDR_GSM, 0, P_SMPP, f0, CONN_F_SOURCEADDR_GSM);
    connector_set_option2(s, cr, CONF_CONNECTOR_ARCOR_MOD, CONN_KEY_OUT, P_HTTP,
                          QAP_OPTION_ARCOR_MOD);
    connector_set_flag(s, CONF_CONNECTOR_REJECT_EMPTY, f0, CONN_F_REJECT_EMPTY);
    connector_set_option2(s, cr, CONF_CONNECTOR_SCAADDR, 0, P_GSM, QAP_OPTION_SCAADDR);
    long v;
    // A value of 0 or less is not stored as an option at all. The test for it stands last, so that
    // the key on a connector of another protocol is reported even when its value is 0.
    if (read_long(s, CONF_CONNECTOR_SCAADDRTON, 0, &v) &&
        connector_valid_option(cr, CONF_CONNECTOR_SCAADDRTON, 0, P_GSM) && v > 0)
        connector_option_addint(c, QAP_OPTION_SCAADDRTON, clamp_int(v));
    if (read_long(s, CONF_CONNECTOR_SCAADDRNPI, 0, &v) &&
        connector_valid_option(cr, CONF_CONNECTOR_SCAADDRNPI, 0, P_GSM) && v > 0)
        connector_option_addint(c, QAP_OPTION_SCAADDRNPI, clamp_int(v));
    return true;
}

// REVDLR to MERGE_IN: reports, route lists, conversion, the driver.
bool keys_reports_and_driver(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f0 = &cr->flags[0], *f1 = &cr->flags[1], *f2 = &cr->flags[2];
    std::string text;
    long v;
    connector_set_flag(s, CONF_CONNECTOR_REVDLR, f0, CONN_F_REVDLR);
    connector_set_flag(s, CONF_CONNECTOR_REVDLR_IN, f0, CONN_F_REVDLR_IN);
    routelist_t *routing = nullptr, *redirect = nullptr;
    previous_routelists(c, &routing, &redirect);
    if (read_text(s, CONF_CONNECTOR_ROUTING, &text))
        d->routelist = routelist_load(routing, text.c_str());
    if (read_text(s, CONF_CONNECTOR_REDIRECT_ROUTING, &text))
        d->redirect_routelist = routelist_load(redirect, text.c_str());
    connector_update_if_set(s, CONF_CONNECTOR_MMS_TEXT_CHARSET, &d->mms_charcode);
    // the last word on text conversion
    connector_set_flag(s, CONF_CONNECTOR_CHARCODE_CONVERT, f1, CONN_F2_CHARCODE_CONVERT);
    xlog(XLOG_DEBUG2, "%s: %s convert? %s default_out %d force_charcode %d in_soft %d\n", fn,
         c->name, (*f1 & CONN_F2_CHARCODE_CONVERT) ? "yes" : "no", d->default_charcode_text_out,
         d->force_charcode, d->default_charcode_text_in_soft);
    if (read_text(s, CONF_CONNECTOR_CHARGES, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_CHARGES, CONN_KEY_OUT, 0))
        d->charges = filterlist_findbyname(text.c_str());
    connector_set_flag2(s, cr, CONF_CONNECTOR_NOCHARGEFAILED, CONN_KEY_OUT, 0, f1,
                        CONN_F2_NOCHARGEFAILED);
    connector_set_flag2(s, cr, CONF_CONNECTOR_SYSTEM_OPTIONS, 0, P_YXE, f0, CONN_F_SYSTEM_OPTIONS);
    connector_set_flag(s, CONF_CONNECTOR_NODLR, f0, CONN_F_NODLR);
    if (dlr_support_default(c, *f0))
        *f1 |= CONN_F2_DLR_SUPPORT;
    connector_set_flag(s, CONF_CONNECTOR_DLR_SUPPORT, f1, CONN_F2_DLR_SUPPORT);
    connector_set_flag(s, CONF_CONNECTOR_USE_RESPONSE, f1, CONN_F2_USE_RESPONSE);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DESTPORT_IN, &d->destport_in);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_SOURCEPORT_IN, &d->sourceport_in);
    if (read_long(s, CONF_CONNECTOR_AUTOWAPPUSH_IN, 0, &v) && v > 0) {
        // Finds a web address at the start of the text or after white space; the second group
        // holds the address itself, up to the next white space. The pattern is compiled twice
        // because PCRE2 in UTF mode expects its subject to be valid UTF-8, which a text in a
        // single-byte charset need not be.
        static const char pattern[] = "(\\s|^)(https?://[\\S]+)";
        for (auto [code, options] : {std::pair{&d->wap_regexp_in, (uint32_t)0},
                                     std::pair{&d->wap_regexp_in_utf8, (uint32_t)PCRE2_UTF}}) {
            int error = 0;
            PCRE2_SIZE offset = 0;
            *code = pcre2_compile((PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED, options, &error,
                                  &offset, nullptr);
            if (!*code) {
                PCRE2_UCHAR message[256];
                pcre2_get_error_message(error, message, sizeof message);
                xlog(XLOG_ERROR, "%s: AUTOWAPPUSH_IN value gives regexp parse error `%s' at %ld.\n",
                     fn, (const char *)message, (long)offset);
                return false;
            }
        }
    }
    // SMPP writes the time zone into its time fields; no other protocol has one
    if (c->protocol == PROTOCOL_SMPP) {
        // The section's own time zone wins, then the general SMPPTZ if it is not empty; otherwise
        // the block's reset value stays. An SMPPTZ that is present but empty in the section still
        // counts as given and hides the general one.
        if (!string_if_present(s, CONF_CONNECTOR_SMPPTZ, &d->tz) && cr->smpptz &&
            cr->smpptz->len > 0)
            set_owned(&d->tz, vtext(cr->smpptz).c_str());
    } else {
        set_owned(&d->tz, nullptr);
    }
    if (read_long(s, CONF_CONNECTOR_MODEM_BPS, 0, &v) &&
        connector_valid_option(cr, CONF_CONNECTOR_MODEM_BPS, 0, P_GSM)) {
        int bps = clamp_int(v);
        // get_speed returns a negative number for a rate the line driver does not know. The block
        // then keeps its default rate, and the message names it. A value of 0 or less is passed
        // over in silence.
        if (bps > 0 && get_speed(bps) < 0) {
            xlog(XLOG_ERROR, "%s: Connector %s has invalid MODEM_BPS value %d, using the default %d\n",
                 fn, c->name, bps, d->modem_bps);
            if (fails_in_test(cr))
                return false;
        } else if (bps > 0) {
            d->modem_bps = bps;
        }
    }
    connector_set_flag2(s, cr, CONF_CONNECTOR_RELATIVE_VP, 0, P_CIMD2 | P_SMPP, f1,
                        CONN_F2_RELATIVE_VP);
    connector_set_flag2(s, cr, CONF_CONNECTOR_RELATIVE_DELTIME, 0, P_CIMD2 | P_SMPP, f2,
                        CONN_F3_RELATIVE_DELTIME);
    std::string library, config;
    bool has_config = read_text(s, CONF_CONNECTOR_LIBRARY_CONFIG, &config) &&
                      connector_valid_option(cr, CONF_CONNECTOR_LIBRARY_CONFIG, 0, P_DLL);
    bool has_library = read_text(s, CONF_CONNECTOR_LIBRARY, &library) &&
                       connector_valid_option(cr, CONF_CONNECTOR_LIBRARY, 0, P_DLL);
    // The two keys were read before this test so that they are reported on a connector of another
    // protocol. For DLL the library is required, and it is opened at a refresh as well as at the
    // first creation; if that fails, the section is refused.
    if (c->protocol == PROTOCOL_DLL) {
        if (!has_library) {
            xlog(XLOG_ERROR, "%s: No LIBRARY specified for DLL connector %s, exiting\n", fn,
                 c->name);
            return false;
        }
        if (!connector_openlibrary(c, library.c_str(), has_config ? config.c_str() : nullptr))
            return false;
    }
    connector_set_flag(s, CONF_CONNECTOR_MERGE, f1, CONN_F2_MERGE);
    connector_set_flag(s, CONF_CONNECTOR_MERGE_IN, f2, CONN_F3_MERGE_IN);
    return true;
}

// URLHANDLER: the records are installed once every key was read.
bool keys_urlhandlers(conf_section_t *s, creation_t *cr)
{
    connector_t *c = cr->connector;
    pbuf_t *values = section_values(s, CONF_CONNECTOR_URLHANDLER);
    bool ok = true;
    if (pbuf_size(values) > 0) {
        if (c->protocol == PROTOCOL_HTTP || c->type != CONNECTOR_TYPE_INCOMING) {
            cr->urlhandlers = connector_parse_urlhandlers(values);
        } else {
            xlog(XLOG_ERROR,
                 "%s: Invalid option URLHANDLER on connector %s, supported for incoming HTTP "
                 "only\n",
                 "connector_createone", c->name);
            ok = !fails_in_test(cr);
        }
    }
    pbuf_free(values);
    return ok;
}

// SPLIT to COPY_TO.
bool keys_last(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f1 = &cr->flags[1], *f2 = &cr->flags[2];
    std::string text;
    long v;
    connector_set_flag(s, CONF_CONNECTOR_SPLIT, f1, CONN_F2_SPLIT);
    connector_set_flag2(s, cr, CONF_CONNECTOR_PRE_SPLIT, CONN_KEY_IN, P_HTTP | P_SMTP, f1,
                        CONN_F2_PRE_SPLIT);
    connector_set_flag(s, CONF_CONNECTOR_SAVE_SMSCIDS_IN, f1, CONN_F2_SAVE_SMSCIDS_IN);
    connector_set_flag(s, CONF_CONNECTOR_SAVE_SMSCIDS_OUT, f1, CONN_F2_SAVE_SMSCIDS_OUT);
    // SAVE_SMSCIDS without a suffix moves the same bit as the key ending in _OUT. It is read last,
    // so it wins when a section has both.
    connector_set_flag(s, CONF_CONNECTOR_SAVE_SMSCIDS, f1, CONN_F2_SAVE_SMSCIDS_OUT);
    connector_set_int2(s, cr, CONF_CONNECTOR_BILLING_PREFIX, 0, P_SMPP, &d->billing_prefix);
    connector_set_flag2(s, cr, CONF_CONNECTOR_ACISIONMODE, 0, P_UCP, f1, CONN_F2_ACISIONMODE);
    const struct {
        conf_name_t key;
        int protomask;
        int (*read)(connector_t *, const char *);
    } codemaps[] = {
        {CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP, P_UCP, ucp_read_esme_to_ec_map},
        {CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP, P_UCP, ucp_read_smpp_nec_to_ucp_map},
        {CONF_CONNECTOR_UCP_TO_SMPP_MAP, P_SMPP, smpp_read_ucp_to_smpp_map},
        {CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP, P_UCP, ucp_read_merr_to_mers_map},
    };
    // every run's block gets the built-in rows first, so that a refresh
    // keeps them and the file's rows replace only those they name
    if (c->protocol == PROTOCOL_SMPP)
        populate_ucp_to_smpp_map(c);
    for (const auto &m : codemaps)
        if (read_text(s, m.key, &text) && connector_valid_option(cr, m.key, 0, m.protomask))
            m.read(c, text.c_str());
    if (read_text(s, CONF_CONNECTOR_ERRORCODE_MAP, &text)) {
        d->errorcode_map = map_create(MAP_INT);
        if (map_read(d->errorcode_map, text.c_str()) != 0) {
            // A map that could not be read to its end is dropped as a whole, so that codes are not
            // translated by a part of the table. Without a map the connector runs on in normal
            // operation.
            map_free(d->errorcode_map);
            d->errorcode_map = nullptr;
            if (fails_in_test(cr))
                return false;
        }
    }
    connector_set_int2(s, cr, CONF_CONNECTOR_DEFAULT_NT, 0, P_UCP, &d->ucp_default_nt);
    if (read_text(s, CONF_CONNECTOR_ERROR_LIMIT, &text)) {
        int64_t vals[2] = {0, 0};
        int nvals = 0;
        char unit = 0;
        if (dynconf_parse_rotate_values("ERROR_LIMIT", text.c_str(), vals, &nvals, &unit) != 0) {
            xlog(XLOG_ERROR, "%s: %s Can't parse ERROR_LIMIT value `%s'\n", fn, c->name,
                 text.c_str());
            if (fails_in_test(cr))
                return false;
        } else if (nvals < 2) {
            xlog(XLOG_ERROR,
                 "%s: %s ERROR_LIMIT value `%s' is not in the form `interval:maxcount'\n", fn,
                 c->name, text.c_str());
            if (fails_in_test(cr))
                return false;
        } else {
            // The interval is given with a unit and stored as the product: 5 with a unit worth 60
            // becomes 300. A product beyond 64 bits is set to the largest value and then capped to
            // an int like any other. connector_resetretry_cc builds a filter only if interval and
            // count are both above 0.
            int64_t interval = 0;
            if (__builtin_mul_overflow(vals[0], (int64_t)dynconf_time_unit(unit), &interval))
                interval = INT64_MAX;
            d->error_limit_interval = clamp_int(interval);
            d->error_limit_maxcount = clamp_int(vals[1]);
        }
    }
    if (read_long(s, CONF_CONNECTOR_USSD_SERVICE_OP, 0, &v) &&
        connector_valid_option(cr, CONF_CONNECTOR_USSD_SERVICE_OP, CONN_KEY_OUT, P_SMPP)) {
        if (v >= 0 && v <= 255) {
            d->smpp_ussd_service_op = (int)v;
        } else {
            xlog(XLOG_ERROR, "%s: %s Value %d for USSD_SERVICE_OP is invalid, must be between 0 and 255.\n",
                 fn, c->name, clamp_int(v));
            if (fails_in_test(cr))
                return false;
        }
    }
    if (read_long(s, CONF_CONNECTOR_DLR_TEXT_FORMAT, 0, &v) &&
        connector_valid_option(cr, CONF_CONNECTOR_DLR_TEXT_FORMAT, 0, P_SMPP)) {
        if (v > 7) {
            xlog(XLOG_ERROR,
                 "%s: Invalid option value for DLR_TEXT_FORMAT on connector %s, only 0..6 "
                 "allowed\n",
                 fn, c->name);
            d->dlr_text_format = 0;
            if (fails_in_test(cr))
                return false;
        } else if (v > 0) {
            d->dlr_text_format = (int)v;
        }
    }
    connector_set_flag(s, CONF_CONNECTOR_SET_DLR_TEXT, f1, CONN_F2_SET_DLR_TEXT);
    connector_set_flag(s, CONF_CONNECTOR_SUPPRESS_FAKE_DLR, f1, CONN_F2_SUPPRESS_FAKE_DLR);
    connector_set_flag2(s, cr, CONF_CONNECTOR_SOURCEADDR_IN_DLR, 0, P_CIMD2, f1,
                        CONN_F2_SOURCEADDR_IN_DLR);
    connector_set_flag(s, CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_IN, f1,
                       CONN_F2_ALLOW_CUSTOM_OPTIONS_IN);
    connector_set_flag(s, CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_OUT, f1,
                       CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT);
    connector_set_int2(s, cr, CONF_CONNECTOR_ESMCLASS_CLEARMASK, 0, P_SMPP, &d->esmclass_clearmask);
    connector_set_flag(s, CONF_CONNECTOR_REROUTE_ON_FAIL, f1, CONN_F2_REROUTE_ON_FAIL);
    connector_set_string(s, cr, CONF_CONNECTOR_DLR_FAILOVER, &d->dlr_failover);
    connector_update_if_set(s, CONF_CONNECTOR_DLR_IDSTRIP, &d->dlr_idstrip);
    // On an INCOMING connector of a centre protocol the key says that its
    // peer is a next hop (a centre that connects in to deliver its
    // receipts), whose receipts name the messages sent on through it.
    if (connector_set_flag2(s, cr, CONF_CONNECTOR_ALLOW_INJECT_DLR, 0,
                            P_QAP | P_HTTP | P_DLL | P_WINDOW, f1, CONN_F2_ALLOW_INJECT_DLR) &&
        (*f1 & CONN_F2_ALLOW_INJECT_DLR) && c->type == CONNECTOR_TYPE_INCOMING &&
        (P_WINDOW & CONN_PROTO(c->protocol)))
        xlog(XLOG_INFO,
             "%s: connector `%s' has ALLOW_INJECT_DLR: its peers' delivery receipts are "
             "matched as a next hop's, against every record but the ids clients were given\n",
             fn, c->name);
    connector_update_if_set(s, CONF_CONNECTOR_MAXQUEUESIZE, &d->maxqueuesize);
    connector_update_if_set(s, CONF_CONNECTOR_MAXQUEUESIZE_SOFT, &d->maxqueuesize_soft);
    connector_set_string(s, cr, CONF_CONNECTOR_NOTE, &d->note);
    connector_set_flag(s, CONF_CONNECTOR_DISABLE_UCS2_DOWNGRADE, f1,
                       CONN_F2_DISABLE_UCS2_DOWNGRADE);
    connector_set_flag(s, CONF_CONNECTOR_ENABLE_UCS2_UPGRADE, f2, CONN_F3_ENABLE_UCS2_UPGRADE);
    pbuf_t *values = section_values(s, CONF_CONNECTOR_VALID_DESTADDR_IN);
    if (pbuf_size(values) > 0) {
        // One expression is made from all the values. If it does not compile the section is
        // refused, because without it the connector would take destinations that the key was meant
        // to keep out.
        d->valid_destaddr_in = connector_compile_regexplist(c, values);
        if (!d->valid_destaddr_in) {
            pbuf_free(values);
            return false;
        }
    }
    pbuf_free(values);
    connector_set_flag(s, CONF_CONNECTOR_CHARGE_SENT_PDUS, f2, CONN_F3_CHARGE_SENT_PDUS);
    connector_update_if_set(s, CONF_CONNECTOR_MAX_VP, &d->max_vp);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DCS_TEXT, &d->force_dcs_text);
    connector_set_string(s, cr, CONF_CONNECTOR_DBPROFILE, &d->dbprofile_name);
    connector_set_int2(s, cr, CONF_CONNECTOR_FORCE_REPLACEIFPRESENT, CONN_KEY_OUT, P_SMPP,
                       &d->replace_if_present);
    connector_set_flag(s, CONF_CONNECTOR_DLR_IGNORE_RECEIPTED_MESSAGE_ID, f1,
                       CONN_F2_DLR_IGNORE_RECEIPTED_MESSAGE_ID);
    connector_set_flag(s, CONF_CONNECTOR_DLL_IGNORE_TRANSPORT_STATUS, f2,
                       CONN_F3_DLL_IGNORE_TRANSPORT_STATUS);
    connector_set_flag2(s, cr, CONF_CONNECTOR_ALLOW_QPRIORITY, CONN_KEY_IN, P_HTTP, f2,
                        CONN_F3_ALLOW_QPRIORITY);
    connector_set_flag(s, CONF_CONNECTOR_NO_DISCONNECT_ON_EXPIRE, f2,
                       CONN_F3_NO_DISCONNECT_ON_EXPIRE);
    const struct {
        conf_name_t key;
        int *field;
    } smpp_keys[] = {
        {CONF_CONNECTOR_SMPP_KEY_FOR_MNC, &d->smpp_key_for_mnc},
        {CONF_CONNECTOR_SMPP_KEY_FOR_MCC, &d->smpp_key_for_mcc},
        {CONF_CONNECTOR_SMPP_KEY_FOR_MNCMCC, &d->smpp_key_for_mncmcc},
        {CONF_CONNECTOR_SMPP_KEY_FOR_MSC, &d->smpp_key_for_msc},
        {CONF_CONNECTOR_SMPP_KEY_FOR_IMSI, &d->smpp_key_for_imsi},
    };
    for (const auto &k : smpp_keys)
        connector_set_int2(s, cr, k.key, 0, P_SMPP, k.field);
    connector_update_if_set(s, CONF_CONNECTOR_DCS_FOR_IA5, &d->dcs_for_ia5);
    connector_update_if_set(s, CONF_CONNECTOR_DCS_FOR_LATIN1, &d->dcs_for_latin1);
    values = section_values(s, CONF_CONNECTOR_NOTIFY);
    if (pbuf_size(values) > 0)
        d->notifiers = notifier_create_from_list(values);
    pbuf_free(values);
    if (read_text(s, CONF_CONNECTOR_FLOOD, &text)) {
        d->flood_filter = flood_from_string(text.c_str());
        if (!d->flood_filter)
            return false;
    }

    // CSM is decided once: the instances' serve loops are chosen with it
    const bool csm_ok = csm_possible(c) && d->messages_per_request <= 1;
    const bool want_csm = read_long(s, CONF_CONNECTOR_CSM, 0, &v) && v > 0;
    // Three cases. Where the protocol or the number of messages per request rules it out, the bit
    // is cleared. At the first creation the key decides, and an absent key means off. At a refresh
    // the bit stays as it came from the flags kept in connector_createone, and a different wish is
    // only logged.
    if (!csm_ok) {
        *f2 &= ~CONN_F3_CSM;
    } else if (cr->first) {
        if (want_csm)
            *f2 |= CONN_F3_CSM;
        else
            *f2 &= ~CONN_F3_CSM;
    } else if (want_csm != ((*f2 & CONN_F3_CSM) != 0)) {
        xlog(XLOG_INFO, "%s: %s CSM cannot be changed at runtime, so it will stay %s\n", fn,
             c->name, (*f2 & CONN_F3_CSM) ? "enabled" : "disabled");
    }
    connector_set_flag(s, CONF_CONNECTOR_DLR_TO_SAME_IP, f2, CONN_F3_DLR_TO_SAME_IP);
    // Comes after CSM is settled, because DLR_TO_SAME_IP depends on it. The two messages tell a
    // connector on which CSM could be set from one whose protocol form does not have it. The bit
    // itself is left standing.
    if ((*f2 & CONN_F3_DLR_TO_SAME_IP) && !(*f2 & CONN_F3_CSM)) {
        if (csm_possible(c))
            xlog(XLOG_WARNING,
                 "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not set\n", fn,
                 c->name);
        else
            xlog(XLOG_WARNING,
                 "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not supported "
                 "for %s\n",
                 fn, c->name, connector_getprotocolstr(c->protocol));
        if (fails_in_test(cr))
            return false;
    }
    // On the classic loops a partner logs in only when it connects for
    // itself, never on a client's log-in: the client would wait for an
    // answer that cannot come. A raw relay hands the client's own bind on.
    if (d->proxies && !(d->proxies->flags & PROXYCONFIG_RAW) && !(*f2 & CONN_F3_CSM)) {
        xlog(XLOG_WARNING,
             "%s: %s can not relay its clients' logins under PROXY without CSM, which is not "
             "set: set CSM here and on the partner connectors, or use PROXYRAW\n",
             fn, c->name);
        if (fails_in_test(cr))
            return false;
    }
    connector_set_flag2(s, cr, CONF_CONNECTOR_CACHE_USER_READS, CONN_KEY_IN, 0, f2,
                        CONN_F3_CACHE_USER_READS);
    connector_set_flag2(s, cr, CONF_CONNECTOR_BATCH_USER_UPDATES, CONN_KEY_IN, 0, f2,
                        CONN_F3_BATCH_USER_UPDATES);
    connector_set_flag2(s, cr, CONF_CONNECTOR_ALLOW_MULTIPLE_RECIPIENTS, CONN_KEY_IN, P_MM1, f2,
                        CONN_F3_ALLOW_MULTIPLE_RECIPIENTS);
    connector_set_flag(s, CONF_CONNECTOR_ENABLE_MESSAGEBODY, f2, CONN_F3_ENABLE_MESSAGEBODY);
    connector_set_flag(s, CONF_CONNECTOR_ENABLE_MESSAGEOPTION, f2, CONN_F3_ENABLE_MESSAGEOPTION);
    connector_set_string(s, cr, CONF_CONNECTOR_COPY_TO, &d->copy_to);
    return true;
}

// Accounts in a database cost a read of the account's row per message
// and a commit per charge unless the two keys batch them: an operator who
// reads the log at start learns what they save (what they cost, the
// overdraw they allow, is in docs/configuration.md).
void note_user_database_keys(creation_t *cr, const KeyState &st)
{
    connector_t *c = cr->connector;
    if (c->type != CONNECTOR_TYPE_INCOMING || !st.userdb)
        return;
    const bool reads = cr->flags[2] & CONN_F3_CACHE_USER_READS;
    const bool updates = cr->flags[2] & CONN_F3_BATCH_USER_UPDATES;
    if (reads && updates)
        return;
    xlog(XLOG_INFO,
         "%s: Connector %s keeps its accounts in a database without %s: %s; a busy gateway "
         "sets CACHE_USER_READS and BATCH_USER_UPDATES (docs/configuration.md, \"The "
         "database\")\n",
         "connector_createone", c->name,
         !reads && !updates ? "CACHE_USER_READS and BATCH_USER_UPDATES"
         : !reads           ? "CACHE_USER_READS"
                            : "BATCH_USER_UPDATES",
         !reads && !updates ? "every message reads its account's row and commits its charges "
                              "at once"
         : !reads           ? "every message reads its account's row"
                            : "every message commits its charges at once");
}

// Step 12: every key of the section, in the order the tables give, then
// the authentication rules that need all of them.
bool read_keys(conf_section_t *section, creation_t *cr)
{
    // KeyState carries what early keys found to the later ones and lives for one section. The
    // chain stops at the first step that returns false, so steps further on are not even read, and
    // a verification reports such a section only up to that point.
    KeyState st;
    if (!(keys_forced_values(section, cr) && keys_access_and_sessions(section, cr, &st) &&
          keys_charsets(section, cr) && keys_defaults(section, cr, &st) &&
          keys_window_and_texts(section, cr) && keys_long_messages_and_timing(section, cr) &&
          keys_xauth(section, cr, &st) && keys_local_and_pools(section, cr) &&
          keys_routing_targets(section, cr) && keys_reports_and_driver(section, cr) &&
          keys_urlhandlers(section, cr) && keys_last(section, cr) &&
          check_authentication(cr, st)))
        return false;
    note_user_database_keys(cr, st);
    return true;
}

// Publishes the section's block and flag words together: the words take
// the operator's hold and block bits as they are now (an operator may have
// changed them while the block was built), and a reader that takes
// flaglock sees the words and the block of one run.
void publish_section(creation_t *cr)
{
    connector_t *c = cr->connector;
    connconf_t *draft = c->conf_draft;
    // From here on the block no longer counts as a draft. If the pointer stayed,
    // connector_createone's call to connector_conf_abandon at the next run would throw away a
    // block that is in service.
    c->conf_draft = nullptr;
    mutex_lock(c->flaglock);
    int hold = __atomic_load_n(&c->flags, __ATOMIC_ACQUIRE) & CONN_F_HOLD;
    int blocked = __atomic_load_n(&c->flags2, __ATOMIC_ACQUIRE) & CONN_F2_BLOCKED;
    __atomic_store_n(&c->flags, (cr->flags[0] & ~CONN_F_HOLD) | hold, __ATOMIC_RELEASE);
    // The closing mark is dropped on purpose: a connector that was removed earlier and whose
    // section is back returns to service here. The block bit is taken from the connector as it is
    // now, not from the copy made when the section began.
    __atomic_store_n(&c->flags2, (cr->flags[1] & ~(CONN_F2_BLOCKED | CONN_F2_CLOSING)) | blocked,
                     __ATOMIC_RELEASE);
    __atomic_store_n(&c->flags3, cr->flags[2], __ATOMIC_RELEASE);
    // The swap is made while flaglock is still held. Outside the lock a reader could see the new
    // flag words with the old block.
    refobj_t *old = swap_block(c, draft);
    mutex_unlock(c->flaglock);
    connector_set_loglevels(c, cr->loglevel, cr->dlr_loglevel);
    mutex_lock(c->reroutelock);
    // Ends any hold the connector was under from earlier failures. connector_resetretry, called
    // after this for a known connector, has those instances whose failure still stands set it
    // again under the new values.
    c->holduntil.tv_sec = 0;
    c->holduntil.tv_usec = 0;
    mutex_unlock(c->reroutelock);
    // Drops the reference that the published place held. Threads that still have the old block
    // pinned keep it alive until they unpin it. This is done after the locks are released, so
    // freeing a large block does not hold them up.
    refobj_release(old);
}

// Instances whose threads are parked (worker paused, reader paused or not
// asked to) read nothing until they are released.
bool is_parked(int flags)
{
    // All three conditions count: the parked mark alone is not enough while the worker has not
    // paused yet, and a reader that was asked to pause rules it out. connector_resetretry uses
    // this to decide whether it may change an instance's values from outside.
    return (flags & CC_F_PARKED) && (flags & CC_F_PAUSED_WORKER) && !(flags & CC_F_PAUSE_READER);
}

struct SectionRef {
    std::string name;
    conf_section_t *section;
};

void collect_section(const char *name, conf_section_t *section, void *arg)
{
    ((std::vector<SectionRef> *)arg)->push_back({name ? name : "", section});
}

// Used on both sides of the comparison in connector_createall, on the section names and on the
// connector names. Without it a section name with a blank at its end would not match its
// connector, which would then be taken for removed.
std::string trimmed(const char *name)
{
    std::string s = name ? name : "";
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

} // namespace

extern "C" {

dynconf3_t *connector_building_snapshot(void)
{
    // Null unless a run is applying sections or maps on this very thread. Code that is called from
    // a section and needs further configuration can ask here for the snapshot being applied, which
    // is not yet the current one.
    return tl_building;
}

int connector_get_routedlr(vbuf_t *out)
{
    // The copy is made under the lock because a configuration run may replace the name at any
    // moment. Callers that only want to know whether a target is set may pass null and use the
    // return value.
    std::lock_guard<std::mutex> g(routedlr_lock);
    if (out) {
        vbuf_init(out);
        vbuf_append(out, routedlr_name.c_str());
    }
    return routedlr_name.empty() ? 0 : 1;
}

// ---- key readers ----------------------------------------------------------------------

int connector_valid_option(creation_t *cr, conf_name_t key, int inout, int protomask)
{
    static const char *fn = "connector_valid_option";
    connector_t *c = cr ? cr->connector : nullptr;
    // To be called only for a key that is present, since it logs an error for each misuse. Returns
    // 1 when the key counts. An inout of 0 means either direction and a protomask of 0 any
    // protocol, and only the first mismatch found is reported.
    if (!c)
        return 0;
    const char *keyname = dynconf3_get_keyname(key);
    if (!keyname)
        keyname = "";
    bool ok = true;
    // the hint says what makes the key count: a section that forgot its
    // TYPE reads as neither direction
    if ((inout & CONN_KEY_OUT) && c->type != CONNECTOR_TYPE_OUTGOING) {
        xlog(XLOG_ERROR,
             "%s: connector `%s' has option `%s', which can only be used with outgoing "
             "connectors (set TYPE=OUTGOING)\n",
             fn, c->name, keyname);
        ok = false;
    } else if ((inout & CONN_KEY_IN) && c->type != CONNECTOR_TYPE_INCOMING) {
        xlog(XLOG_ERROR,
             "%s: connector `%s' has option `%s', which can only be used with incoming "
             "connectors (set TYPE=INCOMING)\n",
             fn, c->name, keyname);
        ok = false;
    } else if (protomask && !(protomask & CONN_PROTO(c->protocol))) {
        xlog(XLOG_ERROR,
             "%s: connector `%s' has option `%s', which can only be used with the protocols %s\n",
             fn, c->name, keyname, add_proto(protomask).c_str());
        ok = false;
    }
    // In verification a misplaced key marks the whole run as failed, but the section is read to
    // its end, so that one run can report several such keys. In normal operation the key is just
    // ignored.
    if (!ok && cr->test)
        cr->rc = -1;
    return ok ? 1 : 0;
}

int connector_validprotocol(creation_t *cr, connector_t *connector, const char *option,
                            int protomask, const char *protocols)
{
    if (!connector)
        return 0;
    if (!protomask || (protomask & CONN_PROTO(connector->protocol)))
        return 1;
    xlog(XLOG_ERROR, "%s: %s %s can only be used with %s\n", "connector_validprotocol",
         connector->name, option ? option : "", protocols ? protocols : "");
    if (cr && cr->test)
        cr->rc = -1;
    return 0;
}

int connector_outok(connector_t *connector, const char *keyword)
{
    // Refuses only INCOMING, so a connector of type 0 passes. connector_valid_option is stricter
    // with CONN_KEY_OUT and refuses type 0 as well.
    if (!connector || connector->type != CONNECTOR_TYPE_INCOMING)
        return 1;
    xlog(XLOG_WARNING, "%s: %s only used for outgoing connectors, connectorname %s, ignoring...\n",
         "connector_outok", keyword ? keyword : "", connector->name);
    return 0;
}

int connector_set_flag(conf_section_t *section, conf_name_t key, int *word, int bit)
{
    if (!word)
        return 0;
    long v;
    // The present state of the bit is the default, though an absent key returns before anything is
    // written. The return value says whether the key was there, not how the bit stands afterwards.
    // Values of 0 and below clear the bit.
    if (!read_long(section, key, (*word & bit) ? 1 : 0, &v))
        return 0;
    if (v > 0)
        *word |= bit;
    else
        *word &= ~bit;
    return 1;
}

int connector_set_flag2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                        int protomask, int *word, int bit)
{
    long v;
    // The order of the conditions is part of the behaviour: the key is looked up first, and its
    // use is checked only if it is present. Turned round, every section would be told off for
    // options it does not contain. The functions below that take a direction and a protomask do
    // the same.
    if (!word || !read_long(section, key, 0, &v) ||
        !connector_valid_option(cr, key, inout, protomask))
        return 0;
    if (v > 0)
        *word |= bit;
    else
        *word &= ~bit;
    return 1;
}

int connector_update_if_set(conf_section_t *section, conf_name_t key, int *value)
{
    if (!value)
        return 0;
    long v;
    // The present value is the default, so it may be written back without a test when the key is
    // absent. In both cases the result fits an int. The return value lets keys_charsets tell a key
    // set to the default value from no key at all.
    bool found = read_long(section, key, *value, &v);
    *value = clamp_int(v);
    return found ? 1 : 0;
}

int connector_set_int2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                       int protomask, int *value)
{
    long v;
    if (!value || !read_long(section, key, 0, &v) ||
        !connector_valid_option(cr, key, inout, protomask))
        return 0;
    *value = clamp_int(v);
    return 1;
}

int connector_set_vbuf(conf_section_t *section, conf_name_t key, vbuf_t **v)
{
    if (!v)
        return 0;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(section, key, v, &found);
    // After the call *v is never null, whether or not the key exists, so callers may read it at
    // once. The return value alone tells if the key was present.
    if (!*v)
        *v = vbuf_create(0, 0);
    return found;
}

int connector_set_vbuf2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                        int protomask, vbuf_t **v)
{
    if (!connector_set_vbuf(section, key, v))
        return 0;
    if (connector_valid_option(cr, key, inout, protomask))
        return 1;
    // The text was already read into the buffer when the key turned out not to apply, so it is
    // emptied here. A caller that looks at the buffer and not at the result sees no value.
    vbuf_init(*v);
    return 0;
}

int connector_set_string(conf_section_t *section, creation_t *cr, conf_name_t key, char **field)
{
    (void)cr;
    if (!field)
        return 0;
    std::string text;
    bool found = read_text(section, key, &text);
    // An absent key clears the field. That suits settings without a default, but a field that
    // protocol_defaults has filled would lose its value here; string_if_present and
    // connector_set_string2 leave it alone in that case.
    set_owned(field, found ? text.c_str() : nullptr);
    return found ? 1 : 0;
}

int connector_set_string2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                          int protomask, char **field)
{
    std::string text;
    if (!field || !read_text(section, key, &text) ||
        !connector_valid_option(cr, key, inout, protomask))
        return 0;
    set_owned(field, text.c_str());
    return 1;
}

int connector_set_option(conf_section_t *section, creation_t *cr, conf_name_t key, int option)
{
    std::string text;
    if (!cr || !read_text(section, key, &text))
        return 0;
    // Adds to the options that are there and removes none. Where an earlier source may have given
    // the same option, such as a login in the address, use replace_option instead, since the first
    // one is the one that counts.
    connector_option_add(cr->connector, option, text.c_str());
    return 1;
}

int connector_set_option2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                          int protomask, int option)
{
    std::string text;
    if (!cr || !read_text(section, key, &text) ||
        !connector_valid_option(cr, key, inout, protomask))
        return 0;
    connector_option_add(cr->connector, option, text.c_str());
    return 1;
}

int connector_set_foption(conf_section_t *section, creation_t *cr, conf_name_t key, int option)
{
    std::string text;
    if (!cr || !read_text(section, key, &text))
        return 0;
    connector_foption_add(cr->connector, option, text.c_str());
    return 1;
}

int connector_setaddress(conf_section_t *section, creation_t *cr, int *tls_wanted)
{
    std::string address, sub;
    bool has_address = read_text(section, CONF_CONNECTOR_ADDRESS, &address);
    bool has_sub = read_text(section, CONF_CONNECTOR_SUBADDRESS, &sub);
    // Lets a caller that does not care about TLS pass null, so that apply_address can write its
    // wish without a test at each place.
    int dummy = 0;
    return apply_address(cr, has_address, address, has_sub, sub, tls_wanted ? tls_wanted : &dummy);
}

int connector_parse_charcode(connector_t *connector, const char *key, const char *text)
{
    int code = charcode_parse(text);
    if (code < 0) {
        if (connector)
            xlog(XLOG_WARNING, "%s: %s has unknown value for %s: `%s'\n",
                 "connector_parse_charcode", connector->name, key ? key : "", text ? text : "");
        else
            xlog(XLOG_WARNING, "%s: unknown value for %s: `%s'\n", "connector_parse_charcode",
                 key ? key : "", text ? text : "");
    }
    return code;
}

// ---- list parsers ---------------------------------------------------------------------

int connector_parsereplaceentry(const char *value, size_t *pos, replace_t **entry)
{
    static const char *fn = "connector_parsereplaceentry";
    *entry = nullptr;
    // Reads one "from/to" pair starting at *pos and moves *pos behind it. Returns 1 with an entry
    // the caller owns, 0 for a piece without a slash, which is skipped, and -1 at the end of the
    // text. For "00/+,0/+49" three calls give 00 to +, then 0 to +49, then -1.
    size_t i = *pos;
    while (value[i] == ',' || value[i] == ' ' || value[i] == '\t')
        i++;
    if (!value[i]) {
        *pos = i;
        return -1;
    }
    std::string part[2];
    int which = 0;
    while (value[i]) {
        char ch = value[i++];
        if (ch == '\\') {
            // a backslash at the end of the value ends the entry: it never
            // takes the value's terminator as its character
            if (!value[i])
                break;
            part[which] += value[i++];
        } else if (ch == ' ' || ch == '\t') {
            // Blanks are dropped wherever they stand, also in the middle of a part. A blank, comma
            // or slash that belongs to the text needs a backslash in front, which the branch above
            // handles.
            continue;
        } else if (ch == '/') {
            // The first slash changes from the part to be replaced to its replacement, and a
            // second one ends the entry just as a comma does. In "a/b/c" the first call gives a to
            // b, and the next finds c without a slash and skips it.
            if (which == 1)
                break;
            which = 1;
        } else if (ch == ',') {
            if (which == 1)
                break;
            xlog(XLOG_DEBUG, "%s: Ignore `%s'\n", fn, part[0].c_str());
            *pos = i;
            return 0;
        } else {
            part[which] += ch;
        }
    }
    *pos = i;
    if (which == 0)
        return 0; // the value ended before its "/"
    xlog(XLOG_DEBUG, "%s: Add `%s' -> `%s'\n", fn, part[0].c_str(), part[1].c_str());
    *entry = replace_create(part[0].data(), (int)part[0].size(), part[1].data(),
                            (int)part[1].size());
    return 1;
}

void connector_parsereplacelist(const pbuf_t *values, pbuf_t **list)
{
    for (int n = 0; n < pbuf_size(values); n++) {
        const vbuf_t *v = (const vbuf_t *)pbuf_getat(values, n);
        std::string text = vtext(v);
        size_t pos = 0;
        replace_t *entry = nullptr;
        int rc;
        while ((rc = connector_parsereplaceentry(text.c_str(), &pos, &entry)) >= 0) {
            if (rc == 0)
                continue;
            // The list is created only when there is an entry to put in, so a null list keeps
            // meaning that nothing is replaced. An existing list is added to, and from then on it
            // owns the entry.
            if (!*list)
                *list = pbuf_create(4, 4, replace_destroy);
            pbuf_append(*list, entry);
        }
    }
}

void connector_parseregexplist(const pbuf_t *values, sublist_t **list)
{
    for (int n = 0; n < pbuf_size(values); n++) {
        const vbuf_t *v = (const vbuf_t *)pbuf_getat(values, n);
        std::string text = vtext(v);
        *list = sublist_append(*list, text.c_str(), (int)text.size());
    }
}

struct pcre2_real_code_8 *connector_compile_regexplist(connector_t *connector, const pbuf_t *values)
{
    static const char *fn = "connector_compile_regexplist";
    const char *name = connector ? connector->name : "";
    // Joins the values as alternatives, each in its own brackets, so that a bar inside one value
    // does not reach into the next: "49.*" and "1" become "(49.*)|(1)".
    std::string pattern;
    for (int n = 0; n < pbuf_size(values); n++) {
        std::string text = vtext((const vbuf_t *)pbuf_getat(values, n));
        xlog(XLOG_DEBUG, "%s: %s valid destaddr `%s'\n", fn, name, text.c_str());
        if (!pattern.empty())
            pattern += "|";
        pattern += "(" + text + ")";
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The expression is tied to the start of the address but not to its end: "1" also accepts 123.
    // A value that should match a whole address has to end with a dollar sign. The compiled code
    // belongs to the caller; null after an error is for the caller to handle.
    pcre2_code *code = pcre2_compile((PCRE2_SPTR)pattern.data(), pattern.size(), PCRE2_ANCHORED,
                                     &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        xlog(XLOG_DEBUG, "%s: %s compiled regexp `%s' failed: error `%s' at pos %ld\n", fn, name,
             pattern.c_str(), (const char *)message, (long)offset);
    }
    return code;
}

pbuf_t *connector_parsedomains(const char *text)
{
    static const char *fn = "connector_parsedomains";
    // Stays null until a first domain is found, so a text of nothing but blanks and commas returns
    // null, and keys_local_and_pools refuses the section for it.
    pbuf_t *list = nullptr;
    const char *p = text ? text : "";
    while (*p) {
        size_t skip = strspn(p, " \t,");
        p += skip;
        size_t len = strcspn(p, " \t,");
        // Reached when separators stand at the end of the text. p then points at the end, and the
        // loop condition stops the next pass.
        if (len == 0)
            continue;
        xlog(XLOG_DEBUG, "%s: Add local domain %.*s\n", fn, (int)len, p);
        if (!list)
            list = pbuf_create(4, 4, nullptr);
        pbuf_append(list, xstrndup(p, (int)len));
        p += len;
    }
    return list;
}

pbuf_t *connector_parseips(const char *text)
{
    static const char *fn = "connector_parseips";
    const char *t = text ? text : "";
    xlog(XLOG_DEBUG2, "%s: parsing local ips `%s'\n", fn, t);
    pbuf_t *list = pbuf_create(4, 4, nullptr);
    int entries = 0;
    size_t i = 0;
    // Takes hexadecimal digits, dots and colons, which covers the spelling of IPv4 and IPv6
    // addresses. It only marks where the address ends; whether it is a proper one is decided by
    // ipaccess_add further down.
    auto address_char = [](char ch) {
        return isxdigit((unsigned char)ch) || ch == '.' || ch == ':';
    };
    auto separator = [](char ch) { return ch == ' ' || ch == '\t' || ch == ','; };
    auto parse_error = [&](size_t at) {
        xlog(XLOG_ERROR, "%s: Parse error at pos %d in `%s'\n", fn, (int)at, t);
        pbuf_free(list);
        return (pbuf_t *)nullptr;
    };
    for (;;) {
        while (separator(t[i]))
            i++;
        if (!t[i])
            break;
        size_t start = i;
        while (address_char(t[i]))
            i++;
        // No character was taken, so the one at i neither separates nor belongs to an address.
        // Without this check the loop would stay at the same place for ever.
        if (i == start)
            return parse_error(i);
        std::string address(t + start, i - start);
        int width = -1;
        if (t[i] == '/') {
            i++;
            if (!isdigit((unsigned char)t[i]))
                return parse_error(i);
            // The result need not be tested, since the line above made sure of a digit. The number
            // itself is then skipped by hand, as leading_number does not say where it stopped.
            // Without a slash the width remains -1, which leaves it to ipaccess_add.
            leading_number(t + i, &width);
            while (isdigit((unsigned char)t[i]))
                i++;
        }
        if (t[i] && !separator(t[i]))
            return parse_error(i);
        if (ipaccess_add(list, address.c_str(), width) != 0) {
            xlog(XLOG_ERROR, "%s: Can't parse address %s\n", fn, address.c_str());
            pbuf_free(list);
            return nullptr;
        }
        entries++;
    }
    // A text without any address is answered like an error, with null. The caller wants a usable
    // list and refuses the section in both cases.
    if (entries == 0) {
        pbuf_free(list);
        return nullptr;
    }
    return list;
}

pbuf_t *connector_findsatpools(connector_t *connector, const pbuf_t *names)
{
    static const char *fn = "connector_findsatpools";
    // The list only borrows the pools, which satpool_find looks up by name, so freeing the list
    // must not free them. Its entries may be null, and whoever walks it has to allow for that.
    pbuf_t *pools = pbuf_create(4, 4, PBUF_NOFREE);
    for (int n = 0; n < pbuf_size(names); n++) {
        std::string name = vtext((const vbuf_t *)pbuf_getat(names, n));
        satpool_t *pool = satpool_find(name.c_str());
        if (!pool)
            xlog(XLOG_INFO, "%s: %s can't find SAT pool %s\n", fn,
                 connector ? connector->name : "", name.c_str());
        // an unknown pool keeps its place, so that the list matches the names
        pbuf_append(pools, pool);
    }
    return pools;
}

// ---- one section ----------------------------------------------------------------------

void connector_createone(const char *name, conf_section_t *section, creation_t *cr)
{
    static const char *fn = "connector_createone";
    if (!name || !section || !cr)
        return;
    // 1: a template for INHERIT builds nothing
    if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) >
        0) {
        // VIRTUAL is read without inheritance, because otherwise every section that inherits from
        // the template would be virtual too and nothing would be built. If the key appears on a
        // connector that already exists, the connector goes on unchanged: its name still counts as
        // present in connector_createall, so it is not removed either.
        if (connector_getbyname2(name, 1))
            xlog(XLOG_WARNING, "%s: added keyword VIRTUAL to existing connector %s is not supported\n",
                 fn, name);
        return;
    }
    // 2
    connector_t *c = connector_getbyname2(name, 1);
    bool first = c == nullptr;
    if (first)
        c = connector_create(name);
    cr->connector = c;
    // The same creation_t serves all sections of a run, so whatever belongs to one section is
    // reset here. cr->rc is left out on purpose: it gathers the failures of the whole run.
    cr->first = first ? 1 : 0;
    cr->failed = 0;
    cr->urlhandlers = nullptr;
    // 3: a draft of reset values; the published block stays in service
    // until this section is whole
    connector_conf_abandon(c);
    cr->conf = connector_conf_begin(c);
    connconf_t *d = cr->conf;
    d->protocol = c->protocol;
    d->refreshat = cr->now;
    int cur[3];
    // Each draft word is made of the reset value plus the bits that outlive a refresh. All the
    // other bits start anew, so a key that was deleted from the section loses its effect at the
    // next refresh instead of lingering.
    connector_get_all_flags(c, cur);
    cr->flags[0] = CONN_F_RESET | (cur[0] & CONN_F_KEPT);
    cr->flags[1] = CONN_F2_RESET | (cur[1] & CONN_F2_KEPT);
    cr->flags[2] = CONN_F3_RESET | (cur[2] & CONN_F3_KEPT);
    if (cr->disable_messageoption <= 0)
        cr->flags[2] |= CONN_F3_ENABLE_MESSAGEOPTION;
    if (cr->disable_messagebody <= 0)
        cr->flags[2] |= CONN_F3_ENABLE_MESSAGEBODY;
    // If the connector was already on TLS from the start or by STARTTLS, the wish is carried into
    // the new draft, which otherwise begins without it. The steps below can add to the wish but
    // not withdraw it.
    int tls_wanted = (cur[2] & (CONN_F3_TLS_CONNECT | CONN_F3_STARTTLS)) ? 1 : 0;
    if (cur[2] & CONN_F3_STARTTLS)
        d->tls = 1;
    if (cr->pdulog > 0)
        cr->flags[0] |= CONN_F_PDULOG;
    if (cr->pdulogdb > 0)
        cr->flags[1] |= CONN_F2_PDULOGDB;

    bool ok = read_logging(section, cr);
    long v = 0;
    // Remembers what the section itself said. d->instances may be set to 0 further on by a check
    // that logs its own reason; the warning near the end looks at this value and so speaks only
    // when the section asked for no instance.
    long instances = 0;
    bool instances_set = false;
    if (ok) {
        // 5
        instances_set = read_long(section, CONF_CONNECTOR_INSTANCES, 0, &v);
        instances = v;
        d->instances = clamp_int(v);
        // 6 to 8
        ok = read_protocol(section, cr, &tls_wanted) && read_type(section, cr) &&
             protocol_defaults(cr) && (!first || module_serves(section, c));
    }
    if (ok) {
        // 9
        // delivery status notifications: asked for by the SMTP client,
        // offered by the SMTP server
        connector_set_flag2(section, cr, CONF_CONNECTOR_DSN, smtp_server_or_out(cr), P_SMTP,
                            &cr->flags[0], CONN_F_DSN);
        if (first || c->type == CONNECTOR_TYPE_OUTGOING) {
            // An outgoing connector takes its address from the section at every run, so a refresh
            // can point it elsewhere. For connectors with no URL url_port is given null and
            // returns -1, which skips the warning below.
            ok = connector_setaddress(section, cr, &tls_wanted) == 0;
            long port = url_port(d->full_url);
            if (ok && c->type == CONNECTOR_TYPE_INCOMING && port >= 0 && port < 1024 &&
                geteuid() != 0)
                xlog(XLOG_WARNING, "%s: Only super-user can bind to ports < 1024, connector %s\n",
                     fn, c->name);
        } else {
            // the listening address of the first creation stays
            std::string address, sub;
            bool has_sub = false;
            // The address has to go through apply_address again although it did not change, since
            // the new draft has neither the URL nor the parts cut from it, and the TLS wish of the
            // port or scheme is worked out there too. If no address was kept, nothing is applied
            // and the section goes on.
            if (kept_address(c, &address, &has_sub, &sub))
                ok = apply_address(cr, true, address, has_sub, sub, &tls_wanted) == 0;
        }
    }
    // 10 and 11
    if (ok)
        ok = read_tls(section, cr, tls_wanted);
    // Placed between the address and the keys for a reason: CONN_F_MX is known only after the
    // address was read, and MAXMESSAGELENGTH and IDLETIMEOUT in the section must be able to
    // replace these values.
    if (ok && c->protocol == PROTOCOL_SMTP) {
        d->maxmessagelength = 30000;
        if (cr->flags[0] & CONN_F_MX)
            d->idletimeout = 300;
    }
    // 12
    if (ok)
        ok = read_keys(section, cr);
    // 13
    if (ok && connector_set_pluginconfigs(c, &d->urlhandlers, cr->urlhandlers) != 0)
        ok = false;
    cr->urlhandlers = nullptr;
    if (!ok) {
        // The run's result is marked in normal operation as well, but connector_createall turns it
        // into a failure only in verification. At a start or refresh the other connectors are
        // still built.
        cr->rc = -1;
        cr->failed = 1;
        connector_conf_abandon(c);
        cr->conf = nullptr;
        if (first) {
            xlog(XLOG_WARNING, "%s: removing incorrect connector `%s'\n", fn, name);
            connector_free(c);
        }
        cr->connector = nullptr;
        return;
    }
    // accepted, but nothing would say why the connector does nothing
    if (instances <= 0)
        xlog(XLOG_WARNING,
             "%s: connector `%s' has INSTANCES=%ld%s: it runs no instance and shows DEAD (set "
             "INSTANCES=1 or more)\n",
             fn, c->name, instances, instances_set ? "" : " (not set)");
    // -1 means that no limit was given, and it is worked out from the number of parts and the
    // length of one: 4 parts of 160 make 640. It has to wait until all keys are read, because both
    // factors can be set there. The product is formed in 64 bits and capped, as messagelength may
    // be INT_MAX.
    if (d->maxmessagelength == -1) {
        int64_t m = (int64_t)d->longmessage * (int64_t)d->messagelength;
        d->maxmessagelength = m > INT_MAX ? INT_MAX : m < 0 ? 0 : (int)m;
    }
    publish_section(cr);
    cr->conf = nullptr;
    // A new connector joins the registry last, when its block is published and its saved state
    // loaded, so nobody can find it half made. A known one has running instances instead, which
    // must take over the new retry values.
    if (first) {
        connectorstate_load(c);
        connector_add(c);
    } else {
        connector_resetretry(c);
    }
}

// ---- instances' retry state -------------------------------------------------------------

void connector_resetretry_cc(connectorchild_t *cc)
{
    if (!cc || !cc->connector)
        return;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s level %d command %d error %d\n", "connector_resetretry_cc",
          cc_name(cc), cc->lastlevel, cc->lastcommand, cc->lasterror);
    // a pin of its own: the current block, whatever the thread held before
    connector_pin_t pin{};
    const connconf_t *conf = connector_pin(c, &pin);
    // connector_update_retries2 is called here to recompute times from the new settings, not to
    // report a failure. The count of failed connects is put back afterwards, so that a refresh
    // does not itself move an instance closer to its limit.
    int failed = cc->failedconnects;
    // Only an instance whose failure still stands holds the connector again:
    // a session that works, or one that never failed, holds nothing.
    int failing = cc_getstate(cc) == ZORVTHREADSTATE_ERROR;
    connector_update_retries2(cc, cc->lastlevel, cc->lastcommand, cc->lasterror, failing);
    cc->failedconnects = failed;
    error_filter_t *filter = nullptr;
    if (conf && conf->error_limit_interval > 0 && conf->error_limit_maxcount > 0)
        filter = error_filter_create(conf->error_limit_interval, conf->error_limit_maxcount);
    // The filter is replaced even if the limits are the same, so errors gathered before the
    // refresh no longer count. With no limit configured the new value is null and the instance
    // runs without a filter.
    error_filter_free(cc->error_limit);
    cc->error_limit = filter;
    connector_unpin(&pin);
}

void connector_resetretry(connector_t *connector)
{
    if (!connector)
        return;
    pbuf_t *children = connector_get_children(connector);
    for (int i = 0; i < pbuf_size(children); i++) {
        connectorchild_t *cc = (connectorchild_t *)pbuf_getat(children, i);
        // The test for parked and the request to a running thread are made under one hold of
        // threadlock, so the flags cannot change between them. The values of a parked instance are
        // then renewed from this thread, after the lock is released.
        mutex_lock(cc->threadlock);
        bool parked = is_parked(cc->flags);
        if (!parked)
            cc->retry_reset = 1;
        mutex_unlock(cc->threadlock);
        // A running thread may be reading its retry values and error
        // filter: it renews them itself at its next safe point.
        if (parked)
            connector_resetretry_cc(cc);
    }
    pbuf_free(children);
}

// ---- all connectors ---------------------------------------------------------------------

void connector_reset_instances(connector_t *connector)
{
    if (!connector)
        return;
    // publish_section reads the word and stores it back under this lock. Without taking it here, a
    // mark set between the two would be overwritten and lost, even though the single operation is
    // atomic.
    mutex_lock(connector->flaglock);
    __atomic_fetch_or(&connector->flags2, CONN_F2_CLOSING, __ATOMIC_ACQ_REL);
    mutex_unlock(connector->flaglock);
}

int connector_get_instances(const connector_t *connector)
{
    // A connector marked as closing answers 0 although its published block still holds the old
    // number. That is what makes the mark set by connector_reset_instances take effect without
    // building a new block.
    if (!connector || is_closing(connector))
        return 0;
    const connconf_t *conf = connector_conf(connector);
    return conf ? conf->instances : 0;
}

int connector_reroute_if_gone(connector_t *connector)
{
    if (!connector)
        return 0;
    int f2 = load_flags2(connector);
    // Leaves every other connector alone and returns its flag word. A blocked connector is handled
    // here like a removed one: its queue is given to other routes. 0 is returned after rerouting,
    // and also for a word without any bits, so the result does not tell the two apart.
    if (!(f2 & (CONN_F2_CLOSING | CONN_F2_BLOCKED)))
        return f2;
    CONNLOG(connector, XLOG_INFO, "%s: %s connector removed from config\n",
            "connector_reroute_if_gone", conn_name(connector));
    mutex_lock(connector->reroutelock);
    connector->last_reroute = 0;
    mutex_unlock(connector->reroutelock);
    connector_reroute_queue(connector, 1);
    return 0;
}

void connector_reroute_if_needed(void)
{
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++)
        connector_reroute_if_gone((connector_t *)pbuf_getat(all, i));
    pbuf_free(all);
}

void connector_check_reference(connector_t *connector, const char *name, const char *key, int *rc)
{
    if (!connector || !name || !*name)
        return;
    // A target may be a connector or a group, so the groups must have been created before the
    // references are checked, as connector_createall does. An empty name counts as no reference.
    // With a null rc the missing target is only logged.
    if (connector_getbyname2(name, 1) || connectorgroup_get(name))
        return;
    logserver_flush();
    xlog(XLOG_WARNING, "%s: %s %s target `%s' not found\n", "connector_check_reference",
         connector->name, key ? key : "", name);
    if (rc)
        *rc = -1;
}

void connector_proxy_ok(connector_t *connector, int *rc)
{
    if (!connector)
        return;
    connector_pin_t pin{};
    const connconf_t *conf = connector_pin(connector, &pin);
    std::vector<std::string> bad;
    if (conf && conf->proxies) {
        for (int i = 0; i < pbuf_size(conf->proxies->entries); i++) {
            const proxyentry_t *e = (const proxyentry_t *)pbuf_getat(conf->proxies->entries, i);
            if (!e || !e->name)
                continue;
            connector_t *target = connector_getbyname2(e->name, 1);
            // Only a target that exists and is not outgoing is reported here. The names are copied
            // while the block is pinned and logged after the unpin, so that the block is not held
            // during the flush and the messages.
            if (target && target->type != CONNECTOR_TYPE_OUTGOING)
                bad.push_back(e->name);
        }
    }
    connector_unpin(&pin);
    for (const auto &name : bad) {
        logserver_flush();
        xlog(XLOG_ERROR, "%s: %s PROXY target %s must have TYPE=OUTGOING\n", "connector_proxy_ok",
             connector->name, name.c_str());
        if (rc)
            *rc = -1;
    }
}

void connector_isok(connector_t *connector, int *rc)
{
    if (!connector)
        return;
    connector_proxy_ok(connector, rc);
    connector_pin_t pin{};
    const connconf_t *conf = connector_pin(connector, &pin);
    if (conf) {
        connector_check_reference(connector, conf->failover, "FAILOVER", rc);
        connector_check_reference(connector, conf->failover_all, "FAILOVER_ALL", rc);
        connector_check_reference(connector, conf->dlr_failover, "DLR_FAILOVER", rc);
        connector_check_reference(connector, conf->redirect, "REDIRECT", rc);
        connector_check_reference(connector, conf->copy_to, "COPY_TO", rc);
        // routes are taken as they are: a route to nowhere orphans the
        // messages (and reports) that take it, so it is named, not refused
        std::string route = conf->route ? std::string(conf->route->ptr, conf->route->len) : "";
        connector_check_reference(connector, route.c_str(), "ROUTE", nullptr);
        connector_check_reference(connector, qap_oh_get(&conf->oh_default, QAP_OPTION_ROUTEDLR),
                                  "ROUTEDLR", nullptr);
    }
    connector_unpin(&pin);
}

void connectors_check_references(int *rc)
{
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (c && !is_closing(c))
            connector_isok(c, rc);
    }
    pbuf_free(all);
}

int connector_createall(dynconf3_t *dc3, int update, int test)
{
    static const char *fn = "connector_createall";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    creation_t cr{};
    cr.update = update;
    cr.test = test;
    cr.now = xgetsecs2(fn);
    cr.dc3 = dc3;
    cr.vbuf = vbuf_create(0, 0);
    registry_ensure();
    {
        std::lock_guard<std::mutex> g(users_failures_lock);
        users_failures.clear();
    }

    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++)
        connector_unload_plugins((connector_t *)pbuf_getat(all, i), nullptr);
    pbuf_free(all);

    // 3: the general keys
    std::string routedlr = dynconf3_string_value(dc3, CONF_ROUTEDLR);
    {
        std::lock_guard<std::mutex> g(routedlr_lock);
        // Replaced before the sections are read. Readers on other threads see either the old or
        // the new name, since connector_get_routedlr copies it under the same lock.
        routedlr_name = routedlr;
    }
    cr.connectorlogdb = dynconf3_get_long_value(dc3, CONF_CONNECTORLOGDB, 0) > 0 ? 1 : 0;
    cr.connectorlog_names = dynconf3_get_long_value(dc3, CONF_CONNECTORLOG_NAMES, 0) > 0 ? 1 : 0;
    cr.default_charcode_text = clamp_int(dynconf3_get_long_value(dc3, CONF_DEFAULT_CHARCODE_TEXT, 0));
    dynconf3_get_string_value(dc3, CONF_LOGDB_EVENTS, &cr.logdb_events);
    dynconf3_get_string_value(dc3, CONF_SMPPTZ, &cr.smpptz);
    dynconf3_get_string_value(dc3, CONF_UCP_MERR_TO_MERS_MAP, &cr.ucp_merr_to_mers_map);
    cr.pdulog = dynconf3_get_long_value(dc3, CONF_PDULOG, 0) > 0 ? 1 : 0;
    cr.pdulogdb = dynconf3_get_long_value(dc3, CONF_PDULOGDB, 0) > 0 ? 1 : 0;
    cr.disable_messagebody = (int)dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEBODY, 0);
    cr.disable_messageoption = (int)dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEOPTION, 0);
    dynconf3_get_string_value(dc3, CONF_SSL_KEYFILE, &cr.ssl_keyfile);
    dynconf3_get_string_value(dc3, CONF_SSL_PASSWORD, &cr.ssl_password);
    if (cr.disable_messagebody > 0)
        xlog(XLOG_DEBUG, "%s: disabling db logging of messagebody\n", fn);
    if (cr.disable_messageoption > 0)
        xlog(XLOG_DEBUG, "%s: disabling db logging of messageoption\n", fn);
    xlog(XLOG_DEBUG2, "%s: Got routedlr `%s', connectorlogdb %s\n", fn, routedlr.c_str(),
         cr.connectorlogdb ? "yes" : "no");

    // 4: the sections, in the snapshot's order (collected first: the walk
    // holds the configuration lock, which the section code may take)
    std::vector<SectionRef> sections;
    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, collect_section, &sections);
    std::set<std::string> present;
    // The earlier value is put back rather than cleared, so a run that starts within another on
    // the same thread leaves the outer one its snapshot. The variable is set only while sections
    // or the UCP maps are read.
    dynconf3_t *outer = tl_building;
    tl_building = dc3;
    for (auto &s : sections) {
        // Noted before the section is tried, and whatever comes of it. A known connector whose
        // section has an error is therefore not taken for removed: it stays in service with its
        // last good block until the section is corrected.
        present.insert(trimmed(s.name.c_str()));
        connector_createone(s.name.c_str(), s.section, &cr);
    }
    tl_building = outer;

    // 5: connectors whose section is gone are removed now (not for the
    // length of the run: their threads and readers keep finding them until
    // the sections were read)
    all = connector_get_all();
    // Marks all connectors that are gone before the first queue is rerouted in the loop below.
    // Done in one loop, a message could be looked at while a connector further down the list, also
    // about to go, still appeared to be in service.
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (c && !present.count(trimmed(c->name)))
            connector_reset_instances(c);
    }
    for (int i = 0; i < pbuf_size(all); i++)
        connector_reroute_if_gone((connector_t *)pbuf_getat(all, i));
    pbuf_free(all);

    // 6, 7
    if (connectorgroup_create_all(dc3, test) != 0)
        cr.rc = -1;
    connectors_check_references(&cr.rc);
    // The general target is checked after connectors and groups exist. A missing one only draws a
    // warning and leaves the result alone, in verification too.
    if (!routedlr.empty() && !connector_getbyname2(routedlr.c_str(), 1) &&
        !connectorgroup_get(routedlr.c_str()))
        xlog(XLOG_WARNING, "%s: general ROUTEDLR target `%s' not found\n", fn, routedlr.c_str());
    // the accounts' routes (verification checks them once it has built
    // everything)
    if (!test)
        connector_verifyall();

    vbuf_t **strings[] = {&cr.smpptz, &cr.logdb_events, &cr.ucp_merr_to_mers_map,
                          &cr.ssl_keyfile, &cr.ssl_password, &cr.vbuf};
    for (vbuf_t **v : strings) {
        vbuf_destroy(*v);
        *v = nullptr;
    }
    // Only a verification ends here with 1. In normal operation the run goes on and returns 0 even
    // if some sections failed, so the connectors that are in order are served. The strings above
    // are freed before this return, so neither way out leaks them.
    if (cr.rc == -1 && test) {
        // (this is verification: no other daemon is in the way)
        xlog(XLOG_ERROR | XLOG_OWN_TEXT,
             "Could not create one or more connectors.\nServer not started.\nCheck "
             "your configuration for errors, \"zorvd --verify\".\n");
        xlog(XLOG_CRITICAL, "zorvd: Not able to create connectors.\n");
        return 1;
    }
    orphans_reroute();
    // the global UCP maps read their files from the configuration being
    // applied, which is not yet current at the first creation
    tl_building = dc3;
    ucp_populate_network_tree();
    tl_building = outer;
    return 0;
}

char *connector_users_failures(void)
{
    std::string all;
    {
        std::lock_guard<std::mutex> g(users_failures_lock);
        // Each entry ends with a line break, so they can be joined as they are. The result is a
        // copy that the caller has to free, and it is an empty text, not null, when every users
        // file loaded.
        for (const auto &f : users_failures)
            all += f.second;
    }
    return xstrdup(all.c_str());
}

} // extern "C"
