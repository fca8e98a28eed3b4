// The road of an incoming delivery report: its error text becomes a
// buffered status, the connector's plugins see it, the remote id is
// trimmed, the record is found (by part id or remote id) and the report
// message is built, or an unmatched report goes to the failover connector.
// Runs on the reader and worker threads of the receiving instances.
#include "dlr.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector.h"
#include "connectorin.h"
#include "connectorplugin.h"
#include "job.h"
#include "merge.h"
#include "log.h"
#include "qap.h"
#include "queue.h"
#include "tcdriver.h"
#include "vbuf.h"
#include "dlr-internal.h"

namespace {

// The explicit length keeps zero bytes inside the text; a null pointer or a length of zero or less
// gives an empty string.
std::string text_of(const vbuf_t &v)
{
    return v.ptr && v.len > 0 ? std::string(v.ptr, (size_t)v.len) : std::string();
}

// Ends a report that goes nowhere, together with the message it carries. The pointer is cleared
// first so that dlrinfo_free never sees a freed message.
void drop(dlrinfo_t *info)
{
    if (info->qe)
        qe_free(info->qe);
    info->qe = nullptr;
    dlrinfo_free(info);
}

// what matching reads of the receiving connector's settings
struct MatchConf {
    bool hex = false;
    int idstrip = 0;
    std::string failover;
    int mapped = 0; // ERRORCODE_MAP image of the code below
    bool has_map = false;
};

// Statuses for which an error text of "000" is taken at its word. With other statuses
// extract_and_send looks for a code in the info text.
bool success(int status)
{
    return status == QAP_STATUS_DELIVERED || status == QAP_STATUS_RELAYED;
}

// Takes over info on every path: it is dropped, kept by the table of waiting receipts, or freed by
// dlr_report_finish. Returns 0 when the report was dropped or set aside, else what
// dlr_report_finish returns.
int extract_and_send(struct connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                     dlrinfo_t *info, qeid_t *id, int injected)
{
    static const char fn[] = "dlr_extract_and_send";
    if (!info)
        return 0;
    connector_t *c = cc ? cc->connector : nullptr;
    const char *cname = c ? connector_name(c) : "";
    // These copies are taken before the plugins run, so a plugin that changes the ids in info does
    // not change the ones searched for here.
    std::string keyword = text_of(info->keyword);
    std::string partid = text_of(info->part_id);
    xlog(LOGFAC_DLR | XLOG_DEBUG,
         "%s: %s handling incoming dlr from `%s' to `%s', smscid `%s' partid `%s'\n", fn, cname,
         sourceaddr ? sourceaddr : "", destaddr ? destaddr : "", keyword.c_str(), partid.c_str());

    MatchConf mc;
    long code = 0;
    std::string errtext = text_of(info->err);
    if (!errtext.empty()) {
        std::string infotext = text_of(info->infotext);
        // With error "000", a status that is no success and info text "34", the code becomes 34.
        // An info text of six or more characters is not taken for a code.
        if (errtext == "000" && !success(info->status) && !infotext.empty() &&
            infotext.size() <= 5)
            errtext = infotext;
    }
    connector_pin_t pin{};
    const connconf_t *conf = c ? connector_pin(c, &pin) : nullptr;
    if (c)
        mc.hex = (connector_getflags(c, 1) & CONN_F2_DLR_ERR_HEX) != 0;
    // The settings are used only while pinned, so what is needed after the unpin is copied into
    // mc.
    if (conf) {
        mc.idstrip = conf->dlr_idstrip;
        if (conf->dlr_failover)
            mc.failover = conf->dlr_failover;
    }
    if (!errtext.empty()) {
        errno = 0;
        // Parsing stops at the first character that is no digit of the base: "1F" gives 31 in hex
        // but 1 in decimal. Text without a leading number gives 0, which leaves bufferedstatus as
        // it was.
        code = strtol(errtext.c_str(), nullptr, mc.hex ? 16 : 10);
        // The limits are also valid results, so only errno tells an overflow from a number that
        // happens to equal one.
        if ((code == LONG_MAX || code == LONG_MIN) && errno == ERANGE) {
            xlog(LOGFAC_DLR | XLOG_INFO, "%s: %s invalid status `%s'\n", fn, cname,
                 errtext.c_str());
        } else if (code != 0) {
            int mapped = (int)code;
            if (conf && conf->errorcode_map && code >= INT_MIN && code <= INT_MAX)
                mapped = map_get(conf->errorcode_map, (int)code, (int)code);
            // This replaces a status the caller set beforehand, such as the one from inject_dlr.
            info->bufferedstatus = mapped;
            xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: %s parsed `%s' into %ld, mapped to %d\n", fn, cname,
                 errtext.c_str(), code, mapped);
        }
    }
    if (conf)
        connector_unpin(&pin);

    if (sourceaddr)
        vbuf_append(&info->sourceaddr, sourceaddr);
    if (destaddr)
        vbuf_append(&info->destaddr, destaddr);
    // The plugins run after the addresses and the mapped status are filled in, but before the id
    // is trimmed.
    if (cc)
        connector_plugin_dlr(cc, 8, info);

    if (!keyword.empty() && mc.idstrip > 0) {
        // Something must remain to search with: stripping 4 bytes turns "ab123" into "3", while
        // "ab12" would become empty and its report is dropped.
        if ((size_t)mc.idstrip >= keyword.size()) {
            xlog(LOGFAC_DLR | XLOG_WARNING,
                 "%s: %s can't strip %d bytes from message id `%s' with length %d\n", fn, cname,
                 mc.idstrip, keyword.c_str(), (int)keyword.size());
            drop(info);
            return 0;
        }
        keyword.erase(0, (size_t)mc.idstrip);
    }
    if (keyword.empty() && partid.empty()) {
        drop(info);
        return 0;
    }

