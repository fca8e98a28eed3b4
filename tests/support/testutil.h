// Small helpers shared by the tests.
#pragma once
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

struct QE;
struct connector_t;

namespace zorvtest {

// A fresh directory under the build's test area, removed with its contents
// when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::string &path);
// Writes a file in one go; returns false on failure.
bool write_file(const std::string &path, const std::string &data);
// Runs a shell command and returns its standard output; status receives
// the exit status when not NULL.
std::string run_command(const std::string &cmd, int *status = nullptr);

// Bytes this process may still take without pushing the machine into
// swapping or its control group into the OOM killer: MemAvailable, lowered
// to what the memory control group (v2 or v1) has left. 0 when unknown.
unsigned long long memory_headroom();

// The list kinds (linked list, AVL tree) and the option table that entries
// and connectors need; a test suite calls it before its first test.
void register_lists_and_options();
// Frees every connector a test made, with this thread's pins on their
// configuration blocks.
void release_connectors();

// Every entry of the connector's queues, taken out (the caller owns them).
std::vector<QE *> take_queued(connector_t *c);

// Waits until pred holds, looking every 10 ms, at most limit; true when it
// held. Tests wait for what other threads do this way, never by sleeping a
// fixed time.
template <class P> bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The wall clock's second from the fine clock. time() reads the coarse
// clock, which can lag the fine one by a tick: a test's upper bound on a
// time the code read finely comes from here.
inline time_t wall_secs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

} // namespace zorvtest
