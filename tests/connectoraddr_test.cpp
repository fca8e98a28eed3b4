// zorv-wrap: masquerade demasquerade
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "accesstype.h"
#include "avl-pellan.h"
#include "connector.h"
#include "connectoraddr.h"
#include "list.h"
#include "ll.h"
#include "memory.h"
#include "mutex.h"
#include "neighbours.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"
#include "testutil.h"

using zorvtest::neighbours;

// A reversible stand-in for the masquerading functions: "M" and the digits
// reversed.
extern "C" int __wrap_masquerade(const char *key, const char *in, int inlen, char *out,
                                 int *outlen)
{
    // On entry *outlen is the room in out: inlen characters, the leading M and a terminator, hence
    // inlen + 2. The key must have five characters, as "abcde" in MasqueradeRoundTrip does.
    if (!key || strlen(key) != 5 || *outlen < inlen + 2)
        return -1;
    out[0] = 'M';
    for (int i = 0; i < inlen; i++)
        out[1 + i] = in[inlen - 1 - i];
    *outlen = inlen + 1;
    // The returned length leaves out the terminator, which lands at index inlen + 1, the last byte
    // the room check allows for.
    out[*outlen] = '\0';
    return 0;
}

// Undoes __wrap_masquerade: "M8765432" gives "2345678". Input that does not start with M is
// refused with -2, which MasqueradeRoundTrip uses to get a failing transformation.
extern "C" int __wrap_demasquerade(const char *key, const char *in, int inlen, char *out,
                                   int *outlen)
{
    // Room for inlen bytes is enough here, because dropping the M frees the byte that the
    // terminator takes.
    if (!key || strlen(key) != 5 || inlen < 1 || in[0] != 'M' || *outlen < inlen)
        return -2;
    // Starts at 1 so that in[inlen - i] runs from the last character down to in[1]; the M at in[0]
    // is never copied.
    for (int i = 1; i < inlen; i++)
        out[i - 1] = in[inlen - i];
    *outlen = inlen - 1;
    out[*outlen] = '\0';
    return 0;
}

namespace {

std::string text(const vbuf_t *v)
{
    return std::string(v->ptr, v->len);
}

std::string option(const QE *qe, int key)
{
    const char *p = qe_option_get(qe, key);
    return p ? p : "<none>";
}

// Lists and options are registered once for the suite, while connectors are set up and released
// around each test. That lets several tests create a connector named PLAIN without meeting an
// earlier one.
class ConnectorAddrTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }

    void SetUp() override
    {
        neighbours().reset();
        connector_init();
    }

    void TearDown() override
    {
        zorvtest::release_connectors();
    }

    // Creates and adds a connector, lets fill write the configuration between connector_conf_begin
    // and connector_conf_publish, then sets the flags in f0, if there are some. Settings made in
    // fill are therefore published before the test uses the connector.
    template <class F> connector_t *make(const char *name, F fill, int f0 = 0)
    {
        connector_t *c = connector_create(name);
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_YXE;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        fill(d);
        connector_conf_publish(c);
        if (f0)
            connector_setflags(c, 0, f0);
        return c;
    }

    // Builds a replacement list in the order given, which matters because a later pair works on
    // the result of an earlier one. The caller releases it with pbuf_free.
    static pbuf_t *pairs(std::vector<std::pair<const char *, const char *>> list)
    {
        pbuf_t *p = pbuf_create(0, 0, replace_destroy);
        for (auto &r : list)
            pbuf_append(p, replace_create(r.first, -1, r.second, -1));
        return p;
    }
};

