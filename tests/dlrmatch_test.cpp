// zorv-real: dlr
// zorv-wrap: connector_handle_received connector_terminateqe connector_queue_extractid_anywhere dlr_send2
// Incoming delivery reports finding their records: remote ids with leading
// zeros and as integers, the destination deciding among records of one
// remote id, stripped ids, the error text as buffered status, part ids,
// held records, the address-only mode, the failover connector, and the
// records a peer that is no next hop may report on.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "connector.h"
#include "currentconf.h"
#include "dlr-db.h"
#include "dlr.h"
#include "job.h"
#include "merge.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "tcdriver.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

// what the report builder was handed: the record's id ("-" none) and the
// report's buffered status
struct Built {
    std::string id;
    int buffered;
    bool operator==(const Built &o) const { return id == o.id && buffered == o.buffered; }
};
std::vector<Built> built;
std::vector<std::string> received;

} // namespace

extern "C" {
int __wrap_dlr_send2(struct connectorchild_t *, dlr_t *dlr, const char *, const char *, dlrinfo_t *info,
                     qeid_t *)
{
    built.push_back({dlr ? dlr->id : "-", info->bufferedstatus});
    if (!dlr)
        return 0;
    dlr_keepifneeded(dlr, info->status);
    return 1;
}
int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *)
{
    received.push_back(qe->id_s);
    qe_free(qe);
    return 0;
}
QE *__wrap_connector_queue_extractid_anywhere(const char *, const char *, int, int *status,
                                              connector_t **target, const char *)
{
    if (target)
        *target = nullptr;
    if (status)
        *status = 7;
    return nullptr;
}
} // extern "C"

namespace {

using zorvtest::neighbours;

struct Settings {
    int minmatch = 0;
    int idstrip = 0;
    bool hex = false;
    bool ignorekeyword = false;
    const char *failover = nullptr;
    std::vector<std::pair<int, int>> errormap;
};

struct Record {
    const char *id, *keyword, *destaddr, *sourceaddr;
};

struct Report {
    const char *keyword = nullptr;
    const char *destaddr = nullptr;
    const char *sourceaddr = nullptr;
    int status = QAP_STATUS_DELIVERED;
    const char *err = nullptr;
    const char *infotext = nullptr;
    const char *partid = nullptr;
};

class DlrMatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvtest::register_lists_and_options();
        neighbours().reset();
        connector_init();
        zorvtest::set_spooldir(spool_.path());
        dlr_db_setops(nullptr);
        {
            zorvtest::CurrentConfig conf("");
            dlr_refresh(nullptr);
        }
        ASSERT_EQ(dlr_init(), 0);
        built.clear();
        received.clear();
    }
    void TearDown() override
    {
        dlr_shutdown();
        dlr_db_setbackend(BACKEND_TC);
        dlr_db_setops(nullptr);
        zorvtest::release_connectors();
        zorvtest::set_spooldir("");
    }
    connectorchild_t *instance(const Settings &s)
    {
        // a centre's connector: its reports may name any record
        connector_t *c = connector_create(("OUT" + std::to_string(n_++)).c_str());
        c->type = CONNECTOR_TYPE_OUTGOING;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        d->dlrminmatchlength = s.minmatch;
        d->dlr_idstrip = s.idstrip;
        if (s.failover)
            d->dlr_failover = xstrdup(s.failover);
        if (!s.errormap.empty()) {
            d->errorcode_map = map_create(MAP_INT);
            for (auto &p : s.errormap)
                map_add(d->errorcode_map, p.first, p.second);
        }
        connector_conf_publish(c);
        if (s.hex)
            connector_setflags(c, 1, CONN_F2_DLR_ERR_HEX);
        if (s.ignorekeyword)
            connector_setflags(c, 0, CONN_F_DLRIGNOREKEYWORD);
        return connector_createchild(c);
    }
    static void add(const Record &r)
    {
        dlr_t *d = dlr_create();
        d->id = xstrdup(r.id);
        d->expires = xgetsecs2("test") + 3600;
        if (r.keyword)
            dlr_set_keyword(d, r.keyword);
        if (r.destaddr)
            d->destaddr = xstrdup(r.destaddr);
        if (r.sourceaddr)
            d->sourceaddr = xstrdup(r.sourceaddr);
        dlr_save(d);
    }
    static int send(connectorchild_t *cc, const Report &r, QE *carried = nullptr,
                    bool injected = false)
    {
        dlrinfo_t *info = dlrinfo_create();
        info->status = r.status;
        if (r.keyword)
            vbuf_append(&info->keyword, r.keyword);
        if (r.err)
            vbuf_append(&info->err, r.err);
        if (r.infotext)
            vbuf_append(&info->infotext, r.infotext);
        if (r.partid)
            vbuf_append(&info->part_id, r.partid);
        info->qe = carried;
        return injected ? dlr_inject_and_send(cc, r.sourceaddr, r.destaddr, info, nullptr)
                        : dlr_extract_and_send(cc, r.sourceaddr, r.destaddr, info, nullptr);
    }
    zorvtest::TempDir spool_;
    int n_ = 0;
};

