// Delivery-report records through their life in memory: added for a message
// (dlr_add), given the next hop's id (dlr_update), found by an incoming
// report's remote id (dlr_extract) and finished by a final status
// (dlr_keepifneeded), with PERSISTDLRS 0 and no store back end, against
// std::unordered_map inserting, finding and erasing the same keys in the
// same run. One thread, then 8 threads with records of their own (the
// baseline then: one map under one mutex, as our records share the busy
// lock). Target: 200k records/s on one thread; 8 threads should reach 3x one
// thread unless the busy lock holds them back, and it does: every look-up,
// hold, release, cache and flag change of a record takes that one lock
// (about ten times per record's life here, plus the settings lock), so
// threads with records of their own still queue at it and the lock's cache
// line moves between cores; the map under one mutex slows down the same way.
//
// Then the same lives with PERSISTDLRS 1 on the LevelDB store (two saves
// and one removal a record), 8 threads, against LevelDB itself taking the
// same two puts and one delete a record from 8 threads in a database of its
// own: what the records cost beyond the store's own writes. Then the same
// lives as a gateway's threads make them, each beside its message's own
// writes to a message store (another LevelDB database: the message put
// before the record is made, deleted once the next hop took it, and the
// report message put and deleted around the final report), against those
// message-store writes alone: what the records add to a thread's work.
// Last, the lives of the first row's kind as readers that serve a read of
// 10 requests at once would make them: the records of 10 submits made, then
// the next hop's 10 answers noted, then 10 final reports, each read's
// record writes committed together before its answers
// (dlr_defer_writes), against the same lives committed one call at a time.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "benchutil.h"
#include "dlr-db.h"
#include "dlr-leveldb.h"
#include "dlr.h"
#include "ldb.h"
#include "dynconf3.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "storage.h"
#include "util.h"
#include "vbuf.h"

#include <leveldb/c.h>

using namespace zorvbench;

namespace {

char *no_environment[] = {nullptr};

// One thread's records: ids and remote ids of its own range.
struct Lane {
    QE *qe;
    dlrinfo_t *info;
    long next = 0;
    long base;
    explicit Lane(long b) : base(b)
    {
        qe = qe_create();
        qe_option_add(qe, QAP_OPTION_DESTADDR, "41791234567");
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, "Zorv");
        info = dlrinfo_create();
        vbuf_append(&info->destaddr, "41791234567");
        vbuf_init0(&message);
        vbuf_append(&message, std::string(300, 'm').c_str());
    }
    ~Lane()
    {
        qe_free(qe);
        dlrinfo_free(info);
        vbuf_freeptr(&message);
    }
    // with messages: the message store the lives' messages go through
    // (NULL: none); with_records 0: the message-store writes alone
    void run(long n, ldb_t *messages = nullptr, bool with_records = true)
    {
        char remote[48], report[64];
        for (long i = 0; i < n; i++) {
            long k = base + next++;
            snprintf(qe->id_s, sizeof qe->id_s, "%ld", k);
            snprintf(remote, sizeof remote, "%lx", k);
            snprintf(report, sizeof report, "r%ld", k);
            if (messages)
                ldb_update_record2(messages, qe->id_s, -1, &message);
            if (with_records) {
                dlr_add(nullptr, qe, DLR_VALUE_FINAL);
                dlr_update(nullptr, qe, remote);
            }
            if (messages) {
                ldb_update_record2(messages, qe->id_s, -1, nullptr);
                ldb_update_record2(messages, report, -1, &message);
            }
            if (with_records) {
                // a report without a connector, injected: it finds any record
                dlr_t *d = dlr_extract(nullptr, remote, info, 1);
                if (!d) {
                    fprintf(stderr, "record %ld not found by %s\n", k, remote);
                    abort();
                }
                dlr_keepifneeded(d, QAP_STATUS_DELIVERED);
            }
            if (messages)
                ldb_update_record2(messages, report, -1, nullptr);
        }
    }
    // the same lives a read of `read` requests at a time: every write of
    // a read's calls committed together
    void run_reads(long n, int read)
    {
        char remote[48];
        for (long done = 0; done < n; done += read) {
            long first = base + next;
            next += read;
            dlr_defer_writes();
            for (long k = first; k < first + read; k++) {
                snprintf(qe->id_s, sizeof qe->id_s, "%ld", k);
                dlr_add(nullptr, qe, DLR_VALUE_FINAL);
            }
            dlr_commit_deferred();
            dlr_defer_writes();
            for (long k = first; k < first + read; k++) {
                snprintf(qe->id_s, sizeof qe->id_s, "%ld", k);
                snprintf(remote, sizeof remote, "%lx", k);
                dlr_update(nullptr, qe, remote);
            }
            dlr_commit_deferred();
            dlr_defer_writes();
            for (long k = first; k < first + read; k++) {
                snprintf(remote, sizeof remote, "%lx", k);
                dlr_t *d = dlr_extract(nullptr, remote, info, 1);
                if (!d) {
                    fprintf(stderr, "record %ld not found by %s\n", k, remote);
                    abort();
                }
                dlr_keepifneeded(d, QAP_STATUS_DELIVERED);
            }
            dlr_commit_deferred();
        }
    }
    // the bytes of a stored message, about a short message's size
    vbuf_t message;
};

