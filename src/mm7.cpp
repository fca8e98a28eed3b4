/*
 * Encodes MM7 requests and their responses as SOAP text, and reads mail-style dates.
 * mms_encodesoap has envelope write the request XML, wraps it with the message's own parts in a
 * multipart tree and runs mime_encodepart over that tree to fill the caller's buffers.
 * mms_encodesoap_submitresp appends a bare envelope with a status code and its text, with no MIME
 * around it. Caller-supplied text goes through mm7_appendcdata or mm7_appendcdata2, which keep it
 * valid in XML. The one piece of changing state kept here between calls is the atomic counter
 * behind the ids of the main parts.
 */
#include "mm7.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "connector.h"
#include "connectoraddr.h"
#include "connectorutil.h"
#include "log.h"
#include "memory.h"
#include "mime.h"
#include "mm1.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "ssl.h"
#include "util.h"
#include "vbuf.h"

namespace {

const char SOAP_ENV_NS[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char XSD_NS[] = "http://www.w3.org/2001/XMLSchema";
const char XSI_NS[] = "http://www.w3.org/2001/XMLSchema-instance";

// Writes t as UTC with 'T' passed as the separator. The zone mark is left to the callers, which
// append "Z" or ".000Z" themselves.
void append_utc(vbuf_t *v, time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    vbuf_appendtm(v, &tm, 'T');
}

// ISO 8601 duration of a positive number of seconds: P[nD][T[nH][nM][nS]]
void append_duration(vbuf_t *v, long secs)
{
    // Splits the seconds into units, leaving out those that are zero. 90061 gives 1 day, 1 hour, 1
    // minute and 1 second, so "P1DT1H1M1S". Zero would leave a bare "P", which is no valid
    // duration, so envelope calls this for positive values alone.
    long days = secs / 86400, hours = secs / 3600 % 24, minutes = secs / 60 % 60,
         seconds = secs % 60;
    vbuf_append(v, "P");
    if (days) {
        vbuf_appendint(v, days);
        vbuf_append(v, "D");
    }
    // The "T" may stand only before a time unit: 86400 seconds must read "P1D", not "P1DT".
    if (hours || minutes || seconds)
        vbuf_append(v, "T");
    if (hours) {
        vbuf_appendint(v, hours);
        vbuf_append(v, "H");
    }
    if (minutes) {
        vbuf_appendint(v, minutes);
        vbuf_append(v, "M");
    }
    if (seconds) {
        vbuf_appendint(v, seconds);
        vbuf_append(v, "S");
    }
}

bool nonempty(const char *s)
{
    return s && *s;
}

bool nonempty(const vbuf_t *v)
{
    return v && v->len > 0;
}

// Writes the SenderIdentification block from the connector's ids and one sender address. The
// connector's own sender address option wins over the source address of the message. A null cc or
// connector is allowed and leaves the source address as the one possible content.
void sender_identification(connectorchild_t *cc, vbuf_t *v, QE *qe, const vbuf_t *sourceaddr)
{
    connector_t *connector = cc ? cc->connector : nullptr;
    const connconf_t *conf = connector_conf(connector);
    const char *vaspid = conf ? conf->vaspid : nullptr;
    const char *vasid = conf ? conf->vasid : nullptr;
    const char *senderaddress =
        connector ? connector_option_get(connector, QAP_OPTION_SENDERADDRESS) : nullptr;
    // With nothing to identify the sender by, the element is left out altogether instead of being
    // written empty.
    if (!vaspid && !vasid && !senderaddress && !nonempty(sourceaddr))
        return;
    vbuf_append(v, "      <SenderIdentification>\n");
    if (vaspid) {
        vbuf_append(v, "        <VASPID>");
        mm7_appendcdata(v, vaspid);
        vbuf_append(v, "</VASPID>\n");
    }
    if (vasid) {
        vbuf_append(v, "        <VASID>");
        mm7_appendcdata(v, vasid);
        vbuf_append(v, "</VASID>\n");
    }
    if (senderaddress) {
        int type = MMS_ADDRTYPE_NONE, len = 0;
        // Sets both the address type and the count of bytes to write; the append below uses that
        // len, not the full length of the option.
        mms_getaddrtype(senderaddress, &type, &len);
        // The tag follows type and length: a PLMN address of 6 characters or fewer is a ShortCode,
        // one of 7 is a Number. A type other than PLMN or e-mail falls back to Number too.
        const char *tag = type == MMS_ADDRTYPE_PLMN && len <= 6 ? "ShortCode"
                          : type == MMS_ADDRTYPE_EMAIL          ? "RFC2822Address"
                                                                : "Number";
        vbuf_append(v, "        <SenderAddress><");
        vbuf_append(v, tag);
        vbuf_append(v, ">");
        mm7_appendcdata2(v, senderaddress, len);
        vbuf_append(v, "</");
        vbuf_append(v, tag);
        vbuf_append(v, "></SenderAddress>\n");
    } else if (nonempty(sourceaddr)) {
        const char *sender = vbuf_notnull(sourceaddr);
        // Here the type of number decides the tag, not the length as for the configured address: 6
        // gives ShortCode, everything else Number.
        int ton = connector_getaddrton(connector, qe, CONN_ADDR_SOURCE, CONN_ADDR_OUT, sender);
        const char *tag = ton == 6 ? "ShortCode" : "Number";
        vbuf_append(v, "    <SenderAddress>\n          <");
        vbuf_append(v, tag);
        vbuf_append(v, " displayOnly=\"false\">");
        mm7_appendcdata2(v, sourceaddr->ptr, (int)sourceaddr->len);
        vbuf_append(v, "</");
        vbuf_append(v, tag);
        vbuf_append(v, ">\n        </SenderAddress>\n");
    }
    vbuf_append(v, "      </SenderIdentification>\n");
}

// The SOAP envelope of a request
void envelope(connectorchild_t *cc, vbuf_t *v, mms_t *mms, const char *subject,
              const vbuf_t *sourceaddr, const vbuf_t *destaddr)
{
    connector_t *connector = cc ? cc->connector : nullptr;
    const connconf_t *conf = connector_conf(connector);
    QE *qe = mms->qe;
    // The T-Mobile subprotocol changes two things below: TransactionID carries a default namespace
    // instead of the ns1 prefix and xsi:type, and the empty Cc and Bcc elements are left out.
    const bool tmobile = connector && connector->subprotocol == SUBPROTOCOL_TMOBILE;
    // Names the body element. The same variable closes it at the end, so the two tags cannot drift
    // apart.
    const char *kind = conf && conf->smscop == 2 ? "DeliverReq" : "SubmitReq";

    vbuf_append(v, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    vbuf_append(v, "<env:Envelope xmlns:env=\"");
    vbuf_append(v, SOAP_ENV_NS);
    vbuf_append(v, "\" xmlns:xsd=\"");
    vbuf_append(v, XSD_NS);
    vbuf_append(v, "\" xmlns:xsi=\"");
    vbuf_append(v, XSI_NS);
    vbuf_append(v, "\">\n  <env:Header>\n");
    vbuf_append(v, tmobile ? "   <TransactionID" : "   <ns1:TransactionID");
    vbuf_append(v, " env:mustUnderstand=\"1\" env:encodingStyle=\"\"");
    vbuf_append(v, tmobile ? " xmlns=\"" : " xsi:type=\"xsd:string\" xmlns:ns1=\"");
    connector_append_mm7ns(connector, v);
    vbuf_append(v, "\">");
    mm7_appendcdata(v, qe ? qe_id_s(qe) : "");
    vbuf_append(v, tmobile ? "</TransactionID>\n" : "</ns1:TransactionID>\n");
    vbuf_append(v, "  </env:Header>\n  <env:Body>\n");
    vbuf_append(v, "    <");
    vbuf_append(v, kind);
    vbuf_append(v, " xmlns=\"");
    connector_append_mm7ns(connector, v);
    vbuf_append(v, "\">\n");
    vbuf_append(v, "      <MM7Version>5.3.0</MM7Version>\n");
    const char *relay = qe_option_get(qe, QAP_OPTION_MMS_RELAY_SERVER_ID);
    if (relay) {
        vbuf_append(v, "      <MMSRelayServerID>");
        mm7_appendcdata(v, relay);
        vbuf_append(v, "</MMSRelayServerID>\n");
    }
    sender_identification(cc, v, qe, sourceaddr);

    vbuf_append(v, "      <Recipients>\n        <To>\n");
    const char *recipient = vbuf_notnull(destaddr);
    // An '@' anywhere in the recipient makes it a mail address; any other text, the empty one
    // included, is written as a number.
    if (strchr(recipient, '@')) {
        vbuf_append(v, "          <RFC2822Address>");
        mm7_appendcdata(v, recipient);
        vbuf_append(v, "</RFC2822Address>\n");
    } else {
        vbuf_append(v, "      <Number displayOnly=\"false\">");
        mm7_appendcdata(v, recipient);
        vbuf_append(v, "</Number>\n");
    }
    vbuf_append(v, "        </To>\n");
    if (!tmobile)
        vbuf_append(v, "        <Cc/>\n        <Bcc/>\n");
    vbuf_append(v, "      </Recipients>\n");

    // A send time stored with the entry takes precedence over the one from xgetsecs2. The value is
    // kept because an absolute expiry below is counted from the same moment as the TimeStamp.
    time_t stamp = qe_option_get(qe, QAP_OPTION_SENDERTS)
                       ? qe_option_gettime(qe, QAP_OPTION_SENDERTS, 0)
                       : xgetsecs2("mms_encodesoap");
    vbuf_append(v, "    <TimeStamp>");
    append_utc(v, stamp);
    vbuf_append(v, ".000Z</TimeStamp>\n");
    const bool usedeltime = connector_getflags(connector, 0) & CONN_F_USEDELTIME;
    // The default of -1 tells an entry without a delivery time from a real time, which may be 0 or
    // more. CONN_F_USEDELTIME suppresses the element even when a time is set.
    time_t deltime = qe_option_gettime(qe, QAP_OPTION_DELTIME, -1);
    if (!usedeltime && deltime >= 0) {
        vbuf_append(v, "      <EarliestDeliveryTime>");
        append_utc(v, deltime);
        vbuf_append(v, "Z</EarliestDeliveryTime>\n");
    }
    int vp = connector_get_vp(connector, qe);
    if (vp > 0) {
        vbuf_append(v, "      <ExpiryDate>");
        // A validity up to and including the limit is sent as a duration, so 3600 within it
        // becomes "PT1H". A longer one is sent as a date, the time stamp plus vp seconds. Zero or
        // negative validity writes no ExpiryDate.
        if (vp > MM7_MAX_RELATIVE_EXPIRY) {
            append_utc(v, stamp + vp);
            vbuf_append(v, "Z");
        } else {
            append_duration(v, vp);
        }
        vbuf_append(v, "</ExpiryDate>\n");
    }
    vbuf_append(v, "      <DeliveryReport>false</DeliveryReport>\n");
    vbuf_append(v, "  <ReadReply>false</ReadReply>\n");
    // only the low and high words are written: normal is the default, and
    // a value outside the table has no word at all
    if (mms->priority == 128 || mms->priority == 130) {
        // The table starts at priority 128, so 128 reads entry 0 and 130 reads entry 2.
        vbuf_append(v, "      <Priority>");
        mm7_appendcdata(v, mms_priorities[mms->priority - 128]);
        vbuf_append(v, "</Priority>\n");
    }
    if (subject) {
        vbuf_append(v, "      <Subject>");
        mm7_appendcdata(v, subject);
        vbuf_append(v, "</Subject>\n");
    }
    vbuf_append(v, "  <DistributionIndicator>false</DistributionIndicator>\n");
    // The href must name the content id that mms_encodesoap gives the part with the message's
    // contents, "mmsbody". Change both together or the reference points at nothing.
    vbuf_append(v, "   <Content allowAdaptations=\"true\" href=\"cid:mmsbody\"");
    vbuf_append(v, "/>\n    </");
    vbuf_append(v, kind);
    vbuf_append(v, ">\n  </env:Body>\n</env:Envelope>");
}

// Content ids of the main parts: unique within the process
std::atomic<unsigned long> main_part_counter{0};

// Joins the process id and the next counter value: in process 4711 the first call gives "4711.1".
// The process id keeps apart processes running side by side on a host, whose counters all start at
// zero.
std::string main_part_id()
{
    return std::to_string((long)getpid()) + "." + std::to_string(++main_part_counter);
}

// A list of the message's parts that does not own them: freeing the
// temporary part that carries it leaves them with the message.
pbuf_t *borrowed_parts(const mms_t *mms)
{
    // PBUF_NOFREE is what makes the list a borrower. With a freeing callback here, releasing the
    // temporary tree would destroy parts the message still holds.
    pbuf_t *list = pbuf_create(8, 8, PBUF_NOFREE);
    pbuf_t *parts = mms && mms->body ? mms->body->parts : nullptr;
    // A message without a body or parts gives an empty list, and null entries are skipped.
    for (int i = 0; parts && i < pbuf_size(parts); i++)
        if (void *p = pbuf_getat(parts, i))
            pbuf_append(list, p);
    return list;
}

// The multipart carrying the message's parts: related with the SMIL part
// as its start when there is one, else mixed (no content type of its own)
mimepart_t *content_part(mms_t *mms, const char *id)
{
    pbuf_t *parts = mms && mms->body ? mms->body->parts : nullptr;
    mimepart_t *smil = parts ? mime_findsmil(parts) : nullptr;
    // The SMIL part's name serves as the start value, with an empty string standing in for a
    // missing name.
    mimepart_t *part = smil ? mimepart_create(nullptr, id, nullptr, smil->name ? smil->name : "",
                                              "application/smil", nullptr, nullptr)
                            : mimepart_create(nullptr, id, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
    part->parts = borrowed_parts(mms);
    return part;
}

// month names of RFC 822, matched without case
const char *const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The offset east of UTC in seconds of an RFC 822 zone word; an unknown
// word reads as UTC.
long zone_offset(const char *zone)
{
    static const struct {
        const char *name;
        int hours;
    } names[] = {{"GMT", 0},  {"UT", 0},   {"UTC", 0},  {"Z", 0},   {"EST", -5},
                 {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6},
                 {"PST", -8}, {"PDT", -7}};
    // A numeric zone needs a sign and exactly four digits. "-0530" gives 5 * 3600 + 30 * 60 =
    // 19800, returned as -19800. Text of another shape, such as "+1", goes on to the name table.
    if ((zone[0] == '+' || zone[0] == '-') && strlen(zone) == 5 &&
        strspn(zone + 1, "0123456789") == 4) {
        long hh = (zone[1] - '0') * 10 + (zone[2] - '0');
        long mm = (zone[3] - '0') * 10 + (zone[4] - '0');
        long off = hh * 3600 + mm * 60;
        return zone[0] == '-' ? -off : off;
    }
    for (const auto &n : names)
        if (strcasecmp(zone, n.name) == 0)
            return n.hours * 3600L;
    return 0;
}

// The length (2 to 4) of the well-formed UTF-8 sequence at s of a
// character XML 1.0 can carry, with its code point; 0 when the bytes are
// no such sequence (overlong forms, surrogates, U+FFFE and U+FFFF, cut
// sequences).
size_t utf8_char(const unsigned char *s, size_t n, unsigned *cp)
{
    size_t len;
    unsigned min;
    // C0 and C1 are left out because they could start only overlong forms; the range F0 to F4
    // further down ends where code points would pass 0x10FFFF.
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        len = 2;
        min = 0x80;
        *cp = s[0] & 0x1Fu;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        len = 3;
        min = 0x800;
        *cp = s[0] & 0x0Fu;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        len = 4;
        min = 0x10000;
        *cp = s[0] & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop, which reads len bytes: a sequence cut off by the end of the text
    // is refused here without reading past it.
    if (n < len)
        return 0;
    for (size_t k = 1; k < len; k++) {
        // Each following byte must have the form 10xxxxxx and adds its low six bits to the code
        // point.
        if ((s[k] & 0xC0) != 0x80)
            return 0;
        *cp = (*cp << 6) | (s[k] & 0x3Fu);
    }
    // Comparing with min catches the overlong forms that the first byte does not show: E0 80 80
    // decodes to 0, below 0x800.
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF) || *cp == 0xFFFE ||
        *cp == 0xFFFF)
        return 0;
    return len;
}

} // namespace

extern "C" {

// Appends len bytes of text as XML character data; a negative len means the text ends at its NUL.
// Plain stretches go to vbuf_appendcdata2 in one piece, and the loop steps in just for multibyte
// characters and control characters. "a", E2 82 AC, "b" comes out as "a&#x20AC;b".
void mm7_appendcdata2(vbuf_t *vbuf, const char *text, int len)
{
    if (!vbuf || !text)
        return;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t n = len < 0 ? strlen(text) : (size_t)len;
    // Start of the stretch not yet written. Bytes from run up to i are pending, so each special
    // case must flush them before its own output and then move run past what it consumed, or text
    // would be lost or doubled.
    size_t run = 0;
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        unsigned cp = 0;
        // Entries hold UTF-8 text (subjects, names): a character of
        // several bytes is one reference to its code point, since a
        // reference per byte would read back as other characters. Other
        // bytes above 127 stay references of their own byte.
        size_t seq = c >= 0x80 ? utf8_char(p + i, n - i, &cp) : 0;
        if (seq) {
            vbuf_appendcdata2(vbuf, text + run, (int)(i - run));
            // The longest reference, "&#x10FFFF;", takes 10 characters and the terminator, so 16
            // bytes are enough. It is added with plain vbuf_append so that its ampersand goes out
            // as it is.
            char ref[16];
            snprintf(ref, sizeof ref, "&#x%X;", cp);
            vbuf_append(vbuf, ref);
            i += seq;
            run = i;
            continue;
        }
        // XML 1.0 cannot carry these control characters, even as references, so each becomes "?".
        // Tab, line feed and carriage return are permitted and stay in the run. A NUL inside an
        // explicit len is replaced as well.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            vbuf_appendcdata2(vbuf, text + run, (int)(i - run));
            vbuf_append(vbuf, "?");
            run = i + 1;
        }
        i++;
    }
    // Flushes what is left after the last special character, which is the whole text when there
    // was none.
    vbuf_appendcdata2(vbuf, text + run, (int)(n - run));
}

