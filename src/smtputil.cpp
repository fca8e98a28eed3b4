// Mail composition: the header block, header values and addresses, and the
// bodies of delivery reports and MMS mail.
#include "smtputil.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "connectoraddr.h"
#include "connectorutil.h"
#include "log.h"
#include "memory.h"
#include "mm1.h"
#include "mmsmime.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "rfc822.h"
#include "smtp.h"
#include "string.h"
#include "udh.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

constexpr int kMaxEncodedWord = 75; // RFC 2047
constexpr punycode_uint kMaxPunycode = 256;

void crlf(vbuf_t *v)
{
    vbuf_append(v, "\r\n");
}

void append_text(vbuf_t *v, const char *s)
{
    if (s)
        smtp_append_headertext(v, s, (int)strlen(s));
}

void append_vbuf_text(vbuf_t *v, const vbuf_t *b)
{
    if (b && b->len)
        smtp_append_headertext(v, b->ptr, (int)b->len);
}

// The code points of a UTF-8 text; false when it is not valid UTF-8.
bool decode_utf8(const char *p, int len, std::vector<punycode_uint> *out)
{
    conv_t conv;
    conv_init(&conv, p, len);
    for (int c; (c = get_utf8(&conv)) != -1;) {
        if (c == CONV_INVALID || c < 0)
            return false;
        out->push_back((punycode_uint)c);
    }
    return true;
}

bool q_plain(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '!' || c == '*' || c == '+' || c == '-' || c == '/';
}

// RFC 2047 Q form of one character's bytes
std::string q_char(const std::string &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        if (c == ' ') {
            s += '_';
        } else if (q_plain(c)) {
            s += (char)c;
        } else {
            s += '=';
            s += hex[c >> 4];
            s += hex[c & 15];
        }
    }
    return s;
}

// Encoded words of the characters (each given as its bytes in the
// charset), none longer than 75 characters, separated by blanks.
void append_words(vbuf_t *v, const char *charset, const std::vector<std::string> &chars)
{
    const std::string head = std::string("=?") + charset + "?Q?";
    const size_t room = kMaxEncodedWord - head.size() - 2;
    std::string word;
    bool first = true;
    auto flush = [&]() {
        if (!first)
            vbuf_appendbyte(v, ' ');
        vbuf_append(v, head.c_str());
        vbuf_append2(v, word.data(), (int)word.size());
        vbuf_append(v, "?=");
        first = false;
        word.clear();
    };
    for (const std::string &c : chars) {
        std::string q = q_char(c);
        if (!word.empty() && word.size() + q.size() > room)
            flush();
        word += q;
    }
    if (!word.empty())
        flush();
}

const char *content_type(int charcode)
{
    switch (charcode) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_LATIN1:
        return "text/plain; charset=iso-8859-1";
    case CHARCODE_GSM7:
        return "text/plain; charset=GSM-7";
    case CHARCODE_8BIT:
        return "application/octet-stream";
    case CHARCODE_UCS2:
    case CHARCODE_UTF8:
        return "text/plain; charset=UTF-8";
    default:
        return nullptr;
    }
}

const char *option_or_default(const connector_t *c, const QE *qe, int key)
{
    const char *v = qe_option_get(qe, key);
    if (v && *v)
        return v;
    v = c ? connector_option_get(c, key) : nullptr;
    return v && *v ? v : nullptr;
}

void append_address_line(vbuf_t *v, const char *name, const char *fullname, const vbuf_t *addr)
{
    vbuf_append(v, name);
    if (fullname) {
        append_text(v, fullname);
        vbuf_append(v, " <");
        append_vbuf_text(v, addr);
        vbuf_appendbyte(v, '>');
    } else {
        append_vbuf_text(v, addr);
    }
}

// the entry's open options in key order, live ones only
std::vector<const qap_option_t *> sorted_options(const QE *qe)
{
    std::vector<const qap_option_t *> v;
    for (int i = 0; i < qe->oh.noptions; i++) {
        const qap_option_t *o = qe->oh.options[i];
        if (o && o->key > 0 && !qap_option_isdeleted(o))
            v.push_back(o);
    }
    std::stable_sort(v.begin(), v.end(),
                     [](const qap_option_t *a, const qap_option_t *b) { return a->key < b->key; });
    return v;
}

