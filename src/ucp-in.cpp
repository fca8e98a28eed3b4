// What a UCP session makes of its peer's operations: a client's submission
// becomes a message entry that the framework routes on, a centre's
// notification becomes a delivery report for the matcher, and a modify
// changes a message still queued here or is sent on to the connector the
// message went out through.
#include "ucp-in.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "accesstype.h"
#include "charset.h"
#include "connector.h"
#include "connectoraddr.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "connectorplugin.h"
#include "connectorqueue.h"
#include "connectorserve.h"
#include "connectorutil.h"
#include "dlr.h"
#include "dlrtype.h"
#include "gsm.h"
#include "kwstore.h"
#include "kwstoretype.h"
#include "log.h"
#include "mutex.h"
#include "connectorout.h"
#include "memory.h"
#include "pbuf.h"
#include "plugin.h"
#include "plugintype.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "scts-db.h"
#include "string.h"
#include "throttle.h"
#include "ucp-op.h"
#include "ucp.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// XSer element types
constexpr int XSER_UDH = 1;
constexpr int XSER_DCS = 2;
constexpr int XSER_BILLING = 12;
constexpr int XSER_MESSAGEMODE = 13;
// Elements from this type upwards are collected unread by ucp_xser_parse and passed on. Types
// below it without a constant of their own, 3 to 11 for instance, are skipped without an error.
constexpr int XSER_FIRST_EXTRA = 14;
// the longest billing identifier kept
constexpr int MAX_BILLINGID = 20;

// Goes to the client only when a submission's XSer or text is refused; a modify refused for the
// same reason carries no text of its own.
const char *REJECTED_TEXT = "Invalid message rejected";

// Copies by length, so the buffer needs no terminator and a zero octet inside the value survives.
// A field with no pointer or no length becomes an empty string, which the handlers here treat as
// absent.
std::string text_of(const vbuf_t *v)
{
    return v && v->len > 0 && v->ptr ? std::string(v->ptr, v->len) : std::string();
}

// The pointer belongs to s, so it may be used only while that string lives unchanged. Pass a named
// string rather than keep the result for a temporary.
const char *or_null(const std::string &s)
{
    return s.empty() ? nullptr : s.c_str();
}

void set_text(vbuf_t *v, const std::string &s)
{
    vbuf_init(v);
    if (!s.empty())
        vbuf_append2(v, s.data(), (int)s.size());
}

// The octets of a hex text; false when it is not whole pairs of hex
// digits, so that nothing is made of characters the peer did not send as
// octets.
bool hex_octets(const std::string &hex, std::string *out)
{
    out->clear();
    if (hex.size() % 2 != 0)
        return false;
    // One octet more than the digits need, so the decoder is never handed an empty buffer. The
    // extra is cut off again once the count has been confirmed.
    out->resize(hex.size() / 2 + 1);
    // A decode that stops early counts as a failure: four digits must give exactly two octets.
    // After such a failure out still holds the working buffer, so callers must not read it when
    // the result is false.
    int n = hex_decode2(hex.data(), out->data(), (int)out->size(), (int)hex.size());
    if (n < 0 || (size_t)n != hex.size() / 2)
        return false;
    out->resize((size_t)n);
    return true;
}

const connconf_t *conf_of(connectorchild_t *cc)
{
    // Null for a session without a connector; callers have to fall back on their own default then.
    return cc && cc->connector ? connector_conf(cc->connector) : nullptr;
}

int flags_of(connectorchild_t *cc, int index)
{
    return cc && cc->connector ? connector_getflags(cc->connector, index) : 0;
}

std::string session_user(connectorchild_t *cc)
{
    vbuf_t v;
    vbuf_init0(&v);
    connector_get_username(cc, &v);
    std::string s = text_of(&v);
    vbuf_freeptr(&v);
    return s;
}

// A message the session may change: its own user's, or any with the
// permission to act on every user's messages.
bool owned_by_session(connectorchild_t *cc, const char *owner)
{
    // The permission is tested first, so a privileged session needs no user name. Without it, an
    // empty session user matches nothing, and a message that records no owner belongs to nobody.
    if (connector_havepermission(cc, ACCESS_PERM_DELETEANY))
        return true;
    std::string user = session_user(cc);
    return !user.empty() && owner && user == owner;
}

// the UCP time stamp with seconds, local time
std::string ucp_stamp(time_t t)
{
    char area[32];
    vbuf_t v;
    vbuf_initbuf(&v, area, sizeof area);
    calc_prototime(&v, t, PROTOCOL_UCP, nullptr, PROTOTIME_WITHSECONDS);
    std::string s = text_of(&v);
    vbuf_freeptr(&v);
    return s;
}

// An alphanumeric OAdC: a hex count of semi-octets, then packed GSM 7-bit
// text in hex, to Latin-1.
std::string alphanumeric_source(const std::string &oadc)
{
    // A source too short for its count, or whose count is not hex, is returned as the peer sent it
    // instead of being dropped.
    if (oadc.size() < 2)
        return oadc;
    std::string count;
    if (!hex_octets(oadc.substr(0, 2), &count))
        return oadc;
    // Each semi-octet is 4 bits and each character 7, rounded down. A count of 0E is 14
    // semi-octets, so 56 bits and 8 characters; a count of 01 gives 4 / 7 = 0 and so an empty
    // source.
    int nchars = (4 * (unsigned char)count[0]) / 7;
    if (nchars <= 0)
        return std::string();
    std::string packed = oadc.substr(2);
    std::vector<char> septets((size_t)nchars + 1, '\0');
    int n = gsm_decode(packed.c_str(), septets.data(), nchars, 0);
    if (n <= 0)
        return std::string();
    vbuf_t out;
    vbuf_init0(&out);
    conv_gsm_to_iso88591(septets.data(), n, &out, ' ');
    std::string s = text_of(&out);
    vbuf_freeptr(&out);
    return s;
}

// NT to the DLR request value; NT 0 means the connector's default.
int dlr_value(int nt)
{
    // The two low bits pick one of the values 16, 8 or 1, and the third bit adds 2 independently.
    // NT 5 gives 16 | 2 = 18, NT 7 gives 1 | 2 = 3, and NT 4 alone gives 2.
    int v = 0;
    switch (nt & 3) {
    case 1:
        v = 16;
        break;
    case 2:
        v = 8;
        break;
    case 3:
        v = 1;
        break;
    default:
        break;
    }
    if (nt & 4)
        v |= 2;
    return v;
}

