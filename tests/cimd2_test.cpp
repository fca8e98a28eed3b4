// The CIMD2 session in the process over loopback TCP. As a server: raw
// frames written by a peer are read and dispatched by the session, and the
// answer the peer reads back is checked (one answer per request, the
// refusals before login and their texts, the submitted message's options,
// delivery requests, cancellations, empty and broken messages, distinct
// time stamps for messages to one destination). As a client: message parts
// are turned into operations, and the frames the peer reads are checked
// (the operation's parameters, the user data's bytes, refused parts), and
// the centre's negative answers reach the framework as failures. Against
// zorvsink as the message centre: log-in, a submit answered with its time
// stamp, the centre's own message and its status report, log-out.
// zorv-real: cimd2
// zorv-wrap: connector_handle_received connector_handle_response dlr_extract_and_send
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "charset.h"
#include "childproc.h"
#include "cimd2-op.h"
#include "cimd2.h"
#include "connector.h"
#include "connectorin.h"
#include "connectorthread.h"
#include "deadline.h"
#include "dlrtype.h"
#include "io.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "scts-db.h"
#include "tcppair.h"
#include "loopbackclient.h"
#include "testutil.h"
#include "thread.h"
#include "vbuf.h"

namespace {

// the entry reception was handed last (owned here)
QE *g_entry = nullptr;
int g_received_rc = 0;

// the responses handed to the framework
struct Response {
    int trn;
    unsigned long operation;
    int status;
    std::string errtext;
    std::string smscid;
};
std::vector<Response> g_responses;

// the reports handed on: status, keyword, error
struct Report {
    int status;
    std::string keyword, err;
};
std::vector<Report> g_reports;

} // namespace

extern "C" {

int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *id)
{
    if (g_entry)
        qe_free(g_entry);
    g_entry = qe;
    if (id) {
        *id = qeid_t{};
        id->i = 31;
        snprintf(id->s, sizeof id->s, "31");
    }
    return g_received_rc;
}

void __wrap_connector_handle_response(connectorthread_t *, int trn, unsigned long operation,
                                      int status, const char *smscid, int, const char *errbuf,
                                      int)
{
    g_responses.push_back(
        Response{trn, operation, status, errbuf ? errbuf : "", smscid ? smscid : ""});
}

int __wrap_dlr_extract_and_send(connectorchild_t *, const char *, const char *, dlrinfo_t *info,
                                qeid_t *)
{
    g_reports.push_back(Report{info->status, std::string(info->keyword.ptr ? info->keyword.ptr : "",
                                                         info->keyword.len),
                               std::string(info->err.ptr ? info->err.ptr : "", info->err.len)});
    if (info->qe)
        qe_free(info->qe);
    dlrinfo_free(info);
    return 1;
}

} // extern "C"

