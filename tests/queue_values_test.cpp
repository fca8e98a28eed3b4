// The copy of an entry, the data coding scheme both ways, the key-value
// print, the queue file import and the shut-down flush.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "avl-pellan.h"
#include "charset.h"
#include "connector.h"
#include "list.h"
#include "ll.h"
#include "logcapture.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "tree.h"
#include "udh.h"
#include "vbuf.h"

using zorvtest::neighbours;

namespace {

std::string option(const QE *qe, int key)
{
    // The string is built from pointer and length, not up to the first zero octet, since a value
    // may hold zeros, as UCS-2 text does.
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, (size_t)len) : "<none>";
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Owns what the tests build on: the connectors made with make() and the threads made with
// thread_of(). Entries and buffers are not covered; each test frees its own.
class QueueValuesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }

    void SetUp() override
    {
        neighbours().reset();
        // Has to come before the test body, which may replace the hooks; TearDown puts this copy
        // back, so that no hook of one test is called in the next.
        qe_get_hooks(&saved_hooks_);
        connector_init();
    }

    void TearDown() override
    {
        // Threads go before the connectors, because each was created on a connector's dummy child.
        for (connectorthread_t *ct : threads_)
            connectorthread_free(ct);
        qe_set_hooks(&saved_hooks_);
        zorvtest::release_connectors();
    }

    // Creates an outgoing connector, adds it and publishes a configuration that fill has edited.
    // f0 and f1 are flags for flag words 0 and 1; zero means that the word is left alone.
    template <class F>
    connector_t *make(const char *name, protocol_t protocol, F fill, int f0 = 0, int f1 = 0)
    {
        connector_t *c = connector_create(name);
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = protocol;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        // fill runs between begin and publish, so its settings are part of the configuration that
        // gets published.
        fill(d);
        connector_conf_publish(c);
        if (f0)
            connector_setflags(c, 0, f0);
        if (f1)
            connector_setflags(c, 1, f1);
        return c;
    }

    // Each call makes a new thread, even for the same connector. The caller does not free it: the
    // fixture keeps it and frees it in TearDown.
    connectorthread_t *thread_of(connector_t *c)
    {
        connectorthread_t *ct = connectorthread_create(connector_getdummychild(c), 0);
        threads_.push_back(ct);
        return ct;
    }

    qe_hooks_t saved_hooks_{};
    std::vector<connectorthread_t *> threads_;
};

// ---- data coding scheme ------------------------------------------------------------------

TEST_F(QueueValuesTest, ReceivedCodingSchemes)
{
    const char *none = "<none>";
    // Each row gives a received scheme, the alphabet returned and the options left on the entry.
    // Example: 0x1B is 0001 1011, where bits 3 and 2 are 10, so the alphabet is 4 (UCS-2), and the
    // low bits 11 give class 3. Class 1 leaves no class option, as in 0xF5, 0x11 and 0x19, and
    // alphabet 0 leaves no charcode options. Only 0xC8 and 0xD3 also keep the scheme itself, as
    // decimal 200 and 211.
    struct {
        int dcs;
        int result;
        const char *msgclass, *charcode, *original_charcode, *dcs_option;
    } cases[] = {
        {0x00, 0, none, none, none, none},
        {0x01, 1, none, "1", "1", none},
        {0x03, 3, none, "3", "3", none},
        {0x04, 2, none, "2", "2", none},
        {0x08, 4, none, "4", "4", none},
        {0xF5, 2, none, "2", "2", none},
        {0xF6, 2, "2", "2", "2", none},
        {0xF0, 0, "0", none, none, none},
        {0xC8, 0, "0", none, none, "200"},
        {0xD3, 0, "3", none, none, "211"},
        // class-bearing schemes: the alphabet from bits 2 and 3
        {0x10, 0, "0", none, none, none},
        {0x11, 1, none, "1", "1", none},
        {0x12, 1, "2", "1", "1", none},
        {0x13, 1, "3", "1", "1", none},
        {0x14, 2, "0", "2", "2", none},
        {0x16, 2, "2", "2", "2", none},
        {0x18, 4, "0", "4", "4", none},
        {0x19, 4, none, "4", "4", none},
        {0x1B, 4, "3", "4", "4", none},
        {0x1C, 0, "0", none, none, none},
    };
    for (const auto &k : cases) {
        // A new entry for each row, so that an option left by an earlier scheme cannot pass for
        // one set by this scheme.
        QE *qe = qe_create();
        EXPECT_EQ(qe_parsedcs(qe, k.dcs), k.result) << std::hex << k.dcs;
        EXPECT_EQ(option(qe, QAP_OPTION_MSGCLASS), k.msgclass) << std::hex << k.dcs;
        EXPECT_EQ(option(qe, QAP_OPTION_CHARCODE), k.charcode) << std::hex << k.dcs;
        EXPECT_EQ(option(qe, QAP_OPTION_ORIGINAL_CHARCODE), k.original_charcode)
            << std::hex << k.dcs;
        EXPECT_EQ(option(qe, QAP_OPTION_DCS), k.dcs_option) << std::hex << k.dcs;
        // The scheme as received is kept for every row. The default of -1 tells a stored 0x00 from
        // an option that was not set.
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_ORIGINAL_DCS, -1), k.dcs);
        qe_free(qe);
    }
}

