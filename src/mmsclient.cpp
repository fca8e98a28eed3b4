// The sending side of the MMS protocols: an OUTGOING MM1, EAIF, MM7, PAP or
// CMGPAP instance posts one entry at a time to its peer and reads the
// peer's verdict; and the conversion of MIME part trees into the binary
// MMS body that the MMS and mail servers share.
#include "mmsclient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "connector.h"
#include "connectoraddr.h"
#include "connectorconnect.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "deadline.h"
#include "dlr.h"
#include "http.h"
#include "log.h"
#include "memory.h"
#include "mime.h"
#include "mm1.h"
#include "mm7.h"
#include "mmsmime.h"
#include "mmsxmlparser.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "rfc822.h"
#include "throttle.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"
#include "wap.h"
#include "connectorlog-internal.h"
#include "xmlerrors-internal.h"

namespace {

// the whole reply, status line to last body byte, in tenths of a second
constexpr int kReplyWait = 250;

// Verdicts of several protocols share one number space: HTTP 200, 202 and 204, the XML replies'
// 1000 and 1001, and the MM1 response status negated, so that an Ok of 128 arrives as -128.
// Anything else, 201 included, makes mms_dosend return -1.
bool success_status(int s)
{
    return s == 200 || s == 202 || s == 204 || s == 1000 || s == 1001 || s == -128;
}

// Frees whatever is still attached to the parse result, so a text handed on to a caller must have
// its pointer cleared here first, as decode_reply does with the ids.
void free_parseinfo(parseinfo_t *info)
{
    mms_parseinfo_free_texts(info);
    if (info->mms) {
        mms_destroy(info->mms);
        info->mms = nullptr;
    }
}

// Read one reply document; the message the readers may have made is not
// the caller's entry and goes with the rest.
void decode_reply(const char *text, int len, bool pap, int *status, char **messageid)
{
    parseinfo_t info;
    // Both statuses start at 1000, which then doubles as "no other code read". A parse that fails
    // with the status still at 1000 becomes 2000 for PAP or 2007 for MM7, while a code read before
    // the failure, say 3001, is kept.
    memset(&info, 0, sizeof info);
    info.papstatus = 1000;
    info.mm7status = 1000;
    int rc = mms_parse_xml(text, len, &info);
    if (info.statustext)
        xlog(XLOG_DEBUG, "%s: Status text: %s\n", pap ? "mms_decodepapreply" : "mms_decodesoapreply",
             info.statustext);
    if (pap) {
        *status = rc != 0 && info.papstatus == 1000 ? 2000 : info.papstatus;
        // A push id wins over a message id. Whichever is taken is cleared in info, because
        // free_parseinfo below would otherwise free the text the caller now owns.
        if (info.pushid) {
            *messageid = info.pushid;
            info.pushid = nullptr;
        } else {
            *messageid = info.messageid;
            info.messageid = nullptr;
        }
        if (*messageid)
            xlog(XLOG_DEBUG, "mms_decodepapreply: got messageid %s\n", *messageid);
    } else {
        *status = rc != 0 && info.mm7status == 1000 ? 2007 : info.mm7status;
        *messageid = info.messageid;
        info.messageid = nullptr;
    }
    free_parseinfo(&info);
}

// Same origin means equal ssl setting, host compared without case and port compared as text. If
// either URL is missing the answer is false, so a connector without a configured URL matches no
// per-entry URL.
bool same_origin(connector_t *c, const url_t *url)
{
    const connconf_t *conf = connector_conf(c);
    const url_t *own = conf ? conf->full_url : nullptr;
    if (!own || !url)
        return false;
    return own->ssl == url->ssl &&
           strcasecmp(vbuf_notnull(&own->host), vbuf_notnull(&url->host)) == 0 &&
           strcmp(vbuf_notnull(&own->port), vbuf_notnull(&url->port)) == 0;
}

// The connector's credentials go to the connector's own peer only: a
// per-entry URL names a host a client chose, and gets only the
// credentials written in it.
void set_credentials(http_request_t *req, connector_t *c, url_t *url)
{
    // No URL means the entry goes to the connector's own peer, so the connector's settings apply
    // just as they do for a URL of the same origin.
    if (!url || same_origin(c, url)) {
        http_request_set_auth(req, c, url);
        return;
    }
    // For a foreign host the request gets basic authorization from the user name and password in
    // the URL. Without a user name the request's auth buffer is left as it is.
    if (url->username.len > 0) {
        vbuf_destroy(req->auth);
        req->auth = vbuf_create(128, 128);
        http_addauth_basic(req->auth, vbuf_tostring(&url->username), vbuf_tostring(&url->password));
    }
}

// Looks at the text from the last dot on, without case: "a.b.JPG" gives image/jpeg. A null name, a
// name without a dot and an unknown extension give null. The result points into a static table and
// must not be freed.
const char *type_from_extension(const char *name)
{
    static const struct {
        const char *ext, *type;
    } table[] = {{".html", "text/html"},   {".txt", "text/plain"},        {".gif", "image/gif"},
                 {".jpg", "image/jpeg"},   {".jpeg", "image/jpeg"},       {".png", "image/png"},
                 {".bmp", "image/vnd.wap.wbmp"}, {".amr", "audio/amr"},   {".3gp", "video/3gp"},
                 {".smil", "application/smil"}};
    const char *dot = name ? strrchr(name, '.') : nullptr;
    if (!dot)
        return nullptr;
    for (const auto &e : table)
        if (strcasecmp(dot, e.ext) == 0)
            return e.type;
    return nullptr;
}

} // namespace

