// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "queuefakes.h"
#include "testutil.h"
#include "udh.h"
#include "util.h"
#include "vbuf.h"

using zorvtest::install_queue_fakes;
using zorvtest::QueueFakes;

namespace {

// Owns one entry for the length of a scope, so the entry is released even when an ASSERT returns
// early. The conversion to QE * lets it go straight into the qe_ functions. Do not copy it: both
// copies would free the same entry.
struct EntryPtr {
    QE *qe;
    EntryPtr() : qe(qe_create_at(1000)) {}
    ~EntryPtr() { qe_free(qe); }
    QE *operator->() const { return qe; }
    operator QE *() const { return qe; }
};

// Takes the length rather than relying on a terminator, so values with NUL bytes compare whole. A
// null pointer becomes "<null>", which keeps an absent value apart from one that is present but
// empty.
std::string str_or_null(const char *p, int len)
{
    return p ? std::string(p, (size_t)len) : std::string("<null>");
}

// Reads by key through the public text read, so the result depends on the routing of the key.
// Tests compare it with opt, which looks at one option directly.
std::string get(const QE *qe, int key)
{
    int len = -1;
    const char *p = qe_option_get2(qe, key, &len);
    return str_or_null(p, len);
}

// Reads an option itself, without any routing by key. This is how the tests see where a write
// really landed.
std::string opt(const qap_option_t *o)
{
    int len = 0;
    const char *p = qap_option_get2(o, &len);
    return str_or_null(p, len);
}

// Looks in the open option set alone. A key that lives in a member of the entry gives false here
// even though get returns its value.
bool in_option_set(const QE *qe, int key)
{
    return qap_option_get0(&qe->oh, key) != nullptr;
}

// Counts slots whatever their state, so a deleted option that is kept for the store to see still
// counts as one.
int count_in_option_set(const QE *qe, int key)
{
    int n = 0;
    for (int i = 0; i < qe->oh.noptions; i++)
        if (qe->oh.options[i]->key == key)
            n++;
    return n;
}

// What the callback saw of one option. The value is copied, so a list of visits can still be
// compared after the entry has changed.
struct Visit {
    int key;
    std::string value;
    bool deleted;
};

// Collects the live options when deleted is 0 and the deleted ones when it is 1, in the order the
// walk meets them. The callback is a plain function pointer, so the lambda captures nothing and
// gets the output list through arg.
std::vector<Visit> walk(QE *qe, int deleted)
{
    std::vector<Visit> out;
    qe_foreach_option2(
        qe,
        [](qap_option_t *o, void *arg) {
            auto *v = (std::vector<Visit> *)arg;
            v->push_back({o->key, opt(o), qap_option_isdeleted(o) != 0});
        },
        &out, deleted);
    return out;
}

// Keeps order and repeats, so a comparison with a list of keys checks the sequence of the walk as
// well as its content.
std::vector<int> keys_of(const std::vector<Visit> &v)
{
    std::vector<int> k;
    for (const auto &x : v)
        k.push_back(x.key);
    return k;
}

// The warnings logged since log_capture.
std::vector<std::string> captured_warnings()
{
    // The strings are copied out before the captured list is freed, so the result does not depend
    // on it.
    std::vector<std::string> out;
    pbuf_t *list = log_get_captured();
    for (int i = 0; i < pbuf_size(list); i++)
        out.push_back((const char *)pbuf_getat(list, i));
    pbuf_free(list);
    return out;
}

// Gives each test newly installed fakes for the functions the queue code calls out to, and takes
// them away again afterwards. Tests read the counters in the fakes to see what the entry released,
// deleted or sent.
class QueueTest : public ::testing::Test {
protected:
    // Runs once, ahead of the first test of the suite. The option table and the buffer cache have
    // to exist before any entry is created, and the tests share them.
    static void SetUpTestSuite()
    {
        qap_init_options();
        vbuf_init_cache();
    }
    void SetUp() override { fakes = &install_queue_fakes(); }
    void TearDown() override { zorvtest::remove_queue_fakes(); }
    // Borrowed from the fake installation and valid between SetUp and TearDown. A test that
    // installs the fakes again must take the new pointer.
    QueueFakes *fakes = nullptr;
};

// ---- creation ------------------------------------------------------------------

TEST_F(QueueTest, CreationDefaults)
{
    QE *qe = qe_create_at2(1234, 567);
    EXPECT_EQ(qe->holduntil.tv_sec, 1234);
    EXPECT_EQ(qe->holduntil.tv_usec, 567);
    // The mark for an unset value is INT32_MIN and not -1, because -1 counts as a real value for
    // this field: WalkPresenceRules expects it to be visited as live.
    EXPECT_EQ(qe->endmsecs, INT32_MIN);
    EXPECT_EQ(qe->instance, -1);
    EXPECT_EQ(qe->deltime, (time_t)-1);
    EXPECT_EQ(qe->endsecs, (time_t)-1);
    EXPECT_EQ(qe->tries, 0);
    EXPECT_EQ(qe->flags, 0);
    EXPECT_EQ(qe->id_private, 0);
    EXPECT_STREQ(qe->id_s, "");
    EXPECT_EQ(qe->udh, nullptr);
    EXPECT_EQ(qe->remoteip.len, 0u);
    EXPECT_EQ(qe->xusername.len, 0u);
    EXPECT_NE(qe->lock, nullptr);
    EXPECT_EQ(qe->op_after_unlock, QE_OP_NONE);
    EXPECT_EQ(qe->profdata.start.tv_sec, 0);
    EXPECT_EQ(qe->oh.noptions, 0);
    EXPECT_EQ(qe->oh.maxoptions, 8);

    // the embedded options: key, and value from creation (absent: "<null>")
    struct {
        // Points into the entry, so the table can be used only until qe_free below.
        const qap_option_t *member;
        int key;
        const char *value;
    } members[] = {
        {&qe->connector, 59, "<null>"},     {&qe->destaddr, 8, "<null>"},
        {&qe->dlr, 19, "<null>"},           {&qe->message, 16, "<null>"},
        {&qe->msgtype, 25, "1"},            {&qe->origdestaddr, 135, "<null>"},
        {&qe->origsourceaddr, 134, "<null>"}, {&qe->qpriority, 118, "3"},
        {&qe->route, 38, "<null>"},         {&qe->smscid, 64, "<null>"},
        {&qe->sourceaddr, 2, "<null>"},     {&qe->startmsecs, 94, "<null>"},
        {&qe->startsecs, 93, "<null>"},     {&qe->vp, 18, "<null>"},
        {&qe->charcode, 28, "<null>"},      {&qe->charge, 191, "<null>"},
        {&qe->charge_cost, 192, "<null>"},  {&qe->charge_reseller, 201, "<null>"},
        {&qe->dcs, 113, "<null>"},          {&qe->destaddrnpi, 10, "<null>"},
        {&qe->destaddrton, 9, "<null>"},    {&qe->qapstatus, 61, "8"},
        {&qe->msgclass, 27, "<null>"},      {&qe->msgmode, 42, "-1"},
        {&qe->npdus, 133, "<null>"},        {&qe->priority, 32, "0"},
        {&qe->smscop, 36, "<null>"},        {&qe->sourceaddrnpi, 4, "<null>"},
        {&qe->sourceaddrton, 3, "<null>"},  {&qe->sourcesubaddr, 5, "<null>"},
        {&qe->username, 22, "<null>"},
    };
    // Each member is read directly and again through its key. The two agree only if the key in the
    // table leads to that very member.
    for (const auto &m : members) {
        SCOPED_TRACE(m.key);
        EXPECT_EQ(m.member->key, m.key);
        EXPECT_EQ(opt(m.member), m.value);
        EXPECT_EQ(get(qe, m.key), m.value);
        // Holds for members without a value too: a fresh entry has nothing in a store yet, so no
        // member may claim to be saved.
        EXPECT_EQ(m.member->state, QAP_STATE_NEW);
    }
    // The member holds -1 from creation, so the read returns that stored -1 and not the default of
    // 77.
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_MESSAGEMODE, 77), -1);
    qe_free(qe);

    // the plain constructor holds the entry until the program clock's now
    time_t before, after;
    int us;
    // The clock is read on both sides of the creation, so the check also holds when a second ticks
    // over in between.
    xgettime2(&before, &us);
    qe = qe_create();
    xgettime2(&after, &us);
    EXPECT_GE(qe->holduntil.tv_sec, before);
    EXPECT_LE(qe->holduntil.tv_sec, after);
    qe_free(qe);

    struct timeval tv = {77, 88};
    qe = qe_create_at_timeval(&tv);
    EXPECT_EQ(qe->holduntil.tv_sec, 77);
    EXPECT_EQ(qe->holduntil.tv_usec, 88);
    qe_free(qe);
}

// The calls that return nothing pass by not crashing. The reads must answer as they do for an
// absent value: the caller's default, a null pointer, an empty id or zero.
TEST_F(QueueTest, NullEntriesAreAccepted)
{
    qe_free(nullptr);
    qe_free0(nullptr);
    qe_free2(nullptr, 1);
    qe_option_add(nullptr, 8, "x");
    qe_option_addint(nullptr, 19, 1);
    qe_option_add0(nullptr, qap_option_create_int(19, 1)); // freed, not leaked
    qe_option_delete(nullptr, 8);
    qe_lock(nullptr);
    qe_unlock(nullptr, nullptr);
    EXPECT_STREQ(qe_id_s(nullptr), "");
    EXPECT_EQ(qe_id_i(nullptr), 0);
    EXPECT_EQ(qe_option_get(nullptr, 8), nullptr);
    EXPECT_EQ(qe_option_getint(nullptr, 19, 42), 42);
    EXPECT_EQ(qe_option_gettype(nullptr, 8), QAP_TYPE_NONE);
    EXPECT_EQ(qe_expire_at(nullptr), 0);
    EXPECT_EQ(queue_printxml(stdout, nullptr), -1);
}

