// cancel_sm against the real delivery-report store: a client's cancel,
// written by a peer on a loopback connection and dispatched by the
// session, deletes the queued messages of the session's user that the
// store knows by the client's id, and leaves another user's messages and
// their records alone unless the user may cancel any user's.
// zorv-real: smpp dlr
// zorv-wrap: connector_handle_received connector_terminateqe
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "accesstype.h"
#include "connector.h"
#include "connectorqueue.h"
#include "connectorthread.h"
#include "currentconf.h"
#include "deadline.h"
#include "dlr-db.h"
#include "dlr.h"
#include "dlrtype.h"
#include "io.h"
#include "logtest.h"
#include "memory.h"
#include "mutex.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "smpp-op.h"
#include "smpp.h"
#include "smppwire.h"
#include "tcppair.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

extern "C" int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *)
{
    qe_free(qe);
    return 0;
}

namespace {

class SmppCancelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvtest::register_lists_and_options();
        zorvtest::neighbours().reset();
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        zorvtest::set_spooldir(spool_.path());
        dlr_db_setops(nullptr);
        {
            zorvtest::CurrentConfig conf("");
            dlr_refresh(nullptr);
        }
        ASSERT_EQ(dlr_init(), 0);
    }

    void TearDown() override
    {
        dlr_shutdown();
        if (ct_)
            connectorthread_free(ct_);
        ct_ = nullptr;
        if (cc_) {
            BUFF *fb = fd_fb_get_for_close(cc_->FD);
            fd_fb_release(cc_->FD, fb);
            fd_fb_release(cc_->FD, fb);
            mutex_lock(cc_->userlock);
            if (cc_->au) {
                zorv_free(cc_->au->user);
                zorv_free(cc_->au);
                cc_->au = nullptr;
            }
            mutex_unlock(cc_->userlock);
        }
        cc_ = nullptr;
        pair_.reset();
        connector_pins_drop();
        zorvtest::release_connectors();
        dlr_db_setbackend(BACKEND_TC);
        dlr_db_setops(nullptr);
        zorvtest::set_spooldir("");
        log_.reset();
    }

    // an INCOMING SMPP connector with one bound instance of user "alice"
    // holding the permission mask perms
    void make(int perms)
    {
        c_ = connector_create("SIN");
        c_->type = CONNECTOR_TYPE_INCOMING;
        c_->protocol = PROTOCOL_SMPP;
        connector_add(c_);
        smpp_func_setup(c_);
        connconf_t *d = connector_conf_begin(c_);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 1;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->opsentexpires = 30;
        d->interfaceversion = 34;
        d->mode = BINDTYPE_TRX;
        connector_conf_publish(c_);
        connector_option_addint(c_, QAP_OPTION_DLREXPIRES, 3600);
        cc_ = connector_createchild(c_);
        cc_->interfaceversion = 0x34;
        accessuser_t *au = (accessuser_t *)zorv_calloc(1, sizeof(accessuser_t));
        au->user = xstrdup("alice");
        au->perms = perms;
        au->dlr_delay.tv_sec = -1;
        mutex_lock(cc_->userlock);
        cc_->username = xstrdup("alice");
        cc_->au = au;
        mutex_unlock(cc_->userlock);
        zorvtest::neighbours().answer("access_getpermission", perms);
        pair_ = std::make_unique<zorvtest::TcpPair>();
        ASSERT_GE(pair_->ours, 0);
        fd_fb_create(cc_->FD, pair_->ours);
        cc_setstate(cc_, ZORVTHREADSTATE_BOUND);
        cc_setbindtype(cc_, BINDTYPE_TRX);
        ct_ = connectorthread_create(cc_, 0x2);
        ct_update(ct_);
    }

    // a message of owner, given the client id clientid, with its report
    // record, queued on the connector
    void queue_with_record(const char *id, const char *owner, const char *clientid)
    {
        QE *qe = qe_create();
        snprintf(qe->id_s, sizeof qe->id_s, "%s", id);
        qe_option_add(qe, QAP_OPTION_USERNAME, owner);
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, "4711");
        qe_option_add(qe, QAP_OPTION_DESTADDR, "4917");
        qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, clientid);
        dlr_add(cc_, qe, 1);
        ASSERT_EQ(connector_addqe(c_, qe), 0);
    }

    // a cancel_sm by the client id, exchanged over the connection: its status
    uint32_t cancel(const std::string &clientid)
    {
        char buf[SMPP_DATABUF_SIZE];
        smpp_op_t op;
        smpp_op_init(&op, buf, sizeof buf);
        op.header.command_id = SMPP_CANCEL_SM;
        op.header.trn = 5;
        vbuf_init(&op.messageid);
        vbuf_append2(&op.messageid, clientid.data(), (int)clientid.size());
        vbuf_t out;
        vbuf_init0(&out);
        smpp_op_encode(&op, &out, 0x34);
        std::string wire(out.ptr, out.len);
        vbuf_freeptr(&out);
        smpp_op_clear(&op);
        EXPECT_EQ(send(pair_->peer, wire.data(), wire.size(), 0), (ssize_t)wire.size());
        deadline_t dl;
        deadline_init(5, &dl);
        EXPECT_EQ(smpp_readop(ct_, &dl), 0);
        zorvtest::WirePdu answer;
        if (!zorvtest::read_pdu(pair_->peer, &answer, std::chrono::seconds(10))) {
            ADD_FAILURE() << "no answer";
            return 0xFFFFFFFF;
        }
        EXPECT_EQ(answer.id, SMPP_CANCEL_SM_RESP);
        return answer.status;
    }

    // whether the message is still queued (it is put back) and its record
    // is still live
    static bool queued(const char *id)
    {
        connector_t *target = nullptr;
        int status = 0;
        QE *qe = connector_queue_extractid_anywhere(id, nullptr, 1, &status, &target, nullptr);
        if (!qe)
            return false;
        connector_addqe(target, qe);
        return true;
    }
    static bool record_live(const char *id)
    {
        dlr_t *d = dlr_extractbyid(id);
        bool live = d && !(d->flags & DLR_FLAG_DEAD);
        dlr_release(d);
        return live;
    }

    zorvtest::TempDir dir_, spool_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::unique_ptr<zorvtest::TcpPair> pair_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

