#include "testproto.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <set>
#include <vector>

#include "charset.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserver.h"
#include "csm.h"
#include "memory.h"
#include "proxy.h"
#include "qap.h"
#include "queue.h"
#include "connectorutil.h"
#include "csm.h"
#include "mutex.h"
#include "vbuf.h"

namespace zorvtest {

namespace {

const char *verb_name(Verb v)
{
    switch (v) {
    case Verb::LOGIN:
        return "LOGIN";
    case Verb::LOGOUT:
        return "LOGOUT";
    case Verb::ALIVE:
        return "ALIVE";
    case Verb::SUBMIT:
        return "SUBMIT";
    case Verb::DELIVER:
        return "DELIVER";
    case Verb::RESP:
        return "RESP";
    }
    return "";
}

bool field_ok(const std::string &s, size_t max)
{
    if (s.size() > max)
        return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f)
            return false;
    return true;
}

// a field as written: "-" for the empty value
std::string out(const std::string &s)
{
    return s.empty() ? "-" : s;
}

std::string in(const std::string &s)
{
    return s == "-" ? "" : s;
}

// A decimal number of at most 8 digits in [0, max].
bool number(const std::string &s, int max, int *v)
{
    if (s.empty() || s.size() > 8)
        return false;
    long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    if (n > max)
        return false;
    *v = (int)n;
    return true;
}

bool unhex(const std::string &hex, std::string *bytes)
{
    if (hex.size() % 2 != 0 || hex.size() / 2 > TESTPROTO_MAX_TEXT)
        return false;
    bytes->clear();
    auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes->push_back((char)(hi * 16 + lo));
    }
    return true;
}

std::string tohex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 0xF]);
    }
    return s;
}

bool fail(std::string *error, const char *why)
{
    if (error)
        *error = why;
    return false;
}

} // namespace

bool TestOp::operator==(const TestOp &o) const
{
    return trn == o.trn && verb == o.verb && user == o.user && password == o.password &&
           dest == o.dest && source == o.source && text == o.text && dlr == o.dlr &&
           code == o.code && id == o.id;
}

std::string testproto_format(const TestOp &op)
{
    if (op.trn < 0 || op.trn > TESTPROTO_MAX_TRN)
        return "";
    // appended piece by piece: GCC 12 warns wrongly about chains of +
    std::string line = std::to_string(op.trn);
    auto field = [&line](const std::string &f) {
        line += ' ';
        line += f;
    };
    field(verb_name(op.verb));
    switch (op.verb) {
    case Verb::LOGIN:
        if (!field_ok(op.user, TESTPROTO_MAX_FIELD) || !field_ok(op.password, TESTPROTO_MAX_FIELD))
            return "";
        field(out(op.user));
        field(out(op.password));
        break;
    case Verb::SUBMIT:
    case Verb::DELIVER:
        if (!field_ok(op.dest, TESTPROTO_MAX_FIELD) || !field_ok(op.source, TESTPROTO_MAX_FIELD) ||
            op.text.size() > TESTPROTO_MAX_TEXT || op.dlr < 0 || op.dlr > 255)
            return "";
        field(out(op.dest));
        field(out(op.source));
        field(out(tohex(op.text)));
        field(std::to_string(op.dlr));
        break;
    case Verb::RESP:
        if (op.code < 0 || op.code > 9999 || !field_ok(op.id, TESTPROTO_MAX_FIELD))
            return "";
        field(std::to_string(op.code));
        if (!op.id.empty())
            field(op.id);
        break;
    case Verb::LOGOUT:
    case Verb::ALIVE:
        break;
    }
    if (line.size() > (size_t)TESTPROTO_MAX_LINE)
        return "";
    line += '\n';
    return line;
}

