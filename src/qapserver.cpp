// The management-protocol server: one session per instance thread, one
// request frame at a time, each answered by the handler of its operation.
//
// This is the daemon's most exposed door. Before a successful LOGON anyone
// who can connect is the peer: frames are read with a cap on their option
// lines, every operation but LOGON that does something or tells something
// is refused with RETCODE 10 without doing anything, and a session that
// has not logged on within LOGON_TIMEOUT of its accept is closed. After
// LOGON every handler checks the session's permission bits.
// Secrets (PASSWORD, NEWPASSWORD) are printed as "***" wherever a frame is
// logged.
#include "qapserver.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "access.h"
#include "connector.h"
#include "connectorgroup.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorretry.h"
#include "connectorqueue.h"
#include "connectorserve.h"
#include "connectorserver.h"
#include "connectorutil.h"
#include "corvane.h"
#include "db.h"
#include "dbresult.h"
#include "deadline.h"
#include "io.h"
#include "job.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "orphans.h"
#include "list.h"
#include "pbuf.h"
#include "plugin.h"
#include "pool.h"
#include "pb.h"
#include "profiling.h"
#include "qap.h"
#include "qapio.h"
#include "qstats.h"
#include "queue.h"
#include "readbatch.h"
#include "routelog.h"
#include "tcp.h"
#include "vbuf.h"
#include "version.h"
#include "serverrefresh.h"
#include "connectorlog-internal.h"

namespace {

// tenths of a second the session waits for the first byte of a request
// before it looks at its instance's flags again
constexpr int REQUEST_TIMEOUT = 10;
// tenths of a second a request frame may pause between two of its pieces
constexpr int REQUEST_PIECE_TIMEOUT = QAP_READ_TIMEOUT;
// seconds after its accept within which a session must have logged on
constexpr int LOGON_TIMEOUT = CONNECTOR_LOGIN_SECONDS;
// tenths of a second per byte inside a batch
constexpr int BATCH_BYTE_TIMEOUT = 300;

constexpr int PERM_PHONEBOOK = 0x10;
constexpr int PERM_QUERY_ANY = 0x40;
constexpr int PERM_REFRESH = 0x80;
constexpr int PERM_HOLD = 0x100;
constexpr int PERM_SQL = 0x200;
constexpr int PERM_FORCECLOSE = 0x1000;
constexpr int PERM_MOVE = 0x2000;
constexpr int PERM_RESCHEDULE_ANY = 0x10000;
constexpr int PERM_DELETE_ANY = 0x20000;
constexpr int ADMIN_MASK = 0xbffff;

std::string text_or_empty(const char *s)
{
    return s ? std::string(s) : std::string();
}

// the profiling text of the request being served on this thread
thread_local std::string t_proftext;

void prof_append(const char *what, const char *value)
{
    if (!profiling_enabled)
        return;
    t_proftext += what;
    t_proftext += value ? value : "";
}

bool logged_in(const connectorthread_t *ct)
{
    return ct->username.len > 0 && ct->username.ptr && ct->username.ptr[0];
}

std::string session_user(const connectorthread_t *ct)
{
    return logged_in(ct) ? std::string(ct->username.ptr, ct->username.len) : std::string();
}

bool has_perm(connectorchild_t *cc, int bits)
{
    return (access_getpermission(cc) & bits) == bits;
}

// The operations that submit, read, change or list messages, change the
// gateway or tell about it: refused before LOGON. The information
// operations are among them: the sessions' users and addresses, the
// plugins, groups and cluster peers are nobody's business before the peer
// has shown who it is (the tools log on before they ask).
bool needs_login(int op)
{
    return op == QAP_OP_SENDMESSAGE || op == QAP_OP_BEGINBATCH ||
           (op >= QAP_OP_GETCONNECTORINFO && op <= QAP_OP_DELETEMESSAGE) ||
           (op >= QAP_OP_PBCREATE && op <= QAP_OP_GETCORVANEINFO);
}

// whether the session's instance is logged on now (the thread context's
// copy of the user name follows only at the next round)
bool instance_logged_in(connectorchild_t *cc)
{
    mutex_lock(cc->userlock);
    bool in = cc->username && cc->username[0];
    mutex_unlock(cc->userlock);
    return in;
}

int option_cap(connectorchild_t *cc)
{
    return instance_logged_in(cc) ? QAP_NO_OPTION_CAP : QAP_LOGON_MAX_OPTIONS;
}

void add_credits(connectorchild_t *cc, qap_oh_t *reply)
{
    qapserver_add_current_credit(cc, reply);
}

// ---- replies builders -------------------------------------------------------------

void add_qstats(qap_oh_t *oh, qstats_t *qstats, time_t now)
{
    qap_add_qstats(oh, qstats, now);
}

struct InstanceInfo {
    int instance;
    int state;
    int bindtype;
    int proxystate;
    std::string remoteip, username, proxy;
};

void add_connector(connector_t *c, qap_oh_t *oh, time_t now)
{
    qap_option_add(oh, QAP_OPTION_CONNECTOR, c->name);
    qap_option_addint(oh, QAP_OPTION_TYPE, c->type);
    qap_option_addint(oh, QAP_OPTION_PROTOCOL, (int)c->protocol);
    const connconf_t *conf = connector_conf(c);
    qap_option_addint(oh, QAP_OPTION_INSTANCES, conf ? conf->instances : 0);
    int inuse = 0, maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    qap_option_addint(oh, QAP_OPTION_INSTANCES_INUSE, inuse);
    qap_option_addint(oh, QAP_OPTION_MAXINSTANCES, maxinuse);
    qap_option_addint(oh, QAP_OPTION_STATE, connector_getstate(c));
    qap_option_addint(oh, QAP_OPTION_QUEUESIZE, connector_queuesize(c, now, 1));
    add_qstats(oh, c->qstats, now);
    if (conf && conf->maxqueuesize >= 0)
        qap_option_addint(oh, QAP_OPTION_MAXQUEUESIZE, conf->maxqueuesize);
    if (conf && conf->maxqueuesize_soft >= 0)
        qap_option_addint(oh, QAP_OPTION_MAXQUEUESIZE_SOFT, conf->maxqueuesize_soft);
    xlog(XLOG_DEBUG2, "%s: %s fetch data for instances\n", "qap_genconnectorinfo", c->name);
    // the instances as they are now, each read under its own locks; the
    // connector's child lock is not held meanwhile, since a proxy peer's
    // look-up takes the child lock of the peer's connector
    pbuf_t *children = connector_get_children(c);
    for (int i = 0; i < pbuf_size(children); i++) {
        connectorchild_t *cc = (connectorchild_t *)pbuf_getat(children, i);
        if (!cc)
            continue;
        InstanceInfo info{};
        mutex_lock(cc->threadlock);
        info.instance = cc->instance;
        info.state = cc->threadstate;
        info.bindtype = (int)cc->bindtype;
        info.proxystate = cc->proxy_state;
        mutex_unlock(cc->threadlock);
        if (info.state == ZORVTHREADSTATE_IDLE)
            continue;
        mutex_lock(cc->userlock);
        info.remoteip = text_or_empty(cc->remoteip);
        info.username = text_or_empty(cc->username);
        mutex_unlock(cc->userlock);
        connectorchild_t *peer = connector_getmyproxycc(cc);
        if (peer)
            info.proxy = cc_name(peer);
        else if (info.proxystate > 0)
            info.proxy = "disconnecting";
        qap_option_addint(oh, QAP_OPTION_INSTANCE, info.instance);
        qap_option_addint(oh, QAP_OPTION_STATE, info.state);
        if (info.state == ZORVTHREADSTATE_BOUND && info.bindtype > 0)
            qap_option_addint(oh, QAP_OPTION_MODE, info.bindtype);
        if (!info.remoteip.empty())
            qap_option_add(oh, QAP_OPTION_REMOTEIP, info.remoteip.c_str());
        if (!info.username.empty())
            qap_option_add(oh, QAP_OPTION_USERNAME, info.username.c_str());
        if (!info.proxy.empty())
            qap_option_add(oh, QAP_OPTION_PROXY, info.proxy.c_str());
        add_qstats(oh, cc->qstats, now);
    }
    pbuf_free(children);
}

int compare_names(const void *a, const void *b)
{
    const connector_t *x = *(connector_t *const *)a, *y = *(connector_t *const *)b;
    return strcmp(x->name ? x->name : "", y->name ? y->name : "");
}

// ---- batch ------------------------------------------------------------------------

// Reads the jobs of a batch: 0 when it ended with ENDBATCH or a failed
// read, -2 when a frame passed the codec's bounds (the session must end).
// *first receives the first non-zero job result.
int read_batch(connectorchild_t *cc, int *first)
{
    *first = 0;
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return 0;
    std::string frame; // the bytes after 0x02
    bool inframe = false;
    int lines = 0;
    size_t linelen = 0;
    int result = 0;
    for (;;) {
        deadline_t dl;
        deadline_init(BATCH_BYTE_TIMEOUT, &dl);
        char c;
        int n = xbreadt(fb, &c, 1, &dl);
        if (n != 1)
            break; // a failed or timed-out read ends the batch like ENDBATCH
        if (!inframe) {
            if (c == QAP_FRAME_START) {
                inframe = true;
                frame.clear();
                lines = 0;
                linelen = 0;
            }
            continue;
        }
        if (c == QAP_FRAME_END) {
            inframe = false;
            if (frame.size() >= 3 && frame.compare(0, 3, "005") == 0)
                break;
            vbuf_t chunk;
            vbuf_init3(&chunk, (int)frame.size() + 1, 64);
            vbuf_append2(&chunk, frame.data(), (int)frame.size());
            qap_oh_t *set = qap_options_alloc(lines + 1);
            if (qap_process_chunk(&chunk, set) == 0) {
                int rc = job_to_queue(cc, set, nullptr, 1);
                if (rc && !*first)
                    *first = rc;
            } else if (!*first) {
                *first = 11;
            }
            qap_options_free(set);
            vbuf_freeptr(&chunk);
            continue;
        }
        frame.push_back(c);
        if (c == '\n') {
            lines++;
            linelen = 0;
        } else {
            linelen++;
        }
        if (frame.size() > (size_t)QAP_MAX_FRAME || linelen > (size_t)QAP_MAX_LINE) {
            CCLOG(cc, XLOG_WARNING, "%s: %s batch frame beyond %d bytes, session ends\n",
                  "qap_process_batch", cc_name(cc), QAP_MAX_FRAME);
            result = -2;
            break;
        }
        // ENDBATCH: the rest of its frame is read up to its 0x03
        if (frame.size() == 4 && frame.compare(0, 3, "005") == 0) {
            deadline_t d2;
            deadline_init(BATCH_BYTE_TIMEOUT, &d2);
            size_t skipped = 0;
            while (xbreadt(fb, &c, 1, &d2) == 1 && c != QAP_FRAME_END) {
                if (++skipped > (size_t)QAP_MAX_FRAME) {
                    result = -2;
                    break;
                }
                deadline_init(BATCH_BYTE_TIMEOUT, &d2);
            }
            break;
        }
    }
    fd_fb_release(cc->FD, fb);
    return result;
}

// ---- pull interface -----------------------------------------------------------

QE *fetched(connectorchild_t *cc)
{
    mutex_lock(cc->queuelock);
    QE *qe = cc->qe;
    mutex_unlock(cc->queuelock);
    return qe;
}

void set_fetched(connectorchild_t *cc, QE *qe)
{
    mutex_lock(cc->queuelock);
    cc->qe = qe;
    mutex_unlock(cc->queuelock);
}

void append_one(qap_option_t *option, void *arg)
{
    qapserver_append_option(option, arg);
}

// An entry the protocol cannot carry (a value holding a zero byte, a line
// feed, 0x02 or 0x03 that is not written as hexadecimal) would come back to
// the head of the user's queue at every fetch and hold up the entries
// behind it: it is ended as undeliverable on this connector instead, with
// the report its sender asked for. true when it was ended.
bool ended_unwritable(connectorchild_t *cc, QE *qe, const qap_oh_t *built)
{
    // a text that converted into nothing (logged where it was converted)
    // is not handed on empty
    const char *text = nullptr;
    int len = 0;
    qe_get_message(qe, &text, &len);
    if (text && len > 0 && !qap_oh_get(built, QAP_OPTION_MESSAGE) &&
        qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL) != QAP_MSGTYPE_DLR) {
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_REJECT, 0, QAP_STATUS_FAILED, 11);
        return true;
    }
    int key = qap_unwritable_option(built);
    if (key == 0)
        return false;
    const char *kw = qap_getkeyword(key);
    CCLOG(cc, XLOG_WARNING,
          "%s: %s entry %s: option %d (%s) holds a byte the management protocol cannot carry, "
          "ended as undeliverable\n",
          "qap_server", cc_name(cc), qe_id_s(qe), key, kw ? kw : "?");
    connector_terminateqe(cc, qe, CONNECTOR_EVENT_REJECT, 0, QAP_STATUS_FAILED, 11);
    return true;
}

