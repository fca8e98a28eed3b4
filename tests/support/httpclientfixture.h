// The fixture of the HTTP client connector's tests: connectors made from
// configuration sections and run by their instance threads against a raw
// loopback peer, with what the framework is handed for each message (its
// end), each delivery report and each state-machine event recorded.
//
// Header only: it defines the test program's --wrap answers of
// connector_after_send, dlr_extract_and_send and csm_handle_event, so one
// file of each test program includes it (with those names on its
// "// zorv-wrap:" line and "http" on its "// zorv-real:" line).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "charset.h"
#include "confdir.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "csm.h"
#include "dlrtype.h"
#include "dynconf3.h"
#include "http.h"
#include "httputil.h"
#include "log.h"
#include "message.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "rawhttppeer.h"
#include "testutil.h"
#include "thread.h"
#include "udh.h"
#include "url.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::RawHttpPeer;
using zorvtest::RawReply;
using zorvtest::RawRequest;

namespace {

// what the framework was handed for each entry
struct End {
    std::string id;
    int operation = 0, status = 0, flags = 0;
    std::string text;
    bool delivered() const { return (flags & CONNECTOR_ALL_ACKED) != 0; }
};
struct Report {
    int status;
    std::string keyword, err;
};

// Guards the three lists below, which instance threads fill while the test thread reads them.
std::mutex g_lock;
std::vector<End> g_ends;
std::vector<Report> g_reports;
std::vector<int> g_events;

} // namespace

extern "C" {

// Stands in for the framework's end of a message and takes over the entry: what a test may ask
// about is copied into an End first, then the entry is freed. No test may touch a QE after its end
// was recorded.
int __wrap_connector_after_send(connectorthread_t *, QE *qe, int operation, int status,
                                vbuf_t *errbuf, int flags)
{
    End e;
    e.id = qe_id_s(qe);
    e.operation = operation;
    e.status = status;
    e.flags = flags;
    // Without an error buffer, or with one that has no bytes allocated, text stays empty.
    if (errbuf && errbuf->ptr)
        e.text.assign(errbuf->ptr, errbuf->len);
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_ends.push_back(e);
    }
    // Freed and cleared before qe_free, so that the entry does not go with a dangling pointer in
    // it.
    if (qe->url) {
        url_free(qe->url);
        qe->url = nullptr;
    }
    qe_free(qe);
    return 0;
}

// Copies status, keyword and error text before dlrinfo_free releases what they point to. The
// lengths are passed explicitly, so a zero byte does not cut the text. The report goes no further
// than g_reports.
int __wrap_dlr_extract_and_send(connectorchild_t *, const char *, const char *, dlrinfo_t *info,
                                qeid_t *)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_reports.push_back(Report{info->status, std::string(vbuf_notnull(&info->keyword), info->keyword.len),
                                   std::string(vbuf_notnull(&info->err), info->err.len)});
    }
    dlrinfo_free(info);
    return 1;
}

int __real_csm_handle_event(csm_t *csm, csm_event_t event, void *arg);
// Notes the event, then lets the real state machine handle it. The lock is dropped before that
// call: the mutex is not recursive, and handling that led to another recorded event would block on
// it. An event can therefore be listed before its effects show.
int __wrap_csm_handle_event(csm_t *csm, csm_event_t event, void *arg)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_events.push_back((int)event);
    }
    return __real_csm_handle_event(csm, event, arg);
}

} // extern "C"

namespace {

// Returns a copy, so the caller can walk it without the lock while instance threads go on adding.
std::vector<End> ends()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_ends;
}

