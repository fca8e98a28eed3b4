// The MMS XML readers: MM7 SOAP documents, PAP documents, SI and SL.
//
// The documents come from service providers, push initiators and push
// gateways we do not control. They are parsed with network access off and
// without entity substitution or DTD loading by the parser, so a document
// that names a file or a URL as an external entity or DTD reads nothing
// from it; libxml2's own bounds (nesting, text size, entity amplification)
// stay in force. Internal entities a document declares are expanded by the
// text readers below, within one byte budget per document.
#include "mmsxmlparser.h"

#include <climits>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "log.h"
#include "mm7.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "util.h"
#include "xmldate.h"
#include "xmltext.h"
#include "xmlinit-internal.h"

namespace {

// Passed as the prefix of the log lines below, so a line written deep in a nested reader still
// carries the entry point's name.
const char FUNC[] = "mms_parse_xml";

// Characters of the PAP version text after the public identifier's last
// blank that are looked at.
constexpr size_t PAPVERSION_MAX = 31;

// The text readers' budget of a document (its _private): entity expansion
// cannot make a document's texts larger than the bytes read.
zorv::XmlTextBudget &budget_of(xmlDocPtr doc)
{
    // The pointer is valid only while mms_parse_xml runs its readers: it is set after parsing and
    // cleared before the document is freed. A reader run on a document without a budget would
    // dereference null here.
    return *static_cast<zorv::XmlTextBudget *>(doc->_private);
}

// Compares the local name, case-sensitively. libxml2 keeps the namespace prefix apart from name,
// so env:Body and Body both match, whatever namespace they are bound to.
bool named(const xmlNode *n, const char *name)
{
    return n->name && strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trim(const std::string &s)
{
    // Both scans stop when b meets e, so a text of blanks only gives an empty string: for three
    // blanks b reaches 3, e stays 3, and substr(3, 0) is empty. The checks for empty elements rely
    // on this.
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b]))
        b++;
    while (e > b && blank(s[e - 1]))
        e--;
    return s.substr(b, e - b);
}

// An element's own text (its text children, not those of nested elements).
std::string own_text(xmlDocPtr doc, const xmlNode *node)
{
    std::string out;
    zorv::xml_gather_text(doc, node->children, out, budget_of(doc));
    return out;
}

// An element holding only blanks or line breaks comes back empty, so callers treat it like one
// with no text.
std::string text_trimmed(xmlDocPtr doc, const xmlNode *node)
{
    return trim(own_text(doc, node));
}

// An attribute by its local name; false when the element has none.
bool attribute(xmlDocPtr doc, const xmlNode *node, const char *name, std::string *value)
{
    // Matches the local name and takes the first hit. The value is cleared only on a match, so
    // when this returns false the caller's string still holds whatever an earlier lookup left in
    // it.
    for (const xmlAttr *a = node->properties; a; a = a->next) {
        if (a->name && strcmp(reinterpret_cast<const char *>(a->name), name) == 0) {
            value->clear();
            zorv::xml_gather_text(doc, a->children, *value, budget_of(doc));
            return true;
        }
    }
    return false;
}

void set_string(char **field, const std::string &value)
{
    // The old value is released first, so a repeated element replaces the earlier one without
    // leaking it. The field therefore has to be null or own its string on entry. Callers pass
    // temporaries, so the field needs its own copy.
    zorv_free(*field);
    *field = xstrndup(value.data(), (int)value.size());
}