namespace {

using Fields = std::map<int, std::string>;

// One frame as read from the wire.
struct Frame {
    int code = -1;
    int trn = -1;
    Fields fields;
    std::string raw;
    bool has(int f) const { return fields.count(f) > 0; }
    std::string get(int f) const
    {
        auto i = fields.find(f);
        return i == fields.end() ? "-" : i->second;
    }
};

// A request in the CIMD2 dialect: STX, header, parameters, checksum, ETX.
std::string frame(int code, int trn, const std::vector<std::pair<int, std::string>> &params = {})
{
    char head[16];
    snprintf(head, sizeof head, "%02d:%03d\t", code, trn);
    std::string s = std::string(1, '\x02') + head;
    for (const auto &p : params) {
        char key[8];
        snprintf(key, sizeof key, "%03d:", p.first);
        s += key + p.second + "\t";
    }
    unsigned sum = 0;
    for (unsigned char ch : s)
        sum += ch;
    char cs[4];
    snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    return s + cs + "\x03";
}

// Reads one frame up to ETX (bounded wait); code -1 when none came.
Frame read_frame(int fd, int wait_ms = 5000)
{
    Frame f;
    std::string raw;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char ch;
        if (recv(fd, &ch, 1, 0) != 1)
            break;
        raw += ch;
        if (ch == '\x03')
            break;
    }
    f.raw = raw;
    if (raw.size() < 10 || raw.front() != '\x02' || raw.back() != '\x03')
        return f;
    std::string body = raw.substr(1, raw.size() - 2);
    f.code = atoi(body.substr(0, 2).c_str());
    f.trn = atoi(body.substr(3, 3).c_str());
    size_t pos = 7;
    for (;;) {
        size_t tab = body.find('\t', pos);
        if (tab == std::string::npos)
            break;
        std::string item = body.substr(pos, tab - pos);
        f.fields[atoi(item.substr(0, 3).c_str())] = item.size() > 4 ? item.substr(4) : "";
        pos = tab + 1;
    }
    return f;
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

class Cimd2Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        g_received_rc = 0;
        g_responses.clear();
        g_reports.clear();
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        scts_db_init();
    }

    void TearDown() override
    {
        if (g_entry)
            qe_free(g_entry);
        g_entry = nullptr;
        if (ct_)
            connectorthread_free(ct_);
        ct_ = nullptr;
        if (cc_) {
            BUFF *fb = fd_fb_get_for_close(cc_->FD);
            fd_fb_release(cc_->FD, fb);
            fd_fb_release(cc_->FD, fb);
        }
        cc_ = nullptr;
        pair_.reset();
        connector_pins_drop();
        zorvtest::release_connectors();
        scts_db_shutdown();
        log_.reset();
    }

    // A CIMD2 connector with one instance on a loopback connection, bound
    // unless told otherwise, of user "alice".
    void make(int type, thread_state_t state = ZORVTHREADSTATE_BOUND, int flags0 = 0,
              int flags1 = 0, int flags2 = 0,
              const std::function<void(connconf_t *)> &more = {})
    {
        c_ = connector_create(type == CONNECTOR_TYPE_INCOMING ? "CIN" : "COUT");
        c_->type = type;
        c_->protocol = PROTOCOL_CIMD2;
        connector_add(c_);
        cimd2_func_setup(c_);
        connconf_t *d = connector_conf_begin(c_);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 1;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->opsentexpires = 30;
        d->mode = BINDTYPE_TRX;
        d->smscop = 1;
        if (more)
            more(d);
        connector_conf_publish(c_);
        if (flags0)
            connector_setflags(c_, 0, flags0);
        if (flags1)
            connector_setflags(c_, 1, flags1);
        if (flags2)
            connector_setflags(c_, 2, flags2);
        cc_ = connector_createchild(c_);
        mutex_lock(cc_->userlock);
        cc_->username = xstrdup("alice");
        mutex_unlock(cc_->userlock);
        pair_ = std::make_unique<zorvtest::TcpPair>();
        ASSERT_GE(pair_->ours, 0);
        fd_fb_create(cc_->FD, pair_->ours);
        cc_setstate(cc_, state);
        ct_ = connectorthread_create(cc_, 0x2);
        ct_update(ct_);
    }

    // The peer writes the bytes; the session reads and dispatches one
    // operation; the answer the peer reads back.
    Frame exchange(const std::string &wire)
    {
        EXPECT_EQ(send(pair_->peer, wire.data(), wire.size(), 0), (ssize_t)wire.size());
        deadline_t dl;
        deadline_init(50, &dl);
        EXPECT_EQ(cimd2_readop(ct_, &dl), 0);
        return read_frame(pair_->peer);
    }

    // the option of the entry accepted last, "-" when absent
    static std::string opt(int key)
    {
        if (!g_entry)
            return "(no entry)";
        int len = 0;
        const char *v = qe_option_get2(g_entry, key, &len);
        return v ? std::string(v, len > 0 ? len : 0) : "-";
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::unique_ptr<zorvtest::TcpPair> pair_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

// ---- server ----------------------------------------------------------------------------------

// Every request gets exactly one answer, its code plus 50 with the same
// packet number, also codes without a handler; a LOGOUT's packet number is
// recorded for the framework.
TEST_F(Cimd2Test, ServerAnswersEveryRequestOnce)
{
    const struct {
        int code, trn, want;
    } cases[] = {
        {CIMD2_OP_ALIVE, 3, CIMD2_OP_ALIVE_RESPONSE},
        {CIMD2_OP_SET, 5, CIMD2_OP_SET_RESP},
        {CIMD2_OP_GET, 7, CIMD2_OP_GET_RESP},
        {30, 9, 80},
        {CIMD2_OP_LOGOUT, 11, CIMD2_OP_LOGOUT_RESP},
    };
    make(CONNECTOR_TYPE_INCOMING);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.code);
        Frame a = exchange(frame(k.code, k.trn));
        EXPECT_EQ(a.code, k.want);
        EXPECT_EQ(a.trn, k.trn);
        EXPECT_TRUE(a.fields.empty()) << a.raw;
        EXPECT_TRUE(pair_->peer_got_nothing()) << "one answer only";
    }
    EXPECT_EQ(__atomic_load_n(&cc_->unbindreceived, __ATOMIC_ACQUIRE), 11);
}