bool testproto_parse(const std::string &raw, TestOp *op, std::string *error)
{
    std::string line = raw;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() > (size_t)TESTPROTO_MAX_LINE)
        return fail(error, "line too long");
    std::vector<std::string> f;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t blank = line.find(' ', pos);
        std::string field = line.substr(pos, blank == std::string::npos ? std::string::npos
                                                                        : blank - pos);
        if (field.empty())
            return fail(error, "empty field");
        for (unsigned char c : field)
            if (c < ' ' || c >= 0x7f)
                return fail(error, "control character");
        f.push_back(field);
        if (blank == std::string::npos)
            break;
        pos = blank + 1;
    }
    if (f.size() < 2)
        return fail(error, "no verb");
    TestOp o;
    if (!number(f[0], TESTPROTO_MAX_TRN, &o.trn))
        return fail(error, "bad transaction number");
    const std::string &verb = f[1];
    size_t n = f.size() - 2;
    if (verb == "LOGIN") {
        if (n != 2 || f[2].size() > TESTPROTO_MAX_FIELD || f[3].size() > TESTPROTO_MAX_FIELD)
            return fail(error, "LOGIN takes user and password");
        o.verb = Verb::LOGIN;
        o.user = in(f[2]);
        o.password = in(f[3]);
    } else if (verb == "LOGOUT" || verb == "ALIVE") {
        if (n != 0)
            return fail(error, "no fields expected");
        o.verb = verb == "LOGOUT" ? Verb::LOGOUT : Verb::ALIVE;
    } else if (verb == "SUBMIT" || verb == "DELIVER") {
        if (n != 4 || f[2].size() > TESTPROTO_MAX_FIELD || f[3].size() > TESTPROTO_MAX_FIELD)
            return fail(error, "message takes destination, source, text and dlr");
        o.verb = verb == "SUBMIT" ? Verb::SUBMIT : Verb::DELIVER;
        o.dest = in(f[2]);
        o.source = in(f[3]);
        if (!unhex(in(f[4]), &o.text))
            return fail(error, "bad hex text");
        if (!number(f[5], 255, &o.dlr))
            return fail(error, "bad dlr");
    } else if (verb == "RESP") {
        if (n < 1 || n > 2 || !number(f[2], 9999, &o.code))
            return fail(error, "RESP takes a code and an optional id");
        if (n == 2) {
            if (f[3].size() > TESTPROTO_MAX_FIELD)
                return fail(error, "id too long");
            o.id = f[3];
        }
        o.verb = Verb::RESP;
    } else {
        return fail(error, "unknown verb");
    }
    *op = o;
    return true;
}

int testproto_read(FaxData *FD, TestReader *reader, TestOp *op, const deadline_t *deadline,
                   std::string *error)
{
    TestReader local;
    TestReader *r = reader ? reader : &local;
    deadline_t now;
    if (!deadline) {
        deadline_init(0, &now);
        deadline = &now;
    }
    BUFF *fb = fd_fb_get(FD);
    if (!fb)
        return -2;
    int result = -1;
    for (;;) {
        char c;
        int n = xbreadt(fb, &c, 1, deadline);
        if (n == -1) {
            result = -1;
            break;
        }
        if (n != 1) {
            result = -2;
            break;
        }
        if (c == '\n') {
            std::string line;
            line.swap(r->partial);
            result = testproto_parse(line, op, error) ? 0 : -3;
            break;
        }
        // a carriage return may still come before the line feed
        if (r->partial.size() > (size_t)TESTPROTO_MAX_LINE) {
            r->partial.clear();
            if (error)
                *error = "line too long";
            result = -2;
            break;
        }
        r->partial.push_back(c);
    }
    fd_fb_release(FD, fb);
    return result;
}

int testproto_write(FaxData *FD, const TestOp &op)
{
    std::string line = testproto_format(op);
    if (line.empty())
        return -1;
    return fd_write(FD, line.data(), (int)line.size()) == 0 ? 0 : -1;
}

connector_t *testproto_connector(const char *name, int type)
{
    connector_t *c = connector_create(name);
    c->type = type;
    c->protocol = PROTOCOL_UCP;
    connector_add(c);
    testproto_func_setup(c);
    return c;
}

} // namespace zorvtest