int clamp_int(long long v)
{
    // Saturates instead of wrapping: 3000000000 becomes 2147483647 where int has 32 bits, rather
    // than a negative number.
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

// A decimal number (or, with base 0, the C convention for bases) at the
// start of the text, held within int.
int number(const std::string &s, int base)
{
    // Text with no leading digits gives 0, and whatever follows the digits is ignored, so "2//EN"
    // gives 2. With base 0, "0x10" is 16 and "010" is 8. strtoll saturates by itself before the
    // clamp narrows the result.
    return clamp_int(strtoll(s.c_str(), nullptr, base));
}

// Seconds from now to t as a validity period: 0 when it lies in the past.
int period_from(time_t t, time_t now)
{
    // For now = 1000, a t of 1600 gives 600 and a t of 400 gives 0. The result is never negative.
    long long d = (long long)t - (long long)now;
    return d < 0 ? 0 : clamp_int(d);
}

void log_time(const char *what, time_t t)
{
    struct tm tm;
    // The placeholder is what gets logged when gmtime_r cannot represent the time.
    char buf[64] = "?";
    if (gmtime_r(&t, &tm))
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    xlog(XLOG_DEBUG, "%s: %s %s\n", FUNC, what, buf);
}

// A new message bound to the entry. One document carries one message: a
// second element that would make another fails the read (the first stays
// in the record for the caller to free).
mms_t *new_message(parseinfo_t *info, int kind, int msgtype)
{
    // info->mms doubles as the "already have one" marker, so it must be null when a document's
    // read begins. The status is not set here, because the MM7 and PAP callers each report the
    // failure in their own field.
    if (info->mms) {
        xlog(XLOG_DEBUG, "%s: More than one message in the document\n", FUNC);
        return nullptr;
    }
    mms_t *mms = mms_create();
    // The message and info refer to the same queue entry: readers put some values into the entry's
    // options and others into the message's fields.
    mms->qe = info->qe;
    info->mms = mms;
    // The two types go to different places: msgtype becomes an option of the queue entry, while
    // kind, the MMSXML value, stays in the message.
    qe_option_replaceint(info->qe, QAP_OPTION_MSGTYPE, msgtype);
    mms->messagetype = kind;
    xlog(XLOG_DEBUG2, "%s: X-MMS-Message-Type: %x\n", FUNC, kind);
    return mms;
}

// The address elements of a recipient or a sender: Number, ShortCode,
// RFC2822Address.
enum class AddrKind { NONE, NUMBER, SHORTCODE, EMAIL };

AddrKind address_kind(const xmlNode *n)
{
    if (named(n, "Number"))
        return AddrKind::NUMBER;
    if (named(n, "ShortCode"))
        return AddrKind::SHORTCODE;
    if (named(n, "RFC2822Address"))
        return AddrKind::EMAIL;
    // Lets callers skip elements that are not addresses instead of failing on them.
    return AddrKind::NONE;
}

// The state of one SubmitReq or DeliverReq between its elements and the
// expiry computed after them.
struct Request {
    bool have_base = false; // a TimeStamp later than the epoch was read
    // Broken-down TimeStamp that a relative expiry is added to; meaningful only when have_base is
    // set.
    struct tm base {};
    bool have_expiry = false;
    // Filled by xml_parse_date: nonzero means expiry holds the parts of a duration, zero that it
    // holds a date-time.
    int relative = 0;
    struct tm expiry {};
};

// Returns -1 so that a reader can report an empty element and stop in one statement. It sets the
// MM7 status, so it suits only the SOAP side.
int empty_required(parseinfo_t *info, const xmlNode *n)
{
    xlog(XLOG_DEBUG, "%s: Empty element %s\n", FUNC, reinterpret_cast<const char *>(n->name));
    info->mm7status = MMSXML_MM7_FORMAT_CORRUPT;
    return -1;
}

// One child of a SubmitReq or DeliverReq.
int request_element(xmlDocPtr doc, xmlNodePtr n, parseinfo_t *info, Request &req)
{
    // Not null here: mms_parse_submit_and_deliver_req creates the message before it walks the
    // children.
    mms_t *mms = info->mms;
    QE *qe = info->qe;
    // Elements with a structure of their own go to their readers first; what remains below is
    // handled as plain text.
    if (named(n, "Recipients"))
        return mms_parse_recipients(doc, n, info);
    if (named(n, "Content"))
        return mms_parse_content(doc, n, info);
    if (named(n, "SenderIdentification"))
        return mms_parse_senderidentification(doc, n, info);
    if (named(n, "Sender"))
        return mms_parse_senderaddress(doc, n, info);
    // The subject is stored as written, surrounding blanks included, which is why it is handled
    // before the trimmed text is taken. An empty one leaves the option alone.
    if (named(n, "Subject")) {
        std::string s = own_text(doc, n);
        if (!s.empty())
            qe_option_replace2(qe, QAP_OPTION_SUBJECT, s.data(), (int)s.size());
        return 0;
    }
    // A SenderAddress standing directly under the request, as opposed to one inside
    // SenderIdentification. Its text is taken untrimmed.
    if (named(n, "SenderAddress")) {
        std::string s = own_text(doc, n);
        if (!s.empty())
            set_string(&mms->from, s);
        return 0;
    }
    // From here on blanks around the value do not count. An empty MM7Version or MMSRelayServerID
    // is ignored, while the other elements named below fail the request when empty.
    std::string text = text_trimmed(doc, n);
    if (named(n, "MM7Version")) {
        if (!text.empty())
            set_string(&info->mm7version, text);
    } else if (named(n, "MMSRelayServerID")) {
        if (!text.empty())
            qe_option_replace2(qe, QAP_OPTION_MMS_RELAY_SERVER_ID, text.data(), (int)text.size());
    } else if (named(n, "MessageClass")) {
        if (text.empty())
            return empty_required(info, n);
        mms_setmessageclass_value(mms, text.c_str());
    } else if (named(n, "TimeStamp")) {
        if (text.empty())
            return empty_required(info, n);
        struct tm tm;
        time_t t = xml_parse_time2(text.c_str(), &tm);
        // A TimeStamp that does not give a time after the epoch is dropped without failing the
        // request. have_base then keeps its value, and if no TimeStamp was accepted a relative
        // expiry counts from info->now.
        if (t > 0) {
            qe_option_replaceint64(qe, QAP_OPTION_SENDERTS, (int64_t)t);
            req.have_base = true;
            req.base = tm;
        }
    } else if (named(n, "EarliestDeliveryTime")) {
        if (text.empty())
            return empty_required(info, n);
        time_t t = xml_parse_time(text.c_str());
        // Unlike a bad TimeStamp, this one fails the request: ignoring it would let the message go
        // out without the delay that was asked for.
        if (t <= 0) {
            xlog(XLOG_DEBUG, "%s: Bad EarliestDeliveryTime %s\n", FUNC, text.c_str());
            info->mm7status = MMSXML_MM7_FORMAT_CORRUPT;
            return -1;
        }
        qe_option_replacetime(qe, QAP_OPTION_DELTIME, t);
        log_time("Deliver after", t);
    } else if (named(n, "ExpiryDate")) {
        if (text.empty())
            return empty_required(info, n);
        if (xml_parse_date(text.c_str(), &req.expiry, &req.relative) < 0) {
            // a failure must carry its status: the caller answers with it
            xlog(XLOG_DEBUG, "%s: Bad ExpiryDate %s\n", FUNC, text.c_str());
            info->mm7status = MMSXML_MM7_FORMAT_CORRUPT;
            return -1;
        }
        // Only recorded here. A duration needs the TimeStamp, which may come later in the
        // document, so request_expiry does the sum once all children are read.
        req.have_expiry = true;
        set_string(&mms->expirydate, text);
    } else if (named(n, "DeliveryReport")) {
        if (text.empty())
            return empty_required(info, n);
        // Only "true", in any case, sets the option; other words, "false" included, leave it as it
        // was.
        if (strcasecmp(text.c_str(), "true") == 0)
            qe_option_replaceint(qe, QAP_OPTION_DLR, 1);
    } else if (named(n, "Priority")) {
        if (text.empty())
            return empty_required(info, n);
        return mms_parse_priovalue(info, text.c_str());
    }
    // Unknown elements end up here too and are accepted without effect.
    return 0;
}

// The validity period from the ExpiryDate read: an absolute date-time, or
// a duration after the TimeStamp (else after now). All times are UTC.
int request_expiry(parseinfo_t *info, const Request &req)
{
    time_t expiry;
    if (!req.relative) {
        // Worked on as a copy because timegm normalizes the structure it is given, and req is
        // const.
        struct tm tm = req.expiry;
        expiry = timegm(&tm);
    } else {
        struct tm base;
        // Example: with a TimeStamp of 12:00:00, a duration of one hour and now at 12:10:00, the
        // expiry is 13:00:00 and the period stored is 3000 seconds. Without a TimeStamp the same
        // duration gives 3600.
        if (req.have_base) {
            base = req.base;
        } else {
            time_t now = info->now;
            // If now cannot be broken down, the request goes on without a validity period instead
            // of failing.
            if (!gmtime_r(&now, &base))
                return 0;
        }
        struct tm result;
        if (xml_dateadd(&base, &req.expiry, &result) < 0) {
            xlog(XLOG_DEBUG, "%s: ExpiryDate %s out of range\n", FUNC,
                 info->mms->expirydate ? info->mms->expirydate : "");
            info->mm7status = MMSXML_MM7_FORMAT_CORRUPT;
            return -1;
        }
        expiry = timegm(&result);
    }
    // A result before the epoch, which includes timegm's -1 for failure, sets no period at all. A
    // date after the epoch but already past does set one, of 0.
    if (expiry < 0)
        return 0;
    qe_option_replaceint(info->qe, QAP_OPTION_VP, period_from(expiry, info->now));
    return 0;
}

// The PAP version of the document type: the text after the last blank of
// a public identifier holding " PAP ", major before the '.', minor after.
void read_papversion(xmlDocPtr doc, parseinfo_t *info)
{
    // Reset first, so a document without a PAP document type reports version 0.0 instead of what
    // the record held before.
    info->papmajor = 0;
    info->papminor = 0;
    // libxml2 makes this node from the DOCTYPE declaration itself, so the identifier can be read
    // although no external DTD is loaded.
    xmlDtdPtr dtd = doc->intSubset;
    if (!dtd)
        return;
    const char *publicid = reinterpret_cast<const char *>(dtd->ExternalID);
    if (publicid && strstr(publicid, " PAP ")) {
        // Cannot be null, since the match on " PAP " guarantees at least one blank. For an
        // identifier ending in " PAP 2.1//EN" the text after the last blank is "2.1//EN": the dot
        // is at 1, "2" gives major 2, and "1//EN" gives minor 1.
        const char *last = strrchr(publicid, ' ');
        std::string v(last + 1, strnlen(last + 1, PAPVERSION_MAX));
        size_t dot = v.find('.');
        // Without a dot, substr takes the whole text as the major number and the minor is 0.
        info->papmajor = number(v.substr(0, dot), 10);
        info->papminor = dot == std::string::npos ? 0 : number(v.substr(dot + 1), 10);
        xlog(XLOG_DEBUG2, "%s: PAP Version %d.%d\n", FUNC, info->papmajor, info->papminor);
    }
    // Processing instructions written inside the DOCTYPE's brackets are children of the DTD node.
    // If several qualify, the last one's list is kept.
    for (const xmlNode *n = dtd->children; n; n = n->next) {
        if (n->type != XML_PI_NODE || !named(n, "wap-pap-ver") || !n->content)
            continue;
        const char *s = strstr(reinterpret_cast<const char *>(n->content), "supported-versions=");
        if (!s)
            continue;
        s += strlen("supported-versions=");
        // Takes what follows the equals sign to the end of the instruction, quotes included, up to
        // 256 bytes.
        std::string list(s, strnlen(s, 256));
        set_string(&info->supportedversions, list);
        xlog(XLOG_DEBUG2, "%s: PAP supported versions %s\n", FUNC, list.c_str());
    }
}

// A push-message's time stamp attribute: a date-time later than the epoch.
bool pap_time(xmlDocPtr doc, xmlNodePtr node, const char *name, parseinfo_t *info, time_t *t,
              bool *present)
{
    std::string v;
    *present = attribute(doc, node, name, &v);
    // Three outcomes: attribute absent returns true with *present false and *t untouched; a good
    // time returns true with both set; a bad one returns false with papstatus already set. Callers
    // must look at *present before they use *t.
    if (!*present)
        return true;
    *t = xml_parse_time(trim(v).c_str());
    if (*t <= 0) {
        xlog(XLOG_DEBUG, "%s: Bad %s %s\n", FUNC, name, v.c_str());
        info->papstatus = MMSXML_PAP_BAD_REQUEST;
        return false;
    }
    return true;
}

// An element reader for the children of the given name.
struct ChildReader {
    const char *name;
    // Called with the matching child; a negative result ends the walk.
    int (*read)(xmlDocPtr, xmlNodePtr, parseinfo_t *);
};

// Reads the element children the table names, in document order: -1 as
// soon as one fails (the first failing reader stops the walk), else 0.
int read_children(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info,
                  std::initializer_list<ChildReader> readers)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        // Elements not in the table are passed over, so a node with no matching children reads as
        // success. Callers that require a child have to check for it themselves.
        for (const ChildReader &r : readers) {
            if (named(c, r.name)) {
                if (r.read(doc, c, info) < 0)
                    return -1;
                break;
            }
        }
    }
    return 0;
}