// ---- database information ------------------------------------------------------

struct DbInfoArg {
    qap_oh_t *oh;
};

void dbinfo_one(dbprofile_t *profile, void *arg)
{
    qap_gendbinfo_one(profile, ((DbInfoArg *)arg)->oh);
}

int collect_copy(QE *qe, void *arg)
{
    qe_copy_to_oh(qe, (qap_oh_t *)arg);
    return 0;
}

} // namespace

extern "C" {

// ---- frames ---------------------------------------------------------------------

} // extern "C"

namespace {

// Replies of a session's pipelined requests leave in one write per pass:
// a reply waits here while more requests of the pass are already read, and
// goes out before the session next waits for its peer. Only the replies of
// the requests a pipelining client sends at rate are held; every other
// request's reply (a log-on, a reload that may close sessions, a batch the
// peer waits on) is written at once, after those held before it.
struct HeldReplies {
    connectorchild_t *cc = nullptr;
    bool holding = false;
    int count = 0;
    std::string bytes;
    // replies written before a wait did not all reach the connection
    bool unsent = false;
};
thread_local HeldReplies t_held;

// bounds what a client that keeps its pipeline full can make wait
constexpr size_t kHeldBytes = 64 * 1024;
constexpr int kHeldReplies = 64;

bool held_reply(int op)
{
    return op == QAP_OP_SENDMESSAGE || op == QAP_OP_GETFIRSTMESSAGE ||
           op == QAP_OP_CONFIRMMESSAGE || op == QAP_OP_QUERYMESSAGE || op == QAP_OP_KEEPALIVE;
}

// The submissions of one pass are stored together (readbatch.h): their
// stores' writes are committed once before any reply leaves, then their
// entries join their queues and their senders are woken. 0, or -1 when a
// store failed them: no reply held is sent then, the session ends and the
// client sends again what it has no answer for.
int commit_read(connectorchild_t *cc)
{
    if (!readbatch_pending() && !readbatch_failed())
        return 0;
    const int rc = cc_read_commit();
    if (rc != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s the messages of a read could not be stored, "
              "session ended unanswered\n", "qap_server", cc_name(cc));
        t_held.bytes.clear();
        t_held.count = 0;
    }
    return rc;
}

