// The MMS XML readers over hand-written MM7, PAP, SI and SL documents
// (tests/fixtures/mmsxml) and variants made from them, over broken and
// hostile documents, with the host's zone off UTC for the whole run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "logcapture.h"
#include "loopbackclient.h"
#include "memory.h"
#include "mm1.h"
#include "mmsxmlparser.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "util.h"

namespace {

using zorvtest::LogCapture;

// Registered with googletest at load time, so its SetUp runs once before the first test, and the
// changed zone then holds for the whole process.
struct OffUtc : testing::Environment {
    void SetUp() override
    {
        // POSIX writes the offset with the sign reversed, so -2:30 means local time is two and a
        // half hours ahead of UTC. 12:00 UTC is 14:30 here, so a reader that took a UTC time for
        // local time would be off by 9000 seconds and miss the expected values.
        setenv("TZ", "XST-2:30", 1);
        // The C library keeps its own copy of the zone, and tzset() makes it read the changed
        // variable at once. Some conversions, such as localtime_r, need not reread it by
        // themselves.
        tzset();
    }
};
// The call sits in a static initializer so that it happens before the tests start. googletest
// takes ownership of the object and deletes it, so nothing here may free it; the pointer serves
// only to give the call a place at namespace scope.
const auto *const off_utc = testing::AddGlobalTestEnvironment(new OffUtc);

// A missing or empty file fails the running test through EXPECT, but the empty string is still
// returned, so the caller goes on with it.
std::string fixture(const std::string &name)
{
    std::string s =
        zorvtest::read_file(std::string(ZORV_SOURCE_DIR "/tests/fixtures/mmsxml/") + name);
    EXPECT_FALSE(s.empty()) << name;
    return s;
}

// The document with each "from" replaced by its "to" (the first occurrence;
// every one when the from begins with '*', which is dropped).
using Edits = std::vector<std::pair<std::string, std::string>>;
// Works on its own copy, so a fixture can serve many variants. The edits run in order and each
// sees the result of the ones before it. A "from" that is not found fails the test, which keeps a
// changed fixture from quietly turning a variant into the plain document.
std::string edit(std::string doc, const Edits &edits)
{
    for (auto [from, to] : edits) {
        bool all = !from.empty() && from[0] == '*';
        if (all)
            from.erase(0, 1);
        size_t at = doc.find(from);
        EXPECT_NE(at, std::string::npos) << "no " << from;
        while (at != std::string::npos) {
            doc.replace(at, from.size(), to);
            // The search resumes behind the inserted text. Starting again at the same place would
            // never end where "to" contains "from": replacing a by aa would find its own output
            // each time.
            at = all ? doc.find(from, at + to.size()) : std::string::npos;
        }
    }
    return doc;
}

// One read with its record and entry, freed together.
struct Parsed {
    // The record comes from the reader filled with heap strings, which the destructor releases. A
    // copy of this struct would release them a second time, so parse() hands it out by unique_ptr
    // and the tests use references.
    parseinfo_t info;
    QE *qe = nullptr;
    int rc = 0;
    // Starting from all zero lets a test tell an untouched field from a written one: pointers read
    // as null and statuses as 0 unless the reader, or parse() itself, set them.
    Parsed() { memset(&info, 0, sizeof info); }
    ~Parsed()
    {
        // These are the strings the record owns by itself. A further allocated string in
        // parseinfo_t has to be added here, or each read that fills it leaks.
        for (char *s : {info.dlrurl, info.href, info.transactionid, info.messageid, info.contentid,
                        info.contentname, info.statustext, info.pushid, info.mm7version,
                        info.supportedversions})
            zorv_free(s);
        // The message carries a pointer to the same entry as this struct, so it goes first, while
        // the entry still exists. After replies and refused documents the pointer is null.
        mms_destroy(info.mms);
        if (qe)
            qe_free(qe);
    }
};

// Reads from an exact-size heap copy, so that AddressSanitizer reports a
// read past the document's end.
std::unique_ptr<Parsed> parse(const std::string &doc, bool with_entry = true, int papstatus = 0)
{
    // The defaults give the reader an entry to store options in and a papstatus of 0. A test that
    // stands in for a caller with a preset status passes that status in.
    auto p = std::make_unique<Parsed>();
    if (with_entry)
        p->qe = qe_create_at(1000);
    // The record only borrows the entry: Parsed frees it through its own pointer. Without an entry
    // this is null.
    p->info.qe = p->qe;
    p->info.papstatus = papstatus;
    // An empty document still gets a one-byte buffer, while the length passed on stays 0.
    std::unique_ptr<char[]> buf(new char[doc.size() ? doc.size() : 1]);
    // No terminating zero is copied, so the reader has only the length to tell where the text
    // ends.
    memcpy(buf.get(), doc.data(), doc.size());
    p->rc = mms_parse_xml(buf.get(), (int)doc.size(), &p->info);
    return p;
}

// Building a std::string from a null pointer is undefined, so null becomes a visible word. A
// comparison with an expected text then fails with a readable message instead of crashing the run.
std::string str(const char *s)
{
    return s ? s : "<null>";
}

std::string opt(QE *qe, int key)
{
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, (size_t)len) : "<none>";
}

// Asks first whether the option is there, because a plain read could not tell an absent option
// from a stored value. The -1 handed to the getter differs from -999, so the two cannot be
// confused.
long long num(QE *qe, int key)
{
    return qe_option_get(qe, key) ? (long long)qe_option_getint64(qe, key, -1) : -999;
}

// Copies the entries into a vector, so that one comparison covers number, order and text, and
// googletest can print both sides. Each entry has to be a zero-terminated string.
std::vector<std::string> list_of(const pbuf_t &list)
{
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(&list); i++)
        out.emplace_back(static_cast<const char *>(pbuf_getat(&list, i)));
    return out;
}

// timegm() ignores the host's zone, so the expected values do not pass through the shifted TZ.
// Years count from 1900 and months from 0 in struct tm: utc(2060, 1, 3, 12) sets tm_year 160 and
// tm_mon 0.
time_t utc(int year, int mon, int mday, int hour = 0, int min = 0, int sec = 0)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return timegm(&t);
}

// num() returns the number itself rather than this constant, so the two have to be changed
// together.
const long long NONE = -999; // num() of an option the entry does not have

class MmsXml : public testing::Test {
protected:
    // Runs once before the first test of the suite, ahead of any read that stores options in an
    // entry.
    static void SetUpTestSuite() { qap_init_options(); }
    // Runs after each test, failed ones included, so a time offset cannot carry over into the next
    // one.
    void TearDown() override { set_time_offset(0); }
};

// One row of a table: the document, the three results expected from reading it, and further
// checks. Both statuses are compared for each row, so an MM7 row also states what happens to the
// PAP status and the other way round.
struct Case {
    const char *name;
    std::string doc;
    int rc, mm7status, papstatus;
    std::function<void(Parsed &)> check; // may be empty
};

