// zorv-real: dlr
// zorv-wrap: connector_handle_received connector_terminateqe connector_queue_extractid_anywhere dlr_send2
// Delivery-report records: registration, the remote id, the size trim and
// the refusal, expiry, restarts from the hash file and LevelDB, and the
// cancel and modify searches with their owners.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "accesstype.h"
#include "connector.h"
#include "currentconf.h"
#include "dlr-db.h"
#include "dlr.h"
#include "logcapture.h"
#include "memory.h"
#include "mutex.h"
#include "neighbours.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "storage.h"
#include "shm.h"
#include "storehooks.h"
#include "sweep.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

using zorvtest::neighbours;

// what the report builder was handed: instance, record id, status and
// buffered status
struct Report {
    std::string cc, id;
    int status, buffered;
    bool operator==(const Report &o) const
    {
        return cc == o.cc && id == o.id && status == o.status && buffered == o.buffered;
    }
};
std::mutex reports_lock;
std::vector<Report> reports;

// messages handed to reception: MSGTYPE, MESSAGEID, SOURCEADDR, DESTADDR
std::vector<std::string> received;
// queued messages a local reference may find, by id
std::map<std::string, QE *> queued;

std::string describe(QE *qe)
{
    auto o = [qe](int key) { return std::string(qe_option_get(qe, key) ? qe_option_get(qe, key) : "-"); };
    return o(QAP_OPTION_MSGTYPE) + " " + o(QAP_OPTION_MESSAGEID) + " " + o(QAP_OPTION_SOURCEADDR) +
           " " + o(QAP_OPTION_DESTADDR);
}

} // namespace

extern "C" {

// the report builder: records the call and finishes the record as a report
// that is not passed on does
int __wrap_dlr_send2(struct connectorchild_t *cc, dlr_t *dlr, const char *, const char *, dlrinfo_t *info,
                     qeid_t *)
{
    {
        std::lock_guard<std::mutex> g(reports_lock);
        reports.push_back({cc && cc->connector ? cc->connector->name : "", dlr ? dlr->id : "",
                           info->status, info->bufferedstatus});
    }
    dlr_keepifneeded(dlr, info->status);
    return 1;
}

int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *)
{
    received.push_back(describe(qe));
    qe_free(qe);
    return 0;
}

QE *__wrap_connector_queue_extractid_anywhere(const char *id, const char *, int, int *status,
                                              connector_t **target, const char *)
{
    if (target)
        *target = nullptr;
    auto i = queued.find(id);
    if (i == queued.end()) {
        if (status)
            *status = 7;
        return nullptr;
    }
    QE *qe = i->second;
    queued.erase(i);
    if (status)
        *status = 0;
    return qe;
}

} // extern "C"

namespace {

struct ConnSettings {
    int expires = 262800;  // DLREXPIRES
    int expires_status = 0; // DLR_EXPIRES_STATUS
    const char *dlraddress = nullptr;
    int minmatch = 0;
};

class DlrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvtest::register_lists_and_options();
        neighbours().reset();
        connector_init();
        zorvtest::set_spooldir(spool_.path());
        dlr_db_setops(nullptr);
        reports.clear();
        received.clear();
        refresh("");
        ASSERT_EQ(dlr_init(), 0);
        now_ = xgetsecs2("test");
    }
    void TearDown() override
    {
        dlr_shutdown();
        for (auto &q : queued)
            qe_free(q.second);
        queued.clear();
        for (connectorchild_t *cc : sessions_) {
            mutex_lock(cc->userlock);
            if (cc->au) {
                zorv_free(cc->au->user);
                zorv_free(cc->au);
                cc->au = nullptr;
            }
            mutex_unlock(cc->userlock);
        }
        zorvtest::release_connectors();
        dlr_db_setbackend(BACKEND_TC);
        dlr_db_setops(nullptr);
        zorvtest::set_spooldir("");
    }
    static void refresh(const std::string &text)
    {
        zorvtest::CurrentConfig conf(text);
        dlr_refresh(nullptr);
    }
    // an instance of a new connector
    connectorchild_t *instance(const std::string &name, const ConnSettings &s = {})
    {
        connector_t *c = connector_create(name.c_str());
        c->type = CONNECTOR_TYPE_INCOMING;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        d->dlr_expires_status = s.expires_status;
        d->dlrminmatchlength = s.minmatch;
        connector_option_addint(c, QAP_OPTION_DLREXPIRES, s.expires);
        if (s.dlraddress)
            connector_option_add(c, QAP_OPTION_DLRADDRESS, s.dlraddress);
        connector_conf_publish(c);
        return connector_createchild(c);
    }
    // a session of user (empty: none) with the permission mask
    connectorchild_t *session(const std::string &user, int perms)
    {
        connectorchild_t *cc = instance("S" + std::to_string(sessions_.size()) + user);
        if (!user.empty()) {
            accessuser_t *au = (accessuser_t *)zorv_calloc(1, sizeof(accessuser_t));
            au->user = xstrdup(user.c_str());
            au->perms = perms;
            au->dlr_delay.tv_sec = -1;
            mutex_lock(cc->userlock);
            cc->au = au;
            cc->username = xstrdup(user.c_str());
            mutex_unlock(cc->userlock);
        }
        sessions_.push_back(cc);
        return cc;
    }
    static QE *message(const std::string &id, const char *user = nullptr, const char *dest = "4917",
                       const char *source = "4711")
    {
        QE *qe = qe_create();
        snprintf(qe->id_s, sizeof qe->id_s, "%s", id.c_str());
        if (dest)
            qe_option_add(qe, QAP_OPTION_DESTADDR, dest);
        if (source)
            qe_option_add(qe, QAP_OPTION_SOURCEADDR, source);
        if (user)
            qe_option_add(qe, QAP_OPTION_USERNAME, user);
        return qe;
    }
    // registers the record of a message queued on cc and frees the message
    static void add(connectorchild_t *cc, const std::string &id, int value = 1,
                    const char *user = nullptr, const char *remoteid = nullptr)
    {
        QE *qe = message(id, user);
        dlr_add(cc, qe, value);
        if (remoteid)
            dlr_update(cc, qe, remoteid);
        qe_free(qe);
    }
    static bool known(const std::string &id)
    {
        dlr_t *d = dlr_extractbyid(id.c_str());
        dlr_release(d);
        return d != nullptr;
    }
    static std::set<std::string> known_of(const std::vector<std::string> &ids)
    {
        std::set<std::string> out;
        for (const auto &id : ids)
            if (known(id))
                out.insert(id);
        return out;
    }
    static std::vector<std::string> calls(const std::string &func)
    {
        std::vector<std::string> out;
        for (const auto &c : neighbours().calls(func))
            out.push_back(c.args);
        return out;
    }

    zorvtest::TempDir spool_;
    std::vector<connectorchild_t *> sessions_;
    time_t now_ = 0;
};

