// Submission intake: one submitted option set becomes a message entry of
// the receiving instance, checked, decoded and filtered by what the
// connector and the user may set, then routed and queued by the connector
// framework. A submitted delivery report is matched to its record instead.
#include "job.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "access.h"
#include "connector.h"
#include "connectoraddr.h"
#include "connectorin.h"
#include "connectorplugin.h"
#include "connectorutil.h"
#include "log.h"
#include "mm1.h"
#include "mutex.h"
#include "mmsclient.h"
#include "qap.h"
#include "queue.h"
#include "string.h"
#include "throttle.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// Tested as a full mask against what access_getpermission returns; without the bit the option is
// passed over and the submission goes on.
constexpr int PERM_XUSERNAME = 0x400;
constexpr int PERM_QPRIORITY = 0x800;
// INT_MIN marks a validity period nobody supplied, which leaves 0 and negative numbers usable as
// submitted values.
constexpr int NOT_GIVEN = INT_MIN;

// hexadecimal text to bytes; false for odd length or a non-hex digit
bool from_hex(const char *text, int len, std::string *out)
{
    // Cleared first, so old content never mixes in; after a false return it may still hold the
    // bytes decoded before the bad digit. Empty input succeeds with no bytes.
    out->clear();
    if (len < 0 || (len & 1))
        return false;
    out->reserve((size_t)len / 2);
    for (int i = 0; i < len; i += 2) {
        int hi = index_hex[(unsigned char)text[i]], lo = index_hex[(unsigned char)text[i + 1]];
        if (hi < 0 || lo < 0)
            return false;
        // For "41", hi is 4 and lo is 1, giving 65, the byte "A".
        out->push_back((char)(hi * 16 + lo));
    }
    return true;
}

bool is_number(const char *s)
{
    if (!s || !*s)
        return false;
    char *end = nullptr;
    strtol(s, &end, 10);
    // The whole text must be consumed: "12" passes, "12x" does not. strtol also takes leading
    // blanks and a sign, so " -5" counts as a number.
    return end && *end == '\0';
}

std::string session_user(connectorchild_t *cc)
{
    // The name is copied under the user lock, so the caller's string stays valid if the
    // connection's user name changes afterwards.
    mutex_lock(cc->userlock);
    std::string user = cc->username ? cc->username : "";
    mutex_unlock(cc->userlock);
    return user;
}

// Working state of one submission, filled by job_to_queue and by take_option as it meets each
// option. In ton and npi, index 0 is the source address and 1 the destination, with -1 for not
// given. The entry in qe is owned by job_to_queue, which frees it when an option is refused.
struct Intake {
    connectorchild_t *cc;
    QE *qe;
    int flags[3];
    int msgtype;
    int hexmess;
    int perms;
    int ton[2] = {-1, -1}, npi[2] = {-1, -1};
    int vp = NOT_GIVEN;
    int buffered_status = -1;
    time_t now;
};