// Reads each document with a fresh record and entry, so rows do not influence each other. The
// papstatus given here is the value before the read: a row that expects the same value back shows
// that the reader left it alone.
void run_cases(const std::vector<Case> &cases, int papstatus = 0)
{
    for (const Case &k : cases) {
        // Adds the row's name to failures reported within this pass, including those raised inside
        // its check function.
        SCOPED_TRACE(k.name);
        auto p = parse(k.doc, true, papstatus);
        EXPECT_EQ(p->rc, k.rc);
        EXPECT_EQ(p->info.mm7status, k.mm7status);
        EXPECT_EQ(p->info.papstatus, k.papstatus);
        // Calling an empty std::function throws, so rows that pass nullptr are skipped here. An
        // ASSERT inside a check leaves only that function, and the remaining rows still run.
        if (k.check)
            k.check(*p);
    }
}

// ---- MM7 requests -------------------------------------------------------------------

TEST_F(MmsXml, Mm7Requests)
{
    const std::string submit = fixture("mm7-submitreq.xml");
    const std::string deliver = fixture("mm7-deliverreq.xml");
    // Has to match the fixture to the last blank and line break, since edit() looks for it
    // literally in the sender cases below.
    const std::string nested =
        "<SenderAddress>\n          <Number>4670000099</Number>\n        </SenderAddress>";
    // the reply-expiry of the fixture: TimeStamp 1 January 12:00 UTC + P2D
    const time_t expiry = utc(2060, 1, 3, 12);
    // The validity is stored as seconds from the moment of reading, which changes with each run.
    // parse() zeroes the record, so the now used here is the one the read left in it, and the
    // difference comes out exact. The inner function takes t by copy because vp_to has returned by
    // the time it is called.
    auto vp_to = [](time_t t) {
        return [t](Parsed &p) { EXPECT_EQ(num(p.qe, QAP_OPTION_VP), (long long)(t - p.info.now)); };
    };
    // The three numbers after each document are rc, mm7status and papstatus. An element that
    // cannot be read gives -1 with 2007, an empty recipient -1 with 2002. Unknown words for class
    // or priority are not errors and fall back to a default.
    std::vector<Case> cases = {
        {"SubmitReq as written", submit, 0, 0, 0, [&](Parsed &p) {
             ASSERT_NE(p.info.mms, nullptr);
             mms_t *m = p.info.mms;
             EXPECT_EQ(p.info.messagetype, 128);
             EXPECT_EQ(m->messagetype, 128);
             // Message and record point at one entry: values such as subject, times and validity
             // are stored there, while addresses, class and priority stay in the message.
             EXPECT_EQ(m->qe, p.qe);
             EXPECT_EQ(num(p.qe, QAP_OPTION_MSGTYPE), QAP_MSGTYPE_MMS);
             EXPECT_EQ(num(p.qe, QAP_OPTION_MSGSUBTYPE), 128);
             // the header's id, trimmed, moved into the message
             EXPECT_EQ(str(m->transactionid), "vasp-tx-0001");
             // Null shows that the record has given the string up. ~Parsed frees the record's
             // field on its own, so the id must not be held in both places.
             EXPECT_EQ(p.info.transactionid, nullptr);
             EXPECT_EQ(str(p.info.mm7version), "5.3.0");
             EXPECT_EQ(str(m->from), "4670000099");
             // A number gets /TYPE=PLMN appended, a mail address stays as it is. The sender above
             // is kept without the suffix.
             EXPECT_EQ(list_of(m->to), (std::vector<std::string>{"4670000001/TYPE=PLMN", "anna@example.com"}));
             EXPECT_EQ(list_of(m->cc), (std::vector<std::string>{"4670000002/TYPE=PLMN"}));
             EXPECT_EQ(list_of(m->bcc), (std::vector<std::string>{"audit@example.com"}));
             // Informational gives 130, auto in any case of letters 131, and a word that is not
             // known 128.
             EXPECT_EQ(m->messageclass, 130);
             EXPECT_EQ(m->priority, 130);
             EXPECT_EQ(num(p.qe, QAP_OPTION_DLR), 1);
             EXPECT_EQ(opt(p.qe, QAP_OPTION_SUBJECT), "Weekly news");
             EXPECT_EQ(num(p.qe, QAP_OPTION_SENDERTS), (long long)utc(2060, 1, 1, 12));
             // The fixture says 14:30 with an offset of +02:00, which is 12:30 UTC. The zone comes
             // from the document and not from the host.
             EXPECT_EQ(num(p.qe, QAP_OPTION_DELTIME), (long long)utc(2060, 1, 1, 12, 30));
             // P2D counts from the TimeStamp, which puts the expiry at 3 January 12:00, but the
             // option holds the distance from now to that point and not the two days themselves.
             EXPECT_EQ(num(p.qe, QAP_OPTION_VP), (long long)(expiry - p.info.now));
             // The text of the element is kept next to the computed validity.
             EXPECT_EQ(str(m->expirydate), "P2D");
             // The href is cid:mmsbody. The scheme is cut off and the rest goes to contentid,
             // leaving contentname null; an href of another kind is stored the other way round, as
             // the DeliverReq case shows.
             EXPECT_EQ(str(p.info.contentid), "mmsbody");
             EXPECT_EQ(p.info.contentname, nullptr);
             // Plain numbers and mail addresses among the recipients set no address type. A
             // ShortCode does.
             EXPECT_EQ(num(p.qe, QAP_OPTION_DESTADDRTON), NONE);
             EXPECT_EQ(num(p.qe, QAP_OPTION_SOURCEADDRTON), NONE);
         }},
        {"DeliverReq with another prefix", deliver, 0, 0, 0, [](Parsed &p) {
             ASSERT_NE(p.info.mms, nullptr);
             mms_t *m = p.info.mms;
             EXPECT_EQ(p.info.messagetype, 135);
             EXPECT_EQ(num(p.qe, QAP_OPTION_MSGSUBTYPE), 135);
             EXPECT_EQ(str(m->transactionid), "relay-42");
             EXPECT_EQ(str(p.info.mm7version), "5.6.0");
             EXPECT_EQ(opt(p.qe, QAP_OPTION_MMS_RELAY_SERVER_ID), "relay.example.net");
             // ShortCode sender and recipient
             EXPECT_EQ(str(m->from), "72400");
             // The ShortCode kind of address is recorded in the entry as type 6, for the sender
             // here and for the recipient below.
             EXPECT_EQ(num(p.qe, QAP_OPTION_SOURCEADDRTON), 6);
             EXPECT_EQ(list_of(m->to), (std::vector<std::string>{"1234/TYPE=PLMN"}));
             EXPECT_EQ(num(p.qe, QAP_OPTION_DESTADDRTON), 6);
             EXPECT_EQ(num(p.qe, QAP_OPTION_SENDERTS), (long long)utc(2020, 5, 1, 8));
             EXPECT_EQ(num(p.qe, QAP_OPTION_VP), NONE);
             EXPECT_EQ(m->priority, 128);
             // The subject keeps its blanks at both ends, while the transaction id is trimmed.
             EXPECT_EQ(opt(p.qe, QAP_OPTION_SUBJECT), "  Reply: yes ");
             // An href that is not a cid: reference is kept whole, scheme included.
             EXPECT_EQ(str(p.info.contentname), "http://content.example.net/mm/42");
             EXPECT_EQ(p.info.contentid, nullptr);
         }},
        {"SOAP prefix soap:", edit(submit, {{"*env:", "soap:"}, {"*:env=", ":soap="}}), 0, 0, 0,
         [](Parsed &p) {
             ASSERT_NE(p.info.mms, nullptr);
             // Both prefix and declaration were renamed, so finding the recipients shows that the
             // elements are not matched by the literal prefix env:.
             EXPECT_EQ(list_of(p.info.mms->to).size(), 2u);
         }},
        // expiry and validity
        {"P2D after a TimeStamp in the past", edit(submit, {{"2060-01-01T12:00:00Z", "2020-01-01T12:00:00Z"}}), 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(num(p.qe, QAP_OPTION_VP), 0); }},
        {"TimeStamp with +02:00", edit(submit, {{"2060-01-01T12:00:00Z", "2060-01-01T14:00:00+02:00"}}), 0, 0, 0,
         [&](Parsed &p) {
             // 14:00 at +02:00 is the same instant as 12:00 UTC, so both the sender's time and the
             // expiry counted from it equal those of the unedited document.
             EXPECT_EQ(num(p.qe, QAP_OPTION_SENDERTS), (long long)utc(2060, 1, 1, 12));
             vp_to(expiry)(p);
         }},
        {"duration after now without TimeStamp",
         edit(submit, {{"<TimeStamp>2060-01-01T12:00:00Z</TimeStamp>", ""}, {"P2D", "PT1H"}}), 0, 0, 0,
         [](Parsed &p) {
             // With no TimeStamp the duration counts from now, so PT1H gives exactly 3600 whatever
             // the clock says.
             EXPECT_EQ(num(p.qe, QAP_OPTION_VP), 3600);
             EXPECT_EQ(num(p.qe, QAP_OPTION_SENDERTS), NONE);
         }},
        {"TimeStamp before the epoch is no base", edit(submit, {{"2060-01-01T12:00:00Z", "1960-01-01T12:00:00Z"}, {"P2D", "PT1H"}}), 0, 0, 0,
         [](Parsed &p) {
             // A time of 1960 is negative as a time_t. It is neither stored nor used as a base,
             // and the duration counts from now instead, without an error.
             EXPECT_EQ(num(p.qe, QAP_OPTION_VP), 3600);
             EXPECT_EQ(num(p.qe, QAP_OPTION_SENDERTS), NONE);
         }},
        {"absolute ExpiryDate", edit(submit, {{"<ExpiryDate>P2D", "<ExpiryDate>2060-01-05T01:00:00+01:00"}}), 0, 0, 0,
         vp_to(utc(2060, 1, 5))},
        {"validity beyond int", edit(submit, {{"<ExpiryDate>P2D", "<ExpiryDate>2200-01-05T00:00:00Z"}}), 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(num(p.qe, QAP_OPTION_VP), 2147483647); }},
        {"absolute ExpiryDate before the epoch", edit(submit, {{"<ExpiryDate>P2D", "<ExpiryDate>1960-01-05T00:00:00Z"}}), 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(num(p.qe, QAP_OPTION_VP), NONE); }},
        {"unreadable ExpiryDate", edit(submit, {{"<ExpiryDate>P2D", "<ExpiryDate>P3W"}}), -1, 2007, 0,
         [](Parsed &p) { EXPECT_EQ(num(p.qe, QAP_OPTION_DLR), NONE); }}, // the walk stopped
        {"ExpiryDate beyond the calendar", edit(submit, {{"<ExpiryDate>P2D", "<ExpiryDate>P2147483647Y"}}), -1, 2007, 0,
         [](Parsed &p) { EXPECT_EQ(num(p.qe, QAP_OPTION_VP), NONE); }},
        {"empty ExpiryDate", edit(submit, {{"<ExpiryDate>P2D</ExpiryDate>", "<ExpiryDate/>"}}), -1, 2007, 0, nullptr},
        {"EarliestDeliveryTime before 1970", edit(submit, {{"2060-01-01T14:30:00+02:00", "1969-06-01T00:00:00Z"}}), -1, 2007, 0,
         [](Parsed &p) {
             EXPECT_EQ(num(p.qe, QAP_OPTION_DELTIME), NONE);
             // 129 is the value a message has before its Priority is read. The message survives
             // the failed read, partly filled, so a caller that gets -1 may still hold one to
             // destroy.
             EXPECT_EQ(p.info.mms->priority, 129); // Priority comes later: not read
             EXPECT_EQ(num(p.qe, QAP_OPTION_VP), NONE);
         }},
        {"unreadable EarliestDeliveryTime", edit(submit, {{"2060-01-01T14:30:00+02:00", "tomorrow"}}), -1, 2007, 0, nullptr},
        {"empty EarliestDeliveryTime", edit(submit, {{"2060-01-01T14:30:00+02:00", " "}}), -1, 2007, 0, nullptr},
        {"empty TimeStamp", edit(submit, {{"2060-01-01T12:00:00Z", ""}}), -1, 2007, 0, nullptr},
        // the other elements
        {"empty MessageClass", edit(submit, {{"Informational", ""}}), -1, 2007, 0, nullptr},
        {"MessageClass auto", edit(submit, {{"Informational", "AUTO"}}), 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(p.info.mms->messageclass, 131); }},
        {"MessageClass of another word", edit(submit, {{"Informational", "Personal-ish"}}), 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(p.info.mms->messageclass, 128); }},
        {"DeliveryReport false", edit(submit, {{"<DeliveryReport>True", "<DeliveryReport>false"}}), 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(num(p.qe, QAP_OPTION_DLR), NONE); }},
        {"empty DeliveryReport", edit(submit, {{"<DeliveryReport>True</DeliveryReport>", "<DeliveryReport></DeliveryReport>"}}), -1, 2007, 0, nullptr},
        {"empty Priority", edit(submit, {{"<Priority>High", "<Priority>"}}), -1, 2007, 0,
         [](Parsed &p) { EXPECT_EQ(opt(p.qe, QAP_OPTION_SUBJECT), "<none>"); }},
        {"Priority medium", edit(submit, {{"<Priority>High", "<Priority>medium"}}), 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(p.info.mms->priority, 129); }},
        {"Priority NORMAL", edit(submit, {{"<Priority>High", "<Priority>NORMAL"}}), 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(p.info.mms->priority, 129); }},
        {"Priority of another word", edit(submit, {{"<Priority>High", "<Priority>urgent"}}), 0, 0, 0,
         [](Parsed &p) {
             // An unknown word leaves the default 129, and the subject below shows that the walk
             // goes on. An empty Priority ends it instead.
             EXPECT_EQ(p.info.mms->priority, 129);
             EXPECT_EQ(opt(p.qe, QAP_OPTION_SUBJECT), "Weekly news");
         }},
        {"empty recipient", edit(submit, {{"<Number>4670000001</Number>", "<Number> </Number>"}}), -1, 2002, 0,
         [](Parsed &p) {
             // The message already exists when the recipient is refused, but neither this address
             // nor the ones after it are added.
             EXPECT_TRUE(list_of(p.info.mms->to).empty());
             EXPECT_TRUE(list_of(p.info.mms->cc).empty()); // not read
         }},
        {"empty RFC2822Address in Bcc", edit(submit, {{"audit@example.com", ""}}), -1, 2002, 0,
         [](Parsed &p) { EXPECT_EQ(list_of(p.info.mms->cc).size(), 1u); }},
        {"empty ShortCode", edit(deliver, {{"<ShortCode>1234</ShortCode>", "<ShortCode/>"}}), -1, 2002, 0, nullptr},
        {"Content without href", edit(submit, {{" href=\"cid:mmsbody\"", ""}}), -1, 2007, 0,
         [](Parsed &p) { EXPECT_EQ(p.info.contentid, nullptr); }},
        {"empty TransactionID", edit(submit, {{"  vasp-tx-0001 ", "  "}}), -1, 2007, 0,
         [](Parsed &p) { EXPECT_EQ(p.info.mms, nullptr); }},
        {"two TransactionIDs: the later one", edit(submit, {{"</env:Header>", "<TransactionID>second</TransactionID></env:Header>"}}), 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(str(p.info.mms->transactionid), "second"); }},
        // the sender
        {"SenderAddress with its own text", edit(submit, {{nested, "<SenderAddress> +4670000077 </SenderAddress>"}}), 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(str(p.info.mms->from), "+4670000077"); }},
        {"nested Number without blanks", edit(submit, {{nested, "<SenderAddress><Number>4670000088</Number></SenderAddress>"}}), 0, 0, 0,
         [](Parsed &p) {
             // Here SenderAddress has no text of its own, not even blanks. In the fixture it holds
             // line breaks around the Number, and both forms give the nested value.
             EXPECT_EQ(str(p.info.mms->from), "4670000088");
             EXPECT_EQ(num(p.qe, QAP_OPTION_SOURCEADDRTON), NONE);
         }},
        {"nested ShortCode", edit(submit, {{nested, "<SenderAddress><ShortCode> 72400 </ShortCode></SenderAddress>"}}), 0, 0, 0,
         [](Parsed &p) {
             // The value of a nested element is trimmed, unlike the blank inside the number +46
             // 700 of a later row, which stays.
             EXPECT_EQ(str(p.info.mms->from), "72400");
             EXPECT_EQ(num(p.qe, QAP_OPTION_SOURCEADDRTON), 6);
         }},
        {"nested RFC2822Address", edit(submit, {{nested, "<SenderAddress><RFC2822Address>vasp@example.com</RFC2822Address></SenderAddress>"}}), 0, 0, 0,
         [](Parsed &p) {
             EXPECT_EQ(str(p.info.mms->from), "vasp@example.com");
             // A mail address nested in SenderAddress sets two options, type 5 and 4, where a
             // ShortCode sets type 6 and a Number none.
             EXPECT_EQ(num(p.qe, QAP_OPTION_SOURCEADDRTON), 5);
             EXPECT_EQ(num(p.qe, QAP_OPTION_SOURCEADDRTYPE), 4);
         }},
        {"nested empty Number sets nothing", edit(submit, {{nested, "<SenderAddress><Number> </Number></SenderAddress>"}}), 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(p.info.mms->from, nullptr); }},
        {"a later sender element replaces", edit(submit, {{nested, "<SenderAddress><Number>1</Number><ShortCode>2</ShortCode></SenderAddress>"}}), 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(str(p.info.mms->from), "2"); }},
        {"SenderAddress in the request as it is", edit(submit, {{"<ServiceCode>gold</ServiceCode>", "<SenderAddress>+46 700</SenderAddress>"}}), 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(str(p.info.mms->from), "+46 700"); }},
        // one message per document
        {"a second request", edit(submit, {{"</SubmitReq>", "</SubmitReq><DeliverReq/>"}}), -1, 2007, 0,
         [](Parsed &p) {
             // The first message is kept although the document as a whole is refused; the second
             // request does not replace it.
             ASSERT_NE(p.info.mms, nullptr);
             EXPECT_EQ(p.info.mms->messagetype, 128);
         }},
    };
    run_cases(cases);

    // without an entry the message is made and nothing else is touched
    auto p = parse(submit, false);
    EXPECT_EQ(p->rc, 0);
    ASSERT_NE(p->info.mms, nullptr);
    // Values kept in the message itself, such as the priority below, are still read. Those that
    // belong in an entry have nowhere to go and are dropped without an error.
    EXPECT_EQ(p->info.mms->qe, nullptr);
    EXPECT_EQ(p->info.mms->priority, 130);
}