TEST_F(QueueValuesTest, CodingSchemesToSend)
{
    auto plain = [](connconf_t *) {};
    connector_t *other = make("OTHER", PROTOCOL_YXE, plain);
    connector_t *smpp = make("SMPP1", PROTOCOL_SMPP, plain);
    // A forced scheme wins over everything else: the row with class 0 and a DCS option of 0xC8
    // still expects 0x33.
    connector_t *forced = make("FORCED", PROTOCOL_YXE, [](connconf_t *d) { d->force_dcs = 0x33; });
    // The forced text scheme counts only for text without a class: GSM7 gives 0x11, but with class
    // 2 it gives 0xF2.
    connector_t *text = make("TEXT", PROTOCOL_YXE, [](connconf_t *d) { d->force_dcs_text = 0x11; });
    connector_t *dcs4 = make("DCS4", PROTOCOL_YXE, plain, 0, CONN_F2_USE_DCS4_FOR_8BIT);
    // With this flag the class does not show in the scheme: 8-bit with class 2 gives 4 instead of
    // 0xF6, and GSM7 with class 0 gives 1, the same as SMPP without a class.
    connector_t *subunit = make("SUBUNIT", PROTOCOL_SMPP, plain, CONN_F_USESUBUNIT);
    connector_t *cdma = make("CDMA", PROTOCOL_YXE, plain, CONN_F_CDMA | CONN_F_UDHVIAOPTIONAL);
    // Marks an option that is not to be added. Zero cannot serve, because class 0 is a real class
    // with schemes of its own.
    const int no = INT_MIN;
    struct {
        connector_t *c;
        int msgclass, dcs_option, charcode, expected;
    } cases[] = {
        {other, no, no, CHARCODE_8BIT, 0xF5},   {other, 0, no, CHARCODE_8BIT, 0xF4},
        {other, 2, no, CHARCODE_8BIT, 0xF6},    {dcs4, no, no, CHARCODE_8BIT, 4},
        {subunit, 2, no, CHARCODE_8BIT, 4},     {cdma, no, no, CHARCODE_8BIT, 4},
        {other, no, no, CHARCODE_UCS2, 8},      {other, 1, no, CHARCODE_UCS2, 8},
        {other, 0, no, CHARCODE_UCS2, 0x18},    {other, 3, no, CHARCODE_UCS2, 0x1B},
        {other, no, no, CHARCODE_GSM7, 0},      {smpp, no, no, CHARCODE_GSM7, 1},
        {smpp, no, no, CHARCODE_LATIN1, 3},     {smpp, no, no, CHARCODE_UNKNOWN, 0},
        {other, 0, no, CHARCODE_GSM7, 0xF0},    {other, 6, no, CHARCODE_GSM7, 0xF2},
        {subunit, 0, no, CHARCODE_GSM7, 1},     {text, no, no, CHARCODE_GSM7, 0x11},
        {text, 2, no, CHARCODE_GSM7, 0xF2},     {other, no, no, CHARCODE_UTF8, 0},
        {smpp, 0, no, CHARCODE_UTF8, 0},        {forced, 0, 0xC8, CHARCODE_8BIT, 0x33},
        {other, 0, 0xC8, CHARCODE_8BIT, 0xC8},
    };
    for (const auto &k : cases) {
        QE *qe = qe_create();
        if (k.msgclass != no)
            qe_option_addint(qe, QAP_OPTION_MSGCLASS, k.msgclass);
        if (k.dcs_option != no)
            qe_option_addint(qe, QAP_OPTION_DCS, k.dcs_option);
        EXPECT_EQ(qe_calculate_dcs(thread_of(k.c), qe, k.charcode), k.expected)
            << connector_name(k.c) << " class " << k.msgclass << " charcode " << k.charcode;
        qe_free(qe);
    }
    // Without an entry there is nothing to derive a scheme from, and -1 cannot be mistaken for a
    // scheme.
    EXPECT_EQ(qe_calculate_dcs(thread_of(other), nullptr, CHARCODE_GSM7), -1);
}

