// The per-message store path against the raw libraries in the same run:
// message-store save+remove per back end (1 and 8 threads) against putting
// and deleting the same bytes directly (LevelDB without sync, and with
// sync for reference; tchdbput/tchdbout); ids from 8 and 16 threads with a
// window of 1 against a pwrite+fdatasync per id under a mutex (with the
// flushes a second the ids cost), and from 8 threads with a window of 10000
// against a counter under a mutex; route-log info updates against raw
// LevelDB puts; a message's route-log events with its receipt against
// raw puts of the records they write.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <leveldb/c.h>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <tchdb.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "benchstore.h"
#include "benchutil.h"
#include "dynconf3.h"
#include "memory.h"
#include "qap.h"
#include "qe-db.h"
#include "qeinfo-db.h"
#include "queue.h"
#include "queuetype.h"
#include "seqno.h"
#include "storage.h"
#include "util.h"
#include "vbuf.h"

using namespace zorvbench;

namespace {

std::string tmpdir;

QE *typical_entry(long i)
{
    QE *qe = qe_create_at(1700000000);
    std::string id = std::to_string(1000000 + i);
    qe_option_add(qe, QAP_OPTION_ID, id.c_str());
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "Zorv");
    qe_option_add(qe, QAP_OPTION_DESTADDR, "+4917012345678");
    qe_option_add(qe, QAP_OPTION_MESSAGE, "Your verification code is 482913.");
    qe_option_add(qe, QAP_OPTION_XUSERNAME, "customer");
    return qe;
}

// Runs body(thread, n/threads) on threads at once.
void on_threads(int threads, long n, const std::function<void(int, long)> &body)
{
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] { body(t, n / threads); });
    for (auto &t : ts)
        t.join();
}

void store_vs_raw(backend_t backend, const char *name, int threads)
{
    qe_db_setbackend(backend);
    if (qe_db_init() != 0) {
        printf("%s: store does not open\n", name);
        return;
    }
    std::vector<std::vector<QE *>> entries(threads);
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < 64; i++)
            entries[t].push_back(typical_entry(t * 1000 + i));
    double ours = best_of(3, [&](long n) {
        on_threads(threads, n, [&](int t, long m) {
            for (long i = 0; i < m; i++) {
                QE *qe = entries[t][i % 64];
                qe_db_save(nullptr, qe, nullptr);
                qe_db_remove(qe, nullptr);
            }
        });
    });
    qe_db_shutdown();
    vbuf_t value;
    vbuf_init0(&value);
    vbuf_append2(&value, "", 1);
    storage_pack_qe(&value, entries[0][0]);
    std::string key = entries[0][0]->id_s;
    std::string label = std::string(name) + " save+remove, " + std::to_string(threads) + " thr";
    if (backend == BACKEND_LEVELDB) {
        for (int sync = 0; sync <= 1; sync++) {
            std::string path = tmpdir + "/raw" + std::to_string(threads) + std::to_string(sync);
            leveldb_options_t *o = leveldb_options_create();
            leveldb_options_set_create_if_missing(o, 1);
            char *err = nullptr;
            leveldb_t *db = leveldb_open(o, path.c_str(), &err);
            leveldb_writeoptions_t *w = leveldb_writeoptions_create();
            leveldb_writeoptions_set_sync(w, (unsigned char)sync);
            double raw = best_of(sync ? 1 : 3, [&](long n) {
                // all n, also with sync: the rate is counted over n
                on_threads(threads, n, [&](int t, long m) {
                    std::string k = key + "-" + std::to_string(t);
                    for (long i = 0; i < m; i++) {
                        leveldb_put(db, w, k.data(), k.size(), value.ptr, value.len, &err);
                        leveldb_delete(db, w, k.data(), k.size(), &err);
                    }
                });
            });
            report(label, ours, raw, sync ? "raw LevelDB, sync" : "raw LevelDB");
            leveldb_writeoptions_destroy(w);
            leveldb_close(db);
            leveldb_options_destroy(o);
        }
    } else {
        std::string path = tmpdir + "/raw" + std::to_string(threads) + ".hdb";
        TCHDB *h = tchdbnew();
        tchdbsetmutex(h);
        tchdbtune(h, 1048576, -1, -1, HDBTLARGE);
        tchdbopen(h, path.c_str(), HDBOWRITER | HDBOCREAT | HDBOTRUNC);
        double raw = best_of(3, [&](long n) {
            on_threads(threads, n, [&](int t, long m) {
                std::string k = key + "-" + std::to_string(t);
                for (long i = 0; i < m; i++) {
                    tchdbput(h, k.data(), (int)k.size(), value.ptr, (int)value.len);
                    tchdbout(h, k.data(), (int)k.size());
                }
            });
        });
        report(label, ours, raw, "tchdbput/tchdbout");
        tchdbclose(h);
        tchdbdel(h);
    }
    vbuf_freeptr(&value);
    for (auto &v : entries)
        for (QE *qe : v)
            qe_free2(qe, 0);
}