// The readers of the children of a PAP element that fill the message's
// to list with address elements.
int pap_addresses(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    // mms_parse_address appends to info->recipients, so the caller must have pointed that at a
    // list first.
    return read_children(doc, node, info, {{"address", mms_parse_address}});
}

} // namespace

extern "C" {

int mms_parse_priovalue(parseinfo_t *info, const char *value)
{
    // Zero stands for "no word matched". An unknown priority is logged and the message keeps the
    // one it has, since a request should not fail over it.
    int b = 0;
    if (strcasecmp(value, "high") == 0)
        b = 130;
    else if (strcasecmp(value, "medium") == 0 || strcasecmp(value, "normal") == 0)
        b = 129;
    else if (strcasecmp(value, "low") == 0)
        b = 128;
    if (!b) {
        xlog(XLOG_DEBUG, "%s: Ignoring unrecognized priority %s\n", FUNC, value);
        return 0;
    }
    // Needs info->mms, so this may be called only after new_message has succeeded for the
    // document.
    mms_setpriority(info->mms, b);
    return 0;
}

// Releases the record's own strings only; the message in info->mms and the queue entry are left to
// the caller. Nulling each field keeps the record from pointing at freed memory and leaves it
// ready for set_string.
void mms_parseinfo_free_texts(parseinfo_t *info)
{
    char **texts[] = {&info->dlrurl,     &info->href,        &info->transactionid, &info->messageid,
                      &info->contentid,  &info->contentname, &info->statustext,    &info->pushid,
                      &info->mm7version, &info->supportedversions};
    for (char **t : texts) {
        zorv_free(*t);
        *t = nullptr;
    }
}

int mms_parse_xml(const char *buf, int len, parseinfo_t *info)
{
    // Both statuses are set on the early failures because it is not yet known whether the document
    // is MM7 or PAP; the caller reads the one for its own protocol.
    if (!buf || len <= 0 || len > MMSXML_MAX_BYTES) {
        xlog(XLOG_DEBUG, "%s: Document of %d bytes not read\n", FUNC, len);
        info->mm7status = MMSXML_MM7_FORMAT_CORRUPT;
        info->papstatus = MMSXML_PAP_BAD_REQUEST;
        return -1;
    }
    zorv::xml_parser_init_once();
    // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR or
    // XML_PARSE_HUGE: nothing is loaded from outside and the parser's
    // limits hold.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        info->mm7status = MMSXML_MM7_FORMAT_CORRUPT;
        info->papstatus = MMSXML_PAP_BAD_REQUEST;
        return -1;
    }
    // Recovery mode is not among the options, so a document that is not well-formed yields no tree
    // rather than a partial one.
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, buf, len, nullptr, nullptr, options);
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
    if (!root) {
        // The error belongs to the context, so the context may be freed only after the message is
        // logged. libxml2's messages normally end in a newline, which is why the format has none
        // and the fallback text brings its own.
        xmlErrorPtr err = xmlCtxtGetLastError(ctxt);
        xlog(XLOG_DEBUG, "%s: Not an XML document: %s", FUNC,
             err && err->message ? err->message : "no root element\n");
        if (doc)
            xmlFreeDoc(doc);
        xmlFreeParserCtxt(ctxt);
        info->mm7status = MMSXML_MM7_FORMAT_CORRUPT;
        info->papstatus = MMSXML_PAP_BAD_REQUEST;
        return -1;
    }
    // The tree does not depend on the context once it is parsed, so it can be freed before the
    // readers run.
    xmlFreeParserCtxt(ctxt);
    // Lives on this stack frame and is shared by all the readers of this document, so that many
    // small texts draw on the same allowance as one large one.
    zorv::XmlTextBudget budget{MMSXML_MAX_BYTES};
    doc->_private = &budget;

    read_papversion(doc, info);
    // Read once, before any reader runs, so that all the periods computed from one document count
    // from the same instant.
    info->now = xgetsecs2(FUNC);

    // A root element outside the four names below is logged but is not a failure: 0 is returned
    // and no message is created.
    int rc = 0;
    if (named(root, "Envelope"))
        rc = mms_parse_envelope(doc, root, info);
    else if (named(root, "pap"))
        rc = mms_parse_pap(doc, root, info);
    else if (named(root, "si"))
        rc = mms_parse_si(doc, root, info);
    else if (named(root, "sl"))
        rc = mms_parse_sl(doc, root, info);
    else
        xlog(XLOG_DEBUG, "%s: Root element %s not read\n", FUNC,
             reinterpret_cast<const char *>(root->name));
    // The budget is a local variable, so the document must not keep pointing at it.
    doc->_private = nullptr;
    xmlFreeDoc(doc);
    return rc;
}