// A session that has not logged in may do nothing with messages: a submit
// and an enquiry, delivery request or cancel are refused with 1 and the
// table's text; a status report is answered but matches nothing. A wrong
// password gets 100, a right one binds.
TEST_F(Cimd2Test, ServerBeforeLogin)
{
    const std::vector<std::pair<int, std::string>> submit = {{21, "4670"}, {33, "hi"}};
    const struct {
        std::string wire;
        int want;
        int error; // -1 none
        const char *text;
    } cases[] = {
        {frame(3, 1, submit), 53, 1, CIMD2_TEXT_NOT_BOUND},
        {frame(4, 3, {{21, "4670"}, {60, "261214233000"}}), 54, 1, CIMD2_TEXT_NOT_BOUND},
        {frame(5, 5, {{68, "0"}}), 55, 1, CIMD2_TEXT_NOT_BOUND},
        {frame(6, 7, {{59, "1"}}), 56, 1, CIMD2_TEXT_NOT_BOUND},
        {frame(23, 9, {{21, "4670"}, {60, "261214233000"}, {61, "4"}}), 73, -1, ""},
    };
    make(CONNECTOR_TYPE_INCOMING, ZORVTHREADSTATE_CONNECTED);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.want);
        Frame a = exchange(k.wire);
        EXPECT_EQ(a.code, k.want);
        if (k.error < 0) {
            EXPECT_TRUE(a.fields.empty()) << a.raw;
        } else {
            EXPECT_EQ(a.get(900), std::to_string(k.error));
            EXPECT_EQ(a.get(901), k.text);
        }
    }
    EXPECT_EQ(g_entry, nullptr);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(zorvtest::neighbours().count("kwstore_query"), 0);
    EXPECT_EQ(zorvtest::neighbours().count("dlr_delete_qe"), 0);
    EXPECT_EQ(cc_->flags & (CC_F_DELIVER_ONE | CC_F_DELIVER_ALL), 0);

    zorvtest::neighbours().answer("accessuser_login", 1);
    Frame refused = exchange(frame(1, 11, {{10, "u"}, {11, "wrong"}}));
    EXPECT_EQ(refused.code, 51);
    EXPECT_EQ(refused.get(900), "100");
    EXPECT_EQ(refused.get(901), CIMD2_TEXT_LOGIN);
    EXPECT_NE(cc_getstate(cc_), ZORVTHREADSTATE_BOUND);

    zorvtest::neighbours().answer("accessuser_login", 0);
    Frame ok = exchange(frame(1, 13, {{10, "u"}, {11, "right"}}));
    EXPECT_EQ(ok.code, 51);
    EXPECT_FALSE(ok.has(900)) << ok.raw;
    EXPECT_EQ(cc_getstate(cc_), ZORVTHREADSTATE_BOUND);
    EXPECT_EQ(cc_getbindtype(cc_), BINDTYPE_TRX);
    Frame after = exchange(frame(3, 15, submit));
    EXPECT_EQ(after.code, 53);
    EXPECT_FALSE(after.has(900)) << after.raw;
}

// The submitted message's parameters become the entry's options; the
// answer names the destination and the time stamp the entry keeps.
TEST_F(Cimd2Test, ServerSubmitBecomesEntry)
{
    const struct {
        int field;
        const char *value;
        int key;
        const char *want;
    } cases[] = {
        // (a new entry's priority is 0)
        {56, "63", QAP_OPTION_DLR, "3"},     {56, "62", QAP_OPTION_DLR, "1"},
        {56, "0", QAP_OPTION_DLR, "-"},      {67, "1", QAP_OPTION_PRIORITY, "1"},
        {67, "4", QAP_OPTION_PRIORITY, "1"}, {67, "5", QAP_OPTION_PRIORITY, "0"},
        {67, "0", QAP_OPTION_PRIORITY, "0"}, {52, "65", QAP_OPTION_PROTOCOLID, "65"},
        {55, "1", QAP_OPTION_REPLYPATH, "1"}, {64, "3", QAP_OPTION_TARIFFCLASS, "3"},
    };
    make(CONNECTOR_TYPE_INCOMING);
    int trn = 1;
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.field) + ":" + k.value);
        Frame a = exchange(frame(3, trn, {{21, "4670"}, {23, "111"}, {33, "hi"}, {k.field, k.value}}));
        EXPECT_EQ(a.code, 53);
        EXPECT_EQ(a.trn, trn);
        EXPECT_FALSE(a.has(900)) << a.raw;
        EXPECT_EQ(opt(k.key), k.want);
        EXPECT_EQ(opt(QAP_OPTION_DESTADDR), "4670");
        EXPECT_EQ(opt(QAP_OPTION_SOURCEADDR), "111");
        EXPECT_EQ(a.get(21), "4670");
        EXPECT_EQ(a.get(60).size(), 12u);
        EXPECT_EQ(opt(QAP_OPTION_MESSAGEIDIN), a.get(60));
        trn += 2;
    }
}

