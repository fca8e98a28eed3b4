// External-process plugins against the stand-in server program: thread
// start and the function mask, the CALL request's members, and the reply
// applied to the response, the entry and the report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector.h"
#include "connectorgroup.h"
#include "dllout.h"
#include "dlrtype.h"
#include "message.h"
#include "gsm.h"
#include "currentconf.h"
#include "db.h"
#include "dynconf3.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "mutex.h"
#include "plugin-vrp.h"
#include "plugin.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "vbuf.h"
#include "vrp-client.h"
#include "vrp.h"
#include "vrpwire.h"

namespace {

using zorvtest::TempDir;
using zorvtest::hex;
using zorvtest::unhex;
using zorvtest::vrp_encoded;

// A reply goes into the case file as hex digits, so that no byte of the encoded record can end the
// line early.
std::string reply_line(vrp_data_t *d) { return "reply " + hex(vrp_encoded(d)) + "\n"; }

// The password holds characters that have a meaning in URLs and format strings, so an equal text
// on the server's side shows that it travelled unaltered.
const char kPassword[] = "pa/s@:%w";
const char kDbPassword[] = "db-s3cr3t";
// the configuration text of the database profile "main"
const std::string kDbSection = std::string("DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=3307\n"
                                           "DBNAME=zdb\nUSERNAME=dbuser\nPASSWORD=") +
                               kDbPassword + "\n>\n";

// The database profiles of the current configuration, made without
// connecting, and gone again at the end of the scope.
class DbProfiles {
public:
    // Needs a current configuration that already holds the "main" section, so a test declares its
    // CurrentConfig before this object. The profiles outlive the dynconf3_t they were made from:
    // "main" is looked up after the discard.
    DbProfiles()
    {
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", nullptr);
        dynconf3_t *s = dynconf3_new();
        EXPECT_NE(s, nullptr);
        if (s) {
            EXPECT_EQ(db_createall(s), 0);
            dynconf3_discard(s);
        }
        EXPECT_NE(db_findprofile("main"), nullptr);
    }
    // Takes things down in the reverse of the constructor's order: the profiles first, then the
    // registrars they were made through.
    ~DbProfiles()
    {
        db_destroy();
        db_clear_registrars();
    }
    // The profiles are global, so a copy's destructor would take them away while the first object
    // is still in scope.
    DbProfiles(const DbProfiles &) = delete;
    DbProfiles &operator=(const DbProfiles &) = delete;
};

// "dbprofile" as a server receives it: every connection text, the
// password included
void expect_dbprofile(const vrp_named_value_t *m)
{
    // A failed ASSERT leaves only this helper, not the test that called it; the caller goes on to
    // its next line.
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->valuetype, VRP_TYPE_MAP);
    // The port is expected as text, "3307", like the other members, although it is a number in
    // meaning.
    const std::pair<const char *, const char *> want[] = {
        {"dbname", "zdb"}, {"host", "127.0.0.1"}, {"port", "3307"},
        {"username", "dbuser"}, {"password", kDbPassword}};
    for (const auto &w : want) {
        const vrp_named_value_t *v = vrp_named_value_find(&m->values, w.first);
        ASSERT_NE(v, nullptr) << w.first;
        EXPECT_STREQ(v->strvalue.ptr, w.second) << w.first;
    }
    // The section sets no socket, and an unset text is left out of the map instead of being sent
    // empty.
    EXPECT_EQ(vrp_named_value_find(&m->values, "socket"), nullptr);
}

// Gives each test a log, the connector C1 with one instance, and a plugin that start() builds and
// stop() takes down. The server program is steered by the case file and writes what it sees to the
// same path with ".rec" added. That record grows through the whole test, over several servers, so
// indexes into it count from the test's first server.
class PluginVrpTest : public ::testing::Test {
protected:
    TempDir logdir, dir;
    std::unique_ptr<zorvtest::LogService> log;
    connector_t *conn = nullptr;
    connectorchild_t *cc = nullptr;
    http_pluginconfig_t *config = nullptr;
    pluginthread_t thread{};
    std::string file;

    void SetUp() override
    {
        zorvtest::register_lists_and_options();
        log = std::make_unique<zorvtest::LogService>(logdir.path());
        connector_init();
        conn = connector_create("C1");
        conn->type = CONNECTOR_TYPE_OUTGOING;
        // Options are added between begin and publish, and the connector is published before it is
        // added and gets its instance.
        connector_conf_begin(conn);
        connector_option_add(conn, QAP_OPTION_USERNAME, "user1");
        connector_option_add(conn, QAP_OPTION_PASSWORD, kPassword);
        connector_conf_publish(conn);
        connector_add(conn);
        cc = connector_createchild(conn);
        file = dir.file("plugin.pl");
    }
    // The server is ended while the connectors and the log are still there; the log goes last
    // because the steps before it may write to it.
    void TearDown() override
    {
        stop();
        zorvtest::release_connectors();
        log.reset();
    }
    // a plugin named "vp" whose server follows the case file lines
    bool start(const std::string &lines, int flags = 0)
    {
        // The case file has to be in place before the server is started, as the server takes its
        // mask, greeting and replies from it.
        zorvtest::write_file(file, lines);
        auto *q = (http_pluginqueue_t *)zorv_calloc(1, sizeof(http_pluginqueue_t));
        q->name = xstrdup("vp");
        q->flags = flags;
        config = (http_pluginconfig_t *)zorv_calloc(1, sizeof(http_pluginconfig_t));
        config->queue = q;
        config->filename = xstrdup(file.c_str());
        config->configstr = xstrdup("the config");
        config->loglevel = 6;
        // This succeeds even for a server that will refuse its greeting; such a failure shows only
        // in the null result of the thread start below.
        EXPECT_EQ(plugin_vrp_init(config, ZORV_VRPSERVER), 0);
        EXPECT_EQ(config->lang, HTTP_PLUGIN_LANG_VRP);
        thread.config = config;
        thread.threadlocal = plugin_vrp_thread_start(nullptr, config);
        return thread.threadlocal != nullptr;
    }
    // Can be called at any time: without a configuration it does nothing, so TearDown can follow a
    // test that has already stopped its plugin. After a refused server the thread-local passed on
    // is null.
    void stop()
    {
        if (!config)
            return;
        plugin_vrp_thread_stop(thread.threadlocal);
        thread.threadlocal = nullptr;
        zorv_free(config->queue->name);
        zorv_free(config->queue);
        zorv_free(config->vrp_server);
        zorv_free(config->filename);
        zorv_free(config->configstr);
        zorv_free(config);
        config = nullptr;
    }
    // Reads the record from its beginning on every call, so the result holds earlier requests
    // again. Lines of other kinds, such as "pid ", are passed over, and a record that does not
    // exist yet gives an empty vector. The caller frees the result with free_all().
    std::vector<vrp_data_t *> requests()
    {
        std::vector<vrp_data_t *> out;
        std::ifstream in(file + ".rec");
        std::string l;
        while (std::getline(in, l))
            if (l.rfind("req ", 0) == 0) {
                std::string b = unhex(l.substr(4));
                out.push_back(vrp_deserialize((const unsigned char *)b.data(), b.size()));
            }
        return out;
    }
    // Emptying the vector as well lets the tests assign to it again without keeping pointers to
    // freed records.
    static void free_all(std::vector<vrp_data_t *> &v)
    {
        for (auto *d : v)
            vrp_data_free(d);
        v.clear();
    }
    // one hook call; the response is the caller's
    pluginresponse_t *call(int function, QE *qe = nullptr, connectorchild_t *on = nullptr,
                           dlrinfo_t *dlr = nullptr, int *rc = nullptr)
    {
        pluginrequest_t req;
        pluginrequest_init(&req);
        req.function = function;
        // The entry, the instance and the report are only lent to the request: the tests go on
        // using them, and free them, after the request has been cleared.
        req.qe = qe;
        req.cc = on;
        req.dlrinfo = dlr;
        // The response is made before the call and returned even when the call fails, so a test
        // can check that a failure left it untouched.
        pluginresponse_t *resp = pluginresponse_create();
        int r = plugin_make_call_vrp(&thread, &req, resp);
        if (rc)
            *rc = r;
        pluginrequest_clear(&req);
        return resp;
    }
};