// A class-bearing scheme we send reads back as the same class and alphabet.
TEST_F(QueueValuesTest, ClassBearingSchemesBothWays)
{
    connector_t *c = make("OUT", PROTOCOL_YXE, [](connconf_t *) {});
    struct {
        // back is what the parser returns for the scheme sent. It differs from charcode for GSM7
        // only, because the parser reports the default alphabet as 0.
        int charcode, back;
    } alphabets[] = {{CHARCODE_8BIT, CHARCODE_8BIT}, {CHARCODE_UCS2, CHARCODE_UCS2},
                     {CHARCODE_GSM7, 0}};
    for (const auto &a : alphabets) {
        // Class 1 is left out because it does not survive the trip: UCS-2 with class 1 is sent as
        // 8, and a received class 1 sets no option.
        for (int cls : {0, 2, 3}) {
            QE *out = qe_create();
            qe_option_addint(out, QAP_OPTION_MSGCLASS, cls);
            int dcs = qe_calculate_dcs(thread_of(c), out, a.charcode);
            QE *in = qe_create();
            // Example: UCS-2 with class 3 is sent as 0x1B, which reads back as alphabet 4 and
            // class 3.
            EXPECT_EQ(qe_parsedcs(in, dcs), a.back) << std::hex << dcs;
            EXPECT_EQ(qe_option_getint(in, QAP_OPTION_MSGCLASS, -1), cls) << std::hex << dcs;
            qe_free(in);
            qe_free(out);
        }
    }
}

// ---- copy ----------------------------------------------------------------------------------

struct Op {
    // Points to a counter that an object shares with its copies, so the number alive can be
    // checked after some of them are freed.
    int *live;
    std::string text;
};

int g_ops_live = 0;

// Copies the object together with its counter pointer and counts the copy. An Op made with new
// directly is not counted, so the test sets the counter to 1 itself.
void *op_dup(void *p)
{
    Op *o = new Op(*(Op *)p);
    (*o->live)++;
    return o;
}

void op_free(void *p)
{
    Op *o = (Op *)p;
    (*o->live)--;
    delete o;
}

// The queue handles this type only through hooks here, so a C string can take its place, as long
// as the test, this copy and entryinfo_free agree on it.
proxyentryinfo_t *entryinfo_dup(const proxyentryinfo_t *info)
{
    return (proxyentryinfo_t *)xstrdup((const char *)info);
}

void entryinfo_free(proxyentryinfo_t *info)
{
    zorv_free(info);
}

void *dlr_proxydata_dup(const void *data)
{
    return xstrdup((const char *)data);
}

void *proxydata_dup(void *data)
{
    return xstrdup((const char *)data);
}