// alice cancels by client id: her own message is deleted; bob's, under the
// same client id or another, stays queued with its record, and the answer
// is still 0 (nothing matched is no error); with 0x20000 bob's goes too.
TEST_F(SmppCancelTest, CancelDeletesOnlyTheUsersMessages)
{
    const struct {
        const char *name;
        int perms;
        const char *clientid;
        bool alice_left, bob_left;
    } cases[] = {
        {"own message", 0, "C1", false, true},
        {"another user's message", 0, "C2", true, true},
        {"another user's, may cancel any", DLR_PERM_ANY_USER, "C2", true, false},
        {"id shared with another user", 0, "C3", false, true},
        {"id shared, may cancel any", DLR_PERM_ANY_USER, "C3", false, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        make(k.perms);
        bool same = std::string(k.clientid) == "C3";
        queue_with_record("a1", "alice", same ? "C3" : "C1");
        queue_with_record("b1", "bob", same ? "C3" : "C2");
        EXPECT_EQ(cancel(k.clientid), 0u);
        EXPECT_EQ(queued("a1"), k.alice_left);
        EXPECT_EQ(record_live("a1"), k.alice_left);
        EXPECT_EQ(queued("b1"), k.bob_left);
        EXPECT_EQ(record_live("b1"), k.bob_left);
        // each deleted message ended once, as deleted (event 15, status 4)
        std::vector<std::string> ended, expected;
        for (const auto &e : zorvtest::neighbours().calls("connector_terminateqe"))
            ended.push_back(e.args);
        if (!k.alice_left)
            expected.push_back("\"(SIN,-1)\", \"a1\", 15, 0, 4, 0");
        if (!k.bob_left)
            expected.push_back("\"(SIN,-1)\", \"b1\", 15, 0, 4, 0");
        std::sort(ended.begin(), ended.end());
        EXPECT_EQ(ended, expected);
    }
}

} // namespace
