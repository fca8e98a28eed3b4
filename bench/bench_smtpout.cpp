// Mail out of one OUTGOING SMTP instance: 20,000 queued entries of 2 KB
// are taken by the instance loop, composed (header block, quoted-printable
// body) and delivered on one session over loopback TCP to Postfix's
// smtp-sink, started here on a port of its own; an entry counts where the
// framework hands it to termination after the server's 250 to its data.
//
// Baseline, in the same run and to the same sink: Postfix's smtp-source
// with one session ("-d"), 2 KB messages ("-l 2048") and as many of them,
// timed from its start to its end.
//
// "bench_smtpout <entries>" runs the instance's part alone, once.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "avl-pellan.h"
#include "benchutil.h"
#include "charset.h"
#include "childproc.h"
#include "connector.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorthread.h"
#include "list.h"
#include "listtype.h"
#include "ll.h"
#include "log.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "smtp.h"
#include "testutil.h"
#include "thread.h"
#include "url.h"

namespace {

constexpr long kEntries = 20000;
constexpr int kLength = 2048;

std::atomic<long> g_ended{0};
std::atomic<long> g_failed{0};
long g_target = 0;
std::mutex g_done_lock;
std::condition_variable g_done;

} // namespace

extern "C" void __wrap_connector_terminateqe2(connectorchild_t *, QE *qe, connector_event_t, int,
                                              int qstatus, int, vbuf_t *)
{
    if (qstatus != QAP_STATUS_DELIVERED)
        g_failed++;
    qe_free(qe);
    if (g_ended.fetch_add(1, std::memory_order_relaxed) + 1 == g_target) {
        std::lock_guard<std::mutex> g(g_done_lock);
        g_done.notify_all();
    }
}

// a failure would be retried: counted as ended, so that the run ends
extern "C" void __wrap_connector_retry_or_terminate(connectorchild_t *, QE *qe, int,
                                                    connector_event_t, int, int, const char *)
{
    g_failed++;
    qe_free(qe);
    if (g_ended.fetch_add(1, std::memory_order_relaxed) + 1 == g_target) {
        std::lock_guard<std::mutex> g(g_done_lock);
        g_done.notify_all();
    }
}

namespace {

QE *make_entry(long i, const std::string &text)
{
    QE *qe = qe_create();
    qe->id_private = i + 1;
    snprintf(qe->id_s, sizeof qe->id_s, "%ld", i + 1);
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "sender@bench.example");
    qe_option_add(qe, QAP_OPTION_DESTADDR, "rcpt@sink.example");
    qe_option_add(qe, QAP_OPTION_SUBJECT, "benchmark");
    qe_option_addint(qe, QAP_OPTION_MSGTYPE, 1);
    qe_option_addint(qe, QAP_OPTION_CHARCODE, CHARCODE_LATIN1);
    qe_option_add2(qe, QAP_OPTION_MESSAGE, text.data(), (int)text.size());
    return qe;
}

// seconds from the queued entries to the last one ended
double instance_pass(int port, long count)
{
    connector_t *c = connector_create("smtp-bench");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_SMTP;
    connector_add(c);
    smtp_func_setup(c);
    connconf_t *d = connector_conf_begin(c);
    d->instances = 1;
    d->idletimeout = 0;
    d->msgdelay = 0;
    d->supported_output_encodings = 0x28;
    d->full_url = url_create(("127.0.0.1:" + std::to_string(port)).c_str());
    connector_conf_publish(c);
    connectorchild_t *cc = connector_createchild(c);
    std::string text;
    for (int i = 0; (int)text.size() < kLength; i++)
        text += "Line " + std::to_string(i) + " of the benchmark's message text, in Latin-1.\n";
    text.resize(kLength);
    std::vector<QE *> entries;
    entries.reserve((size_t)count);
    for (long i = 0; i < count; i++)
        entries.push_back(make_entry(i, text));
    g_ended = 0;
    g_failed = 0;
    g_target = count;
    auto t0 = std::chrono::steady_clock::now();
    for (QE *qe : entries)
        connector_add_to_user(c, qe, 0);
    std::thread worker([cc] {
        connectorthread_t *ct = connectorthread_create(cc, 0x2);
        ct_update(ct);
        smtp_serve(ct);
        connectorthread_free(ct);
        connector_pins_drop();
    });
    {
        std::unique_lock<std::mutex> g(g_done_lock);
        g_done.wait_for(g, std::chrono::minutes(10), [count] { return g_ended.load() >= count; });
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cc_setflags(cc, CC_F_TERMINATE);
    cc_wakeup(cc, 0);
    worker.join();
    connector_pins_drop();
    connectors_clear();
    return seconds;
}

// whether something listens on the loopback port
bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// smtp-source's run of count messages on one session, in seconds
double source_pass(int port, long count)
{
    std::string cmd = "/usr/sbin/smtp-source -d -s 1 -l " + std::to_string(kLength) + " -m " +
                      std::to_string(count) + " -f sender@bench.example -t rcpt@sink.example " +
                      "127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1";
    auto t0 = std::chrono::steady_clock::now();
    int rc = system(cmd.c_str());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rc == 0 ? seconds : -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (access("/usr/sbin/smtp-sink", X_OK) != 0 || access("/usr/sbin/smtp-source", X_OK) != 0) {
        printf("bench_smtpout: Postfix's smtp-sink and smtp-source are not installed; nothing "
               "measured\n");
        return 0;
    }
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    qap_init_options();
    xloglevel = cc_loglevel = XLOG_ERROR;
    zorvthread_init();
    connector_init();
    connectorout_install_hooks();
    connectorretry_install_hooks(nullptr);
    connectorqueue_set_persistfiles(0);

    zorvtest::TempDir dir;
    zorvtest::ChildProcess sink;
    int port = 0;
    for (int attempt = 0; attempt < 5 && !port; attempt++) {
        int p = zorvtest::free_tcp_port();
        // as root it must be told whom to run as
        std::vector<std::string> argv = {"/usr/sbin/smtp-sink"};
        if (geteuid() == 0)
            argv.insert(argv.end(), {"-u", "nobody"});
        argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(p), "256"});
        if (!sink.start(argv, dir.file("sink.out")))
            break;
        for (int i = 0; i < 100 && !port; i++) {
            if (accepts(p))
                port = p;
            else
                usleep(20000);
        }
        if (!port)
            sink.stop();
    }
    if (!port) {
        printf("bench_smtpout: smtp-sink did not start: %s\n", sink.output().c_str());
        return 1;
    }
    long count = argc == 2 ? atol(argv[1]) : kEntries;
    double ours = instance_pass(port, count);
    printf("%ld entries of %d bytes through one instance: %.0f mails/s (%ld failed)\n", count,
           kLength, (double)count / ours, g_failed.load());
    if (argc != 2) {
        double base = source_pass(port, count);
        if (base <= 0) {
            printf("bench_smtpout: smtp-source failed\n");
            return 1;
        }
        zorvbench::report("mails of 2 KB, one instance, one session", (double)count / ours,
                          (double)count / base, "smtp-source -d -l 2048");
    }
    sink.stop();
    connectors_release_all();
    zorvthread_shutdown();
    return g_failed.load() == 0 ? 0 : 1;
}