extern "C" {

int mms_connector_protocol(connector_t *c)
{
    // every instance reads it on each send while one may switch it

    return c ? __atomic_load_n(reinterpret_cast<int *>(&c->protocol), __ATOMIC_ACQUIRE) : 0;
}

// The release store pairs with the acquire load in mms_connector_protocol. The protocol belongs to
// the connector, so the switch holds for all its instances and not just for the one that saw the
// reply.
static void switch_to_eaif(connector_t *c)
{
    __atomic_store_n(reinterpret_cast<int *>(&c->protocol), (int)PROTOCOL_EAIF, __ATOMIC_RELEASE);
}

// The return value is 0 whatever the reply says; the verdict is in *status. *messageid is
// overwritten, with null if the reply has none, and otherwise belongs to the caller, who releases
// it with zorv_free.
int mms_decodesoapreply(const char *text, int len, int *status, char **messageid)
{
    decode_reply(text, len, false, status, messageid);
    return 0;
}

// Same contract as mms_decodesoapreply, but the status comes from the PAP fields and a push id is
// preferred as the message id.
int mms_decodepapreply(const char *text, int len, int *status, char **messageid)
{
    decode_reply(text, len, true, status, messageid);
    return 0;
}

// The MIBenum of the charset a part's Content-Type names for its body:
// UTF-8 106, UCS-2 1000; 0 for any other and for none (which goes as
// us-ascii and is read back as ISO-8859-1, the bytes unchanged).
static int declared_mib(const mimepart_t *part)
{
    const rfc822_headerfield_t *ct = rfc822_findheader(part->headers, "Content-Type");
    if (!ct || !ct->value)
        return 0;
    const char *p = ct->value;
    // The match must open the value or follow a semicolon or a space, so that a longer parameter
    // name ending in "charset=" is not taken for it.
    for (; *p; p++)
        if (strncasecmp(p, "charset=", 8) == 0 && (p == ct->value || p[-1] == ';' || p[-1] == ' '))
            break;
    if (!*p)
        return 0;
    p += 8;
    if (*p == '"')
        p++;
    // The name ends at a quote, semicolon, space or tab. With text/plain; charset="UTF-8";
    // format=flowed the opening quote is skipped, n is 5 and the name UTF-8 gives 106.
    size_t n = strcspn(p, "\"; \t");
    std::string name(p, n);
    if (strcasecmp(name.c_str(), "utf-8") == 0 || strcasecmp(name.c_str(), "utf8") == 0)
        return 106;
    if (strcasecmp(name.c_str(), "iso-10646-ucs-2") == 0 ||
        strcasecmp(name.c_str(), "ucs-2") == 0 || strcasecmp(name.c_str(), "ucs2") == 0)
        return 1000;
    return 0;
}

// Appends the leaves below a part to body in tree order, descending into containers. The caller's
// partno counter is passed through the whole recursion, which keeps generated names distinct
// within one message.
void appendmmspart(mimepart_t *part, vbuf_t *body, unsigned *partno)
{
    static const char fn[] = "appendmmspart";
    if (!part || !body)
        return;
    if (part->parts) {
        const char *type = part->content_type ? part->content_type : "";
        xlog(XLOG_DEBUG, "%s: Part has type %s, recursing %d subparts.\n", fn, type,
             pbuf_size(part->parts));
        // Of alternatives just the first is sent. It is taken out of the tree and freed after
        // encoding, so this changes the caller's tree: encoding the same tree again would pick the
        // next alternative.
        if (strcasecmp(type, "multipart/alternative") == 0) {
            if (pbuf_size(part->parts) > 0) {
                mimepart_t *first = (mimepart_t *)pbuf_extractfirst(part->parts);
                appendmmspart(first, body, partno);
                mimemail_freepart(first);
            }
        } else {
            for (int i = 0; i < pbuf_size(part->parts); i++)
                appendmmspart((mimepart_t *)pbuf_getat(part->parts, i), body, partno);
        }
        xlog(XLOG_DEBUG, "%s: Part type %s done.\n", fn, type);
        return;
    }
    // A leaf without content adds nothing and uses up no number from partno.
    if (!part->body || part->body->len == 0)
        return;
    std::string name;
    if (part->name) {
        name = part->name;
    } else {
        char gen[32];
        // A nameless part gets a counted name with its subtype as extension: a first image/png
        // becomes part-00000000.png, a following text/plain part-00000001.txt. A type that is
        // missing or has no slash also ends in txt.
        snprintf(gen, sizeof gen, "part-%08x.", (*partno)++);
        name = gen;
        const char *slash = part->content_type ? strchr(part->content_type, '/') : nullptr;
        if (!slash || strcmp(part->content_type, "text/plain") == 0)
            name += "txt";
        else
            name += slash + 1;
    }
    std::string type = part->content_type ? part->content_type : "";
    // The extension decides just where the mail gives no useful type: photo.jpg sent as
    // application/octet-stream goes out as image/jpeg. With an unknown extension octet-stream
    // stays, and a missing type becomes text/plain.
    if (type.empty() || type == "application/octet-stream") {
        const char *byext = type_from_extension(name.c_str());
        if (byext)
            type = byext;
        else if (type.empty())
            type = "text/plain";
    }
    xlog(XLOG_DEBUG2, "%s: file %s type %s length %u\n", fn, name.c_str(), type.c_str(),
         (unsigned)part->body->len);
    // a text keeps its charset with it: read as ISO-8859-1, a UTF-8 text
    // would be converted again on the way out
    mms_append_part_charset(body, part->body->ptr, (int)part->body->len, name.c_str(),
                            type.c_str(), declared_mib(part));
}

// Turns the part tree into two options of the entry: a content type added as a header, and MESSAGE
// replaced by the binary body. A null tree gives a body with a count of zero; a null entry is
// ignored. The tree stays with the caller but may lose alternatives on the way.
void mms_encodebody(pbuf_t *parts, QE *qe)
{
    static const char fn[] = "mms_encodebody";
    if (!qe)
        return;
    // A SMIL part makes the message multipart related, with that part's name, or else its id,
    // given as the start. Without one the parts go as multipart mixed.
    mimepart_t *smil = parts ? mime_findsmil(parts) : nullptr;
    vbuf_t header;
    vbuf_init3(&header, 128, 128);
    if (smil)
        mms_append_contenttype(&header, "application/vnd.wap.multipart.related", "application/smil",
                               smil->name ? smil->name : smil->id);
    else
        mms_append_contenttype(&header, "application/vnd.wap.multipart.mixed", nullptr, nullptr);
    qe_option_add2(qe, QAP_OPTION_HEADER, header.ptr, (int)header.len);
    vbuf_freeptr(&header);
    vbuf_t body;
    vbuf_init3(&body, 4096, 4096);
    // The body opens with the number of parts as a variable-length integer, so the count has to be
    // known before the first part is appended. A negative count is written as 0.
    int n = parts ? mime_countnamedleafs(parts) : 0;
    wap_encode_uintvar_integer(&body, (uint32_t)(n < 0 ? 0 : n));
    xlog(XLOG_DEBUG, "%s: %d parts at %p, smil=%s\n", fn, n, (void *)parts,
         smil ? (smil->name ? smil->name : smil->id ? smil->id : "") : "<none>");
    unsigned partno = 0;
    for (int i = 0; parts && i < pbuf_size(parts); i++)
        appendmmspart((mimepart_t *)pbuf_getat(parts, i), &body, &partno);
    qe_option_replace2(qe, QAP_OPTION_MESSAGE, body.ptr, (int)body.len);
    vbuf_freeptr(&body);
}

// Wraps a plain text entry as an MMS with one part, text.txt, and adds the content type and
// transaction id headers that such a message needs. A missing or empty text still yields one part,
// with no content.
void mms_convertfrom_normal(QE *qe)
{
    if (!qe)
        return;
    int len = 0;
    const char *text = qe_option_get2(qe, QAP_OPTION_MESSAGE, &len);
    // The text is copied by length, since it is read from the MESSAGE option that is replaced
    // below; a null text or a negative length becomes an empty string.
    std::string message(text ? text : "", text && len > 0 ? (size_t)len : 0);
    xlog(XLOG_DEBUG2, "mms_convertfrom_normal: message '%s'\n", message.c_str());
    vbuf_t body;
    vbuf_init3(&body, 4096, 4096);
    wap_encode_uintvar_integer(&body, 1);
    mms_append_part(&body, message.data(), (int)message.size(), "text.txt", "text/plain");
    qe_option_replace2(qe, QAP_OPTION_MESSAGE, body.ptr, (int)body.len);
    vbuf_freeptr(&body);
    // Field code and value are one byte each with the high bit set, the WSP short form, so the
    // header is exactly two bytes long and has no terminator.
    const char ct[2] = {(char)(0x80 | MMS_FIELD_CONTENT_TYPE), (char)0xA3};
    qe_option_add2(qe, QAP_OPTION_HEADER, ct, 2);
    vbuf_t tid;
    vbuf_init0(&tid);
    vbuf_appendbyte(&tid, (char)(0x80 | MMS_FIELD_TRANSACTION_ID));
    vbuf_append(&tid, qe_id_s(qe));
    // The transaction id is a text value, which ends with a zero byte. That byte is part of the
    // header, so tid.len has to include it.
    vbuf_appendbyte(&tid, 0);
    qe_option_add2(qe, QAP_OPTION_HEADER, tid.ptr, (int)tid.len);
    vbuf_freeptr(&tid);
    // The body is binary from here on. Left as a normal message, the entry would be wrapped a
    // second time if it went through mms_dosend again.
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_MMS);
}

