// What a UCP session makes of its peer's operations, over a loopback
// connection: a peer writes raw frames and the entry handed to reception,
// the report handed to the matcher or the message changed by a modify is
// checked with the answer the peer reads. Submissions: the alphanumeric
// source, the notification request and its dynamic report route, the
// validity, the XSer elements and a broken one, empty texts, refused
// addresses, a plugin's refusal, a peer's inquiry answer (57), distinct
// stamps for one destination, a relayed session answered by its partner's
// result; a centre's report with
// its delivery date; modify: its refusals, a found message re-queued with
// its new validity, another user's message left alone, a message sent on
// modified at the next hop; inquiry and delete: the answer messages for
// messages held here and the requests sent on, whose answers (given on
// another thread) complete the result; refused addresses of either.
// Results given on other threads for a session that ended are kept off the
// instance's next session.
// zorv-real: ucp
// zorv-wrap: connector_handle_received dlr_extract_and_send connector_find_qe connector_addqe
// zorv-wrap: connector_havepermission kwstore_query connector_routeto kwstore_get
// zorv-wrap: connector_getmyproxycc connector_plugin security_docheck connector_logout
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorthread.h"
#include "deadline.h"
#include "dlrtype.h"
#include "io.h"
#include "logtest.h"
#include "kwstoretype.h"
#include "memory.h"
#include "pbuf.h"
#include "neighbours.h"
#include "plugin.h"
#include "plugintype.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "scts-db.h"
#include "tcppair.h"
#include "testutil.h"
#include "ucp-in.h"
#include "ucp-op.h"
#include "ucp.h"
#include "ucpwire.h"
#include "util.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::UcpFrame;
using zorvtest::ucp_frame;

namespace {

// entries reception took (owned here)
std::vector<QE *> g_received;
struct Report {
    int status;
    std::string keyword, err, source, dest;
    time_t ddate;
};
std::vector<Report> g_reports;
// what the modify's search is given and finds
QE *g_queued = nullptr;
std::string g_match;
int g_find_calls = 0;
std::vector<QE *> g_requeued;
bool g_admin = false;
// what the keyword store holds for an inquiry or delete: the ids of
// messages held here, and references (client's id, next hop's id) of
// messages sent on; every query it is asked
std::vector<std::string> g_kw_local;
std::vector<std::pair<std::string, std::string>> g_kw_forwarded;
std::vector<std::string> g_kw_queries;
// a message sent on, as the keyword store keeps it (next hop's id; none
// when empty)
std::string g_kw_out;
// the answer messages routed back: "MSGTYPE|body"
std::vector<std::string> g_routed;
// a relayed session and its partner, each the other's (none when unset)
connectorchild_t *g_relayed = nullptr;
connectorchild_t *g_partner = nullptr;
// what the receive plugins answer: their result and error message
int g_plugin_rc = 0;
std::string g_plugin_text;
// addresses the access lists refuse
std::vector<std::string> g_refused;
// the report matcher sets the notification aside: it keeps the hook that
// acknowledges it once settled, and the session's result waits
bool g_set_aside = false;
struct Later {
    dlr_later_t later = nullptr;
    void *arg = nullptr;
    void (*free)(void *) = nullptr;
};
Later g_later;
// run by a session's close after it dropped the pending writes, before the
// session is idle (the log-out of its user lies in between)
std::function<void()> g_in_close;

std::string str(const char *s)
{
    return s ? s : "";
}

std::string text(const vbuf_t &v)
{
    return v.ptr ? std::string(v.ptr, v.len) : std::string();
}

} // namespace

extern "C" {

int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *id)
{
    g_received.push_back(qe);
    if (id)
        *id = qeid_t{};
    return 0;
}

int __wrap_dlr_extract_and_send(connectorchild_t *, const char *source, const char *dest,
                                dlrinfo_t *info, qeid_t *)
{
    g_reports.push_back(
        Report{info->status, text(info->keyword), text(info->err), str(source), str(dest), info->ddate});
    if (g_set_aside && info->later) {
        g_later = {info->later, info->later_arg, info->later_free};
        info->later_arg = nullptr;
        if (info->delayed)
            *info->delayed = 1;
    }
    dlrinfo_free(info);
    return 0;
}

QE *__wrap_connector_find_qe(qe_match_t *match)
{
    g_find_calls++;
    g_match = str(match->ac) + "|" + str(match->dest) + "|" + str(match->id) + "|" +
              str(match->source) + "|" + text(match->username);
    QE *qe = g_queued;
    g_queued = nullptr;
    match->qe = qe;
    match->target = nullptr;
    return qe;
}

int __wrap_connector_addqe(connector_t *, QE *qe)
{
    g_requeued.push_back(qe);
    return 0;
}

pbuf_t *__wrap_kwstore_query(connectorchild_t *, const char *source, const char *dest,
                             const char *kw, pbuf_t **forwarded, int deleteit)
{
    g_kw_queries.push_back(str(source) + "|" + str(dest) + "|" + str(kw) + "|" +
                           std::to_string(deleteit));
    pbuf_t *local = nullptr;
    if (!g_kw_local.empty()) {
        local = pbuf_create(4, 4, zorv_free);
        for (auto &id : g_kw_local)
            pbuf_append(local, xstrdup(id.c_str()));
    }
    if (forwarded && !g_kw_forwarded.empty()) {
        *forwarded = pbuf_create(4, 4, dlr_messageinfo_free);
        for (auto &ref : g_kw_forwarded)
            pbuf_append(*forwarded,
                        dlr_messageinfo_create(ref.first.c_str(), ref.second.c_str()));
    }
    return local;
}

pbuf_t *__wrap_kwstore_get(connectorchild_t *, const char *, const char *, const char *kw)
{
    if (g_kw_out.empty())
        return nullptr;
    pbuf_t *list = pbuf_create(1, 1, kwentry_free);
    kwentry_t *e = kwentry_create();
    e->kw = xstrdup(str(kw).c_str());
    e->kw_out = xstrdup(g_kw_out.c_str());
    e->dlr = 0;
    pbuf_append(list, e);
    return list;
}

