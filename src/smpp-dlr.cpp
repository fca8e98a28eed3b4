// SMPP delivery receipts: a receipt PDU read into an incoming report for
// the delivery-report module, the receipt text written to our own clients,
// and the answer owed to a receipt once the report module is done with it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "connector.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "dlr.h"
#include "dlrtype.h"
#include "log.h"
#include "memory.h"
#include "periodiclog.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "smpp-out.h"
#include "smpp.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"
#include "smpp-internal.h"

namespace {

constexpr int ESME_RINVMSGID = 0x0C;
// the message is refused for now: the peer sends it again later
constexpr int ESME_RX_T_APPN = 0x64;

// QAP statuses a receipt can report
constexpr int ST_DELIVERED = 1;
constexpr int ST_FAILED = 3;
constexpr int ST_DELETED = 4;
constexpr int ST_EXPIRED = 5;
constexpr int ST_REJECTED = 6;
constexpr int ST_RELAYED = 10;
constexpr int ST_UNKNOWN = 11;

// the most octets of the text field that go into a receipt for a client
constexpr int DLR_TEXT_MAX = 20;

// the shortest text the second dialect can fill all its fields from
constexpr size_t COMVERSE_MIN = 46;

const char DLR_PATTERN[] =
    "id:([^ ]*)(?: *sub:[^ ]* *dlvrd:[^ ]*)?(?: *[sS]ubmit date:([^ ]*))? *done date:([^ ]*)"
    " *stat:([^ ]*)(?: *err:([^ ]*))?(?: MCC:([^ ]*) MNC:([^ ]*) IMSI:[^ ]*)?(?: +[tT]ext:(.*)$)?";
constexpr int DLR_GROUPS = 8;

// Compiled once by the first SMPP connector's set-up and freed at shut-down
// only: every connector and thread reads it without a lock in between.
std::mutex dlr_regexp_lock;
std::atomic<pcre2_code *> dlr_regexp{nullptr};

struct MatchData {
    pcre2_match_data *md = nullptr;
    ~MatchData() { pcre2_match_data_free(md); }
};

// one per thread: receipts are read on every session's dispatching thread
pcre2_match_data *thread_match_data()
{
    thread_local MatchData data;
    if (!data.md)
        data.md = pcre2_match_data_create(DLR_GROUPS + 1, nullptr);
    return data.md;
}

struct StatWord {
    const char *word;
    int status;
};

const StatWord stat_words[] = {
    {"DELIVRD", ST_DELIVERED}, {"UNDELIV", ST_FAILED},  {"FAILED", ST_FAILED},
    {"UNKNOWN", ST_FAILED},    {"EXPIRED", ST_EXPIRED}, {"DELETED", ST_DELETED},
    {"REJECTD", ST_REJECTED},  {"BUFFERD", ST_RELAYED}, {"ACCEPTD", ST_RELAYED},
    {"ENROUTE", ST_RELAYED},
};

// the second dialect knows fewer words
const StatWord comverse_words[] = {
    {"DELIVRD", ST_DELIVERED}, {"UNDELIV", ST_FAILED},   {"FAILED", ST_FAILED},
    {"EXPIRED", ST_EXPIRED},   {"DELETED", ST_DELETED},  {"REJECTD", ST_REJECTED},
    {"ENROUTE", ST_RELAYED},
};

template <size_t N> int status_of(const StatWord (&table)[N], const std::string &word)
{
    for (const StatWord &s : table)
        if (word == s.word)
            return s.status;
    return 0;
}

// Both dates of a receipt; -1 from the reader is logged, the receipt still
// goes on.
void read_dates(connectorchild_t *cc, dlrinfo_t *info, const std::string &sdate,
                const std::string &ddate)
{
    static const char fn[] = "smpp_handle_dlr_body";
    if (!sdate.empty()) {
        info->sdate = smpp_parsedate(sdate.c_str());
        if (info->sdate == (time_t)-1)
            CCLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s bad sdatebuf `%s'\n", fn, cc_name(cc),
                  sdate.c_str());
    }
    if (!ddate.empty()) {
        info->ddate = ddate == sdate ? info->sdate : smpp_parsedate(ddate.c_str());
        if (info->ddate == (time_t)-1)
            CCLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s bad ddatebuf `%s'\n", fn, cc_name(cc),
                  ddate.c_str());
    }
}