void mm7_appendcdata(vbuf_t *vbuf, const char *text)
{
    mm7_appendcdata2(vbuf, text, -1);
}

// Appends the schema folder followed by the connector's configured interface version, or the
// default version if none is set. Header and body both take their namespace from here, so they
// agree within an envelope.
void connector_append_mm7ns(connector_t *connector, vbuf_t *vbuf)
{
    const connconf_t *conf = connector_conf(connector);
    const char *version = conf && conf->interfaceversion_str ? conf->interfaceversion_str
                                                             : MM7_DEFAULT_INTERFACEVERSION;
    vbuf_append(vbuf, MM7_SCHEMA_FOLDER);
    mm7_appendcdata(vbuf, version);
}

// Initialises boundary and fills it with the given default, or with a generated mark when that is
// null or empty. The caller releases the contents, as mms_encodesoap does with vbuf_freeptr.
void mms_set_boundary(vbuf_t *boundary, const char *defaultBoundary)
{
    vbuf_init(boundary);
    if (nonempty(defaultBoundary)) {
        vbuf_append(boundary, defaultBoundary);
        return;
    }
    // "Mark.", a process id, "_" and a 64-bit number of up to 20 digits come to fewer than 50
    // characters, so the mark is not cut.
    char made[64];
    snprintf(made, sizeof made, "Mark.%ld_%llu", (long)getpid(),
             (unsigned long long)ssl_random());
    vbuf_append(boundary, made);
}