// Runs with and without the duplication functions, and frees original and copy in either order.
// Memory shared by mistake would then be read after its release or released twice, whichever entry
// goes first.
TEST_F(QueueValuesTest, CopyOwnsWhatItFrees)
{
    qe_hooks_t hooks;
    qe_get_hooks(&hooks);
    // Set in both rounds, because the original holds an entryinfo to be freed even when it cannot
    // be duplicated.
    hooks.entryinfo_free = entryinfo_free;
    for (bool with_dups : {true, false}) {
        hooks.entryinfo_dup = with_dups ? entryinfo_dup : nullptr;
        hooks.dlr_proxydata_dup = with_dups ? dlr_proxydata_dup : nullptr;
        qe_set_hooks(&hooks);
        for (bool original_first : {true, false}) {
            QE *qe = qe_create_at(5000);
            qe_option_add(qe, QAP_OPTION_ID, "77");
            qe_option_add(qe, QAP_OPTION_SOURCEADDR, "123");
            qe_option_add(qe, QAP_OPTION_DESTADDR, "4712345");
            qe_option_add(qe, QAP_OPTION_MESSAGE, "hello");
            qe_option_add(qe, QAP_OPTION_REMOTEIP, "192.0.2.1");
            qe_option_add(qe, QAP_OPTION_SUBJECT, "subject");
            qe_option_addint(qe, QAP_OPTION_MSGSUBTYPE, 3);
            // The header is 05 (five octets follow), 00 03 (concatenation, three octets),
            // reference 07, two parts, part 1. Its length of 6 is passed because it contains a
            // zero octet. The copy must give reference 7 further down.
            qe_update_udh(qe, "\x05\x00\x03\x07\x02\x01", nullptr, 6, 0);
            qe->tries = 4;
            qe->holduntil.tv_usec = 12;
            qe->op = new Op{&g_ops_live, "op"};
            g_ops_live = 1;
            qe->op_free = op_free;
            qe->op_dup = with_dups ? op_dup : nullptr;
            qe->proxydata = xstrdup("proxy");
            qe->proxydata_dup = with_dups ? proxydata_dup : nullptr;
            qe->dlr_proxydata = xstrdup("dlrproxy");
            qe->entryinfo = (proxyentryinfo_t *)xstrdup("relay");
            qe->parts = pbuf_create(0, 0, nullptr);
            qe->merged_parts = pbuf_create(0, 0, nullptr);

            QE *copy = qe_duplicate(qe);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(option(copy, QAP_OPTION_ID), "") << "a copy has no id";
            EXPECT_EQ(copy->tries, 4);
            EXPECT_EQ(copy->holduntil.tv_sec, 5000);
            EXPECT_EQ(copy->holduntil.tv_usec, 12);
            // Message type and status are not set above, so these two compare whatever the entry
            // holds on its own, including an option absent on both sides.
            for (int key : {QAP_OPTION_SOURCEADDR, QAP_OPTION_DESTADDR, QAP_OPTION_MESSAGE,
                            QAP_OPTION_REMOTEIP, QAP_OPTION_SUBJECT, QAP_OPTION_MSGSUBTYPE,
                            QAP_OPTION_MSGTYPE, QAP_OPTION_STATUS})
                EXPECT_EQ(option(copy, key), option(qe, key)) << key;
            EXPECT_EQ(qe_option_getint(copy, QAP_OPTION_CONCATSMSREF, -1), 7);
            EXPECT_NE(copy->udh, qe->udh);
            EXPECT_NE(copy->lock, qe->lock);
            // The part buffers stay with the original. No duplication function exists for them
            // here, and a pointer held by both entries would have two owners.
            EXPECT_EQ(copy->parts, nullptr);
            EXPECT_EQ(copy->merged_parts, nullptr);
            if (with_dups) {
                ASSERT_NE(copy->op, nullptr);
                EXPECT_NE(copy->op, qe->op);
                EXPECT_EQ(g_ops_live, 2);
                EXPECT_STREQ((const char *)copy->proxydata, "proxy");
                EXPECT_STREQ((const char *)copy->dlr_proxydata, "dlrproxy");
                EXPECT_STREQ((const char *)copy->entryinfo, "relay");
                EXPECT_NE(copy->proxydata, qe->proxydata);
            } else {
                // Data that cannot be duplicated must be null in the copy. A copied pointer would
                // be freed by both entries.
                EXPECT_EQ(copy->op, nullptr);
                EXPECT_EQ(copy->proxydata, nullptr);
                EXPECT_EQ(copy->dlr_proxydata, nullptr);
                EXPECT_EQ(copy->entryinfo, nullptr);
            }
            // a change to one does not reach the other
            qe_option_replace(copy, QAP_OPTION_SUBJECT, "changed");
            EXPECT_EQ(option(qe, QAP_OPTION_SUBJECT), "subject");
            QE *first = original_first ? qe : copy;
            QE *second = original_first ? copy : qe;
            qe_free(first);
            EXPECT_EQ(option(second, QAP_OPTION_DESTADDR), "4712345");
            qe_free(second);
            // Each object was freed exactly once: the count went from 2 to 0 with op_dup and from
            // 1 to 0 without. A second free would make it negative.
            EXPECT_EQ(g_ops_live, 0);
        }
    }
    EXPECT_EQ(qe_duplicate(nullptr), nullptr);
}

// ---- key-value print ------------------------------------------------------------------------

