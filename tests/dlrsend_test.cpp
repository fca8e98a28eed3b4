// zorv-real: dlr connectorin
// zorv-wrap: connector_addqe_and_log clock_gettime
// Report messages for the originators of tracked messages: an incoming
// report matched to its record on the connector the message left by
// (SMSC) goes back through reception to the connector the message came in
// on (CLIENT), or stays back as the record's request value says; reports
// per part; where report messages are routed; the gateway's own reports;
// the record's hold when no report message can be made.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connector.h"
#include "connectorin.h"
#include "connectorqueue.h"
#include "confdir.h"
#include "currentconf.h"
#include "dlr-db.h"
#include "dlr.h"
#include "memory.h"
#include "mutex.h"
#include "neighbours.h"
#include "pbuf.h"
#include "proxy.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "testproto.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

using zorvtest::neighbours;

// what reception queued: the target connector and the report's options
struct Queued {
    std::string target;
    std::map<int, std::string> options;
    std::string opt(int key) const
    {
        auto i = options.find(key);
        return i == options.end() ? "<none>" : i->second;
    }
};
std::mutex queued_lock;
std::vector<Queued> queued;
// report messages waiting for a proxy partner's answer (they carry a hook)
std::vector<QE *> relayed;
// reception and the record store, in the order they were reached
std::vector<std::string> events;

std::atomic<bool> clock_broken{false};

// what the enqueue double does with a report message
enum class Enqueue { note, real, refuse };
std::atomic<Enqueue> enqueue{Enqueue::note};

} // namespace

extern "C" {

int __real_clock_gettime(clockid_t clk, struct timespec *ts);

// the wall clock, broken on demand
int __wrap_clock_gettime(clockid_t clk, struct timespec *ts)
{
    if (clock_broken && clk == CLOCK_REALTIME) {
        errno = EINVAL;
        return -1;
    }
    return __real_clock_gettime(clk, ts);
}

int __real_connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                                   qeid_t *id);

// The enqueue: notes where the report went with its options and takes it;
// or the framework's own enqueue; or a refusal as for a relay partner that
// is gone (the message freed, an error returned).
int __wrap_connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                                   qeid_t *id)
{
    if (enqueue == Enqueue::real)
        return __real_connector_addqe_and_log(cc, target, qe, flags, id);
    if (enqueue == Enqueue::refuse) {
        qe_free(qe);
        return CONNECTOR_RC_INVALID_DATA;
    }
    Queued q;
    q.target = target ? connector_name(target) : "<orphan>";
    for (int key = 1; key < QAP_OPTION_LAST; key++)
        if (const char *v = qe_option_get(qe, key))
            q.options[key] = v;
    {
        std::lock_guard<std::mutex> g(queued_lock);
        queued.push_back(q);
        events.push_back("queued report on " + q.opt(QAP_OPTION_ORIGID));
    }
    if (id) {
        id->i = 7;
        snprintf(id->s, sizeof id->s, "7");
    }
    if (qe->dlr_post_response)
        relayed.push_back(qe);
    else
        qe_free(qe);
    return 0;
}

} // extern "C"

