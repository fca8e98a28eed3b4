// Connector event lines per second: connector_log_qe of a SEND event for an
// entry with 15 options, from 1 and 8 threads (one instance each) into one
// connector file, against xlog of a preformatted line of the same length
// from the same number of threads, measured in the same run.
//
// Goal: at least 300,000 event lines per second from 8 threads (two lines
// per message at 150,000 messages per second). Both paths end in the log
// service's one lock per file, so the ratio shows what building the line
// (stamp, head, option walk) costs on top of writing it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "avl-pellan.h"
#include "benchutil.h"
#include "connector.h"
#include "connectorutil.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"

namespace {

// 15 options in the line: MSGTYPE, STATUS and QPRIORITY of every entry,
// and twelve more
QE *make_entry()
{
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "4917012345678");
    qe_option_addint(qe, QAP_OPTION_SOURCEADDRTON, 1);
    qe_option_addint(qe, QAP_OPTION_SOURCEADDRNPI, 1);
    qe_option_add(qe, QAP_OPTION_DESTADDR, "4917098765432");
    qe_option_addint(qe, QAP_OPTION_DESTADDRTON, 1);
    qe_option_addint(qe, QAP_OPTION_DESTADDRNPI, 1);
    qe_option_add(qe, QAP_OPTION_MESSAGE, "Your code is 123456. It expires in ten minutes.");
    qe_option_addint(qe, QAP_OPTION_DLR, 1);
    qe_option_add(qe, QAP_OPTION_USERNAME, "customer42");
    qe_option_add(qe, QAP_OPTION_CONNECTOR, "SMSC1");
    qe_option_add(qe, QAP_OPTION_SMSCID, "0A1B2C3D4E");
    qe_option_addint(qe, QAP_OPTION_CHARCODE, 3);
    return qe;
}

void run_threads(int n, long total, const std::function<void(int, long)> &body)
{
    std::vector<std::thread> ts;
    for (int t = 0; t < n; t++)
        ts.emplace_back(body, t, total / n + (t < total % n ? 1 : 0));
    for (auto &t : ts)
        t.join();
}

} // namespace

int main()
{
    char templ[] = "/tmp/bench_connectorlog.XXXXXX";
    if (!mkdtemp(templ)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = templ;
    setenv("ZORVLOGDIR", dir.c_str(), 1);
    logserver_alloc();
    log_update_rotate_values(nullptr);
    log_enable_flushlogs();
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    qap_init_options();
    connector_init();

    connector_t *c = connector_create("SMSC1");
    c->type = CONNECTOR_TYPE_OUTGOING;
    connector_add(c);
    connconf_t *d = connector_conf_begin(c);
    d->logmessage = 20;
    connector_conf_publish(c);
    std::vector<connectorchild_t *> instances;
    for (int i = 0; i < 8; i++)
        instances.push_back(connector_createchild(c));
    std::vector<QE *> entries;
    for (int i = 0; i < 8; i++)
        entries.push_back(make_entry());

    // the same line, written once to learn its length
    connector_log_qe(instances[0], CONNECTOR_EVENT_SEND, entries[0],
                     logdata_create1(LOGDATA_OK, 0));
    logserver_flush();
    std::string sample;
    {
        FILE *f = fopen((dir + "/connector.SMSC1").c_str(), "r");
        char buf[4096];
        if (f && fgets(buf, sizeof buf, f))
            sample = buf;
        if (f)
            fclose(f);
    }
    // xlog adds its own stamp, thread tag and level name: the text is cut
    // by their length so that both files grow by lines of one length
    char stamp[LOG_STAMP_SIZE];
    size_t stamp_len = (size_t)log_gettime(stamp, nullptr) - 1;
    size_t xlog_prefix = stamp_len + 1 + 18 + 1 + 9;
    std::string text = sample.size() > xlog_prefix ? sample.substr(xlog_prefix) : sample;
    int options = 0;
    for (size_t p = sample.find(" SEND OK"); p != std::string::npos; p = sample.find(':', p + 1))
        options++;
    // one colon per option, and one more in the message's " 017:"
    printf("event line: %zu bytes, %d options\n", sample.size(), options - 2);

    for (int threads : {1, 8}) {
        double ours = zorvbench::best_of(3, [&](long n) {
            run_threads(threads, n, [&](int t, long lines) {
                for (long i = 0; i < lines; i++)
                    connector_log_qe(instances[(size_t)t], CONNECTOR_EVENT_SEND,
                                     entries[(size_t)t], logdata_create1(LOGDATA_OK, 0));
                connector_pins_drop();
            });
            logserver_flush();
        });
        double base = zorvbench::best_of(3, [&](long n) {
            run_threads(threads, n, [&](int, long lines) {
                for (long i = 0; i < lines; i++)
                    xlog(XLOG_INFO, "%s", text.c_str());
            });
            logserver_flush();
        });
        zorvbench::report("event lines/s, " + std::to_string(threads) + " thread(s)", ours, base,
                          "xlog preformatted");
        if (threads == 8)
            printf("goal: 300000 event lines/s from 8 threads: %s (%.0f)\n",
                   ours >= 300000 ? "met" : "NOT met", ours);
    }

    for (QE *qe : entries)
        qe_free(qe);
    connector_pins_drop();
    connectors_clear();
    connectors_release_all();
    logserver_free();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    return 0;
}