namespace {

// The transactions a session has outstanding and the line read so far
// (the instance's trndata).
struct TrnTable {
    std::set<int> open;
    zorvtest::TestReader reader;
    int login_trn = -1; // our LOGIN still unanswered, or -1
    int logout_trn = -1; // our LOGOUT (own or relayed) still unanswered, or -1
    std::string client_user; // the user of a client LOGIN relayed to the centres
};

// made by func_trninfo_init, or at the first use on a session
TrnTable *table_of(connectorchild_t *cc)
{
    if (!cc->trndata)
        cc->trndata = new TrnTable;
    return static_cast<TrnTable *>(cc->trndata);
}

// The operation codes carried into the framework's records and logs.
unsigned long opcode(zorvtest::Verb v)
{
    return (unsigned long)v + 1;
}

// Encodes op and hands it to the framework: the result of ct_add_pending,
// or 11 (invalid data) when a field cannot be written.
int hand_over(connectorthread_t *ct, const zorvtest::TestOp &op, int flags, qepdu_t *part)
{
    std::string line = zorvtest::testproto_format(op);
    if (line.empty())
        return 11;
    oppending_t *p = oppending_create();
    p->flags = flags;
    p->trn = op.trn;
    p->operation = opcode(op.verb);
    p->qepdu = part;
    vbuf_append2(&p->vbuf, line.data(), (int)line.size());
    if (flags & OPPENDING_WANTS_RESPONSE) {
        TrnTable *t = table_of(ct->cc);
        mutex_lock(ct->cc->trnlock);
        t->open.insert(op.trn);
        mutex_unlock(ct->cc->trnlock);
    }
    return ct_add_pending(ct, p);
}

zorvtest::TestOp make(int trn, zorvtest::Verb v)
{
    zorvtest::TestOp op;
    op.trn = trn;
    op.verb = v;
    return op;
}

// A client's login on an INCOMING connector: with AUTHUSERNAME set, the
// user and password must match it and AUTHPASSWORD; the session then
// carries the client's user name and may send and receive.
bool client_login(connectorchild_t *cc, const zorvtest::TestOp &op)
{
    const connconf_t *conf = connector_conf(cc->connector);
    if (conf && conf->authusername &&
        (op.user != conf->authusername ||
         op.password != (conf->authpassword ? conf->authpassword : "")))
        return false;
    mutex_lock(cc->userlock);
    zorv_free(cc->username);
    cc->username = xstrdup(op.user.c_str());
    mutex_unlock(cc->userlock);
    cc_setbindtype(cc, BINDTYPE_TRX);
    return true;
}

// Reception is reached through a weak reference, so that linking this
// protocol does not pull the reception module into a test that links its
// double: a test that links the module, or wraps connector_handle_received,
// has its submissions received; in any other the client is told that
// there is no route (20).
extern "C" int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id)
    __attribute__((weak));
extern "C" QE *connector_createqe(connectorchild_t *cc);

int receive(connectorchild_t *cc, QE *qe, qeid_t *id)
{
    if (!connector_handle_received) {
        qe_free(qe);
        return CONNECTOR_RC_NO_ROUTE;
    }
    return connector_handle_received(cc, qe, id);
}

// A client's submission as a received entry.
QE *submission(connectorchild_t *cc, const zorvtest::TestOp &op)
{
    QE *qe = connector_createqe(cc);
    qe_option_replace(qe, QAP_OPTION_DESTADDR, op.dest.c_str());
    qe_option_replace(qe, QAP_OPTION_SOURCEADDR, op.source.c_str());
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, 1);
    qe_option_replaceint(qe, QAP_OPTION_CHARCODE, CHARCODE_8BIT);
    qe_option_replace2(qe, QAP_OPTION_MESSAGE, op.text.data(), (int)op.text.size());
    if (op.dlr > 0)
        qe_option_replaceint(qe, QAP_OPTION_DLR, op.dlr);
    return qe;
}