int __wrap_connector_routeto(connectorchild_t *, QE *qe, int, connector_t *, qeid_t *)
{
    g_routed.push_back(std::to_string(qe_option_getint(qe, QAP_OPTION_MSGTYPE, -1)) + "|" +
                       str(qe_option_get(qe, QAP_OPTION_MESSAGE)));
    qe_free(qe);
    return 0;
}

int __wrap_connector_havepermission(connectorchild_t *, int)
{
    return g_admin ? 1 : 0;
}

connectorchild_t *__wrap_connector_getmyproxycc(connectorchild_t *cc)
{
    if (cc && cc == g_relayed)
        return g_partner;
    if (cc && cc == g_partner)
        return g_relayed;
    return nullptr;
}

int __wrap_connector_plugin(connectorchild_t *, int function, QE *, pluginresponse_t **responsep)
{
    if (function != PLUGIN_FUNC_BEFORE_RECEIVE || g_plugin_rc == 0)
        return 0;
    if (responsep) {
        pluginresponse_t *r = (pluginresponse_t *)zorv_calloc(1, sizeof *r);
        r->result = g_plugin_rc;
        r->errormessage = xstrdup(g_plugin_text.c_str());
        *responsep = r;
    }
    return g_plugin_rc;
}

void __real_connector_logout(connectorchild_t *cc);
void __wrap_connector_logout(connectorchild_t *cc)
{
    std::function<void()> f;
    f.swap(g_in_close);
    if (f)
        f();
    __real_connector_logout(cc);
}

int __real_security_docheck(connectorchild_t *cc, const char *address, int usertype);
int __wrap_security_docheck(connectorchild_t *cc, const char *address, int usertype)
{
    for (auto &a : g_refused)
        if (address && a == address)
            return 3;
    return __real_security_docheck(cc, address, usertype);
}

} // extern "C"