// ---- routing -------------------------------------------------------------------

enum class Place { Member, Plain, Header, OptionSet, Both };

// One key, one write and the two ways to look at the result. The direct look and the read by key
// can differ: ENDSECS lands in its field, but the text read gives nothing for it.
struct Route {
    int key;
    const char *written; // text given to the string write
    // Decides whether the key must be missing from the open set or be there exactly once.
    Place place;
    // the value where it is expected to land
    std::function<std::string(QE *)> at;
    const char *read; // what qe_option_get reads back ("<null>": nothing)
};

// Binds the member and not an entry. The entry is supplied at the call, so one row of the table
// works on whichever entry the loop has just made.
std::function<std::string(QE *)> member(qap_option_t QE::*m)
{
    return [m](QE *qe) { return opt(&(qe->*m)); };
}

// The check for a missing header turns a misrouted write into a readable mismatch instead of a
// null dereference. The number becomes text so that it can be compared with what was written.
std::function<std::string(QE *)> header(int udh_t::*f)
{
    return [f](QE *qe) { return qe->udh ? std::to_string(qe->udh->*f) : std::string("<no header>"); };
}

// Looks the key up in the open set and takes the first option found there, past any member of the
// entry that holds the same key.
std::function<std::string(QE *)> in_set(int key)
{
    return [key](QE *qe) { return opt(qap_option_get0(&qe->oh, key)); };
}

TEST_F(QueueTest, EveryKeyIsRoutedToItsPlace)
{
    const Route routes[] = {
        // text members
        {2, "4670000", Place::Member, member(&QE::sourceaddr), "4670000"},
        {5, "\x01\x02", Place::Member, member(&QE::sourcesubaddr), "\x01\x02"},
        {8, "4671111", Place::Member, member(&QE::destaddr), "4671111"},
        {16, "hello", Place::Member, member(&QE::message), "hello"},
        {22, "alice", Place::Member, member(&QE::username), "alice"},
        {38, "r1", Place::Member, member(&QE::route), "r1"},
        {59, "smpp1", Place::Member, member(&QE::connector), "smpp1"},
        {64, "abc123", Place::Member, member(&QE::smscid), "abc123"},
        {134, "111", Place::Member, member(&QE::origsourceaddr), "111"},
        {135, "222", Place::Member, member(&QE::origdestaddr), "222"},
        {191, "0.05", Place::Member, member(&QE::charge), "0.05"},
        {192, "0.01", Place::Member, member(&QE::charge_cost), "0.01"},
        {201, "0.02", Place::Member, member(&QE::charge_reseller), "0.02"},
        // number members, read in any C base
        {3, "1", Place::Member, member(&QE::sourceaddrton), "1"},
        {4, "0x1", Place::Member, member(&QE::sourceaddrnpi), "1"},
        {9, "2", Place::Member, member(&QE::destaddrton), "2"},
        {10, "010", Place::Member, member(&QE::destaddrnpi), "8"},
        {18, "3600", Place::Member, member(&QE::vp), "3600"},
        {19, "3", Place::Member, member(&QE::dlr), "3"},
        {25, "3", Place::Member, member(&QE::msgtype), "3"},
        {27, "1", Place::Member, member(&QE::msgclass), "1"},
        {28, "UCS2", Place::Member, member(&QE::charcode), "4"},
        {32, "1", Place::Member, member(&QE::priority), "1"},
        {36, "11", Place::Member, member(&QE::smscop), "11"},
        {42, "2", Place::Member, member(&QE::msgmode), "2"},
        {61, "1", Place::Member, member(&QE::qapstatus), "1"},
        {93, "1700000000", Place::Member, member(&QE::startsecs), "1700000000"},
        {94, "250", Place::Member, member(&QE::startmsecs), "250"},
        {113, "0x08", Place::Member, member(&QE::dcs), "8"},
        {118, "5", Place::Member, member(&QE::qpriority), "5"},
        {133, "3", Place::Member, member(&QE::npdus), "3"},
        // plain members
        {1, "77", Place::Plain, [](QE *qe) { return std::string(qe->id_s); }, "77"},
        {34, "10.0.0.1", Place::Plain, [](QE *qe) { return std::string(qe->remoteip.ptr); }, "10.0.0.1"},
        {119, "bob", Place::Plain, [](QE *qe) { return std::string(qe->xusername.ptr); }, "bob"},
        {95, "1700000100", Place::Plain, [](QE *qe) { return std::to_string(qe->endsecs); }, "<null>"},
        {96, "999", Place::Plain, [](QE *qe) { return std::to_string(qe->endmsecs); }, "<null>"},
        {14, "(binary, below)", Place::Plain,
         [](QE *qe) { return qe->udh ? std::to_string(qe->udh->concatref) : std::string("none"); },
         "<null>"},
        // the user-data header
        {6, "9200", Place::Header, header(&udh_t::sourceport), "<null>"},
        {12, "2948", Place::Header, header(&udh_t::destport), "<null>"},
        {73, "7", Place::Header, header(&udh_t::concatref), "<null>"},
        {74, "2", Place::Header, header(&udh_t::concatseq), "<null>"},
        {75, "3", Place::Header, header(&udh_t::concatmax), "<null>"},
        // a member and the option set
        {20, "1700000200", Place::Both, [](QE *qe) { return std::to_string(qe->deltime); }, "1700000200"},
        {91, "2", Place::Both, [](QE *qe) { return std::to_string(qe->instance); }, "2"},
        // the option set
        {70, "mailto:x@example.com", Place::OptionSet, in_set(70), "mailto:x@example.com"},
        {21, "240101120000", Place::OptionSet, in_set(21), "240101120000"},
        {212, "secret text", Place::OptionSet, in_set(212), "secret text"},
        {300, "no keyword", Place::OptionSet, in_set(300), "no keyword"},
    };
    // The rows whose stored form differs from the written text: "0x1" is kept as 1, octal "010" as
    // 8, "0x08" as 8, the charset name as its number 4, and the binary header is checked by its
    // reference, 7. The other rows must hold exactly what was written.
    const std::map<int, std::string> expected_at = {{14, "7"}, {28, "4"}, {4, "1"}, {10, "8"}, {113, "8"}};
    for (const auto &r : routes) {
        SCOPED_TRACE("key " + std::to_string(r.key));
        // A new entry for each row, which is what lets the last check demand exactly zero or one
        // option in the set.
        EntryPtr qe;
        int len = r.key == 14 ? 6 : (int)strlen(r.written);
        // The binary header contains a NUL byte, so its length of six is given outright. strlen
        // would stop after the first byte.
        std::string written(r.key == 14 ? std::string("\x05\x00\x03\x07\x02\x01", 6) : std::string(r.written, (size_t)len));
        qe_option_add2(qe, r.key, written.data(), (int)written.size());
        auto e = expected_at.find(r.key);
        EXPECT_EQ(r.at(qe), e != expected_at.end() ? e->second : written);
        switch (r.place) {
        case Place::Member:
        case Place::Plain:
        case Place::Header:
            EXPECT_FALSE(in_option_set(qe, r.key));
            break;
        case Place::Both:
        case Place::OptionSet:
            // The two kinds differ in the extra member, not in the set: a key with both places
            // still has one copy here.
            EXPECT_EQ(count_in_option_set(qe, r.key), 1);
            break;
        }
        // A write to one header field creates the header when there is none, and a header made
        // that way must carry the complete concatenation flag.
        if (r.place == Place::Header) {
            EXPECT_EQ(qe->udh->flags & UDH_FLAG_ALWAYS_CONCAT, UDH_FLAG_ALWAYS_CONCAT);
        }
        if (r.key == 212) // the not-persisted text is what MESSAGE reads
            EXPECT_EQ(get(qe, 16), "secret text");
        else
            EXPECT_EQ(get(qe, r.key), r.read);
        // Catches a write that also left a stray option under some other key, which the lookups by
        // key above would miss.
        EXPECT_EQ(qe->oh.noptions, (r.place == Place::Both || r.place == Place::OptionSet) ? 1 : 0);
    }
}

TEST_F(QueueTest, IntegerWritesRouteLikeTextWrites)
{
    // the value is read back where it landed and, but for ID and REMOTEIP
    // (read as text only), through the integer read
    struct {
        int key;
        // Reads the place itself, with -9 for nothing there. That is none of the values 4, 5 and 6
        // written below, so a missed write cannot pass for a good one.
        std::function<int(QE *)> at;
        // Whether a copy belongs in the open set. DELTIME and INSTANCE have a field as well, while
        // key 150 lives in the set alone.
        bool in_set;
    } cases[] = {
        {19, [](QE *qe) { return qap_option_getint(&qe->dlr, -9); }, false},
        {25, [](QE *qe) { return qap_option_getint(&qe->msgtype, -9); }, false},
        {28, [](QE *qe) { return qap_option_getint(&qe->charcode, -9); }, false},
        {93, [](QE *qe) { return qap_option_getint(&qe->startsecs, -9); }, false},
        {12, [](QE *qe) { return qe->udh ? qe->udh->destport : -9; }, false},
        {74, [](QE *qe) { return qe->udh ? qe->udh->concatseq : -9; }, false},
        {20, [](QE *qe) { return (int)qe->deltime; }, true},
        {91, [](QE *qe) { return qe->instance; }, true},
        {95, [](QE *qe) { return (int)qe->endsecs; }, false},
        {96, [](QE *qe) { return qe->endmsecs; }, false},
        {1, [](QE *qe) { return (int)qe->id_private; }, false},
        {8, [](QE *qe) { return qap_option_getint(&qe->destaddr, -9); }, false},
        {34, [](QE *qe) { return vbuf_atoi(&qe->remoteip, -9); }, false},
        {150, [](QE *qe) { return qap_oh_getint(&qe->oh, 150, -9); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key));
        EntryPtr qe;
        qe_option_addint(qe, c.key, 4);
        const bool text_only = c.key == QAP_OPTION_ID || c.key == QAP_OPTION_REMOTEIP;
        EXPECT_EQ(c.at(qe), 4);
        EXPECT_EQ(qe_option_getint(qe, c.key, -9), text_only ? -9 : 4);
        EXPECT_EQ(in_option_set(qe, c.key), c.in_set);
        // The second write tells the two kinds of key apart: a key with a fixed place now holds 5,
        // while key 150 holds both 4 and 5 and still reads as 4.
        qe_option_addint(qe, c.key, 5);
        if (c.key == 150) {
            // an open-set key may repeat: the write adds, the read takes the first
            EXPECT_EQ(count_in_option_set(qe, c.key), 2);
            EXPECT_EQ(c.at(qe), 4);
        } else {
            // a key with one place changes the value and keeps one copy
            EXPECT_EQ(c.at(qe), 5);
            EXPECT_LE(count_in_option_set(qe, c.key), 1);
        }
        // For key 150 the set holds 4 and 5 at this point. The replace turns the 4 into 6 and
        // leaves the 5, so the read gives 6 and the count stays at two.
        qe_option_replaceint(qe, c.key, 6);
        EXPECT_EQ(c.at(qe), 6);
        EXPECT_EQ(qe_option_getint(qe, c.key, -9), text_only ? -9 : 6);
        if (c.key == 150) {
            EXPECT_EQ(count_in_option_set(qe, c.key), 2); // the first one replaced
        }
    }
}

