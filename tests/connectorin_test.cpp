// zorv-real: connectorin
// zorv-wrap: flood_isok connector_plugin_route accessuser_getau accessuser_release
// zorv-wrap: connector_addqe_and_log
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "avl-pellan.h"
#include "connector.h"
#include "connectorgroup.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "currentconf.h"
#include "list.h"
#include "ll.h"
#include "memory.h"
#include "message.h"
#include "mutex.h"
#include "neighbours.h"
#include "proxy.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"
#include "wap.h"
#include "wbxmlcheck.h"
#include "testutil.h"

// Must stand before the include: pcre2.h uses it to map generic names such as pcre2_compile to the
// 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

using zorvtest::neighbours;

namespace {

// answers of the wrapped neighbours
std::atomic<int> flood_answer{0};
// Any value but 0 makes the plugin double refuse with that code, before plugin_target is looked
// at.
std::atomic<int> plugin_error{0};
std::string plugin_target; // set before the calls, read by them
// Owns the accounts put into it; TearDown frees them. The map has no lock, so it must be filled
// before threads start that look users up.
std::map<std::string, accessuser_t *> accounts;

// what the enqueue was handed: the target's name per entry
std::mutex handed_lock;
// Guarded by handed_lock while entries are handed over. An entry without a target is noted as
// "<orphan>", which keeps it apart from one that was refused and never got here.
std::vector<std::string> handed;
std::atomic<int> stored_removals{0};

// Installed as the db_remove hook, it counts how often the stored copy of an entry is dropped,
// which is how the tests see that a refusal leaves nothing behind in the store.
void count_removal(QE *, void *)
{
    stored_removals++;
}

} // namespace

extern "C" {

// 0 lets the entry pass; another value is the refusal code, which reception returns to its caller.
int __wrap_flood_isok(connectorchild_t *, QE *, time_t)
{
    return flood_answer;
}

// Has three outcomes: an error code with no target is a refusal, a name is the plugin's choice,
// and null without an error leaves the decision to the later routing steps. The name is handed out
// as a copy on the heap, so plugin_target itself is never given away.
char *__wrap_connector_plugin_route(connectorchild_t *, QE *, int *errorcode)
{
    if (plugin_error) {
        *errorcode = plugin_error;
        return nullptr;
    }
    return plugin_target.empty() ? nullptr : xstrdup(plugin_target.c_str());
}

// A null name is looked up as an empty one. The result is the pointer held in accounts, with no
// reference counted, which is why the release below has nothing to do.
accessuser_t *__wrap_accessuser_getau(connectorchild_t *, const char *name)
{
    auto it = accounts.find(name ? name : "");
    return it == accounts.end() ? nullptr : it->second;
}

void __wrap_accessuser_release(connectorchild_t *, accessuser_t *) {}

// The enqueue: records where the entry went and takes it.
int __wrap_connector_addqe_and_log(connectorchild_t *, connector_t *target, QE *qe, int,
                                   qeid_t *id)
{
    {
        std::lock_guard<std::mutex> g(handed_lock);
        handed.push_back(target ? connector_name(target) : "<orphan>");
    }
    // A fixed id lets a test see that the id given at the enqueue reaches the caller of reception.
    // The pointer may be null when the caller wants no id.
    if (id) {
        id->i = 42;
        snprintf(id->s, sizeof id->s, "id-42");
    }
    // The entry is consumed here, so no test may touch it after a successful hand-over. Admitted
    // entries leave stored_removals at 0, where refused stored ones bring it to 1.
    qe_free0(qe); // queued: the stored copy stays
    return 0;
}

} // extern "C"