// ---- logins and logouts of proxied sessions ------------------------------------------
//
// A client session paired with centre sessions (its connector has PROXY)
// does not answer the client's LOGIN and LOGOUT itself: they go to the
// centres as entries of MSGTYPE 18 whose NOTE is "LOGIN" or "LOGOUT",
// and the first centre's answer comes back through the proxy module as the
// client's. A centre session sends such an entry as its own LOGIN (with
// the client's user and password) or LOGOUT and hands the centre's answer
// (an entry whose RETCODE is the centre's code) to the proxy module.

const char RELAY_LOGIN[] = "LOGIN";
const char RELAY_LOGOUT[] = "LOGOUT";

bool relays_client(connectorchild_t *cc)
{
    return cc->connector && cc->connector->type == CONNECTOR_TYPE_INCOMING &&
           cc_getproxystate(cc) == PROXY_CONNECTED;
}

// an answer to the client written by the session's worker: the proxy
// module calls back on a centre session's thread
void answer_client(connectorchild_t *cc, int trn, int code)
{
    zorvtest::TestOp resp = make(trn, zorvtest::Verb::RESP);
    resp.code = code;
    std::string line = zorvtest::testproto_format(resp);
    oppending_t *p = oppending_create();
    p->trn = trn;
    p->operation = opcode(zorvtest::Verb::RESP);
    vbuf_append2(&p->vbuf, line.data(), (int)line.size());
    cc_add_pending(cc, p, CSM_EVENT_DATA_TO_SEND);
}

void client_login_answered(connectorchild_t *cc, QE *answer, int trn, unsigned long long)
{
    // no answer entry counts as a refusal
    int code = answer ? qe_option_getint(answer, QAP_OPTION_RETCODE, 1) : 1;
    qe_free(answer);
    if (code == 0) {
        TrnTable *t = table_of(cc);
        mutex_lock(cc->trnlock);
        std::string user = t->client_user;
        mutex_unlock(cc->trnlock);
        mutex_lock(cc->userlock);
        zorv_free(cc->username);
        cc->username = xstrdup(user.c_str());
        mutex_unlock(cc->userlock);
        cc_setbindtype(cc, BINDTYPE_TRX);
        // bound before the answer can reach the client, so that its next
        // SUBMIT is taken
        cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    }
    answer_client(cc, trn, code);
    // the state machine writes the answer before it counts as bound
    if (code == 0)
        csm_handle_event(cc->csm, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
}

void client_logout_answered(connectorchild_t *cc, QE *answer, int trn, unsigned long long)
{
    qe_free(answer);
    answer_client(cc, trn, 0);
    // the session ends once the answer is written
    __atomic_store_n(&cc->unbindreceived, 1, __ATOMIC_RELEASE);
}

QE *relay_entry(connectorchild_t *cc, const char *what)
{
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_LOGIN);
    qe_option_replace(qe, QAP_OPTION_NOTE, what);
    return qe;
}

// A client's LOGIN or LOGOUT on a paired session: true when it went to
// the centres (answered later).
bool relay_client_op(connectorchild_t *cc, const zorvtest::TestOp &op)
{
    if (!relays_client(cc))
        return false;
    if (op.verb == zorvtest::Verb::LOGIN) {
        TrnTable *t = table_of(cc);
        mutex_lock(cc->trnlock);
        t->client_user = op.user;
        mutex_unlock(cc->trnlock);
        QE *qe = relay_entry(cc, RELAY_LOGIN);
        qe_option_replace(qe, QAP_OPTION_USERNAME, op.user.c_str());
        qe_option_replace(qe, QAP_OPTION_PASSWORD, op.password.c_str());
        // a state machine waits for its partners' login from here on: told
        // before they can hear of it, so that their answer finds it waiting
        csm_handle_event(cc->csm, CSM_EVENT_CAN_RECEIVE, nullptr);
        csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
        proxy_login(cc, qe, op.trn, client_login_answered);
        return true;
    }
    if (op.verb == zorvtest::Verb::LOGOUT) {
        // with no centre session left nobody else answers
        if (proxy_logout(cc, relay_entry(cc, RELAY_LOGOUT), op.trn, client_logout_answered) == 0)
            client_logout_answered(cc, nullptr, op.trn, 0);
        return true;
    }
    return false;
}