// What a queued message's record takes from the message, the receiving
// instance and its connector.
TEST_F(DlrTest, RegistrationFillsTheRecord)
{
    connectorchild_t *cc = instance("IN", {600, QAP_STATUS_EXPIRED, "dlr@example", 0});
    QE *qe = message("100", "alice");
    qe_option_add(qe, QAP_OPTION_ORIGDESTADDR, "004917");
    qe_option_addint(qe, QAP_OPTION_DESTADDRTON, 1);
    qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, "client-7");
    qe_option_add(qe, QAP_OPTION_IMSI, "26201");
    qe_option_add(qe, QAP_OPTION_ROUTEDLR, "BACK");
    qe_option_add(qe, QAP_OPTION_PLUGINARG, "p");
    dlr_add(cc, qe, 0x05);
    qe_free(qe);

    dlr_t *d = dlr_extractbyid("100");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dlr_extractbyid("100"), nullptr) << "a held record goes to no second look-up";
    EXPECT_EQ(d->status, 0x01) << "the track-only bit is not kept in the value";
    EXPECT_EQ(d->flags & (DLR_FLAG_FAKE | DLR_FLAG_EXPSTATUS), DLR_FLAG_FAKE | (QAP_STATUS_EXPIRED << 4));
    EXPECT_EQ(d->expires - d->created, 600);
    EXPECT_STREQ(d->destaddr, "4917");
    EXPECT_STREQ(d->destaddrin->address.ptr, "004917");
    EXPECT_EQ(d->destaddrin->ton, 1);
    EXPECT_STREQ(d->sourceaddr, "4711");
    EXPECT_STREQ(d->keywordin, "client-7");
    EXPECT_STREQ(d->xusername, "alice");
    EXPECT_STREQ(d->connectorname, "IN");
    EXPECT_STREQ(d->route, "BACK");
    EXPECT_STREQ(d->dlraddress, "dlr@example");
    EXPECT_STREQ(d->pluginarg, "p");
    EXPECT_STREQ(qap_oh_get(&d->options, QAP_OPTION_IMSI), "26201");
    EXPECT_EQ(d->keyword, nullptr);
    dlr_release(d);
    EXPECT_EQ(dlr_count(), 1);

    // parts: their ids are kept, and the client id is dropped when it is one
    QE *merged = message("200");
    qe_option_add(merged, QAP_OPTION_PART_ID, "p1");
    qe_option_add(merged, QAP_OPTION_PART_ID, "p2");
    dlr_add(cc, merged, 1);
    qe_free(merged);
    d = dlr_extractbyid("200");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(pbuf_size(d->parts), 2);
    EXPECT_STREQ((const char *)pbuf_getat(d->parts, 0), "p1");
    EXPECT_STREQ((const char *)pbuf_getat(d->parts, 1), "p2");
    EXPECT_EQ(d->keywordin, nullptr);
    dlr_release(d);

    // no destination: no record
    QE *nodest = message("300", nullptr, nullptr);
    dlr_add(cc, nodest, 1);
    qe_free(nodest);
    EXPECT_FALSE(known("300"));
}