// ---- SOAP --------------------------------------------------------------------------

int mms_parse_envelope(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    // Children are read in document order, so a Header ahead of the Body has its TransactionID in
    // info by the time the request takes it over.
    return read_children(doc, node, info,
                         {{"Header", mms_parse_header}, {"Body", mms_parse_body}});
}

int mms_parse_header(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || !named(c, "TransactionID"))
            continue;
        std::string id = text_trimmed(doc, c);
        // A TransactionID that is present but empty fails the read; one that is absent is
        // accepted. If there are several, the last one counts.
        if (id.empty())
            return empty_required(info, c);
        set_string(&info->transactionid, id);
    }
    return 0;
}

int mms_parse_body(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    // Marks that nothing has been recognized yet; tested after the loop.
    info->messagetype = -1;
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (named(c, "SubmitReq") || named(c, "DeliverReq")) {
            // Must be set before the request is read, because mms_parse_submit_and_deliver_req
            // uses it as the new message's type and as the entry's subtype.
            info->messagetype =
                named(c, "SubmitReq") ? MMSXML_MM7_SUBMITREQ : MMSXML_MM7_DELIVERREQ;
            if (mms_parse_submit_and_deliver_req(doc, c, info) < 0)
                return -1;
        } else if (named(c, "SubmitRsp") || named(c, "DeliverRsp")) {
            // A DeliverRsp answers the DeliverReq a connector sends as a
            // relay: its Status is the outcome of that send, which would
            // otherwise read as an unsupported operation and fail a
            // delivery the peer accepted.
            if (mms_parse_submitrsp(doc, c, info) < 0)
                return -1;
            info->messagetype = MMSXML_MM7_SUBMITRSP;
        } else if (named(c, "Fault")) {
            // A fault is reported as a kind of reply: the caller sees the same message type as for
            // a SubmitRsp and tells the two apart by mm7status.
            if (mms_parse_fault(doc, c, info) < 0)
                return -1;
            info->messagetype = MMSXML_MM7_SUBMITRSP;
        }
    }
    if (info->messagetype == -1) {
        xlog(XLOG_DEBUG, "%s: No request or reply in the Body\n", FUNC);
        // The return value is still 0 here, so a caller has to check mm7status as well as the
        // result.
        info->mm7status = MMSXML_MM7_UNSUPPORTED_OPERATION;
    }
    return 0;
}

