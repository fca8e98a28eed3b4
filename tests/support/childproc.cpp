/*
 * Runs a helper program as a child of the test and finds ports for such programs to listen on.
 * start spawns the child and records its pid; running collects its exit without blocking, and
 * wait, wait_for_output and stop all learn of the end through it. Once running or stop has
 * collected the child, pid_ is -1 again, and status_ keeps what running found. free_tcp_port
 * combines a lock file per port with a trial bind.
 */
#include "childproc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "testutil.h"

extern char **environ;

namespace zorvtest {

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::start(const std::vector<std::string> &argv, const std::string &outfile)
{
    outfile_ = outfile;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // File actions run in the order they were added, so descriptor 1 is already the output file
    // here. Sharing one open file, and with it one offset, keeps the two streams from overwriting
    // each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself; pid_ is put back to -1 because its content is
    // unspecified after a failure.
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    status_ = -1;
    return true;
}

std::string ChildProcess::output() const
{
    return read_file(outfile_);
}

bool ChildProcess::running()
{
    if (pid_ < 0)
        return false;
    int st;
    // Collecting the child also frees its pid for reuse by the system, so pid_ is cleared below
    // and stop cannot signal a stranger.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        pid_ = -1;
        return false;
    }
    return true;
}

bool ChildProcess::wait_for_output(const std::string &text, int timeout_ms)
{
    // Time is counted in sleeps, and <= gives even a timeout of 0 one look.
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (output().find(text) != std::string::npos)
            return true;
        // The child may write the text between the read above and its exit, so the file is read
        // once more.
        if (!running())
            return output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int ChildProcess::wait(int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (!running())
            return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void ChildProcess::stop()
{
    if (pid_ < 0)
        return;
    kill(pid_, SIGTERM);
    // wait also returns -1 for a child that SIGTERM ended; a pid_ still set tells that it is alive
    // and needs SIGKILL.
    if (wait(2000) == -1 && pid_ >= 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
}

namespace {

// Whether a socket of this family can bind the port on ip now.
bool can_bind(const char *ip, int port)
{
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    if (strchr(ip, ':')) {
        auto *a6 = (sockaddr_in6 *)&ss;
        a6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &a6->sin6_addr);
        a6->sin6_port = htons((uint16_t)port);
        len = sizeof *a6;
        family = AF_INET6;
    } else {
        auto *a4 = (sockaddr_in *)&ss;
        a4->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a4->sin_addr);
        a4->sin_port = htons((uint16_t)port);
        len = sizeof *a4;
        family = AF_INET;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = bind(fd, (sockaddr *)&ss, len) == 0;
    close(fd);
    return ok;
}

// the lowest port the kernel hands to outgoing connections
int ephemeral_low()
{
    int low = 32768;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1)
            low = 32768;
        fclose(f);
    }
    return low;
}

std::mutex g_ports_lock;
int g_next_port = 0; // under g_ports_lock

} // namespace

int free_tcp_port(const char *ip)
{
    // Ports below the ephemeral range: no connection of any process takes
    // one as its local port between this check and the bind of the
    // program the port is meant for. A lock file per port, held until this
    // process ends, keeps test programs running side by side from picking
    // the same one.
    const int low = 10000, high = ephemeral_low();
    if (high - low < 1000)
        return -1;
    static const std::string dir = [] {
        std::string d = "/tmp/zorvtest-ports";
        mkdir(d.c_str(), 01777);
        return d;
    }();
    std::lock_guard<std::mutex> g(g_ports_lock);
    const int span = high - low;
    // The multiplication spreads neighbouring pids over the range: with high at 32768, pid 1
    // starts at port 15713 and pid 2 at 32418.
    if (g_next_port == 0)
        g_next_port = low + (int)(((unsigned)getpid() * 2654435761u) % (unsigned)span);
    for (int tries = 0; tries < span; tries++) {
        int port = g_next_port;
        g_next_port = port + 1 >= high ? low : port + 1;
        std::string lockfile = dir + "/" + std::to_string(port);
        int fd = open(lockfile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        // flock conflicts between separate opens even within one process, so a port already handed
        // out is refused here after the counter wraps around.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !can_bind(ip, port)) {
            close(fd);
            continue;
        }
        return port; // fd stays open: the port is this process's
    }
    return -1;
}

} // namespace zorvtest