// The receiving session's account routes the report and sets its delay;
// the sending connector's expiry status replaces the receiving one's.
TEST_F(DlrTest, AccountAndSendingConnectorSettings)
{
    connectorchild_t *s = session("carol", 0x27);
    mutex_lock(s->userlock);
    s->au->routedlr = xstrdup("RD");
    s->au->dlr_delay = {3, 500000};
    mutex_unlock(s->userlock);
    connectorchild_t *out = instance("OUT", {100, QAP_STATUS_FAILED});
    QE *qe = message("1", "carol");
    qe_option_add(qe, QAP_OPTION_ROUTEDLR, "IGNORED");
    dlr_add(s, qe, 1);
    dlr_setsubmitted_or_fake(out, qe, "4711", "4917");
    qe_free(qe);
    dlr_t *d = dlr_extractbyid("1");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->route, "RD");
    EXPECT_EQ(d->delay.tv_sec, 3);
    EXPECT_EQ(d->delay.tv_usec, 500000);
    EXPECT_EQ(d->flags & (DLR_FLAG_FAKE | DLR_FLAG_EXPSTATUS), QAP_STATUS_FAILED << 4)
        << "a registered record stays a reporting one";
    dlr_release(d);
    mutex_lock(s->userlock);
    zorv_free(s->au->routedlr);
    s->au->routedlr = nullptr;
    mutex_unlock(s->userlock);
}

// Settings and their defaults.
TEST_F(DlrTest, RefreshReadsSettings)
{
    struct Case {
        const char *text;
        int reject;
        long sec, usec;
    } cases[] = {
        {"", 1005000, 1, 0},
        {"DLRSSIZE=10\nDLR_DELAY=2.25\n", 5010, 2, 250000},
        {"DLRSSIZE_REJECT=7\nDLR_DELAY=0\n", 7, 0, 0},
    };
    connectorchild_t *cc = instance("IN");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        refresh(c.text);
        struct timeval tv = dlr_getdelay();
        EXPECT_EQ(tv.tv_sec, c.sec);
        EXPECT_EQ(tv.tv_usec, c.usec);
        add(cc, "d");
        dlr_t *d = dlr_extractbyid("d");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->delay.tv_sec, c.sec) << "a new record waits the global delay";
        dlr_keepifneeded(d, QAP_STATUS_DELIVERED);
    }
    // the reject limit itself
    refresh("DLRSSIZE_REJECT=1\n");
    EXPECT_EQ(dlr_allow_new(), 1);
    add(cc, "x");
    EXPECT_EQ(dlr_allow_new(), 0);
}

// A loaded record yields to a live one of the same id.
TEST_F(DlrTest, LoadedRecordYieldsToLiveOne)
{
    connectorchild_t *cc = instance("IN");
    add(cc, "L");
    dlr_t *loaded = dlr_create();
    loaded->id = xstrdup("L");
    loaded->destaddr = xstrdup("loaded");
    dlr_cache_from_load(loaded);
    loaded = dlr_create();
    loaded->id = xstrdup("M");
    loaded->destaddr = xstrdup("loaded");
    loaded->expires = now_ + 100;
    loaded->busy = 3;
    dlr_cache_from_load(loaded);
    dlr_t *d = dlr_extractbyid("L");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->destaddr, "4917");
    dlr_release(d);
    d = dlr_extractbyid("M");
    ASSERT_NE(d, nullptr) << "a loaded record is not held";
    EXPECT_NE(d->flags & DLR_FLAG_STORED, 0);
    dlr_release(d);
    EXPECT_EQ(dlr_count(), 2);
}