void notification_request(connectorchild_t *cc, QE *qe, ucp_op_t *op)
{
    static const char *fn = "ucp_handle_submit";
    int nt = op->field_nt;
    // Only an explicit 0 takes the configured default. A negative NT keeps its value and ends the
    // request at the check below, as does a default of 0.
    if (nt == 0) {
        const connconf_t *conf = conf_of(cc);
        nt = conf ? conf->ucp_default_nt : 0;
    }
    if (op->field_nrq != 1 || nt <= 0)
        return;
    int v = dlr_value(nt);
    CCLOG(cc, XLOG_DEBUG, "%s: %s nt %d => dlrval %d\n", fn, cc_name(cc), nt, v);
    qe_option_replaceint(qe, QAP_OPTION_DLR, v);
    // The report address is kept only together with its protocol identifier: NAdC without NPID is
    // ignored, while NPID without NAdC is still stored.
    std::string npid = text_of(&op->field_npid), nadc = text_of(&op->field_nadc);
    if (npid.empty())
        return;
    qe_option_replace(qe, QAP_OPTION_DLRPID, npid.c_str());
    if (nadc.empty())
        return;
    const connconf_t *conf = conf_of(cc);
    const char *route = conf ? conf->dynamic_dlr_route : nullptr;
    int a, b, c, d, port;
    char tail;
    // Sixteen digits are read as four groups of three and a port of four, and reading them as
    // numbers drops leading zeros, so group 010 becomes 10. The trailing %c catches leftovers: a
    // port written 123x gives six conversions instead of five, and the text is then stored as it
    // came, without a route.
    if (route && *route && npid == "0539" && nadc.size() == 16 &&
        sscanf(nadc.c_str(), "%3d%3d%3d%3d%4d%c", &a, &b, &c, &d, &port, &tail) == 5) {
        char addr[64];
        snprintf(addr, sizeof addr, "%d.%d.%d.%d:%d", a, b, c, d, port);
        qe_option_replace(qe, QAP_OPTION_DLRADDRESS, addr);
        qe_option_replace(qe, QAP_OPTION_ROUTEDLR, route);
    } else {
        qe_option_replace(qe, QAP_OPTION_DLRADDRESS, nadc.c_str());
    }
}

// NACK with code and text; the ACK's fields cleared
void refuse(ucp_op_t *result, int ec, const char *text)
{
    ucp_set_response_error(result, ec, text);
}

} // namespace

extern "C" {

// Turns ten digits, DDMMYYHHMM in local time, into seconds from now. The result is negative for a
// time already past, and UCP_VP_UNSET for text that is missing, of another length or not all
// digits, so callers must test for that marker before using the number.
int ucp_parsevp(connectorchild_t *, const char *text, time_t now)
{
    if (!text || strlen(text) != 10)
        return UCP_VP_UNSET;
    int v[5];
    for (int i = 0; i < 5; i++) {
        char a = text[2 * i], b = text[2 * i + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9')
            return UCP_VP_UNSET;
        v[i] = (a - '0') * 10 + (b - '0');
    }
    struct tm now_tm;
    localtime_r(&now, &now_tm);
    struct tm tm{};
    tm.tm_mday = v[0];
    tm.tm_mon = v[1] - 1;
    // Years 00 to 49 fall in the 2000s and 50 to 99 in the 1900s, since tm_year counts from 1900:
    // 24 becomes 124, while 75 stays 75.
    tm.tm_year = v[2] < 50 ? v[2] + 100 : v[2];
    tm.tm_hour = v[3];
    tm.tm_min = v[4];
    tm.tm_sec = 0;
    // Takes over the daylight saving flag in force now, so the text is read on the same clock
    // offset as now. The fields are not range checked; mktime carries an excess over, so day 31 of
    // a 30-day month becomes day 1 of the next.
    tm.tm_isdst = now_tm.tm_isdst;
    time_t t = mktime(&tm);
    // The difference is taken in a wider type and then clamped, because an int holds only about 68
    // years of seconds. The lower end stops one above INT_MIN, so INT_MIN itself is never returned
    // as a difference.
    long long d = (long long)t - (long long)now;
    if (d > INT_MAX)
        d = INT_MAX;
    if (d <= INT_MIN)
        d = INT_MIN + 1;
    return (int)d;
}

// Walks the field as a run of elements, each a type octet, a length octet and that many value
// octets. Options are set as it goes, so after -1 the entry may be half changed; the callers
// discard it. An empty field is also -1, which is why the caller checks the length first.
int ucp_xser_parse(connectorchild_t *cc, QE *qe, const char *hex, int hexlen, int *xser_charcode)
{
    static const char *fn = "ucp_xser_parse";
    std::string octets;
    if (!hex || hexlen <= 0 || !hex_octets(std::string(hex, (size_t)hexlen), &octets)) {
        CCLOG(cc, XLOG_INFO, "%s: %s XSer is not hexadecimal\n", fn, cc_name(cc));
        return -1;
    }
    // Whatever the entry already held for these four is dropped, so that afterwards they reflect
    // this XSer alone. ucp_parse_xser_and_msg relies on that when it asks whether a message class
    // is set.
    qe_option_delete(qe, QAP_OPTION_MSGCLASS);
    qe_option_delete(qe, QAP_OPTION_CHARCODE);
    qe_option_delete(qe, QAP_OPTION_MESSAGEMODE);
    qe_option_delete(qe, QAP_OPTION_XSER_EXTRA);
    std::string extra;
    const size_t n = octets.size();
    size_t i = 0;
    // An element needs a type, a length and at least one value octet, so one or two trailing
    // octets are ignored. The subtraction cannot wrap, because the length check below keeps i from
    // passing n.
    while (n - i >= 3) {
        int type = (unsigned char)octets[i];
        size_t len = (unsigned char)octets[i + 1];
        // an element claiming more octets than the field holds is a broken
        // message: what would be read as its value is not there
        if (i + 2 + len > n) {
            CCLOG(cc, XLOG_INFO, "%s: %s xser element type %d, len %d runs past the field\n", fn,
                  cc_name(cc), type, (int)len);
            return -1;
        }
        const char *value = octets.data() + i + 2;
        if (type == XSER_UDH) {
            // The entry's own header is the test of success: if it is still null after the update,
            // the whole message is refused rather than sent on without its header.
            qe_update_udh(qe, value, nullptr, (int)len, 0);
            if (!qe->udh) {
                CCLOG(cc, XLOG_INFO, "%s: %s invalid UDH values\n", fn, cc_name(cc));
                return -1;
            }
            qe_option_replace2(qe, QAP_OPTION_ORIGINAL_UDH, value, (int)len);
        } else if (type == XSER_DCS) {
            // Only the first value octet is read. The flag tells the caller that the coding came
            // from the XSer, so that message type 4 does not overwrite it with plain 8-bit.
            if (len >= 1) {
                qe_parsedcs(qe, (unsigned char)value[0]);
                if (xser_charcode)
                    *xser_charcode = 1;
            }
        } else if (type == XSER_BILLING) {
            // A longer identifier is cut to its first 20 octets and not refused; an empty element
            // leaves the option as it is.
            if (len > 0)
                qe_option_replace2(qe, QAP_OPTION_BILLINGID, value,
                                   (int)(len < (size_t)MAX_BILLINGID ? len : MAX_BILLINGID));
        } else if (type == XSER_MESSAGEMODE) {
            // A first octet of zero sets nothing, and since the option was deleted above, the
            // entry then has no message mode, unless an earlier element in the same field set one.
            if (len > 0 && value[0] != 0)
                qe_option_replaceint(qe, QAP_OPTION_MESSAGEMODE, QAP_MESSAGEMODE_TRANSACTION);
        } else if (type >= XSER_FIRST_EXTRA) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s adding xser with type %d, len %d\n", fn, cc_name(cc),
                  type, (int)len);
            // The type and length octets are copied along with the value, so the option is itself
            // a well-formed run of elements in the order received. An element with a 3-octet value
            // adds 5 octets.
            extra.append(octets, i, 2 + len);
        }
        i += 2 + len;
    }
    if (!extra.empty())
        qe_option_replace2(qe, QAP_OPTION_XSER_EXTRA, extra.data(), (int)extra.size());
    return 0;
}

