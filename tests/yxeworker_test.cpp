// The external-program connector's instance against a worker that breaks
// the protocol: the test stands in for the fork helper on the helper's own
// socket name (the helper forked at start-up ends at once) and answers as
// a worker would, up to the length of the program's output. A length
// outside 0 to 1 MiB gets the worker killed and its connection closed,
// and the message goes to the retry rules with error 2 once; a length of
// exactly 1 MiB is read and the message delivered.
// zorv-real: yxe
// zorv-wrap: fork ssl_random_bytes connector_retry_or_terminate connector_terminateqe2
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "connector.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorthread.h"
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

std::atomic<bool> g_helper_exits{false}; // a fork's child ends at once
std::mutex g_lock;
std::string g_name; // the last random bytes of a socket name's size
struct End {
    std::string id;
    int status; // retried: the code given to the retry rules; else the queue status
    int code;
    bool retry_rules;
};
std::vector<End> g_ends;

std::vector<End> ends()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_ends;
}

} // namespace

extern "C" {

pid_t __real_fork(void);
int __real_ssl_random_bytes(void *buf, int size);
void __real_connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation,
                                         connector_event_t event, int event_flags, int status,
                                         const char *errbuf);
void __real_connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event,
                                   int event_flags, int status, int code, vbuf_t *errbuf);

pid_t __wrap_fork(void)
{
    pid_t pid = __real_fork();
    if (pid == 0 && g_helper_exits)
        _exit(0);
    return pid;
}

int __wrap_ssl_random_bytes(void *buf, int size)
{
    int rc = __real_ssl_random_bytes(buf, size);
    if (rc == 0 && size == (int)sizeof(((struct sockaddr_un *)nullptr)->sun_path)) {
        std::lock_guard<std::mutex> g(g_lock);
        g_name.assign((const char *)buf, (size_t)size);
    }
    return rc;
}

void __wrap_connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation,
                                         connector_event_t event, int event_flags, int status,
                                         const char *errbuf)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_ends.push_back({qe ? qe_id_s(qe) : "", status, status, true});
    }
    __real_connector_retry_or_terminate(cc, qe, operation, event, event_flags, status, errbuf);
}

void __wrap_connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event,
                                   int event_flags, int status, int code, vbuf_t *errbuf)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_ends.push_back({qe_id_s(qe), status, code, false});
    }
    __real_connector_terminateqe2(cc, qe, event, event_flags, status, code, errbuf);
}

} // extern "C"