// USERDATA of a text part is read in its 7-bit form: combinations and
// "_XX" sequences give their characters, '@' and '$' themselves, bytes
// from 0xA0 up their Latin-1 character, an unknown combination its three
// characters. The entry keeps GSM 7-bit when every character has a GSM
// form, else Latin-1 or UCS-2; a part the coding scheme calls Latin-1 is
// taken as it is.
TEST_F(Cimd2Test, ServerReadsUserDataForm)
{
    const struct {
        std::string userdata;
        const char *dcs; // nullptr: none
        std::string utf8;
        int charcode;
    } cases[] = {
        {"_Oa_L-$_Y-_e`_e'", nullptr, "@\u00a3$\u00a5\u00e8\u00e9", CHARCODE_GSM7},
        {"@$", nullptr, "@$", CHARCODE_GSM7},
        {"_XXe _XX< _XX> _XX= _XX_gl _XX( _XX) _XX/ _XX_!!", nullptr,
         "\u20ac [ ] ~ ^ { } \\ |", CHARCODE_GSM7},
        {"_--", nullptr, "_", CHARCODE_GSM7},
        {"_ox_so_!!_??_gd_gf_gg_gl_go_gp_gi_gs_gt_gx_qq", nullptr,
         "\u00a4\u00a7\u00a1\u00bf\u0394\u03a6\u0393\u039b\u03a9\u03a0\u03a8\u03a3\u0398\u039e\"",
         CHARCODE_GSM7},
        {"\xA3", nullptr, "\u00a3", CHARCODE_GSM7},
        {"\xA3", "1", "\u00a3", CHARCODE_GSM7},
        {"_zz", nullptr, "_zz", CHARCODE_GSM7},
        {"_XXa", nullptr, "_XXa", CHARCODE_GSM7},
        {"caf\xE9 \xE2", nullptr, "caf\u00e9 \u00e2", CHARCODE_LATIN1},
        {"_XXe\xE2", nullptr, "\u20ac\u00e2", CHARCODE_UCS2},
        {"_Oa", "3", "_Oa", CHARCODE_LATIN1},
    };
    make(CONNECTOR_TYPE_INCOMING);
    int trn = 1;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.userdata);
        std::vector<std::pair<int, std::string>> params = {{21, "4670"}, {33, k.userdata}};
        if (k.dcs)
            params.push_back({30, k.dcs});
        Frame a = exchange(frame(3, trn, params));
        trn += 2;
        ASSERT_EQ(a.code, 53);
        EXPECT_FALSE(a.has(900)) << a.raw;
        ASSERT_NE(g_entry, nullptr);
        int charcode = qe_option_getint(g_entry, QAP_OPTION_CHARCODE, 0);
        EXPECT_EQ(charcode, k.charcode);
        std::string text = opt(QAP_OPTION_MESSAGE);
        vbuf_t utf8;
        vbuf_init0(&utf8);
        xstrcharset2(text.data(), (int)text.size(), charcode, CHARCODE_UTF8, &utf8);
        EXPECT_EQ(std::string(vbuf_notnull(&utf8), utf8.len), k.utf8);
        vbuf_freeptr(&utf8);
    }
}

// A DELIVERY_REQUEST without a mode asks for one message, mode 0 for the
// count of those waiting, an unknown mode is refused.
TEST_F(Cimd2Test, ServerDeliveryRequestModes)
{
    const struct {
        std::vector<std::pair<int, std::string>> params;
        int flags;
        const char *count;
        const char *error;
    } cases[] = {
        {{}, CC_F_DELIVER_ONE, "0", "-"},
        {{{68, "2"}}, CC_F_DELIVER_ALL, "0", "-"},
        {{{68, "0"}}, 0, "0", "-"},
        {{{68, "7"}}, 0, "0", "501"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.params.empty() ? "none" : k.params[0].second);
        make(CONNECTOR_TYPE_INCOMING);
        Frame a = exchange(frame(5, 21, k.params));
        EXPECT_EQ(a.code, 55);
        EXPECT_EQ(cc_->flags & (CC_F_DELIVER_ONE | CC_F_DELIVER_ALL), k.flags);
        EXPECT_EQ(a.get(66), k.count);
        EXPECT_EQ(a.get(900), k.error);
        TearDown();
        SetUp();
    }
}

// CANCEL_MESSAGE: the mode decides what must be given; the refusals.
TEST_F(Cimd2Test, ServerCancelModes)
{
    const struct {
        std::vector<std::pair<int, std::string>> params;
        const char *error;
        const char *text;
        int searches; // dlr_delete_qe calls
    } cases[] = {
        {{{21, "4670"}, {60, "261214233000"}}, "602", CIMD2_TEXT_BAD_MODE, 0},
        {{{59, "4"}, {21, "4670"}}, "602", CIMD2_TEXT_BAD_MODE, 0},
        {{{59, "2"}, {21, "4670"}}, "600", CIMD2_TEXT_NO_SCTS, 0},
        {{{59, "0"}}, "601", CIMD2_TEXT_NO_DEST, 0},
        {{{59, "0"}, {21, "4670"}}, "-", "-", 1},
        {{{59, "2"}, {21, "4670"}, {60, "261214233000"}}, "-", "-", 1},
    };
    make(CONNECTOR_TYPE_INCOMING);
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.params));
        zorvtest::neighbours().reset();
        Frame a = exchange(frame(6, 31, k.params));
        EXPECT_EQ(a.code, 56);
        EXPECT_EQ(a.get(900), k.error);
        EXPECT_EQ(a.get(901), k.text);
        EXPECT_EQ(zorvtest::neighbours().count("dlr_delete_qe"), k.searches);
    }
    zorvtest::neighbours().reset();
    Frame all = exchange(frame(6, 33, {{59, "1"}}));
    EXPECT_EQ(all.get(900), "-");
    EXPECT_EQ(zorvtest::neighbours().count("dlr_delete_for_user"), 1);
}