// The XSer is read before the text because it may settle the coding and class that the text is
// then formatted with. On -1 the entry still belongs to the caller, who must free it.
int ucp_parse_xser_and_msg(connectorchild_t *cc, QE *qe, ucp_op_t *op)
{
    static const char *fn = "ucp_parse_xser_and_msg";
    int xser_charcode = 0;
    if (op->field_xser.len > 0 &&
        ucp_xser_parse(cc, qe, op->field_xser.ptr, (int)op->field_xser.len, &xser_charcode) != 0)
        return -1;
    int bodylen = 0;
    if (op->field_msg.len > 0) {
        // An absent class is negative and counts as 1, the value that is not stored. With message
        // type 4, class 0 is stored unless the XSer already gave a class, which takes precedence.
        int mcls = op->field_mcls >= 0 ? op->field_mcls : 1;
        if (op->field_mt == 4 && !qe_option_get(qe, QAP_OPTION_MSGCLASS) && mcls != 1)
            qe_option_replaceint(qe, QAP_OPTION_MSGCLASS, mcls);
        if (op->field_mt == 4 && !xser_charcode)
            qe_option_replaceint(qe, QAP_OPTION_CHARCODE, CHARCODE_8BIT);
        std::string msg = text_of(&op->field_msg);
        std::string body;
        // Type 2 carries its text as plain digits, used as they stand; the text of the other types
        // is sent in hex.
        if (op->field_mt == 2) {
            body = msg;
        } else if (!hex_octets(msg, &body)) {
            CCLOG(cc, XLOG_INFO, "%s: %s message text is not hexadecimal\n", fn, cc_name(cc));
            return -1;
        }
        bodylen = connector_formatmessage_in(cc, qe, body.data(), (int)body.size());
    }
    // The length tested is the one after formatting, so text that formats to nothing counts as
    // empty. A message with a user data header but no text is also refused when the flag is set.
    if (bodylen <= 0 && (flags_of(cc, 0) & CONN_F_REJECT_EMPTY)) {
        const char *d = qe_option_get(qe, QAP_OPTION_DESTADDR);
        CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", fn,
              cc_name(cc), d ? d : "");
        return -1;
    }
    return 0;
}

// Called for each option of the temporary entry that holds a modify's content, with the queued
// message as arg. The message keeps its identity and status, an empty text does not wipe the one
// it has, and an empty billing identifier removes the old one.
void ucp_modify_qe(qap_option_t *option, void *arg)
{
    QE *qe = (QE *)arg;
    if (!option || !qe || option->key <= 0)
        return;
    switch (option->key) {
    case QAP_OPTION_ID:
    case QAP_OPTION_STATUS:
        return;
    case QAP_OPTION_MESSAGE:
        if (option->vbuf.len == 0)
            return;
        break;
    case QAP_OPTION_BILLINGID:
        if (option->vbuf.len == 0) {
            qe_option_delete(qe, QAP_OPTION_BILLINGID);
            return;
        }
        break;
    default:
        break;
    }
    qe_option_replace2(qe, option->key, vbuf_notnull(&option->vbuf), (int)option->vbuf.len);
}

