// The receiving side of the MMS protocols: a request that an MMS relay,
// handset gateway, service provider or push initiator posts to an
// INCOMING MM1, EAIF, MM7, PAP or CMGPAP connector is decoded, its
// recipients become routed entries, and the protocol's answer is left in
// the request for the HTTP server to write.
#include "mmsserver.h"
#include "mmsdecode.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include "access.h"
#include "address.h"
#include "connector.h"
#include "connectoraddr.h"
#include "connectorin.h"
#include "connectorplugin.h"
#include "connectorutil.h"
#include "dlr.h"
#include "dlrtype.h"
#include "http.h"
#include "log.h"
#include "memory.h"
#include "mime.h"
#include "mm1.h"
#include "mm7.h"
#include "mmsclient.h"
#include "mmsmime.h"
#include "mmsxmlparser.h"
#include "pbuf.h"
#include "qap.h"
#include "qe-db.h"
#include "queue.h"
#include "queuetype.h"
#include "rfc822.h"
#include "throttle.h"
#include "vbuf.h"
#include "wsp.h"
#include "connectorlog-internal.h"
#include "xmlerrors-internal.h"

namespace {

int protocol_of(const connectorchild_t *cc)
{
    return cc && cc->connector ? mms_connector_protocol(cc->connector) : 0;
}

// CMGPAP shares the PAP document format, so both take the same decoding and reply path. They
// differ in the HTTP status of the answer, 200 for CMGPAP and 202 for PAP.
bool is_pap(int protocol)
{
    return protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP;
}

// "Content-Type: <value>" CR LF CR LF, the body and CR LF: the request as
// a mail the MIME parser reads
mimemail_t *parse_as_mail(const char *ctype, const char *body, int len, size_t room)
{
    vbuf_t text;
    // room is just the first allocation, picked by the caller: 4096 for MM7 and 32768 for PAP. It
    // does not limit the body.
    vbuf_init3(&text, (unsigned)room, 4096);
    vbuf_append(&text, "Content-Type: ");
    vbuf_append(&text, ctype);
    vbuf_append(&text, "\r\n\r\n");
    if (body && len > 0)
        vbuf_append2(&text, body, len);
    vbuf_append(&text, "\r\n");
    mimemail_t *mail = mime_parse2(text.ptr, (int)text.len, 0, QAP_MSGTYPE_MMS, 0, 0, nullptr, -1);
    // The text is released as soon as it is parsed, so the returned mail has to stand on its own.
    // The caller frees that mail with mimemail_free.
    vbuf_freeptr(&text);
    return mail;
}

// Covers a failed parse too: a null mail, a mail without parts and an empty list each give null.
mimepart_t *first_part(mimemail_t *mail)
{
    return mail && mail->parts && pbuf_size(mail->parts) > 0
               ? (mimepart_t *)pbuf_getat(mail->parts, 0)
               : nullptr;
}

// A reference and the part id it names may differ in their angle brackets. One surrounding pair is
// stripped from each side before the exact, case-sensitive compare, so a bracketed a@b equals a
// bare a@b. A null on either side matches nothing.
bool id_matches(const char *id, const char *want)
{
    if (!id || !want)
        return false;
    std::string a = id, b = want;
    auto strip = [](std::string &s) {
        if (s.size() >= 2 && s.front() == '<' && s.back() == '>')
            s = s.substr(1, s.size() - 2);
    };
    strip(a);
    strip(b);
    return a == b;
}

// a WAP uintvar (at most five bytes) at *pos, advancing it
bool read_uintvar(const unsigned char *p, size_t n, size_t *pos, uint32_t *value)
{
    // Seven bits per byte, highest first; a set top bit means that another byte follows. 0x81 0x20
    // gives 1 * 128 + 32 = 160.
    uint32_t v = 0;
    for (int i = 0; i < 5; i++) {
        if (*pos >= n)
            return false;
        unsigned char b = p[(*pos)++];
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80)) {
            *value = v;
            return true;
        }
    }
    // A fifth byte that still has its top bit set is no valid number. pos has moved by then and
    // value is unset, so a caller must stop on false.
    return false;
}

// Whether every part a binary multipart body announces lies within its
// bytes: the part count, then per part the header and data lengths
// (uintvars) and that many bytes.
bool multipart_body_complete(const char *body, int len)
{
    const unsigned char *p = (const unsigned char *)body;
    // A null body or a length of zero or less becomes n = 0, so that nothing below reads from p.
    const size_t n = body && len > 0 ? (size_t)len : 0;
    size_t pos = 0;
    uint32_t count = 0;
    if (n == 0)
        return true; // no body at all is no truncated one
    if (!read_uintvar(p, n, &pos, &count))
        return false;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t hl = 0, dl = 0;
        if (!read_uintvar(p, n, &pos, &hl) || !read_uintvar(p, n, &pos, &dl))
            return false;
        // pos stays at or below n, so n - pos cannot wrap. The sum is taken in 64 bits because two
        // 32-bit lengths can exceed 32 bits together. With n = 10, pos = 3, hl = 2 and dl = 6 the
        // part needs 8 bytes but 7 are left: the body is incomplete.
        if ((uint64_t)hl + dl > n - pos)
            return false;
        pos += (size_t)hl + dl;
    }
    // Bytes after the last announced part do not matter.
    return true;
}

// Working state of one submit call, handed on to fixdestaddr, submitone and submit_multi. It lives
// on the stack of submit.
struct ccqe_t {
    connectorchild_t *cc;
    // Null once submitone or submit_multi has taken the entry over
    QE *qe;
    // Borrowed; gives submitone the status and push id of a result notification
    mms_t *mms;
    // address_t items made by fixdestaddr, freed together with the list
    pbuf_t *dests;
    // Starts at 1; a single refusal clears it, and then no recipient is submitted
    int allok;
    // Recipients still to be handled; the one that brings it to 0 takes the original entry
    int destno;
    const char *sourceaddr;
    // True from mms_process, false from mms_submit
    bool run_plugins;
};

// Turns one recipient into an address_t in ctx->dests, or clears allok if the connector refuses
// it. The loop in submit still goes on to the others, so each refused recipient is logged, but one
// refusal is enough to stop the whole message.
void fixdestaddr(const char *recipient, ccqe_t *ctx)
{
    address_t *a = address_create();
    // orig keeps the recipient as received, prefix included; submitone stores it as MMSDESTADDR.
    vbuf_append(&a->orig, recipient);
    const char *p = recipient;
    // wappush=4512345678 sets the type to WAPPUSH and moves p on to 4512345678. Without the prefix
    // msgtype keeps its value from address_create, and a negative one is read below as not set.
    if (strncasecmp(p, "wappush=", 8) == 0) {
        a->msgtype = QAP_MSGTYPE_WAPPUSH;
        p += 8;
    }
    int type = -1, len = 0;
    mms_getaddrtype(p, &type, &len);
    a->addrtype = (qap_addrtype_t)type;
    vbuf_append2(&a->formatted, p, len);
    int rc = connector_formatdest(ctx->cc, ctx->qe, &a->formatted,
                                  a->msgtype >= 0 ? a->msgtype : QAP_MSGTYPE_MMS);
    if (rc != 0) {
        CCLOG(ctx->cc, XLOG_INFO, "mms_fixdestaddr: %s destination %s refused (%d)\n",
              cc_name(ctx->cc), recipient, rc);
        ctx->allok = 0;
        address_free(a);
        return;
    }
    pbuf_append(ctx->dests, a);
}