namespace {

std::string opt(const QE *qe, int key)
{
    const char *p = qe_option_get(qe, key);
    return p ? p : "<none>";
}

// Builds an account by hand with the fields the routing needs: user, route and lock; the rest is
// zero. A null route gives a user without a route of its own. It has to be released with
// account_free.
accessuser_t *account(const char *name, const char *route)
{
    accessuser_t *au = (accessuser_t *)zorv_calloc(1, sizeof *au);
    au->user = xstrdup(name);
    au->route = route ? xstrdup(route) : nullptr;
    au->lock = mutex_create_spinlock2("test");
    return au;
}

void account_free(accessuser_t *au)
{
    zorv_free(au->user);
    zorv_free(au->route);
    mutex_destroy(au->lock);
    zorv_free(au);
}

// Runs the real reception code between doubles: flood filter, plugin, accounts and enqueue are the
// wrapped functions above, other neighbours answer through neighbours(). SetUp puts all of these
// back to letting entries pass, so a test sets just the refusal it is about.
class InTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }

    void SetUp() override
    {
        neighbours().reset();
        // Has to follow the reset, which forgets the answers set before. An answer of 0 means that
        // the report store takes no more, and messages wanting a report would be refused with 17.
        neighbours().answer("dlr_allow_new", 1);
        connector_init();
        connector_totalqueuesize_init();
        flood_answer = 0;
        plugin_error = 0;
        plugin_target.clear();
        handed.clear();
        stored_removals = 0;
        qe_hooks_t h{};
        h.db_remove = count_removal;
        qe_set_hooks(&h);
    }

    void TearDown() override
    {
        // The hook goes first, so that entries still queued on a connector are not counted as
        // removals while the connectors are released.
        qe_set_hooks(nullptr);
        for (auto &a : accounts)
            account_free(a.second);
        accounts.clear();
        connectorgroups_cleanup();
        zorvtest::release_connectors();
    }

    // Fills the draft configuration between begin and publish, so the connector's instance is
    // created with the settings already in force. The result is the instance; its connector is
    // reached through it.
    template <class F> connectorchild_t *make(const char *name, F fill, protocol_t p = PROTOCOL_YXE)
    {
        connector_t *c = connector_create(name);
        c->type = CONNECTOR_TYPE_INCOMING;
        c->protocol = p;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        fill(d);
        connector_conf_publish(c);
        return connector_createchild(c);
    }
    connectorchild_t *make(const char *name, protocol_t p = PROTOCOL_YXE)
    {
        return make(name, [](connconf_t *) {}, p);
    }

    // Marked as already stored, so refusing it has to remove the stored copy as well, which
    // stored_removals then shows.
    static QE *stored_entry()
    {
        QE *qe = qe_create();
        qe->flags |= QE_FLAG_STORED_TC;
        qe_option_add(qe, QAP_OPTION_DESTADDR, "4799");
        return qe;
    }
};

// A default applies just when the message says nothing: a request of 0 stays 0 and its DLR option
// disappears. A forced value of 7 replaces a request of 5 or a missing one, while a request of 1
// stays 1. The option is rewritten to agree with the returned value.
TEST_F(InTest, ReportRequestOfReceivedMessages)
{
    connectorchild_t *forced = make("F", [](connconf_t *d) { d->force_dlr_in = 7; });
    connectorchild_t *dflt = make("D", [](connconf_t *d) {
        d->force_dlr_in = -1;
        d->default_dlr_in = 1;
    });
    struct {
        connectorchild_t *cc;
        int request; // -1: none
        int expected;
        const char *option; // DLR afterwards
    } cases[] = {
        {forced, 1, 1, "1"},        {forced, 5, 7, "7"}, {forced, -1, 7, "7"},
        {dflt, -1, 1, "1"},         {dflt, 0, 0, "<none>"}, {dflt, 3, 3, "3"},
    };
    for (const auto &k : cases) {
        QE *qe = qe_create();
        if (k.request >= 0)
            qe_option_addint(qe, QAP_OPTION_DLR, k.request);
        EXPECT_EQ(connector_should_create_dlr(k.cc, qe), k.expected)
            << connector_name(k.cc->connector) << " " << k.request;
        EXPECT_EQ(opt(qe, QAP_OPTION_DLR), k.option);
        qe_free(qe);
    }
    // a relayed session asks for nothing
    ASSERT_NE(forced->proxyinfo, nullptr);
    // The flag turns a request of 1, which this connector honoured above, into 0. It is cleared
    // again afterwards.
    forced->proxyinfo->flags = 0x8;
    EXPECT_EQ(connector_should_create_dlr2(forced, 1), 0);
    forced->proxyinfo->flags = 0;
}