// Builds one entry from the operation and hands it over in resp->qe only at the very end. A
// refusal after the entry is created frees it and sets the error in the result, so resp->qe stays
// untouched on failure.
void ucp_handle_submit(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn,
                       int operation)
{
    static const char *fn = "ucp_handle_submit";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ucp_op_t *result = (ucp_op_t *)resp->respop;
    // The answer to an inquiry is not counted against the session's rate; the other operations
    // handled here are.
    if (operation != UCP_OP_RESPONSE_INQUIRY_MESSAGE)
        throttle_control_cc(cc);
    // Tested before the entry exists, so that a full queue costs no allocation and leaves nothing
    // to free.
    if (connectors_totalqueuesizeexceeded(c, ct)) {
        refuse(result, 4, nullptr);
        return;
    }
    QE *qe = connector_createqe(cc);

    // A TON of -1 stands for no OTOA given; only a TON of 5 makes the source be unpacked as
    // alphanumeric.
    int ton = -1, npi = 0;
    if (op->field_otoa.len > 0)
        ucp_otoa2ton(&op->field_otoa, &ton, &npi);
    std::string source = text_of(&op->field_oadc);
    if (ton == 5 && !source.empty())
        source = alphanumeric_source(source);
    const std::string adc = text_of(&op->field_adc);
    int forced = 0;
    if (connector_setaddresses(cc, qe, or_null(source), or_null(adc), &forced) != 0) {
        qe_free(qe);
        refuse(result, 4, nullptr);
        return;
    }
    // When the address rules set forced, the numbering the client stated is replaced by -1, since
    // it described the address the client sent.
    connector_setaddrton(c, qe, ADDR_SOURCE, ADDR_IN, forced ? -1 : ton);
    connector_setaddrnpi(c, qe, ADDR_SOURCE, ADDR_IN, forced ? -1 : npi);

    // The stamp names the message towards the client (ACK, 54/55/56, 53):
    // two messages to one destination must never share one.
    const time_t now = qe_option_gettime(qe, QAP_OPTION_STARTSECS, time(nullptr));
    vbuf_t dv;
    vbuf_init0(&dv);
    vbuf_append2(&dv, adc.data(), (int)adc.size());
    // Keyed by the client's own AdC, the one the ACK carries, rather than by the address after the
    // connector's rules. The time returned can differ from now; 0 means that none was given, and
    // now is used instead.
    time_t stamp = scts_db_for(&dv, now);
    vbuf_freeptr(&dv);
    const std::string scts = ucp_stamp(stamp != 0 ? stamp : now);
    qe_option_replace(qe, QAP_OPTION_MESSAGEIDIN, scts.c_str());

    // With a partner the client's answer waits for the partner's result; without one the
    // submission is acknowledged at the end of this function.
    connectorchild_t *partner = connector_getmyproxycc(cc);
    if (op->field_vp.len == 0) {
        connector_checkvp(cc, qe, UCP_VP_UNSET);
    } else {
        // Validity is counted from the entry's start time, the same moment the stamp is based on:
        // an entry started at 12:00 with a VP of 12:30 that day gets 1800 seconds. With a partner
        // a readable value is stored as given; otherwise connector_checkvp has its say, and it
        // also handles an unreadable one.
        int v = ucp_parsevp(cc, text_of(&op->field_vp).c_str(), now);
        if (v != UCP_VP_UNSET && partner)
            qe_option_replaceint(qe, QAP_OPTION_VP, v);
        else
            connector_checkvp(cc, qe, v);
    }
    if (op->field_dd > 0 && op->field_ddt.len > 0) {
        // A delivery time that is unreadable, past or equal to now is dropped, and the message
        // goes out without delay instead of being refused.
        int v = ucp_parsevp(cc, text_of(&op->field_ddt).c_str(), now);
        if (v > 0 && v != UCP_VP_UNSET)
            qe_option_replacetime(qe, QAP_OPTION_DELTIME, now + v);
    }
    if (op->field_lrq > 0) {
        if (op->field_lrad.len > 0)
            qe_option_replace(qe, QAP_OPTION_LRADDR, text_of(&op->field_lrad).c_str());
        if (op->field_lpid.len > 0)
            qe_option_replace(qe, QAP_OPTION_LRPID, text_of(&op->field_lpid).c_str());
    }
    if (op->field_rpid.len > 0)
        qe_option_replace(qe, QAP_OPTION_PROTOCOLID, text_of(&op->field_rpid).c_str());
    if (op->field_hplmn.len > 0)
        qe_option_replace(qe, QAP_OPTION_HPLMNADDR, text_of(&op->field_hplmn).c_str());
    notification_request(cc, qe, op);
    // Priorities above 1 are folded into one raised level; 0, 1 and an absent field leave the
    // entry as it was.
    if (op->field_pr > 1)
        qe_option_replaceint(qe, QAP_OPTION_PRIORITY, 1);

    // Comes after the addresses and other fields and before the plugin, so that the plugin sees a
    // complete entry.
    if (ucp_parse_xser_and_msg(cc, qe, op) != 0) {
        qe_free(qe);
        refuse(result, 4, REJECTED_TEXT);
        return;
    }
    pluginresponse_t *presp = nullptr;
    int rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &presp);
    if (rc != 0) {
        // The text is copied before the response that owns it is freed. A positive plugin result
        // becomes the error code sent to the client, and a negative one becomes 4.
        std::string why = presp && presp->errormessage ? presp->errormessage : "";
        pluginresponse_free(presp);
        qe_free(qe);
        refuse(result, rc < 0 ? 4 : rc, or_null(why));
        return;
    }
    pluginresponse_free(presp);

    if (partner) {
        // the partner's result answers the client later
        vbuf_t sv;
        vbuf_init0(&sv);
        vbuf_append2(&sv, scts.data(), (int)scts.size());
        // Carries what the later answer needs, as this function's strings and operation will be
        // gone by then. It belongs to the entry from here on, which frees it through
        // proxydata_free.
        ucp_pd_t *pd = ucp_pd_create(trn, operation, adc.c_str(), &sv);
        vbuf_freeptr(&sv);
        pd->cc = cc;
        pd->session_no = cc_session_no(cc);
        qe->proxydata = pd;
        qe->proxydata_free = (qe_func_free_t)ucp_pd_free;
        qe->post_response = ucp_post_response;
        resp->delayed = 1;
    } else {
        set_text(&result->field_adc, adc);
        set_text(&result->field_scts, scts);
        result->a_or_n = 'A';
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s message to %s stamped %s\n", fn, cc_name(cc), adc.c_str(),
          scts.c_str());
    resp->qe = qe;
}

} // extern "C"

namespace {

// What the acknowledgement of a notification set aside needs: its number
// and the session it came on.
struct LaterAck {
    int trn;
    // The same connectorchild_t can serve another session later, so the pointer alone does not
    // identify the one the notification came on; this number is compared as well.
    unsigned long long session_no;
};

// The acknowledgement of a notification set aside, once it is settled, on
// the thread that settled it. A 53 is acknowledged whatever became of it;
// one whose report could not be stored ends the session unacknowledged,
// so that the centre sends it again. A later session is not its own.
void ack_notification_later(connectorchild_t *cc, void *arg, int outcome)
{
    const LaterAck *a = (const LaterAck *)arg;
    // If the session has ended or been replaced, nothing is written: the transaction number would
    // mean something else on a new session.
    if (!cc || cc_getstate(cc) == ZORVTHREADSTATE_IDLE || cc_session_no(cc) != a->session_no)
        return;
    if (outcome == DLR_LATER_UNSTORED) {
        cc_read_unstored(cc, "ucp_handle_dlr");
        return;
    }
    // the instance's writer writes it
    push_reply(cc, a->trn, UCP_OP_DELIVERY_NOTIFICATION, a->session_no);
}

} // namespace

extern "C" {

// Gathers the notification into a dlrinfo_t, keyed by the SCTS that was given when the message was
// accepted, and leaves the matching to dlr_extract_and_send. It returns 0 in each case; a
// notification set aside shows in resp->delayed, not in the return value.
int ucp_handle_dlr(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp)
{
    static const char *fn = "ucp_handle_dlr";
    dlrinfo_t *info = dlrinfo_create();
    if (op->field_scts.len > 0)
        vbuf_append2(&info->keyword, op->field_scts.ptr, (int)op->field_scts.len);
    info->status = ucp_statustoqap(op->field_dst);
    if (op->field_dscts.len > 0) {
        std::string t = text_of(&op->field_dscts);
        time_t d = calc_parsetime(t.c_str(), PROTOCOL_UCP);
        // An unreadable delivery time is only logged; the report goes on without it, because the
        // status matters more than the date.
        if (d <= 0)
            CCLOG(cc, XLOG_INFO, "%s: %s unsupported DSCTS format `%s'\n", fn, cc_name(cc),
                  t.c_str());
        else
            info->ddate = d;
    }
    // Only message type 3 text is taken. If it is not valid hex it is left out, and the report is
    // still delivered.
    if (op->field_msg.len > 0 && op->field_mt == 3) {
        std::string text;
        if (hex_octets(text_of(&op->field_msg), &text)) {
            // The terminator is extra and not counted in messlen. The length is kept separately
            // because the decoded text may itself contain zero octets.
            info->mess = (char *)zorv_malloc(text.size() + 1);
            memcpy(info->mess, text.data(), text.size());
            info->mess[text.size()] = '\0';
            info->messlen = (int)text.size();
        }
    }
    if (op->field_rsn.len > 0)
        vbuf_append2(&info->err, op->field_rsn.ptr, (int)op->field_rsn.len);
    // one whose record is out of reach for a moment waits aside, and is
    // acknowledged once it is settled (delayed): the reader reads on
    // meanwhile
    info->delayed = &resp->delayed;
    info->later = ack_notification_later;
    // Allocated on the heap because it may be read after this function has returned, on another
    // thread. It is handed over with zorv_free as its release function, so it is not freed here.
    auto *later = (LaterAck *)zorv_calloc(1, sizeof(LaterAck));
    later->trn = op->header.trn;
    later->session_no = cc_session_no(cc);
    info->later_arg = later;
    info->later_free = zorv_free;
    std::string adc = text_of(&op->field_adc), oadc = text_of(&op->field_oadc);
    dlr_extract_and_send(cc, or_null(adc), or_null(oadc), info, nullptr);
    return 0;
}

} // extern "C"

