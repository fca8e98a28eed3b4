// The route-log info store as the route log drives it, from 1 and 8
// threads at once: per message a new record (then the trim the route log
// asks for after every new record, due once per second of message time),
// a status change of the whole record and a status change by id. The
// store keeps 20,000 records and message time advances one second per
// 2,000 messages, so that trims remove records while the others write.
//
// Baseline, in the same run: the same writes straight into LevelDB from
// as many threads (a batch of the record, its link and "last", then two
// puts of the record), which the library serialises itself.
//
// "bench_routelog_info <threads> <messages>" runs the store's part once
// and prints messages per second, processor time and thread switches per
// message (getrusage), for a profiler or to compare builds.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <leveldb/c.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "benchstore.h"
#include "benchutil.h"
#include "dynconf3.h"
#include "memory.h"
#include "qap.h"
#include "qeinfo-db.h"
#include "qeinfo.h"
#include "queue.h"
#include "storage.h"
#include "util.h"

using namespace zorvbench;

namespace {

constexpr int kKeep = 20000;
constexpr long kPerSecond = 2000;

std::string tmpdir;

struct Usage {
    double cpu = 0;
    long switches = 0;
};

Usage usage_now()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {(double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
            u.ru_nvcsw + u.ru_nivcsw};
}

std::atomic<long> next_id{0};

// one message's events; id is its number
void message(QE *qe, long id)
{
    std::string text = std::to_string(id);
    time_t start = 1700000000 + id / kPerSecond;
    qe_option_replace(qe, QAP_OPTION_ID, text.c_str());
    qe_option_replace(qe, QAP_OPTION_STARTSECS, std::to_string((long)start).c_str());
    qeinfo_db_update(qe, QAP_STATUS_QUEUED);
    qeinfo_db_trim(kKeep, start);
    qeinfo_db_update(qe, QAP_STATUS_INPROCESS);
    qeinfo_db_set_status(text.c_str(), QAP_STATUS_DELIVERED);
}

QE *typical_entry()
{
    QE *qe = qe_create_at(1700000000);
    qe_option_add(qe, QAP_OPTION_ID, "0");
    qe_option_add(qe, QAP_OPTION_STARTSECS, "1700000000");
    qe_option_add(qe, QAP_OPTION_XUSERNAME, "customer");
    return qe;
}

// seconds for count messages from threads at once
double store_pass(int threads, long count)
{
    std::vector<std::thread> ts;
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; t++)
        ts.emplace_back([count, threads] {
            QE *qe = typical_entry();
            for (long i = 0; i < count / threads; i++)
                message(qe, next_id.fetch_add(1) + 1);
            qe_free2(qe, 0);
        });
    for (auto &t : ts)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double raw_pass(leveldb_t *db, const std::string &value, int threads, long count)
{
    std::vector<std::thread> ts;
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; t++)
        ts.emplace_back([db, &value, count, threads] {
            leveldb_writeoptions_t *w = leveldb_writeoptions_create();
            leveldb_writebatch_t *b = leveldb_writebatch_create();
            char *err = nullptr;
            for (long i = 0; i < count / threads; i++) {
                std::string id = std::to_string(next_id.fetch_add(1) + 1);
                std::string link = "next-" + id;
                leveldb_writebatch_clear(b);
                leveldb_writebatch_put(b, id.data(), id.size(), value.data(), value.size());
                leveldb_writebatch_put(b, link.data(), link.size(), id.data(), id.size());
                leveldb_writebatch_put(b, "last", 4, id.data(), id.size());
                leveldb_write(db, w, b, &err);
                leveldb_put(db, w, id.data(), id.size(), value.data(), value.size(), &err);
                leveldb_put(db, w, id.data(), id.size(), value.data(), value.size(), &err);
            }
            leveldb_writebatch_destroy(b);
            leveldb_writeoptions_destroy(w);
        });
    for (auto &t : ts)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool open_store()
{
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    return qeinfo_db_init() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    tmpdir = zorvbench::store_home("bench_routelog_info");
    if (tmpdir.empty())
        return 1;
    int rc = 0;
    if (argc == 3) {
        int threads = atoi(argv[1]);
        long count = atol(argv[2]);
        if (!open_store())
            return 1;
        Usage u0 = usage_now();
        double s = store_pass(threads, count);
        Usage u1 = usage_now();
        printf("%ld messages from %d thread(s): %.0f messages/s, %.1f us of processor time and "
               "%.2f thread switches each, %d records kept\n",
               count, threads, (double)count / s, (u1.cpu - u0.cpu) * 1e6 / (double)count,
               (double)(u1.switches - u0.switches) / (double)count, qeinfo_leveldb_count());
        qeinfo_db_shutdown();
    } else {
        for (int threads : {1, 8}) {
            if (!open_store()) {
                rc = 1;
                break;
            }
            double ours = best_of_timed(3, [threads](long n) { return store_pass(threads, n); });
            qeinfo_db_shutdown();
            qeinfo_t rec;
            qeinfo_init(&rec);
            QE *qe = typical_entry();
            qeinfo_update(&rec, 1, qe);
            qe_free2(qe, 0);
            vbuf_t packed;
            vbuf_init0(&packed);
            storage_pack_qeinfo(&packed, &rec);
            std::string value(packed.ptr, packed.len);
            vbuf_freeptr(&packed);
            qeinfo_destroy(&rec);
            leveldb_options_t *o = leveldb_options_create();
            leveldb_options_set_create_if_missing(o, 1);
            char *err = nullptr;
            std::string path = tmpdir + "/raw" + std::to_string(threads);
            leveldb_t *db = leveldb_open(o, path.c_str(), &err);
            double raw = db ? best_of_timed(3, [&](long n) { return raw_pass(db, value, threads, n); })
                            : 0;
            if (db)
                leveldb_close(db);
            leveldb_options_destroy(o);
            report("route-log info, " + std::to_string(threads) + " thread(s), messages", ours,
                   raw, "raw LevelDB writes");
        }
    }
    dynconf3_destroy();
    std::string rm = "rm -rf " + tmpdir;
    if (system(rm.c_str()) != 0)
        rc = 1;
    return rc;
}