// the held replies written: 0, or -1 when they did not all reach the
// connection
int write_replies(connectorchild_t *cc)
{
    if (t_held.cc != cc || t_held.bytes.empty())
        return 0;
    const int len = (int)t_held.bytes.size();
    int written = -1;
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb) {
        written = xbwrite(fb, t_held.bytes.data(), len);
        fd_fb_release(cc->FD, fb);
    }
    t_held.bytes.clear();
    t_held.count = 0;
    if (written == len)
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s writing %d bytes of replies returned %d\n", "qap_server",
          cc_name(cc), len, written);
    return -1;
}

// 0, or -1 when the pass's writes or its held replies failed (also those
// written before a wait)
int flush_replies(connectorchild_t *cc)
{
    const bool unsent = t_held.unsent;
    t_held.unsent = false;
    if (commit_read(cc) != 0 || unsent)
        return -1;
    return write_replies(cc);
}

// The replies of the pass's submissions stored so far leave before the
// thread waits in the middle of the next one (a throttle, a plugin):
// the read group has committed them (stored 0: they were not stored, and
// are dropped; the commit that follows says so).
void hand_on_replies(void *arg, int stored)
{
    auto *cc = (connectorchild_t *)arg;
    if (!stored) {
        t_held.bytes.clear();
        t_held.count = 0;
    } else if (write_replies(cc) != 0) {
        t_held.unsent = true;
    }
}

// takes the frame when the thread holds this session's replies: 1 when
// taken, 0 when the caller writes it, -1 when held replies failed
int hold_reply(connectorchild_t *cc, int operation, const qap_oh_t *oh)
{
    if (!t_held.holding || t_held.cc != cc)
        return 0;
    char store[4096];
    vbuf_t frame;
    vbuf_initbuf(&frame, store, sizeof store);
    int rc = -1;
    if (qap_encode(operation, oh, &frame) == 0) {
        t_held.bytes.append(frame.ptr, frame.len);
        rc = 1;
        if (++t_held.count >= kHeldReplies || t_held.bytes.size() >= kHeldBytes)
            rc = flush_replies(cc) == 0 ? 1 : -1;
    }
    vbuf_freeptr(&frame);
    return rc;
}

// One request: the first byte awaited for REQUEST_TIMEOUT (and never past
// logon_by when given), the frame then given time of its own.
int read_request(connectorchild_t *cc, qap_oh_t *oh, const deadline_t *logon_by)
{
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return -2;
    deadline_t first;
    deadline_init(REQUEST_TIMEOUT, &first);
    int op = qap_read_request(fb, oh, &first, REQUEST_PIECE_TIMEOUT, logon_by, option_cap(cc));
    fd_fb_release(cc->FD, fb);
    if (op >= 0)
        return op;
    return op == -1 ? -1 : -2;
}

} // namespace