namespace {

// Handles a modify for a message that is no longer queued here. It looks up the record of where
// the message went, brings its report request up to date and sends a modify entry after it; the
// client is answered when that entry's result comes back.
void forward_modify(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp, int wantdlr,
                    int trn)
{
    static const char *fn = "ucp_forward_modify";
    ucp_op_t *result = (ucp_op_t *)resp->respop;
    std::string oadc = text_of(&op->field_oadc), adc = text_of(&op->field_adc),
                scts = text_of(&op->field_scts);
    pbuf_t *entries = kwstore_get(cc, or_null(oadc), or_null(adc), or_null(scts));
    // Only the first match is used. The entry stays inside the list, so e must not be touched once
    // the list has been freed.
    kwentry_t *e = entries && pbuf_size(entries) > 0 ? (kwentry_t *)pbuf_getat(entries, 0)
                                                      : nullptr;
    if (!e) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s no message %s for %s\n", fn, cc_name(cc), scts.c_str(),
              adc.c_str());
        pbuf_free(entries);
        refuse(result, 27, nullptr);
        return;
    }
    // The report records are changed only if the request differs from the recorded one. The
    // temporary entry merely describes the message to the two dlr calls and is never queued.
    if (wantdlr != e->dlr) {
        QE *tmp = qe_create();
        if (e->qeid_s)
            qe_option_replace(tmp, QAP_OPTION_ID, e->qeid_s);
        qe_option_replace(tmp, QAP_OPTION_SOURCEADDR, oadc.c_str());
        qe_option_replace(tmp, QAP_OPTION_DESTADDR, adc.c_str());
        qe_option_replace(tmp, QAP_OPTION_MESSAGEIDIN, scts.c_str());
        dlr_modify_status(cc, tmp, wantdlr);
        dlr_update_keyword(cc, tmp, e->kw_out);
        qe_free(tmp);
    }
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_MODIFY);
    connector_setaddresses(cc, qe, or_null(oadc), or_null(adc), nullptr);
    // The client knows the message by its SCTS, the receiving side by kw_out, so the identifier is
    // swapped before the modify is sent on.
    if (e->kw_out)
        qe_option_replace(qe, QAP_OPTION_MESSAGEIDIN, e->kw_out);
    if (wantdlr != 0)
        qe_option_replaceint(qe, QAP_OPTION_DLR, wantdlr);
    // Not earlier: kw_out and qeid_s above are read from an entry of this list.
    pbuf_free(entries);
    // The same fields were already parsed once by ucp_handle_modify, into an entry since thrown
    // away; this time they fill the one that is sent.
    if (ucp_parse_xser_and_msg(cc, qe, op) != 0) {
        qe_free(qe);
        refuse(result, 4, nullptr);
        return;
    }
    ucp_pd_t *pd = ucp_pd_create(trn, UCP_OP_MODIFY_SHORT_MESSAGE, nullptr, nullptr);
    pd->cc = cc;
    pd->session_no = cc_session_no(cc);
    qe->proxydata = pd;
    qe->proxydata_free = (qe_func_free_t)ucp_pd_free;
    qe->post_response = ucp_post_response;
    qe->flags |= QE_FLAG_INTERNAL;
    // Set before the hand-over, because the answer may arrive while that call is still running; it
    // is taken back below if the entry is refused.
    resp->delayed = 1;
    qeid_t id{};
    int rc = connector_handle_received(cc, qe, &id);
    if (rc != 0) {
        // the entry is gone with its proxy data: nothing will answer later
        resp->delayed = 0;
        ucp_set_response_error_int(result, 4, rc);
    }
}

} // namespace

extern "C" {

// Checks the request and parses its new content before searching for the message, then either
// changes the queued message and puts it back, or passes the modify to forward_modify. Each
// refusal happens before the message is altered.
void ucp_handle_modify(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn)
{
    static const char *fn = "ucp_handle_modify";
    connectorchild_t *cc = ct->cc;
    ucp_op_t *result = (ucp_op_t *)resp->respop;
    // Destination and stamp together name the message, so without either of them the answer is the
    // same as for an unknown message.
    if (op->field_scts.len == 0 || op->field_adc.len == 0) {
        refuse(result, 27, nullptr);
        return;
    }
    const bool lrad = op->field_lrad.len > 0, lpid = op->field_lpid.len > 0;
    // LRAd or LPID without an LRq is refused, and LRq 1 requires both. LRq 0 is accepted with or
    // without them, since it deletes the stored pair further down.
    if ((op->field_lrq < 0 && (lrad || lpid)) || (op->field_lrq == 1 && (!lrad || !lpid))) {
        refuse(result, 27, nullptr);
        return;
    }
    // Holds only the new content. Parsing it here means that a bad modify is refused while the
    // real message is still untouched in its queue.
    QE *tmp = connector_createqe(cc);
    qe_option_delete(tmp, QAP_OPTION_STATUS);
    if (ucp_parse_xser_and_msg(cc, tmp, op) != 0) {
        qe_free(tmp);
        refuse(result, 4, nullptr);
        return;
    }
    std::string ac = text_of(&op->field_ac), adc = text_of(&op->field_adc),
                scts = text_of(&op->field_scts), oadc = text_of(&op->field_oadc);
    qe_match_t match;
    qe_match_init(cc, &match, nullptr, QE_FIND_NEED_ID);
    // only the session user's messages, unless it may act on anyone's
    match.isadmin = connector_havepermission(cc, ACCESS_PERM_DELETEANY) ? 1 : 0;
    // The match borrows the buffers of these local strings, so they must not be changed or go out
    // of scope before the search has returned.
    match.ac = ac.empty() ? nullptr : &ac[0];
    match.aclen = (int)ac.size();
    match.dest = &adc[0];
    match.id = &scts[0];
    match.source = oadc.empty() ? nullptr : &oadc[0];
    QE *qe = connector_find_qe(&match);
    // Read before the match is cleared. The search has removed the message from its queue, so each
    // way out from here must give it back to this connector or the message is lost.
    connector_t *where = match.target ? match.target : cc->connector;
    qe_match_clear(&match);
    if (qe && !owned_by_session(cc, qe_option_get(qe, QAP_OPTION_USERNAME))) {
        // taken out of its queue by the search: back as it was, and the
        // client hears what it would for a message that does not exist
        CCLOG(cc, XLOG_INFO, "%s: %s message %s of another user left unchanged\n", fn,
              cc_name(cc), qe_id_s(qe));
        connector_addqe(where, qe);
        qe_free(tmp);
        refuse(result, 27, nullptr);
        return;
    }
    const int wantdlr = connector_should_create_dlr2(cc, op->field_nrq);
    // Done whether or not the message was found in a queue, as the report records may exist for
    // one that has already gone out.
    dlr_modify(cc, or_null(oadc), adc.c_str(), scts.c_str(), wantdlr);
    if (!qe) {
        qe_free(tmp);
        forward_modify(cc, op, resp, wantdlr, trn);
        return;
    }
    dlr_modify_status(cc, qe, wantdlr);
    // With LRq absent or any other value than 0 and 1, the message keeps the pair it has.
    if (op->field_lrq == 0) {
        qe_option_delete(qe, QAP_OPTION_LRADDR);
        qe_option_delete(qe, QAP_OPTION_LRPID);
    } else if (op->field_lrq == 1) {
        qe_option_replace(qe, QAP_OPTION_LRADDR, text_of(&op->field_lrad).c_str());
        qe_option_replace(qe, QAP_OPTION_LRPID, text_of(&op->field_lpid).c_str());
    }
    const time_t now = time(nullptr);
    // Moves the delivery time only of a message that already had one; DDT alone does not defer a
    // message that was not deferred. A time in the past leaves the old one in place.
    if (qe_option_gettime(qe, QAP_OPTION_DELTIME, 0) > 0 && op->field_ddt.len > 0) {
        int v = ucp_parsevp(cc, text_of(&op->field_ddt).c_str(), now);
        if (v > 0)
            qe_option_replacetime(qe, QAP_OPTION_DELTIME, now + v);
    }
    if (op->field_vp.len > 0) {
        // a validity that cannot be read leaves the message's own: the
        // unset marker as a validity would expire it at once
        int v = ucp_parsevp(cc, text_of(&op->field_vp).c_str(), now);
        if (v != UCP_VP_UNSET)
            qe_option_replaceint(qe, QAP_OPTION_VP, v);
    }
    // Runs last, so an option present in the temporary entry replaces the message's own, apart
    // from those ucp_modify_qe holds back.
    qe_foreach_option(tmp, ucp_modify_qe, qe);
    qe_free(tmp);
    CCLOG(cc, XLOG_DEBUG, "%s: %s message %s changed\n", fn, cc_name(cc), qe_id_s(qe));
    connector_addqe(where, qe);
    result->a_or_n = 'A';
}

} // extern "C"