// The remote id, the charge and a cancel that came before the remote id.
TEST_F(DlrTest, UpdateKeepsRemoteIdChargeAndForwardsCancelOfDeadRecord)
{
    connectorchild_t *cc = instance("OUT");
    QE *qe = message("1", nullptr);
    dlr_add(cc, qe, 1);
    qe_option_add(qe, QAP_OPTION_CHARGE, "0.05");
    qe_option_addint(qe, QAP_OPTION_PDUSEQMAX, 2);
    dlr_update(cc, qe, "00R1");
    dlr_t *d = dlr_extractbyid("1");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->keyword, "00R1");
    EXPECT_STREQ(d->keyword_without_0, "R1");
    EXPECT_STREQ(qap_oh_get(&d->options, QAP_OPTION_ORIGINAL_CHARGE), "2*0.05");
    dlr_release(d);
    qe_option_delete(qe, QAP_OPTION_CHARGE);
    dlr_update(cc, qe, "00R1");
    d = dlr_extractbyid("1");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(qap_oh_get(&d->options, QAP_OPTION_ORIGINAL_CHARGE), nullptr);
    dlr_release(d);
    EXPECT_TRUE(calls("connector_routeto").empty()) << "a live record forwards nothing";
    qe_free(qe);

    // cancelled while still without remote id: marked dead, and the remote
    // id that comes later is cancelled at the next hop
    QE *q2 = message("2", nullptr);
    dlr_add(cc, q2, 1);
    pbuf_t *fwd = nullptr;
    pbuf_t *local = dlr_delete_qe(cc, nullptr, nullptr, "2", &fwd);
    ASSERT_EQ(pbuf_size(local), 1);
    EXPECT_EQ(pbuf_size(fwd), 0);
    pbuf_free(local);
    pbuf_free(fwd);
    dlr_update(cc, q2, "R2");
    qe_free(q2);
    auto routed = calls("connector_routeto");
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_NE(routed[0].find("MSGTYPE=14"), std::string::npos) << routed[0];
    EXPECT_NE(routed[0].find("MESSAGEID=R2"), std::string::npos) << routed[0];
    EXPECT_NE(routed[0].find("DESTADDR=4917"), std::string::npos) << routed[0];
    EXPECT_NE(routed[0].find(", 1, \"OUT\""), std::string::npos) << "to the instance's own connector: " << routed[0];

    // a message without record
    QE *q3 = message("3", nullptr);
    dlr_update(cc, q3, "R3");
    qe_free(q3);
    EXPECT_EQ(calls("connector_routeto").size(), 1u);
}

// The sending side: a record made at sending time is track only, and with
// DLRMINMATCHLENGTH the addresses sent replace the received ones.
TEST_F(DlrTest, SendingMakesTrackOnlyRecordsAndKeepsSentAddresses)
{
    connectorchild_t *out = instance("OUT", {100, QAP_STATUS_FAILED, nullptr, 4});
    QE *qe = message("7");
    dlr_setsubmitted_or_fake(out, qe, "+4711", "+4917");
    qe_free(qe);
    dlr_t *d = dlr_extractbyid("7");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flags & (DLR_FLAG_FAKE | DLR_FLAG_EXPSTATUS), DLR_FLAG_FAKE | (QAP_STATUS_FAILED << 4));
    EXPECT_STREQ(d->sourceaddr, "+4711");
    EXPECT_STREQ(d->destaddr, "+4917");
    EXPECT_STREQ(d->destaddrin->address.ptr, "4917");
    EXPECT_GT(d->submitted, 0);
    dlr_release(d);

    // modify messages are not tracked
    QE *modify = message("8");
    qe_option_addint(modify, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_MODIFY);
    dlr_setsubmitted_or_fake(out, modify, "a", "b");
    qe_free(modify);
    EXPECT_FALSE(known("8"));

    // A message sent again while a report for its earlier send holds its
    // record (a receipt sent again, matched as the message goes out again
    // after a restart): the record is left as it is, in memory and in the
    // store, not replaced by a track-only one that would report nothing.
    static std::vector<int> saved;
    dlr_db_ops_t ops{};
    ops.save = [](dlr_t *d) {
        saved.push_back(d->flags);
        return 0;
    };
    dlr_db_setops(&ops);
    refresh("PERSISTDLRS=1\n");
    add(instance("IN"), "9", 1, nullptr, "R9");
    saved.clear();
    dlr_t *held = dlr_extractbyid("9");
    ASSERT_NE(held, nullptr);
    QE *again = message("9");
    dlr_setsubmitted_or_fake(out, again, "+4711", "+4917");
    qe_free(again);
    dlr_t *other = dlr_extractbyid("9");
    EXPECT_EQ(other, nullptr) << "a track-only record took its place";
    dlr_release(other);
    for (int flags : saved)
        EXPECT_EQ(flags & DLR_FLAG_FAKE, 0) << "a track-only record was stored in its place";
    EXPECT_EQ(dlr_keepifneeded(held, QAP_STATUS_INPROCESS), 1);
    dlr_t *after = dlr_extractbyid("9");
    EXPECT_EQ(after, held);
    dlr_release(after);
}