// ---- MM7 replies ---------------------------------------------------------------------

TEST_F(MmsXml, Mm7Replies)
{
    const std::string rsp = fixture("mm7-submitrsp.xml");
    // The status of a fault comes from the number its faultstring starts with, read with the usual
    // C prefixes: 0x7D3 is 2003 and 010 is 8. Larger values stop at 2147483647. With no number, a
    // faultcode ending in Client gives 2000, and one of the server leaves 0.
    const std::string fault = fixture("mm7-fault.xml");
    // rc tells whether the document could be read, not whether the peer accepted the message: a
    // response carrying 4004 still gives 0. A caller has to look at mm7status as well.
    std::vector<Case> cases = {
        {"SubmitRsp", rsp, 0, 1000, 0,
         [](Parsed &p) {
             // SubmitRsp, DeliverRsp and Fault all report 129, so the type alone does not tell
             // them apart.
             EXPECT_EQ(p.info.messagetype, 129);
             EXPECT_EQ(str(p.info.statustext), "Success");
             EXPECT_EQ(str(p.info.messageid), "msg-0042");
             // A reply creates no message, so the id stays in the record instead of moving into
             // one.
             EXPECT_EQ(str(p.info.transactionid), "vasp-tx-0001");
             EXPECT_EQ(p.info.mms, nullptr);
         }},
        {"SubmitRsp with an error",
         edit(rsp, {{">1000<", ">4004<"}, {"Success", "Validation Error"}}), 0, 4004, 0,
         [](Parsed &p) { EXPECT_EQ(str(p.info.statustext), "Validation Error"); }},
        // the answer to a DeliverReq reads like a SubmitRsp: its status
        // is the outcome of the delivery
        {"DeliverRsp", edit(rsp, {{"*SubmitRsp", "DeliverRsp"}, {"<MessageID>msg-0042</MessageID>", ""}}), 0, 1000, 0,
         [](Parsed &p) {
             EXPECT_EQ(p.info.messagetype, 129);
             EXPECT_EQ(str(p.info.statustext), "Success");
             // A response without a MessageID leaves null. An element that is present but empty is
             // refused, as a later row shows.
             EXPECT_EQ(p.info.messageid, nullptr);
             EXPECT_EQ(str(p.info.transactionid), "vasp-tx-0001");
             EXPECT_EQ(p.info.mms, nullptr);
         }},
        {"DeliverRsp with an error",
         edit(rsp, {{"*SubmitRsp", "DeliverRsp"}, {">1000<", ">2005<"}, {"Success", "Messageid Not Found"}}), 0, 2005, 0,
         [](Parsed &p) { EXPECT_EQ(str(p.info.statustext), "Messageid Not Found"); }},
        {"DeliverRsp with an empty StatusCode", edit(rsp, {{"*SubmitRsp", "DeliverRsp"}, {"1000", ""}}), -1, 2007, 0,
         [](Parsed &p) { EXPECT_EQ(p.info.messagetype, -1); }},
        {"empty StatusCode", edit(rsp, {{"1000", ""}}), -1, 2007, 0,
         [](Parsed &p) { EXPECT_EQ(p.info.messagetype, -1); }},
        {"empty MessageID", edit(rsp, {{"msg-0042", ""}}), -1, 2007, 0, nullptr},
        {"Fault: the number of the faultstring", fault, 0, 4003, 0,
         [](Parsed &p) { EXPECT_EQ(p.info.messagetype, 129); }},
        {"Fault env:Client", edit(fault, {{"4003 Unsupported operation", "Bad request"}}), 0, 2000,
         0, nullptr},
        {"Fault SOAP-ENV:Client",
         edit(fault, {{"env:Client", "SOAP-ENV:Client"}, {"4003 Unsupported operation", "Bad"}}), 0,
         2000, 0, nullptr},
        {"Fault of the server",
         edit(fault, {{"env:Client", "env:Server"}, {"4003 Unsupported operation", "busy"}}), 0, 0,
         0, [](Parsed &p) { EXPECT_EQ(p.info.messagetype, 129); }},
        {"Fault number in hexadecimal", edit(fault, {{"4003 Unsupported", "0x7D3 Unsupported"}}), 0,
         2003, 0, nullptr},
        {"Fault number in octal", edit(fault, {{"4003 Unsupported", "010 Unsupported"}}), 0, 8, 0,
         nullptr},
        {"Fault number beyond int",
         edit(fault, {{"4003 Unsupported", "99999999999999999999 Unsupported"}}), 0, 2147483647, 0,
         nullptr},
        {"DeliveryReportReq", fixture("mm7-deliveryreport.xml"), 0, 4003, 0,
         [](Parsed &p) {
             // A request the reader does not handle is no read error: rc stays 0, and the refusal
             // shows in 4003 and the type -1. The id from the header is read all the same and
             // remains available for an answer.
             EXPECT_EQ(p.info.messagetype, -1);
             EXPECT_EQ(str(p.info.transactionid), "dr-7");
             EXPECT_EQ(p.info.mms, nullptr);
         }},
        {"ReadReplyReq", fixture("mm7-readreply.xml"), 0, 4003, 0,
         [](Parsed &p) { EXPECT_EQ(p.info.messagetype, -1); }},
        {"empty Body", "<Envelope><Body/></Envelope>", 0, 4003, 0, nullptr},
        {"Envelope without Body", "<Envelope><Header/></Envelope>", 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(p.info.messagetype, 0); }},
        {"another root", "<html><body>hello</body></html>", 0, 0, 0,
         [](Parsed &p) { EXPECT_EQ(p.info.messagetype, 0); }},
    };
    run_cases(cases);
}

