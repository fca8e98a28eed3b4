// An OUTGOING (or, by its settings, INCOMING) connector of the test
// protocol with one instance whose session is connected over loopback TCP
// to a scripted peer: the test
// thread (or threads it starts) act as the instance's worker and reader
// through session contexts of their own.
#pragma once
#include <functional>
#include <string>

#include "connector.h"
#include "connectorout.h"
#include "scriptpeer.h"

namespace zorvtest {

struct SendSettings {
    protocol_t protocol = PROTOCOL_UCP;
    subprotocol_t subprotocol = SUBPROTOCOL_DEFAULT;
    int window = 10;
    int opsentexpires = 30;
    int opsmaxexpired = 0;
    int messagelength = 160;
    int longmessage = 4;
    int flags[3] = {0, 0, 0};
    int type = CONNECTOR_TYPE_OUTGOING;
    // further settings, applied to the block before it is published
    std::function<void(connconf_t *)> configure;
};

class SendSession {
public:
    explicit SendSession(const SendSettings &s = SendSettings());
    ~SendSession();
    SendSession(const SendSession &) = delete;
    SendSession &operator=(const SendSession &) = delete;

    // a new session context: 0x1 reader, 0x2 writer (0x3 both)
    connectorthread_t *context(int flags);
    // an entry of the text to 4799 from 4711 with a fresh id
    QE *entry(const std::string &text);
    // reads and handles one operation on ctx (waiting up to 10 s): 0 or the
    // read's failure
    int read_one(connectorthread_t *ctx);
    int sent_count();
    int pending_messages();
    int pending_replies();

    ScriptPeer peer;
    connector_t *connector = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr; // reader and writer

private:
    static int made_;
    int ids_ = 0;
};

} // namespace zorvtest