TEST_F(PluginVrpTest, MaskDecidesFunctionsAndCreateConfig)
{
    // Bit n of the mask stands for function n, so 4, which is 1 << 2, switches on before_send
    // alone.
    ASSERT_TRUE(start("mask 4\n"));
    for (int n = 1; n < DLL_FUNCNO_LAST; n++)
        EXPECT_EQ(config->functions[n], n == 2 ? 1 : 0) << n;
    // Without the create_config bit the start sends no request at all; the first one recorded is
    // the call below.
    auto reqs = requests();
    EXPECT_TRUE(reqs.empty());
    free_all(reqs);
    pluginresponse_free(call(PLUGIN_FUNC_BEFORE_SEND));
    reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]->cmd, VRP_CMD_CALL);
    EXPECT_STREQ(reqs[0]->function_name.ptr, "before_send");
    free_all(reqs);
    stop();

    // Bits 2 and 9 make 4 + 512 = 516, and bit 9 is what makes the start send the configuration
    // text.
    ASSERT_TRUE(start("mask " + std::to_string((1 << 2) | (1 << 9)) + "\n"));
    reqs = requests();
    // The record still begins with the first server's requests, so only the last one is looked at.
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs.back()->cmd, VRP_CMD_CALL_CREATE_CONFIG);
    EXPECT_STREQ(reqs.back()->plugin_arg.ptr, "the config");
    free_all(reqs);
}