// ---- inquiry and delete -------------------------------------------------------------------

namespace {

// The request's addresses through the connector's rules for a query;
// false (event logged, NACK set) when one is refused.
bool format_request(connectorchild_t *cc, ucp_op_t *op, ucp_op_t *result, connector_event_t event,
                    vbuf_t *source, vbuf_t *dest)
{
    // Works on copies, leaving the operation's fields as the client sent them. The caller
    // initialises both buffers and has to free them whatever the result. A refused source is
    // answered with 4, a refused destination with 6.
    vbuf_append2(source, vbuf_notnull(&op->field_oadc), (int)op->field_oadc.len);
    vbuf_append2(dest, vbuf_notnull(&op->field_adc), (int)op->field_adc.len);
    int rc = connector_formatsource(cc, source, QAP_MSGTYPE_QUERY, nullptr);
    if (rc != 0) {
        connector_log(XLOG_INFO, event, cc,
                      logdata_create2(0, rc, text_of(&op->field_oadc).c_str()));
        refuse(result, 4, nullptr);
        return false;
    }
    rc = connector_formatdest(cc, nullptr, dest, QAP_MSGTYPE_QUERY);
    if (rc != 0) {
        connector_log(XLOG_INFO, event, cc,
                      logdata_create2(0, rc, text_of(&op->field_adc).c_str()));
        refuse(result, 6, nullptr);
        return false;
    }
    return true;
}

// The addresses are duplicated because the master can outlive the handler that made it. The
// counters start at zero, so the caller must set count before forwarding anything; whoever brings
// it back to zero frees the master.
query_master_t *master_create(connectorchild_t *cc, int trn, const std::string &source,
                              const std::string &dest)
{
    query_master_t *m = (query_master_t *)zorv_calloc(1, sizeof *m);
    m->trn = trn;
    m->lock = mutex_create2("ucp_query_master");
    m->source = xstrdup(source.c_str());
    m->dest = xstrdup(dest.c_str());
    m->cc = cc;
    m->session_no = cc_session_no(cc);
    return m;
}

// an answer message routed back to the requesting session's connector
QE *answer_entry(connectorchild_t *cc, int msgtype, const char *sourceaddr, const char *destaddr)
{
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, msgtype);
    // A refused address frees the entry here, so a null result leaves the caller nothing to clean
    // up; otherwise the entry is the caller's to route.
    if (connector_setaddresses(cc, qe, sourceaddr, destaddr, nullptr) != 0) {
        qe_free(qe);
        return nullptr;
    }
    qe->flags |= QE_FLAG_INTERNAL;
    return qe;
}

bool acision(connectorchild_t *cc)
{
    // Chooses between the two wordings of the inquiry and delete answers.
    return (flags_of(cc, 1) & CONN_F2_ACISIONMODE) != 0;
}

// Frees the child at once and clears the pointer and callbacks, so that freeing the entry later
// does not release the child a second time and no second answer is counted.
void release_child(QE *qe)
{
    query_child_free((query_child_t *)qe->proxydata);
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->dlr_post_response = nullptr;
    qe->post_response = nullptr;
}

} // namespace