// Each case sets up one refusal and checks all its traces: the code returned, the stored copy
// removed once, nothing handed to the enqueue, the id cleared and nothing charged. Admitted cases
// show the opposite in all five.
TEST_F(InTest, AdmissionRefusalsInOrder)
{
    connectorchild_t *cc = make("IN", [](connconf_t *d) {
        d->destport_in = 2948;
        d->default_dlr_in = 0;
        d->force_dlr_in = -1;
    });
    make("OUT");
    enum Setup { NONE, PROXY_ENDING, STORE_FULL, FLOOD, VP0, NOVP, ROUTE_REFUSED };
    struct {
        const char *what;
        Setup setup;
        int msgtype, dlr;
        int rc;
        // A refused entry loses its stored copy here; an admitted one keeps it, as the enqueue has
        // taken it over.
        int removals; // removals of the stored copy
        int routed;
    } cases[] = {
        {"proxied session ending", PROXY_ENDING, 1, 1, 10, 1, 0},
        {"report store full (before the flood filter)", STORE_FULL, 1, 1, 17, 1, 0},
        {"report store full, a report wants none", STORE_FULL, 5, 1, 0, 0, 1},
        {"flood filter", FLOOD, 1, 0, 8, 1, 0},
        {"validity over", VP0, 1, 0, 19, 1, 0},
        {"no validity passes", NOVP, 1, 0, 0, 0, 1},
        {"the route decision's refusal", ROUTE_REFUSED, 1, 0, 33, 1, 0},
    };
    for (const auto &k : cases) {
        neighbours().reset();
        neighbours().answer("dlr_allow_new", k.setup == STORE_FULL ? 0 : 1);
        // In the case with code 17 the flood filter would refuse too, with 8. Getting 17 therefore
        // proves that the report store is asked first.
        flood_answer = k.setup == FLOOD || k.rc == 17 ? 8 : 0;
        plugin_error = k.setup == ROUTE_REFUSED ? 33 : 0;
        stored_removals = 0;
        handed.clear();
        // The instance is shared by the cases, so the flag is written for each of them and does
        // not leak from the first into the rest.
        cc->proxyinfo->flags = k.setup == PROXY_ENDING ? 0x80 : 0;
        QE *qe = stored_entry();
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, k.msgtype);
        qe_option_add(qe, QAP_OPTION_ROUTE, "OUT");
        if (k.dlr)
            qe_option_addint(qe, QAP_OPTION_DLR, k.dlr);
        // A validity of 0 is over at once, while a missing one sets no limit; the two must not be
        // mixed up by reading the absent option as 0.
        if (k.setup == VP0)
            qe_option_addint(qe, QAP_OPTION_VP, 0);
        qeid_t id{};
        // Starts with a value that neither outcome gives, so the check sees both writes: 42 on
        // success and 0 on refusal.
        id.i = 99;
        EXPECT_EQ(connector_handle_received(cc, qe, &id), k.rc) << k.what;
        EXPECT_EQ(stored_removals.load(), k.removals) << k.what;
        EXPECT_EQ((int)handed.size(), k.routed) << k.what;
        EXPECT_EQ(id.i, k.rc == 0 ? 42 : 0) << k.what;
        EXPECT_EQ(neighbours().count("access_charge"), k.rc == 0 ? 1 : 0) << k.what;
    }

    // what an admitted entry carries on: the forced port, its wanted report
    neighbours().answer("dlr_allow_new", 1);
    flood_answer = 0;
    plugin_error = 0;
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_ROUTE, "OUT");
    qe_option_addint(qe, QAP_OPTION_DLR, 1);
    qe_option_addint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_HLR_LOOKUP);
    neighbours().reset();
    EXPECT_EQ(connector_handle_received(cc, qe, nullptr), 0);
    EXPECT_EQ(neighbours().count("access_charge"), 0) << "a look-up is not charged";
}

// With NOEXPIRE set, a validity of -5 no longer refuses the entry, where 0 was refused with 19
// under the default configuration.
TEST_F(InTest, ValidityWithNoExpire)
{
    connectorchild_t *cc = make("IN");
    make("OUT");
    zorvtest::CurrentConfig conf("NOEXPIRE=1\n");
    QE *qe = stored_entry();
    qe_option_add(qe, QAP_OPTION_ROUTE, "OUT");
    qe_option_addint(qe, QAP_OPTION_VP, -5);
    EXPECT_EQ(connector_handle_received(cc, qe, nullptr), 0);
    EXPECT_EQ(handed, std::vector<std::string>{"OUT"});
}