// Status and MessageID may come in either order and both may be absent; a field whose element is
// missing keeps the value it had.
int mms_parse_submitrsp(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (named(c, "Status")) {
            if (mms_parse_status(doc, c, info) < 0)
                return -1;
        } else if (named(c, "MessageID")) {
            std::string id = text_trimmed(doc, c);
            if (id.empty())
                return empty_required(info, c);
            set_string(&info->messageid, id);
        }
    }
    return 0;
}

int mms_parse_status(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (named(c, "StatusCode")) {
            std::string code = text_trimmed(doc, c);
            if (code.empty())
                return empty_required(info, c);
            // Read as decimal whatever the leading zeros; text without digits gives 0.
            info->mm7status = number(code, 10);
        } else if (named(c, "StatusText")) {
            // Unlike the code, an empty text is accepted and stored as an empty string.
            set_string(&info->statustext, text_trimmed(doc, c));
        }
    }
    return 0;
}

int mms_parse_fault(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        std::string text = text_trimmed(doc, c);
        if (named(c, "faultcode")) {
            // The prefix is part of the text here, not of an element name, so it has to be
            // compared literally. Any other fault code leaves mm7status as it is.
            if (text == "env:Client" || text == "SOAP-ENV:Client")
                info->mm7status = MMSXML_MM7_CLIENT_ERROR;
        } else if (named(c, "faultstring")) {
            xlog(XLOG_DEBUG, "%s: SOAP Fault %s\n", FUNC, text.c_str());
            // Some faults carry a status number as their string. Base 0 accepts hexadecimal too:
            // "0x7D0" and "2000" both give 2000. When this follows a faultcode in the document, it
            // replaces the status set there.
            if (!text.empty() && text[0] >= '0' && text[0] <= '9')
                info->mm7status = number(text, 0);
        }
    }
    return 0;
}

