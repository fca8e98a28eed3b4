// The GSM modem connector: AT commands in PDU mode over a serial line or a
// network connection, polling the modem's store for received messages and
// sending queued ones one by one. See gsm.h.
#include "gsm.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "lock.h"
#include "log.h"
#include "modem.h"
#include "profiling.h"
#include "qap.h"
#include "queue.h"
#include "string.h"
#include "throttle.h"
#include "udh.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

constexpr int kMaxListed = 100;
constexpr char CTRL_Z = 0x1A;

struct listed_t {
    int index;
    int stat;
    std::string rawdata; // the PDU in hex
    int datalen;         // the line's length as read, CR LF included
};

// The type of a listed PDU (TP-MTI: the low two bits of the first octet
// after the service-centre address); -1 when the hex does not reach it.
int listed_type(connectorchild_t *cc, const std::string &hex)
{
    auto octet = [&](size_t at) {
        if (2 * at + 1 >= hex.size())
            return -1;
        int hi = index_hex[(unsigned char)hex[2 * at]];
        int lo = index_hex[(unsigned char)hex[2 * at + 1]];
        return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    };
    size_t at = 0;
    if (!(connector_getflags(cc->connector, 2) & CONN_F3_GSMNOSCA_IN)) {
        int scalen = octet(0);
        if (scalen < 0)
            return -1;
        at = 1 + (size_t)scalen;
    }
    int first = octet(at);
    return first < 0 ? -1 : first & 0x3;
}

// TP-MTI of an SMS-STATUS-REPORT
constexpr int kStatusReport = 2;

// One line of the PDU log, the instance's name first.
__attribute__((format(printf, 2, 3))) void pdu_line(connectorchild_t *cc, const char *fmt, ...)
{
    if (!(connector_logpdu(cc) & LOGPDU_FILE))
        return;
    char text[4200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    const connconf_t *conf = connector_conf(cc->connector);
    xlog_cb3(cc_logcb, cc, cc->connector->name, conf ? &conf->rotate_params : nullptr,
             LOGFAC_PDU | XLOG_INFO, "%s %s", cc_name(cc), text);
}

// Results of a hand-in that say "not now" rather than "never": the queue
// limit, and the store that could not give an id or keep the entry. Such
// a message stays on the modem for the next poll.
bool temporary_refusal(int rc)
{
    return rc == CONNECTOR_RC_LIMIT || rc == 7 || rc == 1;
}

// the reply of a read is ERROR
bool is_error(connectorchild_t *cc)
{
    return cc->FD->message == MODEM_RC_ERROR;
}

int read_reply(connectorchild_t *cc, int tenths)
{
    deadline_t d;
    deadline_init(tenths, &d);
    return gsm_read_logged(cc, &d);
}

// a read that succeeded with OK
bool read_ok(connectorchild_t *cc, int tenths)
{
    return read_reply(cc, tenths) == 0 && cc->FD->message == MODEM_RC_OK;
}

void connect_error(connectorchild_t *cc, int code)
{
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, code);
}

bool bound(connectorchild_t *cc)
{
    return cc_getstate(cc) == ZORVTHREADSTATE_BOUND;
}

// An exchange with the modem is the line's activity: the idle time-out
// would otherwise close a line that is busy sending.
void active(connectorchild_t *cc)
{
    cc->lastop = time(nullptr);
}

// "+CMGL: <index>,<stat>,...": false without the two commas
bool parse_cmgl(const char *line, int *index, int *stat)
{
    const char *p = line + 7;
    const char *c1 = strchr(p, ',');
    if (!c1)
        return false;
    const char *c2 = strchr(c1 + 1, ',');
    if (!c2)
        return false;
    *index = atoi(p);
    *stat = atoi(c1 + 1);
    return true;
}

void delete_listed(connectorchild_t *cc, BUFF *fb, int index)
{
    char cmd[32];
    snprintf(cmd, sizeof cmd, "AT+CMGD=%d", index);
    gsm_send_logged(cc, fb, cmd);
    read_reply(cc, 20);
}