TEST_F(QueueTest, ReadsOfComputedAndDefaultedKeys)
{
    EntryPtr qe;
    // header fields without a header give the default
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_DESTPORT, 42), 42);
    // The marks for unset, INT32_MIN here and -1 in the seconds below, must not leak out as
    // values. The caller gets its default instead.
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_ENDMSECS, 43), 43);
    EXPECT_EQ(qe_option_gettime(qe, QAP_OPTION_ENDSECS, 44), 44);
    // The length is worked out from the message, so an entry without a message has length 0 and
    // the default of 45 is not used.
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_MESSAGELEN, 45), 0);
    // The length given with the text counts, not the first NUL: the message is three bytes long.
    qe_option_add2(qe, QAP_OPTION_MESSAGE, "a\0b", 3);
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_MESSAGELEN, 45), 3);
    // the text not to be stored stands in for the message, its length not
    qe_option_add(qe, QAP_OPTION_MESSAGE_NOT_PERSISTED, "other text");
    const char *text;
    int len;
    // The return value tells which of the two texts was chosen. The text comes back as a pointer
    // and length that the test does not free.
    EXPECT_EQ(qe_get_message(qe, &text, &len), QE_MESSAGE_NOT_PERSISTED);
    EXPECT_EQ(std::string(text, (size_t)len), "other text");
    EXPECT_EQ(get(qe, QAP_OPTION_MESSAGE), "other text");
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_MESSAGELEN, 0), 3);

    // types by key, and by the option for the open set
    EXPECT_EQ(qe_option_gettype(qe, QAP_OPTION_DESTADDR), QAP_TYPE_STRING);
    EXPECT_EQ(qe_option_gettype(qe, QAP_OPTION_DLR), QAP_TYPE_INT);
    EXPECT_EQ(qe_option_gettype(qe, QAP_OPTION_MESSAGELEN), QAP_TYPE_INT);
    // A key of the open set has no type until an option is present. After the write below, the
    // type comes from that option.
    EXPECT_EQ(qe_option_gettype(qe, QAP_OPTION_SCTS), QAP_TYPE_NONE);
    qe_option_addtime(qe, QAP_OPTION_SCTS, 1700000000);
    EXPECT_EQ(qe_option_gettype(qe, QAP_OPTION_SCTS), QAP_TYPE_TIME);
    EXPECT_EQ(qe_option_gettime(qe, QAP_OPTION_SCTS, 0), 1700000000);

    // 64-bit values are kept whole on every 64-bit path
    const int64_t big = 6442450944LL;
    // The value is 0x180000000, which needs 33 bits. The 32-bit read further down answers INT_MAX,
    // so it clamps. Plain truncation would give -2147483648.
    qe_option_addint64(qe, QAP_OPTION_ORIGID, big);
    EXPECT_EQ(qe_option_getint64(qe, QAP_OPTION_ORIGID, 0), big);
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_ORIGID, 0), INT_MAX);
    qe_option_replaceint64(qe, QAP_OPTION_ORIGID, big + 1);
    EXPECT_EQ(qe_option_getint64(qe, QAP_OPTION_ORIGID, 0), big + 1);
    EXPECT_EQ(count_in_option_set(qe, QAP_OPTION_ORIGID), 1);
    // Writing the id by number also renews its text form, so the two reads below agree.
    qe_option_replaceint64(qe, QAP_OPTION_ID, big);
    EXPECT_EQ(qe_id_i(qe), big);
    EXPECT_STREQ(qe_id_s(qe), "6442450944");

    vbuf_t v;
    vbuf_init0(&v);
    // The old content shows that the call replaces and does not append. The second call, for a
    // route that was never set, must leave the buffer empty and not keep the earlier text.
    vbuf_append(&v, "stale");
    qe_option_to_vbuf(qe, QAP_OPTION_MESSAGE, &v);
    EXPECT_STREQ(v.ptr, "other text");
    qe_option_to_vbuf(qe, QAP_OPTION_ROUTE, &v);
    EXPECT_EQ(v.len, 0u);
    // The vbuf_t is a local variable, so just its buffer is freed here. The heap-made one in the
    // MESSAGELEN test goes through vbuf_destroy instead.
    vbuf_freeptr(&v);
}

// ---- MESSAGELEN ---------------------------------------------------------------

TEST_F(QueueTest, MessageLenIsRefusedOnEveryWritePath)
{
    struct {
        // The function name the warning must carry, which is not always the one called.
        // qe_option_addint64 with 99 is reported as qe_option_addint, while (1 << 32) + 99 is
        // reported under its own name. The low 32 bits of that larger value are 99, the number the
        // warning shows.
        const char *path;
        std::function<void(QE *)> write;
    } paths[] = {
        {"qe_option_addint", [](QE *qe) { qe_option_addint(qe, 17, 99); }},
        {"qe_option_addint", [](QE *qe) { qe_option_addint64(qe, 17, 99); }},
        {"qe_option_addint64", [](QE *qe) { qe_option_addint64(qe, 17, (1LL << 32) + 99); }},
        {"qe_option_addtime", [](QE *qe) { qe_option_addtime(qe, 17, 99); }},
        {"qe_option_add2", [](QE *qe) { qe_option_add(qe, 17, "99"); }},
        {"qe_option_add2", [](QE *qe) { qe_option_add2(qe, 17, "99", 2); }},
        {"qe_option_add0", [](QE *qe) { qe_option_add0(qe, qap_option_create_int(17, 99)); }},
        {"qe_option_replace2", [](QE *qe) { qe_option_replace(qe, 17, "99"); }},
        {"qe_option_replace2", [](QE *qe) { qe_option_replace2(qe, 17, "99", 2); }},
        {"qe_option_add0", [](QE *qe) { qe_option_replace0(qe, qap_option_create_string(17, "99", 2)); }},
        {"qe_option_replaceint", [](QE *qe) { qe_option_replaceint(qe, 17, 99); }},
        {"qe_option_replaceint", [](QE *qe) { qe_option_replaceint64(qe, 17, 99); }},
        {"qe_option_replaceint64", [](QE *qe) { qe_option_replaceint64(qe, 17, (1LL << 32) + 99); }},
        {"qe_option_replacetime", [](QE *qe) { qe_option_replacetime(qe, 17, 99); }},
        {"qe_option_replace2", [](QE *qe) {
             // qe_option_set_vbuf leaves the buffer with the caller, so it is destroyed here even
             // though the write is refused.
             vbuf_t *v = vbuf_createbuf("99");
             qe_option_set_vbuf(qe, 17, v);
             vbuf_destroy(v);
         }},
    };
    // Declared before the log service, so it is destroyed after it: the directory has to outlast
    // the service that was given its path.
    zorvtest::TempDir dir;
    zorvtest::LogService logs(dir.path());
    for (const auto &p : paths) {
        SCOPED_TRACE(p.path);
        EntryPtr qe;
        qe_option_add(qe, QAP_OPTION_ID, "4711");
        qe_option_add(qe, QAP_OPTION_MESSAGE, "hello");
        // Capturing starts after the id and message are set, so whatever is caught comes from the
        // one write under test.
        log_capture();
        p.write(qe);
        // Comparing the whole list demands exactly one warning. A path that passed through two
        // functions which both complain would fail here.
        EXPECT_EQ(captured_warnings(),
                  std::vector<std::string>{std::string(p.path) +
                                           ": Trying to set message len to 99 on message 4711\n"});
        // Still the five bytes of "hello". The refused 99 shows neither in the computed length
        // nor, by the next checks, as an option.
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_MESSAGELEN, 0), 5);
        EXPECT_EQ(qe->oh.noptions, 0);
        for (const auto &v : walk(qe, 0))
            EXPECT_NE(v.key, QAP_OPTION_MESSAGELEN);
    }
}

// ---- ids and message types ------------------------------------------------------