// Builds a temporary tree: a main part holding first the SOAP part, then the content part with the
// message's parts. The tree is encoded into headers and vbuf and freed again, while the message
// keeps its parts. Nothing is written if headers, vbuf or mms is null; cc may be null.
void mms_encodesoap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *vbuf, mms_t *mms,
                    const char *subject, vbuf_t *sourceaddr, vbuf_t *destaddr)
{
    if (!headers || !vbuf || !mms)
        return;
    connector_t *connector = cc ? cc->connector : nullptr;
    const connconf_t *conf = connector_conf(connector);

    vbuf_t *soap = vbuf_create(4096, 1024);
    envelope(cc, soap, mms, subject, sourceaddr, destaddr);

    // The start value "<mm7-submit>" has to match the id of the SOAP part added below, since a
    // receiver finds the root of a multipart/related body by it.
    mimepart_t *main = mimepart_create(nullptr, main_part_id().c_str(), nullptr, "<mm7-submit>",
                                       "text/xml", nullptr, nullptr);
    // This list owns its entries, unlike the one in content_part: mimemail_freepart is run on both
    // children when main is freed.
    main->parts = pbuf_create(2, 2, mimemail_freepart);
    // The SOAP buffer is handed to this part and is not freed separately in this function.
    pbuf_append(main->parts,
                mimepart_create("text/xml", "mm7-submit", nullptr, nullptr, nullptr, soap, nullptr));
    pbuf_append(main->parts, content_part(mms, "mmsbody"));
    xlog(XLOG_DEBUG2, "%s: Found %d parts\n", cc ? cc->nameno : "mms_encodesoap",
         pbuf_size(main->parts));

    vbuf_t boundary;
    vbuf_init0(&boundary);
    mms_set_boundary(&boundary, conf ? conf->mimeboundary : nullptr);
    // mi holds pointers to info and boundary, so both have to stay alive until mime_encodepart has
    // returned.
    mime_conninfo_t info{};
    mimeinfo_t mi{};
    mi.headers = headers;
    mi.vbuf = vbuf;
    mi.boundary = &boundary;
    mi.cc = mime_conninfo_from_instance(cc, &info) ? &info : nullptr;
    mime_encodepart(main, &mi);
    // These lines are appended after encoding, each ending in CRLF, so they follow whatever the
    // encoder has put into headers.
    vbuf_append(headers, "Accept: application/soap+xml, application/dime, multipart/related, "
                         "text/*\r\n");
    vbuf_append(headers, "UserAgent: ZORV\r\n");
    vbuf_append(headers, "Cache-Control: no-cache\r\n");
    vbuf_append(headers, "Pragma: no-cache\r\n");
    vbuf_append(headers, "SOAPAction: \"\"\r\n");
    vbuf_freeptr(&boundary);
    // Frees the whole tree in one call. The message's parts survive because content_part lists
    // them through borrowed_parts.
    mimemail_freepart(main);
}