// A text that is not empty but converts into nothing (a lone octet of
// UCS-2) is not printed as no text: the print says 11, and the program
// connector fails the message instead of running it without its text.
TEST_F(QueueValuesTest, PrintRefusesATextWithoutAForm)
{
    connector_t *c = make("OUT2", PROTOCOL_YXE, [](connconf_t *d) {
        // With GSM default as the only output encoding, the UCS-2 text has to be converted, and
        // that conversion is what can come out empty.
        d->supported_output_encodings = QAP_ENCODING_GSM_DEFAULT;
    });
    const struct {
        std::string text;
        // The single octet is half a UCS-2 character and must give 11. The octets 00 68 are the
        // letter h and print as hex 68; they need the explicit length, since the literal begins
        // with a zero.
        int rc;
    } cases[] = {{"\xe2", 11}, {std::string("\0h", 2), 0}};
    for (const auto &k : cases) {
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_CONNECTOR, "OUT2");
        qe_option_addint(qe, QAP_OPTION_CHARCODE, CHARCODE_UCS2);
        qe_option_add2(qe, QAP_OPTION_MESSAGE, k.text.data(), (int)k.text.size());
        vbuf_t out;
        vbuf_init0(&out);
        EXPECT_EQ(qe_print(thread_of(c), qe, &out, nullptr, nullptr), k.rc) << k.rc;
        if (k.rc == 0) {
            EXPECT_NE(std::string(out.ptr, out.len).find("\n16\t68\n"), std::string::npos)
                << std::string(out.ptr, out.len);
        }
        vbuf_freeptr(&out);
        qe_free(qe);
    }
}

// Prints the same entry twice into the same buffer. A print that changed the entry, or appended to
// what the buffer already held, would differ in the second round.
TEST_F(QueueValuesTest, PrintFixtureTwice)
{
    connector_t *c = make("OUT1", PROTOCOL_YXE, [](connconf_t *d) {
        d->supported_output_encodings = QAP_ENCODING_GSM_DEFAULT;
    });
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_ID, "42");
    qe_option_add(qe, QAP_OPTION_CONNECTOR, "OUT1");
    qe_option_add(qe, QAP_OPTION_SUBJECT, "Hello\nWorld\r!");
    // This option and the password are missing from the expected text, because the connector has
    // no permission for them yet; they appear after the flags are set below.
    qe_option_add(qe, QAP_OPTION_SMPPOPTION, "x");
    qe_option_add(qe, QAP_OPTION_REFERENCES, "ab");
    qe_option_add(qe, QAP_OPTION_PASSWORD, "p/@:%");
    qe_option_addint(qe, QAP_OPTION_MSGSUBTYPE, 3);
    qe_option_add(qe, QAP_OPTION_NOTE, "n");
    qe_option_addint(qe, QAP_OPTION_SOURCEADDRTON, 1);
    qe_option_add(qe, QAP_OPTION_MESSAGE, "hello");
    qe_update_udh(qe, "\x05\x00\x03\x05\x02\x01", nullptr, 6, 0);
    vbuf_t *src = vbuf_createbuf("123");
    vbuf_t *dst = vbuf_createbuf("4712345");
    // The line feed and the carriage return in the subject each become a blank. The references,
    // the user data header and the message print as hex, so "ab" gives 6162. The lines follow the
    // print's own order, not that of the keys.
    const std::string expected = "1\t42\n25\t1\n59\tOUT1\n26\t3\n97\tn\n111\tHello World !\n"
                                 "155\t6162\n2\t123\n3\t1\n8\t4712345\n14\t050003050201\n"
                                 "61\t8\n118\t3\n28\t1\n113\t0\n16\t68656C6C6F\n";
    vbuf_t out;
    vbuf_init0(&out);
    connectorthread_t *ct = thread_of(c);
    for (int round = 0; round < 2; round++) {
        // Must be gone after the print, which starts the buffer afresh.
        vbuf_append(&out, "left over");
        qe_print(ct, qe, &out, src, dst);
        EXPECT_EQ(std::string(out.ptr, out.len), expected) << "round " << round;
        int last = 0;
        for (int i = 0; i < qe->oh.noptions; i++) {
            // The entry's options must still be in ascending key order after the print; equal
            // neighbours pass.
            EXPECT_GE(qe->oh.options[i]->key, last);
            last = qe->oh.options[i]->key;
        }
    }
    // the connector's permissions add the system and custom options; the
    // logged block hides the password
    connector_setflags(c, 0, CONN_F_SYSTEM_OPTIONS);
    connector_setflags(c, 1, CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT);
    zorvtest::LogCapture cap(XLOG_DEBUG);
    cap.begin();
    qe_print(ct, qe, &out, src, dst);
    std::string lines = cap.end();
    std::string more(out.ptr, out.len);
    // The connector gets the real password, while the log shows *** in its place, so the hiding
    // must not touch the output buffer.
    EXPECT_NE(more.find("\n23\tp/@:%\n"), std::string::npos) << more;
    EXPECT_NE(more.find("\n178\tx\n"), std::string::npos) << more;
    EXPECT_NE(lines.find("QE block"), std::string::npos) << lines;
    // (in the general log the block's line feeds and tabs are \xNN)
    EXPECT_NE(lines.find("\\x0A23\\x09***\\x0A"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("p/@:%"), std::string::npos) << lines;
    vbuf_freeptr(&out);
    vbuf_destroy(src);
    vbuf_destroy(dst);
    qe_free(qe);
}