namespace {

// the 33 positions of a 5x operation, the given ones set
std::vector<std::string> op5x(std::vector<std::pair<int, std::string>> set)
{
    std::vector<std::string> f(33);
    for (auto &p : set)
        f[(size_t)p.first] = p.second;
    return f;
}

// positions in a 5x operation
enum {
    ADC = 0, OADC = 1, AC = 2, NRQ = 3, NADC = 4, NT = 5, NPID = 6, LRQ = 7, LRAD = 8,
    LPID = 9, DD = 10, DDT = 11, VP = 12, SCTS = 14, DST = 15, RSN = 16, DSCTS = 17, MT = 18,
    MSG = 20, OTOA = 28, XSER = 30
};

// a UCP time (DDMMYYhhmm) offset seconds from now, local time
std::string ucp_time(int offset)
{
    time_t t = time(nullptr) + offset;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[16];
    strftime(buf, sizeof buf, "%d%m%y%H%M", &tm);
    return buf;
}

class UcpInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        g_received.clear();
        g_reports.clear();
        g_queued = nullptr;
        g_match.clear();
        g_find_calls = 0;
        g_requeued.clear();
        g_admin = false;
        g_kw_local.clear();
        g_kw_forwarded.clear();
        g_kw_queries.clear();
        g_routed.clear();
        g_kw_out.clear();
        g_relayed = g_partner = nullptr;
        g_plugin_rc = 0;
        g_plugin_text.clear();
        g_refused.clear();
        g_set_aside = false;
        g_later = {};
        g_in_close = nullptr;
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        scts_db_init();
    }

    void TearDown() override
    {
        for (QE *qe : g_received)
            qe_free(qe);
        g_received.clear();
        for (QE *qe : g_requeued)
            qe_free(qe);
        g_requeued.clear();
        if (g_queued)
            qe_free(g_queued);
        g_queued = nullptr;
        if (g_later.free && g_later.arg)
            g_later.free(g_later.arg);
        g_later = {};
        if (ct_)
            connectorthread_free(ct_);
        ct_ = nullptr;
        if (cc_) {
            BUFF *fb = fd_fb_get_for_close(cc_->FD);
            fd_fb_release(cc_->FD, fb);
            fd_fb_release(cc_->FD, fb);
            ucp_trninfo_free(cc_);
        }
        cc_ = nullptr;
        pair_.reset();
        connector_pins_drop();
        zorvtest::release_connectors();
        scts_db_shutdown();
        log_.reset();
    }

    // An INCOMING UCP connector with one bound instance of user "alice";
    // more sets its configuration.
    // An OUTGOING UCP partner of one instance that the session relays to
    // (g_partner), the session being the one relayed (g_relayed).
    void relay_to_partner()
    {
        connector_t *pc = connector_create("UPARTNER");
        pc->type = CONNECTOR_TYPE_OUTGOING;
        pc->protocol = PROTOCOL_UCP;
        connector_add(pc);
        connconf_t *pconf = connector_conf_begin(pc);
        pconf->instances = 1;
        connector_conf_publish(pc);
        g_relayed = cc_;
        g_partner = connector_createchild(pc);
    }

    void make(const std::function<void(connector_t *, connconf_t *)> &more = {})
    {
        c_ = connector_create("UIN");
        c_->type = CONNECTOR_TYPE_INCOMING;
        c_->protocol = PROTOCOL_UCP;
        connector_add(c_);
        ucp_func_setup(c_);
        connconf_t *d = connector_conf_begin(c_);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 1;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->opsentexpires = 30;
        d->mode = BINDTYPE_TRX;
        d->first_trn = 1;
        if (more)
            more(c_, d);
        connector_conf_publish(c_);
        cc_ = connector_createchild(c_);
        mutex_lock(cc_->userlock);
        cc_->username = xstrdup("alice");
        mutex_unlock(cc_->userlock);
        pair_ = std::make_unique<zorvtest::TcpPair>();
        ASSERT_GE(pair_->ours, 0);
        fd_fb_create(cc_->FD, pair_->ours);
        ucp_trninfo_init(cc_);
        cc_->trn = 1;
        cc_setstate(cc_, ZORVTHREADSTATE_BOUND);
        ct_ = connectorthread_create(cc_, 0x2);
        ct_update(ct_);
    }

    // The peer writes the operation, the session reads and answers it;
    // the answer's fields ("none" when nothing came), checked for number
    // and type.
    std::vector<std::string> exchange(int trn, int ot, const std::vector<std::string> &fields,
                                      std::chrono::milliseconds wait = 5s)
    {
        std::string frame = ucp_frame(trn, 'O', ot, fields);
        EXPECT_EQ(send(pair_->peer, frame.data(), frame.size(), 0), (ssize_t)frame.size());
        deadline_t dl;
        deadline_init(50, &dl);
        EXPECT_EQ(ucp_readop(ct_, &dl), 0);
        UcpFrame f;
        if (!zorvtest::read_ucp_frame(pair_->peer, &f, wait))
            return {"none"};
        EXPECT_EQ(f.trn, trn) << f.raw;
        EXPECT_EQ(f.o_r, 'R') << f.raw;
        EXPECT_EQ(f.ot, ot) << f.raw;
        EXPECT_TRUE(f.checksum_ok && f.len_ok) << f.raw;
        return f.fields;
    }

    // "A", or "N/<ec>" and "/<sm>" when SM is given
    std::string answer(int trn, int ot, const std::vector<std::string> &fields)
    {
        auto f = exchange(trn, ot, fields);
        if (f.empty() || f[0] == "A" || f[0] == "none")
            return f.empty() ? "" : f[0];
        std::string s = f[0] + "/" + (f.size() > 1 ? f[1] : "");
        if (f.size() > 2 && !f[2].empty())
            s += "/" + f[2];
        return s;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::unique_ptr<zorvtest::TcpPair> pair_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

// ---- submissions -----------------------------------------------------------------------------

// One submission per row (a 51 unless the row names another operation)
// on a connector with DEFAULT_NT 3 and a default validity of two hours,
// configured further by the row: the answer, and the entry reception was
// given.
TEST_F(UcpInTest, IncomingTable)
{
    const int default_vp = 7200;
    const std::vector<std::pair<int, std::string>> base = {{ADC, "4670"}, {OADC, "111"},
                                                           {MT, "3"}, {MSG, "6869"}};
    auto with = [&](std::vector<std::pair<int, std::string>> more) {
        auto all = base;
        all.insert(all.end(), more.begin(), more.end());
        return op5x(all);
    };
    auto opt = [](QE *qe, int key) { return str(qe_option_get(qe, key)); };
    auto dlr = [](QE *qe) { return qe_option_getint(qe, QAP_OPTION_DLR, -1); };
    auto vp = [](QE *qe) { return qe_option_getint(qe, QAP_OPTION_VP, INT_MIN); };
    const struct Row {
        const char *what;
        std::vector<std::string> fields;
        std::string want; // the answer's first field, or "N/<ec>/<sm>"
        std::function<void(QE *)> check;
        std::function<void(connconf_t *)> conf = {}; // more configuration
        int flags0 = 0;                               // connector flag word 0
        int ot = 51;
    } rows[] = {
        {"alphanumeric source", with({{OADC, "07D4F29C0E"}, {OTOA, "5039"}}), "A",
         [&](QE *qe) { EXPECT_EQ(opt(qe, QAP_OPTION_SOURCEADDR), "Test"); }},
        {"NT 7", with({{NRQ, "1"}, {NT, "7"}}), "A", [&](QE *qe) { EXPECT_EQ(dlr(qe), 3); }},
        {"NT 4", with({{NRQ, "1"}, {NT, "4"}}), "A", [&](QE *qe) { EXPECT_EQ(dlr(qe), 2); }},
        {"NT 1", with({{NRQ, "1"}, {NT, "1"}}), "A", [&](QE *qe) { EXPECT_EQ(dlr(qe), 16); }},
        {"NRq 1 without NT", with({{NRQ, "1"}}), "A", [&](QE *qe) { EXPECT_EQ(dlr(qe), -1); }},
        {"NT 0 takes DEFAULT_NT", with({{NRQ, "1"}, {NT, "0"}}), "A",
         [&](QE *qe) { EXPECT_EQ(dlr(qe), 1); }},
        {"NT without NRq", with({{NT, "7"}}), "A", [&](QE *qe) { EXPECT_EQ(dlr(qe), -1); }},
        {"VP of six characters", with({{VP, "010125"}}), "A",
         [&](QE *qe) { EXPECT_EQ(vp(qe), default_vp); }},
        {"VP that is not ten digits", with({{VP, "01012X1200"}}), "A",
         [&](QE *qe) { EXPECT_EQ(vp(qe), default_vp); }},
        {"VP with a sign", with({{VP, "+101251200"}}), "A",
         [&](QE *qe) { EXPECT_EQ(vp(qe), default_vp); }},
        {"VP an hour ahead", with({{VP, ucp_time(3600 + 60)}}), "A",
         [&](QE *qe) {
             EXPECT_GT(vp(qe), 3600 - 60);
             EXPECT_LE(vp(qe), 3600 + 60);
         }},
        {"XSer DCS F5", with({{XSER, "0201F5"}, {MT, "4"}}), "A",
         [&](QE *qe) {
             EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_CHARCODE, -1), CHARCODE_8BIT);
             EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_ORIGINAL_DCS, -1), 0xF5);
         }},
        {"XSer message mode", with({{XSER, "0D0101"}}), "A",
         [&](QE *qe) {
             EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_MESSAGEMODE, -1),
                       QAP_MESSAGEMODE_TRANSACTION);
         }},
        {"XSer extra element", with({{XSER, "0E03414243"}}), "A",
         [&](QE *qe) { EXPECT_EQ(opt(qe, QAP_OPTION_XSER_EXTRA), std::string("\x0E\x03" "ABC")); }},
        {"XSer type 5 skipped with its two octets", with({{XSER, "0502AAAA0D0101"}}), "A",
         [&](QE *qe) {
             EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_MESSAGEMODE, -1),
                       QAP_MESSAGEMODE_TRANSACTION);
             EXPECT_EQ(opt(qe, QAP_OPTION_XSER_EXTRA), "");
         }},
        {"XSer element running past the field", with({{XSER, "0E05414243"}}),
         "N/04/Invalid message rejected", {}},
        {"XSer user-data header that is not one", with({{XSER, "0102FFFF"}}),
         "N/04/Invalid message rejected", {}},
        // a report asked back to an address of the client's own
        {"dynamic report route", with({{NRQ, "1"}, {NT, "3"}, {NPID, "0539"},
                                      {NADC, "0100010020035000"}}),
         "A",
         [&](QE *qe) {
             EXPECT_EQ(dlr(qe), 1);
             EXPECT_EQ(opt(qe, QAP_OPTION_DLRPID), "0539");
             EXPECT_EQ(opt(qe, QAP_OPTION_DLRADDRESS), "10.1.2.3:5000");
             EXPECT_EQ(opt(qe, QAP_OPTION_ROUTEDLR), "DLRBACK");
         },
         [](connconf_t *d) { d->dynamic_dlr_route = xstrdup("DLRBACK"); }},
        {"dynamic report route, another NPID",
         with({{NRQ, "1"}, {NT, "3"}, {NPID, "0100"}, {NADC, "0100010020035000"}}), "A",
         [&](QE *qe) {
             EXPECT_EQ(opt(qe, QAP_OPTION_DLRADDRESS), "0100010020035000");
             EXPECT_EQ(opt(qe, QAP_OPTION_ROUTEDLR), "");
         },
         [](connconf_t *d) { d->dynamic_dlr_route = xstrdup("DLRBACK"); }},
        {"dynamic report route, NAdC not of five numbers",
         with({{NRQ, "1"}, {NT, "3"}, {NPID, "0539"}, {NADC, "01000100200350x0"}}), "A",
         [&](QE *qe) {
             EXPECT_EQ(opt(qe, QAP_OPTION_DLRADDRESS), "01000100200350x0");
             EXPECT_EQ(opt(qe, QAP_OPTION_ROUTEDLR), "");
         },
         [](connconf_t *d) { d->dynamic_dlr_route = xstrdup("DLRBACK"); }},
        {"NAdC without a dynamic report route",
         with({{NRQ, "1"}, {NT, "3"}, {NPID, "0539"}, {NADC, "0100010020035000"}}), "A",
         [&](QE *qe) {
             EXPECT_EQ(opt(qe, QAP_OPTION_DLRADDRESS), "0100010020035000");
             EXPECT_EQ(opt(qe, QAP_OPTION_ROUTEDLR), "");
         }},
        {"dynamic report route without a report asked for",
         with({{NPID, "0539"}, {NADC, "0100010020035000"}}), "A",
         [&](QE *qe) {
             EXPECT_EQ(dlr(qe), -1);
             EXPECT_EQ(opt(qe, QAP_OPTION_DLRADDRESS), "");
             EXPECT_EQ(opt(qe, QAP_OPTION_ROUTEDLR), "");
         },
         [](connconf_t *d) { d->dynamic_dlr_route = xstrdup("DLRBACK"); }},
        {"REJECT_EMPTY, empty text", with({{MSG, ""}}), "N/04/Invalid message rejected", {},
         {}, CONN_F_REJECT_EMPTY},
        {"REJECT_EMPTY, text given", with({}), "A",
         [&](QE *qe) { EXPECT_EQ(opt(qe, QAP_OPTION_MESSAGE), "hi"); }, {},
         CONN_F_REJECT_EMPTY},
        {"empty text without REJECT_EMPTY", with({{MSG, ""}}), "A",
         [&](QE *qe) { EXPECT_EQ(opt(qe, QAP_OPTION_MESSAGE), ""); }},
        {"source refused", with({}), "N/04/", {}, [](connconf_t *) { g_refused = {"111"}; }},
        {"destination refused", with({}), "N/04/", {}, [](connconf_t *) { g_refused = {"4670"}; }},
        {"plugin refusal with its code", with({}), "N/05/not today", {},
         [](connconf_t *) { g_plugin_rc = 5, g_plugin_text = "not today"; }},
        {"plugin refusal with a negative result", with({}), "N/04/broken", {},
         [](connconf_t *) { g_plugin_rc = -1, g_plugin_text = "broken"; }},
        // a peer's inquiry answer is a message of its own, marked as one
        {"57", with({}), "A",
         [&](QE *qe) {
             EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_MSGTYPE, -1), QAP_MSGTYPE_QUERY_RESP);
             EXPECT_EQ(opt(qe, QAP_OPTION_MESSAGE), "hi");
         },
         {}, 0, 57},
        {"57 on a connector that only sends", with({}), "N/04/", {},
         [](connconf_t *d) { d->mode = BINDTYPE_TX; }, 0, 57},
        {"57 refused by a plugin", with({}), "N/05/not today", {},
         [](connconf_t *) { g_plugin_rc = 5, g_plugin_text = "not today"; }, 0, 57},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make([&](connector_t *, connconf_t *d) {
            d->ucp_default_nt = 3;
            d->default_vp = default_vp;
            if (r.conf)
                r.conf(d);
        });
        if (r.flags0) {
            connector_setflags(c_, 0, r.flags0);
            ct_update(ct_);
        }
        auto f = exchange(5, r.ot, r.fields);
        std::string got = f.empty() ? "" : f[0];
        if (got == "N")
            got += "/" + (f.size() > 1 ? f[1] : "") + "/" + (f.size() > 2 ? f[2] : "");
        EXPECT_EQ(got, r.want);
        if (r.want == "A") {
            ASSERT_EQ(g_received.size(), 1u);
            EXPECT_EQ(opt(g_received[0], QAP_OPTION_DESTADDR), "4670");
            // the ack of a submission names the message as the client
            // will: AdC:SCTS; a 57's ack carries no SM
            ASSERT_GE(f.size(), 3u);
            EXPECT_EQ(f[2], r.ot == 57 ? std::string()
                                       : "4670:" + opt(g_received[0], QAP_OPTION_MESSAGEIDIN));
            if (r.check)
                r.check(g_received[0]);
        } else {
            EXPECT_TRUE(g_received.empty());
        }
        TearDown();
        SetUp();
    }
}