// Appends the response envelope to vbuf. A null transaction is answered with "0" and a null
// mm7version with "5.6.0"; the namespace still follows the connector's configuration, not
// mm7version.
void mms_encodesoap_submitresp(connectorchild_t *cc, vbuf_t *vbuf, int mtype,
                               const char *transaction, const char *messageid, int status,
                               const char *mm7version)
{
    if (!vbuf)
        return;
    connector_t *connector = cc ? cc->connector : nullptr;
    // Type 135 is answered as DeliverRsp, any other as SubmitRsp. The same test below keeps
    // MessageID out of a DeliverRsp even when the caller passes one.
    const char *tag = mtype == 135 ? "DeliverRsp" : "SubmitRsp";
    // The size must match the 40 bytes that mm7_getstatustext assumes for its output.
    char text[40];
    mm7_getstatustext(status, text);
    vbuf_append(vbuf, "<?xml version=\"1.0\"?>\n<env:Envelope xmlns:env=\"");
    vbuf_append(vbuf, SOAP_ENV_NS);
    vbuf_append(vbuf, "\">\n  <env:Header>\n   <mm7:TransactionID\n    xmlns:mm7=\"");
    connector_append_mm7ns(connector, vbuf);
    vbuf_append(vbuf, "\"\n    env:mustUnderstand=\"1\">");
    mm7_appendcdata(vbuf, transaction ? transaction : "0");
    vbuf_append(vbuf, "</mm7:TransactionID>\n  </env:Header>\n  <env:Body>\n    <");
    vbuf_append(vbuf, tag);
    vbuf_append(vbuf, " xmlns=\"");
    connector_append_mm7ns(connector, vbuf);
    vbuf_append(vbuf, "\">\n      <MM7Version>");
    mm7_appendcdata(vbuf, mm7version ? mm7version : "5.6.0");
    vbuf_append(vbuf, "</MM7Version>\n      <Status>\n        <StatusCode>");
    vbuf_appendint(vbuf, status);
    vbuf_append(vbuf, "</StatusCode>\n        <StatusText>");
    mm7_appendcdata(vbuf, text);
    vbuf_append(vbuf, "</StatusText>\n      </Status>\n");
    if (mtype != 135 && messageid) {
        vbuf_append(vbuf, "      <MessageID>");
        mm7_appendcdata(vbuf, messageid);
        vbuf_append(vbuf, "</MessageID>\n");
    }
    vbuf_append(vbuf, "    </");
    vbuf_append(vbuf, tag);
    vbuf_append(vbuf, ">\n  </env:Body>\n</env:Envelope>");
}