dynconf3_t *config(const std::string &text)
{
    FILE *f = fopen((tmpdir + "/server.cfg").c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return dynconf3_new();
}

// Every flush of the program passes here (this definition stands in for
// the C library's), so that a run can say how many ids one flush carried.
std::atomic<long> flushes{0};

} // namespace

extern "C" int fdatasync(int fd)
{
    flushes.fetch_add(1, std::memory_order_relaxed);
    return (int)syscall(SYS_fdatasync, fd);
}

namespace {

void ids(long window, int threads)
{
    dynconf3_t *dc3 = config("IDWINDOW=" + std::to_string(window) + "\n");
    qe_seqno_init(dc3, BACKEND_LEVELDB);
    long issued = 0;
    long flushed = flushes.load();
    double ours = best_of(3, [&](long n) {
        on_threads(threads, n, [&](int, long m) {
            int64_t id;
            char s[QEID_SIZE];
            for (long i = 0; i < m; i++)
                xgetseqno(&id, s);
        });
        issued += n / threads * threads;
    });
    flushed = flushes.load() - flushed;
    qe_seqno_shutdown();
    dynconf3_discard(dc3);
    std::string label =
        "ids, " + std::to_string(threads) + " thr, IDWINDOW " + std::to_string(window);
    if (window == 1) {
        int fd = open((tmpdir + "/rawseq").c_str(), O_RDWR | O_CREAT, 0600);
        std::mutex m;
        long counter = 0;
        double raw = best_of(3, [&](long n) {
            on_threads(threads, n, [&](int, long k) {
                for (long i = 0; i < k; i++) {
                    std::lock_guard<std::mutex> g(m);
                    char text[32];
                    int len = snprintf(text, sizeof text, "%ld\n", ++counter + 1);
                    if (pwrite(fd, text, (size_t)len, 0) == len)
                        fdatasync(fd);
                }
            });
        });
        close(fd);
        report(label, ours, raw, "pwrite+fdatasync");
        // the flushes a second at the best rate: that rate over the ids
        // one flush carried on average in all runs
        double per_flush = flushed > 0 ? (double)issued / (double)flushed : 0;
        double rate = per_flush > 0 ? ours / per_flush : 0;
        printf("%-44s %14.0f flushes/s  %.1f ids a flush\n", (label + ", flushes").c_str(), rate,
               per_flush);
        result_line(label + ", flushes", rate, "flushes/s", "pwrite+fdatasync", raw);
        fflush(stdout);
    } else {
        std::mutex m;
        long counter = 0;
        double raw = best_of(3, [&](long n) {
            on_threads(threads, n, [&](int, long k) {
                for (long i = 0; i < k; i++) {
                    std::lock_guard<std::mutex> g(m);
                    keep(++counter);
                }
            });
        });
        report(label, ours, raw, "counter under a mutex");
    }
}

// A raw LevelDB database beside the store, and the packed route-log record
// of qe that the raw side writes under every key.
struct RawQeinfo {
    leveldb_options_t *o = leveldb_options_create();
    leveldb_t *db = nullptr;
    leveldb_writeoptions_t *w = leveldb_writeoptions_create();
    qeinfo_t rec;
    vbuf_t value;