TEST_F(QueueValuesTest, AppendHelpers)
{
    vbuf_t out;
    vbuf_init0(&out);
    qe_appendnotnull(&out, 2, "");
    qe_appendnotnull(&out, 2, nullptr);
    qe_appendnotnull(&out, 2, "a\nb");
    qe_appendnotdefault(&out, 3, -1, -1);
    qe_appendnotdefault(&out, 3, 5, -1);
    // Each pair starts with a line feed, so the first one does too. The empty and the null text
    // and the -1 equal to its default add nothing, and the line feed inside "a\nb" becomes a
    // blank.
    EXPECT_STREQ(out.ptr, "\n2\ta b\n3\t5");
    vbuf_freeptr(&out);
}

// ---- queues.dat and the flush ------------------------------------------------------------------

std::vector<QE *> g_queued;
connector_t *g_target = nullptr;

// Without a known source connector there is no route, which sends an entry to the orphans. The
// file's second entry gets there by naming NOWHERE.
connector_t *route_known(connector_t *from, QE *)
{
    return from ? g_target : nullptr;
}

// Takes the entry over and reports success with 0. Whoever empties g_queued has to free the
// entries or pass them on.
int add_to_user(connector_t *, QE *qe, int saveit)
{
    EXPECT_EQ(saveit, 1);
    g_queued.push_back(qe);
    return 0;
}

TEST_F(QueueValuesTest, QueueFileLoadedAndDeleted)
{
    make("IN1", PROTOCOL_QAP, [](connconf_t *) {});
    g_target = make("OUT1", PROTOCOL_YXE, [](connconf_t *) {});
    g_queued.clear();
    qe_hooks_t hooks;
    // Starts from the hooks in place, so only the two replaced below differ; the lookup of the
    // entry's connector stays.
    qe_get_hooks(&hooks);
    hooks.route = route_known;
    hooks.add_to_user = add_to_user;
    qe_set_hooks(&hooks);

    zorvtest::TempDir dir;
    // 1026 hex digits decode to 513 octets, one more than the 512 allowed for a value.
    const std::string longhex(2 * 513, 'A');
    // A line is a key, a blank and the value, and an empty line ends an entry. The second entry
    // ends with the file, without a line feed, and must be loaded all the same. Lines without a
    // numeric key must not stop the load.
    const std::string text = "1 1001\n"
                             "59 IN1\n"
                             "2 123\n"
                             "8 4712345\n"
                             "25 2\n"
                             "5 " + longhex + "\n"
                             "11 4142\n"
                             "16 68656C6C6F\n"
                             "14 050003070201\n"
                             "97 -2147483648\n"
                             "133 17\n"
                             "not-a-line\n"
                             "\n"
                             "1 1002\n"
                             "59 NOWHERE\n"
                             "xy value\n"
                             "16 6869";
    ASSERT_TRUE(zorvtest::write_file(dir.file("queues.dat"), text));
    zorvtest::LogCapture cap(XLOG_DEBUG);
    cap.begin();
    int n = queues_loadfile(dir.path().c_str(), "queues.dat", nullptr);
    std::string lines = cap.end();
    // Counts only the entry that was queued, not the orphan.
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(exists(dir.file("queues.dat")));
    EXPECT_NE(lines.find("decodes to more than 512 bytes"), std::string::npos) << lines;
    EXPECT_NE(lines.find("orphaned id=1002"), std::string::npos) << lines;
    ASSERT_EQ(g_queued.size(), 1u);
    QE *qe = g_queued[0];
    EXPECT_EQ(option(qe, QAP_OPTION_ID), "1001");
    EXPECT_EQ(option(qe, QAP_OPTION_SOURCEADDR), "123");
    EXPECT_EQ(option(qe, QAP_OPTION_DESTADDR), "4712345");
    EXPECT_EQ(option(qe, QAP_OPTION_MSGTYPE), "2");
    // The value that is too long is dropped alone; the rest of its entry is loaded.
    EXPECT_EQ(option(qe, QAP_OPTION_SOURCESUBADDRESS), "<none>");
    EXPECT_EQ(option(qe, QAP_OPTION_DESTSUBADDRESS), "AB");
    EXPECT_EQ(option(qe, QAP_OPTION_MESSAGE), "hello");
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_CONCATSMSREF, -1), 7);
    // The note stays text although it looks like a number, so the type comes from the key and not
    // from the value.
    EXPECT_EQ(qe_option_gettype(qe, QAP_OPTION_NOTE), QAP_TYPE_STRING);
    EXPECT_EQ(option(qe, QAP_OPTION_NOTE), "-2147483648");
    EXPECT_EQ(qe_option_gettype(qe, QAP_OPTION_PDUSEQMAX), QAP_TYPE_INT);
    qe_free(qe);
    g_queued.clear();
    // the orphan took the other entry, with its key-0 line
    auto orphans = neighbours().calls("orphan_add");
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(neighbours().count("routelog_update"), 1);

    // a file that is not there loads nothing
    EXPECT_EQ(queues_loadfile(dir.path().c_str(), "queues.dat", nullptr), 0);
}