// ---- MM7 requests --------------------------------------------------------------------

int mms_parse_submit_and_deliver_req(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    // The second request in a Body fails here, since info->mms is already set by the first.
    mms_t *mms = new_message(info, info->messagetype, QAP_MSGTYPE_MMS);
    if (!mms) {
        info->mm7status = MMSXML_MM7_FORMAT_CORRUPT;
        return -1;
    }
    qe_option_replaceint(info->qe, QAP_OPTION_MSGSUBTYPE, info->messagetype);
    if (info->transactionid) {
        // The string changes owner instead of being copied. Nulling info's pointer is what keeps
        // mms_parseinfo_free_texts from freeing it a second time.
        zorv_free(mms->transactionid);
        mms->transactionid = info->transactionid;
        info->transactionid = nullptr;
    }
    Request req;
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && request_element(doc, c, info, req) < 0)
            return -1;
    }
    // Done after the loop so that the order of TimeStamp and ExpiryDate in the document does not
    // matter.
    if (req.have_expiry)
        return request_expiry(info, req);
    return 0;
}

int mms_parse_recipients(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        // Points info at one of the message's own lists; mms_parse_to then adds to it without
        // knowing which kind of recipient it reads.
        if (named(c, "To"))
            info->recipients = &info->mms->to;
        else if (named(c, "Cc"))
            info->recipients = &info->mms->cc;
        else if (named(c, "Bcc"))
            info->recipients = &info->mms->bcc;
        else
            continue;
        if (mms_parse_to(doc, c, info) < 0)
            return -1;
    }
    return 0;
}

int mms_parse_to(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        AddrKind kind = address_kind(c);
        if (kind == AddrKind::NONE)
            continue;
        std::string addr = text_trimmed(doc, c);
        // One empty address fails the whole request, with the address error instead of the general
        // format error.
        if (addr.empty()) {
            xlog(XLOG_DEBUG, "%s: Empty recipient %s\n", FUNC,
                 reinterpret_cast<const char *>(c->name));
            info->mm7status = MMSXML_MM7_ADDRESS_ERROR;
            return -1;
        }
        // Number and ShortCode values get the type suffix, so "12345" is stored as
        // "12345/TYPE=PLMN"; a mail address is stored unchanged.
        if (kind != AddrKind::EMAIL)
            addr += "/TYPE=PLMN";
        // This option belongs to the queue entry, not to the recipient, so a single short code
        // marks the whole entry.
        if (kind == AddrKind::SHORTCODE)
            qe_option_replaceint(info->qe, QAP_OPTION_DESTADDRTON, QAP_ADDRTON_SHORTCODE);
        xlog(XLOG_DEBUG2, "%s: To `%s'\n", FUNC, addr.c_str());
        mms_add_name(info->recipients, addr.data(), (int)addr.size());
    }
    return 0;
}

int mms_parse_senderidentification(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || !named(c, "SenderAddress"))
            continue;
        std::string from = text_trimmed(doc, c);
        // SenderAddress comes in two shapes: the address as direct text, or nested address
        // elements. With nested ones the direct text is only the blanks between them, which trims
        // to empty and leads to the other reader.
        if (from.empty()) {
            if (mms_parse_senderaddress(doc, c, info) < 0)
                return -1;
            continue;
        }
        set_string(&info->mms->from, from);
        xlog(XLOG_DEBUG2, "%s: From `%s'\n", FUNC, from.c_str());
    }
    return 0;
}

int mms_parse_senderaddress(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        AddrKind kind = address_kind(c);
        if (kind == AddrKind::NONE)
            continue;
        std::string from = text_trimmed(doc, c);
        // An empty sender is skipped, where an empty recipient would fail. If several hold a
        // value, the last one becomes the from address.
        if (from.empty())
            continue;
        set_string(&info->mms->from, from);
        xlog(XLOG_DEBUG2, "%s: From `%s'\n", FUNC, from.c_str());
        // A plain Number sets neither option.
        if (kind == AddrKind::SHORTCODE) {
            qe_option_replaceint(info->qe, QAP_OPTION_SOURCEADDRTON, QAP_ADDRTON_SHORTCODE);
        } else if (kind == AddrKind::EMAIL) {
            qe_option_replaceint(info->qe, QAP_OPTION_SOURCEADDRTON, QAP_ADDRTON_ALPHANUMERIC);
            qe_option_replaceint(info->qe, QAP_OPTION_SOURCEADDRTYPE, QAP_ADDRTYPE_EMAIL);
        }
    }
    return 0;
}

