// What the end-to-end benchmarks read of a daemon's threads from outside:
// its thread switches (every thread's, voluntary and involuntary, those of
// threads that end meanwhile included), one thread's own switches, the
// threads it has, and the cores it and the benchmark may run on.
#pragma once

#include <dirent.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zorvbench {

// The thread ids of a process (empty when it is gone).
inline std::vector<pid_t> task_ids(pid_t pid)
{
    std::vector<pid_t> ids;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return ids;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
            ids.push_back((pid_t)atol(e->d_name));
    closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// One thread's switches as the kernel counts them in its status file.
struct Switches {
    long voluntary = -1, involuntary = -1;
    bool ok() const { return voluntary >= 0 && involuntary >= 0; }
    long all() const { return voluntary + involuntary; }
};

inline Switches thread_switches(pid_t pid, pid_t tid)
{
    Switches s;
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status";
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return s;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0)
            s.voluntary = atol(line + 24);
        else if (strncmp(line, "nonvoluntary_ctxt_switches:", 27) == 0)
            s.involuntary = atol(line + 27);
    }
    fclose(f);
    return s;
}

// Every thread switch of a process from start() to read(): of the threads
// it has at start() and of every thread they start later, those that end
// before read() included.
//
// The kernel's own count of a process's switches (getrusage) takes in its
// ended threads, but another process learns it only when the process is
// reaped; /proc shows each living thread's count alone. So each thread
// gets a software counter of context switches (perf_event_open,
// PERF_COUNT_SW_CONTEXT_SWITCHES: the switches the scheduler counts as
// voluntary_ctxt_switches and nonvoluntary_ctxt_switches, both kinds)
// that the threads it starts inherit, and whose count keeps what they did
// when they end. Where the kernel refuses such counters (no privilege:
// perf_event_paranoid), the status files of every thread are read every
// 20 ms instead, and a thread that ends loses at most its last 20 ms.
class ProcessSwitches {
public:
    ProcessSwitches() = default;
    ~ProcessSwitches() { stop(); }
    ProcessSwitches(const ProcessSwitches &) = delete;
    ProcessSwitches &operator=(const ProcessSwitches &) = delete;

    // false when the process is gone
    bool start(pid_t pid)
    {
        stop();
        pid_ = pid;
        const std::vector<pid_t> tids = task_ids(pid);
        if (tids.empty())
            return false;
        struct perf_event_attr attr;
        memset(&attr, 0, sizeof attr);
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
        attr.inherit = 1;
        bool counted = true;
        for (pid_t tid : tids) {
            const long fd =
                syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
            if (fd >= 0) {
                fds_.push_back((int)fd);
            } else if (errno != ESRCH) {
                // a thread that ended meanwhile has nothing to count
                counted = false;
                break;
            }
        }
        if (counted && !fds_.empty()) {
            method_ = Method::Counters;
            return true;
        }
        close_counters();
        method_ = Method::Sampled;
        first_.clear();
        last_.clear();
        sample(true);
        stop_sampler_ = false;
        sampler_ = std::thread([this] {
            while (!stop_sampler_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                sample(false);
            }
        });
        return true;
    }
    // the switches since start() (-1: not started)
    long read()
    {
        if (method_ == Method::Counters) {
            long n = 0;
            for (int fd : fds_) {
                uint64_t v = 0;
                if (::read(fd, &v, sizeof v) == (ssize_t)sizeof v)
                    n += (long)v;
            }
            return n;
        }
        if (method_ == Method::Sampled) {
            sample(false);
            std::lock_guard<std::mutex> g(lock_);
            long n = 0;
            for (const auto &[tid, v] : last_) {
                auto f = first_.find(tid);
                n += v - (f == first_.end() ? 0 : f->second);
            }
            return n;
        }
        return -1;
    }
    void stop()
    {
        close_counters();
        stop_sampler_ = true;
        if (sampler_.joinable())
            sampler_.join();
        method_ = Method::None;
    }
    // how the switches are counted, in words
    const char *how() const
    {
        return method_ == Method::Counters
                   ? "every thread's context-switch counter, inherited by the threads it "
                     "starts"
                   : method_ == Method::Sampled
                         ? "every thread's status file read every 20 ms (no counters allowed)"
                         : "not counted";
    }

private:
    enum class Method { None, Counters, Sampled };
    void close_counters()
    {
        for (int fd : fds_)
            close(fd);
        fds_.clear();
    }
    // every living thread's count; at the start the base of each, later a
    // thread not seen at the start counts from 0 (it started since)
    void sample(bool at_start)
    {
        std::map<pid_t, long> now;
        for (pid_t tid : task_ids(pid_))
            if (const Switches s = thread_switches(pid_, tid); s.ok())
                now[tid] = s.all();
        std::lock_guard<std::mutex> g(lock_);
        for (const auto &[tid, v] : now) {
            if (at_start)
                first_[tid] = v;
            last_[tid] = v;
        }
    }

    pid_t pid_ = -1;
    Method method_ = Method::None;
    std::vector<int> fds_;
    std::mutex lock_; // guards first_ and last_
    std::map<pid_t, long> first_, last_;
    std::atomic<bool> stop_sampler_{true};
    std::thread sampler_;
};

// ---- cores ---------------------------------------------------------------------------------

// The cores a comma-separated list names ("6,7"; ranges "6-7" too); empty
// when it names none.
inline std::vector<int> parse_cores(const std::string &list)
{
    std::vector<int> cores;
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        const std::string part = list.substr(at, comma - at);
        const size_t dash = part.find('-');
        const int a = atoi(part.c_str());
        const int b = dash == std::string::npos ? a : atoi(part.c_str() + dash + 1);
        for (int c = a; c <= b && c >= 0 && c < CPU_SETSIZE; c++)
            cores.push_back(c);
        at = comma + 1;
    }
    return cores;
}

// The last n cores this process may run on (fewer when it may run on fewer).
inline std::vector<int> last_cores(int n)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> all;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set))
                all.push_back(c);
    if ((int)all.size() > n)
        all.erase(all.begin(), all.end() - n);
    return all;
}

inline std::string cores_text(const std::vector<int> &cores)
{
    std::string t;
    for (int c : cores)
        t += (t.empty() ? "" : ",") + std::to_string(c);
    return t;
}

// Every thread of a process held to the cores (the threads they start
// inherit it); the number of threads held.
inline int hold_to_cores(pid_t pid, const std::vector<int> &cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores)
        CPU_SET(c, &set);
    int n = 0;
    for (pid_t tid : task_ids(pid))
        n += sched_setaffinity(tid, sizeof set, &set) == 0;
    return n;
}

// Every thread of this process back on the cores it had when made.
class HeldToCores {
public:
    explicit HeldToCores(const std::vector<int> &cores)
    {
        CPU_ZERO(&saved_);
        ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0 &&
              hold_to_cores(getpid(), cores) > 0;
    }
    ~HeldToCores()
    {
        if (!ok_)
            return;
        for (pid_t tid : task_ids(getpid()))
            sched_setaffinity(tid, sizeof saved_, &saved_);
    }
    HeldToCores(const HeldToCores &) = delete;
    HeldToCores &operator=(const HeldToCores &) = delete;
    bool ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

} // namespace zorvbench