// Each case offers several routes at once, and the one expected shows which wins. For reports the
// order is the entry's ROUTE, the connector's ROUTEDLR, then the entry's ROUTEDLR. For other
// messages it is the plugin, the entry's ROUTE, the user's route, then the connector's own ROUTE.
TEST_F(InTest, RoutePrecedence)
{
    connectorchild_t *cc = make("IN", [](connconf_t *d) {
        qap_option_add(&d->oh_default, QAP_OPTION_ROUTEDLR, "DLRS");
        d->route = vbuf_createbuf("CONNROUTE");
    });
    connectorchild_t *bare = make("BARE");
    for (const char *n : {"DLRS", "MSG", "USER", "PLUG", "CONNROUTE", "LISTED", "CMR", "ONDLR"})
        make(n);
    connector_t *listed = connector_getbyname("LISTED");
    connector_t *cmr = connector_getbyname("CMR");
    enum Extra { NOTHING, USER, PLUGIN, PLUGIN_REFUSES, PLUGIN_UNKNOWN, LIST, CMR_FOUND };
    struct {
        const char *what;
        connectorchild_t *cc;
        int msgtype;
        const char *route, *routedlr; // entry options
        Extra extra;
        // With 0 the connector's own ROUTE is left out: the route list then yields LISTED on the
        // connector that with 1 goes to CONNROUTE.
        int flag;
        const char *target;
        int err;
    } cases[] = {
        {"report: entry ROUTE", cc, 5, "MSG", "ONDLR", NOTHING, 1, "MSG", 0},
        {"report: connector ROUTEDLR", cc, 5, nullptr, "ONDLR", NOTHING, 1, "DLRS", 0},
        {"report: entry ROUTEDLR", bare, 5, nullptr, "ONDLR", NOTHING, 1, "ONDLR", 0},
        {"report: unroutable", bare, 5, nullptr, nullptr, NOTHING, 1, "-", 0},
        {"plugin before the entry's route", cc, 1, "MSG", nullptr, PLUGIN, 1, "PLUG", 0},
        {"plugin refusal", cc, 1, "MSG", nullptr, PLUGIN_REFUSES, 1, "-", 33},
        {"plugin names nothing known", cc, 1, "MSG", nullptr, PLUGIN_UNKNOWN, 1, "-", 0},
        {"entry route before the user's", cc, 1, "MSG", nullptr, USER, 1, "MSG", 0},
        {"user route", cc, 1, nullptr, nullptr, USER, 1, "USER", 0},
        {"connector ROUTE", cc, 1, nullptr, nullptr, NOTHING, 1, "CONNROUTE", 0},
        {"route list without the flag", cc, 1, nullptr, nullptr, LIST, 0, "LISTED", 0},
        {"route list of a bare connector", bare, 1, nullptr, nullptr, LIST, 1, "LISTED", 0},
        {"concatenated parts follow earlier parts", bare, 1, nullptr, nullptr, CMR_FOUND, 1,
         "CMR", 0},
    };
    for (const auto &k : cases) {
        neighbours().reset();
        plugin_error = k.extra == PLUGIN_REFUSES ? 33 : 0;
        // A plugin that names an unknown connector ends the search: the entry's MSG is not tried
        // instead, and the code stays 0, which tells this from a refusal.
        plugin_target = k.extra == PLUGIN ? "PLUG" : k.extra == PLUGIN_UNKNOWN ? "NOWHERE" : "";
        if (k.extra == LIST)
            neighbours().answer("routelist_route", (intptr_t)listed);
        if (k.extra == CMR_FOUND)
            neighbours().answer("cmr_route", (intptr_t)cmr);
        accessuser_t *au = k.extra == USER ? account("u", "USER") : nullptr;
        // Set directly on the instance, as after a login. It must be cleared before the account is
        // freed, because the instance lives on into the next cases.
        k.cc->au = au;
        QE *qe = qe_create();
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, k.msgtype);
        if (k.route)
            qe_option_add(qe, QAP_OPTION_ROUTE, k.route);
        if (k.routedlr)
            qe_option_add(qe, QAP_OPTION_ROUTEDLR, k.routedlr);
        int err = 0;
        connector_t *t = connector_xroute2(k.cc, qe, k.flag, &err);
        EXPECT_EQ(t ? connector_name(t) : "-", std::string(k.target)) << k.what;
        EXPECT_EQ(err, k.err) << k.what;
        // The user's route is noted in AUROUTE even when the entry's own ROUTE wins, as in the
        // case that ends at MSG.
        if (k.extra == USER) {
            EXPECT_EQ(opt(qe, QAP_OPTION_AUROUTE), "USER") << k.what;
        }
        // The connector found for concatenated parts is written into the entry as its ROUTE, so
        // the choice stays with the entry.
        if (k.extra == CMR_FOUND) {
            EXPECT_EQ(opt(qe, QAP_OPTION_ROUTE), "CMR") << k.what;
        }
        k.cc->au = nullptr;
        if (au)
            account_free(au);
        qe_free(qe);
    }
}

