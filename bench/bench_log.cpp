// Lines per second written through xlog into the general file by 1 and 8
// threads, against fprintf of the same line layout under one mutex into one
// file, measured in the same run. Afterwards every line of both files is
// checked: a line interleaved with another fails the run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "benchutil.h"
#include "log.h"
#include "util.h"

namespace {

std::string dir;

// Runs body(thread, lines) on n threads sharing total lines.
void run_threads(int n, long total, void (*body)(int, long))
{
    std::vector<std::thread> ts;
    for (int t = 0; t < n; t++)
        ts.emplace_back(body, t, total / n + (t < total % n ? 1 : 0));
    for (auto &t : ts)
        t.join();
}

void xlog_body(int t, long lines)
{
    for (long i = 0; i < lines; i++)
        xlog(XLOG_INFO, "bench_log: message %ld from thread %d end\n", i, t);
}

std::mutex base_lock;
FILE *base_fp = nullptr;

// What a program without our log service would do for the same line: stamp
// the line, then fprintf it under one lock.
void fprintf_body(int t, long lines)
{
    unsigned long self = (unsigned long)pthread_self();
    for (long i = 0; i < lines; i++) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tm;
        localtime_r(&tv.tv_sec, &tm);
        std::lock_guard<std::mutex> g(base_lock);
        fprintf(base_fp,
                "%04d-%02d-%02d %02d:%02d:%02d.%06ld |%016lX| INFO     bench_log: message %ld from "
                "thread %d end\n",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                (long)tv.tv_usec, self, i, t);
    }
}

// Every line: 26-character stamp, a blank, "|", 16 hex digits, "| ", the
// level name and one whole message.
long check_file(const std::string &path, long *bad)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    long count = 0;
    *bad = 0;
    while ((n = getline(&line, &cap, f)) > 0) {
        count++;
        std::string l(line, (size_t)n);
        bool ok = l.size() > 55 && l[4] == '-' && l[10] == ' ' && l[19] == '.' && l[26] == ' ' &&
                  l[27] == '|' && l[44] == '|' && l.compare(46, 9, "INFO     ") == 0 &&
                  l.back() == '\n';
        std::string text = l.substr(55);
        if (text.rfind("zorvd running", 0) == 0)
            continue;
        ok = ok && text.rfind("bench_log: message ", 0) == 0 && text.find(" end\n") == text.size() - 5 &&
             text.find("bench_log", 1) == std::string::npos;
        if (!ok)
            (*bad)++;
    }
    free(line);
    fclose(f);
    return count;
}

} // namespace

int main()
{
    char templ[] = "/tmp/bench_log.XXXXXX";
    if (!mkdtemp(templ)) {
        perror("mkdtemp");
        return 1;
    }
    dir = templ;
    setenv("ZORVLOGDIR", dir.c_str(), 1);
    logserver_alloc();
    log_update_rotate_values(nullptr); // the defaults: size rotation at 1 GiB
    log_enable_flushlogs();            // steady state: the main loop flushes
    std::string base_path = dir + "/baseline";
    base_fp = fopen(base_path.c_str(), "a");

    for (int threads : {1, 8}) {
        double ours = zorvbench::best_of(3, [&](long n) {
            run_threads(threads, n, xlog_body);
            logserver_flush();
        });
        double base = zorvbench::best_of(3, [&](long n) {
            run_threads(threads, n, fprintf_body);
            fflush(base_fp);
        });
        zorvbench::report("xlog lines/s, " + std::to_string(threads) + " thread(s)", ours, base,
                          "fprintf+mutex");
    }
    logserver_flush();
    fclose(base_fp);

    long bad_ours = 0, bad_base = 0;
    long lines_ours = 0;
    // the general file may have been rotated: check every copy
    for (const char *name : {"general", "general.1", "general.2"})
        lines_ours += check_file(dir + "/" + name, &bad_base), bad_ours += bad_base;
    long lines_base = check_file(base_path, &bad_base);
    printf("checked %ld xlog lines (%ld malformed), %ld baseline lines (%ld malformed)\n",
           lines_ours, bad_ours, lines_base, bad_base);
    logserver_free();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    return bad_ours || bad_base ? 1 : 0;
}