bool is_relayed_session_op(const QE *qe)
{
    return qe && qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) == QAP_MSGTYPE_LOGIN;
}

// A client's login or logout queued to this centre session, sent as ours.
int send_relayed_session_op(connectorthread_t *ct, qepdu_t *part)
{
    const char *what = qe_option_get(part->qe, QAP_OPTION_NOTE);
    bool logout = what && strcmp(what, RELAY_LOGOUT) == 0;
    zorvtest::TestOp op =
        make(cc_trninc(ct->cc), logout ? zorvtest::Verb::LOGOUT : zorvtest::Verb::LOGIN);
    if (!logout) {
        const char *user = qe_option_get(part->qe, QAP_OPTION_USERNAME);
        const char *password = qe_option_get(part->qe, QAP_OPTION_PASSWORD);
        op.user = user ? user : "";
        op.password = password ? password : "";
    }
    TrnTable *t = table_of(ct->cc);
    mutex_lock(ct->cc->trnlock);
    (logout ? t->logout_trn : t->login_trn) = op.trn;
    mutex_unlock(ct->cc->trnlock);
    return hand_over(ct, op,
                     OPPENDING_WANTS_RESPONSE | OPPENDING_ACTIVITY |
                         (logout ? OPPENDING_LOGOUT : OPPENDING_LOGIN),
                     part);
}

// The centre's answer to a LOGIN of ours (login) or to a relayed LOGOUT,
// on a paired centre session: the client's session gets it.
void relay_centre_answer(connectorchild_t *cc, bool login, int code)
{
    if (cc_getproxystate(cc) == PROXY_FREE)
        return;
    if (login) {
        QE *answer = qe_create();
        qe_option_replaceint(answer, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_LOGIN);
        qe_option_replaceint(answer, QAP_OPTION_RETCODE, code);
        proxy_login_reply(cc, answer, code != 0 ? 1 : 0);
    } else {
        proxy_logout_reply(cc);
    }
}

int tp_keepalive(connectorthread_t *ct)
{
    return hand_over(ct, make(cc_trninc(ct->cc), zorvtest::Verb::ALIVE),
                     OPPENDING_WANTS_RESPONSE | OPPENDING_ACTIVITY, nullptr);
}

int tp_login(connectorthread_t *ct, QE *)
{
    // A centre session paired with a client logs in as that client: the
    // client's login is the first entry queued to it (a state machine
    // logs in once its master tells it to, the entry already queued).
    // (the state the worker works with: a claim made since does not count)
    if (ct->cc->connector && ct->cc->connector->type == CONNECTOR_TYPE_OUTGOING &&
        ct->proxy_state != PROXY_FREE) {
        QE *qe = ct_getqeorwait(ct, 0, nullptr);
        if (!qe)
            return 1;
        if (!is_relayed_session_op(qe)) {
            connector_update_and_fail(ct->cc, qe, 0, CONNECTOR_EVENT_SEND, 0, -2);
            return 1;
        }
        ct_send_qe(ct, qe);
        return 0;
    }
    zorvtest::TestOp op = make(cc_trninc(ct->cc), zorvtest::Verb::LOGIN);
    const connconf_t *conf = connector_conf(ct->cc->connector);
    op.user = conf && conf->authusername ? conf->authusername : "";
    op.password = conf && conf->authpassword ? conf->authpassword : "";
    // set before the LOGIN can be written, so that its answer cannot
    // arrive before the number is known
    TrnTable *t = table_of(ct->cc);
    mutex_lock(ct->cc->trnlock);
    t->login_trn = op.trn;
    mutex_unlock(ct->cc->trnlock);
    int rc = hand_over(ct, op, OPPENDING_WANTS_RESPONSE | OPPENDING_LOGIN | OPPENDING_ACTIVITY,
                       nullptr);
    return rc == 0 ? 0 : 1;
}

