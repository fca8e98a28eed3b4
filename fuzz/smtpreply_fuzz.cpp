// Replies of an SMTP server to the gateway's client: read one after the
// other as the reply reader takes them (continuation lines, codes, the
// extensions of EHLO replies, the announced size), or as the answers of a
// whole session: greeting, EHLO (HELO), AUTH in the method the connector
// asks for or the best one offered (a CRAM-MD5 challenge decoded), then
// one message sent with MAIL, RCPT, DATA (its addresses encoded by what
// the server offers) and the session ended. What the client writes is
// read and dropped by the other end.
//
// Input: one byte choosing the reader alone or the session with its AUTH
// method and DSN; then the server's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector.h"
#include "fuzzutil.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "smtp.h"
#include "vbuf.h"

namespace {

const char *const kMethods[] = {nullptr, "", "PLAIN", "LOGIN", "CRAM-MD5"};
constexpr int kKinds = sizeof kMethods / sizeof kMethods[0];
connectorchild_t *instances[2 * kKinds];

// An OUTGOING SMTP connector asking for the AUTH method (none, any, or
// one by name), with DSN or without.
connectorchild_t *make_instance(int n, const char *xauth, bool dsn)
{
    std::string name = "smtp" + std::to_string(n);
    connector_t *c = connector_create(name.c_str());
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_SMTP;
    connector_add(c);
    smtp_func_setup(c);
    connconf_t *d = connector_conf_begin(c);
    d->protocol = PROTOCOL_SMTP;
    d->instances = 1;
    if (xauth) {
        zorv_free(d->xauth);
        d->xauth = xstrdup(xauth);
        d->authusername = xstrdup("fuzz");
        d->authpassword = xstrdup("pw");
    }
    connector_conf_publish(c);
    connector_setflags(c, 0, CONN_F_PDULOG | (dsn ? CONN_F_DSN : 0));
    return connector_createchild(c);
}

// a message to a domain that needs encoding unless the server takes
// SMTPUTF8 (without a report asked for: a report record is the
// framework's to end, which is not here)
QE *message()
{
    QE *qe = qe_create_at(1700000000);
    qe->id_private = 42;
    snprintf(qe->id_s, sizeof qe->id_s, "42");
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "sender@example.com");
    qe_option_add(qe, QAP_OPTION_DESTADDR, "anna@b\xc3\xbc" "cher.example");
    qe_option_add(qe, QAP_OPTION_SUBJECT, "news");
    qe_option_add(qe, QAP_OPTION_MESSAGE, ".hello\nworld");
    return qe;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::init_modules(true);
    for (int i = 0; i < 2 * kKinds; i++)
        instances[i] = make_instance(i, kMethods[i % kKinds], i >= kKinds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    unsigned choice = in.byte();
    if (in.left() > 64 * 1024)
        return 0;
    connectorchild_t *cc = instances[(choice >> 1) % (2 * kKinds)];
    zorvfuzz::PeerTalk talk(cc, in.rest_string());
    cc->authprotocols = 0;
    cc->max_message_size = 0;
    if (choice & 1) {
        int err = -1;
        if (smtp_login(cc, &err) == 0) {
            QE *qe = message();
            char errbuf[72];
            smtp_send(cc, qe, &err, errbuf);
            smtp_quit(cc);
            qe_free(qe);
        }
        return 0;
    }
    vbuf_t arg;
    vbuf_init0(&arg);
    for (int n = 0; n < 10000; n++) {
        deadline_t d;
        deadline_init(10, &d);
        int cmd = -2;
        smtp_readcmdt(cc, &cmd, &arg, &d);
        if (cmd < -1 || cmd > 999)
            abort(); // a code is three digits, or none
        if (cmd == -1)
            break;
    }
    vbuf_freeptr(&arg);
    return 0;
}