// Messages that cannot be taken: empty ones where the connector refuses
// them, a header that does not parse, a refusal of reception; none of
// them is answered with a time stamp.
TEST_F(Cimd2Test, ServerRefusesBrokenMessages)
{
    const struct {
        std::vector<std::pair<int, std::string>> params;
        int received_rc;
        const char *error;
        const char *text;
    } cases[] = {
        {{{21, "4670"}}, 0, "8", CIMD2_TEXT_EMPTY},
        {{{21, "4670"}, {33, "hi"}, {32, "05"}}, 0, "8", CIMD2_TEXT_BAD_UDH},
        {{{21, "4670"}, {33, "hi"}}, 1, "9", CIMD2_TEXT_REJECTED},
        {{{21, "4670"}, {32, "0500030A0201"}}, 0, "-", "-"},
    };
    make(CONNECTOR_TYPE_INCOMING, ZORVTHREADSTATE_BOUND, CONN_F_REJECT_EMPTY);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        g_received_rc = k.received_rc;
        Frame a = exchange(frame(3, 41, k.params));
        EXPECT_EQ(a.code, 53);
        EXPECT_EQ(a.get(900), k.error);
        EXPECT_EQ(a.get(901), k.text);
        EXPECT_EQ(a.has(60), std::string(k.error) == "-") << a.raw;
    }
}

// Two messages to one destination within one second get different time
// stamps, so an enquiry or a cancel names exactly one of them.
TEST_F(Cimd2Test, ServerStampsMessagesApart)
{
    make(CONNECTOR_TYPE_INCOMING);
    Frame first = exchange(frame(3, 1, {{21, "4670"}, {33, "one"}}));
    std::string first_id = opt(QAP_OPTION_MESSAGEIDIN);
    Frame second = exchange(frame(3, 3, {{21, "4670"}, {33, "two"}}));
    std::string second_id = opt(QAP_OPTION_MESSAGEIDIN);
    ASSERT_EQ(first.get(60).size(), 12u);
    ASSERT_EQ(second.get(60).size(), 12u);
    EXPECT_NE(first.get(60), second.get(60));
    EXPECT_EQ(first_id, first.get(60));
    EXPECT_EQ(second_id, second.get(60));

    for (const std::string &scts : {first.get(60), second.get(60)}) {
        zorvtest::neighbours().reset();
        Frame q = exchange(frame(4, 5, {{21, "4670"}, {60, scts}}));
        EXPECT_EQ(q.code, 54);
        EXPECT_EQ(q.get(900), "7") << "nothing held in the store double";
        Frame c = exchange(frame(6, 7, {{59, "2"}, {21, "4670"}, {60, scts}}));
        EXPECT_EQ(c.code, 56);
        auto calls = zorvtest::neighbours().calls("kwstore_query");
        ASSERT_EQ(calls.size(), 2u);
        for (const auto &call : calls)
            EXPECT_NE(call.args.find("\"" + scts + "\""), std::string::npos) << call.args;
        auto del = zorvtest::neighbours().calls("dlr_delete_qe");
        ASSERT_EQ(del.size(), 1u);
        EXPECT_NE(del[0].args.find("\"" + scts + "\""), std::string::npos) << del[0].args;
    }
}

// A status report from a centre becomes a delivery report with the
// status, the time stamp as keyword and the error code.
TEST_F(Cimd2Test, StatusReportBecomesDeliveryReport)
{
    make(CONNECTOR_TYPE_OUTGOING);
    Frame a = exchange(frame(23, 17, {{21, "4670"}, {60, "261214233000"}, {61, "4"}, {62, "0"}}));
    EXPECT_EQ(a.code, 73);
    EXPECT_TRUE(a.fields.empty()) << a.raw;
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].status, QAP_STATUS_DELIVERED);
    EXPECT_EQ(g_reports[0].keyword, "261214233000");
    EXPECT_EQ(g_reports[0].err, "0");
}

// ---- client ----------------------------------------------------------------------------------

// A part of an entry, as the framework hands it to the protocol.
struct Part {
    qepdu_t p{};
    Part(QE *qe, const std::string &text, int charcode, const std::string &dest = "4670",
         const std::string &source = "111")
    {
        p.qe = qe;
        p.charcode = charcode;
        p.seqno = 1;
        vbuf_init0(&p.sourceaddr);
        vbuf_init0(&p.destaddr);
        vbuf_append2(&p.sourceaddr, source.data(), (int)source.size());
        vbuf_append2(&p.destaddr, dest.data(), (int)dest.size());
        vbuf_initbuf(&p.msg, p.msgspace, QEPDU_MSGSIZE);
        vbuf_append2(&p.msg, text.data(), (int)text.size());
    }
    ~Part()
    {
        vbuf_freeptr(&p.sourceaddr);
        vbuf_freeptr(&p.destaddr);
        vbuf_freeptr(&p.msg);
    }
    Part(const Part &) = delete;
    Part &operator=(const Part &) = delete;
};

class Cimd2ClientTest : public Cimd2Test {
protected:
    // an OUTGOING session in a tool's context: what is sent is written at once
    void make_client(int flags0 = 0, int flags1 = 0, int flags2 = 0,
                     int type = CONNECTOR_TYPE_OUTGOING)
    {
        make(type, ZORVTHREADSTATE_BOUND, flags0, flags1, flags2,
             [](connconf_t *d) { d->default_vp = 3600; });
        ct_->state = ZORVTHREADSTATE_NULL;
    }

    // the frame a part becomes, or code -1 when nothing was written; rc
    // the send's result
    Frame send_part(Part &part, int *rc = nullptr)
    {
        int r = cimd2_send(ct_, &part.p);
        if (rc)
            *rc = r;
        if (r != 0)
            return Frame{};
        return read_frame(pair_->peer);
    }