    dlr_t *d = nullptr;
    // A part id names the record directly and wins over the remote id.
    if (!partid.empty()) {
        d = dlr_extractbyid(partid.c_str());
    } else if (info->later && info->delayed) {
        // Once aside is true the settling thread owns info and may already have freed it, so
        // nothing here may touch it again.
        bool aside = false;
        d = dlr_pending_search(cc, keyword, sourceaddr, destaddr, info, injected, mc.failover,
                               &aside);
        // the report waits for its record: it is settled and answered later
        if (aside)
            return 0;
    } else {
        d = dlr_extract(cc, keyword.c_str(), info, injected);
    }
    // This must come before dlr_report_finish, which would treat the missing record as unmatched
    // and could pass the report to the failover connector.
    if (!d && info->held && *info->held) {
        // its record stays held: the peer sends the report again, passed
        // on nowhere meanwhile
        drop(info);
        return 0;
    }
    return dlr_report_finish(cc, d, sourceaddr, destaddr, info, id, keyword, mc.failover);
}

} // namespace

// Also called by the settling thread for receipts set aside. A null d means unmatched. It frees
// info on every path and takes over d; the caller must use neither afterwards. Returns 1 after
// routing to the failover connector, 0 when that connector does not exist, else the result of
// dlr_send2.
int dlr_report_finish(struct connectorchild_t *cc, dlr_t *d, const char *sourceaddr,
                      const char *destaddr, dlrinfo_t *info, qeid_t *id,
                      const std::string &keyword, const std::string &failover)
{
    static const char fn[] = "dlr_extract_and_send";
    const char *cname = cc && cc->connector ? connector_name(cc->connector) : "";
    if (d) {
        if (info->sdate > 0) {
            d->submitted = info->sdate;
            xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: dlr %s sets submitted to %ld\n", fn, d->id,
                 (long)info->sdate);
        }
        if (info->ddate > 0) {
            d->donets = info->ddate;
            xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: dlr %s sets done to %ld\n", fn, d->id,
                 (long)info->ddate);
        }
    } else if (!keyword.empty() && !failover.empty()) {
        xlog(LOGFAC_DLR | XLOG_DEBUG,
             "%s: %s can't find the DLR with keyword `%s', passing it on to `%s'\n", fn, cname,
             keyword.c_str(), failover.c_str());
        // The failover connector gets a newly built message, so the carried one is released before
        // either exit of this branch.
        if (info->qe)
            qe_free(info->qe);
        info->qe = nullptr;
        connector_t *target = connector_getbyname(failover.c_str());
        if (!target) {
            xlog(LOGFAC_DLR | XLOG_WARNING, "%s: %s can't find failover connector `%s'\n", fn,
                 cname, failover.c_str());
            dlrinfo_free(info);
            return 0;
        }
        QE *qe = connector_createqe(cc);
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_TUNNEL_DLR);
        qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, keyword.c_str());
        qe_option_addint(qe, QAP_OPTION_STATUS, info->status);
        if (sourceaddr && *sourceaddr)
            qe_option_add(qe, QAP_OPTION_SOURCEADDR, sourceaddr);
        if (destaddr && *destaddr)
            qe_option_add(qe, QAP_OPTION_DESTADDR, destaddr);
        if (info->bufferedstatus != 0)
            qe_option_addint(qe, QAP_OPTION_BUFFEREDSTATUS, info->bufferedstatus);
        // A refusal is told only through info->refused, as the return value is 1 either way. The
        // settling thread turns it into DLR_LATER_UNSTORED.
        int refused = connector_routeto(cc, qe, 1, target, nullptr);
        if (refused != 0 && info->refused)
            *info->refused = refused;
        dlrinfo_free(info);
        return 1;
    }

    int rc = dlr_send2(cc, d, sourceaddr, destaddr, info, id);
    // Read after dlr_send2, so that whatever message info holds by then is the one dealt with.
    // With a record it is no longer needed; without one it is handled as an ordinary received
    // message.
    QE *carried = info->qe;
    info->qe = nullptr;
    if (carried) {
        if (d) {
            qe_free(carried);
        } else {
            int refused = connector_handle_received(cc, carried, id);
            if (refused != 0 && info->refused)
                *info->refused = refused;
        }
    }
    // Comes last because info->refused is still read above.
    dlrinfo_free(info);
    return rc;
}