TEST_F(QueueTest, IdsAreReadInAnyCBase)
{
    struct {
        const char *text;
        // The number read from the text, or 0 when the text as a whole is not a number. White
        // space around the digits is accepted.
        int64_t i;
        // For a number this is its decimal form, so "0x10" becomes "16" and "010" becomes "8".
        // Other text is kept as it stands: "12abc" has the number 0 and the id "12abc".
        const char *s;
    } cases[] = {
        {"16", 16, "16"},
        {"0x10", 16, "16"},
        {"0X1f", 31, "31"},
        {"010", 8, "8"},
        {"-5", -5, "-5"},
        {" 42", 42, "42"},
        {"42\n", 42, "42"},
        {"9223372036854775807", INT64_MAX, "9223372036854775807"},
        {"1000000000000004711", 1000000000000004711LL, "1000000000000004711"},
        // a text id (UUID ids) is kept as it was issued
        {"550e8400-e29b-41d4-a716-446655440000", 0, "550e8400-e29b-41d4-a716-446655440000"},
        {"12abc", 0, "12abc"},
        // at most 39 characters fit the field
        {"abcdefghijabcdefghijabcdefghijabcdefghijXYZ", 0, "abcdefghijabcdefghijabcdefghijabcdefghi"},
        {"", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EntryPtr qe;
        qe_option_add(qe, QAP_OPTION_ID, c.text);
        EXPECT_EQ(qe_id_i(qe), c.i);
        EXPECT_STREQ(qe_id_s(qe), c.s);
        EXPECT_EQ(get(qe, QAP_OPTION_ID), c.s);
        EXPECT_EQ(qe->oh.noptions, 0);
    }
    // a ready option of either type
    EntryPtr qe;
    // 1 << 40 is beyond 32 bits, so this shows that a ready option is taken over with its full
    // width.
    qe_option_add0(qe, qap_option_create_int64(QAP_OPTION_ID, 1LL << 40));
    EXPECT_EQ(qe_id_i(qe), 1LL << 40);
    EXPECT_STREQ(qe_id_s(qe), "1099511627776");
    // A string option goes through the same reading as written text: "0x20" ends as 32 in both
    // forms.
    qe_option_add0(qe, qap_option_create_string(QAP_OPTION_ID, "0x20", 4));
    EXPECT_EQ(qe_id_i(qe), 32);
    EXPECT_STREQ(qe_id_s(qe), "32");
    qe_option_addint64(qe, QAP_OPTION_ID, 3000000000LL);
    EXPECT_STREQ(qe_id_s(qe), "3000000000");
}

TEST_F(QueueTest, InvalidMessageTypesAreIgnored)
{
    struct {
        // The type set before the text arrives. Starting from 3 shows that a text without a number
        // does not leave the old value in place: the result is 1, the type an entry has from
        // creation.
        int before;
        const char *text;
        int after;
    } cases[] = {
        {1, "abc", 1},  // nothing stored, the delete keeps the default
        {3, "abc", 1},  // a text without a number falls back to normal
        {3, "", 1},     // so does an empty text
        {1, "0x5", 5},  // a number in any base is taken
        {1, "07", 7},
        {1, "13xyz", 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EntryPtr qe;
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, c.before);
        qe_option_add(qe, QAP_OPTION_MSGTYPE, c.text);
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_MSGTYPE, -1), c.after);
        // After falling back, the type must count as present. A deleted mark would move it from
        // the live walk to the deleted one.
        EXPECT_FALSE(qap_option_isdeleted(&qe->msgtype));
        EXPECT_EQ(qe->oh.noptions, 0);
    }
    EntryPtr qe;
    qe_option_addint(qe, QAP_OPTION_MSGTYPE, 5);
    qe_option_delete(qe, QAP_OPTION_MSGTYPE);
    EXPECT_EQ(get(qe, QAP_OPTION_MSGTYPE), "1");
}

TEST_F(QueueTest, TextThatIsNoNumberLeavesANumberKeyDeleted)
{
    EntryPtr qe;
    // Gives the bad text something to wipe out: after "soon" the 60 is gone, and the read returns
    // the caller's default.
    qe_option_addint(qe, QAP_OPTION_VP, 60);
    qe_option_add(qe, QAP_OPTION_VP, "soon");
    EXPECT_EQ(get(qe, QAP_OPTION_VP), "<null>");
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_VP, -1), -1);
    // Leading digits are enough for a number key, so "120s" gives 120. An id is stricter and
    // treats "12abc" as text.
    qe_option_add(qe, QAP_OPTION_VP, "120s");
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_VP, -1), 120);

    // an unknown charset name counts as ISO-8859-1
    qe_option_add(qe, QAP_OPTION_CHARCODE, "klingon");
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_CHARCODE, -1), 3);
    qe_option_add(qe, QAP_OPTION_CHARCODE, "utf-8");
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_CHARCODE, -1), 32);
}

// ---- header, deferred time, deletes ---------------------------------------------

TEST_F(QueueTest, HeaderValues)
{
    EntryPtr qe;
    // The first header field written creates the header. The other fields stay at -1, the mark for
    // not set.
    qe_option_add(qe, QAP_OPTION_CONCATSMSSEQ, "2");
    ASSERT_NE(qe->udh, nullptr);
    EXPECT_EQ(qe->udh->concatseq, 2);
    EXPECT_EQ(qe->udh->concatref, -1);
    EXPECT_EQ(qe->udh->concatmax, -1);
    EXPECT_EQ(qe->udh->sourceport, -1);
    EXPECT_EQ(qe->udh->destport, -1);
    EXPECT_EQ(qe->udh->fields, nullptr);

    qe_option_addint(qe, QAP_OPTION_DESTPORT, 2948);
    qe_option_addint(qe, QAP_OPTION_SOURCEPORT, 9200);
    vbuf_t v;
    vbuf_init0(&v);
    udh_generate(qe->udh, &v);
    // The first byte counts the six that follow. 0x0B84 is the destination port 2948 and 0x23F0
    // the source port 9200, in that order. The sequence number 2 set earlier adds nothing, as it
    // has neither a reference nor a total beside it.
    EXPECT_EQ(std::string(v.ptr, v.len), std::string("\x06\x05\x04\x0B\x84\x23\xF0", 7));
    // a deleted port no longer puts an element on the wire
    qe_option_delete(qe, QAP_OPTION_DESTPORT);
    // The header still exists, so its unset mark of -1 is returned and not the default of 0. The
    // default applies when there is no header at all.
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_DESTPORT, 0), -1);
    // The source port 9200 is still set but yields no element without a destination port. The
    // buffer held seven bytes from the first call and is now empty, so generating replaces the old
    // content.
    udh_generate(qe->udh, &v);
    EXPECT_EQ(v.len, 0u);
    vbuf_freeptr(&v);

    // the binary form parses into the header; a broken one removes it
    qe_option_add2(qe, QAP_OPTION_UDH, "\x05\x00\x03\x07\x03\x02", 6);
    ASSERT_NE(qe->udh, nullptr);
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_CONCATSMSREF, 0), 7);
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_CONCATSMSMAX, 0), 3);
    // Here the part number 3 is higher than the total of 2, so the parse fails. The header parsed
    // just before is dropped and not kept as a leftover.
    qe_option_add2(qe, QAP_OPTION_UDH, "\x05\x00\x03\x01\x02\x03", 6);
    EXPECT_EQ(qe->udh, nullptr);
    qe_option_addint(qe, QAP_OPTION_CONCATSMSREF, 1);
    qe_option_delete(qe, QAP_OPTION_UDH);
    EXPECT_EQ(qe->udh, nullptr);
}