int tp_logout(connectorthread_t *ct)
{
    zorvtest::TestOp op = make(cc_trninc(ct->cc), zorvtest::Verb::LOGOUT);
    TrnTable *t = table_of(ct->cc);
    mutex_lock(ct->cc->trnlock);
    t->logout_trn = op.trn;
    mutex_unlock(ct->cc->trnlock);
    return hand_over(ct, op, OPPENDING_WANTS_RESPONSE | OPPENDING_LOGOUT, nullptr);
}

int tp_pollreceive(connectorthread_t *, void *) { return 0; }

// one part as a SUBMIT: 0 taken, negative not written, positive refused
int tp_send(connectorthread_t *ct, qepdu_t *part)
{
    if (is_relayed_session_op(part->qe))
        return send_relayed_session_op(ct, part);
    zorvtest::TestOp op = make(cc_trninc(ct->cc), zorvtest::Verb::SUBMIT);
    op.dest = vbuf_notnull(&part->destaddr);
    op.source = vbuf_notnull(&part->sourceaddr);
    op.text.assign(vbuf_notnull(&part->msg), part->msg.len);
    op.dlr = part->dlr > 0 && part->dlr < 256 ? (int)part->dlr : 0;
    return hand_over(ct, op,
                     OPPENDING_MESSAGE | OPPENDING_WANTS_RESPONSE | OPPENDING_ACTIVITY, part);
}

// Reads one operation: a response goes to the framework; every request
// of the peer is answered at once with its number and status 0 (a LOGIN
// binds the session, a LOGOUT marks the logout received); the accepted
// answer to our own LOGIN binds the session as well.
int tp_readoperation(connectorthread_t *ct, const deadline_t *deadline)
{
    connectorchild_t *cc = ct->cc;
    zorvtest::TestOp op;
    int rc = zorvtest::testproto_read(cc->FD, &table_of(cc)->reader, &op, deadline);
    if (rc != 0)
        return rc;
    if (op.verb == zorvtest::Verb::RESP) {
        // the answer to our LOGIN: accepted, the session may send and
        // receive; refused, it stays connected and the framework's
        // handling of the refusal ends it
        TrnTable *t = table_of(cc);
        mutex_lock(cc->trnlock);
        bool login = t->login_trn >= 0 && t->login_trn == op.trn;
        if (login)
            t->login_trn = -1;
        bool logout = t->logout_trn >= 0 && t->logout_trn == op.trn;
        if (logout)
            t->logout_trn = -1;
        mutex_unlock(cc->trnlock);
        if (login && op.code == 0) {
            cc_setbindtype(cc, BINDTYPE_TRX);
            cc_setstate(cc, ZORVTHREADSTATE_BOUND);
        }
        // as the real protocols do: a logout's answer leaves the session
        // connected, not bound, with its connection marked for closing
        // (before the answer settles, so that the worker, seeing nothing
        // outstanding, never logs out a second time)
        if (logout) {
            cc_setreaderstate(cc, ZORVTHREADSTATE_IDLE);
            cc_setstate(cc, ZORVTHREADSTATE_CONNECTED);
            cc_setflags(cc, CC_F_ABORT);
        }
        // (a RESP names no operation: it answers whatever its number asked)
        connector_handle_response(ct, op.trn, 0, op.code, op.id.empty() ? nullptr : op.id.c_str(),
                                  op.code, nullptr, CONNECTOR_RESPONSE_ANY_REQUEST);
        // a state machine hears of the answers to its login and logout
        if (login)
            csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, &op.code);
        if (logout)
            csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
        // after the entry it answers has ended: ending the pairing gives
        // back what is still sent and unanswered
        if (login || logout)
            relay_centre_answer(cc, login, op.code);
        return 0;
    }
    // as the SMS-centre protocols do: a session closing lingering takes no
    // request
    if (ct_lingering(ct))
        return 0;
    if (relay_client_op(cc, op))
        return 0;
    zorvtest::TestOp resp = make(op.trn, zorvtest::Verb::RESP);
    bool incoming = cc->connector && cc->connector->type == CONNECTOR_TYPE_INCOMING;
    bool client_bound = false;
    if (op.verb == zorvtest::Verb::LOGIN) {
        if (incoming && !client_login(cc, op)) {
            resp.code = 1;
        } else {
            cc_setstate(cc, ZORVTHREADSTATE_BOUND);
            client_bound = incoming;
        }
    }
    if (client_bound) {
        // bound as a transceiver: it may receive; then the login itself
        csm_handle_event(cc->csm, CSM_EVENT_CAN_RECEIVE, nullptr);
        csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
    }
    if (op.verb == zorvtest::Verb::LOGOUT)
        __atomic_store_n(&cc->unbindreceived, 1, __ATOMIC_RELEASE);
    if (op.verb == zorvtest::Verb::SUBMIT && incoming) {
        if (cc_getstate(cc) != ZORVTHREADSTATE_BOUND) {
            resp.code = 3; // not logged in
        } else {
            qeid_t id{};
            resp.code = receive(cc, submission(cc, op), &id);
            if (resp.code == 0 && id.s[0])
                resp.id = id.s;
        }
    }
    hand_over(ct, resp, 0, nullptr);
    if (client_bound)
        csm_handle_event(cc->csm, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    if (op.verb == zorvtest::Verb::LOGOUT)
        csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr);
    return 0;
}

