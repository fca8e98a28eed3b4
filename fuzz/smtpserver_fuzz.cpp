// An SMTP client's session with an INCOMING SMTP connector: commands
// (EHLO, HELO, MAIL, RCPT, RSET, VRFY, unknown ones), AUTH in each method
// with its exchanges, and DATA with the mail read, parsed, its options
// and delivery status reports taken and its entries submitted, until the
// client goes. The session is served by the connector's own loop, its
// replies read and dropped by the other end of the connection.
//
// Input: one byte choosing the connector (plain, or asking for AUTH, and
// how mail is taken: its message type, subject and sender put in front,
// empty mail refused, option headers and routes allowed); then the bytes
// the client sends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>

#include "connector.h"
#include "connectorthread.h"
#include "fuzzutil.h"
#include "memory.h"
#include "qap.h"
#include "smtpserver.h"

namespace {

struct Session {
    connector_t *connector = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
};
Session sessions[4];

// An INCOMING SMTP connector with its instance and the instance's thread
// record, as the framework makes them for an accepted connection.
Session make_session(const char *name, bool auth, int msgtype, int flags0, int flags1)
{
    Session s;
    s.connector = connector_create(name);
    s.connector->type = CONNECTOR_TYPE_INCOMING;
    s.connector->protocol = PROTOCOL_SMTP;
    connector_add(s.connector);
    connconf_t *d = connector_conf_begin(s.connector);
    d->protocol = PROTOCOL_SMTP;
    d->instances = 1;
    d->default_msgtype = msgtype;
    d->maxmessagelength = 16384;
    zorv_free(d->separator);
    d->separator = xstrdup(" / ");
    if (auth) {
        zorv_free(d->xauth);
        d->xauth = xstrdup("");
        d->authusername = xstrdup("fuzz");
        d->authpassword = xstrdup("pw");
    }
    connector_conf_publish(s.connector);
    connector_setflags(s.connector, 0, flags0 | CONN_F_PDULOG);
    if (flags1)
        connector_setflags(s.connector, 1, flags1);
    s.cc = connector_createchild(s.connector);
    s.ct = connectorthread_create(s.cc, 0x2);
    ct_update(s.ct);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::init_modules(true);
    sessions[0] = make_session("plain", false, QAP_MSGTYPE_NORMAL, 0, 0);
    sessions[1] = make_session("auth", true, QAP_MSGTYPE_NORMAL,
                               CONN_F_USESUBJECT | CONN_F_USESENDER | CONN_F_REJECT_EMPTY, 0);
    sessions[2] = make_session("whole", false, QAP_MSGTYPE_EMAIL,
                               CONN_F_DSN | CONN_F_ALLOWROUTE | CONN_F_USEPRIORITY,
                               CONN_F2_ALLOW_CUSTOM_OPTIONS_IN);
    sessions[3] = make_session("mms", false, QAP_MSGTYPE_MMS, CONN_F_DSN, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    const Session &s = sessions[in.byte() % 4];
    if (in.left() > 64 * 1024)
        return 0;
    zorvfuzz::PeerTalk talk(s.cc, in.rest_string());
    s.cc->lastop = time(nullptr); // just accepted: not idle
    smtp_server(s.ct);
    return 0;
}