// The connectors form a chain in which A redirects to B and B to C, which makes a redirect
// followed too far visible as C.
TEST_F(InTest, LoopRedirectAndHandOver)
{
    connectorchild_t *route = make("LOOP", PROTOCOL_ROUTE);
    connectorchild_t *in = make("IN");
    make("A", [](connconf_t *d) { d->redirect = xstrdup("B"); });
    make("B", [](connconf_t *d) { d->redirect = xstrdup("C"); });
    make("C");

    // a ROUTE connector whose route sends the entry back to itself
    QE *qe = stored_entry();
    qe_option_add(qe, QAP_OPTION_ROUTE, "LOOP");
    // Handing the entry back to the ROUTE connector would route it again without end, so it is
    // refused before the enqueue. The entry counts as consumed: its stored copy is removed and a
    // report is sent.
    EXPECT_EQ(connector_doroute2(route, qe, 1, nullptr), CONNECTOR_RC_NO_ROUTE);
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(stored_removals.load(), 1);
    EXPECT_EQ(neighbours().count("dlr_send"), 1) << "the refused entry gets its report";

    // a redirect is followed one step only
    qe = qe_create();
    qe_option_add(qe, QAP_OPTION_ROUTE, "A");
    qeid_t id{};
    EXPECT_EQ(connector_doroute2(in, qe, 1, &id), 0);
    EXPECT_EQ(handed, std::vector<std::string>{"B"});
    EXPECT_STREQ(id.s, "id-42");

    // an unknown target goes on to the enqueue, which keeps it as orphan
    handed.clear();
    qe = qe_create();
    qe_option_add(qe, QAP_OPTION_ROUTE, "NOWHERE");
    EXPECT_EQ(connector_doroute2(in, qe, 1, nullptr), 0);
    EXPECT_EQ(handed, std::vector<std::string>{"<orphan>"});

    // a closing target: xroute gives none
    connector_setflags(connector_getbyname("C"), 1, CONN_F2_CLOSING);
    qe = qe_create();
    qe_option_add(qe, QAP_OPTION_ROUTE, "B");
    // B redirects to C, but a closing connector takes no entries, so the redirect is not followed
    // and B itself stays the target.
    EXPECT_STREQ(connector_name(connector_xroute(in, qe, 1)), "B") << "C is closing";
    qe_free(qe);
}

// Both threads route through one connector and therefore share its dummy instance. The user comes
// from the USERNAME of the entry; were it kept in the shared instance meanwhile, an entry of u1
// could come out at R2. The loop of 500 gives the two threads time to overlap.
TEST_F(InTest, ReroutesOfTwoUsersThroughOneConnector)
{
    connectorchild_t *cc = make("SHARED");
    make("R1");
    make("R2");
    accounts["u1"] = account("u1", "R1");
    accounts["u2"] = account("u2", "R2");
    std::atomic<int> wrong{0};
    auto work = [&](const char *user, const char *expected) {
        for (int i = 0; i < 500; i++) {
            QE *qe = qe_create();
            qe_option_add(qe, QAP_OPTION_USERNAME, user);
            connector_t *t = connector_route2(cc->connector, qe, 1);
            if (!t || strcmp(connector_name(t), expected) != 0)
                wrong++;
            qe_free(qe);
        }
        // Done in the thread itself, after its last use of a connector pointer.
        connector_pins_drop();
    };
    std::thread a(work, "u1", "R1"), b(work, "u2", "R2");
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(connector_getdummychild(cc->connector)->au, nullptr)
        << "the dummy instance's user slot is never written";
}

// The limit is exceeded from the first entry above it: 100 queued with a limit of 100 still
// passes, 101 does not. A connector with the ignore flag is let through at 101 as well.
TEST_F(InTest, TotalQueueLimit)
{
    connectorchild_t *cc = make("OUT");
    connectorchild_t *ignoring = make("IGN");
    connector_setflags(ignoring->connector, 0, CONN_F_IGNOREMAXTOTALQUEUESIZE);
    zorvtest::CurrentConfig conf("MAXTOTALQUEUESIZE=100\n");
    for (int i = 0; i < 100; i++)
        connector_addqe(cc->connector, qe_create());
    EXPECT_EQ(connectors_totalqueuesizeexceeded(cc->connector, nullptr), 0) << "exactly 100";
    connector_addqe(cc->connector, qe_create());
    // Stands between the 101st entry and the second question, so that the answer cannot rest on a
    // total kept from the first.
    connector_totalqueuesize_reset();
    EXPECT_EQ(connectors_totalqueuesizeexceeded(cc->connector, nullptr), 1) << "101";
    EXPECT_EQ(connectors_totalqueuesizeexceeded(ignoring->connector, nullptr), 0);
}

