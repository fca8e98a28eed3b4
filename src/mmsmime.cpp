/*
 * Writes MMS messages as MIME mail and as the XML documents of WAP push access (PAP). A push
 * becomes a multipart/related body: the PAP document comes first, then the message with its own
 * mail-style headers. A delivery report becomes a bare XML document. The MIME encoders build a
 * temporary tree of mimepart_t, let mime_encodepart fill separate header and body buffers, and
 * free the tree, while the message's own parts are just lent to it. Replies to incoming PAP
 * requests go straight into the caller's buffer, with the status wording taken from a fixed table.
 */
#include "mmsmime.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "connector.h"
#include "connectorout.h"
#include "connectorutil.h"
#include "log.h"
#include "memory.h"
#include "mm1.h"
#include "mm7.h"
#include "qap.h"
#include "queue.h"
#include "rfc822.h"
#include "util.h"
#include "vbuf.h"

namespace {

// Writes no zone letter: each caller adds the Z together with the closing quote of its attribute.
void append_utc(vbuf_t *v, time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    vbuf_appendtm(v, &tm, 'T');
}

// A list of the message's parts that does not own them: freeing the
// temporary part that carries it leaves them with the message.
pbuf_t *borrowed_parts(pbuf_t *parts)
{
    // A null parts gives an empty list rather than null, and null slots are left out.
    pbuf_t *list = pbuf_create(8, 8, PBUF_NOFREE);
    for (int i = 0; parts && i < pbuf_size(parts); i++)
        if (void *p = pbuf_getat(parts, i))
            pbuf_append(list, p);
    return list;
}

// A null message and a message without a body both come out as null, which the callers treat as a
// message with no parts.
pbuf_t *message_parts(const mms_t *mms)
{
    return mms && mms->body ? mms->body->parts : nullptr;
}

void add_field(pbuf_t *headers, const char *key, const char *value)
{
    pbuf_append(headers, rfc822_headerfield_create(key, value));
}

// The priority word of the entry's PRIORITY; NULL for a value without one
const char *priority_word(const QE *qe)
{
    // An entry without PRIORITY reads as 0 and so gets medium. The numbers are not a ranking: 1 is
    // high and 2 is low.
    switch (qe_option_getint(qe, QAP_OPTION_PRIORITY, 0)) {
    case 0:
        return "medium";
    case 1:
        return "high";
    case 2:
        return "low";
    default:
        return nullptr;
    }
}

struct ResultState {
    int code;
    const char *state;
};

// Code and message-state of a result notification by message status
ResultState result_state(int status)
{
    // Several statuses share a code and differ just in the word: 5 gives 2001 expired and 6 gives
    // 2001 rejected. A status outside 1 to 10, such as the 0 read when the entry has no STATUS,
    // ends as 2001 undeliverable, whereas 9 gives 2000 with that same word.
    switch (status) {
    case 1:
        return {1000, "delivered"};
    case 2:
    case 8:
    case 10:
        return {1001, "pending"};
    case 3:
        return {2000, "rejected"};
    case 4:
    case 7:
        return {2001, "aborted"};
    case 5:
        return {2001, "expired"};
    case 6:
        return {2001, "rejected"};
    case 9:
        return {2000, "undeliverable"};
    default:
        return {2001, "undeliverable"};
    }
}

// Opens the root element only; the caller has to write the closing pap tag after its content.
void open_pap(vbuf_t *v)
{
    vbuf_append(v, "<pap product-name=\"" PAP_PRODUCT_NAME "\">\n");
}

const char *cc_label(const connectorchild_t *cc, const char *fn)
{
    return cc && cc->nameno ? cc->nameno : fn;
}

} // namespace

