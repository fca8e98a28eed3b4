// Responses to sent operations, the settlement of a sent entry, and the
// expiry of sent operations that were never answered.
//
// A response is matched on the reading thread (the reader of a classic
// session, or the worker of a state-machine session) while the worker
// expires records and gives their entries back. The handler therefore
// marks the entry of the record it took as "in hand" in the same hold of
// opssent_lock that took the record: an expiry that wants to give that
// entry back meanwhile leaves it to the handler, which gives it back once
// it is done with it. Giving an entry back takes every other record and
// pending operation of it out first, so that no later response reaches
// an entry that is queued again (or already sent anew, or ended).
#include "connectorout.h"
#include "connectorretry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "connectorqueue.h"
#include "connectorplugin.h"
#include "connectorserver.h"
#include "connectorutil.h"
#include "csm.h"
#include "deadline.h"
#include "dlr.h"
#include "dlrpending.h"
#include "dns.h"
#include "kwstore.h"
#include "log.h"
#include "memory.h"
#include "periodiclog.h"
#include "profiling.h"
#include "qap.h"
#include "qstats.h"
#include "queue.h"
#include "queuetype.h"
#include "routelog.h"
#include "thread.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

void clear_trn(connectorchild_t *cc, int trn)
{
    if (cc && cc->connector && cc->connector->func_clear_trn)
        cc->connector->func_clear_trn(cc, trn);
}

// frees taken-out records: the protocol forgets each number, and a
// receipt aside that waits for one of them counts again what is owed
void drop_records(connectorchild_t *cc, pbuf_t *records)
{
    for (int i = 0; i < pbuf_size(records); i++) {
        opsent_t *op = (opsent_t *)pbuf_getat(records, i);
        clear_trn(cc, op->trn);
        if (op->qepdu)
            dlr_pending_owed_left(op->number);
        opsent_free(op);
    }
    pbuf_clear(records);
}

int same_entry(opsent_t *op, void *qe)
{
    return op->qepdu && op->qepdu->qe == (QE *)qe ? 1 : 0;
}

// Gives entries back for a later attempt: each one once, after its other
// sent records and its pending operations are gone. An entry whose
// response is in hand on another thread is left to that handler.
void give_back(connectorchild_t *cc, const std::vector<QE *> &entries)
{
    for (QE *qe : entries)
        if (!cc_withdraw_entry(cc, qe))
            connector_retryqe(cc, qe);
}

// the entries of records, each once, in order
void note_entry(std::vector<QE *> *entries, opsent_t *op)
{
    if (!op->qepdu || !op->qepdu->qe)
        return;
    for (QE *e : *entries)
        if (e == op->qepdu->qe)
            return;
    entries->push_back(op->qepdu->qe);
}

// ---- receipts waiting for responses ----

// the responses handled so far, and how many threads wait for the next
std::atomic<unsigned long long> handled_responses{0};
std::atomic<int> response_waiters{0};
std::mutex response_lock;
std::condition_variable response_handled;
// the tickets of the receipts' waits, in the order they began
std::atomic<unsigned long long> wait_tickets{0};

// A response settled its operation (or none was found for it): a receipt
// waiting for it looks again. The count goes up while the operation still
// shows as owed (counted), so that a search that found no record and then
// sees nothing owed any more also sees the count moved, and looks once
// more: the record may have been filed in between. The waiters are woken
// (woken) once the operation shows as answered, under the lock their check
// of the count is made under.
void count_response_handled()
{
    handled_responses.fetch_add(1);
}

// number: the answered operation's place in the order of writing, when
// its response could file a record (0: it could not)
void wake_response_waiters(unsigned long long number)
{
    if (response_waiters.load() > 0) {
        std::lock_guard<std::mutex> g(response_lock);
        response_handled.notify_all();
    }
    dlr_pending_owed_left(number);
}

void note_response_handled()
{
    count_response_handled();
    wake_response_waiters(0);
}