    QE *entry(const std::vector<std::pair<int, std::string>> &options = {})
    {
        QE *qe = qe_create();
        for (const auto &o : options)
            qe_option_replace(qe, o.first, o.second.c_str());
        entries_.emplace_back(qe, qe_free);
        return qe;
    }

    std::vector<std::unique_ptr<QE, void (*)(QE *)>> entries_;
};

// A cancel without a mode of its own: 1 without destination, 2 with a
// destination and a time stamp, 0 with a destination only.
TEST_F(Cimd2ClientTest, CancelModeDefaults)
{
    const struct {
        const char *dest, *scts;
        const char *mode;
    } cases[] = {{"", "", "1"}, {"4670", "261214233000", "2"}, {"4670", "", "0"}};
    make_client();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.mode);
        std::vector<std::pair<int, std::string>> o = {{QAP_OPTION_SMSCOP, "6"}};
        if (*k.dest)
            o.push_back({QAP_OPTION_DESTADDR, k.dest});
        if (*k.scts)
            o.push_back({QAP_OPTION_MESSAGEIDIN, k.scts});
        Part part(entry(o), "", CHARCODE_LATIN1);
        Frame f = send_part(part);
        EXPECT_EQ(f.code, CIMD2_OP_CANCEL_MESSAGE);
        EXPECT_EQ(f.get(59), k.mode);
        EXPECT_EQ(f.get(21), *k.dest ? k.dest : "-");
        EXPECT_EQ(f.get(60), *k.scts ? k.scts : "-");
    }
}

// Status reports sent to a client: the status code and its error code.
TEST_F(Cimd2ClientTest, StatusReportCodes)
{
    const struct {
        int status;
        const char *code, *error;
    } cases[] = {{QAP_STATUS_REJECTED, "0", "20"}, {QAP_STATUS_DELIVERED, "4", "0"},
                 {QAP_STATUS_EXPIRED, "2", "20"}};
    make_client(0, CONN_F2_SOURCEADDR_IN_DLR, 0, CONNECTOR_TYPE_INCOMING);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.status);
        Part part(entry({{QAP_OPTION_MSGTYPE, "5"},
                         {QAP_OPTION_STATUS, std::to_string(k.status)},
                         {QAP_OPTION_MESSAGEIDIN, "261214233000"}}),
                  "", CHARCODE_LATIN1);
        Frame f = send_part(part);
        EXPECT_EQ(f.code, CIMD2_OP_DELIVER_STATUS_REPORT);
        EXPECT_EQ(f.get(61), k.code);
        EXPECT_EQ(f.get(62), k.error);
        EXPECT_EQ(f.get(60), "261214233000");
        EXPECT_EQ(f.get(21), "4670");
        EXPECT_EQ(f.get(23), "111");
        EXPECT_EQ(f.get(63).size(), 12u);
    }
}

// The text of a part on the wire: GSM text in the 7-bit form of USERDATA
// (combinations for what IRA lacks or has elsewhere, the escape as "_XX"),
// Latin-1 text as it is with control characters blanked, 8-bit and UCS-2
// as hex.
TEST_F(Cimd2ClientTest, UserDataBytes)
{
    const struct {
        std::string text;
        int charcode;
        int field;
        std::string want;
    } cases[] = {
        {std::string("\x00\x01\x02\x03\x04\x05\x20\x09", 8), CHARCODE_GSM7, 33,
         "_Oa_L-$_Y-_e`_e' _C,"},
        // euro [ ] ~ ^ { } \ | and the page break: never a raw IRA [ \ ] ^ { | } ~
        {"\x1B\x65\x1B\x3C\x1B\x3E\x1B\x3D\x1B\x14\x1B\x28\x1B\x29\x1B\x2F\x1B\x40", CHARCODE_GSM7,
         33, "_XXe_XX<_XX>_XX=_XX_gl_XX(_XX)_XX/_XX_!!"},
        {"\x11\x24\x5F\x40\x60\x10\x12\x13\x14\x15\x16\x17\x18\x19\x1A", CHARCODE_GSM7, 33,
         "_--_ox_so_!!_??_gd_gf_gg_gl_go_gp_gi_gs_gt_gx"},
        {"\x5B\x5C\x5D\x5E\x7B\x7C\x7D\x7E\x7F\x0E\x0F\x1C\x1D\x1E\x1F\x0B\x0C\x06\x07\x08",
         CHARCODE_GSM7, 33, "_A\"_O\"_N~_U\"_a\"_o\"_n~_u\"_a`_A*_a*_AE_ae_ss_E'_O/_o/_u`_i`_o`"},
        {"Az09 !\"#%&'()*+,-./:;<=>?\n", CHARCODE_GSM7, 33, "Az09 !\"#%&'()*+,-./:;<=>?\n"},
        {[] {
             std::string s;
             for (int i = 0; i < 80; i++)
                 s += "\x1B\x40";
             return s;
         }(),
         CHARCODE_GSM7, 33,
         [] {
             std::string s;
             for (int i = 0; i < 80; i++)
                 s += "_XX_!!";
             return s;
         }()},
        {"a\tb", CHARCODE_LATIN1, 33, "a b"},
        {"line\nnext\x01", CHARCODE_LATIN1, 33, "line\nnext "},
        {std::string("\x00\xFF\x10", 3), CHARCODE_8BIT, 34, "00FF10"},
        {std::string("\x00\x41", 2), CHARCODE_UCS2, 34, "0041"},
    };
    make_client();
    for (const auto &k : cases) {
        SCOPED_TRACE(hex(k.text));
        Part part(entry(), k.text, k.charcode);
        Frame f = send_part(part);
        ASSERT_EQ(f.code, CIMD2_OP_SUBMIT_MESSAGE) << f.raw;
        EXPECT_EQ(f.get(k.field), k.want) << hex(f.get(k.field));
        EXPECT_FALSE(f.has(k.field == 33 ? 34 : 33));
    }
}