namespace {

// the protocol module's own answer hook of a relayed report
std::vector<int> own_answers;
void own_post_response(connectorchild_t *, QE *, int status)
{
    own_answers.push_back(status);
}

struct Record {
    const char *id;
    const char *keyword; // remote id
    int value;           // request value
    int flags = 0;
    const char *route = nullptr;
    const char *connector = "CLIENT";
    const char *clientid = nullptr; // keywordin
    std::vector<const char *> parts = {};
    long life = 3600; // seconds until it expires
};

class DlrSendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvtest::register_lists_and_options();
        neighbours().reset();
        neighbours().answer("dlr_allow_new", 1);
        connector_init();
        connector_totalqueuesize_init();
        zorvtest::set_spooldir(spool_.path());
        dlr_db_setops(nullptr);
        {
            zorvtest::CurrentConfig conf("DLRVP=600\nDLR_DELAY=0\n");
            dlr_refresh(nullptr);
        }
        ASSERT_EQ(dlr_init(), 0);
        queued.clear();
        events.clear();
        relayed.clear();
        own_answers.clear();
        clock_broken = false;
        enqueue = Enqueue::note;
        client_ = make("CLIENT", CONNECTOR_TYPE_INCOMING);
        smsc_ = make("SMSC", CONNECTOR_TYPE_OUTGOING);
    }
    void TearDown() override
    {
        clock_broken = false;
        enqueue = Enqueue::note;
        for (QE *qe : relayed)
            qe_free(qe);
        relayed.clear();
        dlr_shutdown();
        dlr_db_setbackend(BACKEND_TC);
        dlr_db_setops(nullptr);
        zorvtest::release_connectors();
        zorvtest::set_spooldir("");
    }

    // a test-protocol connector with one instance
    static connectorchild_t *make(const char *name, int type, const char *routedlr = nullptr)
    {
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = PROTOCOL_UCP;
        testproto_func_setup(c);
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        if (routedlr)
            qap_option_add(&d->oh_default, QAP_OPTION_ROUTEDLR, routedlr);
        connector_conf_publish(c);
        return connector_createchild(c);
    }

    static void add(const Record &r)
    {
        dlr_t *d = dlr_create();
        d->id = xstrdup(r.id);
        d->status = r.value;
        d->flags |= r.flags;
        d->expires = xgetsecs2("test") + r.life;
        dlr_set_keyword(d, r.keyword);
        d->destaddr = xstrdup("4917");
        vbuf_append(&d->destaddrin->address, "004917");
        d->destaddrin->ton = 2;
        d->destaddrin->npi = 1;
        d->sourceaddr = xstrdup("100");
        if (r.connector)
            d->connectorname = xstrdup(r.connector);
        if (r.route)
            d->route = xstrdup(r.route);
        if (r.clientid)
            d->keywordin = xstrdup(r.clientid);
        for (const char *p : r.parts) {
            if (!d->parts)
                d->parts = pbuf_create(0, 0, nullptr);
            pbuf_append(d->parts, xstrdup(p));
        }
        ASSERT_EQ(dlr_save(d), 0);
    }

    // an incoming report on the SMSC instance
    int report(const char *keyword, int status, connectorchild_t *on = nullptr)
    {
        dlrinfo_t *info = dlrinfo_create();
        info->status = status;
        vbuf_append(&info->keyword, keyword);
        info->post_response = own_post_response;
        return dlr_extract_and_send(on ? on : smsc_, "4917", "100", info, nullptr);
    }

    // the record is still there and nobody holds it
    static bool stays(const char *id)
    {
        dlr_t *d = dlr_extractbyid(id);
        if (d)
            dlr_release(d);
        return d != nullptr;
    }

    static int queued_to(const char *target)
    {
        int n = 0;
        for (const auto &q : queued)
            n += q.target == target;
        return n;
    }

    zorvtest::TempDir spool_;
    connectorchild_t *client_ = nullptr;
    connectorchild_t *smsc_ = nullptr;
};

// The request value against the report's status: what the originator gets
// back on CLIENT, and whether the record waits for a later report. Every
// report reaches the route log, sent or not.
TEST_F(DlrSendTest, RequestValueDecidesTheReport)
{
    const int statuses[] = {QAP_STATUS_DELIVERED, QAP_STATUS_INPROCESS, QAP_STATUS_FAILED,
                            QAP_STATUS_QUEUED};
    const struct {
        int value;
        int sent[4]; // by status, in the order above
    } rows[] = {
        {1, {1, 0, 1, 0}},  // final only
        {3, {1, 1, 1, 1}},  // also intermediate
        {9, {0, 0, 1, 0}},  // final, but not when delivered
        {17, {1, 0, 0, 0}}, // only when delivered
    };
    for (const auto &row : rows) {
        for (int i = 0; i < 4; i++) {
            std::string id = "v" + std::to_string(row.value) + "s" + std::to_string(statuses[i]);
            SCOPED_TRACE(id);
            std::string keyword = "K" + id;
            add({id.c_str(), keyword.c_str(), row.value});
            queued.clear();
            neighbours().reset();
            EXPECT_EQ(report(keyword.c_str(), statuses[i]), 1);
            EXPECT_EQ(queued_to("CLIENT"), row.sent[i]);
            EXPECT_EQ((int)queued.size(), row.sent[i]) << "nothing goes elsewhere";
            bool intermediate = statuses[i] == QAP_STATUS_INPROCESS || statuses[i] == QAP_STATUS_QUEUED;
            EXPECT_EQ(stays(id.c_str()), intermediate) << "permanent statuses finish the record";
            auto logged = neighbours().calls("routelog_updatestatus");
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].args.rfind("\"" + id + "\"", 0), 0u) << logged[0].args;
        }
    }
}