struct Rec {
    std::string remote;
    int status = 0;
};

// the same keys through a plain map: insert by id, find to set the remote
// id, find again, erase
void map_run(std::unordered_map<std::string, Rec> &m, std::mutex *lock, long base, long *next,
             long n)
{
    char id[48], remote[48];
    for (long i = 0; i < n; i++) {
        long k = base + (*next)++;
        snprintf(id, sizeof id, "%ld", k);
        snprintf(remote, sizeof remote, "%lx", k);
        std::string key(id);
        auto step = [&](auto f) {
            if (lock) {
                std::lock_guard<std::mutex> g(*lock);
                f();
            } else {
                f();
            }
        };
        step([&] { m.emplace(key, Rec{}); });
        step([&] { m.find(key)->second.remote = remote; });
        step([&] { keep(m.find(key)->second.status); });
        step([&] { m.erase(key); });
    }
}

// the writes of a record's life straight into LevelDB: two puts of its
// packed bytes under its id, then the delete
void leveldb_run(leveldb_t *db, leveldb_writeoptions_t *wo, const std::string &value, long base,
                 long *next, long n)
{
    char id[48];
    for (long i = 0; i < n; i++) {
        long k = base + (*next)++;
        int len = snprintf(id, sizeof id, "%ld", k);
        char *e = nullptr;
        leveldb_put(db, wo, id, (size_t)len, value.data(), value.size(), &e);
        leveldb_free(e);
        e = nullptr;
        leveldb_put(db, wo, id, (size_t)len, value.data(), value.size(), &e);
        leveldb_free(e);
        e = nullptr;
        leveldb_delete(db, wo, id, (size_t)len, &e);
        leveldb_free(e);
    }
}

void write_config(const char *dir, const char *text)
{
    std::string cfg = std::string(dir) + "/server.cfg";
    FILE *f = fopen(cfg.c_str(), "w");
    if (!f)
        abort();
    fputs(text, f);
    fclose(f);
}

// records per second of threads lanes working at once for about 0.3 s
template <class F> double parallel(int threads, F body)
{
    return best_of(3, [&](long n) {
        long per = n / threads + 1;
        std::vector<std::thread> t;
        for (int i = 0; i < threads; i++)
            t.emplace_back([&, i] { body(i, per); });
        for (auto &x : t)
            x.join();
    });
}

} // namespace