// A value that would break the frame refuses the part: nothing is sent.
TEST_F(Cimd2ClientTest, ControlCharacterInAddressRefusesPart)
{
    const struct {
        const char *dest, *source;
    } cases[] = {{"46\t70", "111"}, {"4670", "1\r1"}};
    make_client();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.dest);
        Part part(entry(), "hi", CHARCODE_LATIN1, k.dest, k.source);
        int rc = 0;
        send_part(part, &rc);
        EXPECT_EQ(rc, CONNECTOR_RC_INVALID_DATA);
        EXPECT_TRUE(pair_->peer_got_nothing());
    }
}

// Validity and delivery time, absolute or relative as the connector says.
TEST_F(Cimd2ClientTest, ValidityAndDeliveryTime)
{
    const struct {
        int flags1, flags2;
        bool vprel, deltimerel;
    } cases[] = {{0, 0, false, false},
                 {CONN_F2_RELATIVE_VP, 0, true, false},
                 {0, CONN_F3_RELATIVE_DELTIME, false, true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.flags1) + "/" + std::to_string(k.flags2));
        make_client(0, k.flags1, k.flags2);
        time_t now = time(nullptr);
        QE *qe = entry();
        qe_option_replacetime(qe, QAP_OPTION_STARTSECS, now);
        qe_option_replacetime(qe, QAP_OPTION_DELTIME, now + 7200);
        qe_option_replaceint(qe, QAP_OPTION_VP, 3600);
        Part part(qe, "hi", CHARCODE_LATIN1);
        Frame f = send_part(part);
        ASSERT_EQ(f.code, CIMD2_OP_SUBMIT_MESSAGE) << f.raw;
        EXPECT_EQ(f.has(50), k.vprel);
        EXPECT_EQ(f.has(51), !k.vprel);
        EXPECT_EQ(f.has(53), k.deltimerel);
        EXPECT_EQ(f.has(54), !k.deltimerel);
        if (k.vprel) {
            EXPECT_EQ(f.get(50), "11") << "an hour in the relative octet";
        }
        TearDown();
        SetUp();
    }
}

// With REJECT_EMPTY an empty part is refused, one with a header is sent.
TEST_F(Cimd2ClientTest, EmptyPartRefusedUnlessItHasAHeader)
{
    make_client(CONN_F_REJECT_EMPTY);
    Part empty(entry(), "", CHARCODE_LATIN1);
    int rc = 0;
    send_part(empty, &rc);
    EXPECT_EQ(rc, CONNECTOR_RC_INVALID_DATA);
    EXPECT_TRUE(pair_->peer_got_nothing());
}

// A centre's negative answers fail the operation of their packet number,
// with or without an error code; its positive answers pass status 0.
TEST_F(Cimd2ClientTest, CentreAnswersReachTheFramework)
{
    const struct {
        std::string wire;
        unsigned long operation;
        int status;
    } cases[] = {
        {frame(99, 5), 49, 1},
        {frame(99, 7, {{900, "13"}}), 49, 13},
        {frame(98, 9), 48, 1},
        {frame(53, 11, {{21, "4670"}, {60, "261214233000"}}), 3, 0},
        {frame(53, 13, {{900, "300"}, {901, "Incorrect destination address"}}), 3, 300},
    };
    make_client();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.wire);
        g_responses.clear();
        ASSERT_EQ(send(pair_->peer, k.wire.data(), k.wire.size(), 0), (ssize_t)k.wire.size());
        deadline_t dl;
        deadline_init(50, &dl);
        EXPECT_EQ(cimd2_readop(ct_, &dl), 0);
        ASSERT_EQ(g_responses.size(), 1u);
        EXPECT_EQ(g_responses[0].operation, k.operation);
        EXPECT_EQ(g_responses[0].status, k.status);
        EXPECT_TRUE(pair_->peer_got_nothing()) << "a response is not answered";
    }
}