// 0 when the entry went on, else it stopped here (and was freed)
void submitone(address_t *a, ccqe_t *ctx)
{
    static const char fn[] = "mms_submitone";
    connectorchild_t *cc = ctx->cc;
    throttle_control_cc(cc);
    // The original entry goes to the last recipient and the others get duplicates. With three
    // recipients destno goes from 3 to 2, 1 and 0: the first two calls duplicate and the third
    // takes ctx->qe. Giving the original away earlier would leave nothing to copy from.
    ctx->destno--;
    QE *qe = ctx->destno == 0 ? ctx->qe : qe_duplicate(ctx->qe);
    if (ctx->destno == 0)
        ctx->qe = nullptr;
    CCLOG(cc, XLOG_DEBUG, "%s: %s Inserting qe with address %.*s and type %d\n", fn, cc_name(cc),
          (int)a->formatted.len, vbuf_notnull(&a->formatted), (int)a->addrtype);
    vbuf_t src;
    vbuf_init0(&src);
    vbuf_append(&src, ctx->sourceaddr ? ctx->sourceaddr : "");
    // Done before the plugin runs, so that the plugin gets an entry that already carries this
    // recipient's addresses.
    connector_setformattedaddresses(cc, qe, &src, &a->formatted);
    vbuf_freeptr(&src);
    // A nonzero plugin result ends the entry of this recipient only. allok stays set, so submit
    // still reports 0 and its caller must not free the entry.
    if (ctx->run_plugins && connector_plugin(cc, 1, qe, nullptr) != 0) {
        qe_free(qe);
        return;
    }
    qe_option_replace2(qe, QAP_OPTION_MMSDESTADDR, vbuf_notnull(&a->orig), (int)a->orig.len);
    // fixdestaddr starts the type at -1; just a positive one is recorded.
    if ((int)a->addrtype > 0)
        qe_option_replaceint(qe, QAP_OPTION_DESTADDRTYPE, (int)a->addrtype);
    // a result notification names the push's recipient, "wappush=" and
    // all: it stays the report it is instead of going out as a push
    if (a->msgtype >= 0 && qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) != QAP_MSGTYPE_DLR)
        qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, a->msgtype);
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    CCLOG(cc, XLOG_DEBUG, "%s: %s Message has type %d\n", fn, cc_name(cc), msgtype);
    if (msgtype == QAP_MSGTYPE_DLR) {
        // A result notification is not routed as a message: its status, and the push id as the
        // keyword, go to dlr_extract_and_send for this recipient.
        dlrinfo_t *info = dlrinfo_create();
        info->status = ctx->mms ? ctx->mms->status : 0;
        if (ctx->mms && ctx->mms->pushid)
            vbuf_append(&info->keyword, ctx->mms->pushid);
        std::string dest(vbuf_notnull(&a->formatted), a->formatted.len);
        dlr_extract_and_send(cc, nullptr, dest.c_str(), info, nullptr);
        // the report is in the stored record now; the entry ends here
        qe_free(qe);
    } else {
        // Hands the entry on; nothing here may touch it afterwards.
        connector_handle_received(cc, qe, nullptr);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", fn, cc_name(cc));
}

// One entry carries all the recipients: the first is its destination and each further one becomes
// an EXTRA_DESTADDR option, so three recipients give one entry with two such options. submit calls
// this with at least two, so item 0 exists.
void submit_multi(ccqe_t *ctx)
{
    connectorchild_t *cc = ctx->cc;
    throttle_control_cc(cc);
    QE *qe = ctx->qe;
    ctx->qe = nullptr;
    address_t *first = (address_t *)pbuf_getat(ctx->dests, 0);
    vbuf_t src;
    vbuf_init0(&src);
    vbuf_append(&src, ctx->sourceaddr ? ctx->sourceaddr : "");
    connector_setformattedaddresses(cc, qe, &src, &first->formatted);
    vbuf_freeptr(&src);
    for (int i = 1; i < pbuf_size(ctx->dests); i++) {
        address_t *a = (address_t *)pbuf_getat(ctx->dests, i);
        qe_option_add2(qe, QAP_OPTION_EXTRA_DESTADDR, vbuf_notnull(&a->formatted),
                       (int)a->formatted.len);
    }
    // Runs once for the whole message, after the extra addresses are in place; a nonzero result
    // stops it for each recipient.
    if (ctx->run_plugins && connector_plugin(cc, 1, qe, nullptr) != 0) {
        qe_free(qe);
        return;
    }
    connector_handle_received(cc, qe, nullptr);
}

// On 0 the entry was consumed (routed, or stopped and freed where it
// stopped); on -1 it is still the caller's.
int submit(connectorchild_t *cc, QE *qe, mms_t *mms, const char *source, bool run_plugins)
{
    static const char fn[] = "mms_submit";
    CCLOG(cc, XLOG_DEBUG, "%s: %s sender %s\n", fn, cc_name(cc), source ? source : "");
    // The initialisers follow the field order of ccqe_t, so a new field has to be added at the
    // same position in both. allok starts at 1 and destno at 0.
    ccqe_t ctx{cc, qe, mms, pbuf_create(4, 4, address_free), 1, 0, source, run_plugins};
    // The three lists are treated alike, and nothing here drops an address that is listed twice.
    pbuf_t *lists[] = {&mms->to, &mms->cc, &mms->bcc};
    for (pbuf_t *list : lists)
        for (int i = 0; i < pbuf_size(list); i++) {
            const char *r = (const char *)pbuf_getat(list, i);
            if (r)
                fixdestaddr(r, &ctx);
        }
    // Recipients, queue size and credit are all checked before the first entry is routed, so a
    // refusal does not leave some recipients served and others not. Having no recipient at all
    // counts as a refusal too.
    const int n = pbuf_size(ctx.dests);
    if (n == 0)
        ctx.allok = 0;
    if (ctx.allok && connectors_totalqueuesizeexceeded(cc->connector, nullptr)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s total queue size exceeded\n", fn, cc_name(cc));
        ctx.allok = 0;
    }
    if (ctx.allok && access_checkcredit_for_pdus(cc, n, nullptr) != 0)
        ctx.allok = 0;
    if (ctx.allok) {
        // Must be n before the loop, since submitone counts it down to find the last recipient.
        ctx.destno = n;
        // A single recipient, or a connector without CONN_F3_ALLOW_MULTIPLE_RECIPIENTS, takes the
        // path with one entry for each recipient.
        if (n > 1 && (connector_getflags(cc->connector, 2) & CONN_F3_ALLOW_MULTIPLE_RECIPIENTS)) {
            submit_multi(&ctx);
        } else {
            for (int i = 0; i < n; i++)
                submitone((address_t *)pbuf_getat(ctx.dests, i), &ctx);
        }
    }
    pbuf_free(ctx.dests);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit, allok=%s\n", fn, cc_name(cc), ctx.allok ? "yes" : "no");
    return ctx.allok ? 0 : -1;
}

} // namespace