// One option of the request (step 8); 0 or a result code.
int take_option(Intake *in, qap_option_t *o)
{
    QE *qe = in->qe;
    int key = o->key;
    int len = 0;
    const char *v = qap_option_get2(o, &len);
    if (!v) {
        v = "";
        len = 0;
    }
    switch (key) {
    // job_to_queue reads these four by name outside the option loop. Listing them here keeps them
    // from reaching the generic keyword handling at the end.
    case QAP_OPTION_SOURCEADDR:
    case QAP_OPTION_DESTADDR:
    case QAP_OPTION_MESSAGE:
    case QAP_OPTION_CHARCODE:
        return 0;
    case QAP_OPTION_SOURCEADDRTON:
        in->ton[0] = qap_option_getint(o, -1);
        return 0;
    case QAP_OPTION_SOURCEADDRNPI:
        in->npi[0] = qap_option_getint(o, -1);
        return 0;
    case QAP_OPTION_DESTADDRTON:
        in->ton[1] = qap_option_getint(o, -1);
        return 0;
    case QAP_OPTION_DESTADDRNPI:
        in->npi[1] = qap_option_getint(o, -1);
        return 0;
    case QAP_OPTION_UDH: {
        std::string bytes;
        // Undecodable hex gives result 11; a header that cannot be applied, or that leaves the
        // entry without one, gives 15.
        if (!from_hex(v, len, &bytes))
            return 11;
        if (qe_update_udh(qe, bytes.data(), nullptr, (int)bytes.size(), 0) != 0 || !qe->udh)
            return 15;
        return 0;
    }
    case QAP_OPTION_VP:
        // Held back rather than stored, since connector_checkvp takes it after the loop. For an
        // MMS it overrides the period found in the decoded message.
        in->vp = qap_option_getint(o, NOT_GIVEN);
        return 0;
    case QAP_OPTION_DLR:
        qe_option_replaceint(qe, QAP_OPTION_DLR, qap_option_getint(o, 0));
        return 0;
    case QAP_OPTION_DELTIME:
        // The option is an offset in seconds while the entry stores an absolute time: 60 means one
        // minute after the time taken at intake.
        qe_option_replacetime(qe, QAP_OPTION_DELTIME, in->now + qap_option_getint(o, 0));
        return 0;
    case QAP_OPTION_ROUTE:
    case QAP_OPTION_ROUTEDLR:
        if (in->flags[0] & CONN_F_ALLOWROUTE)
            qe_option_replace2(qe, key, v, len);
        return 0;
    case QAP_OPTION_MSGTYPE:
        qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, qap_option_getint(o, in->msgtype));
        return 0;
    case QAP_OPTION_SINGLESHOT:
        // Zero or a negative value leaves the message mode as it was.
        if (qap_option_getint(o, 0) > 0)
            qe_option_replaceint(qe, QAP_OPTION_MESSAGEMODE, 2);
        return 0;
    case QAP_OPTION_DCS:
        qe_parsedcs(qe, qap_option_getint(o, 0));
        return 0;
    case QAP_OPTION_QPRIORITY:
        // With the permission, "5" gives priority 5, while text that is no number, such as "high"
        // or an empty value, gives 3.
        if ((in->perms & PERM_QPRIORITY) == PERM_QPRIORITY)
            qe_option_replaceint(qe, QAP_OPTION_QPRIORITY, is_number(v) ? atoi(v) : 3);
        return 0;
    case QAP_OPTION_XUSERNAME:
        // XUSERNAME makes the message another user's (whose queue it
        // reaches, whose reports it gets): only a user allowed to act for
        // others sets it. ALLOWROUTE, always on for the management
        // protocol, does not allow that by itself.
        if ((in->perms & PERM_XUSERNAME) == PERM_XUSERNAME) {
            qe_option_replace2(qe, key, v, len);
        } else {
            std::string user = session_user(in->cc);
            CCLOG(in->cc, XLOG_INFO,
                  "%s: %s XUSERNAME ignored: user `%s' may not submit for another user\n",
                  "job_to_queue", cc_name(in->cc), user.c_str());
        }
        return 0;
    case QAP_OPTION_MESSAGEIDIN:
        if (in->msgtype == QAP_MSGTYPE_QUERY)
            qe_option_add2(qe, key, v, len);
        return 0;
    case QAP_OPTION_SMPPOPTION:
    case QAP_OPTION_EXTRA_DESTADDR:
        qe_option_add2(qe, key, v, len);
        return 0;
    case QAP_OPTION_BUFFEREDSTATUS:
        in->buffered_status = qap_option_getint(o, -1);
        return 0;
    case QAP_OPTION_XSER_EXTRA: {
        std::string bytes;
        if (!from_hex(v, len, &bytes))
            return 11;
        qe_option_replace2(qe, key, bytes.data(), (int)bytes.size());
        return 0;
    }
    default:
        break;
    }
    qap_kwh_t *kwh = qap_getkwhfromkey(key);
    // Keys without a case of their own end here. System keywords are dropped silently, other known
    // keywords are stored, and unknown keys need the connector's flag and a non-empty value. None
    // of these outcomes rejects the submission.
    if (kwh) {
        if (!qap_issystemkwh(kwh))
            qe_option_replace2(qe, key, v, len);
        return 0;
    }
    if ((in->flags[1] & CONN_F2_ALLOW_CUSTOM_OPTIONS_IN) && len > 0)
        qe_option_add_int_custom(qe, key, v, len);
    return 0;
}

} // namespace