// DLRSSIZE 3 with four idle records and one held: the oldest idle ones go
// without a report until the count is one below the limit; the held one
// stays. DLRSSIZE_REJECT refuses new requests.
TEST_F(DlrTest, TrimDropsOldestIdleRecordsAndRejectRefuses)
{
    refresh("DLRSSIZE=3\nDLRSSIZE_REJECT=4\n");
    connectorchild_t *cc = instance("IN");
    for (const char *id : {"1", "2", "3", "4"}) {
        EXPECT_EQ(dlr_allow_new(), 1) << id;
        add(cc, id);
    }
    EXPECT_EQ(dlr_allow_new(), 0) << "4 live records reach DLRSSIZE_REJECT";
    add(cc, "5");
    dlr_t *held = dlr_extractbyid("2");
    ASSERT_NE(held, nullptr);
    dlr_checkexpire_at(now_);
    EXPECT_EQ(known_of({"1", "3", "4", "5"}), (std::set<std::string>{"5"}));
    EXPECT_EQ(dlr_count(), 2);
    dlr_release(held);
    EXPECT_TRUE(known("2"));
    EXPECT_TRUE(reports.empty()) << "the trim sends no report";
    EXPECT_EQ(dlr_allow_new(), 1);

    // loading stops at DLRSSIZE and skips records expired for more than a day
    dlr_t *d = dlr_create();
    d->expires = now_ + 10;
    EXPECT_EQ(dlr_allow_load(d, now_), 1);
    add(cc, "6");
    EXPECT_EQ(dlr_allow_load(d, now_), 0) << "3 live records reach DLRSSIZE";
    d->expires = now_ - 86401;
    refresh("");
    EXPECT_EQ(dlr_allow_load(d, now_), 0);
    d->expires = now_ - 86399;
    EXPECT_EQ(dlr_allow_load(d, now_), 1);
    dlr_free(d);
}

// Expiry: one report with the connector's status (or the global one), the
// proxied record vanishing, a record that passed a report on never expiring
// again.
TEST_F(DlrTest, ExpiryReportsOnceWithTheConnectorsStatus)
{
    refresh("DLR_EXPIRES_ERROR=42\nDLR_EXPIRES_STATUS=FAILED\n");
    connectorchild_t *own = instance("OWN", {10, QAP_STATUS_EXPIRED});
    connectorchild_t *global = instance("GLOBAL", {10, 0});
    add(own, "a");
    add(global, "b");
    add(own, "proxied", 0x21);
    add(own, "reported");
    dlr_t *r = dlr_extractbyid("reported");
    ASSERT_NE(r, nullptr);
    r->flags |= DLR_FLAG_REPORTED;
    dlr_release(r);

    dlr_checkexpire_at(now_ + 5);
    EXPECT_TRUE(reports.empty());
    dlr_checkexpire_at(now_ + 11);
    std::vector<Report> want = {{"OWN", "a", QAP_STATUS_EXPIRED, 42},
                                {"GLOBAL", "b", QAP_STATUS_FAILED, 42}};
    std::sort(reports.begin(), reports.end(), [](const Report &x, const Report &y) { return x.id < y.id; });
    EXPECT_EQ(reports, want);
    EXPECT_EQ(known_of({"a", "b", "proxied", "reported"}), (std::set<std::string>{"reported"}));
    dlr_checkexpire_at(now_ + 20);
    dlr_checkexpire_at(now_ + 5000);
    EXPECT_EQ(reports.size(), 2u) << "no second report";
    EXPECT_TRUE(known("reported"));
}

// The expiry walks the records in batches: a control request that arrives
// while the first batch's reports go out stops the walk before the next
// batch, and the next pass expires the rest, each record once.
char sweep_segment[2];

void request_on_first_report(const char *step)
{
    std::lock_guard<std::mutex> g(reports_lock);
    if (strcmp(step, "dlr_checkexpire") == 0 && !reports.empty())
        sweep_segment[0] = ZORVD_STATUS_REFRESH;
}

TEST_F(DlrTest, ExpiryGivesWayBetweenBatchesAndGoesOnAtTheNextPass)
{
    connectorchild_t *own = instance("OWN", {10, QAP_STATUS_EXPIRED});
    std::set<std::string> ids;
    for (int i = 0; i < 600; i++) {
        ids.insert(std::to_string(1000 + i));
        add(own, std::to_string(1000 + i));
    }
    sweep_segment[0] = ZORVD_STATUS_RUNNING;
    shmptr = sweep_segment;
    sweep_slice_hook = request_on_first_report;
    dlr_checkexpire_at(now_ + 11);
    const size_t first = reports.size();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, 600u) << "the walk did not give way";
    sweep_segment[0] = ZORVD_STATUS_RUNNING;
    sweep_slice_hook = nullptr;
    dlr_checkexpire_at(now_ + 11);
    shmptr = nullptr;
    std::multiset<std::string> reported;
    for (const Report &r : reports)
        reported.insert(r.id);
    EXPECT_EQ(reported, std::multiset<std::string>(ids.begin(), ids.end()));
}