int mms_parse_content(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    std::string href;
    // Only the reference is read here, not the content itself. A Content element without href
    // fails, as there would be no way to find the part it means.
    if (!attribute(doc, node, "href", &href)) {
        xlog(XLOG_DEBUG, "%s: Missing contents!\n", FUNC);
        info->mm7status = MMSXML_MM7_FORMAT_CORRUPT;
        return -1;
    }
    // "cid:abc" stores "abc" as the content id; an href without that prefix is kept whole as the
    // content name.
    if (href.compare(0, 4, "cid:") == 0)
        set_string(&info->contentid, href.substr(4));
    else
        set_string(&info->contentname, href);
    xlog(XLOG_DEBUG2, "%s: Got contents in %s\n", FUNC, href.c_str());
    return 0;
}

int mms_parse_qos(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    std::string prio;
    // Without the attribute the message's priority stays as it is. The message must exist by now,
    // which mms_parse_pushmessage ensures before it reads children.
    if (attribute(doc, node, "priority", &prio))
        return mms_parse_priovalue(info, trim(prio).c_str());
    return 0;
}

// ---- PAP -------------------------------------------------------------------------------

int mms_parse_pap(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    std::string product;
    if (attribute(doc, node, "product-name", &product))
        xlog(XLOG_DEBUG2, "%s: PAP product-name %s\n", FUNC, product.c_str());
    // As in mms_parse_body, -1 means no known element was seen, but here that makes the call fail
    // instead of only setting a status.
    info->messagetype = -1;
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        int rc = 0;
        if (named(c, "push-message")) {
            // The type is set before the reader runs, so it is known to the caller even when the
            // reader fails.
            info->messagetype = MMSXML_PAP_PUSHMESSAGE;
            rc = mms_parse_pushmessage(doc, c, info);
        } else if (named(c, "push-response")) {
            info->messagetype = MMSXML_PAP_PUSHRESPONSE;
            rc = mms_parse_pushresponse(doc, c, info);
        } else if (named(c, "badmessage-response")) {
            info->messagetype = MMSXML_PAP_BADMESSAGERESPONSE;
            rc = mms_parse_result(doc, c, info);
        } else if (named(c, "cancel-message")) {
            // Cancel, status query and ccq messages are only identified; their contents are not
            // read.
            info->messagetype = MMSXML_PAP_CANCELMESSAGE;
        } else if (named(c, "resultnotification-message")) {
            info->messagetype = MMSXML_PAP_RESULTNOTIFICATION;
            rc = mms_parse_resultnotification(doc, c, info);
        } else if (named(c, "resultnotification-response")) {
            info->messagetype = MMSXML_PAP_RESULTNOTIFICATIONRESPONSE;
            rc = mms_parse_result(doc, c, info);
        } else if (named(c, "statusquery-message")) {
            info->messagetype = MMSXML_PAP_STATUSQUERY;
        } else if (named(c, "ccq-message")) {
            info->messagetype = MMSXML_PAP_CCQ;
        }
        if (rc < 0)
            return -1;
    }
    if (info->messagetype == -1) {
        xlog(XLOG_DEBUG, "%s: No known element in the PAP document\n", FUNC);
        info->papstatus = MMSXML_PAP_BAD_REQUEST;
        return -1;
    }
    return 0;
}

int mms_parse_pushmessage(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    std::string v;
    // Unsupported requests are turned down before new_message, so no message is left in the record
    // for them.
    if (attribute(doc, node, "replace-push-id", &v)) {
        xlog(XLOG_DEBUG, "%s: replace-push-id not supported\n", FUNC);
        info->papstatus = MMSXML_PAP_REPLACE_NOT_SUPPORTED;
        return -1;
    }
    if (attribute(doc, node, "ppg-notify-requested-to", &v))
        set_string(&info->dlrurl, v);
    if (attribute(doc, node, "progress-notes-requested", &v)) {
        xlog(XLOG_DEBUG, "%s: progress-notes-requested=%s not supported\n", FUNC, v.c_str());
        // Only "true" is refused; with any other value the push goes on.
        if (strcasecmp(trim(v).c_str(), "true") == 0) {
            info->papstatus = MMSXML_PAP_NOT_POSSIBLE;
            return -1;
        }
    }
    mms_t *mms = new_message(info, MMSXML_PAP_PUSHMESSAGE, QAP_MSGTYPE_MMS);
    if (!mms) {
        info->papstatus = MMSXML_PAP_BAD_REQUEST;
        return -1;
    }
    qe_option_replaceint(info->qe, QAP_OPTION_MSGSUBTYPE, MMS_M_SEND_REQ);
    if (attribute(doc, node, "push-id", &v))
        set_string(&mms->pushid, v);
    time_t t = 0;
    bool present = false;
    if (!pap_time(doc, node, "deliver-before-timestamp", info, &t, &present))
        return -1;
    // A deliver-before time already past gives a period of 0 and does not fail the push.
    if (present)
        qe_option_replaceint(info->qe, QAP_OPTION_VP, period_from(t, info->now));
    if (!pap_time(doc, node, "deliver-after-timestamp", info, &t, &present))
        return -1;
    if (present) {
        qe_option_replacetime(info->qe, QAP_OPTION_DELTIME, t);
        log_time("Deliver after", t);
    }
    // Must be set before the children are read, because mms_parse_address appends to this list.
    info->recipients = &mms->to;
    return read_children(doc, node, info,
                         {{"address", mms_parse_address}, {"quality-of-service", mms_parse_qos}});
}