TEST_F(ConnectorAddrTest, AddressRules)
{
    // Removal comes before the required prefix: "004712" loses "00" to become "4712", then gains
    // "+" for "+4712". The other order would find no "+" and put one in front of the zeros.
    connector_t *prefixes = make("PREFIX", [](connconf_t *d) {
        qap_option_add(&d->oh_default, QAP_OPTION_REMOVEPREFIX, "00");
        qap_option_add(&d->oh_default, QAP_OPTION_REQUIREPREFIX, "+");
    });
    connector_t *plain = make("PLAIN", [](connconf_t *) {});
    // "4612" becomes "004612" by the first pair and "+4612" by the second. With the pairs swapped
    // it would stop at "004612".
    pbuf_t *chained = pairs({{"46", "0046"}, {"0046", "+46"}});
    pbuf_t *insert = pairs({{"", "9"}});
    // A forced address wins over both the default and the given one, and the default is used just
    // for an empty address. With neither, an empty address stays empty, even where a prefix is
    // required.
    struct {
        const char *what;
        connector_t *c;
        int msgtype;
        const char *force, *dflt;
        const char *addr;
        pbuf_t *reps;
        const char *expected;
    } cases[] = {
        {"remove then require", prefixes, 1, nullptr, nullptr, "004712", nullptr, "+4712"},
        {"already has the prefix", prefixes, 1, nullptr, nullptr, "+4712", nullptr, "+4712"},
        {"required prefix added", prefixes, 1, nullptr, nullptr, "4712", nullptr, "+4712"},
        {"chained pairs", plain, 1, nullptr, nullptr, "4612", chained, "+4612"},
        {"pair not matching", plain, 1, nullptr, nullptr, "4712", chained, "4712"},
        {"empty old prefix inserts", plain, 1, nullptr, nullptr, "4712", insert, "94712"},
        {"mail cut at @", plain, 6, nullptr, nullptr, "bob@example.com", nullptr, "bob"},
        {"mail kept for other types", plain, 1, nullptr, nullptr, "bob@example.com", nullptr,
         "bob@example.com"},
        {"forced", plain, 1, "555", "666", "4712", nullptr, "555"},
        {"default for empty", plain, 1, nullptr, "666", "", nullptr, "666"},
        {"empty stays empty", prefixes, 1, nullptr, nullptr, "", chained, ""},
    };
    for (const auto &k : cases) {
        vbuf_t *a = vbuf_createbuf(k.addr);
        // Only the PREFIX connector has the two prefix options; for PLAIN, -1 is passed in place
        // of each option key.
        bool rules = k.c == prefixes;
        connector_formataddr(k.c, k.msgtype, k.force, k.dflt, a,
                             rules ? QAP_OPTION_REMOVEPREFIX : -1, k.reps,
                             rules ? QAP_OPTION_REQUIREPREFIX : -1, nullptr);
        EXPECT_EQ(text(a), k.expected) << k.what;
        vbuf_destroy(a);
    }
    pbuf_free(chained);
    pbuf_free(insert);
}

// The logged-in user's own forced source goes before the connector's
// FORCE_SOURCEADDR_IN; a user without one leaves the connector's in force.
TEST_F(ConnectorAddrTest, LoggedInUserForcesItsSource)
{
    connector_t *c = make("FORCING", [](connconf_t *d) {
        d->addressinfo[CONN_ADDR_FORCED + CONN_ADDR_SOURCE + CONN_ADDR_IN].address =
            xstrdup("111");
    });
    connector_t *plain = make("PLAIN", [](connconf_t *) {});
    // Value-initialised, so forcesourceaddr is null, which stands for a user without a forced
    // source.
    accessuser_t forcing{};
    forcing.forcesourceaddr = (char *)"222";
    accessuser_t other{};
    struct {
        const char *what;
        connector_t *c;
        accessuser_t *au;
        const char *expected;
        int forced;
    } cases[] = {
        {"no user: the connector's", c, nullptr, "111", 1},
        {"user without one: the connector's", c, &other, "111", 1},
        {"user's own first", c, &forcing, "222", 1},
        {"user's own on a connector without", plain, &forcing, "222", 1},
        {"neither", plain, &other, "4700", 0},
    };
    for (const auto &k : cases) {
        connectorchild_t *cc = connector_getdummychild(k.c);
        cc->au = k.au;
        vbuf_t *src = vbuf_createbuf("4700");
        // Reset for each case, so that a 1 left by an earlier case cannot be mistaken for the
        // result of this call.
        int forced = 0;
        EXPECT_EQ(connector_formatsource(cc, src, QAP_MSGTYPE_NORMAL, &forced), 0) << k.what;
        EXPECT_EQ(text(src), k.expected) << k.what;
        EXPECT_EQ(forced, k.forced) << k.what;
        // The accounts live on this test's stack, so the child must let go of them before TearDown
        // releases the connectors.
        cc->au = nullptr;
        vbuf_destroy(src);
    }
}