extern "C" {

// A null value leaves the attribute out. The space goes in front of an attribute, and only if the
// line has text already, so the line neither starts nor ends with one.
void mms_appendattrib(vbuf_t *vbuf, const char *name, const char *value)
{
    if (!value)
        return;
    if (vbuf->len > 0)
        vbuf_appendbyte(vbuf, ' ');
    vbuf_append(vbuf, name);
    vbuf_appendbyte(vbuf, ':');
    vbuf_append(vbuf, value);
}

// -1 means not set and is left out. 0 to 9 are written in decimal and other values in hex: 5 gives
// :5 and 128 gives :0x80.
void mms_appendattrib_int(vbuf_t *vbuf, const char *name, int value)
{
    if (value == -1)
        return;
    if (vbuf->len > 0)
        vbuf_appendbyte(vbuf, ' ');
    vbuf_append(vbuf, name);
    char text[32];
    if (value >= 0 && value < 10)
        snprintf(text, sizeof text, ":%d", value);
    else
        snprintf(text, sizeof text, ":0x%x", (unsigned)value);
    vbuf_append(vbuf, text);
}

// Gathers the message into one line and sends it to the log file, the database or both, as the
// bits from connector_logpdu ask. With no bit set it returns before the line is built.
void mms_pdudump(connectorchild_t *cc, mms_t *mms)
{
    if (!cc || !cc->connector || !mms)
        return;
    int where = connector_logpdu(cc);
    if (!where)
        return;
    vbuf_t line;
    vbuf_init3(&line, 4096, 4096);
    mms_appendattrib_int(&line, "TYPE", mms->messagetype);
    mms_appendattrib(&line, "PUSHID", mms->pushid);
    mms_appendattrib(&line, "TRANSACTIONID", mms->transactionid);
    if (is_pap(protocol_of(cc))) {
        char v[48];
        snprintf(v, sizeof v, " PAPVERSION:%d.%d", mms->papmajor, mms->papminor);
        vbuf_append(&line, v);
    }
    mms_appendattrib(&line, "FROM", mms->from);
    mms_appendattrib(&line, "CONTENT-LOCATION", mms->contentlocation);
    mms_appendattrib(&line, "MESSAGEID", mms->messageid);
    mms_appendattrib(&line, "EXPIRYDATE", mms->expirydate);
    mms_appendattrib_int(&line, "DLR", mms->dlr);
    // Cut to 32 bits for the hex output. A value whose low 32 bits are all ones turns into -1 and
    // is left out like an unset one.
    mms_appendattrib_int(&line, "DATE", (int)(uint32_t)mms->date);
    mms_appendattrib_int(&line, "MESSAGE-CLASS", mms->messageclass);
    mms_appendattrib_int(&line, "MESSAGE-SIZE", (int)(uint32_t)mms->messagesize);
    mms_appendattrib_int(&line, "MESSAGE-TYPE", mms->messagetype);
    mms_appendattrib_int(&line, "MMS-VERSION", mms->mmsversion);
    mms_appendattrib_int(&line, "PRIORITY", mms->priority);
    mms_appendattrib_int(&line, "READ-REPLY", mms->readreply);
    mms_appendattrib_int(&line, "REPORT-ALLOWED", mms->reportallowed);
    mms_appendattrib_int(&line, "RESP-STATUS", mms->respstatus);
    mms_appendattrib_int(&line, "SENDER-VISIBILITY", mms->sendervisibility);
    mms_appendattrib_int(&line, "STATUS", mms->status);
    if (mms->qe)
        mms_pdudump_oh(cc, &mms->qe->oh, &line);
    if (where & LOGPDU_FILE) {
        const connconf_t *conf = connector_conf(cc->connector);
        xlog_cb3(cc_logcb, cc, cc->connector->name, conf ? &conf->rotate_params : nullptr,
                 LOGFAC_PDU | XLOG_INFO, "%s Read %s\n", cc_name(cc), vbuf_notnull(&line));
    }
    if (where & LOGPDU_DB)
        connector_logpdu_db(cc, 1, -1, -1, nullptr, &line);
    vbuf_freeptr(&line);
}

// Stores one header field in the message or its entry. Names are compared without regard to case,
// apart from the Content-Type test, while the words for type, priority and read reply must match
// exactly. A header not listed is logged and otherwise ignored. Values that belong in the entry
// are dropped while mms has none.
void mms_decodeheader(rfc822_headerfield_t *field, mms_t *mms)
{
    static const char fn[] = "mms_decodeheader";
    if (!field || !field->key || !mms)
        return;
    const char *k = field->key;
    const char *v = field->value ? field->value : "";
    if (strcmp(k, "Content-Type") == 0)
        return;
    xlog(XLOG_DEBUG, "%s: Found header %s: %s\n", fn, k, v);
    QE *qe = mms->qe;
    if (strcasecmp(k, "From") == 0) {
        // A repeated header replaces the earlier value, so the old text is freed first.
        zorv_free(mms->from);
        mms->from = xstrdup(v);
    } else if (strcasecmp(k, "Subject") == 0) {
        if (qe)
            qe_option_add(qe, QAP_OPTION_SUBJECT, v);
    } else if (strcasecmp(k, "X-MMS-Message-Class") == 0) {
        mms_setmessageclass_value(mms, v);
    } else if (strcasecmp(k, "X-MMS-Message-Type") == 0) {
        // Each type is accepted with a hyphen or a dot before its last word. messagetype is reset
        // to -1 before the search, so an unknown word does not leave an older type in place.
        static const struct {
            const char *a, *b;
            int kind;
        } kinds[] = {{"m-send-req", "m-send.req", 128},
                     {"m-send-conf", "m-send.conf", 129},
                     {"m-notification-ind", "m-notification.ind", 130},
                     {"m-notifyresp-ind", "m-notifyresp.ind", 131},
                     {"m-retrieve-conf", "m-retrieve.conf", 132},
                     {"m-acknowledge-ind", "m-acknowledge.ind", 133},
                     {"m-delivery-ind", "m-delivery.ind", 134}};
        mms->messagetype = -1;
        for (const auto &e : kinds)
            if (strcmp(v, e.a) == 0 || strcmp(v, e.b) == 0)
                mms->messagetype = e.kind;
    } else if (strcasecmp(k, "X-MMS-MMS-Version") == 0) {
        if (strcmp(v, "1.0") == 0) {
            mms->mmsversion = 0x90;
        } else {
            // 1.2 gives 0x80 + 0x10 + 2 = 0x92, the form that mms_addrfc822headers takes apart
            // again. A version without a dot gets minor 0.
            int major = atoi(v), minor = 0;
            const char *dot = strchr(v, '.');
            if (dot)
                minor = atoi(dot + 1);
            mms->mmsversion = 0x80 + ((major & 15) << 4) + (minor & 15);
            xlog(XLOG_DEBUG, "%s: Incoming MMS Version %d.%d\n", fn, major, minor);
        }
    } else if (strcasecmp(k, "X-MMS-Priority") == 0) {
        // Another word leaves the priority as it was.
        if (strcmp(v, "low") == 0)
            mms_setpriority(mms, 128);
        else if (strcmp(v, "normal") == 0)
            mms_setpriority(mms, 129);
        else if (strcmp(v, "high") == 0)
            mms_setpriority(mms, 130);
    } else if (strcasecmp(k, "X-MMS-Read-Reply") == 0) {
        if (strcmp(v, "yes") == 0)
            mms_setreadreply(mms, 128);
    } else if (strcasecmp(k, "X-MMS-Transaction-ID") == 0) {
        zorv_free(mms->transactionid);
        mms->transactionid = xstrdup(v);
    } else if (strcasecmp(k, "X-Wap-Application-Id") == 0) {
        if (qe)
            qe_option_replace(qe, QAP_OPTION_WAPAPPLICATION, v);
    } else if (strcasecmp(k, "X-MMS-Expiry") == 0) {
        // The header holds a date while VP holds seconds from now: a date one hour ahead gives
        // 3600, and one in the past gives a negative value. mms_decodepap sets transporttype 144
        // before it reads the headers, which turns this off. A date that parses to 0 or less is
        // ignored.
        if (mms->transporttype != 144 && qe) {
            time_t t = mm7_parsedate(v);
            if (t > 0)
                qe_option_replaceint(qe, QAP_OPTION_VP, (int)(t - time(nullptr)));
        }
    }
}

// Maps a part's content type to a message kind: 128 for a multipart message, 160 to 162 for
// documents that go to mms_parse_wap, a kind read from the part itself for an MMS PDU, and -1 for
// a missing part or an unlisted type. For an MMS PDU it also changes mms, through the part's
// headers.
int mms_bodytype(mimepart_t *part, mms_t *mms)
{
    const char *ct = part && part->content_type ? part->content_type : nullptr;
    if (ct) {
        static const char *mime128[] = {"application/vnd.wap.multipart.mixed",
                                        "application/vnd.wap.multipart.related", "multipart/mixed",
                                        "multipart/related"};
        for (const char *m : mime128)
            if (strcasecmp(ct, m) == 0)
                return 128;
        if (strcasecmp(ct, "application/vnd.wap.mms-message") == 0) {
            // Reset so that a type left from before cannot pass for the one of this part. The
            // headers may set it again, and it is the result unless the body begins with 0x8C, in
            // which case the second byte counts: a body starting 8C 82 gives 130 whatever the
            // headers say.
            mms->messagetype = -1;
            for (int i = 0; part->headers && i < pbuf_size(part->headers); i++)
                mms_decodeheader((rfc822_headerfield_t *)pbuf_getat(part->headers, i), mms);
            if (part->body && part->body->len > 1 && (unsigned char)part->body->ptr[0] == 0x8C)
                return (unsigned char)part->body->ptr[1];
            return mms->messagetype;
        }
        if (strcasecmp(ct, "text/vnd.wap.si") == 0)
            return 161;
        if (strcasecmp(ct, "text/vnd.wap.sl") == 0)
            return 160;
        if (strcasecmp(ct, "application/vnc.wap.connectivity-wbxml") == 0 ||
            strcasecmp(ct, "application/x-wap-prov.browser-settings") == 0)
            return 162;
    }
    xlog(XLOG_DEBUG, "mms_bodytype: No, content-type=%s\n", ct ? ct : "");
    return -1;
}

// Compiles an XML push document to its binary form and stores that as the entry's MESSAGE, with
// message type WAPPUSH. On a missing body or a failed parse it returns -1 before it has changed
// the entry.
int mms_parse_wap(connectorchild_t *cc, QE *qe, mimepart_t *part)
{
    static const char fn[] = "mms_parse_wap";
    if (!part || !part->body)
        return -1;
    wsp_t *wsp = wsp_parsexml(part->body);
    if (!wsp) {
        CCLOG(cc, XLOG_INFO, "%s: %s XML parse failed for this data: %.*s\n", fn, cc_name(cc),
              (int)part->body->len, vbuf_notnull(part->body));
        return -1;
    }
    const char *ct = part->content_type ? part->content_type : "";
    if (strcmp(ct, "application/x-wap-prov.browser-settings") == 0) {
        qe_option_replaceint(qe, QAP_OPTION_DESTPORT, 49999);
        // a settings document with a document type of its own still goes
        // out under the browser-settings type and public id, compiled with
        // that language's tokens (the compiler takes the language from
        // the public identifier text before the content type)
        wsp->wellknown_contenttype = (wsp_ct_t)WSP_CT_BROWSER_SETTINGS;
        wsp->publicid_token = WSP_CT_BROWSER_SETTINGS;
        vbuf_init(&wsp->publicid);
        vbuf_init(&wsp->contenttype);
        vbuf_append(&wsp->contenttype, ct);
    }
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_WAPPUSH);
    if (strcmp(ct, "application/vnc.wap.connectivity-wbxml") == 0) {
        qe_option_replaceint(qe, QAP_OPTION_SOURCEPORT, 2948);
    } else {
        vbuf_appendbyte(&wsp->contenttype_params, 0x81);
        vbuf_appendbyte(&wsp->contenttype_params, 0xEA);
    }
    // The id has to be drawn before transactionid is taken from it. Just the low byte is kept: id
    // 300 gives 44.
    qe_db_getid(qe);
    wsp->transactionid = (unsigned char)qe->id_private;
    vbuf_t pdu;
    vbuf_init0(&pdu);
    wsp_compile(wsp, &pdu);
    // Stored by length, since the compiled form is binary and may contain zero bytes.
    qe_option_replace2(qe, QAP_OPTION_MESSAGE, pdu.ptr, (int)pdu.len);
    vbuf_freeptr(&pdu);
    wsp_free(wsp);
    return 0;
}

