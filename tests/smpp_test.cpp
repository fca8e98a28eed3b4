// The SMPP module's tables and its PDU log: the status tables and the
// command and field names; the UCP-to-SMPP code map with its built-in rows,
// a map file's rows and a configuration refresh; the PDU-log lines of read
// and written PDUs; and a bind's password, which reaches no log file and no
// pdulog row.
// zorv-real: smpp
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "confdir.h"
#include "connector.h"
#include "connectorutil.h"
#include "db.h"
#include "deadline.h"
#include "dynconf3.h"
#include "io.h"
#include "log.h"
#include "logtest.h"
#include "mariadb.h"
#include "qap.h"
#include "smpp-op.h"
#include "smpp.h"
#include "smppwire.h"
#include "sqldb.h"
#include "tcdriver.h"
#include "tcppair.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

// ---- status tables and names ------------------------------------------------------------

TEST(SmppTables, StatusesBetweenTheGatewayAndSmpp)
{
    // QAP status -> message_state and receipt word
    const struct {
        unsigned status;
        int state;
        const char *word;
    } from[] = {
        {0, 7, "UNKNOWN"},  {1, 2, "DELIVRD"},  {2, 1, "UNKNOWN"}, {3, 5, "UNDELIV"},
        {4, 4, "DELETED"},  {5, 3, "EXPIRED"},  {6, 8, "REJECTD"}, {7, 4, "DELETED"},
        {8, 1, "UNKNOWN"},  {9, 7, "UNKNOWN"},  {10, 1, "BUFFERD"}, {11, 7, "UNKNOWN"},
        {12, 7, "UNKNOWN"}, {UINT_MAX, 7, "UNKNOWN"},
    };
    for (const auto &k : from) {
        EXPECT_EQ(smpp_statusfrommgp(k.status), k.state) << k.status;
        EXPECT_STREQ(smpp_statustextfrommgp(k.status), k.word) << k.status;
    }
    // message_state -> QAP status: UNKNOWN at the centre is a failure
    const std::pair<int, int> to[] = {{0, 11}, {1, 2}, {2, 1}, {3, 5}, {4, 4}, {5, 3},
                                      {6, 10}, {7, 3}, {8, 6}, {9, 11}, {-1, 11}, {255, 11}};
    for (const auto &[state, status] : to)
        EXPECT_EQ(smpp_statustomgp(state), status) << state;
}

TEST(SmppTables, CommandNames)
{
    const std::pair<uint32_t, const char *> names[] = {
        {0x00000001, "BIND_RECEIVER"},      {0x00000002, "BIND_TRANSMITTER"},
        {0x00000003, "QUERY_SM"},           {0x00000004, "SUBMIT_SM"},
        {0x00000005, "DELIVER_SM"},         {0x00000006, "UNBIND"},
        {0x00000007, "REPLACE_SM"},         {0x00000008, "CANCEL_SM"},
        {0x00000009, "BIND_TRANSCEIVER"},   {0x0000000B, "OUTBIND"},
        {0x00000015, "ENQUIRE_LINK"},       {0x00000021, "SUBMIT_MULTI"},
        {0x00000102, "ALERT_NOTIFICATION"}, {0x00000103, "DATA_SM"},
        {0x80000000, "GENERIC_NACK"},       {0x80000001, "BIND_RECEIVER_RESP"},
        {0x80000002, "BIND_TRANSMITTER_RESP"}, {0x80000003, "QUERY_SM_RESP"},
        {0x80000004, "SUBMIT_SM_RESP"},     {0x80000005, "DELIVER_SM_RESP"},
        {0x80000006, "UNBIND_RESP"},        {0x80000007, "REPLACE_SM_RESP"},
        {0x80000008, "CANCEL_SM_RESP"},     {0x80000009, "BIND_TRANSCEIVER_RESP"},
        {0x80000015, "ENQUIRE_LINK_RESP"},  {0x80000021, "SUBMIT_MULTI_RESP"},
        {0x80000103, "DATA_SM_RESP"},       {0x80000102, "UNKNOWN"},
        {0x0000000A, "UNKNOWN"},            {0, "UNKNOWN"},
        {0xFFFFFFFF, "UNKNOWN"},
    };
    for (const auto &[id, name] : names)
        EXPECT_STREQ(smpp_opname((int)id), name) << std::hex << id;
}