// Two messages to one destination within a second get different stamps,
// so that a later modify, inquiry or report names only one of them.
TEST_F(UcpInTest, OneDestinationTwoStampsInOneSecond)
{
    make();
    auto fields = op5x({{ADC, "4670"}, {OADC, "111"}, {MT, "3"}, {MSG, "6869"}});
    auto a = exchange(1, 51, fields);
    auto b = exchange(2, 51, fields);
    ASSERT_GE(a.size(), 3u);
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(a[0], "A");
    EXPECT_EQ(b[0], "A");
    EXPECT_EQ(a[2].size(), std::string("4670:141226235959").size()) << a[2];
    EXPECT_NE(a[2], b[2]);
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_NE(str(qe_option_get(g_received[0], QAP_OPTION_MESSAGEIDIN)),
              str(qe_option_get(g_received[1], QAP_OPTION_MESSAGEIDIN)));
}

// A submission on a relayed session is answered by its partner's result,
// not at once: the entry keeps the client's TRN, operation, destination
// and stamp, and a readable validity as the client gave it (the partner's
// centre applies its own rules, not this connector's forced one; without
// one the forced one applies); the result, given on another thread,
// reaches the client through the session's writer as "A" AdC:SCTS, or "N"
// with a UCP partner's code as it stands.
TEST_F(UcpInTest, RelayedSubmission)
{
    const int forced_vp = 600;
    const struct Row {
        const char *what;
        std::string vp;
        int status;
        int want_vp; // about
        std::string want;
    } rows[] = {
        {"accepted, the client's validity", ucp_time(3600 + 60), 0, 3600, "A"},
        {"refused by the partner", ucp_time(3600 + 60), 24, 3600, "N/24"},
        {"no validity", "", 0, forced_vp, "A"},
        {"unreadable validity", "01012X1200", 0, forced_vp, "A"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make([&](connector_t *, connconf_t *d) { d->force_vp = forced_vp; });
        relay_to_partner();

        auto f = exchange(
            7, 51, op5x({{ADC, "4670"}, {OADC, "111"}, {MT, "3"}, {MSG, "6869"}, {VP, r.vp}}),
            200ms);
        EXPECT_EQ(f, std::vector<std::string>{"none"});
        ASSERT_EQ(g_received.size(), 1u);
        QE *qe = g_received[0];
        const std::string scts = str(qe_option_get(qe, QAP_OPTION_MESSAGEIDIN));
        EXPECT_EQ(scts.size(), std::string("141226235959").size()) << scts;
        const int vp = qe_option_getint(qe, QAP_OPTION_VP, INT_MIN);
        EXPECT_GT(vp, r.want_vp - 60);
        EXPECT_LE(vp, r.want_vp + 60);
        ASSERT_EQ(qe->post_response, ucp_post_response);
        const ucp_pd_t *pd = (const ucp_pd_t *)qe->proxydata;
        ASSERT_NE(pd, nullptr);
        EXPECT_EQ(pd->trn, 7);
        EXPECT_EQ(pd->operation, 51);
        EXPECT_EQ(text(pd->destaddr), "4670");
        EXPECT_EQ(text(pd->scts), scts);
        EXPECT_EQ(pd->cc, cc_);

        std::thread finisher([&] { qe->post_response(g_partner, qe, r.status); });
        finisher.join();
        EXPECT_EQ(qe->proxydata, nullptr);
        EXPECT_EQ(qe->post_response, nullptr);
        ct_update(ct_);
        connector_send_replies(ct_);
        UcpFrame a;
        ASSERT_TRUE(zorvtest::read_ucp_frame(pair_->peer, &a, 5s));
        EXPECT_EQ(a.trn, 7);
        EXPECT_EQ(a.o_r, 'R');
        EXPECT_EQ(a.ot, 51);
        if (r.want == "A")
            EXPECT_EQ(a.fields, (std::vector<std::string>{"A", "", "4670:" + scts})) << a.raw;
        else
            EXPECT_EQ(a.field(0) + "/" + a.field(1), r.want) << a.raw;
        TearDown();
        SetUp();
    }
}

// ---- a centre's notification ----------------------------------------------------------------

// A 53 whose DSCTS lies 14 s after its SCTS: a delivered report keyed by
// the SCTS, of that delivery date; an unreadable DSCTS leaves the date out.
TEST_F(UcpInTest, DeliveryNotification)
{
    struct tm tm{};
    tm.tm_mday = 26, tm.tm_mon = 11, tm.tm_year = 114, tm.tm_hour = 12, tm.tm_min = 0,
    tm.tm_sec = 14, tm.tm_isdst = -1;
    const time_t delivered = mktime(&tm);
    make();
    EXPECT_EQ(answer(3, 53, op5x({{ADC, "111"}, {OADC, "4670"}, {SCTS, "261214120000"},
                                  {DST, "0"}, {RSN, "000"}, {DSCTS, "261214120014"}})),
              "A");
    EXPECT_EQ(answer(4, 53, op5x({{ADC, "111"}, {OADC, "4670"}, {SCTS, "261214120001"},
                                  {DST, "2"}, {DSCTS, "26x214"}})),
              "A");
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0].status, QAP_STATUS_DELIVERED);
    EXPECT_EQ(g_reports[0].keyword, "261214120000");
    EXPECT_EQ(g_reports[0].ddate, delivered);
    EXPECT_EQ(g_reports[0].err, "000");
    EXPECT_EQ(g_reports[0].source, "111");
    EXPECT_EQ(g_reports[0].dest, "4670");
    EXPECT_EQ(g_reports[1].status, QAP_STATUS_FAILED);
    EXPECT_EQ(g_reports[1].ddate, 0);
}