// The service-centre part of an outgoing PDU.
void append_sca(connectorthread_t *ct, vbuf_t *out)
{
    connector_t *c = ct->cc->connector;
    const char *sca = connector_option_get(c, QAP_OPTION_SCAADDR);
    if (sca && *sca) {
        const char *ton_s = connector_option_get(c, QAP_OPTION_SCAADDRTON);
        const char *npi_s = connector_option_get(c, QAP_OPTION_SCAADDRNPI);
        int ton = ton_s ? atoi(ton_s) : 0;
        int npi = npi_s ? atoi(npi_s) : 0;
        int n = (int)strlen(sca);
        char head[8];
        snprintf(head, sizeof head, "%02X%02X", ((n + 3) / 2) & 0xFF,
                 0x80 | ((ton << 4) & 0x70) | (npi & 0x0F));
        vbuf_append(out, head);
        const char *p = sca;
        while (*p) {
            char pair[3];
            p = get_octet_str_swapped(p, pair);
            vbuf_append(out, pair);
        }
    } else if (!(connector_getflags(c, 0) & CONN_F_GSMNOSCA)) {
        vbuf_append(out, "00");
    }
}

} // namespace

extern "C" {

int gsm_should_be_ignored(const char *line)
{
    if (!line)
        return 0;
    return strcmp(line, "CONNECTED") == 0 || strcmp(line, "RING") == 0 ||
           strncmp(line, "+CMTI:", 6) == 0 || line[0] == '^';
}

int gsm_send_logged(connectorchild_t *cc, BUFF *fb, const char *text)
{
    pdu_line(cc, "Write: `%s'\n", text);
    return send_line(fb, text);
}

int gsm_read_logged(connectorchild_t *cc, const deadline_t *deadline)
{
    for (;;) {
        int rc = mread_message(cc->FD, deadline);
        if (rc == 0 || cc->FD->msgtxt[0])
            pdu_line(cc, "Read: `%s' (status %d)\n", cc->FD->msgtxt, cc->FD->message);
        if (rc == 0 && gsm_should_be_ignored(cc->FD->msgtxt))
            continue;
        return rc;
    }
}

int gsm_read_logged_line(connectorchild_t *cc, BUFF *fb, char *buffer, int size)
{
    if (!buffer)
        return -1;
    for (;;) {
        int n = get_line(fb, buffer, size);
        if (n < 0)
            return -1;
        pdu_line(cc, "Read: `%s'\n", buffer);
        if (gsm_should_be_ignored(buffer))
            continue;
        return n;
    }
}

int gsm_init(connectorthread_t *ct)
{
    static const char fn[] = "gsm_init";
    connectorchild_t *cc = ct->cc;
    const connconf_t *conf = connector_conf(cc->connector);
    thread_state_t state = cc_getstate(cc);
    if (state != ZORVTHREADSTATE_CONNECTED && state != ZORVTHREADSTATE_BOUND) {
        if (conf && conf->modem) {
            if (modem_open(cc) != 0) {
                CCLOG(cc, XLOG_ERROR, "%s: %s Could not open tty %s\n", fn, cc_name(cc),
                      cc->FD->line ? cc->FD->line : "");
                connect_error(cc, 1);
                return -1;
            }
        } else if (connector_connect_ct(ct) != 0) {
            // the connect step has handed its failure to the retry rules
            CCLOG(cc, XLOG_ERROR, "%s: %s Could not connect\n", fn, cc_name(cc));
            return -1;
        }
    }
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return -1;
    bool echo_off = false;
    for (int i = 0; i < 4 && !echo_off; i++) {
        gsm_send_logged(cc, fb, "ATE0");
        echo_off = read_ok(cc, 20) || read_ok(cc, 20);
    }
    if (!echo_off) {
        fd_fb_release(cc->FD, fb);
        connect_error(cc, 2);
        return -1;
    }
    const char *store = conf ? conf->gsmstore : nullptr;
    const char *cpms = nullptr;
    if (store && strcmp(store, "ME") == 0)
        cpms = "AT+CPMS=\"ME\",\"ME\"";
    else if (store && strcmp(store, "SM") == 0)
        cpms = "AT+CPMS=\"SM\",\"SM\",\"SM\"";
    if (cpms) {
        // the "+CPMS:" line and the final result: a result left unread
        // would be taken for the answer to the next command
        gsm_send_logged(cc, fb, cpms);
        if (read_reply(cc, 20) == 0 && cc->FD->message != MODEM_RC_OK && !is_error(cc))
            read_reply(cc, 20);
    }
    gsm_send_logged(cc, fb, "AT+CMGF=0");
    if (!read_ok(cc, 20))
        read_reply(cc, 20);
    fd_fb_release(cc->FD, fb);
    if (cc->FD->message != MODEM_RC_OK) {
        connect_error(cc, 3);
        return -1;
    }
    // bound once the modem answers: a line connected by another path (the
    // connect step of the framework) would otherwise be set up again at
    // every round of the loop
    if (!bound(cc) && !(cc_getflags(cc) & CC_F_TERMINATE))
        cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create1(LOGDATA_OK, 0));
    return 0;
}