// Looks the code up by exact match, so 2999 gives "Unknown" and not the text of 2000. statustext
// must have room for 40 bytes, since the function cannot see its size; a null pointer is ignored.
void mm7_getstatustext(int status, char *statustext)
{
    static const struct {
        int code;
        const char *text;
    } texts[] = {{1000, "Success"},
                 {1100, "Partial Success"},
                 {2000, "Client Error"},
                 {2001, "Operation Restricted"},
                 {2002, "Address Error"},
                 {2003, "Address Not Found"},
                 {2004, "Multimedia Content Refused"},
                 {2005, "Messageid Not Found"},
                 {2006, "Linkedid Not Found"},
                 {2007, "Message Format Corrupt"},
                 {3000, "Server Error"},
                 {3001, "Not Possible"},
                 {3002, "Message Rejected"},
                 {3003, "Multiple Addresses Not Supported"},
                 {4000, "General Service Error"},
                 {4001, "Improper Identification"},
                 {4002, "Unsupported Version"},
                 {4003, "Unsupported Operation"},
                 {4004, "Validation Error"},
                 {4005, "Service Error"},
                 {4006, "Service Unavailable"},
                 {4007, "Service Denied"}};
    if (!statustext)
        return;
    const char *text = "Unknown";
    // The loop runs on after a match, which is harmless while each code appears once in the table;
    // with a duplicate the later text would win.
    for (const auto &t : texts)
        if (t.code == status)
            text = t.text;
    // The longest text has 32 characters, so all fit. A new one of more than 39 would be cut here.
    snprintf(statustext, 40, "%s", text);
}