extern "C" {

int qap_read_operation2(connectorchild_t *cc, qap_oh_t *oh)
{
    return read_request(cc, oh, nullptr);
}

void qap_pdudump(connectorchild_t *cc, int op, const qap_oh_t *oh, int incoming)
{
    int where = connector_logpdu(cc);
    if (!where)
        return;
    char optext[256];
    snprintf(optext, sizeof optext, "%d (%s)", op, qap_opname(op));
    vbuf_t opbuf, fields;
    vbuf_init3(&opbuf, 64, 64);
    vbuf_append(&opbuf, optext);
    vbuf_init3(&fields, 256, 256);
    static const int hexkeys[] = {QAP_OPTION_MESSAGE, QAP_OPTION_UDH, -1};
    // qap_getkeyword as the name function prints the secrets as "***"
    if (oh)
        qap_print(oh, &fields, qap_getkeyword, incoming ? nullptr : hexkeys);
    if (where & LOGPDU_FILE) {
        const connconf_t *conf = connector_conf(cc->connector);
        xlog_cb3(cc_logcb, cc, cc->connector->name, conf ? &conf->rotate_params : nullptr,
                 LOGFAC_PDU | XLOG_INFO, "%s %s op:%s%s%s\n", cc_name(cc),
                 incoming ? "Read" : "Write", optext, fields.len > 0 ? " " : "",
                 vbuf_notnull(&fields));
    }
    if (where & LOGPDU_DB)
        connector_logpdu_db(cc, incoming, -1, -1, &opbuf, &fields);
    vbuf_freeptr(&opbuf);
    vbuf_freeptr(&fields);
}

int qap_post_operation(connectorchild_t *cc, int operation, const qap_oh_t *oh, int ret)
{
    qap_oh_t own;
    bool made = false;
    if (!oh) {
        qap_oh_init(&own, 1);
        qap_option_addint(&own, QAP_OPTION_RETCODE, ret);
        oh = &own;
        made = true;
    }
    qap_pdudump(cc, operation, oh, 0);
    int rc = -1;
    int held = hold_reply(cc, operation, oh);
    if (held != 0) {
        rc = held > 0 ? 0 : -1;
    } else if (flush_replies(cc) == 0) {
        BUFF *fb = fd_fb_get(cc->FD);
        if (fb) {
            rc = qap_send_operation(fb, operation, oh) == 0 ? 0 : -1;
            fd_fb_release(cc->FD, fb);
        }
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s post operation %d (%s) returned %d\n", "qap_post_operation",
          cc_name(cc), operation, qap_opname(operation), rc);
    if (made)
        qap_oh_destroy(&own);
    return rc;
}

void qapserver_add_current_credit(connectorchild_t *cc, qap_oh_t *oh)
{
    vbuf_t bal;
    vbuf_init3(&bal, 32, 32);
    access_get_charge_balance(cc, &bal, nullptr, nullptr);
    if (bal.len > 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s sends credits `%s'\n", "qapserver_add_current_credit",
              cc_name(cc), bal.ptr);
        qap_option_add(oh, QAP_OPTION_CREDITS, bal.ptr);
    }
    vbuf_freeptr(&bal);
}

int qap_handle_login(connectorchild_t *cc, const char *username, profiling_t *prof,
                     qap_oh_t *oh)
{
    (void)prof;
    prof_append(" for user ", username);
    const char *password = qap_oh_get(oh, QAP_OPTION_PASSWORD);
    int rc = accessuser_login(cc, username ? username : "", password ? password : "");
    qap_oh_t reply;
    qap_oh_init(&reply, 10);
    qap_option_addint(&reply, QAP_OPTION_RETCODE, rc);
    if (rc == 0) {
        char v[VERSION_TEXT_SIZE];
        version_get(v, nullptr);
        std::string sys = "ZORV";
        sys += v;
        size_t slash = sys.find('/');
        if (slash != std::string::npos)
            sys.resize(slash);
        qap_option_add(&reply, QAP_OPTION_SYSTEMTYPE, sys.c_str());
        qap_option_add(&reply, QAP_OPTION_CHARCODE, "UTF-8");
        vbuf_t name;
        vbuf_init3(&name, 64, 64);
        zorvd_get_servername(&name);
        if (name.len > 0)
            qap_option_add(&reply, QAP_OPTION_NAME, name.ptr);
        vbuf_freeptr(&name);
        qapserver_add_current_credit(cc, &reply);
        std::string clientconfig, remoteip;
        int perms = 0;
        mutex_lock(cc->userlock);
        if (cc->au) {
            mutex_lock(cc->au->lock);
            clientconfig = text_or_empty(cc->au->clientconfig);
            perms = cc->au->perms;
            mutex_unlock(cc->au->lock);
        }
        remoteip = text_or_empty(cc->remoteip);
        mutex_unlock(cc->userlock);
        if (!clientconfig.empty())
            qap_option_add(&reply, QAP_OPTION_CLIENTCONFIG, clientconfig.c_str());
        if (!remoteip.empty())
            qap_option_add(&reply, QAP_OPTION_REMOTEIP, remoteip.c_str());
        if ((perms & ADMIN_MASK) == ADMIN_MASK)
            qap_option_addint(&reply, QAP_OPTION_ISADMIN, 1);
        qap_option_addint(&reply, QAP_OPTION_USERRESPONSECODE, perms);
    }
    qap_post_operation(cc, QAP_OP_LOGON + QAP_OP_RESPONSE, &reply, 0);
    qap_oh_destroy(&reply);
    return rc != 0 ? 1 : 0;
}

// ---- reply builders ----------------------------------------------------------------

void qap_add_qstats(qap_oh_t *oh, qstats_t *qstats, time_t now)
{
    static const int durations[3] = {1, 5, 15};
    static const int keys[3] = {QAP_OPTION_QSTATS1, QAP_OPTION_QSTATS5, QAP_OPTION_QSTATS15};
    for (int i = 0; i < 3; i++) {
        char b[64];
        snprintf(b, sizeof b, "%.2f", qstats ? qstats_calc_average(qstats, durations[i], now) : 0.0);
        qap_option_add(oh, keys[i], b);
    }
}

void qap_genconnectorinfo(connector_t *connector, qap_oh_t *oh, time_t now)
{
    xlog(XLOG_DEBUG2, "%s: %s\n", "qap_genconnectorinfo",
         connector ? connector->name : "all connectors");
    pbuf_t *all = connector_get_all();
    std::vector<connector_t *> list;
    for (int i = 0; all && i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c || (connector && c != connector))
            continue;
        if (connector_getflags(c, 1) & CONN_F2_CLOSING)
            continue;
        list.push_back(c);
    }
    if (all)
        pbuf_free(all);
    if (!list.empty())
        qsort(list.data(), list.size(), sizeof(connector_t *), compare_names);
    for (connector_t *c : list)
        add_connector(c, oh, now);
}

void qap_gendbinfo_one(dbprofile_t *profile, qap_oh_t *oh)
{
    qap_option_add(oh, QAP_OPTION_NAME, profile->name ? profile->name : "");
    qap_option_add(oh, QAP_OPTION_TYPE, profile->dbtype ? profile->dbtype : "");
    qap_option_add(oh, QAP_OPTION_DBNAME, profile->dbname ? profile->dbname : "");
    qap_option_addint(oh, QAP_OPTION_INSTANCES, profile->instances);
    // the connections idle now, by number; one in use is being changed by
    // its thread and is not waited for
    std::vector<dbinstance_info_t> handles((size_t)std::max(pool_size(profile->dbhs), 0));
    int n = dbprofile_idle_instances(profile, handles.data(), (int)handles.size());
    handles.resize((size_t)n);
    std::sort(handles.begin(), handles.end(),
              [](const dbinstance_info_t &a, const dbinstance_info_t &b) {
                  return a.instance < b.instance;
              });
    for (const dbinstance_info_t &h : handles) {
        xlog(XLOG_DEBUG2, "%s: Adding instance %d\n", "qap_getdbinstances", h.instance);
        qap_option_addint(oh, QAP_OPTION_INSTANCE, h.instance);
        qap_option_addint(oh, QAP_OPTION_STATE, (int)h.state);
    }
}

int qap_gendbinfo(const char *dbname, qap_oh_t *oh)
{
    if (dbname && *dbname) {
        dbprofile_t *p = db_findprofile(dbname);
        if (!p)
            return 5;
        qap_gendbinfo_one(p, oh);
        return 0;
    }
    DbInfoArg a{oh};
    db_foreachprofile(dbinfo_one, &a);
    return 0;
}

// ---- pull interface helpers -------------------------------------------------------------

void qapserver_append_option(qap_option_t *option, void *arg)
{
    if (!option || option->key == QAP_OPTION_MESSAGE)
        return;
    qap_oh_add0((qap_oh_t *)arg, qap_option_dup(option));
}

void qapserver_appendqe_to(connectorchild_t *cc, QE *qe, qap_oh_t *oh)
{
    qe_foreach_option(qe, append_one, oh);
    // on the stack: a heap buffer taken and given back per fetch sits at
    // the top of the thread's heap, which the allocator gives back to the
    // system and takes again every time
    char store[4096];
    vbuf_t text;
    vbuf_initbuf(&text, store, sizeof store);
    connector_formatmessage_out(cc, qe, connector_getcharcode(cc->connector, qe), nullptr, &text);
    if (text.len > 0) {
        // the protocol carries the text as hexadecimal
        qap_option_add2(oh, QAP_OPTION_MESSAGE, text.ptr, (int)text.len);
    }
    vbuf_freeptr(&text);
}

void qapserver_appendqe(connectorchild_t *cc, QE *qe, qap_oh_t *oh)
{
    qap_option_addint(oh, QAP_OPTION_RETCODE, 0);
    qapserver_appendqe_to(cc, qe, oh);
}

void qapserver_confirmqe(connectorchild_t *cc, const qap_oh_t *oh, QE *qe)
{
    int rc = oh ? qap_oh_getint(oh, QAP_OPTION_RETCODE, 2) : 2;
    CCLOG(cc, XLOG_DEBUG, "%s: %s Got qe.id=%s, qap.rc=%d\n", "qapserver_confirmqe", cc_name(cc),
          qe_id_s(qe), rc);
    if (rc == 0)
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_SEND, 0, QAP_STATUS_DELIVERED, 0);
    else
        connector_retry_or_terminate(cc, qe, QAP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, rc, nullptr);
}

int qapserver_sendmessage(connectorchild_t *cc, QE *qe)
{
    qap_oh_t req;
    qap_oh_init(&req, 32);
    qapserver_appendqe(cc, qe, &req);
    int rc = qapserver_push(cc, qe, &req);
    qap_oh_destroy(&req);
    return rc;
}

int qapserver_push(connectorchild_t *cc, QE *qe, const qap_oh_t *req)
{
    int rc = qap_post_operation(cc, QAP_OP_SENDMESSAGE, req, 0);
    qap_oh_t resp;
    qap_oh_init(&resp, 10);
    int op = -1;
    if (rc == 0) {
        BUFF *fb = fd_fb_get(cc->FD);
        if (fb) {
            op = qap_read_operation(fb, &resp);
            fd_fb_release(cc->FD, fb);
        }
    }
    if (op >= 0)
        qap_pdudump(cc, op, &resp, 1);
    qapserver_confirmqe(cc, op >= 0 ? &resp : nullptr, qe);
    qap_oh_destroy(&resp);
    return rc;
}

// ---- handlers -------------------------------------------------------------------------

int qap_handle_send_message(connectorthread_t *ct, profiling_t *prof, qap_oh_t *oh)
{
    (void)prof;
    connectorchild_t *cc = ct->cc;
    int rc;
    qeid_t id{};
    if (connectors_totalqueuesizeexceeded(cc->connector, ct))
        rc = 17;
    else
        rc = job_to_queue(cc, oh, &id, 1);
    qap_oh_t reply;
    qap_oh_init(&reply, 4);
    qap_option_addint(&reply, QAP_OPTION_RETCODE, rc);
    if (rc == 0) {
        qap_option_add(&reply, QAP_OPTION_ID, id.s[0] ? id.s : "0");
        prof_append(" with message ", id.s[0] ? id.s : "0");
    }
    add_credits(cc, &reply);
    qap_post_operation(cc, QAP_OP_SENDMESSAGE + QAP_OP_RESPONSE, &reply, 0);
    qap_oh_destroy(&reply);
    return rc;
}

int qap_process_batch(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    int first = 0;
    int rc = read_batch(cc, &first);
    if (rc == -2)
        first = 11;
    qap_oh_t reply;
    qap_oh_init(&reply, 2);
    qap_option_addint(&reply, QAP_OPTION_RETCODE, first);
    add_credits(cc, &reply);
    qap_post_operation(cc, QAP_OP_ENDBATCH + QAP_OP_RESPONSE, &reply, 0);
    qap_oh_destroy(&reply);
    return rc;
}

int qap_handle_get_connector_info(connectorthread_t *ct, profiling_t *prof, qap_oh_t *oh)
{
    (void)prof;
    connectorchild_t *cc = ct->cc;
    const char *name = qap_oh_get(oh, QAP_OPTION_CONNECTOR);
    connector_t *c = nullptr;
    if (name && *name) {
        c = connector_getbyname(name);
        if (!c)
            return qap_post_operation(cc, QAP_OP_GETCONNECTORINFO + QAP_OP_RESPONSE, nullptr, 5);
        prof_append(" for connector ", name);
    }
    qap_oh_t reply;
    qap_oh_init(&reply, 32);
    qap_genconnectorinfo(c, &reply, ct->now.tv_sec);
    int rc = qap_post_operation(cc, QAP_OP_GETCONNECTORINFO + QAP_OP_RESPONSE, &reply, 0);
    qap_oh_destroy(&reply);
    return rc;
}

int qap_do_reload(connectorchild_t *cc, int closeall, int op_resp)
{
    if (!has_perm(cc, PERM_REFRESH))
        return qap_post_operation(cc, op_resp, nullptr, 10);
    log_capture();
    int rc = zorvd_refresh(closeall, cc);
    pbuf_t *lines = log_get_captured();
    int n = lines ? pbuf_size(lines) : 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s captured %d log messages\n", "qap_do_reload", cc_name(cc), n);
    qap_oh_t reply;
    qap_oh_init(&reply, n + 1);
    qap_option_addint(&reply, QAP_OPTION_RETCODE, rc);
    for (int i = 0; i < n; i++) {
        const char *l = (const char *)pbuf_getat(lines, i);
        if (!l)
            continue;
        size_t len = strlen(l);
        while (len > 0 && (l[len - 1] == '\n' || l[len - 1] == '\r' || l[len - 1] == ' ' ||
                           l[len - 1] == '\t'))
            len--;
        qap_option_add2(&reply, QAP_OPTION_MESSAGE, l, (int)len);
    }
    if (lines)
        pbuf_free(lines);
    int w = qap_post_operation(cc, op_resp, &reply, 0);
    qap_oh_destroy(&reply);
    return w;
}

int qap_handle_get_connector_queue(connectorthread_t *ct, const char *username,
                                   profiling_t *prof, qap_oh_t *oh)
{
    (void)prof;
    connectorchild_t *cc = ct->cc;
    const char *name = qap_oh_get(oh, QAP_OPTION_CONNECTOR);
    if (!name || !*name)
        return qap_post_operation(cc, QAP_OP_GETCONNECTORQUEUE + QAP_OP_RESPONSE, nullptr, 2);
    prof_append(" for connector ", name);
    int max = qap_oh_getint(oh, QAP_OPTION_QUEUESIZE, 100);
    qap_oh_t reply;
    qap_oh_init(&reply, 64);
    qap_option_addint(&reply, QAP_OPTION_RETCODE, 0);
    // the listing shows only the session user's entries unless the user may
    // query any message (then the request's USERNAME filters)
    int n = connectorqueue_collect(ct, name, username, max, collect_copy, &reply);
    qap_option_addint(&reply, QAP_OPTION_QUEUESIZE, n);
    int rc = qap_post_operation(cc, QAP_OP_GETCONNECTORQUEUE + QAP_OP_RESPONSE, &reply, 0);
    qap_oh_destroy(&reply);
    return rc;
}

int qap_handle_get_orphans(connectorthread_t *ct, const char *username, qap_oh_t *oh)
{
    connectorchild_t *cc = ct->cc;
    int max = qap_oh_getint(oh, QAP_OPTION_QUEUESIZE, 100);
    qap_oh_t reply;
    qap_oh_init(&reply, 64);
    qap_option_addint(&reply, QAP_OPTION_RETCODE, 0);
    int n = connectorqueue_collect(ct, nullptr, username, max, collect_copy, &reply);
    qap_option_addint(&reply, QAP_OPTION_QUEUESIZE, n);
    int rc = qap_post_operation(cc, QAP_OP_GETORPHANS + QAP_OP_RESPONSE, &reply, 0);
    qap_oh_destroy(&reply);
    return rc;
}

int connector_query_message(connectorchild_t *cc, const char *id, qap_oh_t *oh,
                            const char *username, int isadmin)
{
    if (!id || !*id) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s no id\n", "connector_query_message", cc_name(cc));
        return 7;
    }
    routelogentry_t *e = routelog_find(id);
    if (!e)
        return connector_query(cc, id, oh, username, isadmin);
    if (qap_oh_getint(&e->oh, QAP_OPTION_STATUS, QAP_STATUS_UNKNOWN) == QAP_STATUS_RELAYED)
        CCLOG(cc, XLOG_DEBUG, "%s: %s message %s relayed\n", "connector_query_message",
              cc_name(cc), id);
    if (!(isadmin & 1)) {
        const char *owner = qap_oh_get(&e->oh, QAP_OPTION_USERNAME);
        CCLOG(cc, XLOG_DEBUG, "%s: %s id %s qeusername=`%s'\n", "connector_query_message",
              cc_name(cc), id, owner ? owner : "");
        if (owner && username && *username && strcmp(owner, username) != 0) {
            routelogentry_free(e);
            return 10;
        }
    }
    for (int i = 0; i < e->oh.noptions; i++) {
        qap_option_t *o = e->oh.options[i];
        if (o && !qap_option_isdeleted(o))
            qap_oh_add0(oh, qap_option_dup(o));
    }
    routelogentry_free(e);
    return 0;
}