TEST_F(PluginVrpTest, ServerThatCannotStartGivesNoThreadLocal)
{
    EXPECT_FALSE(start("greet 1 7\n"));
    int rc = 0;
    // The thread-local is null here. The call has to report that with -1 and leave the response's
    // result at 0.
    pluginresponse_t *r = call(PLUGIN_FUNC_BEFORE_SEND, nullptr, nullptr, nullptr, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(r->result, 0);
    pluginresponse_free(r);
    // the refused server was ended and reaped, not left behind
    std::ifstream in(file + ".rec");
    std::string l;
    int pid = 0;
    while (std::getline(in, l))
        if (l.rfind("pid ", 0) == 0)
            pid = atoi(l.c_str() + 4);
    // Needed before the check below: kill() with pid 0 addresses the caller's own process group
    // and would succeed.
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
    // was not waited for still exists, so a failure here shows that it was reaped too.
    EXPECT_NE(kill(pid, 0), 0);
}

// "connectors" and "groups" at most once per wall-clock second: with the
// first of two calls in one second, and again in the next second.
TEST_F(PluginVrpTest, ConnectorsAndGroupsAtMostOnceASecond)
{
    connectorgroup_t *g = connectorgroup_get_new("G1");
    connectorgroup_add(g, conn, 4);
    // The group is unlocked only once its member is in; the calls below have to read it.
    mutex_unlock(g->lock);
    ASSERT_TRUE(start("mask 6\n"));
    // Waits for the clock to change, so that the next two calls have nearly a whole second to
    // themselves. Started at 10.9, they could fall into seconds 10 and 11, and the second would
    // rightly carry the lists again.
    time_t s = time(nullptr);
    ASSERT_TRUE(zorvtest::eventually([&] { return time(nullptr) != s; }, std::chrono::seconds(3)));
    pluginresponse_free(call(PLUGIN_FUNC_BEFORE_SEND));
    pluginresponse_free(call(PLUGIN_FUNC_BEFORE_SEND));
    // More than a full second, so the third call falls into a later second wherever in its second
    // the first one was.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    pluginresponse_free(call(PLUGIN_FUNC_AFTER_SEND));
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    // A pointer to the member lets the same three checks run on both lists.
    const struct {
        const char *member;
        pbuf_t *vrp_data_t::*list;
        const char *entry;
    } members[] = {{"connectors", &vrp_data_t::connectors, "C1"},
                   {"groups", &vrp_data_t::groups, "G1"}};
    for (const auto &m : members) {
        SCOPED_TRACE(m.member);
        EXPECT_NE(vrp_named_value_find(reqs[0]->*m.list, m.entry), nullptr);
        // Within the same second the list is absent, not present and empty.
        EXPECT_EQ(reqs[1]->*m.list, nullptr);
        EXPECT_NE(vrp_named_value_find(reqs[2]->*m.list, m.entry), nullptr);
    }
    // the group's member with its weight
    vrp_named_value_t *g1 = vrp_named_value_find(reqs[0]->groups, "G1");
    ASSERT_NE(g1, nullptr);
    vrp_named_value_t *c1 = vrp_named_value_find(&g1->values, "C1");
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(vrp_named_value_get_int(vrp_named_value_find(&c1->values, "weight"), 0), 4);
    free_all(reqs);
    // The plugin is stopped before the groups go, and the groups go before TearDown releases the
    // connector that is a member of one.
    stop();
    connectorgroups_cleanup();
}

TEST_F(PluginVrpTest, RequestMembers)
{
    zorvtest::CurrentConfig current(kDbSection);
    DbProfiles profiles;
    // a new configuration of the connector starts from the reset values
    connconf_t *d = connector_conf_begin(conn);
    connector_option_add(conn, QAP_OPTION_USERNAME, "user1");
    connector_option_add(conn, QAP_OPTION_PASSWORD, kPassword);
    d->dbprofile_name = xstrdup("main");
    d->maxqueuesize = 50;
    // Here -1 means that there is no soft limit, and the request then leaves the member out, as
    // checked below.
    d->maxqueuesize_soft = -1;
    connector_conf_publish(conn);
    ASSERT_TRUE(start("mask 6\n"));
    // each connector with its queue size and the limits it has
    pluginresponse_free(call(PLUGIN_FUNC_BEFORE_SEND));
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    vrp_named_value_t *c1 = vrp_named_value_find(reqs[0]->connectors, "C1");
    ASSERT_NE(c1, nullptr);
    vrp_named_value_t *size = vrp_named_value_find(&c1->values, "queuesize");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->valuetype, VRP_TYPE_INT64);
    EXPECT_EQ(size->int64value, 0);
    // The default of -1 differs from the limit, so a missing member fails the check too.
    EXPECT_EQ(vrp_named_value_get_int(vrp_named_value_find(&c1->values, "maxqueuesize"), -1), 50);
    EXPECT_EQ(vrp_named_value_find(&c1->values, "maxqueuesize_soft"), nullptr); // none set
    free_all(reqs);

    // tpdu only with GENERATE_TPDU, an entry and an instance; the connector
    // with its password on the wire, and never in the log
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4612345");
    qe_option_add(qe, QAP_OPTION_MESSAGE, "hello");
    pluginresponse_free(call(PLUGIN_FUNC_BEFORE_SEND, qe, cc));
    stop();
    // The flag 1 is what asks for the tpdu. The first server ran with flags 0, so the same call
    // can be compared with and without it.
    ASSERT_TRUE(start("mask 6\n", 1));
    pluginresponse_free(call(PLUGIN_FUNC_BEFORE_SEND, qe, cc));
    pluginresponse_free(call(PLUGIN_FUNC_BEFORE_SEND, qe, nullptr));
    reqs = requests();
    // In order: 0 the call without an entry, 1 the call with entry and instance but no flag, 2 the
    // first server's EXIT, 3 the same call with the flag, 4 the call with the flag but no
    // instance. Only 3 meets all the conditions for a tpdu.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[1]->tpdu.len, 0u);
    EXPECT_EQ(reqs[2]->cmd, VRP_CMD_EXIT); // the first server's stop
    EXPECT_GT(reqs[3]->tpdu.len, 0u);
    // strspn() gives the length of the leading run of upper-case hex digits; the terminator has to
    // follow directly, so no other character is in the text.
    EXPECT_EQ(reqs[3]->tpdu.ptr[strspn(reqs[3]->tpdu.ptr, "0123456789ABCDEF")], '\0');
    EXPECT_EQ(reqs[4]->tpdu.len, 0u);
    vrp_named_value_t *pw = vrp_named_value_find(reqs[1]->connector, "password");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->strvalue.ptr, kPassword);
    EXPECT_STREQ(vrp_named_value_find(reqs[1]->connector, "name")->strvalue.ptr, "C1");
    expect_dbprofile(vrp_named_value_find(reqs[1]->connector, "dbprofile"));
    EXPECT_EQ(vrp_named_value_find(reqs[4]->connector, "dbprofile"), nullptr); // no instance
    EXPECT_STREQ(vrp_named_value_find(reqs[1]->qe_server, "DESTADDR")->strvalue.ptr, "4612345");
    free_all(reqs);
    qe_free(qe);
    // The log has to be flushed before the file is read, or lines still on their way would be
    // missed and the searches for the passwords would prove nothing.
    logserver_flush();
    std::string text = zorvtest::read_file(log->path("vrp.vp"));
    // Shows that requests were logged at all; without it, the absence of the passwords would also
    // hold for an empty log.
    EXPECT_NE(text.find("Sending: "), std::string::npos) << text;
    EXPECT_NE(text.find("\"dbprofile\": { "), std::string::npos) << text;
    EXPECT_NE(text.find("\"password\": \"***\""), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(kDbPassword), std::string::npos) << text;
}