// ---- PAP -----------------------------------------------------------------------------

TEST_F(MmsXml, PapDocuments)
{
    const std::string push = fixture("pap-push-message.xml");
    const std::string response = fixture("pap-push-response.xml");
    // Removed as one piece by the case without a document type, so it has to equal the fixture's
    // text exactly, line breaks included. The PAP version and the list of supported versions are
    // taken from it.
    const char *doctype = "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
                          "\"http://www.wapforum.org/DTD/pap_2.0.dtd\" [\n"
                          "<?wap-pap-ver supported-versions=\"2.0,1.*\"?>\n]>\n";
    // Wraps a single element in a minimal document that has no document type.
    auto pap = [](const std::string &body) {
        return "<?xml version=\"1.0\"?>\n<pap>" + body + "</pap>\n";
    };
    // the PAP server presets 1000
    std::vector<Case> cases = {
        {"push-message", push, 0, 0, 1000,
         [](Parsed &p) {
             // For PAP the outcome is in papstatus, while mm7status stays 0 in all of these rows.
             // The refusals replace the preset with 2000, 3001 or 3011.
             ASSERT_NE(p.info.mms, nullptr);
             mms_t *m = p.info.mms;
             EXPECT_EQ(p.info.messagetype, 144);
             EXPECT_EQ(m->messagetype, 144);
             EXPECT_EQ(m->qe, p.qe);
             EXPECT_EQ(p.info.papmajor, 2);
             EXPECT_EQ(p.info.papminor, 0);
             // The value keeps its quotation marks, as they stand in the processing instruction.
             EXPECT_EQ(str(p.info.supportedversions), "\"2.0,1.*\"");
             EXPECT_EQ(num(p.qe, QAP_OPTION_MSGTYPE), QAP_MSGTYPE_MMS);
             // The entry gets the same subtype as for a SubmitReq, although the message type of a
             // push is 144.
             EXPECT_EQ(num(p.qe, QAP_OPTION_MSGSUBTYPE), 128);
             // XML does not allow a bare & in an attribute, so the fixture has to write it as a
             // reference, and the reader hands it back decoded.
             EXPECT_EQ(str(p.info.dlrurl), "http://pi.example.com/notify?id=1&k=2");
             EXPECT_EQ(str(m->pushid), "pi-20260101-0001");
             EXPECT_EQ(num(p.qe, QAP_OPTION_VP), (long long)(utc(2060, 1, 2) - p.info.now));
             // Midnight of 1 January at +01:00 is 23:00 UTC of the day before, so day, month and
             // year all change in the conversion.
             EXPECT_EQ(num(p.qe, QAP_OPTION_DELTIME), (long long)utc(2059, 12, 31, 23));
             // A WAPPUSH address is kept whole, a bare number gets the PLMN suffix, and a mail
             // address stays unchanged.
             EXPECT_EQ(list_of(m->to),
                       (std::vector<std::string>{"WAPPUSH=+4670000001/TYPE=PLMN@ppg.example.com",
                                                 "4670000002/TYPE=PLMN", "anna@example.com"}));
             EXPECT_EQ(m->priority, 128);
         }},
        {"progress notes in capitals",
         edit(push, {{"progress-notes-requested=\"false\"", "progress-notes-requested=\"TRUE\""}}),
         -1, 0, 3001, [](Parsed &p) { EXPECT_EQ(p.info.mms, nullptr); }},
        {"replace-push-id",
         edit(push, {{"source-reference", "replace-push-id=\"old\" source-reference"}}), -1, 0,
         3011,
         [](Parsed &p) {
             EXPECT_EQ(p.info.mms, nullptr);
             EXPECT_EQ(p.info.dlrurl, nullptr); // read after it
         }},
        {"unreadable deliver-before", edit(push, {{"2060-01-02T00:00:00Z", "soon"}}), -1, 0, 2000,
         [](Parsed &p) { EXPECT_EQ(num(p.qe, QAP_OPTION_DELTIME), NONE); }},
        {"deliver-before before the epoch",
         edit(push, {{"2060-01-02T00:00:00Z", "1969-01-02T00:00:00Z"}}), -1, 0, 2000, nullptr},
        {"deliver-before in the past",
         edit(push, {{"2060-01-02T00:00:00Z", "2020-01-02T00:00:00Z"}}), 0, 0, 1000,
         [](Parsed &p) { EXPECT_EQ(num(p.qe, QAP_OPTION_VP), 0); }},
        {"unreadable deliver-after", edit(push, {{"2060-01-01T00:00:00+01:00", "2060-01-01"}}), -1,
         0, 2000,
         [](Parsed &p) {
             // The attributes are read in a fixed order: deliver-before has already set the
             // validity when deliver-after fails, and the addresses have not been reached.
             EXPECT_NE(num(p.qe, QAP_OPTION_VP), NONE);
             EXPECT_EQ(num(p.qe, QAP_OPTION_DELTIME), NONE);
             EXPECT_TRUE(list_of(p.info.mms->to).empty());
         }},
        {"address without address-value",
         edit(push, {{"<address address-value=\"4670000002\"/>", "<address/>"}}), -1, 0, 2000,
         [](Parsed &p) { EXPECT_EQ(list_of(p.info.mms->to).size(), 1u); }},
        {"empty address-value",
         edit(push, {{"address-value=\"4670000002\"", "address-value=\"\""}}), -1, 0, 2000,
         nullptr},
        {"quality-of-service high", edit(push, {{"priority=\"low\"", "priority=\"HIGH\""}}), 0, 0,
         1000, [](Parsed &p) { EXPECT_EQ(p.info.mms->priority, 130); }},
        {"no document type", edit(push, {{doctype, ""}}), 0, 0, 1000,
         [](Parsed &p) {
             // The version is not guessed when the document type is gone: it reads as 0.0, and the
             // push is accepted all the same.
             EXPECT_EQ(p.info.papmajor, 0);
             EXPECT_EQ(p.info.papminor, 0);
             EXPECT_EQ(p.info.supportedversions, nullptr);
         }},
        {"a second push-message",
         edit(push, {{"</push-message>", "</push-message><push-message/>"}}), -1, 0, 2000,
         [](Parsed &p) { EXPECT_EQ(list_of(p.info.mms->to).size(), 3u); }},
        {"push-response of PAP 1.0", response, 0, 0, 1001,
         [](Parsed &p) {
             // The response's own code, 1001, replaces the preset 1000 and becomes the status.
             EXPECT_EQ(p.info.messagetype, 145);
             EXPECT_EQ(p.info.papmajor, 1);
             EXPECT_EQ(p.info.papminor, 0);
             // The push id stays in the record here because no message is made. For a push-message
             // and a result notification it is found in the message.
             EXPECT_EQ(str(p.info.pushid), "pi-20260101-0001");
             EXPECT_EQ(str(p.info.statustext), "Accepted for processing");
             EXPECT_EQ(str(p.info.messageid), "ppg-77");
             EXPECT_EQ(p.info.mms, nullptr);
         }},
        {"badmessage-response",
         pap("<badmessage-response code=\"2000\" desc=\"Bad request\" "
             "bad-message-fragment=\"x\"/>"),
         0, 0, 2000,
         [](Parsed &p) {
             EXPECT_EQ(p.info.messagetype, 154);
             EXPECT_EQ(str(p.info.statustext), "Bad request");
         }},
        {"resultnotification-response",
         pap("<resultnotification-response push-id=\"p1\" code=\"1000\" desc=\"OK\"/>"), 0, 0, 1000,
         [](Parsed &p) { EXPECT_EQ(p.info.messagetype, 149); }},
        {"cancel-message", pap("<cancel-message push-id=\"p1\"/>"), 0, 0, 1000,
         [](Parsed &p) { EXPECT_EQ(p.info.messagetype, 146); }},
        {"statusquery-message", pap("<statusquery-message push-id=\"p1\"/>"), 0, 0, 1000,
         [](Parsed &p) { EXPECT_EQ(p.info.messagetype, 150); }},
        {"ccq-message", pap("<ccq-message query-id=\"q\"/>"), 0, 0, 1000,
         [](Parsed &p) { EXPECT_EQ(p.info.messagetype, 152); }},
        {"no known element", pap("<hello/>"), -1, 0, 2000,
         [](Parsed &p) { EXPECT_EQ(p.info.messagetype, -1); }},
    };
    // Cancel, status query and capability query rows carry no code of their own, so getting 1000
    // back shows that the preset survives a known element.
    run_cases(cases, 1000);
}