// The session's reader handled the response to operation number: a step
// towards what it owes, for the receipts waiting on it (connectorchild_t's
// answered, progress_ms).
void note_answered(connectorchild_t *cc, unsigned long long number)
{
    unsigned long long seen = __atomic_load_n(&cc->answered, __ATOMIC_RELAXED);
    while (number > seen && !__atomic_compare_exchange_n(&cc->answered, &seen, number, true,
                                                         __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
    __atomic_store_n(&cc->progress_ms, deadline_now_ms(), __ATOMIC_RELEASE);
}

// the oldest operation the instance owes that may file a report record
unsigned long long oldest_receipt_of(connectorchild_t *k)
{
    mutex_lock(k->opssent_lock);
    const unsigned long long oldest = opsent_table_oldest_receipt(k->opssent);
    mutex_unlock(k->opssent_lock);
    return oldest;
}

// the older of two owed numbers (0: none owed)
unsigned long long min_owed(unsigned long long a, unsigned long long b)
{
    return a == 0 || (b != 0 && b < a) ? b : a;
}

// The lowest of oldest(k) over the connector's instances but except.
template <class F>
unsigned long long oldest_over_instances(connector_t *connector, connectorchild_t *except,
                                        F oldest)
{
    if (!connector)
        return 0;
    unsigned long long o = 0;
    pbuf_t *children = connector_get_children(connector);
    for (int i = 0; i < pbuf_size(children); i++) {
        connectorchild_t *k = (connectorchild_t *)pbuf_getat(children, i);
        if (k && k != except)
            o = min_owed(o, oldest(k));
    }
    pbuf_free(children);
    return o;
}

void complete_roundtrip(connectorchild_t *cc, opsent_t *op)
{
    if (profiling_enabled) {
        std::string text = "roundtrip on operation " + std::to_string(op->operation) +
                           " with trn " + std::to_string(op->trn);
        if (op->qepdu && op->qepdu->qe) {
            text += " for message ";
            text += qe_id_s(op->qepdu->qe);
        }
        text += " on ";
        text += cc_name(cc);
        profiling_complete(&op->profdata, text.c_str());
    }
    profiling_release(&op->profdata);
}

// What a response must answer to take a record: any record of its number,
// or only one of this operation.
struct Answers {
    bool any = true;
    unsigned long operation = 0;
};

// Takes the record of trn out (see connector_queue_extractopsent); with
// claim the entry of the record is marked in hand. Later records with the
// same number lost their match: their entries are given back. A record
// that the response does not answer stays; *other then holds its
// operation.
opsent_t *extract_opsent(connectorchild_t *cc, int trn, int ok, bool claim,
                         const Answers &answers = Answers(), long *other = nullptr)
{
    mutex_lock(cc->opssent_lock);
    if (!answers.any) {
        opsent_t *first = opsent_table_first_trn(cc->opssent, trn);
        if (first && first->operation != answers.operation) {
            if (other)
                *other = (long)first->operation;
            mutex_unlock(cc->opssent_lock);
            return nullptr;
        }
    }
    pbuf_t *others = pbuf_create(2, 4, PBUF_NOFREE);
    opsent_t *op = opsent_table_extract_trn(cc->opssent, trn, others);
    if (op && claim && op->qepdu && op->qepdu->qe)
        opsent_table_claim(cc->opssent, op);
    mutex_unlock(cc->opssent_lock);
    if (op)
        note_answered(cc, op->number);
    if (op && ok)
        complete_roundtrip(cc, op);
    if (pbuf_size(others) > 0) {
        std::vector<QE *> entries;
        for (int i = 0; i < pbuf_size(others); i++) {
            opsent_t *o = (opsent_t *)pbuf_getat(others, i);
            CCLOG(cc, XLOG_WARNING,
                  "%s: %s trn %d answered for an earlier operation, giving its message `%s' back\n",
                  "connector_queue_extractopsent", cc_name(cc), o->trn,
                  o->qepdu && o->qepdu->qe ? qe_id_s(o->qepdu->qe) : "");
            note_entry(&entries, o);
        }
        // the parts are freed with the records; the entries stay
        drop_records(cc, others);
        give_back(cc, entries);
    }
    pbuf_free(others);
    return op;
}

} // namespace

extern "C" {

int cc_withdraw_entry(connectorchild_t *cc, QE *qe)
{
    if (!cc || !qe)
        return 0;
    // The pending operations go first: one that the worker is writing
    // meanwhile is a sent record by the time the records are taken.
    cc_remove_qe_from_pending(cc, qe);
    pbuf_t *records = pbuf_create(4, 4, PBUF_NOFREE);
    mutex_lock(cc->opssent_lock);
    opsent_table_extract_if(cc->opssent, same_entry, qe, records);
    int deferred = opsent_table_defer_requeue(cc->opssent, qe);
    mutex_unlock(cc->opssent_lock);
    drop_records(cc, records);
    pbuf_free(records);
    return deferred;
}

opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok)
{
    if (!cc)
        return nullptr;
    return extract_opsent(cc, trn, ok, false);
}

void connector_handle_response(connectorthread_t *ct, int trn, unsigned long operation, int status,
                               const char *smscid, int response_status, const char *errbuf,
                               int flags)
{
    static const char fn[] = "connector_handle_response";
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter trn %d op %d status %d smscid %s errbuf `%s' proxy state %d\n",
          fn, cc_name(cc), trn, (int)operation, status, smscid ? smscid : "(null)",
          errbuf ? errbuf : "", ct->proxy_state);
    // The number alone does not say which request is answered: a response
    // of another operation (an enquire_link_resp numbered like a submit_sm)
    // settles nothing, and the request waits for its own answer or expiry.
    Answers answers;
    answers.any = (flags & CONNECTOR_RESPONSE_ANY_REQUEST) != 0;
    answers.operation = operation;
    long other = -1;
    opsent_t *op = extract_opsent(cc, trn, 1, true, answers, &other);
    if (!op && other >= 0) {
        cc_log_peer_fault(cc, "%s: %s response of operation %lu with trn %d answers no request of "
                              "it (operation %ld is in flight with that trn), dropped\n",
                          fn, cc_name(cc), operation, trn, other);
        return;
    }
    clear_trn(cc, trn);
    if (!op) {
        if (!(flags & CONNECTOR_RESPONSE_MAY_BE_GONE))
            CCLOG(cc, XLOG_WARNING,
                  "%s: %s Could not find operation with trn %d, invalid trn or response received too late\n",
                  fn, cc_name(cc), trn);
        cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
        return;
    }
    if (!op->qepdu) {
        opsent_free(op);
        note_response_handled();
        cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
        return;
    }
    ct_update_windowsize(ct, op);
    qepdu_t *part = op->qepdu;
    op->qepdu = nullptr;
    const unsigned long long number = op->number;
    QE *qe = part->qe;
    int f2 = connector_getflags(connector, 1), f3 = connector_getflags(connector, 2);
    qe_lock(qe);
    int total = qe_option_getint(qe, QAP_OPTION_PDUSEQMAX, 0);
    CCLOG(cc, XLOG_DEBUG,
          "%s: %s trn %d op %d status %d smscid %s => qe at %p with id `%s' acked %d naked %d total %d\n",
          fn, cc_name(cc), trn, (int)operation, status, smscid ? smscid : "(null)", (void *)qe,
          qe_id_s(qe), qe->npdusacked, qe->npdusnaked, total);
    opsent_free(op);
    if (status == 0) {
        if (qe->npdusacked < 255)
            qe->npdusacked++;
        if (part->seqno == 1) {
            std::string id = smscid ? smscid : "";
            if (id.empty() && !(f2 & CONN_F2_DLR_SUPPORT))
                id = qe_id_s(qe);
            if (!id.empty()) {
                qe_option_replace(qe, QAP_OPTION_SMSCID, id.c_str());
                if (part->dlr)
                    dlr_update(cc, qe, id.c_str());
                if ((f2 & CONN_F2_SAVE_SMSCIDS_OUT) &&
                    qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL) == 1)
                    kwstore_add(cc, qe, vbuf_notnull(&part->sourceaddr),
                                vbuf_notnull(&part->destaddr), id.c_str());
            }
        }
        if (total > 1)
            connector_log_qepdu(cc, part, logdata_create1(1, 0));
    } else {
        if (qe->npdusnaked < 255)
            qe->npdusnaked++;
        if (total > 1)
            connector_log_qepdu(cc, part, logdata_create1(0, status));
        qe_option_replaceint(qe, QAP_OPTION_REASON, status);
        if (errbuf)
            qe_option_replace(qe, QAP_OPTION_REASONTEXT, errbuf);
        else
            qe_option_delete(qe, QAP_OPTION_REASONTEXT);
        routelog_update(qe, QAP_STATUS_FAILED, connector_name(connector),
                        (f3 & CONN_F3_ENABLE_MESSAGEBODY) ? 1 : 0,
                        (f3 & CONN_F3_ENABLE_MESSAGEOPTION) ? 1 : 0);
    }
    int acked = qe->npdusacked, naked = qe->npdusnaked;
    qe_unlock(qe, ct);
    cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
    // the message's remote id is filed by now
    count_response_handled();
    mutex_lock(cc->opssent_lock);
    // nexpired is shared with the worker's expiry check: under this lock
    cc->nexpired = 0;
    int give = opsent_table_release(cc->opssent, qe);
    mutex_unlock(cc->opssent_lock);
    wake_response_waiters(number);
    if (give) {
        // another part expired meanwhile: the entry goes back whole
        std::vector<QE *> entries{qe};
        give_back(cc, entries);
    } else if (acked + naked == total) {
        if (qe->dlr_post_response)
            qe->dlr_post_response(cc, qe, response_status);
        else if (qe->post_response)
            qe->post_response(cc, qe, response_status);
        vbuf_t text;
        vbuf_init0(&text);
        if (errbuf)
            vbuf_append(&text, errbuf);
        connector_after_send(ct, qe, (int)operation, status, errbuf ? &text : nullptr,
                             naked == 0 ? CONNECTOR_ALL_ACKED : 0);
        vbuf_freeptr(&text);
    }
    qepdu_free(part);
}

int connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status, vbuf_t *errbuf,
                         int flags)
{
    static const char fn[] = "connector_after_send";
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s operation %d status %d flags %d\n", fn, cc_name(cc),
          qe_id_s(qe), operation, status, flags);
    int qstatus = connector_qap_status_after_send(ct, flags);
    time_t now = ct->now.tv_sec;
    if (qstatus == QAP_STATUS_DELIVERED && cc->domaininfo)
        dns_mailsent(cc->domaininfo, now);
    int npdus = qe_option_getint(qe, QAP_OPTION_PDUSEQMAX, 0);
    if (npdus <= 0) {
        npdus = 1;
        qe_option_replaceint(qe, QAP_OPTION_PDUSEQMAX, 1);
    }
    connector_plugin_result(cc, 3, qe, qstatus, errbuf ? vbuf_notnull(errbuf) : nullptr);
    if (connector)
        qstats_inc2(connector->qstats, npdus, now);
    qstats_inc2(cc->qstats, npdus, now);
    if (!qe_statusok(qstatus)) {
        connector_retry_or_terminate(cc, qe, operation, CONNECTOR_EVENT_SEND, flags, status,
                                     errbuf ? vbuf_notnull(errbuf) : nullptr);
        return 0;
    }
    int len = 0;
    const char *scts = qe_option_get2(qe, QAP_OPTION_SCTS, &len);
    if (scts && !qe_option_get(qe, QAP_OPTION_SMSCID))
        qe_option_replace2(qe, QAP_OPTION_SMSCID, scts, len);
    if (connector_getflags(connector, 0) & CONN_F_NODLR) {
        std::string remote;
        if (const char *s = qe_option_get2(qe, QAP_OPTION_SCTS, &len))
            remote.assign(s, (size_t)len);
        else if (const char *m = qe_option_get2(qe, QAP_OPTION_SMSCID, &len))
            remote.assign(m, (size_t)len);
        else
            remote = qe_id_s(qe);
        dlr_update(cc, qe, remote.c_str());
    }
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, flags, qstatus, status, errbuf);
    return 0;
}

} // extern "C"