int store_save(dlr_t *)
{
    return 0;
}

int store_remove(dlr_t *d)
{
    std::lock_guard<std::mutex> g(queued_lock);
    events.push_back(std::string("removed ") + d->id);
    return 0;
}

// A finished record leaves its store only after its report was handed to
// reception, which stores it with its queue: a daemon that dies in between
// reports twice rather than never.
TEST_F(DlrSendTest, RecordLeavesTheStoreAfterItsReportIsQueued)
{
    dlr_db_ops_t ops{};
    ops.save = store_save;
    ops.remove = store_remove;
    dlr_db_setops(&ops);
    add({"r1", "KR1", 1});
    events.clear();
    EXPECT_EQ(report("KR1", QAP_STATUS_DELIVERED), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"queued report on r1", "removed r1"}));
    EXPECT_FALSE(stays("r1"));
}

// A report message read back at start-up whose permanent status finished
// its record: the record's removal, written after the report, was taken
// by a kill; the record goes now, so that the receipt sent again reports
// nothing twice. Only a permanent status of a report of the record's own
// user does so.
TEST_F(DlrSendTest, StoredReportFinishesItsRecordAtStart)
{
    dlr_db_ops_t ops{};
    ops.save = store_save;
    ops.remove = store_remove;
    dlr_db_setops(&ops);
    struct Case {
        const char *name;
        int type, status;
        const char *user; // the report's XUSERNAME
        bool stays;
    } cases[] = {
        {"delivered", QAP_MSGTYPE_DLR, QAP_STATUS_DELIVERED, "alice", false},
        {"failed", QAP_MSGTYPE_DLR, QAP_STATUS_FAILED, "alice", false},
        {"intermediate", QAP_MSGTYPE_DLR, QAP_STATUS_INPROCESS, "alice", true},
        {"another user's", QAP_MSGTYPE_DLR, QAP_STATUS_DELIVERED, "mallory", true},
        {"no report", QAP_MSGTYPE_NORMAL, QAP_STATUS_DELIVERED, "alice", true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "s" + std::to_string(n++);
        add({id.c_str(), ("K" + id).c_str(), 1});
        {
            dlr_t *d = dlr_extractbyid(id.c_str());
            ASSERT_NE(d, nullptr);
            d->xusername = xstrdup("alice");
            dlr_release(d);
        }
        events.clear();
        QE *qe = qe_create();
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, c.type);
        qe_option_addint(qe, QAP_OPTION_STATUS, c.status);
        qe_option_add(qe, QAP_OPTION_ORIGID, id.c_str());
        qe_option_add(qe, QAP_OPTION_XUSERNAME, c.user);
        // its connector gone: the entry becomes an orphan
        int saveit = 0;
        connector_load_one(qe, "GONE", &saveit);
        EXPECT_EQ(stays(id.c_str()), c.stays);
        EXPECT_EQ(events, c.stays ? std::vector<std::string>{}
                                  : std::vector<std::string>{"removed " + id});
    }
}