TEST_F(MmsXml, ResultNotificationStates)
{
    const std::string doc = fixture("pap-resultnotification.xml");
    // Letter case does not matter, as the spellings of timeout show. Several words share a status:
    // timeout counts as expired, aborted as cancelled. A word that is not known gives the unknown
    // status and no error.
    struct {
        const char *state;
        int status;
    } states[] = {{"delivered", QAP_STATUS_DELIVERED}, {"pending", QAP_STATUS_QUEUED},
                  {"rejected", QAP_STATUS_REJECTED},   {"undeliverable", 9},
                  {"expired", QAP_STATUS_EXPIRED},     {"timeout", QAP_STATUS_EXPIRED},
                  {"TimeOut", QAP_STATUS_EXPIRED},     {"TIMEOUT", QAP_STATUS_EXPIRED},
                  {"aborted", QAP_STATUS_CANCELED},    {"Cancelled", QAP_STATUS_CANCELED},
                  {"lost", QAP_STATUS_UNKNOWN}};
    for (const auto &s : states) {
        SCOPED_TRACE(s.state);
        auto p = parse(edit(doc, {{"message-state=\"delivered\"",
                                   std::string("message-state=\"") + s.state + "\""}}));
        // This ASSERT stands in the test body, so a failure ends the whole test and not just the
        // current state.
        ASSERT_EQ(p->rc, 0);
        ASSERT_NE(p->info.mms, nullptr);
        EXPECT_EQ(p->info.mms->status, s.status);
        EXPECT_EQ(p->info.messagetype, 148);
        EXPECT_EQ(p->info.mms->messagetype, 148);
        // A notification is stored as a delivery report, not as a multimedia message, although it
        // fills the same kind of message record.
        EXPECT_EQ(num(p->qe, QAP_OPTION_MSGTYPE), QAP_MSGTYPE_DLR);
        // No status is preset in this test, so 1000 has to come from the document.
        EXPECT_EQ(p->info.papstatus, 1000);
        // The text has a source of its own: it reads Delivered even in the rows whose state says
        // something else.
        EXPECT_EQ(str(p->info.statustext), "Delivered");
        EXPECT_EQ(str(p->info.messageid), "ppg-77");
        EXPECT_EQ(str(p->info.mms->pushid), "pi-20260101-0001");
        EXPECT_EQ(str(p->info.mms->from), "ppg.example.com");
        EXPECT_EQ(list_of(p->info.mms->to),
                  (std::vector<std::string>{"WAPPUSH=+4670000001/TYPE=PLMN@ppg.example.com"}));
    }
    // An address without its value is refused here just as in a push-message.
    auto p = parse(
        edit(doc, {{"<address address-value=\"WAPPUSH=+4670000001/TYPE=PLMN@ppg.example.com\"/>",
                    "<address/>"}}));
    EXPECT_EQ(p->rc, -1);
    EXPECT_EQ(p->info.papstatus, 2000);
}