// Finds the SOAP part, parses it and stores the content it refers to in qe. mm7status is written
// only on an error, so the caller presets it to 1000. A message can come back together with an
// error status, when its content was not found; mms_process then refuses it.
mms_t *mms_decodesoap(connectorchild_t *cc, QE *qe, mimemail_t *mail, int *mm7status,
                      char **mm7version)
{
    static const char fn[] = "mms_decodesoap";
    mimepart_t *env = first_part(mail);
    if (!env) {
        *mm7status = 2007;
        return nullptr;
    }
    mimepart_t *soap = nullptr;
    int nsub = env->parts ? pbuf_size(env->parts) : 0;
    for (int i = 0; i < nsub; i++) {
        mimepart_t *p = (mimepart_t *)pbuf_getat(env->parts, i);
        // With no start reference the first part is the SOAP document; otherwise it is the part
        // whose id matches, wherever it stands.
        if (!env->related_start || id_matches(p->id, env->related_start)) {
            soap = p;
            break;
        }
    }
    if (!soap && !env->parts && !env->related_start)
        soap = env; // a bare SOAP document without an envelope
    if (!soap || !soap->body) {
        CCLOG(cc, XLOG_INFO, "%s: %s Can't find start entity %s\n", fn, cc_name(cc),
              env->related_start ? env->related_start : "");
        *mm7status = 2004;
        return nullptr;
    }
    // 1000 is the no-error value of both status fields. A different mm7status after the parse
    // therefore comes from the parser, and is preferred to the general 2007.
    parseinfo_t info;
    memset(&info, 0, sizeof info);
    info.mm7status = 1000;
    info.papstatus = 1000;
    info.qe = qe;
    int rc = mms_parse_xml(soap->body->ptr, (int)soap->body->len, &info);
    // The message is taken out of info, so that from here on it has one owner, the local mms.
    mms_t *mms = info.mms;
    info.mms = nullptr;
    if (rc != 0 || !mms) {
        *mm7status = info.mm7status != 1000 ? info.mm7status : 2007;
        if (mms)
            mms_destroy(mms);
        mms = nullptr;
        // A document that parsed but gave no message, and is neither 128 nor 135, gets 4003
        // instead of the status chosen above.
        if (rc == 0 && info.messagetype != 128 && info.messagetype != 135)
            *mm7status = 4003;
    } else if (info.messagetype == 128 || info.messagetype == 135) {
        mms->messagetype = info.messagetype;
        mimepart_t *content = nullptr;
        // A content id takes precedence over a content name. The id is compared with part ids
        // alone; the name is tried against part names and part ids. The loop has no break, so the
        // last match is used.
        const char *ref = info.contentid ? info.contentid : info.contentname;
        for (int i = 0; ref && i < nsub; i++) {
            mimepart_t *p = (mimepart_t *)pbuf_getat(env->parts, i);
            if (p == soap)
                continue;
            if ((info.contentid && id_matches(p->id, info.contentid)) ||
                (!info.contentid && ((p->name && strcmp(p->name, ref) == 0) ||
                                     id_matches(p->id, ref))))
                content = p;
        }
        // With no reference and exactly two parts, the one that is not the SOAP part is the
        // content. Three or more parts without a reference leave the choice open and end in 2007.
        if (!ref && nsub == 2)
            content = (mimepart_t *)pbuf_getat(env->parts, pbuf_getat(env->parts, 0) == soap ? 1 : 0);
        // without a reference, a request that holds nothing but its SOAP
        // part has no content to find: it goes on as a message without one
        const bool holds_none = !ref && (soap == env || nsub == 1);
        if (content) {
            // A content part with parts of its own is encoded as that list; a single part is first
            // wrapped in a list of one.
            if (content->parts) {
                mms_encodebody(content->parts, qe);
            } else {
                // the part stays the mail's: the list only lends it
                pbuf_t *one = pbuf_create(1, 1, PBUF_NOFREE);
                pbuf_append(one, content);
                mms_encodebody(one, qe);
                pbuf_free(one);
            }
            if (mms->transactionid)
                CCLOG(cc, XLOG_DEBUG, "%s: %s Saving transaction id <%s>\n", fn, cc_name(cc),
                      mms->transactionid);
        } else if (!holds_none) {
            // the request cannot be delivered as its sender meant it: the
            // caller refuses it whole, so that a 2007 never goes with a
            // delivery that a retry of the sender would repeat
            if (ref)
                CCLOG(cc, XLOG_INFO, "%s: %s Can't find mms entity %s\n", fn, cc_name(cc), ref);
            else
                CCLOG(cc, XLOG_INFO, "%s: %s Didn't find any mms contents\n", fn, cc_name(cc));
            *mm7status = 2007;
        }
    } else {
        *mm7status = 4003;
        mms_destroy(mms);
        mms = nullptr;
    }
    *mm7version = info.mm7version;
    // The version text now belongs to the caller, so it is cleared here before
    // mms_parseinfo_free_texts releases what is left in info.
    info.mm7version = nullptr;
    // Moved rather than copied, and only if the message has no transaction id of its own.
    if (mms && !mms->transactionid && info.transactionid) {
        mms->transactionid = info.transactionid;
        info.transactionid = nullptr;
    }
    mms_parseinfo_free_texts(&info);
    return mms;
}