// The operations without a part: keep-alive, log-in with the connector's
// credentials, poll and log-out; the password is masked in the PDU log.
TEST_F(Cimd2ClientTest, SessionOperations)
{
    make(CONNECTOR_TYPE_OUTGOING, ZORVTHREADSTATE_BOUND, CONN_F_PDULOG, 0, 0, [](connconf_t *d) {
        qap_option_add(&d->oh_default, QAP_OPTION_USERNAME, "u");
        qap_option_add(&d->oh_default, QAP_OPTION_PASSWORD, "s3cret");
    });
    ct_->state = ZORVTHREADSTATE_NULL;
    struct {
        std::function<int()> op;
        int code;
        Fields fields;
    } cases[] = {
        {[&] { return cimd2_op_login(ct_, nullptr); }, 1, {{10, "u"}, {11, "s3cret"}}},
        {[&] { return cimd2_op_keepalive(ct_); }, 40, {}},
        {[&] { return cimd2_op_pollreceive(ct_, nullptr); }, 5, {{68, "1"}}},
        {[&] { return cimd2_op_logout(ct_); }, 2, {}},
    };
    int last = 0;
    for (auto &k : cases) {
        SCOPED_TRACE(k.code);
        EXPECT_EQ(k.op(), 0);
        Frame f = read_frame(pair_->peer);
        EXPECT_EQ(f.code, k.code);
        EXPECT_EQ(f.fields, k.fields);
        EXPECT_GT(f.trn, last) << "a new packet number";
        last = f.trn;
    }
    // the PDU log shows the log-in with its password masked
    std::vector<std::string> lines = log_->texts("pdu.COUT");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("Write op:1 (LOGIN)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("PASSWORD:***"), std::string::npos) << lines[0];
    for (const std::string &line : lines)
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// ---- interworking --------------------------------------------------------------------------

// zorvsink as the message centre of an OUTGOING session: the session logs
// in, submits a message with a report request (answered with its time
// stamp), takes the centre's own message and the report for its message
// (matched by that time stamp), and logs out.
TEST_F(Cimd2ClientTest, ZorvsinkAsCentre)
{
    const std::string tool = ZORV_BINARY_DIR "/zorvsink";
    std::unique_ptr<zorvtest::ChildProcess> sink;
    int fd = -1;
    for (int attempt = 0; attempt < 5 && fd < 0; attempt++) {
        int port = zorvtest::free_tcp_port();
        sink = std::make_unique<zorvtest::ChildProcess>();
        if (!sink->start({tool, "--port", std::to_string(port), "--protocol", "cimd2", "--dlr",
                          "--satreply"},
                         dir_.file("sink.out")) ||
            !sink->wait_for_output("Starting", 5000))
            continue;
        zorvtest::eventually([&] { return (fd = zorvtest::socket_to(port)) >= 0; },
                             std::chrono::seconds(5));
    }
    ASSERT_GE(fd, 0) << "zorvsink did not start";

    make(CONNECTOR_TYPE_OUTGOING, ZORVTHREADSTATE_CONNECTED, 0, 0, 0, [](connconf_t *d) {
        qap_option_add(&d->oh_default, QAP_OPTION_USERNAME, "u");
        qap_option_add(&d->oh_default, QAP_OPTION_PASSWORD, "p");
    });
    // the session's connection is the one to the centre
    BUFF *old = fd_fb_get_for_close(cc_->FD);
    fd_fb_release(cc_->FD, old);
    fd_fb_release(cc_->FD, old);
    fd_fb_create(cc_->FD, fd);
    ct_->state = ZORVTHREADSTATE_NULL;

    // reads until pred holds, a bounded number of operations
    auto read_until = [&](const std::function<bool()> &pred) {
        for (int i = 0; i < 20 && !pred(); i++) {
            deadline_t dl;
            deadline_init(20, &dl);
            cimd2_readop(ct_, &dl);
            ct_->state = ZORVTHREADSTATE_NULL;
        }
        return pred();
    };
    auto response_for = [&](unsigned long op) -> const Response * {
        for (const Response &r : g_responses)
            if (r.operation == op)
                return &r;
        return nullptr;
    };

    ASSERT_EQ(cimd2_op_login(ct_, nullptr), 0);
    ASSERT_TRUE(read_until([&] { return response_for(1) != nullptr; }));
    EXPECT_EQ(response_for(1)->status, 0);
    EXPECT_EQ(cc_getstate(cc_), ZORVTHREADSTATE_BOUND);

    Part part(entry(), "hello", CHARCODE_LATIN1, "4917", "4711");
    part.p.dlr = 1;
    ASSERT_EQ(cimd2_send(ct_, &part.p), 0);
    ASSERT_TRUE(read_until([&] { return response_for(3) && g_entry && !g_reports.empty(); }))
        << sink->output();
    const Response *submitted = response_for(3);
    EXPECT_EQ(submitted->status, 0);
    EXPECT_EQ(submitted->smscid.size(), 12u) << "the centre's time stamp";
    // the centre's message: the addresses switched
    EXPECT_EQ(opt(QAP_OPTION_SOURCEADDR), "4917");
    EXPECT_EQ(opt(QAP_OPTION_DESTADDR), "4711");
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].status, QAP_STATUS_DELIVERED);
    EXPECT_EQ(g_reports[0].keyword, submitted->smscid);

    ASSERT_EQ(cimd2_op_logout(ct_), 0);
    ASSERT_TRUE(read_until([&] { return response_for(2) != nullptr; }));
    EXPECT_EQ(cc_getstate(cc_), ZORVTHREADSTATE_CONNECTED);
}

} // namespace