extern "C" {

int dlr_extract_and_send(struct connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                         dlrinfo_t *info, qeid_t *id)
{
    return extract_and_send(cc, sourceaddr, destaddr, info, id, 0);
}

int dlr_inject_and_send(struct connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                        dlrinfo_t *info, qeid_t *id)
{
    return extract_and_send(cc, sourceaddr, destaddr, info, id, 1);
}

// Builds a report from the options of qe, which is neither freed nor attached to the report. Its
// addresses are passed on uncopied, so qe must outlive the call.
int inject_dlr(struct connectorchild_t *cc, QE *qe, int buffered_status, qeid_t *id)
{
    if (!qe)
        return 0;
    dlrinfo_t *info = dlrinfo_create();
    if (const char *v = qe_option_get(qe, QAP_OPTION_NETWORK_ERROR))
        info->network_error = atoi(v);
    info->bufferedstatus = buffered_status;
    if (const char *v = qe_option_get(qe, QAP_OPTION_MESSAGE_ERROR))
        vbuf_append(&info->err, v);
    const char *state = qe_option_get(qe, QAP_OPTION_MESSAGESTATE);
    info->status = qap_getstatus(state ? state : "");
    if (const char *v = qe_option_get(qe, QAP_OPTION_ORIGID))
        vbuf_append(&info->keyword, v);
    return dlr_inject_and_send(cc, qe_option_get(qe, QAP_OPTION_SOURCEADDR),
                               qe_option_get(qe, QAP_OPTION_DESTADDR), info, id);
}

// The merged message is gone by now: its part's record is found by the
// part id alone.
void merge_report_rejected(struct connectorchild_t *cc, const char *part_id, int code)
{
    if (!part_id || !*part_id)
        return;
    dlrinfo_t *info = dlrinfo_create();
    info->status = QAP_STATUS_REJECTED;
    vbuf_append(&info->part_id, part_id);
    std::string err = std::to_string(code);
    vbuf_append(&info->err, err.c_str());
    // Without a remote id neither the trimming nor the failover branch applies: if the part's
    // record is gone, the report goes to dlr_send2 unmatched.
    dlr_extract_and_send(cc, nullptr, nullptr, info, nullptr);
}

} // extern "C"