    RawQeinfo(const std::string &path, QE *qe)
    {
        qeinfo_init(&rec);
        qeinfo_update(&rec, 1, qe);
        vbuf_init0(&value);
        storage_pack_qeinfo(&value, &rec);
        leveldb_options_set_create_if_missing(o, 1);
        char *err = nullptr;
        db = leveldb_open(o, path.c_str(), &err);
        if (!db) {
            fprintf(stderr, "leveldb_open %s: %s\n", path.c_str(), err ? err : "?");
            exit(1);
        }
    }
    ~RawQeinfo()
    {
        leveldb_writeoptions_destroy(w);
        leveldb_close(db);
        leveldb_options_destroy(o);
        vbuf_freeptr(&value);
        qeinfo_destroy(&rec);
    }
    // the record under key, as a raw put
    void put(const std::string &key)
    {
        char *err = nullptr;
        leveldb_put(db, w, key.data(), key.size(), value.ptr, value.len, &err);
        leveldb_free(err);
    }
    void write(leveldb_writebatch_t *batch)
    {
        char *err = nullptr;
        leveldb_write(db, w, batch, &err);
        leveldb_free(err);
    }
    RawQeinfo(const RawQeinfo &) = delete;
    RawQeinfo &operator=(const RawQeinfo &) = delete;
};

void qeinfo_updates()
{
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    if (qeinfo_db_init() != 0)
        return;
    QE *qe = typical_entry(0);
    qe_option_addtime(qe, QAP_OPTION_STARTSECS, 1700000000);
    long next = 0;
    double ours = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            std::string id = std::to_string(++next);
            qe_option_replace(qe, QAP_OPTION_ID, id.c_str());
            qeinfo_db_update(qe, 1);
        }
    });
    qeinfo_db_shutdown();
    RawQeinfo raw_db(tmpdir + "/rawqeinfo", qe);
    long k = 0;
    double raw = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            std::string id = std::to_string(++k);
            raw_db.put(id);
        }
    });
    report("route-log info update (new record)", ours, raw, "raw LevelDB put");
    // for reference: what the crash-safe chain costs the library itself, the
    // same three keys (record, link, "last") in one raw batch
    leveldb_writebatch_t *b = leveldb_writebatch_create();
    std::string prev;
    double raw3 = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            std::string id = std::to_string(++k);
            std::string link = prev.empty() ? std::string("first") : "next-" + prev;
            leveldb_writebatch_clear(b);
            leveldb_writebatch_put(b, id.data(), id.size(), raw_db.value.ptr, raw_db.value.len);
            leveldb_writebatch_put(b, link.data(), link.size(), id.data(), id.size());
            leveldb_writebatch_put(b, "last", 4, id.data(), id.size());
            raw_db.write(b);
            prev = id;
        }
    });
    leveldb_writebatch_destroy(b);
    report("route-log info update (new record)", ours, raw3, "raw batch of the 3 keys");
    qe_free2(qe, 0);
}

double thread_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// A message's route-log events as the daemon makes them with a receipt:
// its record made and queued, and kLag messages later (the centre's
// answer and final come within seconds) its send, its report's own record
// made and sent, and the status the final gives it; six writes. Processor
// time of the calling thread a message (the store's writes are made on
// it), against raw LevelDB puts of the six records.
void qeinfo_message_events()
{
    constexpr size_t kLag = 2000;
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    if (qeinfo_db_init() != 0)
        return;
    QE *qe = typical_entry(0);
    qe_option_addtime(qe, QAP_OPTION_STARTSECS, 1700000000);
    long next = 0;
    std::deque<std::string> sent;
    auto event = [&](const std::string &id, int status) {
        qe_option_replace(qe, QAP_OPTION_ID, id.c_str());
        qeinfo_db_update(qe, status);
    };
    double ours = best_of_timed(3, [&](long n) {
        const double t0 = thread_seconds();
        for (long i = 0; i < n; i++) {
            std::string id = std::to_string(++next);
            event(id, 8); // the record, as the message is taken
            event(id, 8); // queued
            sent.push_back(id);
            if (sent.size() <= kLag)
                continue;
            const std::string old = std::move(sent.front());
            sent.pop_front();
            event(old, 10); // sent
            std::string report = std::to_string(++next);
            event(report, 8);
            event(report, 10);
            qeinfo_db_set_status(old.c_str(), 1);
        }
        return thread_seconds() - t0;
    });
    qeinfo_db_shutdown();
    RawQeinfo raw_db(tmpdir + "/rawevents", qe);
    long k = 0;
    double raw = best_of_timed(3, [&](long n) {
        const double t0 = thread_seconds();
        for (long i = 0; i < n; i++) {
            std::string id = std::to_string(++k), report = std::to_string(++k);
            for (const std::string *key : {&id, &id, &id, &report, &report, &id})
                raw_db.put(*key);
        }
        return thread_seconds() - t0;
    });
    report("route-log events of a message with its receipt", ours, raw, "6 raw LevelDB puts");
    printf("%-44s %14.2f us a message (raw puts %.2f us)\n",
           "route-log events of a message, processor", 1e6 / ours, 1e6 / raw);
    fflush(stdout);
    qe_free2(qe, 0);
}

} // namespace

// "qeinfo" as the argument measures the route-log info updates only, "ids"
// the message ids only
int main(int argc, char **argv)
{
    bool qeinfo_only = argc > 1 && std::string(argv[1]) == "qeinfo";
    bool ids_only = argc > 1 && std::string(argv[1]) == "ids";
    tmpdir = zorvbench::store_home("bench_qestore");
    if (tmpdir.empty())
        return 1;
    for (int threads : {1, 8}) {
        if (qeinfo_only || ids_only)
            break;
        store_vs_raw(BACKEND_LEVELDB, "LevelDB store", threads);
        store_vs_raw(BACKEND_TC, "hash-file store", threads);
    }
    if (!qeinfo_only) {
        ids(1, 8);
        ids(1, 16);
        ids(10000, 8);
    }
    if (!ids_only) {
        qeinfo_updates();
        qeinfo_message_events();
    }
    dynconf3_destroy();
    std::string rm = "rm -rf " + tmpdir;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