// ---- SI and SL -------------------------------------------------------------------------

TEST_F(MmsXml, ServiceIndicationAndLoading)
{
    auto si = parse(fixture("si.xml"));
    EXPECT_EQ(si->rc, 0);
    // SI and SL leave the message type at 0 and create no message. What tells the caller that
    // something was read is the href.
    EXPECT_EQ(si->info.messagetype, 0);
    EXPECT_EQ(str(si->info.href), "http://mms.example.com/m/42");
    // The text of the indication is returned in the same field that holds the content URL of an
    // MM7 request.
    EXPECT_EQ(str(si->info.contentname), "You have a new message");
    EXPECT_EQ(si->info.mms, nullptr);

    auto sl = parse(fixture("sl.xml"));
    EXPECT_EQ(sl->rc, 0);
    EXPECT_EQ(sl->info.messagetype, 0);
    EXPECT_EQ(str(sl->info.href), "http://mms.example.com/m/43");
    // An SL has only its href, so no text is stored.
    EXPECT_EQ(sl->info.contentname, nullptr);
}

TEST_F(MmsXml, LogLines)
{
    LogCapture logs(XLOG_DEBUG2);
    // The log shows message types in hexadecimal: 80 is 128, the SubmitReq, and 90 is 144, the
    // push-message. The delivery time has to appear in UTC although the host's zone is another
    // one.
    struct {
        std::string doc;
        std::vector<std::string> lines;
    } cases[] = {
        {fixture("pap-push-message.xml"),
         {"mms_parse_xml: PAP Version 2.0\n", "mms_parse_xml: X-MMS-Message-Type: 90\n",
          "mms_parse_xml: Deliver after 2059-12-31 23:00:00 UTC\n",
          "mms_parse_xml: To `4670000002/TYPE=PLMN'\n"}},
        {edit(fixture("mm7-submitreq.xml"), {{"<Priority>High", "<Priority>urgent"}}),
         {"mms_parse_xml: X-MMS-Message-Type: 80\n", "mms_parse_xml: From `4670000099'\n",
          "mms_parse_xml: Ignoring unrecognized priority urgent\n",
          "mms_parse_xml: Got contents in cid:mmsbody\n"}},
        {edit(fixture("mm7-submitreq.xml"), {{" href=\"cid:mmsbody\"", ""}}),
         {"mms_parse_xml: Missing contents!\n"}},
    };
    for (const auto &k : cases) {
        // Begun anew for each document, so a line logged for an earlier one cannot satisfy a later
        // check.
        logs.begin();
        auto p = parse(k.doc);
        std::string log = logs.end();
        // Looks for each line anywhere in the log. Their order is not checked, and other lines may
        // stand between them.
        for (const std::string &line : k.lines)
            EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
    }
}

