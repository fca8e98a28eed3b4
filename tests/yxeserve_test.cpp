// The external-program connector inside the test process, so that the
// thread checkers see it: the fork helper started before any thread, an
// OUTGOING connector with several instances whose threads share the
// helper, each with a worker of its own, running a shell script for every
// queued entry. Every entry ends exactly once, by the script's exit
// status; the shut-down reaps the helper.
// zorv-real: yxe
// zorv-wrap: connector_terminateqe2
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "connector.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorthread.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "thread.h"
#include "yxe.h"

using namespace std::chrono_literals;
using zorvtest::eventually;

namespace {

std::mutex g_lock;
// id -> (status, code) of each end
std::map<std::string, std::vector<std::pair<int, int>>> g_ends;

} // namespace

extern "C" {

void __real_connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event,
                                   int event_flags, int status, int code, vbuf_t *errbuf);

void __wrap_connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event,
                                   int event_flags, int status, int code, vbuf_t *errbuf)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_ends[qe_id_s(qe)].push_back({status, code});
    }
    __real_connector_terminateqe2(cc, qe, event, event_flags, status, code, errbuf);
}

} // extern "C"

namespace {

// a destination ending in 8 is refused with that code, any other delivered
const char kScript[] = "#!/bin/sh\n"
                       "input=$(cat)\n"
                       "printf '%s\\n' \"$input\" | grep -q '^8\t.*8$' && exit 8\n"
                       "exit 0\n";

QE *entry(int n)
{
    QE *qe = qe_create();
    qe->id_private = n;
    snprintf(qe->id_s, sizeof qe->id_s, "%d", n);
    qe_option_replace(qe, QAP_OPTION_SOURCEADDR, "4711");
    qe_option_replace(qe, QAP_OPTION_DESTADDR, ("49170" + std::to_string(n)).c_str());
    qe_option_replace(qe, QAP_OPTION_MESSAGE, ("entry " + std::to_string(n)).c_str());
    return qe;
}

class YxeServe : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        // forked while this process has no thread of its own yet
        ASSERT_EQ(yxehelper_init(), 0);
        zorvthread_init();
    }
    static void TearDownTestSuite()
    {
        zorvthread_shutdown();
        yxehelper_shutdown();
    }
    void SetUp() override
    {
        zorvtest::neighbours().reset();
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        xloglevel = cc_loglevel = XLOG_DEBUG;
        connector_init();
        connectorthread_set_hooks(nullptr);
        connectorout_install_hooks();
        connectorretry_install_hooks(nullptr);
        connectorqueue_set_persistfiles(0);
        connectorserve_install_hooks();
    }
    void TearDown() override
    {
        stop_all();
        connectorthread_set_hooks(nullptr);
        connector_pins_drop();
        zorvtest::release_connectors();
        log_.reset();
    }
    static void stop_all()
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
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
};

// Three instances run twelve entries at once through the one helper: each
// entry ends once, delivered, or refused with 8 when its destination ends
// in 8, after its program ran once.
TEST_F(YxeServe, InstancesShareTheHelperAndEveryEntryEndsOnce)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_ends.clear();
    }
    const std::string script = dir_.file("prog.sh");
    ASSERT_TRUE(zorvtest::write_file(script, kScript));
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    connector_t *c = connector_create("Y");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_YXE;
    connector_add(c);
    yxe_func_setup(c);
    connconf_t *d = connector_conf_begin(c);
    d->instances = 3;
    d->retrytime = 1;
    d->idletimeout = 0;
    d->supported_output_encodings = 0x138; // the protocol's, as a configured connector has
    d->address = xstrdup(script.c_str());
    connector_conf_publish(c);
    connector_pins_drop();
    connector_start_threads();
    const int n = 12;
    for (int i = 1; i <= n; i++)
        connector_addqe(c, entry(i));
    auto ended = [] {
        std::lock_guard<std::mutex> g(g_lock);
        return g_ends.size();
    };
    ASSERT_TRUE(eventually([&] { return ended() == (size_t)n; }, 60s)) << ended();
    std::lock_guard<std::mutex> g(g_lock);
    for (int i = 1; i <= n; i++) {
        SCOPED_TRACE(i);
        const auto &ends = g_ends[std::to_string(i)];
        ASSERT_EQ(ends.size(), 1u);
        bool refused = i % 10 == 8;
        EXPECT_EQ(ends[0].first, refused ? QAP_STATUS_FAILED : QAP_STATUS_DELIVERED);
        EXPECT_EQ(ends[0].second, refused ? 8 : 0);
    }
    // more than one instance had a worker of its own
    std::set<std::string> forked;
    for (const auto &l : log_->lines("debug")) {
        size_t at = l.find("yxe_serve: (Y,");
        if (at != std::string::npos && l.find("wrote cmd FORK, got pid") != std::string::npos)
            forked.insert(l.substr(at, l.find(')', at) - at));
    }
    EXPECT_GE(forked.size(), 2u);
}

} // namespace