// A centre that connects in and never logs in (no operation 60) has its
// 53s answered 04: the connector's log says why once a connection, not
// once a 53 (a centre retries each of them), and says nothing of a
// logged-in session's 53. Each row is one connection of the instance.
TEST_F(UcpInTest, OperationsBeforeTheLogInAreSaidOnceAConnection)
{
    const std::string line = "(0) REJECT ERR (info=\"10 operation 53 answered with UCP error "
                             "04: the session has not logged in (operation 60); a peer that "
                             "never does needs AUTHIP on its account's line (said once a "
                             "connection)\")";
    const auto notification = [](const char *scts) {
        return op5x({{ADC, "111"}, {OADC, "4670"}, {SCTS, scts}, {DST, "0"}});
    };
    struct Row {
        const char *what;
        bool logged_in;
        std::vector<int> ops;
        std::string answer; // of each operation
        int lines;          // the connector's REJECT lines after the row
    } rows[] = {
        {"not logged in: three 53s and a 51", false, {53, 53, 51, 53}, "N/04", 1},
        {"the next connection, not logged in either", false, {53}, "N/04", 2},
        {"a logged-in connection", true, {53}, "A", 2},
    };
    make();
    auto reject_lines = [&] {
        logserver_flush();
        std::vector<std::string> found;
        for (const std::string &l : log_->lines("connector.UIN"))
            if (l.find(" REJECT ") != std::string::npos)
                found.push_back(l);
        return found;
    };
    bool first = true;
    int trn = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (!first) {
            // a new connection, as the framework begins one
            pair_ = std::make_unique<zorvtest::TcpPair>();
            ASSERT_GE(pair_->ours, 0);
            cc_new_connection(cc_, pair_->ours);
        }
        first = false;
        cc_setstate(cc_, r.logged_in ? ZORVTHREADSTATE_BOUND : ZORVTHREADSTATE_CONNECTED);
        ct_update(ct_);
        for (int ot : r.ops) {
            const auto fields = ot == 53 ? notification("261214120000")
                                         : op5x({{ADC, "4670"}, {OADC, "111"}, {MT, "3"},
                                                 {MSG, "6869"}});
            const std::string got = answer(trn++, ot, fields);
            EXPECT_EQ(got.substr(0, r.answer.size()), r.answer) << ot;
        }
        const auto found = reject_lines();
        ASSERT_EQ((int)found.size(), r.lines);
        for (const std::string &l : found)
            EXPECT_NE(l.find(line), std::string::npos) << l;
    }
    EXPECT_EQ(g_reports.size(), 1u) << "only the logged-in session's 53 reports";
    EXPECT_TRUE(g_received.empty());
}