// ---- broken and hostile documents --------------------------------------------------------

const char *const FIXTURES[] = {"mm7-submitreq.xml",
                                "mm7-deliverreq.xml",
                                "mm7-deliveryreport.xml",
                                "mm7-readreply.xml",
                                "mm7-submitrsp.xml",
                                "mm7-fault.xml",
                                "pap-push-message.xml",
                                "pap-resultnotification.xml",
                                "pap-push-response.xml",
                                "si.xml",
                                "sl.xml"};

// Text that does not parse belongs to no known protocol, so the reader sets the error of both,
// 2007 and 2000, and makes no message. A readable document with a bad element sets only the status
// of its own protocol.
void expect_not_xml(const Parsed &p, const std::string &what)
{
    EXPECT_EQ(p.rc, -1) << what;
    EXPECT_EQ(p.info.mm7status, 2007) << what;
    EXPECT_EQ(p.info.papstatus, 2000) << what;
    EXPECT_EQ(p.info.mms, nullptr) << what;
}

TEST_F(MmsXml, TruncatedMutatedAndOversizedDocuments)
{
    // The seed is fixed and the standard defines the generator's output, so a failing variant
    // comes back on the next run. All fixtures draw from the one generator: adding a fixture or a
    // draw changes the variants that follow.
    std::mt19937 rng(20261215);
    for (const char *name : FIXTURES) {
        SCOPED_TRACE(name);
        std::string doc = fixture(name);
        // The last > closes the root element, and at most blanks follow it. The longest cut below
        // therefore lacks just this one character, and the shortest is the empty document.
        size_t end = doc.rfind('>');
        ASSERT_NE(end, std::string::npos);
        // every cut before the root element closes
        for (size_t n = 0; n < end + 1; n++) {
            auto p = parse(doc.substr(0, n));
            expect_not_xml(*p, "cut at " + std::to_string(n));
            // One bad cut usually means many, so the test stops at the first. HasFailure() covers
            // the whole test so far, including failures from earlier fixtures.
            if (testing::Test::HasFailure())
                return;
        }
        // bytes changed, dropped or doubled: read or refused, never a
        // failure without its status
        for (int i = 0; i < 300; i++) {
            std::string m = doc;
            // The size cannot be 0 here, since a > was found in the document above.
            size_t at = rng() % m.size();
            // The four kinds of damage take turns, 75 of each per fixture.
            switch (i % 4) {
            case 0:
                // Any byte value can come up, zero and invalid UTF-8 included. Now and then it
                // equals the old one and the document stays intact, which is why success is
                // accepted below.
                m[at] = (char)(rng() & 0xFF);
                break;
            case 1:
                // Drops one to eight bytes. erase() stops at the end of the string, so a position
                // close to it is no problem.
                m.erase(at, 1 + rng() % 8);
                break;
            case 2:
                // Repeats one to forty bytes in place. substr() makes a copy first, so the string
                // is not inserted from its own changing buffer.
                m.insert(at, m.substr(at, 1 + rng() % 40));
                break;
            default:
                // The literal holds eight characters, the written \0 being the last, so an index
                // of 0 to 7 reaches each of them and never the terminator behind.
                m[at] = "<>&\"'/=\0"[rng() % 8];
                break;
            }
            auto p = parse(m);
            EXPECT_TRUE(p->rc == 0 || p->rc == -1);
            if (p->rc == -1) {
                // Which of the two is set depends on how far the read came. A failure with both at
                // 0 would leave the caller nothing to report.
                EXPECT_TRUE(p->info.mm7status != 0 || p->info.papstatus != 0) << m;
            }
        }
    }

    // the size bound, and libxml2's own bounds
    std::string sl = fixture("sl.xml");
    // The 7 is the length of the comment marks, four characters to open and three to close, so the
    // result has exactly the permitted size. XML allows a comment after the root element, so the
    // document stays well formed.
    std::string big = sl + "<!--" + std::string(MMSXML_MAX_BYTES - sl.size() - 7, 'x') + "-->";
    ASSERT_EQ(big.size(), (size_t)MMSXML_MAX_BYTES);
    auto p = parse(big);
    EXPECT_EQ(p->rc, 0);
    EXPECT_EQ(str(p->info.href), "http://mms.example.com/m/43");
    // A blank after the root is harmless in XML, so only the size can be the reason for the
    // refusal. The bound itself is still accepted, as the read above shows.
    expect_not_xml(*parse(big + " "), "one byte over");
    expect_not_xml(*parse(""), "empty");
    std::string deep;
    for (int i = 0; i < 5000; i++)
        deep += "<a>";
    expect_not_xml(*parse("<Envelope><Body>" + deep), "deep and unclosed");
    // Here the end tags are all present, so the refusal cannot come from an unclosed element as in
    // the document before, but only from the depth.
    std::string closed = "<si>" + deep;
    for (int i = 0; i < 5000; i++)
        closed += "</a>";
    expect_not_xml(*parse(closed + "</si>"), "nested beyond the parser's depth");
}