// Returns 1 if the entry now holds an MMS body, and 0 with the entry unchanged if there is no text
// or it does not parse as mail. The message type is left alone; mms_dosend changes it where the
// protocol requires that.
int mms_convertfrom_email(connectorchild_t *cc, QE *qe)
{
    int len = 0;
    const char *text = qe ? qe_option_get2(qe, QAP_OPTION_MESSAGE, &len) : nullptr;
    if (!text || len <= 0)
        return 0;
    mimemail_t *mail = mime_parse(text, len, 0, MIMEFLAG_LATIN1, nullptr);
    if (!mail)
        return 0;
    mms_fixaddresstypes(cc, qe);
    mms_encodebody(mail->parts, qe);
    mimemail_free(mail);
    return 1;
}

// Logs the entry as one line: the addresses that are not empty, then the entry's headers.
// mms_dosend calls it after the conversions, so the line shows what is about to be encoded rather
// than the mail or text that came in.
void mms_pdudump_out(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr)
{
    if (!cc || !cc->connector)
        return;
    // The result is a set of bits: zero means no PDU logging and spares building the line, and the
    // file and the database may both be asked for.
    int where = connector_logpdu(cc);
    if (!where)
        return;
    vbuf_t line;
    vbuf_init3(&line, 4096, 4096);
    if (sourceaddr && sourceaddr->len > 0) {
        vbuf_append(&line, "SOURCEADDR:");
        vbuf_appendbuf(&line, sourceaddr);
    }
    if (destaddr && destaddr->len > 0) {
        vbuf_append(&line, " DESTADDR:");
        vbuf_appendbuf(&line, destaddr);
    }
    if (qe)
        mms_pdudump_oh(cc, &qe->oh, &line);
    if (where & LOGPDU_FILE) {
        const connconf_t *conf = connector_conf(cc->connector);
        xlog_cb3(cc_logcb, cc, cc->connector->name, conf ? &conf->rotate_params : nullptr,
                 LOGFAC_PDU | XLOG_INFO, "%s Write %s\n", cc_name(cc), vbuf_notnull(&line));
    }
    if (where & LOGPDU_DB)
        connector_logpdu_db(cc, 0, -1, -1, nullptr, &line);
    vbuf_freeptr(&line);
}