extern "C" {

// Returns 0 or a result code. The order matters: the message body is decoded first, the options
// are applied over it, then come addresses, validity period and plugin. Each early return after
// the entry is created must free it, and the decoded MMS too once there is one.
int job_to_queue(connectorchild_t *cc, qap_oh_t *oh, qeid_t *id, int hexmess)
{
    // Zeroed before the argument check, so a caller never reads a stale id after an early error.
    if (id)
        memset(id, 0, sizeof *id);
    if (!cc || !oh)
        return 2;
    connector_t *connector = cc->connector;
    const connconf_t *conf = connector_conf(connector);
    Intake in{};
    in.cc = cc;
    in.hexmess = hexmess;
    in.ton[0] = in.ton[1] = in.npi[0] = in.npi[1] = -1;
    in.vp = NOT_GIVEN;
    in.buffered_status = -1;
    int msecs = 0;
    xgettime(&in.now, &msecs);
    in.msgtype = qap_oh_getint(oh, QAP_OPTION_MSGTYPE, conf ? conf->default_msgtype : 1);
    // Credit is checked before the entry exists, so a refusal has nothing to release. Delivery
    // reports are exempt.
    if (in.msgtype != QAP_MSGTYPE_DLR) {
        int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
        if (rc)
            return rc;
    }
    QE *qe = connector_createqe(cc);
    if (!qe)
        return 2;
    in.qe = qe;
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, in.msgtype);
    bool udh_in_text = false;
    if (qap_oh_getint(oh, QAP_OPTION_UDHI, 0) > 0) {
        // Marked deleted so that the option loop skips it; udh_in_text carries the fact on to the
        // message decoding.
        qap_option_delete(oh, QAP_OPTION_UDHI);
        udh_in_text = true;
    }
    // Later sources win: the configured default if not negative, then a CHARCODE option that
    // parses. An option that fails to parse leaves the default standing, and only a value above 0
    // is stored.
    int charcode = INT_MIN;
    if (conf && conf->default_charcode_text_in >= 0)
        charcode = conf->default_charcode_text_in;
    const char *cv = qap_oh_get(oh, QAP_OPTION_CHARCODE);
    if (cv) {
        int c = connector_parse_charcode(connector, "CHARCODE", cv);
        if (c >= 0)
            charcode = c;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s got charcode %d\n", "job_to_queue", cc_name(cc), charcode);
    if (charcode > 0) {
        qe_option_replaceint(qe, QAP_OPTION_CHARCODE, charcode);
        qe_option_replaceint(qe, QAP_OPTION_ORIGINAL_CHARCODE, charcode);
    }
    // Must come before the option loop: take_option tests these flags and permissions, and while
    // they are still zero it would drop every option that depends on them.
    connector_get_all_flags(connector, in.flags);
    in.perms = access_getpermission(cc);

    bool has_text = false;
    mms_t *mms = nullptr;
    int mlen = 0;
    const char *m = qap_oh_get2(oh, QAP_OPTION_MESSAGE, &mlen);
    if (m) {
        std::string bytes;
        if (hexmess) {
            if (!from_hex(m, mlen, &bytes)) {
                qe_free(qe);
                return 11;
            }
        } else {
            bytes.assign(m, (size_t)mlen);
        }
        if (in.msgtype == QAP_MSGTYPE_MMS) {
            int status = 0;
            vbuf_t reason;
            vbuf_init3(&reason, 64, 64);
            mms = mms_decode(qe, bytes.data(), (int)bytes.size(), &status, &reason);
            if (!mms) {
                CCLOG(cc, XLOG_INFO, "%s: %s MMS Parse Error %d: %s\n", "job_to_queue",
                      cc_name(cc), status, vbuf_notnull(&reason));
                vbuf_freeptr(&reason);
                qe_free(qe);
                return 11;
            }
            vbuf_freeptr(&reason);
            // The period from the decoded MMS is the starting value, which a VP option in the
            // request can replace.
            in.vp = qe_option_getint(qe, QAP_OPTION_VP, NOT_GIVEN);
            has_text = true;
        } else {
            const char *text = bytes.data();
            int len = (int)bytes.size();
            if (udh_in_text) {
                int udhlen = 0;
                // The header sits at the front of the text and udhlen reports its size. With 160
                // bytes and a 6-byte header, the text then starts at byte 6 and has 154 bytes
                // left.
                if (qe_update_udh(qe, text, &udhlen, len, 0) != 0 || !qe->udh) {
                    qe_free(qe);
                    return 15;
                }
                // Clamped so that the remaining length cannot go negative or the pointer move past
                // the buffer.
                if (udhlen < 0 || udhlen > len)
                    udhlen = len;
                text += udhlen;
                len -= udhlen;
            }
            if (connector_formatmessage_in(cc, qe, text, len) != 0)
                has_text = true;
        }
    }

    int rc = 0;
    for (int i = 0; i < oh->noptions && rc == 0; i++) {
        qap_option_t *o = oh->options[i];
        if (!o || qap_option_isdeleted(o) || o->key <= 0)
            continue;
        // The first non-zero result ends the loop and becomes the result of the submission.
        rc = take_option(&in, o);
    }
    if (rc) {
        if (mms)
            mms_destroy(mms);
        qe_free(qe);
        return rc;
    }

    const char *source = qap_oh_get(oh, QAP_OPTION_SOURCEADDR);
    const char *dest = qap_oh_get(oh, QAP_OPTION_DESTADDR);
    std::string mms_source;
    int forced = 0;
    if (mms && mms->from) {
        // A source given in the request takes precedence over the sender inside the MMS.
        std::string text = source ? source : mms->from;
        int type = -1, alen = (int)text.size();
        mms_getaddrtype(text.c_str(), &type, &alen);
        if (alen < 0 || alen > (int)text.size())
            alen = (int)text.size();
        CCLOG(cc, XLOG_DEBUG, "%s: %s source %s -> %.*s, type %d\n", "job_to_queue", cc_name(cc),
              text.c_str(), alen, text.c_str(), type);
        if (type != -1)
            qe_option_replaceint(qe, QAP_OPTION_SOURCEADDRTYPE, type);
        mms_source = text;
        // Only the address part goes to connector_setaddresses, while mms_submit later gets the
        // full text. If alen comes back as 12 for a 20-character text, the first 12 characters are
        // used here.
        std::string part = text.substr(0, (size_t)alen);
        rc = connector_setaddresses(cc, qe, part.c_str(), dest, &forced);
    } else {
        rc = connector_setaddresses(cc, qe, source, dest, &forced);
    }
    if (rc) {
        if (mms)
            mms_destroy(mms);
        qe_free(qe);
        return rc;
    }
    // The submitted TON and NPI described the submitted source, so they are dropped when the
    // source was forced; those of the destination stay.
    if (forced) {
        in.ton[0] = -1;
        in.npi[0] = -1;
    }
    for (int a = 0; a < 2; a++) {
        connector_setaddrton(connector, qe, a, ADDR_IN, in.ton[a]);
        connector_setaddrnpi(connector, qe, a, ADDR_IN, in.npi[a]);
    }
    // An MMS has has_text set and passes; reports are exempt.
    if (in.msgtype != QAP_MSGTYPE_DLR && !has_text && (in.flags[0] & CONN_F_REJECT_EMPTY))
        rc = 11;
    connector_checkvp(cc, qe, in.vp);
    // The plugin sees the entry with its options, addresses and validity period in place, and is
    // skipped if the message is already refused.
    if (rc == 0)
        rc = connector_plugin(cc, 1, qe, nullptr);
    if (rc) {
        if (mms)
            mms_destroy(mms);
        qe_free(qe);
        // A negative plugin result becomes 10; a positive one, such as 11, is passed on unchanged.
        return rc < 0 ? 10 : rc;
    }
    if (mms) {
        // A destination in the request replaces all recipients of the MMS, copies and blind copies
        // included. Without one, the decoded lists stand.
        if (dest) {
            pbuf_clear(&mms->to);
            pbuf_clear(&mms->cc);
            pbuf_clear(&mms->bcc);
            mms_add_name(&mms->to, dest, (int)strlen(dest));
            qe_option_replace(qe, QAP_OPTION_DESTADDR, dest);
        }
        int s = mms_submit(cc, qe, mms, mms_source.c_str());
        // The decoded MMS is released whatever the outcome, but the entry only on failure; after a
        // zero result it must not be touched here.
        mms_destroy(mms);
        if (s != 0) {
            qe_free(qe);
            return 8;
        }
        return 0;
    }
    if (in.msgtype == QAP_MSGTYPE_DLR) {
        if (in.flags[1] & CONN_F2_ALLOW_INJECT_DLR) {
            // a report may overtake the record of its message: one more try
            if (inject_dlr(cc, qe, in.buffered_status, id) == 0) {
                // Blocks the calling thread for one second. The second attempt's outcome is not
                // looked at.
                usleep(1000 * 1000);
                inject_dlr(cc, qe, in.buffered_status, id);
            }
        } else {
            CCLOG(cc, XLOG_INFO,
                  "%s: %s injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n",
                  "job_to_queue", cc_name(cc));
        }
        // The entry only carried the report's data to the matching, so it is freed here. The
        // submitter gets 0 even if nothing matched or injecting is not allowed.
        qe_free(qe);
        return 0;
    }
    // Reached by ordinary messages that passed the checks above; reports and MMS have already
    // returned.
    throttle_control_cc(cc);
    // The entry is handed over with this call and is not freed here, whatever the result.
    return connector_handle_received(cc, qe, id);
}

} // extern "C"