bool skipped_key(int key)
{
    switch (key) {
    case QAP_OPTION_SOURCEADDRTON:
    case QAP_OPTION_SOURCEADDRNPI:
    case QAP_OPTION_DESTADDRTON:
    case QAP_OPTION_DESTADDRNPI:
    case QAP_OPTION_DLR:
    case QAP_OPTION_CHARCODE:
    case QAP_OPTION_ROUTE:
    case QAP_OPTION_PROTOCOLID:
    case QAP_OPTION_HEADER:
    case QAP_OPTION_MESSAGEID:
    case QAP_OPTION_INREPLYTO:
    case QAP_OPTION_REFERENCES:
        return true;
    default:
        return false;
    }
}

void append_options(vbuf_t *v, const connectorchild_t *cc, QE *qe)
{
    connector_t *c = cc->connector;
    const bool custom = (connector_getflags(c, 1) & CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT) != 0;
    for (const qap_option_t *o : sorted_options(qe)) {
        int len = 0;
        const char *value = qap_option_get2(o, &len);
        CCLOG(cc, XLOG_DEBUG, "%s: %s key=%d %s\n", "smtp_genbasicheader", cc_name(cc), o->key,
              value ? value : "");
        if (skipped_key(o->key))
            continue;
        if (o->key == QAP_OPTION_CUSTOM_OPTION) {
            if (!custom || !value || len < 1)
                continue;
            int namelen = (unsigned char)value[0];
            if (namelen > len - 1)
                continue;
            crlf(v);
            vbuf_append(v, "X-ZORV-Option-");
            smtp_append_headertext(v, value + 1, namelen);
            vbuf_append(v, ": ");
            smtp_append_headertext(v, value + 1 + namelen, len - 1 - namelen);
            continue;
        }
        const char *keyword = qap_getkeyword(o->key);
        if (!keyword)
            continue;
        if (o->key == QAP_OPTION_SMPPOPTION) {
            if (!custom)
                continue;
        } else if (o->key != QAP_OPTION_KEYWORD && qap_issystemkwh(qap_getkwhfromkey(o->key))) {
            continue;
        }
        crlf(v);
        vbuf_append(v, "X-ZORV-Option-");
        vbuf_append(v, keyword);
        vbuf_append(v, ": ");
        if (o->key == QAP_OPTION_KEYWORD) {
            int klen = 0;
            char *kw = connector_getkeyword(c, qe, &klen);
            if (kw)
                smtp_append_value(v, kw, klen);
            zorv_free(kw);
        } else if (value) {
            smtp_append_value(v, value, len);
        }
    }
}

const char *reporting_host(const connectorchild_t *cc)
{
    const connconf_t *conf = connector_conf(cc->connector);
    if (!conf)
        return "";
    if (conf->urlhost && *conf->urlhost)
        return conf->urlhost;
    if (conf->full_url && conf->full_url->host.len)
        return vbuf_notnull(&conf->full_url->host);
    return "";
}

} // namespace