// The hook the report record carries for a receipt without a relayed
// partner: the owed answer from the note on the entry.
void post_dlr_response_hook(connectorchild_t *cc, QE *qe, int status)
{
    if (!qe)
        return;
    smpp_pd_t *pd = (smpp_pd_t *)qe->proxydata;
    qe->dlr_post_response = nullptr;
    if (!pd)
        return;
    smpp_post_dlr_response(cc, pd, status);
    zorv_free(pd);
    qe->proxydata = nullptr;
}

// What the answer to a receipt set aside needs: the request's command id
// and number, and whether the session relays to a partner.
struct LaterAnswer {
    int operation;
    int trn;
    bool partner;
    unsigned long long session_no; // the session it came on
};

// The answer to a receipt once it is settled, on the thread that settled
// it: as the reader would have answered it then. A report that could not
// be stored is asked for again, never taken.
void answer_receipt_later(connectorchild_t *cc, void *arg, int outcome)
{
    const LaterAnswer *a = (const LaterAnswer *)arg;
    int status = 0;
    switch (outcome) {
    case DLR_LATER_RELAYED:
        return; // the partner's answer answers it
    case DLR_LATER_AGAIN:
    case DLR_LATER_UNSTORED:
        status = ESME_RX_T_APPN;
        break;
    case DLR_LATER_UNMATCHED:
        status = a->partner ? ESME_RINVMSGID : 0;
        break;
    default:
        break;
    }
    if (!cc || cc_getstate(cc) == ZORVTHREADSTATE_IDLE)
        return;
    CCLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s trn %d operation 0x%02x status %d\n",
          "smpp_answer_receipt", cc_name(cc), a->trn, (unsigned)a->operation, status);
    smpp_pd_t pd{a->operation, a->trn, cc, a->session_no};
    smpp_push_response(cc, &pd, status, nullptr);
}

// The fields of each receipt layout a client may choose, in the order they
// are written: "id:", then these.
struct ReceiptLayout {
    bool sub;     // " sub:001 dlvrd:001"
    bool submit;  // " submit date:"
    bool err;     // " err:"
    bool text;    // " text:"
    int datelen;  // the characters of the SMPP time each date shows
    bool century; // the dates with "20" before them
};

const ReceiptLayout receipt_layouts[8] = {
    {true, true, true, true, 10, false},    // 0
    {false, true, true, false, 10, false},  // 1
    {false, true, true, true, 10, false},   // 2
    {false, true, false, false, 10, false}, // 3
    {false, true, false, true, 10, false},  // 4
    {true, false, true, false, 10, false},  // 5
    {true, false, true, true, 10, false},   // 6
    {false, true, true, false, 12, true},   // 7
};

// A time as an absolute SMPP time, in room of its own on the stack (the
// text has 16 characters).
struct SmppTime {
    char space[32];
    vbuf_t v;
    explicit SmppTime(time_t t)
    {
        vbuf_initbuf(&v, space, (int)sizeof space);
        calc_prototime(&v, t, PROTOCOL_SMPP, nullptr, 0);
    }
    ~SmppTime() { vbuf_freeptr(&v); }
    SmppTime(const SmppTime &) = delete;
    SmppTime &operator=(const SmppTime &) = delete;
    // its first n characters (all of it when shorter)
    void append(vbuf_t *out, int n) const
    {
        vbuf_append2(out, v.ptr, std::min(n, (int)v.len));
    }
};

// The id the client was given for the reported message, appended.
void append_receipt_id(connectorchild_t *cc, QE *qe, vbuf_t *out)
{
    int len = 0;
    const char *id = qe ? qe_option_get2(qe, QAP_OPTION_MESSAGEIDIN, &len) : nullptr;
    if (!id || len <= 0)
        return;
    connector_t *c = cc ? cc->connector : nullptr;
    if (c && (connector_getflags(c, 0) & CONN_F_HEXID)) {
        // The client was given our number in hexadecimal. An id stored in
        // that form already (or any other id than the message's own
        // number) is what the client holds; only our decimal number is
        // rewritten. Reading a stored hexadecimal id as a number again
        // would turn "1F" into 1, and "10" into A.
        const char *orig = qe_option_get(qe, QAP_OPTION_ORIGID);
        bool ours = !orig || (strlen(orig) == (size_t)len && memcmp(orig, id, (size_t)len) == 0);
        // at most 19 digits: the number always fits
        if (ours && smpp_wholly_decimal(id, len, 19)) {
            char digits[20];
            memcpy(digits, id, (size_t)len);
            digits[len] = '\0';
            char hex[QEID_SIZE];
            smpp_print_hexid_int(hex, (int64_t)strtoull(digits, nullptr, 10));
            vbuf_append(out, hex);
            return;
        }
    }
    vbuf_append2(out, id, len);
}

} // namespace