TEST_F(QueueValuesTest, FlushEmptiesEveryQueueOfOpenConnectors)
{
    connector_t *open = make("OPEN", PROTOCOL_YXE, [](connconf_t *) {});
    connector_t *closing = make("CLOSING", PROTOCOL_YXE, [](connconf_t *) {});
    connector_setflags(closing, 1, CONN_F2_CLOSING);
    // Both connectors get the same load: one unrouted entry, one in the queue and two in alice's
    // queue.
    for (connector_t *c : {open, closing}) {
        c->unrouted = list_create2(LISTTYPE_LL, nullptr, nullptr, "test");
        list_insert(c->unrouted, qe_create());
        list_insertx(c->queue, qe_create());
        list_t *user = list_create2(LISTTYPE_LL, nullptr, nullptr, "test");
        list_insert(user, qe_create());
        list_insert(user, qe_create());
        vbuf_t *key = vbuf_createbuf("alice");
        tree_setvalue(c->queues, key, user);
        vbuf_destroy(key);
    }
    queues_flush(1);
    EXPECT_EQ(list_size(open->unrouted), 0);
    EXPECT_EQ(list_size(open->queue), 0);
    EXPECT_EQ(tree_count(open->queues), 0);
    // The open connector's entries, 1 + 1 + 2. Saves for the closing one would raise the count to
    // 8.
    EXPECT_EQ(neighbours().count("qe_db_save"), 4);
    EXPECT_EQ(neighbours().count("orphans_flush"), 1);
    // the closing connector keeps its entries (its own release frees them)
    EXPECT_EQ(list_size(closing->unrouted), 1);
    EXPECT_EQ(tree_count(closing->queues), 1);
    // what connectors_clear does not release: the closing connector's lists
    vbuf_t *key = vbuf_createbuf("alice");
    // The list has to be fetched before the tree is cleared, as the tree holds the only pointer to
    // it that is still in scope.
    list_t *user = (list_t *)tree_getvalue(closing->queues, key);
    vbuf_destroy(key);
    queue_clear(nullptr, user, 0);
    list_destroy(user);
    tree_clear(closing->queues);
    queue_clear(nullptr, closing->unrouted, 0);
    queue_clear(nullptr, closing->queue, 0);
}

// ---- the queue without the connectors --------------------------------------------------------

connector_t *g_routed_from = nullptr;

connector_t *route_from(connector_t *from, QE *)
{
    g_routed_from = from;
    return g_target;
}