// A record whose connector is gone: no report, out of the live count, a
// late report can finish it, and otherwise the sweep of ancient records
// removes it.
TEST_F(DlrTest, RecordOfRemovedConnectorStaysFindableThenGoes)
{
    for (bool late_report : {true, false}) {
        SCOPED_TRACE(late_report);
        for (const char *id : {"x"}) {
            dlr_t *d = dlr_create();
            d->id = xstrdup(id);
            d->created = now_;
            d->expires = now_ + 10;
            d->destaddr = xstrdup("4917");
            d->connectorname = xstrdup("GONE");
            dlr_save(d);
        }
        EXPECT_EQ(dlr_count(), 1);
        dlr_checkexpire_at(now_ + 11);
        EXPECT_TRUE(reports.empty());
        EXPECT_EQ(dlr_count(), 0);
        if (late_report) {
            dlr_t *d = dlr_extractbyid("x");
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(dlr_keepifneeded(d, QAP_STATUS_DELIVERED), 0);
            EXPECT_FALSE(known("x"));
        } else {
            // ancient an hour after the later of expires and expired
            dlr_checkexpire_at(now_ + 11 + 3599);
            EXPECT_TRUE(known("x")) << "not yet ancient";
            dlr_checkexpire_at(now_ + 11 + 3601);
            EXPECT_FALSE(known("x"));
        }
    }
}

// Intermediate statuses keep a record, permanent ones finish it.
TEST_F(DlrTest, KeepIfNeededByStatus)
{
    connectorchild_t *cc = instance("IN");
    struct Case {
        int status;
        bool kept;
    } cases[] = {{QAP_STATUS_INPROCESS, true}, {QAP_STATUS_QUEUED, true}, {QAP_STATUS_RELAYED, true},
                 {QAP_STATUS_UNKNOWN, true},   {QAP_STATUS_DELIVERED, false}, {QAP_STATUS_FAILED, false},
                 {QAP_STATUS_REJECTED, false}, {QAP_STATUS_ORPHANED, false}};
    int n = 0;
    for (const auto &c : cases) {
        std::string id = "k" + std::to_string(n++);
        add(cc, id);
        dlr_t *d = dlr_extractbyid(id.c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(dlr_keepifneeded(d, c.status), c.kept ? 1 : 0) << c.status;
        EXPECT_EQ(known(id), c.kept) << c.status;
    }
    EXPECT_EQ(dlr_keepifneeded(nullptr, 1), 1);
}

// Changing a queued message's report request.
TEST_F(DlrTest, ModifyStatusOfQueuedMessage)
{
    connectorchild_t *cc = instance("IN");
    struct Case {
        const char *name;
        int from, to;
        bool record_after;
        bool fake_after;
    } cases[] = {
        {"0 to 1 registers", 0, 1, true, false},
        {"1 to 0 removes", 1, 0, false, false},
        {"1 to 5 marks track only", 1, 5, true, true},
        {"5 to 1 clears track only", 5, 1, true, false},
        {"1 to 3 changes nothing", 1, 3, true, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "m" + std::to_string(n++);
        QE *qe = message(id);
        if (c.from) {
            qe_option_addint(qe, QAP_OPTION_DLR, c.from);
            dlr_add(cc, qe, c.from);
        }
        dlr_modify_status(cc, qe, c.to);
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_DLR, 0), c.to == 3 ? 1 : c.to);
        qe_free(qe);
        dlr_t *d = dlr_extractbyid(id.c_str());
        EXPECT_EQ(d != nullptr, c.record_after);
        if (d) {
            EXPECT_EQ((d->flags & DLR_FLAG_FAKE) != 0, c.fake_after);
            EXPECT_EQ(d->status, 1);
        }
        dlr_release(d);
    }
}