extern "C" {

// ---- the pattern -------------------------------------------------------------------------

void smpp_initialize_regexps(void)
{
    if (dlr_regexp.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> g(dlr_regexp_lock);
    if (dlr_regexp.load(std::memory_order_relaxed))
        return;
    int err = 0;
    PCRE2_SIZE at = 0;
    pcre2_code *re =
        pcre2_compile((PCRE2_SPTR)DLR_PATTERN, PCRE2_ZERO_TERMINATED, 0, &err, &at, nullptr);
    if (!re) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        xlog(XLOG_ERROR, "%s: cannot compile the receipt pattern at %d: %s\n",
             "smpp_initialize_regexps", (int)at, (const char *)msg);
        return;
    }
    dlr_regexp.store(re, std::memory_order_release);
}

void smpp_cleanup(void)
{
    std::lock_guard<std::mutex> g(dlr_regexp_lock);
    pcre2_code_free(dlr_regexp.exchange(nullptr, std::memory_order_acq_rel));
}

int smpp_match_dlr_body(dlrinfo_t *info, vbuf_t *sdate, vbuf_t *ddate)
{
    static const char fn[] = "smpp_match_dlr_body";
    if (!info)
        return 0;
    vbuf_t *groups[DLR_GROUPS + 1] = {nullptr,     &info->keyword, sdate,      ddate,
                                      &info->statustext, &info->err, &info->mcc, &info->mnc,
                                      &info->infotext};
    for (vbuf_t *v : groups)
        if (v)
            vbuf_init(v);
    pcre2_code *re = dlr_regexp.load(std::memory_order_acquire);
    if (!re || !info->mess || info->messlen <= 0)
        return 0;
    pcre2_match_data *md = thread_match_data();
    int rc = pcre2_match(re, (PCRE2_SPTR)info->mess, (PCRE2_SIZE)info->messlen, 0, 0, md, nullptr);
    xlog(LOGFAC_DLR | XLOG_DEBUG2, "%s: pcre2_match returned %d for `%.*s'\n", fn, rc,
         info->messlen, info->mess);
    if (rc <= 0)
        return 0;
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    for (int g = 1; g <= DLR_GROUPS && g < rc; g++) {
        // a group that took no part has both offsets unset
        if (ov[2 * g] == PCRE2_UNSET || !groups[g])
            continue;
        set_text(groups[g], info->mess + ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    }
    return 0;
}

time_t smpp_parsedate(const char *text)
{
    return calc_parsetime(text, PROTOCOL_SMPP);
}

// ---- reading a receipt ---------------------------------------------------------------------

int smpp_handle_dlr_body_normal(connectorchild_t *cc, dlrinfo_t *info)
{
    static const char fn[] = "smpp_handle_dlr_body_normal";
    if (!info || !info->mess || info->messlen <= 3 || strncmp(info->mess, "id:", 3) != 0) {
        CCLOG(cc, LOGFAC_DLR | XLOG_DEBUG,
              "%s: %s message format doesn't match the normal SMPP format\n", fn, cc_name(cc));
        return 0;
    }
    vbuf_t sdate, ddate;
    vbuf_init0(&sdate);
    vbuf_init0(&ddate);
    smpp_match_dlr_body(info, &sdate, &ddate);
    std::string sd = text_of(&sdate), dd = text_of(&ddate);
    vbuf_freeptr(&sdate);
    vbuf_freeptr(&ddate);
    std::string stat = text_of(&info->statustext);
    CCLOG(cc, LOGFAC_DLR | XLOG_DEBUG,
          "%s: %s got keyword %s, sdate %s, ddate %s, status `%s', err `%s', text `%s'\n", fn,
          cc_name(cc), text_of(&info->keyword).c_str(), sd.c_str(), dd.c_str(), stat.c_str(),
          text_of(&info->err).c_str(), text_of(&info->infotext).c_str());
    int status = status_of(stat_words, stat);
    if (status != 0)
        info->status = status;
    else if (info->status == 0)
        return 0;
    read_dates(cc, info, sd, dd);
    return 1;
}

int smpp_handle_dlr_body_comverse(connectorchild_t *cc, dlrinfo_t *info)
{
    static const char fn[] = "smpp_handle_dlr_body_comverse";
    if (!info || !info->mess || info->messlen < (int)COMVERSE_MIN)
        return 0;
    // the text is not NUL-terminated on the wire
    std::string text(info->mess, (size_t)info->messlen);
    char id[11], sub[4], dlvrd[4], sdate[11], ddate[11], stat[8], err[4];
    int n = sscanf(text.c_str(), "%10[0-9]%3[0-9]%3[0-9]%10[0-9]%10[0-9]%7[A-Z]%3[0-9]", id, sub,
                   dlvrd, sdate, ddate, stat, err);
    CCLOG(cc, LOGFAC_DLR | XLOG_DEBUG2, "%s: %s sscanf returned %d\n", fn, cc_name(cc), n);
    if (n != 7)
        return 0;
    set_text(&info->keyword, id, strlen(id));
    read_dates(cc, info, sdate, ddate);
    int status = status_of(comverse_words, stat);
    if (status != 0)
        info->status = status;
    return 1;
}

void smpp_handle_dlr_body(connectorchild_t *cc, dlrinfo_t *info)
{
    if (smpp_handle_dlr_body_normal(cc, info) == 0)
        smpp_handle_dlr_body_comverse(cc, info);
}

void smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, const smpp_header_t *header,
                     connectorresp_t *resp, connectorchild_t *partner)
{
    static const char fn[] = "smpp_handle_dlr";
    if (!ct || !ct->cc || !op)
        return;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int f0 = c ? connector_getflags(c, 0) : 0;
    int f1 = c ? connector_getflags(c, 1) : 0;

    dlrinfo_t *info = dlrinfo_create();
    unsigned len = 0;
    const char *mess = smpp_op_message(op, &len);
    info->mess = xstrndup(mess ? mess : "", mess ? (int)len : 0);
    info->messlen = mess ? (int)len : 0;
    CCLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s message=\"%s\"\n", fn, cc_name(cc), info->mess);

    smpp_handle_dlr_body(cc, info);
    if (op->message_state2 > 0) {
        info->status = smpp_statustomgp(op->message_state2);
        CCLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s SMPP status %d => QAP status %d\n", fn,
              cc_name(cc), op->message_state2, info->status);
    }
    if (info->status == 0) {
        std::string line = "unrecognized status `" + text_of(&info->statustext) +
                           "' in DLR on connector `" + (c && c->name ? c->name : "") + "'";
        mutex_lock(cc->userlock);
        if (cc->username && cc->username[0])
            line += std::string(" for user `") + cc->username + "'";
        mutex_unlock(cc->userlock);
        vbuf_t *t = vbuf_createbuf(line.c_str());
        periodic_entry(cc, LOGFAC_DLR | XLOG_WARNING, t);
        vbuf_destroy(t);
        dlrinfo_free(info);
        return;
    }
    // (the codec has dropped the id's terminating NUL)
    if (!(f1 & CONN_F2_DLR_IGNORE_RECEIPTED_MESSAGE_ID) && op->receipted_message_id.len > 0)
        set_text(&info->keyword, op->receipted_message_id.ptr, op->receipted_message_id.len);
    if (op->network_error_code.len == 3) {
        const unsigned char *u = (const unsigned char *)op->network_error_code.ptr;
        info->network_error = u[1] << 8 | u[2];
        CCLOG(cc, LOGFAC_DLR | XLOG_DEBUG2, "%s: %s got network error code %d\n", fn,
              cc_name(cc), info->network_error);
    }
    info->oh = &op->oh;
    set_text(&info->service_type, op->service_type.ptr, op->service_type.len);
    info->delayed = resp ? &resp->delayed : nullptr;
    if (partner)
        info->post_response = smpp_post_response;
    else
        info->dlr_post_response = post_dlr_response_hook;
    const smpp_header_t *h = header ? header : &op->header;
    info->proxydata = smpp_pd_create(cc, (int)h->command_id, h->trn);
    // a receipt whose record another thread keeps held is refused for now,
    // so that the centre sends it again
    int held = 0;
    // one whose record is out of reach for a moment waits aside, answered
    // once it is settled (delayed): the reader reads on meanwhile
    if (resp && resp->respop) {
        info->held = &held;
        info->later = answer_receipt_later;
        auto *later = (LaterAnswer *)zorv_calloc(1, sizeof(LaterAnswer));
        later->operation = (int)h->command_id;
        later->trn = h->trn;
        later->partner = partner != nullptr;
        later->session_no = cc_session_no(cc);
        info->later_arg = later;
        info->later_free = zorv_free;
    }

    std::string source = text_of(&op->sourceaddr), dest = text_of(&op->destaddr);
    bool reversed = (f0 & CONN_F_REVDLR_IN) != 0;
    const std::string &sender = reversed ? source : dest;
    const std::string &recipient = reversed ? dest : source;
    int rc = dlr_extract_and_send(cc, sender.empty() ? nullptr : sender.c_str(),
                                  recipient.empty() ? nullptr : recipient.c_str(), info, nullptr);
    // The report module marks the answer delayed when it put the note on a
    // report message the partner will answer. A receipt it took without
    // doing so (the report not wanted, passed on elsewhere) is answered
    // now like any other: waiting would leave the peer without an answer.
    if (held)
        ((smpp_op_t *)resp->respop)->header.command_status = ESME_RX_T_APPN;
    else if (partner && resp && !resp->delayed && rc == 0 && resp->respop)
        ((smpp_op_t *)resp->respop)->header.command_status = ESME_RINVMSGID;
}