// The records of remote ids 42 (to 315) and 0042 (to 999) share one list;
// which record a report finds, or "-" for none and "" when the report was
// dropped before the search.
TEST_F(DlrMatchTest, FindsTheRecordOfAReport)
{
    const std::vector<Record> records = {
        {"a", "42", "315", nullptr},  {"b", "0042", "999", nullptr},
        {"z", "000", "1", nullptr},   {"n", "123", "1", nullptr},
        {"p1", "P", "1", nullptr},
    };
    struct Case {
        const char *what;
        Settings s;
        Report r;
        const char *found; // "" : the builder is not called
        int rc;
    } cases[] = {
        {"first in list order without a minimum", {}, {.keyword = "042", .destaddr = "1"}, "a", 1},
        {"exact destination", {.minmatch = 3}, {.keyword = "42", .destaddr = "999"}, "b", 1},
        {"three trailing characters", {.minmatch = 3}, {.keyword = "42", .destaddr = "6999"}, "b", 1},
        {"too few trailing characters", {.minmatch = 3}, {.keyword = "42", .destaddr = "6998"}, "-", 0},
        {"all zeros match nothing", {}, {.keyword = "000"}, "-", 0},
        {"stripped id", {.idstrip = 3}, {.keyword = "ABC123"}, "n", 1},
        {"id not longer than the strip", {.idstrip = 3}, {.keyword = "ABC"}, "", 0},
        {"part id before remote id", {}, {.keyword = "42", .partid = "p1"}, "p1", 1},
        {"neither remote id nor part id", {}, {.destaddr = "315"}, "", 0},
        {"address-only mode needs an id", {.ignorekeyword = true}, {.destaddr = "315", .sourceaddr = "1"}, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dlr_shutdown();
        ASSERT_EQ(dlr_init(), 0);
        for (const auto &r : records)
            add(r);
        built.clear();
        connectorchild_t *cc = instance(c.s);
        EXPECT_EQ(send(cc, c.r), c.rc);
        if (*c.found)
            EXPECT_EQ(built, (std::vector<Built>{{c.found, -1}}));
        else
            EXPECT_TRUE(built.empty());
    }
}

// The address-only mode compares the addresses of every record with a
// remote id, the source first.
TEST_F(DlrMatchTest, AddressOnlyMode)
{
    add({"x", "A1", "4917", "100"});
    add({"y", "A2", "4917", "200"});
    add({"none", nullptr, "4917", "200"});
    connectorchild_t *cc = instance({.minmatch = 2, .ignorekeyword = true});
    EXPECT_EQ(send(cc, {.keyword = "ZZ", .destaddr = "4917", .sourceaddr = "200"}), 1);
    EXPECT_EQ(send(cc, {.keyword = "ZZ", .destaddr = "004917", .sourceaddr = "9100"}), 1);
    EXPECT_EQ(send(cc, {.keyword = "ZZ", .destaddr = "4917", .sourceaddr = "300"}), 0);
    EXPECT_EQ(built, (std::vector<Built>{{"y", -1}, {"x", -1}, {"-", -1}}));
}

// The error text becomes the buffered status through ERRORCODE_MAP.
TEST_F(DlrMatchTest, ErrorTextToBufferedStatus)
{
    struct Case {
        const char *what;
        bool hex;
        Report r;
        int buffered;
    } cases[] = {
        {"hexadecimal", true, {.err = "0x1A"}, 77},
        {"decimal reads only the 0", false, {.err = "0x1A"}, -1},
        {"000 of a failure takes the info text", false,
         {.status = QAP_STATUS_FAILED, .err = "000", .infotext = "34"}, 34},
        {"000 of a delivery stays 0", false,
         {.status = QAP_STATUS_DELIVERED, .err = "000", .infotext = "34"}, -1},
        {"out of range is ignored", false, {.err = "99999999999999999999999"}, -1},
        {"not a number", false, {.err = "abc"}, -1},
        {"mapped decimal", false, {.err = "26"}, 77},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        add({"r", "9", nullptr, nullptr});
        built.clear();
        Report r = c.r;
        r.keyword = "9";
        connectorchild_t *cc = instance({.hex = c.hex, .errormap = {{26, 77}}});
        send(cc, r);
        EXPECT_EQ(built, (std::vector<Built>{{"r", c.buffered}}));
    }
}

// A record held past the search's wait (a second) leaves a second report
// unmatched (on a road that cannot ask the peer to send it again); an
// unmatched report goes to the failover connector as a tunnelled report, or
// is dropped when no connector has that name; a message an unmatched
// report carries is received as an ordinary message.
TEST_F(DlrMatchTest, HeldRecordsAndFailover)
{
    connector_t *fo = connector_create("FO");
    fo->type = CONNECTOR_TYPE_INCOMING;
    connector_add(fo);
    add({"h", "77", nullptr, nullptr});
    dlr_t *held = dlr_extractbyid("h");
    ASSERT_NE(held, nullptr);

    connectorchild_t *plain = instance({});
    QE *carried = qe_create();
    snprintf(carried->id_s, sizeof carried->id_s, "%s", "carried");
    EXPECT_EQ(send(plain, {.keyword = "77"}, carried), 0);
    EXPECT_EQ(built, (std::vector<Built>{{"-", -1}}));
    EXPECT_EQ(received, (std::vector<std::string>{"carried"}));

    built.clear();
    connectorchild_t *cc = instance({.failover = "FO"});
    EXPECT_EQ(send(cc, {.keyword = "77", .destaddr = "4917", .status = 3, .err = "5"}), 1);
    EXPECT_TRUE(built.empty());
    auto calls = neighbours().calls("connector_routeto");
    ASSERT_EQ(calls.size(), 1u);
    const std::string &a = calls[0].args;
    EXPECT_NE(a.find("FO"), std::string::npos) << a;
    for (const char *opt : {"MSGTYPE=20", "MESSAGEIDIN=77", "STATUS=3", "DESTADDR=4917",
                            "BUFFEREDSTATUS=5"})
        EXPECT_NE(a.find(opt), std::string::npos) << opt << " in " << a;
    EXPECT_EQ(a.find("SOURCEADDR="), std::string::npos) << a;

    connectorchild_t *lost = instance({.failover = "NOPE"});
    EXPECT_EQ(send(lost, {.keyword = "77"}), 0);
    EXPECT_EQ(neighbours().calls("connector_routeto").size(), 1u);
    dlr_release(held);
    // released, it is found again
    EXPECT_EQ(send(plain, {.keyword = "77"}), 1);
}

// A report submitted as a message and the REJECTED report of a merged
// message's part reach their records.
TEST_F(DlrMatchTest, SubmittedAndRejectedPartReports)
{
    add({"orig", "42", nullptr, nullptr});
    add({"part", "P9", nullptr, nullptr});
    connectorchild_t *cc = instance({.errormap = {{26, 77}}});
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_ORIGID, "42");
    qe_option_add(qe, QAP_OPTION_MESSAGESTATE, qap_getstatusstr(QAP_STATUS_FAILED));
    qe_option_add(qe, QAP_OPTION_MESSAGE_ERROR, "26");
    EXPECT_EQ(inject_dlr(cc, qe, -1, nullptr), 1);
    qe_free(qe);
    merge_report_rejected(cc, "part", 13);
    EXPECT_EQ(built, (std::vector<Built>{{"orig", 77}, {"part", 13}}));
}