// A test calls start or start_sections, hands entries over with submit and waits for their outcome
// with end_of. The instance threads do the sending against peer_, and the wrapped functions above
// catch the results. The wrapped lists are global, so SetUp clears them for each test.
class HttpConnectorTest : public ::testing::Test {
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
        {
            // Tests may reuse message ids; without this, end_of could return the end of an earlier
            // test's entry.
            std::lock_guard<std::mutex> g(g_lock);
            g_ends.clear();
            g_reports.clear();
            g_events.clear();
        }
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        // Debug level is needed for the lines that TearDown prints after a failure.
        xloglevel = cc_loglevel = XLOG_DEBUG;
        connector_init();
        connectorthread_set_hooks(nullptr);
        connectorout_install_hooks();
        connectorretry_install_hooks(nullptr);
        connectorqueue_set_persistfiles(0);
        connectorserve_install_hooks();
        connectoraccept_install_hooks();
        csm_install_hooks();
        // Last step of the set-up, but before any test body: url() takes its port from the running
        // peer.
        ASSERT_TRUE(peer_.start());
    }

    // The order matters. Instance threads end first, since they may still use the peer, the hooks,
    // the configuration and the log. The debug lines are printed while log_ still exists, and
    // connectors are released before the configuration they were made from goes.
    void TearDown() override
    {
        stop_all();
        if (HasFailure())
            for (const auto &l : log_->lines("debug"))
                if (l.find("http") != std::string::npos)
                    printf("%s\n", l.c_str());
        peer_.stop();
        connectorthread_set_hooks(nullptr);
        connectorqueue_set_hooks(nullptr);
        qe_set_hooks(nullptr);
        connector_pins_drop();
        zorvtest::release_connectors();
        http_cleanup();
        conf_.reset();
        log_.reset();
    }

    // Signals every instance of every connector first and waits for them together afterwards, so
    // that their closing times overlap. The lists are freed here, the connectors in them are not.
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
        // EXPECT and not ASSERT: the failure is noted and the rest of the teardown still runs.
        EXPECT_TRUE(eventually([] { return connector_threads_running() == 0; }, 60000ms));
    }

    std::string url(const std::string &path, int port = 0) const
    {
        return "http://127.0.0.1:" + std::to_string(port ? port : peer_.port()) + path;
    }

    // one OUTGOING connector "out" of the keyword lines, started
    void start(const std::string &keys, bool run = true)
    {
        conf_ = std::make_unique<zorvtest::ConfigDir>();
        // The closing ">" follows keys directly, so the last keyword line needs its line feed too,
        // or the bracket would join its value.
        dynconf3_t *s = conf_->load("CONNECTOR out <\nTYPE=OUTGOING\nINSTANCES=1\n" + keys + ">\n");
        // An ASSERT in a helper leaves only the helper: the test body runs on unless it checks for
        // the fatal failure itself.
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(connector_createall(s, 0, 0), 0);
        out_ = connector_getbyname("out");
        ASSERT_NE(out_, nullptr);
        // out_ is used beyond this point as a plain pointer; it is good until TearDown releases
        // the connectors.
        connector_pins_drop();
        // With run false the connector exists but no instance works on it, so a test can queue
        // entries first and start the threads itself.
        if (run)
            connector_start_threads();
    }

    // the connectors of these sections, started
    void start_sections(const std::string &sections)
    {
        // This way out_ is not set, so submit needs its connector named.
        conf_ = std::make_unique<zorvtest::ConfigDir>();
        dynconf3_t *s = conf_->load(sections);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(connector_createall(s, 0, 0), 0);
        connector_pins_drop();
        connector_start_threads();
    }

    // an entry with these options
    static QE *entry(const std::string &id, const std::vector<std::pair<int, std::string>> &opts)
    {
        QE *qe = qe_create();
        // The id is kept as number and as text. One that is not numeric gives 0 here, while the
        // text form, which end_of compares, still tells entries apart.
        qe->id_private = atoll(id.c_str());
        snprintf(qe->id_s, sizeof qe->id_s, "%s", id.c_str());
        // Passing the size lets an option value carry zero bytes.
        for (const auto &o : opts)
            qe_option_add2(qe, o.first, o.second.data(), (int)o.second.size());
        return qe;
    }

    // Once queued, the entry belongs to the connector and is freed when its end is recorded,
    // perhaps before this returns.
    void submit(QE *qe, connector_t *to = nullptr)
    {
        ASSERT_EQ(connector_addqe(to ? to : out_, qe), 0);
    }

    // the end of the entry, waited for (bounded)
    End end_of(const std::string &id)
    {
        // Status -999 marks an entry that had no end within the 30 seconds; the wait itself fails
        // no test, so the caller has to check. If an id ended more than once, the first end is
        // returned.
        End found;
        found.status = -999;
        eventually([&] {
            for (const End &e : ends())
                if (e.id == id) {
                    found = e;
                    return true;
                }
            return false;
        }, 30000ms);
        return found;
    }

    // Declared first and so destroyed last, after the log service that writes into it.
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::unique_ptr<zorvtest::ConfigDir> conf_;
    RawHttpPeer peer_;
    connector_t *out_ = nullptr;
};

// the value of a form pair, "" when absent
std::string pair_value(const std::string &form, const std::string &name)
{
    // For "a=1&text=hi" and "text", the first item "a=1" fails, pos moves to 4, and "text=hi"
    // gives "hi". Comparing with the "=" included keeps "tex" from matching. Values come back as
    // sent, with no percent decoding, and a pair present but empty looks like an absent one.
    size_t pos = 0;
    while (pos <= form.size()) {
        size_t amp = form.find('&', pos);
        std::string item = form.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        if (item.compare(0, name.size() + 1, name + "=") == 0)
            return item.substr(name.size() + 1);
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }
    return "";
}

} // namespace