// Track-only records report nothing; an HLR look-up's report goes to the
// look-up service; the expiry report goes out although its status is not
// permanent; a proxy partner gets every report, and its answer finishes the
// record and calls the protocol module's own hook.
TEST_F(DlrSendTest, TrackOnlyExpiryAndProxyPartner)
{
    struct Case {
        const char *what;
        int value, flags, status;
        int sent;
        bool stays;
    } cases[] = {
        {"track only, delivered", 1, DLR_FLAG_FAKE, QAP_STATUS_DELIVERED, 0, false},
        {"track only, queued", 3, DLR_FLAG_FAKE, QAP_STATUS_QUEUED, 0, true},
        {"request bits exclude it", 9, 0, QAP_STATUS_DELIVERED, 0, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string id = "t" + std::to_string(n++);
        add({id.c_str(), id.c_str(), c.value, c.flags});
        queued.clear();
        neighbours().reset();
        EXPECT_EQ(report(id.c_str(), c.status), 1);
        EXPECT_EQ(queued_to("CLIENT"), c.sent);
        EXPECT_EQ(stays(id.c_str()), c.stays);
        EXPECT_EQ(neighbours().count("routelog_updatestatus"), 1);
    }

    // an HLR look-up's report answers the look-up instead of going to reception
    add({.id = "hlr", .keyword = "HLR", .value = 1, .flags = DLR_FLAG_HLR});
    queued.clear();
    neighbours().reset();
    EXPECT_EQ(report("HLR", QAP_STATUS_DELIVERED), 1);
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(neighbours().count("hlrlookup_reply"), 1);
    EXPECT_FALSE(stays("hlr"));

    // the expiry report: status UNKNOWN (11), request value 1
    add({.id = "exp", .keyword = "EXP", .value = 1, .life = -10});
    queued.clear();
    dlr_checkexpire_at(xgetsecs2("test"));
    ASSERT_EQ(queued_to("CLIENT"), 1);
    EXPECT_EQ(queued[0].opt(QAP_OPTION_STATUS), "11");
    EXPECT_EQ(queued[0].opt(QAP_OPTION_ORIGID), "exp");
    EXPECT_FALSE(stays("exp")) << "an expired record is finished by its report";

    // a proxy partner on the reporting instance: a track-only record and
    // an intermediate status are reported all the same
    connectorchild_t *partner = connector_createchild(client_->connector);
    mutex_lock(smsc_->proxyinfo->lock);
    pbuf_append(smsc_->proxyinfo->entries, proxyentryinfo_create(partner));
    mutex_unlock(smsc_->proxyinfo->lock);
    for (int status : {QAP_STATUS_QUEUED, QAP_STATUS_FAILED}) {
        SCOPED_TRACE(status);
        std::string id = "px" + std::to_string(status);
        add({id.c_str(), id.c_str(), 1, DLR_FLAG_FAKE, nullptr, "CLIENT", "client-7"});
        queued.clear();
        relayed.clear();
        own_answers.clear();
        neighbours().reset();
        int live = dlr_count();
        EXPECT_EQ(report(id.c_str(), status), 1);
        ASSERT_EQ(queued_to("CLIENT"), 1);
        ASSERT_EQ(relayed.size(), 1u);
        EXPECT_FALSE(stays(id.c_str())) << "held until the partner answers";
        EXPECT_EQ(dlr_count(), live) << "and not finished before";
        QE *qe = relayed[0];
        relayed.clear();
        qe->dlr_post_response(partner, qe, QAP_STATUS_DELIVERED);
        EXPECT_EQ(qe->dlr_post_response, nullptr);
        EXPECT_EQ(qe->dlr_proxydata, nullptr);
        qe_free(qe);
        EXPECT_EQ(own_answers, std::vector<int>{0});
        bool permanent = status == QAP_STATUS_FAILED;
        EXPECT_EQ(stays(id.c_str()), !permanent);
        EXPECT_EQ(neighbours().count("kwstore_remove"), permanent ? 1 : 0)
            << "a finished record's keyword-store entry goes with it";
        if (!permanent) {
            dlr_t *d = dlr_extractbyid(id.c_str());
            ASSERT_NE(d, nullptr);
            d->flags |= DLR_FLAG_FREE;
            dlr_release(d);
        }
    }
    connector_clearmyproxy(smsc_);

    // a session still proxying (state above 1) without a partner: the
    // report is sent as the request value says and waits for the answer too
    mutex_lock(smsc_->threadlock);
    smsc_->proxy_state = 2;
    mutex_unlock(smsc_->threadlock);
    int live_before_proxy_state = dlr_count();
    add({"ps", "PS", 1});
    queued.clear();
    relayed.clear();
    EXPECT_EQ(report("PS", QAP_STATUS_DELIVERED), 1);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_FALSE(stays("ps"));
    EXPECT_EQ(dlr_count(), live_before_proxy_state + 1) << "held, not finished";
    QE *qe = relayed[0];
    relayed.clear();
    qe->dlr_post_response(smsc_, qe, QAP_STATUS_DELIVERED);
    qe_free(qe);
    EXPECT_FALSE(stays("ps"));
    EXPECT_EQ(dlr_count(), live_before_proxy_state);
    mutex_lock(smsc_->threadlock);
    smsc_->proxy_state = 0;
    mutex_unlock(smsc_->threadlock);
}

// A report message relayed to a proxy partner and freed without the
// partner's answer (its queue deleted, expired, the daemon shut down)
// gives its record back as the answer would: a permanent status finishes
// it, another leaves it free for the next report. The protocol module's
// own answer hook is not called: nobody answered.
TEST_F(DlrSendTest, RelayedReportFreedWithoutAnswerGivesItsRecordBack)
{
    connectorchild_t *partner = connector_createchild(client_->connector);
    mutex_lock(smsc_->proxyinfo->lock);
    pbuf_append(smsc_->proxyinfo->entries, proxyentryinfo_create(partner));
    mutex_unlock(smsc_->proxyinfo->lock);
    for (int status : {QAP_STATUS_QUEUED, QAP_STATUS_DELIVERED}) {
        SCOPED_TRACE(status);
        std::string id = "fr" + std::to_string(status);
        add({id.c_str(), id.c_str(), 3, 0, nullptr, "CLIENT", "client-8"});
        int live = dlr_count();
        relayed.clear();
        own_answers.clear();
        neighbours().reset();
        EXPECT_EQ(report(id.c_str(), status), 1);
        ASSERT_EQ(relayed.size(), 1u);
        EXPECT_FALSE(stays(id.c_str())) << "held until the partner answers";
        QE *qe = relayed[0];
        relayed.clear();
        qe_free(qe);
        EXPECT_TRUE(own_answers.empty());
        bool permanent = status == QAP_STATUS_DELIVERED;
        EXPECT_EQ(stays(id.c_str()), !permanent) << "no longer held";
        EXPECT_EQ(dlr_count(), permanent ? live - 1 : live);
        EXPECT_EQ(neighbours().count("kwstore_remove"), permanent ? 1 : 0);
    }
    connector_clearmyproxy(smsc_);
}

// A report message that reception does not take (the message store's
// write fails; the relay partner is gone) leaves its record in place: not
// finished, not held, not marked as reported. The peer's next report for
// it is handed on, and so is the report of its expiry.
TEST_F(DlrSendTest, RecordStaysWhenItsReportIsNotTaken)
{
    ASSERT_EQ(connectorqueue_get_persistfiles(), 1) << "queued entries are stored";
    enqueue = Enqueue::real;
    connector_t *client = client_->connector;
    neighbours().answer("qe_db_save", -1);
    add({"s1", "KS1", 1});
    int live = dlr_count();
    EXPECT_EQ(report("KS1", QAP_STATUS_DELIVERED), 1);
    EXPECT_EQ(connector_queuesize(client, 0, 0), 0) << "the write failed: nothing queued";
    EXPECT_TRUE(stays("s1")) << "neither finished nor held";
    EXPECT_EQ(dlr_count(), live);
    neighbours().answer("qe_db_save", 0);
    EXPECT_EQ(report("KS1", QAP_STATUS_DELIVERED), 1);
    EXPECT_EQ(connector_queuesize(client, 0, 0), 1) << "the peer's next report goes out";
    EXPECT_FALSE(stays("s1"));

    // left to expire: its expiry reports
    neighbours().answer("qe_db_save", -1);
    add({"s2", "KS2", 1});
    EXPECT_EQ(report("KS2", QAP_STATUS_DELIVERED), 1);
    EXPECT_TRUE(stays("s2"));
    neighbours().answer("qe_db_save", 0);
    dlr_checkexpire_at(xgetsecs2("test") + 7200);
    EXPECT_EQ(connector_queuesize(client, 0, 0), 2) << "the expiry's report goes out";
    EXPECT_FALSE(stays("s2"));

    // relayed to a proxy partner that is gone by the time it is queued
    connectorchild_t *partner = connector_createchild(client);
    mutex_lock(smsc_->proxyinfo->lock);
    pbuf_append(smsc_->proxyinfo->entries, proxyentryinfo_create(partner));
    mutex_unlock(smsc_->proxyinfo->lock);
    enqueue = Enqueue::refuse;
    add({"s3", "KS3", 1});
    live = dlr_count();
    own_answers.clear();
    EXPECT_EQ(report("KS3", QAP_STATUS_DELIVERED), 1);
    EXPECT_TRUE(stays("s3")) << "neither finished nor held";
    EXPECT_EQ(dlr_count(), live);
    EXPECT_TRUE(own_answers.empty());
    enqueue = Enqueue::note;
    relayed.clear();
    EXPECT_EQ(report("KS3", QAP_STATUS_DELIVERED), 1);
    EXPECT_EQ(relayed.size(), 1u) << "the next report is relayed";
    connector_clearmyproxy(smsc_);
}

// The dispatcher of a relayed session holds its answer to a receipt back
// only when the receipt's note went with a report message reception took:
// from there the partner's side answers. A note freed with a refused
// message or with an HLR look-up's report, a receipt without a note and
// one that is not relayed leave the answer to the dispatcher, now.
TEST_F(DlrSendTest, ReceiptAnswerHeldOnlyForATakenRelayedReport)
{
    connectorchild_t *partner = connector_createchild(client_->connector);
    const struct {
        const char *what;
        bool partner, note;
        int flags;
        Enqueue enqueue;
        int delayed;
    } cases[] = {
        {"relayed and taken", true, true, 0, Enqueue::note, 1},
        {"relayed and refused", true, true, 0, Enqueue::refuse, 0},
        {"an HLR look-up's report", true, true, DLR_FLAG_HLR, Enqueue::note, 0},
        {"no note to answer from", true, false, 0, Enqueue::note, 0},
        {"no partner", false, true, 0, Enqueue::note, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.partner) {
            mutex_lock(smsc_->proxyinfo->lock);
            pbuf_append(smsc_->proxyinfo->entries, proxyentryinfo_create(partner));
            mutex_unlock(smsc_->proxyinfo->lock);
        }
        std::string id = "ra" + std::to_string(n++);
        add({id.c_str(), id.c_str(), 1, c.flags});
        enqueue = c.enqueue;
        int delayed = 0;
        dlrinfo_t *info = dlrinfo_create();
        info->status = QAP_STATUS_DELIVERED;
        vbuf_append(&info->keyword, id.c_str());
        info->post_response = own_post_response;
        info->delayed = &delayed;
        if (c.note)
            info->proxydata = zorv_calloc(1, 16);
        EXPECT_EQ(dlr_extract_and_send(smsc_, "4917", "100", info, nullptr), 1);
        EXPECT_EQ(delayed, c.delayed);
        EXPECT_TRUE(own_answers.empty());
        connector_clearmyproxy(smsc_);
    }
}

// A record of a merged message reports through its parts' records: one
// report per part with that part's ids; the main record follows the status.
TEST_F(DlrSendTest, ReportsPerPart)
{
    for (int status : {QAP_STATUS_DELIVERED, QAP_STATUS_QUEUED}) {
        SCOPED_TRACE(status);
        dlr_shutdown();
        ASSERT_EQ(dlr_init(), 0);
        add({"P1", nullptr, 3, 0, nullptr, "CLIENT", "c1"});
        add({"P2", nullptr, 3, 0, nullptr, "CLIENT", "c2"});
        add({"M", "RM", 3, 0, nullptr, "CLIENT", nullptr, {"P1", "P2", "P3"}});
        queued.clear();
        neighbours().reset();
        EXPECT_EQ(report("RM", status), 1);
        ASSERT_EQ(queued_to("CLIENT"), 2);
        EXPECT_EQ(queued[0].opt(QAP_OPTION_MESSAGEIDIN), "c1");
        EXPECT_EQ(queued[0].opt(QAP_OPTION_ORIGID), "P1");
        EXPECT_EQ(queued[1].opt(QAP_OPTION_MESSAGEIDIN), "c2");
        EXPECT_EQ(queued[1].opt(QAP_OPTION_ORIGID), "P2");
        bool kept = status == QAP_STATUS_QUEUED;
        for (const char *id : {"M", "P1", "P2"})
            EXPECT_EQ(stays(id), kept) << id;
        EXPECT_EQ(neighbours().count("routelog_updatestatus"), 2);
    }
}

// Where a report message goes: the record's route, else the reporting
// connector's ROUTEDLR, else the general ROUTEDLR, else the connector the
// message came in on.
TEST_F(DlrSendTest, RoutingOrder)
{
    struct Case {
        const char *what;
        const char *route;       // the record's
        bool connector_routedlr; // on the reporting connector
        const char *general;     // general ROUTEDLR
        const char *connector;   // the record's connector
        const char *target;
    } cases[] = {
        {"record route first", "R", true, "G", "CLIENT", "R"},
        {"reporting connector's ROUTEDLR", nullptr, true, "G", "CLIENT", "C"},
        {"general ROUTEDLR", nullptr, false, "G", "CLIENT", "G"},
        {"the connector the message came in on", nullptr, false, nullptr, "CLIENT", "CLIENT"},
        {"unroutable", nullptr, false, nullptr, nullptr, "<orphan>"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zorvtest::release_connectors();
        connector_init();
        {
            // the general key is taken when the connectors are made
            zorvtest::ConfigDir dir;
            std::string text = c.general ? std::string("ROUTEDLR=") + c.general + "\n" : "";
            dynconf3_t *s = dir.load(text);
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(connector_createall(s, 0, 0), 0);
        }
        for (const char *name : {"CLIENT", "R", "C", "G"})
            make(name, CONNECTOR_TYPE_INCOMING);
        connectorchild_t *on = make("SMSC2", CONNECTOR_TYPE_OUTGOING,
                                    c.connector_routedlr ? "C" : nullptr);
        std::string id = "r" + std::to_string(n++);
        add({id.c_str(), id.c_str(), 1, 0, c.route, c.connector});
        queued.clear();
        EXPECT_EQ(report(id.c_str(), QAP_STATUS_DELIVERED, on), 1);
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].target, c.target);
    }
}