extern "C" {

// Appends the headers, an empty line and the encoded body to vbuf. A null mms, or one without a
// body, still yields a container, with no parts in it.
void mms_encodemime(vbuf_t *vbuf, mms_t *mms, const char *defaultBoundary)
{
    if (!vbuf)
        return;
    vbuf_t boundary, headers, body;
    vbuf_init0(&boundary);
    vbuf_init0(&headers);
    vbuf_init0(&body);
    // mi keeps a pointer to this buffer, so the boundary must be set before mime_encodepart runs
    // and freed after it.
    mms_set_boundary(&boundary, defaultBoundary);
    pbuf_t *parts = message_parts(mms);
    mimepart_t *smil = parts ? mime_findsmil(parts) : nullptr;
    mimepart_t *main =
        smil ? mimepart_create(nullptr, nullptr, nullptr, smil->name ? smil->name : "",
                               "application/smil", nullptr, nullptr)
             : mimepart_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    main->parts = borrowed_parts(parts);
    mimeinfo_t mi{};
    // One call of mime_encodepart fills both headers and body, so each needs a buffer of its own
    // until they are joined in order below.
    mi.headers = &headers;
    mi.vbuf = &body;
    mi.boundary = &boundary;
    mime_encodepart(main, &mi);
    xlog(XLOG_DEBUG2, "%s: Got headers: %s\n", "mms_encodemime", vbuf_notnull(&headers));
    vbuf_appendbuf(vbuf, &headers);
    // This empty line ends the header block; without it a mail reader would take the body for more
    // headers.
    vbuf_append(vbuf, "\r\n");
    xlog(XLOG_DEBUG2, "%s: Got data: %.1024s\n", "mms_encodemime", vbuf_notnull(&body));
    vbuf_appendbuf(vbuf, &body);
    // Frees main and its list but not the parts in the list, which borrowed_parts only lent.
    mimemail_freepart(main);
    vbuf_freeptr(&body);
    vbuf_freeptr(&headers);
    vbuf_freeptr(&boundary);
}

// The fixed 1.0 prologue of documents that start here; mms_encodepap_reply writes its own, since a
// reply carries a version chosen by its caller.
void pap_append_versioninfo(vbuf_t *vbuf)
{
    vbuf_append(vbuf, "<?xml version=\"1.0\"?>\n"
                      "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\"\n"
                      " \"" PAP_DTD_FOLDER "pap_1.0.dtd\">\n");
}

// Appends just the suffix: the caller has put the address into vbuf beforehand. An address classed
// as PLMN makes vbuf end in /TYPE=PLMN, while a mail address stays bare. An address that already
// contains /TYPE is left as it is, so it does not get a second suffix.
void mms_ensureaddrtype(vbuf_t *vbuf, const char *address)
{
    if (!vbuf || !address || strstr(address, "/TYPE"))
        return;
    int type = MMS_ADDRTYPE_NONE, len = 0;
    mms_getaddrtype(address, &type, &len);
    switch (type) {
    case MMS_ADDRTYPE_IPV4:
        vbuf_append(vbuf, "/TYPE=IPV4");
        break;
    case MMS_ADDRTYPE_IPV6:
        vbuf_append(vbuf, "/TYPE=IPV6");
        break;
    case MMS_ADDRTYPE_PLMN:
        vbuf_append(vbuf, "/TYPE=PLMN");
        break;
    case MMS_ADDRTYPE_EMAIL:
        break;
    default:
        // Without a recognised type, an address with no @ in its first len bytes is taken as a
        // phone number; one with an @ is handled like a mail address.
        if (!memchr(address, '@', (size_t)len))
            vbuf_append(vbuf, "/TYPE=PLMN");
        break;
    }
}

// Writes one push-message element into pap, whose root the caller opens before and closes after.
// The optional attributes have to be written before the bracket that ends the tag, so times and
// notify address come first and the address element follows.
void mms_encodepap_pushmessage(connectorchild_t *cc, mms_t *mms, vbuf_t *pap, vbuf_t *destaddr,
                               int msgtype)
{
    (void)msgtype;
    if (!mms || !pap)
        return;
    QE *qe = mms->qe;
    connector_t *connector = cc ? cc->connector : nullptr;
    const char *dest = vbuf_notnull(destaddr);
    vbuf_append(pap, " <push-message push-id=\"");
    mm7_appendcdata(pap, qe ? qe_id_s(qe) : "");
    vbuf_append(pap, "\"");
    // The validity is relative, in seconds: vp 3600 puts the deadline one hour after now. A
    // negative vp leaves the attribute out.
    int vp = connector_get_vp(connector, qe);
    if (vp >= 0) {
        vbuf_append(pap, " deliver-before-timestamp=\"");
        append_utc(pap, xgetsecs2("mms_encodepap_pushmessage") + vp);
        vbuf_append(pap, "Z\"");
    }
    // With CONN_F_USEDELTIME set, the push goes out without a deliver-after time even if the entry
    // has one.
    const bool usedeltime = connector_getflags(connector, 0) & CONN_F_USEDELTIME;
    // an entry without a delivery time holds -1
    time_t deltime = qe_option_gettime(qe, QAP_OPTION_DELTIME, -1);
    if (!usedeltime && deltime >= 0) {
        vbuf_append(pap, " deliver-after-timestamp=\"");
        append_utc(pap, deltime);
        vbuf_append(pap, "Z\"");
    }
    // The entry's own report address wins over the connector's. If a report is wanted but neither
    // has an address, the attribute is omitted.
    if (connector_dlrvalue(cc, qe, nullptr, dest) > 0) {
        const char *notify = qe_option_get(qe, QAP_OPTION_DLRADDRESS);
        if (!notify && connector)
            notify = connector_option_get(connector, QAP_OPTION_DLRADDRESS);
        if (notify) {
            vbuf_append(pap, " ppg-notify-requested-to=\"");
            mm7_appendcdata(pap, notify);
            vbuf_append(pap, "\"");
        }
    }
    vbuf_append(pap, ">\n  <address address-value=\"");
    // The suffix is added to a copy, so that address and suffix pass through mm7_appendcdata2 as
    // one text and destaddr stays unchanged.
    vbuf_t suffixed;
    vbuf_init0(&suffixed);
    vbuf_append(&suffixed, dest);
    mms_ensureaddrtype(&suffixed, dest);
    mm7_appendcdata2(pap, suffixed.ptr, (int)suffixed.len);
    vbuf_freeptr(&suffixed);
    vbuf_append(pap, "\"/>\n  <quality-of-service priority=\"");
    const char *word = priority_word(qe);
    if (word)
        vbuf_append(pap, word);
    vbuf_append(pap, "\" delivery-method=\"unconfirmed\"></quality-of-service>\n");
    vbuf_append(pap, " </push-message>\n");
}

// The text buffer is reused for several values and from is freed right after its field is added,
// so this depends on rfc822_headerfield_create keeping a copy of the value.
void mms_addrfc822headers(pbuf_t *headers, mms_t *mms, vbuf_t *sourceaddr)
{
    if (!headers || !mms)
        return;
    QE *qe = mms->qe;
    char text[96];
    add_field(headers, "Mime-Version", "1.0");
    add_field(headers, "X-MMS-Message-Type", "m-send-req");
    // mmsversion holds the major number in bits 4 to 6 and the minor in the low four bits; the top
    // bit is ignored. 0x92 gives 1.2.
    snprintf(text, sizeof text, "%d.%d", (mms->mmsversion >> 4) & 7, mms->mmsversion & 15);
    add_field(headers, "X-MMS-MMS-Version", text);
    snprintf(text, sizeof text, "%.79s", qe ? qe_id_s(qe) : "");
    add_field(headers, "X-MMS-Transaction-ID", text);
    // a class without a word in the table writes no header at all
    if (mms->messageclass >= 128 && mms->messageclass < 128 + MMS_NMESSAGECLASSES)
        add_field(headers, "X-MMS-Message-Class", mms_messageclasses[mms->messageclass - 128]);
    const char *subject = qe_option_get(qe, QAP_OPTION_SUBJECT);
    if (subject)
        add_field(headers, "Subject", subject);
    // The type is judged from sourceaddr while the suffix goes into from, so the text being read
    // does not move when the written buffer grows.
    if (sourceaddr && sourceaddr->len > 0) {
        vbuf_t from;
        vbuf_init0(&from);
        vbuf_appendbuf(&from, sourceaddr);
        mms_ensureaddrtype(&from, vbuf_notnull(sourceaddr));
        add_field(headers, "From", vbuf_notnull(&from));
        vbuf_freeptr(&from);
    }
    add_field(headers, "To", "Undisclosed-recipients");
    // A date of zero or less counts as not set; 0 would otherwise go out as 1970-01-01T00:00:00Z.
    if (mms->date > 0) {
        struct tm tm;
        time_t date = mms->date;
        gmtime_r(&date, &tm);
        snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        add_field(headers, "Date", text);
    }
}

// Adds the message content as one more part of mainpart, which owns that container from then on.
// The parts inside it remain the message's.
void pap_buildmimeparts(connectorchild_t *cc, mms_t *mms, mimepart_t *mainpart,
                        vbuf_t *sourceaddr, int msgtype)
{
    (void)msgtype;
    if (!mms || !mainpart)
        return;
    xlog(XLOG_DEBUG2, "%s: %s mms body at %p, parts at %p\n", "pap_buildmimeparts",
         cc_label(cc, "-"), static_cast<void *>(mms->body),
         static_cast<void *>(mms->body ? mms->body->parts : nullptr));
    // A body may still be in its binary form. Splitting it must come before message_parts, which
    // would otherwise return null and let the push go out without content.
    if (mms->body && !mms->body->parts)
        mms_parse_binarybody(mms);
    pbuf_t *parts = message_parts(mms);
    mimepart_t *smil = parts ? mime_findsmil(parts) : nullptr;
    const bool cmgpap = cc && cc->connector && cc->connector->protocol == PROTOCOL_CMGPAP;
    mimepart_t *part;
    if (smil)
        part = mimepart_create("application/vnd.wap.multipart.related", nullptr, nullptr,
                               smil->name ? smil->name : "", "application/smil", nullptr,
                               nullptr);
    else
        part = mimepart_create(cmgpap ? "multipart/related" : "application/vnd.wap.multipart.mixed",
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    part->parts = borrowed_parts(parts);
    mms_addrfc822headers(part->headers, mms, sourceaddr);
    if (!mainpart->parts)
        mainpart->parts = pbuf_create(2, 2, mimemail_freepart);
    pbuf_append(mainpart->parts, part);
}

// Here the XML document is the entire body, so the content type goes straight into headers and
// neither a boundary nor mime_encodepart is involved.
void mms_encodepap_resultnotification(mms_t *mms, vbuf_t *headers, vbuf_t *vbuf)
{
    if (!mms || !headers || !vbuf)
        return;
    QE *qe = mms->qe;
    ResultState rs = result_state(qe_option_getint(qe, QAP_OPTION_STATUS, 0));
    // MESSAGEIDIN holds the id that the incoming push came with, as mms_process stores it; the
    // entry's own id is the fallback.
    const char *pushid = qe_option_get(qe, QAP_OPTION_MESSAGEIDIN);
    if (!pushid)
        pushid = qe ? qe_id_s(qe) : "";
    vbuf_append(headers, "Content-Type: application/xml\r\n");
    pap_append_versioninfo(vbuf);
    open_pap(vbuf);
    vbuf_append(vbuf, " <resultnotification-message push-id=\"");
    mm7_appendcdata(vbuf, pushid);
    vbuf_append(vbuf, "\" code=\"");
    vbuf_appendint(vbuf, rs.code);
    vbuf_append(vbuf, "\" message-state=\"");
    vbuf_append(vbuf, rs.state);
    vbuf_append(vbuf, "\">\n  <address address-value=\"");
    mm7_appendcdata(vbuf, qe_option_get(qe, QAP_OPTION_DESTADDR));
    vbuf_append(vbuf, "\"></address>\n");
    vbuf_append(vbuf, "  <quality-of-service priority=\"medium\" delivery-method=\"unconfirmed\">"
                      "</quality-of-service>\n");
    vbuf_append(vbuf, " </resultnotification-message>\n</pap>");
}

void mms_encodepap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *vbuf, mms_t *mms,
                   const char *defaultBoundary, vbuf_t *sourceaddr, vbuf_t *destaddr)
{
    if (!headers || !vbuf || !mms)
        return;
    int msgtype = qe_option_getint(mms->qe, QAP_OPTION_MSGTYPE, 0);
    if (msgtype == QAP_MSGTYPE_DLR) {
        mms_encodepap_resultnotification(mms, headers, vbuf);
        return;
    }
    vbuf_t boundary;
    vbuf_init0(&boundary);
    mms_set_boundary(&boundary, defaultBoundary);

    // pap has no free of its own in this method: once it is in the part below, it goes with main.
    vbuf_t *pap = vbuf_create(1024, 1024);
    pap_append_versioninfo(pap);
    open_pap(pap);
    mimepart_t *main = mimepart_create("multipart/related", nullptr, nullptr, nullptr,
                                       "application/xml", nullptr, nullptr);
    main->parts = pbuf_create(2, 2, mimemail_freepart);
    // the document is finished below: the part holds its buffer
    pbuf_append(main->parts,
                mimepart_create("application/xml", nullptr, nullptr, nullptr, nullptr, pap, nullptr));
    // The PAP document is already part 0, so the content becomes part 1, the order mms_decodepap
    // expects when it reads such a body. Another message type gets an empty pap element and no
    // content part.
    if (msgtype == QAP_MSGTYPE_MMS) {
        mms_encodepap_pushmessage(cc, mms, pap, destaddr, msgtype);
        pap_buildmimeparts(cc, mms, main, sourceaddr, msgtype);
    }
    // The root must be closed before mime_encodepart reads the buffer below.
    vbuf_append(pap, "</pap>\n");
    xlog(XLOG_DEBUG2, "%s: Found %d parts\n", cc_label(cc, "mms_encodepap"),
         pbuf_size(main->parts));

    mime_conninfo_t info{};
    mimeinfo_t mi{};
    mi.headers = headers;
    mi.vbuf = vbuf;
    mi.boundary = &boundary;
    mi.cc = mime_conninfo_from_instance(cc, &info) ? &info : nullptr;
    mime_encodepart(main, &mi);
    mimemail_freepart(main);
    vbuf_freeptr(&boundary);
}

// Writes a whole response document. With an inner element the result goes there: a push-response
// carries the push-id, and the response-result in it carries code 1001 and desc Accepted. Without
// one, as in resultnotification-response, code and desc are attributes of the outer element, which
// closes itself.
void mms_encodepap_reply(connectorchild_t *cc, vbuf_t *vbuf, int paptype, int status, int major,
                         int minor, const char *pushid, const char *messageid)
{
    if (!vbuf)
        return;
    xlog(XLOG_DEBUG, "%s: paptype %02x, status %d, messageid %s\n", "mms_encodepap_reply",
         paptype, status, messageid ? messageid : "(null)");
    const char *outer, *inner = nullptr;
    bool with_pushid = true;
    switch (paptype) {
    case PAP_PUSH_RESPONSE:
        outer = "push-response";
        inner = "response-result";
        break;
    case PAP_CANCEL_RESPONSE:
        outer = "cancel-response";
        inner = "cancel-result";
        break;
    case PAP_RESULTNOTIFICATION_RESPONSE:
        outer = "resultnotification-response";
        break;
    case PAP_STATUSQUERY_RESPONSE:
        outer = "statusquery-response";
        with_pushid = false;
        break;
    case PAP_CCQ_RESPONSE:
        outer = "ccq-response";
        with_pushid = false;
        break;
    default:
        outer = "badmessage-response";
        with_pushid = false;
        break;
    }
    // The version appears twice, in the public id and in the DTD file name, and both have to
    // agree: 2 and 0 give PAP 2.0 and pap_2.0.dtd.
    char version[32];
    snprintf(version, sizeof version, "%d.%d", major, minor);
    vbuf_append(vbuf, "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP ");
    vbuf_append(vbuf, version);
    vbuf_append(vbuf, "//EN\"\n \"" PAP_DTD_FOLDER "pap_");
    vbuf_append(vbuf, version);
    vbuf_append(vbuf, ".dtd\">\n");
    open_pap(vbuf);
    vbuf_append(vbuf, " <");
    vbuf_append(vbuf, outer);
    if (with_pushid && pushid) {
        vbuf_append(vbuf, " push-id=\"");
        mm7_appendcdata(vbuf, pushid);
        vbuf_append(vbuf, "\"");
    }
    // The outer tag is ended here only if an inner element follows; otherwise it stays open so
    // that the attributes below land on it.
    if (inner) {
        vbuf_append(vbuf, ">\n  <");
        vbuf_append(vbuf, inner);
    }
    const bool cmgpap = cc && cc->connector && cc->connector->protocol == PROTOCOL_CMGPAP;
    // Just a CMGPAP peer gets the message id, and just with a status from 1000 to 1999.
    if (cmgpap && status >= 1000 && status <= 1999 && messageid) {
        vbuf_append(vbuf, " message-id=\"");
        mm7_appendcdata(vbuf, messageid);
        vbuf_append(vbuf, "\"");
    }
    vbuf_append(vbuf, " code=\"");
    vbuf_appendint(vbuf, status);
    vbuf_append(vbuf, "\"");
    char text[40];
    pap_getstatustext(status, text);
    if (*text) {
        vbuf_append(vbuf, " desc=\"");
        mm7_appendcdata(vbuf, text);
        vbuf_append(vbuf, "\"");
    }
    vbuf_append(vbuf, "/>\n");
    if (inner) {
        // the closing tag names the element the opening one named
        vbuf_append(vbuf, " </");
        vbuf_append(vbuf, outer);
        vbuf_append(vbuf, ">\n");
    }
    vbuf_append(vbuf, "</pap>");
}

// statustext must have room for 40 bytes, a size the signature does not show. A code outside the
// table gives a generic text: 3999 becomes "Error 3999, something".
void pap_getstatustext(int status, char *statustext)
{
    static const struct {
        int code;
        const char *text;
    } texts[] = {{1000, "Ok"},
                 {1001, "Accepted"},
                 {2000, "Bad Request"},
                 {2001, "Forbidden"},
                 {2002, "Address Error"},
                 {2003, "Address Not Found"},
                 {2004, "Pushid Not Found"},
                 {2005, "Capabilities Mismatch"},
                 {2006, "Required Capabilites Not Supported"},
                 {2007, "Duplicate Pushid"},
                 {2008, "Cancellation Not Possible"},
                 {3000, "Internal Server Error"},
                 {3001, "Not Implemented"},
                 {3002, "Version Not Supported"},
                 {3003, "Not Possible"},
                 {3004, "Capabilites Matching Not Supported"},
                 {3005, "Multiple Addresses Not Supported"},
                 {3006, "Transformation Failure"},
                 {3007, "Delivery Method Not Possible"},
                 {3008, "Capabilities Not Available"},
                 {3009, "Network Not Available"},
                 {3010, "Bearer Not Available"},
                 {3011, "Replacement Not Supported"},
                 {4000, "Service Failure"},
                 {4001, "Service Unavailable"},
                 {5000, "Mobile Client Aborted"}};
    if (!statustext)
        return;
    for (const auto &t : texts)
        if (t.code == status) {
            snprintf(statustext, 40, "%s", t.text);
            return;
        }
    snprintf(statustext, 40, "Error %d, something", status);
}

} // extern "C"