// The cases fix the order of precedence: a forced setting, then the entry's own option, then the
// automatic choice, then the configured default. The automatic choice applies to the source only,
// so the destination "12345" keeps its default 2 and 8 even on AUTO.
TEST_F(ConnectorAddrTest, AutomaticTonNpi)
{
    auto fill = [](connconf_t *d) {
        // The initialiser holds TON, NPI and address in that order. The index is a sum of three
        // constants: forced or default, source or destination, in or out.
        d->addressinfo[CONN_ADDR_DEFAULT + CONN_ADDR_SOURCE + CONN_ADDR_OUT] = {1, 1, nullptr};
        d->addressinfo[CONN_ADDR_DEFAULT + CONN_ADDR_DEST + CONN_ADDR_OUT] = {2, 8, nullptr};
    };
    connector_t *autotype = make("AUTO", fill, CONN_F_AUTOMATICTONNPI);
    connector_t *plain = make("PLAIN", fill);
    connector_t *forced = make("FORCED", [&](connconf_t *d) {
        fill(d);
        d->addressinfo[CONN_ADDR_FORCED + CONN_ADDR_SOURCE + CONN_ADDR_OUT] = {4, 9, nullptr};
    }, CONN_F_AUTOMATICTONNPI);
    struct {
        connector_t *c;
        int sourcedest;
        const char *addr;
        // -1 means that the entry carries no TON option of its own.
        int entry_ton;
        int ton, npi;
    } cases[] = {
        {autotype, ADDR_SOURCE, "12345", -1, 3, 0},
        {autotype, ADDR_SOURCE, "+4712345678", -1, 1, 1},
        {autotype, ADDR_SOURCE, "Zorv", -1, 5, 0},
        {autotype, ADDR_SOURCE, "Zorv", 2, 2, 0},
        {autotype, ADDR_DEST, "12345", -1, 2, 8},
        {plain, ADDR_SOURCE, "12345", -1, 1, 1},
        {forced, ADDR_SOURCE, "Zorv", 2, 4, 9},
    };
    for (const auto &k : cases) {
        QE *qe = qe_create();
        // Only the TON is stored, never the NPI, so the two are settled separately: "Zorv" with an
        // entry TON of 2 gives 2 from the entry but 0 from the automatic choice.
        if (k.entry_ton >= 0)
            qe_option_addint(qe, k.sourcedest == ADDR_SOURCE ? QAP_OPTION_SOURCEADDRTON
                                                             : QAP_OPTION_DESTADDRTON,
                             k.entry_ton);
        EXPECT_EQ(connector_getaddrton(k.c, qe, k.sourcedest, ADDR_OUT, k.addr), k.ton)
            << connector_name(k.c) << " " << k.addr;
        EXPECT_EQ(connector_getaddrnpi(k.c, qe, k.sourcedest, ADDR_OUT, k.addr), k.npi)
            << connector_name(k.c) << " " << k.addr;
        qe_free(qe);
    }
    // These kinds are not TON values: "12345" is kind 6 here, yet gets TON 3 above. The limit lies
    // between five and six digits, a leading plus is accepted, a letter gives 5, and an empty
    // address counts as a short one.
    struct {
        const char *addr;
        int type;
    } kinds[] = {{"12345", 6}, {"123456", 0}, {"+1234", 6}, {"12a", 5}, {"", 6}};
    for (const auto &k : kinds)
        EXPECT_EQ(connector_automatictype(k.addr, (int)strlen(k.addr)), k.type) << k.addr;
}

TEST_F(ConnectorAddrTest, StoredTonOnReception)
{
    connector_t *c = make("IN", [](connconf_t *d) {
        d->addressinfo[CONN_ADDR_FORCED + CONN_ADDR_DEST + CONN_ADDR_IN] = {1, -1, nullptr};
        d->addressinfo[CONN_ADDR_DEFAULT + CONN_ADDR_SOURCE + CONN_ADDR_IN] = {2, 8, nullptr};
    });
    // The forced 1 replaces a received 5, a received 5 beats the default 2, and -1, meaning no
    // value, falls back to that default.
    struct {
        int sourcedest, value;
        const char *ton;
    } cases[] = {
        {ADDR_DEST, 5, "1"},    // forced
        {ADDR_SOURCE, 5, "5"},  // the value
        {ADDR_SOURCE, -1, "2"}, // the default
    };
    for (const auto &k : cases) {
        QE *qe = qe_create();
        connector_setaddrton(c, qe, k.sourcedest, ADDR_IN, k.value);
        EXPECT_EQ(option(qe, k.sourcedest == ADDR_DEST ? QAP_OPTION_DESTADDRTON
                                                       : QAP_OPTION_SOURCEADDRTON),
                  k.ton);
        qe_free(qe);
    }
    // nothing configured and no value: nothing stored
    connector_t *none = make("NONE", [](connconf_t *) {});
    QE *qe = qe_create();
    connector_setaddrnpi(none, qe, ADDR_SOURCE, ADDR_IN, -1);
    EXPECT_EQ(option(qe, QAP_OPTION_SOURCEADDRNPI), "<none>");
    qe_free(qe);
}