// The report message's options: the record's, the report's, and the ids
// and addresses the originator knows.
TEST_F(DlrSendTest, ReportMessageOptions)
{
    add({"o1", "OPT", 1, 0, nullptr, "CLIENT", "client-1"});
    {
        dlr_t *d = dlr_extractbyid("o1");
        ASSERT_NE(d, nullptr);
        d->xusername = xstrdup("alice");
        d->pluginarg = xstrdup("pa");
        d->dlraddress = xstrdup("555");
        d->submitted = 1000;
        d->donets = 2000;
        d->remoteip = xstrdup("192.0.2.7");
        vbuf_append(&d->sourceaddrin->address, "0100");
        d->sourceaddrin->ton = 1;
        d->sourceaddrin->npi = 1;
        qap_option_replace(&d->options, QAP_OPTION_IMSI, "old-imsi");
        qap_option_replace(&d->options, QAP_OPTION_MSC, "msc-1");
        qap_option_replace(&d->options, QAP_OPTION_ORIGINAL_CHARGE, "2*0.5");
        dlr_save(d);
        dlr_release(d);
    }
    dlrinfo_t *info = dlrinfo_create();
    info->status = QAP_STATUS_DELIVERED;
    vbuf_append(&info->keyword, "OPT");
    vbuf_append(&info->err, "26");
    vbuf_append(&info->infotext, "id:1 stat:DELIVRD");
    vbuf_append(&info->imsi, "new-imsi");
    info->network_error = 0;
    info->message_error = 0;
    ASSERT_EQ(dlr_extract_and_send(smsc_, "4917", "100", info, nullptr), 1);
    ASSERT_EQ(queued.size(), 1u);
    const Queued &q = queued[0];
    const std::pair<int, const char *> expected[] = {
        {QAP_OPTION_CONNECTOR, "SMSC"},
        {QAP_OPTION_MSGTYPE, "5"},
        {QAP_OPTION_STATUS, "1"},
        {QAP_OPTION_XUSERNAME, "alice"},
        {QAP_OPTION_PLUGINARG, "pa"},
        {QAP_OPTION_MESSAGEIDIN, "client-1"},
        {QAP_OPTION_ORIGID, "o1"},
        {QAP_OPTION_DESTADDR, "004917"},
        {QAP_OPTION_DESTADDRTON, "2"},
        {QAP_OPTION_DESTADDRNPI, "1"},
        {QAP_OPTION_DLRADDRESS, "555"},
        {QAP_OPTION_SUBMITTS, "1000"},
        {QAP_OPTION_DONETS, "2000"},
        {QAP_OPTION_IMSI, "new-imsi"},
        {QAP_OPTION_MSC, "msc-1"},
        {QAP_OPTION_VP, "600"},
        {QAP_OPTION_ROUTEDLR, "CLIENT"},
        {QAP_OPTION_ROUTE, "<none>"},
        {QAP_OPTION_SOURCEADDR, "0100"},
        {QAP_OPTION_SOURCEADDRTON, "1"},
        {QAP_OPTION_REMOTEIP_OUT, "192.0.2.7"},
        {QAP_OPTION_ORIGINAL_CHARGE, "2*0.5"},
        {QAP_OPTION_REASONTEXT, "26"},
        {QAP_OPTION_BUFFEREDSTATUS, "26"},
        {QAP_OPTION_NETWORK_ERROR, "0"},
        {QAP_OPTION_MESSAGE_ERROR, "<none>"},
        {QAP_OPTION_SMPP_DLR_TEXT, "id:1 stat:DELIVRD"},
    };
    for (const auto &e : expected)
        EXPECT_EQ(q.opt(e.first), e.second) << qap_getkeyword(e.first);
}