int main()
{
    qap_init_options();
    vbuf_init_cache();
    char dir[] = "/tmp/zorvbench.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    zorvdir = dir;
    spooldir = dir;
    zorv_envp = no_environment;
    write_config(dir, "PERSISTDLRS=0\n");
    dynconf3_init();
    dynconf3_t *conf = dynconf3_new();
    if (!conf)
        return 1;
    dynconf3_use(conf);
    dlr_refresh(nullptr);
    dlr_db_setops(nullptr); // no store: the records in memory only
    if (dlr_init() != 0)
        return 1;

    const int threads = 8;
    std::vector<Lane *> lanes;
    for (int i = 0; i < threads; i++)
        lanes.push_back(new Lane(1000000000000L * (i + 1)));

    double ours1 = best_of(3, [&](long n) { lanes[0]->run(n); });
    std::unordered_map<std::string, Rec> m1;
    long next1 = 0;
    double base1 = best_of(3, [&](long n) { map_run(m1, nullptr, 0, &next1, n); });
    report("dlr add+update+extract+finish, 1 thread", ours1, base1, "unordered_map 4 ops");

    double ours8 = parallel(threads, [&](int i, long n) { lanes[i]->run(n); });
    std::unordered_map<std::string, Rec> m8;
    std::mutex lock;
    std::vector<long> next8(threads, 0);
    double base8 = parallel(threads, [&](int i, long n) {
        map_run(m8, &lock, 1000000000000L * (i + 1), &next8[i], n);
    });
    report("dlr add+update+extract+finish, 8 threads", ours8, base8, "map+mutex 4 ops");
    printf("%-44s %14.2fx one thread\n", "dlr 8 threads", ours1 > 0 ? ours8 / ours1 : 0.0);
    printf("%-44s %14d\n", "records left", dlr_count());

    dlr_shutdown();

    // the same lives on the LevelDB store
    write_config(dir, "PERSISTDLRS=1\n");
    dynconf3_t *stored = dynconf3_new();
    if (!stored)
        return 1;
    dynconf3_use(stored);
    dlr_refresh(nullptr);
    dlr_db_setbackend(BACKEND_LEVELDB);
    if (dlr_init() != 0)
        return 1;
    // the bytes the baseline writes: a record of the lanes' kind
    std::string packed;
    {
        QE *qe = lanes[0]->qe;
        snprintf(qe->id_s, sizeof qe->id_s, "%ld", 42L);
        dlr_add(nullptr, qe, DLR_VALUE_FINAL);
        dlr_update(nullptr, qe, "2a");
        dlr_t *d = dlr_extractbyqe(qe);
        if (!d)
            return 1;
        vbuf_t v;
        vbuf_init0(&v);
        storage_pack_dlr(&v, d);
        packed.assign(v.ptr ? v.ptr : "", (size_t)v.len);
        vbuf_freeptr(&v);
        dlr_keepifneeded(d, QAP_STATUS_DELIVERED);
    }
    double ours8s = parallel(threads, [&](int i, long n) { lanes[i]->run(n); });
    printf("%-44s %14d\n", "records left in the store's index", dlr_count());

    ldb_t *messages = ldb_open("benchmessages");
    if (!messages)
        return 1;
    double beside = parallel(threads, [&](int i, long n) { lanes[i]->run(n, messages); });
    double alone = parallel(threads, [&](int i, long n) { lanes[i]->run(n, messages, false); });
    report("dlr lives beside message-store writes, LevelDB, 8 threads", beside, alone,
           "the message-store writes alone");
    ldb_close(messages);

    double reads = parallel(threads, [&](int i, long n) { lanes[i]->run_reads(n, 10); });
    double calls = parallel(threads, [&](int i, long n) { lanes[i]->run(n); });
    report("dlr lives, reads of 10 committed together, LevelDB, 8 threads", reads, calls,
           "one commit a call");
    dlr_shutdown();

    std::string rawpath = std::string(dir) + "/rawleveldb";
    leveldb_options_t *opt = leveldb_options_create();
    leveldb_options_set_create_if_missing(opt, 1);
    char *err = nullptr;
    leveldb_t *db = leveldb_open(opt, rawpath.c_str(), &err);
    if (!db)
        return 1;
    leveldb_writeoptions_t *wo = leveldb_writeoptions_create();
    std::vector<long> nextraw(threads, 0);
    double raw8 = parallel(threads, [&](int i, long n) {
        leveldb_run(db, wo, packed, 1000000000000L * (i + 1), &nextraw[i], n);
    });
    report("dlr add+update+extract+finish, LevelDB store, 8 threads", ours8s, raw8,
           "leveldb 2 puts+delete, 8 threads");
    leveldb_close(db);
    leveldb_writeoptions_destroy(wo);
    leveldb_options_destroy(opt);

    for (Lane *l : lanes)
        delete l;
    dynconf3_destroy();
    std::string cmd = std::string("rm -rf ") + dir;
    if (system(cmd.c_str()) != 0)
        return 1;
    zorvdir = nullptr;
    spooldir = nullptr;
    return 0;
}