// A program that links the queue without installing the connectors' hooks
// codes, prints, loads and flushes entries as for no connector: nothing of
// the connector an entry goes out on is read, and nothing fails.
TEST_F(QueueValuesTest, WithoutConnectorHooks)
{
    connector_t *plain = make("PLAIN", PROTOCOL_YXE, [](connconf_t *) {});
    // Has settings that change an entry's scheme or print when the hooks are installed, so a
    // result equal to PLAIN's shows that they were not read.
    connector_t *set = make(
        "SET", PROTOCOL_SMPP,
        [](connconf_t *d) {
            d->force_dcs_text = 0x11;
            d->dcs_for_ia5 = 7;
        },
        CONN_F_USESUBUNIT | CONN_F_SYSTEM_OPTIONS, CONN_F2_USE_DCS4_FOR_8BIT);
    const int no = INT_MIN;
    struct {
        int msgclass, charcode;
    } cases[] = {{no, CHARCODE_8BIT}, {2, CHARCODE_8BIT}, {no, CHARCODE_UCS2},
                 {0, CHARCODE_UCS2}, {no, CHARCODE_GSM7}, {3, CHARCODE_GSM7},
                 {no, CHARCODE_LATIN1}, {no, CHARCODE_UNKNOWN}};
    // The schemes of a connector without settings, worked out while the hooks are still installed.
    // They are the yardstick for the same cases after the hooks are gone.
    std::vector<int> plain_dcs;
    for (const auto &k : cases) {
        QE *qe = qe_create();
        if (k.msgclass != no)
            qe_option_addint(qe, QAP_OPTION_MSGCLASS, k.msgclass);
        plain_dcs.push_back(qe_calculate_dcs(thread_of(plain), qe, k.charcode));
        qe_free(qe);
    }

    qe_set_hooks(nullptr);
    for (size_t i = 0; i < std::size(cases); i++) {
        QE *qe = qe_create();
        if (cases[i].msgclass != no)
            qe_option_addint(qe, QAP_OPTION_MSGCLASS, cases[i].msgclass);
        // Example: 8-bit without a class is 0xF5 for PLAIN. The DCS4 flag of SET would make it 4
        // if it were read.
        EXPECT_EQ(qe_calculate_dcs(thread_of(set), qe, cases[i].charcode), plain_dcs[i])
            << "class " << cases[i].msgclass << " charcode " << cases[i].charcode;
        qe_free(qe);
    }

    // the print: no connector's keyword, TON/NPI, protocol identifier,
    // validity or system options; the text as it is
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_ID, "42");
    qe_option_add(qe, QAP_OPTION_CONNECTOR, "SET");
    qe_option_add(qe, QAP_OPTION_PASSWORD, "secret");
    qe_option_addint(qe, QAP_OPTION_SOURCEADDRTON, 1);
    qe_option_add(qe, QAP_OPTION_MESSAGE, "h\xe9");
    vbuf_t *src = vbuf_createbuf("123");
    vbuf_t *dst = vbuf_createbuf("4712345");
    vbuf_t out;
    vbuf_init0(&out);
    qe_print(thread_of(set), qe, &out, src, dst);
    // The password (23) and the source TON (3) are set on the entry but not printed. The message
    // goes out as 68E9, its own octets in hex without conversion.
    EXPECT_EQ(std::string(out.ptr, out.len), "1\t42\n25\t1\n59\tSET\n2\t123\n8\t4712345\n61\t8\n"
                                             "118\t3\n28\t0\n113\t0\n16\t68E9\n");
    vbuf_freeptr(&out);
    vbuf_destroy(src);
    vbuf_destroy(dst);
    qe_free(qe);

    // the queue file: the entry's connector is not looked up
    qe_hooks_t hooks{};
    hooks.route = route_from;
    hooks.add_to_user = add_to_user;
    qe_set_hooks(&hooks);
    g_target = plain;
    // Any connector but null will do: the null expected after the load then proves that the route
    // hook ran and was given no source.
    g_routed_from = set;
    g_queued.clear();
    zorvtest::TempDir dir;
    ASSERT_TRUE(zorvtest::write_file(dir.file("queues.dat"), "1 1001\n59 SET\n16 6869\n"));
    EXPECT_EQ(queues_loadfile(dir.path().c_str(), "queues.dat", nullptr), 1);
    EXPECT_EQ(g_routed_from, nullptr);
    ASSERT_EQ(g_queued.size(), 1u);

    // the flush: the connectors' queues stay, the orphans are flushed
    list_insertx(plain->queue, g_queued[0]);
    // The entry now belongs to the connector's queue, so the vector must forget it; queue_clear at
    // the end releases it.
    g_queued.clear();
    queues_flush(1);
    // Without the hooks the flush does not reach the connectors, so the entry stays and nothing is
    // saved.
    EXPECT_EQ(list_size(plain->queue), 1);
    EXPECT_EQ(neighbours().count("qe_db_save"), 0);
    EXPECT_EQ(neighbours().count("orphans_flush"), 1);
    queue_clear(nullptr, plain->queue, 0);
}

} // namespace