// Results given on other threads for a session that has ended never reach
// the instance's next session, where a centre numbering from 1 again would
// take them for results of its own operations: the settling thread's
// acknowledgement of a 53 set aside, given while the close runs (after the
// close dropped the pending writes, before the session is idle), and a
// relayed partner's result to a submission, given once the next session
// is up. The next session's own 53 is acknowledged, and nothing else comes.
TEST_F(UcpInTest, ResultsForAnEndedSessionStayOffTheNext)
{
    make();
    relay_to_partner();
    // a session begins as the framework begins one
    auto begin = [&] {
        cc_new_connection(cc_, pair_->ours);
        cc_setstate(cc_, ZORVTHREADSTATE_BOUND);
        ct_update(ct_);
    };
    const auto notification = [](const char *scts) {
        return op5x({{ADC, "111"}, {OADC, "4670"}, {SCTS, scts}, {DST, "0"}});
    };
    begin();
    g_set_aside = true;
    EXPECT_EQ(exchange(3, 53, notification("261214120000"), 200ms),
              std::vector<std::string>{"none"});
    g_set_aside = false;
    ASSERT_NE(g_later.later, nullptr);
    EXPECT_EQ(exchange(7, 51, op5x({{ADC, "4670"}, {OADC, "111"}, {MT, "3"}, {MSG, "6869"}}),
                       200ms),
              std::vector<std::string>{"none"});
    ASSERT_EQ(g_received.size(), 1u);
    QE *qe = g_received[0];
    ASSERT_EQ(qe->post_response, ucp_post_response);

    g_in_close = [&] { g_later.later(cc_, g_later.arg, DLR_LATER_TAKEN); };
    connector_disconnect(cc_);
    EXPECT_FALSE(g_in_close) << "the close logged nobody out";

    pair_ = std::make_unique<zorvtest::TcpPair>();
    ASSERT_GE(pair_->ours, 0);
    begin();
    std::thread finisher([&] { qe->post_response(g_partner, qe, 0); });
    finisher.join();
    EXPECT_EQ(qe->post_response, nullptr);
    // acknowledged by the session's writer, behind whatever results are
    // pending
    std::string frame = ucp_frame(5, 'O', 53, notification("261214120001"));
    ASSERT_EQ(send(pair_->peer, frame.data(), frame.size(), 0), (ssize_t)frame.size());
    deadline_t dl;
    deadline_init(50, &dl);
    EXPECT_EQ(ucp_readop(ct_, &dl), 0);
    connector_send_replies(ct_);
    std::vector<std::string> results;
    UcpFrame f;
    while (zorvtest::read_ucp_frame(pair_->peer, &f, 300ms))
        results.push_back(std::to_string(f.trn) + "/" + std::to_string(f.ot));
    EXPECT_EQ(results, std::vector<std::string>{"5/53"});
}

// ---- modify ----------------------------------------------------------------------------------

// A queued message of owner to 4670, stamped 261214120000, with a day's
// validity and the text "old".
QE *queued(const char *owner)
{
    QE *qe = qe_create();
    qe_option_replace(qe, QAP_OPTION_USERNAME, owner);
    qe_option_replace(qe, QAP_OPTION_DESTADDR, "4670");
    qe_option_replace(qe, QAP_OPTION_SOURCEADDR, "111");
    qe_option_replace(qe, QAP_OPTION_MESSAGEIDIN, "261214120000");
    qe_option_replaceint(qe, QAP_OPTION_VP, 86400);
    qe_option_replace(qe, QAP_OPTION_MESSAGE, "old");
    return qe;
}