namespace {

// The first operation of an expiry pass that its peer left unanswered (a
// logout aside), for the line that says why the session closes.
struct Unanswered {
    bool seen = false;
    unsigned long operation = 0;
    int trn = 0;
    std::string message; // the entry's id; empty for an operation of no message
};

void note_unanswered(Unanswered *first, const opsent_t *op)
{
    if (!first || first->seen)
        return;
    first->seen = true;
    first->operation = op->operation;
    first->trn = op->trn;
    if (op->qepdu && op->qepdu->qe)
        first->message = qe_id_s(op->qepdu->qe);
}

// A session closed because its peer left an operation unanswered (a client
// that never answers the deliver_sm written to it) would otherwise end with
// a bare DISCONNECT in its connector log: the general log names the
// operation and the time-out, once a connection, as for an idle close.
void say_expired_close(connectorchild_t *cc, const Unanswered &u, int expired, int maxexpired)
{
    if (!u.seen || (__atomic_fetch_or(&cc->session_said, CC_SAID_EXPIRY_CLOSE, __ATOMIC_RELAXED) &
                    CC_SAID_EXPIRY_CLOSE))
        return;
    const connconf_t *conf = connector_conf(cc->connector);
    const int seconds = conf ? conf->opsentexpires : 30;
    const bool smpp = cc->connector && cc->connector->protocol == PROTOCOL_SMPP;
    char what[96];
    if (smpp)
        snprintf(what, sizeof what, "command_id 0x%08lx (sequence_number %d", u.operation, u.trn);
    else
        snprintf(what, sizeof what, "operation %lu (trn %d", u.operation, u.trn);
    std::string message = u.message.empty() ? "" : ", message `" + u.message + "'";
    char count[96] = "";
    if (maxexpired > 0)
        snprintf(count, sizeof count, "; %d expired since the last response (OPS_MAXEXPIRED)",
                 expired);
    CCLOG(cc, XLOG_INFO,
          "%s: %s closing the session: no response to %s%s) within %d s (OPSENTEXPIRES)%s\n",
          "connector_handle_expired", cc_name(cc), what, message.c_str(), seconds, count);
}

// Expires the records whose time has come; the first unanswered one goes
// to first (may be NULL).
int expire_due(connectorthread_t *ct, Unanswered *first)
{
    static const char fn[] = "connector_ccops_expired";
    connectorchild_t *cc = ct->cc;
    time_t now = ct->now.tv_sec;
    if (ct->last_expire_check == now)
        return 0;
    ct->last_expire_check = now;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", fn, cc_name(cc));
    // A flush running meanwhile would give the same entries back again.
    zorv::NoCancel nocancel;
    cc_flush_begin(cc, 0);
    pbuf_t *expired = pbuf_create(4, 4, PBUF_NOFREE);
    mutex_lock(cc->opssent_lock);
    opsent_table_extract_if(
        cc->opssent, [](opsent_t *op, void *arg) { return op->expires < *(time_t *)arg ? 1 : 0; },
        &now, expired);
    mutex_unlock(cc->opssent_lock);
    int n = pbuf_size(expired);
    const connconf_t *conf = connector_conf(cc->connector);
    int opsentexpires = conf ? conf->opsentexpires : 30;
    std::vector<QE *> entries;
    for (int i = 0; i < n; i++) {
        opsent_t *op = (opsent_t *)pbuf_getat(expired, i);
        if (!(op->flags & OPSENT_LOGOUT)) {
            CCLOG(cc, XLOG_DEBUG2,
                  "%s: %s outstanding operation %d expired %ld seconds ago (no response received), will disconnect\n",
                  fn, cc_name(cc), (int)op->operation, (long)(now - op->expires));
            vbuf_t text;
            vbuf_init0(&text);
            vbuf_append(&text, "disconnecting ");
            vbuf_append(&text, connector_name(cc->connector));
            vbuf_append(&text, " due to missing response within ");
            vbuf_append(&text, std::to_string(opsentexpires).c_str());
            vbuf_append(&text, " seconds, is OPSENTEXPIRES set correctly?");
            periodic_entry(cc, XLOG_WARNING, &text);
            vbuf_freeptr(&text);
            note_unanswered(first, op);
        }
        note_entry(&entries, op);
    }
    // the parts go with the records; the entries are given back once each
    drop_records(cc, expired);
    pbuf_free(expired);
    give_back(cc, entries);
    cc_flush_end(cc);
    return n;
}

} // namespace

