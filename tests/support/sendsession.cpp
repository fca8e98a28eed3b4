/*
 * Builds a connector and one child session on it, joined to the scripted peer by a socket, so that
 * tests can drive the send and read paths directly. The constructor does the setup in a fixed
 * order: connector, configuration block, child, socket, then the context ct. Entries made by
 * entry() carry the test's message, read_one() handles one operation from the peer, and the
 * counters look at the child's tables under the locks that belong to them.
 */
#include "sendsession.h"

#include <unistd.h>

#include "deadline.h"
#include "io.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "charset.h"

namespace zorvtest {

int SendSession::made_ = 0;

SendSession::SendSession(const SendSettings &s)
{
    // The counter is static, so successive sessions in one process get connectors with distinct
    // names: S1, S2 and so on.
    std::string name = "S" + std::to_string(++made_);
    connector = connector_create(name.c_str());
    connector->type = s.type;
    connector->protocol = s.protocol;
    connector->subprotocol = s.subprotocol;
    connector_add(connector);
    testproto_func_setup(connector);
    connconf_t *d = connector_conf_begin(connector);
    d->opsmaxoutstanding = s.window;
    d->opsmaxpending = s.window;
    d->opsentexpires = s.opsentexpires;
    d->opsmaxexpired = s.opsmaxexpired;
    d->messagelength = s.messagelength;
    d->longmessage = s.longmessage;
    d->msgdelay = 0;
    // Runs after the assignments above, so a test's callback can override them, and before the
    // block is published.
    if (s.configure)
        s.configure(d);
    connector_conf_publish(connector);
    for (int i = 0; i < 3; i++)
        if (s.flags[i])
            connector_setflags(connector, i, s.flags[i]);
    connector_set_loglevels(connector, XLOG_DEBUG2, XLOG_DEBUG2);
    cc = connector_createchild(connector);
    connector->func_trninfo_init(cc);
    mutex_lock(cc->trnlock);
    cc->trn = 1;
    mutex_unlock(cc->trnlock);
    int fd = peer.connect_client();
    fd_fb_create(cc->FD, fd);
    peer.wait_connections(1);
    cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    ct = context(0x3);
}

SendSession::~SendSession()
{
    // what is left is released with the instance
    connectorthread_free(ct);
    BUFF *fb = fd_fb_get_for_close(cc->FD);
    fd_fb_release(cc->FD, fb);
    fd_fb_release(cc->FD, fb);
}

connectorthread_t *SendSession::context(int flags)
{
    connectorthread_t *c = connectorthread_create(cc, flags);
    ct_update2(c, 0x3);
    return c;
}

QE *SendSession::entry(const std::string &text)
{
    QE *qe = qe_create();
    // The first entry of a session gets id 1001, the next 1002; id_s holds the same number as
    // decimal text.
    qe->id_private = ++ids_ + 1000;
    snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)qe->id_private);
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "4711");
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4799");
    qe_option_addint(qe, QAP_OPTION_MSGTYPE, 1);
    qe_option_addint(qe, QAP_OPTION_CHARCODE, CHARCODE_8BIT);
    qe_option_add2(qe, QAP_OPTION_MESSAGE, text.data(), (int)text.size());
    return qe;
}

int SendSession::read_one(connectorthread_t *ctx)
{
    deadline_t d;
    deadline_init(100, &d); // 10 s
    return connector->func_readoperation(ctx, &d);
}

int SendSession::sent_count()
{
    mutex_lock(cc->opssent_lock);
    int n = opsent_table_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    return n;
}

int SendSession::pending_messages()
{
    mutex_lock(cc->pending_messages_lock);
    // Compressing and counting share one hold of the lock, so the count belongs to the list just
    // compressed.
    pbuf_compress(cc->pending_messages);
    int n = pbuf_size(cc->pending_messages);
    mutex_unlock(cc->pending_messages_lock);
    return n;
}

int SendSession::pending_replies()
{
    mutex_lock(cc->pending_replies_lock);
    pbuf_compress(cc->pending_replies);
    int n = pbuf_size(cc->pending_replies);
    mutex_unlock(cc->pending_replies_lock);
    return n;
}

} // namespace zorvtest
