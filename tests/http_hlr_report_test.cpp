// A Syniverse HLR look-up end to end with the real delivery-report module:
// a message asking for a report is received on a client connector (which
// stores its report record), leaves through an HLR connector instance to a
// raw loopback peer, and the peer's answer, carrying the id the request
// gave it, comes back to the client as the report of that record. The
// framework's own after-send runs, so the record learns its remote id the
// way it does in the daemon.
// zorv-real: http dlr connectorin
// zorv-wrap: connector_addqe_and_log
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "confdir.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorthread.h"
#include "csm.h"
#include "currentconf.h"
#include "dlr-db.h"
#include "dlr.h"
#include "dynconf3.h"
#include "http.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "rawhttppeer.h"
#include "testproto.h"
#include "testutil.h"
#include "thread.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::RawHttpPeer;
using zorvtest::RawReply;
using zorvtest::RawRequest;

namespace {

// a report message that reached a connector: where, and its options
struct Queued {
    std::string target;
    std::map<int, std::string> options;
    std::string opt(int key) const
    {
        auto i = options.find(key);
        return i == options.end() ? "<none>" : i->second;
    }
};
std::mutex g_lock;
std::vector<Queued> g_reports;

std::vector<Queued> reports()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_reports;
}

} // namespace

extern "C" {

int __real_connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                                   qeid_t *id);

// Messages take the framework's own road; a report message is noted with
// its options and taken, as the client's queue would take it.
int __wrap_connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                                   qeid_t *id)
{
    if (qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL) != QAP_MSGTYPE_DLR)
        return __real_connector_addqe_and_log(cc, target, qe, flags, id);
    Queued q;
    q.target = target ? connector_name(target) : "<orphan>";
    for (int key = 1; key < QAP_OPTION_LAST; key++)
        if (const char *v = qe_option_get(qe, key))
            q.options[key] = v;
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_reports.push_back(q);
    }
    qe_free(qe);
    return 0;
}

} // extern "C"

namespace {

class HttpHlrReportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        zorvthread_init();
    }
    static void TearDownTestSuite() { zorvthread_shutdown(); }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        zorvtest::neighbours().answer("dlr_allow_new", 1);
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_reports.clear();
        }
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        connector_totalqueuesize_init();
        connectorthread_set_hooks(nullptr);
        connectorout_install_hooks();
        connectorretry_install_hooks(nullptr);
        connectorqueue_set_persistfiles(0);
        connectorserve_install_hooks();
        connectoraccept_install_hooks();
        csm_install_hooks();
        zorvtest::set_spooldir(spool_.path());
        dlr_db_setops(nullptr);
        {
            zorvtest::CurrentConfig conf("DLRVP=600\nDLR_DELAY=0\n");
            dlr_refresh(nullptr);
        }
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_TRUE(peer_.start());
    }

    void TearDown() override
    {
        pbuf_t *all = connector_get_all();
        for (int i = 0; i < pbuf_size(all); i++) {
            pbuf_t *kids = connector_get_children((connector_t *)pbuf_getat(all, i));
            for (int j = 0; j < pbuf_size(kids); j++)
                cc_signalone((connectorchild_t *)pbuf_getat(kids, j), nullptr);
            pbuf_free(kids);
        }
        pbuf_free(all);
        EXPECT_TRUE(eventually([] { return connector_threads_running() == 0; }, 60000ms));
        peer_.stop();
        connectorthread_set_hooks(nullptr);
        connectorqueue_set_hooks(nullptr);
        qe_set_hooks(nullptr);
        connector_pins_drop();
        dlr_shutdown();
        dlr_db_setbackend(BACKEND_TC);
        dlr_db_setops(nullptr);
        zorvtest::release_connectors();
        zorvtest::set_spooldir("");
        http_cleanup();
        conf_.reset();
        log_.reset();
    }

    // the HLR connector "hlr" (its instance running) and the client
    // connector "CLIENT" the messages come in on
    void start(const std::string &template_path)
    {
        conf_ = std::make_unique<zorvtest::ConfigDir>();
        dynconf3_t *s = conf_->load(
            "CONNECTOR hlr <\nTYPE=OUTGOING\nINSTANCES=1\nPROTOCOL=HTTP-SYNIVERSEHLR\n"
            "IDLETIMEOUT=5\nADDRESS=http://127.0.0.1:" +
            std::to_string(peer_.port()) + template_path + "\n>\n");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(connector_createall(s, 0, 0), 0);
        hlr_ = connector_getbyname("hlr");
        ASSERT_NE(hlr_, nullptr);
        connector_pins_drop();
        connector_start_threads();
        connector_t *c = connector_create("CLIENT");
        c->type = CONNECTOR_TYPE_INCOMING;
        c->protocol = PROTOCOL_UCP;
        testproto_func_setup(c);
        connector_add(c);
        connector_conf_begin(c);
        connector_conf_publish(c);
        client_ = connector_createchild(c);
    }

    // a message received on the client asking for its final report, routed
    // to the HLR connector: reception stores its report record
    void receive(const std::string &id, const std::string &dest)
    {
        QE *qe = qe_create();
        qe->id_private = atoll(id.c_str());
        snprintf(qe->id_s, sizeof qe->id_s, "%s", id.c_str());
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, "100");
        qe_option_add(qe, QAP_OPTION_DESTADDR, dest.c_str());
        qe_option_addint(qe, QAP_OPTION_DLR, DLR_VALUE_FINAL);
        qe->wants_dlr = DLR_VALUE_FINAL;
        ASSERT_EQ(connector_addqe_and_log(client_, hlr_, qe, 0, nullptr), 0);
    }

    // the record of that message is in the store
    static bool stored(const std::string &id)
    {
        dlr_t *d = dlr_extractbyid(id.c_str());
        if (d)
            dlr_release(d);
        return d != nullptr;
    }

    zorvtest::TempDir dir_, spool_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::unique_ptr<zorvtest::ConfigDir> conf_;
    RawHttpPeer peer_;
    connector_t *hlr_ = nullptr;
    connectorchild_t *client_ = nullptr;
};