extern "C" {

int connector_ccops_expired(connectorthread_t *ct)
{
    return expire_due(ct, nullptr);
}

int connector_ccops_expired_closing(connectorthread_t *ct)
{
    Unanswered first;
    int n = expire_due(ct, &first);
    if (n > 0)
        say_expired_close(ct->cc, first, 0, 0);
    return n;
}

int connector_handle_expired(connectorthread_t *ct)
{
    static const char fn[] = "connector_handle_expired";
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", fn, cc_name(cc));
    Unanswered first;
    int n = expire_due(ct, &first);
    if (n == 0)
        return 0;
    if (ct->proxy_state != 0)
        return 0;
    const connconf_t *conf = connector_conf(cc->connector);
    int maxexpired = conf ? conf->opsmaxexpired : 0;
    bool close = true;
    int expired = n;
    if (maxexpired > 0) {
        mutex_lock(cc->opssent_lock);
        cc->nexpired += n;
        expired = cc->nexpired;
        close = cc->nexpired >= maxexpired;
        mutex_unlock(cc->opssent_lock);
    }
    if (close && !(connector_getflags(cc->connector, 2) & CONN_F3_NO_DISCONNECT_ON_EXPIRE)) {
        say_expired_close(cc, first, expired, maxexpired);
        connector_gentleclose(cc);
    }
    if (cc_getflags(cc) & CC_F_UNCONFIRMED) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s failedconnects=%d\n", fn, cc_name(cc), cc->failedconnects);
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 2);
    }
    return 1;
}