int qap_handle_query_message(connectorthread_t *ct, profiling_t *prof, qap_oh_t *oh)
{
    (void)prof;
    connectorchild_t *cc = ct->cc;
    const char *id = qap_oh_get(oh, QAP_OPTION_ID);
    if (!id || !*id)
        return qap_post_operation(cc, QAP_OP_QUERYMESSAGE + QAP_OP_RESPONSE, nullptr, 7);
    prof_append(" for message ", id);
    qap_oh_t reply;
    qap_oh_init(&reply, 32);
    std::string user = session_user(ct);
    int rc = connector_query_message(cc, id, &reply, user.c_str(),
                                     has_perm(cc, PERM_QUERY_ANY) ? 1 : 0);
    qap_option_addint(&reply, QAP_OPTION_RETCODE, rc);
    int w = qap_post_operation(cc, QAP_OP_QUERYMESSAGE + QAP_OP_RESPONSE, &reply, 0);
    qap_oh_destroy(&reply);
    return w;
}

int qap_handle_delete_message(connectorthread_t *ct, qap_oh_t *oh)
{
    connectorchild_t *cc = ct->cc;
    int admin = has_perm(cc, PERM_DELETE_ANY) ? 1 : 0;
    std::string user = session_user(ct);
    const char *id = qap_oh_get(oh, QAP_OPTION_ID);
    const char *name = qap_oh_get(oh, QAP_OPTION_CONNECTOR);
    int rc;
    if (id && *id) {
        rc = connector_delete_message(cc, id, user.c_str(), admin);
    } else if (name && *name) {
        connector_t *c = connector_getbyname(name);
        rc = c ? connector_deletemessages(c, user.c_str(), admin) : -1;
    } else {
        rc = orphans_clear(cc);
    }
    return qap_post_operation(cc, QAP_OP_DELETEMESSAGE + QAP_OP_RESPONSE, nullptr, rc);
}