TEST_F(QueueTest, UpdateHeaderKeepsTheStoreInformed)
{
    // Six bytes of header followed by four of text. The length reported through xlen is 6, which
    // tells the caller where the text begins.
    const char good[] = "\x05\x00\x03\x07\x02\x01text";
    struct {
        bool had;
        // Decides how a successful update is marked: a saved header becomes UPDATED, while a NEW
        // one stays NEW because the store has no copy of it yet.
        qap_state_t state_before;
        const char *buf;
        int maxlen;
        int rc;
        int xlen;
        qap_state_t state_after;
        // The removed mark is expected only where a header was there to lose. In that row the
        // state stays SAVED, and the flag alone records the removal.
        uint8_t flags_after;
    } cases[] = {
        {false, (qap_state_t)0, good, 10, 0, 6, QAP_STATE_NEW, 0},
        {true, QAP_STATE_SAVED, good, 10, 0, 6, QAP_STATE_UPDATED, 0},
        {true, QAP_STATE_NEW, good, 10, 0, 6, QAP_STATE_NEW, 0},
        {true, QAP_STATE_SAVED, "\x09\x00", 2, -1, 0, QAP_STATE_SAVED, QE_UDH_FLAG_REMOVED},
        {false, (qap_state_t)0, "\x09\x00", 2, -1, 0, (qap_state_t)0, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(i);
        EntryPtr qe;
        if (c.had)
            qe->udh = udh_create(UDH_FLAG_ALWAYS_CONCAT);
        qe->udh_state = c.state_before;
        // Starts at -1 to show that a failed parse writes the length too, as 0.
        int xlen = -1;
        EXPECT_EQ(qe_update_udh(qe, c.buf, &xlen, c.maxlen, 0), c.rc);
        EXPECT_EQ(xlen, c.xlen);
        EXPECT_EQ(qe->udh_state, c.state_after);
        EXPECT_EQ(qe->udh_flags, c.flags_after);
    }
}

TEST_F(QueueTest, DeferredTimeWrittenThenDeletedLeavesNothing)
{
    EntryPtr qe;
    qe_option_add(qe, QAP_OPTION_DELTIME, "1700000000");
    EXPECT_EQ(qe->deltime, 1700000000);
    EXPECT_EQ(qe_option_gettime(qe, QAP_OPTION_DELTIME, 0), 1700000000);
    // Without this step the option would still be new, and the delete would drop it from the set
    // at once, as DeleteClearsEachPlace shows. A saved option has to stay, marked as deleted.
    qap_oh_saved(&qe->oh); // as after a store
    qe_option_delete(qe, QAP_OPTION_DELTIME);
    EXPECT_EQ(qe->deltime, -1);
    EXPECT_EQ(qe_option_get(qe, QAP_OPTION_DELTIME), nullptr);
    for (const auto &v : walk(qe, 0))
        EXPECT_NE(v.key, QAP_OPTION_DELTIME);
    // the stored copy is flagged for the store to delete, and reused
    ASSERT_EQ(count_in_option_set(qe, QAP_OPTION_DELTIME), 1);
    qe_option_addtime(qe, QAP_OPTION_DELTIME, 1700000500);
    EXPECT_EQ(qe->deltime, 1700000500);
    EXPECT_EQ(count_in_option_set(qe, QAP_OPTION_DELTIME), 1);
    // The slot reused by the write becomes UPDATED and not NEW, since the store already knows this
    // option. Index 0 is right because the set holds nothing else.
    EXPECT_EQ(qe->oh.options[0]->state, QAP_STATE_UPDATED);
}

TEST_F(QueueTest, DeleteClearsEachPlace)
{
    EntryPtr qe;
    qe_option_add(qe, QAP_OPTION_DESTADDR, "123");
    qe_option_add(qe, QAP_OPTION_REMOTEIP, "1.2.3.4");
    qe_option_add(qe, QAP_OPTION_XUSERNAME, "x");
    qe_option_addint(qe, QAP_OPTION_ENDSECS, 5);
    qe_option_addint(qe, QAP_OPTION_ENDMSECS, 6);
    qe_option_addint(qe, QAP_OPTION_INSTANCE, 1);
    qe_option_add(qe, QAP_OPTION_SUBJECT, "s");
    // Covers the kinds of place in turn: an option member, two text fields, the two end time
    // fields, a field with a copy in the set, and a plain option of the set.
    for (int key : {8, 34, 119, 95, 96, 91, 111})
        qe_option_delete(qe, key);
    EXPECT_EQ(get(qe, 8), "<null>");
    EXPECT_EQ(get(qe, 34), "<null>");
    EXPECT_EQ(get(qe, 119), "<null>");
    EXPECT_EQ(qe->endsecs, -1);
    EXPECT_EQ(qe->endmsecs, INT32_MIN);
    EXPECT_EQ(qe->instance, -1);
    // Neither the instance nor the subject was ever saved, so both leave the set completely and no
    // deleted slot stays behind.
    EXPECT_EQ(qe->oh.noptions, 0);
}

TEST_F(QueueTest, DeleteNonSystemKeepsSystemValues)
{
    EntryPtr qe;
    for (int key : {8, 19, 16, 2, 18, 191, 192, 201, 22, 38})
        qe_option_add(qe, key, "1");
    qe_option_add(qe, QAP_OPTION_SUBJECT, "user");     // not system
    qe_option_add(qe, QAP_OPTION_ROUTEDLR, "system");  // system
    qe_option_add(qe, 300, "no keyword");               // not system
    qe_delete_nonsystem(qe);
    // Being a member of the entry does not protect a value: addresses, message and charges go,
    // while the user name and the route stay. Key 300 has no keyword and counts as not system.
    for (int key : {8, 19, 16, 2, 18, 191, 192, 201, 111, 300})
        EXPECT_EQ(get(qe, key), "<null>") << key;
    EXPECT_EQ(get(qe, 22), "1");
    EXPECT_EQ(get(qe, 38), "1");
    EXPECT_EQ(get(qe, QAP_OPTION_ROUTEDLR), "system");
}

TEST_F(QueueTest, ReplaceAndSetVbuf)
{
    EntryPtr qe;
    qe_option_add(qe, QAP_OPTION_SUBJECT, "a");
    qe_option_add(qe, QAP_OPTION_SUBJECT, "b");
    EXPECT_EQ(count_in_option_set(qe, QAP_OPTION_SUBJECT), 2);
    // The text replace leaves "c" alone in the place of both earlier copies. The integer replace
    // differs: with a repeated key it changes the first copy and keeps the rest.
    qe_option_replace(qe, QAP_OPTION_SUBJECT, "c");
    EXPECT_EQ(count_in_option_set(qe, QAP_OPTION_SUBJECT), 1);
    EXPECT_EQ(get(qe, QAP_OPTION_SUBJECT), "c");
    // A null text removes the option, which makes this call a delete.
    qe_option_replace(qe, QAP_OPTION_SUBJECT, nullptr);
    EXPECT_EQ(get(qe, QAP_OPTION_SUBJECT), "<null>");

    vbuf_t v;
    vbuf_init0(&v);
    qe_option_add(qe, QAP_OPTION_DESTADDR, "keep");
    // An empty buffer means no change, so the old address stays. Clearing a value takes a delete
    // or a replace with null.
    qe_option_set_vbuf(qe, QAP_OPTION_DESTADDR, &v);
    EXPECT_EQ(get(qe, QAP_OPTION_DESTADDR), "keep");
    vbuf_append(&v, "new");
    qe_option_set_vbuf(qe, QAP_OPTION_DESTADDR, &v);
    EXPECT_EQ(get(qe, QAP_OPTION_DESTADDR), "new");
    vbuf_freeptr(&v);

    // a ready option replaces the member, the open set, or both
    qe_option_replace0(qe, qap_option_create_string(QAP_OPTION_DESTADDR, "opt", 3));
    EXPECT_EQ(get(qe, QAP_OPTION_DESTADDR), "opt");
    // The instance has a field and a copy in the set, and the two must move together. The second
    // call must find the first copy and not add another.
    qe_option_replace0(qe, qap_option_create_int(QAP_OPTION_INSTANCE, 4));
    qe_option_replace0(qe, qap_option_create_int(QAP_OPTION_INSTANCE, 5));
    EXPECT_EQ(qe->instance, 5);
    EXPECT_EQ(count_in_option_set(qe, QAP_OPTION_INSTANCE), 1);
    qe_option_replacetime(qe, QAP_OPTION_SCTS, 10);
    qe_option_replacetime(qe, QAP_OPTION_SCTS, 11);
    EXPECT_EQ(qe_option_gettime(qe, QAP_OPTION_SCTS, 0), 11);
    EXPECT_EQ(count_in_option_set(qe, QAP_OPTION_SCTS), 1);

    // Six digits make three bytes, and the byte count is returned. The two failing calls below,
    // one with an odd number of digits and one with a character that is not hex, leave the message
    // as it was.
    EXPECT_EQ(qe_set_message_from_hex(qe, "48690A", 6), 3);
    EXPECT_EQ(get(qe, QAP_OPTION_MESSAGE), "Hi\n");
    EXPECT_EQ(qe_set_message_from_hex(qe, "486", 3), -1);
    EXPECT_EQ(qe_set_message_from_hex(qe, "4G", 2), -1);
    EXPECT_EQ(get(qe, QAP_OPTION_MESSAGE), "Hi\n");
}

// ---- custom options ---------------------------------------------------------------

TEST_F(QueueTest, CustomOptionsInBothForms)
{
    EntryPtr qe;
    qe_option_add_custom(qe, "abc", 3, "x y", 3);
    qe_option_add_int_custom(qe, 0x1234, "v=1", 3);
    qe_option_add_int_custom(qe, 0x99, "", 0); // nothing without a value
    std::string long_name(256, 'n');
    zorvtest::TempDir dir;
    zorvtest::LogService logs(dir.path());
    log_capture();
    qe_option_add_custom(qe, long_name.data(), 256, "v", 1); // the length byte cannot say 256
    EXPECT_EQ(captured_warnings().size(), 1u);

    // Two views of the same options: the printed form, and the raw value as it is kept in the set.
    std::vector<std::string> printed, raw;
    qe_foreach_keyed_option(
        qe, QAP_OPTION_CUSTOM_OPTION,
        [](qap_option_t *o, void *arg) {
            vbuf_t v;
            vbuf_init0(&v);
            // The flag selects the name=value form with the value encoded: a space becomes "+" and
            // "=" becomes "%3D", so the first "=" is the separator.
            qap_option_print(o, &v, QAP_FLAG_CUSTOM_OPTION);
            ((std::vector<std::string> *)arg)->push_back(std::string(v.ptr, v.len));
            vbuf_freeptr(&v);
        },
        &printed);
    qe_foreach_keyed_option(
        qe, QAP_OPTION_CUSTOM_OPTION,
        [](qap_option_t *o, void *arg) { ((std::vector<std::string> *)arg)->push_back(opt(o)); },
        &raw);
    EXPECT_EQ(printed, (std::vector<std::string>{"abc=x+y", "0x1234=v%3D1"}));
    // The raw value is a length byte, the name and then the value. The name given as a number is
    // kept as the text "0x1234", hence the length 6. The literals are split so that the hex escape
    // does not swallow the characters after it.
    EXPECT_EQ(raw, (std::vector<std::string>{std::string("\x03" "abcx y"), std::string("\x06" "0x1234v=1")}));
}

// ---- walks --------------------------------------------------------------------------

TEST_F(QueueTest, WalkOrderOfAFullEntry)
{
    EntryPtr qe;
    // written in an order unlike the walk's
    qe_option_add(qe, QAP_OPTION_SUBJECT, "first in the set");
    // These two are written first but must come out near the end, because the walk visits the open
    // set after the members.
    qe_option_add(qe, 300, "second in the set");
    for (int key : {201, 192, 191, 135, 134, 64, 59, 38, 22, 16, 8, 2, 5})
        qe_option_add(qe, key, "t");
    // The value 2 makes all of these keys live. Some values would not: a priority of 0 or 3 and a
    // message mode of 0 are skipped by the walk.
    for (int key : {133, 118, 113, 94, 93, 61, 42, 36, 32, 28, 27, 25, 19, 18, 10, 9, 4, 3})
        qe_option_addint(qe, key, 2);
    qe_option_add(qe, QAP_OPTION_ID, "9");
    qe_option_add(qe, QAP_OPTION_REMOTEIP, "ip");
    qe_option_add(qe, QAP_OPTION_XUSERNAME, "xu");
    // The three concatenation fields are not visited one by one. Together they appear as the
    // single binary header under key 14.
    qe_option_addint(qe, QAP_OPTION_CONCATSMSREF, 1);
    qe_option_addint(qe, QAP_OPTION_CONCATSMSMAX, 2);
    qe_option_addint(qe, QAP_OPTION_CONCATSMSSEQ, 1);
    qe_option_addint(qe, QAP_OPTION_ENDSECS, 100);
    qe_option_addint(qe, QAP_OPTION_ENDMSECS, 0);
    qe_option_addint(qe, QAP_OPTION_DELTIME, 50);

    const std::vector<int> expected = {
        1,                             // 1
        2, 3, 4, 5, 8, 9, 10,          // 2
        14,                            // 3
        16, 18, 19, 22, 25, 27, 28,    // 4
        32,                            // 5
        34, 36, 38,                    // 6
        42,                            // 7
        59, 61, 64, 93, 94,            // 8
        95, 96,                        // 9
        113, 118, 119,                 // 10
        133,                           // 11
        134, 135, 191, 192, 201,       // 12
        111, 300, 20,                  // 13, in the set's order
    };
    auto visits = walk(qe, 0);
    EXPECT_EQ(keys_of(visits), expected);
    for (const auto &v : visits)
        EXPECT_FALSE(v.deleted) << v.key;
    // Index 8 is the header: the id and seven address keys come before it. The last three bytes
    // are the reference 1, the total 2 and the part number 1 written above.
    EXPECT_EQ(visits[8].value, std::string("\x05\x00\x03\x01\x02\x01", 6)); // binary header
    EXPECT_EQ(walk(qe, 1).size(), 0u);

    // copies of the same values, members included
    qap_oh_t *oh = qap_options_alloc(8);
    // The set was allocated with 8 and has to take 40 options here, so this covers its growth as
    // well.
    qe_copy_to_oh(qe, oh);
    ASSERT_EQ(oh->noptions, (int)expected.size());
    for (int i = 0; i < oh->noptions; i++)
        EXPECT_EQ(oh->options[i]->key, expected[(size_t)i]);
    qap_options_free(oh);

    std::vector<int> set_only;
    qe_foreach_oh_option(
        qe, [](qap_option_t *o, void *arg) { ((std::vector<int> *)arg)->push_back(o->key); },
        &set_only);
    // The deferred time shows up in this narrower walk because it keeps a copy in the set besides
    // its field. It comes last, as it was written last.
    EXPECT_EQ(set_only, (std::vector<int>{111, 300, 20}));
}

TEST_F(QueueTest, WalkPresenceRules)
{
    {
        // a fresh entry: what is absent, and what has a value from creation
        EntryPtr qe;
        const std::vector<int> absent = {1,  2,  3,  4,   5,   8,   9,   10,  14,  16,  18,
                                         19, 22, 27, 28,  34,  36,  38,  59,  64,  93,  94,
                                         95, 96, 113, 119, 133, 134, 135, 191, 192, 201};
        // Priority and message mode are in neither walk of a fresh entry. Their starting values of
        // 0 and -1 count as nothing to report, not as deleted.
        auto deleted = walk(qe, 1);
        EXPECT_EQ(keys_of(deleted), absent);
        for (const auto &v : deleted)
            EXPECT_TRUE(v.deleted) << v.key;
        EXPECT_EQ(keys_of(walk(qe, 0)), (std::vector<int>{25, 61, 118}));
    }
    struct {
        int key;
        int value;
        // Whether the live walk visits the key with this value. False does not mean deleted: a
        // priority of 3 is met in neither walk.
        bool live;
    } cases[] = {
        {QAP_OPTION_PRIORITY, 0, false},    {QAP_OPTION_PRIORITY, 1, true},
        {QAP_OPTION_PRIORITY, 2, true},     {QAP_OPTION_PRIORITY, 3, false},
        {QAP_OPTION_MESSAGEMODE, -1, false}, {QAP_OPTION_MESSAGEMODE, 0, false},
        {QAP_OPTION_MESSAGEMODE, 1, true},  {QAP_OPTION_PDUSEQMAX, 0, false},
        {QAP_OPTION_PDUSEQMAX, 1, true},    {QAP_OPTION_ENDSECS, 0, false},
        {QAP_OPTION_ENDSECS, 1, true},      {QAP_OPTION_ENDMSECS, 0, true},
        {QAP_OPTION_ENDMSECS, -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.key) + "=" + std::to_string(c.value));
        EntryPtr qe;
        qe_option_addint(qe, c.key, c.value);
        auto keys = keys_of(walk(qe, 0));
        EXPECT_EQ(std::count(keys.begin(), keys.end(), c.key), c.live ? 1 : 0);
        keys = keys_of(walk(qe, 1));
        // The one row that moves to the deleted walk. An end time of 0 counts as absent, while 0
        // milliseconds is a real value.
        bool endsecs_zero = c.key == QAP_OPTION_ENDSECS && c.value == 0;
        EXPECT_EQ(std::count(keys.begin(), keys.end(), c.key), endsecs_zero ? 1 : 0);
    }
    // a deleted member and a deleted stored option are met only in the deleted walk
    EntryPtr qe;
    qe_option_addint(qe, QAP_OPTION_PRIORITY, 1);
    qe_option_delete(qe, QAP_OPTION_PRIORITY);
    qe_option_add(qe, QAP_OPTION_SUBJECT, "s");
    // Marks the subject as stored, so the delete below leaves a deleted slot for the walk to find.
    // An option that was never saved would simply vanish.
    qap_oh_saved(&qe->oh);
    qe_option_delete(qe, QAP_OPTION_SUBJECT);
    auto keys = keys_of(walk(qe, 1));
    EXPECT_EQ(std::count(keys.begin(), keys.end(), QAP_OPTION_PRIORITY), 1);
    EXPECT_EQ(keys.back(), QAP_OPTION_SUBJECT);
    keys = keys_of(walk(qe, 0));
    EXPECT_EQ(std::count(keys.begin(), keys.end(), QAP_OPTION_SUBJECT), 0);
}