// Maps the word, matched without case, to its number: "auto" to 131, "advertisement" to 129,
// "informational" to 130. A null or any other word sets 128, so the class is set on every call.
void mms_setmessageclass_value(mms_t *mms, const char *value)
{
    int b = 128;
    if (value && strcasecmp(value, "auto") == 0)
        b = 131;
    else if (value && strcasecmp(value, "advertisement") == 0)
        b = 129;
    else if (value && strcasecmp(value, "informational") == 0)
        b = 130;
    mms_setmessageclass(mms, b);
}

// Turns a date such as "Fri, 02 Jan 1970 00:00:00 +0100" into UTC seconds, here 86400 - 3600 =
// 82800. Failure is reported as 0, which callers cannot tell from the epoch itself.
time_t mm7_parsedate(const char *value)
{
    if (!value)
        return 0;
    // Each size is one more than the width in the sscanf format, leaving room for the terminator.
    // Change the two together.
    char weekday[11] = "", month[11] = "", zone[21] = "";
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    int n = sscanf(value, "%10[^,], %d %10s %d %d:%d:%d %20s", weekday, &day, month, &year, &hour,
                   &minute, &second, zone);
    // All eight fields are required. A date without the weekday and its comma stops after the
    // first field and is refused. The weekday is read but not compared with the date.
    if (n != 8) {
        xlog(XLOG_DEBUG, "%s: read %d items of `%s': %s %d %s %d %d:%d:%d %s\n", "mm7_parsedate",
             n, value, weekday, day, month, year, hour, minute, second, zone);
        return 0;
    }
    // years outside what a date of the Internet carries are refused rather
    // than carried into the arithmetic
    if (year < 1 || year > 9999)
        return 0;
    struct tm tm {};
    for (int i = 0; i < 12; i++)
        if (strcasecmp(month, MONTHS[i]) == 0)
            tm.tm_mon = i;
    tm.tm_mday = day;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, so the process's local time zone has no influence. Its -1
    // marks an error and is turned into 0.
    time_t t = timegm(&tm);
    if (t == (time_t)-1)
        return 0;
    // A zone east of UTC is ahead of it, so its positive offset is subtracted: midnight at +0100
    // is 23:00 UTC of the day before.
    return t - zone_offset(zone);
}

} // extern "C"