// Sends one entry over the open connection and waits for the verdict. Returns 0 for a status that
// success_status accepts and -1 otherwise, with the code in *status. *forceclose is only ever
// raised to 1, so the caller must set it to 0 first. A null url stands for the connector's own
// peer.
int mms_dosend(connectorchild_t *cc, QE *qe, url_t *url, int *forceclose, int *status)
{
    static const char fn[] = "mms_dosend";
    connector_t *c = cc->connector;
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    int rc = connector_getaddresses(cc, qe, &source, &dest);
    if (rc != 0) {
        *status = rc;
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return -1;
    }
    // Read once, so that the request and the reading of its reply follow the same protocol even if
    // another instance switches the connector to EAIF meanwhile.
    const int protocol = mms_connector_protocol(c);
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    CCLOG(cc, XLOG_DEBUG, "%s: %s found message type %d\n", fn, cc_name(cc), msgtype);
    // A delivery report goes without a message body, so what the entry carries there is dropped
    // before encoding.
    if (msgtype == QAP_MSGTYPE_DLR) {
        qe_option_delete(qe, QAP_OPTION_MESSAGE);
    } else if (msgtype == QAP_MSGTYPE_EMAIL) {
        if (!mms_convertfrom_email(cc, qe)) {
            CCLOG(cc, XLOG_WARNING, "%s: %s message %s is not a mail\n", fn, cc_name(cc),
                  qe_id_s(qe));
            *status = 501;
            vbuf_freeptr(&source);
            vbuf_freeptr(&dest);
            return -1;
        }
        // a push proxy knows MMS and reports, not mail: a mail goes as the
        // MMS it was made into
        if (protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP)
            qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_MMS);
    } else if (msgtype == QAP_MSGTYPE_NORMAL) {
        mms_convertfrom_normal(qe);
    }
    mms_pdudump_out(cc, qe, &source, &dest);

    http_request_t *req = http_request_create();
    req->cc = cc;
    switch (protocol) {
    case PROTOCOL_MM7: {
        mms_t *mms = mms_createfromqe(qe);
        req->protocol = 10;
        mms_encodesoap(cc, req->request_headers, req->data, mms,
                       qe_option_get(qe, QAP_OPTION_SUBJECT), &source, &dest);
        break;
    }
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP: {
        if (protocol == PROTOCOL_CMGPAP)
            req->protocol = 10;
        mms_t *mms = mms_createfromqe(qe);
        CCLOG(cc, XLOG_DEBUG, "%s: %s qe->mms at %p, qe->mms->body at %p\n", fn, cc_name(cc),
              (void *)mms, mms ? (void *)mms->body : nullptr);
        const connconf_t *conf = connector_conf(c);
        mms_encodepap(cc, req->request_headers, req->data, mms,
                      conf && conf->mimeboundary ? conf->mimeboundary : nullptr, &source, &dest);
        break;
    }
    default: // MM1, EAIF
        mms_encode(req->data, cc, qe, nullptr, vbuf_notnull(&source), vbuf_notnull(&dest));
        req->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
        break;
    }
    http_request_set_url(req, url, c);
    CCLOG(cc, XLOG_DEBUG, "%s: %s sending %d bytes to host %s path %s\n", fn, cc_name(cc),
          (int)req->data->len, vbuf_notnull(&req->host), vbuf_notnull(&req->url));
    req->nmethod = HTTP_METHOD_POST;
    set_credentials(req, c, url);
    // after the credentials, which the message's own headers may not join
    http_request_add_qe_headers(req, qe);
    // Requests marked 10, those of MM7 and CMGPAP, get a connection of their own. This has to be
    // settled before http_send_request, which is told whether the connection will close.
    if (req->protocol == 10)
        *forceclose = 1;
    // After a failed send there is no telling how much the peer received, so the connection is
    // given up and no reply is awaited.
    if (http_send_request(req, cc->FD, *forceclose, nullptr) != 0) {
        http_request_free(req);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        *status = -1;
        *forceclose = 1;
        return -1;
    }
    http_request_free(req);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);

    deadline_t deadline;
    // The clock starts once the request is out: 250 tenths give the peer 25 seconds for its
    // complete reply.
    deadline_init(kReplyWait, &deadline);
    http_response_t *res = http_read_reqresponse(cc, cc->FD, &deadline, nullptr);
    http_logpdu_response(cc, res);
    // A connection made for a per-entry URL leads to that entry's host, so it is not kept for the
    // next entry, which may be meant for the connector's own peer.
    if (url || res->forceclose || res->status < 0)
        *forceclose = 1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s got response status %d\n", fn, cc_name(cc), res->status);
    *status = res->status;
    const int bodylen = (int)res->data->len;
    // The HTTP status is kept apart because *status is overwritten by the decoded verdict, while
    // the branches below still choose by the HTTP code.
    const int hs = res->status;
    char *messageid = nullptr;
    if (protocol == PROTOCOL_MM1 && hs >= 200 && hs < 300 && bodylen > 0) {
        int decstatus = 0;
        vbuf_t text;
        vbuf_init3(&text, 1024, 1024);
        mms_t *reply = mms_decode(nullptr, res->data->ptr, bodylen, &decstatus, &text);
        if (reply) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s got mms type %d, respstatus %d\n", fn, cc_name(cc),
                  reply->messagetype, reply->respstatus);
            // Only a send confirmation replaces the HTTP status. Its response status is negated to
            // keep it apart from HTTP codes: 128 becomes -128 and succeeds, 130 becomes -130 and
            // fails. A body that does not decode gives the negated decoder status.
            if (reply->messagetype == MMS_M_SEND_CONF) {
                *status = -reply->respstatus;
                if (reply->respstatus != MMS_STATUS_OK && reply->resptext)
                    CCLOG(cc, XLOG_INFO, "%s: %s MMS Response: %s\n", fn, cc_name(cc),
                          reply->resptext);
            }
            if (reply->messageid)
                messageid = xstrdup(reply->messageid);
            mms_destroy(reply);
        } else {
            *status = -decstatus;
            CCLOG(cc, XLOG_DEBUG, "%s: %s got MMS parse error %d: %s\n", fn, cc_name(cc),
                  decstatus, vbuf_notnull(&text));
        }
        vbuf_freeptr(&text);
    } else if (protocol == PROTOCOL_EAIF || (protocol == PROTOCOL_MM1 && hs >= 0)) {
        // MM1 comes here with an empty body or a status outside 2xx. The header then shows a peer
        // that speaks EAIF: later sends use that protocol, and this one is counted as accepted
        // through -128. On an EAIF connector the HTTP status remains the verdict.
        rfc822_headerfield_t *h = rfc822_findheader(res->headers, "X-Nokia-Mmsc-message-id");
        if (h && h->value) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s got Nokia Message Id %s\n", fn, cc_name(cc), h->value);
            messageid = xstrdup(h->value);
            if (protocol == PROTOCOL_MM1) {
                switch_to_eaif(c);
                CCLOG(cc, XLOG_WARNING,
                      "%s: %s Got X-Nokia-Mmsc-message-id header, switching to protocol EAIF.\n",
                      fn, cc_name(cc));
                *status = -128;
            }
        }
    } else if (protocol == PROTOCOL_MM7 && ((hs >= 200 && hs < 300) || (hs >= 500 && hs < 600))) {
        // SOAP faults travel with HTTP 500, so 5xx bodies are read as well as 2xx ones, and the
        // code in the document replaces the HTTP status. Other HTTP codes stand as they are.
        zorv::XmlErrorsTo xml_errors(cc);
        mms_decodesoapreply(res->data->ptr, bodylen, status, &messageid);
    } else if ((protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP) && hs >= 200 && hs < 300) {
        if (protocol == PROTOCOL_CMGPAP)
            *forceclose = 1;
        {
            zorv::XmlErrorsTo xml_errors(cc);
            mms_decodepapreply(res->data->ptr, bodylen, status, &messageid);
        }
        // Outside 1000 to 1999 the push was not taken, so its id is dropped; otherwise the block
        // below would record it on the entry and pass it to dlr_update.
        if (*status < 1000 || *status > 1999) {
            zorv_free(messageid);
            messageid = nullptr;
        }
    } else if (protocol == PROTOCOL_CMGPAP) {
        *forceclose = 1;
    }
    http_response_destroy(res);
    if (messageid) {
        qe_option_replace(qe, QAP_OPTION_SMSCID, messageid);
        dlr_update(cc, qe, messageid);
        zorv_free(messageid);
    }
    return success_status(*status) ? 0 : -1;
}