// A document that names a local file or a URL as an entity or DTD reads
// nothing from it: the file's text appears nowhere, and the loopback
// listener the URLs point at is never connected to.
TEST_F(MmsXml, NothingIsReadFromOutside)
{
    zorvtest::TempDir dir;
    const std::string secret = "SECRET-7f3a9";
    // If the file were missing, the search for its text would find nothing and prove nothing, so
    // the test must not go on without it.
    ASSERT_TRUE(zorvtest::write_file(dir.file("secret.txt"), secret));
    ASSERT_TRUE(
        zorvtest::write_file(dir.file("secret.dtd"), "<!ENTITY leak \"" + secret +
                                                         "\">\n<!ENTITY % deeper SYSTEM \"file://" +
                                                         dir.file("secret.txt") + "\">\n"));
    int port = 0;
    int lfd = zorvtest::listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const std::string file = "file://" + dir.file("secret.txt");
    const std::string dtd = dir.file("secret.dtd");

    const std::string submit = fixture("mm7-submitreq.xml");
    // The subject is inserted as raw XML, so a reference such as &ext; stays a reference. The
    // document type goes directly before the root's start tag, behind the XML declaration, since
    // XML allows it only there.
    auto with_subset = [&](const std::string &doc, const std::string &subset,
                           const std::string &subject) {
        std::string d =
            edit(doc, {{"<Subject>Weekly news</Subject>", "<Subject>" + subject + "</Subject>"}});
        return edit(d, {{"<env:Envelope ", subset + "<env:Envelope "}});
    };
    // rc 0: read with the subject "ab" (nothing between a and b); -1: refused
    // (an undeclared entity: the DTD that would declare it was not loaded)
    struct {
        const char *name;
        std::string doc;
        int rc;
    } cases[] = {
        {"local file as entity",
         with_subset(submit, "<!DOCTYPE env:Envelope [<!ENTITY ext SYSTEM \"" + file + "\">]>",
                     "a&ext;b"),
         0},
        {"local file as entity, by a plain path",
         with_subset(submit,
                     "<!DOCTYPE env:Envelope [<!ENTITY ext SYSTEM \"" + dir.file("secret.txt") +
                         "\">]>",
                     "a&ext;b"),
         0},
        {"local file as DTD",
         with_subset(submit, "<!DOCTYPE env:Envelope SYSTEM \"" + dtd + "\">", "a&leak;b"), 0},
        {"local file as parameter entity",
         with_subset(submit, "<!DOCTYPE env:Envelope [<!ENTITY % p SYSTEM \"" + dtd + "\"> %p;]>",
                     "a&leak;b"),
         -1},
        {"URL as entity",
         with_subset(submit, "<!DOCTYPE env:Envelope [<!ENTITY ext SYSTEM \"" + url + "/e\">]>",
                     "a&ext;b"),
         0},
        {"URL as DTD",
         with_subset(submit,
                     "<!DOCTYPE env:Envelope PUBLIC \"-//X//DTD X//EN\" \"" + url + "/d.dtd\">",
                     "ab"),
         0},
        {"URL as parameter entity",
         with_subset(submit, "<!DOCTYPE env:Envelope [<!ENTITY % p SYSTEM \"" + url + "/p\"> %p;]>",
                     "ab"),
         0},
        {"entity in an attribute",
         "<!DOCTYPE sl [<!ENTITY ext SYSTEM \"" + file + "\">]><sl href=\"&ext;\"/>", -1},
    };
    // Captures down to the debug level, because the reader logs values it has read, and text from
    // the file could show up there as well as in the results.
    LogCapture logs(XLOG_DEBUG2);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        logs.begin();
        auto p = parse(k.doc);
        std::string log = logs.end();
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
        EXPECT_EQ(p->rc, k.rc);
        if (k.rc == 0) {
            // The reference leaves neither text nor a trace of its name between the two letters.
            EXPECT_EQ(opt(p->qe, QAP_OPTION_SUBJECT), "ab");
            ASSERT_NE(p->info.mms, nullptr);
            // The recipients are complete too, so the unresolved entity did not cut the read
            // short.
            EXPECT_EQ(list_of(p->info.mms->to).size(), 2u);
        } else {
            EXPECT_EQ(p->info.mm7status, 2007);
            EXPECT_EQ(p->info.href, nullptr);
        }
    }
    // a PAP document type naming the listener: its version is read all the same
    auto p = parse(edit(fixture("pap-push-message.xml"),
                        {{"http://www.wapforum.org/DTD/pap_2.0.dtd", url + "/pap.dtd"}}));
    EXPECT_EQ(p->rc, 0);
    // The replaced URL no longer contains a version number, so the 2 has to come from the rest of
    // the document type.
    EXPECT_EQ(p->info.papmajor, 2);
    // A listening socket becomes readable when a connection is waiting. Nothing in this test
    // accepts one, so a single look at the end covers all documents read above.
    pollfd pfd{lfd, POLLIN, 0};
    // 0 means that 300 ms passed without a connection. The wait leaves room for one that arrives
    // late.
    EXPECT_EQ(poll(&pfd, 1, 300), 0) << "a URL of a document was fetched";
    close(lfd);
}

TEST_F(MmsXml, EntityExpansion)
{
    // entities the document declares itself are read
    auto p = parse("<!DOCTYPE si [<!ENTITY co \"Zorv\"><!ENTITY both \"&co; &amp; &co;\">]>"
                   "<si><indication href=\"http://x/&co;\">&both; news &#x41;</indication></si>");
    EXPECT_EQ(p->rc, 0);
    EXPECT_EQ(str(p->info.href), "http://x/Zorv");
    // Three kinds of reference are resolved here: both contains co twice and the predefined &amp;,
    // and &#x41; is the letter A.
    EXPECT_EQ(str(p->info.contentname), "Zorv & Zorv news A");

    // "billion laughs": refused by the parser's amplification bound
    std::string laughs = "<!DOCTYPE si [<!ENTITY l0 \"ha\">";
    // Each entity holds ten references to the one before it, so l10 stands for ten to the tenth
    // power times "ha", about 20 billion bytes, from a document of little more than a kilobyte.
    for (int i = 1; i <= 10; i++)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string s;
            for (int j = 0; j < 10; j++)
                s += "&l" + std::to_string(i - 1) + ";";
            return s;
        }() + "\">";
    laughs += "]><si><indication href=\"x\">&l10;</indication></si>";
    expect_not_xml(*parse(laughs), "billion laughs");
    // the same in an attribute
    std::string in_attr = laughs.substr(0, laughs.find("]>")) + "]><sl href=\"&l10;\"/>";
    // The declarations are reused up to the first ]>, and only the element changes. An attribute
    // value is expanded on its own path, so the bound has to hold there too.
    expect_not_xml(*parse(in_attr), "billion laughs in an attribute");

    // one large entity many times: whatever the parser lets through, the
    // texts stay within the document bound
    std::string quad = "<!DOCTYPE si [<!ENTITY big \"" + std::string(50000, 'q') +
                       "\">]><si><indication href=\"x\">";
    // 4000 references to 50000 characters would make 200 million, with no nesting at all, from a
    // document of about 70 KB.
    for (int i = 0; i < 4000; i++)
        quad += "&big;";
    quad += "</indication></si>";
    auto q = parse(quad);
    // Both outcomes are accepted, since it is the parser that decides how much expansion it
    // permits. What must hold is that a text handed back stays within the bound, or that the
    // refusal carries its status.
    if (q->rc == 0) {
        ASSERT_NE(q->info.contentname, nullptr);
        EXPECT_LE(strlen(q->info.contentname), (size_t)MMSXML_MAX_BYTES);
    } else {
        EXPECT_EQ(q->info.papstatus, 2000);
    }
}

} // namespace