namespace {

bool read_all(int fd, void *buf, size_t n)
{
    char *p = (char *)buf;
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool write_all(int fd, const void *buf, size_t n)
{
    const char *p = (const char *)buf;
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool write_int(int fd, int32_t v)
{
    return write_all(fd, &v, sizeof v);
}

// The helper's part, on the helper's socket name: each connection is one
// worker, whose pid is that of a process of the test's ("sleep"), so that
// a kill of the worker shows. A run is answered with a child pid, exit
// status 0 and the output length the test set, followed by that many
// bytes.
class FakeHelper {
public:
    explicit FakeHelper(const std::string &name, std::string dir) : dir_(std::move(dir))
    {
        struct sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, name.data(), sizeof a.sun_path);
        a.sun_path[0] = '\0';
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_ < 0 || bind(listen_, (struct sockaddr *)&a, sizeof a) != 0 ||
            listen(listen_, 5) != 0)
            return;
        ok_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~FakeHelper()
    {
        stop_ = true;
        if (listen_ >= 0)
            shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (listen_ >= 0)
            close(listen_);
    }
    bool ok() const { return ok_; }
    void set_length(int32_t len) { length_ = len; }
    // the workers started so far; each a process until its kill
    std::vector<std::shared_ptr<zorvtest::ChildProcess>> workers()
    {
        std::lock_guard<std::mutex> g(lock_);
        return workers_;
    }
    int closed() const { return closed_; } // connections that ended

private:
    void run()
    {
        while (!stop_) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            serve(fd);
            // the end of the connection, once the instance closes it
            struct pollfd pf = {fd, POLLIN | POLLRDHUP, 0};
            char b;
            while (poll(&pf, 1, 10000) > 0 && recv(fd, &b, 1, 0) > 0) {
            }
            closed_++;
            close(fd);
        }
    }

    void serve(int fd)
    {
        unsigned char cmd = 0;
        if (!read_all(fd, &cmd, 1) || cmd != YXE_CMD_FORK)
            return;
        auto w = std::make_shared<zorvtest::ChildProcess>();
        const std::string out = dir_ + "/worker" + std::to_string(workers().size());
        if (!w->start({"sleep", "60"}, out))
            return;
        {
            std::lock_guard<std::mutex> g(lock_);
            workers_.push_back(w);
        }
        if (!write_int(fd, w->pid()))
            return;
        for (;;) {
            if (!read_all(fd, &cmd, 1))
                return;
            if (cmd == YXE_CMD_EXIT)
                return;
            int32_t n = 0;
            if (!read_all(fd, &n, sizeof n) || n < 0 || n > (16 << 20))
                return;
            std::string data((size_t)n, '\0');
            if (!read_all(fd, &data[0], (size_t)n))
                return;
            if (cmd == YXE_CMD_PATH) {
                if (!write_int(fd, w->pid()))
                    return;
            } else if (cmd == YXE_CMD_RUN) {
                const int32_t len = length_;
                if (!write_int(fd, w->pid()) || !write_int(fd, 0) || !write_int(fd, len))
                    return;
                // the bytes follow even a length beyond the limit: an
                // instance that took the length would read them
                if (len > 0 && !write_all(fd, std::string((size_t)len, 'o').data(), (size_t)len))
                    return;
            }
        }
    }

    std::string dir_;
    int listen_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> length_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::shared_ptr<zorvtest::ChildProcess>> workers_;
};

QE *entry(int n)
{
    QE *qe = qe_create();
    qe->id_private = n;
    snprintf(qe->id_s, sizeof qe->id_s, "%d", n);
    qe_option_replace(qe, QAP_OPTION_SOURCEADDR, "4711");
    qe_option_replace(qe, QAP_OPTION_DESTADDR, "491701");
    qe_option_replace(qe, QAP_OPTION_MESSAGE, "hello");
    return qe;
}

class YxeWorker : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        g_helper_exits = true;
        ASSERT_EQ(yxehelper_init(), 0);
        g_helper_exits = false;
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
        connector_init();
        connectorthread_set_hooks(nullptr);
        connectorout_install_hooks();
        connectorretry_install_hooks(nullptr);
        connectorqueue_set_persistfiles(0);
        connectorserve_install_hooks();
        std::lock_guard<std::mutex> g(g_lock);
        g_ends.clear();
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

TEST_F(YxeWorker, OutputLengthOutsideTheLimitKillsTheWorker)
{
    std::string name;
    {
        std::lock_guard<std::mutex> g(g_lock);
        name = g_name;
    }
    ASSERT_EQ(name.size(), sizeof(((struct sockaddr_un *)nullptr)->sun_path));
    FakeHelper helper(name, dir_.path());
    ASSERT_TRUE(helper.ok()) << strerror(errno);
    connector_t *c = connector_create("Y");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_YXE;
    connector_add(c);
    yxe_func_setup(c);
    connconf_t *d = connector_conf_begin(c);
    d->instances = 1;
    d->retrytime = 3600; // a retried message stays in the queue
    d->idletimeout = 0;
    d->supported_output_encodings = 0x138; // the protocol's, as a configured connector has
    d->address = xstrdup("/bin/true");
    connector_conf_publish(c);
    connector_pins_drop();
    connector_start_threads();

    const struct {
        const char *what;
        int32_t length;
        bool protocol_error;
    } cases[] = {
        {"one byte over 1 MiB", YXE_MAX_OUTPUT + 1, true},
        {"negative", -1, true},
        {"exactly 1 MiB", YXE_MAX_OUTPUT, false},
    };
    int id = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const size_t workers_before = helper.workers().size();
        const int closed_before = helper.closed();
        const size_t ends_before = ends().size();
        helper.set_length(k.length);
        connector_addqe(c, entry(++id));
        ASSERT_TRUE(eventually([&] { return ends().size() > ends_before; }, 30s));
        std::this_thread::sleep_for(200ms); // time for a second end to show
        std::vector<End> got = ends();
        ASSERT_EQ(got.size(), ends_before + 1);
        const End &e = got.back();
        EXPECT_EQ(e.id, std::to_string(id));
        auto workers = helper.workers();
        ASSERT_GT(workers.size(), workers_before);
        auto worker = workers.back();
        if (k.protocol_error) {
            EXPECT_TRUE(e.retry_rules);
            EXPECT_EQ(e.status, 2);
            // killed, and its connection closed
            EXPECT_EQ(worker->wait(10000), -1);
            EXPECT_FALSE(worker->running());
            EXPECT_TRUE(eventually([&] { return helper.closed() > closed_before; }, 10s));
        } else {
            EXPECT_FALSE(e.retry_rules);
            EXPECT_EQ(e.status, QAP_STATUS_DELIVERED);
            EXPECT_TRUE(worker->running());
        }
    }
    stop_all();
    // the two broken runs were retried (tried once each), nothing else
    std::vector<QE *> left = zorvtest::take_queued(c);
    std::vector<std::string> ids;
    for (QE *qe : left) {
        ids.push_back(qe_id_s(qe));
        EXPECT_EQ(qe->tries, 1) << qe_id_s(qe);
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_REASON, 0), 2) << qe_id_s(qe);
        qe_free0(qe);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
}

} // namespace