// The refusals of a 54 (NACK 27): without stamp or destination, with
// last-resort fields that do not agree with LRq, or when nothing is found
// here or in the keyword store.
TEST_F(UcpInTest, ModifyRefusals)
{
    const struct Row {
        const char *what;
        std::vector<std::pair<int, std::string>> set;
        std::string want;
        int searches;
    } rows[] = {
        {"no SCTS", {{ADC, "4670"}}, "N/27", 0},
        {"no AdC", {{SCTS, "261214120000"}}, "N/27", 0},
        {"LRAd without LRq", {{ADC, "4670"}, {SCTS, "261214120000"}, {LRAD, "5"}}, "N/27", 0},
        {"LRq 1 without LPID", {{ADC, "4670"}, {SCTS, "261214120000"}, {LRQ, "1"}, {LRAD, "5"}},
         "N/27", 0},
        {"not found anywhere", {{ADC, "4670"}, {SCTS, "261214120000"}}, "N/27", 1},
        {"LRq 2 passes the check", {{ADC, "4670"}, {SCTS, "261214120000"}, {LRQ, "2"}}, "N/27",
         1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make();
        EXPECT_EQ(answer(6, 54, op5x(r.set)), r.want);
        EXPECT_EQ(g_find_calls, r.searches);
        EXPECT_TRUE(g_requeued.empty());
        TearDown();
        SetUp();
    }
}

// A found message of the session's user is re-queued with the new
// validity and text; another user's message goes back unchanged and the
// client hears NACK 27, unless it may act on every user's messages.
TEST_F(UcpInTest, ModifyFoundMessage)
{
    const auto fields = op5x({{ADC, "4670"}, {OADC, "111"}, {SCTS, "261214120000"},
                              {VP, ucp_time(3600 + 60)}, {MT, "3"}, {MSG, "6E6577"}});
    const struct Row {
        const char *what;
        const char *owner;
        bool admin;
        std::string want;
        bool changed;
    } rows[] = {
        {"own message", "alice", false, "A", true},
        {"another user's message", "bob", false, "N/27", false},
        {"another user's message, with the permission", "bob", true, "A", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make();
        g_admin = r.admin;
        g_queued = queued(r.owner);
        EXPECT_EQ(answer(8, 54, fields), r.want);
        EXPECT_EQ(g_match, "|4670|261214120000|111|alice");
        ASSERT_EQ(g_requeued.size(), 1u);
        QE *qe = g_requeued[0];
        int vp = qe_option_getint(qe, QAP_OPTION_VP, INT_MIN);
        if (r.changed) {
            EXPECT_GT(vp, 3600 - 60);
            EXPECT_LE(vp, 3600 + 60);
            EXPECT_EQ(str(qe_option_get(qe, QAP_OPTION_MESSAGE)), "new");
        } else {
            EXPECT_EQ(vp, 86400);
            EXPECT_EQ(str(qe_option_get(qe, QAP_OPTION_MESSAGE)), "old");
        }
        EXPECT_EQ(str(qe_option_get(qe, QAP_OPTION_USERNAME)), r.owner);
        EXPECT_TRUE(g_received.empty());
        TearDown();
        SetUp();
    }
}

// A modify with a validity that cannot be read keeps the message's own.
TEST_F(UcpInTest, ModifyWithAnUnreadableValidity)
{
    make();
    g_queued = queued("alice");
    EXPECT_EQ(answer(9, 54, op5x({{ADC, "4670"}, {SCTS, "261214120000"}, {VP, "0101"}})), "A");
    ASSERT_EQ(g_requeued.size(), 1u);
    EXPECT_EQ(qe_option_getint(g_requeued[0], QAP_OPTION_VP, INT_MIN), 86400);
    EXPECT_EQ(str(qe_option_get(g_requeued[0], QAP_OPTION_MESSAGE)), "old");
}

} // namespace

namespace {

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// ---- inquiry and delete ---------------------------------------------------------------------

// Inquiry and delete answered from what is held here: the answer messages
// routed back (plain and ACISIONMODE texts), and one query per identifier
// of a delete, however many blanks separate them.
TEST_F(UcpInTest, InquiryAndDeleteHeldHere)
{
    const auto request = [](const std::string &msg) {
        return op5x({{ADC, "4670"}, {OADC, "111"}, {MT, "3"}, {MSG, hex(msg)}});
    };
    const struct Row {
        const char *what;
        int ot;
        bool acision;
        std::vector<std::string> local;
        std::string msg;
        std::vector<std::string> queries, routed;
    } rows[] = {
        {"55 with two held", 55, false, {"S1", "S2"}, "", {"111|4670||0"},
         {"15|BUFFERED MESSAGES FOR 4670:S1", "15|BUFFERED MESSAGES FOR 4670:S2"}},
        {"55 with none", 55, false, {}, "", {"111|4670||0"}, {"15|BUFFERED MESSAGES FOR 4670"}},
        {"55 with none, ACISIONMODE", 55, true, {}, "", {"111|4670||0"},
         {"15|There are no messages for 4670 waiting to be sent"}},
        {"55 with one, ACISIONMODE", 55, true, {"S1"}, "", {"111|4670||0"},
         {"15|Message for 4670, is buffered S1"}},
        {"56 of two ids", 56, false, {}, "S1   S2", {"111|4670|S1|1", "111|4670|S2|1"},
         {"16|MESSAGE DELETED 4670:S1", "16|MESSAGE DELETED 4670:S2"}},
        {"56 of an unknown id, ACISIONMODE", 56, true, {}, "S1", {"111|4670|S1|1"},
         {"16|Message for 4670 with timestamp S1 deletion failed"}},
        {"56 of a held id, ACISIONMODE", 56, true, {"S1"}, "S1", {"111|4670|S1|1"},
         {"16|Message for 4670 with timestamp S1 has been deleted"}},
        {"56 without id", 56, false, {}, "", {"111|4670||1"}, {"16|MESSAGE DELETED 4670"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make();
        if (r.acision)
            connector_setflags(c_, 1, CONN_F2_ACISIONMODE);
        g_kw_local = r.local;
        EXPECT_EQ(answer(11, r.ot, r.msg.empty() ? op5x({{ADC, "4670"}, {OADC, "111"}})
                                                 : request(r.msg)),
                  "A");
        EXPECT_EQ(g_kw_queries, r.queries);
        EXPECT_EQ(g_routed, r.routed);
        EXPECT_TRUE(g_received.empty());
        TearDown();
        SetUp();
    }
}

// A message that was sent on: the inquiry or delete goes on to the next
// hop under its id there, and the 55 or 56 is answered only when that
// answer (given on another thread) is in, with the answer message.
TEST_F(UcpInTest, InquiryAndDeleteSentOn)
{
    const struct Row {
        const char *what;
        int ot;
        int status;
        int msgtype;
        std::string routed;
    } rows[] = {
        {"55, still queued there", 55, QAP_STATUS_QUEUED, QAP_MSGTYPE_QUERY,
         "15|BUFFERED MESSAGES FOR 4670:S1"},
        {"55, no longer there", 55, QAP_STATUS_DELIVERED, QAP_MSGTYPE_QUERY,
         "15|BUFFERED MESSAGES FOR 4670"},
        {"56, deleted there", 56, 0, QAP_MSGTYPE_DELETE, "16|MESSAGE DELETED 4670:S1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make();
        g_kw_forwarded = {{"S1", "R1"}};
        auto fields = op5x({{ADC, "4670"}, {OADC, "111"}});
        if (r.ot == 56)
            fields = op5x({{ADC, "4670"}, {OADC, "111"}, {MT, "3"}, {MSG, hex("S1")}});
        std::string frame = ucp_frame(12, 'O', r.ot, fields);
        ASSERT_EQ(send(pair_->peer, frame.data(), frame.size(), 0), (ssize_t)frame.size());
        deadline_t dl;
        deadline_init(50, &dl);
        EXPECT_EQ(ucp_readop(ct_, &dl), 0);
        UcpFrame f;
        EXPECT_FALSE(zorvtest::read_ucp_frame(pair_->peer, &f, 200ms)) << f.raw;
        ASSERT_EQ(g_received.size(), 1u);
        QE *sent = g_received[0];
        EXPECT_EQ(qe_option_getint(sent, QAP_OPTION_MSGTYPE, -1), r.msgtype);
        EXPECT_EQ(str(qe_option_get(sent, r.ot == 55 ? QAP_OPTION_MESSAGEIDIN
                                                      : QAP_OPTION_MESSAGEID)),
                  "R1");
        EXPECT_TRUE(g_routed.empty());
        std::thread answerer([&] {
            if (r.ot == 55)
                sent->dlr_post_response(nullptr, sent, r.status);
            else
                sent->post_response(nullptr, sent, r.status);
        });
        answerer.join();
        EXPECT_EQ(sent->proxydata, nullptr);
        connector_send_replies(ct_);
        ASSERT_TRUE(zorvtest::read_ucp_frame(pair_->peer, &f, 5s));
        EXPECT_EQ(f.trn, 12);
        EXPECT_EQ(f.ot, r.ot);
        EXPECT_EQ(f.field(0), "A") << f.raw;
        EXPECT_EQ(g_routed, std::vector<std::string>{r.routed});
        TearDown();
        SetUp();
    }
}

} // namespace

namespace {

// An inquiry or delete naming a source or destination the connector's
// rules refuse: "N" 04 for the source, 06 for the destination, and
// nothing asked of the keyword store or answered by message.
TEST_F(UcpInTest, InquiryAndDeleteRefusedAddresses)
{
    const struct Row {
        const char *what;
        int ot;
        std::string refused;
        std::string want;
    } rows[] = {
        {"55, source", 55, "111", "N/04"},
        {"55, destination", 55, "4670", "N/06"},
        {"56, source", 56, "111", "N/04"},
        {"56, destination", 56, "4670", "N/06"},
        {"55, accepted", 55, "999", "A"},
        {"56, connector that only sends", 56, "", "N/04"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const bool tx = r.refused.empty();
        make([&](connector_t *, connconf_t *d) {
            if (tx)
                d->mode = BINDTYPE_TX;
        });
        g_refused = {r.refused};
        g_kw_local = {"S1"};
        auto fields = op5x({{ADC, "4670"}, {OADC, "111"}});
        if (r.ot == 56)
            fields = op5x({{ADC, "4670"}, {OADC, "111"}, {MT, "3"}, {MSG, hex("S1")}});
        EXPECT_EQ(answer(9, r.ot, fields), r.want);
        if (r.want == "A") {
            EXPECT_EQ(g_kw_queries.size(), 1u);
            EXPECT_EQ(g_routed.size(), 1u);
        } else {
            EXPECT_TRUE(g_kw_queries.empty());
            EXPECT_TRUE(g_routed.empty());
        }
        EXPECT_TRUE(g_received.empty());
        TearDown();
        SetUp();
    }
}

// A modify of a message that was sent on goes on to the next hop under
// its id there, with the new text; the next hop's answer is the 54's.
TEST_F(UcpInTest, ModifySentOn)
{
    make();
    g_kw_out = "R1";
    std::string frame = ucp_frame(13, 'O', 54,
                                  op5x({{ADC, "4670"}, {OADC, "111"}, {SCTS, "261214120000"},
                                        {MT, "3"}, {MSG, "6E6577"}}));
    ASSERT_EQ(send(pair_->peer, frame.data(), frame.size(), 0), (ssize_t)frame.size());
    deadline_t dl;
    deadline_init(50, &dl);
    EXPECT_EQ(ucp_readop(ct_, &dl), 0);
    UcpFrame f;
    EXPECT_FALSE(zorvtest::read_ucp_frame(pair_->peer, &f, 200ms)) << f.raw;
    ASSERT_EQ(g_received.size(), 1u);
    QE *sent = g_received[0];
    EXPECT_EQ(qe_option_getint(sent, QAP_OPTION_MSGTYPE, -1), QAP_MSGTYPE_MODIFY);
    EXPECT_EQ(str(qe_option_get(sent, QAP_OPTION_MESSAGEIDIN)), "R1");
    EXPECT_EQ(str(qe_option_get(sent, QAP_OPTION_MESSAGE)), "new");
    ASSERT_NE(sent->post_response, nullptr);
    std::thread answerer([&] { sent->post_response(nullptr, sent, 0); });
    answerer.join();
    connector_send_replies(ct_);
    ASSERT_TRUE(zorvtest::read_ucp_frame(pair_->peer, &f, 5s));
    EXPECT_EQ(f.trn, 13);
    EXPECT_EQ(f.ot, 54);
    EXPECT_EQ(f.field(0), "A") << f.raw;
}

} // namespace