TEST(SmppTables, FieldNames)
{
    const std::pair<int, const char *> names[] = {
        {0x0005, "DESTADDRSUBUNIT"},    {0x000E, "SOURCENETWORKTYPE"},
        {0x0017, "QOSTIMETOLIVE"},      {0x001E, "RECEIPTEDMESSAGEID"},
        {0x0210, "SCINTERFACEVERSION"}, {0x0427, "MESSAGESTATE2"},
        {0x0501, "USSDSERVICEOP"},      {0x060B, "BILLINGIDENTIFIER"},
        {0x1383, "ITSSESSIONINFO"},     {0x10001, "SYSTEMID"},
        {0x10002, "PASSWORD"},          {0x10008, "ESMEADDRTON"},
        {0x1000D, "ADDRESSRANGE"},      {0x10020, "ESMEADDR"},
        {0x1002C, "SHORTMESSAGE"},      {0x10031, "DLNAME"},
        {0x10034, "ERRORCODE"},         {0x1001000E, "SOURCEADDR_READABLE"},
    };
    for (const auto &[key, name] : names)
        EXPECT_STREQ(smpp_fieldname(key), name) << std::hex << key;
    for (int key : {0, 1, 0x0004, 0x1401, 0x10000, 0x10010, 0x10035, 0x1000E0, -1})
        EXPECT_EQ(smpp_fieldname(key), nullptr) << std::hex << key;
    // 82 named keys: 45 tags, 36 mandatory fields and the readable source
    int named = 0;
    for (int key = 0; key <= 0x10040; key++)
        named += smpp_fieldname(key) != nullptr;
    named += smpp_fieldname(0x1001000E) != nullptr;
    EXPECT_EQ(named, 82);
    // the hexadecimal ones all have names
    int binary = 0;
    for (const int *k = smpp_binaryfields; *k != -1; k++, binary++)
        EXPECT_NE(smpp_fieldname(*k), nullptr) << *k;
    EXPECT_EQ(binary, 13);
}

// ---- message ids ----------------------------------------------------------------------------

// An id is read as our number only when it is digits alone and short
// enough for the reader's type: a sign, a space, a NUL inside or one digit
// too many leaves it as the peer's own text.
TEST(SmppIds, WhollyDecimalWithinTheLimit)
{
    const struct {
        std::string text;
        int maxdigits;
        int expected;
    } cases[] = {
        {"0", 19, 1},
        {"1234567890123456789", 19, 1},
        {"12345678901234567890", 19, 0},
        {"12345678901234567890", 20, 1},
        {"", 19, 0},
        {"12a4", 19, 0},
        {"1F", 19, 0},
        {"+12", 19, 0},
        {"-12", 19, 0},
        {" 12", 19, 0},
        {"12 ", 19, 0},
        {std::string("12\0" "34", 5), 19, 0},
        {"/:", 19, 0},
    };
    for (const auto &k : cases)
        EXPECT_EQ(smpp_wholly_decimal(k.text.data(), (int)k.text.size(), k.maxdigits), k.expected)
            << '`' << k.text << "' max " << k.maxdigits;
    EXPECT_EQ(smpp_wholly_decimal(nullptr, 3, 19), 0);
}

// ---- the UCP-to-SMPP code map --------------------------------------------------------------