int qap_handle_pb_list(connectorthread_t *ct, qap_oh_t *oh)
{
    connectorchild_t *cc = ct->cc;
    qap_oh_t reply;
    qap_oh_init(&reply, 32);
    std::string user = session_user(ct);
    pb_genlist_to(oh, user.c_str(), has_perm(cc, PERM_PHONEBOOK) ? 1 : 0, &reply);
    qap_option_addint(&reply, QAP_OPTION_RETCODE, reply.noptions == 0 ? 14 : 0);
    int w = qap_post_operation(cc, QAP_OP_PBLIST + QAP_OP_RESPONSE, &reply, 0);
    qap_oh_destroy(&reply);
    return w;
}

int qap_handle_request_message(connectorthread_t *ct, qap_oh_t *oh)
{
    connectorchild_t *cc = ct->cc;
    QE *qe = nullptr;
    const bool closing = cc_lingering(cc);
    if (qap_oh_getint(oh, QAP_OPTION_QUEUESIZE, -1) > 0 && !fetched(cc) && !closing)
        qe = ct_getqeorwait(ct, 0, nullptr);
    int rc = 0;
    qap_oh_t push;
    qap_oh_init(&push, 32);
    if (qe) {
        qapserver_appendqe(cc, qe, &push);
        if (ended_unwritable(cc, qe, &push)) {
            qe = nullptr;
            rc = 11;
        }
    }
    qap_oh_t reply;
    qap_oh_init(&reply, 2);
    qap_option_addint(&reply, QAP_OPTION_RETCODE, rc);
    qap_option_addint(&reply, QAP_OPTION_QUEUESIZE, closing ? 0 : connectorchild_queuesize(cc));
    int w = qap_post_operation(cc, QAP_OP_REQUESTMESSAGE + QAP_OP_RESPONSE, &reply, 0);
    qap_oh_destroy(&reply);
    if (qe)
        qapserver_push(cc, qe, &push);
    qap_oh_destroy(&push);
    return w;
}

int qap_handle_connector_hold(connectorthread_t *ct, qap_oh_t *oh)
{
    connectorchild_t *cc = ct->cc;
    const int resp = QAP_OP_CONNECTORHOLD + QAP_OP_RESPONSE;
    if (!has_perm(cc, PERM_HOLD))
        return qap_post_operation(cc, resp, nullptr, 10);
    const char *name = qap_oh_get(oh, QAP_OPTION_CONNECTOR);
    if (!name || !*name)
        return qap_post_operation(cc, resp, nullptr, 2);
    connector_t *c = connector_getbyname(name);
    if (!c)
        return qap_post_operation(cc, resp, nullptr, 5);
    int status = qap_oh_getint(oh, QAP_OPTION_STATUS, 0);
    connector_hold(cc, c, status);
    qap_oh_t reply;
    qap_oh_init(&reply, 2);
    qap_option_addint(&reply, QAP_OPTION_RETCODE, 0);
    qap_option_addint(&reply, QAP_OPTION_STATUS, status);
    int w = qap_post_operation(cc, resp, &reply, 0);
    qap_oh_destroy(&reply);
    return w;
}

int do_dbrequest(const char *name, const char *sql, qap_oh_t *oh)
{
    dbprofile_t *p = db_findprofile(name);
    if (!p)
        return 5;
    vbuf_t stmt;
    vbuf_init3(&stmt, (int)strlen(sql) + 1, 64);
    vbuf_append(&stmt, sql);
    dbresult_t *r = db_fetch_sql2(p, &stmt, 32);
    vbuf_freeptr(&stmt);
    if (!r)
        return 14;
    if (r->nfields > 0)
        qap_option_addint(oh, QAP_OPTION_ID, 0);
    else
        qap_option_addint64(oh, QAP_OPTION_ID, r->lastid);
    for (int i = 0; r->colnames && i < pbuf_size(r->colnames); i++) {
        const char *cn = (const char *)pbuf_getat(r->colnames, i);
        qap_option_add(oh, QAP_OPTION_DBNAME, cn ? cn : "");
    }
    r->currow = 0;
    vbuf_t **row;
    vbuf_t hex;
    vbuf_init3(&hex, 64, 64);
    while ((row = dbresult_fetchrow(r)) != nullptr) {
        for (int c = 0; c < r->nfields; c++) {
            hex.len = 0;
            if (row[c] && row[c]->ptr)
                vbuf_appendhex2(&hex, row[c]->ptr, (int)row[c]->len);
            qap_option_add2(oh, QAP_OPTION_DBDATA, hex.ptr ? hex.ptr : "", (int)hex.len);
        }
    }
    vbuf_freeptr(&hex);
    int rc = r->err;
    xlog(XLOG_DEBUG2, "%s: done, ret = %d\n", "do_dbrequest", rc);
    dbresult_free(r);
    return rc;
}

int qap_handle_db_request(connectorthread_t *ct, qap_oh_t *oh)
{
    connectorchild_t *cc = ct->cc;
    const int resp = QAP_OP_DBREQUEST + QAP_OP_RESPONSE;
    if (!has_perm(cc, PERM_SQL))
        return qap_post_operation(cc, resp, nullptr, 10);
    const char *name = qap_oh_get(oh, QAP_OPTION_DBNAME);
    const char *sql = qap_oh_get(oh, QAP_OPTION_DBSQL);
    if (!name || !sql || !*sql)
        return qap_post_operation(cc, resp, nullptr, 5);
    qap_oh_t reply;
    qap_oh_init(&reply, 32);
    int rc = do_dbrequest(name, sql, &reply);
    qap_option_addint(&reply, QAP_OPTION_RETCODE, rc);
    int w = qap_post_operation(cc, resp, &reply, 0);
    qap_oh_destroy(&reply);
    return w;
}

int qap_handle_get_first_message(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    const int resp = QAP_OP_GETFIRSTMESSAGE + QAP_OP_RESPONSE;
    if (fetched(cc))
        return qap_post_operation(cc, resp, nullptr, 6);
    // A session that is closing hands out nothing more: what it hands out
    // it must see confirmed before it closes, and the close waits for that.
    const bool closing = cc_lingering(cc);
    QE *qe = closing ? nullptr : ct_getqeorwait(ct, 0, nullptr);
    qap_oh_t reply;
    qap_oh_init(&reply, 32);
    qap_option_addint(&reply, QAP_OPTION_RETCODE, 0);
    if (qe)
        qapserver_appendqe_to(cc, qe, &reply);
    if (qe && ended_unwritable(cc, qe, &reply)) {
        qap_oh_destroy(&reply);
        qap_oh_init(&reply, 2);
        qap_option_addint(&reply, QAP_OPTION_RETCODE, 11);
    } else if (qe) {
        set_fetched(cc, qe);
    }
    qap_option_addint(&reply, QAP_OPTION_QUEUESIZE, closing ? 0 : connectorchild_queuesize(cc));
    int w = qap_post_operation(cc, resp, &reply, 0);
    qap_oh_destroy(&reply);
    return w;
}