int mms_parse_address(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    std::string addr;
    if (!attribute(doc, node, "address-value", &addr) || trim(addr).empty()) {
        xlog(XLOG_DEBUG, "%s: Missing contents!\n", FUNC);
        info->papstatus = MMSXML_PAP_BAD_REQUEST;
        return -1;
    }
    addr = trim(addr);
    // A value with an '@' or an explicit type is taken as complete. A bare "12345" becomes
    // "12345/TYPE=PLMN", the same form the MM7 recipients get.
    if (addr.find('@') == std::string::npos && addr.find("/TYPE=") == std::string::npos)
        addr += "/TYPE=PLMN";
    xlog(XLOG_DEBUG2, "%s: To `%s'\n", FUNC, addr.c_str());
    mms_add_name(info->recipients, addr.data(), (int)addr.size());
    return 0;
}

int mms_parse_pushresponse(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    std::string v;
    if (attribute(doc, node, "push-id", &v))
        set_string(&info->pushid, v);
    // The result is in a child element here, whereas mms_parse_pap hands the two other response
    // elements straight to mms_parse_result because they carry the attributes themselves.
    return read_children(doc, node, info, {{"response-result", mms_parse_result}});
}

int mms_parse_result(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    std::string v;
    // Each attribute is optional, and one that is missing leaves its field unchanged, so the
    // caller's starting value of papstatus shows through.
    if (attribute(doc, node, "code", &v))
        info->papstatus = number(trim(v), 10);
    if (attribute(doc, node, "desc", &v))
        set_string(&info->statustext, v);
    if (attribute(doc, node, "message-id", &v))
        set_string(&info->messageid, v);
    return 0;
}

int mms_parse_resultnotification(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    // Created as a delivery report, not as an MMS. The code, description and message id go into
    // info, while push id, sender and state go into the message.
    mms_t *mms = new_message(info, MMSXML_PAP_RESULTNOTIFICATION, QAP_MSGTYPE_DLR);
    if (!mms) {
        info->papstatus = MMSXML_PAP_BAD_REQUEST;
        return -1;
    }
    std::string v;
    if (attribute(doc, node, "code", &v))
        info->papstatus = number(trim(v), 10);
    if (attribute(doc, node, "desc", &v))
        set_string(&info->statustext, v);
    if (attribute(doc, node, "message-id", &v))
        set_string(&info->messageid, v);
    if (attribute(doc, node, "push-id", &v))
        set_string(&mms->pushid, v);
    if (attribute(doc, node, "sender-address", &v))
        set_string(&mms->from, v);
    if (attribute(doc, node, "message-state", &v)) {
        static const struct {
            const char *word;
            int status;
        } states[] = {{"delivered", QAP_STATUS_DELIVERED}, {"pending", QAP_STATUS_QUEUED},
                      {"rejected", QAP_STATUS_REJECTED},   {"undeliverable", QAP_STATUS_ORPHANED},
                      {"expired", QAP_STATUS_EXPIRED},     {"timeout", QAP_STATUS_EXPIRED},
                      {"aborted", QAP_STATUS_CANCELED},    {"cancelled", QAP_STATUS_CANCELED}};
        std::string state = trim(v);
        // Set before the search, so a state word missing from the table ends up as unknown.
        // Without the attribute the status is not touched at all.
        mms->status = QAP_STATUS_UNKNOWN;
        for (const auto &s : states) {
            // Several words share a status: "expired" and "timeout" both give QAP_STATUS_EXPIRED,
            // and both "aborted" and "cancelled" give QAP_STATUS_CANCELED.
            if (strcasecmp(state.c_str(), s.word) == 0) {
                mms->status = s.status;
                break;
            }
        }
    }
    info->recipients = &mms->to;
    return pap_addresses(doc, node, info);
}

// ---- SI and SL ---------------------------------------------------------------------------

int mms_parse_si(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    return read_children(doc, node, info, {{"indication", mms_parse_indication}});
}

int mms_parse_indication(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    std::string v;
    if (attribute(doc, node, "href", &v)) {
        set_string(&info->href, v);
        xlog(XLOG_DEBUG2, "%s: SI href %s\n", FUNC, v.c_str());
    }
    // The indication's text is stored untrimmed in contentname, the field that holds a content
    // file name for MM7, and it is stored even when empty.
    v = own_text(doc, node);
    set_string(&info->contentname, v);
    xlog(XLOG_DEBUG2, "%s: SI text %s\n", FUNC, v.c_str());
    return 0;
}

int mms_parse_sl(xmlDocPtr doc, xmlNodePtr node, parseinfo_t *info)
{
    std::string v;
    // An SL document has its link on the root element, so no children are walked; without an href
    // the read still succeeds and info->href is unchanged.
    if (attribute(doc, node, "href", &v)) {
        set_string(&info->href, v);
        xlog(XLOG_DEBUG2, "%s: SL href %s\n", FUNC, v.c_str());
    }
    return 0;
}

} // extern "C"