TEST_F(QueueTest, WalkHandsTheHeaderStateBack)
{
    EntryPtr qe;
    qe_option_addint(qe, QAP_OPTION_DESTPORT, 5000);
    // a store marks what it wrote as saved
    auto mark_saved = [](qap_option_t *o, void *) { o->state = QAP_STATE_SAVED; };
    // The header is not kept as an option, but the callback still gets one for it. The state the
    // callback sets there must find its way back to udh_state, or the header would never count as
    // saved.
    qe_foreach_option(qe, mark_saved, nullptr);
    EXPECT_EQ(qe->udh_state, QAP_STATE_SAVED);
    EXPECT_EQ(qe->destaddr.state, QAP_STATE_NEW); // absent, not visited
    EXPECT_EQ(qe->msgtype.state, QAP_STATE_SAVED);
    int seen = -1;
    qe_foreach_option(
        qe,
        [](qap_option_t *o, void *arg) {
            if (o->key == QAP_OPTION_UDH)
                *(int *)arg = o->state;
        },
        &seen);
    EXPECT_EQ(seen, QAP_STATE_SAVED);
    // 0x1388 is the destination port 5000. A null xlen is accepted when the caller has no use for
    // the header length, and a header that was saved is now due to be stored again.
    qe_update_udh(qe, "\x06\x05\x04\x13\x88\x00\x00", nullptr, 7, 0);
    EXPECT_EQ(qe->udh_state, QAP_STATE_UPDATED);
}

// ---- XML ------------------------------------------------------------------------------

std::string printxml(QE *qe)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // failure still goes on to close the stream and free the buffer.
    EXPECT_EQ(queue_printxml(f, qe), 0);
    // buf and size are dependable only after a flush or close, so the string is built afterwards.
    // The memory stream leaves its buffer to the caller, who frees it.
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

TEST_F(QueueTest, XmlFormOfASmallEntry)
{
    EntryPtr qe;
    qe->holduntil.tv_sec = 1700000000;
    qe->tries = 2;
    qe_option_add(qe, QAP_OPTION_ID, "42");
    qe_option_add(qe, QAP_OPTION_DESTADDR, "46<7>&\"'");
    // The length of 3 takes in the NUL byte. XML has no way to carry it as text, so the whole
    // message is written as hex: 486900.
    qe_option_add2(qe, QAP_OPTION_MESSAGE, "Hi\0", 3);
    qe_option_add(qe, QAP_OPTION_SUBJECT, "tab\there\nnew line");
    qe_option_add(qe, 300, "x");
    EXPECT_EQ(printxml(qe),
              "<qe>\n"
              " <id>42</id>\n"
              " <destaddr>46&lt;7&gt;&amp;&quot;&apos;</destaddr>\n"
              " <message encoding='hex'>486900</message>\n"
              " <msgtype>1</msgtype>\n"
              " <status>8</status>\n"
              " <qpriority>3</qpriority>\n"
              " <subject>tab&#x9;here&#xA;new line</subject>\n"
              " <num_300>x</num_300>\n"
              " <holduntil>1700000000</holduntil>\n"
              " <tries>2</tries>\n"
              "</qe>\n");
    // Zero in either field means there is nothing to report, so the elements are left out and not
    // written as 0.
    qe->holduntil.tv_sec = 0;
    qe->tries = 0;
    EXPECT_EQ(printxml(qe).find("holduntil"), std::string::npos);
    EXPECT_EQ(printxml(qe).find("tries"), std::string::npos);
}