int connector_responses_owed(connectorchild_t *cc, unsigned long long mark,
                             unsigned long long ticket, unsigned long long *ring)
{
    if (ring)
        *ring = 0;
    if (!cc || !cc->connector)
        return CONNECTOR_OWED_NONE;
    // each instance's oldest operation still owed, and the wait it is in
    struct Node {
        connectorchild_t *cc;
        unsigned long long oldest, ticket, mark;
        bool seen;
    };
    std::vector<Node> nodes;
    pbuf_t *children = connector_get_children(cc->connector);
    size_t self = (size_t)-1;
    for (int i = 0; i < pbuf_size(children); i++) {
        connectorchild_t *k = (connectorchild_t *)pbuf_getat(children, i);
        if (!k)
            continue;
        Node n{k, oldest_receipt_of(k), 0, 0, false};
        if (k == cc) {
            self = nodes.size();
            n.ticket = ticket, n.mark = mark;
        } else {
            n.ticket = __atomic_load_n(&k->receipt_wait, __ATOMIC_ACQUIRE);
            n.mark = __atomic_load_n(&k->receipt_mark, __ATOMIC_ACQUIRE);
        }
        nodes.push_back(n);
    }
    pbuf_free(children);
    if (self >= nodes.size())
        nodes.push_back({cc, 0, ticket, mark, false}), self = nodes.size() - 1;
    // k owes x a response x waits for
    auto owes = [&](size_t k, size_t x) {
        return k != x && nodes[k].oldest != 0 && nodes[k].oldest <= nodes[x].mark;
    };
    bool owed = false;
    for (size_t k = 0; k < nodes.size() && !owed; k++)
        owed = owes(k, self);
    if (!owed)
        return CONNECTOR_OWED_NONE;
    // From this wait along "is owed by": an instance that does not wait
    // will answer, and one that waits but is owed nothing is about to
    // move on. Only when neither is met is every instance met stuck.
    std::vector<size_t> todo{self};
    nodes[self].seen = true;
    unsigned long long latest = ticket, tickets = ticket;
    while (!todo.empty()) {
        size_t x = todo.back();
        todo.pop_back();
        bool owed_x = false;
        for (size_t k = 0; k < nodes.size(); k++) {
            if (!owes(k, x))
                continue;
            owed_x = true;
            if (nodes[k].ticket == 0)
                return CONNECTOR_OWED;
            if (!nodes[k].seen) {
                nodes[k].seen = true;
                latest = std::max(latest, nodes[k].ticket);
                tickets = tickets * 1000003 + nodes[k].ticket;
                todo.push_back(k);
            }
        }
        if (!owed_x)
            return CONNECTOR_OWED;
    }
    if (latest != ticket)
        return CONNECTOR_OWED;
    if (ring)
        *ring = tickets;
    return CONNECTOR_OWED_STUCK;
}