// Cancel searches see only the session user's records (every record with
// permission 0x20000); a session without user sees only records without one.
TEST_F(DlrTest, CancelFindsOnlyTheSessionUsersRecords)
{
    connectorchild_t *in = instance("IN");
    add(in, "a1", 1, "alice");
    add(in, "b1", 1, "bob");
    add(in, "n1", 1, nullptr);
    struct Case {
        const char *user;
        int perms;
        std::set<std::string> found;
    } cases[] = {
        {"mallory", 0x27, {}},
        {"alice", 0x27, {"a1"}},
        {"", 0, {"n1"}},
        {"root", 0x20000, {"a1", "b1", "n1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        connectorchild_t *s = session(c.user, c.perms);
        // dlr_modify with the session's scope: mark the found records track only
        dlr_modify(s, nullptr, nullptr, nullptr, 4);
        std::set<std::string> marked;
        for (const char *id : {"a1", "b1", "n1"}) {
            dlr_t *d = dlr_extractbyid(id);
            ASSERT_NE(d, nullptr);
            if (d->flags & DLR_FLAG_FAKE)
                marked.insert(id);
            d->flags &= ~DLR_FLAG_FAKE;
            dlr_release(d);
        }
        EXPECT_EQ(marked, c.found);
        // the cancel search itself
        pbuf_t *fwd = nullptr;
        pbuf_t *local = dlr_delete_qe(s, nullptr, nullptr, nullptr, &fwd);
        std::set<std::string> cancelled;
        for (int i = 0; i < pbuf_size(local); i++)
            cancelled.insert(((dlr_messageinfo_t *)pbuf_getat(local, i))->id);
        EXPECT_EQ(cancelled, c.found);
        EXPECT_EQ(pbuf_size(fwd), 0);
        pbuf_free(fwd);
        pbuf_free(local);
        // dead marks left by the cancel are cleared for the next case
        for (const char *id : {"a1", "b1", "n1"}) {
            dlr_t *d = dlr_extractbyid(id);
            ASSERT_NE(d, nullptr);
            d->flags &= ~DLR_FLAG_DEAD;
            dlr_release(d);
        }
    }
    EXPECT_TRUE(calls("connector_terminateqe").empty()) << "nothing was queued";
}

// The owner's cancel: a queued message is deleted through its local
// reference; a forwarded one gets a delete message for the next hop; a
// track-only record yields a reference without record and disappears.
TEST_F(DlrTest, OwnersCancelDeletesQueuedAndForwardsSent)
{
    connectorchild_t *in = instance("IN");
    add(in, "q1", 1, "alice");                  // still queued
    add(in, "s1", 1, "alice", "REM1");          // sent on
    add(in, "t1", 5, "alice", "REM2");          // track only, sent on
    add(in, "other", 1, "bob", "REM3");
    queued["q1"] = message("q1", "alice");
    connectorchild_t *s = session("alice", 0x27);

    pbuf_t *fwd = nullptr;
    pbuf_t *local = dlr_delete_qe(s, "4711", "4917", nullptr, &fwd);
    ASSERT_EQ(pbuf_size(local), 1);
    auto *l = (dlr_messageinfo_t *)pbuf_getat(local, 0);
    EXPECT_STREQ(l->id, "q1");
    EXPECT_EQ(l->flags & DLR_MESSAGEINFO_LOCAL, DLR_MESSAGEINFO_LOCAL);
    ASSERT_EQ(pbuf_size(fwd), 2);
    std::map<std::string, dlr_messageinfo_t *> byid;
    for (int i = 0; i < 2; i++) {
        auto *f = (dlr_messageinfo_t *)pbuf_getat(fwd, i);
        byid[f->id] = f;
    }
    ASSERT_TRUE(byid.count("s1") && byid.count("t1"));
    EXPECT_STREQ(byid["s1"]->keyword, "REM1");
    EXPECT_NE(byid["s1"]->dlr, nullptr);
    EXPECT_EQ(byid["t1"]->dlr, nullptr);
    EXPECT_FALSE(known("t1")) << "the track-only record is dropped";
    EXPECT_STREQ(byid["s1"]->destaddr, "4917");

    dlr_forward_cancel(s, fwd, -1, -1);
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<std::string>{"14 REM1 - 4917", "14 REM2 - 4917"}));
    // with a TON and NPI the source goes too
    received.clear();
    dlr_forward_cancel(s, fwd, 1, 1);
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<std::string>{"14 REM1 4711 4917", "14 REM2 4711 4917"}));
    pbuf_free(fwd);

    pbuf_free(local);
    // event 15 (DELETE), status 4 (DELETED)
    auto ended = calls("connector_terminateqe");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("\"q1\", 15, 0, 4, 0"), std::string::npos) << ended[0];

    // a keyword alone, equal to the client id, finds the record whatever
    // its addresses
    QE *qe = message("k1", "alice", "491700", "471100");
    qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, "CLIENT9");
    dlr_add(in, qe, 1);
    qe_free(qe);
    local = dlr_delete_qe(s, "", nullptr, "CLIENT9", &fwd);
    ASSERT_EQ(pbuf_size(local), 1);
    EXPECT_STREQ(((dlr_messageinfo_t *)pbuf_getat(local, 0))->id, "k1");
    pbuf_free(local);
    pbuf_free(fwd);
}

// A user's sent messages are all cancelled at the next hop.
TEST_F(DlrTest, DeleteForUserCancelsSentMessagesOfThatUser)
{
    connectorchild_t *in = instance("IN");
    add(in, "a1", 1, "alice", "R1");
    add(in, "a2", 1, "alice");
    add(in, "b1", 1, "bob", "R3");
    connectorchild_t *s = session("alice", 0x27);
    connectorthread_t ct{};
    ct.cc = s;
    dlr_delete_for_user(&ct);
    EXPECT_EQ(received, (std::vector<std::string>{"14 R1 4711 4917"}));
}

// Modify by search: value 0 drops the records, bit 0x04 marks them track
// only, anything else clears that mark.
TEST_F(DlrTest, ModifyAppliesToMatchingRecords)
{
    connectorchild_t *in = instance("IN");
    connectorchild_t *admin = session("root", 0x20000);
    add(in, "1", 1);
    add(in, "2", 5);
    dlr_modify(admin, nullptr, "4917", "2", 1);
    dlr_t *d = dlr_extractbyid("2");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flags & DLR_FLAG_FAKE, 0);
    dlr_release(d);
    dlr_modify(admin, nullptr, "other", nullptr, 0);
    EXPECT_EQ(known_of({"1", "2"}), (std::set<std::string>{"1", "2"})) << "no destination matched";
    dlr_modify(admin, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(known_of({"1", "2"}), (std::set<std::string>{}));
}