mms_t *mm7_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *mm7status,
                  char **mm7version)
{
    static const char fn[] = "mm7_decode";
    // Provisional: if mms_process refuses the request later, it replaces this with 400.
    req->status = 200;
    // A missing SOAPAction is logged and tolerated. A missing Content-Type is not, since the MIME
    // parser needs it to take the body apart.
    if (!rfc822_findheader(req->headers, "SOAPAction"))
        CCLOG(cc, XLOG_INFO, "%s: %s Missing SOAPAction: header\n", fn, cc_name(cc));
    rfc822_headerfield_t *ct = rfc822_findheader(req->headers, "Content-Type");
    if (!ct || !ct->value) {
        CCLOG(cc, XLOG_INFO, "%s: %s Missing Content-Type: header\n", fn, cc_name(cc));
        *mm7status = 2004;
        return nullptr;
    }
    mimemail_t *mail = parse_as_mail(ct->value, req->data->ptr, (int)req->data->len, 4096);
    if (!mail) {
        CCLOG(cc, XLOG_INFO, "%s: %s Failed parsing SOAP contents\n", fn, cc_name(cc));
        *mm7status = 2004;
        return nullptr;
    }
    mms_t *mms = mms_decodesoap(cc, qe, mail, mm7status, mm7version);
    CCLOG(cc, XLOG_DEBUG, "%s: %s Got Transaction ID <%s>, mms version %s at %p, mms->body at %p\n",
          fn, cc_name(cc), mms && mms->transactionid ? mms->transactionid : "",
          *mm7version ? *mm7version : "unknown", (void *)mms, mms ? (void *)mms->body : nullptr);
    // Freed only after the decoding, which reads the SOAP document and the content part in place
    // from mail.
    mimemail_free(mail);
    return mms;
}