void tp_trninfo_init(connectorchild_t *cc)
{
    if (!cc)
        return;
    if (cc->trndata) {
        static_cast<TrnTable *>(cc->trndata)->open.clear();
        static_cast<TrnTable *>(cc->trndata)->reader.partial.clear();
        static_cast<TrnTable *>(cc->trndata)->login_trn = -1;
        static_cast<TrnTable *>(cc->trndata)->logout_trn = -1;
    } else {
        cc->trndata = new TrnTable;
    }
}

void tp_trninfo_free(connectorchild_t *cc)
{
    if (!cc)
        return;
    delete static_cast<TrnTable *>(cc->trndata);
    cc->trndata = nullptr;
}

void tp_clear_trn(connectorchild_t *cc, int trn)
{
    if (!cc || !cc->trndata)
        return;
    mutex_lock(cc->trnlock);
    static_cast<TrnTable *>(cc->trndata)->open.erase(trn);
    mutex_unlock(cc->trnlock);
}

void tp_update_id(connectorchild_t *, connector_t *, QE *) {}

// a RESP with a non-zero code is retried, others fail; a failed
// connection keeps the defaults (retried, counted against the connection)
void tp_update_retries(connectorchild_t *cc, int level, int, int error)
{
    if (cc && level != RETRY_LEVEL_CONNECTION)
        cc->retryflags = error != 0 ? RETRY_FLAG_RETRY : 0;
}

} // namespace

extern "C" void testproto_func_setup(connector_t *c)
{
    if (!c)
        return;
    c->func_keepalive = tp_keepalive;
    c->func_login = tp_login;
    c->func_logout = tp_logout;
    c->func_pollreceive = tp_pollreceive;
    c->func_readoperation = tp_readoperation;
    c->func_send = tp_send;
    c->func_clear_trn = tp_clear_trn;
    c->func_trninfo_free = tp_trninfo_free;
    c->func_trninfo_init = tp_trninfo_init;
    c->func_update_id = tp_update_id;
    c->func_update_retries = tp_update_retries;
}