// The gateway's own report of a message it ends: the first 20 bytes of the
// text with SET_DLR_TEXT, the protocol's code and text, the network values
// and the charge of the message; nothing for a message without a record.
TEST_F(DlrSendTest, GatewayReportOfAnEndedMessage)
{
    connector_setflags(smsc_->connector, 1, CONN_F2_SET_DLR_TEXT);
    QE *qe = qe_create();
    snprintf(qe->id_s, sizeof qe->id_s, "ended-1");
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4917");
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "100");
    qe_option_add(qe, QAP_OPTION_MESSAGE, "A text of more than twenty bytes");
    qe_option_add(qe, QAP_OPTION_IMSI, "26201");
    qe_option_add(qe, QAP_OPTION_CHARGE, "0.5");
    qe_option_addint(qe, QAP_OPTION_PDUSEQMAX, 2);
    add({qe_id_s(qe), "G1", 1, 0, nullptr, "CLIENT", "client-9"});
    vbuf_t *err = vbuf_createbuf("no such subscriber");
    neighbours().reset();
    dlr_send(smsc_, qe, QAP_STATUS_FAILED, 42, err);
    ASSERT_EQ(queued.size(), 1u);
    const Queued &q = queued[0];
    EXPECT_EQ(q.target, "CLIENT");
    EXPECT_EQ(q.opt(QAP_OPTION_STATUS), "3");
    EXPECT_EQ(q.opt(QAP_OPTION_SMPP_DLR_TEXT), "A text of more than ");
    EXPECT_EQ(q.opt(QAP_OPTION_MESSAGE_ERROR), "42");
    EXPECT_EQ(q.opt(QAP_OPTION_REASONTEXT), "no such subscriber");
    EXPECT_EQ(q.opt(QAP_OPTION_IMSI), "26201");
    EXPECT_EQ(q.opt(QAP_OPTION_ORIGINAL_CHARGE), "2*0.5");
    EXPECT_EQ(q.opt(QAP_OPTION_MESSAGEIDIN), "client-9");
    EXPECT_FALSE(stays(qe_id_s(qe)));
    EXPECT_EQ(neighbours().count("routelog_updatestatus"), 1);

    queued.clear();
    dlr_send(smsc_, qe, QAP_STATUS_FAILED, 42, err);
    EXPECT_TRUE(queued.empty()) << "the record is gone: no second report";
    vbuf_destroy(err);
    qe_free(qe);
}