// The map of the connector's published block: UCP error -> SMPP status,
// 255 (the dispatcher's default) where it has no row.
int status_for(connector_t *c, int ucp_error)
{
    connector_pin_t pin{};
    const connconf_t *b = connector_pin(c, &pin);
    int v = map_get(b ? b->ucp_to_smpp_map : nullptr, ucp_error, 255);
    connector_unpin(&pin);
    return v;
}

const std::vector<std::pair<int, int>> kBuiltin = {
    {1, 0x08},  {2, 0xFF},  {3, 0x03},  {4, 0x03},  {5, 0x64},   {6, 0x0B},   {7, 0x0D},
    {8, 0xFF},  {11, 0xFF}, {12, 0x06}, {13, 0x06}, {14, 0xFF},  {21, 0xFF},  {22, 0x62},
    {23, 0x15}, {24, 0xC2}, {25, 0xFF}, {26, 0x15}, {27, 0x0C},  {28, 0xFF},  {30, 0xFF},
    {31, 0x15}, {32, 0x15}, {33, 0xFF}, {38, 0xFF}, {103, 0x15}, {104, 0x14},
};

class CodeMapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override { connector_init(); }
    void TearDown() override { zorvtest::release_connectors(); }
};

// The built-in rows, what a file adds and replaces, and where a file line
// that does not scan stops the reading.
TEST_F(CodeMapTest, BuiltInRowsAndTheFilesRows)
{
    zorvtest::TempDir dir;
    const struct {
        const char *name;
        const char *file; // NULL: no UCP_TO_SMPP_MAP
        int result;
        std::vector<std::pair<int, int>> rows; // beyond or instead of the built-in ones
    } cases[] = {
        {"built_in", nullptr, 0, {{50, 255}, {0, 255}, {39, 255}, {102, 255}}},
        {"a_row_replaced_and_one_added", "24 88\n50 10\n", 0, {{24, 88}, {50, 10}, {25, 0xFF}}},
        {"a_line_that_does_not_scan", "24 88\nnot a row\n26 1\n", -1,
         {{24, 88}, {26, 0x15}}},
        {"a_missing_file", "", -1, {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        connector_t *c = connector_create(k.name);
        c->protocol = PROTOCOL_SMPP;
        connector_add(c);
        connector_conf_begin(c);
        populate_ucp_to_smpp_map(c);
        if (k.file) {
            std::string path = dir.file(std::string(k.name) + ".map");
            if (*k.file) {
                ASSERT_TRUE(zorvtest::write_file(path, k.file));
            }
            EXPECT_EQ(smpp_read_ucp_to_smpp_map(c, path.c_str()), k.result);
        }
        connector_conf_publish(c);
        for (const auto &[ucp, smpp] : kBuiltin) {
            bool replaced = false;
            for (const auto &r : k.rows)
                replaced |= r.first == ucp;
            if (!replaced) {
                EXPECT_EQ(status_for(c, ucp), smpp) << ucp;
            }
        }
        for (const auto &[ucp, smpp] : k.rows)
            EXPECT_EQ(status_for(c, ucp), smpp) << ucp;
    }
    connector_pins_drop();
}

// Each configuration run builds the block afresh: the built-in rows are in
// every run's block, with the file's rows over them, and a run without the
// key has the built-in rows only.
TEST_F(CodeMapTest, ARefreshKeepsTheBuiltInRows)
{
    zorvtest::ConfigDir base;
    ASSERT_TRUE(zorvtest::write_file(base.file("ucp.map"), "24 88\n"));
    const std::string head = "CONNECTOR smpp-out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\n"
                             "ADDRESS=127.0.0.1:1\nINSTANCES=1\n";
    dynconf3_t *with = base.load(head + "UCP_TO_SMPP_MAP=ucp.map\n>\n");
    dynconf3_t *without = base.load(head + ">\n");
    ASSERT_TRUE(with && without);
    ASSERT_EQ(connector_createall(with, 0, 1), 0);
    connector_t *c = connector_getbyname("smpp-out");
    ASSERT_NE(c, nullptr);
    const struct {
        const char *step;
        dynconf3_t *snapshot;
        int status24;
    } steps[] = {{"first run", nullptr, 88},
                 {"refresh with the file", with, 88},
                 {"refresh without it", without, 0xC2},
                 {"the file again", with, 88}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.step);
        if (s.snapshot) {
            ASSERT_EQ(connector_createall(s.snapshot, 1, 0), 0);
        }
        connector_pins_drop();
        EXPECT_EQ(status_for(c, 24), s.status24);
        EXPECT_EQ(status_for(c, 1), 0x08);
        EXPECT_EQ(status_for(c, 104), 0x14);
        EXPECT_EQ(status_for(c, 50), 255);
    }
    connector_pins_drop();
}

// ---- the PDU log ------------------------------------------------------------------------------

using zorvtest::cs;
using zorvtest::pdu;
using zorvtest::u32;
using zorvtest::u8;

void set(vbuf_t *v, const std::string &s)
{
    vbuf_init(v);
    vbuf_append2(v, s.data(), (int)s.size());
}

struct Op {
    char buf[SMPP_DATABUF_SIZE];
    smpp_op_t op;
    Op() { smpp_op_init(&op, buf, sizeof buf); }
    ~Op() { smpp_op_clear(&op); }
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
    smpp_op_t *operator->() { return &op; }
    smpp_op_t *get() { return &op; }
};

class PduLogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        c_ = connector_create("smpp-log");
        c_->type = CONNECTOR_TYPE_INCOMING;
        c_->protocol = PROTOCOL_SMPP;
        connector_add(c_);
        connector_conf_begin(c_);
        connector_conf_publish(c_);
        connector_setflags(c_, 0, CONN_F_PDULOG);
        connector_set_loglevels(c_, XLOG_INFO, XLOG_INFO);
        cc_ = connector_createchild(c_);
        cc_->interfaceversion = 34;
    }

    void TearDown() override
    {
        BUFF *fb = fd_fb_get_for_close(cc_->FD);
        fd_fb_release(cc_->FD, fb);
        fd_fb_release(cc_->FD, fb);
        globalprofile = nullptr;
        zorvtest::release_connectors();
        log_.reset();
    }

    // the texts of the PDU log's lines after the stamp and level
    std::vector<std::string> pdulines()
    {
        return log_->texts("pdu.smpp-log");
    }

    // every file the log service wrote, whole
    std::string all_logs()
    {
        std::string all;
        DIR *d = opendir(dir_.path().c_str());
        if (!d)
            return all;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                all += zorvtest::read_file(dir_.file(e->d_name));
        closedir(d);
        return all;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

// a submit_sm with a text, a payload and a TLV without a name
void fill_submit(smpp_op_t *op)
{
    op->header.command_id = SMPP_SUBMIT_SM;
    op->header.trn = 12;
    set(&op->service_type, "CMT");
    op->sourceaddrton = 5;
    op->sourceaddrnpi = 0;
    set(&op->sourceaddr, "Zorv");
    op->destaddrton = 1;
    op->destaddrnpi = 1;
    set(&op->destaddr, "46701234567");
    op->esm_class = 0;
    op->registered_delivery = 1;
    op->data_coding = 0;
    set(&op->shortmessage, "hello");
    qap_option_add2(&op->oh, 0x1401, "\x01\x02", 2);
}

TEST_F(PduLogTest, LinesOfReadAndWrittenPdus)
{
    const std::string submit_fields =
        "DATACODING:0 DESTADDRNPI:1 DESTADDRTON:1 ESMCLASS:0 REGISTEREDDELIVERY:1 "
        "SOURCEADDRNPI:0 SOURCEADDRTON:5 DESTADDR:46701234567 SERVICETYPE:CMT SOURCEADDR:Zorv "
        "?5121:0102";
    const struct {
        const char *name;
        std::function<void(smpp_op_t *)> build; // the PDU as read or as it is written
        bool read;                              // parsed from bytes
        int incoming, flags;
        std::string line;
    } cases[] = {
        {"read_enquire_link",
         [](smpp_op_t *op) {
             smpp_parse_header(pdu(SMPP_ENQUIRE_LINK, 0, 5, "").data(), &op->header);
         },
         true, 1, 0, "(smpp-log,0) Read op:0x00000015 (ENQUIRE_LINK) status:0 trn:5 datalen:0"},
        {"written_submit_sm_with_sequence_12",
         [](smpp_op_t *op) {
             fill_submit(op);
             vbuf_t out;
             vbuf_init0(&out);
             smpp_op_encode(op, &out, 34);
             vbuf_freeptr(&out);
         },
         false, 0, 0,
         "(smpp-log,0) Write op:0x00000004 (SUBMIT_SM) status:0 trn:12 datalen:46 " +
             submit_fields + " SHORTMESSAGE:68656C6C6F"},
        // the part's flag bit 0 leaves the text out, payload and short message
        {"part_without_its_text",
         [](smpp_op_t *op) {
             fill_submit(op);
             set(&op->message_payload, "more");
             op->header.datalen = 54;
         },
         false, 0, 1,
         "(smpp-log,0) Write op:0x00000004 (SUBMIT_SM) status:0 trn:12 datalen:54 " +
             submit_fields},
        // a received TLV without a name: "?" and the tag in decimal, the
        // value in hex; trailing NULs of a text go
        {"read_deliver_sm_with_unnamed_tlv",
         [](smpp_op_t *op) {
             std::string body = cs("") + u8(1) + u8(1) + cs("4670") + u8(0) + u8(0) + cs("99") +
                                u8(4) + u8(0) + u8(0) + cs("") + cs("") + u8(0) + u8(0) + u8(0) +
                                u8(0) + u8(0) + "\x14\x01" + std::string("\x00\x02", 2) +
                                "\x01\x02" + std::string("\x00\x1E\x00\x04" "AB\0\0", 8);
             std::string bytes = pdu(SMPP_DELIVER_SM, 0, 77, body);
             smpp_parse_header(bytes.data(), &op->header);
             vbuf_append2(&op->data, bytes.data() + 16, (int)body.size());
         },
         true, 1, 0,
         "(smpp-log,0) Read op:0x00000005 (DELIVER_SM) status:0 trn:77 datalen:37 DATACODING:0 "
         "DESTADDRNPI:0 DESTADDRTON:0 ESMCLASS:4 REGISTEREDDELIVERY:0 SOURCEADDRNPI:1 "
         "SOURCEADDRTON:1 DESTADDR:99 RECEIPTEDMESSAGEID:AB SOURCEADDR:4670 ?5121:0102"},
        {"written_submit_sm_resp_refused",
         [](smpp_op_t *op) {
             op->header.command_id = SMPP_SUBMIT_SM_RESP;
             op->header.command_status = 0x45;
             op->header.trn = 13;
             vbuf_t out;
             vbuf_init0(&out);
             smpp_op_encode(op, &out, 34);
             vbuf_freeptr(&out);
         },
         false, 0, 0,
         "(smpp-log,0) Write op:0x80000004 (SUBMIT_SM_RESP) status:69 trn:13 datalen:0"},
    };
    std::vector<std::string> want;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Op op;
        k.build(op.get());
        if (k.read && op->header.datalen > 0) {
            ASSERT_EQ(smpp_parse_data(cc_, op.get()), 0);
        }
        smpp_pdudump2(cc_, nullptr, op.get(), k.incoming, k.flags);
        want.push_back(k.line);
    }
    // the header alone
    smpp_header_t h{0, SMPP_GENERIC_NACK, 3, 8};
    smpp_pdudump(cc_, &h, nullptr, 0);
    want.push_back("(smpp-log,0) Write op:0x80000000 (GENERIC_NACK) status:3 trn:8 datalen:0");
    EXPECT_EQ(pdulines(), want);

    // below INFO the connector writes no PDU lines
    connector_set_loglevels(c_, XLOG_WARNING, XLOG_WARNING);
    smpp_pdudump(cc_, &h, nullptr, 0);
    connector_clearflags(c_, 0, CONN_F_PDULOG);
    connector_set_loglevels(c_, XLOG_INFO, XLOG_INFO);
    smpp_pdudump(cc_, &h, nullptr, 0);
    EXPECT_EQ(pdulines(), want);
}