// What an import makes of an element: hex decoded, or the characters of
// the text as ISO-8859-1 bytes.
std::string imported_value(xmlNode *n)
{
    // libxml returns an allocated UTF-8 string with the entities already resolved. It is copied
    // and then released with xmlFree.
    xmlChar *content = xmlNodeGetContent(n);
    std::string text((const char *)content);
    xmlFree(content);
    // Null when the element has no such attribute, which means plain text. The comparison has to
    // come before the free.
    xmlChar *enc = xmlGetProp(n, (const xmlChar *)"encoding");
    bool hex = enc && strcmp((const char *)enc, "hex") == 0;
    xmlFree(enc);
    std::string out;
    if (hex) {
        for (size_t i = 0; i + 1 < text.size(); i += 2)
            out.push_back((char)std::stoi(text.substr(i, 2), nullptr, 16));
        return out;
    }
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x80) {
            out.push_back((char)c);
        } else { // two-byte UTF-8 forms only: every character came from a byte
            // Joins the low five bits of the first byte with the low six of the second: C3 BC
            // gives 0x03 << 6 | 0x3C, which is 0xFC. The extra step of i then skips the second
            // byte.
            out.push_back((char)(((c & 0x1F) << 6) | ((unsigned char)text[i + 1] & 0x3F)));
            i++;
        }
    }
    return out;
}

TEST_F(QueueTest, XmlIsWellFormedAndImportsBackUnchanged)
{
    EntryPtr qe;
    // All 256 byte values, NUL included, so the length has to travel with the data wherever it is
    // written.
    std::string all_bytes;
    for (int i = 0; i < 256; i++)
        all_bytes.push_back((char)i);
    std::string latin1 = "J\xFCrgen \xC5ngstr\xF6m \xA9 \x80\x9F\x7F";
    // Split so that the hex escapes do not run into the letters after them. The length of 8 takes
    // in the closing NUL of the literal as well.
    std::string controls = std::string("a\x01" "b\x00" "c\x1F" "d", 8);
    qe_option_add(qe, QAP_OPTION_ID, "1000000000000000042");
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, latin1.c_str());
    qe_option_add(qe, QAP_OPTION_DESTADDR, "+4670000000");
    qe_option_add2(qe, QAP_OPTION_MESSAGE, all_bytes.data(), (int)all_bytes.size());
    qe_option_add2(qe, QAP_OPTION_UDH, "\x05\x00\x03\xFF\x02\x01", 6);
    qe_option_add(qe, QAP_OPTION_ROUTE, "<route & \"co\" 'x'> ]]>");
    qe_option_add(qe, QAP_OPTION_REMOTEIP, "127.0.0.1");
    qe_option_add2(qe, QAP_OPTION_SUBJECT, controls.data(), (int)controls.size());
    qe_option_add(qe, QAP_OPTION_SOURCEFULLNAME, latin1.c_str());
    qe_option_add(qe, QAP_OPTION_REASONTEXT, "tab\tCR\rLF\n");
    qe_option_add_custom(qe, "X-Name", 6, "v\xE9lue", 6);
    qe_option_add_custom(qe, std::string(40, 'L').c_str(), 40, "plain", 5); // length byte 0x28 '('
    qe_option_add2(qe, 300, "\x02\x03", 2);
    qe_option_addint(qe, QAP_OPTION_ENDSECS, 1700000100);
    qe_option_addint(qe, QAP_OPTION_ENDMSECS, 5);
    qe->tries = 3;

    zorvtest::TempDir dir;
    std::string path = dir.file("zorv.xml");
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(queue_printxml(f, qe), 0);
    // Closing flushes the stream. The external command and the read below look at the file on
    // disk.
    fclose(f);
    int status = -1;
    // A separate program checks the syntax, and its exit status of 0 means well formed. Its output
    // is kept for the failure message.
    std::string out = zorvtest::run_command("xmllint --noout " + path + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out << zorvtest::read_file(path);

    // every live value comes back as it was, by walk order
    std::vector<std::pair<int, std::string>> values;
    // The expected values come from the same live walk whose order the XML follows. That is why
    // elements and values can be paired by position below.
    qe_foreach_option(
        qe,
        [](qap_option_t *o, void *arg) {
            ((std::vector<std::pair<int, std::string>> *)arg)->push_back({o->key, opt(o)});
        },
        &values);
    std::string xml = zorvtest::read_file(path);
    xmlDoc *doc = xmlReadMemory(xml.data(), (int)xml.size(), "zorv.xml", nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr);
    xmlNode *root = xmlDocGetRootElement(doc);
    ASSERT_STREQ((const char *)root->name, "qe");
    size_t i = 0;
    for (xmlNode *n = root->children; n; n = n->next) {
        // The line breaks and indentation between elements are text nodes and carry no value.
        if (n->type != XML_ELEMENT_NODE)
            continue;
        std::string name = (const char *)n->name;
        // These two come from fields of the entry that are not options, so the walk has no
        // counterpart and the position must not advance.
        if (name == "holduntil" || name == "tries")
            continue;
        // Stops the test before an extra element would index past the end of the list.
        ASSERT_LT(i, values.size());
        int key = values[i].first;
        const char *kw = qap_getkeyword(key);
        std::string want_name = kw ? kw : "num_" + std::to_string(key);
        for (auto &c : want_name)
            c = (char)tolower((unsigned char)c);
        EXPECT_EQ(name, want_name);
        // The way back must work too: the keyword, or the bare number when there is none, has to
        // lead to the same key.
        EXPECT_EQ(qap_getkey(kw ? kw : std::to_string(key).c_str()), key);
        EXPECT_EQ(imported_value(n), values[i].second) << name;
        i++;
    }
    // Catches elements missing at the end, which the loop alone would not notice.
    EXPECT_EQ(i, values.size());
    xmlFreeDoc(doc);
    // the values XML cannot carry as text went as hex
    EXPECT_NE(xml.find("<subject encoding='hex'>"), std::string::npos);
    // The value starts with its name length. For the six-letter name that byte is a control
    // character, so the value goes as hex. A length of 40 is the printable "(" and stays text.
    EXPECT_NE(xml.find("<custom_option encoding='hex'>06"), std::string::npos);
    EXPECT_NE(xml.find("<custom_option>(LLLL"), std::string::npos);
    EXPECT_NE(xml.find("<num_300 encoding='hex'>0203</num_300>"), std::string::npos);
    EXPECT_NE(xml.find("<sourceaddr>J&#xFC;rgen"), std::string::npos);
}

TEST_F(QueueTest, XmlReportsAFailedWrite)
{
    EntryPtr qe;
    qe_option_add(qe, QAP_OPTION_MESSAGE, std::string(8192, 'x').c_str());
    // On Linux, writes to this device fail as if the disk were full.
    FILE *f = fopen("/dev/full", "w");
    if (!f)
        GTEST_SKIP() << "no /dev/full";
    // With buffering off, the error comes up while the entry is printed. Otherwise part of it
    // could wait until fclose, after the result was returned. It has to be set before anything is
    // written to the stream.
    setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_EQ(queue_printxml(f, qe), -1);
    fclose(f);
}

// ---- expiry and small helpers ------------------------------------------------------------

TEST_F(QueueTest, ExpiryTime)
{
    struct {
        int startsecs; // -1: not set
        int vp;        // -1: not set
        // Start plus validity, or 0 for no expiry when either is missing or the validity is 0:
        // 1000 and 60 give 1060. A start time of 0 counts as set, so the last row gives 60.
        time_t expire;
    } cases[] = {
        {-1, 60, 0}, {1000, -1, 0}, {1000, 0, 0}, {1000, 60, 1060}, {0, 60, 60},
    };
    for (const auto &c : cases) {
        EntryPtr qe;
        if (c.startsecs >= 0)
            qe_option_addint(qe, QAP_OPTION_STARTSECS, c.startsecs);
        if (c.vp >= 0)
            qe_option_addint(qe, QAP_OPTION_VP, c.vp);
        EXPECT_EQ(qe_expire_at(qe), c.expire) << c.startsecs << " " << c.vp;
    }
    EntryPtr qe;
    qe_option_addint(qe, QAP_OPTION_VP, -5);
    qe_option_addtime(qe, QAP_OPTION_STARTSECS, 1000);
    EXPECT_EQ(qe_expire_at(qe), 0);

    qe_addendtime(qe);
    time_t now;
    int ms;
    xgettime(&now, &ms);
    // The clock is read after the end time was stored, so it may already show the next second. A
    // difference of one is allowed for that.
    EXPECT_LE(now - qe->endsecs, 1);
    EXPECT_GE(qe->endmsecs, 0);
    EXPECT_LT(qe->endmsecs, 1000);

    EXPECT_FALSE(qe_ismerging(qe));
    qe_setmerging(qe, 1);
    EXPECT_TRUE(qe_ismerging(qe));
    EXPECT_EQ(qe->flags, QE_FLAG_MERGING);
    qe_setmerging(qe, 0);
    EXPECT_EQ(qe->flags, 0);
    // Covers 0 to 11, so the neighbours of the two accepted codes, 1 and 10, are checked as well.
    for (int s = 0; s <= 11; s++)
        EXPECT_EQ(qe_statusok(s) != 0, s == 1 || s == 10) << s;
}

// ---- release ------------------------------------------------------------------------------

void count_free(void *p)
{
    (*(int *)p)++;
}