// Accepts a PAP document on its own, or as the first part of a multipart body whose second part is
// the content. papstatus is written only when something is refused, so the caller presets it to
// 1000. The version and push id are handed out as soon as the XML has been through the parser,
// even if the document is then refused.
mms_t *mms_decodepap(connectorchild_t *cc, QE *qe, rfc822_headerfield_t *ct, const char *body,
                     int len, int *papstatus, int *major, int *minor, char **pushid)
{
    static const char fn[] = "mms_decodepap";
    mimemail_t *mail = nullptr;
    mimepart_t *env = nullptr;
    const char *doc = body;
    int doclen = len;
    if (strcasecmp(ct->value, "application/xml") != 0) {
        mail = parse_as_mail(ct->value, body, len, 32768);
        // Null as long as the body is usable. An empty text means that the reason has been logged
        // already: the block below still refuses the request but does not log again.
        const char *why = nullptr;
        env = first_part(mail);
        if (!mail)
            why = "Failed parsing PAP contents";
        else if (!env)
            why = "Can't find any contents at all";
        else if (!env->parts || pbuf_size(env->parts) == 0)
            why = "Can't find any sub entities";
        if (!why) {
            mimepart_t *first = (mimepart_t *)pbuf_getat(env->parts, 0);
            if (!first->content_type || strcmp(first->content_type, "application/xml") != 0 ||
                !first->body) {
                CCLOG(cc, XLOG_INFO, "%s: %s First part is %s, not application/xml\n", fn,
                      cc_name(cc), first->content_type ? first->content_type : "");
                why = "";
            } else {
                // doc now points into mail, which therefore has to live until the XML is parsed.
                doc = first->body->ptr;
                doclen = (int)first->body->len;
            }
        }
        if (why) {
            if (*why)
                CCLOG(cc, XLOG_INFO, "%s: %s %s\n", fn, cc_name(cc), why);
            *papstatus = 2000;
            if (mail)
                mimemail_free(mail);
            return nullptr;
        }
    }
    parseinfo_t info;
    memset(&info, 0, sizeof info);
    info.papstatus = 1000;
    info.mm7status = 1000;
    info.qe = qe;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Parsing PAP xml %.*s\n", fn, cc_name(cc), doclen, doc ? doc : "");
    int rc = mms_parse_xml(doc, doclen, &info);
    *major = info.papmajor;
    *minor = info.papminor;
    // A copy, since info.pushid may move into the message or be freed below. The caller frees this
    // one.
    if (info.pushid)
        *pushid = xstrdup(info.pushid);
    // 1.x and 2.0 pass, while 2.1 and 3.0 are refused. The 3002 for that takes precedence over a
    // status from the parser.
    bool refused = info.papmajor > 2 || (info.papmajor == 2 && info.papminor > 0);
    if (refused)
        CCLOG(cc, XLOG_INFO, "%s: %s got PAP version %d.%d, but we only support 2.0\n", fn,
              cc_name(cc), info.papmajor, info.papminor);
    mms_t *mms = nullptr;
    if (rc != 0 || refused) {
        CCLOG(cc, XLOG_INFO, "%s: %s could not parse the PAP XML %.*s\n", fn, cc_name(cc), doclen,
              doc ? doc : "");
        *papstatus = refused ? 3002 : (info.papstatus != 1000 ? info.papstatus : 2000);
        if (info.mms)
            mms_destroy(info.mms);
        info.mms = nullptr;
    } else if (info.messagetype == 144 && info.mms) {
        mms = info.mms;
        info.mms = nullptr;
        mms->messagetype = 144;
        // A bare document has no env: the push then keeps type 144 and brings no content.
        if (env) {
            mimepart_t *content =
                pbuf_size(env->parts) > 1 ? (mimepart_t *)pbuf_getat(env->parts, 1) : nullptr;
            int kind = mms_bodytype(content, mms);
            if (kind == 128) {
                // Has to be set before the headers are read, because mms_decodeheader skips
                // X-MMS-Expiry for 144.
                mms->transporttype = 144;
                for (int i = 0; content->headers && i < pbuf_size(content->headers); i++)
                    mms_decodeheader((rfc822_headerfield_t *)pbuf_getat(content->headers, i), mms);
                // Set after the loop, since an X-MMS-Message-Type header may have changed it.
                mms->messagetype = 128;
                mms_encodebody(content->parts, qe);
                CCLOG(cc, XLOG_DEBUG, "%s: %s saving transaction id <%s>\n", fn, cc_name(cc),
                      mms->transactionid ? mms->transactionid : "");
            } else if (kind == 130 || kind == 134) {
                CCLOG(cc, XLOG_DEBUG, "%s: %s got mm1 encoded indication\n", fn, cc_name(cc));
                mms->messagetype = kind;
                // The binary PDU is kept whole as the entry's MESSAGE instead of being taken
                // apart.
                qe_option_replace2(qe, QAP_OPTION_MESSAGE, vbuf_notnull(content->body),
                                   content->body ? (int)content->body->len : 0);
            } else if (kind >= 160 && kind <= 162) {
                // The message type stays 144 here, a kind that mms_process accepts for submission.
                mms_parse_wap(cc, qe, content);
            } else if (kind == -1) {
                CCLOG(cc, XLOG_INFO, "%s: %s can't find mms entity\n", fn, cc_name(cc));
                *papstatus = 2000;
                // -1 is not a kind that mms_process submits, so the request ends as a refusal with
                // the 2000 set here.
                mms->messagetype = -1;
            } else {
                CCLOG(cc, XLOG_INFO, "%s: %s got unsupported message type %02x\n", fn,
                      cc_name(cc), kind);
                mms->messagetype = kind;
            }
            // A notify address in the push asks for a report: DLR is switched on and the address
            // is kept with the entry.
            if ((kind == 128 || kind == 130 || kind == 134) && info.dlrurl) {
                qe_option_replaceint(qe, QAP_OPTION_DLR, 1);
                qe_option_replace(qe, QAP_OPTION_DLRADDRESS, info.dlrurl);
            }
        }
    } else if (info.messagetype == 148 && info.mms) {
        mms = info.mms;
        info.mms = nullptr;
        mms->messagetype = 148;
    } else {
        *papstatus = 3001;
        if (info.mms)
            mms_destroy(info.mms);
        info.mms = nullptr;
    }
    if (mms) {
        // mms_process takes the version for its reply from the message, so it is stored there as
        // well.
        mms->papmajor = info.papmajor;
        mms->papminor = info.papminor;
        if (!mms->pushid && info.pushid) {
            mms->pushid = info.pushid;
            info.pushid = nullptr;
        }
    }
    mms_parseinfo_free_texts(&info);
    if (mail)
        mimemail_free(mail);
    return mms;
}

mms_t *pap_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *papstatus, int *major,
                  int *minor, char **pushid)
{
    req->status = 202;
    rfc822_headerfield_t *ct = rfc822_findheader(req->headers, "Content-Type");
    if (!ct || !ct->value) {
        CCLOG(cc, XLOG_INFO, "pap_decode: %s Missing Content-Type: header\n", cc_name(cc));
        *papstatus = 2000;
        return nullptr;
    }
    return mms_decodepap(cc, qe, ct, req->data->ptr, (int)req->data->len, papstatus, major, minor,
                         pushid);
}

// For callers that hold the message themselves: plugins are not run, and mms stays the caller's
// whatever the result. On -1 qe is still the caller's as well; on 0 it is gone.
int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, const char *source)
{
    if (!cc || !qe || !mms)
        return -1;
    // the caller destroys its message right after: no routed entry may
    // keep it, and its plugins have seen the entry already
    if (qe->mms == mms)
        qe->mms = nullptr;
    return submit(cc, qe, mms, source, false);
}

// PAP version of a reply: the request's when it is one we speak, 2.0 to
// answer a newer one, else 1.0
static void reply_version(int major, int minor, int *rmajor, int *rminor)
{
    // 2.1 and 3.0 give 2.0, 1.3 stays 1.3, and 0.0, the start value when no version was read,
    // gives 1.0.
    if (major > 2 || (major == 2 && minor > 0)) {
        *rmajor = 2;
        *rminor = 0;
    } else if (major >= 1) {
        *rmajor = major;
        *rminor = minor;
    } else {
        *rmajor = 1;
        *rminor = 0;
    }
}