extern "C" {

// Sends one text message per buffered message found, or a single one with a null messageid when
// there is none. In the shorter wording, destination 123 with identifier 456 reads BUFFERED
// MESSAGES FOR 123:456.
void ucp_post_inquiry_response(connectorchild_t *cc, const char *sourceaddr,
                               const char *destaddr, const char *messageid)
{
    static const char *fn = "ucp_post_inquiry_response";
    QE *qe = answer_entry(cc, QAP_MSGTYPE_QUERY_RESP, sourceaddr, destaddr);
    if (!qe)
        return;
    qe_option_replaceint(qe, QAP_OPTION_INSTANCE, cc->instance);
    const std::string dest = destaddr ? destaddr : "";
    CCLOG(cc, XLOG_DEBUG, "%s: %s sending inquiry response for destination %s id %s\n", fn,
          cc_name(cc), dest.c_str(), messageid ? messageid : "");
    std::string body;
    if (acision(cc))
        body = messageid ? "Message for " + dest + ", is buffered " + messageid
                         : "There are no messages for " + dest + " waiting to be sent";
    else
        body = messageid ? "BUFFERED MESSAGES FOR " + dest + ":" + messageid
                         : "BUFFERED MESSAGES FOR " + dest;
    qe_option_replace2(qe, QAP_OPTION_MESSAGE, body.data(), (int)body.size());
    qe_option_replaceint(qe, QAP_OPTION_CHARCODE, CHARCODE_LATIN1);
    // after the 55's own answer, which the session is about to write
    qe->holduntil.tv_usec += 10000;
    // Carries a microsecond overflow into the seconds: 995000 + 10000 becomes one second more and
    // 5000 microseconds.
    if (qe->holduntil.tv_usec >= 1000000) {
        qe->holduntil.tv_sec++;
        qe->holduntil.tv_usec -= 1000000;
    }
    connector_routeto(cc, qe, 0, cc->connector, nullptr);
}

void ucp_post_delete_response(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                              const char *messageid, int status)
{
    static const char *fn = "ucp_post_delete_response";
    QE *qe = answer_entry(cc, QAP_MSGTYPE_DELETE_RESP, sourceaddr, destaddr);
    if (!qe)
        return;
    const std::string dest = destaddr ? destaddr : "";
    CCLOG(cc, XLOG_DEBUG, "%s: %s sending delete response for destination %s id %s\n", fn,
          cc_name(cc), dest.c_str(), messageid ? messageid : "");
    std::string body;
    if (acision(cc))
        body = messageid ? "Message for " + dest + " with timestamp " + messageid +
                               (status == 0 ? " has been deleted" : " deletion failed")
                         : "Message for " + dest + " deletion failed";
    else
        body = messageid ? "MESSAGE DELETED " + dest + ":" + messageid : "MESSAGE DELETED " + dest;
    qe_option_replace2(qe, QAP_OPTION_MESSAGE, body.data(), (int)body.size());
    connector_routeto(cc, qe, 0, cc->connector, nullptr);
}

// The answer of a forwarded inquiry: the last one completes the 55.
void handle_query_response(connectorchild_t *, QE *qe, int status)
{
    static const char *fn = "handle_query_response";
    query_child_t *child = qe ? (query_child_t *)qe->proxydata : nullptr;
    if (!child || !child->master)
        return;
    query_master_t *m = child->master;
    // Answers can arrive on several threads at once, and the handler may still be forwarding, so
    // count and hits change only under this lock.
    mutex_lock(m->lock);
    CCLOG(m->cc, XLOG_DEBUG2, "%s: %s qe %s status %d count %d hits %d\n", fn, cc_name(m->cc),
          qe_id_s(qe), status, m->count, m->hits);
    m->count--;
    // These three states mean the message is still on its way, so it is reported as buffered.
    // Other results only lower the count.
    if (status == QAP_STATUS_INPROCESS || status == QAP_STATUS_QUEUED ||
        status == QAP_STATUS_RELAYED) {
        m->hits++;
        // Must come before release_child, which frees the identifier used here.
        ucp_post_inquiry_response(m->cc, m->source, m->dest, text_of(&child->messageid).c_str());
    }
    release_child(qe);
    // Decided under the lock and kept in a local, because after the unlock another thread may free
    // the master if this was not the last answer.
    const bool last = m->count == 0;
    if (last) {
        if (m->hits == 0)
            ucp_post_inquiry_response(m->cc, m->source, m->dest, nullptr);
        push_reply(m->cc, m->trn, UCP_OP_INQUIRY_MESSAGE, m->session_no);
    }
    mutex_unlock(m->lock);
    // The lock is part of the master, so it has to be released before the master is freed.
    if (last)
        query_master_free(m);
}

// The answer of a forwarded delete: each is told to the client, the last
// one completes the 56.
void handle_delete_response(connectorchild_t *, QE *qe, int status)
{
    static const char *fn = "handle_delete_response";
    query_child_t *child = qe ? (query_child_t *)qe->proxydata : nullptr;
    if (!child || !child->master)
        return;
    query_master_t *m = child->master;
    mutex_lock(m->lock);
    CCLOG(m->cc, XLOG_DEBUG2, "%s: %s qe %s status %d count %d hits %d\n", fn, cc_name(m->cc),
          qe_id_s(qe), status, m->count, m->hits);
    m->count--;
    // Success stays 0; any other status is turned into an error the client's protocol knows before
    // it decides the wording of the answer.
    int mapped = status != 0 ? connector_proxied_error(m->cc, status, 27, nullptr) : 0;
    ucp_post_delete_response(m->cc, m->source, m->dest, text_of(&child->messageid).c_str(),
                             mapped);
    release_child(qe);
    const bool last = m->count == 0;
    if (last)
        push_reply(m->cc, m->trn, UCP_OP_DELETE_MESSAGE, m->session_no);
    mutex_unlock(m->lock);
    if (last)
        query_master_free(m);
}

// 1 when the forwarded inquiry was handed over (its answer will come), 0
// when it was refused
int ucp_forward_query(connectorchild_t *cc, query_master_t *master, const char *messageid,
                      const char *remoteid)
{
    // The caller must have raised the master's count already, and must lower it again when this
    // returns 0. An address refused below ends the attempt before a child exists, so no callback
    // can run for it.
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_QUERY);
    if (connector_setaddresses(cc, qe, master->source, master->dest, nullptr) != 0) {
        qe_free(qe);
        return 0;
    }
    if (remoteid)
        qe_option_replace(qe, QAP_OPTION_MESSAGEIDIN, remoteid);
    // Keeps the identifier the client knows, to be quoted in the answer, while the entry carries
    // the one the remote side knows.
    query_child_t *child = query_child_create();
    if (messageid)
        vbuf_append(&child->messageid, messageid);
    child->master = master;
    qe->proxydata = child;
    qe->proxydata_free = (qe_func_free_t)query_child_free;
    // An inquiry's answer comes in through dlr_post_response, whereas a forwarded delete uses
    // post_response; release_child clears both.
    qe->dlr_post_response = handle_query_response;
    qe->flags |= QE_FLAG_INTERNAL;
    qeid_t id{};
    return connector_handle_received(cc, qe, &id) == 0 ? 1 : 0;
}