// A new entry takes its fields from three places: the connector's name, the address and user of
// the session, and the configured defaults for validity, priority and further options. It gets its
// id once, on creation.
TEST_F(InTest, ReceivedEntry)
{
    connectorchild_t *cc = make("IN", [](connconf_t *d) {
        d->default_vp = 3600;
        d->qpriority = 5;
        qap_option_add(&d->oh_default, QAP_OPTION_ORIGIN, "web");
    });
    cc->remoteip = xstrdup("127.0.0.1");
    // The instance's user name is guarded by userlock, so even a test that runs alone writes it
    // under the lock.
    mutex_lock(cc->userlock);
    cc->username = xstrdup("alice");
    mutex_unlock(cc->userlock);
    QE *qe = connector_createqe(cc);
    EXPECT_EQ(opt(qe, QAP_OPTION_CONNECTOR), "IN");
    EXPECT_EQ(opt(qe, QAP_OPTION_REMOTEIP), "127.0.0.1");
    EXPECT_EQ(opt(qe, QAP_OPTION_USERNAME), "alice");
    EXPECT_EQ(opt(qe, QAP_OPTION_VP), "3600");
    EXPECT_EQ(opt(qe, QAP_OPTION_QPRIORITY), "5");
    EXPECT_EQ(opt(qe, QAP_OPTION_ORIGIN), "web");
    EXPECT_NE(qe->udh, nullptr);
    EXPECT_NE(opt(qe, QAP_OPTION_STARTSECS), "<none>");
    EXPECT_EQ(neighbours().count("qe_db_getid"), 1);
    qe_free(qe);
    // Without an instance there is nothing to take defaults from, and the entry has no CONNECTOR
    // and no header buffer; code that reads udh has to allow for null.
    qe = connector_createqe(nullptr);
    EXPECT_EQ(opt(qe, QAP_OPTION_CONNECTOR), "<none>");
    EXPECT_EQ(qe->udh, nullptr);
    qe_free(qe);
}

} // namespace

namespace {

// Cuts the headers off a push PDU. Two bytes, transaction id and PDU type, are skipped, then the
// header length is read, which moves p past the length itself. With a length of 3 held in one byte
// the body starts at offset 2 + 1 + 3 = 6. The PDU must be well formed, as nothing is checked
// against its end.
std::string body_of_push(const std::string &pdu)
{
    const unsigned char *p = (const unsigned char *)pdu.data() + 2;
    uint32_t hl = wap_decode_varint(&p);
    p += hl;
    return std::string((const char *)p, (const char *)pdu.data() + pdu.size());
}

TEST_F(InTest, AutomaticWapPush)
{
    connectorchild_t *cc = make("WAP", [](connconf_t *d) {
        static const char pattern[] = "(\\s|^)(https?://[\\S]+)";
        // The same pattern is compiled twice, once for single bytes and once in UTF mode, as the
        // configuration holds one compiled form for each kind of text.
        for (auto [code, options] : {std::pair{&d->wap_regexp_in, (uint32_t)0},
                                     std::pair{&d->wap_regexp_in_utf8, (uint32_t)PCRE2_UTF}}) {
            int error = 0;
            PCRE2_SIZE offset = 0;
            *code = pcre2_compile((PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED, options, &error,
                                  &offset, nullptr);
        }
    });
    std::string ucs2;
    // Puts a zero byte before each character, which for ASCII is UCS-2 with the high byte first.
    for (char ch : std::string("go http://example.net/p"))
        ucs2 += std::string(1, '\0') + ch;
    // The address becomes the link and what surrounds it becomes the visible text: "see", the
    // address and "now" give "see now". A text that is nothing but the address shows the address
    // itself.
    struct {
        const char *what;
        int charcode, msgtype;
        std::string text;
        const char *xml; // "" when the text stays as it is
    } cases[] = {
        {"text around the address", 32, 1, "see https://example.com/offer now",
         "<si><indication href=\"https://example.com/offer\">[see now]</indication></si>"},
        {"an address alone", 32, 1, "http://example.org/a",
         "<si><indication href=\"http://example.org/a\">[http://example.org/a]</indication></si>"},
        {"UCS-2 text", 4, 1, ucs2,
         "<si><indication href=\"http://example.net/p\">[go]</indication></si>"},
        {"no address", 32, 1, "see ftp://example.com now", ""},
        {"address inside a word", 32, 1, "xhttp://example.com", ""},
        {"a report is left alone", 32, 5, "see https://example.com/offer now", ""},
    };
    for (const auto &k : cases) {
        QE *qe = qe_create();
        qe_option_addint(qe, QAP_OPTION_CHARCODE, k.charcode);
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, k.msgtype);
        // Added with its length, because the UCS-2 text contains zero bytes and would end at the
        // first one as a C string.
        qe_option_add2(qe, QAP_OPTION_MESSAGE, k.text.data(), (int)k.text.size());
        connector_autowap(cc, qe);
        const char *m = nullptr;
        int len = 0;
        qe_get_message(qe, &m, &len);
        std::string message(m ? m : "", len);
        if (!*k.xml) {
            EXPECT_EQ(message, k.text) << k.what;
            EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0), k.msgtype) << k.what;
        } else {
            EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0), QAP_MSGTYPE_WAPPUSH) << k.what;
            // The text has been replaced by a binary push, so the character code must change along
            // with the message type.
            EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_CHARCODE, 0), 2) << k.what;
            EXPECT_EQ(zorvtest::xml_shape(zorvtest::wbxml2xml(body_of_push(message))), k.xml)
                << k.what;
        }
        qe_free(qe);
    }
}

} // namespace