// Takes one request from the first check to the answer: body present, login, decoding by protocol,
// check of the kind, check of the sender, submission, reply. Returns 0 once a decoded message has
// been answered, even if the answer reports an error, and -1 when the request ends at refuse. The
// entry is created after the login, so an earlier refusal has none to free.
int mms_process(http_request_t *req)
{
    static const char fn[] = "mms_process";
    connectorchild_t *cc = req->cc;
    const int protocol = protocol_of(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", fn, cc_name(cc));
    req->status = 400;
    // One status for each protocol family; the reply uses the one that fits the request. The
    // locals are declared up here because a goto may not jump forward over an initialisation in
    // the same scope.
    int mm7status = 1000, papstatus = 1000, respstatus = MMS_STATUS_OK;
    vbuf_t statustext;
    vbuf_init3(&statustext, 1024, 1024);
    // Copies, because the message and the entry may be gone by the time the reply is written.
    std::string transactionid, pushid, idtext;
    int major = 0, minor = 0;
    char *mm7version = nullptr;
    char *papid = nullptr;
    QE *qe = nullptr;
    mms_t *mms = nullptr;
    int kind = -1;
    bool freeqe = false;
    const connconf_t *conf = connector_conf(cc->connector);

    if (!req->data || req->data->len == 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s no body\n", fn, cc_name(cc));
        mm7status = 2004;
        papstatus = 2000;
        goto refuse;
    }
    // An empty xauth counts as basic. A null one or another word skips this login check.
    if (conf && conf->xauth && (!*conf->xauth || strcasecmp(conf->xauth, "basic") == 0)) {
        // Credentials given must log in; a request without any passes only
        // on a session that is logged in already: by AUTHIP at its accept,
        // or by an earlier request on the connection.
        bool ok = req->authusername
                      ? accessuser_login(cc, req->authusername,
                                         req->authpassword ? req->authpassword : "") == 0
                      : http_already_logged_in(cc, nullptr, nullptr, nullptr, nullptr) != 0;
        if (!ok) {
            cc_log_peer_fault(cc, "%s: %s Basic auth failed\n", fn, cc_name(cc));
            req->status = 401;
            req->wwwprompt = 1;
            mm7status = papstatus = 2001;
            goto refuse;
        }
    }
    qe = connector_createqe(cc);
    if (req->remote_host)
        qe_option_replace(qe, QAP_OPTION_REMOTEIP, req->remote_host);
    if (req->remote_port)
        qe_option_replace(qe, QAP_OPTION_REMOTEPORT, req->remote_port);
    switch (protocol) {
    case PROTOCOL_MM7:
        mms = mm7_decode(cc, req, qe, &mm7status, &mm7version);
        break;
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP:
        mms = pap_decode(cc, req, qe, &papstatus, &major, &minor, &papid);
        if (papid)
            pushid = papid;
        zorv_free(papid);
        break;
    default: {
        int status = 0;
        // MM1 and EAIF requests come here. Text left in statustext on a failure ends up in the
        // HTTP status line at refuse.
        mms = mms_decode(qe, req->data->ptr, (int)req->data->len, &status, &statustext);
        // A PDU cut short inside its parts still decodes, since the
        // decoder keeps the body as bytes: it is refused like any other
        // damaged PDU rather than passed on with parts missing.
        int blen = 0;
        const char *b = mms ? qe_option_get2(qe, QAP_OPTION_MESSAGE, &blen) : nullptr;
        if (mms && mms->body && mms->body->content_type &&
            strncasecmp(mms->body->content_type, "application/vnd.wap.multipart", 29) == 0 &&
            !multipart_body_complete(b, blen)) {
            CCLOG(cc, XLOG_INFO, "%s: %s message body truncated\n", fn, cc_name(cc));
            vbuf_init(&statustext);
            vbuf_append(&statustext, "Message body truncated");
            // The entry frees the message it points to, so the link is cut first; otherwise
            // freeing the entry at refuse would destroy the message a second time.
            if (qe->mms == mms)
                qe->mms = nullptr;
            mms_destroy(mms);
            mms = nullptr;
        }
        break;
    }
    }
    if (!mms) {
        CCLOG(cc, XLOG_INFO, "%s: %s Could not parse the incoming MMS.\n", fn, cc_name(cc));
        goto refuse;
    }
    kind = mms->messagetype;
    CCLOG(cc, XLOG_DEBUG, "%s: %s Got message type 0x%02x\n", fn, cc_name(cc), kind & 0xff);
    mms_pdudump(cc, mms);
    if (mms->transactionid)
        transactionid = mms->transactionid;
    if (mms->pushid)
        pushid = mms->pushid;
    major = mms->papmajor;
    minor = mms->papminor;
    // an MM7 request decoded with a status of its own (its content not
    // found) is answered with that status and submits nothing
    if (protocol == PROTOCOL_MM7 && mm7status != 1000)
        goto refuse;
    // Kind 131 is just acknowledged with 200: nothing is submitted and no document is written.
    if (kind == 131) {
        req->status = 200;
        mms_destroy(mms);
        qe_free(qe);
        vbuf_freeptr(&statustext);
        zorv_free(mm7version);
        return 0;
    }
    // A result notification reports on an earlier push. It goes through submit as a DLR entry,
    // which submitone turns into a report instead of routing it. The peer gets a response document
    // even if that fails, with 2001 in place of 1001.
    if (kind == 148) {
        papstatus = 1001;
        qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_DLR);
        // The id is needed now: submit consumes the entry, and the reply that carries the id is
        // written after that.
        qe_db_getid(qe);
        idtext = qe_id_s(qe);
        mms->qe = nullptr;
        std::string sender;
        int slen = 0;
        // The sender travels as an argument to submit, so it is copied out before the option is
        // deleted.
        const char *s = qe_option_get2(qe, QAP_OPTION_SOURCEADDR, &slen);
        if (s)
            sender.assign(s, (size_t)slen);
        qe_option_delete(qe, QAP_OPTION_SOURCEADDR);
        if (submit(cc, qe, mms, sender.c_str(), true) != 0) {
            papstatus = 2001;
            qe_free(qe);
        }
        req->status = protocol == PROTOCOL_CMGPAP ? 200 : 202;
        req->response_contenttype = HTTP_CONTENTTYPE_PAP;
        int rmajor, rminor;
        reply_version(major, minor, &rmajor, &rminor);
        mms_encodepap_reply(cc, &req->statustext, PAP_RESULTNOTIFICATION_RESPONSE, papstatus,
                            rmajor, rminor, pushid.empty() ? nullptr : pushid.c_str(),
                            idtext.c_str());
        mms_destroy(mms);
        vbuf_freeptr(&statustext);
        zorv_free(mm7version);
        return 0;
    }
    // The kinds that can be submitted. For another one an MM7 peer gets 4003. A PAP status set
    // during decoding is kept, and 3001 is used just when it is still 1000.
    if (kind != 128 && kind != 130 && kind != 134 && kind != 135 && kind != 144) {
        mm7status = 4003;
        papstatus = papstatus == 1000 ? 3001 : papstatus;
        goto refuse;
    }
    {
        // INT_MIN stands for an entry without VP. -1 would not do, since an expiry date in the
        // past gives a negative VP.
        connector_checkvp(cc, qe, qe_option_getint(qe, QAP_OPTION_VP, INT_MIN));
        // Kept so that a later result notification can name the push by the id its sender gave it.
        if (!pushid.empty())
            qe_option_replace(qe, QAP_OPTION_MESSAGEIDIN, pushid.c_str());
        vbuf_t sender;
        vbuf_init0(&sender);
        // Just the first len bytes of From become the sender. Without a From the sender stays
        // empty, and connector_formatsource decides whether that will do.
        if (mms->from) {
            int type = -1, len = 0;
            mms_getaddrtype(mms->from, &type, &len);
            CCLOG(cc, XLOG_DEBUG, "%s: %s source %s -> %.*s, type %d\n", fn, cc_name(cc),
                  mms->from, len, mms->from, type);
            vbuf_append2(&sender, mms->from, len);
            if (type > 0)
                qe_option_replaceint(qe, QAP_OPTION_SOURCEADDRTYPE, type);
        }
        if (connector_formatsource(cc, &sender, QAP_MSGTYPE_MMS, nullptr) != 0) {
            mm7status = papstatus = 2002;
            respstatus = 130;
            freeqe = true;
        } else {
            // Entry and message now point to each other and the entry owns the message. The local
            // mms is cleared so that the clean-up below cannot destroy it again; owned is a plain
            // alias for the call to submit.
            qe->mms = mms;
            mms->qe = qe;
            mms_t *owned = mms;
            mms = nullptr; // the entry's from here on
            qe_db_getid(qe);
            idtext = qe_id_s(qe);
            std::string src(vbuf_notnull(&sender), sender.len);
            int s = submit(cc, qe, owned, src.c_str(), true);
            CCLOG(cc, XLOG_DEBUG, "%s: %s mms_submit returned %d\n", fn, cc_name(cc), s);
            if (s != 0) {
                mm7status = 2002;
                papstatus = 2001;
                respstatus = 130;
                freeqe = true;
            } else {
                // submit has consumed the entry, so the clean-up below must not see it.
                qe = nullptr;
                respstatus = 128;
                // 1000 turns into 1001 on success; a status set during decoding is passed on
                // unchanged.
                papstatus = papstatus == 1000 ? 1001 : papstatus;
            }
        }
        vbuf_freeptr(&sender);
        // freeqe just records the failure. What is actually freed further down depends on whether
        // qe and mms are still set.
        const bool ok = !freeqe;
        switch (protocol) {
        case PROTOCOL_MM1: {
            // On a failure the status stays at the 400 set on entry, but the body still holds a
            // send confirmation, with response status 130.
            if (ok)
                req->status = 200;
            req->response_contenttype = HTTP_CONTENTTYPE_MM1;
            // A throwaway entry serves as the input of mms_encode. Each header is encoded alone
            // into f and added as a HEADER option, the transaction id first; vbuf_init empties f
            // for the next one.
            QE *r = qe_create();
            qe_option_addint(r, QAP_OPTION_MSGSUBTYPE, MMS_M_SEND_CONF);
            vbuf_t f;
            vbuf_init0(&f);
            mms_encode_tag(&f, MMS_FIELD_TRANSACTION_ID, transactionid.c_str(), 0);
            qe_option_add2(r, QAP_OPTION_HEADER, f.ptr, (int)f.len);
            vbuf_init(&f);
            mms_encode_tag(&f, MMS_FIELD_RESPONSE_STATUS, nullptr, respstatus);
            qe_option_add2(r, QAP_OPTION_HEADER, f.ptr, (int)f.len);
            if (!ok && statustext.len > 0) {
                vbuf_init(&f);
                mms_encode_tag(&f, MMS_FIELD_RESPONSE_TEXT, vbuf_notnull(&statustext), 0);
                qe_option_add2(r, QAP_OPTION_HEADER, f.ptr, (int)f.len);
            }
            vbuf_freeptr(&f);
            if (ok)
                qe_option_replace(r, QAP_OPTION_ID, idtext.c_str());
            mms_encode(&req->statustext, cc, r, nullptr, "", "");
            qe_free(r);
            break;
        }
        case PROTOCOL_EAIF:
            req->response_contenttype = HTTP_CONTENTTYPE_EAIF;
            if (ok) {
                // A 204 answer has no body, so the message id goes back in a header line. On a
                // failure the status stays 400 and no id is given.
                req->status = 204;
                vbuf_append(req->request_headers, "X-Nokia-Mmsc-message-id: ");
                vbuf_append(req->request_headers, idtext.c_str());
                vbuf_append(req->request_headers, "\r\n");
            }
            break;
        case PROTOCOL_MM7:
            // 200 even when the submission failed: the outcome is in mm7status inside the
            // document, and the message id is left out then.
            req->status = 200;
            req->response_contenttype = HTTP_CONTENTTYPE_MM7;
            mms_encodesoap_submitresp(cc, &req->statustext, kind, transactionid.c_str(),
                                      ok ? idtext.c_str() : nullptr, mm7status, mm7version);
            break;
        default: { // PAP, CMGPAP
            req->status = protocol == PROTOCOL_CMGPAP ? 200 : 202;
            req->response_contenttype = HTTP_CONTENTTYPE_PAP;
            int rmajor, rminor;
            reply_version(major, minor, &rmajor, &rminor);
            mms_encodepap_reply(cc, &req->statustext, PAP_PUSH_RESPONSE, papstatus, rmajor, rminor,
                                pushid.empty() ? nullptr : pushid.c_str(),
                                ok ? idtext.c_str() : nullptr);
            break;
        }
        }
        // After a success both pointers are null. After a failed submit qe is still set and takes
        // the message with it; mms is still set here only if the sender was refused.
        if (qe)
            qe_free(qe); // frees the message it owns too
        if (mms)
            mms_destroy(mms);
        vbuf_freeptr(&statustext);
        zorv_free(mm7version);
        CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", fn, cc_name(cc));
        return 0;
    }

refuse:
    // Requests turned away before submission end here. An MM7 or PAP peer gets a document with the
    // status; for the other protocols the reason goes into the HTTP status line.
    if (protocol == PROTOCOL_MM7) {
        req->response_contenttype = HTTP_CONTENTTYPE_MM7;
        // The 401 of the login check must survive, since it goes with the prompt for credentials;
        // another status becomes 400.
        req->status = req->status == 401 ? 401 : 400;
        // the peer learns why: a response document with the status
        vbuf_init(&req->statustext);
        // The response follows the kind of the request. Until a message is decoded kind is -1,
        // which is answered like 128, and a missing transaction id is sent as 0.
        mms_encodesoap_submitresp(cc, &req->statustext, kind == 135 ? 135 : 128,
                                  transactionid.empty() ? "0" : transactionid.c_str(), nullptr,
                                  mm7status, mm7version);
    } else if (is_pap(protocol)) {
        if (req->status != 401)
            req->status = protocol == PROTOCOL_CMGPAP ? 200 : 202;
        req->response_contenttype = HTTP_CONTENTTYPE_PAP;
        // A refusal must not carry the success value, so a status still at 1000 becomes 2000.
        if (papstatus == 1000)
            papstatus = 2000;
        int rmajor, rminor;
        reply_version(major, minor, &rmajor, &rminor);
        if (papstatus == 3002) {
            rmajor = 2;
            rminor = 0;
        }
        vbuf_init(&req->statustext);
        mms_encodepap_reply(cc, &req->statustext, MMSXML_PAP_BADMESSAGERESPONSE, papstatus, rmajor,
                            rminor, pushid.empty() ? nullptr : pushid.c_str(), nullptr);
    }
    if (mms) {
        if (qe && qe->mms == mms)
            qe->mms = nullptr;
        mms_destroy(mms);
    }
    if (qe)
        qe_free(qe);
    if (req->status != 200 && statustext.len > 0) {
        // the reason phrase must stay one line of printable text
        static thread_local std::string phrase;
        // req->statusline keeps a pointer into phrase after this function has returned, which is
        // why phrase is static. It is valid until the next refusal with a text on the same thread.
        phrase.clear();
        for (uint32_t i = 0; i < statustext.len && phrase.size() < 200; i++) {
            unsigned char ch = (unsigned char)statustext.ptr[i];
            // Each byte outside 0x20 to 0x7e becomes one space, so a CR LF inside the text turns
            // into two spaces and cannot end the status line early. The loop stops at 200
            // characters.
            phrase.push_back(ch >= 0x20 && ch < 0x7f ? (char)ch : ' ');
        }
        req->statusline = phrase.c_str();
    }
    vbuf_freeptr(&statustext);
    zorv_free(mm7version);
    return -1;
}

void mms_process_request(http_request_t *req)
{
    if (!req)
        return;
    // This is the answer to a method other than POST. For a POST, mms_process sets the status
    // anew.
    req->status = 400;
    if (req->nmethod != HTTP_METHOD_POST)
        return;
    req->status = 200;
    // Stays in scope until mms_process has returned, so that it spans the XML parsing done in
    // there.
    zorv::XmlErrorsTo xml_errors(req->cc);
    mms_process(req);
}

} // extern "C"