extern "C" {

void smtp_append_headertext(vbuf_t *vbuf, const char *ptr, int len)
{
    for (int i = 0; i < len; i++)
        if (ptr[i] != '\r' && ptr[i] != '\n')
            vbuf_appendbyte(vbuf, ptr[i]);
}

void smtp_append_value(vbuf_t *vbuf, const char *ptr, int len)
{
    if (!ptr || len <= 0)
        return;
    // line ends never reach the header
    std::string text;
    for (int i = 0; i < len; i++)
        if (ptr[i] != '\r' && ptr[i] != '\n')
            text += ptr[i];
    std::vector<punycode_uint> cps;
    bool valid = decode_utf8(text.data(), (int)text.size(), &cps);
    std::vector<std::string> chars;
    if (!valid) {
        // bytes that are no UTF-8 are taken for ISO-8859-1
        for (char ch : text)
            chars.emplace_back(1, ch);
        append_words(vbuf, "ISO-8859-1", chars);
        return;
    }
    punycode_uint high = 0;
    for (punycode_uint c : cps)
        high = std::max(high, c);
    if (high < 0x80) {
        vbuf_append2(vbuf, text.data(), (int)text.size());
        return;
    }
    if (high <= 0xFF) {
        for (punycode_uint c : cps)
            chars.emplace_back(1, (char)c);
        append_words(vbuf, "ISO-8859-1", chars);
        return;
    }
    for (punycode_uint c : cps) {
        vbuf_t one;
        vbuf_init0(&one);
        vbuf_append_utf8(&one, (int)c);
        chars.emplace_back(vbuf_notnull(&one), one.len);
        vbuf_freeptr(&one);
    }
    append_words(vbuf, "UTF-8", chars);
}

void smtp_appendnondefault(vbuf_t *vbuf, const char *keyword, int value, int defvalue)
{
    if (value == defvalue || value == INT_MIN)
        return;
    crlf(vbuf);
    vbuf_append(vbuf, "X-ZORV-Option-");
    vbuf_append(vbuf, keyword);
    vbuf_append(vbuf, ": ");
    vbuf_appendint(vbuf, value);
}

void smtp_genbasicheader(vbuf_t *vbuf, const connectorchild_t *cc, QE *qe, const vbuf_t *from,
                         const vbuf_t *to, const vbuf_t *subject, dlrvalue_t dlr)
{
    connector_t *c = cc->connector;
    const bool has_from = from && from->len > 0;
    if (has_from) {
        append_address_line(vbuf, "From: ", option_or_default(c, qe, QAP_OPTION_SOURCEFULLNAME),
                            from);
        crlf(vbuf);
    }
    append_address_line(vbuf, "To: ", option_or_default(c, qe, QAP_OPTION_DESTFULLNAME), to);
    if (!(connector_getflags(c, 0) & CONN_F_SUPPRESS_ZORVHEADERS)) {
        vbuf_append(vbuf, "\r\nDate: ");
        smtp_append_date(vbuf, 0);
    }
    const char *subj = subject && subject->len ? vbuf_notnull(subject) : nullptr;
    int subjlen = subj ? (int)subject->len : 0;
    if (!subj) {
        subj = connector_option_get2(c, QAP_OPTION_SUBJECT, &subjlen);
        if (!subj)
            subjlen = 0;
    }
    if (subjlen > 0) {
        vbuf_append(vbuf, "\r\nSubject: ");
        smtp_append_value(vbuf, subj, subjlen);
    }
    time_t now = xgetsecs2("smtp_genbasicheader");
    struct tm tm;
    char stamp[32] = "";
    if (localtime_r(&now, &tm))
        strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    vbuf_append(vbuf, "\r\nMessage-ID: <");
    vbuf_append(vbuf, stamp);
    vbuf_appendbyte(vbuf, '.');
    vbuf_append(vbuf, qe_id_s(qe));
    vbuf_appendbyte(vbuf, '@');
    append_text(vbuf, smtp_getmydomain(c));
    vbuf_appendbyte(vbuf, '>');
    const char *inreplyto = qe_option_get(qe, QAP_OPTION_INREPLYTO);
    const char *references = qe_option_get(qe, QAP_OPTION_REFERENCES);
    if (inreplyto && *inreplyto) {
        vbuf_append(vbuf, "\r\nIn-Reply-To: ");
        append_text(vbuf, inreplyto);
    }
    if (references || inreplyto) {
        // a reply's References ends with the message it answers
        vbuf_append(vbuf, "\r\nReferences: ");
        append_text(vbuf, references);
        if (references && inreplyto)
            vbuf_appendbyte(vbuf, ' ');
        append_text(vbuf, inreplyto);
    }
    const char *src = has_from ? vbuf_notnull(from) : "";
    const char *dst = to ? vbuf_notnull(to) : "";
    smtp_appendnondefault(vbuf, "SOURCEADDRTON",
                          connector_getaddrton(c, qe, CONN_ADDR_SOURCE, CONN_ADDR_OUT, src), -1);
    smtp_appendnondefault(vbuf, "SOURCEADDRNPI",
                          connector_getaddrnpi(c, qe, CONN_ADDR_SOURCE, CONN_ADDR_OUT, src), -1);
    smtp_appendnondefault(vbuf, "DESTADDRTON",
                          connector_getaddrton(c, qe, CONN_ADDR_DEST, CONN_ADDR_OUT, dst), -1);
    smtp_appendnondefault(vbuf, "DESTADDRNPI",
                          connector_getaddrnpi(c, qe, CONN_ADDR_DEST, CONN_ADDR_OUT, dst), -1);
    smtp_appendnondefault(vbuf, "DLR", dlr, 0);
    smtp_appendnondefault(vbuf, "PROTOCOLID", connector_getprotocolid(c, qe, 0), 0);
    smtp_appendnondefault(vbuf, "MSGCLASS", qe_option_getint(qe, QAP_OPTION_MSGCLASS, INT_MIN),
                          INT_MIN);
    smtp_appendnondefault(vbuf, "DCS", qe_option_getint(qe, QAP_OPTION_DCS, -1), -1);
    if (has_from) {
        vbuf_append(vbuf, "\r\nX-ZORV-Option-SOURCEADDR: ");
        smtp_append_value(vbuf, from->ptr, (int)from->len);
    }
    if (to && to->len) {
        vbuf_append(vbuf, "\r\nX-ZORV-Option-DESTADDR: ");
        smtp_append_value(vbuf, to->ptr, (int)to->len);
    }
    const char *user = qe_option_get(qe, QAP_OPTION_USERNAME);
    if (user) {
        vbuf_append(vbuf, "\r\nX-ZORV-Option-USERNAME: ");
        append_text(vbuf, user);
    }
    if (qe_option_getint(qe, QAP_OPTION_PRIORITY, 0) == 1)
        vbuf_append(vbuf, "\r\nX-ZORV-Option-PRIORITY: 1\r\nX-Priority: 1");
    append_options(vbuf, cc, qe);
    if (qe->udh && udh_length(qe->udh) > 0) {
        vbuf_append(vbuf, "\r\nX-ZORV-Option-UDH: ");
        // the hex writer starts its output afresh: it must not get the header
        vbuf_t hex;
        vbuf_init0(&hex);
        udh_generatehex(qe->udh, &hex);
        vbuf_appendbuf(vbuf, &hex);
        vbuf_freeptr(&hex);
    }
}

void smtp_genheader(vbuf_t *vbuf, const connectorchild_t *cc, QE *qe, const vbuf_t *from,
                    const vbuf_t *to, const vbuf_t *subject, int charcode, dlrvalue_t dlr)
{
    smtp_genbasicheader(vbuf, cc, qe, from, to, subject, dlr);
    if (charcode != 0) {
        vbuf_append(vbuf, "\r\nX-ZORV-Option-CHARCODE: ");
        vbuf_appendint(vbuf, charcode);
    }
    vbuf_append(vbuf, "\r\nMime-Version: 1.0");
    if (qe_option_getint(qe, QAP_OPTION_MSGTYPE, 1) == QAP_MSGTYPE_DLR) {
        vbuf_append(vbuf, "\r\nX-ZORV-Option-MSGTYPE: 5");
        const char *orig = qe_option_get(qe, QAP_OPTION_MESSAGEIDIN);
        if (!orig)
            orig = qe_option_get(qe, QAP_OPTION_ORIGID);
        if (orig) {
            vbuf_append(vbuf, "\r\nX-ZORV-Option-ORIGID: ");
            append_text(vbuf, orig);
        }
        const char *status = qe_option_get(qe, QAP_OPTION_STATUS);
        if (status) {
            vbuf_append(vbuf, "\r\nX-ZORV-Option-STATUS: ");
            append_text(vbuf, status);
        }
        if (connector_getflags(cc->connector, 0) & CONN_F_DSN)
            vbuf_append(vbuf, "\r\nContent-Type: multipart/report; report-type=delivery-status;"
                              "\r\n\tboundary=" SMTP_DSN_BOUNDARY);
    } else {
        vbuf_append(vbuf, "\r\nContent-Type: ");
        const char *type = content_type(charcode);
        if (type) {
            vbuf_append(vbuf, type);
        } else {
            vbuf_append(vbuf, "text/plain; charset=");
            vbuf_append(vbuf, charset_name(charcode));
        }
    }
    vbuf_append(vbuf, "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
}

void smtp_mmstomime(vbuf_t *vbuf, const connectorchild_t *cc, QE *qe, const vbuf_t *from,
                    const vbuf_t *to, const vbuf_t *subject, dlrvalue_t dlr)
{
    int len = 0;
    const char *pdu = qe_option_get2(qe, QAP_OPTION_MESSAGE, &len);
    int status = 0;
    mms_t *decoded = pdu && len > 0 ? mms_decode(nullptr, pdu, len, &status, nullptr) : nullptr;
    if (decoded && decoded->messagetype <= 0) {
        mms_destroy(decoded);
        decoded = nullptr;
    }
    mms_t *mms = decoded;
    if (!mms) {
        // The MMS servers and the management submission keep the bare
        // multipart body in MESSAGE and the header fields as options, so
        // the entry's own MMS is made from those. It belongs to the entry.
        mms = mms_createfromqe(qe);
        if (mms && (!mms->body || !mms->body->parts || pbuf_size(mms->body->parts) == 0))
            mms = nullptr;
    }
    smtp_genbasicheader(vbuf, cc, qe, from, to, subject, dlr);
    vbuf_append(vbuf, "\r\nMime-Version: 1.0\r\n");
    if (mms) {
        // the decoder keeps the body whole; the MIME writer writes the
        // split parts, and without them the mail would go out empty
        if (mms->body && !mms->body->parts)
            mms_parse_binarybody(mms);
        const connconf_t *conf = connector_conf(cc->connector);
        mms_encodemime(vbuf, mms, conf ? conf->mimeboundary : nullptr);
    }
    mms_destroy(decoded);
}

void smtp_builddlr(const connectorchild_t *cc, const QE *qe, vbuf_t *msg, vbuf_t *subject)
{
    connector_t *c = cc->connector;
    const int status = qe_option_getint(qe, QAP_OPTION_STATUS, QAP_STATUS_UNKNOWN);
    if (!(connector_getflags(c, 0) & CONN_F_DSN)) {
        if (!connector_option_get(c, QAP_OPTION_SUBJECT)) {
            vbuf_init(subject);
            vbuf_append(subject, "Delivery receipt");
        }
        vbuf_append(msg, "Message: ");
        vbuf_append(msg, qe_option_get(qe, QAP_OPTION_MESSAGEIDIN) ? qe_option_get(qe, QAP_OPTION_MESSAGEIDIN) : "");
        vbuf_append(msg, "\r\nStatus: ");
        vbuf_appendint(msg, status);
        crlf(msg);
        return;
    }
    const bool success = status == QAP_STATUS_DELIVERED || status == QAP_STATUS_RELAYED;
    vbuf_init(subject);
    vbuf_append(subject, success ? "Delivery notification (success)"
                                 : "Delivery notification (failure)");
    const char *id = qe_option_get(qe, QAP_OPTION_SCTS);
    if (!id)
        id = qe_option_get(qe, QAP_OPTION_MESSAGEIDIN);
    const char *orig = qe_option_get(qe, QAP_OPTION_DLRADDRESS);
    const char *final_rcpt = qe_option_get(qe, QAP_OPTION_DESTADDR);
    vbuf_append(msg, "--" SMTP_DSN_BOUNDARY "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
                     "Your message (id ");
    append_text(msg, id);
    // only a delivered or relayed message was delivered
    vbuf_append(msg, success ? ") was successfully delivered to\r\n" : ") could not be delivered to\r\n");
    append_text(msg, orig ? orig : final_rcpt);
    vbuf_append(msg, ".\r\n\r\n--" SMTP_DSN_BOUNDARY
                     "\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; ");
    append_text(msg, reporting_host(cc));
    vbuf_append(msg, "\r\nOriginal-Envelope-ID: ");
    append_text(msg, id);
    crlf(msg);
    if (orig) {
        vbuf_append(msg, "\r\nOriginal-Recipient: ");
        append_text(msg, orig);
    }
    vbuf_append(msg, "\r\nFinal-Recipient: rfc822;");
    append_text(msg, final_rcpt);
    vbuf_append(msg, "\r\nAction: ");
    vbuf_append(msg, status == QAP_STATUS_DELIVERED ? "delivered"
                     : status == QAP_STATUS_RELAYED ? "relayed"
                                                    : "failed");
    vbuf_append(msg, " (");
    vbuf_appendint(msg, status);
    vbuf_append(msg, ")\r\n\r\n--" SMTP_DSN_BOUNDARY "--\r\n");
}

void smtp_composetext(vbuf_t *data, const connectorchild_t *cc, QE *qe, const vbuf_t *from,
                      const vbuf_t *to, vbuf_t *subject, int charcode, const char *text, int len,
                      dlrvalue_t dlr)
{
    const connconf_t *conf = connector_conf(cc->connector);
    const char *marks = conf ? conf->quotedsubject : nullptr;
    if (marks && strlen(marks) == 2 && charcode != CHARCODE_8BIT && text && len > 2 &&
        text[0] == marks[0]) {
        const char *close = (const char *)memchr(text + 1, marks[1], (size_t)len - 1);
        if (close) {
            vbuf_init(subject);
            vbuf_append2(subject, text + 1, (int)(close - text - 1));
            len -= (int)(close + 1 - text);
            text = close + 1;
        }
    }
    smtp_genheader(data, cc, qe, from, to, subject, charcode, dlr);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s msg=<%.*s>\n", "smtp_composetext", cc_name(cc), len,
          text ? text : "");
    xtoqp(text, len, data);
}

void smtp_composewhole(vbuf_t *data, const char *text, int len)
{
    int start = 0;
    while (start < len) {
        const char *nl = (const char *)memchr(text + start, '\n', (size_t)(len - start));
        int end = nl ? (int)(nl - text) : len;
        int linelen = end - start;
        if (linelen > 0 && text[end - 1] == '\r')
            linelen--;
        if (start > 0)
            vbuf_append(data, "\r\n");
        // a lone dot would end the mail here and run the rest as commands
        if (linelen == 1 && text[start] == '.')
            vbuf_append(data, "..");
        else
            vbuf_append2(data, text + start, linelen);
        start = end + 1;
    }
}

int encode_or_copy(vbuf_t *result, punycode_uint *input_array, int n_chars, int any_high)
{
    if (!any_high) {
        for (int i = 0; i < n_chars; i++)
            vbuf_appendbyte(result, (char)input_array[i]);
        return 1;
    }
    char out[kMaxPunycode];
    punycode_uint n = kMaxPunycode;
    if (punycode_encode((punycode_uint)n_chars, input_array, nullptr, &n, out) != punycode_success)
        return 0;
    vbuf_append(result, "xn--");
    vbuf_append2(result, out, (int)n);
    return 1;
}

int smtp_encode_addr(connectorchild_t *cc, vbuf_t *addr)
{
    static const char *fn = "smtp_encode_addr";
    std::vector<punycode_uint> cps;
    if (!decode_utf8(vbuf_notnull(addr), (int)addr->len, &cps)) {
        CCLOG(cc, XLOG_INFO, "%s: %s the address `%s' is not valid UTF-8\n", fn, cc_name(cc),
              vbuf_notnull(addr));
        return 0;
    }
    const bool utf8 = (cc->authprotocols & SMTP_EXT_SMTPUTF8) != 0;
    auto at = std::find(cps.begin(), cps.end(), (punycode_uint)'@');
    for (auto it = cps.begin(); it != at; ++it) {
        if (*it < 0x80)
            continue;
        if (!utf8) {
            mutex_lock(cc->userlock);
            CCLOG(cc, XLOG_INFO,
                  "Connector %s is connected to %s:%s which does not support SMTPUTF8, but the "
                  "address `%s' requires it.\n",
                  cc_name(cc), cc->remoteip ? cc->remoteip : "", cc->remoteport ? cc->remoteport : "",
                  vbuf_notnull(addr));
            mutex_unlock(cc->userlock);
            return 0;
        }
        cc->authprotocols |= SMTP_EXT_NEED_UTF8;
    }
    if (at == cps.end())
        return 1;
    if (utf8) {
        for (auto it = at; it != cps.end(); ++it)
            if (*it >= 0x80)
                cc->authprotocols |= SMTP_EXT_NEED_UTF8;
        return 1;
    }
    vbuf_t result;
    vbuf_init0(&result);
    for (auto it = cps.begin(); it != at; ++it)
        vbuf_append_utf8(&result, (int)*it);
    vbuf_appendbyte(&result, '@');
    auto label = at + 1;
    for (;;) {
        auto end = std::find(label, cps.end(), (punycode_uint)'.');
        bool high = std::any_of(label, end, [](punycode_uint c) { return c >= 0x80; });
        std::vector<punycode_uint> part(label, end);
        if (!encode_or_copy(&result, part.data(), (int)part.size(), high)) {
            vbuf_freeptr(&result);
            return 0;
        }
        if (end == cps.end())
            break;
        vbuf_appendbyte(&result, '.');
        label = end + 1;
    }
    vbuf_init(addr);
    vbuf_appendbuf(addr, &result);
    vbuf_freeptr(&result);
    return 1;
}

} // extern "C"
