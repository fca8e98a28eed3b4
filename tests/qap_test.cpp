/*
 * Checks the option library behind qap.h, from the keyword table through single options and option
 * sets to printing and the names of statuses and operations. The keyword table is state shared by
 * the whole process: the QapTable fixture builds it for its tests and frees it afterwards, while
 * QapTableLife builds and frees its own and expects none at its start. Options are followed
 * through their states, NEW until stored, then SAVED, then UPDATED once a value changes, with a
 * deleted mark kept apart from the state. Sets own their options, and their slot order is compared
 * through keys_of.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pbuf.h"
#include "qap.h"
#include "vbuf.h"

namespace {

// Every keyword as operators and stored records know it: key, keyword,
// flags. Kept apart from the code's own list so that a slip in either shows.
const char *const kKeywordTable = R"(
1 ID system,column
2 SOURCEADDR column
3 SOURCEADDRTON column
4 SOURCEADDRNPI column
5 SOURCESUBADDRESS -
6 SOURCEPORT -
8 DESTADDR -
9 DESTADDRTON -
10 DESTADDRNPI -
11 DESTSUBADDRESS -
12 DESTPORT -
14 UDH -
15 UDHLEN -
16 MESSAGE -
17 MESSAGELEN -
18 VP column
19 DLR column
20 DELTIME -
21 SCTS -
22 USERNAME system
23 PASSWORD system
24 NEWPASSWORD -
25 MSGTYPE system,column
26 MSGSUBTYPE -
27 MSGCLASS -
28 CHARCODE column
29 AUTHCODE -
31 REPLYPATH -
32 PRIORITY -
33 TARIFFCLASS -
34 REMOTEIP system,column
35 SYSTEMTYPE -
36 SMSCOP -
38 ROUTE system
39 ROUTEDLR system
40 RETCODE system
41 SERVICETYPE -
42 MESSAGEMODE -
43 PROTOCOLID -
44 REPLACEIFPRESENT -
46 USERRESPONSECODE -
52 MESSAGESTATE -
54 LONGMESSAGE -
55 LONGMODE -
57 CANCELMODE -
58 INTERFACEVERSION -
59 CONNECTOR system,column
60 OUTCONNECTOR system,column
61 STATUS system,column
62 SOURCENETWORKTYPE -
64 SMSCID system,column
65 OPSENTEXPIRES -
66 DLREXPIRES -
68 TCPSOURCEPORT -
69 MAPPING -
70 DLRADDRESS -
71 DLRPID -
72 DOMAIN -
73 CONCATSMSREF -
74 CONCATSMSSEQ -
75 CONCATSMSMAX -
76 REQUIREPREFIX -
77 AUTHTON -
78 AUTHNPI -
79 BILLINGID -
80 SINGLESHOT -
81 DLRID -
82 CONNECTORNAME -
83 STATE system
84 PROTOCOL system
85 INSTANCES system
86 QUEUESIZE system
87 TYPE system
88 QSTATS1 system
89 QSTATS5 system
90 QSTATS15 system
91 INSTANCE system
93 STARTSECS system,column
94 STARTMSECS system,column
95 ENDSECS system,column
96 ENDMSECS system,column
97 NOTE -
98 CLIENTCONFIG system
99 COMPANY system
100 NAME system
101 PBNAME system
102 PBTYPE system
103 REASON -
104 PBID system
105 ISADMIN system
106 UDHI -
107 REPLACEPID -
108 LRADDR -
109 LRPID -
110 HPLMNADDR -
111 SUBJECT -
113 DCS -
115 HEADER system
116 KEYWORD -
117 REMOVEPREFIX -
118 QPRIORITY system,column
119 XUSERNAME system
120 MAXINSTANCES -
121 AVGINSTANCES1 -
123 MODE -
124 DBSQL -
125 DBNAME -
126 DBDATA -
127 CREDITS -
128 SOURCEADDRTYPE -
129 DESTADDRTYPE system
130 REQUIREPREFIX_SOURCEADDR -
131 REMOVEPREFIX_SOURCEADDR -
132 PDUSEQ -
133 PDUSEQMAX -
134 ORIGSOURCEADDR system
135 ORIGDESTADDR system
136 SERVICEDESCRIPTION -
137 SENDERTS -
138 IMSI -
139 VLR -
140 ORIGID -
142 ACLENTRYWHOID -
143 ACLENTRYWHEREID -
144 PLUGINARG -
145 MMSDESTADDR system
146 MSISDN -
147 XPRIORITY -
148 TCPSOURCEIP system
149 SENDERADDRESS -
150 ORIGIN -
151 SUBMITTS -
152 DONETS -
153 MESSAGEID -
154 INREPLYTO -
155 REFERENCES -
156 QUOTEDREPLY system
157 QUOTEDREPLY_SEPARATOR system
158 SERVICETYPEIN -
159 SOURCEFULLNAME -
160 CONTENTTYPE -
161 CONTENTLOCATION -
162 DESTFULLNAME -
163 MESSAGEIDIN system
164 ARCOR_MOD -
165 ARCOR_FUNC -
166 ARCOR_UNIT -
167 SCAADDR system
168 SCAADDRTON system
169 SCAADDRNPI system
170 REASONTEXT -
171 ITSSESSIONINFO -
172 LASTDLRSECS -
173 LASTDLRMSECS -
174 SMTP_RET system
175 INSTANCES_INUSE system
176 DESTNETWORK -
177 TARIFFNAME -
178 SMPPOPTION -
179 BUFFEREDSTATUS system
180 WAPAPPLICATION system
181 XSER_EXTRA -
182 MMS_RELAY_SERVER_ID -
185 OPERATOR -
186 MESSAGE_ERROR -
187 NETWORK_ERROR -
188 AUROUTE system
189 AUROUTELIST system
190 PROXY system
191 CHARGE system
192 CHARGE_COST system
193 CHARGE_PRICE_ID -
194 CHARGE_COST_PRICE_ID -
195 SMPP_PDU_HEADER system
196 SMPP_PDU_BODY system
197 MMS -
198 SMPP_DLR_TEXT -
199 CUSTOM_OPTION -
201 CHARGE_RESELLER system
202 CHARGE_RESELLER_PRICE_ID -
203 SMPP_USSD_SERVICE_OP -
204 MAXQUEUESIZE -
205 MAXQUEUESIZE_SOFT -
206 MCC -
207 MNC -
208 MSC -
209 UCP_LRQ -
210 ORIGINAL_UDH system
211 ORIGINAL_DCS system
212 MESSAGE_NOT_PERSISTED -
213 ROUTESAT system
214 GROUP -
215 DLR_MCC -
216 DLR_MNC -
217 PART_ID -
218 REMOTEIP_OUT system
219 HTTP_HEADERS -
220 REMOTEPORT system
221 EXTRA_DESTADDR -
222 IMPERSONATED -
223 ORIGINAL_CHARGE -
224 ADDRESS -
226 ORIGINAL_CHARCODE system
227 ORIGINAL_ID -
228 ORIGINAL_DLR -
)";

// One parsed row of kKeywordTable; system and column are what the two flag predicates must report
// for the key.
struct KeywordRow {
    int key;
    std::string keyword;
    bool system, column;
};

// Splits the table at white space, so each row needs exactly three words and writes "-" when it
// has no flags. "1 ID system,column" gives key 1 with both flags set, "6 SOURCEPORT -" gives key 6
// with neither.
std::vector<KeywordRow> keyword_rows()
{
    std::vector<KeywordRow> rows;
    std::istringstream in(kKeywordTable);
    int key;
    std::string kw, flags;
    // The loop ends at the end of the text, but also at the first row whose key is not a number,
    // silently dropping the rows after it. The row count checked by the test brings that to light.
    while (in >> key >> kw >> flags)
        rows.push_back({key, kw, flags.find("system") != std::string::npos,
                        flags.find("column") != std::string::npos});
    return rows;
}

// Builds the keyword table once for the suite, not once per test. Its tests share the table and
// must leave it unchanged.
class QapTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qap_init_options(); }
    static void TearDownTestSuite() { qap_options_shutdown(); }
};

// Goes by the stored length, so zero bytes inside a value take part in the comparison.
std::string text(const vbuf_t &v)
{
    return std::string(v.ptr, v.len);
}

// Lists the keys in slot order, deleted options included, for instance "9,2,16,0". Tests use it to
// check order and content in one comparison.
std::string keys_of(const qap_oh_t *oh)
{
    std::string s;
    for (int i = 0; i < oh->noptions; i++) {
        if (!s.empty())
            s += ",";
        s += std::to_string(oh->options[i]->key);
    }
    return s;
}

// ---- keyword table ------------------------------------------------------------

TEST_F(QapTable, EveryKeywordWithItsKeyAndFlags)
{
    auto rows = keyword_rows();
    // Must be raised with each row added to the table; it guards against a row that ended the
    // parsing early.
    ASSERT_EQ(rows.size(), 205u);
    std::set<int> known;
    for (const auto &r : rows) {
        // Collected so that the loop below knows which keys have to be without an entry.
        known.insert(r.key);
        const qap_kwh_t *kwh = qap_getkwhfromkey(r.key);
        ASSERT_NE(kwh, nullptr) << r.key;
        EXPECT_EQ(kwh->key, r.key);
        EXPECT_STREQ(kwh->keyword, r.keyword.c_str()) << r.key;
        EXPECT_EQ(qap_issystemkwh(kwh), r.system ? 1 : 0) << r.keyword;
        EXPECT_EQ(qap_isdbcolumnkwh(kwh), r.column ? 1 : 0) << r.keyword;
        // Compares pointers: the lookup by keyword must reach the very entry found by key, not a
        // second one with equal content.
        EXPECT_EQ(qap_getkwh(r.keyword.c_str()), kwh) << r.keyword;
        EXPECT_EQ(qap_getkey(r.keyword.c_str()), r.key);
    }
    // Starts below zero and runs past the last slot, so keys outside the table must give null just
    // as gaps like 7 and 13 do.
    for (int key = -1; key < QAP_KEYWORD_SLOTS + 5; key++) {
        if (!known.count(key)) {
            EXPECT_EQ(qap_getkwhfromkey(key), nullptr) << key;
            EXPECT_EQ(qap_getkeyword(key), nullptr) << key;
        }
    }
    // code names the keys by constants
    EXPECT_EQ(QAP_OPTION_ID, 1);
    EXPECT_EQ(QAP_OPTION_DESTADDR, 8);
    EXPECT_EQ(QAP_OPTION_MESSAGE, 16);
    EXPECT_EQ(QAP_OPTION_RETCODE, 40);
    EXPECT_EQ(QAP_OPTION_REQUIREPREFIX_SOURCEADDR, 130);
    EXPECT_EQ(QAP_OPTION_ORIGINAL_DLR, 228);
}

TEST_F(QapTable, LookUpByKeywordOrNumber)
{
    struct Case {
        const char *text;
        // Key of the entry that qap_getkwh must find; it needs a table entry, so "7" and "999"
        // find none.
        int kwh_key; // -1: no entry
        // What qap_getkey and qap_option_key_get both return. A text that is neither keyword nor
        // number gives 0, a number too large gives -1.
        int key;
    } cases[] = {
        {"MESSAGE", 16, 16},
        {"16", 16, 16},
        {"0x10", 16, 16},
        {"020", 16, 16}, // octal
        {"message", -1, 0},   // case matters; reads as the number 0
        {"DESTADDR", 8, 8},
        {"999", -1, 999},     // a number needs no entry
        {"foo", -1, 0},
        {"7", -1, 7},
        {"99999999999", -1, -1}, // out of range
        {"-3", -1, -3},
    };
    // A text is tried as a keyword first and then as a C number: "0x10" is hexadecimal and "020"
    // is octal, 2 * 8, so both reach key 16.
    for (const auto &c : cases) {
        const qap_kwh_t *kwh = qap_getkwh(c.text);
        if (c.kwh_key < 0) {
            EXPECT_EQ(kwh, nullptr) << c.text;
        } else {
            // ASSERT, because the next check reads through the pointer.
            ASSERT_NE(kwh, nullptr) << c.text;
            EXPECT_EQ(kwh->key, c.kwh_key) << c.text;
        }
        EXPECT_EQ(qap_getkey(c.text), c.key) << c.text;
        EXPECT_EQ(qap_option_key_get(c.text), c.key) << c.text;
    }
    EXPECT_EQ(qap_getkwh(nullptr), nullptr);
}

TEST_F(QapTable, KeywordIntoCallerBuffer)
{
    char buf[QAP_KEYWORD_MAXLEN];
    // Filled with x so that the closing zero byte has to come from the function.
    memset(buf, 'x', sizeof buf);
    // Key 7 has no keyword, so its number is written into the caller's buffer in hexadecimal and
    // the buffer is returned.
    EXPECT_EQ(qap_getkeyword2(7, buf), buf);
    EXPECT_STREQ(buf, "0x7");
    // With no buffer there is no place for the number, so an unnamed key gives null. A named key
    // such as 16 needs no buffer.
    EXPECT_EQ(qap_getkeyword2(7, nullptr), nullptr);
    EXPECT_STREQ(qap_getkeyword2(130, buf), "REQUIREPREFIX_SOURCEADDR");
    EXPECT_STREQ(qap_getkeyword2(202, buf), "CHARGE_RESELLER_PRICE_ID");
    EXPECT_STREQ(qap_getkeyword2(16, nullptr), "MESSAGE");
    // A negative key is printed as its unsigned 32-bit pattern, the longest number a buffer has to
    // hold.
    EXPECT_STREQ(qap_getkeyword2(-1, buf), "0xffffffff");
}

TEST_F(QapTable, UserSettable)
{
    struct Case {
        int key;
        // The system flag alone does not decide this: ROUTE and CHARGE carry it and may be set,
        // STATUS and USERNAME carry it and may not.
        int settable;
    } cases[] = {
        {QAP_OPTION_ROUTE, 1},   {QAP_OPTION_XUSERNAME, 1},     {QAP_OPTION_CHARGE, 1},
        {QAP_OPTION_CHARGE_COST, 1}, {QAP_OPTION_CHARGE_RESELLER, 1}, {QAP_OPTION_DESTADDR, 1},
        {QAP_OPTION_STATUS, 0},  {QAP_OPTION_ID, 0},            {QAP_OPTION_USERNAME, 0},
        {QAP_OPTION_PASSWORD, 0}, {QAP_OPTION_ROUTEDLR, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qap_is_user_settable(qap_getkwhfromkey(c.key)), c.settable) << c.key;
    // A key without an entry arrives here as null. It counts as settable, but neither as a system
    // keyword nor as a database column.
    EXPECT_EQ(qap_is_user_settable(nullptr), 1);
    EXPECT_EQ(qap_issystemkwh(nullptr), 0);
    EXPECT_EQ(qap_isdbcolumnkwh(nullptr), 0);
}

TEST(QapEnums, ValuesCarriedByOptions)
{
    struct Case {
        // The wanted values are plain numbers on purpose: options carry the numbers, so
        // renumbering an enum would change what an existing value means.
        int got, want;
    } cases[] = {
        {QAP_MSGTYPE_NOT_SET, 0},  {QAP_MSGTYPE_WAPPUSH, 9},   {QAP_MSGTYPE_QUERY, 13},
        {QAP_MSGTYPE_HLR_LOOKUP, 21}, {QAP_SMSCOP_SEND5, 5},   {QAP_SMSCOP_DELETE_RESP, 13},
        {QAP_ADDRTON_NOT_SET, -1}, {QAP_ADDRTON_SHORTCODE, 6}, {QAP_ADDRNPI_LANDMOBILE, 6},
        {QAP_ADDRNPI_WAP, 18},     {QAP_PRIORITY_LOW, 2},      {QAP_LONGMODE_REJECT, 1},
        {QAP_MESSAGEMODE_STOREANDFORWARD, 3}, {QAP_ADDRTYPE_EMAIL, 4}, {QAP_ENCODING_HEX, 256},
        {QAP_ENCODING_UTF8_JSON, 64}, {QAP_STATUS_RELAYED, 10}, {QAP_STATUS_UNKNOWN, 11},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(cases[i].got, cases[i].want) << i;
}

TEST(QapTableLife, BuiltOnceAndFreed)
{
    // Holds only if no table is left over from another suite, which is why the QapTable fixture
    // shuts the table down when it is done.
    EXPECT_EQ(qap_getkeyword(16), nullptr);
    qap_init_options();
    qap_init_options(); // a second call keeps the table
    EXPECT_STREQ(qap_getkeyword(16), "MESSAGE");
    // Changing a keyword is harmless here because this test frees the table at its end; in a
    // QapTable test it would disturb the others.
    qap_addkeyword(16, "TEXT", 0); // a key taken again drops its old keyword
    EXPECT_STREQ(qap_getkeyword(16), "TEXT");
    // The old keyword must be gone from the lookup by name as well as from the slot of its key.
    EXPECT_EQ(qap_getkwh("MESSAGE"), nullptr);
    qap_options_shutdown();
    EXPECT_EQ(qap_getkeyword(16), nullptr);
    // With the table gone, a lookup by name must return null and not reach into freed entries.
    EXPECT_EQ(qap_getkwh("DESTADDR"), nullptr);
}

// ---- options ---------------------------------------------------------------------

// What one change does to an option's state, for every value type.
TEST(QapOption, ChangeMarksStateOnlyWhenTheValueChanges)
{
    // Whether the second value equals the first.
    enum Op { SET_SAME, SET_OTHER };
    struct Case {
        qap_type_t type;
        // Forced onto the option after its first value, to stand for an option that a store has
        // already handled.
        qap_state_t before;
        Op op;
        qap_state_t after;
    } cases[] = {
        {QAP_TYPE_INT, QAP_STATE_SAVED, SET_SAME, QAP_STATE_SAVED},
        {QAP_TYPE_INT, QAP_STATE_SAVED, SET_OTHER, QAP_STATE_UPDATED},
        {QAP_TYPE_INT, QAP_STATE_NEW, SET_OTHER, QAP_STATE_NEW},
        {QAP_TYPE_INT, QAP_STATE_UPDATED, SET_SAME, QAP_STATE_UPDATED},
        {QAP_TYPE_INT64, QAP_STATE_SAVED, SET_SAME, QAP_STATE_SAVED},
        {QAP_TYPE_INT64, QAP_STATE_SAVED, SET_OTHER, QAP_STATE_UPDATED},
        {QAP_TYPE_TIME, QAP_STATE_SAVED, SET_SAME, QAP_STATE_SAVED},
        {QAP_TYPE_TIME, QAP_STATE_SAVED, SET_OTHER, QAP_STATE_UPDATED},
        {QAP_TYPE_STRING, QAP_STATE_SAVED, SET_SAME, QAP_STATE_SAVED},
        {QAP_TYPE_STRING, QAP_STATE_SAVED, SET_OTHER, QAP_STATE_UPDATED},
        {QAP_TYPE_STRING, QAP_STATE_NEW, SET_OTHER, QAP_STATE_NEW},
    };
    for (const auto &c : cases) {
        qap_option_t o;
        qap_option_init_with_key(&o, 5);
        // Sets v through the setter of the type under test, so that one table of cases serves the
        // four value types.
        auto set = [&](int v) {
            switch (c.type) {
            case QAP_TYPE_INT:
                qap_option_setint(&o, v);
                break;
            case QAP_TYPE_INT64:
                // Shifted by 33 bits, 41 and 42 have the same low 32 bits, all zero. A comparison
                // cut down to an int would miss the change.
                qap_option_setint64(&o, (int64_t)v << 33);
                break;
            case QAP_TYPE_TIME:
                qap_option_settime(&o, (time_t)v * 1000);
                break;
            default: {
                // "41" and "42" have the same length, so the setter has to compare the bytes and
                // not just the lengths.
                std::string s = std::to_string(v);
                qap_option_setstring(&o, s.data(), (int)s.size());
            }
            }
        };
        set(41);
        // The first set gave the option its type and value; the state is replaced only now, since
        // that call could change it.
        o.state = c.before;
        set(c.op == SET_SAME ? 41 : 42);
        EXPECT_EQ(o.state, c.after) << c.type << " " << c.before << " " << c.op;
        EXPECT_EQ(o.valuetype, c.type);
        // Releases what the option holds but not the option itself, which lives on the stack.
        // Options from the create functions go to qap_option_free instead.
        qap_option_clear(&o);
    }
}

// An option without a value counts as deleted, and the getters answer with null or the caller's
// default. Setting it, even to 0, makes it live.
TEST(QapOption, NewOptionIsDeletedUntilItGetsAValue)
{
    qap_option_t o;
    qap_option_init_with_key(&o, 9);
    EXPECT_EQ(o.valuetype, QAP_TYPE_NONE);
    EXPECT_EQ(o.state, QAP_STATE_NEW);
    EXPECT_TRUE(qap_option_isdeleted(&o));
    EXPECT_EQ(qap_option_get(&o), nullptr);
    EXPECT_EQ(qap_option_getint(&o, 77), 77);
    qap_option_setint(&o, 0);
    EXPECT_FALSE(qap_option_isdeleted(&o));
    EXPECT_STREQ(qap_option_get(&o), "0");
    qap_option_clear(&o);
}

// Deleting only marks the option and keeps the value beneath. Setting 10 again lifts the mark and
// compares equal with the kept 10, so the option stays SAVED and needs no new write.
TEST(QapOption, DeletedOptionSetToItsOldValueKeepsItsState)
{
    qap_option_t *o = qap_option_create_int(5, 10);
    o->state = QAP_STATE_SAVED;
    qap_option_setdeleted(o, 1);
    // While the mark is set the getter gives the default, although the value 10 is still stored.
    EXPECT_EQ(qap_option_getint(o, -1), -1);
    qap_option_setint(o, 10);
    EXPECT_FALSE(qap_option_isdeleted(o));
    EXPECT_EQ(o->state, QAP_STATE_SAVED);
    EXPECT_EQ(qap_option_getint(o, -1), 10);
    qap_option_free(o);
}

TEST(QapOption, StringsDifferingAfterAZeroByteAreDifferent)
{
    // The length is passed because the text contains a zero byte; a comparison that ends there
    // would take "a\0b" and "a\0c" for equal.
    qap_option_t *o = qap_option_create_string(16, "a\0b", 3);
    o->state = QAP_STATE_SAVED;
    qap_option_setstring(o, "a\0c", 3);
    EXPECT_EQ(o->state, QAP_STATE_UPDATED);
    int len = 0;
    const char *p = qap_option_get2(o, &len);
    ASSERT_EQ(len, 3);
    EXPECT_EQ(std::string(p, 3), std::string("a\0c", 3));
    // a NULL text empties it; same length as before keeps the state
    o->state = QAP_STATE_SAVED;
    qap_option_setstring(o, nullptr, 3);
    EXPECT_EQ(o->state, QAP_STATE_SAVED);
    EXPECT_EQ(o->vbuf.len, 0u);
    qap_option_setstring(o, nullptr, 0);
    EXPECT_EQ(o->state, QAP_STATE_SAVED); // still a STRING of length 0
    qap_option_setstring(o, "xy", 2);
    EXPECT_EQ(o->state, QAP_STATE_UPDATED);
    qap_option_free(o);
}

// A new value taken from the option's own text, as when a prefix is cut
// off in place: the bytes come out right (and ASan sees no overlapping
// copy), in the inline buffer of a short text and on the heap.
TEST(QapOption, NewValueFromItsOwnText)
{
    const std::string texts[] = {"0049170123", std::string(200, 'a') + "tail-of-a-long-text"};
    for (const std::string &text : texts) {
        const struct {
            // The part to keep, as offset and length: a cut at the front, one at the end, both at
            // once, the last byte alone, and nothing. From "0049170123" the first cut leaves
            // "170123".
            size_t from, len;
        } cuts[] = {{4, text.size() - 4}, {0, 3}, {2, 5}, {text.size() - 1, 1}, {1, 0}};
        for (const auto &c : cuts) {
            SCOPED_TRACE(text.substr(0, 12) + " " + std::to_string(c.from) + "+" +
                         std::to_string(c.len));
            qap_option_t *o = qap_option_create_string(QAP_OPTION_DESTADDR, text.data(),
                                                       (int)text.size());
            o->state = QAP_STATE_SAVED;
            // The source points into the buffer that the call is about to overwrite, so the setter
            // must cope with overlap and must not release the old text before it has taken the new
            // one.
            qap_option_setstring(o, o->vbuf.ptr + c.from, (int)c.len);
            int len = -1;
            const char *p = qap_option_get2(o, &len);
            EXPECT_EQ(std::string(p, (size_t)len), text.substr(c.from, c.len));
            // The text must be closed with a zero byte at its new length, or a C string reader
            // would run on into the old tail.
            EXPECT_EQ(p[len], '\0');
            // Each cut is shorter than the original text, so each counts as a change.
            EXPECT_EQ(o->state, QAP_STATE_UPDATED);
            qap_option_free(o);
        }
    }
}

TEST(QapOption, TextFollowsTheValue)
{
    qap_option_t *i = qap_option_create_int(1, -5);
    // 6442450944 is 0x180000000 and does not fit 32 bits, so a text made by way of an int would
    // come out wrong.
    qap_option_t *l = qap_option_create_int64(1, 6442450944LL);
    qap_option_t *t = qap_option_create_time(1, (time_t)1700000000);
    EXPECT_STREQ(qap_option_get(i), "-5");
    EXPECT_STREQ(qap_option_get(l), "6442450944");
    EXPECT_STREQ(qap_option_get(t), "1700000000");
    // A setter may change the type of the option. The text has to follow each time: neither "-5"
    // nor later "abc" may be left behind.
    qap_option_setstring(i, "abc", 3);
    EXPECT_EQ(i->valuetype, QAP_TYPE_STRING);
    EXPECT_STREQ(qap_option_get(i), "abc");
    qap_option_setint(i, 12);
    EXPECT_STREQ(qap_option_get(i), "12");
    for (auto *o : {i, l, t})
        qap_option_free(o);
}

TEST(QapOption, Getters)
{
    struct Case {
        qap_option_t *o;
        // Values too large for an int differ by type: the INT64 is clamped to INT_MAX or INT_MIN,
        // while the string and the TIME keep their low 32 bits, so 0x100000005 becomes 5.
        int as_int;
        int64_t as_int64;
    } cases[] = {
        {qap_option_create_string(1, "12abc", 5), 12, 12},
        {qap_option_create_string(1, "  -7", 4), -7, -7},
        {qap_option_create_string(1, "abc", 3), -99, -99},
        {qap_option_create_string(1, "", 0), -99, -99},
        {qap_option_create_string(1, "6442450944", 10), (int)6442450944LL, 6442450944LL},
        {qap_option_create_int64(1, 6442450944LL), INT_MAX, 6442450944LL},
        {qap_option_create_int64(1, -6442450944LL), INT_MIN, -6442450944LL},
        {qap_option_create_time(1, (time_t)0x100000005LL), 5, 0x100000005LL},
        {qap_option_create_int(1, 42), 42, 42},
        {qap_option_create(1), -99, -99},
    };
    // Strings are read up to the first character that does not belong to the number, after leading
    // blanks. "12abc" gives 12, while "abc" and "" have no digits and give the default -99.
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; n++) {
        const auto &c = cases[n];
        EXPECT_EQ(qap_option_getint(c.o, -99), c.as_int) << n;
        EXPECT_EQ(qap_option_getint64(c.o, -99), c.as_int64) << n;
        // Expects the same as the 64-bit getter, which needs a time_t of 64 bits.
        EXPECT_EQ((int64_t)qap_option_gettime(c.o, -99), c.as_int64) << n;
        qap_option_free(c.o);
    }
    EXPECT_EQ(qap_option_getint(nullptr, 3), 3);
    EXPECT_EQ(qap_option_get2(nullptr, nullptr), nullptr);
}

TEST(QapOption, CopiesKeepWhatTheySay)
{
    qap_option_t *s = qap_option_create_string(16, "a\0b", 3);
    s->state = QAP_STATE_UPDATED;
    // dup copies the whole option, state and key included, unlike qap_option_init_from below.
    qap_option_t *d = qap_option_dup(s);
    EXPECT_EQ(d->state, QAP_STATE_UPDATED);
    EXPECT_EQ(d->key, 16);
    EXPECT_EQ(text(d->vbuf), std::string("a\0b", 3));

    qap_option_t e;
    qap_option_init_from(&e, s); // value only: a new option
    EXPECT_EQ(e.state, QAP_STATE_NEW);
    EXPECT_EQ(e.valuetype, QAP_TYPE_STRING);
    EXPECT_EQ(text(e.vbuf), std::string("a\0b", 3));
    // Needed before e is used again: qap_option_init_from also works on raw storage, so it cannot
    // know of an earlier value to release.
    qap_option_clear(&e);

    qap_option_t *none = qap_option_create(4);
    // A source without a value gives a copy without one, which therefore counts as deleted too.
    qap_option_init_from(&e, none);
    EXPECT_EQ(e.valuetype, QAP_TYPE_NONE);
    EXPECT_TRUE(qap_option_isdeleted(&e));
    qap_option_clear(&e);

    qap_option_t *t = qap_option_create_time(21, (time_t)99);
    qap_option_init_from(&e, t);
    EXPECT_EQ(e.valuetype, QAP_TYPE_TIME);
    EXPECT_EQ(e.u.tm, (time_t)99);
    qap_option_clear(&e);

    for (auto *o : {s, d, none, t})
        qap_option_free(o);
}

// ---- option sets --------------------------------------------------------------------

TEST(QapSet, GrowsFromEightSlotsAndIsNeverFull)
{
    qap_oh_t oh;
    // A request for 2 is raised to the minimum of 8 slots; the request for 20 further down is
    // taken as it is.
    qap_oh_init(&oh, 2);
    EXPECT_EQ(oh.maxoptions, 8);
    std::vector<int> max_after;
    for (int i = 1; i <= 23; i++) {
        qap_option_addint(&oh, i, i);
        max_after.push_back(oh.maxoptions);
        // One slot stays free at all times, so a set grows while adding its last-but-one possible
        // option and not when it is already full.
        EXPECT_LT(oh.noptions, oh.maxoptions);
    }
    // Entry i holds the size after i + 1 options. The sizes follow n + n/2 + 2: 8 + 4 + 2 = 14, 14
    // + 7 + 2 = 23, 23 + 11 + 2 = 36.
    EXPECT_EQ(max_after[6], 8);   // seven options
    EXPECT_EQ(max_after[7], 14);  // the eighth grows it
    EXPECT_EQ(max_after[12], 14);
    EXPECT_EQ(max_after[13], 23); // the fourteenth
    EXPECT_EQ(max_after[22], 36);
    // The options must survive each move to a larger array.
    for (int i = 1; i <= 23; i++)
        EXPECT_EQ(qap_oh_getint(&oh, i, -1), i);
    qap_oh_destroy(&oh);

    EXPECT_EQ(qap_options_alloc(-1), nullptr);
    qap_oh_t *h = qap_options_alloc(20);
    EXPECT_EQ(h->maxoptions, 20);
    qap_options_free(h);
}

TEST(QapSet, AddersIgnoreKeysBelowOne)
{
    qap_oh_t *oh = qap_options_alloc(0);
    // Keys below 1 are dropped without an error, so a caller cannot tell from the call that
    // nothing was added.
    qap_option_add(oh, 0, "x");
    qap_option_add(oh, -4, "x");
    qap_option_addint(oh, 0, 1);
    qap_option_addint64(oh, 0, 1);
    qap_option_addtime(oh, 0, 1);
    EXPECT_EQ(oh->noptions, 0);
    qap_option_add(oh, 8, nullptr); // an empty string
    ASSERT_EQ(oh->noptions, 1);
    EXPECT_EQ(oh->options[0]->valuetype, QAP_TYPE_STRING);
    EXPECT_STREQ(qap_oh_get(oh, 8), "");
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, "a\0b", 3);
    qap_option_addbuf(oh, 16, &v);
    int len;
    EXPECT_EQ(std::string(qap_oh_get2(oh, 16, &len), 3), std::string("a\0b", 3));
    EXPECT_EQ(len, 3);
    vbuf_freeptr(&v);
    struct tm tm = {};
    // 5 March 2024: the year counts from 1900 and the month from 0.
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    // Leaves it to mktime to find out whether daylight saving time applies.
    tm.tm_isdst = -1;
    // mktime rewrites the structure it is given, so the expected time is worked out from a copy.
    struct tm copy = tm;
    qap_option_addtm(oh, 20, &tm);
    EXPECT_EQ(qap_oh_gettime(oh, 20, 0), mktime(&copy));
    EXPECT_EQ(qap_option_get0(oh, 20)->valuetype, QAP_TYPE_TIME);
    qap_options_free(oh);

    // The list starts as null and is created by the first option added, which is why its address
    // is passed.
    pbuf_t *list = nullptr;
    qap_option_add2pbuf2(&list, 0, "k0", 2); // lists take any key
    qap_option_add2pbuf(&list, 5, nullptr);  // nothing for no text
    qap_option_add2pbuf(&list, 5, "v");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(pbuf_size(list), 2);
    EXPECT_EQ(((qap_option_t *)pbuf_getat(list, 0))->key, 0);
    pbuf_free(list);
}

TEST(QapSet, DeletingNewOptionsMovesTheLastIntoTheHole)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    for (int k : {5, 7, 5, 9})
        qap_option_addint(&oh, k, k);
    // Slots 5,7,5,9: the 9 moves into slot 0 and gives 9,7,5, then the last slot falls away. Slot
    // order is therefore not kept when NEW options are deleted. The return value is the number of
    // options left.
    EXPECT_EQ(qap_option_delete(&oh, 5), 2);
    EXPECT_EQ(keys_of(&oh), "9,7");
    // A key that no option has removes nothing, and the unchanged count comes back.
    EXPECT_EQ(qap_option_delete(&oh, 0), 2);
    EXPECT_EQ(qap_option_delete(&oh, 42), 2);
    qap_oh_destroy(&oh);
}

// The life of options in a store: inserted, updated, deleted, slot reused.
TEST(QapSet, PersistenceStates)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    qap_option_add(&oh, 8, "4670123456");
    qap_option_addint(&oh, 19, 1);
    qap_option_add(&oh, 144, "a");
    qap_option_add(&oh, 144, "b");
    for (int i = 0; i < oh.noptions; i++)
        EXPECT_EQ(oh.options[i]->state, QAP_STATE_NEW);
    qap_oh_saved(&oh); // the store inserted them
    for (int i = 0; i < oh.noptions; i++)
        EXPECT_EQ(oh.options[i]->state, QAP_STATE_SAVED);

    qap_option_replaceint(&oh, 19, 1);
    // The same value again leaves the option SAVED, so the store has nothing to write.
    EXPECT_EQ(qap_option_get0(&oh, 19)->state, QAP_STATE_SAVED);
    qap_option_replaceint(&oh, 19, 0);
    EXPECT_EQ(qap_option_get0(&oh, 19)->state, QAP_STATE_UPDATED);

    // stored options are only flagged, so the store can delete them
    EXPECT_EQ(qap_option_delete(&oh, 144), 4);
    EXPECT_EQ(qap_option_get0(&oh, 144), nullptr);
    // qap_option_get0 passes over deleted options; this call finds them, the first one first, with
    // the text still in place.
    qap_option_t *gone = qap_oh_get_deleted(&oh, 144);
    ASSERT_NE(gone, nullptr);
    EXPECT_STREQ(gone->vbuf.ptr, "a");
    // The list borrows texts that belong to the set, so it must not free them.
    pbuf_t *texts = pbuf_create(0, 0, PBUF_NOFREE);
    EXPECT_EQ(qap_option_getpbuf(&oh, 144, texts), 0);

    // replacing reuses the first slot, deleted or not
    qap_option_replace(&oh, 144, "c");
    EXPECT_EQ(oh.noptions, 4);
    EXPECT_STREQ(qap_oh_get(&oh, 144), "c");
    // The reused slot was already stored and "c" differs from the old "a", so it becomes UPDATED
    // and not NEW: the store has a record to change, not one to add.
    EXPECT_EQ(qap_option_get0(&oh, 144)->state, QAP_STATE_UPDATED);
    // Only the first of the two options is live again; the one holding "b" keeps its mark.
    EXPECT_EQ(qap_option_getpbuf(&oh, 144, texts), 1);
    pbuf_free(texts);

    // a NEW option is gone at once; replace with no text deletes
    qap_option_add(&oh, 2, "src");
    qap_option_replace(&oh, 2, nullptr);
    EXPECT_EQ(oh.noptions, 4);
    EXPECT_EQ(qap_oh_get_deleted(&oh, 2), nullptr);

    // saved skips deleted options
    qap_option_t *still = qap_oh_get_deleted(&oh, 144);
    ASSERT_NE(still, nullptr);
    // Set apart from SAVED first; otherwise the check could not show whether qap_oh_saved had
    // touched the option.
    still->state = QAP_STATE_UPDATED;
    qap_oh_saved(&oh);
    EXPECT_EQ(still->state, QAP_STATE_UPDATED);
    qap_oh_destroy(&oh);
}

TEST(QapSet, ListOptionsKeepTheirOrder)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    qap_option_add(&oh, 144, "one");
    qap_option_add(&oh, 8, "d");
    qap_option_add(&oh, 144, "two");
    qap_option_add(&oh, 144, "three");
    // Slot 2 holds "two", the second of the three options with key 144.
    qap_option_setdeleted(oh.options[2], 1);
    pbuf_t *texts = pbuf_create(0, 0, PBUF_NOFREE);
    EXPECT_EQ(qap_option_getpbuf(&oh, 144, texts), 2);
    EXPECT_STREQ((const char *)pbuf_getat(texts, 0), "one");
    EXPECT_STREQ((const char *)pbuf_getat(texts, 1), "three");
    EXPECT_EQ(pbuf_getat(texts, 0), oh.options[0]->vbuf.ptr); // pointers into the set
    pbuf_free(texts);
    // A lookup of a single value gives the first live option with the key, so the order of adding
    // decides which one is seen.
    EXPECT_STREQ(qap_oh_get(&oh, 144), "one");
    qap_oh_destroy(&oh);
}

TEST(QapSet, ReplaceObjectTakesOverTheSlot)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    qap_option_add(&oh, 8, "old");
    qap_option_addint(&oh, 19, 1);
    // Kept to show that the option object in the slot stays the same and only takes over the new
    // content.
    qap_option_t *slot = oh.options[0];
    qap_option_setdeleted(slot, 1);
    qap_option_t *n = qap_option_create_int64(8, 123);
    // The caller must neither use nor free n after this call. The value moves into the first slot
    // with key 8 and lifts its deleted mark.
    qap_oh_replace0(&oh, n); // n belongs to the set now
    EXPECT_EQ(oh.noptions, 2);
    EXPECT_EQ(oh.options[0], slot);
    EXPECT_EQ(slot->valuetype, QAP_TYPE_INT64);
    EXPECT_FALSE(qap_option_isdeleted(slot));
    EXPECT_STREQ(qap_oh_get(&oh, 8), "123");
    // No option has key 2, so here the object itself is appended at the end.
    qap_oh_replace0(&oh, qap_option_create_string(2, "src", 3));
    EXPECT_EQ(keys_of(&oh), "8,19,2");
    qap_oh_destroy(&oh);
}

TEST(QapSet, ReplaceOfEachTypeAppendsWhenMissing)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    qap_option_replace2(&oh, 8, "ab", 2);
    qap_option_replaceint(&oh, 19, 3);
    // 1LL << 40 needs more than 32 bits; the later 7 goes into the same slot.
    qap_option_replaceint64(&oh, 1, 1LL << 40);
    qap_option_replacetime(&oh, 21, (time_t)5);
    qap_option_replace2(&oh, 0, "x", 1); // key 0 is never added
    EXPECT_EQ(keys_of(&oh), "8,19,1,21");
    // The keys exist now, so the values change in place and the count stays at 4.
    qap_option_replacetime(&oh, 21, (time_t)6);
    qap_option_replaceint64(&oh, 1, 7);
    EXPECT_EQ(qap_oh_gettime(&oh, 21, 0), (time_t)6);
    EXPECT_EQ(qap_oh_getint64(&oh, 1, 0), 7);
    EXPECT_EQ(oh.noptions, 4);
    qap_oh_destroy(&oh);
}

TEST(QapSet, WholeSetOperations)
{
    qap_oh_t *oh = qap_options_alloc(0);
    qap_option_add(oh, 9, "x");
    qap_option_add(oh, 2, "src");
    qap_option_add(oh, 16, "Hi");
    // qap_oh_add0 takes any key, while the other adders drop key 0. This is how an option with key
    // 0 gets into a set.
    qap_oh_add0(oh, qap_option_create_string(0, "zero", 4));
    qap_option_setdeleted(oh->options[0], 1);

    qap_oh_t *dup = qap_oh_duplicate(oh); // deleted ones included, in order
    EXPECT_EQ(keys_of(dup), "9,2,16,0");
    EXPECT_TRUE(qap_option_isdeleted(dup->options[0]));
    // The duplicate has option objects of its own, so both sets can be freed.
    EXPECT_NE(dup->options[1], oh->options[1]);

    qap_oh_t copy;
    qap_oh_init(&copy, 0);
    qap_oh_copy("12345", oh, &copy); // ID first, then the live real options
    // Key 9 is left out because it is deleted, key 0 because it is no real option.
    EXPECT_EQ(keys_of(&copy), "1,2,16");
    EXPECT_STREQ(qap_oh_get(&copy, 1), "12345");
    qap_oh_destroy(&copy);

    qap_oh_sort(dup);
    EXPECT_EQ(keys_of(dup), "0,2,9,16");

    EXPECT_EQ(qap_oh_persisted(oh), 0);
    oh->flags |= QAP_FLAG_PERSISTED;
    EXPECT_EQ(qap_oh_persisted(oh), 1);
    qap_option_t **array = oh->options;
    // Drops the options but keeps the array and the flags, so the set can be filled again without
    // a new allocation and still counts as persisted.
    qap_oh_clear(oh);
    EXPECT_EQ(oh->noptions, 0);
    EXPECT_EQ(oh->options, array);
    EXPECT_EQ(qap_oh_persisted(oh), 1);
    qap_options_free(oh);
    qap_options_free(dup);

    qap_oh_t empty = {};
    // A set without options has no duplicate, so callers must expect null even for a valid set.
    EXPECT_EQ(qap_oh_duplicate(&empty), nullptr);
    EXPECT_EQ(qap_oh_duplicate(nullptr), nullptr);
}

TEST(QapSet, NullSetsDoNothing)
{
    // Each call must accept a null set: changes are ignored and getters give null, zero or the
    // caller's default.
    qap_option_add(nullptr, 8, "x");
    qap_option_replace(nullptr, 8, "x");
    qap_option_replaceint(nullptr, 8, 1);
    EXPECT_EQ(qap_option_delete(nullptr, 8), 0);
    EXPECT_EQ(qap_oh_get(nullptr, 8), nullptr);
    EXPECT_EQ(qap_oh_getint(nullptr, 8, 4), 4);
    EXPECT_EQ(qap_option_get0(nullptr, 8), nullptr);
    EXPECT_EQ(qap_oh_persisted(nullptr), 0);
    qap_oh_clear(nullptr);
    qap_oh_destroy(nullptr);
    qap_options_free(nullptr);
    qap_oh_sort(nullptr);
    qap_oh_saved(nullptr);
    qap_oh_add0(nullptr, qap_option_create_int(3, 3)); // released, not leaked
}

// ---- printing -------------------------------------------------------------------------

TEST_F(QapTable, PrintSetInOrderWithBinaryFieldsInHex)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    qap_option_add(&oh, QAP_OPTION_DESTADDR, "123");
    qap_option_add(&oh, QAP_OPTION_MESSAGE, "abc");
    qap_option_add(&oh, QAP_OPTION_SOURCEADDR, "gone");
    qap_option_setdeleted(oh.options[2], 1);
    qap_oh_add0(&oh, qap_option_create_string(0, "zero", 4));
    // Keys whose values print in hexadecimal; the list ends at -1. Key 16 is MESSAGE, so "abc"
    // becomes 616263.
    const int binary[] = {16, 14, -1};
    vbuf_t v;
    vbuf_init0(&v);
    qap_print(&oh, &v, qap_getkeyword, binary);
    // The deleted SOURCEADDR and the option with key 0 do not appear.
    EXPECT_EQ(text(v), "DESTADDR:123 MESSAGE:616263");
    // Empties the buffer; without it the next output would be appended to this one.
    vbuf_init(&v);
    qap_print(&oh, &v, qap_getkeyword, nullptr);
    EXPECT_EQ(text(v), "DESTADDR:123 MESSAGE:abc");
    // an unnamed key prints as ? and the number, its value in hex
    vbuf_init(&v);
    qap_oh_add0(&oh, qap_option_create_string(300, "xy", 2));
    // Text already in the buffer stays, and a blank is put between it and the first field.
    vbuf_append(&v, "op:2");
    qap_print(&oh, &v, qap_getkeyword, binary);
    EXPECT_EQ(text(v), "op:2 DESTADDR:123 MESSAGE:616263 ?300:7879");
    vbuf_freeptr(&v);
    qap_oh_destroy(&oh);
}

TEST_F(QapTable, PrintedSetsNeverShowPasswords)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    qap_option_add(&oh, QAP_OPTION_USERNAME, "alice");
    qap_option_add(&oh, QAP_OPTION_PASSWORD, "s3cret");
    qap_option_add(&oh, QAP_OPTION_NEWPASSWORD, "n3w");
    // Lists the password key as binary, because hexadecimal output would reveal the text just as
    // well. The stars must win.
    const int binary[] = {23, -1};
    vbuf_t v;
    vbuf_init0(&v);
    qap_print(&oh, &v, qap_getkeyword, binary);
    EXPECT_EQ(text(v), "USERNAME:alice PASSWORD:*** NEWPASSWORD:***");
    // a protocol's own numbering names other things by these numbers
    vbuf_init(&v);
    // The values are hidden only when the keys mean option keys. With this name function 23 is an
    // ORIGADDR, so its value is printed as it stands.
    qap_print(&oh, &v, [](int key) -> const char * { return key == 23 ? "ORIGADDR" : "F"; },
              nullptr);
    EXPECT_EQ(text(v), "F:alice ORIGADDR:s3cret F:n3w");
    vbuf_freeptr(&v);
    qap_oh_destroy(&oh);
}

// Without a name function the keys are option keys too: unnamed fields
// print in hexadecimal, and the passwords not at all.
TEST_F(QapTable, PrintedSetsWithoutNamesShowNoPassword)
{
    const std::string pw = "Zq1/Wv2@Xk3:Yj4%Ut5";
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    qap_option_add(&oh, QAP_OPTION_USERNAME, "al");
    qap_option_add(&oh, QAP_OPTION_PASSWORD, pw.c_str());
    qap_option_add(&oh, QAP_OPTION_NEWPASSWORD, pw.c_str());
    vbuf_t v;
    vbuf_init0(&v);
    qap_print(&oh, &v, nullptr, nullptr);
    // "al" prints as 616C because its key has no name here; the two password keys print stars
    // where their hexadecimal digits would be.
    EXPECT_EQ(text(v), "?22:616C ?23:*** ?24:***");
    vbuf_freeptr(&v);
    qap_oh_destroy(&oh);
}

TEST_F(QapTable, OptionPrintEncodings)
{
    struct Case {
        const char *value;
        // -1 takes the length from strlen; a value with a zero byte states its own.
        int len;
        int flags;
        const char *want;
    } cases[] = {
        {"a b-c.d_e", -1, 0, "a b-c.d_e"},
        {"a b-c.d_e", -1, QAP_FLAG_URLENCODED, "a+b%2Dc%2Ed_e"},
        {"\xE9", -1, QAP_FLAG_URLENCODED, "%E9"},
        {"\x00\xAB", 2, QAP_FLAG_HEX, "00AB"},
        {"ab", -1, QAP_FLAG_HEX | QAP_FLAG_URLENCODED, "6162"},       // first flag wins
        {"a b", -1, QAP_FLAG_URLENCODED | QAP_FLAG_CDATAENCODED, "a+b"},
        {"a<b & 'c'", -1, QAP_FLAG_CDATAENCODED, "a&lt;b &amp; &apos;c&apos;"},
        {"\"\xE9\t\x7F>", -1, QAP_FLAG_CDATAENCODED, "&quot;&#xE9;&#x9;\x7F&gt;"},
        {"\x03" "abcx y", -1, QAP_FLAG_CUSTOM_OPTION, "abc=x+y"},
        {"\x03" "abcx y", -1, QAP_FLAG_CUSTOM_OPTION | QAP_FLAG_CUSTOM_OPTION_FOR_MIME,
         "abc: x y"},
        {"\x09" "ab", -1, QAP_FLAG_CUSTOM_OPTION, "ab="}, // name length beyond the text
        {"", 0, QAP_FLAG_CUSTOM_OPTION, "="},
    };
    // With QAP_FLAG_CUSTOM_OPTION the first byte is the length of the name: 3 splits "abcx y" into
    // the name "abc" and the value "x y". A length of 9 before two characters makes the whole text
    // the name and leaves the value empty.
    for (const auto &c : cases) {
        // The literals are written in two pieces, "\x03" "abc", because a hexadecimal escape would
        // otherwise take in the letters a, b and c as digits.
        int len = c.len < 0 ? (int)strlen(c.value) : c.len;
        qap_option_t *o = qap_option_create_string(QAP_OPTION_CUSTOM_OPTION, c.value, len);
        vbuf_t v;
        vbuf_init0(&v);
        qap_option_print(o, &v, c.flags);
        EXPECT_EQ(text(v), c.want) << c.value << " flags " << c.flags;
        vbuf_freeptr(&v);
        qap_option_free(o);
    }
    vbuf_t v;
    vbuf_init0(&v);
    // No option prints nothing and leaves the buffer alone.
    qap_option_print(nullptr, &v, 0);
    EXPECT_EQ(v.len, 0u);
    vbuf_freeptr(&v);
}

TEST_F(QapTable, PrintSingleFields)
{
    vbuf_t v, val, empty;
    vbuf_init0(&v);
    vbuf_init0(&val);
    vbuf_init0(&empty);
    vbuf_append(&val, "ab");
    // Returns 1 when the key has no name and was written as ? and number, the case in which values
    // are printed in hexadecimal.
    EXPECT_EQ(qap_print_fieldname(&v, 8, qap_getkeyword), 0);
    EXPECT_EQ(qap_print_fieldname(&v, 7, qap_getkeyword), 1);
    EXPECT_EQ(text(v), "DESTADDR:?7:");
    vbuf_init(&v);
    // The single-field printers put a blank in front even in an empty buffer, unlike qap_print,
    // hence the leading blank in the expected text.
    qap_print_int(&v, -3, 19, qap_getkeyword);
    qap_print_vbuf(&v, &val, 8, qap_getkeyword, 0);
    qap_print_vbuf(&v, &val, 8, qap_getkeyword, QAP_FLAG_HEX);
    // Without a name the value is hexadecimal even though no flag asks for it.
    qap_print_vbuf(&v, &val, 7, qap_getkeyword, 0);
    // An empty or missing value leaves out the whole field, name included.
    qap_print_vbuf(&v, &empty, 8, qap_getkeyword, 0);
    qap_print_vbuf(&v, nullptr, 8, qap_getkeyword, 0);
    EXPECT_EQ(text(v), " DLR:-3 DESTADDR:ab DESTADDR:6162 ?7:6162");
    vbuf_freeptr(&v);
    vbuf_freeptr(&val);
    vbuf_freeptr(&empty);
}

// ---- status and operation names -----------------------------------------------

TEST(QapNames, Statuses)
{
    const char *names[] = {"UNKNOWN",  "DELIVERED", "INPROCESS", "FAILED",
                           "DELETED",  "EXPIRED",   "REJECTED",  "CANCELED",
                           "QUEUED",   "ORPHANED",  "RELAYED",   "UNKNOWN"};
    // Codes 0 and 11 share the name UNKNOWN. The array has just these twelve entries, so only
    // qap_getstatusstr may be asked about codes outside it.
    for (int s = 0; s < 12; s++) {
        EXPECT_STREQ(qapstatusstrings[s], names[s]);
        EXPECT_STREQ(qap_getstatusstr(s), names[s]);
    }
    EXPECT_STREQ(qap_getstatusstr(-1), "UNKNOWN");
    EXPECT_STREQ(qap_getstatusstr(12), "UNKNOWN");

    struct Case {
        const char *text;
        // A name matches in either case and "unknown" gives 11, not 0. A number may follow a blank
        // or a sign but must end the text, so "5 " and "5x" give 0. 99 passes although no status
        // has that code, while a number beyond an int gives 0.
        int status;
    } cases[] = {
        {"5", 5},         {"expired", 5}, {"Delivered", 1}, {"RELAYED", 10}, {"unknown", 11},
        {"done", 0},      {"", 0},        {"99", 99},       {" -4", -4},     {"+2", 2},
        {"5 ", 0},        {"5x", 0},      {"99999999999", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qap_getstatus(c.text), c.status) << "'" << c.text << "'";
    // A missing text means status 11, while an empty one gives 0.
    EXPECT_EQ(qap_getstatus(nullptr), 11);
}

TEST(QapNames, Operations)
{
    struct Case {
        int code;
        const char *name;
    } ops[] = {
        {1, "LOGON"},           {2, "SENDMESSAGE"},    {3, "LOGOFF"},
        {4, "BEGINBATCH"},      {5, "ENDBATCH"},       {6, "GETCONNECTORINFO"},
        {7, "REFRESH"},         {8, "GETCONNECTORQUEUE"}, {9, "GETORPHANS"},
        {10, "QUERYMESSAGE"},   {11, "DELETEMESSAGE"}, {12, "MODIFYMESSAGE"},
        {13, "KEEPALIVE"},      {14, "GETROUTELOG"},   {20, "PBCREATE"},
        {21, "PBDELETE"},       {22, "PBADD"},         {23, "PBUPDATE"},
        {24, "PBREMOVE"},       {25, "PBLIST"},        {26, "REQUESTMESSAGE"},
        {27, "CONNECTORHOLD"},  {28, "DBREQUEST"},     {29, "GETFIRSTMESSAGE"},
        {30, "CONFIRMMESSAGE"}, {31, "GETDBINFO"},     {32, "RELOAD"},
        {33, "MOVEMESSAGE"},    {34, "FORCECLOSE"},    {35, "RESCHEDULEMESSAGE"},
        {36, "GETPLUGININFO"},  {37, "GETGROUPINFO"},  {38, "GETCORVANEINFO"},
    };
    std::set<int> named;
    for (const auto &o : ops) {
        named.insert(o.code);
        EXPECT_STREQ(qap_opname(o.code), o.name);
        // A reply has the code of its request plus 100: 2 is SENDMESSAGE and 102 is
        // SENDMESSAGE_RESP.
        EXPECT_EQ(std::string(qap_opname(o.code + 100)), std::string(o.name) + "_RESP");
    }
    for (int code = -2; code < 300; code++) {
        // Passes over the requests and their replies, so the codes left are the gaps, such as 15
        // to 19 and 115 to 119, and the values outside both ranges.
        if (!named.count(code) && !named.count(code - 100)) {
            EXPECT_STREQ(qap_opname(code), "UNKNOWN") << code;
        }
    }
    EXPECT_STREQ(qap_opname(138), "GETCORVANEINFO_RESP");
    EXPECT_EQ(QAP_OP_GETCORVANEINFO, 38);
    EXPECT_EQ(QAP_OP_SENDMESSAGE, 2);
}

} // namespace