// A bind read from a client over loopback TCP, logged to the PDU log file
// and the pdulog table with every log at DEBUG2: the password, which holds
// the characters that mislead parsers of addresses and formats, is in no
// file and no row; the field shows it masked.
TEST_F(PduLogTest, BindPasswordReachesNoLogAndNoRow)
{
    zorvtest::MariaDb *db = zorvtest::test_mariadb();
    if (!db)
        return;
    zorvtest::sql_target(db->port(), db->database());
    std::string err;
    ASSERT_TRUE(db->create_tables("", {"pdulog"}, &err)) << err; // as the shipped SQL makes it
    dbprofile_t profile{.name = (char *)"main"};
    globalprofile = &profile;
    connector_setflags(c_, 1, CONN_F2_PDULOGDB);
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
    xloglevel = XLOG_DEBUG2;

    const std::string secret = "s3/c@r:e%t";
    zorvtest::TcpPair pair;
    ASSERT_GE(pair.ours, 0);
    fd_fb_create(cc_->FD, pair.ours);
    std::string bind = pdu(SMPP_BIND_TRANSCEIVER, 0, 1,
                           cs("esme") + cs(secret) + cs("VMA") + u8(0x34) + u8(1) + u8(1) + cs(""));
    ASSERT_EQ(write(pair.peer, bind.data(), bind.size()), (ssize_t)bind.size());
    Op op;
    deadline_t d;
    deadline_init(30, &d);
    ASSERT_EQ(smpp_read_operation(cc_, op.get(), &d), 0);
    EXPECT_EQ(std::string(op->password.ptr, op->password.len), secret);
    smpp_pdudump(cc_, nullptr, op.get(), 1);

    const std::string line = "(smpp-log,0) Read op:0x00000009 (BIND_TRANSCEIVER) status:0 trn:1 "
                             "datalen:" + std::to_string(bind.size() - 16) +
                             " ADDRTON:1 ADDRNPI:1 INTERFACEVERSION:52 PASSWORD:*** "
                             "SYSTEMID:esme SYSTEMTYPE:VMA";
    EXPECT_EQ(pdulines(), std::vector<std::string>{line});
    auto rows = db->query("SELECT rw, operation, trn, status, pdu FROM pdulog", &err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(rows.size(), 1u);
    using R = std::vector<std::optional<std::string>>;
    EXPECT_EQ(rows[0], (R{"R", "0x00000009 (BIND_TRANSCEIVER)", "1", "0",
                          line.substr(line.find("datalen:"))}));

    // the secret in any form: as it stands, as the hex dump writes it, in hex
    std::string spaced, packed;
    for (unsigned char ch : secret) {
        char x[4];
        snprintf(x, sizeof x, "%02X", ch);
        spaced += std::string(x) + " ";
        packed += x;
    }
    std::string logs = all_logs();
    EXPECT_NE(logs.find("smpp_read_operation"), std::string::npos) << "the debug log was written";
    for (const std::string &form : {secret, spaced, packed}) {
        EXPECT_EQ(logs.find(form), std::string::npos) << form;
        EXPECT_EQ(rows[0][4]->find(form), std::string::npos) << form;
    }
    zorvtest::sql_target(0, "");
}

} // namespace