int qap_handle_confirm_message(connectorthread_t *ct, profiling_t *prof, qap_oh_t *oh)
{
    (void)prof;
    connectorchild_t *cc = ct->cc;
    const int resp = QAP_OP_CONFIRMMESSAGE + QAP_OP_RESPONSE;
    QE *qe = fetched(cc);
    if (!qe)
        return qap_post_operation(cc, resp, nullptr, 6);
    const char *id = qap_oh_get(oh, QAP_OPTION_ID);
    if (!id || strcmp(id, qe_id_s(qe)) != 0)
        return qap_post_operation(cc, resp, nullptr, 7);
    prof_append(" for message ", id);
    set_fetched(cc, nullptr);
    qapserver_confirmqe(cc, oh, qe);
    return qap_post_operation(cc, resp, nullptr, 0);
}

int qap_handle_get_db_info(connectorthread_t *ct, qap_oh_t *oh)
{
    connectorchild_t *cc = ct->cc;
    const int resp = QAP_OP_GETDBINFO + QAP_OP_RESPONSE;
    qap_oh_t reply;
    qap_oh_init(&reply, 16);
    int rc = qap_gendbinfo(qap_oh_get(oh, QAP_OPTION_DBNAME), &reply);
    int w = rc ? qap_post_operation(cc, resp, nullptr, rc) : qap_post_operation(cc, resp, &reply, 0);
    qap_oh_destroy(&reply);
    return w;
}

int qapserver_movemessage(connectorchild_t *cc, qap_oh_t *oh, int *moved)
{
    *moved = 0;
    const char *from = qap_oh_get(oh, QAP_OPTION_CONNECTOR);
    const char *to = qap_oh_get(oh, QAP_OPTION_OUTCONNECTOR);
    connector_t *f = from && *from ? connector_getbyname(from) : nullptr;
    connector_t *t = to && *to ? connector_getbyname(to) : nullptr;
    if (!f || !t)
        return 5;
    // the option values themselves: the request keeps them
    pbuf_t *ids = pbuf_create(4, 4, PBUF_NOFREE);
    for (int i = 0; i < oh->noptions; i++) {
        qap_option_t *o = oh->options[i];
        if (o && o->key == QAP_OPTION_ID && !qap_option_isdeleted(o))
            pbuf_append(ids, (void *)qap_option_get(o));
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s messages to move (0=all): %d\n", "qapserver_movemessage",
          cc_name(cc), pbuf_size(ids));
    *moved = connector_movemessages(cc, f, t, pbuf_size(ids) ? ids : nullptr);
    pbuf_free(ids);
    return 0;
}

int qap_handle_move_message(connectorthread_t *ct, qap_oh_t *oh)
{
    connectorchild_t *cc = ct->cc;
    const int resp = QAP_OP_MOVEMESSAGE + QAP_OP_RESPONSE;
    if (!has_perm(cc, PERM_MOVE))
        return qap_post_operation(cc, resp, nullptr, 10);
    int moved = 0;
    int rc = qapserver_movemessage(cc, oh, &moved);
    if (rc)
        return qap_post_operation(cc, resp, nullptr, rc);
    qap_oh_t reply;
    qap_oh_init(&reply, 2);
    qap_option_addint(&reply, QAP_OPTION_RETCODE, 0);
    qap_option_addint(&reply, QAP_OPTION_QUEUESIZE, moved);
    int w = qap_post_operation(cc, resp, &reply, 0);
    qap_oh_destroy(&reply);
    return w;
}

int qap_handle_force_close(connectorthread_t *ct, qap_oh_t *oh)
{
    connectorchild_t *cc = ct->cc;
    const int resp = QAP_OP_FORCECLOSE + QAP_OP_RESPONSE;
    if (!has_perm(cc, PERM_FORCECLOSE))
        return qap_post_operation(cc, resp, nullptr, 10);
    const char *name = qap_oh_get(oh, QAP_OPTION_CONNECTOR);
    connector_t *c = nullptr;
    if (name && *name) {
        c = connector_getbyname(name);
        if (!c)
            return qap_post_operation(cc, resp, nullptr, 5);
    }
    int rc = connector_force_close(c, qap_oh_getint(oh, QAP_OPTION_MODE, -1),
                                   qap_oh_getint(oh, QAP_OPTION_INSTANCE, -1),
                                   qap_oh_get(oh, QAP_OPTION_XUSERNAME));
    return qap_post_operation(cc, resp, nullptr, rc);
}

int qap_handle_reschedule_message(connectorthread_t *ct, qap_oh_t *oh)
{
    connectorchild_t *cc = ct->cc;
    const int resp = QAP_OP_RESCHEDULEMESSAGE + QAP_OP_RESPONSE;
    const char *id = qap_oh_get(oh, QAP_OPTION_ID);
    if (!id || !*id)
        return qap_post_operation(cc, resp, nullptr, 7);
    int rc = ct_reschedule_message(ct, has_perm(cc, PERM_RESCHEDULE_ANY) ? 1 : 0, id,
                                   qap_oh_getint(oh, QAP_OPTION_DELTIME, 0),
                                   qap_oh_get(oh, QAP_OPTION_CONNECTOR));
    return qap_post_operation(cc, resp, nullptr, rc);
}

void qap_genplugininfo_thread(pluginthread_t *t, qap_oh_t *oh)
{
    if (!t)
        return;
    mutex_lock(t->lock);
    int state = t->state;
    connectorchild_t *cc = t->cc;
    qap_option_addint(oh, QAP_OPTION_INSTANCE, t->instance);
    qap_option_addint(oh, QAP_OPTION_STATE, state);
    if (cc && cc->connector && cc->connector->name)
        qap_option_add(oh, QAP_OPTION_CONNECTORNAME, cc->connector->name);
    mutex_unlock(t->lock);
}

void qap_genplugininfo_one(http_pluginconfig_t *config, void *arg)
{
    qap_oh_t *oh = (qap_oh_t *)arg;
    http_pluginqueue_t *q = config ? config->queue : nullptr;
    // URL handlers have no request queue of their own
    if (!q || !q->name)
        return;
    qap_option_add(oh, QAP_OPTION_NAME, q->name);
    mutex_lock(q->lock);
    qap_option_addint(oh, QAP_OPTION_INSTANCES, q->instances);
    qap_option_addint(oh, QAP_OPTION_QUEUESIZE, q->queue ? list_size(q->queue) : 0);
    qap_add_qstats(oh, config->qstats, time(nullptr));
    for (int i = 0; q->threads && i < pbuf_size(q->threads); i++)
        qap_genplugininfo_thread((pluginthread_t *)pbuf_getat(q->threads, i), oh);
    mutex_unlock(q->lock);
}

int qap_genplugininfo(connectorthread_t *ct, qap_oh_t *oh)
{
    (void)ct;
    plugin_foreach(qap_genplugininfo_one, oh);
    return 0;
}

// ---- the session loop ---------------------------------------------------------------------