void ucp_handle_inquiry(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp, int trn)
{
    static const char *fn = "ucp_handle_inquiry";
    ucp_op_t *result = (ucp_op_t *)resp->respop;
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    if (!format_request(cc, op, result, CONNECTOR_EVENT_QUERY, &source, &dest)) {
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return;
    }
    std::string note = "sourceaddr=" + text_of(&source) + ", destaddr=" + text_of(&dest);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_QUERY, cc, logdata_create2(0, 0, note.c_str()));
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);

    // The formatted pair above served the check and the log. The lookup and the answers use the
    // addresses as the client wrote them.
    const std::string oadc = text_of(&op->field_oadc), adc = text_of(&op->field_adc);
    pbuf_t *forwarded = nullptr;
    pbuf_t *local = kwstore_query(cc, or_null(oadc), or_null(adc), nullptr, &forwarded, 0);
    const int nlocal = local ? pbuf_size(local) : 0;
    const int nforwarded = forwarded ? pbuf_size(forwarded) : 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses, %d forwarded\n", fn, cc_name(cc), nlocal,
          nforwarded);
    query_master_t *m = master_create(cc, trn, oadc, adc);
    // The handler holds one count of its own until every request is out:
    // no answer, even one given while a request is handed over, can
    // complete the inquiry early. Local messages count as hits, so that
    // the last forwarded answer does not report "no messages" after them.
    m->count = 1;
    m->hits = nlocal;
    for (int i = 0; i < nlocal; i++)
        ucp_post_inquiry_response(cc, or_null(oadc), or_null(adc),
                                  (const char *)pbuf_getat(local, i));
    for (int i = 0; i < nforwarded; i++) {
        dlr_messageinfo_t *ref = (dlr_messageinfo_t *)pbuf_getat(forwarded, i);
        if (!ref)
            continue;
        CCLOG(cc, XLOG_DEBUG, "%s: %s query remote message id %s\n", fn, cc_name(cc),
              ref->keyword ? ref->keyword : "");
        // Counted before the hand-over, so an immediate answer finds its own count to take off.
        // With two forwards and the second refused, count runs 1, 2, 3, 2, and dropping the
        // handler's own leaves 1 to wait for.
        mutex_lock(m->lock);
        m->count++;
        mutex_unlock(m->lock);
        if (!ucp_forward_query(cc, m, ref->id, ref->keyword)) {
            mutex_lock(m->lock);
            m->count--;
            mutex_unlock(m->lock);
        }
    }
    mutex_lock(m->lock);
    m->count--;
    const bool waiting = m->count > 0;
    if (waiting) {
        // Set while the lock is held, so the last answer cannot complete the inquiry before the
        // response is marked as delayed.
        resp->delayed = 1;
    } else {
        // Forwards may already have been answered by now, so hits covers them as well as the local
        // messages.
        if (m->hits == 0)
            ucp_post_inquiry_response(cc, or_null(oadc), or_null(adc), nullptr);
        result->a_or_n = 'A';
    }
    mutex_unlock(m->lock);
    // once unlocked, the last forwarded answer owns the master
    if (!waiting)
        query_master_free(m);
    pbuf_free(local);
    pbuf_free(forwarded);
}

void ucp_handle_delete(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp, int trn)
{
    static const char *fn = "ucp_handle_delete";
    ucp_op_t *result = (ucp_op_t *)resp->respop;
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    if (!format_request(cc, op, result, CONNECTOR_EVENT_DELETE, &source, &dest)) {
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return;
    }
    // Unlike the inquiry, a delete uses the formatted addresses throughout: for the lookup, the
    // answers and the forwarded requests.
    const std::string fsource = text_of(&source), fdest = text_of(&dest);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    std::vector<std::string> ids;
    std::string list;
    if (op->field_msg.len > 0 && !hex_octets(text_of(&op->field_msg), &list)) {
        refuse(result, 4, nullptr);
        return;
    }
    // Splits the decoded list at spaces, where repeated, leading or trailing ones yield no empty
    // entries: "12  34 " gives 12 and 34.
    for (size_t i = 0; i < list.size();) {
        while (i < list.size() && list[i] == ' ')
            i++;
        size_t j = i;
        while (j < list.size() && list[j] != ' ')
            j++;
        if (j > i)
            ids.push_back(list.substr(i, j - i));
        i = j;
    }
    std::string note = "sourceaddr=" + fsource + ", destaddr=" + fdest;
    if (op->field_msg.len > 0)
        note += ", messageid=" + list;
    connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc, logdata_create2(0, 0, note.c_str()));
    // A request without identifiers still goes through the loop once, with a null identifier, so
    // only the addresses select the messages.
    if (ids.empty())
        ids.push_back(std::string());

    query_master_t *m = master_create(cc, trn, fsource, fdest);
    // one count of the handler's own until every request is out (see the
    // inquiry)
    m->count = 1;
    for (const std::string &id : ids) {
        pbuf_t *forwarded = nullptr;
        // The last argument is 1 here and 0 in the inquiry. No other call in this function removes
        // the local messages it returns; they are reported as deleted straight away.
        pbuf_t *local =
            kwstore_query(cc, or_null(fsource), or_null(fdest), or_null(id), &forwarded, 1);
        const int nlocal = local ? pbuf_size(local) : 0;
        const int nforwarded = forwarded ? pbuf_size(forwarded) : 0;
        CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses and %d forwards\n", fn, cc_name(cc),
              nlocal, nforwarded);
        // Told for each identifier separately, so one unknown message in the list does not affect
        // the others.
        if (nlocal == 0 && nforwarded == 0)
            ucp_post_delete_response(cc, or_null(fsource), or_null(fdest), or_null(id), 27);
        for (int i = 0; i < nlocal; i++)
            ucp_post_delete_response(cc, or_null(fsource), or_null(fdest),
                                     (const char *)pbuf_getat(local, i), 0);
        for (int i = 0; i < nforwarded; i++) {
            dlr_messageinfo_t *ref = (dlr_messageinfo_t *)pbuf_getat(forwarded, i);
            if (!ref)
                continue;
            QE *qe = connector_createqe(cc);
            qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_DELETE);
            vbuf_t s, d;
            vbuf_init0(&s);
            vbuf_init0(&d);
            vbuf_append(&s, fsource.c_str());
            vbuf_append(&d, fdest.c_str());
            // These addresses have already been through the connector's rules in format_request,
            // so they are set as they are rather than formatted a second time.
            connector_setformattedaddresses(cc, qe, &s, &d);
            vbuf_freeptr(&s);
            vbuf_freeptr(&d);
            if (ref->keyword)
                qe_option_replace(qe, QAP_OPTION_MESSAGEID, ref->keyword);
            query_child_t *child = query_child_create();
            // Quotes the stored identifier when there is one, otherwise the one the client asked
            // for, which is empty if it gave none.
            vbuf_append(&child->messageid, ref->id ? ref->id : id.c_str());
            child->master = m;
            qe->proxydata = child;
            qe->proxydata_free = (qe_func_free_t)query_child_free;
            qe->post_response = handle_delete_response;
            qe->flags |= QE_FLAG_INTERNAL;
            qeid_t qid{};
            mutex_lock(m->lock);
            m->count++;
            mutex_unlock(m->lock);
            // a refused request never answers: it is not waited for
            if (connector_handle_received(cc, qe, &qid) != 0) {
                mutex_lock(m->lock);
                m->count--;
                mutex_unlock(m->lock);
            }
        }
        pbuf_free(local);
        pbuf_free(forwarded);
    }
    // Gives up the handler's own count. No summary message is needed here as in the inquiry,
    // because the loop or the forwarded answers report each outcome.
    mutex_lock(m->lock);
    m->count--;
    const bool waiting = m->count > 0;
    if (waiting)
        resp->delayed = 1;
    else
        result->a_or_n = 'A';
    mutex_unlock(m->lock);
    if (!waiting)
        query_master_free(m);
}

} // extern "C"