TEST_F(QueueTest, ReleaseTakesWhatTheEntryOwns)
{
    struct {
        int flags;
        int how; // 0 qe_free, 1 qe_free2(.., 0), 2 qe_free0
        // Expected number of stored copies deleted and of domains released. qe_free2 with 0 spares
        // the stored copy, and qe_free0 leaves the domain alone as well.
        int removed, released;
    } cases[] = {
        {QE_FLAG_STORED_TC, 0, 1, 1},      {QE_FLAG_STORED_LEVELDB, 0, 1, 1},
        {QE_FLAG_FROM_SERVICE, 0, 1, 1},   {QE_FLAG_NOT_PERSISTED, 0, 0, 1},
        {0, 0, 0, 1},                      {QE_FLAG_STORED_TC, 1, 0, 1},
        {QE_FLAG_STORED_TC, 2, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + "/" + std::to_string(c.how));
        // Installing again starts the counters from zero, so each row can expect absolute numbers.
        fakes = &install_queue_fakes();
        QE *qe = qe_create();
        qe->flags = c.flags;
        qe_option_add(qe, QAP_OPTION_ID, "8");
        qe->domaininfo = zorvtest::fake_domain();
        qe->url = zorvtest::fake_url();
        qe->mms = zorvtest::fake_mms();
        qe->entryinfo = zorvtest::fake_entryinfo();
        qe->dlr_proxydata = zorv_malloc(10);
        qe->proxydata = zorv_malloc(10); // freed plainly without a free function
        qe->fetched_for = xstrdup("smpp1");
        qe->udh = udh_create(0);
        // arrays are owned, their elements (here on the stack) are not
        static int element;
        qe->parts = pbuf_create(0, 0, nullptr);
        // The element has static storage, so a release that freed the contents along with the
        // array would pass a pointer to free that never came from the heap.
        pbuf_append(qe->parts, &element);
        qe->preferredroute = pbuf_create(0, 0, PBUF_NOFREE);
        pbuf_append(qe->preferredroute, &element);
        qe->merged_parts = pbuf_create(0, 0, nullptr);
        pbuf_append(qe->merged_parts, &element);
        if (c.how == 0)
            qe_free(qe);
        else if (c.how == 1)
            qe_free2(qe, 0);
        else
            qe_free0(qe);
        EXPECT_EQ(fakes->db_removed, c.removed);
        EXPECT_EQ(fakes->domains_released, c.released);
        // These three do not depend on the row: each way of freeing must release them exactly
        // once.
        EXPECT_EQ(fakes->urls_freed, 1);
        EXPECT_EQ(fakes->mms_freed, 1);
        EXPECT_EQ(fakes->entryinfos_freed, 1);
        if (c.removed) {
            EXPECT_EQ(fakes->removed_ids, std::vector<std::string>{"8"});
        }
    }
    // the proxy data and the kept operation through their own functions
    int proxy_freed = 0, op_freed = 0;
    QE *qe = qe_create();
    // The addresses of local counters serve as data. A call to the free function then shows as a
    // count, and nothing is really freed.
    qe->proxydata = &proxy_freed;
    qe->proxydata_free = count_free;
    qe->op = &op_freed;
    qe->op_free = count_free;
    qe_free(qe);
    EXPECT_EQ(proxy_freed, 1);
    EXPECT_EQ(op_freed, 1);
    // without op_free the operation is not the entry's
    qe = qe_create();
    // A missing op_free means the entry only borrows the operation. The count therefore stays at
    // the 1 reached by the first entry.
    qe->op = &op_freed;
    qe_free(qe);
    EXPECT_EQ(op_freed, 1);
}

// ---- lock ---------------------------------------------------------------------------------

TEST_F(QueueTest, UnlockRunsTheDeferredActionOnce)
{
    int ctx_storage;
    // Only the address matters. The unlock passes it on and the fakes record it for the
    // comparisons below.
    auto *ct = (struct connectorthread_t *)&ctx_storage;

    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_ID, "1");
    qe_lock(qe);
    qe_unlock(qe, ct); // nothing deferred
    EXPECT_EQ(fakes->queue_deleted + fakes->after_sends, 0);

    // Tells the fake to leave the entry alive after the send, because the test goes on using qe.
    // The thread test keeps the default, where the entry is freed.
    fakes->free_after_send = false;
    qe_lock(qe);
    // Set while the lock is held and carried out by the unlock, so the action does not run under
    // the lock.
    qe->op_after_unlock = QE_OP_AFTER_SEND;
    qe_unlock(qe, ct);
    // ASSERT, because the next line takes the first recorded call and there must be one.
    ASSERT_EQ(fakes->after_sends, 1);
    const auto &call = fakes->after_send_calls[0];
    EXPECT_EQ(call.ct, ct);
    EXPECT_EQ(call.id, "1");
    EXPECT_EQ(call.operation, 0);
    EXPECT_EQ(call.status, 0);
    EXPECT_FALSE(call.has_text);
    EXPECT_EQ(call.flags, 0x1000000);
    // The request is cleared once it has been taken up. Otherwise the plain lock and unlock below
    // would send a second time.
    EXPECT_EQ(qe->op_after_unlock, QE_OP_NONE);
    qe_lock(qe);
    qe_unlock(qe, ct);
    EXPECT_EQ(fakes->after_sends, 1);

    // freed after the lock is released, its stored copy with it
    qe->flags |= QE_FLAG_STORED_LEVELDB;
    qe_lock(qe);
    qe->op_after_unlock = QE_OP_FREE;
    // The entry is gone when this returns, so the checks below read the fakes and not qe.
    qe_unlock(qe, ct);
    EXPECT_EQ(fakes->queue_deleted, 1);
    EXPECT_EQ(fakes->deleted_cts, std::vector<struct connectorthread_t *>{ct});
    EXPECT_EQ(fakes->db_removed, 1);
}

// ---- threads ------------------------------------------------------------------------------

void typical_options(QE *qe, int n)
{
    qe_option_add(qe, QAP_OPTION_ID, std::to_string(n).c_str());
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "4670000001");
    qe_option_addint(qe, QAP_OPTION_SOURCEADDRTON, 1);
    qe_option_addint(qe, QAP_OPTION_SOURCEADDRNPI, 1);
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4670000002");
    qe_option_addint(qe, QAP_OPTION_DESTADDRTON, 1);
    qe_option_addint(qe, QAP_OPTION_DESTADDRNPI, 1);
    qe_option_add(qe, QAP_OPTION_MESSAGE, "Hello from a worker thread");
    qe_option_addint(qe, QAP_OPTION_DLR, 1);
    qe_option_addint(qe, QAP_OPTION_VP, 86400);
    qe_option_add(qe, QAP_OPTION_CHARCODE, "LATIN1");
    qe_option_add(qe, QAP_OPTION_CONNECTOR, "smpp-in");
    qe_option_add(qe, QAP_OPTION_USERNAME, "user");
    qe_option_add(qe, QAP_OPTION_REMOTEIP, "127.0.0.1");
    qe_option_addint(qe, QAP_OPTION_STARTSECS, 1700000000);
    qe_option_addint(qe, QAP_OPTION_STARTMSECS, 123);
    qe_option_add(qe, QAP_OPTION_ROUTE, "default");
    // Keeps the reference between 0 and 255, the range of its single byte in the binary header.
    qe_option_addint(qe, QAP_OPTION_CONCATSMSREF, n & 0xFF);
    qe_option_add(qe, QAP_OPTION_ORIGIN, "test");
    qe_option_add_custom(qe, "k", 1, "v", 1);
}

TEST_F(QueueTest, EntriesFromSeveralThreads)
{
    const int kThreads = 8, kEntries = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The thread number is captured by value, since the loop changes t while the threads are
        // already running.
        threads.emplace_back([t] {
            for (int i = 0; i < kEntries; i++) {
                QE *qe = qe_create();
                // With 300 entries a thread, t * 300 + i gives each entry an id of its own.
                typical_options(qe, t * kEntries + i);
                qe->flags |= (i % 3 == 0) ? QE_FLAG_STORED_TC : 0;
                qe->domaininfo = zorvtest::fake_domain();
                FILE *f = fopen("/dev/null", "w");
                EXPECT_EQ(queue_printxml(f, qe), 0);
                fclose(f);
                qap_oh_t *oh = qap_options_alloc(8);
                qe_copy_to_oh(qe, oh);
                // Twenty values come from typical_options, the reference counting as one header.
                // Message type, status and queue priority have values from creation, which makes
                // 23.
                EXPECT_EQ(oh->noptions, 23);
                qap_options_free(oh);
                qe_lock(qe);
                // Odd entries are freed by the unlock and even ones through the send. With an even
                // number of entries that splits the total of 2400 into 1200 each.
                qe->op_after_unlock = (i % 2) ? QE_OP_FREE : QE_OP_AFTER_SEND;
                qe_unlock(qe, nullptr); // both end with the entry freed
            }
        });
    }
    // The counters are compared only after all threads have ended, so no release can still be on
    // its way.
    for (auto &th : threads)
        th.join();
    const int total = kThreads * kEntries;
    EXPECT_EQ(fakes->queue_deleted, total / 2);
    EXPECT_EQ(fakes->after_sends, total / 2);
    EXPECT_EQ(fakes->domains_released, total);
    // Entries 0, 3, 6 and so on count as stored: (300 + 2) / 3 gives 100 a thread, 800 in all.
    EXPECT_EQ(fakes->db_removed, kThreads * ((kEntries + 2) / 3));
}

TEST_F(QueueTest, TheLockSerialisesTheHolders)
{
    // a sender and a completing reader change the same entry under its lock
    QE *qe = qe_create();
    const int kThreads = 4, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([qe] {
            for (int i = 0; i < kRounds; i++) {
                qe_lock(qe);
                qe->npdusacked = (uint8_t)(qe->npdusacked + 1);
                // The read and the write belong together. If two holders could overlap here, both
                // would store the same sum and the total at the end would fall short.
                qe_option_replaceint(qe, QAP_OPTION_RETCODE,
                                     qe_option_getint(qe, QAP_OPTION_RETCODE, 0) + 1);
                // Adds and removes an option in each round, so the set itself also changes under
                // the lock. Nothing is saved in between, so the delete leaves no slot behind.
                qe_option_add(qe, QAP_OPTION_REASONTEXT, "x");
                qe_option_delete(qe, QAP_OPTION_REASONTEXT);
                qe_unlock(qe, nullptr);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_RETCODE, 0), kThreads * kRounds);
    // The counter is one byte wide and wraps: 8000 rounds leave 8000 modulo 256, which is 64.
    EXPECT_EQ(qe->npdusacked, (uint8_t)(kThreads * kRounds));
    qe_free(qe);
}

} // namespace