// A report message that cannot be made (the clock cannot be read) gives
// the record's hold back: a later report, or the sweep of old records,
// still finds it.
TEST_F(DlrSendTest, HoldReleasedWhenNoReportCanBeMade)
{
    add({"c1", "CLK", 1});
    clock_broken = true;
    EXPECT_EQ(report("CLK", QAP_STATUS_DELIVERED), 0);
    clock_broken = false;
    EXPECT_TRUE(queued.empty());
    EXPECT_TRUE(stays("c1")) << "the record is neither held nor finished";
    EXPECT_EQ(report("CLK", QAP_STATUS_DELIVERED), 1);
    EXPECT_EQ(queued_to("CLIENT"), 1);
    EXPECT_FALSE(stays("c1"));

    // the expiry sweep's report
    add({.id = "c2", .keyword = "CLK2", .value = 1, .life = -10});
    queued.clear();
    time_t now = xgetsecs2("test");
    clock_broken = true;
    dlr_checkexpire_at(now);
    clock_broken = false;
    EXPECT_TRUE(queued.empty());
    EXPECT_TRUE(stays("c2")) << "not left held by the failed expiry report";
    dlr_checkexpire_at(now + 7200);
    EXPECT_FALSE(stays("c2")) << "the sweep of old records removes it";
}

} // namespace