// Runs one sending instance until ct_update_for_outgoing asks it to stop: take an entry, settle
// where it goes, connect if needed, send, report the result. Returns 0 if there is no connector to
// serve and 1 after a normal end.
int mms_serve(connectorthread_t *ct)
{
    static const char fn[] = "mms_serve";
    if (!ct || !ct->cc || !ct->cc->connector)
        return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ct->flags |= 0x3;
    url_t *url = nullptr;
    int laststatus = -1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", fn, cc_name(cc));
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
        if (!qe)
            continue;
        // The URL belongs to the previous entry. If it stayed, an MMS following a delivery report
        // would be sent to the report's address.
        if (url) {
            url_free(url);
            url = nullptr;
        }
        const int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0);
        if (msgtype == QAP_MSGTYPE_DLR) {
            int len = 0;
            const char *to = qe_option_get2(qe, QAP_OPTION_DLRADDRESS, &len);
            // A report without an address keeps url null and so goes to the connector's own peer.
            if (to && len > 0) {
                std::string address(to, (size_t)len);
                url = url_create(address.c_str());
                // the address may carry credentials: only where it leads is logged
                CCLOG(cc, XLOG_DEBUG, "%s: %s QE %s has DLRADDRESS %s%s\n", fn, cc_name(cc),
                      qe_id_s(qe), url ? vbuf_notnull(&url->host) : "(unusable)",
                      url ? vbuf_notnull(&url->path) : "");
                if (!url) {
                    // never to the connector's own peer instead
                    connector_retry_or_terminate(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, 501,
                                                 "Invalid DLRADDRESS");
                    continue;
                }
                // The open connection may lead to another host, so it is closed and the check
                // below connects to the report's address.
                if (connector_isconnected(cc))
                    connector_disconnect(cc);
            }
        } else if (msgtype != QAP_MSGTYPE_NORMAL && msgtype != QAP_MSGTYPE_EMAIL &&
                   msgtype != QAP_MSGTYPE_MMS) {
            connector_retry_or_terminate(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, 501,
                                         "Invalid message type for outgoing MMS");
            continue;
        }
        // Connecting waits until an entry is in hand, because the entry decides the host. If it
        // fails, connector_connect_error gets the entry and the loop goes on with the next.
        if (ct_should_connect(ct) || !connector_isconnected(cc)) {
            if (connector_connecturl(ct, url) != 0) {
                connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, 1);
                continue;
            }
        }
        const connconf_t *conf = connector_conf(c);
        if (conf && conf->throttle)
            throttle_control(conf->throttle, THROTTLETYPE_SEND, connector_name(c));
        if (connector_plugin_before_send2(cc, qe) != 0)
            continue;
        // Set afresh for each entry, since mms_dosend raises forceclose but does not clear it; a
        // value carried over would close the connection after every later send.
        int forceclose = 0, status = -1;
        int rc = mms_dosend(cc, qe, url, &forceclose, &status);
        laststatus = status;
        CCLOG(cc, XLOG_DEBUG, "%s: %s status %s, statuscode=%d\n", fn, cc_name(cc),
              rc == 0 ? "ok" : "failed", laststatus);
        // The result is reported before the connection is closed, with the peer's status code and,
        // on success, the mark that everything was acknowledged.
        connector_after_send(ct, qe, 1, status, nullptr, rc == 0 ? CONNECTOR_ALL_ACKED : 0);
        cc->lastop = time(nullptr);
        if (forceclose && connector_isconnected(cc))
            connector_disconnect(cc);
        conf = connector_conf(c);
        if (conf && conf->msgdelay > 0) {
            ct_drop_pins(ct);
            xpause((unsigned)conf->msgdelay);
        }
    }
    // The loop frees a URL when the next entry arrives, so the one of the last entry is still held
    // here.
    if (url)
        url_free(url);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", fn, cc_name(cc));
    return 1;
}

} // extern "C"