namespace {

// Takes flat messages through the whole reception and then looks at the conversion alone. The
// entry is made from the message here and was never stored, so a refusal has no stored copy to
// remove, unlike in the tests with stored_entry.
TEST_F(InTest, FlatMessageReception)
{
    connectorchild_t *strict = make("STRICT");
    connector_setflags(strict->connector, 0, CONN_F_REJECT_EMPTY);
    make("OUT");
    enum Bad { GOOD, NO_CREDIT, EMPTY, BAD_HEADER, TOTAL };
    struct {
        const char *what;
        Bad bad;
        int rc;
    } cases[] = {
        {"accepted", GOOD, 0},
        {"no credit", NO_CREDIT, 16},
        {"empty text refused", EMPTY, 11},
        {"header that does not parse", BAD_HEADER, 15},
        {"total queue limit", TOTAL, 17},
    };
    // The two entries stay queued for all cases; they matter in the last one alone, where a limit
    // is configured.
    for (int i = 0; i < 2; i++) // above a limit of 1
        connector_addqe(connector_getbyname("OUT"), qe_create());
    for (const auto &k : cases) {
        neighbours().reset();
        neighbours().answer("dlr_allow_new", 1);
        neighbours().answer("access_checkcredit_for_pdus", k.bad == NO_CREDIT ? 16 : 0);
        // Lives for one round of the loop, so the limit of 1 is in force for its own case and gone
        // before the next configuration is used.
        std::unique_ptr<zorvtest::CurrentConfig> limit;
        if (k.bad == TOTAL)
            limit = std::make_unique<zorvtest::CurrentConfig>("MAXTOTALQUEUESIZE=1\n");
        // Has to follow the change of configuration, so that the check counts the queues anew
        // under the limit of this case.
        connector_totalqueuesize_reset();
        handed.clear();
        stored_removals = 0;
        message_t *m = message_create();
        vbuf_append(&m->sourceaddr, "4711");
        vbuf_append(&m->destaddr, "4799");
        if (k.bad != EMPTY)
            vbuf_append(&m->message, "hello");
        // The first byte announces nine more bytes but two follow, so the header would run past
        // its end.
        if (k.bad == BAD_HEADER)
            vbuf_append2(&m->udh, "\x09\x00\x03", 3); // longer than it is
        m->charcode = 3;
        qap_option_addint(&m->oh, QAP_OPTION_DESTPORT, 2948);
        qap_option_add(&m->oh, QAP_OPTION_MSGTYPE, "5"); // a system keyword: dropped
        qeid_t id{};
        EXPECT_EQ(connector_handle_message(strict, m, &id), k.rc) << k.what;
        EXPECT_EQ(stored_removals.load(), 0) << k.what << ": never stored";
        // The connector has no route and the message cannot bring one, so the accepted entry
        // arrives at the enqueue without a target.
        EXPECT_EQ(handed, k.rc == 0 ? std::vector<std::string>{"<orphan>"} : std::vector<std::string>{})
            << k.what;
        // The message stays the caller's, whether it was accepted or refused.
        message_free(m);
    }
    // what the entry carries
    message_t *m = message_create();
    vbuf_append(&m->sourceaddr, "4711");
    vbuf_append(&m->destaddr, "4799");
    vbuf_append(&m->message, "hello");
    m->charcode = 3;
    qap_option_add(&m->oh, QAP_OPTION_DESTPORT, "2948");
    qap_option_add(&m->oh, QAP_OPTION_MSGTYPE, "5");
    qap_option_add(&m->oh, QAP_OPTION_ROUTE, "OUT"); // system as well
    qap_option_add(&m->oh, QAP_OPTION_DESTSUBADDRESS, "77");
    int rc = -1;
    // Converts without admitting or enqueuing, because the enqueue double frees what it gets and
    // would leave no entry to look at. The result belongs to the caller.
    QE *qe = connector_message_to_qe(strict, m, nullptr, &rc);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_DESTPORT, -1), 2948);
    EXPECT_EQ(opt(qe, QAP_OPTION_DESTSUBADDRESS), "77");
    EXPECT_EQ(opt(qe, QAP_OPTION_ROUTE), "<none>") << "system keywords stay out";
    // The default of 1 stands in for an absent option, so a result of 5 would mean that the sender
    // had chosen the message type.
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_MSGTYPE, 1), 1) << "system keywords stay out";
    EXPECT_EQ(opt(qe, QAP_OPTION_CONNECTOR), "STRICT");
    qe_free(qe);
    message_free(m);
}

} // namespace