int gsm_poll(connectorthread_t *ct, void *)
{
    static const char fn[] = "gsm_poll";
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", fn, cc_name(cc));
    if (gsm_init(ct) != 0)
        return -1;
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return -1;
    std::vector<listed_t> listed;
    std::vector<char> line(2048), pdu(2048);
    bool failed = false;
    gsm_send_logged(cc, fb, "AT+CMGL=4");
    while (gsm_read_logged_line(cc, fb, line.data(), (int)line.size()) >= 0) {
        if (strncmp(line.data(), "OK", 2) == 0)
            break;
        if (strncmp(line.data(), "ERROR", 5) == 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s Could not poll for messages, failed\n", fn, cc_name(cc));
            failed = true;
            break;
        }
        int index = 0, stat = 0;
        if (strncmp(line.data(), "+CMGL:", 6) != 0 || !parse_cmgl(line.data(), &index, &stat))
            continue;
        CCLOG(cc, XLOG_DEBUG, "%s: %s line=%s\n", fn, cc_name(cc), line.data());
        int n = gsm_read_logged_line(cc, fb, pdu.data(), (int)pdu.size());
        if (n <= 0 || pdu[0] == '\0')
            continue;
        // an entry without its PDU line: the listing's end came instead
        if (strncmp(pdu.data(), "OK", 2) == 0)
            break;
        if (strncmp(pdu.data(), "ERROR", 5) == 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s Could not poll for messages, failed\n", fn, cc_name(cc));
            failed = true;
            break;
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s index=%d, stat=%d\n", fn, cc_name(cc), index, stat);
        if ((int)listed.size() >= kMaxListed) {
            CCLOG(cc, XLOG_ERROR, "%s: %s Max messages per session exceeded, %d!\n", fn,
                  cc_name(cc), index);
            continue;
        }
        // a cut line counts with what was kept of it
        int kept = (int)strlen(pdu.data());
        listed.push_back({index, stat, pdu.data(), n < kept + 2 ? n : kept + 2});
    }
    active(cc);
    if (!failed) {
        for (const listed_t &m : listed) {
            // +CMGL status 2 and 3 are messages stored to send, not received
            const bool received = m.stat != 2 && m.stat != 3;
            if (received && listed_type(cc, m.rawdata) == kStatusReport) {
                // A message sent is reported when the modem accepts it;
                // the network's status report, which the gateway does not
                // ask for, is no message to hand in.
                CCLOG(cc, XLOG_INFO,
                      "%s: %s message %d is a status report, not used (messages are reported "
                      "when the modem accepts them), deleted: %s\n",
                      fn, cc_name(cc), m.index, m.rawdata.c_str());
            } else if (received) {
                QE *qe = gsm_unpack_tpdu(cc, m.rawdata.c_str(), m.datalen);
                if (!qe) {
                    CCLOG(cc, XLOG_WARNING, "%s: %s message %d does not decode, deleted: %s\n", fn,
                          cc_name(cc), m.index, m.rawdata.c_str());
                } else {
                    qeid_t id;
                    int rc = connector_handle_received(cc, qe, &id);
                    if (rc != 0 && temporary_refusal(rc)) {
                        CCLOG(cc, XLOG_WARNING, "%s: %s message %d not taken now (%d), kept\n", fn,
                              cc_name(cc), m.index, rc);
                        continue;
                    }
                    if (rc != 0)
                        CCLOG(cc, XLOG_WARNING, "%s: %s message %d refused with %d, deleted\n",
                              fn, cc_name(cc), m.index, rc);
                }
            }
            delete_listed(cc, fb, m.index);
        }
    }
    fd_fb_release(cc->FD, fb);
    return failed ? -1 : 0;
}

int gsm_send(connectorthread_t *ct, qepdu_t *qepdu)
{
    static const char fn[] = "gsm_send";
    connectorchild_t *cc = ct->cc;
    if (!qepdu->qe) {
        qepdu_free(qepdu);
        return 0;
    }
    vbuf_t pdu;
    vbuf_init0(&pdu);
    append_sca(ct, &pdu);
    size_t sca_len = pdu.len;
    if (gsm_encode_qepdu(&pdu, ct, qepdu) < 0) {
        // a part that came already cut (its header says so) and takes more
        // than one SMS in the charset it must go in: cutting it would lose
        // text, and splitting it again would break its concatenation
        int udhlen = udh_length(qepdu->udh);
        CCLOG(cc, XLOG_WARNING,
              "%s: %s part %d of message %s does not fit one SMS: %d octets of user data (text of %d "
              "bytes in charset %d (%s), header of %d), %d at most\n",
              fn, cc_name(cc), qepdu->seqno, qe_id_s(qepdu->qe),
              gsm_userdata_octets(qepdu->charcode, (int)qepdu->msg.len, udhlen),
              (int)qepdu->msg.len, qepdu->charcode, charset_name(qepdu->charcode), udhlen,
              GSM_USERDATA_MAX);
        vbuf_freeptr(&pdu);
        return CONNECTOR_RC_INVALID_DATA;
    }
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb) {
        vbuf_freeptr(&pdu);
        return 13;
    }
    int rc = 13;
    char cmd[32];
    snprintf(cmd, sizeof cmd, "AT+CMGS=%d", (int)((pdu.len - sca_len) / 2));
    gsm_send_logged(cc, fb, cmd);
    // the "> " prompt has no line end: the read ends at its deadline
    read_reply(cc, 10);
    if (!is_error(cc)) {
        pdu_line(cc, "Write: `%.*s' (destaddr `%s')\n", (int)pdu.len, vbuf_notnull(&pdu),
                 vbuf_notnull(&qepdu->destaddr));
        vbuf_append2(&pdu, &CTRL_Z, 1);
        xbwrite(fb, pdu.ptr, (int)pdu.len);
        if (read_reply(cc, 60) != 0 || is_error(cc)) {
            CCLOG(cc, XLOG_ERROR, "%s: %s bad response\n", fn, cc_name(cc));
        } else if (strncmp(cc->FD->msgtxt, "+CMS ERROR: ", 12) == 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s modem error: `%s'\n", fn, cc_name(cc), cc->FD->msgtxt);
        } else if (read_reply(cc, 50) == 0 && !is_error(cc)) {
            read_reply(cc, 5);
            rc = 0;
        }
        active(cc);
    }
    vbuf_freeptr(&pdu);
    fd_fb_release(cc->FD, fb);
    if (rc == 0)
        qepdu_free(qepdu);
    return rc;
}

void gsm_func_setup(connector_t *connector)
{
    if (!connector)
        return;
    connector->func_send = gsm_send;
    connector->func_pollreceive = gsm_poll;
    connector->func_login = nullptr;
    connector->func_logout = nullptr;
    connector->func_readoperation = nullptr;
    connector->func_keepalive = nullptr;
}

int gsm_serve(connectorthread_t *ct)
{
    static const char fn[] = "gsm_serve";
    connectorchild_t *cc = ct->cc;
    ct->flags |= 0x3;
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        if (!bound(cc)) {
            if (gsm_init(ct) != 0) {
                CCLOG(cc, XLOG_ERROR, "%s: %s Could not init GSM modem\n", fn, cc_name(cc));
                continue;
            }
            // the poll below reads the state from the context
            ct_update(ct);
        }
        check_pollreceive(ct, 0, nullptr);
        QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
        while (qe) {
            do
                ct_update_for_outgoing(ct, &dobreak, &docontinue);
            while (!dobreak && docontinue);
            if (dobreak) {
                // taken but not sent: back to the queue as it was
                retryornotbusy(qe, cc);
                break;
            }
            const connconf_t *conf = connector_conf(cc->connector);
            if (conf && conf->throttle)
                throttle_control(conf->throttle, THROTTLETYPE_SEND, connector_name(cc->connector));
            profiling_t prof;
            profiling_init(&prof);
            profiling_start(&prof);
            connector_event_t event = CONNECTOR_EVENT_SEND;
            vbuf_t error;
            vbuf_init0(&error);
            int rc = connector_send(ct, qe, &event, &error);
            if (profiling_enabled) {
                std::string text = std::string("sending message ") + qe_id_s(qe) + " on " +
                                   cc_name(cc);
                profiling_complete(&prof, text.c_str());
            }
            profiling_release(&prof);
            connector_after_send(ct, qe, 1, rc, &error, rc == 0 ? CONNECTOR_ALL_ACKED : 0);
            vbuf_freeptr(&error);
            if (rc != 0)
                break;
            conf = connector_conf(cc->connector);
            if (conf && conf->msgdelay > 0)
                xpause(conf->msgdelay);
            qe = ct_getqeorwait(ct, 0, nullptr);
        }
        if (dobreak)
            break;
    }
    return 0;
}

} // extern "C"