// One request: 1 when the session must end.
static int qap_dispatch(connectorthread_t *ct, int op, qap_oh_t *oh, const char *requser,
                        profiling_t *prof)
{
    connectorchild_t *cc = ct->cc;
    const int resp = op + QAP_OP_RESPONSE;
    if (needs_login(op) && !logged_in(ct)) {
        qap_post_operation(cc, resp, nullptr, 10);
        return 0;
    }
    switch (op) {
    case QAP_OP_LOGON:
        return qap_handle_login(cc, requser, prof, oh);
    case QAP_OP_SENDMESSAGE:
        qap_handle_send_message(ct, prof, oh);
        return 0;
    case QAP_OP_LOGOFF:
        if (!logged_in(ct)) {
            qap_post_operation(cc, resp, nullptr, 6);
            return 0;
        }
        qap_post_operation(cc, resp, nullptr, 0);
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, nullptr);
        return 1;
    case QAP_OP_BEGINBATCH:
        qap_post_operation(cc, resp, nullptr, 0);
        return qap_process_batch(ct) == -2 ? 1 : 0;
    case QAP_OP_GETCONNECTORINFO:
        qap_handle_get_connector_info(ct, prof, oh);
        return 0;
    case QAP_OP_REFRESH:
        qap_do_reload(cc, 1, resp);
        return 0;
    case QAP_OP_RELOAD:
        qap_do_reload(cc, 0, resp);
        return 0;
    case QAP_OP_GETCONNECTORQUEUE:
        qap_handle_get_connector_queue(ct, requser, prof, oh);
        return 0;
    case QAP_OP_GETORPHANS:
        qap_handle_get_orphans(ct, requser, oh);
        return 0;
    case QAP_OP_QUERYMESSAGE:
        qap_handle_query_message(ct, prof, oh);
        return 0;
    case QAP_OP_DELETEMESSAGE:
        qap_handle_delete_message(ct, oh);
        return 0;
    case QAP_OP_GETROUTELOG:
        qap_post_operation(cc, resp, nullptr, 6);
        return 0;
    case QAP_OP_PBCREATE:
    case QAP_OP_PBDELETE:
    case QAP_OP_PBADD:
    case QAP_OP_PBUPDATE:
    case QAP_OP_PBREMOVE: {
        std::string user = session_user(ct);
        int rc = pb_action(oh, op, user.c_str(), has_perm(cc, PERM_PHONEBOOK) ? 1 : 0);
        qap_post_operation(cc, resp, nullptr, rc);
        return 0;
    }
    case QAP_OP_PBLIST:
        qap_handle_pb_list(ct, oh);
        return 0;
    case QAP_OP_REQUESTMESSAGE:
        qap_handle_request_message(ct, oh);
        return 0;
    case QAP_OP_CONNECTORHOLD:
        qap_handle_connector_hold(ct, oh);
        return 0;
    case QAP_OP_DBREQUEST:
        qap_handle_db_request(ct, oh);
        return 0;
    case QAP_OP_GETFIRSTMESSAGE:
        qap_handle_get_first_message(ct);
        return 0;
    case QAP_OP_CONFIRMMESSAGE:
        qap_handle_confirm_message(ct, prof, oh);
        return 0;
    case QAP_OP_GETDBINFO:
        qap_handle_get_db_info(ct, oh);
        return 0;
    case QAP_OP_MOVEMESSAGE:
        qap_handle_move_message(ct, oh);
        return 0;
    case QAP_OP_FORCECLOSE:
        qap_handle_force_close(ct, oh);
        return 0;
    case QAP_OP_RESCHEDULEMESSAGE:
        qap_handle_reschedule_message(ct, oh);
        return 0;
    case QAP_OP_GETPLUGININFO:
        qap_oh_clear(oh);
        qap_genplugininfo(ct, oh);
        qap_post_operation(cc, resp, oh, 0);
        return 0;
    case QAP_OP_GETGROUPINFO:
        qap_oh_clear(oh);
        qap_gengroupinfo(ct, oh);
        qap_post_operation(cc, resp, oh, 0);
        return 0;
    case QAP_OP_GETCORVANEINFO: {
        qap_oh_clear(oh);
        int rc = qap_gencorvaneinfo(ct, oh);
        qap_option_addint(oh, QAP_OPTION_RETCODE, rc);
        qap_post_operation(cc, resp, oh, 0);
        return 0;
    }
    default:
        CCLOG(cc, XLOG_WARNING, "%s: %s Unknown command %d\n", "qap_server", cc_name(cc), op);
        qap_post_operation(cc, resp, nullptr, 6);
        return 0;
    }
}

int qap_server(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    qap_oh_t oh;
    qap_oh_init(&oh, 10);
    profiling_t prof;
    profiling_init(&prof);
    // An instance serves one session at a time: a peer that connects and
    // never logs on must not keep it from those who do.
    deadline_t logon_by;
    deadline_init(LOGON_TIMEOUT * 10, &logon_by);
    zorv::ReadGroup read_group(hand_on_replies, cc);
    // once the session closes lingering: until when it waits for the
    // confirmation of the entry it handed out
    long long confirm_by = 0;
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (ct_lingering(ct)) {
            if (confirm_by == 0)
                confirm_by = deadline_now_ms() + connector_linger_ms(cc);
            if (!fetched(cc) || deadline_now_ms() >= confirm_by)
                break;
        }
        bool in = instance_logged_in(cc);
        if (!in && deadline_remains(&logon_by, nullptr) != 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s no log-on within %d seconds of the connection, closed\n",
                  "qap_server", cc_name(cc), LOGON_TIMEOUT);
            break;
        }
        if (docontinue) {
            usleep(100 * 1000); // a blocked connector: look again shortly
            continue;
        }
        int op = read_request(cc, &oh, in ? nullptr : &logon_by);
        if (op == -1) {
            qap_oh_clear(&oh);
            continue;
        }
        if (op < 0)
            break;
        ct_update2(ct, 0);
        qap_pdudump(cc, op, &oh, 1);
        std::string requser = text_or_empty(qap_oh_get(&oh, QAP_OPTION_USERNAME));
        t_proftext = std::string("operation ") + qap_opname(op);
        if (profiling_enabled)
            profiling_start(&prof);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s operation %d (%s)\n", "qap_server", cc_name(cc), op,
              qap_opname(op));
        t_held.cc = cc;
        t_held.holding = held_reply(op);
        // Only a logged-on session's submissions join the read: any other
        // request sees what the ones before it stored, as it did unbatched.
        const bool batched = in && op == QAP_OP_SENDMESSAGE;
        int end = 0;
        if (!batched && commit_read(cc) != 0)
            end = 1;
        if (!end) {
            if (batched)
                readbatch_resume();
            end = qap_dispatch(ct, op, &oh, requser.c_str(), &prof);
            if (batched)
                readbatch_pause();
        }
        t_held.holding = false;
        // the replies go before the session waits for its peer: when no
        // further request of this pass is read already
        if ((end || !fb_has_unread(cc->FD)) && flush_replies(cc) != 0)
            end = 1;
        // only the frames of a logged-on session are activity: refused ones
        // (KEEPALIVE before log-on among them) keep no session alive. The
        // session was busy, not idle, while it served the request: its
        // activity ends with the answer.
        if (instance_logged_in(cc)) {
            ct_update2(ct, 0);
            __atomic_store_n(&cc->lastop, ct->now.tv_sec, __ATOMIC_RELAXED);
        }
        if (profiling_enabled) {
            t_proftext += " on ";
            t_proftext += cc_name(cc);
            profiling_complete(&prof, t_proftext.c_str());
        }
        qap_oh_clear(&oh);
        if (end)
            break;
    }
    flush_replies(cc);
    t_held = HeldReplies{};
    if (cc_lingering(cc))
        connector_linger_end(ct);
    // A fetched entry the client never confirmed was not refused either:
    // the session ended, not the delivery, so it goes back to the queue as
    // it was (the retry rules would count a failed attempt, and without a
    // retry scheme fail the message), to be fetched again.
    QE *unconfirmed = fetched(cc);
    if (unconfirmed) {
        set_fetched(cc, nullptr);
        CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s fetched and not confirmed, queued again\n",
              "qap_server", cc_name(cc), qe_id_s(unconfirmed));
        connector_addqe(cc->connector, unconfirmed);
    }
    qap_oh_destroy(&oh);
    profiling_release(&prof);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", "qap_server", cc_name(cc));
    return 0;
}

} // extern "C"