TEST_F(PluginVrpTest, ReplyApplied)
{
    // Four replies, which the server gives out in the order of the case file, one for each call:
    // the full one to before_dlr, then the three others to the before_send calls. A call added
    // between them would shift the rest.
    vrp_data_t *full = vrp_data_create(VRP_CMD_CALL_RESP);
    full->result = 17;
    full->error_code = 3;
    vbuf_append(&full->error_message, "no");
    vbuf_append(&full->route, "R2");
    vbuf_append(&full->route_data, "rd");
    // Sent as four bytes, "01" and two zero bytes; the report has to end up with a length of 2.
    vrp_append_string(&full->dlrinfo, "mnc", -1, "01\0\0", 4);
    // A number is accepted for a text member and stored as its digits, "240".
    vrp_append_int(&full->dlrinfo, "mcc", -1, 240);
    vrp_data_t *dest = vrp_data_create(VRP_CMD_CALL_RESP);
    // The key is in lower case here and in upper case in the next reply; both spellings name the
    // option.
    vrp_append_string(&dest->qe_server, "destaddr", -1, "4699", -1);
    vrp_data_t *refused = vrp_data_create(VRP_CMD_CALL_RESP);
    refused->status = 1;
    refused->result = 5;
    vrp_append_string(&refused->qe_server, "DESTADDR", -1, "1", -1);
    vrp_data_t *custom = vrp_data_create(VRP_CMD_CALL_RESP);
    vrp_append_string(&custom->qe_server, "0x3e8", -1, "thousand", -1);
    vrp_append_string(&custom->qe_server, "PASSWORD", -1, "set", -1); // not settable
    vrp_named_value_t *arr = vrp_named_value_create_array("EXTRA_DESTADDR", -1);
    pbuf_append(&arr->values, vrp_named_value_create_string(nullptr, "a1", -1));
    pbuf_append(&arr->values, vrp_named_value_create_string(nullptr, "a2", -1));
    vrp_append_pair(&custom->qe_server, arr);
    ASSERT_TRUE(start("mask 6\n" + reply_line(full) + reply_line(dest) + reply_line(refused) +
                      reply_line(custom)));

    QE *qe = qe_create();
    for (auto [k, v] : {std::pair<int, const char *>{QAP_OPTION_SOURCEADDR, "111"},
                        {QAP_OPTION_DESTADDR, "222"}, {QAP_OPTION_MESSAGE, "text"}})
        qe_option_add(qe, k, v);
    dlrinfo_t dlr{};
    // The report is on the stack, so its buffers are set up by hand here and released by the
    // matching loop at the end.
    for (vbuf_t *v : {&dlr.mnc, &dlr.mcc, &dlr.msc, &dlr.imsi, &dlr.service_type,
                      &dlr.sourceaddr, &dlr.destaddr})
        vbuf_init0(v);
    // The mask 6 covers functions 1 and 2 but not before_dlr, which is 8. The call goes out all
    // the same, because call() enters plugin_make_call_vrp directly and the mask is not applied
    // there.
    pluginresponse_t *r = call(PLUGIN_FUNC_BEFORE_DLR, nullptr, nullptr, &dlr);
    EXPECT_EQ(r->result, 17);
    EXPECT_EQ(r->errorcode, 3);
    EXPECT_STREQ(r->errormessage, "no");
    EXPECT_STREQ(r->route, "R2");
    EXPECT_STREQ(r->route_data.ptr, "rd");
    EXPECT_EQ(dlr.mnc.len, 2u);
    EXPECT_STREQ(dlr.mnc.ptr, "01");
    EXPECT_STREQ(dlr.mcc.ptr, "240");
    // Freeing the response leaves the route to the caller, so the test releases it and clears the
    // pointer first.
    zorv_free(r->route);
    r->route = nullptr;
    pluginresponse_free(r);

    // a "qe" of only the destination leaves no other user option
    pluginresponse_free(call(PLUGIN_FUNC_BEFORE_SEND, qe));
    EXPECT_STREQ(qe_option_get(qe, QAP_OPTION_DESTADDR), "4699");
    EXPECT_EQ(qe_option_get(qe, QAP_OPTION_SOURCEADDR), nullptr);
    EXPECT_EQ(qe_option_get(qe, QAP_OPTION_MESSAGE), nullptr);

    // status 1: nothing applied, although result is set
    r = call(PLUGIN_FUNC_BEFORE_SEND, qe);
    // The refused reply carries result 5 and the destination "1"; neither arrives, and the entry
    // keeps the "4699" of the reply before.
    EXPECT_EQ(r->result, 0);
    EXPECT_STREQ(qe_option_get(qe, QAP_OPTION_DESTADDR), "4699");
    pluginresponse_free(r);

    // a hexadecimal key above the keywords becomes a custom option; arrays
    // store each element; keys a user may not set are skipped
    pluginresponse_free(call(PLUGIN_FUNC_BEFORE_SEND, qe));
    std::vector<std::string> customs, extras;
    qe_foreach_keyed_option(qe, QAP_OPTION_CUSTOM_OPTION,
                            [](qap_option_t *o, void *arg) {
                                // The stored text begins with a length byte, so it is taken with
                                // its length and not as a plain C string.
                                int len = 0;
                                const char *v = qap_option_get2(o, &len);
                                ((std::vector<std::string> *)arg)->emplace_back(v, len);
                            },
                            &customs);
    qe_foreach_keyed_option(qe, QAP_OPTION_EXTRA_DESTADDR,
                            [](qap_option_t *o, void *arg) {
                                ((std::vector<std::string> *)arg)->emplace_back(qap_option_get(o));
                            },
                            &extras);
    // A custom option is stored as the key's length, the key and the value: 5, "0x3e8",
    // "thousand". The first byte is a literal of its own because a hex escape would otherwise
    // swallow the "0" that follows it.
    EXPECT_EQ(customs, std::vector<std::string>{std::string("\x05") + "0x3e8thousand"});
    EXPECT_EQ(extras, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(qe_option_get(qe, QAP_OPTION_PASSWORD), nullptr);
    qe_free(qe);
    for (vbuf_t *v : {&dlr.mnc, &dlr.mcc, &dlr.msc, &dlr.imsi, &dlr.service_type,
                      &dlr.sourceaddr, &dlr.destaddr})
        vbuf_freeptr(v);
}

TEST_F(PluginVrpTest, ScriptDriverOpenInitAndFree)
{
    // outside a refresh the current configuration names PERL_SERVER
    zorvtest::CurrentConfig current(std::string("PERL_SERVER=") + ZORV_VRPSERVER + "\n" +
                                    kDbSection);
    DbProfiles profiles;
    // Lists the process ids in the order the servers were started, the refused one included, so
    // back() is the newest.
    auto pids = [&] {
        std::vector<int> out;
        std::ifstream in(file + ".rec");
        std::string l;
        while (std::getline(in, l))
            if (l.rfind("pid ", 0) == 0)
                out.push_back(atoi(l.c_str() + 4));
        return out;
    };

    // a refused greeting: not ready, and the server does not stay behind
    zorvtest::write_file(file, "greet 1 7\n");
    connector_conf_begin(conn);
    // Opening gives 1 for success and 0 for failure, unlike the init and free below, where 0 is
    // success. The draft of a failed open is abandoned, not published.
    EXPECT_EQ(dll_vrp_open(conn, file.c_str(), "libcfg"), 0);
    connector_conf_abandon(conn);
    ASSERT_EQ(pids().size(), 1u);
    EXPECT_NE(kill(pids()[0], 0), 0);

    zorvtest::write_file(file, "mask " + std::to_string((1 << 26) | (1 << 27) | (1 << 28)) + "\n");
    connconf_t *d = connector_conf_begin(conn);
    ASSERT_EQ(dll_vrp_open(conn, file.c_str(), "libcfg"), 1);
    ASSERT_NE(d->protodriver, nullptr);
    // Bits 26 to 28 of the mask have to set exactly these three entries; the loop checks the
    // others for stray ones.
    for (int n = 1; n <= 39; n++)
        EXPECT_EQ(d->protodriver->funcexists[n], n >= 26 && n <= 28 ? 1 : 0) << n;
    EXPECT_EQ(d->protodriver->init, dll_vrp_init);
    EXPECT_EQ(d->protodriver->func_free, dll_vrp_free);
    ASSERT_NE(d->perlinfo, nullptr);
    EXPECT_EQ(d->perlinfo->lang, HTTP_PLUGIN_LANG_VRP);
    // The text given at open is kept here and reaches the server only later, as the plugin_arg of
    // DRIVER_INIT.
    EXPECT_STREQ(d->perlinfo->configstr, "libcfg");
    // the open's server was only asked for its mask
    auto opened = pids();
    ASSERT_EQ(opened.size(), 2u);
    // This server is already gone when the open returns, so the instance below needs one of its
    // own.
    EXPECT_NE(kill(opened[1], 0), 0);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u); // EXIT to the refused server, then to this one
    EXPECT_EQ(reqs[0]->cmd, VRP_CMD_EXIT);
    EXPECT_EQ(reqs[1]->cmd, VRP_CMD_EXIT);
    free_all(reqs);
    // The draft is still open after dll_vrp_open, so the profile can be set on it directly; it
    // takes effect with the publish.
    d->dbprofile_name = xstrdup("main");
    connector_conf_publish(conn);

    // an instance has its own server, told DRIVER_INIT, ended at free
    EXPECT_EQ(dll_vrp_init(cc), 0);
    ASSERT_NE(cc->driverinfo, nullptr);
    EXPECT_EQ(pids().size(), 3u);
    EXPECT_EQ(dll_vrp_free(cc), 0);
    EXPECT_EQ(cc->driverinfo, nullptr);
    EXPECT_NE(kill(pids().back(), 0), 0);
    reqs = requests();
    // The two EXITs from the opens are followed by this instance's DRIVER_INIT and EXIT.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[2]->cmd, VRP_CMD_CALL_DRIVER_INIT);
    EXPECT_STREQ(reqs[2]->plugin_arg.ptr, "libcfg");
    EXPECT_STREQ(vrp_named_value_find(reqs[2]->connector, "name")->strvalue.ptr, "C1");
    // the connector's profile, on its own and within "connector"
    expect_dbprofile(reqs[2]->dbprofile);
    expect_dbprofile(vrp_named_value_find(reqs[2]->connector, "dbprofile"));
    EXPECT_EQ(reqs[3]->cmd, VRP_CMD_EXIT);
    free_all(reqs);
    EXPECT_EQ(dll_vrp_free(cc), 0); // nothing left to free
}

