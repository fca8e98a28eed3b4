// Messages a peer hands over SMPP: a submit_sm, deliver_sm or data_sm body
// parsed as the reader would, then, when it parses, turned into a message
// entry by the reception of a bound session. Whatever the body holds
// (addresses, time fields, user-data headers, codings, TLVs of any size),
// building the entry reads nothing beyond what was received and either
// answers an error status or gives one entry, which is then freed.
//
// Input: one byte choosing the command; one choosing the connector (plain,
// or CDMA with REJECT_EMPTY and HEXID) and whether a proxy partner is
// named; then the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "connector.h"
#include "connectorin.h"
#include "fuzzutil.h"
#include "memory.h"
#include "mutex.h"
#include "qap.h"
#include "queue.h"
#include "smpp-op.h"
#include "smpp.h"
#include "vbuf.h"

namespace {

const uint32_t kIds[] = {SMPP_SUBMIT_SM, SMPP_DELIVER_SM, SMPP_DATA_SM};

struct Session {
    connector_t *connector = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
};
Session sessions[2];

// A bound SMPP instance of user "fuzz" on an INCOMING connector with the
// custom options in (the default for SMPP) and the given flags.
Session make_session(const char *name, int flags0)
{
    Session s;
    s.connector = connector_create(name);
    s.connector->type = CONNECTOR_TYPE_INCOMING;
    s.connector->protocol = PROTOCOL_SMPP;
    connector_add(s.connector);
    smpp_func_setup(s.connector);
    connconf_t *d = connector_conf_begin(s.connector);
    d->conntype = CONNECTOR_CONNTYPE_TCP;
    d->instances = 1;
    d->interfaceversion = 34;
    d->mode = BINDTYPE_TRX;
    d->default_vp = 3600;
    connector_conf_publish(s.connector);
    if (flags0)
        connector_setflags(s.connector, 0, flags0);
    connector_setflags(s.connector, 1,
                       connector_getflags(s.connector, 1) | CONN_F2_ALLOW_CUSTOM_OPTIONS_IN);
    s.cc = connector_createchild(s.connector);
    s.cc->interfaceversion = 0x34;
    mutex_lock(s.cc->userlock);
    s.cc->username = xstrdup("fuzz");
    mutex_unlock(s.cc->userlock);
    cc_setstate(s.cc, ZORVTHREADSTATE_BOUND);
    cc_setbindtype(s.cc, BINDTYPE_TRX);
    s.ct = connectorthread_create(s.cc, 0x2);
    ct_update(s.ct);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    qap_init_options();
    connector_init();
    sessions[0] = make_session("plain", 0);
    sessions[1] = make_session("cdma", CONN_F_CDMA | CONN_F_REJECT_EMPTY | CONN_F_HEXID);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    uint32_t id = kIds[in.byte() % (sizeof kIds / sizeof kIds[0])];
    unsigned how = in.byte();
    const Session &s = sessions[how & 1];
    connectorchild_t *partner = (how & 2) ? s.cc : nullptr;
    if (in.left() == 0)
        return 0;
    // the body in a block of its own size, so that a read beyond it shows
    zorvfuzz::Copy body(in.rest(), in.left());

    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    op.header.command_id = id;
    op.header.trn = 1;
    op.header.datalen = (int)body.size();
    op.data.ptr = body.data();
    op.data.len = (uint32_t)body.size();
    op.data.size = (uint32_t)body.size() + 1;
    op.data.flags = VBUF_FLAG_CALLERBUF;
    if (smpp_parse_data(s.cc, &op) == 0) {
        connectorresp_t resp{};
        int status = smpp_handle_submit(s.ct, &op, &resp, partner);
        // an entry exactly when the message is accepted
        if ((status == 0) != (resp.qe != nullptr))
            abort();
        if (resp.qe)
            qe_free(resp.qe);
    }
    smpp_op_clear(&op);
    return 0;
}