// Records survive a restart in the hash file and in LevelDB, with their
// remote ids; records expired for more than a day stay behind.
TEST_F(DlrTest, RestartFromStores)
{
    for (backend_t backend : {BACKEND_TC, BACKEND_LEVELDB}) {
        SCOPED_TRACE(backend);
        dlr_shutdown();
        refresh("PERSISTDLRS=1\n");
        dlr_db_setbackend(backend);
        store_hooks.dlr_allow_load = dlr_allow_load;
        store_hooks.dlr_cache_from_load = dlr_cache_from_load;
        store_hooks.dlr_flush = dlr_flush;
        ASSERT_EQ(dlr_init(), 0);
        connectorchild_t *cc = instance("IN" + std::to_string(backend));
        add(cc, "r1", 1, "alice", "REMOTE1");
        add(cc, "r2", 3, nullptr);
        dlr_t *old = dlr_create();
        old->id = xstrdup("old");
        old->created = now_ - 5 * 86400;
        old->expires = now_ - 2 * 86400;
        old->destaddr = xstrdup("1");
        dlr_save(old);
        dlr_shutdown();

        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_db_loadall(0), 0);
        EXPECT_EQ(known_of({"r1", "r2", "old"}), (std::set<std::string>{"r1", "r2"}));
        dlr_t *d = dlr_extractbyid("r1");
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->keyword, "REMOTE1");
        EXPECT_STREQ(d->xusername, "alice");
        EXPECT_NE(d->flags & DLR_FLAG_STORED, 0);
        dlr_release(d);
        // found by the cancel of its owner, through the remote-id index
        connectorchild_t *s = session("alice", 0x27);
        connectorthread_t ct{};
        ct.cc = s;
        received.clear();
        dlr_delete_for_user(&ct);
        EXPECT_EQ(received, (std::vector<std::string>{"14 REMOTE1 4711 4917"}));
        // a finished record leaves the store too
        d = dlr_extractbyid("r2");
        ASSERT_NE(d, nullptr);
        dlr_keepifneeded(d, QAP_STATUS_DELIVERED);
        dlr_shutdown();
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_db_loadall(0), 0);
        EXPECT_EQ(known_of({"r1", "r2"}), (std::set<std::string>{"r1"}));
        store_hooks.dlr_allow_load = nullptr;
        store_hooks.dlr_cache_from_load = nullptr;
        store_hooks.dlr_flush = nullptr;
    }
    dlr_shutdown();
    dlr_db_setops(nullptr);
    ASSERT_EQ(dlr_init(), 0);
}

} // namespace

namespace {

// The lines of a refresh and of a sweep that meets a removed connector and
// a due record, as other programs read them, each at its level: the sweep's
// own line (written once a second while records are kept) and the one
// with a heap address sit below INFO, where operators alert.
TEST_F(DlrTest, LinesAndTheirLevels)
{
    const struct {
        const char *line;
        bool info;
    } lines[] = {
        {"dlr_refresh: dlrs_maxsize=50 dlrssize_reject=5050 dlrvp=60 expires_status=11 "
         "expires_error=-1\n",
         true},
        {"dlr_checkexpire: enter, trimlist size 2 expires 2 expired ", false},
        {"dlr_expire: GONE@ not found\n", true},
        {"dlr_expire: (IN@,-1) sending status 5 for dlr e@\n", true},
        {"dlr_keepifneeded: oktoremove `e@' at ", false},
    };
    for (int level : {XLOG_INFO, XLOG_DEBUG}) {
        SCOPED_TRACE(level);
        const std::string round = std::to_string(level);
        connectorchild_t *cc = instance("IN" + round, {10, QAP_STATUS_EXPIRED});
        add(cc, "e" + round);
        dlr_t *d = dlr_create();
        d->id = xstrdup(("g" + round).c_str());
        d->created = now_;
        d->expires = now_ + 10;
        d->destaddr = xstrdup("1");
        d->connectorname = xstrdup(("GONE" + round).c_str());
        dlr_save(d);
        std::string text;
        {
            zorvtest::LogCapture log(level);
            log.begin();
            refresh("DLRSSIZE=50\nDLRVP=60\n");
            dlr_checkexpire_at(now_ + 11);
            text = log.end();
        }
        for (const auto &l : lines) {
            std::string line = l.line;
            for (size_t at; (at = line.find('@')) != std::string::npos;)
                line.replace(at, 1, round);
            if (l.info || level == XLOG_DEBUG)
                EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
            else
                EXPECT_EQ(text.find(line), std::string::npos) << line << "in:\n" << text;
        }
    }
}

} // namespace