// the value of a query pair, "" when absent
std::string query_value(const std::string &target, const std::string &name)
{
    size_t q = target.find('?');
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    size_t pos = 0;
    for (;;) {
        size_t amp = query.find('&', pos);
        size_t n = amp == std::string::npos ? std::string::npos : amp - pos;
        std::string item = query.substr(pos, n);
        if (item.compare(0, name.size() + 1, name + "=") == 0)
            return item.substr(name.size() + 1);
        if (amp == std::string::npos)
            return "";
        pos = amp + 1;
    }
}

// The look-up's answer, by HLR status, reaches the client as the report of
// the record stored when the message came in: the record learns the
// answer's id when the message is handed over as sent, the report made of
// the same answer finds it by that id and names it, with the status, the
// error text and the network codes of the answer. The framework makes no
// report of its own for the sent look-up, and a final report ends the
// record. An answer without an id reports nothing: the record waits on
// under the message's own id.
TEST_F(HttpHlrReportTest, AnswerReportsToTheStoredRecord)
{
    peer_.set_handler([](const RawRequest &r) {
        // the service's own id for the look-up
        std::string id = "L-" + query_value(r.target, "ref");
        std::string n = query_value(r.target, "n");
        std::string hlr = n == "4671" ? "241" : n == "4672" ? "0" : n == "4673" ? "9" : "241";
        if (n == "4674")
            id = "";
        std::string body = hlr + "|text|" + id + "|" + n + "|46||msc1|240|01\n";
        return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body};
    });
    start("/hlr?n={DESTADDR}&ref={ID}");
    const struct {
        const char *id, *dest;
        int status;      // of the report, 0: none
        const char *err; // its error text
    } cases[] = {
        {"7001", "4671", QAP_STATUS_FAILED, "9"},
        {"7002", "4672", QAP_STATUS_DELIVERED, nullptr},
        {"7004", "4674", 0, nullptr},
        {"7003", "4673", QAP_STATUS_FAILED, "1"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.dest);
        size_t before = reports().size();
        size_t requests = peer_.request_count();
        receive(k.id, k.dest);
        ASSERT_TRUE(peer_.wait_for_requests(requests + 1, 10000));
        EXPECT_EQ(peer_.requests().back().target,
                  std::string("/hlr?n=") + k.dest + "&ref=" + k.id);
        if (k.status == 0) {
            // handled before the next answer is read: checked at the end
            continue;
        }
        ASSERT_TRUE(eventually([&] { return reports().size() > before; }, 10000ms));
        std::this_thread::sleep_for(100ms);
        auto got = reports();
        ASSERT_EQ(got.size(), before + 1) << "one report, none made by the framework";
        const Queued &r = got.back();
        EXPECT_EQ(r.target, "CLIENT");
        EXPECT_EQ(r.opt(QAP_OPTION_ORIGID), k.id);
        EXPECT_EQ(r.opt(QAP_OPTION_STATUS), std::to_string(k.status));
        EXPECT_EQ(r.opt(QAP_OPTION_REASONTEXT), k.err ? k.err : "<none>");
        EXPECT_EQ(r.opt(QAP_OPTION_DESTADDR), k.dest);
        EXPECT_EQ(r.opt(QAP_OPTION_MSC), "msc1");
        EXPECT_EQ(r.opt(QAP_OPTION_MCC), "240");
        EXPECT_EQ(r.opt(QAP_OPTION_MNC), "01");
        EXPECT_FALSE(stored(k.id)) << "a final report ends the record";
    }
    EXPECT_EQ(reports().size(), 3u);
    dlr_t *d = dlr_extractbyid("7004");
    ASSERT_NE(d, nullptr) << "an answer without an id leaves the record waiting";
    EXPECT_STREQ(d->keyword, "7004") << "under the message's own id";
    dlr_release(d);
}

} // namespace