unsigned long long connector_receipts_owed_from(connector_t *connector)
{
    return oldest_over_instances(connector, nullptr, oldest_receipt_of);
}

unsigned long long connector_receipts_owed_to(unsigned key, connectorchild_t *except)
{
    unsigned long long oldest = 0;
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c || c->type != CONNECTOR_TYPE_OUTGOING)
            continue;
        oldest = min_owed(oldest, oldest_over_instances(c, except, [key](connectorchild_t *k) {
                              mutex_lock(k->opssent_lock);
                              const unsigned long long o =
                                  opsent_table_oldest_receipt_to(k->opssent, key);
                              mutex_unlock(k->opssent_lock);
                              return o;
                          }));
    }
    pbuf_free(all);
    return oldest;
}

unsigned long long connector_receipts_owed_by(connectorchild_t *cc)
{
    return cc ? oldest_receipt_of(cc) : 0;
}

void connector_owed_walk(connector_t *const *only, size_t nonly, const unsigned *keys,
                         size_t nkeys, void (*func)(const connector_owed_t *owed, void *arg),
                         void *arg)
{
    if (!func)
        return;
    std::vector<connector_t *> cs;
    auto take = [&](connector_t *c) {
        if (c && std::find(cs.begin(), cs.end(), c) == cs.end())
            cs.push_back(c);
    };
    for (size_t i = 0; i < nonly; i++)
        take(only[i]);
    pbuf_t *all = nullptr;
    if (nkeys > 0) {
        all = connector_get_all();
        for (int i = 0; i < pbuf_size(all); i++) {
            connector_t *c = (connector_t *)pbuf_getat(all, i);
            if (c && c->type == CONNECTOR_TYPE_OUTGOING)
                take(c);
        }
    }
    std::vector<unsigned long long> to(nkeys);
    for (connector_t *c : cs) {
        pbuf_t *children = connector_get_children(c);
        for (int i = 0; i < pbuf_size(children); i++) {
            connectorchild_t *k = (connectorchild_t *)pbuf_getat(children, i);
            if (!k)
                continue;
            connector_owed_t o{};
            o.cc = k;
            o.connector = c;
            o.outgoing = c->type == CONNECTOR_TYPE_OUTGOING;
            // progress first: a response handled after it was read is seen
            // in answered too (note_answered writes them the other way)
            o.progress_ms = __atomic_load_n(&k->progress_ms, __ATOMIC_ACQUIRE);
            o.answered = __atomic_load_n(&k->answered, __ATOMIC_ACQUIRE);
            mutex_lock(k->opssent_lock);
            o.oldest = opsent_table_oldest_receipts(k->opssent, keys, nkeys, to.data());
            mutex_unlock(k->opssent_lock);
            o.to = to.data();
            func(&o, arg);
        }
        pbuf_free(children);
    }
    pbuf_free(all);
}

unsigned long long connector_receipt_wait_begin(connectorchild_t *cc, unsigned long long mark)
{
    unsigned long long ticket = wait_tickets.fetch_add(1) + 1;
    if (cc) {
        __atomic_store_n(&cc->receipt_mark, mark, __ATOMIC_RELEASE);
        __atomic_store_n(&cc->receipt_wait, ticket, __ATOMIC_RELEASE);
    }
    return ticket;
}

void connector_receipt_wait_end(connectorchild_t *cc)
{
    if (cc)
        __atomic_store_n(&cc->receipt_wait, 0ULL, __ATOMIC_RELEASE);
}

unsigned long long connector_responses_handled(void)
{
    return handled_responses.load();
}

int connector_wait_for_response(unsigned long long *seen, long ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    response_waiters.fetch_add(1);
    bool news;
    {
        std::unique_lock<std::mutex> g(response_lock);
        news = response_handled.wait_until(g, until, [&] { return handled_responses.load() != *seen; });
    }
    response_waiters.fetch_sub(1);
    *seen = handled_responses.load();
    return news ? 1 : 0;
}

int clear_same_qe(opsent_t *op, void *ctx)
{
    if (!op || !op->qepdu || op->qepdu->qe != (QE *)ctx)
        return 0;
    return 1;
}

} // extern "C"