// A peer that is no next hop of the gateway reports only what its own road
// took: a client of an INCOMING connector, whatever its protocol, only
// messages delivered over that connector to its own account, a push peer
// only pushes, a mail peer only mails sent with DSN. The next hops' own
// reports (a centre of an OUTGOING connector) match any record but the ids
// clients gave, and a record stored before the note existed matches no
// receipt from those roads but theirs. An injected report matches any.
TEST_F(DlrMatchTest, ReceiptsFromPeersMatchOnlyTheirOwnRoad)
{
    auto peer = [&](const char *name, int type, protocol_t protocol, int flags0,
                    const char *user, int idstrip = 0) {
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = protocol;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        d->dlr_idstrip = idstrip;
        connector_conf_publish(c);
        if (flags0)
            connector_setflags(c, 0, flags0);
        connectorchild_t *cc = connector_createchild(c);
        if (user)
            cc->username = xstrdup(user);
        return cc;
    };
    const int in = CONNECTOR_TYPE_INCOMING, out = CONNECTOR_TYPE_OUTGOING;
    connectorchild_t *centre = peer("C", out, PROTOCOL_SMPP, 0, nullptr);
    connectorchild_t *bob = peer("IN", in, PROTOCOL_SMPP, 0, "bob");
    connectorchild_t *alice = connector_createchild(bob->connector);
    alice->username = xstrdup("alice");
    connectorchild_t *bob2 = peer("IN2", in, PROTOCOL_SMPP, 0, "bob");
    connectorchild_t *bob_ucp = peer("UIN", in, PROTOCOL_UCP, 0, "bob");
    connectorchild_t *bob_cimd2 = peer("CIN", in, PROTOCOL_CIMD2, 0, "bob");
    connectorchild_t *bob_ois = peer("OIN", in, PROTOCOL_OIS, 0, "bob");
    connectorchild_t *bob_mm1 = peer("MIN", in, PROTOCOL_MM1, 0, "bob");
    connectorchild_t *bob_http = peer("HIN", in, PROTOCOL_HTTP, 0, "bob");
    connectorchild_t *centre2 = peer("C2", out, PROTOCOL_CIMD2, 0, nullptr);
    connectorchild_t *push = peer("PUSH", out, PROTOCOL_PAP, 0, nullptr);
    connectorchild_t *pap_in = peer("PAPIN", in, PROTOCOL_PAP, 0, nullptr);
    connectorchild_t *mail = peer("MAIL", out, PROTOCOL_SMTP, CONN_F_DSN, nullptr);
    connectorchild_t *plain_mail = peer("PLAIN", out, PROTOCOL_SMTP, 0, nullptr);
    connectorchild_t *smtp_in = peer("SMTPIN", in, PROTOCOL_SMTP, 0, nullptr, 2);

    // record id, the instance that accepted it (none: stored before the
    // note), the id it was accepted under
    const struct {
        const char *id;
        connectorchild_t *by;
        const char *remote;
    } taken[] = {
        {"alices", centre, "777"}, {"tobob", bob, "55"},       {"pushed", push, "push1"},
        {"mailed", mail, "5001"},  {"plainmail", plain_mail, "5002"}, {"old", nullptr, "888"},
    };
    struct Case {
        const char *what;
        connectorchild_t *cc;
        const char *keyword;
        const char *found;
        bool injected = false;
    } cases[] = {
        {"bob names the centre's id of alice's message", bob, "777", "-"},
        {"and again over UCP", bob_ucp, "777", "-"},
        {"over CIMD2", bob_cimd2, "777", "-"},
        {"over OIS", bob_ois, "777", "-"},
        {"over MM1", bob_mm1, "777", "-"},
        {"over HTTP", bob_http, "777", "-"},
        {"a report without a connector", nullptr, "777", "-"},
        {"the centre's own receipt", centre, "777", "alices"},
        {"another centre's", centre2, "777", "alices"},
        {"bob confirms what he was given", bob, "55", "tobob"},
        {"another account of the connector", alice, "55", "-"},
        {"the account on another connector", bob2, "55", "-"},
        {"a centre names the id bob gave", centre, "55", "-"},
        {"a record stored before the note", bob, "888", "-"},
        {"the centre still reports it", centre, "888", "old"},
        {"a push's result notification", pap_in, "push1", "pushed"},
        {"a notification naming a centre's id", pap_in, "777", "-"},
        {"a delivery status mail of a DSN mail", smtp_in, "QE5001", "mailed"},
        {"of a mail sent without DSN", smtp_in, "QE5002", "-"},
        {"naming QE and the id of a message sent over SMPP", smtp_in, "QE777", "-"},
        {"a report injected on bob's connector", bob, "777", "alices", true},
        {"injected naming the id bob gave", bob_http, "55", "tobob", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dlr_shutdown();
        ASSERT_EQ(dlr_init(), 0);
        for (const auto &t : taken) {
            add({t.id, t.remote, "4917", "100"});
            if (t.by) {
                QE *qe = qe_create();
                snprintf(qe->id_s, sizeof qe->id_s, "%s", t.id);
                dlr_update(t.by, qe, t.remote);
                qe_free(qe);
            }
        }
        built.clear();
        EXPECT_EQ(send(c.cc, {.keyword = c.keyword}, nullptr, c.injected), *c.found == '-' ? 0 : 1);
        EXPECT_EQ(built, (std::vector<Built>{{c.found, -1}}));
    }
}

// The trailing characters two addresses share.
TEST(DlrMatchEnd, Counts)
{
    struct {
        const char *a, *b;
        int n;
    } cases[] = {{"315", "315", 3}, {"6999", "999", 3}, {"6998", "999", 0},
                 {"", "1", 0},      {"12", "912", 2},   {"abc", "xbc", 2}};
    for (auto &c : cases)
        EXPECT_EQ(dlr_matchend(c.a, c.b), c.n) << c.a << " " << c.b;
}

} // namespace