// The masqueraded source of a sent message comes back as the destination
// of the answer and is restored; only the part after the prefix changes.
TEST_F(ConnectorAddrTest, MasqueradeRoundTrip)
{
    // With a prefix length of 3, "4712345678" splits into "471", which stays, and "2345678", which
    // becomes "M8765432".
    connector_t *c = make("MASQ", [](connconf_t *d) {
        d->masqkey = xstrdup("abcde");
        d->prefixlength = 3;
    });
    // The receiving connector needs the same key and prefix length, or it would cut the address at
    // another place and not restore it.
    connector_t *in = make("MASQIN", [](connconf_t *d) {
        d->masqkey = xstrdup("abcde");
        d->prefixlength = 3;
    });
    connectorchild_t *cc = connector_getdummychild(c);
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "4712345678");
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4699");
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    ASSERT_EQ(connector_getaddresses(cc, qe, &src, &dst), 0);
    EXPECT_EQ(text(&src), "471M8765432");
    EXPECT_EQ(text(&dst), "4699");
    qe_free(qe);

    QE *answer = qe_create();
    // src, still holding the masqueraded text after its entry was freed, is now passed as the
    // destination. The restored address is stored as the destination and the received form is kept
    // beside it as the original one.
    EXPECT_EQ(connector_setaddresses(connector_getdummychild(in), answer, "4699", src.ptr,
                                     nullptr),
              0);
    EXPECT_EQ(option(answer, QAP_OPTION_DESTADDR), "4712345678");
    EXPECT_EQ(option(answer, QAP_OPTION_ORIGDESTADDR), "471M8765432");
    qe_free(answer);

    // a transformation that fails keeps the address
    vbuf_t *bad = vbuf_createbuf("471X123");
    // After the prefix comes "X123", which lacks the leading M, so __wrap_demasquerade returns -2
    // and the buffer must be left as it was.
    qe_unmasq(in, bad);
    EXPECT_EQ(text(bad), "471X123");
    vbuf_destroy(bad);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
}

TEST_F(ConnectorAddrTest, EmptyDestinations)
{
    connector_t *c = make("C", [](connconf_t *) {});
    connectorchild_t *cc = connector_getdummychild(c);
    // Expected results for an empty destination, 8 being the refusal. A normal message is refused
    // both ways, subtype 131 may be sent without one, modify and login are refused on reception
    // only, and query and delete pass both ways.
    struct {
        int msgtype, subtype;
        int reception, sending;
    } cases[] = {
        {QAP_MSGTYPE_NORMAL, 0, 8, 8},   {QAP_MSGTYPE_NORMAL, 131, 8, 0},
        {QAP_MSGTYPE_QUERY, 0, 0, 0},    {QAP_MSGTYPE_DELETE, 0, 0, 0},
        {QAP_MSGTYPE_MODIFY, 0, 8, 0},   {QAP_MSGTYPE_LOGIN, 0, 8, 0},
    };
    for (const auto &k : cases) {
        QE *qe = qe_create();
        qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, k.msgtype);
        if (k.subtype)
            qe_option_addint(qe, QAP_OPTION_MSGSUBTYPE, k.subtype);
        EXPECT_EQ(connector_setaddresses(cc, qe, "123", "", nullptr), k.reception) << k.msgtype;
        vbuf_t dst;
        vbuf_init0(&dst);
        EXPECT_EQ(connector_getaddresses(cc, qe, nullptr, &dst), k.sending) << k.msgtype;
        vbuf_freeptr(&dst);
        qe_free(qe);
    }
    // the lists refuse: 9 for a source, 8 for a destination, each logged
    neighbours().answer("security_docheck", 3);
    QE *qe = qe_create();
    EXPECT_EQ(connector_setaddresses(cc, qe, "123", "456", nullptr), 9);
    // With a destination present, the 8 below comes from the list check and not from the rule
    // about empty destinations.
    qe_option_add(qe, QAP_OPTION_DESTADDR, "456");
    vbuf_t dst;
    vbuf_init0(&dst);
    EXPECT_EQ(connector_getaddresses(cc, qe, nullptr, &dst), 8);
    vbuf_freeptr(&dst);
    qe_free(qe);
}

TEST_F(ConnectorAddrTest, AlphanumericOriginator)
{
    // The first octet counts the half-octets in use, not the characters: seven characters of 7
    // bits are 49 bits, rounded up to 13 half-octets, or 0D. "hello" has 35 bits, hence 09. The
    // packed septets follow in hex.
    struct {
        const char *addr;
        const char *expected;
    } cases[] = {
        {"ABCDEFG", "0D41E19058341E01"},
        {"hello", "09E8329BFD06"},
        {"", "00"},
    };
    for (const auto &k : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        // Text already in the buffer shows that the encoder appends to it and does not overwrite
        // it.
        vbuf_append(&out, ">");
        encode_alphanumeric_address(k.addr, &out);
        EXPECT_EQ(text(&out), std::string(">") + k.expected) << k.addr;
        vbuf_freeptr(&out);
    }
}

} // namespace