namespace {

// The model names the fields that the words of a text fill in turn, and the last field takes the
// rest: with KEYWORD DESTADDR the text "VOTE 4711 yes" gives VOTE and "4711 yes". The message
// itself keeps its full text.
TEST_F(InTest, KeywordParse)
{
    // The literal is split because a hex escape runs on over following hex digits, and a, b and c
    // are such digits. The length is given as 3 + 3 = 6 bytes.
    const std::string mmsbytes("\x8C\x80\x98" "abc", 6);
    struct {
        const char *what;
        const char *model; // PARSEMESSAGE; nullptr: none
        int msgtype, charcode;
        std::string text;
        // For the MMS the keyword comes from the subject, since its body is binary: "VOTE 1" gives
        // VOTE, while body and character code stay untouched.
        const char *subject;
        const char *keyword, *destaddr;
        std::string message;
        // Filling the MESSAGE field turns 32 into 3, whereas the model without that field leaves
        // the code at 32.
        int charcode_after;
    } cases[] = {
        {"fields of a text", "KEYWORD DESTADDR", 1, 32, "VOTE 4711 yes", nullptr, "VOTE",
         "4711 yes", "VOTE 4711 yes", 32},
        {"a parsed text is Latin-1", "KEYWORD MESSAGE", 1, 32, "INFO more", nullptr, "INFO",
         "<none>", "INFO more", 3},
        {"an MMS keeps its bytes", "KEYWORD MESSAGE", 7, 2, mmsbytes, "VOTE 1", "VOTE", "<none>",
         mmsbytes, 2},
        {"no model", nullptr, 1, 3, "VOTE 4711", nullptr, "<none>", "<none>", "VOTE 4711", 3},
    };
    for (const auto &k : cases) {
        // The model belongs to the connector, so each case gets a connector of its own, named by
        // its index: P0, P1 and so on.
        std::string name = std::string("P") + std::to_string(&k - cases);
        const char *model = k.model;
        connectorchild_t *cc = make(name.c_str(), [model](connconf_t *d) {
            d->parsemessage = model ? xstrdup(model) : nullptr;
        });
        QE *qe = qe_create();
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, k.msgtype);
        qe_option_addint(qe, QAP_OPTION_CHARCODE, k.charcode);
        qe_option_add2(qe, QAP_OPTION_MESSAGE, k.text.data(), (int)k.text.size());
        if (k.subject)
            qe_option_add(qe, QAP_OPTION_SUBJECT, k.subject);
        connector_parse_message(cc, qe);
        EXPECT_EQ(opt(qe, QAP_OPTION_KEYWORD), k.keyword) << k.what;
        EXPECT_EQ(opt(qe, QAP_OPTION_DESTADDR), k.destaddr) << k.what;
        const char *m = nullptr;
        int len = 0;
        qe_get_message(qe, &m, &len);
        EXPECT_EQ(std::string(m ? m : "", len), k.message) << k.what;
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_CHARCODE, 0), k.charcode_after) << k.what;
        qe_free(qe);
    }
}

} // namespace