// A driver function through an instance's server: the request carries the
// function's name, the connector and the argument; every member of the
// reply's "args" lands in the argument, a receipt without its line end and
// a user name given as a map cleared; the reply's result is the status.
TEST_F(PluginVrpTest, ScriptDriverCallAppliesTheReply)
{
    zorvtest::CurrentConfig current(std::string("PERL_SERVER=") + ZORV_VRPSERVER + "\n");
    vrp_data_t *full = vrp_data_create(VRP_CMD_CALL_DLL_FUNC_RESP);
    full->result = 1;
    // The appending functions take the address of the list pointer, so that they can set it.
    pbuf_t **a = &full->args;
    vrp_append_int(a, "first", -1, 9); // ignored
    vrp_append_string(a, "receipt", -1, "ab12\r\n", -1);
    // A map is not a text, so the user name that the argument holds before the call has to be
    // cleared, not kept.
    vrp_named_value_t *user = vrp_named_value_create_map("username", -1);
    pbuf_append(&user->values, vrp_named_value_create_int("x", 1));
    vrp_append_pair(a, user);
    vrp_append_string(a, "password", -1, "pw", -1);
    vrp_append_string(a, "data", -1, "payload", -1);
    vrp_append_int(a, "error", -1, 404);
    vrp_append_int(a, "flags", -1, 6);
    vrp_append_int(a, "forceclose", -1, 1);
    vrp_append_string(a, "timeout", -1, "7", -1); // a text read as its number
    vrp_append_int(a, "smscop", -1, 2);
    vrp_append_int(a, "contenttype", -1, 3);
    vrp_append_int(a, "protocol", -1, 10);
    vrp_append_string(a, "errortext", -1, "bad", -1);
    vrp_append_string(a, "headers", -1, "X-A: b\r\n", -1);
    vrp_append_string(a, "urldata", -1, "?q=1", -1);
    vrp_named_value_t *msgs = vrp_named_value_create_array("messages", -1);
    vrp_named_value_t *m1 = vrp_named_value_create_map(nullptr, 0);
    pbuf_append(&m1->values, vrp_named_value_create_string("sourceaddr", "111", -1));
    pbuf_append(&m1->values, vrp_named_value_create_string("message", "hi", -1));
    pbuf_append(&msgs->values, m1);
    vrp_append_pair(a, msgs);
    vrp_named_value_t *dlrs = vrp_named_value_create_array("dlrs", -1);
    vrp_named_value_t *d1 = vrp_named_value_create_map(nullptr, 0);
    pbuf_append(&d1->values, vrp_named_value_create_string("receipt", "r-1", -1));
    pbuf_append(&d1->values, vrp_named_value_create_int("status", 2));
    pbuf_append(&dlrs->values, d1);
    vrp_append_pair(a, dlrs);
    // Only one reply is in the case file, so the second call below gets the server's own answer,
    // without "args" and with result 0.
    zorvtest::write_file(file, "mask " + std::to_string(1 << 28) + "\n" + reply_line(full));
    // a refresh builds the connector's options afresh beside the driver
    connector_conf_begin(conn);
    connector_option_add(conn, QAP_OPTION_PASSWORD, kPassword);
    ASSERT_EQ(dll_vrp_open(conn, file.c_str(), "libcfg"), 1);
    connector_conf_publish(conn);
    connector_set_loglevels(conn, 6, 6); // the instance's client writes what it sends
    ASSERT_EQ(dll_vrp_init(cc), 0);

    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    // The values set here differ from those in the reply (flags, 3 against 2, 5 against 404), so
    // each change seen after the call comes from the reply.
    arg->first = 1;
    arg->flags = DLL_ARG_HOLD;
    arg->smscop = 3;
    arg->error = 5;
    vbuf_append(arg->vbuf, "request-bytes");
    arg->username = xstrdup("before");
    message_t *out = message_create();
    vbuf_append(&out->destaddr, "4699");
    vbuf_append(&out->message, "text out");
    arg->message = out;
    EXPECT_EQ(dll_vrp_call(cc, DLL_FUNCNO_ENCODE_MESSAGE, arg), 1);
    // The reply said 9, but "first" goes only towards the server and keeps the caller's value.
    EXPECT_EQ(arg->first, 1);
    EXPECT_EQ(std::string(arg->receipt->ptr, arg->receipt->len), "ab12");
    EXPECT_EQ(arg->username, nullptr);
    EXPECT_STREQ(arg->password, "pw");
    EXPECT_EQ(std::string(arg->vbuf->ptr, arg->vbuf->len), "payload");
    EXPECT_EQ(arg->error, 404);
    EXPECT_EQ(arg->flags, 6);
    EXPECT_EQ(arg->forceclose, 1);
    // The reply gave the timeout as the text "7".
    EXPECT_EQ(arg->timeout, 7);
    EXPECT_EQ(arg->smscop, 2);
    EXPECT_EQ(arg->httpdata->contenttype, 3);
    EXPECT_EQ(arg->httpdata->protocol, 10);
    ASSERT_NE(arg->errortext, nullptr);
    EXPECT_STREQ(arg->errortext->ptr, "bad");
    EXPECT_STREQ(arg->httpdata->headers->ptr, "X-A: b\r\n");
    EXPECT_STREQ(arg->httpdata->urldata->ptr, "?q=1");
    ASSERT_EQ(pbuf_size(arg->messages), 1);
    EXPECT_STREQ(((message_t *)pbuf_getat(arg->messages, 0))->message.ptr, "hi");
    ASSERT_EQ(pbuf_size(arg->vrp_dlrs), 1);
    // The reply's "receipt" is kept in the report's keyword.
    EXPECT_STREQ(((dlrinfo_t *)pbuf_getat(arg->vrp_dlrs, 0))->keyword.ptr, "r-1");

    // a reply without "args" changes nothing and gives its result
    arg->first = 0;
    EXPECT_EQ(dll_vrp_call(cc, DLL_FUNCNO_ENCODE_MESSAGE, arg), 0);
    EXPECT_STREQ(arg->password, "pw");
    EXPECT_EQ(arg->error, 404);

    auto reqs = requests();
    // These pointers are borrowed from reqs: free_all(reqs) frees the records, and this vector is
    // not used after that.
    std::vector<vrp_data_t *> calls;
    for (auto *r : reqs)
        if (r->cmd == VRP_CMD_CALL_DLL_FUNC)
            calls.push_back(r);
    // The record also holds the EXIT of the open's server and this instance's DRIVER_INIT, hence
    // the selection by command.
    ASSERT_EQ(calls.size(), 2u);
    vrp_data_t *r = calls[0];
    EXPECT_STREQ(r->function_name.ptr, "driver_encodemessage");
    ASSERT_NE(vrp_named_value_find(r->connector, "password"), nullptr);
    EXPECT_STREQ(vrp_named_value_find(r->connector, "name")->strvalue.ptr, "C1");
    EXPECT_STREQ(vrp_named_value_find(r->connector, "password")->strvalue.ptr, kPassword);
    // The argument's error travels as "retcode" in the request, while the reply sets it through
    // "error". The default of -1 below matches none of the values, so a missing member fails.
    struct {
        const char *name;
        int64_t value;
    } numbers[] = {{"first", 1}, {"flags", DLL_ARG_HOLD}, {"smscop", 3}, {"retcode", 5}};
    for (const auto &n : numbers)
        EXPECT_EQ(vrp_named_value_get_int(vrp_named_value_find(r->args, n.name), -1), n.value)
            << n.name;
    ASSERT_NE(vrp_named_value_find(r->args, "data"), nullptr);
    EXPECT_STREQ(vrp_named_value_find(r->args, "data")->strvalue.ptr, "request-bytes");
    vrp_named_value_t *m = vrp_named_value_find(r->args, "message");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(vrp_named_value_find(&m->values, "destaddr")->strvalue.ptr, "4699");
    EXPECT_STREQ(vrp_named_value_find(&m->values, "message")->strvalue.ptr, "text out");
    // The status is sent although the test never set it; empty texts such as the source address
    // are left out.
    EXPECT_NE(vrp_named_value_find(&m->values, "status"), nullptr);
    EXPECT_EQ(vrp_named_value_find(&m->values, "sourceaddr"), nullptr); // empty: left out
    vrp_named_value_t *cs = vrp_named_value_find(r->args, "connectors");
    ASSERT_NE(cs, nullptr);
    EXPECT_NE(vrp_named_value_find(&cs->values, "C1"), nullptr);
    // the second call reads back the reply's data
    EXPECT_STREQ(vrp_named_value_find(calls[1]->args, "data")->strvalue.ptr, "payload");
    EXPECT_EQ(vrp_named_value_get_int(vrp_named_value_find(calls[1]->args, "first"), -1), 0);
    free_all(reqs);

    // the instance's server gone: no thread-local, status 2
    EXPECT_EQ(dll_vrp_free(cc), 0);
    // With no server left the call gives 2, which differs from both results seen above, 1 and 0.
    EXPECT_EQ(dll_vrp_call(cc, DLL_FUNCNO_ENCODE_MESSAGE, arg), 2);
    // The message was only lent to the argument. It is freed by its maker, and the pointer is
    // cleared so that freeing the argument does not meet it again.
    message_free(out);
    arg->message = nullptr;
    dll_encoder_arg_free(arg);

    // the password goes on the wire, never into the client's log
    logserver_flush();
    // The log of an instance's server is named after the connector, where a plugin's is named
    // after the plugin, as in vrp.vp.
    std::string text = zorvtest::read_file(log->path("vrp.C1"));
    EXPECT_NE(text.find("Sending: "), std::string::npos) << text;
    EXPECT_NE(text.find("\"password\": \"***\""), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

TEST_F(PluginVrpTest, GroupMembersWithTheirWeights)
{
    connectoritem_t a{3, conn};
    // The member lives on the stack, so the list must not free its elements.
    pbuf_t *members = pbuf_create(2, 8, PBUF_NOFREE);
    pbuf_append(members, &a);
    // The list starts out null and is made by the first group that has something to add; the size
    // of 1 below shows that "empty" added nothing.
    pbuf_t *list = nullptr;
    vrp_add_group("G1", members, &list);
    vrp_add_group("empty", nullptr, &list); // nothing to say: left out
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(pbuf_size(list), 1);
    vrp_named_value_t *g = vrp_named_value_find(list, "G1");
    ASSERT_NE(g, nullptr);
    vrp_named_value_t *m = vrp_named_value_find(&g->values, "C1");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(vrp_named_value_find(&m->values, "name")->strvalue.ptr, "C1");
    EXPECT_EQ(vrp_named_value_get_int(vrp_named_value_find(&m->values, "weight"), 0), 3);
    pbuf_free(list);
    pbuf_free(members);
}

// Gives the custom options of an entry as they are stored: a length byte, the key in hexadecimal,
// then the value. An entry without any gives an empty vector.
std::vector<std::string> custom_options(QE *qe)
{
    std::vector<std::string> out;
    qe_foreach_keyed_option(qe, QAP_OPTION_CUSTOM_OPTION,
                            [](qap_option_t *o, void *arg) {
                                int len = 0;
                                const char *v = qap_option_get2(o, &len);
                                ((std::vector<std::string> *)arg)->emplace_back(v, len);
                            },
                            &out);
    return out;
}

TEST_F(PluginVrpTest, UrlHandlerMessagesBecomeEntries)
{
    // The TPDU is made with the program's own encoder from a known entry, so the decoded texts can
    // be compared with what went in.
    QE *src = qe_create();
    qe_option_add(src, QAP_OPTION_DESTADDR, "4612345");
    qe_option_add(src, QAP_OPTION_MESSAGE, "hello");
    vbuf_t pdu;
    vbuf_init0(&pdu);
    vbuf_append(&pdu, "00"); // no service centre, as a modem prints it
    ASSERT_GT(gsm_encode_qe(&pdu, cc, src), 0);
    qe_free(src);

    vrp_named_value_t *messages = vrp_named_value_create_array("messages", -1);
    vrp_named_value_t *m1 = vrp_named_value_create_map(nullptr, 0);
    pbuf_append(&m1->values, vrp_named_value_create_string("tpdu", pdu.ptr, (int)pdu.len));
    // A decimal key becomes a custom option stored under its hexadecimal form: 950 is 3 * 256 + 11
    // * 16 + 6, or 0x3b6. The "len" member after it must not leave a custom option.
    pbuf_append(&m1->values, vrp_named_value_create_string("950", "mine", -1));
    pbuf_append(&m1->values, vrp_named_value_create_int("len", 5));
    pbuf_append(&m1->values, vrp_named_value_create_int("destaddr_ton", 1));
    vrp_named_value_t *m2 = vrp_named_value_create_map(nullptr, 0);
    pbuf_append(&m2->values, vrp_named_value_create_string("destaddr", "4699", -1));
    pbuf_append(&m2->values, vrp_named_value_create_int("sourceaddr_npi", 1));
    // Here 1000 is beyond the keys accepted, although the "qe" of a CALL reply takes 0x3e8, the
    // same number.
    pbuf_append(&m2->values, vrp_named_value_create_string("1000", "out of range", -1));
    pbuf_append(&m2->values, vrp_named_value_create_string("password", "not settable", -1));
    pbuf_append(&m2->values, vrp_named_value_create_string("nosuch", "y", -1));
    pbuf_append(&messages->values, m1);
    pbuf_append(&messages->values, m2);
    // The buffer goes before the decoding, which therefore works on the copy held by the "tpdu"
    // value.
    vbuf_freeptr(&pdu);

    // The list owns its entries and frees them with pbuf_free.
    pbuf_t *entries = pbuf_create(4, 8, [](void *q) { qe_free((QE *)q); });
    EXPECT_EQ(http_plugin_vrp_decode_qe(cc, messages, entries), 0);
    ASSERT_EQ(pbuf_size(entries), 2);
    QE *e1 = (QE *)pbuf_getat(entries, 0);
    QE *e2 = (QE *)pbuf_getat(entries, 1);
    ASSERT_NE(qe_option_get(e1, QAP_OPTION_MESSAGE), nullptr);
    EXPECT_STREQ(qe_option_get(e1, QAP_OPTION_MESSAGE), "hello");
    // The decoded number only has to contain the digits, so a prefix added on the way does not
    // matter.
    EXPECT_NE(std::string(qe_option_get(e1, QAP_OPTION_DESTADDR)).find("4612345"), std::string::npos);
    EXPECT_EQ(qe_option_getint(e1, QAP_OPTION_DESTADDRTON, -1), 1);
    EXPECT_EQ(custom_options(e1), std::vector<std::string>{std::string("\x05") + "0x3b6mine"});
    EXPECT_STREQ(qe_option_get(e2, QAP_OPTION_DESTADDR), "4699");
    EXPECT_EQ(qe_option_getint(e2, QAP_OPTION_SOURCEADDRNPI, -1), 1);
    EXPECT_EQ(qe_option_get(e2, QAP_OPTION_PASSWORD), nullptr);
    EXPECT_TRUE(custom_options(e2).empty());
    vrp_named_value_free(messages);

    // a TPDU that does not decode: 11, no entry, and the array stops there
    vrp_named_value_t *bad = vrp_named_value_create_array("messages", -1);
    vrp_named_value_t *b1 = vrp_named_value_create_map(nullptr, 0);
    pbuf_append(&b1->values, vrp_named_value_create_string("tpdu", "zz", -1));
    vrp_named_value_t *b2 = vrp_named_value_create_map(nullptr, 0);
    pbuf_append(&b2->values, vrp_named_value_create_string("destaddr", "1", -1));
    pbuf_append(&bad->values, b1);
    pbuf_append(&bad->values, b2);
    // The second map is valid and would give an entry by itself; the size stays at 2, because the
    // first one's error ends the decoding. Entries from the earlier call are kept.
    EXPECT_EQ(http_plugin_vrp_decode_qe(cc, bad, entries), 11);
    EXPECT_EQ(pbuf_size(entries), 2);
    vrp_named_value_free(bad);
    pbuf_free(entries);
}

TEST_F(PluginVrpTest, DriverMessagesAndReports)
{
    QE *src = qe_create();
    qe_option_add(src, QAP_OPTION_DESTADDR, "4612345");
    qe_option_add(src, QAP_OPTION_MESSAGE, "from the pdu");
    vbuf_t pdu;
    vbuf_init0(&pdu);
    vbuf_append(&pdu, "00");
    ASSERT_GT(gsm_encode_qe(&pdu, cc, src), 0);
    qe_free(src);

    vrp_named_value_t *outer = vrp_named_value_create_array("messages", -1);
    // The first message sits in an array within the array, so the decoder has to go down into
    // nested arrays to find it.
    vrp_named_value_t *inner = vrp_named_value_create_array(nullptr, 0);
    vrp_named_value_t *m1 = vrp_named_value_create_map(nullptr, 0);
    pbuf_append(&m1->values, vrp_named_value_create_string("tpdu", pdu.ptr, (int)pdu.len));
    // A member beside the TPDU fills in what the TPDU does not give: text and destination come
    // from the PDU, the source address from here.
    pbuf_append(&m1->values, vrp_named_value_create_string("sourceaddr", "111", -1));
    pbuf_append(&m1->values, vrp_named_value_create_int("950", 7));
    // Both keys are numbers, but 899 is below the range for custom options and has to be dropped,
    // while 950 is kept.
    pbuf_append(&m1->values, vrp_named_value_create_int("899", 7));
    // The status is given by its name and has to be turned back into the number.
    pbuf_append(&m1->values, vrp_named_value_create_string(
                                 "status", qap_getstatusstr(QAP_STATUS_DELIVERED), -1));
    pbuf_append(&m1->values, vrp_named_value_create_int("destaddr_ton", 1));
    vrp_named_value_t *m2 = vrp_named_value_create_map(nullptr, 0);
    pbuf_append(&m2->values, vrp_named_value_create_string("tpdu", "0011zz", -1));
    // A message text alone would be usable, yet the map gives no message, because its TPDU cannot
    // be decoded.
    pbuf_append(&m2->values, vrp_named_value_create_string("message", "dropped", -1));
    pbuf_append(&inner->values, m1);
    pbuf_append(&outer->values, inner);
    pbuf_append(&outer->values, m2);
    vbuf_freeptr(&pdu);
    pbuf_t *messages = pbuf_create(4, 8, message_free);
    http_plugin_vrp_decode_messages(cc, outer, messages);
    // Freed before the checks, so the decoded messages have to hold their own copies; the reports
    // below are checked in the same way.
    vrp_named_value_free(outer);
    ASSERT_EQ(pbuf_size(messages), 1); // the undecodable TPDU gives none
    auto *msg = (message_t *)pbuf_getat(messages, 0);
    EXPECT_STREQ(msg->message.ptr, "from the pdu");
    EXPECT_NE(std::string(msg->destaddr.ptr).find("4612345"), std::string::npos);
    EXPECT_STREQ(msg->sourceaddr.ptr, "111");
    EXPECT_EQ(msg->status, QAP_STATUS_DELIVERED);
    EXPECT_EQ((int)msg->destaddr_ton, 1);
    EXPECT_EQ(qap_oh_getint(&msg->oh, 950, -1), 7);
    EXPECT_EQ(qap_oh_getint(&msg->oh, 899, -1), -1);
    pbuf_free(messages);

    vrp_named_value_t *dlrs = vrp_named_value_create_array("dlrs", -1);
    vrp_named_value_t *d1 = vrp_named_value_create_map(nullptr, 0);
    pbuf_append(&d1->values, vrp_named_value_create_string("sourceaddr", "s", -1));
    pbuf_append(&d1->values, vrp_named_value_create_string("destaddr", "d", -1));
    pbuf_append(&d1->values, vrp_named_value_create_string("receipt", "id-1", -1));
    // The names differ between the wire and the report: messagestate becomes status, submitts
    // sdate, donets ddate, and receipt the keyword. The times are accepted as a number, 100, or as
    // a text, "200".
    pbuf_append(&d1->values, vrp_named_value_create_int("messagestate", QAP_STATUS_FAILED));
    pbuf_append(&d1->values, vrp_named_value_create_int("submitts", 100));
    pbuf_append(&d1->values, vrp_named_value_create_string("donets", "200", -1));
    pbuf_append(&dlrs->values, d1);
    pbuf_t *reports = pbuf_create(4, 8, [](void *d) { dlrinfo_free((dlrinfo_t *)d); });
    http_plugin_vrp_decode_dlrs(dlrs, reports);
    vrp_named_value_free(dlrs);
    ASSERT_EQ(pbuf_size(reports), 1);
    auto *r = (dlrinfo_t *)pbuf_getat(reports, 0);
    EXPECT_STREQ(r->sourceaddr.ptr, "s");
    EXPECT_STREQ(r->destaddr.ptr, "d");
    EXPECT_STREQ(r->keyword.ptr, "id-1");
    EXPECT_EQ(r->status, QAP_STATUS_FAILED);
    EXPECT_EQ(r->sdate, 100);
    EXPECT_EQ(r->ddate, 200);
    pbuf_free(reports);
}

} // namespace