void smpp_post_dlr_response(connectorchild_t *cc, smpp_pd_t *pd, int status)
{
    static const char fn[] = "smpp_post_dlr_response";
    if (!pd)
        return;
    connectorchild_t *to = pd->cc ? pd->cc : cc;
    if (!to)
        return;
    if (cc_getstate(to) == ZORVTHREADSTATE_IDLE) {
        // the session that sent the receipt is gone: nobody to answer
        CCLOG(to, XLOG_DEBUG2, "%s: %s is idle, ignoring reply trn %d\n", fn, cc_name(to),
              pd->trn);
        return;
    }
    int command_status = status == ST_UNKNOWN ? ESME_RINVMSGID : 0;
    CCLOG(to, XLOG_DEBUG, "%s: %s trn %d operation 0x%02x status %d\n", fn, cc_name(to), pd->trn,
          (unsigned)pd->operation, command_status);
    smpp_push_response(to, pd, command_status, nullptr);
}

// ---- receipts for clients --------------------------------------------------------------------

void smpp_receipt_id(connectorchild_t *cc, QE *qe, vbuf_t *out)
{
    if (!out)
        return;
    vbuf_init(out);
    append_receipt_id(cc, qe, out);
}

int smpp_build_dlr_text(connectorthread_t *ct, qepdu_t *qepdu, vbuf_t *text)
{
    if (!ct || !ct->cc || !qepdu || !qepdu->qe || !text)
        return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    QE *qe = qepdu->qe;
    const connconf_t *conf = c ? connector_conf(c) : nullptr;
    int format = conf ? conf->dlr_text_format : 0;
    if (format < 0 || format > 7)
        format = 0;
    const ReceiptLayout &layout = receipt_layouts[format];
    int f1 = c ? connector_getflags(c, 1) : 0;

    int status = qe_option_getint(qe, QAP_OPTION_STATUS, ST_UNKNOWN);
    const char *stat = smpp_statustextfrommgp((unsigned)status);
    time_t start = qe_option_gettime(qe, QAP_OPTION_STARTSECS, 0);
    SmppTime sdate(qe_option_gettime(qe, QAP_OPTION_SUBMITTS, start));
    SmppTime ddate(qe_option_gettime(qe, QAP_OPTION_DONETS, start));

    char err[32] = "000";
    if (status != ST_DELIVERED) {
        int code = qe_option_getint(qe, QAP_OPTION_BUFFEREDSTATUS,
                                    qe_option_getint(qe, QAP_OPTION_MESSAGE_ERROR, 0));
        if (f1 & CONN_F2_DLR_ERR_HEX)
            snprintf(err, sizeof err, "%03x", (unsigned)code);
        else
            snprintf(err, sizeof err, "%03d", code);
    }
    int tlen = 0;
    const char *t = qe_option_get2(qe, QAP_OPTION_SMPP_DLR_TEXT, &tlen);
    if (!t || tlen < 0)
        tlen = 0;

    // Appended field by field into the caller's buffer, which grows past
    // its room when it must: a long id never cuts off the fields behind it.
    vbuf_init(text);
    vbuf_append2(text, "id:", 3);
    append_receipt_id(cc, qe, text);
    if (layout.sub)
        vbuf_append(text, " sub:001 dlvrd:001");
    if (layout.submit) {
        vbuf_append(text, layout.century ? " submit date:20" : " submit date:");
        sdate.append(text, layout.datelen);
    }
    vbuf_append(text, layout.century ? " done date:20" : " done date:");
    ddate.append(text, layout.datelen);
    vbuf_append(text, " stat:");
    vbuf_append(text, stat ? stat : "");
    if (layout.err) {
        vbuf_append(text, " err:");
        vbuf_append(text, err);
    }
    if (layout.text) {
        vbuf_append(text, " text:");
        vbuf_append2(text, t, std::min(tlen, DLR_TEXT_MAX));
    }
    return 0;
}

} // extern "C"
